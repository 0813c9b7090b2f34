// The EVT file layout: field offsets and sizes of the file header, the event record and the
// end-of-file cursor, and their little-endian encoding. Shared by the writer and the reader.
#pragma once

#include <array>
#include <cstdint>

namespace platform::evt {

constexpr std::uint32_t kSignature = 0x654C664Cu;  // "LfLe" read as a little-endian word
constexpr std::uint32_t kMajorVersion = 1;
constexpr std::uint32_t kMinorVersion = 1;

// File header: twelve words, its size at both ends.
constexpr std::uint32_t kHeaderSize = 48;
static_assert(kHeaderSize == 12 * 4);

// Header flags.
constexpr std::uint32_t kFlagDirty = 0x1;
constexpr std::uint32_t kFlagWrapped = 0x2;
constexpr std::uint32_t kFlagLogFull = 0x4;
constexpr std::uint32_t kFlagArchive = 0x8;

// Retention: records are never overwritten (our log does not wrap).
constexpr std::uint32_t kRetentionNeverOverwrite = 0xFFFFFFFFu;

// End-of-file cursor: ten words, its size at both ends, four marker words.
constexpr std::uint32_t kCursorSize = 40;
static_assert(kCursorSize == 10 * 4);
constexpr std::array<std::uint32_t, 4> kCursorMarkers = {0x11111111u, 0x22222222u, 0x33333333u,
                                                         0x44444444u};

// Event record: fixed part of 14 words (two of them split into half-words), then the
// variable part, then the record's length again.
constexpr std::uint32_t kRecordFixedSize = 56;
static_assert(kRecordFixedSize == 12 * 4 + 4 * 2);
constexpr std::uint32_t kRecordTrailerSize = 4;
// Two empty names (terminators only) and the trailer: nothing shorter is a record.
constexpr std::uint32_t kRecordMinimumSize = kRecordFixedSize + 2 + 2 + kRecordTrailerSize;

// Offsets inside an event record.
constexpr std::uint32_t kRecLength = 0;
constexpr std::uint32_t kRecSignature = 4;
constexpr std::uint32_t kRecNumber = 8;
constexpr std::uint32_t kRecTimeGenerated = 12;
constexpr std::uint32_t kRecTimeWritten = 16;
constexpr std::uint32_t kRecEventId = 20;
constexpr std::uint32_t kRecEventType = 24;
constexpr std::uint32_t kRecNumStrings = 26;
constexpr std::uint32_t kRecCategory = 28;
constexpr std::uint32_t kRecReservedFlags = 30;
constexpr std::uint32_t kRecClosingRecordNumber = 32;
constexpr std::uint32_t kRecStringOffset = 36;
constexpr std::uint32_t kRecUserSidLength = 40;
constexpr std::uint32_t kRecUserSidOffset = 44;
constexpr std::uint32_t kRecDataLength = 48;
constexpr std::uint32_t kRecDataOffset = 52;
static_assert(kRecDataOffset + 4 == kRecordFixedSize);

struct FileHeader {
    std::uint32_t startOffset = kHeaderSize;  // oldest record
    std::uint32_t endOffset = kHeaderSize;    // end-of-file cursor
    std::uint32_t currentRecordNumber = 1;    // number the next record gets
    std::uint32_t oldestRecordNumber = 0;     // 0 while the log is empty
    std::uint32_t maxSize = 0;
    std::uint32_t flags = 0;
    std::uint32_t retention = kRetentionNeverOverwrite;
};

struct Cursor {
    std::uint32_t beginRecord = kHeaderSize;  // oldest record, or the cursor itself when empty
    std::uint32_t endRecord = kHeaderSize;    // the cursor's own offset
    std::uint32_t currentRecordNumber = 1;
    std::uint32_t oldestRecordNumber = 0;
};

inline void PutU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void PutU64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t GetU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t GetU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::array<std::uint8_t, kHeaderSize> EncodeHeader(const FileHeader& header);
std::array<std::uint8_t, kCursorSize> EncodeCursor(const Cursor& cursor);

}  // namespace platform::evt
