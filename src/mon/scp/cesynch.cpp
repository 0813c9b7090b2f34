// The CE synchronisation run.
#include "src/mon/scp/cesynch.h"

#include <cstring>
#include <span>

#include "include/ce_control.h"
#include "include/ce_firmware.h"
#include "include/control_message.h"
#include "include/ids.h"
#include "include/packet_header.h"
#include "include/status.h"
#include "include/wire.h"
#include "include/zicx_service.h"
#include "platform/nt/dbg.h"
#include "platform/nt/ex.h"
#include "platform/nt/ke.h"
#include "platform/nt/rtl.h"
#include "src/mon/fh/fh.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/ceboot.h"
#include "src/mon/scp/cerecord.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpce.h"
#include "src/mon/scp/scpmgmnt.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/scp/scpremove.h"
#include "src/mon/scp/scpsvc.h"
#include "src/mon/vlxmon.h"

namespace {

constexpr ULONG kScpComponent = 25;
constexpr ULONG kCeCommFailureKind = 3;
constexpr ULONG kCeMaskAll = 0x7;
constexpr ULONG kCsiLinkActive = 6;
constexpr ULONG kCsiLinkOffline = 3;
constexpr ULONG kBootDeviceUsable = 2;
constexpr ULONG kBootDeviceState1 = 1;
constexpr ULONG kBootDeviceState3 = 3;
constexpr UCHAR kClientMaster = 27;
constexpr UCHAR kClientNewCe = 39;
// Size of a message with nothing after its code at offset 4: the request, start, cancel and
// complete messages all use it. The resume message adds two words from offset 8, hence its 16
// bytes.
constexpr ULONG kCeSynchRequestBytes = 8;
constexpr ULONG kCeSynchResumeBytes = 16;
constexpr ULONG kCeIopNotActiveBytes = 32;
constexpr ULONG kCeTimeOfDayBytes = 24;
constexpr ULONG kTimeOfDayFields = 8;
// Tested against the third word that LinkStatus fills in. CeSynch_FailFromEngine decides from this
// bit whether the master has to be told to cancel.
constexpr ULONG kLinksFrozen = 0x100;
constexpr ULONG kTargetPair = 8;
constexpr ULONG kCommStatus = static_cast<ULONG>(STATUS_VLX_SCP_SYNCH_PEER_COMM_FAILURE);
constexpr ULONG kSecondCommStatus = static_cast<ULONG>(STATUS_VLX_SCP_BAD_MANAGEMENT_MESSAGE);  // 0xC7EC0014
constexpr ULONG kNotReached = static_cast<ULONG>(STATUS_VLX_SCP_CE_NOT_REACHED);

// Callers rely on this not returning: RefusalExchange, for one, uses its packet straight after the
// allocation check, with no second test.
[[noreturn]] void Fatal(ULONG line, NTSTATUS status, ULONG parameter) {
    VlxFh_BugCheck(kScpComponent, line, SCP_SRC_CESYNCH, status, parameter);
}

ULONG Setting(ScpWord word) { return Scp().block[word]; }
ULONG Own() { return Scp_OwnIopId(); }
ULONG Peer() { return Scp_PeerIopId(); }
// Clears the 0x10 that every IOP id carries, so id 0x12 gives IOP number 2. NotActiveSynchronized
// goes the other way with 0x10 + k.
ULONG NumberOf(ULONG iop) { return iop & ~0x10u; }
// A CE's number (1-3) for the debug log.
unsigned CeNumber(ULONG ce) { return static_cast<unsigned>(ce - ELEMENT_ID_CE1 + 1); }
// CE1 is 1, CE2 is 2 and CE3 is 4, which together make kCeMaskAll. The CE ids must stay
// consecutive, both for this shift and for the loops that count from CE1 to CE3.
ULONG Bit(ULONG ce) { return 1u << (ce - ELEMENT_ID_CE1); }
ULONG State(ULONG element) { return Mon_StateOf(element); }
bool CeDown(ULONG ce) {
    const ULONG s = State(ce);
    return s == CE_STATE_FAULTED || s == CE_STATE_DISABLED || s == CE_STATE_OFFLINE;
}
bool OwnDown() { return Scp_IsIopDown(Own()) != FALSE; }
bool PeerDown() { return Scp_IsIopDown(Peer()) != FALSE; }
bool InRun(ULONG ce) {
    const ULONG s = State(ce);
    return s == CE_STATE_SYNC_SLAVE || s == CE_STATE_SYNC_MASTER;
}
// Mask 0x6 gives CE2. An empty mask gives 0, which is no CE's id; CeSynch_FailFromEngine and
// CeSynch_HandleAbort test for it before they use the result.
ULONG LowestCe(ULONG mask) {
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        if ((mask & Bit(ce)) != 0) return ce;
    }
    return 0;
}
// CE1 is copied from CE2, and any other new CE from CE1. Leader, follower and failure paths all
// derive the master this way from the mask, so they agree without passing it around.
ULONG MasterOf(ULONG newCe) { return newCe == ELEMENT_ID_CE1 ? ELEMENT_ID_CE2 : ELEMENT_ID_CE1; }
ULONG Seconds(ScpWord word) { return Setting(word); }
ULONGLONG Ticks(ULONG seconds) { return Scp_SecondsToTicks(seconds); }

// The two statuses that SendCe and SendTimeOfDay take as a path that has just failed. Any other
// failure towards a CE that is not down ends in Fatal, so adding a status here turns a bug check
// into an ordinary failure of the run.
bool LinkRefusal(NTSTATUS status) {
    return status == STATUS_VLX_IOPX_PATH_DOWN || status == STATUS_VLX_IOPX_ROUTE_UNAVAILABLE;
}

// Needs the three synchronisation queues to be numbered consecutively in CE order.
ScpQueueId SynchQueue(ULONG ce) { return static_cast<ScpQueueId>(SCP_QUEUE_CE1_SYNCH + (ce - ELEMENT_ID_CE1)); }

void Post(NTSTATUS code, ULONG format, ULONG value1, ULONG value2 = 0, ULONG dump1 = 0, ULONG dump2 = 0) {
    Scp_PostEventWords(code, format, value1, value2, dump1, dump2, 0, __LINE__);
}

// An event of code synchronised with the transport: from the reserve, dropped when none is free.
void PostSynch(NTSTATUS code, ULONG format, ULONG value1, ULONG value2 = 0, ULONG dump1 = 0) {
    (void)ScpMgmt_QueueEventSynch(Scp_Event(code, format, value1, value2, {dump1}));
}

// A CE leaves the run (0xC7D40061).
void Drop(PULONG mask, ULONG ce, ULONG format, ULONG dump1, ULONG dump2 = 0) {
    *mask &= ~Bit(ce);
    Post(STATUS_VLX_SCP_CE_LEFT_SYNCH, format, ce, 0, dump1, dump2);
}

// ---- The ZIC transport ----

const ZicxServiceTable* Table() { return Iopx().zicServiceTable; }
PVOID Adapter() { return Iopx().zicAdapterContext; }
// The synchronised callbacks test this themselves just before they use the table, so their callers
// need no test of their own.
bool TransportRegistered() { return Adapter() != nullptr && Table() != nullptr; }

struct AdapterCall {
    ULONG command;
    ULONG port;
};
// A missing transport, a missing table entry and an unknown command all end quietly with TRUE, so
// the caller cannot tell whether the command reached the card.
BOOLEAN AdapterSynchronized(PVOID argument) {
    const auto* c = static_cast<const AdapterCall*>(argument);
    if (!TransportRegistered()) return TRUE;
    switch (c->command) {
        case 5:
            if (Table()->Command5 != nullptr) Table()->Command5(Adapter(), c->port);
            break;
        case 6:
            if (Table()->Command6 != nullptr) Table()->Command6(Adapter());
            break;
        case 10:
            if (Table()->Command10 != nullptr) Table()->Command10(Adapter());
            // The takeover IOP id is cleared along with the release of the freeze. It happens even
            // when the table has no Command10, but not when no transport is registered, because
            // the function has then already returned.
            InterlockedExchange(reinterpret_cast<LONG volatile*>(&Scp().block[SCPW_TakeoverIopId]), 0);
            break;
        default: break;
    }
    return TRUE;
}
// The record lies in this stack frame, so the callback must have finished with it when
// Iopx_RunSynchronized returns. SendPolled and CopyRelayWhole depend on the same thing when they
// read their results back.
void Adapter(ULONG command, ULONG port = 0) {
    AdapterCall c{command, port};
    Iopx_RunSynchronized(AdapterSynchronized, &c);
}
// The synchronisation started / ended for the card's compare, and the freeze's release.
void CompareSuspend(ULONG master) { Adapter(5, master == ELEMENT_ID_CE1 ? 1 : 2); }
void CompareResume() { Adapter(6); }
void ReleaseFreeze() { Adapter(10); }

