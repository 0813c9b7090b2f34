// The IOP join on the default system as the operator and the peer see it: after the IOPs'
// initialisation the IOP that is not active joins the active one, and both end Active with one
// view of the elements, of each other's component revisions and of each other's boot device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "include/ids.h"
#include "platform/eventlog/eventlog.h"
#include "platform/nt/ke.h"
#include "platform/nt/pool.h"
#include "platform/registry/registry.h"
#include "platform/zic/card.h"
#include "sim/runner/system_folder.h"
#include "sim/runner/tests/system_fixture.h"
#include "src/mon/fh/fhthresh.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/ceboot.h"
#include "src/mon/scp/cerecord.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpjoin.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/vlxmon.h"
#include "tests/support/world_fixture.h"

namespace {

namespace fs = std::filesystem;



// What one IOP shows of the join.
struct IopView {
    ULONG iop1 = 0, iop2 = 0, il12 = 0;
    std::vector<std::pair<ULONG, ULONG>> elements;  // {id, state}
    bool holdsPeerRevision = false;
    ULONG peerBootDevice = 0, ownBootDevice = 0;
    ULONG joins = 0, merges = 0;
    bool stopped = false;
};

class RunnerIopJoin : public vlxtest::SystemFixture {
protected:
    // The default system; `edit` changes an IOP's registry before the run.
    void Build(const std::function<void(const std::string&, platform::Registry&)>& edit = nullptr) {
        ASSERT_NO_FATAL_FAILURE(MakeSystem([&](const std::string& iop, platform::Registry& reg) {
            ASSERT_NO_FATAL_FAILURE(LeaveCesUnbooted(reg));
            if (edit) edit(iop, reg);
        }));
        StartSystem();
    }

    IopView View(const std::string& name) {
        sim::Machine& m = *world().FindMachine(name);
        auto seen = std::make_shared<IopView>();
        seen->stopped = m.LastBugCheck().has_value();
        if (seen->stopped) return *seen;
        Spawn(m, 8, [seen] {
            IopView& v = *seen;
            v.iop1 = Mon_StateOf(ELEMENT_ID_IOP1);
            v.iop2 = Mon_StateOf(ELEMENT_ID_IOP2);
            v.il12 = Mon_StateOf(IopLinkId(ELEMENT_ID_IOP1, ELEMENT_ID_IOP2));
            for (const ElementStateEntry& e : Mon().elements) v.elements.emplace_back(e.elementId, e.state);
            const ULONG peer = Scp().peerIopId;
            v.holdsPeerRevision = Mon_FindComponentRevision(Mon().ownRecord.componentId, peer) != nullptr;
            const bool one = Scp().ownIopId == ELEMENT_ID_IOP1;
            v.ownBootDevice = Scp().block[one ? SCPW_Iop1BootDeviceState : SCPW_Iop2BootDeviceState];
            v.peerBootDevice = Scp().block[one ? SCPW_Iop2BootDeviceState : SCPW_Iop1BootDeviceState];
            v.joins = JoinMerg().joinCompletions;
            v.merges = JoinMerg().mergeCompletions;
        });
        RunFor(sim::kNsPerMs);
        return *seen;
    }

    // The default system with IOP2 left off: IOP1 goes on alone and boots CE1 (CE2, ready later,
    // waits for the CEs' system-management service unless `synchCe2` lets IOP1 synchronise it into
    // CE1 at once); once CE1 (and then CE2) is Active there, IOP2 is powered on. `ceSettings` go
    // to both CEs' models.
    void StartWithCesOnIop1(const std::vector<CeSetting>& ceSettings, bool synchCe2 = false) {
        ASSERT_NO_FATAL_FAILURE(MakeSystem(
            [synchCe2](const std::string& iop, platform::Registry& reg) {
                if (synchCe2) { ASSERT_NO_FATAL_FAILURE(SetScp(reg, "DelayCeSynch", 0)); }
                // The CE model's operating system sends nothing of its own: the activity watch
                // would report the running CE as silent and the fault handler take the CEs out.
                ASSERT_NO_FATAL_FAILURE(SetScp(reg, "CeActivityTimer", 3600000));
                if (iop != "IOP1") return;
                ASSERT_NO_FATAL_FAILURE(SetScp(reg, "IopAutoStart", 1));  // goes on without its peer
                ASSERT_NO_FATAL_FAILURE(SetScp(reg, "IopStartupWaitInterval", 5));
                SetScp(reg, "IopInitInterval", 5);
            },
            {"IOP1", "IOP2"}));
        leaveOff_ = "IOP2";
        StartSystem(ceSettings);
        ASSERT_TRUE(RunUntil([&] {
            const std::vector<ULONG> states = CeStates("IOP1");
            return states[0] == CE_STATE_ACTIVE && (!synchCe2 || states[1] == CE_STATE_ACTIVE);
        }, 120 * sim::kNsPerSec));
        world().FindMachine("IOP2")->PowerOn();
        poweredOnAt_ = Now();
    }
    sim::TimeNs poweredOnAt_ = 0;

