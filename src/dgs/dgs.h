// VlxDgs, the datagram service: short unacknowledged datagrams between the IOPs, sent once on
// every bound adapter to a group address and handed to IOPX's datagram relay on receipt. This
// header holds the driver's records, the datagram frame layout and the routines its modules
// share.
#pragma once

#include "platform/ndis/ndis.h"
#include "platform/nt/io.h"
#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"
#include "platform/nt/rtl.h"
#include "src/etx/ethcommon.h"
#include "src/mon/iopx/iopxdg.h"

#define DGS_SRC "src\\dgs"

constexpr ULONG kDgsComponentId = 272;
constexpr VersionStamp kDgsVersion = VersionStamp::Product(4, 0, 14);
constexpr ULONG kDgsPoolTag = 0x20736744;  // "Dgs "
constexpr ULONG kDgsDeviceType = 0xD000;
constexpr int kDgsMaxBindNames = 5;
constexpr int kDgsVendorChars = 256;

// The datagram frame: Ethernet header, then the 44-byte DatagramHeader, then the data.
constexpr UINT kDgsEthernetHeaderBytes = 14;
constexpr UINT kDgsHeaderBytes = 44;
constexpr ULONG kDgsMaxDataBytes = 1400;
constexpr UINT kDgsMinimumFrameBytes = 60;
constexpr UINT kDgsSendBufferBytes = 1514;
constexpr UINT kDgsReceiveBufferBytes = 1500;
constexpr ULONG kDgsMaxFrameDataBytes = 1500;  // after the Ethernet header
constexpr ULONG kDgsMinimumLookahead = 44;
constexpr ULONG kDgsHeaderWord0 = 272;
constexpr ULONG kDgsVersionNumber = 1;
// DatagramHeader offsets.
constexpr UINT kDgsOffsetWord0 = 0;
constexpr UINT kDgsOffsetVersion = 4;
constexpr UINT kDgsOffsetHeaderLength = 8;
constexpr UINT kDgsOffsetSystemNumber = 12;
constexpr UINT kDgsOffsetSender = 16;
constexpr UINT kDgsOffsetType = 20;
constexpr UINT kDgsOffsetDataLength = 40;
constexpr UCHAR kDgsEtherType[2] = {0x88, 0x06};
constexpr UCHAR kDgsGroupAddress[6] = {0x03, 0x5A, 0x31, 0x00, 0x00, 0x02};

extern const EthDriverIdentity kDgsIdentity;

struct DgsParameters {
    ULONG MaxTransmitRetries;
    ULONG SendPacketPoolSize;
    ULONG ReceivePacketPoolSize;
    UNICODE_STRING bindNames[kDgsMaxBindNames];
    ULONG bindCount;  // names kept
};

// The ten counters of an adapter, in reported order.
struct DgsCounters {
    ULONG datagramsTransmitted;
    ULONG datagramsRetransmitted;
    ULONG datagramsReceived;
    ULONG invEthPacketReceived;
    ULONG sendPacketUnavailable;
    ULONG sendBufferUnavailable;  // never counted
    ULONG recvPacketUnavailable;
    ULONG ndisSendErrors;
    ULONG ndisTransferErrors;
    ULONG ndisTransferIncomplete;
};
constexpr ULONG kDgsCounterCount = 10;
static_assert(sizeof(DgsCounters) == kDgsCounterCount * 4);

struct DgsDriverContext;

struct DgsAdapter {
    DgsAdapter* next;
    DgsDriverContext* context;
    EthBinding binding;
    UNICODE_STRING adapterName;
    KSPIN_LOCK lock;
    UCHAR currentAddress[6];
    UCHAR permanentAddress[6];
    ULONG macOptions;
    WCHAR vendorDescription[kDgsVendorChars];
    KDPC receiveDpc;
    LIST_ENTRY receiveList;
    KSPIN_LOCK receiveLock;
    ULONG index;  // 1 to 5, the position in Bind
    UCHAR mediaDisconnected;
    ULONG resetsInProgress;
    LIST_ENTRY retryList;
    KSPIN_LOCK retryLock;
    KDPC retryDpc;
    DgsCounters counters;
};

