// Credit flow control and tack lists against scripted IOP ends: the check and charge of a send by
// size, tier and port; credit requests on the wire and their throttle; returns, grants and
// activation; the statistics words; the tack lists the IOPs' synchronisation layer reads.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "include/celink.h"
#include "include/tack_list.h"
#include "include/wire.h"
#include "src/cex/tests/cex_fixture.h"
#include "src/cex/tests/cex_receive_support.h"

namespace {

using namespace cextest;

constexpr ULONG kLimits[3] = {512, 4096, 65536};

struct Client {
    TestClient lists;
    UCHAR message[256];
    UCHAR responseMessage[256];
    UCHAR data[8192];
    UCHAR responseData[8192];
};
void Nothing(ULONG) {}

// A 72-byte block with the same limits for every class and the given counts (tiers 1-3).
std::vector<std::uint8_t> Block(const ULONG (&counts)[3][3]) {
    std::vector<std::uint8_t> b(CEX_CREDIT_BLOCK_BYTES, 0);
    for (ULONG c = 0; c < 3; ++c) {
        for (ULONG t = 0; t < 3; ++t) {
            wire::StoreU32(b.data() + 24 * c + 4 * t, kLimits[t]);
            wire::StoreU32(b.data() + 24 * c + 12 + 4 * t, counts[c][t]);
        }
    }
    return b;
}

// A descriptor of client `id`: kind 1 with data1/data2 and a response data buffer, or another
// kind of `length` bytes.
CexPacketDescriptor* Packet(Client* c, UCHAR id, ULONG kind, ULONG data1, ULONG data2, ULONG responseData,
                            ULONG sendState = CEX_SEND_ALL_ACTIVE) {
    CexPacketDescriptor* pd = VlxCex_AllocatePacketDescriptor();
    PacketHeader h;
    h.kind = kind;
    h.length = kind == PACKET_KIND_TRANSACTION ? 36 + data1 + data2 : data1;
    h.xrn = Xrn{14, id, 0, 1};
    CexSetPacketHeader(pd, h);
    TransactionHeader t;
    t.data1Length = kind == PACKET_KIND_TRANSACTION ? data1 : 0;
    t.data2Length = data2;
    CexSetTransactionHeader(pd, t);
    pd->Buffers[CEX_REQUEST_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->message), 256, {0, 0}};
    pd->Buffers[CEX_REQUEST_DATA] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->data), 8192, {0, 0}};
    pd->Buffers[CEX_RESPONSE_DATA] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->responseData), responseData, {0, 0}};
    pd->SendState = sendState;
    return pd;
}

class CexCredit : public CexIopEnds {
protected:
    // Every message of `kind` IOP i received since the last call.
    std::vector<std::vector<std::uint8_t>> OfKind(int i, ULONG kind) {
        std::vector<std::vector<std::uint8_t>> out;
        for (std::vector<std::uint8_t>& m : ReceivedAt(i)) {
            if (m.size() >= 40 && wire::LoadU32(m.data() + 4) == kind) out.push_back(std::move(m));
        }
        return out;
    }
    // Fresh credit state with both ports activated from `port1` and `port2`, the start-up done.
    static void Fresh(const ULONG (&port1)[3][3], const ULONG (&port2)[3][3]) {
        CexState& s = CexS();
        for (CexCreditRecord& r : s.Credit) r = CexCreditRecord{};
        s.CreditThrottle = 0;
        s.StartupComplete = 1;
        CexActivatePortCredit(1, Block(port1).data());
        CexActivatePortCredit(2, Block(port2).data());
    }
    // Fresh credit state with five credits of every class and tier on both ports.
    static void FreshFiveOfEach() {
        const ULONG counts[3][3] = {{5, 5, 5}, {5, 5, 5}, {5, 5, 5}};
        Fresh(counts, counts);
    }
};

