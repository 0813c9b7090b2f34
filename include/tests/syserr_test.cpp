#include "include/syserr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "include/checksum.h"
#include "include/tests/bytes.h"

namespace {

// An internal error of the CE transport at line 2295 with status 0xC7D00011.
TEST(SyserrRecord, FatalLayoutAtItsBodyOffsets) {
    SyserrRecord record;
    record.kind = CEX_INTERNAL_ERROR;
    record.argument = 3;
    SyserrFatalLayout fatal;
    fatal.status = 0xC7D00011;
    fatal.SetVersion(VersionStamp::Product(4, 0, 211));
    fatal.sourceLine = 2295;
    fatal.SetSourceFile("cexsend.c");
    fatal.context1 = 0x11111111;
    fatal.context2 = 0x22222222;
    fatal.WriteTo(record);
    record.Seal();

    const auto body = record.ToBytes();
    EXPECT_EQ(U16At(body, 4), 0x94u);
    EXPECT_EQ(body[6], 3);
    EXPECT_EQ(body[7], 0);
    EXPECT_EQ(U32At(body, 8), 0xC7D00011u);
    EXPECT_EQ(body[12], 4);
    EXPECT_EQ(body[13], 0);
    EXPECT_EQ(U16At(body, 14), 211u);
    EXPECT_EQ(U16At(body, 20), 2295u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.data() + 22)), "cexsend.c");
    EXPECT_EQ(U32At(body, 36), 0x11111111u);
    EXPECT_EQ(U32At(body, 40), 0x22222222u);
    EXPECT_TRUE(ZeroSumValid(body));
    EXPECT_TRUE(record.ChecksumValid());

    EXPECT_EQ(SyserrFatalLayout::From(record), fatal);
}

TEST(SyserrFatalLayout, SourcePathKeepsItsLastThirteenCharacters) {
    SyserrFatalLayout fatal;
    const std::string longPath = "d:\\build\\vlx\\ce\\transport\\source\\cexsend.cxx";
    ASSERT_EQ(longPath.size(), 44u);
    fatal.SetSourceFile(longPath);
    EXPECT_EQ(std::string(fatal.sourceFile.data()), longPath.substr(31));
    EXPECT_EQ(fatal.sourceFile[13], '\0');

    fatal.SetSourceFile("a.cxx");
    EXPECT_EQ(std::string(fatal.sourceFile.data()), "a.cxx");
    EXPECT_EQ(fatal.sourceFile[5], '\0');
    EXPECT_EQ(fatal.sourceFile[12], '\0');  // nothing of the longer name is left behind
}

TEST(SyserrRecord, ShortBodiesReadAsZeroFilled) {
    SyserrRecord record;
    record.kind = CEX_API_ERROR;
    record.WriteU32(8, 0xC7D00011);
    record.WriteU32(12, CLIENT_ID_ETHERNET_REDIR);
    record.Seal();
    const auto full = record.ToBytes();

    SyserrRecord decoded;
    ASSERT_EQ(SyserrRecord::Decode(std::span(full).first(16), &decoded), STATUS_SUCCESS);
    EXPECT_EQ(decoded, record);
    EXPECT_TRUE(decoded.ChecksumValid());
    EXPECT_TRUE(ZeroSumValid(std::span(full).first(16)));

    EXPECT_EQ(SyserrRecord::Decode(std::span(full).first(7), &decoded), STATUS_BUFFER_TOO_SMALL);
    std::vector<std::uint8_t> tooLong(full.begin(), full.end());
    tooLong.push_back(0);
    EXPECT_EQ(SyserrRecord::Decode(tooLong, &decoded), STATUS_DATA_ERROR);
}

TEST(SyserrRecord, FieldAccessStaysInsideTheData) {
    SyserrRecord record;
    ULONG value = 1;
    EXPECT_TRUE(record.WriteU32(632, 0xAABBCCDD));
    EXPECT_TRUE(record.ReadU32(632, &value));
    EXPECT_EQ(value, 0xAABBCCDDu);
    EXPECT_FALSE(record.ReadU32(633, &value));
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(record.ReadU32(4, &value));  // the kind is not kind-specific data
    EXPECT_FALSE(record.WriteU32(SIZE_MAX - 1, 0));
    USHORT half = 0;
    EXPECT_TRUE(record.ReadU16(634, &half));
    EXPECT_FALSE(record.ReadU16(635, &half));
}

TEST(SyserrRecord, ResponseAndFlushLayouts) {
    SyserrRecord record;
    SyserrResponseLayout response;
    response.xrn = Xrn{14, 13, 0, 1234};
    response.routing = {RoutingWord{0x13000}, RoutingWord{SYSERR_NOT_RECORDED}};
    response.bodyChecksum = {0xABCD, SYSERR_NOT_RECORDED};
    response.WriteTo(record);
    const auto body = record.ToBytes();
    EXPECT_EQ(U32At(body, 8), 0x0D0Eu);
    EXPECT_EQ(U32At(body, 12), 1234u);
    EXPECT_EQ(U32At(body, 16), 0x13000u);  // where kind 128 and kinds 129-135 keep response words
    EXPECT_EQ(U32At(body, 20), 0xFFFFFFFFu);
    EXPECT_EQ(U32At(body, 24), 0xABCDu);
    EXPECT_EQ(SyserrResponseLayout::From(record), response);

    SyserrRecord flushRecord;
    SyserrFlushLayout flush;
    flush.packetKindWord = 3;
    flush.clientId = 14;
    flush.subProviderId = 2;
    flush.flushType = 4;
    flush.xrn = Xrn{14, 13, 0x1000, 5};
    flush.targetXrn = Xrn{14, 13, 0, 4};
    flush.otherRouting.value = 0x11000;
    flush.thisRouting.value = 0x22000;
    flush.otherChecksum = 9;
    flush.WriteTo(flushRecord);
    const auto flushBody = flushRecord.ToBytes();
    EXPECT_EQ(U16At(flushBody, 12), 14u);
    EXPECT_EQ(U16At(flushBody, 14), 2u);
    EXPECT_EQ(U32At(flushBody, 16), 4u);
    EXPECT_EQ(U32At(flushBody, 20), 0x10000D0Eu);
    EXPECT_EQ(U32At(flushBody, 32), 4u);
    EXPECT_EQ(U32At(flushBody, 36), 0x11000u);
    EXPECT_EQ(U32At(flushBody, 44), 9u);
    EXPECT_EQ(SyserrFlushLayout::From(flushRecord), flush);
}

