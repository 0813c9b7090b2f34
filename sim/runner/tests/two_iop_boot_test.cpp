// A CE boot on the default system's two IOPs, both set Active by the test (the IOP join that
// brings them there is built later), with the CE models and real ZIC transports. The IOPs' SCP
// messages travel over a test link of their own, and a test thread on each IOP does the control
// thread's queue work. The leader (IOP1, the active IOP) boots both CEs; the follower mirrors
// the states and records; CeStartup names both IOPs.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "include/ids.h"
#include "include/packet_header.h"
#include "include/wire.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/zic/fabric.h"
#include "sim/cemodel/ce_model.h"
#include "sim/net/network.h"
#include "sim/runner/system_folder.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/ceboot.h"
#include "src/mon/scp/cerecord.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpce.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/tests/wire_transport.h"
#include "sim/runner/tests/system_fixture.h"
#include "tests/support/world_fixture.h"

namespace {

namespace fs = std::filesystem;


class TwoIopBoot : public vlxtest::SystemFixture {
protected:
    // `ceSettings` are CE model settings {name, value} of both CEs.
    void Build(const std::vector<std::pair<std::string, std::string>>& ceSettings = {}) {
        // The test's link carries the SCPs' messages. Both IOPs in service, IOP1 the active IOP, as
        // the join will leave them.
        std::vector<CeSetting> settings;
        for (const auto& [name, value] : ceSettings) settings.emplace_back(0, name, value);
        StartOnTestLinks(settings, false, 2, [] { SetIop1Active(IOP_STATE_ACTIVE); });
        iops_[0] = world().FindMachine("IOP1");
        iops_[1] = world().FindMachine("IOP2");
    }
    // The CEs' links come up on both IOPs, both CEs report ready to each, and both IOPs start
    // their boot runs, as their CE scans would.
    void StartBoot() {
        ASSERT_TRUE(RunUntil([&] {
            for (int i = 0; i < 2; ++i) {
                const CeView v = Look(i);
                if (v.states[0] != CE_STATE_READY || v.states[1] != CE_STATE_READY) return false;
            }
            return true;
        }, 30 * sim::kNsPerSec));
        for (sim::Machine* m : iops_) Spawn(*m, 8, [] { Scp_StartCeBoot(); });
    }
    // What IOP i holds of the CEs: their states and its links to them.
    struct CeView {
        ULONG states[2]{}, links[2]{};
    };
    CeView Look(int i) {
        auto v = std::make_shared<CeView>();
        Spawn(*iops_[i], 8, [v, i] {
            for (ULONG ce = 1; ce <= 2; ++ce) {
                v->states[ce - 1] = Mon_StateOf(ce);
                v->links[ce - 1] = Mon_StateOf(CeIopLinkId(ELEMENT_ID_IOP1 + static_cast<ULONG>(i), ce));
            }
        });
        RunFor(sim::kNsPerMs);
        return *v;
    }
    bool CeLogged(int ce, const std::string& text) {
        std::ifstream log(folder_ / ("CE" + std::to_string(ce)) / "debug.log");
        for (std::string line; std::getline(log, line);) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    void Stop() {
        for (sim::Machine* m : iops_) Spawn(*m, 8, [] { vlxtest::TestLink().pumping = false; });
        RunFor(50 * sim::kNsPerMs);
    }
    std::vector<platform::EventLogRecord> Events(const char* iop, ULONG code) {
        platform::EventLogFileContents log;
        std::string error;
        std::vector<platform::EventLogRecord> found;
        if (platform::ReadEventLogFile(folder_ / iop / "eventlog" / "System.evt", log, error) < 0) return found;
        for (const auto& r : log.records) {
            if (r.eventId == code) found.push_back(r);
        }
        return found;
    }

    sim::Machine* iops_[2] = {};
};

TEST_F(TwoIopBoot, TheLeaderBootsAndTheFollowerMirrors) {
    Build();
    ASSERT_NO_FATAL_FAILURE(StartBoot());
    ASSERT_TRUE(RunUntil([&] {
        for (int i = 0; i < 2; ++i) {
            const CeView v = Look(i);
            for (int c = 0; c < 2; ++c) {
                if (v.states[c] != ELEMENT_STATE_ACTIVE || v.links[c] != LINK_STATE_ACTIVE) return false;
            }
        }
        return Events("IOP1", 0x47D4000D).size() >= 2 && Events("IOP2", 0x47D4000D).size() >= 2 &&
               Events("IOP2", 0x47D4000B).size() >= 2 && models_[1]->firmware()->iopSet() == 3u &&
               models_[2]->firmware()->iopSet() == 3u;
    }, 60 * sim::kNsPerSec));

    for (int i = 0; i < 2; ++i) {
        ULONG states[2]{}, links[2]{}, osMemory = 0, processors = 0;
        Spawn(*iops_[i], 8, [&, i] {
            for (ULONG ce = 1; ce <= 2; ++ce) {
                states[ce - 1] = Mon_StateOf(ce);
                links[ce - 1] = Mon_StateOf(CeIopLinkId(ELEMENT_ID_IOP1 + static_cast<ULONG>(i), ce));
            }
            osMemory = CeRecord_Word(ELEMENT_ID_CE2, CEREC_OS_MEMORY_KB);
            processors = CeBoot_ProcessorCount();
        });
        RunFor(sim::kNsPerMs);
        SCOPED_TRACE(iops_[i]->name());
        EXPECT_EQ(states[0], ELEMENT_STATE_ACTIVE);
        EXPECT_EQ(states[1], ELEMENT_STATE_ACTIVE);
        EXPECT_EQ(links[0], LINK_STATE_ACTIVE);
        EXPECT_EQ(links[1], LINK_STATE_ACTIVE);
        EXPECT_EQ(osMemory, 32768u);
        EXPECT_EQ(processors, 2u);
        EXPECT_FALSE(iops_[i]->LastBugCheck().has_value());
    }
    EXPECT_EQ(Events("IOP1", 0x47D4000D).size(), 2u);
    EXPECT_EQ(Events("IOP2", 0x47D4000D).size(), 2u);
    EXPECT_EQ(Events("IOP2", 0x47D4000B).size(), 2u);
    for (int c = 1; c <= 2; ++c) {
        EXPECT_EQ(models_[c]->firmware()->iopSet(), 3u) << "CE" << c;
        EXPECT_TRUE(CeLogged(c, "rx CeStartup code=42 port=1 iopset=3")) << "CE" << c;
    }
    Stop();
}

// The CE's BIOS reports a boot failure (INT 99h function 3): 0xC7D4006F on the leader, the run
// aborted on both IOPs with the CEs removed (reason 6), and the
// leader admits no CE again: 0xC7D40070 once per ready report.
TEST_F(TwoIopBoot, ABiosBootFailureEndsTheRunOnBothIops) {
    Build({{"Bios", "99,0300,0,0,1234"}});
    ASSERT_NO_FATAL_FAILURE(StartBoot());
    // Until the run has ended on both IOPs and the CEs, reset, have reported ready again.
    ASSERT_TRUE(RunUntil([&] {
        if (Events("IOP1", 0xC7D4006F).empty() || !CeLogged(1, "restart: CeReset reason 6") ||
            !CeLogged(2, "restart: CeReset reason 6")) {
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            const CeView v = Look(i);
            if (v.states[0] != CE_STATE_READY || v.states[1] != CE_STATE_READY) return false;
        }
        return true;
    }, 60 * sim::kNsPerSec));
    for (int i = 0; i < 2; ++i) {
        const CeView v = Look(i);
        SCOPED_TRACE(iops_[i]->name());
        EXPECT_LT(v.states[0], ELEMENT_STATE_ACTIVE);
        EXPECT_LT(v.states[1], ELEMENT_STATE_ACTIVE);
        EXPECT_FALSE(iops_[i]->LastBugCheck().has_value());
    }
    EXPECT_EQ(Events("IOP1", 0xC7D4006F).size(), 1u);
    for (int c = 1; c <= 2; ++c) {
        // The first IOP's reset restarts the CE; the other's finds it restarting.
        EXPECT_TRUE(CeLogged(c, "restart: CeReset reason 6")) << "CE" << c;
    }
    // The CEs came back and reported ready again; IOP1 admits neither.
    BOOLEAN admitted[2] = {TRUE, TRUE};
    bool checked = false;
    Spawn(*iops_[0], 8, [&] {
        for (ULONG ce = 1; ce <= 2; ++ce) {
            admitted[ce - 1] = CeBoot_CheckAdmission(ce);
            (void)CeBoot_CheckAdmission(ce);
        }
        checked = true;
    });
    ASSERT_TRUE(RunUntil([&] { return checked && Events("IOP1", 0xC7D40070).size() >= 2; }));
    RunFor(sim::kNsPerSec);  // a second in which a refusal posted twice would show
    EXPECT_FALSE(admitted[0]);
    EXPECT_FALSE(admitted[1]);
    EXPECT_EQ(Events("IOP1", 0xC7D40070).size(), 2u);
    Stop();
}

}  // namespace
