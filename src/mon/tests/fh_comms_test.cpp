// The fault handlers' join handshake on a simulated IOP 17 with a test link to IOP 18: the message
// byte for byte, the checks a received kind-6 packet passes, the joining side's answer, and the
// requesting side's reply, refusal and time-out.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "include/checksum.h"
#include "include/fherr.h"
#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "platform/nt/pool.h"
#include "src/mon/fh/fh.h"
#include "src/mon/fh/fhcomms.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/iopx/iopxdg.h"
#include "src/mon/tests/fh_reports.h"
#include "src/mon/tests/fh_saved_decision.h"
#include "src/mon/tests/mon_fixture.h"
#include "src/mon/tests/wire_transport.h"

namespace {

using Bytes = std::vector<UCHAR>;

constexpr FhGeneration kPeerGeneration{0x01C9000011112222ull, 0xABCD0123, 7};
constexpr ULONG kFhTag = PoolTag("Fh__");

Bytes Message(UCHAR type, UCHAR senderNode, const FhGeneration& g, const Bytes& data) {
    Bytes out(kFhCommsMaxBytes);
    out.resize(FhCommsBuildMessage(out.data(), type, senderNode, g, data.data(), static_cast<USHORT>(data.size())));
    return out;
}

Bytes ReplyData(ULONG status, const FhGeneration& g) {
    Bytes d(kFhCommsReplyDataBytes);
    wire::StoreU32(d.data(), status);
    wire::StoreU64(d.data() + 8, g.systemTime);
    wire::StoreU32(d.data() + 16, g.timeStampLow);
    wire::StoreU32(d.data() + 20, g.one);
    return d;
}

FhGeneration GenerationAt(const UCHAR* p) { return {wire::LoadU64(p), wire::LoadU32(p + 8), wire::LoadU32(p + 12)}; }

void Reseal(Bytes& m) { ZeroSumSeal(std::span<UCHAR>(m.data(), m.size()), 0); }

TEST(FhCommsMessage, IsLaidOutByteForByte) {
    const FhGeneration g{0x0807060504030201ull, 0x0C0B0A09, 3};
    Bytes time(8);
    wire::StoreU64(time.data(), 0x1122334455667788ull);
    const Bytes request = Message(FHCOMMS_JOIN_REQUEST, 4, g, time);
    Bytes expected(112, 0);
    const UCHAR head[] = {16, 0, 0, 0, 8, 4, 8, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 3, 0, 0, 0};
    std::memcpy(expected.data() + 4, head, sizeof head);
    std::memcpy(expected.data() + 104, time.data(), 8);
    // 0x12669999 plus every word, the checksum's included, is 0.
    ULONG sum = 0x12669999;
    for (std::size_t i = 4; i < expected.size(); i += 4) sum += wire::LoadU32(&expected[i]);
    wire::StoreU32(expected.data(), 0u - sum);
    EXPECT_EQ(request, expected);
    EXPECT_EQ(FhCommsCheckMessage(request.data(), static_cast<ULONG>(request.size())), 0u);

    const Bytes reply = Message(FHCOMMS_JOIN_REPLY, 5, g, ReplyData(0xC7E60011, kPeerGeneration));
    ASSERT_EQ(reply.size(), 128u);
    EXPECT_EQ(reply[8], FHCOMMS_JOIN_REPLY);
    EXPECT_EQ(reply[9], 5);
    EXPECT_EQ(wire::LoadU16(&reply[10]), 24u);
    EXPECT_EQ(GenerationAt(&reply[16]), g);
    EXPECT_EQ(wire::LoadU32(&reply[104]), 0xC7E60011u);
    EXPECT_EQ(wire::LoadU32(&reply[108]), 0u);
    EXPECT_EQ(GenerationAt(&reply[112]), kPeerGeneration);
    EXPECT_TRUE(ZeroSumValid(reply));
    EXPECT_EQ(FhCommsCheckMessage(reply.data(), static_cast<ULONG>(reply.size())), 0u);
}

class FhComms : public montest::MonFixture {
protected:
    // IOP 17 with its test ports to the CEs and to IOP 18; the analysis takes nothing out, so
    // that the reports the handshake makes are seen as they were made.
    sim::Machine& StartIop17() {
        sim::Machine& iop = BootIop("IOP1", ELEMENT_ID_IOP1);
        OnIop(iop, [this] {
            montest::RegisterCeAndPeerWires(zic_, etx_);
            Fh().testHooks.decideNothing = true;
        });
        return iop;
    }

