// The ZIC transport's memory (receive pools, adapter memory, records and buffers), its event
// poster and its trace ring.
#include <algorithm>
#include <cstring>

#include "platform/nt/dbg.h"
#include "platform/nt/rtl.h"
#include "src/evtp/vlxevtp.h"
#include "src/zicx/zicx.h"

namespace {

// ZicxReceiveListOffset subtracts this from the page size, so with 4096-byte pages a list that
// fits in one page must end at or before page offset 4064.
constexpr ULONG kUnsentReserve = 32;  // bytes a receive list keeps clear of its page's end

// Integer division drops the remainder, so 17 rounded to 16 gives 32 while 32 stays 32. The
// divisor must not be zero, and value + to - 1 must fit in 32 bits or the result wraps to a small
// number.
ULONG RoundUp(ULONG value, ULONG to) { return (value + to - 1) / to * to; }

// Stores the value in the processor's own byte order. Copying bytes avoids any demand on the
// alignment or type of the target.
void Put32(PUCHAR at, ULONG value) { std::memcpy(at, &value, 4); }

}  // namespace

// ---- Receive buffers ---------------------------------------------------------------------------

ULONGLONG ZicxPoolBytes(ULONG count, ULONG stride, ULONG* offsets) {
    // The running offset is 64 bits wide, and the loop ends once it passes the largest allocation.
    // An oversized request therefore comes back as a number that ZicxAllocateContiguous refuses,
    // rather than wrapping to a small one. In that case the later entries of offsets stay
    // unwritten.
    ULONGLONG at = 0;
    for (ULONG i = 0; i < count && at <= kZicxLargestAllocation; ++i) {
        at = (at + 15) / 16 * 16;
        // The first kZicxUnsplitBytes of a buffer must lie within one page. If they would cross
        // the boundary, the buffer moves to the next page and the gap stays unused. ZicxFormatPool
        // repeats these two steps, so a change to the placement here must be made there too, or
        // its buffers could run past the allocation.
        if (at % kZicxPageBytes + kZicxUnsplitBytes > kZicxPageBytes) at = (at + kZicxPageBytes - 1) / kZicxPageBytes * kZicxPageBytes;
        if (offsets != nullptr) offsets[i] = static_cast<ULONG>(at);
        at += stride;
    }
    // A pool with no buffers still asks for one page, so the allocation size is never zero.
    return std::max<ULONGLONG>(at, kZicxPageBytes);
}

// The descriptor sits inside the buffer at a fixed offset, so the argument must be the start of a
// buffer, not its data area.
IopPacketDescriptor* ZicxBufferDescriptor(PUCHAR buffer) {
    return reinterpret_cast<IopPacketDescriptor*>(buffer + ZicxBufferLayout::kDescriptor);
}

