// Processor 1's send path in dual-processor lockstep. Processor 0 charges a send's credit and
// hands it over (client 13's request data copied into a double buffer first); processor 1 enters
// it in the scoreboard, builds its DMA chain, checksums it, starts the send DMA and takes its
// send-done interrupt. Whatever processor 1 finishes waits on its send-done list until processor
// 0 takes, at a quantum boundary, exactly the count both CEs agreed on: processor 1's work ends at
// different instants on the two CEs, and only that count keeps what their guests see equal.
//
// Processor 0 and processor 1 share no spin lock: the lists between them go through the HAL's
// processor-1 list services (the transport's list primitives in this mode), the counts are
// interlocked, and the send-wait and DMA-ready queues, the scoreboard and the send DMA are
// processor 1's alone.
#include <cstring>

#include "include/status.h"
#include "include/wire.h"
#include "platform/nt/dbg.h"
#include "platform/nt/pool.h"
#include "src/cex/cex_state.h"

namespace {

constexpr const char* kFile = "cexp1snd.c";
constexpr ULONG kPreposted = 12;          // bytes of one pre-posted request's record
constexpr ULONG kHandleOffset = 8;        // its handle word
constexpr ULONG kGuestBase = 0x80000000;  // the kernel's map of physical memory
constexpr ULONG kSendReady = 0x8;         // the adapter's interrupt: it takes the next DMA

CexPacketDescriptor* FromQueueLinks(PLIST_ENTRY e) { return CONTAINING_RECORD(e, CexPacketDescriptor, QueueLinks); }
bool IsInternal(const CexPacketDescriptor* pd) { return (pd->DescriptorFlags & CEX_PD_INTERNAL) != 0; }

[[noreturn]] void Internal(USHORT line, ULONG status, ULONG w1, ULONG w2) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) CexInternalErrorAtDeviceIrql(line, kFile, status, w1, w2);
    CexInternalError(line, kFile, status, w1, w2);
}

// The boundary's steps are processor 0's: elsewhere they would race processor 0 for its lists (and
// a deferred send submitted again on processor 1 would only be deferred again).
void OnProcessor0(USHORT line) {
    if (KeGetCurrentProcessorNumber() != 0) Internal(line, static_cast<ULONG>(STATUS_VLX_WRONG_IRQL), KeGetCurrentProcessorNumber(), 0);
}

CexP1SendBlock& Lists() {
    auto* b = CexHost<CexP1SendBlock>(CexS().P1Send.Block);
    if (b == nullptr) Internal(__LINE__, STATUS_VLX_INTERNAL_ERROR, 0, 0);
    return *b;
}

// A DPC of processor 1, queued from either processor (once: a DPC queued already runs once).
void QueueOnP1(PKDPC dpc) { CexP1QueueDpc(dpc, nullptr, nullptr); }

// ---- Processor 1 ------------------------------------------------------------------------------------

// The descriptor a pre-posting handle names in this mode (the descriptor itself), or null when the
// handle does not name a descriptor's room in the CE's memory.
CexPacketDescriptor* PostedDescriptor(ULONG handle) {
    if (handle < kGuestBase) return nullptr;
    return static_cast<CexPacketDescriptor*>(MmCeTryHostFromPhysical(handle - kGuestBase, sizeof(CexPacketDescriptor)));
}

// The entries of the first `taken` records given back, each record naming its descriptor again,
// so that a later attempt takes them anew.
void GiveBackCarrierEntries(PUCHAR records, ULONG taken) {
    for (ULONG i = 0; i < taken; ++i) {
        PUCHAR r = records + i * kPreposted;
        CexScoreboardEntry* e = CexScoreboardEntryOfHandle(wire::LoadU32(r + kHandleOffset));
        if (e == nullptr) Internal(__LINE__, STATUS_VLX_INTERNAL_ERROR, i, taken);
        auto* posted = CexHost<CexPacketDescriptor>(e->Descriptor);
        CexScoreboardRelease(e);
        if (posted == nullptr) continue;
        posted->DescriptorFlags &= ~CEX_PD_PREPOSTED;
        posted->ScoreboardEntry = 0;
        wire::StoreU32(r + kHandleOffset, MmCeGuestAddress(posted));
    }
}

