// IOPX send and receive and the packet dispatcher on a simulated IOP 17 with a CE port (CE1, CE2)
// and a peer port (IOP 18): the send checks by kind, the completions, delivery by kind and client,
// answers to transactions for clients that are not registered, and what is dropped and reported.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "include/ids.h"
#include "include/status.h"
#include "platform/nt/errorlog.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/tests/fh_reports.h"
#include "src/mon/tests/mon_fixture.h"
#include "src/mon/tests/wire_transport.h"

namespace {

using montest::MonFixture;
using montest::DescriptorsInUse;
using montest::Wire;

// The fixture registers the first two ids on each machine it boots and leaves the third
// unregistered, so a packet for kNobody takes the path for unknown clients.
constexpr UCHAR kClientA = 40;
constexpr UCHAR kClientB = 41;
constexpr UCHAR kNobody = 50;

// What the test clients were given, per machine.
struct Deliveries : platform::ImageData {
    // The packets are kept in order of delivery as plain pointers. The list does not own them, and
    // clearing it frees nothing.
    std::vector<std::pair<UCHAR, IopPacketDescriptor*>> packets;
};
Deliveries& Got() { return platform::CurrentImageData<Deliveries>(); }
// Keeps the packet without freeing it, so a test that gets a delivery must deallocate the packet
// itself or its closing DescriptorsInUse check fails.
void Receive(UCHAR clientId, IopPacketDescriptor* packet) { Got().packets.emplace_back(clientId, packet); }
NTSTATUS Join(UCHAR, ULONG) { return STATUS_SUCCESS; }
NTSTATUS Merge(UCHAR, ULONG) { return STATUS_SUCCESS; }

// A pool packet as a transport would deliver it or a sender would build it.
IopPacketDescriptor* Packet(ULONG kind, ULONG node, ULONG length, ULONG data1Bytes = 0, ULONG data2Bytes = 0) {
    // The header length is set apart from the buffer sizes, so a case can make the two disagree:
    // Packet(4, 18, 64) claims 64 bytes of body and asks for no data buffer.
    IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(data1Bytes, data2Bytes);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
    // return a pointer.
    EXPECT_NE(p, nullptr);
    p->header.kind = kind;
    p->header.length = length;
    p->node = node;
    return p;
}

// Builds a consistent transaction: the header length is the fixed 36 bytes plus both data parts,
// so 10 and 20 give 66. Cases that need a bad packet start from this and spoil one thing. The last
// Xrn field is the sequence.
IopPacketDescriptor* Transaction(ULONG node, UCHAR destination, UCHAR source, ULONG messageId, ULONG data1 = 0,
                                 ULONG data2 = 0) {
    IopPacketDescriptor* p = Packet(PACKET_KIND_TRANSACTION, node, 36 + data1 + data2, data1, data2);
    p->header.xrn = Xrn{destination, source, 0, 0x1234};
    p->transaction.transactionMessageId = messageId;
    p->transaction.data1Length = data1;
    p->transaction.data2Length = data2;
    return p;
}


// Boots the simulated IOP and stands in for its ports: a Wire only records what is sent, so a test
// must call the completion itself. Both wires belong to the fixture, not to a machine, so their
// records add up over all the cases of a test.
class Dispatcher : public MonFixture {
protected:
    // IOP 17 with the CE and peer ports registered and clients 40 and 41; runs `body` there.
    sim::Machine& OnIop17(const std::function<void()>& body, const std::string& name = "IOP1") {
        sim::Machine& iop = BootIop(name, ELEMENT_ID_IOP1);
        OnIop(iop, [&] {
            montest::RegisterCeAndPeerWires(zic_, etx_);
            // A fatal ASSERT in a helper returns from that helper alone. Without this check the
            // body would run on a machine whose ports are not registered.
            if (::testing::Test::HasFatalFailure()) return;
            for (UCHAR id : {kClientA, kClientB}) {
                ASSERT_EQ(VlxMon_RegisterClient(id, Receive, Join, Merge, nullptr, nullptr, nullptr, nullptr),
                          STATUS_SUCCESS);
            }
            body();
        });
        // Callers look at the machine after the body has run, since a bug check can only be judged
        // from outside it.
        return iop;
    }

public:
    // Public because the cases of InconsistenciesStopTheIop reach the wires through a Dispatcher
    // reference, and a derived test class may not use protected members through a reference to its
    // base.
    Wire zic_, etx_;
};

TEST_F(Dispatcher, SendChecksTheKindTableTheNodeAndTheLengths) {
    // Static so that the case lambdas can use it without capturing it.
    static UCHAR callerArea[64];
    struct Case {
        const char* name;
        // The table is filled before the IOP is booted, so each case holds a function and its
        // packet is allocated later, on the machine, after the descriptor count has been read.
        std::function<IopPacketDescriptor*()> make;
        NTSTATUS status;
        Wire* wire;  // the port that gets it when accepted
    };
    // Returns the packet it was given, so it can wrap either builder inside a case.
    const auto flagged = [](IopPacketDescriptor* p) {
        p->flags |= IOPX_PACKET_PRIORITY;
        return p;
    };
    // Accepted packets come first, then those refused for their kind, node or lengths, then those
    // that pass these checks but have no route. Node 5 is the CE pair and 18 the peer. A body of
    // 263168 bytes is accepted and one of 263169 refused; the accepted one has no data buffer, so
    // for this kind the send does not compare length and buffer.
    const std::vector<Case> cases = {
        {"transaction to a CE", [] { return Transaction(1, 13, 14, 3, 10, 20); }, STATUS_SUCCESS, &zic_},
        {"transaction to the CE pair", [] { return Transaction(5, 13, 14, 3); }, STATUS_SUCCESS, &zic_},
        {"transaction to the peer", [] { return Transaction(18, 17, 17, 2, 100); }, STATUS_SUCCESS, &etx_},
        {"priority control message to the peer", [&] { return flagged(Packet(4, 18, 8, 8)); }, STATUS_SUCCESS, &etx_},
        {"priority control message to the CEs", [&] { return flagged(Packet(5, 5, 8, 8)); }, STATUS_SUCCESS, &zic_},
        {"fault-handler message to a CE", [] { return Packet(6, 2, 40, 40); }, STATUS_SUCCESS, &zic_},
        {"flush to a CE", [] { return Packet(3, 1, 20, 20); }, STATUS_SUCCESS, &zic_},
        {"largest body", [] { return Packet(4, 18, 263168); }, STATUS_SUCCESS, &etx_},
        {"caller's buffer with a completion callback",
         [] {
             IopPacketDescriptor* p =
                 VlxIopx_AllocatePacketDescriptor(64, BUFFER_ADDRESS_SYSTEM_VIRTUAL, callerArea, 0, 0, nullptr);
             p->header.kind = 4;
             p->header.length = 64;
             p->node = 18;
             p->completion = [](IopPacketDescriptor*) {};
             return p;
         },
         STATUS_SUCCESS, &etx_},

        {"tack to the CEs", [] { return Packet(2, 5, 4, 4); }, STATUS_VLX_INVALID_ARGUMENT, nullptr},
        {"CE control message to the peer", [] { return Packet(5, 18, 8, 8); }, STATUS_VLX_INVALID_ARGUMENT, nullptr},
        {"IOP control message to a CE", [] { return Packet(4, 1, 8, 8); }, STATUS_VLX_INVALID_ARGUMENT, nullptr},
        {"flush to the peer", [] { return Packet(3, 18, 20, 20); }, STATUS_VLX_INVALID_ARGUMENT, nullptr},
        {"priority transaction", [&] { return flagged(Transaction(18, 17, 17, 2)); }, STATUS_VLX_INVALID_ARGUMENT, nullptr},
        {"priority tack", [&] { return flagged(Packet(2, 18, 4, 4)); }, STATUS_VLX_INVALID_ARGUMENT, nullptr},
        {"SYSERR record", [] { return Packet(7, 18, 8, 8); }, STATUS_VLX_INVALID_ARGUMENT, nullptr},
        {"kind 0", [] { return Packet(0, 18, 8, 8); }, STATUS_VLX_INVALID_ARGUMENT, nullptr},
        {"kind 9", [] { return Packet(9, 1, 8, 8); }, STATUS_VLX_INVALID_ARGUMENT, nullptr},
        {"tack list", [] { return Packet(10, 18, 8, 8); }, STATUS_VLX_INVALID_ARGUMENT, nullptr},
        {"to all IOPs", [] { return Packet(4, 20, 8, 8); }, STATUS_VLX_INVALID_ARGUMENT, nullptr},
        {"to the active IOPs", [] { return Transaction(21, 17, 17, 2); }, STATUS_VLX_INVALID_ARGUMENT, nullptr},
        {"transaction one byte longer than its data",
         [] {
             // The parts add up to 36 + 10 = 46, and the header is made to say 47.
             IopPacketDescriptor* p = Transaction(18, 17, 17, 2, 10);
             ++p->header.length;
             return p;
         },
         STATUS_VLX_INVALID_ARGUMENT, nullptr},
        {"transaction whose data1 is longer than its buffer",
         [] {
             // The header goes from 292 to 293, which is 36 + 257, so the lengths agree with each
             // other and only the comparison with the 256-byte buffer can refuse the packet.
             IopPacketDescriptor* p = Transaction(18, 17, 17, 2, 256);
             p->transaction.data1Length = 257;
             ++p->header.length;
             return p;
         },
         STATUS_VLX_INVALID_ARGUMENT, nullptr},
        {"transaction with data2 and no data2 buffer",
         [] {
             // Header and data lengths agree at 36 + 8 = 44; what is wrong is only that no data2
             // buffer was allocated.
             IopPacketDescriptor* p = Transaction(18, 17, 17, 2);
             p->transaction.data2Length = 8;
             p->header.length += 8;
             return p;
         },
         STATUS_VLX_INVALID_ARGUMENT, nullptr},
        {"data lengths whose sum wraps 32 bits",
         [] {
             // 0xFFFFFFF0 + 0x34 is 0x100000024, which leaves 0x24 in 32 bits. The header is set
             // to match that wrapped sum, so a length check done in 32 bits alone would let the
             // packet through.
             IopPacketDescriptor* p = Transaction(18, 17, 17, 2, 100);
             p->transaction.data1Length = 0xFFFFFFF0;
             p->transaction.data2Length = 0x34;
             p->header.length = 36 + 0x24;
             return p;
         },
         STATUS_VLX_INVALID_ARGUMENT, nullptr},
        {"empty body", [] { return Packet(4, 18, 0); }, STATUS_VLX_INVALID_ARGUMENT, nullptr},
        {"body one byte too long", [] { return Packet(4, 18, 263169); }, STATUS_VLX_INVALID_ARGUMENT, nullptr},
        {"caller's buffer without a completion callback",
         [] {
             // The same packet as the accepted one with the caller's buffer, except that
             // completion stays unset. That difference alone turns the result into a refusal.
             IopPacketDescriptor* p =
                 VlxIopx_AllocatePacketDescriptor(64, BUFFER_ADDRESS_SYSTEM_VIRTUAL, callerArea, 0, 0, nullptr);
             p->header.kind = 4;
             p->header.length = 64;
             p->node = 18;
             return p;
         },
         STATUS_VLX_INVALID_ARGUMENT, nullptr},

        {"node 4, which no transport routes", [] { return Transaction(4, 13, 14, 3); }, STATUS_VLX_IOPX_NO_ROUTE, nullptr},
        {"CE3, not on the CE port", [] { return Transaction(3, 13, 14, 3); }, STATUS_VLX_IOPX_NO_ROUTE, nullptr},
        {"IOP 19, not on the peer port", [] { return Packet(4, 19, 8, 8); }, STATUS_VLX_IOPX_NO_ROUTE, nullptr},
    };
    sim::Machine& iop = OnIop17([&] {
        // Taken before the first packet is made, so the comparison after the loop covers every
        // case.
        const ULONG inUse = DescriptorsInUse();
        for (const Case& c : cases) {
            const std::size_t before = zic_.sent.size() + etx_.sent.size();
            IopPacketDescriptor* p = c.make();
            EXPECT_EQ(VlxIopx_SendPacket(p), c.status) << c.name;
            if (c.wire != nullptr) {
                // Fatal, because back() on an empty vector is undefined.
                ASSERT_FALSE(c.wire->sent.empty()) << c.name;
                EXPECT_EQ(c.wire->sent.back(), p) << c.name;
            }
            // Counting both ports together also shows that an accepted packet went to one port
            // only and a refused one to neither.
            EXPECT_EQ(zic_.sent.size() + etx_.sent.size(), before + (c.wire != nullptr ? 1 : 0)) << c.name;
            // A refused packet stays with its sender; an accepted one is completed by its port,
            // which frees it unless it has a completion callback.
            if (c.status == STATUS_SUCCESS) {
                // Read before the completion, which frees a packet without a callback; p must not
                // be touched after that.
                const bool callerKeepsIt = p->completion != nullptr;
                // The wire does not complete anything by itself, so the test acts as the port
                // here.
                VlxIopx_SendComplete(c.wire, p);
                if (!callerKeepsIt) continue;
            }
            // The caller's area is a static array, not pool memory. The descriptor is emptied
            // first so that the deallocation finds no data1 buffer to give back.
            if (p->data1.kind == BUFFER_KIND_CALLER) p->data1 = BufferDescriptor{};
            VlxIopx_DeallocatePacketResources(p);
        }
        EXPECT_EQ(DescriptorsInUse(), inUse);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

TEST_F(Dispatcher, ACompletionGoesToTheCallbackOrFreesThePacket) {
    sim::Machine& iop = OnIop17([&] {
        // The callback captures nothing, so it leaves the packet in image data of the machine,
        // where the test can read it.
        struct Seen : platform::ImageData {
            IopPacketDescriptor* completed = nullptr;
        };
        const ULONG inUse = DescriptorsInUse();
        IopPacketDescriptor* withCallback = Packet(4, 18, 8, 8);
        withCallback->completion = [](IopPacketDescriptor* p) { platform::CurrentImageData<Seen>().completed = p; };
        ASSERT_EQ(VlxIopx_SendPacket(withCallback), STATUS_SUCCESS);
        VlxIopx_SendComplete(&etx_, withCallback);
        EXPECT_EQ(platform::CurrentImageData<Seen>().completed, withCallback);
        // One descriptor more than at the start shows that the completion did not free the packet
        // as well as handing it over; the next line would otherwise free it twice.
        EXPECT_EQ(DescriptorsInUse(), inUse + 1);  // the callback's owner has it now
        VlxIopx_DeallocatePacketResources(withCallback);

        // The buffer count is checked beside the descriptor count, since a descriptor could be
        // returned while its data buffer stayed in use.
        const ULONG buffersBefore = Iopx().buffers[0].inUseCount;
        IopPacketDescriptor* without = Packet(4, 18, 8, 8);
        ASSERT_EQ(VlxIopx_SendPacket(without), STATUS_SUCCESS);
        VlxIopx_SendComplete(&etx_, without);
        EXPECT_EQ(DescriptorsInUse(), inUse);
        EXPECT_EQ(Iopx().buffers[0].inUseCount, buffersBefore);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

TEST_F(Dispatcher, PacketsGoToTheirClientTheScpOrTheFaultHandler) {
    // CLIENT_A and CLIENT_B stand for a delivery to the registered clients 40 and 41; the other
    // two are judged by the dispatcher's counters.
    enum Target { CLIENT_A, CLIENT_B, SCP, FH };
    struct Case {
        const char* name;
        ULONG kind;
        ULONG node;
        UCHAR destination;
        UCHAR source;
        Target target;
    };
    // A transaction goes to its destination client. A tack or tack list goes to the destination
    // client when it comes from a CE node, but to the source client when it comes from an IOP: the
    // peer's tack with destination 41 and source 40 reaches client 40, while the CEs' tack with
    // the same ids reaches 41.
    const Case cases[] = {
        {"CE transaction to its destination client", 1, 5, kClientA, 13, CLIENT_A},
        {"peer's transaction to its destination client", 1, 18, kClientB, kClientA, CLIENT_B},
        {"peer's tack to the client that sent the transaction", 2, 18, kClientB, kClientA, CLIENT_A},
        {"CEs' tack to the destination client", 2, 5, kClientB, kClientA, CLIENT_B},
        {"one CE's tack list to the destination client", 10, 1, kClientA, kClientB, CLIENT_A},
        {"own IOP's tack list to the source client", 10, 17, kClientA, kClientB, CLIENT_B},
        {"peer's control message", 4, 18, 0, 0, SCP},
        {"CEs' control message", 5, 5, 27, 0, SCP},
        {"one CE's control message", 5, 2, 39, 0, SCP},
        {"fault-handler message", 6, 18, 0, 0, FH},
    };
    sim::Machine& iop = OnIop17([&] {
        DspState& dsp = Dsp();
        const ULONG inUse = DescriptorsInUse();
        for (const Case& c : cases) {
            // Emptied for each case so that a size of 1 means this packet; the pointers left from
            // earlier cases have already been freed.
            Got().packets.clear();
            const ULONG control = dsp.controlMessages;
            const ULONG fh = dsp.fhCommsPackets;
            // Kind 1 needs lengths that add up, here 36 + 16 = 52, or it would be dropped before
            // delivery. The other kinds get a 12-byte body in a 12-byte buffer.
            IopPacketDescriptor* p = c.kind == 1 ? Transaction(c.node, c.destination, c.source, 0, 16)
                                                 : Packet(c.kind, c.node, 12, 12);
            p->header.xrn.destinationClientId = c.destination;
            p->header.xrn.sourceClientId = c.source;
            // The CE port is passed even for packets from the peer, so the expected targets depend
            // on the packet's node and not on the port it came through.
            VlxIopx_ReceivePacket(&zic_, p);
            switch (c.target) {
                case CLIENT_A:
                case CLIENT_B:
                    ASSERT_EQ(Got().packets.size(), 1u) << c.name;
                    EXPECT_EQ(Got().packets[0].first, c.target == CLIENT_A ? kClientA : kClientB) << c.name;
                    EXPECT_EQ(Got().packets[0].second, p) << c.name;
                    // A delivered packet belongs to its client, so the test frees it in the
                    // client's place.
                    VlxIopx_DeallocatePacketResources(p);
                    break;
                case SCP:
                    // The packet is not freed here: it is still queued for the SCP and is released
                    // by the drain after the loop.
                    EXPECT_EQ(dsp.controlMessages, control + 1) << c.name;
                    EXPECT_EQ(dsp.lastControlMessage.header.kind, c.kind) << c.name;
                    EXPECT_EQ(dsp.lastControlMessage.sourceNode, c.node) << c.name;
                    break;
                case FH: EXPECT_EQ(dsp.fhCommsPackets, fh + 1) << c.name; break;
            }
        }
        EXPECT_EQ(montest::FhReports(montest::kIllegalMessageIds), 0u);
        // The control messages wait in the SCP's queues until its thread takes them.
        for (ScpQueueId q : {SCP_QUEUE_IOP2, SCP_QUEUE_NODE5, SCP_QUEUE_CE2}) {
            while (IopPacketDescriptor* queued = Scp_RemoveQueue(q)) Scp_ReleaseMessage(queued);
        }
        // The test does not free the fault handler's packet itself, so equal counts also show that
        // it was released on the way.
        EXPECT_EQ(DescriptorsInUse(), inUse);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

TEST_F(Dispatcher, TransactionsForUnregisteredClientsAreAnsweredOrReported) {
    // DROPPED means neither an answer nor an illegal-message report. An unknown-client report can
    // still be made, as the last case shows.
    enum Outcome { ANSWERED, DROPPED, ILLEGAL };
    struct Case {
        const char* name;
        ULONG node;
        ULONG messageId;
        ULONG presetStatus;
        BOOLEAN fhKeepsIop;
        Outcome outcome;
        Wire* wire;
        // True when the answer must carry the client ids exchanged. The expected ids differ by
        // source: the peer's are swapped, the CE pair's stay as they came.
        bool swapped;
        ULONG answerId;
        bool unknownClientReport;
    };
    const ULONG noStatus = 0;
    const ULONG ceStatus = static_cast<ULONG>(STATUS_VLX_RETRY_LATER);
    // The status the dispatcher writes into its answers. A transaction that arrives already
    // carrying it is reported instead of answered, which keeps two IOPs without the client from
    // answering each other without end.
    const ULONG ourAnswer = static_cast<ULONG>(STATUS_VLX_VSM_CLIENT_NOT_AVAILABLE);
    // The message id decides as well as the node: from the peer, id 4 is answered as 5 and id 2 as
    // 2, while ids 1 and 8 are illegal. The CE pair's ids 0 and 6 come back unchanged. The
    // unknown-client report is expected only for answered or dropped packets from node 5.
    const Case cases[] = {
        {"CE request", 5, 0, ceStatus, TRUE, ANSWERED, &zic_, false, 0, true},
        {"CE DSL-internal message", 5, 6, ceStatus, TRUE, ANSWERED, &zic_, false, 6, true},
        {"peer's management request", 18, 4, noStatus, TRUE, ANSWERED, &etx_, true, 5, false},
        {"peer's provider message", 18, 2, noStatus, TRUE, ANSWERED, &etx_, true, 2, false},
        {"request from an IOP without a route", 19, 0, noStatus, TRUE, DROPPED, nullptr, false, 0, false},
        {"request from one CE", 1, 0, ceStatus, TRUE, ILLEGAL, nullptr, false, 0, false},
        {"response id", 5, 3, ceStatus, TRUE, ILLEGAL, nullptr, false, 0, false},
        {"odd id from the peer", 18, 1, noStatus, TRUE, ILLEGAL, nullptr, false, 0, false},
        {"id 8", 18, 8, noStatus, TRUE, ILLEGAL, nullptr, false, 0, false},
        {"largest id", 5, 0xFFFFFFFE, ceStatus, TRUE, ILLEGAL, nullptr, false, 0, false},
        {"an answer of ours that finds no client either", 18, 2, ourAnswer, TRUE, ILLEGAL, nullptr, false, 0, false},
        // The fault handler's condemning this IOP lasts: last.
        {"CE request after the fault handler took this IOP out", 5, 0, ceStatus, FALSE, DROPPED, nullptr, false, 0, true},
    };
    sim::Machine& iop = OnIop17([&] {
        const ULONG inUse = DescriptorsInUse();
        for (const Case& c : cases) {
            if (!c.fhKeepsIop) {
                // A shutdown report that condemns this IOP.
                montest::SetState(ELEMENT_ID_IOP1, IOP_STATE_ACTIVE);
                VlxFh_ForceLocalIopShutdown(25, 1, "x", nullptr, 0xC7EC0015, 0, 0, nullptr, FORCE_SHUTDOWN_FAULT);
            }
            // The counts are read after the forced shutdown above, so whatever that reports is not
            // taken for the result of this packet.
            const ULONG illegal = montest::FhReports(montest::kIllegalMessageIds);
            const ULONG unknown = montest::FhReports({FHERR_UNKNOWN_IOP_CLIENT});
            const std::size_t sent = zic_.sent.size() + etx_.sent.size();
            IopPacketDescriptor* p = Transaction(c.node, kNobody, 13, c.messageId, 24, 100);
            // Differs from the 0x1234 that the builder sets, so the report and the answer must
            // have taken the sequence from this packet.
            p->header.xrn.sequence = 0xABCD;
            p->header.routingWord.value = 0x3105;  // reached IOPs 17 and 18, tack requested, sub-provider 5
            p->transaction.status = c.presetStatus;
            p->completion = [](IopPacketDescriptor*) {};  // a transport's own, never the answer's
            VlxIopx_ReceivePacket(&zic_, p);

            EXPECT_EQ(montest::FhReports({FHERR_UNKNOWN_IOP_CLIENT}), unknown + (c.unknownClientReport ? 1 : 0)) << c.name;
            // The block is fetched in every case but examined only when a report is due; otherwise
            // it could be one left by an earlier case.
            if (const FhSubmittedBlock* b = montest::LastFhReport({FHERR_UNKNOWN_IOP_CLIENT}); c.unknownClientReport) {
                ASSERT_NE(b, nullptr) << c.name;
                // The source client sits in the second byte and the destination in the lowest: 13
                // and 50 give 0x0D32.
                EXPECT_EQ(wire::LoadU32(b->record + 4), (13u << 8) | kNobody) << c.name;
                EXPECT_EQ(wire::LoadU32(b->record + 8), 0xABCDu) << c.name;
            }
            EXPECT_EQ(montest::FhReports(montest::kIllegalMessageIds), illegal + (c.outcome == ILLEGAL ? 1 : 0)) << c.name;
            if (c.outcome == ILLEGAL) {
                EXPECT_EQ(montest::LastIllegalMessage().sourceNode, c.node) << c.name;
                EXPECT_EQ(montest::LastIllegalMessage().transaction.transactionMessageId, c.messageId) << c.name;
            }
            EXPECT_EQ(zic_.sent.size() + etx_.sent.size(), sent + (c.outcome == ANSWERED ? 1 : 0)) << c.name;
            // Dropped and illegal packets end here without being freed by the test, so the
            // descriptor count at the end shows that the dispatcher released them.
            if (c.outcome != ANSWERED) continue;

            // The answer is the received descriptor itself, turned round and sent, not a new
            // packet.
            ASSERT_EQ(c.wire->sent.back(), p) << c.name;
            EXPECT_EQ(p->node, c.node) << c.name;
            EXPECT_EQ(p->completion, nullptr) << c.name;
            // The request was 36 + 24 + 100 = 160 bytes long; the answer keeps only the fixed
            // part.
            EXPECT_EQ(p->header.length, 36u) << c.name;
            EXPECT_EQ(p->transaction.data1Length, 0u) << c.name;
            EXPECT_EQ(p->transaction.data2Length, 0u) << c.name;
            EXPECT_EQ(p->transaction.status, ourAnswer) << c.name;
            EXPECT_EQ(p->transaction.transactionMessageId, c.answerId) << c.name;
            // The IOPs it reached answer; no tack is asked for.
            EXPECT_EQ(p->header.routingWord.value, 0x33005u) << c.name;
            const Xrn expected = c.swapped ? Xrn{13, kNobody, 0, 0xABCD} : Xrn{kNobody, 13, 0, 0xABCD};
            EXPECT_EQ(p->header.xrn, expected) << c.name;
            // The answer has no callback, so this completion frees it.
            VlxIopx_SendComplete(c.wire, p);
        }
        // A tack for a client that is not registered is an illegal message too.
        const ULONG illegal = montest::FhReports(montest::kIllegalMessageIds);
        IopPacketDescriptor* tack = Packet(PACKET_KIND_TACK, 18, 4, 4);
        // The destination is registered and the source is not. A tack from the peer is looked up
        // by its source client, so it still finds nobody.
        tack->header.xrn = Xrn{kClientA, kNobody, 0, 1};
        VlxIopx_ReceivePacket(&etx_, tack);
        EXPECT_EQ(montest::FhReports(montest::kIllegalMessageIds), illegal + 1);
        EXPECT_TRUE(Got().packets.empty());
        EXPECT_EQ(DescriptorsInUse(), inUse);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// Kinds the monitor does not take, and packets whose lengths do not fit their buffers, are
// dropped with an event and a report by source; no client sees them.
TEST_F(Dispatcher, UnrecognisedPacketsAreDroppedWithAnEventAndAReport) {
    enum Report { ILLEGAL, CE_COMM };
    struct Case {
        const char* name;
        std::function<IopPacketDescriptor*()> make;
        ULONG eventCode;
        Report report;
    };
    // Bad lengths and kinds such as 0, 3, 7 and 9 give the invalid code; kinds 12 and 0xFFFFFFFF
    // give the unknown one.
    const ULONG invalid = static_cast<ULONG>(STATUS_VLX_MON_INVALID_PACKET_KIND);
    const ULONG unknown = static_cast<ULONG>(STATUS_VLX_MON_UNKNOWN_PACKET_KIND);
    // The source decides the report: a single CE (nodes 1, 2 and 3) gives a CE communication
    // failure, while the CE pair and the IOPs give an illegal message.
    const std::vector<Case> cases = {
        {"flush from the peer", [] { return Packet(3, 18, 20, 20); }, invalid, ILLEGAL},
        {"kind 12 from the CEs", [] { return Packet(12, 5, 0); }, unknown, ILLEGAL},
        {"kind 0 from CE2", [] { return Packet(0, 2, 8, 8); }, invalid, CE_COMM},
        {"SYSERR record from CE1", [] { return Packet(7, 1, 636, 636); }, invalid, CE_COMM},
        {"kind 9 from IOP 19", [] { return Packet(9, 19, 8, 8); }, invalid, ILLEGAL},
        {"largest kind from the peer", [] { return Packet(0xFFFFFFFF, 18, 0); }, unknown, ILLEGAL},
        {"transaction one byte longer than its data",
         [] {
             IopPacketDescriptor* p = Transaction(5, kClientA, 13, 0, 16);
             ++p->header.length;
             return p;
         },
         invalid, ILLEGAL},
        {"transaction whose data1 runs past its buffer",
         [] {
             // Header and data1 length agree at 336, so only the 256-byte buffer gives the packet
             // away.
             IopPacketDescriptor* p = Transaction(18, kClientA, kClientB, 2, 256);
             p->transaction.data1Length = 300;
             p->header.length = 36 + 300;
             return p;
         },
         invalid, ILLEGAL},
        {"transaction whose data lengths wrap 32 bits",
         [] {
             // 0xFFFFFFC0 + 0x80 wraps to 0x40, and the header says 36 + 64 = 100 to match the
             // wrapped sum.
             IopPacketDescriptor* p = Transaction(3, kClientA, 13, 0, 64, 64);
             p->transaction.data1Length = 0xFFFFFFC0;
             p->transaction.data2Length = 0x80;
             p->header.length = 36 + 0x40;
             return p;
         },
         invalid, CE_COMM},
        {"tack whose body runs past its buffer", [] { return Packet(2, 18, 300, 256); }, invalid, ILLEGAL},
        {"control message without a buffer", [] { return Packet(4, 18, 64); }, invalid, ILLEGAL},
    };
    struct Expected {
        ULONG code;
        ULONG kind;
        ULONG node;
        ULONG length;
    };
    // Kept outside the machine's body because the event log is read only after that body has
    // ended.
    std::vector<Expected> events;
    sim::Machine& iop = OnIop17([&] {
        const ULONG inUse = DescriptorsInUse();
        for (const Case& c : cases) {
            const ULONG illegal = montest::FhReports(montest::kIllegalMessageIds);
            const ULONG comm = montest::FhQueuedReports(montest::kCeCommFailureIds);
            IopPacketDescriptor* p = c.make();
            // Copied before the receipt, which releases the packet; p must not be read afterwards.
            events.push_back({c.eventCode, p->header.kind, p->node, p->header.length});
            VlxIopx_ReceivePacket(&zic_, p);
            EXPECT_EQ(montest::FhReports(montest::kIllegalMessageIds), illegal + (c.report == ILLEGAL ? 1 : 0)) << c.name;
            EXPECT_EQ(montest::FhQueuedReports(montest::kCeCommFailureIds), comm + (c.report == CE_COMM ? 1 : 0)) << c.name;
            if (c.report == CE_COMM) {
                const montest::CeCommFailureReport r = montest::LastCeCommFailure();
                // The node comes from the copy made above, since the packet itself is gone by now.
                EXPECT_EQ(r.target, events.back().node) << c.name;
                EXPECT_EQ(r.kind, 2u) << c.name;
                EXPECT_EQ(r.word1, c.eventCode) << c.name;
                EXPECT_EQ(r.word2, 0u) << c.name;
            }
        }
        EXPECT_TRUE(Got().packets.empty());
        EXPECT_EQ(zic_.sent.size() + etx_.sent.size(), 0u);
        EXPECT_EQ(DescriptorsInUse(), inUse);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());

    // Each event: the kind as its string, the source node and the header length as its dump.
    RunFor(sim::kNsPerSec);
    // Read only after a further simulated second, which gives the events time to reach the log.
    const std::vector<platform::EventLogRecord> log = SystemLog("IOP1");
    for (const Expected& e : events) {
        bool found = false;
        for (const platform::EventLogRecord& r : log) {
            // The kind is compared as decimal text, so 0xFFFFFFFF must appear as 4294967295.
            // Copying it character by character into UTF-16 works because it holds only digits.
            const std::string kind = std::to_string(e.kind);
            if (r.eventId != e.code || r.strings.size() != 2 || r.strings[1] != std::u16string(kind.begin(), kind.end())) {
                continue;
            }
            // Skips records too short for the two words, which start 16 bytes after the fixed
            // part; the memcpy below would otherwise read past the data.
            if (r.data.size() < platform::kErrorLogPacketFixedSize + 16 + 8) continue;
            ULONG words[2];
            std::memcpy(words, r.data.data() + platform::kErrorLogPacketFixedSize + 16, sizeof words);
            // One matching record is enough. Node and length are needed because code and kind
            // repeat: the three bad transactions differ only as node 5 with length 53, node 18
            // with 336 and node 3 with 100.
            found |= words[0] == e.node && words[1] == e.length;
        }
        EXPECT_TRUE(found) << std::hex << e.code << " kind " << e.kind << " node " << e.node;
    }
}

// Inconsistencies the dispatcher and the completion paths cannot go on from stop the IOP.
TEST_F(Dispatcher, InconsistenciesStopTheIop) {
    struct Case {
        const char* name;
        // Gets the fixture as an argument, so the table's lambdas need no captures.
        std::function<void(Dispatcher&)> body;
        ULONG code;
        // Zero means that the parameter is not compared.
        ULONG_PTR parameter;  // the third bug-check parameter: the report's own
    };
    const std::vector<Case> cases = {
        {"control message from node 7", [](Dispatcher& t) { VlxIopx_ReceivePacket(&t.etx_, Packet(4, 7, 8, 8)); },
         0x87D40032, 0},
        {"transaction for nobody from node 9",
         [](Dispatcher& t) { VlxIopx_ReceivePacket(&t.etx_, Transaction(9, kNobody, 13, 0)); }, 0x87D40032, 0},
        {"unknown kind from node 0", [](Dispatcher& t) { VlxIopx_ReceivePacket(&t.etx_, Packet(8, 0, 0)); }, 0x87D40032,
         0},
        {"the dispatcher started twice", [](Dispatcher&) { Dsp_Initialize(); }, 0xC7D4000F, 0},
        {"a packet for a dispatcher not started",
         [](Dispatcher& t) {
             IopPacketDescriptor* p = Packet(4, 18, 8, 8);
             // The machine serves this case alone, so the flag need not be set again.
             Dsp().initialized = false;
             VlxIopx_ReceivePacket(&t.etx_, p);
         },
         0xC7D4000F, 0},
        {"a failed send",
         [](Dispatcher& t) {
             IopPacketDescriptor* p = Packet(4, 18, 8, 8);
             ASSERT_EQ(VlxIopx_SendPacket(p), STATUS_SUCCESS);
             // The send itself succeeds. The failure status is put in afterwards, as a port would,
             // and must come back as the bug check's parameter.
             p->completionStatus = static_cast<NTSTATUS>(0xC7D0000F);
             VlxIopx_SendError(&t.etx_, p);
         },
         0xC7D20009, 0xC7D0000F},
        {"a receipt before the monitor is up",
         [](Dispatcher& t) {
             IopPacketDescriptor* p = Packet(4, 18, 8, 8);
             // Cleared only after the packet has been built, so that the receipt is the first call
             // to find the monitor down.
             Mon().initialized = 0;
             VlxIopx_ReceivePacket(&t.etx_, p);
         },
         0xC7D40014, 0},
        {"a completion before the monitor is up",
         [](Dispatcher& t) {
             IopPacketDescriptor* p = Packet(4, 18, 8, 8);
             Mon().initialized = 0;
             VlxIopx_SendComplete(&t.etx_, p);
         },
         0xC7D40014, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A bug check ends a machine's use, so each case boots its own, named IOP1, IOP2 and so
        // on.
        sim::Machine& iop = OnIop17([&] { c.body(*this); }, "IOP" + std::to_string(++n));
        // Fatal, because the stop cause read next exists only if the machine has stopped.
        ASSERT_TRUE(iop.LastBugCheck().has_value()) << c.name;
        const montest::StopCause cause = montest::StopCauseOf(iop);
        EXPECT_EQ(cause.code, c.code) << c.name;
        if (c.parameter != 0) {
            EXPECT_EQ(cause.parameter, c.parameter) << c.name;
        }
    }
}

// Unlike a receipt or a completion in the same state, a send is refused with a status and the IOP
// keeps running.
TEST_F(Dispatcher, SendingBeforeTheMonitorIsUpIsRefused) {
    sim::Machine& iop = OnIop17([&] {
        IopPacketDescriptor* p = Packet(4, 18, 8, 8);
        Mon().initialized = 0;
        EXPECT_EQ(VlxIopx_SendPacket(p), STATUS_VLX_MON_NOT_INITIALIZED);
        // Set again before the packet is freed, so that only the send sees the monitor down.
        Mon().initialized = 1;
        EXPECT_TRUE(etx_.sent.empty());
        // The refused packet is still the sender's to free.
        VlxIopx_DeallocatePacketResources(p);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
    bool printed = false;
    // The message may stand anywhere among the machine's debug lines, so all of them are searched.
    for (const auto& line : iop.DebugLines()) {
        printed |= line.find("VLXMON: IOPX: Monitor has not been initialized in VlxIopx_SendPacket.") != std::string::npos;
    }
    EXPECT_TRUE(printed);
}

}  // namespace
