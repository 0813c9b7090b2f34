// The send path as the IOPs and the clients see it: what a request looks like on the link, one
// send DMA at a time in link order, one-way completion, waiting for scoreboard entries and DMA
// chains, the retry pass, and pre-posted requests armed by their carrier.
#include <gtest/gtest.h>

#include <cstring>

#include "include/checksum.h"
#include "include/wire.h"
#include "src/cex/tests/cex_fixture.h"

namespace {

using namespace cextest;

// A client's buffers and what its callbacks saw, in the CE's memory.
struct Client {
    TestClient lists;
    ULONG sendCalls;
    ULONG receiveCalls;
    UCHAR message[512];
    UCHAR responseMessage[512];
    UCHAR data[2048];
    UCHAR responseData[2048];
};

void OnSend(ULONG context) { ++CexHost<Client>(context)->sendCalls; }
void OnReceive(ULONG context) { ++CexHost<Client>(context)->receiveCalls; }

Client* NewClient(UCHAR id) {
    return NewRegisteredClient<Client>(id, &OnReceive, &OnSend);
}

// A request (or one-way message) of client `id` with `data1` message bytes and `data2` data bytes
// filled from `fill`.
CexPacketDescriptor* Request(Client* c, UCHAR id, ULONG sequence, bool oneWay, ULONG data1, ULONG data2,
                             UCHAR fill = 0x40) {
    CexPacketDescriptor* pd = VlxCex_AllocatePacketDescriptor();
    for (ULONG i = 0; i < data1; ++i) c->message[i] = static_cast<UCHAR>(fill + i);
    for (ULONG i = 0; i < data2; ++i) c->data[i] = static_cast<UCHAR>(fill * 3 + i);
    PacketHeader h;
    h.kind = PACKET_KIND_TRANSACTION;
    h.length = 36 + data1 + data2;
    h.xrn = Xrn{14, id, 0, sequence};
    // The client leaves whatever it likes in the words the transport fills.
    h.routingWord.value = (oneWay ? ROUTING_ONE_WAY : 0) | ROUTING_TACK_REQUESTED | 0x77000u | 0x05u;
    h.word6 = 0xDEAD;
    CexSetPacketHeader(pd, h);
    TransactionHeader t;
    t.transactionMessageId = 2;
    t.data1Length = data1;
    t.data2Length = data2;
    t.responseData2Capacity = oneWay ? 0 : 256;
    CexSetTransactionHeader(pd, t);
    pd->Buffers[CEX_REQUEST_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->message), 512, {0, 0}};
    pd->Buffers[CEX_REQUEST_DATA] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->data), 2048, {0, 0}};
    if (!oneWay) {
        pd->Buffers[CEX_RESPONSE_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->responseMessage), 512, {0, 0}};
        pd->Buffers[CEX_RESPONSE_DATA] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->responseData), 2048, {0, 0}};
    }
    return pd;
}

bool AllCompleted(const std::vector<CexPacketDescriptor*>& pds) {
    for (const CexPacketDescriptor* pd : pds) {
        if (pd->TransportStatus != 0) return false;
    }
    return true;
}

struct Wire {
    ULONG controlWord = 0;
    PacketHeader header;
    TransactionHeader transaction;
    std::vector<std::uint8_t> body;  // from the TransactionHeader on, the header's length of it
};

Wire Parse(const std::vector<std::uint8_t>& m) {
    Wire w;
    EXPECT_GE(m.size(), 4 + 36 + 36u);
    if (m.size() < 76) return w;
    w.controlWord = wire::LoadU32(m.data());
    PacketHeader::Decode(std::span<const std::uint8_t>(m.data() + 4, 36), &w.header);
    TransactionHeader::Decode(std::span<const std::uint8_t>(m.data() + 40, 36), &w.transaction);
    const std::size_t body = std::min<std::size_t>(w.header.length, m.size() - 40);
    w.body.assign(m.begin() + 40, m.begin() + 40 + static_cast<std::ptrdiff_t>(body));
    return w;
}

class CexSend : public CexSystem {
protected:
    explicit CexSend(std::uint64_t seed = 1) : CexSystem(seed) {}
    // Lets the sends go out and the IOP ends take them: until nothing is on the DMA-ready queue
    // (at most 2 ms: a lockstep CE of these tests finishes its sends without the send-done
    // interrupt), then until no frame is on any cable, either way.
    void Settle() {
        RunUntil([&] {
            LONG inFlight = 1;
            OnCe([&] { inFlight = CexS().InFlight & 0x3FFFFFFF; });
            return inFlight == 0;
        }, 2 * sim::kNsPerMs);
        ASSERT_TRUE(RunUntil([&] { return CablesQuiet(); }));
    }
};

