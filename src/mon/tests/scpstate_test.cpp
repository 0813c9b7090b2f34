// The SCP control thread's state machine on simulated IOPs: how an IOP comes into service, the
// admission of the peer's requests that start runs, the status keep-alive, the active time stamp
// and the protocol threads the control thread starts.
//
// Each IOP gets a bench of test transports: a ZIC port that reaches CE1 and CE2 and carries a
// service table whose counters the test sets, an Ethernet port whose one path reaches the peer
// IOP (a packet sent there is delivered to the peer machine when there is one, and its path
// control can be made to refuse), and the datagram driver. With all three the start-up wait ends
// within a second or two.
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
#include "src/mon/tests/wire_transport.h"

namespace {

using montest::kMonitorKey;
using montest::kScpKey;

constexpr sim::TimeNs kSecond = 1000 * sim::kNsPerMs;
constexpr sim::TimeNs kLinkDelay = 2 * sim::kNsPerMs;
constexpr ULONG kBusy = static_cast<ULONG>(STATUS_VLX_SCP_PROTOCOL_BUSY);
constexpr ULONG kRefused = static_cast<ULONG>(STATUS_VLX_SCP_IOP_INIT_REFUSED);
constexpr ULONG kNotReached = static_cast<ULONG>(STATUS_VLX_SCP_PEER_IOP_NOT_REACHED);
constexpr ULONG kInvalidMessage = static_cast<ULONG>(STATUS_VLX_MON_INVALID_IOP_MESSAGE);

// ---- The bench of one IOP ---------------------------------------------------------------------

struct Bench : platform::ImageData {
    sim::Machine* self = nullptr;
    sim::Machine* peer = nullptr;  // null: what is sent to the peer goes nowhere
    ULONG selfId = 0;
    ULONG peerId = 0;
    TransportRegistration zic{};
    TransportRegistration etx{};
    DatagramDriverRegistration dgs{};
    ZicxServiceTable table{};
    ULONG counters[6]{};
    NTSTATUS countersAnswer = STATUS_SUCCESS;
    bool refusePaths = false;                // the Ethernet path control refuses every command
    NTSTATUS sendAnswer = STATUS_SUCCESS;    // the Ethernet send refuses with this when not 0
    std::vector<std::vector<std::uint8_t>> sent;  // bodies of the kind-4 packets sent to the peer
};
Bench& TheBench() { return platform::CurrentImageData<Bench>(); }

void CompleteLater(PVOID context, IopPacketDescriptor* packet) {
    sim::World& world = *sim::World::Current();
    sim::Machine* self = TheBench().self;
    world.ScheduleAfter(1, self, [&world, self, context, packet] {
        world.QueueDpc(self->processor(0), packet, [context, packet] {
            packet->completionStatus = STATUS_SUCCESS;
            VlxIopx_SendComplete(context, packet);
        }, false);
    });
}

NTSTATUS ZicSend(PVOID context, IopPacketDescriptor* packet) {
    CompleteLater(context, packet);
    return STATUS_SUCCESS;
}
void ZicPathState(PVOID, PathStatePair* pairs) {
    pairs[0] = PathStatePair{ELEMENT_ID_CE1, PATH_STATE_ONLINE};
    pairs[1] = PathStatePair{ELEMENT_ID_CE2, PATH_STATE_ONLINE};
}
NTSTATUS ZicPathControl(PVOID, ULONG, ULONG) { return STATUS_SUCCESS; }
NTSTATUS ZicPortStatusWords(PVOID, ULONG out[6]) {
    const Bench& b = TheBench();
    if (!NT_SUCCESS(b.countersAnswer)) return b.countersAnswer;
    std::memcpy(out, b.counters, sizeof b.counters);
    return STATUS_SUCCESS;
}

struct Delivery {
    ULONG length;
    ULONG fromNode;
    std::vector<std::uint8_t> body;
};

NTSTATUS EtxSend(PVOID context, IopPacketDescriptor* packet) {
    Bench& b = TheBench();
    if (b.sendAnswer != STATUS_SUCCESS) return b.sendAnswer;
    auto d = std::make_shared<Delivery>();
    d->length = packet->header.length;
    d->fromNode = b.selfId;
    const auto* bytes = static_cast<const std::uint8_t*>(packet->data1.buffer);
    d->body.assign(bytes, bytes + d->length);
    if (packet->header.kind == PACKET_KIND_IOP_CONTROL) b.sent.push_back(d->body);
    CompleteLater(context, packet);
    if (b.peer == nullptr) return STATUS_SUCCESS;
    sim::World& world = *sim::World::Current();
    sim::Machine* peer = b.peer;
    world.ScheduleAfter(kLinkDelay, peer, [&world, peer, d] {
        world.QueueDpc(peer->processor(0), d.get(), [d] {
            IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(d->length, 0);
            ASSERT_NE(p, nullptr);
            std::memcpy(p->data1.buffer, d->body.data(), d->length);
            p->header.kind = PACKET_KIND_IOP_CONTROL;
            p->header.length = d->length;
            p->header.xrn = Xrn{CLIENT_ID_SCP, CLIENT_ID_SCP, 0, 0};
            p->node = d->fromNode;
            VlxIopx_ReceivePacket(&TheBench().etx, p);
        }, false);
    });
    return STATUS_SUCCESS;
}
void EtxPathState(PVOID, PathStatePair* pairs) { pairs[0] = PathStatePair{TheBench().peerId, PATH_STATE_ONLINE}; }
NTSTATUS EtxPathControl(PVOID, ULONG, ULONG) {
    return TheBench().refusePaths ? STATUS_VLX_IOPX_PATH_DOWN : STATUS_SUCCESS;
}
NTSTATUS DgSend(PVOID, ULONG, ULONG, ULONG, const void*, ULONG) { return STATUS_SUCCESS; }
NTSTATUS DgSm(PVOID, IopPacketDescriptor*) { return STATUS_SUCCESS; }

// Registers the three transports on the current machine.
void RegisterBench(sim::Machine& self, ULONG selfId, sim::Machine* peer, ULONG peerId, ULONG counterBase) {
    Bench& b = TheBench();
    b.self = &self;
    b.peer = peer;
    b.selfId = selfId;
    b.peerId = peerId;
    for (ULONG i = 0; i < 6; ++i) b.counters[i] = counterBase + i;
    b.table.PortStatusWords = ZicPortStatusWords;

    TransportRegistration& z = b.zic;
    z.transportKind = TRANSPORT_KIND_ZIC;
    z.routingFlags = TRANSPORT_ROUTES_CE_NODES;
    z.version.elementId = selfId;
    z.version.componentId = COMPONENT_ID_ZICX;
    z.version.version = VersionStamp::Product(4, 0, 1);
    z.send = ZicSend;
    z.pathState = ZicPathState;
    z.pathControl = ZicPathControl;
    z.ports[0].portKind = TRANSPORT_KIND_ZIC;
    z.ports[0].adapterContext = &b.table;
    z.ports[0].portRole = PORT_ROLE_CES;
    z.ports[0].nodes[0] = ELEMENT_ID_CE1;
    z.ports[0].nodes[1] = ELEMENT_ID_CE2;
    z.ports[0].serviceTable = &b.table;
    z.ports[0].configuredIopId = selfId;
    ASSERT_EQ(VlxIopx_RegisterTransportDriver(&z), STATUS_SUCCESS);

    TransportRegistration& e = b.etx;
    e.transportKind = TRANSPORT_KIND_ETHERNET;
    e.version.elementId = selfId;
    e.version.componentId = COMPONENT_ID_ETX;
    e.version.version = VersionStamp::Product(4, 0, 1);
    e.send = EtxSend;
    e.pathState = EtxPathState;
    e.pathControl = EtxPathControl;
    e.ports[0].portKind = TRANSPORT_KIND_ETHERNET;
    e.ports[0].adapterContext = &b.etx;
    e.ports[0].portRole = PORT_ROLE_IOPS;
    e.ports[0].nodes[0] = peerId;
    ASSERT_EQ(VlxIopx_RegisterTransportDriver(&e), STATUS_SUCCESS);

    DatagramDriverRegistration& d = b.dgs;
    d.driverKind = DATAGRAM_DRIVER_KIND_DGS;
    d.driverContext = &b.dgs;
    d.version.elementId = selfId;
    d.version.componentId = COMPONENT_ID_DGS;
    d.version.version = VersionStamp::Product(4, 0, 14);
    d.smRequest = DgSm;
    d.entries[0] = DatagramEntry{1, peerId, DATAGRAM_MODE_BROADCAST, DgSend};
    ASSERT_EQ(VlxIopx_RegisterDatagramDriver(&d), STATUS_SUCCESS);
}

// ---- Helpers run on a machine ---------------------------------------------------------------------

using montest::SetState;
using montest::StateOf;

// A control message from the peer IOP as its transport delivers it: `bytes` of body, words from
// word 1 (the code) on.
void ReceiveFromPeer(std::vector<ULONG> words, ULONG bytes = 0) {
    const Bench& b = TheBench();
    if (bytes == 0) bytes = static_cast<ULONG>(4 + 4 * words.size());
    IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(bytes, 0);
    ASSERT_NE(p, nullptr);
    auto* body = static_cast<std::uint8_t*>(p->data1.buffer);
    std::memset(body, 0, bytes);
    for (std::size_t i = 0; i < words.size() && 8 + 4 * i <= bytes; ++i) wire::StoreU32(body + 4 + 4 * i, words[i]);
    p->header.kind = PACKET_KIND_IOP_CONTROL;
    p->header.length = bytes;
    p->header.xrn = Xrn{CLIENT_ID_SCP, CLIENT_ID_SCP, 0, 0};
    p->node = b.peerId;
    VlxIopx_ReceivePacket(const_cast<TransportRegistration*>(&b.etx), p);
}

ULONG Word(const std::vector<std::uint8_t>& body, ULONG index) {
    return body.size() >= 4 * index + 4 ? wire::LoadU32(body.data() + 4 * index) : 0xDEADBEEF;
}

// Bodies the bench sent to the peer with `code`.
std::vector<std::vector<std::uint8_t>> SentWithCode(ULONG code) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& body : TheBench().sent) {
        if (Word(body, 1) == code) out.push_back(body);
    }
    return out;
}