TEST(SyserrRecord, ZicStatusBlocks) {
    SyserrRecord record;
    record.kind = ZIC_COMPARE;
    ZicStatusBlock iop;
    // IOP1's adapter: power good, port 2's cable gone, port 1's peer powered and reset.
    wire::StoreU32(iop.bytes.data() + 4, ZIC_ELEMENT_IOP1 | 0x8 | 0x40 | 0x20 | 0x100);
    // Port 1 in state 2, port 2 in state 1, freeze active on port 2.
    wire::StoreU32(iop.bytes.data() + 8, (2u << 16) | (1u << 18) | (1u << 23));
    // Freeze request sent to both peers, release sent to the second.
    wire::StoreU32(iop.bytes.data() + 12, 0x3u << ZIC_FREEZE_REQUEST | 0x2u << ZIC_FREEZE_RELEASE);
    SyserrSetStatusBlock(record, ZicStatusBlock::kReceivingIop, iop);
    record.data[SYSERR_COMPARE_STATE_OFFSET - SyserrRecord::kDataOffset] = 0x21;

    const auto body = record.ToBytes();
    EXPECT_EQ(U32At(body, 320 + 4), iop.Word(4));
    EXPECT_EQ(body[476], 0x21);

    const ZicStatusBlock source = SyserrStatusBlock(record, ZicStatusBlock::kSource);
    const ZicStatusBlock ce = SyserrStatusBlock(record, ZicStatusBlock::kCeAdapter);
    const ZicStatusBlock receiving = SyserrStatusBlock(record, ZicStatusBlock::kReceivingIop);
    EXPECT_TRUE(source.Absent());
    EXPECT_TRUE(ce.Absent());
    ASSERT_FALSE(receiving.Absent());
    EXPECT_EQ(receiving.ElementCode(), ZIC_ELEMENT_IOP1);
    EXPECT_TRUE(receiving.PowerGood());
    EXPECT_FALSE(receiving.CableGone(1));
    EXPECT_TRUE(receiving.CableGone(2));
    EXPECT_TRUE(receiving.PeerPower(1));
    EXPECT_FALSE(receiving.PeerPower(2));
    EXPECT_TRUE(receiving.PeerReset(1));
    EXPECT_EQ(receiving.PortState(1), 2);
    EXPECT_EQ(receiving.PortState(2), 1);
    EXPECT_FALSE(receiving.FreezeActive(1));
    EXPECT_TRUE(receiving.FreezeActive(2));
    EXPECT_EQ(receiving.FreezeField(ZIC_FREEZE_REQUEST), 3);
    EXPECT_EQ(receiving.FreezeField(ZIC_FREEZE_RELEASE), 2);
    EXPECT_EQ(receiving.FreezeField(ZIC_FREEZE_RESPONSE), 0);
    EXPECT_EQ(receiving.Word(150), 0u);  // past the block
}

TEST(SyserrRecord, CompareChunkLengthIsChecked) {
    SyserrRecord record;
    record.kind = SYSERR_COMPARE_ERROR_DATA;
    record.WriteU32(8, 3);
    record.WriteU32(16, 616);
    record.data[SyserrRecord::kSize - 1 - SyserrRecord::kDataOffset] = 0x7E;
    SyserrCompareChunk chunk;
    ASSERT_EQ(SyserrDecodeCompareChunk(record, &chunk), STATUS_SUCCESS);
    EXPECT_EQ(chunk.chunkNumber, 3u);
    ASSERT_EQ(chunk.chunk.size(), 616u);
    EXPECT_EQ(chunk.chunk.back(), 0x7E);

    record.WriteU32(16, 617);
    EXPECT_EQ(SyserrDecodeCompareChunk(record, &chunk), STATUS_DATA_ERROR);
    record.WriteU32(16, 0xFFFFFFFF);
    EXPECT_EQ(SyserrDecodeCompareChunk(record, &chunk), STATUS_DATA_ERROR);
}

TEST(SyserrRecord, PacketHeaderForTheFaultHandler) {
    PacketHeader header = SyserrPacketHeader();
    EXPECT_EQ(header.kind, PACKET_KIND_SYSERR);
    EXPECT_EQ(header.length, 636u);
    EXPECT_EQ(header.xrn, (Xrn{CLIENT_ID_FAULT_HANDLER, CLIENT_ID_CEX_CONTROL, 0, 0}));
    EXPECT_EQ(header.routingWord.value, 0u);
}

}  // namespace
