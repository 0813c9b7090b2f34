// The send path against the IOPs' own monitor and ZIC transport: what the CE sends passes the
// IOPs' scan and delivery checks, reaches their client once and in order, and moves their
// compared-message count one per message, with no record on either IOP.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "include/wire.h"
#include "src/cex/tests/cex_iop_fixture.h"

namespace {

using namespace cextest;

// The ZIC transport's transport-control subtype that it takes and drops.
constexpr ULONG kControlIgnored = 1;

// Message and data bytes of a client's message `sequence`, as the IOPs must get them.
UCHAR MessageByte(UCHAR id, ULONG sequence, ULONG i) { return static_cast<UCHAR>(id * 31 + sequence + i); }
UCHAR DataByte(UCHAR id, ULONG sequence, ULONG i) { return static_cast<UCHAR>(id * 17 + sequence * 3 + i * 7); }

// A one-way transaction of client `id` to the IOPs' test client, its message and data in `area`
// (data1 bytes, then data2 bytes), filled by the pattern above.
CexPacketDescriptor* OneWay(UCHAR id, ULONG sequence, ULONG data1, ULONG data2, PUCHAR area) {
    CexPacketDescriptor* pd = VlxCex_AllocatePacketDescriptor();
    if (pd == nullptr) return nullptr;
    for (ULONG i = 0; i < data1; ++i) area[i] = MessageByte(id, sequence, i);
    for (ULONG i = 0; i < data2; ++i) area[data1 + i] = DataByte(id, sequence, i);
    PacketHeader h;
    h.kind = PACKET_KIND_TRANSACTION;
    h.length = static_cast<ULONG>(TransactionHeader::kSize) + data1 + data2;
    h.xrn = Xrn{kIopTestClient, id, 0, sequence};
    h.routingWord.value = ROUTING_ONE_WAY;
    CexSetPacketHeader(pd, h);
    TransactionHeader t;
    t.transactionMessageId = 2;
    t.data1Length = data1;
    t.data2Length = data2;
    CexSetTransactionHeader(pd, t);
    pd->Buffers[CEX_REQUEST_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(area), data1, {0, 0}};
    pd->Buffers[CEX_REQUEST_DATA] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(area + data1), data2, {0, 0}};
    return pd;
}

// The transport's own control message to the IOPs' ZIC transport, of the subtype it drops; false
// when no internal descriptor is free.
bool SendTransportControl(ULONG tag) {
    CexPacketDescriptor* pd = CexTakeInternalPD();
    if (pd == nullptr) return false;
    pd->InternalFlags = CEX_IF_TRANSPORT_PACKET;
    PacketHeader h = CexGetPacketHeader(pd);
    h.kind = PACKET_KIND_TRANSPORT_CONTROL;
    h.length = 12;
    CexSetPacketHeader(pd, h);
    wire::StoreU32(pd->Transaction, tag);
    wire::StoreU32(pd->Transaction + 4, kControlIgnored);
    wire::StoreU32(pd->Transaction + 8, ~tag);
    pd->SendState = CEX_SEND_ALL_ACTIVE;
    EXPECT_EQ(CexProcessSendPacket(pd), STATUS_SUCCESS);
    return true;
}

// Whether what IOP client got is client `id`'s message `sequence` of those lengths, byte for byte.
::testing::AssertionResult IsMessage(const IopTestClient::Packet& p, UCHAR id, ULONG sequence, ULONG data1, ULONG data2) {
    if (p.node != 5 || p.header.kind != PACKET_KIND_TRANSACTION || p.header.xrn.sourceClientId != id ||
        p.header.xrn.sequence != sequence) {
        return ::testing::AssertionFailure() << "node " << p.node << " kind " << p.header.kind << " client "
                                             << int(p.header.xrn.sourceClientId) << " sequence " << p.header.xrn.sequence
                                             << ", expected client " << int(id) << " sequence " << sequence;
    }
    if (p.transaction.data1Length != data1 || p.transaction.data2Length != data2 || p.data1.size() != data1 ||
        p.data2.size() != data2) {
        return ::testing::AssertionFailure() << "lengths " << p.transaction.data1Length << "/" << p.data1.size() << " and "
                                             << p.transaction.data2Length << "/" << p.data2.size();
    }
    for (ULONG i = 0; i < data1; ++i) {
        if (p.data1[i] != MessageByte(id, sequence, i)) return ::testing::AssertionFailure() << "message byte " << i;
    }
    for (ULONG i = 0; i < data2; ++i) {
        if (p.data2[i] != DataByte(id, sequence, i)) return ::testing::AssertionFailure() << "data byte " << i;
    }
    return ::testing::AssertionSuccess();
}

using CexIopSend = CexIopSystem;

