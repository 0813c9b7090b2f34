// The CE synchronisation's own decisions on simulated IOPs: the leader and follower both IOPs
// reach from their candidate masks, the eligibility of a CE that waits to be synchronised with
// each refusal recorded once per ready report, the master's refusals as events, the follower's
// handling of the leader's abort, and the leader's abort when the master fails.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "include/ce_control.h"
#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/cerecord.h"
#include "src/mon/scp/cesynch.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpboot.h"
#include "src/mon/scp/scpce.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/scp/scpremove.h"
#include "src/mon/tests/ce_model.h"
#include "src/mon/tests/mon_fixture.h"

namespace {

using montest::CeModel;
using montest::SetState;
using montest::Wait;

constexpr ULONG kCe1 = ELEMENT_ID_CE1, kCe2 = ELEMENT_ID_CE2;

// Both IOPs apply the rule, each from its own side, to the masks the other sent: both must reach
// the same answer, the same leader and mask, and name the other IOP the follower. With equal
// masks the IOP that leads is fixed by the lowest CE (IOP2 for CE1, IOP1 otherwise); with one
// side empty the other leads; seen masks that differ drop the CE one IOP has not seen.
class CeSynchDecision : public montest::MonFixture {};

TEST_F(CeSynchDecision, BothIopsReachTheSameLeaderFollowerAndMask) {
    sim::Machine& iop1 = BootIop("IOP1", ELEMENT_ID_IOP1);
    sim::Machine& iop2 = BootIop("IOP2", ELEMENT_ID_IOP2);
    struct Case {
        const char* name;
        ULONG iop1Candidates, iop1Seen, iop2Candidates, iop2Seen;
        bool go;
        ULONG leader, mask;
    };
    const Case cases[] = {
        {"CE1 on both", 0x1, 0x1, 0x1, 0x1, true, ELEMENT_ID_IOP2, 0x1},
        {"CE2 on both", 0x2, 0x2, 0x2, 0x2, true, ELEMENT_ID_IOP1, 0x2},
        {"CE1 and CE2 on both", 0x3, 0x3, 0x3, 0x3, true, ELEMENT_ID_IOP2, 0x3},
        {"CE1 only on IOP1", 0x1, 0x1, 0x0, 0x1, true, ELEMENT_ID_IOP1, 0x1},
        {"CE1 only on IOP2", 0x0, 0x1, 0x1, 0x1, true, ELEMENT_ID_IOP2, 0x1},
        {"CE2 only on IOP2", 0x0, 0x2, 0x2, 0x2, true, ELEMENT_ID_IOP2, 0x2},
        {"CE2 seen by IOP1 alone", 0x2, 0x2, 0x0, 0x0, false, 0, 0},
        {"CE1 seen by IOP2 alone, CE2 on both", 0x2, 0x2, 0x3, 0x3, true, ELEMENT_ID_IOP1, 0x2},
        {"nothing", 0x0, 0x1, 0x0, 0x1, false, 0, 0},
    };
    for (const Case& c : cases) {
        BootSyncDecision d[2];
        OnIop(iop1, [&] { d[0] = CeSynch_Decide(c.iop1Candidates, c.iop1Seen, c.iop2Candidates, c.iop2Seen); },
              sim::kNsPerMs);
        OnIop(iop2, [&] { d[1] = CeSynch_Decide(c.iop2Candidates, c.iop2Seen, c.iop1Candidates, c.iop1Seen); },
              sim::kNsPerMs);
        for (int i = 0; i < 2; ++i) {
            const std::string side = c.name + std::string(i == 0 ? ", IOP1" : ", IOP2");
            EXPECT_EQ(d[i].go, c.go) << side;
            if (!c.go) continue;
            EXPECT_EQ(d[i].leader, c.leader) << side;
            EXPECT_EQ(d[i].mask, c.mask) << side;
            EXPECT_EQ(d[i].follower, c.leader == ELEMENT_ID_IOP1 ? ELEMENT_ID_IOP2 : ELEMENT_ID_IOP1) << side;
        }
    }
    EXPECT_FALSE(iop1.LastBugCheck().has_value());
    EXPECT_FALSE(iop2.LastBugCheck().has_value());
}

// IOP1 with the CEs' models: CE1 runs (Active, its record stored), CE2 waits with its ready report
// held and its record stored; everything the eligibility asks for holds unless a case changes it.
class CeSynchRules : public montest::CeModelIopFixture {
protected:
    sim::Machine& StartWaitingCe2() {
        sim::Machine& iop = Start();
        On([this] {
            SetState(ELEMENT_ID_IOP1, IOP_STATE_ACTIVE);
            for (ULONG ce : {kCe1, kCe2}) {
                Mon_SetElementState(CeIopLinkId(ELEMENT_ID_IOP1, ce), LINK_STATE_ONLINE);
                model_.SendReady(ce);
            }
            Wait(10);
            for (ULONG ce : {kCe1, kCe2}) {
                Scp_ServiceCeQueue(ce);
                std::uint8_t ready[kCeReadyRecordBytes];
                ASSERT_TRUE(CeRecord_CopyHeldReady(ce, ready)) << ce;
                ASSERT_TRUE(CeRecord_Store(ce, ready)) << ce;
            }
            SetState(kCe1, ELEMENT_STATE_ACTIVE);
        });
        return iop;
    }
    // What the eligibility asks for, all of it given.
    static void Eligible() {
        ScpRemoval().ceOsUp = true;
        ScpRemoval().ceServiceActive = true;
        CeSynch().serviceWatchExpired = false;
        CeRecords().moduleStatus = 0;
        Scp().block[SCPW_DelayCeSynch] = 1;
        Scp().block[SCPW_Ce2AutoSynch] = 1;
        Scp().block[SCPW_Iop1BootDeviceState] = 2;
        Scp().block[SCPW_SynchDeferredWaitTime] = 300;
        CeRecord_SetWord(kCe2, CEREC_CE_NUMBER, kCe2);
        Mon_SetElementState(CeIopLinkId(ELEMENT_ID_IOP1, kCe2), LINK_STATE_ONLINE);
        SetState(ELEMENT_ID_IOP2, IOP_STATE_OFFLINE);
        CeReadyRecord& r = ScpCe().ready[kCe2 - 1];
        r.lastRefusal = 0;
        r.deferralTick = 0;
    }
    static ULONG Recorded() { return ScpCe().ready[kCe2 - 1].lastRefusal; }
    ULONG Count(ULONG code) {
        ULONG n = 0;
        for (const auto& r : SystemLog("IOP1")) n += r.eventId == code;
        return n;
    }
};

// Each refusal in the check's order, the check run twice on each: the refusal recorded in CE2's
// ready record, its event (where it has one) posted once. A master's hard refusal keeps CE2 out;
// a deferral keeps it out for SynchDeferredWaitTime; incompatible records are recorded once and
// not compared again; a CE the peer pruned stays out while the peer is Active and its link to the
// CE is not Online, and is taken again once the peer is not Active.
TEST_F(CeSynchRules, EligibilityRefusesInOrderEachRefusalOncePerReadyReport) {
    sim::Machine& iop = StartWaitingCe2();
    const auto word = [](ScpWord w, ULONG v) { return [w, v] { Scp().block[w] = v; }; };
    const auto refusal = [](ULONG code, bool deferredNow = false) {
        return [code, deferredNow] {
            ScpCe().ready[kCe2 - 1].lastRefusal = code;
            if (deferredNow) ScpCe().ready[kCe2 - 1].deferralTick = Scp_TickNow();
        };
    };
    struct Case {
        const char* name;
        std::function<void()> setup;
        bool eligible;
        ULONG recorded;  // CE2's last refusal afterwards
        ULONG event;     // the event posted once, 0: none
    };
    const Case cases[] = {
        {"CE operating system down", [] { ScpRemoval().ceOsUp = false; }, false, 0, 0},
        {"service not reported yet", [] { ScpRemoval().ceServiceActive = false; }, false, 0, 0},
        {"service watch expired",
         [] {
             ScpRemoval().ceServiceActive = false;
             CeSynch().serviceWatchExpired = true;
         },
         false, 0x87D40078, 0x87D40078},
        {"service not awaited", [] {
             ScpRemoval().ceServiceActive = false;
             Scp().block[SCPW_DelayCeSynch] = 0;
         }, true, 0, 0},
        {"module status latched", [] { CeRecords().moduleStatus = 4; }, false, 0xC7D400C3, 0xC7D400C3},
        {"automatic synchronisation off", word(SCPW_Ce2AutoSynch, 0), false, 0x87D40071, 0x87D40071},
        {"hard refusal of the master", refusal(0xC7D40089), false, 0xC7D40089, 0},
        {"deferral just now", refusal(0x87D4006E, true), false, 0x87D4006E, 0},
        {"too many retries just now", refusal(0x87D4008E, true), false, 0x87D4008E, 0},
        {"boot device unusable", word(SCPW_Iop1BootDeviceState, 1), false, 0x87D40088, 0},
        {"boot device being reset", word(SCPW_Iop1BootDeviceState, 3), false, 0x87D4007D, 0},
        {"records incompatible", [] { CeRecord_SetWord(kCe2, CEREC_CE_NUMBER, 3); }, false, 0xC7D40072, 0},
        {"link to CE2 Faulted",
         [] { Mon_SetElementState(CeIopLinkId(ELEMENT_ID_IOP1, kCe2), LINK_STATE_FAULTED); },
         false, 0xC7D4008A, 0xC7D4008A},
        {"pruned, the peer Active and its link Offline",
         [] {
             SetState(ELEMENT_ID_IOP2, IOP_STATE_ACTIVE);
             Mon_SetElementState(CeIopLinkId(ELEMENT_ID_IOP2, kCe2), LINK_STATE_OFFLINE);
             ScpCe().ready[kCe2 - 1].lastRefusal = 0xC7D4008D;
         },
         false, 0xC7D4008D, 0},
        {"pruned, the peer Active and its link Online",
         [] {
             SetState(ELEMENT_ID_IOP2, IOP_STATE_ACTIVE);
             Mon_SetElementState(CeIopLinkId(ELEMENT_ID_IOP2, kCe2), LINK_STATE_ONLINE);
             ScpCe().ready[kCe2 - 1].lastRefusal = 0xC7D4008D;
         },
         true, 0xC7D4008D, 0},
        {"pruned, the peer not Active", refusal(0xC7D4008D), true, 0, 0},
        {"eligible", nullptr, true, 0, 0},
    };
    for (const Case& c : cases) {
        BOOLEAN first = FALSE, second = FALSE;
        ULONG recorded = 0, before = 0;
        if (c.event != 0) before = Count(c.event);
        On([&] {
            Eligible();
            if (c.setup) c.setup();
            first = CeSynch_IsEligible(kCe2);
            second = CeSynch_IsEligible(kCe2);
            recorded = Recorded();
        });
        EXPECT_EQ(first, c.eligible ? TRUE : FALSE) << c.name;
        EXPECT_EQ(second, first) << c.name;
        EXPECT_EQ(recorded, c.recorded) << c.name;
        if (c.event != 0) {
            EXPECT_EQ(Count(c.event), before + 1) << c.name;
        }
    }
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// A deferral keeps CE2 out for SynchDeferredWaitTime seconds after it was recorded; after that
// CE2 is eligible again and the deferral's tick is cleared. The master's own CE is never a
// candidate, nor is CE3 on a pair.
TEST_F(CeSynchRules, ADeferredCeIsEligibleAgainAfterTheWait) {
    sim::Machine& iop = StartWaitingCe2();
    std::vector<BOOLEAN> seen;
    ULONGLONG tickAfter = 1;
    On([&] {
        Eligible();
        Scp().block[SCPW_SynchDeferredWaitTime] = 3;
        ScpCe().ready[kCe2 - 1].lastRefusal = 0x87D4006E;
        ScpCe().ready[kCe2 - 1].deferralTick = Scp_TickNow();
        seen.push_back(CeSynch_IsEligible(kCe2));
        Wait(2000);
        seen.push_back(CeSynch_IsEligible(kCe2));
        Wait(1500);
        seen.push_back(CeSynch_IsEligible(kCe2));
        tickAfter = ScpCe().ready[kCe2 - 1].deferralTick;
        seen.push_back(CeSynch_IsEligible(ELEMENT_ID_CE3));
    }, 5);
    EXPECT_EQ(seen, (std::vector<BOOLEAN>{FALSE, FALSE, TRUE, FALSE}));
    EXPECT_EQ(tickAfter, 0u);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// The master's refusals as the new CE's events, each family once per ready report: a hard refusal
// posts one event per group of its reason bits (0xC7D40089 when none is listed), a deferral one per
// reason bit (0x87D4006E when neither), too many retries 0x87D4008E; the deferrals set the tick
// from which the wait counts, a hard refusal does not.
TEST_F(CeSynchRules, TheMastersRefusalsPostTheirEventsOncePerReadyReport) {
    sim::Machine& iop = StartWaitingCe2();
    struct Case {
        const char* name;
        NTSTATUS kind;
        ULONG reason;
        std::vector<ULONG> events;
        bool deferral;
    };
    const Case cases[] = {
        {"hard, bit 0", STATUS_VLX_CESYNCH_HARD_REFUSAL, 0x01, {0xC7D4008F}, false},
        {"hard, bits 1 and 6", STATUS_VLX_CESYNCH_HARD_REFUSAL, 0x42, {0xC7D40090}, false},
        {"hard, bit 6 alone", STATUS_VLX_CESYNCH_HARD_REFUSAL, 0x40, {0xC7D40090}, false},
        {"hard, bits 2, 3, 5 and 7", STATUS_VLX_CESYNCH_HARD_REFUSAL, 0xAC, {0xC7D40091, 0xC7D40092, 0xC7D40093, 0xC7D400DA},
         false},
        {"hard, no listed bit", STATUS_VLX_CESYNCH_HARD_REFUSAL, 0x100, {0xC7D40089}, false},
        {"deferral, bits 0 and 1", STATUS_VLX_CESYNCH_DEFERRED, 0x3, {0x87D40094, 0x87D40095}, true},
        {"deferral, no listed bit", STATUS_VLX_CESYNCH_DEFERRED, 0x8, {0x87D4006E}, true},
        {"too many retries", STATUS_VLX_CESYNCH_TOO_MANY_RETRIES, 6, {0x87D4008E}, true},
    };
    for (const Case& c : cases) {
        std::vector<ULONG> before;
        for (ULONG e : c.events) before.push_back(Count(e));
        ULONGLONG tick = 0;
        ULONG recorded = 0;
        On([&] {
            Eligible();
            CeSynch_RecordRefusal(c.kind, c.reason, kCe2, FALSE);
            CeSynch_RecordRefusal(c.kind, c.reason, kCe2, FALSE);
            tick = ScpCe().ready[kCe2 - 1].deferralTick;
            recorded = Recorded();
        });
        EXPECT_EQ(recorded, static_cast<ULONG>(c.kind)) << c.name;
        EXPECT_EQ(tick != 0, c.deferral) << c.name;
        for (std::size_t i = 0; i < c.events.size(); ++i) EXPECT_EQ(Count(c.events[i]), before[i] + 1) << c.name;
    }
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// The follower's handling of the leader's abort: it answers with the status and parameter it was
// sent; a refusal of the master (hard, deferral, too many retries) is recorded for the new CE
// while that CE is up, as the leader recorded it; any other status, or a new CE that is down,
// records nothing. With the peer not Active nothing is sent and the refusal is recorded all the
// same.
TEST_F(CeSynchRules, TheFollowerAnswersTheAbortAndRecordsTheMastersRefusal) {
    sim::Machine& iop = StartWaitingCe2();
    struct Case {
        const char* name;
        NTSTATUS status;
        ULONG parameter;
        ULONG newCeState;
        bool peerActive;
        ULONG recorded;
    };
    const Case cases[] = {
        {"hard refusal", STATUS_VLX_CESYNCH_HARD_REFUSAL, 0x1, CE_STATE_READY, true, 0xC7D40089},
        {"deferral", STATUS_VLX_CESYNCH_DEFERRED, 0x2, CE_STATE_READY, true, 0x87D4006E},
        {"too many retries", STATUS_VLX_CESYNCH_TOO_MANY_RETRIES, 6, CE_STATE_READY, true, 0x87D4008E},
        {"the CE not reached", STATUS_VLX_SCP_CE_NOT_REACHED, 1u << 16, CE_STATE_READY, true, 0},
        {"hard refusal, the new CE Offline", STATUS_VLX_CESYNCH_HARD_REFUSAL, 0x1, CE_STATE_OFFLINE, true, 0},
        {"deferral, the peer not Active", STATUS_VLX_CESYNCH_DEFERRED, 0x1, CE_STATE_READY, false, 0x87D4006E},
    };
    for (const Case& c : cases) {
        ULONG recorded = 0;
        std::vector<std::vector<std::uint8_t>> answers;
        On([&] {
            Eligible();
            SetState(ELEMENT_ID_IOP2, c.peerActive ? IOP_STATE_ACTIVE : IOP_STATE_OFFLINE);
            SetState(kCe2, c.newCeState);
            const std::size_t sent = model_.etx.sent.size();
            CeSynch_HandleAbort(0x2, kCe1, c.status, c.parameter);
            recorded = Recorded();
            for (std::size_t i = sent; i < model_.etx.sent.size(); ++i) {
                const auto body = Scp_MessageBody(static_cast<const IopPacketDescriptor*>(model_.etx.sent[i]));
                answers.emplace_back(body.begin(), body.end());
            }
            SetState(kCe2, CE_STATE_OFFLINE);
        });
        EXPECT_EQ(recorded, c.recorded) << c.name;
        if (!c.peerActive) {
            EXPECT_TRUE(answers.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(answers.size(), 1u) << c.name;
        ASSERT_GE(answers[0].size(), 24u) << c.name;
        EXPECT_EQ(wire::LoadU32(answers[0].data() + 4), BootSync_Code(BOOTSYNC_KIND_SYNCH, BOOTSYNC_ABORT)) << c.name;
        EXPECT_EQ(wire::LoadU32(answers[0].data() + 16), static_cast<ULONG>(c.status)) << c.name;
        EXPECT_EQ(wire::LoadU32(answers[0].data() + 20), c.parameter) << c.name;
    }
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// The master's failure ends the run from the leader's side: the new CE is told to cancel (client
// 39), the peer hears the abort with the master named in the parameter's high half (CE1 0x10000,
// CE2 0x20000) so that it removes the master, and the run's end resets the new CE (Offline, with
// 0xC7D40061) and sets the master Active again.
TEST_F(CeSynchRules, TheMastersFailureNamesTheMasterToThePeerAndEndsTheRun) {
    sim::Machine& iop = StartWaitingCe2();
    struct Case {
        ULONG master, newCe, parameter;
    };
    const Case cases[] = {{kCe1, kCe2, 0x10000}, {kCe2, kCe1, 0x20000}};
    for (const Case& c : cases) {
        const std::string name = "master CE" + std::to_string(c.master);
        ULONG states[2]{}, cancels = 0;
        std::vector<std::vector<std::uint8_t>> aborts;
        const ULONG left = Count(0xC7D40061);
        On([&] {
            Eligible();
            SetState(ELEMENT_ID_IOP2, IOP_STATE_ACTIVE);
            Scp().block[SCPW_CeSynchIopMessageTimer] = 1;
            SetState(c.master, CE_STATE_SYNC_MASTER);
            SetState(c.newCe, CE_STATE_SYNC_SLAVE);
            const std::size_t sent = model_.etx.sent.size(), received = model_.received.size();
            CeSynch_FailMaster(1u << (c.newCe - 1), c.master);
            states[0] = montest::StateOf(c.master);
            states[1] = montest::StateOf(c.newCe);
            for (std::size_t i = received; i < model_.received.size(); ++i) {
                const CeModel::Received& r = model_.received[i];
                cancels += r.node == c.newCe && r.client == 39 && r.body.size() >= 8 &&
                           wire::LoadU32(r.body.data() + 4) == CE_CONTROL_SYNCH_CANCEL;
            }
            for (std::size_t i = sent; i < model_.etx.sent.size(); ++i) {
                const auto body = Scp_MessageBody(static_cast<const IopPacketDescriptor*>(model_.etx.sent[i]));
                if (body.size() >= 24 && wire::LoadU32(body.data() + 4) == BootSync_Code(BOOTSYNC_KIND_SYNCH, BOOTSYNC_ABORT)) {
                    aborts.emplace_back(body.begin(), body.end());
                }
            }
            SetState(kCe1, ELEMENT_STATE_ACTIVE);
            SetState(kCe2, CE_STATE_OFFLINE);
        }, 3);
        EXPECT_EQ(cancels, 1u) << name;
        ASSERT_EQ(aborts.size(), 1u) << name;
        EXPECT_EQ(wire::LoadU32(aborts[0].data() + 16), 0x87D40022u) << name;
        EXPECT_EQ(wire::LoadU32(aborts[0].data() + 20), c.parameter) << name;
        EXPECT_EQ(states[0], static_cast<ULONG>(ELEMENT_STATE_ACTIVE)) << name;
        EXPECT_EQ(states[1], static_cast<ULONG>(CE_STATE_OFFLINE)) << name;
        EXPECT_EQ(Count(0xC7D40061), left + 1) << name;
    }
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

}  // namespace
