// Processor 1's receive side in dual-processor lockstep, on a CE with two processors against two
// scripted IOP ends: the scan's records and their readiness, the one record that claims a body
// both IOPs sent, the rescan after processor 0 ran out of descriptors, the hand-over of exactly the
// agreed count, and the compressed counts that size it.
#include <gtest/gtest.h>

#include <cstring>

#include "include/wire.h"
#include "platform/nt/io.h"
#include "src/cex/cex_ils.h"
#include "src/cex/tests/cex_fixture.h"
#include "src/cex/tests/cex_receive_support.h"

namespace {

using namespace cextest;

constexpr UCHAR kClient = 10;

struct Client {
    TestClient lists;
    ULONG receiveCalls;
    UCHAR message[64];
    UCHAR responseMessage[4][64];
    UCHAR responseData[4][256];
};

void OnReceive(ULONG context) { ++CexHost<Client>(context)->receiveCalls; }
void OnSend(ULONG) {}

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

class CexP1Receive : public CexIopEnds {
protected:
    explicit CexP1Receive(std::uint64_t seed = 1) : CexIopEnds(seed) {}

    // A dual-processor lockstep CE of two processors, its ports active, the card's interrupt on
    // processor 1 with the receive and receive-DMA interrupts on, processor 1's receive side set up.
    void BuildDual(const std::function<void(CexParameters&)>& tune = {}) {
        Build(0, 2);
        AddDualCexOnline(tune, &CexP1ReceiveInitialize, 0x36);
    }
    Client* NewClient() {
        Client* c = nullptr;
        OnCe([&] { c = NewRegisteredClient<Client>(kClient, &OnReceive, &OnSend); });
        return c;
    }
    // A request of the client as processor 1 sent it to both IOPs: its scoreboard entry armed.
    CexPacketDescriptor* Request(Client* c, ULONG sequence, ULONG slot = 0) {
        CexPacketDescriptor* pd = nullptr;
        OnCe([&] {
            pd = VlxCex_AllocatePacketDescriptor();
            ASSERT_NE(pd, nullptr);
            PacketHeader h;
            h.kind = PACKET_KIND_TRANSACTION;
            h.length = 36 + 8;
            h.xrn = Xrn{14, kClient, 0, sequence};
            CexSetPacketHeader(pd, h);
            TransactionHeader t;
            t.data1Length = 8;
            t.responseData2Capacity = sizeof c->responseData[slot];
            CexSetTransactionHeader(pd, t);
            pd->Buffers[CEX_REQUEST_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->message), sizeof c->message, {0, 0}};
            pd->Buffers[CEX_RESPONSE_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->responseMessage[slot]),
                                                 sizeof c->responseMessage[slot], {0, 0}};
            pd->Buffers[CEX_RESPONSE_DATA] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->responseData[slot]),
                                              sizeof c->responseData[slot], {0, 0}};
            CexScoreboardEntry* e = CexScoreboardTake(pd);
            ASSERT_NE(e, nullptr);
            CexScoreboardArm(e);
        });
        return pd;
    }
    template <class T>
    T OnCeValue(const std::function<T()>& f) {
        T v{};
        OnCe([&] { v = f(); });
        return v;
    }
    ULONG Ready(ULONG port) {
        return OnCeValue<ULONG>([&] { return CexP1ReadyCount(port); });
    }
    CexP1ReceiveState Receive() {
        return OnCeValue<CexP1ReceiveState>([] { return CexS().P1Receive; });
    }
    // Until the port's ready records are `n` and processor 1 has no body left on DMA.
    void AwaitReady(ULONG n1, ULONG n2) {
        ASSERT_TRUE(RunUntil([&] {
            return OnCeValue<bool>([&] {
                const CexP1ReceiveState& r = CexS().P1Receive;
                return CexP1ReadyCount(1) == n1 && CexP1ReadyCount(2) == n2 &&
                       (r.Outstanding[0] & ~CEX_RCV_PASS_COMPLETE) == 0 && (r.Outstanding[1] & ~CEX_RCV_PASS_COMPLETE) == 0;
            });
        })) << "ready " << Ready(1) << " " << Ready(2);
        ASSERT_TRUE(RunUntil([&] { return CablesQuiet(); }));
    }
    // A boundary's hand-over on processor 1, then processor 0's callbacks.
    void HandOver(ULONG n1, ULONG n2) {
        OnCeProcessor(1, [&] { CexP1HandOver(n1, n2); });
        OnCeProcessor(0, [] {
            CexP1DispatchControlMessages();
            CexCallReceiveCompleteCallbacks();
        });
    }
    bool Completed(Client* c, CexPacketDescriptor* pd) {
        return OnCeValue<bool>([&] {
            for (PLIST_ENTRY e = ListFlink(&c->lists.receiveList); e != &c->lists.receiveList; e = ListFlink(e)) {
                if (CONTAINING_RECORD(e, CexPacketDescriptor, CompletionLinks) == pd) return true;
            }
            return false;
        });
    }
};

