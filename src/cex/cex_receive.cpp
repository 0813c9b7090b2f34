// The receive path: each quantum's pass scans the ports' receive queues, checks every entry's
// header and dispatches it by kind; the body of a response goes by receive DMA straight into the
// requesting client's buffers, one list per port on the adapter at a time, and the request is
// finished when its copy is done. Bodies that find no list wait on their port's queue and follow
// in order; nothing that arrived is dropped for want of a list.
#include <cstring>

#include "include/wire.h"
#include "platform/nt/dbg.h"
#include "include/status.h"
#include "src/cex/cex_state.h"

namespace {

constexpr const char* kFile = "cexrcv.c";
constexpr ULONG kHeaders = 76;      // control word, PacketHeader, TransactionHeader
constexpr ULONG kPortReceiveError = 0x10;

[[noreturn]] void Internal(USHORT line, ULONG status, ULONG w1, ULONG w2) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) CexInternalErrorAtDeviceIrql(line, kFile, status, w1, w2);
    CexInternalError(line, kFile, status, w1, w2);
}

[[noreturn]] void Malfunction(USHORT line, ULONG status, ULONG w1, ULONG w2) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) CexZicMalfunctionAtDeviceIrql(line, kFile, status, w1, w2);
    CexZicMalfunction(line, kFile, status, w1, w2);
}

CexPacketDescriptor* FromReceiveLinks(PLIST_ENTRY e) { return CONTAINING_RECORD(e, CexPacketDescriptor, ReceiveLinks); }
CexRcvDmaList* ListOf(PLIST_ENTRY e) { return CONTAINING_RECORD(e, CexRcvDmaList, Links); }

ZicDmaList DmaListOf(const CexRcvDmaList* l) {
    ZicDmaList z;
    z.Channel = l->Port;
    z.Entries = static_cast<PUCHAR>(MmCeHostFromGuest(l->ListAddress, CEX_RCV_DMA_LIST_BYTES));
    z.Capacity = l->Capacity;
    z.Count = l->Count;
    z.Physical = l->ListPhysical;
    return z;
}

ULONG Index(ULONG port) { return port == 2 ? 1 : 0; }

// ---- Lists on the adapter -------------------------------------------------------------------------

void StartHeadList(ULONG port) {
    CexListHeads& h = CexHeads();
    PLIST_ENTRY head = &h.RcvReady[Index(port)];
    // Only the starter reads the head, and the head leaves only at its DMA done.
    if (IsListEmpty(head)) Internal(__LINE__, static_cast<ULONG>(CEX_STATUS_NO_QUEUE_HEAD), port, 0);
    CexRcvDmaList* l = ListOf(ListFlink(head));
    ZicDmaList z = DmaListOf(l);
    ZicApiEndDmaList(&z);
    const NTSTATUS st =
        CexFistFires(CEX_FIST_RCV_DMA_START) ? STATUS_ZICAPI_INVALID_ARGUMENT : ZicApiStartDmaList(&CexAdapter(), &z);
    if (st != STATUS_SUCCESS) Internal(__LINE__, static_cast<ULONG>(st), port, l->DescriptorCount);
    CexCount(port == 1 ? CEXP_rcvPort1DmasStarted : CEXP_rcvPort2DmasStarted);
}

void QueueList(ULONG port, CexRcvDmaList* l) {
    CexState& s = CexS();
    CexListHeads& h = CexHeads();
    const ULONG i = Index(port);
    if (s.RcvCurrentList[i] == MmCeGuestAddress(l)) s.RcvCurrentList[i] = 0;
    CexListInsertTail(&h.RcvReady[i], &l->Links, &h.RcvReadyLock[i]);
    if (InterlockedIncrement(&s.RcvQueuedLists[i]) == 1) StartHeadList(port);
}

// ---- Finishing lists ---------------------------------------------------------------------------

