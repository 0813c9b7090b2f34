// The receive path against two scripted IOP ends: a request's responses received by DMA into the
// client's buffers and completed once, the split of a response's body, lists used up, headers
// that fail their checksum, dispatch by kind, and the adapter errors of a receive DMA.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "include/checksum.h"
#include "include/wire.h"
#include "src/cex/tests/cex_fixture.h"
#include "src/cex/tests/cex_receive_support.h"

namespace {

using namespace cextest;

constexpr ULONG kGuard = 16;
constexpr UCHAR kGuardByte = 0xEE;

struct Client {
    TestClient lists;
    ULONG receiveCalls;
    UCHAR message[64];
    UCHAR responseMessage[256 + kGuard];
    UCHAR responseData[2048 + kGuard];
};

void OnReceive(ULONG context) { ++CexHost<Client>(context)->receiveCalls; }

constexpr UCHAR kClient = 10;

// A response to a request: data1 bytes from `fill`, then data2 bytes.
ResponseSpec Data(ULONG answers, ULONG data1, ULONG data2, UCHAR fill) {
    ResponseSpec r;
    r.answers = answers;
    r.data1 = data1;
    r.data2 = data2;
    r.fill = fill;
    return r;
}
ResponseSpec HeaderOnly(ULONG answers) {
    ResponseSpec r;
    r.answers = answers;
    r.headerOnly = true;
    return r;
}

class CexReceive : public CexIopEnds {
protected:
    explicit CexReceive(std::uint64_t seed = 1) : CexIopEnds(seed) {}

    // `requests` requests of one client, all answered at once by both IOPs with data: each
    // completes once with its own bytes.
    void ManyAnswered();

    // A request of the client with `data1` message bytes, answers expected in buffers of the
    // given lengths (each followed by guard bytes), sent to both IOPs.
    CexPacketDescriptor* Request(Client* c, ULONG sequence, ULONG data1, ULONG messageLength, ULONG dataLength) {
        CexPacketDescriptor* pd = nullptr;
        OnCe([&] {
            std::memset(c->responseMessage, kGuardByte, sizeof c->responseMessage);
            std::memset(c->responseData, kGuardByte, sizeof c->responseData);
            pd = VlxCex_AllocatePacketDescriptor();
            ASSERT_NE(pd, nullptr);
            PacketHeader h;
            h.kind = PACKET_KIND_TRANSACTION;
            h.length = 36 + data1;
            h.xrn = Xrn{14, kClient, 0, sequence};
            CexSetPacketHeader(pd, h);
            TransactionHeader t;
            t.data1Length = data1;
            t.responseData2Capacity = dataLength;
            CexSetTransactionHeader(pd, t);
            pd->Buffers[CEX_REQUEST_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->message), sizeof c->message, {0, 0}};
            pd->Buffers[CEX_RESPONSE_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->responseMessage), messageLength, {0, 0}};
            pd->Buffers[CEX_RESPONSE_DATA] = {CEX_BUFFER_VIRTUAL, dataLength ? MmCeGuestAddress(c->responseData) : 0,
                                              dataLength, {0, 0}};
            ASSERT_EQ(VlxCex_SendPacket(pd), STATUS_SUCCESS);
        });
        // Both IOPs have it.
        std::size_t got[3] = {0, 0, 0};
        EXPECT_TRUE(RunUntil([&] {
            for (int i = 1; i <= 2; ++i) got[i] += ReceivedAt(i).size();
            return got[1] == 1 && got[2] == 1;
        }));
        return pd;
    }

    // Registers a client `c` whose lists hold one response message and one response data buffer
    // per request, sends one request per pair with sequences from `first`, each asking for 8
    // message bytes and a data buffer's length, and waits until both IOPs have them all.
    template <class Many>
    void RequestMany(Many*& c, ULONG first, std::vector<CexPacketDescriptor*>& pds) {
        constexpr ULONG kRequests = sizeof Many::responseData / sizeof Many::responseData[0];
        constexpr ULONG kCapacity = sizeof Many::responseData[0];
        OnCe([&] {
            c = NewRegisteredClient<Many>(kClient, [](ULONG ctx) { ++CexHost<Many>(ctx)->receiveCalls; }, [](ULONG) {});
            for (ULONG k = 0; k < kRequests; ++k) {
                CexPacketDescriptor* pd = VlxCex_AllocatePacketDescriptor();
                PacketHeader h;
                h.kind = PACKET_KIND_TRANSACTION;
                h.length = 36 + 8;
                h.xrn = Xrn{14, kClient, 0, first + k};
                CexSetPacketHeader(pd, h);
                TransactionHeader t;
                t.data1Length = 8;
                t.responseData2Capacity = kCapacity;
                CexSetTransactionHeader(pd, t);
                pd->Buffers[CEX_REQUEST_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->message), 64, {0, 0}};
                pd->Buffers[CEX_RESPONSE_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->responseMessage[k]), 32, {0, 0}};
                pd->Buffers[CEX_RESPONSE_DATA] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->responseData[k]), kCapacity, {0, 0}};
                ASSERT_EQ(VlxCex_SendPacket(pd), STATUS_SUCCESS);
                pds.push_back(pd);
            }
        });
        std::size_t sent[3] = {0, 0, 0};
        ASSERT_TRUE(RunUntil([&] {
            for (int i = 1; i <= 2; ++i) sent[i] += ReceivedAt(i).size();
            return sent[1] == kRequests && sent[2] == kRequests;
        }));
    }

    // Both IOPs answer the `requests` requests from sequence `first` at once, each with 8 message
    // bytes and `data2` data bytes counting up from the request's index.
    void AnswerMany(ULONG first, ULONG requests, ULONG data2) {
        for (int i = 1; i <= 2; ++i) {
            std::vector<std::vector<std::uint8_t>> frames;
            for (ULONG k = 0; k < requests; ++k) {
                frames.push_back(ResponseFrame(Xrn{14, kClient, 0, first + k}, Data(0x30000, 8, data2, static_cast<UCHAR>(k))));
            }
            SendData(i, frames);
        }
    }
};

