// The IOP join, active side (the merge thread).
//
// The transfer, the CEs' activation of the new IOP's links and the completion hold the
// element-operation fast mutex, so that no system-management element request changes elements
// meanwhile; every path out of them releases it. The CEs answer CeLinkRequest and CeLinkData with
// CeModuleStatus (code 48) on the SCP's code-48 queue; what is queued before a request answers
// no request of this run and is released before the request goes out.
#include "src/mon/scp/scpmerge.h"

#include <cstring>
#include <initializer_list>

#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "include/zicx_service.h"
#include "platform/nt/dbg.h"
#include "platform/nt/ex.h"
#include "platform/nt/ke.h"
#include "platform/nt/rtl.h"
#include "platform/nt/pool.h"
#include "src/mon/fh/fh.h"
#include "src/mon/fh/fhcomms.h"
#include "src/mon/fh/fhthresh.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/ceboot.h"
#include "src/mon/scp/cerecord.h"
#include "src/mon/scp/joinprep.h"
#include "src/mon/scp/scpjoin.h"
#include "src/mon/scp/scpmgmnt.h"
#include "src/mon/scp/scpremove.h"
#include "src/mon/scp/scpstate.h"
#include "src/mon/scp/scpsvc.h"

namespace {

constexpr ULONG kScpComponent = 25;
constexpr ULONG kMonitorComponent = 18;
constexpr ULONG kPoolTag = 0x5F6E6F4D;  // "Mon_"
constexpr ULONG kCeCommFailureKind = 3;
constexpr ULONG kLinkStatusFrozen = 0x100;

// Event flags: argument 1 (and 2) in decimal (0x4, 0x8), dump words (0x400 on), not to the CEs (0x1).
constexpr ULONG kFlagsElement = 0x4;
// 0x4 + 0x8 + 0x1: two decimal arguments, and the event is kept from the CEs.
constexpr ULONG kFlagsTwoElements = 0xD;
// 0x4 + 0x400: one decimal argument and one dump word.
constexpr ULONG kFlagsRun = 0x404;
constexpr ULONG kFlagsData = 0x401;
// 0x4 + 0x400 + 0x800: one bit for each of the two dump words passed beside the decimal argument.
constexpr ULONG kFlagsTwoWords = 0xC04;
// 0x4 + 0x400 + 0x800 + 0x1000: room for the values of all three credit classes.
constexpr ULONG kFlagsCredit = 0x1C04;

ULONG OvixType() { return Mon().params.OvixType; }
ULONG Own() { return Scp().ownIopId; }
ULONG Number(ULONG iop) { return IopNumber(iop); }
ULONG Setting(ScpWord word) { return Scp().block[word]; }
// The joining IOP, taken from the shared state that JoinMerg_MergeThread fills before the run
// starts. Code run through this accessor before that point would see the IOP of the previous run.
ULONG J() { return JoinMerg().initiator; }

void Post(NTSTATUS code, ULONG flags, ULONG value1, std::initializer_list<ULONG> data = {}) {
    Scp_QueueEventOrStop(Scp_Event(code, flags, value1, 0, data), __LINE__);
}

void PostTwo(NTSTATUS code, ULONG flags, ULONG value1, ULONG value2) {
    Scp_QueueEventOrStop(Scp_Event(code, flags, value1, value2), __LINE__);
}

// For code already inside Scp_RunSynchronized; Post and PostTwo are the forms for the thread's
// ordinary context.
void PostSynch(NTSTATUS code, ULONG flags, ULONG value1, std::initializer_list<ULONG> data = {}) {
    Scp_QueueEventSynchOrStop(Scp_Event(code, flags, value1, 0, data), __LINE__, SCP_SRC_MERGE);
}

// The range test relies on the out-of-service CE states being numbered consecutively from Faulted
// to Offline.
bool CeOut(ULONG ce) {
    const ULONG state = Mon_StateOf(ce);
    return state >= CE_STATE_FAULTED && state <= CE_STATE_OFFLINE;
}
// Narrower than JoinMsg_LinkOut, which also counts Offline: a link that is merely Offline passes
// LinkTest.
bool FaultedOrDisabled(ULONG element) {
    const ULONG state = Mon_StateOf(element);
    return state == 1 || state == 2;
}
bool CeActive(ULONG ce) { return Mon_StateOf(ce) >= CE_STATE_ACTIVE; }

// Logs one occurrence against the named threshold and tells whether that pushed it over. Because
// asking also counts, a failure must come through here once; a second call would bring the fault
// decision closer.
bool Exceeded(const WCHAR* name) {
    return VlxFh_ThresholdEventLog(kScpComponent, name, 0, 0, 1) == STATUS_VLX_FH_THRESHOLD_EXCEEDED;
}

const ZicxServiceTable* Table() { return Iopx().zicServiceTable; }
PVOID Adapter() { return Iopx().zicAdapterContext; }
bool TransportRegistered() { return Adapter() != nullptr && Table() != nullptr; }

// Run synchronised: the freeze released and the take-over word cleared.
void ReleaseFreezeSynch() {
    // With no transport registered nothing is undone and the take-over word keeps its value. With
    // a transport that has no Command10, the word is still cleared and the release still counted.
    if (!TransportRegistered()) return;
    if (Table()->Command10 != nullptr) Table()->Command10(Adapter());
    InterlockedExchange(reinterpret_cast<LONG volatile*>(&Scp().block[SCPW_TakeoverIopId]), 0);
    ++JoinMerg().freezeReleases;
}

// One merge run, driven by Run from the link test to the joining IOP's last message. A step that
// returns false or null has already ended the run: it has recorded the failure and, where the peer
// can still be told, sent the status. Callers therefore only return, apart from TransferHeld,
// which must also undo the CEs' part and release the mutex. Failures found here go through Fail,
// those reported by the peer through JoiningStatus; both let Decide choose whether J is faulted
// and finish in EndSynchronized.
class MergeRun {
public:
    void Run();

private:
    IopPacketDescriptor* Await(ULONG code);
    void JoiningStatus(IopPacketDescriptor* packet);
    void ProtocolError(IopPacketDescriptor* packet);
    void Fail(NTSTATUS status, ULONG extra, bool post, bool removal, bool ownClientEvent = false);
    void EndSynchronized(NTSTATUS status, ULONG second, bool fault, bool post);
    bool Decide(NTSTATUS status, ULONG extra, bool ownClientEvent);
    void AskRemoval();
    bool SendStep(ULONG code);
    bool SentOrEnded(IopPacketDescriptor* packet);
    bool LinkTest();
    bool Thresholds();
    // Steps a-f; false when the run has ended.
    bool Transfer();
    bool TransferHeld();
    IopPacketDescriptor* BuildTransfer();
    // The CEs.
    bool SendToCes(IopPacketDescriptor* packet);
    bool SendLinkRequest(ULONG request);
    bool SendLinkData();
    bool Collect(ULONG* answer);
    void Undo(bool tell);

