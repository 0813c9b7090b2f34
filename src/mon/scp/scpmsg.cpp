// SCP control messages: hand-over into the SCP's queues, sorting of the peer IOP's messages,
// rejection of messages that arrive where they have no business, and sending to the peer IOP.
//
// The queue locks and the CE DPC list's lock are last in the monitor's lock order (mon/mon.h):
// held only to link or unlink, never while synchronised with the transports.
//
// Nothing here trusts a received body beyond its buffer: the code and every word are read only
// when the body, as the header's length and the data1 buffer both allow, holds them whole. A body
// too short to hold a code is taken as code 0, which no rule routes anywhere special.
#include "src/mon/scp/scpmsg.h"

#include <cstring>

#include "include/ce_control.h"
#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "platform/nt/dbg.h"
#include "platform/nt/rtl.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scpce.h"
#include "src/mon/scp/scptod.h"

namespace {

constexpr ULONG kScpComponent = 25;
constexpr ULONG kMonitorComponent = 18;
// Event of an invalid IOP message: argument 1 in decimal, dump word 1.
constexpr ULONG kInvalidIopMessageEventFlags = 0x404;

ULONG UsableBytes(const BufferDescriptor& buffer) {
    return (buffer.kind == BUFFER_KIND_NONE || buffer.buffer == nullptr) ? 0 : buffer.lengthBytes;
}

ScpMessageQueue& Queue(ScpQueueId id) {
    if (static_cast<ULONG>(id) >= kScpQueueCount) {
        VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_MSG, STATUS_VLX_SCP_INTERNAL_ERROR, id);
    }
    return ScpMsg().queues[id];
}

IopPacketDescriptor* FromLinks(PLIST_ENTRY entry) {
    return reinterpret_cast<IopPacketDescriptor*>(reinterpret_cast<PUCHAR>(entry) -
                                                  offsetof(IopPacketDescriptor, listLinks));
}

// Codes of a CE synchronisation run, which the CE pair (node 5) never sends.
bool IsCeSynchCode(ULONG code) {
    return (code >= 8 && code <= 17) || code == 26 || code == 43 || code == 44 || code == 45 || code == 50 ||
           code == 51 || code == 53;
}

// ---- Sorting of the peer's messages ----

enum class PeerRoute { Queue, ControlThread, InvalidCounted, InvalidReported, Release };

struct PeerDecision {
    ULONG code;
    ULONG flags;  // protocol flags as read synchronised
    PeerRoute route;
    ScpQueueId queue;
};

bool IsJoinRequest(ULONG code) {
    return code == 5 || code == 7 || code == 9 || code == 11 || code == 14 || code == 16 || code == 18;
}
bool IsJoinReply(ULONG code) {
    return code == 6 || code == 8 || code == 10 || code == 12 || code == 13 || code == 15 || code == 17;
}

void Decide(PeerDecision& d) {
    const ULONG code = d.code;
    const ULONG flags = d.flags;
    auto to = [&d](ScpQueueId q) {
        d.route = PeerRoute::Queue;
        d.queue = q;
    };
    if (code >= 1 && code <= 4) {
        if (flags & SCP_PROTOCOL_IOP_INIT) return to(SCP_QUEUE_IOP_INIT);
        d.route = code == 1 ? PeerRoute::ControlThread : PeerRoute::InvalidCounted;
    } else if (IsJoinRequest(code)) {
        if (flags & SCP_PROTOCOL_JOIN_MERGE) return to(SCP_QUEUE_MERGE);
        d.route = code == 5 ? PeerRoute::ControlThread : PeerRoute::InvalidCounted;
    } else if (IsJoinReply(code)) {
        if (flags & SCP_PROTOCOL_JOIN_MERGE) return to(SCP_QUEUE_JOIN);
        d.route = PeerRoute::InvalidCounted;
    } else if (code >= 19 && code <= 27) {
        if (flags & SCP_PROTOCOL_CE_BOOT) return to(SCP_QUEUE_BOOT_IOP_MESSAGES);
        d.route = code == 19 ? PeerRoute::ControlThread : PeerRoute::InvalidReported;
    } else if (code >= SCP_CODE_FIRST_MANAGEMENT && code <= SCP_CODE_LAST_MANAGEMENT) {
        to(SCP_QUEUE_MANAGEMENT);
    } else if (code >= 36 && code <= 44) {
        if (flags & SCP_PROTOCOL_CE_SYNCH) return to(SCP_QUEUE_SYNCH_IOP_MESSAGES);
        d.route = code == 41 ? PeerRoute::Release : code == 36 ? PeerRoute::ControlThread : PeerRoute::InvalidReported;
    } else if (code == SCP_CODE_STATUS_KEEPALIVE) {
        d.route = PeerRoute::ControlThread;
    } else {
        d.route = PeerRoute::InvalidReported;
    }
}