// At most `limit` finished lists of the port: every response they carried is completed and the
// clients' callbacks called. True when finished lists remain.
bool ProcessFinished(ULONG port, ULONG limit) {
    CexListHeads& h = CexHeads();
    const ULONG i = Index(port);
    for (ULONG n = 0; n < limit; ++n) {
        PLIST_ENTRY e = CexListRemoveHead(&h.RcvFinished[i], &h.RcvFinishedLock[i]);
        if (e == nullptr) return false;
        CexRcvDmaList* l = ListOf(e);
        CexRcvCountFinished(port, l);
        while (CexPacketDescriptor* pd = CexRcvTakeFinishedBody(l)) {
            CexCompleteResponse(port, CexHost<CexScoreboardEntry>(pd->ScoreboardEntry));
        }
        CexCallReceiveCompleteCallbacks();
        CexReleaseRcvDmaList(l);
    }
    return !IsListEmpty(&h.RcvFinished[i]);
}

// ---- Building a response's copy -------------------------------------------------------------------

bool HasBuffer(const CexBufferDescriptor& b) { return b.Kind != 0 && b.Address != 0 && b.Length != 0; }

void ReportTruncation(ULONG port, const CexPacketDescriptor* pd, ULONG data1, ULONG rest) {
    CexSyserrBuffer* record = CexTakeSyserr();
    if (record == nullptr) return;
    const PacketHeader h = CexGetPacketHeader(pd);
    PUCHAR d = record->Frame + 4 + PacketHeader::kSize + SyserrRecord::kDataOffset;
    const ULONG words[7] = {h.xrn.Word0(),
                            h.xrn.sequence,
                            h.routingWord.value,
                            pd->Buffers[CEX_RESPONSE_MESSAGE].Length,
                            data1,
                            pd->Buffers[CEX_RESPONSE_DATA].Length,
                            rest};
    for (int i = 0; i < 7; ++i) wire::StoreU32(d + 4 * i, words[i]);
    CexQueueSyserr(record, CEX_TRUNCATION_ERROR, static_cast<UCHAR>(port));
}

// The destination elements of one response of `total` bytes from its control word: the 76
// header bytes over the descriptor's own, the request's data1 length of it into the response
// message buffer, the rest (rounded up to a word) into the response data buffer. What does not fit
// is reported and not copied. Returns the bytes the elements take, which is what the list copies.
ULONG BuildResponseElements(ULONG port, CexPacketDescriptor* pd, CexDmaChain* element, ULONG total) {
    PUCHAR cursor = static_cast<PUCHAR>(MmCeHostFromGuest(element->Address, element->ElementCount * 8));
    ULONG remaining = element->ElementCount;
    NTSTATUS st = ZicApiBuildDmaEntries(&CexAdapter(), reinterpret_cast<ULONG_PTR>(&pd->ControlWord), kHeaders,
                                        ZIC_DMA_VIRTUAL, &cursor, &remaining, ZIC_DMA_ANY_ALIGNMENT, FALSE);
    ULONG placed = kHeaders;
    if (st == STATUS_SUCCESS && total > kHeaders) {
        const CexBufferDescriptor& message = pd->Buffers[CEX_RESPONSE_MESSAGE];
        const CexBufferDescriptor& data = pd->Buffers[CEX_RESPONSE_DATA];
        const ULONG data1 = CexGetTransactionHeader(pd).data1Length;
        // A response shorter than 76 + data1 fills the message buffer with what it has.
        ULONG toMessage = total - kHeaders < data1 ? total - kHeaders : data1;
        ULONG rest = total - kHeaders - toMessage;
        ULONG toData = 0;
        if (toMessage > (HasBuffer(message) ? message.Length : 0)) {
            // The message buffer is shorter than the request's message: what is behind its end
            // does not fit anywhere.
            toMessage = HasBuffer(message) ? message.Length : 0;
            ReportTruncation(port, pd, data1, total - kHeaders - toMessage);
            rest = 0;
        } else if (rest != 0) {
            const ULONG rounded = (rest + 3) & ~3u;
            if (!HasBuffer(data)) {
                ReportTruncation(port, pd, data1, rest);
            } else if (rounded > data.Length) {
                ReportTruncation(port, pd, data1, rest);
                toData = data.Length & ~3u;
            } else {
                toData = rounded;
            }
        }
        if (toMessage != 0) st = CexAddBufferDmaEntries(message, toMessage, &cursor, &remaining);
        if (st == STATUS_SUCCESS && toData != 0) st = CexAddBufferDmaEntries(data, toData, &cursor, &remaining);
        placed += toMessage + toData;
    }
    if (st != STATUS_SUCCESS) Internal(__LINE__, static_cast<ULONG>(st), port, total);
    wire::StoreU32(cursor - 4, wire::LoadU32(cursor - 4) | 0x80000000u);
    return placed;
}

