// The ZIC transport's receive road: the interrupt service routine, the scan of the two receive
// queues into DMA lists, the header DPC that checks and delivers what the lists brought in, the
// priority messages, and the receive buffers' way back (release and reallocation).
//
// The card writes an entry per arriving message into the queue of the port it came through and
// keeps the message in that port's window. A scan reads the entries, checks each header, takes a
// buffer from the pool the message's size selector names and adds a DMA entry that copies the
// message into it; one list per queue is on the card at a time, the next started from the
// interrupt service routine when the previous one is done. The header DPC then takes the lists in
// the order their DMA ended and delivers their packets to IOPX in the buffers they arrived in.
#include <algorithm>
#include <cstring>

#include "platform/nt/dbg.h"
#include "include/status.h"
#include "platform/nt/rtl.h"
#include "src/mon/fh/fh.h"
#include "src/mon/vlxmon.h"
#include "src/zicx/zicx.h"

// Moves received messages through three stages joined by lists. The interrupt routine turns a
// queue's scanState from 1 to 2 and queues ZicxScanDpc, the scan puts filled lists on the queue's
// started list, and ReceiveDmaDone passes them to completedLists for ZicxHeaderDpc. A scan block
// counts its lists until their DMA ends and again until their packets are delivered, which decides
// when the queue is heard again and when the block is free. Buffers taken by the scan return
// through ZicxReleaseReceiveBuffer, which also counts credits. Priority messages bypass the lists
// and are read directly by ZicxPriorityDpc.
#define ZICX_SRC_RECV "src\\zicx\\zicxrecv"

namespace {

// The done bits for sends and receive DMA are acknowledged in the interrupt routine. The message
// and priority bits are masked there instead, and enabled again when the work they announced is
// finished.
constexpr ULONG kIntSendDone = 0x1, kIntRxDone1 = 0x2, kIntRxDone2 = 0x4, kIntSendComplete = 0x8;
constexpr ULONG kIntMessage1 = 0x10, kIntMessage2 = 0x20;
constexpr ULONG kIntSyserr = 0x100000, kIntPriority = 0x200000;

// Bits the card library returns with a receive entry. The copy bits are carried into the pool
// word, since the entry is gone by the time of delivery.
constexpr ULONG kEntryPartial = 0x1, kEntryPacketError = 0x2, kEntryCopy1 = 0x4, kEntryCopy2 = 0x8;

// Pool word bits of a received buffer.
constexpr ULONG kPoolDiscardable = 0x400;
// Set when DMA ends on a message whose port failed while it was arriving. Deliver drops such a
// buffer, and its release does not count a credit.
constexpr ULONG kPoolPortFailed = 0x800;
// Set at scan time for a message that failed CheckMessage. Deliver releases the buffer and marks
// the source instead of looking at the contents.
constexpr ULONG kPoolFailedBoth = 0x1000, kPoolFailedPort1 = 0x2000, kPoolFailedPort2 = 0x4000;
constexpr ULONG kPoolFailedAny = kPoolFailedBoth | kPoolFailedPort1 | kPoolFailedPort2;
// Set just before the buffer goes to IOPX and removed on release.
constexpr ULONG kPoolWithMonitor = 0x10000;
constexpr ULONG kPoolCopy1 = 0x100000, kPoolCopy2 = 0x200000;
constexpr ULONG kPoolSizeClasses = ZICX_POOL_SMALL | ZICX_POOL_MEDIUM | ZICX_POOL_LARGE;

// Bits of z.failedSources. A message carrying both copy bits has a mark of its own, so kMarkPair
// is not the same as the two port marks together.
constexpr ULONG kMarkPort1 = 1, kMarkPort2 = 2, kMarkPair = 4;

// Used as a mask with one subtracted, so it has to be a power of two.
constexpr ULONG kWindowBytes = ZIC_WINDOW_SIZE;
constexpr ULONG kHeaderBytes = PacketHeader::kSize;
// Packet header and transaction header together. With the control word in front this makes the 76
// bytes the scan writes into the buffer's first chain element.
constexpr ULONG kTransactionHeaderBytes = 72;
// A message still arriving is left for a later scan until this many bytes are in, so that its
// headers are not read too early.
constexpr ULONG kMinimumArrived = 40;
constexpr ULONG kRestartWaitMs = 200;
// Bounds the time one run spends at DPC level. Messages left over raise the interrupt again when
// the run ends.
constexpr ULONG kPriorityReadsPerRun = 11;
// A priority message is read in one piece: control word, header and body.
constexpr ULONG kPriorityReadBytes = 4 + kZicxPriorityDataBytes + kHeaderBytes;
constexpr ULONG kPriorityLongest = 1100;
constexpr ULONG kRecentChecksumCount = 10;

constexpr NTSTATUS STATUS_ZICX_LIST_SHORT = STATUS_ZICX_BUFFER_SHORT;  // no DMA list record free
constexpr NTSTATUS STATUS_ZICX_DMA_ERROR = static_cast<NTSTATUS>(0xC7EE0002);
constexpr NTSTATUS STATUS_ZICX_RESTART_TIMEOUT = static_cast<NTSTATUS>(0xC7EE0004);
constexpr NTSTATUS STATUS_ZICX_PRIORITY_READ = static_cast<NTSTATUS>(0xC7EE0009);
constexpr NTSTATUS STATUS_ZICX_CREDIT_MISMATCH = static_cast<NTSTATUS>(0xC7EE000D);
constexpr NTSTATUS STATUS_ZICX_BAD_PRIORITY_LENGTH = static_cast<NTSTATUS>(0xC7EE000F);

// Control word fields.
struct Control {
    // For example 0x60020010 is command 6, discardable, selector 0, with 0x10 words, which makes
    // 64 bytes.
    ULONG word;
    // The low half counts 32-bit words and leaves out the control word itself, which is why the
    // scan adds 4 for the DMA length.
    ULONG bytes() const { return (word & 0xFFFF) * 4; }
    bool transaction() const { return (word & 0x10000) != 0; }
    bool discardable() const { return (word & 0x20000) != 0; }
    // A message of the CEs' compared stream that is only compared: its sequence is checked and
    // it is dropped, whatever its length (a memory sweep slice runs to 64 KB and more).
    bool comparedDiscardable() const { return command() == 6 && discardable() && selector() == 0; }
    // Zero means an uncredited buffer; 1 to 3 choose a pool within the source's credit class.
    ULONG selector() const { return word >> 18 & 3; }
    bool port2() const { return (word & 0x800000) != 0; }
    ULONG nibble() const { return word >> 24 & 0xF; }
    // The scan accepts 5 and 6, the priority routine 4. Command 6 is the compared stream.
    ULONG command() const { return word >> 28; }
    ULONG headerBytes() const { return transaction() ? kTransactionHeaderBytes : kHeaderBytes; }
};

// The pool word lives in a holder word; it is read and written as the whole word.
struct PoolWordRef {
    // The compound operators read, change and write without a lock, so whoever holds the buffer at
    // the moment must be its single writer.
    IopPacketDescriptor* d;
    operator ULONG() const { return static_cast<ULONG>(d->holderWords[ZICX_HOLDER_POOL_WORD]); }
    PoolWordRef& operator=(ULONG v) {
        d->holderWords[ZICX_HOLDER_POOL_WORD] = v;
        return *this;
    }
    PoolWordRef& operator|=(ULONG v) { return *this = static_cast<ULONG>(*this) | v; }
    PoolWordRef& operator&=(ULONG v) { return *this = static_cast<ULONG>(*this) & v; }
};
PoolWordRef PoolWord(IopPacketDescriptor* d) { return PoolWordRef{d}; }
ZicxBufferPool* PoolOf(IopPacketDescriptor* d) { return reinterpret_cast<ZicxBufferPool*>(d->holderWords[ZICX_HOLDER_POOL]); }
ULONG QueueOf(IopPacketDescriptor* d) { return static_cast<ULONG>(d->holderWords[ZICX_HOLDER_DESTINATION]); }
// The word directly ahead of the packet header. Control word and header can therefore be received
// in one run of bytes, as the priority read does.
ULONG& ControlSlot(IopPacketDescriptor* d) { return d->holderArea[30]; }
PUCHAR DataArea(IopPacketDescriptor* d) { return reinterpret_cast<PUCHAR>(d) + sizeof(IopPacketDescriptor); }
// Valid for buffers laid out as receive buffers. A block allocated by TakePriority begins with its
// descriptor and has nothing in front of it.
PUCHAR BufferStart(IopPacketDescriptor* d) { return reinterpret_cast<PUCHAR>(d) - ZicxBufferLayout::kDescriptor; }
// Two holder words serve as a second list entry, apart from listLinks, so the in-use list does not
// disturb the list a buffer travels on.
PLIST_ENTRY InUseLinks(IopPacketDescriptor* d) {
    return reinterpret_cast<PLIST_ENTRY>(&d->holderWords[ZICX_HOLDER_INUSE_FLINK]);
}
void Put32(PUCHAR at, ULONG v) { std::memcpy(at, &v, 4); }

// Queues are numbered 1 and 2 throughout and stored from index 0.
ZicxQueue& Queue(ZicxState& z, ULONG q) { return z.queues[q - 1]; }
ULONG MessageBit(ULONG q) { return q == 1 ? kIntMessage1 : kIntMessage2; }

// The failed-source mark of a message by its copy bits (its queue's port when it has none).
ULONG MarkOf(ULONG poolWord, ULONG queue) {
    // Both copy bits give kMarkPair, one bit gives the mark of that port whichever queue the
    // message came through, and none falls back to the queue: on queue 2 without copy bits the
    // answer is kMarkPort2.
    const bool c1 = (poolWord & kPoolCopy1) != 0, c2 = (poolWord & kPoolCopy2) != 0;
    if (c1 && c2) return kMarkPair;
    if (c1) return kMarkPort1;
    if (c2) return kMarkPort2;
    return queue == 2 ? kMarkPort2 : kMarkPort1;
}

// The SYSERR source word of a received message: 0 for a compared one with its queue's copy bit.
UCHAR SourceWord(ULONG command, ULONG entryBits, ULONG queue) {
    const ULONG own = queue == 1 ? kEntryCopy1 : kEntryCopy2;
    // A compared message that lacks its own queue's bit still gets the queue number: command 6 on
    // queue 1 with just kEntryCopy2 gives 1.
    if (command == 6 && (entryBits & own)) return 0;
    return static_cast<UCHAR>(queue);
}

bool PortActive(const ZicxState& z, int port) { return z.ports[port - 1].pathState == PATH_STATE_ACTIVE; }

// ---- Interrupt enables, synchronised with the interrupt ----

struct EnableArgs {
    ZicxState* z;
    ULONG queue;
};

// Enables a queue's message-available interrupt while the queue is idle; a deferred enable of
// queue 2 is carried out when queue 1 falls quiet.
BOOLEAN EnableQueueSynch(PVOID context) {
    auto* a = static_cast<EnableArgs*>(context);
    ZicxState& z = *a->z;
    // ZicxHalt has masked the card; enabling anything here would undo that.
    if (z.halted) return FALSE;
    // A scan is under way, and EndScan or the end of its last DMA enables the interrupt later.
    if (Queue(z, a->queue).scanState != 1) {
        ZicxTrace(z, 135, a->queue, 0, 0);
        return FALSE;
    }
    ULONG bits = MessageBit(a->queue);
    // The deferral is set when port 1 leaves Active while queue 1 still has work. It stands until
    // a call finds queue 1's message bit clear. Queue 2's bit is then added if that queue is idle
    // with nothing on the card; a busy queue 2 gets its interrupt back at the end of its own work.
    if (a->queue == 1 && z.deferredQueue2Enable) {
        const ULONG status = ZicApiReadInterruptStatusRegister(&z.adapter);
        if ((status & kIntMessage1) == 0) {
            z.deferredQueue2Enable = false;
            if (z.portErrorQueue == 0 && Queue(z, 2).scanState == 1 && Queue(z, 2).listsOnAdapter == 0) bits |= kIntMessage2;
        }
    }
    // With both ports Active only queue 1 is serviced.
    if (a->queue == 2 && PortActive(z, 1) && PortActive(z, 2)) bits &= ~kIntMessage2;
    ZicApiEnableInterruptsNoLock(&z.adapter, bits);
    return TRUE;
}

void EnableQueue(ZicxState& z, ULONG q) {
    EnableArgs a{&z, q};
    // At the interrupt's level the caller already runs under the interrupt's lock, and
    // KeSynchronizeExecution would wait for that same lock for ever. Below that level the call has
    // to go through it, to exclude the interrupt routine.
    if (KeGetCurrentIrql() >= z.irql && z.irql != 0) {
        EnableQueueSynch(&a);
    } else {
        KeSynchronizeExecution(z.interrupt, EnableQueueSynch, &a);
    }
}

// The receive gating after a port failed while a credited message arrived: the queue that saw it
// is heard again, and queue 2 with it after a failure on queue 1 unless the ports say otherwise.
BOOLEAN PortErrorGateSynch(PVOID context) {
    ZicxState& z = *static_cast<ZicxState*>(context);
    const ULONG q = z.portErrorQueue;
    // Another delivery may have opened the gate already, so the test is repeated here under the
    // interrupt's lock.
    if (q == 0 || z.halted) return FALSE;
    if (q == 1) {
        ZicApiEnableInterruptsNoLock(&z.adapter, kIntMessage1);
        ZicxTrace(z, 164, 1, 0, 0);
        const bool bothActive = PortActive(z, 1) && PortActive(z, 2);
        const bool port2Now = PortActive(z, 2), port2Then = z.portErrorStates[1] == PATH_STATE_ACTIVE;
        // Queue 2 stays masked while both ports are Active, because the compared stream comes
        // through queue 1, and also when port 2 is not Active now and was not at the failure. If
        // port 1 has left and port 2 is Active, queue 2 is enabled and any pending deferral is
        // thereby settled.
        if (bothActive || (!port2Now && !port2Then)) {
            ZicxTrace(z, 163, 2, 0, 0);
        } else {
            ZicApiEnableInterruptsNoLock(&z.adapter, kIntMessage2);
            z.deferredQueue2Enable = false;
            ZicxTrace(z, 165, 2, 0, 0);
        }
    } else {
        ZicApiEnableInterruptsNoLock(&z.adapter, kIntMessage2);
        ZicxTrace(z, 165, 2, 0, 0);
    }
    // While this is nonzero, EndScan and ReceiveDmaDone hold back their own enables, so clearing
    // it returns control to them.
    z.portErrorQueue = 0;
    return TRUE;
}

// The interrupt routine masks the priority bit when it queues the DPC, and the DPC restores it
// through here, under the interrupt's lock.
BOOLEAN EnablePrioritySynch(PVOID context) {
    ZicxState& z = *static_cast<ZicxState*>(context);
    if (!z.halted) ZicApiEnableInterruptsNoLock(&z.adapter, kIntPriority);
    return TRUE;
}

// ---- Buffers ----

IopPacketDescriptor* Descriptor(PLIST_ENTRY links) { return CONTAINING_RECORD(links, IopPacketDescriptor, listLinks); }

// Clears what the previous use left behind. Pool word bits outside ZICX_POOL_KEEP_ON_TAKE go, and
// so must the send page, since the release would otherwise put an old page node on the free list
// again.
void ResetTaken(IopPacketDescriptor* d) {
    PoolWord(d) &= ZICX_POOL_KEEP_ON_TAKE;
    d->holderWords[ZICX_HOLDER_SEND_PAGE] = 0;
    d->holderWords[ZICX_HOLDER_BOUNCE] = 0;
    d->flags = 0;
    d->completionStatus = 0;
}

// Grows the uncredited pool by four buffers in fresh contiguous memory (a page, or the pages four
// buffers of this layout need), whose last bytes keep it on the list of pieces the pool grew by.
bool GrowUncredited(ZicxState& z) {
    ZicxBufferPool& pool = z.uncredited;
    constexpr ULONG kGrowth = 4;
    const ULONGLONG used = ZicxPoolBytes(kGrowth, pool.stride);
    // Rounds up to whole pages after adding room for the list links at the end. With 4096-byte
    // pages, 5000 bytes of buffers become 8192.
    const ULONG bytes = static_cast<ULONG>((used + sizeof(LIST_ENTRY) + kZicxPageBytes - 1) / kZicxPageBytes * kZicxPageBytes);
    PHYSICAL_ADDRESS highest;
    // The memory must lie below 4 GB, because its physical address is passed on as 32 bits.
    highest.QuadPart = 0xFFFFFFFF;
    auto* piece = static_cast<PUCHAR>(MmAllocateContiguousMemory(bytes, highest));
    if (piece == nullptr) return false;
    // The new buffers are formatted on a local copy of the pool, so they are chained apart from
    // the live free list. Each one's pool word is then pointed at the real pool before it is
    // inserted; left as it was, it would name a local variable that is gone when this returns.
    ZicxBufferPool grown = pool;
    grown.count = kGrowth;
    ZicxFormatPool(grown, piece, static_cast<ULONG>(MmGetPhysicalAddress(piece).QuadPart), z.deviceObject);
    while (!IsListEmpty(&grown.freeList)) {
        IopPacketDescriptor* d = Descriptor(RemoveHeadList(&grown.freeList));
        d->holderWords[ZICX_HOLDER_POOL] = reinterpret_cast<ULONG_PTR>(&pool);
        ExInterlockedInsertTailList(&pool.freeList, &d->listLinks, pool.lock);
    }
    ExInterlockedInsertTailList(&z.uncreditedPages, reinterpret_cast<PLIST_ENTRY>(piece + bytes - sizeof(LIST_ENTRY)), pool.lock);
    ++z.counters.additionalMustSucceedBfrs;
    return true;
}

}  // namespace