    // Filled from the revision message (code 16) in TransferHeld and passed on to the CEs by
    // SendLinkData; zero until then.
    CeLinkCredits credits_{};
};

// Takes over the packet whatever the outcome, since JoinMsg_Send releases a refused one. A refusal
// ends the run with an event only: J gets no status message and its element state is not changed
// here.
bool MergeRun::SentOrEnded(IopPacketDescriptor* packet) {
    if (NT_SUCCESS(JoinMsg_Send(packet, SCP_SRC_MERGE))) return true;
    JoinMerg().lastMergeFailure = STATUS_VLX_JOIN_RUN_ENDED;
    Post(STATUS_VLX_JOIN_RUN_ENDED, kFlagsElement, Number(J()));
    return false;
}

bool MergeRun::SendStep(ULONG code) { return SentOrEnded(JoinMsg_New(code, kJoinStepBytes, SCP_SRC_MERGE)); }

// Posts the event that fits the failure and returns true when J is to be faulted, false when
// Offline is enough. Most cases fault J only once their threshold is exceeded, so a single failure
// leaves it able to try again; a failed fault-handler handshake faults it at once.
bool MergeRun::Decide(NTSTATUS status, ULONG extra, bool ownClientEvent) {
    switch (status) {
        case STATUS_VLX_SCP_INIT_FAILURE_ACKNOWLEDGED:
        case STATUS_VLX_JOIN_LINK_OUT_OF_SERVICE:
        // Thresholds changed while exported are no fault of J's: it joins again with fresh ones.
        case STATUS_VLX_JOIN_THRESHOLDS_CHANGED: return false;
        case STATUS_VLX_JOIN_THRESHOLD_LOAD_FAILED:
            Post(status, 0x400, 0, {extra});
            return Exceeded(u"JoinThDatabaseLoadError");
        case STATUS_VLX_JOIN_CLIENT_FAILED:
            // The own clients' preparation posted its event already.
            if (!ownClientEvent) Post(status, kFlagsElement, extra);
            return Exceeded(u"JoinProviderInitFailure");
        case STATUS_VLX_JOIN_FH_HANDSHAKE_FAILED: return true;
        case STATUS_VLX_SCP_ZIC_CREDIT_ERROR: return Exceeded(u"ZicxCreditError");
        case STATUS_VLX_JOIN_PROTOCOL_ERROR:
            Post(status, kFlagsRun, Number(J()), {extra});
            return Exceeded(u"JoinProtocolError");
        default: break;
    }
    // Here `extra` names the CE-IOP link that could not be taken over. When it is one of J's
    // links, the link is charged and possibly faulted, and J itself is spared.
    if (status == STATUS_VLX_JOIN_CE_TAKEOVER_FAILED && ElementIsCeIopLink(extra) && LinkIop(extra) == J()) {
        Post(status, kFlagsElement, JoinMsg_LinkNumber(extra));
        if (Exceeded(u"CeActivationError")) Scp_RunSynchronized([&] { Scp_FaultElement(extra); });
        return false;
    }
    // Everything else is counted as a protocol error. The event's data keeps the real cause: the
    // element for a failed take-over, otherwise the original status.
    const ULONG data = status == STATUS_VLX_JOIN_CE_TAKEOVER_FAILED ? extra : static_cast<ULONG>(status);
    Post(STATUS_VLX_JOIN_PROTOCOL_ERROR, kFlagsRun, Number(J()), {data});
    return Exceeded(u"JoinProtocolError");
}

void MergeRun::AskRemoval() {
    JoinMerg().lastMergeRemovalAsked = true;
    (void)MonVsm_RemoveIop(MonVsmIopRemoval{J(), 0, 0, SCP_IOP_REMOVE_SHUTDOWN});
}

// Gives J its final state and posts the closing event in one synchronised step. `second` is the
// second dump word: the peer's extra word if one came, otherwise normally the status itself.
void MergeRun::EndSynchronized(NTSTATUS status, ULONG second, bool fault, bool post) {
    JoinMergState& st = JoinMerg();
    if (st.lastMergeFailure == 0) st.lastMergeFailure = status;
    st.lastMergeFaulted = fault;
    Scp_RunSynchronized([&] {
        if (fault) {
            Scp_FaultElement(J());
        } else {
            // A J already Faulted to Shutdown keeps its state, so a stronger verdict reached
            // elsewhere is not overwritten with Offline.
            const ULONG state = Mon_StateOfSynch(J());
            if (state < IOP_STATE_FAULTED || state > IOP_STATE_SHUTDOWN) Mon_SetElementState(J(), IOP_STATE_OFFLINE);
        }
        if (post) PostSynch(STATUS_VLX_JOIN_RUN_ENDED, kFlagsTwoWords, Number(J()), {static_cast<ULONG>(status), second});
    });
    DbgPrint("VLXMON: SCP: merge of IOP %u ended: 0x%08X\n", Number(J()), static_cast<ULONG>(status));
}

// Ends the run for a failure found on this side. The fault decision and its event come first, then
// J is told and given a chance to answer, then removal is requested if asked for, and only then is
// J's state changed. It may block in JoinMsg_Wait, so it must not be called from synchronised
// code.
void MergeRun::Fail(NTSTATUS status, ULONG extra, bool post, bool removal, bool ownClientEvent) {
    JoinMergState& st = JoinMerg();
    st.lastMergeFailure = status;
    st.lastMergeExtra = extra;
    const bool fault = Decide(status, extra, ownClientEvent);
    ULONG second = static_cast<ULONG>(status);
    if (!JoinMsg_IopOut(J())) {
        JoinMsg_SendStatus(JOIN_CODE_MERGE_STATUS, status, extra, 0, SCP_SRC_MERGE);
        // Two tries, because a protocol message J sent before it saw our status may be queued
        // ahead of its answer. The first such message is dropped and the wait repeated; a status
        // message or an ended wait stops the loop.
        for (int i = 0; i < 2; ++i) {
            IopPacketDescriptor* packet = JoinMsg_Wait(SCP_QUEUE_MERGE);
            if (packet == nullptr) break;
            const ULONG code = JoinMsg_Code(packet);
            const bool isStatus = code == JOIN_CODE_JOIN_STATUS || code == JOIN_CODE_MERGE_STATUS;
            if (isStatus) second = JoinMsg_Word(packet, JOINSTAT_EXTRA);
            Scp_ReleaseMessage(packet);
            if (isStatus) break;
        }
    }
    if (removal) AskRemoval();
    EndSynchronized(status, second, fault, post);
}

// Accepts null, for a wait that ended without a message. If J is already out of service there is
// nobody to tell and nothing to charge: the run ends as not active, with no status message, no
// threshold count and no removal request.
void MergeRun::ProtocolError(IopPacketDescriptor* packet) {
    if (packet != nullptr) Scp_ReleaseMessage(packet);
    if (!JoinMsg_IopOut(J())) return Fail(STATUS_VLX_JOIN_PROTOCOL_ERROR, 0, true, true);
    JoinMerg().lastMergeFailure = STATUS_VLX_NOT_ACTIVE;
    EndSynchronized(STATUS_VLX_NOT_ACTIVE, static_cast<ULONG>(STATUS_VLX_NOT_ACTIVE), false, true);
}

// J gave up first. Both words are read before the packet is released. The reply carries the
// acknowledgement status, which Decide treats as neither an event nor a fault, so an
// acknowledgement is never charged as a failure of its own.
void MergeRun::JoiningStatus(IopPacketDescriptor* packet) {
    const auto status = static_cast<NTSTATUS>(JoinMsg_Word(packet, JOINSTAT_STATUS));
    const ULONG extra = JoinMsg_Word(packet, JOINSTAT_EXTRA);
    Scp_ReleaseMessage(packet);
    JoinMergState& st = JoinMerg();
    st.lastPeerStatus = status;
    st.lastMergeFailure = status;
    st.lastMergeExtra = extra;
    const bool fault = Decide(status, extra, false);
    JoinMsg_SendStatus(JOIN_CODE_MERGE_STATUS, STATUS_VLX_SCP_INIT_FAILURE_ACKNOWLEDGED, 0, 0, SCP_SRC_MERGE);
    AskRemoval();
    EndSynchronized(status, extra, fault, true);
}

// Returns the expected message, which the caller must release, or null once the run has been ended
// here. JoinMsg_Code gives 0 for a short or unknown message, so such a message falls through to
// the protocol error and its body is never read.
IopPacketDescriptor* MergeRun::Await(ULONG code) {
    IopPacketDescriptor* packet = JoinMsg_Wait(SCP_QUEUE_MERGE);
    if (packet == nullptr) {
        // A lost link between the two IOPs explains the silence, so the run ends with an event and
        // J is not charged. With the link still up, silence means a passed deadline or a J out of
        // service, which ProtocolError tells apart.
        if (JoinMsg_LinkOut(IopLinkId(Own(), J()))) {
            JoinMerg().lastMergeFailure = STATUS_VLX_JOIN_RUN_ENDED;
            Post(STATUS_VLX_JOIN_RUN_ENDED, code == JOIN_CODE_REVISIONS ? kFlagsElement : kFlagsRun, Number(J()));
            return nullptr;
        }
        ProtocolError(nullptr);
        return nullptr;
    }
    const ULONG got = JoinMsg_Code(packet);
    if (got == code) return packet;
    if (got == JOIN_CODE_JOIN_STATUS) {
        JoiningStatus(packet);
        return nullptr;
    }
    ProtocolError(packet);
    return nullptr;
}

bool MergeRun::LinkTest() {
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        // CE2 is skipped on the one-CE types, and CE3 is looked at only with three of each.
        // Breaking out is enough, as a type without CE2 has no CE3 either.
        if (ce == ELEMENT_ID_CE2 && (OvixType() == OVIX_ONE_CE_ONE_IOP || OvixType() == OVIX_ONE_CE_TWO_IOPS)) break;
        if (ce == ELEMENT_ID_CE3 && OvixType() != OVIX_THREE_OF_EACH) break;
        // A CE that is itself out of service says nothing about J, so its link is not held against
        // the join.
        if (CeOut(ce)) continue;
        const ULONG link = CeIopLinkId(J(), ce);
        if (!FaultedOrDisabled(link)) continue;
        if (ce == ELEMENT_ID_CE1) {
            PostTwo(STATUS_VLX_JOIN_LINK_OUT_OF_SERVICE, kFlagsTwoElements, Number(J()), JoinMsg_LinkNumber(link));
        }
        Fail(STATUS_VLX_JOIN_LINK_OUT_OF_SERVICE, link, true, false);
        return false;
    }
    return true;
}

