// Layouts that need no machine: the event body's fields, the built data, and the parameter-block
// helpers (checked against the request library's own walk).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "include/sm_request.h"
#include "include/wire.h"
#include "src/evtp/event_record.h"
#include "src/evtp/vlxevtp.h"

namespace {

using evtp::BodyU32;

TEST(EventBody, RequiredAndOptionalFieldsLandAtTheirOffsets) {
    std::array<UCHAR, evtp::kBodySize> body{};
    const char16_t name[] = u"VlxVnP";
    EXPECT_EQ(VlxEvtP_SetRequiredEventFields(body.data(), 0x2001, sizeof name, name, 259, 0xC7D40014, 0x87D40002),
              sizeof name);
    EXPECT_EQ(VlxEvtP_SetOptionalEventFields(body.data(), 7, 9), body.data());

    EXPECT_EQ(BodyU32(body.data(), 16), 0xC7D40014u);
    EXPECT_EQ(BodyU32(body.data(), 20), 0x87D40002u);
    EXPECT_EQ(BodyU32(body.data(), 24), 259u);
    EXPECT_EQ(BodyU32(body.data(), 32), 0x2001u);
    EXPECT_EQ(BodyU32(body.data(), 36), 7u);
    EXPECT_EQ(BodyU32(body.data(), 40), 9u);
    EXPECT_EQ(BodyU32(body.data(), 52), sizeof name);
    EXPECT_EQ(wire::LoadU16(body.data() + 56), u'V');
    EXPECT_EQ(wire::LoadU16(body.data() + 56 + 10), u'P');
    // Nothing else is touched.
    for (std::size_t offset : {0, 4, 8, 12, 28, 44, 48, 120, 124, 128, 132}) {
        EXPECT_EQ(BodyU32(body.data(), offset), 0u) << "offset " << offset;
    }

    EXPECT_EQ(VlxEvtP_SetRequiredEventFields(nullptr, 1, sizeof name, name, 1, 1, 0), 0u);
    EXPECT_EQ(VlxEvtP_SetOptionalEventFields(nullptr, 1, 1), nullptr);
}

TEST(EventBody, AnOverlongNameStaysInsideTheNameField) {
    std::array<UCHAR, evtp::kBodySize> body{};
    std::vector<char16_t> name(100, u'x');
    VlxEvtP_SetRequiredEventFields(body.data(), 0, 200, name.data(), 0, 0, 0);
    EXPECT_EQ(wire::LoadU16(body.data() + 56 + 62), u'x');
    for (std::size_t offset : {120, 124, 128, 132}) EXPECT_EQ(BodyU32(body.data(), offset), 0u);
}

struct BuiltCase {
    const char* what;
    std::vector<UCHAR> dump;
    ULONG expectedDumpPart;
};

TEST(BuiltData, DumpHeaderPaddingNameStringsAndZeroTail) {
    const char16_t name[] = u"IOP2.VlxVnP";  // 24 bytes
    const char16_t strings[] = u"ab\0c";       // two strings, 10 bytes with both terminators
    const std::span<const UCHAR> nameBytes(reinterpret_cast<const UCHAR*>(name), sizeof name);
    const std::span<const UCHAR> stringBytes(reinterpret_cast<const UCHAR*>(strings), sizeof strings);
    const BuiltCase cases[] = {
        {"6-byte dump padded to 8", {1, 2, 3, 4, 5, 6}, 24},
        {"8-byte dump needs no pad", {1, 2, 3, 4, 5, 6, 7, 8}, 24},
        {"no dump, no header", {}, 0},
    };
    for (const BuiltCase& c : cases) {
        SCOPED_TRACE(c.what);
        evtp::BuiltLayout layout;
        ASSERT_TRUE(evtp::ComputeBuiltLayout(static_cast<ULONG>(c.dump.size()), sizeof name, sizeof strings, &layout));
        EXPECT_EQ(layout.dumpPartBytes, c.expectedDumpPart);
        EXPECT_EQ(layout.builtSizeBytes, c.expectedDumpPart + sizeof name + sizeof strings + 2);
        EXPECT_EQ(layout.bufferBytes, layout.builtSizeBytes + 2);

        std::vector<UCHAR> out(layout.bufferBytes, 0xCC);
        evtp::FillBuiltData(out, layout, 160014, c.dump, nameBytes, stringBytes);
        if (!c.dump.empty()) {
            EXPECT_EQ(wire::LoadU32(&out[0]), 160014u);
            EXPECT_EQ(wire::LoadU32(&out[4]), 0u);
            EXPECT_EQ(wire::LoadU32(&out[8]), 0u);
            EXPECT_EQ(wire::LoadU32(&out[12]), layout.builtSizeBytes - 16);
            EXPECT_EQ(std::memcmp(&out[16], c.dump.data(), c.dump.size()), 0);
            for (std::size_t i = 16 + c.dump.size(); i < layout.dumpPartBytes; ++i) EXPECT_EQ(out[i], 0) << i;
        }
        EXPECT_EQ(std::memcmp(&out[c.expectedDumpPart], name, sizeof name), 0);
        EXPECT_EQ(std::memcmp(&out[c.expectedDumpPart + sizeof name], strings, sizeof strings), 0);
        for (std::size_t i = out.size() - 4; i < out.size(); ++i) EXPECT_EQ(out[i], 0) << i;
    }
}

TEST(BuiltData, SizesPastThirtyTwoBitsAreRefused) {
    evtp::BuiltLayout layout;
    EXPECT_FALSE(evtp::ComputeBuiltLayout(0xFFFFFFF0u, 32, 0, &layout));
    EXPECT_FALSE(evtp::ComputeBuiltLayout(0, 32, 0xFFFFFFF0u, &layout));
}

// Blocks written with the helpers read back with SmFindParameter, and the walk helper finds
// the same data, header and next block.
TEST(ParameterBlocks, BuiltBlocksWalkAsTheRequestLibraryReadsThem) {
    alignas(4) std::array<UCHAR, 128> area;
    area.fill(0xEE);
    auto* first = reinterpret_cast<SmParameterHeader*>(area.data());
    const std::vector<std::vector<UCHAR>> payloads = {{1, 2, 3, 4, 5}, {6, 7, 8, 9}, {10, 11, 12}};
    for (ULONG n = 1; n <= payloads.size(); ++n) {
        SmParameterHeader* header = nullptr;
        auto* data = static_cast<UCHAR*>(VlxEvtP_GetNewParameterBlock(first, n, &header));
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data, reinterpret_cast<UCHAR*>(header) + 16);
        EXPECT_EQ(wire::LoadU32(reinterpret_cast<UCHAR*>(header) + 4), 0u);  // zeroed header
        const auto& payload = payloads[n - 1];
        wire::StoreU32(reinterpret_cast<UCHAR*>(header), 100 + n);
        wire::StoreU32(reinterpret_cast<UCHAR*>(header) + 12, static_cast<ULONG>(payload.size()));
        std::memcpy(data, payload.data(), payload.size());
        // Every block but the last says another follows.
        if (n < payloads.size()) {
            EXPECT_EQ(VlxEvtP_SetParameterPadBytes(first, n), header);
        }
    }

