// DU lists: least common covers, filtering by the applicability marks, and pruning.
#include <gtest/gtest.h>

#include <initializer_list>
#include <set>

#include "src/mon/fh/fhdulist.h"

namespace {

constexpr USHORT P = FH_DU_DEFAULT_ATTRIBUTES;  // preferred, every configuration
// P and N differ in the preferred mark alone, so a test that pairs them shows what that mark does
// by itself.
constexpr USHORT N = FH_DU_CONFIG_ALL;          // not preferred

// Goes through FhDuListAdd rather than filling the entries directly, so a code given twice becomes
// one entry with its attributes ORed. A failed add is reported but does not stop the loop.
FhDuList List(std::initializer_list<ULONG> entries) {
    FhDuList l{};
    for (ULONG e : entries) EXPECT_EQ(FhDuListAdd(l, e), STATUS_SUCCESS);
    return l;
}

// Reduces a list to its codes, dropping entry order and attributes, so tests that care about
// attributes or the count check those separately.
std::set<USHORT> Codes(const FhDuList& l) {
    std::set<USHORT> s;
    for (ULONG i = 0; i < l.count; ++i) s.insert(FhDuEntryCode(l.entries[i]));
    return s;
}

// Each case combines two single DUs. A DU covers itself, so when one input covers the other the
// result is the covering one: UNIT_CE1 with POWER_CE1 gives POWER_CE1, in either order. When
// several covers are equally small they all come back, which is why the expected value is a set.
TEST(FhDuList, CombiningTwoDusGivesTheirLeastCommonCovers) {
    struct Case {
        USHORT x, y;
        std::set<USHORT> expected;
    };
    // FH_DU_ANY has no table row and acts as the neutral operand: the other DU comes back
    // unchanged, whichever side it is on.
    const Case cases[] = {
        {FH_DU_UNIT_CE1, FH_DU_POWER_CE1, {FH_DU_POWER_CE1}},
        {FH_DU_POWER_CE1, FH_DU_UNIT_CE1, {FH_DU_POWER_CE1}},
        {FH_DU_UNIT_CE1, FH_DU_UNIT_CE1, {FH_DU_UNIT_CE1}},
        {FH_DU_ANY, FH_DU_TX_CE1, {FH_DU_TX_CE1}},
        {FH_DU_TX_CE1, FH_DU_ANY, {FH_DU_TX_CE1}},
        // Transmitter faults on both ends of a link: the tuple they share, not the units above it.
        {FH_DU_TX_IOP1, FH_DU_TX_CE1, {FH_DU_TUPLE_IOP1_CE1}},
        // A CE's copy of a compared message missing at both IOPs (each IOP's card blames its own
        // way in from that CE): the CE's transmitter. Missing at one IOP only, with that link's
        // acknowledgement time-out: the link.
        {FH_DU_CXCI_IOP1_CE1, FH_DU_CXCI_IOP2_CE1, {FH_DU_TX_CE1}},
        {FH_DU_CXCI_IOP2_CE2, FH_DU_CXCI_IOP1_CE2, {FH_DU_TX_CE2}},
        {FH_DU_CXCI_IOP1_CE1, FH_DU_CXB_IOP1_CE1, {FH_DU_CXB_IOP1_CE1}},
        // An Ethernet fault with another fault of its IOP blames that IOP, on either side.
        {FH_DU_ETX_IOP1, FH_DU_UNIT_IOP1, {FH_DU_UNIT_IOP1}},
        {FH_DU_ETX_IOP2, FH_DU_UNIT_IOP2, {FH_DU_UNIT_IOP2}},
        {FH_DU_ETX_IOP2, FH_DU_UNIT_CE1, {FH_DU_XTUPLE_IOP2_CE1, FH_DU_IOPOS}},
        {FH_DU_ETX_IOP1, FH_DU_UNIT_CE2, {FH_DU_XTUPLE_IOP1_CE2, FH_DU_IOPOS}},
    };
    for (const Case& c : cases) {
        FhDuList out{};
        // The two inputs carry different attributes on purpose, the first preferred and the second
        // not.
        ASSERT_EQ(FhCombineDus(FhDuEntry(c.x, P), FhDuEntry(c.y, N), out), STATUS_SUCCESS);
        EXPECT_EQ(Codes(out), c.expected) << std::hex << c.x << " with " << c.y;
        // Each resulting cover takes the OR of both inputs' attributes, so one preferred input is
        // enough to make every cover preferred.
        for (ULONG i = 0; i < out.count; ++i) EXPECT_EQ(FhDuEntryAttributes(out.entries[i]), P | N);
    }
}

TEST(FhDuList, CombiningListsCopiesIntoAnEmptyListAndStopsWhenFull) {
    FhDuList dest{};
    ASSERT_EQ(FhCombineDuLists(dest, List({FhDuEntry(FH_DU_UNIT_CE1, P)})), STATUS_SUCCESS);
    EXPECT_EQ(Codes(dest), (std::set<USHORT>{FH_DU_UNIT_CE1}));
    // A list that already has entries is combined, not extended: UNIT_CE1 gives way to POWER_CE1,
    // the least cover of the two, and the count stays at one.
    ASSERT_EQ(FhCombineDuLists(dest, List({FhDuEntry(FH_DU_POWER_CE1, P)})), STATUS_SUCCESS);
    EXPECT_EQ(Codes(dest), (std::set<USHORT>{FH_DU_POWER_CE1}));

    // A repeated code ORs its attributes; a full list answers and keeps its entries.
    FhDuList full{};
    // Fills the list to its limit with codes of successive table rows, so entry 0 holds row 0's
    // code, which the checks below rely on.
    for (int row = 0; row < static_cast<int>(FH_MAX_CALLOUT_LIST); ++row) {
        ASSERT_EQ(FhDuListAdd(full, FhDuEntry(kFhDuTable[row].code, N)), STATUS_SUCCESS);
    }
    // A code already in the list needs no new slot, so this add succeeds even though the list is
    // full.
    EXPECT_EQ(FhDuListAdd(full, FhDuEntry(kFhDuTable[0].code, FH_DU_EXCLUSIVE)), STATUS_SUCCESS);
    EXPECT_EQ(FhDuEntryAttributes(full.entries[0]), N | FH_DU_EXCLUSIVE);
    // Row 40 must lie beyond the rows added above. If its code were already in the list, the add
    // would merge and succeed instead of reporting a full list.
    EXPECT_EQ(FhDuListAdd(full, FhDuEntry(kFhDuTable[40].code, N)), STATUS_VLX_BUFFER_TOO_SMALL);
    EXPECT_EQ(full.count, FH_MAX_CALLOUT_LIST);
}

TEST(FhDuList, FilteringKeepsTheMarkedDusOrTheWholeList) {
    constexpr USHORT A = FH_DU_APPLIES;
    constexpr USHORT AN = FH_DU_APPLIES | FH_DU_APPLIES_NEWLY;
    struct Case {
        bool notLong, notRemoval;
        std::set<USHORT> expected;
        bool notLongAfter, notRemovalAfter;
    };
    // With notLong alone an entry needs FH_DU_APPLIES, which drops UNIT_CE1. With notRemoval as
    // well it also needs FH_DU_APPLIES_NEWLY, which leaves only ZIC_CE2. With neither flag nothing
    // is dropped.
    const Case cases[] = {
        {false, false, {FH_DU_UNIT_CE1, FH_DU_UNIT_IOP1, FH_DU_ZIC_CE2}, false, false},
        {true, false, {FH_DU_UNIT_IOP1, FH_DU_ZIC_CE2}, true, false},
        {true, true, {FH_DU_ZIC_CE2}, true, true},
    };
    for (const Case& c : cases) {
        FhDuList l = List({FhDuEntry(FH_DU_UNIT_CE1, N), FhDuEntry(FH_DU_UNIT_IOP1, N | A), FhDuEntry(FH_DU_ZIC_CE2, N | AN)});
        // The filter writes its flags back, so each case hands it local copies and then checks
        // what they became.
        bool notLong = c.notLong, notRemoval = c.notRemoval;
        FhFilterDuList(l, notLong, notRemoval);
        EXPECT_EQ(Codes(l), c.expected);
        EXPECT_EQ(notLong, c.notLongAfter);
        EXPECT_EQ(notRemoval, c.notRemovalAfter);
    }
    // Nothing carries the marks asked for: the list stays whole and both flags are set.
    FhDuList l = List({FhDuEntry(FH_DU_UNIT_CE1, N), FhDuEntry(FH_DU_UNIT_IOP1, N)});
    bool notLong = true, notRemoval = false;
    FhFilterDuList(l, notLong, notRemoval);
    EXPECT_EQ(l.count, 2u);
    EXPECT_TRUE(notLong);
    // This flag went in false, so finding it true shows that the filter set it when no entry
    // matched.
    EXPECT_TRUE(notRemoval);
}

TEST(FhDuList, Pruning) {
    struct Case {
        const char* what;
        // An initializer_list does not own its elements. Their array lives as long as the cases
        // array because the rows are brace-initialized in place, so a Case must not outlive this
        // test.
        std::initializer_list<ULONG> in;
        bool allCesWithCes;
        std::set<USHORT> expected;
    };
    // For nested callouts the preference level decides first and the preferred mark only breaks a
    // tie. The order of steps matters too: in the row with IOPOS preferred and XTUPLE_IOP1_CE2
    // not, keeping only preferred entries first would leave IOPOS, so the all-IOPs entry has to go
    // before that step.
    const Case cases[] = {
        {"any unit empties", {FhDuEntry(FH_DU_UNIT_CE1, P), FhDuEntry(FH_DU_ANY, P)}, false, {}},
        {"exclusive drops the others",
         {FhDuEntry(FH_DU_UNIT_IOP1, P), FhDuEntry(FH_DU_UNIT_CE2, P | FH_DU_EXCLUSIVE)},
         false,
         {FH_DU_UNIT_CE2}},
        {"nested callouts: lower preference level wins",
         {FhDuEntry(FH_DU_TUPLE_IOP1_CE1, P), FhDuEntry(FH_DU_UNIT_CE1, P)},
         false,
         {FH_DU_UNIT_CE1}},
        {"nested callouts, same level: preferred wins",
         {FhDuEntry(FH_DU_UNIT_CE1, N), FhDuEntry(FH_DU_ZIC_CE1, P)},
         false,
         {FH_DU_ZIC_CE1}},
        {"nested callouts, equal keys: both stay",
         {FhDuEntry(FH_DU_UNIT_CE1, P), FhDuEntry(FH_DU_ZIC_CE1, P)},
         false,
         {FH_DU_UNIT_CE1, FH_DU_ZIC_CE1}},
        {"tuples on both sides stay",
         {FhDuEntry(FH_DU_TUPLE_IOP1_CE1, P), FhDuEntry(FH_DU_TUPLE_IOP2_CE2, P)},
         false,
         {FH_DU_TUPLE_IOP1_CE1, FH_DU_TUPLE_IOP2_CE2}},
        {"the broader cross-tuple link group beats the tuple inside it",
         {FhDuEntry(FH_DU_CXT_IOP1_IOP2, P), FhDuEntry(FH_DU_TUPLE_IOP1_CE1, P)},
         false,
         {FH_DU_CXT_IOP1_IOP2}},
        {"all IOPs stays alone", {FhDuEntry(FH_DU_IOPOS, P)}, false, {FH_DU_IOPOS}},
        {"all IOPs goes beside another group, the preferred mark notwithstanding",
         {FhDuEntry(FH_DU_IOPOS, P), FhDuEntry(FH_DU_XTUPLE_IOP1_CE2, N)},
         false,
         {FH_DU_XTUPLE_IOP1_CE2}},
        {"all CEs stays beside another group without CEs",
         {FhDuEntry(FH_DU_TOS, P), FhDuEntry(FH_DU_IOPOS, P)},
         false,
         {FH_DU_TOS}},
        {"preferred only when some are",
         {FhDuEntry(FH_DU_UNIT_CE1, P), FhDuEntry(FH_DU_UNIT_IOP2, N)},
         false,
         {FH_DU_UNIT_CE1}},
        {"none preferred: all stay",
         {FhDuEntry(FH_DU_UNIT_CE1, N), FhDuEntry(FH_DU_UNIT_IOP2, N)},
         false,
         {FH_DU_UNIT_CE1, FH_DU_UNIT_IOP2}},
    };
    for (const Case& c : cases) {
        FhDuList l = List(c.in);
        FhPruneDuList(l, c.allCesWithCes);
        EXPECT_EQ(Codes(l), c.expected) << c.what;
    }
}

}  // namespace