// A round trip: the responses reach the client's buffers by DMA, the request completes once with
// one callback and status 0; the 76-byte frame lies over the descriptor's headers. With both
// IOPs answering with data only the second body is received; a header-only answer is not copied.
TEST_F(CexReceive, RequestAnsweredByBothIopsCompletesOnce) {
    BuildCex(CEX_MODE_ORDINARY);
    Client* c = nullptr;
    OnCe([&] { c = NewRegisteredClient<Client>(kClient, &OnReceive, [](ULONG) {}); });
    struct Row {
        const char* what;
        ResponseSpec first, second;  // IOP1's, then IOP2's
        UCHAR expectedFill;
        ULONG copies;  // bodies received by DMA
    };
    const Row rows[] = {
        {"both with data", Data(0x30000, 24, 100, 1), Data(0x30000, 24, 100, 1), 1, 1},
        {"data and header-only", Data(0x10000, 24, 100, 7), HeaderOnly(0x10000), 7, 1},
        {"header-only and data", HeaderOnly(0x20000), Data(0x20000, 24, 100, 9), 9, 1},
    };
    ULONG sequence = 100;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const ULONG calls = c->receiveCalls;
        const ULONG dmas = Counter("rcvPort1PDDmas") + Counter("rcvPort2PDDmas");
        CexPacketDescriptor* pd = Request(c, ++sequence, 24, 24, 200);
        const Xrn xrn = Xrn{14, kClient, 0, sequence};
        SendData(1, {ResponseFrame(xrn, r.first)});
        SendData(2, {ResponseFrame(xrn, r.second)});
        ASSERT_TRUE(RunUntil([&] { return c->receiveCalls != calls; }));
        RunQuanta();
        EXPECT_EQ(c->receiveCalls, calls + 1);
        EXPECT_EQ(pd->TransportStatus, 0u);
        EXPECT_EQ(Counter("rcvPort1PDDmas") + Counter("rcvPort2PDDmas") - dmas, r.copies);
        OnCe([&] {
            const PacketHeader h = CexGetPacketHeader(pd);
            const TransactionHeader t = CexGetTransactionHeader(pd);
            EXPECT_EQ(h.length, 36u + 24 + 100);
            EXPECT_EQ(t.data1Length, 24u);
            EXPECT_EQ(t.data2Length, 100u);
            EXPECT_EQ(t.transactionMessageId, 3u);
            for (ULONG i = 0; i < 24; ++i) ASSERT_EQ(c->responseMessage[i], static_cast<UCHAR>(r.expectedFill + i)) << i;
            for (ULONG i = 0; i < 100; ++i) ASSERT_EQ(c->responseData[i], static_cast<UCHAR>(r.expectedFill + 24 + i)) << i;
            EXPECT_EQ(c->responseMessage[24], kGuardByte);
            EXPECT_EQ(ListLength(&c->lists.receiveList), 1u);
            RemoveHeadList(&c->lists.receiveList);
        });
        EXPECT_TRUE(Reports().empty());
    }
    EXPECT_TRUE(Ce().IsRunning());
}

