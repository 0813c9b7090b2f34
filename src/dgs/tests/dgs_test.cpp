// The datagram service on simulated IOPs: its start, datagrams between two IOPs over both
// segments, the send statuses with adapters out or resetting, the receive checks against frames
// from the segment, and its system-management functions.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "include/status.h"
#include "src/dgs/dgs.h"
#include "src/etx/tests/eth_fixture.h"
#include "src/mon/iopx/iopxdg.h"

namespace {

// The datagram type of the tests' own client: one no driver of the IOP registers (the fault
// handler is the first client of type 19).
constexpr ULONG kTestClientType = 13;

using namespace ethtest;
using ndistest::Bytes;
using sim::kNsPerMs;

// A datagram client standing in for the fault handler: what it received, with the sender.
struct Received {
    // Holds a copy of its own, because DgsReceiveDpc returns the receive frame to the pool once
    // the datagram has been handed over.
    Bytes data;
    ULONG source;
};
// One entry for each delivery, in order of arrival. A datagram that comes over both segments
// therefore appears twice, which the tests count on.
struct Client {
    std::vector<Received> got;
};
NTSTATUS ClientReceive(PVOID context, ULONG lengthBytes, const void* data, ULONG source) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    static_cast<Client*>(context)->got.push_back({Bytes(bytes, bytes + lengthBytes), source});
    return STATUS_SUCCESS;
}

// Byte i is i * 13 + seed, cut to eight bits: seed 2 gives 2, 15, 28, and without a seed byte 20
// is 260 - 256 = 4. Since 13 is odd, the values repeat only after 256 bytes, so shifted data or
// data from another seed does not compare equal.
Bytes Pattern(std::size_t n, int seed = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + seed);
    return b;
}