// Exports this IOP's thresholds to J and makes sure they stayed the same meanwhile. The state is
// read before the export and again after J reports them loaded; if the two differ, J holds an
// outdated set and the run ends without faulting it.
bool MergeRun::Thresholds() {
    ULONG first = 0, second = 0;
    UCHAR written = 0;
    if (!NT_SUCCESS(FhThreshGetState(&first, &written))) {
        VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_MERGE, STATUS_VLX_SCP_INTERNAL_ERROR, 0);
    }
    ULONG length = 0;
    // The call without a buffer only asks for the size. The second call may change `length`, and
    // it is that later value which sizes the message and the copy.
    NTSTATUS status = FhThreshExport(nullptr, &length, 1);
    void* buffer = nullptr;
    if (NT_SUCCESS(status)) {
        // An empty export still gets one byte, so a null pointer can only mean that the allocation
        // failed.
        buffer = ExAllocatePoolWithTag(NonPagedPool, length == 0 ? 1 : length, kPoolTag);
        if (buffer == nullptr) {
            Post(STATUS_VLX_JOIN_THRESHOLD_EXPORT_FAILED, kFlagsRun, Number(Own()), {0});
            Fail(STATUS_VLX_JOIN_THRESHOLD_EXPORT_FAILED, 0, true, false);
            return false;
        }
        status = FhThreshExport(buffer, &length, 1);
    }
    if (!NT_SUCCESS(status)) {
        if (buffer != nullptr) ExFreePoolWithTag(buffer, kPoolTag);
        Post(STATUS_VLX_JOIN_THRESHOLD_EXPORT_FAILED, kFlagsRun, Number(Own()), {static_cast<ULONG>(status)});
        Fail(STATUS_VLX_JOIN_THRESHOLD_EXPORT_FAILED, 0, true, false);
        return false;
    }
    IopPacketDescriptor* packet = JoinMsg_New(JOIN_CODE_THRESHOLDS, kJoinThresholdHeaderBytes + length, SCP_SRC_MERGE);
    std::uint8_t* body = Scp_MessageBody(packet).data();
    wire::StoreU32(body + JOINTH_LENGTH, length);
    if (length != 0) std::memcpy(body + JOINTH_EXPORT, buffer, length);
    ExFreePoolWithTag(buffer, kPoolTag);
    if (!SentOrEnded(packet)) return false;
    IopPacketDescriptor* loaded = Await(JOIN_CODE_THRESHOLDS_LOADED);
    if (loaded == nullptr) return false;
    Scp_ReleaseMessage(loaded);
    if (!NT_SUCCESS(FhThreshGetState(&second, &written))) {
        VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_MERGE, STATUS_VLX_SCP_INTERNAL_ERROR, 0);
    }
    if (first == second) return true;
    Post(STATUS_VLX_JOIN_THRESHOLDS_CHANGED, kFlagsTwoWords, Number(J()), {first, second});
    Fail(STATUS_VLX_JOIN_THRESHOLDS_CHANGED, 0, true, false);
    return false;
}