// The fixture's IOPs take what the CE sends: a one-way transaction reaches each IOP's test client
// once, with its bytes, from the compared stream (on IOP2 a handler of the test's takes it); the
// transport's own control message is the ZIC transport's and reaches no client; each counts as
// one compared message; nothing is recorded.
TEST_F(CexIopSend, AOneWayTransactionReachesTheClientOfEachIop) {
    BuildCexWithIops();
    int handled = 0;
    SetIopHandler(2, [&](IopPacketDescriptor* p) {
        ++handled;
        VlxIopx_DeallocatePacketResources(p);
    });
    ULONGLONG compared[3] = {};
    for (int i = 1; i <= 2; ++i) compared[i] = Zicx(i).serviceTable.comparedMessages;
    struct Client {
        TestClient lists;
        UCHAR area[512];
    };
    OnCe([&] {
        PUCHAR area = NewRegisteredClient<Client>(10, [](ULONG) {}, [](ULONG) {})->area;
        CexPacketDescriptor* pd = OneWay(10, 1, 24, 300, area);
        ASSERT_NE(pd, nullptr);
        ASSERT_EQ(VlxCex_SendPacket(pd), STATUS_SUCCESS);
        ASSERT_TRUE(SendTransportControl(1));
    });
    ASSERT_TRUE(RunUntil([&] {
        return Zicx(1).serviceTable.comparedMessages == compared[1] + 2 &&
               Zicx(2).serviceTable.comparedMessages == compared[2] + 2;
    }));
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE("IOP" + std::to_string(i));
        const std::vector<IopTestClient::Packet>& got = IopClient(i).got;
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(IsMessage(got[0], 10, 1, 24, 300));
        EXPECT_TRUE(RecordsAt(i).Empty());
        EXPECT_TRUE(Iop(i).IsRunning());
    }
    EXPECT_EQ(handled, 1);
    EXPECT_TRUE(Ce().IsRunning());
}

// A message to one port only goes to that IOP alone, as the CE's own (node 1), between
// messages of the compared stream: the compared stream's sequence stays whole at both IOPs, so
// neither finds a gap, and each IOP's compared count moves only by the compared messages.
TEST_F(CexIopSend, AMessageToOnePortLeavesTheComparedSequenceWhole) {
    BuildCexWithIops();
    ULONGLONG compared[3] = {};
    for (int i = 1; i <= 2; ++i) compared[i] = Zicx(i).serviceTable.comparedMessages;
    struct Client {
        TestClient lists;
        UCHAR area[4][512];
    };
    Client* c = nullptr;
    OnCe([&] { c = NewRegisteredClient<Client>(10, [](ULONG) {}, [](ULONG) {}); });
    const ULONG states[] = {CEX_SEND_ALL_ACTIVE, CEX_SEND_PORT1, CEX_SEND_PORT2, CEX_SEND_ALL_ACTIVE};
    for (ULONG k = 0; k < 4; ++k) {
        OnCe([&] {
            CexPacketDescriptor* pd = OneWay(10, k + 1, 16, 40, c->area[k]);
            ASSERT_NE(pd, nullptr);
            pd->SendState = states[k];
            ASSERT_EQ(CexProcessSendPacket(pd), STATUS_SUCCESS);
        });
    }
    ASSERT_TRUE(RunUntil([&] {
        for (int i = 1; i <= 2; ++i) {
            if (IopClient(i).got.size() < 3 || Zicx(i).serviceTable.comparedMessages < compared[i] + 2) return false;
        }
        return CablesQuiet();
    }));
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE("IOP" + std::to_string(i));
        const std::vector<IopTestClient::Packet>& got = IopClient(i).got;
        ASSERT_EQ(got.size(), 3u);
        EXPECT_TRUE(IsMessage(got[0], 10, 1, 16, 40));
        // Its own port's message, from the CE's own node (CE1's), not compared.
        EXPECT_EQ(got[1].node, 1u);
        EXPECT_EQ(got[1].header.xrn.sequence, static_cast<ULONG>(i + 1));
        EXPECT_TRUE(IsMessage(got[2], 10, 4, 16, 40));
        EXPECT_EQ(got[2].header.word6, got[0].header.word6 + 1);
        EXPECT_EQ(Zicx(i).serviceTable.comparedMessages, compared[i] + 2);
        EXPECT_TRUE(RecordsAt(i).Empty());
        EXPECT_TRUE(Iop(i).IsRunning());
    }
}

// ---- The road: several clients' one-way transactions with the transport's control messages ----

constexpr ULONG kWindow = 8;       // messages of one client in flight at most
constexpr ULONG kSlotBytes = 512;  // message and data of one, at most 72 + 400 bytes