namespace {

TEST(FhDuList, ConfigurationClassesSpanActiveToPresentCounts) {
    constexpr ULONG CE1 = FH_CALLOUT_CE1, CE2 = FH_CALLOUT_CE2, CE3 = FH_CALLOUT_CE3;
    constexpr ULONG IOP1 = FH_CALLOUT_IOP1, IOP2 = FH_CALLOUT_IOP2;
    struct Case {
        ULONG mask, present, active;
        USHORT expected;
    };
    // The classes run from the active counts up to the present counts. In the third row CE2 comes
    // from the mask, making two CEs present with one active, while both IOPs are active, so the
    // one-CE and two-CE classes with two IOPs are both set.
    const Case cases[] = {
        {0, CE1 | CE2 | IOP1 | IOP2, CE1 | CE2 | IOP1 | IOP2, FH_DU_CONFIG_TWO_CES_TWO_IOPS},
        {0, CE1 | IOP1, CE1 | IOP1, FH_DU_CONFIG_ONE_CE_ONE_IOP},
        // An element named by the mask counts as present; one not yet active spans both counts.
        {CE2, CE1 | IOP1 | IOP2, CE1 | IOP1 | IOP2, FH_DU_CONFIG_ONE_CE_TWO_IOPS | FH_DU_CONFIG_TWO_CES_TWO_IOPS},
        {0, IOP1 | IOP2, IOP1, FH_DU_CONFIG_NO_CE_ONE_IOP | FH_DU_CONFIG_NO_CE_TWO_IOPS},
    };
    for (const Case& c : cases) {
        USHORT classes = 0;
        ASSERT_EQ(FhConfigurationClasses(c.mask, c.present, c.active, classes), STATUS_SUCCESS);
        EXPECT_EQ(classes, c.expected) << std::hex << c.mask << " " << c.present << " " << c.active;
    }
    USHORT classes = 0;
    // CE3 from the mask brings the present CEs to three with one active, and the call answers with
    // an error instead of a set of classes.
    EXPECT_EQ(FhConfigurationClasses(CE3, CE1 | CE2 | IOP1, CE1 | IOP1, classes), STATUS_VLX_INTERNAL_ERROR);
}

TEST(FhDuList, ConfirmationMergesOnlyWhatStillCoversTheCalloutSet) {
    FhDuList list{};
    ASSERT_EQ(FhDuListAdd(list, FhDuEntry(FH_DU_UNIT_CE1, P)), STATUS_SUCCESS);
    FhDuList recorded{};
    ASSERT_EQ(FhDuListAdd(recorded, FhDuEntry(FH_DU_POWER_CE1, P)), STATUS_SUCCESS);
    // UNIT_CE1 and the recorded POWER_CE1 combine to POWER_CE1, which still calls out CE1, so the
    // merge is accepted and replaces the list.
    EXPECT_TRUE(FhConfirmDuList(list, recorded, FH_CALLOUT_CE1));
    EXPECT_EQ(Codes(list), (std::set<USHORT>{FH_DU_POWER_CE1}));

    // The merged DUs no longer call out every element of the callout set: the list stays.
    FhDuList unit{};
    ASSERT_EQ(FhDuListAdd(unit, FhDuEntry(FH_DU_UNIT_CE1, P)), STATUS_SUCCESS);
    // The merge would again be POWER_CE1, but that does not call out CE2, so it is refused.
    EXPECT_FALSE(FhConfirmDuList(unit, recorded, FH_CALLOUT_CE1 | FH_CALLOUT_CE2));
    EXPECT_EQ(Codes(unit), (std::set<USHORT>{FH_DU_UNIT_CE1}));
    // A tuple in the callout set stands for its CE and IOP.
    EXPECT_FALSE(FhConfirmDuList(unit, recorded, FH_CALLOUT_TUPLE1));
}

}  // namespace
