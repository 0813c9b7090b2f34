// The circuit between two simulated IOPs on the IOP-link segment: hellos, connecting, path
// control, heartbeats, silence, a wrong peer and parameter agreement, as the peer and the
// monitor see them.
#include <gtest/gtest.h>

#include "include/status.h"
#include "src/etx/etx.h"
#include "src/etx/tests/eth_fixture.h"
#include "src/etx/frames.h"
#include "src/mon/fh/fh.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"

namespace {

using namespace ethtest;
using sim::kNsPerMs;
using sim::kNsPerSec;

class EtxCircuit : public EthFixture {
protected:
    EtxAdapter* Adapter(sim::Machine& m) {
        EtxAdapter* a = nullptr;
        On(m, [&a] { a = static_cast<EtxAdapter*>(Iopx().etxAdapterContext); }, kNsPerMs);
        return a;
    }
    NTSTATUS Control(sim::Machine& m, EtxAdapter* a, ULONG node, ULONG state) {
        NTSTATUS status = 0;
        On(m, [&] { status = EtxPathControl(a, node, state); }, kNsPerMs);
        return status;
    }
    struct Pair {
        sim::Machine* m1;
        sim::Machine* m2;
        EtxAdapter* a1;
        EtxAdapter* a2;
    };
    Pair Start(const Edit& edit1 = nullptr, const Edit& edit2 = nullptr) {
        sim::Machine& m1 = StartIop(1, edit1);
        sim::Machine& m2 = StartIop(2, edit2);
        return Pair{&m1, &m2, Adapter(m1), Adapter(m2)};
    }
};

TEST_F(EtxCircuit, ReadyStartsTheCircuitAndBothSidesConnectWithinOneInterval) {
    Pair p = Start();
    ASSERT_NE(p.a1, nullptr);
    ASSERT_NE(p.a2, nullptr);
    EXPECT_EQ(p.a1->circuitFlags, 0u);
    ASSERT_EQ(Control(*p.m1, p.a1, 18, PATH_STATE_READY), STATUS_SUCCESS);
    ASSERT_EQ(Control(*p.m2, p.a2, 17, PATH_STATE_READY), STATUS_SUCCESS);
    RunFor(3 * kNsPerSec + 100 * kNsPerMs);
    for (EtxAdapter* a : {p.a1, p.a2}) {
        EXPECT_EQ(a->circuitFlags, ETX_CIRCUIT_ENABLED | ETX_CIRCUIT_CONNECTED);
        EXPECT_EQ(a->resetPending, 0);
        EXPECT_GE(a->stats.pduControlTransmitted, 1u);
        EXPECT_EQ(a->stats.invEthPacketReceived, 0u);
    }
    // Each knows the other's circuit id and station address.
    EXPECT_EQ(p.a1->peerCircuitId, p.a2->ownCircuitId);
    EXPECT_EQ(p.a2->peerCircuitId, p.a1->ownCircuitId);
    EXPECT_EQ(0, std::memcmp(p.a1->peerAddress, p.a2->currentAddress, 6));

    // Path control, in the order of its checks.
    EXPECT_EQ(Control(*p.m1, p.a1, 19, PATH_STATE_ONLINE), STATUS_VLX_INVALID_ARGUMENT);
    EXPECT_EQ(Control(*p.m1, p.a1, 18, 5), STATUS_VLX_INVALID_ARGUMENT);
    EXPECT_EQ(Control(*p.m1, p.a1, 18, PATH_STATE_READY), STATUS_SUCCESS);
    EXPECT_EQ(Control(*p.m1, p.a1, 18, PATH_STATE_ACTIVE), STATUS_VLX_IOPX_PATH_NOT_ALLOWED);
    EXPECT_EQ(Control(*p.m1, p.a1, 18, PATH_STATE_ONLINE), STATUS_SUCCESS);
    EXPECT_EQ(p.a1->circuitFlags, ETX_CIRCUIT_ENABLED | ETX_CIRCUIT_CONNECTED | ETX_CIRCUIT_OPEN);
    EXPECT_EQ(Control(*p.m1, p.a1, 18, PATH_STATE_ACTIVE), STATUS_SUCCESS);
    EXPECT_EQ(Control(*p.m2, p.a2, 17, PATH_STATE_ONLINE), STATUS_SUCCESS);

    // Heartbeats keep an Open circuit up.
    const ULONG heard = p.a1->stats.pduControlReceived;
    RunFor(30 * kNsPerSec);
    EXPECT_GE(p.a1->stats.pduControlReceived, heard + 9);
    EXPECT_EQ(p.a1->circuitFlags & ETX_CIRCUIT_OPEN, ETX_CIRCUIT_OPEN);
    EXPECT_EQ(p.a2->circuitFlags & ETX_CIRCUIT_OPEN, ETX_CIRCUIT_OPEN);
    EXPECT_EQ(p.a1->stats.circuitIdMismatch, 0u);
}

TEST_F(EtxCircuit, RequestsWhileNotConnectedOrResettingAreRefused) {
    Pair p = Start();
    // Ready without a peer that answers (IOP2's path stays Offline): Enabled, hellos, not
    // Connected. Until the link thread has run, a reset is pending and requests are refused.
    NTSTATUS ready = 0, whilePending = 0;
    On(*p.m1, [&] {
        ready = EtxPathControl(p.a1, 18, PATH_STATE_READY);
        whilePending = EtxPathControl(p.a1, 18, PATH_STATE_OFFLINE);
    }, kNsPerMs);
    EXPECT_EQ(ready, STATUS_SUCCESS);
    EXPECT_EQ(whilePending, STATUS_VLX_IOPX_PATH_BUSY);
    RunFor(7 * kNsPerSec);
    EXPECT_EQ(p.a1->circuitFlags, ETX_CIRCUIT_ENABLED);
    EXPECT_GE(p.a1->stats.pduControlTransmitted, 3u);
    EXPECT_EQ(Control(*p.m1, p.a1, 18, PATH_STATE_ONLINE), STATUS_VLX_IOPX_PATH_DOWN);
    // Offline resets: flags cleared, a new own circuit id.
    const ULONG id = p.a1->ownCircuitId;
    ASSERT_EQ(Control(*p.m1, p.a1, 18, PATH_STATE_OFFLINE), STATUS_SUCCESS);
    RunFor(kNsPerSec);
    EXPECT_EQ(p.a1->circuitFlags, 0u);
    EXPECT_EQ(p.a1->ownCircuitId, id + 1);
    EXPECT_EQ(p.a1->resetPending, 0);
}

TEST_F(EtxCircuit, SilenceOfAConnectedCircuitRestartsItWithoutAFault) {
    Pair p = Start();
    ASSERT_EQ(Control(*p.m1, p.a1, 18, PATH_STATE_READY), STATUS_SUCCESS);
    ASSERT_EQ(Control(*p.m2, p.a2, 17, PATH_STATE_READY), STATUS_SUCCESS);
    RunFor(4 * kNsPerSec);
    ASSERT_EQ(p.a1->circuitFlags, ETX_CIRCUIT_ENABLED | ETX_CIRCUIT_CONNECTED);
    // IOP2 stops its circuit: IOP1 hears nothing for CircuitTimeout and starts again, without a fault.
    ASSERT_EQ(Control(*p.m2, p.a2, 17, PATH_STATE_OFFLINE), STATUS_SUCCESS);
    RunFor(14 * kNsPerSec);
    EXPECT_EQ(p.a1->circuitFlags, ETX_CIRCUIT_ENABLED);
    EXPECT_EQ(p.a1->faultId, 0u);
    // IOP2 asks again: both connect on the new ids.
    ASSERT_EQ(Control(*p.m2, p.a2, 17, PATH_STATE_READY), STATUS_SUCCESS);
    RunFor(4 * kNsPerSec);
    EXPECT_EQ(p.a1->circuitFlags, ETX_CIRCUIT_ENABLED | ETX_CIRCUIT_CONNECTED);
    EXPECT_EQ(p.a2->peerCircuitId, p.a1->ownCircuitId);
    EXPECT_EQ(p.a1->peerCircuitId, p.a2->ownCircuitId);
}

TEST_F(EtxCircuit, UnequalWindowSizesEndOnTheDefaultOnBothSides) {
    Pair p = Start([](platform::Registry& r) { r.SetDword(EtxKey("Parameters"), "SendWindowSize", 8); },
                   [](platform::Registry& r) { r.SetDword(EtxKey("Parameters"), "SendWindowSize", 12); });
    ASSERT_EQ(Control(*p.m1, p.a1, 18, PATH_STATE_READY), STATUS_SUCCESS);
    ASSERT_EQ(Control(*p.m2, p.a2, 17, PATH_STATE_READY), STATUS_SUCCESS);
    RunFor(4 * kNsPerSec);
    ASSERT_EQ(p.a1->circuitFlags & ETX_CIRCUIT_CONNECTED, ETX_CIRCUIT_CONNECTED);
    EXPECT_EQ(p.a1->sendWindowSize, 8u);
    EXPECT_EQ(p.a2->sendWindowSize, 8u);
    const auto m1 = Events("IOP1", static_cast<ULONG>(STATUS_VLX_ETX_PARAMETER_MISMATCH));
    const auto m2 = Events("IOP2", static_cast<ULONG>(STATUS_VLX_ETX_PARAMETER_MISMATCH));
    ASSERT_EQ(m1.size(), 1u);
    ASSERT_EQ(m2.size(), 1u);
    EXPECT_EQ(m1[0].Word(0), 8u);
    EXPECT_EQ(m2[0].Word(0), 12u);
}

}  // namespace