// The check and charge, case by case, against the counts and statistics afterwards.
TEST_F(CexCredit, ChargeByTierPortAndPromotion) {
    BuildCex(CEX_MODE_ORDINARY);
    struct Row {
        const char* what;
        ULONG kind, data1, data2, responseData;
        ULONG sendState;
        ULONG mask;
        ULONG promotion;
        ULONG port1[3], port2[3];  // tier counts of the general class
        LONG tier;
        ULONG after1[3], after2[3];
        ULONG refused1, refused2;  // of the tier the size needs
        CexGeneralCounter promoted;  // CEX_GENERAL_COUNTERS: none
        bool startup = true;
    };
    constexpr CexGeneralCounter kNone = CEX_GENERAL_COUNTERS;
    const Row rows[] = {
        {"before the handshake", 1, 100, 200, 0, 0x15, 3, 0, {5, 5, 5}, {5, 5, 5}, 0, {5, 5, 5}, {5, 5, 5}, 0, 0, kNone, false},
        {"kind 1 by its request", 1, 100, 300, 0, 0x15, 3, 0, {5, 5, 5}, {5, 5, 5}, 1, {4, 5, 5}, {4, 5, 5}, 0, 0, kNone},
        {"kind 1 by its response buffer", 1, 100, 0, 1000, 0x15, 3, 0, {5, 5, 5}, {5, 5, 5}, 2, {5, 4, 5}, {5, 4, 5}, 0, 0, kNone},
        {"another kind by its length", 9, 5000, 0, 0, 0x15, 3, 0, {5, 5, 5}, {5, 5, 5}, 3, {5, 5, 4}, {5, 5, 4}, 0, 0, kNone},
        {"port 2 lacks tier 1", 1, 10, 0, 0, 0x15, 3, 0, {5, 5, 5}, {0, 5, 5}, -1, {5, 5, 5}, {0, 5, 5}, 0, 1, kNone},
        {"to port 1 only", 1, 10, 0, 0, 0x11, 3, 0, {5, 5, 5}, {0, 5, 5}, 1, {4, 5, 5}, {0, 5, 5}, 0, 0, kNone},
        {"to port 2 only", 1, 10, 0, 0, 0x12, 3, 0, {0, 5, 5}, {5, 5, 5}, 1, {0, 5, 5}, {4, 5, 5}, 0, 0, kNone},
        {"only active ports count", 1, 10, 0, 0, 0x15, 1, 0, {5, 5, 5}, {0, 5, 5}, 1, {4, 5, 5}, {0, 5, 5}, 0, 0, kNone},
        {"no promotion", 1, 10, 0, 0, 0x15, 3, 0, {0, 5, 5}, {0, 5, 5}, -1, {0, 5, 5}, {0, 5, 5}, 1, 1, kNone},
        {"promotion 1 to 2", 1, 10, 0, 0, 0x15, 3, 1, {0, 5, 5}, {0, 5, 5}, 2, {0, 4, 5}, {0, 4, 5}, 1, 1,
         CEXG_poolPromotionSmallToMedium},
        {"promotion 1 to 3", 1, 10, 0, 0, 0x15, 3, 1, {0, 0, 5}, {5, 0, 5}, 3, {0, 0, 4}, {5, 0, 4}, 1, 0,
         CEXG_poolPromotionSmallToLarge},
        {"promotion 2 to 3", 9, 1000, 0, 0, 0x15, 3, 1, {5, 0, 5}, {5, 5, 5}, 3, {5, 0, 4}, {5, 5, 4}, 1, 0,
         CEXG_poolPromotionMediumToLarge},
        {"promotion runs out", 1, 10, 0, 0, 0x15, 3, 1, {0, 0, 0}, {5, 5, 5}, -1, {0, 0, 0}, {5, 5, 5}, 1, 0, kNone},
    };
    Client* c = nullptr;
    OnCe([&] { c = NewRegisteredClient<Client>(10, &Nothing, &Nothing); });
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        OnCe([&] {
            CexState& s = CexS();
            ULONG p1[3][3] = {}, p2[3][3] = {};
            for (ULONG t = 0; t < 3; ++t) {
                p1[CEX_CREDIT_GENERAL][t] = r.port1[t];
                p2[CEX_CREDIT_GENERAL][t] = r.port2[t];
            }
            Fresh(p1, p2);
            s.StartupComplete = r.startup ? 1 : 0;
            s.Params.PoolPromotion = r.promotion;
            s.ActivePortMask = r.mask;
            const LONG before = r.promoted == kNone ? 0 : s.General[r.promoted];
            CexPacketDescriptor* pd = Packet(c, 10, r.kind, r.data1, r.data2, r.responseData, r.sendState);
            EXPECT_EQ(CexChargeCredit(pd), r.tier);
            const CexCreditRecord& g = s.Credit[CEX_CREDIT_GENERAL];
            for (ULONG t = 0; t < 3; ++t) {
                EXPECT_EQ(g.Count[t][1], r.after1[t]) << "tier " << t + 1;
                EXPECT_EQ(g.Count[t][2], r.after2[t]) << "tier " << t + 1;
            }
            const ULONG needed = r.kind == 1 ? (std::max(r.data1 + r.data2, r.data1 + r.responseData) <= 512 ? 0 : 1)
                                             : (r.data1 <= 512 ? 0 : 1);
            EXPECT_EQ(g.Stats[needed].Refused[1], r.refused1);
            EXPECT_EQ(g.Stats[needed].Refused[2], r.refused2);
            if (r.promoted != kNone) {
                EXPECT_EQ(s.General[r.promoted] - before, 1);
            }
            // The other classes are untouched.
            EXPECT_EQ(s.Credit[CEX_CREDIT_SCSI].Stats[0].Charged[1], 0u);
            s.ActivePortMask = 3;
            s.Params.PoolPromotion = 0;
            VlxCex_DeallocatePacketDescriptor(pd);
            // Requests sent by the charge go out and are released before the next row.
        });
        RunQuanta(1);
        ReceivedAt(1);
        ReceivedAt(2);
    }
}

// The tier goes out in the control word's flags bits 2-3, which the IOP reads as the size selector.
TEST_F(CexCredit, TheTierReachesTheControlWord) {
    BuildCex(CEX_MODE_ORDINARY);
    Client* c = nullptr;
    OnCe([&] {
        c = NewRegisteredClient<Client>(13, &Nothing, &Nothing);
        FreshFiveOfEach();
        for (ULONG data2 : {100u, 2000u, 6000u}) {
            CexPacketDescriptor* pd = Packet(c, 13, 1, 16, data2, 0);
            PacketHeader h = CexGetPacketHeader(pd);
            h.routingWord.value = ROUTING_ONE_WAY;
            CexSetPacketHeader(pd, h);
            ASSERT_EQ(VlxCex_SendPacket(pd), STATUS_SUCCESS);
        }
    });
    RunQuanta();
    for (int i = 1; i <= 2; ++i) {
        const auto got = OfKind(i, PACKET_KIND_TRANSACTION);
        ASSERT_EQ(got.size(), 3u);
        for (ULONG n = 0; n < 3; ++n) EXPECT_EQ((wire::LoadU32(got[n].data()) >> 18) & 3, n + 1);
    }
    OnCe([&] {
        const CexCreditRecord& r = CexS().Credit[CEX_CREDIT_SCSI];
        for (ULONG t = 0; t < 3; ++t) EXPECT_EQ(r.Count[t][1], 4u);
    });
}

