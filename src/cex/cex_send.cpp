// The send path: a descriptor from a client or from the transport itself keeps its client's order
// while it waits for credit, is charged credit, enters the scoreboard, has its DMA chain built and
// its headers stamped, and goes on the links one send DMA at a time; the send-done handling
// finishes it.
#include <cstring>
#include <exception>

#include "include/wire.h"
#include "platform/nt/dbg.h"
#include "include/status.h"
#include "src/cex/cex_state.h"

namespace {

constexpr const char* kFile = "cexsend.c";
// The line the lockstep send path reports when it cannot go on without a long chain or while
// the quantum holds it.
constexpr USHORT kStuckLine = 903;
constexpr ULONG kSendDoneWaitTicks = 2000;  // 2000 ms
constexpr ULONG kFreezeLookMs = 1;           // a send's wait looks at the card's freeze this often
constexpr ULONG kStreamHeldByFreeze = 1u << 8;
constexpr ULONG kPreposted = 12;            // bytes of one pre-posted request's record

CexClientEntry& ClientOf(const CexPacketDescriptor* pd) {
    return CexS().Clients[CexGetPacketHeader(pd).xrn.sourceClientId];
}

// Spin locks outside the lockstep modes; in them the paths are serialised.
class Guard {
public:
    explicit Guard(PKSPIN_LOCK lock) : lock_(CexS().Mode == CEX_MODE_SINGLE_LOCKSTEP ? nullptr : lock) {
        if (lock_) KeAcquireSpinLock(lock_, &old_);
    }
    // A stop of the machine unwinds through here from any platform call (an interrupt routine's
    // fatal report): the stopped machine's lock is left as it is.
    ~Guard() noexcept(false) {
        if (lock_ && std::uncaught_exceptions() == 0) KeReleaseSpinLock(lock_, old_);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    PKSPIN_LOCK lock_;
    KIRQL old_ = 0;
};

PKSPIN_LOCK ClientLock(const CexPacketDescriptor* pd) {
    return &CexClientListsOf(CexGetPacketHeader(pd).xrn.sourceClientId).Lock;
}

CexPacketDescriptor* FromQueueLinks(PLIST_ENTRY e) { return CONTAINING_RECORD(e, CexPacketDescriptor, QueueLinks); }

bool IsInternal(const CexPacketDescriptor* pd) { return (pd->DescriptorFlags & CEX_PD_INTERNAL) != 0; }
bool IsTransportPacket(const CexPacketDescriptor* pd) { return (pd->InternalFlags & CEX_IF_TRANSPORT_PACKET) != 0; }

// Bytes of the message on the link from its control word on: the card takes the control word's
// word count plus the control word itself.
ULONG MessageBytes(const PacketHeader& h) { return 4 + ((h.length + static_cast<ULONG>(PacketHeader::kSize) + 3) & ~3u); }

[[noreturn]] void Internal(USHORT line, ULONG status, ULONG w1, ULONG w2) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) CexInternalErrorAtDeviceIrql(line, kFile, status, w1, w2);
    CexInternalError(line, kFile, status, w1, w2);
}

NTSTATUS MakeControlWord(CexPacketDescriptor* pd) {
    const PacketHeader h = CexGetPacketHeader(pd);
    const ULONG selector = pd->SendState == CEX_SEND_PORT1 ? 1 : pd->SendState == CEX_SEND_PORT2 ? 2 : 8;
    const ULONG flags = (h.kind == PACKET_KIND_TRANSACTION ? 1u : 0u) | ((pd->CreditTier & 3) << 2);
    return ZicApiMakeControlWord(&pd->ControlWord, 6, selector, h.length + static_cast<ULONG>(PacketHeader::kSize), flags);
}

