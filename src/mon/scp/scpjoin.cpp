// The IOP join, joining side: the join thread's run (codes 5 to 18 with the active IOP's merge
// thread), the take-over of the active IOP's element states, CE records, revisions, time and CE
// service watch, and the failure endings. Also the message helpers both sides share.
//
// Element states, the take-over and the completion change synchronised with the transport; their
// events then go through reserved management requests and are skipped when none is free.
#include "src/mon/scp/scpjoin.h"

#include <cstring>
#include <initializer_list>

#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "include/zicx_service.h"
#include "platform/nt/dbg.h"
#include "platform/nt/ke.h"
#include "platform/nt/rtl.h"
#include "src/mon/fh/fh.h"
#include "src/mon/fh/fhthresh.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/ceboot.h"
#include "src/mon/scp/cerecord.h"
#include "src/mon/scp/joinprep.h"
#include "src/mon/scp/scpboot.h"
#include "src/mon/scp/scpce.h"
#include "src/mon/scp/scpmgmnt.h"
#include "src/mon/scp/scpremove.h"
#include "src/mon/scp/scpstate.h"
#include "src/mon/scp/scptod.h"

namespace {

constexpr ULONG kScpComponent = 25;
constexpr ULONG kMonitorComponent = 18;

// Event flags: not to the CEs (0x1), argument 1 and 2 in decimal (0x4, 0x8), dump words (0x400 on).
constexpr ULONG kFlagsElement = 0x5;
// 0xD is the element flags 0x5 plus 0x8, so an event with these flags prints argument 2 in decimal
// as well.
constexpr ULONG kFlagsTwoElements = 0xD;
constexpr ULONG kFlagsRun = 0x405;
// Without 0x4 and 0x8 neither argument is shown in decimal; the load status travels as a dump word
// instead.
constexpr ULONG kFlagsLoad = 0x401;

ULONG OvixType() { return Mon().params.OvixType; }
ULONG Own() { return Scp().ownIopId; }
ULONG Peer() { return Scp().peerIopId; }
ULONG Number(ULONG iop) { return IopNumber(iop); }
ULONG Setting(ScpWord word) { return Scp().block[word]; }

// For use outside the synchronised sections. The line number handed on is the one inside this
// helper, so a stop raised from here does not tell which caller posted the event; the event code
// does.
void Post(NTSTATUS code, ULONG flags, ULONG value1, ULONG value2 = 0, std::initializer_list<ULONG> data = {}) {
    Scp_QueueEventOrStop(Scp_Event(code, flags, value1, value2, data), __LINE__);
}

void PostSynch(NTSTATUS code, ULONG flags, ULONG value1, std::initializer_list<ULONG> data = {}) {
    // The counterpart of Post for code running under Scp_RunSynchronized. It has no second
    // argument and passes 0 for it.
    Scp_QueueEventSynchOrStop(Scp_Event(code, flags, value1, 0, data), __LINE__, SCP_SRC_JOIN);
}

// The caller must read `previous` before it changes the link, because the change has already
// happened when the report is built. A report that cannot be submitted stops the IOP.
void ReportLinkSynch(ULONG link, ULONG previous, ULONG now) {
    const CsiLinkReport report{Own(), Mon_StateOfSynch(Own()), Scp().activeIopId, link, previous, now};
    const NTSTATUS status = ScpMgmt_SubmitCsiLinkReportSynch(report);
    if (!NT_SUCCESS(status)) {
        VlxFh_BugCheckSynch(kMonitorComponent, __LINE__, SCP_SRC_JOIN, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED,
                            static_cast<ULONG>(status));
    }
}

// 1 and 2 are the states the take-over answers with Scp_FaultElement and Scp_DisableElement; the
// endings and the rollback leave elements in them alone or restore them without touching the path.
bool FaultedOrDisabled(ULONG state) { return state == 1 || state == 2; }

// The configured CEs by interconnect type: 1 for types 0 and 1, 2 for 2 and 18, 3 for 3.
ULONG ConfiguredCes() {
    switch (OvixType()) {
        case OVIX_THREE_OF_EACH: return 3;
        case OVIX_TWO_CES_TWO_IOPS:
        case OVIX_TWO_CES_ONE_IOP: return 2;
        default: return 1;
    }
}

// Relies on the CE ids and the CE state words both being consecutive.
ULONG PersistedCeWord(ULONG ce) { return SCPW_Ce1State + (ce - ELEMENT_ID_CE1); }
// Three words per IOP, one for each CE. The link of IOP 2 to CE2 gives 3 * (2 - 1) + 1 = 4, the
// fifth word counted from SCPW_Csi11State.
ULONG PersistedLinkWord(ULONG link) {
    return SCPW_Csi11State + 3 * (Number(LinkIop(link)) - 1) + (LinkCe(link) - ELEMENT_ID_CE1);
}

}  // namespace

// ---- Shared helpers ------------------------------------------------------------------------------

JoinMergState& JoinMerg() { return platform::CurrentImageData<JoinMergState>(); }

