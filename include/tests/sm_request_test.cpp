#include "include/sm_request.h"

#include <gtest/gtest.h>

#include <vector>

#include "include/tests/bytes.h"

namespace {

TEST(SmRequestHeader, FieldsSitAtTheirOffsets) {
    SmRequestHeader h;
    h.reserved0 = {0xA0, 0xA4, 0xA8, 0xAC};
    h.destinationClientId = 16;
    h.destinationIop = 20;
    h.logDevId = 24;
    h.phyDevId = 28;
    h.targetType = 32;
    h.requestTimeout = -1;
    h.messageFunctionCode = 40;
    h.messageFlags = 44;
    h.messageParameterCount = 48;
    h.messageBlockSize = 52;
    h.messageResponseCode = 56;
    h.clientAppId = 60;
    h.clientAppRequestId = 64;
    h.clientAppLocation = 68;
    h.apiMajorVersion = 72;
    h.apiMinorVersion = 76;
    h.headerSize = 80;
    h.reserved84 = {84, 88, 92};
    const auto bytes = h.ToBytes();
    EXPECT_EQ(U32At(bytes, 0), 0xA0u);
    EXPECT_EQ(U32At(bytes, 12), 0xACu);
    EXPECT_EQ(U32At(bytes, 36), 0xFFFFFFFFu);
    for (std::size_t offset = 16; offset < 96; offset += 4) {
        if (offset == 36) continue;
        EXPECT_EQ(U32At(bytes, offset), offset) << "offset " << offset;
    }
    SmRequestHeader decoded;
    ASSERT_EQ(SmRequestHeader::Decode(bytes, &decoded), STATUS_SUCCESS);
    EXPECT_EQ(decoded, h);
    EXPECT_EQ(SmRequestHeader::Decode(std::span(bytes).first(95), &decoded), STATUS_BUFFER_TOO_SMALL);
}

TEST(SmRequestHeader, Replies) {
    SmRequestHeader h;
    h.messageFunctionCode = 181006;
    h.messageFlags = SM_ACTION_SHOW;
    h.messageParameterCount = 1;
    h.messageBlockSize = 20;
    h.SetSuccessReply(1, 16 + 160);
    EXPECT_EQ(h.messageFunctionCode, SM_FUNCTION_REPLY);
    EXPECT_EQ(h.messageFlags, SM_ACTION_SHOW | SM_FLAG_SUCCESS_REPLY);
    EXPECT_EQ(h.messageBlockSize, 176u);

    SmRequestHeader e;
    e.messageFlags = SM_ACTION_SET;
    e.messageParameterCount = 2;
    e.SetErrorReply(STATUS_VLX_VSM_REPLY_TOO_SMALL, 4096);
    EXPECT_EQ(e.messageFlags, SM_ACTION_SET | SM_FLAG_ERROR_REPLY);
    EXPECT_EQ(e.messageResponseCode, 0xC7E50016u);
    EXPECT_EQ(e.messageParameterCount, 0u);
    EXPECT_EQ(e.messageBlockSize, 4096u);
}

TEST(SmParameters, PaddingRule) {
    EXPECT_EQ(SmPadBytes(96, 5), 3u);
    EXPECT_EQ(SmPadBytes(96, 8), 0u);
    EXPECT_EQ(SmPadBytes(0, 1), 3u);
    EXPECT_EQ(SmPadBytes(0, 2), 2u);
    EXPECT_EQ(SmPadBytes(0, 3), 1u);
    EXPECT_EQ(SmParameterBlockSize(0, 5), 24u);
}

TEST(SmParameters, AppendThenWalk) {
    std::vector<std::uint8_t> area(64, 0xEE);
    std::size_t used = 0;
    const std::vector<std::uint8_t> first = {1, 2, 3, 4, 5};
    const std::vector<std::uint8_t> second = Words({0xDEADBEEF, 7});
    ASSERT_EQ(SmAppendParameter(area, &used, 180070, 0, first), STATUS_SUCCESS);
    ASSERT_EQ(used, 24u);
    EXPECT_EQ(U32At(area, 8), 3u);  // padBytes
    EXPECT_EQ(area[21], 0);          // pad bytes are zeroed
    EXPECT_EQ(area[23], 0);
    ASSERT_EQ(SmAppendParameter(area, &used, 117, SM_PARAMETER_LIST, second), STATUS_SUCCESS);
    ASSERT_EQ(used, 48u);
    // The third does not fit and leaves everything as it was.
    const auto before = area;
    EXPECT_EQ(SmAppendParameter(area, &used, 1, 0, second), STATUS_VLX_VSM_REPLY_TOO_SMALL);
    EXPECT_EQ(used, 48u);
    EXPECT_EQ(area, before);

    SmParameterBlock block;
    ASSERT_EQ(SmFindParameter(area, 1, &block), STATUS_SUCCESS);
    EXPECT_EQ(block.header.code, 180070u);
    EXPECT_EQ(std::vector<std::uint8_t>(block.data.begin(), block.data.end()), first);
    EXPECT_EQ(block.nextOffset, 24u);
    ASSERT_EQ(SmFindParameter(area, 2, &block), STATUS_SUCCESS);
    EXPECT_EQ(block.header.flags, SM_PARAMETER_LIST);
    EXPECT_EQ(block.headerOffset, 24u);
    EXPECT_EQ(block.dataOffset, 40u);
    EXPECT_EQ(U32At(block.data, 0), 0xDEADBEEFu);

    SmRequestHeader header;
    header.messageParameterCount = 2;
    header.messageBlockSize = 48;
    EXPECT_EQ(SmCheckParameterArea(header, area), STATUS_SUCCESS);
    header.messageBlockSize = 47;  // the blocks claim more than the header says
    EXPECT_EQ(SmCheckParameterArea(header, area), STATUS_VLX_VSM_BAD_REQUEST_RECORD);
    header.messageBlockSize = 48;
    header.messageParameterCount = 3;
    EXPECT_EQ(SmCheckParameterArea(header, area), STATUS_VLX_VSM_BAD_REQUEST_RECORD);
    header.messageParameterCount = 0;
    header.messageBlockSize = 0;
    EXPECT_EQ(SmCheckParameterArea(header, {}), STATUS_SUCCESS);
    header.messageParameterCount = SM_MAX_PARAMETER_COUNT + 1;
    EXPECT_EQ(SmCheckParameterArea(header, area), STATUS_VLX_VSM_BAD_REQUEST_RECORD);
}

TEST(SmParameters, WalkRefusesBlocksThatRunPastTheArea) {
    struct Case {
        ULONG padBytes;
        ULONG length;
        std::size_t areaSize;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {0, 8, 24, STATUS_SUCCESS},
        {0, 9, 24, STATUS_VLX_VSM_BAD_REQUEST_RECORD},
        {3, 5, 24, STATUS_SUCCESS},
        {3, 6, 24, STATUS_VLX_VSM_BAD_REQUEST_RECORD},  // the padding runs past
        {0xFFFFFFFF, 0xFFFFFFFF, 24, STATUS_VLX_VSM_BAD_REQUEST_RECORD},
        {0, 0, 15, STATUS_VLX_VSM_BAD_REQUEST_RECORD},   // not even a header
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> area(c.areaSize);
        if (c.areaSize >= 16) {
            wire::StoreU32(area.data() + 8, c.padBytes);
            wire::StoreU32(area.data() + 12, c.length);
        }
        SmParameterBlock block;
        EXPECT_EQ(SmFindParameter(area, 1, &block), c.expected) << c.padBytes << "/" << c.length << "/" << c.areaSize;
    }

    std::vector<std::uint8_t> one(16);
    SmParameterBlock block;
    EXPECT_EQ(SmFindParameter(one, 0, &block), STATUS_VLX_INVALID_ARGUMENT);
    EXPECT_EQ(SmFindParameter(one, 1, &block), STATUS_SUCCESS);
    EXPECT_EQ(SmFindParameter(one, 2, &block), STATUS_VLX_VSM_BAD_REQUEST_RECORD);
}

}  // namespace
