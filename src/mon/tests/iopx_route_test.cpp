// IOPX on simulated IOPs: transport registration and its refusals, routes, synchronised
// execution, path states and the transports' reports.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "include/ids.h"
#include "include/status.h"
#include "include/zicx_service.h"
#include "platform/nt/io.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/iopx/lcx.h"
#include "src/mon/tests/mon_fixture.h"

namespace {

using montest::MonFixture;

constexpr const char* kIopxKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Iopx";

// A transport port as the tests drive it; its address is the port's adapter context.
struct FakePort {
    // Copied out as a whole by FakePathState; a pair with node 0 ends the part that IOPX reads.
    PathStatePair states[kIopxPathPairs]{};
    NTSTATUS pathControlAnswer = STATUS_SUCCESS;
    std::vector<std::pair<ULONG, ULONG>> pathControls;  // node, command
    // A ZIC port's polled service, with no routine: the fault handler's runs find no peer.
    ZicxServiceTable table{};
};

NTSTATUS FakeSend(PVOID, IopPacketDescriptor*) { return STATUS_SUCCESS; }
void FakePathState(PVOID context, PathStatePair* pairs) {
    std::memcpy(pairs, static_cast<FakePort*>(context)->states, sizeof(PathStatePair) * kIopxPathPairs);
}
// The call is recorded before the answer is given, so refused commands show up in the list too.
NTSTATUS FakePathControl(PVOID context, ULONG node, ULONG command) {
    auto* port = static_cast<FakePort*>(context);
    port->pathControls.emplace_back(node, command);
    return port->pathControlAnswer;
}
NTSTATUS FakeSm(PVOID, IopPacketDescriptor*) { return STATUS_SUCCESS; }
void FakeRelease(PVOID, IopPacketDescriptor*) {}
NTSTATUS FakeRealloc(PVOID, IopPacketDescriptor*, ULONG, ULONG, PVOID) { return STATUS_VLX_IOPX_LEFT_TO_MONITOR; }

// The parts common to both transports. Release and reallocate routines are left null, which is
// accepted as long as all are missing together.
TransportRegistration Base(ULONG kind, ULONG componentId, const char* name) {
    TransportRegistration r{};
    r.transportKind = kind;
    r.version.elementId = 17;
    r.version.componentId = componentId;
    r.version.SetNameAscii(name);
    r.version.version = VersionStamp::Product(4, 0, 1);
    r.send = FakeSend;
    r.pathState = FakePathState;
    r.pathControl = FakePathControl;
    return r;
}

// Stores the address of `fake`, so IOPX's calls land in the test's own object and a test can
// change states or answers after registering. Nodes not listed stay 0.
TransportPortInfo Port(ULONG kind, FakePort& fake, ULONG role, std::initializer_list<ULONG> nodes) {
    TransportPortInfo p{};
    p.portKind = kind;
    p.adapterContext = &fake;
    p.portRole = role;
    int i = 0;
    for (ULONG n : nodes) p.nodes[i++] = n;
    return p;
}

// The ZIC transport: CE port reaching CE1 and CE2, its card configured for `cardIop`.
TransportRegistration Zic(FakePort& fake, ULONG cardIop = 17, PKINTERRUPT interrupt = nullptr) {
    TransportRegistration r = Base(TRANSPORT_KIND_ZIC, 38, "VlxZicx");
    // Without this flag a port that names CE nodes is refused.
    r.routingFlags = TRANSPORT_ROUTES_CE_NODES;
    r.smRequest = FakeSm;
    r.release = FakeRelease;
    r.reallocateData1 = FakeRealloc;
    r.reallocateData2 = FakeRealloc;
    r.ports[0] = Port(TRANSPORT_KIND_ZIC, fake, PORT_ROLE_CES, {1, 2});
    r.ports[0].serviceTable = &fake.table;
    r.ports[0].configuredIopId = cardIop;
    // The port's IRQL is the one the interrupt synchronises at. Without an interrupt it stays 0,
    // since a level above dispatch level with no interrupt behind it is refused.
    if (interrupt != nullptr) {
        r.ports[0].interrupt = interrupt;
        r.ports[0].irql = interrupt->SynchronizeIrql;
    }
    // The index goes into the minor version, so a test can tell which of the five card versions
    // ended up in which revision record.
    for (int i = 0; i < 5; ++i) r.ports[0].cardVersions[i] = VersionStamp::Product(1, static_cast<UCHAR>(i), 100);
    return r;
}

// Sets neither release nor reallocate routines and no routing flags, so its port may route to a
// single IOP node and no CE.
TransportRegistration Etx(FakePort& fake, ULONG peer) {
    TransportRegistration r = Base(TRANSPORT_KIND_ETHERNET, 259, "VlxEtx");
    r.smRequest = FakeSm;
    r.ports[0] = Port(TRANSPORT_KIND_ETHERNET, fake, PORT_ROLE_IOPS, {peer});
    return r;
}

// The interrupt's own level and the level it synchronises at are the same here. With no spin lock
// passed in, the interrupt object uses its own, which the tests reach through ActualLock.
PKINTERRUPT ConnectCardInterrupt(KIRQL irql) {
    PKINTERRUPT interrupt = nullptr;
    // An EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(IoConnectInterrupt(&interrupt, [](PKINTERRUPT, PVOID) -> BOOLEAN { return TRUE; }, nullptr, nullptr, 0x3A,
                                 irql, irql, LevelSensitive, TRUE, 1, FALSE),
              STATUS_SUCCESS);
    return interrupt;
}

