// The management service: request ids, submission, the reserve lists, the management thread that
// carries requests out and handles the peer's management messages, acknowledgements and expiry.
//
// The service's lock (ids, pending list) is a queue lock, last in the monitor's lock order
// (mon/mon.h); the submit queue and the reserve lists are changed only while synchronised with
// the transports, under no lock of their own.
#include "src/mon/scp/scpmgmnt.h"

#include <cstdio>
#include <cstring>
#include <span>

#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "platform/nt/dbg.h"
#include "platform/nt/pool.h"
#include "platform/nt/ps.h"
#include "platform/nt/registry.h"
#include "platform/nt/rtl.h"
#include "src/evtp/vlxevtp.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/scp/scpremove.h"
#include "src/mon/scp/scptod.h"

namespace {

constexpr ULONG kMonPoolTag = PoolTag("Mon_");
// These two component numbers name the party in bug checks and failure reports: the SCP number
// goes with faults in the service's own logic and with bad peer messages, the monitor number with
// posted events and with submissions or posts that were refused.
constexpr ULONG kScpComponent = 25;
constexpr ULONG kMonitorComponent = 18;
// 21 lies in NT's real-time priority range (16 to 31), so the thread must block on each turn of
// its loop or it would starve ordinary threads. It is not applied when DisableRealTimeThreads is
// nonzero.
constexpr KPRIORITY kManagementThreadPriority = 21;
// The position in this table is the list number: ReserveIndex, the reserve and reserveCount arrays
// and kTopUpOrder share it. Adding or moving a type means changing kMgmtReserveLists and
// kTopUpOrder with it.
constexpr ULONG kReserveTypes[kMgmtReserveLists] = {MGMT_CSI_LINK_REPORT, MGMT_EVENT, MGMT_REGISTRY_WRITE,
                                                   MGMT_ENABLE_ELEMENT};
// Top-up order: events, registry writes, enables, link reports.
constexpr int kTopUpOrder[kMgmtReserveLists] = {1, 2, 3, 0};

// IOP states.

int ReserveIndex(ULONG type) {
    for (int i = 0; i < kMgmtReserveLists; ++i) {
        if (kReserveTypes[i] == type) return i;
    }
    // -1 means the type has no reserve, which ScpMgmt_TakeReservedRequest turns into a null
    // request.
    return -1;
}

// Any own id other than IOP1 yields IOP1, so the answer depends on ownIopId having been set by
// ScpMgmt_Initialize.
ULONG PeerIop() { return Mgmt().ownIopId == ELEMENT_ID_IOP1 ? ELEMENT_ID_IOP2 : ELEMENT_ID_IOP1; }

// ---- Synchronised pieces --------------------------------------------------------------------

NTSTATUS CheckAndQueue(ManagementRequest* request) {
    // Runs synchronised with the transports and takes no lock itself: SubmitSynchronized provides
    // that for ordinary callers, while callers of ScpMgmt_SubmitReservedRequest must already be
    // inside such a section. Inserting sets no event, so a request is picked up when the
    // management thread next drains the queue.
    MgmtState& m = Mgmt();
    // Accepts only ids of the form NextRequestId produces: this IOP's id in the low 16 bits and a
    // nonzero sequence in the high 16. The type test is a plain range, so it relies on
    // MGMT_REMOVE_IOP being the lowest and MGMT_SETTING_MIRROR the highest type value. A refused
    // request is not linked and stays with the caller.
    if (request == nullptr || (request->requestId & 0xFFFF) != m.ownIopId || (request->requestId >> 16) == 0 ||
        request->type < MGMT_REMOVE_IOP || request->type > MGMT_SETTING_MIRROR) {
        return STATUS_VLX_INVALID_ARGUMENT;
    }
    request->state = MGMT_STATE_QUEUED;
    InsertTailList(&m.submitQueue, &request->listLinks);
    return STATUS_SUCCESS;
}

// A synchronised routine receives a single pointer, so arguments and result travel together in a
// small structure on the caller's stack. The BOOLEAN the routine returns is not the outcome; the
// outcome is in the structure.
struct SubmitCall {
    ManagementRequest* request;
    NTSTATUS status;
};
BOOLEAN SubmitSynchronized(PVOID argument) {
    auto* call = static_cast<SubmitCall*>(argument);
    call->status = CheckAndQueue(call->request);
    return TRUE;
}

struct TakeCall {
    ULONG type;
    ManagementRequest* request;
};
BOOLEAN TakeNextSynchronized(PVOID argument) {
    auto* call = static_cast<TakeCall*>(argument);
    MgmtState& m = Mgmt();
    call->request = nullptr;
    // An empty queue leaves request null, which is how the thread's drain loop knows to stop.
    if (IsListEmpty(&m.submitQueue)) return TRUE;
    call->request = CONTAINING_RECORD(RemoveHeadList(&m.submitQueue), ManagementRequest, listLinks);
    // Once taken, the request is on no list, and listLinks is free to link it into the pending
    // list later.
    call->request->state = MGMT_STATE_TAKEN;
    return TRUE;
}
BOOLEAN TakeReservedSynchronized(PVOID argument) {
    auto* call = static_cast<TakeCall*>(argument);
    call->request = ScpMgmt_TakeReservedRequest(call->type);
    return TRUE;
}

// One structure serves both reserve routines: the counting one fills count, the appending one
// consumes request.
struct ReserveCall {
    int list;
    ULONG count;
    ManagementRequest* request;
};
BOOLEAN CountReserveSynchronized(PVOID argument) {
    auto* call = static_cast<ReserveCall*>(argument);
    call->count = Mgmt().reserveCount[call->list];
    return TRUE;
}
BOOLEAN AppendReserveSynchronized(PVOID argument) {
    auto* call = static_cast<ReserveCall*>(argument);
    MgmtState& m = Mgmt();
    InsertTailList(&m.reserve[call->list], &call->request->listLinks);
    // The count must change in the same synchronised section as the list, because TopUpReserve
    // trusts it instead of walking the list.
    ++m.reserveCount[call->list];
    return TRUE;
}

// The meaning of a, b and c depends on the routine. For a link report a is the new state; for a CE
// removal a is the reason and b the disable flag; for an IOP removal a is the mode, b the disable
// flag and c the local-removal byte. Routines report through answer or status, not both.
struct ElementCall {
    ULONG elementId;
    ULONG a;
    ULONG b;
    ULONG c;
    BOOLEAN answer;
    NTSTATUS status;
};

// ---- Requests -------------------------------------------------------------------------------

ULONG NextRequestId() {
    MgmtState& m = Mgmt();
    KIRQL old;
    KeAcquireSpinLock(&m.lock, &old);
    // The sequence goes above the IOP id, so sequence 3 gives 0x0003 in the high half. Since the
    // id is handed out at allocation, a request that waited in a reserve list carries an older
    // number than one submitted before it: ids are unique markers, not a submission order.
    const ULONG id = (static_cast<ULONG>(m.sequence) << 16) | m.ownIopId;
    // After 0xFFFF the sequence restarts at 1 and skips 0, because CheckAndQueue refuses an id
    // whose high half is zero.
    m.sequence = static_cast<USHORT>(m.sequence == 0xFFFF ? 1 : m.sequence + 1);
    KeReleaseSpinLock(&m.lock, old);
    return id;
}

void FreeRequest(ManagementRequest* request) { ExFreePool(request); }

void TopUpReserve(int list) {
    // Appending happens only here, from initialisation before the thread exists and afterwards
    // from the thread. The count read once can therefore only fall while the loop runs, and a list
    // cannot grow past kMgmtReserveDepth; requests taken meanwhile are replaced on a later pass.
    ReserveCall call{list, 0, nullptr};
    Iopx_RunSynchronized(CountReserveSynchronized, &call);
    for (ULONG i = call.count; i < kMgmtReserveDepth; ++i) {
        const ULONG type = kReserveTypes[list];
        // Allocation stays outside the synchronised section, which then covers no more than the
        // list insertion. A reserve request has no completion routine, so ScpMgmt_CompleteRequest
        // frees it after use instead of returning it to its list.
        call.request = ScpMgmt_AllocateRequest(type, MgmtDataSize(type), nullptr);
        Iopx_RunSynchronized(AppendReserveSynchronized, &call);
    }
}

void TopUpAllReserves() {
    for (int list : kTopUpOrder) TopUpReserve(list);
}

// ---- Sending to the peer --------------------------------------------------------------------

IopPacketDescriptor* NewMessage(ULONG code, ULONG bodyBytes, ULONG node) {
    IopPacketDescriptor* packet = nullptr;
    const NTSTATUS status = Scp_AllocateIopMessage(code, bodyBytes, &packet);
    // Callers use the packet without a test, so a failed allocation stops the system here rather
    // than returning null.
    if (!NT_SUCCESS(status) || packet == nullptr) {
        VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_MGMNT, STATUS_VLX_NO_MEMORY, static_cast<ULONG>(status));
    }
    packet->node = node;
    return packet;
}