// The low-water mark, the request on the wire and its throttle: with tier-1 credit 10 granted and
// CreditLowWaterMark 20 the send that leaves 3 does not ask, the one that leaves 2 does; the
// request is a 9-byte kind-9 one-way packet from 27 to 38 with the control sequence; a second
// within the throttle is not sent; after the throttle's quanta one goes again.
TEST_F(CexCredit, RequestsByLowWaterMarkAndThrottle) {
    BuildCex(CEX_MODE_ORDINARY, true, [](CexParameters& p) {
        p.CreditLowWaterMark = 20;
        p.CreditRequestThrottle = 5;
    });
    Client* c = nullptr;
    OnCe([&] {
        c = NewRegisteredClient<Client>(11, &Nothing, &Nothing);
        const ULONG counts[3][3] = {{0, 0, 0}, {10, 5, 5}, {0, 0, 0}};
        Fresh(counts, counts);
        CexS().ControlSequence = 0xFFFFFFFF;
        for (int n = 0; n < 7; ++n) {
            CexPacketDescriptor* pd = Packet(c, 11, 1, 16, 0, 0);
            EXPECT_EQ(CexChargeCredit(pd), 1);
            VlxCex_DeallocatePacketDescriptor(pd);
        }
        EXPECT_EQ(CexS().Credit[CEX_CREDIT_ETHERNET].Count[0][1], 3u);
        EXPECT_EQ(CexS().Credit[CEX_CREDIT_ETHERNET].Requests[1], 0u) << "3 is not below 3";
        CexPacketDescriptor* pd = Packet(c, 11, 1, 16, 0, 0);
        EXPECT_EQ(CexChargeCredit(pd), 1);
        EXPECT_EQ(CexS().Credit[CEX_CREDIT_ETHERNET].Requests[1], 1u);
        EXPECT_EQ(CexS().Credit[CEX_CREDIT_ETHERNET].Requests[2], 1u);
        EXPECT_EQ(CexS().CreditThrottle, 5u);
        // Within the throttle: no second request.
        EXPECT_EQ(CexChargeCredit(pd), 1);
        EXPECT_EQ(CexS().Credit[CEX_CREDIT_ETHERNET].Requests[1], 1u);
        VlxCex_DeallocatePacketDescriptor(pd);
    });
    RunQuanta(1);
    for (int i = 1; i <= 2; ++i) {
        const auto got = OfKind(i, PACKET_KIND_TRANSPORT_CONTROL);
        ASSERT_EQ(got.size(), 1u);
        PacketHeader h;
        PacketHeader::Decode(std::span<const std::uint8_t>(got[0].data() + 4, 36), &h);
        EXPECT_EQ(h.length, 9u);
        EXPECT_EQ(h.xrn.destinationClientId, 38u);
        EXPECT_EQ(h.xrn.sourceClientId, CEX_CONTROL_CLIENT);
        EXPECT_EQ(h.xrn.sequence, 1u) << "the control sequence skips 0";
        EXPECT_TRUE(h.routingWord.OneWay());
        EXPECT_EQ((wire::LoadU32(got[0].data()) >> 18) & 3, 0u) << "uncredited";
        EXPECT_EQ(wire::LoadU32(got[0].data() + 40), 0u);
        EXPECT_EQ(wire::LoadU32(got[0].data() + 44), 4u);
        EXPECT_EQ(got[0][48], 11u);
    }
    // The quantum counts the throttle down; then a refusal (no tier has credit) asks again.
    ASSERT_TRUE(RunUntil([&] {
        ULONG left = 1;
        OnCe([&] { left = CexS().CreditThrottle; });
        return left == 0;
    }));
    OnCe([&] {
        CexState& s = CexS();
        for (ULONG t = 0; t < 3; ++t) s.Credit[CEX_CREDIT_ETHERNET].Count[t][1] = 0;
        CexPacketDescriptor* pd = Packet(c, 11, 1, 16, 0, 0);
        EXPECT_EQ(CexChargeCredit(pd), -1);
        EXPECT_EQ(s.Credit[CEX_CREDIT_ETHERNET].Requests[1], 2u);
        EXPECT_EQ(s.Credit[CEX_CREDIT_ETHERNET].Requests[2], 1u) << "port 2 still had credit";
        VlxCex_DeallocatePacketDescriptor(pd);
    });
    RunQuanta(1);
    EXPECT_EQ(OfKind(1, PACKET_KIND_TRANSPORT_CONTROL).size(), 1u);
    EXPECT_EQ(OfKind(2, PACKET_KIND_TRANSPORT_CONTROL).size(), 1u) << "a request goes to every active port";
}

