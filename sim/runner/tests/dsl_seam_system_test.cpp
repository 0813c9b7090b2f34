// The DSL's stand-in on the default system: loaded on each IOP from the registry's service
// list, registered as client 17 and with the SCP's DSL table. Its join and merge callbacks answer
// "finished later" and report through VlxScp_UpdateClientStatus after the registry's delay, or
// fail at once, or report failure, as a test tells it; the SCP's DSL callbacks leave their lines
// in the IOP's debug log.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "include/ids.h"
#include "include/status.h"
#include "platform/registry/registry.h"
#include "sim/dslseam/dsl_seam.h"
#include "sim/runner/system_folder.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scpsvc.h"
#include "sim/runner/tests/system_fixture.h"

namespace {

namespace fs = std::filesystem;
using dslseam::DslSeam;

constexpr const char* kParameters = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\DslClientSeam\\Parameters";

class RunnerDslSeam : public vlxtest::SystemFixture {
protected:
    // The default system, the CEs not booted, the stand-in's report 1.5 s after a callback.
    void Build() {
        ASSERT_NO_FATAL_FAILURE(MakeSystem([](const std::string&, platform::Registry& reg) {
            ASSERT_NO_FATAL_FAILURE(LeaveCesUnbooted(reg));
            ASSERT_EQ(reg.SetDword(kParameters, "ReportMilliseconds", 1500), STATUS_SUCCESS);
        }));
        StartSystem();
    }
    void On(const std::string& iop, const std::function<void()>& body, sim::TimeNs ns = sim::kNsPerMs) {
        Spawn(*world().FindMachine(iop), 8, body);
        RunFor(ns);
    }
    std::size_t DebugLinesWith(const std::string& machine, const std::string& text) {
        std::size_t n = 0;
        for (const std::string& l : world().FindMachine(machine)->DebugLines()) n += l.find(text) != std::string::npos;
        return n;
    }
};

// Runs client 17's callback synchronised with the transport and marks the entry outstanding as
// the preparation does for a "finished later" answer; answers the callback's status.
NTSTATUS CallClient17(bool merge, ULONG argument) {
    struct Call {
        bool merge;
        ULONG argument;
        NTSTATUS status;
    } call{merge, argument, 0};
    Iopx_RunSynchronized(
        [](PVOID a) -> BOOLEAN {
            auto* c = static_cast<Call*>(a);
            MonitorClientEntry& e = Mon().clients[CLIENT_ID_DSL];
            c->status = c->merge ? e.merge(CLIENT_ID_DSL, c->argument) : e.join(CLIENT_ID_DSL, c->argument);
            e.clientStatus = c->status == STATUS_VLX_CLIENT_JOIN_PENDING ? 2 : c->status == STATUS_VLX_CLIENT_MERGE_PENDING ? 3 : 1;
            return TRUE;
        },
        &call);
    return call.status;
}

// Each outcome of the stand-in, for a join on IOP2 and a merge on IOP1: the callback's answer,
// and what the entry shows after the report's delay.
TEST_F(RunnerDslSeam, RegistersAsClient17AndReportsAsItIsTold) {
    Build();
    // Until the stand-in has registered on both IOPs and IOP2's join, with its calls of client 17,
    // is over: both IOPs Active on each, the client's entry no longer waiting for a report.
    auto settled = std::make_shared<std::array<bool, 2>>();
    ASSERT_TRUE(RunUntil([&] {
        if ((*settled)[0] && (*settled)[1]) return true;
        for (int i = 0; i < 2; ++i) {
            Spawn(*world().FindMachine(i == 0 ? "IOP1" : "IOP2"), 8, [settled, i] {
                const MonitorClientEntry& e = Mon().clients[CLIENT_ID_DSL];
                (*settled)[i] = e.merge != nullptr && e.clientStatus != 2 && e.clientStatus != 3 &&
                                Mon_StateOf(ELEMENT_ID_IOP1) == IOP_STATE_ACTIVE && Mon_StateOf(ELEMENT_ID_IOP2) == IOP_STATE_ACTIVE;
            });
        }
        return false;
    }, 30 * sim::kNsPerSec));
    for (const char* iop : {"IOP1", "IOP2"}) {
        On(iop, [] {
            const MonitorClientEntry& e = Mon().clients[CLIENT_ID_DSL];
            EXPECT_NE(e.receive, nullptr);
            EXPECT_NE(e.join, nullptr);
            EXPECT_NE(e.merge, nullptr);
            EXPECT_EQ(DslSeam().reportMilliseconds, 1500u);
        });
        EXPECT_FALSE(world().FindMachine(iop)->LastBugCheck().has_value()) << iop;
    }
    // IOP2 has joined IOP1 by now: its join callback got the active IOP's number, IOP1's merge
    // callback the joining IOP's element id.
    EXPECT_EQ(DebugLinesWith("IOP2", "DslClientSeam: join callback, argument 1,"), 1u);
    EXPECT_EQ(DebugLinesWith("IOP1", "DslClientSeam: merge callback, argument 18,"), 1u);
    struct Case {
        const char* name;
        const char* iop;
        bool merge;
        ULONG outcome;
        NTSTATUS answer;
        ULONG statusAfter;
        ULONG registrationAfter;
    };
    const Case cases[] = {
        {"join, done later", "IOP2", false, dslseam::DSL_SEAM_REPORT_DONE, STATUS_VLX_CLIENT_JOIN_PENDING, 1, 2},
        {"merge, done later", "IOP1", true, dslseam::DSL_SEAM_REPORT_DONE, STATUS_VLX_CLIENT_MERGE_PENDING, 1, 2},
        {"merge, failure later", "IOP1", true, dslseam::DSL_SEAM_REPORT_FAILURE, STATUS_VLX_CLIENT_MERGE_PENDING, 1,
         MON_CLIENT_JOIN_MERGE},
        {"join, fails at once", "IOP2", false, dslseam::DSL_SEAM_FAIL_AT_ONCE, STATUS_VLX_CLIENT_JOIN_FAILED, 1, 2},
        {"merge, silent", "IOP1", true, dslseam::DSL_SEAM_SILENT, STATUS_VLX_CLIENT_MERGE_PENDING, 3, 2},
    };
    for (const Case& c : cases) {
        NTSTATUS answer = 0;
        On(c.iop, [&] {
            Mon().clients[CLIENT_ID_DSL].registrationState = MON_CLIENT_REGISTERED;
            DslSeam().outcome = c.outcome;
            answer = CallClient17(c.merge, c.merge ? ELEMENT_ID_IOP2 : 1);
        });
        EXPECT_EQ(answer, c.answer) << c.name;
        RunFor(1400 * sim::kNsPerMs);  // the report's delay is the point: not yet, then just after it
        On(c.iop, [&] {
            if (c.outcome == dslseam::DSL_SEAM_REPORT_DONE || c.outcome == dslseam::DSL_SEAM_REPORT_FAILURE) {
                EXPECT_NE(Mon().clients[CLIENT_ID_DSL].clientStatus, c.statusAfter) << c.name << ": not before the delay";
            }
        });
        RunFor(200 * sim::kNsPerMs);
        On(c.iop, [&] {
            EXPECT_EQ(Mon().clients[CLIENT_ID_DSL].clientStatus, c.statusAfter) << c.name;
            EXPECT_EQ(Mon().clients[CLIENT_ID_DSL].registrationState, c.registrationAfter) << c.name;
            EXPECT_EQ(DslSeam().lastArgument, c.merge ? ELEMENT_ID_IOP2 : 1u) << c.name;
        });
        EXPECT_FALSE(world().FindMachine(c.iop)->LastBugCheck().has_value()) << c.name;
    }
    // The SCP's DSL callbacks only note their calls.
    On("IOP1", [] {
        for (ULONG n = 1; n <= 3; ++n) Scp_CallDslCallback(n);
    });
    EXPECT_EQ(DebugLinesWith("IOP1", "DslClientSeam: DSL callback 1 (CE synchronisation starts)"), 1u);
    EXPECT_EQ(DebugLinesWith("IOP1", "DslClientSeam: DSL callback 2 (CE synchronisation ends)"), 1u);
    EXPECT_EQ(DebugLinesWith("IOP1", "DslClientSeam: DSL callback 3 (CE operating system shuts down)"), 1u);
}

}  // namespace
