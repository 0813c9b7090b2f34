// The operator's element control and the shutdowns on the default system, with both IOPs Active
// and the CE pair running: what each IOP, each card and each CE shows once a request has gone
// through.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "include/fherr.h"
#include "include/ids.h"
#include "include/syserr.h"
#include "include/wire.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/zic/card.h"
#include "platform/zic/fabric.h"
#include "sim/runner/options.h"
#include "sim/runner/system_folder.h"
#include "sim/runner/tests/system_fixture.h"
#include "sim/runner/vsm_service_seam.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpremove.h"
#include "src/mon/tests/fh_hrl_test.h"
#include "src/mon/vsm/vsmelem.h"
#include "tests/support/world_fixture.h"

namespace {

constexpr const char* kScpKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\SCP";
// The receive path of a record that CE1 sent: the CE itself.
constexpr USHORT kHalResetPath = 1;

class RunnerElementControl : public vlxtest::SystemFixture {
protected:
    // The default system as vlxsim starts it, run until both IOPs are Active and hold the CE pair
    // Active.
    // `ceModelLine`, when given, is added to both CEs' ce-model.txt.
    void StartRunning(const std::string& ceModelLine = "") {
        std::string error;
        folder_ = dir() / "sys";
        ASSERT_TRUE(vlxsim::MakeDefaultSystem(folder_, error, vlxsim::CeTransport::Scripted)) << error;
        if (!ceModelLine.empty()) {
            for (const char* ce : {"CE1", "CE2"}) {
                std::ofstream(folder_ / ce / "ce-model.txt", std::ios::app) << ceModelLine << "\n";
            }
        }
        StartAsVlxsim();
        ASSERT_TRUE(RunUntil([&] {
            for (const char* iop : {"IOP1", "IOP2"}) {
                for (ULONG e : {ELEMENT_ID_IOP1, ELEMENT_ID_IOP2}) if (State(iop, e) != IOP_STATE_ACTIVE) return false;
                for (ULONG e : {ELEMENT_ID_CE1, ELEMENT_ID_CE2}) if (State(iop, e) != CE_STATE_ACTIVE) return false;
            }
            return true;
        }, 60 * sim::kNsPerSec));
        for (const char* iop : {"IOP1", "IOP2"}) {
            for (ULONG e : {ELEMENT_ID_IOP1, ELEMENT_ID_IOP2}) ASSERT_EQ(State(iop, e), IOP_STATE_ACTIVE) << iop;
            for (ULONG e : {ELEMENT_ID_CE1, ELEMENT_ID_CE2}) ASSERT_EQ(State(iop, e), CE_STATE_ACTIVE) << iop;
        }
    }
    // The time `ns` from now as an action's time.
    std::string In(sim::TimeNs ns) { return std::to_string(Now() + ns) + "ns"; }
    // The operator's "--at TIME:request=...:IOPn", scheduled as vlxsim schedules it.
    void Request(const std::string& at, const std::string& what, const std::string& iop) {
        std::vector<vlxsim::Action> actions(1);
        std::string error;
        ASSERT_TRUE(vlxsim::ParseAction(at, what, iop, actions[0], error)) << error;
        vlxsim::ScheduleRequestActions(world(), actions);
    }
    // The first timeline line holding `text`, or -1.
    long Line(const std::string& text, std::size_t from = 0) {
        const auto& t = world().Timeline();
        for (std::size_t i = from; i < t.size(); ++i) {
            if ((t[i].machine + "  " + t[i].text).find(text) != std::string::npos) return static_cast<long>(i);
        }
        return -1;
    }
    ULONG State(const std::string& iop, ULONG element) {
        auto s = std::make_shared<ULONG>(0);
        Spawn(*world().FindMachine(iop), 8, [s, element] { *s = Mon_StateOf(element); });
        RunFor(sim::kNsPerMs);
        return *s;
    }
    template <typename F>
    void On(const std::string& iop, F&& f) {
        Spawn(*world().FindMachine(iop), 8, std::forward<F>(f));
        RunFor(sim::kNsPerMs);
    }
    std::vector<platform::EventLogRecord> Events(const std::string& iop, ULONG code) {
        platform::EventLogFileContents log;
        std::string error;
        std::vector<platform::EventLogRecord> found;
        if (platform::ReadEventLogFile(folder_ / iop / "eventlog" / "System.evt", log, error) < 0) return found;
        for (const auto& r : log.records) {
            if (r.eventId == code) found.push_back(r);
        }
        return found;
    }
    // IOP2 shut down from IOP1 with the CEs running (CE1 first disabled when `ce1Out`).
    void ShutDownIop2(bool ce1Out) {
        StartRunning();
        if (ce1Out) {
            Request(In(sim::kNsPerSec), "request=102,flags=0x10,phy=1", "IOP1");
            ASSERT_TRUE(RunUntil([&] { return Line("IOP1  reply to request 102 on IOP1") >= 0; }, 10 * sim::kNsPerSec));
            ASSERT_EQ(State("IOP1", ELEMENT_ID_CE1), CE_STATE_DISABLED);
        }
        const std::uint64_t relayed1 = fabric_->CeCard(1)->counters().relayed;
        const std::uint64_t relayed2 = fabric_->CeCard(2)->counters().relayed;
        ULONG frozenBefore = 0;
        On("IOP1", [&] { frozenBefore = VsmElement().frozenRemovals; });
        Request(In(sim::kNsPerSec), "request=181001,flags=0x40,phy=18", "IOP1");
        ASSERT_TRUE(RunUntil([&] {
            return Line("IOP1  reply to request 181001 on IOP1") >= 0 && !Events("IOP2", 0x47D40010).empty() &&
                   !Events("IOP2", 0x87D4001A).empty();
        }, 10 * sim::kNsPerSec));

        EXPECT_GE(Line("IOP1  reply to request 181001 on IOP1: response 0x00000000"), 0);
        VsmElementState v1;
        On("IOP1", [&] { v1 = VsmElement(); });
        EXPECT_EQ(v1.frozenRemovals, frozenBefore + 1);
        EXPECT_EQ(v1.peerRemovals, 0u);
        EXPECT_EQ(fabric_->CeCard(1)->counters().relayed > relayed1, !ce1Out);
        EXPECT_EQ(fabric_->CeCard(2)->counters().relayed > relayed2, ce1Out);
        EXPECT_FALSE(fabric_->IopCard(1)->Freeze().frozen);
        EXPECT_NE(State("IOP1", ELEMENT_ID_IOP2), IOP_STATE_ACTIVE);
        EXPECT_EQ(State("IOP1", ELEMENT_ID_IOP1), IOP_STATE_ACTIVE);
        EXPECT_EQ(State("IOP1", ce1Out ? ELEMENT_ID_CE2 : ELEMENT_ID_CE1), CE_STATE_ACTIVE);
        EXPECT_EQ(Events("IOP2", 0x47D40010).size(), 1u);  // IOP2 removed itself
        EXPECT_EQ(Events("IOP2", 0x87D4001A).size(), 1u);  // and asked to be restarted
        EXPECT_EQ(Events("IOP1", 0x87D40046).size(), 0u);  // not echoed
        EXPECT_FALSE(world().FindMachine("IOP1")->LastBugCheck().has_value());
    }
    // The records of an IOP's fault-handler history that hold a report `id` from receive path
    // `path`: the peer's synchronisation request and the agreement's messages that come with such
    // a report are not counted.
    std::size_t HistoryRecordsWith(const std::string& iop, USHORT id, USHORT path) {
        const montest::HrlFileSeen f =
            montest::ReadHrlFile(folder_ / iop / "Windows" / "System32" / "Config" / "VlxFh.hrl");
        EXPECT_TRUE(f.valid) << f.error;
        std::size_t n = 0;
        for (const montest::HrlRecordSeen& r : f.records) {
            bool report = false;
            for (std::size_t at = 0; at + 32 <= r.data.size();) {
                const std::uint32_t total = wire::LoadU32(&r.data[at]);
                if (total < 32 || at + total > r.data.size()) break;
                report |= wire::LoadU16(&r.data[at + 4]) == id && wire::LoadU16(&r.data[at + 6]) == path;
                at += total;
            }
            n += report;
        }
        return n;
    }
    // IOP1's own CE communication failure reports (280 from its own receive path).
    std::size_t CeSilenceReports() { return HistoryRecordsWith("IOP1", FHERR_CE_COMM_FAIL, 4); }
    std::string DebugLog(const std::string& machine) {
        std::ifstream in(folder_ / machine / "debug.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// Disabling CE2 while the pair runs on both IOPs: IOP1 freezes the CE links, sends the removal
// through CE2's own port, and CE2's card relays it to both Active IOPs; IOP2 removes CE2 on the
// relayed message and IOP1 on its echo, both with reason 3 and without asking the peer; the
// freeze is released and CE1 runs on alone.
TEST_F(RunnerElementControl, ACeDisabledWhileThePairRunsIsRemovedOnBothIopsThroughItsCard) {
    StartRunning();
    ULONG freezesBefore = 0, resetsBefore[2] = {};
    On("IOP1", [&] { freezesBefore = ScpRemoval().deepFreezes; });
    const std::uint64_t relayedBefore = fabric_->CeCard(2)->counters().relayed;
    for (int i = 0; i < 2; ++i) On(i == 0 ? "IOP1" : "IOP2", [&, i] { resetsBefore[i] = ScpRemoval().ceResetsSent; });

    Request(In(sim::kNsPerSec), "request=102,flags=0x10,phy=2", "IOP1");
    ASSERT_TRUE(RunUntil([&] {
        if (Line("IOP1  reply to request 102 on IOP1") < 0) return false;
        for (const char* iop : {"IOP1", "IOP2"}) {
            if (Events(iop, 0x47D4000E).empty() || Events(iop, 0x87D40026).empty()) return false;
        }
        return true;
    }, 10 * sim::kNsPerSec));

    EXPECT_GE(Line("IOP1  reply to request 102 on IOP1: response 0x00000000"), 0);
    VsmElementState v1;
    ULONG freezes = 0, takeover[2] = {}, resets[2] = {};
    On("IOP1", [&] {
        v1 = VsmElement();
        freezes = ScpRemoval().deepFreezes;
    });
    EXPECT_EQ(v1.frozenRemovals, 1u);
    EXPECT_EQ(v1.peerRemovals, 0u);  // the relay, not the management service, told IOP2
    EXPECT_EQ(freezes, freezesBefore + 1);
    EXPECT_FALSE(fabric_->IopCard(1)->Freeze().frozen);
    EXPECT_GT(fabric_->CeCard(2)->counters().relayed, relayedBefore);
    for (int i = 0; i < 2; ++i) {
        const std::string iop = i == 0 ? "IOP1" : "IOP2";
        On(iop, [&, i] {
            takeover[i] = Scp().block[SCPW_TakeoverIopId];
            resets[i] = ScpRemoval().ceResetsSent;
        });
        EXPECT_EQ(State(iop, ELEMENT_ID_CE2), CE_STATE_DISABLED) << iop;
        EXPECT_EQ(world().FindMachine(iop)->registry().GetDword(kScpKey, "CE2.state"), CE_STATE_DISABLED) << iop;
        EXPECT_EQ(State(iop, ELEMENT_ID_CE1), CE_STATE_ACTIVE) << iop;
        EXPECT_EQ(takeover[i], 0u) << iop;
        EXPECT_EQ(resets[i], resetsBefore[i] + 1) << iop;
        const auto removed = Events(iop, 0x47D4000E);
        ASSERT_EQ(removed.size(), 1u) << iop;
        EXPECT_EQ(Events(iop, 0x87D40026).size(), 1u) << iop;  // disabled
    }
    EXPECT_EQ(Events("IOP1", 0x87D40045).size(), 0u);  // not echoed
    // The relayed message carried the operator's reason to IOP2, which reset CE2 with it first.
    EXPECT_NE(DebugLog("CE2").find("rx CeReset code=19 port=2 reason=3"), std::string::npos);
    EXPECT_FALSE(world().FindMachine("IOP1")->LastBugCheck().has_value());
    EXPECT_FALSE(world().FindMachine("IOP2")->LastBugCheck().has_value());
}

// Shutting IOP2 down from IOP1 while the CEs run: the removal goes frozen through CE1's card, or
// through CE2's when CE1 is out of service; the card relays it to both IOPs, IOP2 removes itself
// and asks its service to restart it, and IOP1 goes on with the CEs.
TEST_F(RunnerElementControl, AnIopShutDownWhileTheCesRunIsRemovedThroughCe1sCard) { ShutDownIop2(false); }
TEST_F(RunnerElementControl, AnIopShutDownWithCe1OutOfServiceIsRemovedThroughCe2sCard) { ShutDownIop2(true); }

// Shutting IOP2 down from IOP1 while the CEs run, with IOP1's card armed to lose the next
// priority message it receives (the adapter fault insertion 182035, once): the removal goes frozen
// through CE1's card, which relays it to both IOPs, but its echo is lost at IOP1. IOP1 waits
// CeEchoSynchResponseTimer for it, then gives up: event 0x87D40046 (IOP1 removing IOP2; dump word
// 3: sent, not echoed), reply 0xC7D40044, and the freeze released, without removing IOP2 itself.
// IOP2 took its copy of the relay and went; IOP1 stays Active.
TEST_F(RunnerElementControl, AnIopRemovalWhoseEchoIsLostIsReportedAndTheFreezeReleased) {
    StartRunning();
    ULONG frozenBefore = 0;
    On("IOP1", [&] { frozenBefore = VsmElement().frozenRemovals; });
    const std::string at = In(sim::kNsPerSec);
    Request(at, "request=182035,flags=0x200,log=24", "IOP1");
    Request(at, "request=181001,flags=0x40,phy=18", "IOP1");
    ASSERT_TRUE(RunUntil([&] { return fabric_->IopCard(1)->Freeze().frozen; }, 10 * sim::kNsPerSec));
    // The echo's wait is the point: half a second on, IOP1 still waits for it.
    RunFor(500 * sim::kNsPerMs);
    EXPECT_TRUE(fabric_->IopCard(1)->Freeze().frozen);  // still waiting for the echo
    EXPECT_LT(Line("IOP1  reply to request 181001"), 0);
    ASSERT_TRUE(RunUntil([&] {
        return Line("IOP1  reply to request 181001") >= 0 && !fabric_->IopCard(1)->Freeze().frozen &&
               !Events("IOP1", 0x87D40046).empty() && !Events("IOP2", 0x47D40010).empty();
    }, 10 * sim::kNsPerSec));

    EXPECT_GE(Line("IOP1  reply to request 181001 on IOP1: response 0xC7D40044"), 0);
    const auto lost = Events("IOP1", 0x87D40046);
    ASSERT_EQ(lost.size(), 1u);
    ASSERT_EQ(lost[0].strings.size(), 3u);
    EXPECT_EQ(lost[0].strings[1], u"1");  // this IOP
    EXPECT_EQ(lost[0].strings[2], u"2");  // the IOP it tried to remove
    ASSERT_GE(lost[0].data.size(), 4u);
    // The event's one dump word ends its data: 3, the message was sent and not echoed.
    EXPECT_EQ(wire::LoadU32(&lost[0].data[lost[0].data.size() - 4]), 3u);
    VsmElementState v1;
    On("IOP1", [&] { v1 = VsmElement(); });
    EXPECT_EQ(v1.frozenRemovals, frozenBefore + 1);
    EXPECT_FALSE(fabric_->IopCard(1)->Freeze().frozen);
    EXPECT_EQ(State("IOP1", ELEMENT_ID_IOP1), IOP_STATE_ACTIVE);
    // IOP2 removed itself on the relayed message.
    EXPECT_EQ(Events("IOP2", 0x47D40010).size(), 1u);
    EXPECT_FALSE(world().FindMachine("IOP1")->LastBugCheck().has_value());
}

// IOP2, not yet Active while it joins (at 4 s on the default system), asked to shut IOP1 down:
// with no CE Active nothing can be frozen, so IOP2 asks IOP1 through the management path, and
// IOP1, the Active IOP, refuses to be removed by an IOP that is not Active (0x87D40082). IOP2
// reports the refusal (event and reply 0x87D40082) and removes nothing; IOP1 stays and IOP2 joins
// it.
TEST_F(RunnerElementControl, TheActiveIopRefusesRemovalByAnIopThatIsNotActive) {
    std::string error;
    folder_ = dir() / "sys";
    ASSERT_TRUE(vlxsim::MakeDefaultSystem(folder_, error, vlxsim::CeTransport::Scripted)) << error;
    StartAsVlxsim();
    Request("4s", "request=181001,flags=0x40,phy=17", "IOP2");
    RunFor(4 * sim::kNsPerSec);  // the request's time is the point: it finds IOP2 joining
    ASSERT_NE(State("IOP2", ELEMENT_ID_IOP2), IOP_STATE_ACTIVE);  // the request finds IOP2 joining
    ASSERT_TRUE(RunUntil([&] {
        if (Line("IOP2  reply to request 181001 on IOP2") < 0 || Events("IOP2", 0x87D40082).empty()) return false;
        for (const char* iop : {"IOP1", "IOP2"}) {
            for (ULONG e : {ELEMENT_ID_IOP1, ELEMENT_ID_IOP2}) if (State(iop, e) != IOP_STATE_ACTIVE) return false;
        }
        return true;
    }, 30 * sim::kNsPerSec));

    EXPECT_GE(Line("IOP2  reply to request 181001 on IOP2: response 0x87D40082"), 0);
    const auto refused = Events("IOP2", 0x87D40082);
    ASSERT_EQ(refused.size(), 1u);
    ASSERT_EQ(refused[0].strings.size(), 2u);
    EXPECT_EQ(refused[0].strings[1], u"1");  // the IOP it asked to remove
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_TRUE(Events(iop, 0x47D40010).empty()) << iop;  // no IOP removed
        for (ULONG e : {ELEMENT_ID_IOP1, ELEMENT_ID_IOP2}) EXPECT_EQ(State(iop, e), IOP_STATE_ACTIVE) << iop;
        EXPECT_TRUE(world().FindMachine(iop)->IsRunning()) << iop;
    }
}

// The CE operating system shut down while the pair runs on both IOPs (181030): the CEs' service
// is asked (0x87D40063) and stops the pair, which says so with codes 2 and 56; the active IOP
// removes one CE of the pair at code 56. A second later each CE's HAL reports its reset
// (HAL_RESET, reset kind 2) and restarts the CE; the removed CE's links are offline by then, and
// the other CE's report is a CE operating-system shutdown event to both fault handlers, which
// remove that CE without counting it against it. With no CE left the shutdown is complete
// (0x87D40019) and the request ends (0x47D4006D), long before the pair's silence would be
// reported. The restarted CEs report themselves ready after RestartTime, and the IOPs boot them
// again.
TEST_F(RunnerElementControl, ACeOperatingSystemShutdownRemovesBothCesOfThePair) {
    StartRunning();
    const std::size_t silencesBefore = CeSilenceReports();
    Request(In(sim::kNsPerSec), "request=181030,flags=0", "IOP1");
    // Until the request has ended and both fault handlers hold CE1's HAL reset, before the
    // restarted CEs power on (each history read again whenever its IOP announces a written event).
    std::size_t written[2] = {0, 0};
    bool holdsReset[2] = {false, false};
    ASSERT_TRUE(RunUntil([&] {
        for (int i = 0; i < 2; ++i) {
            const std::string iop = i == 0 ? "IOP1" : "IOP2";
            std::size_t w = 0;
            for (const auto& t : world().Timeline()) w += t.machine == iop && t.text.rfind("event 0x47E6000E", 0) == 0;
            if (!holdsReset[i] && w != written[i]) {
                written[i] = w;
                holdsReset[i] = HistoryRecordsWith(iop, HAL_RESET, kHalResetPath) != 0;
            }
        }
        if (!holdsReset[0] || !holdsReset[1] || Line("IOP1  event 0x47D4006D") < 0) return false;
        for (const char* iop : {"IOP1", "IOP2"}) {
            if (Events(iop, 0x87D40079).empty() || Events(iop, 0x87D40019).empty()) return false;
        }
        return true;
    }, 10 * sim::kNsPerSec));
    const long asked = Line("IOP1  event 0x87D40063");
    ASSERT_GE(Line("IOP1  event 0x47D4006B"), 0);
    ASSERT_GE(asked, 0);
    for (const char* ce : {"CE1", "CE2"}) {
        const long stopped = Line(std::string(ce) + "  CE operating system: shut down by its system-management service", asked);
        EXPECT_GE(stopped, 0) << ce;
        const long reset = Line(std::string(ce) + "  CE operating system: its HAL reset the CE", stopped);
        EXPECT_GT(reset, stopped) << ce;
        EXPECT_GT(Line(std::string(ce) + "  ZIC firmware: restarts: its HAL reset the CE", reset), reset) << ce;
        const std::string log = DebugLog(ce);
        EXPECT_NE(log.find("tx CeOsShutdown code=2 port=1 kind=2"), std::string::npos) << ce;
        EXPECT_NE(log.find("tx CeOsStopped code=56"), std::string::npos) << ce;
        EXPECT_NE(log.find("tx HalReset syserr kind=42 reset=2 ports=3"), std::string::npos) << ce;
    }
    EXPECT_EQ(Events("IOP1", 0x87D4007A).size(), 1u);  // one CE of the pair removed at code 56
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_EQ(Events(iop, 0x87D40079).size(), 1u) << iop;  // the CE operating system stopped
        EXPECT_EQ(Events(iop, 0x87D40019).size(), 1u) << iop;  // its shutdown (kind 2) complete
        EXPECT_EQ(Events(iop, 0xC7D40081).size() + Events(iop, 0xC7D4007F).size(), 0u) << iop;
        for (ULONG ce : {ELEMENT_ID_CE1, ELEMENT_ID_CE2}) {
            // Removed, not Faulted: a shutdown event counts no callout.
            EXPECT_EQ(State(iop, ce), CE_STATE_OFFLINE) << iop << " CE" << ce;
        }
        // CE1's HAL reset is in each fault handler's history (CE2's links were offline by then).
        EXPECT_GE(HistoryRecordsWith(iop, HAL_RESET, kHalResetPath), 1u) << iop;
    }
    const long complete = Line("IOP1  event 0x87D40019");
    EXPECT_GT(Line("IOP1  event 0x47D4006D"), complete);
    EXPECT_EQ(Events("IOP1", 0xC7D4006C).size(), 0u);  // the worker did not time out
    EXPECT_EQ(CeSilenceReports(), silencesBefore);

    ASSERT_TRUE(RunUntil([&] {
        for (const char* iop : {"IOP1", "IOP2"}) {
            for (ULONG ce : {ELEMENT_ID_CE1, ELEMENT_ID_CE2}) if (State(iop, ce) != CE_STATE_ACTIVE) return false;
        }
        return true;
    }, 60 * sim::kNsPerSec));
    for (const char* iop : {"IOP1", "IOP2"}) {
        for (ULONG ce : {ELEMENT_ID_CE1, ELEMENT_ID_CE2}) EXPECT_EQ(State(iop, ce), CE_STATE_ACTIVE) << iop << " CE" << ce;
    }
    EXPECT_FALSE(world().FindMachine("IOP1")->LastBugCheck().has_value());
    EXPECT_FALSE(world().FindMachine("IOP2")->LastBugCheck().has_value());
}

// A pair whose HAL sends no reset record after the shutdown (HalResetDelay=never) and stays
// stopped: only the CE removed at code 56 goes; the other's silence is noticed (the transport counts the pair's
// messages, so the watch sees the CEs talk up to their stop) and reported to the fault handler
// once CeDumpCeActivityTimer has passed.
TEST_F(RunnerElementControl, ACePairSilentAfterItsShutdownIsReported) {
    StartRunning("HalResetDelay=never");
    const std::size_t silencesBefore = CeSilenceReports();
    const sim::TimeNs requestAt = Now() + sim::kNsPerSec;
    Request(In(sim::kNsPerSec), "request=181030,flags=0", "IOP1");
    ASSERT_TRUE(RunUntil([&] {
        return Line("IOP1  event 0x87D40063") >= 0 && !Events("IOP1", 0x87D4007A).empty() &&
               !Events("IOP1", 0x87D40079).empty() && !Events("IOP2", 0x87D40079).empty();
    }, 10 * sim::kNsPerSec));
    // CeDumpCeActivityTimer (15 s) is the point: ten seconds after the request nothing is reported yet.
    if (Now() < requestAt + 10 * sim::kNsPerSec) RunFor(requestAt + 10 * sim::kNsPerSec - Now());
    ASSERT_GE(Line("IOP1  event 0x87D40063"), 0);
    EXPECT_EQ(DebugLog("CE1").find("tx HalReset"), std::string::npos);
    EXPECT_EQ(Events("IOP1", 0x87D4007A).size(), 1u);  // one CE of the pair removed
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_EQ(Events(iop, 0x87D40079).size(), 1u) << iop;  // the CE operating system stopped
        EXPECT_EQ(State(iop, ELEMENT_ID_CE2), CE_STATE_OFFLINE) << iop;
        EXPECT_EQ(State(iop, ELEMENT_ID_CE1), CE_STATE_ACTIVE) << iop;
    }
    EXPECT_EQ(Events("IOP1", 0x47D4006D).size(), 0u);  // the worker still waits
    EXPECT_EQ(CeSilenceReports(), silencesBefore);     // not before CeDumpCeActivityTimer
    // (The history read again whenever IOP1 announces a written event.)
    std::size_t written = 0, silences = silencesBefore;
    ASSERT_TRUE(RunUntil([&] {
        std::size_t w = 0;
        for (const auto& t : world().Timeline()) w += t.machine == "IOP1" && t.text.rfind("event 0x47E6000E", 0) == 0;
        if (w != written) written = w, silences = CeSilenceReports();
        return silences > silencesBefore;
    }, 30 * sim::kNsPerSec));
    EXPECT_EQ(CeSilenceReports(), silencesBefore + 1);
}

// The whole system shut down with the CE operating system up (181029: the IOPs restart; 181040:
// they power off), asked of `iop`: first the CE operating system goes down as above, then the
// shutdown worker removes the peer IOP's tuple and last its own (the CEs are already out, so only
// the IOPs), each IOP asks its service to stop it, and the service restarts it or powers it off.
// Restarted IOPs boot the restarted CEs again.
struct WholeShutdownCase {
    const char* request;
    const char* iop;
    bool restart;
};

class RunnerWholeShutdown : public RunnerElementControl, public ::testing::WithParamInterface<WholeShutdownCase> {};

TEST_P(RunnerWholeShutdown, TheCeOperatingSystemGoesDownThenThePeerTupleThenTheOwn) {
    const WholeShutdownCase& c = GetParam();
    const std::string own = c.iop;
    const std::string peer = own == "IOP1" ? "IOP2" : "IOP1";
    StartRunning();
    Request(In(sim::kNsPerSec), std::string("request=") + c.request + ",flags=0", own);
    // Read before the IOPs stop: both CEs removed, neither Faulted.
    ASSERT_TRUE(RunUntil([&] {
        for (const std::string& iop : {own, peer}) {
            for (ULONG ce : {ELEMENT_ID_CE1, ELEMENT_ID_CE2}) if (State(iop, ce) != CE_STATE_OFFLINE) return false;
        }
        return true;
    }, 10 * sim::kNsPerSec));
    for (const std::string& iop : {own, peer}) {
        for (ULONG ce : {ELEMENT_ID_CE1, ELEMENT_ID_CE2}) EXPECT_EQ(State(iop, ce), CE_STATE_OFFLINE) << iop;
    }
    const std::string stoppedLine =
        c.restart ? "restarted by its system-management service" : "powered off by its system-management service";
    ASSERT_TRUE(RunUntil([&] {
        for (const std::string& iop : {own, peer}) {
            if (Line(iop + "  " + stoppedLine) < 0 || world().FindMachine(iop)->IsRunning() != c.restart) return false;
        }
        return true;
    }, 20 * sim::kNsPerSec));

    const long requested = Line(own + "  event 0x47D40068");
    ASSERT_GE(requested, 0);
    const long asked = Line(own + "  event 0x87D40063", requested);
    ASSERT_GE(asked, 0);
    const long ceOsDown = Line(own + "  event 0x87D40019", asked);
    ASSERT_GE(ceOsDown, 0);
    // The removals on the IOP that was asked: the peer first, then itself.
    const std::string removed = own + "  event 0x47D40010 STATUS_VLX_SCP_IOP_REMOVED from VlxEvtP: \"" + own + ".VlxMon\", ";
    const long peerOut = Line(removed + "\"" + peer.substr(3) + "\"", ceOsDown);
    const long ownOut = Line(removed + "\"" + own.substr(3) + "\"", ceOsDown);
    ASSERT_GE(peerOut, 0);
    EXPECT_GT(ownOut, peerOut);
    EXPECT_GT(Line(own + "  event 0x47D4006A", ownOut), ownOut);
    EXPECT_LT(Line(own + "  event 0xC7D40069"), 0);
    const std::string stopEvent = c.restart ? "event 0x87D4001A" : "event 0x87D400AE";
    const std::string stopped =
        c.restart ? "restarted by its system-management service" : "powered off by its system-management service";
    for (const std::string& iop : {own, peer}) {
        EXPECT_GT(Line(iop + "  " + stopEvent, ceOsDown), 0) << iop;
        EXPECT_GT(Line(iop + "  " + stopped, ceOsDown), 0) << iop;
        EXPECT_EQ(world().FindMachine(iop)->IsRunning(), c.restart) << iop;
        EXPECT_FALSE(world().FindMachine(iop)->LastBugCheck().has_value()) << iop;
    }
    if (!c.restart) return;
    ASSERT_TRUE(RunUntil([&] {
        for (const std::string& iop : {own, peer}) {
            for (ULONG e : {ELEMENT_ID_IOP1, ELEMENT_ID_IOP2}) if (State(iop, e) != IOP_STATE_ACTIVE) return false;
            for (ULONG ce : {ELEMENT_ID_CE1, ELEMENT_ID_CE2}) if (State(iop, ce) != CE_STATE_ACTIVE) return false;
        }
        return true;
    }, 60 * sim::kNsPerSec));
    for (const std::string& iop : {own, peer}) {
        for (ULONG e : {ELEMENT_ID_IOP1, ELEMENT_ID_IOP2}) EXPECT_EQ(State(iop, e), IOP_STATE_ACTIVE) << iop;
        for (ULONG ce : {ELEMENT_ID_CE1, ELEMENT_ID_CE2}) EXPECT_EQ(State(iop, ce), CE_STATE_ACTIVE) << iop;
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, RunnerWholeShutdown,
                         ::testing::Values(WholeShutdownCase{"181029", "IOP1", true},
                                           WholeShutdownCase{"181029", "IOP2", true},
                                           WholeShutdownCase{"181040", "IOP1", false}),
                         [](const ::testing::TestParamInfo<WholeShutdownCase>& i) {
                             return std::string(i.param.request) + "On" + i.param.iop;
                         });

}  // namespace
