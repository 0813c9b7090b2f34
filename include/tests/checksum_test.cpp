#include "include/checksum.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "include/tests/bytes.h"

namespace {

std::span<const std::uint8_t> Text(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ZeroSumChecksum, KnownValues) {
    EXPECT_EQ(ZeroSumChecksum(std::span<const std::uint8_t>{}), 0xED996667u);
    EXPECT_EQ(ZeroSumChecksum({}), 0xED996667u);
    EXPECT_EQ(ZeroSumChecksum(Text("abc")), 0xED360406u);

    // A 21-byte body: five whole words, then the 21st byte as the low byte of a sixth word.
    std::vector<std::uint8_t> body = Words({1, 2, 3, 4, 5});
    body.push_back(0x5A);
    EXPECT_EQ(ZeroSumChecksum(body), 0u - (ZERO_SUM_SEED + 15 + 0x5A));
}

TEST(ZeroSumChecksum, EachBufferKeepsItsOwnTail) {
    const auto first = Text("abc");
    const std::vector<std::uint8_t> second = Words({1});
    const std::uint32_t expected = 0u - (ZERO_SUM_SEED + 0x636261 + 1);
    EXPECT_EQ(ZeroSumChecksum({first, second}), expected);
    EXPECT_EQ(ZeroSumChecksumAdd(ZeroSumChecksum(first), second), expected);

    // Run together, the same bytes form other words and give another checksum.
    std::vector<std::uint8_t> joined(first.begin(), first.end());
    joined.insert(joined.end(), second.begin(), second.end());
    EXPECT_NE(ZeroSumChecksum(joined), expected);
}

TEST(ZeroSumChecksum, SealedBlockSumsToZeroAndAnyByteChangeBreaksIt) {
    for (std::size_t size = 8; size <= 13; ++size) {
        std::vector<std::uint8_t> block(size);
        for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<std::uint8_t>(0x31 * i + 7);
        ASSERT_TRUE(ZeroSumSeal(block, 0));
        EXPECT_TRUE(ZeroSumValid(block)) << size;
        for (std::size_t i = 0; i < size; ++i) {
            auto changed = block;
            changed[i] ^= 0x10;
            EXPECT_FALSE(ZeroSumValid(changed)) << "size " << size << " byte " << i;
        }
    }
}

TEST(ZeroSumChecksum, SealRefusesAWordOutsideTheBlockOrOffTheGrid) {
    std::vector<std::uint8_t> block(10, 0xAB);
    const auto before = block;
    EXPECT_FALSE(ZeroSumSeal(block, 8));   // only two bytes left
    EXPECT_FALSE(ZeroSumSeal(block, 2));   // not on a word boundary
    EXPECT_FALSE(ZeroSumSeal(block, 64));
    EXPECT_EQ(block, before);
    EXPECT_TRUE(ZeroSumSeal(block, 4));
    EXPECT_TRUE(ZeroSumValid(block));
}

}  // namespace
