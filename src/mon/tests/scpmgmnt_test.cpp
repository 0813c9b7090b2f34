// The management service on simulated IOPs: request ids and the submission check, events and
// registry writes carried out by the thread, the reserve lists, and the requests that travel to
// the peer IOP (codes 28-34) between two IOPs joined by a test link, completed by the peer's
// acknowledgement, a send failure or expiry; malformed peer messages are rejected unanswered.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "platform/nt/errorlog.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpmgmnt.h"
#include "src/mon/scp/scptod.h"
#include "src/mon/vsm/vsm.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/scp/scpremove.h"
#include "src/mon/scp/scpstate.h"
#include "src/mon/tests/fh_reports.h"
#include "src/mon/tests/mon_fixture.h"

namespace {

using montest::MonFixture;

constexpr sim::TimeNs kSecond = 1000 * sim::kNsPerMs;
constexpr sim::TimeNs kLinkDelay = 2 * sim::kNsPerMs;

// ---- A link between two IOPs --------------------------------------------------------------------
//
// Registered on each IOP as an Ethernet-kind transport whose one port reaches the peer. A sent
// packet is completed on the sender by a DPC and, after the link's delay, delivered on the peer
// as a new pool packet from the sender's node. Kind-4 management codes go straight into the
// peer's management queue, the step the SCP's dispatch of the peer queue performs.
struct LinkEnd : platform::ImageData {
    sim::Machine* self = nullptr;
    sim::Machine* peer = nullptr;
    ULONG selfId = 0;
    TransportRegistration registration{};
    bool failSends = false;          // the send routine refuses
    bool dropOutgoing = false;       // sent, completed, never delivered
    sim::TimeNs extraDelay = 0;      // added to the delivery of each packet
    std::vector<ULONG> codesSent;    // kind-4 codes, in sending order
};
LinkEnd& Link() { return platform::CurrentImageData<LinkEnd>(); }

struct Delivery {
    ULONG kind;
    ULONG length;
    ULONG fromNode;
    std::vector<std::uint8_t> body;
};

void DeliverOnThisMachine(const Delivery& d) {
    IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(d.length, 0);
    ASSERT_NE(p, nullptr);
    std::memcpy(p->data1.buffer, d.body.data(), d.length);
    p->header.kind = d.kind;
    p->header.length = d.length;
    p->header.xrn = Xrn{CLIENT_ID_SCP, CLIENT_ID_SCP, 0, 0};
    p->node = d.fromNode;
    Scp_InsertQueue(SCP_QUEUE_MANAGEMENT, p);
}

NTSTATUS LinkSend(PVOID, IopPacketDescriptor* packet) {
    LinkEnd& end = Link();
    if (end.failSends) return STATUS_VLX_IOPX_PATH_DOWN;
    auto d = std::make_shared<Delivery>();
    d->kind = packet->header.kind;
    d->length = packet->header.length;
    d->fromNode = end.selfId;
    const auto* bytes = static_cast<const std::uint8_t*>(packet->data1.buffer);
    d->body.assign(bytes, bytes + d->length);
    if (d->body.size() >= 8) end.codesSent.push_back(wire::LoadU32(d->body.data() + 4));

    sim::World& world = *sim::World::Current();
    sim::Machine* self = end.self;
    sim::Machine* peer = end.peer;
    // The send completes on the sender, after the call has returned.
    world.ScheduleAfter(1, self, [&world, self, packet] {
        world.QueueDpc(self->processor(0), packet, [packet] {
            packet->completionStatus = STATUS_SUCCESS;
            VlxIopx_SendComplete(&Link().registration, packet);
        }, false);
    });
    if (end.dropOutgoing) return STATUS_SUCCESS;
    world.ScheduleAfter(kLinkDelay + end.extraDelay, peer, [&world, peer, d] {
        world.QueueDpc(peer->processor(0), d.get(), [d] { DeliverOnThisMachine(*d); }, false);
    });
    return STATUS_SUCCESS;
}

void RegisterLink(sim::Machine& self, ULONG selfId, sim::Machine& peer, ULONG peerId) {
    LinkEnd& end = Link();
    end.self = &self;
    end.peer = &peer;
    end.selfId = selfId;
    TransportRegistration& r = end.registration;
    r = TransportRegistration{};
    r.transportKind = TRANSPORT_KIND_ETHERNET;
    r.version.elementId = selfId;
    r.version.componentId = COMPONENT_ID_ETX;
    r.version.version = VersionStamp::Product(4, 0, 1);
    r.send = LinkSend;
    r.ports[0].portKind = TRANSPORT_KIND_ETHERNET;
    r.ports[0].adapterContext = &r;
    r.ports[0].portRole = PORT_ROLE_IOPS;
    r.ports[0].nodes[0] = peerId;
    ASSERT_EQ(VlxIopx_RegisterTransportDriver(&r), STATUS_SUCCESS);
}

// ---- Completions ------------------------------------------------------------------------------

struct Completions : platform::ImageData {
    std::vector<std::pair<ULONG, NTSTATUS>> done;  // request id, status
    std::vector<sim::TimeNs> at;
};
Completions& Done() { return platform::CurrentImageData<Completions>(); }
void Record(ManagementRequest* r) {
    Done().done.emplace_back(r->requestId, r->completionStatus);
    Done().at.push_back(sim::World::Current()->Now());
    EXPECT_EQ(r->state, MGMT_STATE_COMPLETED);
    ExFreePool(r);
}

using montest::SetState;
using montest::StateOf;

// Submits a request of `type` whose data `fill` writes; answers its id.
ULONG Submit(ULONG type, const std::function<void(void*)>& fill, ScpMgmtCompletion completion = Record) {
    ManagementRequest* r = ScpMgmt_AllocateRequest(type, MgmtDataSize(type), completion);
    fill(r->data);
    EXPECT_EQ(ScpMgmt_SubmitRequest(r), STATUS_SUCCESS);
    return r->requestId;
}

class Management : public MonFixture {};

// ---- One IOP ------------------------------------------------------------------------------------

TEST_F(Management, RequestIdsWrapToOneAndTheSubmissionCheckRefusesForeignOrBrokenRequests) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [] {
        Mgmt().sequence = 65535;
        ManagementRequest* last = ScpMgmt_AllocateRequest(MGMT_EVENT, 36, nullptr);
        ManagementRequest* wrapped = ScpMgmt_AllocateRequest(MGMT_EVENT, 36, nullptr);
        EXPECT_EQ(last->requestId, 0xFFFF0011u);
        EXPECT_EQ(wrapped->requestId, 0x00010011u);  // never sequence 0
        ExFreePool(last);
        ExFreePool(wrapped);

        const struct {
            const char* name;
            ULONG id;
            ULONG type;
        } refused[] = {
            {"another IOP's id", 0x00050012, MGMT_EVENT},
            {"sequence 0", 0x00000011, MGMT_EVENT},
            {"type 0", 0x00050011, 0},
            {"type 10", 0x00050011, 10},
        };
        for (const auto& c : refused) {
            ManagementRequest* r = ScpMgmt_AllocateRequest(MGMT_EVENT, 36, nullptr);
            r->requestId = c.id;
            r->type = c.type;
            EXPECT_EQ(ScpMgmt_SubmitRequest(r), STATUS_VLX_INVALID_ARGUMENT) << c.name;
            EXPECT_EQ(r->state, 0u) << c.name;  // not queued
            ExFreePool(r);
        }
    });
}

