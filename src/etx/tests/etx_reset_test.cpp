// Resetting a circuit, on simulated IOPs: the wait for the frames the adapter still holds, the
// adapter reset when they stay held and what a failing reset reports, the new circuit id and the
// mismatches the peer counts until it connects again, and the hellos a foreign or damaged
// sender puts on the segment.
#include <gtest/gtest.h>

#include "include/status.h"
#include "src/etx/etx.h"
#include "src/etx/frames.h"
#include "src/etx/tests/etx_link_fixture.h"

namespace {

using namespace ethtest;

using sim::kNsPerMs;
using sim::kNsPerSec;

class EtxReset : public EtxLink {};

// The path is taken back to Ready while seven frames of a packet wait in the adapter's slow
// transmitter. The reset waits for them, looking every 250 ms at most 20 times: frames that
// leave in time reach the peer and no adapter reset is made; frames still held after the wait
// are taken off the wire by an adapter reset. Either way the packet completes with the
// route-unavailable status only once the adapter has let go of its frames, no fault is
// reported and the circuit starts again with the next circuit id.
TEST_F(EtxReset, AResetWaitsForTheAdapterAndResetsItWhenFramesStayHeld) {
    struct Case {
        const char* name;
        sim::TimeNs hold;        // how long the transmitter holds each frame
        ULONG peerReceives;      // data frames that reach the peer
        sim::TimeNs completedAfter, completedBefore;  // the packet's completion after the request
    };
    const Case cases[] = {
        // The seventh frame leaves 700 ms after the send; the wait sees it at 750 ms.
        {"frames leave within the wait", 100 * kNsPerMs, 7, 650 * kNsPerMs, 800 * kNsPerMs},
        // Twenty looks, 5 s, then the reset.
        {"frames stay held", 60 * kNsPerSec, 0, 5 * kNsPerSec, 5 * kNsPerSec + 100 * kNsPerMs},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string n = std::to_string(i++);
        Pair p = Start(true, "D" + n, "S" + n);
        ASSERT_EQ(p.a1->circuitFlags & ETX_CIRCUIT_OPEN, ETX_CIRCUIT_OPEN);
        const ULONG received = p.a2->stats.pduDataReceived;
        const ULONG circuitId = p.a1->ownCircuitId;
        IopLinkOf(*p.m1).sendHoldTime = c.hold;
        Send(*p.m1, p.a1, 1444 * 10);
        RunFor(50 * kNsPerMs);
        EXPECT_EQ(p.a1->framesInWindow, 7u);
        sim::TimeNs requestedAt = 0;
        NTSTATUS status = 0;
        On(*p.m1, [&] {
            requestedAt = p.m1->world().Now();
            status = EtxPathControl(p.a1, 18, PATH_STATE_READY);
        }, kNsPerMs);
        ASSERT_EQ(status, STATUS_SUCCESS);
        RunFor(6 * kNsPerSec);
        const auto done = Completions(*p.m1);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].first, STATUS_VLX_IOPX_ROUTE_UNAVAILABLE);
        EXPECT_GE(done[0].second - requestedAt, c.completedAfter);
        EXPECT_LT(done[0].second - requestedAt, c.completedBefore);
        EXPECT_EQ(p.a2->stats.pduDataReceived - received, c.peerReceives);
        EXPECT_EQ(Count("D" + n + "a", static_cast<ULONG>(STATUS_VLX_ETX_RESET_FAILED)), 0u);
        EXPECT_TRUE(FaultIds(*p.m1).empty());
        EXPECT_EQ(p.a1->ownCircuitId, circuitId + 1);
        EXPECT_EQ(p.a1->framesInWindow, 0u);
        EXPECT_EQ(p.a1->resetPending, 0);
        EXPECT_EQ(p.a1->circuitFlags & ETX_CIRCUIT_ENABLED, ETX_CIRCUIT_ENABLED);
        EXPECT_EQ(p.m1->state(), sim::MachineState::Running);
    }
}

}  // namespace

