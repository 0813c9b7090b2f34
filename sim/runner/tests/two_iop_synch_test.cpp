// A CE synchronisation on the default system's two IOPs, both set Active by the test, with the CE
// models and real ZIC transports: both IOPs boot both CEs, CE1 is removed on both, restarts and
// reports ready to each, and the IOPs' synchronisation runs agree that IOP2 leads with CE2 as the
// master while IOP1 follows. The failures of the master end as the fault handlers and the abort
// leave them. The IOPs' SCP messages travel over a test link; a test thread on each
// IOP does the control thread's queue work; a test DSL on each counts its callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "include/ids.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "sim/runner/system_folder.h"
#include "sim/runner/tests/system_fixture.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/cesynch.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpce.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/scp/scpremove.h"
#include "src/mon/scp/scpstate.h"
#include "src/mon/tests/fh_reports.h"
#include "src/mon/tests/wire_transport.h"
#include "src/mon/vlxmon.h"

namespace {


struct DslCalls : platform::ImageData {
    ULONG suspends = 0;
    ULONG resumes = 0;
};
DslCalls& Dsl() { return platform::CurrentImageData<DslCalls>(); }
void DslSuspend() { ++Dsl().suspends; }
void DslResume() { ++Dsl().resumes; }
const VlxScpDslCallback kDsl[3] = {DslSuspend, DslResume, nullptr};

class TwoIopSynch : public vlxtest::SystemFixture {
protected:
    void Build(const std::vector<CeSetting>& ceSettings = {}) {
        // The run does not wait for the CE service's report; the test registers its own DSL.
        StartOnTestLinks(ceSettings, true, 2, [] {
            SetIop1Active(IOP_STATE_ACTIVE);
            Scp().block[SCPW_DelayCeSynch] = 0;
            VlxScp_RegisterDsl(kDsl);
        });
        iops_[0] = world().FindMachine("IOP1");
        iops_[1] = world().FindMachine("IOP2");
    }
    template <typename F>
    void OnIop(int i, F f) {
        Spawn(*iops_[i], 8, f);
        RunFor(sim::kNsPerMs);
    }
    // Both IOPs boot both CEs; CE1 is removed on both and comes back Ready on both.
    void BootThenReady() {
        ASSERT_TRUE(RunUntilBoth([](const View& v) { return v.ce1 == CE_STATE_READY && v.ce2 == CE_STATE_READY; },
                                 30 * sim::kNsPerSec));
        for (sim::Machine* m : iops_) Spawn(*m, 8, [] { Scp_StartCeBoot(); });
        ASSERT_TRUE(RunUntilBoth(
            [](const View& v) { return v.ce1 == ELEMENT_STATE_ACTIVE && v.ce2 == ELEMENT_STATE_ACTIVE; },
            60 * sim::kNsPerSec));
        for (sim::Machine* m : iops_) {
            Spawn(*m, 8, [] {
                Iopx_RunSynchronized([](PVOID) -> BOOLEAN {
                    (void)Scp_RemoveCe(ELEMENT_ID_CE1, 1);
                    return TRUE;
                }, nullptr);
            });
        }
        ASSERT_TRUE(RunUntilBoth(
            [](const View& v) { return v.ce1 == CE_STATE_READY && v.ce2 == ELEMENT_STATE_ACTIVE; }, 30 * sim::kNsPerSec));
        for (int i = 0; i < 2; ++i) {
            ULONG ce1 = 0, ce2 = 0;
            OnIop(i, [&] {
                ce1 = Mon_StateOf(ELEMENT_ID_CE1);
                ce2 = Mon_StateOf(ELEMENT_ID_CE2);
            });
            ASSERT_EQ(ce1, CE_STATE_READY) << iops_[i]->name();
            ASSERT_EQ(ce2, ELEMENT_STATE_ACTIVE) << iops_[i]->name();
        }
    }
    // Both IOPs start their runs, as their CE scans would once CE1 is eligible.
    void StartSynch() {
        for (int i = 0; i < 2; ++i) {
            BOOLEAN eligible = FALSE;
            Spawn(*iops_[i], 8, [&] {
                eligible = CeSynch_IsEligible(ELEMENT_ID_CE1);
                if (eligible) Scp_StartCeSynchThread();
            });
            RunFor(sim::kNsPerUs);
            ASSERT_TRUE(eligible) << iops_[i]->name();
        }
    }
    struct View {
        ULONG ce1 = 0, ce2 = 0, link1 = 0, flags = 0, suspends = 0, resumes = 0, leads = 0, runs = 0;
    };
    // Whether what both IOPs show satisfies `done`, and until it does.
    bool BothShow(const std::function<bool(const View&)>& done) { return done(Look(0)) && done(Look(1)); }
    bool RunUntilBoth(const std::function<bool(const View&)>& done, sim::TimeNs limit) {
        return RunUntil([&] { return BothShow(done); }, limit);
    }
    // Until the run has ended on both IOPs (its flag cleared, the DSL told after it) and `andThen`
    // holds.
    bool RunUntilRunEnded(const std::function<bool()>& andThen) {
        return RunUntil([&] {
            return BothShow([](const View& v) { return (v.flags & SCP_PROTOCOL_CE_SYNCH) == 0 && v.resumes != 0; }) &&
                   andThen();
        }, 60 * sim::kNsPerSec);
    }
    View Look(int i) {
        auto seen = std::make_shared<View>();
        OnIop(i, [seen] {
            View& v = *seen;
            v.ce1 = Mon_StateOf(ELEMENT_ID_CE1);
            v.ce2 = Mon_StateOf(ELEMENT_ID_CE2);
            v.link1 = Mon_StateOf(CeIopLinkId(Scp_OwnIopId(), ELEMENT_ID_CE1));
            v.flags = Scp_ProtocolFlags();
            v.suspends = Dsl().suspends;
            v.resumes = Dsl().resumes;
            v.leads = CeSynch().leads;
            v.runs = CeSynch().runs;
        });
        return *seen;
    }
    size_t CeResets(const char* ce, const std::string& reason) {
        size_t n = 0;
        std::ifstream log(folder_ / ce / "debug.log");
        for (std::string line; std::getline(log, line);) n += line.find("restart: CeReset reason" + reason) != std::string::npos;
        return n;
    }
    // The CE communication failures IOP i's fault handler was given.
    std::vector<montest::CeCommFailureReport> Reported(int i) {
        auto reported = std::make_shared<std::vector<montest::CeCommFailureReport>>();
        OnIop(i, [reported] { *reported = montest::CeCommFailures(); });
        return *reported;
    }
    size_t Events(const char* iop, ULONG code) {
        platform::EventLogFileContents log;
        std::string error;
        size_t n = 0;
        if (platform::ReadEventLogFile(folder_ / iop / "eventlog" / "System.evt", log, error) < 0) return n;
        for (const auto& r : log.records) n += r.eventId == code;
        return n;
    }
    // Records of `code` in the IOP's System log whose first argument is `argument`.
    size_t EventsNaming(const char* iop, ULONG code, const std::string& argument) {
        platform::EventLogFileContents log;
        std::string error;
        size_t n = 0;
        if (platform::ReadEventLogFile(folder_ / iop / "eventlog" / "System.evt", log, error) < 0) return n;
        for (const auto& r : log.records) {
            n += r.eventId == code && r.strings.size() >= 2 && std::string(r.strings[1].begin(), r.strings[1].end()) == argument;
        }
        return n;
    }
    // The index of the first record of `code` in the IOP's System log.
    size_t Position(const char* iop, ULONG code) {
        platform::EventLogFileContents log;
        std::string error;
        if (platform::ReadEventLogFile(folder_ / iop / "eventlog" / "System.evt", log, error) < 0) return SIZE_MAX;
        for (size_t i = 0; i < log.records.size(); ++i) {
            if (log.records[i].eventId == code) return i;
        }
        return SIZE_MAX;
    }
    void Stop() {
        for (sim::Machine* m : iops_) Spawn(*m, 8, [] { vlxtest::TestLink().pumping = false; });
        RunFor(50 * sim::kNsPerMs);
    }