TEST_F(Management, EventsAndRegistryWritesAreCarriedOutByTheThreadWithinItsWakeupInterval) {
    sim::Machine& iop = BootIop("IOP1", 17);
    constexpr ULONG kCode = 0x47D400F1;
    OnIop(iop, [] {
        MonitorEventRecord e{};
        e.eventCode = kCode;
        // Value 1 in decimal and hexadecimal (decimal wins), value 2 in hexadecimal, dump words 1 and 3.
        e.flags = MON_EVENT_DECIMAL_VALUE1 | MON_EVENT_HEX_VALUE1 | (MON_EVENT_HEX_VALUE1 << 1) | MON_EVENT_DUMP_DATA1 |
                  (MON_EVENT_DUMP_DATA1 << 2) | MON_EVENT_NOT_TO_CES;
        e.value1 = 42;
        e.value2 = 0xBEEF;
        e.data[0] = 0x11111111;
        e.data[1] = 0x22222222;
        e.data[2] = 0x33333333;
        ASSERT_EQ(Mon_QueueEvent(e), STATUS_SUCCESS);
        Submit(MGMT_REGISTRY_WRITE, [](void* data) {
            auto& d = *static_cast<MgmtRegistryWriteData*>(data);
            std::memcpy(d.keyPath, u"Brenmoor\\SCP", sizeof(u"Brenmoor\\SCP"));
            std::memcpy(d.valueName, u"MgmtProbe", sizeof(u"MgmtProbe"));
            d.value = 77;
        });
    }, sim::kNsPerMs);
    RunFor(1100 * sim::kNsPerMs);

    const platform::EventLogRecord* r = Logged("IOP1", kCode);
    ASSERT_NE(r, nullptr);
    // The provider's first string names the element and the source; the event's own follow.
    ASSERT_EQ(r->strings.size(), 3u);
    EXPECT_EQ(r->strings[1], u"42");
    EXPECT_EQ(r->strings[2], u"BEEF");
    // The dump: a 16-byte parameter header, then the selected words in order.
    const std::size_t dumpAt = platform::kErrorLogPacketFixedSize + 16;
    ASSERT_EQ(r->data.size(), dumpAt + 8);
    EXPECT_EQ(wire::LoadU32(r->data.data() + dumpAt), 0x11111111u);
    EXPECT_EQ(wire::LoadU32(r->data.data() + dumpAt + 4), 0x33333333u);

    OnIop(iop, [] {
        ASSERT_EQ(Done().done.size(), 1u);
        EXPECT_EQ(Done().done[0].second, STATUS_SUCCESS);
    });
    platform::Registry file;
    ASSERT_EQ(file.LoadFile(dir() / "IOP1" / "registry.reg"), std::nullopt);
    EXPECT_EQ(file.GetDword(montest::kScpKey, "MgmtProbe"), 77u);
}

