// Encoding and parsing of EVT images. The parser trusts nothing it reads: every length and
// offset is checked against the bytes at hand before it is used, in 64-bit arithmetic.
#include "platform/eventlog/evtfile.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string_view>

#include "platform/eventlog/eventlog.h"

namespace platform {
namespace evt {

std::array<std::uint8_t, kHeaderSize> EncodeHeader(const FileHeader& header) {
    std::array<std::uint8_t, kHeaderSize> out{};
    const std::uint32_t words[] = {kHeaderSize,         kSignature,
                                   kMajorVersion,       kMinorVersion,
                                   header.startOffset,  header.endOffset,
                                   header.currentRecordNumber, header.oldestRecordNumber,
                                   header.maxSize,      header.flags,
                                   header.retention,    kHeaderSize};
    static_assert(sizeof(words) == kHeaderSize);
    for (std::size_t i = 0; i < std::size(words); ++i) PutU32(out.data() + 4 * i, words[i]);
    return out;
}

std::array<std::uint8_t, kCursorSize> EncodeCursor(const Cursor& cursor) {
    std::array<std::uint8_t, kCursorSize> out{};
    const std::uint32_t words[] = {kCursorSize,        kCursorMarkers[0],
                                   kCursorMarkers[1],  kCursorMarkers[2],
                                   kCursorMarkers[3],  cursor.beginRecord,
                                   cursor.endRecord,   cursor.currentRecordNumber,
                                   cursor.oldestRecordNumber, kCursorSize};
    static_assert(sizeof(words) == kCursorSize);
    for (std::size_t i = 0; i < std::size(words); ++i) PutU32(out.data() + 4 * i, words[i]);
    return out;
}

}  // namespace evt

namespace {

using namespace evt;

std::string Hex(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

std::uint64_t ZStringBytes(std::u16string_view s) { return (s.size() + 1) * 2; }

void PutZString(std::vector<std::uint8_t>& out, std::size_t at, std::u16string_view s) {
    for (char16_t c : s) {
        PutU16(out.data() + at, c);
        at += 2;
    }
    PutU16(out.data() + at, 0);
}

// Reads a terminated UTF-16LE string starting at `begin`, which must end before `end`.
// On success `next` is the offset just past the terminator.
bool ReadZString(std::span<const std::uint8_t> rec, std::uint64_t begin, std::uint64_t end,
                 std::u16string& out, std::uint64_t& next) {
    out.clear();
    for (std::uint64_t at = begin; at + 2 <= end; at += 2) {
        const char16_t c = GetU16(rec.data() + at);
        if (c == 0) {
            next = at + 2;
            return true;
        }
        out.push_back(c);
    }
    return false;
}

// Parses one event record; `rec` is exactly the record's bytes (its length already checked
// against the file and its trailer). `where` names it in error texts.
NTSTATUS ParseRecord(std::span<const std::uint8_t> rec, const std::string& where,
                     EventLogRecord& record, std::string& error) {
    const std::uint8_t* p = rec.data();
    const std::uint64_t length = rec.size();
    const std::uint64_t bodyEnd = length - kRecordTrailerSize;
    auto fail = [&](const std::string& what) {
        error = where + ": " + what;
        return STATUS_EVENTLOG_FILE_CORRUPT;
    };

    if (GetU32(p + kRecSignature) != kSignature) return fail("no LfLe signature");
    if (GetU32(p + bodyEnd) != length)
        return fail("trailing length " + std::to_string(GetU32(p + bodyEnd)) +
                    " differs from the leading length " + std::to_string(length));

    record = EventLogRecord{};
    record.recordNumber = GetU32(p + kRecNumber);
    record.timeGenerated = GetU32(p + kRecTimeGenerated);
    record.timeWritten = GetU32(p + kRecTimeWritten);
    record.eventId = GetU32(p + kRecEventId);
    record.eventType = GetU16(p + kRecEventType);
    record.category = GetU16(p + kRecCategory);
    const std::uint16_t stringCount = GetU16(p + kRecNumStrings);
    const std::uint64_t stringOffset = GetU32(p + kRecStringOffset);
    const std::uint64_t sidLength = GetU32(p + kRecUserSidLength);
    const std::uint64_t sidOffset = GetU32(p + kRecUserSidOffset);
    const std::uint64_t dataLength = GetU32(p + kRecDataLength);
    const std::uint64_t dataOffset = GetU32(p + kRecDataOffset);

    std::uint64_t next = 0;
    if (!ReadZString(rec, kRecordFixedSize, bodyEnd, record.source, next))
        return fail("source name runs past the record");
    if (!ReadZString(rec, next, bodyEnd, record.computer, next))
        return fail("computer name runs past the record");

    // The user SID, when present, is skipped: our records carry none.
    if (sidLength != 0 && (sidOffset < kRecordFixedSize || sidOffset + sidLength > bodyEnd))
        return fail("user SID (" + std::to_string(sidLength) + " bytes at " + Hex(sidOffset) +
                    ") lies outside the record");

    if (dataLength != 0) {
        if (dataOffset < kRecordFixedSize || dataOffset + dataLength > bodyEnd)
            return fail("data (" + std::to_string(dataLength) + " bytes at " + Hex(dataOffset) +
                        ") lies outside the record");
        record.data.assign(p + dataOffset, p + dataOffset + dataLength);
    }

    if (stringCount != 0) {
        if (stringOffset < kRecordFixedSize || stringOffset > bodyEnd)
            return fail("string offset " + Hex(stringOffset) + " lies outside the record");
        record.strings.resize(stringCount);
        std::uint64_t at = stringOffset;
        for (std::uint16_t i = 0; i < stringCount; ++i) {
            if (!ReadZString(rec, at, bodyEnd, record.strings[i], at))
                return fail("string " + std::to_string(i + 1) + " of " +
                            std::to_string(stringCount) + " runs past the record");
        }
    }
    return STATUS_SUCCESS;
}

bool IsCursorAt(std::span<const std::uint8_t> bytes, std::uint64_t pos) {
    if (bytes.size() - pos < kCursorSize) return false;
    const std::uint8_t* p = bytes.data() + pos;
    if (GetU32(p) != kCursorSize) return false;
    for (std::size_t i = 0; i < kCursorMarkers.size(); ++i)
        if (GetU32(p + 4 + 4 * i) != kCursorMarkers[i]) return false;
    return true;
}

}  // namespace

NTSTATUS EncodeEventLogRecord(const EventLogRecord& record, std::vector<std::uint8_t>& bytes,
                              std::string& error) {
    auto hasNul = [](std::u16string_view s) { return s.find(u'\0') != std::u16string_view::npos; };
    if (hasNul(record.source) || hasNul(record.computer)) {
        error = "source or computer name holds a NUL";
        return STATUS_INVALID_PARAMETER;
    }
    if (record.strings.size() > std::numeric_limits<std::uint16_t>::max()) {
        error = std::to_string(record.strings.size()) + " strings; a record holds at most 65535";
        return STATUS_INVALID_PARAMETER;
    }
    std::uint64_t stringsBytes = 0;
    for (std::size_t i = 0; i < record.strings.size(); ++i) {
        if (hasNul(record.strings[i])) {
            error = "string " + std::to_string(i + 1) + " holds a NUL";
            return STATUS_INVALID_PARAMETER;
        }
        stringsBytes += ZStringBytes(record.strings[i]);
    }

    const std::uint64_t computerOffset = kRecordFixedSize + ZStringBytes(record.source);
    // The (empty) user SID and the strings start on a word boundary, as NT's writer puts them.
    const std::uint64_t stringOffset = (computerOffset + ZStringBytes(record.computer) + 3) & ~3ull;
    const std::uint64_t dataOffset = stringOffset + stringsBytes;
    const std::uint64_t trailerOffset = (dataOffset + record.data.size() + 3) & ~3ull;
    const std::uint64_t length = trailerOffset + kRecordTrailerSize;
    if (length > std::numeric_limits<std::uint32_t>::max()) {
        error = "record of " + std::to_string(length) + " bytes is too large for the format";
        return STATUS_INVALID_PARAMETER;
    }

    bytes.assign(length, 0);
    std::uint8_t* p = bytes.data();
    PutU32(p + kRecLength, static_cast<std::uint32_t>(length));
    PutU32(p + kRecSignature, kSignature);
    PutU32(p + kRecNumber, record.recordNumber);
    PutU32(p + kRecTimeGenerated, record.timeGenerated);
    PutU32(p + kRecTimeWritten, record.timeWritten);
    PutU32(p + kRecEventId, record.eventId);
    PutU16(p + kRecEventType, record.eventType);
    PutU16(p + kRecNumStrings, static_cast<std::uint16_t>(record.strings.size()));
    PutU16(p + kRecCategory, record.category);
    PutU16(p + kRecReservedFlags, 0);
    PutU32(p + kRecClosingRecordNumber, 0);
    PutU32(p + kRecStringOffset, static_cast<std::uint32_t>(stringOffset));
    PutU32(p + kRecUserSidLength, 0);
    PutU32(p + kRecUserSidOffset, static_cast<std::uint32_t>(stringOffset));
    PutU32(p + kRecDataLength, static_cast<std::uint32_t>(record.data.size()));
    PutU32(p + kRecDataOffset, static_cast<std::uint32_t>(dataOffset));
    PutZString(bytes, kRecordFixedSize, record.source);
    PutZString(bytes, computerOffset, record.computer);
    std::uint64_t at = stringOffset;
    for (const auto& s : record.strings) {
        PutZString(bytes, at, s);
        at += ZStringBytes(s);
    }
    if (!record.data.empty()) std::memcpy(p + dataOffset, record.data.data(), record.data.size());
    PutU32(p + trailerOffset, static_cast<std::uint32_t>(length));
    return STATUS_SUCCESS;
}

NTSTATUS ParseEventLog(std::span<const std::uint8_t> bytes, EventLogFileContents& contents,
                       std::string& error) {
    contents = EventLogFileContents{};
    error.clear();
    auto corrupt = [&](const std::string& what) {
        error = what;
        return STATUS_EVENTLOG_FILE_CORRUPT;
    };
    const std::uint64_t size = bytes.size();
    if (size < kHeaderSize)
        return corrupt("file is " + std::to_string(size) + " bytes, shorter than the " +
                       std::to_string(kHeaderSize) + "-byte header");
    if (size > std::numeric_limits<std::uint32_t>::max())
        return corrupt("file is larger than 32-bit offsets can address");

    const std::uint8_t* h = bytes.data();
    if (GetU32(h + 0) != kHeaderSize || GetU32(h + 44) != kHeaderSize)
        return corrupt("header size words are " + std::to_string(GetU32(h + 0)) + " and " +
                       std::to_string(GetU32(h + 44)) + ", not 48");
    if (GetU32(h + 4) != kSignature) return corrupt("header has no LfLe signature");
    if (GetU32(h + 8) != kMajorVersion || GetU32(h + 12) != kMinorVersion)
        return corrupt("header version " + std::to_string(GetU32(h + 8)) + "." +
                       std::to_string(GetU32(h + 12)) + " is not 1.1");
    FileHeader header;
    header.startOffset = GetU32(h + 16);
    header.endOffset = GetU32(h + 20);
    header.currentRecordNumber = GetU32(h + 24);
    header.oldestRecordNumber = GetU32(h + 28);
    header.maxSize = GetU32(h + 32);
    header.flags = GetU32(h + 36);
    header.retention = GetU32(h + 40);
    const bool dirty = (header.flags & kFlagDirty) != 0;

    if (header.flags & kFlagWrapped) {
        error = "the log has wrapped (records overwritten in a ring); only unwrapped logs are read";
        return STATUS_NOT_SUPPORTED;
    }
    if (header.startOffset < kHeaderSize || header.startOffset > size)
        return corrupt("first record offset " + Hex(header.startOffset) +
                       " lies outside the file of " + std::to_string(size) + " bytes");

    // Walk the records from the oldest to the end-of-file cursor. Each step advances by at
    // least the minimum record size, so the walk ends within size / 64 steps.
    std::uint64_t pos = header.startOffset;
    for (;;) {
        if (size - pos < 4 || (GetU32(bytes.data() + pos) == kCursorSize && size - pos < kCursorSize))
            return corrupt("file ends at offset " + Hex(size) + " after " +
                           std::to_string(contents.records.size()) +
                           " records without an end-of-file record (truncated?)");
        if (IsCursorAt(bytes, pos)) break;
        const std::string where = "record at offset " + Hex(pos);
        const std::uint64_t length = GetU32(bytes.data() + pos);
        if (length < kRecordMinimumSize || length % 4 != 0)
            return corrupt(where + " has an invalid length of " + std::to_string(length) + " bytes");
        if (length > size - pos)
            return corrupt(where + " claims " + std::to_string(length) + " bytes but only " +
                           std::to_string(size - pos) + " remain (truncated?)");
        EventLogRecord record;
        if (NTSTATUS s = ParseRecord(bytes.subspan(pos, length), where, record, error); !NT_SUCCESS(s))
            return s;
        if (record.recordNumber == 0) return corrupt(where + " has record number 0");
        if (!contents.records.empty() && record.recordNumber != contents.records.back().recordNumber + 1)
            return corrupt(where + " has number " + std::to_string(record.recordNumber) +
                           " after " + std::to_string(contents.records.back().recordNumber));
        contents.records.push_back(std::move(record));
        pos += length;
    }

    const std::uint8_t* c = bytes.data() + pos;
    Cursor cursor;
    cursor.beginRecord = GetU32(c + 20);
    cursor.endRecord = GetU32(c + 24);
    cursor.currentRecordNumber = GetU32(c + 28);
    cursor.oldestRecordNumber = GetU32(c + 32);
    const std::string where = "end-of-file record at offset " + Hex(pos);
    if (GetU32(c + 36) != kCursorSize) return corrupt(where + " has a wrong trailing size");
    if (cursor.endRecord != pos || cursor.beginRecord != header.startOffset)
        return corrupt(where + " names offsets " + Hex(cursor.beginRecord) + ".." +
                       Hex(cursor.endRecord) + " instead of " + Hex(header.startOffset) + ".." +
                       Hex(pos));
    std::uint32_t oldest = 0;
    std::uint32_t next = cursor.currentRecordNumber;
    if (!contents.records.empty()) {
        oldest = contents.records.front().recordNumber;
        next = contents.records.back().recordNumber + 1;
        if (cursor.currentRecordNumber != next || cursor.oldestRecordNumber != oldest)
            return corrupt(where + " names records " + std::to_string(cursor.oldestRecordNumber) +
                           " to " + std::to_string(cursor.currentRecordNumber) +
                           " (next) but the file holds " + std::to_string(oldest) + " to " +
                           std::to_string(next - 1));
    } else if (next == 0) {
        return corrupt(where + " names 0 as the next record number");
    }

    // A clean header must agree with what the walk found; a dirty one (the log was being
    // written when its writer stopped) may be stale, and the walk stands.
    const bool headerAgrees = header.endOffset == pos && header.currentRecordNumber == next &&
                              (contents.records.empty() || header.oldestRecordNumber == oldest);
    if (!headerAgrees && !dirty)
        return corrupt("header names the end-of-file record at " + Hex(header.endOffset) +
                       " and records " + std::to_string(header.oldestRecordNumber) + " to " +
                       std::to_string(header.currentRecordNumber) + " (next), but the file has it at " +
                       Hex(pos) + " and records " + std::to_string(oldest) + " to " +
                       std::to_string(next) + " (next)");

    contents.oldestRecordNumber = oldest;
    contents.nextRecordNumber = next;
    contents.maxSizeBytes = header.maxSize;
    contents.flags = header.flags;
    contents.retention = header.retention;
    contents.recoveredFromDirtyHeader = !headerAgrees;
    contents.endOfFileOffset = static_cast<std::uint32_t>(pos);
    return STATUS_SUCCESS;
}

NTSTATUS ReadEventLogFile(const std::filesystem::path& path, EventLogFileContents& contents,
                          std::string& error) {
    contents = EventLogFileContents{};
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        error = path.string() + ": " + ec.message();
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (size > std::numeric_limits<std::uint32_t>::max()) {
        error = path.string() + ": file is larger than 32-bit offsets can address";
        return STATUS_EVENTLOG_FILE_CORRUPT;
    }
    std::vector<std::uint8_t> bytes(size);
    std::ifstream in(path, std::ios::binary);
    if (!in || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
        error = path.string() + ": cannot read the file";
        return STATUS_IO_DEVICE_ERROR;
    }
    const NTSTATUS status = ParseEventLog(bytes, contents, error);
    if (!NT_SUCCESS(status)) error = path.string() + ": " + error;
    return status;
}

}  // namespace platform