// Writes the least significant byte first: 272, or 0x110, becomes 10 01 00 00.
void Put(Bytes& b, std::size_t at, ULONG v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A datagram frame as the service builds it, fields as given.
struct FrameSpec {
    // The defaults make a frame that IOP2 accepts: from IOP1, id 17, in system 1. Each test case
    // changes only the fields it is about.
    ULONG word0 = 272, version = 1, headerLength = 44, systemNumber = 1, sender = 17, type = kTestClientType;
    // The length the header claims, kept apart from `carried` so that a frame can state more data
    // than it holds.
    ULONG dataLength = 10;
    std::size_t carried = 10;  // data bytes the frame actually holds
    UCHAR etherType0 = 0x88;
};
// Lays out 14 bytes of Ethernet header, 44 of datagram header and the data from byte 58. The
// offsets are literal numbers, not the service's constants, so a change to the wire layout shows
// up as a failing test. Header bytes without a field here stay zero.
Bytes BuildFrame(const FrameSpec& f, const sim::net::MacAddress& from) {
    Bytes frame(14 + 44 + f.carried, 0);
    // The low bit of the first byte marks a group address, which DgsReceive demands before it
    // looks at the header.
    const UCHAR group[6] = {0x03, 0x5A, 0x31, 0x00, 0x00, 0x02};
    std::memcpy(frame.data(), group, 6);
    std::memcpy(frame.data() + 6, from.data(), 6);
    frame[12] = f.etherType0;
    frame[13] = 0x06;
    Put(frame, 14 + 0, f.word0);
    Put(frame, 14 + 4, f.version);
    Put(frame, 14 + 8, f.headerLength);
    Put(frame, 14 + 12, f.systemNumber);
    Put(frame, 14 + 16, f.sender);
    Put(frame, 14 + 20, f.type);
    Put(frame, 14 + 40, f.dataLength);
    const Bytes data = Pattern(f.carried);
    std::copy(data.begin(), data.end(), frame.begin() + 58);
    return frame;
}

// Adds to the Ethernet fixture what the tests need of this service: its context and adapters on a
// machine, a receiving client and a broadcast from IOP1.
class Dgs : public EthFixture {
protected:
    explicit Dgs(std::uint64_t seed = 1) : EthFixture(seed) {}

    // Null when the service did not start on `m`, which the failed-start test uses as its proof.
    DgsDriverContext* Context(sim::Machine& m) {
        DgsDriverContext* c = nullptr;
        On(m, [&c] { c = static_cast<DgsDriverContext*>(IopxDatagram().dgsDriverContext); }, kNsPerMs);
        return c;
    }
    // The service's adapter at Bind position `index` on `m`.
    DgsAdapter* AdapterAt(sim::Machine& m, ULONG index) {
        // Positions count from 1, as DgsDriverEntry numbers them, while NicOf counts from 0:
        // AdapterAt(m, 1) and NicOf(m, 0) belong together. A name that did not open gives null.
        DgsDriverContext* c = Context(m);
        for (DgsAdapter* a = c != nullptr ? c->adapters : nullptr; a != nullptr; a = a->next) {
            if (a->index == index) return a;
        }
        return nullptr;
    }
    // The relay is given the address of `client`, so the client has to stay in place while
    // datagrams may still arrive.
    void RegisterClient(sim::Machine& m, Client& client) {
        On(m, [&client] { ASSERT_EQ(VlxIopx_RegisterDatagramClient(kTestClientType, &client, ClientReceive), STATUS_SUCCESS); });
    }
    // From IOP1 (id 17) to its peer.
    NTSTATUS Broadcast(sim::Machine& m, const Bytes& data, sim::TimeNs run = 10 * kNsPerMs) {
        // The start value is one that no test expects, so a call that has not finished within
        // `run` cannot pass for a success.
        NTSTATUS s = STATUS_PENDING;
        On(m, [&] { s = VlxIopx_BroadcastDatagram(kTestClientType, 18, static_cast<ULONG>(data.size()), data.data()); }, run);
        return s;
    }
};

TEST_F(Dgs, StartOpensEveryBoundAdapterAndRegistersWithTheRelay) {
    // Six names against a limit of five, of which only the first two exist, and two parameters
    // just outside their ranges: 4 below 8 and 31 above 30.
    sim::Machine& iop2 = StartIop(2, [](platform::Registry& r) {
        r.SetMultiString(DgsKey("Linkage"), "Bind",
                         {"\\Device\\IopLink", "\\Device\\Lan", "\\Device\\No3", "\\Device\\No4", "\\Device\\No5", "\\Device\\No6"});
        r.SetDword(DgsKey("Parameters"), "ReceivePacketPoolSize", 4);
        r.SetDword(DgsKey("Parameters"), "MaxTransmitRetries", 31);
    }, nullptr, false, true);
    DgsDriverContext* c = Context(iop2);
    ASSERT_NE(c, nullptr);
    On(iop2, [&] {
        // Five names are kept and two open, but the frame totals follow the names: 5 * 8 = 40.
        // Both parameters have fallen back to their defaults, 8 and 5.
        EXPECT_EQ(c->boundAdapters, 5u);
        EXPECT_EQ(c->openAdapters, 2u);
        EXPECT_EQ(c->maxTransmitRetries, 5u);
        EXPECT_EQ(c->receiveFramesTotal, 40u);
        EXPECT_EQ(c->sendFramesTotal, 40u);
        EXPECT_EQ(c->ownIopId, 18u);
        EXPECT_EQ(c->systemNumber, 1u);
        EXPECT_EQ(c->device->DeviceType, 0xD000u);
        EXPECT_EQ(platform::UnicodeView(&c->device->Name), u"\\Device\\VlxDgs");
        const DatagramDriverRegistration* slot = nullptr;
        for (const DatagramDriverRegistration& s : IopxDatagram().slots) {
            if (s.driverContext == c) slot = &s;
        }
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->driverKind, DATAGRAM_DRIVER_KIND_DGS);
        EXPECT_EQ(slot->version.elementId, 18u);
        EXPECT_EQ(slot->version.componentId, 272u);
        EXPECT_EQ(slot->version.Name(), u"VlxDgs");
        EXPECT_EQ(slot->version.version, VersionStamp::Product(4, 0, 14));
        EXPECT_EQ(slot->entries[0].datagramType, 1u);
        // The peer's id: this is IOP2, so its datagrams go to IOP1, 17.
        EXPECT_EQ(slot->entries[0].destinationNode, 17u);
        EXPECT_EQ(slot->entries[0].mode, DATAGRAM_MODE_BROADCAST);
        EXPECT_EQ(slot->entries[0].send, &DgsSendDatagram);
        EXPECT_EQ(slot->entries[1].datagramType, 0u);
        // Newest first: Lan, then the IOP link.
        ASSERT_NE(c->adapters, nullptr);
        EXPECT_EQ(c->adapters->index, 2u);
        EXPECT_EQ(std::u16string(c->adapters->vendorDescription), u"VLX simulated Ethernet adapter");
    });
    EXPECT_EQ(Count("IOP2", static_cast<ULONG>(STATUS_VLX_DGS_NO_ADAPTER)), 1u);  // the sixth name
    std::vector<ULONG> opens;
    for (const Logged& e : Events("IOP2", static_cast<ULONG>(STATUS_VLX_DGS_OPEN_FAILED))) opens.push_back(e.Word(0));
    // Positions 3 to 5 fail to open, one event each. The sixth name was never stored, so it is not
    // tried.
    EXPECT_EQ(opens, std::vector<ULONG>(3, static_cast<ULONG>(NDIS_STATUS_ADAPTER_NOT_FOUND)));
    std::vector<ULONG> ranges;
    for (const Logged& e : Events("IOP2", static_cast<ULONG>(STATUS_VLX_DGS_PARAMETER_OUT_OF_RANGE))) ranges.push_back(e.Word(0));
    // Events come in the order DgsReadParameters checks the values, not the order in which the
    // test set them.
    EXPECT_EQ(ranges, (std::vector<ULONG>{31, 4}));
}

