// IOPX, the monitor's transport switch: packet descriptors and the data-buffer caches, transport
// registration, the route table, execution synchronised with the transports' interrupt, and the
// path states of the links. Transports include this header for the records they exchange with
// the monitor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/packet_header.h"
#include "include/transaction.h"
#include "include/version.h"
#include "platform/nt/driver.h"
#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"

// Source file name IOPX's fatal reports carry.
#define IOPX_SRC "src\\mon\\iopx"

struct IopPacketDescriptor;
struct TransportRegistration;
struct TransportPortInfo;
struct ZicxServiceTable;  // the ZIC transport's polled service table

// ---- Packet descriptors and buffers ---------------------------------------------------------

// IopPacketDescriptor owner.
constexpr ULONG IOPX_OWNER_TRANSPORT = 1;  // a transport's receive descriptor, returned to it when freed
constexpr ULONG IOPX_OWNER_POOL = 2;       // a descriptor of the monitor's cache

// IopPacketDescriptor flags; bits other than bit 0 belong to the transports.
constexpr ULONG IOPX_PACKET_PRIORITY = 0x1;

// BufferDescriptor kind.
constexpr ULONG BUFFER_KIND_NONE = 0;
constexpr ULONG BUFFER_KIND_POOL = 1;       // from the monitor's caches, freed with the descriptor
constexpr ULONG BUFFER_KIND_CALLER = 2;     // the caller's own, never freed by the monitor
constexpr ULONG BUFFER_KIND_TRANSPORT = 3;  // a transport's receive buffer (owner-1 descriptors only)

// BufferDescriptor addressing type.
constexpr ULONG BUFFER_ADDRESS_SYSTEM_VIRTUAL = 1;
constexpr ULONG BUFFER_ADDRESS_MDL = 2;

// The largest data2 buffer a reallocation may ask for.
constexpr ULONG IOPX_MAX_DATA2_REALLOCATION = 65536;

struct BufferDescriptor {
    ULONG kind;
    ULONG addressingType;
    PVOID buffer;
    ULONG lengthBytes;  // for a pool buffer, the size of its class
    ULONG spare;        // not used by the monitor
};

using IopxCompletionRoutine = void (*)(IopPacketDescriptor* packet);

// Every packet of an IOP. The wire headers lie exactly as on the link: the last word of the
// holder area (where the ZIC transport keeps its control word), then the PacketHeader, then the
// TransactionHeader, with no gap, so that a transport can move all three in one piece.
struct IopPacketDescriptor {
    LIST_ENTRY listLinks;          // for whichever queue the current holder keeps it on
    ULONG_PTR holderWords[10];     // the holder's own; zeroed at allocation (pointer-sized: holders keep pointers here)
    ULONG owner;                   // IOPX_OWNER_*
    PVOID transportPortContext;    // owner 1: adapter context of the port that owns it
    ULONG node;                    // destination when sending, source when received
    ULONG flags;                   // IOPX_PACKET_PRIORITY; other bits are the transports'
    NTSTATUS completionStatus;     // set by the transport before it completes or fails a send
    IopxCompletionRoutine completion;  // null: the monitor frees the descriptor when the send completes
    BufferDescriptor data1;
    BufferDescriptor data2;
    ULONG holderArea[31];          // the holder's own; zeroed at allocation
    PacketHeader header;
    TransactionHeader transaction;  // kind 1; for other kinds the first 36 bytes of the body
};
static_assert(offsetof(IopPacketDescriptor, header) == offsetof(IopPacketDescriptor, holderArea) + 31 * sizeof(ULONG));
static_assert(offsetof(IopPacketDescriptor, transaction) == offsetof(IopPacketDescriptor, header) + PacketHeader::kSize);

// ---- Transport registration -----------------------------------------------------------------

// Transport and port kinds.
constexpr ULONG TRANSPORT_KIND_ZIC = 1;
constexpr ULONG TRANSPORT_KIND_ETHERNET = 2;
constexpr ULONG TRANSPORT_KIND_LOOPBACK = 3;

// TransportRegistration routing flags.
constexpr ULONG TRANSPORT_ROUTES_CE_NODES = 0x1;  // may carry the CE nodes
constexpr ULONG TRANSPORT_ROUTES_ALL_IOPS = 0x2;  // routes all IOPs together