    // CE1, CE2, IOP1's links to them, IOP2's links to them, as IOP `name` holds them.
    std::vector<ULONG> CeStates(const std::string& name) {
        auto v = std::make_shared<std::vector<ULONG>>(6, 0);
        Spawn(*world().FindMachine(name), 8, [v] {
            std::size_t i = 0;
            for (ULONG e : {ELEMENT_ID_CE1, ELEMENT_ID_CE2, CeIopLinkId(ELEMENT_ID_IOP1, 1), CeIopLinkId(ELEMENT_ID_IOP1, 2),
                            CeIopLinkId(ELEMENT_ID_IOP2, 1), CeIopLinkId(ELEMENT_ID_IOP2, 2)}) {
                (*v)[i++] = Mon_StateOf(e);
            }
        });
        RunFor(sim::kNsPerMs);
        return *v;
    }

    JoinMergState MergeRecord() {
        auto merge = std::make_shared<JoinMergState>();
        Spawn(*world().FindMachine("IOP1"), 8, [merge] { *merge = JoinMerg(); });
        RunFor(sim::kNsPerMs);
        return *merge;
    }

    size_t Events(const std::string& iop, ULONG code) {
        platform::EventLogFileContents log;
        std::string error;
        if (platform::ReadEventLogFile(folder_ / iop / "eventlog" / "System.evt", log, error) < 0) return 0;
        size_t n = 0;
        for (const auto& r : log.records) n += r.eventId == code ? 1 : 0;
        return n;
    }
};

TEST_F(RunnerIopJoin, WithNoCeBootedBothIopsEndActiveWithOneViewOfTheSystem) {
    Build();
    ASSERT_TRUE(RunUntil([&] {
        const IopView one = View("IOP1");
        const IopView two = View("IOP2");
        return one.merges != 0 && two.joins != 0 && one.iop2 == IOP_STATE_ACTIVE && two.iop2 == IOP_STATE_ACTIVE &&
               Events("IOP1", 0x47D40001) != 0 && Events("IOP2", 0x47D40001) != 0;
    }, 60 * sim::kNsPerSec));
    const IopView one = View("IOP1");
    const IopView two = View("IOP2");
    for (const IopView* v : {&one, &two}) {
        ASSERT_FALSE(v->stopped);
        EXPECT_EQ(v->iop1, IOP_STATE_ACTIVE);
        EXPECT_EQ(v->iop2, IOP_STATE_ACTIVE);
        EXPECT_EQ(v->il12, LINK_STATE_ACTIVE);
        EXPECT_TRUE(v->holdsPeerRevision);
        EXPECT_NE(v->ownBootDevice, 0u);
    }
    EXPECT_EQ(one.merges, 1u);
    EXPECT_EQ(two.joins, 1u);
    EXPECT_EQ(one.elements, two.elements);
    EXPECT_EQ(one.peerBootDevice, two.ownBootDevice);
    EXPECT_EQ(two.peerBootDevice, one.ownBootDevice);
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_EQ(Events(iop, 0x47D40001), 1u) << iop;
        EXPECT_EQ(Events(iop, 0xC7D4000A), 0u) << iop;
    }
}

