// Element information and control on one IOP: the element list of each interconnect type with
// its derived states, the removals' refusals, the frozen removal through an echoing card, the
// removal through a peer that never answers, the remove-only request on an IOP, and enabling.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpmgmnt.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/scp/scpremove.h"
#include "src/mon/vsm/vsm.h"
#include "src/mon/vsm/vsmelem.h"
#include "src/mon/tests/echo_card.h"
#include "src/mon/tests/mon_fixture.h"
#include "src/mon/tests/wire_transport.h"

namespace {

using montest::EchoCard;
using montest::SetState;
using montest::StateOf;

constexpr ULONG kForce = SM_FLAG_SAFEGUARD_OVERRIDE;

std::string NameOf(const std::uint8_t* row) {
    std::string s;
    for (int i = 0; i < 32; ++i) {
        const USHORT c = wire::LoadU16(row + 2 + 2 * i);
        if (c == 0) break;
        s.push_back(static_cast<char>(c));
    }
    return s;
}
std::string DescriptionOf(const std::uint8_t* row) { return NameOf(row + 64); }

class VsmElem : public montest::MonFixture {
protected:
    // IOP1 and IOP2 Active, CE1 and CE2 Active, the ZIC port an echoing card.
    sim::Machine& Pair() {
        sim::Machine& iop = BootIop("IOP1", ELEMENT_ID_IOP1);
        OnIop(iop, [this] {
            montest::RegisterCeAndPeerWires(zic_, etx_, EchoCard::Of().Table());
            for (ULONG e : {ELEMENT_ID_IOP1, ELEMENT_ID_IOP2, ELEMENT_ID_CE1, ELEMENT_ID_CE2}) SetState(e, 9);
            Scp().block[SCPW_ManagementAckTimer] = 1;
        });
        return iop;
    }
    // The request handed to the provider and its reply after `ms` (response code 0 when none).
    VsmReplyRecord Ask(sim::Machine& iop, ULONG code, ULONG flags, ULONG phy, ULONG ms = 1000) {
        const std::size_t before = Replies(iop);
        OnIop(iop, [&] {
            SmRequestHeader h;
            h.destinationClientId = 18;
            h.messageFunctionCode = code;
            h.messageFlags = flags;
            h.phyDevId = phy;
            ASSERT_EQ(VlxPapi_SubmitVsmRequestSeam(h, {}), STATUS_SUCCESS);
        }, static_cast<sim::TimeNs>(ms) * sim::kNsPerMs);
        VsmReplyRecord r;
        OnIop(iop, [&] {
            if (PapiSeam().replies.size() > before) r = PapiSeam().replies.back();
        }, sim::kNsPerMs);
        return r;
    }
    std::size_t Replies(sim::Machine& iop) {
        std::size_t n = 0;
        OnIop(iop, [&] { n = PapiSeam().replies.size(); }, sim::kNsPerMs);
        return n;
    }
    static ULONG Response(const VsmReplyRecord& r) { return r.header.messageResponseCode; }
    bool LoggedCode(NTSTATUS code) { return Logged("IOP1", static_cast<ULONG>(code)) != nullptr; }