TEST_F(Dgs, FailedStartsPostTheirEventAndLeaveNothing) {
    // `edit` changes the registry and `nic` the adapters; either may be empty. A `data` of 0 means
    // that the event's data is not compared.
    struct Case {
        const char* name;
        Edit edit;
        NicEdit nic;
        ULONG event;
        ULONG data;
    };
    // The cases fail at growing depth: in the registry query, on an empty name list before the
    // device exists, with device, protocol and pools made but no adapter open, and after an
    // adapter has been opened and must be closed again.
    const std::vector<Case> cases = {
        {"no Bind", [](platform::Registry& r) { r.DeleteValue(DgsKey("Linkage"), "Bind"); }, nullptr,
         static_cast<ULONG>(STATUS_VLX_DGS_PARAMETER_QUERY_FAILED), static_cast<ULONG>(STATUS_OBJECT_NAME_NOT_FOUND)},
        {"no name", [](platform::Registry& r) { r.SetMultiString(DgsKey("Linkage"), "Bind", {}); }, nullptr,
         static_cast<ULONG>(STATUS_VLX_DGS_NO_ADAPTER), 0},
        {"none opens", [](platform::Registry& r) { r.SetMultiString(DgsKey("Linkage"), "Bind", {"\\Device\\No1"}); },
         nullptr, static_cast<ULONG>(STATUS_VLX_DGS_NO_ADAPTER), 0},
        {"small lookahead", nullptr, [](sim::net::NicConfig& n) { n.lookaheadSize = 43; },
         static_cast<ULONG>(STATUS_VLX_DGS_LOOKAHEAD_TOO_SMALL), 43},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Each case gets its own machine name, by which events are looked up, and its own
        // segments, so that the machines of earlier cases do not mix in.
        const std::string name = "F" + std::to_string(i);
        const std::string suffix = std::to_string(i);
        sim::Machine& iop = StartIop(1, c.edit, [&](sim::net::NicConfig& n) {
            n.segment += "x" + suffix;
            if (c.nic) c.nic(n);
        }, false, true, 1, name);
        EXPECT_EQ(Context(iop), nullptr);
        const auto events = Events(name, c.event);
        // Other events may be posted too; a refused lookahead, for example, is followed by the one
        // for having no adapter. So only the expected code is picked out.
        ASSERT_FALSE(events.empty());
        if (c.data != 0) {
            EXPECT_EQ(events[0].Word(0), c.data);
        }
        // Covers the driver's own blocks and the NDIS packets, buffers, pools and frame memory, so
        // a cleanup step missing from a failure path shows as an outstanding allocation under its
        // tag.
        for (ULONG tag : {kDgsPoolTag, NDIS_TAG_PACKET_POOL, NDIS_TAG_PACKET, NDIS_TAG_BUFFER_POOL, NDIS_TAG_BUFFER,
                          NDIS_TAG_MEMORY, 0x20766544u /* the devices' */}) {
            EXPECT_EQ(iop.pool().StatsFor(tag).outstanding, 0u) << sim::Pool::TagText(tag);
        }
    }
}

// A client on IOP2 hears IOP1's datagrams once per segment, with the sender's id; the frames are
// 58 + n bytes and at least 60. IOP1 hears its own group frames and drops them.
TEST_F(Dgs, DatagramsTravelBetweenTheIopsOverBothSegments) {
    sim::Machine& iop1 = StartIop(1, nullptr, [](sim::net::NicConfig& n) { n.hearOwn = true; });
    sim::Machine& iop2 = StartIop(2);
    ndistest::TestBinding sniffer;
    sim::Machine& s = Station("S", 9, "IL12");
    Bind(s, sniffer, NDIS_PACKET_TYPE_PROMISCUOUS);
    Client on1, on2;
    RegisterClient(iop1, on1);
    RegisterClient(iop2, on2);

    // The sizes sit on the limits: 2 bytes make a frame of exactly 60, 1400 is the most allowed,
    // and 1401 is refused before any adapter gets a frame.
    const Bytes small = Pattern(2, 1), large = Pattern(1400, 2), tooLarge = Pattern(1401, 3);
    EXPECT_EQ(Broadcast(iop1, small), STATUS_SUCCESS);
    EXPECT_EQ(Broadcast(iop1, large), STATUS_SUCCESS);
    EXPECT_EQ(Broadcast(iop1, tooLarge), STATUS_VLX_INVALID_ARGUMENT);
    RunFor(50 * kNsPerMs);

    // Two accepted datagrams over two segments give four deliveries. Each Broadcast lets 10 ms
    // pass, so both small copies arrive before the large ones.
    ASSERT_EQ(on2.got.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(on2.got[i].source, 17u);
        EXPECT_EQ(on2.got[i].data, i < 2 ? small : large) << i;
    }
    // The adapters hear their own frames here, and DgsReceive drops them by the sender id. The
    // zero invalid count below shows that this drop is not treated as an error.
    EXPECT_TRUE(on1.got.empty());
    std::vector<std::size_t> sizes;
    for (const ndistest::Rx& rx : sniffer.rx) sizes.push_back(14 + rx.packetSize);
    // The sniffer sits on one segment, so it sees each datagram once: 58 + 2 = 60 and 58 + 1400 =
    // 1458. packetSize leaves out the 14-byte Ethernet header, hence the addition above.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{60, 1458}));
    EXPECT_EQ(AdapterAt(iop1, 1)->counters.invEthPacketReceived, 0u);
    EXPECT_EQ(AdapterAt(iop1, 1)->counters.datagramsTransmitted, 2u);
    EXPECT_EQ(AdapterAt(iop2, 2)->counters.datagramsReceived, 2u);
}