    sim::Machine* iops_[2] = {};
};

// IOP2 leads with CE2 as the master and IOP1 follows: both CEs end Active on both IOPs with CE1's
// link Active, 0x47D40060 and 0x47D40062 on both, each DSL told once before and once after. CE2,
// the master, counts less memory than CE1: 0x87D400CC comes first on both.
TEST_F(TwoIopSynch, Iop2LeadsWithCe2AsMasterAndIop1Follows) {
    Build({{1, "MemorySizeKb", "1048576"}});
    ASSERT_NO_FATAL_FAILURE(BootThenReady());
    ASSERT_NO_FATAL_FAILURE(StartSynch());
    ASSERT_TRUE(RunUntilRunEnded([&] {
        return Events("IOP1", 0x47D40062) != 0 && Events("IOP2", 0x47D40062) != 0 &&
               BothShow([](const View& v) { return v.ce1 == ELEMENT_STATE_ACTIVE && v.link1 == LINK_STATE_ACTIVE; });
    }));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(iops_[i]->name());
        const View v = Look(i);
        EXPECT_EQ(v.ce1, ELEMENT_STATE_ACTIVE);
        EXPECT_EQ(v.ce2, ELEMENT_STATE_ACTIVE);
        EXPECT_EQ(v.link1, LINK_STATE_ACTIVE);
        EXPECT_EQ(v.flags & SCP_PROTOCOL_CE_SYNCH, 0u);
        EXPECT_EQ(v.runs, 1u);
        EXPECT_EQ(v.leads, i == 1 ? 1u : 0u);
        EXPECT_EQ(v.suspends, 1u);
        EXPECT_EQ(v.resumes, 1u);
        const char* name = i == 0 ? "IOP1" : "IOP2";
        EXPECT_GE(Events(name, 0x47D40060), 1u);
        EXPECT_EQ(Events(name, 0x47D40062), 1u);
        ASSERT_EQ(Events(name, 0x87D400CC), 1u);
        EXPECT_LT(Position(name, 0x87D400CC), Position(name, 0x47D40062));
        EXPECT_EQ(Events(name, 0xC7D40061), 0u);
        EXPECT_FALSE(iops_[i]->LastBugCheck().has_value());
    }
    EXPECT_EQ(models_[2]->firmware()->synchCopies(), 1u);
    EXPECT_TRUE(models_[1]->firmware()->synchResumed());
    EXPECT_EQ(models_[1]->firmware()->phase(), cemodel::Phase::Running);
    Stop();
}