// The elements of a request or one-way message: the 76 bytes from the control word, the request
// message, the request data, and the bytes that round the message up to whole words (the
// descriptor's zero word), the last element with the end mark.
NTSTATUS BuildElements(CexPacketDescriptor* pd, CexDmaChain* chain) {
    const TransactionHeader t = CexGetTransactionHeader(pd);
    const PacketHeader h = CexGetPacketHeader(pd);
    PUCHAR cursor = CexHost<UCHAR>(chain->Address);
    const PUCHAR first = cursor;
    ULONG remaining = chain->ElementCount;
    constexpr ULONG kHeaders = 4 + PacketHeader::kSize + TransactionHeader::kSize;
    NTSTATUS s = ZicApiBuildDmaEntries(&CexAdapter(), reinterpret_cast<ULONG_PTR>(&pd->ControlWord), kHeaders,
                                       ZIC_DMA_VIRTUAL, &cursor, &remaining, ZIC_DMA_ANY_ALIGNMENT, FALSE);
    if (s == STATUS_SUCCESS && t.data1Length != 0) s = CexAddBufferDmaEntries(pd->Buffers[CEX_REQUEST_MESSAGE], t.data1Length, &cursor, &remaining);
    if (s == STATUS_SUCCESS && t.data2Length != 0) s = CexAddBufferDmaEntries(pd->Buffers[CEX_REQUEST_DATA], t.data2Length, &cursor, &remaining);
    const ULONG pad = MessageBytes(h) - (kHeaders + t.data1Length + t.data2Length);
    pd->Reserved = 0;
    if (s == STATUS_SUCCESS && pad != 0) {
        s = ZicApiBuildDmaEntries(&CexAdapter(), reinterpret_cast<ULONG_PTR>(&pd->Reserved), pad, ZIC_DMA_VIRTUAL,
                                  &cursor, &remaining, ZIC_DMA_ANY_ALIGNMENT, FALSE);
    }
    if (s != STATUS_SUCCESS) return s;
    wire::StoreU32(cursor - 4, wire::LoadU32(cursor - 4) | 0x80000000u);
    (void)first;
    return STATUS_SUCCESS;
}

// An internal packet's one element over control word, PacketHeader and body.
void BuildInternalElement(CexPacketDescriptor* pd) {
    PUCHAR cursor = CexHost<UCHAR>(pd->InlineDmaList);
    ULONG remaining = 1;
    const ULONG bytes = MessageBytes(CexGetPacketHeader(pd));
    if (ZicApiBuildDmaEntries(&CexAdapter(), reinterpret_cast<ULONG_PTR>(&pd->ControlWord), bytes, ZIC_DMA_VIRTUAL,
                              &cursor, &remaining, ZIC_DMA_ANY_ALIGNMENT, TRUE) != STATUS_SUCCESS) {
        Internal(__LINE__, STATUS_VLX_INTERNAL_ERROR, bytes, 0);
    }
}

enum class Chain { Built, NoChain };

void DoubleBufferIfNeeded(CexPacketDescriptor* pd);

// Takes a send chain and builds the elements; a chain too small is rebuilt as a long chain.
Chain TakeAndBuildChain(CexPacketDescriptor* pd) {
    CexState& s = CexS();
    CexDmaChain* chain = CexTakeDmaChain(CEX_CHAIN_SEND);
    if (chain == nullptr) return Chain::NoChain;
    // The elements name the copy when there is one.
    DoubleBufferIfNeeded(pd);
    NTSTATUS st = BuildElements(pd, chain);
    if (st == STATUS_ZICAPI_BUFFER_TOO_SMALL) {
        CexReleaseDmaChain(CEX_CHAIN_SEND, chain);
        chain = CexTakeDmaChain(CEX_CHAIN_OVERSIZED);
        if (chain == nullptr) {
            if (s.Lockstep) CexInternalError(kStuckLine, kFile, CEX_STATUS_SEND_PATH_STUCK, 0, 0);
            return Chain::NoChain;
        }
        pd->DescriptorFlags |= CEX_PD_OVERSIZED_CHAIN;
        st = BuildElements(pd, chain);
        if (st != STATUS_SUCCESS) Internal(__LINE__, static_cast<ULONG>(st), chain->ElementCount, 0);
    } else if (st != STATUS_SUCCESS) {
        Internal(__LINE__, static_cast<ULONG>(st), 0, 0);
    }
    pd->SendDmaChain = MmCeGuestAddress(chain);
    return Chain::Built;
}

// Lockstep: a kind-1 request of the SCSI redirector with its data in a kernel virtual buffer is
// sent from a copy, so that what leaves does not depend on when the card reads it.
void DoubleBufferIfNeeded(CexPacketDescriptor* pd) {
    // In dual-processor lockstep processor 0 took the copy before it handed the send over.
    if (CexS().Mode == CEX_MODE_DUAL_LOCKSTEP || !CexWantsDoubleBuffer(pd)) return;
    CexPacketDescriptor* buffer = CexTakeDoubleBuffer();
    if (buffer == nullptr) CexInternalError(__LINE__, kFile, STATUS_VLX_NO_MEMORY, 0, 0);
    CexCopyIntoDoubleBuffer(pd, buffer);
}

void SetBodyChecksum(CexPacketDescriptor* pd) {
    PacketHeader h = CexGetPacketHeader(pd);
    h.bodyChecksum = CexBodyChecksum(pd);
    CexSetPacketHeader(pd, h);
}

