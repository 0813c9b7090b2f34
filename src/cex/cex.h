// The CE transport's client interface: the packet descriptor its clients fill, the client
// registration, descriptor allocation, the send entry and the video-redirection flag.
#pragma once

#include <cstddef>
#include <type_traits>

#include "include/packet_header.h"
#include "include/transaction.h"
#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"

// Client ids 0 to 254; 255 is no client.
constexpr ULONG CEX_CLIENT_COUNT = 255;
// The transport's own control client, never registered.
constexpr UCHAR CEX_CONTROL_CLIENT = 27;

// Buffer descriptor kinds.
constexpr ULONG CEX_BUFFER_VIRTUAL = 1;   // a kernel virtual address (a guest address on a CE)
constexpr ULONG CEX_BUFFER_MDL = 2;       // an MDL chain
constexpr ULONG CEX_BUFFER_PHYSICAL = 3;  // a physical address

// The four buffer descriptors, in their order in the descriptor.
enum CexBufferIndex : ULONG {
    CEX_REQUEST_MESSAGE = 0,
    CEX_RESPONSE_MESSAGE = 1,
    CEX_REQUEST_DATA = 2,
    CEX_RESPONSE_DATA = 3,
};

struct CexBufferDescriptor {
    ULONG Kind;
    ULONG Address;  // guest address or MDL, by kind
    ULONG Length;   // bytes
    ULONG Spare[2];
};

// Descriptor flags.
constexpr ULONG CEX_PD_PREPOSTED = 1u << 0;        // scoreboard entry taken in advance
constexpr ULONG CEX_PD_INTERNAL = 1u << 1;         // the transport's own packet, body inside
constexpr ULONG CEX_PD_QUANTUM_POOL = 1u << 2;     // send-done: back to the quantum message pool
constexpr ULONG CEX_PD_SWEEP_POOL = 1u << 3;       // send-done: back to the memory-sweep pool
constexpr ULONG CEX_PD_PRESET = 1u << 4;           // send-done: kept, never released
constexpr ULONG CEX_PD_SHUTDOWN_NOTICE = 1u << 5;  // send-done: clears the shutdown-announced mark
constexpr ULONG CEX_PD_DOUBLE_BUFFER = 1u << 6;    // send-done: back to the double-buffer list
constexpr ULONG CEX_PD_OVERSIZED_CHAIN = 1u << 7;  // the send uses a long send DMA chain

// Internal flags.
constexpr ULONG CEX_IF_TRANSPORT_PACKET = 1u << 1;  // bypasses the pended queues and credit
constexpr ULONG CEX_IF_COPY_REQUEST_DATA = 1u << 2;  // set by a client: copy before sending

// Send states.
constexpr ULONG CEX_SEND_PORT1 = 0x11;
constexpr ULONG CEX_SEND_PORT2 = 0x12;
constexpr ULONG CEX_SEND_ALL_ACTIVE = 0x15;

// A request or one-way message of a client. It lies in the CE's memory; its links hold guest
// addresses (the kernel's list form on a CE) and its pointers are guest addresses, so that the
// record reads the same on a CE that took a copy of this one. The control word, PacketHeader and
// TransactionHeader are the 76 contiguous bytes the adapter reads and the response overwrites.
struct CexPacketDescriptor {
    LIST_ENTRY QueueLinks;
    LIST_ENTRY ReceiveLinks;
    LIST_ENTRY PoolLinks;
    LIST_ENTRY CompletionLinks;
    ULONG DescriptorFlags;
    ULONG SendDmaChain;
    ULONG ReceiveDmaElement;
    ULONG InlineDmaList;
    ULONG InlineDmaListPhysical;
    ULONG ScoreboardEntry;  // in the crash-dump path: the ports that still owe a response
    ULONG ReceiveDataAddress;
    ULONG ReceiveSourceBits;
    ULONG ReceiveRecords[2];
    ULONG DoubleBuffer;
    ULONG CreditTier;
    ULONG ResponseChecksum;
    ULONG InternalFlags;
    ULONG TransportStatus;
    ULONG SendState;
    ULONG Reserved;  // keeps the TransactionHeader the record's last bytes, with no padding after it
    CexBufferDescriptor Buffers[4];
    UCHAR ClientArea[48];
    ULONG ControlWord;
    UCHAR Header[PacketHeader::kSize];
    UCHAR Transaction[TransactionHeader::kSize];
};
static_assert(offsetof(CexPacketDescriptor, Header) == offsetof(CexPacketDescriptor, ControlWord) + 4);
static_assert(offsetof(CexPacketDescriptor, Transaction) == offsetof(CexPacketDescriptor, Header) + PacketHeader::kSize);
static_assert(offsetof(CexPacketDescriptor, Transaction) + TransactionHeader::kSize - offsetof(CexPacketDescriptor, ControlWord) == 76);
static_assert(sizeof(CexPacketDescriptor) % 8 == 0);
// An internal packet's body runs on from the TransactionHeader into the space behind the record.
static_assert(offsetof(CexPacketDescriptor, Transaction) + TransactionHeader::kSize == sizeof(CexPacketDescriptor));
static_assert(std::is_trivially_copyable_v<CexPacketDescriptor>);