ULONG RoadData1(ULONG sequence) { return sequence * 13 % 73; }
ULONG RoadData2(UCHAR id, ULONG sequence) { return (sequence * 37 + id) % 401; }
// Every seventh of client 11's gives its data by physical address (when it lies in one page),
// which leaves the body checksum 0.
bool RoadPhysical(UCHAR id, ULONG sequence) { return id == 11 && sequence % 7 == 0; }

// A client of the road on the CE: it keeps up to kWindow one-way transactions in flight, sending
// from a DPC on its own processor, started again by its send-complete callback, and after every
// `controlEvery`-th of them one of the transport's control messages. The record lies in the CE's
// memory; its lock serialises the callback and the sending DPC, which may run on the other
// processor at once.
struct RoadClient {
    TestClient lists;
    KSPIN_LOCK lock;
    UCHAR id;
    ULONG total;
    ULONG sent;
    ULONG completed;
    ULONG controlEvery;
    ULONG controlsOwed;  // due, waiting for an internal descriptor
    ULONG controls;      // sent
    ULONG failures;
    ULONG freeSlots;  // a bit per area
    KDPC start;
    UCHAR area[kWindow][kSlotBytes];
};

// Sends what the window allows (client lock held).
void Pump(RoadClient* c) {
    while (c->sent < c->total && c->freeSlots != 0) {
        const ULONG slot = static_cast<ULONG>(__builtin_ctz(c->freeSlots));
        const ULONG sequence = c->sent + 1;
        CexPacketDescriptor* pd = OneWay(c->id, sequence, RoadData1(sequence), RoadData2(c->id, sequence), c->area[slot]);
        if (pd == nullptr) {
            ++c->failures;
            return;
        }
        CexBufferDescriptor& data = pd->Buffers[CEX_REQUEST_DATA];
        if (RoadPhysical(c->id, sequence) && (data.Address & 0xFFF) + data.Length <= 0x1000) {
            data.Kind = CEX_BUFFER_PHYSICAL;
            data.Address = CexTranslateAddress(MmCeHostFromGuest(data.Address, data.Length));
        }
        c->freeSlots &= ~(1u << slot);
        c->sent = sequence;
        pd->ClientArea[0] = static_cast<UCHAR>(slot);
        if (VlxCex_SendPacket(pd) != STATUS_SUCCESS) ++c->failures;
        if (c->controlEvery != 0 && sequence % c->controlEvery == 0) ++c->controlsOwed;
        while (c->controlsOwed != 0 && SendTransportControl(static_cast<ULONG>(c->id) << 24 | c->controls)) {
            --c->controlsOwed;
            ++c->controls;
        }
    }
}

void RoadSendComplete(ULONG context) {
    auto* c = CexHost<RoadClient>(context);
    KIRQL old;
    KeAcquireSpinLock(&c->lock, &old);
    while (PLIST_ENTRY e = ExInterlockedRemoveHeadList(&c->lists.sendList, &c->lists.sendLock)) {
        CexPacketDescriptor* pd = CONTAINING_RECORD(e, CexPacketDescriptor, CompletionLinks);
        if (pd->TransportStatus != 0) ++c->failures;
        c->freeSlots |= 1u << pd->ClientArea[0];
        ++c->completed;
        VlxCex_DeallocatePacketDescriptor(pd);
    }
    KeReleaseSpinLock(&c->lock, old);
    // The next ones go from the client's own processor.
    KeInsertQueueDpc(&c->start, nullptr, nullptr);
}

void RoadReceive(ULONG) {}

void RoadStart(KDPC*, PVOID context, PVOID, PVOID) {
    auto* c = static_cast<RoadClient*>(context);
    KeAcquireSpinLockAtDpcLevel(&c->lock);
    Pump(c);
    KeReleaseSpinLockFromDpcLevel(&c->lock);
}

class CexIopRoad : public CexIopSystem, public testing::WithParamInterface<std::uint64_t> {
protected:
    CexIopRoad() : CexIopSystem(GetParam()) {}
};