// The fields this service writes start at byte 8 of the body; the first eight bytes are left as
// Scp_AllocateIopMessage delivered them.
std::uint8_t* BodyOf(IopPacketDescriptor* packet) { return Scp_MessageBody(packet).data(); }

// Builds the message a peer-bound request becomes.
IopPacketDescriptor* BuildRequestMessage(const ManagementRequest& r) {
    // The offsets written below are a contract with HandleMessage on the other IOP, which reads
    // the same positions. The request id sits at a different offset in different messages, and the
    // receiver must echo it for the pending request to be found, so a change here needs the same
    // change there.
    const ULONG peer = PeerIop();
    IopPacketDescriptor* p = nullptr;
    std::uint8_t* b = nullptr;
    switch (r.type) {
        case MGMT_REMOVE_IOP: {
            const auto& d = *static_cast<const MgmtRemoveIopData*>(r.data);
            p = NewMessage(MGMT_CODE_REMOVE_IOP, kMgmtBodyRemoveIop, peer);
            b = BodyOf(p);
            wire::StoreU32(b + 8, d.iopId);
            // The complement guards the id: the receiver rejects the message unless word 12 is the
            // exact inverse of word 8. An id of 1, for instance, must be accompanied by
            // 0xFFFFFFFE.
            wire::StoreU32(b + 12, ~d.iopId);
            wire::StoreU32(b + 16, d.removalMode);
            b[20] = 0;  // not a local removal: it comes from the management thread
            // The single byte at 20 pushes the request id to the unaligned offset 21, so it
            // occupies 21 to 24 and the disable flag follows at 25. Both sides go through the wire
            // helpers for this word.
            wire::StoreU32(b + 21, r.requestId);
            b[25] = d.disable;
            break;
        }
        case MGMT_REMOVE_CE: {
            const auto& d = *static_cast<const MgmtRemoveCeData*>(r.data);
            p = NewMessage(MGMT_CODE_REMOVE_CE, kMgmtBodyRemoveCe, peer);
            b = BodyOf(p);
            wire::StoreU32(b + 8, d.ceId);
            wire::StoreU32(b + 12, ~d.ceId);
            wire::StoreU32(b + 16, d.reason);
            wire::StoreU32(b + 20, r.requestId);
            b[24] = d.disable;
            break;
        }
        case MGMT_CSI_LINK_REPORT: {
            const auto& d = *static_cast<const CsiLinkReport*>(r.data);
            p = NewMessage(MGMT_CODE_CSI_LINK_REPORT, kMgmtBodyCsiLinkReport, peer);
            b = BodyOf(p);
            // Of these fields HandleMessage uses the request id, the link and the new state; the
            // reporting IOP, its state, the active IOP and the previous state are carried along
            // but not consulted there.
            wire::StoreU32(b + 8, d.reportingIopId);
            wire::StoreU32(b + 12, d.reportingIopState);
            wire::StoreU32(b + 16, d.activeIopId);
            wire::StoreU32(b + 20, r.requestId);
            wire::StoreU32(b + 24, d.link);
            wire::StoreU32(b + 28, d.previousState);
            wire::StoreU32(b + 32, d.newState);
            break;
        }
        case MGMT_ENABLE_ELEMENT: {
            const auto& d = *static_cast<const MgmtEnableElementData*>(r.data);
            p = NewMessage(MGMT_CODE_ENABLE_ELEMENT, kMgmtBodyEnableElement, peer);
            b = BodyOf(p);
            wire::StoreU32(b + 8, d.elementId);
            wire::StoreU32(b + 12, r.requestId);
            break;
        }
        case MGMT_BOOT_DEVICE_STATE: {
            const auto& d = *static_cast<const MgmtBootDeviceData*>(r.data);
            p = NewMessage(MGMT_CODE_BOOT_DEVICE_STATE, kMgmtBodyBootDeviceState, peer);
            b = BodyOf(p);
            wire::StoreU32(b + 8, d.iopId);
            wire::StoreU32(b + 12, d.bootDeviceState);
            wire::StoreU32(b + 16, r.requestId);
            break;
        }
        case MGMT_TIME_OF_DAY: {
            p = NewMessage(MGMT_CODE_TIME_OF_DAY, kMgmtBodyTimeOfDay, peer);
            b = BodyOf(p);
            LARGE_INTEGER now;
            KeQuerySystemTime(&now);  // the time at sending, not at submission
            wire::StoreU32(b + 8, Mgmt().ownIopId);
            wire::StoreU32(b + 12, Scp_GetActiveIopId());
            wire::StoreU32(b + 16, r.requestId);
            wire::StoreU64(b + 20, static_cast<std::uint64_t>(now.QuadPart));
            break;
        }
        case MGMT_SETTING_MIRROR: {
            const auto& d = *static_cast<const MgmtSettingMirrorData*>(r.data);
            p = NewMessage(MGMT_CODE_SETTING_MIRROR, kMgmtBodySettingMirror, peer);
            b = BodyOf(p);
            wire::StoreU32(b + 8, Mgmt().ownIopId);
            wire::StoreU32(b + 12, Scp_GetActiveIopId());
            wire::StoreU32(b + 16, r.requestId);
            wire::StoreU32(b + 20, d.settingIndex);
            b[24] = d.value;
            break;
        }
        default:
            // CarryOut sends no other type this way, so reaching this means the two switches have
            // drifted apart.
            VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_MGMNT, STATUS_VLX_SCP_INTERNAL_ERROR, r.type);
    }
    return p;
}

