// The boot synchronisation engine: the leader table both IOPs reach, a run on an IOP whose peer
// is not Active, the length check of the peer's messages, and the CEs' keep-alives answered while
// the engine waits.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <span>
#include <memory>
#include <string>
#include <vector>

#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "include/control_message.h"
#include "include/zicx_service.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/ceboot.h"
#include "src/mon/scp/cerecord.h"
#include "src/mon/scp/scpboot.h"
#include "src/mon/scp/scpce.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/scp/scpsvc.h"
#include "src/mon/tests/ce_model.h"
#include "src/mon/tests/fh_reports.h"
#include "src/mon/tests/mon_fixture.h"
#include "src/mon/tests/wire_transport.h"

namespace {

using montest::CeModel;

void Wait(ULONG ms) {
    LARGE_INTEGER t;
    t.QuadPart = -static_cast<LONGLONG>(ms) * 10'000;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}
ULONG CountEvents(const std::vector<platform::EventLogRecord>& log, ULONG id) {
    ULONG n = 0;
    for (const auto& r : log) n += r.eventId == id;
    return n;
}

double SecondsNow() { return static_cast<double>(Scp_TickNow()) * KeQueryTimeIncrement() / 1e7; }

// Both IOPs apply the rule to the same two candidate masks, each from its own side: both must
// name the same leader and mask, the other IOP following.
TEST(BootSyncDecision, BothIopsReachTheSameLeaderAndMask) {
    struct Case {
        const char* name;
        ULONG iop1Mask, iop2Mask, active;
        bool go;
        ULONG leader, mask;
    };
    const Case cases[] = {
        {"CE1 alone", 0x1, 0x1, ELEMENT_ID_IOP2, true, ELEMENT_ID_IOP1, 0x1},
        {"CE2 alone", 0x2, 0x2, ELEMENT_ID_IOP1, true, ELEMENT_ID_IOP2, 0x2},
        {"both, IOP1 active", 0x3, 0x3, ELEMENT_ID_IOP1, true, ELEMENT_ID_IOP1, 0x3},
        {"both, IOP2 active", 0x3, 0x3, ELEMENT_ID_IOP2, true, ELEMENT_ID_IOP2, 0x3},
        {"one each, IOP1 active", 0x1, 0x2, ELEMENT_ID_IOP1, true, ELEMENT_ID_IOP1, 0x1},
        {"one each, IOP2 active", 0x1, 0x2, ELEMENT_ID_IOP2, true, ELEMENT_ID_IOP2, 0x2},
        {"3 against CE1", 0x1, 0x3, ELEMENT_ID_IOP1, true, ELEMENT_ID_IOP2, 0x3},
        {"3 against CE2", 0x3, 0x2, ELEMENT_ID_IOP2, true, ELEMENT_ID_IOP1, 0x3},
        {"only IOP2 has a CE", 0x0, 0x2, ELEMENT_ID_IOP1, true, ELEMENT_ID_IOP2, 0x2},
        {"nothing", 0x0, 0x0, ELEMENT_ID_IOP1, false, 0, 0},
    };
    for (const Case& c : cases) {
        const BootSyncDecision a = BootSync_DecideBootMasks(ELEMENT_ID_IOP1, c.active, c.iop1Mask, c.iop2Mask);
        const BootSyncDecision b = BootSync_DecideBootMasks(ELEMENT_ID_IOP2, c.active, c.iop2Mask, c.iop1Mask);
        EXPECT_EQ(a.go, c.go) << c.name;
        EXPECT_EQ(b.go, c.go) << c.name;
        if (!c.go) continue;
        EXPECT_EQ(a.leader, c.leader) << c.name;
        EXPECT_EQ(b.leader, c.leader) << c.name;
        EXPECT_EQ(a.mask, c.mask) << c.name;
        EXPECT_EQ(b.mask, c.mask) << c.name;
        EXPECT_EQ(a.follower, b.follower) << c.name;
        EXPECT_NE(a.follower, a.leader) << c.name;
    }
}

class BootSyncEngine : public montest::MonFixture {
protected:
    sim::Machine& Start() {
        iop_ = &BootIop("IOP1", ELEMENT_ID_IOP1);
        OnIop(*iop_, [this] { model_.Attach(); }, sim::kNsPerMs);
        return *iop_;
    }
    void On(const std::function<void()>& body, ULONG seconds = 1) {
        OnIop(*iop_, [this, body] {
            body();
            model_.Silence();
        }, static_cast<sim::TimeNs>(seconds) * sim::kNsPerSec);
    }
    CeModel model_;
    sim::Machine* iop_ = nullptr;
};

// With the peer not Active this IOP leads alone and sends the peer nothing; a mask of 0 ends the
// run through the boot's end callback. A start request too short for its code is another code.
TEST_F(BootSyncEngine, APeerThatIsNotActiveLeavesThisIopToLeadAlone) {
    sim::Machine& iop = Start();
    On([&] {
        ULONG leader = 0, mask = 0;
        EXPECT_TRUE(BootSync_AgreeLeader(BOOTSYNC_KIND_BOOT, 0x3, 0x3, &leader, &mask));
        EXPECT_EQ(leader, ELEMENT_ID_IOP1);
        EXPECT_EQ(mask, 0x3u);
        EXPECT_FALSE(BootSync_AgreeLeader(BOOTSYNC_KIND_BOOT, 0x0, 0x0, &leader, &mask));
        EXPECT_EQ(BootSync().seams.bootEndRuns, 1u);
        EXPECT_EQ(BootSync().seams.lastBootEndFlag, 1u);
        EXPECT_FALSE(BootSync_AgreeLeader(BOOTSYNC_KIND_SYNCH, 0x0, 0x0, &leader, &mask));
        EXPECT_EQ(BootSync().seams.synchEndRuns, 1u);
        EXPECT_TRUE(model_.etx.sent.empty());

        struct Size {
            ULONG kind, code, bytes, expected;
        };
        const Size sizes[] = {
            {BOOTSYNC_KIND_BOOT, 19, 16, BOOTSYNC_START_REQUEST},
            {BOOTSYNC_KIND_BOOT, 19, 12, kBootSyncMessageCount},
            {BOOTSYNC_KIND_BOOT, 23, 3604, kBootSyncMessageCount},
            {BOOTSYNC_KIND_BOOT, 24, 3608, kBootSyncMessageCount},
            {BOOTSYNC_KIND_BOOT, 24, 3676, BOOTSYNC_RECORDS_ACK},
            {BOOTSYNC_KIND_SYNCH, 43, 3608, BOOTSYNC_RECORDS_ACK},
            {BOOTSYNC_KIND_SYNCH, 40, 24, BOOTSYNC_ABORT},
            {BOOTSYNC_KIND_SYNCH, 19, 16, kBootSyncMessageCount},
        };
        for (const Size& s : sizes) {
            IopPacketDescriptor* p = nullptr;
            ASSERT_EQ(Scp_AllocateIopMessage(s.code, s.bytes, &p), STATUS_SUCCESS);
            EXPECT_EQ(BootSync_MessageOf(s.kind, p), s.expected) << s.code << " " << s.bytes;
            Scp_ReleaseMessage(p);
        }
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// A CE waiting to be booted keeps sending keep-alives; while the engine waits for the peer each
// goes back to its CE within a second, to the firmware's client with priority, and the firmware
// logs it. A Ready CE's keep-alive handed over by the SCP goes back the same way.
TEST_F(BootSyncEngine, TheCesKeepalivesGoBackWhileTheEngineWaits) {
    sim::Machine& iop = Start();
    double waited = 0;
    On([&] {
        Mon_SetElementState(0x1101, LINK_STATE_ONLINE);
        model_.SendKeepalive(ELEMENT_ID_CE1, 500);
        model_.SendKeepalive(ELEMENT_ID_CE1, 2500);
        const double start = SecondsNow();
        // The SCP's own queue service moves the CE's keep-alives to the engine's queue.
        for (int i = 0; i < 4; ++i) {
            Wait(700);
            Scp_ServiceCeQueue(ELEMENT_ID_CE1);
            EXPECT_EQ(BootSync_WaitIopMessage(BOOTSYNC_KIND_BOOT, 0), nullptr);
        }
        waited = SecondsNow() - start;
    }, 10);
    EXPECT_GT(waited, 2.7);
    ULONG returned = 0;
    for (const CeModel::Received& r : model_.received) {
        if (r.body.size() < 8 || wire::LoadU32(r.body.data() + 4) != BOOTSYNC_CE_KEEPALIVE) continue;
        ++returned;
        EXPECT_EQ(r.node, ELEMENT_ID_CE1);
        EXPECT_EQ(r.client, kBootSyncCeFirmwareClient);
        EXPECT_NE(r.flags & IOPX_PACKET_PRIORITY, 0u);
    }
    EXPECT_EQ(returned, 2u);
    ULONG logged = 0;
    for (const std::string& line : model_.DebugLog(ELEMENT_ID_CE1)) logged += line.find("rx") != std::string::npos;
    EXPECT_GE(logged, 2u);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// A CE control message as the leader builds it: kind 5, 32 bytes, code 43, sealed.
IopPacketDescriptor* CeMessage() {
    IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(32, 0);
    std::memset(p->data1.buffer, 0, 32);
    auto* body = static_cast<std::uint8_t*>(p->data1.buffer);
    wire::StoreU32(body + 4, 43);
    wire::StoreU32(body + 8, ELEMENT_ID_IOP1);
    SealControlMessage(std::span<std::uint8_t>(body, 32));
    p->header.kind = PACKET_KIND_CE_CONTROL;
    p->header.length = 32;
    p->header.xrn.destinationClientId = 27;
    p->header.xrn.sourceClientId = CLIENT_ID_SCP;
    p->flags = IOPX_PACKET_PRIORITY;
    return p;
}

// Each CE of the mask gets its own copy; a CE that cannot be reached and is down leaves the run
// with its event, and with no CE left the run ends. The start sets the CEs Booting with their
// events and empties their ready records; a Faulted link to an Active IOP refuses the CE, posted
// once per ready report.
TEST_F(BootSyncEngine, ControlMessagesTheStartAndTheLinkCheck) {
    sim::Machine& iop = Start();
    On([&] {
        const ULONG inUse = montest::DescriptorsInUse();
        ULONG mask = 0x3;
        EXPECT_TRUE(BootSync_SendToCes(BOOTSYNC_KIND_BOOT, &mask, CeMessage()));
        EXPECT_EQ(mask, 0x3u);
        ASSERT_EQ(model_.received.size(), 2u);
        for (ULONG i = 0; i < 2; ++i) {
            EXPECT_EQ(model_.received[i].node, i + 1);
            EXPECT_EQ(model_.received[i].kind, static_cast<ULONG>(PACKET_KIND_CE_CONTROL));
            EXPECT_EQ(model_.received[i].client, 27u);
            ASSERT_EQ(model_.received[i].body.size(), 32u);
            EXPECT_EQ(wire::LoadU32(model_.received[i].body.data() + 4), 43u);
        }
        Wait(10);
        EXPECT_EQ(montest::DescriptorsInUse(), inUse);

        // CE3 has no port here and is Offline: it leaves, and the run ends with it.
        mask = 0x4;
        EXPECT_FALSE(BootSync_SendToCes(BOOTSYNC_KIND_BOOT, &mask, CeMessage()));
        EXPECT_EQ(mask, 0u);
        EXPECT_EQ(BootSync().seams.bootEndRuns, 1u);
        Wait(10);
        EXPECT_EQ(montest::DescriptorsInUse(), inUse);

        for (ULONG i = 0; i < 2; ++i) ScpCe().ready[i].packet = VlxIopx_AllocatePacketResources(8, 0);
        BootSync_SetCeStates(BOOTSYNC_KIND_BOOT, 0x3, 0, TRUE);
        EXPECT_EQ(montest::StateOf(ELEMENT_ID_CE1), CE_STATE_BOOTING);
        EXPECT_EQ(montest::StateOf(ELEMENT_ID_CE2), CE_STATE_BOOTING);
        EXPECT_EQ(ScpCe().ready[0].packet, nullptr);
        EXPECT_EQ(ScpCe().ready[1].packet, nullptr);

        montest::SetState(ELEMENT_ID_IOP1, IOP_STATE_ACTIVE);
        montest::SetState(0x1101, LINK_STATE_FAULTED);
        ScpCe().ready[0].packet = VlxIopx_AllocatePacketResources(8, 0);
        EXPECT_FALSE(BootSync_CheckCeLinks(BOOTSYNC_KIND_BOOT, ELEMENT_ID_CE1));
        EXPECT_FALSE(BootSync_CheckCeLinks(BOOTSYNC_KIND_BOOT, ELEMENT_ID_CE1));
        EXPECT_TRUE(BootSync_CheckCeLinks(BOOTSYNC_KIND_BOOT, ELEMENT_ID_CE2));
        Scp_EmptyCeReadyRecord(ELEMENT_ID_CE1);
    }, 2);
    auto count = [&](ULONG id) {
        ULONG n = 0;
        for (const auto& r : SystemLog("IOP1")) n += r.eventId == id;
        return n;
    };
    EXPECT_EQ(count(0xC7D4000C), 1u);
    EXPECT_EQ(count(0x47D4000B), 2u);
    EXPECT_EQ(count(0xC7D4008B), 1u);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// The offer against the CE models, alone (the peer not Active): both CEs accept; a CE that stays
// silent past CeBootCeMessageTimer (3 s here) leaves with its report (parameter 0x12) and the
// offer ends.
TEST_F(BootSyncEngine, TheOfferIsAcceptedOrTheSilentCeLeaves) {
    iop_ = &BootIop("IOP1", ELEMENT_ID_IOP1, [](platform::Registry& reg) { reg.SetDword(montest::kScpKey, "CeBootCeMessageTimer", 3); });
    OnIop(*iop_, [this] { model_.Attach(); }, sim::kNsPerMs);
    sim::Machine& iop = *iop_;
    bool pumping = true;
    Spawn(iop, 8, [&] {
        Scp_SetProtocolFlags(SCP_PROTOCOL_CE_BOOT);
        while (pumping) {
            Scp_ServiceCeQueue(ELEMENT_ID_CE1);
            Scp_ServiceCeQueue(ELEMENT_ID_CE2);
            Wait(10);
        }
    });
    RunFor(10 * sim::kNsPerMs);
    BOOLEAN accepted = FALSE, silent = TRUE;
    ULONG acceptedMask = 0x3, silentMask = 0x1;
    double took = 0;
    montest::CeCommFailureReport report;
    OnIop(iop, [&] {
        montest::SetState(ELEMENT_ID_CE1, CE_STATE_READY);
        montest::SetState(ELEMENT_ID_CE2, CE_STATE_READY);
        montest::SetState(0x1101, LINK_STATE_ONLINE);
        montest::SetState(0x1102, LINK_STATE_ONLINE);
        model_.Send(1, PACKET_KIND_CE_CONTROL, montest::CeBody(45, {}), 100);
        model_.Send(2, PACKET_KIND_CE_CONTROL, montest::CeBody(45, {}), 150);
        accepted = BootSync_ContactCes(BOOTSYNC_KIND_BOOT, &acceptedMask);
        const double start = SecondsNow();
        silent = BootSync_ContactCes(BOOTSYNC_KIND_BOOT, &silentMask);
        took = SecondsNow() - start;
        report = montest::LastCeCommFailure();
    }, 6 * sim::kNsPerSec);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(acceptedMask, 0x3u);
    EXPECT_FALSE(silent);
    EXPECT_EQ(silentMask, 0u);
    EXPECT_GT(took, 2.9);
    EXPECT_LT(took, 4.5);
    EXPECT_EQ(report.target, ELEMENT_ID_CE1);
    EXPECT_EQ(report.word2, 0x12u);
    ULONG offers = 0;
    for (const CeModel::Received& r : model_.received) {
        if (r.body.size() < 8 || wire::LoadU32(r.body.data() + 4) != 43) continue;
        ++offers;
        EXPECT_EQ(r.client, 27u);
        EXPECT_NE(r.flags & IOPX_PACKET_PRIORITY, 0u);
        EXPECT_EQ(wire::LoadU32(r.body.data() + 8), ELEMENT_ID_IOP1);
    }
    EXPECT_EQ(offers, 3u);
    OnIop(iop, [&] {
        pumping = false;
        model_.Silence();
    }, 50 * sim::kNsPerMs);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// The offer's other answers, one IOP alone, each case against the same CE models in turn: a CE
// bound to IOP2 with the same stamp gets one more offer (0x87D40041) and, bound again, the offer
// fails (0xC7D40042); a CE bound to this IOP's own id fails at once (0xC7D40003); CE1 and CE2
// accepting with different body checksums post 0xC7D40052 and IOP1 keeps CE1.
TEST_F(BootSyncEngine, BoundCesAndDifferingAnswersEndOrNarrowTheOffer) {
    iop_ = &BootIop("IOP1", ELEMENT_ID_IOP1, [](platform::Registry& reg) { reg.SetDword(montest::kScpKey, "CeBootCeMessageTimer", 3); });
    OnIop(*iop_, [this] { model_.Attach(); }, sim::kNsPerMs);
    sim::Machine& iop = *iop_;
    bool pumping = true;
    Spawn(iop, 8, [&] {
        Scp_SetProtocolFlags(SCP_PROTOCOL_CE_BOOT);
        while (pumping) {
            Scp_ServiceCeQueue(ELEMENT_ID_CE1);
            Scp_ServiceCeQueue(ELEMENT_ID_CE2);
            Wait(10);
        }
    });
    ULONG stampLow = 0, stampHigh = 0;
    OnIop(iop, [&] {
        stampLow = Scp().Word(SCPW_ActiveIopTimeStampLow);
        stampHigh = Scp().Word(SCPW_ActiveIopTimeStampHigh);
    }, 10 * sim::kNsPerMs);
    struct Case {
        const char* name;
        ULONG mask;
        std::vector<std::uint8_t> ce1[2], ce2;  // CE1's first and second answer, CE2's answer
        BOOLEAN accepted;
        ULONG maskAfter, offers;
        ULONG events[4];  // 0x87D40041, 0xC7D40042, 0xC7D40003, 0xC7D40052 posted
    };
    const std::vector<std::uint8_t> none;
    const auto bound = [&](ULONG iopId) { return montest::CeBody(44, {iopId, 0, stampLow, stampHigh, 0, 0}); };
    const Case cases[] = {
        {"bound to IOP2 twice", 0x1, {bound(ELEMENT_ID_IOP2), bound(ELEMENT_ID_IOP2)}, none, FALSE, 0x1, 2, {1, 1, 0, 0}},
        {"bound to this IOP's id", 0x1, {bound(ELEMENT_ID_IOP1), none}, none, FALSE, 0x1, 1, {1, 1, 1, 0}},
        {"answers differ", 0x3, {montest::CeBody(45, {}), none}, montest::CeBody(45, {5}), TRUE, 0x1, 1, {0, 0, 0, 1}},
    };
    const ULONG codes[4] = {0x87D40041, 0xC7D40042, 0xC7D40003, 0xC7D40052};
    for (const Case& c : cases) {
        BOOLEAN accepted = FALSE;
        ULONG mask = c.mask, offers = 0;
        ULONG before[4]{};
        for (int i = 0; i < 4; ++i) before[i] = CountEvents(SystemLog("IOP1"), codes[i]);
        const std::size_t received = model_.received.size();
        OnIop(iop, [&] {
            montest::SetState(ELEMENT_ID_CE1, CE_STATE_READY);
            montest::SetState(ELEMENT_ID_CE2, CE_STATE_READY);
            montest::SetState(0x1101, LINK_STATE_ONLINE);
            montest::SetState(0x1102, LINK_STATE_ONLINE);
            model_.Send(1, PACKET_KIND_CE_CONTROL, c.ce1[0], 100);
            if (!c.ce1[1].empty()) model_.Send(1, PACKET_KIND_CE_CONTROL, c.ce1[1], 1100);
            if (!c.ce2.empty()) model_.Send(2, PACKET_KIND_CE_CONTROL, c.ce2, 150);
            accepted = BootSync_ContactCes(BOOTSYNC_KIND_BOOT, &mask);
        }, 6 * sim::kNsPerSec);
        for (std::size_t i = received; i < model_.received.size(); ++i) {
            const CeModel::Received& r = model_.received[i];
            offers += r.node == ELEMENT_ID_CE1 && r.body.size() >= 8 && wire::LoadU32(r.body.data() + 4) == 43;
        }
        EXPECT_EQ(accepted, c.accepted) << c.name;
        EXPECT_EQ(mask, c.maskAfter) << c.name;
        EXPECT_EQ(offers, c.offers) << c.name;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(CountEvents(SystemLog("IOP1"), codes[i]) - before[i], c.events[i]) << c.name << " " << std::hex << codes[i];
        }
    }
    OnIop(iop, [&] {
        pumping = false;
        model_.Silence();
    }, 50 * sim::kNsPerMs);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// With CeBootTimers 0 the offer waits for the CEs past CeBootCeMessageTimer (3 s here): a CE
// that accepts after 5 s is taken. The waits for the peer still end after their timer.
TEST_F(BootSyncEngine, WithoutBootTimersTheOfferWaitsButThePeerWaitsStillEnd) {
    iop_ = &BootIop("IOP1", ELEMENT_ID_IOP1, [](platform::Registry& reg) {
        reg.SetDword(montest::kScpKey, "CeBootCeMessageTimer", 3);
        reg.SetDword(montest::kScpKey, "CeBootTimers", 0);
    });
    OnIop(*iop_, [this] { model_.Attach(); }, sim::kNsPerMs);
    sim::Machine& iop = *iop_;
    bool pumping = true;
    Spawn(iop, 8, [&] {
        Scp_SetProtocolFlags(SCP_PROTOCOL_CE_BOOT);
        while (pumping) {
            Scp_ServiceCeQueue(ELEMENT_ID_CE1);
            Wait(10);
        }
    });
    BOOLEAN accepted = FALSE;
    ULONG mask = 0x1;
    double offerTook = 0, peerTook = 0;
    bool peerMessage = true;
    OnIop(iop, [&] {
        montest::SetState(ELEMENT_ID_CE1, CE_STATE_READY);
        montest::SetState(0x1101, LINK_STATE_ONLINE);
        model_.Send(1, PACKET_KIND_CE_CONTROL, montest::CeBody(45, {}), 5000);
        double start = SecondsNow();
        accepted = BootSync_ContactCes(BOOTSYNC_KIND_BOOT, &mask);
        offerTook = SecondsNow() - start;
        start = SecondsNow();
        peerMessage = BootSync_WaitIopMessage(BOOTSYNC_KIND_BOOT, Scp().Word(SCPW_CeBootIopMessageTimer)) != nullptr;
        peerTook = SecondsNow() - start;
    }, 40 * sim::kNsPerSec);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(mask, 0x1u);
    EXPECT_GT(offerTook, 4.5);
    EXPECT_LT(offerTook, 7.0);
    EXPECT_FALSE(peerMessage);
    EXPECT_GT(peerTook, 14.5);
    EXPECT_LT(peerTook, 17.5);
    OnIop(iop, [&] {
        pumping = false;
        model_.Silence();
    }, 50 * sim::kNsPerMs);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// ---- Two IOPs ---------------------------------------------------------------------------------

constexpr sim::TimeNs kLinkDelay = 2 * sim::kNsPerMs;

// One IOP's Ethernet port to its peer: what it sends arrives at the peer's monitor 2 ms later.
struct PeerLink : platform::ImageData {
    sim::Machine* self = nullptr;
    sim::Machine* peer = nullptr;
    ULONG selfId = 0;
    TransportRegistration etx{};
    // The CE links: paths that do what they are asked, for the activation of booted CEs.
    TransportRegistration zic{};
    montest::Wire ces;
    bool pumping = true;
    ULONG sentCodes[64]{};  // messages sent, by code
    ULONG sentBytes[64]{};  // header length of the last message sent, by code
};
PeerLink& Link() { return platform::CurrentImageData<PeerLink>(); }

NTSTATUS LinkSend(PVOID context, IopPacketDescriptor* packet) {
    PeerLink& l = Link();
    auto body = std::make_shared<std::vector<std::uint8_t>>(static_cast<const std::uint8_t*>(packet->data1.buffer),
                                                             static_cast<const std::uint8_t*>(packet->data1.buffer) +
                                                                 packet->header.length);
    if (body->size() >= 8 && wire::LoadU32(body->data() + 4) < 64) {
        ++l.sentCodes[wire::LoadU32(body->data() + 4)];
        l.sentBytes[wire::LoadU32(body->data() + 4)] = packet->header.length;
    }
    const ULONG from = l.selfId;
    sim::World& world = *sim::World::Current();
    sim::Machine* self = l.self;
    world.ScheduleAfter(1, self, [&world, self, context, packet] {
        world.QueueDpc(self->processor(0), packet, [context, packet] {
            packet->completionStatus = STATUS_SUCCESS;
            VlxIopx_SendComplete(context, packet);
        }, false);
    });
    sim::Machine* peer = l.peer;
    world.ScheduleAfter(kLinkDelay, peer, [&world, peer, body, from] {
        world.QueueDpc(peer->processor(0), body.get(), [body, from] {
            const auto bytes = static_cast<ULONG>(body->size());
            IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(bytes, 0);
            ASSERT_NE(p, nullptr);
            std::memcpy(p->data1.buffer, body->data(), bytes);
            p->header.kind = PACKET_KIND_IOP_CONTROL;
            p->header.length = bytes;
            p->header.xrn = Xrn{CLIENT_ID_SCP, CLIENT_ID_SCP, 0, 0};
            p->node = from;
            VlxIopx_ReceivePacket(&Link().etx, p);
        }, false);
    });
    return STATUS_SUCCESS;
}
void LinkPathState(PVOID, PathStatePair* pairs) {
    pairs[0] = PathStatePair{Link().selfId == ELEMENT_ID_IOP1 ? ELEMENT_ID_IOP2 : ELEMENT_ID_IOP1, PATH_STATE_ONLINE};
}
NTSTATUS LinkPathControl(PVOID, ULONG, ULONG) { return STATUS_SUCCESS; }

void ReleasePeerControl(IopPacketDescriptor* packet) { Scp_ReleaseMessage(packet); }

class BootSyncTwoIops : public montest::MonFixture {
protected:
    // Both IOPs Active in each other's view, a boot run's flag set, and a thread on each that
    // sorts the peer's messages into the run's queue as the control thread does.
    void Start() {
        iop1_ = &MakeIop("IOP1", ELEMENT_ID_IOP1);
        iop2_ = &MakeIop("IOP2", ELEMENT_ID_IOP2);
        iop1_->PowerOn();
        iop2_->PowerOn();
        RunFor(100 * sim::kNsPerMs);
        for (sim::Machine* m : {iop1_, iop2_}) {
            sim::Machine* peer = m == iop1_ ? iop2_ : iop1_;
            const ULONG id = m == iop1_ ? ELEMENT_ID_IOP1 : ELEMENT_ID_IOP2;
            OnIop(*m, [m, peer, id] {
                PeerLink& l = Link();
                l.self = m;
                l.peer = peer;
                l.selfId = id;
                TransportRegistration& e = l.etx;
                e.transportKind = TRANSPORT_KIND_ETHERNET;
                e.version.elementId = id;
                e.version.componentId = 259;
                e.version.version = VersionStamp::Product(4, 0, 1);
                e.send = LinkSend;
                e.pathState = LinkPathState;
                e.pathControl = LinkPathControl;
                e.ports[0].portKind = TRANSPORT_KIND_ETHERNET;
                e.ports[0].adapterContext = &l.etx;
                e.ports[0].portRole = PORT_ROLE_IOPS;
                e.ports[0].nodes[0] = id == ELEMENT_ID_IOP1 ? ELEMENT_ID_IOP2 : ELEMENT_ID_IOP1;
                ASSERT_EQ(VlxIopx_RegisterTransportDriver(&e), STATUS_SUCCESS);
                l.zic = montest::WireRecord(TRANSPORT_KIND_ZIC, 38, l.ces, PORT_ROLE_CES, {1, 2});
                l.zic.version.elementId = id;
                l.zic.ports[0].configuredIopId = id;
                ASSERT_EQ(VlxIopx_RegisterTransportDriver(&l.zic), STATUS_SUCCESS);
                montest::SetState(ELEMENT_ID_IOP1, IOP_STATE_ACTIVE);
                montest::SetState(ELEMENT_ID_IOP2, IOP_STATE_ACTIVE);
                Scp_SetProtocolFlags(SCP_PROTOCOL_CE_BOOT);
            }, sim::kNsPerMs);
            Spawn(*m, 8, [] {
                while (Link().pumping) {
                    while (Scp_DispatchPeerMessage(ReleasePeerControl)) {
                    }
                    Wait(5);
                }
            });
        }
    }
    void Stop() {
        for (sim::Machine* m : {iop1_, iop2_}) OnIop(*m, [] { Link().pumping = false; }, 50 * sim::kNsPerMs);
    }
    sim::Machine* iop1_ = nullptr;
    sim::Machine* iop2_ = nullptr;
};

// The leader table on two IOPs: each runs the agreement with its own masks, both reach the same
// leader and mask, and each message of the exchange went once each way.
TEST_F(BootSyncTwoIops, BothIopsAgreeOnTheLeaderAndTheMask) {
    Start();
    struct Case {
        const char* name;
        ULONG mask1, mask2, active;
        ULONG leader, mask;
    };
    const Case cases[] = {
        {"CE1 alone", 0x1, 0x1, ELEMENT_ID_IOP2, ELEMENT_ID_IOP1, 0x1},
        {"CE2 alone", 0x2, 0x2, ELEMENT_ID_IOP1, ELEMENT_ID_IOP2, 0x2},
        {"both", 0x3, 0x3, ELEMENT_ID_IOP2, ELEMENT_ID_IOP2, 0x3},
        {"one each", 0x1, 0x2, ELEMENT_ID_IOP1, ELEMENT_ID_IOP1, 0x1},
        {"3 against one CE", 0x2, 0x3, ELEMENT_ID_IOP1, ELEMENT_ID_IOP2, 0x3},
    };
    for (const Case& c : cases) {
        struct Result {
            BOOLEAN agreed = FALSE;
            ULONG leader = 0, mask = 0;
            ULONG sent[3]{};
        } r1, r2;
        for (sim::Machine* m : {iop1_, iop2_}) {
            Result* r = m == iop1_ ? &r1 : &r2;
            const ULONG mask = m == iop1_ ? c.mask1 : c.mask2;
            Spawn(*m, 8, [r, mask, &c] {
                Scp().activeIopId = c.active;
                const ULONG before[3] = {Link().sentCodes[19], Link().sentCodes[20], Link().sentCodes[21]};
                // The seen masks are the same on both sides: nothing is pruned.
                r->agreed = BootSync_AgreeLeader(BOOTSYNC_KIND_BOOT, mask, 0x3, &r->leader, &r->mask);
                for (int i = 0; i < 3; ++i) r->sent[i] = Link().sentCodes[19 + i] - before[i];
            });
        }
        RunFor(2 * sim::kNsPerSec);
        for (const Result* r : {&r1, &r2}) {
            EXPECT_TRUE(r->agreed) << c.name;
            EXPECT_EQ(r->leader, c.leader) << c.name;
            EXPECT_EQ(r->mask, c.mask) << c.name;
            for (int i = 0; i < 3; ++i) EXPECT_EQ(r->sent[i], 1u) << c.name << " code " << 19 + i;
        }
    }
    Stop();
    EXPECT_FALSE(iop1_->LastBugCheck().has_value());
    EXPECT_FALSE(iop2_->LastBugCheck().has_value());
}

// A peer that never answers: after CeBootIopMessageTimer seconds the missing start request is
// reported against it and this IOP leads alone with its candidates.
TEST_F(BootSyncTwoIops, APeerThatNeverAnswersIsReportedAndTheRunGoesOnAlone) {
    Start();
    BOOLEAN agreed = FALSE;
    ULONG leader = 0, mask = 0;
    double took = 0;
    montest::ProviderCommFailureReport report;
    Spawn(*iop1_, 8, [&] {
        const double start = SecondsNow();
        agreed = BootSync_AgreeLeader(BOOTSYNC_KIND_BOOT, 0x3, 0x3, &leader, &mask);
        took = SecondsNow() - start;
        report = montest::LastProviderCommFailure();
    });
    RunFor(20 * sim::kNsPerSec);
    EXPECT_TRUE(agreed);
    EXPECT_EQ(leader, ELEMENT_ID_IOP1);
    EXPECT_EQ(mask, 0x3u);
    EXPECT_GT(took, 15.0);
    EXPECT_LT(took, 17.5);
    EXPECT_EQ(report.component, 25u);
    EXPECT_EQ(report.iopId, ELEMENT_ID_IOP2);
    EXPECT_EQ(static_cast<ULONG>(report.status), 0xC7D4003Eu);
    EXPECT_EQ(report.parameter, 4u);
    Stop();
    EXPECT_FALSE(iop1_->LastBugCheck().has_value());
}

// Seen masks that differ prune both candidate masks. When IOP1 has seen only CE1 and IOP2 only
// CE2, both own masks empty in the same decision: only the active IOP (IOP1) removes its peer, and
// both end the run. Each ready record's refusal is posted once. Then IOP1 with both CEs against
// IOP2 with CE1: CE2 leaves, IOP1 leads with CE1.
TEST_F(BootSyncTwoIops, SeenMasksThatDifferPruneBothSidesAndOnlyTheActiveIopRemovesItsPeer) {
    Start();
    for (sim::Machine* m : {iop1_, iop2_}) {
        OnIop(*m, [] {
            Scp().activeIopId = ELEMENT_ID_IOP1;
            for (ULONG i = 0; i < 2; ++i) ScpCe().ready[i].packet = VlxIopx_AllocatePacketResources(8, 0);
        }, sim::kNsPerMs);
    }
    struct Case {
        ULONG cand1, seen1, cand2, seen2;
        BOOLEAN agreed;
        ULONG leader, mask;
    };
    const Case cases[] = {
        {0x1, 0x1, 0x2, 0x2, FALSE, 0, 0},
        {0x1, 0x1, 0x2, 0x2, FALSE, 0, 0},  // again: no refusal posted twice
        {0x3, 0x3, 0x1, 0x1, TRUE, ELEMENT_ID_IOP1, 0x1},
    };
    for (const Case& c : cases) {
        BOOLEAN agreed[2] = {};
        ULONG leader[2] = {}, mask[2] = {};
        for (int i = 0; i < 2; ++i) {
            Spawn(i == 0 ? *iop1_ : *iop2_, 8, [&, i] {
                agreed[i] = BootSync_AgreeLeader(BOOTSYNC_KIND_BOOT, i == 0 ? c.cand1 : c.cand2,
                                                 i == 0 ? c.seen1 : c.seen2, &leader[i], &mask[i]);
            });
        }
        RunFor(2 * sim::kNsPerSec);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(agreed[i], c.agreed) << i;
            if (!c.agreed) continue;
            EXPECT_EQ(leader[i], c.leader);
            EXPECT_EQ(mask[i], c.mask);
        }
    }
    ULONG removals[2] = {};
    MonVsmIopRemoval removal{};
    OnIop(*iop1_, [&] {
        removals[0] = ScpSvc().seams.iopRemovals;
        removal = ScpSvc().seams.lastIopRemoval;
    }, sim::kNsPerMs);
    OnIop(*iop2_, [&] { removals[1] = ScpSvc().seams.iopRemovals; }, sim::kNsPerMs);
    EXPECT_EQ(removals[0], 2u);
    EXPECT_EQ(removals[1], 0u);
    EXPECT_EQ(removal.iop, ELEMENT_ID_IOP2);
    EXPECT_EQ(removal.force, 1u);
    EXPECT_EQ(removal.disable, 0u);
    EXPECT_EQ(removal.removalMode, 1u);
    Stop();
    RunFor(sim::kNsPerSec);
    auto count = [&](const char* name, ULONG id) {
        ULONG n = 0;
        for (const auto& r : SystemLog(name)) n += r.eventId == id;
        return n;
    };
    EXPECT_EQ(count("IOP1", 0xC7D4008C), 2u);  // CE1, then CE2
    EXPECT_EQ(count("IOP2", 0xC7D4008C), 1u);  // CE2
    EXPECT_EQ(count("IOP1", 0xC7D4009C), 2u);
    EXPECT_EQ(count("IOP2", 0xC7D4009C), 0u);
    EXPECT_FALSE(iop1_->LastBugCheck().has_value());
    EXPECT_FALSE(iop2_->LastBugCheck().has_value());
}

// The abort handshake both ways: IOP1 aborts with a reset request, IOP2 answers, ends its side
// and waits for its own removal; IOP1 takes the answer, removes IOP2 and ends its run. When IOP2
// goes down within LocalIopResetWaitInterval it posts 0x87D4007C; otherwise the peer is reported.
TEST_F(BootSyncTwoIops, TheAbortHandshakeRemovesThePeerThatWasToldToReset) {
    Start();
    struct Case {
        const char* name;
        bool goesDown;
    };
    for (const Case c : {Case{"IOP2 goes down", true}, Case{"IOP2 stays up", false}}) {
        BOOLEAN aborted = FALSE;
        ULONG iop1Ends = 0, iop2Ends = 0, removals = 0;
        MonVsmIopRemoval removal{};
        NTSTATUS heardStatus = 0;
        ULONG heardParameter = 0;
        montest::ProviderCommFailureReport report;
        double took = 0;
        Spawn(*iop1_, 8, [&] {
            const ULONG before = ScpSvc().seams.iopRemovals;
            aborted = BootSync_Abort(BOOTSYNC_KIND_BOOT, 0x3, ELEMENT_ID_IOP2, TRUE, 0xC7D40042, 1);
            iop1Ends = BootSync().seams.bootEndRuns;
            removals = ScpSvc().seams.iopRemovals - before;
            removal = ScpSvc().seams.lastIopRemoval;
        });
        Spawn(*iop2_, 8, [&] {
            IopPacketDescriptor* m = BootSync_WaitIopMessage(BOOTSYNC_KIND_BOOT, 15);
            ASSERT_EQ(BootSync_MessageOf(BOOTSYNC_KIND_BOOT, m), BOOTSYNC_ABORT);
            ULONG status = 0;
            Scp_MessageWord(m, 4, &status);
            Scp_MessageWord(m, 5, &heardParameter);
            heardStatus = static_cast<NTSTATUS>(status);
            Scp_ReleaseMessage(m);
            const double start = SecondsNow();
            BootSync_HandleAbort(BOOTSYNC_KIND_BOOT, 0x3, 0, heardStatus, heardParameter);
            took = SecondsNow() - start;
            iop2Ends = BootSync().seams.bootEndRuns;
            report = montest::LastProviderCommFailure();
            montest::SetState(ELEMENT_ID_IOP2, IOP_STATE_ACTIVE);
        });
        if (c.goesDown) {
            Spawn(*iop2_, 8, [] {
                Wait(3000);
                montest::SetState(ELEMENT_ID_IOP2, 1);
            });
        }
        RunFor(25 * sim::kNsPerSec);
        EXPECT_TRUE(aborted) << c.name;
        EXPECT_EQ(static_cast<ULONG>(heardStatus), 0xC7D40042u) << c.name;
        EXPECT_EQ(heardParameter, 1u) << c.name;
        EXPECT_EQ(removals, 1u) << c.name;
        EXPECT_EQ(removal.iop, ELEMENT_ID_IOP2) << c.name;
        EXPECT_EQ(removal.force, 1u) << c.name;
        EXPECT_EQ(removal.removalMode, 1u) << c.name;
        EXPECT_GE(iop1Ends, 1u) << c.name;
        EXPECT_GE(iop2Ends, 1u) << c.name;
        if (c.goesDown) {
            EXPECT_GT(took, 2.5) << c.name;
            EXPECT_LT(took, 4.5) << c.name;
        } else {
            EXPECT_GT(took, 19.5) << c.name;
            EXPECT_LT(took, 22.0) << c.name;
            EXPECT_EQ(report.parameter, 2u) << c.name;
            EXPECT_EQ(static_cast<ULONG>(report.status), 0xC7D4003Eu) << c.name;
        }
    }
    Stop();
    RunFor(sim::kNsPerSec);
    ULONG resets = 0;
    for (const auto& r : SystemLog("IOP2")) resets += r.eventId == 0x87D4007C;
    EXPECT_EQ(resets, 1u);
    EXPECT_FALSE(iop1_->LastBugCheck().has_value());
    EXPECT_FALSE(iop2_->LastBugCheck().has_value());
}

// The ZIC transport's credit fetch as a test IOP's service table answers it.
struct Credits : platform::ImageData {
    ZicxServiceTable table;
    ULONG block[kBootSyncCreditWords]{};
};
Credits& TestCredits() { return platform::CurrentImageData<Credits>(); }
NTSTATUS FetchTestCredits(PVOID, ULONG out[18]) {
    std::memcpy(out, TestCredits().block, sizeof TestCredits().block);
    return STATUS_SUCCESS;
}

// A boot run from the start notice to the done message: IOP1 leads CE1 and CE2, IOP2 follows.
// The follower sets the CEs Booting with the leader named, takes the CE processor count and the
// operating-system memory sizes from the records, acknowledges with its credit block (3676 bytes)
// and posts each CE booted. A zero credit word in the follower's block: the leader posts
// 0xC7D400B0 with the packed values, aborts with a reset request and removes the follower, and
// the follower waits for its own removal while the leader completes alone. A follower whose mask
// lost CE2 to a keep-alive while CE2 is up: 0xC7D4007B and the follower removed the same way.
TEST_F(BootSyncTwoIops, TheFollowerTakesTheRecordsAndTheLeaderChecksItsCredits) {
    Start();
    struct Case {
        const char* name;
        ULONG zeroWord;       // the credit word of the follower's block set to 0, or 0 for none
        ULONG keepaliveMask;  // the CEs the leader's keep-alive names
        bool followerRemoved;
        ULONG ce1After, ce2After;  // on the follower: Active when completed, removed by the abort
    };
    const Case cases[] = {{"sound credits", 0, 0x3, false, CE_STATE_ACTIVE, CE_STATE_ACTIVE},
                          {"Ethernet large credit 0", 11, 0x3, true, CE_STATE_OFFLINE, CE_STATE_OFFLINE},
                          {"the follower dropped CE2, still up", 0, 0x1, true, CE_STATE_OFFLINE, CE_STATE_BOOTING}};
    for (const Case& c : cases) {
        BOOLEAN transferred = FALSE;
        ULONG leaderCredits[kBootSyncCreditWords]{};
        ULONG followerCount = 0, followerOsMemory[2]{}, revisions[3]{}, followerActivations = 0, ceState[2]{};
        ULONG removals = 0;
        OnIop(*iop2_, [&c] {
            Credits& t = TestCredits();
            t.table.CreditFetch = FetchTestCredits;
            for (ULONG i = 0; i < kBootSyncCreditWords; ++i) t.block[i] = 100 + i;
            if (c.zeroWord != 0) t.block[c.zeroWord] = 0;
            Iopx().zicServiceTable = &t.table;
            BootSync() = BootSyncState{};
            // As the run's thread does when it ends: what the last run left queued is released.
            while (IopPacketDescriptor* m = Scp_RemoveQueueOrClearEvent(SCP_QUEUE_BOOT_IOP_MESSAGES)) Scp_ReleaseMessage(m);
            montest::SetState(ELEMENT_ID_CE1, CE_STATE_READY);
            montest::SetState(ELEMENT_ID_CE2, CE_STATE_READY);
        }, sim::kNsPerMs);
        Spawn(*iop1_, 8, [&] {
            BootSync() = BootSyncState{};
            CeBoot_SetProcessorCount(2);
            CeRecord_SetWord(ELEMENT_ID_CE1, CEREC_OS_MEMORY_KB, 1048576);
            CeRecord_SetWord(ELEMENT_ID_CE2, CEREC_OS_MEMORY_KB, 2097152);
            const ULONG before = ScpSvc().seams.iopRemovals;
            ULONG mask = 0x3;
            ULONGLONG keepalive = Scp_TickNow();
            Wait(100);
            ASSERT_TRUE(BootSync_AnnounceStart(BOOTSYNC_KIND_BOOT, &mask, 0));
            Wait(2000);
            ASSERT_TRUE(BootSync_SendKeepalive(BOOTSYNC_KIND_BOOT, ELEMENT_ID_IOP2, c.keepaliveMask));
            transferred = BootSync_TransferRecords(BOOTSYNC_KIND_BOOT, &mask, &keepalive, leaderCredits);
            if (transferred) { EXPECT_TRUE(BootSync_SendDone(BOOTSYNC_KIND_BOOT, mask, ELEMENT_ID_IOP2)); }
            removals = ScpSvc().seams.iopRemovals - before;
        });
        Spawn(*iop2_, 8, [&] {
            BootSync_Follow(BOOTSYNC_KIND_BOOT, 0x3, 0);
            const BootSyncSeamRecord& r = BootSync().seams;
            followerCount = CeBoot_ProcessorCount();
            followerOsMemory[0] = CeRecord_Word(ELEMENT_ID_CE1, CEREC_OS_MEMORY_KB);
            followerOsMemory[1] = CeRecord_Word(ELEMENT_ID_CE2, CEREC_OS_MEMORY_KB);
            for (int i = 0; i < 3; ++i) revisions[i] = r.revisionRegistrations[i];
            followerActivations = r.bootActivations;
            ceState[0] = montest::StateOf(ELEMENT_ID_CE1);
            ceState[1] = montest::StateOf(ELEMENT_ID_CE2);
            montest::SetState(ELEMENT_ID_IOP2, IOP_STATE_ACTIVE);
        });
        RunFor(30 * sim::kNsPerSec);
        // The leader completes its side either way; a follower with a credit error is removed.
        EXPECT_TRUE(transferred) << c.name;
        EXPECT_EQ(ceState[0], c.ce1After) << c.name;
        EXPECT_EQ(ceState[1], c.ce2After) << c.name;
        EXPECT_EQ(followerCount, 2u) << c.name;
        EXPECT_EQ(followerOsMemory[0], 1048576u) << c.name;
        EXPECT_EQ(followerOsMemory[1], 2097152u) << c.name;
        EXPECT_EQ(revisions[0], 1u) << c.name;
        EXPECT_EQ(revisions[1], c.keepaliveMask == 0x3 ? 1u : 0u) << c.name;
        EXPECT_EQ(revisions[2], 0u) << c.name;
        EXPECT_EQ(followerActivations, 1u) << c.name;
        EXPECT_EQ(leaderCredits[3], 103u) << c.name;
        EXPECT_EQ(removals, c.followerRemoved ? 1u : 0u) << c.name;
        ULONG ackBytes = 0;
        OnIop(*iop2_, [&] { ackBytes = Link().sentBytes[24]; }, sim::kNsPerMs);
        EXPECT_EQ(ackBytes, kBootSyncBootAckBytes) << c.name;
    }
    Stop();
    RunFor(sim::kNsPerSec);
    const auto log1 = SystemLog("IOP1");
    const auto log2 = SystemLog("IOP2");
    EXPECT_EQ(CountEvents(log2, 0x47D4000B), 6u);
    // CE2 dropped by the keep-alive; the CEs the aborts' run end removed (two, then CE1).
    EXPECT_EQ(CountEvents(log2, 0xC7D4000C), 4u);
    EXPECT_EQ(CountEvents(log1, 0xC7D4007B), 1u);
    EXPECT_EQ(CountEvents(log2, 0x47D4000D), 2u);
    EXPECT_EQ(CountEvents(log1, 0xC7D400B0), 1u);
    // The packed value of the Ethernet class (words 6-11) with its large credit 0.
    ULONG block[kBootSyncCreditWords];
    for (ULONG i = 0; i < kBootSyncCreditWords; ++i) block[i] = 100 + i;
    ULONG packed[3];
    EXPECT_FALSE(BootSync_CreditErrors(block, packed));
    block[11] = 0;
    EXPECT_TRUE(BootSync_CreditErrors(block, packed));
    EXPECT_EQ(packed[0], 0u);
    EXPECT_EQ(packed[1], ((0xFFFFF800u << 10) | 110u) << 10 | 109u);
    EXPECT_EQ(packed[2], 0u);
    EXPECT_FALSE(iop1_->LastBugCheck().has_value());
    EXPECT_FALSE(iop2_->LastBugCheck().has_value());
}

// A follower that hears nothing before the start notice: after CeBootIopMessageTimer seconds the
// leader is reported (0xB) and no CE state changed.
TEST_F(BootSyncTwoIops, AFollowerThatHearsNothingReportsTheLeaderAndChangesNoState) {
    Start();
    montest::ProviderCommFailureReport report;
    double took = 0;
    ULONG state = 0;
    Spawn(*iop2_, 8, [&] {
        montest::SetState(ELEMENT_ID_CE1, CE_STATE_READY);
        const double start = SecondsNow();
        BootSync_Follow(BOOTSYNC_KIND_BOOT, 0x1, 0);
        took = SecondsNow() - start;
        report = montest::LastProviderCommFailure();
        state = montest::StateOf(ELEMENT_ID_CE1);
    });
    RunFor(20 * sim::kNsPerSec);
    EXPECT_GT(took, 15.0);
    EXPECT_LT(took, 17.5);
    EXPECT_EQ(report.iopId, ELEMENT_ID_IOP1);
    EXPECT_EQ(static_cast<ULONG>(report.status), 0xC7D4003Eu);
    EXPECT_EQ(report.parameter, 0xBu);
    EXPECT_EQ(state, static_cast<ULONG>(CE_STATE_READY));
    Stop();
    EXPECT_FALSE(iop2_->LastBugCheck().has_value());
}

}  // namespace