// Does not answer null: an empty pool is grown once, and the IOP stops if that fails or if others
// have taken the new buffers first. Failed messages are given these buffers too, whatever pool
// they named.
IopPacketDescriptor* ZicxTakeUncredited(ZicxState& z) {
    PLIST_ENTRY e = ExInterlockedRemoveHeadList(&z.uncredited.freeList, z.uncredited.lock);
    if (e == nullptr) {
        if (!GrowUncredited(z)) ZicxInternalError(z, STATUS_INSUFFICIENT_RESOURCES, ZICX_SRC_RECV, __LINE__);
        e = ExInterlockedRemoveHeadList(&z.uncredited.freeList, z.uncredited.lock);
        if (e == nullptr) ZicxInternalError(z, STATUS_INSUFFICIENT_RESOURCES, ZICX_SRC_RECV, __LINE__);
    }
    return Descriptor(e);
}

namespace {

// A credited buffer; null when the pool is empty (the CE sent without credit).
IopPacketDescriptor* TakeCredited(ZicxState& z, ZicxBufferPool& pool) {
    // The free list, its count and the in-use list change together under the pool's lock, which
    // ZicxReleaseReceiveBuffer also takes to undo all three.
    KIRQL old;
    KeAcquireSpinLock(pool.lock, &old);
    IopPacketDescriptor* d = nullptr;
    if (!IsListEmpty(&pool.freeList)) {
        d = Descriptor(RemoveHeadList(&pool.freeList));
        --*pool.freeCount;
        InsertTailList(&pool.inUseList, InUseLinks(d));
    }
    KeReleaseSpinLock(pool.lock, old);
    (void)z;
    return d;
}

// Each class has three neighbouring pools. For class id 2 and selector 3 the index is 1 * 3 + 3 -
// 1 = 5. The selector must be 1 to 3; zero would fall into the class before, so CheckMessage
// handles it separately.
ZicxBufferPool& CreditedPool(ZicxState& z, UCHAR sourceClient, ULONG selector) {
    int c = ZICX_CLASS_GENERAL - 1;
    if (sourceClient == 13) c = ZICX_CLASS_SCSI - 1;
    if (sourceClient == 11) c = ZICX_CLASS_ETHERNET - 1;
    return z.credited[c * 3 + static_cast<int>(selector) - 1];
}

void ReleaseOwn(ZicxState& z, IopPacketDescriptor* d) { ZicxReleaseReceiveBuffer(z.deviceObject, d); }

// ---- Scanning ----

ZicxScanContext* TakeScanBlock(ZicxState& z, ULONG q) {
    PLIST_ENTRY e = ExInterlockedRemoveHeadList(&z.freeScanContexts, &z.receiveLock);
    ZicxScanContext* b = nullptr;
    if (e != nullptr) {
        b = CONTAINING_RECORD(e, ZicxScanContext, links);
    } else {
        ZicxTrace(z, 34, q, z.scanBlocks, 0);
        // A block that is not free belongs to a running scan, of which there is one per queue, or
        // waits for its lists to be delivered. The limit allows for both and catches blocks that
        // do not come back.
        if (z.scanBlocks >= z.params.DmaListDescs + 2) ZicxInternalError(z, STATUS_INSUFFICIENT_RESOURCES, ZICX_SRC_RECV, __LINE__);
        b = static_cast<ZicxScanContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ZicxScanContext), kZicxPoolTag));
        if (b == nullptr) ZicxInternalError(z, STATUS_INSUFFICIENT_RESOURCES, ZICX_SRC_RECV, __LINE__);
        const ULONG count = static_cast<ULONG>(InterlockedIncrement(reinterpret_cast<volatile LONG*>(&z.scanBlocks)));
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&z.extraScanBlocks));
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&z.counters.recvExtdHdrScanCtxtBlocks));
        DbgPrint("VLXZICX: AllocateHdrContextBlock has extended the hdr scan context block count (%d)\n", count);
    }
    // Clears cursor, list and counts for the new scan. It has to come before the lock is
    // initialized, which it would otherwise wipe.
    std::memset(b, 0, sizeof *b);
    KeInitializeSpinLock(&b->lock);
    b->queue = q;
    b->state = ZICX_SCAN_SCANNING;
    return b;
}