// A request and a one-way message leave as the transport builds them, byte for byte, at the IOPs
// its send state names: the control word's command, selector, flags and length; the RoutingWord's
// transport bits; the packet sequence in word 6 (advanced only by a message to every active
// port); both checksums.
TEST_F(CexSend, MessagesLeaveAsBuiltForEachSendState) {
    BuildCex(CEX_MODE_ORDINARY);
    Client* c = nullptr;
    OnCe([&] { c = NewClient(10); });
    struct Case {
        ULONG sendState;
        bool oneWay;
        ULONG data1, data2;
        ULONG dataKind;
        bool toIop[2];
    };
    const Case cases[] = {
        {CEX_SEND_ALL_ACTIVE, false, 64, 128, CEX_BUFFER_VIRTUAL, {true, true}},
        {CEX_SEND_ALL_ACTIVE, true, 20, 0, CEX_BUFFER_VIRTUAL, {true, true}},
        {CEX_SEND_PORT1, false, 8, 301, CEX_BUFFER_VIRTUAL, {true, false}},
        {CEX_SEND_PORT2, true, 0, 33, CEX_BUFFER_VIRTUAL, {false, true}},
        // Data that is not a kernel virtual address: no body checksum.
        {CEX_SEND_ALL_ACTIVE, true, 16, 64, CEX_BUFFER_PHYSICAL, {true, true}},
    };
    ULONG sequence = 100;
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "state " << std::hex << k.sendState << " oneWay " << k.oneWay << " data2 "
                                        << std::dec << k.data2 << " kind " << k.dataKind);
        std::vector<std::uint8_t> expectedBody;
        ULONG packetSequence = 0;
        ULONG expectedBodySum = 0;
        OnCe([&] {
            CexPacketDescriptor* pd = Request(c, 10, ++sequence, k.oneWay, k.data1, k.data2);
            if (k.dataKind == CEX_BUFFER_PHYSICAL) {
                pd->Buffers[CEX_REQUEST_DATA].Kind = CEX_BUFFER_PHYSICAL;
                pd->Buffers[CEX_REQUEST_DATA].Address = CexTranslateAddress(c->data);
            }
            const auto th = CexGetTransactionHeader(pd).ToBytes();
            expectedBody.assign(th.begin(), th.end());
            expectedBody.insert(expectedBody.end(), c->message, c->message + k.data1);
            expectedBody.insert(expectedBody.end(), c->data, c->data + k.data2);
            expectedBodySum = k.dataKind == CEX_BUFFER_VIRTUAL ? ZeroSumChecksum(expectedBody) : 0;
            packetSequence = CexS().PacketSequence;
            pd->SendState = k.sendState;
            ASSERT_EQ(CexProcessSendPacket(pd), STATUS_SUCCESS);
        });
        Settle();
        // Only the compared stream (every active port) moves the sequence on.
        OnCe([&] { EXPECT_EQ(CexS().PacketSequence, packetSequence + (k.sendState == CEX_SEND_ALL_ACTIVE ? 1 : 0)); });
        for (int i = 1; i <= 2; ++i) {
            const auto got = ReceivedAt(i);
            if (!k.toIop[i - 1]) {
                EXPECT_TRUE(got.empty()) << "IOP" << i;
                continue;
            }
            ASSERT_EQ(got.size(), 1u) << "IOP" << i;
            const Wire w = Parse(got[0]);
            const ULONG selector = k.sendState == CEX_SEND_PORT1 ? 1 : k.sendState == CEX_SEND_PORT2 ? 2 : 8;
            const ULONG length = 36 + 36 + k.data1 + k.data2;
            // The IOP's card marks what came to one port alone as command 5 (not compared).
            const ULONG command = selector == 8 ? 6 : 5;
            EXPECT_EQ(w.controlWord, (((command << 4 | selector) << 8 | 1u) << 16) | ((length + 3) / 4));
            EXPECT_EQ(w.header.routingWord.value, ((k.oneWay ? ROUTING_ONE_WAY : 0) | 0x05u | 0x3000u));
            EXPECT_EQ(w.header.word6, packetSequence);
            EXPECT_EQ(w.header.bodyChecksum, expectedBodySum);
            EXPECT_TRUE(w.header.HeaderChecksumValid());
            EXPECT_EQ(w.body, expectedBody);
        }
    }
}