BOOLEAN DrainEventReserve(PVOID argument) {
    auto* taken = static_cast<std::vector<ManagementRequest*>*>(argument);
    while (ManagementRequest* r = ScpMgmt_TakeReservedRequest(MGMT_EVENT)) taken->push_back(r);
    return TRUE;
}

TEST_F(Management, AnEmptyReserveListSkipsTheEventAndTheNextPassRefillsItToTwelve) {
    sim::Machine& iop = BootIop("IOP1", 17);
    constexpr ULONG kCode = 0x47D400F2;
    OnIop(iop, [] {
        std::vector<ManagementRequest*> taken;
        Iopx_RunSynchronized(DrainEventReserve, &taken);
        EXPECT_EQ(taken.size(), kMgmtReserveDepth);
        // A caller above passive level takes its event from the reserve: none is free.
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        MonitorEventRecord e{};
        e.eventCode = kCode;
        EXPECT_EQ(Mon_QueueEvent(e), STATUS_SUCCESS);
        KeLowerIrql(old);
        EXPECT_EQ(Mgmt().eventsSkipped, 1u);
        for (ManagementRequest* r : taken) ExFreePool(r);
    }, sim::kNsPerMs);
    RunFor(1100 * sim::kNsPerMs);
    EXPECT_EQ(Logged("IOP1", kCode), nullptr);
    OnIop(iop, [] {
        for (int i = 0; i < kMgmtReserveLists; ++i) EXPECT_EQ(Mgmt().reserveCount[i], kMgmtReserveDepth) << i;
    });
}

// ---- Two IOPs -----------------------------------------------------------------------------------

class TwoIops : public MonFixture {
protected:
    void SetUp() override {
        a_ = &BootIop("IOP1", 17);
        b_ = &BootIop("IOP2", 18);
        OnIop(*a_, [this] { RegisterLink(*a_, 17, *b_, 18); });
        OnIop(*b_, [this] { RegisterLink(*b_, 18, *a_, 17); });
    }
    // Whether `holds`, run on `m`, answers true; for waits on what a machine holds.
    bool Holds(sim::Machine& m, std::function<bool()> holds) {
        auto answer = std::make_shared<bool>(false);
        Spawn(m, 8, [answer, holds = std::move(holds)] { *answer = holds(); });
        RunFor(sim::kNsPerMs);
        return *answer;
    }
    sim::Machine* a_ = nullptr;
    sim::Machine* b_ = nullptr;
};