// The copy relay on this IOP's card: whether every chunk of the master's copy that the card relayed
// to the new CE reached it (its card acknowledged it). The card gives a relayed chunk up within its
// acknowledgement time-out, so the last chunks' outcome is awaited here, in short steps, for at most
// two seconds. A chunk lost on the new CE's cable is not sent again: the new CE would resume in a
// memory that is not the master's, so the run fails instead and the new CE is synchronised anew.
struct RelayCall {
    ULONG status;
    NTSTATUS result;
    bool known;
};
BOOLEAN CopyRelaySynchronized(PVOID argument) {
    auto* c = static_cast<RelayCall*>(argument);
    // When this is false, neither the result nor the status bits mean anything, and CopyRelayWhole
    // must look at it first.
    c->known = TransportRegistered() && Table()->CopyRelayStatus != nullptr;
    if (c->known) c->result = Table()->CopyRelayStatus(Adapter(), &c->status);
    return TRUE;
}
// Bits of the relay status. Loss is tested before pending, so a status of 3 fails the run at once
// instead of waiting for chunks that can no longer save the copy.
constexpr ULONG kRelayLost = 1, kRelayPending = 2;
bool CopyRelayWhole() {
    const ULONGLONG deadline = Scp_TickNow() + Ticks(2);
    for (;;) {
        RelayCall c{0, STATUS_SUCCESS, false};
        Iopx_RunSynchronized(CopyRelaySynchronized, &c);
        if (!c.known) return true;  // a transport without the relay's status: nothing to tell
        if (!NT_SUCCESS(c.result) || (c.status & kRelayLost) != 0) return false;
        if ((c.status & kRelayPending) == 0) return true;
        // The deadline is tested only after a status has been read and found pending. An outcome
        // that arrives during the last sleep is therefore still taken, and only a copy that is
        // undecided after two seconds counts as lost.
        if (Scp_TickNow() > deadline) return false;
        LARGE_INTEGER step;
        // A hundredth of the one-second interval is 10 ms, so about 200 polls at most fit into the
        // two seconds.
        step.QuadPart = Scp().oneSecond / 100;
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
}

// A CE control message sent through the transport's polled send, synchronised with it.
struct PolledCall {
    const std::uint8_t* body;
    ULONG bytes;
    UCHAR client;
    ULONG target;
    NTSTATUS status;
};
// Runs either through SendPolled or directly from NotActiveSynchronized, which is already inside a
// synchronised call. It must therefore not start another one itself. The outcome is left in the
// status field; the return value says nothing about the send.
BOOLEAN PolledSynchronized(PVOID argument) {
    auto* c = static_cast<PolledCall*>(argument);
    if (!TransportRegistered() || Table()->PolledPrioritySend == nullptr) {
        c->status = STATUS_VLX_IOPX_ROUTE_UNAVAILABLE;
        return TRUE;
    }
    // The fifth argument packs two client ids: the one in the call record in bits 0 to 7 and SCP's
    // in bits 8 to 15.
    c->status = Table()->PolledPrioritySend(Adapter(), c->body, c->bytes, PACKET_KIND_CE_CONTROL,
                                            c->client | (static_cast<ULONG>(CLIENT_ID_SCP) << 8), 0, c->target);
    return TRUE;
}
// The body is sealed here, so the caller must have stored every word before the call. The buffer
// stays the caller's, and may lie on its stack.
NTSTATUS SendPolled(std::span<std::uint8_t> body, UCHAR client, ULONG target) {
    SealControlMessage(body);
    PolledCall c{body.data(), static_cast<ULONG>(body.size()), client, target, STATUS_SUCCESS};
    Iopx_RunSynchronized(PolledSynchronized, &c);
    return c.status;
}
// CE1 and CE2 have polled targets of their own, 1 and 2. Any other id gets 8, the target of the
// pair.
ULONG TargetOf(ULONG ce) { return ce == ELEMENT_ID_CE1 ? 1 : ce == ELEMENT_ID_CE2 ? 2 : kTargetPair; }

// CeIopNotActive for each IOP of the freeze mask that is not Active, then CeSynchComplete when
// asked; both polled to the pair, in one synchronised call.
struct NotActiveCall {
    bool complete;
};
BOOLEAN NotActiveSynchronized(PVOID argument) {
    const auto* c = static_cast<const NotActiveCall*>(argument);
    const ULONG own = NumberOf(Scp().ownIopId);
    for (ULONG k = 1; k <= 3; ++k) {
        // Bit k-1 stands for IOP k: a freeze mask of 0x2 makes the loop look only at element 0x12.
        // IOPs outside the freeze are not reported, whatever their state.
        if ((CeSynch().freezeIopMask & (1u << (k - 1))) == 0) continue;
        if (Mon_StateOfSynch(0x10 + k) >= ELEMENT_STATE_ACTIVE) continue;
        std::uint8_t m[kCeIopNotActiveBytes] = {};
        wire::StoreU32(m + 4, CE_CONTROL_IOP_NOT_ACTIVE);
        wire::StoreU32(m + 8, k);
        // The IOP number is followed by its complement: IOP 2 is sent as 2 and 0xFFFFFFFD. The
        // zero at offset 16 is paired with 0xFFFFFFFF at 20 in the same way, so a change to one
        // word of a pair needs the same change in the other.
        wire::StoreU32(m + 12, ~k);
        wire::StoreU32(m + 16, 0);
        wire::StoreU32(m + 20, 0xFFFFFFFF);
        wire::StoreU32(m + 24, own);
        wire::StoreU32(m + 28, own);
        PolledCall p{m, kCeIopNotActiveBytes, kClientMaster, kTargetPair, STATUS_SUCCESS};
        SealControlMessage(m);
        (void)PolledSynchronized(&p);
    }
    // Comes after the loop so that the CEs hear of every IOP that is gone before they are told
    // that the synchronisation is complete.
    if (c->complete) {
        std::uint8_t m[kCeSynchRequestBytes] = {};
        wire::StoreU32(m + 4, CE_CONTROL_SYNCH_COMPLETE);
        SealControlMessage(m);
        PolledCall p{m, kCeSynchRequestBytes, kClientMaster, kTargetPair, STATUS_SUCCESS};
        (void)PolledSynchronized(&p);
    }
    return TRUE;
}
// With an empty freeze mask and no completion asked for, nothing is sent. That is the case of a
// run that fails before its freeze, since CeSynch_Run clears the mask at its start.
void SendNotActive(bool complete) {
    NotActiveCall c{complete};
    Iopx_RunSynchronized(NotActiveSynchronized, &c);
}

// ---- Messages to one CE ----

// Sends a CE control message of `code` to `ce`'s `client`, with `words` after the code. A refusal
// of the CE's path at the instant it failed is the CE's silence; any other failure while the CE is
// up is an inconsistency of this IOP.
bool SendCe(ULONG ce, ULONG code, UCHAR client, ULONG bytes, std::initializer_list<ULONG> words = {}) {
    IopPacketDescriptor* p = CeMsg_Allocate(code, bytes);
    auto* body = static_cast<std::uint8_t*>(p->data1.buffer);
    // The extra words follow the code, so the size passed in must be at least 8 plus 4 for each
    // word. The resume message with its two words fills exactly 16 bytes; nothing here checks the
    // size against the words.
    ULONG offset = 8;
    for (ULONG w : words) {
        wire::StoreU32(body + offset, w);
        offset += 4;
    }
    // The body is sealed once its last word is stored, and the header further down once the
    // destination client is set. A field changed after its seal would no longer match the
    // checksum.
    SealControlMessage(std::span<std::uint8_t>(body, bytes));
    p->header.xrn.destinationClientId = client;
    p->flags |= IOPX_PACKET_PRIORITY;
    p->node = ce;
    p->header.SealHeaderChecksum();
    const NTSTATUS status = VlxIopx_SendPacket(p);
    if (NT_SUCCESS(status)) return true;
    // A packet that the transport refused still belongs to this function and has to be released
    // here. After a successful send it must not be touched again.
    Scp_ReleaseMessage(p);
    if (!CeDown(ce) && !LinkRefusal(status)) Fatal(__LINE__, STATUS_VLX_SCP_INTERNAL_ERROR, static_cast<ULONG>(status));
    return false;
}

// The message a CE's packet is, by its code and within its size: a packet too short for its code
// reads as code 0.
ULONG CodeOf(const IopPacketDescriptor* m) {
    const ULONG code = Scp_MessageCode(m);
    const std::size_t bytes = Scp_MessageBody(m).size();
    // Eight bytes are enough for a message that is only a code. The three codes listed below carry
    // words that callers read by fixed offset, so each needs its full size.
    ULONG need = 8;
    switch (code) {
        case CE_CONTROL_SYNCH_READY: need = kCeSynchReadyBytes; break;
        case CE_CONTROL_SYNCH_REFUSED: need = kCeSynchRefusedBytes; break;
        case CE_CONTROL_SYNCH_DONE: need = kCeSynchDoneBytes; break;
        default: break;
    }
    // Code 0 matches none of the codes callers expect, so a truncated message takes their
    // unexpected-message branch. Those branches mostly report Scp_MessageCode instead, which keeps
    // the code that was really received.
    return bytes >= need ? code : 0;
}
// Takes a byte offset, as the message layout is written, and turns it into a word index: offset 12
// is word 3. The value starts at zero, so a read that stores nothing yields zero.
ULONG WordAt(const IopPacketDescriptor* m, ULONG offset) {
    ULONG v = 0;
    (void)Scp_MessageWord(m, offset / 4, &v);
    return v;
}

// ---- Refusals ----

// Records a refusal in the CE's ready record; answers whether its event is to be posted (the
// record holds a report whose last refusal differs).
bool Record(ULONG ce, NTSTATUS code, bool setDeferral = false) {
    bool fresh = false;
    KIRQL old;
    KeAcquireSpinLock(Scp_CeRecordsLock(), &old);
    CeReadyRecord& r = ScpCe().ready[ce - ELEMENT_ID_CE1];
    // Without a held ready report there is nothing to attach the refusal to, so it is neither kept
    // nor posted. With one, a refusal that repeats the last is not fresh, and a CE refused run
    // after run for the same reason raises one event, not one for each run.
    if (r.packet != nullptr) {
        if (r.lastRefusal != static_cast<ULONG>(code)) {
            r.lastRefusal = static_cast<ULONG>(code);
            fresh = true;
        }
        // Set even when the refusal is the same as the last one, so a repeated deferral starts its
        // waiting time again although it posts no new event.
        if (setDeferral) r.deferralTick = Scp_TickNow();
    }
    KeReleaseSpinLock(Scp_CeRecordsLock(), old);
    return fresh;
}

// A format of 0 means record only: the refusal is kept in the ready record but no event is posted.
// The event is posted after Record has given up the spin lock.
void Refuse(ULONG ce, NTSTATUS code, ULONG format, ULONG value1, ULONG value2 = 0, ULONG dump1 = 0) {
    if (Record(ce, code) && format != 0) Post(code, format, value1, value2, dump1);
}

}  // namespace

