// The NDIS protocol interface as the IOPs' Ethernet transports use it: protocol registration,
// opening and closing adapters by name, requests, reset, send, receive indications with a
// lookahead and transfer data, status indications, and packet and buffer pools. Declared by us,
// with the names the transports use; it serves NDIS 3.0 and 4.0 protocols alike.
//
// Handlers run at DISPATCH_LEVEL in DPCs of the machine; calls that pend complete through them.
// The adapters are the machine's network adapters (sim/net), opened as \Device\<name>.
#pragma once

#include "platform/nt/ntdef.h"

using NDIS_STATUS = LONG;
using PNDIS_STATUS = NDIS_STATUS*;
using NDIS_HANDLE = PVOID;
using PNDIS_HANDLE = NDIS_HANDLE*;
using UINT = unsigned int;
using PUINT = UINT*;
using NDIS_OID = ULONG;
using NDIS_STRING = UNICODE_STRING;
using PNDIS_STRING = NDIS_STRING*;
using NDIS_PHYSICAL_ADDRESS = LARGE_INTEGER;

constexpr NDIS_PHYSICAL_ADDRESS NDIS_PHYSICAL_ADDRESS_CONST(ULONG low, LONG high) {
    NDIS_PHYSICAL_ADDRESS a{};
    a.QuadPart = static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<ULONG>(high)) << 32) | low);
    return a;
}

// ---- Status codes ----
constexpr NDIS_STATUS NDIS_STATUS_SUCCESS = 0x00000000;
constexpr NDIS_STATUS NDIS_STATUS_PENDING = 0x00000103;
constexpr NDIS_STATUS NDIS_STATUS_NOT_ACCEPTED = 0x00010003;
constexpr NDIS_STATUS NDIS_STATUS_RESET_START = 0x40010004;
constexpr NDIS_STATUS NDIS_STATUS_RESET_END = 0x40010005;
constexpr NDIS_STATUS NDIS_STATUS_MEDIA_CONNECT = 0x4001000B;
constexpr NDIS_STATUS NDIS_STATUS_MEDIA_DISCONNECT = 0x4001000C;
constexpr NDIS_STATUS NDIS_STATUS_NOT_RESETTABLE = static_cast<NDIS_STATUS>(0x80010001);
constexpr NDIS_STATUS NDIS_STATUS_SOFT_ERRORS = static_cast<NDIS_STATUS>(0x80010003);
constexpr NDIS_STATUS NDIS_STATUS_HARD_ERRORS = static_cast<NDIS_STATUS>(0x80010004);
constexpr NDIS_STATUS NDIS_STATUS_FAILURE = static_cast<NDIS_STATUS>(0xC0000001);
constexpr NDIS_STATUS NDIS_STATUS_RESOURCES = static_cast<NDIS_STATUS>(0xC000009A);
constexpr NDIS_STATUS NDIS_STATUS_NOT_SUPPORTED = static_cast<NDIS_STATUS>(0xC00000BB);
constexpr NDIS_STATUS NDIS_STATUS_CLOSING = static_cast<NDIS_STATUS>(0xC0010002);
constexpr NDIS_STATUS NDIS_STATUS_BAD_VERSION = static_cast<NDIS_STATUS>(0xC0010004);
constexpr NDIS_STATUS NDIS_STATUS_BAD_CHARACTERISTICS = static_cast<NDIS_STATUS>(0xC0010005);
constexpr NDIS_STATUS NDIS_STATUS_ADAPTER_NOT_FOUND = static_cast<NDIS_STATUS>(0xC0010006);
constexpr NDIS_STATUS NDIS_STATUS_OPEN_FAILED = static_cast<NDIS_STATUS>(0xC0010007);
constexpr NDIS_STATUS NDIS_STATUS_MULTICAST_FULL = static_cast<NDIS_STATUS>(0xC0010009);
constexpr NDIS_STATUS NDIS_STATUS_INVALID_PACKET = static_cast<NDIS_STATUS>(0xC001000A);
constexpr NDIS_STATUS NDIS_STATUS_REQUEST_ABORTED = static_cast<NDIS_STATUS>(0xC001000C);
constexpr NDIS_STATUS NDIS_STATUS_RESET_IN_PROGRESS = static_cast<NDIS_STATUS>(0xC001000D);
constexpr NDIS_STATUS NDIS_STATUS_INVALID_LENGTH = static_cast<NDIS_STATUS>(0xC0010014);
constexpr NDIS_STATUS NDIS_STATUS_INVALID_DATA = static_cast<NDIS_STATUS>(0xC0010015);
constexpr NDIS_STATUS NDIS_STATUS_BUFFER_TOO_SHORT = static_cast<NDIS_STATUS>(0xC0010016);
constexpr NDIS_STATUS NDIS_STATUS_INVALID_OID = static_cast<NDIS_STATUS>(0xC0010017);
constexpr NDIS_STATUS NDIS_STATUS_UNSUPPORTED_MEDIA = static_cast<NDIS_STATUS>(0xC001001E);
constexpr NDIS_STATUS NDIS_STATUS_NO_CABLE = static_cast<NDIS_STATUS>(0xC001001F);

