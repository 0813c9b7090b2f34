// The fault handlers' datagram communication: the exchange table, the checked reading of a
// received datagram, the send buffers with their retransmission timers and the missing-datagram
// timer. Everything but the start runs under the fault handler's spin lock.
#include "src/mon/fh/fhdgram.h"

#include <cstring>

#include "include/status.h"
#include "include/wire.h"
#include "platform/nt/pool.h"
#include "src/mon/fh/fh.h"
#include "src/mon/fh/fhdu.h"
#include "src/mon/fh/fhdulist.h"
#include "src/mon/fh/fhdutab.h"
#include "src/mon/iopx/iopxdg.h"

namespace {

constexpr ULONG kFhPoolTag = PoolTag("Fh__");
constexpr std::size_t kTableOwnEntryAt = 40;  // the datagram's table, entry of IOP 17
constexpr std::size_t kGenerationAt = 24;

[[noreturn]] void InternalError(ULONG line, NTSTATUS status, ULONG_PTR parameter) {
    FhBugCheckHoldingLock(kFhComponentId, line, "fhdgram.cpp", status, parameter);
}

void GenerationBytes(const FhGeneration& g, UCHAR out[16]) {
    wire::StoreU64(out, g.systemTime);
    wire::StoreU32(out + 8, g.timeStampLow);
    wire::StoreU32(out + 12, g.one);
}

FhdgTableEntry& OwnEntry() {
    FhState& fh = Fh();
    return fh.dpcComms.table.entries[fh.iop.ownIopId - 17];
}

// The own exchange's sequence as the buffer's datagram carries it.
ULONGLONG BufferOwnSequence(const FhDpcCommsBuffer& b) {
    return wire::LoadU64(b.datagram + kTableOwnEntryAt + kFhdgTableEntryBytes * (Fh().iop.ownIopId - 17));
}

ULONG BufferType(const FhDpcCommsBuffer& b) { return wire::LoadU32(b.datagram + 16); }

void StartTimer(KTIMER& timer, KDPC& dpc, bool& armed, LONGLONG due) {
    if (armed) InternalError(__LINE__, STATUS_VLX_INTERNAL_ERROR, 0);
    armed = true;
    LARGE_INTEGER when;
    when.QuadPart = due;
    KeSetTimer(&timer, when, &dpc);
}

// A timer whose expiry is already on its way counts one late expiry, which its DPC absorbs.
void StopTimer(KTIMER& timer, KDPC& dpc, bool& armed, ULONG& lateExpiries) {
    if (!armed) return;
    armed = false;
    if (!KeCancelTimer(&timer) && !KeRemoveQueueDpc(&dpc)) ++lateExpiries;
}

void Unlink(FhDpcCommsBuffer* b) {
    FhDpcCommsState& s = Fh().dpcComms;
    for (FhDpcCommsBuffer** p = &s.waiting; *p != nullptr; p = &(*p)->next) {
        if (*p == b) {
            *p = b->next;
            b->next = nullptr;
            return;
        }
    }
}

void Release(FhDpcCommsBuffer* b) {
    FhDpcCommsState& s = Fh().dpcComms;
    b->next = s.freeList;
    s.freeList = b;
}

void Transmit(FhDpcCommsBuffer* b) {
    FhDpcCommsState& s = Fh().dpcComms;
    const ULONG peer = wire::LoadU32(b->datagram + 12);
    const NTSTATUS status = VlxIopx_BroadcastDatagram(kFhDatagramClient, peer, b->length, b->datagram);
    b->lastStatus = status;
    switch (static_cast<ULONG>(status)) {
        case 0:
        case 0x87D2000B:  // some adapters failed
        case 0xC7D2000D:  // every adapter disconnected: the peer is gone, which the exchange notices
            b->notYetSent = false;
            break;
        case 0x87D2000C:  // nothing went out
            break;
        default:
            InternalError(__LINE__, status, BufferType(*b));
    }
    if (b->retriesLeft != 0) {
        StartTimer(b->timer, b->timerDpc, b->armed, b->due);
        b->next = s.waiting;
        s.waiting = b;
    } else {
        Release(b);
    }
}

void RetryTimerDpc(KDPC*, PVOID context, PVOID, PVOID) {
    FhState& fh = Fh();
    auto* b = static_cast<FhDpcCommsBuffer*>(context);
    KeAcquireSpinLockAtDpcLevel(&fh.lock);
    if (b->lateExpiries != 0) {
        --b->lateExpiries;
        KeReleaseSpinLockFromDpcLevel(&fh.lock);
        return;
    }
    b->armed = false;
    UCHAR generation[16];
    GenerationBytes(fh.generation, generation);
    if (std::memcmp(b->datagram + kGenerationAt, generation, sizeof generation) != 0 ||
        BufferOwnSequence(*b) != OwnEntry().sequence) {
        InternalError(__LINE__, STATUS_VLX_INTERNAL_ERROR, BufferType(*b));
    }
    Unlink(b);
    if (b->retriesLeft != 0) --b->retriesLeft;
    if (b->retriesLeft == 0 && b->notYetSent && b->extendedRetriesLeft != 0) {
        --b->extendedRetriesLeft;
        b->retriesLeft = 1;
    }
    if (b->retriesLeft != 0) {
        Transmit(b);
    } else {
        // Out of tries: the exchange ends, with a communication error when it never got out.
        ++fh.dpcComms.triesRunOut;
        if (b->notYetSent) ++fh.dpcComms.neverSentRunOut;
        Release(b);
    }
    KeReleaseSpinLockFromDpcLevel(&fh.lock);
}

void MissingTimerDpc(KDPC*, PVOID, PVOID, PVOID) {
    FhState& fh = Fh();
    FhDpcCommsState& s = fh.dpcComms;
    KeAcquireSpinLockAtDpcLevel(&fh.lock);
    if (s.missingLateExpiries != 0) {
        --s.missingLateExpiries;
    } else {
        s.missingArmed = false;
    }
    KeReleaseSpinLockFromDpcLevel(&fh.lock);
}

}  // namespace

