// The transport's own CE control messages as the IOPs' ends read them: the send by DMA by code and
// body size, the counter and credit-statistics requests by request word, the time stamps of the
// timer, and the shutdown notice with and without its send completing.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>

#include "include/ce_control.h"
#include "include/wire.h"
#include "src/cex/tests/cex_fixture.h"
#include "src/cex/tests/cex_receive_support.h"

namespace {

using namespace cextest;

// A CE control message as an IOP's card took it from the CE's data stream.
struct Ctl {
    PacketHeader header;
    std::vector<std::uint8_t> body;  // header.length bytes
    ULONG Code() const { return wire::LoadU32(body.data() + 4); }
    ULONG Word(std::size_t offset) const { return wire::LoadU32(body.data() + offset); }
};

std::optional<Ctl> AsCtl(const std::vector<std::uint8_t>& m) {
    if (m.size() < 4 + PacketHeader::kSize + 8) return std::nullopt;
    Ctl c;
    PacketHeader::Decode(std::span<const std::uint8_t>(m.data() + 4, PacketHeader::kSize), &c.header);
    if (c.header.kind != PACKET_KIND_CE_CONTROL || 4 + PacketHeader::kSize + c.header.length > m.size()) return std::nullopt;
    c.body.assign(m.begin() + 4 + PacketHeader::kSize, m.begin() + 4 + PacketHeader::kSize + c.header.length);
    return c;
}

class CexCtlMsg : public CexIopEnds {
protected:
    // The CE control messages IOP i took from its data stream since the last call (the quantum's
    // statistics packets left out).
    std::vector<Ctl> CtlAt(int i) {
        std::vector<Ctl> out;
        for (const std::vector<std::uint8_t>& m : ReceivedAt(i)) {
            auto c = AsCtl(m);
            if (c && !(c->Code() == CE_CONTROL_QUANTUM_CONTROL && c->header.xrn.destinationClientId == 38)) {
                out.push_back(std::move(*c));
            }
        }
        return out;
    }
    // Until each IOP has `n` more CE control messages; what they got, IOP1's (both agree).
    std::vector<Ctl> AtBoth(std::size_t n) {
        std::vector<Ctl> got[3];
        EXPECT_TRUE(RunUntil([&] {
            for (int i = 1; i <= 2; ++i) {
                for (Ctl& c : CtlAt(i)) got[i].push_back(std::move(c));
            }
            return got[1].size() >= n && got[2].size() >= n;
        }));
        EXPECT_EQ(got[1].size(), got[2].size());
        for (std::size_t k = 0; k < got[1].size() && k < got[2].size(); ++k) EXPECT_EQ(got[1][k].body, got[2][k].body);
        return got[1];
    }
    // The priority messages IOP i holds of `code`.
    std::vector<std::vector<std::uint8_t>> PriorityAt(int i, ULONG code) {
        std::vector<std::vector<std::uint8_t>> out;
        On(iop_[i], [&] {
            std::vector<std::uint8_t> b(1024);
            ULONG length = 0;
            while (ZicApiReadPriorityMessage(&iop_[i].adapter, b.data(), 1024, &length) == STATUS_SUCCESS) {
                if (wire::LoadU32(b.data() + 4) == PACKET_KIND_CE_CONTROL && wire::LoadU32(b.data() + 44) == code) {
                    out.emplace_back(b.begin(), b.begin() + 4 + length);
                }
            }
        });
        return out;
    }
    // A request of `code` from IOP `iop` on its data stream (it reaches the CE's port `iop`).
    void Request(int iop, ULONG code, ULONG request) {
        SendData(iop, {ControlFrame(6, ControlBody(code, {request}, 12, true))});
    }
};

// Every code the transport sends by DMA, with its body size: kind 5 to the SCP unless the header
// names another client, from client 27, a control sequence that is never 0 and grows, and a body
// checksum over exactly the code's size; the descriptor goes back to the pool once sent.
TEST_F(CexCtlMsg, DmaMessagesByCodeAndSize) {
    BuildCex(CEX_MODE_ORDINARY);
    struct Row {
        ULONG code, size;
        UCHAR destination;  // 0: left to the transport
    };
    const Row rows[] = {{2, 12, 0}, {49, 24, 0}, {56, 8, 0}, {60, 176, 0}, {62, 468, 0}, {49, 24, 17}};
    ULONG lastSequence = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        const ULONG released = Counter("internalPDDeallocs");
        OnCe([&] {
            CexPacketDescriptor* pd = CexTakeInternalPD();
            ASSERT_NE(pd, nullptr);
            for (ULONG i = 8; i < r.size; ++i) pd->Transaction[i] = static_cast<UCHAR>(i);
            wire::StoreU32(pd->Transaction + 4, r.code);
            PacketHeader h = CexGetPacketHeader(pd);
            h.xrn.destinationClientId = r.destination;
            CexSetPacketHeader(pd, h);
            pd->SendState = CEX_SEND_ALL_ACTIVE;
            CexSendCeControlMessageByDma(pd, r.size);
        });
        const std::vector<Ctl> got = AtBoth(1);
        ASSERT_EQ(got.size(), 1u);
        const Ctl& c = got[0];
        EXPECT_EQ(c.header.length, r.size);
        EXPECT_TRUE(c.header.HeaderChecksumValid());
        EXPECT_EQ(c.header.xrn.destinationClientId, r.destination != 0 ? r.destination : 25u);
        EXPECT_EQ(c.header.xrn.sourceClientId, CEX_CONTROL_CLIENT);
        EXPECT_EQ(c.header.xrn.middle, 0u);
        EXPECT_GT(c.header.xrn.sequence, lastSequence);
        lastSequence = c.header.xrn.sequence;
        EXPECT_EQ(c.Code(), r.code);
        EXPECT_NE(c.Word(0), 0u);
        EXPECT_TRUE(ControlMessageChecksumValid(c.body));
        if (r.size > 8) {
            EXPECT_EQ(c.body[r.size - 1], static_cast<UCHAR>(r.size - 1));
        }
        EXPECT_TRUE(RunUntil([&] { return Counter("internalPDDeallocs") == released + 1; }));
    }
    EXPECT_TRUE(Ce().IsRunning());
}