// A removal the peer never acknowledged has not been carried out there; every other peer-bound
// request counts an unreachable or silent peer as done.
NTSTATUS UnacknowledgedStatus(const ManagementRequest& r) {
    return (r.type == MGMT_REMOVE_IOP || r.type == MGMT_REMOVE_CE) ? STATUS_VLX_MON_MGMT_PEER_NOT_ACKNOWLEDGED
                                                                    : STATUS_SUCCESS;
}

// Takes over the request: it is either completed here at once or parked on the pending list until
// HandleAcknowledgement or ExpireOverdue unlinks it. The caller must not touch it afterwards.
void SendToPeer(ManagementRequest* r) {
    IopPacketDescriptor* packet = BuildRequestMessage(*r);
    if (!NT_SUCCESS(Scp_SendIopMessage(packet))) {
        // A failed send leaves the packet with the sender, so it is released here. The request
        // then ends with the same status as one whose acknowledgement never came.
        Scp_ReleaseMessage(packet);
        ScpMgmt_CompleteRequest(r, UnacknowledgedStatus(*r));
        return;
    }
    MgmtState& m = Mgmt();
    r->state = MGMT_STATE_TAKEN;
    // The deadline is set before the request becomes visible on the pending list. Sending before
    // inserting loses no acknowledgement, because acknowledgements are matched by this same
    // thread, which cannot reach them until this function has returned.
    r->ackDeadline = Scp_TickNow() + Scp_SecondsToTicks(Scp().block[SCPW_ManagementAckTimer]);
    KIRQL old;
    KeAcquireSpinLock(&m.lock, &old);
    InsertTailList(&m.pending, &r->listLinks);
    KeReleaseSpinLock(&m.lock, old);
}

// ---- Carrying out requests --------------------------------------------------------------------

BOOLEAN EnableSynchronized(PVOID argument) {
    auto* call = static_cast<ElementCall*>(argument);
    call->answer = Mon_EnableElement(call->elementId, FALSE);
    return TRUE;
}

// Up to four values of at most ten digits, each terminated, and one more terminator.
constexpr ULONG kEventStringChars = 4 * 11 + 1;

// Appends the value and its terminator at `used`; answers the new length.
ULONG FormatValue(WCHAR* out, ULONG used, ULONG value, bool hex) {
    // Sixteen characters hold the longest result, 4294967295 with its terminator. A value of 255
    // in hex appends F, F and 0, so the returned length is three larger than the one passed in.
    char text[16];
    std::snprintf(text, sizeof text, hex ? "%X" : "%u", value);
    for (const char* c = text; *c != '\0'; ++c) out[used++] = static_cast<WCHAR>(*c);
    out[used++] = 0;
    return used;
}

NTSTATUS PostEvent(const MonitorEventRecord& record) {
    PVOID body = nullptr;
    // The flag asks for a fresh record instead of the default kind of buffer. If no buffer can be
    // had, the event is given up and the request completes with STATUS_VLX_NO_MEMORY.
    const NTSTATUS got =
        VlxEvtP_GetEventBuffer((record.flags & MON_EVENT_FRESH_BUFFER) ? EVTP_GET_FRESH_RECORD : 0, &body);
    if (!NT_SUCCESS(got) || body == nullptr) return STATUS_VLX_NO_MEMORY;
    VlxEvtP_SetRequiredEventFields(body, Mon().params.IopId, 14, u"VlxMon", kMonitorComponent, record.eventCode, 0);
    ULONG dump[4];
    ULONG dumpWords = 0;
    for (int i = 0; i < 4; ++i) {
        // Selected words are packed together, so their original positions are lost: with just the
        // first and third flag bits set, dump holds data[0] and data[2], dumpWords is 2 and 8
        // bytes are posted.
        if (record.flags & (MON_EVENT_DUMP_DATA1 << i)) dump[dumpWords++] = record.data[i];
    }
    // The printable values are not the same set as the dump words: the first two come from value1
    // and value2, the last two from data[2] and data[3]. One data word can thus appear both as
    // text and in the dump.
    const ULONG values[4] = {record.value1, record.value2, record.data[2], record.data[3]};
    WCHAR strings[kEventStringChars];
    ULONG chars = 0;
    ULONG stringCount = 0;
    for (int i = 0; i < 4; ++i) {
        const bool decimal = (record.flags & (MON_EVENT_DECIMAL_VALUE1 << i)) != 0;
        const bool hex = (record.flags & (MON_EVENT_HEX_VALUE1 << i)) != 0;
        if (!decimal && !hex) continue;
        // If both the decimal and the hex bit are set for a value, decimal wins. The order of
        // values is kept, and unselected ones leave no empty string behind.
        chars = FormatValue(strings, chars, values[i], !decimal);
        ++stringCount;
    }
    // The extra terminator closes the list of strings. Decimal 7 followed by hex 1F gives 7, 0, 1,
    // F, 0, 0: two strings, six characters, 12 bytes.
    if (stringCount != 0) strings[chars++] = 0;
    ULONG postFlags = 0;
    if (record.flags & MON_EVENT_NOT_TO_CES) postFlags |= EVTP_POST_NOT_TO_CES;
    if (record.flags & MON_EVENT_NOT_TO_NT_LOG) postFlags |= EVTP_POST_NOT_TO_NT_LOG;
    const NTSTATUS posted = VlxEvtP_PostEventBuffer(
        postFlags, body, 0, 0, dumpWords * 4, dumpWords != 0 ? dump : nullptr, stringCount,
        chars * static_cast<ULONG>(sizeof(WCHAR)), stringCount != 0 ? strings : nullptr);
    // An invalid argument means the record built above was malformed, which is an internal error
    // and stops the system. Other posting failures are dropped and the request still counts as
    // done.
    if (posted == STATUS_VLX_INVALID_ARGUMENT) {
        VlxFh_BugCheck(kMonitorComponent, __LINE__, SCP_SRC_MGMNT, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED,
                       static_cast<ULONG>(posted));
    }
    return STATUS_SUCCESS;
}