    montest::Wire zic_, etx_;
};

TEST_F(VsmElem, TheElementListHasTheRowsOfEachInterconnectTypeAndDerivesItsStates) {
    sim::Machine& iop = BootIop("IOP1", ELEMENT_ID_IOP1);
    OnIop(iop, [] {
        struct Case {
            ULONG ovix;
            ULONG rows;
            const char* third;
        };
        std::uint8_t rows[17 * kVsmElementRowBytes];
        for (const Case& c : {Case{0, 8, "CSI11"}, Case{1, 13, "IOP2"}, Case{2, 17, "IOP1"}, Case{18, 12, "IOP1"}}) {
            ASSERT_EQ(Vsm_BuildElementRows(c.ovix, rows, 17), c.rows) << c.ovix;
            EXPECT_EQ(NameOf(rows + 2 * kVsmElementRowBytes), c.third) << c.ovix;
            EXPECT_EQ(NameOf(rows + (c.rows - 2) * kVsmElementRowBytes), "SERVER") << c.ovix;
            EXPECT_EQ(NameOf(rows + (c.rows - 1) * kVsmElementRowBytes), "CE_O/S") << c.ovix;
            for (ULONG i = 0; i < c.rows; ++i) {
                const std::uint8_t* r = rows + i * kVsmElementRowBytes;
                EXPECT_EQ(r[0], 18);
                EXPECT_EQ(wire::LoadU32(r + 164), 6u);
                if (NameOf(r) == "CE1.ZIC") {
                    EXPECT_EQ(DescriptionOf(r), c.ovix == 18 ? "Corvantis Interface Card" : "Brenmoor Interface Card");
                }
            }
        }
        EXPECT_EQ(Vsm_BuildElementRows(3, rows, 17), 0u);

        // TUPLE1 (the fourth row of type 0): its IOP Shutdown and CE Offline is down (1); with
        // its CE Active it is up (3).
        const std::uint8_t* tuple = rows + 3 * kVsmElementRowBytes;
        SetState(ELEMENT_ID_IOP1, IOP_STATE_SHUTDOWN);
        SetState(ELEMENT_ID_CE1, CE_STATE_OFFLINE);
        Vsm_BuildElementRows(0, rows, 17);
        EXPECT_EQ(NameOf(tuple), "TUPLE1");
        EXPECT_EQ(wire::LoadU32(tuple + 160), 1u);
        SetState(ELEMENT_ID_CE1, CE_STATE_ACTIVE);
        Vsm_BuildElementRows(0, rows, 17);
        EXPECT_EQ(wire::LoadU32(tuple + 160), 3u);
    });
    // The reply: one block of structure 180038 holding the 17 rows of this IOP's type 2.
    const VsmReplyRecord r = Ask(iop, 181006, SM_ACTION_SHOW, 0);
    EXPECT_EQ(Response(r), 0u);
    ASSERT_EQ(r.data2.size(), 16u + 17 * kVsmElementRowBytes);
    EXPECT_EQ(wire::LoadU32(r.data2.data()), 180038u);
}

TEST_F(VsmElem, RefusedCeRemovalsPostTheirEventAndChangeNothing) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        ULONG flags;
        NTSTATUS event;
    };
    const Case cases[] = {
        {"already out of service", [] { SetState(ELEMENT_ID_CE2, CE_STATE_OFFLINE); }, SM_ACTION_REMOVE,
         STATUS_VLX_SCP_CE_NOT_REACHED},
        {"the last running CE", [] { SetState(ELEMENT_ID_CE1, CE_STATE_OFFLINE); }, SM_ACTION_REMOVE,
         STATUS_VLX_MON_LAST_RUNNING_CE},
        {"a synchronisation running", [] { Scp_SetProtocolFlags(SCP_PROTOCOL_CE_SYNCH); }, SM_ACTION_REMOVE | kForce,
         STATUS_VLX_MON_CE_SYNCH_RUNNING},
    };
    for (const Case& c : cases) {
        sim::Machine& iop = Pair();
        ULONG stateBefore = 0;
        OnIop(iop, [&] {
            c.prepare();
            stateBefore = StateOf(ELEMENT_ID_CE2);
        }, sim::kNsPerMs);
        const VsmReplyRecord r = Ask(iop, 181001, c.flags, ELEMENT_ID_CE2);
        EXPECT_EQ(Response(r), static_cast<ULONG>(STATUS_VLX_MON_CE_REMOVAL_REFUSED)) << c.name;
        OnIop(iop, [&] {
            EXPECT_EQ(StateOf(ELEMENT_ID_CE2), stateBefore) << c.name;
            EXPECT_EQ(EchoCard::Of().sent.size(), 0u) << c.name;
        });
        EXPECT_TRUE(LoggedCode(c.event)) << c.name;
        EXPECT_TRUE(LoggedCode(STATUS_VLX_MON_CE_REMOVE_REQUESTED)) << c.name;
        iop.PowerOff();
    }
}

