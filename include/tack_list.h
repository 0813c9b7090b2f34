// TackList: the body of a kind-10 packet in which the CEs acknowledge, in batches, the IOPs'
// responses and flushes (from client 27 to the DSL, client 17). A sequence of entries with no
// count field; the PacketHeader length gives the total.
//
//   type 1, 16 bytes: u32 1, u32 marks, Xrn               (a finished request; flush types 1-3)
//   type 2, 32 bytes: u32 2, u32 marks, Xrn, the RoutingWords of IOP 17's and IOP 18's responses
//                     to the target request, then their two body checksums       (flush type 4)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "include/packet_header.h"
#include "platform/nt/ntdef.h"

constexpr ULONG TACK_ENTRY_REQUEST = 1;
constexpr ULONG TACK_ENTRY_TARGETED_FLUSH = 2;

// Marks: the IOPs the request or flush was sent to that are still in service.
constexpr ULONG TACK_MARK_IOP17 = 0x1000;  // port 1
constexpr ULONG TACK_MARK_IOP18 = 0x2000;  // port 2

// Response words of a type-2 entry whose target request is no longer known.
constexpr ULONG TACK_RESPONSE_UNKNOWN = 0xFFFFFFFF;

struct TackListEntry {
    static constexpr std::size_t kRequestSize = 16;
    static constexpr std::size_t kTargetedFlushSize = 32;

    ULONG type = TACK_ENTRY_REQUEST;
    ULONG marks = 0;
    Xrn xrn;
    // Type 2 only: index 0 IOP 17 (port 1), index 1 IOP 18 (port 2).
    std::array<RoutingWord, 2> responseRouting{};
    std::array<ULONG, 2> responseChecksum{};

    // 16 or 32 for the two types, 0 for any other.
    static constexpr std::size_t SizeOfType(ULONG type) {
        return type == TACK_ENTRY_REQUEST ? kRequestSize : type == TACK_ENTRY_TARGETED_FLUSH ? kTargetedFlushSize : 0;
    }

    friend bool operator==(const TackListEntry&, const TackListEntry&) = default;
};
static_assert(4 + 4 + Xrn::kSize == TackListEntry::kRequestSize);
static_assert(TackListEntry::kRequestSize + 4 * 4 == TackListEntry::kTargetedFlushSize);

// Walks the entries of a tack-list body.
class TackListReader {
public:
    explicit TackListReader(std::span<const std::uint8_t> body) : body_(body) {}

    // STATUS_SUCCESS with the next entry; STATUS_NO_MORE_ENTRIES at the end of the body;
    // STATUS_DATA_ERROR for an entry of another type or one cut short by the end of the body
    // (the reader then stays failed).
    NTSTATUS Next(TackListEntry* entry);

    std::size_t offset() const { return offset_; }

private:
    std::span<const std::uint8_t> body_;
    std::size_t offset_ = 0;
    bool failed_ = false;
};

// Checks a whole body before any entry is acted on: at least one entry, every entry of a known
// type and complete. STATUS_DATA_ERROR otherwise; entryCount (optional) gets the number.
NTSTATUS ValidateTackList(std::span<const std::uint8_t> body, ULONG* entryCount);

// Builds a tack-list body in the CE transport's 512-byte message buffer. After each entry the
// builder stops taking entries once 32 bytes or fewer are left, so a list of type-1 entries
// holds at most 30.
class TackListWriter {
public:
    static constexpr std::size_t kBufferSize = 512;
    static constexpr std::size_t kFullRoom = 32;

    explicit TackListWriter(std::span<std::uint8_t> buffer) : buffer_(buffer) {}

    // STATUS_BUFFER_TOO_SMALL when the list is full or the entry does not fit;
    // STATUS_INVALID_PARAMETER for an entry of another type.
    NTSTATUS Append(const TackListEntry& entry);

    bool Full() const { return Room() <= kFullRoom; }
    std::size_t Room() const { return buffer_.size() - used_; }
    std::size_t size() const { return used_; }
    std::span<const std::uint8_t> body() const { return buffer_.first(used_); }

private:
    std::span<std::uint8_t> buffer_;
    std::size_t used_ = 0;
};
