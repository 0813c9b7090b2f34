// A machine's event log: one file in the EVT record layout of the NT event log (header,
// event records, end-of-file cursor), so that third-party EVT readers can open it.
//
// Growth is append-only: records are never overwritten and the log never wraps. Each append
// leaves a file that every EVT reader accepts, also when the process stops part-way (see
// EventLog::Append).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/nt/ntdef.h"

// Status values of the event-log stand-in.
constexpr NTSTATUS STATUS_LOG_FILE_FULL = static_cast<NTSTATUS>(0xC0000188);
constexpr NTSTATUS STATUS_EVENTLOG_FILE_CORRUPT = static_cast<NTSTATUS>(0xC000018E);

namespace platform {

// Event types as the record's type field holds them.
constexpr std::uint16_t EVENTLOG_SUCCESS = 0x0000;
constexpr std::uint16_t EVENTLOG_ERROR_TYPE = 0x0001;
constexpr std::uint16_t EVENTLOG_WARNING_TYPE = 0x0002;
constexpr std::uint16_t EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr std::uint16_t EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr std::uint16_t EVENTLOG_AUDIT_FAILURE = 0x0010;

// One event as the log stores it. Times are seconds since 1970-01-01 UTC, taken from the
// virtual clock by whoever builds the record. Strings must not contain a NUL: the file
// separates them by terminators.
struct EventLogRecord {
    std::uint32_t eventId = 0;
    std::uint16_t eventType = EVENTLOG_INFORMATION_TYPE;
    std::uint16_t category = 0;
    std::u16string source;
    std::u16string computer;
    std::vector<std::u16string> strings;
    std::vector<std::uint8_t> data;
    std::uint32_t timeGenerated = 0;
    std::uint32_t timeWritten = 0;
    std::uint32_t recordNumber = 0;  // assigned by EventLog::Append; numbers start at 1

    bool operator==(const EventLogRecord&) const = default;
};

// What a reader finds in an EVT file.
struct EventLogFileContents {
    std::uint32_t oldestRecordNumber = 0;  // 0 for an empty log
    std::uint32_t nextRecordNumber = 1;
    std::uint32_t maxSizeBytes = 0;
    std::uint32_t flags = 0;
    std::uint32_t retention = 0;
    bool recoveredFromDirtyHeader = false;  // the header was stale; records were found by walking
    std::uint32_t endOfFileOffset = 0;      // where the end-of-file cursor starts
    std::vector<EventLogRecord> records;
};

// Parses a whole EVT image. Every offset and length read from the bytes is checked against
// them; on any inconsistency the answer is STATUS_EVENTLOG_FILE_CORRUPT (or STATUS_NOT_SUPPORTED
// for a wrapped log) and `error` says what and where.
NTSTATUS ParseEventLog(std::span<const std::uint8_t> bytes, EventLogFileContents& contents,
                       std::string& error);

// Reads and parses an EVT file written by EventLog or by any other EVT writer.
NTSTATUS ReadEventLogFile(const std::filesystem::path& path, EventLogFileContents& contents,
                          std::string& error);

// The file image of one event record, with the record number it carries.
// Fails with STATUS_INVALID_PARAMETER when a name or string holds a NUL or there are more
// strings than the count field can say.
NTSTATUS EncodeEventLogRecord(const EventLogRecord& record, std::vector<std::uint8_t>& bytes,
                              std::string& error);

struct EventLogOptions {
    // The file never grows beyond this; an append that would is refused with
    // STATUS_LOG_FILE_FULL. Also written as the header's maximum size.
    std::uint32_t maxSizeBytes = 4u * 1024u * 1024u;
};

// One open event log file, owned by its machine. Not synchronised: the world runs one
// context at a time.
class EventLog {
public:
    // Opens the log at `path`, creating it (and its folder) empty when it does not exist.
    // An existing file is parsed in full and numbering continues after its newest record; a
    // corrupt one is refused with STATUS_EVENTLOG_FILE_CORRUPT and left untouched.
    static NTSTATUS Open(const std::filesystem::path& path, const EventLogOptions& options,
                         std::unique_ptr<EventLog>& log, std::string& error);

    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Appends one record and assigns it the next record number (left unchanged on failure).
    // Write order: the header is marked dirty, then the record and the new end-of-file cursor
    // go in one write where the old cursor stood, then the clean header with the new offsets
    // and numbers. A stop between writes leaves a dirty header whose readers find the records
    // by walking them to the cursor, as EVT readers do for a log that was open when the
    // machine went down.
    NTSTATUS Append(EventLogRecord& record);

    // Every record in the file, oldest first.
    const std::vector<EventLogRecord>& Records() const { return records_; }
    std::uint32_t NextRecordNumber() const { return nextRecordNumber_; }
    std::uint32_t SizeBytes() const;
    const std::filesystem::path& Path() const { return path_; }
    // Text of the last failed Append, for the machine's debug log.
    const std::string& LastError() const { return lastError_; }

private:
    EventLog(std::filesystem::path path, const EventLogOptions& options, int fd);
    NTSTATUS WriteHeader(std::uint32_t flags, std::uint32_t endOffset, std::uint32_t oldest,
                         std::uint32_t next);
    NTSTATUS WriteAt(std::span<const std::uint8_t> bytes, std::uint64_t offset);

    std::filesystem::path path_;
    EventLogOptions options_;
    int fd_ = -1;
    std::uint32_t flags_ = 0;
    std::uint32_t endOfFileOffset_ = 0;
    std::uint32_t oldestRecordNumber_ = 0;
    std::uint32_t nextRecordNumber_ = 1;
    std::vector<EventLogRecord> records_;
    std::string lastError_;
};

}  // namespace platform