TEST_F(Dgs, DatagramsOfAnotherSystemAreDroppedQuietly) {
    sim::Machine& iop1 = StartIop(1);
    // Only the system number differs. The frame is otherwise valid, so it must raise neither the
    // invalid count nor an event.
    sim::Machine& iop2 = StartIop(2, [](platform::Registry& r) { r.SetDword(kMonitorKey, "SystemNumber", 2); });
    Client on2;
    RegisterClient(iop2, on2);
    EXPECT_EQ(Broadcast(iop1, Pattern(100)), STATUS_SUCCESS);
    RunFor(50 * kNsPerMs);
    EXPECT_TRUE(on2.got.empty());
    EXPECT_EQ(AdapterAt(iop2, 1)->counters.invEthPacketReceived, 0u);
    EXPECT_EQ(Events("IOP2").size(), 0u);
}

// Frames put on the IOP link by another station: what IOP2's service takes, counts as invalid
// or reports.
TEST_F(Dgs, ReceivedFramesAreCheckedBeforeAnythingIsCopied) {
    sim::Machine& iop2 = StartIop(2);
    sim::Machine& s = Station("S", 9, "IL12");
    ndistest::TestBinding station;
    Bind(s, station, NDIS_PACKET_TYPE_DIRECTED);
    Client client;
    RegisterClient(iop2, client);
    // One frame and its whole expected effect. Delivery, the invalid count and the event are
    // checked separately because DgsReceive drops some frames silently, counts others, and reports
    // some without counting them.
    struct Case {
        const char* name;
        FrameSpec frame;
        bool delivered;
        ULONG invalid;  // growth of invEthPacketReceived
        ULONG event;    // the event it posts, 0 for none
        ULONG eventData;
    };
    auto spec = [](auto change) {
        FrameSpec f;
        change(f);
        return f;
    };
    // The order of DgsReceive's checks shows in the results: a foreign version is dropped before
    // the header length is looked at, so it never counts as invalid, and it posts an event only
    // for this system's number. For the wrapping length, 0xFFFFFFF0 + 44 would come to 28 in 32
    // bits; the comparison with the limit comes before that addition.
    const std::vector<Case> cases = {
        {"a datagram", FrameSpec{}, true, 0, 0, 0},
        {"a long datagram, transferred", spec([](FrameSpec& f) { f.dataLength = f.carried = 1000; }), true, 0, 0, 0},
        {"another type", spec([](FrameSpec& f) { f.etherType0 = 0x08; }), false, 0, 0, 0},
        {"word 0", spec([](FrameSpec& f) { f.word0 = 271; }), false, 1, 0, 0},
        {"version 2 of this system", spec([](FrameSpec& f) { f.version = 2; }), false, 0,
         static_cast<ULONG>(STATUS_VLX_DGS_OTHER_VERSION), 2},
        {"version 2 of another system", spec([](FrameSpec& f) { f.version = 2; f.systemNumber = 5; }), false, 0, 0, 0},
        {"header length", spec([](FrameSpec& f) { f.headerLength = 40; }), false, 1, 0, 0},
        {"another system", spec([](FrameSpec& f) { f.systemNumber = 7; }), false, 0, 0, 0},
        {"own sender", spec([](FrameSpec& f) { f.sender = 18; }), false, 0, 0, 0},
        {"data length above 1400", spec([](FrameSpec& f) { f.dataLength = f.carried = 1401; }), false, 1, 0, 0},
        {"data length beyond the frame", spec([](FrameSpec& f) { f.dataLength = 100; f.carried = 50; }), false, 1, 0, 0},
        {"data length that wraps", spec([](FrameSpec& f) { f.dataLength = 0xFFFFFFF0; }), false, 1, 0, 0},
        {"lookahead below 44", spec([](FrameSpec& f) { f.carried = 0; f.dataLength = 0; f.headerLength = 44; }), false, 1,
         0, 0},
    };
    DgsAdapter* a = AdapterAt(iop2, 1);
    ASSERT_NE(a, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes frame = BuildFrame(c.frame, Mac(9));
        // BuildFrame always writes a full header, so the frame is cut here to 30 bytes after the
        // Ethernet header. That is also the number the event must carry.
        if (std::string(c.name) == "lookahead below 44") frame.resize(14 + 30);
        // One IOP serves all cases, so counts and events are compared as growth from these values.
        const std::size_t before = client.got.size();
        const ULONG invalidBefore = a->counters.invEthPacketReceived;
        const std::size_t eventsBefore = Events("IOP2").size();
        On(s, [&] { ndistest::Send(station, frame); }, 20 * kNsPerMs);
        EXPECT_EQ(client.got.size() - before, c.delivered ? 1u : 0u);
        if (c.delivered && client.got.size() > before) {
            EXPECT_EQ(client.got.back().data, Pattern(c.frame.carried));
            EXPECT_EQ(client.got.back().source, 17u);
        }
        EXPECT_EQ(a->counters.invEthPacketReceived - invalidBefore, c.invalid);
        const auto events = Events("IOP2");
        // This case has its event checked here, as its table row lists none; the invalid count
        // still comes from the row.
        if (std::string(c.name) == "lookahead below 44") {
            ASSERT_EQ(events.size(), eventsBefore + 1);
            EXPECT_EQ(events.back().code, static_cast<ULONG>(STATUS_VLX_DGS_LOOKAHEAD_TOO_SMALL));
            EXPECT_EQ(events.back().Word(0), 30u);
        } else if (c.event != 0) {
            ASSERT_EQ(events.size(), eventsBefore + 1);
            EXPECT_EQ(events.back().code, c.event);
            EXPECT_EQ(events.back().Word(0), c.eventData);
        } else {
            EXPECT_EQ(events.size(), eventsBefore);
        }
    }

    // A transfer that comes back short drops the datagram and says how short.
    NicOf(iop2, 0).behaviour.shortTransfers = 1;
    // The simulated adapter now delivers one byte too few. The service asks for 44 + 1000 = 1044
    // bytes and gets 1043, and the event carries the received count first, then the asked one.
    const std::size_t before = client.got.size();
    On(s, [&] { ndistest::Send(station, BuildFrame(spec([](FrameSpec& f) { f.dataLength = f.carried = 1000; }), Mac(9))); },
       20 * kNsPerMs);
    EXPECT_EQ(client.got.size(), before);
    EXPECT_EQ(a->counters.ndisTransferIncomplete, 1u);
    const auto shortEvents = Events("IOP2", static_cast<ULONG>(STATUS_VLX_DGS_TRANSFER_SHORT));
    ASSERT_EQ(shortEvents.size(), 1u);
    EXPECT_EQ(shortEvents[0].Word(0), 1043u);
    EXPECT_EQ(shortEvents[0].Word(1), 1044u);
}