// The packet sequence is one counter for every client, 0xFFFFFFFF followed by 1; a burst of
// one-way messages of two clients on a two-processor CE leaves one DMA at a time in the order
// queued, and each completes once with status 0 and one callback per client per pass.
TEST_F(CexSend, OneWayBurstLeavesInOrderOneDmaAtATimeAndCompletes) {
    BuildCex(CEX_MODE_ORDINARY, true, {}, 2);
    Client* a = nullptr;
    Client* b = nullptr;
    constexpr ULONG kEach = 60;
    std::vector<CexPacketDescriptor*> sent;
    OnCe([&] {
        a = NewClient(10);
        b = NewClient(11);
        CexS().PacketSequence = 0xFFFFFFFF - 3;
        for (ULONG i = 0; i < kEach; ++i) {
            for (Client* c : {a, b}) {
                CexPacketDescriptor* pd = Request(c, c == a ? 10 : 11, i + 1, true, 16, 100 + i);
                ASSERT_EQ(VlxCex_SendPacket(pd), STATUS_SUCCESS);
                sent.push_back(pd);
            }
        }
    });
    ASSERT_TRUE(RunUntil([&] { return AllCompleted(sent); }));
    EXPECT_EQ(ce_[1].card->counters().sendWhileBusy, 0u);
    for (int i = 1; i <= 2; ++i) {
        const auto got = ReceivedAt(i);
        ASSERT_EQ(got.size(), 2 * kEach) << "IOP" << i;
        ULONG expected = 0xFFFFFFFF - 3;
        for (std::size_t k = 0; k < got.size(); ++k) {
            const Wire w = Parse(got[k]);
            EXPECT_EQ(w.header.word6, expected) << k;
            expected = expected == 0xFFFFFFFF ? 1 : expected + 1;
            EXPECT_EQ(w.header.xrn.sourceClientId, k % 2 == 0 ? 10 : 11);
            EXPECT_EQ(w.header.xrn.sequence, k / 2 + 1);
        }
    }
    OnCe([&] {
        EXPECT_EQ(ListLength(&a->lists.sendList), kEach);
        EXPECT_EQ(ListLength(&b->lists.sendList), kEach);
    });
    EXPECT_GE(a->sendCalls, 1u);
    EXPECT_LE(a->sendCalls, kEach);
    EXPECT_EQ(Counter("sendClientSendsCompleted"), 2 * kEach);
}

// A request does not complete at its send-done: it waits in the scoreboard, armed for both ports.
// A client that rewrites its buffers once a one-way message completed never changes what left.
TEST_F(CexSend, RequestWaitsArmedAndCompletedBuffersAreFree) {
    BuildCex(CEX_MODE_ORDINARY);
    Client* c = nullptr;
    CexPacketDescriptor* request = nullptr;
    CexPacketDescriptor* oneWay = nullptr;
    OnCe([&] {
        c = NewClient(10);
        request = Request(c, 10, 1, false, 32, 64);
        ASSERT_EQ(VlxCex_SendPacket(request), STATUS_SUCCESS);
    });
    Settle();
    OnCe([&] {
        EXPECT_EQ(request->TransportStatus, 0x07D00001u);
        auto* e = CexHost<CexScoreboardEntry>(request->ScoreboardEntry);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Flags & 0x1E00u, 0x1E00u) << "sent to and owed by both ports";
        EXPECT_EQ(c->receiveCalls, 0u);
        EXPECT_EQ(CexS().InFlight, 0);
        oneWay = Request(c, 10, 2, true, 32, 64, 0x11);
        ASSERT_EQ(VlxCex_SendPacket(oneWay), STATUS_SUCCESS);
    });
    ASSERT_TRUE(RunUntil([&] { return c->sendCalls == 1; }));
    OnCe([&] {
        EXPECT_EQ(oneWay->TransportStatus, 0u);
        std::memset(c->data, 0xEE, sizeof c->data);
    });
    Settle();
    for (int i = 1; i <= 2; ++i) {
        const auto got = ReceivedAt(i);
        ASSERT_EQ(got.size(), 2u);
        const Wire w = Parse(got[1]);
        EXPECT_EQ(w.body[36 + 32], static_cast<UCHAR>(0x11 * 3)) << "the message as it was when sent";
        EXPECT_EQ(w.header.bodyChecksum, ZeroSumChecksum(w.body));
    }
}