// Code 59 by request word, each from the IOP on one port: 1 and 3 clear their blocks, 2 answers by
// DMA with code 60 naming the asking IOP and the general block in its order, 4 answers that port
// alone with code 63 as a priority message carrying the packet-path block, and anything else does
// nothing. The words are what a known run did: two registrations, one refused, three descriptors
// taken and one given back, one send on a DMA chain and its interrupt, the receive passes, and
// the requests themselves.
TEST_F(CexCtlMsg, CounterRequestsByRequestWord) {
    BuildCex(CEX_MODE_ORDINARY);
    OnCe([] {
        TestClient* a = NewTestClient();
        TestClient* b = NewTestClient();
        ASSERT_EQ(VlxCex_RegisterClient(10, 0, [](ULONG) {}, 0, &a->receiveList, &a->receiveLock, [](ULONG) {}, 0,
                                        &a->sendList, &a->sendLock), STATUS_SUCCESS);
        ASSERT_EQ(VlxCex_RegisterClient(11, 0, [](ULONG) {}, 0, &b->receiveList, &b->receiveLock, [](ULONG) {}, 0,
                                        &b->sendList, &b->sendLock), STATUS_SUCCESS);
        EXPECT_NE(VlxCex_RegisterClient(10, 0, [](ULONG) {}, 0, &a->receiveList, &a->receiveLock, [](ULONG) {}, 0,
                                        &a->sendList, &a->sendLock), STATUS_SUCCESS);
        CexPacketDescriptor* pds[3];
        for (CexPacketDescriptor*& pd : pds) pd = VlxCex_AllocatePacketDescriptor();
        VlxCex_DeallocatePacketDescriptor(pds[0]);
        // One one-way message of client 10 on a send DMA chain.
        auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 64, PoolTag("CxTs")));
        PacketHeader h;
        h.kind = PACKET_KIND_TRANSACTION;
        h.length = 36 + 16;
        h.xrn = Xrn{14, 10, 0, 1};
        h.routingWord.value = ROUTING_ONE_WAY;
        CexSetPacketHeader(pds[1], h);
        TransactionHeader th;
        th.data1Length = 16;
        CexSetTransactionHeader(pds[1], th);
        pds[1]->Buffers[CEX_REQUEST_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(buffer), 64, {0, 0}};
        ASSERT_EQ(VlxCex_SendPacket(pds[1]), STATUS_SUCCESS);
    });
    ASSERT_TRUE(RunUntil([&] { return Counter("sendDmaChainDeallocs") == 1; }));
    ReceivedAt(1);
    ReceivedAt(2);
    // Indexes in the blocks' order.
    constexpr ULONG kRegistrations = 0, kRegistrationFailures = 1, kSends = 2, kPdAllocs = 6, kPdDeallocs = 7;
    constexpr ULONG kNormalCeControlMsgs = CEXP_rcvNormalPriorityCeControlMsgs;

    // 2 from each port: the IOP id is the asking port's.
    for (int iop = 1; iop <= 2; ++iop) {
        SCOPED_TRACE(iop);
        Request(iop, 59, 2);
        const std::vector<Ctl> got = AtBoth(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].Code(), 60u);
        ASSERT_EQ(got[0].body.size(), 176u);
        EXPECT_EQ(got[0].Word(8), iop == 1 ? 17u : 18u);
        EXPECT_EQ(got[0].Word(12 + 4 * kRegistrations), 2u);
        EXPECT_EQ(got[0].Word(12 + 4 * kRegistrationFailures), 1u);
        EXPECT_EQ(got[0].Word(12 + 4 * kSends), 1u);
        EXPECT_EQ(got[0].Word(12 + 4 * kPdAllocs), 3u);
        EXPECT_EQ(got[0].Word(12 + 4 * kPdDeallocs), 1u);
    }
    // 4: the packet-path block, to IOP2 alone.
    Request(2, 59, 4);
    ASSERT_TRUE(RunUntil([&] { return Counter("sendHighPriorityCeControlPktsSent") == 1; }));
    RunQuanta();
    EXPECT_TRUE(PriorityAt(1, 63).empty());
    std::vector<std::vector<std::uint8_t>> divergent = PriorityAt(2, 63);
    ASSERT_EQ(divergent.size(), 1u);
    const std::optional<Ctl> c63 = AsCtl(divergent[0]);
    ASSERT_TRUE(c63.has_value());
    EXPECT_EQ(c63->body.size(), 380u);
    EXPECT_TRUE(ControlMessageChecksumValid(c63->body));
    EXPECT_EQ(c63->Word(8 + 4 * kNormalCeControlMsgs), 3u);  // the three requests so far
    EXPECT_EQ(c63->Word(8 + 4 * CEXP_rcvRemoveIopRequests), 0u);
    EXPECT_EQ(c63->Word(8 + 4 * CEXP_sendNormalPriorityCeControlPktsSent), 2u);
    EXPECT_EQ(c63->Word(8 + 4 * CEXP_sendDmaChainAllocs), 1u);  // the client's send alone
    EXPECT_EQ(c63->Word(8 + 4 * CEXP_sendDmaChainDeallocs), 1u);
    EXPECT_GE(c63->Word(8 + 4 * CEXP_isrSendDmaDoneInterrupts), 3u);  // its send and the two answers'
    EXPECT_GE(c63->Word(8 + 4 * CEXP_rcvProcessingDpcRuns), 3u);

    // 1 and 3 clear; 5 and an unknown word do nothing.
    struct Row {
        ULONG request;
        bool generalCleared, packetCleared;
    };
    for (const Row& r : {Row{5, false, false}, Row{0x10001, false, false}, Row{1, true, false}, Row{3, false, true}}) {
        SCOPED_TRACE(r.request);
        const ULONG registrations = Counter("apiClientRegistrations");
        const ULONG sent = Counter("sendNormalPriorityCeControlPktsSent");
        const ULONG requests = Counter("rcvNormalPriorityCeControlMsgs");
        Request(1, 59, r.request);
        ASSERT_TRUE(RunUntil([&] { return Counter("rcvNormalPriorityCeControlMsgs") != requests; }));
        RunQuanta();
        EXPECT_TRUE(CtlAt(1).empty());
        EXPECT_TRUE(PriorityAt(1, 63).empty());
        EXPECT_EQ(Counter("apiClientRegistrations"), r.generalCleared ? 0u : registrations);
        EXPECT_EQ(Counter("sendNormalPriorityCeControlPktsSent"), r.packetCleared ? 0u : sent);
        if (r.packetCleared) {
            EXPECT_EQ(Counter("rcvNormalPriorityCeControlMsgs"), 0u);
        }
    }
    EXPECT_TRUE(Ce().IsRunning());
}