// The split of a response body by its total: the first 76 bytes, then the request's data1 length
// into the response message buffer, the rest rounded up to 4 into the response data buffer; what
// does not fit is a truncation record with the seven words, the buffers filled to their lengths
// and nothing written behind them.
TEST_F(CexReceive, ResponseBodySplitsIntoTheClientsBuffers) {
    BuildCex(CEX_MODE_ORDINARY);
    Client* c = nullptr;
    OnCe([&] { c = NewRegisteredClient<Client>(kClient, &OnReceive, [](ULONG) {}); });
    struct Row {
        const char* what;
        ULONG data1, data2;           // what the response carries
        ULONG dataLength;             // the response data buffer (0: none)
        ULONG messageFilled, dataFilled;
        bool truncated;
        ULONG rest;                   // the record's last word
    };
    const Row rows[] = {
        {"76 bytes only", 0, 0, 200, 0, 0, false, 0},
        {"76 + data1", 24, 0, 200, 24, 0, false, 0},
        {"shorter than 76 + data1", 10, 0, 200, 10, 0, false, 0},
        {"a rest rounded up to 4", 24, 13, 200, 24, 16, false, 0},
        {"a rest without a response data buffer", 24, 40, 0, 24, 0, true, 40},
        {"a rest longer than the buffer", 24, 41, 22, 24, 20, true, 41},
    };
    ULONG sequence = 200;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const ULONG calls = c->receiveCalls;
        CexPacketDescriptor* pd = Request(c, ++sequence, 24, 24, r.dataLength);
        const Xrn xrn = Xrn{14, kClient, 0, sequence};
        ResponseSpec data = Data(0x10000, r.data1, r.data2, 0x40);
        data.checksum = false;
        SendData(1, {ResponseFrame(xrn, data)});
        SendData(2, {ResponseFrame(xrn, HeaderOnly(0x10000))});
        ASSERT_TRUE(RunUntil([&] { return c->receiveCalls != calls; }));
        EXPECT_EQ(pd->TransportStatus, 0u);
        OnCe([&] {
            for (ULONG i = 0; i < r.messageFilled; ++i) ASSERT_EQ(c->responseMessage[i], static_cast<UCHAR>(0x40 + i)) << i;
            for (ULONG i = r.messageFilled; i < sizeof c->responseMessage; ++i) ASSERT_EQ(c->responseMessage[i], kGuardByte) << i;
            const ULONG real = r.dataFilled < r.data2 ? r.dataFilled : r.data2;
            for (ULONG i = 0; i < real; ++i) ASSERT_EQ(c->responseData[i], static_cast<UCHAR>(0x40 + r.data1 + i)) << i;
            for (ULONG i = r.dataFilled; i < sizeof c->responseData; ++i) ASSERT_EQ(c->responseData[i], kGuardByte) << i;
            RemoveHeadList(&c->lists.receiveList);
        });
        const std::vector<Syserr> reports = Reports();
        if (!r.truncated) {
            EXPECT_TRUE(reports.empty());
            continue;
        }
        ASSERT_EQ(reports.size(), 1u);
        const SyserrRecord& rec = reports[0].record;
        EXPECT_EQ(rec.kind, CEX_TRUNCATION_ERROR);
        EXPECT_EQ(rec.argument, 1u);
        const ULONG expected[7] = {xrn.Word0(), sequence, 0x3000u | 0x10000u, 24, 24, r.dataLength, r.rest};
        for (ULONG w = 0; w < 7; ++w) EXPECT_EQ(wire::LoadU32(rec.data.data() + 4 * w), expected[w]) << "word " << w;
    }
}

