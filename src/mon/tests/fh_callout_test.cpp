// From a DU list to the callout set: the candidates in their order of preference, the cost table,
// the choice among the cheapest with the SCP asked between two suspects, the CE partner,
// tuple-removal mode, and the decision a report leaves on a simulated IOP.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>

#include "include/ids.h"
#include "include/wire.h"
#include "src/mon/fh/fhcallout.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpremove.h"
#include "src/mon/tests/mon_fixture.h"

namespace {

constexpr ULONG kCe1 = FH_CALLOUT_CE1, kCe2 = FH_CALLOUT_CE2, kCe3 = FH_CALLOUT_CE3;
constexpr ULONG kIop1 = FH_CALLOUT_IOP1, kIop2 = FH_CALLOUT_IOP2;
constexpr ULONG kAll4 = kCe1 | kCe2 | kIop1 | kIop2;
constexpr USHORT P = FH_DU_DEFAULT_ATTRIBUTES;

FhDuList Dus(std::initializer_list<USHORT> codes) {
    FhDuList l{};
    for (USHORT c : codes) FhDuListAdd(l, FhDuEntry(c, P));
    return l;
}

// An error context with its element sets.
struct Context {
    ULONG present = kAll4, active = kAll4, filtered = 0, isolated = 0, outOfBand = 0, errorFlags = 0;
};
void Fill(UCHAR* ec, const Context& c) {
    std::memset(ec, 0, kFhErrorContextBytes);
    wire::StoreU32(ec + kFhEcErrorFlags, c.errorFlags);
    wire::StoreU16(ec + kFhEcPresent, static_cast<USHORT>(c.present));
    ec[kFhEcPresentValid] = 1;
    wire::StoreU16(ec + kFhEcActive, static_cast<USHORT>(c.active));
    wire::StoreU16(ec + kFhEcRemovalFilter, static_cast<USHORT>(c.filtered));
    wire::StoreU16(ec + kFhEcIsolated, static_cast<USHORT>(c.isolated));
    wire::StoreU16(ec + kFhEcRemovedOutOfBand, static_cast<USHORT>(c.outOfBand));
}

TEST(FhCallout, CandidatesComeFromTheFirstNonEmptySetInOrder) {
    struct Case {
        const char* name;
        Context context;
        FhDuList dus;
        ULONG ownIop;
        ULONG expected;
        bool tosAnswered;
    };
    auto with = [](auto change) {
        Context c;
        change(c);
        return c;
    };
    const Case cases[] = {
        {"nothing to blame", Context{}, Dus({}), kIop1, 0, false},
        // Both IOPs running: the multi-element set within the intersection.
        {"the IOP link", Context{}, Dus({FH_DU_CXII_IOP1_IOP2}), kIop1, kIop1 | kIop2, false},
        // A present element that is not active goes first.
        {"a CE coming up", with([](Context& c) { c.active = kCe1 | kIop1 | kIop2; }), Dus({FH_DU_CXB_IOP1_CE2}),
         kIop1, kCe2, false},
        // A removed element the DUs name goes before everything else.
        {"a removed CE", with([](Context& c) { c.filtered = kCe1; }), Dus({FH_DU_UNIT_CE1, FH_DU_UNIT_IOP2}), kIop1,
         kCe1, false},
        // A pending CE operating-system shutdown answers with the CE groups the DUs name.
        {"shutdown pending", with([](Context& c) { c.errorFlags = SYSFLAGS_TOS_SHUTDOWN_PENDING; }),
         Dus({FH_DU_TOS, FH_DU_UNIT_IOP1}), kIop1, FH_CALLOUT_ALL_CES, true},
        {"no shutdown pending", Context{}, Dus({FH_DU_TOS, FH_DU_UNIT_IOP1}), kIop1, kIop1, false},
        // With no CE active the IOPs stand for their tuples and cross links.
        {"no CE active", with([](Context& c) { c.present = c.active = kIop1 | kIop2; }),
         Dus({FH_DU_TUPLE_IOP1_CE1}), kIop1, FH_CALLOUT_TUPLE1, false},
        // One isolated CE: only its groups and the own IOP's may go.
        {"an isolated CE", with([](Context& c) { c.isolated = kCe2; }), Dus({FH_DU_UNIT_CE1, FH_DU_UNIT_CE2}), kIop1,
         kCe2, false},
        // Another IOP isolated: its groups and all CEs.
        {"an isolated IOP", with([](Context& c) { c.isolated = kIop2; }), Dus({FH_DU_UNIT_IOP1, FH_DU_UNIT_IOP2}),
         kIop1, kIop2, false},
        {"an isolated IOP and the CEs", with([](Context& c) { c.isolated = kIop2; }), Dus({FH_DU_TOS, FH_DU_UNIT_CE1}),
         kIop1, FH_CALLOUT_ALL_CES, false},
        // An isolated element also removed out of band restricts nothing; the removal narrows.
        {"removed out of band", with([](Context& c) { c.isolated = c.outOfBand = kCe2; }),
         Dus({FH_DU_UNIT_CE1, FH_DU_UNIT_CE2}), kIop1, kCe2, false},
        // Nothing but the DUs' own callouts: their union, when they share none.
        {"one CE and one IOP in the system", with([](Context& c) { c.present = c.active = kCe1 | kIop1; }),
         Dus({FH_DU_UNIT_CE1, FH_DU_UNIT_IOP1}), kIop1, kCe1 | kIop1, false},
        {"one CE, one IOP, a link", with([](Context& c) { c.present = c.active = kCe1 | kIop1; }),
         Dus({FH_DU_CXB_IOP1_CE1, FH_DU_UNIT_CE1}), kIop1, kCe1, false},
    };
    for (const Case& c : cases) {
        UCHAR ec[kFhErrorContextBytes];
        Fill(ec, c.context);
        EXPECT_EQ(FhComputeCalloutCandidates(c.dus, ec, c.ownIop), c.expected) << c.name;
        const bool notTos = (wire::LoadU32(ec + kFhEcAnalysisFlags) & SYNFLAGS_NOT_TOS_SHUTDOWN_EVENT) != 0;
        EXPECT_EQ(notTos, !c.tosAnswered) << c.name;
    }
}

TEST(FhCallout, TheCostOfEachKindOfCandidate) {
    struct Case {
        ULONG group;
        ULONG active;
        USHORT cost;
    };
    const Case cases[] = {
        {kCe1, kAll4, 4},
        {kCe3, kAll4, 1},
        {kCe1, kCe1 | kIop1, 9},
        {kIop1, kAll4, 4},
        {kIop2, kCe1 | kIop1, 1},
        {kIop1, kCe1 | kIop1, 10},
        {FH_CALLOUT_ALL_CES, kAll4, 9},
        {FH_CALLOUT_ALL_CES, kIop1, 2},
        {FH_CALLOUT_ALL_IOPS, kIop1, 10},
        // Tuples and links: all their elements active, with an active CE outside.
        {FH_CALLOUT_TUPLE1, kAll4, 8},
        {FH_CALLOUT_LINK_IOP1_CE2, kAll4, 8},
        {FH_CALLOUT_TUPLE2, kCe1 | kIop1 | kIop2, 5},
        {FH_CALLOUT_TUPLE3, kAll4, 3},
        // Holding every active IOP, or every active CE.
        {FH_CALLOUT_TUPLE1, kCe1 | kIop1, 10},
        {FH_CALLOUT_LINK_IOP2_CE1, kCe1 | kIop1, 9},
        {FH_CALLOUT_TUPLE1, kCe1 | kIop1 | kIop2, 9},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FhCalloutCost(c.group, kFhCalloutCostTable, c.active), c.cost)
            << std::hex << c.group << " with " << c.active;
    }
    // The values come from the table given.
    constexpr USHORT other[8] = {11, 12, 13, 14, 15, 18, 19, 20};
    EXPECT_EQ(FhCalloutCost(FH_CALLOUT_TUPLE3, other, kAll4), 13);
    EXPECT_EQ(FhCalloutCost(kIop1, other, kIop1), 20);
}