// The CE boot and synchronisation decisions must agree with the flag bits the fault handler and
// the transport's interrupt path see, so every decision is made synchronised with the transport.
BOOLEAN DecideSynchronized(PVOID context) {
    auto& d = *static_cast<PeerDecision*>(context);
    d.flags = ScpMsg().protocolFlags;
    Decide(d);
    return TRUE;
}

// ---- The DPCs ----


// Only an element of the state table can be active; the group nodes (4, 5, 20, 21) never are.
bool ElementActiveSynch(ULONG node) {
    if (!ElementIsCe(node) && !ElementIsIop(node)) return false;
    return static_cast<ULONG>(Mon_GetElementState(node, 1)) >= ELEMENT_STATE_ACTIVE;
}

struct UrgentCall {
    ULONG sendingNode;
    ULONG value;
};

BOOLEAN UrgentSynchronized(PVOID context) {
    const auto& call = *static_cast<UrgentCall*>(context);
    if (ElementActiveSynch(Scp_OwnIopId()) && ElementActiveSynch(call.sendingNode)) Scp_UrgentExchange(call.value);
    return TRUE;
}

void UrgentDpc(KDPC*, PVOID, PVOID argument1, PVOID) {
    auto* packet = static_cast<IopPacketDescriptor*>(argument1);
    UrgentCall call{packet->node, 0};
    // A request too short to carry its value asks for nothing.
    if (Scp_MessageWord(packet, 2, &call.value)) Iopx_RunSynchronized(UrgentSynchronized, &call);
    Scp_ReleaseMessage(packet);
}

void CeDpc(KDPC*, PVOID, PVOID, PVOID) {
    ScpMessageState& s = ScpMsg();
    for (;;) {
        IopPacketDescriptor* packet = nullptr;
        KIRQL old;
        KeAcquireSpinLock(&s.ceDpcLock, &old);
        if (!IsListEmpty(&s.ceDpcList)) packet = FromLinks(RemoveHeadList(&s.ceDpcList));
        KeReleaseSpinLock(&s.ceDpcLock, old);
        if (packet == nullptr) return;
        InitializeListHead(&packet->listLinks);
        const ULONG code = Scp_MessageCode(packet);
        if (code == CE_CONTROL_TIME_OF_DAY) {
            ++ScpMsg().ceTimeOfDayMessages;
            Tod_CeTimeOfDay(packet);
        } else if (code == CE_CONTROL_RELAY_TO_CES) {
            // Relayed as it came, back to the CE pair.
            packet->node = ELEMENT_ID_ACTIVE_CES;
            if (!NT_SUCCESS(VlxIopx_SendPacket(packet))) Scp_ReleaseMessage(packet);
        } else {
            // Only the hand-over fills this list, and only with these two codes.
            VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_MSG, STATUS_VLX_SCP_INTERNAL_ERROR, code);
        }
    }
}

}  // namespace

// ---- State and queues ----

ScpMessageState::ScpMessageState() {
    for (ScpMessageQueue& q : queues) {
        InitializeListHead(&q.head);
        KeInitializeSpinLock(&q.lock);
        KeInitializeEvent(&q.event, NotificationEvent, FALSE);
    }
    KeInitializeEvent(&wakeEvent, NotificationEvent, FALSE);
    KeInitializeDpc(&urgentDpc, UrgentDpc, nullptr);
    InitializeListHead(&ceDpcList);
    KeInitializeSpinLock(&ceDpcLock);
    KeInitializeDpc(&ceDpc, CeDpc, nullptr);
}

ScpMessageState& ScpMsg() { return platform::CurrentImageData<ScpMessageState>(); }

void Scp_InsertQueue(ScpQueueId id, IopPacketDescriptor* packet) {
    if (packet == nullptr) VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_MSG, STATUS_VLX_SCP_INTERNAL_ERROR, id);
    ScpMessageQueue& q = Queue(id);
    KIRQL old;
    KeAcquireSpinLock(&q.lock, &old);
    InsertTailList(&q.head, &packet->listLinks);
    ++q.count;
    KeSetEvent(&q.event, 0, FALSE);
    KeReleaseSpinLock(&q.lock, old);
    KeSetEvent(&ScpMsg().wakeEvent, 0, FALSE);
}