// A carrier of pre-posted requests: an entry for each record's descriptor, its handle word then
// naming the entry (which the DMA's start arms and clears). False, with none kept, when the
// scoreboard runs out.
bool TakeCarrierEntries(CexPacketDescriptor* pd) {
    const TransactionHeader t = CexGetTransactionHeader(pd);
    const CexBufferDescriptor& d = pd->Buffers[CEX_REQUEST_DATA];
    const ULONG count = t.data2Length / kPreposted;
    if (count == 0) return true;
    if (d.Kind != CEX_BUFFER_VIRTUAL) Internal(__LINE__, STATUS_VLX_INTERNAL_ERROR, d.Kind, 0);
    auto* records = static_cast<PUCHAR>(MmCeHostFromGuest(d.Address, count * kPreposted));
    for (ULONG i = 0; i < count; ++i) {
        PUCHAR r = records + i * kPreposted;
        const ULONG handle = wire::LoadU32(r + kHandleOffset);
        CexPacketDescriptor* posted = PostedDescriptor(handle);
        if (posted == nullptr) {
            CexCount(CEXP_sendRequestsTypeMultipleUnsolicitedRepostEntriesInvalid);
            Internal(__LINE__, STATUS_VLX_INTERNAL_ERROR, handle, i * kPreposted);
        }
        CexScoreboardEntry* e = CexScoreboardTake(posted);
        if (e == nullptr) {
            GiveBackCarrierEntries(records, i);
            return false;
        }
        posted->DescriptorFlags |= CEX_PD_PREPOSTED;
        wire::StoreU32(r + kHandleOffset, MmCeGuestAddress(e));
    }
    pd->DescriptorFlags |= CEX_PD_CARRIER_ENTRIES;
    return true;
}

bool IsCarrier(const CexPacketDescriptor* pd, const PacketHeader& h) {
    return h.kind == PACKET_KIND_TRANSACTION && (CexGetTransactionHeader(pd).flags & TRANSACTION_FLAG_UNSOLICITED_CONTAINER) != 0;
}

// Onto the DMA-ready queue; the DMA starts when it is the only one in flight and the adapter takes
// a DMA (else the send-ready DPC starts it).
void QueueForDma(CexPacketDescriptor* pd) {
    CexState& s = CexS();
    CexListHeads& h = CexHeads();
    CexListInsertTail(&h.DmaReady, &pd->QueueLinks, &h.DmaReadyLock);
    ++s.P1Send.Started;
    const LONG now = InterlockedIncrement(&s.InFlight);
    if (now == 1 && s.P1Send.ReadyWanted == 0) CexStartSendDma();
}

enum class Step { Queued, NoScoreboard, NoChain };

// The rest of a send once its turn has come: scoreboard, chain, checksum, DMA.
Step SendFromHere(CexPacketDescriptor* pd) {
    CexState& s = CexS();
    if (IsInternal(pd)) {
        // A sweep packet's list already names its slice, and it carries no body checksum.
        if ((pd->DescriptorFlags & CEX_PD_SWEEP_POOL) == 0) {
            CexBuildInternalSendElement(pd);
            CexSetSendBodyChecksum(pd);
        }
        QueueForDma(pd);
        return Step::Queued;
    }
    const PacketHeader h = CexGetPacketHeader(pd);
    if (!h.routingWord.OneWay()) {
        if (pd->ScoreboardEntry == 0 && CexScoreboardTake(pd) == nullptr) {
            CexCount(CEXP_sendRequestsFailedNoCexScoreboardEntry);
            InterlockedOr(&s.PendedBecause, CEX_PENDED_NO_SCOREBOARD);
            return Step::NoScoreboard;
        }
    } else if (IsCarrier(pd, h) && (pd->DescriptorFlags & CEX_PD_CARRIER_ENTRIES) == 0) {
        if (!TakeCarrierEntries(pd)) {
            ++s.P1Send.EntryFailures;
            CexCount(CEXP_sendRequestsFailedNoCexScoreboardEntry);
            InterlockedOr(&s.PendedBecause, CEX_PENDED_NO_SCOREBOARD);
            return Step::NoScoreboard;
        }
    }
    if (pd->SendDmaChain != 0) return Step::NoChain;
    if (!CexBuildSendChain(pd)) {
        CexCount(CEXP_sendRequestsQueuedNoDmaChains);
        return Step::NoChain;
    }
    CexSetSendBodyChecksum(pd);
    QueueForDma(pd);
    return Step::Queued;
}

// The send-wait queue from its head, in order, until one must wait again.
void RestartSendWait() {
    CexListHeads& h = CexHeads();
    while (!IsListEmpty(&h.SendWait)) {
        CexPacketDescriptor* pd = FromQueueLinks(RemoveHeadList(&h.SendWait));
        if (SendFromHere(pd) != Step::Queued) {
            InsertHeadList(&h.SendWait, &pd->QueueLinks);
            return;
        }
    }
}