// ---- OIDs ----
constexpr NDIS_OID OID_GEN_MAXIMUM_LOOKAHEAD = 0x00010105;
constexpr NDIS_OID OID_GEN_MAXIMUM_FRAME_SIZE = 0x00010106;
constexpr NDIS_OID OID_GEN_VENDOR_DESCRIPTION = 0x0001010D;
constexpr NDIS_OID OID_GEN_CURRENT_PACKET_FILTER = 0x0001010E;
constexpr NDIS_OID OID_GEN_CURRENT_LOOKAHEAD = 0x0001010F;
constexpr NDIS_OID OID_GEN_MAXIMUM_TOTAL_SIZE = 0x00010111;
constexpr NDIS_OID OID_GEN_MAC_OPTIONS = 0x00010113;
constexpr NDIS_OID OID_802_3_PERMANENT_ADDRESS = 0x01010101;
constexpr NDIS_OID OID_802_3_CURRENT_ADDRESS = 0x01010102;
constexpr NDIS_OID OID_802_3_MULTICAST_LIST = 0x01010103;
constexpr NDIS_OID OID_802_3_MAXIMUM_LIST_SIZE = 0x01010104;

// Packet filter bits.
constexpr ULONG NDIS_PACKET_TYPE_DIRECTED = 0x00000001;
constexpr ULONG NDIS_PACKET_TYPE_MULTICAST = 0x00000002;
constexpr ULONG NDIS_PACKET_TYPE_BROADCAST = 0x00000008;
constexpr ULONG NDIS_PACKET_TYPE_PROMISCUOUS = 0x00000020;

// MAC option bit 0: a protocol may copy the lookahead data.
constexpr ULONG NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA = 0x00000001;

enum NDIS_MEDIUM { NdisMedium802_3 = 0, NdisMedium802_5 = 1, NdisMediumFddi = 2 };
using PNDIS_MEDIUM = NDIS_MEDIUM*;

// Memory flags of NdisAllocateMemory.
constexpr UINT NDIS_MEMORY_CONTIGUOUS = 0x00000001;
constexpr UINT NDIS_MEMORY_NONCACHED = 0x00000002;

// ---- Buffers and packets ----
struct NDIS_BUFFER {
    NDIS_BUFFER* Next;
    PVOID VirtualAddress;
    UINT Length;
    UINT MaximumLength;  // the length it was allocated with
    NDIS_HANDLE Pool;
};
using PNDIS_BUFFER = NDIS_BUFFER*;

struct NDIS_PACKET_PRIVATE {
    UINT PhysicalCount;
    UINT TotalLength;
    PNDIS_BUFFER Head;
    PNDIS_BUFFER Tail;
    NDIS_HANDLE Pool;
    UINT Count;
    ULONG Flags;
    BOOLEAN ValidCounts;
};

struct NDIS_PACKET {
    NDIS_PACKET_PRIVATE Private;
    UCHAR MacReserved[16];
    // The protocol's space, of the size its pool was made with; aligned for pointers.
    alignas(16) UCHAR ProtocolReserved[1];
};
using PNDIS_PACKET = NDIS_PACKET*;

// ---- Requests ----
enum NDIS_REQUEST_TYPE { NdisRequestQueryInformation = 0, NdisRequestSetInformation = 1 };

struct NDIS_REQUEST {
    UCHAR MacReserved[16];
    NDIS_REQUEST_TYPE RequestType;
    union _DATA {
        struct _QUERY_INFORMATION {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            UINT InformationBufferLength;
            UINT BytesWritten;
            UINT BytesNeeded;
        } QUERY_INFORMATION;
        struct _SET_INFORMATION {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            UINT InformationBufferLength;
            UINT BytesRead;
            UINT BytesNeeded;
        } SET_INFORMATION;
    } DATA;
};
using PNDIS_REQUEST = NDIS_REQUEST*;