// Gives the code only when the body holds that code's fixed part whole, and 0 for a short message
// or an unknown code. Callers compare the result with the code they expect and then read fixed
// offsets without further checks, so a new message code needs its size here.
ULONG JoinMsg_Code(const IopPacketDescriptor* packet) {
    const ULONG code = Scp_MessageCode(packet);
    const std::size_t bytes = Scp_MessageBody(packet).size();
    ULONG size = 0;
    switch (code) {
        case JOIN_CODE_REQUEST:
        case JOIN_CODE_ACCEPTED:
        case JOIN_CODE_FH_READY:
        case JOIN_CODE_FH_DONE:
        case JOIN_CODE_CLIENTS_JOINED:
        case JOIN_CODE_CLIENTS_MERGED:
        case JOIN_CODE_THRESHOLDS_LOADED:
        case JOIN_CODE_MERGED:
        case JOIN_CODE_JOINED: size = kJoinStepBytes; break;
        case JOIN_CODE_JOIN_STATUS:
        case JOIN_CODE_MERGE_STATUS: size = kJoinStatusBytes; break;
        case JOIN_CODE_TRANSFER: size = kJoinTransferBytes; break;
        case JOIN_CODE_REVISIONS: size = kJoinRevisionBytes; break;
        case JOIN_CODE_THRESHOLDS: {
            if (bytes < kJoinThresholdHeaderBytes) return 0;
            // The export's length must lie within the packet before anything reads the export.
            const ULONG n = wire::LoadU32(Scp_MessageBody(packet).data() + JOINTH_LENGTH);
            // The header size was checked first, so the subtraction cannot wrap, and n is never
            // added to anything. With a body 100 bytes longer than the header, n = 100 passes and
            // n = 101 answers 0.
            return n <= bytes - kJoinThresholdHeaderBytes ? code : 0;
        }
        default: return 0;
    }
    // A body longer than the code's size is accepted; the surplus is not looked at.
    return bytes >= size ? code : 0;
}

// Does no bounds check of its own: the packet must already have passed JoinMsg_Code for a code
// whose size covers `offset`.
ULONG JoinMsg_Word(const IopPacketDescriptor* packet, ULONG offset) {
    return wire::LoadU32(Scp_MessageBody(packet).data() + offset);
}

// Never returns null, since a failed allocation stops the IOP. Words 8 and 12 carry the sender's
// id and its state at the time of building, so a message built before a state change still shows
// the old state.
IopPacketDescriptor* JoinMsg_New(ULONG code, ULONG bytes, const char* file) {
    IopPacketDescriptor* packet = nullptr;
    const NTSTATUS status = Scp_AllocateIopMessage(code, bytes, &packet);
    if (!NT_SUCCESS(status) || packet == nullptr) VlxFh_BugCheck(kScpComponent, __LINE__, file, STATUS_VLX_NO_MEMORY, bytes);
    std::uint8_t* body = Scp_MessageBody(packet).data();
    wire::StoreU32(body + 8, Own());
    wire::StoreU32(body + 12, Mon_StateOf(Own()));
    return packet;
}

// The caller gives the packet up whatever the result: when the path or route is gone it is
// released here, and after a successful send the callers do not touch it again. Any other send
// status stops the IOP, so a returned failure means only that the peer could not be reached.
NTSTATUS JoinMsg_Send(IopPacketDescriptor* packet, const char* file) {
    const NTSTATUS status = Scp_SendIopMessage(packet);
    if (NT_SUCCESS(status)) return STATUS_SUCCESS;
    if (status == STATUS_VLX_IOPX_PATH_DOWN || status == STATUS_VLX_IOPX_ROUTE_UNAVAILABLE) {
        Scp_ReleaseMessage(packet);
        return status;
    }
    VlxFh_BugCheck(kScpComponent, __LINE__, file, STATUS_VLX_SCP_UNEXPECTED_SEND_STATUS, static_cast<ULONG>(status));
}

// The send result is dropped on purpose: the callers are ending the run anyway, and an unreachable
// peer changes nothing for them.
void JoinMsg_SendStatus(ULONG code, NTSTATUS status, ULONG extra, UCHAR autoInit, const char* file) {
    IopPacketDescriptor* packet = JoinMsg_New(code, kJoinStatusBytes, file);
    std::uint8_t* body = Scp_MessageBody(packet).data();
    wire::StoreU32(body + JOINSTAT_STATUS, static_cast<ULONG>(status));
    wire::StoreU32(body + JOINSTAT_EXTRA, extra);
    body[JOINSTAT_AUTO_INIT] = autoInit;
    (void)JoinMsg_Send(packet, file);
}