// With RedirScoreboardEntries reached requests pend and the send answers 0; a client's later
// request with an entry free goes behind its pended one; freed entries and the retry pass send
// them in order.
TEST_F(CexSend, RequestsPendForScoreboardEntriesAndLeaveInOrder) {
    BuildCex(CEX_MODE_ORDINARY, true, [](CexParameters& p) { p.RedirScoreboardEntries = 2; });
    Client* c = nullptr;
    std::vector<CexPacketDescriptor*> pds;
    OnCe([&] {
        c = NewClient(10);
        for (ULONG i = 1; i <= 4; ++i) {
            pds.push_back(Request(c, 10, i, false, 8, 8));
            ASSERT_EQ(VlxCex_SendPacket(pds.back()), STATUS_SUCCESS);
        }
        EXPECT_TRUE(CexS().PendedBecause & 1);
        EXPECT_TRUE(CexS().Clients[10].Flags & CEX_CLIENT_SENDS_PENDED);
        // An entry comes free; the client's next request still goes behind the pended ones.
        CexScoreboardRelease(CexHost<CexScoreboardEntry>(pds[0]->ScoreboardEntry));
        pds.push_back(Request(c, 10, 5, false, 8, 8));
        ASSERT_EQ(VlxCex_SendPacket(pds.back()), STATUS_SUCCESS);
    });
    Settle();
    EXPECT_EQ(ReceivedAt(1).size(), 2u);
    OnCe([&] {
        CexRetryPendedSends();
        CexScoreboardRelease(CexHost<CexScoreboardEntry>(pds[1]->ScoreboardEntry));
        CexScoreboardRelease(CexHost<CexScoreboardEntry>(pds[2]->ScoreboardEntry));
        CexRetryPendedSends();
    });
    Settle();
    const auto got = ReceivedAt(1);
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(Parse(got[k]).header.xrn.sequence, k + 3);
    OnCe([&] { EXPECT_EQ(CexS().Clients[10].Flags & CEX_CLIENT_SENDS_PENDED, 0); });
}

// With the send chains used up sends wait in the send-wait queue and leave in order as each
// send-done restarts it; a message too large for a send chain goes by a long chain, and none
// free leaves it waiting too.
TEST_F(CexSend, SendsWaitForChainsAndLongChainsTakeLargeMessages) {
    BuildCex(CEX_MODE_ORDINARY, true, [](CexParameters& p) {
        p.XmtDmaChains = 1;
        p.XmtDmaChainSize = 2;
        p.OversizedXmtDmaChains = 1;
    });
    Client* c = nullptr;
    std::vector<CexPacketDescriptor*> pds;
    OnCe([&] {
        c = NewClient(10);
        for (ULONG i = 1; i <= 6; ++i) {
            // Headers, message and data take three elements: more than a send chain holds.
            const ULONG data2 = i % 3 == 0 ? 40 : 0;
            pds.push_back(Request(c, 10, i, true, 8, data2));
            ASSERT_EQ(VlxCex_SendPacket(pds.back()), STATUS_SUCCESS);
        }
        EXPECT_FALSE(IsListEmpty(&CexHeads().SendWait));
    });
    ASSERT_TRUE(RunUntil([&] { return AllCompleted(pds); }));
    OnCe([&] { EXPECT_EQ(ListLength(&c->lists.sendList), 6u); });
    EXPECT_GT(Counter("OversizeSendDmaChainAllocs"), 0u);
    const auto got = ReceivedAt(2);
    ASSERT_EQ(got.size(), 6u);
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(Parse(got[k]).header.xrn.sequence, k + 1);
    EXPECT_EQ(ce_[1].card->counters().sendWhileBusy, 0u);
}