// Four clients send 800 one-way transactions each from both processors of the CE, their sends
// waiting for the send chains (16) as they come, with the transport's control messages between
// them; some give their data by physical address and go without a body checksum. Each IOP's client gets every transaction once, each client's in its order and byte for
// byte, in the order of the packet sequence; each message moves the IOP's compared count by one;
// neither IOP records anything or stops; the card never held two sends.
TEST_P(CexIopRoad, ThousandsOfOneWayTransactionsReachEachIopOnceInOrder) {
    BuildCexWithIops(CEX_MODE_ORDINARY, {}, 2);
    constexpr UCHAR kIds[] = {3, 10, 11, 13};
    constexpr ULONG kClients = 4;
    constexpr ULONG kEach = 800;
    ULONGLONG compared[3] = {};
    for (int i = 1; i <= 2; ++i) compared[i] = Zicx(i).serviceTable.comparedMessages;
    RoadClient* clients[kClients] = {};
    OnCe([&] {
        for (ULONG k = 0; k < kClients; ++k) {
            RoadClient* c = NewRegisteredClient<RoadClient>(kIds[k], &RoadReceive, &RoadSendComplete);
            ASSERT_NE(c, nullptr);
            KeInitializeSpinLock(&c->lock);
            c->id = kIds[k];
            c->total = kEach;
            c->freeSlots = (1u << kWindow) - 1;
            c->controlEvery = k == 0 ? 5 : k == 2 ? 11 : 0;
            KeInitializeDpc(&c->start, &RoadStart, c);
            KeSetTargetProcessorDpc(&c->start, static_cast<CCHAR>(k % 2));
            clients[k] = c;
        }
        for (RoadClient* c : clients) KeInsertQueueDpc(&c->start, nullptr, nullptr);
    });
    auto controls = [&] {
        ULONG n = 0;
        for (const RoadClient* c : clients) n += c->controls;
        return n;
    };
    // Until every message has completed on the CE and reached both IOPs; the IOPs' records are
    // looked at as it runs, so that their trace rings never run past an unseen one.
    Records records[3];
    auto look = [&] {
        for (int i = 1; i <= 2; ++i) {
            Records r = RecordsAt(i);
            records[i].kinds.insert(records[i].kinds.end(), r.kinds.begin(), r.kinds.end());
            records[i].captures += r.captures;
            records[i].overrun = records[i].overrun || r.overrun;
        }
    };
    const bool done = RunUntil([&] {
        look();
        for (const RoadClient* c : clients) {
            if (c->completed != kEach || c->controlsOwed != 0) return false;
        }
        for (int i = 1; i <= 2; ++i) {
            if (Zicx(i).serviceTable.comparedMessages != compared[i] + kClients * kEach + controls()) return false;
        }
        return true;
    }, 30 * sim::kNsPerSec);
    for (const RoadClient* c : clients) {
        EXPECT_EQ(c->failures, 0u) << "client " << int(c->id);
        EXPECT_EQ(c->completed, kEach) << "client " << int(c->id);
    }
    ASSERT_TRUE(done);
    EXPECT_GT(controls(), 200u);
    EXPECT_EQ(ce_[1].card->counters().sendWhileBusy, 0u);
    EXPECT_GT(Counter("sendRequestsQueuedNoDmaChains"), 0u) << "the sends waited for chains";
    ASSERT_TRUE(RunUntil([&] { return CablesQuiet(); }));
    look();
    ULONG nextSequence = 0;
    OnCe([&] { nextSequence = CexS().PacketSequence; });
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE("IOP" + std::to_string(i));
        // The IOP checked the packet sequence of every message and expects the CE's next.
        EXPECT_EQ(Zicx(i).params.MessageSequenceNumbers, 1u);
        EXPECT_EQ(Zicx(i).expectedSequence, nextSequence);
        EXPECT_EQ(Zicx(i).serviceTable.comparedMessages, compared[i] + kClients * kEach + controls());
        const std::vector<IopTestClient::Packet>& got = IopClient(i).got;
        ASSERT_EQ(got.size(), kClients * kEach);
        std::map<UCHAR, ULONG> next;
        for (UCHAR id : kIds) next[id] = 1;
        ULONG word6 = 0;
        ULONG unsummed = 0;
        for (std::size_t k = 0; k < got.size(); ++k) {
            const IopTestClient::Packet& p = got[k];
            const UCHAR id = p.header.xrn.sourceClientId;
            ASSERT_EQ(next.count(id), 1u) << k;
            const ULONG sequence = next[id]++;
            ASSERT_TRUE(IsMessage(p, id, sequence, RoadData1(sequence), RoadData2(id, sequence))) << k;
            if (!RoadPhysical(id, sequence)) {
                EXPECT_NE(p.header.bodyChecksum, 0u) << k;
            } else if (p.header.bodyChecksum == 0) {
                ++unsummed;
            }
            ASSERT_GT(p.header.word6, word6) << k;
            word6 = p.header.word6;
        }
        EXPECT_GT(unsummed, 50u) << "messages with physical data went without a body checksum";
        EXPECT_TRUE(records[i].kinds.empty());
        EXPECT_EQ(records[i].captures, 0u);
        EXPECT_FALSE(records[i].overrun);
        EXPECT_TRUE(Iop(i).IsRunning());
    }
    EXPECT_TRUE(Ce().IsRunning());
}

INSTANTIATE_TEST_SUITE_P(Seeds, CexIopRoad, testing::Values(1u, 2u, 3u));

}  // namespace
