// The resynchronisation's copy engine: the running CE's physical memory goes to the joining CE in
// chunks over the resynchronisation port, each chunk one copy descriptor whose DMA chain is an
// inline descriptor (relayed by the IOP's card to the joining CE's card, which writes the chunk
// at the address the descriptor names) followed by the chunk itself. Below 1 MB the excluded
// ranges (the platform module area and the legacy video and ROM hole) stay each CE's own; from
// 1 MB on zero blocks need not be sent, since the joining CE's memory is zero wherever nothing
// arrives. Also here: the polled send of the run's own messages to the joining CE's firmware,
// the memory checksum of the debugging aids, and the re-initialisation after the restart.
#include <cstdint>
#include <cstring>

#include "include/ce_control.h"
#include "include/control_message.h"
#include "include/status.h"
#include "include/wire.h"
#include "platform/hal/hal.h"
#include "platform/hal/pci.h"
#include "platform/nt/ce_intrinsics.h"
#include "platform/nt/dbg.h"
#include "src/cex/cex_state.h"

namespace {

constexpr const char* kFile = "cexsynch.c";
constexpr USHORT kInlineLine = 2128;
constexpr USHORT kSecondInFlightLine = 2228;
constexpr USHORT kCompletedEmptyLine = 2676;
constexpr USHORT kStartEmptyLine = 2772;
constexpr USHORT kCopyWaitLine = 2800;
constexpr USHORT kPolledReadyLine = 4231;
constexpr USHORT kPolledStartLine = 4244;
constexpr USHORT kPolledDoneLine = 4263;

constexpr ULONG kPage = 4096;
constexpr ULONG kOneMb = 0x100000;
constexpr ULONG kLegacyFirst = 0xA0000, kLegacyLast = 0xFFFFF;
constexpr ULONG kEndOfChain = 0x80000000u;
constexpr ULONG kElementLengthMask = 0xFFFFFF;
constexpr ULONG kInlineBytes = 20;
// The longest chunk one element names; a chunk parameter beyond it is taken as this many pages.
constexpr ULONG kMaxChunkPages = kElementLengthMask / kPage;
constexpr ULONG kDefaultChunkPages = 16;
// Status bits: send DMA done and send complete (condition 4).
constexpr ULONG kSendDmaDone = 0x1, kSendComplete = 0x8;
constexpr ULONG kPolledMask = kSendDmaDone | kSendComplete;
constexpr ULONG kPolledWaitTicks = 2000;  // 2000 ms
// The in-flight copies' waits: in lockstep a polled wait in 20-us steps, and for every copy a
// bound past which the card is taken as failed (a chunk takes well under a millisecond).
constexpr ULONG kLockstepStepUs = 20;
constexpr ULONG kCopyWaitLimitMs = 10000;
// The checksum's reach and its pages that count as 0 (the video memory, which each CE's display
// writes on its own).
constexpr ULONG kChecksumLimit = 512u * 1024 * 1024;
constexpr ULONG kChecksumHoleFirst = 0xA0000, kChecksumHoleEnd = 0xC0000;
// The processor-region word the restart clears.
constexpr ULONG kRegionWordLinear = 0xFFDFF5C8;
// The copy's messages: the inner control word's command, and the IOP card's port that leads to
// the other CE (its port 1 is CE1's, its port 2 CE2's), by this card's identity (status word 1).
constexpr ULONG kPriorityCommand = 4;
constexpr ULONG kZicBiosClient = 39;
constexpr ULONG kIdentityWord = 1;

CexCopyEngine& E() { return CexS().Copy; }

ULONG RelayPorts() { return E().RelayPorts != 0 ? E().RelayPorts : 3; }
CexCopyBlock* B() { return CexHost<CexCopyBlock>(E().Block); }

[[noreturn]] void Fatal(USHORT line, ULONG status, ULONG word1, ULONG word2) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) CexInternalErrorAtHighIrql(line, kFile, status, word1, word2);
    CexInternalError(line, kFile, status, word1, word2);
}

[[noreturn]] void AdapterFatal(USHORT line, ULONG status, ULONG word1, ULONG word2) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) CexZicMalfunctionAtHighIrql(line, kFile, status, word1, word2);
    CexZicMalfunction(line, kFile, status, word1, word2);
}

