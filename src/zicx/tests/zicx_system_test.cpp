// One IOP with the monitor and the transport, and two CEs running their firmware model: what
// the CEs' firmware sends reaches the IOP's SCP through the receive road, from the node of each
// CE, without a record or a stop. The test brings the IOP's ports up, as path control will.
#include <gtest/gtest.h>

#include "sim/cemodel/ce_model.h"
#include "src/zicx/tests/zicx_fixture.h"

namespace {

using namespace zicxtest;
namespace zic = platform::zic;

class ZicxSystem : public ZicxFixture, public ::testing::WithParamInterface<int> {
protected:
    ZicxSystem() : ZicxFixture(static_cast<std::uint64_t>(GetParam())) {}
};

TEST_P(ZicxSystem, TheCeModelsMessagesReachTheMonitorFromEachCe) {
    sim::Machine& iop = MakeIop(1, true, [](platform::Registry& reg) { reg.SetDword(kMonitorKey, "OvixType", 18); },
                                -1, 2);
    std::unique_ptr<cemodel::CeModel> models[3];
    for (int c = 1; c <= 2; ++c) {
        models[c] = std::make_unique<cemodel::CeModel>(c);
        sim::Machine& ce = AddMachine("CE" + std::to_string(c));
        ce.SetDrivers({models[c]->Driver()});
        fabric_.AddCeCard(ce, c, kVector);
    }
    iop.PowerOn();
    world().FindMachine("CE1")->PowerOn();
    world().FindMachine("CE2")->PowerOn();
    RunFor(300 * sim::kNsPerMs);
    ZicxState* z = nullptr;
    OnIop(iop, [&] {
        z = ZicxCurrent();
        ASSERT_NE(z, nullptr);
        for (ULONG p = 1; p <= 2; ++p) ZicApiSetPortState(&z->adapter, p, zic::PORT_READY, nullptr);
    });
    ASSERT_NE(z, nullptr);
    RunFor(11 * sim::kNsPerSec);
    // A ready report and the keep-alives of each CE (one each 5 s), each with its node.
    EXPECT_GE(z->deliveredFrom[1], 3u);
    EXPECT_GE(z->deliveredFrom[2], 3u);
    EXPECT_EQ(z->deliveredFrom[5], 0u);
    EXPECT_FALSE(z->halted);
    // No local SYSERR record (trace 36 notes each one queued).
    ULONG records = 0;
    for (LONG i = 0; i <= z->traceIndex && i < static_cast<LONG>(kZicxTraceEntries); ++i) records += z->trace[i].code == 36;
    EXPECT_EQ(records, 0u);
    EXPECT_TRUE(iop.IsRunning());
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZicxSystem, ::testing::Values(1, 2, 3));

}  // namespace