struct DgsDriverContext {
    PDEVICE_OBJECT device;
    NDIS_HANDLE protocol;
    NDIS_HANDLE bufferPool;
    NDIS_HANDLE sendPool;
    LIST_ENTRY sendFree;
    KSPIN_LOCK sendLock;
    ULONG sendFreeCount;
    NDIS_HANDLE receivePool;
    LIST_ENTRY receiveFree;
    KSPIN_LOCK receiveLock;
    ULONG receiveFreeCount;
    DgsAdapter* adapters;
    ULONG ownIopId;
    ULONG systemNumber;
    ULONG openAdapters;
    ULONG boundAdapters;
    ULONG maxTransmitRetries;
    ULONG sendFramesTotal;
    ULONG receiveFramesTotal;
    DgsParameters params;
};

// What a frame keeps in its protocol space: its list link, its adapter, and the sends it has
// left (send frames) or the bytes asked of the adapter (receive frames).
struct DgsFrameReserved {
    LIST_ENTRY link;
    DgsAdapter* adapter;
    ULONG sendsLeft;
    ULONG askedBytes;
};

inline DgsFrameReserved* DgsReservedOf(PNDIS_PACKET packet) {
    return reinterpret_cast<DgsFrameReserved*>(packet->ProtocolReserved);
}
inline PNDIS_PACKET DgsPacketOf(LIST_ENTRY* link) {
    auto* reserved = CONTAINING_RECORD(link, DgsFrameReserved, link);
    return CONTAINING_RECORD(reinterpret_cast<UCHAR*>(reserved), NDIS_PACKET, ProtocolReserved);
}
// The memory of a frame's one buffer.
inline UCHAR* DgsFrameMemory(PNDIS_PACKET packet) { return static_cast<UCHAR*>(packet->Private.Head->VirtualAddress); }

inline void DgsCount(ULONG& counter) { InterlockedIncrement(reinterpret_cast<LONG*>(&counter)); }

// ---- init ----
NTSTATUS DgsDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
NTSTATUS DgsPostEvent(ULONG code, ULONG dataBytes, const void* data);
NTSTATUS DgsReadParameters(PUNICODE_STRING registryPath, DgsParameters* params);

// ---- send ----
NTSTATUS DgsSendDatagram(PVOID driverContext, ULONG entryType, ULONG clientType, ULONG lengthBytes, const void* data,
                         ULONG destinationNode);
void DgsSendComplete(NDIS_HANDLE bindingContext, PNDIS_PACKET packet, NDIS_STATUS status);
void DgsStatus(NDIS_HANDLE bindingContext, NDIS_STATUS status, PVOID buffer, UINT bufferBytes);
void DgsStatusComplete(NDIS_HANDLE bindingContext);
void DgsRetryDpc(PKDPC dpc, PVOID context, PVOID, PVOID);
void DgsReturnSendFrame(DgsDriverContext* c, PNDIS_PACKET packet);

// ---- receive ----
NDIS_STATUS DgsReceive(NDIS_HANDLE bindingContext, NDIS_HANDLE receiveContext, PVOID header, UINT headerBytes,
                       PVOID lookahead, UINT lookaheadBytes, UINT packetBytes);
void DgsReceiveComplete(NDIS_HANDLE bindingContext);
void DgsTransferDataComplete(NDIS_HANDLE bindingContext, PNDIS_PACKET packet, NDIS_STATUS status, UINT bytes);
void DgsReceiveDpc(PKDPC dpc, PVOID context, PVOID, PVOID);

// ---- vsm ----
NTSTATUS DgsVsmRequest(PVOID driverContext, IopPacketDescriptor* packet);