ULONG ResyncPort() {
    const ULONG p = CexS().SynchRequestPort;
    return p == 1 || p == 2 ? p : 8;
}

// The last byte of memory the copy reaches.
ULONG MemoryEnd() {
    const ULONGLONG end = (ULONGLONG{CexS().HighestPage} + 1) * kPage - 1;
    return end > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<ULONG>(end);
}

void SendProgress() {
    CexSendCeControlMessage(CE_CONTROL_SYNCH_PROGRESS, ResyncPort(), ControlMessage::kHeaderSize);
    ++E().ProgressMessages;
}

// Progress: a message 16, the threshold one MegPerProgressMsg further.
void AdvanceProgress() {
    SendProgress();
    E().ProgressThreshold += CexS().Params.MegPerProgressMsg * kOneMb;
}

// ---- The lists ----------------------------------------------------------------------------------

// The copy's lists are processor 0's alone (processor 1 of a dual-processor lockstep CE stays
// parked through the run): there they take the engine's lock, not the processor-1 list services,
// whose calls the HAL counts in its page. That page is among the first the copy sends, so counts
// made by the copy itself would leave the running CE's page different from the joining CE's.
PLIST_ENTRY RemoveHead(PLIST_ENTRY head, PKSPIN_LOCK lock) {
    return CexS().Mode == CEX_MODE_DUAL_LOCKSTEP ? ExInterlockedRemoveHeadList(head, lock) : CexListRemoveHead(head, lock);
}

void InsertTail(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
    if (CexS().Mode == CEX_MODE_DUAL_LOCKSTEP) {
        (void)ExInterlockedInsertTailList(head, entry, lock);
    } else {
        (void)CexListInsertTail(head, entry, lock);
    }
}

CexCopyDescriptor* TakeFree() {
    CexCopyBlock* b = B();
    PLIST_ENTRY e = RemoveHead(&b->Free, &b->Lock);
    return e == nullptr ? nullptr : CONTAINING_RECORD(e, CexCopyDescriptor, Links);
}

void PutFree(CexCopyDescriptor* d) {
    CexCopyBlock* b = B();
    InsertTail(&b->Free, &d->Links, &b->Lock);
}

// The oldest copy in flight, left on the list (its send is the one on the card), or null. The
// lock is taken as the interlocked list calls take it, at HIGH_LEVEL: the interrupt service
// routine of an ordinary CE completes copies, and starts the next, at the card's level.
CexCopyDescriptor* OldestInFlight() {
    CexCopyBlock* b = B();
    KIRQL irql;
    KeRaiseIrql(HIGH_LEVEL, &irql);
    KeAcquireSpinLockAtDpcLevel(&b->Lock);
    PLIST_ENTRY e = IsListEmpty(&b->InFlight) ? nullptr : ListFlink(&b->InFlight);
    KeReleaseSpinLockFromDpcLevel(&b->Lock);
    KeLowerIrql(irql);
    return e == nullptr ? nullptr : CONTAINING_RECORD(e, CexCopyDescriptor, Links);
}

// Every descriptor back on the free list, the in-flight list empty.
void ResetLists() {
    CexCopyBlock* b = B();
    InitializeListHead(&b->Free);
    InitializeListHead(&b->InFlight);
    for (CexCopyDescriptor& d : b->Descriptors) {
        d.MemoryAddress = 0;
        d.MemoryLength = kEndOfChain;
        std::memset(d.Inline, 0, sizeof d.Inline);
        InsertTailList(&b->Free, &d.Links);
    }
    E().InFlight = 0;
}

// ---- The excluded ranges ------------------------------------------------------------------------

CexExcludedRange* Node(ULONG guest) { return CexHost<CexExcludedRange>(guest); }

void FreeNode(ULONG guest) { ExFreePool(Node(guest)); }

}  // namespace