struct PeerCase {
    const char* name;
    std::function<void()> prepareBoth;  // run on each IOP first
    ULONG type;
    std::function<void(void*)> fill;
    ULONG code;
    NTSTATUS status;
    std::function<void()> checkPeer;  // on IOP 18 afterwards
    // What IOP 17 sends after the request: its acknowledgements of what the peer's action reports.
    std::vector<ULONG> answers = {};
    std::function<void()> checkSender = nullptr;  // on IOP 17 afterwards
};

const std::vector<PeerCase>& PeerCases() {
    static const std::vector<PeerCase> cases = {
        {"RemoveCe",
         [] {
             if (Scp().ownIopId == ELEMENT_ID_IOP1) SetState(0x1202, 5);  // the peer's link as IOP 17 sees it
         },
         MGMT_REMOVE_CE,
         [](void* d) { *static_cast<MgmtRemoveCeData*>(d) = {ELEMENT_ID_CE2, 3, 1}; }, MGMT_CODE_REMOVE_CE,
         STATUS_SUCCESS,
         [] {
             EXPECT_EQ(ScpRemoval().ceRemovals, 1u);
             EXPECT_EQ(StateOf(ELEMENT_ID_CE2), 2u);  // removed, then disabled
         },
         {MGMT_CODE_ACKNOWLEDGEMENT},  // the removal's CSI link report on 0x1202 ...
         [] { EXPECT_EQ(StateOf(0x1202), 3u); }},  // ... which set IOP 17's table
        {"RemoveTheSenderIop", [] {}, MGMT_REMOVE_IOP,
         [](void* d) { *static_cast<MgmtRemoveIopData*>(d) = {ELEMENT_ID_IOP1, 1, 0}; }, MGMT_CODE_REMOVE_IOP,
         STATUS_SUCCESS,
         [] {
             EXPECT_EQ(ScpRemoval().iopRemovals, 1u);
             EXPECT_NE(Scp_BlockTicks(SCPW_IopRemovalTime), 0u);
             EXPECT_TRUE(Mgmt().lastIopRemovalAfterAckSent);  // the peer heard before the IOP went
             EXPECT_EQ(StateOf(ELEMENT_ID_IOP1), 3u);  // removed, not disabled
         }},
        {"RemoveTheActivePeerFromAnIopThatIsNotActive",
         [] {
             SetState(ELEMENT_ID_IOP2, 9);
             SetState(ELEMENT_ID_IOP1, 5);
         },
         MGMT_REMOVE_IOP, [](void* d) { *static_cast<MgmtRemoveIopData*>(d) = {ELEMENT_ID_IOP2, 0, 1}; },
         MGMT_CODE_REMOVE_IOP, STATUS_VLX_MON_ACTIVE_IOP_REFUSES_REMOVAL,
         [] {
             EXPECT_EQ(ScpRemoval().iopRemovals, 0u);
             EXPECT_EQ(StateOf(ELEMENT_ID_IOP2), 9u);
         }},
        {"CsiLinkReport", [] { SetState(ELEMENT_ID_IOP2, 9); }, MGMT_CSI_LINK_REPORT,
         [](void* d) { *static_cast<CsiLinkReport*>(d) = {17, 9, 17, 0x1101, 3, 5}; }, MGMT_CODE_CSI_LINK_REPORT,
         STATUS_SUCCESS, [] { EXPECT_EQ(StateOf(0x1101), 5u); }},
        {"EnableADisabledCeOnBothIops", [] { SetState(ELEMENT_ID_CE1, 2); }, MGMT_ENABLE_ELEMENT,
         [](void* d) { static_cast<MgmtEnableElementData*>(d)->elementId = ELEMENT_ID_CE1; },
         MGMT_CODE_ENABLE_ELEMENT, STATUS_SUCCESS, [] { EXPECT_EQ(StateOf(ELEMENT_ID_CE1), 3u); }},
        {"BootDeviceStateToAJoiningPeer",
         [] {
             SetState(ELEMENT_ID_IOP2, 8);
             SetState(ELEMENT_ID_IOP1, 8);
         },
         MGMT_BOOT_DEVICE_STATE, [](void* d) { *static_cast<MgmtBootDeviceData*>(d) = {17, 3}; },
         MGMT_CODE_BOOT_DEVICE_STATE, STATUS_SUCCESS, [] { EXPECT_EQ(Scp().block[SCPW_Iop1BootDeviceState], 3u); }},
        {"TimeOfDay", [] {}, MGMT_TIME_OF_DAY, [](void*) {}, MGMT_CODE_TIME_OF_DAY, STATUS_SUCCESS,
         [] { EXPECT_EQ(Tod().peerMessages, 1u); }},
        {"SettingMirror", [] {}, MGMT_SETTING_MIRROR,
         [](void* d) { *static_cast<MgmtSettingMirrorData*>(d) = {MGMT_SETTING_CE2_AUTO_SYNCH, 0}; },
         MGMT_CODE_SETTING_MIRROR, STATUS_SUCCESS, [] { EXPECT_EQ(Scp().block[SCPW_Ce2AutoSynch], 0u); }},
    };
    return cases;
}