// ---- State ----

CeSynchState& CeSynch() { return platform::CurrentImageData<CeSynchState>(); }

// ---- The thread and the run ----

void CeSynch_Thread() {
    // Priority 28 lies in the real-time range of NT (16 to 31), so ordinary threads cannot hold up
    // the timed exchanges. The parameter leaves the thread at the priority it was created with.
    if (Mon().params.DisableRealTimeThreads == 0) KeSetPriorityThread(KeGetCurrentThread(), 28);
    CeSynch_Run();
    KIRQL old;
    // The protocol flag and the message times are cleared under one hold of the lock, so code that
    // takes the same lock sees either a run with its times or no run at all.
    KeAcquireSpinLock(Scp_CeRecordsLock(), &old);
    Scp_ClearProtocolFlags(SCP_PROTOCOL_CE_SYNCH);
    for (ULONGLONG& t : CeSynch().lastSynchMessage) t = 0;
    for (ULONGLONG& t : BootSync().lastCeKeepalive) t = 0;
    KeReleaseSpinLock(Scp_CeRecordsLock(), old);
    // Messages that arrived too late for this run are released, or the next run would take them
    // for answers to its own requests.
    for (ScpQueueId q : {SCP_QUEUE_SYNCH_IOP_MESSAGES, SCP_QUEUE_CE1_SYNCH, SCP_QUEUE_CE2_SYNCH, SCP_QUEUE_CE3_SYNCH}) {
        while (IopPacketDescriptor* p = Scp_RemoveQueue(q)) Scp_ReleaseMessage(p);
    }
}

// One whole run: collect the CEs that want to join, agree with the peer IOP on a leader and a
// mask, then lead or follow. The new CE is the lowest one in the agreed mask: mask 0x2 makes CE2
// the new CE and CE1 its master.
void CeSynch_Run() {
    CeSynchState& s = CeSynch();
    ++s.runs;
    // A mask left from an earlier run would make SendNotActive report IOPs that this run has not
    // frozen.
    s.freezeIopMask = 0;
    // No CE is named yet, so a failure before CeSynch_Lead sets the new CE's bit is charged to
    // none.
    CeBoot().announced = 0;
    ULONG candidates = 0, seen = 0;
    CeSynch_CollectCandidates(&candidates, &seen);
    ULONG leader = 0, mask = 0;
    if (!BootSync_AgreeLeader(BOOTSYNC_KIND_SYNCH, candidates, seen, &leader, &mask)) return;
    mask &= kCeMaskAll;
    const ULONG newCe = LowestCe(mask);
    const ULONG master = MasterOf(newCe);
    Scp_CallDslCallback(1);
    if (leader == Own()) {
        CeSynch_Lead(mask, newCe, master);
    } else {
        BootSync_Follow(BOOTSYNC_KIND_SYNCH, mask, master);
    }
    if ((Scp_ProtocolFlags() & SCP_PROTOCOL_TELL_DSL_SHUTDOWN) == 0) Scp_QueueDslNotification();
}

// Looks once a second for ready reports of CE1 and CE2. Seen means that a report is held,
// candidate that the CE is also eligible here. Both go to the leader agreement, where a difference
// in what the two IOPs have seen leads to pruning.
void CeSynch_CollectCandidates(PULONG candidates, PULONG seen) {
    Scp_ClearReadyRefusal(STATUS_VLX_SCP_CE_SEEN_BY_ONE_IOP_SYNCH);
    *candidates = 0;
    *seen = 0;
    const ULONG ovixType = Mon().params.OvixType;
    if (ovixType != 2 && ovixType != 18) Fatal(__LINE__, STATUS_VLX_SCP_UNSUPPORTED_INTERCONNECT, ovixType);
    const ULONGLONG deadline = Scp_TickNow() + Ticks(Seconds(SCPW_CeBootRequestTimer));
    for (;;) {
        for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE2; ++ce) {
            // A CE already seen is not judged again, so its eligibility is decided once for each
            // run. A CE that is Active needs no synchronisation.
            if ((*seen & Bit(ce)) != 0 || State(ce) >= ELEMENT_STATE_ACTIVE) continue;
            std::uint8_t ready[kCeReadyRecordBytes];
            if (!CeRecord_CopyHeldReady(ce, ready)) continue;
            *seen |= Bit(ce);
            (void)CeRecord_Store(ce, ready);
            if (CeSynch_IsEligible(ce)) *candidates |= Bit(ce);
        }
        const bool ce1Up = State(ELEMENT_ID_CE1) >= ELEMENT_STATE_ACTIVE;
        const bool ce2Up = State(ELEMENT_ID_CE2) >= ELEMENT_STATE_ACTIVE;
        // Enough is known once one CE is up and the other has been seen. Otherwise the loop goes
        // on until the boot request timer runs out; since that is tested at the end, at least one
        // full pass is made even with a timer of zero.
        if ((ce1Up && (*seen & Bit(ELEMENT_ID_CE2)) != 0) || (ce2Up && (*seen & Bit(ELEMENT_ID_CE1)) != 0)) break;
        BootSync_ServiceCeKeepalives(BOOTSYNC_KIND_SYNCH);
        LARGE_INTEGER oneSecond;
        oneSecond.QuadPart = Scp().oneSecond;
        KeDelayExecutionThread(KernelMode, FALSE, &oneSecond);
        if (Scp_TickNow() > deadline) break;
    }
}

