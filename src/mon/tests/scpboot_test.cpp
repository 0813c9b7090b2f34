// The boot synchronisation engine: the leader table both IOPs reach, a run on an IOP whose peer
// is not Active, the length check of the peer's messages, and the CEs' keep-alives answered while
// the engine waits. On two IOPs: the agreement, the abort handshake, both run kinds from the start
// notice to the done message, every missing or wrong message of either side as the other reports
// it, the offer against the CEs' firmware models, and sends a path refuses at that instant.
#include <gtest/gtest.h>

#include <cctype>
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
#include "platform/nt/errorlog.h"
#include "src/evtp/event_record.h"
#include "src/evtp/evtp_state.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/ceboot.h"
#include "src/mon/scp/cerecord.h"
#include "src/mon/scp/scpboot.h"
#include "src/mon/scp/scpce.h"
#include "src/mon/scp/scpmgmnt.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/scp/scpsvc.h"
#include "src/mon/vsm/vsmelem.h"
#include "src/mon/tests/ce_model.h"
#include "src/mon/tests/fh_reports.h"
#include "src/mon/tests/mon_fixture.h"
#include "src/mon/tests/wire_transport.h"

namespace {

using montest::CeModel;

using montest::Wait;
ULONG CountEvents(const std::vector<platform::EventLogRecord>& log, ULONG id) {
    ULONG n = 0;
    for (const auto& r : log) n += r.eventId == id;
    return n;
}

double SecondsNow() { return static_cast<double>(Scp_TickNow()) * KeQueryTimeIncrement() / 1e7; }

// The logged events with this id, in order, and an event's dump words.
std::vector<platform::EventLogRecord> Only(const std::vector<platform::EventLogRecord>& log, ULONG id) {
    std::vector<platform::EventLogRecord> out;
    for (const auto& r : log) {
        if (r.eventId == id) out.push_back(r);
    }
    return out;
}
std::vector<ULONG> DumpWords(const platform::EventLogRecord& r) {
    std::vector<ULONG> words;
    for (std::size_t o = platform::kErrorLogPacketFixedSize + 16; o + 4 <= r.data.size(); o += 4) {
        words.push_back(wire::LoadU32(r.data.data() + o));
    }
    return words;
}
using montest::QueuedForCes;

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

class BootSyncEngine : public montest::CeModelIopFixture {
protected:
    // IOP1 with CeBootCeMessageTimer 3 (and `edit`), in a boot run, with a thread that moves the
    // CEs' messages (CE1's, and CE2's when `both`) into the SCP's queues every 10 ms until
    // StopPump.
    sim::Machine& StartPumping(bool both = true, const std::function<void(platform::Registry&)>& edit = nullptr) {
        sim::Machine& iop = Start([&](platform::Registry& reg) {
            reg.SetDword(montest::kScpKey, "CeBootCeMessageTimer", 3);
            if (edit) edit(reg);
        });
        Spawn(iop, 8, [this, both] {
            Scp_SetProtocolFlags(SCP_PROTOCOL_CE_BOOT);
            while (pumping_) {
                Scp_ServiceCeQueue(ELEMENT_ID_CE1);
                if (both) Scp_ServiceCeQueue(ELEMENT_ID_CE2);
                Wait(10);
            }
        });
        return iop;
    }
    void StopPump() {
        OnIop(*iop_, [&] {
            pumping_ = false;
            model_.Silence();
        }, 50 * sim::kNsPerMs);
    }
    bool pumping_ = true;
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
        EXPECT_EQ(BootSync().testHooks.bootEndRuns, 1u);
        EXPECT_EQ(BootSync().testHooks.lastBootEndFlag, 1u);
        EXPECT_FALSE(BootSync_AgreeLeader(BOOTSYNC_KIND_SYNCH, 0x0, 0x0, &leader, &mask));
        EXPECT_EQ(BootSync().testHooks.synchEndRuns, 1u);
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
            EXPECT_TRUE(model_.received[i].headerSealed);
            ASSERT_EQ(model_.received[i].body.size(), 32u);
            EXPECT_EQ(wire::LoadU32(model_.received[i].body.data() + 4), 43u);
        }
        Wait(10);
        EXPECT_EQ(montest::DescriptorsInUse(), inUse);