// Returns, grants, activation and removal: a response's spare word, a send given back, a grant
// through the receive queue (a short one refused and granting nothing), ACTIVATE_IOP's block and
// the charge of sends already queued, REMOVE_IOP's clearing.
TEST_F(CexCredit, ReturnsGrantsActivationAndRemoval) {
    BuildCex(CEX_MODE_ORDINARY);
    OnCe([&] {
        CexState& s = CexS();
        const ULONG zero[3][3] = {};
        Fresh(zero, zero);
        s.Available = 0;
        PacketHeader h;
        h.kind = PACKET_KIND_TRANSACTION;
        h.xrn = Xrn{14, 13, 0, 5};
        h.word5 = 0x00020100;
        CexAddPiggybackedCredit(2, h);
        EXPECT_EQ(s.Credit[CEX_CREDIT_SCSI].Count[0][2], 1u);
        EXPECT_EQ(s.Credit[CEX_CREDIT_SCSI].Count[1][2], 2u);
        EXPECT_EQ(s.Credit[CEX_CREDIT_SCSI].Count[0][1], 0u) << "only its port";
        EXPECT_EQ(s.Available & 0xE, 0x6);
        h.xrn.sourceClientId = 44;
        h.word5 = 0x03000000;
        CexAddPiggybackedCredit(1, h);
        EXPECT_EQ(s.Credit[CEX_CREDIT_GENERAL].Count[2][1], 3u);
        // A charged send given back: its tier on the ports it was charged on.
        auto* c = NewRegisteredClient<Client>(11, &Nothing, &Nothing);
        CexPacketDescriptor* pd = Packet(c, 11, 1, 16, 0, 0);
        pd->CreditTier = 2;
        CexReturnCredit(pd);
        EXPECT_EQ(s.Credit[CEX_CREDIT_ETHERNET].Count[1][1], 1u);
        EXPECT_EQ(s.Credit[CEX_CREDIT_ETHERNET].Count[1][2], 1u);
        EXPECT_EQ(s.Credit[CEX_CREDIT_ETHERNET].Stats[1].GivenBack[1], 1u);
        VlxCex_DeallocatePacketDescriptor(pd);
        ExFreePool(c);
    });
    // A grant through IOP2's data road adds to port 2, class by class; one of 79 bytes is refused.
    std::vector<ULONG> words(18, 0);
    words[3] = 7;   // SCSI tier 1
    words[10] = 8;  // Ethernet tier 2
    words[17] = 9;  // general tier 3
    const std::vector<std::uint8_t> full = ControlBody(5, words);
    std::vector<std::uint8_t> shortBody(full.begin(), full.end() - 1);
    shortBody[8 + 12] = 50;
    SendData(2, {ControlFrame(6, shortBody, PACKET_KIND_TRANSPORT_CONTROL),
                 ControlFrame(6, full, PACKET_KIND_TRANSPORT_CONTROL)});
    ASSERT_TRUE(RunUntil([&] {
        ULONG n = 0;
        OnCe([&] { n = CexS().Credit[CEX_CREDIT_GENERAL].Count[2][2]; });
        return n == 9;
    }));
    OnCe([&] {
        const CexState& s = CexS();
        EXPECT_EQ(s.Credit[CEX_CREDIT_SCSI].Count[0][2], 1u + 7u) << "the short grant gave nothing";
        EXPECT_EQ(s.Credit[CEX_CREDIT_ETHERNET].Count[1][2], 1u + 8u);
        EXPECT_EQ(s.Credit[CEX_CREDIT_SCSI].PortSizeLimit[0][2], 512u) << "limits are not the grant's";
    });
    RunQuanta();
    std::size_t refused = 0;
    for (const Syserr& r : SyserrsAt(1)) refused += r.record.kind == CEX_INVALID_COMMAND ? 1 : 0;
    EXPECT_EQ(refused, 1u);
    // Removal of port 2, then activation with a smaller tier-2 limit.
    OnCe([&] {
        CexState& s = CexS();
        s.Credit[CEX_CREDIT_GENERAL].Stats[0].Charged[2] = 4;
        s.Credit[CEX_CREDIT_GENERAL].PortSizeLimit[1][1] = 8192;
        CexClearPortCredit(2);
        for (const CexCreditRecord& r : s.Credit) {
            for (ULONG t = 0; t < 3; ++t) {
                EXPECT_EQ(r.Count[t][2], 0u);
                EXPECT_EQ(r.Stats[t].Granted[2], 0u);
                EXPECT_EQ(r.Stats[t].Charged[2], 0u);
            }
        }
        EXPECT_EQ(s.Credit[CEX_CREDIT_GENERAL].SizeLimit[1], 8192u) << "the remaining port's";
        ULONG counts[3][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
        std::vector<std::uint8_t> b = Block(counts);
        wire::StoreU32(b.data() + 48 + 4, 2048);  // the general tier-2 limit
        CexActivatePortCredit(2, b.data());
        EXPECT_EQ(s.Credit[CEX_CREDIT_GENERAL].SizeLimit[1], 2048u) << "lowered to the port's";
        EXPECT_EQ(s.Credit[CEX_CREDIT_GENERAL].Count[2][2], 9u);
        EXPECT_EQ(s.Credit[CEX_CREDIT_GENERAL].Stats[2].Granted[2], 9u);
        EXPECT_EQ(s.Credit[CEX_CREDIT_GENERAL].Stats[2].Lowest[2], 9u);
    });
}

// ACTIVATE_IOP charges the joining port for every send queued for DMA or waiting for a chain, at
// the tier in its control word.
TEST_F(CexCredit, ActivationChargesTheQueuedSends) {
    BuildCex(CEX_MODE_ORDINARY);
    OnCe([&] {
        CexState& s = CexS();
        const ULONG counts[3][3] = {{5, 5, 5}, {5, 5, 5}, {5, 5, 5}};
        Fresh(counts, counts);
        auto* c = NewRegisteredClient<Client>(13, &Nothing, &Nothing);
        CexListHeads& h = CexHeads();
        CexPacketDescriptor* queued[3] = {Packet(c, 13, 1, 16, 0, 0), Packet(c, 13, 1, 16, 0, 0),
                                          Packet(c, 13, 1, 16, 0, 0, CEX_SEND_PORT1)};
        queued[0]->ControlWord = 2u << 18;
        queued[1]->ControlWord = 3u << 18;
        queued[2]->ControlWord = 1u << 18;
        InsertTailList(&h.SendWait, &queued[0]->QueueLinks);
        InsertTailList(&h.SendWait, &queued[1]->QueueLinks);
        InsertTailList(&h.SendWait, &queued[2]->QueueLinks);
        s.ActivePortMask = 1;
        CexClearPortCredit(2);
        s.ActivePortMask = 3;
        CexActivatePortCredit(2, Block(counts).data());
        const CexCreditRecord& r = s.Credit[CEX_CREDIT_SCSI];
        EXPECT_EQ(r.Count[0][2], 5u) << "a send to port 1 only";
        EXPECT_EQ(r.Count[1][2], 4u);
        EXPECT_EQ(r.Count[2][2], 4u);
        for (CexPacketDescriptor* pd : queued) RemoveEntryList(&pd->QueueLinks);
        for (CexPacketDescriptor* pd : queued) VlxCex_DeallocatePacketDescriptor(pd);
        ExFreePool(c);
    });
}

// The statistics words of a record by name, in the order they are sent: port 1 then port 2,
// tiers 1-3 {size limit, count, charged, refusals, lowest, granted}, then the port's requests.
TEST_F(CexCredit, StatisticsWordsInOrderAndByName) {
    BuildCex(CEX_MODE_ORDINARY, false);
    OnCe([&] {
        CexState& s = CexS();
        CexCreditRecord& r = s.Credit[CEX_CREDIT_ETHERNET];
        for (ULONG p = 1; p <= 2; ++p) {
            for (ULONG t = 0; t < 3; ++t) {
                const ULONG base = 100 * p + 10 * t;
                r.PortSizeLimit[t][p] = base + 0;
                r.Count[t][p] = base + 1;
                r.Stats[t].Charged[p] = base + 2;
                r.Stats[t].Refused[p] = base + 3;
                r.Stats[t].Lowest[p] = base + 4;
                r.Stats[t].Granted[p] = base + 5;
            }
            r.Requests[p] = 100 * p + 99;
        }
        ULONG words[CEX_CREDIT_STAT_WORDS] = {};
        CexCreditStatistics(CEX_CREDIT_ETHERNET, words);
        for (ULONG i = 0; i < CEX_CREDIT_STAT_WORDS; ++i) {
            const ULONG p = i / 19 + 1, w = i % 19;
            EXPECT_EQ(words[i], w == 18 ? 100 * p + 99 : 100 * p + 10 * (w / 6) + w % 6) << i;
        }
    });
    EXPECT_EQ(CexCreditStatisticName(CEX_CREDIT_SCSI, 0), "Iop1ScsiSmallPoolSize");
    EXPECT_EQ(CexCreditStatisticName(CEX_CREDIT_ETHERNET, 7), "Iop1EthMediumPoolCredits");
    EXPECT_EQ(CexCreditStatisticName(CEX_CREDIT_GENERAL, 17), "Iop1GeneralLargePoolLastInitial");
    EXPECT_EQ(CexCreditStatisticName(CEX_CREDIT_SCSI, 18), "Iop1ScsiPoolCreditRequests");
    EXPECT_EQ(CexCreditStatisticName(CEX_CREDIT_ETHERNET, 22), "Iop2EthSmallPoolAllocFailures");
    EXPECT_EQ(CexCreditStatisticName(CEX_CREDIT_GENERAL, 37), "Iop2GeneralPoolCreditRequests");
    EXPECT_EQ(CexCreditStatisticName(CEX_CREDIT_GENERAL, 38), "");
}

// Sends that waited for credit leave in their order once grants through both IOPs' data roads set
// the available bit and the next receive pass runs the retry pass.
TEST_F(CexCredit, PendedSendsLeaveInOrderOnceCreditComes) {
    BuildCex(CEX_MODE_ORDINARY);
    OnCeAtIrql(DISPATCH_LEVEL, [&] {
        auto* c = NewRegisteredClient<Client>(13, &Nothing, &Nothing);
        const ULONG zero[3][3] = {};
        Fresh(zero, zero);
        CexS().Params.CreditRequestThrottle = 1000000;
        for (ULONG n = 1; n <= 3; ++n) {
            CexPacketDescriptor* pd = Packet(c, 13, 1, 16, 0, 0);
            PacketHeader h = CexGetPacketHeader(pd);
            h.routingWord.value = ROUTING_ONE_WAY;
            h.xrn.sequence = n;
            CexSetPacketHeader(pd, h);
            ASSERT_EQ(VlxCex_SendPacket(pd), STATUS_SUCCESS);
        }
        EXPECT_TRUE(CexS().PendedBecause & CEX_PENDED_NO_CREDIT);
    });
    RunQuanta();
    EXPECT_TRUE(OfKind(1, PACKET_KIND_TRANSACTION).empty()) << "no credit, nothing leaves";
    std::vector<ULONG> words(18, 0);
    words[3] = 2;  // SCSI tier 1
    const auto grant = ControlFrame(6, ControlBody(5, words), PACKET_KIND_TRANSPORT_CONTROL);
    SendData(1, {grant});
    SendData(2, {grant});
    RunQuanta();
    auto sequences = [&](int i) {
        std::vector<ULONG> out;
        for (const auto& m : OfKind(i, PACKET_KIND_TRANSACTION)) {
            PacketHeader h;
            PacketHeader::Decode(std::span<const std::uint8_t>(m.data() + 4, 36), &h);
            out.push_back(h.xrn.sequence);
        }
        return out;
    };
    // Two credits: the first two leave, the third waits for more.
    EXPECT_EQ(sequences(1), (std::vector<ULONG>{1, 2}));
    EXPECT_EQ(sequences(2), (std::vector<ULONG>{1, 2}));
    words[3] = 1;
    const auto more = ControlFrame(6, ControlBody(5, words), PACKET_KIND_TRANSPORT_CONTROL);
    SendData(1, {more});
    SendData(2, {more});
    RunQuanta();
    EXPECT_EQ(sequences(1), std::vector<ULONG>{3});
    EXPECT_EQ(sequences(2), std::vector<ULONG>{3});
}

// A send larger than the tier-3 limit and a send state that is none are internal errors of the CE.
struct BadSend {
    const char* what;
    ULONG data2;
    ULONG sendState;
    ULONG status;
};
class CexCreditFault : public CexCredit, public ::testing::WithParamInterface<BadSend> {
protected:
    sim::TimeNs RestartedAt() const {
        for (const sim::TimelineEntry& e : world_->Timeline()) {
            if (e.machine == "CE1" && e.text.find("restarted by its own request") != std::string::npos) return e.at;
        }
        return 0;
    }
};

TEST_P(CexCreditFault, IsAnInternalError) {
    const BadSend& b = GetParam();
    BuildCex(CEX_MODE_ORDINARY);
    Client* c = nullptr;
    OnCe([&] {
        c = NewRegisteredClient<Client>(13, &Nothing, &Nothing);
        FreshFiveOfEach();
        CexS().Credit[CEX_CREDIT_SCSI].SizeLimit[2] = 8000;
    });
    Spawn(Ce(), 12, [&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        CexChargeCredit(Packet(c, 13, 1, 16, b.data2, 0, b.sendState));
    });
    ASSERT_TRUE(RunUntil([&] { return RestartedAt() != 0; }));
    const std::vector<Syserr> got = SyserrsAt(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].record.kind, CEX_INTERNAL_ERROR);
    EXPECT_EQ(SyserrFatalLayout::From(got[0].record).status, b.status);
}