NTSTATUS WriteRegistry(const MgmtRegistryWriteData& d) {
    // The names are the submitter's: terminate them inside their fields whatever was written there.
    WCHAR key[kMgmtRegistryNameChars];
    WCHAR name[kMgmtRegistryNameChars];
    // The whole fixed-size field is copied and then cut in the local copy, since the request's
    // data is const here.
    std::memcpy(key, d.keyPath, sizeof key);
    std::memcpy(name, d.valueName, sizeof name);
    key[kMgmtRegistryNameChars - 1] = 0;
    name[kMgmtRegistryNameChars - 1] = 0;
    ULONG value = d.value;
    const NTSTATUS status = RtlWriteRegistryValue(RTL_REGISTRY_CONTROL, key, name, REG_DWORD, &value, sizeof value);
    // The detailed registry status is folded into one I/O failure code, so a completion routine
    // learns that the write failed but not why.
    return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_VLX_IO_FAILURE;
}

// Runs on the management thread with a request already off the submit queue. Each case either
// completes the request or hands it to SendToPeer, and either may free it, so nothing may use r
// after the call.
void CarryOut(ManagementRequest* r) {
    ++Mgmt().requestsCarriedOut;
    switch (r->type) {
        case MGMT_EVENT:
            ScpMgmt_CompleteRequest(r, PostEvent(*static_cast<const MonitorEventRecord*>(r->data)));
            return;
        case MGMT_REGISTRY_WRITE:
            ScpMgmt_CompleteRequest(r, WriteRegistry(*static_cast<const MgmtRegistryWriteData*>(r->data)));
            return;
        case MGMT_ENABLE_ELEMENT: {
            // The element is enabled locally first. If that is refused, the request fails and the
            // peer is never told, so the peer does not enable an element this IOP turned down.
            ElementCall call{static_cast<const MgmtEnableElementData*>(r->data)->elementId, 0, 0, 0, FALSE, 0};
            Iopx_RunSynchronized(EnableSynchronized, &call);
            if (!call.answer) {
                ScpMgmt_CompleteRequest(r, STATUS_VLX_IO_FAILURE);
                return;
            }
            SendToPeer(r);
            return;
        }
        case MGMT_BOOT_DEVICE_STATE:
            // A peer below JOINING is not sent the state and the request counts as done. The test
            // depends on the numeric order of the IOP states.
            if (Mon_StateOf(PeerIop()) < IOP_STATE_JOINING) {
                ScpMgmt_CompleteRequest(r, STATUS_SUCCESS);
                return;
            }
            SendToPeer(r);
            return;
        case MGMT_REMOVE_IOP:
        case MGMT_REMOVE_CE:
        case MGMT_CSI_LINK_REPORT:
        case MGMT_TIME_OF_DAY:
        case MGMT_SETTING_MIRROR:
            SendToPeer(r);
            return;
        default:
            VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_MGMNT, STATUS_VLX_SCP_INTERNAL_ERROR, r->type);
    }
}

// ---- Received messages ----------------------------------------------------------------------

void Reject(IopPacketDescriptor* packet, ULONG parameter) {
    MgmtState& m = Mgmt();
    ++m.messagesRejected;
    m.lastRejectParameter = parameter;
    // The sender's node is read from the packet, so the failure report has to come before the
    // release. Reject consumes the packet; HandleMessage must return straight after it, or the
    // packet would be released twice.
    VlxFh_ProviderCommFailureEx(kScpComponent, packet->node, STATUS_VLX_SCP_BAD_MANAGEMENT_MESSAGE, parameter, 0);
    Scp_ReleaseMessage(packet);
}

// Used for the acknowledgement of an IOP removal. A packet with a completion routine is given back
// by that routine, and the event then lets the waiting management thread go on with the removal.
void AckSentCompletion(IopPacketDescriptor* packet) {
    VlxIopx_DeallocatePacketResources(packet);
    KeSetEvent(&Mgmt().ackSentEvent, 0, FALSE);
}

// Sends the acknowledgement of `requestId` to `node`; `completion` (may be null) gets the packet.
void Acknowledge(ULONG node, ULONG requestId, NTSTATUS status, IopxCompletionRoutine completion) {
    IopPacketDescriptor* ack = NewMessage(MGMT_CODE_ACKNOWLEDGEMENT, kMgmtBodyAcknowledgement, node);
    std::uint8_t* b = BodyOf(ack);
    wire::StoreU32(b + 8, requestId);
    wire::StoreU32(b + 12, static_cast<ULONG>(status));
    ack->completion = completion;
    // When the send fails, the packet is released here and nothing in this function sets the
    // event, so a caller waiting for ackSentEvent goes on once its wait times out. The peer gets
    // no answer and its request expires.
    if (!NT_SUCCESS(Scp_SendIopMessage(ack))) {
        Scp_ReleaseMessage(ack);
        return;
    }
    ++Mgmt().acknowledgementsSent;
}