// With the CEs running: the links frozen, the removal sent through CE2's card to both active
// IOPs, and on its echo CE2 removed, the freeze released and the take-over word cleared.
// Without an echo the CE stays (0x87D40045); a freeze that never completes is given up.
TEST_F(VsmElem, AFrozenCeRemovalActsOnlyOnItsEcho) {
    struct Case {
        const char* name;
        bool freezes, echoes;
        ULONG response;
        ULONG finalState;
        NTSTATUS event;
    };
    const Case cases[] = {
        {"echoed", true, true, 0, CE_STATE_OFFLINE, STATUS_VLX_MON_CE_REMOVE_REQUESTED},
        {"not echoed", true, false, static_cast<ULONG>(STATUS_VLX_MON_CE_REMOVAL_REFUSED), CE_STATE_ACTIVE,
         STATUS_VLX_MON_CE_REMOVAL_NOT_ECHOED},
        {"never frozen", false, false, static_cast<ULONG>(STATUS_VLX_RETRY_LATER), CE_STATE_ACTIVE,
         STATUS_VLX_SCP_DEEP_FREEZE_FAILED},
    };
    for (const Case& c : cases) {
        sim::Machine& iop = Pair();
        OnIop(iop, [&] {
            EchoCard::Of().freezes = c.freezes;
            EchoCard::Of().echoes = c.echoes;
        }, sim::kNsPerMs);
        const VsmReplyRecord r = Ask(iop, 181001, SM_ACTION_REMOVE, ELEMENT_ID_CE2, 3000);
        EXPECT_EQ(Response(r), c.response) << c.name;
        OnIop(iop, [&] {
            const EchoCard& card = EchoCard::Of();
            EXPECT_EQ(StateOf(ELEMENT_ID_CE2), c.finalState) << c.name;
            EXPECT_EQ(card.commands[7], 1u) << c.name;
            EXPECT_EQ(card.commands[10], 1u) << c.name;  // released whatever the outcome
            EXPECT_EQ(Scp().block[SCPW_TakeoverIopId], 0u) << c.name;
            if (c.freezes) {
                ASSERT_EQ(card.sent.size(), 1u) << c.name;
                const EchoCard::Sent& s = card.sent[0];
                EXPECT_EQ(wire::LoadU32(s.body.data() + 4), 29u) << c.name;
                EXPECT_EQ(wire::LoadU32(s.body.data() + 8), ELEMENT_ID_CE2) << c.name;
                EXPECT_EQ(wire::LoadU32(s.body.data() + 16), 3u) << c.name;
                EXPECT_EQ(s.target, 0x2u) << c.name;     // CE2's card
                EXPECT_EQ(s.portFlags, 0x3u) << c.name;  // both IOPs active
            } else {
                EXPECT_EQ(card.commands[8], 1u) << c.name;  // cancelled at the deadline
            }
            EXPECT_EQ(Scp_ProtocolFlags() & SCP_PROTOCOL_CE_REMOVAL, 0u) << c.name;
        });
        EXPECT_TRUE(LoggedCode(c.event)) << c.name;
        iop.PowerOff();
    }
}

// With the CEs stopped the removal goes through the peer. A peer that never acknowledges has not
// removed the CE: while it is up in this IOP's table nothing changes here; once it is out of
// service the removal is carried out here alone.
TEST_F(VsmElem, ACeRemovalThePeerNeverAcknowledgedIsDoneOnlyWhenThePeerIsDown) {
    for (const ULONG peerState : {IOP_STATE_ACTIVE, IOP_STATE_OFFLINE}) {
        sim::Machine& iop = Pair();
        OnIop(iop, [&] {
            SetState(ELEMENT_ID_CE1, CE_STATE_READY);
            SetState(ELEMENT_ID_CE2, CE_STATE_READY);
            SetState(ELEMENT_ID_IOP2, peerState);
        }, sim::kNsPerMs);
        const VsmReplyRecord r = Ask(iop, 102, SM_ACTION_DISABLE, ELEMENT_ID_CE1, 3000);
        const bool up = peerState == IOP_STATE_ACTIVE;
        EXPECT_EQ(Response(r), up ? static_cast<ULONG>(STATUS_VLX_MON_CE_REMOVAL_REFUSED) : 0u) << peerState;
        OnIop(iop, [&] {
            EXPECT_EQ(StateOf(ELEMENT_ID_CE1), up ? CE_STATE_READY : CE_STATE_DISABLED) << peerState;
            EXPECT_EQ(EchoCard::Of().commands[7], 0u) << peerState;  // no freeze
            EXPECT_EQ(Scp_ProtocolFlags() & SCP_PROTOCOL_CE_REMOVAL, 0u) << peerState;
        });
        iop.PowerOff();
    }
}