// Waits for one message. Null means that the peer IOP is out or, with the join timers on, that the
// message timer ran out. The deadline is set anew on each call, so it limits the wait for a single
// message and not the whole run.
IopPacketDescriptor* JoinMsg_Wait(ScpQueueId queue) {
    const bool timed = Setting(SCPW_IopJoinTimers) != 0;
    const ULONGLONG deadline = Scp_TickNow() + Scp_SecondsToTicks(Setting(SCPW_IopJoinIopMessageTimer));
    for (;;) {
        // The queue is looked at before the peer's state and the deadline, so a message that is
        // already queued is still delivered even if its sender has gone out since.
        if (IopPacketDescriptor* packet = Scp_RemoveQueueOrClearEvent(queue)) return packet;
        if (JoinMsg_IopOut(Peer())) return nullptr;
        if (timed && Scp_TickNow() > deadline) return nullptr;
        LARGE_INTEGER second;
        second.QuadPart = Scp().oneSecond;
        // The timeout bounds each sleep, because neither a state change of the peer nor the
        // deadline signals the queue's event; both are noticed only when the loop comes round
        // again.
        KeWaitForSingleObject(Scp_QueueEvent(queue), Executive, KernelMode, FALSE, &second);
    }
}

// Writes the own IOP's records only, packed from the start of the block. Records that are not used
// stay zero, and those beyond kJoinRevisionRecords are left out without an error.
void JoinMsg_OwnRevisions(std::uint8_t* out) {
    std::memset(out, 0, kJoinRevisionBlockBytes);
    ULONG n = 0;
    for (const ComponentVersionRecord& r : Mon().revisions) {
        if (n == kJoinRevisionRecords) break;
        if (r.componentId == 0 || r.elementId != Own()) continue;
        r.Encode(std::span<std::uint8_t>(out + n * kJoinRevisionRecordBytes, kJoinRevisionRecordBytes));
        ++n;
    }
}

// A record that does not decode or has component id 0 is skipped and the rest are still stored, so
// bad revision data does not fail the join.
void JoinMsg_RegisterRevisions(const std::uint8_t* records) {
    for (ULONG i = 0; i < kJoinRevisionRecords; ++i) {
        ComponentVersionRecord r;
        const auto bytes = std::span<const std::uint8_t>(records + i * kJoinRevisionRecordBytes, kJoinRevisionRecordBytes);
        if (!NT_SUCCESS(ComponentVersionRecord::Decode(bytes, &r)) || r.componentId == 0) continue;
        (void)Mon_StoreComponentRevision(r);
    }
}

void JoinMsg_Drain(ScpQueueId queue) {
    while (IopPacketDescriptor* packet = Scp_RemoveQueue(queue)) Scp_ReleaseMessage(packet);
}

// The link in the form operators see in events: IOP 2 and CE 1 give 10 * 2 + 1 = 21. Status
// messages carry the raw link id instead.
ULONG JoinMsg_LinkNumber(ULONG link) { return 10 * Number(LinkIop(link)) + LinkCe(link); }

// Both ends of the range count as out, so the test depends on the order of the IOP state values.
bool JoinMsg_IopOut(ULONG iop) {
    const ULONG state = Mon_StateOf(iop);
    return state >= IOP_STATE_FAULTED && state <= IOP_STATE_SHUTDOWN;
}

bool JoinMsg_LinkOut(ULONG link) {
    const ULONG state = Mon_StateOf(link);
    return state >= LINK_STATE_FAULTED && state <= LINK_STATE_OFFLINE;
}

// Takes the caller's line and file so that a stop names the place that asked for the report.
void JoinMsg_ReportBootDevice(ULONG line, const char* file) {
    ManagementRequest* r = ScpMgmt_AllocateRequest(MGMT_BOOT_DEVICE_STATE, sizeof(MgmtBootDeviceData), nullptr);
    const ULONG bootDevice = Setting(Own() == ELEMENT_ID_IOP1 ? SCPW_Iop1BootDeviceState : SCPW_Iop2BootDeviceState);
    *static_cast<MgmtBootDeviceData*>(r->data) = MgmtBootDeviceData{Own(), bootDevice};
    const NTSTATUS submitted = ScpMgmt_SubmitRequest(r);
    if (!NT_SUCCESS(submitted)) {
        VlxFh_BugCheck(kMonitorComponent, line, file, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED,
                       static_cast<ULONG>(submitted));
    }
}

// ---- The joining side ------------------------------------------------------------------------------

