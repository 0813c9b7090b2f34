#include "include/version.h"

#include <gtest/gtest.h>

#include <vector>

#include "include/tests/bytes.h"

namespace {

TEST(VersionStamp, BytesAndBanner) {
    const VersionStamp stamp = VersionStamp::Product(4, 0, 159);
    const std::array<std::uint8_t, 8> expected = {0x04, 0x00, 0x9F, 0x00, 0x50, 0x53, 0x41, 0x45};
    EXPECT_EQ(stamp.ToBytes(), expected);
    EXPECT_EQ(VersionBanner(stamp), "V4.0.159-SP.EA");

    VersionStamp decoded;
    ASSERT_EQ(VersionStamp::Decode(expected, &decoded), STATUS_SUCCESS);
    EXPECT_EQ(decoded, stamp);
    EXPECT_EQ(VersionStamp::Decode(std::span(expected).first(7), &decoded), STATUS_BUFFER_TOO_SMALL);
}

// The CE transport's own record of its version report.
TEST(ComponentVersionRecord, EncodesAtItsOffsets) {
    ComponentVersionRecord record;
    record.elementId = 5;
    record.componentId = 260;
    record.SetNameAscii("VlxCex");
    record.version = VersionStamp::Product(4, 0, 211);

    const auto bytes = record.ToBytes();
    EXPECT_EQ(U32At(bytes, 0), 5u);
    EXPECT_EQ(U32At(bytes, 4), 260u);
    EXPECT_EQ(U16At(bytes, 8), u'V');
    EXPECT_EQ(U16At(bytes, 8 + 2 * 5), u'x');
    EXPECT_EQ(U16At(bytes, 8 + 2 * 6), 0u);
    EXPECT_EQ(U16At(bytes, 70), 0u);
    const std::vector<std::uint8_t> stamp(bytes.begin() + 72, bytes.end());
    EXPECT_EQ(stamp, (std::vector<std::uint8_t>{0x04, 0x00, 0xD3, 0x00, 0x50, 0x53, 0x41, 0x45}));

    ComponentVersionRecord decoded;
    ASSERT_EQ(ComponentVersionRecord::Decode(bytes, &decoded), STATUS_SUCCESS);
    EXPECT_EQ(decoded, record);
    EXPECT_EQ(decoded.Name(), u"VlxCex");
}

TEST(ComponentVersionRecord, NameFillsAtMostThirtyTwoCharacters) {
    ComponentVersionRecord record;
    const std::u16string full(32, u'n');
    record.SetName(full + u"cut");
    EXPECT_EQ(record.Name(), full);
    const auto bytes = record.ToBytes();
    EXPECT_EQ(U16At(bytes, 8 + 2 * 31), u'n');
    EXPECT_EQ(bytes[72], 0u);  // the stamp starts right after, untouched

    record.SetName(u"ab");  // a shorter name clears what the longer one left
    EXPECT_EQ(record.Name(), u"ab");
    EXPECT_EQ(record.name[2], 0);
    EXPECT_EQ(record.name[31], 0);
}

}  // namespace