// IOP2's answer names only IOP1 as responding: it needs no DMA and is ready at once, while IOP1's
// data answer is ready only once its body is in. An agreed count of 0 hands nothing over however
// much is ready; the agreed counts then complete the request once, with IOP1's bytes.
TEST_F(CexP1Receive, RecordsAreReadyInOrderAndOnlyTheAgreedCountIsHandedOver) {
    BuildDual();
    Client* c = NewClient();
    CexPacketDescriptor* pd = Request(c, 1);
    const Xrn xrn{14, kClient, 0, 1};
    SendData(2, {ResponseFrame(xrn, HeaderOnly(0x10000))});
    AwaitReady(0, 1);
    EXPECT_EQ(Receive().BodiesOnDma, 0u);
    SendData(1, {ResponseFrame(xrn, Data(0x10000, 8, 32, 0x50))});
    AwaitReady(1, 1);
    EXPECT_EQ(Receive().BodiesOnDma, 1u);

    HandOver(0, 0);
    EXPECT_EQ(Ready(1), 1u);
    EXPECT_EQ(Ready(2), 1u);
    EXPECT_FALSE(Completed(c, pd));
    EXPECT_EQ(c->receiveCalls, 0u);

    HandOver(1, 1);
    EXPECT_EQ(Ready(1), 0u);
    EXPECT_EQ(Ready(2), 0u);
    EXPECT_TRUE(Completed(c, pd));
    EXPECT_EQ(c->receiveCalls, 1u);
    OnCe([&] {
        EXPECT_EQ(pd->TransportStatus, 0u);
        for (ULONG i = 0; i < 32; ++i) EXPECT_EQ(c->responseData[0][i], static_cast<UCHAR>(0x50 + 8 + i)) << i;
        EXPECT_EQ(CexS().P1Receive.FreeCount, CexS().P1Receive.RecordCount);
    });
}

// Both IOPs answer with data: only the first record claims the body, one DMA receives it, and the
// request completes once when both records have been handed over.
TEST_F(CexP1Receive, OnlyTheFirstOfTwoDataAnswersReceivesTheBody) {
    BuildDual();
    Client* c = NewClient();
    CexPacketDescriptor* pd = Request(c, 7);
    const Xrn xrn{14, kClient, 0, 7};
    SendData(1, {ResponseFrame(xrn, Data(0x30000, 8, 16, 0x20))});
    SendData(2, {ResponseFrame(xrn, Data(0x30000, 8, 16, 0x20))});
    AwaitReady(1, 1);
    EXPECT_EQ(Receive().BodiesOnDma, 1u);
    OnCe([&] {
        CexScoreboardEntry* e = CexScoreboardLookup(xrn.Word0(), xrn.sequence);
        ASSERT_NE(e, nullptr);
        EXPECT_NE(e->Flags & CEX_SB_DATA_CLAIMED, 0u);
    });
    HandOver(1, 0);
    EXPECT_FALSE(Completed(c, pd));
    HandOver(0, 1);
    EXPECT_TRUE(Completed(c, pd));
    EXPECT_EQ(c->receiveCalls, 1u);
    OnCe([&] { EXPECT_EQ(c->responseData[0][0], static_cast<UCHAR>(0x20 + 8)); });
}