// TransportPortInfo port roles.
constexpr ULONG PORT_ROLE_NONE = 0;  // no further port is looked at
constexpr ULONG PORT_ROLE_IOPS = 1;
constexpr ULONG PORT_ROLE_CES = 2;
constexpr ULONG PORT_ROLE_BOTH = 3;

constexpr int kIopxPortNodes = 5;
constexpr int kIopxPortsPerTransport = 2;
constexpr int kIopxPathPairs = 5;

// Path states a transport reports, which are also its path-control commands.
constexpr ULONG PATH_STATE_OFFLINE = 1;
constexpr ULONG PATH_STATE_READY = 2;
constexpr ULONG PATH_STATE_ONLINE = 3;
constexpr ULONG PATH_STATE_ACTIVE = 4;

// Element states of the CE-IOP and IOP links.
constexpr ULONG LINK_STATE_FAULTED = 1;
constexpr ULONG LINK_STATE_DISABLED = 2;
constexpr ULONG LINK_STATE_OFFLINE = 3;
constexpr ULONG LINK_STATE_READY = 4;
constexpr ULONG LINK_STATE_ONLINE = 5;
constexpr ULONG LINK_STATE_ACTIVE = 6;

struct PathStatePair {
    ULONG node;
    ULONG pathState;  // PATH_STATE_*
};

using TransportSendRoutine = NTSTATUS (*)(PVOID adapterContext, IopPacketDescriptor* packet);
// Writes five pairs; unused pairs have node 0.
using TransportPathStateRoutine = void (*)(PVOID adapterContext, PathStatePair* pairs);
using TransportPathControlRoutine = NTSTATUS (*)(PVOID adapterContext, ULONG node, ULONG command);
// Answers a system-management request in the packet itself; the answer is not used.
using TransportSmRequestRoutine = NTSTATUS (*)(PVOID adapterContext, IopPacketDescriptor* packet);
// Takes back one of the transport's receive descriptors.
using TransportReleaseRoutine = void (*)(PVOID adapterContext, IopPacketDescriptor* packet);
// STATUS_VLX_IOPX_LEFT_TO_MONITOR: the transport gave the buffer up and the monitor goes on.
using TransportReallocateRoutine = NTSTATUS (*)(PVOID adapterContext, IopPacketDescriptor* packet, ULONG lengthBytes,
                                                ULONG addressingType, PVOID buffer);

struct TransportPortInfo {
    ULONG portKind;                 // TRANSPORT_KIND_*
    PVOID adapterContext;           // non-zero when the port exists; names the port everywhere
    KIRQL irql;                     // of the port's interrupt, 0 when it has none
    PKINTERRUPT interrupt;
    ULONG portRole;                 // PORT_ROLE_*
    ULONG nodes[kIopxPortNodes];    // element ids the port reaches, 0 for none
    // ZIC port: its ZicxServiceTable. Ethernet port: the table whose fault-query slot the fault
    // handler calls.
    PVOID serviceTable;
    TransportRegistration* slot;    // written by IOPX: the slot that holds the registration
    ULONG transportWords[2];        // the transport's own (ZIC: PCI slot and bus)
    UCHAR portName[16];             // the transport's own
    ULONG transportWord;            // the transport's own
    ULONG configuredIopId;          // ZIC port: the IOP id configured on the card
    // ZIC port: card module, FPGA, ZIC API, BIOS, microcode.
    VersionStamp cardVersions[5];
};

struct TransportRegistration {
    ULONG routingFlags;  // TRANSPORT_ROUTES_*
    ULONG transportKind;  // TRANSPORT_KIND_*
    ComponentVersionRecord version;  // componentId must be non-zero
    TransportSendRoutine send;       // required
    TransportPathStateRoutine pathState;
    TransportPathControlRoutine pathControl;
    TransportSmRequestRoutine smRequest;  // may be null
    // The three buffer routines are all present or all null.
    TransportReleaseRoutine release;
    TransportReallocateRoutine reallocateData1;
    TransportReallocateRoutine reallocateData2;
    TransportPortInfo ports[kIopxPortsPerTransport];
};

// ---- IOPX state on one IOP ------------------------------------------------------------------

constexpr int kIopxBufferClasses = 9;  // 256 bytes to 64 KB
constexpr ULONG kIopxSmallestClassBytes = 256;
constexpr ULONG kIopxLargestClassBytes = 65536;
constexpr int kIopxTransportSlots = 3;
constexpr int kIopxRoutes = 9;