// Checks run in a fixed order and the first that fails decides, so only that refusal is recorded.
// A refusal overwrites the last one in the ready record, and the later checks read that field,
// which makes the order part of the behaviour.
BOOLEAN CeSynch_IsEligible(ULONG ce) {
    if (ce != ELEMENT_ID_CE1 && ce != ELEMENT_ID_CE2) return FALSE;
    if (!ScpRemoval().ceOsUp) return FALSE;
    // With the delay setting on, a CE waits until the service is active. The wait is silent at
    // first; it is recorded and posted as a refusal only after the service watch has expired.
    if (Setting(SCPW_DelayCeSynch) != 0 && !ScpRemoval().ceServiceActive) {
        if (CeSynch().serviceWatchExpired) Refuse(ce, STATUS_VLX_CESYNCH_SERVICE_NOT_REPORTED, 4, ce);
        return FALSE;
    }
    if (CeRecords().moduleStatus != 0) {
        Refuse(ce, STATUS_VLX_CEMOD_READ_FAILED, 0x401, 0, 0, CeRecords().moduleStatus);
        return FALSE;
    }
    // The settings for the CEs lie one after the other: CE1 uses SCPW_Ce1AutoSynch and CE2 the
    // word after it.
    if (Setting(static_cast<ScpWord>(SCPW_Ce1AutoSynch + (ce - ELEMENT_ID_CE1))) == 0) {
        Refuse(ce, STATUS_VLX_CESYNCH_AUTO_OFF, 0xC, ce, Own());
        return FALSE;
    }
    {
        bool refused = false;
        KIRQL old;
        KeAcquireSpinLock(Scp_CeRecordsLock(), &old);
        CeReadyRecord& r = ScpCe().ready[ce - ELEMENT_ID_CE1];
        // A hard refusal has no waiting time: it holds for as long as it is the last refusal in
        // the record. A deferral or too many retries holds only until its tick plus
        // SCPW_SynchDeferredWaitTime; with 60 seconds, a CE deferred at second 100 is refused up
        // to and including second 160.
        if (r.lastRefusal == static_cast<ULONG>(STATUS_VLX_CESYNCH_HARD_REFUSAL)) {
            refused = true;
        } else if (r.lastRefusal == static_cast<ULONG>(STATUS_VLX_CESYNCH_DEFERRED) ||
                   r.lastRefusal == static_cast<ULONG>(STATUS_VLX_CESYNCH_TOO_MANY_RETRIES)) {
            if (r.deferralTick != 0 && Scp_TickNow() <= r.deferralTick + Ticks(Seconds(SCPW_SynchDeferredWaitTime))) {
                refused = true;
            } else {
                // Only the tick is cleared. The refusal itself stays, so if the master defers the
                // CE again for the same kind of reason, Record sees no change and no second event
                // is posted.
                r.deferralTick = 0;
            }
        }
        KeReleaseSpinLock(Scp_CeRecordsLock(), old);
        if (refused) return FALSE;
    }
    const ULONG device = Setting(Own() == ELEMENT_ID_IOP1 ? SCPW_Iop1BootDeviceState : SCPW_Iop2BootDeviceState);
    if (device != kBootDeviceUsable) {
        // States 1 and 3 are recorded with format 0, hence without an event. Any other unusable
        // state refuses the CE without leaving a trace in its record.
        if (device == kBootDeviceState1) Refuse(ce, STATUS_VLX_CESYNCH_BOOT_DEVICE_UNUSABLE, 0, 0);
        if (device == kBootDeviceState3) Refuse(ce, STATUS_VLX_CESYNCH_BOOT_DEVICE_STATE3, 0, 0);
        return FALSE;
    }
    bool incompatibleRecorded = false;
    {
        KIRQL old;
        KeAcquireSpinLock(Scp_CeRecordsLock(), &old);
        const CeReadyRecord& r = ScpCe().ready[ce - ELEMENT_ID_CE1];
        // An incompatibility already found for the held report stands, and the comparison with the
        // master's record is not repeated for it.
        incompatibleRecorded = r.packet != nullptr && r.lastRefusal == static_cast<ULONG>(STATUS_VLX_CESYNCH_RECORDS_INCOMPATIBLE);
        KeReleaseSpinLock(Scp_CeRecordsLock(), old);
    }
    if (incompatibleRecorded) return FALSE;
    if (!CeRecord_CheckCompatible(CEMOD_KIND_SYNCH, ce, MasterOf(ce))) {
        (void)Record(ce, STATUS_VLX_CESYNCH_RECORDS_INCOMPATIBLE);
        return FALSE;
    }
    if (!BootSync_CheckCeLinks(BOOTSYNC_KIND_SYNCH, ce)) return FALSE;
    bool pruned = false;
    KIRQL old;
    KeAcquireSpinLock(Scp_CeRecordsLock(), &old);
    CeReadyRecord& r = ScpCe().ready[ce - ELEMENT_ID_CE1];
    // The CE was earlier seen by one IOP only. With the peer Active, it stays out until the peer's
    // own link to it is online; with no Active peer the verdict has lost its meaning and is
    // cleared.
    if (r.lastRefusal == static_cast<ULONG>(STATUS_VLX_SCP_CE_SEEN_BY_ONE_IOP_SYNCH)) {
        if (State(Peer()) >= ELEMENT_STATE_ACTIVE) {
            // Link ids are 0x1100 plus the CE id for IOP1 and 0x1200 plus the CE id for IOP2. This
            // is the peer's link, whereas CeSynch_Complete and CeSynch_EndRun build this IOP's
            // own.
            const ULONG peerLink = (Peer() == ELEMENT_ID_IOP1 ? 0x1100u : 0x1200u) + ce;
            pruned = State(peerLink) != LINK_STATE_ONLINE;
        } else {
            r.lastRefusal = 0;
        }
    }
    KeReleaseSpinLock(Scp_CeRecordsLock(), old);
    return pruned ? FALSE : TRUE;
}

// Turns the master's refusal into events, on the leader from its answer and on the follower from
// the abort message. The follower sets the low bit of the format, so 0x404 becomes 0x405. A
// refusal equal to the last recorded one posts nothing.
void CeSynch_RecordRefusal(NTSTATUS kind, ULONG reason, ULONG ce, BOOLEAN follower) {
    if (ce < ELEMENT_ID_CE1 || ce > ELEMENT_ID_CE3) return;
    const ULONG f = follower ? 1u : 0u;
    // Only refusals that expire need a tick; CeSynch_IsEligible never looks at one for a hard
    // refusal.
    const bool deferral = kind != STATUS_VLX_CESYNCH_HARD_REFUSAL;
    if (!Record(ce, kind, deferral)) return;
    if (kind == STATUS_VLX_CESYNCH_HARD_REFUSAL) {
        struct Group {
            ULONG bits;
            NTSTATUS code;
        };
        // A reason may fall into several groups and each posts its own event: 0x12 meets 0x42
        // through bit 0x02 and 0x30 through bit 0x10, so two are posted. The groups cover the low
        // eight bits; a reason with none of these gets the general event.
        static constexpr Group kGroups[] = {
            {0x01, STATUS_VLX_CESYNCH_HARD_REASON0}, {0x42, STATUS_VLX_CESYNCH_HARD_REASON1},
            {0x04, STATUS_VLX_CESYNCH_HARD_REASON2}, {0x08, STATUS_VLX_CESYNCH_HARD_REASON3},
            {0x30, STATUS_VLX_CESYNCH_HARD_REASON4}, {0x80, STATUS_VLX_CESYNCH_HARD_REASON7},
        };
        bool any = false;
        for (const Group& g : kGroups) {
            if ((reason & g.bits) == 0) continue;
            any = true;
            Post(g.code, 0x400 | f, 0, 0, reason);
        }
        if (!any) Post(STATUS_VLX_CESYNCH_HARD_REFUSAL, 0x400 | f, 0, 0, reason);
    } else if (kind == STATUS_VLX_CESYNCH_DEFERRED) {
        // Reason 3 posts both events. RequestMaster passes 0 when its request could not be sent,
        // which ends in the general deferral event.
        bool any = false;
        if ((reason & 0x1) != 0) {
            Post(STATUS_VLX_CESYNCH_DEFERRED_REASON0, 0x404 | f, ce, 0, reason);
            any = true;
        }
        if ((reason & 0x2) != 0) {
            Post(STATUS_VLX_CESYNCH_DEFERRED_REASON1, 0x404 | f, ce, 0, reason);
            any = true;
        }
        if (!any) Post(STATUS_VLX_CESYNCH_DEFERRED, 0x404 | f, ce, 0, reason);
    } else {
        Post(STATUS_VLX_CESYNCH_TOO_MANY_RETRIES, 0x404 | f, ce, 0, reason);
    }
}

// ---- The engine's hooks ----

BootSyncDecision CeSynch_Decide(ULONG ownCandidates, ULONG ownSeen, ULONG peerCandidates, ULONG peerSeen) {
    BootSyncDecision d;
    // Masks are pruned only when the IOPs have seen different CEs, and the pruned copies are what
    // the choice below works on.
    if (ownSeen != peerSeen) {
        BootSync_PruneMasks(BOOTSYNC_KIND_SYNCH, &ownCandidates, ownSeen, &peerCandidates, peerSeen);
    }
    // Nobody has a candidate: the decision goes back as it was constructed, without a leader or a
    // mask.
    if (ownCandidates == 0 && peerCandidates == 0) return d;
    d.go = true;
    if (ownCandidates == peerCandidates) {
        // The rule depends on the shared mask and not on which IOP evaluates it, so both name the
        // same leader. For mask 0x1 the new CE is CE1 and IOP2 leads; for 0x2 it is CE2 and IOP1
        // leads, so the leader has the number of the master.
        d.leader = LowestCe(ownCandidates) == ELEMENT_ID_CE1 ? ELEMENT_ID_IOP2 : ELEMENT_ID_IOP1;
        d.mask = ownCandidates;
    } else if (ownCandidates == 0) {
        d.leader = Peer();
        d.mask = peerCandidates;
    } else {
        d.leader = Own();
        d.mask = ownCandidates;
    }
    d.follower = d.leader == Own() ? Peer() : Own();
    return d;
}

// Returns the next message of a CE, which the caller then owns. Null covers several cases: a CE
// that is down, a failed keepalive to the peer, an expired time, an empty queue with zero seconds,
// or an id out of range. Callers use CeDown afterwards to keep a silent CE apart from one already
// known to be down.
IopPacketDescriptor* CeSynch_WaitCeMessage(ULONG ce, ULONG seconds, PULONG mask, ULONGLONG* keepaliveTime) {
    if (ce < ELEMENT_ID_CE1 || ce > ELEMENT_ID_CE3) return nullptr;
    const bool timed = Setting(SCPW_CeSynchTimers) != 0;
    const ULONGLONG deadline = Scp_TickNow() + Ticks(seconds);
    const ULONGLONG interval = Ticks(Seconds(SCPW_CeSynchIopKeepaliveInterval));
    bool last = false;
    for (;;) {
        if (CeDown(ce)) return nullptr;
        // The caller owns the keepalive clock and passes the same one to successive waits, so the
        // interval to the peer is kept across several short waits. A null pointer means that this
        // wait sends no keepalives.
        if (keepaliveTime != nullptr && Scp_TickNow() - *keepaliveTime > interval) {
            if (!BootSync_SendKeepalive(BOOTSYNC_KIND_SYNCH, Peer(), mask != nullptr ? *mask : 0)) return nullptr;
            *keepaliveTime = Scp_TickNow();
        }
        BootSync_ServiceCeKeepalives(BOOTSYNC_KIND_SYNCH);
        IopPacketDescriptor* m = Scp_RemoveQueueOrClearEvent(SynchQueue(ce));
        if (m != nullptr) {
            CeSynch().lastSynchMessage[ce - ELEMENT_ID_CE1] = Scp_TickNow();
            return m;
        }
        // After the deadline the queue is looked at once more before giving up, so a message that
        // came in during the last one-second wait is not thrown away.
        if (seconds == 0 || last) return nullptr;
        LARGE_INTEGER oneSecond;
        oneSecond.QuadPart = Scp().oneSecond;
        KeWaitForSingleObject(Scp_QueueEvent(SynchQueue(ce)), Executive, KernelMode, FALSE, &oneSecond);
        // With the timers switched off this never becomes true, and the wait ends only with a
        // message, a CE that goes down or a failed keepalive.
        if (timed && Scp_TickNow() > deadline) last = true;
    }
}