namespace {

using namespace ethtest;
using sim::kNsPerMs;
using sim::kNsPerSec;

// What the send completions of a test's packets reported, in order.
std::vector<NTSTATUS>* g_completions = nullptr;
void RecordCompletion(IopPacketDescriptor* packet) {
    if (g_completions != nullptr) g_completions->push_back(packet->completionStatus);
    VlxIopx_DeallocatePacketResources(packet);
}

class EtxData : public EthFixture {
protected:
    EtxData() { g_completions = &completions; }
    ~EtxData() override { g_completions = nullptr; }
    std::vector<NTSTATUS> completions;
    EtxAdapter* Adapter(sim::Machine& m) {
        EtxAdapter* a = nullptr;
        On(m, [&a] { a = static_cast<EtxAdapter*>(Iopx().etxAdapterContext); }, kNsPerMs);
        return a;
    }
    // Two IOPs with their circuit Open.
    void Open(sim::Machine*& m1, sim::Machine*& m2, EtxAdapter*& a1, EtxAdapter*& a2) {
        m1 = &StartIop(1);
        m2 = &StartIop(2);
        a1 = Adapter(*m1);
        a2 = Adapter(*m2);
        On(*m1, [a1] { EtxPathControl(a1, 18, PATH_STATE_READY); }, kNsPerMs);
        On(*m2, [a2] { EtxPathControl(a2, 17, PATH_STATE_READY); }, kNsPerMs);
        RunFor(4 * kNsPerSec);
        On(*m1, [a1] { EtxPathControl(a1, 18, PATH_STATE_ONLINE); }, kNsPerMs);
        On(*m2, [a2] { EtxPathControl(a2, 17, PATH_STATE_ONLINE); }, kNsPerMs);
    }
    NTSTATUS Send(sim::Machine& m, EtxAdapter* a, ULONG data1, ULONG node) {
        NTSTATUS status = 0;
        On(m, [&] {
            IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(data1, 0);
            ASSERT_NE(p, nullptr);
            p->node = node;
            p->header.kind = 2;
            p->header.length = data1;
            for (ULONG i = 0; i < data1; ++i) static_cast<UCHAR*>(p->data1.buffer)[i] = static_cast<UCHAR>(i * 7);
            p->completion = RecordCompletion;
            status = EtxSendPacket(a, p);
            if (!NT_SUCCESS(status)) VlxIopx_DeallocatePacketResources(p);
        }, kNsPerMs);
        return status;
    }
};

TEST_F(EtxData, PacketsCrossTheOpenCircuitInFramesAndComplete) {
    sim::Machine *m1, *m2;
    EtxAdapter *a1, *a2;
    Open(m1, m2, a1, a2);
    ASSERT_EQ(a1->circuitFlags & ETX_CIRCUIT_OPEN, ETX_CIRCUIT_OPEN);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Send(*m1, a1, 3000, 18), STATUS_SUCCESS);
    RunFor(2 * kNsPerSec);
    EXPECT_EQ(completions, std::vector<NTSTATUS>(5, STATUS_SUCCESS));
    EXPECT_EQ(a1->stats.pduDataTransmitted, 15u);
    EXPECT_EQ(a2->stats.pduDataReceived, 15u);
    EXPECT_EQ(a1->stats.pduDataRetransmit, 0u);
    EXPECT_EQ(a1->framesInWindow, 0u);
    EXPECT_EQ(a2->stats.invEthPacketReceived, 0u);
}