INSTANTIATE_TEST_SUITE_P(Cases, CexCreditFault,
                         ::testing::Values(BadSend{"too large", 8000, CEX_SEND_ALL_ACTIVE, 0xC7D10006},
                                           BadSend{"send state", 100, 0x13, 0x47D00017}),
                         [](const ::testing::TestParamInfo<BadSend>& i) {
                             return std::string(i.param.what[0] == 't' ? "TooLarge" : "BadSendState");
                         });

// ---- Tack lists ----------------------------------------------------------------------------------

struct TackSb : CexCredit {
    // A request entry of `provider` in the state `flags`, on the tack-pending list when finished.
    CexScoreboardEntry* Entry(UCHAR provider, ULONG sequence, ULONG flags, ULONG routing0 = 0) {
        // One descriptor names every entry's key in turn: the entries keep no descriptor.
        if (pd_ == nullptr) pd_ = VlxCex_AllocatePacketDescriptor();
        CexPacketDescriptor* pd = pd_;
        PacketHeader h;
        h.kind = PACKET_KIND_TRANSACTION;
        h.xrn = Xrn{provider, 10, 0, sequence};
        CexSetPacketHeader(pd, h);
        CexScoreboardEntry* e = CexScoreboardTake(pd);
        EXPECT_NE(e, nullptr);
        CexScoreboardArm(e);
        e->Descriptor = 0;
        e->Flags |= flags;
        e->Routing[0] = routing0;
        if (flags & CEX_SB_ALL_IN) {
            RemoveEntryList(&e->ListLinks);
            InsertTailList(&CexHeads().ScoreboardTackPending, &e->ListLinks);
        }
        pd->ScoreboardEntry = 0;
        return e;
    }
    // A flush entry on the list for its type, all in.
    CexScoreboardEntry* FlushEntry(ULONG type, UCHAR provider, UCHAR subProvider, ULONG sequence, Xrn target = {}) {
        constexpr ULONG kCode[5] = {0, 4, 2, 3, 1};
        const Xrn key{provider, 0, static_cast<USHORT>((kCode[type] << 12) | subProvider), sequence};
        CexScoreboardEntry* e = CexScoreboardTakeFlush(key);
        EXPECT_NE(e, nullptr);
        e->Flags |= (3u << 9) | CEX_SB_ALL_IN;
        e->TargetXrn[0] = target.Word0();
        e->TargetXrn[1] = target.sequence;
        RemoveEntryList(&e->ListLinks);
        InsertTailList(&CexHeads().ScoreboardFlush[type == 2 ? 1 : type == 4 ? 2 : 0], &e->ListLinks);
        return e;
    }
    // The tack lists IOP i received since the last call, each checked and decoded.
    std::vector<std::vector<TackListEntry>> ListsAt(int i) {
        std::vector<std::vector<TackListEntry>> out;
        for (const std::vector<std::uint8_t>& m : OfKind(i, PACKET_KIND_TACK_LIST)) {
            PacketHeader h;
            PacketHeader::Decode(std::span<const std::uint8_t>(m.data() + 4, 36), &h);
            EXPECT_EQ(h.xrn.destinationClientId, 17u);
            EXPECT_EQ(h.xrn.sourceClientId, CEX_CONTROL_CLIENT);
            EXPECT_NE(h.xrn.sequence, 0u);
            EXPECT_EQ(h.routingWord.value & ~0x7000u, 0u);
            EXPECT_EQ(h.word5, 0u);
            EXPECT_EQ((wire::LoadU32(m.data()) >> 18) & 3, 0u) << "uncredited";
            const std::span<const std::uint8_t> body(m.data() + 40, h.length);
            ULONG n = 0;
            EXPECT_EQ(ValidateTackList(body, &n), STATUS_SUCCESS);
            TackListReader reader(body);
            std::vector<TackListEntry> entries;
            TackListEntry e;
            while (reader.Next(&e) == STATUS_SUCCESS) entries.push_back(e);
            out.push_back(std::move(entries));
        }
        return out;
    }
    void Build() {
        OnCe([&] {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            CexBuildTackLists();
            KeLowerIrql(old);
        });
        RunQuanta(1);
    }
    CexPacketDescriptor* pd_ = nullptr;
};

