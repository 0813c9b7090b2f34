// The agreement's decision rules: the deciding IOP, the merge of the first decisions and the
// comparison of the second, and the divergent CEs.
#include <gtest/gtest.h>

#include "src/mon/fh/fhagree.h"

namespace {

// Tables of cases drive four decision functions as plain calls, with no simulated IOP behind them.
// Each row holds the inputs and the expected result, and a loop passes them to the function and
// compares. The functions follow the steps of an agreement: choose who decides, merge the first
// decisions, compare the second ones. The divergent CEs are worked out separately from per-element
// masks.
constexpr ULONG I1 = FH_CALLOUT_IOP1, I2 = FH_CALLOUT_IOP2, I3 = FH_CALLOUT_IOP3;
constexpr ULONG C1 = FH_CALLOUT_CE1, C2 = FH_CALLOUT_CE2;

TEST(FhAgreeDecisions, TheDeciderIsTheLowestIopTheCalloutLeavesInPlace) {
    struct Case {
        // callout and iops are masks, but decider is an element number: 4, 5 and 6 stand for IOP1,
        // IOP2 and IOP3. A tuple or link in callout rules out its IOP just as the IOP's own bit
        // does, so LINK_IOP1_CE2 with IOP1 and IOP2 taking part gives 5.
        ULONG callout, iops, decider;
    };
    const Case cases[] = {
        {C1, I1 | I2, 4},
        {I1, I1 | I2, 5},  // a called-out IOP never decides
        {FH_CALLOUT_TUPLE1, I1 | I2, 5},
        {FH_CALLOUT_LINK_IOP1_CE2, I1 | I2, 5},
        {FH_CALLOUT_LINK_IOP1_CE3, I1 | I2, 5},
        {FH_CALLOUT_TUPLE2 | FH_CALLOUT_LINK_IOP2_CE1, I1 | I2, 4},
        {FH_CALLOUT_LINK_IOP2_CE3, I1 | I2, 4},
        {FH_CALLOUT_TUPLE3, I3, 6},  // nothing left: the lowest of the IOPs taking part
        {I2, I2, 5},
        {FH_CALLOUT_ALL_IOPS, I1 | I2, 4},
        {I1 | I2, I1 | I2 | I3, 6},
        {C1, I2 | I3, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FhChooseDecider(c.callout, c.iops), c.decider) << std::hex << c.callout << " " << c.iops;
    }
}

TEST(FhAgreeDecisions, FirstDecisionsMergeToTheDecidersOrTheLowerIopsSet) {
    struct Case {
        const char* what;
        // Indexed by IOP, slot 0 being IOP1. Each record starts with the decider its sender chose,
        // then the callout set.
        FhDecisionRecord first[3];
        // Only slots whose IOP bit is set here count. In the row with sent = I2, slot 0 holds C1
        // but the merge still gives C2.
        ULONG sent;
        // Some rows appear twice with only this changed, because both IOPs must reach the same set
        // from the same records.
        ULONG ownIndex;
        ULONG merged;
    };
    const Case cases[] = {
        {"the same decider, different sets: the decider's set, on both IOPs",
         {{5, C1, 0, 0}, {5, C2, 0, 0}, {}}, I1 | I2, 0, C2},
        {"", {{5, C1, 0, 0}, {5, C2, 0, 0}, {}}, I1 | I2, 1, C2},
        {"different deciders: the lower-numbered IOP's set, on both IOPs",
         {{4, C1, 0, 0}, {5, C2, 0, 0}, {}}, I1 | I2, 0, C1},
        {"", {{4, C1, 0, 0}, {5, C2, 0, 0}, {}}, I1 | I2, 1, C1},
        {"the same decider that did not send its decision: the lower-numbered IOP's set",
         {{}, {4, C1, 0, 0}, {4, C2, 0, 0}}, I2 | I3, 2, C1},
        {"a peer that sent nothing leaves the own set", {{4, C1, 0, 0}, {5, C2, 0, 0}, {}}, I2, 1, C2},
        {"equal sets stay", {{4, I2, 0, 0}, {4, I2, 0, 0}, {}}, I1 | I2, 1, I2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FhMergeDecisions(c.first, c.sent, c.ownIndex), c.merged) << c.what;
    }
}

TEST(FhAgreeDecisions, SecondDecisionsAgreeOnlyWhenEveryArrivedOneIsTheOwn) {
    struct Case {
        // The last field of a record is the mode: 1 against 0 breaks the agreement even when both
        // sets are I2.
        FhDecisionRecord second[3];
        ULONG sent, ownIndex;
        bool equal;
        // unionSet covers the own set and every arrived one, while agreeing leaves out the own
        // IOP. With C1, C2, C1 seen from IOP1, they are C1 | C2 and I3.
        ULONG unionSet, agreeing;
    };
    const Case cases[] = {
        // Each IOP names its own decider; the set and the mode are what must be the same.
        {{{4, C1, 0, 0}, {5, C1, 0, 0}, {}}, I1 | I2, 0, true, C1, I2},
        {{{4, C1, 0, 0}, {4, C2, 0, 0}, {}}, I1 | I2, 0, false, C1 | C2, 0},
        {{{4, I2, 0, 1}, {4, I2, 0, 0}, {}}, I1 | I2, 1, false, I2, 0},
        {{{4, C1, 0, 0}, {4, C2, 0, 0}, {4, C1, 0, 0}}, I1 | I2 | I3, 0, false, C1 | C2, I3},
        // Alone: nothing to disagree with and nobody agreeing.
        {{{4, C1, 0, 0}, {4, C2, 0, 0}, {}}, I1, 0, true, C1, 0},
    };
    for (const Case& c : cases) {
        // Several rows expect 0, so a nonzero start value exposes an output that was never
        // written.
        ULONG unionSet = 0xDEAD, agreeing = 0xDEAD;
        EXPECT_EQ(FhCompareDecisions(c.second, c.sent, c.ownIndex, unionSet, agreeing), c.equal);
        EXPECT_EQ(unionSet, c.unionSet);
        EXPECT_EQ(agreeing, c.agreeing);
    }
}

TEST(FhAgreeDecisions, DivergentCes) {
    struct Case {
        const char* what;
        USHORT active;
        // Indexed by element number, 1 and 2 for the CEs, 4 and 5 for the IOPs; each entry is the
        // mask of elements that one sees failing. {0, I1} therefore means CE1 sees IOP1 failing.
        USHORT paths[7];
        USHORT portActive[7];
        USHORT portReady[7];
        // Rules add up: where rule c does not apply, IOP2's path entry for CE1 still yields C1 by
        // rule b.
        USHORT divergent;
    };
    constexpr USHORT all = C1 | C2 | I1 | I2;
    const Case cases[] = {
        {"nothing seen", all, {}, {}, {}, 0},
        {"a: CE1 sees IOP1 but not IOP2 failing", all, {0, I1}, {}, {}, C1},
        {"a: a CE seeing both active IOPs failing is not divergent", all, {0, I1 | I2}, {}, {}, 0},
        {"b: IOP2 sees CE2 failing", all, {0, 0, 0, 0, 0, C2}, {}, {}, C2},
        {"b: an inactive IOP's paths do not count", C1 | C2 | I1, {0, 0, 0, 0, 0, C2}, {}, {}, 0},
        {"c: IOP1's port to CE1 went Active without Ready: all active CEs",
         all, {0, 0, 0, 0, 0, C1}, {0, 0, 0, 0, C1}, {}, C1 | C2},
        {"c: not when it was Ready too", all, {0, 0, 0, 0, 0, C1}, {0, 0, 0, 0, C1}, {0, 0, 0, 0, C1}, C1},
        {"c: not when the IOP names that CE itself", all, {0, 0, 0, 0, C1, C1}, {0, 0, 0, 0, C1}, {}, C1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FhDivergentCes(c.active, c.paths, c.portActive, c.portReady), c.divergent) << c.what;
    }
}

}  // namespace