TEST_F(VsmElem, AnIopAskedOnlyToBeRemovedIsRefused) {
    sim::Machine& iop = Pair();
    const VsmReplyRecord r = Ask(iop, 181001, SM_ACTION_REMOVE, ELEMENT_ID_IOP2);
    EXPECT_EQ(Response(r), static_cast<ULONG>(STATUS_VLX_UNSUPPORTED_REQUEST));
    EXPECT_TRUE(LoggedCode(STATUS_VLX_MON_IOP_REMOVE_ONLY_REFUSED));
    // The other IOP's boot device not usable: refused unless forced.
    OnIop(iop, [] { Scp().block[SCPW_Iop2BootDeviceState] = 1; }, sim::kNsPerMs);
    const VsmReplyRecord d = Ask(iop, 102, SM_ACTION_DISABLE, ELEMENT_ID_IOP1);
    EXPECT_EQ(Response(d), static_cast<ULONG>(STATUS_VLX_MON_IOP_REMOVAL_REFUSED));
    EXPECT_TRUE(LoggedCode(STATUS_VLX_MON_OTHER_BOOT_DEVICE_UNUSABLE));
    OnIop(iop, [] { EXPECT_EQ(StateOf(ELEMENT_ID_IOP1), IOP_STATE_ACTIVE); });
    // Ids of the CE and IOP ranges with no element behind them: refused, or (enable) queued and
    // then not carried out, and the IOP stays up.
    EXPECT_EQ(Response(Ask(iop, 102, SM_ACTION_DISABLE, ELEMENT_ID_ACTIVE_CES)), static_cast<ULONG>(STATUS_VLX_UNSUPPORTED_REQUEST));
    EXPECT_EQ(Response(Ask(iop, 102, SM_ACTION_DISABLE, ELEMENT_ID_ALL_IOPS)), static_cast<ULONG>(STATUS_VLX_UNSUPPORTED_REQUEST));
    EXPECT_EQ(Response(Ask(iop, 103, SM_ACTION_ENABLE, ELEMENT_ID_ALL_CES)), 0u);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

TEST_F(VsmElem, EnablingQueuesTheRequestAndTheElementComesBackOffline) {
    sim::Machine& iop = Pair();
    OnIop(iop, [] {
        SetState(0x1112, LINK_STATE_DISABLED);
        SetState(ELEMENT_ID_CE2, CE_STATE_FAULTED);
    }, sim::kNsPerMs);
    EXPECT_EQ(Response(Ask(iop, 103, SM_ACTION_ENABLE, 0x1112)), 0u);
    EXPECT_EQ(Response(Ask(iop, 103, SM_ACTION_ENABLE, ELEMENT_ID_CE2)), 0u);
    // An Active element: the reply says only that the request was queued.
    EXPECT_EQ(Response(Ask(iop, 103, SM_ACTION_ENABLE, ELEMENT_ID_CE1)), 0u);
    EXPECT_EQ(Response(Ask(iop, 103, SM_ACTION_ENABLE, ELEMENT_ID_SERVER)), static_cast<ULONG>(STATUS_VLX_INVALID_ARGUMENT));
    OnIop(iop, [] {
        EXPECT_EQ(StateOf(0x1112), LINK_STATE_OFFLINE);
        EXPECT_EQ(StateOf(ELEMENT_ID_CE2), CE_STATE_OFFLINE);
        EXPECT_EQ(StateOf(ELEMENT_ID_CE1), CE_STATE_ACTIVE);
    });
    const platform::EventLogRecord* link = Logged("IOP1", static_cast<ULONG>(STATUS_VLX_MON_IOP_LINK_ENABLED));
    ASSERT_NE(link, nullptr);
    ASSERT_GE(link->strings.size(), 2u);
    EXPECT_EQ(link->strings[1], u"12");
    EXPECT_TRUE(LoggedCode(STATUS_VLX_MON_CE_ENABLED));
}

// A tuple disabled with the CE operating system down: its CE, then its IOP, each by a frozen
// removal (the IOP's message through CE1's card, the CE it leaves running).
TEST_F(VsmElem, ATupleIsTakenOutCeFirstThenItsIop) {
    sim::Machine& iop = Pair();
    OnIop(iop, [] { Scp().block[SCPW_Iop1BootDeviceState] = 2; }, sim::kNsPerMs);
    const VsmReplyRecord r = Ask(iop, 102, SM_ACTION_DISABLE, ELEMENT_ID_TUPLE2, 3000);
    EXPECT_EQ(Response(r), 0u);
    OnIop(iop, [] {
        EXPECT_EQ(StateOf(ELEMENT_ID_CE2), CE_STATE_DISABLED);
        EXPECT_EQ(StateOf(ELEMENT_ID_IOP2), IOP_STATE_DISABLED);
        EXPECT_EQ(StateOf(ELEMENT_ID_CE1), CE_STATE_ACTIVE);
        const EchoCard& card = EchoCard::Of();
        ASSERT_EQ(card.sent.size(), 2u);
        EXPECT_EQ(wire::LoadU32(card.sent[0].body.data() + 4), 29u);
        EXPECT_EQ(wire::LoadU32(card.sent[1].body.data() + 4), 30u);
        EXPECT_EQ(wire::LoadU32(card.sent[1].body.data() + 8), ELEMENT_ID_IOP2);
        EXPECT_EQ(card.sent[1].target, 0x1u);
    });
    EXPECT_TRUE(LoggedCode(STATUS_VLX_MON_TUPLE_DISABLE_REQUESTED));
}

// Neither IOP with a usable boot device: the CE O/S shutdown thread removes the CEs it is given
// and says why.
TEST_F(VsmElem, TheCeOsShutdownThreadRemovesItsCes) {
    sim::Machine& iop = Pair();
    OnIop(iop, [] { Mon_StartCeOsShutdown(CeMaskBit(ELEMENT_ID_CE1)); }, 3000 * sim::kNsPerMs);
    OnIop(iop, [] {
        EXPECT_EQ(StateOf(ELEMENT_ID_CE1), CE_STATE_OFFLINE);
        EXPECT_EQ(StateOf(ELEMENT_ID_CE2), CE_STATE_ACTIVE);
    });
    EXPECT_TRUE(LoggedCode(STATUS_VLX_SCP_BOOT_DEVICES_LOST));
}

// The shutdown worker takes this IOP's tuple last: on IOP1 a system shutdown removes the peer IOP2
// first; IOP1's own removal comes after it and, IOP1 now being the last Active IOP and the
// request not forced, is refused, so IOP1 stays in service and the shutdown reports its failure.
TEST_F(VsmElem, TheShutdownWorkerTakesThisIopsTupleLast) {
    sim::Machine& iop = Pair();
    bool finished = false;
    ULONG removals = 0, last = 0;
    Spawn(iop, 8, [&] {
        Scp().block[SCPW_Iop1BootDeviceState] = 2;
        Scp().block[SCPW_Iop2BootDeviceState] = 2;
        ScpRemoval().ceOsUp = false;  // nothing to wait for before the removals
        VsmShutdownRecord record;
        record.kind = VSM_SHUTDOWN_SYSTEM;
        record.iopShutdownMode[0] = SCP_IOP_REMOVE_SHUTDOWN;
        record.iopShutdownMode[1] = SCP_IOP_REMOVE_SHUTDOWN;
        ASSERT_EQ(MonVsm_StartShutdownWorker(record), STATUS_SUCCESS);
        while (VsmElement().shutdownWorkerRunning) montest::Wait(10);
        removals = VsmElement().iopRemovals;
        last = VsmElement().lastIopRemoval.iop;
        finished = true;
    });
    ASSERT_TRUE(RunUntil([&] { return finished; }, 10 * sim::kNsPerSec));
    EXPECT_EQ(removals, 2u);
    EXPECT_EQ(last, ELEMENT_ID_IOP1);
    OnIop(iop, [] {
        EXPECT_EQ(StateOf(ELEMENT_ID_IOP2), IOP_STATE_OFFLINE);
        EXPECT_EQ(StateOf(ELEMENT_ID_IOP1), IOP_STATE_ACTIVE);
    });
    EXPECT_TRUE(RunUntil([&] { return LoggedCode(STATUS_VLX_MON_SYSTEM_SHUTDOWN_FAILED); }));
}

// A whole-system shutdown with the CE operating system down and the peer already out of service
// takes only this IOP out, through its shutdown.
TEST_F(VsmElem, ASystemShutdownWithThePeerDownRemovesOnlyThisIop) {
    sim::Machine& iop = Pair();
    OnIop(iop, [] {
        SetState(ELEMENT_ID_CE1, CE_STATE_OFFLINE);
        SetState(ELEMENT_ID_CE2, CE_STATE_OFFLINE);
        SetState(ELEMENT_ID_IOP2, IOP_STATE_OFFLINE);
    }, sim::kNsPerMs);
    const VsmReplyRecord r = Ask(iop, 181029, SM_ACTION_SHUTDOWN, 0, 3000);
    EXPECT_EQ(Response(r), 0u);
    OnIop(iop, [] {
        EXPECT_EQ(VsmElement().iopRemovals, 1u);
        EXPECT_EQ(VsmElement().lastIopRemoval.iop, ELEMENT_ID_IOP1);
        EXPECT_EQ(VsmElement().lastIopRemoval.removalMode, 1u);
        EXPECT_EQ(StateOf(ELEMENT_ID_IOP1), IOP_STATE_SHUTDOWN);
    });
    EXPECT_TRUE(LoggedCode(STATUS_VLX_MON_SYSTEM_SHUTDOWN_REQUESTED));
    EXPECT_TRUE(LoggedCode(STATUS_VLX_MON_SYSTEM_SHUTDOWN_DONE));
    EXPECT_TRUE(LoggedCode(STATUS_VLX_SCP_IOP_SHUTDOWN_REQUEST));
}

}  // namespace