// The response's sum is taken on processor 1 when its body's DMA ends, and the hand-over only
// checks it: a buffer the client changes after the DMA leaves the completion as it was, and a body
// that does not match its checksum is reported at the hand-over and not completed.
TEST_F(CexP1Receive, TheResponseSumIsTakenAtTheDmaEndAndCheckedAtTheHandOver) {
    const struct Case {
        const char* name;
        bool corruptOnWire;
    } cases[] = {{"a sound body", false}, {"a body that does not match its checksum", true}};
    BuildDual();
    Client* c = NewClient();
    ULONG sequence = 30;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CexPacketDescriptor* pd = Request(c, ++sequence);
        const Xrn xrn{14, kClient, 0, sequence};
        std::vector<std::uint8_t> frame = ResponseFrame(xrn, Data(0x10000, 8, 32, 0x60));
        if (k.corruptOnWire) frame[4 + PacketHeader::kSize + TransactionHeader::kSize + 12] ^= 0x5A;
        SendData(1, {frame});
        SendData(2, {ResponseFrame(xrn, HeaderOnly(0x10000))});
        AwaitReady(1, 1);
        OnCe([&] {
            EXPECT_NE(pd->DescriptorFlags & CEX_PD_RESPONSE_SUMMED, 0u);
            EXPECT_EQ(pd->ResponseChecksum == CexGetPacketHeader(pd).bodyChecksum, !k.corruptOnWire);
            c->responseData[0][3] ^= 0xFF;  // after the sum: the hand-over does not sum again
        });
        const std::size_t before = SyserrsAt(1).size();
        HandOver(1, 1);
        EXPECT_EQ(Completed(c, pd), !k.corruptOnWire);
        const std::vector<Syserr> got = SyserrsAt(1);
        // The bad body's report, then the header-only answer's: no data answer stays accepted.
        ASSERT_EQ(got.size(), before + (k.corruptOnWire ? 2 : 0));
        if (k.corruptOnWire) {
            EXPECT_EQ(got[before].record.kind, CEX_INVALID_CHECKSUM);
            EXPECT_EQ(got[before + 1].record.kind, CEX_ALL_HEADER_ONLY);
        }
        OnCe([&] { EXPECT_EQ(pd->DescriptorFlags & CEX_PD_RESPONSE_SUMMED, 0u) << "the sum is used once"; });
    }
}

// Processor 0 has no descriptor free for a control message: the scan steps back and stops, nothing
// of the message is ready; after the next hand-over the rescan takes that same entry, and the
// hand-over after it gives the message to processor 0, which dispatches it.
TEST_F(CexP1Receive, AScanWithoutProcessor0DescriptorsResumesAtTheSameEntry) {
    BuildDual();
    std::vector<CexPacketDescriptor*> taken;
    OnCe([&] {
        while (CexPacketDescriptor* pd = CexAllocateP0InternalPd()) taken.push_back(pd);
    });
    ASSERT_FALSE(taken.empty());
    SendData(1, {ControlFrame(6, ControlBody(CE_CONTROL_MEMORY_SWEEP, {1, 0, 0}))});
    ASSERT_TRUE(RunUntil([&] { return Receive().NoP0Descriptor == 1; }));
    ASSERT_TRUE(RunUntil([&] { return CablesQuiet(); }));
    EXPECT_EQ(Ready(1), 0u);
    EXPECT_EQ(Receive().Rescan[0], 1u);
    OnCe([&] {
        for (CexPacketDescriptor* pd : taken) CexFreeP0InternalPd(pd);
    });
    HandOver(0, 0);
    AwaitReady(1, 0);
    EXPECT_EQ(Receive().Rescans, 1u);
    EXPECT_EQ(Receive().RecordsTaken, 2u);  // the one given back, then the rescan's
    HandOver(1, 0);
    EXPECT_EQ(Receive().ControlDispatched, 1u);
    EXPECT_EQ(OnCeValue<ULONG>([] { return CexS().Params.MemorySweepState; }), 1u);
}

