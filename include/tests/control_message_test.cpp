#include "include/control_message.h"

#include <gtest/gtest.h>

#include <vector>

#include "include/ce_control.h"
#include "include/checksum.h"
#include "include/tests/bytes.h"

namespace {

// The status keep-alive between the IOPs has a 33-byte body: its checksum ends on a partial word.
TEST(ControlMessage, OddLengthBodySealsAndVerifies) {
    std::vector<std::uint8_t> data(25);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xC0 + i);
    std::vector<std::uint8_t> body(40, 0xEE);
    std::size_t written = 0;
    ASSERT_EQ(ControlMessage::Encode(body, 48, data, &written), STATUS_SUCCESS);
    ASSERT_EQ(written, 33u);
    body.resize(written);

    EXPECT_EQ(U32At(body, 0), 0u);
    EXPECT_EQ(ControlMessageCode(body), 48u);
    ASSERT_TRUE(SealControlMessage(body));
    EXPECT_EQ(U32At(body, 0), ControlMessageChecksum(body));
    EXPECT_TRUE(ControlMessageChecksumValid(body));
    body[32] ^= 1;
    EXPECT_FALSE(ControlMessageChecksumValid(body));

    ControlMessage message;
    ASSERT_EQ(ControlMessage::Decode(body, &message), STATUS_SUCCESS);
    EXPECT_EQ(message.code, 48u);
    EXPECT_EQ(message.data.size(), 25u);
    EXPECT_EQ(message.data.data(), body.data() + 8);
}

TEST(ControlMessage, ShortBuffersAreRefused) {
    std::vector<std::uint8_t> body(7);
    ControlMessage message;
    EXPECT_EQ(ControlMessage::Decode(body, &message), STATUS_BUFFER_TOO_SMALL);
    EXPECT_FALSE(SealControlMessage(body));
    EXPECT_EQ(ControlMessageCode(body), 0u);
    const std::vector<std::uint8_t> data(4);
    std::vector<std::uint8_t> out(11);
    EXPECT_EQ(ControlMessage::Encode(out, 1, data, nullptr), STATUS_BUFFER_TOO_SMALL);
}

// The size table against the sizes given by the messages' own descriptions.
TEST(CeControlBodySize, MatchesTheMessagesThemselves) {
    const std::pair<ULONG, ULONG> sizes[] = {
        {CE_CONTROL_VERSION_REPORT, 672}, {CE_CONTROL_RELAY_MESSAGE, 24}, {CE_CONTROL_RESET, 12},
        {CE_CONTROL_READY, 364},         {CE_CONTROL_EXECUTE, 24},       {CE_CONTROL_TIME_OF_DAY_SET, 24},
        {CE_CONTROL_MEMORY_WRITE, 32},   {CE_CONTROL_BIOS_REQUEST, 44},  {CE_CONTROL_BIOS_REPLY, 44},
        {CE_CONTROL_STARTUP, 156},       {CE_CONTROL_OFFER, 32},         {CE_CONTROL_OFFER_BOUND, 32},
        {CE_CONTROL_OFFER_ACCEPT, 8},    {CE_CONTROL_KEEPALIVE, 8},      {CE_CONTROL_STATUS, 12},
        {CE_CONTROL_IOP_NOT_ACTIVE, 32}, {CE_CONTROL_LINK_DATA, 84},     {CE_CONTROL_SYNCH_REQUEST, 8},
        {CE_CONTROL_SYNCH_START, 8},     {CE_CONTROL_SYNCH_RESUME, 16},  {CE_CONTROL_SYNCH_DONE, 16},
        {CE_CONTROL_SYNCH_RESUMED, 8},   {CE_CONTROL_SYNCH_COMPLETE, 8}, {CE_CONTROL_SYNCH_CANCEL, 8},
        {CE_CONTROL_SYNCH_PROGRESS, 8},  {CE_CONTROL_SYNCH_READY, 28},   {CE_CONTROL_SYNCH_REFUSED, 20},
        {CE_CONTROL_MEMORY_SWEEP, 24},   {CE_CONTROL_FAULT_INSERTION, 24}, {CE_CONTROL_TIME_OF_DAY, 24},
        {CE_CONTROL_COUNTERS, 12 + 164}, {CE_CONTROL_DIVERGENT_COUNTERS, 8 + 372},
        {CE_CONTROL_CREDIT_STATS, 12 + 456}, {CE_CONTROL_LINK_REQUEST, 16},
        {0, 0}, {66, 0}, {0xFFFFFFFF, 0},
    };
    for (auto [code, size] : sizes) EXPECT_EQ(CeControlBodySize(code), size) << "code " << code;
}