// A free list of equal blocks with its keep-or-trim bounds.
struct IopxCache {
    KSPIN_LOCK lock = 0;
    SINGLE_LIST_ENTRY freeList{};
    ULONG blockBytes = 0;
    ULONG minimumQueueSize = 0;
    ULONG maximumQueueSizeFactor = 0;
    ULONG limit = 0;
    ULONG freeCount = 0;
    ULONG inUseCount = 0;
    // Kept for the system-management counters; they only grow (the allocation counts wrap).
    ULONG maximumFreeCount = 0;
    ULONG maximumInUseCount = 0;
    ULONG allocations = 0;
    ULONG allocationsFromQueue = 0;
    ULONG allocationsFromFreeSpace = 0;  // new blocks from the system pool
};

// One route: a node and the transport port that reaches it. Node 5 (the CE pair) has only an
// adapter context and a send routine.
struct RouteEntry {
    ULONG node;
    PVOID adapterContext;
    TransportSendRoutine send;
    TransportPathControlRoutine pathControl;
    TransportPathStateRoutine pathState;
};

struct IopxState : platform::ImageData {
    bool started = false;
    ULONG iopId = 0;

    IopxCache descriptors;
    IopxCache buffers[kIopxBufferClasses];

    // Slots, the CE-nodes flag and the route table are written under the registration lock and
    // published synchronised with the target below; slots and routes are permanent once there.
    KSPIN_LOCK registrationLock = 0;
    TransportRegistration slots[kIopxTransportSlots]{};  // free while version.componentId is 0
    BOOLEAN ceNodesRouted = FALSE;
    RouteEntry routes[kIopxRoutes]{};

    // What element-state and path changes synchronise with: the registered ports' interrupt with
    // the highest synchronisation IRQL (syncIrql is that IRQL), or the fallback lock while there
    // is none. It only ever moves up.
    KIRQL syncIrql = DISPATCH_LEVEL;
    PKINTERRUPT syncInterrupt = nullptr;
    PVOID syncAdapterContext = nullptr;
    KSPIN_LOCK syncFallbackLock = 0;

    // Kept for the SCP and the system-management provider. A non-zero adapter context also says
    // that the transport has registered.
    PVOID zicAdapterContext = nullptr;
    ZicxServiceTable* zicServiceTable = nullptr;
    TransportSmRequestRoutine zicSmRequest = nullptr;
    PVOID etxAdapterContext = nullptr;
    TransportSmRequestRoutine etxSmRequest = nullptr;
};

IopxState& Iopx();

// Start-up step of the monitor: caches, the Iopx parameters, routing state, the processor lock.
NTSTATUS Iopx_Start();

// What the SCP asks before the IOP comes into service: whether the processor lock cannot hold the
// other processors (iopxlock.cpp), and whether the datagram driver has registered (iopxdg.cpp).
BOOLEAN Iopx_ProcessorLockUnavailable();
BOOLEAN Iopx_DatagramDriverRegistered();

// ---- Exports: descriptors and buffers ----

IopPacketDescriptor* VlxIopx_AllocatePacketResources(ULONG data1LengthBytes, ULONG data2LengthBytes);
IopPacketDescriptor* VlxIopx_AllocatePacketDescriptor(ULONG data1LengthBytes, ULONG data1AddressingType, PVOID data1,
                                                      ULONG data2LengthBytes, ULONG data2AddressingType, PVOID data2);
NTSTATUS VlxIopx_ReallocateData1Buffer(IopPacketDescriptor* packet, ULONG lengthBytes, ULONG addressingType,
                                       PVOID buffer);
NTSTATUS VlxIopx_ReallocateData2Buffer(IopPacketDescriptor* packet, ULONG lengthBytes, ULONG addressingType,
                                       PVOID buffer);
NTSTATUS VlxIopx_DeallocatePacketResources(IopPacketDescriptor* packet);

// Internal: one descriptor (zeroed, owner 2) and its return; one pool buffer into a
// BufferDescriptor and its release (which clears the BufferDescriptor).
IopPacketDescriptor* Iopx_AllocateDescriptor();
void Iopx_FreeDescriptor(IopPacketDescriptor* packet);
BOOLEAN Iopx_AllocateBuffer(ULONG lengthBytes, BufferDescriptor* buffer);
void Iopx_ReleaseBuffer(BufferDescriptor* buffer);

// ---- Exports: registration, synchronisation, paths ----

