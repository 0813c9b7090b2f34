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

}  // namespace