// Fills the 5122-byte transfer message with this IOP's view of the system. An unsupported system
// type stops the IOP before a packet is taken.
IopPacketDescriptor* MergeRun::BuildTransfer() {
    ULONG ces = 0;
    switch (OvixType()) {
        case OVIX_ONE_CE_ONE_IOP:
        case OVIX_ONE_CE_TWO_IOPS: ces = 1; break;
        case OVIX_TWO_CES_TWO_IOPS:
        case OVIX_TWO_CES_ONE_IOP: ces = 2; break;
        case OVIX_THREE_OF_EACH: ces = 3; break;
        default: VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_MERGE, STATUS_VLX_SCP_UNSUPPORTED_INTERCONNECT, OvixType());
    }
    IopPacketDescriptor* packet = JoinMsg_New(JOIN_CODE_TRANSFER, kJoinTransferBytes, SCP_SRC_MERGE);
    std::uint8_t* body = Scp_MessageBody(packet).data();
    // The element table is copied in one synchronised run, so the 18 entries belong to the same
    // moment. Entry 2, for example, starts at 16 + 2 * 16 = 48, with its state at 52 and its ticks
    // at 56.
    Scp_RunSynchronized([&] {
        const MonState& mon = Mon();
        for (ULONG i = 0; i < kJoinElementEntries; ++i) {
            std::uint8_t* e = body + JOINX_ELEMENTS + i * kJoinElementEntryBytes;
            wire::StoreU32(e, mon.elements[i].elementId);
            wire::StoreU32(e + 4, mon.elements[i].state);
            wire::StoreU64(e + 8, mon.elements[i].tickCount);
        }
    });
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    wire::StoreU64(body + JOINX_SYSTEM_TIME, static_cast<ULONGLONG>(now.QuadPart));
    // `ces` is a count but is compared with an element id, which works only while CE ids are
    // numbered from 1. The offsets follow the id: CE2's record goes to 1208 + 896 = 2104.
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ces; ++ce) {
        CeRecord_Copy(ce, body + JOINX_CE_RECORDS + (ce - ELEMENT_ID_CE1) * kCeRecordBytes);
    }
    const ScpRemovalState& r = ScpRemoval();
    body[JOINX_OS_UP] = r.ceOsUp ? 1 : 0;
    wire::StoreU64(body + JOINX_WATCH_START, r.ceOsStartTicks);
    // The sender's current ticks travel with the start ticks, so an elapsed time can be formed
    // from two readings of the same counter.
    wire::StoreU64(body + JOINX_SENDER_TICKS, Scp_TickNow());
    body[JOINX_SERVICE_REPORTED] = r.ceServiceActive ? 1 : 0;
    wire::StoreU32(body + JOINX_SERVICE_TIMEOUT, Setting(SCPW_CeVsmServiceTimeoutInterval));
    wire::StoreU32(body + JOINX_PROCESSOR_COUNT, CeBoot_ProcessorCount());
    JoinMsg_OwnRevisions(body + JOINX_REVISIONS);
    return packet;
}