BOOLEAN CsiReportSynchronized(PVOID argument) {
    auto* call = static_cast<ElementCall*>(argument);
    const ULONG link = call->elementId;
    const ULONG newState = call->a;
    const ULONG own = Mgmt().ownIopId;
    // Only a CE-IOP link of another IOP, and only a state links can have.
    if (!ElementIsCeIopLink(link) || LinkIop(link) == own || newState < LINK_STATE_FAULTED ||
        newState > LINK_STATE_ACTIVE) {
        call->answer = FALSE;
        return TRUE;
    }
    const ULONG ownState = Mon_StateOfSynch(own);
    const bool ownOutOfService = ownState == IOP_STATE_FAULTED || ownState == IOP_STATE_DISABLED ||
                                 ownState == IOP_STATE_SHUTDOWN || ownState == IOP_STATE_OFFLINE;
    // An IOP that is itself out of service still takes a report that a link is offline or worse,
    // but not one that would raise the link above OFFLINE. The report is answered TRUE in both
    // cases, so it is acknowledged even when the state was left alone.
    if (!ownOutOfService || newState <= LINK_STATE_OFFLINE) Mon_SetElementState(link, newState);
    call->answer = TRUE;
    return TRUE;
}

BOOLEAN RemoveCeSynchronized(PVOID argument) {
    auto* call = static_cast<ElementCall*>(argument);
    call->status = Scp_RemoveCe(call->elementId, call->a);
    // Only an element that was removed is disabled: an id the removal refused names no element.
    if (call->status == STATUS_SUCCESS && call->b == 1) Scp_DisableElement(call->elementId);
    return TRUE;
}

BOOLEAN RemoveIopSynchronized(PVOID argument) {
    auto* call = static_cast<ElementCall*>(argument);
    // Records whether the acknowledgement had gone out or the wait merely ran out. This works
    // because ackSentEvent is a notification event, which stays set after the wait it satisfied.
    Mgmt().lastIopRemovalAfterAckSent = KeReadStateEvent(&Mgmt().ackSentEvent) != 0;
    call->status = Scp_RemoveIop(call->elementId, call->a, static_cast<UCHAR>(call->c), 0);
    if (call->status == STATUS_SUCCESS && call->b == 1) Scp_DisableElement(call->elementId);
    return TRUE;
}

ULONG* SettingWord(ULONG index) {
    // The order must match kNames in SettingName, since the same index selects the word in memory
    // and the registry value. Index 4 is the last valid one; from 5 on both functions answer null.
    static constexpr ScpWord kWords[] = {SCPW_Ce1AutoBoot, SCPW_Ce2AutoBoot, SCPW_Ce1AutoSynch, SCPW_Ce2AutoSynch,
                                         SCPW_IlsOverride};
    return index < 5 ? &Scp().block[kWords[index]] : nullptr;
}
const WCHAR* SettingName(ULONG index) {
    static constexpr const WCHAR* kNames[] = {u"Ce1AutoBoot", u"Ce2AutoBoot", u"Ce1AutoSynch", u"Ce2AutoSynch",
                                              u"IlsOverride"};
    return index < 5 ? kNames[index] : nullptr;
}

// Stops one short of the field so that a terminator always fits: a longer name is cut, and a null
// pointer gives an empty name. The rest of the field is cleared, leaving nothing stale behind the
// text.
void CopyName(WCHAR (&to)[kMgmtRegistryNameChars], const WCHAR* from) {
    int i = 0;
    for (; from != nullptr && from[i] != 0 && i < kMgmtRegistryNameChars - 1; ++i) to[i] = from[i];
    for (; i < kMgmtRegistryNameChars; ++i) to[i] = 0;
}

void WriteSettingThroughService(ULONG index, ULONG value) {
    // Allocates instead of drawing on the reserve, so a mirrored setting is not silently skipped
    // when the reserve is empty. The caller is the management thread, which has already drained
    // the submit queue on this pass, so the write takes place on a later one.
    ManagementRequest* r = ScpMgmt_AllocateRequest(MGMT_REGISTRY_WRITE, sizeof(MgmtRegistryWriteData), nullptr);
    auto& d = *static_cast<MgmtRegistryWriteData*>(r->data);
    CopyName(d.keyPath, u"Brenmoor\\SCP");
    CopyName(d.valueName, SettingName(index));
    d.value = value;
    const NTSTATUS status = ScpMgmt_SubmitRequest(r);
    if (!NT_SUCCESS(status)) {
        VlxFh_BugCheck(kMonitorComponent, __LINE__, SCP_SRC_MGMNT, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED,
                       static_cast<ULONG>(status));
    }
}

// Complete the pending request the acknowledgement names; one that expired is no longer there.
void HandleAcknowledgement(ULONG requestId, NTSTATUS status) {
    MgmtState& m = Mgmt();
    ManagementRequest* found = nullptr;
    KIRQL old;
    // The lock covers the search and the unlinking. Completion comes after it is released, because
    // a completion routine may allocate a request, and NextRequestId takes this same lock.
    KeAcquireSpinLock(&m.lock, &old);
    for (PLIST_ENTRY e = m.pending.Flink; e != &m.pending; e = e->Flink) {
        auto* r = CONTAINING_RECORD(e, ManagementRequest, listLinks);
        if (r->requestId == requestId) {
            RemoveEntryList(e);
            found = r;
            break;
        }
    }
    KeReleaseSpinLock(&m.lock, old);
    if (found == nullptr) {
        // An acknowledgement without a pending request is counted and otherwise ignored; this also
        // covers a second acknowledgement of the same request.
        ++m.lateAcknowledgements;
        return;
    }
    ScpMgmt_CompleteRequest(found, status);
}