// Failures of a run IOP2 leads, as each IOP's operator sees them. The master's hard refusal: its
// event once on each IOP (the follower's through the abort), CE1 left Ready and not eligible again
// on either while its ready report stands. The new CE silent on its resume: reported by the leader,
// CE1 reset out of the run and 0xC7D40061 on both. Either way CE2 stays Active on both, the run's
// flag is cleared and each DSL told once before and once after.
struct TwoIopFailure {
    const char* name;
    int ce;  // whose model is set before the run
    std::vector<std::pair<std::string, std::string>> settings;
    ULONG event;        // on both IOPs, once
    bool ce1Reset;      // CE1 reset by the run's end (it restarts and reports ready again)
    ULONG report;       // the parameter of the leader's report against CE1 (0: not looked at)
};
class TwoIopSynchFailure : public TwoIopSynch, public ::testing::WithParamInterface<TwoIopFailure> {};

TEST_P(TwoIopSynchFailure, EndsOnBothIops) {
    const TwoIopFailure& c = GetParam();
    Build();
    ASSERT_NO_FATAL_FAILURE(BootThenReady());
    std::string error;
    for (const auto& [name, value] : c.settings) ASSERT_TRUE(models_[c.ce]->Set(name, value, error)) << error;
    ASSERT_NO_FATAL_FAILURE(StartSynch());
    ASSERT_TRUE(RunUntilRunEnded([&] {
        if (Events("IOP1", c.event) == 0 || Events("IOP2", c.event) == 0) return false;
        if (c.ce1Reset && CeResets("CE1", "") < 2) return false;
        if (c.report == 0) return true;
        for (const auto& r : Reported(1)) {
            if (r.target == 1 && r.word2 == c.report) return true;
        }
        return false;
    }));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(iops_[i]->name());
        const char* name = i == 0 ? "IOP1" : "IOP2";
        const View v = Look(i);
        BOOLEAN eligible = TRUE;
        OnIop(i, [&] { eligible = CeSynch_IsEligible(ELEMENT_ID_CE1); });
        const std::vector<montest::CeCommFailureReport> reported = Reported(i);
        EXPECT_NE(v.ce1, ELEMENT_STATE_ACTIVE);
        EXPECT_EQ(v.ce2, ELEMENT_STATE_ACTIVE);
        EXPECT_EQ(v.flags & SCP_PROTOCOL_CE_SYNCH, 0u);
        EXPECT_EQ(v.suspends, 1u);
        EXPECT_EQ(v.resumes, 1u);
        EXPECT_EQ(Events(name, c.event), 1u);
        EXPECT_EQ(Events(name, 0x47D40062), 0u);
        if (!c.ce1Reset) { EXPECT_FALSE(eligible); }
        if (c.report != 0 && i == 1) {
            bool found = false;
            for (const auto& r : reported) found = found || (r.target == 1 && r.word2 == c.report);
            EXPECT_TRUE(found);
        }
        EXPECT_FALSE(iops_[i]->LastBugCheck().has_value());
    }
    // The test's removal before the run restarted CE1 once.
    size_t resets = 0;
    std::ifstream log(folder_ / "CE1" / "debug.log");
    for (std::string line; std::getline(log, line);) resets += line.find("restart: CeReset reason") != std::string::npos;
    EXPECT_EQ(resets, c.ce1Reset ? 2u : 1u);
    Stop();
}
const TwoIopFailure kTwoIopFailures[] = {
    {"hard_refusal", 2, {{"SynchRefuse", "1,0,0"}}, 0xC7D4008F, false, 0},
    {"new_ce_silent_on_resume", 1, {{"Fault.13", "silent"}}, 0xC7D40061, true, 0xE},
};
INSTANTIATE_TEST_SUITE_P(Cases, TwoIopSynchFailure, ::testing::ValuesIn(kTwoIopFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// A failure of the master (CE2) in a run IOP2 leads while both IOPs are Active: silent on its
// resume, or silent through the copy. The leader reports CE2 to its fault handler as a directed CE
// communication failure, which has no sync time: the fault handler decides alone. It blames the
// leader's link to CE2 and, between that link's elements, takes the IOP rather than CE2 (both IOPs
// are Active and CE2, Sync-Master, is the last CE running the system), and with no IOP agreeing
// the leader takes itself out. So the leader is down before its abort (naming CE2 in its
// parameter) could reach the follower, and the follower, the active IOP, ends the run itself on
// the peer's loss: CE1 is reset out of the run and CE2 goes on Active with IOP1. What the operator
// sees: on IOP2 the fault event calling out IOP2 and its own removal; on IOP1 IOP2's removal and
// CE1 leaving the run, with no CE removed and the CE operating system still up.
struct MasterFailure {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;  // CE2's
};
class TwoIopSynchMasterFailure : public TwoIopSynch, public ::testing::WithParamInterface<MasterFailure> {
protected:
    // The elements each of the IOP's fault event summaries called out, in order.
    std::vector<std::string> CalledOut(const char* iop) {
        platform::EventLogFileContents log;
        std::string error;
        std::vector<std::string> out;
        if (platform::ReadEventLogFile(folder_ / iop / "eventlog" / "System.evt", log, error) < 0) return out;
        for (const auto& r : log.records) {
            if ((r.eventId == 0xC7E60001 || r.eventId == 0x47E60006) && !r.strings.empty()) {
                out.emplace_back(r.strings.back().begin(), r.strings.back().end());
            }
        }
        return out;
    }
    ULONG StateOn(int i, ULONG element) {
        auto v = std::make_shared<ULONG>(0);
        OnIop(i, [v, element] { *v = Mon_StateOf(element); });
        return *v;
    }
};

TEST_P(TwoIopSynchMasterFailure, TheLeaderTakesItselfOutAndTheFollowerKeepsTheMaster) {
    Build();
    ASSERT_NO_FATAL_FAILURE(BootThenReady());
    std::string error;
    for (const auto& [name, value] : GetParam().settings) ASSERT_TRUE(models_[2]->Set(name, value, error)) << error;
    ASSERT_NO_FATAL_FAILURE(StartSynch());
    // Until IOP2 is out on both, IOP1 has ended the run and CE2 runs with IOP1 alone.
    ASSERT_TRUE(RunUntil([&] {
        if (Events("IOP2", 0x47D40010) == 0 || Events("IOP1", 0x47D40010) == 0 || Events("IOP1", 0xC7D40061) == 0 ||
            CeResets("CE1", " 6") == 0 || models_[2]->firmware() == nullptr || models_[2]->firmware()->iopSet() != 1u) {
            return false;
        }
        const View v = Look(0);
        return (v.flags & SCP_PROTOCOL_CE_SYNCH) == 0 && v.resumes != 0;
    }, 60 * sim::kNsPerSec));
    // The leader failed the master and is out of service on both IOPs.
    ULONG masterFailures = 0;
    OnIop(1, [&] { masterFailures = CeSynch().masterFailures; });
    EXPECT_EQ(masterFailures, 1u);
    const std::vector<std::string> calledOut = CalledOut("IOP2");
    EXPECT_EQ(std::count(calledOut.begin(), calledOut.end(), "IOP2"), 1);
    EXPECT_EQ(std::count(calledOut.begin(), calledOut.end(), "CE2"), 0);
    EXPECT_EQ(Events("IOP2", 0x47D40010), 1u);
    for (int i = 0; i < 2; ++i) EXPECT_NE(StateOn(i, ELEMENT_ID_IOP2), IOP_STATE_ACTIVE) << iops_[i]->name();
    // The follower ended the run: CE2 Active with its link, CE1 out of the run, the run's flag
    // cleared, the DSL told once before and once after.
    const View v = Look(0);
    EXPECT_EQ(v.ce2, ELEMENT_STATE_ACTIVE);
    EXPECT_EQ(StateOn(0, CeIopLinkId(ELEMENT_ID_IOP1, ELEMENT_ID_CE2)), LINK_STATE_ACTIVE);
    EXPECT_NE(v.ce1, ELEMENT_STATE_ACTIVE);
    EXPECT_EQ(v.flags & SCP_PROTOCOL_CE_SYNCH, 0u);
    EXPECT_EQ(v.suspends, 1u);
    EXPECT_EQ(v.resumes, 1u);
    EXPECT_EQ(StateOn(0, ELEMENT_ID_IOP1), IOP_STATE_ACTIVE);
    EXPECT_EQ(Events("IOP1", 0x47D40010), 1u);
    EXPECT_GE(Events("IOP1", 0xC7D40061), 1u);
    EXPECT_EQ(Events("IOP1", 0x47D4000E), 1u);  // the test's removal of CE1 before the run
    EXPECT_EQ(Events("IOP1", 0xC7D40081), 0u);
    EXPECT_EQ(Events("IOP1", 0x47D40062), 0u);
    EXPECT_FALSE(iops_[0]->LastBugCheck().has_value());
    // CE2 still runs, now with IOP1 alone; CE1 was reset by the run's end.
    ASSERT_NE(models_[2]->firmware(), nullptr);
    EXPECT_EQ(models_[2]->firmware()->phase(), cemodel::Phase::Running);
    EXPECT_EQ(models_[2]->firmware()->iopSet(), 1u);
    size_t resets = 0;
    std::ifstream log(folder_ / "CE1" / "debug.log");
    for (std::string line; std::getline(log, line);) resets += line.find("restart: CeReset reason 6") != std::string::npos;
    EXPECT_GE(resets, 1u);
    Stop();
}
const MasterFailure kMasterFailures[] = {
    {"silent_on_resume", {{"Fault.13", "silent"}}},
    {"silent_through_the_copy", {{"Fault.12", "silent"}, {"Fault.16", "silent"}}},
};
INSTANTIATE_TEST_SUITE_P(Cases, TwoIopSynchMasterFailure, ::testing::ValuesIn(kMasterFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The leader finds the master out of service without a report of its own (here the leader alone
// takes CE2 out during the copy, without a reset, as a removal on that IOP alone would): its master
// failure path cancels the new CE and aborts the run naming CE2 in the abort's parameter, and the
// follower removes CE2 with reason 1, which resets it. So the master leaves both IOPs (the leader's
// end callback finds it no longer Sync-Master), CE1 is reset out of the run, and each IOP's
// operator sees CE2 removed and the CE operating system lost; both IOPs stay Active.
TEST_F(TwoIopSynch, AMasterOutOfServiceAtTheLeaderIsRemovedByTheFollowerThroughTheAbort) {
    // CEs of 1 GB with a 1 GB operating system: its copy takes 2 s, so that the removal falls
    // inside it.
    Build({{0, "MemorySizeKb", "1048576"}, {0, "OsMemorySizeKb", "1048576"}});
    ASSERT_NO_FATAL_FAILURE(BootThenReady());
    ASSERT_NO_FATAL_FAILURE(StartSynch());
    RunFor(1500 * sim::kNsPerMs);  // the instant is the point: the master is copying
    ASSERT_EQ(Look(1).ce2, CE_STATE_SYNC_MASTER);
    OnIop(1, [] {
        Iopx_RunSynchronized([](PVOID) -> BOOLEAN {
            (void)Scp_RemoveCe(ELEMENT_ID_CE2, SCP_REMOVE_NO_RESET);
            return TRUE;
        }, nullptr);
    });
    ASSERT_TRUE(RunUntilRunEnded([&] {
        for (const char* name : {"IOP1", "IOP2"}) {
            if (EventsNaming(name, 0x47D4000E, "2") == 0 || Events(name, 0xC7D40081) == 0) return false;
        }
        return CeResets("CE2", " 1") != 0 && CeResets("CE1", " 6") != 0;
    }));
    ULONG masterFailures = 0;
    OnIop(1, [&] { masterFailures = CeSynch().masterFailures; });
    EXPECT_EQ(masterFailures, 1u);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(iops_[i]->name());
        const char* name = i == 0 ? "IOP1" : "IOP2";
        const View v = Look(i);
        EXPECT_NE(v.ce1, ELEMENT_STATE_ACTIVE);
        EXPECT_NE(v.ce2, ELEMENT_STATE_ACTIVE);
        EXPECT_EQ(v.flags & SCP_PROTOCOL_CE_SYNCH, 0u);
        EXPECT_EQ(v.suspends, 1u);
        EXPECT_EQ(v.resumes, 1u);
        EXPECT_EQ(EventsNaming(name, 0x47D4000E, "2"), 1u);
        EXPECT_EQ(Events(name, 0xC7D40081), 1u);
        EXPECT_EQ(Events(name, 0x47D40062), 0u);
        ULONG iop1 = 0, iop2 = 0;
        OnIop(i, [&] {
            iop1 = Mon_StateOf(ELEMENT_ID_IOP1);
            iop2 = Mon_StateOf(ELEMENT_ID_IOP2);
        });
        EXPECT_EQ(iop1, IOP_STATE_ACTIVE);
        EXPECT_EQ(iop2, IOP_STATE_ACTIVE);
        EXPECT_FALSE(iops_[i]->LastBugCheck().has_value());
    }
    // The follower's removal reset CE2; the run's end reset CE1.
    auto resets = [&](const char* ce, const char* reason) {
        size_t n = 0;
        std::ifstream log(folder_ / ce / "debug.log");
        for (std::string line; std::getline(log, line);) n += line.find(std::string("restart: CeReset reason ") + reason) != std::string::npos;
        return n;
    };
    EXPECT_EQ(resets("CE2", "1"), 1u);
    EXPECT_GE(resets("CE1", "6"), 1u);
    Stop();
}

}  // namespace
