// The CE's ends that go through the IOPs' fault handler: the bug-check callback, which tells the
// IOPs of the CE's stop and leaves the adapter's state in the bug-check buffer; the loss of the
// link, which prints what the adapter reported and restarts the CE; and the removal of the
// adapter's device, reported before the CE restarts.
#include <cstring>

#include "include/ce_control.h"
#include "include/wire.h"
#include "platform/hal/hal.h"
#include "platform/nt/dbg.h"
#include "src/cex/cex_state.h"

namespace {

constexpr ULONG kLostCommunication = 0x800000;
constexpr ULONG kDebugBreakBeforeReset = 1u << 30;
constexpr ULONG kDebugBreakOnLostLink = 1u << 31;
constexpr ULONG kProcessor1Interrupts = 0x3F;
// The card's SYSERR FIFO holds this many: a loss handling reads no more, so that the CE always
// reaches its restart.
constexpr ULONG kSyserrFifoRecords = 64;
constexpr ULONG kWorkStateWords = 11;
static_assert(CEX_SAVE_AREA_BYTES + 4 * kWorkStateWords == CEX_BUGCHECK_BUFFER_BYTES);

PUCHAR GeneralRecord() { return CexHost<UCHAR>(CexS().FatalRecords[CEX_RECORD_GENERAL]); }

// The record's body filled with `kind`, argument 0 and the data words.
void FillRecord(PUCHAR frame, USHORT kind, std::initializer_list<ULONG> words) {
    std::memset(frame, 0, SyserrRecord::kFrameSize);
    SyserrRecord record;
    record.kind = kind;
    std::size_t offset = SyserrRecord::kDataOffset;
    for (ULONG w : words) {
        record.WriteU32(offset, w);
        offset += 4;
    }
    record.Encode(std::span<std::uint8_t>(frame + 4 + PacketHeader::kSize, SyserrRecord::kSize));
}

// The adapter out of interrupt mode, in mode 4, so that what follows waits by polling.
void AdapterToPolling() {
    ZIC_ADAPTER* a = &CexAdapter();
    ZicApiSetAdapterMode(a, 4);
    ZicApiDisableFeatures(a, ZIC_FEATURE_INTERRUPT_MODE);
}

// The 44 bytes of the receive side's work state: the work flags and the ten words after them.
void StoreWorkState(PUCHAR out) {
    const CexState& s = CexS();
    ULONG words[kWorkStateWords] = {static_cast<ULONG>(s.WorkFlags), s.SynchRequestPort, s.SynchCancelPort,
                                    s.RemovalPorts};
    for (ULONG i = 0; i < 4; ++i) words[4 + i] = wire::LoadU32(s.AcceptableCodes + 4 * i);
    words[8] = s.ResyncRunning;
    words[9] = s.LastIopRemoved;
    words[10] = s.ControlSequence;
    for (ULONG i = 0; i < kWorkStateWords; ++i) wire::StoreU32(out + 4 * i, words[i]);
}

}  // namespace