// Under loss, duplication and reordering on the segment every packet completes, the frames are
// retransmitted, and the receiver takes each frame once and in order.
TEST_F(EtxData, LossDuplicationAndReorderingAreRepairedByRetransmission) {
    sim::Machine *m1, *m2;
    EtxAdapter *a1, *a2;
    Open(m1, m2, a1, a2);
    ASSERT_EQ(a2->circuitFlags & ETX_CIRCUIT_OPEN, ETX_CIRCUIT_OPEN);
    sim::net::Segment* il12 = net_.FindSegment("IL12");
    ASSERT_NE(il12, nullptr);
    il12->faults.wire.dropRate = 0.10;
    il12->faults.wire.duplicateRate = 0.05;
    il12->faults.reorderRate = 0.05;
    // The largest packet needs more frames than the send pool holds.
    const ULONG sizes[] = {100, 3000, 65536, 1444 * 3 - 36, PacketHeader::kMaxLength, 20000};
    ULONG frames = 0;
    for (ULONG size : sizes) {
        ASSERT_EQ(Send(*m1, a1, size, 18), STATUS_SUCCESS) << size;
        frames += EtxFramesForPacket(1514, 1500, 36, size, 0);
    }
    RunFor(30 * kNsPerSec);
    EXPECT_EQ(completions, std::vector<NTSTATUS>(std::size(sizes), STATUS_SUCCESS));
    EXPECT_EQ(a1->stats.pduDataTransmitted, frames);
    EXPECT_EQ(a2->stats.pduDataReceived, frames);
    EXPECT_GT(a1->stats.pduDataRetransmit, 0u);
    EXPECT_GT(a2->stats.pduRecvOutOfSequence, 0u);
    EXPECT_EQ(a2->stats.invEthPacketReceived, 0u);
    EXPECT_EQ(a1->faultId, 0u);
    // The first retransmission and the first frame out of sequence are posted.
    EXPECT_GE(Count("IOP1", static_cast<ULONG>(STATUS_VLX_ETX_RETRANSMISSIONS)), 1u);
    EXPECT_GE(Count("IOP2", static_cast<ULONG>(STATUS_VLX_ETX_OUT_OF_SEQUENCE)), 1u);
}

// IOP2's cable pulled while the circuit of a running pair is Open: both IOPs report a link fault
// (IOP2 the silence, IOP1, with frames in flight, its exhausted retransmissions first), the fault
// handler's run reads the id and calls out the peer IOP, whose removal takes the link Offline;
// queued packets complete with the route-unavailable status and neither IOP stops. With the
// cable back and the link asked for again (Ready, then Online, as the SCP does when the peer
// comes back) the new circuit connects and carries packets.
TEST_F(EtxData, ACablePulledWhileOpenIsReportedAndTheLinkComesBack) {
    sim::Machine *m1, *m2;
    EtxAdapter *a1, *a2;
    Open(m1, m2, a1, a2);
    ASSERT_EQ(a1->circuitFlags & ETX_CIRCUIT_OPEN, ETX_CIRCUIT_OPEN);
    InService(*m1, 1);
    InService(*m2, 2);
    sim::net::Nic* cable = net_.FindCable("IOP2-IL12");
    ASSERT_NE(cable, nullptr);
    cable->PlugCable(false);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Send(*m1, a1, 20000, 18), STATUS_SUCCESS);
    RunFor(14 * kNsPerSec);
    EXPECT_EQ(m1->state(), sim::MachineState::Running);
    EXPECT_EQ(m2->state(), sim::MachineState::Running);
    for (EtxAdapter* a : {a1, a2}) {
        EXPECT_EQ(a->pathState, PATH_STATE_OFFLINE);
        EXPECT_EQ(a->circuitFlags, 0u);
        EXPECT_EQ(a->faultId, 0u);  // read by the fault handler's run
    }
    // Each IOP removed its peer, and the IOP link is Offline in its element-state table.
    On(*m1, [] {
        EXPECT_EQ(Mon_StateOf(ELEMENT_ID_IOP2), IOP_STATE_OFFLINE);
        EXPECT_EQ(Mon_StateOf(0x1112), LINK_STATE_OFFLINE);
    }, kNsPerMs);
    On(*m2, [] { EXPECT_EQ(Mon_StateOf(ELEMENT_ID_IOP1), IOP_STATE_OFFLINE); }, kNsPerMs);
    EXPECT_EQ(completions, std::vector<NTSTATUS>(3, STATUS_VLX_IOPX_ROUTE_UNAVAILABLE));
    // Once read, the id is gone.
    NTSTATUS again = 0;
    On(*m1, [&] {
        UCHAR record[8];
        ULONG node = 0;
        again = EtxGetFaultId(a1, record, &node);
    }, kNsPerMs);
    EXPECT_EQ(again, STATUS_VLX_NOTHING_PENDING);

    cable->PlugCable(true);
    RunFor(4 * kNsPerSec);
    EXPECT_EQ(a1->circuitFlags, 0u);  // an Offline link stays down until it is asked for
    On(*m1, [a1] { EXPECT_EQ(EtxPathControl(a1, 18, PATH_STATE_READY), STATUS_SUCCESS); }, kNsPerMs);
    On(*m2, [a2] { EXPECT_EQ(EtxPathControl(a2, 17, PATH_STATE_READY), STATUS_SUCCESS); }, kNsPerMs);
    RunFor(4 * kNsPerSec);
    EXPECT_EQ(a1->circuitFlags, ETX_CIRCUIT_ENABLED | ETX_CIRCUIT_CONNECTED);
    EXPECT_EQ(a2->circuitFlags, ETX_CIRCUIT_ENABLED | ETX_CIRCUIT_CONNECTED);
    // Asked for the link again, the new circuit carries packets.
    On(*m1, [a1] { EXPECT_EQ(EtxPathControl(a1, 18, PATH_STATE_ONLINE), STATUS_SUCCESS); }, kNsPerMs);
    On(*m2, [a2] { EXPECT_EQ(EtxPathControl(a2, 17, PATH_STATE_ONLINE), STATUS_SUCCESS); }, kNsPerMs);
    const ULONG received = a2->stats.pduDataReceived;
    ASSERT_EQ(Send(*m1, a1, 20000, 18), STATUS_SUCCESS);
    RunFor(kNsPerSec);
    ASSERT_EQ(completions.size(), 4u);
    EXPECT_EQ(completions.back(), STATUS_SUCCESS);
    EXPECT_EQ(a2->stats.pduDataReceived, received + EtxFramesForPacket(1514, 1500, 36, 20000, 0));
}