// A list for the port: the pass's current one, else a free one (finished lists are processed
// once to free one); null when none can be had.
CexRcvDmaList* ListForPass(ULONG port) {
    CexState& s = CexS();
    const ULONG i = Index(port);
    if (s.RcvCurrentList[i] != 0) return CexHost<CexRcvDmaList>(s.RcvCurrentList[i]);
    CexRcvDmaList* l = CexTakeRcvDmaList(port);
    if (l == nullptr) {
        // In dual-processor lockstep processor 1 finishes them: their responses complete only
        // at their hand-over.
        if (s.Mode == CEX_MODE_DUAL_LOCKSTEP) {
            CexP1FinishReceiveLists(port);
        } else {
            ProcessFinished(port, 0xFFFFFFFF);
        }
        l = CexTakeRcvDmaList(port);
    }
    if (l == nullptr) return nullptr;
    InitializeListHead(&l->Descriptors);
    l->ByteCount = 0;
    l->DescriptorCount = 0;
    s.RcvCurrentList[i] = MmCeGuestAddress(l);
    return l;
}

void DropCurrent(ULONG port) {
    CexState& s = CexS();
    const ULONG i = Index(port);
    if (s.RcvCurrentList[i] == 0) return;
    CexRcvDmaList* l = CexHost<CexRcvDmaList>(s.RcvCurrentList[i]);
    s.RcvCurrentList[i] = 0;
    if (l->DescriptorCount != 0) {
        QueueList(port, l);
    } else {
        CexReleaseRcvDmaList(l);
    }
}

// Adds one response's copy to a list of the port; false when no list or element buffer can be
// had (the descriptor then waits).
bool AddToList(ULONG port, CexPacketDescriptor* pd) {
    CexState& s = CexS();
    const ULONG total = CexGetPacketHeader(pd).length + 40;
    CexRcvDmaList* l = ListForPass(port);
    if (l == nullptr) return false;
    if (!s.Lockstep && l->DescriptorCount != 0 && l->ByteCount + total > s.Params.DmaThreshold) {
        QueueList(port, l);
        l = ListForPass(port);
        if (l == nullptr) return false;
    }
    CexDmaChain* element = CexTakeDmaChain(CEX_CHAIN_RECEIVE);
    if (element == nullptr) {
        DropCurrent(port);
        return false;
    }
    const ULONG bytes = BuildResponseElements(port, pd, element, total);
    ZicDmaList z = DmaListOf(l);
    const NTSTATUS st = ZicApiAddDmaSegment(&z, element->Physical, pd->ReceiveDataAddress, pd->ReceiveSourceBits, 0,
                                            bytes, nullptr);
    if (st != STATUS_SUCCESS) Internal(__LINE__, static_cast<ULONG>(st), port, l->Count);
    l->Count = z.Count;
    l->ByteCount += total;
    ++l->DescriptorCount;
    pd->ReceiveDmaElement = MmCeGuestAddress(element);
    InsertTailList(&l->Descriptors, &pd->ReceiveLinks);
    CexCount(port == 1 ? CEXP_rcvPort1PDDmas : CEXP_rcvPort2PDDmas);
    // Outside lockstep each list goes at once; in lockstep it stays current while it has room.
    if (!s.Lockstep || l->Count >= l->Capacity) QueueList(port, l);
    return true;
}