// One build: the finished requests (with and without the tack-requested bit, one still receiving
// its data), a type-2 flush that waits for that request's provider no more, a type-4 flush with
// its target recorded and one whose target is gone, and a client flush, in the Part's order, on
// both ports; nothing at all is sent the next time.
TEST_F(TackSb, OneListInOrderOnBothPorts) {
    BuildCex(CEX_MODE_ORDINARY);
    Xrn target, finished;
    OnCeAtIrql(DISPATCH_LEVEL, [&] {
        // The type-4 flush's target: a request of another provider with both responses recorded.
        CexScoreboardEntry* t = Entry(42, 1, 0);
        target = Xrn::FromWords(t->Key[0], t->Key[1]);
        finished = Xrn::FromWords(Entry(40, 4, CEX_SB_ALL_IN | CEX_SB_TACK_REQUESTED | CEX_SB_DATA_ACCEPTED |
                                                   CEX_SB_DATA_RECEIVED)->Key[0], 0);
        finished.sequence = 4;
        t->Flags |= (1u << 16) | (2u << 18);
        t->Routing[0] = 0x33105;
        t->Routing[1] = 0x33106;
        t->Checksum[0] = 0xAAAA;
        t->Checksum[1] = 0xBBBB;
        Entry(40, 2, CEX_SB_ALL_IN | CEX_SB_DATA_ACCEPTED | CEX_SB_DATA_RECEIVED);  // no tack asked
        Entry(41, 3, CEX_SB_ALL_IN | CEX_SB_TACK_REQUESTED | CEX_SB_DATA_ACCEPTED);  // data still coming
        FlushEntry(2, 40, 5, 10);
        FlushEntry(4, 40, 0, 11, target);
        FlushEntry(4, 40, 0, 12, Xrn{40, 10, 0, 999});
        FlushEntry(1, 40, 0, 13);
    });
    Build();
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        const auto lists = ListsAt(i);
        ASSERT_EQ(lists.size(), 1u);
        const auto& l = lists[0];
        ASSERT_EQ(l.size(), 5u);
        EXPECT_EQ(l[0].type, TACK_ENTRY_REQUEST);
        EXPECT_EQ(l[0].xrn, finished);
        EXPECT_EQ(l[0].marks, TACK_MARK_IOP17 | TACK_MARK_IOP18);
        EXPECT_EQ(l[1].type, TACK_ENTRY_REQUEST);
        EXPECT_EQ(l[1].xrn.sequence, 10u) << "the sub-provider flush";
        EXPECT_EQ(l[2].type, TACK_ENTRY_TARGETED_FLUSH);
        EXPECT_EQ(l[2].xrn.sequence, 11u);
        EXPECT_EQ(l[2].responseRouting[0].value, 0x33105u);
        EXPECT_EQ(l[2].responseRouting[1].value, 0x33106u);
        EXPECT_EQ(l[2].responseChecksum[0], 0xAAAAu);
        EXPECT_EQ(l[2].responseChecksum[1], 0xBBBBu);
        EXPECT_EQ(l[3].type, TACK_ENTRY_TARGETED_FLUSH);
        EXPECT_EQ(l[3].responseRouting[0].value, TACK_RESPONSE_UNKNOWN);
        EXPECT_EQ(l[3].responseRouting[1].value, TACK_RESPONSE_UNKNOWN);
        EXPECT_EQ(l[3].responseChecksum[0], 0u);
        EXPECT_EQ(l[4].xrn.sequence, 13u) << "the client flush last";
    }
    OnCeAtIrql(DISPATCH_LEVEL, [&] {
        EXPECT_EQ(ListLength(&CexHeads().ScoreboardTackPending), 1u) << "the request still receiving stays";
        EXPECT_EQ(CexS().ScoreboardFlushInUse, 0u);
    });
    Build();
    EXPECT_TRUE(ListsAt(1).empty()) << "nothing to acknowledge, no packet";
}

// A client flush waits while a request of its provider has its data accepted and not received;
// the readiness check re-arms the provider's active requests; the flush goes once the data is in.
TEST_F(TackSb, AFlushWaitsForDataStillComing) {
    BuildCex(CEX_MODE_ORDINARY);
    CexScoreboardEntry* busy = nullptr;
    CexScoreboardEntry* active = nullptr;
    OnCeAtIrql(DISPATCH_LEVEL, [&] {
        busy = Entry(40, 1, CEX_SB_ALL_IN | CEX_SB_TACK_REQUESTED | CEX_SB_DATA_ACCEPTED);
        active = Entry(40, 2, 0);
        active->Flags &= ~CEX_SB_OWED_1;  // port 1 answered
        active->Routing[0] = 0x13000;
        FlushEntry(3, 40, 0, 20);
    });
    Build();
    EXPECT_TRUE(ListsAt(1).empty());
    OnCeAtIrql(DISPATCH_LEVEL, [&] {
        EXPECT_EQ(active->Flags & (CEX_SB_OWED_1 | CEX_SB_OWED_2), CEX_SB_OWED_1 | CEX_SB_OWED_2) << "re-armed";
        EXPECT_EQ(active->Routing[0], 0u);
        EXPECT_EQ(CexS().ScoreboardFlushInUse, 1u);
        busy->Flags |= CEX_SB_DATA_RECEIVED;
    });
    Build();
    const auto lists = ListsAt(1);
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_EQ(lists[0].size(), 2u);
    EXPECT_EQ(lists[0][0].xrn.sequence, 1u);
    EXPECT_EQ(lists[0][1].xrn.sequence, 20u);
}

