// The memory sweep: at a fixed quantum interval the CE sends the next slice of its physical memory
// to the IOPs as the data of CE control message 30, in the compared stream, so that the IOPs'
// cards, which compare the two CEs' streams, compare memory too. Each pass over memory is
// announced with message 29. The IOPs switch the sweep on and off with their own message 29.
//
// A slice leaves from a sweep packet: a block whose DMA list names the packet's 56 bytes of
// control word, PacketHeader and body and then the slice itself by its physical address, so that
// the card reads the slice straight from memory. The IOPs take such a message as discardable: its
// sequence is checked and it is dropped, its bytes having been compared on the way.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "include/ce_control.h"
#include "include/control_message.h"
#include "include/wire.h"
#include "platform/hal/pci.h"
#include "platform/nt/dbg.h"
#include "src/cex/cex_state.h"

namespace {

constexpr const char* kFile = "cexsweep.c";
constexpr USHORT kControlWordLine = 568;
constexpr USHORT kDmaListLine = 847;
constexpr ULONG kPage = 4096;
// The blocks lie below 2 GB.
constexpr LONGLONG kHighestBlockAddress = 0x7FFFFFFF;
// The descriptor's state while it is a sweep packet.
constexpr ULONG kSweepSendState = 10;
constexpr ULONG kEndOfList = 0x80000000u;
constexpr ULONG kElementLengthMask = 0xFFFFFF;
// The headers and body the first element covers: control word, PacketHeader, message 30's body.
constexpr ULONG kFirstElementBytes = 4 + PacketHeader::kSize + CEX_SWEEP_STEP_BODY_BYTES;
static_assert(kFirstElementBytes == 56);

CexSweepState& W() { return CexS().Sweep; }

[[noreturn]] void Fatal(USHORT line, ULONG status, ULONG word1) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) CexInternalErrorAtHighIrql(line, kFile, status, word1, 0);
    CexInternalError(line, kFile, status, word1, 0);
}

CexSweepBlock* Block(ULONG i) {
    return CexHost<CexSweepBlock>(W().Blocks + i * static_cast<ULONG>(sizeof(CexSweepBlock)));
}

// A packet's fixed parts: marked internal and of the sweep pool, its request-message buffer its
// 16-byte body, its first DMA element over control word, PacketHeader and body, the header kind 5
// to client 0 from the transport's own client.
void Preset(CexSweepBlock* b) {
    CexPacketDescriptor* pd = &b->Descriptor;
    pd->DescriptorFlags = CEX_PD_INTERNAL | CEX_PD_SWEEP_POOL;
    pd->InternalFlags = CEX_IF_TRANSPORT_PACKET;
    pd->SendState = kSweepSendState;
    pd->Buffers[CEX_REQUEST_MESSAGE].Kind = CEX_BUFFER_VIRTUAL;
    pd->Buffers[CEX_REQUEST_MESSAGE].Address = MmCeGuestAddress(pd->Transaction);
    pd->Buffers[CEX_REQUEST_MESSAGE].Length = CEX_SWEEP_STEP_BODY_BYTES;
    pd->InlineDmaList = MmCeGuestAddress(b->Elements);
    pd->InlineDmaListPhysical = CexTranslateAddress(b->Elements);
    PUCHAR cursor = reinterpret_cast<PUCHAR>(b->Elements);
    ULONG remaining = 1;
    const NTSTATUS st = ZicApiBuildDmaEntries(&CexAdapter(), reinterpret_cast<ULONG_PTR>(&pd->ControlWord), kFirstElementBytes,
                                              ZIC_DMA_VIRTUAL, &cursor, &remaining, ZIC_DMA_ANY_ALIGNMENT, FALSE);
    if (st != STATUS_SUCCESS) Fatal(kDmaListLine, static_cast<ULONG>(st), MmCeGuestAddress(b));
    PacketHeader h;
    h.kind = PACKET_KIND_CE_CONTROL;
    h.xrn.destinationClientId = 0;
    h.xrn.sourceClientId = CEX_CONTROL_CLIENT;
    CexSetPacketHeader(pd, h);
}