// Lockstep: a send still on the adapter is finished here before the next one queues.
void WaitForSendInFlight() {
    CexState& s = CexS();
    if (!s.Lockstep || s.SendDmaBusy == 0) return;
    // While a joining CE's synchronisation runs, or an IOP takes the other IOP into use, the IOPs
    // hold the links: the send waits in the frozen card and the next one queues behind it (the
    // quantum, paused here, would not read the messages the IOPs wait on to release them).
    if (CexIopsHoldLinks() && !ZicApiTestCondition(&CexAdapter(), ZIC_COND_SEND_COMPLETE)) return;
    CexQiPause();
    const NTSTATUS st = CexWaitForSendOnCard(kSendDoneWaitTicks);
    if (st != STATUS_SUCCESS && st != STATUS_PENDING) CexZicMalfunction(__LINE__, kFile, static_cast<ULONG>(st), 0, 0);
    CexQiResume();
    if (st == STATUS_SUCCESS) CexHandleSendDmaDoneIntr(8);
}

void QueueForDma(CexPacketDescriptor* pd) {
    CexState& s = CexS();
    CexListHeads& h = CexHeads();
    CexListInsertTail(&h.DmaReady, &pd->QueueLinks, &h.DmaReadyLock);
    const LONG now = InterlockedIncrement(&s.InFlight);
    if (now & CEX_INFLIGHT_HELD) {
        CexCount(CEXP_sendRequestsDelayedEnginePaused);
        if (s.Lockstep) CexInternalError(kStuckLine, kFile, CEX_STATUS_SEND_PATH_STUCK, static_cast<ULONG>(now), 0);
        return;
    }
    if (now == 1) CexStartSendDma();
}

// The rest of a send once its place is free (send-wait lock held): scoreboard, chain, checksum,
// queue. False when it waits (pended, or back to the send-wait queue by the caller).
enum class Step { Queued, NoScoreboard, NoChain };

Step SendFromHere(CexPacketDescriptor* pd) {
    CexState& s = CexS();
    if (IsInternal(pd)) {
        BuildInternalElement(pd);
        SetBodyChecksum(pd);
        QueueForDma(pd);
        return Step::Queued;
    }
    const PacketHeader h = CexGetPacketHeader(pd);
    if (!h.routingWord.OneWay() && pd->ScoreboardEntry == 0) {
        if (CexScoreboardTake(pd) == nullptr) {
            InterlockedOr(&s.PendedBecause, CEX_PENDED_NO_SCOREBOARD);
            return Step::NoScoreboard;
        }
    }
    if (pd->SendDmaChain != 0) return Step::NoChain;
    if (TakeAndBuildChain(pd) == Chain::NoChain) {
        CexCount(CEXP_sendRequestsQueuedNoDmaChains);
        return Step::NoChain;
    }
    SetBodyChecksum(pd);
    WaitForSendInFlight();
    QueueForDma(pd);
    return Step::Queued;
}

}  // namespace

bool CexWantsDoubleBuffer(const CexPacketDescriptor* pd) {
    const CexState& s = CexS();
    if (!s.Lockstep) return false;
    const PacketHeader h = CexGetPacketHeader(pd);
    const TransactionHeader t = CexGetTransactionHeader(pd);
    const CexBufferDescriptor& data = pd->Buffers[CEX_REQUEST_DATA];
    if (h.kind != PACKET_KIND_TRANSACTION || h.xrn.sourceClientId != 13 || data.Kind != CEX_BUFFER_VIRTUAL ||
        t.data2Length == 0) {
        return false;
    }
    return (pd->InternalFlags & CEX_IF_COPY_REQUEST_DATA) != 0 || s.Params.ScsiDoubleBuffer != 0;
}

void CexCopyIntoDoubleBuffer(CexPacketDescriptor* pd, CexPacketDescriptor* buffer) {
    const TransactionHeader t = CexGetTransactionHeader(pd);
    CexBufferDescriptor& data = pd->Buffers[CEX_REQUEST_DATA];
    const ULONG copy = t.data2Length < CEX_DOUBLE_BUFFER_BYTES ? t.data2Length : CEX_DOUBLE_BUFFER_BYTES;
    std::memcpy(buffer->Transaction, MmCeHostFromGuest(data.Address, copy), copy);
    buffer->Buffers[CEX_REQUEST_DATA].Address = data.Address;  // the client's pointer, kept
    pd->DoubleBuffer = MmCeGuestAddress(buffer);
    data.Address = MmCeGuestAddress(buffer->Transaction);
}