// Code 61 through the receive queue: 2 answers by DMA with code 62, the asking IOP's id and the
// three records' 38 words (SCSI, Ethernet, other) as they stand after a known run of charges; 1
// clears the counts of use, each tier's lowest count starting again from the count now, and keeps
// the limits, counts and grants; other words do nothing.
TEST_F(CexCtlMsg, CreditStatisticsRequests) {
    BuildCex(CEX_MODE_ORDINARY);
    std::vector<ULONG> expected;
    auto snapshot = [&] {
        OnCe([&] {
            expected.clear();
            ULONG words[CEX_CREDIT_STAT_WORDS];
            for (ULONG c = 0; c < CEX_CREDIT_CLASSES; ++c) {
                CexCreditStatistics(static_cast<CexCreditClass>(c), words);
                expected.insert(expected.end(), words, words + CEX_CREDIT_STAT_WORDS);
            }
        });
    };
    OnCe([] {
        CexState& s = CexS();
        s.StartupComplete = 1;
        std::vector<std::uint8_t> block(CEX_CREDIT_BLOCK_BYTES, 0);
        for (ULONG c = 0; c < 3; ++c) {
            for (ULONG t = 0; t < 3; ++t) {
                wire::StoreU32(block.data() + 24 * c + 4 * t, 512u << (2 * t));
                wire::StoreU32(block.data() + 24 * c + 12 + 4 * t, 5 + c);
            }
        }
        CexActivatePortCredit(1, block.data());
        CexActivatePortCredit(2, block.data());
        // Two small sends of the SCSI class and one of the Ethernet class.
        for (UCHAR client : {UCHAR{13}, UCHAR{13}, UCHAR{11}}) {
            CexPacketDescriptor* pd = VlxCex_AllocatePacketDescriptor();
            PacketHeader h;
            h.kind = PACKET_KIND_TRANSACTION;
            h.length = 100;
            h.xrn = Xrn{14, client, 0, 1};
            CexSetPacketHeader(pd, h);
            pd->SendState = CEX_SEND_ALL_ACTIVE;
            EXPECT_EQ(CexChargeCredit(pd), 1);
            VlxCex_DeallocatePacketDescriptor(pd);
        }
    });
    snapshot();
    ASSERT_EQ(expected.size(), 114u);
    EXPECT_EQ(expected[1], 3u);   // SCSI, port 1, tier 1: count
    EXPECT_EQ(expected[2], 2u);   // charged
    EXPECT_EQ(expected[4], 3u);   // lowest
    EXPECT_EQ(expected[38 + 2], 1u);

    for (int iop = 1; iop <= 2; ++iop) {
        SCOPED_TRACE(iop);
        Request(iop, 61, 2);
        const std::vector<Ctl> got = AtBoth(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].Code(), 62u);
        ASSERT_EQ(got[0].body.size(), 468u);
        EXPECT_EQ(got[0].Word(8), iop == 1 ? 17u : 18u);
        for (ULONG i = 0; i < 114; ++i) EXPECT_EQ(got[0].Word(12 + 4 * i), expected[i]) << i;
    }

    for (ULONG other : {0u, 3u, 0x80000001u}) {
        const ULONG requests = Counter("rcvNormalPriorityCeControlMsgs");
        Request(1, 61, other);
        ASSERT_TRUE(RunUntil([&] { return Counter("rcvNormalPriorityCeControlMsgs") != requests; }));
    }
    RunQuanta();
    EXPECT_TRUE(CtlAt(1).empty());

    Request(1, 61, 1);
    Request(1, 61, 2);
    const std::vector<Ctl> got = AtBoth(1);
    ASSERT_EQ(got.size(), 1u);
    for (ULONG c = 0; c < 3; ++c) {
        for (ULONG p = 0; p < 2; ++p) {
            for (ULONG t = 0; t < 3; ++t) {
                const ULONG at = 12 + 4 * (38 * c + 19 * p + 6 * t);
                const ULONG before = 38 * c + 19 * p + 6 * t;
                EXPECT_EQ(got[0].Word(at), expected[before]);           // size limit
                EXPECT_EQ(got[0].Word(at + 4), expected[before + 1]);   // count
                EXPECT_EQ(got[0].Word(at + 8), 0u);                     // charged
                EXPECT_EQ(got[0].Word(at + 12), 0u);                    // refused
                EXPECT_EQ(got[0].Word(at + 16), expected[before + 1]);  // lowest: the count now
                EXPECT_EQ(got[0].Word(at + 20), expected[before + 5]);  // granted
            }
            EXPECT_EQ(got[0].Word(12 + 4 * (38 * c + 19 * p + 18)), 0u);  // requests
        }
    }
    EXPECT_TRUE(Ce().IsRunning());
}