namespace {

// The received table's state of an element; 0 when the table does not hold it.
ULONG ReceivedState(const std::uint8_t* body, ULONG element) {
    for (ULONG i = 0; i < kJoinElementEntries; ++i) {
        const std::uint8_t* e = body + JOINX_ELEMENTS + i * kJoinElementEntryBytes;
        // The test for element 0 keeps an unused entry from matching a lookup for id 0. If an
        // element is listed twice, the first entry wins.
        if (wire::LoadU32(e) == element && element != 0) return wire::LoadU32(e + 4);
    }
    return 0;
}

// One run of the joining side. It has no fields: what the run records lives in JoinMerg() and
// Scp(). A step that answers null or false has already reported the failure and carried out its
// ending, so callers just return; calling Fail again would end the run twice.
class JoinRun {
public:
    void Run();

private:
    // The next message when it has `code`; null when the run has ended (handled here).
    IopPacketDescriptor* Await(ULONG code);
    // A status message from the active IOP at an await: answered, and the run ended.
    void PeerStatus(IopPacketDescriptor* packet, ULONG awaiting);
    void ProtocolError(IopPacketDescriptor* packet);
    void Fail(NTSTATUS status, ULONG extra);
    void EndSynchronized(NTSTATUS status);
    // A send of a step message; false when the run has ended.
    bool SendStep(ULONG code);
    bool SentOrEnded(IopPacketDescriptor* packet);
    void EndLost();
    void TakeAutoInit(const IopPacketDescriptor* packet);
    bool TakeOver(const IopPacketDescriptor* packet);
    // The element-state take-over (synchronised); 0, or the own link whose CE failed.
    ULONG TakeOverStatesSynch(const std::uint8_t* body);
    void Complete();
    void StartServiceWatch();
};

// The working setting follows the active IOP's value even when the join fails. The packet must be
// a status message and must not have been released yet.
void JoinRun::TakeAutoInit(const IopPacketDescriptor* packet) {
    Scp().block[SCPW_IopAutoInitWorking] = Scp_MessageBody(packet)[JOINSTAT_AUTO_INIT];
}

// Used when a send finds no way to the peer. A status message could not get through either, so
// only the failure is recorded and the event posted; element states are left as they are.
void JoinRun::EndLost() {
    JoinMerg().lastJoinFailure = STATUS_VLX_JOIN_RUN_ENDED;
    Post(STATUS_VLX_JOIN_RUN_ENDED, kFlagsElement, Number(JoinMerg().initiator));
}

bool JoinRun::SentOrEnded(IopPacketDescriptor* packet) {
    if (NT_SUCCESS(JoinMsg_Send(packet, SCP_SRC_JOIN))) return true;
    EndLost();
    return false;
}

bool JoinRun::SendStep(ULONG code) { return SentOrEnded(JoinMsg_New(code, kJoinStepBytes, SCP_SRC_JOIN)); }

void JoinRun::EndSynchronized(NTSTATUS status) {
    JoinMergState& st = JoinMerg();
    // Keeps a failure that is already recorded. Fail sets the status before it comes here, while
    // PeerStatus relies on this line to store the status received; the join thread clears the
    // field at the start of each run.
    if (st.lastJoinFailure == 0) st.lastJoinFailure = status;
    Scp_RunSynchronized([&] {
        PostSynch(STATUS_VLX_JOIN_RUN_ENDED, kFlagsRun, Number(Own()), {static_cast<ULONG>(status)});
        for (ULONG iop : {Own(), Peer()}) {
            const ULONG state = Mon_StateOfSynch(iop);
            // An IOP already between faulted and shutdown keeps that state, which tells more than
            // offline would.
            if (state < IOP_STATE_FAULTED || state > IOP_STATE_SHUTDOWN) Mon_SetElementState(iop, IOP_STATE_OFFLINE);
        }
        for (ULONG ce : {ELEMENT_ID_CE1, ELEMENT_ID_CE2}) {
            const ULONG state = Mon_StateOfSynch(ce);
            // A CE that is already faulted, disabled or offline is skipped together with its link,
            // so only CEs this IOP still held as usable are taken down.
            if (FaultedOrDisabled(state) || state == CE_STATE_OFFLINE) continue;
            Mon_SetElementState(ce, CE_STATE_OFFLINE);
            const ULONG link = CeIopLinkId(Own(), ce);
            // A link in state 0 is not touched. The result is ignored because the run is ending
            // whether or not the path follows.
            if (Mon_StateOfSynch(link) != 0) (void)Iopx_SetPathState(link, LINK_STATE_OFFLINE);
        }
    });
    DbgPrint("VLXMON: SCP: join with IOP %u ended: 0x%08X\n", Number(Peer()), static_cast<ULONG>(status));
}

// Ends the run for a failure found on this side: records it, tells the active IOP, waits for its
// status answer, then takes the elements offline. A peer that is already out is neither told nor
// waited for.
void JoinRun::Fail(NTSTATUS status, ULONG extra) {
    JoinMergState& st = JoinMerg();
    st.lastJoinFailure = status;
    st.lastJoinExtra = extra;
    if (!JoinMsg_IopOut(Peer())) {
        JoinMsg_SendStatus(JOIN_CODE_JOIN_STATUS, status, extra, 0, SCP_SRC_JOIN);
        // Two messages at most: one step message that was already on its way may come before the
        // status answer. Anything else in the queue is left for the drain at the end of the
        // thread.
        for (int i = 0; i < 2; ++i) {
            IopPacketDescriptor* packet = JoinMsg_Wait(SCP_QUEUE_JOIN);
            if (packet == nullptr) break;
            const ULONG code = JoinMsg_Code(packet);
            const bool isStatus = code == JOIN_CODE_JOIN_STATUS || code == JOIN_CODE_MERGE_STATUS;
            if (isStatus) TakeAutoInit(packet);
            Scp_ReleaseMessage(packet);
            if (isStatus) break;
        }
    }
    EndSynchronized(status);
}

void JoinRun::ProtocolError(IopPacketDescriptor* packet) {
    // Takes the code from Scp_MessageCode rather than JoinMsg_Code, which would give 0 for a
    // message that is too short; the event thus shows the code that was sent. A code of 0 also
    // stands for no message at all.
    const ULONG code = packet != nullptr ? Scp_MessageCode(packet) : 0;
    if (packet != nullptr) Scp_ReleaseMessage(packet);
    Post(STATUS_VLX_JOIN_PROTOCOL_ERROR, kFlagsElement, Number(Own()), 0, {code});
    Fail(STATUS_VLX_JOIN_PROTOCOL_ERROR, 0);
}

void JoinRun::PeerStatus(IopPacketDescriptor* packet, ULONG awaiting) {
    // Both words are copied out here because the packet is released before they are used.
    const auto status = static_cast<NTSTATUS>(JoinMsg_Word(packet, JOINSTAT_STATUS));
    const ULONG extra = JoinMsg_Word(packet, JOINSTAT_EXTRA);
    TakeAutoInit(packet);
    Scp_ReleaseMessage(packet);
    JoinMerg().lastPeerStatus = status;
    // A busy answer to the request ends the run without an acknowledgement; every other status is
    // acknowledged below.
    if (awaiting == JOIN_CODE_ACCEPTED && status == STATUS_VLX_SCP_PROTOCOL_BUSY) {
        EndSynchronized(status);
        return;
    }
    if (awaiting == JOIN_CODE_ACCEPTED && status == STATUS_VLX_JOIN_LINK_OUT_OF_SERVICE) {
        // For this status the extra word holds a link id, which is turned into the two-digit link
        // number for the event.
        Post(STATUS_VLX_JOIN_LINK_OUT_OF_SERVICE, kFlagsTwoElements, Number(Own()), JoinMsg_LinkNumber(extra));
    }
    if (awaiting == JOIN_CODE_THRESHOLDS && status == STATUS_VLX_JOIN_THRESHOLD_EXPORT_FAILED) {
        // Names the peer, not the own IOP, because the export failed on the active side.
        Post(STATUS_VLX_JOIN_THRESHOLD_EXPORT_FAILED, kFlagsElement, Number(Peer()));
    }
    JoinMsg_SendStatus(JOIN_CODE_JOIN_STATUS, STATUS_VLX_SCP_INIT_FAILURE_ACKNOWLEDGED, 0, 0, SCP_SRC_JOIN);
    EndSynchronized(status);
}

IopPacketDescriptor* JoinRun::Await(ULONG code) {
    IopPacketDescriptor* packet = JoinMsg_Wait(SCP_QUEUE_JOIN);
    if (packet == nullptr) {
        const ULONG link = IopLinkId(Own(), Peer());
        // No message and the link between the IOPs out: nothing could be delivered, so only the
        // event is posted. With the link still usable, silence counts as a protocol error and goes
        // through Fail, which tells the peer unless it is out.
        if (JoinMsg_LinkOut(link)) {
            JoinMerg().lastJoinFailure = STATUS_VLX_JOIN_RUN_ENDED;
            const ULONG flags = code == JOIN_CODE_THRESHOLDS || code == JOIN_CODE_TRANSFER ? kFlagsElement : kFlagsRun;
            Post(STATUS_VLX_JOIN_RUN_ENDED, flags, Number(JoinMerg().initiator));
            return nullptr;
        }
        ProtocolError(nullptr);
        return nullptr;
    }
    const ULONG got = JoinMsg_Code(packet);
    // Equality here also vouches for the size, since JoinMsg_Code answers 0 for a short message;
    // the caller may read the body's fixed part at once and must release the packet.
    if (got == code) return packet;
    if (got == JOIN_CODE_JOIN_STATUS || got == JOIN_CODE_MERGE_STATUS) {
        PeerStatus(packet, code);
        return nullptr;
    }
    ProtocolError(packet);
    return nullptr;
}

// Works in two passes under synchronisation. The first brings every configured CE and its two
// links to faulted, disabled or offline; the second raises them to what the active IOP reported.
// Starting from the lowered state means a CE that cannot be raised is simply left there.
ULONG JoinRun::TakeOverStatesSynch(const std::uint8_t* body) {
    const ULONG own = Own();
    const ULONG peer = Peer();
    const ULONG ces = ConfiguredCes();
    // Reset: every configured CE, the peer's link to it and the own link, highest CE first.
    for (ULONG ce = ces; ce >= ELEMENT_ID_CE1; --ce) {
        const ULONG peerLink = CeIopLinkId(peer, ce);
        const ULONG ownLink = CeIopLinkId(own, ce);
        for (ULONG element : {ce, peerLink, ownLink}) {
            const ULONG received = ReceivedState(body, element);
            if (received == 1) {
                Scp_FaultElement(element);
            } else if (received == 2) {
                Scp_DisableElement(element);
            } else {
                if (element == ownLink) {
                    const ULONG now = Mon_StateOfSynch(ownLink);
                    // Moves the path itself before the monitor's state is set below. A link
                    // already between faulted and offline needs no path change.
                    if (now < LINK_STATE_FAULTED || now > LINK_STATE_OFFLINE) (void)Iopx_SetPathState(ownLink, LINK_STATE_OFFLINE);
                }
                Mon_SetElementState(element, SCP_ELEMENT_OFFLINE);
                if (ElementIsCe(element)) {
                    Scp_StoreCeStateSynch(element);
                } else {
                    Scp_StoreLinkStateSynch(element);
                }
            }
        }
    }
    // Activation, CE1 first.
    ULONG failedLink = 0;
    // The last CE taken over completely. While it is 0, the rollback loop does not run.
    ULONG done = 0;
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ces; ++ce) {
        const ULONG ownLink = CeIopLinkId(own, ce);
        const ULONG received = ReceivedState(body, ce);
        // Read before the path changes, because the link report needs the previous state.
        const ULONG old = Mon_StateOfSynch(ownLink);
        if (received == 1) {
            Scp_FaultElement(ce);
        } else if (received == 2) {
            Scp_DisableElement(ce);
        } else if (received == CE_STATE_OFFLINE || received == CE_STATE_READY) {
            // The link becomes ready, yet the CE is recorded as offline even if the active IOP has
            // it ready. If the path cannot be made ready, only a CE reported as ready fails the
            // join; one reported as offline keeps its state from the first pass.
            if (NT_SUCCESS(Iopx_SetPathState(ownLink, LINK_STATE_READY))) {
                ReportLinkSynch(ownLink, old, LINK_STATE_READY);
                Mon_SetElementState(ce, CE_STATE_OFFLINE);
            } else if (received == CE_STATE_READY) {
                failedLink = ownLink;
            }
        } else if (received == CE_STATE_ACTIVE) {
            // The CE is marked active only after its own path is. An active CE this IOP cannot
            // reach fails the whole join.
            if (NT_SUCCESS(Iopx_SetPathState(ownLink, LINK_STATE_ACTIVE))) {
                Mon_SetElementState(ce, CE_STATE_ACTIVE);
                ReportLinkSynch(ownLink, old, LINK_STATE_ACTIVE);
            } else {
                (void)Iopx_SetPathState(ownLink, LINK_STATE_OFFLINE);
                failedLink = ownLink;
            }
        } else {
            // A state this take-over does not know (the transfer carries no checked body
            // checksum): the join fails for this CE's link instead of stopping the IOP.
            failedLink = ownLink;
        }
        // Leaves before `done` moves on, so the failing CE is not rolled back: this pass has not
        // changed its state or its peer link. If CE2 fails, done is 1, only CE1 is rolled back,
        // and CE2's link is returned.
        if (failedLink != 0) break;
        const ULONG peerLink = CeIopLinkId(peer, ce);
        // This `received` is the peer link's state and hides the CE's. A link missing from the
        // table keeps what the first pass gave it.
        if (const ULONG received = ReceivedState(body, peerLink); received != 0) Mon_SetElementState(peerLink, received);
        done = ce;
    }
    if (failedLink == 0) return 0;
    // Roll back the CEs taken over before the failing one, last first.
    for (ULONG ce = done; ce >= ELEMENT_ID_CE1; --ce) {
        ScpState& s = Scp();
        const ULONG peerLink = CeIopLinkId(peer, ce);
        const ULONG ownLink = CeIopLinkId(own, ce);
        Mon_SetElementState(ce, s.block[PersistedCeWord(ce)]);
        Mon_SetElementState(peerLink, s.block[PersistedLinkWord(peerLink)]);
        const ULONG before = Mon_StateOfSynch(ownLink);
        const ULONG persisted = s.block[PersistedLinkWord(ownLink)];
        if (before != persisted) {
            // A persisted faulted or disabled state is restored in the monitor only; the path is
            // not asked to move to it. The link report below goes out in either case, but only
            // when the state really differs.
            if (!FaultedOrDisabled(persisted)) (void)Iopx_SetPathState(ownLink, persisted);
            Mon_SetElementState(ownLink, persisted);
            ReportLinkSynch(ownLink, before, persisted);
        }
        ++JoinMerg().ceStatesRolledBack;
    }
    return failedLink;
}