// Carves one contiguous block into buffers and puts each on the free list. The pool's count,
// stride, capacity and poolWord must already be set, and base must hold at least what
// ZicxPoolBytes returned for the same count and stride. The single physical address serves the
// whole block because the block is physically contiguous.
void ZicxFormatPool(ZicxBufferPool& pool, PUCHAR base, ULONG physical, PVOID deviceObject) {
    InitializeListHead(&pool.freeList);
    InitializeListHead(&pool.inUseList);
    pool.base = base;
    ULONG at = 0;
    for (ULONG i = 0; i < pool.count; ++i) {
        at = RoundUp(at, 16);
        // Page positions are reckoned from the start of the block, so base itself has to begin on
        // a page for the unsplit part to stay within one.
        if (at % kZicxPageBytes + kZicxUnsplitBytes > kZicxPageBytes) at = RoundUp(at, kZicxPageBytes);
        PUCHAR buffer = base + at;
        const ULONG phys = physical + at;
        // The adapter's lists: element 0 of both reaches the control-word slot, so that control
        // word, PacketHeader and TransactionHeader move in one piece; element 1 of the receive
        // list is the data area.
        Put32(buffer + 0, phys + kZicxDmaReceiveList);
        Put32(buffer + kZicxDmaReceiveList, phys + ZicxBufferLayout::kControlSlot);
        Put32(buffer + kZicxDmaReceiveList + 4, kZicxControlSlotLength);
        Put32(buffer + kZicxDmaReceiveList + 8, phys + ZicxBufferLayout::kData);
        // The last-element flag shares the word with the length, so the capacity must leave that
        // bit clear.
        Put32(buffer + kZicxDmaReceiveList + 12, pool.capacity | kZicxDmaLastElement);
        Put32(buffer + 32, phys + kZicxDmaSendList);
        // Only the address of the send list's first element is fixed here; this function writes no
        // length for it.
        Put32(buffer + kZicxDmaSendList, phys + ZicxBufferLayout::kControlSlot);

        IopPacketDescriptor* d = ZicxBufferDescriptor(buffer);
        d->owner = IOPX_OWNER_TRANSPORT;
        d->transportPortContext = deviceObject;
        PUCHAR data = buffer + ZicxBufferLayout::kData;
        // The data area is contiguous but described in two parts. The first takes up to
        // kZicxData1Bytes and the second takes the rest, with length 0 when the capacity does not
        // exceed the first part. A credited pool's capacity is its configured size plus
        // kZicxData1Bytes, so there the second part is exactly the configured size.
        d->data1 = BufferDescriptor{BUFFER_KIND_TRANSPORT, BUFFER_ADDRESS_SYSTEM_VIRTUAL, data,
                                    std::min(pool.capacity, kZicxData1Bytes), 0};
        d->data2 = BufferDescriptor{BUFFER_KIND_TRANSPORT, BUFFER_ADDRESS_SYSTEM_VIRTUAL, data + kZicxData1Bytes,
                                    pool.capacity > kZicxData1Bytes ? pool.capacity - kZicxData1Bytes : 0, 0};
        // The descriptor carries the address of its pool, so the pool structure must stay where it
        // is for as long as its buffers exist.
        d->holderWords[ZICX_HOLDER_POOL] = reinterpret_cast<ULONG_PTR>(&pool);
        d->holderWords[ZICX_HOLDER_POOL_WORD] = pool.poolWord;
        InsertTailList(&pool.freeList, &d->listLinks);
        at += pool.stride;
    }
}

// Finds where the next receive list starts, given where the previous one ended. With 4096-byte
// pages and 100-byte lists, an end of 3000 gives 3008, since 3108 is within 4064. An end of 4000
// gives 4096, because 4100 would run into the reserve.
ULONG ZicxReceiveListOffset(ULONG previousEnd, ULONG listBytes) {
    ULONG at = RoundUp(previousEnd, 16);
    const ULONG room = kZicxPageBytes - kUnsentReserve;
    // A list too long for one page cannot avoid crossing a boundary, so it simply starts on a
    // fresh page.
    if (listBytes > room) return RoundUp(at, kZicxPageBytes);
    if (at % kZicxPageBytes + listBytes > room) at = RoundUp(at, kZicxPageBytes);
    return at;
}

// ---- Allocation ----------------------------------------------------------------------------------

namespace {

// Records an allocation so that ZicxFreeResources can release it later. The contiguous flag has to
// match the allocator used, because it selects the matching free routine.
bool Keep(ZicxState& z, PVOID p, bool contiguous, ULONG bytes) {
    if (z.ownedCount == ZicxState::kMostOwned) ZicxInternalError(z, STATUS_INSUFFICIENT_RESOURCES, ZICX_SRC_UTIL, __LINE__);
    z.owned[z.ownedCount++] = ZicxState::Owned{p, contiguous};
    if (contiguous) {
        z.contiguousBytes += bytes;
    } else {
        z.poolBytes += bytes;
    }
    return true;
}

// Returns cleared nonpaged memory that the state owns, so callers must not free it themselves. A
// null return records nothing.
PVOID AllocatePool(ZicxState& z, ULONGLONG bytes) {
    // The limit is tested on the 64-bit size, before the casts below narrow it.
    if (bytes > kZicxLargestAllocation) return nullptr;
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, static_cast<SIZE_T>(bytes), kZicxPoolTag);
    if (p == nullptr) return nullptr;
    std::memset(p, 0, static_cast<std::size_t>(bytes));
    Keep(z, p, false, static_cast<ULONG>(bytes));
    return p;
}

}  // namespace

