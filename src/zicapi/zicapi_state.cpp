// Saving the adapter's state into the working block (which a crash dump copies whole) and
// restoring the card from it.
#include <cstring>

#include "platform/zic/card.h"
#include "src/zicapi/zicapi.h"

namespace zic = platform::zic;

namespace {

constexpr ULONG kContextWords = 168;
constexpr ULONG kStateWords = 163;
constexpr ULONG kContextOffset = 4;                            // save area u32 1-168
constexpr ULONG kStateOffset = 4 * (1 + kContextWords);         // u32 169-331
static_assert(ZIC_CONTEXT_COPY_BYTES == 4 * kContextWords + 8);

void Put32(PUCHAR p, ULONG v) {
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
    p[2] = static_cast<UCHAR>(v >> 16);
    p[3] = static_cast<UCHAR>(v >> 24);
}
ULONG Get32(const UCHAR* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24; }
void Put16(PUCHAR p, USHORT v) {
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
}
USHORT Get16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }

// The 672-byte context image, field by field. Host addresses do not fit its 32-bit fields: they
// are written as 0 and a restore keeps the live context's.
void WriteImage(const ZIC_ADAPTER* a, PUCHAR c) {
    std::memset(c, 0, 4 * kContextWords);
    Put32(c + 0, a->Flags);
    Put32(c + 16 + 4, a->QueueMemory.Length1);
    Put32(c + 16 + 12, a->QueueMemory.Length2);
    Put16(c + 32, a->Timeouts[0]);
    Put16(c + 34, a->Timeouts[1]);
    Put16(c + 36, a->Timeouts[2]);
    Put16(c + 38, a->Timeouts[4]);
    Put16(c + 40, a->Timeouts[3]);
    Put32(c + 48, a->State);
    Put32(c + 52, a->Mode);
    Put32(c + 56, a->Features);
    Put32(c + 60, a->WaitBits);
    Put32(c + 64, a->GatheredBits);
    Put32(c + 68, a->InterruptMask);
    Put32(c + 76, a->WritebackLast);
    Put32(c + 80, a->TickCount);
    Put32(c + 84, a->OwnMeta[0]);
    Put32(c + 88, a->OwnMeta[1]);
    for (int q = 0; q < 2; ++q) {
        PUCHAR d = c + 92 + 20 * q;
        Put32(d, a->Queues[q].Queue);
        Put32(d + 8, a->Queues[q].Length);
        Put32(d + 12, a->Queues[q].Physical);
        Put32(d + 16, a->Queues[q].EntryCount);
    }
    Put32(c + 132, zic::kControlArea);
    Put32(c + 136, a->FistLock);
    Put32(c + 152, a->RegisterLock);
    std::memcpy(c + 160, a->Text, sizeof a->Text < 4 * kContextWords - 160 ? sizeof a->Text : 4 * kContextWords - 160);
}

void ReadImage(ZIC_ADAPTER* a, const UCHAR* c) {
    a->Flags = Get32(c + 0);
    a->Timeouts[0] = Get16(c + 32);
    a->Timeouts[1] = Get16(c + 34);
    a->Timeouts[2] = Get16(c + 36);
    a->Timeouts[4] = Get16(c + 38);
    a->Timeouts[3] = Get16(c + 40);
    a->State = Get32(c + 48);
    a->Mode = Get32(c + 52);
    a->Features = Get32(c + 56);
    a->WaitBits = Get32(c + 60);
    a->GatheredBits = Get32(c + 64);
    a->InterruptMask = Get32(c + 68);
    a->WritebackLast = Get32(c + 76);
    a->TickCount = Get32(c + 80);
    a->OwnMeta[0] = Get32(c + 84);
    a->OwnMeta[1] = Get32(c + 88);
}

}  // namespace