// A client of the active IOP fails its merge preparation: both IOPs end the run with the client's
// status, IOP2 is asked to shut down and stays out of service at IOP1 until it joins again.
TEST_F(RunnerIopJoin, AClientFailingItsMergePreparationEndsTheJoin) {
    Build([](const std::string& iop, platform::Registry& reg) {
        if (iop == "IOP1") {
            ASSERT_EQ(reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Services\\DslClientSeam\\Parameters", "Outcome", 2),
                      STATUS_SUCCESS);  // reports failure later
        }
    });
    ASSERT_TRUE(RunUntil([&] {
        return MergeRecord().lastMergeFailure != 0 && Events("IOP1", 0xC7D40020) != 0 && Events("IOP2", 0xC7D4000A) != 0;
    }, 30 * sim::kNsPerSec));
    const JoinMergState merge = MergeRecord();
    EXPECT_EQ(merge.lastMergeFailure, STATUS_VLX_JOIN_CLIENT_FAILED);
    EXPECT_EQ(merge.lastMergeExtra, 17u);  // the DSL's client id
    EXPECT_TRUE(merge.lastMergeRemovalAsked);
    EXPECT_EQ(merge.mergeCompletions, 0u);
    const IopView one = View("IOP1");
    ASSERT_FALSE(one.stopped);
    EXPECT_NE(one.iop2, IOP_STATE_ACTIVE);
    EXPECT_GE(Events("IOP1", 0xC7D40020), 1u);
    EXPECT_GE(Events("IOP2", 0xC7D4000A), 1u);
    EXPECT_EQ(Events("IOP1", 0x47D40001), 0u);
}

