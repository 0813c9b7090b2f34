// The crash-dump transport: while the CE writes a crash dump, with interrupts off and no DPC
// running, one client (the dump client, fixed by the first call) sends its requests by polling
// the adapter, and a poll collects the IOPs' answers from the receive queues, copies the data of
// one answer per request into the client's buffers and completes each request once every port it
// went to has answered. Everything runs on one processor without the transport's locks; every
// failure is fatal, and the CE resets.
#include <cstring>

#include "include/tack_list.h"
#include "include/wire.h"
#include "src/cex/cex_state.h"

namespace {

constexpr const char* kFile = "cexdumpio.c";
// Waits of the dump path, polled: a halted wait would wait for an interrupt that is never taken.
constexpr ULONG kWaitTicks = 2000;
constexpr ULONG kCondLostCommunication = 14;
constexpr ULONG kMaxData = 0x10000;
constexpr ULONG kHeaders = CEX_DUMP_HEADER_BYTES;  // control word, PacketHeader, TransactionHeader
constexpr ULONG kSourceFailed = 0x2;               // the entry's message failed while it arrived
constexpr UCHAR kDslClient = 17;
// A priority FIFO holds far fewer: the discard always ends.
constexpr ULONG kMostPriorityMessages = 256;

[[noreturn]] void Fatal(USHORT line, NTSTATUS st, ULONG w1, ULONG w2) {
    CexInternalErrorAtHighIrql(line, kFile, static_cast<ULONG>(st), w1, w2);
}

ULONG ActivePorts() { return CexS().ActivePortMask & 3; }
ULONG ReceiveCondition(ULONG port) { return port == 1 ? 2 : 3; }

CexDumpBlock& Block() {
    CexDumpBlock* b = CexHost<CexDumpBlock>(CexS().Dump.Block);
    if (b == nullptr) Fatal(__LINE__, STATUS_VLX_NO_PACKET_RESOURCES, 0, 0);
    return *b;
}

CexPacketDescriptor* FromReceiveLinks(PLIST_ENTRY e) { return CONTAINING_RECORD(e, CexPacketDescriptor, ReceiveLinks); }

// Priority messages are not served during a dump: each pending one is read and dropped.
void DiscardPriorityMessages() {
    ZIC_ADAPTER* a = &CexAdapter();
    PUCHAR buffer = CexHost<UCHAR>(CexS().MessageBuffers[1]);
    for (ULONG n = 0; n < kMostPriorityMessages && ZicApiTestCondition(a, ZIC_COND_PRIORITY); ++n) {
        ULONG length = 0;
        if (ZicApiReadPriorityMessage(a, buffer, CEX_PRIORITY_BUFFER_BYTES, &length) != STATUS_SUCCESS) break;
    }
}

void Wait(USHORT line, ULONG condition, NTSTATUS fatal) {
    const NTSTATUS st = ZicApiWaitConditionPolled(&CexAdapter(), condition, kWaitTicks);
    if (st != STATUS_SUCCESS) Fatal(line, fatal == 0 ? st : fatal, condition, static_cast<ULONG>(st));
}

// The stamp every message to all active ports takes: the compared stream's sequence in word 6,
// advanced past it (after 0xFFFFFFFF comes 1), shared with the normal send path.
void StampSequence(PacketHeader& h) {
    CexState& s = CexS();
    const ULONG sequence = s.PacketSequence == 0 ? 1 : s.PacketSequence;
    h.word6 = sequence;
    s.PacketSequence = sequence == 0xFFFFFFFF ? 1 : sequence + 1;
    s.Clients[CEX_CONTROL_CLIENT].Sequence = s.PacketSequence;
}

// ---- Sending -------------------------------------------------------------------------------------

// The checks of a request, each fatal: a transaction whose lengths agree and fit its buffers, and
// (for one answered) a response message buffer that holds the request's data 1, which the copy of
// the answer writes there.
void Check(const CexPacketDescriptor* pd, const PacketHeader& h, const TransactionHeader& t) {
    const CexBufferDescriptor* b = pd->Buffers;
    if (h.kind != PACKET_KIND_TRANSACTION) Fatal(__LINE__, STATUS_VLX_UNSUPPORTED_FUNCTION, h.kind, 0);
    const ULONGLONG sum = static_cast<ULONGLONG>(t.data1Length) + t.data2Length + TransactionHeader::kSize;
    if (h.length != sum) Fatal(__LINE__, STATUS_VLX_UNSUPPORTED_FUNCTION, h.length, t.data1Length);
    if (t.data1Length > b[CEX_REQUEST_MESSAGE].Length) {
        Fatal(__LINE__, STATUS_VLX_UNSUPPORTED_FUNCTION, t.data1Length, b[CEX_REQUEST_MESSAGE].Length);
    }
    if (t.data2Length > b[CEX_REQUEST_DATA].Length || t.data2Length > kMaxData) {
        Fatal(__LINE__, STATUS_VLX_UNSUPPORTED_FUNCTION, t.data2Length, b[CEX_REQUEST_DATA].Length);
    }
    if (!h.routingWord.OneWay() && b[CEX_RESPONSE_MESSAGE].Length < t.data1Length) {
        Fatal(__LINE__, STATUS_VLX_UNSUPPORTED_FUNCTION, t.data1Length, b[CEX_RESPONSE_MESSAGE].Length);
    }
}

// The send chain: the 76 header bytes from the send header buffer, data 1, data 2, and the bytes
// that round the message up to whole words (the descriptor's zero word); the end mark on the last.
void BuildSendChain(CexPacketDescriptor* pd, const PacketHeader& h, const TransactionHeader& t, CexDmaChain* chain) {
    CexDumpBlock& block = Block();
    std::memcpy(block.SendHeader, &pd->ControlWord, kHeaders);
    PUCHAR cursor = CexHost<UCHAR>(chain->Address);
    ULONG remaining = chain->ElementCount;
    NTSTATUS st = ZicApiBuildDmaEntries(&CexAdapter(), reinterpret_cast<ULONG_PTR>(block.SendHeader), kHeaders,
                                        ZIC_DMA_VIRTUAL, &cursor, &remaining, ZIC_DMA_ANY_ALIGNMENT, FALSE);
    if (st == STATUS_SUCCESS && t.data1Length != 0) {
        st = CexAddBufferDmaEntries(pd->Buffers[CEX_REQUEST_MESSAGE], t.data1Length, &cursor, &remaining);
    }
    if (st == STATUS_SUCCESS && t.data2Length != 0) {
        st = CexAddBufferDmaEntries(pd->Buffers[CEX_REQUEST_DATA], t.data2Length, &cursor, &remaining);
    }
    const ULONG message = 4 + ((h.length + static_cast<ULONG>(PacketHeader::kSize) + 3) & ~3u);
    const ULONG pad = message - (kHeaders + t.data1Length + t.data2Length);
    pd->Reserved = 0;
    if (st == STATUS_SUCCESS && pad != 0) {
        st = ZicApiBuildDmaEntries(&CexAdapter(), reinterpret_cast<ULONG_PTR>(&pd->Reserved), pad, ZIC_DMA_VIRTUAL,
                                   &cursor, &remaining, ZIC_DMA_ANY_ALIGNMENT, FALSE);
    }
    if (st == STATUS_ZICAPI_BUFFER_TOO_SMALL) Fatal(__LINE__, STATUS_VLX_NO_PACKET_RESOURCES, chain->ElementCount, message);
    if (st != STATUS_SUCCESS) Fatal(__LINE__, st, t.data1Length, t.data2Length);
    wire::StoreU32(cursor - 4, wire::LoadU32(cursor - 4) | 0x80000000u);
}

// ---- Answers -------------------------------------------------------------------------------------

bool HasBuffer(const CexBufferDescriptor& b) { return b.Kind != 0 && b.Address != 0 && b.Length != 0; }

// Copies an accepted answer: its 76 header bytes over the descriptor's frame, the request's data 1
// length of it into the response message buffer, the rest into the response data buffer. The copy
// takes the message's own bytes (control word, PacketHeader and the body in whole words).
void CopyAnswer(ULONG port, CexPacketDescriptor* pd, const PacketHeader& h, ULONG packet, ULONG bits) {
    CexState& s = CexS();
    CexDumpBlock& block = Block();
    ZIC_ADAPTER* a = &CexAdapter();
    auto* list = CexHost<CexRcvDmaList>(s.Dump.RcvList);
    auto* chain = CexHost<CexDmaChain>(s.Dump.RcvChain);
    ZicDmaList z;
    NTSTATUS st = ZicApiInitDmaList(a, &z, port, MmCeHostFromGuest(list->ListAddress, CEX_RCV_DMA_LIST_BYTES),
                                    CEX_RCV_DMA_LIST_BYTES);
    if (st != STATUS_SUCCESS) Fatal(__LINE__, st, port, 0);

    const ULONGLONG bytes = 4 + PacketHeader::kSize + ((static_cast<ULONGLONG>(h.length) + 3) & ~3ull);
    // No message is larger than its queue's window.
    if (bytes > ZIC_WINDOW_SIZE) Fatal(__LINE__, STATUS_VLX_BUFFER_TOO_SMALL, h.length, port);
    const ULONG total = static_cast<ULONG>(bytes);
    const ULONG data1 = CexGetTransactionHeader(pd).data1Length;
    const ULONG toHeader = total < kHeaders ? total : kHeaders;
    const ULONG afterHeader = total - toHeader;
    const ULONG toMessage = afterHeader < data1 ? afterHeader : data1;
    const ULONG rest = (afterHeader - toMessage + 3) & ~3u;
    const CexBufferDescriptor& message = pd->Buffers[CEX_RESPONSE_MESSAGE];
    const CexBufferDescriptor& data = pd->Buffers[CEX_RESPONSE_DATA];
    // The send's check makes the message buffer hold data 1; the data buffer must hold the rest.
    if (toMessage > message.Length) Fatal(__LINE__, STATUS_VLX_BUFFER_TOO_SMALL, toMessage, message.Length);
    if (rest != 0 && (!HasBuffer(data) || data.Length < rest)) Fatal(__LINE__, STATUS_VLX_BUFFER_TOO_SMALL, rest, data.Length);

    PUCHAR cursor = CexHost<UCHAR>(chain->Address);
    ULONG remaining = chain->ElementCount;
    st = ZicApiBuildDmaEntries(a, reinterpret_cast<ULONG_PTR>(block.ReceiveHeader), toHeader, ZIC_DMA_VIRTUAL, &cursor,
                               &remaining, ZIC_DMA_ANY_ALIGNMENT, FALSE);
    if (st == STATUS_SUCCESS && toMessage != 0) st = CexAddBufferDmaEntries(message, toMessage, &cursor, &remaining);
    if (st == STATUS_SUCCESS && rest != 0) st = CexAddBufferDmaEntries(data, rest, &cursor, &remaining);
    if (st != STATUS_SUCCESS) Fatal(__LINE__, st, port, total);
    wire::StoreU32(cursor - 4, wire::LoadU32(cursor - 4) | 0x80000000u);

    st = ZicApiAddDmaSegment(&z, chain->Physical, packet, bits, 0, total, nullptr);
    if (st != STATUS_SUCCESS) Fatal(__LINE__, st, port, total);
    ZicApiEndDmaList(&z);
    // A done mark left from an earlier copy would end the wait before this one's bytes are in.
    const ULONG done = port == 1 ? 0x2 : 0x4;
    ZicApiAckInterrupts(a, done);
    st = ZicApiStartDmaList(a, &z);
    if (st != STATUS_SUCCESS) Fatal(__LINE__, st, port, total);
    Wait(__LINE__, port == 1 ? 8 : 9, 0);
    ZicApiAckInterrupts(a, done);
    std::memcpy(&pd->ControlWord, block.ReceiveHeader, toHeader);
    CexCount(port == 1 ? CEXP_rcvPort1BytesDmaed : CEXP_rcvPort2BytesDmaed, static_cast<LONG>(total));
}

// The one-entry tack list of a completed request, sent once the send DMA is free.
void SendTack(const CexPacketDescriptor* request) {
    CexState& s = CexS();
    auto* pd = CexHost<CexPacketDescriptor>(s.Dump.TackPd);
    TackListWriter w(std::span<std::uint8_t>(pd->Transaction, TackListWriter::kBufferSize));
    TackListEntry e;
    e.type = TACK_ENTRY_REQUEST;
    e.marks = ActivePorts() << 12;
    e.xrn = CexGetPacketHeader(request).xrn;
    if (w.Append(e) != STATUS_SUCCESS) Fatal(__LINE__, STATUS_VLX_NO_PACKET_RESOURCES, 0, 0);
    PacketHeader h;
    h.kind = PACKET_KIND_TACK_LIST;
    h.length = static_cast<ULONG>(w.size());
    h.xrn = Xrn{kDslClient, CEX_CONTROL_CLIENT, 0, CexNextControlSequence()};
    StampSequence(h);
    h.bodyChecksum = s.ChecksumsOff ? 0 : ZicApiChecksum(pd->Transaction, h.length, nullptr, 0, nullptr, 0);
    h.SealHeaderChecksum();
    CexSetPacketHeader(pd, h);
    const ULONG body = h.length + static_cast<ULONG>(PacketHeader::kSize);
    NTSTATUS st = ZicApiMakeControlWord(&pd->ControlWord, 6, 8, body, 0);
    if (st != STATUS_SUCCESS) Fatal(__LINE__, st, body, 0);
    CexDumpWaitForSendDma();
    PUCHAR cursor = CexHost<UCHAR>(pd->InlineDmaList);
    ULONG remaining = 1;
    const ULONG bytes = 4 + ((body + 3) & ~3u);
    st = ZicApiBuildDmaEntries(&CexAdapter(), reinterpret_cast<ULONG_PTR>(&pd->ControlWord), bytes, ZIC_DMA_VIRTUAL,
                               &cursor, &remaining, ZIC_DMA_ANY_ALIGNMENT, TRUE);
    if (st != STATUS_SUCCESS) Fatal(__LINE__, st, bytes, 0);
    ZicApiStartSendDma(&CexAdapter(), pd->InlineDmaListPhysical);
}

void Complete(CexPacketDescriptor* pd) {
    CexState& s = CexS();
    CexClientEntry& client = s.Clients[s.Dump.Client];
    RemoveEntryList(&pd->ReceiveLinks);
    pd->TransportStatus = 0;
    pd->ScoreboardEntry |= CEX_DUMP_COMPLETE;
    SendTack(pd);
    ++client.HeldCompletionCount;
    ++s.Dump.Completions;
    if (client.ReceiveList != 0) InsertTailList(CexHost<LIST_ENTRY>(client.ReceiveList), &pd->CompletionLinks);
}

// One receive-queue entry: its credits counted, then matched against the pending requests of the
// dump client. The client id, port and lengths come from an IOP: each is checked before use.
void MatchAnswer(ULONG port, const UCHAR* entry, ULONG packet, ULONG bits) {
    CexState& s = CexS();
    if (!PacketHeaderChecksumValid(std::span<const std::uint8_t>(entry + 4, PacketHeader::kSize))) return;
    PacketHeader h;
    PacketHeader::Decode(std::span<const std::uint8_t>(entry + 4, PacketHeader::kSize), &h);
    if (h.kind != PACKET_KIND_TRANSACTION) return;
    if (h.word5 != 0) CexDumpAddPiggybackedCredit(port, h);
    const ULONG requester = h.xrn.sourceClientId;
    if (s.Dump.ClientFixed == 0 || requester != s.Dump.Client) {
        // Another client's answer: it is not delivered during the dump. A client outside the
        // table is left alone.
        if (requester < CEX_CLIENT_COUNT) s.Clients[requester].HeldCompletionCount = 0;
        return;
    }
    CexDumpBlock& block = Block();
    CexPacketDescriptor* pd = nullptr;
    for (PLIST_ENTRY l = ListFlink(&block.Pending); l != &block.Pending; l = ListFlink(l)) {
        CexPacketDescriptor* candidate = FromReceiveLinks(l);
        const Xrn x = CexGetPacketHeader(candidate).xrn;
        if (x.Word0() == h.xrn.Word0() && x.sequence == h.xrn.sequence) {
            pd = candidate;
            break;
        }
    }
    if (pd == nullptr) return;
    const ULONG bit = 1u << (port - 1);
    if ((pd->ScoreboardEntry & (bit << CEX_DUMP_OWED_SHIFT)) == 0) return;
    pd->ScoreboardEntry |= bit << CEX_DUMP_ANSWERED_SHIFT;
    const ULONG responding = port == 1 ? 0x10000u : 0x20000u;
    if ((h.routingWord.value & responding) != 0 && (pd->ScoreboardEntry & CEX_DUMP_DATA_ACCEPTED) == 0) {
        pd->ScoreboardEntry |= CEX_DUMP_DATA_ACCEPTED;
        CopyAnswer(port, pd, h, packet, bits);
    }
    const ULONG owed = (pd->ScoreboardEntry >> CEX_DUMP_OWED_SHIFT) & 3;
    const ULONG answered = (pd->ScoreboardEntry >> CEX_DUMP_ANSWERED_SHIFT) & 3;
    if (answered == owed) Complete(pd);
}

// One port's queue, restarted and walked from its start; the read pointer then passes the last
// entry walked, so that the next restart hands those back.
void WalkQueue(ULONG port) {
    CexState& s = CexS();
    ZIC_ADAPTER* a = &CexAdapter();
    NTSTATUS st = ZicApiRestartReceiveQueue(a, port);
    if (st != STATUS_SUCCESS) Fatal(__LINE__, st, port, 0);
    Wait(__LINE__, port == 1 ? ZIC_COND_RQ1_RESTARTED : ZIC_COND_RQ2_RESTARTED, 0);
    PUCHAR cursor = nullptr;
    ULONG lastEnd = 0;
    for (ULONG n = 0; n <= CEX_RECEIVE_QUEUE_BYTES / ZIC_RECEIVE_ENTRY_BYTES; ++n) {
        ULONG packet = 0, end = 0, bits = 0;
        PULONG entry = nullptr;
        st = ZicApiGetReceiveEntry(a, port, &cursor, &packet, &end, &entry, &bits);
        if (st == STATUS_ZICAPI_NOTHING_THERE) break;
        if (st != STATUS_SUCCESS) Fatal(__LINE__, st, port, n);
        lastEnd = end;
        ++s.Dump.Entries;
        CexCount(port == 1 ? CEXP_rcvPort1ScanEntriesProcessed : CEXP_rcvPort2ScanEntriesProcessed);
        CexBreakpoint(8, "scan buffer processing");
        if (bits & kSourceFailed) continue;
        MatchAnswer(port, reinterpret_cast<const UCHAR*>(entry), packet, bits);
    }
    if (lastEnd != 0) {
        st = ZicApiSetReceiveQueueReadPointer(a, port, lastEnd);
        if (st != STATUS_SUCCESS) Fatal(__LINE__, st, port, lastEnd);
    }
}

}  // namespace