// Full lists: 70 finished requests go as lists of 30, 30 and 10, one after the other in the same
// pass; with no internal descriptor the build is skipped and nothing is lost; with port 2 out of
// service the marks name port 1 only.
TEST_F(TackSb, FullListsNoDescriptorAndARemovedPort) {
    BuildCex(CEX_MODE_ORDINARY, true, [](CexParameters& p) { p.RedirScoreboardEntries = 200; });
    std::vector<CexPacketDescriptor*> held;
    OnCeAtIrql(DISPATCH_LEVEL, [&] {
        for (ULONG n = 0; n < 70; ++n) Entry(40, 100 + n, CEX_SB_ALL_IN | CEX_SB_TACK_REQUESTED | CEX_SB_DATA_RECEIVED);
        while (CexPacketDescriptor* pd = CexTakeInternalPD()) held.push_back(pd);
    });
    Build();
    EXPECT_TRUE(ListsAt(1).empty());
    OnCeAtIrql(DISPATCH_LEVEL, [&] {
        EXPECT_EQ(ListLength(&CexHeads().ScoreboardTackPending), 70u);
        for (CexPacketDescriptor* pd : held) CexReleaseInternalPD(pd);
    });
    Build();
    const auto lists = ListsAt(1);
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[0].size(), 30u);
    EXPECT_EQ(lists[1].size(), 30u);
    EXPECT_EQ(lists[2].size(), 10u);
    EXPECT_EQ(lists[2][9].xrn.sequence, 169u);
    EXPECT_EQ(ListsAt(2).size(), 3u);
    OnCeAtIrql(DISPATCH_LEVEL, [&] {
        Entry(40, 300, CEX_SB_ALL_IN | CEX_SB_TACK_REQUESTED | CEX_SB_DATA_RECEIVED);
        CexS().ActivePortMask = 1;
    });
    Build();
    const auto after = ListsAt(1);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0][0].marks, TACK_MARK_IOP17);
}

// Outside lockstep the receive pass acknowledges by itself; REMOVE_IOP of port 2 takes port 2 out
// of the marks of a request sent to both, and clears port 2's credits.
TEST_F(TackSb, TheReceivePassAcknowledgesAndARemovedPortLeavesTheMarks) {
    BuildCex(CEX_MODE_ORDINARY);
    CexScoreboardEntry* active = nullptr;
    OnCeAtIrql(DISPATCH_LEVEL, [&] {
        FreshFiveOfEach();
        Entry(40, 7, CEX_SB_ALL_IN | CEX_SB_TACK_REQUESTED | CEX_SB_DATA_RECEIVED);
        active = Entry(40, 8, 0);
    });
    RunQuanta();
    auto lists = ListsAt(1);
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_EQ(lists[0].size(), 1u);
    EXPECT_EQ(lists[0][0].marks, TACK_MARK_IOP17 | TACK_MARK_IOP18);
    const ULONG port = 2, flags = 0;
    On(iop_[1], [&] {
        const auto frame = ControlFrame(4, ControlBody(CE_CONTROL_IOP_NOT_ACTIVE, {port, ~port, flags, ~flags, 1, 1}, 32, true));
        ASSERT_EQ(ZicApiSendPriorityMessage(&iop_[1].adapter, frame.data(), static_cast<ULONG>(frame.size())), STATUS_SUCCESS);
    });
    ASSERT_TRUE(RunUntil([&] { return Counter("rcvRemoveIopRequests") == 1; }));
    RunQuanta();
    OnCeAtIrql(DISPATCH_LEVEL, [&] {
        EXPECT_EQ(CexS().Credit[CEX_CREDIT_GENERAL].Count[0][2], 0u);
        EXPECT_EQ(CexS().Credit[CEX_CREDIT_GENERAL].Count[0][1], 5u);
        active->Flags |= CEX_SB_ALL_IN | CEX_SB_TACK_REQUESTED | CEX_SB_DATA_RECEIVED;
        RemoveEntryList(&active->ListLinks);
        InsertTailList(&CexHeads().ScoreboardTackPending, &active->ListLinks);
    });
    RunQuanta();
    lists = ListsAt(1);
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_EQ(lists[0].size(), 1u);
    EXPECT_EQ(lists[0][0].xrn.sequence, 8u);
    EXPECT_EQ(lists[0][0].marks, TACK_MARK_IOP17);
}

// ---- The whole road against scripted IOP ends ----------------------------------------------------

constexpr ULONG kRoadSlots = 6;
// Within one pass of the scripted IOP ends' receive queues (253 entries), which they do not wrap.
constexpr ULONG kRoadTotal = 60;
constexpr UCHAR kProvider = 14;

struct RoadClient {
    TestClient lists;
    UCHAR id;
    ULONG issued;
    ULONG completed;
    ULONG refused;
    ULONG twice;
    UCHAR seen[kRoadTotal + 1];
    UCHAR message[kRoadSlots][64];
    UCHAR responseMessage[kRoadSlots][64];
    UCHAR data[kRoadSlots][1024];
    CexPacketDescriptor* pd[kRoadSlots];
};

// Every third send is a one-way message: its completion is its send's.
void RoadIssue(RoadClient* c, ULONG slot) {
    const ULONG sequence = ++c->issued;
    CexPacketDescriptor* pd = c->pd[slot];
    std::memset(pd, 0, sizeof *pd);
    const bool oneWay = sequence % 3 == 0;
    const ULONG data2 = (sequence * 97) % 1000;
    PacketHeader h;
    h.kind = PACKET_KIND_TRANSACTION;
    h.length = 36 + 16 + data2;
    h.xrn = Xrn{kProvider, c->id, 0, sequence};
    h.routingWord.value = oneWay ? ROUTING_ONE_WAY : 0;
    CexSetPacketHeader(pd, h);
    TransactionHeader t;
    t.data1Length = 16;
    t.data2Length = data2;
    CexSetTransactionHeader(pd, t);
    pd->Buffers[CEX_REQUEST_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->message[slot]), 64, {0, 0}};
    pd->Buffers[CEX_REQUEST_DATA] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->data[slot]), 1024, {0, 0}};
    if (!oneWay) pd->Buffers[CEX_RESPONSE_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->responseMessage[slot]), 64, {0, 0}};
    wire::StoreU32(pd->ClientArea, slot);
    if (VlxCex_SendPacket(pd) != STATUS_SUCCESS) ++c->refused;
}

void RoadDone(RoadClient* c, PLIST_ENTRY list, PKSPIN_LOCK lock) {
    while (PLIST_ENTRY e = ExInterlockedRemoveHeadList(list, lock)) {
        CexPacketDescriptor* pd = CONTAINING_RECORD(e, CexPacketDescriptor, CompletionLinks);
        const ULONG sequence = CexGetPacketHeader(pd).xrn.sequence;
        if (sequence >= 1 && sequence <= kRoadTotal && c->seen[sequence]++ != 0) ++c->twice;
        ++c->completed;
        const ULONG slot = wire::LoadU32(pd->ClientArea);
        if (c->issued < kRoadTotal && slot < kRoadSlots) RoadIssue(c, slot);
    }
}
void RoadReceive(ULONG context) {
    auto* c = CexHost<RoadClient>(context);
    RoadDone(c, &c->lists.receiveList, &c->lists.receiveLock);
}
void RoadSend(ULONG context) {
    auto* c = CexHost<RoadClient>(context);
    RoadDone(c, &c->lists.sendList, &c->lists.sendLock);
}