NTSTATUS CexInsertExcludedRange(ULONG first, ULONG last) {
    CexCopyBlock* b = B();
    if (b == nullptr || last < first) return STATUS_UNSUCCESSFUL;
    // Ranges it overlaps or touches are taken into it and their nodes freed (in 64 bits: a range
    // ending at the top of the address space touches nothing above it).
    ULONG prev = 0;
    ULONG at = b->ExcludedHead;
    while (at != 0 && ULONGLONG{Node(at)->Last} + 1 < first) {
        prev = at;
        at = Node(at)->Flink;
    }
    while (at != 0 && Node(at)->First <= ULONGLONG{last} + 1) {
        CexExcludedRange* n = Node(at);
        if (n->First < first) first = n->First;
        if (n->Last > last) last = n->Last;
        const ULONG next = n->Flink;
        FreeNode(at);
        at = next;
    }
    auto* node = static_cast<CexExcludedRange*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CexExcludedRange), CEX_POOL_TAG));
    if (node == nullptr) {
        // The ranges merged into it are gone with it: put them back as this one.
        if (prev != 0) {
            Node(prev)->Flink = at;
        } else {
            b->ExcludedHead = at;
        }
        if (at != 0) Node(at)->Blink = prev;
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG self = MmCeGuestAddress(node);
    node->First = first;
    node->Last = last;
    node->Blink = prev;
    node->Flink = at;
    if (prev != 0) {
        Node(prev)->Flink = self;
    } else {
        b->ExcludedHead = self;
    }
    if (at != 0) Node(at)->Blink = self;
    return STATUS_SUCCESS;
}

ULONG CexExcludedRanges(CexSweepRange* ranges, ULONG capacity) {
    CexCopyBlock* b = B();
    if (b == nullptr) return 0;
    ULONG n = 0;
    for (ULONG at = b->ExcludedHead; at != 0 && n < capacity; at = Node(at)->Flink) {
        ranges[n++] = CexSweepRange{Node(at)->First, Node(at)->Last};
    }
    return n;
}

namespace {

void FreeExcludedRanges() {
    CexCopyBlock* b = B();
    ULONG at = b->ExcludedHead;
    b->ExcludedHead = 0;
    while (at != 0) {
        const ULONG next = Node(at)->Flink;
        FreeNode(at);
        at = next;
    }
}

}  // namespace

// ---- Start-up -------------------------------------------------------------------------------------

NTSTATUS CexResyncInitialize() {
    CexState& s = CexS();
    CexCopyEngine& c = s.Copy;
    if (c.Block != 0) return STATUS_SUCCESS;
    if (s.AllocationCount >= CEX_MAX_ALLOCATIONS) return STATUS_INSUFFICIENT_RESOURCES;
    const ULONG bytes = static_cast<ULONG>(sizeof(CexCopyBlock));
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = 0xFFFFFFFF;
    auto* block = static_cast<CexCopyBlock*>(MmAllocateContiguousMemory(bytes, highest));
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(static_cast<void*>(block), 0, bytes);
    // Kept with the pools' allocations: the pools' release gives it back.
    s.Allocations[s.AllocationCount++] = CexAllocation{MmCeGuestAddress(block), bytes, 1};
    CexCount(CEXG_contiguousMemoryBytes, static_cast<LONG>((bytes + kPage - 1) / kPage * kPage));
    c.Block = MmCeGuestAddress(block);
    KeInitializeSpinLock(&block->Lock);
    for (CexCopyDescriptor& d : block->Descriptors) {
        d.Physical = CexTranslateAddress(&d);
        d.ChainAddress = CexTranslateAddress(d.Inline);
        d.ChainLength = kInlineBytes;
    }
    ResetLists();

    // The platform module area, where the adapter's firmware says it put the module.
    const ULONG segment = wire::LoadU16(s.AdapterInfo + CEX_INFO_MODULE_SEGMENT);
    const ULONG kb = wire::LoadU16(s.AdapterInfo + CEX_INFO_MODULE_KB);
    c.ModuleBase = segment * 16;
    c.ModuleBytes = kb * 1024;
    // A failure keeps nothing of this set-up but the block, which stays with the pools'
    // allocations; a later call starts again.
    auto fail = [&c](NTSTATUS status) {
        FreeExcludedRanges();
        if (c.ModuleCopy != 0) ExFreePool(CexHost<UCHAR>(c.ModuleCopy));
        c.ModuleCopy = 0;
        c.ModuleBase = c.ModuleBytes = 0;
        c.Block = 0;
        return status;
    };
    if (c.ModuleBytes != 0 && CexInsertExcludedRange(c.ModuleBase, c.ModuleBase + c.ModuleBytes - 1) != STATUS_SUCCESS) {
        return fail(STATUS_UNSUCCESSFUL);
    }
    if (CexInsertExcludedRange(kLegacyFirst, kLegacyLast) != STATUS_SUCCESS) return fail(STATUS_UNSUCCESSFUL);
    if (c.ModuleBytes != 0) {
        if (MmCeTryHostFromPhysical(c.ModuleBase, c.ModuleBytes) == nullptr) return fail(STATUS_INSUFFICIENT_RESOURCES);
        PVOID copy = ExAllocatePoolWithTag(NonPagedPool, c.ModuleBytes, CEX_POOL_TAG);
        if (copy == nullptr) return fail(STATUS_INSUFFICIENT_RESOURCES);
        c.ModuleCopy = MmCeGuestAddress(copy);
    }
    // The divergence interrupt takes the checksum at device level, where nothing is allocated.
    if (s.Params.BptOnDivergence != 0) {
        PVOID sums = ExAllocatePoolWithTag(NonPagedPool, CEX_CHECKSUM_SUMS_BYTES, CEX_POOL_TAG);
        if (sums == nullptr) return fail(STATUS_INSUFFICIENT_RESOURCES);
        c.ChecksumSums = MmCeGuestAddress(sums);
    }
    CexCopyTakeRelayPorts();
    // HalVlxDisablePlatformInterrupts is not called with the adapter's interrupt: the HAL masks
    // the IO APIC entry that carries the vector it is given, which is the adapter's own, and the
    // CE would hear its card no more.
    if (s.ContextBlock != 0) s.TickCarry += wire::LoadU32(CexHost<UCHAR>(s.ContextBlock) + 0x28);
    return STATUS_SUCCESS;
}

