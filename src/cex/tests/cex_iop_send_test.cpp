// The send path against the IOPs' own monitor and ZIC transport: what the CE sends passes the
// IOPs' scan and delivery checks, reaches their client once and in order, and moves their
// compared-message count one per message, with no record on either IOP.
#include <gtest/gtest.h>

#include <cstring>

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
// once, with its bytes, from the compared stream; the transport's own control message is the ZIC
// transport's and reaches no client; each counts as one compared message; nothing is recorded.
TEST_F(CexIopSend, AOneWayTransactionReachesTheClientOfEachIop) {
    BuildCexWithIops();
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
    EXPECT_TRUE(Ce().IsRunning());
}

}  // namespace