// A count that names more records than the port has ready hands over none of them: the internal
// error 0x07D00020, reported and the CE reset.
TEST_F(CexP1Receive, ACountAboveTheReadyRecordsIsAnInternalError) {
    BuildDual();
    // The CE stops inside the hand-over: nothing waits for it to return.
    Spawn(Ce(), 12, [] { CexP1HandOver(0, 3); });
    ASSERT_TRUE(RunUntil([&] { return CeRestartedAt() != 0; }));
    const std::vector<Syserr> got = SyserrsAt(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].record.kind, CEX_INTERNAL_ERROR);
    EXPECT_EQ(SyserrFatalLayout::From(got[0].record).status, 0x07D00020u);
}

// Processor 0's receive-processing DPC has nothing to do in this mode: reached, it is an internal
// error and the CE resets.
TEST_F(CexP1Receive, Processor0sReceiveProcessingIsAnInternalError) {
    BuildDual();
    Spawn(Ce(), 12, [] { CexReceiveProcessingDpc(&CexS().RcvProcessingDpc, nullptr, nullptr, nullptr); });
    ASSERT_TRUE(RunUntil([&] { return CeRestartedAt() != 0; }));
    const std::vector<Syserr> got = SyserrsAt(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].record.kind, CEX_INTERNAL_ERROR);
    EXPECT_EQ(SyserrFatalLayout::From(got[0].record).status, static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR));
}

// What a boundary hands over: the smaller of the decoded agreed and own codes, each taken at its
// five bits; a count beyond what five bits carry goes over several boundaries and none is lost.
TEST(CexP1ReceiveCounts, AgreedCountsAndCountsAboveFiveBits) {
    struct Case {
        ULONG agreed, own, shift, expected;
    } cases[] = {
        {0, 9, 3, 0},       // an agreed 0 hands nothing over
        {9, 9, 3, 9},       {0x12, 0x12, 3, 16}, {31, 31, 3, 120},
        {31, 5, 3, 5},      // never more than this CE prepared
        {0x3F, 0x1F, 3, 120},  // the code is taken at its five bits
        {0x2A, 10, 3, 10},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(CexIlsAgreedCount(k.agreed, k.own, k.shift), k.expected) << k.agreed << " " << k.own;
    }
    for (ULONG total : {15u, 16u, 47u, 300u, 1000u}) {
        ULONG remaining = total, handed = 0, boundaries = 0;
        while (remaining != 0 && boundaries < 100) {
            ULONG loss = 0;
            const UCHAR code = CexIlsCompressCount(remaining, 3, &loss);
            const ULONG n = CexIlsAgreedCount(code, code, 3);
            ASSERT_NE(n, 0u) << remaining;
            ASSERT_LE(n, remaining);
            EXPECT_EQ(loss, remaining - n);
            remaining -= n;
            handed += n;
            ++boundaries;
        }
        EXPECT_EQ(handed, total);
        EXPECT_GT(boundaries, total > 120 ? 1u : 0u);
    }
}

}  // namespace

namespace {

// Running out of receive records is an internal error: the pool holds two per scoreboard entry.
TEST_F(CexP1Receive, RunningOutOfRecordsIsAnInternalError) {
    BuildDual([](CexParameters& p) {
        p.RedirScoreboardEntries = 2;
        p.FlushScoreboardEntries = 1;
    });
    ASSERT_EQ(Receive().RecordCount, 6u);
    std::vector<std::vector<std::uint8_t>> frames;
    for (ULONG k = 0; k < 7; ++k) frames.push_back(ResponseFrame(Xrn{14, kClient, 0, 100 + k}, HeaderOnly(0x10000)));
    SendData(1, frames);
    ASSERT_TRUE(RunUntil([&] { return CeRestartedAt() != 0; }));
    const std::vector<Syserr> got = SyserrsAt(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].record.kind, CEX_INTERNAL_ERROR);
    EXPECT_EQ(SyserrFatalLayout::From(got[0].record).status, static_cast<ULONG>(STATUS_VLX_NO_MEMORY));
}

// Both processors at work under several seeds: requests answered by both IOPs with data, their
// scans, DMAs and hand-overs interleaved; each completes once with its own bytes and every record
// goes back to the pool.
class CexP1ReceiveSeeds : public CexP1Receive, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    CexP1ReceiveSeeds() : CexP1Receive(GetParam()) {}
};

