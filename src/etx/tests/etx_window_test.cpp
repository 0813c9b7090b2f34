// The data path between two simulated IOPs as a station listening on the IOP-link segment sees
// it: when acknowledgements go out (piggy-backed, by the timer, at a packet's last frame, past
// the threshold, at once for a frame out of sequence), retransmission every TransmitTimeout until
// the retransmissions run out, acknowledgements that find a send not yet completed, the events
// of every EventLogInterval-th retransmission, and the error check's report through the timer.
#include <gtest/gtest.h>

#include <algorithm>

#include "include/status.h"
#include "platform/hal/hal.h"
#include "platform/nt/mm.h"
#include "src/etx/frames.h"
#include "src/etx/tests/etx_link_fixture.h"

namespace {

using namespace ethtest;
using sim::kNsPerMs;
using sim::kNsPerSec;

// A frame of the link as the listening station saw it.
struct Seen {
    sim::TimeNs at;
    bool fromIop1;
    ULONG frameClass;
    ULONG sequence;  // data: the send sequence; acknowledgement: the sequence acknowledged
    ULONG acked;     // data: the piggy-backed acknowledgement
};

class EtxWindow : public EtxLink {
protected:
    // A station on the IOP-link segment that hears every frame.
    void Listen() {
        sim::Machine& s = Station("Listener", 10, "IL12");
        Bind(s, listener_, NDIS_PACKET_TYPE_PROMISCUOUS);
    }
    // The data and acknowledgement frames heard so far, in order.
    std::vector<Seen> Heard(const Pair& p) const {
        std::vector<Seen> out;
        for (const ndistest::Rx& rx : listener_.rx) {
            const auto& f = rx.frame;
            if (f.size() < 14 + kEtxAckHeaderBytes) continue;
            const UCHAR* link = f.data() + 14;
            const ULONG frameClass = Eth_GetU32(link);
            if (frameClass != ETX_CLASS_DATA && frameClass != ETX_CLASS_ACK) continue;
            Seen s{rx.at, std::equal(f.begin() + 6, f.begin() + 12, p.a1->currentAddress), frameClass, 0, 0};
            if (frameClass == ETX_CLASS_DATA) {
                s.sequence = link[24];
                s.acked = link[25];
            } else {
                s.sequence = Eth_GetU32(link + 24);
            }
            out.push_back(s);
        }
        return out;
    }
    static std::vector<Seen> Only(const std::vector<Seen>& all, bool fromIop1, ULONG frameClass) {
        std::vector<Seen> out;
        for (const Seen& s : all) {
            if (s.fromIop1 == fromIop1 && s.frameClass == frameClass) out.push_back(s);
        }
        return out;
    }
    ndistest::TestBinding listener_;
};

// IOP1's slow transmitter puts the three frames of a packet on the wire 50 ms apart. IOP2
// acknowledges the first in the data frame of a packet of its own sent within 10 ms, the second
// by its 10 ms timer and the last at once; it sends no acknowledgement frame for the first.
TEST_F(EtxWindow, AcknowledgementsArePiggyBackedTimedOrSentAtAPacketsEnd) {
    Pair p = Start(true);
    Listen();
    IopLinkOf(*p.m1).sendHoldTime = 50 * kNsPerMs;
    Send(*p.m1, p.a1, 3000);
    // IOP2 answers with a packet as soon as IOP1's first frame has reached it.
    for (int i = 0; i < 200 && Only(Heard(p), true, ETX_CLASS_DATA).empty(); ++i) RunFor(kNsPerMs);
    Send(*p.m2, p.a2, 100);
    RunFor(kNsPerSec);

    const auto all = Heard(p);
    const auto data1 = Only(all, true, ETX_CLASS_DATA);
    const auto data2 = Only(all, false, ETX_CLASS_DATA);
    const auto acks2 = Only(all, false, ETX_CLASS_ACK);
    ASSERT_EQ(data1.size(), 3u);
    ASSERT_EQ(data2.size(), 1u);
    EXPECT_EQ(data2[0].acked, 0u);
    EXPECT_LT(data2[0].at - data1[0].at, 10 * kNsPerMs);
    ASSERT_EQ(acks2.size(), 2u);
    EXPECT_EQ(acks2[0].sequence, 1u);
    EXPECT_GE(acks2[0].at - data1[1].at, 10 * kNsPerMs);
    EXPECT_LT(acks2[0].at - data1[1].at, 11 * kNsPerMs);
    EXPECT_EQ(acks2[1].sequence, 2u);
    EXPECT_LT(acks2[1].at - data1[2].at, kNsPerMs);
    EXPECT_EQ(p.a2->ackTimerSent, 1u);
    EXPECT_EQ(p.a2->stats.pduAckTransmitted, 2u);
    // The piggy-backed acknowledgement is not counted as one received.
    EXPECT_EQ(p.a1->stats.pduAckReceived, 2u);
    const auto done1 = Completions(*p.m1);
    const auto done2 = Completions(*p.m2);
    ASSERT_EQ(done1.size(), 1u);
    ASSERT_EQ(done2.size(), 1u);
    EXPECT_EQ(done1[0].first, STATUS_SUCCESS);
    EXPECT_EQ(done2[0].first, STATUS_SUCCESS);
}

// Frames that arrive quickly are acknowledged once more than the threshold (5 with the
// defaults) are waiting, before the timer; a frame out of sequence is acknowledged at once with
// the last sequence taken in order, and the first one is posted.
TEST_F(EtxWindow, TheThresholdAndFramesOutOfSequenceAreAcknowledgedAtOnce) {
    Pair p = Start(true);
    Listen();
    ASSERT_EQ(p.a2->ackThreshold, 5u);
    Send(*p.m1, p.a1, 1444 * 10);
    RunFor(kNsPerSec);
    auto data1 = Only(Heard(p), true, ETX_CLASS_DATA);
    auto acks2 = Only(Heard(p), false, ETX_CLASS_ACK);
    ASSERT_GE(data1.size(), 7u);
    ASSERT_FALSE(acks2.empty());
    // The first acknowledgement follows the sixth frame or, when two arrive together, the seventh.
    EXPECT_GE(acks2[0].sequence, 5u);
    EXPECT_LE(acks2[0].sequence, 6u);
    EXPECT_LT(acks2[0].at - data1[0].at, 10 * kNsPerMs);
    EXPECT_EQ(p.a2->ackTimerSent, 0u);
    EXPECT_EQ(p.a2->stats.pduRecvOutOfSequence, 0u);

    // The next packet's first frame is lost on the segment: its second and third arrive out of
    // sequence and each is answered at once with the sequence before the lost one.
    const std::size_t heardBefore = listener_.rx.size();
    const ULONG lostSequence = p.a1->nextSend;
    const ULONG lastInOrder = (lostSequence + 7) % 8;
    net_.FindSegment("IL12")->faults.wire.dropNext = 1;
    Send(*p.m1, p.a1, 3000);
    RunFor(100 * kNsPerMs);
    std::vector<Seen> after = Heard(p);
    after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(std::min(after.size(), heardBefore)));
    data1 = Only(after, true, ETX_CLASS_DATA);
    acks2 = Only(after, false, ETX_CLASS_ACK);
    ASSERT_EQ(data1.size(), 2u);  // the listener does not hear the lost frame either
    ASSERT_EQ(acks2.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(acks2[i].sequence, lastInOrder);
        EXPECT_LT(acks2[i].at - data1[i].at, kNsPerMs);
    }
    EXPECT_EQ(p.a2->stats.pduRecvOutOfSequence, 2u);
    const auto posted = Events("IOP2", static_cast<ULONG>(STATUS_VLX_ETX_OUT_OF_SEQUENCE));
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].Word(0), 1u);
    // The retransmission after TransmitTimeout repairs it.
    RunFor(kNsPerSec);
    const auto done = Completions(*p.m1);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].first, STATUS_SUCCESS);
    EXPECT_EQ(done[1].first, STATUS_SUCCESS);
}