// An internal packet goes at the head of the sends unless a send is on the adapter (the head is
// then the one under way), counted in flight; the caller starts the send DMA.
void QueueAtHead(CexPacketDescriptor* pd) {
    CexState& s = CexS();
    CexListHeads& h = CexHeads();
    if (s.SendDmaBusy == 0) {
        CexListInsertHead(&h.DmaReady, &pd->QueueLinks, &h.DmaReadyLock);
    } else {
        CexListInsertTail(&h.DmaReady, &pd->QueueLinks, &h.DmaReadyLock);
    }
    InterlockedIncrement(&s.InFlight);
}

// Dual-processor lockstep: processor 1 takes the packet from its send queue behind what processor 0
// handed it before, in the same order on both CEs, and sends it; processor 0 completes it with the
// boundary's agreed send count. Put at the head of processor 1's DMA-ready queue, a slice would
// overtake whatever processor 1's own timing had left there, which differs between the two CEs.
void HandToProcessor1(CexPacketDescriptor* pd) {
    const NTSTATUS st = CexP1QueueSend(pd);
    if (st != STATUS_SUCCESS) Fatal(__LINE__, static_cast<ULONG>(st), MmCeGuestAddress(pd));
}

// Message 29 of a pass's start in an internal descriptor: {checksum, 29, state, size in KB,
// interval, pass count}, to the SCP in the compared stream.
void FillPassMessage(CexPacketDescriptor* pd) {
    CexState& s = CexS();
    CexSweepState& w = s.Sweep;
    PUCHAR body = pd->Transaction;
    wire::StoreU32(body + ControlMessage::kCodeOffset, CE_CONTROL_MEMORY_SWEEP);
    wire::StoreU32(body + 8, s.Params.MemorySweepState);
    wire::StoreU32(body + 12, CexSweepSliceBytes(w.SliceBytes) >> 10);
    wire::StoreU32(body + 16, s.Params.MemorySweepInterval);
    wire::StoreU32(body + 20, w.PassCount++);
    wire::StoreU32(body + ControlMessage::kChecksumOffset, 0);
    wire::StoreU32(body + ControlMessage::kChecksumOffset,
                   ControlMessageChecksum(std::span<const std::uint8_t>(body, CEX_SWEEP_CONTROL_BODY_BYTES)));
    PacketHeader h = CexGetPacketHeader(pd);
    h.kind = PACKET_KIND_CE_CONTROL;
    h.length = CEX_SWEEP_CONTROL_BODY_BYTES;
    h.xrn = Xrn{CLIENT_ID_SCP, CEX_CONTROL_CLIENT, 0, CexNextControlSequence()};
    CexSetPacketHeader(pd, h);
    pd->SendState = CEX_SEND_ALL_ACTIVE;
    if (ZicApiMakeControlWord(&pd->ControlWord, 6, 8, PacketHeader::kSize + CEX_SWEEP_CONTROL_BODY_BYTES, 0) != STATUS_SUCCESS) {
        Fatal(kControlWordLine, static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR), CE_CONTROL_MEMORY_SWEEP);
    }
}

// Message 30 in a sweep packet, its slice named by the second element; no body checksum, since
// the body runs on into memory the transport does not read (the IOPs compare and drop it).
void FillSlice(CexSweepBlock* b, ULONG first, ULONG length) {
    CexPacketDescriptor* pd = &b->Descriptor;
    b->Elements[2] = first;
    b->Elements[3] = (length & kElementLengthMask) | kEndOfList;
    PUCHAR body = pd->Transaction;
    wire::StoreU32(body + ControlMessage::kChecksumOffset, 0);
    wire::StoreU32(body + ControlMessage::kCodeOffset, CE_CONTROL_MEMORY_SWEEP_STEP);
    wire::StoreU32(body + 8, first);
    wire::StoreU32(body + 12, length);
    PacketHeader h = CexGetPacketHeader(pd);
    h.kind = PACKET_KIND_CE_CONTROL;
    h.length = length + CEX_SWEEP_STEP_BODY_BYTES;
    h.routingWord = RoutingWord{};
    h.bodyChecksum = 0;
    h.xrn = Xrn{0, CEX_CONTROL_CLIENT, 0, CexNextControlSequence()};
    CexSetPacketHeader(pd, h);
    pd->SendState = kSweepSendState;
    pd->TransportStatus = 0;
    // Flags 2: discardable, as the quantum's control messages.
    if (ZicApiMakeControlWord(&pd->ControlWord, 6, 8, h.length + PacketHeader::kSize, 2) != STATUS_SUCCESS) {
        Fatal(kControlWordLine, static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR), length);
    }
}