NTSTATUS CexMakeSendControlWord(CexPacketDescriptor* pd) { return MakeControlWord(pd); }
bool CexBuildSendChain(CexPacketDescriptor* pd) { return TakeAndBuildChain(pd) == Chain::Built; }
void CexBuildInternalSendElement(CexPacketDescriptor* pd) { BuildInternalElement(pd); }
void CexSetSendBodyChecksum(CexPacketDescriptor* pd) { SetBodyChecksum(pd); }

ULONG CexBodyChecksum(const CexPacketDescriptor* pd) {
    const CexState& s = CexS();
    if (s.ChecksumsOff) return 0;
    const PacketHeader h = CexGetPacketHeader(pd);
    if (h.kind != PACKET_KIND_TRANSACTION || IsInternal(pd)) {
        const ULONG body = h.length;
        return ZicApiChecksum(pd->Transaction, body, nullptr, 0, nullptr, 0);
    }
    const TransactionHeader t = CexGetTransactionHeader(pd);
    const CexBufferDescriptor& m = pd->Buffers[CEX_REQUEST_MESSAGE];
    const CexBufferDescriptor& d = pd->Buffers[CEX_REQUEST_DATA];
    if (t.data2Length != 0 && d.Kind != CEX_BUFFER_VIRTUAL) return 0;
    if (t.data1Length != 0 && m.Kind != CEX_BUFFER_VIRTUAL) return 0;
    const void* message = t.data1Length ? MmCeHostFromGuest(m.Address, t.data1Length) : nullptr;
    const void* data = t.data2Length ? MmCeHostFromGuest(d.Address, t.data2Length) : nullptr;
    return ZicApiChecksum(pd->Transaction, TransactionHeader::kSize, message, t.data1Length, data, t.data2Length);
}

NTSTATUS CexProcessSendPacket(CexPacketDescriptor* pd) {
    // Processor 1 touches neither the clients' queues nor the credit: what it submits goes to
    // processor 0, which submits it again at the next boundary.
    if (CexS().Mode == CEX_MODE_DUAL_LOCKSTEP && KeGetCurrentProcessorNumber() != 0) {
        CexP1DeferSend(pd);
        return STATUS_SUCCESS;
    }
    CexCount(CEXP_sendRequestTransmitAttempts);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    CexBreakpoint(1, "CexProcessSendPacket");
    CexClientEntry& client = ClientOf(pd);
    CexClientLists& lists = CexClientListsOf(CexGetPacketHeader(pd).xrn.sourceClientId);
    bool behindPended = false;
    {
        Guard g(ClientLock(pd));
        if ((client.Flags & CEX_CLIENT_SENDS_PENDED) && !IsTransportPacket(pd)) {
            pd->TransportStatus = static_cast<ULONG>(STATUS_VLX_PACKET_QUEUED);
            InsertTailList(&lists.PendedSends, &pd->QueueLinks);
            CexCount(CEXP_sendRequestsPendedReasonPrevPendsExist);
            behindPended = true;
        }
    }
    if (behindPended) {
        KeLowerIrql(old);
        return STATUS_SUCCESS;
    }
    pd->TransportStatus = static_cast<ULONG>(STATUS_VLX_PACKET_QUEUED);
    const NTSTATUS st = CexStartPacketSend(pd);
    NTSTATUS result = STATUS_SUCCESS;
    if (st == STATUS_VLX_NO_MEMORY) {
        Guard g(ClientLock(pd));
        InterlockedOr(&client.Flags, CEX_CLIENT_SENDS_PENDED);
        InsertTailList(&lists.PendedSends, &pd->QueueLinks);
        CexCount(CEXP_sendRequestsPended);
    } else if (st != STATUS_SUCCESS) {
        CexCount(CEXP_sendRequestsFailedNoPend);
        result = STATUS_VLX_INVALID_ARGUMENT;
    }
    KeLowerIrql(old);
    return result;
}

NTSTATUS CexStartPacketSend(CexPacketDescriptor* pd) {
    CexState& s = CexS();
    CexListHeads& h = CexHeads();
    CexBreakpoint(2, "CexStartPacketSend");
    pd->DoubleBuffer = 0;
    LONG tier = CexChargeCredit(pd);
    if (tier < 0) {
        if (!IsTransportPacket(pd)) {
            CexCount(CEXP_sendRequestsFailedNoZicxPoolCredit);
            InterlockedOr(&s.PendedBecause, CEX_PENDED_NO_CREDIT);
            return STATUS_VLX_NO_MEMORY;
        }
        tier = 0;
    }
    pd->CreditTier = static_cast<ULONG>(tier);
    if (MakeControlWord(pd) != STATUS_SUCCESS) return STATUS_VLX_INVALID_ARGUMENT;
    // Dual-processor lockstep: processor 1 does the rest, the control word built from the tier.
    if (s.Mode == CEX_MODE_DUAL_LOCKSTEP) return CexP1QueueSend(pd);

    Guard g(&h.SendWaitLock);
    if (!IsListEmpty(&h.SendWait)) {
        InsertTailList(&h.SendWait, &pd->QueueLinks);
        return STATUS_SUCCESS;
    }
    switch (SendFromHere(pd)) {
    case Step::Queued:
        return STATUS_SUCCESS;
    case Step::NoScoreboard:
        CexReturnCredit(pd);
        CexCount(CEXP_sendRequestsFailedNoCexScoreboardEntry);
        return STATUS_VLX_NO_MEMORY;
    case Step::NoChain:
        InsertTailList(&h.SendWait, &pd->QueueLinks);
        return STATUS_SUCCESS;
    }
    return STATUS_SUCCESS;
}