// For a block whose scan is over and whose lists have all been delivered, or one whose scan did
// not begin.
void FreeScanBlock(ZicxState& z, ZicxScanContext* b) {
    ExInterlockedInsertHeadList(&z.freeScanContexts, &b->links, &z.receiveLock);
}

ZicxReceiveList* TakeList(ZicxState& z, ULONG q, ZicxScanContext* b) {
    PLIST_ENTRY e = ExInterlockedRemoveHeadList(&z.freeReceiveLists, &z.receiveLock);
    // Null is an ordinary answer here: the scan is parked until the header DPC gives a list back.
    if (e == nullptr) return nullptr;
    ZicxReceiveList* l = CONTAINING_RECORD(e, ZicxReceiveList, links);
    if (ZicApiInitDmaList(&z.adapter, &l->dma, q, l->list, l->listBytes) != STATUS_SUCCESS) {
        ZicxInternalError(z, STATUS_ZICX_INTERNAL_ERROR, ZICX_SRC_RECV, __LINE__);
    }
    InitializeListHead(&l->descriptors);
    l->queue = q;
    l->sequence = 0;
    l->block = b;
    l->partialEnd = 0;
    l->lastEnd = 0;
    l->messages = 0;
    l->bytes = 0;
    l->portFailed = false;
    return l;
}

void GiveListBack(ZicxState& z, ZicxReceiveList* l) { ExInterlockedInsertHeadList(&z.freeReceiveLists, &l->links, &z.receiveLock); }

// The checks of one message at scan time. Answers the pool to take from (null after a failure,
// which has been reported). `again`: the message failed them when a scan met it still arriving
// and was reported then; a failure now is not reported again.
ZicxBufferPool* CheckMessage(ZicxState& z, ULONG q, Control cw, ULONG entryBits, const PULONG entry, ULONG* failBits,
                             bool again) {
    // Computed once for the reports below; the failure bits are chosen separately, from the copy
    // bits or the queue.
    const UCHAR source = SourceWord(cw.command(), entryBits, q);
    PacketHeader header;
    PacketHeader::Decode(std::span(reinterpret_cast<const std::uint8_t*>(entry + 1), PacketHeader::kSize), &header);
    const ULONG headerBytes = cw.headerBytes();
    // Names the source to blame. A compared message is blamed on the ports in its copy bits, any
    // other on its queue's port. A compared message with no copy bit names nobody, and the IOP
    // stops.
    auto fail = [&]() -> ZicxBufferPool* {
        if (cw.command() == 6) {
            const bool c1 = (entryBits & kEntryCopy1) != 0, c2 = (entryBits & kEntryCopy2) != 0;
            if (c1 && c2) {
                *failBits = kPoolFailedBoth;
            } else if (c1) {
                *failBits = kPoolFailedPort1;
            } else if (c2) {
                *failBits = kPoolFailedPort2;
            } else {
                ZicxInternalError(z, STATUS_ZICX_INTERNAL_ERROR, ZICX_SRC_RECV, __LINE__);
            }
        } else {
            *failBits = q == 1 ? kPoolFailedPort1 : kPoolFailedPort2;
        }
        return nullptr;
    };
    // 1. The headers must be there.
    if (cw.bytes() < headerBytes) {
        if (!again) ZicxReportUnrecognizedPacket(z, source, 5, cw.word);
        return fail();
    }
    // 2.
    if (!header.HeaderChecksumValid() || ZicxFaultFires(z, ZICX_FAULT_INVALID_CHECKSUM)) {
        // ZicxFaultFires can send a message with a valid checksum down this same path.
        ZicxTrace(z, 130, cw.word, header.headerChecksum, q);
        if (!again) ZicxReportPacketSyserr(z, ZICX_INVALID_CHECKSUM, source, cw.word, header, nullptr);
        return fail();
    }
    // 3 to 5.
    if (cw.command() != 5 && cw.command() != 6) {
        if (!again) ZicxReportUnrecognizedPacket(z, source, 2, cw.word);
        return fail();
    }
    if (cw.command() == 6 && cw.transaction() && cw.nibble() != 8) {
        if (!again) ZicxReportUnrecognizedPacket(z, source, 3, cw.word);
        return fail();
    }
    // A compared message has to carry the copy bit of the queue it came through. Command 6 on
    // queue 1 with just kEntryCopy2 is reported with reason 6 and source 1, while the failure is
    // charged to port 2.
    if (cw.command() == 6 && (entryBits & (q == 1 ? kEntryCopy1 : kEntryCopy2)) == 0) {
        if (!again) ZicxReportUnrecognizedPacket(z, source, 6, cw.word);
        return fail();
    }
    // The body the header names must lie within what arrived: the buffer is filled and summed
    // by that length later.
    if (ULONGLONG{header.length} + kHeaderBytes > cw.bytes()) {
        if (!again) ZicxReportUnrecognizedPacket(z, source, 5, cw.word);
        return fail();
    }
    // 6. The pool by the size selector; the body must fit its buffers.
    const ULONG body = cw.bytes() - headerBytes;
    ZicxBufferPool* pool = nullptr;
    if (cw.selector() == 0) {
        pool = &z.uncredited;
    } else {
        pool = &CreditedPool(z, header.xrn.sourceClientId, cw.selector());
    }
    // A compared discardable message may exceed the capacity because its body is not copied; the
    // scan shortens its DMA to the control word and headers.
    if ((body > pool->capacity && !cw.comparedDiscardable()) || ZicxFaultFires(z, ZICX_FAULT_INVALID_FLOW_CTL)) {
        if (!again) ZicxReportFlowSyserr(z, ZICX_INVALID_FLOW_CTL, static_cast<UCHAR>(cw.selector()), cw.word, header);
        return fail();
    }
    // 7.
    if (cw.selector() != 0) {
        // True from ZicxInitializeReceive on. As long as it stands, a message that claims credit
        // is refused.
        if (z.creditsReset) {
            if (!again) ZicxReportFlowSyserr(z, ZICX_OUT_OF_CONTEXT_PKT, source, cw.word, header);
            return fail();
        }
        ZicxPoolClass& pc = *pool->poolClass;
        pc.bytesReceived += body;
        ++pc.messagesReceived;
    }
    // 8, 9.
    if (cw.command() == 5 && cw.selector() != 0) {
        // Command 5 and discardable messages may use uncredited buffers alone, so a nonzero
        // selector on either is an error.
        if (!again) ZicxReportFlowSyserr(z, ZICX_ILLEGAL_FLOW_CTL, static_cast<UCHAR>(cw.selector()), cw.word, header);
        return fail();
    }
    if (cw.discardable() && cw.selector() != 0) {
        if (!again) ZicxReportFlowSyserr(z, ZICX_INCONSISTENT_FLOW_CTL, static_cast<UCHAR>(cw.selector()), cw.word, header);
        return fail();
    }
    return pool;
}