// Nobody acknowledges (IOP2's cable is out): IOP1 sends its frame again every TransmitTimeout
// (250 ms), MaxTransmitRetries (40) times, and then reports ETX_XMIT_RETRIES, before the
// circuit's silence (12 s) would be reported. The fault handler's run removes the peer IOP, which
// takes the path Offline; the packet completes with the route-unavailable status and the IOP goes
// on.
TEST_F(EtxWindow, AFrameIsSentAgainEveryTransmitTimeoutUntilItsRetransmissionsRunOut) {
    Pair p = Start(true);
    InService(p);
    Listen();
    net_.FindCable("IOP2-IL12")->PlugCable(false);
    Send(*p.m1, p.a1, 100);
    sim::TimeNs closedAfter = 0;
    const sim::TimeNs start = p.m1->world().Now();
    for (int i = 0; i < 1200 && p.a1->pathState == PATH_STATE_ONLINE; ++i) {
        RunFor(10 * kNsPerMs);
        closedAfter = p.m1->world().Now() - start;
    }
    EXPECT_EQ(p.a1->pathState, PATH_STATE_OFFLINE);
    EXPECT_GE(closedAfter, 10 * kNsPerSec);
    EXPECT_LT(closedAfter, 11 * kNsPerSec);
    EXPECT_EQ(FaultIds(*p.m1), std::vector<ULONG>{ETX_XMIT_RETRIES});
    const auto sent = Only(Heard(p), true, ETX_CLASS_DATA);
    ASSERT_EQ(sent.size(), 41u);
    for (std::size_t i = 1; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].sequence, sent[0].sequence);
        EXPECT_GE(sent[i].at - sent[i - 1].at, 250 * kNsPerMs) << i;
        EXPECT_LT(sent[i].at - sent[i - 1].at, 251 * kNsPerMs) << i;
    }
    EXPECT_EQ(p.a1->stats.pduDataRetransmit, 40u);
    // With EventLogInterval 1000 only the first retransmission is posted as such; the error
    // checks of the interval (every 5 s, each with a strike) post the count they saw.
    const auto posted = Events("IOP1", static_cast<ULONG>(STATUS_VLX_ETX_RETRANSMISSIONS));
    ASSERT_EQ(posted.size(), 1 + p.a1->strikes);
    EXPECT_EQ(posted[0].Word(0), 1u);
    for (std::size_t i = 1; i < posted.size(); ++i) EXPECT_GT(posted[i].Word(0), 1u);
    RunFor(kNsPerSec);
    const auto done = Completions(*p.m1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].first, STATUS_VLX_IOPX_ROUTE_UNAVAILABLE);
    EXPECT_EQ(p.m1->state(), sim::MachineState::Running);
}

