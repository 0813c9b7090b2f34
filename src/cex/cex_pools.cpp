// The transport's pools: built once before the adapter is touched, so that the packet path
// allocates nothing while it runs; and the operations that take from them and give back.
#include <cstring>

#include "include/ce_control.h"
#include "include/status.h"
#include "platform/hal/pci.h"
#include "src/cex/cex_state.h"

namespace {

constexpr ULONG kPage = 4096;

// The state and the pool records keep addresses as 32-bit guest values and not as host pointers.
// CexFreePools and CexTakeRcvDmaList turn them back with MmCeHostFromGuest.
ULONG Guest(const void* p) { return MmCeGuestAddress(p); }

// What an allocation holds of the machine's memory: contiguous memory comes in whole pages.
LONG Held(ULONG bytes, bool contiguous) {
    // A contiguous request of 5000 bytes counts as two pages, 8192; the same request from pool
    // counts as 5000. Freeing must use the same rule, or the byte counters would drift.
    return static_cast<LONG>(contiguous ? (bytes + kPage - 1) / kPage * kPage : bytes);
}

// One allocation of the build, recorded so that a failure gives everything back.
PUCHAR Take(ULONG bytes, bool contiguous) {
    CexState& s = CexS();
    // The table is checked before allocating, since memory that could not be recorded would never
    // be freed. Zero bytes fail as well, so callers with an optional pool test their count first.
    if (s.AllocationCount >= CEX_MAX_ALLOCATIONS || bytes == 0) return nullptr;
    PVOID p = nullptr;
    if (contiguous) {
        PHYSICAL_ADDRESS highest;
        // Keeps the memory below 4 GB, so its physical address fits in 32 bits.
        highest.QuadPart = 0xFFFFFFFF;
        p = MmAllocateContiguousMemory(bytes, highest);
    } else {
        p = ExAllocatePoolWithTag(NonPagedPool, bytes, CEX_POOL_TAG);
    }
    if (p == nullptr) return nullptr;
    // Callers rely on this zeroing: they set only the fields that must differ from 0.
    std::memset(p, 0, bytes);
    s.Allocations[s.AllocationCount++] = CexAllocation{Guest(p), bytes, contiguous ? 1u : 0u};
    CexCount(contiguous ? CEXG_contiguousMemoryBytes : CEXG_nonPagedPoolBytes, Held(bytes, contiguous));
    return static_cast<PUCHAR>(p);
}

// An internal descriptor in its block: marked internal, its message buffers at its
// TransactionHeader, its inline DMA list the block's first element.
void PresetInternal(ULONG* element, CexPacketDescriptor* pd, ULONG messageBytes) {
    pd->DescriptorFlags = CEX_PD_INTERNAL;
    pd->InternalFlags = CEX_IF_TRANSPORT_PACKET;
    for (ULONG b : {CEX_REQUEST_MESSAGE, CEX_RESPONSE_MESSAGE}) {
        pd->Buffers[b].Kind = CEX_BUFFER_VIRTUAL;
        // Request and response share the same memory, so a response written here replaces the
        // request that was sent.
        pd->Buffers[b].Address = Guest(pd->Transaction);
        pd->Buffers[b].Length = messageBytes;
    }
    pd->InlineDmaList = Guest(element);
    pd->InlineDmaListPhysical = CexTranslateAddress(element);
    PacketHeader h;
    h.xrn.sourceClientId = CEX_CONTROL_CLIENT;
    CexSetPacketHeader(pd, h);
}

// A preset CE control message: header kind 5 to the SCP with a body of `bodyBytes` whose code
// word is `code`.
void PresetControlMessage(CexPacketDescriptor* pd, ULONG code, ULONG bodyBytes) {
    // Starts from a fresh header and so replaces the one PresetInternal wrote, which is why the
    // control client is given again as the source. Call it after PresetInternal.
    PacketHeader h;
    h.kind = PACKET_KIND_CE_CONTROL;
    h.length = bodyBytes;
    h.xrn.destinationClientId = CLIENT_ID_SCP;
    h.xrn.sourceClientId = CEX_CONTROL_CLIENT;
    CexSetPacketHeader(pd, h);
    std::memcpy(pd->Transaction + 4, &code, 4);
}

// Chains of `elements` 8-byte elements, each in a block of elements × 8 + 40 bytes that lies in
// one page, its elements ending at page offset 4064 or below.
NTSTATUS BuildChains(ULONG count, ULONG elements, ULONG* records, ULONG* area, LIST_ENTRY* list) {
    if (count == 0) return STATUS_SUCCESS;
    const ULONG elementBytes = elements * 8;
    const ULONG blockBytes = (elementBytes + 40 + 7) & ~7u;
    // Refuses chains that cannot fit in a page and thereby guarantees at least one block per page,
    // which the division below needs. The limit is 507 elements: 4056 + 40 bytes fill the page
    // exactly, while 508 would need 4104.
    if (elements == 0 || elementBytes > CEX_DMA_PAGE_LIMIT || blockBytes > kPage) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG perPage = 0;
    while ((perPage + 1) * blockBytes <= kPage && perPage * blockBytes + elementBytes <= CEX_DMA_PAGE_LIMIT) ++perPage;
    // Rounds up. Chains of 64 elements take 552 bytes, 7 to a page, so 20 chains need (20 + 6) / 7
    // = 3 pages.
    const ULONG pages = (count + perPage - 1) / perPage;
    auto* r = reinterpret_cast<CexDmaChain*>(Take(count * static_cast<ULONG>(sizeof(CexDmaChain)), false));
    if (r == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    PUCHAR a = Take(pages * kPage, true);
    if (a == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *records = Guest(r);
    *area = Guest(a);
    for (ULONG i = 0; i < count; ++i) {
        // With 7 blocks of 552 bytes to a page, chain 9 is block 2 of page 1, at offset 4096 +
        // 1104. No block crosses a page, so one physical address is enough for a whole chain.
        PUCHAR block = a + (i / perPage) * kPage + (i % perPage) * blockBytes;
        r[i].ElementCount = elements;
        r[i].Address = Guest(block);
        r[i].Physical = CexTranslateAddress(block);
        InsertTailList(list, &r[i].Links);
    }
    return STATUS_SUCCESS;
}

// Any failure simply returns: what was taken so far is recorded by Take, and CexBuildPools gives
// it back. A new pool must therefore also come from Take, or a failed build would leak it.
NTSTATUS Build() {
    CexState& s = CexS();
    const CexParameters& p = s.Params;

    // The heads come first because the later steps insert into these lists.
    auto* heads = reinterpret_cast<CexListHeads*>(Take(sizeof(CexListHeads), false));
    if (heads == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    s.Heads = Guest(heads);
    // Every list head in CexListHeads has to be named here. Zeroed memory is not an empty list: an
    // empty head points to itself, so a forgotten one would look filled and break on the first
    // insertion.
    for (LIST_ENTRY* l : {&heads->PdFree, &heads->InternalFree[0], &heads->InternalFree[1], &heads->XmtChains,
                          &heads->OversizedChains, &heads->RcvChains, &heads->RcvLists[0], &heads->RcvLists[1],
                          &heads->SyserrFree, &heads->SyserrHeld, &heads->QuantumPool, &heads->SweepPool,
                          &heads->DoubleBuffers, &heads->ScoreboardFree, &heads->SendWait, &heads->DmaReady,
                          &heads->SendDone, &heads->ScoreboardActive, &heads->ScoreboardTackPending,
                          &heads->ScoreboardFlush[0], &heads->ScoreboardFlush[1], &heads->ScoreboardFlush[2],
                          &heads->RcvWait[0], &heads->RcvWait[1], &heads->RcvReady[0], &heads->RcvReady[1],
                          &heads->RcvFinished[0], &heads->RcvFinished[1]}) {
        InitializeListHead(l);
    }
    for (KSPIN_LOCK* k : {&heads->PdFreeLock, &heads->InternalLock[0], &heads->InternalLock[1], &heads->XmtChainsLock,
                          &heads->OversizedChainsLock, &heads->RcvChainsLock, &heads->RcvListsLock[0],
                          &heads->RcvListsLock[1], &heads->SyserrFreeLock, &heads->SyserrHeldLock,
                          &heads->QuantumPoolLock, &heads->SweepPoolLock, &heads->ScoreboardLock,
                          &heads->FatalRecordLock, &heads->SendWaitLock, &heads->DmaReadyLock, &heads->SendDoneLock,
                          &heads->RcvWaitLock[0], &heads->RcvWaitLock[1], &heads->RcvReadyLock[0],
                          &heads->RcvReadyLock[1], &heads->RcvFinishedLock[0], &heads->RcvFinishedLock[1]}) {
        KeInitializeSpinLock(k);
    }

    // The client table.
    auto* lists = reinterpret_cast<CexClientLists*>(Take(CEX_CLIENT_COUNT * sizeof(CexClientLists), false));
    if (lists == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    s.ClientLists = Guest(lists);
    KeInitializeSpinLock(&s.TableLock);
    for (ULONG i = 0; i < CEX_CLIENT_COUNT; ++i) {
        InitializeListHead(&lists[i].HeldCompletions);
        InitializeListHead(&lists[i].PendedSends);
        KeInitializeSpinLock(&lists[i].Lock);
        s.Clients[i] = CexClientEntry{};
        // The table index is the client's number, so the entry for a client is found without a
        // search.
        s.Clients[i].ClientId = static_cast<UCHAR>(i);
    }
    s.HighestClientId = 0;
    s.AnyClientRegistered = 0;
    s.ReceiveRange = s.SendRange = CexClientRange{CEX_CLIENT_COUNT, 0};

    // Receive DMA lists: each a descriptor in pool and its own page, the list from the page's
    // first 16-byte boundary.
    for (ULONG port = 0; port < 2; ++port) {
        const ULONG n = p.RcvDmaListDescriptors;
        if (n == 0) continue;
        auto* r = reinterpret_cast<CexRcvDmaList*>(Take(n * static_cast<ULONG>(sizeof(CexRcvDmaList)), false));
        if (r == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        PUCHAR pages = Take(n * kPage, true);
        if (pages == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        s.RcvListRecords[port] = Guest(r);
        s.RcvListPages[port] = Guest(pages);
        for (ULONG i = 0; i < n; ++i) {
            PUCHAR page = pages + i * kPage;
            // Distance to the next multiple of 16. An address ending in 4 gives 12; one ending in
            // 0 gives 16, which the outer mask turns into 0.
            const ULONG start = (16 - (Guest(page) & 15)) & 15;
            // The list must end within the usable part of its page, counted from the page's start.
            // Otherwise the build fails instead of letting a list run over the limit.
            if ((Guest(page) & (kPage - 1)) + start + CEX_RCV_DMA_LIST_BYTES > CEX_DMA_PAGE_LIMIT) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            KeInitializeSpinLock(&r[i].Lock);
            // Ports are numbered 1 and 2 in the records, but the arrays are indexed 0 and 1. The
            // release routine reads this field to find its list.
            r[i].Port = port + 1;
            r[i].ListAddress = Guest(page + start);
            r[i].ListPhysical = CexTranslateAddress(page + start);
            InsertTailList(&heads->RcvLists[port], &r[i].Links);
        }
    }

    NTSTATUS st = BuildChains(p.XmtDmaChains, p.XmtDmaChainSize, &s.XmtChainRecords, &s.XmtChainArea, &heads->XmtChains);
    if (st == STATUS_SUCCESS) {
        st = BuildChains(p.OversizedXmtDmaChains, p.OversizedXmtDmaChainSize, &s.OversizedChainRecords,
                         &s.OversizedChainArea, &heads->OversizedChains);
    }
    if (st == STATUS_SUCCESS) {
        st = BuildChains(p.RcvDmaChains, p.RcvDmaChainSize, &s.RcvChainRecords, &s.RcvChainArea, &heads->RcvChains);
    }
    if (st != STATUS_SUCCESS) return st;

    // The scoreboard, with its reserve for the flush entries' one growth.
    s.ScoreboardEntryCount = p.RedirScoreboardEntries + p.FlushScoreboardEntries + CEX_SCOREBOARD_RESERVE;
    auto* entries = reinterpret_cast<CexScoreboardEntry*>(
        Take(s.ScoreboardEntryCount * static_cast<ULONG>(sizeof(CexScoreboardEntry)), false));
    if (entries == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    s.ScoreboardEntries = Guest(entries);
    for (ULONG i = 0; i < s.ScoreboardEntryCount; ++i) {
        KeInitializeSpinLock(&entries[i].Lock);
        InsertTailList(&heads->ScoreboardFree, &entries[i].ListLinks);
    }
    s.HashBucketCount = CexHashBucketCount(p.HashBuckets);
    auto* buckets = reinterpret_cast<CexScoreboardEntry*>(
        Take(s.HashBucketCount * static_cast<ULONG>(sizeof(CexScoreboardEntry)), false));
    if (buckets == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    s.ScoreboardBuckets = Guest(buckets);
    // Buckets are whole entries of which only the links are set up here. Entries and buckets thus
    // have their links at the same place, and these entries never go on the free list.
    for (ULONG i = 0; i < s.HashBucketCount; ++i) InitializeListHead(&buckets[i].BucketLinks);

    // The adapter's memory: receive queues, its state save area (with the write-back word the
    // library keeps behind it) and the lockstep engine's buffer.
    for (ULONG q = 0; q < 2; ++q) {
        PUCHAR queue = Take(CEX_RECEIVE_QUEUE_BYTES, true);
        if (queue == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        s.ReceiveQueues[q] = Guest(queue);
    }
    // One block serves two uses with their own minimum sizes, so the larger of the two is taken.
    PUCHAR save = Take(ZIC_WORK_BLOCK_MIN > CEX_SAVE_AREA_BYTES ? ZIC_WORK_BLOCK_MIN : CEX_SAVE_AREA_BYTES, true);
    if (save == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    s.SaveArea = Guest(save);
    PUCHAR engine = Take(CEX_ENGINE_BUFFER_BYTES, true);
    if (engine == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    s.EngineBuffer = Guest(engine);
    s.EngineBufferPhysical = CexTranslateAddress(engine);
    // Guest address of the buffer's final 4-byte word; for a buffer of 64 bytes it would be the
    // start plus 60.
    s.EngineBufferLastWord = s.EngineBuffer + CEX_ENGINE_BUFFER_BYTES - 4;

    // Internal descriptors: one pool, and processor 0's own in dual-processor lockstep.
    s.InternalCount[0] = p.InternalPDs;
    // Zero unless both processors are in use. The second pool is then skipped and
    // InternalBlocks[1] stays 0, which CexReleaseInternalPD takes to mean that there is no such
    // pool.
    s.InternalCount[1] = s.DualProcessor ? p.P0InternalPDs : 0;
    for (ULONG pool = 0; pool < 2; ++pool) {
        const ULONG n = s.InternalCount[pool];
        if (n == 0) continue;
        auto* blocks = reinterpret_cast<CexInternalBlock*>(Take(n * static_cast<ULONG>(sizeof(CexInternalBlock)), true));
        if (blocks == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        s.InternalBlocks[pool] = Guest(blocks);
        for (ULONG i = 0; i < n; ++i) {
            PresetInternal(blocks[i].InlineElement, &blocks[i].Descriptor, CEX_INTERNAL_MESSAGE_BYTES);
            InsertTailList(&heads->InternalFree[pool], &blocks[i].Descriptor.ReceiveLinks);
        }
    }

    // Quantum control messages (code 5), preset once.
    if (p.QiPDs != 0) {
        auto* blocks = reinterpret_cast<CexInternalBlock*>(Take(p.QiPDs * static_cast<ULONG>(sizeof(CexInternalBlock)), true));
        if (blocks == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        s.QuantumBlocks = Guest(blocks);
        const ULONG body = s.Lockstep ? CEX_QUANTUM_BODY_LOCKSTEP : CEX_QUANTUM_BODY_ORDINARY;
        for (ULONG i = 0; i < p.QiPDs; ++i) {
            CexPacketDescriptor* pd = &blocks[i].Descriptor;
            PresetInternal(blocks[i].InlineElement, pd, CEX_INTERNAL_MESSAGE_BYTES);
            PresetControlMessage(pd, CE_CONTROL_QUANTUM_CONTROL, body);
            // The flag is added after PresetInternal, which assigns the flags afresh. It is what
            // sends the descriptor back to the quantum pool on disposal and not to the internal
            // one.
            pd->DescriptorFlags |= CEX_PD_QUANTUM_POOL;
            // The length given is header plus body, so it follows the mode chosen above. It is
            // computed once here, which lets the message be sent repeatedly without being rebuilt.
            if (ZicApiMakeControlWord(&pd->ControlWord, 6, 8, static_cast<ULONG>(PacketHeader::kSize) + body, 2) !=
                STATUS_SUCCESS) {
                return STATUS_UNSUCCESSFUL;
            }
            InsertTailList(&heads->QuantumPool, &pd->ReceiveLinks);
        }
    }

    // The two preset notices: the shutdown notice (code 2) and the stopped notice (code 56).
    for (ULONG which = 0; which < 2; ++which) {
        // Each notice has its own allocation and is on no list; it is reached through the state
        // alone. Sending one therefore cannot fail for want of a free descriptor.
        auto* block = reinterpret_cast<CexInternalBlock*>(Take(sizeof(CexInternalBlock), true));
        if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        CexPacketDescriptor* pd = &block->Descriptor;
        PresetInternal(block->InlineElement, pd, CEX_INTERNAL_MESSAGE_BYTES);
        if (which == 0) {
            PresetControlMessage(pd, CE_CONTROL_OS_SHUTDOWN, 12);
            pd->DescriptorFlags |= CEX_PD_PRESET | CEX_PD_SHUTDOWN_NOTICE;
            s.PresetShutdown = Guest(pd);
        } else {
            PresetControlMessage(pd, CE_CONTROL_OS_STOPPED, 8);
            pd->DescriptorFlags |= CEX_PD_PRESET;
            s.PresetStopped = Guest(pd);
        }
    }

    // Disk double buffers, used in the lockstep modes.
    if (p.ScsiDoubleBuffer != 0 && p.ScsiDoubleBufferCount != 0) {
        auto* blocks = reinterpret_cast<CexDoubleBufferBlock*>(
            Take(p.ScsiDoubleBufferCount * static_cast<ULONG>(sizeof(CexDoubleBufferBlock)), true));
        if (blocks == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        s.DoubleBufferBlocks = Guest(blocks);
        for (ULONG i = 0; i < p.ScsiDoubleBufferCount; ++i) {
            // Here the message length is the size of the double buffer, larger use of the same
            // block form, so both message buffers cover the whole data area.
            PresetInternal(blocks[i].InlineElement, &blocks[i].Descriptor, CEX_DOUBLE_BUFFER_BYTES);
            blocks[i].Descriptor.DescriptorFlags |= CEX_PD_DOUBLE_BUFFER;
            InsertTailList(&heads->DoubleBuffers, &blocks[i].Descriptor.ReceiveLinks);
        }
    }

    for (ULONG i = 0; i < 4; ++i) {
        PUCHAR b = Take(CEX_MESSAGE_BUFFER_BYTES[i], false);
        if (b == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        s.MessageBuffers[i] = Guest(b);
    }

    // SYSERR records: the pool (and processor 1's own record in dual-processor lockstep, kept
    // off the free list), then the three fatal records (and processor 1's).
    s.SyserrBufferCount = p.SyserrBuffers + (s.DualProcessor ? 1 : 0);
    if (s.SyserrBufferCount != 0) {
        auto* records = reinterpret_cast<CexSyserrBuffer*>(
            Take(s.SyserrBufferCount * static_cast<ULONG>(sizeof(CexSyserrBuffer)), false));
        if (records == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        s.SyserrBuffers = Guest(records);
        for (ULONG i = 0; i < p.SyserrBuffers; ++i) InsertTailList(&heads->SyserrFree, &records[i].Links);
    }
    const ULONG fatal = s.DualProcessor ? 4 : 3;
    PUCHAR records = Take(fatal * static_cast<ULONG>(SyserrRecord::kFrameSize), false);
    if (records == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The records lie back to back in one allocation, one frame size apart, and their addresses
    // are stored singly so that a record is picked by index.
    for (ULONG i = 0; i < fatal; ++i) s.FatalRecords[i] = Guest(records + i * SyserrRecord::kFrameSize);

    PUCHAR bugcheck = Take(CEX_BUGCHECK_BUFFER_BYTES, false);
    if (bugcheck == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    s.BugcheckBuffer = Guest(bugcheck);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CexBuildPools() {
    CexState& s = CexS();
    // A repeated call succeeds without building again, which keeps the lists and addresses in use
    // intact.
    if (s.PoolsBuilt != 0) return STATUS_SUCCESS;
    const NTSTATUS st = Build();
    if (st != STATUS_SUCCESS) {
        // The partial build is undone in full, state included, so a later call starts from the
        // beginning.
        CexFreePools();
        return st;
    }
    s.PoolsBuilt = 1;
    KeInitializeDpc(&s.SendDoneDpc, &CexSendDoneDpc, &s);
    CexInitReceivePath();
    s.PacketSequence = 1;
    return STATUS_SUCCESS;
}

// Memory taken here enters the same table, is zeroed, and is returned by CexFreePools. The caller
// must not free it, or it would be freed twice.
PUCHAR CexTakePoolMemory(ULONG bytes) { return Take(bytes, false); }

// Walks the table backwards, so the list heads, taken first, are freed last. No descriptor, chain
// or list from the pools may be in use any more when this is called.
void CexFreePools() {
    CexState& s = CexS();
    // The quantum sends from the pools.
    CexOrdinaryQiStop();
    while (s.AllocationCount > 0) {
        const CexAllocation a = s.Allocations[--s.AllocationCount];
        // The table holds guest addresses, so the host pointer is recovered with the recorded size
        // before it is given to the matching free routine.
        PVOID p = MmCeHostFromGuest(a.Address, a.Bytes);
        if (a.Contiguous != 0) {
            MmFreeContiguousMemory(p);
            CexCount(CEXG_contiguousMemoryBytes, -Held(a.Bytes, true));
        } else {
            ExFreePoolWithTag(p, CEX_POOL_TAG);
            CexCount(CEXG_nonPagedPoolBytes, -static_cast<LONG>(a.Bytes));
        }
    }
    // Every address the build kept goes with it; the counters and parameters stay.
    const CexState kept = s;
    s = CexState{};
    s.Mode = kept.Mode;
    s.Lockstep = kept.Lockstep;
    s.DualProcessor = kept.DualProcessor;
    s.ActivePortMask = kept.ActivePortMask;
    s.Params = kept.Params;
    std::memcpy(s.General, kept.General, sizeof s.General);
    std::memcpy(s.Packet, kept.Packet, sizeof s.Packet);
}

// ---- Pool operations ----------------------------------------------------------------------------

CexPacketDescriptor* CexTakeInternalPD(bool processor0) {
    CexListHeads& h = CexHeads();
    // The second pool is used only when both conditions hold. In the other modes the argument has
    // no effect and all callers share pool 0.
    const ULONG pool = CexS().DualProcessor && processor0 ? 1 : 0;
    PLIST_ENTRY e = CexListRemoveHead(&h.InternalFree[pool], &h.InternalLock[pool]);
    if (e == nullptr) {
        CexCount(CEXP_internalPDAllocFailures);
        return nullptr;
    }
    CexCount(CEXP_internalPDAllocs);
    CexPacketDescriptor* pd = CONTAINING_RECORD(e, CexPacketDescriptor, ReceiveLinks);
    // Clears what the previous use left behind, while the other descriptor flags from the build
    // stay. The transport-packet mark set by PresetInternal goes as well, so a caller that needs
    // it must set it again.
    pd->DescriptorFlags &= ~CEX_PD_PREPOSTED;
    pd->InternalFlags = 0;
    pd->TransportStatus = 0;
    // The header is read, changed and written back, so fields not named here keep their earlier
    // values. The message body is not cleared in this routine; the sender fills it.
    PacketHeader header = CexGetPacketHeader(pd);
    header.kind = 0;
    header.length = 0;
    header.routingWord = RoutingWord{};
    header.xrn = Xrn{0, CEX_CONTROL_CLIENT, 0, 0};
    CexSetPacketHeader(pd, header);
    return pd;
}

void CexReleaseInternalPD(CexPacketDescriptor* pd) {
    const CexState& s = CexS();
    CexListHeads& h = CexHeads();
    const ULONG at = MmCeGuestAddress(pd);
    const ULONG p0 = s.InternalBlocks[1];
    // The owning pool is found from the address, so the caller need not remember it. The range is
    // half open: the first byte after the last block no longer belongs to the pool. Anything
    // outside goes to pool 0.
    const bool processor0 = p0 != 0 && at >= p0 && at < p0 + s.InternalCount[1] * sizeof(CexInternalBlock);
    const ULONG pool = processor0 ? 1 : 0;
    CexListInsertTail(&h.InternalFree[pool], &pd->ReceiveLinks, &h.InternalLock[pool]);
    CexCount(CEXP_internalPDDeallocs);
}

CexRcvDmaList* CexTakeRcvDmaList(ULONG port) {
    // The port is checked before it serves as an index; 0 would otherwise address the element
    // before the array.
    if (port != 1 && port != 2) CexInternalError(__LINE__, __FILE__, STATUS_VLX_INVALID_ARGUMENT, port, 0);
    CexListHeads& h = CexHeads();
    PLIST_ENTRY e = CexListRemoveHead(&h.RcvLists[port - 1], &h.RcvListsLock[port - 1]);
    if (e == nullptr) {
        CexCount(CEXP_rcvDmaListDescAllocFailures);
        return nullptr;
    }
    CexRcvDmaList* list = CONTAINING_RECORD(e, CexRcvDmaList, Links);
    ZicDmaList zl;
    // The list memory is prepared anew at each take. Capacity, count and physical address are then
    // copied from the result, so the record agrees with what the library set up.
    const NTSTATUS st = ZicApiInitDmaList(&CexAdapter(), &zl, port, MmCeHostFromGuest(list->ListAddress, CEX_RCV_DMA_LIST_BYTES),
                                          CEX_RCV_DMA_LIST_BYTES);
    if (st != STATUS_SUCCESS) CexInternalError(__LINE__, __FILE__, static_cast<ULONG>(st), port, 0);
    list->Port = port;
    list->Capacity = zl.Capacity;
    list->Count = zl.Count;
    list->ListPhysical = zl.Physical;
    CexCount(CEXP_rcvDmaListDescAllocs);
    return list;
}

void CexReleaseRcvDmaList(CexRcvDmaList* list) {
    CexListHeads& h = CexHeads();
    // The counts are reset before the insertion, because another processor may take the list as
    // soon as it is on the free list.
    list->ByteCount = 0;
    list->DescriptorCount = 0;
    list->Count = 0;
    // Returns the list to the port it was taken for. Any value other than 2 counts as port 1, so
    // the index stays in range.
    const ULONG port = list->Port == 2 ? 2 : 1;
    CexListInsertTail(&h.RcvLists[port - 1], &list->Links, &h.RcvListsLock[port - 1]);
    CexCount(CEXP_rcvDmaListDescDeallocs);
}

namespace {
// Binds a free list to its lock and counters, so that take and release share one piece of code and
// cannot combine the list of one kind with the lock of another.
struct ChainPool {
    PLIST_ENTRY head;
    PKSPIN_LOCK lock;
    CexPacketCounter allocs, failures, deallocs;
};
ChainPool ChainPoolOf(CexChainKind kind) {
    CexListHeads& h = CexHeads();
    switch (kind) {
    case CEX_CHAIN_OVERSIZED:
        return {&h.OversizedChains, &h.OversizedChainsLock, CEXP_OversizeSendDmaChainAllocs,
                CEXP_OversizeSendDmaChainAllocFailures, CEXP_OversizeSendDmaChainDeallocs};
    case CEX_CHAIN_RECEIVE:
        return {&h.RcvChains, &h.RcvChainsLock, CEXP_rcvDmaChainAllocs, CEXP_rcvDmaChainAllocFailures,
                CEXP_rcvDmaChainDeallocs};
    // Any kind other than oversized and receive is treated as the ordinary send pool.
    default:
        return {&h.XmtChains, &h.XmtChainsLock, CEXP_sendDmaChainAllocs, CEXP_sendDmaChainAllocFailures,
                CEXP_sendDmaChainDeallocs};
    }
}
}  // namespace

// Null means the pool is empty, and the caller has to cope: no chain is allocated in its place.
CexDmaChain* CexTakeDmaChain(CexChainKind kind) {
    const ChainPool p = ChainPoolOf(kind);
    PLIST_ENTRY e = CexListRemoveHead(p.head, p.lock);
    if (e == nullptr) {
        CexCount(p.failures);
        return nullptr;
    }
    CexCount(p.allocs);
    return CONTAINING_RECORD(e, CexDmaChain, Links);
}

// The kind must be the one used for the take. The chain does not record it, and a wrong kind would
// put a chain with a different number of elements on the list.
void CexReleaseDmaChain(CexChainKind kind, CexDmaChain* chain) {
    const ChainPool p = ChainPoolOf(kind);
    CexListInsertTail(p.head, &chain->Links, p.lock);
    CexCount(p.deallocs);
}

// The double-buffer list has no lock: only the serialised lockstep paths use it.
CexPacketDescriptor* CexTakeDoubleBuffer() {
    CexListHeads& h = CexHeads();
    // The test comes first because removing from an empty list would return the head itself, which
    // would then be taken for a descriptor.
    if (IsListEmpty(&h.DoubleBuffers)) {
        CexCount(CEXG_scsiDoubleBufferAllocFailures);
        return nullptr;
    }
    CexCount(CEXG_scsiDoubleBufferAllocs);
    return CONTAINING_RECORD(RemoveHeadList(&h.DoubleBuffers), CexPacketDescriptor, ReceiveLinks);
}

// Takes the descriptor that borrowed the buffer, not the buffer itself. The link and the data
// address are cleared first, so the descriptor no longer refers to memory that another request may
// receive next.
void CexReleaseDoubleBuffer(CexPacketDescriptor* pd) {
    auto* buffer = CexHost<CexPacketDescriptor>(pd->DoubleBuffer);
    pd->DoubleBuffer = 0;
    pd->Buffers[CEX_REQUEST_DATA].Address = 0;
    if (buffer == nullptr) return;
    InsertTailList(&CexHeads().DoubleBuffers, &buffer->ReceiveLinks);
    CexCount(CEXG_scsiDoubleBufferDeallocs);
}

// The flags given at the build decide where the descriptor goes, and the result tells the caller
// which way was taken. After a return to a list, the descriptor belongs to that list and must not
// be touched.
CexDisposition CexDisposeInternalPacket(CexPacketDescriptor* pd) {
    CexListHeads& h = CexHeads();
    const ULONG flags = pd->DescriptorFlags;
    if (flags & CEX_PD_QUANTUM_POOL) {
        CexListInsertTail(&h.QuantumPool, &pd->ReceiveLinks, &h.QuantumPoolLock);
        return CEX_DISPOSED_QUANTUM_POOL;
    }
    if (flags & CEX_PD_SWEEP_POOL) {
        CexListInsertTail(&h.SweepPool, &pd->ReceiveLinks, &h.SweepPoolLock);
        return CEX_DISPOSED_SWEEP_POOL;
    }
    if (flags & CEX_PD_DOUBLE_BUFFER) {
        InsertTailList(&h.DoubleBuffers, &pd->ReceiveLinks);
        return CEX_DISPOSED_DOUBLE_BUFFERS;
    }
    // Tested before the preset flag because the shutdown notice carries both; in the other order
    // ShutdownAnnounced would never be cleared here.
    if (flags & CEX_PD_SHUTDOWN_NOTICE) {
        CexS().ShutdownAnnounced = 0;
        return CEX_DISPOSED_SHUTDOWN_CLEARED;
    }
    // The stopped notice ends here: it stays allocated and on no list, ready for its next use
    // through the state.
    if (flags & CEX_PD_PRESET) return CEX_DISPOSED_KEPT;
    CexReleaseInternalPD(pd);
    return CEX_DISPOSED_RELEASED;
}