// ---- The start's preparation -------------------------------------------------------------------------

NTSTATUS CexDumpPrepare() {
    CexState& s = CexS();
    CexDumpState& d = s.Dump;
    if (d.Prepared != 0) CexDumpRelease();
    std::memset(&d, 0, sizeof d);
    auto* block = static_cast<CexDumpBlock*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CexDumpBlock), CEX_POOL_TAG));
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(block, 0, sizeof *block);
    InitializeListHead(&block->Pending);
    PMDL send = IoAllocateMdl(block->SendHeader, kHeaders, FALSE, FALSE, nullptr);
    PMDL receive = send == nullptr ? nullptr : IoAllocateMdl(block->ReceiveHeader, kHeaders, FALSE, FALSE, nullptr);
    if (receive == nullptr) {
        if (send != nullptr) IoFreeMdl(send);
        ExFreePool(block);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MmBuildMdlForNonPagedPool(send);
    MmBuildMdlForNonPagedPool(receive);
    d.Block = MmCeGuestAddress(block);
    d.SendMdl = MmCeGuestAddress(send);
    d.ReceiveMdl = MmCeGuestAddress(receive);
    d.Prepared = 1;
    CexCount(CEXG_nonPagedPoolBytes, static_cast<LONG>(sizeof(CexDumpBlock)));
    return STATUS_SUCCESS;
}

