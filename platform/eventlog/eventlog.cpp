// The event log file of one machine: created whole, then grown by appends in place.
#include "platform/eventlog/eventlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/eventlog/evtfile.h"

namespace platform {

namespace {

// Closes a descriptor unless ownership was handed on.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

NTSTATUS StatusFromErrno(int err) {
    return err == ENOSPC || err == EDQUOT ? STATUS_DISK_FULL : STATUS_IO_DEVICE_ERROR;
}

// Writes all of `bytes` at `offset`; short writes are continued, interrupted ones retried.
int WriteFully(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Creates an empty log: written to a temporary file beside it, then renamed into place, so
// that no reader ever sees a half-made file.
NTSTATUS CreateEmptyLog(const std::filesystem::path& path, std::uint32_t maxSizeBytes,
                        std::string& error) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
        error = path.parent_path().string() + ": " + ec.message();
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    evt::FileHeader header;
    header.maxSize = maxSizeBytes;
    const evt::Cursor cursor;
    std::array<std::uint8_t, evt::kHeaderSize + evt::kCursorSize> image{};
    const auto h = evt::EncodeHeader(header);
    const auto c = evt::EncodeCursor(cursor);
    std::copy(h.begin(), h.end(), image.begin());
    std::copy(c.begin(), c.end(), image.begin() + evt::kHeaderSize);

    std::filesystem::path temp = path;
    temp += ".tmp";
    FdGuard fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        error = temp.string() + ": " + std::strerror(errno);
        return STATUS_ACCESS_DENIED;
    }
    if (const int err = WriteFully(fd.get(), image, 0); err != 0) {
        error = temp.string() + ": " + std::strerror(err);
        ::unlink(temp.c_str());
        return StatusFromErrno(err);
    }
    ::close(fd.release());
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        error = path.string() + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return STATUS_ACCESS_DENIED;
    }
    return STATUS_SUCCESS;
}

}  // namespace

EventLog::EventLog(std::filesystem::path path, const EventLogOptions& options, int fd)
    : path_(std::move(path)), options_(options), fd_(fd) {}

EventLog::~EventLog() {
    if (fd_ >= 0) ::close(fd_);
}

std::uint32_t EventLog::SizeBytes() const { return endOfFileOffset_ + evt::kCursorSize; }

NTSTATUS EventLog::Open(const std::filesystem::path& path, const EventLogOptions& options,
                        std::unique_ptr<EventLog>& log, std::string& error) {
    log.reset();
    error.clear();
    if (options.maxSizeBytes < evt::kHeaderSize + evt::kCursorSize) {
        error = "maximum size " + std::to_string(options.maxSizeBytes) +
                " is smaller than an empty log";
        return STATUS_INVALID_PARAMETER;
    }
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        if (NTSTATUS s = CreateEmptyLog(path, options.maxSizeBytes, error); !NT_SUCCESS(s)) return s;
    }

    EventLogFileContents contents;
    if (NTSTATUS s = ReadEventLogFile(path, contents, error); !NT_SUCCESS(s)) return s;

    FdGuard fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) {
        error = path.string() + ": " + std::strerror(errno);
        return STATUS_ACCESS_DENIED;
    }
    std::unique_ptr<EventLog> opened(new EventLog(path, options, fd.release()));
    opened->flags_ = contents.flags & ~evt::kFlagDirty;
    opened->endOfFileOffset_ = contents.endOfFileOffset;
    opened->oldestRecordNumber_ = contents.oldestRecordNumber;
    opened->nextRecordNumber_ = contents.nextRecordNumber;
    opened->records_ = std::move(contents.records);
    // A stale (dirty) header is made clean now, and the maximum size is the one configured.
    if (NTSTATUS s = opened->WriteHeader(opened->flags_, opened->endOfFileOffset_,
                                         opened->oldestRecordNumber_, opened->nextRecordNumber_);
        !NT_SUCCESS(s)) {
        error = opened->lastError_;
        return s;
    }
    log = std::move(opened);
    return STATUS_SUCCESS;
}