std::vector<std::uint8_t> Body(std::size_t size) {
    std::vector<std::uint8_t> body(size);
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(3 * i + 1);
    return body;
}

TEST(CeControlVerifyChecksum, CoversExactlyTheSizeOfTheCode) {
    // Code 23 in a longer packet: 84 bytes are covered, what follows is not.
    auto body = Body(100);
    ASSERT_TRUE(SealCeControlMessage(body, CE_CONTROL_LINK_DATA));
    EXPECT_EQ(CeControlVerifyChecksum(body), STATUS_SUCCESS);
    body[90] ^= 0xFF;
    EXPECT_EQ(CeControlVerifyChecksum(body), STATUS_SUCCESS);
    body[83] ^= 0x01;
    EXPECT_EQ(CeControlVerifyChecksum(body), STATUS_DATA_ERROR);

    // Code 20 carries 28 bytes; its envelope checksum covers the first 16.
    auto link = Body(28);
    ASSERT_TRUE(SealCeControlMessage(link, CE_CONTROL_LINK_REQUEST));
    link[20] ^= 0xFF;
    EXPECT_EQ(CeControlVerifyChecksum(link), STATUS_SUCCESS);
    ASSERT_TRUE(ZeroSumSeal(std::span(link).subspan(16, 12), 8));
    EXPECT_TRUE(ZeroSumValid(std::span(link).subspan(16, 12)));

    // A code outside the table: the whole body, partial tail included.
    auto odd = Body(21);
    ASSERT_TRUE(SealCeControlMessage(odd, 70));
    EXPECT_EQ(CeControlVerifyChecksum(odd), STATUS_SUCCESS);
    odd[20] ^= 0x04;
    EXPECT_EQ(CeControlVerifyChecksum(odd), STATUS_DATA_ERROR);
}

TEST(CeControlVerifyChecksum, ZeroWordIsNotVerifiedAndShortBodiesAreRefused) {
    auto body = Body(84);
    wire::StoreU32(body.data(), 0);
    wire::StoreU32(body.data() + 4, CE_CONTROL_LINK_DATA);
    EXPECT_EQ(CeControlVerifyChecksum(body), STATUS_SUCCESS);

    ASSERT_TRUE(SealCeControlMessage(body, CE_CONTROL_LINK_DATA));
    EXPECT_EQ(CeControlVerifyChecksum(std::span(body).first(83)), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(CeControlVerifyChecksum(std::span(body).first(7)), STATUS_BUFFER_TOO_SMALL);

    auto tooShort = Body(20);
    EXPECT_FALSE(SealCeControlMessage(tooShort, CE_CONTROL_LINK_DATA));
    EXPECT_EQ(tooShort, Body(20));
}

TEST(CeVersionReport, EncodesAtItsOffsetsAndVerifies) {
    CeVersionReport report;
    report.memorySizeKb = 262144;
    report.processorCount = 2;
    const ULONG components[] = {260, 0, 264, 274, 275, 276};
    for (std::size_t i = 0; i < CeVersionReport::kRecordCount; ++i) {
        report.records[i].elementId = 5;
        report.records[i].componentId = components[i];
        report.records[i].version = VersionStamp::Product(4, 0, static_cast<USHORT>(200 + i));
    }
    report.records[CE_VERSION_RECORD_CEX].SetNameAscii("VlxCex");

    std::vector<std::uint8_t> body(CeVersionReport::kSize, 0xEE);
    ASSERT_EQ(report.Encode(body), STATUS_SUCCESS);
    EXPECT_EQ(U32At(body, 4), CE_CONTROL_VERSION_REPORT);
    EXPECT_EQ(U32At(body, 8), 262144u);
    EXPECT_EQ(U32At(body, 12), 2u);
    for (std::size_t i = 0; i < CeVersionReport::kRecordCount; ++i) {
        EXPECT_EQ(U32At(body, 32 + 80 * i), 5u);
        EXPECT_EQ(U32At(body, 36 + 80 * i), components[i]);
        EXPECT_EQ(U16At(body, 32 + 80 * i + 74), 200 + i);
    }
    for (std::size_t i = 512; i < 672; ++i) ASSERT_EQ(body[i], 0) << i;

    ASSERT_TRUE(SealCeControlMessage(body, CE_CONTROL_VERSION_REPORT));
    EXPECT_EQ(CeControlVerifyChecksum(body), STATUS_SUCCESS);

    CeVersionReport decoded;
    ASSERT_EQ(CeVersionReport::Decode(body, &decoded), STATUS_SUCCESS);
    report.checksum = U32At(body, 0);
    EXPECT_EQ(decoded, report);
    EXPECT_EQ(CeVersionReport::Decode(std::span(body).first(671), &decoded), STATUS_BUFFER_TOO_SMALL);
}

}  // namespace