NTSTATUS ZicApiSaveAdapterState(ZIC_ADAPTER* a) {
    if (a == nullptr || a->SaveArea == nullptr) return STATUS_ZICAPI_INVALID_ARGUMENT;
    WriteImage(a, a->SaveArea + kContextOffset);
    zicapi::ReadMem(a, zic::kControlArea + zic::CA_STATE_AREA, a->SaveArea + kStateOffset, 4 * kStateWords);
    Put32(a->SaveArea, Get32(a->SaveArea) | 1);
    return STATUS_SUCCESS;
}

NTSTATUS ZicApiRestoreAdapterState(ZIC_ADAPTER* a) {
    if (a == nullptr || a->SaveArea == nullptr) return STATUS_ZICAPI_INVALID_ARGUMENT;
    if (!(Get32(a->SaveArea) & 1)) return STATUS_ZICAPI_WRONG_STATE;
    ReadImage(a, a->SaveArea + kContextOffset);
    a->State &= ~ZIC_STATE_MASK_CACHED;
    zicapi::WriteReg(a, zic::REG_SEND_DMA, 2);
    zicapi::WriteReg(a, zic::REG_CH1_DMA_LIST, 2);
    zicapi::WriteReg(a, zic::REG_CH2_DMA_LIST, 2);
    ULONG control = zicapi::ReadReg(a, zic::REG_CONTROL) & ~(zic::CTL_READY | (1u << 26) | (1u << 27));
    control = (a->Features & ZIC_FEATURE_DUAL_LOCKSTEP) ? (control & ~(1u << 28)) : (control | (1u << 28));
    control = (a->Features & ZIC_FEATURE_PARTIAL_RECEIVE) ? (control | 1) : (control & ~1u);
    zicapi::WriteReg(a, zic::REG_CONTROL, control);
    ZicApiSetInterruptMask(a, 0);
    ZicApiAckInterrupts(a, 0x8F0007);
    if (a->State & ZIC_STATE_WRITEBACK) {
        ZicApiEnableStatusWriteback(a);
    } else {
        ZicApiDisableStatusWriteback(a);
    }
    NTSTATUS s = ZicApiSetupReceiveQueues(a, &a->QueueMemory);
    if (s != STATUS_SUCCESS) return s;
    if (!(a->Features & ZIC_FEATURE_DUAL_LOCKSTEP)) {
        zicapi::WriteReg(a, zic::REG_RQ1_BASE, a->Queues[0].Physical & ~0xFu);
        zicapi::WriteReg(a, zic::REG_RQ2_BASE, a->Queues[1].Physical & ~0xFu);
    }
    ULONG result = 0;
    s = ZicApiExecuteCommand(a, 12, 0, a->SaveArea + kStateOffset, 4 * kStateWords, &result, nullptr, 0);
    Put32(a->SaveArea, Get32(a->SaveArea) & ~1u);
    return s;
}

void ZicApiCopyContextOut(const ZIC_ADAPTER* a, PUCHAR copy) {
    WriteImage(a, copy);
    Put32(copy + 4 * kContextWords, a->WaitTakes);
    Put32(copy + 4 * kContextWords + 4, a->CommandLock);
}

void ZicApiCopyContextIn(ZIC_ADAPTER* a, const UCHAR* copy) {
    ReadImage(a, copy);
    a->QueueMemory.Length1 = Get32(copy + 16 + 4);
    a->QueueMemory.Length2 = Get32(copy + 16 + 12);
    for (int q = 0; q < 2; ++q) {
        const UCHAR* d = copy + 92 + 20 * q;
        a->Queues[q].Queue = Get32(d);
        a->Queues[q].Length = Get32(d + 8);
        a->Queues[q].Physical = Get32(d + 12);
        a->Queues[q].EntryCount = Get32(d + 16);
    }
    a->FistLock = Get32(copy + 136);
    a->RegisterLock = Get32(copy + 152);
    std::memcpy(a->Text, copy + 160, sizeof a->Text < 4 * kContextWords - 160 ? sizeof a->Text : 4 * kContextWords - 160);
    a->WaitTakes = Get32(copy + 4 * kContextWords);
    a->CommandLock = Get32(copy + 4 * kContextWords + 4);
}
