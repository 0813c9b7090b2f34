// Two CEs in single-processor lockstep, each with a scripted quantum task, under several seeds
// (cable jitter on): stops that differ are aligned to one position on both CEs with one exchange
// per aligned quantum, and what the IOPs send reaches both CEs at the same aligned quantum.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "src/cex/tests/cex_pair_fixture.h"

namespace {

using namespace cextest;

class CexIlsPair : public CexPair, public testing::WithParamInterface<std::uint64_t> {
protected:
    CexIlsPair() : CexPair(GetParam()) {}
};

// The stops of one quantum, by kind, around the position `base` where both CEs should deliver.
enum StopKind { kEqual, kCe1Behind3, kCe2Behind5, kCountOneApart, kRepeatMidway, kKinds };
struct StopPlan {
    ScriptedStop ce1, ce2;
    ULONG delivered;               // the position both deliver at
    std::vector<LONG> results1, results2;  // what each task carries out
};

StopPlan PlanFor(StopKind k, ULONG base) {
    switch (k) {
    case kEqual:
        return {{base, base}, {base, base}, base, {}, {}};
    case kCe1Behind3:
        return {{base - 3, base - 3}, {base, base}, base, {1, 1, 1}, {}};
    case kCe2Behind5:
        return {{base, base}, {base - 5, base - 5}, base, {}, {1, 1, 1, 1, 1}};
    case kCountOneApart:
        // Same EIP, CE1's counter one short: counted once more, nothing stepped.
        return {{base, base - 1}, {base, base}, base, {-1}, {}};
    case kRepeatMidway:
        // CE1 stopped inside a repeated-string instruction (base-2, base-1), CE2 past it with a
        // counter that shows the same count: CE1 finishes it and executes one uncounted, CE2
        // steps once and gives up; both stand at base + 1.
        return {{base - 1, base - 1}, {base, base - 1}, base + 1, {1, -2}, {1}};
    default:
        return {};
    }
}

TEST_P(CexIlsPair, StopsAlignToOnePositionWithOneExchangeEach) {
    constexpr ULONG kQuanta = 60;
    constexpr ULONG kSweepInterval = 7;
    BuildPair([](CexParameters& p) {
        p.MemorySweepState = 2;
        p.MemorySweepInterval = kSweepInterval;
    });
    ScriptedStream stream = ScriptedStream::Linear(100 + 10 * kQuanta + 20);
    std::vector<StopPlan> plans;
    for (ULONG q = 0; q < kQuanta; ++q) {
        const ULONG base = 100 + 10 * q;
        const auto kind = static_cast<StopKind>(q % kKinds);
        if (kind == kRepeatMidway) stream.PutRepeat(base - 2, 2);
        plans.push_back(PlanFor(kind, base));
    }
    RunPair(kQuanta, stream, [&](ULONG q, int c) { return c == 1 ? plans[q].ce1 : plans[q].ce2; },
            [](int) { return CexS().Sweep.Steps; });
    ASSERT_EQ(seen_[1].size(), kQuanta);
    ASSERT_EQ(seen_[2].size(), kQuanta);
    for (ULONG q = 0; q < kQuanta; ++q) {
        SCOPED_TRACE(testing::Message() << "quantum " << q << " kind " << q % kKinds);
        EXPECT_EQ(seen_[1][q].position, plans[q].delivered);
        EXPECT_EQ(seen_[2][q].position, plans[q].delivered);
        EXPECT_EQ(seen_[1][q].count, seen_[2][q].count);
        EXPECT_EQ(seen_[1][q].results, plans[q].results1);
        EXPECT_EQ(seen_[2][q].results, plans[q].results2);
        // The agreed elapsed time is the same on both cards: so are the ticks.
        EXPECT_EQ(seen_[1][q].ticksOut, seen_[2][q].ticksOut);
        EXPECT_EQ(seen_[1][q].ticksByDpc, seen_[2][q].ticksByDpc);
        // The sweep's step every kSweepInterval aligned quanta, on both CEs at the same one.
        EXPECT_EQ(seen_[1][q].observed, (q + 1) / kSweepInterval);
        EXPECT_EQ(seen_[2][q].observed, (q + 1) / kSweepInterval);
    }
    for (int c = 1; c <= 2; ++c) {
        OnCeN(c, [&] {
            const CexIlsCounters& k = CexS().Ils.Counters;
            EXPECT_EQ(k.AlignedQuanta, kQuanta);
            EXPECT_EQ(k.Exchanges, kQuanta) << "a forward run is checked against the kept words";
            EXPECT_EQ(CexS().Ils.AlignState, 0u);
        });
        EXPECT_TRUE(ce_[c].machine->IsRunning());
    }
    EXPECT_GT(ce_[1].card->counters().metaTwin, kQuanta - 2);
}

// Code 31 (fault insertion) as a priority message and on the data stream, to both CEs, with
// CE1's cables 5 ms slower: each CE arms the bit at the same aligned quantum, once both cards hold it.
TEST_P(CexIlsPair, HeldEventsReachBothCesAtTheSameQuantum) {
    constexpr ULONG kQuanta = 400;
    constexpr ULONG kPriorityBit = 160, kDataBit = 161;
    constexpr sim::TimeNs kCe1Delay = 5 * sim::kNsPerMs;
    BuildPair([](CexParameters& p) { p.Fist = 1; });
    for (int iop = 1; iop <= 2; ++iop) {
        ASSERT_TRUE(fabric_.ActOnCable(zic::Fabric::CableName(1, iop), zic::Fabric::CableAction::Delay, 0, kCe1Delay));
    }
    const ScriptedStream stream = ScriptedStream::Linear(64);
    const auto stops = [](ULONG q, int c) {
        const ULONG at = 10 + q % 40;
        // CE2 a little behind on odd quanta: the delivery waits for the alignment.
        return c == 2 && (q & 1) ? ScriptedStop{at - 2, at - 2} : ScriptedStop{at, at};
    };
    const auto probe = [](int) {
        const CexFistState& f = CexS().FaultInsertion;
        const auto armed = [&](ULONG bit) { return (static_cast<ULONG>(f.Armed[bit / 32]) >> (bit % 32)) & 1; };
        return armed(kPriorityBit) | armed(kDataBit) << 1;
    };
    const ULONG arm = 2;  // arm for good
    SendPriority(1, ToBothCes(ControlFrame(4, ControlBody(CE_CONTROL_FAULT_INSERTION,
                                                          {CEX_FIST_FIRST_CONDITION + 1 + kPriorityBit - 64, arm}, CeControlBodySize(CE_CONTROL_FAULT_INSERTION), true))));
    SendData(2, {ToBothCes(ControlFrame(6, ControlBody(CE_CONTROL_FAULT_INSERTION,
                                                       {CEX_FIST_FIRST_CONDITION + 1 + kDataBit - 64, arm}, CeControlBodySize(CE_CONTROL_FAULT_INSERTION), true)))});
    RunPair(kQuanta, stream, stops, probe);
    ASSERT_EQ(seen_[1].size(), kQuanta);
    ASSERT_EQ(seen_[2].size(), kQuanta);
    for (ULONG bit = 1; bit <= 2; bit <<= 1) {
        SCOPED_TRACE(bit == 1 ? "priority" : "data");
        ULONG first[3] = {kQuanta, kQuanta, kQuanta};
        for (int c = 1; c <= 2; ++c) {
            for (ULONG q = 0; q < kQuanta; ++q) {
                if (seen_[c][q].observed & bit) {
                    first[c] = q;
                    break;
                }
            }
        }
        EXPECT_LT(first[1], kQuanta) << "delivered";
        EXPECT_GT(first[1], 0u) << "not before CE1's slower copy arrived";
        EXPECT_EQ(first[1], first[2]);
    }
    for (ULONG q = 0; q < kQuanta; ++q) ASSERT_EQ(seen_[1][q].position, seen_[2][q].position) << q;
    for (int c = 1; c <= 2; ++c) {
        OnCeN(c, [&] { EXPECT_EQ(CexS().Ils.Counters.Exchanges, kQuanta); });
        EXPECT_TRUE(ce_[c].machine->IsRunning());
    }
}

// A client's completions as its callbacks saw them: how many, the aligned quantum of each
// kind's first, the calls made at a level other than DISPATCH_LEVEL, and the most calls of one
// kind within one aligned quantum.
struct HeldClient {
    TestClient lists;
    ULONG received, sent;
    ULONG receivedAt, sentAt;
    ULONG wrongLevel;
    ULONG lastReceiveQuantum, receivesThisQuantum, lastSendQuantum, sendsThisQuantum, mostInOneQuantum;
    UCHAR message[16];
    UCHAR responseMessage[16];
    UCHAR responseData[64];
    UCHAR oneWay[16];
};

constexpr UCHAR kHeldClient = 10;
constexpr UCHAR kHeldProvider = 14;

void CountCall(HeldClient* c, ULONG* last, ULONG* inQuantum) {
    const ULONG quantum = CexS().Ils.Counters.AlignedQuanta;
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) ++c->wrongLevel;
    *inQuantum = *last == quantum ? *inQuantum + 1 : 1;
    *last = quantum;
    c->mostInOneQuantum = std::max(c->mostInOneQuantum, *inQuantum);
}

