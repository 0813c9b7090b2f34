// Faults on a segment, on an adapter's cable and in the adapter, as the test protocols at both
// ends see them: the frames that arrive, the statuses of sends, requests and resets, and the
// status indications.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/nt/pool.h"
#include "platform/ndis/tests/test_protocol.h"
#include "sim/core/machine.h"

namespace {

using namespace ndistest;
using sim::kNsPerMs;
using sim::kNsPerUs;

class NdisFaults : public NetFixture {};

constexpr sim::TimeNs kLatency = sim::net::Network::kDefaultLatency;

// Which of the frames of seeds 0..count-1 a received frame is, and in how many bytes it differs.
std::pair<int, int> Identify(const Bytes& got, const sim::net::MacAddress& to, const sim::net::MacAddress& from,
                             std::size_t size, int count) {
    std::pair<int, int> best{-1, 1 << 30};
    for (int seed = 0; seed < count; ++seed) {
        const Bytes f = MakeFrame(to, from, size, seed);
        if (f.size() != got.size()) continue;
        int diff = 0;
        for (std::size_t i = 0; i < f.size(); ++i) diff += f[i] != got[i];
        if (diff < best.second) best = {seed, diff};
    }
    return best;
}

TEST_F(NdisFaults, SegmentAndCableFaultsAsTheReceiverSeesThem) {
    using Setup = std::function<void(sim::net::Segment&, sim::net::Nic& a, sim::net::Nic& b)>;
    struct Case {
        const char* name;
        Setup fault;
        std::vector<int> order;     // the frames B gets, by seed
        int corrupted = 0;          // frames that arrive with one byte changed
        sim::TimeNs extra = 0;      // added to every frame's latency
    };
    const Case cases[] = {
        {"none", [](auto&, auto&, auto&) {}, {0, 1, 2}},
        {"segment loses one", [](auto& s, auto&, auto&) { s.faults.wire.dropNext = 1; }, {1, 2}},
        {"sender's cable loses one", [](auto&, auto& a, auto&) { a.cableFaults[0].dropNext = 1; }, {1, 2}},
        {"receiver's cable loses one", [](auto&, auto&, auto& b) { b.cableFaults[1].dropNext = 1; }, {1, 2}},
        {"segment loses all", [](auto& s, auto&, auto&) { s.faults.wire.dropRate = 1; }, {}},
        {"segment duplicates one", [](auto& s, auto&, auto&) { s.faults.wire.duplicateNext = 1; }, {0, 0, 1, 2}},
        {"segment reorders one", [](auto& s, auto&, auto&) { s.faults.reorderNext = 1; }, {1, 2, 0}},
        {"segment corrupts one", [](auto& s, auto&, auto&) { s.faults.wire.corruptNext = 1; }, {0, 1, 2}, 1},
        {"segment delays", [](auto& s, auto&, auto&) { s.faults.wire.extraDelay = kNsPerMs; }, {0, 1, 2}, 0, kNsPerMs},
        {"receiver's cable delays", [](auto&, auto&, auto& b) { b.cableFaults[1].extraDelay = kNsPerMs; }, {0, 1, 2}, 0, kNsPerMs},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string n = std::to_string(i++);
        sim::Machine& a = Station("A" + n, 1, "S" + n);
        sim::Machine& b = Station("B" + n, 2, "S" + n);
        TestBinding sender, receiver;
        Bind(a, sender, 0);
        Bind(b, receiver, NDIS_PACKET_TYPE_PROMISCUOUS);
        c.fault(*net_.FindSegment("S" + n), NicOf(a), NicOf(b));
        sim::TimeNs sentAt = 0;
        On(a, [&] {
            sentAt = Now();
            for (int seed = 0; seed < 3; ++seed) EXPECT_EQ(Send(sender, MakeFrame(Mac(2), Mac(1), 100, seed)), NDIS_STATUS_SUCCESS);
        });
        std::vector<int> order;
        int corrupted = 0;
        for (const Rx& rx : receiver.rx) {
            const auto [seed, diff] = Identify(rx.frame, Mac(2), Mac(1), 100, 3);
            order.push_back(seed);
            corrupted += diff == 1;
            EXPECT_LE(diff, 1);
            EXPECT_GE(rx.at, sentAt + kLatency + c.extra);
            EXPECT_LT(rx.at, sentAt + kLatency + c.extra + 100 * kNsPerUs);
        }
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(corrupted, c.corrupted);
    }
}

// A cable pulled and plugged back, and a segment cut and restored: sends complete NO_CABLE,
// the adapters indicate the loss and return of their medium, and nothing is received meanwhile.
TEST_F(NdisFaults, CableOutAndSegmentCutTakeTheMedium) {
    struct Case {
        const char* name;
        bool segment;  // cut the segment, else pull A's cable
    };
    for (const Case c : {Case{"A's cable", false}, Case{"the segment", true}}) {
        SCOPED_TRACE(c.name);
        const std::string n = c.segment ? "1" : "0";
        sim::Machine& a = Station("A" + n, 1, "S" + n);
        sim::Machine& b = Station("B" + n, 2, "S" + n, [](sim::net::NicConfig& cfg) { cfg.pend = sim::net::PEND_SEND; });
        TestBinding atA, atB;
        Bind(a, atA, NDIS_PACKET_TYPE_DIRECTED);
        Bind(b, atB, NDIS_PACKET_TYPE_DIRECTED);
        auto cut = [&](bool out) {
            if (c.segment) net_.FindSegment("S" + n)->Cut(out);
            else NicOf(a).PlugCable(!out);
        };
        const sim::TimeNs cutAt = Now();
        cut(true);
        NDIS_STATUS fromA = 0, fromB = 0;
        On(a, [&] { fromA = Send(atA, MakeFrame(Mac(2), Mac(1), 60)); });
        On(b, [&] { fromB = Send(atB, MakeFrame(Mac(1), Mac(2), 60)); });
        EXPECT_EQ(fromA, NDIS_STATUS_NO_CABLE);
        EXPECT_EQ(fromB, NDIS_STATUS_PENDING);
        ASSERT_EQ(atB.sends.size(), 1u);
        EXPECT_EQ(atB.sends[0].second, c.segment ? NDIS_STATUS_NO_CABLE : NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(atA.rx.empty());
        EXPECT_TRUE(atB.rx.empty());
        ASSERT_EQ(atA.statuses.size(), 1u);
        EXPECT_EQ(atA.statuses[0].status, NDIS_STATUS_MEDIA_DISCONNECT);
        EXPECT_LT(atA.statuses[0].at, cutAt + 10 * kNsPerUs);
        EXPECT_EQ(atB.statuses.size(), c.segment ? 1u : 0u);

        cut(false);
        On(a, [&] { fromA = Send(atA, MakeFrame(Mac(2), Mac(1), 60)); });
        EXPECT_EQ(fromA, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(atB.rx.size(), 1u);
        ASSERT_EQ(atA.statuses.size(), 2u);
        EXPECT_EQ(atA.statuses[1].status, NDIS_STATUS_MEDIA_CONNECT);
        if (c.segment) {
            ASSERT_EQ(atB.statuses.size(), 2u);
            EXPECT_EQ(atB.statuses[1].status, NDIS_STATUS_MEDIA_CONNECT);
        }
    }
}

// A reset aborts the sends still queued, refuses sends and requests while it runs, indicates its
// start and end to every binding and completes when the adapter is back; the completions of the
// binding's sends keep their order throughout.
TEST_F(NdisFaults, ResetAbortsQueuedSendsAndRefusesWorkWhileItRuns) {
    sim::Machine& a = Station("A", 1, "S1", [](sim::net::NicConfig& c) { c.pend = sim::net::PEND_SEND | sim::net::PEND_RESET; });
    sim::Machine& b = Station("B", 2);
    NicOf(a).behaviour.resetTime = 2 * kNsPerMs;
    TestBinding atA, other, atB;
    Bind(a, atA, NDIS_PACKET_TYPE_DIRECTED);
    Bind(a, other, NDIS_PACKET_TYPE_DIRECTED, {}, u"\\Device\\Eth", u"Other");
    Bind(b, atB, NDIS_PACKET_TYPE_PROMISCUOUS);
    NDIS_STATUS resetAtOnce = 0, duringSend = 0, duringRequest = 0, secondReset = 0, resetDone = 0, after = 0;
    sim::TimeNs resetAt = 0;
    On(a, [&] {
        for (int seed = 0; seed < 3; ++seed) EXPECT_EQ(Send(atA, MakeFrame(Mac(2), Mac(1), 1000, seed)), NDIS_STATUS_PENDING);
        Prepare(atA);
        resetAt = Now();
        NdisReset(&resetAtOnce, atA.handle);
        duringSend = Send(atA, MakeFrame(Mac(2), Mac(1), 1000, 3));
        ULONG filter = 0;
        duringRequest = Request(other, NdisRequestQueryInformation, OID_GEN_CURRENT_PACKET_FILTER, &filter, 4);
        NdisReset(&secondReset, other.handle);
        resetDone = Wait(atA, resetAtOnce);
        after = Send(atA, MakeFrame(Mac(2), Mac(1), 1000, 4));
    }, 10 * kNsPerMs);
    EXPECT_EQ(resetAtOnce, NDIS_STATUS_PENDING);
    EXPECT_EQ(duringSend, NDIS_STATUS_PENDING);
    EXPECT_EQ(duringRequest, NDIS_STATUS_RESET_IN_PROGRESS);
    EXPECT_EQ(secondReset, NDIS_STATUS_RESET_IN_PROGRESS);
    EXPECT_EQ(resetDone, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(after, NDIS_STATUS_PENDING);
    const std::vector<std::pair<UINT, NDIS_STATUS>> sends = {
        {0, NDIS_STATUS_REQUEST_ABORTED}, {1, NDIS_STATUS_REQUEST_ABORTED}, {2, NDIS_STATUS_REQUEST_ABORTED},
        {3, NDIS_STATUS_RESET_IN_PROGRESS}, {4, NDIS_STATUS_SUCCESS}};
    EXPECT_EQ(atA.sends, sends);
    for (const TestBinding* t : {&atA, &other}) {
        ASSERT_EQ(t->statuses.size(), 2u);
        EXPECT_EQ(t->statuses[0].status, NDIS_STATUS_RESET_START);
        EXPECT_EQ(t->statuses[1].status, NDIS_STATUS_RESET_END);
        EXPECT_GE(t->statuses[1].at - resetAt, 2 * kNsPerMs);
        EXPECT_LT(t->statuses[1].at - resetAt, 2 * kNsPerMs + 100 * kNsPerUs);
    }
    ASSERT_EQ(atB.rx.size(), 1u);
    EXPECT_EQ(Identify(atB.rx[0].frame, Mac(2), Mac(1), 1000, 5).first, 4);
}

// Faults of the adapter itself, each seen by its protocol: what the call answers, how long the
// protocol's wait took in virtual time, and what follows.
TEST_F(NdisFaults, AdapterFaultsTheProtocolWaitsOutInVirtualTime) {
    sim::Machine& a = Station("A", 1, "S1", [](sim::net::NicConfig& c) { c.pend = sim::net::PEND_RESET; });
    sim::Machine& b = Station("B", 2, "S2", [](sim::net::NicConfig& c) { c.resettable = false; });
    TestBinding atA, atB;
    Bind(a, atA, NDIS_PACKET_TYPE_DIRECTED);
    Bind(b, atB, NDIS_PACKET_TYPE_DIRECTED);

    // A request that never completes: the wait ends by its own time-out, and the next request
    // is answered.
    NicOf(a).behaviour.requestsNeverComplete = 1;
    NDIS_STATUS stuck = 0, next = 0;
    sim::TimeNs waited = 0;
    On(a, [&] {
        ULONG v = 0;
        const sim::TimeNs start = Now();
        stuck = Request(atA, NdisRequestQueryInformation, OID_GEN_MAXIMUM_TOTAL_SIZE, &v, 4, nullptr, nullptr, 1000);
        waited = Now() - start;
        next = Request(atA, NdisRequestQueryInformation, OID_GEN_MAXIMUM_TOTAL_SIZE, &v, 4);
    }, 2 * sim::kNsPerSec);
    EXPECT_EQ(stuck, kTimedOut);
    EXPECT_GE(waited, sim::kNsPerSec);
    EXPECT_LT(waited, sim::kNsPerSec + kNsPerMs);
    EXPECT_EQ(next, NDIS_STATUS_SUCCESS);

    // An adapter that cannot be reset, and one whose reset never ends.
    NDIS_STATUS notResettable = 0;
    On(b, [&] { notResettable = Reset(atB); });
    EXPECT_EQ(notResettable, NDIS_STATUS_NOT_RESETTABLE);
    NicOf(a).behaviour.resetNeverEnds = true;
    NDIS_STATUS endless = 0, sendAfter = 0;
    On(a, [&] {
        endless = Reset(atA, 500);
        sendAfter = Send(atA, MakeFrame(Mac(2), Mac(1), 60));
    }, sim::kNsPerSec);
    EXPECT_EQ(endless, kTimedOut);
    EXPECT_EQ(sendAfter, NDIS_STATUS_RESET_IN_PROGRESS);
    ASSERT_EQ(atA.statuses.size(), 1u);
    EXPECT_EQ(atA.statuses[0].status, NDIS_STATUS_RESET_START);
}

// A slow transmitter holds each frame before it leaves, late completions come after the frame
// has left, and a failing reset ends with its status after taking the held frames off the wire.
TEST_F(NdisFaults, HeldSendsLateCompletionsAndFailingResets) {
    sim::Machine& a = Station("A", 1, "S1", [](sim::net::NicConfig& c) { c.pend = sim::net::PEND_SEND | sim::net::PEND_RESET; });
    sim::Machine& b = Station("B", 2);
    TestBinding atA, atB;
    Bind(a, atA, NDIS_PACKET_TYPE_DIRECTED);
    Bind(b, atB, NDIS_PACKET_TYPE_DIRECTED);
    sim::net::Nic::Behaviour& behaviour = NicOf(a).behaviour;

    behaviour.sendHoldTime = 10 * kNsPerMs;
    sim::TimeNs sentAt = 0;
    On(a, [&] {
        sentAt = Now();
        for (int seed = 0; seed < 2; ++seed) EXPECT_EQ(Send(atA, MakeFrame(Mac(2), Mac(1), 100, seed)), NDIS_STATUS_PENDING);
    }, 5 * kNsPerMs);
    EXPECT_TRUE(atB.rx.empty());
    EXPECT_TRUE(atA.sends.empty());
    RunFor(20 * kNsPerMs);
    ASSERT_EQ(atB.rx.size(), 2u);
    EXPECT_GE(atB.rx[0].at - sentAt, 10 * kNsPerMs);
    EXPECT_GE(atB.rx[1].at - sentAt, 20 * kNsPerMs);
    EXPECT_EQ(atA.sends.size(), 2u);

    behaviour.sendHoldTime = 0;
    behaviour.sendCompleteDelay = 10 * kNsPerMs;
    On(a, [&] { Send(atA, MakeFrame(Mac(2), Mac(1), 100, 2)); }, kNsPerMs);
    EXPECT_EQ(atB.rx.size(), 3u);
    EXPECT_EQ(atA.sends.size(), 2u);
    RunFor(10 * kNsPerMs);
    EXPECT_EQ(atA.sends.size(), 3u);

    // The next two resets fail; each takes the held frame off the wire.
    behaviour.sendCompleteDelay = 0;
    behaviour.sendHoldTime = sim::kNsPerSec;
    behaviour.resetFailures = 2;
    behaviour.resetStatus = static_cast<std::uint32_t>(NDIS_STATUS_HARD_ERRORS);
    NDIS_STATUS results[3] = {};
    On(a, [&] {
        for (NDIS_STATUS& r : results) {
            Send(atA, MakeFrame(Mac(2), Mac(1), 100, 3));
            r = Reset(atA);
        }
    }, 10 * kNsPerMs);
    EXPECT_EQ(results[0], NDIS_STATUS_HARD_ERRORS);
    EXPECT_EQ(results[1], NDIS_STATUS_HARD_ERRORS);
    EXPECT_EQ(results[2], NDIS_STATUS_SUCCESS);
    EXPECT_EQ(behaviour.resetFailures, 0u);
    const std::vector<std::pair<UINT, NDIS_STATUS>> aborted = {
        {3, NDIS_STATUS_REQUEST_ABORTED}, {4, NDIS_STATUS_REQUEST_ABORTED}, {5, NDIS_STATUS_REQUEST_ABORTED}};
    EXPECT_EQ(std::vector(atA.sends.begin() + 3, atA.sends.end()), aborted);
    EXPECT_EQ(atB.rx.size(), 3u);
}

// The receiver's packet pool is empty for one frame (its pool refuses the packet tag): that frame
// is answered NDIS_STATUS_RESOURCES, the next is taken.
TEST_F(NdisFaults, AnEmptyPacketPoolRefusesOneFrame) {
    sim::Machine& a = Station("A", 1);
    sim::Machine& b = Station("B", 2, "S1", [](sim::net::NicConfig& c) { c.lookaheadSize = 64; });
    TestBinding atA, atB;
    Bind(a, atA, 0);
    Bind(b, atB, NDIS_PACKET_TYPE_DIRECTED);
    b.pool().FailNext(1, NDIS_TAG_PACKET);
    On(a, [&] {
        Send(atA, MakeFrame(Mac(2), Mac(1), 200, 0));
        Send(atA, MakeFrame(Mac(2), Mac(1), 200, 1));
    });
    EXPECT_EQ(atB.resources, 1);
    ASSERT_EQ(atB.rx.size(), 1u);
    EXPECT_EQ(Identify(atB.rx[0].frame, Mac(2), Mac(1), 200, 2), std::make_pair(1, 0));
    EXPECT_EQ(b.pool().StatsFor(NDIS_TAG_PACKET).outstanding, 0u);
}

// A machine that stops loses the frames it had in flight and sends nothing more; one that is
// off receives nothing; booted again, its protocols start afresh on the same adapter.
TEST_F(NdisFaults, AStoppedMachineNeitherSendsNorReceives) {
    struct Case {
        const char* name;
        std::function<void(sim::Machine&)> stop;
    };
    const Case cases[] = {
        {"power off", [](sim::Machine& m) { m.PowerOff(); }},
        {"crash", [](sim::Machine& m) { m.Crash(); }},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string n = std::to_string(i++);
        sim::Machine& a = Station("A" + n, 1, "S" + n);
        sim::Machine& b = Station("B" + n, 2, "S" + n);
        TestBinding atA, atB;
        Bind(a, atA, NDIS_PACKET_TYPE_DIRECTED);
        Bind(b, atB, NDIS_PACKET_TYPE_DIRECTED);
        // Sent, and the sender stops before it arrives.
        Spawn(a, 8, [&] { Send(atA, MakeFrame(Mac(2), Mac(1), 60)); });
        RunFor(2 * kNsPerUs);
        EXPECT_EQ(atA.sends.size(), 1u);
        c.stop(a);
        RunFor(kNsPerMs);
        EXPECT_TRUE(atB.rx.empty());
        EXPECT_EQ(NicOf(a).counters().sent, 1u);
        // The stopped machine receives nothing either.
        On(b, [&] { Send(atB, MakeFrame(Mac(1), Mac(2), 60)); });
        EXPECT_TRUE(atA.rx.empty());
        EXPECT_EQ(NicOf(a).counters().received, 0u);
        // Booted again, its adapter is there to be opened anew and hears the frames sent to it.
        a.PowerOn();
        RunFor(kNsPerMs);
        TestBinding again;
        Bind(a, again, NDIS_PACKET_TYPE_DIRECTED);
        On(b, [&] { Send(atB, MakeFrame(Mac(1), Mac(2), 60)); });
        EXPECT_EQ(again.rx.size(), 1u);
        EXPECT_TRUE(atA.rx.empty());
    }
}

// Random loss on a segment, drawn from the seed: the same seed gives the same frames and the same
// trace.
TEST(NdisDeterminism, RandomLossRepeatsWithItsSeed) {
    auto run = [](std::uint64_t seed, const std::string& folder) {
        sim::World world(seed);
        sim::net::Network net(world);
        sim::Machine& a = world.AddMachine("A", folder + "/A", 2);
        sim::Machine& b = world.AddMachine("B", folder + "/B", 2);
        a.PowerOn();
        b.PowerOn();
        world.RunFor(kNsPerMs);
        for (auto [m, number] : {std::pair{&a, 1}, std::pair{&b, 2}}) {
            sim::net::NicConfig c;
            c.name = "Eth";
            c.segment = "S1";
            c.permanent = c.current = {2, 0x56, 0x4C, 0, static_cast<std::uint8_t>(number), 1};
            net.AddNic(*m, c);
        }
        net.FindSegment("S1")->faults.wire.dropRate = 0.3;
        TestBinding atA, atB;
        for (auto [m, t] : {std::pair{&a, &atA}, std::pair{&b, &atB}}) {
            world.CreateThreadContext(*m, "open", [t] {
                Open(*t, Register(u"Test"), u"\\Device\\Eth");
                SetUlong(*t, OID_GEN_CURRENT_PACKET_FILTER, NDIS_PACKET_TYPE_DIRECTED);
            }, 8);
        }
        world.RunFor(5 * kNsPerMs);
        world.CreateThreadContext(a, "send", [&atA] {
            for (int i = 0; i < 200; ++i) {
                Send(atA, MakeFrame({2, 0x56, 0x4C, 0, 2, 1}, {2, 0x56, 0x4C, 0, 1, 1}, 60 + i, i));
                LARGE_INTEGER t;
                t.QuadPart = -100;  // 10 us
                KeDelayExecutionThread(KernelMode, FALSE, &t);
            }
        }, 8);
        world.RunFor(20 * kNsPerMs);
        std::vector<std::size_t> sizes;
        for (const Rx& rx : atB.rx) sizes.push_back(rx.packetSize);
        return std::make_pair(sizes, world.TraceValue());
    };
    const std::string folder = std::filesystem::temp_directory_path() / ("vlx-ndis-det-" + std::to_string(::getpid()));
    const auto first = run(7, folder);
    const auto second = run(7, folder);
    std::filesystem::remove_all(folder);
    EXPECT_EQ(first.first, second.first);
    EXPECT_EQ(first.second, second.second);
    EXPECT_GT(first.first.size(), 100u);
    EXPECT_LT(first.first.size(), 180u);
}

}  // namespace