bool MergeRun::SendToCes(IopPacketDescriptor* packet) {
    // What waits on the code-48 queue answers no request of this run.
    while (IopPacketDescriptor* stale = Scp_RemoveQueueOrClearEvent(SCP_QUEUE_CE_CODE48)) {
        Scp_ReleaseMessage(stale);
        ++JoinMerg().staleAnswersReleased;
    }
    // One packet is addressed to the active CEs together, which is why Collect may have two
    // answers to gather for a single send.
    packet->node = ELEMENT_ID_ACTIVE_CES;
    packet->flags |= IOPX_PACKET_PRIORITY;
    packet->header.SealHeaderChecksum();
    // A refused packet is still owned here and is released below; after a successful send it is
    // not touched again.
    if (NT_SUCCESS(VlxIopx_SendPacket(packet))) return true;
    Scp_ReleaseMessage(packet);
    return false;
}

bool MergeRun::SendLinkRequest(ULONG request) {
    IopPacketDescriptor* packet = CeMsg_Allocate(CE_CONTROL_LINK_REQUEST, CeLinkRequest::kSize);
    (void)CeLinkRequest{CeLinkIopNumber(J()), request}.Encode(Scp_MessageBody(packet));
    if (!SendToCes(packet)) return false;
    // Indexed by the request word itself (1, 2 or 4), hence the five-entry array. A request word
    // above 4 would need a larger one.
    ++JoinMerg().ceLinkRequests[request];
    return true;
}