class PeerBound : public TwoIops, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(PeerBound, IsCarriedOutByThePeerAndCompletedByItsAcknowledgement) {
    const PeerCase& c = PeerCases()[GetParam()];
    OnIop(*a_, c.prepareBoth, sim::kNsPerMs);
    OnIop(*b_, c.prepareBoth, sim::kNsPerMs);
    ULONG id = 0;
    OnIop(*a_, [&] { id = Submit(c.type, c.fill); }, sim::kNsPerMs);
    // Until the request is completed and the peer has acknowledged it.
    const std::size_t codes = 1 + c.answers.size();
    ASSERT_TRUE(RunUntil([&] {
        return Holds(*a_, [codes] { return !Done().done.empty() && Link().codesSent.size() >= codes; }) &&
               Holds(*b_, [] { return Mgmt().acknowledgementsSent != 0; });
    }, 10 * kSecond));
    OnIop(*a_, [&] {
        ASSERT_EQ(Link().codesSent.size(), 1u + c.answers.size());
        EXPECT_EQ(Link().codesSent[0], c.code);
        for (std::size_t i = 0; i < c.answers.size(); ++i) EXPECT_EQ(Link().codesSent[1 + i], c.answers[i]);
        ASSERT_EQ(Done().done.size(), 1u);
        EXPECT_EQ(Done().done[0].first, id);
        EXPECT_EQ(Done().done[0].second, c.status);
    });
    OnIop(*b_, [&] {
        EXPECT_EQ(Mgmt().messagesRejected, 0u);
        EXPECT_EQ(Mgmt().acknowledgementsSent, 1u);
        c.checkPeer();
    });
    if (c.checkSender) OnIop(*a_, c.checkSender);
}

INSTANTIATE_TEST_SUITE_P(Types, PeerBound, ::testing::Range<std::size_t>(0, 8),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(PeerCases()[info.param].name);
                         });

TEST_F(TwoIops, RequestsThatNeedNoMessageCompleteAtOnceAndSendNothing) {
    OnIop(*a_, [] {
        SetState(ELEMENT_ID_CE1, 9);  // Active: cannot be enabled
        Submit(MGMT_ENABLE_ELEMENT, [](void* d) { static_cast<MgmtEnableElementData*>(d)->elementId = ELEMENT_ID_CE1; });
        // The peer is Offline (below Joining): its boot-device state needs no message.
        Submit(MGMT_BOOT_DEVICE_STATE, [](void* d) { *static_cast<MgmtBootDeviceData*>(d) = {17, 2}; });
    }, sim::kNsPerMs);
    RunFor(1100 * sim::kNsPerMs);
    OnIop(*a_, [] {
        EXPECT_TRUE(Link().codesSent.empty());
        ASSERT_EQ(Done().done.size(), 2u);
        EXPECT_EQ(Done().done[0].second, STATUS_VLX_IO_FAILURE);
        EXPECT_EQ(Done().done[1].second, STATUS_SUCCESS);
    });
}