// IOP1's adapter reports its sends late, after IOP2 has acknowledged the frame: the frame waits
// on the completion list, counted, and the packet completes only after its send has.
TEST_F(EtxWindow, AnAcknowledgedFrameWaitsForItsSendToComplete) {
    Pair p = Start(true);
    IopLinkOf(*p.m1).sendCompleteDelay = 20 * kNsPerMs;
    Send(*p.m1, p.a1, 100);
    RunFor(5 * kNsPerMs);
    EXPECT_EQ(p.a1->stats.ackRecvWithXmitPending, 1u);
    EXPECT_EQ(p.a1->framesInWindow, 0u);
    EXPECT_TRUE(Completions(*p.m1).empty());
    // The next frame IOP2 sends (a heartbeat at the latest) finds the send completed.
    RunFor(4 * kNsPerSec);
    const auto done = Completions(*p.m1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].first, STATUS_SUCCESS);
}

// Under loss on the segment with EventLogInterval 100, the first retransmission and every
// hundredth after it are posted with the count, and so are the frames out of sequence; every
// packet still arrives.
TEST_F(EtxWindow, EveryEventLogIntervalthRetransmissionIsPosted) {
    Pair p = Start(true, "", "IL12", nullptr,
                   [](platform::Registry& r) { r.SetDword(EtxKey("Parameters"), "EventLogInterval", 100); });
    ASSERT_EQ(p.a1->eventLogInterval, 100u);
    net_.FindSegment("IL12")->faults.wire.dropRate = 0.2;
    for (int i = 0; i < 10; ++i) Send(*p.m1, p.a1, 65536);
    RunFor(60 * kNsPerSec);
    const auto done = Completions(*p.m1);
    ASSERT_EQ(done.size(), 10u);
    for (const auto& d : done) EXPECT_EQ(d.first, STATUS_SUCCESS);
    struct Counted {
        const char* machine;
        ULONG count;
        NTSTATUS code;
    };
    const Counted counted[] = {{"IOP1", p.a1->stats.pduDataRetransmit, STATUS_VLX_ETX_RETRANSMISSIONS},
                               {"IOP2", p.a2->stats.pduRecvOutOfSequence, STATUS_VLX_ETX_OUT_OF_SEQUENCE}};
    for (const Counted& c : counted) {
        SCOPED_TRACE(c.machine);
        ASSERT_GT(c.count, 200u);
        std::vector<ULONG> words;
        for (const Logged& l : Events(c.machine, static_cast<ULONG>(c.code))) words.push_back(l.Word(0));
        for (ULONG n = 1; n <= c.count; n += 100) {
            EXPECT_NE(std::find(words.begin(), words.end(), n), words.end()) << n;
        }
    }
}