void CexSavePlatformModuleArea() {
    const CexCopyEngine& c = E();
    if (c.ModuleCopy == 0) return;
    const auto* area = static_cast<const UCHAR*>(MmCeTryHostFromPhysical(c.ModuleBase, c.ModuleBytes));
    if (area != nullptr) std::memcpy(MmCeHostFromGuest(c.ModuleCopy, c.ModuleBytes), area, c.ModuleBytes);
}

void CexRestorePlatformModuleArea() {
    const CexCopyEngine& c = E();
    if (c.ModuleCopy == 0) return;
    auto* area = static_cast<UCHAR*>(MmCeTryHostFromPhysical(c.ModuleBase, c.ModuleBytes));
    if (area != nullptr) std::memcpy(area, MmCeHostFromGuest(c.ModuleCopy, c.ModuleBytes), c.ModuleBytes);
}

// ---- The copy ---------------------------------------------------------------------------------------

// The relay that reaches the other CE, from this CE's own number on its card. Taken again at each
// run's start: a CE that joined its twin runs the twin's software state, and what the twin's
// start-up found names the joiner itself, whose chunks and messages the IOP's card would drop.
void CexCopyTakeRelayPorts() {
    ULONG identity = 0;
    if (ZicApiReadStatusWord(&CexAdapter(), kIdentityWord, &identity) != STATUS_SUCCESS) return;
    identity &= 7;
    E().RelayPorts = identity == 1 ? 2 : identity == 2 ? 1 : 3;
}

void CexCopyReset() {
    CexState& s = CexS();
    CexCopyEngine& c = s.Copy;
    if (c.Block == 0) return;
    ResetLists();
    ULONG pages = s.Params.MemPagesPerCopy;
    if (pages == 0) pages = kDefaultChunkPages;
    if (pages > kMaxChunkPages) pages = kMaxChunkPages;
    c.ChunkBytes = pages * kPage;
    c.ProgressThreshold = s.Params.MegPerProgressMsg * kOneMb;
    c.Cursor = 0;
    c.Final = 0;
    c.WaitedMs = 0;
    c.CopiedBytes = 0;
    c.Chunks = c.EmptyChunks = c.ZeroBlocksSkipped = c.ProgressMessages = c.Stalls = c.OutsideMemory = 0;
    c.BytesNotSent = 0;
}

BOOLEAN CexResyncProcessPriorityMessage() {
    if (ZicApiTestCondition(&CexAdapter(), ZIC_COND_PRIORITY)) CexProcessPriorityMessage();
    return CexResyncAbortRequested() ? TRUE : FALSE;
}