bool MergeRun::SendLinkData() {
    IopPacketDescriptor* packet = CeMsg_Allocate(CE_CONTROL_LINK_DATA, CeLinkData::kSize);
    (void)CeLinkData{CeLinkIopNumber(J()), credits_}.Encode(Scp_MessageBody(packet));
    if (!SendToCes(packet)) return false;
    ++JoinMerg().ceLinkDataSent;
    return true;
}

// Gathers the answers of CE1 and CE2 to the request just sent. Returns true if at least one
// answered; with neither CE active it returns false at once, without waiting. `answer` may be null
// when only the fact of an answer matters.
bool MergeRun::Collect(ULONG* answer) {
    bool answered[2] = {};
    ULONG result[2] = {};
    const ULONGLONG deadline = Scp_TickNow() + Scp_SecondsToTicks(Setting(SCPW_CexControlMessageTimer));
    auto complete = [&] {
        for (ULONG i = 0; i < 2; ++i) {
            // The CE state is read afresh on each pass, so a CE that drops out while we wait no
            // longer holds up the run.
            if (CeActive(ELEMENT_ID_CE1 + i) && !answered[i]) return false;
        }
        return true;
    };
    while (!complete()) {
        if (Scp_TickNow() > deadline) {
            for (ULONG i = 0; i < 2; ++i) {
                if (CeActive(ELEMENT_ID_CE1 + i) && !answered[i]) {
                    FhReportCeCommFailure(ELEMENT_ID_CE1 + i, kCeCommFailureKind,
                                          static_cast<ULONG>(STATUS_VLX_JOIN_PROTOCOL_ERROR), 0);
                }
            }
            break;
        }
        // Waiting in short slices rather than for the whole timer lets the loop look again at the
        // deadline and at the CE states even if no answer ever arrives.
        LARGE_INTEGER second;
        second.QuadPart = Scp().oneSecond;
        KeWaitForSingleObject(Scp_QueueEvent(SCP_QUEUE_CE_CODE48), Executive, KernelMode, FALSE, &second);
        while (IopPacketDescriptor* p = Scp_RemoveQueueOrClearEvent(SCP_QUEUE_CE_CODE48)) {
            const ULONG i = p->node == ELEMENT_ID_CE1 ? 0 : 1;
            ULONG status = 0;
            // An answer too short to hold its result accepts nothing.
            if (!Scp_MessageWord(p, 2, &status)) status = static_cast<ULONG>(STATUS_VLX_BUFFER_TOO_SMALL);
            Scp_ReleaseMessage(p);
            ++JoinMerg().answersTaken;
            // A second answer from the same CE is reported as a communication failure, and its
            // first result stands.
            if (answered[i]) {
                FhReportCeCommFailure(ELEMENT_ID_CE1 + i, kCeCommFailureKind, static_cast<ULONG>(STATUS_VLX_JOIN_PROTOCOL_ERROR), 0);
                continue;
            }
            answered[i] = true;
            result[i] = status;
        }
    }
    // The two CEs should agree. If one accepted (0) and the other refused, the refusing CE is
    // reported; two different refusals are not treated as a disagreement.
    if (answered[0] && answered[1] && result[0] != result[1] && (result[0] == 0 || result[1] == 0)) {
        const ULONG i = result[0] != 0 ? 0 : 1;
        FhReportCeCommFailure(ELEMENT_ID_CE1 + i, kCeCommFailureKind, static_cast<ULONG>(STATUS_VLX_JOIN_PROTOCOL_ERROR), 0);
    }
    // CE1's result speaks for both when it answered; CE2's is used only in its absence.
    if (answer != nullptr) *answer = answered[0] ? result[0] : result[1];
    return answered[0] || answered[1];
}

// Takes back what the transfer did with the CEs. `tell` is false when the CEs have just refused
// the link data, in which case no undo request is sent to them.
void MergeRun::Undo(bool tell) {
    ++JoinMerg().undos;
    if (tell && (!SendLinkRequest(CE_LINK_REQUEST_UNDO) || !Collect(nullptr))) return;
    Scp_RunSynchronized([] {
        if (!TransportRegistered() || Table()->LinkStatus == nullptr) return;
        ULONG words[4] = {};
        // The freeze is released only if the transport itself reports the links frozen, since the
        // run may reach this point without having frozen them.
        if (NT_SUCCESS(Table()->LinkStatus(Adapter(), words)) && (words[2] & kLinkStatusFrozen) != 0) ReleaseFreezeSynch();
    });
    Scp_RunSynchronized([] { Scp_NotifyIopRemoved(J()); });
}

