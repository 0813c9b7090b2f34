// A test transport port for the monitor's tests: it keeps what it is given to send, and its
// address is its adapter context.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "include/ids.h"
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

}  // namespace montest