// Requests of clients 13, 11 and 10 and one-way messages, answered by both scripted IOPs with
// their credits given back on each response, and flushes of every type: every request completes
// once, every request and flush is acknowledged once on each IOP, and when traffic stops every
// scoreboard entry is free.
TEST_F(CexCredit, TheWholeRoadAgainstScriptedIops) {
    BuildCex(CEX_MODE_ORDINARY);
    RoadClient* clients[3] = {};
    OnCeAtIrql(DISPATCH_LEVEL, [&] {
        const ULONG counts[3][3] = {{3, 3, 3}, {3, 3, 3}, {3, 3, 3}};
        Fresh(counts, counts);
        CexS().Params.CreditRequestThrottle = 2;
        const UCHAR ids[3] = {13, 11, 10};
        for (ULONG k = 0; k < 3; ++k) {
            clients[k] = NewRegisteredClient<RoadClient>(ids[k], &RoadReceive, &RoadSend);
            clients[k]->id = ids[k];
            for (ULONG n = 0; n < kRoadSlots; ++n) clients[k]->pd[n] = VlxCex_AllocatePacketDescriptor();
        }
        for (RoadClient* c : clients) {
            for (ULONG n = 0; n < kRoadSlots; ++n) RoadIssue(c, n);
        }
    });
    std::map<std::pair<ULONG, ULONG>, int> acks[3];
    std::map<std::pair<ULONG, ULONG>, int> requests;
    ULONG flushes = 0;
    auto flush = [&](ULONG type, UCHAR client, UCHAR sub, Xrn target) {
        constexpr ULONG kCode[5] = {0, 4, 2, 3, 1};
        ++flushes;
        PacketHeader h;
        h.kind = PACKET_KIND_FLUSH;
        h.xrn = Xrn{client, 0, static_cast<USHORT>((kCode[type] << 12) | sub), 9000 + flushes};
        h.routingWord.value = 0x33000;
        std::vector<std::uint8_t> body(20, 0);
        wire::StoreU32(body.data(), type);
        wire::StoreU32(body.data() + 4, client);
        wire::StoreU32(body.data() + 8, sub);
        wire::StoreU32(body.data() + 12, target.Word0());
        wire::StoreU32(body.data() + 16, target.sequence);
        requests[{h.xrn.Word0(), h.xrn.sequence}] = 0;
        for (int i = 1; i <= 2; ++i) SendData(i, {Frame(6, h, body)});
    };
    Xrn lastRequest;
    auto done = [&] {
        for (RoadClient* c : clients) {
            if (c->completed != kRoadTotal) return false;
        }
        return true;
    };
    for (int step = 0; step < 4000 && !(done() && [&] {
             for (int i = 1; i <= 2; ++i) {
                 for (const auto& [key, n] : requests) {
                     if (acks[i][key] == 0) return false;
                 }
             }
             return true;
         }()); ++step) {
        // The stand-in IOPs answer at their own pace, a look every 200 us until every client is
        // done and every request acknowledged: the span is the point.
        RunFor(200 * sim::kNsPerUs);  // the span is the point: the stand-in IOPs' pace
        for (int i = 1; i <= 2; ++i) {
            std::vector<std::vector<std::uint8_t>> answers;
            for (const std::vector<std::uint8_t>& m : ReceivedAt(i)) {
                if (m.size() < 40) continue;
                PacketHeader h;
                PacketHeader::Decode(std::span<const std::uint8_t>(m.data() + 4, 36), &h);
                if (h.kind == PACKET_KIND_TACK_LIST) {
                    TackListReader reader(std::span<const std::uint8_t>(m.data() + 40, h.length));
                    TackListEntry e;
                    while (reader.Next(&e) == STATUS_SUCCESS) ++acks[i][{e.xrn.Word0(), e.xrn.sequence}];
                    continue;
                }
                if (h.kind == PACKET_KIND_TRANSPORT_CONTROL) {
                    // A credit request: the one-way messages' buffers come back in a grant.
                    std::vector<ULONG> words(18, 0);
                    for (ULONG c = 0; c < 3; ++c) {
                        for (ULONG t = 0; t < 3; ++t) words[6 * c + 3 + t] = 3;
                    }
                    answers.push_back(ControlFrame(6, ControlBody(5, words), PACKET_KIND_TRANSPORT_CONTROL));
                    continue;
                }
                if (h.kind != PACKET_KIND_TRANSACTION) continue;
                const ULONG tier = (wire::LoadU32(m.data()) >> 18) & 3;
                if (h.routingWord.OneWay()) continue;
                if (i == 1) requests[{h.xrn.Word0(), h.xrn.sequence}] = 0;
                lastRequest = h.xrn;
                TransactionHeader t;
                t.transactionMessageId = 3;
                t.data1Length = 8;
                const auto th = t.ToBytes();
                std::vector<std::uint8_t> body(th.begin(), th.end());
                for (ULONG b = 0; b < 8; ++b) body.push_back(static_cast<std::uint8_t>(b));
                PacketHeader r;
                r.kind = PACKET_KIND_TRANSACTION;
                r.xrn = h.xrn;
                r.routingWord.value = 0x33000 | ROUTING_TACK_REQUESTED;
                r.word5 = tier != 0 ? 1u << (8 * tier) : 0;
                r.bodyChecksum = ZeroSumChecksum(body);
                answers.push_back(Frame(6, r, body));
            }
            if (!answers.empty()) SendData(i, answers);
        }
        if (step == 1) flush(1, 50, 0, {});
        if (step == 2) flush(2, 50, 3, {});
        if (step == 3) flush(3, 50, 0, {});
        if (step == 4) flush(4, kProvider, 0, lastRequest);
        if (step == 5) flush(4, kProvider, 0, Xrn{kProvider, 10, 0, 77777});
    }
    for (RoadClient* c : clients) {
        SCOPED_TRACE(static_cast<int>(c->id));
        EXPECT_EQ(c->completed, kRoadTotal);
        EXPECT_EQ(c->twice, 0u);
        EXPECT_EQ(c->refused, 0u);
    }
    EXPECT_EQ(flushes, 5u);
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        for (const auto& [key, n] : requests) EXPECT_EQ(acks[i][key], 1) << std::hex << key.first << " " << key.second;
        EXPECT_EQ(acks[i].size(), requests.size());
    }
    RunQuanta();
    OnCe([&] {
        const CexState& s = CexS();
        EXPECT_EQ(s.ScoreboardInUse, 0u);
        EXPECT_EQ(s.ScoreboardFlushInUse, 0u);
        EXPECT_TRUE(IsListEmpty(&CexHeads().ScoreboardTackPending));
    });
    EXPECT_TRUE(Ce().IsRunning());
}

}  // namespace