// Fills one DMA list from the queue's entries. Answers STATUS_SUCCESS (the list may be empty),
// STATUS_ZICX_LIST_SHORT when no list record was free, or STATUS_ZICX_HALTED.
NTSTATUS ScanEntries(ZicxState& z, ZicxScanContext* b) {
    // The list in b may already exist when this is entered, but it is then empty: RunBatchLoop
    // detaches a list as soon as it holds messages.
    const ULONG q = b->queue;
    ZicxQueue& queue = Queue(z, q);
    for (;;) {
        if (z.halted) return STATUS_ZICX_HALTED;
        // Kept so that an entry which cannot be dealt with now is met again. The paths that leave
        // an entry undone put this back before returning.
        PUCHAR before = b->cursor;
        ULONG packet = 0, end = 0, bits = 0;
        PULONG entry = nullptr;
        const NTSTATUS s = ZicApiGetReceiveEntry(&z.adapter, q, &b->cursor, &packet, &end, &entry, &bits);
        if (s == STATUS_ZICAPI_NOTHING_THERE) return STATUS_SUCCESS;
        if (s != STATUS_SUCCESS) ZicxInternalError(z, s, ZICX_SRC_RECV, __LINE__);
        if (bits & kEntryPacketError) {
            if (queue.failedPartial == packet) queue.failedPartial = 0;
            ++queue.packetErrors;
            ++(q == 1 ? z.counters.recv1PortErrors : z.counters.recv2PortErrors);
            // Remembers how far the bad messages reach. A good message after them resets it,
            // because the read pointer set for that message passes them as well; if none follows,
            // EndScan hands back the window itself.
            b->passedEnd = end;
            continue;
        }
        b->passedEnd = 0;
        if (b->firstOffset == 0) b->firstOffset = packet;
        b->lastOffset = packet;
        const Control cw{entry[0]};
        ULONG partialEnd = 0;
        if (bits & kEntryPartial) {
            // A message still arriving gets a list to itself, since the port status checked at the
            // end of the DMA is applied to the list as a whole. The list collected so far is
            // closed first, and the next call meets this entry again with a new one.
            if (b->list != nullptr && b->list->messages > 0) {
                b->cursor = before;
                return STATUS_SUCCESS;
            }
            partialEnd = end;
            ++z.partialEntries;
            ++(q == 1 ? z.counters.recv1PartialMsgsProcessed : z.counters.recv2PartialMsgsProcessed);
            // The card's arrival word: the window address of the last word in.
            const ULONG arrival = entry[-1];
            // Both addresses are reduced to offsets in the window, with a full window added when
            // the message wraps round its end. Start 0x100 and last word 0x13C give 0x3C, and 4
            // more for that last word make 64 bytes. Starting 16 bytes before the end with the
            // last word at 24 gives 40 + 4 = 44.
            ULONG arrived = (arrival & (kWindowBytes - 1)) - (packet & (kWindowBytes - 1));
            if ((arrival & (kWindowBytes - 1)) <= (packet & (kWindowBytes - 1))) arrived += kWindowBytes;
            arrived += 4;
            // Too little is in to judge the headers. The entry is put back and the scan ends, so
            // the message interrupt has to bring it up again.
            if (arrived < kMinimumArrived) {
                ++z.partialShort;
                ++z.counters.recvPartialHdrScanRestarts;
                b->cursor = before;
                return STATUS_SUCCESS;
            }
        }
        // A message still arriving that fails its checks is met again by later scans until its
        // rest is in: it is reported once, at the first meeting.
        ULONG failBits = 0;
        // Entries are recognized by their window address. The field is cleared here and set again
        // below if the message fails once more while incomplete.
        const bool again = queue.failedPartial == packet;
        queue.failedPartial = 0;
        ZicxBufferPool* pool = CheckMessage(z, q, cw, bits, entry, &failBits, again);
        // A bad message is not taken while it is still arriving. When it is complete it passes
        // this test and goes on a list, so that its window is handed back.
        if (pool == nullptr && (bits & kEntryPartial)) {
            queue.failedPartial = packet;
            b->cursor = before;
            return STATUS_SUCCESS;
        }
        // A compared discardable message brings in only its control word and headers, which is
        // what its sequence check reads; the window is still handed back past all of it.
        ULONG dmaBytes = cw.bytes() + 4;
        // A failed message brings in its control word alone, 4 bytes, which is enough to carry its
        // buffer and failure bits to Deliver. A compared discardable transaction brings in 4 + 72
        // = 76.
        if (pool == nullptr) {
            dmaBytes = 4;
        } else if (cw.comparedDiscardable()) {
            dmaBytes = 4 + cw.headerBytes();
        }
        // A list record, then a buffer.
        if (b->list == nullptr) {
            b->list = TakeList(z, q, b);
            if (b->list == nullptr) {
                // Neither a buffer nor the discardable counts have been taken yet, so the entry
                // can be scanned again from the start.
                b->cursor = before;
                return STATUS_ZICX_LIST_SHORT;
            }
        }
        // Counted once taken: an entry left for want of a list record is scanned again.
        if (cw.discardable() && pool != nullptr) {
            ++z.discardable;
            ++z.counters.recvDiscardablePkts;
            if (bits & kEntryPartial) {
                ++z.discardablePartial;
                ++z.counters.recvDiscardablePartialPkts;
            }
            if (cw.command() == 6) z.serviceTable.comparedMessages = z.serviceTable.comparedMessages + 1;
        }
        IopPacketDescriptor* d = nullptr;
        if (pool == nullptr || pool == &z.uncredited) {
            // Failed messages also land here, so a bad message does not use up a credited buffer.
            d = ZicxTakeUncredited(z);
        } else {
            d = TakeCredited(z, *pool);
            if (d == nullptr) {
                ZicxTrace(z, 117, cw.word, pool->poolId, 0);
                if (z.params.Breakpoints & 0x10000) (void)VlxScp_SendCeResetWithBreakpoint();
                PacketHeader header;
                PacketHeader::Decode(std::span(reinterpret_cast<const std::uint8_t*>(entry + 1), PacketHeader::kSize), &header);
                // The record is queued before the stop, so the message that came without credit is
                // on record.
                ZicxReportFlowSyserr(z, ZICX_CREDIT_MISMATCH, SourceWord(cw.command(), bits, q), cw.word, header);
                ZicxInternalError(z, STATUS_ZICX_CREDIT_MISMATCH, ZICX_SRC_RECV, __LINE__);
            }
        }
        // Has to come before the bits below are set, because it clears the pool word down to its
        // permanent part.
        ResetTaken(d);
        PoolWordRef word = PoolWord(d);
        if (bits & kEntryCopy1) word |= kPoolCopy1;
        if (bits & kEntryCopy2) word |= kPoolCopy2;
        word |= failBits;
        if (cw.discardable() && pool != nullptr) word |= kPoolDiscardable;
        d->holderWords[ZICX_HOLDER_DESTINATION] = q;
        // Node 5 stands for the compared stream, and Deliver runs the sequence check by it. Other
        // messages get their queue's number, which is also the number of the sending CE.
        d->node = cw.command() == 6 ? 5 : q;
        // The first element of the buffer's chain takes the control word and the headers.
        PUCHAR buffer = BufferStart(d);
        // The first element must end exactly where the headers do, so that the body begins in the
        // data area. A transaction takes 4 + 72 = 76 bytes here, anything else the shorter length.
        Put32(buffer + kZicxDmaReceiveList + 4, cw.transaction() ? 76 : kZicxControlSlotLength);
        ULONG chain;
        // The first word of the buffer holds the start of its DMA chain, in the form the card
        // library takes.
        std::memcpy(&chain, buffer, 4);
        ControlSlot(d) = 0;
        ZicxReceiveList* l = b->list;
        if (ZicApiAddDmaSegment(&l->dma, chain, packet, (bits & kEntryPartial) ? 1 : 0, 0, dmaBytes, nullptr) != STATUS_SUCCESS) {
            ZicxInternalError(z, STATUS_ZICX_INTERNAL_ERROR, ZICX_SRC_RECV, __LINE__);
        }
        // The order in this list is the order of arrival, and Deliver is called in the same order.
        InsertTailList(&l->descriptors, &d->listLinks);
        ++l->messages;
        l->bytes += dmaBytes;
        // Nonzero marks the list as holding a message still arriving, and is then the value the
        // read pointer moves to. Otherwise lastEnd of the last message serves, which covers the
        // ones before it.
        l->partialEnd = partialEnd;
        l->lastEnd = end;
        b->lastEnd = end;
        ++b->total;
        ++queue.messages;
        ++(q == 1 ? z.counters.recv1MsgsProcessed : z.counters.recv2MsgsProcessed);
        ZicxTrace(z, 9, q, cw.word, packet, true);
        if (bits & kEntryPartial) return STATUS_SUCCESS;  // nothing follows a partial message
        if (l->messages >= z.params.MaxMsgCount) return STATUS_SUCCESS;
        // Tested after the message is added, so a list may pass the limit by one message: with a
        // limit of 65536, a list at 60000 still takes 8000 and closes at 68000.
        if (l->bytes > z.params.MaxBytesPerDma) {
            ++queue.fullLists;
            ++z.counters.recvSplitScanBuffer;
            return STATUS_SUCCESS;
        }
    }
}

void RunBatchLoop(ZicxState& z, ZicxScanContext* b);

// Ends a scan: the queue goes idle and its interrupt is enabled again when nothing of it is left
// on the card.
void EndScan(ZicxState& z, ZicxScanContext* b) {
    const ULONG q = b->queue;
    ZicxQueue& queue = Queue(z, q);
    // A list taken but not filled goes straight back. A filled one cannot be here, since
    // RunBatchLoop has detached it.
    if (b->list != nullptr) {
        GiveListBack(z, b->list);
        b->list = nullptr;
    }
    ++queue.scansEnded;
    queue.mostPerScan = std::max(queue.mostPerScan, b->total);
    ++z.counters.recvHdrScanNoWorkToDo;
    z.counters.recvLargestAvailableMsgsCount = std::max(z.counters.recvLargestAvailableMsgsCount, b->total);
    KIRQL old;
    // The lock makes the new state and the delivery count one decision, so that either this
    // routine or ZicxHeaderDpc frees the block, and not both.
    KeAcquireSpinLock(&b->lock, &old);
    // A message the card marked bad holds its window until the read pointer passes it, and every
    // restart posts it again: with nothing of the queue left on the card, everything before it
    // has been handed back, so it is handed back too rather than scanned for ever.
    if (b->passedEnd != 0 && b->dmaOutstanding == 0 && queue.listsOnAdapter == 0) {
        ZicApiSetReceiveQueueReadPointer(&z.adapter, q, b->passedEnd);
    }
    b->state = b->total == 0 ? ZICX_SCAN_FINISHED_EMPTY : ZICX_SCAN_FINISHED;
    // Idle is set before dmaOutstanding is read, while ReceiveDmaDone lowers dmaOutstanding before
    // it reads scanState. Whichever comes second sees both conditions met and enables the
    // interrupt. With either order reversed both could miss it, and the queue would stay masked.
    InterlockedExchange(&queue.scanState, 1);
    const bool enable = b->dmaOutstanding == 0 && z.portErrorQueue == 0;
    const bool free = b->headerOutstanding == 0;
    KeReleaseSpinLock(&b->lock, old);
    // Once the lock is dropped the block may be freed by the header DPC, so these steps use values
    // saved under the lock and touch the block again just when it is this routine's to free.
    if (enable) EnableQueue(z, q);
    if (free) FreeScanBlock(z, b);
}

void RunBatchLoop(ZicxState& z, ZicxScanContext* b) {
    const ULONG q = b->queue;
    ZicxQueue& queue = Queue(z, q);
    for (;;) {
        ++queue.runs;
        ++z.counters.recvHdrScanBfrRuns;
        ZicxTrace(z, 18, q, b->total, 0, true);
        const NTSTATUS s = ScanEntries(z, b);
        // A filled list is sent off and the scan goes on with a fresh one. An empty result means
        // there is nothing more to take for now, and the scan ends below.
        if (s == STATUS_SUCCESS && b->list != nullptr && b->list->messages > 0) {
            ZicxReceiveList* l = b->list;
            b->list = nullptr;
            KIRQL old;
            KeAcquireSpinLock(&b->lock, &old);
            // Both counts rise before the list can be started. The DMA may end at once, and
            // ReceiveDmaDone treats a count below zero as an internal error.
            InterlockedIncrement(&b->dmaOutstanding);
            ++b->headerOutstanding;
            KeReleaseSpinLock(&b->lock, old);
            // Numbers the lists of a queue. The port check waits for lastCompleted to reach the
            // number that was current when a drain found the queue quiet.
            l->sequence = static_cast<ULONG>(InterlockedIncrement(&queue.sequence));
            // Queued before listsOnAdapter is raised: when the interrupt routine sees lists left
            // over, it expects to find the next one on this list.
            ExInterlockedInsertTailList(&queue.started, &l->links, &queue.startedLock);
            // The card takes one list of a queue at a time. The step from 0 to 1 starts it here;
            // any later list is started by ReceiveDmaDone when the one before it ends.
            if (InterlockedIncrement(&queue.listsOnAdapter) == 1) {
                if (ZicApiStartDmaList(&z.adapter, &l->dma) != STATUS_SUCCESS) {
                    ZicxInternalError(z, STATUS_ZICX_INTERNAL_ERROR, ZICX_SRC_RECV, __LINE__);
                }
            }
            ZicxTrace(z, 10, q, l->sequence, l->messages, true);
            continue;
        }
        if (s == STATUS_ZICX_LIST_SHORT) {
            KIRQL old;
            KeAcquireSpinLock(&queue.wait.lock, &old);
            // Parks the scan with its cursor. scanState stays 2, so the queue's interrupt is not
            // enabled and no second scan can begin before ResumeParked continues this one.
            queue.wait.waiting = 1;
            queue.wait.block = b;
            KeReleaseSpinLock(&queue.wait.lock, old);
            ZicxTrace(z, 14, q, 0, 0);
            ++queue.parked;
            ++z.counters.recvDmaListQueueEmpty;
            return;
        }
        if (s == STATUS_ZICX_HALTED) return;
        if (s != STATUS_SUCCESS) ZicxInternalError(z, s, ZICX_SRC_RECV, __LINE__);
        EndScan(z, b);
        return;
    }
}

