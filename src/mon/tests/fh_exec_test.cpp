// The execution of a callout set on a simulated IOP 17: removals through the SCP with their
// results, removal modes and report flags, an element removed once per event, the condemned IOP,
// out-of-band requests, the compare-error command, the callout thresholds and the rules that skip
// them, the end of a fatal event, and the FRU events of a completed event.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "include/ids.h"
#include "include/status.h"
#include "include/version.h"
#include "include/wire.h"
#include "include/zicx_service.h"
#include "src/mon/fh/fh.h"
#include "src/mon/fh/fhexec.h"
#include "src/mon/scp/scpremove.h"
#include "src/mon/tests/mon_fixture.h"

namespace {

using montest::MonFixture;
using montest::SetState;
using montest::StateOf;

// Tests on this fixture boot their own simulated IOPs by name. Tests whose cases change
// parameters, thresholds or the condemned mark boot a new machine for each case, because that
// state stays with the machine.
class FhExec : public MonFixture {};

// The bits follow the element slots used by the results: CE1 and CE2 report in remResults[1] and
// [2], IOP1 and IOP2 in [4] and [5].
constexpr ULONG kCe1 = FH_CALLOUT_CE1, kCe2 = FH_CALLOUT_CE2, kIop1 = FH_CALLOUT_IOP1, kIop2 = FH_CALLOUT_IOP2;

using montest::Synch;

// An error context with its error flags, analysis flags and the element sets the execution reads.
struct Ec {
    // The buffer starts zeroed, so whatever a test does not set reads as zero. Each setter
    // overwrites its whole field, so flags that belong together must be passed in one call.
    // Returning the object lets the setters be chained.
    UCHAR b[kFhErrorContextBytes]{};
    Ec& Flags(ULONG f) { wire::StoreU32(b + kFhEcErrorFlags, f); return *this; }
    Ec& Analysis(ULONG f) { wire::StoreU32(b + kFhEcAnalysisFlags, f); return *this; }
    Ec& U16(ULONG offset, USHORT v) { wire::StoreU16(b + offset, v); return *this; }
};

// Builds a list in the order given, with the default attributes on each code. Nothing checks the
// length, so the codes must fit the list's entry array.
FhDuList Dus(std::initializer_list<USHORT> codes) {
    FhDuList l{};
    for (USHORT c : codes) l.entries[l.count++] = FhDuEntry(c, FH_DU_DEFAULT_ATTRIBUTES);
    return l;
}

// The DU list is passed by value, so whatever the execution does to it is lost to the caller. A
// test that checks the list afterwards has to call FhExecuteCallouts itself. The argument order
// also differs from that function: here the agreeing set comes second and the partner last.
void Execute(ULONG callout, ULONG agreeing, Ec& ec, FhDuList dus = {}, ULONG partner = 0) {
    Synch([&] { FhExecuteCallouts(callout, partner, dus, ec.b, agreeing); });
}

// CE1, CE2, IOP 17 and IOP 18 Active in IOP 17's table.
void AllActive() {
    // Sets all four states, so a test that wants one element in another state must set it after
    // this call.
    for (ULONG e : {ELEMENT_ID_CE1, ELEMENT_ID_CE2, ELEMENT_ID_IOP1, ELEMENT_ID_IOP2}) SetState(e, 9);
}

// A new event: what the thread's rotation gives the next context.
void NewEvent() {
    // Resets just the per-event records. A condemned own IOP, the CE error times and the threshold
    // histories survive, which lets tests check what carries over from one event to the next. If
    // removed were kept, a second callout would answer REM_ALREADY_REMOVED; if thresholdCounted
    // were kept, it would not be counted.
    FhEventContext& ctx = *Fh().current;
    ctx.removed = 0;
    ctx.thresholdCounted = 0;
    ctx.calledOut = 0;
    ctx.reportFlags = 0;
    ctx.duCount = 0;
    // The results live in the run state, not in the event context, so they are cleared separately.
    // Otherwise a result from the previous event could pass for one of this event.
    std::fill(std::begin(Fh().run.remResults), std::end(Fh().run.remResults), 0u);
}

// The callout thresholds as the installation writes them, at `level` within an hour, each
// counted instance with a history.
std::function<void(platform::Registry&)> CalloutThresholds(ULONG level) {
    // The level is captured by copy because the returned function runs later, during the boot,
    // when this call's parameter is gone.
    return [level](platform::Registry& reg) {
        // Instances are element ids or link ids. 0x11 and 0x12 are IOPs 17 and 18; a link puts an
        // IOP's id in the high byte and the other end's in the low byte, so 0x1102 is IOP 17 to
        // CE2 and 0x1112 is IOP 17 to IOP 18.
        const std::pair<const char*, std::vector<std::uint64_t>> defs[] = {
            {"Callout CE", {0x1, 0x2}},
            {"Callout IOP", {0x11, 0x12}},
            {"Callout IOP-CE Interconnect", {0x1101, 0x1102, 0x1201, 0x1202}},
            {"Callout IOP-IOP Interconnect", {0x1112}},
        };
        for (const auto& [name, instances] : defs) {
            // The period is in milliseconds: 60 * 60 * 1000 = 3600000 is the hour.
            montest::AddThreshold(reg, 19, name, level, 3600000, 0);
            for (std::uint64_t instance : instances) {
                // Sixteen hex digits and the terminating null. Instance 0x1102 gets the value name
                // 0000000000001102.
                char value[17];
                std::snprintf(value, sizeof value, "%016llX", static_cast<unsigned long long>(instance));
                reg.SetBinary(std::string(montest::kThresholdKey) + "\\19\\" + name + "\\Log", value,
                              {0, 0, 0, 1, 0, 0, 0, 0});
            }
        }
    };
}

// ---- Link ids and threshold names ------------------------------------------------------------------

TEST(FhExecTables, LinkElementsAndTheirThresholds) {
    // A pair with an IOP in it yields a link id with the IOP in the high byte; between two IOPs
    // the lower one goes there, so IOP1 with IOP3 is 0x1113. Two CEs, a single element or three
    // elements form no link and yield 0.
    const struct {
        ULONG pair;
        ULONG link;
        const char16_t* threshold;
    } cases[] = {
        {kCe1 | kIop1, 0x1101, u"Callout IOP-CE Interconnect"},
        {kCe2 | kIop1, 0x1102, u"Callout IOP-CE Interconnect"},
        {FH_CALLOUT_CE3 | FH_CALLOUT_IOP3, 0x1303, u"Callout IOP-CE Interconnect"},
        {kCe1 | kIop2, 0x1201, u"Callout IOP-CE Interconnect"},
        {kIop1 | kIop2, 0x1112, u"Callout IOP-IOP Interconnect"},
        {kIop1 | FH_CALLOUT_IOP3, 0x1113, u"Callout IOP-IOP Interconnect"},
        {kIop2 | FH_CALLOUT_IOP3, 0x1213, u"Callout IOP-IOP Interconnect"},
        {kCe1 | kCe2, 0, nullptr},
        {kCe1, 0, nullptr},
        {kCe1 | kIop1 | kIop2, 0, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FhLinkElementId(c.pair), c.link) << std::hex << c.pair;
        // The name is looked up just for a real link. Below, a null name becomes an empty string,
        // because a u16string must not be built from a null pointer.
        const WCHAR* name = c.link != 0 ? FhCalloutThresholdName(c.link) : nullptr;
        EXPECT_EQ(name == nullptr ? std::u16string() : std::u16string(name),
                  c.threshold == nullptr ? std::u16string() : std::u16string(c.threshold));
    }
    // Plain element ids are accepted as well as link ids. CE ids up to 5 have a name and 6 has
    // none, while a link id whose CE half is 4 is refused even though its IOP half is valid.
    EXPECT_EQ(std::u16string(FhCalloutThresholdName(2)), u"Callout CE");
    EXPECT_EQ(std::u16string(FhCalloutThresholdName(5)), u"Callout CE");
    EXPECT_EQ(std::u16string(FhCalloutThresholdName(18)), u"Callout IOP");
    EXPECT_EQ(FhCalloutThresholdName(6), nullptr);
    EXPECT_EQ(FhCalloutThresholdName(0x2001), nullptr);
    EXPECT_EQ(FhCalloutThresholdName(0x1104), nullptr);
}

// Six entries give three FRUs. RX of IOP1 adds nothing new after TX of IOP1, the unknown code
// 0x7777 is passed over, and the TOS entry has no FRU.
TEST(FhExecTables, TheFrusOfADuListAreDistinctAndInItsOrder) {
    const ULONG dus[] = {FhDuEntry(FH_DU_TX_IOP1, 0), FhDuEntry(FH_DU_CXB_IOP1_CE1, 0x200), 0x7777,
                         FhDuEntry(FH_DU_RX_IOP1, 0), FhDuEntry(FH_DU_ZIC_IOP1, 0), FhDuEntry(FH_DU_TOS, 0)};
    USHORT frus[kFhMaxDuEntries];
    // Starts at a wrong value to show that the function sets the count itself and does not add to
    // it; the empty list below must bring it back to 0.
    ULONG n = 99;
    FhCollectFrus(dus, 6, n, frus);
    EXPECT_EQ(std::vector<USHORT>(frus, frus + n), (std::vector<USHORT>{0x0904, 0x0C0C, 0x0100}));
    FhCollectFrus(dus, 0, n, frus);
    EXPECT_EQ(n, 0u);
}

// ---- Removals ------------------------------------------------------------------------------------

TEST_F(FhExec, RemovalsGoThroughTheScpWithTheirModesResultsAndReportFlags) {
    // One callout and all that it should leave behind. The setup runs inside the IOP after the
    // states are set to Active, so it can override a state, a parameter or an error context field.
    struct Case {
        const char* name;
        std::function<void(Ec&)> setup;  // on IOP 17 with CE1, CE2 and both IOPs Active
        ULONG callout;
        ULONG agreeing;
        // Trailing slots left out of an initializer are zero and are checked too: {0, 0,
        // REM_REMOVED} demands that CE2 was removed and that no other element has a result.
        ULONG rem[7];          // results by element bit
        ULONG reportFlags;
        bool condemned;
        std::vector<std::pair<ULONG, ULONG>> states;  // element, state afterwards
    };
    const auto none = [](Ec&) {};
    // The states show the mode of removal: 3 after a plain removal, 4 for the own IOP shut down, 2
    // for a disabled CE, 1 for an implicated element. The peer IOP ends in 3 even when its result
    // carries REM_SHUTDOWN, because 4 is expected here just for the own IOP.
    const Case cases[] = {
        {"a CE", none, kCe2, kIop2, {0, 0, REM_REMOVED}, 0, false, {{ELEMENT_ID_CE2, 3}, {ELEMENT_ID_CE1, 9}}},
        {"the own tuple that no IOP agreed to while the peer is active: the own IOP alone", none,
         FH_CALLOUT_TUPLE1, 0, {0, 0, 0, 0, REM_REMOVED | REM_SHUTDOWN}, RF_ISOLATED_IOP_DU, true,
         {{ELEMENT_ID_IOP1, 4}}},
        {"IOP RESET FLAG 2 removes the own IOP without shutting it down",
         [](Ec&) { Fh().params.IopResetFlag = 2; }, kIop1, kIop2, {0, 0, 0, 0, REM_REMOVED}, 0, false,
         {{ELEMENT_ID_IOP1, 3}}},
        {"the peer IOP with no CE active and no IOP agreeing goes alone: the own IOP stays",
         [](Ec&) {
             // With the CEs left Active by the common setup, this would not be the case of an IOP
             // without a running CE.
             SetState(ELEMENT_ID_CE1, 4);
             SetState(ELEMENT_ID_CE2, 4);
         },
         kIop2, 0, {0, 0, 0, 0, 0, REM_REMOVED | REM_SHUTDOWN}, 0, false,
         {{ELEMENT_ID_IOP1, 9}, {ELEMENT_ID_IOP2, 3}}},
        {"tuple mode leaves the other tuple out",
         [](Ec&) { Fh().current->contextFlags |= SCB_TUPLES_PARTITIONED; }, FH_CALLOUT_TUPLE1 | FH_CALLOUT_TUPLE2, 0,
         {0, REM_REMOVED, 0, 0, REM_REMOVED | REM_SHUTDOWN}, 0, true, {}},
        {"the CEs that stay all divergent: the removal reports the disagreement",
         [](Ec& ec) { ec.U16(kFhEcDivergentCes, kCe1 | kCe2); }, kIop1, kIop2,
         {0, 0, 0, 0, REM_REMOVED | REM_SHUTDOWN | REM_TOS_FROZEN}, 0, true, {}},
        {"a staying CE not divergent: no disagreement reported",
         [](Ec& ec) { ec.U16(kFhEcDivergentCes, kCe2); }, kIop2 | kCe2, kIop2,
         {0, 0, REM_REMOVED, 0, 0, REM_REMOVED | REM_SHUTDOWN}, 0, false, {{ELEMENT_ID_IOP2, 3}}},
        {"an out-of-band IOP removal's reset word condemns the own IOP despite IOP RESET FLAG 2",
         [](Ec& ec) {
             // The same parameter value alone, in an earlier case, gives REM_REMOVED and state 3.
             // With the reset word set, the result gains REM_SHUTDOWN and the state is 4. Both CEs
             // are divergent here too, yet REM_TOS_FROZEN is not expected, unlike in the case
             // without the out-of-band flag.
             Fh().params.IopResetFlag = 2;
             Fh().exec.oobIopResetWord = 1;
             ec.Flags(SYSFLAGS_IOPCTL_REMOVE_IOP).U16(kFhEcDivergentCes, kCe1 | kCe2);
         },
         kIop1, kIop2, {0, 0, 0, 0, REM_REMOVED | REM_SHUTDOWN}, 0, true, {{ELEMENT_ID_IOP1, 4}}},
        {"an out-of-band CE removal disables the CE it named",
         [](Ec& ec) {
             // The disable mark is what turns the final state from 3 into 2; CE1, which was not
             // named, must stay Active.
             Fh().exec.oobCeReason = 3;
             Fh().exec.oobDisable = true;
             ec.Flags(SYSFLAGS_IOPCTL_REMOVE_CE);
         },
         kCe2, kIop2, {0, 0, REM_REMOVED}, 0, false, {{ELEMENT_ID_CE2, 2}, {ELEMENT_ID_CE1, 9}}},
        {"an implicated element is marked Faulted", [](Ec& ec) { ec.U16(kFhEcImplicated, kCe2); }, kCe2, kIop2,
         {0, 0, REM_REMOVED}, 0, false, {{ELEMENT_ID_CE2, 1}}},
        {"elements not present are not executed", [](Ec&) { SetState(ELEMENT_ID_CE2, 3); }, kCe2, kIop2, {}, 0,
         false, {{ELEMENT_ID_CE2, 3}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A new machine for each case: a condemned IOP would remove nothing in the next case, and
        // a changed IOP RESET FLAG would remain in force.
        sim::Machine& iop = BootIop("IOP" + std::to_string(++n), ELEMENT_ID_IOP1);
        OnIop(iop, [&] {
            // This must come before the case's setup, or it would overwrite the states the setup
            // chose.
            AllActive();
            Ec ec;
            c.setup(ec);
            Execute(c.callout, c.agreeing, ec);
            FhState& fh = Fh();
            for (int e = 0; e < 7; ++e) EXPECT_EQ(fh.run.remResults[e], c.rem[e]) << c.name << " element " << e;
            EXPECT_EQ(fh.current->reportFlags, c.reportFlags) << c.name;
            EXPECT_EQ(fh.localIopCondemned != 0, c.condemned) << c.name;
            for (const auto& [element, state] : c.states) EXPECT_EQ(StateOf(element), state) << c.name << " " << element;
            // Each executed element's removal time is noted.
            for (int e = 1; e <= 6; ++e) EXPECT_EQ(fh.removalTimes[e - 1] != 0, c.rem[e] != 0) << c.name << " " << e;
        });
        // Being condemned is a mark and does not by itself stop the machine. In these cases the
        // execution returns, so the expectations after it can run.
        EXPECT_FALSE(iop.LastBugCheck().has_value()) << c.name;
    }
    // The divergent CEs are cleared once reported; the context notes what went.
    sim::Machine& iop = BootIop("IOPx", ELEMENT_ID_IOP1);
    // Both CEs stay and both are divergent, which is the condition for reporting the disagreement.
    // The field must read 0 afterwards, so that a later execution with the same context does not
    // report it again.
    OnIop(iop, [&] {
        AllActive();
        Ec ec;
        ec.U16(kFhEcDivergentCes, kCe1 | kCe2);
        Execute(kIop1, kIop2, ec);
        EXPECT_EQ(wire::LoadU16(ec.b + kFhEcDivergentCes), 0);
        EXPECT_EQ(Fh().current->removed, kIop1);
        EXPECT_EQ(Fh().current->calledOut, kIop1);
    });
}

// The first part runs within a single event on purpose, with no NewEvent between the executions,
// since the context's removed set is what makes the second removal a no-op.
TEST_F(FhExec, AnElementIsRemovedOncePerEventAndACondemnedIopRemovesNothing) {
    sim::Machine& iop = BootIop("IOP1", ELEMENT_ID_IOP1);
    OnIop(iop, [&] {
        FhState& fh = Fh();
        AllActive();
        Ec ec;
        Execute(kCe2, kIop2, ec);
        EXPECT_EQ(fh.run.remResults[2], REM_REMOVED);
        EXPECT_EQ(StateOf(ELEMENT_ID_CE2), 3u);
        // Back in service within the same event: called out again, it is not removed again...
        SetState(ELEMENT_ID_CE2, 9);
        // The state alone would allow a removal, since CE2 is Active again. The result changes to
        // REM_ALREADY_REMOVED and the state stays 9, so the refusal comes from the event's record.
        Execute(kCe2, kIop2, ec);
        EXPECT_EQ(fh.run.remResults[2], REM_ALREADY_REMOVED);
        EXPECT_EQ(StateOf(ELEMENT_ID_CE2), 9u);
        // ...unless the event says so.
        Ec always;
        always.Flags(SYSFLAGS_REMOVE_ALWAYS);
        Execute(kCe2, kIop2, always);
        EXPECT_EQ(fh.run.remResults[2], REM_REMOVED);
        EXPECT_EQ(StateOf(ELEMENT_ID_CE2), 3u);

        // The own IOP, once removed with shutdown, is condemned: later executions remove nothing.
        SetState(ELEMENT_ID_CE2, 9);
        // Switched on first, so that finding it off afterwards proves that the condemnation
        // switched it off.
        fh.dpcComms.peerCommsEnabled = true;
        Execute(kIop1, kIop2, ec);
        // A failed assertion leaves just this lambda; the check for a bug check after OnIop still
        // runs.
        ASSERT_NE(fh.localIopCondemned, 0);
        EXPECT_TRUE(fh.exec.peerCommsSwitchedOff);
        EXPECT_FALSE(fh.dpcComms.peerCommsEnabled);
        EXPECT_TRUE(VlxFh_IsActive(nullptr));
        SetState(ELEMENT_ID_CE1, 9);
        // Clears the event's records, so that the zero results below come from the condemned IOP
        // and not from the rule of one removal per event.
        NewEvent();
        FhDuList dus = Dus({FH_DU_UNIT_CE1});
        Ec next;
        // Called directly and not through Execute, which would pass a copy of the list: the test
        // has to see the caller's own list emptied.
        Synch([&] { FhExecuteCallouts(kCe1, 0, dus, next.b, kIop2); });
        EXPECT_EQ(dus.count, 0u);
        EXPECT_EQ(fh.current->reportFlags, RF_CLEARED_CALLOUTS);
        EXPECT_EQ(fh.run.remResults[1], 0u);
        EXPECT_EQ(fh.current->removed, 0u);
        EXPECT_EQ(StateOf(ELEMENT_ID_CE1), 9u);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// A CE with compare errors that stays in service: the card is told to go on (adapter command 9);
// a failure of that command stops the IOP with its status.
struct Command9Seen : platform::ImageData {
    // Kept as image data of the running machine, so each booted IOP counts from zero. It has to be
    // read while running on that IOP.
    ULONG calls = 0;
    NTSTATUS answer = STATUS_SUCCESS;
};
Command9Seen& Seen9() { return platform::CurrentImageData<Command9Seen>(); }

TEST_F(FhExec, AStayingCeWithCompareErrorsGetsAdapterCommand9) {
    const struct {
        const char* name;
        ULONG callout;
        NTSTATUS answer;
        ULONG calls;
    } cases[] = {
        {"the CE with compare errors goes", kCe2, STATUS_SUCCESS, 0},
        {"the CE with compare errors stays", kCe1, STATUS_SUCCESS, 1},
        {"the command fails", kCe1, STATUS_VLX_IOPX_TRANSPORT_HALTED, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        sim::Machine& iop = BootIop("IOP" + std::to_string(++n), ELEMENT_ID_IOP1);
        ZicxServiceTable table{};
        // The service entry is a plain function pointer, so the lambda cannot capture anything;
        // the counter and the answer reach it through Seen9.
        table.Command9 = [](PVOID) {
            ++Seen9().calls;
            return Seen9().answer;
        };
        ULONG calls = 0;
        OnIop(iop, [&] {
            AllActive();
            Seen9().answer = c.answer;
            Fh().zicServiceTable = &table;
            Ec ec;
            // CE2 is the one with compare errors in each case. Calling out CE2 removes it, so no
            // command is sent; calling out CE1 leaves it in service, so one is.
            ec.U16(kFhEcCompareErrorCes, kCe2);
            Execute(c.callout, kIop2, ec);
            // Copied out while still on the IOP. When the command fails, the IOP stops inside
            // Execute and this line is not reached, which is why the count is compared just for
            // the successful answers.
            calls = Seen9().calls;
            // The table is local to this loop pass, so the IOP's pointer to it is taken back
            // before the table goes away.
            Fh().zicServiceTable = nullptr;
        });
        if (NT_SUCCESS(c.answer)) { EXPECT_EQ(calls, c.calls) << c.name; }
        if (NT_SUCCESS(c.answer)) {
            EXPECT_FALSE(iop.LastBugCheck().has_value()) << c.name;
        } else {
            ASSERT_TRUE(iop.LastBugCheck().has_value()) << c.name;
            EXPECT_EQ(iop.LastBugCheck()->code, static_cast<ULONG>(c.answer)) << c.name;
        }
    }
}

// ---- Callout thresholds --------------------------------------------------------------------------

// With Level 1 every count is exceeded, so the fault list shows what was counted.
TEST_F(FhExec, CalloutsAreCountedByTheirDuKindsCountKind) {
    // The elements are those called out, handled are those already counted in this event, faulted
    // those already marked. The ids are compared in order: a tuple counts its IOP before its CE,
    // hence {17, 1}. For the cross links of IOP1 and IOP2, calling out IOP1 counts 0x1102, its
    // link to CE2, while calling out CE1 counts 0x1201, its link to IOP2.
    const struct {
        const char* name;
        std::vector<USHORT> dus;
        ULONG elements;
        ULONG handled;
        ULONG faulted;
        std::vector<ULONG> ids;
    } cases[] = {
        {"a unit's element", {FH_DU_UNIT_CE2}, kCe2, 0, 0, {2}},
        {"elements not called out are not counted", {FH_DU_UNIT_CE2}, kCe1, 0, 0, {}},
        {"both elements of a tuple", {FH_DU_TUPLE_IOP1_CE1}, kCe1 | kIop1, 0, 0, {17, 1}},
        {"the tuple's element called out", {FH_DU_TUPLE_IOP1_CE1}, kCe1, 0, 0, {1}},
        {"a link with both ends", {FH_DU_CXB_IOP1_CE1}, kCe1 | kIop1, 0, 0, {0x1101}},
        {"a link with one end", {FH_DU_CXB_IOP1_CE1}, kCe1, 0, 0, {}},
        {"the IOP link", {FH_DU_CXII_IOP1_IOP2}, kIop1 | kIop2, 0, 0, {0x1112}},
        {"all CEs", {FH_DU_TOS}, kCe1 | kCe2, 0, 0, {1, 2}},
        {"all IOPs", {FH_DU_IOPOS}, kIop1 | kIop2 | kCe1, 0, 0, {17, 18}},
        {"cross links by IOP1", {FH_DU_CXT_IOP1_IOP2}, kIop1, 0, 0, {0x1102}},
        {"cross links by CE1", {FH_DU_CXT_IOP1_IOP2}, kCe1, 0, 0, {0x1201}},
        {"an id once per call", {FH_DU_UNIT_CE2, FH_DU_ZIC_CE2, FH_DU_CXB_IOP1_CE2, FH_DU_CXIC_IOP1_CE2}, kCe2 | kIop1,
         0, 0, {2, 0x1102}},
        {"already counted in this event", {FH_DU_UNIT_CE1, FH_DU_UNIT_CE2}, kCe1 | kCe2, kCe1, 0, {2}},
        {"already faulted here: counted, not faulted again", {FH_DU_UNIT_CE2}, kCe2, 0, kCe2, {}},
        {"a kind without elements", {FH_DU_USIOP, FH_DU_ANY}, kIop1, 0, 0, {}},
    };
    // One machine can serve all the cases: at Level 1 a single count is enough, so the history
    // left by earlier cases does not change which ids appear.
    sim::Machine& iop = BootIop("IOP1", ELEMENT_ID_IOP1, CalloutThresholds(1));
    OnIop(iop, [&] {
        for (const auto& c : cases) {
            FhDuList dus{};
            for (USHORT code : c.dus) dus.entries[dus.count++] = FhDuEntry(code, 0);
            FhCalloutIds faults;
            FhCountCallouts(dus, c.elements, c.handled, c.faulted, faults);
            EXPECT_EQ(std::vector<ULONG>(faults.ids, faults.ids + faults.count), c.ids) << c.name;
        }
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// A file that cannot be opened gives an empty string, so a search in the result simply finds
// nothing.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// CE2 called out in one event after another (rejoining in between): at the installation's Level
// of 8 it is merely removed each time; at Level 2 the second callout marks it Faulted, with the
// SCP's event, and its state is stored.
TEST_F(FhExec, AnElementCalledOutAsOftenAsTheLevelIsMarkedFaulted) {
    // The fault comes with the count that reaches the level: at Level 2 the first callout leaves
    // CE2 in state 3 and the second in state 1. Two callouts at Level 8 are still six short.
    const struct {
        ULONG level;
        ULONG callouts;
        ULONG state;
        bool faulted;
    } cases[] = {{8, 1, 3, false}, {8, 2, 3, false}, {2, 2, 1, true}, {1, 1, 1, true}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "IOP" + std::to_string(++n);
        // Each case needs its own machine, since the counts of the case before would otherwise
        // bring CE2 closer to the level.
        sim::Machine& iop = BootIop(name, ELEMENT_ID_IOP1, CalloutThresholds(c.level));
        OnIop(iop, [&] {
            for (ULONG i = 0; i < c.callouts; ++i) {
                // Without a new event, the second callout would find CE2 already counted and
                // already removed, and the level of 2 would not be reached.
                NewEvent();
                AllActive();
                Ec ec;
                ec.Analysis(SYNFLAGS_NOT_REMOVAL_EVENT);
                Execute(kCe2, kIop2, ec, Dus({FH_DU_UNIT_CE2}));
                EXPECT_EQ(Fh().current->duCount, 1u);
            }
            EXPECT_EQ(StateOf(ELEMENT_ID_CE2), c.state) << c.level << " " << c.callouts;
            // The first index is the CE's id less one, so row 1 belongs to CE2. CE1, which was not
            // called out, must keep its zero.
            EXPECT_NE(Fh().ceErrorTimes[1][5], 0u);
            EXPECT_EQ(Fh().ceErrorTimes[0][5], 0u);
        }, sim::kNsPerSec);
        EXPECT_FALSE(iop.LastBugCheck().has_value());
        EXPECT_EQ(Logged(name, 0xC7D40027) != nullptr, c.faulted) << c.level << " " << c.callouts;
        const std::string reg = ReadText(dir() / name / "registry.reg");
        // The Faulted state must also reach the stored registry, where 1 is the same value that
        // the state table holds.
        EXPECT_EQ(reg.find("\"CE2.state\"=dword:00000001") != std::string::npos, c.faulted) << c.level;
    }
}

// The DU work (threshold counts, the CEs' callout times, the context's DU list) and when it is
// skipped. CE2 is called out with the DU UNIT CE2; at Level 8 the count shows in CE2's history.
TEST_F(FhExec, TheDuWorkIsSkippedAsTheEventSays) {
    const struct {
        const char* name;
        ULONG flags;
        // These flags are negative: a missing bit means that the event may be of that kind. With 0
        // the event counts as a removal event, and SYNFLAGS_NOT_REMOVAL_EVENT alone still leaves
        // it a CE removal and a CE O/S shutdown event, which is what the pending flags look for.
        ULONG analysis;
        USHORT filter;
        bool done;
    } cases[] = {
        {"a removal event outside the filter", 0, 0, 0, true},
        {"a removal event within the filter", 0, 0, kCe2, false},
        {"not a removal event, within the filter", 0, SYNFLAGS_NOT_REMOVAL_EVENT, kCe2, true},
        {"a CE O/S shutdown pending for a shutdown event", SYSFLAGS_TOS_SHUTDOWN_PENDING, SYNFLAGS_NOT_REMOVAL_EVENT, 0,
         false},
        {"a CE O/S shutdown pending, another event", SYSFLAGS_TOS_SHUTDOWN_PENDING,
         SYNFLAGS_NOT_REMOVAL_EVENT | SYNFLAGS_NOT_TOS_SHUTDOWN_EVENT, 0, true},
        {"a CE removal pending, one CE called out", SYSFLAGS_CE_REMOVAL_PENDING, SYNFLAGS_NOT_REMOVAL_EVENT, 0, false},
        {"a CE removal pending, another event", SYSFLAGS_CE_REMOVAL_PENDING,
         SYNFLAGS_NOT_REMOVAL_EVENT | SYNFLAGS_NOT_CE_REMOVAL_EVENT, 0, true},
    };
    // The level must stay out of reach. Four of the seven cases count CE2 and the once-per-event
    // part adds one more, five in all, so CE2 is not marked Faulted along the way.
    sim::Machine& iop = BootIop("IOP1", ELEMENT_ID_IOP1, CalloutThresholds(8));
    OnIop(iop, [&] {
        FhState& fh = Fh();
        for (const auto& c : cases) {
            NewEvent();
            AllActive();
            // NewEvent leaves the error times alone, so a time from an earlier case would hide a
            // skipped one.
            fh.ceErrorTimes[1][5] = 0;
            // The history grows from case to case, so each case is judged by the difference from
            // this value.
            const ULONG counted = montest::ThresholdEvents(19, u"Callout CE", 2);
            Ec ec;
            ec.Flags(c.flags).Analysis(c.analysis).U16(kFhEcRemovalFilter, c.filter);
            Execute(kCe2, kIop2, ec, Dus({FH_DU_UNIT_CE2}));
            // Skipping the DU work does not hold back the removal: CE2 goes in each case.
            EXPECT_EQ(fh.run.remResults[2], REM_REMOVED) << c.name;
            EXPECT_EQ(montest::ThresholdEvents(19, u"Callout CE", 2), counted + (c.done ? 1 : 0)) << c.name;
            EXPECT_EQ(fh.ceErrorTimes[1][5] != 0, c.done) << c.name;
            EXPECT_EQ(fh.current->duCount, c.done ? 1u : 0u) << c.name;
            // The element is marked as dealt with even when the work was skipped, so a later
            // callout in the same event would not count it either.
            EXPECT_EQ(fh.current->thresholdCounted, kCe2) << c.name;
        }

        // An IOP already down called out alone (the analysis still took it as present).
        NewEvent();
        AllActive();
        SetState(ELEMENT_ID_IOP2, 3);
        const ULONG iopCounted = montest::ThresholdEvents(19, u"Callout IOP", 18);
        Ec down;
        // Present is 0x02 + 0x04 + 0x10 + 0x20 = 0x36, both CEs and both IOPs. Active is 0x16, the
        // same set without 0x20, so IOP2 is present but already down.
        down.Analysis(SYNFLAGS_NOT_REMOVAL_EVENT).U16(kFhEcPresent, 0x36).U16(kFhEcActive, 0x16);
        down.b[kFhEcPresentValid] = 1;
        Execute(kIop2, kIop2, down, Dus({FH_DU_UNIT_IOP2}));
        EXPECT_EQ(montest::ThresholdEvents(19, u"Callout IOP", 18), iopCounted);
        EXPECT_EQ(fh.current->duCount, 0u);

        // Counted once per event; a confirmed DU list restarts the context's list.
        NewEvent();
        AllActive();
        // CE2 is called out twice in one event from here, and the count may rise by one only.
        const ULONG before = montest::ThresholdEvents(19, u"Callout CE", 2);
        Ec once;
        once.Analysis(SYNFLAGS_NOT_REMOVAL_EVENT);
        Execute(kCe2, kIop2, once, Dus({FH_DU_UNIT_CE2}));
        SetState(ELEMENT_ID_CE2, 9);
        // The second list names ZIC first and UNIT again. The context keeps UNIT from the first
        // execution in front, appends ZIC and does not repeat UNIT.
        Execute(kCe2, kIop2, once, Dus({FH_DU_ZIC_CE2, FH_DU_UNIT_CE2}));
        EXPECT_EQ(montest::ThresholdEvents(19, u"Callout CE", 2), before + 1);
        EXPECT_EQ(std::vector<ULONG>(fh.current->du, fh.current->du + fh.current->duCount),
                  (std::vector<ULONG>{Dus({FH_DU_UNIT_CE2}).entries[0], Dus({FH_DU_ZIC_CE2}).entries[0]}));
        Ec merged;
        merged.Flags(SYSFLAGS_MERGED_SCB_CALLOUT_LIST).Analysis(SYNFLAGS_NOT_REMOVAL_EVENT);
        // Still the same event, yet the context ends with CEX alone: the merged flag makes the
        // given list replace the gathered one.
        Execute(kCe2, kIop2, merged, Dus({FH_DU_CEX_CE2}));
        EXPECT_EQ(std::vector<ULONG>(fh.current->du, fh.current->du + fh.current->duCount),
                  (std::vector<ULONG>{Dus({FH_DU_CEX_CE2}).entries[0]}));
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// ---- The end of a fatal event --------------------------------------------------------------------

// A shutdown report whose event condemns the own IOP: a stopping caller's IOP stops in the
// execution with the caller's own words; a caller that goes on gets the answer back.
TEST_F(FhExec, AFatalEventThatCondemnsTheOwnIopStopsItWithTheCallersWords) {
    // The fields lie in memory as the bytes 04 03 02 01, which a little-endian 32-bit read turns
    // into 0x01020304.
    static const VersionStamp kStamp{0x04, 0x03, 0x0102, 0, 0};  // first word 0x01020304
    sim::Machine& stops = BootIop("IOP1", ELEMENT_ID_IOP1);
    OnIop(stops, [&] {
        AllActive();
        VlxFh_BugCheck(38, 123, "src\\zicx\\zicxerr.cpp", &kStamp, 0xC7EE000D, 5);
    });
    ASSERT_TRUE(stops.LastBugCheck().has_value());
    const sim::BugCheckRecord& b = *stops.LastBugCheck();
    EXPECT_EQ(b.code, 0xC7EE000Du);
    EXPECT_EQ(b.parameters[0], 5u);
    EXPECT_EQ(b.parameters[1], 0x01020304u);
    // The first four characters of the file name, without its directories, lowest byte first.
    EXPECT_EQ(b.parameters[2], ULONG{'z'} | ULONG{'i'} << 8 | ULONG{'c'} << 16 | ULONG{'x'} << 24);
    // The next two characters fill the low half and the line number the high half: 123 is 0x7B, so
    // the word is 0x007B7265.
    EXPECT_EQ(b.parameters[3], ULONG{'e'} | ULONG{'r'} << 8 | 123u << 16);
    // The execution stops the IOP on the caller's behalf, and the report must not lead to a second
    // stop.
    EXPECT_EQ(stops.BugCheckCount(), 1);

    sim::Machine& goesOn = BootIop("IOP2", ELEMENT_ID_IOP1);
    OnIop(goesOn, [&] {
        AllActive();
        // This call returns even though the own IOP is condemned; that the expectations after it
        // run at all is part of the test.
        VlxFh_ForceLocalIopShutdown(38, 9, "x", nullptr, 0xC7EE000A, 0, 0, nullptr, FORCE_SHUTDOWN_FAULT);
        EXPECT_NE(Fh().localIopCondemned, 0);
        EXPECT_EQ(StateOf(ELEMENT_ID_IOP1), 1u);  // implicated by its report: Faulted
    });
    EXPECT_FALSE(goesOn.LastBugCheck().has_value());
}

// ---- FRU events ----------------------------------------------------------------------------------

TEST_F(FhExec, ACompletedEventPostsOneEventPerDistinctFru) {
    sim::Machine& iop = BootIop("IOP1", ELEMENT_ID_IOP1);
    OnIop(iop, [&] {
        FhEventContext& ctx = *Fh().current;
        // Placed straight into the context, as if an execution had gathered them; duCount below
        // has to match the number copied.
        const ULONG dus[] = {FhDuEntry(FH_DU_TX_IOP1, 0), FhDuEntry(FH_DU_CXB_IOP1_CE1, 0), 0x7777,
                             FhDuEntry(FH_DU_RX_IOP1, 0)};
        std::copy(std::begin(dus), std::end(dus), ctx.du);
        ctx.duCount = 4;
        // Reports an error so that the event runs to its completion, which is where the FRU events
        // are posted.
        FhReportCeCommFailure(ELEMENT_ID_CE1, 2, 0, 0);
    }, sim::kNsPerSec);
    // TX, CXB and RX are kinds marked for recheck: the event is complete after the recheck.
    ASSERT_TRUE(UntilEventsWritten(iop, 1));
    const auto log = SystemLog("IOP1");
    std::vector<std::pair<ULONG, std::vector<std::u16string>>> frus;
    for (const auto& r : log) {
        // The first string names the posting IOP and driver; the FRU's elements follow.
        if ((r.eventId & 0xFFFF0000) == 0xC7EB0000 && !r.strings.empty()) {
            // The first string is dropped because it names the poster, not the FRU, which leaves
            // just the elements to compare.
            frus.emplace_back(r.eventId, std::vector<std::u16string>(r.strings.begin() + 1, r.strings.end()));
        }
    }
    // Four DUs give two events, in list order: TX with IOP1, then CXB with IOP1 and CE1. The code
    // 0x7777 posts nothing, and RX of IOP1 adds no event after TX of IOP1.
    EXPECT_EQ(frus, (std::vector<std::pair<ULONG, std::vector<std::u16string>>>{
                        {0xC7EB0014, {u"IOP1"}}, {0xC7EB000B, {u"IOP1", u"CE1"}}}));
    EXPECT_NE(Logged("IOP1", 0xC7E60001), nullptr);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

}  // namespace
