// The quantum's statistics packets at IOPs that run the landed ZIC transport: each is a compared
// discardable message, counted, its sequence checked and delivered to no client, with no link
// error.
#include <gtest/gtest.h>

#include "src/cex/tests/cex_iop_fixture.h"

namespace {

using namespace cextest;

class CexIopQi : public CexIopSystem {};

TEST_F(CexIopQi, StatisticsPacketsAreDiscardedByTheIops) {
    BuildCexWithIops(CEX_MODE_ORDINARY, [](CexParameters& p) { p.QiPacketInterval = 10; });
    ULONG before[3] = {};
    for (int i = 1; i <= 2; ++i) before[i] = Zicx(i).counters.recvDiscardablePkts;
    ASSERT_TRUE(RunUntil([&] {
        return Zicx(1).counters.recvDiscardablePkts >= before[1] + 5 && Zicx(2).counters.recvDiscardablePkts >= before[2] + 5;
    }));
    const ULONG sent = Counter("qiPacketsSent");
    EXPECT_GE(sent, 5u);
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE("IOP" + std::to_string(i));
        EXPECT_TRUE(IopClient(i).got.empty());
        EXPECT_EQ(iop_[i].card->counters().syserrs, 0u);
    }
    EXPECT_TRUE(Ce().IsRunning());
}

}  // namespace