        // CE3 has no port here and is Offline: it leaves, and the run ends with it.
        mask = 0x4;
        EXPECT_FALSE(BootSync_SendToCes(BOOTSYNC_KIND_BOOT, &mask, CeMessage()));
        EXPECT_EQ(mask, 0u);
        EXPECT_EQ(BootSync().testHooks.bootEndRuns, 1u);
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
        // A new ready report: a synchronisation's check posts its own refusal, once.
        Scp_EmptyCeReadyRecord(ELEMENT_ID_CE1);
        ScpCe().ready[0].packet = VlxIopx_AllocatePacketResources(8, 0);
        EXPECT_FALSE(BootSync_CheckCeLinks(BOOTSYNC_KIND_SYNCH, ELEMENT_ID_CE1));
        EXPECT_FALSE(BootSync_CheckCeLinks(BOOTSYNC_KIND_SYNCH, ELEMENT_ID_CE1));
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
    EXPECT_EQ(count(0xC7D4008A), 1u);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// The offer against the CE models, alone (the peer not Active): both CEs accept; a CE that stays
// silent past CeBootCeMessageTimer (3 s here) leaves with its report (parameter 0x12) and the
// offer ends.
TEST_F(BootSyncEngine, TheOfferIsAcceptedOrTheSilentCeLeaves) {
    sim::Machine& iop = StartPumping();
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
    StopPump();
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// The offer's other answers, one IOP alone, each case against the same CE models in turn: a CE
// bound to IOP2 with the same stamp gets one more offer (0x87D40041) and, bound again, the offer
// fails (0xC7D40042); a CE bound to this IOP's own id fails at once (0xC7D40003); CE1 and CE2
// accepting with different body checksums post 0xC7D40052 and IOP1 keeps CE1.
TEST_F(BootSyncEngine, BoundCesAndDifferingAnswersEndOrNarrowTheOffer) {
    sim::Machine& iop = StartPumping();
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
    StopPump();
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// With CeBootTimers 0 the offer waits for the CEs past CeBootCeMessageTimer (3 s here): a CE
// that accepts after 5 s is taken. The waits for the peer still end after their timer.
TEST_F(BootSyncEngine, WithoutBootTimersTheOfferWaitsButThePeerWaitsStillEnd) {
    sim::Machine& iop =
        StartPumping(false, [](platform::Registry& reg) { reg.SetDword(montest::kScpKey, "CeBootTimers", 0); });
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
    StopPump();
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
    ULONG lastWords[64][6]{};  // the first six body words of the last message sent, by code
    std::vector<std::pair<ULONG, double>> sentAt;  // code and virtual second of every message sent
    // The path to the peer went down at this instant: sends are refused with this status.
    NTSTATUS refusal = STATUS_SUCCESS;
    // The engine's removals of an IOP are looked at as asked for, not carried out: the removal
    // requests (codes 29, 30) never reach the peer, which so stays in service for the next case.
    bool dropRemovals = true;
};
PeerLink& Link() { return platform::CurrentImageData<PeerLink>(); }

NTSTATUS LinkSend(PVOID context, IopPacketDescriptor* packet) {
    PeerLink& l = Link();
    if (!NT_SUCCESS(l.refusal)) return l.refusal;
    const auto* body = static_cast<const std::uint8_t*>(packet->data1.buffer);
    const ULONG length = packet->header.length;
    if (length >= 8 && wire::LoadU32(body + 4) < 64) {
        const ULONG code = wire::LoadU32(body + 4);
        ++l.sentCodes[code];
        l.sentBytes[code] = length;
        for (ULONG i = 0; i < 6; ++i) l.lastWords[code][i] = 4 * i + 4 <= length ? wire::LoadU32(body + 4 * i) : 0;
        l.sentAt.emplace_back(code, SecondsNow());
    }
    montest::CompleteSendSoon(l.self, context, packet);
    const ULONG code = length >= 8 ? wire::LoadU32(body + 4) : 0;
    if (l.dropRemovals && (code == MGMT_CODE_REMOVE_CE || code == MGMT_CODE_REMOVE_IOP)) return STATUS_SUCCESS;
    montest::DeliverToPeer(l.peer, kLinkDelay, l.selfId, PACKET_KIND_IOP_CONTROL, *packet, [] { return &Link().etx; });
    return STATUS_SUCCESS;
}

void ReleasePeerControl(IopPacketDescriptor* packet) { Scp_ReleaseMessage(packet); }

class BootSyncTwoIops : public montest::MonFixture {
protected:
    // Both IOPs Active in each other's view, a boot run's flag set, and a thread on each that
    // sorts the peer's messages into the run's queue as the control thread does. Each IOP's CE
    // links are a wire whose paths do what they are asked, except on `modelIop`, whose ZIC port
    // the test gives to the CEs' firmware models (model_.Attach) instead.
    void Start(const std::function<void(platform::Registry&)>& edit = nullptr, ULONG modelIop = 0) {
        iop1_ = &MakeIop("IOP1", ELEMENT_ID_IOP1, edit);
        iop2_ = &MakeIop("IOP2", ELEMENT_ID_IOP2, edit);
        iop1_->PowerOn();
        iop2_->PowerOn();
        RunFor(100 * sim::kNsPerMs);
        for (sim::Machine* m : {iop1_, iop2_}) {
            sim::Machine* peer = m == iop1_ ? iop2_ : iop1_;
            const ULONG id = m == iop1_ ? ELEMENT_ID_IOP1 : ELEMENT_ID_IOP2;
            OnIop(*m, [m, peer, id, modelIop] {
                PeerLink& l = Link();
                l.self = m;
                l.peer = peer;
                l.selfId = id;
                montest::FillIopLinkRecord(l.etx, id, LinkSend);
                ASSERT_EQ(VlxIopx_RegisterTransportDriver(&l.etx), STATUS_SUCCESS);
                if (id != modelIop) {
                    l.zic = montest::WireRecord(TRANSPORT_KIND_ZIC, 38, l.ces, PORT_ROLE_CES, {1, 2});
                    l.zic.version.elementId = id;
                    l.zic.ports[0].configuredIopId = id;
                    ASSERT_EQ(VlxIopx_RegisterTransportDriver(&l.zic), STATUS_SUCCESS);
                }
                Fh().testHooks.decideNothing = true;  // the SCP's reports are looked at, not the fault handler's decisions
                montest::SetState(ELEMENT_ID_IOP1, IOP_STATE_ACTIVE);
                montest::SetState(ELEMENT_ID_IOP2, IOP_STATE_ACTIVE);
                Scp_SetProtocolFlags(SCP_PROTOCOL_CE_BOOT);
                // A removal the peer does not answer is given up at once (see dropRemovals).
                Scp().block[SCPW_ManagementAckTimer] = 0;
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
        for (sim::Machine* m : {iop1_, iop2_}) {
            OnIop(*m, [this] {
                Link().pumping = false;
                cePumping_ = false;
            }, 50 * sim::kNsPerMs);
        }
    }
    // A thread of `m` that moves the CEs' messages into the SCP's queues, as the SCP's CE service
    // does, every 10 ms until Stop; it counts its rounds.
    void StartCePump(sim::Machine& m) {
        Spawn(m, 8, [this] {
            while (cePumping_) {
                Scp_ServiceCeQueue(ELEMENT_ID_CE1);
                Scp_ServiceCeQueue(ELEMENT_ID_CE2);
                ++cePumpRounds_;
                Wait(10);
            }
        });
    }
    sim::Machine* iop1_ = nullptr;
    sim::Machine* iop2_ = nullptr;
    CeModel model_;  // the CEs as one IOP's ZIC port reaches them, where a test attaches them
    bool cePumping_ = true;
    ULONG cePumpRounds_ = 0;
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
            bool done = false;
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
                r->done = true;
            });
        }
        ASSERT_TRUE(RunUntil([&] { return r1.done && r2.done; }, 20 * sim::kNsPerSec)) << c.name;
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
    bool done = false;
    Spawn(*iop1_, 8, [&] {
        const double start = SecondsNow();
        agreed = BootSync_AgreeLeader(BOOTSYNC_KIND_BOOT, 0x3, 0x3, &leader, &mask);
        took = SecondsNow() - start;
        report = montest::LastProviderCommFailure();
        done = true;
    });
    ASSERT_TRUE(RunUntil([&] { return done; }, 40 * sim::kNsPerSec));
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
// IOP2 with CE1: CE2 leaves, IOP1 leads with CE1. Last, IOP2 (not the active IOP) loses its only CE
// to IOP1's narrower seen mask while IOP1 keeps CE2: IOP2 removes IOP1 all the same, and both name
// IOP1 with CE2.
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
        {0x2, 0x2, 0x1, 0x3, TRUE, ELEMENT_ID_IOP1, 0x2},
    };
    for (const Case& c : cases) {
        BOOLEAN agreed[2] = {};
        ULONG leader[2] = {}, mask[2] = {};
        bool done[2] = {};
        for (int i = 0; i < 2; ++i) {
            Spawn(i == 0 ? *iop1_ : *iop2_, 8, [&, i] {
                agreed[i] = BootSync_AgreeLeader(BOOTSYNC_KIND_BOOT, i == 0 ? c.cand1 : c.cand2,
                                                 i == 0 ? c.seen1 : c.seen2, &leader[i], &mask[i]);
                done[i] = true;
            });
        }
        ASSERT_TRUE(RunUntil([&] { return done[0] && done[1]; }, 20 * sim::kNsPerSec));
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(agreed[i], c.agreed) << i;
            if (!c.agreed) continue;
            EXPECT_EQ(leader[i], c.leader);
            EXPECT_EQ(mask[i], c.mask);
        }
    }
    ULONG removals[2] = {};
    MonVsmIopRemoval removal[2]{};
    for (int i = 0; i < 2; ++i) {
        OnIop(i == 0 ? *iop1_ : *iop2_, [&, i] {
            removals[i] = VsmElement().iopRemovals;
            removal[i] = VsmElement().lastIopRemoval;
        }, sim::kNsPerMs);
    }
    EXPECT_EQ(removals[0], 2u);
    EXPECT_EQ(removals[1], 1u);
    EXPECT_EQ(removal[0].iop, ELEMENT_ID_IOP2);
    EXPECT_EQ(removal[1].iop, ELEMENT_ID_IOP1);
    for (const MonVsmIopRemoval& r : removal) {
        EXPECT_EQ(r.force, 1u);
        EXPECT_EQ(r.disable, 0u);
        EXPECT_EQ(r.removalMode, 1u);
    }
    Stop();
    auto count = [&](const char* name, ULONG id) {
        ULONG n = 0;
        for (const auto& r : SystemLog(name)) n += r.eventId == id;
        return n;
    };
    ASSERT_TRUE(RunUntil([&] { return count("IOP1", 0xC7D4008C) >= 2 && count("IOP2", 0xC7D4008C) >= 2; }));
    EXPECT_EQ(count("IOP1", 0xC7D4008C), 2u);  // CE1, then CE2
    EXPECT_EQ(count("IOP2", 0xC7D4008C), 2u);  // CE2, then CE1
    // The peer removed is told only for a removal carried out; here none was (dropRemovals).
    EXPECT_EQ(count("IOP1", 0xC7D4009C), 0u);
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
        bool done[2] = {};
        Spawn(*iop1_, 8, [&] {
            const ULONG before = VsmElement().iopRemovals;
            aborted = BootSync_Abort(BOOTSYNC_KIND_BOOT, 0x3, ELEMENT_ID_IOP2, TRUE, 0xC7D40042, 1);
            iop1Ends = BootSync().testHooks.bootEndRuns;
            removals = VsmElement().iopRemovals - before;
            removal = VsmElement().lastIopRemoval;
            done[0] = true;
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
            iop2Ends = BootSync().testHooks.bootEndRuns;
            report = montest::LastProviderCommFailure();
            montest::SetState(ELEMENT_ID_IOP2, IOP_STATE_ACTIVE);
            done[1] = true;
        });
        if (c.goesDown) {
            Spawn(*iop2_, 8, [] {
                Wait(3000);
                montest::SetState(ELEMENT_ID_IOP2, 1);
            });
        }
        ASSERT_TRUE(RunUntil([&] { return done[0] && done[1]; }, 60 * sim::kNsPerSec)) << c.name;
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
    ULONG resets = 0;
    ASSERT_TRUE(RunUntil([&] {
        resets = 0;
        for (const auto& r : SystemLog("IOP2")) resets += r.eventId == 0x87D4007C;
        return resets != 0;
    }));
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
        bool done[2] = {};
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
            const ULONG before = VsmElement().iopRemovals;
            ULONG mask = 0x3;
            ULONGLONG keepalive = Scp_TickNow();
            Wait(100);
            ASSERT_TRUE(BootSync_AnnounceStart(BOOTSYNC_KIND_BOOT, &mask, 0));
            Wait(2000);
            ASSERT_TRUE(BootSync_SendKeepalive(BOOTSYNC_KIND_BOOT, ELEMENT_ID_IOP2, c.keepaliveMask));
            transferred = BootSync_TransferRecords(BOOTSYNC_KIND_BOOT, &mask, &keepalive, leaderCredits);
            if (transferred) { EXPECT_TRUE(BootSync_SendDone(BOOTSYNC_KIND_BOOT, mask, ELEMENT_ID_IOP2)); }
            removals = VsmElement().iopRemovals - before;
            done[0] = true;
        });
        Spawn(*iop2_, 8, [&] {
            BootSync_Follow(BOOTSYNC_KIND_BOOT, 0x3, 0);
            const BootSyncCounts& r = BootSync().testHooks;
            followerCount = CeBoot_ProcessorCount();
            followerOsMemory[0] = CeRecord_Word(ELEMENT_ID_CE1, CEREC_OS_MEMORY_KB);
            followerOsMemory[1] = CeRecord_Word(ELEMENT_ID_CE2, CEREC_OS_MEMORY_KB);
            for (int i = 0; i < 3; ++i) revisions[i] = r.revisionRegistrations[i];
            followerActivations = r.bootActivations;
            ceState[0] = montest::StateOf(ELEMENT_ID_CE1);
            ceState[1] = montest::StateOf(ELEMENT_ID_CE2);
            montest::SetState(ELEMENT_ID_IOP2, IOP_STATE_ACTIVE);
            done[1] = true;
        });
        ASSERT_TRUE(RunUntil([&] { return done[0] && done[1]; }, 60 * sim::kNsPerSec)) << c.name;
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
    // Until the runs' events are posted.
    ASSERT_TRUE(RunUntil([&] {
        const auto l1 = SystemLog("IOP1");
        const auto l2 = SystemLog("IOP2");
        return CountEvents(l2, 0x47D4000B) >= 6 && CountEvents(l2, 0xC7D4000C) >= 4 && CountEvents(l1, 0xC7D4007B) >= 1 &&
               CountEvents(l2, 0x47D4000D) >= 2 && CountEvents(l1, 0xC7D400B0) >= 1;
    }));
    const auto log1 = SystemLog("IOP1");
    const auto log2 = SystemLog("IOP2");
    EXPECT_EQ(CountEvents(log2, 0x47D4000B), 6u);
    // The follower's start events name the leader and are kept from the CEs; the leader's go to them.
    const auto booting = Only(log2, 0x47D4000B);
    ASSERT_FALSE(DumpWords(booting[0]).empty());
    EXPECT_EQ(DumpWords(booting[0])[0], ELEMENT_ID_IOP1);
    bool queued[2]{};
    OnIop(*iop1_, [&] { queued[0] = QueuedForCes(0x47D4000B); }, sim::kNsPerMs);
    OnIop(*iop2_, [&] { queued[1] = QueuedForCes(0x47D4000B); }, sim::kNsPerMs);
    EXPECT_TRUE(queued[0]);
    EXPECT_FALSE(queued[1]);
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
    bool done = false;
    Spawn(*iop2_, 8, [&] {
        montest::SetState(ELEMENT_ID_CE1, CE_STATE_READY);
        const double start = SecondsNow();
        BootSync_Follow(BOOTSYNC_KIND_BOOT, 0x1, 0);
        took = SecondsNow() - start;
        report = montest::LastProviderCommFailure();
        state = montest::StateOf(ELEMENT_ID_CE1);
        done = true;
    });
    ASSERT_TRUE(RunUntil([&] { return done; }, 40 * sim::kNsPerSec));
    EXPECT_GT(took, 15.0);
    EXPECT_LT(took, 17.5);
    EXPECT_EQ(report.iopId, ELEMENT_ID_IOP1);
    EXPECT_EQ(static_cast<ULONG>(report.status), 0xC7D4003Eu);
    EXPECT_EQ(report.parameter, 0xBu);
    EXPECT_EQ(state, static_cast<ULONG>(CE_STATE_READY));
    Stop();
    EXPECT_FALSE(iop2_->LastBugCheck().has_value());
}