// The timer's time stamps over three minutes: six code-49 messages at both IOPs, their system
// times 30 seconds apart, local time beside them; a run that finds no internal descriptor sends
// nothing that time, and the timer still runs again.
TEST_F(CexCtlMsg, TimeStampsEveryInterval) {
    BuildCex(CEX_MODE_ORDINARY);
    StartUpServices();
    RunFor(3 * 60 * sim::kNsPerSec + 500 * sim::kNsPerMs);  // the span is the point: six intervals
    const std::vector<Ctl> got = AtBoth(6);
    ASSERT_EQ(got.size(), 6u);
    for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].Code(), 49u);
        EXPECT_EQ(got[k].body.size(), 24u);
        EXPECT_TRUE(ControlMessageChecksumValid(got[k].body));
        const auto system = static_cast<LONGLONG>(wire::LoadU64(got[k].body.data() + 8));
        const auto local = static_cast<LONGLONG>(wire::LoadU64(got[k].body.data() + 16));
        EXPECT_NE(system, 0);
        EXPECT_NE(local, 0);
        if (k == 0) continue;
        const LONGLONG apart = system - static_cast<LONGLONG>(wire::LoadU64(got[k - 1].body.data() + 8));
        // The system time moves by clock ticks: within one of the interval.
        EXPECT_GT(apart, 30LL * 10000000 - 20 * 10000);
        EXPECT_LT(apart, 30LL * 10000000 + 20 * 10000);
    }
    EXPECT_EQ(Counter("processTimeStampDpcRuns"), 6u);
    EXPECT_EQ(Counter("timeStampMsgsSent"), 6u);

    // Every internal descriptor taken over the next run: skipped, and the one after is sent.
    std::vector<CexPacketDescriptor*> held;
    OnCe([&] {
        while (CexPacketDescriptor* pd = CexTakeInternalPD()) held.push_back(pd);
    });
    RunFor(30 * sim::kNsPerSec);  // the span is the point: one interval
    EXPECT_EQ(Counter("processTimeStampDpcRuns"), 7u);
    EXPECT_EQ(Counter("timeStampMsgsSent"), 6u);
    EXPECT_TRUE(CtlAt(1).empty());
    OnCe([&] {
        for (CexPacketDescriptor* pd : held) CexReleaseInternalPD(pd);
    });
    RunFor(30 * sim::kNsPerSec);  // the span is the point: one interval
    EXPECT_EQ(AtBoth(1).size(), 1u);
    EXPECT_EQ(Counter("timeStampMsgsSent"), 7u);
}

