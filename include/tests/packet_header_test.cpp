#include "include/packet_header.h"

#include <gtest/gtest.h>

#include <utility>

#include "include/tests/bytes.h"

namespace {

PacketHeader SampleHeader() {
    PacketHeader h;
    h.kind = PACKET_KIND_TRANSACTION;
    h.length = 0x1234;
    h.xrn = Xrn{CLIENT_ID_SCSI_PROV, CLIENT_ID_SCSI_REDIR, 0xA5B6, 0x01020304};
    h.routingWord.value = 0x00013107;
    h.word5 = 0x0A0B0C00;
    h.word6 = 77;
    h.bodyChecksum = 0xCAFEF00D;
    h.headerChecksum = 0x11223344;
    return h;
}

TEST(PacketHeader, FieldsSitAtTheirOffsets) {
    const auto bytes = SampleHeader().ToBytes();
    EXPECT_EQ(U32At(bytes, 0), 1u);
    EXPECT_EQ(U32At(bytes, 4), 0x1234u);
    EXPECT_EQ(bytes[8], CLIENT_ID_SCSI_PROV);
    EXPECT_EQ(bytes[9], CLIENT_ID_SCSI_REDIR);
    EXPECT_EQ(U16At(bytes, 10), 0xA5B6u);
    EXPECT_EQ(U32At(bytes, 12), 0x01020304u);
    EXPECT_EQ(U32At(bytes, 16), 0x00013107u);
    EXPECT_EQ(U32At(bytes, 20), 0x0A0B0C00u);
    EXPECT_EQ(U32At(bytes, 24), 77u);
    EXPECT_EQ(U32At(bytes, 28), 0xCAFEF00Du);
    EXPECT_EQ(U32At(bytes, 32), 0x11223344u);

    PacketHeader decoded;
    ASSERT_EQ(PacketHeader::Decode(bytes, &decoded), STATUS_SUCCESS);
    EXPECT_EQ(decoded, SampleHeader());
    EXPECT_EQ(decoded.xrn.Word0(), U32At(bytes, 8));
    EXPECT_EQ(PacketHeader::Decode(std::span(bytes).first(35), &decoded), STATUS_BUFFER_TOO_SMALL);
}

TEST(PacketHeader, HeaderChecksum) {
    PacketHeader zero;
    EXPECT_EQ(zero.ComputeHeaderChecksum(), 0u - 0x12669999u);

    PacketHeader h = SampleHeader();
    h.SealHeaderChecksum();
    EXPECT_TRUE(h.HeaderChecksumValid());
    const auto sealed = h.ToBytes();
    EXPECT_TRUE(PacketHeaderChecksumValid(sealed));
    EXPECT_FALSE(PacketHeaderChecksumValid(std::span(sealed).first(32)));

    // Any single changed word breaks the sum.
    for (std::size_t word = 0; word < 9; ++word) {
        auto bytes = h.ToBytes();
        bytes[word * 4 + 1] ^= 0x40;
        EXPECT_FALSE(PacketHeaderChecksumValid(bytes)) << "word " << word;
    }
    // Two swapped words go unnoticed: the sum does not see the order.
    PacketHeader swapped = h;
    std::swap(swapped.word6, swapped.bodyChecksum);
    EXPECT_TRUE(swapped.HeaderChecksumValid());
}

TEST(RoutingWord, ReplyAnswersFromTheIopsTheRequestReached) {
    const RoutingWord request{0x00000100 | RoutingWord::SentMark(ELEMENT_ID_IOP1) |
                              RoutingWord::SentMark(ELEMENT_ID_IOP2) | RoutingWord::AnswerMark(ELEMENT_ID_IOP3) | 0x05};
    const RoutingWord reply = request.ForReply();
    EXPECT_EQ(reply.value, 0x00033005u);
    EXPECT_TRUE(reply.Answers(ELEMENT_ID_IOP1));
    EXPECT_TRUE(reply.Answers(ELEMENT_ID_IOP2));
    EXPECT_FALSE(reply.Answers(ELEMENT_ID_IOP3));
    EXPECT_FALSE(reply.TackRequested());
    EXPECT_EQ(reply.SubProviderId(), 5u);
    EXPECT_EQ(RoutingWord::SentMark(ELEMENT_ID_CE1), 0u);
}

TEST(Xrn, SequenceSkipsZeroAndAllOnes) {
    const std::pair<ULONG, ULONG> cases[] = {
        {0, 1}, {1, 2}, {0xFFFFFFFD, 0xFFFFFFFE}, {0xFFFFFFFE, 1}, {0xFFFFFFFF, 1},
    };
    for (auto [from, to] : cases) EXPECT_EQ(NextXrnSequence(from), to) << std::hex << from;
}

}  // namespace