// An adapter reset that fails: the statuses that end it at once, and the others, tried again
// every 250 ms, 20 attempts in all. A reset that ends badly posts its status and is reported as
// an adapter fault; the packet still completes, the circuit starts again and the IOP goes on.
TEST_F(EtxReset, AFailingAdapterResetIsPostedAndReported) {
    struct Case {
        NDIS_STATUS status;
        ULONG failures;  // resets that end with `status` before one succeeds
        ULONG failed;    // resets the link made that failed
        bool reported;
    };
    const Case cases[] = {
        {NDIS_STATUS_HARD_ERRORS, 1, 1, true},
        {NDIS_STATUS_SOFT_ERRORS, 1, 1, true},
        {NDIS_STATUS_RESET_IN_PROGRESS, 1, 1, true},
        {NDIS_STATUS_FAILURE, 3, 3, false},  // the fourth succeeds
        {NDIS_STATUS_FAILURE, 25, 20, true},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i);
        const std::string n = std::to_string(i++);
        Pair p = Start(true, "R" + n, "S" + n);
        const ULONG circuitId = p.a1->ownCircuitId;
        sim::net::Nic::Behaviour& nic = IopLinkOf(*p.m1);
        nic.sendHoldTime = 60 * kNsPerSec;
        nic.resetFailures = c.failures;
        nic.resetStatus = static_cast<std::uint32_t>(c.status);
        Send(*p.m1, p.a1, 3000);
        ASSERT_EQ(Control(*p.m1, p.a1, PATH_STATE_READY), STATUS_SUCCESS);
        RunFor(11 * kNsPerSec);
        EXPECT_EQ(c.failures - nic.resetFailures, c.failed);
        const auto posted = Events("R" + n + "a", static_cast<ULONG>(STATUS_VLX_ETX_RESET_FAILED));
        ASSERT_EQ(posted.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_EQ(posted[0].Word(0), static_cast<ULONG>(c.status));
        }
        EXPECT_EQ(FaultIds(*p.m1), c.reported ? std::vector<ULONG>{ETX_NIC_INIT_ERROR} : std::vector<ULONG>{});
        const auto done = Completions(*p.m1);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].first, STATUS_VLX_IOPX_ROUTE_UNAVAILABLE);
        EXPECT_EQ(p.a1->ownCircuitId, circuitId + 1);
        EXPECT_EQ(p.a1->resetPending, 0);
        EXPECT_EQ(p.a1->circuitFlags & ETX_CIRCUIT_ENABLED, ETX_CIRCUIT_ENABLED);
        EXPECT_EQ(p.m1->state(), sim::MachineState::Running);
    }
}

// An adapter that cannot be reset and keeps a window frame past the wait: the frame cannot be
// taken back from it, so the IOP stops as for an internal error; the peer goes on.
TEST_F(EtxReset, AWindowFrameTheAdapterKeepsStopsTheIop) {
    Pair p = Start(true, "", "IL12", [](sim::net::NicConfig& c) { c.resettable = false; });
    IopLinkOf(*p.m1).sendHoldTime = 60 * kNsPerSec;
    Send(*p.m1, p.a1, 3000);
    ASSERT_EQ(Control(*p.m1, p.a1, PATH_STATE_READY), STATUS_SUCCESS);
    RunFor(6 * kNsPerSec);
    ASSERT_TRUE(p.m1->LastBugCheck().has_value());
    EXPECT_EQ(p.m1->LastBugCheck()->code, static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR));
    EXPECT_EQ(Count("IOP1", static_cast<ULONG>(STATUS_VLX_ETX_RESET_FAILED)), 0u);
    EXPECT_EQ(p.m2->state(), sim::MachineState::Running);
}

