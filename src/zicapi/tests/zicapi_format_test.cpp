// The library's formats and arithmetic, without a card: control words, inline descriptors,
// checksums, DMA list entries and chain elements.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "src/zicapi/zicapi.h"

namespace {

ULONG Word(const UCHAR* p) {
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}

// Physical addresses for the chain builder: identity below 4 GB, as if memory were flat.
ULONG Flat(PVOID, PVOID va) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(va)); }

TEST(ZicApiFormat, ControlWordsAndInlineDescriptor) {
    ULONG cw = 0;
    ZicApiMakeControlWord(&cw, 6, 8, 37, 0x05);
    EXPECT_EQ(cw, 0x6805000Au);
    ZicApiMakeControlWord10(&cw, 3, 8, 0);
    EXPECT_EQ(cw, 0xA3000002u);
    cw |= 1u << 23;
    EXPECT_EQ(ZicApiMessagePort(&cw), 2u);
    EXPECT_EQ(ZicApiControlWordLength(&cw), 8u);
    const auto f = ZicApiDecodeControlWord(0x49A30010u);
    EXPECT_EQ(f.Command, 4u);
    EXPECT_EQ(f.Nibble, 9u);
    EXPECT_EQ(f.Port, 2u);
    EXPECT_EQ(f.ByteLength, 64u);
    EXPECT_EQ(f.Flags, 0xA3u);
    EXPECT_EQ(ZicApiDecodeControlWord(0x60800001u).Port, 0u);

    ULONG d[5];
    ZicApiInitInlineDescriptor(d, 4, 1, 2, 16, 0x02);
    EXPECT_EQ(d[0], 0x31000008u);
    EXPECT_EQ(d[1], 1u);
    EXPECT_EQ(d[2] | d[3], 0u);
    EXPECT_EQ(d[4], 0x42020004u);
}

TEST(ZicApiFormat, Checksum) {
    EXPECT_EQ(ZicApiChecksum(nullptr, 0, nullptr, 0, nullptr, 0), 0xED996667u);
    EXPECT_EQ(ZicApiChecksum("abc", 3, nullptr, 0, nullptr, 0), 0xED360406u);
    // Each buffer's tail is a partial word of its own; adding buffers in turn gives the same.
    const char a[] = "abcde", b[] = "xyz";
    ULONG running = ZicApiChecksum(a, 5, nullptr, 0, nullptr, 0);
    EXPECT_EQ(ZicApiChecksumAdd(b, 3, &running), ZicApiChecksum(a, 5, b, 3, nullptr, 0));
    EXPECT_NE(ZicApiChecksum(a, 5, b, 3, nullptr, 0), ZicApiChecksum("abcdexyz", 8, nullptr, 0, nullptr, 0));
}

TEST(ZicApiFormat, DmaListCapacityAndSegments) {
    ZIC_ADAPTER a;
    a.Translate = &Flat;
    std::vector<UCHAR> memory(8192);
    ZicDmaList list;
    ASSERT_EQ(ZicApiInitDmaList(&a, &list, 1, memory.data(), 4048), STATUS_SUCCESS);
    EXPECT_EQ(list.Capacity, 253u);
    ASSERT_EQ(ZicApiInitDmaList(&a, &list, 1, memory.data(), 8192), STATUS_SUCCESS);
    EXPECT_EQ(list.Capacity, 256u);
    EXPECT_EQ(ZicApiInitDmaList(&a, &list, 3, memory.data(), 64), STATUS_ZICAPI_INVALID_ARGUMENT);

    // A message 16 bytes below the window's end wraps; its length is rounded up to 8.
    ZicApiInitDmaList(&a, &list, 1, memory.data(), 48);
    ULONG room = 9;
    ASSERT_EQ(ZicApiAddDmaSegment(&list, 0x1000, 0x200000 + 0x200000 - 16, 1, 0, 100, &room), STATUS_SUCCESS);
    EXPECT_EQ(room, 2u);
    EXPECT_EQ(Word(&memory[0]), 0x1000u);
    EXPECT_EQ(Word(&memory[8]), (1u << 30) | (0x200000 + 0x1FFFF0));
    EXPECT_EQ(Word(&memory[12]), 0x200000u + 88);
    // After a partial (flag) entry nothing may follow; a full list reports no room.
    EXPECT_EQ(ZicApiAddDmaSegment(&list, 0x2000, 0x200000, 0, 0, 8, &room), STATUS_ZICAPI_INVALID_ARGUMENT);
    ZicApiInitDmaList(&a, &list, 2, memory.data(), 32);
    ASSERT_EQ(ZicApiAddDmaSegment(&list, 0x1000, 0x400000, 0, 0, 8, &room), STATUS_SUCCESS);
    ASSERT_EQ(ZicApiAddDmaSegment(&list, 0x1000, 0x400000, 0, 8, 8, &room), STATUS_SUCCESS);
    EXPECT_EQ(ZicApiAddDmaSegment(&list, 0x1000, 0x400000, 0, 16, 8, &room), STATUS_ZICAPI_ADAPTER_FAILURE);
    EXPECT_EQ(room, 0u);
    ZicApiEndDmaList(&list);
    EXPECT_EQ(Word(&memory[16 + 12]) >> 31, 1u);
    EXPECT_EQ(ZicApiAddDmaSegment(nullptr, 0, 0, 0, 0, 0, &room), STATUS_ZICAPI_INVALID_ARGUMENT);
}

