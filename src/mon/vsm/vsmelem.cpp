// Element information and control: the element list (181006), the operator's disable (102),
// remove (181001) and enable (103) of a CE, an IOP, a tuple or a link, and the removals the SCP and
// the shutdown worker ask for.
//
// With the CEs running, a removal freezes the CE links and sends the removal as a priority message
// through a CE's card, which hands it to every active IOP; this IOP acts only on its echo, so that
// both IOPs remove the element at the same point of the CEs' streams. With the CEs stopped the
// removal goes to the peer through the management service and is then carried out here.
#include "src/mon/vsm/vsmelem.h"

#include <cstring>

#include "include/control_message.h"
#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "include/zicx_service.h"
#include "platform/hal/hal.h"
#include "platform/nt/pool.h"
#include "platform/nt/rtl.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpmgmnt.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/scp/scpremove.h"
#include "src/mon/vsm/vsm.h"
#include "src/mon/vsm/vsmfunc.h"

namespace {

constexpr ULONG kMonitorComponent = 18;
constexpr ULONG kCePort1 = 1;
constexpr ULONG kCePort2 = 2;
constexpr ULONG kEchoPollMicroseconds = 50;
constexpr ULONG kFreezePollMs = 250;
constexpr ULONG kPriorityBufferBytes = 512;
constexpr ULONG kCeSlot = 0;
constexpr ULONG kIopSlot = 1;

// Event formats.
constexpr ULONG kFormatArg1 = MON_EVENT_DECIMAL_VALUE1;                                   // 4
constexpr ULONG kFormatArg1NotToCes = MON_EVENT_DECIMAL_VALUE1 | MON_EVENT_NOT_TO_CES;    // 5
constexpr ULONG kFormatArg12 = MON_EVENT_DECIMAL_VALUE1 | 0x8;                            // 12
constexpr ULONG kFormatArg12Dump1 = kFormatArg12 | MON_EVENT_DUMP_DATA1;                  // 0x40C
constexpr ULONG kFormatArg1Dump1 = MON_EVENT_DECIMAL_VALUE1 | MON_EVENT_DUMP_DATA1;       // 0x404
constexpr ULONG kFormatArg1Dump3 = MON_EVENT_DECIMAL_VALUE1 | 0x1800;                     // 0x1C04

// A CE already out of service and an IOP enabled from Faulted or Disabled share their codes with
// other events of the SCP.
constexpr NTSTATUS kCeAlreadyOut = STATUS_VLX_SCP_CE_NOT_REACHED;          // 0x87D40022
constexpr NTSTATUS kIopEnabled = STATUS_VLX_SCP_INIT_OWN_STATE_CLEARED;    // 0x47D4001C

// The bug check carries the same status code for every caller, so the line and the parameter (the
// NTSTATUS that failed) are what tell the cases apart in a dump. It never returns, and callers
// rely on that: no code after a call handles the failure.
[[noreturn]] void Fatal(ULONG line, ULONG parameter) {
    VlxFh_BugCheck(kMonitorComponent, line, VSM_SRC, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED, parameter);
}

ULONG StateSynch(ULONG element) { return Mon_StateOfSynch(element); }
// Compares by order, not equality: every state numbered at or above Active counts as active. A new
// state has to be numbered with this in mind.
bool ActiveSynch(ULONG element) { return StateSynch(element) >= ELEMENT_STATE_ACTIVE; }
// Not the opposite of ActiveSynch. A CE in a state outside these three need not be active, so
// callers that care test both.
bool CeOut(ULONG state) { return state == CE_STATE_FAULTED || state == CE_STATE_DISABLED || state == CE_STATE_OFFLINE; }
// A range test: whatever is numbered from Faulted to Shutdown counts as out, so a state inserted
// between those two would silently join them.
bool IopOut(ULONG state) { return state >= IOP_STATE_FAULTED && state <= IOP_STATE_SHUTDOWN; }
bool LinkOut(ULONG state) {
    return state == LINK_STATE_FAULTED || state == LINK_STATE_DISABLED || state == LINK_STATE_OFFLINE;
}
ULONG OtherCe(ULONG ce) { return ce == ELEMENT_ID_CE1 ? ELEMENT_ID_CE2 : ELEMENT_ID_CE1; }
ULONG OtherIop(ULONG iop) { return iop == ELEMENT_ID_IOP1 ? ELEMENT_ID_IOP2 : ELEMENT_ID_IOP1; }
ULONG OwnIop() { return Scp().ownIopId; }
bool OwnIsActiveIop() { return Scp().activeIopId == OwnIop(); }

// An event from the reserve list, for code synchronised with the transports; none free skips it.
void PostSynch(NTSTATUS code, ULONG format, ULONG value1, ULONG value2, ULONG dump1, ULONG line) {
    Scp_QueueEventSynchOrStop(Scp_Event(code, format, value1, value2, {dump1}), line, VSM_SRC);
}

void WaitMs(ULONG ms) {
    LARGE_INTEGER interval;
    // A negative interval is relative to now, in units of 100 ns: 250 ms becomes -2,500,000. The
    // wait gives up the processor, so it belongs outside the synchronised sections, which stall
    // instead.
    interval.QuadPart = -static_cast<LONGLONG>(ms) * 10'000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

ULONGLONG MicrosecondsNow() {
    LARGE_INTEGER frequency{};
    const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    const ULONGLONG f = frequency.QuadPart > 0 ? static_cast<ULONGLONG>(frequency.QuadPart) : 1;
    // Whole seconds and the remainder are scaled separately, because multiplying the full counter
    // by a million could overflow 64 bits. At 10 MHz a counter of 25,000,003 gives 2,000,000 for
    // the two whole seconds plus 500,000 for the remaining 5,000,003 ticks, so 2,500,000 us.
    return static_cast<ULONGLONG>(counter.QuadPart) / f * 1'000'000ULL +
           static_cast<ULONGLONG>(counter.QuadPart) % f * 1'000'000ULL / f;
}

// ---- The ZIC transport's polled service ----

const ZicxServiceTable* Table() { return Iopx().zicServiceTable; }
PVOID Adapter() { return Iopx().zicAdapterContext; }

void SetTakeoverIop(ULONG iop) {
    InterlockedExchange(reinterpret_cast<LONG volatile*>(&Scp().block[SCPW_TakeoverIopId]), static_cast<LONG>(iop));
}

// Synchronised: the freeze given up (adapter command 10) and the take-over word cleared.
void ReleaseFreezeSynch() {
    Scp_ZicCommand(&ZicxServiceTable::Command10);
    SetTakeoverIop(0);
}
// Unlike ReleaseFreezeSynch this leaves the take-over word as it stands. FrozenRemoval still takes
// one more step after it and releases fully only when that step settles nothing.
void CancelFreezeSynch() { Scp_ZicCommand(&ZicxServiceTable::Command8); }

// The mask of active IOPs as port flags (bit 0 IOP1, bit 1 IOP2).
ULONG ActiveIopMaskSynch() {
    ULONG mask = 0;
    if (ActiveSynch(ELEMENT_ID_IOP1)) mask |= 0x1;
    if (ActiveSynch(ELEMENT_ID_IOP2)) mask |= 0x2;
    return mask;
}

// The priority removal message (code 29 for a CE, 30 for an IOP) through the card of `port`,
// addressed to every active IOP. Synchronised.
bool SendRemovalMessageSynch(ULONG code, ULONG element, ULONG modeOrReason, UCHAR disable, ULONG port) {
    // With no transport registered, or one without this send entry, nothing goes out.
    // FrozenStepSynch then skips the wait for the echo and refuses the removal.
    if (!Scp_ZicRegistered() || Table()->CommandBufferSend4 == nullptr) return false;
    // Sized for the IOP form and used for both. Zeroing it is what sets the request id and every
    // other field not stored below to 0.
    std::uint8_t body[kMgmtBodyRemoveIop] = {};
    const ULONG bytes = code == MGMT_CODE_REMOVE_CE ? kMgmtBodyRemoveCe : kMgmtBodyRemoveIop;
    wire::StoreU32(body + 4, code);
    wire::StoreU32(body + 8, element);
    // The complement travels with the id so that a damaged or foreign packet is not taken for a
    // removal. PollEchoSynch checks both words.
    wire::StoreU32(body + 12, ~element);
    wire::StoreU32(body + 16, modeOrReason);
    // The two forms part after byte 19. The CE form has its request id at 20 to 23 and the disable
    // flag at 24; the IOP form puts a one-byte flag at 20, which moves the request id to 21 to 24
    // and the disable flag to 25.
    if (code == MGMT_CODE_REMOVE_CE) {
        body[24] = disable;  // request id 0 at 20
    } else {
        body[20] = 0;  // not a local removal; request id 0 at 21
        body[25] = disable;
    }
    // Sealed after the last store, and over exactly the bytes that are sent: a field changed later
    // would no longer match the seal.
    SealControlMessage(std::span<std::uint8_t>(body, bytes));
    const NTSTATUS status = Table()->CommandBufferSend4(Adapter(), body, bytes, PACKET_KIND_IOP_CONTROL,
                                                         port == kCePort1 ? 0x1 : 0x2, ActiveIopMaskSynch());
    return NT_SUCCESS(status);
}

// Polls for the echo of a removal message: kind 4 from `port`, the code, the element and its
// complement. 50-us stalls up to CeEchoSynchResponseTimer ms; anything else ends the wait.
bool PollEchoSynch(ULONG code, ULONG element, ULONG port) {
    if (Table()->PolledPriorityReceive == nullptr) return false;
    // The timer is in milliseconds and the clock in microseconds: a setting of 20 gives 20,000 us,
    // which is at most about 400 stalls of 50 us. The processor is held for that long, so a large
    // setting is costly.
    const ULONGLONG limit = static_cast<ULONGLONG>(Scp().block[SCPW_CeEchoSynchResponseTimer]) * 1000;
    const ULONGLONG start = MicrosecondsNow();
    std::uint8_t buffer[kPriorityBufferBytes];
    for (;;) {
        ULONG length = 0, source = 0, kind = 0;
        BOOLEAN syserrPending = FALSE;
        const NTSTATUS status =
            Table()->PolledPriorityReceive(Adapter(), buffer, sizeof buffer, &length, &source, &kind, &syserrPending);
        // Only an empty queue keeps the loop going. The first packet received decides the result,
        // so an unrelated priority packet arriving before the echo makes the removal count as not
        // echoed.
        if (status == STATUS_VLX_NOTHING_PENDING) {
            if (MicrosecondsNow() - start >= limit) return false;
            KeStallExecutionProcessor(kEchoPollMicroseconds);
            continue;
        }
        if (!NT_SUCCESS(status)) return false;
        // The reported length is cut to the buffer size. At least 16 bytes must be held before the
        // words at 4, 8 and 12 are read, otherwise stale stack contents could be compared.
        const ULONG held = length < sizeof buffer ? length : static_cast<ULONG>(sizeof buffer);
        return kind == PACKET_KIND_IOP_CONTROL && source == port && held >= 16 &&
               wire::LoadU32(buffer + 4) == code && wire::LoadU32(buffer + 8) == element &&
               wire::LoadU32(buffer + 12) == ~element;
    }
}

// ---- Removal through the peer ----

void RemovalCompleted(ManagementRequest* request) {
    // Completion routine of both removal requests. It owns the request and frees it on every path,
    // so AskPeer must not touch the request once it has been submitted.
    VsmElementState& v = VsmElement();
    const ULONG slot = request->type == MGMT_REMOVE_CE ? kCeSlot : kIopSlot;
    // Only the request still waited for may report. If request 7 timed out and 8 is now awaited, a
    // late completion of 7 changes neither the status nor the event and is only freed.
    if (v.awaitedRemoval[slot] == request->requestId) {
        // The status is stored before the event is set, because the waiter reads it as soon as it
        // wakes.
        v.removalStatus[slot] = request->completionStatus;
        v.awaitedRemoval[slot] = 0;
        KeSetEvent(&MonVsm().removalEvents[slot], 0, FALSE);
    }
    ExFreePool(request);
}

// Submits the request and waits for its completion at most twice ManagementAckTimer seconds.
// What the peer answered; a time-out reads as the peer not having acted.
NTSTATUS AskPeer(ManagementRequest* r, ULONG slot) {
    VsmElementState& v = VsmElement();
    ++v.peerRemovals;
    // The event, the preset status and the awaited id are all set up before the submission, since
    // the completion may run before ScpMgmt_SubmitRequest returns. Clearing the event afterwards
    // could lose that signal and turn an answer into a time-out.
    KeClearEvent(&MonVsm().removalEvents[slot]);
    v.removalStatus[slot] = STATUS_VLX_MON_MGMT_PEER_NOT_ACKNOWLEDGED;
    v.awaitedRemoval[slot] = r->requestId;
    const NTSTATUS submitted = ScpMgmt_SubmitRequest(r);
    if (!NT_SUCCESS(submitted)) Fatal(__LINE__, static_cast<ULONG>(submitted));
    LARGE_INTEGER wait;
    // Relative time in 100 ns units, computed in 64 bits from the first factor on. A
    // ManagementAckTimer of 5 gives -100,000,000, which is ten seconds.
    wait.QuadPart = -2LL * Scp().block[SCPW_ManagementAckTimer] * 10'000'000LL;
    const NTSTATUS waited = KeWaitForSingleObject(&MonVsm().removalEvents[slot], Executive, KernelMode, FALSE, &wait);
    if (waited != STATUS_SUCCESS) {
        // The completion may still come: it is then not this removal's.
        v.awaitedRemoval[slot] = 0;
        return STATUS_VLX_MON_MGMT_PEER_NOT_ACKNOWLEDGED;
    }
    return v.removalStatus[slot];
}

// The peer is up in this IOP's table: a removal it did not acknowledge was not carried out there.
bool PeerUp() { return !IopOut(Mon_StateOf(Scp().peerIopId)); }

NTSTATUS RemoveCeThroughPeer(const MonVsmCeRemoval& removal) {
    // The flag covers the whole exchange with the peer and the removal here. Each return below has
    // to clear it.
    Scp_SetProtocolFlags(SCP_PROTOCOL_CE_REMOVAL);
    ManagementRequest* r = ScpMgmt_AllocateRequest(MGMT_REMOVE_CE, sizeof(MgmtRemoveCeData), RemovalCompleted);
    *static_cast<MgmtRemoveCeData*>(r->data) = MgmtRemoveCeData{removal.ce, SCP_REMOVE_BY_OPERATOR, removal.disable};
    const NTSTATUS peer = AskPeer(r, kCeSlot);
    // Only silence from a peer that is up stops the removal. If the peer is out by this IOP's
    // table there is no one to agree with, and the CE is removed here alone.
    if (peer == STATUS_VLX_MON_MGMT_PEER_NOT_ACKNOWLEDGED && PeerUp()) {
        Scp_ClearProtocolFlags(SCP_PROTOCOL_CE_REMOVAL);
        return STATUS_VLX_MON_CE_REMOVAL_REFUSED;
    }
    NTSTATUS removed = STATUS_SUCCESS;
    // Removal and disabling share one synchronised run, so other synchronised code cannot find the
    // CE removed but not yet disabled. A CE that could not be removed is not disabled either.
    Scp_RunSynchronized([&] {
        removed = Scp_RemoveCe(removal.ce, SCP_REMOVE_BY_OPERATOR);
        if (NT_SUCCESS(removed) && removal.disable != 0) Scp_DisableElement(removal.ce);
    });
    // By now the peer may have removed the CE. Carrying on without removing it here would leave
    // the two IOPs with different tables, so a failure stops the system.
    if (!NT_SUCCESS(removed)) Fatal(__LINE__, static_cast<ULONG>(removed));
    Scp_ClearProtocolFlags(SCP_PROTOCOL_CE_REMOVAL);
    return STATUS_SUCCESS;
}

NTSTATUS RemoveIopThroughPeer(const MonVsmIopRemoval& removal) {
    Scp_SetProtocolFlags(SCP_PROTOCOL_IOP_REMOVAL);
    ManagementRequest* r = ScpMgmt_AllocateRequest(MGMT_REMOVE_IOP, sizeof(MgmtRemoveIopData), RemovalCompleted);
    *static_cast<MgmtRemoveIopData*>(r->data) = MgmtRemoveIopData{removal.iop, removal.removalMode, removal.disable};
    const NTSTATUS peer = AskPeer(r, kIopSlot);
    NTSTATUS result = STATUS_SUCCESS;
    // The answers fall into three groups. A refusal by the active IOP is passed on with an event;
    // silence from a peer that is up, or any other error, becomes an I/O failure; success, or
    // silence from a peer that is out, leads to the removal here.
    if (peer == STATUS_VLX_MON_ACTIVE_IOP_REFUSES_REMOVAL) {
        Scp_PostEventWords(STATUS_VLX_MON_ACTIVE_IOP_REFUSES_REMOVAL, kFormatArg1NotToCes, IopNumber(removal.iop), 0, 0,
                           0, 0, __LINE__);
        result = STATUS_VLX_MON_ACTIVE_IOP_REFUSES_REMOVAL;
    } else if (peer == STATUS_VLX_MON_MGMT_PEER_NOT_ACKNOWLEDGED && PeerUp()) {
        result = STATUS_VLX_IO_FAILURE;
    } else if (peer != STATUS_SUCCESS && peer != STATUS_VLX_MON_MGMT_PEER_NOT_ACKNOWLEDGED) {
        result = STATUS_VLX_IO_FAILURE;
    } else {
        NTSTATUS removed = STATUS_SUCCESS;
        Scp_RunSynchronized([&] {
            removed = Scp_RemoveIop(removal.iop, removal.removalMode, 0, 0);
            if (NT_SUCCESS(removed) && removal.disable != 0) Scp_DisableElement(removal.iop);
        });
        // As for a CE, the peer may already have acted, so a failure here cannot be reported and
        // left at that.
        if (!NT_SUCCESS(removed)) Fatal(__LINE__, static_cast<ULONG>(removed));
    }
    Scp_ClearProtocolFlags(SCP_PROTOCOL_IOP_REMOVAL);
    return result;
}

// ---- The frozen removal ----

enum class Step { kDone, kFallBack };
// The status counts only with kDone. Inside FrozenRemoval, kDone with STATUS_VLX_RETRY_LATER means
// that the freeze is not complete yet and the step is to be repeated.
struct StepResult {
    Step step = Step::kDone;
    NTSTATUS status = STATUS_SUCCESS;
};

// One step for a CE or an IOP, synchronised.
StepResult FrozenStepSynch(bool ce, ULONG element, ULONG modeOrReason, UCHAR disable) {
    ULONG iopMask = 0;
    // Once the links are frozen this one call settles the removal: send, wait for the echo, then
    // act or refuse. All of it stays in a single synchronised run, and both outcomes release the
    // freeze, since the CE links stand still until then.
    if (Scp_IsDeepFrozen(&iopMask)) {
        ULONG port = 0;
        // A CE's removal goes through its own card, and its id doubles as the port number. An
        // IOP's removal uses the first of CE1 and CE2 that is not out. If port stays 0 nothing is
        // sent and the removal is refused.
        if (ce) {
            if (element == ELEMENT_ID_CE1 || element == ELEMENT_ID_CE2) port = element;
        } else if (!CeOut(StateSynch(ELEMENT_ID_CE1))) {
            port = kCePort1;
        } else if (!CeOut(StateSynch(ELEMENT_ID_CE2))) {
            port = kCePort2;
        }
        const ULONG code = ce ? MGMT_CODE_REMOVE_CE : MGMT_CODE_REMOVE_IOP;
        const bool sent = port != 0 && SendRemovalMessageSynch(code, element, modeOrReason, disable, port);
        const bool echoed = sent && PollEchoSynch(code, element, port);
        ++VsmElement().frozenRemovals;
        // Without the echo there is no proof that the message reached the IOPs at a common point
        // of the stream, so this IOP leaves its own table alone.
        if (echoed) {
            const NTSTATUS removed = ce ? Scp_RemoveCe(element, SCP_REMOVE_BY_OPERATOR)
                                        : Scp_RemoveIop(element, modeOrReason, 1, 0);
            ReleaseFreezeSynch();
            if (NT_SUCCESS(removed) && disable != 0) Scp_DisableElement(element);
            return StepResult{Step::kDone, STATUS_SUCCESS};
        }
        // The last value tells how far it got: 2 when the message was not sent, 3 when it was sent
        // but no matching echo came in time.
        PostSynch(ce ? STATUS_VLX_MON_CE_REMOVAL_NOT_ECHOED : STATUS_VLX_MON_IOP_REMOVAL_NOT_ECHOED, kFormatArg12Dump1,
                  Scp_OwnIopNumber(), ce ? element : IopNumber(element), sent ? 3 : 2, __LINE__);
        ReleaseFreezeSynch();
        return StepResult{Step::kDone, ce ? STATUS_VLX_MON_CE_REMOVAL_REFUSED : STATUS_VLX_MON_IOP_REMOVAL_REFUSED};
    }
    // With neither CE1 nor CE2 active there is no stream left in which to place the removal, and a
    // freeze may never complete. It is cancelled and the peer is asked instead.
    if (!ActiveSynch(ELEMENT_ID_CE1) && !ActiveSynch(ELEMENT_ID_CE2)) {
        CancelFreezeSynch();
        return StepResult{Step::kFallBack, STATUS_SUCCESS};
    }
    // A CE is still running but the freeze is not complete: nothing has been removed, and the
    // caller may try again.
    return StepResult{Step::kDone, STATUS_VLX_RETRY_LATER};
}

// Runs the frozen removal until it ends; kFallBack sends the caller through the peer.
StepResult FrozenRemoval(bool ce, ULONG element, ULONG modeOrReason, UCHAR disable) {
    // The limit for the freeze to complete. With a DeepFreezeTimer of 0 the loop is skipped, but
    // the single step after the cancel still runs.
    const ULONGLONG deadline = Scp_TickNow() + Scp_MillisecondsToTicks(Scp().block[SCPW_DeepFreezeTimer]);
    StepResult r;
    auto step = [&] { Scp_RunSynchronized([&] { r = FrozenStepSynch(ce, element, modeOrReason, disable); }); };
    while (Scp_TickNow() < deadline) {
        step();
        if (r.step == Step::kFallBack || r.status != STATUS_VLX_RETRY_LATER) return r;
        // The wait lies between the synchronised runs, not inside one, so the transport can go on
        // completing the freeze.
        WaitMs(kFreezePollMs);
    }
    Scp_RunSynchronized([] { CancelFreezeSynch(); });
    // The freeze may have completed between the last poll, up to 250 ms ago, and the cancel. This
    // last step finds that case and still carries out the removal instead of reporting a failure.
    step();
    if (r.step == Step::kFallBack || r.status != STATUS_VLX_RETRY_LATER) return r;
    Scp_PostEventWords(STATUS_VLX_SCP_DEEP_FREEZE_FAILED, 0, 0, 0, 0, 0, 0, __LINE__);
    Scp_RunSynchronized([] { ReleaseFreezeSynch(); });
    // Returned as kDone so that the caller does not go on to the peer: a CE may still be running,
    // and a removal without the freeze could take effect at different points on the two IOPs.
    return StepResult{Step::kDone, STATUS_VLX_RETRY_LATER};
}

// ---- The element list ----

struct RowSpec {
    const char* name;
    // Null for the ZIC cards, whose text depends on the system type and is filled in by
    // Vsm_BuildElementRows. Name and description are cut to 31 characters there.
    const char* description;
    ULONG id;
    ULONG type;
};

constexpr RowSpec kCe1{"CE1", "Compute Element", ELEMENT_ID_CE1, ELEMENT_TYPE_CE};
constexpr RowSpec kCe2{"CE2", "Compute Element", ELEMENT_ID_CE2, ELEMENT_TYPE_CE};
constexpr RowSpec kIop1{"IOP1", "I/O Processor", ELEMENT_ID_IOP1, ELEMENT_TYPE_IOP};
constexpr RowSpec kIop2{"IOP2", "I/O Processor", ELEMENT_ID_IOP2, ELEMENT_TYPE_IOP};
constexpr RowSpec kIl12{"IL12", "IOP Link", 0x1112, ELEMENT_TYPE_IOP_LINK};
// The second hex digit of a CE link id is the IOP and the last one the CE, as in the name: 0x1201
// is CSI21, IOP2 to CE1. Mon_EnableElement derives the number in its events from the same digits.
constexpr RowSpec kCsi11{"CSI11", "Corvantis System Interconnect", 0x1101, ELEMENT_TYPE_CE_IOP_LINK};
constexpr RowSpec kCsi12{"CSI12", "Corvantis System Interconnect", 0x1102, ELEMENT_TYPE_CE_IOP_LINK};
constexpr RowSpec kCsi21{"CSI21", "Corvantis System Interconnect", 0x1201, ELEMENT_TYPE_CE_IOP_LINK};
constexpr RowSpec kCsi22{"CSI22", "Corvantis System Interconnect", 0x1202, ELEMENT_TYPE_CE_IOP_LINK};
constexpr RowSpec kTuple1{"TUPLE1", "Corvantis Tuple 1", ELEMENT_ID_TUPLE1, ELEMENT_TYPE_TUPLE};
constexpr RowSpec kTuple2{"TUPLE2", "Corvantis Tuple 2", ELEMENT_ID_TUPLE2, ELEMENT_TYPE_TUPLE};
// A card row carries the id of the CE or IOP it sits in, so the id alone is not unique in the
// list; only id and type together name a row.
constexpr RowSpec kCe1Zic{"CE1.ZIC", nullptr, ELEMENT_ID_CE1, ELEMENT_TYPE_CE_ZIC_CARD};
constexpr RowSpec kCe2Zic{"CE2.ZIC", nullptr, ELEMENT_ID_CE2, ELEMENT_TYPE_CE_ZIC_CARD};
constexpr RowSpec kIop1Zic{"IOP1.ZIC", nullptr, ELEMENT_ID_IOP1, ELEMENT_TYPE_IOP_ZIC_CARD};
constexpr RowSpec kIop2Zic{"IOP2.ZIC", nullptr, ELEMENT_ID_IOP2, ELEMENT_TYPE_IOP_ZIC_CARD};
constexpr RowSpec kServer{"SERVER", "Corvantis Server", ELEMENT_ID_SERVER, ELEMENT_TYPE_SERVER};
constexpr RowSpec kCeOs{"CE_O/S", "CE Operating System", ELEMENT_ID_CE_OPERATING_SYSTEM, ELEMENT_TYPE_CE_OPERATING_SYSTEM};

constexpr const RowSpec* kRows0[] = {&kCe1, &kIop1, &kCsi11, &kTuple1, &kIop1Zic, &kCe1Zic, &kServer, &kCeOs};
constexpr const RowSpec* kRows1[] = {&kCe1,    &kIop1,    &kIop2,    &kIl12,   &kCsi11, &kCsi21, &kTuple1,
                                     &kTuple2, &kCe1Zic,  &kIop1Zic, &kIop2Zic, &kServer, &kCeOs};
// The longest list, with 17 rows. kMostRows in Vsm_ElementInformation has to grow with it, or the
// whole request is answered as unsupported.
constexpr const RowSpec* kRows2[] = {&kCe1,    &kCe2,    &kIop1,   &kIop2,   &kIl12,    &kCsi11,   &kCsi12,   &kCsi21, &kCsi22,
                                     &kTuple1, &kTuple2, &kCe1Zic, &kCe2Zic, &kIop1Zic, &kIop2Zic, &kServer, &kCeOs};
constexpr const RowSpec* kRows18[] = {&kCe1,    &kCe2,    &kIop1,    &kCsi11,  &kCsi12, &kTuple1,
                                      &kTuple2, &kCe1Zic, &kCe2Zic,  &kIop1Zic, &kServer, &kCeOs};

std::span<const RowSpec* const> RowsOf(ULONG ovixType) {
    switch (ovixType) {
        case OVIX_ONE_CE_ONE_IOP: return kRows0;
        case OVIX_ONE_CE_TWO_IOPS: return kRows1;
        case OVIX_TWO_CES_TWO_IOPS: return kRows2;
        case OVIX_TWO_CES_ONE_IOP: return kRows18;
        // An unknown type yields an empty list, which Vsm_BuildElementRows returns as a count of
        // 0.
        default: return {};
    }
}

bool TupleDown(ULONG iopState, ULONG ceState) { return IopOut(iopState) && CeOut(ceState); }

// CEs, IOPs and links report their raw state. The other types have none of their own and get a
// derived value: 1 for down, 3 for active and 2 for anything between, with the cards using only 1
// and 2. A value can therefore be read only together with the row's type.
ULONG RowState(const RowSpec& row, ULONG (*state)(ULONG)) {
    const ULONG ce1 = state(ELEMENT_ID_CE1), ce2 = state(ELEMENT_ID_CE2);
    const ULONG iop1 = state(ELEMENT_ID_IOP1), iop2 = state(ELEMENT_ID_IOP2);
    switch (row.type) {
        case ELEMENT_TYPE_TUPLE: {
            const ULONG iop = row.id == ELEMENT_ID_TUPLE1 ? iop1 : iop2;
            const ULONG ce = row.id == ELEMENT_ID_TUPLE1 ? ce1 : ce2;
            if (TupleDown(iop, ce)) return 1;
            // One active half is enough: with CE1 active and IOP1 out, tuple 1 reports 3.
            return iop >= ELEMENT_STATE_ACTIVE || ce >= ELEMENT_STATE_ACTIVE ? 3 : 2;
        }
        case ELEMENT_TYPE_CE_ZIC_CARD: return CeOut(state(row.id)) ? 1 : 2;
        case ELEMENT_TYPE_IOP_ZIC_CARD:
            // An IOP's card is judged by its links: it is down only when the links to both CEs are
            // out. A CE's card simply follows the state of the CE.
            return LinkOut(state(CeIopLinkId(row.id, ELEMENT_ID_CE1))) && LinkOut(state(CeIopLinkId(row.id, ELEMENT_ID_CE2)))
                       ? 1
                       : 2;
        case ELEMENT_TYPE_SERVER:
            if (TupleDown(iop1, ce1) && TupleDown(iop2, ce2)) return 1;
            return iop1 >= ELEMENT_STATE_ACTIVE || ce1 >= ELEMENT_STATE_ACTIVE || iop2 >= ELEMENT_STATE_ACTIVE ||
                           ce2 >= ELEMENT_STATE_ACTIVE
                       ? 3
                       : 2;
        case ELEMENT_TYPE_CE_OPERATING_SYSTEM:
            // Booting is tested first and wins, so CE1 booting beside an active CE2 still gives 2.
            if (ce1 == CE_STATE_BOOTING || ce2 == CE_STATE_BOOTING) return 2;
            return ce1 < ELEMENT_STATE_ACTIVE && ce2 < ELEMENT_STATE_ACTIVE ? 1 : 3;
        default: return state(row.id);
    }
}

void PutWide(std::uint8_t* at, const char* text) {
    // Writes no terminator. It relies on the caller having zeroed the row: 31 characters take 62
    // bytes of a 64-byte field, and the last two stay 0. Each character is simply widened, so the
    // text must be plain ASCII.
    for (ULONG i = 0; i < 31 && text[i] != '\0'; ++i) wire::StoreU16(at + 2 * i, static_cast<USHORT>(text[i]));
}

// ---- Removals by element ----

ULONG TupleCe(ULONG tuple) { return tuple == ELEMENT_ID_TUPLE1 ? ELEMENT_ID_CE1 : ELEMENT_ID_CE2; }
ULONG TupleIop(ULONG tuple) { return tuple == ELEMENT_ID_TUPLE1 ? ELEMENT_ID_IOP1 : ELEMENT_ID_IOP2; }
ULONG TupleNumber(ULONG tuple) { return tuple & ~0x2000u; }

// Serialises the operator's removals, including their waits for the freeze or the peer. A fast
// mutex cannot be taken twice by one thread, so the MonVsm_Remove functions for a CE, an IOP and a
// tuple leave it to their caller. Copying is barred because each copy would release it again.
struct FastMutexHeld {
    FastMutexHeld() { ExAcquireFastMutex(&Scp().elementOperationMutex); }
    ~FastMutexHeld() { ExReleaseFastMutex(&Scp().elementOperationMutex); }
    FastMutexHeld(const FastMutexHeld&) = delete;
    FastMutexHeld& operator=(const FastMutexHeld&) = delete;
};

void Reply(IopPacketDescriptor* packet, NTSTATUS status) {
    // Only STATUS_SUCCESS itself counts. Any other code, even one of success or informational
    // severity, is answered as an error.
    if (status == STATUS_SUCCESS) {
        Vsm_ReplySuccess(packet);
    } else {
        MonVsm_ReplyError(packet, status);
    }
}

bool Enableable(ULONG element) {
    return (element >= ELEMENT_ID_CE1 && element <= ELEMENT_ID_ACTIVE_CES) ||
           (element >= ELEMENT_ID_IOP1 && element <= ELEMENT_ID_ACTIVE_IOPS) || ElementIsCeIopLink(element) ||
           ElementIsIopLink(element);
}

// Synchronised: a reserved type-6 request for the element, submitted; false when none was free.
bool SubmitEnableSynch(ULONG element) {
    // Taken from the reserve because this runs synchronised, where there can be no waiting for
    // memory. The reserve can run out, so callers must handle false.
    ManagementRequest* r = ScpMgmt_TakeReservedRequest(MGMT_ENABLE_ELEMENT);
    if (r == nullptr) return false;
    static_cast<MgmtEnableElementData*>(r->data)->elementId = element;
    return NT_SUCCESS(ScpMgmt_SubmitReservedRequest(r));
}

}  // namespace

VsmElementState& VsmElement() { return platform::CurrentImageData<VsmElementState>(); }

// ---- Element information ----

ULONG Vsm_BuildElementRows(ULONG ovixType, std::uint8_t* out, ULONG capacityRows) {
    const std::span<const RowSpec* const> rows = RowsOf(ovixType);
    // All or nothing: a buffer too small for the whole list gives 0 rather than a shortened list
    // that would look complete.
    if (rows.size() > capacityRows) return 0;
    for (ULONG i = 0; i < rows.size(); ++i) {
        const RowSpec& row = *rows[i];
        std::uint8_t* r = out + i * kVsmElementRowBytes;
        // Must come first: the strings get their terminators from it, and gaps between the fields
        // would otherwise carry old stack contents to the operator.
        std::memset(r, 0, kVsmElementRowBytes);
        r[0] = MON_VSM_PROVIDER_ID;
        PutWide(r + 2, row.name);
        const char* description = row.description != nullptr ? row.description
                                   : ovixType == OVIX_TWO_CES_ONE_IOP ? "Corvantis Interface Card"
                                                                      : "Brenmoor Interface Card";
        PutWide(r + 66, description);
        wire::StoreU32(r + 136, row.id);
        wire::StoreU32(r + 140, row.type);
        wire::StoreU32(r + 144, row.type);
        wire::StoreU32(r + 160, RowState(row, Mon_StateOf));
        wire::StoreU32(r + 164, 6);
        wire::StoreU32(r + 168, row.type <= ELEMENT_TYPE_IOP_LINK ? 3 : 2);
    }
    return static_cast<ULONG>(rows.size());
}

void Vsm_ElementInformation(IopPacketDescriptor* packet, const SmRequestHeader&) {
    constexpr ULONG kMostRows = 17;
    // Lives on the kernel stack. The fields reach byte 172 of a row, so 17 rows take at least
    // 2,924 bytes; think of the stack before adding rows or fields.
    std::uint8_t rows[kMostRows * kVsmElementRowBytes];
    const ULONG count = Vsm_BuildElementRows(Mon().params.OvixType, rows, kMostRows);
    // A type the list does not know is answered, not fatal: the operator's read changes nothing.
    if (count == 0) {
        MonVsm_ReplyError(packet, STATUS_VLX_SCP_UNSUPPORTED_INTERCONNECT);
        return;
    }
    // Only the rows filled in are sent. With 8 rows the other 9 are uninitialised and must stay
    // out of the reply.
    Vsm_ReplyData(packet, VSM_STRUCTURE_ELEMENT_ROW, SM_PARAMETER_LIST,
                  std::span<const std::uint8_t>(rows, count * kVsmElementRowBytes));
}

// ---- Removals ----

NTSTATUS MonVsm_RemoveCe(const MonVsmCeRemoval& removal) {
    // The checks run synchronised and only choose the route; the removal follows outside, because
    // both routes wait. Each check that refuses leaves kStop in place, which becomes the refusal
    // status.
    enum class Go { kStop, kPeer, kFrozen } go = Go::kStop;
    NTSTATUS result = STATUS_VLX_MON_CE_REMOVAL_REFUSED;
    const ULONG ce = removal.ce;
    VsmElementState& v = VsmElement();
    ++v.ceRemovals;
    v.lastCeRemoval = removal;
    v.lastCeRemovalIrql = KeGetCurrentIrql();
    Scp_RunSynchronized([&] {
        const ULONG state = StateSynch(ce);
        // A CE that is already out has nothing to remove. A disable still goes through the peer so
        // that both IOPs record it; a plain removal only posts an event and is refused.
        if (CeOut(state)) {
            if (removal.disable != 0) {
                go = Go::kPeer;
            } else {
                PostSynch(kCeAlreadyOut, kFormatArg1, ce, 0, 0, __LINE__);
            }
            return;
        }
        // Removing the only running CE would stop the server, so this needs the force flag. The
        // check on CE synchronisation below applies even with force.
        if (state >= ELEMENT_STATE_ACTIVE && !ActiveSynch(OtherCe(ce)) && removal.force == 0) {
            PostSynch(STATUS_VLX_MON_LAST_RUNNING_CE, kFormatArg1, ce, 0, 0, __LINE__);
            return;
        }
        if ((Scp_ProtocolFlags() & SCP_PROTOCOL_CE_SYNCH) != 0) {
            PostSynch(STATUS_VLX_MON_CE_SYNCH_RUNNING, kFormatArg1, ce, 0, 0, __LINE__);
            return;
        }
        // If the freeze cannot be started, the removal is arranged with the peer instead.
        go = Scp_StartDeepFreeze() ? Go::kFrozen : Go::kPeer;
    });
    if (go == Go::kStop) return result;
    if (go == Go::kFrozen) {
        const StepResult r = FrozenRemoval(true, ce, SCP_REMOVE_BY_OPERATOR, removal.disable);
        // A refusal or time-out of the frozen route is final. Only a fall back, where nothing has
        // been removed yet, goes on to the peer.
        if (r.step == Step::kDone) return r.status;
    }
    return RemoveCeThroughPeer(removal);
}

NTSTATUS MonVsm_RemoveIop(const MonVsmIopRemoval& removal) {
    enum class Go { kStop, kPeer, kFrozen } go = Go::kStop;
    const ULONG iop = removal.iop;
    VsmElementState& v = VsmElement();
    ++v.iopRemovals;
    v.lastIopRemoval = removal;
    Scp_RunSynchronized([&] {
        // An IOP that is not active takes no part in the CEs' streams, so no common point is
        // needed and the freeze is skipped. The same holds below when no CE is running.
        if (!ActiveSynch(iop)) {
            go = Go::kPeer;
            return;
        }
        if (!ActiveSynch(ELEMENT_ID_CE1) && !ActiveSynch(ELEMENT_ID_CE2) && !ActiveSynch(ELEMENT_ID_CE3)) {
            go = Go::kPeer;
            return;
        }
        const ULONG other = OtherIop(iop);
        const bool otherActive = ActiveSynch(other);
        if (!otherActive && removal.force == 0) {
            PostSynch(STATUS_VLX_MON_LAST_ACTIVE_IOP, kFormatArg1, IopNumber(iop), 0, 0, __LINE__);
            return;
        }
        // Once this IOP is gone the other one has to serve the boot device alone, so its state is
        // read for the other IOP, not for the one being removed. Without force, any value but 2
        // refuses the removal.
        const ULONG bootDevice =
            Scp().block[other == ELEMENT_ID_IOP1 ? SCPW_Iop1BootDeviceState : SCPW_Iop2BootDeviceState];
        if (otherActive && bootDevice != 2 && removal.force == 0) {
            PostSynch(STATUS_VLX_MON_OTHER_BOOT_DEVICE_UNUSABLE, kFormatArg12, IopNumber(iop), IopNumber(other), 0,
                      __LINE__);
            return;
        }
        go = Scp_StartDeepFreeze() ? Go::kFrozen : Go::kPeer;
    });
    if (go == Go::kStop) return STATUS_VLX_MON_IOP_REMOVAL_REFUSED;
    if (go == Go::kFrozen) {
        const StepResult r = FrozenRemoval(false, iop, removal.removalMode, removal.disable);
        if (r.step == Step::kDone) return r.status;
    }
    return RemoveIopThroughPeer(removal);
}

// Removes the CE first and the IOP only if that worked. The two are not undone together: when the
// IOP's removal fails, the CE stays removed and the IOP's status is returned. The caller holds the
// element mutex across both.
NTSTATUS MonVsm_RemoveTuple(ULONG tuple, ULONG action, UCHAR force) {
    const bool disable = (action & SM_ACTION_DISABLE) != 0;
    const bool shutdown = (action & SM_ACTION_SHUTDOWN) != 0;
    if (!disable && !shutdown) return STATUS_VLX_UNSUPPORTED_REQUEST;
    const ULONG number = TupleNumber(tuple);
    Scp_PostEventWords(disable ? STATUS_VLX_MON_TUPLE_DISABLE_REQUESTED : STATUS_VLX_MON_TUPLE_SHUTDOWN_REQUESTED,
                       kFormatArg1, number, 0, 0, 0, 0, __LINE__);
    const ULONG ce = TupleCe(tuple);
    const ULONG iop = TupleIop(tuple);

    // With the CE operating system up and this tuple's CE the only active one, pulling the CE
    // would cut the system off. The shutdown worker takes over instead, and the status returned
    // says only whether it was started, not that the tuple is gone.
    if (ScpRemoval().ceOsUp && Mon_StateOf(ce) >= ELEMENT_STATE_ACTIVE && Mon_StateOf(OtherCe(ce)) < ELEMENT_STATE_ACTIVE) {
        VsmShutdownRecord record;
        record.kind = VSM_SHUTDOWN_TUPLE;
        // The record's arrays are indexed by tuple, 0 for tuple 1 and 1 for tuple 2; the entries
        // of the other tuple are left as constructed.
        const ULONG i = ce == ELEMENT_ID_CE1 ? 0 : 1;
        record.ceDisable[i] = disable ? 1 : 0;
        record.iopDisable[i] = disable ? 1 : 0;
        record.iopShutdownMode[i] = shutdown ? 1 : 0;
        record.force = force;
        return MonVsm_StartShutdownWorker(record);
    }

    const NTSTATUS ceStatus = MonVsm_RemoveCe(MonVsmCeRemoval{ce, force, static_cast<UCHAR>(disable ? 1 : 0)});
    if (ceStatus != STATUS_SUCCESS) {
        Scp_PostEventWords(STATUS_VLX_MON_TUPLE_REMOVAL_FAILED, kFormatArg1Dump1, number, 0,
                           static_cast<ULONG>(ceStatus), 0, 0, __LINE__);
        return ceStatus;
    }
    // The state is read after the CE's removal, which may have waited for a while. A peer that is
    // out by then needs no shutdown; this IOP itself never leaves by this exit.
    if (iop == Scp().peerIopId && shutdown && IopOut(Mon_StateOf(iop))) return STATUS_SUCCESS;
    const NTSTATUS iopStatus = MonVsm_RemoveIop(
        MonVsmIopRemoval{iop, force, static_cast<UCHAR>(disable ? 1 : 0), shutdown ? SCP_IOP_REMOVE_SHUTDOWN : SCP_IOP_REMOVE_ONLY});
    if (iopStatus != STATUS_SUCCESS) {
        Scp_PostEventWords(STATUS_VLX_MON_TUPLE_REMOVAL_FAILED, kFormatArg1Dump1, number, 0,
                           static_cast<ULONG>(iopStatus), 0, 0, __LINE__);
        return iopStatus;
    }
    return STATUS_SUCCESS;
}

// Sorts the request by the kind of element and answers the packet exactly once on every path. The
// inner blocks end the mutex before the reply is sent.
void MonVsm_RemoveElement(IopPacketDescriptor* packet, const SmRequestHeader& h) {
    const ULONG element = h.phyDevId;
    const ULONG action = h.messageFlags & SM_ACTION_MASK;
    const UCHAR force = (h.messageFlags & SM_FLAG_SAFEGUARD_OVERRIDE) != 0 ? 1 : 0;
    const bool disableFunction = h.messageFunctionCode == 102;

    // The CE and IOP ranges hold ids with no element behind them (4, 5, 20, 21): nothing to remove.
    if (element == ELEMENT_ID_ALL_CES || element == ELEMENT_ID_ACTIVE_CES || element == ELEMENT_ID_ALL_IOPS ||
        element == ELEMENT_ID_ACTIVE_IOPS) {
        return MonVsm_ReplyError(packet, STATUS_VLX_UNSUPPORTED_REQUEST);
    }
    if (ElementIsCe(element)) {
        if ((action & (SM_ACTION_REMOVE | SM_ACTION_DISABLE)) == 0) return MonVsm_ReplyError(packet, STATUS_VLX_UNSUPPORTED_REQUEST);
        NTSTATUS status;
        {
            FastMutexHeld held;
            Scp_PostEventWords(disableFunction ? STATUS_VLX_MON_CE_DISABLE_REQUESTED : STATUS_VLX_MON_CE_REMOVE_REQUESTED,
                               kFormatArg1, element, 0, 0, 0, 0, __LINE__);
            // For a CE the function code decides whether it is also disabled; for an IOP, further
            // down, the action bit does.
            status = MonVsm_RemoveCe(MonVsmCeRemoval{element, force, static_cast<UCHAR>(disableFunction ? 1 : 0)});
        }
        return Reply(packet, status);
    }
    if (ElementIsIop(element)) {
        // Removing an IOP without shutting it down is turned away, except for this IOP itself when
        // it is already in Shutdown and the safeguard override is set.
        if ((action & SM_ACTION_REMOVE) != 0) {
            const bool own = element == OwnIop();
            const ULONG ownState = Mon_StateOf(OwnIop());
            if (own && force != 0 && ownState == IOP_STATE_SHUTDOWN) {
                Scp_RunSynchronized([] { Scp_RemoveLocalIop(SCP_IOP_REMOVE_ONLY, 1); });
                return MonVsm_ReplyError(packet, STATUS_VLX_IO_FAILURE);
            }
            Scp_PostEventWords(STATUS_VLX_MON_IOP_REMOVE_ONLY_REFUSED, kFormatArg1Dump3, IopNumber(element), 0, element,
                               h.messageFlags, own && force != 0 ? ownState : 0, __LINE__);
            return MonVsm_ReplyError(packet, STATUS_VLX_UNSUPPORTED_REQUEST);
        }
        if ((action & (SM_ACTION_DISABLE | SM_ACTION_SHUTDOWN)) == 0) {
            return MonVsm_ReplyError(packet, STATUS_VLX_UNSUPPORTED_REQUEST);
        }
        NTSTATUS status;
        {
            FastMutexHeld held;
            Scp_PostEventWords(disableFunction ? STATUS_VLX_MON_IOP_DISABLE_REQUESTED : STATUS_VLX_MON_IOP_REMOVE_REQUESTED,
                               kFormatArg1, IopNumber(element), 0, 0, 0, 0, __LINE__);
            // With both bits set the shutdown mode wins, and the disable flag is passed along
            // separately.
            const ULONG mode = (action & SM_ACTION_SHUTDOWN) != 0 ? SCP_IOP_REMOVE_SHUTDOWN : SCP_IOP_REMOVE_ONLY;
            status = MonVsm_RemoveIop(
                MonVsmIopRemoval{element, force, static_cast<UCHAR>((action & SM_ACTION_DISABLE) != 0 ? 1 : 0), mode});
        }
        return Reply(packet, status);
    }
    if (ElementIsTuple(element)) {
        NTSTATUS status;
        {
            FastMutexHeld held;
            status = MonVsm_RemoveTuple(element, action, force);
        }
        return Reply(packet, status);
    }
    MonVsm_ReplyError(packet, STATUS_VLX_UNSUPPORTED_REQUEST);
}

// ---- Enable ----

void MonVsm_EnableElement(IopPacketDescriptor* packet, const SmRequestHeader& h) {
    const ULONG element = h.phyDevId;
    bool submitted = false;
    // Success here means that the request was queued; the element changes state only when the
    // request is carried out.
    if (Enableable(element)) {
        Scp_RunSynchronized([&] { submitted = SubmitEnableSynch(element); });
    } else if (element == ELEMENT_ID_TUPLE1 || element == ELEMENT_ID_TUPLE2) {
        Scp_RunSynchronized(
            [&] { submitted = SubmitEnableSynch(TupleIop(element)) && SubmitEnableSynch(TupleCe(element)); });
    } else {
        return MonVsm_ReplyError(packet, STATUS_VLX_INVALID_ARGUMENT);
    }
    // Nothing queued is no success: the operator would wait for an enabling that never comes.
    if (!submitted) return MonVsm_ReplyError(packet, STATUS_VLX_NO_MEMORY);
    Vsm_ReplySuccess(packet);
}

// With alsoPeer set the work becomes a management request and nothing changes yet. Otherwise the
// state changes at once in this IOP's table, so the caller must already be synchronised. TRUE in
// the second case also covers an IOP that is Ready and needs nothing.
BOOLEAN Mon_EnableElement(ULONG element, BOOLEAN alsoPeer) {
    if (alsoPeer) return SubmitEnableSynch(element) ? TRUE : FALSE;
    ScpState& scp = Scp();
    // An IOP that is not the active one marks its events as not for the CEs.
    const ULONG format = MON_EVENT_DECIMAL_VALUE1 | (OwnIsActiveIop() ? 0 : MON_EVENT_NOT_TO_CES);
    // The state is read only for an element of the table: the id may come from the peer.
    const bool known = ElementIsCe(element) || ElementIsIop(element) || ElementIsCeIopLink(element) ||
                       ElementIsIopLink(element);
    if (!known) return FALSE;
    const ULONG state = StateSynch(element);
    if (ElementIsCe(element)) {
        if (!CeOut(state)) return FALSE;
        // Enabling leads to Offline, not to Active. A CE that is already Offline is stored again
        // but posts no event, since nothing changed for the operator.
        if (state != CE_STATE_OFFLINE) PostSynch(STATUS_VLX_MON_CE_ENABLED, format, element, 0, 0, __LINE__);
        Mon_SetElementState(element, CE_STATE_OFFLINE);
        // The store is given only the id, so it has to follow the change in the table. The same
        // order holds for IOPs and links below.
        Scp_StoreCeStateSynch(element);
        return TRUE;
    }
    if (ElementIsIop(element)) {
        if (state == IOP_STATE_READY) return TRUE;
        if (!IopOut(state)) return FALSE;
        if (state == IOP_STATE_FAULTED || state == IOP_STATE_DISABLED) {
            PostSynch(kIopEnabled, format, IopNumber(element), 0, 0, __LINE__);
        }
        Mon_SetElementState(element, IOP_STATE_OFFLINE);
        Scp_StoreIopStateSynch(element);
        // Restores the working copy of the automatic start from its setting, and only for this
        // IOP: the peer keeps its own.
        if (element == OwnIop()) scp.block[SCPW_IopAutoInitWorking] = scp.block[SCPW_IopAutoInit];
        return TRUE;
    }
    if (ElementIsCeIopLink(element) || ElementIsIopLink(element)) {
        if (!LinkOut(state)) return FALSE;
        if (state != LINK_STATE_OFFLINE) {
            // Builds the two digits of the link's name from its id: 0x1201 gives 1 + 10 * 2 = 21
            // for CSI21, and 0x1112 gives 2 + 10 * 1 = 12 for IL12.
            const ULONG number = (element & 0xF) + 10 * ((element >> 8) & 0xF);
            PostSynch(ElementIsCeIopLink(element) ? STATUS_VLX_MON_CSI_LINK_ENABLED : STATUS_VLX_MON_IOP_LINK_ENABLED, format,
                      number, 0, 0, __LINE__);
        }
        Mon_SetElementState(element, LINK_STATE_OFFLINE);
        Scp_StoreLinkStateSynch(element);
        // An IOP waiting in Ready gets its automatic start setting back, as the link just enabled
        // may be what it lacked.
        if (StateSynch(OwnIop()) == IOP_STATE_READY) scp.block[SCPW_IopAutoInitWorking] = scp.block[SCPW_IopAutoInit];
        return TRUE;
    }
    return FALSE;
}