// Registers a record the test keeps, to look at it afterwards.
NTSTATUS Register(TransportRegistration& keep, const TransportRegistration& record) {
    keep = record;
    return VlxIopx_RegisterTransportDriver(&keep);
}

const RouteEntry& Row(ULONG node) {
    for (const RouteEntry& row : Iopx().routes) {
        if (row.node == node) return row;
    }
    // Stands for a node without a route, so a test can check for a null `send` without testing a
    // pointer first.
    static const RouteEntry none{};
    return none;
}

// The members are public because some test bodies are lambdas that take an IopxRouting&. A test is
// a class derived from the fixture, and C++ does not let it reach protected members through a
// reference to the base.
class IopxRouting : public MonFixture {
public:
    sim::Machine& BootIopx(const std::string& name, ULONG iopId) {
        return BootIop(name, iopId, [](platform::Registry& reg) { reg.SetDword(kIopxKey, "MinimumPDQueueSize", 64); });
    }

    // Runs `body` on a fresh IOP 17 with loopback (registered by the monitor's start-up), Ethernet
    // (to 18) and ZIC registered, and
    // answers the machine.
    sim::Machine& OnFullIop(const std::string& name, const std::function<void()>& body) {
        sim::Machine& iop = BootIopx(name, 17);
        OnIop(iop, [&] {
            // The order of registration shows later: path states are collected loopback first,
            // then Ethernet, then ZIC. If either registration fails, the ASSERT leaves the lambda
            // and `body` is not run.
            ASSERT_EQ(Register(etxRecord_, Etx(etx_, 18)), STATUS_SUCCESS);
            ASSERT_EQ(Register(zicRecord_, Zic(zic_)), STATUS_SUCCESS);
            body();
        }, 2 * sim::kNsPerSec);
        return iop;
    }

    // The ports of OnFullIop.
    FakePort loop_, etx_, zic_;
    TransportRegistration etxRecord_{}, zicRecord_{};
};

