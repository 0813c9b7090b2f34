// SCP control messages: the hand-over of received kind-4 and kind-5 packets into the SCP's
// queues, the queues themselves, the handling of messages that arrive where they have no
// business, and the building and sending of control messages to the peer IOP.
//
// Queues. Each queue is a list of packet descriptors (linked through their list links), a spin
// lock and a notification event set on every insertion; every insertion also sets the SCP
// wake-up event. Insertion is at the tail, removal at the head: a queue keeps arrival order.
// Queues have no length limit. A queue's consumer owns every packet it removes and releases it
// (Scp_ReleaseMessage) or passes it on.
//
// Levels: the hand-over and the queue calls run at or below DISPATCH_LEVEL; the send calls at
// PASSIVE_LEVEL or DISPATCH_LEVEL (they allocate from the IOPX caches).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "include/control_message.h"
#include "platform/nt/driver.h"
#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/scp/scp.h"

// Source file name the control-message module's reports carry.
#define SCP_SRC_MSG "src\\mon\\scpmsg"

// ---- Queues -----------------------------------------------------------------------------------

enum ScpQueueId : ULONG {
    // Filled by the hand-over, one per source node.
    SCP_QUEUE_CE1 = 0,
    SCP_QUEUE_CE2 = 1,
    SCP_QUEUE_CE3 = 2,
    SCP_QUEUE_NODE5 = 3,  // the CEs as one node
    SCP_QUEUE_IOP1 = 4,   // node 17
    SCP_QUEUE_IOP2 = 5,   // node 18
    // Filled by the SCP's dispatch for the protocol threads and services.
    SCP_QUEUE_IOP_INIT = 6,
    SCP_QUEUE_JOIN = 7,
    SCP_QUEUE_MERGE = 8,
    SCP_QUEUE_CE1_BOOT = 9,
    SCP_QUEUE_CE2_BOOT = 10,
    SCP_QUEUE_CE3_BOOT = 11,
    SCP_QUEUE_CE1_SYNCH = 12,
    SCP_QUEUE_CE2_SYNCH = 13,
    SCP_QUEUE_CE3_SYNCH = 14,
    SCP_QUEUE_BOOT_IOP_MESSAGES = 15,   // the peer's CE boot messages (codes 19-27) for the engine
    SCP_QUEUE_SYNCH_IOP_MESSAGES = 16,  // the peer's CE synchronisation messages (codes 36-44)
    SCP_QUEUE_MANAGEMENT = 17,          // management messages from the peer (codes 28-35)
    SCP_QUEUE_CE_OS_CONTROL = 18,
    SCP_QUEUE_CE_CODE47 = 19,
    SCP_QUEUE_CE_CODE48 = 20,
};
constexpr ULONG kScpQueueCount = 21;

// SCP protocol flags (one word; a set bit says that a protocol thread or long operation exists).
constexpr ULONG SCP_PROTOCOL_IOP_INIT = 0x1;
constexpr ULONG SCP_PROTOCOL_JOIN_MERGE = 0x2;
constexpr ULONG SCP_PROTOCOL_CE_BOOT = 0x4;
constexpr ULONG SCP_PROTOCOL_CE_SYNCH = 0x8;
constexpr ULONG SCP_PROTOCOL_CE_REMOVAL = 0x10;
constexpr ULONG SCP_PROTOCOL_IOP_REMOVAL = 0x20;
constexpr ULONG SCP_PROTOCOL_CE_OS_SHUTDOWN = 0x40;
constexpr ULONG SCP_PROTOCOL_TELL_DSL_SHUTDOWN = 0x80;
constexpr ULONG SCP_PROTOCOL_IOP_SHUTTING_DOWN = 0x100;

// IOP-to-IOP codes the SCP sorts by (kind 4).
constexpr ULONG SCP_CODE_FIRST_MANAGEMENT = 28;
constexpr ULONG SCP_CODE_LAST_MANAGEMENT = 35;
constexpr ULONG SCP_CODE_URGENT_REQUEST = 45;
constexpr ULONG SCP_CODE_STATUS_KEEPALIVE = 48;

struct ScpMessageQueue {
    LIST_ENTRY head{};
    KSPIN_LOCK lock = 0;
    KEVENT event{};  // notification: set on every insertion, cleared by the consumer
    ULONG count = 0;
};

// The control-message state on one IOP.
struct ScpMessageState : platform::ImageData {
    ScpMessageState();

    ScpMessageQueue queues[kScpQueueCount];
    KEVENT wakeEvent{};  // the SCP wake-up event (notification)
    // The SCP protocol flags. Read without a lock on the receive path.
    volatile ULONG protocolFlags = 0;

    // The peer's urgent request waits in the DPC's first argument; one at a time.
    KDPC urgentDpc{};
    // Time-of-day and relay messages of the CE pair, served by the CE DPC.
    LIST_ENTRY ceDpcList{};
    KSPIN_LOCK ceDpcLock = 0;
    KDPC ceDpc{};

    // Urgent exchanges carried out (Scp_UrgentExchange) and the value of the last.
    ULONG urgentExchanges = 0;
    ULONG lastUrgentValue = 0;
    // Code-49 messages of the CE pair handed to the time of day.
    ULONG ceTimeOfDayMessages = 0;
};

