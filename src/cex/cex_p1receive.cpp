// Processor 1's receive side in dual-processor lockstep. Processor 1 scans the ports' receive
// queues into receive records, one ordered list per port, and receives the response bodies by
// DMA; a record is ready once nothing is left to do for it. Processor 0 sees none of it until a
// quantum boundary, where both CEs have agreed how many records of each port to take: the
// hand-over, run on processor 1 while processor 0 waits for it, matches, flushes and completes
// exactly that many, in order, and leaves the control and credit messages for processor 0 to
// dispatch. So every client sees its completions at the same instruction on both CEs, although
// the two processors 1 finish their work at instants of their own.
#include <cstring>

#include "include/status.h"
#include "include/syserr.h"
#include "include/wire.h"
#include "platform/hal/hal.h"
#include "platform/nt/dbg.h"
#include "src/cex/cex_state.h"

namespace {

constexpr const char* kFile = "cexp1rcv.c";
constexpr ULONG kEntryBytes = CEX_RCV_ENTRY_BYTES;  // control word and PacketHeader
constexpr ULONG kConditionWaitMs = 2000;
constexpr ULONG kCopyBytes = 76 + CEX_INTERNAL_MESSAGE_BYTES;  // what processor 0's descriptor holds from its control word on
constexpr ULONG kInvalidCommandWords = 18;

CexP1ReceiveState& R() { return CexS().P1Receive; }
CexP1ReceiveLists& Lists() { return *CexHost<CexP1ReceiveLists>(R().Lists); }
ULONG Index(ULONG port) { return port == 2 ? 1 : 0; }
CexP1ReceiveRecord* RecordOf(PLIST_ENTRY e) { return CONTAINING_RECORD(e, CexP1ReceiveRecord, Links); }

[[noreturn]] void Fatal(USHORT line, ULONG status, ULONG w1, ULONG w2) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) CexInternalErrorAtDeviceIrql(line, kFile, status, w1, w2);
    CexInternalError(line, kFile, status, w1, w2);
}

void CheckPort(ULONG port) {
    if (port != 1 && port != 2) Fatal(__LINE__, STATUS_VLX_INVALID_ARGUMENT, port, 0);
    if (R().Lists == 0) Fatal(__LINE__, STATUS_VLX_INTERNAL_ERROR, port, 0);
}

// ---- Records ---------------------------------------------------------------------------------------

CexP1ReceiveRecord* TakeRecord(ULONG port) {
    CexP1ReceiveState& r = R();
    CexP1ReceiveLists& l = Lists();
    if (IsListEmpty(&l.Free)) Fatal(__LINE__, STATUS_VLX_NO_MEMORY, port, r.RecordCount);
    CexP1ReceiveRecord* rec = RecordOf(RemoveHeadList(&l.Free));
    --r.FreeCount;
    std::memset(reinterpret_cast<PUCHAR>(rec) + sizeof(LIST_ENTRY), 0, sizeof *rec - sizeof(LIST_ENTRY));
    rec->Port = port;
    ++r.RecordsTaken;
    return rec;
}

void FreeRecord(CexP1ReceiveRecord* rec) {
    InsertTailList(&Lists().Free, &rec->Links);
    ++R().FreeCount;
}

// Moves the port's ready cursor over the done records behind it.
void AdvanceReady(ULONG port) {
    CexP1ReceiveState& r = R();
    const ULONG i = Index(port);
    PLIST_ENTRY head = &Lists().Ordered[i];
    PLIST_ENTRY at = r.ReadyCursor[i] == 0 ? head : &CexHost<CexP1ReceiveRecord>(r.ReadyCursor[i])->Links;
    for (PLIST_ENTRY next = ListFlink(at); next != head; next = ListFlink(next)) {
        CexP1ReceiveRecord* rec = RecordOf(next);
        if ((rec->Status & CEX_P1R_DONE) == 0) break;
        r.ReadyCursor[i] = MmCeGuestAddress(rec);
        InterlockedIncrement(&r.ReadyCount[i]);
    }
}

// ---- The scan ----------------------------------------------------------------------------------------

PacketHeader HeaderOf(const CexP1ReceiveRecord* rec) {
    PacketHeader h;
    PacketHeader::Decode(std::span<const std::uint8_t>(reinterpret_cast<const UCHAR*>(rec->Entry) + 4, PacketHeader::kSize), &h);
    return h;
}