// A synchronisation run from the start notice to the done message: IOP1 leads CE2 into the running
// CE1 (the master), IOP2 follows. The follower sets CE2 Sync-Slave with 0x47D40060 naming the
// leader and kept from the CEs, acknowledges with 3608 bytes (header length 3608), sets the master
// Active again and posts CE2 synchronised (0x47D40062), preceded by 0x87D400CC with both CEs'
// memory sizes when the master has less memory than CE2.
TEST_F(BootSyncTwoIops, TheSynchronisationFollowerPostsEachCeSynchronised) {
    Start();
    struct Case {
        const char* name;
        ULONG masterKb, slaveKb;
    };
    const Case cases[] = {{"the same memory", 1048576, 1048576}, {"the master has less memory", 524288, 1048576}};
    for (const Case& c : cases) {
        BOOLEAN transferred = FALSE;
        ULONG ackBytes = 0, ceState[2]{}, queued[2]{}, leaderStates[2]{};
        bool done[2] = {};
        for (sim::Machine* m : {iop1_, iop2_}) {
            OnIop(*m, [&c] {
                Scp_SetProtocolFlags(SCP_PROTOCOL_CE_SYNCH);
                BootSync() = BootSyncState{};
                CeRecord_SetWord(ELEMENT_ID_CE1, CEREC_MEMORY_KB, c.masterKb);
                CeRecord_SetWord(ELEMENT_ID_CE2, CEREC_MEMORY_KB, c.slaveKb);
                montest::SetState(ELEMENT_ID_CE1, ELEMENT_STATE_ACTIVE);
                montest::SetState(ELEMENT_ID_CE2, CE_STATE_READY);
            }, sim::kNsPerMs);
        }
        Spawn(*iop1_, 8, [&] {
            ULONG mask = 0x2;
            ULONGLONG keepalive = Scp_TickNow();
            Wait(100);
            ASSERT_TRUE(BootSync_AnnounceStart(BOOTSYNC_KIND_SYNCH, &mask, ELEMENT_ID_CE1));
            leaderStates[0] = montest::StateOf(ELEMENT_ID_CE1);
            leaderStates[1] = montest::StateOf(ELEMENT_ID_CE2);
            Wait(1000);
            ASSERT_TRUE(BootSync_SendKeepalive(BOOTSYNC_KIND_SYNCH, ELEMENT_ID_IOP2, mask));
            transferred = BootSync_TransferRecords(BOOTSYNC_KIND_SYNCH, &mask, &keepalive, nullptr);
            EXPECT_TRUE(BootSync_SendDone(BOOTSYNC_KIND_SYNCH, mask, ELEMENT_ID_IOP2));
            queued[0] = QueuedForCes(0x47D40060);
            done[0] = true;
        });
        Spawn(*iop2_, 8, [&] {
            BootSync_Follow(BOOTSYNC_KIND_SYNCH, 0x2, ELEMENT_ID_CE1);
            ceState[0] = montest::StateOf(ELEMENT_ID_CE1);
            ceState[1] = montest::StateOf(ELEMENT_ID_CE2);
            ackBytes = Link().sentBytes[43];
            queued[1] = QueuedForCes(0x47D40060);
            done[1] = true;
        });
        ASSERT_TRUE(RunUntil([&] { return done[0] && done[1]; }, 30 * sim::kNsPerSec)) << c.name;
        EXPECT_TRUE(transferred) << c.name;
        EXPECT_EQ(leaderStates[0], static_cast<ULONG>(CE_STATE_SYNC_MASTER)) << c.name;
        EXPECT_EQ(leaderStates[1], static_cast<ULONG>(CE_STATE_SYNC_SLAVE)) << c.name;
        EXPECT_EQ(ackBytes, kBootSyncRecordsBytes) << c.name;
        EXPECT_EQ(ceState[0], static_cast<ULONG>(ELEMENT_STATE_ACTIVE)) << c.name;
        EXPECT_EQ(ceState[1], static_cast<ULONG>(ELEMENT_STATE_ACTIVE)) << c.name;  // the follower's completion
        EXPECT_TRUE(queued[0]) << c.name;
        EXPECT_FALSE(queued[1]) << c.name;
    }
    Stop();
    ASSERT_TRUE(RunUntil([&] {
        const auto l2 = SystemLog("IOP2");
        return Only(l2, 0x47D40060).size() >= 2 && Only(l2, 0x47D40062).size() >= 2 && !Only(l2, 0x87D400CC).empty();
    }));
    const auto log2 = SystemLog("IOP2");
    const auto slaves = Only(log2, 0x47D40060);
    ASSERT_EQ(slaves.size(), 2u);
    EXPECT_EQ(slaves[0].strings[1], u"2");
    ASSERT_FALSE(DumpWords(slaves[0]).empty());
    EXPECT_EQ(DumpWords(slaves[0])[0], ELEMENT_ID_IOP1);
    const auto synched = Only(log2, 0x47D40062);
    const auto less = Only(log2, 0x87D400CC);
    ASSERT_EQ(synched.size(), 2u);
    EXPECT_EQ(synched[1].strings[1], u"2");
    ASSERT_EQ(less.size(), 1u);
    EXPECT_EQ(less[0].strings[1], u"524288");
    EXPECT_EQ(less[0].strings[2], u"1048576");
    EXPECT_LT(synched[0].recordNumber, less[0].recordNumber);
    EXPECT_LT(less[0].recordNumber, synched[1].recordNumber);
    EXPECT_TRUE(Only(SystemLog("IOP1"), 0x47D40062).empty());
    EXPECT_FALSE(iop1_->LastBugCheck().has_value());
    EXPECT_FALSE(iop2_->LastBugCheck().has_value());
}