// The retry pass: client 27 first, then the rotating pass that starts at the client that stayed
// blocked first in the previous pass.
TEST_F(CexSend, RetryPassStartsAtTheFirstClientThatStayedBlocked) {
    BuildCex(CEX_MODE_ORDINARY, true, [](CexParameters& p) { p.RedirScoreboardEntries = 1; });
    std::vector<UCHAR> order;
    OnCe([&] {
        Client* holder = NewClient(3);
        CexPacketDescriptor* first = Request(holder, 3, 1, false, 8, 8);
        ASSERT_EQ(VlxCex_SendPacket(first), STATUS_SUCCESS);
        std::vector<CexPacketDescriptor*> pended;
        for (UCHAR id : {5, 9, 13}) {
            Client* c = NewClient(id);
            pended.push_back(Request(c, id, 1, false, 8, 8));
            ASSERT_EQ(VlxCex_SendPacket(pended.back()), STATUS_SUCCESS);
        }
        auto* entry = CexHost<CexScoreboardEntry>(first->ScoreboardEntry);
        // Room for one: client 5 goes; 9 stays blocked first and starts the next pass.
        CexScoreboardRelease(entry);
        CexRetryPendedSends();
        EXPECT_NE(pended[0]->ScoreboardEntry, 0u);
        EXPECT_EQ(CexS().RetryStart, 9u);
        CexScoreboardRelease(CexHost<CexScoreboardEntry>(pended[0]->ScoreboardEntry));
        CexRetryPendedSends();
        EXPECT_NE(pended[1]->ScoreboardEntry, 0u) << "client 9 before 13";
        EXPECT_EQ(pended[2]->ScoreboardEntry, 0u);
        EXPECT_EQ(CexS().RetryStart, 13u);
    });
}

// Pre-posting: the refusals, the entry taken, and the carrier that arms each named entry at DMA
// start with its handle words cleared on the wire and a checksum over what left.
TEST_F(CexSend, PrePostedRequestsAreArmedByTheirCarrier) {
    BuildCex(CEX_MODE_ORDINARY);
    Client* c = nullptr;
    CexPacketDescriptor* slots[2] = {};
    ULONG handles[2] = {};
    OnCe([&] {
        c = NewClient(10);
        CexPacketDescriptor* slot = Request(c, 10, 50, false, 8, 0);
        ULONG handle = 0;
        EXPECT_EQ(VlxCex_PrePostUnsolicitedRequest(slot, &handle), STATUS_VLX_INVALID_ARGUMENT) << "flag bit 0 clear";
        TransactionHeader t = CexGetTransactionHeader(slot);
        t.flags = TRANSACTION_FLAG_UNSOLICITED_SLOT;
        CexSetTransactionHeader(slot, t);
        CexPacketDescriptor* oneWay = Request(c, 10, 51, true, 8, 0);
        CexSetTransactionHeader(oneWay, t);
        EXPECT_EQ(VlxCex_PrePostUnsolicitedRequest(oneWay, &handle), STATUS_VLX_INVALID_ARGUMENT) << "one-way";
        KIRQL old;
        KeRaiseIrql(PROFILE_LEVEL, &old);
        EXPECT_EQ(VlxCex_PrePostUnsolicitedRequest(slot, &handle), STATUS_VLX_IRQL_ABOVE_DISPATCH);
        KeLowerIrql(old);
        for (int i = 0; i < 2; ++i) {
            slots[i] = Request(c, 10, 60 + i, false, 8, 0);
            CexSetTransactionHeader(slots[i], t);
            ASSERT_EQ(VlxCex_PrePostUnsolicitedRequest(slots[i], &handles[i]), STATUS_SUCCESS);
            EXPECT_EQ(slots[i]->DescriptorFlags & CEX_PD_PREPOSTED, CEX_PD_PREPOSTED);
            EXPECT_EQ(CexHost<CexScoreboardEntry>(handles[i])->Flags & 0x1E00u, 0u) << "not armed before the carrier";
        }
        // The carrier: one-way, flags bit 2, one 12-byte record per slot.
        CexPacketDescriptor* carrier = Request(c, 10, 70, true, 36, 24);
        TransactionHeader ct = CexGetTransactionHeader(carrier);
        ct.flags = TRANSACTION_FLAG_UNSOLICITED_CONTAINER;
        CexSetTransactionHeader(carrier, ct);
        for (int i = 0; i < 2; ++i) {
            wire::StoreU32(c->data + 12 * i, 0x0A0E);
            wire::StoreU32(c->data + 12 * i + 4, 60u + i);
            wire::StoreU32(c->data + 12 * i + 8, handles[i]);
        }
        ASSERT_EQ(VlxCex_SendPacket(carrier), STATUS_SUCCESS);
    });
    Settle();
    for (int i = 1; i <= 2; ++i) {
        const auto got = ReceivedAt(i);
        ASSERT_EQ(got.size(), 1u);
        const Wire w = Parse(got[0]);
        for (int k = 0; k < 2; ++k) EXPECT_EQ(wire::LoadU32(w.body.data() + 36 + 36 + 12 * k + 8), 0u);
        EXPECT_EQ(w.header.bodyChecksum, ZeroSumChecksum(w.body));
    }
    RunQuanta();
    const auto reports = SyserrsAt(1);
    ASSERT_EQ(reports.size(), 1u) << "the refusal above DISPATCH_LEVEL is reported";
    EXPECT_EQ(reports[0].record.kind, CEX_API_ERROR);
    OnCe([&] {
        for (int i = 0; i < 2; ++i) EXPECT_EQ(CexHost<CexScoreboardEntry>(handles[i])->Flags & 0x1E00u, 0x1E00u);
        // The provider's answer to the first completes its descriptor.
        CexScoreboardEntry* e = CexScoreboardLookup(Xrn{14, 10, 0, 60}.Word0(), 60);
        ASSERT_EQ(e, CexHost<CexScoreboardEntry>(handles[0]));
        PacketHeader h = CexGetPacketHeader(slots[0]);
        h.length = 36;
        h.routingWord.value = 0x3000 | 0x10000;
        h.bodyChecksum = 0;
        EXPECT_EQ(CexMatchResponse(1, h, e), slots[0]);
        CexCompleteResponse(1, e);
        h.routingWord.value = 0x3000 | 0x10000;
        EXPECT_EQ(CexMatchResponse(2, h, e), nullptr);
        EXPECT_EQ(slots[0]->TransportStatus, 0u);
        EXPECT_EQ(ListLength(&c->lists.receiveList), 1u);
    });
}