// Await has checked the body's size for the transfer code, so the fixed offsets below lie within
// it. Time, CE records and revisions are taken before the element states and are not part of the
// rollback.
bool JoinRun::TakeOver(const IopPacketDescriptor* packet) {
    const std::uint8_t* body = Scp_MessageBody(packet).data();
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    Tod_Compare(wire::LoadU64(body + JOINX_SYSTEM_TIME), static_cast<ULONGLONG>(now.QuadPart));
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        const std::uint8_t* record = body + JOINX_CE_RECORDS + (ce - ELEMENT_ID_CE1) * kCeRecordBytes;
        // Stored even for an empty record, which the next line recognises by its CE number 0 and
        // skips.
        CeRecord_SetWord(ce, CEREC_OS_MEMORY_KB, wire::LoadU32(record + CEREC_OS_MEMORY_KB));
        if (wire::LoadU32(record + CEREC_CE_NUMBER) == 0) continue;
        (void)CeRecord_Store(ce, std::span<const std::uint8_t>(record, kCeReadyRecordBytes));
        (void)CeRecord_RegisterRevisionsFrom(ce, record);
        // Written after the store, which is given only the first kCeReadyRecordBytes of the
        // record, so that both words of the activation time come from the transfer.
        CeRecord_SetWord(ce, CEREC_ACTIVATION_TIME, wire::LoadU32(record + CEREC_ACTIVATION_TIME));
        CeRecord_SetWord(ce, CEREC_ACTIVATION_TIME + 4, wire::LoadU32(record + CEREC_ACTIVATION_TIME + 4));
    }
    JoinMsg_RegisterRevisions(body + JOINX_REVISIONS);

    ULONG failedLink = 0;
    Scp_RunSynchronized([&] {
        failedLink = TakeOverStatesSynch(body);
        // With a failed link the run is about to end, so neither the watch data nor the timeout
        // setting is taken over.
        if (failedLink != 0) return;
        // The CE service watch, its start moved to this IOP's clock.
        ScpRemovalState& r = ScpRemoval();
        r.ceOsUp = body[JOINX_OS_UP] != 0;
        r.ceServiceActive = body[JOINX_SERVICE_REPORTED] != 0;
        const ULONGLONG start = wire::LoadU64(body + JOINX_WATCH_START);
        const ULONGLONG senderTicks = wire::LoadU64(body + JOINX_SENDER_TICKS);
        // Keeps the elapsed time, not the absolute ticks. A start of 1000 with sender ticks of
        // 1600 means 600 elapsed; at 5000 on this clock the start becomes 4400. If the own clock
        // is below 600 the value wraps, but the later unsigned subtraction from the current ticks
        // still gives 600. Time spent in transit is not counted.
        r.ceOsStartTicks = start + Scp_TickNow() - senderTicks;
        const ULONG timeout = wire::LoadU32(body + JOINX_SERVICE_TIMEOUT);
        // The registry is written only when the active IOP's value differs. The block is updated
        // too, because StartServiceWatch reads the limit from there.
        if (timeout != Setting(SCPW_CeVsmServiceTimeoutInterval)) {
            Scp().block[SCPW_CeVsmServiceTimeoutInterval] = timeout;
            (void)ScpMgmt_WriteRegistryDwordSynch(u"Brenmoor\\SCP", u"CeVsmServiceTimeoutInterval", timeout);
        }
        CeBoot_SetProcessorCount(wire::LoadU32(body + JOINX_PROCESSOR_COUNT));
    });
    // Counts transfers processed, including those whose element states could not be taken over.
    ++JoinMerg().transfersTaken;
    if (failedLink == 0) return true;
    Post(STATUS_VLX_JOIN_CE_TAKEOVER_FAILED, kFlagsElement, JoinMsg_LinkNumber(failedLink));
    Fail(STATUS_VLX_JOIN_CE_TAKEOVER_FAILED, failedLink);
    return false;
}