    // Hands `message` (its first `length` bytes in a buffer of at least that size; all of it when
    // `length` is ~0) to the dispatcher as kind 6 from `node`, at dispatch level as a transport's
    // DPC does.
    void Deliver(const Bytes& message, ULONG node, ULONG length = ~0u) {
        const ULONG bytes = length == ~0u ? static_cast<ULONG>(message.size()) : length;
        IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(
            message.empty() ? 0 : static_cast<ULONG>(message.size()), 0);
        ASSERT_NE(p, nullptr);
        if (!message.empty()) std::memcpy(p->data1.buffer, message.data(), message.size());
        p->header.kind = PACKET_KIND_FH_COMMS;
        p->header.length = bytes;
        p->header.xrn = Xrn{19, 19, 0, 0};
        p->node = node;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        VlxIopx_ReceivePacket(&etx_, p);
        KeLowerIrql(old);
    }

    // The handshake messages the link was given since `from`, their sends completed.
    std::vector<Bytes> TakeSent(std::size_t from = 0) {
        std::vector<Bytes> out;
        for (std::size_t i = from; i < etx_.sent.size(); ++i) {
            IopPacketDescriptor* p = etx_.sent[i];
            EXPECT_EQ(p->node, ELEMENT_ID_IOP2);
            EXPECT_EQ(p->header.kind, PACKET_KIND_FH_COMMS);
            EXPECT_EQ(p->header.xrn.destinationClientId, 19);
            EXPECT_EQ(p->header.xrn.sourceClientId, 19);
            EXPECT_TRUE(p->header.HeaderChecksumValid());
            const auto* b = static_cast<const UCHAR*>(p->data1.buffer);
            out.emplace_back(b, b + p->header.length);
            VlxIopx_SendComplete(&etx_, p);
        }
        etx_.sent.resize(from);
        return out;
    }

    // The data words of the events with `code` in IOP1's System log, in order.
    std::vector<std::vector<ULONG>> EventWords(ULONG code, std::size_t words) {
        std::vector<std::vector<ULONG>> out;
        for (const auto& r : SystemLog("IOP1")) {
            if (r.eventId != code) continue;
            std::vector<ULONG> w;
            for (std::size_t i = 0; i < words && r.data.size() >= 4 * words; ++i) {
                w.push_back(wire::LoadU32(&r.data[r.data.size() - 4 * words + 4 * i]));
            }
            out.push_back(w);
        }
        return out;
    }