void CexRestartSendWaitQueue() {
    CexListHeads& h = CexHeads();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    {
        Guard g(&h.SendWaitLock);
        while (!IsListEmpty(&h.SendWait)) {
            CexPacketDescriptor* pd = FromQueueLinks(RemoveHeadList(&h.SendWait));
            if (SendFromHere(pd) != Step::Queued) {
                InsertHeadList(&h.SendWait, &pd->QueueLinks);
                break;
            }
        }
    }
    KeLowerIrql(old);
}

// The IOPs freeze the links before the message that tells the CE of the hold (the
// synchronisation request, the link's preparation) reaches it at a quantum, and a freeze holds
// the card's stream between two messages of a send already under way. A send the card holds so
// completes only after the release, which the IOPs give only once the CE has answered: waiting
// the full time for it would keep the CE from reading that message and end in its own reset. So
// the wait looks at the card's freeze (status word 2, bit 8 on a CE card) as it goes.
NTSTATUS CexWaitForSendOnCard(ULONG timeoutMs) {
    ZIC_ADAPTER* a = &CexAdapter();
    for (ULONG waited = 0; !ZicApiTestCondition(a, ZIC_COND_SEND_COMPLETE); waited += kFreezeLookMs) {
        ULONG word2 = 0;
        if (ZicApiReadStatusWord(a, 2, &word2) == STATUS_SUCCESS && (word2 & kStreamHeldByFreeze) != 0) return STATUS_PENDING;
        const NTSTATUS st = ZicApiWaitConditionPolled(a, ZIC_COND_SEND_COMPLETE, kFreezeLookMs);
        if (st == STATUS_SUCCESS) break;
        if (st != STATUS_ZICAPI_TIMEOUT || waited + kFreezeLookMs >= timeoutMs) return st;
    }
    return STATUS_SUCCESS;
}