// ---- On a simulated IOP ---------------------------------------------------------------------------

// What the SCP's choice and the error records see.
struct States {
    ULONG iop1 = IOP_STATE_ACTIVE, iop2 = IOP_STATE_ACTIVE, ce1 = CE_STATE_ACTIVE, ce2 = CE_STATE_ACTIVE;
    ULONG activeIop = ELEMENT_ID_IOP1;
};

class FhCalloutOnIop : public montest::MonFixture {
protected:
    // IOP 17, ten seconds after its start, so that times seconds ago exist.
    sim::Machine& Start() {
        sim::Machine& iop = BootIop("IOP1", 17);
        RunFor(10'000 * sim::kNsPerMs);
        return iop;
    }
    static void Apply(const States& s) {
        montest::SetState(ELEMENT_ID_IOP1, s.iop1);
        montest::SetState(ELEMENT_ID_IOP2, s.iop2);
        montest::SetState(ELEMENT_ID_CE1, s.ce1);
        montest::SetState(ELEMENT_ID_CE2, s.ce2);
        // Both boot devices usable: a preference decides between the IOPs.
        Scp().block[SCPW_Iop1BootDeviceState] = 2;
        Scp().block[SCPW_Iop2BootDeviceState] = 2;
        Scp().block[SCPW_DeconfigCeBias] = 0;
        Scp().activeIopId = s.activeIop;
        ScpRemoval().activationTime[0] = ScpRemoval().activationTime[1] = 0;
        FhState& fh = Fh();
        std::memset(fh.zicWarningTimes, 0, sizeof fh.zicWarningTimes);
        std::memset(fh.ceErrorTimes, 0, sizeof fh.ceErrorTimes);
        std::memset(fh.run.errorContext, 0, kFhErrorContextBytes);
        FhSnapshotElements();
    }
};

constexpr ULONGLONG kSecond = 10'000'000;  // 100-ns units

TEST_F(FhCalloutOnIop, TwoSuspectsAreToldApartByWarningsHeartbeatsTuplesAndCeRecordsElseByTheScp) {
    sim::Machine& iop = Start();
    struct Case {
        const char* name;
        ULONG i, j;
        std::function<void(FhState&, FhEventContext&)> arrange;
        ULONG expected;
        ULONG flags;  // error flags the choice sets
    };
    auto nothing = [](FhState&, FhEventContext&) {};
    auto systemNow = [] {
        LARGE_INTEGER t;
        KeQuerySystemTime(&t);
        return static_cast<ULONGLONG>(t.QuadPart);
    };
    const Case cases[] = {
        // The SCP alone: IOP 17 active, no preference, it gives up IOP 18.
        {"two IOPs, nothing known", 4, 5, nothing, 5, SYSFLAGS_CALLED_SELECT_DECONFIG_UNIT},
        {"IOP1's recent ZIC warning", 4, 5,
         [](FhState& fh, FhEventContext&) { fh.zicWarningTimes[4] = KeQueryInterruptTime() - kSecond; }, 4,
         SYSFLAGS_CALLED_SELECT_DECONFIG_UNIT},
        {"IOP1's ZIC warning long ago", 4, 5,
         [](FhState& fh, FhEventContext&) { fh.zicWarningTimes[4] = KeQueryInterruptTime() - 5 * kSecond; }, 5,
         SYSFLAGS_CALLED_SELECT_DECONFIG_UNIT},
        {"both warned, IOP1's heartbeat lost", 4, 5,
         [](FhState& fh, FhEventContext&) {
             fh.zicWarningTimes[4] = fh.zicWarningTimes[5] = KeQueryInterruptTime() - kSecond;
             wire::StoreU16(fh.run.errorContext + kFhEcHeartbeatLost, 0x10);
         },
         4, SYSFLAGS_CALLED_SELECT_DECONFIG_UNIT},
        {"tuple mode, tuple 1 chosen", 4, 5,
         [](FhState&, FhEventContext& ctx) {
             ctx.contextFlags |= SCB_TUPLES_PARTITIONED;
             ctx.chosenTuple = 1;
         },
         4, 0},
        {"tuple mode, tuple 2 chosen", 4, 5,
         [](FhState&, FhEventContext& ctx) {
             ctx.contextFlags |= SCB_TUPLES_PARTITIONED;
             ctx.chosenTuple = 2;
         },
         5, 0},
        // Two active CEs: CE2 activated 5 s ago, CE1 an hour ago (the bias is 10 s).
        {"CE2 resynchronised lately", 1, 2,
         [&](FhState&, FhEventContext&) {
             ScpRemoval().activationTime[0] = systemNow() - 3600 * kSecond;
             ScpRemoval().activationTime[1] = systemNow() - 5 * kSecond;
         },
         2, SYSFLAGS_CE_LAST_RESYNCH},
        {"both activated long ago, CE1's memory error later", 1, 2,
         [&](FhState& fh, FhEventContext&) {
             ScpRemoval().activationTime[0] = ScpRemoval().activationTime[1] = systemNow() - 3600 * kSecond;
             fh.ceErrorTimes[0][1] = KeQueryInterruptTime() - kSecond;
             fh.ceErrorTimes[1][2] = KeQueryInterruptTime() - 2 * kSecond;
         },
         1, SYSFLAGS_CE_PLATFORM_ERRORS},
        {"CE2 alone with a recent ZIC warning", 1, 2,
         [](FhState& fh, FhEventContext&) { fh.ceErrorTimes[1][0] = KeQueryInterruptTime() - kSecond; }, 2,
         SYSFLAGS_CE_PLATFORM_ERRORS},
        // Both CEs warned: the warnings do not count, nothing tells them apart, the SCP decides.
        {"both CEs warned", 1, 2,
         [](FhState& fh, FhEventContext&) {
             fh.ceErrorTimes[0][0] = fh.ceErrorTimes[1][0] = KeQueryInterruptTime() - kSecond;
         },
         2, SYSFLAGS_CALLED_SELECT_DECONFIG_UNIT},
        {"a CE and an IOP", 2, 5, nothing, 5, SYSFLAGS_CALLED_SELECT_DECONFIG_UNIT},
        // Tuples and links stand for their IOPs.
        {"two tuples", 7, 8, nothing, 8, SYSFLAGS_CALLED_SELECT_DECONFIG_UNIT},
    };
    OnIop(iop, [&] {
        FhState& fh = Fh();
        for (const Case& c : cases) {
            Apply(States{});
            FhEventContext ctx{};
            c.arrange(fh, ctx);
            FhMergeOwnCeErrorRecords();
            EXPECT_EQ(FhChooseBetweenIops(c.i, c.j, fh.run.errorContext, ctx), c.expected) << c.name;
            EXPECT_EQ(FhErrorFlags(), c.flags) << c.name;
        }
        // With IOP 18 the active IOP, the SCP alone would give up this IOP (17): a peer that
        // entered no agreement over the CE cards is the one given up instead.
        for (const bool entered : {false, true}) {
            Apply(States{});
            FhEventContext ctx{};
            const ULONG active = Scp().activeIopId;
            Scp().activeIopId = ELEMENT_ID_IOP2;
            wire::StoreU16(fh.run.summary + (kFhSummaryEnteredIops - kFhSummaryBase), entered ? 0x30 : 0x10);
            EXPECT_EQ(FhChooseBetweenIops(4, 5, fh.run.errorContext, ctx), entered ? 4u : 5u) << entered;
            wire::StoreU16(fh.run.summary + (kFhSummaryEnteredIops - kFhSummaryBase), 0);
            Scp().activeIopId = active;
        }
        // With CE1 not active the records are not asked.
        Apply(States{.ce1 = CE_STATE_READY});
        FhEventContext ctx{};
        ScpRemoval().activationTime[1] = systemNow() - 5 * kSecond;
        FhMergeOwnCeErrorRecords();
        EXPECT_EQ(FhChooseBetweenIops(1, 2, fh.run.errorContext, ctx), 1u);
        EXPECT_EQ(FhErrorFlags(), SYSFLAGS_CALLED_SELECT_DECONFIG_UNIT);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

TEST_F(FhCalloutOnIop, TheChoiceTakesTheCheapestSingleElementsFirstAndAddsTheCePartner) {
    sim::Machine& iop = Start();
    struct Case {
        const char* name;
        States states;
        ULONG candidates;
        ULONG errorFlags;
        ULONG contextFlags, chosenTuple;
        ULONG callout, partner;
    };
    const Case cases[] = {
        {"no candidate", States{}, 0, 0, 0, 0, 0, 0},
        {"the cheaper of a CE coming up and a running IOP", States{.ce2 = CE_STATE_READY}, kCe2 | kIop1, 0, 0, 0, kCe2,
         0},
        {"all CEs before all IOPs", States{}, FH_CALLOUT_ALL_CES | FH_CALLOUT_ALL_IOPS, 0, 0, 0, FH_CALLOUT_ALL_CES, 0},
        {"all IOPs alone", States{}, FH_CALLOUT_ALL_IOPS, 0, 0, 0, FH_CALLOUT_ALL_IOPS, 0},
        // CE1 the only active CE and tuple 1 holding it cost 9 each: the single element goes.
        {"a single element before a tuple", States{.ce2 = CE_STATE_READY}, kCe1 | FH_CALLOUT_TUPLE1, 0, 0, 0, kCe1, 0},
        {"two elements of one cost: the SCP", States{}, kCe2 | kIop2, 0, 0, 0, kIop2, 0},
        {"two tuples: the SCP's tuple", States{}, FH_CALLOUT_TUPLE1 | FH_CALLOUT_TUPLE2, 0, 0, 0, FH_CALLOUT_TUPLE2, 0},
        {"two tuples in tuple mode", States{}, FH_CALLOUT_TUPLE1 | FH_CALLOUT_TUPLE2, 0, SCB_TUPLES_PARTITIONED, 1,
         FH_CALLOUT_TUPLE1, 0},
        {"an IOP with the CEs diverging", States{}, kIop1, SYSFLAGS_CES_DIVERGENT, 0, 0, kIop1 | kCe1, kCe1},
        {"IOP2 with the CEs diverging", States{}, kIop2, SYSFLAGS_CES_DIVERGENT, 0, 0, kIop2 | kCe2, kCe2},
        {"a CE with the CEs diverging", States{}, kCe1, SYSFLAGS_CES_DIVERGENT, 0, 0, kCe1, 0},
    };
    OnIop(iop, [&] {
        FhState& fh = Fh();
        for (const Case& c : cases) {
            Apply(c.states);
            FhSetErrorFlags(c.errorFlags);
            FhEventContext ctx{};
            ctx.contextFlags = c.contextFlags;
            ctx.chosenTuple = c.chosenTuple;
            ULONG callout = 0xFFFF, partner = 0xFFFF;
            FhChooseCallout(c.candidates, fh.run.errorContext, ctx, callout, partner);
            EXPECT_EQ(callout, c.callout) << c.name;
            EXPECT_EQ(partner, c.partner) << c.name;
        }
        // Choosing between tuples is noted.
        Apply(States{});
        FhEventContext ctx{};
        ULONG callout = 0, partner = 0;
        FhChooseCallout(FH_CALLOUT_TUPLE1 | FH_CALLOUT_TUPLE2, fh.run.errorContext, ctx, callout, partner);
        EXPECT_NE(FhErrorFlags() & SYSFLAGS_CALLED_SELECT_DECONFIG_TUPLE, 0u);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

TEST_F(FhCalloutOnIop, ALinkAsCheapAsAnotherKindOfCandidateStopsTheIop) {
    sim::Machine& iop = Start();
    OnIop(iop, [&] {
        // CE1 the only active CE: CE1 and the link IOP2-CE1 cost 9 each.
        Apply(States{.ce2 = CE_STATE_READY});
        FhEventContext ctx{};
        ULONG callout = 0, partner = 0;
        FhChooseCallout(kCe1 | FH_CALLOUT_LINK_IOP2_CE1, Fh().run.errorContext, ctx, callout, partner);
    });
    ASSERT_TRUE(iop.LastBugCheck().has_value());
    EXPECT_EQ(iop.LastBugCheck()->code, 0xC7D00012u);
}

TEST_F(FhCalloutOnIop, TupleRemovalModeRemovesThePeersTupleOnlyWhenATupleMustBeChosen) {
    sim::Machine& iop = Start();
    OnIop(iop, [&] {
        Apply(States{});
        FhEventContext inhibited{};
        FhSetErrorFlags(SYSFLAGS_PARTITION_MODE_OK | SYSFLAGS_PARTITION_INHIBIT);
        FhDecideTupleRemovalMode(inhibited);
        EXPECT_EQ(inhibited.contextFlags, 0u);
        EXPECT_FALSE(Scp_PeerTupleRemoved());

        // The peer not running: its removal needs no take-over of the CEs.
        Apply(States{.iop2 = IOP_STATE_READY});
        FhEventContext ctx{};
        FhSetErrorFlags(SYSFLAGS_PARTITION_MODE_OK);
        struct Call {
            FhEventContext* ctx;
        } call{&ctx};
        Iopx_RunSynchronized(
            [](PVOID a) -> BOOLEAN {
                FhDecideTupleRemovalMode(*static_cast<Call*>(a)->ctx);
                return TRUE;
            },
            &call);
        // The SCP gives up tuple 2, whose IOP is not running; the peer's tuple goes either way.
        EXPECT_EQ(ctx.chosenTuple, 2u);
        EXPECT_EQ(ctx.contextFlags, SCB_TUPLES_PARTITIONED);
        EXPECT_NE(FhErrorFlags() & SYSFLAGS_TUPLES_PARTITIONED, 0u);
        EXPECT_TRUE(Scp_PeerTupleRemoved());
        EXPECT_EQ(montest::StateOf(ELEMENT_ID_CE2), CE_STATE_OFFLINE);
        EXPECT_LT(montest::StateOf(ELEMENT_ID_IOP2), static_cast<ULONG>(IOP_STATE_READY));
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// A CE communication failure naming CE2 on IOP 18, while CE2 is coming up: the pattern blames the
// connection between IOP 18 and CE2, and of the two the CE that is not yet running is called out.
// A CE whose ready report reached the peer alone: this IOP sees it Offline, the peer reports it
// present in its callout message. The elements the decision starts from include it, so a fault of
// the link between this IOP and that CE calls out the CE, as on the peer, not this IOP.
TEST_F(FhCalloutOnIop, AnElementThePeerReportsPresentIsInTheDecision) {
    sim::Machine& iop = Start();
    OnIop(iop, [&] {
        FhState& fh = Fh();
        Apply(States{.ce2 = CE_STATE_OFFLINE});
        const FhDuList link = Dus({FH_DU_CXB_IOP1_CE2});
        EXPECT_EQ(FhComputeCalloutCandidates(link, fh.run.errorContext, kIop1), kIop1);
        wire::StoreU16(fh.run.summary + (kFhSummaryPeerPresent - kFhSummaryBase), kCe2 | kIop1 | kIop2 | kCe1);
        fh.run.errorContext[kFhEcPresentValid] = 0;
        FhSnapshotElements();
        EXPECT_EQ(wire::LoadU16(fh.run.errorContext + kFhEcPresent), kAll4);
        EXPECT_EQ(FhComputeCalloutCandidates(link, fh.run.errorContext, kIop1), kCe2);
        wire::StoreU16(fh.run.summary + (kFhSummaryPeerPresent - kFhSummaryBase), 0);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

TEST_F(FhCalloutOnIop, AReportNamingAnElementLeavesItsDecisionForTheExecution) {
    sim::Machine& iop = BootIop("IOP2", 18);
    OnIop(iop, [&] {
        FhState& fh = Fh();
        // IOP 17 is Active but this world has no datagram driver: the decision is not confirmed
        // with it by the datagram agreement, which its own tests cover.
        fh.params.DpcCommsEnabled = 0;
        Apply(States{.ce2 = CE_STATE_READY, .activeIop = ELEMENT_ID_IOP2});
        const ULONG analyses = fh.testHooks.analyses;
        FhEventContext& ctx = *fh.current;
        FhReportCeCommFailure(ELEMENT_ID_CE2, 2, 0xC7EC0010, 0x1234);
        EXPECT_EQ(fh.testHooks.analyses, analyses + 1);
        // The execution carried the decision out and spent it: CE2 called out and removed, the
        // event keeping its DU list.
        ASSERT_EQ(ctx.duCount, 1u);
        EXPECT_EQ(FhDuEntryCode(ctx.du[0]), FH_DU_CXB_IOP2_CE2);
        EXPECT_EQ(ctx.calledOut, kCe2);
        EXPECT_EQ(ctx.cePartners, 0u);
        EXPECT_EQ(montest::StateOf(ELEMENT_ID_CE2), CE_STATE_OFFLINE);
        EXPECT_EQ(fh.run.decisionCallout, 0u);

        // A later pass with nothing to analyse carries no decision to the execution.
        FhEcb empty{};
        FhQueueEcb(&empty);
        EXPECT_EQ(fh.testHooks.analyses, analyses + 1);
        EXPECT_EQ(fh.run.decisionDus.count, 0u);
        EXPECT_EQ(fh.run.decisionCallout, 0u);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

}  // namespace