ULONG ClassValue(const CeLinkCredits& block, ULONG c) { return Merge_CreditClassValue(block, c); }

// Entered with the element-operation mutex held and releases it on every return. A fast mutex
// cannot be acquired recursively, so nothing called before the release may take it again.
bool MergeRun::TransferHeld() {
    // a: the running CEs held still.
    if (CeActive(ELEMENT_ID_CE1) || CeActive(ELEMENT_ID_CE2)) {
        ULONG mask = 0;
        if (Scp_DeepFreeze(&mask)) {
            // The outcome of the prepare request is not checked: what matters here is waiting for
            // the answers, or for the timer, before the transfer is built.
            ++JoinMerg().freezes;
            if (SendLinkRequest(CE_LINK_REQUEST_PREPARE)) (void)Collect(nullptr);
        } else if (CeActive(ELEMENT_ID_CE1) || CeActive(ELEMENT_ID_CE2) || CeActive(ELEMENT_ID_CE3)) {
            Post(STATUS_VLX_JOIN_CES_NOT_HELD, kFlagsElement, Number(J()));
            ExReleaseFastMutex(&Scp().elementOperationMutex);
            Fail(STATUS_VLX_JOIN_CES_NOT_HELD, 0, true, false);
            return false;
        }
    }
    // b, c: the transfer and the joining IOP's revisions and credits.
    auto undo = [&] {
        // The CEs are put back while the mutex is still held, so no element request can slip in
        // between the undo and the release.
        Undo(true);
        ExReleaseFastMutex(&Scp().elementOperationMutex);
        return false;
    };
    if (!SentOrEnded(BuildTransfer())) return undo();
    IopPacketDescriptor* revisions = Await(JOIN_CODE_REVISIONS);
    if (revisions == nullptr) return undo();
    const std::uint8_t* body = Scp_MessageBody(revisions).data();
    JoinMsg_RegisterRevisions(body + JOINREV_RECORDS);
    // Words are loaded one by one from the packed body, starting at byte 1216; word 3, for
    // example, comes from 1216 + 12 = 1228.
    for (ULONG i = 0; i < CE_LINK_CREDIT_WORDS; ++i) credits_[i] = wire::LoadU32(body + JOINREV_CREDITS + 4 * i);
    Scp_ReleaseMessage(revisions);
    JoinMerg().lastCredits = credits_;
    if (ScpRemoval().ceOsUp) {
        // Any non-zero value marks a class with a missing credit. This is checked only while the
        // CE operating system is up, and before the CEs are asked to use the links.
        const ULONG values[3] = {ClassValue(credits_, 0), ClassValue(credits_, 1), ClassValue(credits_, 2)};
        if (values[0] != 0 || values[1] != 0 || values[2] != 0) {
            if (!JoinMsg_IopOut(J())) {
                Post(STATUS_VLX_SCP_ZIC_CREDIT_ERROR, kFlagsCredit, Number(Own()), {values[0], values[1], values[2]});
                Fail(STATUS_VLX_SCP_ZIC_CREDIT_ERROR, 0, true, true);
            }
            return undo();
        }
    }
    // d: the CEs take the joining IOP's links and credits into use.
    if (SendLinkRequest(CE_LINK_REQUEST_ACTIVATE) && Collect(nullptr)) {
        // J may have gone out of service while the CEs were answering; giving it the credits would
        // then be pointless, so the activation is undone.
        if (JoinMsg_IopOut(J())) return undo();
        ULONG answer = 0;
        // Only an explicit refusal ends the merge. An unsent request or no answer at all falls
        // through to completion, which is also how a join succeeds with no CE running.
        if (SendLinkData() && Collect(&answer) && answer != 0) {
            Post(STATUS_VLX_JOIN_CES_NOT_HELD, kFlagsElement, Number(J()));
            Fail(STATUS_VLX_SCP_ZIC_CREDIT_ERROR, 0, true, true);
            Undo(false);
            ExReleaseFastMutex(&Scp().elementOperationMutex);
            return false;
        }
    }
    // e: completion.
    bool ended = false;
    Scp_RunSynchronized([&] {
        // J's state is tested and changed within the same synchronised run. If something else has
        // moved it out of Joining since the run began, it must not be raised to Active.
        if (Mon_StateOfSynch(J()) != IOP_STATE_JOINING) {
            PostSynch(STATUS_VLX_JOIN_RUN_ENDED, kFlagsElement, Number(J()));
            ended = true;
            return;
        }
        Mon_SetElementState(J(), IOP_STATE_ACTIVE);
        (void)Iopx_SetPathState(IopLinkId(Own(), J()), LINK_STATE_ACTIVE);
        const ULONG own = Mon_StateOfSynch(Own());
        // An active side that was itself only Initialized or Ready becomes Active together with J.
        if (own == IOP_STATE_INITIALIZED || own == IOP_STATE_READY) Mon_SetElementState(Own(), IOP_STATE_ACTIVE);
    });
    if (!ended) {
        JoinMsg_ReportBootDevice(__LINE__, SCP_SRC_MERGE);
        Scp_RunSynchronized([] { ReleaseFreezeSynch(); });
    } else {
        JoinMerg().lastMergeFailure = STATUS_VLX_JOIN_RUN_ENDED;
    }
    // f.
    ExReleaseFastMutex(&Scp().elementOperationMutex);
    // False keeps Run from sending the merged message for a J that did not become Active.
    return !ended;
}

