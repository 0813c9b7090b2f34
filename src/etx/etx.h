// VlxEtx, the IOP link transport: a reliable, ordered packet path to the peer IOP over one
// Ethernet adapter, registered with IOPX as the transport of kind 2. This header holds the
// driver's two records and the routines its modules share.
#pragma once

#include "include/fherr.h"
#include "platform/ndis/ndis.h"
#include "platform/nt/io.h"
#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"
#include "src/etx/ethcommon.h"
#include "src/etx/frames.h"
#include "src/mon/iopx/iopx.h"

#define ETX_SRC "src\\etx"

constexpr ULONG kEtxComponentId = 259;
constexpr VersionStamp kEtxVersion = VersionStamp::Product(4, 0, 22);
constexpr ULONG kEtxPoolTag = 0x20787445;  // "Etx "
constexpr ULONG kEtxDeviceType = 0xB000;

constexpr ULONG kEtxSendFrames = 178;
constexpr ULONG kEtxReceiveFrames = 130;
constexpr ULONG kEtxBufferDescriptors = 842;
constexpr UINT kEtxSendProtocolBytes = 64;
constexpr UINT kEtxReceiveProtocolBytes = 48;
// 14-byte Ethernet header and the longest link header.
constexpr UINT kEtxHeaderBufferBytes = 84;
constexpr ULONG kEtxMinimumLookahead = 142;
constexpr ULONG kEtxDefaultTotalSize = 1514;
constexpr ULONG kEtxDefaultFrameSize = 1500;
constexpr int kEtxMaxBindNames = 2;
constexpr int kEtxMaxWindow = 16;
constexpr int kEtxVendorChars = 256;

extern const EthDriverIdentity kEtxIdentity;

// The link parameters, as read and checked.
struct EtxParameters {
    ULONG HeartbeatInterval;
    ULONG CircuitTimeout;
    ULONG MaxTransmitRetries;
    ULONG TransmitTimeout;
    ULONG SendWindowSize;
    ULONG EventLogInterval;
    ULONG DataToAckRatio;
    ULONG ErrorCheckInterval;
    ULONG RetransmitErrorRate;
    ULONG ReceiveErrorRate;
    ULONG MaxErrorThreshold;
    ULONG ErrorCheckMultiplier;
    // From the Linkage key's Bind value: the names kept (at most two) and how many it held.
    UNICODE_STRING bindNames[kEtxMaxBindNames];
    ULONG bindCount;
};

struct EtxAdapter;
struct EtxDriverContext;

// The fault-query routine the fault handler calls through the registered port.
using EtxFaultQueryRoutine = IopxEthernetFaultQuery;

// Statistics counters in reported order (the acknowledgements sent by the timer are kept apart:
// neither reported nor cleared).
struct EtxStatistics {
    ULONG pduDataTransmitted;
    ULONG pduAckTransmitted;
    ULONG pduControlTransmitted;
    ULONG pduDataRetransmit;
    ULONG pduRecvOutOfSequence;
    ULONG pduDataReceived;
    ULONG pduAckReceived;
    ULONG pduControlReceived;
    ULONG circuitIdMismatch;
    ULONG invEthPacketReceived;
    ULONG ackRecvWithXmitPending;
    ULONG ackRecvWithRexmitPending;
    ULONG rexmitTmoWithXmitPending;
    ULONG sendPacketUnavailable;
    ULONG sendBufferUnavailable;
    ULONG recvPacketUnavailable;
    ULONG ndisSendErrors;
    ULONG ndisTransferErrors;
    ULONG ndisTransferIncomplete;
};
constexpr ULONG kEtxStatisticsCounters = 19;
static_assert(sizeof(EtxStatistics) == kEtxStatisticsCounters * 4);

// Circuit flags.
constexpr ULONG ETX_CIRCUIT_ENABLED = 0x1;
constexpr ULONG ETX_CIRCUIT_CONNECTED = 0x2;
constexpr ULONG ETX_CIRCUIT_OPEN = 0x4;

