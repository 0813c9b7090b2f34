// The default system's answering client: the CE pair's data workload, once turned on, is answered
// on both IOPs by the stand-in that their registries load, so that its credits come back and the
// IOPs see nothing wrong: no fault event, every element Active, both CEs going on.
#include <gtest/gtest.h>

#include <cstdint>

#include "include/ids.h"
#include "sim/cemodel/firmware.h"
#include "sim/runner/tests/running_system.h"

namespace {

class DataClientSystem : public vlxtest::RunningSystem, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    DataClientSystem() : RunningSystem(GetParam()) {}

    std::uint64_t Answered(int ce) const { return models_[ce]->firmware()->traffic().counts().piggyBacked; }
    std::uint64_t Sent(int ce) const { return models_[ce]->firmware()->traffic().counts().data; }
};

TEST_P(DataClientSystem, TheCePairsWorkloadIsAnsweredOnBothIopsAndNothingIsReported) {
    ASSERT_NO_FATAL_FAILURE(StartRunning());
    const std::uint64_t sent[3] = {0, Sent(1), Sent(2)};
    const std::uint64_t answered[3] = {0, Answered(1), Answered(2)};
    for (const char* ce : {"CE1", "CE2"}) Act("model.DataWorkload=334", ce);
    // Until each CE has sent a few thousand transactions and had a thousand answers back.
    ASSERT_TRUE(RunUntil([&] {
        for (int ce = 1; ce <= 2; ++ce) {
            if (Sent(ce) < sent[ce] + 3000 || Answered(ce) < answered[ce] + 1000) return false;
        }
        return true;
    }, 30 * sim::kNsPerSec));
    // The pair sends each transaction from both CEs.
    EXPECT_EQ(Sent(1) - sent[1], Sent(2) - sent[2]);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(kIopName[i]);
        EXPECT_EQ(History(i).size(), historyBefore_[i]);
        for (ULONG e : {ELEMENT_ID_IOP1, ELEMENT_ID_IOP2}) EXPECT_EQ(State(i, e), IOP_STATE_ACTIVE);
        for (ULONG e : {ELEMENT_ID_CE1, ELEMENT_ID_CE2}) EXPECT_EQ(State(i, e), CE_STATE_ACTIVE);
    }
    for (const char* ce : {"CE1", "CE2"}) EXPECT_TRUE(world().FindMachine(ce)->IsRunning()) << ce;
}

INSTANTIATE_TEST_SUITE_P(Seeds, DataClientSystem, ::testing::Values(1, 2), ::testing::PrintToStringParamName());

}  // namespace