// Makes the new CEs of the mask active and returns the ones that made it. A CE that is no longer a
// slave, or whose link cannot be set active, is taken out and posted as having left. Events go
// through PostSynch because this code runs synchronised with the transport.
ULONG CeSynch_Complete(ULONG mask, BOOLEAN fromPeer) {
    const ScpState& scp = Scp();
    const ULONG f = fromPeer ? 1u : 0u;
    ++CeSynch().completions;
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        if ((mask & Bit(ce)) == 0) continue;
        if (Mon_StateOfSynch(ce) != CE_STATE_SYNC_SLAVE) {
            mask &= ~Bit(ce);
            PostSynch(STATUS_VLX_SCP_CE_LEFT_SYNCH, 4 | f, ce, 0, kNotReached);
            continue;
        }
        const ULONG link = (scp.ownIopId == ELEMENT_ID_IOP1 ? 0x1100u : 0x1200u) + ce;
        // Read before the path state is changed, because Scp_ActivateCeSynch is given the link's
        // former state.
        const ULONG before = Mon_StateOfSynch(link);
        if (!NT_SUCCESS(Iopx_SetPathState(link, kCsiLinkActive))) {
            mask &= ~Bit(ce);
            PostSynch(STATUS_VLX_CEBOOT_LINK_NOT_ACTIVE, 0xC | f, NumberOf(scp.ownIopId), 1);
            PostSynch(STATUS_VLX_SCP_CE_LEFT_SYNCH, 4 | f, ce, 0, kNotReached);
            continue;
        }
        Scp_ActivateCeSynch(ce, link, before);
        CeBoot().failedBoots[ce - ELEMENT_ID_CE1] = 0;
    }
    return mask;
}

// Undoes a run by state and not by mask: a slave is reset and taken offline with its link, while a
// master simply becomes Active again. The mask only selects the CEs whose departure is posted.
void CeSynch_EndRun(UCHAR flag, ULONG mask) {
    const ScpState& scp = Scp();
    ++CeSynch().endRuns;
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        const ULONG s = Mon_StateOfSynch(ce);
        if (s == CE_STATE_SYNC_SLAVE) {
            (void)Scp_SendCeReset(ce, 6);
            Mon_SetElementState(ce, CE_STATE_OFFLINE);
            (void)Iopx_SetPathState((scp.ownIopId == ELEMENT_ID_IOP1 ? 0x1100u : 0x1200u) + ce, kCsiLinkOffline);
        } else if (s == CE_STATE_SYNC_MASTER) {
            Mon_SetElementState(ce, ELEMENT_STATE_ACTIVE);
            // The master carries on and has not left anything, so it gets no event even if the
            // caller's mask named it.
            mask &= ~Bit(ce);
        }
    }
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        if ((mask & Bit(ce)) != 0) PostSynch(STATUS_VLX_SCP_CE_LEFT_SYNCH, flag != 0 ? 0x405 : 0x404, ce);
    }
}

// ---- Failure paths ----

namespace {

// After CeSynchCancel: the master's CeSynchReady, within CeSynchCeMessageTimer in all.
bool WaitMasterReady(ULONG master, ULONG mask, ULONGLONG* keepaliveTime) {
    const ULONG seconds = Seconds(SCPW_CeSynchCeMessageTimer);
    const ULONGLONG deadline = Scp_TickNow() + Ticks(seconds);
    // The deadline covers the whole wait. Each single wait below has its own limit too, but
    // without this one a master that keeps sending other messages could hold the loop for ever.
    while (Scp_TickNow() <= deadline || Setting(SCPW_CeSynchTimers) == 0) {
        ULONG m0 = mask;
        IopPacketDescriptor* m = CeSynch_WaitCeMessage(master, seconds, &m0, keepaliveTime);
        if (m == nullptr) return false;
        const ULONG code = CodeOf(m);
        Scp_ReleaseMessage(m);
        switch (code) {
            case CE_CONTROL_SYNCH_READY: return true;
            // These may have been on their way when the cancel was sent. They are dropped and the
            // wait goes on; only a code outside this list is reported as a failure.
            case CE_CONTROL_SYNCH_DONE:
            case CE_CONTROL_SYNCH_RESUMED:
            case CE_CONTROL_SYNCH_PROGRESS:
            case CE_CONTROL_SYNCH_ADAPTER_IDENTITY:
            case CE_CONTROL_SYNCH_REFUSED: continue;
            default: FhReportCeCommFailure(master, kCeCommFailureKind, kCommStatus, code); return false;
        }
    }
    FhReportCeCommFailure(master, kCeCommFailureKind, kCommStatus, 10);
    return false;
}

// Without a transport the caller's zeroed words stay as they are, which reads as links that are
// not frozen.
BOOLEAN LinkStatusSynchronized(PVOID argument) {
    auto* words = static_cast<ULONG*>(argument);
    if (TransportRegistered() && Table()->LinkStatus != nullptr) (void)Table()->LinkStatus(Adapter(), words);
    return TRUE;
}

}  // namespace

// Ends a run whose new CE failed while the master is to live on. The master is told to cancel and
// given time to answer before compare and freeze are let go, and the engine's abort comes last.
// The mask may be empty, as it is when DropLeftCes finds no new CE left.
void CeSynch_FailNewCe(ULONG mask, ULONG masterCe, BOOLEAN cancel, ULONGLONG keepaliveTime) {
    ++CeSynch().newCeFailures;
    SendNotActive(false);
    if (cancel && masterCe >= ELEMENT_ID_CE1 && masterCe <= ELEMENT_ID_CE3) {
        if (SendCe(masterCe, CE_CONTROL_SYNCH_CANCEL, kClientMaster, kCeSynchRequestBytes)) {
            if (!WaitMasterReady(masterCe, mask, &keepaliveTime) && !CeDown(masterCe)) {
                FhReportCeCommFailure(masterCe, kCeCommFailureKind, kCommStatus, 7);
            }
        }
    }
    CompareResume();
    ReleaseFreeze();
    (void)BootSync_Abort(BOOTSYNC_KIND_SYNCH, mask, Peer(), TRUE, STATUS_VLX_SCP_CE_NOT_REACHED, 0);
}

void CeSynch_FailFromEngine(ULONG mask) {
    ULONG words[4] = {};
    Iopx_RunSynchronized(LinkStatusSynchronized, words);
    // The engine does not say how far the run had come, so the card is asked: only with the links
    // frozen can the master be in the middle of a request.
    const BOOLEAN cancel = (words[2] & kLinksFrozen) != 0 ? TRUE : FALSE;
    const ULONG newCe = LowestCe(mask & kCeMaskAll);
    // An empty mask gives master 0, which the range check in CeSynch_FailNewCe rejects, so no
    // cancel is sent.
    const ULONG master = newCe != 0 ? MasterOf(newCe) : 0;
    CeSynch_FailNewCe(mask, master, cancel, Scp_TickNow());
}

// Ends a run whose master failed. Here it is the new CEs that are told to cancel, and the compare
// and the freeze are released only after the abort exchange with the peer.
void CeSynch_FailMaster(ULONG mask, ULONG masterCe) {
    ++CeSynch().masterFailures;
    CeBoot().announced = 0;  // the master failed: nothing counts against the new CE
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        if ((mask & Bit(ce)) != 0) (void)SendCe(ce, CE_CONTROL_SYNCH_CANCEL, kClientNewCe, kCeSynchRequestBytes);
    }
    // The parameter names the failed master as its CE bit moved up by 16: CE1 gives 0x10000, CE2
    // 0x20000 and CE3 0x40000.
    const ULONG parameter = masterCe == ELEMENT_ID_CE1 ? 1u << 16 : masterCe == ELEMENT_ID_CE2 ? 2u << 16 : 4u << 16;
    (void)BootSync_Abort(BOOTSYNC_KIND_SYNCH, mask, Peer(), TRUE, STATUS_VLX_SCP_CE_NOT_REACHED, parameter);
    CompareResume();
    ReleaseFreeze();
}