// Follows two registrations through everything they change: the routes, the contexts and routines
// kept per kind of port, the synchronisation target and the revision records. The last step shows
// that the slots are then used up.
TEST_F(IopxRouting, RegistrationBuildsRoutesKeepsPortsAndChoosesTheTarget) {
    sim::Machine& iop = BootIopx("IOP1", 17);
    FakePort etx, zic, extra;
    OnIop(iop, [&] {
        IopxState& s = Iopx();
        // The monitor's loopback transport has registered at start-up.
        EXPECT_EQ(s.syncIrql, DISPATCH_LEVEL);
        PKINTERRUPT card = ConnectCardInterrupt(10);
        EXPECT_EQ(Register(zicRecord_, Zic(zic, 17, card)), STATUS_SUCCESS);
        // A port without an interrupt leaves the target where it is.
        EXPECT_EQ(Register(etxRecord_, Etx(etx, 18)), STATUS_SUCCESS);

        // One CE port fills three rows: CE1 and CE2 for its nodes 1 and 2, and node 5, which
        // stands for the pair.
        for (ULONG node : {5u, 1u, 2u}) EXPECT_EQ(Row(node).adapterContext, &zic) << node;
        EXPECT_EQ(Row(5).pathControl, nullptr);  // the CE pair has only a send routine
        EXPECT_EQ(Row(1).pathControl, &FakePathControl);
        EXPECT_EQ(Row(17).adapterContext, &Lcx().registration);
        EXPECT_EQ(Row(18).adapterContext, &etx);
        // Nodes that no registered port has named; the lookup then answers the empty row.
        for (ULONG node : {3u, 4u, 19u, 21u}) EXPECT_EQ(Row(node).send, nullptr) << node;
        EXPECT_TRUE(s.ceNodesRouted);

        EXPECT_EQ(s.zicAdapterContext, &zic);
        EXPECT_EQ(static_cast<void*>(s.zicServiceTable), static_cast<void*>(&zic.table));
        EXPECT_EQ(s.zicSmRequest, &FakeSm);
        EXPECT_EQ(s.etxAdapterContext, &etx);
        // The ZIC card synchronises at 10, above the dispatch level that applied before, and so
        // became the target. The Ethernet port registered later has no interrupt and did not lower
        // it.
        EXPECT_EQ(s.syncIrql, 10);
        EXPECT_EQ(s.syncInterrupt, card);
        EXPECT_EQ(s.syncAdapterContext, &zic);
        // Each kept port points back at its slot; the transport's record is a copy.
        const TransportRegistration* slot = nullptr;
        const TransportPortInfo* port = Iopx_FindPort(&zic, &slot);
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port->slot, slot);
        // The back pointer is set in IOPX's copy; the record passed in stays as the transport
        // filled it.
        EXPECT_EQ(zicRecord_.ports[0].slot, nullptr);

        // Revision records: the transport's own, and the card's five for this IOP.
        EXPECT_NE(Mon_FindComponentRevision(38, 17), nullptr);
        // `stamp` is the index into cardVersions that Zic wrote as minor version. The first three
        // follow the order of the components, but component 265 takes version 4 and component 39
        // takes version 3.
        const struct {
            ULONG component;
            const char16_t* name;
            UCHAR stamp;
        } cardRows[] = {{262, u"ZIC Module", 0}, {263, u"VlxFpga", 1}, {264, u"ZIC API", 2}, {265, u"VlxUcode", 4},
                        {39, u"VlxBios", 3}};
        for (const auto& row : cardRows) {
            const ComponentVersionRecord* r = Mon_FindComponentRevision(row.component, 17);
            ASSERT_NE(r, nullptr) << row.component;
            EXPECT_EQ(r->Name(), row.name);
            EXPECT_EQ(r->version.minorVersion, row.stamp) << row.component;
        }

        // Path control goes to the port of the node's route.
        EXPECT_EQ(Iopx_CallPathControl(18, 3), STATUS_SUCCESS);
        EXPECT_EQ(etx.pathControls, (std::vector<std::pair<ULONG, ULONG>>{{18, 3}}));
        // Node 5 has a route but no path control routine, so the request is refused rather than
        // called through a null pointer.
        EXPECT_EQ(Iopx_CallPathControl(5, 3), STATUS_VLX_INVALID_ARGUMENT);

        // Three slots taken: a fourth transport finds none.
        TransportRegistration fourth = Etx(extra, 19);
        // Loopback, ZIC and Ethernet hold the slots. The record is otherwise acceptable, with a
        // new context and the unrouted node 19, and the status differs from the one for an invalid
        // record.
        EXPECT_EQ(VlxIopx_RegisterTransportDriver(&fourth), STATUS_VLX_IO_FAILURE);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// A snapshot of everything a registration could leave behind.
struct Leftovers {
    std::vector<std::uint8_t> bytes;
    // Takes raw bytes, so a slot or route that was filled in and then only partly cleared also
    // counts as a difference.
    static Leftovers Take() {
        IopxState& s = Iopx();
        Leftovers l;
        auto add = [&](const void* p, std::size_t n) {
            const auto* b = static_cast<const std::uint8_t*>(p);
            l.bytes.insert(l.bytes.end(), b, b + n);
        };
        add(s.slots, sizeof s.slots);
        add(s.routes, sizeof s.routes);
        add(&s.ceNodesRouted, sizeof s.ceNodesRouted);
        // The kept pointers are gathered into one array of values, so that a change of which
        // object or routine is kept is noticed. What they point to is not compared.
        const void* kept[] = {s.zicAdapterContext, s.zicServiceTable, reinterpret_cast<void*>(s.zicSmRequest),
                              s.etxAdapterContext, reinterpret_cast<void*>(s.etxSmRequest), s.syncInterrupt,
                              s.syncAdapterContext};
        add(kept, sizeof kept);
        add(&s.syncIrql, sizeof s.syncIrql);
        add(Mon().revisions, sizeof Mon().revisions);
        return l;
    }
};

// Each record spoils a registration that would otherwise be accepted, and the state before and
// after must match byte for byte. The checks therefore have to be finished, or their effects
// undone, before a refusal is returned.
TEST_F(IopxRouting, RefusedRegistrationsLeaveNothingBehind) {
    FakePort a, b;
    struct Case {
        const char* name;
        std::function<TransportRegistration()> make;
        NTSTATUS status;
    };
    const std::vector<Case> cases = {
        {"release routine without the reallocate routines",
         [&] {
             auto r = Zic(a);
             // The other two routines are still set, so this shows that a release routine needs
             // both reallocate routines and not just one.
             r.reallocateData2 = nullptr;
             return r;
         },
         STATUS_VLX_INVALID_ARGUMENT},
        {"no send routine",
         [&] {
             auto r = Zic(a);
             r.send = nullptr;
             return r;
         },
         STATUS_VLX_INVALID_ARGUMENT},
        {"component id 0",
         [&] {
             auto r = Zic(a);
             r.version.componentId = 0;
             return r;
         },
         STATUS_VLX_INVALID_ARGUMENT},
        {"first port without a role routes nothing",
         [&] {
             auto r = Zic(a);
             // A first port must route something. The same role is accepted on a second port, as a
             // later test shows.
             r.ports[0].portRole = PORT_ROLE_NONE;
             return r;
         },
         STATUS_VLX_INVALID_ARGUMENT},
        {"CE port without CE1",
         [&] {
             auto r = Zic(a);
             // The port now names nodes 3 and 2.
             r.ports[0].nodes[0] = 3;
             return r;
         },
         STATUS_VLX_INVALID_ARGUMENT},
        {"CE port with CE1 alone on a two-CE system",
         [&] {
             auto r = Zic(a);
             r.ports[0].nodes[1] = 0;
             return r;
         },
         STATUS_VLX_INVALID_ARGUMENT},
        {"CE nodes not allowed by the routing flags",
         [&] {
             auto r = Zic(a);
             r.routingFlags = 0;
             return r;
         },
         STATUS_VLX_INVALID_ARGUMENT},
        {"IOP node routed already", [&] { return Etx(a, 17); }, STATUS_VLX_INVALID_ARGUMENT},
        {"all IOPs together while one has a route",
         [&] {
             auto r = Etx(a, 18);
             // The loopback transport already holds the route to IOP 17, so the IOPs can no longer
             // be claimed as a group.
             r.routingFlags = TRANSPORT_ROUTES_ALL_IOPS;
             return r;
         },
         STATUS_VLX_INVALID_ARGUMENT},
        {"routing port without an adapter context",
         [&] {
             auto r = Etx(a, 18);
             r.ports[0].adapterContext = nullptr;
             return r;
         },
         STATUS_VLX_INVALID_ARGUMENT},
        {"adapter context of a registered port",
         [&] {
             auto r = Etx(a, 18);
             // The context is how calls find their port, and the loopback transport registered
             // this one at start-up.
             r.ports[0].adapterContext = &Lcx().registration;
             return r;
         },
         STATUS_VLX_INVALID_ARGUMENT},
        {"IRQL above dispatch level without an interrupt",
         [&] {
             auto r = Zic(a);
             r.ports[0].irql = 10;
             return r;
         },
         STATUS_VLX_INVALID_ARGUMENT},
        {"ZIC card configured for IOP 18", [&] { return Zic(a, 18); }, STATUS_VLX_MON_ZIC_IOP_ID_MISMATCH},
        {"second port's card configured for IOP 18 after an accepted first",
         [&] {
             // The first port is good and by itself would route node 18. When the card on the
             // second port is refused, nothing of the first may stay behind either.
             auto r = Etx(a, 18);
             r.routingFlags = TRANSPORT_ROUTES_CE_NODES;
             r.ports[1] = Zic(b, 18).ports[0];
             return r;
         },
         STATUS_VLX_MON_ZIC_IOP_ID_MISMATCH},
    };
    sim::Machine& iop = BootIopx("IOP1", 17);
    OnIop(iop, [&] {
        for (const Case& c : cases) {
            // Taken anew for each case, so a difference is reported under the record that caused
            // it.
            const Leftovers before = Leftovers::Take();
            const TransportRegistration record = c.make();
            EXPECT_EQ(VlxIopx_RegisterTransportDriver(&record), c.status) << c.name;
            EXPECT_TRUE(Leftovers::Take().bytes == before.bytes) << c.name;
        }
        // Nothing was left in the way of a good registration.
        EXPECT_EQ(Register(zicRecord_, Zic(a)), STATUS_SUCCESS);
        // Both fakes and node 18 were part of refused records above. If any of them had been kept,
        // one of these two registrations would fail as a duplicate.
        EXPECT_EQ(Register(etxRecord_, Etx(b, 18)), STATUS_SUCCESS);
    });
    ASSERT_FALSE(iop.LastBugCheck().has_value());
    // Lets simulated time pass so that the event can reach the log before it is looked up.
    RunFor(sim::kNsPerSec);
    // The refused cards were reported with the card's IOP number, then this IOP's.
    const platform::EventLogRecord* event = Logged("IOP1", static_cast<ULONG>(STATUS_VLX_MON_ZIC_IOP_ID_MISMATCH));
    ASSERT_NE(event, nullptr);
    ASSERT_EQ(event->strings.size(), 3u);
    // The strings carry IOP numbers counted from 1, not node ids: node 18 is IOP 2 and node 17 is
    // IOP 1.
    EXPECT_EQ(event->strings[1], u"2");
    EXPECT_EQ(event->strings[2], u"1");
}

struct SyncProbe {
    KIRQL irql = 0;
    PKSPIN_LOCK lock = nullptr;  // must be held while the routine runs
    bool held = false;
    int runs = 0;
};

// Runs as the synchronised routine and notes the conditions it finds, for the test to check
// afterwards.
BOOLEAN Probe(PVOID context) {
    auto* probe = static_cast<SyncProbe*>(context);
    probe->irql = KeGetCurrentIrql();
    // KeTestSpinLock answers TRUE for a free lock, so FALSE means that it is held.
    probe->held = KeTestSpinLock(probe->lock) == FALSE;
    ++probe->runs;
    return TRUE;
}

// Records that the checks once refused but that let IOPX act safely are accepted: unknown kinds
// and roles, two ports with one context, a second ZIC or Ethernet
// port (whose context and table are then the ones kept), an interrupt that synchronises above
// its own IRQL (IOPX then synchronises at that level).
TEST_F(IopxRouting, RecordsThatLetIopxActSafelyAreAccepted) {
    FakePort a, b;
    // The bodies carry their own checks, since the accepted records have different effects.
    struct Case {
        const char* name;
        std::function<void()> body;  // runs on a fresh IOP 17 with the loopback registered
    };
    const std::vector<Case> cases = {
        {"unknown transport and port kinds",
         [&] {
             // Starts from a good record and changes just the kinds. Routing goes by role and
             // nodes, so node 18 is still routed although its port has kind 7.
             auto r = Zic(a);
             r.transportKind = 4;
             r.ports[1] = Etx(b, 18).ports[0];
             r.ports[1].portKind = 7;
             ASSERT_EQ(Register(zicRecord_, r), STATUS_SUCCESS);
             EXPECT_EQ(Row(18).adapterContext, &b);
             EXPECT_EQ(Iopx().etxAdapterContext, nullptr);  // kept only for an Ethernet port
         }},
        {"a role that routes nothing beside one that routes",
         [&] {
             auto r = Etx(a, 18);
             // Role 6 routes nothing, so node 19 stays without a route while the first port's node
             // 18 gets one.
             r.ports[1] = Etx(b, 19).ports[0];
             r.ports[1].portRole = 6;
             ASSERT_EQ(Register(etxRecord_, r), STATUS_SUCCESS);
             EXPECT_EQ(Row(18).adapterContext, &a);
             EXPECT_EQ(Row(19).send, nullptr);
         }},
        {"both ports with one context",
         [&] {
             auto r = Zic(a);
             r.ports[1] = Etx(a, 18).ports[0];
             ASSERT_EQ(Register(zicRecord_, r), STATUS_SUCCESS);
             EXPECT_EQ(Row(1).adapterContext, &a);
             EXPECT_EQ(Row(18).adapterContext, &a);
             // The loopback transport has slot 0, so this record is in slot 1. Two ports match the
             // context and the search answers the first.
             EXPECT_EQ(Iopx_FindPort(&a, nullptr), &Iopx().slots[1].ports[0]);
         }},
        {"two ZIC ports, then a third: the last one is kept",
         [&] {
             auto r = Zic(a);
             r.ports[1] = r.ports[0];
             r.ports[1].adapterContext = &b;
             // The port routes nothing and still replaces the first port's context and table, so
             // what is kept depends on the kind of port and not on its role.
             r.ports[1].portRole = PORT_ROLE_NONE;
             r.ports[1].serviceTable = &b.table;
             ASSERT_EQ(Register(zicRecord_, r), STATUS_SUCCESS);
             EXPECT_EQ(Iopx().zicAdapterContext, &b);
             EXPECT_EQ(static_cast<void*>(Iopx().zicServiceTable), static_cast<void*>(&b.table));
             FakePort c;
             // CE1 and CE2 are routed by now, so this ZIC port is turned into one that reaches IOP
             // 18. That also makes the routing flag for CE nodes unnecessary.
             auto more = Zic(c);
             more.routingFlags = 0;
             more.ports[0].portRole = PORT_ROLE_IOPS;
             more.ports[0].nodes[0] = 18;
             more.ports[0].nodes[1] = 0;
             more.ports[0].serviceTable = &c.table;
             TransportRegistration kept{};
             ASSERT_EQ(Register(kept, more), STATUS_SUCCESS);
             EXPECT_EQ(Iopx().zicAdapterContext, &c);
             EXPECT_EQ(static_cast<void*>(Iopx().zicServiceTable), static_cast<void*>(&c.table));
         }},
        {"two Ethernet ports",
         [&] {
             auto r = Etx(a, 18);
             r.ports[1] = Etx(b, 19).ports[0];
             ASSERT_EQ(Register(etxRecord_, r), STATUS_SUCCESS);
             EXPECT_EQ(Row(19).adapterContext, &b);
             EXPECT_EQ(Iopx().etxAdapterContext, &b);
         }},
        {"an interrupt that synchronises above its own IRQL",
         [&] {
             // Connected by hand because ConnectCardInterrupt uses one level for both: this one
             // interrupts at 10 and synchronises at 14.
             PKINTERRUPT card = nullptr;
             ASSERT_EQ(IoConnectInterrupt(&card, [](PKINTERRUPT, PVOID) -> BOOLEAN { return TRUE; }, nullptr, nullptr,
                                          0x3B, 10, 14, LevelSensitive, TRUE, 1, FALSE),
                       STATUS_SUCCESS);
             auto r = Zic(a, 17, card);
             // Zic has put the synchronising level, 14, into the port; this sets it back to the
             // interrupt's own level.
             r.ports[0].irql = 10;
             ASSERT_EQ(Register(zicRecord_, r), STATUS_SUCCESS);
             EXPECT_EQ(Iopx().syncIrql, 14);
             EXPECT_EQ(Iopx().syncInterrupt, card);
             SyncProbe probe{0, card->ActualLock};
             EXPECT_TRUE(Iopx_RunSynchronized(Probe, &probe));
             EXPECT_EQ(probe.irql, 14);
             EXPECT_TRUE(probe.held);
             // At the port's own IRQL the caller is not yet synchronised: through the interrupt.
             KIRQL old;
             KeRaiseIrql(10, &old);
             // Starts from a cleared probe, so that the results of the run above cannot satisfy
             // the checks below.
             probe = SyncProbe{0, card->ActualLock};
             EXPECT_TRUE(VlxIopx_SynchronizeExecution(&a, Probe, &probe));
             KeLowerIrql(old);
             EXPECT_EQ(probe.irql, 14);
             EXPECT_TRUE(probe.held);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The checks inside the bodies do not name their case, so the trace adds it to any
        // failure.
        SCOPED_TRACE(c.name);
        sim::Machine& iop = BootIopx("IOP" + std::to_string(++n), 17);
        OnIop(iop, c.body);
        EXPECT_FALSE(iop.LastBugCheck().has_value());
    }
}

// Clears the initialized flag by hand and calls at dispatch level. The record itself is a good
// one, so the refusal comes from the state of the monitor and the caller's IRQL.
TEST_F(IopxRouting, RegistrationBeforeTheMonitorIsUpAbovePassiveLevelIsRefused) {
    sim::Machine& iop = BootIopx("IOP1", 17);
    FakePort zic;
    OnIop(iop, [&] {
        Mon().initialized = 0;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        TransportRegistration r = Zic(zic);
        EXPECT_EQ(VlxIopx_RegisterTransportDriver(&r), STATUS_VLX_MON_NOT_INITIALIZED);
        KeLowerIrql(old);
        Mon().initialized = 1;
        // The refused call must not have kept the port's context.
        EXPECT_EQ(Iopx().zicAdapterContext, nullptr);
    });
}

TEST_F(IopxRouting, SynchronisedExecutionFollowsTheHighestInterrupt) {
    sim::Machine& iop = BootIopx("IOP1", 17);
    FakePort loop, zic;
    OnIop(iop, [&] {
        IopxState& s = Iopx();
        // No interrupt yet: the fallback lock at dispatch level, also for a caller that names no
        // port while already at dispatch level.
        SyncProbe probe{0, &s.syncFallbackLock};
        // `loop` belongs to no registered port. The routine is still run under the common lock, so
        // a caller need not be registered to be synchronised.
        EXPECT_TRUE(VlxIopx_SynchronizeExecution(&loop, Probe, &probe));
        EXPECT_EQ(probe.irql, DISPATCH_LEVEL);
        EXPECT_TRUE(probe.held);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        // Cleared because the run before left it TRUE. Being at dispatch level does not prove that
        // the caller holds the fallback lock, so the lock must be taken here as well.
        probe.held = false;
        VlxIopx_SynchronizeExecution(nullptr, Probe, &probe);
        EXPECT_TRUE(probe.held);
        KeLowerIrql(old);

        PKINTERRUPT card = ConnectCardInterrupt(12);
        ASSERT_EQ(Register(zicRecord_, Zic(zic, 17, card)), STATUS_SUCCESS);
        SyncProbe viaCard{0, card->ActualLock};
        // The same unregistered context as before now goes through the card's interrupt: the
        // target is common to all callers and not chosen by port.
        EXPECT_TRUE(VlxIopx_SynchronizeExecution(&loop, Probe, &viaCard));
        EXPECT_EQ(viaCard.irql, 12);
        EXPECT_TRUE(viaCard.held);
        viaCard = SyncProbe{0, card->ActualLock};
        EXPECT_TRUE(Iopx_RunSynchronized(Probe, &viaCard));
        EXPECT_TRUE(viaCard.held);

        // The card's own code, already holding its interrupt, is run in line rather than
        // deadlocking on its own lock.
        struct Nested {
            FakePort* port;
            SyncProbe probe;
        } nested{&zic, SyncProbe{0, card->ActualLock}};
        // Takes the card's lock and raises to 12 before the inner call. That call names the card's
        // port and arrives at the port's level, which is how IOPX can tell that the lock is held
        // already.
        KeSynchronizeExecution(
            card,
            [](PVOID c) -> BOOLEAN {
                auto* n = static_cast<Nested*>(c);
                return VlxIopx_SynchronizeExecution(n->port, Probe, &n->probe);
            },
            &nested);
        EXPECT_EQ(nested.probe.runs, 1);
        EXPECT_TRUE(nested.probe.held);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// Each case sets the link's state, asks for a new one and checks three things: the answer, the
// command the transport received and the state left behind. The state changes only if the
// transport accepts the command.
TEST_F(IopxRouting, SetPathStateMapsStatesToCommands) {
    struct Case {
        ULONG link;
        ULONG state;
        ULONG before;  // the link's state first
        NTSTATUS answer;  // the transport's
        NTSTATUS status;
        ULONG node;  // path control expected; 0 none
        ULONG command;
        ULONG after;
    };
    // A link id holds this IOP in the high byte and the other node in the low one: 0x1102 is IOP
    // 17 (0x11) to node 2, and 0x1112 is IOP 17 to node 18 (0x12). States 6, 5 and 4 become
    // commands 4, 3 and 2, while 3, 2 and 1 all become command 1.
    const Case cases[] = {
        {0x1101, 6, 5, STATUS_SUCCESS, STATUS_SUCCESS, 1, 4, 6},
        {0x1101, 5, 4, STATUS_SUCCESS, STATUS_SUCCESS, 1, 3, 5},
        {0x1102, 4, 3, STATUS_SUCCESS, STATUS_SUCCESS, 2, 2, 4},
        {0x1101, 3, 5, STATUS_SUCCESS, STATUS_SUCCESS, 1, 1, 3},
        {0x1101, 2, 5, STATUS_SUCCESS, STATUS_SUCCESS, 1, 1, 2},
        {0x1101, 1, 5, STATUS_SUCCESS, STATUS_SUCCESS, 1, 1, 1},
        {0x1112, 5, 3, STATUS_SUCCESS, STATUS_SUCCESS, 18, 3, 5},
        // A Faulted or Disabled link does not come back by a path change.
        {0x1101, 3, 1, STATUS_SUCCESS, STATUS_VLX_IO_FAILURE, 0, 0, 1},
        {0x1102, 4, 2, STATUS_SUCCESS, STATUS_VLX_IO_FAILURE, 0, 0, 2},
        // The transport's refusals.
        {0x1101, 6, 5, STATUS_VLX_IOPX_PATH_DOWN, STATUS_VLX_IO_FAILURE, 1, 4, 5},
        {0x1101, 6, 5, STATUS_VLX_IOPX_PATH_NOT_ALLOWED, STATUS_VLX_IO_FAILURE, 1, 4, 5},
        {0x1101, 6, 5, STATUS_VLX_IOPX_PATH_BUSY, STATUS_VLX_IO_FAILURE, 1, 4, 5},
        {0x1112, 6, 5, STATUS_VLX_IOPX_TRANSPORT_HALTED, STATUS_VLX_IO_FAILURE, 18, 4, 5},
    };
    sim::Machine& iop = OnFullIop("IOP1", [&] {
        for (const Case& c : cases) {
            FakePort& port = c.link == 0x1112 ? etx_ : zic_;
            // The fakes are shared by the cases, so calls recorded for an earlier one are dropped
            // first.
            port.pathControls.clear();
            port.pathControlAnswer = c.answer;
            Mon_SetElementState(c.link, c.before);
            EXPECT_EQ(Iopx_SetPathState(c.link, c.state), c.status) << std::hex << c.link << " " << c.state;
            const std::vector<std::pair<ULONG, ULONG>> expected =
                c.node == 0 ? std::vector<std::pair<ULONG, ULONG>>{} : std::vector<std::pair<ULONG, ULONG>>{{c.node, c.command}};
            EXPECT_EQ(port.pathControls, expected) << std::hex << c.link << " " << c.state;
            EXPECT_EQ(static_cast<ULONG>(Mon_GetElementState(c.link, 0)), c.after) << std::hex << c.link << " " << c.state;
        }
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// Gives Iopx_GetPathStates the form of a synchronised routine. It must run at the target's IRQL,
// and a direct call at passive level stops the IOP.
BOOLEAN CollectPathStates(PVOID pairs) {
    Iopx_GetPathStates(static_cast<PathStatePair*>(pairs));
    return TRUE;
}

TEST_F(IopxRouting, PathStatesAndReports) {
    sim::Machine& iop = OnFullIop("IOP1", [&] {
        loop_.states[0] = {17, 4};
        zic_.states[0] = {1, 3};
        // The pair after this one stays empty and ends the port's list.
        zic_.states[1] = {2, 2};
        zic_.states[3] = {3, 1};  // behind an empty pair: not read
        etx_.states[0] = {18, 1};
        PathStatePair pairs[kIopxPathPairs];
        // Filled with ones so that the zero pair expected at the end must have been written by the
        // call.
        std::memset(pairs, 0xFF, sizeof pairs);
        Iopx_RunSynchronized(CollectPathStates, pairs);
        const ULONG got[5][2] = {{pairs[0].node, pairs[0].pathState}, {pairs[1].node, pairs[1].pathState},
                                 {pairs[2].node, pairs[2].pathState}, {pairs[3].node, pairs[3].pathState},
                                 {pairs[4].node, pairs[4].pathState}};
        // The transports appear in the order of their slots: loopback, Ethernet, then the two ZIC
        // pairs in front of the empty one. The node 3 entry behind it must be missing.
        const ULONG want[5][2] = {{17, 4}, {18, 1}, {1, 3}, {2, 2}, {0, 0}};
        EXPECT_EQ(std::memcmp(got, want, sizeof got), 0);

        // A path that opens marks its link Online.
        VlxIopx_ReportPathOpen(&zic_, 2);
        VlxIopx_ReportPathOpen(&etx_, 18);
        EXPECT_EQ(static_cast<ULONG>(Mon_GetElementState(0x1102, 0)), LINK_STATE_ONLINE);
        EXPECT_EQ(static_cast<ULONG>(Mon_GetElementState(0x1112, 0)), LINK_STATE_ONLINE);
        // No path to CE1 was reported open, so its link must not have followed the one to CE2.
        EXPECT_EQ(static_cast<ULONG>(Mon_GetElementState(0x1101, 0)), LINK_STATE_OFFLINE);

        // A transport's fault condition reaches the fault handler as a record-less block naming
        // the port; the ZIC port that serves the CEs gave it its context and service table.
        const ULONG before = Fh().testHooks.submitted;
        EXPECT_TRUE(VlxIopx_ReportFaultCondition(&etx_));
        ASSERT_EQ(Fh().testHooks.submitted, before + 1);
        // The kept blocks form a ring indexed by the running count, so the block just submitted is
        // at the old count modulo the ring's size.
        const FhSubmittedBlock& block = Fh().testHooks.kept[before % kFhKeptBlocks];
        EXPECT_EQ(block.ecb.flags, FH_ECB_FAULT_CONDITION);
        // The handler gets IOPX's own copy of the port, while portWord carries the transport's
        // adapter context.
        EXPECT_EQ(block.ecb.portBlock, Iopx_FindPort(&etx_, nullptr));
        EXPECT_EQ(block.ecb.portWord, &etx_);
        EXPECT_EQ(Fh().zicAdapterContext, &zic_);
        EXPECT_EQ(static_cast<void*>(Fh().zicServiceTable), static_cast<void*>(&zic_.table));
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// Impossible requests from the monitor's modules and the transports stop the IOP.
TEST_F(IopxRouting, InconsistenciesStopTheIop) {
    struct Case {
        const char* name;
        std::function<void(IopxRouting&)> body;
        ULONG code;
    };
    // In the link ids, 0x1213 starts at IOP 18 and not at this IOP, 0x1111 joins IOP 17 to itself,
    // and 0x1113 leads to node 19, which no transport here routes.
    const std::vector<Case> cases = {
        {"a link of another IOP", [](IopxRouting&) { Iopx_SetPathState(0x1213, 5); }, 0xC7D00011},
        {"a link that is no link", [](IopxRouting&) { Iopx_SetPathState(0x1111, 5); }, 0xC7D00011},
        {"a state that is no link state", [](IopxRouting&) { Iopx_SetPathState(0x1101, 7); }, 0xC7D20008},
        {"a path-control failure outside the refusals",
         [](IopxRouting& t) {
             // Path down, not allowed, busy and halted are answers that merely fail the request.
             // Any other failure, such as this one, is treated as an inconsistency.
             t.zic_.pathControlAnswer = STATUS_VLX_NO_MEMORY;
             Iopx_SetPathState(0x1101, 5);
         },
         0xC7D20008},
        {"a path state for a node without a path control", [](IopxRouting&) { Iopx_SetPathState(0x1113, 5); },
         0xC7D20008},
        {"path states read below the target's IRQL",
         [](IopxRouting&) {
             PathStatePair pairs[kIopxPathPairs];
             Iopx_GetPathStates(pairs);  // this thread runs at passive level
         },
         0xC7D20008},
        {"more than five path states",
         [](IopxRouting& t) {
             // Four ZIC pairs and one Ethernet pair, together with the loopback's pair for IOP 17,
             // make six, one more than the five allowed.
             for (ULONG i = 0; i < 4; ++i) t.zic_.states[i] = {1, 1};
             t.etx_.states[0] = {18, 1};
             t.loop_.states[0] = {17, 4};
             PathStatePair pairs[kIopxPathPairs];
             Iopx_RunSynchronized(CollectPathStates, pairs);
         },
         0xC7D20008},
        {"a path opened to this IOP itself", [](IopxRouting& t) { VlxIopx_ReportPathOpen(&t.loop_, 17); }, 0xC7D00011},
        {"a fault reported by no registered port",
         [](IopxRouting&) {
             // Never registered, so no port has its address as adapter context.
             FakePort stranger;
             VlxIopx_ReportFaultCondition(&stranger);
         },
         0xC7D0000D},
        {"synchronisation before the monitor is up",
         [](IopxRouting& t) {
             Mon().initialized = 0;
             // The null context is possible because the routine must not run: Probe would write
             // through it.
             VlxIopx_SynchronizeExecution(&t.zic_, Probe, nullptr);
         },
         0xC7D40014},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A stopped machine cannot be used again, so every case gets a fresh IOP with the
        // transports registered anew.
        sim::Machine& iop = OnFullIop("IOP" + std::to_string(++n), [&] { c.body(*this); });
        ASSERT_TRUE(iop.LastBugCheck().has_value()) << c.name;
        EXPECT_EQ(montest::StopCauseOf(iop).code, c.code) << c.name;
        // The fakes belong to the fixture and outlast the machine. Without the reset, a refusing
        // answer or a set of path states would carry over into the next case.
        loop_ = FakePort{};
        etx_ = FakePort{};
        zic_ = FakePort{};
    }
}

}  // namespace