// Heavy loss with steady traffic: each error check (every 5 s) finds the retransmit rate too
// high and counts a strike; the tenth within the forgetting period (60 s) is reported as
// ETX_EXCESSIVE_ERRORS, whose run removes the peer IOP and with it takes the path Offline, and
// the IOP goes on.
TEST_F(EtxWindow, TenStrikesWithinTheForgettingPeriodAreReported) {
    Pair p = Start(true);
    InService(p);
    ASSERT_EQ(p.a1->maxErrorThreshold, 10u);
    net_.FindSegment("IL12")->faults.wire.dropRate = 0.3;
    const sim::TimeNs start = p.m1->world().Now();
    ULONG strikesWhenClosed = 0;
    for (int second = 0; second < 90 && p.a1->pathState == PATH_STATE_ONLINE; ++second) {
        Send(*p.m1, p.a1, 20000);
        for (int step = 0; step < 10 && p.a1->pathState == PATH_STATE_ONLINE; ++step) RunFor(100 * kNsPerMs);
        strikesWhenClosed = p.a1->strikes;
    }
    const sim::TimeNs closedAfter = p.m1->world().Now() - start;
    EXPECT_EQ(p.a1->pathState, PATH_STATE_OFFLINE);
    EXPECT_EQ(strikesWhenClosed, 10u);
    EXPECT_GE(closedAfter, 45 * kNsPerSec);
    EXPECT_EQ(FaultIds(*p.m1), std::vector<ULONG>{ETX_EXCESSIVE_ERRORS});
    EXPECT_GE(Count("IOP1", static_cast<ULONG>(STATUS_VLX_ETX_RETRANSMISSIONS)), 10u);
    EXPECT_EQ(p.m1->state(), sim::MachineState::Running);
    EXPECT_EQ(p.m2->state(), sim::MachineState::Running);
}

}  // namespace