void CexReceive::ManyAnswered() {
    constexpr ULONG kRequests = 12;
    struct Many {
        TestClient lists;
        ULONG receiveCalls;
        UCHAR message[64];
        UCHAR responseMessage[kRequests][32];
        UCHAR responseData[kRequests][512];
    };
    Many* c = nullptr;
    std::vector<CexPacketDescriptor*> pds;
    ASSERT_NO_FATAL_FAILURE(RequestMany(c, 500, pds));
    // Both IOPs answer all of them at once, with data.
    AnswerMany(500, kRequests, 500);
    ASSERT_TRUE(RunUntil([&] {
        for (CexPacketDescriptor* pd : pds) {
            if (pd->TransportStatus != 0) return false;
        }
        return true;
    }));
    OnCe([&] { EXPECT_EQ(ListLength(&c->lists.receiveList), kRequests); });
    EXPECT_GT(c->receiveCalls, 0u);
    for (ULONG k = 0; k < kRequests; ++k) {
        EXPECT_EQ(c->responseData[k][0], static_cast<UCHAR>(k + 8)) << k;
        EXPECT_EQ(c->responseData[k][499], static_cast<UCHAR>(k + 8 + 499)) << k;
    }
    EXPECT_EQ(Counter("rcvPort1DmasStarted") + Counter("rcvPort2DmasStarted"), kRequests);
    EXPECT_GT(Counter("rcvDmaListDescAllocFailures"), 0u);
    EXPECT_TRUE(Reports().empty());
}

// The receive-done DPC finishes at most two lists per run and queues itself again while finished
// lists remain: five lists that finish while the CE's processor is held at DISPATCH_LEVEL take
// three runs, and every request completes.
TEST_F(CexReceive, TheReceiveDoneDpcFinishesTwoListsPerRun) {
    BuildCex(CEX_MODE_ORDINARY);
    OnCe([] { StopTestQuanta(); });
    constexpr ULONG kRequests = 5;
    struct Few {
        TestClient lists;
        ULONG receiveCalls;
        UCHAR message[64];
        UCHAR responseMessage[kRequests][32];
        UCHAR responseData[kRequests][4096];
    };
    Few* c = nullptr;
    std::vector<CexPacketDescriptor*> pds;
    ASSERT_NO_FATAL_FAILURE(RequestMany(c, 700, pds));
    const std::uint64_t posted = ce_[1].card->counters().messagesPosted;
    AnswerMany(700, kRequests, 4000);
    ASSERT_TRUE(RunUntil([&] { return ce_[1].card->counters().messagesPosted == posted + 2 * kRequests; }));
    const ULONG runs = Counter("rcvDoneDpcRuns");
    // The pass queues the five lists; they finish one after the other while no DPC can run.
    OnCe([&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        CexReceiveProcessingDpc(nullptr, nullptr, nullptr, nullptr);
        KeStallExecutionProcessor(2000);
        EXPECT_EQ(CexS().RcvQueuedLists[1], 0);
        KeLowerIrql(old);
    });
    ASSERT_TRUE(RunUntil([&] {
        for (CexPacketDescriptor* pd : pds) {
            if (pd->TransportStatus != 0) return false;
        }
        return true;
    }));
    EXPECT_EQ(Counter("rcvPort2DmasStarted"), kRequests);
    EXPECT_EQ(Counter("rcvDoneDpcRuns") - runs, 3u);
    for (ULONG k = 0; k < kRequests; ++k) EXPECT_EQ(c->responseData[k][3999], static_cast<UCHAR>(k + 8 + 3999)) << k;
}

// With one receive DMA list per port, responses that find none wait on their port's queue and
// are received after, in order; none is dropped and each list carries one response.
TEST_F(CexReceive, BodiesWaitForAListAndAreNeverDropped) {
    BuildCex(CEX_MODE_ORDINARY, true, [](CexParameters& p) { p.RcvDmaListDescriptors = 1; });
    ManyAnswered();
}

// The same on a two-processor CE, where the scan, the receive-done DPCs of both ports and the
// interrupt routine run on either processor, under several seeds.
class CexReceiveRace : public CexReceive, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    CexReceiveRace() : CexReceive(GetParam()) {}
};

TEST_P(CexReceiveRace, BodiesWaitForAListOnTwoProcessors) {
    BuildCex(CEX_MODE_ORDINARY, true, [](CexParameters& p) { p.RcvDmaListDescriptors = 2; }, 2);
    ManyAnswered();
}

INSTANTIATE_TEST_SUITE_P(Seeds, CexReceiveRace, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
