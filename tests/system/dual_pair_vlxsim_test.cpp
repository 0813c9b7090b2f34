// The dual-processor lockstep pair in vlxsim: the default system with both CEs in dual-processor
// lockstep (two processors each, processor 1 serving the card) forms its pair by the real join
// (processor 1 parked through it, both CEs restarted through the knothole's suspend and resume,
// processor 1 released at the next quantum on both) and runs the guest
// workload for 100 virtual seconds under several seeds with no compare error at the IOPs; an
// instruction skipped on CE2 is caught; and a crashed CE1 joins CE2 again, CE2 leading the join.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/vlxsim_pair.h"
#include "tests/support/vlxsim_run.h"

namespace {

using vlxtest::Vlxsim;

// The default system with both CEs in dual-processor lockstep (two processors each).
class VlxsimDualPair : public vlxtest::VlxsimPairFixture {
protected:
    std::string DualSystem(const std::string& name) { return PairSystem(name, "dual"); }
};

class VlxsimDualPairSeeds : public VlxsimDualPair, public ::testing::WithParamInterface<int> {};

TEST_P(VlxsimDualPairSeeds, RunsTheWorkloadForAHundredSecondsWithoutACompareError) {
    const auto out = Vlxsim(DualSystem("dual" + std::to_string(GetParam())) + " --seed " + std::to_string(GetParam()) +
                            " --until 100s");
    ASSERT_EQ(out.exitCode, 0) << out.err;
    const double joined = At(out.out, "CE2 joined CE1 in lockstep at quantum sequence ");
    ASSERT_GE(joined, 0) << out.out;
    for (const char* iop : {"IOP1 ", "IOP2 "}) EXPECT_GE(At(out.out, std::string(iop) + " event 0x47D40062"), joined) << out.out;
    EXPECT_EQ(Lines(out.out, "ZIC SYSERR"), 0u) << out.out;
    EXPECT_EQ(Lines(out.out, "take out"), 0u) << out.out;
    EXPECT_EQ(Lines(out.out, "removed from service"), 0u) << out.out;
    EXPECT_EQ(Lines(out.out, "CE1   in the system: Active, one of the pair"), 1u) << out.out;
    EXPECT_EQ(Lines(out.out, "CE2   in the system: Active, one of the pair"), 1u) << out.out;
    // The pair formed by the real join: CE2 started at CE1's restart entry in the copy's memory,
    // CE1's software state taken at its knothole, and both CEs back through the platform's
    // suspend and resume and the restart area's trampoline (not the immediate return path).
    EXPECT_EQ(Lines(out.out, "CE2   CE2 starts at CE1's restart entry"), 1u) << out.out;
    EXPECT_EQ(Lines(out.out, "CE1   CE1 leaves through its knothole"), 1u) << out.out;
    for (const char* ce : {"CE1   ", "CE2   "}) {
        EXPECT_EQ(Lines(out.out, std::string(ce) + "CE resumed through "), 1u) << ce << "\n" << out.out;
        EXPECT_EQ(Lines(out.out, std::string(ce) + "CE transport: knothole restart 1, back through the restart area's trampoline"), 1u)
            << ce << "\n" << out.out;
    }
    EXPECT_LT(At(out.out, "CE2   CE2 starts at CE1's restart entry"), joined) << out.out;
    // Both CEs ran processor 1's paths, and both released it at the quantum after the join.
    for (const char* ce : {"CE1", "CE2"}) {
        std::ifstream log(folder_ / ce / "debug.log");
        std::stringstream text;
        text << log.rdbuf();
        EXPECT_GE(Lines(text.str(), "HalVlx: processor 1 taken from the kernel"), 1u) << ce;
        EXPECT_EQ(Lines(text.str(), "VLXCEX: processor 1 released at the first quantum after the resynchronization"), 1u) << ce;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, VlxsimDualPairSeeds, ::testing::Values(1, 2, 3));

// An instruction skipped on CE2 once both CEs are Active: both IOP cards report the compare and
// CE2 is taken out while CE1 goes on.
TEST_F(VlxsimDualPair, ASkippedInstructionOnCe2IsCaught) {
    const auto out = Vlxsim(DualSystem("dual-skip") + " --until 30s --at 20s:skip-insn:CE2");
    ASSERT_EQ(out.exitCode, 0) << out.err;
    ASSERT_LT(At(out.out, "IOP2  event 0x47D40062"), 20) << out.out;
    EXPECT_EQ(Lines(out.out, "CE2   injected skip-insn at quantum sequence "), 1u) << out.out;
    for (const char* iop : {"IOP1", "IOP2"}) {
        const double compare = std::max(At(out.out, std::string(iop) + "  ZIC SYSERR 6"), At(out.out, std::string(iop) + "  ZIC SYSERR 7"));
        EXPECT_GE(compare, 20) << iop << "\n" << out.out;
    }
    EXPECT_GE(Lines(out.out, "CE2 removed from service"), 1u) << out.out;
    EXPECT_EQ(Lines(out.out, "CE1 removed from service"), 0u) << out.out;
    EXPECT_EQ(Lines(out.out, "CE1   at the end: running"), 1u) << out.out;
}

// CE1 crashed and restarted: both IOPs take it out and go on with CE2, then synchronise the
// returning CE1 into CE2, a CE that itself once joined (its software state, the hold interrupt
// of the knothole on its processor 1 among it, came from CE1's first boot). CE2 leads the join as
// the running CE: its processor 1 answers the knothole's hold and both CEs end Active on both
// IOPs with no IOP taken out.
TEST_F(VlxsimDualPair, ACrashedCe1RejoinsCe2ThatOnceJoinedIt) {
    const auto out = Vlxsim(DualSystem("dual-rejoin") + " --until 45s --at 30s:crash:CE1 --at 35s:restart:CE1");
    ASSERT_EQ(out.exitCode, 0) << out.err;
    ASSERT_LT(At(out.out, "CE2 joined CE1 in lockstep at quantum sequence "), 30) << out.out;
    const double rejoined = At(out.out, "CE1 joined CE2 in lockstep at quantum sequence ");
    ASSERT_GT(rejoined, 35) << out.out;
    EXPECT_EQ(Lines(out.out, "CE2   CE2 leaves through its knothole"), 1u) << out.out;
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_GT(At(out.out, std::string(iop) + "  event 0x47D40062 STATUS_VLX_SCP_CE_SYNCHED_BY_PEER from VlxEvtP: \"" + iop +
                                   ".VlxMon\", \"1\""),
                  rejoined)
            << iop << "\n" << out.out;
    }
    EXPECT_EQ(Lines(out.out, "IOP1 removed from service"), 0u) << out.out;
    EXPECT_EQ(Lines(out.out, "IOP2 removed from service"), 0u) << out.out;
    EXPECT_EQ(Lines(out.out, "CE2 removed from service"), 0u) << out.out;
    EXPECT_EQ(Lines(out.out, "take out IOP"), 0u) << out.out;
    EXPECT_EQ(Lines(out.out, "CE1   in the system: Active, one of the pair"), 1u) << out.out;
    EXPECT_EQ(Lines(out.out, "CE2   in the system: Active, one of the pair"), 1u) << out.out;
    EXPECT_EQ(Lines(out.out, "IOP2  in the system: Active"), 1u) << out.out;
    std::ifstream log(folder_ / "CE2" / "debug.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_EQ(Lines(text.str(), "did not answer the knothole hold"), 0u) << text.str();
    EXPECT_EQ(Lines(text.str(), "VLXCEX: processor 1 released at the first quantum after the resynchronization"), 2u) << text.str();
}

}  // namespace