// A whole message (kinds 3, 5 and 9) into one of processor 0's descriptors, its length bounded as
// the receive path bounds it: at least the entry, at most what the descriptor holds. False when
// processor 0 has no descriptor free.
bool CopyWhole(CexP1ReceiveRecord* rec, const UCHAR* entry, ULONG packet) {
    CexPacketDescriptor* pd = CexAllocateP0InternalPd();
    if (pd == nullptr) return false;
    const ULONG bytes = CexRcvReadPacket(entry, packet, reinterpret_cast<PUCHAR>(&pd->ControlWord), kCopyBytes);
    // Processor 0's copy: the port it came on and its length.
    pd->ReceiveRecords[0] = rec->Port;
    pd->ReceiveRecords[1] = bytes;
    rec->Descriptor = MmCeGuestAddress(pd);
    return true;
}

// A response: it needs its body received only when this port's IOP is in the responding set and
// no other record has claimed the entry's body.
void ClaimResponse(ULONG port, CexP1ReceiveRecord* rec, const PacketHeader& h) {
    CexScoreboardEntry* e = CexScoreboardLookup(h.xrn.Word0(), h.xrn.sequence);
    if (e == nullptr) return;
    rec->ScoreboardEntry = MmCeGuestAddress(e);
    const ULONG responding = port == 1 ? 0x10000u : 0x20000u;
    if ((h.routingWord.value & responding) == 0 || (e->Flags & (CEX_SB_DATA_CLAIMED | CEX_SB_PORT_REMOVED)) != 0) return;
    auto* pd = CexHost<CexPacketDescriptor>(e->Descriptor);
    if (pd == nullptr) return;
    e->Flags |= CEX_SB_DATA_CLAIMED;
    CexRcvPrepareBody(pd, h, rec->BodyAddress, rec->SourceBits);
    pd->ReceiveRecords[0] = MmCeGuestAddress(rec);
    pd->DescriptorFlags &= ~CEX_PD_RESPONSE_SUMMED;
    rec->Descriptor = MmCeGuestAddress(pd);
    rec->Status |= CEX_P1R_DMA;
}

// One entry into a record; false when the scan must stop here for want of a processor-0
// descriptor (the record is then given back).
bool TakeEntry(ULONG port, const UCHAR* entry, ULONG packet, ULONG bits) {
    CexP1ReceiveState& r = R();
    const ULONG i = Index(port);
    CexP1ReceiveRecord* rec = TakeRecord(port);
    rec->BodyAddress = packet;
    rec->SourceBits = bits;
    std::memcpy(rec->Entry, entry, kEntryBytes);
    if (!CexRcvHeaderValid(entry)) {
        rec->Status |= CEX_P1R_BAD_CHECKSUM;
    } else {
        const PacketHeader h = HeaderOf(rec);
        switch (h.kind) {
        case PACKET_KIND_TRANSACTION:
            ClaimResponse(port, rec, h);
            break;
        case PACKET_KIND_FLUSH:
        case PACKET_KIND_CE_CONTROL:
        case PACKET_KIND_TRANSPORT_CONTROL:
            if (!CopyWhole(rec, entry, packet)) {
                ++r.NoP0Descriptor;
                FreeRecord(rec);
                return false;
            }
            break;
        default:
            break;
        }
    }
    InsertTailList(&Lists().Ordered[i], &rec->Links);
    ++r.OrderedCount[i];
    if (rec->Status & CEX_P1R_DMA) {
        InterlockedIncrement(&r.Outstanding[i]);
        ++r.BodiesOnDma;
        CexRcvChainBody(port, CexHost<CexPacketDescriptor>(rec->Descriptor));
    } else {
        rec->Status |= CEX_P1R_DONE;
        AdvanceReady(port);
    }
    return true;
}

// The consumed entries back to the card and the port's receive interrupt on again, once the scan
// has ended and no body is left on DMA. A scan that stopped for a rescan leaves the interrupt off:
// the card's restart of the queue, which the interrupt makes, would post again the entries the
// rescan is to take.
void GiveBack(ULONG port) {
    CexP1ReceiveState& r = R();
    const ULONG i = Index(port);
    if (r.ReadPointer[i] != 0) {
        const NTSTATUS st = ZicApiSetReceiveQueueReadPointer(&CexAdapter(), port, r.ReadPointer[i]);
        if (st != STATUS_SUCCESS) Fatal(__LINE__, static_cast<ULONG>(st), port, r.ReadPointer[i]);
    }
    if (r.Rescan[i] == 0) ZicApiEnableInterrupts(&CexAdapter(), port == 1 ? 0x10 : 0x20);
}