// Descriptors of the port's waiting queue into lists, in order, until none can be had.
void DrainWaiting(ULONG port) {
    CexListHeads& h = CexHeads();
    const ULONG i = Index(port);
    while (PLIST_ENTRY e = CexListRemoveHead(&h.RcvWait[i], &h.RcvWaitLock[i])) {
        CexPacketDescriptor* pd = FromReceiveLinks(e);
        if (!AddToList(port, pd)) {
            CexListInsertHead(&h.RcvWait[i], &pd->ReceiveLinks, &h.RcvWaitLock[i]);
            break;
        }
    }
    DropCurrent(port);
}

void Wait(ULONG port, CexPacketDescriptor* pd) {
    CexState& s = CexS();
    CexListHeads& h = CexHeads();
    const ULONG i = Index(port);
    if (s.Mode == CEX_MODE_SINGLE_LOCKSTEP) Internal(__LINE__, STATUS_VLX_NO_MEMORY, port, 0);
    s.RcvWaitDirect[i] = 1;
    CexListInsertTail(&h.RcvWait[i], &pd->ReceiveLinks, &h.RcvWaitLock[i]);
    // A list freed on another processor since the attempt would otherwise leave it waiting for
    // a DMA done that never comes.
    DrainWaiting(port);
}

// ---- The scan ------------------------------------------------------------------------------------

void ReadWindow(ULONG address, PUCHAR out, ULONG bytes) {
    const ULONG base = address & ~(ZIC_WINDOW_SIZE - 1);
    ULONG offset = address & (ZIC_WINDOW_SIZE - 1);
    while (bytes != 0) {
        const ULONG run = bytes < ZIC_WINDOW_SIZE - offset ? bytes : ZIC_WINDOW_SIZE - offset;
        zicapi::ReadMem(&CexAdapter(), base + offset, out, run);
        out += run;
        bytes -= run;
        offset = 0;
    }
}

void ReceiveResponse(ULONG port, CexPacketDescriptor* pd, const PacketHeader& h, ULONG packet, ULONG bits) {
    CexState& s = CexS();
    InterlockedIncrement(&s.RcvOutstanding);
    InterlockedExchangeAdd(&s.RcvOutstandingBytes, static_cast<LONG>(h.length));
    CexRcvPrepareBody(pd, h, packet, bits);
    if (s.RcvWaitDirect[Index(port)] != 0 || !AddToList(port, pd)) Wait(port, pd);
}

void ProcessEntry(ULONG port, const UCHAR* entry, ULONG packet, ULONG bits) {
    CexState& s = CexS();
    if (!CexRcvHeaderValid(entry)) {
        CexRcvReportBadHeader(port, entry);
        return;
    }
    PacketHeader h;
    PacketHeader::Decode(std::span<const std::uint8_t>(entry + 4, PacketHeader::kSize), &h);
    CexScoreboardEntry* e = nullptr;
    if (h.kind == PACKET_KIND_TRANSACTION) {
        // A response's body goes by DMA; the scoreboard needs only the header.
        if (CexPacketDescriptor* pd = CexDispatchReceived(port, entry, CEX_RCV_ENTRY_BYTES, &e)) {
            ReceiveResponse(port, pd, h, packet, bits);
        }
        return;
    }
    // Other kinds are read from the window, as much as arrived and the buffer holds.
    const ULONG bytes = CexRcvReadPacket(entry, packet, s.ScanBuffer, sizeof s.ScanBuffer);
    CexDispatchReceived(port, s.ScanBuffer, bytes, &e);
}