// After IOP1's circuit is reset it has the next circuit id, and its hellos carry it: IOP2, still
// connected on the old ids, counts each as a mismatch and answers none, until its own silence
// restarts it and both connect on the new ids. A heartbeat that still carries IOP1's old id is a
// mismatch too and does not keep the circuit alive.
TEST_F(EtxReset, AfterAResetThePeerCountsMismatchesUntilItConnectsAgain) {
    Pair p = Start(false);
    ASSERT_EQ(p.a2->circuitFlags, ETX_CIRCUIT_ENABLED | ETX_CIRCUIT_CONNECTED);
    const ULONG oldId = p.a1->ownCircuitId;
    ASSERT_EQ(p.a2->peerCircuitId, oldId);
    ASSERT_EQ(Control(*p.m1, p.a1, PATH_STATE_OFFLINE), STATUS_SUCCESS);
    RunFor(kNsPerSec);
    EXPECT_EQ(p.a1->ownCircuitId, oldId + 1);
    ASSERT_EQ(Control(*p.m1, p.a1, PATH_STATE_READY), STATUS_SUCCESS);
    RunFor(4 * kNsPerSec);
    EXPECT_GE(p.a2->stats.circuitIdMismatch, 1u);
    EXPECT_EQ(p.a2->circuitFlags, ETX_CIRCUIT_ENABLED | ETX_CIRCUIT_CONNECTED);
    EXPECT_EQ(p.a1->circuitFlags, ETX_CIRCUIT_ENABLED);
    // IOP1 ignores IOP2's heartbeats until it is connected.
    EXPECT_EQ(p.a1->stats.circuitIdMismatch, 0u);

    RunFor(10 * kNsPerSec);
    EXPECT_EQ(p.a1->circuitFlags, ETX_CIRCUIT_ENABLED | ETX_CIRCUIT_CONNECTED);
    EXPECT_EQ(p.a2->circuitFlags, ETX_CIRCUIT_ENABLED | ETX_CIRCUIT_CONNECTED);
    EXPECT_EQ(p.a2->peerCircuitId, oldId + 1);
    EXPECT_EQ(p.a1->peerCircuitId, p.a2->ownCircuitId);
    const ULONG mismatches = p.a2->stats.circuitIdMismatch;
    RunFor(10 * kNsPerSec);
    EXPECT_EQ(p.a2->stats.circuitIdMismatch, mismatches);
    EXPECT_EQ(p.a1->stats.circuitIdMismatch, 0u);

    // A station that claims IOP2's address sends IOP1 heartbeats: one with the old id, one with
    // the current one.
    sim::Machine& x = Station("X", 9, "IL12", [](sim::net::NicConfig& c) { c.current = Mac(2, 1); });
    ndistest::TestBinding b;
    Bind(x, b, 0);
    auto heartbeat = [&](ULONG circuitId) {
        EtxControlHeader h{ETX_SUBTYPE_HEARTBEAT, 18, circuitId, 0, 0, 0, 3, 12, 40, 250, 8, {}};
        ndistest::Bytes f(kEtxControlFrameBytes);
        EtxWriteControlFrame(f.data(), p.a1->currentAddress, p.a2->currentAddress, h);
        On(x, [&] { ndistest::Send(b, f); }, 10 * kNsPerMs);
    };
    heartbeat(oldId);
    EXPECT_EQ(p.a1->stats.circuitIdMismatch, 1u);
    heartbeat(oldId + 1);
    EXPECT_EQ(p.a1->stats.circuitIdMismatch, 1u);
}

// Hellos on the group address from a station on the IOP-link segment, at IOP1 waiting for its
// peer: only one from the peer of the own system with the marker connects; a damaged marker is
// posted when the hello names the own system; the rest are dropped without a trace.
TEST_F(EtxReset, HellosOfOtherSystemsOrWithADamagedMarkerAreDropped) {
    sim::Machine& m1 = StartIop(1, nullptr, nullptr, true, false);
    EtxAdapter* a = Adapter(m1);
    ASSERT_EQ(Control(m1, a, PATH_STATE_READY), STATUS_SUCCESS);
    RunFor(kNsPerSec);
    ASSERT_EQ(a->circuitFlags, ETX_CIRCUIT_ENABLED);
    sim::Machine& x = Station("X", 9, "IL12");
    ndistest::TestBinding b;
    Bind(x, b, 0);
    struct Case {
        const char* name;
        ULONG marker, systemNumber, sender;
        bool posted;
        bool connects;
    };
    const Case cases[] = {
        {"damaged marker, own system", 26, 1, 18, true, false},
        {"damaged marker, other system", 26, 2, 18, false, false},
        {"other system", kEtxHelloMarker, 2, 18, false, false},
        {"own IOP id", kEtxHelloMarker, 1, 17, false, false},
        {"the peer", kEtxHelloMarker, 1, 18, false, true},
    };
    const ULONG faults = FaultsRead(m1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t posted = Count("IOP1", static_cast<ULONG>(STATUS_VLX_ETX_HELLO_MARKER));
        const ULONG taken = a->stats.pduControlReceived;
        EtxControlHeader h{ETX_SUBTYPE_HELLO, c.sender, 0, 5, c.marker, c.systemNumber, 3, 12, 40, 250, 8,
                           {2, 0x56, 0x4C, 0, 9, 1}};
        ndistest::Bytes f(kEtxControlFrameBytes);
        EtxWriteControlFrame(f.data(), kEtxHelloGroup, Mac(9, 1).data(), h);
        On(x, [&] { ndistest::Send(b, f); }, 10 * kNsPerMs);
        const auto events = Events("IOP1", static_cast<ULONG>(STATUS_VLX_ETX_HELLO_MARKER));
        ASSERT_EQ(events.size(), posted + (c.posted ? 1 : 0));
        if (c.posted) {
            EXPECT_EQ(events.back().Word(0), c.marker);
        }
        EXPECT_EQ(a->stats.pduControlReceived, taken + (c.connects ? 1 : 0));
        EXPECT_EQ(a->circuitFlags & ETX_CIRCUIT_CONNECTED, c.connects ? ETX_CIRCUIT_CONNECTED : 0u);
        EXPECT_EQ(a->stats.invEthPacketReceived, 0u);
    }
    EXPECT_EQ(a->peerCircuitId, 5u);
    EXPECT_EQ(FaultsRead(m1), faults);
    EXPECT_EQ(m1.state(), sim::MachineState::Running);
}