// The follower against a leader whose messages go missing or wrong. The leader sends the start
// notice (except in the first case), for the last two cases also the records (acknowledged), and
// then the case's message or nothing. The follower reports the step against the leader, with the
// code of a wrong message in the high half (a message too short for its code is a wrong one);
// silence is reported after CeBootIopMessageTimer seconds. Before the start notice nothing
// changes; before the records the follower ends its side of the boot, the run's end taking the
// CEs out of service; after them both sides have activated the CEs and the follower ends without
// more, its CEs left Active.
TEST_F(BootSyncTwoIops, TheFollowerReportsTheLeadersMissingOrWrongMessages) {
    Start();
    struct Case {
        const char* name;
        bool started, records;
        ULONG code, bytes;  // the leader's message after those, none when 0
        ULONG parameter;
        ULONG endRuns, activations, ceState;
        double took;  // at least, seconds
    };
    const Case cases[] = {
        {"a start notice too short", false, false, 22, 16, (22u << 16) | 0x12, 0, 0, CE_STATE_READY, 0},
        {"a decision instead of the records", true, false, 20, 16, (20u << 16) | 0xA, 1, 0, CE_STATE_OFFLINE, 0},
        {"records too short", true, false, 23, 3604, (23u << 16) | 0xA, 1, 0, CE_STATE_OFFLINE, 0},
        {"no records", true, false, 0, 0, 0x13, 1, 0, CE_STATE_OFFLINE, 15.0},
        {"a start notice instead of the done message", true, true, 22, 20, (22u << 16) | 0x10, 0, 1, CE_STATE_ACTIVE, 0},
        {"no done message", true, true, 0, 0, 0xF, 0, 1, CE_STATE_ACTIVE, 15.0},
    };
    for (const Case& c : cases) {
        ULONG reports = 0, endRuns = 0, activations = 0, state = 0;
        montest::ProviderCommFailureReport report;
        double took = 0;
        bool done[2] = {};
        for (sim::Machine* m : {iop1_, iop2_}) {
            OnIop(*m, [] {
                BootSync() = BootSyncState{};
                // The follower's credits are sound.
                Credits& t = TestCredits();
                t.table.CreditFetch = FetchTestCredits;
                for (ULONG i = 0; i < kBootSyncCreditWords; ++i) t.block[i] = 100 + i;
                Iopx().zicServiceTable = &t.table;
                while (IopPacketDescriptor* p = Scp_RemoveQueueOrClearEvent(SCP_QUEUE_BOOT_IOP_MESSAGES)) Scp_ReleaseMessage(p);
                montest::SetState(ELEMENT_ID_CE1, CE_STATE_READY);
                montest::SetState(ELEMENT_ID_CE2, CE_STATE_READY);
            }, sim::kNsPerMs);
        }
        Spawn(*iop1_, 8, [&] {
            ULONG mask = 0x3;
            ULONGLONG keepalive = Scp_TickNow();
            Wait(100);
            if (c.started) {
                ASSERT_TRUE(BootSync_AnnounceStart(BOOTSYNC_KIND_BOOT, &mask, 0));
            }
            if (c.records) {
                ASSERT_TRUE(BootSync_TransferRecords(BOOTSYNC_KIND_BOOT, &mask, &keepalive, nullptr));
            }
            if (c.code != 0) {
                const std::vector<std::uint8_t> words(c.bytes - 8, 0);
                ASSERT_EQ(Scp_SendControlMessageToPeer(c.code, words), STATUS_SUCCESS);
            }
            done[0] = true;
        });
        Spawn(*iop2_, 8, [&] {
            const ULONG before = montest::FhReports({FHERR_PROV_COMM_FAIL});
            const double start = SecondsNow();
            BootSync_Follow(BOOTSYNC_KIND_BOOT, 0x3, 0);
            took = SecondsNow() - start;
            reports = montest::FhReports({FHERR_PROV_COMM_FAIL}) - before;
            report = montest::LastProviderCommFailure();
            endRuns = BootSync().testHooks.bootEndRuns;
            activations = BootSync().testHooks.bootActivations;
            state = montest::StateOf(ELEMENT_ID_CE1);
            done[1] = true;
        });
        ASSERT_TRUE(RunUntil([&] { return done[0] && done[1]; }, 40 * sim::kNsPerSec)) << c.name;
        EXPECT_EQ(reports, 1u) << c.name;
        EXPECT_EQ(report.iopId, ELEMENT_ID_IOP1) << c.name;
        EXPECT_EQ(static_cast<ULONG>(report.status), 0xC7D4003Eu) << c.name;
        EXPECT_EQ(report.parameter, c.parameter) << c.name << std::hex << " 0x" << report.parameter;
        EXPECT_EQ(endRuns, c.endRuns) << c.name;
        EXPECT_EQ(activations, c.activations) << c.name;
        EXPECT_EQ(state, c.ceState) << c.name;
        EXPECT_GE(took, c.took) << c.name;
        EXPECT_LT(took, c.took + 2.5) << c.name;
    }
    Stop();
    RunFor(sim::kNsPerSec);  // a second in which a stray booted event would be posted
    EXPECT_TRUE(Only(SystemLog("IOP2"), 0x47D4000D).empty());
    EXPECT_FALSE(iop1_->LastBugCheck().has_value());
    EXPECT_FALSE(iop2_->LastBugCheck().has_value());
}

// The offer waits for a CE that never answers (CeBootCeMessageTimer, 25 s) while the peer
// follows: every CeSynchIopKeepaliveInterval seconds (4 here) the peer hears BootSyncKeepalive
// with the leader's id and the run's mask, which keeps the follower waiting past its own 15 s; a
// CE waiting to be booted has each of its keep-alives sent back meanwhile, as its firmware's log
// shows. When the silent CE leaves (0x12) the leader aborts (0xC7D40042); the follower answers and
// ends its side without reporting the leader.
TEST_F(BootSyncTwoIops, ThePeerHearsKeepalivesWhileTheOfferWaits) {
    Start([](platform::Registry& reg) { reg.SetDword(montest::kScpKey, "CeSynchIopKeepaliveInterval", 4); },
          ELEMENT_ID_IOP1);
    OnIop(*iop1_, [&] {
        model_.Attach(ELEMENT_ID_IOP1, nullptr, false);
        model_.firmwareAnswers = true;
        model_.FirmwareSettings(ELEMENT_ID_CE1).faults[BOOTSYNC_CE_OFFER_ACCEPT] = cemodel::Fault{cemodel::FaultKind::Silent};
        montest::SetState(ELEMENT_ID_CE1, CE_STATE_READY);
        // CE2 is in another boot: its keep-alives wait in the engine's queue.
        montest::SetState(ELEMENT_ID_CE2, CE_STATE_BOOTING);
        montest::SetState(0x1101, LINK_STATE_ONLINE);
        montest::SetState(0x1102, LINK_STATE_ONLINE);
        model_.StartKeepalives(ELEMENT_ID_CE2, 2000);
    }, sim::kNsPerMs);
    StartCePump(*iop1_);
    BOOLEAN offered = TRUE;
    ULONG mask = 0x1, leaderEnds = 0, followerEnds = 0, followerReports = 0;
    double offerStart = 0, offerTook = 0, followTook = 0;
    montest::CeCommFailureReport ceReport;
    bool done[2] = {};
    Spawn(*iop1_, 8, [&] {
        offerStart = SecondsNow();
        offered = BootSync_ContactCes(BOOTSYNC_KIND_BOOT, &mask);
        offerTook = SecondsNow() - offerStart;
        model_.Silence();
        ceReport = montest::LastCeCommFailure();
        leaderEnds = BootSync().testHooks.bootEndRuns;
        done[0] = true;
    });
    Spawn(*iop2_, 8, [&] {
        const ULONG before = montest::FhReports({FHERR_PROV_COMM_FAIL});
        const double start = SecondsNow();
        BootSync_Follow(BOOTSYNC_KIND_BOOT, 0x1, 0);
        followTook = SecondsNow() - start;
        followerReports = montest::FhReports({FHERR_PROV_COMM_FAIL}) - before;
        followerEnds = BootSync().testHooks.bootEndRuns;
        done[1] = true;
    });
    ASSERT_TRUE(RunUntil([&] { return done[0] && done[1]; }, 60 * sim::kNsPerSec));
    std::vector<double> keepalives;
    ULONG abortSent[2]{}, abortAnswered = 0, keepaliveWords[3]{};
    OnIop(*iop1_, [&] {
        for (const auto& [code, at] : Link().sentAt) {
            if (code == 26) keepalives.push_back(at);
        }
        abortSent[0] = Link().lastWords[25][4];
        abortSent[1] = Link().lastWords[25][5];
        for (int i = 0; i < 3; ++i) keepaliveWords[i] = Link().lastWords[26][2 + i];
    }, 50 * sim::kNsPerMs);
    OnIop(*iop2_, [&] { abortAnswered = Link().lastWords[25][4]; }, sim::kNsPerMs);

    EXPECT_FALSE(offered);
    EXPECT_GT(offerTook, 25.0);
    EXPECT_LT(offerTook, 27.5);
    EXPECT_EQ(ceReport.target, ELEMENT_ID_CE1);
    EXPECT_EQ(ceReport.word2, 0x12u);
    ASSERT_GE(keepalives.size(), 5u);
    double previous = offerStart;
    for (double at : keepalives) {
        EXPECT_GE(at - previous, 4.0);
        EXPECT_LT(at - previous, 5.5);
        previous = at;
    }
    EXPECT_EQ(keepaliveWords[0], ELEMENT_ID_IOP1);
    EXPECT_EQ(keepaliveWords[2], 0x1u);
    EXPECT_EQ(abortSent[0], 0xC7D40042u);
    EXPECT_EQ(abortSent[1], 0u);
    EXPECT_EQ(abortAnswered, 0xC7D40042u);
    EXPECT_GT(followTook, offerTook - 1.0);
    EXPECT_EQ(followerReports, 0u);
    EXPECT_EQ(followerEnds, 1u);
    EXPECT_EQ(leaderEnds, 1u);
    ULONG sent = 0, returned = 0;
    for (const std::string& line : model_.DebugLog(ELEMENT_ID_CE2)) {
        if (line.find("CeKeepalive") == std::string::npos) continue;
        sent += line.rfind("tx", 0) == 0;
        returned += line.rfind("rx", 0) == 0;
    }
    EXPECT_GE(sent, 12u);
    EXPECT_GE(returned + 1, sent);
    Stop();
    EXPECT_FALSE(iop1_->LastBugCheck().has_value());
    EXPECT_FALSE(iop2_->LastBugCheck().has_value());
}