void ScanPort(ULONG port) {
    CexState& s = CexS();
    const ULONG i = Index(port);
    if ((s.ActivePortMask & (1u << i)) == 0) return;
    CexCount(port == 1 ? CEXP_rcvPort1BufferScans : CEXP_rcvPort2BufferScans);
    // A queue holds at most its entries until the next restart.
    for (ULONG n = 0; n <= CEX_RECEIVE_QUEUE_BYTES / ZIC_RECEIVE_ENTRY_BYTES; ++n) {
        CexRcvEntry entry;
        const NTSTATUS st = CexRcvGetEntry(port, s.RcvCursor[i], &entry);
        if (st == STATUS_ZICAPI_NOTHING_THERE) break;
        if (st != STATUS_SUCCESS) Internal(__LINE__, static_cast<ULONG>(st), port, n);
        s.RcvCursor[i] = MmCeGuestAddress(entry.cursor);
        s.RcvReadPointer[i] = entry.end;
        if (entry.bits & CEX_RCV_SOURCE_FAILED) continue;
        CexBreakpoint(8, "scan buffer processing");
        ProcessEntry(port, reinterpret_cast<const UCHAR*>(entry.words), entry.packet, entry.bits);
    }
    DropCurrent(port);
}

}  // namespace

// ---- Shared with processor 1's scan (dual-processor lockstep) --------------------------------------

NTSTATUS CexRcvGetEntry(ULONG port, ULONG cursor, CexRcvEntry* entry) {
    *entry = CexRcvEntry{};
    entry->cursor = cursor != 0 ? static_cast<PUCHAR>(MmCeHostFromGuest(cursor, ZIC_RECEIVE_ENTRY_BYTES)) : nullptr;
    if (CexFistFires(CEX_FIST_RCV_ENTRY)) return STATUS_ZICAPI_INVALID_ARGUMENT;
    const NTSTATUS st = ZicApiGetReceiveEntry(&CexAdapter(), port, &entry->cursor, &entry->packet, &entry->end,
                                              &entry->words, &entry->bits);
    if (st == STATUS_SUCCESS) CexCount(port == 1 ? CEXP_rcvPort1ScanEntriesProcessed : CEXP_rcvPort2ScanEntriesProcessed);
    return st;
}

bool CexRcvHeaderValid(const UCHAR* entry) {
    if (CexFistFires(CEX_FIST_RCV_HEADER) || CexFistFires(CEX_FIST_RCV_HEADER_2)) return false;
    return PacketHeaderChecksumValid(std::span<const std::uint8_t>(entry + 4, PacketHeader::kSize));
}

void CexRcvReportBadHeader(ULONG port, const UCHAR* entry) {
    ZicApiPulseControlBit26(&CexAdapter());
    CexBreakpoint(27, "INVALID_CHECKSUM");
    CexCount(CEXP_rcvNormalPriorityXportHdrChecksumErrors);
    CexReportReceived(CEX_INVALID_CHECKSUM, port, entry, CEX_RCV_ENTRY_BYTES);
}

ULONG CexRcvReadPacket(const UCHAR* entry, ULONG packet, PUCHAR out, ULONG capacity) {
    ULONG bytes = ZicApiControlWordLength(entry) + 4;
    if (bytes > capacity) bytes = capacity;
    if (bytes < CEX_RCV_ENTRY_BYTES) bytes = CEX_RCV_ENTRY_BYTES;
    ReadWindow(packet, out, bytes);
    // The header is the one the scan checked.
    std::memcpy(out, entry, CEX_RCV_ENTRY_BYTES);
    return bytes;
}

void CexRcvCountFinished(ULONG port, const CexRcvDmaList* l) {
    CexCount(port == 1 ? CEXP_rcvPort1DmasCompleted : CEXP_rcvPort2DmasCompleted);
    CexCount(port == 1 ? CEXP_rcvPort1BytesDmaed : CEXP_rcvPort2BytesDmaed, static_cast<LONG>(l->ByteCount));
}

void CexRcvPrepareBody(CexPacketDescriptor* pd, const PacketHeader& h, ULONG packet, ULONG bits) {
    PacketHeader own = CexGetPacketHeader(pd);
    own.routingWord = h.routingWord;
    own.length = h.length;
    CexSetPacketHeader(pd, own);
    pd->ReceiveDataAddress = packet;
    pd->ReceiveSourceBits = bits;
}