// The error check with the defaults (capacity 160 frames a check): 150 frames and 14
// retransmissions give rates of 8 and a strike, 13 none; ten strikes call for the report.
TEST_F(EtxData, ErrorCheckCountsStrikesFromTheRates) {
    sim::Machine& m1 = StartIop(1);
    EtxAdapter* a = Adapter(m1);
    ASSERT_EQ(a->frameCapacityPerCheck, 160u);
    struct Case {
        ULONG transmitted, retransmitted, outOfSequence, received;
        ULONG strikes;
    };
    const Case cases[] = {
        {150, 14, 0, 0, 1},  // 100 * 14 / 164 = 8 and 100 * 14 / 160 = 8
        {150, 13, 0, 0, 0},  // 7 and 8: no strike
        {0, 0, 14, 150, 1},  // the same for frames received out of sequence
        {0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        bool report = true;
        On(m1, [&] {
            std::memset(&a->stats, 0, sizeof a->stats);
            EtxResetErrorCheck(a);
            a->stats.pduDataTransmitted = c.transmitted;
            a->stats.pduDataRetransmit = c.retransmitted;
            a->stats.pduRecvOutOfSequence = c.outOfSequence;
            a->stats.pduDataReceived = c.received;
            report = EtxErrorCheck(a);
        }, kNsPerMs);
        EXPECT_EQ(a->strikes, c.strikes) << c.retransmitted << " " << c.outOfSequence;
        EXPECT_FALSE(report);
    }
    EXPECT_EQ(Count("IOP1", static_cast<ULONG>(STATUS_VLX_ETX_RETRANSMISSIONS)), 1u);
    EXPECT_EQ(Count("IOP1", static_cast<ULONG>(STATUS_VLX_ETX_OUT_OF_SEQUENCE)), 1u);
    // Ten checks in a row with strikes call for ETX_EXCESSIVE_ERRORS.
    int reportedAt = 0;
    On(m1, [&] {
        std::memset(&a->stats, 0, sizeof a->stats);
        EtxResetErrorCheck(a);
        for (int i = 1; i <= 10 && reportedAt == 0; ++i) {
            a->stats.pduDataTransmitted += 150;
            a->stats.pduDataRetransmit += 14;
            if (EtxErrorCheck(a)) reportedAt = i;
        }
    }, kNsPerMs);
    EXPECT_EQ(reportedAt, 10);
}

// With SendWindowSize 8 at most seven frames are out unacknowledged; the rest wait until the
// peer acknowledges.
TEST_F(EtxData, TheWindowHoldsAtMostSevenFramesUnacknowledged) {
    sim::Machine *m1, *m2;
    EtxAdapter *a1, *a2;
    Open(m1, m2, a1, a2);
    sim::net::Nic* cable = net_.FindCable("IOP2-IL12");
    cable->PlugCable(false);
    ASSERT_EQ(Send(*m1, a1, 1444 * 10, 18), STATUS_SUCCESS);
    RunFor(100 * kNsPerMs);
    EXPECT_EQ(a1->framesInWindow, 7u);
    EXPECT_EQ(a1->stats.pduDataTransmitted, 7u);
    cable->PlugCable(true);
    RunFor(2 * kNsPerSec);
    EXPECT_EQ(a1->framesInWindow, 0u);
    EXPECT_EQ(a1->stats.pduDataTransmitted, 11u);
    EXPECT_EQ(a2->stats.pduDataReceived, 11u);
    EXPECT_EQ(completions, std::vector<NTSTATUS>(1, STATUS_SUCCESS));
}

// Frames from the segment that break the rules are dropped without effect: a data frame from the
// peer's address whose counts run past the packet its first frame announces, and a hello from an
// IOP other than the peer, which is reported as a wrong connection.
TEST_F(EtxData, FramesOutsideTheRulesAreDroppedOrReported) {
    sim::Machine *m1, *m2;
    EtxAdapter *a1, *a2;
    Open(m1, m2, a1, a2);
    ASSERT_EQ(a2->circuitFlags & ETX_CIRCUIT_OPEN, ETX_CIRCUIT_OPEN);
    // A station that claims IOP1's address.
    sim::Machine& x = Station("X", 9, "IL12", [](sim::net::NicConfig& c) { c.current = Mac(1, 1); });
    ndistest::TestBinding b;
    Bind(x, b, NDIS_PACKET_TYPE_DIRECTED);
    auto frame = [&](ULONG data1Bytes, ULONG packetLength) {
        const ULONG length = kEtxDataHeaderBytes + kEtxOtherHeaderBytes + data1Bytes;
        ndistest::Bytes f(kEtxEthernetHeaderBytes + length, 0);
        EtxWriteEthernetHeader(f.data(), a2->currentAddress, a1->currentAddress);
        EtxDataHeader h{ETX_SUBTYPE_PACKET, 17, a2->ownCircuitId, length, static_cast<UCHAR>(a2->expected), 7,
                        ETX_FRAGMENT_FIRST | ETX_FRAGMENT_LAST, 0, 99, data1Bytes, 0, 0, 0};
        EtxWriteDataHeader(f.data() + 14, h);
        PacketHeader ph;
        ph.kind = 2;
        ph.length = packetLength;
        std::memcpy(f.data() + 14 + 56, &ph, sizeof ph);
        return f;
    };
    const ULONG received = a2->stats.pduDataReceived;
    const ULONG expected = a2->expected;
    On(x, [&] { ndistest::Send(b, frame(200, 100)); }, 10 * kNsPerMs);
    On(x, [&] { ndistest::Send(b, frame(200, PacketHeader::kMaxLength + 1)); }, 10 * kNsPerMs);
    EXPECT_EQ(a2->stats.invEthPacketReceived, 2u);
    EXPECT_EQ(a2->stats.pduDataReceived, received);
    EXPECT_EQ(a2->expected, expected);
    EXPECT_EQ(m2->state(), sim::MachineState::Running);
    // Frames whose size differs from what their length word says, each otherwise sound: a data
    // frame, an acknowledgement and a heartbeat, 4 bytes longer or shorter.
    {
        ndistest::Bytes data = frame(100, 100);
        data.resize(data.size() + 4, 0);
        ndistest::Bytes ack(kEtxAckFrameBytes);
        EtxWriteAckFrame(ack.data(), a2->currentAddress, a1->currentAddress, 17, a2->ownCircuitId,
                         (a2->oldest + a2->sendWindowSize - 1) % a2->sendWindowSize);
        ack.resize(ack.size() + 4, 0);
        EtxControlHeader beat{ETX_SUBTYPE_HEARTBEAT, 17, a2->ownCircuitId, 0, 0, 0, 0, 0, 0, 0, 0, {}};
        ndistest::Bytes heartbeat(kEtxControlFrameBytes);
        EtxWriteControlFrame(heartbeat.data(), a2->currentAddress, a1->currentAddress, beat);
        ndistest::Bytes shortBeat(heartbeat.begin(), heartbeat.end() - 4);
        heartbeat.resize(heartbeat.size() + 4, 0);
        const ULONG invalidBefore = a2->stats.invEthPacketReceived;
        const ULONG acksBefore = a2->stats.pduAckReceived;
        for (const ndistest::Bytes* f : {&data, &ack, &heartbeat, &shortBeat}) {
            On(x, [&] { ndistest::Send(b, *f); }, 10 * kNsPerMs);
        }
        EXPECT_EQ(a2->stats.invEthPacketReceived, invalidBefore + 4);
        EXPECT_EQ(a2->stats.pduAckReceived, acksBefore);
        EXPECT_EQ(a2->stats.pduDataReceived, received);
        EXPECT_EQ(a2->expected, expected);
    }
    // A frame that fits is taken.
    On(x, [&] { ndistest::Send(b, frame(100, 100)); }, 10 * kNsPerMs);
    EXPECT_EQ(a2->stats.pduDataReceived, received + 1);

    // A hello from IOP 19 to the group address.
    EtxControlHeader hello{ETX_SUBTYPE_HELLO, 19, 0, 1, kEtxHelloMarker, 1, 3, 12, 40, 250, 8, {2, 0x56, 0x4C, 0, 9, 1}};
    ndistest::Bytes f(kEtxControlFrameBytes);
    EtxWriteControlFrame(f.data(), kEtxHelloGroup, a1->currentAddress, hello);
    auto drained = [&] {
        ULONG n = 0;
        On(*m2, [&n] { n = Fh().testHooks.drainedRecords; }, kNsPerMs);
        return n;
    };
    const ULONG before = drained();
    On(x, [&] { ndistest::Send(b, f); }, 10 * kNsPerMs);
    EXPECT_EQ(drained(), before + 1);
    EXPECT_EQ(a2->faultId, 0u);  // read by the fault handler's run
    EXPECT_EQ(a2->circuitFlags & ETX_CIRCUIT_OPEN, ETX_CIRCUIT_OPEN);  // a wrong peer does not close the path
    EXPECT_EQ(m2->state(), sim::MachineState::Running);
}

// Receive checks whose cases the simulated adapter never hands over (a lookahead shorter than
// the link header, a frame above the maximum frame size, a control frame whose lookahead holds
// less than its header), reached by calling the receive handler as the adapter would; and
// reassembly bounds that the frame checks leave to it: a continuation running past the packet
// its first frame announced, a transaction whose lengths add up past the largest packet. Each
// is counted invalid and taken nowhere.
TEST_F(EtxData, FramesPastTheirBoundsAreRefusedWhereverTheyComeFrom) {
    sim::Machine *m1, *m2;
    EtxAdapter *a1, *a2;
    Open(m1, m2, a1, a2);
    ASSERT_EQ(a2->circuitFlags & ETX_CIRCUIT_OPEN, ETX_CIRCUIT_OPEN);
    // A data frame from IOP1 to IOP2 of `data1Bytes` at `offset`, first and/or last; a first frame
    // carries a PacketHeader of `packetLength` (and, for a transaction, a TransactionHeader with
    // `d1` and `d2`).
    auto frame = [&](ULONG flags, ULONG data1Bytes, ULONG offset, ULONG packetLength, bool transaction = false,
                     ULONG d1 = 0, ULONG d2 = 0) {
        const bool first = (flags & ETX_FRAGMENT_FIRST) != 0;
        const ULONG carried = first ? (transaction ? kEtxKind1HeaderBytes : kEtxOtherHeaderBytes) : 0;
        const ULONG counted = kEtxDataHeaderBytes + carried + data1Bytes;
        const ULONG length = (flags & ETX_FRAGMENT_LAST) != 0 ? counted : a2->maxFrameSize;
        ndistest::Bytes f(kEtxEthernetHeaderBytes + counted, 0);
        EtxWriteEthernetHeader(f.data(), a2->currentAddress, a1->currentAddress);
        EtxDataHeader h{transaction ? ETX_SUBTYPE_TRANSACTION : ETX_SUBTYPE_PACKET, 17, a2->ownCircuitId, length,
                        static_cast<UCHAR>(a2->expected), 7, flags, 0, 99, data1Bytes, 0, offset, 0};
        EtxWriteDataHeader(f.data() + 14, h);
        if (first) {
            PacketHeader ph;
            ph.kind = transaction ? 1 : 2;
            ph.length = packetLength;
            std::memcpy(f.data() + 14 + 56, &ph, sizeof ph);
            if (transaction) {
                TransactionHeader th;
                th.data1Length = d1;
                th.data2Length = d2;
                std::memcpy(f.data() + 14 + 56 + 36, &th, sizeof th);
            }
        }
        return f;
    };
    // The receive handler called as the adapter calls it, at dispatch level.
    auto receive = [&](const ndistest::Bytes& f, UINT lookahead, UINT packet) {
        NDIS_STATUS status = NDIS_STATUS_SUCCESS;
        On(*m2, [&] {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            status = EtxReceive(a2, nullptr, const_cast<UCHAR*>(f.data()), kEtxEthernetHeaderBytes,
                                const_cast<UCHAR*>(f.data()) + kEtxEthernetHeaderBytes, lookahead, packet);
            KeLowerIrql(old);
        }, kNsPerMs);
        return status;
    };
    const ULONG received = a2->stats.pduDataReceived;
    const ULONG expected = a2->expected;
    ULONG invalid = a2->stats.invEthPacketReceived;

    // Above the maximum frame size: counts, length word and frame size agree at 1600 bytes.
    const ndistest::Bytes big = frame(ETX_FRAGMENT_FIRST | ETX_FRAGMENT_LAST, 1600 - 92, 0, 1600 - 92);
    const ndistest::Bytes small = frame(ETX_FRAGMENT_FIRST | ETX_FRAGMENT_LAST, 100, 0, 100);
    EtxControlHeader beat{ETX_SUBTYPE_HEARTBEAT, 17, a2->ownCircuitId, 0, 0, 0, 0, 0, 0, 0, 0, {}};
    ndistest::Bytes heartbeat(kEtxControlFrameBytes);
    EtxWriteControlFrame(heartbeat.data(), a2->currentAddress, a1->currentAddress, beat);
    const struct {
        const char* name;
        const ndistest::Bytes* f;
        UINT lookahead, packet;
    } direct[] = {
        {"lookahead shorter than the link header", &small, 20, 192},
        {"above the maximum frame size", &big, 1600, 1600},
        {"control lookahead shorter than its header", &heartbeat, 40, kEtxControlHeaderBytes},
    };
    for (const auto& c : direct) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(receive(*c.f, c.lookahead, c.packet), NDIS_STATUS_NOT_ACCEPTED);
        EXPECT_EQ(a2->stats.invEthPacketReceived, ++invalid);
    }
    EXPECT_TRUE(RunUntil([&] { return Count("IOP2", static_cast<ULONG>(STATUS_VLX_ETX_LOOKAHEAD_TOO_SMALL)) == 1; }));

    // From the segment: a station that claims IOP1's address.
    sim::Machine& x = Station("X", 9, "IL12", [](sim::net::NicConfig& c) { c.current = Mac(1, 1); });
    ndistest::TestBinding b;
    Bind(x, b, NDIS_PACKET_TYPE_DIRECTED);
    const ULONG fill = a2->maxFrameSize - kEtxDataHeaderBytes - kEtxOtherHeaderBytes;
    // A transaction whose lengths add up, to more than the largest packet.
    const ULONG tfill = a2->maxFrameSize - kEtxDataHeaderBytes - kEtxKind1HeaderBytes;
    On(x, [&] {
        ndistest::Send(b, frame(ETX_FRAGMENT_FIRST, tfill, 0, 36 + PacketHeader::kMaxLength + 4, true,
                                PacketHeader::kMaxLength, 4));
    }, 10 * kNsPerMs);
    EXPECT_EQ(a2->stats.invEthPacketReceived, ++invalid);
    EXPECT_EQ(a2->reassembling, nullptr);
    // A packet of 2000 bytes whose second frame runs 8 bytes past it; then the right one.
    On(x, [&] { ndistest::Send(b, frame(ETX_FRAGMENT_FIRST, fill, 0, 2000)); }, 10 * kNsPerMs);
    EXPECT_EQ(a2->stats.pduDataReceived, received + 1);
    On(x, [&] { ndistest::Send(b, frame(ETX_FRAGMENT_LAST, 2000 - fill + 8, fill, 0)); }, 10 * kNsPerMs);
    EXPECT_EQ(a2->stats.invEthPacketReceived, ++invalid);
    EXPECT_EQ(a2->stats.pduDataReceived, received + 1);
    EXPECT_EQ(a2->expected, (expected + 1) % a2->sendWindowSize);
    On(x, [&] { ndistest::Send(b, frame(ETX_FRAGMENT_LAST, 2000 - fill, fill, 0)); }, 10 * kNsPerMs);
    EXPECT_EQ(a2->stats.pduDataReceived, received + 2);
    EXPECT_EQ(a2->reassembling, nullptr);
    EXPECT_EQ(a2->stats.invEthPacketReceived, invalid);
    EXPECT_EQ(m2->state(), sim::MachineState::Running);
}