struct EtxAdapter {
    EtxAdapter* next;
    EtxDriverContext* context;
    EthBinding binding;
    UNICODE_STRING adapterName;
    KDPC sendDpc;
    KSPIN_LOCK lock;
    UCHAR currentAddress[6];
    UCHAR permanentAddress[6];
    UCHAR peerAddress[6];
    ULONG macOptions;
    WCHAR vendorDescription[kEtxVendorChars];
    ULONG peerIopId;
    ULONG ownCircuitId;
    ULONG peerCircuitId;
    KEVENT linkEvent;
    HANDLE linkThread;
    KDPC linkDpc;
    UCHAR linkStop;  // the adapter leaves service: the link thread ends
    ULONG pathState;
    ULONG previousPathState;
    UCHAR resetPending;
    ULONG circuitFlags;
    // The error check.
    ULONG secondsToCheck;
    ULONG errorCheckInterval;
    ULONG errorCheckMultiplier;
    ULONG secondsToForget;
    ULONG strikes;
    ULONG maxErrorThreshold;
    ULONG retransmitErrorRate;
    ULONG receiveErrorRate;
    ULONG frameCapacityPerCheck;
    UCHAR shutDown;
    ULONG silenceSecondsLeft;
    ULONG secondsToControl;
    ULONG packetNumber;
    ULONG framesInWindow;
    // The link parameters in force.
    ULONG heartbeatInterval;
    ULONG circuitTimeout;
    ULONG maxTransmitRetries;
    ULONG transmitTimeout;
    ULONG sendWindowSize;
    ULONG highestSequence;
    ULONG eventLogInterval;
    KDPC retransmitDpc;
    KTIMER retransmitTimer;
    LONGLONG retransmitDue;
    UCHAR retransmitArmed;
    KDPC ackDpc;
    KTIMER ackTimer;
    LONGLONG ackDue;
    UCHAR ackArmed;
    ULONG ackThreshold;
    EtxStatistics stats;
    ULONG ackTimerSent;
    // References of the error check: data transmitted, retransmitted, out of sequence, received.
    ULONG checkReference[4];
    ULONG maxTotalSize;
    ULONG maxFrameSize;
    // Received frames waiting for the receive processing, under their own lock.
    LIST_ENTRY receiveQueue;
    KSPIN_LOCK receiveQueueLock;
    // The data path. The send queue and the completion and delivery lists have their own locks;
    // the window, the sequences and the packet being framed or reassembled are under the adapter
    // lock.
    LIST_ENTRY sendQueue;
    KSPIN_LOCK sendQueueLock;
    LIST_ENTRY completionList;
    KSPIN_LOCK completionLock;
    LIST_ENTRY deliveryList;
    KSPIN_LOCK deliveryLock;
    PNDIS_PACKET window[kEtxMaxWindow];
    ULONG nextSend;
    ULONG oldest;
    ULONG expected;
    ULONG unackedReceived;
    // The packet being cut into frames, framed only as the window has room.
    IopPacketDescriptor* framing;
    EtxFrameCutter cutter;
    ULONG framingSubType;
    // The packet being reassembled and its packet number.
    IopPacketDescriptor* reassembling;
    ULONG reassemblyNumber;
    // The stored link fault id, under its own lock.
    KSPIN_LOCK faultLock;
    ULONG faultId;
};

struct EtxDriverContext {
    PDEVICE_OBJECT device;
    NDIS_HANDLE protocol;
    ULONG sendFrameCount;
    ULONG receiveFrameCount;
    ULONG bufferDescriptorCount;
    NDIS_HANDLE bufferPool;
    NDIS_HANDLE sendPool;
    LIST_ENTRY sendFree;
    KSPIN_LOCK sendLock;
    NDIS_HANDLE receivePool;
    LIST_ENTRY receiveFree;
    KSPIN_LOCK receiveLock;
    ULONG receiveFreeCount;
    EtxAdapter* adapters;
    ULONG ownIopId;
    ULONG systemNumber;
    EtxFaultQueryRoutine faultQuery;  // the slot the registered port points to
    ULONG largestTotalSize;
    ULONG largestFrameSize;
    EtxParameters params;
    KTIMER secondTimer;
    KDPC secondDpc;
};

// What a frame of either pool keeps in its protocol space.
struct EtxFrameReserved {
    LIST_ENTRY link;
    PVOID memory;
    // Send frames: the NDIS status (pending while the adapter holds the frame), the circuit flags
    // when sent, the class, the packet of a data frame, whether it is the packet's last frame,
    // whether it is not yet in the window, and the retransmissions left.
    NDIS_STATUS status;
    ULONG circuitFlags;
    ULONG frameClass;
    IopPacketDescriptor* packet;
    UCHAR last;
    UCHAR isNew;
    ULONG retriesLeft;
};
static_assert(sizeof(EtxFrameReserved) <= kEtxSendProtocolBytes);

// What a receive frame keeps in its protocol space: the bytes asked of the adapter and the
// sender's station address.
struct EtxReceiveReserved {
    LIST_ENTRY link;
    PVOID memory;
    ULONG bytes;
    UCHAR source[6];
};
static_assert(sizeof(EtxReceiveReserved) <= kEtxReceiveProtocolBytes);

