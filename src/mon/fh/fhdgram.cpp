// The fault handlers' datagram communication: the exchange table, the checked reading of a
// received datagram, the send buffers with their retransmission timers and the missing-datagram
// timer; and the exchange itself: the receive rules, opening, advancing, finishing and completing
// an exchange into the execution of its decision. Everything but the start of the fault handler
// runs under the fault handler's spin lock.
#include "src/mon/fh/fhdgram.h"

#include <algorithm>
#include <cstring>

#include "include/status.h"
#include "include/wire.h"
#include "platform/hal/hal.h"
#include "platform/nt/pool.h"
#include "src/mon/fh/fh.h"
#include "src/mon/fh/fhdu.h"
#include "src/mon/fh/fhdulist.h"
#include "src/mon/fh/fhdutab.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/iopx/iopxdg.h"
#include "src/mon/mon/mon.h"

namespace {

constexpr ULONG kFhPoolTag = PoolTag("Fh__");
constexpr std::size_t kTableOwnEntryAt = 40;  // the datagram's table, entry of IOP 17
constexpr std::size_t kGenerationAt = 24;

[[noreturn]] void InternalError(ULONG line, NTSTATUS status, ULONG_PTR parameter) {
    FhBugCheckHoldingLock(kFhComponentId, line, "fhdgram.cpp", status, parameter);
}

void Finish(FhEventContext& ctx);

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
        ++fh.dpcComms.retransmissions;
        Transmit(b);
    } else {
        // Out of tries: the exchange ends, with a communication error when it never got out.
        ++fh.dpcComms.triesRunOut;
        const bool neverSent = b->notYetSent;
        if (neverSent) ++fh.dpcComms.neverSentRunOut;
        Release(b);
        if (FhEventContext* x = fh.dpcComms.exchange; x != nullptr) {
            if (neverSent) x->exchange.commError |= fh.iop.ownPathBit;
            Finish(*x);
        }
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
        if (FhEventContext* x = s.exchange; x != nullptr) {
            // Only the peer's acknowledgement still awaited (sent once, it was lost): the
            // exchange ends without it, both decisions having been taken.
            const USHORT peerBit = fh.iop.peerPathBit;
            const bool ackAlone = (x->exchange.du2Present & peerBit) != 0 &&
                                  (OwnEntry().mask & (1u << FHDG_DU2_ACK)) != 0 &&
                                  (x->exchange.ackPresent & peerBit) == 0;
            // Otherwise the peer's datagrams stopped with a gap: a communication error.
            if (!ackAlone) x->exchange.commError |= fh.iop.ownPathBit;
            Finish(*x);
        }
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
    return NT_SUCCESS(VlxIopx_RegisterDatagramClient(kFhDatagramClient, nullptr, FhDpcCommsReceive));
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

// ---- The exchange ----

namespace {

constexpr ULONG kEcComingUp = 20;  // the error context's elements coming up (u16 element bits)

constexpr ULONG kTypeBit(ULONG type) { return 1u << type; }
constexpr ULONG kOwnMaskCallout = kTypeBit(FHDG_CALLOUT);
constexpr ULONG kOwnMaskDu1 = kOwnMaskCallout | kTypeBit(FHDG_DU1);
constexpr ULONG kOwnMaskDu2 = kOwnMaskDu1 | kTypeBit(FHDG_DU2);
constexpr ULONG kOwnMaskAck = kOwnMaskDu2 | kTypeBit(FHDG_DU2_ACK);

USHORT OwnBit() { return Fh().iop.ownPathBit; }
USHORT PeerBit() { return Fh().iop.peerPathBit; }
USHORT BothBits() { return static_cast<USHORT>(OwnBit() | PeerBit()); }
FhdgTableEntry& PeerEntry() {
    FhState& fh = Fh();
    return fh.dpcComms.table.entries[fh.iop.peerIopId - 17];
}

// The datagram's descriptor in the datagram log, when it fits: the error id, the sender's receive
// path, the second id, the datagram's length, then the datagram as it came.
void LogDatagram(USHORT errorId, USHORT secondId, ULONG senderIopId, const UCHAR* bytes, ULONG length) {
    FhState& fh = Fh();
    FhDpcCommsState& s = fh.dpcComms;
    const ULONGLONG total = ULONGLONG{kFhEdHeadBytes} + length;
    if (fh.datagramLog == nullptr || s.logUsed + total > fh.datagramLogBytes) return;
    UCHAR* d = fh.datagramLog + s.logUsed;
    std::memset(d, 0, kFhEdHeadBytes);
    wire::StoreU32(d, static_cast<ULONG>(total));
    wire::StoreU16(d + 4, errorId);
    wire::StoreU16(d + 6, static_cast<USHORT>(senderIopId == 17 ? 4 : senderIopId == 18 ? 8 : 0));
    wire::StoreU16(d + 10, secondId);
    wire::StoreU32(d + 16, length);
    std::memcpy(d + kFhEdHeadBytes, bytes, length);
    s.logUsed += static_cast<ULONG>(total);
}

// The DU computations see the element states as the ZIC transport's interrupt leaves them.
struct DuCall {
    void (*compute)(FhEventContext&);
    FhEventContext* ctx;
};
BOOLEAN RunDu(PVOID argument) {
    auto* call = static_cast<DuCall*>(argument);
    call->compute(*call->ctx);
    return TRUE;
}
void ComputeSynchronized(void (*compute)(FhEventContext&), FhEventContext& ctx) {
    DuCall call{compute, &ctx};
    if (!Iopx().started) {
        RunDu(&call);
    } else if (!Iopx_RunSynchronized(RunDu, &call)) {
        InternalError(__LINE__, STATUS_VLX_INTERNAL_ERROR, 0);
    }
}

// The size of a callout list as sent: the error context, the count and the entries.
ULONG CalloutListBytes(const UCHAR* slot) {
    const ULONG count = std::min<ULONG>(wire::LoadU32(slot + kFhdgErrorContextBytes), kFhdgDuEntries);
    return static_cast<ULONG>(kFhdgCalloutHeadBytes + 4 * count);
}

void NewExchange(FhEventContext& ctx) {
    FhdgTableEntry& own = OwnEntry();
    ++own.sequence;
    own.mask = 0;
    // An exchange opens with a clean error mask: a damaged datagram that came while none was open
    // was logged then and belongs to no exchange.
    ctx.exchange.commError = 0;
    ctx.exchange.inProgress = true;
    Fh().dpcComms.exchange = &ctx;
}

void Complete(FhEventContext& ctx) {
    FhState& fh = Fh();
    FhDpcCommsExchange& x = ctx.exchange;
    const ULONG peerReceived = PeerEntry().mask;
    if (peerReceived != 0 && (peerReceived & kTypeBit(FHDG_DU2)) == 0) x.commError |= OwnBit();
    // Whatever still waits belongs to this exchange: its retransmission would find the exchange
    // gone.
    FhDpcCommsStopAll();
    FhSubmitDpcDuList();
    ++OwnEntry().sequence;
    std::memset(&x, 0, sizeof x);
    fh.dpcComms.exchange = nullptr;
}

void Finish(FhEventContext& ctx) {
    FhDpcCommsExchange& x = ctx.exchange;
    FhDpcCommsStopAll();
    // The local results exist whatever the peer did.
    if ((x.du1Present & OwnBit()) == 0) ComputeSynchronized(FhComputeDatagramDu1, ctx);
    if ((x.du2Present & OwnBit()) == 0) ComputeSynchronized(FhComputeDatagramDu2, ctx);
    Complete(ctx);
}

void Advance(FhEventContext& ctx) {
    FhState& fh = Fh();
    FhDpcCommsExchange& x = ctx.exchange;
    const ULONG own = fh.iop.ownIopId - 17;
    const ULONG peer = fh.iop.peerIopId;
    const USHORT both = BothBits();
    // 1. A condemned IOP takes no further part.
    if (fh.localIopCondemned) {
        Finish(ctx);
        return;
    }
    // 2. The peer opened the exchange: the fault handler produces the own callout list.
    if ((x.calloutPresent & OwnBit()) == 0) {
        FhSubmitNop();
        return;
    }
    // 3. The own callout list goes out only from an IOP that is active or coming up.
    if ((OwnEntry().mask & kTypeBit(FHDG_CALLOUT)) == 0) {
        const UCHAR* mine = x.callout[own];
        const USHORT upOrComing =
            static_cast<USHORT>(wire::LoadU16(mine + kFhEcActive) | wire::LoadU16(mine + kEcComingUp));
        if ((upOrComing & OwnBit()) == 0) {
            x.commError |= OwnBit();
            Finish(ctx);
            return;
        }
        FhDpcCommsSend(FHDG_CALLOUT, peer, CalloutListBytes(mine), mine, false);
    }
    // 4, 5. The decisions, each once its inputs are all there.
    if ((OwnEntry().mask & kTypeBit(FHDG_DU1)) == 0 && (x.calloutPresent & both) == both) {
        if ((x.du1Present & OwnBit()) == 0) ComputeSynchronized(FhComputeDatagramDu1, ctx);
        FhDpcCommsSend(FHDG_DU1, peer, kFhdgDecisionBytes, x.du1[own], false);
    }
    if ((OwnEntry().mask & kTypeBit(FHDG_DU2)) == 0 && (x.calloutPresent & both) == both &&
        (x.du1Present & both) == both) {
        if ((x.du2Present & OwnBit()) == 0) ComputeSynchronized(FhComputeDatagramDu2, ctx);
        FhDpcCommsSend(FHDG_DU2, peer, kFhdgDecisionBytes, x.du2[own], false);
    }
    // 6. The acknowledgement of the peer's second decision goes once.
    if ((OwnEntry().mask & kTypeBit(FHDG_DU2_ACK)) == 0 && (x.du1Present & both) == both &&
        (x.du2Present & PeerBit()) != 0) {
        FhDpcCommsSend(FHDG_DU2_ACK, peer, 0, nullptr, true);
        x.ackPresent |= OwnBit();
    }
    // 7.
    if ((x.du2Present & PeerBit()) != 0 && (x.ackPresent & PeerBit()) != 0) {
        Complete(ctx);
        return;
    }
    // The peer's acknowledgement, the exchange's last datagram, is sent once and never again:
    // while it is awaited the missing-datagram timer runs, so that a lost one ends the exchange
    // instead of leaving it open for good.
    if ((OwnEntry().mask & kTypeBit(FHDG_DU2_ACK)) != 0 && (x.ackPresent & PeerBit()) == 0) FhDpcCommsStartMissingTimer();
}

enum class Rule { Taken, Duplicate, SequenceError };

Rule CommonRule(ULONGLONG s, ULONGLONG k, ULONG type) {
    if (s > k) return Rule::SequenceError;
    if (s < k || (PeerEntry().mask & kTypeBit(type)) != 0) return Rule::Duplicate;
    return Rule::Taken;
}

// A taken datagram: logged, the peer's exchange noted, the gap watch, and the own waiting datagrams
// the peer's table shows received returned.
void Accept(const FhdgMessage& m, const UCHAR* bytes, ULONG length) {
    FhState& fh = Fh();
    const ULONG type = m.header.type;
    const auto id = static_cast<USHORT>(291 + type);
    LogDatagram(id, id, m.header.senderIopId, bytes, length);
    FhdgTableEntry& peer = PeerEntry();
    const ULONGLONG s = m.header.table.entries[fh.iop.peerIopId - 17].sequence;
    if (s != peer.sequence) {
        peer.sequence = s;
        peer.mask = 0;
    }
    peer.mask |= kTypeBit(type);
    const ULONG received = peer.mask & (kTypeBit(FHDG_CALLOUT) | kTypeBit(FHDG_DU1) | kTypeBit(FHDG_DU2) |
                                        kTypeBit(FHDG_DU2_ACK));
    // A gap: some type below the highest received is missing.
    const ULONG below = received == 0 ? 0 : (1u << (31 - __builtin_clz(received))) - 2;
    if ((received & below) != below) {
        FhDpcCommsStartMissingTimer();
    } else {
        FhDpcCommsStopMissingTimer();
    }
    const FhdgTableEntry& mine = m.header.table.entries[fh.iop.ownIopId - 17];
    FhDpcCommsAcknowledge(mine.sequence, mine.mask);
}

// A datagram not taken is logged as what it was found to be; all but a duplicate are the peer's
// communication error.
void Reject(USHORT errorId, USHORT secondId, FhDpcCommsExchange& x, ULONG sourceIopId, const UCHAR* bytes,
            ULONG length) {
    LogDatagram(errorId, secondId, sourceIopId, bytes, length);
    if (errorId != FHERR_DPC_COMMS_DUPLICATE) x.commError |= PeerBit();
}

void StoreDecision(UCHAR* slot, const FhctlDecision& d) {
    wire::StoreU32(slot, d.decidingIop);
    wire::StoreU32(slot + 4, d.calloutSet);
    wire::StoreU32(slot + 8, d.zero);
    wire::StoreU32(slot + 12, d.tupleMode);
}

void ReceiveLocked(const UCHAR* bytes, ULONG length, ULONG sourceIopId) {
    FhState& fh = Fh();
    FhDpcCommsState& s = fh.dpcComms;
    if (!s.peerCommsEnabled || fh.exec.peerCommsSwitchedOff) return;
    // The sender comes from the frame: one that cannot be is a bad source, dropped.
    if ((sourceIopId != 17 && sourceIopId != 18) || sourceIopId == fh.iop.ownIopId) {
        FhReportBadDatagramSource();
        return;
    }
    FhEventContext& ctx = s.exchange != nullptr ? *s.exchange : *fh.current;
    FhDpcCommsExchange& x = ctx.exchange;
    FhdgMessage m;
    const FhdgVerdict verdict = FhDpcCommsDecode(bytes, length, &m);
    if (verdict == FhdgVerdict::Short) {
        Reject(FHERR_DPC_COMMS_UNRECOGNIZED_PACKET, FHERR_DPC_COMMS_UNRECOGNIZED_PACKET, x, sourceIopId, bytes, length);
        return;
    }
    if (verdict == FhdgVerdict::BadChecksum || verdict == FhdgVerdict::BadVersion) {
        x.commError |= OwnBit();
        return;
    }
    UCHAR generation[16];
    GenerationBytes(fh.generation, generation);
    if (std::memcmp(m.header.generation.data(), generation, sizeof generation) != 0) {
        FhReportBadDatagramSource();
        return;
    }
    if (m.header.destinationIopId != fh.iop.ownIopId || m.header.senderIopId != fh.iop.peerIopId) {
        x.commError |= OwnBit();
        return;
    }
    if (verdict != FhdgVerdict::Ok) {
        Reject(FHERR_DPC_COMMS_UNRECOGNIZED_PACKET, FHERR_DPC_COMMS_UNRECOGNIZED_PACKET, x, sourceIopId, bytes, length);
        return;
    }

    const ULONG type = m.header.type;
    const ULONG peerIndex = fh.iop.peerIopId - 17;
    const ULONGLONG seqS = m.header.table.entries[peerIndex].sequence;
    const ULONGLONG seqK = PeerEntry().sequence;
    const ULONG ownMask = OwnEntry().mask;
    Rule rule;
    switch (type) {
        case FHDG_CALLOUT:
            rule = seqS > seqK && (!x.inProgress || ownMask == kOwnMaskCallout) ? Rule::Taken
                                                                                : CommonRule(seqS, seqK, type);
            break;
        case FHDG_DU1:
            rule = seqS > seqK && ownMask == kOwnMaskCallout ? Rule::Taken : CommonRule(seqS, seqK, type);
            if (rule == Rule::Taken && ownMask != kOwnMaskCallout && ownMask != kOwnMaskDu1) {
                rule = Rule::SequenceError;
            }
            break;
        case FHDG_DU2:
            rule = CommonRule(seqS, seqK, type);
            if (rule == Rule::Taken && ownMask != kOwnMaskDu1 && ownMask != kOwnMaskDu2) rule = Rule::SequenceError;
            break;
        default:  // the acknowledgement; the decoder lets no other type through
            rule = CommonRule(seqS, seqK, type);
            if (rule == Rule::Taken && ownMask != kOwnMaskDu2 && ownMask != kOwnMaskAck) rule = Rule::SequenceError;
            break;
    }
    // Only a callout opens an exchange; the rest belong to an open one.
    if (rule == Rule::Taken && type != FHDG_CALLOUT && !x.inProgress) rule = Rule::SequenceError;
    const USHORT secondId = static_cast<USHORT>(291 + type);
    if (rule == Rule::Duplicate) {
        Reject(FHERR_DPC_COMMS_DUPLICATE, secondId, x, sourceIopId, bytes, length);
        return;
    }
    if (rule == Rule::SequenceError) {
        Reject(FHERR_DPC_COMMS_SEQUENCE_ERROR, secondId, x, sourceIopId, bytes, length);
        return;
    }

    if (type == FHDG_CALLOUT) {
        if (!x.inProgress) {
            NewExchange(ctx);
        } else if (ownMask != kOwnMaskCallout) {
            InternalError(__LINE__, STATUS_VLX_INTERNAL_ERROR, ownMask);
        }
    }
    Accept(m, bytes, length);
    switch (type) {
        case FHDG_CALLOUT:
            std::memcpy(x.callout[peerIndex], m.calloutSlot.data(), kFhdgCalloutSlotBytes);
            x.calloutPresent |= PeerBit();
            break;
        case FHDG_DU1:
            StoreDecision(x.du1[peerIndex], m.decision);
            x.du1Present |= PeerBit();
            break;
        case FHDG_DU2:
            StoreDecision(x.du2[peerIndex], m.decision);
            x.du2Present |= PeerBit();
            break;
        default:
            x.ackPresent |= PeerBit();
            break;
    }
    Advance(ctx);
}

}  // namespace

void FhDpcCommsStart(FhEventContext& ctx) {
    FhState& fh = Fh();
    FhDpcCommsState& s = fh.dpcComms;
    FhEventContext& xc = s.exchange != nullptr ? *s.exchange : ctx;
    FhDpcCommsExchange& x = xc.exchange;
    if (!x.inProgress) {
        NewExchange(xc);
    } else if (OwnEntry().mask != 0 || PeerEntry().mask != kTypeBit(FHDG_CALLOUT)) {
        // Only the peer's callout opens an exchange before the own start.
        InternalError(__LINE__, STATUS_VLX_INTERNAL_ERROR, OwnEntry().mask);
    }
    UCHAR* mine = x.callout[fh.iop.ownIopId - 17];
    std::memset(mine, 0, kFhdgCalloutSlotBytes);
    std::memcpy(mine, ctx.savedErrorContext, kFhErrorContextBytes);
    const ULONG count = std::min<ULONG>(ctx.savedDuCount, kFhdgDuEntries);
    wire::StoreU32(mine + kFhdgErrorContextBytes, count);
    for (ULONG i = 0; i < count; ++i) wire::StoreU32(mine + kFhdgCalloutHeadBytes + 4 * i, ctx.savedDu[i]);
    x.calloutPresent |= OwnBit();
    Advance(xc);
}

void FhDpcCommsStartDpc(KDPC*, PVOID context, PVOID, PVOID) {
    FhState& fh = Fh();
    KeAcquireSpinLockAtDpcLevel(&fh.lock);
    FhDpcCommsStart(*static_cast<FhEventContext*>(context));
    KeReleaseSpinLockFromDpcLevel(&fh.lock);
}

NTSTATUS FhDpcCommsReceive(PVOID, ULONG lengthBytes, const void* data, ULONG sourceIopId) {
    FhState& fh = Fh();
    KIRQL old;
    KeAcquireSpinLock(&fh.lock, &old);
    ReceiveLocked(static_cast<const UCHAR*>(data), lengthBytes, sourceIopId);
    KeReleaseSpinLock(&fh.lock, old);
    return STATUS_SUCCESS;
}

FhEventContext* FhDpcCommsExchangeContext() { return Fh().dpcComms.exchange; }

void FhDpcCommsEndExchange() {
    if (FhEventContext* x = Fh().dpcComms.exchange; x != nullptr) Finish(*x);
    FhDpcCommsStopAll();
}

void FhCalloutConflict() {
    FhState& fh = Fh();
    FhEventContext* ctx = fh.dpcComms.exchange;
    if (ctx == nullptr) return;
    FhDpcCommsExchange& x = ctx->exchange;
    if ((x.calloutPresent & PeerBit()) == 0) return;
    const UCHAR* theirs = x.callout[fh.iop.peerIopId - 17];
    const USHORT removed = static_cast<USHORT>(wire::LoadU16(theirs + kFhEcNewlyRemoved) |
                                               wire::LoadU16(theirs + kFhEcRemoved));
    if ((removed & OwnBit()) == 0 || Mon_StateOfSynch(fh.iop.ownIopId) < ELEMENT_STATE_ACTIVE) return;
    if ((removed & PeerBit()) != 0 || (wire::LoadU16(theirs + kFhEcActive) & PeerBit()) == 0) return;
    // The peer takes this active IOP out while it stays: in tuple-removal mode that is a
    // communication error of the exchange, otherwise two IOPs would each go on alone.
    if (ctx->contextFlags & SCB_TUPLES_PARTITIONED) {
        x.commError |= OwnBit();
        return;
    }
    KeBugCheck(static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR));
}