// The same traffic under loss on two-processor IOPs, whose DPCs and threads interleave, under
// several seeds.
class EtxDataTwoProcessors : public EthFixture, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    EtxDataTwoProcessors() : EthFixture(GetParam()) { g_completions = &completions; }
    ~EtxDataTwoProcessors() override { g_completions = nullptr; }
    std::vector<NTSTATUS> completions;
};

TEST_P(EtxDataTwoProcessors, EveryPacketCompletesOnceUnderLoss) {
    sim::Machine& m1 = StartIop(1, nullptr, nullptr, true, true, 2);
    sim::Machine& m2 = StartIop(2, nullptr, nullptr, true, true, 2);
    EtxAdapter *a1 = nullptr, *a2 = nullptr;
    On(m1, [&] { a1 = static_cast<EtxAdapter*>(Iopx().etxAdapterContext); }, kNsPerMs);
    On(m2, [&] { a2 = static_cast<EtxAdapter*>(Iopx().etxAdapterContext); }, kNsPerMs);
    On(m1, [a1] { EtxPathControl(a1, 18, PATH_STATE_READY); }, kNsPerMs);
    On(m2, [a2] { EtxPathControl(a2, 17, PATH_STATE_READY); }, kNsPerMs);
    RunFor(4 * kNsPerSec);
    On(m1, [a1] { EtxPathControl(a1, 18, PATH_STATE_ONLINE); }, kNsPerMs);
    On(m2, [a2] { EtxPathControl(a2, 17, PATH_STATE_ONLINE); }, kNsPerMs);
    net_.FindSegment("IL12")->faults.wire.dropRate = 0.10;
    ULONG frames[2] = {0, 0};
    for (int i = 0; i < 6; ++i) {
        // Both ways at once.
        for (int side = 0; side < 2; ++side) {
            sim::Machine& m = side == 0 ? m1 : m2;
            EtxAdapter* a = side == 0 ? a1 : a2;
            const ULONG size = 1000 + 7000 * static_cast<ULONG>(i);
            On(m, [&, a, size, side] {
                IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(size, 0);
                p->node = side == 0 ? 18 : 17;
                p->header.kind = 2;
                p->header.length = size;
                p->completion = RecordCompletion;
                EXPECT_EQ(EtxSendPacket(a, p), STATUS_SUCCESS);
            }, 0);
            frames[side] += EtxFramesForPacket(1514, 1500, 36, size, 0);
        }
    }
    RunFor(30 * kNsPerSec);
    EXPECT_EQ(completions, std::vector<NTSTATUS>(12, STATUS_SUCCESS));
    EXPECT_EQ(a2->stats.pduDataReceived, frames[0]);
    EXPECT_EQ(a1->stats.pduDataReceived, frames[1]);
    EXPECT_EQ(a1->framesInWindow, 0u);
    EXPECT_EQ(a2->framesInWindow, 0u);
    EXPECT_EQ(m1.state(), sim::MachineState::Running);
    EXPECT_EQ(m2.state(), sim::MachineState::Running);
}

