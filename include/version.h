// Version stamps and component version records.
//
// Every component carries a VersionStamp and reports it in a ComponentVersionRecord; the monitor
// keeps the records of both IOPs and the CEs in its revision table, and providers return them in
// their revision replies.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/nt/ntdef.h"

// Two letters in a u16, the first letter in the high byte ("SP" = 0x5350).
constexpr USHORT VersionLetterPair(char first, char second) {
    return static_cast<USHORT>((static_cast<UCHAR>(first) << 8) | static_cast<UCHAR>(second));
}

constexpr USHORT VERSION_STREAM_SP = VersionLetterPair('S', 'P');    // 0x5350
constexpr USHORT VERSION_LANGUAGE_EA = VersionLetterPair('E', 'A');  // 0x4541

struct VersionStamp {
    static constexpr std::size_t kSize = 8;

    UCHAR majorVersion = 0;
    UCHAR minorVersion = 0;
    USHORT build = 0;
    USHORT streamLetters = 0;
    USHORT languageLetters = 0;

    // The product's own components carry "SP" and "EA".
    static constexpr VersionStamp Product(UCHAR majorVersion, UCHAR minorVersion, USHORT build) {
        return VersionStamp{majorVersion, minorVersion, build, VERSION_STREAM_SP, VERSION_LANGUAGE_EA};
    }

    NTSTATUS Encode(std::span<std::uint8_t> out) const;
    static NTSTATUS Decode(std::span<const std::uint8_t> in, VersionStamp* out);
    std::array<std::uint8_t, kSize> ToBytes() const;

    friend bool operator==(const VersionStamp&, const VersionStamp&) = default;
};
static_assert(sizeof(VersionStamp) == VersionStamp::kSize);

// The banner every console tool prints first: "V%d.%d.%d-%s.%s" ("V4.0.159-SP.EA").
std::string VersionBanner(const VersionStamp& stamp);

struct ComponentVersionRecord {
    static constexpr std::size_t kSize = 80;
    static constexpr std::size_t kNameChars = 32;

    ULONG elementId = 0;  // the reporting IOP's id, 5 for CE components
    ULONG componentId = 0;
    std::array<WCHAR, kNameChars> name{};  // zero-padded, no terminator when all 32 are used
    VersionStamp version;

    // Stores the name zero-padded; a longer name is cut at 32 characters.
    void SetName(std::u16string_view text);
    void SetNameAscii(std::string_view text);
    // The name up to its first zero character.
    std::u16string Name() const;

    NTSTATUS Encode(std::span<std::uint8_t> out) const;
    static NTSTATUS Decode(std::span<const std::uint8_t> in, ComponentVersionRecord* out);
    std::array<std::uint8_t, kSize> ToBytes() const;

    friend bool operator==(const ComponentVersionRecord&, const ComponentVersionRecord&) = default;
};
static_assert(sizeof(ComponentVersionRecord) == ComponentVersionRecord::kSize);
static_assert(4 + 4 + 2 * ComponentVersionRecord::kNameChars + VersionStamp::kSize == ComponentVersionRecord::kSize);