TEST_F(Dgs, SendStatusesTellWhichAdaptersTheDatagramLeftBy) {
    sim::Machine& iop1 = StartIop(1);
    sim::Machine& iop2 = StartIop(2);
    Client on2;
    RegisterClient(iop2, on2);
    // The adapter on the IOP link, Bind position 1; the Lan below is position 2.
    sim::net::Nic& link = NicOf(iop1, 0);
    sim::net::Nic& lan = NicOf(iop1, 1);

    link.PlugCable(false);
    // Gives the adapter time to report the lost cable, since DgsSendDatagram judges by the
    // mediaDisconnected flag that DgsStatus sets.
    RunFor(10 * kNsPerMs);
    EXPECT_EQ(Broadcast(iop1, Pattern(20)), STATUS_VLX_IOPX_SENT_PARTLY);
    lan.PlugCable(false);
    RunFor(10 * kNsPerMs);
    // With both cables out the frames are still handed to the adapters. They come back with the
    // no-cable status, which the service counts without posting an event.
    EXPECT_EQ(Broadcast(iop1, Pattern(20)), STATUS_VLX_IOPX_NO_CONNECTED_ADAPTER);
    link.PlugCable(true);
    lan.PlugCable(true);
    RunFor(10 * kNsPerMs);
    EXPECT_EQ(Broadcast(iop1, Pattern(20)), STATUS_SUCCESS);
    RunFor(10 * kNsPerMs);
    EXPECT_EQ(on2.got.size(), 3u);  // one over the Lan, then one over each
    // Sends that found no cable complete without an event.
    EXPECT_EQ(Count("IOP1", static_cast<ULONG>(STATUS_VLX_DGS_SEND_FAILED)), 0u);

    // Every adapter resetting: started by another protocol on IOP1's adapters.
    link.behaviour.resetNeverEnds = lan.behaviour.resetNeverEnds = true;
    // NDIS reports a reset to each protocol bound to the adapter, so a reset asked for by this
    // second protocol raises the service's resetsInProgress too. As these resets never end, both
    // adapters stay busy for the broadcast.
    ndistest::TestBinding onLink, onLan;
    On(iop1, [&] {
        NDIS_HANDLE h = ndistest::Register(u"Resetter");
        ASSERT_EQ(ndistest::Open(onLink, h, u"\\Device\\IopLink"), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(ndistest::Open(onLan, h, u"\\Device\\Lan"), NDIS_STATUS_SUCCESS);
        NDIS_STATUS s;
        NdisReset(&s, onLink.handle);
        NdisReset(&s, onLan.handle);
    });
    EXPECT_EQ(Broadcast(iop1, Pattern(20)), STATUS_VLX_IOPX_ADAPTERS_BUSY);
}

// A send that completes with RESET_IN_PROGRESS waits for the reset's end and goes again; with
// no sends left it is dropped.
TEST_F(Dgs, SendsCaughtByAResetGoAgainWhenItEnds) {
    // With 5, the send caught by the reset leaves four, so the frame waits for the reset's end.
    // With 1, the same failure uses up the only send and the frame is dropped.
    for (ULONG retries : {5u, 1u}) {
        SCOPED_TRACE(retries);
        const std::string n1 = "A" + std::to_string(retries), n2 = "B" + std::to_string(retries);
        const std::string seg = std::to_string(retries);
        auto onOwnSegments = [&](sim::net::NicConfig& c) { c.segment += "x" + seg; };
        auto edit = [retries](platform::Registry& r) { r.SetDword(DgsKey("Parameters"), "MaxTransmitRetries", retries); };
        sim::Machine& iop1 = StartIop(1, edit, onOwnSegments, false, true, 1, n1);
        sim::Machine& iop2 = StartIop(2, nullptr, onOwnSegments, false, true, 1, n2);
        Client on2;
        RegisterClient(iop2, on2);
        sim::net::Nic& link = NicOf(iop1, 0);
        // Far longer than the 10 ms that Broadcast runs, so the send falls inside the reset; the
        // 500 ms run further down then passes its end.
        link.behaviour.resetTime = 300 * kNsPerMs;
        ndistest::TestBinding resetter;
        On(iop1, [&] {
            NDIS_HANDLE h = ndistest::Register(u"Resetter");
            ASSERT_EQ(ndistest::Open(resetter, h, u"\\Device\\IopLink"), NDIS_STATUS_SUCCESS);
            NDIS_STATUS s;
            NdisReset(&s, resetter.handle);
        });
        // Sent while the IOP link resets: the Lan's copy goes, the link's waits.
        EXPECT_EQ(Broadcast(iop1, Pattern(20)), STATUS_VLX_IOPX_SENT_PARTLY);
        EXPECT_EQ(on2.got.size(), 1u);
        RunFor(500 * kNsPerMs);
        DgsAdapter* a = AdapterAt(iop1, 1);
        ASSERT_NE(a, nullptr);
        // Exactly one error in both rounds: the repeated send succeeds, and the dropped frame is
        // not tried again.
        EXPECT_EQ(a->counters.ndisSendErrors, 1u);
        if (retries > 1) {
            EXPECT_EQ(on2.got.size(), 2u);
            EXPECT_EQ(a->counters.datagramsRetransmitted, 1u);
        } else {
            EXPECT_EQ(on2.got.size(), 1u);
            EXPECT_EQ(a->counters.datagramsRetransmitted, 0u);
        }
        // A send cut off by a reset is never reported as failed, even when it has no sends left.
        EXPECT_EQ(Count(n1, static_cast<ULONG>(STATUS_VLX_DGS_SEND_FAILED)), 0u);
    }
}

TEST_F(Dgs, FunctionsReportEveryOpenAdapter) {
    sim::Machine& iop1 = StartIop(1, nullptr, nullptr, false, true);
    DgsDriverContext* c = Context(iop1);
    ASSERT_NE(c, nullptr);
    On(iop1, [&] {
        // Calls DgsVsmRequest directly with a request packet built here. The reply header and data
        // are copied out before the packet is released, as the data lies in the packet's own
        // buffer.
        auto ask = [&](ULONG function, ULONG flags, ULONG space, SmRequestHeader* header, Bytes* data) {
            IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(SM_REQUEST_DATA1_LENGTH, 0);
            ASSERT_NE(p, nullptr);
            p->transaction.data1Length = SM_REQUEST_DATA1_LENGTH;
            p->transaction.responseData2Capacity = space;
            SmRequestHeader h;
            h.messageFunctionCode = function;
            h.messageFlags = flags;
            Eth_SmWriteHeader(p, h);
            DgsVsmRequest(c, p);
            ASSERT_TRUE(Eth_SmReadHeader(p, header));
            const auto* bytes = static_cast<const std::uint8_t*>(p->data2.buffer);
            data->assign(bytes, bytes + p->transaction.data2Length);
            EXPECT_EQ(p->transaction.transactionMessageId, 5u);
            VlxIopx_DeallocatePacketResources(p);
        };
        DgsAdapter* a = c->adapters;
        // Set by hand, without any traffic, so that the value can be recognised in the reply and
        // its clearing seen after the reset action.
        a->counters.datagramsReceived = 5;
        SmRequestHeader h;
        Bytes d;
        ask(186501, SM_ACTION_SHOW, 4096, &h, &d);
        // Both replies on adapters begin with 16 bytes, followed here by 480 bytes for the two
        // open adapters and by 424 for the second function.
        EXPECT_EQ(h.messageBlockSize, 16u + 480);
        ASSERT_EQ(d.size(), 16u + 480);
        EXPECT_EQ(Eth_GetU32(d.data()), 180055u);
        EXPECT_EQ(Eth_GetU32(d.data() + 4), SM_PARAMETER_LIST);
        EXPECT_EQ(Eth_GetU32(d.data() + 16 + 200 + 8), 5u);  // the first adapter's datagramsReceived
        ask(186502, SM_ACTION_SHOW, 4096, &h, &d);
        EXPECT_EQ(d.size(), 16u + 424);
        EXPECT_EQ(Eth_GetU32(d.data()), 180056u);
        ask(186503, SM_ACTION_SHOW, 4096, &h, &d);
        ASSERT_EQ(d.size(), 16u + 20);
        EXPECT_EQ(Eth_GetU32(d.data() + 4), SM_PARAMETER_STRUCTURE);
        // These agree with a default start on two adapters: both bound and open, 5 sends for each
        // frame, and 2 * 8 = 16 frames in each direction.
        const ULONG words[] = {2, 2, 5, 16, 16};
        for (int i = 0; i < 5; ++i) EXPECT_EQ(Eth_GetU32(d.data() + 16 + 4 * i), words[i]) << i;
        // 100 bytes cannot hold the reply of 16 + 424 = 440. The request fails, but the block size
        // still tells the caller how much room is needed.
        ask(186502, SM_ACTION_SHOW, 100, &h, &d);
        EXPECT_EQ(h.messageResponseCode, static_cast<ULONG>(STATUS_VLX_VSM_REPLY_TOO_SMALL));
        EXPECT_EQ(h.messageBlockSize, 16u + 424);
        ask(186501, SM_ACTION_RESET, 4096, &h, &d);
        EXPECT_EQ(h.messageFlags & SM_FLAG_SUCCESS_REPLY, SM_FLAG_SUCCESS_REPLY);
        EXPECT_EQ(a->counters.datagramsReceived, 0u);
        // The last two requests fail with different codes: a flag the service does not take makes
        // the function unsupported, while an unsuitable action on a known function is refused as
        // an action.
        ask(186503, SM_ACTION_SHOW | SM_FLAG_FIST_MODE_2, 4096, &h, &d);
        EXPECT_EQ(h.messageResponseCode, static_cast<ULONG>(STATUS_VLX_UNSUPPORTED_FUNCTION));
        ask(186503, SM_ACTION_ENABLE, 4096, &h, &d);
        EXPECT_EQ(h.messageResponseCode, static_cast<ULONG>(STATUS_VLX_VSM_ACTION_NOT_SUPPORTED));
    });
}

// Without a free frame the loop stops: 0x87D2000C when no copy had left, 0x87D2000B when one had.
// A send that fails for another reason than the cable or a reset is reported.
TEST_F(Dgs, NoFreeFrameAndUnexpectedSendFailures) {
    sim::Machine& iop1 = StartIop(1, nullptr, [](sim::net::NicConfig& n) {
        // Frames with 20 data bytes take 78 and pass; the later 200 bytes make 258, which this
        // adapter refuses.
        if (n.name == "Lan") n.maxTotalSize = 100;  // refuses the longer frames
    }, false, true);
    DgsDriverContext* c = Context(iop1);
    ASSERT_NE(c, nullptr);
    const Bytes data = Pattern(20);
    for (ULONG leave : {0u, 1u}) {
        SCOPED_TRACE(leave);
        NTSTATUS status = STATUS_PENDING;
        On(iop1, [&] {
            // Hold every free frame but `leave`.
            std::vector<LIST_ENTRY*> held;
            KIRQL irql;
            // The service works on this list under sendLock, so the test takes it as well. It must
            // be released before DgsSendDatagram, which takes the same lock and would otherwise
            // spin forever.
            KeAcquireSpinLock(&c->sendLock, &irql);
            while (!IsListEmpty(&c->sendFree)) held.push_back(RemoveHeadList(&c->sendFree));
            for (ULONG i = 0; i < leave; ++i) {
                InsertTailList(&c->sendFree, held.back());
                held.pop_back();
            }
            KeReleaseSpinLock(&c->sendLock, irql);
            // Called directly, past the relay, to see the service's own status.
            status = DgsSendDatagram(c, 1, 19, static_cast<ULONG>(data.size()), data.data(), 18);
            KeAcquireSpinLock(&c->sendLock, &irql);
            for (LIST_ENTRY* e : held) InsertTailList(&c->sendFree, e);
            KeReleaseSpinLock(&c->sendLock, irql);
        });
        // With one frame left, the Lan takes it, being first in the list, and the IOP link finds
        // none. The partial result needs that frame to be still out when the loop reaches the
        // second adapter.
        EXPECT_EQ(status, leave == 0 ? STATUS_VLX_IOPX_ADAPTERS_BUSY : STATUS_VLX_IOPX_SENT_PARTLY);
    }
    // One event in each round, since the loop stops at the first adapter without a frame.
    EXPECT_EQ(Count("IOP1", static_cast<ULONG>(STATUS_VLX_DGS_NO_SEND_FRAME)), 2u);
    EXPECT_EQ(Count("IOP1", static_cast<ULONG>(STATUS_VLX_DGS_SEND_FAILED)), 0u);

    // The Lan refuses this frame, yet the broadcast succeeds: a status describes the adapters'
    // state at sending, and the refusal shows only in the completion's event.
    EXPECT_EQ(Broadcast(iop1, Pattern(200)), STATUS_SUCCESS);
    const auto failed = Events("IOP1", static_cast<ULONG>(STATUS_VLX_DGS_SEND_FAILED));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].Word(0), static_cast<ULONG>(NDIS_STATUS_INVALID_PACKET));
    On(iop1, [&] {
        ULONG free = 0;
        for (LIST_ENTRY* e = c->sendFree.Flink; e != &c->sendFree; e = e->Flink) ++free;
        EXPECT_EQ(free, c->sendFramesTotal);  // every frame back, the failed one too
    });
}

