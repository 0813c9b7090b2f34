// I/O error-log entries: the packet a driver fills and hands to the I/O manager, which turns it
// into an event of the machine's System log under the driver's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/eventlog/eventlog.h"
#include "platform/nt/ntdef.h"

// The packet: a fixed part of 40 bytes, then DumpDataSize bytes of dump data, then (at
// StringOffset, counted from the packet's start) NumberOfStrings UTF-16 strings, each
// terminated. The entry's size is chosen by the driver when it allocates the entry.
struct IO_ERROR_LOG_PACKET {
    UCHAR MajorFunctionCode;
    UCHAR RetryCount;
    USHORT DumpDataSize;
    USHORT NumberOfStrings;
    USHORT StringOffset;
    USHORT EventCategory;
    NTSTATUS ErrorCode;
    ULONG UniqueErrorValue;
    NTSTATUS FinalStatus;
    ULONG SequenceNumber;
    ULONG IoControlCode;
    LARGE_INTEGER DeviceOffset;
    ULONG DumpData[1];
};
using PIO_ERROR_LOG_PACKET = IO_ERROR_LOG_PACKET*;

static_assert(offsetof(IO_ERROR_LOG_PACKET, EventCategory) == 8);
static_assert(offsetof(IO_ERROR_LOG_PACKET, ErrorCode) == 12);
static_assert(offsetof(IO_ERROR_LOG_PACKET, IoControlCode) == 28);
static_assert(offsetof(IO_ERROR_LOG_PACKET, DeviceOffset) == 32);
static_assert(offsetof(IO_ERROR_LOG_PACKET, DumpData) == 40);
static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48);

// Largest entry IoAllocateErrorLogEntry hands out, packet and everything behind it.
constexpr ULONG ERROR_LOG_MAXIMUM_SIZE = 152;

// The kernel stand-in's calls (implemented with the machine, in platform/nt).
// IoAllocateErrorLogEntry answers null when the size is outside
// [sizeof(IO_ERROR_LOG_PACKET), ERROR_LOG_MAXIMUM_SIZE] or no entry is available; the entry
// it answers is zero-filled. IoWriteErrorLogEntry queues the entry for the System log and
// takes it over; the driver must not touch it afterwards.
PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize);
void IoWriteErrorLogEntry(PVOID ElEntry);

namespace platform {

// Bytes of the packet's fixed part, which the event record's data repeats before the dump.
constexpr ULONG kErrorLogPacketFixedSize = offsetof(IO_ERROR_LOG_PACKET, DumpData);

constexpr bool IsValidErrorLogEntrySize(ULONG entrySizeBytes) {
    return entrySizeBytes >= sizeof(IO_ERROR_LOG_PACKET) && entrySizeBytes <= ERROR_LOG_MAXIMUM_SIZE;
}

// The event type the log gives a status-form code: by its two severity bits,
// success and informational → information, warning → warning, error → error.
std::uint16_t EventTypeFromSeverity(NTSTATUS code);

// Turns one written entry (the whole allocation, `entry.size()` being the size the driver
// asked for) into the event the System log stores for it: event id = ErrorCode, type from its
// severity, category = EventCategory, source = the driver's name, the packet's strings, and as
// data the fixed part (MajorFunctionCode through DeviceOffset, little-endian, as laid out
// above) followed by DumpDataSize bytes of dump data. Both times are `timeSeconds`; the record
// number is left for EventLog::Append.
// Fails with STATUS_INVALID_PARAMETER (and says why in `error`) when the dump or a string
// would run past the entry or a string is not terminated inside it.
NTSTATUS ErrorLogEntryToEventRecord(std::span<const std::uint8_t> entry,
                                    std::u16string_view driverName,
                                    std::u16string_view computerName, std::uint32_t timeSeconds,
                                    EventLogRecord& record, std::string& error);

}  // namespace platform