namespace {

using namespace ethtest;
using sim::kNsPerMs;

// The lengths of the packets a test client was handed, in order.
struct Handed : sim::Attachment {
    std::vector<ULONG> lengths;
};

void ClientReceive(UCHAR, IopPacketDescriptor* packet) {
    platform::kernel::TheMachine().Attach<Handed>().lengths.push_back(packet->header.length);
    VlxIopx_DeallocatePacketResources(packet);
}

// Two packets reassembled in one receive pass, the second with the priority flag: the priority
// packet is handed on first.
TEST_F(EtxWindow, APriorityPacketIsDeliveredAheadOfOthers) {
    constexpr UCHAR kClient = 40;
    Pair p = Start(true);
    On(*p.m2, [] { Mon().clients[kClient].receive = ClientReceive; }, kNsPerMs);
    // A station that claims IOP1's address sends both frames at once.
    sim::Machine& x = Station("X", 9, "IL12", [](sim::net::NicConfig& c) { c.current = Mac(1, 1); });
    ndistest::TestBinding b;
    Bind(x, b, 0);
    auto frame = [&](ULONG sequence, ULONG length, ULONG flags, ULONG number) {
        const ULONG total = kEtxDataHeaderBytes + kEtxOtherHeaderBytes + length;
        ndistest::Bytes f(kEtxEthernetHeaderBytes + total, 0);
        EtxWriteEthernetHeader(f.data(), p.a2->currentAddress, p.a1->currentAddress);
        EtxDataHeader h{ETX_SUBTYPE_PACKET, 17, p.a2->ownCircuitId, total, static_cast<UCHAR>(sequence), 7,
                        ETX_FRAGMENT_FIRST | ETX_FRAGMENT_LAST, flags, number, length, 0, 0, 0};
        EtxWriteDataHeader(f.data() + 14, h);
        PacketHeader ph;
        ph.kind = PACKET_KIND_TACK;
        ph.length = length;
        ph.xrn.sourceClientId = kClient;
        std::memcpy(f.data() + 14 + 56, &ph, sizeof ph);
        return f;
    };
    const ULONG next = p.a2->expected;
    // IOP2's processor is busy at dispatch level while both frames arrive, so that one pass
    // takes them.
    Spawn(*p.m2, 8, [] {
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        KeStallExecutionProcessor(2000);
        KeLowerIrql(irql);
    });
    On(x, [&] {
        ndistest::Send(b, frame(next, 10, 0, 1));
        ndistest::Send(b, frame((next + 1) % 8, 20, IOPX_PACKET_PRIORITY, 2));
    }, 10 * kNsPerMs);
    std::vector<ULONG> handed;
    On(*p.m2, [&] { handed = platform::kernel::TheMachine().Attach<Handed>().lengths; }, 0);
    EXPECT_EQ(handed, (std::vector<ULONG>{20, 10}));
}

}  // namespace

namespace {

using namespace ethtest;
using sim::kNsPerMs;
using sim::kNsPerSec;

// The control frames IOP1 puts on the segment: hellos to the group address every
// HeartbeatInterval while the peer does not answer, then, connected, heartbeats to the peer's
// address every HeartbeatInterval.
TEST_F(EtxWindow, HellosThenHeartbeatsEveryInterval) {
    sim::Machine& m1 = StartIop(1, nullptr, nullptr, true, false);
    sim::Machine& m2 = StartIop(2, nullptr, nullptr, true, false);
    EtxAdapter* a1 = Adapter(m1);
    EtxAdapter* a2 = Adapter(m2);
    Listen();
    ASSERT_EQ(Control(m1, a1, PATH_STATE_READY), STATUS_SUCCESS);
    RunFor(10 * kNsPerSec);
    ASSERT_EQ(Control(m2, a2, PATH_STATE_READY), STATUS_SUCCESS);
    RunFor(10 * kNsPerSec);
    struct Control {
        sim::TimeNs at;
        ULONG subType;
        bool toGroup, toPeer;
    };
    std::vector<Control> sent;
    for (const ndistest::Rx& rx : listener_.rx) {
        const auto& f = rx.frame;
        if (f.size() < 14 + kEtxControlHeaderBytes || !std::equal(f.begin() + 6, f.begin() + 12, a1->currentAddress)) continue;
        if (Eth_GetU32(f.data() + 14) != ETX_CLASS_CONTROL) continue;
        sent.push_back(Control{rx.at, Eth_GetU32(f.data() + 18), std::equal(f.begin(), f.begin() + 6, kEtxHelloGroup),
                               std::equal(f.begin(), f.begin() + 6, a2->currentAddress)});
    }
    std::vector<Control> hellos, heartbeats;
    for (const Control& c : sent) {
        if (c.subType == ETX_SUBTYPE_HELLO) hellos.push_back(c);
        if (c.subType == ETX_SUBTYPE_HEARTBEAT) heartbeats.push_back(c);
    }
    ASSERT_GE(hellos.size(), 4u);
    ASSERT_GE(heartbeats.size(), 3u);
    // The one-second timer counts the interval down, so the first gap after the start (or the
    // connection) may be up to a second short.
    for (const auto* list : {&hellos, &heartbeats}) {
        for (std::size_t i = 1; i < list->size(); ++i) {
            const sim::TimeNs gap = (*list)[i].at - (*list)[i - 1].at;
            EXPECT_GE(gap, (i == 1 ? 2 : 3) * kNsPerSec - kNsPerMs) << i;
            EXPECT_LE(gap, 3 * kNsPerSec + kNsPerMs) << i;
        }
    }
    for (const Control& c : hellos) EXPECT_TRUE(c.toGroup);
    for (const Control& c : heartbeats) EXPECT_TRUE(c.toPeer);
    EXPECT_LT(hellos.back().at, heartbeats.front().at);
}

}  // namespace