INSTANTIATE_TEST_SUITE_P(Seeds, EtxDataTwoProcessors, ::testing::Values(1u, 2u, 3u, 4u), ::testing::PrintToStringParamName());

// Cumulative acknowledgements against a window holding sequences 3 to 6.
TEST_F(EtxData, AnAcknowledgementReleasesTheFramesUpToItsSequence) {
    sim::Machine& m1 = StartIop(1);
    EtxAdapter* a = Adapter(m1);
    struct alignas(16) FakeFrame {
        NDIS_PACKET packet;
        UCHAR reserved[kEtxSendProtocolBytes];
    };
    std::vector<FakeFrame> frames(4);
    std::vector<ULONG> windowAfter;
    std::vector<ULONG> oldestAfter;
    On(m1, [&] {
        KIRQL irql;
        KeAcquireSpinLock(&a->lock, &irql);
        a->oldest = 3;
        a->nextSend = 7;
        a->framesInWindow = 4;
        for (ULONG i = 0; i < 4; ++i) a->window[3 + i] = &frames[i].packet;
        for (ULONG n : {5u, 5u, 2u, 6u}) {
            EtxProcessAck(a, n, false);
            windowAfter.push_back(a->framesInWindow);
            oldestAfter.push_back(a->oldest);
        }
        ULONG released = 0;
        for (LIST_ENTRY* e = a->completionList.Flink; e != &a->completionList; e = e->Flink) ++released;
        EXPECT_EQ(released, 4u);
        InitializeListHead(&a->completionList);
        a->oldest = a->nextSend = 0;
        // A fresh circuit acknowledges SendWindowSize - 1, which releases nothing.
        EtxProcessAck(a, 7, true);
        EXPECT_EQ(a->framesInWindow, 0u);
        EXPECT_TRUE(IsListEmpty(&a->completionList));
        KeReleaseSpinLock(&a->lock, irql);
    }, kNsPerMs);
    EXPECT_EQ(windowAfter, (std::vector<ULONG>{1, 1, 1, 0}));
    EXPECT_EQ(oldestAfter, (std::vector<ULONG>{6, 6, 6, 7}));
    EXPECT_EQ(a->stats.pduAckReceived, 4u);
}

