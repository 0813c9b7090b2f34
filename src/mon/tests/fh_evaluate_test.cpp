// Evaluation of syndrome-list entries into the event's DU list, on a small pattern tree of its own:
// leaves with their roles bound, applicability under the configuration classes, leaf flags,
// incomplete patterns, a full list; and the configuration check on a simulated IOP.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "include/wire.h"
#include "src/mon/fh/fhcallout.h"
#include "src/mon/tests/mon_fixture.h"

namespace {

constexpr USHORT P = FH_DU_DEFAULT_ATTRIBUTES;
constexpr USHORT kBoth = FH_DU_APPLIES | FH_DU_APPLIES_NEWLY;
constexpr ULONG kCe1 = 0x02, kCe2 = 0x04, kIop1 = 0x10, kIop2 = 0x20;

// Kinds by their row in the kind table.
constexpr USHORT kTx = 14, kCxb = 13, kUnit = 16;

// The tree: leaf A {CXB of roles 4 and 1, UNIT of role 5; flags 0x4}, leaf B {TX of role 1; 0x8},
// an inner node taking either error to one leaf, a node whose first branch ends the pattern.
struct Tree {
    std::vector<ULONG> w;
    ULONG leafA = 0, leafB = 0, inner = 0, ending = 0;
    FhPatternTree tree{};
    Tree() {
        w.push_back(0);  // no root branches: entries point at nodes directly
        leafA = static_cast<ULONG>(w.size());
        w.insert(w.end(), {FH_PATTERN_LEAF + 2, FH_LEAF_REMOVAL_LONG, FhDuEntry(FhDuCode(kCxb, 4, 1), P),
                           FhDuEntry(FhDuCode(kUnit, 5, 0), P)});
        leafB = static_cast<ULONG>(w.size());
        w.insert(w.end(), {FH_PATTERN_LEAF + 1, FH_LEAF_IOP_CE_PATH, FhDuEntry(FhDuCode(kTx, 1, 0), P)});
        inner = static_cast<ULONG>(w.size());
        w.insert(w.end(), {2, 7, leafA, 9, leafB});
        ending = static_cast<ULONG>(w.size());
        w.insert(w.end(), {2, 0, leafB, 5, leafA});
        tree.words = w.data();
        tree.wordCount = static_cast<ULONG>(w.size());
    }
};

FhSyndromeEntry Entry(const Tree& t, ULONG node, std::initializer_list<std::pair<ULONG, ULONG>> bindings) {
    FhSyndromeEntry e{};
    e.node = t.w.data() + node;
    for (auto [element, role] : bindings) {
        e.elementRole[element] = static_cast<UCHAR>(role);
        e.roleElement[role] = static_cast<UCHAR>(element);
    }
    return e;
}

FhEvaluation Evaluation(const Tree& t, ULONG present) {
    FhEvaluation ev;
    ev.tree = &t.tree;
    ev.present = present;
    ev.c0 = FH_DU_CONFIG_TWO_CES_TWO_IOPS;
    return ev;
}

std::set<ULONG> Entries(const FhDuList& l) { return {l.entries, l.entries + l.count}; }

TEST(FhEvaluate, ALeafNamesItsDusWithTheEntrysElementsAndTheLowestFreeOnes) {
    const Tree t;
    struct Case {
        const char* name;
        ULONG node;
        std::initializer_list<std::pair<ULONG, ULONG>> bindings;
        ULONG present;
        std::set<ULONG> expected;
    };
    const Case cases[] = {
        // Role 5 is unbound: it takes the lowest present IOP without a role.
        {"bound and free roles", t.leafA, {{4, 4}, {2, 1}}, kCe1 | kCe2 | kIop1 | kIop2,
         {FhDuEntry(FH_DU_CXB_IOP1_CE2, P | kBoth), FhDuEntry(FH_DU_UNIT_IOP2, P | kBoth)}},
        {"IOP2 bound to role 4", t.leafA, {{5, 4}, {1, 1}}, kCe1 | kCe2 | kIop1 | kIop2,
         {FhDuEntry(FH_DU_CXB_IOP2_CE1, P | kBoth), FhDuEntry(FH_DU_UNIT_IOP1, P | kBoth)}},
        // No free IOP for role 5: that DU is dropped.
        {"no element for a role", t.leafA, {{4, 4}, {1, 1}}, kCe1 | kCe2 | kIop1,
         {FhDuEntry(FH_DU_CXB_IOP1_CE1, P | kBoth)}},
        {"the first branch ends the pattern", t.ending, {{2, 1}}, kCe1 | kCe2 | kIop1 | kIop2,
         {FhDuEntry(FH_DU_TX_CE2, P | kBoth)}},
    };
    for (const Case& c : cases) {
        FhEvaluation ev = Evaluation(t, c.present);
        const FhSyndromeEntry e = Entry(t, c.node, c.bindings);
        FhEvaluateEntries(ev, &e, 1);
        EXPECT_EQ(Entries(ev.dus), c.expected) << c.name;
        EXPECT_EQ(ev.analysisFlags & SYNFLAGS_SHORT_SYNDROME, 0u) << c.name;
    }
}

TEST(FhEvaluate, TheConfigurationClassesDecideTheApplicabilityMarks) {
    const Tree t;
    struct Case {
        USHORT c0, c2, c4, c6;
        bool kept;
        USHORT marks;
    };
    constexpr USHORT in = FH_DU_CONFIG_TWO_CES_TWO_IOPS;  // the leaf's DUs apply in every class
    constexpr USHORT out = 0;
    const Case cases[] = {
        {in, out, out, out, true, kBoth},
        {out, out, in, in, true, FH_DU_APPLIES_NEWLY},
        {out, in, out, in, true, 0},
        {out, in, out, out, true, kBoth},
        {out, out, out, out, false, 0},
    };
    for (const Case& c : cases) {
        FhEvaluation ev = Evaluation(t, kCe1 | kIop1);
        ev.c0 = c.c0;
        ev.c2 = c.c2;
        ev.c4 = c.c4;
        ev.c6 = c.c6;
        const FhSyndromeEntry e = Entry(t, t.leafB, {{1, 1}});
        FhEvaluateEntries(ev, &e, 1);
        if (!c.kept) {
            EXPECT_EQ(ev.dus.count, 0u);
            continue;
        }
        ASSERT_EQ(ev.dus.count, 1u);
        EXPECT_EQ(FhDuEntryAttributes(ev.dus.entries[0]), P | c.marks) << std::hex << c.c0 << c.c2 << c.c4 << c.c6;
    }
}

TEST(FhEvaluate, LeafFlagsSetTheAnalysisFlagsOnTopOfThePeers) {
    struct Case {
        ULONG leafFlags;
        ULONG analysis;
        ULONG error;
    };
    constexpr ULONG notTos = SYNFLAGS_NOT_TOS_SHUTDOWN_EVENT | SYNFLAGS_NOT_CE_REMOVAL_EVENT;
    const Case cases[] = {
        {0x0, notTos | SYNFLAGS_NOT_REMOVAL_EVENT | SYNFLAGS_NOT_REMOVAL_EVENT_LONG | SYNFLAGS_NOT_IOP_SHUTDOWN, 0},
        {0x1, SYNFLAGS_NOT_REMOVAL_EVENT_LONG | SYNFLAGS_NOT_IOP_SHUTDOWN, 0},
        {0x2, notTos | SYNFLAGS_NOT_REMOVAL_EVENT_LONG, 0},
        {0x3, SYNFLAGS_NOT_REMOVAL_EVENT_LONG, 0},
        {0x4, notTos | SYNFLAGS_NOT_REMOVAL_EVENT | SYNFLAGS_NOT_IOP_SHUTDOWN, 0},
        {0x7, 0, 0},
        {0xF, 0, SYSFLAGS_IOP_CE_PATH_ERROR},
    };
    for (const Case& c : cases) {
        const std::vector<ULONG> w = {0, FH_PATTERN_LEAF + 1, c.leafFlags, FhDuEntry(FH_DU_ANY, P)};
        const FhPatternTree tree{w.data(), static_cast<ULONG>(w.size()), {}};
        FhEvaluation ev;
        ev.tree = &tree;
        ev.c0 = FH_DU_CONFIG_ALL;
        ev.analysisFlags = SYNFLAGS_SHORT_SYNDROME;  // as the peer sent them
        FhSyndromeEntry e{};
        e.node = w.data() + 1;
        FhEvaluateEntries(ev, &e, 1);
        EXPECT_EQ(ev.analysisFlags, c.analysis | SYNFLAGS_SHORT_SYNDROME) << c.leafFlags;
        EXPECT_EQ(ev.errorFlags, c.error) << c.leafFlags;
        EXPECT_EQ(Entries(ev.dus), (std::set<ULONG>{FhDuEntry(FH_DU_ANY, P | kBoth)}));
    }
}

TEST(FhEvaluate, AnIncompletePatternGivesTheLeavesBelowItUnderEveryBindingOfThePresentElements) {
    const Tree t;
    // The own IOP holds role 4; CE1 and CE2 may each be role 1 or 2, IOP2 takes role 5.
    FhEvaluation ev = Evaluation(t, kCe1 | kCe2 | kIop1 | kIop2);
    const FhSyndromeEntry e = Entry(t, t.inner, {{4, 4}});
    FhEvaluateEntries(ev, &e, 1);
    EXPECT_EQ(Entries(ev.dus), (std::set<ULONG>{
                                   FhDuEntry(FH_DU_CXB_IOP1_CE1, P | kBoth),
                                   FhDuEntry(FH_DU_CXB_IOP1_CE2, P | kBoth),
                                   FhDuEntry(FH_DU_UNIT_IOP2, P | kBoth),
                                   FhDuEntry(FH_DU_TX_CE1, P | kBoth),
                                   FhDuEntry(FH_DU_TX_CE2, P | kBoth),
                               }));
    EXPECT_NE(ev.analysisFlags & SYNFLAGS_SHORT_SYNDROME, 0u);
    // Both leaves' flags count: leaf A lacks 0x8, leaf B lacks 0x4.
    EXPECT_NE(ev.analysisFlags & SYNFLAGS_NOT_REMOVAL_EVENT_LONG, 0u);
    EXPECT_EQ(ev.errorFlags, SYSFLAGS_IOP_CE_PATH_ERROR);

    // With the tuple pairing, binding a CE binds its IOP too: CE2 with role 1 would need IOP2 in
    // role 4, which the own IOP holds, so only CE1 takes role 1.
    FhEvaluation paired = Evaluation(t, kCe1 | kCe2 | kIop1 | kIop2);
    FhSyndromeEntry pe = Entry(t, t.inner, {{4, 4}});
    pe.marks = FH_CLASS_TUPLE;
    FhEvaluateEntries(paired, &pe, 1);
    EXPECT_EQ(Entries(paired.dus), (std::set<ULONG>{
                                       FhDuEntry(FH_DU_CXB_IOP1_CE1, P | kBoth),
                                       FhDuEntry(FH_DU_UNIT_IOP2, P | kBoth),
                                       FhDuEntry(FH_DU_TX_CE1, P | kBoth),
                                   }));
}

TEST(FhEvaluate, EntriesCombineIntoTheirCoversAndAFullListKeepsWhatItGathered) {
    // {UNIT CE1} then {POWER CE1}: the list holds their cover, POWER CE1.
    std::vector<ULONG> w = {0, FH_PATTERN_LEAF + 1, 0x7, FhDuEntry(FH_DU_UNIT_CE1, P),
                            FH_PATTERN_LEAF + 1, 0x7, FhDuEntry(FH_DU_POWER_CE1, P)};
    FhPatternTree tree{w.data(), static_cast<ULONG>(w.size()), {}};
    FhEvaluation ev;
    ev.tree = &tree;
    ev.present = kCe1;  // role 1, unbound, takes CE1
    ev.c0 = FH_DU_CONFIG_ALL;
    FhSyndromeEntry entries[2]{};
    entries[0].node = w.data() + 1;
    entries[1].node = w.data() + 4;
    FhEvaluateEntries(ev, entries, 2);
    EXPECT_EQ(Entries(ev.dus), (std::set<ULONG>{FhDuEntry(FH_DU_POWER_CE1, P | kBoth)}));
    EXPECT_EQ(ev.errorFlags, 0u);

    // A leaf of 33 distinct DUs (table codes whose roles the entry binds to the same elements):
    // the first 32 are kept, the overflow flagged, and the next entry is still evaluated.
    std::vector<ULONG> big = {0, FH_PATTERN_LEAF + FH_MAX_CALLOUT_LIST + 1, 0x7};
    for (ULONG row = 0; row <= FH_MAX_CALLOUT_LIST; ++row) big.push_back(FhDuEntry(kFhDuTable[row].code, P));
    FhPatternTree bigTree{big.data(), static_cast<ULONG>(big.size()), {}};
    FhEvaluation full;
    full.tree = &bigTree;
    full.present = kCe1 | kCe2 | kIop1 | kIop2;
    full.c0 = FH_DU_CONFIG_ALL;
    FhSyndromeEntry e{};
    e.node = big.data() + 1;
    for (ULONG r : {1u, 2u, 4u, 5u}) e.elementRole[r] = e.roleElement[r] = static_cast<UCHAR>(r);
    FhEvaluateEntries(full, &e, 1);
    EXPECT_EQ(full.dus.count, FH_MAX_CALLOUT_LIST);
    EXPECT_EQ(full.errorFlags, SYSFLAGS_CALLOUT_OVERFLOW);
    FhDuList set{};
    EXPECT_EQ(static_cast<ULONG>(FhAddLeafDus(full, big.data() + 1, e, set)), 0xC7D00013u);
    EXPECT_EQ(set.count, FH_MAX_CALLOUT_LIST);
}

// ---- On a simulated IOP ----------------------------------------------------------------------------

class FhEvaluateOnIop : public montest::MonFixture {};

TEST_F(FhEvaluateOnIop, ThreeCesInTheSystemStopTheIop) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        UCHAR* ec = Fh().run.errorContext;
        wire::StoreU16(ec + kFhEcPresent, 0x0E | kIop1);
        ec[kFhEcPresentValid] = 1;
        FhDuList dus{};
        FhEvaluatePatterns(dus, 0);
    });
    ASSERT_TRUE(iop.LastBugCheck().has_value());
    EXPECT_EQ(iop.LastBugCheck()->code, 0xC7D00012u);
}

}  // namespace
