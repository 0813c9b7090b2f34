// A bench of test transports for the SCP's tests on simulated IOPs: a ZIC port that reaches CE1
// and CE2 and carries a service table whose counters the test sets, an Ethernet port whose one
// path reaches the peer IOP (a packet sent there is delivered to the peer machine when there is
// one, and its path control can be made to refuse), and the datagram driver. With all three the
// SCP's start-up wait ends within a second or two.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "include/zicx_service.h"
#include "src/mon/fh/fh.h"
#include "src/mon/fh/fhcomms.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/iopx/iopxdg.h"
#include "src/mon/scp/scp.h"
#include "src/mon/tests/mon_fixture.h"
#include "src/mon/tests/wire_transport.h"

namespace scpbench {

using montest::CompleteSendSoon;
using montest::DeliverBodyToPeer;
using montest::DeliverToPeer;

using montest::kMonitorKey;
using montest::kScpKey;

constexpr sim::TimeNs kSecond = 1000 * sim::kNsPerMs;
constexpr sim::TimeNs kLinkDelay = 2 * sim::kNsPerMs;

// ---- The bench of one IOP ---------------------------------------------------------------------

struct Bench : platform::ImageData {
    sim::Machine* self = nullptr;
    sim::Machine* peer = nullptr;  // null: what is sent to the peer goes nowhere, unless
    std::string peerName;          // names a machine that runs at the instant of the send
    ULONG selfId = 0;
    ULONG peerId = 0;
    TransportRegistration zic{};
    TransportRegistration etx{};
    DatagramDriverRegistration dgs{};
    ZicxServiceTable table{};
    ULONG counters[6]{};
    NTSTATUS countersAnswer = STATUS_SUCCESS;
    bool refusePaths = false;                // the Ethernet path control refuses every command
    ULONG refuseActiveCe = 0;                // the ZIC path control refuses Active toward this CE
    std::vector<std::pair<ULONG, ULONG>> zicPaths;  // {CE, path state} the ZIC path control was asked
    NTSTATUS sendAnswer = STATUS_SUCCESS;    // the Ethernet send refuses with this when not 0
    std::vector<std::vector<std::uint8_t>> sent;  // bodies of the kind-4 packets sent to the peer
    // With no peer machine the bench answers the fault handler's join request as the joining
    // IOP's fault handler would, with this status.
    NTSTATUS fhJoinAnswer = STATUS_SUCCESS;
};
inline Bench& TheBench() { return platform::CurrentImageData<Bench>(); }

inline void CompleteLater(PVOID context, IopPacketDescriptor* packet) {
    CompleteSendSoon(TheBench().self, context, packet);
}

inline NTSTATUS ZicSend(PVOID context, IopPacketDescriptor* packet) {
    CompleteLater(context, packet);
    return STATUS_SUCCESS;
}
inline void ZicPathState(PVOID, PathStatePair* pairs) {
    pairs[0] = PathStatePair{ELEMENT_ID_CE1, PATH_STATE_ONLINE};
    pairs[1] = PathStatePair{ELEMENT_ID_CE2, PATH_STATE_ONLINE};
}
inline NTSTATUS ZicPathControl(PVOID, ULONG node, ULONG command) {
    Bench& b = TheBench();
    b.zicPaths.emplace_back(node, command);
    return node == b.refuseActiveCe && command == PATH_STATE_ACTIVE ? STATUS_VLX_IOPX_PATH_DOWN : STATUS_SUCCESS;
}
inline NTSTATUS ZicPortStatusWords(PVOID, ULONG out[6]) {
    const Bench& b = TheBench();
    if (!NT_SUCCESS(b.countersAnswer)) return b.countersAnswer;
    std::memcpy(out, b.counters, sizeof b.counters);
    return STATUS_SUCCESS;
}

inline NTSTATUS EtxSend(PVOID context, IopPacketDescriptor* packet) {
    Bench& b = TheBench();
    if (b.sendAnswer != STATUS_SUCCESS) return b.sendAnswer;
    if (packet->header.kind == PACKET_KIND_IOP_CONTROL) {
        const auto* bytes = static_cast<const std::uint8_t*>(packet->data1.buffer);
        b.sent.emplace_back(bytes, bytes + packet->header.length);
    }
    sim::World& world = *sim::World::Current();
    sim::Machine* peer = b.peer;
    if (peer == nullptr && !b.peerName.empty()) {
        peer = world.FindMachine(b.peerName);
        if (peer != nullptr && !peer->IsRunning()) peer = nullptr;
    }
    CompleteLater(context, packet);
    const auto* bytes = static_cast<const std::uint8_t*>(packet->data1.buffer);
    if (packet->header.kind == PACKET_KIND_FH_COMMS) {
        if (peer != nullptr) {
            DeliverBodyToPeer(peer, kLinkDelay, b.selfId, PACKET_KIND_FH_COMMS,
                              std::vector<std::uint8_t>(bytes, bytes + packet->header.length),
                              [] { return &TheBench().etx; }, kFhCommsClient);
        } else if (packet->header.length >= kFhCommsHeaderBytes && bytes[8] == FHCOMMS_JOIN_REQUEST) {
            // The reply carries the requester's generation moved one on, as the joining side's.
            FhGeneration generation{};
            std::memcpy(&generation, bytes + 16, sizeof generation);
            ++generation.one;
            UCHAR data[kFhCommsReplyDataBytes]{};
            wire::StoreU32(data, static_cast<ULONG>(b.fhJoinAnswer));
            std::memcpy(data + 8, &generation, sizeof generation);
            std::vector<std::uint8_t> reply(kFhCommsMaxBytes);
            const UCHAR peerNode = b.peerId == ELEMENT_ID_IOP1 ? 4 : 5;
            reply.resize(FhCommsBuildMessage(reply.data(), FHCOMMS_JOIN_REPLY, peerNode, generation, data,
                                             kFhCommsReplyDataBytes));
            DeliverBodyToPeer(b.self, kLinkDelay, b.peerId, PACKET_KIND_FH_COMMS, std::move(reply),
                              [] { return &TheBench().etx; }, kFhCommsClient);
        }
    } else if (peer != nullptr) {
        DeliverToPeer(peer, kLinkDelay, b.selfId, PACKET_KIND_IOP_CONTROL, *packet, [] { return &TheBench().etx; });
    }
    return STATUS_SUCCESS;
}
inline void EtxPathState(PVOID, PathStatePair* pairs) { pairs[0] = PathStatePair{TheBench().peerId, PATH_STATE_ONLINE}; }
inline NTSTATUS EtxPathControl(PVOID, ULONG, ULONG) {
    return TheBench().refusePaths ? STATUS_VLX_IOPX_PATH_DOWN : STATUS_SUCCESS;
}
inline NTSTATUS DgSend(PVOID, ULONG, ULONG, ULONG, const void*, ULONG) { return STATUS_SUCCESS; }
inline NTSTATUS DgSm(PVOID, IopPacketDescriptor*) { return STATUS_SUCCESS; }

// Registers the three transports on the current machine.
inline void RegisterBench(sim::Machine& self, ULONG selfId, sim::Machine* peer, ULONG peerId, ULONG counterBase) {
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
inline void ReceiveFromPeer(std::vector<ULONG> words, ULONG bytes = 0) {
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

inline ULONG Word(const std::vector<std::uint8_t>& body, ULONG index) {
    return body.size() >= 4 * index + 4 ? wire::LoadU32(body.data() + 4 * index) : 0xDEADBEEF;
}

// An SCP message from the peer IOP as its Ethernet transport delivers it to this one.
inline void Deliver(const std::vector<std::uint8_t>& body) {
    IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(static_cast<ULONG>(body.size()), 0);
    ASSERT_NE(p, nullptr);
    std::memcpy(p->data1.buffer, body.data(), body.size());
    p->header.kind = PACKET_KIND_IOP_CONTROL;
    p->header.length = static_cast<ULONG>(body.size());
    p->header.xrn = Xrn{CLIENT_ID_SCP, CLIENT_ID_SCP, 0, 0};
    p->node = TheBench().peerId;
    VlxIopx_ReceivePacket(&TheBench().etx, p);
}

// Bodies the bench sent to the peer with `code`.
inline std::vector<std::vector<std::uint8_t>> SentWithCode(ULONG code) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& body : TheBench().sent) {
        if (Word(body, 1) == code) out.push_back(body);
    }
    return out;
}

class ScpBenchFixture : public montest::MonFixture {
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
            Fh().testHooks.decideNothing = true;  // the SCP's reports are looked at, not the fault handler's decisions
            if (beforeTransports) beforeTransports();
            RegisterBench(m, id, peer, peerId, id << 8);
        });
        RunFor(3 * kSecond);
        return m;
    }

    // IOPs 17 ("IOP1") and 18 ("IOP2") of OvixType 2, powered on together, each bench reaching the
    // other; `edit` gets each registry with its IOP's id. Runs `ns`.
    // `before` runs on each IOP, with its id, before its transports register.
    void StartPair(const std::function<void(platform::Registry&, ULONG)>& edit = nullptr,
                   const std::function<void(ULONG)>& before = nullptr, sim::TimeNs ns = 4 * kSecond) {
        sim::Machine* m[2] = {};
        for (ULONG i = 0; i < 2; ++i) {
            const ULONG id = ELEMENT_ID_IOP1 + i;
            m[i] = &MakeIop("IOP" + std::to_string(i + 1), id, [&](platform::Registry& reg) {
                reg.SetDword(kMonitorKey, "OvixType", OVIX_TWO_CES_TWO_IOPS);
                reg.SetDword(kScpKey, "IopStartupWaitInterval", 2);
                if (edit) edit(reg, id);
            });
        }
        if (!extraDrivers_.empty()) {
            for (sim::Machine* x : m) {
                std::vector<sim::DriverSpec> drivers = {{"VlxMon", [] { return std::make_unique<VlxMon>(); }},
                                                        {"VlxEvtP", [] { return std::make_unique<VlxEvtpDriver>(); }}};
                drivers.insert(drivers.end(), extraDrivers_.begin(), extraDrivers_.end());
                x->SetDrivers(std::move(drivers));
            }
        }
        for (sim::Machine* x : m) x->PowerOn();
        RunFor(100 * sim::kNsPerMs);
        for (ULONG i = 0; i < 2; ++i) {
            sim::Machine* self = m[i];
            sim::Machine* peer = m[1 - i];
            const ULONG id = ELEMENT_ID_IOP1 + i;
            Spawn(*self, 8, [self, peer, id, before] {
                if (before) before(id);
                RegisterBench(*self, id, peer, id ^ 3u, id << 8);
            });
        }
        RunFor(ns);
    }

    // Drivers StartPair loads after the monitor and the event provider.
    std::vector<sim::DriverSpec> extraDrivers_;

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

}  // namespace scpbench