// ---- Interrupt service ----

void ReceiveDmaDone(ZicxState& z, ULONG q) {
    ZicxQueue& queue = Queue(z, q);
    // Lists are started in the order they were queued, one at a time, so the finished one is at
    // the head.
    PLIST_ENTRY e = ExInterlockedRemoveHeadList(&queue.started, &queue.startedLock);
    if (e == nullptr) ZicxInternalError(z, STATUS_ZICX_INTERNAL_ERROR, ZICX_SRC_RECV, __LINE__);
    ZicxReceiveList* l = CONTAINING_RECORD(e, ZicxReceiveList, links);
    ZicxTrace(z, q == 1 ? 3 : 4, l->sequence, l->messages, 0, true);
    ULONG status = 0;
    ZicApiGetPortStatusBits(&z.adapter, q, &status, l->partialEnd != 0 ? TRUE : FALSE);
    IopPacketDescriptor* first = IsListEmpty(&l->descriptors) ? nullptr : Descriptor(l->descriptors.Flink);
    // Bit 0x2 matters just for a message that was still arriving. Such a message is alone in its
    // list, so marking the first buffer covers the list.
    if (l->partialEnd != 0 && (status & 0x2) && first != nullptr) {
        PoolWord(first) |= kPoolPortFailed;
        l->portFailed = true;
        ZicxTrace(z, 115, q, l->sequence, 0);
        ++z.portFailures;
        ++z.counters.recvPartialMsgErrors;
    }
    if ((status & 0x10) || ZicxFaultFires(z, ZICX_FAULT_RECEIVE_DMA_ERROR)) {
        ZicxReportDmaError(z, q);
        // The queue number travels with the shutdown as its data.
        z.dmaErrorQueue = q;
        // The shutdown keeps a pointer, so the queue number lies in ZicxState and not on this
        // stack. The early return leaves the read pointer where it is and starts no further list.
        ZicxDeferredIopShutdown(z, __LINE__, ZICX_SRC_RECV, static_cast<ULONG>(STATUS_ZICX_DMA_ERROR), sizeof(ULONG),
                                &z.dmaErrorQueue);
        return;
    }
    // Moving the read pointer gives the window space back to the card, which is right once the
    // data is in memory. After a port failure it stays unmoved.
    if (!l->portFailed) {
        const ULONG consumed = l->partialEnd != 0 ? l->partialEnd : l->lastEnd;
        if (ZicApiSetReceiveQueueReadPointer(&z.adapter, q, consumed) != STATUS_SUCCESS) {
            ZicxInternalError(z, STATUS_ZICX_INTERNAL_ERROR, ZICX_SRC_RECV, __LINE__);
        }
    }
    if (l->portFailed) {
        // Goes to the head so that Deliver reaches it ahead of waiting lists and opens the gate
        // closed just below.
        ExInterlockedInsertHeadList(&z.completedLists, &l->links, &z.completedLock);
        // For a credited buffer the queue is masked and enabling is held back until
        // PortErrorGateSynch has run. The port states are saved because that routine compares them
        // with the states it finds then.
        if (PoolWord(first) & kPoolSizeClasses) {
            z.portErrorQueue = q;
            z.portErrorStates[0] = z.ports[0].pathState;
            z.portErrorStates[1] = z.ports[1].pathState;
            ZicApiDisableInterruptsNoLock(&z.adapter, MessageBit(q));
            ZicxTrace(z, q == 1 ? 166 : 167, q, 0, 0);
        }
    } else {
        ExInterlockedInsertTailList(&z.completedLists, &l->links, &z.completedLock);
    }
    ZicxScanContext* b = l->block;
    const LONG left = InterlockedDecrement(&queue.listsOnAdapter);
    const LONG blockLeft = InterlockedDecrement(&b->dmaOutstanding);
    // Below zero means that a DMA ended which no scan had counted.
    if (left < 0 || blockLeft < 0) ZicxInternalError(z, STATUS_ZICX_INTERNAL_ERROR, ZICX_SRC_RECV, __LINE__);
    if (left > 0) {
        // The oldest list not yet done goes next; it stays first on the started list.
        PLIST_ENTRY n = ExInterlockedRemoveHeadList(&queue.started, &queue.startedLock);
        if (n == nullptr) ZicxInternalError(z, STATUS_ZICX_INTERNAL_ERROR, ZICX_SRC_RECV, __LINE__);
        ExInterlockedInsertHeadList(&queue.started, n, &queue.startedLock);
        ZicxReceiveList* next = CONTAINING_RECORD(n, ZicxReceiveList, links);
        if (ZicApiStartDmaList(&z.adapter, &next->dma) != STATUS_SUCCESS) {
            ZicxInternalError(z, STATUS_ZICX_INTERNAL_ERROR, ZICX_SRC_RECV, __LINE__);
        }
        ZicxTrace(z, 6, q, next->sequence, 0, true);
    }
    // The other half of the agreement with EndScan: the last DMA enables the queue if the scan has
    // already gone idle, and otherwise leaves it to EndScan.
    if (blockLeft == 0 && queue.scanState == 1 && z.portErrorQueue == 0) {
        ZicxTrace(z, 12, q, 0, 0, true);
        EnableQueue(z, q);
    } else {
        ZicxTrace(z, 83, q, 0, 0, true);
    }
    // Queueing a DPC that is already queued has no effect, which is harmless because one run takes
    // lists until none is left.
    KeInsertQueueDpc(&z.headerDpc, nullptr, nullptr);
}

}  // namespace

// Has to run before the first receive interrupt, since the interrupt routine and the DPCs rely on
// these lists, locks and DPC objects. scanBlocks begins at the configured number because
// TakeScanBlock measures its limit from it.
void ZicxInitializeReceive(ZicxState& z) {
    for (ULONG q = 1; q <= 2; ++q) {
        ZicxQueue& queue = Queue(z, q);
        InitializeListHead(&queue.started);
        KeInitializeSpinLock(&queue.startedLock);
        KeInitializeSpinLock(&queue.wait.lock);
        KeInitializeDpc(&queue.scanDpc, ZicxScanDpc, &z);
    }
    InitializeListHead(&z.completedLists);
    KeInitializeSpinLock(&z.completedLock);
    KeInitializeSpinLock(&z.headerLock);
    KeInitializeDpc(&z.headerDpc, ZicxHeaderDpc, &z);
    KeInitializeDpc(&z.priorityDpc, ZicxPriorityDpc, &z);
    z.scanBlocks = z.params.HeaderScanContextBlocks;
    z.creditsReset = true;
}

BOOLEAN ZicxInterruptService(PKINTERRUPT, PVOID context) {
    ZicxState& z = *static_cast<ZicxState*>(context);
    ++z.counters.zicInterrupts;
    BOOLEAN waited = FALSE;
    ULONG raw = ZicApiReadInterruptStatus(&z.adapter, &waited);
    // The IOP's card never takes bits for a halted wait (its waits poll): bits the library sets
    // aside so, the priority message among them, are this routine's.
    if (waited) raw = ZicApiReadInterruptStatusRegister(&z.adapter);
    // Masked sources may still show in the raw status. They belong to work already under way and
    // are not served twice.
    const ULONG status = raw & ZicApiGetInterruptMask(&z.adapter);
    if (status == 0) {
        ++z.counters.nonZicSharedInterrupts;
        // FALSE tells the system that this card did not raise the shared interrupt, so other
        // drivers on the line are asked.
        return FALSE;
    }
    const ULONG ack = status & (kIntSendDone | kIntRxDone1 | kIntRxDone2);
    // Acknowledged before the work is done. ReceiveDmaDone may start the next list, and
    // acknowledging after that could wipe out the new list's completion.
    if (ack != 0) ZicApiAckInterrupts(&z.adapter, ack);
    ULONG mask = 0;
    if (status & kIntSyserr) {
        ++z.counters.ZicOutOfBandInterrupts;
        ZicxTrace(z, 7, status, 0, 0);
        // The fault handler reads the card's records through the polled SYSERR receive; one it
        // leaves keeps the level held, and this routine runs again for it.
        VlxFh_FaultNotificationSynch(z.deviceObject);
    }
    if (status & kIntPriority) {
        ++z.counters.zicHiPrioAvailableInterrupts;
        ZicxTrace(z, 5, status, 0, 0, true);
        KeInsertQueueDpc(&z.priorityDpc, nullptr, nullptr);
        mask |= kIntPriority;
    }
    if (status & kIntSendDone) ++z.counters.zicSendDoneInterrupts;
    if (status & (kIntSendDone | kIntSendComplete)) ZicxSendInterrupt(z, status, raw);
    if (status & kIntRxDone1) {
        ++z.counters.recv1DmaDoneInterrupts;
        ReceiveDmaDone(z, 1);
    }
    if (status & kIntRxDone2) {
        ++z.counters.recv2DmaDoneInterrupts;
        ReceiveDmaDone(z, 2);
    }
    const ULONG messages = status & (kIntMessage1 | kIntMessage2);
    // The message and priority sources are served by DPCs, so they are masked until those are
    // done; otherwise they would interrupt again straight away.
    if (messages != 0 || mask != 0) ZicApiDisableInterruptsNoLock(&z.adapter, messages | mask);
    for (ULONG q = 1; q <= 2; ++q) {
        if ((messages & MessageBit(q)) == 0) continue;
        ZicxQueue& queue = Queue(z, q);
        ZicxTrace(z, q == 1 ? 15 : 16, 0, 0, 0, true);
        // The message interrupt is enabled for an idle queue alone, so any state but 1 means a
        // second scan is about to start on the same queue.
        if (InterlockedCompareExchange(&queue.scanState, 2, 1) != 1) {
            ZicxInternalError(z, STATUS_ZICX_INTERNAL_ERROR, ZICX_SRC_RECV, __LINE__);
        }
        // Begins the restart without waiting for it; ZicxScanDpc waits for its completion before
        // it reads any entry.
        if (ZicApiRestartReceiveQueue(&z.adapter, q) != STATUS_SUCCESS) {
            ZicxInternalError(z, STATUS_ZICX_INTERNAL_ERROR, ZICX_SRC_RECV, __LINE__);
        }
        KeInsertQueueDpc(&queue.scanDpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(q)), nullptr);
        ++queue.interrupts;
        ++(q == 1 ? z.counters.recv1MsgAvailableInterrupts : z.counters.recv2MsgAvailableInterrupts);
    }
    return TRUE;
}