TEST_P(CexP1ReceiveSeeds, EveryRequestCompletesOnceAfterItsHandOver) {
    BuildDual();
    Client* c = NewClient();
    constexpr ULONG kRequests = 4;
    CexPacketDescriptor* pds[kRequests];
    std::vector<std::vector<std::uint8_t>> frames;
    for (ULONG k = 0; k < kRequests; ++k) {
        pds[k] = Request(c, 20 + k, k);
        frames.push_back(ResponseFrame(Xrn{14, kClient, 0, 20 + k}, Data(0x30000, 8, 4, static_cast<UCHAR>(k))));
    }
    SendData(1, frames);
    SendData(2, frames);
    AwaitReady(kRequests, kRequests);
    EXPECT_EQ(Receive().BodiesOnDma, kRequests);
    HandOver(kRequests - 1, kRequests);
    for (const Syserr& r : Reports()) ADD_FAILURE() << "report kind " << r.record.kind;
    {
        const CexP1ReceiveState r = Receive();
        EXPECT_EQ(r.RecordsHandedOver, 2 * kRequests - 1) << r.CompletionsReleased;
    }
    for (ULONG k = 0; k + 1 < kRequests; ++k) EXPECT_TRUE(Completed(c, pds[k])) << k;
    EXPECT_FALSE(Completed(c, pds[kRequests - 1]));
    HandOver(1, 0);
    EXPECT_TRUE(Completed(c, pds[kRequests - 1]));
    EXPECT_EQ(c->receiveCalls, 2u);
    OnCe([&] {
        EXPECT_EQ(CexS().P1Receive.FreeCount, CexS().P1Receive.RecordCount);
        for (ULONG k = 0; k < kRequests; ++k) EXPECT_EQ(c->responseData[k][0], static_cast<UCHAR>(k + 8)) << k;
    });
}

// With one receive list a port and two element buffers, bodies wait for the list on the adapter
// while processor 1 scans and finishes lists in turn: each request still completes once, with its
// own bytes, and only at its hand-over.
TEST_P(CexP1ReceiveSeeds, BodiesWaitingForTheOnlyListCompleteOnceAtTheirHandOver) {
    BuildDual([](CexParameters& p) {
        p.RcvDmaListDescriptors = 1;
        p.RcvDmaChains = 2;
    });
    Client* c = NewClient();
    constexpr ULONG kRequests = 4;
    CexPacketDescriptor* pds[kRequests];
    std::vector<std::vector<std::uint8_t>> data, headers;
    for (ULONG k = 0; k < kRequests; ++k) {
        pds[k] = Request(c, 40 + k, k);
        data.push_back(ResponseFrame(Xrn{14, kClient, 0, 40 + k}, Data(0x10000, 8, 60, static_cast<UCHAR>(0x10 * k))));
        headers.push_back(ResponseFrame(Xrn{14, kClient, 0, 40 + k}, HeaderOnly(0x10000)));
    }
    SendData(1, {data[0]});
    SendData(1, {data.begin() + 1, data.end()});
    SendData(2, headers);
    AwaitReady(kRequests, kRequests);
    for (ULONG k = 0; k < kRequests; ++k) EXPECT_FALSE(Completed(c, pds[k])) << k;
    HandOver(kRequests, kRequests);
    for (const Syserr& r : Reports()) ADD_FAILURE() << "report kind " << r.record.kind;
    for (ULONG k = 0; k < kRequests; ++k) EXPECT_TRUE(Completed(c, pds[k])) << k;
    OnCe([&] {
        EXPECT_EQ(CexS().P1Receive.FreeCount, CexS().P1Receive.RecordCount);
        for (ULONG k = 0; k < kRequests; ++k) {
            for (ULONG i = 0; i < 60; ++i) ASSERT_EQ(c->responseData[k][i], static_cast<UCHAR>(0x10 * k + 8 + i)) << k << " " << i;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Seeds, CexP1ReceiveSeeds, ::testing::Values(1, 2, 3, 4));

}  // namespace
