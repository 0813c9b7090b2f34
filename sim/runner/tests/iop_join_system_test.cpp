// The IOP join on the default system as the operator and the peer see it: after the IOPs'
// initialisation the IOP that is not active joins the active one, and both end Active with one
// view of the elements, of each other's component revisions and of each other's boot device.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "include/ids.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "sim/runner/system_folder.h"
#include "sim/runner/tests/system_fixture.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/ceboot.h"
#include "src/mon/scp/cerecord.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpjoin.h"
#include "tests/support/world_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kScpKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\SCP";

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
        std::string error;
        folder_ = dir() / "sys";
        ASSERT_TRUE(vlxsim::MakeDefaultSystem(folder_, error)) << error;
        for (const char* iop : {"IOP1", "IOP2"}) {
            platform::Registry reg;
            ASSERT_FALSE(reg.LoadFile(folder_ / iop / "registry.reg").has_value());
            for (const char* autoBoot : {"Ce1AutoBoot", "Ce2AutoBoot"}) {
                ASSERT_EQ(reg.SetDword(kScpKey, autoBoot, 0), STATUS_SUCCESS);
            }
            if (edit) edit(iop, reg);
            ASSERT_EQ(reg.SaveFile(folder_ / iop / "registry.reg"), STATUS_SUCCESS);
        }
        StartSystem();
    }

    IopView View(const std::string& name) {
        sim::Machine& m = *world().FindMachine(name);
        IopView v;
        v.stopped = m.LastBugCheck().has_value();
        if (v.stopped) return v;
        Spawn(m, 8, [&] {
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
        return v;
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
    RunFor(30 * sim::kNsPerSec);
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

// The CEs run on IOP1 alone; IOP2 is powered on later and joins: the running CEs are held still
// while the transfer is made, take IOP2's links and credits into use, and IOP2 takes over the CEs'
// states with its own links Active.
TEST_F(RunnerIopJoin, AnIopPoweredOnLaterJoinsTheRunningCes) {
    std::string error;
    folder_ = dir() / "sys";
    ASSERT_TRUE(vlxsim::MakeDefaultSystem(folder_, error)) << error;
    {
        platform::Registry reg;
        ASSERT_FALSE(reg.LoadFile(folder_ / "IOP1" / "registry.reg").has_value());
        ASSERT_EQ(reg.SetDword(kScpKey, "IopAutoStart", 1), STATUS_SUCCESS);  // goes on without its peer
        ASSERT_EQ(reg.SetDword(kScpKey, "IopStartupWaitInterval", 5), STATUS_SUCCESS);
        ASSERT_EQ(reg.SetDword(kScpKey, "IopInitInterval", 5), STATUS_SUCCESS);
        ASSERT_EQ(reg.SaveFile(folder_ / "IOP1" / "registry.reg"), STATUS_SUCCESS);
    }
    leaveOff_ = "IOP2";
    StartSystem();
    RunFor(60 * sim::kNsPerSec);
    const auto ceStates = [&](const std::string& name) {
        std::vector<ULONG> v;
        Spawn(*world().FindMachine(name), 8, [&] {
            for (ULONG e : {ELEMENT_ID_CE1, ELEMENT_ID_CE2, CeIopLinkId(ELEMENT_ID_IOP1, 1), CeIopLinkId(ELEMENT_ID_IOP1, 2),
                            CeIopLinkId(ELEMENT_ID_IOP2, 1), CeIopLinkId(ELEMENT_ID_IOP2, 2)}) {
                v.push_back(Mon_StateOf(e));
            }
        });
        RunFor(sim::kNsPerMs);
        return v;
    };
    // CE1 booted and Active on IOP1 alone, CE2 Ready.
    ASSERT_EQ(ceStates("IOP1")[0], CE_STATE_ACTIVE);
    world().FindMachine("IOP2")->PowerOn();
    RunFor(30 * sim::kNsPerSec);
    const IopView one = View("IOP1");
    const IopView two = View("IOP2");
    ASSERT_FALSE(one.stopped);
    ASSERT_FALSE(two.stopped);
    EXPECT_EQ(one.iop2, IOP_STATE_ACTIVE);
    EXPECT_EQ(two.iop2, IOP_STATE_ACTIVE);
    EXPECT_EQ(one.elements, two.elements);
    // IOP2 holds the CEs as IOP1 does, its own link to the running CE Active.
    const std::vector<ULONG> states2 = ceStates("IOP2");
    EXPECT_EQ(states2, ceStates("IOP1"));
    EXPECT_EQ(states2[0], CE_STATE_ACTIVE);
    EXPECT_EQ(states2[4], LINK_STATE_ACTIVE);
    // The merge held the CEs still, asked them to prepare and to activate IOP2's links, gave them
    // IOP2's credits and released the freeze; the running CE took IOP2 into its set.
    JoinMergState merge;
    ULONG processors[2] = {}, memory[2] = {};
    for (int i = 0; i < 2; ++i) {
        Spawn(*world().FindMachine(i == 0 ? "IOP1" : "IOP2"), 8, [&, i] {
            if (i == 0) merge = JoinMerg();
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
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_EQ(Events(iop, 0x47D40001), 1u) << iop;
        EXPECT_EQ(Events(iop, 0xC7D4000A), 0u) << iop;
    }
}

}  // namespace