void ZicxScanDpc(PKDPC, PVOID context, PVOID queueArgument, PVOID) {
    ZicxState& z = *static_cast<ZicxState*>(context);
    const ULONG q = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(queueArgument));
    ZicxBreak(z, 0x10, "scan");
    if (z.halted) return;
    ZicxScanContext* b = TakeScanBlock(z, q);
    // Entries may be read once the card reports the restart finished. If 200 ms pass without that,
    // the unused block goes back and the adapter is treated as failed.
    if (ZicApiWaitConditionPolled(&z.adapter, q == 1 ? ZIC_COND_RQ1_RESTARTED : ZIC_COND_RQ2_RESTARTED, kRestartWaitMs) !=
        STATUS_SUCCESS) {
        FreeScanBlock(z, b);
        ZicxAdapterFailure(z, STATUS_ZICX_RESTART_TIMEOUT, ZICX_SRC_RECV, __LINE__);
        return;
    }
    RunBatchLoop(z, b);
}

// ---- Delivery ----

namespace {

// Ends one buffer's journey. On each path the buffer is either released here or handed on, to IOPX
// or to the transport control routine, and not both.
void Deliver(ZicxState& z, IopPacketDescriptor* d) {
    ZicxBreak(z, 0x8, "deliver");
    PoolWordRef word = PoolWord(d);
    const ULONG q = QueueOf(d);
    // Its port failed while it arrived.
    if (word & kPoolPortFailed) {
        ZicxTrace(z, 58, q, word, 0);
        ReleaseOwn(z, d);
        // The failed message is out of the way, so the queue it held up can be heard again. The
        // gate is run under the interrupt's lock because the interrupt routine writes
        // portErrorQueue.
        if (z.portErrorQueue != 0) KeSynchronizeExecution(z.interrupt, PortErrorGateSynch, &z);
        ZicxTrace(z, 128, q, 0, 0);
        return;
    }
    // Failed at scan time.
    if (word & kPoolFailedAny) {
        const ULONG mark = (word & kPoolFailedBoth) ? kMarkPair : (word & kPoolFailedPort1) ? kMarkPort1 : kMarkPort2;
        ZicxTrace(z, mark == kMarkPair ? 54 : mark == kMarkPort1 ? 55 : 56, q, word, 0);
        ReleaseOwn(z, d);
        ZicxMarkSourceFailed(z, mark);
        return;
    }
    const ULONG marks = static_cast<ULONG>(z.failedSources);
    // Drops what still arrives from a failed source, but just for messages with copy bits. With
    // kMarkPort2 set, a message with kPoolCopy2 alone is dropped, while one with both copy bits
    // answers to kMarkPair and goes on.
    if (marks != 0 && (MarkOf(word, q) & marks) != 0 && (word & (kPoolCopy1 | kPoolCopy2)) != 0) {
        ZicxTrace(z, 57, q, word, marks, true);
        ReleaseOwn(z, d);
        return;
    }
    const Control cw{ControlSlot(d)};
    const PacketHeader& h = d->header;
    auto failSource = [&]() { ZicxMarkSourceFailed(z, MarkOf(word, q)); };
    // The compared stream's sequence.
    if (d->node == 5) {
        ++z.compared;
        z.serviceTable.comparedMessages = z.serviceTable.comparedMessages + 1;
        // A zero word6 means the message is not numbered, and the whole check can be switched off
        // by parameter.
        if (z.params.MessageSequenceNumbers != 0 && h.word6 != 0) {
            if (z.resyncMode != 0) {
                // While resynchronizing, any number is accepted and the next is expected from it.
                // Mode 2, set after a mismatch, stays on, so later gaps are not reported; another
                // nonzero mode ends with this one message.
                if (z.resyncMode != 2) z.resyncMode = 0;
                z.expectedSequence = h.word6 == 0xFFFFFFFF ? 1 : h.word6 + 1;
            } else if (h.word6 == z.expectedSequence) {
                // The count wraps from 0xFFFFFFFF to 1, leaving out 0 because that marks an
                // unnumbered message.
                z.expectedSequence = h.word6 == 0xFFFFFFFF ? 1 : h.word6 + 1;
            } else {
                ZicApiPulseControlBit26(&z.adapter);
                ZicxTrace(z, 113, h.word6, z.expectedSequence, 0);
                ZicxTrace(z, 114, q, word, 0);
                ZicxSequenceReport report{};
                report.controlWord = cw.word;
                // The header is copied into the report because the buffer holding it is released
                // before the report is sent.
                report.header = h;
                report.queue = q;
                report.poolWord = word;
                report.expected = z.expectedSequence;
                report.lastQueue = z.lastCompared.queue;
                report.lastPoolWord = z.lastCompared.poolWord;
                report.lastXrn[0] = z.lastCompared.xrn[0];
                report.lastXrn[1] = z.lastCompared.xrn[1];
                report.lastKind = z.lastCompared.kind;
                z.resyncMode = 2;
                ReleaseOwn(z, d);
                ZicxReportOutOfSequence(z, SourceWord(cw.command(), (word & kPoolCopy1 ? kEntryCopy1 : 0) | (word & kPoolCopy2 ? kEntryCopy2 : 0), q),
                                        report);
                failSource();
                return;
            }
        }
        // Kept for the next mismatch report, which shows the last message that was in order beside
        // the one that was not.
        z.lastCompared = {q, static_cast<ULONG>(word), {h.xrn.Word0(), h.xrn.sequence}, h.kind};
    }
    // Dropped after the sequence check and not before: a discardable message of the compared
    // stream has a number too, and skipping it would make the next one look out of order.
    if (word & kPoolDiscardable) {
        ZicxTrace(z, 51, q, 0, 0, true);
        ReleaseOwn(z, d);
        return;
    }
    // The buffers: within what arrived and within the buffer.
    ZicxBufferPool* pool = PoolOf(d);
    PUCHAR area = DataArea(d);
    // The lengths come from the CE: a transaction's must add up to its PacketHeader length, and
    // that must lie within what arrived and within the buffer, before anything is filled or
    // summed by them.
    const bool transaction = h.kind == PACKET_KIND_TRANSACTION;
    ULONG d1 = h.length, d2 = 0;
    if (transaction) {
        d1 = d->transaction.data1Length;
        d2 = d->transaction.data2Length;
    }
    // Added in 64 bits, since 0xFFFFFFF0 and 0x20 would wrap to 0x10 in 32 and pass for a short
    // body.
    const ULONGLONG inArea = ULONGLONG{d1} + d2;
    const ULONGLONG named = inArea + (transaction ? TransactionHeader::kSize : 0);
    // The control word and the header must also agree on whether this is a transaction. With data
    // lengths of 100 and 28, the header's length has to be 128 plus the transaction header's size.
    if (transaction != cw.transaction() || named != h.length || inArea > pool->capacity ||
        ULONGLONG{h.length} + kHeaderBytes > cw.bytes()) {
        ZicxTrace(z, 127, h.length, d1, d2);
        ReleaseOwn(z, d);
        ZicxReportUnrecognizedPacket(z, SourceWord(cw.command(), (word & kPoolCopy1 ? kEntryCopy1 : 0) | (word & kPoolCopy2 ? kEntryCopy2 : 0), q), 5,
                                     cw.word);
        failSource();
        return;
    }
    // The card stored the body in one piece, so data2 begins where data1 ends. ZicxReallocateData1
    // relies on data2's address to notice when data1 would grow into it.
    d->data1 = d1 != 0 ? BufferDescriptor{BUFFER_KIND_TRANSPORT, BUFFER_ADDRESS_SYSTEM_VIRTUAL, area, d1, 0} : BufferDescriptor{};
    d->data2 = d2 != 0 ? BufferDescriptor{BUFFER_KIND_TRANSPORT, BUFFER_ADDRESS_SYSTEM_VIRTUAL, area + d1, d2, 0} : BufferDescriptor{};
    d->completionStatus = 0;
    const UCHAR source = SourceWord(cw.command(), (word & kPoolCopy1 ? kEntryCopy1 : 0) | (word & kPoolCopy2 ? kEntryCopy2 : 0), q);
    if (transaction) ++z.counters.recvNormalXacts;
    if (h.kind == PACKET_KIND_TRANSPORT_CONTROL) {
        ++z.counters.recvNormalXportControl;
        // The buffer is handed over and not released here. Node 5 is no port, so a control message
        // of the compared stream goes by its queue number.
        ZicxTransportControlReceive(z, d, d->node == 1 || d->node == 2 ? d->node : q, 0);
        return;
    }
    // Kinds 1 to 10 are accepted. The first bytes of the body are saved before the release, with
    // zeros behind a body shorter than 32.
    if (h.kind == 0 || h.kind > 10) {
        ZicApiPulseControlBit26(&z.adapter);
        UCHAR first32[32] = {};
        std::memcpy(first32, area, std::min<ULONG>(32, h.length));
        ReleaseOwn(z, d);
        ZicxReportPacketSyserr(z, ZICX_INVALID_COMMAND, source, cw.word, h, first32);
        failSource();
        return;
    }
    // Zero means the sender gave no checksum. Otherwise the sum runs over the transaction header,
    // if there is one, and both data parts.
    if (h.bodyChecksum != 0) {
        const ULONG sum = ZicApiChecksum(transaction ? &d->transaction : nullptr, transaction ? TransactionHeader::kSize : 0,
                                         area, d1, area + d1, d2);
        if (sum != h.bodyChecksum) {
            ZicApiPulseControlBit26(&z.adapter);
            ZicxTrace(z, 129, sum, h.bodyChecksum, q);
            UCHAR first32[32] = {};
            if (transaction) {
                std::memcpy(first32, &d->transaction, 32);
            } else {
                std::memcpy(first32, area, std::min<ULONG>(32, d1));
            }
            // h refers to the buffer itself, so a copy is needed for the report that follows the
            // release.
            const PacketHeader copy = h;
            ReleaseOwn(z, d);
            ZicxReportPacketSyserr(z, ZICX_INVALID_CHECKSUM, source, cw.word, copy, first32);
            failSource();
            return;
        }
        // Set to 10 by each message whose checksum was verified and lowered by one for each that
        // carries none, so it reaches zero after ten unsummed messages in a row.
        InterlockedExchange(&z.recentChecksums, kRecentChecksumCount);
    } else if (z.recentChecksums > 0) {
        InterlockedDecrement(&z.recentChecksums);
    }
    word |= kPoolWithMonitor;
    // Read before the call, because afterwards the buffer is IOPX's and may already have been
    // released and used again.
    const ULONG length = h.length;
    const ULONG node = d->node;
    VlxIopx_ReceivePacket(z.deviceObject, d);
    z.bytesDelivered += length;
    ++z.packetsDelivered;
    z.counters.recvNormalBytes += length;
    ++z.counters.recvNormalMsgsDispatched;
    ++z.deliveredFrom[std::min<ULONG>(node, 5)];
}

void ResumeParked(ZicxState& z) {
    for (ULONG i = 1; i <= 2; ++i) {
        // Tries the queue that was not resumed last, then the other. After queue 1 the order is 2,
        // 1; after queue 2 it is 1, 2. Neither queue can keep the other waiting by taking each
        // returned list.
        const ULONG q = z.lastResumed % 2 + i > 2 ? z.lastResumed % 2 + i - 2 : z.lastResumed % 2 + i;
        ZicxQueue& queue = Queue(z, q);
        KIRQL old;
        KeAcquireSpinLock(&queue.wait.lock, &old);
        // The block is taken and the slot cleared in one step under the lock, so a parked scan is
        // continued by one caller.
        ZicxScanContext* b = queue.wait.waiting != 0 ? queue.wait.block : nullptr;
        queue.wait.waiting = 0;
        queue.wait.block = nullptr;
        KeReleaseSpinLock(&queue.wait.lock, old);
        if (b == nullptr) continue;
        z.lastResumed = q;
        ZicxTrace(z, 19, q, 0, 0, true);
        RunBatchLoop(z, b);
        // One list came back, so one scan is continued.
        return;
    }
}

}  // namespace