// Dual-processor lockstep: the slice as it stands at this boundary, copied into the packet's copy
// area, which its DMA list then names. Processor 1 sends the packet at an instant of each CE's own,
// by which time processor 0 has run the guest on, so the slice itself would differ between the two
// CEs; the copy, made at the boundary on both, does not. The areas processor 1 works on between
// boundaries (its records, lists and list heads, the DMA chains and receive queues, the descriptors
// and response buffers it has in hand) differ at any instant between the CEs and go as zeros. The
// message keeps the slice's own address.
void CopySlice(CexSweepBlock* b, ULONG first, ULONG length) {
    CexSweepState& w = W();
    const ULONG index = (MmCeGuestAddress(b) - w.Blocks) / static_cast<ULONG>(sizeof(CexSweepBlock));
    auto* copy = CexHost<UCHAR>(w.Copies + index * CEX_SWEEP_COPY_BYTES);
    // The step found the slice wholly in the CE's RAM and no longer than a copy area.
    const auto* from = static_cast<const UCHAR*>(MmCeTryHostFromPhysical(first, length));
    if (from == nullptr || length > CEX_SWEEP_COPY_BYTES) Fatal(__LINE__, static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR), first);
    // The copy areas lie in the CE's RAM too: the slice that covers them overlaps its own copy.
    std::memmove(copy, from, length);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> hostOnly;
    CexP1HostOnlyMemory(hostOnly);
    const std::uint64_t end = std::uint64_t{first} + length;
    for (const auto& [at, bytes] : hostOnly) {
        const std::uint64_t lo = std::max<std::uint64_t>(at, first);
        const std::uint64_t hi = std::min<std::uint64_t>(at + bytes, end);
        if (lo < hi) std::memset(copy + (lo - first), 0, static_cast<std::size_t>(hi - lo));
    }
    b->Elements[2] = CexTranslateAddress(copy);
}

}  // namespace

ULONG CexSweepSliceBytes(ULONGLONG sizeBytes) {
    if (sizeBytes == 0) return CEX_SWEEP_DEFAULT_SLICE_BYTES;
    if (sizeBytes <= CEX_SWEEP_MAX_SLICE_BYTES) return static_cast<ULONG>(sizeBytes);
    return CEX_SWEEP_MAX_SLICE_BYTES;
}

namespace {

// The size asked for, kept in 64 bits, and the parameter as the slice it gives; a size too long
// for one message is said once in the debug log.
void SetSize(ULONGLONG sizeBytes) {
    CexState& s = CexS();
    CexSweepState& w = s.Sweep;
    w.SliceBytes = sizeBytes;
    const ULONG slice = CexSweepSliceBytes(sizeBytes);
    if (sizeBytes > CEX_SWEEP_MAX_SLICE_BYTES) {
        ++w.Clamped;
        DbgPrint("VlxCEX: memory sweep size of %llu bytes taken as %lu, the most one message carries\n", sizeBytes,
                 static_cast<unsigned long>(slice));
    }
    s.Params.MemorySweepSize = slice;
}

}  // namespace

ULONG CexSweepEndAddress() {
    const CexState& s = CexS();
    const ULONGLONG memoryEnd = (ULONGLONG{s.HighestPage} + 1) * kPage - 1;
    const ULONG last = memoryEnd > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<ULONG>(memoryEnd);
    const ULONG end = s.Params.MemorySweepEndAddr;
    return end == 0 || end > last ? last : end;
}