namespace {

IopPacketDescriptor* Remove(ScpQueueId id, bool clearWhenEmpty) {
    ScpMessageQueue& q = Queue(id);
    IopPacketDescriptor* packet = nullptr;
    KIRQL old;
    KeAcquireSpinLock(&q.lock, &old);
    if (!IsListEmpty(&q.head)) {
        // The count and the list move together under the lock; a mismatch is a corrupted queue.
        if (q.count == 0) VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_MSG, STATUS_VLX_SCP_INTERNAL_ERROR, id);
        packet = FromLinks(RemoveHeadList(&q.head));
        --q.count;
        InitializeListHead(&packet->listLinks);
    } else if (clearWhenEmpty) {
        KeClearEvent(&q.event);
    }
    KeReleaseSpinLock(&q.lock, old);
    return packet;
}

}  // namespace

IopPacketDescriptor* Scp_RemoveQueue(ScpQueueId id) { return Remove(id, false); }

IopPacketDescriptor* Scp_RemoveQueueOrClearEvent(ScpQueueId id) { return Remove(id, true); }

const IopPacketDescriptor* Scp_PeekQueue(ScpQueueId id) {
    ScpMessageQueue& q = Queue(id);
    KIRQL old;
    KeAcquireSpinLock(&q.lock, &old);
    const IopPacketDescriptor* packet = IsListEmpty(&q.head) ? nullptr : FromLinks(q.head.Flink);
    KeReleaseSpinLock(&q.lock, old);
    return packet;
}

ULONG Scp_QueueCount(ScpQueueId id) {
    ScpMessageQueue& q = Queue(id);
    KIRQL old;
    KeAcquireSpinLock(&q.lock, &old);
    const ULONG count = q.count;
    KeReleaseSpinLock(&q.lock, old);
    return count;
}

PKEVENT Scp_QueueEvent(ScpQueueId id) { return &Queue(id).event; }

PKEVENT Scp_WakeEvent() { return &ScpMsg().wakeEvent; }

volatile ULONG& Scp_ProtocolFlags() { return ScpMsg().protocolFlags; }

namespace {
// The word is a ULONG; the kernel's interlocked calls take its signed twin of the same size.
LONG volatile* FlagsWord() { return reinterpret_cast<LONG volatile*>(&ScpMsg().protocolFlags); }
}  // namespace

ULONG Scp_SetProtocolFlags(ULONG bits) { return static_cast<ULONG>(InterlockedOr(FlagsWord(), static_cast<LONG>(bits))); }

ULONG Scp_ClearProtocolFlags(ULONG bits) {
    return static_cast<ULONG>(InterlockedAnd(FlagsWord(), static_cast<LONG>(~bits)));
}

BOOLEAN Scp_TrySetProtocolFlags(ULONG bits, ULONG mustBeClear) {
    LONG seen = *FlagsWord();
    for (;;) {
        if ((static_cast<ULONG>(seen) & mustBeClear) != 0) return FALSE;
        const LONG wanted = static_cast<LONG>(static_cast<ULONG>(seen) | bits);
        const LONG before = InterlockedCompareExchange(FlagsWord(), wanted, seen);
        if (before == seen) return TRUE;
        seen = before;
    }
}

// ---- Bodies ----

std::span<std::uint8_t> Scp_MessageBody(IopPacketDescriptor* packet) {
    // A body behind a memory-descriptor list is no byte array the SCP can read.
    if (packet == nullptr || packet->data1.addressingType != BUFFER_ADDRESS_SYSTEM_VIRTUAL ||
        packet->header.length > UsableBytes(packet->data1)) {
        return {};
    }
    return {static_cast<std::uint8_t*>(packet->data1.buffer), packet->header.length};
}

std::span<const std::uint8_t> Scp_MessageBody(const IopPacketDescriptor* packet) {
    return Scp_MessageBody(const_cast<IopPacketDescriptor*>(packet));
}

ULONG Scp_MessageCode(const IopPacketDescriptor* packet) { return ControlMessageCode(Scp_MessageBody(packet)); }

bool Scp_MessageWord(const IopPacketDescriptor* packet, ULONG index, ULONG* value) {
    const std::span<const std::uint8_t> body = Scp_MessageBody(packet);
    const std::size_t offset = static_cast<std::size_t>(index) * 4;
    if (value == nullptr || offset + 4 > body.size()) return false;
    *value = wire::LoadU32(body.data() + offset);
    return true;
}