// Handles one message from the peer and releases it on every path. Every field is read only after
// the body is known to hold it.
void HandleMessage(IopPacketDescriptor* packet) {
    MgmtState& m = Mgmt();
    ++m.messagesHandled;
    const std::span<const std::uint8_t> body = Scp_MessageBody(static_cast<const IopPacketDescriptor*>(packet));
    const ULONG code = Scp_MessageCode(packet);
    const ULONG sender = packet->node;
    // u32 does no bounds check of its own, so each case must call holds with the full body size
    // before reading a field.
    auto holds = [&](ULONG bytes) { return body.size() >= bytes; };
    auto u32 = [&](ULONG offset) { return wire::LoadU32(body.data() + offset); };

    switch (code) {
        case MGMT_CODE_CSI_LINK_REPORT: {
            if (!holds(kMgmtBodyCsiLinkReport)) return Reject(packet, STATUS_VLX_SCP_CSI_REPORT_REFUSED);
            ElementCall call{u32(24), u32(32), 0, 0, FALSE, 0};
            const ULONG requestId = u32(20);
            Iopx_RunSynchronized(CsiReportSynchronized, &call);
            // A refused report is rejected without an acknowledgement. On the sending side the
            // request then runs to its deadline.
            if (!call.answer) return Reject(packet, STATUS_VLX_SCP_CSI_REPORT_REFUSED);
            Acknowledge(sender, requestId, STATUS_SUCCESS, nullptr);
            break;
        }
        case MGMT_CODE_REMOVE_CE: {
            if (!holds(kMgmtBodyRemoveCe)) return Reject(packet, 0);
            const ULONG ce = u32(8);
            // The complement is checked along with the range, so a damaged id cannot pick the
            // wrong element. The upper bound takes in ELEMENT_ID_ACTIVE_CES as well as the single
            // CEs.
            if (ce < ELEMENT_ID_CE1 || ce > ELEMENT_ID_ACTIVE_CES || u32(12) != ~ce) return Reject(packet, 0);
            ElementCall call{ce, u32(16), body[24], 0, FALSE, 0};
            // Acknowledged before the removal runs, so the success status tells the peer that the
            // message was accepted, not how the removal ended.
            Acknowledge(sender, u32(20), STATUS_SUCCESS, nullptr);
            Iopx_RunSynchronized(RemoveCeSynchronized, &call);
            break;
        }
        case MGMT_CODE_REMOVE_IOP: {
            if (!holds(kMgmtBodyRemoveIop)) return Reject(packet, 0);
            const ULONG iop = u32(8);
            if (iop < ELEMENT_ID_IOP1 || iop > ELEMENT_ID_ACTIVE_IOPS || u32(12) != ~iop) return Reject(packet, 0);
            const ULONG requestId = wire::LoadU32(body.data() + 21);
            // An active IOP refuses its own removal unless the request comes from an IOP that is
            // active too. The refusal is sent as the acknowledgement's status, so the sender's
            // request completes at once instead of expiring.
            if (iop == m.ownIopId && Mon_StateOf(m.ownIopId) == IOP_STATE_ACTIVE &&
                (!ElementIsIop(sender) || Mon_StateOf(sender) != IOP_STATE_ACTIVE)) {
                Acknowledge(sender, requestId, STATUS_VLX_MON_ACTIVE_IOP_REFUSES_REMOVAL, nullptr);
                break;
            }
            // The acknowledgement leaves before this IOP may take itself or its links out of service.
            KeClearEvent(&m.ackSentEvent);
            Acknowledge(sender, requestId, STATUS_SUCCESS, AckSentCompletion);
            LARGE_INTEGER wait;
            // The timer word is in seconds and the wait in units of 100 nanoseconds, negative for
            // a relative time: 2 seconds becomes -20,000,000. The bound ensures that a lost
            // completion delays the removal but does not block it.
            wait.QuadPart = -static_cast<LONGLONG>(Scp().block[SCPW_IopXmitCompletionTimer]) * 10'000'000LL;
            KeWaitForSingleObject(&m.ackSentEvent, Executive, KernelMode, FALSE, &wait);
            ElementCall call{iop, u32(16), body[25], body[20], FALSE, 0};
            Iopx_RunSynchronized(RemoveIopSynchronized, &call);
            break;
        }
        case MGMT_CODE_ENABLE_ELEMENT: {
            if (!holds(kMgmtBodyEnableElement)) return Reject(packet, 0);
            ElementCall call{u32(8), 0, 0, 0, FALSE, 0};
            Iopx_RunSynchronized(EnableSynchronized, &call);
            Acknowledge(sender, u32(12), STATUS_SUCCESS, nullptr);
            break;
        }
        case MGMT_CODE_BOOT_DEVICE_STATE: {
            if (!holds(kMgmtBodyBootDeviceState)) return Reject(packet, 0);
            ScpState& scp = Scp();
            // The slot follows the node the message came from, not the id it claims.
            if (ElementIsIop(sender)) {
                const ULONG senderState = Mon_StateOf(sender);
                // A sender that is neither joining nor active has its state ignored, yet the
                // message is still acknowledged below.
                if (senderState == IOP_STATE_JOINING || senderState == IOP_STATE_ACTIVE) {
                    scp.block[sender == ELEMENT_ID_IOP1 ? SCPW_Iop1BootDeviceState : SCPW_Iop2BootDeviceState] = u32(12);
                }
            }
            // Acts on the active IOP alone, and only when neither slot holds 2. The slots are read
            // after the update above, so the message just received can be the one that triggers
            // the shutdown.
            if (Scp_GetActiveIopId() == m.ownIopId && scp.block[SCPW_Iop1BootDeviceState] != 2 &&
                scp.block[SCPW_Iop2BootDeviceState] != 2) {
                ULONG mask = 0;
                for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
                    // Collects the CEs that are booting or further on, by the numeric order of the
                    // CE states. An empty mask starts no shutdown.
                    if (Mon_StateOf(ce) >= CE_STATE_BOOTING) mask |= CeMaskBit(ce);
                }
                if (mask != 0) Mon_StartCeOsShutdown(mask);
            }
            Acknowledge(sender, u32(16), STATUS_SUCCESS, nullptr);
            break;
        }
        case MGMT_CODE_TIME_OF_DAY: {
            if (!holds(kMgmtBodyTimeOfDay)) return Reject(packet, 0);
            Tod_PeerTimeOfDay(packet);
            Acknowledge(sender, u32(16), STATUS_SUCCESS, nullptr);
            break;
        }
        case MGMT_CODE_SETTING_MIRROR: {
            if (!holds(kMgmtBodySettingMirror)) return Reject(packet, 0);
            const ULONG index = u32(20);
            ULONG* word = SettingWord(index);
            // Checked before anything is stored, so an unknown index changes neither the block nor
            // the registry.
            if (word == nullptr) return Reject(packet, 0);
            const ULONG value = body[24];
            *word = value;
            WriteSettingThroughService(index, value);
            // Turning the override off may also set the ClsMode word, but only if no CE is active,
            // no CE boot is in progress by the protocol flags, and the product flag tested below
            // is set.
            if (index == MGMT_SETTING_ILS_OVERRIDE && value == 0) {
                const bool ceActive = Mon_StateOf(ELEMENT_ID_CE1) >= CE_STATE_ACTIVE ||
                                      Mon_StateOf(ELEMENT_ID_CE2) >= CE_STATE_ACTIVE ||
                                      Mon_StateOf(ELEMENT_ID_CE3) >= CE_STATE_ACTIVE;
                if (!ceActive && (Scp_ProtocolFlags() & SCP_PROTOCOL_CE_BOOT) == 0 &&
                    (Mon().params.ProductFlags & 0x10) != 0) {
                    Scp().block[SCPW_ClsMode] = 1;
                }
            }
            Acknowledge(sender, u32(16), STATUS_SUCCESS, nullptr);
            break;
        }
        case MGMT_CODE_ACKNOWLEDGEMENT: {
            if (!holds(kMgmtBodyAcknowledgement)) return Reject(packet, 0);
            // An acknowledgement is not itself acknowledged, otherwise the two IOPs would answer
            // each other without end.
            HandleAcknowledgement(u32(8), static_cast<NTSTATUS>(u32(12)));
            break;
        }
        default:
            return Reject(packet, 0);
    }
    Scp_ReleaseMessage(packet);
}