void CexStartSendDma() {
    CexState& s = CexS();
    CexListHeads& h = CexHeads();
    CexBreakpoint(3, "CexStartSendDma");
    // Dual-processor lockstep: the DMA is processor 1's (processor 1 starts what processor 0's
    // quantum asks for), and one is started once: a start asked for while one runs is only counted.
    if (s.Mode == CEX_MODE_DUAL_LOCKSTEP) {
        if (KeGetCurrentProcessorNumber() != 1) return;
        if (InterlockedCompareExchange(reinterpret_cast<LONG*>(&s.SendDmaBusy), 1, 0) != 0) {
            CexCount(CEXP_sendRequestsDelayedEngineBusy);
            return;
        }
    }
    if (IsListEmpty(&h.DmaReady)) Internal(__LINE__, static_cast<ULONG>(CEX_STATUS_NO_QUEUE_HEAD), 0, 0);
    // Only the starter reads the head, and the head leaves only at its send-done.
    CexPacketDescriptor* pd = FromQueueLinks(ListFlink(&h.DmaReady));
    PacketHeader header = CexGetPacketHeader(pd);
    const ULONG sequence = s.PacketSequence == 0 ? 1 : s.PacketSequence;
    header.word6 = sequence;
    // The sequence numbers the compared stream, which each IOP checks message by message. A
    // message to one port only is outside it (its IOP takes it as one CE's own and checks
    // nothing): it carries the current value and leaves the count as it is, for advanced past it
    // both IOPs would find a gap at the next compared message.
    if (pd->SendState != CEX_SEND_PORT1 && pd->SendState != CEX_SEND_PORT2) {
        s.PacketSequence = sequence == 0xFFFFFFFF ? 1 : sequence + 1;
        s.Clients[CEX_CONTROL_CLIENT].Sequence = s.PacketSequence;
    }
    const ULONG mask = s.ActivePortMask & 3;
    header.routingWord.value = (header.routingWord.value & ~(ROUTING_TACK_REQUESTED | 0x7000u | 0x70000u)) | (mask << 12);
    if (auto* e = CexHost<CexScoreboardEntry>(pd->ScoreboardEntry); e != nullptr && !IsInternal(pd)) {
        CexScoreboardArm(e);
    } else if (header.kind == PACKET_KIND_TRANSACTION && !IsInternal(pd) &&
               (CexGetTransactionHeader(pd).flags & TRANSACTION_FLAG_UNSOLICITED_CONTAINER)) {
        // A carrier of pre-posted requests: each named entry is armed and its handle word
        // cleared before the data leaves.
        const TransactionHeader t = CexGetTransactionHeader(pd);
        const CexBufferDescriptor& d = pd->Buffers[CEX_REQUEST_DATA];
        if (t.data2Length != 0 && d.Kind != CEX_BUFFER_VIRTUAL) Internal(__LINE__, STATUS_VLX_INTERNAL_ERROR, d.Kind, 0);
        PUCHAR records = t.data2Length ? static_cast<PUCHAR>(MmCeHostFromGuest(d.Address, t.data2Length)) : nullptr;
        for (ULONG off = 0; off + kPreposted <= t.data2Length; off += kPreposted) {
            const ULONG handle = wire::LoadU32(records + off + 8);
            CexScoreboardEntry* e = CexScoreboardEntryOfHandle(handle);
            if (e == nullptr) Internal(__LINE__, STATUS_VLX_INTERNAL_ERROR, handle, off);
            CexScoreboardArm(e);
            wire::StoreU32(records + off + 8, 0);
            CexCount(CEXP_sendRequestsTypeMultipleUnsolicitedRepostEntries);
        }
        CexCount(CEXP_sendRequestsTypeMultipleUnsolicited);
        CexSetPacketHeader(pd, header);
        header.bodyChecksum = CexBodyChecksum(pd);
    }
    // Fault insertion: a spare word the IOPs do not expect, checksums one too large, a slow start.
    if (CexFistFires(CEX_FIST_SEND_SPARE_WORD) || CexFistFires(CEX_FIST_SEND_SPARE_WORD_2)) {
        header.word5 = (header.word5 & ~0xFFu) | 0xFF;
    }
    if (CexFistFires(CEX_FIST_SEND_BODY_CHECKSUM) || CexFistFires(CEX_FIST_SEND_BODY_CHECKSUM_2)) ++header.bodyChecksum;
    header.SealHeaderChecksum();
    if (CexFistFires(CEX_FIST_SEND_HEADER_CHECKSUM) || CexFistFires(CEX_FIST_SEND_HEADER_CHECKSUM_2)) {
        ++header.headerChecksum;
    }
    CexSetPacketHeader(pd, header);
    s.SendDmaBusy = 1;
    const ULONG chain = IsInternal(pd) ? pd->InlineDmaListPhysical : CexHost<CexDmaChain>(pd->SendDmaChain)->Physical;
    CexFistSendStall();
    ZicApiStartSendDma(&CexAdapter(), chain);
    CexCount(CEXP_sendNormalRequestsTransmitted);
}

void CexRestartSendDma() {
    CexListHeads& h = CexHeads();
    if (CexS().SendDmaBusy == 0 || IsListEmpty(&h.DmaReady)) Internal(__LINE__, static_cast<ULONG>(CEX_STATUS_NO_QUEUE_HEAD), 0, 0);
    // The head is as its start left it (sequence, scoreboard, checksums): only its chain goes to
    // the card again.
    CexPacketDescriptor* pd = FromQueueLinks(ListFlink(&h.DmaReady));
    const ULONG chain = IsInternal(pd) ? pd->InlineDmaListPhysical : CexHost<CexDmaChain>(pd->SendDmaChain)->Physical;
    ZicApiStartSendDma(&CexAdapter(), chain);
}

