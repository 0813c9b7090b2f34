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

    // Powering a machine off takes its card's power; the cards cabled to it see it go.
    sim::Machine& iop2 = *world().FindMachine("IOP2");
    vlxsim::ApplyToCard(fabric, iop2, {.at = 0, .what = "power-off", .target = "IOP2", .origin = ""});
    EXPECT_FALSE(fabric.IopCard(2)->Powered());
    EXPECT_EQ(fabric.CeCard(1)->counters().syserrs, 1u);
    vlxsim::ApplyToCard(fabric, iop2, {.at = 0, .what = "power-on", .target = "IOP2", .origin = ""});
    EXPECT_TRUE(fabric.IopCard(2)->Powered());
}

}  // namespace