// The wire headers of a descriptor, decoded and stored field by field.
PacketHeader CexGetPacketHeader(const CexPacketDescriptor* pd);
void CexSetPacketHeader(CexPacketDescriptor* pd, const PacketHeader& header);
TransactionHeader CexGetTransactionHeader(const CexPacketDescriptor* pd);
void CexSetTransactionHeader(CexPacketDescriptor* pd, const TransactionHeader& header);

// A completion callback: its one argument is the context given at registration. Called at
// DISPATCH_LEVEL, at most once per client per pass.
using PCEX_COMPLETION_ROUTINE = void (*)(ULONG context);

NTSTATUS VlxCex_RegisterClient(UCHAR clientId, ULONG clientClass, PCEX_COMPLETION_ROUTINE receiveCallback,
                               ULONG receiveContext, PLIST_ENTRY receiveList, PKSPIN_LOCK receiveLock,
                               PCEX_COMPLETION_ROUTINE sendCallback, ULONG sendContext, PLIST_ENTRY sendList,
                               PKSPIN_LOCK sendLock);
// A zero-filled descriptor, or null.
CexPacketDescriptor* VlxCex_AllocatePacketDescriptor();
void VlxCex_DeallocatePacketDescriptor(CexPacketDescriptor* pd);
NTSTATUS VlxCex_SendPacket(CexPacketDescriptor* pd);
// Takes the scoreboard entry of a request the provider answers later of its own accord; the
// handle goes into the carrier's record for it.
NTSTATUS VlxCex_PrePostUnsolicitedRequest(CexPacketDescriptor* pd, PULONG handle);
void VlxCex_VideoRedirectionStarted();

// The crash-dump path, with interrupts off and no DPC running: a request of the dump client sent
// by polling the adapter (every failure is fatal: the CE then resets), and the poll that collects
// the answers and completes the requests fully answered.
NTSTATUS VlxCex_DumpSendPacket(CexPacketDescriptor* pd);
void VlxCex_DumpPollResponse();

// ---- The resynchronisation's copy engine (cex_synchcopy.cpp) -------------------------------------------

// Start-up phase 3: the copy descriptors and their lists, the excluded ranges, the platform module
// area's mapping and pool copy, the platform's interrupts and the tick carry.
// STATUS_INSUFFICIENT_RESOURCES or STATUS_UNSUCCESSFUL on failure.
NTSTATUS CexResyncInitialize();
// The copy's start: no copy in flight, the cursor at 0, the chunk and the progress threshold from
// the parameters, the counters 0.
// The relay ports that reach the other CE, from this CE's number on its card (at start-up and at
// each run's start: a CE that joined runs its twin's software state).
void CexCopyTakeRelayPorts();
void CexCopyReset();
// One chunk of the copy: sets *repeat while memory remains to be copied and clears it after the
// final chunk.
void CexCopyChunk(BOOLEAN* repeat);
// The oldest copy in flight is done: back to the free list, the next one started.
void CexCopyCompleted();
// Starts the send DMA of the oldest copy in flight.
void CexCopyStartNext();
// Waits until no copy is in flight.
void CexCopyWaitAll();
// Sends CE control message `code` with `length` bytes of data (as placed in CexPolledMessageData)
// to `port` (bit 0 port 1, bit 1 port 2) by a polled DMA, normal sending being suspended.
NTSTATUS CexSendPolledControlMessage(ULONG code, ULONG port, ULONG length);
// The data area of the polled send's message (CEX_POLLED_MESSAGE_DATA_BYTES long).
PUCHAR CexPolledMessageData();
constexpr ULONG CEX_POLLED_MESSAGE_DATA_BYTES = 264;
// Page sums of physical memory into `sums` (`size` bytes, the rest zeroed) and their total.
void CexMemoryChecksum(PULONG sums, ULONG size, PULONG total);
// The platform module area, which stays each CE's own: kept in its pool copy before the copy
// and put back after the restart.
void CexSavePlatformModuleArea();
void CexRestorePlatformModuleArea();
// After the knothole's restart: the copy engine and the transport's message state as new.
void CexCopyReinitialize();
// Processes one priority message, if one is there, as a waiting state does; TRUE when the abort
// flag is set.
BOOLEAN CexResyncProcessPriorityMessage();
