// The lockstep pair in vlxsim as an operator runs it: the system forms the pair (IOP1 boots CE1,
// the IOPs synchronise CE2 into it), an instruction skipped on CE2 once both CEs are Active is
// caught as a compare error and CE2 is taken out while CE1 goes on alone; the same scenario run
// twice prints one trace hash; the IOP leading CE2's join lost in the middle of it goes alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/support/vlxsim_pair.h"
#include "tests/support/vlxsim_run.h"

namespace {

using vlxtest::Vlxsim;

// The default system with both CEs in single-processor lockstep, running their own operating
// system, answering the IOPs' synchronisation.
class VlxsimPair : public vlxtest::VlxsimPairFixture {
protected:
    std::string PairSystem(const std::string& name) { return VlxsimPairFixture::PairSystem(name, "single"); }
};

// The pair forms (both CEs Active on both IOPs by 12 s of virtual time); the instruction CE2
// skips at 13 s leaves its twin's stream unmatched: both IOP cards report the compare (SYSERR 6 or
// 7), both fault handlers take CE2 out, CE1 goes on without being taken out, and CE2 (halted in a
// quantum that never ends, reset by its card's loss of communication) restarts and joins CE1
// again. Twice: one trace hash. (At 13 s: in a fresh default system the pair left alone departs
// by itself at 17.1 s, a compare error that takes CE2 out; CE2 rejoins and the same recurs every
// few seconds.)
TEST_F(VlxsimPair, ASkippedInstructionOnCe2IsCaughtAndCe1GoesOnAlone) {
    std::string traceHash[2];
    for (int run = 0; run < 2; ++run) {
        const auto out = Vlxsim(PairSystem("pair" + std::to_string(run)) + " --until 40s --at 13s:skip-insn:CE2");
        ASSERT_EQ(out.exitCode, 0) << out.err;
        const double joined = At(out.out, "CE2 joined CE1 in lockstep at quantum sequence ");
        ASSERT_GE(joined, 0) << out.out;
        for (const char* iop : {"IOP1 ", "IOP2 "}) {
            const double active = At(out.out, std::string(iop) + " event 0x47D40062");
            ASSERT_GE(active, joined) << iop << "\n" << out.out;
            EXPECT_LT(active, 13) << "both CEs Active before the injection\n" << out.out;
        }
        EXPECT_EQ(Lines(out.out, "CE2   injected skip-insn at quantum sequence "), 1u) << out.out;
        for (const char* iop : {"IOP1", "IOP2"}) {
            const double compare = std::max(At(out.out, std::string(iop) + "  ZIC SYSERR 6"), At(out.out, std::string(iop) + "  ZIC SYSERR 7"));
            EXPECT_GE(compare, 13) << iop << "\n" << out.out;
            EXPECT_EQ(Lines(out.out, std::string(iop) + "  event 0xC7E60001 STATUS_VLX_FH_EVENT_CALLOUT from VlxEvtP: \"" + iop +
                                         ".VlxMon\", \"CE2\" -- fault handler's decision: take out CE2"),
                      1u)
                << out.out;
            EXPECT_EQ(Lines(out.out, std::string(iop) + "  event 0x47D4000E STATUS_VLX_SCP_CE_REMOVED from VlxEvtP: \"" + iop +
                                         ".VlxMon\", \"2\" -- CE2 removed from service"),
                      1u)
                << out.out;
        }
        EXPECT_EQ(Lines(out.out, "take out CE1"), 0u) << out.out;
        EXPECT_EQ(Lines(out.out, "CE1 removed from service"), 0u) << out.out;
        // CE2 restarts after its removal and joins CE1 again; at the end both are Active.
        EXPECT_GE(Lines(out.out, "CE2 joined CE1 in lockstep at quantum sequence "), 2u) << out.out;
        EXPECT_EQ(Lines(out.out, "CE1   in the system: Active, one of the pair"), 1u) << out.out;
        EXPECT_EQ(Lines(out.out, "CE2   in the system: Active, one of the pair"), 1u) << out.out;
        traceHash[run] = out.LastLine();
    }
    EXPECT_EQ(traceHash[0].rfind("trace-hash ", 0), 0u) << traceHash[0];
    EXPECT_EQ(traceHash[0], traceHash[1]);
}

// IOP1, which leads CE2's synchronisation, powered off just after CE2 has started from CE1's
// snapshot and before the run completes: both CEs' cards report the freeze IOP1 held them in timed
// out, CE2's as CE1's twin, which is no divergence. IOP2 takes out IOP1 alone; CE1 goes on, and
// CE2, not yet in service, may be reset to join again. (The instant is found from a run without
// the fault, so that it falls in the join whatever the join's timing.)
TEST_F(VlxsimPair, TheLeaderLostJustAfterTheJoiningCeStartsTakesOutTheLeaderAlone) {
    const auto clean = Vlxsim(PairSystem("leader-clean") + " --until 12500ms");
    ASSERT_EQ(clean.exitCode, 0) << clean.err;
    const double joined = At(clean.out, "CE2 joined CE1 in lockstep at quantum sequence ");
    const double complete = At(clean.out, "IOP2  event 0x47D40062");
    ASSERT_GE(joined, 0) << clean.out;
    const long offMs = static_cast<long>(joined * 1000) + 2;
    ASSERT_LT(offMs, complete * 1000) << "the fault falls before the run completes\n" << clean.out;
    const auto out = Vlxsim(PairSystem("leader-lost") + " --until 40s --at " + std::to_string(offMs) + "ms:power-off:IOP1");
    ASSERT_EQ(out.exitCode, 0) << out.err;
    ASSERT_GE(At(out.out, "CE2 joined CE1 in lockstep at quantum sequence "), 0) << out.out;
    ASSERT_LT(At(out.out, "CE2 joined CE1 in lockstep at quantum sequence "), offMs / 1000.0) << out.out;
    EXPECT_EQ(Lines(out.out, "IOP1 removed from service"), 1u) << out.out;
    EXPECT_EQ(Lines(out.out, "take out CE1"), 0u) << out.out;
    EXPECT_EQ(Lines(out.out, "CE1 removed from service"), 0u) << out.out;
    EXPECT_EQ(Lines(out.out, "IOP2 removed from service"), 0u) << out.out;
    EXPECT_EQ(Lines(out.out, "CE1   restarted"), 0u) << out.out;
    EXPECT_EQ(Lines(out.out, "IOP2  at the end: running"), 1u) << out.out;
    EXPECT_EQ(Lines(out.out, "CE1   at the end: running"), 1u) << out.out;
    EXPECT_GE(Lines(out.out, "CE1   in the system: Active"), 1u) << out.out;
}

// A count one off on CE2 (counter 0 counting one instruction more in its quantum) is absorbed by
// the pair's alignment: nothing is detected and both CEs stay Active.
TEST_F(VlxsimPair, ACountAnomalyOnCe2IsAbsorbed) {
    const auto out = Vlxsim(PairSystem("anomaly") + " --until 40s --at 13s:count-anomaly=+1:CE2");
    ASSERT_EQ(out.exitCode, 0) << out.err;
    EXPECT_EQ(Lines(out.out, "CE2   injected count-anomaly=+1 at quantum sequence "), 1u) << out.out;
    EXPECT_EQ(Lines(out.out, "ZIC SYSERR"), 0u) << out.out;
    EXPECT_EQ(Lines(out.out, "take out"), 0u) << out.out;
    EXPECT_EQ(Lines(out.out, "removed from service"), 0u) << out.out;
    EXPECT_EQ(Lines(out.out, "CE1   in the system: Active, one of the pair"), 1u) << out.out;
    EXPECT_EQ(Lines(out.out, "CE2   in the system: Active, one of the pair"), 1u) << out.out;
}

}  // namespace