// An event counted on IOP1 while its thresholds are with IOP2 ends the merge: IOP2 is set Offline
// at IOP1, not Faulted (though one join protocol error would exceed its threshold), is not asked
// to shut down, and joins once its automatic initialisation is enabled again (the failure ending
// turned it off).
TEST_F(RunnerIopJoin, ThresholdsChangedDuringTheirExportEndTheMergeAndTheIopJoinsLater) {
    const std::string thresholds =
        "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Fault Handler\\Threshold\\25\\";
    Build([&](const std::string& iop, platform::Registry& reg) {
        if (iop != "IOP1") return;
        for (const auto& [name, level] : {std::pair<const char*, ULONG>{"JoinTestCount", 5}, {"JoinProtocolError", 1}}) {
            const std::string key = thresholds + name;
            ASSERT_EQ(reg.SetBinary(key, "Time Interval", std::vector<std::uint8_t>{0x80, 0xEE, 0x36, 0, 0, 0, 0, 0}),
                      STATUS_SUCCESS);  // an hour
            ASSERT_EQ(reg.SetDword(key, "Threshold Level", level), STATUS_SUCCESS);
            ASSERT_EQ(reg.SetDword(key, "Local", 1), STATUS_SUCCESS);
        }
    });
    // The merge's export buffer is the "Mon_" allocation of the export's size: once it has been
    // taken, an event is counted on IOP1 before IOP2 can acknowledge the load.
    sim::Machine& iop1 = *world().FindMachine("IOP1");
    RunFor(500 * sim::kNsPerMs);  // set before the merge's export, which comes seconds later
    ULONG exportBytes = 0;
    Spawn(iop1, 8, [&] { ASSERT_EQ(FhThreshExport(nullptr, &exportBytes, 1), STATUS_SUCCESS); });
    RunFor(sim::kNsPerMs);
    ASSERT_NE(exportBytes, 0u);
    auto exported = std::make_shared<bool>(false);
    iop1.pool().SetFailurePredicate([exported, exportBytes](ULONG tag, std::size_t size) {
        if (tag == PoolTag("Mon_") && size == exportBytes) *exported = true;
        return false;
    });
    auto counted = std::make_shared<bool>(false);
    Spawn(iop1, 8, [counted, exported] {
        LARGE_INTEGER pause;
        pause.QuadPart = -1000;  // 100 us
        while (!*exported) KeDelayExecutionThread(KernelMode, FALSE, &pause);
        *counted = VlxFh_ThresholdEventLog(25, u"JoinTestCount", 3, 0, 1) == STATUS_SUCCESS;
    });
    ASSERT_TRUE(RunUntil([&] {
        return *counted && MergeRecord().lastMergeFailure != 0 &&
               Events("IOP1", static_cast<ULONG>(STATUS_VLX_JOIN_THRESHOLDS_CHANGED)) != 0;
    }, 30 * sim::kNsPerSec));
    ASSERT_TRUE(*counted);
    iop1.pool().SetFailurePredicate(nullptr);
    JoinMergState merge = MergeRecord();
    EXPECT_EQ(merge.mergeRuns, 1u);
    EXPECT_EQ(merge.lastMergeFailure, STATUS_VLX_JOIN_THRESHOLDS_CHANGED);
    EXPECT_FALSE(merge.lastMergeFaulted);
    EXPECT_FALSE(merge.lastMergeRemovalAsked);
    EXPECT_EQ(Events("IOP1", static_cast<ULONG>(STATUS_VLX_JOIN_THRESHOLDS_CHANGED)), 1u);
    EXPECT_EQ(Events("IOP1", static_cast<ULONG>(STATUS_VLX_JOIN_PROTOCOL_ERROR)), 0u);
    // IOP2 starts over and joins.
    Spawn(*world().FindMachine("IOP2"), 8, [] {
        EXPECT_EQ(JoinMerg().lastPeerStatus, STATUS_VLX_JOIN_THRESHOLDS_CHANGED);
        EXPECT_EQ(Scp().block[SCPW_IopAutoInitWorking], 0u);
        Scp().block[SCPW_IopAutoInitWorking] = 1;  // as the operator's enable does
        KeSetEvent(Scp_WakeEvent(), 0, FALSE);
    });
    ASSERT_TRUE(RunUntil([&] {
        const IopView one = View("IOP1");
        const IopView two = View("IOP2");
        return MergeRecord().mergeCompletions != 0 && one.iop2 == IOP_STATE_ACTIVE && two.iop2 == IOP_STATE_ACTIVE &&
               Events("IOP1", 0x47D40001) != 0 && Events("IOP2", 0x47D40001) != 0;
    }, 90 * sim::kNsPerSec));
    merge = MergeRecord();
    EXPECT_GE(merge.mergeRuns, 2u);
    EXPECT_EQ(merge.mergeCompletions, 1u);
    const IopView one = View("IOP1");
    const IopView two = View("IOP2");
    ASSERT_FALSE(one.stopped);
    ASSERT_FALSE(two.stopped);
    EXPECT_EQ(one.iop2, IOP_STATE_ACTIVE);
    EXPECT_EQ(two.iop2, IOP_STATE_ACTIVE);
    EXPECT_EQ(two.joins, 1u);
    EXPECT_EQ(one.elements, two.elements);
    for (const char* iop : {"IOP1", "IOP2"}) EXPECT_EQ(Events(iop, 0x47D40001), 1u) << iop;
}