CexPacketDescriptor* CexRcvTakeFinishedBody(CexRcvDmaList* l) {
    if (IsListEmpty(&l->Descriptors)) return nullptr;
    CexPacketDescriptor* pd = FromReceiveLinks(RemoveHeadList(&l->Descriptors));
    if (pd->ReceiveDmaElement != 0) {
        CexReleaseDmaChain(CEX_CHAIN_RECEIVE, CexHost<CexDmaChain>(pd->ReceiveDmaElement));
        pd->ReceiveDmaElement = 0;
    }
    return pd;
}

// ---- Processor 1's use of the chains (dual-processor lockstep) -------------------------------------

void CexRcvChainBody(ULONG port, CexPacketDescriptor* pd) {
    if (CexS().RcvWaitDirect[Index(port)] != 0 || !AddToList(port, pd)) Wait(port, pd);
}

void CexRcvBeginScan(ULONG port) {
    const ULONG i = Index(port);
    CexS().RcvWaitDirect[i] = IsListEmpty(&CexHeads().RcvWait[i]) ? 0 : 1;
}

void CexRcvEndScan(ULONG port) { DropCurrent(port); }

CexRcvDmaList* CexRcvTakeFinished(ULONG port) {
    CexListHeads& h = CexHeads();
    const ULONG i = Index(port);
    PLIST_ENTRY e = CexListRemoveHead(&h.RcvFinished[i], &h.RcvFinishedLock[i]);
    return e == nullptr ? nullptr : ListOf(e);
}

void CexRcvDrainWaiting(ULONG port) { DrainWaiting(port); }

// ---- Interfaces --------------------------------------------------------------------------------

void CexInitReceivePath() {
    CexState& s = CexS();
    for (ULONG i = 0; i < 2; ++i) KeInitializeDpc(&s.RcvDoneDpc[i], &CexReceiveDoneDpc, &s);
    KeInitializeDpc(&s.RcvProcessingDpc, &CexReceiveProcessingDpc, &s);
    // The pass and the receive-done routines build a port's lists (its current list, its waiting
    // queue) without a lock between them: all run on processor 0, where the card's interrupt is
    // taken, so that they follow one another.
    for (ULONG i = 0; i < 2; ++i) KeSetTargetProcessorDpc(&s.RcvDoneDpc[i], 0);
    KeSetTargetProcessorDpc(&s.RcvProcessingDpc, 0);
    s.RcvOutstanding = CEX_RCV_PASS_COMPLETE;
    CexSetAcceptableCodes(CEX_CODES_OUTSIDE_QUANTUM);
}

void CexSignalQuantumDrained() {
    ++CexS().RcvPassesDrained;
    CexQuantumRequestSet(CEX_QR_DRAINED);
}

void CexReceiveProcessingDpc(KDPC*, PVOID, PVOID, PVOID) {
    CexState& s = CexS();
    CexBreakpoint(7, "CexReceiveProcessingDpc");
    CexCount(CEXP_rcvProcessingDpcRuns);
    // In dual-processor lockstep processor 1 scans the ports and the boundary's hand-over gives
    // processor 0 what they held: nothing queues or runs this DPC then.
    if (s.Mode == CEX_MODE_DUAL_LOCKSTEP) Internal(__LINE__, static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR), s.Mode, 0);
    const bool removal = (s.WorkFlags & CEX_WORK_PORT_REMOVAL) != 0;
    if (removal) {
        CexScoreboardRemovePort(s.RemovalPorts, true);
        s.RemovalPorts = 0;
        InterlockedAnd(&s.WorkFlags, ~static_cast<LONG>(CEX_WORK_PORT_REMOVAL));
    }
    CexListHeads& h = CexHeads();
    InterlockedExchange(&s.RcvOutstanding, 0);
    InterlockedExchange(&s.RcvOutstandingBytes, 0);
    for (ULONG port = 1; port <= 2; ++port) s.RcvWaitDirect[port - 1] = IsListEmpty(&h.RcvWait[port - 1]) ? 0 : 1;
    ScanPort(1);
    ScanPort(2);
    // A header-only answer can finish a request whose body was received in an earlier pass.
    CexCallReceiveCompleteCallbacks();
    if (!s.Lockstep) {
        CexBuildTackLists();
    } else if (removal) {
        CexBuildTackList();
    }
    if ((s.PendedBecause & CEX_PENDED_NO_CREDIT) && (s.Available & CEX_PENDED_NO_CREDIT)) CexRetryPendedSends();
    const LONG before = InterlockedExchangeAdd(&s.RcvOutstanding, CEX_RCV_PASS_COMPLETE);
    if (!s.Lockstep && before == 0) CexSignalQuantumDrained();
}