CexSweepCut CexSweepCutSlice(ULONG cursor, ULONG size, ULONG start, ULONG end, const CexSweepRange* ranges, ULONG count) {
    // In 64 bits: a slice near the top of the address space never wraps to a small one.
    const ULONGLONG n = size == 0 ? 1 : size;
    ULONGLONG first = cursor;
    ULONGLONG last = first + n - 1;
    ULONGLONG next = last + 1;
    for (ULONG i = 0; i < count; ++i) {
        const CexSweepRange& r = ranges[i];
        if (r.Last < first) continue;
        if (r.First > last) break;
        if (r.First > first) {
            last = ULONGLONG{r.First} - 1;
            next = ULONGLONG{r.Last} + 1;
            break;
        }
        first = ULONGLONG{r.Last} + 1;
        last = first + n - 1;
        next = last + 1;
    }
    CexSweepCut cut{};
    if (first > end) {
        cut.First = start;
        cut.Length = 0;
        cut.Next = start;
        cut.PassEnds = TRUE;
        return cut;
    }
    if (last >= end) last = end;
    cut.First = static_cast<ULONG>(first);
    cut.Length = static_cast<ULONG>(last - first + 1);
    cut.PassEnds = last >= end || next > end ? TRUE : FALSE;
    cut.Next = cut.PassEnds ? start : static_cast<ULONG>(next);
    return cut;
}