void CexHandleSendDmaDoneIntr(ULONG statusBits) {
    CexState& s = CexS();
    CexListHeads& h = CexHeads();
    CexBreakpoint(4, "CexHandleSendDmaDoneIntr");
    ULONG dma = ZicApiGetSendDmaStatus(&CexAdapter());
    if (CexFistFires(CEX_FIST_SEND_DMA_DONE)) dma |= 0x2;
    if (dma & 0x2) {
        if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
            CexZicMalfunctionAtDeviceIrql(__LINE__, kFile, static_cast<ULONG>(CEX_STATUS_SEND_DMA_ERROR), dma, statusBits);
        }
        CexZicMalfunction(__LINE__, kFile, static_cast<ULONG>(CEX_STATUS_SEND_DMA_ERROR), dma, statusBits);
    }
    PLIST_ENTRY e = CexListRemoveHead(&h.DmaReady, &h.DmaReadyLock);
    if (e == nullptr) Internal(__LINE__, static_cast<ULONG>(CEX_STATUS_NO_QUEUE_HEAD), statusBits, 0);
    s.SendDmaBusy = 0;
    CexPacketDescriptor* pd = FromQueueLinks(e);
    // In dual-processor lockstep this runs on processor 1, whose queue held what its own timing
    // left there: the links it leaves in the descriptor would differ between the two CEs long
    // after the descriptor has gone back to its client.
    if (s.Mode == CEX_MODE_DUAL_LOCKSTEP) e->Flink = e->Blink = nullptr;
    if (!IsInternal(pd) && pd->SendDmaChain != 0) {
        const CexChainKind kind = (pd->DescriptorFlags & CEX_PD_OVERSIZED_CHAIN) ? CEX_CHAIN_OVERSIZED : CEX_CHAIN_SEND;
        CexReleaseDmaChain(kind, CexHost<CexDmaChain>(pd->SendDmaChain));
        pd->SendDmaChain = 0;
        pd->DescriptorFlags &= ~CEX_PD_OVERSIZED_CHAIN;
    }
    const LONG left = InterlockedDecrement(&s.InFlight);
    const bool dual = s.Mode == CEX_MODE_DUAL_LOCKSTEP;
    if (pd->DoubleBuffer != 0) {
        // The client's own pointer comes back with the copy's release (in dual-processor lockstep
        // the copy goes back to its pool on processor 0, with the boundary's send completions).
        auto* buffer = CexHost<CexPacketDescriptor>(pd->DoubleBuffer);
        const ULONG clientData = buffer->Buffers[CEX_REQUEST_DATA].Address;
        buffer->Buffers[CEX_REQUEST_DATA].Address = 0;
        if (dual) {
            pd->DoubleBuffer = 0;
            CexP1PassOnDoubleBuffer(buffer);
        } else {
            CexReleaseDoubleBuffer(pd);
        }
        pd->Buffers[CEX_REQUEST_DATA].Address = clientData;
    }
    if (dual) pd->DescriptorFlags &= ~CEX_PD_CARRIER_ENTRIES;
    if (IsInternal(pd) || CexGetPacketHeader(pd).routingWord.OneWay()) {
        if (dual) {
            CexP1SendFinished(pd);
        } else {
            CexListInsertTail(&h.SendDone, &pd->QueueLinks, &h.SendDoneLock);
            if (!s.Lockstep) KeInsertQueueDpc(&s.SendDoneDpc, nullptr, nullptr);
        }
    } else if (!s.Lockstep && !IsListEmpty(&h.SendWait)) {
        // A request's chain is free again: what waits for one goes on in the DPC.
        KeInsertQueueDpc(&s.SendDoneDpc, nullptr, nullptr);
    }
    // Processor 1 goes on with what waits for a chain or for its turn.
    if (dual) CexP1RequestSendDpc();
    if (statusBits & 8) {
        if ((left & CEX_INFLIGHT_HELD) == 0 && left != 0) {
            CexStartSendDma();
        } else if (left & CEX_INFLIGHT_HELD) {
            CexCount(CEXP_sendRequestsDelayedEngineBusy);
            // The quantum waits for the send side: it is idle now.
            if (!s.Lockstep) CexQuantumRequestSet(CEX_QR_SEND_IDLE);
        }
    } else {
        CexCount(CEXP_sendDmaNotReady);
        if (dual) CexP1AwaitSendReady();
    }
}

void CexSendDoneDpc(KDPC*, PVOID, PVOID, PVOID) {
    CexState& s = CexS();
    CexListHeads& h = CexHeads();
    CexBreakpoint(5, "CexSendDoneDpc");
    CexCount(CEXP_sendDoneDpcRuns);
    while (PLIST_ENTRY e = CexListRemoveHead(&h.SendDone, &h.SendDoneLock)) {
        CexPacketDescriptor* pd = FromQueueLinks(e);
        if (IsInternal(pd)) {
            CexCount(CEXP_sendInternalSendsCompleted);
            CexDisposeInternalPacket(pd);
        } else {
            CexCompleteOneWay(pd);
        }
        if (s.Mode != CEX_MODE_DUAL_LOCKSTEP) CexRestartSendWaitQueue();
    }
    if (s.Mode != CEX_MODE_DUAL_LOCKSTEP && !IsListEmpty(&h.SendWait)) CexRestartSendWaitQueue();
    CexCallSendCompleteCallbacks();
}

// ---- The retry pass --------------------------------------------------------------------------------