// The follower's side of an abort: it sends an abort message back as the answer that
// RefusalExchange waits for on the other IOP, then keeps the reason of a refusal in its own ready
// record.
void CeSynch_HandleAbort(ULONG mask, ULONG masterCe, NTSTATUS status, ULONG parameter) {
    (void)mask;
    (void)masterCe;
    ++CeSynch().abortsHandled;
    IopPacketDescriptor* p = nullptr;
    bool sent = false;
    if (State(Peer()) >= ELEMENT_STATE_ACTIVE &&
        NT_SUCCESS(Scp_AllocateIopMessage(BootSync_Code(BOOTSYNC_KIND_SYNCH, BOOTSYNC_ABORT),
                                          BootSync_BodyBytes(BOOTSYNC_KIND_SYNCH, BOOTSYNC_ABORT), &p))) {
        auto* body = static_cast<std::uint8_t*>(p->data1.buffer);
        wire::StoreU32(body + 16, static_cast<ULONG>(status));
        wire::StoreU32(body + 20, parameter);
        p->flags |= IOPX_PACKET_PRIORITY;
        sent = NT_SUCCESS(Scp_SendIopMessage(p));
        if (!sent) Scp_ReleaseMessage(p);
    }
    // No answer went out. If this IOP is itself down, it stops here and records nothing; otherwise
    // the peer is reported unless it is already known to be down.
    if (!sent) {
        if (OwnDown()) return;
        if (!PeerDown()) VlxFh_ProviderCommFailure(kScpComponent, Peer(), STATUS_VLX_SCP_SYNCH_PEER_COMM_FAILURE, 24);
    }
    const ULONG newCe = LowestCe(mask & kCeMaskAll);
    // Only for these three statuses is the parameter a reason word. For the others it can be a
    // failed master's bits, as in CeSynch_FailMaster, and must not be stored as a refusal.
    if (newCe != 0 && !CeDown(newCe) &&
        (status == STATUS_VLX_CESYNCH_HARD_REFUSAL || status == STATUS_VLX_CESYNCH_DEFERRED ||
         status == STATUS_VLX_CESYNCH_TOO_MANY_RETRIES)) {
        CeSynch_RecordRefusal(status, parameter, newCe, TRUE);
    }
}

// ---- The leader ----

namespace {

void ReportCe(ULONG ce, ULONG status, ULONG parameter) { FhReportCeCommFailure(ce, kCeCommFailureKind, status, parameter); }

// Sleeps in steps of a second so that the CEs' keepalives are still served during a long wait.
void WaitSeconds(ULONG seconds) {
    const ULONGLONG until = Scp_TickNow() + Ticks(seconds);
    while (Scp_TickNow() <= until) {
        BootSync_ServiceCeKeepalives(BOOTSYNC_KIND_SYNCH);
        LARGE_INTEGER oneSecond;
        oneSecond.QuadPart = Scp().oneSecond;
        KeDelayExecutionThread(KernelMode, FALSE, &oneSecond);
    }
}

// The abort exchange of a refusal: BootSyncAbort {status, parameter} to an Active peer and its
// answer. The parameter is a reason word here, not a reset request, so the engine's handshake
// (which would take it for one) is not used.
void RefusalExchange(NTSTATUS status, ULONG parameter, ULONG step) {
    const ULONG peer = Peer();
    if (State(peer) < ELEMENT_STATE_ACTIVE) return;
    IopPacketDescriptor* p = nullptr;
    const NTSTATUS allocated = Scp_AllocateIopMessage(BootSync_Code(BOOTSYNC_KIND_SYNCH, BOOTSYNC_ABORT),
                                                      BootSync_BodyBytes(BOOTSYNC_KIND_SYNCH, BOOTSYNC_ABORT), &p);
    // A failed allocation ends in a bug check, unlike a failed send, which only gives up the
    // exchange.
    if (!NT_SUCCESS(allocated)) Fatal(__LINE__, STATUS_VLX_NO_MEMORY, static_cast<ULONG>(allocated));
    auto* body = static_cast<std::uint8_t*>(p->data1.buffer);
    wire::StoreU32(body + 16, static_cast<ULONG>(status));
    wire::StoreU32(body + 20, parameter);
    p->flags |= IOPX_PACKET_PRIORITY;
    if (!NT_SUCCESS(Scp_SendIopMessage(p))) {
        Scp_ReleaseMessage(p);
        return;
    }
    // Takes at most two messages, which leaves room for one that was already on its way ahead of
    // the answer. If neither is the abort, the peer is reported with the caller's step number,
    // which tells the places of call apart.
    for (int taken = 0; taken < 2; ++taken) {
        IopPacketDescriptor* m = BootSync_WaitIopMessage(BOOTSYNC_KIND_SYNCH, Seconds(SCPW_CeSynchIopMessageTimer));
        if (m == nullptr) break;
        const bool answer = BootSync_MessageOf(BOOTSYNC_KIND_SYNCH, m) == BOOTSYNC_ABORT;
        Scp_ReleaseMessage(m);
        if (answer) return;
    }
    if (!PeerDown()) VlxFh_ProviderCommFailure(kScpComponent, peer, STATUS_VLX_SCP_SYNCH_PEER_COMM_FAILURE, step);
}

void PostEveryCe(ULONG mask, NTSTATUS code, ULONG format) {
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        if ((mask & Bit(ce)) != 0) Post(code, format, ce);
    }
}

// The master request: the freeze, CeSynchRequest to the master (polled) and its answer. True with
// the CEs still held and the CEs' time of day taken from the master.
bool RequestMaster(ULONG mask, ULONG newCe, ULONG master, ULONGLONG* keepaliveTime) {
    CeSynchState& s = CeSynch();
    ULONG retries = 0;
    for (;;) {
        ++s.masterRequests;
        // Each attempt freezes anew, because a retry has let the freeze go while it waited. On
        // success the function returns with the freeze still held, and the rest of the run or its
        // failure path has to release it.
        bool sent = Scp_DeepFreeze(&s.freezeIopMask) != FALSE;
        if (sent) {
            std::uint8_t m[kCeSynchRequestBytes] = {};
            wire::StoreU32(m + 4, CE_CONTROL_SYNCH_REQUEST);
            sent = NT_SUCCESS(SendPolled(m, kClientMaster, TargetOf(master)));
        }
        if (!sent) {
            ReleaseFreeze();
            // Who is still up decides what the failed send means. If this IOP is no longer Active,
            // the departure is only posted; if the master is Active, the new CE is deferred;
            // otherwise the master has failed.
            if (State(Own()) < ELEMENT_STATE_ACTIVE) {
                PostEveryCe(mask, STATUS_VLX_SCP_CE_LEFT_SYNCH, 0x405);
            } else if (State(master) >= ELEMENT_STATE_ACTIVE) {
                CeSynch_RecordRefusal(STATUS_VLX_CESYNCH_DEFERRED, 0, newCe, FALSE);
                RefusalExchange(STATUS_VLX_CESYNCH_DEFERRED, 0, 26);
            } else {
                CeSynch_FailMaster(mask, master);
            }
            return false;
        }
        IopPacketDescriptor* m = CeSynch_WaitCeMessage(master, Seconds(SCPW_CeSynchCeMessageTimer), &mask, keepaliveTime);
        if (m == nullptr) {
            if (!CeDown(master)) ReportCe(master, kCommStatus, 3);
            CeSynch_FailMaster(mask, master);
            ReleaseFreeze();
            return false;
        }
        const ULONG code = CodeOf(m);
        if (code == CE_CONTROL_SYNCH_READY) {
            DbgPrint("VLXMON: CESYNCH: CE%u ready to be copied (CeSynchReady, sub-code %u)\n", CeNumber(master),
                     static_cast<unsigned>(WordAt(m, 8)));
            // Each time is a 64-bit value in two words with the low half first: low 0x1 and high
            // 0x2 give 0x200000001.
            s.ceSystemTime = WordAt(m, 12) | (static_cast<ULONGLONG>(WordAt(m, 16)) << 32);
            s.ceLocalTime = WordAt(m, 20) | (static_cast<ULONGLONG>(WordAt(m, 24)) << 32);
            Scp_ReleaseMessage(m);
            return true;
        }
        if (code != CE_CONTROL_SYNCH_REFUSED) {
            ReportCe(master, kCommStatus, (Scp_MessageCode(m) << 16) | 4);
            Scp_ReleaseMessage(m);
            CeSynch_FailMaster(mask, master);
            ReleaseFreeze();
            return false;
        }
        const ULONG hard = WordAt(m, 8), deferral = WordAt(m, 12), retry = WordAt(m, 16);
        Scp_ReleaseMessage(m);
        // Only the first non-zero word counts, in the order hard, deferral, retry: a refusal with
        // deferral 2 and retry 1 is handled as a deferral.
        if (hard != 0) {
            CeSynch_RecordRefusal(STATUS_VLX_CESYNCH_HARD_REFUSAL, hard, newCe, FALSE);
            RefusalExchange(STATUS_VLX_CESYNCH_HARD_REFUSAL, hard, 20);
        } else if (deferral != 0) {
            CeSynch_RecordRefusal(STATUS_VLX_CESYNCH_DEFERRED, deferral, newCe, FALSE);
            RefusalExchange(STATUS_VLX_CESYNCH_DEFERRED, deferral, 21);
        } else if (retry != 0) {
            // The limit counts repeats and not requests. With a limit of 3, the first three
            // refusals each lead to another request and the fourth gives up, after four requests
            // in all.
            if (++retries <= Setting(SCPW_RequestNakRetryLimit)) {
                // The links must not stay frozen through a wait of whole seconds, so the freeze is
                // released first and taken again at the top of the loop.
                ReleaseFreeze();
                WaitSeconds(Seconds(SCPW_RequestNakWaitInterval));
                if (CeDown(master)) {
                    CeSynch_FailMaster(mask, master);
                    return false;
                }
                continue;
            }
            CeSynch_RecordRefusal(STATUS_VLX_CESYNCH_TOO_MANY_RETRIES, retry, newCe, FALSE);
            RefusalExchange(STATUS_VLX_CESYNCH_TOO_MANY_RETRIES, retry, 22);
        } else {
            ReportCe(master, kCommStatus, 0x10);
            RefusalExchange(STATUS_VLX_NO_ACTIVE_CE, 0, 23);
        }
        ReleaseFreeze();
        return false;
    }
}