class ScpStateMachineTest : public montest::MonFixture {
protected:
    // An IOP of `ovixType` with its bench; `peer` is the machine its Ethernet port reaches (none:
    // sends to the peer go nowhere). Runs until the control thread has come into service.
    sim::Machine& StartIop(const std::string& name, ULONG id, ULONG ovixType, sim::Machine* peer,
                           const std::function<void(platform::Registry&)>& edit = nullptr,
                           const std::function<void()>& beforeTransports = nullptr) {
        sim::Machine& m = BootIop(name, id, [&](platform::Registry& reg) {
            reg.SetDword(kMonitorKey, "OvixType", ovixType);
            reg.SetDword(kScpKey, "IopStartupWaitInterval", 2);
            if (edit) edit(reg);
        });
        const ULONG peerId = id == ELEMENT_ID_IOP1 ? ELEMENT_ID_IOP2 : ELEMENT_ID_IOP1;
        OnIop(m, [&] {
            Fh().seams.decideNothing = true;  // the SCP's reports are looked at, not the fault handler's decisions
            if (beforeTransports) beforeTransports();
            RegisterBench(m, id, peer, peerId, id << 8);
        });
        RunFor(3 * kSecond);
        return m;
    }

    // Runs `body` on `m` and lets the world go on for `ns`.
    void On(sim::Machine& m, const std::function<void()>& body, sim::TimeNs ns = 100 * sim::kNsPerMs) {
        OnIop(m, body, ns);
    }