// ---- Protocol handlers and registration ----
using OPEN_ADAPTER_COMPLETE_HANDLER = void (*)(NDIS_HANDLE ProtocolBindingContext, NDIS_STATUS Status,
                                               NDIS_STATUS OpenErrorStatus);
using CLOSE_ADAPTER_COMPLETE_HANDLER = void (*)(NDIS_HANDLE ProtocolBindingContext, NDIS_STATUS Status);
using SEND_COMPLETE_HANDLER = void (*)(NDIS_HANDLE ProtocolBindingContext, PNDIS_PACKET Packet, NDIS_STATUS Status);
using TRANSFER_DATA_COMPLETE_HANDLER = void (*)(NDIS_HANDLE ProtocolBindingContext, PNDIS_PACKET Packet,
                                                NDIS_STATUS Status, UINT BytesTransferred);
using RESET_COMPLETE_HANDLER = void (*)(NDIS_HANDLE ProtocolBindingContext, NDIS_STATUS Status);
using REQUEST_COMPLETE_HANDLER = void (*)(NDIS_HANDLE ProtocolBindingContext, PNDIS_REQUEST NdisRequest,
                                          NDIS_STATUS Status);
using RECEIVE_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE ProtocolBindingContext, NDIS_HANDLE MacReceiveContext,
                                        PVOID HeaderBuffer, UINT HeaderBufferSize, PVOID LookAheadBuffer,
                                        UINT LookaheadBufferSize, UINT PacketSize);
using RECEIVE_COMPLETE_HANDLER = void (*)(NDIS_HANDLE ProtocolBindingContext);
using STATUS_HANDLER = void (*)(NDIS_HANDLE ProtocolBindingContext, NDIS_STATUS GeneralStatus, PVOID StatusBuffer,
                                UINT StatusBufferSize);
using STATUS_COMPLETE_HANDLER = void (*)(NDIS_HANDLE ProtocolBindingContext);

struct NDIS_PROTOCOL_CHARACTERISTICS {
    UCHAR MajorNdisVersion;
    UCHAR MinorNdisVersion;
    USHORT Filler;
    UINT Reserved;
    OPEN_ADAPTER_COMPLETE_HANDLER OpenAdapterCompleteHandler;
    CLOSE_ADAPTER_COMPLETE_HANDLER CloseAdapterCompleteHandler;
    SEND_COMPLETE_HANDLER SendCompleteHandler;
    TRANSFER_DATA_COMPLETE_HANDLER TransferDataCompleteHandler;
    RESET_COMPLETE_HANDLER ResetCompleteHandler;
    REQUEST_COMPLETE_HANDLER RequestCompleteHandler;
    RECEIVE_HANDLER ReceiveHandler;
    RECEIVE_COMPLETE_HANDLER ReceiveCompleteHandler;
    STATUS_HANDLER StatusHandler;
    STATUS_COMPLETE_HANDLER StatusCompleteHandler;
    NDIS_STRING Name;
};
using PNDIS_PROTOCOL_CHARACTERISTICS = NDIS_PROTOCOL_CHARACTERISTICS*;

// Version 3.0 or 4.0; every handler is required.
void NdisRegisterProtocol(PNDIS_STATUS Status, PNDIS_HANDLE NdisProtocolHandle,
                          PNDIS_PROTOCOL_CHARACTERISTICS ProtocolCharacteristics, UINT CharacteristicsLength);
// Fails while the protocol still has a binding open.
void NdisDeregisterProtocol(PNDIS_STATUS Status, NDIS_HANDLE NdisProtocolHandle);

// AdapterName is \Device\<name>; an adapter the machine does not have fails with
// NDIS_STATUS_OPEN_FAILED and the open error status NDIS_STATUS_ADAPTER_NOT_FOUND. The binding
// handle is valid on return, also when the open pends.
void NdisOpenAdapter(PNDIS_STATUS Status, PNDIS_STATUS OpenErrorStatus, PNDIS_HANDLE NdisBindingHandle,
                     PUINT SelectedMediumIndex, PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                     NDIS_HANDLE NdisProtocolHandle, NDIS_HANDLE ProtocolBindingContext, PNDIS_STRING AdapterName,
                     UINT OpenOptions, ANSI_STRING* AddressingInformation);