// Runs on one processor at a time, guarded by headerBusy, because two runs would deliver packets
// out of order and break the sequence check. A DPC that finds another run busy leaves its list to
// that run.
void ZicxHeaderDpc(PKDPC, PVOID context, PVOID, PVOID) {
    ZicxState& z = *static_cast<ZicxState*>(context);
    ++z.counters.recvDmaDoneRuns;
    ZicxBreak(z, 0x20, "header");
    KeAcquireSpinLockAtDpcLevel(&z.headerLock);
    if (z.headerBusy) {
        KeReleaseSpinLockFromDpcLevel(&z.headerLock);
        ZicxTrace(z, 31, 0, 0, 0, true);
        return;
    }
    z.headerBusy = true;
    KeReleaseSpinLockFromDpcLevel(&z.headerLock);
    for (;;) {
        PLIST_ENTRY e = ExInterlockedRemoveHeadList(&z.completedLists, &z.completedLock);
        if (e == nullptr) {
            KeAcquireSpinLockAtDpcLevel(&z.headerLock);
            z.headerBusy = false;
            KeReleaseSpinLockFromDpcLevel(&z.headerLock);
            // A list that completed while the run ended, whose DPC found the run still busy, is
            // taken now rather than left for none.
            e = ExInterlockedRemoveHeadList(&z.completedLists, &z.completedLock);
            if (e == nullptr) return;
            KeAcquireSpinLockAtDpcLevel(&z.headerLock);
            // Another run began between the two steps. The list goes back to the head, where it
            // was, and is left to that run.
            if (z.headerBusy) {
                KeReleaseSpinLockFromDpcLevel(&z.headerLock);
                ExInterlockedInsertHeadList(&z.completedLists, e, &z.completedLock);
                return;
            }
            z.headerBusy = true;
            KeReleaseSpinLockFromDpcLevel(&z.headerLock);
        }
        ZicxReceiveList* l = CONTAINING_RECORD(e, ZicxReceiveList, links);
        ++z.listsDelivered;
        ++z.counters.recvDmaListPostProcessed;
        const ULONG count = l->messages;
        while (!IsListEmpty(&l->descriptors)) {
            ++z.counters.recvNormalRequests;
            Deliver(z, Descriptor(RemoveHeadList(&l->descriptors)));
        }
        z.counters.recvHighestMsgsPerDma = std::max(z.counters.recvHighestMsgsPerDma, count);
        if (count >= 2) {
            ++z.counters.recvMultiPacketDmaLists;
            z.mostPerList = std::max(z.mostPerList, count);
        } else {
            ++z.counters.recvSinglePacketDmaLists;
        }
        // Set after the whole list has been delivered, so a port drain that waits for this number
        // also waits for the packets to be handed on.
        InterlockedExchange(&Queue(z, l->queue).lastCompleted, static_cast<LONG>(l->sequence));
        ZicxScanContext* b = l->block;
        KIRQL old;
        KeAcquireSpinLock(&b->lock, &old);
        // The last delivery frees the block if the scan has ended. If it is still scanning,
        // EndScan finds the count at zero and frees it.
        const LONG left = --b->headerOutstanding;
        const bool free = left == 0 && b->state != ZICX_SCAN_SCANNING;
        KeReleaseSpinLock(&b->lock, old);
        if (free) FreeScanBlock(z, b);
        // Given back first, because the parked scan resumed next needs a list record.
        GiveListBack(z, l);
        ResumeParked(z);
    }
}

// ---- Failed sources ----

void ZicxMarkSourceFailed(ZicxState& z, ULONG mark) {
    // The mark is set and then cleared again at once unless a drain holds it, so it has a lasting
    // effect just while a port is being drained.
    InterlockedOr(&z.failedSources, static_cast<LONG>(mark));
    ZicxClearFailedSources(z);
}

void ZicxClearFailedSources(ZicxState& z) {
    // A mark stays while a drain of its port is under way; the drain's end clears it.
    ULONG clear = 0;
    // While port 1 drains, no mark is cleared. While port 2 alone drains, just port 1's mark goes.
    // The marks of port 2 and of the pair wait until neither port is draining.
    if (!z.drainUnderWay[0]) clear |= kMarkPort1;
    if (!z.drainUnderWay[0] && !z.drainUnderWay[1]) clear |= kMarkPort2 | kMarkPair;
    InterlockedAnd(&z.failedSources, ~static_cast<LONG>(clear));
}

// ---- Priority messages ----

namespace {

IopPacketDescriptor* TakePriority(ZicxState& z) {
    ZicxBufferPool& pool = z.priority;
    PLIST_ENTRY e = ExInterlockedRemoveHeadList(&pool.freeList, pool.lock);
    if (e != nullptr) return Descriptor(e);
    auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, pool.stride, kZicxPoolTag));
    if (block == nullptr) ZicxInternalError(z, STATUS_INSUFFICIENT_RESOURCES, ZICX_SRC_RECV, __LINE__);
    std::memset(block, 0, pool.stride);
    auto* d = reinterpret_cast<IopPacketDescriptor*>(block);
    PUCHAR data = block + sizeof(IopPacketDescriptor);
    d->owner = IOPX_OWNER_TRANSPORT;
    d->transportPortContext = z.deviceObject;
    // With the pool and pool word filled in, this extra block goes to the priority pool when it is
    // released, and the pool stays larger by one.
    d->holderWords[ZICX_HOLDER_POOL] = reinterpret_cast<ULONG_PTR>(&pool);
    d->holderWords[ZICX_HOLDER_POOL_WORD] = pool.poolWord;
    (void)data;
    ++z.counters.noHiPrioBufferAvail;
    return d;
}

void ShapePriority(IopPacketDescriptor* d) {
    // Splits the data area at kZicxData1Bytes. The lengths are the room available and not the size
    // of the message.
    PUCHAR data = DataArea(d);
    d->data1 = BufferDescriptor{BUFFER_KIND_TRANSPORT, BUFFER_ADDRESS_SYSTEM_VIRTUAL, data, kZicxData1Bytes, 0};
    d->data2 = BufferDescriptor{BUFFER_KIND_TRANSPORT, BUFFER_ADDRESS_SYSTEM_VIRTUAL, data + kZicxData1Bytes,
                                kZicxPriorityDataBytes - kZicxData1Bytes, 0};
}

void PriorityStop(ZicxState& z, NTSTATUS cause, ULONG reason) {
    // Stored in ZicxState because the shutdown reads it later, through the pointer, from its DPC.
    z.priorityStopReason = reason;
    ZicxDeferredIopShutdown(z, __LINE__, ZICX_SRC_RECV, static_cast<ULONG>(cause), sizeof(ULONG), &z.priorityStopReason);
}

}  // namespace