// The CEs run on IOP1 alone (CE1 booted, CE2 synchronised into it); IOP2 is powered on later and
// joins: the running CEs are held still while the transfer is made, take IOP2's links and credits
// into use, and IOP2 takes over the CEs' states with its own links Active. The pair's credited
// workload then reaches both IOPs compared: CE2 took CE1's credits with the synchronisation's copy,
// so the twins spend alike and send alike.
TEST_F(RunnerIopJoin, AnIopPoweredOnLaterJoinsTheRunningCes) {
    ASSERT_NO_FATAL_FAILURE(StartWithCesOnIop1({}, true));
    const sim::TimeNs poweredOnAt = poweredOnAt_;
    // Until the merge is complete and each IOP holds the other and the CEs Active, IOP2's links
    // to them too.
    ASSERT_TRUE(RunUntil([&] {
        const IopView one = View("IOP1");
        const IopView two = View("IOP2");
        const std::vector<ULONG> states2 = CeStates("IOP2");
        const JoinMergState merge = MergeRecord();
        return merge.mergeCompletions != 0 && merge.freezeReleases != 0 && one.iop2 == IOP_STATE_ACTIVE &&
               two.iop2 == IOP_STATE_ACTIVE && states2[0] == CE_STATE_ACTIVE && states2[1] == CE_STATE_ACTIVE &&
               states2[4] == LINK_STATE_ACTIVE && Events("IOP1", 0x47D40001) != 0 && Events("IOP2", 0x47D40001) != 0;
    }, 90 * sim::kNsPerSec));
    const IopView one = View("IOP1");
    const IopView two = View("IOP2");
    ASSERT_FALSE(one.stopped);
    ASSERT_FALSE(two.stopped);
    EXPECT_EQ(one.iop2, IOP_STATE_ACTIVE);
    EXPECT_EQ(two.iop2, IOP_STATE_ACTIVE);
    EXPECT_EQ(one.elements, two.elements);
    // IOP2 holds the CEs as IOP1 does, its own links to the running CEs Active.
    const std::vector<ULONG> states2 = CeStates("IOP2");
    EXPECT_EQ(states2, CeStates("IOP1"));
    EXPECT_EQ(states2[0], CE_STATE_ACTIVE);
    EXPECT_EQ(states2[1], CE_STATE_ACTIVE);
    EXPECT_EQ(models_[1]->firmware()->synchCopies(), 1u);  // CE1 was the master of CE2's synchronisation
    EXPECT_EQ(states2[4], LINK_STATE_ACTIVE);
    // The merge held the CEs still, asked them to prepare and to activate IOP2's links, gave them
    // IOP2's credits and released the freeze; the running CE took IOP2 into its set.
    const JoinMergState merge = MergeRecord();
    ULONG processors[2] = {}, memory[2] = {};
    for (int i = 0; i < 2; ++i) {
        Spawn(*world().FindMachine(i == 0 ? "IOP1" : "IOP2"), 8, [&, i] {
            processors[i] = CeBoot_ProcessorCount();
            memory[i] = CeRecord_Word(ELEMENT_ID_CE1, CEREC_MEMORY_KB);
        });
        RunFor(sim::kNsPerMs);
    }
    EXPECT_EQ(merge.freezes, 1u);
    EXPECT_EQ(merge.ceLinkRequests[CE_LINK_REQUEST_PREPARE], 1u);
    EXPECT_EQ(merge.ceLinkRequests[CE_LINK_REQUEST_ACTIVATE], 1u);
    EXPECT_EQ(merge.ceLinkDataSent, 1u);
    EXPECT_GE(merge.freezeReleases, 1u);
    EXPECT_EQ(merge.undos, 0u);
    EXPECT_EQ(processors[1], processors[0]);
    EXPECT_NE(memory[0], 0u);
    EXPECT_EQ(memory[1], memory[0]);
    EXPECT_EQ(models_[1]->firmware()->iopSet(), 3u);
    EXPECT_EQ(models_[1]->firmware()->RefusedCount(), 0u);
    // IOP1's card was told to freeze the CEs' links and, later, to release them.
    const platform::zic::Card* card1 = fabric_->IopCard(1);
    ASSERT_NE(card1, nullptr);
    std::vector<ULONG> freezeCommands;
    for (const auto& c : card1->Commands()) {
        if (c.at >= poweredOnAt && (c.code == 7 || c.code == 10)) {
            EXPECT_EQ(c.status, 1u) << "command " << c.code;
            freezeCommands.push_back(c.code);
        }
    }
    ASSERT_FALSE(freezeCommands.empty());
    EXPECT_EQ(freezeCommands.front(), 7u);
    EXPECT_EQ(freezeCommands.back(), 10u);
    EXPECT_EQ(std::count(freezeCommands.begin(), freezeCommands.end(), 7u), 1);
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_EQ(Events(iop, 0x47D40001), 1u) << iop;
        EXPECT_EQ(Events(iop, 0xC7D4000A), 0u) << iop;
    }
    // From then on the pair's workload (three credited transactions every 50 ms) reaches both IOPs,
    // whose stand-in client answers it.
    for (int ce : {1, 2}) {
        std::string error;
        ASSERT_TRUE(models_[ce]->Set("DataWorkload", "20", error)) << error;
    }
    // Until the workload is under way on both CEs.
    const std::uint64_t atStart[2] = {models_[1]->firmware()->traffic().counts().data,
                                      models_[2]->firmware()->traffic().counts().data};
    ASSERT_TRUE(RunUntil([&] {
        return models_[1]->firmware()->traffic().counts().data > atStart[0] &&
               models_[2]->firmware()->traffic().counts().data > atStart[1];
    }));
    const std::uint64_t sent[2] = {models_[1]->firmware()->traffic().counts().data,
                                   models_[2]->firmware()->traffic().counts().data};
    std::uint64_t posted[2] = {fabric_->IopCard(1)->counters().messagesPosted, fabric_->IopCard(2)->counters().messagesPosted};
    RunFor(2 * sim::kNsPerSec);  // the span is the point: the workload it holds reaches both IOPs
    const std::uint64_t sentSince = models_[1]->firmware()->traffic().counts().data - sent[0];
    EXPECT_GE(sentSince, 100u);
    // Both CEs sent each transaction (with no credit a CE asks for credits in its place).
    EXPECT_EQ(models_[2]->firmware()->traffic().counts().data - sent[1], sentSince);
    EXPECT_EQ(models_[2]->firmware()->traffic().counts().creditRequests, models_[1]->firmware()->traffic().counts().creditRequests);
    for (int i = 0; i < 2; ++i) {
        posted[i] = fabric_->IopCard(i + 1)->counters().messagesPosted - posted[i];
        EXPECT_GE(posted[i] + 3, sentSince) << "IOP" << i + 1;  // a slot's three may still be on the way
    }
    // The IOPs' cards matched the twins: both CEs and all four links stay Active on both IOPs.
    const std::vector<ULONG> pair = {CE_STATE_ACTIVE,   CE_STATE_ACTIVE,   LINK_STATE_ACTIVE,
                                     LINK_STATE_ACTIVE, LINK_STATE_ACTIVE, LINK_STATE_ACTIVE};
    EXPECT_EQ(CeStates("IOP1"), pair);
    EXPECT_EQ(CeStates("IOP2"), pair);
    EXPECT_EQ(models_[1]->firmware()->RefusedCount(), 0u);
    EXPECT_EQ(models_[2]->firmware()->RefusedCount(), 0u);
}

