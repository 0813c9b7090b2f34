#include "include/status.h"

#include <gtest/gtest.h>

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

// Catches a mistyped constant: every named code lies in a product facility with bits 29-28 clear.
TEST(Status, NamedCodesAreWellFormed) {
    const NTSTATUS codes[] = {
        STATUS_VLX_PACKET_QUEUED,       STATUS_VLX_UNSOLICITED_UNUSED,    STATUS_VLX_DEVICE_EXCLUSIVE,
        STATUS_VLX_NOTHING_PENDING,     STATUS_VLX_RETRY_LATER,           STATUS_VLX_IO_FAILURE,
        STATUS_VLX_NO_MEMORY,           STATUS_VLX_INVALID_ARGUMENT,      STATUS_VLX_INTERNAL_ERROR,
        STATUS_VLX_BUFFER_TOO_SMALL,    STATUS_VLX_TIMEOUT,               STATUS_VLX_INVALID_CLIENT_ID,
        STATUS_VLX_VSM_CLIENT_NOT_AVAILABLE, STATUS_VLX_VSM_BAD_REQUEST_RECORD, STATUS_VLX_VSM_REPLY_TOO_SMALL,
        STATUS_VLX_VSM_HELP_SHOWN,      STATUS_VLX_VSM_BAD_DESTINATION_IOP, STATUS_VLX_VSM_BLOCK_SIZE_TOO_LARGE,
        STATUS_VLX_VSM_MANAGEMENT_FUNCTION, STATUS_VLX_VSM_ACCESS_DENIED, STATUS_VLX_VSM_PRIVILEGED,
        STATUS_VLX_ZIC_CONTROL_AREA_MISMATCH, STATUS_VLX_TRANSPORT_NOT_LOADED,
    };
    for (NTSTATUS code : codes) {
        EXPECT_TRUE(IsProductFacility(StatusFacility(code))) << std::hex << code;
        EXPECT_EQ(static_cast<ULONG>(code) & 0x30000000u, 0u) << std::hex << code;
    }
}

}  // namespace