ScpMessageState& ScpMsg();

// Appends a packet to a queue, sets the queue's event and the SCP wake-up event.
void Scp_InsertQueue(ScpQueueId queue, IopPacketDescriptor* packet);
// Removes the head of a queue; null when it is empty.
IopPacketDescriptor* Scp_RemoveQueue(ScpQueueId queue);
// Removes the head; when the queue is empty clears its event under its lock (so that an insertion
// racing with the consumer is never missed) and answers null.
IopPacketDescriptor* Scp_RemoveQueueOrClearEvent(ScpQueueId queue);
// The head without removing it; null when empty. Only the queue's one consumer may use the answer,
// and only until it removes the packet.
const IopPacketDescriptor* Scp_PeekQueue(ScpQueueId queue);
ULONG Scp_QueueCount(ScpQueueId queue);
PKEVENT Scp_QueueEvent(ScpQueueId queue);
PKEVENT Scp_WakeEvent();

// The SCP protocol flags word.
volatile ULONG& Scp_ProtocolFlags();
// Atomic changes of the flags word; each answers the flags as they were before.
ULONG Scp_SetProtocolFlags(ULONG bits);
ULONG Scp_ClearProtocolFlags(ULONG bits);
// Sets `bits` only while none of `mustBeClear` is set, in one atomic step; true when it set them.
BOOLEAN Scp_TrySetProtocolFlags(ULONG bits, ULONG mustBeClear);

// ---- Received messages ------------------------------------------------------------------------

// The body of a received or built control message (data1, header length bytes); empty when the
// buffer cannot hold the length the header gives or is not addressed system-virtual.
std::span<std::uint8_t> Scp_MessageBody(IopPacketDescriptor* packet);
std::span<const std::uint8_t> Scp_MessageBody(const IopPacketDescriptor* packet);
// The message code (body word 1), or 0 when the body is too short to hold one.
ULONG Scp_MessageCode(const IopPacketDescriptor* packet);
// Body word `index` when the body holds it whole; false otherwise.
bool Scp_MessageWord(const IopPacketDescriptor* packet, ULONG index, ULONG* value);

// The dispatcher's hand-over, Scp_QueueControlMessage, is declared in scp.h.

// A message from the peer IOP that no run expects: event, counted against InvalidIopMessages or
// reported to the fault handler at once, released.
void Scp_RejectInvalidIopMessage(ULONG peerIopId, IopPacketDescriptor* packet, BOOLEAN counted);
// A kind or code from the CEs that the SCP's CE queues do not take: reported as an illegal
// message with the caller's line, released.
void Scp_ReportIllegalCeMessage(IopPacketDescriptor* packet, ULONG line);

// Takes one message from the peer IOP's queue and sorts it by code: management codes to the
// management queue; codes of a running protocol (by the protocol flags) to its queue; code 41
// outside a run is released; the codes that may start a run (1, 5, 19, 36) and the status
// keep-alive (48) go to `controlThread`, which owns the packet from then on; anything else is an
// invalid IOP message. False when the queue was empty. The control thread's peer-queue service
// calls it until it answers false.
using ScpPeerControlHandler = void (*)(IopPacketDescriptor* packet);
BOOLEAN Scp_DispatchPeerMessage(ScpPeerControlHandler controlThread);

// Management messages (codes 28-35) the peer's SCP sent, in arrival order; null when none.
// The management thread waits on Scp_QueueEvent(SCP_QUEUE_MANAGEMENT).
inline IopPacketDescriptor* Scp_TakeManagementMessage() { return Scp_RemoveQueueOrClearEvent(SCP_QUEUE_MANAGEMENT); }

// Releases a control packet with its pool buffers; a failure is an internal error (fatal).
void Scp_ReleaseMessage(IopPacketDescriptor* packet);

// ---- Sending to the peer IOP --------------------------------------------------------------------

ULONG Scp_OwnIopId();
// 18 when the own IOP is 17, else 17.
ULONG Scp_PeerIopId();

// Whether a kind-4 code carries a body checksum (the IOP initialisation, join and merge messages
// and the status keep-alive carry 0).
bool Scp_IopCodeHasChecksum(ULONG code);

// A kind-4 packet to the peer IOP: data1 of bodyBytes (at least 8), zeroed, code in word 1,
// kind 4, length bodyBytes, clients 25 to 25, node the peer. STATUS_VLX_NO_MEMORY when no packet
// is free (the caller decides whether that is fatal); STATUS_VLX_INVALID_ARGUMENT for a body
// shorter than 8 bytes or longer than a packet may be.
NTSTATUS Scp_AllocateIopMessage(ULONG code, ULONG bodyBytes, IopPacketDescriptor** packet);
// Seals the body checksum as the code requires and the header checksum, and sends the packet
// with VlxIopx_SendPacket. On success the transport owns it; on failure it stays the caller's.
NTSTATUS Scp_SendIopMessage(IopPacketDescriptor* packet);
// Allocates, copies `data` after the code, sends; releases the packet when the send fails.
NTSTATUS Scp_SendControlMessageToPeer(ULONG code, std::span<const std::uint8_t> data);