NTSTATUS CexSweepInitialize() {
    CexState& s = CexS();
    CexParameters& p = s.Params;
    CexSweepState& w = s.Sweep;
    if (w.Blocks == 0) {
        if (s.PoolsBuilt == 0 || s.AllocationCount >= CEX_MAX_ALLOCATIONS) return STATUS_INSUFFICIENT_RESOURCES;
        const ULONG bytes = CEX_SWEEP_PACKETS * static_cast<ULONG>(sizeof(CexSweepBlock));
        PHYSICAL_ADDRESS highest;
        highest.QuadPart = kHighestBlockAddress;
        auto* blocks = static_cast<PUCHAR>(MmAllocateContiguousMemory(bytes, highest));
        if (blocks == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        std::memset(blocks, 0, bytes);
        // Kept with the pools' allocations: the pools' release gives it back.
        s.Allocations[s.AllocationCount++] = CexAllocation{MmCeGuestAddress(blocks), bytes, 1};
        CexCount(CEXG_contiguousMemoryBytes, static_cast<LONG>((bytes + kPage - 1) / kPage * kPage));
        w.Blocks = MmCeGuestAddress(blocks);
        CexListHeads& h = CexHeads();
        for (ULONG i = 0; i < CEX_SWEEP_PACKETS; ++i) {
            CexSweepBlock* b = Block(i);
            Preset(b);
            CexListInsertTail(&h.SweepPool, &b->Descriptor.ReceiveLinks, &h.SweepPoolLock);
        }
    }
    if (w.Copies == 0 && s.Mode == CEX_MODE_DUAL_LOCKSTEP) {
        if (s.AllocationCount >= CEX_MAX_ALLOCATIONS) return STATUS_INSUFFICIENT_RESOURCES;
        const ULONG bytes = CEX_SWEEP_PACKETS * CEX_SWEEP_COPY_BYTES;
        PHYSICAL_ADDRESS highest;
        highest.QuadPart = kHighestBlockAddress;
        auto* copies = static_cast<PUCHAR>(MmAllocateContiguousMemory(bytes, highest));
        if (copies == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        std::memset(copies, 0, bytes);
        s.Allocations[s.AllocationCount++] = CexAllocation{MmCeGuestAddress(copies), bytes, 1};
        CexCount(CEXG_contiguousMemoryBytes, static_cast<LONG>(bytes));
        w.Copies = MmCeGuestAddress(copies);
    }
    if (p.MemorySweepInterval == 0) {
        p.MemorySweepInterval = 1;
        DbgPrint("VlxCEX: parameter MemorySweepInterval of 0 taken as 1\n");
    }
    SetSize(p.MemorySweepSize);
    w.Cursor = p.MemorySweepStartAddr;
    w.PassCount = 0;
    return STATUS_SUCCESS;
}

void CexSweepSettings(ULONG state, ULONG sizeKb, ULONG interval) {
    CexState& s = CexS();
    CexParameters& p = s.Params;
    CexSweepState& w = s.Sweep;
    p.MemorySweepState = state;
    p.MemorySweepInterval = interval;
    // A KB count of 4 GB or more stays that large: it never wraps to a small slice.
    ULONGLONG size = ULONGLONG{sizeKb} * 1024;
    if (state == 2) {
        if (size == 0) size = CEX_SWEEP_DEFAULT_SLICE_BYTES;
        if (interval == 0) p.MemorySweepInterval = CEX_SWEEP_DEFAULT_INTERVAL;
        w.Cursor = p.MemorySweepStartAddr;
        w.PassCount = 0;
    }
    if (interval == CEX_SWEEP_INTERVAL_OFF) p.MemorySweepState = 1;
    SetSize(size);
}

bool CexSweepStep() {
    CexState& s = CexS();
    CexSweepState& w = s.Sweep;
    ++w.Steps;
    if (w.Blocks == 0) return false;
    const ULONG start = s.Params.MemorySweepStartAddr;
    const ULONG end = CexSweepEndAddress();
    if (start > end) return false;
    if (w.Cursor < start || w.Cursor > end) w.Cursor = start;
    CexSweepRange ranges[CEX_SWEEP_MAX_RANGES];
    const ULONG count = CexExcludedRanges(ranges, CEX_SWEEP_MAX_RANGES);
    const bool dual = s.Mode == CEX_MODE_DUAL_LOCKSTEP;
    if (dual && w.Copies == 0) return false;
    ULONG size = CexSweepSliceBytes(w.SliceBytes);
    if (dual && size > CEX_SWEEP_COPY_BYTES) size = CEX_SWEEP_COPY_BYTES;
    const CexSweepCut cut = CexSweepCutSlice(w.Cursor, size, start, end, ranges, count);
    if (cut.Length == 0) {
        // What was left of the pass lies in a range the sweep passes over: the next step begins
        // the next pass.
        w.Cursor = cut.Next;
        ++w.PassesEnded;
        return false;
    }
    // The card reads the slice by its physical address: one that is not wholly the CE's RAM (a
    // memory size the parameters overstate) would end the send in a DMA error, which resets the
    // CE. The pass ends there instead.
    if (MmCeTryHostFromPhysical(cut.First, cut.Length) == nullptr) {
        w.Cursor = start;
        ++w.PassesEnded;
        ++w.OutsideMemory;
        return false;
    }
    CexListHeads& h = CexHeads();
    PLIST_ENTRY e = CexListRemoveHead(&h.SweepPool, &h.SweepPoolLock);
    if (e == nullptr) {
        ++w.NoPacket;
        return false;
    }
    CexPacketDescriptor* pd = CONTAINING_RECORD(e, CexPacketDescriptor, ReceiveLinks);
    CexSweepBlock* b = CONTAINING_RECORD(pd, CexSweepBlock, Descriptor);
    CexPacketDescriptor* pass = nullptr;
    if (w.Cursor == start) {
        pass = CexTakeInternalPD();
        if (pass == nullptr) {
            CexListInsertHead(&h.SweepPool, &pd->ReceiveLinks, &h.SweepPoolLock);
            ++w.NoDescriptor;
            return false;
        }
    }
    FillSlice(b, cut.First, cut.Length);
    if (dual) CopySlice(b, cut.First, cut.Length);
    if (pass != nullptr) FillPassMessage(pass);
    if (dual) {
        // The DMA-ready queue is processor 1's: both go to its send queue, message 29 first.
        if (pass != nullptr) HandToProcessor1(pass);
        HandToProcessor1(pd);
    } else {
        // The pass's message 29 goes ahead of its first slice: behind a send under way both go
        // to the tail, otherwise both to the head.
        const bool busy = s.SendDmaBusy != 0;
        if (pass != nullptr && busy) CexQueueInternalForDma(pass, false);
        QueueAtHead(pd);
        if (pass != nullptr && !busy) CexQueueInternalForDma(pass, true);
    }
    w.Cursor = cut.Next;
    ++w.Slices;
    w.BytesSent += cut.Length;
    if (cut.PassEnds) ++w.PassesEnded;
    return true;
}
