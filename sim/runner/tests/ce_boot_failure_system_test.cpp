// A CE whose platform module always fails, on the default system as vlxsim runs it: each boot of
// that CE ends with its removal, and after CeBootFailureLimit boots in a row both IOPs hold it
// Faulted, boot its twin instead and never take it in again, whichever IOP led its boots. The
// same for a CE whose synchronisation into the running one keeps failing.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "include/ids.h"
#include "sim/cemodel/ce_model.h"
#include "sim/cemodel/firmware.h"
#include "sim/runner/tests/system_fixture.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/ceboot.h"

namespace {

constexpr const char* kIopName[2] = {"IOP1", "IOP2"};

struct Limit {
    const char* name;
    int limit;  // CeBootFailureLimit on both IOPs; -1 leaves the default
    ULONG failedBoots;  // the boots CE1 fails before it is Faulted
};

class CeBootFailure : public vlxtest::SystemFixture, public ::testing::WithParamInterface<std::tuple<Limit, int>> {
protected:
    CeBootFailure() : SystemFixture(static_cast<std::uint64_t>(std::get<1>(GetParam()))) {}

    void Start(int limit, int failingCe = 1) {
        ASSERT_NO_FATAL_FAILURE(MakeSystem([limit](const std::string&, platform::Registry& reg) {
            if (limit >= 0) SetScp(reg, "CeBootFailureLimit", static_cast<ULONG>(limit));
        }));
        ASSERT_NO_FATAL_FAILURE(StartAsVlxsim());
        std::string error;
        ASSERT_TRUE(models_[failingCe]->Set("ModuleStatus", "5", error)) << error;
    }

    // What IOP `iop` holds: an element's state, a CE's failed boots. Read on a thread of that IOP,
    // waited for until it has run (the result lives beyond this call until then).
    ULONG OnIop(int iop, std::function<ULONG()> read) {
        auto result = std::make_shared<std::optional<ULONG>>();
        Spawn(*world().FindMachine(kIopName[iop]), 8, [result, read] { *result = read(); });
        EXPECT_TRUE(RunUntil([&] { return result->has_value(); }));
        return result->value_or(0);
    }
    ULONG State(int iop, ULONG element) {
        return OnIop(iop, [element] { return Mon_StateOf(element); });
    }
    ULONG FailedBoots(int iop, int ce = 1) {
        return OnIop(iop, [ce] { return CeBoot().failedBoots[ce - 1]; });
    }
    bool OnBoth(ULONG element, ULONG state) { return State(0, element) == state && State(1, element) == state; }
    const cemodel::Firmware& Ce(int ce) const { return *models_[ce]->firmware(); }
};

TEST_P(CeBootFailure, TheFailingCeIsFaultedAfterTheLimitAndItsTwinRuns) {
    const Limit& c = std::get<0>(GetParam());
    ASSERT_NO_FATAL_FAILURE(Start(c.limit));

    // CE2 comes into service once CE1 is out for good, on both IOPs.
    ASSERT_TRUE(RunUntil([&] { return OnBoth(ELEMENT_ID_CE2, CE_STATE_ACTIVE); }, 120 * sim::kNsPerSec));
    EXPECT_EQ(Ce(2).phase(), cemodel::Phase::Running);
    EXPECT_EQ(Ce(2).iopSet(), 3u);
    for (int iop = 0; iop < 2; ++iop) {
        EXPECT_EQ(State(iop, ELEMENT_ID_CE1), CE_STATE_FAULTED) << kIopName[iop];
        EXPECT_EQ(FailedBoots(iop), c.failedBoots) << kIopName[iop];
        EXPECT_EQ(State(iop, ELEMENT_ID_IOP1), IOP_STATE_ACTIVE) << kIopName[iop];
        EXPECT_EQ(State(iop, ELEMENT_ID_IOP2), IOP_STATE_ACTIVE) << kIopName[iop];
    }

    // CE1 comes back from its reset and waits to be booted; no IOP binds it again.
    ASSERT_TRUE(RunUntil([&] { return Ce(1).phase() == cemodel::Phase::Waiting; }, 30 * sim::kNsPerSec));
    EXPECT_FALSE(RunUntil([&] { return Ce(1).bootIop() != 0; }, 30 * sim::kNsPerSec));
    for (int iop = 0; iop < 2; ++iop) {
        EXPECT_EQ(State(iop, ELEMENT_ID_CE1), CE_STATE_FAULTED) << kIopName[iop];
        EXPECT_EQ(State(iop, ELEMENT_ID_CE2), CE_STATE_ACTIVE) << kIopName[iop];
    }
}

// CE1 boots and runs; CE2's module fails in each synchronisation: after the limit CE2 is Faulted
// on both IOPs and CE1 runs on with both IOPs.
TEST_P(CeBootFailure, ANewCeWhoseSynchronisationKeepsFailingIsFaultedAndThePairRunsOn) {
    const Limit& c = std::get<0>(GetParam());
    ASSERT_NO_FATAL_FAILURE(Start(c.limit, 2));
    ASSERT_TRUE(RunUntil([&] { return OnBoth(ELEMENT_ID_CE2, CE_STATE_FAULTED); }, 120 * sim::kNsPerSec));
    for (int iop = 0; iop < 2; ++iop) {
        EXPECT_EQ(FailedBoots(iop, 2), c.failedBoots) << kIopName[iop];
        EXPECT_EQ(State(iop, ELEMENT_ID_CE1), CE_STATE_ACTIVE) << kIopName[iop];
        EXPECT_EQ(State(iop, ELEMENT_ID_IOP1), IOP_STATE_ACTIVE) << kIopName[iop];
        EXPECT_EQ(State(iop, ELEMENT_ID_IOP2), IOP_STATE_ACTIVE) << kIopName[iop];
    }
    EXPECT_EQ(Ce(1).phase(), cemodel::Phase::Running);
    // CE2 comes back from its reset and waits; no IOP binds it again.
    ASSERT_TRUE(RunUntil([&] { return Ce(2).phase() == cemodel::Phase::Waiting; }, 30 * sim::kNsPerSec));
    EXPECT_FALSE(RunUntil([&] { return Ce(2).bootIop() != 0; }, 30 * sim::kNsPerSec));
    for (int iop = 0; iop < 2; ++iop) EXPECT_EQ(State(iop, ELEMENT_ID_CE2), CE_STATE_FAULTED) << kIopName[iop];
}

const Limit kLimits[] = {
    {"DefaultLimit", -1, 3},
    {"LimitOne", 1, 1},
};

INSTANTIATE_TEST_SUITE_P(Seeds, CeBootFailure, ::testing::Combine(::testing::ValuesIn(kLimits), ::testing::Values(1, 2, 3)),
                         [](const ::testing::TestParamInfo<std::tuple<Limit, int>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_seed" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