// ---- drventry ----
NTSTATUS EtxDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
NTSTATUS EtxReadParameters(PUNICODE_STRING registryPath, EtxParameters* params);
// The acknowledgement threshold and the frame capacity per check interval the parameters give.
ULONG EtxAckThreshold(ULONG sendWindowSize, ULONG dataToAckRatio);
ULONG EtxFrameCapacity(ULONG transmitTimeout, ULONG errorCheckInterval, ULONG sendWindowSize);
// Circuit ids. A boot's first circuit id comes from the boot's system time and time-stamp
// counter, so that a restarted IOP's circuits never take up the ids of its earlier boot: the
// peer, still connected to the old circuit, counts the new one's frames as mismatches instead of
// taking them into the old circuit's window. Each reset moves to the next id. 0 (the receiver's
// id in a hello) and all ones (a peer id not yet learnt) are never used.
ULONG EtxFirstCircuitId(LONGLONG systemTime, ULONGLONG timeStampCounter);
ULONG EtxNextCircuitId(ULONG id);
NTSTATUS EtxPostEvent(ULONG code, ULONG dataBytes, const void* data);
NTSTATUS EtxShutdown(PDEVICE_OBJECT device, PIRP irp);

// ---- vsm ----
NTSTATUS EtxVsmRequest(PVOID adapterContext, IopPacketDescriptor* packet);

// ---- send: frames, window, acknowledgements and retransmission ----
NTSTATUS EtxSendPacket(PVOID adapterContext, IopPacketDescriptor* packet);
void EtxSendComplete(NDIS_HANDLE bindingContext, PNDIS_PACKET packet, NDIS_STATUS status);
NDIS_STATUS EtxReceive(NDIS_HANDLE bindingContext, NDIS_HANDLE receiveContext, PVOID header, UINT headerBytes,
                       PVOID lookahead, UINT lookaheadBytes, UINT packetBytes);
void EtxReceiveComplete(NDIS_HANDLE bindingContext);
void EtxTransferDataComplete(NDIS_HANDLE bindingContext, PNDIS_PACKET packet, NDIS_STATUS status, UINT bytes);
void EtxSendDpc(PKDPC dpc, PVOID context, PVOID, PVOID);
void EtxRetransmitDpc(PKDPC dpc, PVOID context, PVOID, PVOID);
void EtxAckDpc(PKDPC dpc, PVOID context, PVOID, PVOID);

// ---- state: path state, the circuit, heartbeats, error rates and fault reports ----
void EtxGetPathState(PVOID adapterContext, PathStatePair* pairs);
NTSTATUS EtxPathControl(PVOID adapterContext, ULONG node, ULONG command);
NTSTATUS EtxGetFaultId(PVOID adapterContext, PVOID record, PULONG node);
void EtxTimer(PKDPC dpc, PVOID context, PVOID, PVOID);
void EtxLinkDpc(PKDPC dpc, PVOID context, PVOID, PVOID);
void EtxLinkThread(PVOID context);
// Restarts the error check's references from the adapter's counters (under the adapter lock).
void EtxResetErrorCheck(EtxAdapter* adapter);
// The error check (under the adapter lock): the retransmit and receive error rates since the last
// check, a strike when either is too high; true when the strikes call for a report.
bool EtxErrorCheck(EtxAdapter* adapter);
// A class-3 frame for the circuit (under the adapter lock), with its sender's station address.
void EtxReceiveControl(EtxAdapter* adapter, const UCHAR* linkHeader, const UCHAR* source);
// Stores a link fault id and reports it to the fault handler.
void EtxReportFault(EtxAdapter* adapter, ULONG faultId);
// Runs `routine` synchronised with IOPX's path control.
BOOLEAN EtxSynchronized(EtxAdapter* adapter, PKSYNCHRONIZE_ROUTINE routine, PVOID argument);

// ---- send: frames out (under the adapter lock) ----
// Sends one acknowledgement or control frame; the send-frame pool may be empty.
NTSTATUS EtxSendAck(EtxAdapter* adapter);
NTSTATUS EtxSendControl(EtxAdapter* adapter, ULONG subType);
// A cumulative acknowledgement: releases every window frame from the oldest up to and including
// sequence n to the completion list; a value outside the window releases nothing.
void EtxProcessAck(EtxAdapter* adapter, ULONG n, bool piggybacked);
// Completes every packet the adapter holds with `status` and returns its frames (reset).
void EtxFlushAll(EtxAdapter* adapter, NTSTATUS status);
// True while a frame of the window is still held by the adapter.
bool EtxWindowHeldByAdapter(EtxAdapter* adapter);

// The link fault ids (ETX_*) are the fault handler's error ids, in include/fherr.h.
