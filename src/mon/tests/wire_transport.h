// A test transport port for the monitor's tests: it keeps what it is given to send, and its
// address is its adapter context.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "include/ids.h"
#include "sim/core/machine.h"
#include "sim/core/world.h"
#include "src/mon/iopx/iopx.h"

namespace montest {

struct Wire {
    std::vector<IopPacketDescriptor*> sent;
};

inline NTSTATUS WireSend(PVOID context, IopPacketDescriptor* packet) {
    static_cast<Wire*>(context)->sent.push_back(packet);
    return STATUS_SUCCESS;
}

// The wire's paths do whatever they are asked.
inline NTSTATUS WirePathControl(PVOID, ULONG, ULONG) { return STATUS_SUCCESS; }

// A registration with one port on `wire` that reaches `nodes` in `role`.
inline TransportRegistration WireRecord(ULONG kind, ULONG componentId, Wire& wire, ULONG role,
                                        std::initializer_list<ULONG> nodes) {
    TransportRegistration r{};
    r.transportKind = kind;
    r.routingFlags = role == PORT_ROLE_CES ? TRANSPORT_ROUTES_CE_NODES : 0;
    r.version.elementId = ELEMENT_ID_IOP1;
    r.version.componentId = componentId;
    r.version.version = VersionStamp::Product(4, 0, 1);
    r.send = WireSend;
    r.pathControl = WirePathControl;
    r.ports[0].portKind = kind;
    r.ports[0].adapterContext = &wire;
    r.ports[0].portRole = role;
    r.ports[0].configuredIopId = ELEMENT_ID_IOP1;
    int i = 0;
    for (ULONG n : nodes) r.ports[0].nodes[i++] = n;
    return r;
}

// Registers `zic` as the port to CE1 and CE2 and `etx` as the port to IOP 18, on IOP 17 (from a
// thread of that machine); both start empty.
inline void RegisterCeAndPeerWires(Wire& zic, Wire& etx) {
    zic = Wire{};
    etx = Wire{};
    const TransportRegistration zicRecord = WireRecord(TRANSPORT_KIND_ZIC, 38, zic, PORT_ROLE_CES, {1, 2});
    const TransportRegistration etxRecord = WireRecord(TRANSPORT_KIND_ETHERNET, 259, etx, PORT_ROLE_IOPS, {18});
    ASSERT_EQ(VlxIopx_RegisterTransportDriver(&zicRecord), STATUS_SUCCESS);
    ASSERT_EQ(VlxIopx_RegisterTransportDriver(&etxRecord), STATUS_SUCCESS);
}

// Descriptors of the monitor's pool that someone holds.
inline ULONG DescriptorsInUse() { return Iopx().descriptors.inUseCount; }

// A test link between the IOPs as IOP `selfId` registers it: one Ethernet port reaching the other
// IOP, sent through `send`, its path always Online and its path control doing what it is asked;
// the port's adapter context is the record itself.
inline void FillIopLinkRecord(TransportRegistration& r, ULONG selfId, decltype(TransportRegistration::send) send) {
    r.transportKind = TRANSPORT_KIND_ETHERNET;
    r.version.elementId = selfId;
    r.version.componentId = 259;
    r.version.version = VersionStamp::Product(4, 0, 1);
    r.send = send;
    r.pathState = [](PVOID context, PathStatePair* pairs) {
        pairs[0] = PathStatePair{static_cast<const TransportRegistration*>(context)->ports[0].nodes[0], PATH_STATE_ONLINE};
    };
    r.pathControl = WirePathControl;
    r.ports[0].portKind = TRANSPORT_KIND_ETHERNET;
    r.ports[0].adapterContext = &r;
    r.ports[0].portRole = PORT_ROLE_IOPS;
    r.ports[0].configuredIopId = selfId;
    r.ports[0].nodes[0] = selfId == ELEMENT_ID_IOP1 ? ELEMENT_ID_IOP2 : ELEMENT_ID_IOP1;
}

// Completes a send on `self` a moment after the call has returned, as a transport does.
inline void CompleteSendSoon(sim::Machine* self, PVOID context, IopPacketDescriptor* packet) {
    sim::World& world = *sim::World::Current();
    world.ScheduleAfter(1, self, [&world, self, context, packet] {
        world.QueueDpc(self->processor(0), packet, [context, packet] {
            packet->completionStatus = STATUS_SUCCESS;
            VlxIopx_SendComplete(context, packet);
        }, false);
    });
}

// Hands a copy of a packet's body to `peer` after `delay`, as the peer's transport receives it: a
// packet of `kind` from node `from` to the SCP, through the registration that `record` answers on
// the peer.
// A body of `client` to `client` (the SCP unless said otherwise).
inline void DeliverBodyToPeer(sim::Machine* peer, sim::TimeNs delay, ULONG from, ULONG kind,
                              std::vector<std::uint8_t> bytes, TransportRegistration* (*record)(),
                              UCHAR client = CLIENT_ID_SCP) {
    auto body = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
    sim::World& world = *sim::World::Current();
    world.ScheduleAfter(delay, peer, [&world, peer, body, from, kind, record, client] {
        world.QueueDpc(peer->processor(0), body.get(), [body, from, kind, record, client] {
            const auto length = static_cast<ULONG>(body->size());
            IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(length, 0);
            ASSERT_NE(p, nullptr);
            std::memcpy(p->data1.buffer, body->data(), length);
            p->header.kind = kind;
            p->header.length = length;
            p->header.xrn = Xrn{client, client, 0, 0};
            p->node = from;
            VlxIopx_ReceivePacket(record(), p);
        }, false);
    });
}

inline void DeliverToPeer(sim::Machine* peer, sim::TimeNs delay, ULONG from, ULONG kind,
                          const IopPacketDescriptor& packet, TransportRegistration* (*record)()) {
    const auto* bytes = static_cast<const std::uint8_t*>(packet.data1.buffer);
    DeliverBodyToPeer(peer, delay, from, kind, std::vector<std::uint8_t>(bytes, bytes + packet.header.length), record);
}

}  // namespace montest