    montest::Wire zic_, etx_;
};

// Every check in its order, with what the packet leaves behind: the event's code and node, a
// communication failure on the link to the peer for all but a stranger's packet, nothing sent,
// nothing changed, the descriptor released.
TEST_F(FhComms, AReceivedPacketIsCheckedBeforeAnyFieldIsUsed) {
    const FhGeneration g{};
    const Bytes request = Message(FHCOMMS_JOIN_REQUEST, 5, g, Bytes(8, 0));
    const Bytes reply = Message(FHCOMMS_JOIN_REPLY, 5, g, ReplyData(0, kPeerGeneration));
    struct Case {
        const char* name;
        ULONG node;
        std::function<Bytes()> message;
        ULONG length;  // ~0: the whole message
        ULONG code;
    };
    const std::vector<Case> cases = {
        {"a request from the CEs", 5, [&] { return request; }, ~0u, FHCOMMS_NOT_FROM_PEER},
        {"a request from IOP 19", 19, [&] { return request; }, ~0u, FHCOMMS_NOT_FROM_PEER},
        {"no data1 buffer", 18, [] { return Bytes{}; }, 0, FHCOMMS_NO_HEADER},
        {"103 bytes of a larger buffer", 18, [&] { return request; }, 103, FHCOMMS_NO_HEADER},
        {"a data length beyond the packet", 18,
         [&] {
             Bytes m = request;
             wire::StoreU16(&m[10], 24);
             Reseal(m);
             return m;
         },
         ~0u, FHCOMMS_SHORT},
        {"a request cut after its header", 18, [&] { return request; }, 104, FHCOMMS_SHORT},
        {"a wrong checksum", 18,
         [&] {
             Bytes m = request;
             m[104] ^= 1;
             return m;
         },
         ~0u, FHCOMMS_BAD_CHECKSUM},
        {"version 15", 18,
         [&] {
             Bytes m = request;
             m[4] = 15;
             Reseal(m);
             return m;
         },
         ~0u, FHCOMMS_BAD_VERSION},
        {"type 7", 18,
         [&] {
             Bytes m = request;
             m[8] = 7;
             Reseal(m);
             return m;
         },
         ~0u, FHCOMMS_BAD_TYPE},
        {"a reply with 8 bytes of data", 18,
         [&] { return Message(FHCOMMS_JOIN_REPLY, 5, g, Bytes(8, 0)); }, ~0u, FHCOMMS_SHORT},
        {"a reply nobody waits for", 18, [&] { return reply; }, ~0u, FHCOMMS_REPLY_UNEXPECTED},
    };
    std::vector<std::vector<ULONG>> expectedEvents;
    sim::Machine& iop = StartIop17();
    OnIop(iop, [&] {
        FhState& fh = Fh();
        const FhGeneration before = fh.generation;
        fh.sequences[1].sequence[0] = 9;
        for (const Case& c : cases) {
            const ULONG inUse = montest::DescriptorsInUse();
            const ULONG failures = fh.comms.failures[c.code];
            const ULONG reports = montest::FhReports({FHERR_PROV_COMM_FAIL});
            Deliver(c.message(), c.node, c.length);
            EXPECT_EQ(fh.comms.failures[c.code], failures + 1) << c.name;
            EXPECT_EQ(montest::DescriptorsInUse(), inUse) << c.name;
            EXPECT_TRUE(etx_.sent.empty()) << c.name;
            EXPECT_EQ(fh.generation, before) << c.name;
            EXPECT_EQ(fh.sequences[1].sequence[0], 9u) << c.name;
            EXPECT_FALSE(fh.dpcComms.peerCommsEnabled) << c.name;
            const bool reported = c.code != FHCOMMS_NOT_FROM_PEER;
            EXPECT_EQ(montest::FhReports({FHERR_PROV_COMM_FAIL}), reports + (reported ? 1 : 0)) << c.name;
            if (reported) {
                const FhSubmittedBlock* b = montest::LastFhReport({FHERR_PROV_COMM_FAIL});
                ASSERT_NE(b, nullptr);
                EXPECT_EQ(wire::LoadU16(b->record + 2), fh.iop.peerPathBit) << c.name;
                EXPECT_EQ(b->record[4], 19) << c.name;
                EXPECT_EQ(wire::LoadU32(b->record + 8), static_cast<ULONG>(STATUS_VLX_FH_COMMS_BAD_PACKET)) << c.name;
                EXPECT_EQ(wire::LoadU32(b->record + 12), c.code) << c.name;
            }
            expectedEvents.push_back({c.code, c.node});
        }
    }, sim::kNsPerSec);
    EXPECT_EQ(EventWords(STATUS_VLX_FH_COMMS_BAD_PACKET, 2), expectedEvents);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// The joining side accepts unless it is in service or condemned (in that order): accepted, its
// generation's counter moves one on and is sent back, its sequence records and exchange table are
// cleared and the peer's datagrams are taken; refused, nothing changes and the refusal is posted.
TEST_F(FhComms, TheJoiningIopAnswersOrRefuses) {
    struct Case {
        const char* name;
        ULONG ownState;
        bool condemned;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"joining", IOP_STATE_JOINING, false, 0},
        {"initialised", IOP_STATE_INITIALIZED, false, 0},
        {"active", IOP_STATE_ACTIVE, false, STATUS_VLX_FH_JOIN_REFUSED_ACTIVE},
        {"condemned", IOP_STATE_JOINING, true, STATUS_VLX_FH_JOIN_REFUSED_CONDEMNED},
        {"active and condemned", IOP_STATE_ACTIVE, true, STATUS_VLX_FH_JOIN_REFUSED_ACTIVE},
    };
    sim::Machine& iop = StartIop17();
    OnIop(iop, [&] {
        FhState& fh = Fh();
        for (const Case& c : cases) {
            montest::SetState(ELEMENT_ID_IOP1, c.ownState);
            fh.localIopCondemned = c.condemned ? 1 : 0;
            fh.dpcComms.peerCommsEnabled = false;
            fh.sequences[0].sequence[0] = 4;
            fh.sequences[1].exchangeState = FH_STATE_SYNC;
            fh.dpcComms.table.entries[1].sequence = 12;
            const FhGeneration before = fh.generation;
            const ULONG inUse = montest::DescriptorsInUse();
            const auto messages = iop.pool().StatsFor(kFhTag).outstanding;

            Deliver(Message(FHCOMMS_JOIN_REQUEST, 5, kPeerGeneration, Bytes(8, 0)), ELEMENT_ID_IOP2);
            const std::vector<Bytes> sent = TakeSent();
            ASSERT_EQ(sent.size(), 1u) << c.name;
            const Bytes& r = sent[0];
            ASSERT_EQ(FhCommsCheckMessage(r.data(), static_cast<ULONG>(r.size())), 0u) << c.name;
            EXPECT_EQ(r.size(), 128u) << c.name;
            EXPECT_EQ(r[8], FHCOMMS_JOIN_REPLY) << c.name;
            EXPECT_EQ(r[9], 4) << c.name;
            EXPECT_EQ(wire::LoadU32(&r[104]), static_cast<ULONG>(c.status)) << c.name;
            EXPECT_EQ(GenerationAt(&r[16]), fh.generation) << c.name;
            const bool accepted = c.status == 0;
            if (accepted) {
                EXPECT_EQ(fh.generation, (FhGeneration{before.systemTime, before.timeStampLow, before.one + 1})) << c.name;
                EXPECT_EQ(GenerationAt(&r[112]), fh.generation) << c.name;
            } else {
                EXPECT_EQ(fh.generation, before) << c.name;
                EXPECT_EQ(GenerationAt(&r[112]), FhGeneration{}) << c.name;
            }
            EXPECT_EQ(fh.sequences[0].sequence[0], accepted ? 0u : 4u) << c.name;
            EXPECT_EQ(fh.sequences[1].exchangeState, accepted ? 0u : FH_STATE_SYNC) << c.name;
            EXPECT_EQ(fh.dpcComms.table.entries[1].sequence, accepted ? 0u : 12u) << c.name;
            EXPECT_EQ(fh.dpcComms.peerCommsEnabled, accepted) << c.name;
            // The completed send returned the descriptor and the message.
            EXPECT_EQ(montest::DescriptorsInUse(), inUse) << c.name;
            EXPECT_EQ(iop.pool().StatsFor(kFhTag).outstanding, messages) << c.name;
        }
        fh.localIopCondemned = 0;
    }, sim::kNsPerSec);
    EXPECT_EQ(EventWords(STATUS_VLX_FH_JOIN_REFUSED_ACTIVE, 0).size(), 2u);
    EXPECT_EQ(EventWords(STATUS_VLX_FH_JOIN_REFUSED_CONDEMNED, 0).size(), 1u);
    EXPECT_TRUE(EventWords(STATUS_VLX_FH_COMMS_BAD_PACKET, 0).empty());
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// A join request taken while a datagram exchange is open: the exchange ends (its decision carried
// out on the local results) before the generation changes, so that no datagram of the old
// generation is left waiting to be sent again, which would find itself stale and stop the IOP.
TEST_F(FhComms, AJoinDuringADatagramExchangeEndsTheExchangeFirst) {
    sim::Machine& iop = StartIop17();
    // A datagram service whose sends leave: the callout then waits for its retransmission.
    DatagramDriverRegistration dgs{};
    OnIop(iop, [&] {
        dgs.driverKind = DATAGRAM_DRIVER_KIND_DGS;
        dgs.driverContext = &dgs;
        dgs.version.elementId = ELEMENT_ID_IOP1;
        dgs.version.componentId = COMPONENT_ID_DGS;
        dgs.version.version = VersionStamp::Product(4, 0, 14);
        dgs.smRequest = [](PVOID, IopPacketDescriptor*) -> NTSTATUS { return STATUS_SUCCESS; };
        dgs.entries[0] = DatagramEntry{1, ELEMENT_ID_IOP2, DATAGRAM_MODE_BROADCAST,
                                       [](PVOID, ULONG, ULONG, ULONG, const void*, ULONG) -> NTSTATUS { return STATUS_SUCCESS; }};
        ASSERT_EQ(VlxIopx_RegisterDatagramDriver(&dgs), STATUS_SUCCESS);
    });
    OnIop(iop, [&] {
        FhState& fh = Fh();
        montest::SetState(ELEMENT_ID_IOP1, IOP_STATE_JOINING);
        fh.dpcComms.peerCommsEnabled = true;
        KIRQL old;
        KeAcquireSpinLock(&fh.lock, &old);
        FhEventContext& ctx = *fh.current;
        montest::SaveDecisionWithEveryElementActive(ctx);
        FhDpcCommsStart(ctx);
        const bool opened = fh.dpcComms.exchange != nullptr && fh.dpcComms.waiting != nullptr;
        KeReleaseSpinLock(&fh.lock, old);
        ASSERT_TRUE(opened);
        const FhGeneration before = fh.generation;

        Deliver(Message(FHCOMMS_JOIN_REQUEST, 5, kPeerGeneration, Bytes(8, 0)), ELEMENT_ID_IOP2);
        TakeSent();
        EXPECT_EQ(fh.generation, (FhGeneration{before.systemTime, before.timeStampLow, before.one + 1}));
        EXPECT_EQ(fh.dpcComms.exchange, nullptr);
        EXPECT_EQ(fh.dpcComms.waiting, nullptr);
        EXPECT_TRUE(fh.dpcComms.peerCommsEnabled);
    }, sim::kNsPerSec);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// The requesting side: the request it sends, then by what comes back within "JOIN WAIT TMO"
// (5 s): an acceptance adopted, a refusal returned, nothing at all a time-out after which a late
// reply is a communication failure; a request that cannot be sent is returned at once. Every
// outcome but the acceptance is posted as a failed join.
TEST_F(FhComms, TheRequesterTakesTheReplyARefusalOrTimesOut) {
    struct Case {
        const char* name;
        ULONG joiningIopId;
        int replyAfterMs;  // -1: none
        NTSTATUS replyStatus;
        NTSTATUS result;
        sim::TimeNs waitedNs;  // how long the join took
    };
    const Case cases[] = {
        {"accepted", ELEMENT_ID_IOP2, 20, 0, STATUS_SUCCESS, 20 * sim::kNsPerMs},
        {"refused", ELEMENT_ID_IOP2, 20, STATUS_VLX_FH_JOIN_REFUSED_ACTIVE, STATUS_VLX_FH_JOIN_REFUSED_ACTIVE,
         20 * sim::kNsPerMs},
        {"no reply", ELEMENT_ID_IOP2, -1, 0, STATUS_VLX_FH_JOIN_TIMEOUT, 5000 * sim::kNsPerMs},
        {"a late reply", ELEMENT_ID_IOP2, 5100, 0, STATUS_VLX_FH_JOIN_TIMEOUT, 5000 * sim::kNsPerMs},
        {"no route", ELEMENT_ID_IOP3, -1, 0, STATUS_VLX_IOPX_NO_ROUTE, 0},
    };
    sim::Machine& iop = StartIop17();
    const auto messages = iop.pool().StatsFor(kFhTag).outstanding;
    std::vector<std::vector<ULONG>> failedJoins;
    std::vector<std::vector<ULONG>> sendFailures;
    for (const Case& c : cases) {
        FhGeneration before{};
        NTSTATUS result = 0xFFFFFFFF;
        sim::TimeNs started = 0, ended = 0;
        Bytes request;
        OnIop(iop, [&] {
            FhState& fh = Fh();
            fh.generation.one = 1;
            fh.dpcComms.peerCommsEnabled = false;
            fh.sequences[0].sequence[0] = 4;
            before = fh.generation;
        }, sim::kNsPerMs);
        Spawn(iop, 8, [&] {
            started = Now();
            result = FhCommsJoinPeer(c.joiningIopId);
            ended = Now();
        });
        if (c.replyAfterMs >= 0) {
            Spawn(iop, 8, [&] {
                montest::Wait(static_cast<ULONG>(c.replyAfterMs));
                const std::vector<Bytes> sent = TakeSent();
                ASSERT_EQ(sent.size(), 1u) << c.name;
                request = sent[0];
                const Bytes data = ReplyData(static_cast<ULONG>(c.replyStatus), kPeerGeneration);
                Deliver(Message(FHCOMMS_JOIN_REPLY, 5, kPeerGeneration, data), ELEMENT_ID_IOP2);
            });
        }
        RunFor(6 * sim::kNsPerSec);
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_GE(ended - started, c.waitedNs) << c.name;
        EXPECT_LT(ended - started, c.waitedNs + 10 * sim::kNsPerMs) << c.name;
        OnIop(iop, [&] {
            FhState& fh = Fh();
            const std::vector<Bytes> left = TakeSent();
            if (request.empty() && !left.empty()) request = left[0];
            const bool adopted = c.result == STATUS_SUCCESS;
            EXPECT_EQ(fh.generation, adopted ? kPeerGeneration : before) << c.name;
            // Cleared only by an adopted generation (a late reply's report moves them on).
            EXPECT_EQ(fh.sequences[0].sequence[0] == 0, adopted) << c.name;
            EXPECT_EQ(fh.dpcComms.peerCommsEnabled, adopted) << c.name;
            EXPECT_EQ(fh.comms.joinInProgress, 0) << c.name;
            EXPECT_EQ(fh.comms.replyReceived, 0) << c.name;
            EXPECT_EQ(fh.comms.failures[FHCOMMS_REPLY_UNEXPECTED], c.replyAfterMs > 5000 ? 1u : 0u) << c.name;
            fh.comms.failures[FHCOMMS_REPLY_UNEXPECTED] = 0;
        }, sim::kNsPerMs);
        if (c.joiningIopId == ELEMENT_ID_IOP2) {
            // The request as it went: type 8 with this IOP's node, generation and system time.
            ASSERT_EQ(request.size(), 112u) << c.name;
            EXPECT_EQ(FhCommsCheckMessage(request.data(), 112), 0u) << c.name;
            EXPECT_EQ(request[8], FHCOMMS_JOIN_REQUEST) << c.name;
            EXPECT_EQ(request[9], 4) << c.name;
            EXPECT_EQ(GenerationAt(&request[16]), before) << c.name;
            EXPECT_NE(wire::LoadU64(&request[104]), 0u) << c.name;
        }
        if (c.result == STATUS_VLX_IOPX_NO_ROUTE) {
            sendFailures.push_back({static_cast<ULONG>(c.result)});
        }
        if (c.result != STATUS_SUCCESS && c.result != STATUS_VLX_IOPX_NO_ROUTE) {
            const ULONG named = c.result == STATUS_VLX_FH_JOIN_TIMEOUT ? ELEMENT_ID_IOP1 : c.joiningIopId;
            failedJoins.push_back({static_cast<ULONG>(c.result), named});
        }
    }
    EXPECT_EQ(iop.pool().StatsFor(kFhTag).outstanding, messages);  // every request went back
    EXPECT_EQ(EventWords(STATUS_VLX_FH_JOIN_FAILED, 2), failedJoins);
    EXPECT_EQ(EventWords(STATUS_VLX_FH_JOIN_SEND_FAILED, 1), sendFailures);
    EXPECT_EQ(EventWords(STATUS_VLX_FH_COMMS_BAD_PACKET, 2),
              (std::vector<std::vector<ULONG>>{{FHCOMMS_REPLY_UNEXPECTED, ELEMENT_ID_IOP2}}));
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// No memory for the reply stops the IOP as the fault handler's own failure.
TEST_F(FhComms, NoMemoryForAHandshakeMessageStopsTheIop) {
    sim::Machine& iop = StartIop17();
    OnIop(iop, [&] {
        montest::SetState(ELEMENT_ID_IOP1, IOP_STATE_JOINING);
        iop.pool().FailNext(1, kFhTag);
        Deliver(Message(FHCOMMS_JOIN_REQUEST, 5, kPeerGeneration, Bytes(8, 0)), ELEMENT_ID_IOP2);
    }, sim::kNsPerSec);
    const montest::StopCause cause = montest::StopCauseOf(iop);
    EXPECT_EQ(cause.code, static_cast<ULONG>(STATUS_VLX_NO_MEMORY));
    EXPECT_EQ(cause.component, kFhComponentId);
}

}  // namespace