// CeTimeOfDay to the new CE: the master's local time as BCD calendar fields.
bool SendTimeOfDay(ULONG newCe) {
    LARGE_INTEGER local;
    local.QuadPart = static_cast<LONGLONG>(CeSynch().ceLocalTime);
    TIME_FIELDS f{};
    RtlTimeToTimeFields(&local, &f);
    // Two decimal digits, one in each nibble: 59 becomes 0x59. The year does not fit in two digits
    // and is sent as two fields, so 2024 goes out as 0x20 and 0x24.
    const auto bcd = [](ULONG v) { return static_cast<USHORT>(((v / 10 % 10) << 4) | (v % 10)); };
    IopPacketDescriptor* p = CeMsg_Allocate(CE_CONTROL_TIME_OF_DAY_SET, kCeTimeOfDayBytes);
    auto* body = static_cast<std::uint8_t*>(p->data1.buffer);
    const USHORT fields[kTimeOfDayFields] = {bcd(static_cast<ULONG>(f.Year) / 100), bcd(static_cast<ULONG>(f.Year) % 100),
                                             bcd(static_cast<ULONG>(f.Month)),      bcd(static_cast<ULONG>(f.Day)),
                                             bcd(static_cast<ULONG>(f.Weekday)),    bcd(static_cast<ULONG>(f.Hour)),
                                             bcd(static_cast<ULONG>(f.Minute)),     bcd(static_cast<ULONG>(f.Second))};
    // Eight 16-bit fields from offset 8 fill the message exactly to its 24 bytes.
    for (ULONG i = 0; i < kTimeOfDayFields; ++i) wire::StoreU16(body + 8 + 2 * i, fields[i]);
    SealControlMessage(std::span<std::uint8_t>(body, kCeTimeOfDayBytes));
    p->flags |= IOPX_PACKET_PRIORITY;
    p->node = newCe;
    p->header.SealHeaderChecksum();
    const NTSTATUS status = VlxIopx_SendPacket(p);
    if (NT_SUCCESS(status)) return true;
    Scp_ReleaseMessage(p);
    if (!CeDown(newCe) && !LinkRefusal(status)) Fatal(__LINE__, STATUS_VLX_SCP_INTERNAL_ERROR, static_cast<ULONG>(status));
    return false;
}

// Drops each new CE of the mask that is no longer in the run; false when none is left (the new
// CE's failure path has run).
bool DropLeftCes(PULONG mask, ULONG master, ULONGLONG keepaliveTime) {
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        // The CE's state can be changed by others while the leader waits, so the mask is checked
        // against it again after each message of the copy.
        if ((*mask & Bit(ce)) != 0 && !InRun(ce)) Drop(mask, ce, 0x404, kNotReached);
    }
    if (*mask != 0) return true;
    CeSynch_FailNewCe(0, master, TRUE, keepaliveTime);
    return false;
}

// The master's CeSynchDone, within the budget its memory size gives.
IopPacketDescriptor* WaitDone(PULONG mask, ULONG newCe, ULONG master, ULONGLONG* keepaliveTime) {
    const ULONG kb = CeRecord_Word(master, CEREC_OS_MEMORY_KB);
    // The memory size in KB becomes MB, is divided by four rounding up, and gets two seconds on
    // top. A master with 1 GB (1048576 KB) has 1024 MB, hence 256 + 2 = 258 seconds. The value
    // kept is the tick at which that time ends.
    const ULONGLONG budget = Scp_TickNow() + Ticks((((kb >> 10) + 3) >> 2) + 2);
    const bool limited = Setting(SCPW_DisableCeSynchTimeout) == 0;
    ULONG progress = 0;
    for (;;) {
        IopPacketDescriptor* m = CeSynch_WaitCeMessage(master, Seconds(SCPW_CeSynchCeMessageTimer), mask, keepaliveTime);
        if (m == nullptr) {
            if (!CeDown(master)) ReportCe(master, kCommStatus, 8);
            CeSynch_FailMaster(*mask, master);
            return nullptr;
        }
        const ULONG code = CodeOf(m);
        if (code == CE_CONTROL_SYNCH_DONE) {
            const ULONG entry = WordAt(m, 12);
            DbgPrint("VLXMON: CESYNCH: CE%u's copy done after %u progress messages (CeSynchDone, restart entry %04X:%04X)\n",
                     CeNumber(master), static_cast<unsigned>(progress), static_cast<unsigned>(entry & 0xFFFF),
                     static_cast<unsigned>(entry >> 16));
            // The message goes to the caller, which reads the resume words from it and releases
            // it. A done message is accepted even after the budget has run out, since the budget
            // is tested only after other messages.
            return m;
        }
        progress += code == CE_CONTROL_SYNCH_PROGRESS ? 1 : 0;
        // The master's adapter identity comes with its copy, before its done message: a sign of
        // life here, as a progress message is.
        if (code != CE_CONTROL_SYNCH_PROGRESS && code != CE_CONTROL_SYNCH_ADAPTER_IDENTITY) {
            ReportCe(master, kCommStatus, (Scp_MessageCode(m) << 16) | 9);
            Scp_ReleaseMessage(m);
            CeSynch_FailMaster(*mask, master);
            return nullptr;
        }
        Scp_ReleaseMessage(m);
        if (!DropLeftCes(mask, master, *keepaliveTime)) return nullptr;
        // The limit for a single message cannot catch a master that reports progress for ever;
        // this one can. It is charged to the new CE's side of the run, so the master is cancelled
        // and carries on.
        if (limited && Scp_TickNow() > budget) {
            Post(STATUS_VLX_CESYNCH_DONE_TIMEOUT, 0xC, master, newCe);
            CeSynch_FailNewCe(*mask, master, TRUE, *keepaliveTime);
            return nullptr;
        }
    }
}

// The CEs' CeSynchResumed.
bool WaitResumed(PULONG mask, ULONG master, ULONGLONG* keepaliveTime) {
    const bool timed = Setting(SCPW_CeSynchTimers) != 0;
    const ULONGLONG deadline = Scp_TickNow() + Ticks(Seconds(SCPW_CeSynchSynchDoneTimer));
    const ULONGLONG interval = Ticks(Seconds(SCPW_CeSynchIopKeepaliveInterval));
    // The master has to resume as well, so it is waited for beside the new CEs. A CE leaves this
    // set when it has resumed or has been dropped, and the loop ends when the set is empty.
    ULONG waiting = *mask | Bit(master);
    ULONG done = 0;
    const auto giveUpNew = [&](ULONG ce, ULONG code) {
        waiting &= ~Bit(ce);
        Drop(mask, ce, 0xC04, kCommStatus, code);
    };
    while (waiting != 0) {
        if (!InRun(master)) {
            CeSynch_FailMaster(*mask, master);
            return false;
        }
        const ULONG before = *mask;
        if (!DropLeftCes(mask, master, *keepaliveTime)) return false;
        // Takes out the CEs that DropLeftCes has just removed: if the mask went from 0x6 to 0x2,
        // bit 0x4 goes. Otherwise the loop would wait for a CE that is no longer in the run.
        waiting &= ~(before & ~*mask);
        if (Scp_TickNow() - *keepaliveTime > interval) {
            if (!BootSync_SendKeepalive(BOOTSYNC_KIND_SYNCH, Peer(), *mask)) {
                PostEveryCe(*mask, STATUS_VLX_SCP_CE_LEFT_SYNCH, 0x405);
                return false;
            }
            *keepaliveTime = Scp_TickNow();
        }
        BootSync_ServiceCeKeepalives(BOOTSYNC_KIND_SYNCH);
        PVOID events[3] = {Scp_QueueEvent(SCP_QUEUE_CE1_SYNCH), Scp_QueueEvent(SCP_QUEUE_CE2_SYNCH),
                           Scp_QueueEvent(SCP_QUEUE_CE3_SYNCH)};
        LARGE_INTEGER oneSecond;
        oneSecond.QuadPart = Scp().oneSecond;
        // Which event ended the wait does not matter, because the loop below looks at the queues
        // itself. Three objects are as many as the wait blocks built into a thread can hold, so no
        // array is passed; a fourth event would need one.
        KeWaitForMultipleObjects(3, events, WaitAny, Executive, KernelMode, FALSE, &oneSecond, nullptr);
        for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
            if (((*mask | Bit(master)) & Bit(ce)) == 0) continue;
            IopPacketDescriptor* m = Scp_RemoveQueueOrClearEvent(SynchQueue(ce));
            if (m == nullptr) continue;
            CeSynch().lastSynchMessage[ce - ELEMENT_ID_CE1] = Scp_TickNow();
            const ULONG code = CodeOf(m);
            const ULONG raw = Scp_MessageCode(m);
            Scp_ReleaseMessage(m);
            if (code == CE_CONTROL_SYNCH_PROGRESS) continue;
            // The first resumed message of a CE counts. A second one falls through to the error
            // below with the parameter 0x2000B.
            if (code == CE_CONTROL_SYNCH_RESUMED && (done & Bit(ce)) == 0) {
                DbgPrint("VLXMON: CESYNCH: CE%u resumed (CeSynchResumed)\n", CeNumber(ce));
                done |= Bit(ce);
                waiting &= ~Bit(ce);
                break;
            }
            // The low half tells the cases apart: 0xB for a repeated resume, 0xC for an unexpected
            // message from the master and 0xD for one from a new CE. In the last two the high half
            // holds the code as received.
            const ULONG parameter = code == CE_CONTROL_SYNCH_RESUMED ? (2u << 16) | 0xB
                                                                     : (raw << 16) | (ce == master ? 0xC : 0xD);
            ReportCe(ce, kSecondCommStatus, parameter);
            if (ce == master) {
                CeSynch_FailMaster(*mask, master);
                return false;
            }
            giveUpNew(ce, raw);
        }
        if (timed && Scp_TickNow() > deadline) break;
    }
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        // Reached with CEs still waiting only after the deadline. Silent new CEs are dropped
        // first, and the master's silence is judged after them.
        if (ce == master || (*mask & waiting & Bit(ce)) == 0) continue;
        ReportCe(ce, kSecondCommStatus, 0xE);
        waiting &= ~Bit(ce);
        Drop(mask, ce, 0x404, kCommStatus);
    }
    // Also catches the case where the last new CE was given up inside the loop and the loop ended
    // before its own check could notice the empty mask.
    if (!DropLeftCes(mask, master, *keepaliveTime)) return false;
    if ((waiting & Bit(master)) != 0) {
        ReportCe(master, kSecondCommStatus, 0xF);
        CeSynch_FailMaster(*mask, master);
        return false;
    }
    return true;
}

