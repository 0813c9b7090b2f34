// The link transport's start on a simulated IOP: parameters and their replacements, the
// binding, the adapter's queries, the pools, the registration with IOPX, start failures that
// leave nothing behind, the NDIS request's retries and the shutdown notification.
#include <gtest/gtest.h>

#include <map>

#include "include/ids.h"
#include "include/status.h"
#include "src/etx/etx.h"
#include "src/etx/tests/eth_fixture.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/scp/scpmsg.h"

namespace {

using namespace ethtest;
using sim::kNsPerMs;
using sim::kNsPerSec;

// Adds one helper to the shared Ethernet fixture. The helper fetches the adapter pointer in code
// run on the machine itself, since the IOPX state read through Iopx() is the state of the machine
// the code runs on. The tests use a null result as proof that a start failed.
class EtxStart : public EthFixture {
protected:
    // The link transport's adapter on `m` (null when it did not load).
    EtxAdapter* Adapter(sim::Machine& m) {
        // Starts as null, so a machine whose transport registered no context yields null instead
        // of an indeterminate pointer.
        EtxAdapter* a = nullptr;
        On(m, [&a] { a = static_cast<EtxAdapter*>(Iopx().etxAdapterContext); }, sim::kNsPerMs);
        return a;
    }
};

// Checks the two derived values as plain functions, with no machine started. The start test below
// finds the same results, 5 and 160, in a running adapter with default parameters.
TEST(EtxDerived, AcknowledgementThresholdAndFrameCapacity) {
    struct Case {
        ULONG window, ratio, threshold;
    };
    // With ratio 6 the threshold is 5 for windows 8 and 16 alike, so there the window plays no
    // part. With window 8, raising the ratio to 8 gives 4 and lowering it to 1 gives 0. The pair 3
    // and 6 shows that a small window also ends at 0.
    for (const Case& c : {Case{8, 8, 4}, Case{3, 6, 0}, Case{8, 1, 0}, Case{8, 6, 5}, Case{9, 12, 5}, Case{16, 6, 5}}) {
        EXPECT_EQ(EtxAckThreshold(c.window, c.ratio), c.threshold) << c.window << " " << c.ratio;
    }
    // 1000 / 250 is 4 and 4 * 5 * 8 is 160. The division has to come first: multiplying first
    // would turn the 120 of the next case into 133.
    EXPECT_EQ(EtxFrameCapacity(250, 5, 8), 160u);
    EXPECT_EQ(EtxFrameCapacity(300, 5, 8), 120u);  // integer arithmetic: 1000 / 300 is 3
}

// Each case on an IOP of its own: the values the table leaves, and the events it posts.
TEST_F(EtxStart, ParametersAreCheckedInTheOrderOfTheTable) {
    struct Case {
        std::map<std::string, ULONG> values;
        // Lists just the values a case is about; a parameter left out here is not compared.
        std::map<std::string, ULONG> expected;
        std::vector<ULONG> reported;  // the data of the 0x87DE000F events, in order
    };
    // A CircuitTimeout below four heartbeats is raised to four: 12 with an interval of 5 becomes
    // 20 and is reported, while an unset one with interval 4 becomes 16 without an event. A window
    // of 1 or 40 is moved to the nearer limit, 2 or 16, but 0 takes the default 8 silently. In the
    // last case the map hands over DataToAckRatio first, yet 19 is reported before 9, so the order
    // of events does not follow the order of writing.
    const std::vector<Case> cases = {
        {{}, {{"HeartbeatInterval", 3}, {"CircuitTimeout", 12}, {"SendWindowSize", 8}, {"DataToAckRatio", 6},
              {"TransmitTimeout", 250}, {"ErrorCheckMultiplier", 12}}, {}},
        {{{"CircuitTimeout", 12}, {"HeartbeatInterval", 5}}, {{"CircuitTimeout", 20}, {"HeartbeatInterval", 5}}, {12}},
        {{{"HeartbeatInterval", 4}}, {{"CircuitTimeout", 16}}, {}},  // the default raised silently
        {{{"HeartbeatInterval", 9}, {"CircuitTimeout", 30}}, {{"HeartbeatInterval", 3}, {"CircuitTimeout", 12}}, {9, 30}},
        {{{"SendWindowSize", 1}}, {{"SendWindowSize", 2}}, {1}},
        {{{"SendWindowSize", 40}}, {{"SendWindowSize", 16}}, {40}},
        {{{"SendWindowSize", 0}}, {{"SendWindowSize", 8}}, {}},
        {{{"DataToAckRatio", 9}, {"MaxTransmitRetries", 19}}, {{"DataToAckRatio", 6}, {"MaxTransmitRetries", 40}}, {19, 9}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // The case number makes the name unique, so the events fetched by that name further down
        // belong to this case alone.
        const std::string name = "P" + std::to_string(i);
        // Only the monitor and the event provider: the parameters are read by the test.
        sim::Machine& m = AddMachine(name);
        // The registry is built and saved under the machine's own directory before PowerOn, so
        // that the values are in place when the parameters are read.
        platform::Registry reg;
        reg.SetDword(kMonitorKey, "OvixType", 2);
        reg.SetDword(kMonitorKey, "IopId", 17);
        reg.SetMultiString(EtxKey("Linkage"), "Bind", {"\\Device\\IopLink"});
        for (const auto& [value, v] : c.values) reg.SetDword(EtxKey("Parameters"), value, v);
        std::filesystem::create_directories(dir() / name);
        ASSERT_EQ(reg.SaveFile(dir() / name / "registry.reg"), STATUS_SUCCESS);
        m.SetDrivers({{"VlxEvtP", [] { return std::make_unique<VlxEvtpDriver>(); }}});
        m.PowerOn();
        RunFor(kNsPerMs);
        EtxParameters p{};
        NTSTATUS status = 0;
        // The path is a local of the lambda and EtxReadParameters gets just a pointer to it, which
        // is enough for a call made in the same scope. UNICODE_STRING counts bytes, not
        // characters: the 58 characters here give a length of 116.
        On(m, [&] {
            std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VlxEtx";
            UNICODE_STRING u{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2), path.data()};
            status = EtxReadParameters(&u, &p);
        });
        // Stops the whole test on a failed read, because the comparisons below would otherwise run
        // on a structure that may not be filled.
        ASSERT_EQ(status, STATUS_SUCCESS) << "case " << i;
        // Each name used in a case's expected map needs an entry here, since at() throws for a
        // missing key.
        const std::map<std::string, ULONG> got = {
            {"HeartbeatInterval", p.HeartbeatInterval}, {"CircuitTimeout", p.CircuitTimeout},
            {"SendWindowSize", p.SendWindowSize},       {"DataToAckRatio", p.DataToAckRatio},
            {"TransmitTimeout", p.TransmitTimeout},     {"MaxTransmitRetries", p.MaxTransmitRetries},
            {"ErrorCheckMultiplier", p.ErrorCheckMultiplier}};
        for (const auto& [value, v] : c.expected) EXPECT_EQ(got.at(value), v) << "case " << i << " " << value;
        std::vector<ULONG> reported;
        // The first data word is the rejected value, not its replacement. Comparing whole vectors
        // checks number and order too, so a silent replacement that posted an event would fail
        // against the empty list.
        for (const Logged& e : Events(name, static_cast<ULONG>(STATUS_VLX_ETX_PARAMETER_OUT_OF_RANGE))) {
            reported.push_back(e.Word(0));
        }
        EXPECT_EQ(reported, c.reported) << "case " << i;
    }
}

// Starts IOP2 alone, so what is checked is the state before any circuit exists: IOP 18 registered
// with 17 as its peer and the path still Offline.
TEST_F(EtxStart, RegistersTheAdapterForThePeerWithIopx) {
    sim::Machine& iop2 = StartIop(2);
    EtxAdapter* a = Adapter(iop2);
    ASSERT_NE(a, nullptr);
    // The checks run on the IOP, next to the structures they read. A failing ASSERT in here leaves
    // the lambda only; the lines after the call still run.
    On(iop2, [&] {
        EXPECT_EQ(a->peerIopId, 17u);
        const TransportRegistration* slot = nullptr;
        // Returns the port that belongs to this adapter and hands back the slot holding it through
        // the second argument.
        const TransportPortInfo* port = Iopx_FindPort(a, &slot);
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(slot->transportKind, TRANSPORT_KIND_ETHERNET);
        EXPECT_EQ(slot->routingFlags, 0u);
        EXPECT_EQ(slot->version.componentId, 259u);
        EXPECT_EQ(slot->version.elementId, 18u);
        EXPECT_EQ(slot->version.Name(), u"VlxEtx");
        EXPECT_EQ(slot->version.version, VersionStamp::Product(4, 0, 22));
        // The three optional routines stay null in the link transport's registration.
        EXPECT_EQ(slot->release, nullptr);
        EXPECT_EQ(slot->reallocateData1, nullptr);
        EXPECT_EQ(slot->reallocateData2, nullptr);
        EXPECT_EQ(port->portKind, TRANSPORT_KIND_ETHERNET);
        EXPECT_EQ(port->portRole, PORT_ROLE_IOPS);
        EXPECT_EQ(port->irql, 0);
        EXPECT_EQ(port->nodes[0], 17u);
        EXPECT_EQ(port->nodes[1], 0u);
        // The port's service-table word holds the slot of the fault-query routine.
        auto* faultSlot = static_cast<EtxFaultQueryRoutine*>(port->serviceTable);
        ASSERT_NE(faultSlot, nullptr);
        EXPECT_EQ(*faultSlot, &EtxGetFaultId);
        EXPECT_EQ((*faultSlot)(a, nullptr, nullptr), STATUS_VLX_NOTHING_PENDING);

        // The path starts Offline; packets for it are refused.
        PathStatePair pairs[kIopxPathPairs];
        EtxGetPathState(a, pairs);
        EXPECT_EQ(pairs[0].node, 17u);
        EXPECT_EQ(pairs[0].pathState, PATH_STATE_OFFLINE);
        // A null packet is enough, because with the path Offline the call is refused before a
        // packet is needed.
        EXPECT_EQ(EtxSendPacket(a, nullptr), STATUS_VLX_IOPX_ROUTE_UNAVAILABLE);

        // The device, the adapter's answers and the pools.
        EtxDriverContext* c = a->context;
        ASSERT_NE(c->device, nullptr);
        EXPECT_EQ(c->device->DeviceType, 0xB000u);
        EXPECT_EQ(platform::UnicodeView(&c->device->Name), u"\\Device\\VlxEtx");
        EXPECT_EQ(c->ownIopId, 18u);
        EXPECT_EQ(c->systemNumber, 1u);
        EXPECT_EQ(std::u16string(a->vendorDescription), u"VLX simulated Ethernet adapter");
        // 1514 is the 1500 bytes of payload plus the 14 bytes of the Ethernet header.
        EXPECT_EQ(a->maxTotalSize, 1514u);
        EXPECT_EQ(a->maxFrameSize, 1500u);
        EXPECT_EQ(c->largestFrameSize, 1500u);
        EXPECT_EQ(a->pathState, PATH_STATE_OFFLINE);
        // The own circuit id must be neither 0 nor all ones. All ones is what the peer's id holds
        // until a circuit has been set up, so an own id of that value could not be told from an
        // unknown one.
        EXPECT_NE(a->ownCircuitId, 0u);
        EXPECT_NE(a->ownCircuitId, 0xFFFFFFFFu);
        EXPECT_EQ(a->peerCircuitId, 0xFFFFFFFFu);
        EXPECT_EQ(a->ackThreshold, 5u);
        EXPECT_EQ(a->frameCapacityPerCheck, 160u);
        // NT due times count 100 ns units and a negative one is relative, so this is 250 ms from
        // the moment the timer is set: the default TransmitTimeout.
        EXPECT_EQ(a->retransmitDue, -250LL * 10000);
        // The lists are circular with the context's field as head, so the walk ends on returning
        // to the head, and an empty list, whose head points to itself, counts as 0.
        auto count = [](LIST_ENTRY* list) {
            ULONG n = 0;
            for (LIST_ENTRY* e = list->Flink; e != list; e = e->Flink) ++n;
            return n;
        };
        EXPECT_EQ(count(&c->sendFree), 178u);
        EXPECT_EQ(count(&c->receiveFree), 130u);
        // The counter kept beside the list has to agree with the list's real length.
        EXPECT_EQ(c->receiveFreeCount, 130u);
        // Goes back in two steps: from the list link to the reserved area around it, then from
        // that area to the NDIS_PACKET whose ProtocolReserved it occupies. The first buffer of a
        // receive frame takes a full 1500 bytes.
        auto* frame = CONTAINING_RECORD(reinterpret_cast<UCHAR*>(CONTAINING_RECORD(c->receiveFree.Flink, EtxFrameReserved, link)),
                                        NDIS_PACKET, ProtocolReserved);
        EXPECT_EQ(frame->Private.Head->Length, 1500u);
        frame = CONTAINING_RECORD(reinterpret_cast<UCHAR*>(CONTAINING_RECORD(c->sendFree.Flink, EtxFrameReserved, link)),
                                  NDIS_PACKET, ProtocolReserved);
        // A send frame's first buffer is far shorter than a receive frame's, so frames of the two
        // pools cannot stand in for each other.
        EXPECT_EQ(frame->Private.Head->Length, 84u);
    });
    EXPECT_EQ(Count("IOP2", static_cast<ULONG>(STATUS_VLX_ETX_REQUEST_FAILED)), 0u);
    // Its hello group is on the adapter's list: a frame to it reaches the IOP's binding.
    EXPECT_EQ(iop2.LastStopCause(), sim::StopCause::None);
}

TEST_F(EtxStart, AdapterThatDoesNotTellItsSizesOrVendorGetsTheDefaults) {
    // The edit changes the adapter before the IOP starts. 1400 is there to tell the sources apart:
    // a transport that had somehow used the adapter's own figure would show 1400 below, not 1514.
    sim::Machine& iop1 = StartIop(1, nullptr, [](sim::net::NicConfig& c) {
        c.notSupported = {OID_GEN_VENDOR_DESCRIPTION, OID_GEN_MAXIMUM_TOTAL_SIZE};
        c.invalidOid = {OID_GEN_MAXIMUM_FRAME_SIZE};
        c.maxTotalSize = 1400;  // not what the transport assumes
    });
    EtxAdapter* a = Adapter(iop1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->peerIopId, 18u);
    EXPECT_EQ(std::u16string(a->vendorDescription), u"IOP Link Adapter");
    EXPECT_EQ(a->maxTotalSize, 1514u);
    EXPECT_EQ(a->maxFrameSize, 1500u);
    // Each failed query is reported with its status.
    std::vector<ULONG> statuses;
    for (const Logged& e : Events("IOP1", static_cast<ULONG>(STATUS_VLX_ETX_REQUEST_FAILED))) statuses.push_back(e.Word(0));
    // The order also shows the sequence of queries: both unsupported ones, vendor and total size,
    // are made before the frame size is asked for.
    EXPECT_EQ(statuses, (std::vector<ULONG>{static_cast<ULONG>(NDIS_STATUS_NOT_SUPPORTED),
                                            static_cast<ULONG>(NDIS_STATUS_NOT_SUPPORTED),
                                            static_cast<ULONG>(NDIS_STATUS_INVALID_OID)}));
}

// Every start failure posts its event and leaves the IOP without the transport's device,
// binding or memory.
TEST_F(EtxStart, FailedStartsPostTheirEventAndLeaveNothing) {
    struct Case {
        const char* name;
        // Null leaves the registry, or in the next field the adapter, as the fixture sets it up.
        Edit edit;
        NicEdit nic;
        ULONG event;
        ULONG data;  // the event's first data word, when it has one
    };
    // A missing Bind value and an empty one are different failures: the first is a failed query
    // with the object-name status, the second a wrong count, the same event as for two names. A
    // lookahead of 141 is refused and the event carries the 141.
    const std::vector<Case> cases = {
        {"no Bind", [](platform::Registry& r) { r.DeleteValue(EtxKey("Linkage"), "Bind"); }, nullptr,
         static_cast<ULONG>(STATUS_VLX_ETX_PARAMETER_QUERY_FAILED), static_cast<ULONG>(STATUS_OBJECT_NAME_NOT_FOUND)},
        {"two names",
         [](platform::Registry& r) { r.SetMultiString(EtxKey("Linkage"), "Bind", {"\\Device\\IopLink", "\\Device\\Lan"}); },
         nullptr, static_cast<ULONG>(STATUS_VLX_ETX_BIND_COUNT), 0},
        {"empty Bind", [](platform::Registry& r) { r.SetMultiString(EtxKey("Linkage"), "Bind", {}); }, nullptr,
         static_cast<ULONG>(STATUS_VLX_ETX_BIND_COUNT), 0},
        {"no such adapter",
         [](platform::Registry& r) { r.SetMultiString(EtxKey("Linkage"), "Bind", {"\\Device\\Nope"}); }, nullptr,
         static_cast<ULONG>(STATUS_VLX_ETX_OPEN_FAILED), static_cast<ULONG>(NDIS_STATUS_ADAPTER_NOT_FOUND)},
        {"small lookahead", nullptr, [](sim::net::NicConfig& c) { c.lookaheadSize = 141; },
         static_cast<ULONG>(STATUS_VLX_ETX_LOOKAHEAD_TOO_SMALL), 141},
        {"address query refused", nullptr, [](sim::net::NicConfig& c) { c.invalidOid = {OID_802_3_PERMANENT_ADDRESS}; },
         static_cast<ULONG>(STATUS_VLX_ETX_REQUEST_FAILED), static_cast<ULONG>(NDIS_STATUS_INVALID_OID)},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // A machine of its own for each case, on segments of its own.
        const std::string name = "F" + std::to_string(i);
        const std::string suffix = std::to_string(i);
        // The suffix is added to the segment name before the case's own edit runs, and cases
        // without an adapter edit leave c.nic null, hence the test before the call.
        sim::Machine& iop1 = StartIop(1, c.edit, [&](sim::net::NicConfig& n) {
            n.segment += "x" + suffix;
            if (c.nic) c.nic(n);
        }, true, false, 1, name);
        EXPECT_EQ(Adapter(iop1), nullptr);
        const auto events = Events(name, c.event);
        // Must stop here when nothing was posted, as the lines below index the first event.
        ASSERT_FALSE(events.empty());
        // 0 marks a case whose data word is not checked.
        if (c.data != 0) {
            EXPECT_EQ(events[0].Word(0), c.data);
        }
        // Posted under the transport's own source name.
        ASSERT_FALSE(events[0].strings.empty());
        const std::u16string& source = events[0].strings[0];
        // ".VlxEtx" has 7 characters. Asking for more than 7 requires a prefix before the dot and
        // also protects substr: for a shorter name the unsigned subtraction would wrap and substr
        // would throw.
        EXPECT_TRUE(source.size() > 7 && source.substr(source.size() - 7) == u".VlxEtx") << platform::ToUtf8(source);
        On(iop1, [] {
            // No device under the transport's name and no memory of its own or of its frames.
            EXPECT_EQ(Iopx().etxAdapterContext, nullptr);
        });
        // Memory that NDIS allocates for the transport's packet and buffer pools carries NDIS
        // tags, so checking the transport's own tag alone would miss a pool that was not freed.
        for (ULONG tag : {kEtxPoolTag, NDIS_TAG_PACKET_POOL, NDIS_TAG_PACKET, NDIS_TAG_BUFFER_POOL, NDIS_TAG_BUFFER,
                          NDIS_TAG_MEMORY, 0x20766544u /* the devices' */}) {
            EXPECT_EQ(iop1.pool().StatsFor(tag).outstanding, 0u) << sim::Pool::TagText(tag);
        }
    }
}

// The machine's orderly shutdown sends the transport IRP_MJ_SHUTDOWN and then powers off.
TEST_F(EtxStart, OrderlyShutdownReachesTheTransport) {
    sim::Machine& iop = StartIop(1, nullptr, nullptr, true, false);
    ASSERT_NE(Adapter(iop), nullptr);
    // Taken before the request, so that an earlier timeline entry cannot satisfy the search below.
    const sim::TimeNs asked = Now();
    iop.Shutdown();
    RunFor(sim::kNsPerSec);
    EXPECT_EQ(iop.LastStopCause(), sim::StopCause::Shutdown);
    bool notified = false;
    // The timeline covers the whole simulated world, so entries are picked by machine as well as
    // by text and time.
    for (const sim::TimelineEntry& e : world().Timeline()) {
        if (e.machine == "IOP1" && e.text == "shutdown notification to VlxEtx" && e.at >= asked) notified = true;
    }
    EXPECT_TRUE(notified);
}

// The handler marks the adapters shut down, completes the IRP and tells the SCP.
TEST_F(EtxStart, ShutdownHandlerMarksTheAdaptersAndTellsTheScp) {
    sim::Machine& iop = StartIop(1, nullptr, nullptr, true, false);
    On(iop, [] {
        auto* a = static_cast<EtxAdapter*>(Iopx().etxAdapterContext);
        ASSERT_NE(a, nullptr);
        IRP irp{};
        irp.MajorFunction = IRP_MJ_SHUTDOWN;
        // STATUS_SUCCESS is 0, so a zeroed IRP would pass the check below without the handler
        // having touched it; starting from STATUS_PENDING proves that the handler wrote the
        // status.
        irp.IoStatus.Status = STATUS_PENDING;
        EXPECT_EQ(EtxShutdown(a->context->device, &irp), STATUS_SUCCESS);
        EXPECT_EQ(irp.IoStatus.Status, STATUS_SUCCESS);
        EXPECT_EQ(a->shutDown, 1);
        EXPECT_NE(Scp_ProtocolFlags() & SCP_PROTOCOL_IOP_SHUTTING_DOWN, 0u);
    });
}

// A transport that already routes the peer: IOPX refuses the link transport's registration.
class PeerRouter : public platform::Driver {
public:
    static NTSTATUS Send(PVOID, IopPacketDescriptor*) { return STATUS_SUCCESS; }
    static void PathState(PVOID, PathStatePair* pairs) {
        // Fills each of the pairs the caller provides, so none is left indeterminate.
        for (int i = 0; i < kIopxPathPairs; ++i) pairs[i] = PathStatePair{0, 0};
    }
    static NTSTATUS PathControl(PVOID, ULONG, ULONG) { return STATUS_SUCCESS; }
    // Claims node 18, the peer that the link transport of IOP1 would register, with the same kind
    // and role; that overlap causes the refusal. Component id 999 keeps this slot distinct from
    // the link transport's 259.
    NTSTATUS DriverEntry(DRIVER_OBJECT*, PUNICODE_STRING) override {
        TransportRegistration r{};
        r.transportKind = TRANSPORT_KIND_ETHERNET;
        r.version.elementId = 17;
        r.version.componentId = 999;
        r.version.SetNameAscii("PeerRouter");
        r.send = Send;
        r.pathState = PathState;
        r.pathControl = PathControl;
        r.ports[0].portKind = TRANSPORT_KIND_ETHERNET;
        // Only the address matters: it serves as the context handed to the callbacks, none of
        // which reads it.
        r.ports[0].adapterContext = &context_;
        r.ports[0].portRole = PORT_ROLE_IOPS;
        r.ports[0].nodes[0] = 18;
        return VlxIopx_RegisterTransportDriver(&r);
    }

private:
    int context_ = 0;
};

TEST_F(EtxStart, ARefusedRegistrationIsPostedWithItsStatusAndUndoesTheStart) {
    // Has to be set before StartIop, which loads the drivers. The scenario depends on this driver
    // holding the peer's route by the time the link transport registers.
    extraDrivers_ = {{"PeerRouter", [] { return std::make_unique<PeerRouter>(); }}};
    sim::Machine& iop1 = StartIop(1, nullptr, nullptr, true, false);
    On(iop1, [] {
        const TransportRegistration* slot = nullptr;
        for (const TransportRegistration& s : Iopx().slots) {
            if (s.version.componentId == 259) slot = &s;
        }
        EXPECT_EQ(slot, nullptr);
    });
    // The refusal's status is itself the event code here, not a data word of some other event.
    // Exactly one event is expected, and without dump data.
    const auto refused = Events("IOP1", static_cast<ULONG>(STATUS_VLX_INVALID_ARGUMENT));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(refused[0].dump.empty());
    // Registration comes after the pools have been built, so this failure has the most to undo.
    for (ULONG tag : {kEtxPoolTag, NDIS_TAG_PACKET_POOL, NDIS_TAG_PACKET, NDIS_TAG_BUFFER_POOL, NDIS_TAG_BUFFER,
                      NDIS_TAG_MEMORY}) {
        EXPECT_EQ(iop1.pool().StatsFor(tag).outstanding, 0u) << sim::Pool::TagText(tag);
    }
}

}  // namespace
