// The operator's element control and the shutdowns on the default system, with both IOPs Active
// and the CE pair running: what each IOP, each card and each CE shows once a request has gone
// through.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "include/fherr.h"
#include "include/ids.h"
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

class RunnerElementControl : public vlxtest::SystemFixture {
protected:
    // The default system as vlxsim starts it, run until both IOPs are Active and hold the CE pair
    // Active.
    void StartRunning() {
        std::string error;
        folder_ = dir() / "sys";
        ASSERT_TRUE(vlxsim::MakeDefaultSystem(folder_, error)) << error;
        StartAsVlxsim();
        RunFor(22 * sim::kNsPerSec);
        for (const char* iop : {"IOP1", "IOP2"}) {
            for (ULONG e : {ELEMENT_ID_IOP1, ELEMENT_ID_IOP2}) ASSERT_EQ(State(iop, e), IOP_STATE_ACTIVE) << iop;
            for (ULONG e : {ELEMENT_ID_CE1, ELEMENT_ID_CE2}) ASSERT_EQ(State(iop, e), CE_STATE_ACTIVE) << iop;
        }
    }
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
        ULONG s = 0;
        Spawn(*world().FindMachine(iop), 8, [&] { s = Mon_StateOf(element); });
        RunFor(sim::kNsPerMs);
        return s;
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
            Request("23s", "request=102,flags=0x10,phy=1", "IOP1");
            RunFor(2 * sim::kNsPerSec);
            ASSERT_EQ(State("IOP1", ELEMENT_ID_CE1), CE_STATE_DISABLED);
        }
        const std::uint64_t relayed1 = fabric_->CeCard(1)->counters().relayed;
        const std::uint64_t relayed2 = fabric_->CeCard(2)->counters().relayed;
        ULONG frozenBefore = 0;
        On("IOP1", [&] { frozenBefore = VsmElement().frozenRemovals; });
        Request("25s", "request=181001,flags=0x40,phy=18", "IOP1");
        RunFor(26500 * sim::kNsPerMs - world().Now());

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
    // The records of IOP1's fault-handler history that hold its own CE communication failure
    // report (280 from its own receive path): the peer's synchronisation request and the
    // agreement's messages that come with such a report are not counted.
    std::size_t CeSilenceReports() {
        const montest::HrlFileSeen f =
            montest::ReadHrlFile(folder_ / "IOP1" / "Windows" / "System32" / "Config" / "VlxFh.hrl");
        EXPECT_TRUE(f.valid) << f.error;
        std::size_t n = 0;
        for (const montest::HrlRecordSeen& r : f.records) {
            bool report = false;
            for (std::size_t at = 0; at + 32 <= r.data.size();) {
                const std::uint32_t total = wire::LoadU32(&r.data[at]);
                if (total < 32 || at + total > r.data.size()) break;
                report |= wire::LoadU16(&r.data[at + 4]) == FHERR_CE_COMM_FAIL && wire::LoadU16(&r.data[at + 6]) == 4;
                at += total;
            }
            n += report;
        }
        return n;
    }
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

    Request("25s", "request=102,flags=0x10,phy=2", "IOP1");
    RunFor(6 * sim::kNsPerSec);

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

// The CE operating system shut down while the pair runs on both IOPs (181030): the CEs' service
// is asked (0x87D40063) and stops the pair, which says so with codes 2 and 56 and falls silent; the
// active IOP removes one CE of the pair, and the other's silence is noticed (the transport counts
// the pair's messages, so the watch sees the CEs talk up to their stop) and reported to the fault
// handler once CeDumpCeActivityTimer has passed.
TEST_F(RunnerElementControl, ACeOperatingSystemShutdownStopsThePairAndItsSilenceIsReported) {
    StartRunning();
    const std::size_t silencesBefore = CeSilenceReports();
    Request("25s", "request=181030,flags=0", "IOP1");
    RunFor(35 * sim::kNsPerSec - world().Now());
    const long asked = Line("IOP1  event 0x87D40063");
    ASSERT_GE(Line("IOP1  event 0x47D4006B"), 0);
    ASSERT_GE(asked, 0);
    for (const char* ce : {"CE1", "CE2"}) {
        EXPECT_GE(Line(std::string(ce) + "  CE operating system: shut down by its system-management service", asked), 0) << ce;
        const std::string log = DebugLog(ce);
        EXPECT_NE(log.find("tx CeOsShutdown code=2 port=1 kind=2"), std::string::npos) << ce;
        EXPECT_NE(log.find("tx CeOsStopped code=56"), std::string::npos) << ce;
    }
    EXPECT_EQ(Events("IOP1", 0x87D4007A).size(), 1u);  // one CE of the pair removed
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_EQ(Events(iop, 0x87D40079).size(), 1u) << iop;  // the CE operating system stopped
        EXPECT_EQ(State(iop, ELEMENT_ID_CE2), CE_STATE_OFFLINE) << iop;
    }
    EXPECT_EQ(CeSilenceReports(), silencesBefore);  // not before CeDumpCeActivityTimer
    RunFor(45 * sim::kNsPerSec - world().Now());
    EXPECT_EQ(CeSilenceReports(), silencesBefore + 1);
}

}  // namespace