// An adapter that refuses the packet filter: the start reports ETX_NIC_INIT_ERROR and the
// circuit stays disabled; the IOP goes on.
TEST_F(EtxData, ARefusedPacketFilterIsReportedAsAnAdapterFault) {
    sim::Machine& m1 = StartIop(1, nullptr, [](sim::net::NicConfig& c) {
        if (c.name == "IopLink") c.notSupported.push_back(OID_GEN_CURRENT_PACKET_FILTER);
    });
    EtxAdapter* a = Adapter(m1);
    ASSERT_NE(a, nullptr);
    ULONG before = 0, after = 0;
    On(m1, [&] { before = Fh().testHooks.drainedRecords; }, kNsPerMs);
    On(m1, [a] { EtxPathControl(a, 18, PATH_STATE_READY); }, kNsPerSec);
    On(m1, [&] { after = Fh().testHooks.drainedRecords; }, kNsPerMs);
    EXPECT_EQ(after, before + 1);
    EXPECT_EQ(a->circuitFlags, 0u);
    EXPECT_EQ(a->stats.pduControlTransmitted, 0u);
    EXPECT_EQ(m1.state(), sim::MachineState::Running);
}

// Once the adapter is shut down a silent peer is not reported, and the Open circuit left behind
// does not stop the IOP.
TEST_F(EtxData, AShutDownAdapterReportsNothingAndDoesNotStop) {
    sim::Machine *m1, *m2;
    EtxAdapter *a1, *a2;
    Open(m1, m2, a1, a2);
    ASSERT_EQ(a1->circuitFlags & ETX_CIRCUIT_OPEN, ETX_CIRCUIT_OPEN);
    ULONG before = 0, after = 0;
    On(*m1, [&] {
        before = Fh().testHooks.drainedRecords;
        KIRQL irql;
        KeAcquireSpinLock(&a1->lock, &irql);
        a1->shutDown = 1;
        KeReleaseSpinLock(&a1->lock, irql);
    }, kNsPerMs);
    net_.FindCable("IOP2-IL12")->PlugCable(false);
    RunFor(20 * kNsPerSec);
    On(*m1, [&] { after = Fh().testHooks.drainedRecords; }, kNsPerMs);
    EXPECT_EQ(after, before);
    EXPECT_EQ(a1->faultId, 0u);
    EXPECT_EQ(m1->state(), sim::MachineState::Running);
}