TEST_F(TwoIops, AnUnacknowledgedRemovalNeverCompletesAsSuccessWhileOtherRequestsDo) {
    // Send failure: completed at once. Silence: completed when ManagementAckTimer (15 s) has passed.
    OnIop(*a_, [] {
        Link().failSends = true;
        Submit(MGMT_REMOVE_CE, [](void* d) { *static_cast<MgmtRemoveCeData*>(d) = {ELEMENT_ID_CE1, 3, 0}; });
        Submit(MGMT_CSI_LINK_REPORT, [](void* d) { *static_cast<CsiLinkReport*>(d) = {17, 9, 17, 0x1101, 3, 5}; });
    }, sim::kNsPerMs);
    RunFor(1100 * sim::kNsPerMs);
    OnIop(*a_, [] {
        ASSERT_EQ(Done().done.size(), 2u);
        EXPECT_EQ(Done().done[0].second, STATUS_VLX_MON_MGMT_PEER_NOT_ACKNOWLEDGED);
        EXPECT_EQ(Done().done[1].second, STATUS_SUCCESS);
        Done().done.clear();
        Link().failSends = false;
        Link().dropOutgoing = true;
        Submit(MGMT_REMOVE_IOP, [](void* d) { *static_cast<MgmtRemoveIopData*>(d) = {ELEMENT_ID_IOP2, 0, 0}; });
        Submit(MGMT_SETTING_MIRROR, [](void* d) { *static_cast<MgmtSettingMirrorData*>(d) = {0, 1}; });
    }, sim::kNsPerMs);
    RunFor(14 * kSecond);  // ManagementAckTimer (15 s) is the point: not before it, done just after
    OnIop(*a_, [] { EXPECT_TRUE(Done().done.empty()); });  // still awaiting acknowledgement
    RunFor(4 * kSecond);
    OnIop(*a_, [] {
        ASSERT_EQ(Done().done.size(), 2u);
        EXPECT_EQ(Done().done[0].second, STATUS_VLX_MON_MGMT_PEER_NOT_ACKNOWLEDGED);
        EXPECT_EQ(Done().done[1].second, STATUS_SUCCESS);
    });
}

TEST_F(TwoIops, AnAcknowledgementAfterExpiryIsDroppedAndTheRequestCompletesOnce) {
    OnIop(*a_, [] {
        Link().extraDelay = 20 * kSecond;  // the request reaches the peer after the deadline
        Submit(MGMT_REMOVE_CE, [](void* d) { *static_cast<MgmtRemoveCeData*>(d) = {ELEMENT_ID_CE2, 3, 0}; });
    }, sim::kNsPerMs);
    // Until the request has expired and the late acknowledgement has come.
    ASSERT_TRUE(RunUntil([&] {
        return Holds(*a_, [] { return !Done().done.empty() && Mgmt().lateAcknowledgements != 0; }) &&
               Holds(*b_, [] { return ScpRemoval().ceRemovals != 0; });
    }, 60 * kSecond));
    OnIop(*a_, [] {
        ASSERT_EQ(Done().done.size(), 1u);
        EXPECT_EQ(Done().done[0].second, STATUS_VLX_MON_MGMT_PEER_NOT_ACKNOWLEDGED);
        EXPECT_EQ(Mgmt().lateAcknowledgements, 1u);
    });
    OnIop(*b_, [] { EXPECT_EQ(ScpRemoval().ceRemovals, 1u); });
}

// Puts a body straight into this IOP's management queue as if the peer (node 17) had sent it.
void Inject(std::vector<std::uint8_t> body) {
    Delivery d{PACKET_KIND_IOP_CONTROL, static_cast<ULONG>(body.size()), ELEMENT_ID_IOP1, std::move(body)};
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    DeliverOnThisMachine(d);
    KeLowerIrql(old);
}

std::vector<std::uint8_t> Body(ULONG code, ULONG size, std::initializer_list<std::pair<ULONG, ULONG>> words) {
    std::vector<std::uint8_t> b(size, 0);
    wire::StoreU32(b.data() + 4, code);
    for (auto [offset, value] : words) wire::StoreU32(b.data() + offset, value);
    return b;
}

