// The default system's answering client: the CE pair's data workload, once turned on, is answered
// on both IOPs by the stand-in that their registries load (each CE takes the answers of both), so
// that its credits come back and the IOPs see nothing wrong: no fault event, every element Active,
// both CEs going on.
#include <gtest/gtest.h>

#include <cstdint>

#include "include/ids.h"
#include "sim/cemodel/firmware.h"
#include "sim/dataclient/data_client.h"
#include "sim/runner/tests/running_system.h"

namespace {

class DataClientSystem : public vlxtest::RunningSystem, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    DataClientSystem() : RunningSystem(GetParam()) {}

    // Answers to CE `ce`'s data workload that it took from IOP `iop` (1, 2).
    std::uint64_t Answered(int ce, int iop) const { return models_[ce]->firmware()->traffic().counts().answered[iop - 1]; }
    std::uint64_t Sent(int ce) const { return models_[ce]->firmware()->traffic().counts().data; }
    dataclient::DataClientCounts StandIn(int iop) { return dataclient::DataClientCountsOf(*world().FindMachine(kIopName[iop - 1])); }
};

TEST_P(DataClientSystem, TheCePairsWorkloadIsAnsweredOnBothIopsAndNothingIsReported) {
    ASSERT_NO_FATAL_FAILURE(StartRunning());
    const std::uint64_t sent[3] = {0, Sent(1), Sent(2)};
    const std::uint64_t answered[3][3] = {{}, {0, Answered(1, 1), Answered(1, 2)}, {0, Answered(2, 1), Answered(2, 2)}};
    const ULONG standIn[3] = {0, StandIn(1).answered, StandIn(2).answered};
    for (const char* ce : {"CE1", "CE2"}) Act("model.DataWorkload=334", ce);
    // Until each CE has sent a few thousand transactions and had a thousand answers back from each IOP.
    ASSERT_TRUE(RunUntil([&] {
        for (int ce = 1; ce <= 2; ++ce) {
            if (Sent(ce) < sent[ce] + 3000) return false;
            for (int iop = 1; iop <= 2; ++iop) {
                if (Answered(ce, iop) < answered[ce][iop] + 1000) return false;
            }
        }
        return true;
    }, 30 * sim::kNsPerSec));
    // The pair sends each transaction from both CEs; each IOP's stand-in answers the pair's
    // request once, and both CEs take that answer.
    EXPECT_EQ(Sent(1) - sent[1], Sent(2) - sent[2]);
    for (int iop = 1; iop <= 2; ++iop) {
        SCOPED_TRACE(kIopName[iop - 1]);
        const dataclient::DataClientCounts c = StandIn(iop);
        EXPECT_EQ(c.refused, 0u);
        EXPECT_GE(c.answered - standIn[iop], Answered(1, iop) - answered[1][iop]);
        EXPECT_LE(c.answered - standIn[iop], Sent(1) - sent[1]);
        // Both CEs take the same answers (one may still be on its way to one of them).
        const std::uint64_t ce1 = Answered(1, iop) - answered[1][iop], ce2 = Answered(2, iop) - answered[2][iop];
        EXPECT_LE(ce1 > ce2 ? ce1 - ce2 : ce2 - ce1, 3u);
    }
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