void ReceiveDpcRoutine(KDPC*, PVOID, PVOID value1, PVOID value2) {
    CexP1ReceiveProcessingDpc(static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(value1)),
                              static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(value2)));
}

void ReceiveDoneDpcRoutine(KDPC*, PVOID, PVOID value1, PVOID) {
    const ULONG port = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(value1));
    CheckPort(port);
    CexBreakpoint(10, "CexReceiveDoneDpc");
    CexCount(CEXP_rcvDoneDpcRuns);
    CexP1FinishReceiveLists(port);
    CexRcvDrainWaiting(port);
}

}  // namespace

void CexP1FinishReceiveLists(ULONG port) {
    CheckPort(port);
    CexP1ReceiveState& r = R();
    const ULONG i = Index(port);
    while (CexRcvDmaList* l = CexRcvTakeFinished(port)) {
        CexRcvCountFinished(port, l);
        while (CexPacketDescriptor* pd = CexRcvTakeFinishedBody(l)) {
            auto* rec = CexHost<CexP1ReceiveRecord>(pd->ReceiveRecords[0]);
            if (rec == nullptr || rec->Descriptor != MmCeGuestAddress(pd) || (rec->Status & CEX_P1R_DMA) == 0) {
                Fatal(__LINE__, static_cast<ULONG>(CEX_STATUS_NO_QUEUE_HEAD), port, pd->ReceiveRecords[0]);
            }
            pd->ReceiveRecords[0] = 0;
            // The body is in: its sum is taken now, so that the hand-over only checks it.
            ULONG sum = 0;
            if (CexResponseChecksumApplies(pd) && CexSumResponse(pd, &sum)) {
                pd->ResponseChecksum = sum;
                pd->DescriptorFlags |= CEX_PD_RESPONSE_SUMMED;
            }
            rec->Status |= CEX_P1R_DONE;
            if (InterlockedDecrement(&r.Outstanding[i]) == CEX_RCV_PASS_COMPLETE) GiveBack(port);
        }
        CexReleaseRcvDmaList(l);
    }
    AdvanceReady(port);
}