TEST_F(TwoIops, MalformedPeerMessagesAreRejectedWithoutAnAcknowledgementAndChangeNothing) {
    const struct {
        const char* name;
        std::vector<std::uint8_t> body;
        ULONG parameter;
    } cases[] = {
        {"report on the receiver's own link", Body(28, 36, {{24, 0x1201}, {32, 5}}), 0x47EC0009},
        {"report with state 7", Body(28, 36, {{24, 0x1101}, {32, 7}}), 0x47EC0009},
        {"report with state 0", Body(28, 36, {{24, 0x1101}, {32, 0}}), 0x47EC0009},
        {"report on an IOP link", Body(28, 36, {{24, 0x1112}, {32, 1}}), 0x47EC0009},
        {"report cut short", Body(28, 32, {{24, 0x1101}}), 0x47EC0009},
        {"remove CE with a wrong complement", Body(29, 25, {{8, 2}, {12, 2}}), 0},
        {"remove CE 6", Body(29, 25, {{8, 6}, {12, ~6u}}), 0},
        {"remove IOP with a wrong complement", Body(30, 26, {{8, 18}, {12, 0}}), 0},
        {"remove IOP 16", Body(30, 26, {{8, 16}, {12, ~16u}}), 0},
        {"setting index 5", Body(34, 25, {{20, 5}}), 0},
        {"enable cut short", Body(31, 12, {{8, 1}}), 0},
        {"acknowledgement cut short", Body(35, 12, {{8, 0x10011}}), 0},
        {"code 36", Body(36, 16, {}), 0},
        {"body of four bytes", std::vector<std::uint8_t>(4, 0), 0},
    };
    ULONG before = 0;
    OnIop(*b_, [&] { before = montest::FhQueuedReports({FHERR_PROV_COMM_FAIL}); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OnIop(*b_, [&] { Inject(c.body); }, 1100 * sim::kNsPerMs);
        OnIop(*b_, [&] {
            EXPECT_EQ(Mgmt().lastRejectParameter, c.parameter);
            EXPECT_EQ(montest::FhQueuedReports({FHERR_PROV_COMM_FAIL}), ++before);
            EXPECT_EQ(Mgmt().acknowledgementsSent, 0u);
            EXPECT_EQ(StateOf(0x1101), 3u);
            EXPECT_EQ(StateOf(0x1201), 3u);
            EXPECT_EQ(ScpRemoval().ceRemovals + ScpRemoval().iopRemovals, 0u);
        });
    }
    OnIop(*b_, [&] { EXPECT_EQ(Mgmt().messagesRejected, static_cast<ULONG>(std::size(cases))); });
    OnIop(*a_, [] { EXPECT_TRUE(Link().codesSent.empty()); });
}

// The peer's codes 29 and 30 pass ids up to 5 and 21; the groups among them (CEs 4 and 5, IOPs 20
// and 21) are no elements: the removal refuses them and nothing is disabled, so this IOP neither
// changes nor stops.
TEST_F(TwoIops, PeerRemovalsNamingAGroupAreAcknowledgedAndChangeNothing) {
    std::vector<std::vector<std::uint8_t>> bodies;
    for (ULONG ce : {4u, 5u}) {
        std::vector<std::uint8_t> b = Body(29, 25, {{8, ce}, {12, ~ce}, {16, 3}, {20, 0x10011}});
        b[24] = 1;  // and disable it
        bodies.push_back(b);
    }
    for (ULONG iop : {20u, 21u}) {
        std::vector<std::uint8_t> b = Body(30, 26, {{8, iop}, {12, ~iop}, {16, 1}});
        wire::StoreU32(b.data() + 21, 0x20011);
        b[25] = 1;
        bodies.push_back(b);
    }
    for (const auto& body : bodies) OnIop(*b_, [&] { Inject(body); }, 1100 * sim::kNsPerMs);
    OnIop(*b_, [] {
        EXPECT_EQ(Mgmt().messagesRejected, 0u);
        EXPECT_EQ(Mgmt().acknowledgementsSent, 4u);
        EXPECT_EQ(ScpRemoval().ceRemovals + ScpRemoval().iopRemovals, 0u);
        for (ULONG e : {ELEMENT_ID_CE1, ELEMENT_ID_CE2, ELEMENT_ID_CE3, ELEMENT_ID_IOP1}) EXPECT_EQ(StateOf(e), 3u) << e;
        EXPECT_EQ(Scp_BlockTicks(SCPW_IopRemovalTime), 0u);
    });
    EXPECT_TRUE(b_->IsRunning());
    EXPECT_FALSE(b_->LastBugCheck().has_value());
}

TEST_F(TwoIops, AReportToAnOutOfServiceIopOnlyTakesStatesThatLeaveTheLinkOutOfService) {
    // IOP 18 is Offline (its start state): Faulted, Disabled and Offline are taken, Online is not.
    const struct {
        ULONG newState;
        ULONG expected;
    } cases[] = {{5, 3}, {1, 1}, {2, 2}};
    for (const auto& c : cases) {
        OnIop(*b_, [&] {
            SetState(0x1101, 3);
            Inject(Body(28, 36, {{20, 0x10011}, {24, 0x1101}, {32, c.newState}}));
        }, 1100 * sim::kNsPerMs);
        OnIop(*b_, [&] {
            EXPECT_EQ(StateOf(0x1101), c.expected) << c.newState;
            EXPECT_EQ(Mgmt().messagesRejected, 0u);
        });
    }
    OnIop(*b_, [] { EXPECT_EQ(Mgmt().acknowledgementsSent, 3u); });
}

// An operator's setting change on one IOP (a system-management request to its monitor) reaches the
// peer's working value and registry through the mirror; a setting only one IOP keeps does not go.
TEST_F(TwoIops, SettingsChangedByARequestReachThePeerThroughTheMirror) {
    OnIop(*a_, [] {
        const struct {
            ULONG code;
            ULONG flags;
            ULONG phy;
        } requests[] = {{181042, SM_ACTION_ENABLE | SM_FLAG_SAFEGUARD_OVERRIDE, 0},
                        {181024, SM_ACTION_DISABLE, 2},
                        {181025, SM_ACTION_DISABLE, 1},
                        {181004, SM_ACTION_DISABLE, 0}};
        for (const auto& r : requests) {
            SmRequestHeader h;
            h.messageFunctionCode = r.code;
            h.messageFlags = r.flags;
            h.phyDevId = r.phy;
            ASSERT_EQ(VlxPapi_SubmitVsmRequestSeam(h, {}), STATUS_SUCCESS);
        }
    }, sim::kNsPerMs);
    // Until the requests are answered and the peer holds the mirrored settings.
    ASSERT_TRUE(RunUntil([&] {
        return Holds(*a_, [] {
                   ULONG mirrors = 0;
                   for (ULONG code : Link().codesSent) mirrors += code == MGMT_CODE_SETTING_MIRROR;
                   return PapiSeam().replies.size() >= 4 && mirrors >= 3;
               }) &&
               Holds(*b_, [] {
                   return Scp().block[SCPW_IlsOverride] == 1u && Scp().block[SCPW_Ce2AutoBoot] == 0u &&
                          Scp().block[SCPW_Ce1AutoSynch] == 0u;
               });
    }, 10 * kSecond));
    OnIop(*a_, [] {
        ASSERT_EQ(PapiSeam().replies.size(), 4u);
        for (const VsmReplyRecord& r : PapiSeam().replies) EXPECT_EQ(r.header.messageResponseCode, 0u);
        ULONG mirrors = 0;
        for (ULONG code : Link().codesSent) mirrors += code == MGMT_CODE_SETTING_MIRROR;
        EXPECT_EQ(mirrors, 3u);
    });
    OnIop(*b_, [] {
        EXPECT_EQ(Scp().block[SCPW_IlsOverride], 1u);
        EXPECT_EQ(Scp().block[SCPW_Ce2AutoBoot], 0u);
        EXPECT_EQ(Scp().block[SCPW_Ce1AutoSynch], 0u);
        EXPECT_EQ(Scp().block[SCPW_IopAutoInitWorking], 1u);  // not shared
    });
    // Until both registry files hold the settings.
    ASSERT_TRUE(RunUntil([&] {
        for (const char* iop : {"IOP1", "IOP2"}) {
            platform::Registry file;
            if (file.LoadFile(dir() / iop / "registry.reg") != std::nullopt ||
                file.GetDword(montest::kScpKey, "IlsOverride") != 1u || file.GetDword(montest::kScpKey, "Ce2AutoBoot") != 0u ||
                file.GetDword(montest::kScpKey, "Ce1AutoSynch") != 0u) {
                return false;
            }
        }
        return true;
    }, 10 * kSecond));
    for (const char* iop : {"IOP1", "IOP2"}) {
        platform::Registry file;
        ASSERT_EQ(file.LoadFile(dir() / iop / "registry.reg"), std::nullopt);
        EXPECT_EQ(file.GetDword(montest::kScpKey, "IlsOverride"), 1u) << iop;
        EXPECT_EQ(file.GetDword(montest::kScpKey, "Ce2AutoBoot"), 0u) << iop;
        EXPECT_EQ(file.GetDword(montest::kScpKey, "Ce1AutoSynch"), 0u) << iop;
    }
}

}  // namespace
