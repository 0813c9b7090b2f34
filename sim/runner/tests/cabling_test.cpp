// The runner's ZIC cabling: a card in every IOP and CE of the system, CE c's port i cabled to
// IOP i's port c, and the operator's power actions reaching the cards.
#include <gtest/gtest.h>

#include "platform/zic/fabric.h"
#include "sim/runner/options.h"
#include "sim/runner/system_folder.h"
#include "tests/support/world_fixture.h"

namespace {

class RunnerCabling : public vlxtest::WorldFixture {};

TEST_F(RunnerCabling, EveryElementGetsACardAndTheCablesJoinThem) {
    std::vector<vlxsim::MachineEntry> entries;
    for (const char* name : {"IOP1", "IOP2", "CE1", "CE2"}) {
        AddMachine(name);
        entries.push_back({name, {}, name[0] == 'I'});
    }
    platform::zic::Fabric fabric(world());
    vlxsim::CableSystem(fabric, world(), entries);
    for (int n = 1; n <= 2; ++n) {
        ASSERT_NE(fabric.IopCard(n), nullptr);
        ASSERT_NE(fabric.CeCard(n), nullptr);
        EXPECT_EQ(&fabric.IopCard(n)->machine(), world().FindMachine("IOP" + std::to_string(n)));
        EXPECT_EQ(fabric.CeCard(n)->machine().name(), "CE" + std::to_string(n));
        EXPECT_EQ(fabric.Find(*world().FindMachine("CE" + std::to_string(n))), fabric.CeCard(n));
        for (int i = 1; i <= 2; ++i) EXPECT_NE(fabric.Cable(n, i), nullptr);
    }
    EXPECT_EQ(fabric.IopCard(3), nullptr);

    // Powering a machine off takes its card's power, also at the end of a shutdown; the cards
    // cabled to it see it go. Powering it on gives the power back.
    for (const auto& e : entries) world().FindMachine(e.name)->PowerOn();
    RunFor(sim::kNsPerMs);
    // Each action runs until its machine is `running` or not.
    auto act = [&](const std::string& what, const std::string& machine, bool running) {
        vlxsim::Action a;
        std::string error;
        ASSERT_TRUE(vlxsim::ParseAction(std::to_string(Now()) + "ns", what, machine, a, error)) << error;
        vlxsim::ScheduleActions(world(), fabric, {a});
        const sim::Machine& m = *world().FindMachine(machine);
        ASSERT_TRUE(RunUntil([&] { return m.IsRunning() == running; })) << what << " " << machine;
    };
    ASSERT_NO_FATAL_FAILURE(act("power-off", "IOP2", false));
    EXPECT_FALSE(fabric.IopCard(2)->Powered());
    EXPECT_EQ(fabric.CeCard(1)->counters().syserrs, 1u);
    ASSERT_NO_FATAL_FAILURE(act("power-on", "IOP2", true));
    EXPECT_TRUE(fabric.IopCard(2)->Powered());
    ASSERT_NO_FATAL_FAILURE(act("shutdown", "IOP1", false));
    EXPECT_EQ(world().FindMachine("IOP1")->state(), sim::MachineState::Off);
    EXPECT_FALSE(fabric.IopCard(1)->Powered());
    EXPECT_EQ(fabric.CeCard(1)->counters().syserrs, 2u);
    // A crash leaves the card powered: the host stopped, not its power.
    ASSERT_NO_FATAL_FAILURE(act("crash", "CE2", false));
    EXPECT_TRUE(fabric.CeCard(2)->Powered());
}

}  // namespace