struct RemoveCall {
    ULONG ce;
    ULONG reason;
};
// The result of the removal is ignored; by this point the new CE holds the copy and the run is
// completed either way.
BOOLEAN RemoveSynchronized(PVOID argument) {
    const auto* c = static_cast<const RemoveCall*>(argument);
    (void)Scp_RemoveCe(c->ce, c->reason);
    return TRUE;
}
BOOLEAN MasterActiveSynchronized(PVOID argument) {
    const ULONG ce = *static_cast<const ULONG*>(argument);
    Mon_SetElementState(ce, ELEMENT_STATE_ACTIVE);
    return TRUE;
}

}  // namespace

// The leader's sequence: load the module, get the master ready, get the new CE ready, copy, check
// the relay, resume both, transfer the records, complete. Most steps that return false have
// already run their own failure path, so the function just leaves; where it acts first, the step
// had not done so.
void CeSynch_Lead(ULONG mask, ULONG newCe, ULONG master) {
    ++CeSynch().leads;
    const ULONG peer = Peer();
    ULONGLONG keepaliveTime = Scp_TickNow();
    if (!BootSync_ContactCes(BOOTSYNC_KIND_SYNCH, &mask)) return;
    // From its module run on, a failure of the run counts against the new CE, as a failed boot
    // does (a master's failure counts against nothing).
    CeBoot().announced = Bit(newCe);
    if (!NT_SUCCESS(CeModule_LoadAndStart(CEMOD_KIND_SYNCH, &mask))) {
        (void)BootSync_Abort(BOOTSYNC_KIND_SYNCH, mask, peer, TRUE, STATUS_VLX_CEBOOT_MODULE_LOAD_FAILED, 0);
        return;
    }
    // RequestMaster has dealt with the master, the peer and the freeze, and only the new CE, which
    // is already running its module, still has to be told.
    if (!RequestMaster(mask, newCe, master, &keepaliveTime)) {
        (void)SendCe(newCe, CE_CONTROL_SYNCH_CANCEL, kClientNewCe, kCeSynchRequestBytes);
        return;
    }
    // A local time of zero means that the master gave none, and the new CE's clock is then left
    // alone.
    if (Setting(SCPW_CeSynchTimeStampFlag) != 0 && CeSynch().ceLocalTime != 0 && !SendTimeOfDay(newCe)) {
        CeSynch_FailNewCe(mask, master, TRUE, keepaliveTime);
        return;
    }
    if (!BootSync_AnnounceStart(BOOTSYNC_KIND_SYNCH, &mask, master)) return;

    // The new CE's own CeSynchReady.
    IopPacketDescriptor* ready = nullptr;
    if (SendCe(newCe, CE_CONTROL_SYNCH_REQUEST, kClientNewCe, kCeSynchRequestBytes)) {
        ready = CeSynch_WaitCeMessage(newCe, Seconds(SCPW_CeSynchCeMessageTimer), &mask, &keepaliveTime);
    }
    // A request that could not be sent leaves the pointer null and ends here too. Reports differ:
    // 6 with the code for a wrong message, 5 for silence, and none if the CE is already known to
    // be down.
    if (ready == nullptr || CodeOf(ready) != CE_CONTROL_SYNCH_READY) {
        if (ready != nullptr) {
            ReportCe(newCe, kCommStatus, (Scp_MessageCode(ready) << 16) | 6);
            Scp_ReleaseMessage(ready);
        } else if (!CeDown(newCe)) {
            ReportCe(newCe, kCommStatus, 5);
        }
        CeSynch_FailNewCe(mask, master, TRUE, keepaliveTime);
        return;
    }
    Scp_ReleaseMessage(ready);

    // Must come before the start message: from then on the two CEs do different work, and
    // comparing them makes no sense until both have resumed.
    CompareSuspend(master);
    // A start the master's path refused is the master's silence: it is reported, and the master's
    // failure path ends the run.
    if (!SendCe(master, CE_CONTROL_SYNCH_START, kClientMaster, kCeSynchRequestBytes)) {
        if (!CeDown(master)) ReportCe(master, kCommStatus, 8);
        CeSynch_FailMaster(mask, master);
        return;
    }
    IopPacketDescriptor* done = WaitDone(&mask, newCe, master, &keepaliveTime);
    if (done == nullptr) return;
    // Both words are copied before the message is released and go unchanged to both CEs, so that
    // they resume from the same place. The second is the restart entry that WaitDone prints.
    const ULONG word1 = WordAt(done, 8), word2 = WordAt(done, 12);
    Scp_ReleaseMessage(done);
    // Every chunk of the copy must have reached the new CE before both resume from the knothole:
    // with one lost the master is told to abandon the run (it answers with its failure report and
    // goes on alone) and the new CE's link is reported.
    if (!CopyRelayWhole()) {
        ++CeSynch().copyRelayLosses;
        DbgPrint("VLXMON: CESYNCH: a chunk of CE%u's copy did not reach CE%u: the synchronisation fails\n", CeNumber(master),
                 CeNumber(newCe));
        if (!CeDown(newCe)) ReportCe(newCe, kCommStatus, 0x10);
        CeSynch_FailNewCe(mask, master, TRUE, keepaliveTime);
        return;
    }
    if (!SendCe(master, CE_CONTROL_SYNCH_RESUME, kClientMaster, kCeSynchResumeBytes, {word1, word2})) {
        // The master cannot be resumed, so the run ends as a master failure. For the new CE just
        // below it is the other way round: the master is cancelled and lives on.
        if (!CeDown(master)) ReportCe(master, kCommStatus, 8);
        CeSynch_FailMaster(mask, master);
        return;
    }
    if (!SendCe(newCe, CE_CONTROL_SYNCH_RESUME, kClientNewCe, kCeSynchResumeBytes, {word1, word2})) {
        if (!CeDown(newCe)) ReportCe(newCe, kCommStatus, 5);
        CeSynch_FailNewCe(mask, master, TRUE, keepaliveTime);
        return;
    }
    DbgPrint("VLXMON: CESYNCH: CeSynchResume to CE%u and CE%u\n", CeNumber(master), CeNumber(newCe));
    if (!WaitResumed(&mask, master, &keepaliveTime)) return;
    if (!BootSync_TransferRecords(BOOTSYNC_KIND_SYNCH, &mask, &keepaliveTime, nullptr)) return;
    // Only now have both CEs resumed and the records been transferred, so comparing them is
    // meaningful again.
    CompareResume();
    // With this setting the roles swap at each run: the CE that served as master is removed with
    // reason 3. Otherwise it goes from its master state back to Active.
    if (Setting(SCPW_PingPongSynch) != 0) {
        RemoveCall c{master, 3};
        Iopx_RunSynchronized(RemoveSynchronized, &c);
    } else {
        ULONG ce = master;
        Iopx_RunSynchronized(MasterActiveSynchronized, &ce);
    }
    // Sent after the old master's state has been settled; IOPs that dropped out of the freeze are
    // reported to the CEs in the same call.
    SendNotActive(true);
    DbgPrint("VLXMON: CESYNCH: CeSynchComplete to the pair\n");
    if (!BootSync_SendDone(BOOTSYNC_KIND_SYNCH, mask, peer)) {
        PostEveryCe(mask, STATUS_VLX_SCP_CE_LEFT_SYNCH, 0x404);
        return;
    }
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        if ((mask & Bit(ce)) == 0) continue;
        // Always given in the order CE1, CE2, whichever of them was the master, so the event reads
        // the same way in both directions.
        const ULONG m1 = CeRecord_MemorySize(ELEMENT_ID_CE1), m2 = CeRecord_MemorySize(ELEMENT_ID_CE2);
        if (CeRecord_MemorySize(master) < CeRecord_MemorySize(ce)) {
            Post(STATUS_VLX_SCP_MASTER_HAS_LESS_MEMORY, 0xC, m1, m2);
        }
        Post(STATUS_VLX_SCP_CE_SYNCHED_BY_PEER, 4, ce);
    }
    if (TransportRegistered()) ReleaseFreeze();
}