namespace {

// ---- The hand-over -------------------------------------------------------------------------------

void HandOverRecord(CexP1ReceiveRecord* rec) {
    const ULONG port = rec->Port;
    const auto* words = reinterpret_cast<const UCHAR*>(rec->Entry);
    if (rec->Status & CEX_P1R_BAD_CHECKSUM) {
        CexRcvReportBadHeader(port, words);
        return;
    }
    const PacketHeader h = HeaderOf(rec);
    auto* copy = CexHost<CexPacketDescriptor>(rec->Descriptor);
    switch (h.kind) {
    case PACKET_KIND_TRANSACTION: {
        CexScoreboardEntry* e = nullptr;
        // Looked up again: the entry the scan found may have finished since.
        if (CexDispatchReceived(port, words, kEntryBytes, &e) != nullptr) CexCompleteResponse(port, e);
        return;
    }
    case PACKET_KIND_FLUSH: {
        if (copy == nullptr) Fatal(__LINE__, STATUS_VLX_INTERNAL_ERROR, port, h.kind);
        CexScoreboardEntry* e = nullptr;
        CexDispatchReceived(port, reinterpret_cast<const UCHAR*>(&copy->ControlWord), copy->ReceiveRecords[1], &e);
        CexFreeP0InternalPd(copy);
        return;
    }
    case PACKET_KIND_CE_CONTROL:
    case PACKET_KIND_TRANSPORT_CONTROL: {
        if (copy == nullptr) Fatal(__LINE__, STATUS_VLX_INTERNAL_ERROR, port, h.kind);
        CexP1ReceiveLists& l = Lists();
        CexListInsertTail(&l.P0Control, &copy->ReceiveLinks, &l.P0ControlLock);
        return;
    }
    default:
        if (copy != nullptr) {
            ULONG bytes = copy->ReceiveRecords[1];
            if (bytes > 4 * kInvalidCommandWords) bytes = 4 * kInvalidCommandWords;
            CexReportReceived(CEX_INVALID_COMMAND, port, reinterpret_cast<const UCHAR*>(&copy->ControlWord), bytes);
            CexFreeP0InternalPd(copy);
        } else {
            CexReportReceived(CEX_INVALID_COMMAND, port, words, kEntryBytes);
        }
        return;
    }
}

// Exactly `count` records of the port from the head of its ordered list; more than are ready is
// an internal error (the agreed counts must match what processor 1 prepared), so no count makes
// the hand-over take a record that is not there or not finished.
void HandOverPort(ULONG port, ULONG count) {
    CexP1ReceiveState& r = R();
    const ULONG i = Index(port);
    if (count == 0) return;
    if (count > static_cast<ULONG>(r.ReadyCount[i]) || count > r.OrderedCount[i]) {
        Fatal(__LINE__, static_cast<ULONG>(CEX_STATUS_NO_QUEUE_HEAD), port, count);
    }
    PLIST_ENTRY head = &Lists().Ordered[i];
    for (ULONG n = 0; n < count; ++n) {
        CexP1ReceiveRecord* rec = RecordOf(RemoveHeadList(head));
        --r.OrderedCount[i];
        InterlockedDecrement(&r.ReadyCount[i]);
        if (r.ReadyCursor[i] == MmCeGuestAddress(rec)) r.ReadyCursor[i] = 0;
        HandOverRecord(rec);
        FreeRecord(rec);
        ++r.RecordsHandedOver;
    }
}

// Every client with completions held in this hand-over gets them on its receive-complete list;
// processor 0 calls the callbacks.
void ReleaseHeldCompletions() {
    CexState& s = CexS();
    const CexClientRange range = s.ReceiveRange;
    for (ULONG id = range.Low; id <= range.High && id < CEX_CLIENT_COUNT; ++id) {
        CexClientEntry& e = s.Clients[id];
        if (e.HeldCompletionCount == 0) continue;
        CexClientLists& held = CexClientListsOf(id);
        while (!IsListEmpty(&held.HeldCompletions)) {
            auto* pd = CONTAINING_RECORD(RemoveHeadList(&held.HeldCompletions), CexPacketDescriptor, CompletionLinks);
            pd->TransportStatus = 0;
            if (e.ReceiveList != 0) {
                CexListInsertTail(CexHost<LIST_ENTRY>(e.ReceiveList), &pd->CompletionLinks, CexHost<KSPIN_LOCK>(e.ReceiveLock));
            }
            ++R().CompletionsReleased;
        }
    }
}

bool FlushListWaiting() {
    for (const LIST_ENTRY& l : CexHeads().ScoreboardFlush) {
        if (!IsListEmpty(&l)) return true;
    }
    return false;
}

// Finished requests are acknowledged once the tack-pending list has stayed non-empty for more
// than SwtackDelayCount boundaries; flushes at every boundary.
void TackLists() {
    CexState& s = CexS();
    CexP1ReceiveState& r = R();
    if (s.WorkFlags & CEX_WORK_PORT_REMOVAL) return;
    bool build = false;
    if (IsListEmpty(&CexHeads().ScoreboardTackPending)) {
        r.TackBoundaries = 0;
    } else if (++r.TackBoundaries > s.Params.SwtackDelayCount) {
        r.TackBoundaries = 0;
        build = true;
    }
    if (build) {
        // Bounded: each list acknowledges at least one entry or sends nothing.
        for (ULONG n = 0; n <= s.Params.RedirScoreboardEntries; ++n) {
            s.TackMoreToSend = 0;
            CexBuildTackList();
            if (s.TackMoreToSend == 0) break;
        }
    }
    if (FlushListWaiting()) CexBuildTackList();
}

// A DPC of processor 1 with its two values. The send path's test hook (kernel DPCs targeted at
// processor 1 instead of the HAL's service) covers these too.
void QueueOnP1(PKDPC dpc, ULONG value1, ULONG value2) {
    const auto v1 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(value1));
    const auto v2 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(value2));
    CexP1QueueDpc(dpc, v1, v2);
}

void HandOverDpcRoutine(KDPC*, PVOID, PVOID value1, PVOID value2) {
    CexP1HandOver(static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(value1)),
                  static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(value2)));
}

}  // namespace

// ---- Interfaces --------------------------------------------------------------------------------------

