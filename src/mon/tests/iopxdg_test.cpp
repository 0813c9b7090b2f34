// IOPX's datagram relay on simulated IOPs: driver and client registration, broadcasts to the
// entry that serves a node, and delivery of received datagrams.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "include/ids.h"
#include "include/status.h"
#include "src/evtp/vlxevtp_driver.h"
#include "src/mon/iopx/iopxdg.h"
#include "src/mon/tests/mon_fixture.h"

namespace {

using montest::MonFixture;

class IopxDatagrams : public MonFixture {};

// A datagram driver as the tests drive it; its address is the driver context.
struct FakeDriver {
    struct Sent {
        PVOID context;
        ULONG entryType;
        ULONG clientType;
        ULONG lengthBytes;
        const void* data;
        ULONG node;
    };
    std::vector<Sent> sent;
    NTSTATUS answer = STATUS_SUCCESS;
};

NTSTATUS FakeSend(PVOID context, ULONG entryType, ULONG clientType, ULONG lengthBytes, const void* data, ULONG node) {
    auto* driver = static_cast<FakeDriver*>(context);
    driver->sent.push_back({context, entryType, clientType, lengthBytes, data, node});
    return driver->answer;
}
NTSTATUS FakeSm(PVOID, IopPacketDescriptor*) { return STATUS_SUCCESS; }

// A datagram client; its address is the client context.
struct FakeClient {
    struct Received {
        ULONG lengthBytes;
        const void* data;
        ULONG sourceIopId;
    };
    std::vector<Received> received;
    NTSTATUS answer = STATUS_SUCCESS;
};

NTSTATUS FakeReceive(PVOID context, ULONG lengthBytes, const void* data, ULONG sourceIopId) {
    auto* client = static_cast<FakeClient*>(context);
    client->received.push_back({lengthBytes, data, sourceIopId});
    return client->answer;
}

struct Entry {
    ULONG type;
    ULONG node;
    ULONG mode;
};

DatagramDriverRegistration Record(ULONG kind, FakeDriver& driver, std::initializer_list<Entry> entries) {
    DatagramDriverRegistration r{};
    r.driverKind = kind;
    r.driverContext = &driver;
    r.version.elementId = 17;
    r.version.componentId = COMPONENT_ID_DGS;
    r.version.SetNameAscii("VlxDgs");
    r.version.version = VersionStamp::Product(4, 0, 14);
    r.smRequest = FakeSm;
    int i = 0;
    for (const Entry& e : entries) r.entries[i++] = DatagramEntry{e.type, e.node, e.mode, FakeSend};
    return r;
}

bool NoDriverKept() {
    const IopxDatagramState& s = IopxDatagram();
    return s.slots[0].driverContext == nullptr && s.slots[1].driverContext == nullptr &&
           s.dgsDriverContext == nullptr && Mon_FindComponentRevision(COMPONENT_ID_DGS, 17) == nullptr;
}

std::vector<std::string> IopxLines(sim::Machine& m) {
    std::vector<std::string> seen;
    for (const std::string& line : m.DebugLines()) {
        const auto at = line.find("VLXMON: IOPX:");
        if (at != std::string::npos) seen.push_back(line.substr(at));
    }
    return seen;
}

TEST_F(IopxDatagrams, DriverRegistrationChecksAndKeepsTheDatagramService) {
    FakeDriver dgs, other, third;
    struct Case {
        const char* name;
        std::function<DatagramDriverRegistration()> make;
    };
    const std::vector<Case> refused = {
        {"kind 0", [&] { return Record(0, dgs, {{1, 18, 2}}); }},
        {"kind 3", [&] { return Record(3, dgs, {{1, 18, 2}}); }},
        {"no driver context",
         [&] {
             auto r = Record(2, dgs, {{1, 18, 2}});
             r.driverContext = nullptr;
             return r;
         }},
        {"no system-management routine",
         [&] {
             auto r = Record(2, dgs, {{1, 18, 2}});
             r.smRequest = nullptr;
             return r;
         }},
        {"no entry", [&] { return Record(2, dgs, {}); }},
        {"first entry of type 0 hides the rest", [&] { return Record(2, dgs, {{0, 18, 2}, {1, 18, 2}}); }},
        {"two entries of type 1", [&] { return Record(2, dgs, {{1, 18, 2}, {1, 17, 1}}); }},
        {"a type repeated further on", [&] { return Record(2, dgs, {{1, 18, 2}, {2, 17, 2}, {1, 5, 1}}); }},
        {"node 3", [&] { return Record(2, dgs, {{1, 3, 2}}); }},
        {"node 19", [&] { return Record(2, dgs, {{1, 19, 2}}); }},
        {"node 0 on a later entry", [&] { return Record(2, dgs, {{1, 18, 2}, {2, 0, 2}}); }},
        {"mode 0", [&] { return Record(2, dgs, {{1, 18, 0}}); }},
        {"mode 3", [&] { return Record(2, dgs, {{1, 18, 3}}); }},
        {"no send routine",
         [&] {
             auto r = Record(2, dgs, {{1, 18, 2}, {2, 17, 2}});
             r.entries[1].send = nullptr;
             return r;
         }},
    };
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        EXPECT_EQ(VlxIopx_RegisterDatagramDriver(nullptr), STATUS_VLX_INVALID_ARGUMENT);
        for (const Case& c : refused) {
            const DatagramDriverRegistration r = c.make();
            EXPECT_EQ(VlxIopx_RegisterDatagramDriver(&r), STATUS_VLX_INVALID_ARGUMENT) << c.name;
            EXPECT_TRUE(NoDriverKept()) << c.name;
        }

        // Ten entries fill the record without a terminating zero type; what lies past the first
        // zero type is not looked at.
        DatagramDriverRegistration full = Record(2, dgs, {});
        for (ULONG i = 0; i < kIopxDatagramEntries; ++i) full.entries[i] = {i + 1, 18, 2, FakeSend};
        DatagramDriverRegistration ended = Record(1, other, {{1, 17, 2}, {0, 0, 0}, {1, 99, 9}});
        ended.version.componentId = 300;

        ASSERT_EQ(VlxIopx_RegisterDatagramDriver(&full), STATUS_SUCCESS);
        const IopxDatagramState& s = IopxDatagram();
        EXPECT_EQ(s.slots[0].driverContext, &dgs);
        EXPECT_EQ(s.dgsDriverContext, &dgs);
        EXPECT_EQ(s.dgsSmRequest, &FakeSm);
        const ComponentVersionRecord* revision = Mon_FindComponentRevision(COMPONENT_ID_DGS, 17);
        ASSERT_NE(revision, nullptr);
        EXPECT_EQ(*revision, full.version);

        // One driver per kind, whatever its context, even with a slot free; a refusal keeps the
        // first driver's context and revision.
        FakeDriver again;
        DatagramDriverRegistration second = Record(2, again, {{5, 17, 2}});
        second.version.version = VersionStamp::Product(4, 0, 99);
        EXPECT_EQ(VlxIopx_RegisterDatagramDriver(&second), STATUS_VLX_IO_FAILURE);
        EXPECT_EQ(s.slots[1].driverContext, nullptr);
        EXPECT_EQ(s.dgsDriverContext, &dgs);
        EXPECT_EQ(Mon_FindComponentRevision(COMPONENT_ID_DGS, 17)->version.build, 14);

        // The other kind takes the second slot and is not recorded.
        EXPECT_EQ(VlxIopx_RegisterDatagramDriver(&ended), STATUS_SUCCESS);
        EXPECT_EQ(s.slots[1].driverContext, &other);
        EXPECT_EQ(s.dgsDriverContext, &dgs);
        EXPECT_EQ(Mon_FindComponentRevision(300, 17), nullptr);
        DatagramDriverRegistration kindOneAgain = Record(1, third, {{1, 17, 2}});
        EXPECT_EQ(VlxIopx_RegisterDatagramDriver(&kindOneAgain), STATUS_VLX_IO_FAILURE);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// A broadcast goes to the first mode-2 entry for the node, walking the slots in the order the
// drivers registered, and the driver's answer comes back. IOPX neither copies nor keeps the data.
TEST_F(IopxDatagrams, BroadcastGoesToTheFirstBroadcastEntryOfTheNode) {
    FakeDriver first, second;
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        const UCHAR datagram[96] = {0x5A};
        EXPECT_EQ(VlxIopx_BroadcastDatagram(19, 18, sizeof datagram, datagram), STATUS_VLX_INVALID_ARGUMENT);

        // The kind-1 driver registers first and so holds slot 0; only the kind-2 one is kept.
        DatagramDriverRegistration a = Record(1, first, {{1, 17, 1}, {3, 18, 2}, {4, 18, 2}, {0, 0, 0}, {10, 5, 2}});
        DatagramDriverRegistration b = Record(2, second, {{7, 17, 2}, {8, 18, 2}, {9, 2, 1}});
        ASSERT_EQ(VlxIopx_RegisterDatagramDriver(&a), STATUS_SUCCESS);
        ASSERT_EQ(VlxIopx_RegisterDatagramDriver(&b), STATUS_SUCCESS);
        EXPECT_EQ(IopxDatagram().dgsDriverContext, &second);
        // What the drivers do with their records afterwards changes nothing.
        a.entries[1].destinationNode = 17;
        a.driverContext = &second;

        first.answer = static_cast<NTSTATUS>(0x87D2000B);
        EXPECT_EQ(VlxIopx_BroadcastDatagram(19, 18, sizeof datagram, datagram), static_cast<NTSTATUS>(0x87D2000B));
        ASSERT_EQ(first.sent.size(), 1u);
        const FakeDriver::Sent& to18 = first.sent[0];
        EXPECT_EQ(to18.context, &first);
        EXPECT_EQ(to18.entryType, 3u);
        EXPECT_EQ(to18.clientType, 19u);
        EXPECT_EQ(to18.lengthBytes, sizeof datagram);
        EXPECT_EQ(to18.data, datagram);
        EXPECT_EQ(to18.node, 18u);

        // Slot 0's entry for 17 is not a broadcast entry: the later slot serves it.
        second.answer = static_cast<NTSTATUS>(0xC7D2000D);
        EXPECT_EQ(VlxIopx_BroadcastDatagram(19, 17, 4, datagram), static_cast<NTSTATUS>(0xC7D2000D));
        ASSERT_EQ(second.sent.size(), 1u);
        EXPECT_EQ(second.sent[0].context, &second);
        EXPECT_EQ(second.sent[0].entryType, 7u);
        EXPECT_EQ(second.sent[0].node, 17u);

        // Nodes served only by mode-1 entries, by an entry past the end of the list, or by nobody.
        for (const ULONG node : {2u, 5u, 1u, 19u}) {
            EXPECT_EQ(VlxIopx_BroadcastDatagram(19, node, 4, datagram), STATUS_VLX_INVALID_ARGUMENT) << node;
        }
        EXPECT_EQ(first.sent.size(), 1u);
        EXPECT_EQ(second.sent.size(), 1u);

        EXPECT_EQ(VlxIopx_SendDatagram(19, 18, 4, datagram), STATUS_VLX_IO_FAILURE);
        EXPECT_EQ(first.sent.size(), 1u);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// Only the first client of a type receives, with the driver's data in place; the client's
// answer goes back to the driver; a type nobody took is dropped without error. The fault handler
// registered type 19 during the start, so it is the first client of that type.
TEST_F(IopxDatagrams, ReceivedDatagramsGoToTheFirstClientOfTheirType) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        FakeClient clients[kIopxDatagramClients - 1];
        EXPECT_EQ(VlxIopx_RegisterDatagramClient(0, &clients[0], FakeReceive), STATUS_VLX_INVALID_ARGUMENT);
        EXPECT_EQ(VlxIopx_RegisterDatagramClient(19, &clients[0], nullptr), STATUS_VLX_INVALID_ARGUMENT);
        // The refusals took no entry: the nine after the fault handler's remain for types 5, 19, 6, ...
        const ULONG types[kIopxDatagramClients - 1] = {5, 19, 6, 7, 8, 9, 10, 11, 12};
        for (int i = 0; i < kIopxDatagramClients - 1; ++i) {
            EXPECT_EQ(VlxIopx_RegisterDatagramClient(types[i], &clients[i], FakeReceive), STATUS_SUCCESS) << i;
        }
        FakeClient eleventh;
        EXPECT_EQ(VlxIopx_RegisterDatagramClient(13, &eleventh, FakeReceive), STATUS_VLX_NO_MEMORY);

        const UCHAR datagram[100] = {1, 2, 3};
        clients[0].answer = static_cast<NTSTATUS>(0x47D00042);
        EXPECT_EQ(VlxIopx_ReceiveDatagram(5, sizeof datagram, datagram, 18), static_cast<NTSTATUS>(0x47D00042));
        ASSERT_EQ(clients[0].received.size(), 1u);
        EXPECT_EQ(clients[0].received[0].lengthBytes, sizeof datagram);
        EXPECT_EQ(clients[0].received[0].data, datagram);
        EXPECT_EQ(clients[0].received[0].sourceIopId, 18u);
        // Type 19 is the fault handler's, which takes nothing before the join enabled its peer.
        EXPECT_EQ(VlxIopx_ReceiveDatagram(19, sizeof datagram, datagram, 18), STATUS_SUCCESS);
        EXPECT_TRUE(clients[1].received.empty());

        EXPECT_EQ(VlxIopx_ReceiveDatagram(12, 0, nullptr, 18), STATUS_SUCCESS);
        EXPECT_EQ(clients[8].received.size(), 1u);

        for (const ULONG type : {13u, 0u, 1u}) {
            EXPECT_EQ(VlxIopx_ReceiveDatagram(type, sizeof datagram, datagram, 18), STATUS_SUCCESS) << type;
        }
        EXPECT_TRUE(eleventh.received.empty());
        int total = 0;
        for (const FakeClient& c : clients) total += static_cast<int>(c.received.size());
        EXPECT_EQ(total, 2);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// Before the monitor runs: a client can register (the fault handler does, during the start), and
// keeps its entry through the start; a driver's registration starts the monitor itself, but not
// above passive level; broadcasts and sends are refused with their messages.
TEST_F(IopxDatagrams, BeforeTheMonitorIsUp) {
    sim::Machine& iop = MakeIop("IOP1", 17);
    // Only the event provider is loaded: nothing has started the monitor.
    iop.SetDrivers({{"VlxEvtP", [] { return std::make_unique<VlxEvtpDriver>(); }}});
    iop.PowerOn();
    RunFor(100 * sim::kNsPerMs);
    FakeClient fh;
    FakeDriver dgs;
    OnIop(iop, [&] {
        ASSERT_EQ(Mon().initialized, 0);
        ASSERT_EQ(VlxIopx_RegisterDatagramClient(19, &fh, FakeReceive), STATUS_SUCCESS);
        const UCHAR datagram[8] = {};
        EXPECT_EQ(VlxIopx_BroadcastDatagram(19, 18, 8, datagram), STATUS_VLX_MON_NOT_INITIALIZED);
        EXPECT_EQ(VlxIopx_SendDatagram(19, 18, 8, datagram), STATUS_VLX_MON_NOT_INITIALIZED);

        const DatagramDriverRegistration r = Record(2, dgs, {{1, 18, 2}});
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        EXPECT_EQ(VlxIopx_RegisterDatagramDriver(&r), STATUS_VLX_MON_NOT_INITIALIZED);
        KeLowerIrql(old);
        EXPECT_EQ(Mon().initialized, 0);
        EXPECT_EQ(IopxDatagram().slots[0].driverContext, nullptr);

        EXPECT_EQ(VlxIopx_RegisterDatagramDriver(&r), STATUS_SUCCESS);
        EXPECT_EQ(Mon().initialized, 1);
        EXPECT_EQ(VlxIopx_BroadcastDatagram(19, 18, 8, datagram), STATUS_SUCCESS);
        EXPECT_EQ(dgs.sent.size(), 1u);
        EXPECT_EQ(VlxIopx_ReceiveDatagram(19, 8, datagram, 18), STATUS_SUCCESS);
        EXPECT_EQ(fh.received.size(), 1u);
    }, sim::kNsPerSec);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
    EXPECT_EQ(IopxLines(iop), (std::vector<std::string>{
                                  "VLXMON: IOPX: Monitor has not been initialized in VlxIopx_BroadcastDatagram.",
                                  "VLXMON: IOPX: Monitor has not been initialized in VlxIopx_SendDatagram.",
                              }));
}

TEST_F(IopxDatagrams, ReceiveBeforeTheMonitorIsUpStopsTheIop) {
    sim::Machine& iop = MakeIop("IOP1", 17);
    iop.SetDrivers({{"VlxEvtP", [] { return std::make_unique<VlxEvtpDriver>(); }}});
    iop.PowerOn();
    RunFor(100 * sim::kNsPerMs);
    FakeClient fh;
    OnIop(iop, [&] {
        VlxIopx_RegisterDatagramClient(19, &fh, FakeReceive);
        const UCHAR datagram[8] = {};
        VlxIopx_ReceiveDatagram(19, 8, datagram, 18);
    });
    ASSERT_TRUE(iop.LastBugCheck().has_value());
    EXPECT_EQ(iop.LastBugCheck()->code, static_cast<ULONG>(STATUS_VLX_MON_INIT_FAILED));
    EXPECT_TRUE(fh.received.empty());
    EXPECT_EQ(IopxLines(iop),
              (std::vector<std::string>{"VLXMON: IOPX: Monitor not yet initialized in VlxIopx_ReceiveDatagram!"}));
}

}  // namespace
