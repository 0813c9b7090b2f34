// The operator's link actions on a ZIC cable between CE1's card and IOP2's card, taken at a
// virtual instant through the runner's schedule, as the card at the other end sees them.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/zic/fabric.h"
#include "sim/runner/options.h"
#include "tests/support/world_fixture.h"

namespace {

namespace zic = platform::zic;

constexpr sim::TimeNs kAt = 10 * sim::kNsPerMs;          // when the action is taken
constexpr sim::TimeNs kWire = 2 * sim::kNsPerUs;         // the fabric's latency
const std::vector<std::uint8_t> kXon = {zic::FRAME_XON, 0, 0, 0};  // a frame either card takes quietly

// CE1 and IOP2 with a card each and the cable between them; the runner's schedule takes the
// actions.
struct Bench {
    explicit Bench(const std::filesystem::path& dir) : world(1), fabric(world) {
        sim::Machine& ceMachine = world.AddMachine("CE1", (dir / "CE1").string());
        sim::Machine& iopMachine = world.AddMachine("IOP2", (dir / "IOP2").string());
        ceMachine.PowerOn();
        iopMachine.PowerOn();
        world.RunFor(sim::kNsPerMs);
        ce = &fabric.AddCeCard(ceMachine, 1, 0x35);
        iop = &fabric.AddIopCard(iopMachine, 2, 0x35);
        cable = fabric.Cable(1, 2);
    }
    void Schedule(const std::vector<std::string>& whats) {
        std::vector<vlxsim::Action> actions;
        for (const std::string& what : whats) {
            vlxsim::Action a;
            std::string error;
            EXPECT_TRUE(vlxsim::ParseAction(std::to_string(kAt) + "ns", what, "CE1-IOP2", a, error)) << error;
            actions.push_back(a);
        }
        vlxsim::ScheduleActions(world, fabric, actions);
    }
    // Sends one frame each way now; answers what the far cards counted once the frames have had
    // `wait` to arrive: {received, bad} at the IOP card, then at the CE card.
    std::array<std::uint64_t, 4> Exchange(sim::TimeNs wait = kWire) {
        const auto iopBefore = iop->counters();
        const auto ceBefore = ce->counters();
        cable->Send(0, kXon);
        cable->Send(1, kXon);
        world.RunFor(wait);
        return {iop->counters().framesReceived - iopBefore.framesReceived, iop->counters().framesBad - iopBefore.framesBad,
                ce->counters().framesReceived - ceBefore.framesReceived, ce->counters().framesBad - ceBefore.framesBad};
    }
    void RunTo(sim::TimeNs at) { world.RunFor(at - world.Now()); }

    sim::World world;
    zic::Fabric fabric;
    zic::Card* ce = nullptr;
    zic::Card* iop = nullptr;
    sim::Link* cable = nullptr;
};

class LinkActions : public vlxtest::WorldFixture {};

TEST_F(LinkActions, EachActionReachesTheFarCardAtItsInstant) {
    using Counts = std::array<std::uint64_t, 4>;
    const Counts clean = {1, 0, 1, 0};
    const Counts none = {0, 0, 0, 0};
    struct Case {
        const char* name;
        std::vector<std::string> actions;  // all at the instant, in this order
        Counts first;                      // the first exchange from the instant on
        Counts second;                     // the one after it
        sim::TimeNs wait = kWire;
    };
    const Case cases[] = {
        {"cut", {"cut"}, none, none},
        {"restore after a cut", {"cut", "restore"}, clean, clean},
        {"actions at one instant apply in the order given", {"restore", "cut"}, none, none},
        {"corrupt: the next message each way", {"corrupt"}, {1, 1, 1, 1}, clean},
        {"duplicate: the next message each way", {"duplicate"}, {2, 0, 2, 0}, clean},
        {"loss=100", {"loss=100"}, none, none},
        {"loss=0 ends a loss", {"loss=100", "loss=0"}, clean, clean},
        {"delay=5ms", {"delay=5ms"}, clean, clean, 5 * sim::kNsPerMs + kWire},
        {"delay=0 ends a delay", {"delay=5ms", "delay=0"}, clean, clean},
        {"jitter=5ms", {"jitter=5ms"}, clean, clean, 5 * sim::kNsPerMs + kWire},
        {"jitter=0 ends a jitter", {"jitter=5ms", "jitter=0"}, clean, clean},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench(dir() / std::to_string(++n));
        ASSERT_NE(bench.cable, nullptr);
        bench.Schedule(c.actions);
        // Until the instant the cable behaves as ever.
        bench.RunTo(kAt - 2 * kWire);
        EXPECT_EQ(bench.Exchange(), clean);
        bench.RunTo(kAt);
        EXPECT_EQ(bench.Exchange(c.wait), c.first);
        EXPECT_EQ(bench.Exchange(c.wait), c.second);
    }
}

// A delayed frame arrives its delay after the wire's latency, not before.
TEST_F(LinkActions, ADelayedMessageArrivesOnItsTime) {
    Bench bench(dir());
    bench.Schedule({"delay=5ms"});
    bench.RunTo(kAt);
    const auto before = bench.iop->counters().framesReceived;
    bench.cable->Send(0, kXon);
    bench.world.RunFor(5 * sim::kNsPerMs + kWire - 1);
    EXPECT_EQ(bench.iop->counters().framesReceived, before);
    bench.world.RunFor(1);
    EXPECT_EQ(bench.iop->counters().framesReceived, before + 1);
}

// A cut reaches both cards at its instant: each notes the cable's loss on its port.
TEST_F(LinkActions, ACutIsSeenByBothCardsAtItsInstant) {
    Bench bench(dir());
    bench.Schedule({"cut"});
    bench.RunTo(kAt - 1);
    EXPECT_EQ(bench.iop->counters().syserrs + bench.ce->counters().syserrs, 0u);
    bench.world.RunFor(1);
    EXPECT_EQ(bench.iop->counters().syserrs, 1u);
    EXPECT_EQ(bench.ce->counters().syserrs, 1u);
    EXPECT_TRUE(bench.cable->IsCut());
}

}  // namespace