// Processor 1's variant of CexStartPacketSend: the credit and the control word are processor 0's.
void StartPacketSend(CexPacketDescriptor* pd) {
    CexListHeads& h = CexHeads();
    CexBreakpoint(2, "CexStartPacketSend");
    if (!IsListEmpty(&h.SendWait) || SendFromHere(pd) != Step::Queued) InsertTailList(&h.SendWait, &pd->QueueLinks);
}

}  // namespace

CexP1SendBlock& CexP1SendLists() { return Lists(); }

NTSTATUS CexP1SendInitialize() {
    CexState& s = CexS();
    CexP1SendState& p = s.P1Send;
    if (p.Block == 0) {
        void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(CexP1SendBlock), CEX_POOL_TAG);
        if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        p.Block = MmCeGuestAddress(block);
    }
    CexP1SendBlock& b = Lists();
    InitializeListHead(&b.SendQueue);
    InitializeListHead(&b.SendDone);
    InitializeListHead(&b.Deferred);
    InitializeListHead(&b.DoubleBufferWait);
    KeInitializeSpinLock(&b.SendQueueLock);
    KeInitializeSpinLock(&b.SendDoneLock);
    KeInitializeSpinLock(&b.DeferredLock);
    KeInitializeDpc(&p.SendDpc, &CexP1SendDpc, nullptr);
    KeInitializeDpc(&p.RestartDpc, &CexP1RestartSendWaitDpc, nullptr);
    KeInitializeDpc(&p.TransmitDpc, &CexP1TransmitDpc, nullptr);
    p.ReadyWanted = 0;
    p.DoneCount = 0;
    p.HandedOver = 0;
    return STATUS_SUCCESS;
}

NTSTATUS CexP1QueueSend(CexPacketDescriptor* pd) {
    CexState& s = CexS();
    CexP1SendBlock& b = Lists();
    pd->TransportStatus = static_cast<ULONG>(STATUS_VLX_PACKET_QUEUED);
    ++s.P1Send.Queued;
    // Client 13's sends keep their order behind one that waits for a double buffer. Only processor
    // 0 touches the double buffers (what processor 1 submits is the transport's own).
    if (!IsInternal(pd) && CexGetPacketHeader(pd).xrn.sourceClientId == 13 && KeGetCurrentProcessorNumber() == 0) {
        const bool wants = CexWantsDoubleBuffer(pd);
        const bool behind = !IsListEmpty(&b.DoubleBufferWait);
        CexPacketDescriptor* buffer = (!behind && wants) ? CexTakeDoubleBuffer() : nullptr;
        if (behind || (wants && buffer == nullptr)) {
            InsertTailList(&b.DoubleBufferWait, &pd->QueueLinks);
            ++s.P1Send.DoubleBufferWaits;
            CexCount(CEXP_sendRequestsQueuedNoBuffer);
            return STATUS_SUCCESS;
        }
        if (buffer != nullptr) CexCopyIntoDoubleBuffer(pd, buffer);
    }
    CexListInsertTail(&b.SendQueue, &pd->QueueLinks, &b.SendQueueLock);
    QueueOnP1(&s.P1Send.SendDpc);
    return STATUS_SUCCESS;
}

void CexP1SendDpc(KDPC*, PVOID, PVOID, PVOID) {
    CexP1SendBlock& b = Lists();
    RestartSendWait();
    while (PLIST_ENTRY e = CexListRemoveHead(&b.SendQueue, &b.SendQueueLock)) StartPacketSend(FromQueueLinks(e));
}

void CexP1RestartSendWaitDpc(KDPC*, PVOID, PVOID, PVOID) { RestartSendWait(); }

void CexP1TransmitDpc(KDPC*, PVOID, PVOID, PVOID) {
    CexState& s = CexS();
    // Queued at a boundary while the adapter has not yet taken back a send whose done came
    // without it: the ready interrupt, still enabled, queues this DPC again. A DMA started before
    // would be refused by the adapter.
    if (s.P1Send.ReadyWanted != 0 && !ZicApiTestCondition(&CexAdapter(), ZIC_COND_SEND_COMPLETE)) return;
    InterlockedExchange(&s.P1Send.ReadyWanted, 0);
    if ((s.InFlight & ~CEX_INFLIGHT_HELD) != 0 && s.SendDmaBusy == 0) CexStartSendDma();
}

