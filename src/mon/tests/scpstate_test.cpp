// The SCP control thread's state machine on simulated IOPs: how an IOP comes into service, the
// admission of the peer's requests that start runs, the status keep-alive, the active time stamp
// and the protocol threads the control thread starts. Each IOP gets the bench of test transports
// (scp_bench.h).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "include/zicx_service.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/iopx/iopxdg.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/scp/scpstate.h"
#include "src/mon/tests/fh_reports.h"
#include "src/mon/tests/mon_fixture.h"
#include "src/mon/tests/scp_bench.h"
#include "src/mon/tests/wire_transport.h"

namespace {

using montest::kMonitorKey;
using montest::kScpKey;
using namespace scpbench;

constexpr ULONG kBusy = static_cast<ULONG>(STATUS_VLX_SCP_PROTOCOL_BUSY);
constexpr ULONG kRefused = static_cast<ULONG>(STATUS_VLX_SCP_IOP_INIT_REFUSED);
constexpr ULONG kProtocolError = static_cast<ULONG>(STATUS_VLX_SCP_BAD_MANAGEMENT_MESSAGE);
constexpr ULONG kNotReached = static_cast<ULONG>(STATUS_VLX_SCP_PEER_IOP_NOT_REACHED);
constexpr ULONG kInvalidMessage = static_cast<ULONG>(STATUS_VLX_MON_INVALID_IOP_MESSAGE);

using montest::SetState;
using montest::StateOf;

class ScpStateMachineTest : public ScpBenchFixture {
protected:
    // Whether `holds`, run on `m`, answers true; for waits on what a machine holds.
    bool Holds(sim::Machine& m, std::function<bool()> holds) {
        auto answer = std::make_shared<bool>(false);
        Spawn(m, 8, [answer, holds = std::move(holds)] { *answer = holds(); });
        RunFor(sim::kNsPerMs);
        return *answer;
    }
};

// ---- Coming into service ------------------------------------------------------------------------

// A second IOP that starts while the first is Active: it goes Offline, Ready and Initializing
// and runs its initialisation in the initiating role, while the first takes its configuration
// message and answers in the answering role. The first stays Active; the newcomer ends
// Initialized with the first as the active IOP, then joins, and the first's merge takes it in:
// both end Active. The keep-alives carry each IOP's counters to the other.
TEST_F(ScpStateMachineTest, SecondIopJoinsAnActiveIop) {
    sim::Machine& iop1 = StartIop("IOP1", ELEMENT_ID_IOP1, 1, nullptr, nullptr, [] { TheBench().refusePaths = true; });
    On(iop1, [] {
        EXPECT_EQ(StateOf(ELEMENT_ID_IOP1), IOP_STATE_READY);
        EXPECT_EQ(StateOf(0x1112), LINK_STATE_OFFLINE);  // the peer's path refuses
        SetState(ELEMENT_ID_IOP1, IOP_STATE_ACTIVE);
        Bench& b = TheBench();
        b.peerName = "IOP2";
        b.refusePaths = false;
    }, 2 * kSecond);

    sim::Machine& iop2 = StartIop("IOP2", ELEMENT_ID_IOP2, 1, &iop1);
    // Until the newcomer's initialisation and join are over on both, keep-alives gone both ways
    // and the new states posted.
    ASSERT_TRUE(RunUntil([&] {
        return Holds(iop1, [] {
                   return ScpSm().threads[SCP_THREAD_IOP_INIT].runs != 0 && ScpSm().threads[SCP_THREAD_MERGE].runs != 0 &&
                          StateOf(ELEMENT_ID_IOP2) == IOP_STATE_ACTIVE && Scp_ProtocolFlags() == 0 &&
                          ScpSm().keepAlivesSent != 0 && ScpSm().keepAlivesReceived != 0;
               }) &&
               Holds(iop2, [] {
                   return ScpSm().threads[SCP_THREAD_IOP_INIT].ends != 0 && ScpSm().threads[SCP_THREAD_JOIN].ends != 0 &&
                          StateOf(ELEMENT_ID_IOP2) == IOP_STATE_ACTIVE && Scp_ProtocolFlags() == 0;
               }) &&
               Count("IOP1", 0x47D40002) >= 1 && Count("IOP2", 0x47D40002) >= 2;
    }, 20 * kSecond));

    On(iop1, [] {
        EXPECT_GE(Scp().activeLoopRuns, 1u);
        EXPECT_EQ(StateOf(ELEMENT_ID_IOP1), IOP_STATE_ACTIVE);
        EXPECT_EQ(Scp().activeIopId, ELEMENT_ID_IOP1);
        const ScpThreadRecord& init = ScpSm().threads[SCP_THREAD_IOP_INIT];
        EXPECT_EQ(init.runs, 1u);
        EXPECT_EQ(init.lastArgument, SCP_IOP_INIT_ANSWERING);
        EXPECT_EQ(Scp().block[SCPW_SavedOwnState], IOP_STATE_ACTIVE);
        EXPECT_EQ(Scp().block[SCPW_SavedPeerState], IOP_STATE_OFFLINE);
        // The newcomer's join request started the merge, which ran alone and took it in.
        const ScpThreadRecord& merge = ScpSm().threads[SCP_THREAD_MERGE];
        EXPECT_EQ(merge.runs, 1u);
        EXPECT_EQ(merge.flagsAtRun, SCP_PROTOCOL_JOIN_MERGE);  // exactly 0x2 while it runs
        EXPECT_EQ(StateOf(ELEMENT_ID_IOP2), IOP_STATE_ACTIVE);
        EXPECT_EQ(Scp_ProtocolFlags(), 0u);
        EXPECT_TRUE(SentWithCode(SCP_CODE_IOP_INIT_STATUS).empty());
        EXPECT_TRUE(SentWithCode(SCP_CODE_MERGE_STATUS).empty());
        // Keep-alives went both ways; IOP2's carried its counters.
        const ScpStateMachine& sm = ScpSm();
        EXPECT_GE(sm.keepAlivesSent, 1u);
        EXPECT_GE(sm.keepAlivesReceived, 1u);
        for (ULONG i = 0; i < 6; ++i) EXPECT_EQ(sm.peerCounters[i], (ELEMENT_ID_IOP2 << 8) + i);
    });
    On(iop2, [] {
        EXPECT_EQ(StateOf(0x1112), LINK_STATE_ACTIVE);
        const ScpThreadRecord& init = ScpSm().threads[SCP_THREAD_IOP_INIT];
        EXPECT_EQ(init.starts, 1u);
        EXPECT_EQ(init.runs, 1u);
        EXPECT_EQ(init.ends, 1u);
        EXPECT_EQ(init.lastArgument, SCP_IOP_INIT_INITIATING);
        EXPECT_EQ(init.lastPriority, 28);
        EXPECT_NE(init.flagsAtRun & SCP_PROTOCOL_IOP_INIT, 0u);
        EXPECT_EQ(Scp().block[SCPW_SavedOwnState], IOP_STATE_READY);
        EXPECT_EQ(Scp().block[SCPW_SavedPeerState], IOP_STATE_OFFLINE);
        // Initialized with the other IOP active, then Joining with the join thread, then Active.
        EXPECT_EQ(Scp().activeIopId, ELEMENT_ID_IOP1);
        EXPECT_EQ(StateOf(ELEMENT_ID_IOP1), IOP_STATE_ACTIVE);
        EXPECT_EQ(StateOf(ELEMENT_ID_IOP2), IOP_STATE_ACTIVE);
        const ScpThreadRecord& join = ScpSm().threads[SCP_THREAD_JOIN];
        EXPECT_EQ(join.runs, 1u);
        EXPECT_EQ(join.ends, 1u);
        EXPECT_EQ(join.flagsAtRun, SCP_PROTOCOL_JOIN_MERGE);
        EXPECT_EQ(Scp_ProtocolFlags(), 0u);
    }, kSecond);
    // Each IOP posted the newcomer's new state: Ready on the active IOP; Initialized and the
    // other Active on the newcomer.
    EXPECT_EQ(Count("IOP1", 0x47D40002), 1);
    EXPECT_EQ(Count("IOP2", 0x47D40002), 2);
    for (sim::Machine* m : {&iop1, &iop2}) EXPECT_FALSE(m->LastBugCheck().has_value()) << m->name();
}

// An IOP whose peer cannot be reached waits in Ready: IopInitInterval seconds after it became
// Ready it posts 0x87D40006 once, and goes on alone only with IopAutoStart set; a Faulted peer
// lets it go on alone at once.
TEST_F(ScpStateMachineTest, IopWithoutItsPeerWaitsOrGoesOnAlone) {
    struct Case {
        const char* name;
        ULONG autoStart;
        ULONG peerPersisted;  // IOP2.state
        bool alone;
        int events;
    };
    const Case cases[] = {
        {"IopAutoStart 0", 0, 3, false, 1},
        {"IopAutoStart 1", 1, 3, true, 1},
        {"peer Faulted", 0, 1, true, 0},
        {"peer Disabled", 0, 2, true, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "IOP" + std::to_string(++n);
        sim::Machine& iop = StartIop(name, ELEMENT_ID_IOP1, 1, nullptr, [&](platform::Registry& reg) {
            reg.SetDword(kScpKey, "IopAutoStart", c.autoStart);
            reg.SetDword(kScpKey, "IopInitInterval", 10);
            reg.SetDword(kScpKey, "IOP2.state", c.peerPersisted);
        }, [] { TheBench().refusePaths = true; });
        On(iop, [&] {
            EXPECT_EQ(StateOf(ELEMENT_ID_IOP1), IOP_STATE_READY) << c.name;
            EXPECT_EQ(Scp().activeLoopRuns != 0, c.peerPersisted != 3) << c.name;
        });
        RunFor(5 * kSecond);  // IopInitInterval (10 s) is the point: nothing before it, the report after it
        EXPECT_EQ(Count(name, kNotReached), 0) << c.name;  // not before the interval
        RunFor(30 * kSecond);
        EXPECT_EQ(Count(name, kNotReached), c.events) << c.name;
        if (c.events != 0) {
            const platform::EventLogRecord* event = Logged(name, kNotReached);
            ASSERT_NE(event, nullptr) << c.name;
            ASSERT_EQ(event->strings.size(), 2u) << c.name;
            EXPECT_EQ(event->strings[1], u"2") << c.name;
        }
        On(iop, [&] {
            EXPECT_EQ(StateOf(ELEMENT_ID_IOP1), IOP_STATE_READY) << c.name;
            EXPECT_EQ(Scp().activeLoopRuns != 0, c.alone) << c.name;
            EXPECT_EQ(ScpSm().threads[SCP_THREAD_IOP_INIT].starts, 0u) << c.name;
        });
        EXPECT_FALSE(iop.LastBugCheck().has_value()) << c.name;
        iop.PowerOff();
    }
}

// A one-IOP system comes into service without a peer: Ready, then Active, then the active loop.
// One that its persisted state holds Faulted stays so.
TEST_F(ScpStateMachineTest, OneIopSystemsGoActiveAtOnce) {
    for (ULONG ovixType : {0u, 18u}) {
        const std::string name = "IOP" + std::to_string(ovixType);
        sim::Machine& iop = StartIop(name, ELEMENT_ID_IOP1, ovixType, nullptr);
        On(iop, [&] {
            EXPECT_EQ(StateOf(ELEMENT_ID_IOP1), IOP_STATE_ACTIVE) << ovixType;
            EXPECT_EQ(Scp().stateStepRuns, 1u) << ovixType;
            EXPECT_EQ(Scp().activeLoopRuns, 1u) << ovixType;
            EXPECT_EQ(ScpSm().threads[SCP_THREAD_IOP_INIT].starts, 0u) << ovixType;
            EXPECT_TRUE(TheBench().sent.empty()) << ovixType;  // no peer: no keep-alive
        });
        EXPECT_FALSE(iop.LastBugCheck().has_value()) << ovixType;
        iop.PowerOff();
    }
    sim::Machine& faulted = StartIop("FAULTED", ELEMENT_ID_IOP1, 0, nullptr,
                                     [](platform::Registry& reg) { reg.SetDword(kScpKey, "IOP1.state", 1); });
    RunFor(5 * kSecond);  // the span is the point: a Faulted IOP opens no active loop however long it runs
    On(faulted, [] {
        EXPECT_EQ(StateOf(ELEMENT_ID_IOP1), IOP_STATE_FAULTED);
        EXPECT_EQ(Scp().activeLoopRuns, 0u);
    });
    EXPECT_FALSE(faulted.LastBugCheck().has_value());
}

// A Faulted IOP opens one initialisation run when the link to the peer comes up, and no second
// one after that run has put it back.
TEST_F(ScpStateMachineTest, FaultedIopOpensOneRun) {
    sim::Machine& iop = StartIop("IOP1", ELEMENT_ID_IOP1, 1, nullptr,
                                 [](platform::Registry& reg) { reg.SetDword(kScpKey, "IOP1.state", 1); });
    On(iop, [] {
        EXPECT_EQ(StateOf(ELEMENT_ID_IOP1), IOP_STATE_INITIALIZING);
        EXPECT_EQ(ScpSm().threads[SCP_THREAD_IOP_INIT].starts, 1u);
        EXPECT_EQ(Scp().block[SCPW_SavedOwnState], IOP_STATE_FAULTED);
        SetState(ELEMENT_ID_IOP1, IOP_STATE_FAULTED);  // the run failed
    }, 5 * kSecond);
    On(iop, [] {
        EXPECT_EQ(StateOf(ELEMENT_ID_IOP1), IOP_STATE_FAULTED);
        EXPECT_EQ(ScpSm().threads[SCP_THREAD_IOP_INIT].starts, 1u);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// ---- Admission of the peer's requests ---------------------------------------------------------------

// Each request arrives at IOP 17 (IopAutoInit 0, the peer IOP 18 held Offline unless said) in the
// states a case sets; the answer it sends, the peer's state afterwards, the thread it starts and
// the reports it makes are what the peer and the fault handler see. An admitted code 1 here is
// too short to be a configuration message: the run it starts ends at once in a protocol error,
// answered 0xC7EC0014, with the peer back in its saved state.
TEST_F(ScpStateMachineTest, PeerRequestsAreAdmittedAnsweredOrRefused) {
    enum Thread { NONE = -1 };
    struct Case {
        const char* name;
        std::vector<ULONG> words;  // from the code on
        ULONG ownState;
        ULONG peerState;
        ULONG flags;                            // protocol flags set before (cleared after)
        std::function<void()> setup;            // more state
        ULONG answerCode;                       // 0: none
        ULONG answerStatus;
        ULONG peerAfter;
        int thread;                             // ScpProtocolThread started, or NONE
        ULONG threadArgument;
        bool counted;                           // an invalid message counted
        bool reported;                          // a provider communication failure reported
        ULONG answerState = 0;                  // the state the answer carries, when not ownState
    };
    const auto ceState = [](ULONG ce, ULONG state) { return [=] { SetState(ce, state); }; };
    const Case cases[] = {
        {"code 1 to an active IOP", {1}, 9, 3, 0, nullptr, 2, kProtocolError, 3, SCP_THREAD_IOP_INIT, 2, false, false},
        {"code 1 to a Faulted IOP", {1}, 1, 3, 0, nullptr, 2, kProtocolError, 3, SCP_THREAD_IOP_INIT, 1, false, false,
         IOP_STATE_INITIALIZING},
        {"code 1 to a Ready IOP with IopAutoInit 0", {1}, 5, 3, 0, nullptr, 2, kRefused, 3, NONE, 0, false, false},
        {"code 1 while a CE boot runs", {1}, 9, 3, SCP_PROTOCOL_CE_BOOT, nullptr, 2, kBusy, 3, NONE, 0, false, false},
        {"code 1 soon after an IOP removal with CE1 active", {1}, 9, 1, 0,
         [] {
             SetState(ELEMENT_ID_CE1, 9);
             Scp_SetBlockTicks(SCPW_IopRemovalTime, Scp_TickNow());
         },
         2, kBusy, 1, NONE, 0, false, false},
        {"code 1 soon after an IOP removal with no CE active", {1}, 9, 1, 0,
         [] { Scp_SetBlockTicks(SCPW_IopRemovalTime, Scp_TickNow()); }, 2, kProtocolError, 1, SCP_THREAD_IOP_INIT, 2,
         false, false},
        {"code 1 soon after the CE operating system stopped", {1}, 9, 4, 0,
         [] { Scp_SetBlockTicks(SCPW_CeOsStopTime, Scp_TickNow()); }, 2, kBusy, 4, NONE, 0, false, false},
        {"code 1 from a peer in service", {1}, 9, 5, 0, nullptr, 0, 0, 5, NONE, 0, true, false},
        {"code 5 from a Ready peer", {5}, 9, 5, 0, nullptr, 0, 0, 8, SCP_THREAD_MERGE, 0, false, false},
        {"code 5 while another protocol runs", {5}, 9, 7, SCP_PROTOCOL_CE_REMOVAL, nullptr, 8, kBusy, 3, NONE, 0, false,
         false},
        {"code 5 from an Offline peer", {5}, 9, 3, 0, nullptr, 0, 0, 3, NONE, 0, true, false},
        {"code 19 for an Offline CE1 and a Ready CE2", {19, 3}, 9, 9, 0, ceState(ELEMENT_ID_CE2, 4), 0, 0, 9,
         SCP_THREAD_CE_BOOT, 0, false, false},
        {"code 19 for an active CE1", {19, 1}, 9, 9, 0, ceState(ELEMENT_ID_CE1, 9), 0, 0, 9, NONE, 0, false, true},
        {"code 19 for a Faulted CE2", {19, 2}, 9, 9, 0, ceState(ELEMENT_ID_CE2, 1), 0, 0, 9, NONE, 0, false, true},
        {"code 19 too short to name its CEs", {19}, 9, 9, 0, nullptr, 0, 0, 9, NONE, 0, false, true},
        {"code 36 for a Ready CE2", {36, 2}, 9, 9, 0, ceState(ELEMENT_ID_CE2, 4), 0, 0, 9, SCP_THREAD_CE_SYNCH, 0, false,
         false},
        {"code 36 while another protocol runs", {36, 2}, 9, 9, SCP_PROTOCOL_IOP_REMOVAL, nullptr, 0, 0, 9, NONE, 0, false,
         true},
        {"code 36 for a Booting CE1", {36, 1}, 9, 9, 0, ceState(ELEMENT_ID_CE1, 8), 0, 0, 9, NONE, 0, false, true},
        {"code 41 outside a run", {41}, 9, 9, 0, nullptr, 0, 0, 9, NONE, 0, false, false},
    };
    sim::Machine& iop = StartIop("IOP1", ELEMENT_ID_IOP1, 2, nullptr,
                                 [](platform::Registry& reg) { reg.SetDword(kScpKey, "IopAutoInit", 0); });
    for (const Case& c : cases) {
        ScpThreadRecord before[kScpProtocolThreadKinds];
        ULONG counted = 0, reports = 0;
        std::size_t sentBefore = 0;
        On(iop, [&] {
            counted = montest::ThresholdEvents(25, u"InvalidIopMessages");
            reports = montest::FhQueuedReports({FHERR_PROV_COMM_FAIL});
            std::copy(std::begin(ScpSm().threads), std::end(ScpSm().threads), before);
            for (ULONG ce : {ELEMENT_ID_CE1, ELEMENT_ID_CE2, ELEMENT_ID_CE3}) SetState(ce, 3);
            SetState(ELEMENT_ID_IOP1, c.ownState);
            SetState(ELEMENT_ID_IOP2, c.peerState);
            Scp_SetBlockTicks(SCPW_IopRemovalTime, 0);
            Scp_SetBlockTicks(SCPW_CeOsStopTime, 0);
            if (c.setup) c.setup();
            Scp_SetProtocolFlags(c.flags);
            sentBefore = TheBench().sent.size();
            ReceiveFromPeer(c.words);
        }, kSecond);
        if (c.thread == SCP_THREAD_MERGE) {
            // The merge waits for the joining IOP's next step; the peer leaving ends it.
            On(iop, [] {
                EXPECT_EQ(StateOf(ELEMENT_ID_IOP2), IOP_STATE_JOINING);
                SetState(ELEMENT_ID_IOP2, 3);
            }, 2 * kSecond);
            On(iop, [&] { SetState(ELEMENT_ID_IOP2, c.peerAfter); }, kSecond / 10);
        }
        if (c.thread == SCP_THREAD_CE_BOOT || c.thread == SCP_THREAD_CE_SYNCH) {
            // The boot and synchronisation runs take the peer's request as the peer's start of the
            // run and wait on for the peer; the peer leaving ends them, their protocol flag with it.
            On(iop, [] { SetState(ELEMENT_ID_IOP2, 3); }, 10 * kSecond);
            On(iop, [&] { SetState(ELEMENT_ID_IOP2, c.peerAfter); }, kSecond / 10);
        }
        On(iop, [&] {
            EXPECT_EQ(StateOf(ELEMENT_ID_IOP2), c.peerAfter) << c.name;
            std::vector<std::vector<std::uint8_t>> answers;
            const auto& sent = TheBench().sent;
            for (std::size_t i = sentBefore; i < sent.size(); ++i) {
                const ULONG code = Word(sent[i], 1);
                if (code == SCP_CODE_IOP_INIT_STATUS || code == SCP_CODE_MERGE_STATUS) answers.push_back(sent[i]);
            }
            ASSERT_EQ(answers.size(), c.answerCode != 0 ? 1u : 0u) << c.name;
            if (c.answerCode != 0) {
                const auto& body = answers[0];
                EXPECT_EQ(Word(body, 1), c.answerCode) << c.name;
                EXPECT_EQ(Word(body, 0), 0u) << c.name;
                EXPECT_EQ(Word(body, 2), ELEMENT_ID_IOP1) << c.name;
                EXPECT_EQ(Word(body, 3), c.answerState != 0 ? c.answerState : c.ownState) << c.name;
                EXPECT_EQ(Word(body, 4), c.answerStatus) << c.name;
                if (c.answerCode == SCP_CODE_MERGE_STATUS) {
                    ASSERT_EQ(body.size(), kScpMergeStatusBytes) << c.name;
                    EXPECT_EQ(Word(body, 5), 0u) << c.name;
                    EXPECT_EQ(body[24], 1u) << c.name;  // the joining IOP may try again by itself
                } else {
                    EXPECT_EQ(body.size(), kScpIopInitStatusBytes) << c.name;
                }
            }
            for (ULONG t = 0; t < kScpProtocolThreadKinds; ++t) {
                const bool started = static_cast<int>(t) == c.thread;
                EXPECT_EQ(ScpSm().threads[t].runs, before[t].runs + (started ? 1u : 0u)) << c.name << " thread " << t;
                if (started) {
                    EXPECT_EQ(ScpSm().threads[t].lastArgument, c.threadArgument) << c.name;
                    EXPECT_EQ(ScpSm().threads[t].lastPriority, 28) << c.name;
                }
            }
            // A started join run found the request queued for it (the other runs are real and take
            // it themselves; a merge is started without it).
            if (c.thread == SCP_THREAD_JOIN) {
                EXPECT_EQ(ScpSm().threads[c.thread].lastDrainedCode, c.words[0]) << c.name;
            }
            EXPECT_EQ(montest::ThresholdEvents(25, u"InvalidIopMessages"), counted + (c.counted ? 1u : 0u)) << c.name;
            EXPECT_EQ(montest::FhQueuedReports({FHERR_PROV_COMM_FAIL}), reports + (c.reported ? 1u : 0u)) << c.name;
            if (c.reported) {
                EXPECT_EQ(montest::LastProviderCommFailure().component, 25u) << c.name;
                EXPECT_EQ(montest::LastProviderCommFailure().iopId, ELEMENT_ID_IOP2) << c.name;
                EXPECT_EQ(montest::LastProviderCommFailure().status, STATUS_VLX_MON_INVALID_IOP_MESSAGE) << c.name;
                EXPECT_EQ(montest::LastProviderCommFailure().parameter, c.words[0]) << c.name;
            }
            EXPECT_EQ(Scp_ProtocolFlags() & ~c.flags, 0u) << c.name;  // no run left behind
            Scp_ClearProtocolFlags(c.flags);
        }, kSecond);
        ASSERT_FALSE(iop.LastBugCheck().has_value()) << c.name;
    }
    // The two stray requests posted the invalid-message event the operator sees.
    EXPECT_EQ(Count("IOP1", kInvalidMessage), 2);
}

// ---- Status keep-alive ----------------------------------------------------------------------------

// A keep-alive goes to the peer each interval with the ZIC transport's counters; one from the peer
// is recorded, and one that asks for a reply is answered at once. A send that finds no resources,
// a path that is down or counters the transport refuses costs that one keep-alive only.
TEST_F(ScpStateMachineTest, KeepAlivesCarryCountersAndSurviveResourceShortage) {
    sim::Machine& iop = StartIop("IOP1", ELEMENT_ID_IOP1, 1, nullptr, [](platform::Registry& reg) {
        reg.SetDword(kScpKey, "ZicIntStatusUpdateInterval", 3);
        reg.SetDword(kScpKey, "IopAutoInit", 0);  // stays Ready, serving the peer queue
        // No reserve pools: a descriptor the caches cannot give is not to be had.
        for (const char* pool : {"BufferLimitTiny", "BufferLimitSmall", "BufferLimitMedium", "BufferLimitLarge"}) {
            reg.SetDword(kMonitorKey, pool, 0);
        }
    });
    RunFor(10 * kSecond);  // the span is the point: its keep-alives are counted
    On(iop, [] {
        const auto sent = SentWithCode(SCP_CODE_STATUS_KEEPALIVE);
        // Once on coming up, then every 3 seconds (a pass a second, due when strictly past).
        EXPECT_GE(sent.size(), 3u);
        EXPECT_LE(sent.size(), 5u);
        for (const auto& body : sent) {
            ASSERT_EQ(body.size(), kScpKeepAliveBytes);
            EXPECT_EQ(Word(body, 0), 0u);
            for (ULONG i = 0; i < 6; ++i) EXPECT_EQ(Word(body, 2 + i), (ELEMENT_ID_IOP1 << 8) + i);
            EXPECT_EQ(body[kScpKeepAliveReplyOffset], 0u);
        }
        TheBench().sent.clear();
        // No keep-alive falls due while the answers are watched.
        Scp().block[SCPW_ZicIntStatusUpdateInterval] = 1000;
        ScpSm().lastKeepAliveSentTicks = Scp_TickNow();
        ReceiveFromPeer({48, 11, 12, 13, 14, 15, 16, 0}, kScpKeepAliveBytes);
    }, 200 * sim::kNsPerMs);
    On(iop, [] {
        const ScpStateMachine& sm = ScpSm();
        for (ULONG i = 0; i < 6; ++i) EXPECT_EQ(sm.peerCounters[i], 11 + i);
        EXPECT_EQ(sm.keepAlivesReceived, 1u);
        EXPECT_TRUE(SentWithCode(SCP_CODE_STATUS_KEEPALIVE).empty());  // no reply was asked for
        IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(kScpKeepAliveBytes, 0);
        ASSERT_NE(p, nullptr);
        auto* body = static_cast<std::uint8_t*>(p->data1.buffer);
        std::memset(body, 0, kScpKeepAliveBytes);
        wire::StoreU32(body + 4, 48);
        for (ULONG i = 0; i < 6; ++i) wire::StoreU32(body + 8 + 4 * i, 21 + i);
        body[kScpKeepAliveReplyOffset] = 1;
        p->header.kind = PACKET_KIND_IOP_CONTROL;
        p->header.length = kScpKeepAliveBytes;
        p->node = ELEMENT_ID_IOP2;
        VlxIopx_ReceivePacket(&TheBench().etx, p);
    }, 100 * sim::kNsPerMs);
    On(iop, [] {
        const auto replies = SentWithCode(SCP_CODE_STATUS_KEEPALIVE);
        ASSERT_EQ(replies.size(), 1u);  // answered at once, not at the interval
        EXPECT_EQ(replies[0][kScpKeepAliveReplyOffset], 0u);
        EXPECT_EQ(Word(replies[0], 2), ELEMENT_ID_IOP1 << 8);
        EXPECT_EQ(ScpSm().peerCounters[5], 26u);
        Scp().block[SCPW_ZicIntStatusUpdateInterval] = 3;
    }, 50 * sim::kNsPerMs);

    // A keep-alive the transport cannot take for lack of memory, or whose path is down, is
    // dropped; so is one whose counters the transport refuses.
    struct Shortage {
        const char* name;
        NTSTATUS send;
        NTSTATUS counters;
        bool retried;  // counted as a resource shortage
    };
    const Shortage shortages[] = {
        {"send without memory", STATUS_VLX_NO_MEMORY, STATUS_SUCCESS, true},
        {"send without resources", STATUS_INSUFFICIENT_RESOURCES, STATUS_SUCCESS, true},
        {"path down", STATUS_VLX_IOPX_PATH_DOWN, STATUS_SUCCESS, false},
        {"no route", STATUS_VLX_IOPX_ROUTE_UNAVAILABLE, STATUS_SUCCESS, false},
        {"counters refused", STATUS_SUCCESS, static_cast<NTSTATUS>(0xC7D00023), false},
    };
    for (const Shortage& s : shortages) {
        ULONG sent = 0, retries = 0, inUse = 0;
        On(iop, [&] {
            Bench& b = TheBench();
            b.sendAnswer = s.send;
            b.countersAnswer = s.counters;
            b.sent.clear();
            sent = ScpSm().keepAlivesSent;
            retries = ScpSm().keepAliveRetries;
            inUse = montest::DescriptorsInUse();
        }, 7 * kSecond);
        On(iop, [&] {
            EXPECT_EQ(ScpSm().keepAlivesSent, sent) << s.name;
            const ULONG tries = ScpSm().keepAliveRetries - retries;
            if (s.retried) {
                // One try per interval, not one per pass.
                EXPECT_GE(tries, 2u) << s.name;
                EXPECT_LE(tries, 3u) << s.name;
            } else {
                EXPECT_EQ(tries, 0u) << s.name;
            }
            EXPECT_LE(montest::DescriptorsInUse(), inUse) << s.name;
            Bench& b = TheBench();
            b.sendAnswer = STATUS_SUCCESS;
            b.countersAnswer = STATUS_SUCCESS;
            sent = ScpSm().keepAlivesSent;
        }, 4 * kSecond);
        On(iop, [&] { EXPECT_GT(ScpSm().keepAlivesSent, sent) << s.name; });
        ASSERT_FALSE(iop.LastBugCheck().has_value()) << s.name;
    }

    // No packet to be had: the cached descriptors are all taken and new ones cannot be allocated.
    std::vector<IopPacketDescriptor*> held;
    ULONG retries = 0;
    On(iop, [&] {
        while (Iopx().descriptors.freeCount != 0) held.push_back(Iopx_AllocateDescriptor());
        retries = ScpSm().keepAliveRetries;
        iop.pool().SetFailurePredicate(
            [](ULONG tag, std::size_t size) { return tag == PoolTag("Mon_") && size == sizeof(IopPacketDescriptor); });
    }, 7 * kSecond);
    On(iop, [&] {
        iop.pool().ClearFailures();
        EXPECT_GE(ScpSm().keepAliveRetries, retries + 2) << "no descriptor";
        for (IopPacketDescriptor* p : held) Iopx_FreeDescriptor(p);
        retries = ScpSm().keepAlivesSent;
    }, 4 * kSecond);
    On(iop, [&] { EXPECT_GT(ScpSm().keepAlivesSent, retries); });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// ---- Active time stamp and the Shutdown state -------------------------------------------------------

// An active IOP records when it was last active: each ActiveIopTimeStampInterval the system time
// goes into the block and, through the management thread, into the registry.
TEST_F(ScpStateMachineTest, ActiveIopWritesItsTimeStamp) {
    sim::Machine& iop = StartIop("IOP1", ELEMENT_ID_IOP1, 0, nullptr,
                                 [](platform::Registry& reg) { reg.SetDword(kScpKey, "ActiveIopTimeStampInterval", 5); });
    RunFor(12 * kSecond);  // the span is the point: its time stamps are counted
    ULONG low = 0, high = 0, stamps = 0;
    LARGE_INTEGER now{};
    On(iop, [&] {
        stamps = ScpSm().activeTimeStamps;
        low = Scp().block[SCPW_ActiveIopTimeStampLow];
        high = Scp().block[SCPW_ActiveIopTimeStampHigh];
        KeQuerySystemTime(&now);
    }, 2 * kSecond);
    EXPECT_GE(stamps, 2u);
    EXPECT_LE(stamps, 3u);
    const LONGLONG stamp = static_cast<LONGLONG>(static_cast<ULONGLONG>(high) << 32 | low);
    EXPECT_LE(stamp, now.QuadPart);
    EXPECT_GE(stamp, now.QuadPart - 6 * 10'000'000LL);
    EXPECT_EQ(iop.registry().GetDword(kScpKey, "ActiveIopTimeStamp.LowPart"), low);
    EXPECT_EQ(iop.registry().GetDword(kScpKey, "ActiveIopTimeStamp.HighPart"), high);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// An IOP held in Shutdown by a shutdown removal repeats its shutdown request each interval once
// the system-management service is active, and is silent otherwise.
TEST_F(ScpStateMachineTest, ShutdownRequestsRepeatEachInterval) {
    constexpr ULONG kRestart = static_cast<ULONG>(STATUS_VLX_SCP_IOP_SHUTDOWN_REQUEST);
    constexpr ULONG kForGood = static_cast<ULONG>(STATUS_VLX_SCP_IOP_SHUTDOWN_REQUEST_NO_RESTART);
    sim::Machine& iop = StartIop("IOP1", ELEMENT_ID_IOP1, 1, nullptr, [](platform::Registry& reg) {
        reg.SetDword(kScpKey, "IopShutdownRequestInterval", 10);
        reg.SetDword(kScpKey, "IopAutoInit", 0);
    });
    const auto requests = [&iop, this](ULONG code) {
        ULONG n = 0;
        On(iop, [&] { n = ScpSm().shutdownRequests[code == kRestart ? 0 : 1]; }, sim::kNsPerMs);
        return n;
    };
    On(iop, [] {
        Scp().block[SCPW_ShutdownKind] = 1;
        SetState(ELEMENT_ID_IOP1, IOP_STATE_SHUTDOWN);
    }, 5 * kSecond);
    EXPECT_EQ(requests(kRestart), 0u);  // the service has not said that it is active
    On(iop, [] { Scp().block[SCPW_VsmServiceActive] = 1; }, 25 * kSecond);
    EXPECT_EQ(requests(kRestart), 3u);  // at once, after 10 and after 20 seconds
    On(iop, [] { Scp().block[SCPW_ShutdownKind] = 2; }, 10 * kSecond);
    EXPECT_EQ(requests(kForGood), 1u);
    EXPECT_EQ(requests(kRestart), 3u);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

}  // namespace