// The shutdown notice: with Debug bit 30 the loss-of-communication interrupt goes off first; the
// sweep state becomes 1; code 2 with reason 2 goes to both IOPs and the routine returns as soon
// as its send is done, or after ShutdownWaitTime when the send is held back.
struct ShutdownRow {
    bool debugBit30;
    bool heldBack;
};

class CexShutdown : public CexCtlMsg, public testing::WithParamInterface<ShutdownRow> {};

TEST_P(CexShutdown, TheNoticeWaitsForItsSend) {
    const ShutdownRow r = GetParam();
    BuildCex(CEX_MODE_ORDINARY, true, [&](CexParameters& p) {
        if (r.debugBit30) p.Debug |= 1u << 30;
    });
    OnCe([] { ZicApiEnableInterrupts(&CexAdapter(), 0x800000); });
    sim::TimeNs took = 0;
    ULONG mask = 0;
    OnCe([&] {
        CexState& s = CexS();
        if (r.heldBack) InterlockedOr(&s.InFlight, CEX_INFLIGHT_HELD);
        const sim::TimeNs t0 = Now();
        CexShutdownNotification();
        took = Now() - t0;
        mask = ZicApiGetInterruptMask(&CexAdapter());
        EXPECT_EQ(s.Params.MemorySweepState, 1u);
        EXPECT_EQ(s.ShutdownAnnounced, r.heldBack ? 1u : 0u);
    });
    EXPECT_EQ((mask & 0x800000) == 0, r.debugBit30);
    if (r.heldBack) {
        EXPECT_GE(took, 2000 * sim::kNsPerMs);
        EXPECT_LT(took, 2050 * sim::kNsPerMs);
        RunQuanta();
        EXPECT_TRUE(CtlAt(1).empty());
        return;
    }
    EXPECT_LT(took, 50 * sim::kNsPerMs);
    const std::vector<Ctl> got = AtBoth(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Code(), 2u);
    EXPECT_EQ(got[0].body.size(), 12u);
    EXPECT_EQ(got[0].Word(8), 2u);
    EXPECT_TRUE(ControlMessageChecksumValid(got[0].body));
    EXPECT_TRUE(Ce().IsRunning());
}

INSTANTIATE_TEST_SUITE_P(Cases, CexShutdown,
                         testing::Values(ShutdownRow{false, false}, ShutdownRow{true, false}, ShutdownRow{false, true}));

}  // namespace