// The state owns the result, as with AllocatePool, but the memory is not cleared here.
PVOID ZicxAllocateContiguous(ZicxState& z, ULONGLONG bytes) {
    if (bytes > kZicxLargestAllocation) return nullptr;
    PHYSICAL_ADDRESS highest;
    // Keeps the memory below 4 GB. Physical addresses are stored as 32-bit values in the DMA lists
    // and records, and a higher address would be cut off.
    highest.QuadPart = 0xFFFFFFFF;
    PVOID p = MmAllocateContiguousMemory(static_cast<SIZE_T>(bytes), highest);
    if (p == nullptr) return nullptr;
    Keep(z, p, true, static_cast<ULONG>(bytes));
    return p;
}

void ZicxFreeResources(ZicxState& z) {
    // The bounce buffers first: their list is one of the owned allocations.
    for (ULONG i = 0; i < z.bounceCount; ++i) ExFreePool(z.bounceBuffers[i]);
    // Bounce buffers are counted separately from the owned table, so resetting the count keeps a
    // second call from freeing them again.
    z.bounceCount = 0;
    // Releases in reverse order of allocation. The count drops as each entry is taken, so it ends
    // at zero and a repeated call finds nothing to free. This also works after a creation that
    // stopped halfway, since only successful allocations were recorded.
    while (z.ownedCount > 0) {
        const ZicxState::Owned& o = z.owned[--z.ownedCount];
        if (o.contiguous) {
            MmFreeContiguousMemory(o.p);
        } else {
            ExFreePool(o.p);
        }
    }
    z.bounceBuffers = nullptr;
    z.contiguousBytes = 0;
    z.poolBytes = 0;
}

// ---- Pools ---------------------------------------------------------------------------------------

namespace {

bool CreatePool(ZicxState& z, ZicxBufferPool& pool) {
    // The capacity must be at least kZicxData1Bytes, or this unsigned subtraction wraps. Count and
    // capacity are the caller's to set; the stride is derived here and used by both the sizing and
    // the formatting.
    pool.stride = ZicxBufferLayout::Stride(pool.capacity - kZicxData1Bytes);
    const ULONGLONG bytes = ZicxPoolBytes(pool.count, pool.stride);
    auto* base = static_cast<PUCHAR>(ZicxAllocateContiguous(z, bytes));
    if (base == nullptr) return false;
    pool.allocationBytes = static_cast<ULONG>(bytes);
    ZicxFormatPool(pool, base, static_cast<ULONG>(MmGetPhysicalAddress(base).QuadPart), z.deviceObject);
    return true;
}

}  // namespace