// A link cut at the instant of a send: the transport refuses it (0x87D20005 or 0x87D20006) while
// the element still shows up, before the fault handler has changed its state. That never stops the
// IOP: a message to the peer is reported against the peer (the code not sent in the high half) and
// the step goes on as it does when the peer is down; a CE whose message was refused leaves the run
// as a CE that is down does (0xC7D4000C) and is reported as not answering that code.
TEST_F(BootSyncTwoIops, ASendThatAPathRefusesAtThatInstantNeverStopsTheIop) {
    Start(nullptr, ELEMENT_ID_IOP1);
    OnIop(*iop1_, [this] {
        model_.Attach(ELEMENT_ID_IOP1, nullptr, false);
        montest::SetState(0x1101, LINK_STATE_ONLINE);
        montest::SetState(0x1102, LINK_STATE_ONLINE);
    }, sim::kNsPerMs);
    struct Case {
        const char* name;
        NTSTATUS peerRefusal, ceRefusal;
        std::function<BOOLEAN()> step;
        ULONG peerParameter, peerStatus;  // the report against the peer, none when 0
        ULONG ceParameter;                // the report against CE1, none when 0
    };
    constexpr NTSTATUS kDown = STATUS_VLX_IOPX_PATH_DOWN;
    constexpr NTSTATUS kNoRoute = STATUS_VLX_IOPX_ROUTE_UNAVAILABLE;
    ULONG leader = 0, mask = 0;
    const Case cases[] = {
        {"a start request", kDown, STATUS_SUCCESS,
         [&] { return BootSync_AgreeLeader(BOOTSYNC_KIND_BOOT, 0x3, 0x3, &leader, &mask) && leader == ELEMENT_ID_IOP1 && mask == 0x3; },
         19u << 16, 0xC7D4003E, 0},
        {"a start notice", kNoRoute, STATUS_SUCCESS,
         [&] {
             mask = 0x3;
             return BootSync_AnnounceStart(BOOTSYNC_KIND_BOOT, &mask, 0);
         },
         22u << 16, 0xC7D4003E, 0},
        {"a keep-alive", kDown, STATUS_SUCCESS, [] { return BootSync_SendKeepalive(BOOTSYNC_KIND_BOOT, ELEMENT_ID_IOP2, 0x3); },
         26u << 16, 0xC7D4003E, 0},
        {"a synchronisation's keep-alive", kNoRoute, STATUS_SUCCESS,
         [] { return BootSync_SendKeepalive(BOOTSYNC_KIND_SYNCH, ELEMENT_ID_IOP2, 0x2); }, 41u << 16, 0xC7D4005E, 0},
        {"a done message", kNoRoute, STATUS_SUCCESS, [] { return BootSync_SendDone(BOOTSYNC_KIND_BOOT, 0x3, ELEMENT_ID_IOP2); },
         27u << 16, 0xC7D4003E, 0},
        {"the answer to the peer's abort", kDown, STATUS_SUCCESS,
         [] {
             const ULONG ends = BootSync().testHooks.bootEndRuns;
             BootSync_HandleAbort(BOOTSYNC_KIND_BOOT, 0x3, 0, static_cast<NTSTATUS>(0xC7D40042), 0);
             return BootSync().testHooks.bootEndRuns == ends + 1 ? TRUE : FALSE;
         },
         0xE, 0xC7D4003E, 0},
        {"an offer to CE1", STATUS_SUCCESS, kDown,
         [] {
             ULONG m = 0x3;
             return BootSync_SendToCes(BOOTSYNC_KIND_BOOT, &m, CeMessage()) && m == 0x2;
         },
         0, 0, (43u << 16) | 0x11},
        {"a keep-alive returned to CE1", STATUS_SUCCESS, kNoRoute,
         [] {
             IopPacketDescriptor* p = CeMessage();
             wire::StoreU32(static_cast<std::uint8_t*>(p->data1.buffer) + 4, BOOTSYNC_CE_KEEPALIVE);
             BootSync_AnswerCeKeepalive(ELEMENT_ID_CE1, p);
             return TRUE;
         },
         0, 0, (BOOTSYNC_CE_KEEPALIVE << 16) | 0x11},
    };
    for (const Case& c : cases) {
        BOOLEAN goesOn = FALSE;
        ULONG peerReports = 0, ceReports = 0;
        montest::ProviderCommFailureReport peer;
        montest::CeCommFailureReport ce;
        OnIop(*iop1_, [&] {
            montest::SetState(ELEMENT_ID_CE1, CE_STATE_READY);
            montest::SetState(ELEMENT_ID_CE2, CE_STATE_READY);
            Link().refusal = c.peerRefusal;
            model_.sendRefusal[0] = c.ceRefusal;
            const ULONG peerBefore = montest::FhReports({FHERR_PROV_COMM_FAIL});
            const ULONG ceBefore = montest::FhReports(montest::kCeCommFailureIds);
            goesOn = c.step();
            peerReports = montest::FhReports({FHERR_PROV_COMM_FAIL}) - peerBefore;
            ceReports = montest::FhReports(montest::kCeCommFailureIds) - ceBefore;
            peer = montest::LastProviderCommFailure();
            ce = montest::LastCeCommFailure();
            Link().refusal = STATUS_SUCCESS;
            model_.sendRefusal[0] = STATUS_SUCCESS;
        }, sim::kNsPerSec);
        EXPECT_TRUE(goesOn) << c.name;
        EXPECT_EQ(peerReports, c.peerParameter != 0 ? 1u : 0u) << c.name;
        if (c.peerParameter != 0) {
            EXPECT_EQ(peer.iopId, ELEMENT_ID_IOP2) << c.name;
            EXPECT_EQ(static_cast<ULONG>(peer.status), c.peerStatus) << c.name;
            EXPECT_EQ(peer.parameter, c.peerParameter) << c.name;
        }
        EXPECT_EQ(ceReports, c.ceParameter != 0 ? 1u : 0u) << c.name;
        if (c.ceParameter != 0) {
            EXPECT_EQ(ce.target, ELEMENT_ID_CE1) << c.name;
            EXPECT_EQ(ce.word2, c.ceParameter) << c.name;
        }
    }
    OnIop(*iop1_, [this] { model_.Silence(); }, sim::kNsPerMs);
    Stop();
    // The answer to the peer's abort ends the run, whose end takes CE1 and CE2 out of it; then
    // the refused offer makes CE1 leave as a CE that is down.
    ASSERT_TRUE(RunUntil([&] { return Only(SystemLog("IOP1"), 0xC7D4000C).size() >= 3; }));
    const auto left = Only(SystemLog("IOP1"), 0xC7D4000C);
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].strings[1], u"1");
    EXPECT_EQ(left[1].strings[1], u"2");
    EXPECT_EQ(left[2].strings[1], u"1");
    ASSERT_FALSE(DumpWords(left[2]).empty());
    EXPECT_EQ(DumpWords(left[2])[0], 0x87D40022u);
    EXPECT_FALSE(iop1_->LastBugCheck().has_value());
    EXPECT_FALSE(iop2_->LastBugCheck().has_value());
}