// ---- Expiry and the thread --------------------------------------------------------------------

void ExpireOverdue() {
    MgmtState& m = Mgmt();
    // Each pass unlinks at most one request; the pending list is finite, so this ends.
    for (;;) {
        // The clock is read again on each pass, so requests that become overdue while others are
        // being completed are caught too.
        const ULONGLONG now = Scp_TickNow();
        ManagementRequest* expired = nullptr;
        KIRQL old;
        KeAcquireSpinLock(&m.lock, &old);
        for (PLIST_ENTRY e = m.pending.Flink; e != &m.pending; e = e->Flink) {
            auto* r = CONTAINING_RECORD(e, ManagementRequest, listLinks);
            // The comparison is strict: a request whose deadline equals the current tick gets
            // until the next one.
            if (r->ackDeadline < now) {
                RemoveEntryList(e);
                expired = r;
                break;
            }
        }
        KeReleaseSpinLock(&m.lock, old);
        if (expired == nullptr) return;
        // Completed with the lock released, since a completion routine may allocate a request and
        // so take that lock. The scan then restarts from the head because the list may have
        // changed meanwhile.
        ScpMgmt_CompleteRequest(expired, UnacknowledgedStatus(*expired));
    }
}

void TimeSampleDpc(KDPC*, PVOID, PVOID, PVOID) { Iopx_RunSynchronized(Tod_TakeSampleSynch, nullptr); }

void ScpMgmt_Thread(PVOID) {
    if (Mon().params.DisableRealTimeThreads == 0) KeSetPriorityThread(KeGetCurrentThread(), kManagementThreadPriority);
    MgmtState& m = Mgmt();
    m.threadRunning = true;
    Mon().managementRunning = true;
    PKEVENT wake = Scp_QueueEvent(SCP_QUEUE_MANAGEMENT);
    for (;;) {
        LARGE_INTEGER timeout;
        // A wake-up interval of 0 would keep the thread running at priority 21: one second at least.
        const ULONG seconds = Scp().block[SCPW_ManagementThreadWakeupInterval];
        // Relative wait in 100-nanosecond units: an interval of 5 seconds gives -50,000,000. The
        // timeout result is not examined, because a timed-out pass does the same work as a
        // signalled one.
        timeout.QuadPart = -static_cast<LONGLONG>(seconds != 0 ? seconds : 1) * 10'000'000LL;
        KeWaitForSingleObject(wake, Executive, KernelMode, FALSE, &timeout);

        // Takes one request per synchronised section and carries it out outside it, so sending,
        // registry writes and event posting do not run synchronised with the transports. Requests
        // queued meanwhile are picked up by the same loop.
        for (;;) {
            TakeCall call{0, nullptr};
            Iopx_RunSynchronized(TakeNextSynchronized, &call);
            if (call.request == nullptr) break;
            CarryOut(call.request);
        }
        // Clears the wake-up event under the queue's lock when it finds the queue empty.
        while (IopPacketDescriptor* packet = Scp_TakeManagementMessage()) HandleMessage(packet);

        // Queuing a DPC that is still queued has no effect, so a slow DPC does not pile up
        // samples.
        KeInsertQueueDpc(&m.timeSampleDpc, nullptr, nullptr);
        TopUpAllReserves();
        // Runs after the received messages are handled, so an acknowledgement that has already
        // arrived is matched to its request before the deadline is applied.
        ExpireOverdue();
        if (Tod_Check()) {
            // The submit queue has already been drained on this pass, so this request goes out on
            // a later one. BuildRequestMessage reads the clock again then and does not send the
            // time stored here.
            ManagementRequest* r = ScpMgmt_AllocateRequest(MGMT_TIME_OF_DAY, sizeof(MgmtTimeOfDayData), nullptr);
            LARGE_INTEGER now;
            KeQuerySystemTime(&now);
            static_cast<MgmtTimeOfDayData*>(r->data)->systemTime = static_cast<ULONGLONG>(now.QuadPart);
            const NTSTATUS status = ScpMgmt_SubmitRequest(r);
            if (!NT_SUCCESS(status)) {
                VlxFh_BugCheck(kMonitorComponent, __LINE__, SCP_SRC_MGMNT, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED,
                               static_cast<ULONG>(status));
            }
        }
    }
}

}  // namespace

MgmtState& Mgmt() { return platform::CurrentImageData<MgmtState>(); }

void ScpMgmt_Initialize() {
    MgmtState& m = Mgmt();
    // A second call would reset list heads that may hold requests, so it stops the system.
    if (m.initialized) VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_MGMNT, STATUS_VLX_SCP_INTERNAL_ERROR, 0);
    m.ownIopId = Mon().params.IopId;
    // Starts at 1 because a zero sequence marks an invalid id. The id and the lock must be ready
    // before the first top-up, which already allocates requests.
    m.sequence = 1;
    KeInitializeSpinLock(&m.lock);
    InitializeListHead(&m.submitQueue);
    InitializeListHead(&m.pending);
    for (int i = 0; i < kMgmtReserveLists; ++i) {
        InitializeListHead(&m.reserve[i]);
        m.reserveCount[i] = 0;
    }
    KeInitializeEvent(&m.ackSentEvent, NotificationEvent, FALSE);
    // From here on ScpMgmt_TakeReservedRequest looks at the lists and
    // ScpMgmt_WriteRegistryDwordSynch goes through the service, so the list heads must be set up
    // first.
    m.initialized = true;
    TopUpAllReserves();
    KeInitializeDpc(&m.timeSampleDpc, TimeSampleDpc, nullptr);
    // Binds the time sample to processor 0. The DPC has to be ready before the thread is created,
    // because the thread queues it on its first pass.
    KeSetTargetProcessorDpc(&m.timeSampleDpc, 0);

    HANDLE thread = nullptr;
    if (!NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ScpMgmt_Thread, nullptr))) {
        VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_MGMNT, STATUS_VLX_SCP_INTERNAL_ERROR, 0);
    }
    // Closing the handle does not end the thread; it only drops a reference nobody here needs.
    ZwClose(thread);
}