// The running CEs refuse IOP2's credits: the merge fails with the credit status, IOP2 is asked to
// shut down, the CEs are not told to undo, and IOP2 does not become Active at IOP1. (Its removal is
// not carried out yet, so IOP2 starts over a second later; the test looks before that.)
TEST_F(RunnerIopJoin, CesRefusingTheJoiningIopsCreditsEndTheMerge) {
    ASSERT_NO_FATAL_FAILURE(StartWithCesOnIop1({{0, "LinkDataResult", "5"}}));
    // Until the merge has failed: looked at before IOP2 starts over.
    ASSERT_TRUE(RunUntil([&] { return MergeRecord().lastMergeFailure != 0 && Events("IOP1", 0xC7D40039) != 0; },
                         30 * sim::kNsPerSec));
    const JoinMergState merge = MergeRecord();
    EXPECT_EQ(merge.lastMergeFailure, STATUS_VLX_SCP_ZIC_CREDIT_ERROR);
    EXPECT_TRUE(merge.lastMergeRemovalAsked);
    EXPECT_EQ(merge.ceLinkDataSent, 1u);
    EXPECT_EQ(merge.ceLinkRequests[CE_LINK_REQUEST_UNDO], 0u);
    EXPECT_GE(merge.undos, 1u);
    EXPECT_EQ(merge.mergeCompletions, 0u);
    EXPECT_EQ(Events("IOP1", 0xC7D40039), 1u);
    EXPECT_EQ(Events("IOP1", 0x47D40001), 0u);
    const IopView one = View("IOP1");
    ASSERT_FALSE(one.stopped);
    EXPECT_NE(one.iop2, IOP_STATE_ACTIVE);
    EXPECT_EQ(one.iop1, IOP_STATE_ACTIVE);
    EXPECT_EQ(CeStates("IOP1")[0], CE_STATE_ACTIVE);  // the running CE goes on with IOP1
}

}  // namespace
