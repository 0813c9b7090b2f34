// Status codes of the system: 32-bit NT status values.
//
// Bits 31-30 severity (3 error 0xC..., 2 warning 0x8..., 1 informational 0x4..., 0 success),
// bits 29-28 clear, bits 27-16 the facility, bits 15-0 the code. The product's facilities run
// from 2000 to 2043, one or more per component; the same 32-bit value is the event id of the
// event or error-log entry that reports it.
//
// The codes and facilities themselves are rows of include/status_codes.def: each row is a named
// constant here and a name that StatusName() gives back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/nt/ntdef.h"

enum class StatusSeverity : std::uint8_t {
    Success = 0,
    Informational = 1,
    Warning = 2,
    Error = 3,
};

constexpr StatusSeverity StatusSeverityOf(NTSTATUS status) {
    return static_cast<StatusSeverity>(static_cast<ULONG>(status) >> 30);
}

constexpr ULONG StatusFacility(NTSTATUS status) { return (static_cast<ULONG>(status) >> 16) & 0xFFF; }

constexpr USHORT StatusCodeNumber(NTSTATUS status) { return static_cast<USHORT>(static_cast<ULONG>(status) & 0xFFFF); }

constexpr NTSTATUS MakeStatus(StatusSeverity severity, ULONG facility, USHORT code) {
    return static_cast<NTSTATUS>((static_cast<ULONG>(severity) << 30) | ((facility & 0xFFF) << 16) | code);
}

constexpr ULONG FACILITY_VLX_FIRST = 2000;
constexpr ULONG FACILITY_VLX_LAST = 2043;

constexpr bool IsProductFacility(ULONG facility) {
    return facility >= FACILITY_VLX_FIRST && facility <= FACILITY_VLX_LAST;
}

#define VLX_FACILITY(name, number, text) constexpr ULONG name = number;
#define VLX_STATUS(name, value) constexpr NTSTATUS name = static_cast<NTSTATUS>(value##u);
#include "include/status_codes.def"
#undef VLX_STATUS
#undef VLX_FACILITY

// The report word of a refused CE-ready report: the invalid-packet code under the name its
// report uses.
constexpr NTSTATUS STATUS_VLX_SCP_CE_READY_REFUSED_WORD = STATUS_VLX_MON_INVALID_PACKET_KIND;

// The name of a code of the table ("STATUS_VLX_SCP_NO_ZIC_TRANSPORT"), null for a value it does
// not hold. Where two names share a value, the first row's.
const char* StatusName(NTSTATUS status);
// The table's text of a facility ("MON: monitor"), null for one it does not hold.
const char* FacilityName(ULONG facility);

// One row of the table, for code that walks it (tests, listings).
struct StatusRow {
    const char* name;
    NTSTATUS value;
};
// Every code of the table, in its order.
const StatusRow* StatusTable(std::size_t* count);
