// A CE synchronisation on the default system with the CE models, the ZIC cards and the real ZIC
// transports: both CEs are booted by IOP1 alone (IOP2 not Active in its view), CE1 is removed,
// restarts and reports ready, and IOP1's synchronisation run brings it in beside CE2. A test
// thread on IOP1 does the control thread's queue work; a test DSL counts its callbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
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
#include "src/mon/scp/cesynch.h"
#include "src/mon/scp/scpremove.h"
#include "src/mon/scp/scpstate.h"
#include "src/mon/vlxmon.h"
#include "src/mon/scp/cerecord.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpce.h"
#include "src/mon/scp/scpmgmnt.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/tests/fh_reports.h"
#include "sim/runner/tests/system_fixture.h"

namespace {

namespace fs = std::filesystem;


// The test DSL: counts its callbacks 1 and 2.
struct DslCalls : platform::ImageData {
    ULONG suspends = 0;
    ULONG resumes = 0;
};
DslCalls& Dsl() { return platform::CurrentImageData<DslCalls>(); }
void DslSuspend() { ++Dsl().suspends; }
void DslResume() { ++Dsl().resumes; }
const VlxScpDslCallback kDsl[3] = {DslSuspend, DslResume, nullptr};

class OneIopSynch : public vlxtest::SystemFixture {
protected:
    // `ceSettings` are CE model settings {name, value} of both CEs.
    void Build(const std::vector<std::pair<std::string, std::string>>& ceSettings = {}) {
        // The test's link carries the SCPs' messages; the test registers its own DSL. IOP1 is in
        // service alone, the active IOP; the run does not wait for the CE service's report.
        std::vector<CeSetting> settings;
        for (const auto& [name, value] : ceSettings) settings.emplace_back(0, name, value);
        StartOnTestLinks(settings, true, 1, [] {
            SetIop1Active(IOP_STATE_OFFLINE);
            Scp().block[SCPW_DelayCeSynch] = 0;
            VlxScp_RegisterDsl(kDsl);
        });
        iops_[0] = world().FindMachine("IOP1");
        iops_[1] = world().FindMachine("IOP2");
    }
    // The CEs' links come up, both CEs report ready, and IOP1 boots them alone.
    void StartBoot() {
        ASSERT_TRUE(RunUntil([&] {
            const View v = Look();
            return v.ce1 == CE_STATE_READY && v.ce2 == CE_STATE_READY;
        }, 30 * sim::kNsPerSec));
        for (sim::Machine* m : {iops_[0]}) {
            ULONG states[2]{};
            Spawn(*m, 8, [&] {
                states[0] = Mon_StateOf(ELEMENT_ID_CE1);
                states[1] = Mon_StateOf(ELEMENT_ID_CE2);
            });
            RunFor(sim::kNsPerMs);
            ASSERT_EQ(states[0], CE_STATE_READY) << m->name();
            ASSERT_EQ(states[1], CE_STATE_READY) << m->name();
        }
        Spawn(*iops_[0], 8, [] { Scp_StartCeBoot(); });
    }
    bool CeLogged(int ce, const std::string& text) {
        std::ifstream log(folder_ / ("CE" + std::to_string(ce)) / "debug.log");
        for (std::string line; std::getline(log, line);) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    size_t CeLogCount(int ce, const std::string& text) {
        std::ifstream log(folder_ / ("CE" + std::to_string(ce)) / "debug.log");
        size_t n = 0;
        for (std::string line; std::getline(log, line);) n += line.find(text) != std::string::npos;
        return n;
    }
    void Stop() {
        Spawn(*iops_[0], 8, [] { vlxtest::TestLink().pumping = false; });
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



    // Boots both CEs, removes CE1 (it restarts and reports ready again) and starts IOP1's
    // synchronisation run, as its CE scan would once CE1 is eligible.
    void BootThenSynch() {
        ASSERT_NO_FATAL_FAILURE(BootThenReady());
        ASSERT_NO_FATAL_FAILURE(StartSynch());
    }
    void StartSynch() {
        BOOLEAN eligible = FALSE;
        Spawn(*iops_[0], 8, [&] {
            eligible = CeSynch_IsEligible(ELEMENT_ID_CE1);
            if (eligible) Scp_StartCeSynchThread();
        });
        RunFor(sim::kNsPerMs);
        ASSERT_TRUE(eligible);
    }
    void BootThenReady() {
        ASSERT_NO_FATAL_FAILURE(StartBoot());
        ASSERT_TRUE(RunUntil([&] {
            const View v = Look();
            return v.ce1 == ELEMENT_STATE_ACTIVE && v.ce2 == ELEMENT_STATE_ACTIVE;
        }, 60 * sim::kNsPerSec));
        Spawn(*iops_[0], 8, [] {
            Iopx_RunSynchronized([](PVOID) -> BOOLEAN {
                (void)Scp_RemoveCe(ELEMENT_ID_CE1, 1);
                return TRUE;
            }, nullptr);
        });
        // CE1 restarts and reports ready again.
        ASSERT_TRUE(RunUntil([&] { return Look().ce1 == CE_STATE_READY; }, 30 * sim::kNsPerSec));
    }
    // Until the synchronisation run has ended: its flag cleared and the DSL told after it.
    bool RunUntilRunEnded(const std::function<bool()>& andThen = nullptr) {
        return RunUntil([&] {
            const View v = Look();
            return (v.flags & SCP_PROTOCOL_CE_SYNCH) == 0 && v.resumes != 0 && (!andThen || andThen());
        }, 60 * sim::kNsPerSec);
    }
    // The CE communication failures IOP1's fault handler was given.
    std::vector<montest::CeCommFailureReport> Reported() {
        auto reported = std::make_shared<std::vector<montest::CeCommFailureReport>>();
        Spawn(*iops_[0], 8, [reported] { *reported = montest::CeCommFailures(); });
        RunFor(sim::kNsPerMs);
        return *reported;
    }
    struct View {
        ULONG ce1 = 0, ce2 = 0, link1 = 0, flags = 0, suspends = 0, resumes = 0;
    };
    View Look() {
        auto seen = std::make_shared<View>();
        Spawn(*iops_[0], 8, [seen] {
            View& v = *seen;
            v.ce1 = Mon_StateOf(ELEMENT_ID_CE1);
            v.ce2 = Mon_StateOf(ELEMENT_ID_CE2);
            v.link1 = Mon_StateOf(CeIopLinkId(ELEMENT_ID_IOP1, ELEMENT_ID_CE1));
            v.flags = Scp_ProtocolFlags();
            v.suspends = Dsl().suspends;
            v.resumes = Dsl().resumes;
        });
        RunFor(sim::kNsPerMs);
        return *seen;
    }
};

// The leader's whole run as the CEs see it: the new CE offered and loaded, the master asked and
// copying, both resumed, the pair completed; both CEs Active, CE1's link Active, 0x47D40062 once,
// the DSL told once at the start and once after the run.
TEST_F(OneIopSynch, AReadyCeIsSynchronisedBesideTheActiveOne) {
    Build();
    ULONG sentBefore = 0, sentAfter = 0;
    ASSERT_NO_FATAL_FAILURE(BootThenReady());
    Spawn(*iops_[0], 8, [&] { sentBefore = vlxtest::TestLink().sent; });
    ASSERT_NO_FATAL_FAILURE(StartSynch());
    // While the master copies, IOP1's card holds the CE links frozen and knows CE2 (its port 2)
    // as the master; both end with the run.
    const platform::zic::Card* card = fabric_->IopCard(1);
    for (int i = 0; i < 200000 && models_[2]->firmware()->synchCopies() == 0; ++i) RunFor(10 * sim::kNsPerUs);
    EXPECT_EQ(card->SyncMaster(), 2);
    EXPECT_TRUE(card->Freeze().frozen);
    ASSERT_TRUE(RunUntilRunEnded([&] { return !card->Freeze().frozen && !Events("IOP1", 0x47D40062).empty(); }));
    EXPECT_EQ(card->SyncMaster(), 0);
    EXPECT_FALSE(card->Freeze().frozen);
    Spawn(*iops_[0], 8, [&] { sentAfter = vlxtest::TestLink().sent; });
    const View v = Look();
    // IOP2 is not Active: IOP1 leads alone and sends it no message of the run.
    EXPECT_EQ(sentAfter, sentBefore);
    EXPECT_EQ(v.ce1, ELEMENT_STATE_ACTIVE);
    EXPECT_EQ(v.ce2, ELEMENT_STATE_ACTIVE);
    EXPECT_EQ(v.link1, LINK_STATE_ACTIVE);
    EXPECT_EQ(v.flags & SCP_PROTOCOL_CE_SYNCH, 0u);
    EXPECT_EQ(v.suspends, 1u);
    EXPECT_EQ(v.resumes, 1u);
    EXPECT_EQ(Events("IOP1", 0x47D40062).size(), 1u);
    EXPECT_EQ(Events("IOP1", 0x87D400CC).size(), 0u);  // both CEs count the same memory
    EXPECT_EQ(Events("IOP1", 0xC7D40061).size(), 0u);
    EXPECT_EQ(models_[2]->firmware()->synchCopies(), 1u);
    EXPECT_TRUE(models_[1]->firmware()->synchResumed());
    EXPECT_EQ(models_[1]->firmware()->phase(), cemodel::Phase::Running);
    EXPECT_TRUE(models_[1]->firmware()->clockSet());
    EXPECT_FALSE(iops_[0]->LastBugCheck().has_value());
    Stop();
}

// With DisableCeSynchTimeout a copy may outlast the budget its memory size gives (2 s for 1 MB
// here) as long as the master shows progress within each CeSynchCeMessageTimer.
TEST_F(OneIopSynch, WithoutTheCopyBudgetALongCopyCompletes) {
    Build({{"OsMemorySizeKb", "1024"}, {"SynchTimePerGb", "8192s"}, {"SynchProgressInterval", "1s"}});
    Spawn(*iops_[0], 8, [] { Scp().block[SCPW_DisableCeSynchTimeout] = 1; });
    ASSERT_NO_FATAL_FAILURE(BootThenSynch());
    ASSERT_TRUE(RunUntilRunEnded([&] { return !Events("IOP1", 0x47D40062).empty(); }));
    const View v = Look();
    EXPECT_EQ(v.ce1, ELEMENT_STATE_ACTIVE);
    EXPECT_EQ(v.ce2, ELEMENT_STATE_ACTIVE);
    EXPECT_EQ(Events("IOP1", 0xC7D40075).size(), 0u);
    EXPECT_EQ(Events("IOP1", 0x47D40062).size(), 1u);
    EXPECT_GE(CeLogCount(2, "tx code16"), 6u);  // progress through the 8 s copy
    EXPECT_FALSE(iops_[0]->LastBugCheck().has_value());
    Stop();
}

// With PingPongSynch the master leaves after the run (reason 3) and the new CE runs alone.
TEST_F(OneIopSynch, PingPongLeavesTheNewCeAlone) {
    Build();
    Spawn(*iops_[0], 8, [] { Scp().block[SCPW_PingPongSynch] = 1; });
    ASSERT_NO_FATAL_FAILURE(BootThenSynch());
    ASSERT_TRUE(RunUntilRunEnded(
        [&] { return !Events("IOP1", 0x47D40062).empty() && CeLogged(2, "restart: CeReset reason 3"); }));
    const View v = Look();
    EXPECT_EQ(v.ce1, ELEMENT_STATE_ACTIVE);
    // CE2 was reset out of the pair; it restarts and reports ready again.
    EXPECT_LT(v.ce2, ELEMENT_STATE_ACTIVE);
    EXPECT_TRUE(CeLogged(2, "restart: CeReset reason 3"));
    EXPECT_EQ(Events("IOP1", 0x47D40062).size(), 1u);
    EXPECT_FALSE(iops_[0]->LastBugCheck().has_value());
    Stop();
}

// Each refusal of the eligibility test in its order, posted once per ready report (the test runs
// twice on each), the boot-device refusals recorded without an event.
TEST_F(OneIopSynch, EligibilityRefusesEachReasonOncePerReadyReport) {
    Build();
    ASSERT_NO_FATAL_FAILURE(BootThenReady());
    struct Case {
        const char* name;
        std::function<void()> setup;
        ULONG code;  // recorded
        int events;  // of the code in IOP1's log; -1: not looked at
        bool eligible;
    };
    const auto word = [](ScpWord w, ULONG v) { return [w, v] { Scp().block[w] = v; }; };
    ULONG memoryKb = 0, linkState = 0;
    const Case cases[] = {
        {"service not reported, watch running", word(SCPW_DelayCeSynch, 1), 0, 0, false},
        {"service not reported, watch expired", [] { CeSynch().serviceWatchExpired = true; }, 0x87D40078, 1, false},
        {"module status latched",
         [] {
             Scp().block[SCPW_DelayCeSynch] = 0;
             CeRecords().moduleStatus = 4;
         },
         0xC7D400C3, 1, false},
        {"automatic synchronisation off",
         [] {
             CeRecords().moduleStatus = 0;
             Scp().block[SCPW_Ce1AutoSynch] = 0;
         },
         0x87D40071, 1, false},
        {"boot device not usable",
         [] {
             Scp().block[SCPW_Ce1AutoSynch] = 1;
             Scp().block[SCPW_Iop1BootDeviceState] = 1;
         },
         0x87D40088, 0, false},
        {"boot device being reset", word(SCPW_Iop1BootDeviceState, 3), 0x87D4007D, 0, false},
        // CE1 counts less memory than CE2's operating system uses: the records' own event, not 0xC7D40072.
        {"records incompatible",
         [&] {
             Scp().block[SCPW_Iop1BootDeviceState] = 2;
             memoryKb = CeRecord_Word(ELEMENT_ID_CE1, CEREC_MEMORY_KB);
             CeRecord_SetWord(ELEMENT_ID_CE1, CEREC_MEMORY_KB, 1024);
         },
         0xC7D40072, 0, false},
        // A new ready report clears the recorded refusal; this IOP's link to CE1 is then Faulted.
        {"link to an active IOP faulted",
         [&] {
             CeRecord_SetWord(ELEMENT_ID_CE1, CEREC_MEMORY_KB, memoryKb);
             ScpCe().ready[0].lastRefusal = 0;
             Iopx_RunSynchronized([](PVOID state) -> BOOLEAN {
                 *static_cast<ULONG*>(state) = Mon_StateOfSynch(0x1101);
                 Mon_SetElementState(0x1101, LINK_STATE_FAULTED);
                 return TRUE;
             }, &linkState);
         },
         0xC7D4008A, 1, false},
        {"eligible",
         [&] {
             Iopx_RunSynchronized([](PVOID state) -> BOOLEAN {
                 Mon_SetElementState(0x1101, *static_cast<ULONG*>(state));
                 return TRUE;
             }, &linkState);
         },
         0, 0, true},
    };
    for (const Case& c : cases) {
        BOOLEAN first = FALSE, second = FALSE;
        ULONG recorded = 0;
        bool done = false;
        Spawn(*iops_[0], 8, [&] {
            if (c.setup) c.setup();
            first = CeSynch_IsEligible(ELEMENT_ID_CE1);
            second = CeSynch_IsEligible(ELEMENT_ID_CE1);
            recorded = ScpCe().ready[0].lastRefusal;
            done = true;
        });
        ASSERT_TRUE(RunUntil([&] {
            return done && (c.code == 0 || c.events <= 0 || Events("IOP1", c.code).size() >= static_cast<size_t>(c.events));
        })) << c.name;
        if (c.code != 0 && c.events == 0) RunFor(sim::kNsPerSec);  // a second in which no event is posted
        EXPECT_EQ(first, c.eligible ? TRUE : FALSE) << c.name;
        EXPECT_EQ(second, first) << c.name;
        if (c.code != 0) {
            EXPECT_EQ(recorded, c.code) << c.name;
            if (c.events >= 0) { EXPECT_EQ(Events("IOP1", c.code).size(), static_cast<size_t>(c.events)) << c.name; }
        }
    }
    EXPECT_EQ(Events("IOP1", 0xC7D400CB).size(), 1u);  // the joining CE's memory, once for the report

    EXPECT_FALSE(iops_[0]->LastBugCheck().has_value());
    Stop();
}

// The master's refusals and the CEs' silences and wrong answers, each set on one CE's model
// before the run: what the operator sees on IOP1 and where the CEs end. Every path ends with the
// run's flag cleared, the CE links released, the DSL told after the run, and CE2 still Active.
struct FailureCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> bothCes;  // both CEs, from power-on
    int ce;                                                   // the CE whose model is set before the run
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::pair<ScpWord, ULONG>> words;  // SCP settings before the run
    std::vector<std::pair<ULONG, size_t>> events;  // IOP1's events and their counts
    bool ce1Reset;    // CE1 reset: by the run's end (reason 6) or by the fault handler's removal
    bool ce2Removed;  // CE2 removed by the fault handler after the run's report against it
    int eligibleAgain = -1;  // -1: not looked at; 0: not while its ready report stands; N: N s later
    // CE communication failures the fault handler must have been given: {CE, status, parameter}.
    std::vector<std::tuple<ULONG, ULONG, ULONG>> reports = {};
};

class OneIopSynchFailure : public OneIopSynch, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(OneIopSynchFailure, EndsWithTheCesAsTheOperatorExpects) {
    const FailureCase& c = GetParam();
    Build(c.bothCes);
    std::string error;
    for (const auto& [name, value] : c.settings) ASSERT_TRUE(models_[c.ce]->Set(name, value, error)) << error;
    Spawn(*iops_[0], 8, [&] {
        for (const auto& [word, value] : c.words) Scp().block[word] = value;
    });
    ASSERT_NO_FATAL_FAILURE(BootThenSynch());
    const auto reportedAll = [&] {
        const std::vector<montest::CeCommFailureReport> reported = Reported();
        for (const auto& [ce, status, parameter] : c.reports) {
            bool found = false;
            for (const auto& r : reported) found = found || (r.target == ce && r.word1 == status && r.word2 == parameter);
            if (!found) return false;
        }
        return true;
    };
    // Until the run has ended, its events are posted, the reports given and the CEs reset and
    // removed as the case expects.
    ASSERT_TRUE(RunUntilRunEnded([&] {
        for (const auto& [code, count] : c.events) {
            if (Events("IOP1", code).size() < count) return false;
        }
        if (c.ce2Removed && (Look().ce2 == ELEMENT_STATE_ACTIVE || !CeLogged(2, "restart: CeReset reason 1"))) return false;
        return CeLogCount(1, "restart: CeReset reason") >= (c.ce1Reset ? 2u : 1u) && reportedAll();
    }));
    const View v = Look();
    EXPECT_NE(v.ce1, ELEMENT_STATE_ACTIVE);
    EXPECT_EQ(v.ce2 == ELEMENT_STATE_ACTIVE, !c.ce2Removed);
    EXPECT_EQ(CeLogged(2, "restart: CeReset reason 1"), c.ce2Removed);
    EXPECT_EQ(v.flags & SCP_PROTOCOL_CE_SYNCH, 0u);
    EXPECT_EQ(v.suspends, 1u);
    EXPECT_EQ(v.resumes, 1u);
    // The CE links released and the compare no longer suspended for a master.
    EXPECT_FALSE(fabric_->IopCard(1)->Freeze().frozen);
    EXPECT_EQ(fabric_->IopCard(1)->SyncMaster(), 0);
    for (const auto& [code, count] : c.events) EXPECT_EQ(Events("IOP1", code).size(), count) << std::hex << code;
    const std::vector<montest::CeCommFailureReport> reported = Reported();
    for (const auto& [ce, status, parameter] : c.reports) {
        bool found = false;
        for (const auto& r : reported) found = found || (r.target == ce && r.word1 == status && r.word2 == parameter);
        EXPECT_TRUE(found) << "CE" << ce << " " << std::hex << status << " " << parameter;
    }
    // The test's removal before the run restarted CE1 once.
    EXPECT_EQ(CeLogCount(1, "restart: CeReset reason"), c.ce1Reset ? 2u : 1u);
    if (c.eligibleAgain >= 0) {
        BOOLEAN now = TRUE, later = TRUE;
        Spawn(*iops_[0], 8, [&] { now = CeSynch_IsEligible(ELEMENT_ID_CE1); });
        RunFor(static_cast<sim::TimeNs>(c.eligibleAgain + 5) * sim::kNsPerSec);  // the wait's length is the point
        Spawn(*iops_[0], 8, [&] { later = CeSynch_IsEligible(ELEMENT_ID_CE1); });
        RunFor(sim::kNsPerMs);
        EXPECT_FALSE(now);
        EXPECT_EQ(later, c.eligibleAgain > 0 ? TRUE : FALSE);
    }
    EXPECT_FALSE(iops_[0]->LastBugCheck().has_value());
    Stop();
}

const FailureCase kFailures[] = {
    {"hard_refusal", {}, 2, {{"SynchRefuse", "1,0,0"}}, {}, {{0xC7D4008F, 1}, {0x47D40062, 0}}, false, false,
     0},
    {"deferral", {}, 2, {{"SynchRefuse", "0,2,0"}}, {{SCPW_SynchDeferredWaitTime, 60}},
     {{0x87D40095, 1}, {0x47D40062, 0}}, false, false, 60},
    {"retries_run_out", {}, 2, {{"SynchRefuse", "0,0,1"}}, {{SCPW_RequestNakRetryLimit, 2}},
     {{0x87D4008E, 1}, {0x47D40062, 0}}, false, false},
    {"refusal_without_reason", {}, 2, {{"Fault.50", "code-53"}}, {}, {{0x47D40062, 0}}, false, false},
    {"master_silent_on_request", {}, 2, {{"Fault.50", "silent"}, {"Fault.53", "silent"}}, {},
     {{0xC7D40061, 1}, {0x47D40062, 0}}, false, true},
    {"master_silent_while_copying", {}, 2, {{"Fault.12", "silent"}, {"Fault.16", "silent"}}, {},
     {{0xC7D40061, 1}, {0x47D40062, 0}}, true, true, -1, {{2, 0xC7D4005E, 8}}},
    {"short_done", {}, 2, {{"Fault.12", "short"}}, {}, {{0xC7D40061, 1}, {0x47D40062, 0}}, true, true},
    // A CeSynchReady or CeSynchRefused too short for its words is a wrong answer of the master.
    {"short_ready", {}, 2, {{"Fault.50", "short"}}, {}, {{0x47D40062, 0}}, false, true, -1,
     {{2, 0xC7D4005E, (50u << 16) | 4}}},
    {"short_refusal", {}, 2, {{"SynchRefuse", "1,0,0"}, {"Fault.53", "short"}}, {}, {{0xC7D4008F, 0}, {0x47D40062, 0}},
     false, true, -1, {{2, 0xC7D4005E, (53u << 16) | 4}}},
    {"copy_past_its_budget", {{"OsMemorySizeKb", "1024"}}, 2, {{"SynchTimePerGb", "100000s"}}, {},
     {{0xC7D40075, 1}, {0xC7D40061, 1}, {0x47D40062, 0}}, true, false},
    {"new_ce_silent_on_request", {}, 1, {{"Fault.50", "silent"}}, {}, {{0xC7D40061, 1}, {0x47D40062, 0}}, true,
     false, -1, {{1, 0xC7D4005E, 5}}},
    {"new_ce_silent_on_resume", {}, 1, {{"Fault.13", "silent"}}, {}, {{0xC7D40061, 1}, {0x47D40062, 0}}, true,
     false, -1, {{1, 0xC7EC0014, 0xE}}},
    {"master_silent_on_resume", {}, 2, {{"Fault.13", "silent"}}, {}, {{0xC7D40061, 1}, {0x47D40062, 0}}, true,
     true, -1, {{2, 0xC7EC0014, 0xF}}},
    {"new_ce_resumed_twice", {}, 1, {{"Fault.13", "duplicate"}}, {}, {{0xC7D40061, 1}, {0x47D40062, 0}}, true,
     false, -1, {{1, 0xC7EC0014, 0x2000B}}},
    // The new CE answers a second late, so the master's second answer comes while it still waits.
    {"master_resumed_twice", {{"Fault.13", "late-1s"}}, 2, {{"Fault.13", "duplicate"}}, {},
     {{0xC7D40061, 1}, {0x47D40062, 0}}, true, true, -1, {{2, 0xC7EC0014, 0x2000B}}},
    {"master_silent_while_copying_without_budget", {{"OsMemorySizeKb", "1024"}}, 2,
     {{"SynchTimePerGb", "100000s"}, {"Fault.16", "silent"}}, {{SCPW_DisableCeSynchTimeout, 1}},
     {{0xC7D40075, 0}, {0xC7D40061, 1}, {0x47D40062, 0}}, true, true, -1, {{2, 0xC7D4005E, 8}}},
};
INSTANTIATE_TEST_SUITE_P(Cases, OneIopSynchFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// A cable pulled in the middle of the run: CE1's during the copy, CE2's as the new CE takes its
// time of day. The CE behind it goes down with its path, and the run's waits and sends find it
// down. Neither stops the IOP; the run ends with its flag cleared, the DSL told after it, and CE1
// not in service.
class OneIopSynchCableCut : public OneIopSynch, public ::testing::WithParamInterface<int> {};

TEST_P(OneIopSynchCableCut, IsTheSilenceOfTheCeBehindIt) {
    const int ce = GetParam();
    Build({{"SynchTimePerGb", "3s"}, {"SynchProgressInterval", "1s"}});
    ASSERT_NO_FATAL_FAILURE(BootThenSynch());
    const auto due = [&] {
        return ce == 1 ? models_[2]->firmware()->synchCopies() != 0 : models_[1]->firmware()->clockSet();
    };
    for (int i = 0; i < 200000 && !due(); ++i) RunFor(10 * sim::kNsPerUs);
    ASSERT_TRUE(due());
    fabric_->PullCable(ce, 1);
    ASSERT_TRUE(RunUntilRunEnded());
    const View v = Look();
    EXPECT_NE(v.ce1, ELEMENT_STATE_ACTIVE);
    EXPECT_EQ(v.flags & SCP_PROTOCOL_CE_SYNCH, 0u);
    EXPECT_EQ(v.resumes, 1u);
    EXPECT_EQ(Events("IOP1", 0x47D40062).size(), 0u);
    EXPECT_FALSE(iops_[0]->LastBugCheck().has_value());
    Stop();
}
INSTANTIATE_TEST_SUITE_P(Cases, OneIopSynchCableCut, ::testing::Values(1, 2),
                         [](const auto& info) { return info.param == 1 ? std::string("new_ce") : std::string("master"); });

// A send that IOP1's path to the CE refuses at that instant (0x87D20005), while the CE is still
// marked up, as a cable cut just before it would: the CE's silence, reported and taken through its
// failure path, never a stop of the IOP. The test puts itself before the ZIC transport's send.
struct Refusal : platform::ImageData {
    ULONG node = 0;
    ULONG code = 0;
    TransportSendRoutine send = nullptr;
    ULONG refused = 0;
};
Refusal& TheRefusal() { return platform::CurrentImageData<Refusal>(); }
NTSTATUS RefusingSend(PVOID context, IopPacketDescriptor* packet) {
    Refusal& r = TheRefusal();
    const auto* body = static_cast<const std::uint8_t*>(packet->data1.buffer);
    if (r.refused == 0 && packet->node == r.node && packet->header.length >= 8 && wire::LoadU32(body + 4) == r.code) {
        ++r.refused;
        return STATUS_VLX_IOPX_PATH_DOWN;
    }
    return r.send(context, packet);
}

struct RefusalCase {
    const char* name;
    ULONG ce;
    ULONG code;
    ULONG parameter;  // of the report against the CE
    bool ce2Removed;
};
class OneIopSynchRefusedSend : public OneIopSynch, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(OneIopSynchRefusedSend, IsTheSilenceOfTheCeBehindIt) {
    const RefusalCase& c = GetParam();
    Build();
    ASSERT_NO_FATAL_FAILURE(BootThenReady());
    Spawn(*iops_[0], 8, [&] {
        Refusal& r = TheRefusal();
        r.node = c.ce;
        r.code = c.code;
        for (RouteEntry& route : Iopx().routes) {
            if (route.node != ELEMENT_ID_CE1 && route.node != ELEMENT_ID_CE2) continue;
            r.send = route.send;
            route.send = RefusingSend;
        }
    });
    RunFor(sim::kNsPerMs);
    ASSERT_NO_FATAL_FAILURE(StartSynch());
    const auto found = [&] {
        bool seen = false;
        for (const auto& r : Reported()) seen = seen || (r.target == c.ce && r.word1 == 0xC7D4005E && r.word2 == c.parameter);
        return seen;
    };
    ASSERT_TRUE(RunUntilRunEnded([&] { return found() && (!c.ce2Removed || Look().ce2 != ELEMENT_STATE_ACTIVE); }));
    const View v = Look();
    auto refused = std::make_shared<ULONG>(0);
    Spawn(*iops_[0], 8, [refused] { *refused = TheRefusal().refused; });
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(*refused, 1u);
    EXPECT_TRUE(found());
    EXPECT_NE(v.ce1, ELEMENT_STATE_ACTIVE);
    EXPECT_EQ(v.ce2 == ELEMENT_STATE_ACTIVE, !c.ce2Removed);
    EXPECT_EQ(v.flags & SCP_PROTOCOL_CE_SYNCH, 0u);
    EXPECT_EQ(v.resumes, 1u);
    EXPECT_EQ(Events("IOP1", 0x47D40062).size(), 0u);
    EXPECT_FALSE(iops_[0]->LastBugCheck().has_value());
    Stop();
}
const RefusalCase kRefusals[] = {
    {"master_start", ELEMENT_ID_CE2, 10, 8, true},
    {"master_resume", ELEMENT_ID_CE2, 11, 8, true},
    {"new_ce_request", ELEMENT_ID_CE1, 8, 5, false},
    {"new_ce_resume", ELEMENT_ID_CE1, 11, 5, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, OneIopSynchRefusedSend, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
