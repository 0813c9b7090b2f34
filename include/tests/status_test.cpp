#include "include/status.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(Status, SeverityFacilityAndCode) {
    struct Case {
        NTSTATUS status;
        StatusSeverity severity;
        ULONG facility;
        USHORT code;
    };
    const Case cases[] = {
        {STATUS_VLX_NO_MEMORY, StatusSeverity::Error, FACILITY_VLX_COMMON, 0x10},
        {static_cast<NTSTATUS>(0x87D0001F), StatusSeverity::Warning, FACILITY_VLX_COMMON, 0x1F},
        {STATUS_VLX_TRANSPORT_NOT_LOADED, StatusSeverity::Informational, FACILITY_VLX_IPI, 3},
        {STATUS_VLX_PACKET_QUEUED, StatusSeverity::Success, FACILITY_VLX_COMMON, 1},
        {static_cast<NTSTATUS>(0xC7EE000D), StatusSeverity::Error, FACILITY_VLX_ZICX, 0x0D},
        {static_cast<NTSTATUS>(0xC7F90001), StatusSeverity::Error, FACILITY_VLX_IOPDM, 1},
        {static_cast<NTSTATUS>(0xC7880001), StatusSeverity::Error, FACILITY_VLX_EVLS, 1},
        {STATUS_SUCCESS, StatusSeverity::Success, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StatusSeverityOf(c.status), c.severity) << std::hex << c.status;
        EXPECT_EQ(StatusFacility(c.status), c.facility) << std::hex << c.status;
        EXPECT_EQ(StatusCodeNumber(c.status), c.code) << std::hex << c.status;
        EXPECT_EQ(MakeStatus(c.severity, c.facility, c.code), c.status) << std::hex << c.status;
    }
    EXPECT_TRUE(IsProductFacility(FACILITY_VLX_IVP));
    EXPECT_FALSE(IsProductFacility(FACILITY_VLX_EVLS));
}

// Catches a mistyped row: every code of the table lies in a product facility with bits 29-28
// clear, and no name is used twice.
TEST(Status, EveryCodeOfTheTableIsWellFormed) {
    std::size_t count = 0;
    const StatusRow* rows = StatusTable(&count);
    ASSERT_GT(count, 90u);
    std::set<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        const NTSTATUS code = rows[i].value;
        EXPECT_TRUE(IsProductFacility(StatusFacility(code))) << rows[i].name;
        EXPECT_NE(FacilityName(StatusFacility(code)), nullptr) << rows[i].name;
        EXPECT_EQ(static_cast<ULONG>(code) & 0x30000000u, 0u) << rows[i].name;
        EXPECT_TRUE(names.insert(rows[i].name).second) << rows[i].name;
    }
}

// The names come back for the values the constants hold: the constants and the names are one table.
TEST(Status, NamesComeBackForTheConstantsValues) {
    EXPECT_STREQ(StatusName(STATUS_VLX_SCP_NO_ZIC_TRANSPORT), "STATUS_VLX_SCP_NO_ZIC_TRANSPORT");
    EXPECT_STREQ(StatusName(static_cast<NTSTATUS>(0xC7D400A7)), "STATUS_VLX_MON_INVALID_IOP_ID");
    EXPECT_STREQ(StatusName(STATUS_VLX_EVTP_EVENTS_PURGED), "STATUS_VLX_EVTP_EVENTS_PURGED");
    // An alias gives the row's own name.
    EXPECT_STREQ(StatusName(STATUS_VLX_SCP_CE_READY_REFUSED_WORD), "STATUS_VLX_MON_INVALID_PACKET_KIND");
    EXPECT_EQ(StatusName(static_cast<NTSTATUS>(0xC7D4FFFF)), nullptr);
    EXPECT_STREQ(FacilityName(FACILITY_VLX_MON), "MON: monitor");
    EXPECT_EQ(FacilityName(2042), nullptr);
}

}  // namespace