void CexDumpRelease() {
    CexDumpState& d = CexS().Dump;
    if (d.Prepared == 0) return;
    IoFreeMdl(CexHost<MDL>(d.SendMdl));
    IoFreeMdl(CexHost<MDL>(d.ReceiveMdl));
    ExFreePool(CexHost<CexDumpBlock>(d.Block));
    std::memset(&d, 0, sizeof d);
}

// ---- The exports ---------------------------------------------------------------------------------------

NTSTATUS VlxCex_DumpSendPacket(CexPacketDescriptor* pd) {
    CexState& s = CexS();
    CexDumpState& d = s.Dump;
    ZIC_ADAPTER* a = &CexAdapter();
    d.StateWord |= CEX_DUMP_MODE;
    if (pd == nullptr) Fatal(__LINE__, STATUS_VLX_UNSUPPORTED_FUNCTION, 0, 0);
    PacketHeader h = CexGetPacketHeader(pd);
    const TransactionHeader t = CexGetTransactionHeader(pd);
    if (d.ClientFixed == 0) {
        const ULONG source = h.xrn.sourceClientId;
        if (s.AnyClientRegistered == 0 || source > s.HighestClientId || source >= CEX_CLIENT_COUNT ||
            (s.Clients[source].Flags & CEX_CLIENT_REGISTERED) == 0) {
            Fatal(__LINE__, STATUS_VLX_CLIENT_NOT_REGISTERED, source, 0);
        }
        d.Client = source;
        d.ClientFixed = 1;
    }
    if (ZicApiTestCondition(a, kCondLostCommunication)) CexResetSequence();
    if (d.SendChain == 0) {
        CexDmaChain* chain = CexTakeDmaChain(CEX_CHAIN_SEND);
        if (chain == nullptr) Fatal(__LINE__, STATUS_VLX_NO_PACKET_RESOURCES, 0, 0);
        d.SendChain = MmCeGuestAddress(chain);
    }
    DiscardPriorityMessages();
    Check(pd, h, t);
    pd->SendState = CEX_SEND_ALL_ACTIVE;

    // Credit, whatever the client, on the SCSI class's record; without it the answers still due
    // bring it back.
    LONG tier = CexDumpChargeCredit(pd);
    while (tier < 0) {
        for (ULONG port = 1; port <= 2; ++port) {
            if ((ActivePorts() & (1u << (port - 1))) == 0 || ZicApiTestCondition(a, ReceiveCondition(port))) continue;
            Wait(__LINE__, ReceiveCondition(port), STATUS_VLX_NO_PACKET_RESOURCES);
        }
        VlxCex_DumpPollResponse();
        tier = CexDumpChargeCredit(pd);
    }
    pd->CreditTier = static_cast<ULONG>(tier);

    if (!h.routingWord.OneWay()) {
        pd->ScoreboardEntry = ActivePorts() << CEX_DUMP_OWED_SHIFT;
        InsertHeadList(&Block().Pending, &pd->ReceiveLinks);
    }
    h.routingWord.value = (h.routingWord.value & ~(ROUTING_TACK_REQUESTED | 0x7000u | 0x70000u)) | (ActivePorts() << 12);
    const ULONG flags = 1u | ((static_cast<ULONG>(tier) & 3) << 2);
    NTSTATUS st = ZicApiMakeControlWord(&pd->ControlWord, 6, 8, h.length + static_cast<ULONG>(PacketHeader::kSize), flags);
    if (st != STATUS_SUCCESS) Fatal(__LINE__, st, h.length, flags);
    StampSequence(h);
    h.SealHeaderChecksum();
    CexSetPacketHeader(pd, h);

    CexDumpWaitForSendDma();
    auto* chain = CexHost<CexDmaChain>(d.SendChain);
    BuildSendChain(pd, h, t, chain);
    pd->TransportStatus = static_cast<ULONG>(STATUS_VLX_PACKET_QUEUED);
    ZicApiStartSendDma(a, chain->Physical);
    ++d.Sends;
    CexCount(CEXP_sendNormalRequestsTransmitted);
    return STATUS_SUCCESS;
}

