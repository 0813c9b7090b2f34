#include "include/celink.h"

#include <gtest/gtest.h>

#include <vector>

#include "include/checksum.h"
#include "include/wire.h"

namespace {

TEST(CeLink, RequestCarriesBothChecksumsAndTheEnvelopeCheckAcceptsIt) {
    std::vector<std::uint8_t> body(CeLinkRequest::kSize);
    ASSERT_TRUE((CeLinkRequest{2, CE_LINK_REQUEST_ACTIVATE}.Encode(body)));
    EXPECT_EQ(wire::LoadU32(body.data() + 8), 2u);
    EXPECT_EQ(wire::LoadU32(body.data() + 12), 1u);
    EXPECT_TRUE(ZeroSumValid(std::span(body).subspan(0, 16)));
    EXPECT_TRUE(ZeroSumValid(std::span(body).subspan(16, 12)));
    EXPECT_EQ(CeControlVerifyChecksum(body), STATUS_SUCCESS);
    CeLinkRequest back;
    ASSERT_EQ(CeLinkRequest::Decode(body, &back), STATUS_SUCCESS);
    EXPECT_EQ(back, (CeLinkRequest{2, CE_LINK_REQUEST_ACTIVATE}));
}

TEST(CeLink, DataRoundTripsTheCreditBlockInOrder) {
    CeLinkData data{1, {}};
    for (ULONG i = 0; i < data.credits.size(); ++i) data.credits[i] = 100 + i;
    std::vector<std::uint8_t> body(CeLinkData::kSize);
    ASSERT_TRUE(data.Encode(body));
    EXPECT_EQ(wire::LoadU32(body.data() + 12), 100u);
    EXPECT_EQ(wire::LoadU32(body.data() + 80), 117u);
    EXPECT_EQ(CeControlVerifyChecksum(body), STATUS_SUCCESS);
    CeLinkData back;
    ASSERT_EQ(CeLinkData::Decode(body, &back), STATUS_SUCCESS);
    EXPECT_EQ(back, data);
}

TEST(CeLink, DecodeRefusesShortWrongCodeAndEitherBadChecksum) {
    std::vector<std::uint8_t> request(CeLinkRequest::kSize);
    ASSERT_TRUE((CeLinkRequest{1, CE_LINK_REQUEST_PREPARE}.Encode(request)));
    std::vector<std::uint8_t> data(CeLinkData::kSize);
    ASSERT_TRUE((CeLinkData{1, {}}.Encode(data)));
    CeLinkRequest r;
    CeLinkData d;
    struct Case {
        const char* what;
        std::size_t flipAt;  // byte to change; SIZE_MAX: cut one byte instead
        bool isRequest;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"request short", SIZE_MAX, true, STATUS_BUFFER_TOO_SMALL},
        {"request first checksum", 12, true, STATUS_DATA_ERROR},
        {"request second checksum", 20, true, STATUS_DATA_ERROR},
        {"request code", 4, true, STATUS_INVALID_PARAMETER},
        {"data short", SIZE_MAX, false, STATUS_BUFFER_TOO_SMALL},
        {"data last credit", 83, false, STATUS_DATA_ERROR},
        {"data code", 4, false, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> body = c.isRequest ? request : data;
        if (c.flipAt == SIZE_MAX) body.pop_back(); else body[c.flipAt] ^= 0x01;
        const NTSTATUS got = c.isRequest ? CeLinkRequest::Decode(body, &r) : CeLinkData::Decode(body, &d);
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

}  // namespace