void Scp_ReleaseMessage(IopPacketDescriptor* packet) {
    const NTSTATUS status = VlxIopx_DeallocatePacketResources(packet);
    // Received and SCP-built packets carry only pool buffers.
    if (!NT_SUCCESS(status)) {
        VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_MSG, STATUS_VLX_SCP_INTERNAL_ERROR, static_cast<ULONG>(status));
    }
}

// ---- Hand-over ----

void Scp_QueueControlMessage(IopPacketDescriptor* packet) {
    if (packet == nullptr) VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_MSG, STATUS_VLX_SCP_INTERNAL_ERROR, 0);
    const ULONG kind = packet->header.kind;
    const ULONG code = Scp_MessageCode(packet);
    ScpMessageState& s = ScpMsg();
    if (kind == PACKET_KIND_IOP_CONTROL && code == SCP_CODE_URGENT_REQUEST) {
        // One urgent request at a time: a second one while the first waits is dropped.
        if (!KeInsertQueueDpc(&s.urgentDpc, packet, nullptr)) Scp_ReleaseMessage(packet);
        return;
    }
    switch (packet->node) {
        case ELEMENT_ID_CE1: Scp_InsertQueue(SCP_QUEUE_CE1, packet); break;
        case ELEMENT_ID_CE2: Scp_InsertQueue(SCP_QUEUE_CE2, packet); break;
        case ELEMENT_ID_CE3: Scp_InsertQueue(SCP_QUEUE_CE3, packet); break;
        case ELEMENT_ID_IOP1: Scp_InsertQueue(SCP_QUEUE_IOP1, packet); break;
        case ELEMENT_ID_IOP2: Scp_InsertQueue(SCP_QUEUE_IOP2, packet); break;
        case ELEMENT_ID_ACTIVE_CES:
            if ((s.protocolFlags & SCP_PROTOCOL_CE_SYNCH) != 0 && IsCeSynchCode(code)) {
                // The CE pair takes no part in a synchronisation, so this message is corrupt or
                // misrouted. Stopping here would stop both IOPs on one bad packet and leave the
                // CEs without an IOP; the fault handler judges the sender instead.
                Scp_ReportIllegalCeMessage(packet, __LINE__);
            } else if (kind == PACKET_KIND_CE_CONTROL &&
                       (code == CE_CONTROL_TIME_OF_DAY || code == CE_CONTROL_RELAY_TO_CES)) {
                KIRQL old;
                KeAcquireSpinLock(&s.ceDpcLock, &old);
                InsertTailList(&s.ceDpcList, &packet->listLinks);
                KeReleaseSpinLock(&s.ceDpcLock, old);
                // Already queued: the DPC empties the whole list when it runs.
                KeInsertQueueDpc(&s.ceDpc, nullptr, nullptr);
            } else {
                Scp_InsertQueue(SCP_QUEUE_NODE5, packet);
            }
            break;
        default:
            // Nodes without a queue (4, 19, 20, 21): nobody here talks with them.
            Scp_ReleaseMessage(packet);
            break;
    }
    KeSetEvent(&s.wakeEvent, 0, FALSE);
}

// ---- Messages where they have no business ----

void Scp_RejectInvalidIopMessage(ULONG peerIopId, IopPacketDescriptor* packet, BOOLEAN counted) {
    const ULONG code = Scp_MessageCode(packet);
    MonitorEventRecord event{};
    event.eventCode = static_cast<ULONG>(STATUS_VLX_MON_INVALID_IOP_MESSAGE);
    event.flags = kInvalidIopMessageEventFlags;
    event.value1 = IopNumber(peerIopId);
    event.data[0] = code;
    const NTSTATUS posted = Mon_QueueEvent(event);
    if (!NT_SUCCESS(posted)) {
        VlxFh_BugCheck(kMonitorComponent, __LINE__, SCP_SRC_MSG, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED,
                       static_cast<ULONG>(posted));
    }
    const bool report = !counted || VlxFh_ThresholdEventLog(kScpComponent, u"InvalidIopMessages", 0, 0, 1) ==
                                         STATUS_VLX_FH_THRESHOLD_EXCEEDED;
    if (report) VlxFh_ProviderCommFailureEx(kScpComponent, peerIopId, STATUS_VLX_MON_INVALID_IOP_MESSAGE, code, 0);
    Scp_ReleaseMessage(packet);
}

void Scp_ReportIllegalCeMessage(IopPacketDescriptor* packet, ULONG line) {
    FhReportIllegalMessage(line, SCP_SRC_MSG, &Mon().ownRecord.version, packet);
    Scp_ReleaseMessage(packet);
}

// ---- The peer's queue ----