TEST(ZicApiFormat, ChainElementsMergeContiguousPages) {
    ZIC_ADAPTER a;
    a.Translate = &Flat;
    UCHAR chain[8 * 8];
    // Pages 5, 6 and 9: the first two join, the third opens an element; the list starts 0x100
    // into its first page.
    const ULONG pages[] = {5, 6, 9};
    ZIC_MDL mdl;
    mdl.ByteOffset = 0x100;
    mdl.ByteCount = 3 * 4096 - 0x100;
    mdl.PageCount = 3;
    mdl.Pages = pages;
    PUCHAR cursor = chain;
    ULONG remaining = 8;
    ASSERT_EQ(ZicApiBuildDmaEntries(&a, reinterpret_cast<ULONG_PTR>(&mdl), mdl.ByteCount, ZIC_DMA_MDL_CHAIN, &cursor,
                                    &remaining, 0, TRUE), STATUS_SUCCESS);
    ASSERT_EQ(cursor, chain + 16);
    EXPECT_EQ(Word(chain), 5u * 4096 + 0x100);
    EXPECT_EQ(Word(chain + 4), 8192u - 0x100);
    EXPECT_EQ(Word(chain + 8), 9u * 4096);
    EXPECT_EQ(Word(chain + 12), 4096u | 0x80000000u);
    EXPECT_EQ(remaining, 6u);

    struct Case {
        const char* what;
        ULONG length, kind, remaining, alignment;
        ULONG_PTR buffer;
        NTSTATUS expected;
    } cases[] = {
        {"no free element", 3 * 4096 - 0x100, ZIC_DMA_MDL_CHAIN, 1, 0, reinterpret_cast<ULONG_PTR>(&mdl), STATUS_ZICAPI_BUFFER_TOO_SMALL},
        {"list shorter than the length", 3 * 4096, ZIC_DMA_MDL_CHAIN, 8, 0, reinterpret_cast<ULONG_PTR>(&mdl),
         STATUS_ZICAPI_INVALID_ARGUMENT},
        {"misaligned physical range", 10, ZIC_DMA_PHYSICAL, 8, 0, 0x1000, STATUS_ZICAPI_INVALID_ARGUMENT},
        {"any alignment allowed", 10, ZIC_DMA_PHYSICAL, 8, ZIC_DMA_ANY_ALIGNMENT, 0x1001, STATUS_SUCCESS},
        {"physical range, no room", 8, ZIC_DMA_PHYSICAL, 0, 0, 0x1000, STATUS_ZICAPI_BUFFER_TOO_SMALL},
        {"unknown addressing", 8, 7, 8, 0, 0x1000, STATUS_ZICAPI_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        cursor = chain;
        remaining = c.remaining;
        EXPECT_EQ(ZicApiBuildDmaEntries(&a, c.buffer, c.length, c.kind, &cursor, &remaining, c.alignment, FALSE), c.expected)
            << c.what;
    }
    // A list that claims more bytes than its page numbers cover is refused before any is read.
    mdl.PageCount = 1;
    cursor = chain;
    remaining = 8;
    EXPECT_EQ(ZicApiBuildDmaEntries(&a, reinterpret_cast<ULONG_PTR>(&mdl), 8192, ZIC_DMA_MDL_CHAIN, &cursor, &remaining, 0,
                                    FALSE), STATUS_ZICAPI_INVALID_ARGUMENT);
}

TEST(ZicApiFormat, SyserrNames) {
    EXPECT_STREQ(ZicApiSyserrName(6), "COMPARE ERROR");
    EXPECT_STREQ(ZicApiSyserrName(18), "FH ATTENTION");
    EXPECT_STREQ(ZicApiSyserrName(0), "Unidentified SYSERR");
    EXPECT_STREQ(ZicApiSyserrName(19), "Unidentified SYSERR");
}

}  // namespace