namespace {

enum class Retry { Empty, More, Blocked };

Retry RetryOne(ULONG id) {
    CexState& s = CexS();
    CexClientEntry& client = s.Clients[id];
    CexClientLists& lists = CexClientListsOf(id);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    Retry result = Retry::Empty;
    {
        Guard g(&lists.Lock);
        if (IsListEmpty(&lists.PendedSends)) {
            InterlockedAnd(&client.Flags, ~static_cast<LONG>(CEX_CLIENT_SENDS_PENDED));
        } else {
            CexPacketDescriptor* pd = FromQueueLinks(RemoveHeadList(&lists.PendedSends));
            CexCount(CEXP_sendRequestRetransmitAttempts);
            const NTSTATUS st = CexStartPacketSend(pd);
            if (st == STATUS_VLX_NO_MEMORY) {
                InsertHeadList(&lists.PendedSends, &pd->QueueLinks);
                InterlockedOr(&client.Flags, CEX_CLIENT_BLOCKED);
                CexCount(CEXP_sendRequestsRePended);
                result = Retry::Blocked;
            } else if (st != STATUS_SUCCESS) {
                CexInternalError(__LINE__, kFile, static_cast<ULONG>(st), id, 0);
            } else if (!IsListEmpty(&lists.PendedSends)) {
                result = Retry::More;
            } else {
                InterlockedAnd(&client.Flags, ~static_cast<LONG>(CEX_CLIENT_SENDS_PENDED));
            }
        }
    }
    KeLowerIrql(old);
    return result;
}

bool Retryable(const CexClientEntry& c) {
    return (c.Flags & CEX_CLIENT_SENDS_PENDED) != 0 && (c.Flags & CEX_CLIENT_BLOCKED) == 0;
}

}  // namespace

void CexRetryPendedSends() {
    CexState& s = CexS();
    CexBreakpoint(6, "CexRetryPendedSends");
    CexCount(CEXP_sendPendedProcessingRuns);
    InterlockedExchange(&s.PendedBecause, 0);
    InterlockedExchange(&s.Available, 0);

    CexClientEntry& own = s.Clients[CEX_CONTROL_CLIENT];
    InterlockedAnd(&own.Flags, ~static_cast<LONG>(CEX_CLIENT_BLOCKED));
    for (ULONG bound = 0; Retryable(own) && bound < 0x100000; ++bound) {
        if (RetryOne(CEX_CONTROL_CLIENT) != Retry::More) break;
    }

    const ULONG highest = s.AnyClientRegistered ? s.HighestClientId : 0;
    if (highest == 0) return;
    ULONG start = s.RetryStart;
    if (start < 1 || start > highest) start = 1;
    ULONG firstBlocked = 0;
    bool sentInLap = true;
    bool more = true;
    for (ULONG lap = 0; sentInLap && more; ++lap) {
        sentInLap = false;
        more = false;
        for (ULONG i = 0; i < highest; ++i) {
            const ULONG id = (start - 1 + i) % highest + 1;
            if (id == CEX_CONTROL_CLIENT || id >= CEX_CLIENT_COUNT) continue;
            CexClientEntry& c = s.Clients[id];
            if (lap == 0) InterlockedAnd(&c.Flags, ~static_cast<LONG>(CEX_CLIENT_BLOCKED));
            if (!Retryable(c)) continue;
            switch (RetryOne(id)) {
            case Retry::Blocked:
                if (firstBlocked == 0) firstBlocked = id;
                break;
            case Retry::More:
                sentInLap = true;
                more = true;
                break;
            case Retry::Empty:
                sentInLap = true;
                break;
            }
        }
    }
    s.RetryStart = firstBlocked == 0 ? 1 : firstBlocked;
    CexCount(more ? CEXP_sendRequestsPendedProcessingRunsNotCompleted : CEXP_sendRequestsPendedProcessingRunsCompleted);
}

// The quantum's statistics packet goes ahead of what waits (ordinary mode) or behind it
// (lockstep), and leaves at the quantum's secondary callback, which starts the send DMA.
void CexQueueInternalForDma(CexPacketDescriptor* pd, bool atHead) {
    CexState& s = CexS();
    CexListHeads& h = CexHeads();
    BuildInternalElement(pd);
    SetBodyChecksum(pd);
    // The head is on the adapter while a send runs: the packet goes behind it then.
    if (atHead && s.SendDmaBusy == 0) {
        CexListInsertHead(&h.DmaReady, &pd->QueueLinks, &h.DmaReadyLock);
    } else {
        CexListInsertTail(&h.DmaReady, &pd->QueueLinks, &h.DmaReadyLock);
    }
    InterlockedIncrement(&s.InFlight);
}