    int Count(const std::string& name, ULONG eventId) {
        int n = 0;
        for (const platform::EventLogRecord& r : SystemLog(name)) n += r.eventId == eventId ? 1 : 0;
        return n;
    }
};

// ---- Coming into service ------------------------------------------------------------------------

// A second IOP that starts while the first is Active: it goes Offline, Ready and Initializing
// and starts its initialisation thread in the initiating role, while the first takes its
// configuration message and answers in the answering role; then the second, Initialized and not
// the active IOP, joins, and the first starts the merge for its join request. The keep-alives
// carry each IOP's counters to the other.
TEST_F(ScpStateMachineTest, SecondIopJoinsAnActiveIop) {
    sim::Machine& iop1 = StartIop("IOP1", ELEMENT_ID_IOP1, 1, nullptr, nullptr, [] { TheBench().refusePaths = true; });
    On(iop1, [] {
        EXPECT_EQ(StateOf(ELEMENT_ID_IOP1), IOP_STATE_READY);
        EXPECT_EQ(StateOf(0x1112), LINK_STATE_OFFLINE);  // the peer's path refuses
        SetState(ELEMENT_ID_IOP1, IOP_STATE_ACTIVE);
    }, 2 * kSecond);

    sim::Machine& iop2 = StartIop("IOP2", ELEMENT_ID_IOP2, 1, &iop1);
    On(iop1, [&] {
        EXPECT_GE(Scp().activeLoopRuns, 1u);
        Bench& b = TheBench();
        b.peer = &iop2;
        b.refusePaths = false;
    });
    RunFor(2 * kSecond);

    On(iop2, [] {
        EXPECT_EQ(StateOf(0x1112), LINK_STATE_ONLINE);
        EXPECT_EQ(StateOf(ELEMENT_ID_IOP2), IOP_STATE_INITIALIZING);
        const ScpThreadRecord& init = ScpSm().threads[SCP_THREAD_IOP_INIT];
        EXPECT_EQ(init.starts, 1u);
        EXPECT_EQ(init.runs, 1u);
        EXPECT_EQ(init.lastArgument, SCP_IOP_INIT_INITIATING);
        EXPECT_EQ(init.lastPriority, 28);
        EXPECT_NE(init.flagsAtRun & SCP_PROTOCOL_IOP_INIT, 0u);
        EXPECT_EQ(Scp_ProtocolFlags(), 0u);  // the thread cleared its bit when it ended
        EXPECT_EQ(Scp().block[SCPW_SavedOwnState], IOP_STATE_READY);
        EXPECT_EQ(Scp().block[SCPW_SavedPeerState], IOP_STATE_OFFLINE);
        EXPECT_EQ(Scp().activeLoopRuns, 0u);
        // The initiating IOP's configuration message, as its protocol would send it.
        IopPacketDescriptor* p = nullptr;
        ASSERT_EQ(Scp_AllocateIopMessage(SCP_CODE_IOP_INIT_CONFIG, 24, &p), STATUS_SUCCESS);
        wire::StoreU32(Scp_MessageBody(p).data() + 20, SCP_IOP_INIT_INITIATING);
        ASSERT_EQ(Scp_SendIopMessage(p), STATUS_SUCCESS);
    }, kSecond);

    On(iop1, [] {
        EXPECT_EQ(StateOf(ELEMENT_ID_IOP1), IOP_STATE_ACTIVE);
        EXPECT_EQ(StateOf(ELEMENT_ID_IOP2), IOP_STATE_INITIALIZING);
        const ScpThreadRecord& init = ScpSm().threads[SCP_THREAD_IOP_INIT];
        EXPECT_EQ(init.runs, 1u);
        EXPECT_EQ(init.lastArgument, SCP_IOP_INIT_ANSWERING);
        EXPECT_EQ(init.packetsDrained, 1u);  // the configuration message was queued for it
        EXPECT_EQ(init.lastDrainedCode, SCP_CODE_IOP_INIT_CONFIG);
        EXPECT_EQ(Scp().block[SCPW_SavedOwnState], IOP_STATE_ACTIVE);
        EXPECT_EQ(Scp().block[SCPW_SavedPeerState], IOP_STATE_OFFLINE);
        // What the run ends with on the active IOP: the newcomer Ready.
        SetState(ELEMENT_ID_IOP2, IOP_STATE_READY);
    });
    On(iop2, [] {
        // ... and on the newcomer: itself Initialized, the other IOP active.
        Scp().activeIopId = ELEMENT_ID_IOP1;
        SetState(ELEMENT_ID_IOP1, IOP_STATE_ACTIVE);
        SetState(ELEMENT_ID_IOP2, IOP_STATE_INITIALIZED);
    }, 2 * kSecond);

    On(iop2, [] {
        EXPECT_EQ(StateOf(ELEMENT_ID_IOP2), IOP_STATE_JOINING);
        const ScpThreadRecord& join = ScpSm().threads[SCP_THREAD_JOIN];
        EXPECT_EQ(join.runs, 1u);
        EXPECT_EQ(join.flagsAtRun, SCP_PROTOCOL_JOIN_MERGE);
        // The join protocol's first message.
        IopPacketDescriptor* p = nullptr;
        ASSERT_EQ(Scp_AllocateIopMessage(SCP_CODE_JOIN_REQUEST, 16, &p), STATUS_SUCCESS);
        ASSERT_EQ(Scp_SendIopMessage(p), STATUS_SUCCESS);
    }, kSecond);

    On(iop1, [] {
        EXPECT_EQ(StateOf(ELEMENT_ID_IOP2), IOP_STATE_JOINING);
        const ScpThreadRecord& merge = ScpSm().threads[SCP_THREAD_MERGE];
        EXPECT_EQ(merge.runs, 1u);
        EXPECT_EQ(merge.flagsAtRun, SCP_PROTOCOL_JOIN_MERGE);  // exactly 0x2 while it runs
        EXPECT_EQ(merge.packetsDrained, 0u);                   // the request itself is not passed on
        EXPECT_EQ(Scp_ProtocolFlags(), 0u);
        EXPECT_TRUE(SentWithCode(SCP_CODE_IOP_INIT_STATUS).empty());
        EXPECT_TRUE(SentWithCode(SCP_CODE_MERGE_STATUS).empty());
        // Keep-alives went both ways; IOP2's carried its counters.
        const ScpStateMachine& sm = ScpSm();
        EXPECT_GE(sm.keepAlivesSent, 1u);
        EXPECT_GE(sm.keepAlivesReceived, 1u);
        for (ULONG i = 0; i < 6; ++i) EXPECT_EQ(sm.peerCounters[i], (ELEMENT_ID_IOP2 << 8) + i);
    });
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
        RunFor(5 * kSecond);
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
    RunFor(5 * kSecond);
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
// the reports it makes are what the peer and the fault handler see.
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
    };
    const auto ceState = [](ULONG ce, ULONG state) { return [=] { SetState(ce, state); }; };
    const Case cases[] = {
        {"code 1 to an active IOP", {1}, 9, 3, 0, nullptr, 0, 0, 6, SCP_THREAD_IOP_INIT, 2, false, false},
        {"code 1 to a Faulted IOP", {1}, 1, 3, 0, nullptr, 0, 0, 6, SCP_THREAD_IOP_INIT, 1, false, false},
        {"code 1 to a Ready IOP with IopAutoInit 0", {1}, 5, 3, 0, nullptr, 2, kRefused, 3, NONE, 0, false, false},
        {"code 1 while a CE boot runs", {1}, 9, 3, SCP_PROTOCOL_CE_BOOT, nullptr, 2, kBusy, 3, NONE, 0, false, false},
        {"code 1 soon after an IOP removal with CE1 active", {1}, 9, 1, 0,
         [] {
             SetState(ELEMENT_ID_CE1, 9);
             Scp_SetBlockTicks(SCPW_IopRemovalTime, Scp_TickNow());
         },
         2, kBusy, 1, NONE, 0, false, false},
        {"code 1 soon after an IOP removal with no CE active", {1}, 9, 1, 0,
         [] { Scp_SetBlockTicks(SCPW_IopRemovalTime, Scp_TickNow()); }, 0, 0, 6, SCP_THREAD_IOP_INIT, 2, false, false},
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
            ScpMessageState& msg = ScpMsg();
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
        if (c.thread == SCP_THREAD_CE_BOOT || c.thread == SCP_THREAD_CE_SYNCH) {
            // The boot and synchronisation runs take the peer's request as the peer's start of the
            // run and wait on for the peer; the peer leaving ends them, their protocol flag with it.
            On(iop, [] { SetState(ELEMENT_ID_IOP2, 3); }, 10 * kSecond);
            On(iop, [&] { SetState(ELEMENT_ID_IOP2, c.peerAfter); }, kSecond / 10);
        }
        On(iop, [&] {
            const ScpMessageState& msg = ScpMsg();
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
                EXPECT_EQ(Word(body, 3), c.ownState) << c.name;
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
            // A started run found the request queued for it (a merge is started without it).
            if (c.thread != NONE && c.thread != SCP_THREAD_MERGE && c.thread != SCP_THREAD_CE_BOOT &&
                c.thread != SCP_THREAD_CE_SYNCH) {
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
    RunFor(10 * kSecond);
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
    RunFor(12 * kSecond);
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