ManagementRequest* ScpMgmt_AllocateRequest(ULONG type, ULONG dataSize, ScpMgmtCompletion completion) {
    // Never smaller than the type's data: the thread reads the whole of it.
    const ULONG dataBytes = dataSize > MgmtDataSize(type) ? dataSize : MgmtDataSize(type);
    const ULONG bytes = static_cast<ULONG>(sizeof(ManagementRequest)) + dataBytes;
    // Header and data share one block, so a single ExFreePool releases both and data must never be
    // freed by itself.
    auto* r = static_cast<ManagementRequest*>(VlxMon_AllocateNonPagedPoolWithTag(bytes, kMonPoolTag, 1));
    if (r == nullptr) VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_MGMNT, STATUS_VLX_NO_MEMORY, bytes);
    // Clearing the whole block means a field the submitter leaves unset is read as zero.
    std::memset(r, 0, bytes);
    r->requestId = NextRequestId();
    r->type = type;
    r->completion = completion;
    r->data = reinterpret_cast<UCHAR*>(r) + sizeof(ManagementRequest);
    return r;
}

NTSTATUS ScpMgmt_SubmitRequest(ManagementRequest* request) {
    SubmitCall call{request, STATUS_VLX_INVALID_ARGUMENT};
    Iopx_RunSynchronized(SubmitSynchronized, &call);
    return call.status;
}

// For callers already running synchronised with the transports; others use ScpMgmt_SubmitRequest,
// which enters that section itself.
NTSTATUS ScpMgmt_SubmitReservedRequest(ManagementRequest* request) { return CheckAndQueue(request); }

ManagementRequest* ScpMgmt_TakeReservedRequest(ULONG type) {
    MgmtState& m = Mgmt();
    const int list = ReserveIndex(type);
    // The flag is tested first because the list heads are not set up before initialisation. The
    // caller must be synchronised with the transports, as the list and its count are changed
    // without a lock.
    if (!m.initialized || list < 0 || IsListEmpty(&m.reserve[list])) return nullptr;
    --m.reserveCount[list];
    return CONTAINING_RECORD(RemoveHeadList(&m.reserve[list]), ManagementRequest, listLinks);
}

void ScpMgmt_CompleteRequest(ManagementRequest* request, NTSTATUS status) {
    // Without a completion routine the request is freed and its status is lost. With one,
    // ownership passes to the routine, which may free the request, so it is not touched after the
    // call.
    if (request->completion == nullptr) {
        FreeRequest(request);
        return;
    }
    request->state = MGMT_STATE_COMPLETED;
    request->completionStatus = status;
    request->completion(request);
}

NTSTATUS ScpMgmt_QueueEventSynch(const MonitorEventRecord& record) {
    ManagementRequest* r = ScpMgmt_TakeReservedRequest(MGMT_EVENT);
    if (r == nullptr) {
        // With the reserve empty the event is dropped, counted, and still reported as success, so
        // callers cannot tell a skipped event by the status.
        ++Mgmt().eventsSkipped;
        return STATUS_SUCCESS;
    }
    *static_cast<MonitorEventRecord*>(r->data) = record;
    return ScpMgmt_SubmitReservedRequest(r);
}

NTSTATUS ScpMgmt_QueueEvent(const MonitorEventRecord& record) {
    // At PASSIVE_LEVEL the request is allocated, which spares the reserve for callers at raised
    // IRQL. Above that a reserved one is used, and an empty reserve skips the event. This function
    // enters the synchronised section itself; callers already inside it use
    // ScpMgmt_QueueEventSynch.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        ManagementRequest* r = ScpMgmt_AllocateRequest(MGMT_EVENT, sizeof(MonitorEventRecord), nullptr);
        *static_cast<MonitorEventRecord*>(r->data) = record;
        return ScpMgmt_SubmitRequest(r);
    }
    TakeCall call{MGMT_EVENT, nullptr};
    Iopx_RunSynchronized(TakeReservedSynchronized, &call);
    if (call.request == nullptr) {
        ++Mgmt().eventsSkipped;
        return STATUS_SUCCESS;
    }
    *static_cast<MonitorEventRecord*>(call.request->data) = record;
    return ScpMgmt_SubmitRequest(call.request);
}

NTSTATUS ScpMgmt_WriteRegistryDwordSynch(PCWSTR keyPath, PCWSTR valueName, ULONG value) {
    if (!Mgmt().initialized) {
        // The SCP's start repairs persisted states before the service exists: written at once,
        // and a failed write leaves the older value as a skipped request would.
        const NTSTATUS written =
            RtlWriteRegistryValue(RTL_REGISTRY_CONTROL, keyPath, valueName, REG_DWORD, &value, sizeof value);
        if (!NT_SUCCESS(written)) DbgPrint("VLXMON: MGMNT: registry write failed, status 0x%08X\n", static_cast<ULONG>(written));
        return STATUS_SUCCESS;
    }
    ManagementRequest* r = ScpMgmt_TakeReservedRequest(MGMT_REGISTRY_WRITE);
    if (r == nullptr) return STATUS_SUCCESS;  // the registry keeps its older value
    auto& d = *static_cast<MgmtRegistryWriteData*>(r->data);
    // The names are copied into the request, so the caller's strings need not outlive this call
    // even though the write happens later on the management thread.
    CopyName(d.keyPath, keyPath);
    CopyName(d.valueName, valueName);
    d.value = value;
    return ScpMgmt_SubmitReservedRequest(r);
}

NTSTATUS ScpMgmt_SubmitCsiLinkReportSynch(const CsiLinkReport& report) {
    ManagementRequest* r = ScpMgmt_TakeReservedRequest(MGMT_CSI_LINK_REPORT);
    if (r == nullptr) return STATUS_SUCCESS;  // no report
    *static_cast<CsiLinkReport*>(r->data) = report;
    return ScpMgmt_SubmitReservedRequest(r);
}