bool MergeRun::Transfer() {
    ExAcquireFastMutex(&Scp().elementOperationMutex);
    return TransferHeld();
}

void MergeRun::Run() {
    // 1-2.
    if (!LinkTest() || !SendStep(JOIN_CODE_ACCEPTED)) return;
    IopPacketDescriptor* packet = Await(JOIN_CODE_FH_READY);
    if (packet == nullptr) return;
    Scp_ReleaseMessage(packet);
    // 3: the fault handlers' handshake.
    const NTSTATUS handshake = FhCommsJoinPeer(J());
    // Compared with STATUS_SUCCESS itself: other codes that NT_SUCCESS would accept, such as
    // STATUS_TIMEOUT, count as a failed handshake too.
    if (handshake != STATUS_SUCCESS) {
        Post(STATUS_VLX_JOIN_FH_HANDSHAKE_FAILED, kFlagsData, 0, {static_cast<ULONG>(handshake)});
        return Fail(STATUS_VLX_JOIN_FH_HANDSHAKE_FAILED, 0, true, true);
    }
    // 4: the clients.
    JoinPrepFailure failure;
    if (!NT_SUCCESS(JoinMerg_PrepareClientsForMerge(J(), &failure))) {
        // The last argument tells Decide that the client preparation has already posted its event,
        // so the failure is not reported twice.
        return Fail(failure.status, failure.element, true, true, true);
    }
    if (!SendStep(JOIN_CODE_FH_DONE)) return;
    if (!NT_SUCCESS(JoinMerg_WaitClientsMerged(J(), &failure))) return Fail(failure.status, failure.element, true, true, true);
    // Code 12 goes out before code 11 is awaited, so neither side waits for the other's clients to
    // finish first.
    if (!SendStep(JOIN_CODE_CLIENTS_MERGED)) return;
    if ((packet = Await(JOIN_CODE_CLIENTS_JOINED)) == nullptr) return;
    Scp_ReleaseMessage(packet);
    // 5-6.
    if (!Thresholds() || !Transfer()) return;
    // 7.
    if (!SendStep(JOIN_CODE_MERGED)) return;
    if ((packet = Await(JOIN_CODE_JOINED)) == nullptr) return;
    Scp_ReleaseMessage(packet);
    ++JoinMerg().mergeCompletions;
    Post(STATUS_VLX_JOIN_IOP_JOINED, kFlagsElement, Number(J()));
}

}  // namespace

// Checks words 3 to 5 of a class: 0 if all three are non-zero, otherwise a value that packs them
// for the event. The constant ORed in leaves bit 31 set, so a failing class can never yield 0,
// even with three zero words (0x80000000). Words 1, 0 and 2 give 0x80200001: the third from bit 20
// up, the second from bit 10, the first from bit 0.
ULONG Merge_CreditClassValue(const CeLinkCredits& block, ULONG classIndex) {
    const ULONG* c = block.data() + classIndex * CE_LINK_CREDIT_CLASS_WORDS + 3;
    if (c[0] != 0 && c[1] != 0 && c[2] != 0) return 0;
    return (((c[2] | 0xFFFFF800u) << 10 | c[1]) << 10) | c[0];
}

void JoinMerg_MergeThread() {
    JoinMergState& st = JoinMerg();
    // The peer is fixed here for the whole run; J() reads this copy from now on.
    st.initiator = Scp().peerIopId;
    ++st.mergeRuns;
    // Only the outcome of the last run is reset. The counters go on adding up, and lastPeerStatus
    // and lastCredits keep their old values until a new message replaces them.
    st.lastMergeFailure = 0;
    st.lastMergeExtra = 0;
    st.lastMergeFaulted = false;
    st.lastMergeRemovalAsked = false;
    MergeRun().Run();
    // Leftover messages are released before the protocol flag is cleared, so the queue is emptied
    // while this run still counts as under way.
    JoinMsg_Drain(SCP_QUEUE_MERGE);
    Scp_ClearProtocolFlags(SCP_PROTOCOL_JOIN_MERGE);
}