// The leader's steps against a scripted peer: the peer's messages, as the case gives them, wait in
// the run's queue before the step runs (none: the peer stays silent). A missing message is reported
// against the peer after CeBootIopMessageTimer seconds and a wrong one at once, with the step's
// parameter (the wrong code in the high half; a message too short for its code is a wrong one);
// the agreement then goes on alone with this IOP's candidates, the record transfer completes alone,
// and the abort ends as asked.
TEST_F(BootSyncTwoIops, TheLeaderReportsThePeersMissingOrWrongMessages) {
    Start();
    struct Message {
        ULONG code, bytes;
        std::vector<ULONG> words;  // from body offset 8
    };
    enum class Step { Agree, Transfer, Abort };
    struct Case {
        const char* name;
        Step step;
        std::vector<Message> peer;
        ULONG parameter;
        double took;  // at least, seconds
    };
    // A boot acknowledgement with the follower's mask and a sound credit block.
    const auto ack = [](ULONG followerMask) {
        std::vector<ULONG> words((kBootSyncBootAckBytes - 8) / 4, 0);
        words[0] = ELEMENT_ID_IOP2;
        words[1] = IOP_STATE_ACTIVE;
        words[2] = followerMask;
        for (ULONG i = 0; i < kBootSyncCreditWords; ++i) words[(kBootSyncProcessorCountOffset - 8) / 4 + i] = 100 + i;
        return Message{24, kBootSyncBootAckBytes, words};
    };
    const Message request{19, 16, {0x3, 0x3}};
    const Message decision{20, 16, {ELEMENT_ID_IOP1, 0x3}};
    const Message keepalive{26, 20, {ELEMENT_ID_IOP2, IOP_STATE_ACTIVE, 0x3}};
    const Case cases[] = {
        {"a decision instead of the start request", Step::Agree, {decision}, (20u << 16) | 0x11, 0},
        {"a start request too short", Step::Agree, {{19, 12, {0x3}}}, (19u << 16) | 0x11, 0},
        {"no decision", Step::Agree, {request}, 5, 15.0},
        {"a confirmation instead of the decision", Step::Agree, {request, {21, 12, {ELEMENT_ID_IOP2}}}, (21u << 16) | 6, 0},
        {"a decision naming the peer", Step::Agree, {request, {20, 16, {ELEMENT_ID_IOP2, 0x3}}}, 1, 0},
        {"no confirmation", Step::Agree, {request, decision}, 7, 15.0},
        {"a keep-alive instead of the confirmation", Step::Agree, {request, decision, keepalive}, (26u << 16) | 8, 0},
        {"no acknowledgement", Step::Transfer, {}, 0xC, 15.0},
        {"a keep-alive instead of the acknowledgement", Step::Transfer, {keepalive}, (26u << 16) | 0xD, 0},
        {"a boot acknowledgement of a synchronisation's size", Step::Transfer, {{24, kBootSyncRecordsBytes, {}}},
         (24u << 16) | 0xD, 0},
        {"an acknowledgement without CE2, which is down", Step::Transfer, {ack(0x1)}, (((0x1u << 8) | 0x3) << 16) | 9, 0},
        {"no answer to an abort", Step::Abort, {}, 3, 15.0},
    };
    for (const Case& c : cases) {
        for (sim::Machine* m : {iop1_, iop2_}) {
            OnIop(*m, [] {
                Scp().activeIopId = ELEMENT_ID_IOP1;
                BootSync() = BootSyncState{};
                while (IopPacketDescriptor* p = Scp_RemoveQueueOrClearEvent(SCP_QUEUE_BOOT_IOP_MESSAGES)) Scp_ReleaseMessage(p);
                montest::SetState(ELEMENT_ID_CE1, CE_STATE_BOOTING);
                montest::SetState(ELEMENT_ID_CE2, CE_STATE_FAULTED);
            }, sim::kNsPerMs);
        }
        OnIop(*iop2_, [&c] {
            for (const Message& m : c.peer) {
                std::vector<std::uint8_t> data(m.bytes - 8, 0);
                for (std::size_t i = 0; i < m.words.size(); ++i) wire::StoreU32(data.data() + 4 * i, m.words[i]);
                ASSERT_EQ(Scp_SendControlMessageToPeer(m.code, data), STATUS_SUCCESS);
            }
        }, 50 * sim::kNsPerMs);
        BOOLEAN goesOn = FALSE;
        ULONG leader = 0, mask = 0x3, reports = 0;
        montest::ProviderCommFailureReport report;
        double took = 0;
        bool done = false;
        Spawn(*iop1_, 8, [&] {
            const ULONG before = montest::FhReports({FHERR_PROV_COMM_FAIL});
            const double start = SecondsNow();
            ULONGLONG keepaliveTime = Scp_TickNow();
            switch (c.step) {
                case Step::Agree:
                    goesOn = BootSync_AgreeLeader(BOOTSYNC_KIND_BOOT, 0x3, 0x3, &leader, &mask) && leader == ELEMENT_ID_IOP1;
                    break;
                case Step::Transfer: goesOn = BootSync_TransferRecords(BOOTSYNC_KIND_BOOT, &mask, &keepaliveTime, nullptr); break;
                case Step::Abort:
                    goesOn = BootSync_Abort(BOOTSYNC_KIND_BOOT, 0x3, ELEMENT_ID_IOP2, FALSE, static_cast<NTSTATUS>(0xC7D40042), 0);
                    break;
            }
            took = SecondsNow() - start;
            reports = montest::FhReports({FHERR_PROV_COMM_FAIL}) - before;
            report = montest::LastProviderCommFailure();
            done = true;
        });
        ASSERT_TRUE(RunUntil([&] { return done; }, 40 * sim::kNsPerSec)) << c.name;
        EXPECT_TRUE(goesOn) << c.name;
        EXPECT_EQ(mask, 0x3u) << c.name;
        EXPECT_EQ(reports, 1u) << c.name;
        EXPECT_EQ(report.iopId, ELEMENT_ID_IOP2) << c.name;
        EXPECT_EQ(static_cast<ULONG>(report.status), 0xC7D4003Eu) << c.name;
        EXPECT_EQ(report.parameter, c.parameter) << c.name << std::hex << " 0x" << report.parameter;
        EXPECT_GE(took, c.took) << c.name;
        EXPECT_LT(took, c.took + 2.5) << c.name;
    }
    Stop();
    EXPECT_FALSE(iop1_->LastBugCheck().has_value());
    EXPECT_FALSE(iop2_->LastBugCheck().has_value());
}

// A follower whose acknowledgement shows a zero credit word, twice, against a ZicxCreditError
// threshold of two within an hour: each time the leader posts 0xC7D400B0 naming the peer with the
// packed values of the three classes, aborts with a reset request (the peer removed) and counts the
// error; the second count exceeds the threshold and the peer is marked Faulted.
TEST_F(BootSyncTwoIops, AFollowersCreditErrorsAreCountedAndFaultThePeerPastTheThreshold) {
    Start([](platform::Registry& reg) { montest::AddThreshold(reg, 25, "ZicxCreditError", 2, 3600000, 1); });
    ULONG block[kBootSyncCreditWords];
    for (ULONG i = 0; i < kBootSyncCreditWords; ++i) block[i] = 100 + i;
    block[10] = 0;  // the Ethernet class's medium credit
    ULONG packed[3];
    ASSERT_TRUE(BootSync_CreditErrors(block, packed));
    for (ULONG run = 1; run <= 2; ++run) {
        OnIop(*iop2_, [&] {
            std::vector<std::uint8_t> data(kBootSyncBootAckBytes - 8, 0);
            wire::StoreU32(data.data(), ELEMENT_ID_IOP2);
            wire::StoreU32(data.data() + 8, 0x3);
            for (ULONG i = 0; i < kBootSyncCreditWords; ++i) wire::StoreU32(data.data() + kBootSyncProcessorCountOffset - 8 + 4 * i, block[i]);
            ASSERT_EQ(Scp_SendControlMessageToPeer(24, data), STATUS_SUCCESS);
            std::vector<std::uint8_t> answer(16, 0);
            wire::StoreU32(answer.data() + 8, 0xC7D400B0);
            wire::StoreU32(answer.data() + 12, 1);
            ASSERT_EQ(Scp_SendControlMessageToPeer(25, answer), STATUS_SUCCESS);
        }, 50 * sim::kNsPerMs);
        BOOLEAN transferred = FALSE;
        ULONG counted = 0, peerState = 0, removals = 0;
        OnIop(*iop1_, [&] {
            // The CEs Booting as the start notice left them: the completion activates them.
            montest::SetState(ELEMENT_ID_CE1, CE_STATE_BOOTING);
            montest::SetState(ELEMENT_ID_CE2, CE_STATE_BOOTING);
            ULONG mask = 0x3;
            ULONGLONG keepaliveTime = Scp_TickNow();
            const ULONG before = VsmElement().iopRemovals;
            transferred = BootSync_TransferRecords(BOOTSYNC_KIND_BOOT, &mask, &keepaliveTime, nullptr);
            removals = VsmElement().iopRemovals - before;
            counted = montest::ThresholdEvents(25, u"ZicxCreditError");
            peerState = montest::StateOf(ELEMENT_ID_IOP2);
        }, sim::kNsPerSec);
        EXPECT_TRUE(transferred) << run;
        EXPECT_EQ(removals, 1u) << run;
        EXPECT_EQ(counted, run == 1 ? 1u : 0u) << run;  // cleared once exceeded
        EXPECT_EQ(peerState, run == 1 ? static_cast<ULONG>(IOP_STATE_ACTIVE) : 1u) << run;
    }
    Stop();
    ASSERT_TRUE(RunUntil([&] { return Only(SystemLog("IOP1"), 0xC7D400B0).size() >= 2; }));
    const auto errors = Only(SystemLog("IOP1"), 0xC7D400B0);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].strings[1], u"2");
    const std::vector<ULONG> dumps = DumpWords(errors[0]);
    ASSERT_GE(dumps.size(), 3u);
    EXPECT_EQ(dumps[0], 0u);
    EXPECT_EQ(dumps[1], packed[1]);
    EXPECT_EQ(dumps[2], 0u);
    EXPECT_FALSE(iop1_->LastBugCheck().has_value());
}