// Works in two passes: it first fills in the bookkeeping of the nine pools, then allocates their
// memory. A failure leaves earlier allocations in the owned table for ZicxFreeResources.
NTSTATUS ZicxCreateCreditedPools(ZicxState& z) {
    const ZicxParameters& p = z.params;
    const ULONG sizes[3][3] = {{p.ScsiSmallSize, p.ScsiMediumSize, p.ScsiLargeSize},
                               {p.EtherSmallSize, p.EtherMediumSize, p.EtherLargeSize},
                               {p.GenSmallSize, p.GenMediumSize, p.GenLargeSize}};
    const ULONG counts[3][3] = {{p.ScsiSmallPool, p.ScsiMediumPool, p.ScsiLargePool},
                                {p.EtherSmallPool, p.EtherMediumPool, p.EtherLargePool},
                                {p.GenSmallPool, p.GenMediumPool, p.GenLargePool}};
    constexpr ULONG kSizeBits[3] = {ZICX_POOL_SMALL, ZICX_POOL_MEDIUM, ZICX_POOL_LARGE};
    for (int c = 0; c < kZicxClasses; ++c) {
        for (ULONG size : sizes[c]) {
            // A buffer larger than any allocation can hold cannot be had.
            if (size > kZicxLargestAllocation) return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    // Pools are laid out by class, then by size. For c = 1 and s = 2 the index is 5, poolId is 6,
    // classId is 2 and sizeClassId is 3; the identifiers start at 1.
    for (int c = 0; c < kZicxClasses; ++c) {
        ZicxPoolClass& pc = z.classes[c];
        pc.classId = static_cast<ULONG>(c + 1);
        KeInitializeSpinLock(&pc.lock);
        for (int s = 0; s < 3; ++s) {
            pc.size[s] = sizes[c][s];
            pc.capacity[s] = sizes[c][s] + kZicxData1Bytes;
            pc.bufferCount[s] = counts[c][s];
            pc.unsentCredits[s] = counts[c][s];
            pc.freeBuffers[s] = counts[c][s];
            InitializeListHead(&pc.freeLists[s]);
            InitializeListHead(&pc.inUseLists[s]);
            ZicxBufferPool& pool = z.credited[c * 3 + s];
            pool.poolClass = &pc;
            // The three sizes of a class share one lock, whereas the uncredited and priority pools
            // each use their own.
            pool.lock = &pc.lock;
            pool.poolId = static_cast<ULONG>(c * 3 + s + 1);
            pool.sizeClassId = static_cast<ULONG>(s + 1);
            pool.poolWord = pc.classId | kSizeBits[s];
            pool.capacity = pc.capacity[s];
            pool.count = pc.bufferCount[s];
            // The division rounds down, so 100 buffers with a divisor of 8 give 12, and a pool
            // smaller than the divisor gets 0. The divisor must be set and nonzero before this
            // call.
            pool.creditThreshold = pool.count / z.creditDivisor;
            // These point into the class record, so pool and class see the same counters instead
            // of separate copies.
            pool.unsentCredits = &pc.unsentCredits[s];
            pool.bufferCount = &pc.bufferCount[s];
            pool.freeCount = &pc.freeBuffers[s];
        }
        pc.small = &z.credited[c * 3];
        pc.medium = &z.credited[c * 3 + 1];
        pc.large = &z.credited[c * 3 + 2];
    }
    // Largest first, so that the biggest contiguous pieces are taken while memory is whole.
    for (int s = 2; s >= 0; --s) {
        for (int c = 0; c < kZicxClasses; ++c) {
            if (!CreatePool(z, z.credited[c * 3 + s])) return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return STATUS_SUCCESS;
}

// Builds the remaining memory in stages and stops at the first failure, writing failureWord only
// then. What was already obtained stays recorded in the state, to be released by
// ZicxFreeResources.
NTSTATUS ZicxCreateResources(ZicxState& z, ULONG* failureWord) {
    const ZicxParameters& p = z.params;
    // The word tells which stage failed, though some stages share one: 33 covers both the receive
    // lists and the scan contexts.
    auto fail = [&](ULONG word) {
        *failureWord = word;
        return STATUS_INSUFFICIENT_RESOURCES;
    };

    // Working block and the two receive queues.
    z.workBlock = static_cast<PUCHAR>(ZicxAllocateContiguous(z, kZicxWorkBlockBytes));
    if (z.workBlock == nullptr) return fail(11);
    for (PUCHAR& queue : z.queueMemory) {
        queue = static_cast<PUCHAR>(ZicxAllocateContiguous(z, kZicxQueueAllocationBytes));
        if (queue == nullptr) return fail(11);
    }

    // The uncredited pool.
    z.uncredited.capacity = kZicxUncreditedCapacity;
    z.uncredited.count = p.MustSucceedBuffers;
    z.uncredited.poolWord = ZICX_POOL_UNCREDITED;
    z.uncredited.sizeClassId = 0;
    KeInitializeSpinLock(&z.uncredited.ownLock);
    z.uncredited.lock = &z.uncredited.ownLock;
    InitializeListHead(&z.uncreditedPages);
    if (!CreatePool(z, z.uncredited)) return fail(32);

    // Send descriptor pages, one per 4 KB page, and their list nodes.
    InitializeListHead(&z.freeSendPages);
    z.sendPages = static_cast<PUCHAR>(ZicxAllocateContiguous(z, ULONGLONG{p.DynamicDmaDescs} * kZicxPageBytes));
    z.sendPageNodes =
        static_cast<ZicxSendPageNode*>(AllocatePool(z, ULONGLONG{p.DynamicDmaDescs} * sizeof(ZicxSendPageNode)));
    if (z.sendPages == nullptr || z.sendPageNodes == nullptr) return fail(34);
    // Each node keeps both the virtual and the physical address of its page, so neither has to be
    // looked up again when the page is used.
    for (ULONG i = 0; i < p.DynamicDmaDescs; ++i) {
        ZicxSendPageNode& node = z.sendPageNodes[i];
        node.page = z.sendPages + i * kZicxPageBytes;
        node.physical = static_cast<ULONG>(MmGetPhysicalAddress(node.page).QuadPart);
        InsertTailList(&z.freeSendPages, &node.links);
    }

    // Receive DMA list records and their lists.
    InitializeListHead(&z.freeReceiveLists);
    const ULONG listBytes = p.MaxMsgCount * kZicxReceiveListEntryBytes + 16;
    ULONGLONG end = 0;
    // A dry run of the placement to learn the total size; the loop after the allocation repeats it
    // with the same function. If lists took 1000 bytes, they would start at 0, 1008, 2016 and
    // 3024, and the fifth would move to 4096. Stopping past the limit keeps the cast to 32 bits
    // harmless, and the allocation then refuses the size.
    for (ULONG i = 0; i < p.DmaListDescs && end <= kZicxLargestAllocation; ++i) {
        end = ZicxReceiveListOffset(static_cast<ULONG>(end), listBytes) + listBytes;
    }
    z.receiveLists =
        static_cast<ZicxReceiveList*>(AllocatePool(z, ULONGLONG{p.DmaListDescs} * sizeof(ZicxReceiveList)));
    z.receiveListMemory = z.receiveLists != nullptr ? static_cast<PUCHAR>(ZicxAllocateContiguous(z, end)) : nullptr;
    if (z.receiveLists == nullptr || z.receiveListMemory == nullptr) return fail(33);
    end = 0;
    for (ULONG i = 0; i < p.DmaListDescs; ++i) {
        const ULONG at = ZicxReceiveListOffset(static_cast<ULONG>(end), listBytes);
        ZicxReceiveList& list = z.receiveLists[i];
        list.list = z.receiveListMemory + at;
        list.listBytes = listBytes;
        list.physical = static_cast<ULONG>(MmGetPhysicalAddress(list.list).QuadPart);
        InsertTailList(&z.freeReceiveLists, &list.links);
        end = at + listBytes;
    }

    z.counters.dmaListsAllocated = p.DmaListDescs;

    // Header scan context blocks.
    InitializeListHead(&z.freeScanContexts);
    z.scanContexts = static_cast<ZicxScanContext*>(
        AllocatePool(z, ULONGLONG{p.HeaderScanContextBlocks} * sizeof(ZicxScanContext)));
    // With zero blocks configured, a null result is acceptable because the loop below never
    // touches the array.
    if (z.scanContexts == nullptr && p.HeaderScanContextBlocks != 0) return fail(33);
    for (ULONG i = 0; i < p.HeaderScanContextBlocks; ++i) {
        KeInitializeSpinLock(&z.scanContexts[i].lock);
        InsertTailList(&z.freeScanContexts, &z.scanContexts[i].links);
    }

    // The priority pool: descriptor and 984 data bytes per buffer, no DMA area.
    {
        ZicxBufferPool& pool = z.priority;
        pool.capacity = kZicxPriorityDataBytes;
        pool.count = p.PriorityPoolBuffers;
        pool.poolWord = ZICX_POOL_PRIORITY;
        pool.sizeClassId = kZicxPrioritySizeClass;
        // Rounding the stride to 16 keeps every descriptor at a multiple of 16 from the pool's
        // base.
        pool.stride = RoundUp(static_cast<ULONG>(sizeof(IopPacketDescriptor)) + kZicxPriorityDataBytes, 16);
        KeInitializeSpinLock(&pool.ownLock);
        pool.lock = &pool.ownLock;
        InitializeListHead(&pool.freeList);
        InitializeListHead(&pool.inUseList);
        // An empty pool still requests one byte, so a null result means a real failure.
        const ULONGLONG bytes = std::max<ULONGLONG>(ULONGLONG{pool.count} * pool.stride, 1);
        pool.base = static_cast<PUCHAR>(ZicxAllocateContiguous(z, bytes));
        if (pool.base == nullptr) return fail(35);
        pool.allocationBytes = static_cast<ULONG>(bytes);
        for (ULONG i = 0; i < pool.count; ++i) {
            auto* d = reinterpret_cast<IopPacketDescriptor*>(pool.base + i * pool.stride);
            PUCHAR data = pool.base + i * pool.stride + sizeof(IopPacketDescriptor);
            d->owner = IOPX_OWNER_TRANSPORT;
            d->transportPortContext = z.deviceObject;
            d->data1 = BufferDescriptor{BUFFER_KIND_TRANSPORT, BUFFER_ADDRESS_SYSTEM_VIRTUAL, data, kZicxData1Bytes, 0};
            d->data2 = BufferDescriptor{BUFFER_KIND_TRANSPORT, BUFFER_ADDRESS_SYSTEM_VIRTUAL, data + kZicxData1Bytes,
                                        kZicxPriorityDataBytes - kZicxData1Bytes, 0};
            d->holderWords[ZICX_HOLDER_POOL] = reinterpret_cast<ULONG_PTR>(&pool);
            d->holderWords[ZICX_HOLDER_POOL_WORD] = pool.poolWord;
            InsertTailList(&pool.freeList, &d->listLinks);
        }
    }

    // SYSERR records and the polled buffers.
    InitializeListHead(&z.syserrPool);
    // At least one record is allocated even when the configured count is zero, but the loop below
    // links only the configured number.
    z.syserrRecords = static_cast<ZicxSyserrRecord*>(
        AllocatePool(z, std::max<ULONGLONG>(p.SyserrPoolSize, 1) * sizeof(ZicxSyserrRecord)));
    z.syserrReadBuffer = static_cast<PUCHAR>(AllocatePool(z, kZicxPolledBufferBytes));
    z.commandBuffer = static_cast<PUCHAR>(AllocatePool(z, kZicxCommandBufferBytes));
    z.priorityBuffer = static_cast<PUCHAR>(AllocatePool(z, kZicxPolledBufferBytes));
    if (z.syserrRecords == nullptr || z.syserrReadBuffer == nullptr || z.commandBuffer == nullptr ||
        z.priorityBuffer == nullptr) {
        return fail(36);
    }
    for (ULONG i = 0; i < p.SyserrPoolSize; ++i) InsertTailList(&z.syserrPool, &z.syserrRecords[i].links);

    // Bounce buffers for sends.
    z.bounceBuffers = static_cast<PUCHAR*>(AllocatePool(z, ULONGLONG{p.DoubleBufferResources} * sizeof(PUCHAR)));
    if (z.bounceBuffers == nullptr) return fail(10);
    // These buffers bypass the owned table. Each is counted as soon as it is stored, so after a
    // failure partway through, bounceCount covers exactly those that ZicxFreeResources must free.
    for (ULONG i = 0; i < p.DoubleBufferResources; ++i) {
        auto* b = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, kZicxBounceBytes, kZicxPoolTag));
        if (b == nullptr) return fail(10);
        z.bounceBuffers[z.bounceCount++] = b;
        z.send.bounceFree = z.bounceCount;
        z.poolBytes += kZicxBounceBytes;
    }
    return STATUS_SUCCESS;
}

// ---- Events, trace, breaks -------------------------------------------------------------------------

void ZicxPostEvent(ZicxState& z, ULONG code, ULONG count, ULONG word1, ULONG word2, ULONG word3) {
    // Only three words can be passed, and a larger count would make the post below read past the
    // array.
    if (count > 3) ZicxInternalError(z, STATUS_INVALID_PARAMETER, ZICX_SRC_UTIL, __LINE__);
    PVOID event = nullptr;
    // Posting is best effort: without an event buffer the event is dropped and the caller is not
    // told.
    if (!NT_SUCCESS(VlxEvtP_GetEventBuffer(0, &event)) || event == nullptr) return;
    VlxEvtP_SetRequiredEventFields(event, z.eventElementId, 16, u"VlxZicx", kZicxComponentId, code, 0);
    ULONG words[3] = {word1, word2, word3};
    // The data length is in bytes, so a count of 2 sends 8 bytes and ignores word3. A count of 0
    // sends no data and a null pointer.
    VlxEvtP_PostEventBuffer(EVTP_POST_NOT_TO_CES, event, 0, 0, count * 4, count != 0 ? words : nullptr, 0, 0, nullptr);
}

void ZicxPostEvent(ULONG code, ULONG count, ULONG word1, ULONG word2, ULONG word3) {
    // For callers without a state at hand; when there is no current state, the event is silently
    // dropped.
    if (ZicxState* z = ZicxCurrent()) ZicxPostEvent(*z, code, count, word1, word2, word3);
}

void ZicxTrace(ZicxState& z, ULONG code, ULONG value1, ULONG value2, ULONG value3, bool optional) {
    if (optional && (z.params.Debug & ZICX_DEBUG_OPTIONAL_TRACE) == 0) return;
    // The interlocked increment gives concurrent callers different numbers without a lock, so
    // tracing does not wait.
    const LONG n = InterlockedIncrement(&z.traceIndex);
    // The mask turns the running number into a slot, which requires kZicxTraceEntries to be a
    // power of two. Old entries are overwritten once the ring is full. The cast to unsigned keeps
    // the index valid after the counter goes negative.
    ZicxTraceEntry& e = z.trace[static_cast<ULONG>(n) & (kZicxTraceEntries - 1)];
    e.sequence = static_cast<USHORT>(static_cast<ULONG>(n) & 0x1FFB);
    e.zero[0] = e.zero[1] = e.zero[2] = 0;
    e.processor = static_cast<UCHAR>(KeGetCurrentProcessorNumber());
    e.code = static_cast<USHORT>(code);
    e.timeStamp = ZicApiReadTsc();
    e.values[0] = value1;
    e.values[1] = value2;
    e.values[2] = value3;
}

void ZicxTrace(ULONG code, ULONG value1, ULONG value2, ULONG value3) {
    // Like the short form of ZicxPostEvent, this does nothing when there is no current state.
    if (ZicxState* z = ZicxCurrent()) ZicxTrace(*z, code, value1, value2, value3);
}

void ZicxBreak(ZicxState& z, ULONG bits, const char* where) {
    // Stops only if at least one of the given bits is enabled in the Breakpoints parameter. The
    // message comes first so that the debugger output shows the place before execution halts.
    if ((z.params.Breakpoints & bits) == 0) return;
    DbgPrint("VLXZICX: break: %s\n", where);
    DbgBreakPoint();
}