namespace {

using namespace ethtest;
using sim::kNsPerMs;
using sim::kNsPerSec;

// Frames from a station that claims IOP1's address, to IOP2: a first frame whose counts run past
// the packet it announces takes nothing (no descriptor, no acknowledgement); a good first frame
// starts a packet, which IOP2's reset frees.
TEST_F(EtxReset, AResetFreesThePacketBeingReassembled) {
    Pair p = Start(true);
    sim::Machine& x = Station("X", 9, "IL12", [](sim::net::NicConfig& c) { c.current = Mac(1, 1); });
    ndistest::TestBinding b;
    Bind(x, b, 0);
    // The first of several full frames of a packet of `packetLength` bytes.
    auto firstFrame = [&](ULONG packetLength) {
        const ULONG data1 = 1500 - kEtxDataHeaderBytes - kEtxOtherHeaderBytes;
        ndistest::Bytes f(1514, 0);
        EtxWriteEthernetHeader(f.data(), p.a2->currentAddress, p.a1->currentAddress);
        EtxDataHeader h{ETX_SUBTYPE_PACKET, 17, p.a2->ownCircuitId, 1500, static_cast<UCHAR>(p.a2->expected), 7,
                        ETX_FRAGMENT_FIRST, 0, 5, data1, 0, 0, 0};
        EtxWriteDataHeader(f.data() + 14, h);
        PacketHeader ph;
        ph.kind = 2;
        ph.length = packetLength;
        std::memcpy(f.data() + 14 + 56, &ph, sizeof ph);
        return f;
    };
    auto inUse = [&] {
        ULONG n = 0;
        On(*p.m2, [&n] { n = Iopx().descriptors.inUseCount; }, 0);
        return n;
    };
    const ULONG before = inUse();
    const ULONG acks = p.a2->stats.pduAckTransmitted;
    On(x, [&] { ndistest::Send(b, firstFrame(1000)); }, 50 * kNsPerMs);
    EXPECT_EQ(p.a2->stats.invEthPacketReceived, 1u);
    EXPECT_EQ(inUse(), before);
    EXPECT_EQ(p.a2->stats.pduAckTransmitted, acks);

    On(x, [&] { ndistest::Send(b, firstFrame(3000)); }, 5 * kNsPerMs);
    EXPECT_EQ(p.a2->stats.pduDataReceived, 1u);
    EXPECT_EQ(inUse(), before + 1);
    ASSERT_EQ(Control(*p.m2, p.a2, PATH_STATE_READY), STATUS_SUCCESS);
    RunFor(kNsPerSec);
    EXPECT_EQ(inUse(), before);
    EXPECT_EQ(p.a2->resetPending, 0);
    EXPECT_EQ(p.m2->state(), sim::MachineState::Running);
}

}  // namespace

namespace {

using namespace ethtest;
using sim::kNsPerMs;

// The fault-query routine gives the stored id (a u16 at offset 4 of the record) and the peer
// once; then it has nothing.
TEST_F(EtxReset, TheFaultQueryGivesTheStoredIdAndThePeerOnce) {
    sim::Machine& m = StartIop(1, nullptr, nullptr, true, false);
    EtxAdapter* a = Adapter(m);
    On(m, [a] {
        KIRQL irql;
        KeAcquireSpinLock(&a->faultLock, &irql);
        a->faultId = ETX_WRONG_IOP_CONNECTION;
        KeReleaseSpinLock(&a->faultLock, irql);
        UCHAR record[8];
        std::memset(record, 0xEE, sizeof record);
        ULONG node = 0;
        EXPECT_EQ(EtxGetFaultId(a, record, &node), STATUS_SUCCESS);
        const UCHAR expected[8] = {0xEE, 0xEE, 0xEE, 0xEE, ETX_WRONG_IOP_CONNECTION, 0, 0xEE, 0xEE};
        EXPECT_EQ(0, std::memcmp(record, expected, sizeof record));
        EXPECT_EQ(node, 18u);
        EXPECT_EQ(EtxGetFaultId(a, record, &node), STATUS_VLX_NOTHING_PENDING);
        EXPECT_EQ(0xC7D0000Cu, static_cast<ULONG>(STATUS_VLX_NOTHING_PENDING));
    }, kNsPerMs);
}

}  // namespace

