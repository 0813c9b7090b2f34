// From a driver's I/O error-log entry to the System log's event record.
#include "platform/nt/errorlog.h"

#include <algorithm>
#include <cstring>

#include "platform/eventlog/evtfile.h"

namespace platform {

std::uint16_t EventTypeFromSeverity(NTSTATUS code) {
    switch (static_cast<ULONG>(code) >> 30) {
        case 2:
            return EVENTLOG_WARNING_TYPE;
        case 3:
            return EVENTLOG_ERROR_TYPE;
        default:  // success, informational
            return EVENTLOG_INFORMATION_TYPE;
    }
}

NTSTATUS ErrorLogEntryToEventRecord(std::span<const std::uint8_t> entry,
                                    std::u16string_view driverName,
                                    std::u16string_view computerName, std::uint32_t timeSeconds,
                                    EventLogRecord& record, std::string& error) {
    if (entry.size() < kErrorLogPacketFixedSize || entry.size() > ERROR_LOG_MAXIMUM_SIZE) {
        error = "error-log entry of " + std::to_string(entry.size()) + " bytes is outside " +
                std::to_string(kErrorLogPacketFixedSize) + ".." +
                std::to_string(ERROR_LOG_MAXIMUM_SIZE);
        return STATUS_INVALID_PARAMETER;
    }
    // The driver wrote the packet as a native structure; take its fixed part the same way.
    IO_ERROR_LOG_PACKET packet{};
    std::memcpy(&packet, entry.data(), std::min(entry.size(), sizeof packet));

    const std::size_t dumpEnd = kErrorLogPacketFixedSize + packet.DumpDataSize;
    if (dumpEnd > entry.size()) {
        error = "dump data of " + std::to_string(packet.DumpDataSize) + " bytes overruns the " +
                std::to_string(entry.size()) + "-byte error-log entry";
        return STATUS_INVALID_PARAMETER;
    }

    std::vector<std::u16string> strings(packet.NumberOfStrings);
    std::size_t at = packet.StringOffset;
    for (std::size_t i = 0; i < strings.size(); ++i) {
        for (;;) {
            if (at + 2 > entry.size()) {
                error = "string " + std::to_string(i + 1) + " of " +
                        std::to_string(strings.size()) + " (from offset " +
                        std::to_string(packet.StringOffset) + ") is not terminated inside the " +
                        std::to_string(entry.size()) + "-byte error-log entry";
                return STATUS_INVALID_PARAMETER;
            }
            char16_t c;
            std::memcpy(&c, entry.data() + at, sizeof c);  // strings need not be aligned
            at += 2;
            if (c == 0) break;
            strings[i].push_back(c);
        }
    }

    std::vector<std::uint8_t> data(dumpEnd, 0);
    std::uint8_t* p = data.data();
    p[0] = packet.MajorFunctionCode;
    p[1] = packet.RetryCount;
    evt::PutU16(p + 2, packet.DumpDataSize);
    evt::PutU16(p + 4, packet.NumberOfStrings);
    evt::PutU16(p + 6, packet.StringOffset);
    evt::PutU16(p + 8, packet.EventCategory);
    evt::PutU16(p + 10, 0);  // alignment gap before ErrorCode
    evt::PutU32(p + 12, static_cast<ULONG>(packet.ErrorCode));
    evt::PutU32(p + 16, packet.UniqueErrorValue);
    evt::PutU32(p + 20, static_cast<ULONG>(packet.FinalStatus));
    evt::PutU32(p + 24, packet.SequenceNumber);
    evt::PutU32(p + 28, packet.IoControlCode);
    evt::PutU64(p + 32, static_cast<std::uint64_t>(packet.DeviceOffset.QuadPart));
    static_assert(32 + 8 == kErrorLogPacketFixedSize);
    std::memcpy(p + kErrorLogPacketFixedSize, entry.data() + kErrorLogPacketFixedSize,
                packet.DumpDataSize);

    record = EventLogRecord{};
    record.eventId = static_cast<std::uint32_t>(packet.ErrorCode);
    record.eventType = EventTypeFromSeverity(packet.ErrorCode);
    record.category = packet.EventCategory;
    record.source = std::u16string(driverName);
    record.computer = std::u16string(computerName);
    record.strings = std::move(strings);
    record.data = std::move(data);
    record.timeGenerated = timeSeconds;
    record.timeWritten = timeSeconds;
    return STATUS_SUCCESS;
}

}  // namespace platform