void FhDpcCommsLogSummary(const FhDpcCommsExchange& x) {
    FhState& fh = Fh();
    FhDpcCommsState& s = fh.dpcComms;
    for (ULONG at = 0; at + kFhEdHeadBytes <= s.logUsed;) {
        const UCHAR* d = fh.datagramLog + at;
        const ULONG total = wire::LoadU32(d);
        UCHAR* copy = FhAllocLogSpace(total, FH_ALLOC_UNCLEARED);
        if (copy == nullptr) break;
        std::memcpy(copy, d, total);
        copy[21] |= FH_ED_IN_LOG;
        wire::StoreU64(copy + 24, static_cast<ULONGLONG>(KeQueryPerformanceCounter(nullptr).QuadPart));
        at += total;
    }
    s.logUsed = 0;
    UCHAR* d = FhAllocLogSpace(kFhEdHeadBytes + 16, 0);
    if (d == nullptr) return;
    wire::StoreU16(d + 4, FHERR_DPC_COMMS_SUMMARY);
    wire::StoreU16(d + 6, static_cast<USHORT>(fh.iop.ownReceivePath));
    wire::StoreU16(d + 10, FHERR_DPC_COMMS_SUMMARY);
    wire::StoreU32(d + 16, 16);
    d[21] = FH_ED_IN_LOG;
    wire::StoreU64(d + 24, static_cast<ULONGLONG>(KeQueryPerformanceCounter(nullptr).QuadPart));
    wire::StoreU16(d + 34, x.commError);
    wire::StoreU16(d + 36, x.calloutPresent);
    wire::StoreU16(d + 38, x.du1Present);
    wire::StoreU16(d + 40, x.du2Present);
    wire::StoreU16(d + 42, x.ackPresent);
}