void CexCopyStartNext() {
    CexCopyDescriptor* d = OldestInFlight();
    if (d == nullptr) Fatal(kStartEmptyLine, static_cast<ULONG>(STATUS_VLX_CEX_SCOREBOARD_STATE), 0, 0);
    // The card takes condition 4 back when the send starts: from then on it names this one.
    ZicApiStartSendDma(&CexAdapter(), d->Physical);
}

void CexCopyCompleted() {
    CexCopyEngine& c = E();
    CexCopyBlock* b = B();
    PLIST_ENTRY e = b == nullptr ? nullptr : RemoveHead(&b->InFlight, &b->Lock);
    if (e == nullptr) Fatal(kCompletedEmptyLine, static_cast<ULONG>(STATUS_VLX_CEX_NO_QUEUE_HEAD), 0, 0);
    PutFree(CONTAINING_RECORD(e, CexCopyDescriptor, Links));
    if (InterlockedDecrement(&c.InFlight) > 0) CexCopyStartNext();
}

namespace {

// Polls for the copy on the card to complete and completes it; false when an abort came first.
bool PollOneCopy(bool stopOnAbort) {
    ZIC_ADAPTER* a = &CexAdapter();
    ULONG waitedUs = 0;
    while (!ZicApiTestCondition(a, ZIC_COND_SEND_COMPLETE)) {
        if (CexResyncProcessPriorityMessage() && stopOnAbort) return false;
        KeStallExecutionProcessor(kLockstepStepUs);
        waitedUs += kLockstepStepUs;
        if (waitedUs % 1000000 == 0) SendProgress();
        if (waitedUs >= kCopyWaitLimitMs * 1000) {
            AdapterFatal(kCopyWaitLine, static_cast<ULONG>(STATUS_ZICAPI_TIMEOUT), E().Cursor, waitedUs);
        }
    }
    ZicApiAckInterrupts(a, kPolledMask);
    CexCopyCompleted();
    return true;
}

// The chunk a step sends, after compression and the excluded ranges: its start and length, and
// where the next one begins. Length 0 with `final` set: nothing is left to send.
struct Chunk {
    ULONG First;
    ULONG Length;
    ULONG Next;
    bool Final;
};

// The offset of the first byte of p[0, n) that is not zero, or n; read eight bytes at a time
// (most of a CE's memory is zeros, and the copy looks at all of it).
ULONG FirstNonZero(const UCHAR* p, ULONG n) {
    ULONG i = 0;
    for (; n - i >= 8; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        if (word != 0) break;
    }
    while (i < n && p[i] == 0) ++i;
    return i;
}

bool ZeroBytes(const UCHAR* p, ULONG n) { return FirstNonZero(p, n) == n; }

// Compression of a chunk at 1 MB or above: the data part begins after its leading zero blocks and
// ends at its first all-zero block after the data part's first block, which is skipped too. The
// bytes are read through the kernel's map of physical memory (bounds checked); the page-directory
// window at linear 0x400000 is never written, so the look leaves it as it stood. False when the
// chunk is all zeros.
bool Compress(const UCHAR* chunk, ULONG length, ULONG stride, ULONG* dataOffset, ULONG* dataLength, bool* skipBlock) {
    ULONG lead = FirstNonZero(chunk, length);
    if (lead == length) return false;
    lead -= lead % stride;
    ULONG end = length;
    *skipBlock = false;
    // Blocks from the data part's second one up to, not including, the chunk's last block.
    if (length - lead >= 2 * stride) {
        const ULONG lastBlock = (length - 1) / stride * stride;
        for (ULONG at = lead + stride; at < lastBlock; at += stride) {
            if (ZeroBytes(chunk + at, stride)) {
                end = at;
                *skipBlock = true;
                break;
            }
        }
    }
    *dataOffset = lead;
    *dataLength = end - lead;
    return true;
}

}  // namespace