namespace {

using namespace ethtest;
using sim::kNsPerMs;
using sim::kNsPerSec;

// What a test client on the receiving IOP was handed: each packet's length and sequence and
// whether its bytes are the ones sent.
struct Arrived : sim::Attachment {
    struct Packet {
        ULONG length, sequence;
        bool intact;
    };
    std::vector<Packet> packets;
};

UCHAR PatternByte(ULONG sequence, ULONG i) { return static_cast<UCHAR>(i * 7 + sequence * 13 + (i >> 11)); }

void ArrivedReceive(UCHAR, IopPacketDescriptor* packet) {
    const ULONG length = packet->header.length;
    const ULONG sequence = packet->header.xrn.sequence;
    bool intact = packet->data1.buffer != nullptr && packet->data1.lengthBytes >= length;
    const auto* bytes = static_cast<const UCHAR*>(packet->data1.buffer);
    for (ULONG i = 0; intact && i < length; ++i) intact = bytes[i] == PatternByte(sequence, i);
    platform::kernel::TheMachine().Attach<Arrived>().packets.push_back({length, sequence, intact});
    VlxIopx_DeallocatePacketResources(packet);
}

// Under 10 % loss with duplication and reordering on the segment, packets up to the largest one
// (more frames than the send pool holds) each reach the peer's client once, in order and intact.
TEST_F(EtxWindow, UnderLossEveryPacketArrivesOnceInOrderAndIntact) {
    constexpr UCHAR kClient = 40;
    Pair p = Start(true);
    On(*p.m2, [] { Mon().clients[kClient].receive = ArrivedReceive; }, kNsPerMs);
    sim::net::Segment* il12 = net_.FindSegment("IL12");
    il12->faults.wire.dropRate = 0.10;
    il12->faults.wire.duplicateRate = 0.05;
    il12->faults.reorderRate = 0.05;
    const ULONG sizes[] = {100, 3000, 65536, PacketHeader::kMaxLength, 1, 20000, 1444 * 3 - 36};
    ULONG sequence = 0;
    for (ULONG size : sizes) {
        ++sequence;
        On(*p.m1, [&, size, sequence] {
            IopPacketDescriptor* packet = VlxIopx_AllocatePacketResources(size, 0);
            ASSERT_NE(packet, nullptr);
            packet->node = 18;
            packet->header.kind = PACKET_KIND_TACK;
            packet->header.length = size;
            packet->header.xrn.sourceClientId = kClient;
            packet->header.xrn.sequence = sequence;
            auto* bytes = static_cast<UCHAR*>(packet->data1.buffer);
            for (ULONG i = 0; i < size; ++i) bytes[i] = PatternByte(sequence, i);
            packet->completion = RecordCompletion;
            ASSERT_EQ(EtxSendPacket(p.a1, packet), STATUS_SUCCESS);
        }, 0);
    }
    RunFor(40 * kNsPerSec);
    std::vector<Arrived::Packet> arrived;
    On(*p.m2, [&] { arrived = platform::kernel::TheMachine().Attach<Arrived>().packets; }, 0);
    ASSERT_EQ(arrived.size(), std::size(sizes));
    for (std::size_t i = 0; i < arrived.size(); ++i) {
        EXPECT_EQ(arrived[i].sequence, i + 1);
        EXPECT_EQ(arrived[i].length, sizes[i]);
        EXPECT_TRUE(arrived[i].intact) << i;
    }
    EXPECT_GT(il12->counters().duplicated, 0u);
    EXPECT_GT(il12->counters().reordered, 0u);
    EXPECT_GT(p.a1->stats.pduDataRetransmit, 0u);
    EXPECT_EQ(p.a2->stats.invEthPacketReceived, 0u);
    const auto done = Completions(*p.m1);
    ASSERT_EQ(done.size(), std::size(sizes));
    for (const auto& d : done) EXPECT_EQ(d.first, STATUS_SUCCESS);
}

// The sender's buffer is its own: the completion records and leaves it.
void RecordCompletionKeepingBuffer(IopPacketDescriptor* packet) {
    packet->data1 = BufferDescriptor{};
    RecordCompletion(packet);
}

// A packet whose data1 is described by one MDL goes out from the MDL's system address and
// arrives intact; one whose MDL has a second chained behind it is no buffer the link sends
// from: the IOP stops as for an internal error, and the peer goes on.
TEST_F(EtxWindow, ADataBufferGivenByOneMdlIsSentFromItsMappedAddress) {
    constexpr UCHAR kClient = 40;
    constexpr ULONG kTag = 0x4C787374;
    constexpr ULONG kBytes = 3000;
    struct Case {
        const char* name;
        bool chained;
    };
    const Case cases[] = {{"one MDL", false}, {"two MDLs chained", true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::to_string(n++);
        Pair p = Start(true, "M" + name, "S" + name);
        On(*p.m2, [] { Mon().clients[kClient].receive = ArrivedReceive; }, kNsPerMs);
        On(*p.m1, [&] {
            auto* bytes = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, kBytes, kTag));
            ASSERT_NE(bytes, nullptr);
            for (ULONG i = 0; i < kBytes; ++i) bytes[i] = PatternByte(1, i);
            const ULONG first = c.chained ? 1000 : kBytes;
            PMDL mdl = IoAllocateMdl(bytes, first, FALSE, FALSE, nullptr);
            MmBuildMdlForNonPagedPool(mdl);
            if (c.chained) {
                mdl->Next = IoAllocateMdl(bytes + first, kBytes - first, FALSE, FALSE, nullptr);
                MmBuildMdlForNonPagedPool(mdl->Next);
            }
            IopPacketDescriptor* packet = VlxIopx_AllocatePacketDescriptor(kBytes, BUFFER_ADDRESS_MDL, mdl, 0, 0, nullptr);
            ASSERT_NE(packet, nullptr);
            packet->node = 18;
            packet->header.kind = PACKET_KIND_TACK;
            packet->header.length = kBytes;
            packet->header.xrn.sourceClientId = kClient;
            packet->header.xrn.sequence = 1;
            packet->completion = RecordCompletionKeepingBuffer;
            ASSERT_EQ(EtxSendPacket(p.a1, packet), STATUS_SUCCESS);
        }, 0);
        if (c.chained) {
            ASSERT_TRUE(RunUntilStopped(*p.m1));
            ASSERT_TRUE(p.m1->LastBugCheck().has_value());
            EXPECT_EQ(p.m1->LastBugCheck()->code, static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR));
            EXPECT_EQ(p.m2->state(), sim::MachineState::Running);
            continue;
        }
        std::vector<Arrived::Packet> arrived;
        ASSERT_TRUE(RunUntil([&] {
            On(*p.m2, [&] { arrived = platform::kernel::TheMachine().Attach<Arrived>().packets; }, 0);
            return !arrived.empty();
        }));
        ASSERT_EQ(arrived.size(), 1u);
        EXPECT_EQ(arrived[0].length, kBytes);
        EXPECT_TRUE(arrived[0].intact);
        EXPECT_TRUE(RunUntil([&] { return Completions(*p.m1).size() == 1; }));
        EXPECT_EQ(Completions(*p.m1)[0].first, STATUS_SUCCESS);
        EXPECT_EQ(p.m1->state(), sim::MachineState::Running);
    }
}

}  // namespace