// Resumes the watch with the values TakeOver stored, so it must run after it. No watch starts when
// the CE's OS is not up, when its service is already active, or when the limit has passed: with a
// limit of 500 ticks, 600 elapsed returns here.
void JoinRun::StartServiceWatch() {
    ScpRemovalState& r = ScpRemoval();
    if (!r.ceOsUp || r.ceServiceActive) return;
    const ULONGLONG limit = Scp_SecondsToTicks(Setting(SCPW_CeVsmServiceTimeoutInterval));
    if (Scp_TickNow() - r.ceOsStartTicks >= limit) return;
    Mon_StartCeServiceWatch();
}

void JoinRun::Complete() {
    bool ended = false;
    Scp_RunSynchronized([&] {
        // The state may have changed while the run waited for messages. Check and change share one
        // synchronised section, so an IOP that has left the joining state is not made active
        // again.
        if (Mon_StateOfSynch(Own()) != IOP_STATE_JOINING) {
            PostSynch(STATUS_VLX_JOIN_RUN_ENDED, kFlagsElement, Number(JoinMerg().initiator));
            ended = true;
            return;
        }
        Mon_SetElementState(Own(), IOP_STATE_ACTIVE);
        Mon_SetElementState(Peer(), IOP_STATE_ACTIVE);
        (void)Iopx_SetPathState(IopLinkId(Own(), Peer()), LINK_STATE_ACTIVE);
        // Only with a CE at active or above are the clients marked as joined with it and the CE
        // activity figures started afresh from now.
        if (Mon_StateOfSynch(ELEMENT_ID_CE1) >= CE_STATE_ACTIVE || Mon_StateOfSynch(ELEMENT_ID_CE2) >= CE_STATE_ACTIVE) {
            JoinMerg_MarkClientsJoinedWithCe();
            ScpCe().activityTime = Scp_TickNow();
            ScpCe().activityCount = 0;
        }
    });
    if (ended) {
        JoinMerg().lastJoinFailure = STATUS_VLX_JOIN_RUN_ENDED;
        return;
    }
    StartServiceWatch();
    JoinMsg_ReportBootDevice(__LINE__, SCP_SRC_JOIN);

    IopPacketDescriptor* revisions = JoinMsg_New(JOIN_CODE_REVISIONS, kJoinRevisionBytes, SCP_SRC_JOIN);
    std::uint8_t* body = Scp_MessageBody(revisions).data();
    JoinMsg_OwnRevisions(body + JOINREV_RECORDS);
    const ZicxServiceTable* table = Iopx().zicServiceTable;
    ULONG credits[CE_LINK_CREDIT_WORDS]{};
    if (table == nullptr || table->CreditFetch == nullptr || Iopx().zicAdapterContext == nullptr ||
        !NT_SUCCESS(table->CreditFetch(Iopx().zicAdapterContext, credits))) {
        // A failed fetch may have filled part of the array; clearing it sends zeros rather than a
        // mixture.
        std::memset(credits, 0, sizeof credits);
    }
    for (ULONG i = 0; i < CE_LINK_CREDIT_WORDS; ++i) wire::StoreU32(body + JOINREV_CREDITS + 4 * i, credits[i]);
    // The joined step goes out only if the revisions did. On a failed send the run has already
    // been ended.
    if (!SentOrEnded(revisions) || !SendStep(JOIN_CODE_JOINED)) return;
    // The IOPs are already active here, yet the join counts as complete, and its event is posted,
    // only once the active IOP confirms. A failed wait can still run the failure endings, which
    // take the elements offline.
    IopPacketDescriptor* merged = Await(JOIN_CODE_MERGED);
    if (merged == nullptr) return;
    Scp_ReleaseMessage(merged);
    ++JoinMerg().joinCompletions;
    Post(STATUS_VLX_JOIN_IOP_JOINED, kFlagsElement, Number(Own()));
}