void CexCopyChunk(BOOLEAN* repeat) {
    CexState& s = CexS();
    CexCopyEngine& c = s.Copy;
    if (c.Block == 0 || c.Final != 0) {
        *repeat = FALSE;
        return;
    }
    if (c.Cursor == 0) *repeat = TRUE;
    CexCopyDescriptor* d = TakeFree();
    if (d == nullptr) {
        KeStallExecutionProcessor(1000);
        ++c.WaitedMs;
        ++c.Stalls;
        if (c.WaitedMs % 1000 == 0) SendProgress();
        if (c.WaitedMs % 100 == 0) (void)CexResyncProcessPriorityMessage();
        return;
    }
    // In lockstep one copy at a time: the one on the card completes before the next is taken.
    if (s.Lockstep && c.InFlight != 0 && !PollOneCopy(true)) {
        PutFree(d);
        return;
    }

    const ULONG end = MemoryEnd();
    const ULONG stride = s.Params.SynchCompressionStride;
    const bool compress = s.Params.SynchCompression != 0 && stride != 0 && c.ChunkBytes % stride == 0;
    const ULONG emptyLimit = s.Params.MemPagesPerCopy == 0 ? 0 : 2 * s.Params.MegPerProgressMsg * 256 / s.Params.MemPagesPerCopy;
    ULONG emptyInRow = 0;
    Chunk k{};
    for (;;) {
        const ULONG first = c.Cursor;
        ULONGLONG last = ULONGLONG{first} + c.ChunkBytes - 1;
        k = Chunk{first, 0, 0, false};
        if (last >= end) {
            last = end;
            k.Final = true;
        }
        k.Length = static_cast<ULONG>(last - first + 1);
        k.Next = k.Final ? end : static_cast<ULONG>(last + 1);
        if (first >= kOneMb && compress && !k.Final) {
            const auto* bytes = static_cast<const UCHAR*>(MmCeTryHostFromPhysical(first, k.Length));
            ULONG offset = 0, length = 0;
            bool skip = false;
            if (bytes != nullptr && !Compress(bytes, k.Length, stride, &offset, &length, &skip)) {
                // Nothing but zeros: not sent, and the next chunk is taken at once.
                c.Cursor = k.Next;
                ++c.EmptyChunks;
                c.BytesNotSent += k.Length;
                if (emptyLimit != 0 && ++emptyInRow >= emptyLimit) {
                    emptyInRow = 0;
                    AdvanceProgress();
                }
                continue;
            }
            if (bytes != nullptr) {
                // What the cursor passes over unsent: the leading zeros and the skipped block (the
                // next chunk starts after it).
                c.BytesNotSent += offset + (skip ? stride : 0);
                k.First = first + offset;
                k.Length = length;
                if (skip) ++c.ZeroBlocksSkipped;
                k.Next = first + offset + length + (skip ? stride : 0);
            }
        } else if (first < kOneMb) {
            CexSweepRange ranges[CEX_SWEEP_MAX_RANGES];
            const ULONG count = CexExcludedRanges(ranges, CEX_SWEEP_MAX_RANGES);
            const CexSweepCut cut = CexSweepCutSlice(first, c.ChunkBytes, 0, end, ranges, count);
            k.First = cut.First;
            k.Length = cut.Length;
            k.Final = cut.PassEnds != FALSE;
            k.Next = k.Final ? end : cut.Next;
        }
        break;
    }

    // The card reads the chunk by its physical address: a chunk not wholly in RAM (a memory size
    // the parameters overstate) would end in a DMA error, which resets the CE. The copy ends
    // there instead.
    if (k.Length != 0 && MmCeTryHostFromPhysical(k.First, k.Length) == nullptr) {
        ++c.OutsideMemory;
        k.Length = 0;
        k.Final = true;
    }
    c.Cursor = k.Next;
    if (k.Length == 0) {
        PutFree(d);
    } else {
        d->MemoryAddress = k.First;
        d->MemoryLength = (k.Length & kElementLengthMask) | kEndOfChain;
        const ULONG flags = ((k.Final ? 1u : 0u) | 2u) << 4;
        if (ZicApiInitInlineDescriptor(d->Inline, kPriorityCommand, ResyncPort(), RelayPorts(), k.Length + 13, flags) !=
            STATUS_SUCCESS) {
            Fatal(kInlineLine, static_cast<ULONG>(STATUS_VLX_CEX_SCOREBOARD_STATE), k.First, k.Length);
        }
        d->Inline[2] = d->MemoryAddress;
        d->Inline[3] = d->MemoryLength;
        CexCopyBlock* b = B();
        InsertTail(&b->InFlight, &d->Links, &b->Lock);
        const LONG inFlight = InterlockedIncrement(&c.InFlight);
        if (s.Lockstep && inFlight > 1) Fatal(kSecondInFlightLine, static_cast<ULONG>(STATUS_ZICAPI_ADAPTER_FAILURE), inFlight, k.First);
        if (inFlight == 1) CexCopyStartNext();
        ++c.Chunks;
        c.CopiedBytes += k.Length;
    }
    if (k.Final) {
        c.Final = 1;
        *repeat = FALSE;
    }
    const ULONGLONG reached = ULONGLONG{k.First} + k.Length;
    if (k.Length != 0 && reached > c.ProgressThreshold) AdvanceProgress();
    (void)CexResyncProcessPriorityMessage();
}