void CexHandleRcvDmaDoneIntr(ULONG port) {
    CexState& s = CexS();
    CexListHeads& h = CexHeads();
    if (port != 1 && port != 2) Internal(__LINE__, STATUS_VLX_INVALID_ARGUMENT, port, 0);
    const ULONG i = Index(port);
    CexBreakpoint(9, "CexHandleRcvDmaDoneIntr");
    ULONG bits = 0;
    const NTSTATUS st = ZicApiGetPortStatusBits(&CexAdapter(), port, &bits, FALSE);
    if (CexFistFires(CEX_FIST_RCV_DMA_DONE)) bits |= kPortReceiveError;
    if (st != STATUS_SUCCESS || (bits & kPortReceiveError)) {
        Malfunction(__LINE__, static_cast<ULONG>(CEX_STATUS_SEND_DMA_ERROR), static_cast<ULONG>(st), bits);
    }
    PLIST_ENTRY e = CexListRemoveHead(&h.RcvReady[i], &h.RcvReadyLock[i]);
    if (CexFistFires(CEX_FIST_RCV_CHAIN_LOST)) e = nullptr;
    if (e == nullptr) Internal(__LINE__, static_cast<ULONG>(CEX_STATUS_NO_QUEUE_HEAD), port, 0);
    CexRcvDmaList* l = ListOf(e);
    const LONG carried = static_cast<LONG>(l->DescriptorCount);
    if (s.Mode == CEX_MODE_SINGLE_LOCKSTEP) {
        InterlockedDecrement(&s.RcvQueuedLists[i]);
        InterlockedExchangeAdd(&s.RcvOutstanding, -carried);
        CexListInsertTail(&h.RcvFinished[i], &l->Links, &h.RcvFinishedLock[i]);
        return;
    }
    if (InterlockedDecrement(&s.RcvQueuedLists[i]) > 0) StartHeadList(port);
    if (s.Mode == CEX_MODE_DUAL_LOCKSTEP) {
        // Processor 1 finishes the chain: its records become ready for the next hand-over.
        CexListInsertTail(&h.RcvFinished[i], &l->Links, &h.RcvFinishedLock[i]);
        CexP1QueueReceiveDoneDpc(port);
        return;
    }
    if (!s.Lockstep && InterlockedExchangeAdd(&s.RcvOutstanding, -carried) - carried == CEX_RCV_PASS_COMPLETE) {
        CexSignalQuantumDrained();
    }
    CexListInsertTail(&h.RcvFinished[i], &l->Links, &h.RcvFinishedLock[i]);
    KeInsertQueueDpc(&s.RcvDoneDpc[i], nullptr, nullptr);
}

void CexReceiveDoneDpc(KDPC* dpc, PVOID, PVOID, PVOID) {
    CexState& s = CexS();
    const ULONG port = dpc == &s.RcvDoneDpc[1] ? 2 : 1;
    CexBreakpoint(10, "CexReceiveDoneDpc");
    CexCount(CEXP_rcvDoneDpcRuns);
    const bool more = ProcessFinished(port, 2);
    if ((s.PendedBecause & CEX_PENDED_NO_SCOREBOARD) && (s.Available & 1)) {
        if (s.Mode == CEX_MODE_DUAL_LOCKSTEP) {
            CexRestartSendWaitQueue();
        } else {
            CexRetryPendedSends();
        }
    }
    if (more) KeInsertQueueDpc(dpc, nullptr, nullptr);
    if (s.Mode != CEX_MODE_SINGLE_LOCKSTEP) DrainWaiting(port);
}