// The transport's own packet: one element over control word, header and body, checksummed over
// the body, and back to its pool once sent.
TEST_F(CexSend, InternalPacketsGoWholeAndReturnToTheirPool) {
    BuildCex(CEX_MODE_ORDINARY);
    std::vector<std::uint8_t> body(24);
    OnCe([&] {
        CexPacketDescriptor* pd = CexTakeInternalPD();
        ASSERT_NE(pd, nullptr);
        pd->InternalFlags = CEX_IF_TRANSPORT_PACKET;
        PacketHeader h = CexGetPacketHeader(pd);
        h.kind = PACKET_KIND_CE_CONTROL;
        h.length = static_cast<ULONG>(body.size());
        CexSetPacketHeader(pd, h);
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = pd->Transaction[i] = static_cast<UCHAR>(0x70 + i);
        pd->SendState = CEX_SEND_ALL_ACTIVE;
        ASSERT_EQ(CexProcessSendPacket(pd), STATUS_SUCCESS);
    });
    ASSERT_TRUE(RunUntil([&] { return Counter("internalPDDeallocs") == 1; }));
    for (int i = 1; i <= 2; ++i) {
        const auto got = ReceivedAt(i);
        ASSERT_EQ(got.size(), 1u);
        PacketHeader h;
        PacketHeader::Decode(std::span<const std::uint8_t>(got[0].data() + 4, 36), &h);
        EXPECT_EQ(h.kind, PACKET_KIND_CE_CONTROL);
        EXPECT_EQ(wire::LoadU32(got[0].data()), ((6u << 4 | 8u) << 24) | ((36 + 24) / 4));
        EXPECT_EQ(h.bodyChecksum, ZeroSumChecksum(body));
        EXPECT_TRUE(h.HeaderChecksumValid());
        EXPECT_TRUE(std::equal(body.begin(), body.end(), got[0].begin() + 40));
    }
    EXPECT_EQ(Counter("sendInternalSendsCompleted"), 1u);
}