void HeldOnReceive(ULONG context) {
    auto* c = CexHost<HeldClient>(context);
    CountCall(c, &c->lastReceiveQuantum, &c->receivesThisQuantum);
    while (PLIST_ENTRY e = ExInterlockedRemoveHeadList(&c->lists.receiveList, &c->lists.receiveLock)) {
        if (c->received++ == 0) c->receivedAt = CexS().Ils.Counters.AlignedQuanta;
        VlxCex_DeallocatePacketDescriptor(CONTAINING_RECORD(e, CexPacketDescriptor, CompletionLinks));
    }
}

void HeldOnSend(ULONG context) {
    auto* c = CexHost<HeldClient>(context);
    CountCall(c, &c->lastSendQuantum, &c->sendsThisQuantum);
    while (PLIST_ENTRY e = ExInterlockedRemoveHeadList(&c->lists.sendList, &c->lists.sendLock)) {
        if (c->sent++ == 0) c->sentAt = CexS().Ils.Counters.AlignedQuanta;
        VlxCex_DeallocatePacketDescriptor(CONTAINING_RECORD(e, CexPacketDescriptor, CompletionLinks));
    }
}

// A request and a one-way message from the same client on both CEs, with CE2's cables 5 ms
// slower: the one-way's send DMA ends later on CE2 and the IOPs' response reaches CE1's card well
// before CE2's, yet each callback runs at the same aligned quantum on both CEs, at
// DISPATCH_LEVEL, once per kind in that quantum's delivery.
TEST_P(CexIlsPair, ResponsesAndSendEndsReachTheClientAtTheSameQuantum) {
    constexpr ULONG kQuanta = 1500;
    constexpr ULONG kSequence = 5;
    constexpr sim::TimeNs kCe2Delay = 5 * sim::kNsPerMs;
    BuildPair();
    for (int iop = 1; iop <= 2; ++iop) {
        ASSERT_TRUE(fabric_.ActOnCable(zic::Fabric::CableName(2, iop), zic::Fabric::CableAction::Delay, 0, kCe2Delay));
    }
    HeldClient* client[3] = {};
    for (int c = 1; c <= 2; ++c) {
        OnCeN(c, [&] {
            HeldClient* h = client[c] = NewRegisteredClient<HeldClient>(kHeldClient, &HeldOnReceive, &HeldOnSend);
            CexPacketDescriptor* request = VlxCex_AllocatePacketDescriptor();
            PacketHeader ph;
            ph.kind = PACKET_KIND_TRANSACTION;
            ph.length = 36 + 8;
            ph.xrn = Xrn{kHeldProvider, kHeldClient, 0, kSequence};
            CexSetPacketHeader(request, ph);
            TransactionHeader t;
            t.data1Length = 8;
            t.responseData2Capacity = sizeof h->responseData;
            CexSetTransactionHeader(request, t);
            request->Buffers[CEX_REQUEST_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(h->message), 8, {0, 0}};
            request->Buffers[CEX_RESPONSE_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(h->responseMessage), 8, {0, 0}};
            request->Buffers[CEX_RESPONSE_DATA] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(h->responseData),
                                                   sizeof h->responseData, {0, 0}};
            ASSERT_EQ(VlxCex_SendPacket(request), STATUS_SUCCESS);
            CexPacketDescriptor* oneWay = VlxCex_AllocatePacketDescriptor();
            ph.length = 36 + 8;
            ph.xrn.sequence = kSequence + 1;
            ph.routingWord.value = ROUTING_ONE_WAY;
            CexSetPacketHeader(oneWay, ph);
            TransactionHeader o;
            o.data1Length = 8;
            CexSetTransactionHeader(oneWay, o);
            oneWay->Buffers[CEX_REQUEST_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(h->oneWay), 8, {0, 0}};
            ASSERT_EQ(VlxCex_SendPacket(oneWay), STATUS_SUCCESS);
        });
    }
    const ScriptedStream stream = ScriptedStream::Linear(64);
    const auto stops = [](ULONG q, int c) {
        const ULONG at = 10 + q % 40;
        return c == 1 && (q % 3) == 0 ? ScriptedStop{at - 1, at - 1} : ScriptedStop{at, at};
    };
    StartPair(kQuanta, stream, stops);
    // The one-way's end follows the request's: both are out once it is seen on both CEs.
    ASSERT_TRUE(RunUntil([&] { return client[1]->sent != 0 && client[2]->sent != 0; }, 60 * sim::kNsPerSec));
    ResponseSpec r;
    r.answers = 0x30000;
    r.data1 = 8;
    r.data2 = 32;
    r.fill = 0x40;
    for (int iop = 1; iop <= 2; ++iop) SendData(iop, {ToBothCes(ResponseFrame(Xrn{kHeldProvider, kHeldClient, 0, kSequence}, r))});
    ASSERT_TRUE(RunUntil([&] { return client[1]->received != 0 && client[2]->received != 0; }, 60 * sim::kNsPerSec));
    WaitPair();
    for (int c = 1; c <= 2; ++c) {
        SCOPED_TRACE(testing::Message() << "CE" << c);
        EXPECT_EQ(client[c]->received, 1u);
        EXPECT_EQ(client[c]->sent, 1u) << "the one-way; the request completes with its response";
        EXPECT_EQ(client[c]->wrongLevel, 0u);
        EXPECT_EQ(client[c]->mostInOneQuantum, 1u);
        EXPECT_EQ(client[c]->responseData[0], 0x40 + 8) << "the response's data 2";
        EXPECT_TRUE(ce_[c].machine->IsRunning());
    }
    EXPECT_EQ(client[1]->sentAt, client[2]->sentAt);
    EXPECT_EQ(client[1]->receivedAt, client[2]->receivedAt);
    EXPECT_GT(client[1]->receivedAt, client[1]->sentAt);
}