    for (ULONG n = 1; n <= payloads.size(); ++n) {
        SCOPED_TRACE(n);
        SmParameterBlock block;
        ASSERT_EQ(SmFindParameter(area, n, &block), STATUS_SUCCESS);
        EXPECT_EQ(block.header.code, 100 + n);
        EXPECT_EQ(block.header.padBytes, n < payloads.size() ? SmPadBytes(0, block.header.length) : 0u);
        ASSERT_EQ(block.data.size(), payloads[n - 1].size());
        EXPECT_EQ(std::memcmp(block.data.data(), payloads[n - 1].data(), block.data.size()), 0);
        // Pad bytes are zeros.
        for (ULONG i = 0; i < block.header.padBytes; ++i) EXPECT_EQ(area[block.dataOffset + block.data.size() + i], 0);

        SmParameterHeader* header = nullptr;
        SmParameterHeader* next = reinterpret_cast<SmParameterHeader*>(1);
        auto* data = static_cast<UCHAR*>(VlxEvtP_GetParameterDataPointer(first, n, &header, &next));
        EXPECT_EQ(data, area.data() + block.dataOffset);
        EXPECT_EQ(reinterpret_cast<UCHAR*>(header), area.data() + block.headerOffset);
        if (n < payloads.size()) {
            EXPECT_EQ(reinterpret_cast<UCHAR*>(next), area.data() + block.nextOffset);
        } else {
            EXPECT_EQ(next, nullptr);  // bit 31 clear: the last block
        }
    }
    SmParameterHeader* header = first;
    EXPECT_EQ(VlxEvtP_GetParameterDataPointer(first, 0, &header, nullptr), nullptr);
    EXPECT_EQ(header, nullptr);
}

}  // namespace