void CexCopyWaitAll() {
    CexState& s = CexS();
    CexCopyEngine& c = s.Copy;
    if (c.Block == 0) return;
    ZIC_ADAPTER* a = &CexAdapter();
    for (ULONG ms = 1; c.InFlight != 0; ++ms) {
        if (s.Lockstep && ZicApiTestCondition(a, ZIC_COND_SEND_COMPLETE)) {
            ZicApiAckInterrupts(a, kPolledMask);
            CexCopyCompleted();
            continue;
        }
        KeStallExecutionProcessor(1000);
        if (ms % 1000 == 0) SendProgress();
        if (ms % 100 != 0) (void)CexResyncProcessPriorityMessage();
        if (ms >= kCopyWaitLimitMs) AdapterFatal(kCopyWaitLine, static_cast<ULONG>(STATUS_ZICAPI_TIMEOUT), c.InFlight, ms);
    }
}

// ---- The polled send --------------------------------------------------------------------------------

PUCHAR CexPolledMessageData() {
    CexCopyBlock* b = B();
    return b == nullptr ? nullptr : b->PolledFrame + kInlineBytes + PacketHeader::kSize + ControlMessage::kHeaderSize;
}

NTSTATUS CexSendPolledControlMessage(ULONG code, ULONG port, ULONG length) {
    CexCopyBlock* b = B();
    if (b == nullptr) return STATUS_UNSUCCESSFUL;
    if (length > CEX_POLLED_MESSAGE_DATA_BYTES) return STATUS_INVALID_PARAMETER;
    ZIC_ADAPTER* a = &CexAdapter();
    PUCHAR frame = b->PolledFrame;
    PUCHAR header = frame + kInlineBytes;
    PUCHAR body = header + PacketHeader::kSize;
    const ULONG bodyBytes = ControlMessage::kHeaderSize + length;
    wire::StoreU32(body + ControlMessage::kCodeOffset, code);
    wire::StoreU32(body + ControlMessage::kChecksumOffset, 0);
    wire::StoreU32(body + ControlMessage::kChecksumOffset, ControlMessageChecksum(std::span<const std::uint8_t>(body, bodyBytes)));
    PacketHeader h;
    h.kind = PACKET_KIND_CE_CONTROL;
    h.length = bodyBytes;
    h.xrn = Xrn{static_cast<UCHAR>(kZicBiosClient), CEX_CONTROL_CLIENT, 0, CexNextControlSequence()};
    h.SealHeaderChecksum();
    h.Encode(std::span<std::uint8_t>(header, PacketHeader::kSize));
    ZicApiInitInlineDescriptor(reinterpret_cast<PULONG>(frame), kPriorityCommand, port, RelayPorts(),
                               static_cast<ULONG>(PacketHeader::kSize) + bodyBytes, 0);
    // The element covers the whole frame the inline descriptor names: the card reads exactly what
    // the control words count.
    const ULONG frameBytes = kInlineBytes + static_cast<ULONG>(PacketHeader::kSize) + (bodyBytes + 3) / 4 * 4;
    b->PolledElement[0] = CexTranslateAddress(frame);
    b->PolledElement[1] = (frameBytes & kElementLengthMask) | kEndOfChain;

    const ULONG mask = ZicApiGetInterruptMask(a);
    ZicApiDisableInterrupts(a, kPolledMask);
    // A send under way completes first. A card with no send under way may have none to complete
    // (none since its reset, or its completion taken): its send register says it is idle.
    NTSTATUS st = (ZicApiGetSendDmaStatus(a) & 1) == 0 ? STATUS_SUCCESS
                                                        : ZicApiWaitConditionPolled(a, ZIC_COND_SEND_COMPLETE, kPolledWaitTicks);
    if (st != STATUS_SUCCESS) AdapterFatal(kPolledReadyLine, static_cast<ULONG>(st), code, port);
    ZicApiAckInterrupts(a, kPolledMask);
    ZicApiStartSendDma(a, CexTranslateAddress(b->PolledElement));
    if ((ZicApiGetSendDmaStatus(a) & 6) != 0) AdapterFatal(kPolledStartLine, ZicApiGetSendDmaStatus(a), code, port);
    st = ZicApiWaitConditionPolled(a, ZIC_COND_SEND_COMPLETE, kPolledWaitTicks);
    if (st != STATUS_SUCCESS) AdapterFatal(kPolledDoneLine, static_cast<ULONG>(st), code, port);
    ZicApiClearCondition(a, 10);
    ZicApiEnableInterrupts(a, mask & kPolledMask);
    ++E().PolledSends;
    return STATUS_SUCCESS;
}