// A strict exchange in lockstep: each await accepts just one code, so the order must match the
// active IOP's merge thread step by step. Every packet Await hands over is released here once its
// data has been used.
void JoinRun::Run() {
    // 1-2: the request, and the fault handlers' turn.
    if (!SendStep(JOIN_CODE_REQUEST)) return;
    IopPacketDescriptor* packet = Await(JOIN_CODE_ACCEPTED);
    if (packet == nullptr) return;
    Scp_ReleaseMessage(packet);
    if (!SendStep(JOIN_CODE_FH_READY)) return;
    if ((packet = Await(JOIN_CODE_FH_DONE)) == nullptr) return;
    Scp_ReleaseMessage(packet);
    // 3-4: the clients.
    JoinPrepFailure failure;
    // The wait is skipped when preparing fails, so `failure` describes whichever of the two went
    // wrong.
    if (!NT_SUCCESS(JoinMerg_PrepareClientsForJoin(Peer(), &failure)) || !NT_SUCCESS(JoinMerg_WaitClientsJoined(&failure))) {
        return Fail(failure.status, failure.element);
    }
    if (!SendStep(JOIN_CODE_CLIENTS_JOINED)) return;
    if ((packet = Await(JOIN_CODE_CLIENTS_MERGED)) == nullptr) return;
    Scp_ReleaseMessage(packet);
    // 5: the thresholds.
    if ((packet = Await(JOIN_CODE_THRESHOLDS)) == nullptr) return;
    const std::uint8_t* body = Scp_MessageBody(packet).data();
    // Reads straight from the packet, hence the release only afterwards. The length was checked
    // against the body by JoinMsg_Code.
    const NTSTATUS loaded = FhThreshImport(body + JOINTH_EXPORT, wire::LoadU32(body + JOINTH_LENGTH));
    Scp_ReleaseMessage(packet);
    // Compares with STATUS_SUCCESS itself, so even a status that NT_SUCCESS would accept counts as
    // a failed load.
    if (loaded != STATUS_SUCCESS) {
        Post(STATUS_VLX_JOIN_THRESHOLD_LOAD_FAILED, kFlagsLoad, 0, 0, {static_cast<ULONG>(loaded)});
        return Fail(STATUS_VLX_JOIN_THRESHOLD_LOAD_FAILED, static_cast<ULONG>(loaded));
    }
    if (!SendStep(JOIN_CODE_THRESHOLDS_LOADED)) return;
    // 6-7: the transfer.
    if ((packet = Await(JOIN_CODE_TRANSFER)) == nullptr) return;
    const bool taken = TakeOver(packet);
    // TakeOver only borrows the packet; it is released here whether or not the take-over
    // succeeded.
    Scp_ReleaseMessage(packet);
    if (!taken) return;
    // 8-11.
    Complete();
}

}  // namespace

void JoinMerg_JoinThread() {
    JoinMergState& st = JoinMerg();
    st.initiator = Own();
    ++st.joinRuns;
    // Must be cleared before the run, because EndSynchronized stores its status only into a zero
    // field.
    st.lastJoinFailure = 0;
    st.lastJoinExtra = 0;
    JoinRun().Run();
    Scp_ClearProtocolFlags(SCP_PROTOCOL_JOIN_MERGE);
    // Done after every ending, since a run that stops early can leave messages queued that the
    // next run would take for its own.
    JoinMsg_Drain(SCP_QUEUE_JOIN);
}
