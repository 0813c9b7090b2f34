// The firmware's records at the offsets the IOP reads them: the ready report and the start-up
// message.
#include <gtest/gtest.h>

#include <vector>

#include "include/ce_firmware.h"
#include "include/wire.h"

namespace {

TEST(CeFirmwareRecords, ReadyReportFieldsLieWhereTheCeRecordHasThem) {
    CeReadyReport r;
    r.biosWord = 2;
    r.flags = 0x11;
    r.memorySizeKb = 2097152;
    r.configurationWord = 0x33;
    r.zicModule = VersionStamp::Product(4, 2, 17);
    r.fpga = VersionStamp::Product(3, 1, 5);
    r.bios = VersionStamp::Product(4, 0, 31);
    r.microcode = VersionStamp::Product(2, 4, 9);
    r.adapterLibrary = VersionStamp::Product(4, 2, 69);
    r.w92 = 0x92;
    r.w96 = {0x96, 0x100, 0x104, 0x108, 0x10C, 0x116};
    r.w120 = 0x120;
    r.w124 = 0x124;
    r.processorCount = 2;
    r.processors[1] = {1u << 24, 0x683, 0x387FBFF, 500, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    std::vector<std::uint8_t> bytes(CeReadyReport::kSize, 0xEE);
    ASSERT_EQ(r.Encode(bytes), STATUS_SUCCESS);
    struct Field {
        std::size_t offset;
        ULONG value;
    } const fields[] = {
        {0, 2},      {4, 0x11},    {8, 2097152}, {12, 0x33},  {32, 0},          {92, 0x92},     {96, 0x96},
        {116, 0x116}, {120, 0x120}, {124, 0x124}, {128, 2},    {132 + 56, 1u << 24}, {132 + 56 + 12, 500},
        {132 + 56 + 52, 13},        {132 + 112, 0},
    };
    for (const Field& f : fields) EXPECT_EQ(wire::LoadU32(bytes.data() + f.offset), f.value) << "offset " << f.offset;
    EXPECT_EQ(bytes[52], 4);   // ZIC module major
    EXPECT_EQ(bytes[53], 2);   // minor
    EXPECT_EQ(wire::LoadU16(bytes.data() + 54), 17);  // build
    EXPECT_EQ(bytes[60], 3);   // FPGA
    EXPECT_EQ(bytes[68], 4);   // BIOS
    EXPECT_EQ(wire::LoadU16(bytes.data() + 70), 31);
    EXPECT_EQ(bytes[76], 2);   // microcode
    EXPECT_EQ(wire::LoadU16(bytes.data() + 86), 69);  // adapter library build
    CeReadyReport back;
    ASSERT_EQ(CeReadyReport::Decode(bytes, &back), STATUS_SUCCESS);
    EXPECT_EQ(back, r);
    EXPECT_EQ(CeReadyReport::Decode(std::span(bytes).first(355), &back), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.Encode(std::span(bytes).first(355)), STATUS_BUFFER_TOO_SMALL);
}

TEST(CeFirmwareRecords, StartupCarriesTheIopSetAndBothCreditBlocks) {
    std::vector<std::uint8_t> bytes(CeStartup::kSize, 0);
    wire::StoreU32(bytes.data() + 4, 42);
    wire::StoreU32(bytes.data() + 8, 3);
    bytes[12] = 0xA1;        // IOP1's block, first byte
    bytes[12 + 71] = 0xA2;   // its last
    bytes[84] = 0xB1;        // IOP2's block
    bytes[155] = 0xB2;
    CeStartup s;
    ASSERT_EQ(CeStartup::Decode(bytes, &s), STATUS_SUCCESS);
    EXPECT_EQ(s.iopSet, 3u);
    EXPECT_EQ(s.credits[0][0], 0xA1);
    EXPECT_EQ(s.credits[0][71], 0xA2);
    EXPECT_EQ(s.credits[1][0], 0xB1);
    EXPECT_EQ(s.credits[1][71], 0xB2);
    std::vector<std::uint8_t> again(CeStartup::kSize, 0xFF);
    ASSERT_EQ(s.Encode(again), STATUS_SUCCESS);
    EXPECT_EQ(again, bytes);
    EXPECT_EQ(CeStartup::Decode(std::span(bytes).first(155), &s), STATUS_BUFFER_TOO_SMALL);
}

}  // namespace