NTSTATUS VlxIopx_RegisterTransportDriver(const TransportRegistration* registration);
BOOLEAN VlxIopx_SynchronizeExecution(PVOID adapterContext, PKSYNCHRONIZE_ROUTINE routine, PVOID argument);
BOOLEAN Iopx_RunSynchronized(PKSYNCHRONIZE_ROUTINE routine, PVOID argument);
void VlxIopx_ReportPathOpen(PVOID adapterContext, ULONG node);
BOOLEAN VlxIopx_ReportFaultCondition(PVOID adapterContext);

// The fault-query routine an Ethernet link port's service-table word points to: the stored link
// fault id as a u16 at offset 4 of `record` and the peer's id in `node`, once; then
// STATUS_VLX_NOTHING_PENDING.
using IopxEthernetFaultQuery = NTSTATUS (*)(PVOID adapterContext, PVOID record, PULONG node);

// The path states every registered port reports, up to five pairs (the rest zero). Runs at or
// above the synchronisation target's IRQL.
void Iopx_GetPathStates(PathStatePair* pairs);
// Moves a link to a link element state through its transport and records it.
NTSTATUS Iopx_SetPathState(ULONG link, ULONG state);
NTSTATUS Iopx_CallPathControl(ULONG node, ULONG command);

// The port whose adapter context this is, or null. Slots are never removed, so the answer stays
// valid.
const TransportPortInfo* Iopx_FindPort(PVOID adapterContext, const TransportRegistration** slot);

// ---- What IOPX hands to the fault handler and the SCP -------------------------------------------

// What a transport's fault report hands to the fault handler.
struct IopxFaultCondition {
    const TransportPortInfo* port;
    PVOID adapterContext;
};

// The data of a CSI link report to the peer IOP's management service.
struct CsiLinkReport {
    ULONG reportingIopId;
    ULONG reportingIopState;
    ULONG activeIopId;
    ULONG link;
    ULONG previousState;
    ULONG newState;
};

// Each registered port is offered to the fault handler (FhRegisterTransportPort), and a
// transport's fault condition is queued for it (FhReportFaultCondition); both in fh/fh.h.
// A CE link that opened is reported to the peer through the management service's reserved CSI
// link report (ScpMgmt_SubmitCsiLinkReportSynch), with the active IOP's id as the SCP holds it
// (Scp_GetActiveIopId).

// ---- Send, completion and receive; the packet dispatcher --------------------------------------

// Source file names the dispatcher's and the loopback transport's fatal reports carry.
#define DSP_SRC "src\\mon\\dsp"
#define LCX_SRC "src\\mon\\lcx"

// Checks the packet against the rules of its kind and hands it to the transport that routes its
// node. On success the transport owns it until it completes it; a refusal leaves it with the
// caller.
NTSTATUS VlxIopx_SendPacket(IopPacketDescriptor* packet);
// A transport has finished sending the packet: its completion callback gets it, or, without one,
// the monitor frees it with its pool buffers.
void VlxIopx_SendComplete(PVOID adapterContext, IopPacketDescriptor* packet);
// A transport failed to send the packet: fatal.
void VlxIopx_SendError(PVOID adapterContext, IopPacketDescriptor* packet);
// A transport delivers a received packet; its node is the source node. The packet belongs to the
// monitor from then on.
void VlxIopx_ReceivePacket(PVOID adapterContext, IopPacketDescriptor* packet);

// Start-up step: the dispatcher takes packets from now on. A second call is fatal.
BOOLEAN Dsp_Initialize();
// Gives a received packet to its client, the SCP or the fault handler, answers transactions for
// clients that are not registered, and reports what nobody may receive.
void Dsp_ReceivePacket(IopPacketDescriptor* packet);

// Start-up step run after the initialised flag: the loopback transport's queue, thread and
// registration.
BOOLEAN Lcx_Initialize();

// ---- The dispatcher's calls into the fault handler and the SCP --------------------------------------
//
// Illegal messages, unknown clients and CE communication failures are reported to the fault
// handler (fh/fh.h), which also takes the kind-6 packets (fh/fhcomms.h). Control messages go to
// the SCP (Scp_QueueControlMessage); both are counted here on their way.

struct DspReportRecord {
    ULONG line = 0;
    ULONG sourceNode = 0;
    PacketHeader header;
    TransactionHeader transaction;
};

struct DspState : platform::ImageData {
    bool initialized = false;

    // Kind-6 packets handed to the fault handler.
    ULONG fhCommsPackets = 0;
    ULONG controlMessages = 0;
    DspReportRecord lastControlMessage;
};

DspState& Dsp();