BOOLEAN Scp_DispatchPeerMessage(ScpPeerControlHandler controlThread) {
    if (controlThread == nullptr) VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_MSG, STATUS_VLX_SCP_INTERNAL_ERROR, 0);
    const ULONG peer = Scp_PeerIopId();
    IopPacketDescriptor* packet = Scp_RemoveQueue(peer == ELEMENT_ID_IOP1 ? SCP_QUEUE_IOP1 : SCP_QUEUE_IOP2);
    if (packet == nullptr) return FALSE;
    PeerDecision d{Scp_MessageCode(packet), 0, PeerRoute::Release, SCP_QUEUE_IOP1};
    Iopx_RunSynchronized(DecideSynchronized, &d);
    switch (d.route) {
        case PeerRoute::Queue: Scp_InsertQueue(d.queue, packet); break;
        case PeerRoute::ControlThread: controlThread(packet); break;
        case PeerRoute::InvalidCounted: Scp_RejectInvalidIopMessage(peer, packet, TRUE); break;
        case PeerRoute::InvalidReported: Scp_RejectInvalidIopMessage(peer, packet, FALSE); break;
        case PeerRoute::Release: Scp_ReleaseMessage(packet); break;
    }
    return TRUE;
}

// ---- Sending to the peer ----

ULONG Scp_OwnIopId() { return Mon().params.IopId; }

ULONG Scp_PeerIopId() { return Scp_OwnIopId() == ELEMENT_ID_IOP1 ? ELEMENT_ID_IOP2 : ELEMENT_ID_IOP1; }

bool Scp_IopCodeHasChecksum(ULONG code) {
    // The IOP initialisation, join and merge messages and the status keep-alive leave it 0.
    return !(code <= 18 || code == SCP_CODE_STATUS_KEEPALIVE);
}

NTSTATUS Scp_AllocateIopMessage(ULONG code, ULONG bodyBytes, IopPacketDescriptor** packet) {
    if (packet == nullptr) return STATUS_VLX_INVALID_ARGUMENT;
    *packet = nullptr;
    if (bodyBytes < ControlMessage::kHeaderSize || bodyBytes > kIopxLargestClassBytes) {
        return STATUS_VLX_INVALID_ARGUMENT;
    }
    IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(bodyBytes, 0);
    if (p == nullptr) return STATUS_VLX_NO_MEMORY;
    if (UsableBytes(p->data1) < bodyBytes) {
        VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_MSG, STATUS_VLX_SCP_INTERNAL_ERROR, bodyBytes);
    }
    auto* body = static_cast<std::uint8_t*>(p->data1.buffer);
    std::memset(body, 0, bodyBytes);
    wire::StoreU32(body + ControlMessage::kCodeOffset, code);
    p->node = Scp_PeerIopId();
    p->header.kind = PACKET_KIND_IOP_CONTROL;
    p->header.length = bodyBytes;
    p->header.xrn.destinationClientId = CLIENT_ID_SCP;
    p->header.xrn.sourceClientId = CLIENT_ID_SCP;
    *packet = p;
    return STATUS_SUCCESS;
}

NTSTATUS Scp_SendIopMessage(IopPacketDescriptor* packet) {
    const std::span<std::uint8_t> body = Scp_MessageBody(packet);
    if (body.size() < ControlMessage::kHeaderSize || packet->header.kind != PACKET_KIND_IOP_CONTROL) {
        return STATUS_VLX_INVALID_ARGUMENT;
    }
    const ULONG code = wire::LoadU32(body.data() + ControlMessage::kCodeOffset);
    if (Scp_IopCodeHasChecksum(code)) {
        SealControlMessage(body);
    } else {
        wire::StoreU32(body.data() + ControlMessage::kChecksumOffset, 0);
    }
    packet->header.SealHeaderChecksum();
    return VlxIopx_SendPacket(packet);
}

NTSTATUS Scp_SendControlMessageToPeer(ULONG code, std::span<const std::uint8_t> data) {
    if (data.size() > kIopxLargestClassBytes - ControlMessage::kHeaderSize) return STATUS_VLX_INVALID_ARGUMENT;
    IopPacketDescriptor* packet = nullptr;
    NTSTATUS status =
        Scp_AllocateIopMessage(code, static_cast<ULONG>(ControlMessage::kHeaderSize + data.size()), &packet);
    if (!NT_SUCCESS(status)) return status;
    if (!data.empty()) std::memcpy(Scp_MessageBody(packet).data() + ControlMessage::kHeaderSize, data.data(), data.size());
    status = Scp_SendIopMessage(packet);
    if (!NT_SUCCESS(status)) Scp_ReleaseMessage(packet);
    return status;
}