// A transport packet (internal flag bit 1) goes out at once while its client's sends are pended;
// the client's other packet goes behind the pended ones and leaves with the retry pass.
TEST_F(CexSend, TransportPacketsBypassThePendedQueue) {
    BuildCex(CEX_MODE_ORDINARY);
    // The transport's own control message: a reply (a transport packet) or not.
    auto controlMessage = [](bool transportPacket, UCHAR tag) {
        CexPacketDescriptor* pd = CexTakeInternalPD();
        EXPECT_NE(pd, nullptr);
        if (pd == nullptr) return pd;
        pd->InternalFlags = transportPacket ? CEX_IF_TRANSPORT_PACKET : 0;
        PacketHeader h = CexGetPacketHeader(pd);
        h.kind = PACKET_KIND_CE_CONTROL;
        h.length = 8;
        CexSetPacketHeader(pd, h);
        std::memset(pd->Transaction, tag, 8);
        pd->SendState = CEX_SEND_ALL_ACTIVE;
        return pd;
    };
    CexPacketDescriptor* pended = nullptr;
    OnCe([&] {
        // Client 27 with a send pended already (the credit check will leave it so; its seam
        // never refuses): its next packet that is not a transport packet goes behind it.
        CexS().Clients[CEX_CONTROL_CLIENT].Flags |= CEX_CLIENT_SENDS_PENDED;
        pended = controlMessage(false, 0x11);
        ASSERT_EQ(CexProcessSendPacket(pended), STATUS_SUCCESS);
        EXPECT_EQ(pended->TransportStatus, 0x07D00001u);
        EXPECT_EQ(ListLength(&CexClientListsOf(CEX_CONTROL_CLIENT).PendedSends), 1u);
        ASSERT_EQ(CexProcessSendPacket(controlMessage(true, 0x22)), STATUS_SUCCESS);
        EXPECT_EQ(ListLength(&CexClientListsOf(CEX_CONTROL_CLIENT).PendedSends), 1u) << "the transport packet went past";
    });
    Settle();
    for (int i = 1; i <= 2; ++i) {
        const auto got = ReceivedAt(i);
        ASSERT_EQ(got.size(), 1u) << "IOP" << i;
        EXPECT_EQ(got[0][40], 0x22);
    }
    OnCe([&] { CexRetryPendedSends(); });
    Settle();
    for (int i = 1; i <= 2; ++i) {
        const auto got = ReceivedAt(i);
        ASSERT_EQ(got.size(), 1u) << "IOP" << i;
        EXPECT_EQ(got[0][40], 0x11);
    }
    OnCe([&] {
        EXPECT_EQ(CexS().Clients[CEX_CONTROL_CLIENT].Flags & CEX_CLIENT_SENDS_PENDED, 0);
        EXPECT_TRUE(IsListEmpty(&CexClientListsOf(CEX_CONTROL_CLIENT).PendedSends));
    });
}

// Both processors of a CE send at once: still one send DMA at a time, each client's messages in
// their order, the link order that of the packet sequence, and every message completed.
class CexSendRace : public CexSend, public testing::WithParamInterface<std::uint64_t> {
protected:
    CexSendRace() : CexSend(GetParam()) {}
};