NTSTATUS CexP1ReceiveInitialize() {
    CexState& s = CexS();
    CexP1ReceiveState& r = R();
    if (r.Lists != 0) return STATUS_SUCCESS;
    const ULONG count = 2 * (s.Params.RedirScoreboardEntries + s.Params.FlushScoreboardEntries);
    if (count == 0 || s.AllocationCount + 2 > CEX_MAX_ALLOCATIONS) return STATUS_INSUFFICIENT_RESOURCES;
    const ULONG listBytes = sizeof(CexP1ReceiveLists);
    const ULONG recordBytes = count * static_cast<ULONG>(sizeof(CexP1ReceiveRecord));
    auto* lists = static_cast<CexP1ReceiveLists*>(ExAllocatePoolWithTag(NonPagedPool, listBytes, CEX_POOL_TAG));
    if (lists == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto* records = static_cast<CexP1ReceiveRecord*>(ExAllocatePoolWithTag(NonPagedPool, recordBytes, CEX_POOL_TAG));
    if (records == nullptr) {
        ExFreePoolWithTag(lists, CEX_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(lists, 0, listBytes);
    std::memset(records, 0, recordBytes);
    // Given back with the pools.
    s.Allocations[s.AllocationCount++] = CexAllocation{MmCeGuestAddress(lists), listBytes, 0};
    s.Allocations[s.AllocationCount++] = CexAllocation{MmCeGuestAddress(records), recordBytes, 0};
    CexCount(CEXG_nonPagedPoolBytes, static_cast<LONG>(listBytes + recordBytes));
    InitializeListHead(&lists->Free);
    for (LIST_ENTRY& l : lists->Ordered) InitializeListHead(&l);
    InitializeListHead(&lists->P0Control);
    KeInitializeSpinLock(&lists->P0ControlLock);
    for (ULONG n = 0; n < count; ++n) InsertTailList(&lists->Free, &records[n].Links);
    r = CexP1ReceiveState{};
    r.Lists = MmCeGuestAddress(lists);
    r.Records = MmCeGuestAddress(records);
    r.RecordCount = count;
    r.FreeCount = count;
    for (ULONG i = 0; i < 2; ++i) {
        r.Outstanding[i] = CEX_RCV_PASS_COMPLETE;
        KeInitializeDpc(&r.ReceiveDpc[i], &ReceiveDpcRoutine, nullptr);
        KeInitializeDpc(&r.ReceiveDoneDpc[i], &ReceiveDoneDpcRoutine, nullptr);
        KeSetTargetProcessorDpc(&r.ReceiveDpc[i], 1);
        KeSetTargetProcessorDpc(&r.ReceiveDoneDpc[i], 1);
    }
    KeInitializeDpc(&r.HandOverDpc, &HandOverDpcRoutine, nullptr);
    KeSetTargetProcessorDpc(&r.HandOverDpc, 1);
    DbgPrint("VlxCEX: processor 1's receive side: %lu receive records\n", static_cast<unsigned long>(count));
    return STATUS_SUCCESS;
}

void CexP1ReceiveProcessingDpc(ULONG port, ULONG mode) {
    CexState& s = CexS();
    CheckPort(port);
    CexP1ReceiveState& r = R();
    const ULONG i = Index(port);
    CexBreakpoint(7, "CexP1ReceiveProcessingDpc");
    CexCount(CEXP_rcvProcessingDpcRuns);
    ++r.Scans;
    if (mode == 1) {
        // A rescan goes on from the entry the last scan stepped back to.
        if (r.Rescan[i] == 0) return;
        r.Rescan[i] = 0;
        ++r.Rescans;
    } else {
        // The card restarted the queue: its entries are posted again from the first.
        const ULONG condition = port == 1 ? 11 : 12;
        const NTSTATUS st = ZicApiWaitConditionPolled(&CexAdapter(), condition, kConditionWaitMs);
        if (st != STATUS_SUCCESS) CexZicMalfunction(__LINE__, kFile, static_cast<ULONG>(st), port, condition);
        r.Cursor[i] = 0;
        r.Rescan[i] = 0;
    }
    // The scan's mark goes; bodies still on DMA from an earlier scan stay counted.
    InterlockedAnd(&r.Outstanding[i], ~CEX_RCV_PASS_COMPLETE);
    CexRcvBeginScan(port);
    if (s.ActivePortMask & (1u << i)) {
        CexCount(port == 1 ? CEXP_rcvPort1BufferScans : CEXP_rcvPort2BufferScans);
        // A queue holds at most its entries until the next restart.
        for (ULONG n = 0; n <= CEX_RECEIVE_QUEUE_BYTES / ZIC_RECEIVE_ENTRY_BYTES; ++n) {
            CexRcvEntry entry;
            const NTSTATUS st = CexRcvGetEntry(port, r.Cursor[i], &entry);
            if (st == STATUS_ZICAPI_NOTHING_THERE) break;
            if (st != STATUS_SUCCESS) Fatal(__LINE__, static_cast<ULONG>(st), port, n);
            if ((entry.bits & CEX_RCV_SOURCE_FAILED) == 0) {
                CexBreakpoint(8, "scan buffer processing");
                if (!TakeEntry(port, reinterpret_cast<const UCHAR*>(entry.words), entry.packet, entry.bits)) {
                    // The entry is taken again by the rescan after the next hand-over.
                    ZicApiPreviousReceiveEntry(&CexAdapter(), port, &entry.cursor);
                    r.Cursor[i] = entry.cursor == nullptr ? 0 : MmCeGuestAddress(entry.cursor);
                    r.Rescan[i] = 1;
                    break;
                }
            }
            r.Cursor[i] = MmCeGuestAddress(entry.cursor);
            r.ReadPointer[i] = entry.end;
        }
    }
    CexRcvEndScan(port);
    if (InterlockedExchangeAdd(&r.Outstanding[i], CEX_RCV_PASS_COMPLETE) == 0) GiveBack(port);
}

ULONG CexP1ReadyCount(ULONG port) {
    if ((port != 1 && port != 2) || CexS().P1Receive.Lists == 0) return 0;
    const LONG n = CexS().P1Receive.ReadyCount[Index(port)];
    return n < 0 ? 0 : static_cast<ULONG>(n);
}

void CexP1HandOver(ULONG agreedPort1, ULONG agreedPort2) {
    CexState& s = CexS();
    CexP1ReceiveState& r = R();
    CheckPort(1);
    ++r.HandOvers;
    s.ReceiveRange = CexClientRange{CEX_CLIENT_COUNT, 0};
    HandOverPort(1, agreedPort1);
    HandOverPort(2, agreedPort2);
    for (ULONG port = 1; port <= 2; ++port) {
        if (r.Rescan[port - 1] != 0) CexP1QueueReceiveDpc(port, 1);
    }
    ReleaseHeldCompletions();
    TackLists();
    InterlockedExchange(&r.HandOverDone, 1);
}

void CexP1QueueReceiveDpc(ULONG port, ULONG mode) {
    CheckPort(port);
    QueueOnP1(&R().ReceiveDpc[Index(port)], port, mode);
}

void CexP1QueueReceiveDoneDpc(ULONG port) {
    CheckPort(port);
    QueueOnP1(&R().ReceiveDoneDpc[Index(port)], port, 0);
}

void CexP1QueueHandOver(ULONG port1, ULONG port2) {
    CheckPort(1);
    InterlockedExchange(&R().HandOverDone, 0);
    QueueOnP1(&R().HandOverDpc, port1, port2);
}

void CexP1AwaitHandOver() {
    CexState& s = CexS();
    CexP1ReceiveState& r = R();
    // 10-us steps, bounded by P1IdleWaitTime.
    const ULONG steps = (s.Params.P1IdleWaitTime == 0 ? 1 : s.Params.P1IdleWaitTime) * 100;
    for (ULONG n = 0; n < steps; ++n) {
        if (InterlockedCompareExchange(&r.HandOverDone, 0, 1) == 1) return;
        KeStallExecutionProcessor(10);
    }
    Fatal(__LINE__, static_cast<ULONG>(STATUS_VLX_TIMEOUT), r.HandOvers, 0);
}

void CexP1DispatchControlMessages() {
    CexP1ReceiveState& r = R();
    if (r.Lists == 0) return;
    CexP1ReceiveLists& l = Lists();
    while (PLIST_ENTRY e = CexListRemoveHead(&l.P0Control, &l.P0ControlLock)) {
        auto* pd = CONTAINING_RECORD(e, CexPacketDescriptor, ReceiveLinks);
        const auto* packet = reinterpret_cast<const UCHAR*>(&pd->ControlWord);
        const ULONG bytes = pd->ReceiveRecords[1];
        const ULONG port = pd->ReceiveRecords[0];
        PacketHeader h;
        PacketHeader::Decode(std::span<const std::uint8_t>(packet + 4, PacketHeader::kSize), &h);
        if (h.kind == PACKET_KIND_CE_CONTROL) {
            CexProcessCeControlPkt(packet, bytes, port, CEX_PATH_QUEUE);
        } else if (h.kind == PACKET_KIND_TRANSPORT_CONTROL) {
            CexProcessCreditMessage(port, packet, bytes, CEX_PATH_QUEUE);
        } else {
            Fatal(__LINE__, static_cast<ULONG>(STATUS_VLX_CEX_P0_CONTROL_KIND), h.kind, port);
        }
        ++r.ControlDispatched;
        CexFreeP0InternalPd(pd);
    }
}