void VlxCex_DumpPollResponse() {
    CexState& s = CexS();
    CexDumpState& d = s.Dump;
    ZIC_ADAPTER* a = &CexAdapter();
    d.StateWord |= CEX_DUMP_MODE;
    if (d.RcvList == 0) {
        CexRcvDmaList* list = CexTakeRcvDmaList(1);
        if (list == nullptr) list = CexTakeRcvDmaList(2);
        if (list == nullptr) Fatal(__LINE__, STATUS_VLX_NO_MEMORY, 0, 0);
        d.RcvList = MmCeGuestAddress(list);
    }
    if (d.RcvChain == 0) {
        CexDmaChain* chain = CexTakeDmaChain(CEX_CHAIN_RECEIVE);
        if (chain == nullptr) Fatal(__LINE__, STATUS_VLX_NO_MEMORY, 1, 0);
        d.RcvChain = MmCeGuestAddress(chain);
    }
    if (d.TackPd == 0) {
        CexPacketDescriptor* tack = CexTakeInternalPD();
        if (tack == nullptr) Fatal(__LINE__, STATUS_VLX_NO_MEMORY, 2, 0);
        d.TackPd = MmCeGuestAddress(tack);
    }
    if (ZicApiTestCondition(a, kCondLostCommunication)) Fatal(__LINE__, STATUS_VLX_NO_PACKET_RESOURCES, kCondLostCommunication, 0);
    DiscardPriorityMessages();
    // Before the first send no client is fixed, and no answer is the dump's.
    CexClientEntry* client = d.ClientFixed ? &s.Clients[d.Client] : nullptr;
    if (client != nullptr) client->HeldCompletionCount = 0;
    const ULONG completions = d.Completions;
    for (ULONG port = 1; port <= 2; ++port) {
        if ((ActivePorts() & (1u << (port - 1))) == 0 || !ZicApiTestCondition(a, ReceiveCondition(port))) continue;
        WalkQueue(port);
    }
    // The last tack list has left before the poll returns: the dump may end with it, and the CE
    // resets then.
    if (d.Completions != completions) CexDumpWaitForSendDma();
    if (client != nullptr && client->HeldCompletionCount != 0) {
        if (client->ReceiveCallback != nullptr) client->ReceiveCallback(client->ReceiveContext);
        client->HeldCompletionCount = 0;
    }
}