// A gap over 500 with QiDebug bit 2: the debugging message (code 19, data 4) by the polled send
// and a break on the CE behind; with BptOnDivergence the next stop of each CE sees the card's
// divergence bit of the differing exchange and breaks.
TEST_P(CexIlsPair, AWideGapAndADivergenceBreakIntoTheDebugger) {
    BuildPair([](CexParameters& p) {
        p.QiDebug = 4;
        p.BptOnDivergence = 1;
    });
    for (int c = 1; c <= 2; ++c) OnCeN(c, [] {
        ASSERT_EQ(ZicApiReadAdapterInfo(&CexAdapter(), CexS().AdapterInfo), STATUS_SUCCESS);
        ASSERT_EQ(CexResyncInitialize(), STATUS_SUCCESS);
    });
    const ScriptedStream stream = ScriptedStream::Linear(1000);
    RunPair(3, stream, [](ULONG q, int c) {
        const ULONG base = 700 + q;
        return q == 1 && c == 1 ? ScriptedStop{base - 600, base - 600} : ScriptedStop{base, base};
    });
    ASSERT_EQ(seen_[1].size(), 3u);
    EXPECT_EQ(seen_[1][1].results.size(), 600u);
    EXPECT_EQ(seen_[1][1].position, seen_[2][1].position);
    ULONG breaks[3] = {};
    for (int c = 1; c <= 2; ++c) {
        OnCeN(c, [&] {
            const CexIlsState& q = CexS().Ils;
            breaks[c] = q.Counters.DebuggerBreaks;
            const CexCopyEngine& e = CexS().Copy;
            EXPECT_EQ(e.PolledSends, c == 1 ? 1u : 0u);
            if (c == 1) {
                // The frame: inline descriptor, PacketHeader, body {checksum, 19, 4}.
                const UCHAR* body = CexHost<CexCopyBlock>(e.Block)->PolledFrame + 20 + PacketHeader::kSize;
                EXPECT_EQ(wire::LoadU32(body + 4), 19u);
                EXPECT_EQ(wire::LoadU32(body + 8), 4u);
            }
        });
    }
    EXPECT_EQ(breaks[1], breaks[2] + 1) << "the gap's break on CE1 only";
    EXPECT_GE(breaks[2], 1u) << "the divergence seen at the next stop";
}

INSTANTIATE_TEST_SUITE_P(Seeds, CexIlsPair, testing::Values(1u, 7u, 42u));

}  // namespace