// The follower's waits send the CEs' keep-alives back: once the start notice has set CE1 Booting,
// its firmware's keep-alives (every 1.5 s) wait in the engine's queue, and while the follower waits
// for the records that never come each goes back within about a second.
TEST_F(BootSyncTwoIops, TheFollowersWaitsSendTheCesKeepalivesBack) {
    Start(nullptr, ELEMENT_ID_IOP2);
    OnIop(*iop2_, [this] {
        model_.Attach(ELEMENT_ID_IOP2, nullptr, false);
        montest::SetState(0x1201, LINK_STATE_ONLINE);
        montest::SetState(ELEMENT_ID_CE1, CE_STATE_READY);
    }, sim::kNsPerMs);
    StartCePump(*iop2_);
    Spawn(*iop1_, 8, [] {
        ULONG mask = 0x1;
        Wait(100);
        ASSERT_TRUE(BootSync_AnnounceStart(BOOTSYNC_KIND_BOOT, &mask, 0));
    });
    montest::ProviderCommFailureReport report;
    bool done[2] = {};
    Spawn(*iop2_, 8, [&] {
        model_.StartKeepalives(ELEMENT_ID_CE1, 1500);
        BootSync_Follow(BOOTSYNC_KIND_BOOT, 0x1, 0);
        report = montest::LastProviderCommFailure();
        done[0] = true;
    });
    ULONG sent = 0, returned = 0;
    Spawn(*iop2_, 8, [&] {
        // Between two keep-alives, deep in the records wait.
        Wait(11700);
        for (const std::string& line : model_.DebugLog(ELEMENT_ID_CE1)) {
            if (line.find("CeKeepalive") == std::string::npos) continue;
            sent += line.rfind("tx", 0) == 0;
            returned += line.rfind("rx", 0) == 0;
        }
        done[1] = true;
    });
    ASSERT_TRUE(RunUntil([&] { return done[0] && done[1]; }, 40 * sim::kNsPerSec));
    OnIop(*iop2_, [this] { model_.Silence(); }, sim::kNsPerMs);
    EXPECT_EQ(report.parameter, 0x13u);
    EXPECT_GE(sent, 7u);
    EXPECT_EQ(returned, sent);
    Stop();
    EXPECT_FALSE(iop2_->LastBugCheck().has_value());
}

// Any other refusal of a send that cannot fail while both IOPs are up is an internal
// inconsistency: the IOP stops (component 25, 0xC7EC0015); the peer runs on.
TEST_F(BootSyncTwoIops, AnyOtherRefusalOfASendToAnUpPeerStopsTheIop) {
    Start();
    OnIop(*iop1_, [] {
        Link().refusal = STATUS_VLX_INVALID_ARGUMENT;
        (void)BootSync_SendKeepalive(BOOTSYNC_KIND_BOOT, ELEMENT_ID_IOP2, 0x3);
    }, sim::kNsPerSec);
    const montest::StopCause cause = montest::StopCauseOf(*iop1_);
    EXPECT_EQ(cause.code, 0xC7EC0015u);
    EXPECT_EQ(cause.component, 25u);
    Stop();
    EXPECT_FALSE(iop2_->LastBugCheck().has_value());
}

// ---- The offer against the CEs' firmware models, a table of runs ------------------------------

// How one CE's firmware answers the offer: bound to `boundIop` (0: not bound) with a stamp that
// many units past the leader's own, with `fault` on its CeOfferBound; or silent.
struct OfferCe {
    ULONG boundIop = 0;
    int stamp = 0;
    cemodel::FaultKind fault = cemodel::FaultKind::None;  // on its CeOfferBound
    bool silent = false;
    cemodel::FaultKind acceptFault = cemodel::FaultKind::None;  // on its CeOfferAccept
};
struct OfferCase {
    const char* name;
    ULONG leader, mask;
    OfferCe ce[2];
    BOOLEAN accepted;
    ULONG maskAfter, offers;
    ULONG bound, boundToCes, failed, differ;  // 0x87D40041 (and whether it went to the CEs), 0xC7D40042, 0xC7D40052
    ULONG removed;                           // the CE the conflicting answers removed
    std::vector<std::pair<ULONG, ULONG>> ceReports;  // CE communication failures: CE, parameter
    bool aborted;                                    // the follower heard BootSyncAbort {0xC7D40042, 0}
};

// A case by its name, as the test's name shows it.
std::string CaseName(const char* name) {
    std::string out;
    for (const char* p = name; *p != 0; ++p) out += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return out;
}
void PrintTo(const OfferCase& c, std::ostream* os) { *os << CaseName(c.name); }

class BootSyncOffer : public BootSyncTwoIops, public ::testing::WithParamInterface<OfferCase> {};