NTSTATUS EventLog::WriteAt(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    if (const int err = WriteFully(fd_, bytes, offset); err != 0) {
        lastError_ = path_.string() + ": write of " + std::to_string(bytes.size()) +
                     " bytes at offset " + std::to_string(offset) + ": " + std::strerror(err);
        return StatusFromErrno(err);
    }
    return STATUS_SUCCESS;
}

NTSTATUS EventLog::WriteHeader(std::uint32_t flags, std::uint32_t endOffset, std::uint32_t oldest,
                               std::uint32_t next) {
    evt::FileHeader header;
    header.startOffset = evt::kHeaderSize;
    header.endOffset = endOffset;
    header.currentRecordNumber = next;
    header.oldestRecordNumber = oldest;
    header.maxSize = options_.maxSizeBytes;
    header.flags = flags;
    header.retention = evt::kRetentionNeverOverwrite;
    return WriteAt(evt::EncodeHeader(header), 0);
}

NTSTATUS EventLog::Append(EventLogRecord& record) {
    lastError_.clear();
    EventLogRecord numbered = record;
    numbered.recordNumber = nextRecordNumber_;
    std::vector<std::uint8_t> bytes;
    if (NTSTATUS s = EncodeEventLogRecord(numbered, bytes, lastError_); !NT_SUCCESS(s)) return s;

    const std::uint64_t newEnd = std::uint64_t{endOfFileOffset_} + bytes.size();
    if (newEnd + evt::kCursorSize > options_.maxSizeBytes) {
        lastError_ = path_.string() + ": log full (" + std::to_string(SizeBytes()) + " of " +
                     std::to_string(options_.maxSizeBytes) + " bytes); a record of " +
                     std::to_string(bytes.size()) + " bytes does not fit";
        if ((flags_ & evt::kFlagLogFull) == 0) {
            flags_ |= evt::kFlagLogFull;
            std::string why = lastError_;
            WriteHeader(flags_, endOfFileOffset_, oldestRecordNumber_, nextRecordNumber_);
            lastError_ = std::move(why);
        }
        return STATUS_LOG_FILE_FULL;
    }
    const std::uint32_t oldest = records_.empty() ? numbered.recordNumber : oldestRecordNumber_;
    const std::uint32_t next = numbered.recordNumber + 1;

    if (NTSTATUS s = WriteHeader(flags_ | evt::kFlagDirty, endOfFileOffset_, oldestRecordNumber_,
                                 nextRecordNumber_);
        !NT_SUCCESS(s))
        return s;

    evt::Cursor cursor;
    cursor.beginRecord = evt::kHeaderSize;
    cursor.endRecord = static_cast<std::uint32_t>(newEnd);
    cursor.currentRecordNumber = next;
    cursor.oldestRecordNumber = oldest;
    const auto cursorBytes = evt::EncodeCursor(cursor);
    bytes.insert(bytes.end(), cursorBytes.begin(), cursorBytes.end());
    if (NTSTATUS s = WriteAt(bytes, endOfFileOffset_); !NT_SUCCESS(s)) {
        // Put the old cursor back over whatever part of the record landed, so that the file
        // stays what it was; that space is already allocated, so this write can succeed.
        evt::Cursor old;
        old.beginRecord = evt::kHeaderSize;
        old.endRecord = endOfFileOffset_;
        old.currentRecordNumber = nextRecordNumber_;
        old.oldestRecordNumber = oldestRecordNumber_;
        const std::string why = lastError_;
        WriteAt(evt::EncodeCursor(old), endOfFileOffset_);
        WriteHeader(flags_, endOfFileOffset_, oldestRecordNumber_, nextRecordNumber_);
        lastError_ = why;
        return s;
    }

    // The record is in the file from here on (a reader finds it by walking even if the clean
    // header below cannot be written), so the log's state follows it in every case.
    flags_ &= ~evt::kFlagLogFull;  // the flag tells that the last write failed for lack of room
    endOfFileOffset_ = static_cast<std::uint32_t>(newEnd);
    oldestRecordNumber_ = oldest;
    nextRecordNumber_ = next;
    record.recordNumber = numbered.recordNumber;
    records_.push_back(std::move(numbered));
    return WriteHeader(flags_, endOfFileOffset_, oldestRecordNumber_, nextRecordNumber_);
}

}  // namespace platform