namespace {

using namespace ethtest;
using sim::kNsPerMs;
using sim::kNsPerSec;

// Resets while packets flow both ways under loss, on two-processor IOPs whose link threads, DPCs
// and timers interleave, under several seeds: every packet completes exactly once, delivered or
// refused with the route-unavailable status, no descriptor is left behind, and the circuit comes
// back and carries packets again.
class EtxResetTwoProcessors : public EtxLink, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    EtxResetTwoProcessors() : EtxLink(GetParam()) {}
};

TEST_P(EtxResetTwoProcessors, EveryPacketCompletesOnceAcrossResets) {
    Pair p = Start(true, "", "IL12", nullptr, nullptr, 2);
    ASSERT_EQ(p.a1->circuitFlags & ETX_CIRCUIT_OPEN, ETX_CIRCUIT_OPEN);
    auto inUse = [&](sim::Machine& m) {
        ULONG n = 0;
        On(m, [&n] { n = Iopx().descriptors.inUseCount; }, 0);
        return n;
    };
    const ULONG before[2] = {inUse(*p.m1), inUse(*p.m2)};
    net_.FindSegment("IL12")->faults.wire.dropRate = 0.05;
    for (int i = 0; i < 6; ++i) {
        Send(*p.m1, p.a1, 1000 + 9000 * static_cast<ULONG>(i));
        Send(*p.m2, p.a2, 2000 + 8000 * static_cast<ULONG>(i));
    }
    // IOP1's path is taken back to Ready in the middle of the traffic, as a fault handler's run
    // would; IOP2 follows a little later.
    RunFor(3 * kNsPerMs);
    ASSERT_EQ(Control(*p.m1, p.a1, PATH_STATE_READY), STATUS_SUCCESS);
    RunFor(20 * kNsPerMs);
    ASSERT_EQ(Control(*p.m2, p.a2, PATH_STATE_READY), STATUS_SUCCESS);
    RunFor(5 * kNsPerSec);
    for (sim::Machine* m : {p.m1, p.m2}) {
        const auto done = Completions(*m);
        ASSERT_EQ(done.size(), 6u) << m->name();
        for (const auto& d : done) {
            EXPECT_TRUE(d.first == STATUS_SUCCESS || d.first == STATUS_VLX_IOPX_ROUTE_UNAVAILABLE) << std::hex << d.first;
        }
        EXPECT_EQ(m->state(), sim::MachineState::Running);
    }
    EXPECT_EQ(inUse(*p.m1), before[0]);
    EXPECT_EQ(inUse(*p.m2), before[1]);
    EXPECT_EQ(p.a1->circuitFlags, ETX_CIRCUIT_ENABLED | ETX_CIRCUIT_CONNECTED);
    EXPECT_EQ(p.a2->circuitFlags, ETX_CIRCUIT_ENABLED | ETX_CIRCUIT_CONNECTED);
    // Asked for the link again, both ways carry packets.
    ASSERT_EQ(Control(*p.m1, p.a1, PATH_STATE_ONLINE), STATUS_SUCCESS);
    ASSERT_EQ(Control(*p.m2, p.a2, PATH_STATE_ONLINE), STATUS_SUCCESS);
    Send(*p.m1, p.a1, 30000);
    Send(*p.m2, p.a2, 30000);
    RunFor(5 * kNsPerSec);
    for (sim::Machine* m : {p.m1, p.m2}) {
        const auto done = Completions(*m);
        ASSERT_EQ(done.size(), 7u) << m->name();
        EXPECT_EQ(done.back().first, STATUS_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, EtxResetTwoProcessors, ::testing::Values(1u, 2u, 3u, 4u), ::testing::PrintToStringParamName());

}  // namespace