// Priority packets go ahead of the others on the send queue, in their own order.
TEST_F(EtxData, PriorityPacketsGoAheadOnTheSendQueue) {
    sim::Machine *m1, *m2;
    EtxAdapter *a1, *a2;
    Open(m1, m2, a1, a2);
    net_.FindCable("IOP2-IL12")->PlugCable(false);
    // A packet that fills the window and is still being framed.
    ASSERT_EQ(Send(*m1, a1, 1444 * 10, 18), STATUS_SUCCESS);
    std::vector<ULONG> order;
    On(*m1, [&] {
        const ULONG sizes[] = {10, 20, 30, 40};
        const bool priority[] = {false, true, false, true};
        for (int i = 0; i < 4; ++i) {
            IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(sizes[i], 0);
            p->node = 18;
            p->header.kind = 2;
            p->header.length = sizes[i];
            p->flags = priority[i] ? IOPX_PACKET_PRIORITY : 0;
            p->completion = RecordCompletion;
            EXPECT_EQ(EtxSendPacket(a1, p), STATUS_SUCCESS);
        }
        KIRQL irql;
        KeAcquireSpinLock(&a1->sendQueueLock, &irql);
        for (LIST_ENTRY* e = a1->sendQueue.Flink; e != &a1->sendQueue; e = e->Flink) {
            order.push_back(CONTAINING_RECORD(e, IopPacketDescriptor, listLinks)->header.length);
        }
        KeReleaseSpinLock(&a1->sendQueueLock, irql);
    }, kNsPerMs);
    EXPECT_EQ(order, (std::vector<ULONG>{20, 40, 10, 30}));
    net_.FindCable("IOP2-IL12")->PlugCable(true);
    RunFor(3 * kNsPerSec);
    EXPECT_EQ(completions, std::vector<NTSTATUS>(5, STATUS_SUCCESS));
}

// What a test client was handed: kind, length, node, the Xrn's sequence, the first data1 word and
// whether the header checksum holds.
struct Handed {
    ULONG kind, length, node, sequence, word;
    bool checksum;
};
std::vector<Handed>* g_handed = nullptr;
void TestClientReceive(UCHAR, IopPacketDescriptor* packet) {
    ULONG word = 0;
    if (packet->data1.buffer != nullptr && packet->data1.lengthBytes >= 4) std::memcpy(&word, packet->data1.buffer, 4);
    if (g_handed != nullptr) {
        g_handed->push_back(Handed{packet->header.kind, packet->header.length, packet->node, packet->header.xrn.sequence,
                                   word, packet->header.HeaderChecksumValid()});
    }
    VlxIopx_DeallocatePacketResources(packet);
}

// A packet whose routing word asks for a tack yields, once its last frame is acknowledged, a local
// kind-2 packet with its Xrn for the client that sent it; the peer's client gets the packet.
TEST_F(EtxData, AnAcknowledgedPacketThatAsksForATackGivesALocalTack) {
    constexpr UCHAR kClient = 40;
    sim::Machine *m1, *m2;
    EtxAdapter *a1, *a2;
    Open(m1, m2, a1, a2);
    std::vector<Handed> handed;
    g_handed = &handed;
    for (sim::Machine* m : {m1, m2}) On(*m, [] { Mon().clients[kClient].receive = TestClientReceive; }, kNsPerMs);
    On(*m1, [&] {
        IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(3000, 0);
        p->node = 18;
        p->header.kind = PACKET_KIND_TACK;
        p->header.length = 3000;
        p->header.xrn.sourceClientId = kClient;
        p->header.xrn.sequence = 77;
        p->header.routingWord.value = ROUTING_TACK_REQUESTED;
        p->completion = RecordCompletion;
        EXPECT_EQ(EtxSendPacket(a1, p), STATUS_SUCCESS);
    }, kNsPerSec);
    g_handed = nullptr;
    EXPECT_EQ(completions, std::vector<NTSTATUS>(1, STATUS_SUCCESS));
    ASSERT_EQ(handed.size(), 2u);
    // Whichever came first: the peer's copy of the packet and the local tack.
    const Handed& tack = handed[0].length == 4 ? handed[0] : handed[1];
    const Handed& copy = handed[0].length == 4 ? handed[1] : handed[0];
    EXPECT_EQ(tack.kind, PACKET_KIND_TACK);
    EXPECT_EQ(tack.node, 18u);
    EXPECT_EQ(tack.sequence, 77u);
    EXPECT_EQ(tack.word, 1u);
    EXPECT_TRUE(tack.checksum);
    EXPECT_EQ(copy.length, 3000u);
    EXPECT_EQ(copy.node, 17u);
    EXPECT_EQ(copy.sequence, 77u);
}

}  // namespace
