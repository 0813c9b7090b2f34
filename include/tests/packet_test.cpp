#include "include/packet.h"

#include <gtest/gtest.h>

#include <vector>

#include "include/checksum.h"
#include "include/tests/bytes.h"

namespace {

TEST(TransactionHeader, FieldsSitAtTheirOffsets) {
    TransactionHeader t;
    t.transactionMessageId = TRANSACTION_ID_DSL_INTERNAL;
    t.flags = TRANSACTION_FLAG_ACTIVE_DEVICE_ONLY;
    t.status = 0xC7D0000E;
    t.data1Length = 20;
    t.data2Length = 4096;
    t.spare20 = 0x1111;
    t.messageSubId = DSL_MESSAGE_RESYNC_DONE;
    t.responseData2Capacity = 0x10000;
    t.spare28 = 0x28;
    t.spare32 = 0x32;
    const auto bytes = t.ToBytes();
    const std::uint32_t words[] = {6, 2, 0xC7D0000E, 20, 4096, 0x00091111, 0x10000, 0x28, 0x32};
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(U32At(bytes, 4 * i), words[i]) << "word " << i;

    TransactionHeader decoded;
    ASSERT_EQ(TransactionHeader::Decode(bytes, &decoded), STATUS_SUCCESS);
    EXPECT_EQ(decoded, t);
}

TEST(PacketLength, SendRules) {
    TransactionHeader t;
    t.data1Length = 100;
    t.data2Length = 4000;
    struct Case {
        ULONG kind;
        ULONG length;
        bool withTransaction;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {PACKET_KIND_CE_CONTROL, 0, false, STATUS_VLX_INVALID_ARGUMENT},
        {PACKET_KIND_CE_CONTROL, 1, false, STATUS_SUCCESS},
        {PACKET_KIND_CE_CONTROL, PacketHeader::kMaxLength, false, STATUS_SUCCESS},
        {PACKET_KIND_CE_CONTROL, PacketHeader::kMaxLength + 1, false, STATUS_VLX_INVALID_ARGUMENT},
        {PACKET_KIND_TRANSACTION, 36 + 100 + 4000, true, STATUS_SUCCESS},
        {PACKET_KIND_TRANSACTION, 36 + 100 + 4000 + 1, true, STATUS_VLX_INVALID_ARGUMENT},
        {PACKET_KIND_TRANSACTION, 36 + 100 + 4000 - 1, true, STATUS_VLX_INVALID_ARGUMENT},
        {PACKET_KIND_TRANSACTION, 36 + 100 + 4000, false, STATUS_VLX_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        PacketHeader h;
        h.kind = c.kind;
        h.length = c.length;
        EXPECT_EQ(CheckPacketLength(h, c.withTransaction ? &t : nullptr), c.expected) << c.kind << "/" << c.length;
    }

    // Data lengths whose 32-bit sum wraps around to the header's length are still refused.
    TransactionHeader wrapping;
    wrapping.data1Length = 0xFFFFFFF0;
    wrapping.data2Length = 0x20;
    PacketHeader h;
    h.kind = PACKET_KIND_TRANSACTION;
    h.length = static_cast<ULONG>(36u + 0xFFFFFFF0u + 0x20u);
    EXPECT_EQ(CheckPacketLength(h, &wrapping), STATUS_VLX_INVALID_ARGUMENT);
}

std::vector<std::uint8_t> BuildTransaction(ULONG data1Length, ULONG data2Length, std::size_t extra) {
    TransactionHeader t;
    t.data1Length = data1Length;
    t.data2Length = data2Length;
    PacketHeader h;
    h.kind = PACKET_KIND_TRANSACTION;
    h.length = static_cast<ULONG>(TransactionPacketLength(t));
    std::vector<std::uint8_t> bytes(36 + h.length + extra);
    h.Encode(bytes);
    t.Encode(std::span(bytes).subspan(36));
    for (std::size_t i = 72; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

TEST(ParsePacket, SplitsATransactionIntoItsParts) {
    const auto bytes = BuildTransaction(10, 7, 5);
    PacketView view;
    ASSERT_EQ(ParsePacket(bytes, &view), STATUS_SUCCESS);
    EXPECT_EQ(view.body.size(), 36u + 17u);
    ASSERT_EQ(view.data1.size(), 10u);
    ASSERT_EQ(view.data2.size(), 7u);
    EXPECT_EQ(view.data1.data(), bytes.data() + 72);
    EXPECT_EQ(view.data2.data(), bytes.data() + 82);

    PacketHeader h;
    h.kind = PACKET_KIND_TACK_LIST;
    h.length = 16;
    std::vector<std::uint8_t> tackList(36 + 16);
    h.Encode(tackList);
    ASSERT_EQ(ParsePacket(tackList, &view), STATUS_SUCCESS);
    EXPECT_EQ(view.data1.size(), 16u);
    EXPECT_TRUE(view.data2.empty());
}

TEST(ParsePacket, RefusesLengthsTheBytesDoNotBackUp) {
    PacketView view;
    auto bytes = BuildTransaction(10, 7, 0);
    EXPECT_EQ(ParsePacket(std::span(bytes).first(35), &view), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(ParsePacket(std::span(bytes).first(bytes.size() - 1), &view), STATUS_DATA_ERROR);

    wire::StoreU32(bytes.data() + 36 + 12, 11);  // data1 length no longer adds up
    EXPECT_EQ(ParsePacket(bytes, &view), STATUS_DATA_ERROR);

    PacketHeader h;
    h.kind = PACKET_KIND_TRANSACTION;
    h.length = 20;  // too short to hold a TransactionHeader
    std::vector<std::uint8_t> shortBody(36 + 20);
    h.Encode(shortBody);
    EXPECT_EQ(ParsePacket(shortBody, &view), STATUS_DATA_ERROR);

    h.kind = PACKET_KIND_CE_CONTROL;
    h.length = 0;
    EXPECT_EQ(ParsePacket(h.ToBytes(), &view), STATUS_DATA_ERROR);
}

TEST(TransactionBodyChecksum, SumsEachPartOnItsOwn) {
    TransactionHeader t;
    t.data1Length = 3;
    t.data2Length = 4;
    const std::vector<std::uint8_t> data1 = {1, 2, 3};
    const std::vector<std::uint8_t> data2 = Words({0x01000000});
    const auto header = t.ToBytes();
    EXPECT_EQ(TransactionBodyChecksum(t, data1, data2),
              0u - (ZERO_SUM_SEED + ZeroSumAdd(header) + 0x030201u + 0x01000000u));
}

TEST(FlushXrn, MiddleFieldCarriesClassAndSubProvider) {
    EXPECT_EQ(FlushXrnMiddleField(FLUSH_TYPE_CLIENT, 9), 0x4000);
    EXPECT_EQ(FlushXrnMiddleField(FLUSH_TYPE_SUB_PROVIDER, 9), 0x2009);
    EXPECT_EQ(FlushXrnMiddleField(FLUSH_TYPE_3, 9), 0x3000);
    EXPECT_EQ(FlushXrnMiddleField(FLUSH_TYPE_TARGETED, 9), 0x1000);
    EXPECT_EQ(FlushXrnMiddleField(5, 9), 0);
    for (ULONG type = 1; type <= 4; ++type) EXPECT_EQ(FlushTypeOfXrnMiddleField(FlushXrnMiddleField(type, 3)), type);
    EXPECT_EQ(FlushTypeOfXrnMiddleField(0x5000), 0u);

    FlushPacketBody body;
    body.flushType = FLUSH_TYPE_TARGETED;
    body.providerId = CLIENT_ID_SCSI_PROV;
    body.targetXrn = Xrn{14, 13, 0, 99};
    std::array<std::uint8_t, FlushPacketBody::kSize> bytes{};
    ASSERT_EQ(body.Encode(bytes), STATUS_SUCCESS);
    EXPECT_EQ(U32At(bytes, 12), 0x0D0Eu);
    EXPECT_EQ(U32At(bytes, 16), 99u);
    FlushPacketBody decoded;
    ASSERT_EQ(FlushPacketBody::Decode(bytes, &decoded), STATUS_SUCCESS);
    EXPECT_EQ(decoded, body);
}

}  // namespace