TEST_P(CexSendRace, TwoProcessorsSendingKeepOneDmaAndEachClientsOrder) {
    BuildCex(CEX_MODE_ORDINARY, true, {}, 2);
    constexpr ULONG kEach = 40;
    struct Work {
        KDPC dpc;
        ULONG client;
        ULONG done;
    };
    Work* works = nullptr;
    std::vector<CexPacketDescriptor*> pds[2];
    OnCe([&] {
        works = static_cast<Work*>(ExAllocatePoolWithTag(NonPagedPool, 2 * sizeof(Work), PoolTag("CxTs")));
        std::memset(works, 0, 2 * sizeof(Work));
        for (ULONG p = 0; p < 2; ++p) {
            Client* c = NewClient(static_cast<UCHAR>(20 + p));
            for (ULONG i = 0; i < kEach; ++i) pds[p].push_back(Request(c, static_cast<UCHAR>(20 + p), i + 1, true, 8, 16 + i));
        }
        for (ULONG p = 0; p < 2; ++p) {
            works[p].client = p;
            KeInitializeDpc(&works[p].dpc, [](KDPC*, PVOID context, PVOID a1, PVOID) {
                auto* w = static_cast<Work*>(context);
                auto* list = static_cast<std::vector<CexPacketDescriptor*>*>(a1);
                for (CexPacketDescriptor* pd : *list) EXPECT_EQ(VlxCex_SendPacket(pd), STATUS_SUCCESS);
                w->done = 1;
            }, &works[p]);
            KeSetTargetProcessorDpc(&works[p].dpc, static_cast<CCHAR>(p));
        }
        for (ULONG p = 0; p < 2; ++p) KeInsertQueueDpc(&works[p].dpc, &pds[p], nullptr);
    });
    ASSERT_TRUE(RunUntil([&] { return works[0].done && works[1].done && AllCompleted(pds[0]) && AllCompleted(pds[1]); }));
    EXPECT_EQ(ce_[1].card->counters().sendWhileBusy, 0u);
    for (int i = 1; i <= 2; ++i) {
        const auto got = ReceivedAt(i);
        ASSERT_EQ(got.size(), 2 * kEach);
        ULONG next[2] = {1, 1};
        ULONG sequence = 0;
        for (const auto& m : got) {
            const Wire w = Parse(m);
            if (sequence != 0) {
                EXPECT_EQ(w.header.word6, sequence + 1);
            }
            sequence = w.header.word6;
            const ULONG p = w.header.xrn.sourceClientId - 20;
            ASSERT_LT(p, 2u);
            EXPECT_EQ(w.header.xrn.sequence, next[p]++);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, CexSendRace, testing::Values(1u, 2u, 3u));

// Single-processor lockstep: client 13's kind-1 requests with the copy flag go from a double
// buffer, so what leaves is what the client gave even when it overwrites its buffer at once.
class CexLockstepSend : public CexSend {
protected:
    sim::TimeNs RestartedAt() const {
        for (const sim::TimelineEntry& e : world_->Timeline()) {
            if (e.machine == "CE1" && e.text.find("restarted by its own request") != std::string::npos) return e.at;
        }
        return 0;
    }
    SyserrFatalLayout FatalAt(int iop) {
        const std::vector<Syserr> got = SyserrsAt(iop);
        EXPECT_EQ(got.size(), 1u);
        if (got.empty()) return {};
        EXPECT_EQ(got[0].record.kind, CEX_INTERNAL_ERROR);
        return SyserrFatalLayout::From(got[0].record);
    }
};

TEST_F(CexLockstepSend, DoubleBufferedDataLeavesAsGiven) {
    BuildCex(CEX_MODE_SINGLE_LOCKSTEP);
    Client* c = nullptr;
    OnCe([&] {
        // The buffers are built; the copy is now asked for by the descriptor's flag alone.
        CexS().Params.ScsiDoubleBuffer = 0;
        c = NewClient(13);
        CexPacketDescriptor* pd = Request(c, 13, 1, true, 16, 1500);
        pd->InternalFlags |= CEX_IF_COPY_REQUEST_DATA;
        ASSERT_EQ(VlxCex_SendPacket(pd), STATUS_SUCCESS);
        std::memset(c->data, 0xEE, sizeof c->data);
        EXPECT_NE(pd->DoubleBuffer, 0u);
    });
    Settle();
    for (int i = 1; i <= 2; ++i) {
        const auto got = ReceivedAt(i);
        ASSERT_EQ(got.size(), 1u);
        const Wire w = Parse(got[0]);
        for (ULONG k = 0; k < 1500; ++k) ASSERT_EQ(w.body[36 + 16 + k], static_cast<UCHAR>(0x40 * 3 + k)) << k;
        EXPECT_EQ(w.header.bodyChecksum, ZeroSumChecksum(w.body));
    }
}

// With every double buffer taken the next copy is an internal error (0xC7D00010); with no long
// chain free a message too large for a send chain is one too, with status 0x47D00016 at line 903.
struct LockstepFault {
    const char* what;
    ULONG status;
    USHORT line;  // 0: any
};

class CexLockstepFault : public CexLockstepSend, public testing::WithParamInterface<int> {};

TEST_P(CexLockstepFault, IsAnInternalError) {
    const bool doubleBuffers = GetParam() == 0;
    BuildCex(CEX_MODE_SINGLE_LOCKSTEP, true, [&](CexParameters& p) {
        if (doubleBuffers) {
            p.ScsiDoubleBufferCount = 1;
        } else {
            p.OversizedXmtDmaChains = 1;
            p.XmtDmaChainSize = 2;
        }
    });
    Spawn(Ce(), 12, [&] {
        Client* c = NewClient(13);
        // In lockstep a send-done is taken only when the next send waits for it, after that send
        // has its chain and its copy: the second send finds the one double buffer, or the one
        // long chain, still in use.
        for (ULONG i = 1; i <= 2; ++i) {
            CexPacketDescriptor* pd = Request(c, 13, i, true, 16, 64);
            if (!doubleBuffers) {
                // Not copied; three elements, more than a send chain of two holds.
                pd->Buffers[CEX_REQUEST_DATA].Kind = CEX_BUFFER_PHYSICAL;
                pd->Buffers[CEX_REQUEST_DATA].Address = CexTranslateAddress(c->data);
            }
            ASSERT_EQ(VlxCex_SendPacket(pd), STATUS_SUCCESS);
        }
    });
    ASSERT_TRUE(RunUntil([&] { return RestartedAt() != 0; }));
    const SyserrFatalLayout f = FatalAt(1);
    if (doubleBuffers) {
        EXPECT_EQ(f.status, 0xC7D00010u);
    } else {
        EXPECT_EQ(f.status, 0x47D00016u);
        EXPECT_EQ(f.sourceLine, 903);
    }
}

INSTANTIATE_TEST_SUITE_P(Lockstep, CexLockstepFault, testing::Values(0, 1));

}  // namespace