void CexP1QueueTransmitDpc() { QueueOnP1(&CexS().P1Send.TransmitDpc); }

void CexP1PassOnDoubleBuffer(CexPacketDescriptor* buffer) {
    CexCount(CEXG_scsiDoubleBufferDeallocs);
    CexP1SendFinished(buffer);
}

void CexP1SendFinished(CexPacketDescriptor* pd) {
    CexState& s = CexS();
    CexP1SendBlock& b = Lists();
    // Listed before it is counted: processor 0 never takes more than the list holds.
    CexListInsertTail(&b.SendDone, &pd->QueueLinks, &b.SendDoneLock);
    InterlockedIncrement(&s.P1Send.DoneCount);
    ++s.P1Send.Finished;
}

void CexP1RequestSendDpc() { QueueOnP1(&CexS().P1Send.SendDpc); }

void CexP1AwaitSendReady() {
    InterlockedExchange(&CexS().P1Send.ReadyWanted, 1);
    ZicApiEnableInterruptsNoLock(&CexAdapter(), kSendReady);
}

void CexP1SendReadyInterrupt() {
    CexState& s = CexS();
    ZicApiDisableInterruptsNoLock(&CexAdapter(), kSendReady);
    if (s.P1Send.ReadyWanted == 0) return;
    CexCount(CEXP_isrSendDmaReadyInterrupts);
    QueueOnP1(&s.P1Send.TransmitDpc);
}

// ---- Processor 0 at a boundary --------------------------------------------------------------------

ULONG CexP1SendDoneCount() {
    const LONG n = InterlockedExchangeAdd(&CexS().P1Send.DoneCount, 0);
    return n < 0 ? 0 : static_cast<ULONG>(n);
}

void CexP1HandOverSendDone(ULONG count) {
    OnProcessor0(__LINE__);
    CexState& s = CexS();
    CexListHeads& h = CexHeads();
    CexP1SendBlock& b = Lists();
    for (ULONG i = 0; i < count; ++i) {
        PLIST_ENTRY e = CexListRemoveHead(&b.SendDone, &b.SendDoneLock);
        if (e == nullptr) CexInternalError(__LINE__, kFile, static_cast<ULONG>(CEX_STATUS_NO_QUEUE_HEAD), i, count);
        InterlockedDecrement(&s.P1Send.DoneCount);
        CexListInsertTail(&h.SendDone, e, &h.SendDoneLock);
    }
    s.P1Send.HandedOver += count;
    s.P1Send.Completed += count;
}

void CexP1WorkDoubleBufferQueue() {
    OnProcessor0(__LINE__);
    CexState& s = CexS();
    CexP1SendBlock& b = Lists();
    bool moved = false;
    while (!IsListEmpty(&b.DoubleBufferWait)) {
        CexPacketDescriptor* pd = FromQueueLinks(ListFlink(&b.DoubleBufferWait));
        if (CexWantsDoubleBuffer(pd)) {
            CexPacketDescriptor* buffer = CexTakeDoubleBuffer();
            if (buffer == nullptr) break;
            CexCopyIntoDoubleBuffer(pd, buffer);
        }
        RemoveEntryList(&pd->QueueLinks);
        CexListInsertTail(&b.SendQueue, &pd->QueueLinks, &b.SendQueueLock);
        moved = true;
    }
    if (moved) QueueOnP1(&s.P1Send.SendDpc);
    // Completions handed over free chains and entries: processor 1 goes on with what waits for them.
    if (s.P1Send.HandedOver != 0) {
        s.P1Send.HandedOver = 0;
        QueueOnP1(&s.P1Send.RestartDpc);
    }
}

void CexP1DeferSend(CexPacketDescriptor* pd) {
    CexState& s = CexS();
    CexP1SendBlock& b = Lists();
    CexListInsertTail(&b.Deferred, &pd->QueueLinks, &b.DeferredLock);
    CexCount(CEXP_sendDivergentSendsDeferred);
    ++s.P1Send.Deferrals;
}

void CexP1ResubmitDeferredSends() {
    OnProcessor0(__LINE__);
    CexP1SendBlock& b = Lists();
    while (PLIST_ENTRY e = CexListRemoveHead(&b.Deferred, &b.DeferredLock)) {
        const NTSTATUS st = CexProcessSendPacket(FromQueueLinks(e));
        if (st != STATUS_SUCCESS) CexInternalError(__LINE__, kFile, static_cast<ULONG>(st), 0, 0);
    }
}