BOOLEAN FhDpcCommsInitialize() {
    FhDpcCommsState& s = Fh().dpcComms;
    s.buffers = static_cast<FhDpcCommsBuffer*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(FhDpcCommsBuffer) * kFhDpcCommsBuffers, kFhPoolTag));
    if (s.buffers == nullptr) return FALSE;
    std::memset(s.buffers, 0, sizeof(FhDpcCommsBuffer) * kFhDpcCommsBuffers);
    s.freeList = nullptr;
    s.waiting = nullptr;
    for (ULONG i = kFhDpcCommsBuffers; i-- > 0;) {
        FhDpcCommsBuffer* b = &s.buffers[i];
        KeInitializeTimer(&b->timer);
        KeInitializeDpc(&b->timerDpc, RetryTimerDpc, b);
        Release(b);
    }
    KeInitializeTimer(&s.missingTimer);
    KeInitializeDpc(&s.missingDpc, MissingTimerDpc, nullptr);
    s.missingArmed = false;
    FhDpcCommsReset();
    return NT_SUCCESS(VlxIopx_RegisterDatagramClient(kFhDatagramClient, nullptr, Fh_DatagramReceiveSeam));
}

void FhDpcCommsReset() { Fh().dpcComms.table = FhdgTable{}; }

void FhDpcCommsSend(ULONG type, ULONG peerIopId, ULONG length, const void* data, bool once) {
    FhState& fh = Fh();
    FhDpcCommsState& s = fh.dpcComms;
    FhDpcCommsBuffer* b = s.freeList;
    if (b == nullptr) InternalError(__LINE__, STATUS_VLX_NO_ADAPTER_MEMORY, type);
    if (length > kFhdgMaxDataBytes) InternalError(__LINE__, STATUS_VLX_INTERNAL_ERROR, length);
    s.freeList = b->next;
    b->next = nullptr;
    b->retriesLeft = once ? 0 : fh.params.DpcCommsRetryCount;
    b->extendedRetriesLeft = fh.params.DpcCommsExtendedRetryCount;
    b->due = fh.converted.packetTmoDue;
    b->notYetSent = true;
    // The type counts as sent in the own entry from this datagram on, so that its copy of the table
    // shows it too.
    OwnEntry().mask |= 1u << type;
    FhdgHeader h;
    h.senderIopId = fh.iop.ownIopId;
    h.destinationIopId = peerIopId;
    h.type = type;
    GenerationBytes(fh.generation, h.generation.data());
    h.table = s.table;
    b->length = static_cast<ULONG>(
        FhdgBuild(h, {static_cast<const std::uint8_t*>(data), length}, {b->datagram, sizeof b->datagram}));
    Transmit(b);
}

void FhDpcCommsAcknowledge(ULONGLONG ownSequence, ULONG receivedMask) {
    FhDpcCommsState& s = Fh().dpcComms;
    FhDpcCommsBuffer** p = &s.waiting;
    while (*p != nullptr) {
        FhDpcCommsBuffer* b = *p;
        const ULONG type = BufferType(*b);
        if (BufferOwnSequence(*b) == ownSequence && type < 32 && (receivedMask & 1u << type) != 0) {
            *p = b->next;
            StopTimer(b->timer, b->timerDpc, b->armed, b->lateExpiries);
            Release(b);
        } else {
            p = &b->next;
        }
    }
}

void FhDpcCommsStopAll() {
    FhDpcCommsState& s = Fh().dpcComms;
    while (s.waiting != nullptr) {
        FhDpcCommsBuffer* b = s.waiting;
        s.waiting = b->next;
        StopTimer(b->timer, b->timerDpc, b->armed, b->lateExpiries);
        Release(b);
    }
    FhDpcCommsStopMissingTimer();
}

void FhDpcCommsStartMissingTimer() {
    FhState& fh = Fh();
    FhDpcCommsState& s = fh.dpcComms;
    if (s.missingArmed) return;
    StartTimer(s.missingTimer, s.missingDpc, s.missingArmed, fh.converted.missingPacketTmoDue);
}

void FhDpcCommsStopMissingTimer() {
    FhDpcCommsState& s = Fh().dpcComms;
    StopTimer(s.missingTimer, s.missingDpc, s.missingArmed, s.missingLateExpiries);
}

FhdgVerdict FhDpcCommsDecode(const void* data, ULONG length, FhdgMessage* out) {
    FhdgMessage m;
    const FhdgVerdict verdict = FhdgDecode({static_cast<const std::uint8_t*>(data), length}, &m);
    if (out != nullptr) *out = m;
    if (verdict != FhdgVerdict::Ok || m.header.type != FHDG_CALLOUT) return verdict;
    for (ULONG i = 0; i < m.duCount; ++i) {
        const fhdu::u16 code = FhDuEntryCode(m.du[i]);
        if (code != 0xFF00 && FhDuRowOf(code) < 0) return FhdgVerdict::Unrecognised;
    }
    return verdict;
}