void ZicxPriorityDpc(PKDPC, PVOID context, PVOID, PVOID) {
    ZicxState& z = *static_cast<ZicxState*>(context);
    ZicxBreak(z, 0x40, "priority");
    for (ULONG pass = 0; pass < kPriorityReadsPerRun && !z.halted; ++pass) {
        if (!ZicApiTestCondition(&z.adapter, ZIC_COND_PRIORITY)) break;
        IopPacketDescriptor* d = TakePriority(z);
        ResetTaken(d);
        ShapePriority(d);
        ULONG length = 0;
        // Control word, header and body arrive as one run starting at the control slot, so the
        // body first lands on the transaction header and beyond it.
        const NTSTATUS s = ZicApiReadPriorityMessage(&z.adapter, &ControlSlot(d), kPriorityReadBytes, &length);
        if (s == STATUS_ZICAPI_NOTHING_THERE) {
            ReleaseOwn(z, d);
            continue;
        }
        if (s == STATUS_ZICAPI_REFUSED || s == STATUS_ZICAPI_TIMEOUT || s == STATUS_ZICAPI_ADAPTER_FAILURE) {
            ReleaseOwn(z, d);
            ZicxAdapterFailure(z, STATUS_ZICX_PRIORITY_READ, ZICX_SRC_RECV, __LINE__);
            return;
        }
        const Control cw{ControlSlot(d)};
        if (s == STATUS_ZICAPI_BUFFER_TOO_SMALL) {
            // Too long for the buffer: the card has let it go; the next one is heard by interrupt.
            ZicApiPulseControlBit26(&z.adapter);
            ReleaseOwn(z, d);
            ZicxReportUnrecognizedPacket(z, static_cast<UCHAR>(cw.port2() ? 2 : 1), 5, cw.word);
            break;
        }
        if (s != STATUS_SUCCESS) ZicxInternalError(z, s, ZICX_SRC_RECV, __LINE__);
        // Zero, more than the control word names, or more than 1100 bytes cannot be a proper read
        // and is put down to the adapter. The shutdown's data is 2 for zero and 1 for too long.
        if (length == 0 || length > cw.bytes() || length > kPriorityLongest) {
            ReleaseOwn(z, d);
            ZicxReportAdapterFailure(z, STATUS_ZICX_BAD_PRIORITY_LENGTH, ZICX_SRC_RECV, __LINE__);
            PriorityStop(z, STATUS_ZICX_BAD_PRIORITY_LENGTH, length == 0 ? 2 : 1);
            return;
        }
        const UCHAR port = static_cast<UCHAR>(cw.port2() ? 2 : 1);
        PacketHeader& h = d->header;
        // The header is checked before its length is used; a body longer than what was read or
        // than the buffer is an over-long message.
        if (length < kHeaderBytes || !h.HeaderChecksumValid()) {
            ZicApiPulseControlBit26(&z.adapter);
            const PacketHeader copy = h;
            ReleaseOwn(z, d);
            ZicxReportPacketSyserr(z, ZICX_INVALID_CHECKSUM, port, cw.word, copy, nullptr);
            break;
        }
        ++z.counters.recvPriorityPkts;
        // The subtraction cannot wrap, because a length below the header's size was turned away
        // above.
        if (h.length > length - kHeaderBytes || h.length > kZicxPriorityDataBytes) {
            ZicApiPulseControlBit26(&z.adapter);
            ReleaseOwn(z, d);
            ZicxReportUnrecognizedPacket(z, port, 5, cw.word);
            break;
        }
        // Moves the body from behind the header to the data area. A long body overlaps its new
        // place, so memcpy would not do. The transaction header is then cleared of the body bytes
        // that had landed in it.
        std::memmove(DataArea(d), &d->transaction, h.length);
        d->transaction = TransactionHeader{};
        // A body other than a transaction's lies whole in data1, also past its first 512 bytes.
        if (h.kind != PACKET_KIND_TRANSACTION) {
            d->data1 = BufferDescriptor{BUFFER_KIND_TRANSPORT, BUFFER_ADDRESS_SYSTEM_VIRTUAL, DataArea(d), kZicxPriorityDataBytes, 0};
            d->data2 = BufferDescriptor{};
        }
        d->node = port;
        if (cw.command() != 4) {
            ReleaseOwn(z, d);
            ZicxReportUnrecognizedPacket(z, port, 2, cw.word);
            // An unexpected command here is taken as grave enough to shut the IOP down, after the
            // message has been reported.
            PriorityStop(z, STATUS_ZICX_CREDIT_MISMATCH, 2);
            return;
        }
        d->completionStatus = 0;
        d->flags |= IOPX_PACKET_PRIORITY;
        if (h.kind == PACKET_KIND_TRANSPORT_CONTROL) {
            ++z.counters.recvPriorityXportControl;
            // The buffer passes to that routine, so the loop goes on without releasing it.
            ZicxTransportControlReceive(z, d, port, 4);
            continue;
        }
        if (h.kind > 10) {
            const PacketHeader copy = h;
            ReleaseOwn(z, d);
            ZicxReportPacketSyserr(z, ZICX_INVALID_COMMAND, port, cw.word, copy, nullptr);
            break;
        }
        // Everything needed from the buffer is read or written before the call to IOPX, which
        // takes it over.
        PoolWord(d) |= kPoolWithMonitor;
        ++z.priorityDelivered;
        ++z.counters.recvHighPrioMsgsDispatched;
        ++z.deliveredFrom[port];
        z.lastPriorityNode = port;
        VlxIopx_ReceivePacket(z.deviceObject, d);
    }
    // Also reached after the breaks above, so messages still waiting raise the interrupt again.
    // The returns for a failed adapter skip it.
    if (!z.halted) KeSynchronizeExecution(z.interrupt, EnablePrioritySynch, &z);
}

// ---- Release and reallocation ----

void ZicxReleaseReceiveBuffer(PVOID context, IopPacketDescriptor* d) {
    ZicxState& z = ZicxFromContext(context);
    KIRQL old = KeGetCurrentIrql();
    const bool raised = old < DISPATCH_LEVEL;
    if (old > DISPATCH_LEVEL) ZicxInternalError(z, STATUS_ZICX_WRONG_IRQL, ZICX_SRC_RECV, __LINE__);
    // The pool locks below are taken with the calls meant for DISPATCH_LEVEL, so a caller from
    // lower down is raised first and lowered at the end. A higher level stops the IOP.
    if (raised) KeRaiseIrql(DISPATCH_LEVEL, &old);
    if (d->holderWords[ZICX_HOLDER_SEND_PAGE] != 0) {
        auto* node = reinterpret_cast<ZicxSendPageNode*>(d->holderWords[ZICX_HOLDER_SEND_PAGE]);
        // Cleared before the page is given back, so that the descriptor does not keep naming a
        // page that someone else may take.
        d->holderWords[ZICX_HOLDER_SEND_PAGE] = 0;
        ExInterlockedInsertTailList(&z.freeSendPages, &node->links, &z.sendLock);
    }
    PoolWordRef word = PoolWord(d);
    ZicxBufferPool* pool = PoolOf(d);
    if ((word & (kPoolSizeClasses | ZICX_POOL_UNCREDITED | ZICX_POOL_PRIORITY)) == 0 || pool == nullptr) {
        ZicxInternalError(z, STATUS_ZICX_INTERNAL_ERROR, ZICX_SRC_RECV, __LINE__);
    }
    if (word & kPoolSizeClasses) {
        bool queueCredit = false;
        ULONG classId = 0;
        KeAcquireSpinLockAtDpcLevel(pool->lock);
        InsertTailList(&pool->freeList, &d->listLinks);
        ++*pool->freeCount;
        RemoveEntryList(InUseLinks(d));
        word &= ~kPoolWithMonitor;
        // The credit of a message whose port failed is not counted here, though its buffer does
        // return to the pool.
        if ((word & kPoolPortFailed) == 0) {
            // A pool cannot owe the CE more credits than it has buffers: with 16 buffers, a 17th
            // unsent credit stops the IOP. The lock is dropped first, as the trace and the stop do
            // not need it.
            if (++*pool->unsentCredits > *pool->bufferCount) {
                KeReleaseSpinLockFromDpcLevel(pool->lock);
                ZicxTrace(z, 120, pool->poolId, *pool->unsentCredits, *pool->bufferCount);
                ZicxInternalError(z, STATUS_ZICX_INTERNAL_ERROR, ZICX_SRC_RECV, __LINE__);
            }
            // Credits are saved up and sent together. With a threshold of 4, the fifth freed
            // buffer asks for the credit DPC. Nothing is sent while the credits are reset.
            queueCredit = *pool->unsentCredits > pool->creditThreshold && !z.creditsReset;
            classId = pool->poolClass->classId;
        }
        KeReleaseSpinLockFromDpcLevel(pool->lock);
        if (queueCredit) ZicxQueueCreditDpc(z, classId);
    } else {
        // Changed before the insertion, because without the lock held around both steps another
        // processor may take the buffer as soon as it is on the list.
        word &= ~kPoolWithMonitor;
        ExInterlockedInsertTailList(&pool->freeList, &d->listLinks, pool->lock);
    }
    if (raised) KeLowerIrql(old);
}

namespace {

ULONG Capacity(IopPacketDescriptor* d) {
    ZicxBufferPool* pool = PoolOf(d);
    // With no pool the capacity is zero, so any request for space is left to the monitor.
    return pool != nullptr ? pool->capacity : 0;
}

}  // namespace

NTSTATUS ZicxReallocateData1(PVOID context, IopPacketDescriptor* d, ULONG length, ULONG, PVOID buffer) {
    (void)context;
    // The caller brings its own buffer, so the transport's part is emptied and the monitor is told
    // to do the rest.
    if (buffer != nullptr && length != 0) {
        d->data1 = BufferDescriptor{};
        return STATUS_VLX_IOPX_LEFT_TO_MONITOR;
    }
    if (buffer == nullptr && length == 0) {
        d->data1 = BufferDescriptor{};
        return STATUS_SUCCESS;
    }
    PUCHAR area = DataArea(d);
    const ULONG capacity = Capacity(d);
    const bool ownData2 = d->data2.kind == BUFFER_KIND_TRANSPORT;
    const ULONG data2Length = ownData2 ? d->data2.lengthBytes : 0;
    // Both parts must fit together, added in 64 bits so that a huge length cannot wrap.
    bool fits = ULONGLONG{length} + data2Length <= capacity;
    if (fits && ownData2) {
        const auto* start2 = static_cast<PUCHAR>(d->data2.buffer);
        // data1 begins at the start of the area and must not run into data2. With data2 at offset
        // 100, as delivery may leave it, data1 cannot grow to 200 even if the buffer has room, and
        // the monitor has to provide the space.
        if (start2 >= area && start2 <= area + capacity && area + length > start2) fits = false;
    }
    if (!fits) {
        d->data1 = BufferDescriptor{};
        return STATUS_VLX_IOPX_LEFT_TO_MONITOR;
    }
    d->data1 = BufferDescriptor{BUFFER_KIND_TRANSPORT, BUFFER_ADDRESS_SYSTEM_VIRTUAL, area, length, 0};
    return STATUS_SUCCESS;
}

NTSTATUS ZicxReallocateData2(PVOID context, IopPacketDescriptor* d, ULONG length, ULONG, PVOID buffer) {
    (void)context;
    if (buffer != nullptr && length != 0) {
        d->data2 = BufferDescriptor{};
        return STATUS_VLX_IOPX_LEFT_TO_MONITOR;
    }
    if (buffer == nullptr && length == 0) {
        d->data2 = BufferDescriptor{};
        return STATUS_SUCCESS;
    }
    PUCHAR area = DataArea(d);
    const ULONG capacity = Capacity(d);
    const ULONG data1Length = d->data1.kind == BUFFER_KIND_TRANSPORT ? d->data1.lengthBytes : 0;
    if (ULONGLONG{length} + data1Length > capacity) {
        d->data2 = BufferDescriptor{};
        return STATUS_VLX_IOPX_LEFT_TO_MONITOR;
    }
    // data2 stays where it is when it shrinks, so the data already in it is kept.
    if (d->data2.kind == BUFFER_KIND_TRANSPORT && d->data2.lengthBytes >= length) {
        // Shorter: it keeps its place.
        d->data2.lengthBytes = length;
        return STATUS_SUCCESS;
    }
    // A longer data2 goes to the end of the buffer: capacity 2048 and length 512 put it at offset
    // 1536. Since the lengths were checked together, it cannot reach a data1 that starts at the
    // beginning.
    d->data2 = BufferDescriptor{BUFFER_KIND_TRANSPORT, BUFFER_ADDRESS_SYSTEM_VIRTUAL, area + capacity - length, length, 0};
    return STATUS_SUCCESS;
}