namespace {

using namespace ethtest;
using sim::kNsPerMs;
using sim::kNsPerSec;

// IOP2's cable pulled while the circuit is Open. Idle, both IOPs report ETX_HEARTBEAT_TMO once
// CircuitTimeout (12 s) has passed since the last heartbeat they heard. With a packet in flight,
// IOP1's retransmissions (40 every 250 ms) run out first and it reports ETX_XMIT_RETRIES; the
// packet completes with the route-unavailable status. Each fault handler's run removes the peer
// IOP, which takes its path Offline; neither IOP stops.
TEST_F(EtxWindow, APulledCableIsReportedAsSilenceOrExhaustedRetransmissions) {
    struct Case {
        const char* name;
        bool sending;
        ULONG iop1Fault;
        sim::TimeNs iop1After, iop1Before;  // when IOP1's path closes, after the pull
    };
    const Case cases[] = {
        {"idle", false, ETX_HEARTBEAT_TMO, 8 * kNsPerSec, 12 * kNsPerSec + 10 * kNsPerMs},
        {"sending", true, ETX_XMIT_RETRIES, 10 * kNsPerSec, 10 * kNsPerSec + 600 * kNsPerMs},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string n = std::to_string(i++);
        Pair p = Start(true, "C" + n, "S" + n);
        InService(p);
        net_.FindCable("C" + n + "b-S" + n)->PlugCable(false);
        const sim::TimeNs pulled = p.m1->world().Now();
        if (c.sending) Send(*p.m1, p.a1, 20000);
        sim::TimeNs closed[2] = {0, 0};
        for (int step = 0; step < 1400 && (closed[0] == 0 || closed[1] == 0); ++step) {
            RunFor(10 * kNsPerMs);
            for (int side = 0; side < 2; ++side) {
                EtxAdapter* a = side == 0 ? p.a1 : p.a2;
                if (closed[side] == 0 && a->pathState != PATH_STATE_ONLINE) closed[side] = p.m1->world().Now() - pulled;
            }
        }
        EXPECT_GE(closed[0], c.iop1After);
        EXPECT_LE(closed[0], c.iop1Before);
        EXPECT_GE(closed[1], 8 * kNsPerSec);
        EXPECT_LE(closed[1], 12 * kNsPerSec + 10 * kNsPerMs);
        EXPECT_EQ(FaultIds(*p.m1), std::vector<ULONG>{c.iop1Fault});
        EXPECT_EQ(FaultIds(*p.m2), std::vector<ULONG>{ETX_HEARTBEAT_TMO});
        // The link thread resets each circuit once the fault handler's run (which holds the IOP's
        // processors while it polls for its peer) has let it; the reset completes the packet.
        EXPECT_TRUE(RunUntil([&p] { return p.a1->resetPending == 0 && p.a2->resetPending == 0; }));
        const auto done = Completions(*p.m1);
        ASSERT_EQ(done.size(), c.sending ? 1u : 0u);
        if (c.sending) {
            EXPECT_EQ(done[0].first, STATUS_VLX_IOPX_ROUTE_UNAVAILABLE);
        }
        for (EtxAdapter* a : {p.a1, p.a2}) EXPECT_EQ(a->pathState, PATH_STATE_OFFLINE);
        EXPECT_EQ(p.m1->state(), sim::MachineState::Running);
        EXPECT_EQ(p.m2->state(), sim::MachineState::Running);
    }
}

}  // namespace