// The leader offers itself to the CEs of the mask while the other IOP waits to follow. The
// answers come from the CEs' firmware models as they answer an offer, bound where the case says,
// with the model's faults: a CeOfferBound too short for its code or sent twice makes that CE leave
// (the report (44 << 16) | 0x11); a bound answer's stamp older than the leader's gets one more offer
// (0x87D40041 to the CEs) and a second bound answer fails the offer (0xC7D40042); a newer one
// fails it at once (0x87D40041 kept from the CEs). CE1 and CE2 answering differently (bodies the
// model's `differ` fault makes differ, or one accepting and one bound) post 0xC7D40052 and remove
// the CE whose number is not the leader's: the run goes on with the kept CE's answer. A failed
// offer aborts the run: the follower hears it and answers. Nothing stops either IOP.
TEST_P(BootSyncOffer, TheLeadersOfferAgainstTheFirmwareModels) {
    const OfferCase& c = GetParam();
    SCOPED_TRACE(c.name);
    Start([](platform::Registry& reg) { reg.SetDword(montest::kScpKey, "CeBootCeMessageTimer", 3); }, c.leader);
    sim::Machine& leader = c.leader == ELEMENT_ID_IOP1 ? *iop1_ : *iop2_;
    sim::Machine& follower = c.leader == ELEMENT_ID_IOP1 ? *iop2_ : *iop1_;
    constexpr ULONGLONG kStamp = 0x100001000ull;
    OnIop(leader, [&] {
        model_.Attach(c.leader, nullptr, false);
        model_.firmwareAnswers = true;
        for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE2; ++ce) {
            const OfferCe& a = c.ce[ce - 1];
            cemodel::Settings& settings = model_.FirmwareSettings(ce);
            settings.offerBoundIop = a.boundIop;
            settings.offerBoundStamp = kStamp + a.stamp;
            settings.faults[BOOTSYNC_CE_OFFER_BOUND] = cemodel::Fault{a.fault};
            settings.faults[BOOTSYNC_CE_OFFER_ACCEPT] = cemodel::Fault{a.silent ? cemodel::FaultKind::Silent : a.acceptFault};
            montest::SetState(ce, CE_STATE_READY);
            montest::SetState((c.leader == ELEMENT_ID_IOP1 ? 0x1100 : 0x1200) + ce, LINK_STATE_ONLINE);
        }
        Scp().Word(SCPW_ActiveIopTimeStampLow) = static_cast<ULONG>(kStamp);
        Scp().Word(SCPW_ActiveIopTimeStampHigh) = static_cast<ULONG>(kStamp >> 32);
    }, sim::kNsPerMs);
    StartCePump(leader);
    BOOLEAN accepted = !c.accepted;
    double took = 0;
    ULONG roundsWhileOffering = 0;
    ULONG mask = c.mask, state[2]{}, leaderEnds = 0;
    bool boundToCes = false;
    std::vector<montest::CeCommFailureReport> reports;
    bool offered = false;
    // The run's thread at its own priority, above the SCP's queue service: every wait of the offer
    // must leave the processor to it.
    Spawn(leader, 28, [&] {
        const double start = SecondsNow();
        const ULONG rounds = cePumpRounds_;
        accepted = BootSync_ContactCes(BOOTSYNC_KIND_BOOT, &mask);
        took = SecondsNow() - start;
        roundsWhileOffering = cePumpRounds_ - rounds;
        model_.Silence();
        reports = montest::CeCommFailures();
        leaderEnds = BootSync().testHooks.bootEndRuns;
        for (int i = 0; i < 2; ++i) state[i] = montest::StateOf(ELEMENT_ID_CE1 + i);
        offered = true;
    });
    ULONG heard[2]{}, followerEnds = 0;
    bool followed = false;
    Spawn(follower, 8, [&] {
        while (IopPacketDescriptor* m = BootSync_WaitIopMessage(BOOTSYNC_KIND_BOOT, 8)) {
            const bool abort = BootSync_MessageOf(BOOTSYNC_KIND_BOOT, m) == BOOTSYNC_ABORT;
            Scp_MessageWord(m, 4, &heard[0]);
            Scp_MessageWord(m, 5, &heard[1]);
            Scp_ReleaseMessage(m);
            if (!abort) continue;
            BootSync_HandleAbort(BOOTSYNC_KIND_BOOT, c.mask, 0, static_cast<NTSTATUS>(heard[0]), heard[1]);
            followerEnds = BootSync().testHooks.bootEndRuns;
            break;
        }
        followed = true;
    });
    // Until both sides are done and the leader's events are posted.
    ASSERT_TRUE(RunUntil([&] {
        if (!offered || !followed) return false;
        const auto posted = SystemLog(c.leader == ELEMENT_ID_IOP1 ? "IOP1" : "IOP2");
        return Only(posted, 0x87D40041).size() >= c.bound && Only(posted, 0xC7D40042).size() >= c.failed &&
               Only(posted, 0xC7D40052).size() >= c.differ;
    }, 40 * sim::kNsPerSec));
    OnIop(leader, [&] { boundToCes = QueuedForCes(0x87D40041); }, sim::kNsPerMs);
    Stop();

    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(mask, c.maskAfter);
    EXPECT_GE(roundsWhileOffering, static_cast<ULONG>(took * 50)) << took;
    ULONG offers = 0;
    for (const CeModel::Received& r : model_.received) {
        offers += r.body.size() >= 8 && wire::LoadU32(r.body.data() + 4) == BOOTSYNC_CE_OFFER;
    }
    EXPECT_EQ(offers, c.offers);
    const auto log = SystemLog(c.leader == ELEMENT_ID_IOP1 ? "IOP1" : "IOP2");
    const auto bound = Only(log, 0x87D40041);
    ASSERT_EQ(bound.size(), c.bound);
    if (c.bound != 0) {
        // Every case binds the CEs to the other IOP.
        EXPECT_EQ(bound[0].strings[1], c.leader == ELEMENT_ID_IOP1 ? u"2" : u"1");
        EXPECT_EQ(boundToCes, c.boundToCes != 0);
    }
    EXPECT_EQ(Only(log, 0xC7D40042).size(), c.failed);
    const auto differ = Only(log, 0xC7D40052);
    ASSERT_EQ(differ.size(), c.differ);
    if (c.differ != 0) {
        EXPECT_EQ(differ[0].strings[1], u"1");
        EXPECT_EQ(differ[0].strings[2], u"2");
        const std::vector<ULONG> sums = DumpWords(differ[0]);
        ASSERT_GE(sums.size(), 2u);
        EXPECT_NE(sums[0], sums[1]);
        const ULONG kept = c.removed == ELEMENT_ID_CE1 ? ELEMENT_ID_CE2 : ELEMENT_ID_CE1;
        EXPECT_NE(state[c.removed - 1], static_cast<ULONG>(CE_STATE_READY));
        // The kept CE stays Ready while the offer goes on; a failed offer's abort ends the run,
        // whose end takes the run's CEs out of service.
        EXPECT_EQ(state[kept - 1], static_cast<ULONG>(c.aborted ? CE_STATE_OFFLINE : CE_STATE_READY));
    }
    ASSERT_EQ(reports.size(), c.ceReports.size());
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].target, c.ceReports[i].first) << i;
        EXPECT_EQ(reports[i].word1, 0xC7EC0014u) << i;
        EXPECT_EQ(reports[i].word2, c.ceReports[i].second) << i;
    }
    if (c.aborted) {
        EXPECT_EQ(heard[0], 0xC7D40042u);
        EXPECT_EQ(heard[1], 0u);
        EXPECT_EQ(followerEnds, 1u);
        EXPECT_EQ(leaderEnds, 1u);
    } else {
        EXPECT_EQ(followerEnds, 0u);
        EXPECT_EQ(leaderEnds, 0u);
    }
    EXPECT_FALSE(iop1_->LastBugCheck().has_value());
    EXPECT_FALSE(iop2_->LastBugCheck().has_value());
}

using cemodel::FaultKind;
constexpr ULONG kWrongBound = (BOOTSYNC_CE_OFFER_BOUND << 16) | 0x11;
INSTANTIATE_TEST_SUITE_P(
    Cases, BootSyncOffer,
    ::testing::Values(
        OfferCase{"both CEs accept IOP2", ELEMENT_ID_IOP2, 0x3, {}, TRUE, 0x3, 2, 0, 0, 0, 0, 0, {}, false},
        OfferCase{"bound to IOP2 with an older stamp, twice", ELEMENT_ID_IOP1, 0x1, {{ELEMENT_ID_IOP2, -1}, {}},
                  FALSE, 0x1, 2, 1, 1, 1, 0, 0, {}, true},
        OfferCase{"bound to IOP2 with a newer stamp", ELEMENT_ID_IOP1, 0x1, {{ELEMENT_ID_IOP2, 1}, {}}, FALSE, 0x1,
                  1, 1, 0, 0, 0, 0, {}, true},
        OfferCase{"a CeOfferBound too short", ELEMENT_ID_IOP1, 0x1, {{ELEMENT_ID_IOP2, -1, FaultKind::Short}, {}},
                  FALSE, 0x0, 1, 0, 0, 0, 0, 0, {{ELEMENT_ID_CE1, kWrongBound}}, true},
        OfferCase{"a second CeOfferBound in one wait", ELEMENT_ID_IOP1, 0x3,
                  {{ELEMENT_ID_IOP2, -1, FaultKind::Duplicate}, {0, 0, FaultKind::None, true}}, FALSE, 0x0, 2, 0, 0, 0,
                  0, 0, {{ELEMENT_ID_CE1, kWrongBound}, {ELEMENT_ID_CE2, 0x12}}, true},
        OfferCase{"bound answers differ, IOP1 leads", ELEMENT_ID_IOP1, 0x3,
                  {{ELEMENT_ID_IOP2, 1}, {ELEMENT_ID_IOP2, 1, FaultKind::Differ}}, FALSE, 0x1, 2, 1, 0, 0, 1,
                  ELEMENT_ID_CE2, {}, true},
        OfferCase{"bound answers differ, IOP2 leads", ELEMENT_ID_IOP2, 0x3,
                  {{ELEMENT_ID_IOP1, 1}, {ELEMENT_ID_IOP1, 1, FaultKind::Differ}}, FALSE, 0x2, 2, 1, 0, 0, 1,
                  ELEMENT_ID_CE1, {}, true},
        OfferCase{"accepting answers differ, IOP1 leads", ELEMENT_ID_IOP1, 0x3,
                  {{}, {0, 0, FaultKind::None, false, FaultKind::Differ}}, TRUE, 0x1, 2, 0, 0, 0, 1, ELEMENT_ID_CE2, {},
                  false},
        OfferCase{"accepting answers differ, IOP2 leads", ELEMENT_ID_IOP2, 0x3,
                  {{}, {0, 0, FaultKind::None, false, FaultKind::Differ}}, TRUE, 0x2, 2, 0, 0, 0, 1, ELEMENT_ID_CE1, {},
                  false},
        OfferCase{"CE1 accepts and CE2 is bound, IOP1 leads", ELEMENT_ID_IOP1, 0x3, {{}, {ELEMENT_ID_IOP2, 1}}, TRUE,
                  0x1, 2, 0, 0, 0, 1, ELEMENT_ID_CE2, {}, false},
        OfferCase{"CE1 accepts and CE2 is bound, IOP2 leads", ELEMENT_ID_IOP2, 0x3, {{}, {ELEMENT_ID_IOP1, 1}}, FALSE,
                  0x2, 2, 1, 0, 0, 1, ELEMENT_ID_CE1, {}, true}),
    [](const ::testing::TestParamInfo<OfferCase>& info) { return CaseName(info.param.name); });

}  // namespace