// Sends and requests still pending on the binding complete with NDIS_STATUS_REQUEST_ABORTED first.
void NdisCloseAdapter(PNDIS_STATUS Status, NDIS_HANDLE NdisBindingHandle);
void NdisRequest(PNDIS_STATUS Status, NDIS_HANDLE NdisBindingHandle, PNDIS_REQUEST NdisRequest);
void NdisReset(PNDIS_STATUS Status, NDIS_HANDLE NdisBindingHandle);
// The completions of one binding's sends come in the order of its sends.
void NdisSend(PNDIS_STATUS Status, NDIS_HANDLE NdisBindingHandle, PNDIS_PACKET Packet);
// Valid only within the receive indication that gave MacReceiveContext. ByteOffset counts from
// the end of the 14-byte header; bytes past the frame's end are not transferred.
void NdisTransferData(PNDIS_STATUS Status, NDIS_HANDLE NdisBindingHandle, NDIS_HANDLE MacReceiveContext,
                      UINT ByteOffset, UINT BytesToTransfer, PNDIS_PACKET Packet, PUINT BytesTransferred);

// ---- Pools and memory (from the machine's pool, under the tags below) ----
constexpr ULONG NDIS_TAG_PACKET_POOL = 0x6C50644E;  // "NdPl"
constexpr ULONG NDIS_TAG_PACKET = 0x6B50644E;       // "NdPk"
constexpr ULONG NDIS_TAG_BUFFER_POOL = 0x6C42644E;  // "NdBl"
constexpr ULONG NDIS_TAG_BUFFER = 0x6642644E;       // "NdBf"
constexpr ULONG NDIS_TAG_MEMORY = 0x6D4D644E;       // "NdMm"

void NdisAllocatePacketPool(PNDIS_STATUS Status, PNDIS_HANDLE PoolHandle, UINT NumberOfDescriptors,
                            UINT ProtocolReservedLength);
// A pool freed while packets of it are out goes when the last of them is freed.
void NdisFreePacketPool(NDIS_HANDLE PoolHandle);
void NdisAllocatePacket(PNDIS_STATUS Status, PNDIS_PACKET* Packet, NDIS_HANDLE PoolHandle);
void NdisFreePacket(PNDIS_PACKET Packet);
// Unchains every buffer (the buffers are not freed).
void NdisReinitializePacket(PNDIS_PACKET Packet);

void NdisAllocateBufferPool(PNDIS_STATUS Status, PNDIS_HANDLE PoolHandle, UINT NumberOfDescriptors);
void NdisFreeBufferPool(NDIS_HANDLE PoolHandle);
void NdisAllocateBuffer(PNDIS_STATUS Status, PNDIS_BUFFER* Buffer, NDIS_HANDLE PoolHandle, PVOID VirtualAddress,
                        UINT Length);
void NdisFreeBuffer(PNDIS_BUFFER Buffer);

void NdisChainBufferAtFront(PNDIS_PACKET Packet, PNDIS_BUFFER Buffer);
void NdisChainBufferAtBack(PNDIS_PACKET Packet, PNDIS_BUFFER Buffer);
void NdisUnchainBufferAtFront(PNDIS_PACKET Packet, PNDIS_BUFFER* Buffer);
void NdisUnchainBufferAtBack(PNDIS_PACKET Packet, PNDIS_BUFFER* Buffer);
void NdisQueryPacket(PNDIS_PACKET Packet, PUINT PhysicalBufferCount, PUINT BufferCount, PNDIS_BUFFER* FirstBuffer,
                     PUINT TotalPacketLength);
void NdisQueryBuffer(PNDIS_BUFFER Buffer, PVOID* VirtualAddress, PUINT Length);
void NdisGetNextBuffer(PNDIS_BUFFER CurrentBuffer, PNDIS_BUFFER* NextBuffer);
// A length beyond the one the buffer was allocated with is a bug check of the machine.
void NdisAdjustBufferLength(PNDIS_BUFFER Buffer, UINT Length);

NDIS_STATUS NdisAllocateMemory(PVOID* VirtualAddress, UINT Length, UINT MemoryFlags,
                               NDIS_PHYSICAL_ADDRESS HighestAcceptableAddress);
void NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags);