// ---- The memory checksum ------------------------------------------------------------------------------

void CexMemoryChecksum(PULONG sums, ULONG size, PULONG total) {
    CexCopyEngine& c = E();
    const ULONG slots = sums == nullptr ? 0 : size / 4;
    const ULONG end = MemoryEnd();
    ULONG all = 0;
    ULONG page = 0;
    for (ULONGLONG at = 0; at <= end && at < kChecksumLimit; at += kPage, ++page) {
        ULONG sum = 0;
        const auto physical = static_cast<ULONG>(at);
        if (physical < kChecksumHoleFirst || physical >= kChecksumHoleEnd) {
            const auto* p = static_cast<const UCHAR*>(MmCeTryHostFromPhysical(physical, kPage));
            if (p == nullptr) break;
            for (ULONG i = 0; i < kPage / 4; ++i) {
                const ULONG w = wire::LoadU32(p + i * 4);
                sum += (w & 0xFFFF) + (w >> 16) + i;
            }
        }
        if (page < slots) sums[page] = sum;
        all += sum;
    }
    for (ULONG i = page; i < slots; ++i) sums[i] = 0;
    if (total != nullptr) *total = all;
    c.ChecksumTotal = all;
    ++c.Checksums;
}

void CexDivergenceChecksum() {
    CexCopyEngine& c = E();
    ULONG total = 0;
    if (c.ChecksumSums != 0) {
        CexMemoryChecksum(CexHost<ULONG>(c.ChecksumSums), CEX_CHECKSUM_SUMS_BYTES, &total);
    } else {
        CexMemoryChecksum(nullptr, 0, &total);
    }
    DbgPrint("VLXCEX: memory checksum %08lX\n", static_cast<unsigned long>(total));
}

// ---- After the restart ----------------------------------------------------------------------------------

void CexCopyReinitialize() {
    CexState& s = CexS();
    CexCopyEngine& c = s.Copy;
    if (c.Block != 0) {
        ResetLists();
        c.Cursor = 0;
        c.Final = 0;
        c.WaitedMs = 0;
        c.CopiedBytes = 0;
        c.Chunks = c.EmptyChunks = c.ZeroBlocksSkipped = c.ProgressMessages = c.Stalls = c.OutsideMemory = 0;
        c.BytesNotSent = 0;
    }
    for (ULONG i = 0; i < 4; ++i) {
        if (s.MessageBuffers[i] != 0) std::memset(MmCeHostFromGuest(s.MessageBuffers[i], CEX_MESSAGE_BUFFER_BYTES[i]), 0, CEX_MESSAGE_BUFFER_BYTES[i]);
    }
    // The records' frames; the pool's links stay as they are.
    if (s.SyserrBuffers != 0) {
        auto* records = CexHost<CexSyserrBuffer>(s.SyserrBuffers);
        for (ULONG i = 0; i < s.SyserrBufferCount; ++i) std::memset(records[i].Frame, 0, sizeof records[i].Frame);
    }
    for (ULONG r : s.FatalRecords) {
        if (r != 0) std::memset(MmCeHostFromGuest(r, SyserrRecord::kFrameSize), 0, SyserrRecord::kFrameSize);
    }
    s.ControlSequence = 0;
    if (platform::guest::CeGuestRuns()) {
        const ULONG zero = 0;
        (void)platform::guest::CeWriteLinear(kRegionWordLinear, &zero, sizeof zero);
    }
    ++c.Reinitialized;
}