void CexBugcheckNotification(PVOID buffer, ULONG length) {
    CexState& s = CexS();
    ZIC_ADAPTER* a = &CexAdapter();
    s.Stopping = 1;
    if (s.Lockstep) CexQiPause();
    CexBreakpoint(28, "CexBugcheckNotification");

    // The fatal-record lock, unless a processor that the bug check froze (or this one, below the
    // callback) holds it: it would never be given back.
    CexListHeads& h = CexHeads();
    const bool locked = h.FatalRecordLock == 0;
    if (locked) KeAcquireSpinLockAtDpcLevel(&h.FatalRecordLock);
    PUCHAR frame = GeneralRecord();
    FillRecord(frame, CEX_BUGCHECK_NOTIFICATION, {});
    AdapterToPolling();
    ZicApiClearControlBit28(a);
    if (s.Mode == CEX_MODE_SINGLE_LOCKSTEP) ZicApiEnableFeatures(a, ZIC_FEATURE_DUAL_LOCKSTEP);
    CexSendSyserr(frame);
    if (locked) KeReleaseSpinLockFromDpcLevel(&h.FatalRecordLock);

    s.Params.MemorySweepState = 1;
    if (s.Mode == CEX_MODE_DUAL_LOCKSTEP) {
        if (KeGetCurrentProcessorNumber() == 0) {
            CexParkP1(CEX_PARK_BUGCHECK);
        } else {
            ZicApiDisableInterrupts(a, kProcessor1Interrupts);
        }
    }

    auto* out = static_cast<PUCHAR>(buffer);
    if (out != nullptr && length >= CEX_SAVE_AREA_BYTES) {
        std::memcpy(out, MmCeHostFromGuest(s.SaveArea, CEX_SAVE_AREA_BYTES), CEX_SAVE_AREA_BYTES);
        if (length >= CEX_BUGCHECK_BUFFER_BYTES) StoreWorkState(out + CEX_SAVE_AREA_BYTES);
    }

    s.ShutdownAnnounced = 1;
    auto* shutdown = CexHost<CexPacketDescriptor>(s.PresetShutdown);
    auto* stopped = CexHost<CexPacketDescriptor>(s.PresetStopped);
    if (shutdown == nullptr || stopped == nullptr) return;
    wire::StoreU32(shutdown->Transaction + 8, 3);
    shutdown->SendState = CEX_SEND_ALL_ACTIVE;
    CexDumpSendCeControlMessage(shutdown, CeControlBodySize(CE_CONTROL_OS_SHUTDOWN));
    stopped->SendState = CEX_SEND_ALL_ACTIVE;
    CexDumpSendCeControlMessage(stopped, CeControlBodySize(CE_CONTROL_OS_STOPPED));
    // The machine stops when the callbacks return, and the adapter with it: the last notice is
    // waited for as the next send would wait for it.
    CexDumpWaitForSendDma();
}

NTSTATUS CexRegisterBugcheckCallback() {
    CexState& s = CexS();
    KeInitializeCallbackRecord(&s.BugcheckRecord);
    static constexpr char kComponent[] = "VLXCEX";
    return KeRegisterBugCheckCallback(&s.BugcheckRecord, &CexBugcheckNotification,
                                      MmCeHostFromGuest(s.BugcheckBuffer, CEX_BUGCHECK_BUFFER_BYTES),
                                      CEX_BUGCHECK_BUFFER_BYTES, reinterpret_cast<PUCHAR>(const_cast<char*>(kComponent)))
               ? STATUS_SUCCESS
               : STATUS_UNSUCCESSFUL;
}

void CexHandleLostCommunication() {
    CexState& s = CexS();
    ZIC_ADAPTER* a = &CexAdapter();
    s.Stopping = 1;
    AdapterToPolling();
    PUCHAR priority = CexHost<UCHAR>(s.MessageBuffers[1]);
    for (ULONG n = 0; n < kSyserrFifoRecords && ZicApiTestCondition(a, ZIC_COND_SYSERR); ++n) {
        ULONG read = 0;
        if (ZicApiReadSyserr(a, priority, CEX_PRIORITY_BUFFER_BYTES, &read) != STATUS_SUCCESS) break;
        const ULONG bytes = read + 4 < CEX_PRIORITY_BUFFER_BYTES ? read + 4 : CEX_PRIORITY_BUFFER_BYTES;
        ZicApiDecodeSyserr(a, priority, bytes);
    }
    if (s.Params.Debug & kDebugBreakOnLostLink) DbgBreakPoint();
    ZicApiDisableInterrupts(a, kLostCommunication);
    if (s.Params.Debug & kDebugBreakBeforeReset) DbgBreakPoint();
    KeStallExecutionProcessor(30000);
    HalReturnToFirmware(HalRebootRoutine);
}

void CexReportDeviceRemoval(ULONG word1, ULONG word2, ULONG word3, ULONG word4) {
    CexState& s = CexS();
    CexListHeads& h = CexHeads();
    s.Stopping = 1;
    KIRQL old = 0;
    KeAcquireSpinLock(&h.FatalRecordLock, &old);
    PUCHAR frame = GeneralRecord();
    FillRecord(frame, CEX_CE_DEVICE_REMOVAL, {word1, word2, word3, word4});
    AdapterToPolling();
    CexSendSyserr(frame);
    KeReleaseSpinLock(&h.FatalRecordLock, old);
    CexResetSequence();
}