// Both IOPs broadcast at the same time, on two-processor machines: every datagram arrives once
// per segment, none is taken for invalid, and every frame returns to its pool.
class DgsSeeds : public Dgs, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    // The test parameter becomes the fixture's seed, so one test body runs under several seeds.
    DgsSeeds() : Dgs(GetParam()) {}
};

TEST_P(DgsSeeds, CrossingBurstsArriveWholeOnTwoProcessorIops) {
    sim::Machine& iop1 = StartIop(1, nullptr, nullptr, false, true, 2);
    sim::Machine& iop2 = StartIop(2, nullptr, nullptr, false, true, 2);
    Client on1, on2;
    RegisterClient(iop1, on1);
    RegisterClient(iop2, on2);
    // Six datagrams of 100, 300 and so on up to 1100 bytes. The sizes all differ, so a size is
    // enough to identify a datagram when deliveries are counted.
    constexpr int kBurst = 6;
    std::vector<NTSTATUS> statuses;
    for (sim::Machine* m : {&iop1, &iop2}) {
        const ULONG peer = m == &iop1 ? 18 : 17;
        Spawn(*m, 8, [&statuses, peer] {
            for (int i = 0; i < kBurst; ++i) {
                // The peer's id is the pattern's seed, so the two directions carry different bytes
                // even at equal sizes.
                const Bytes data = Pattern(100 + 200 * static_cast<std::size_t>(i), static_cast<int>(peer));
                statuses.push_back(VlxIopx_BroadcastDatagram(kTestClientType, peer, static_cast<ULONG>(data.size()), data.data()));
            }
        });
    }
    RunFor(100 * kNsPerMs);
    for (NTSTATUS s : statuses) EXPECT_EQ(s, STATUS_SUCCESS);
    // Needed besides the loop above, which would also pass if a sender had stopped early: two
    // senders of six make 12.
    EXPECT_EQ(statuses.size(), 2u * kBurst);
    for (auto [client, sender] : {std::pair{&on1, 18u}, std::pair{&on2, 17u}}) {
        ASSERT_EQ(client->got.size(), 2u * kBurst);
        std::map<std::size_t, int> bySize;
        for (const Received& r : client->got) {
            EXPECT_EQ(r.source, sender);
            // The sender's peer was the seed, so data from 17 was made with 18 and the other way
            // round.
            EXPECT_EQ(r.data, Pattern(r.data.size(), static_cast<int>(sender == 17u ? 18 : 17)));
            ++bySize[r.data.size()];
        }
        // With 12 deliveries in all and two for each size found, all six sizes must have arrived;
        // a lost copy or an extra one breaks one of the two checks.
        for (const auto& [size, n] : bySize) EXPECT_EQ(n, 2) << size;
    }
    for (sim::Machine* m : {&iop1, &iop2}) {
        DgsDriverContext* c = Context(*m);
        // The 100 ms above have let the traffic finish, so the free lists can be walked without
        // their locks. A frame lost on any path, sent or received, leaves a list shorter than its
        // total.
        On(*m, [c] {
            auto count = [](LIST_ENTRY* list) {
                ULONG n = 0;
                for (LIST_ENTRY* e = list->Flink; e != list; e = e->Flink) ++n;
                return n;
            };
            EXPECT_EQ(count(&c->sendFree), c->sendFramesTotal);
            EXPECT_EQ(count(&c->receiveFree), c->receiveFramesTotal);
            for (DgsAdapter* a = c->adapters; a != nullptr; a = a->next) EXPECT_EQ(a->counters.invEthPacketReceived, 0u);
        });
    }
}

// Each seed becomes a test of its own with the number in its name, so a failing run can be
// repeated alone.
INSTANTIATE_TEST_SUITE_P(Seeds, DgsSeeds, ::testing::Values(1u, 2u, 3u, 4u, 5u), ::testing::PrintToStringParamName());

}  // namespace
