// Name comparison and the character conversions of the registry: names are compared without
// regard to case, and the registry's UTF-16 text meets the UTF-8 of the export file here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Upper-case fold used for every key and value name comparison. Covers ASCII and Latin-1
// (which is what configuration names use); other characters compare exactly.
char16_t FoldRegistryChar(char16_t c);
std::u16string FoldRegistryName(std::u16string_view name);
bool RegistryNamesEqual(std::u16string_view a, std::u16string_view b);

// A name the export file can carry: no control characters and no unpaired surrogate.
bool IsPrintableRegistryName(std::u16string_view name);

// UTF-16 to UTF-8. An unpaired surrogate is written as its own three-byte sequence (the
// "generalised UTF-8" form), so every sequence of code units converts and converts back.
std::string Utf16ToUtf8(std::u16string_view text);
// Strict UTF-8 decoding; with allowLoneSurrogates the three-byte surrogate form above is accepted.
std::optional<std::u16string> Utf8ToUtf16(std::string_view text, bool allowLoneSurrogates = false);

// The 8-bit text form of string-typed value data (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) used in the
// hex(1), hex(2) and hex(7) lines of the export file: the code units of the UTF-16LE data in
// generalised UTF-8, terminators included, one byte 0x00 per terminator as in 8-bit exports.
// Data of odd length ends with the byte 0xFF (never part of UTF-8) followed by the last raw byte.
// The pair is exact: Text8ToStringData(StringDataToText8(d)) == d for every d.
std::vector<std::uint8_t> StringDataToText8(const std::vector<std::uint8_t>& utf16le);
std::optional<std::vector<std::uint8_t>> Text8ToStringData(const std::vector<std::uint8_t>& text8);

// Convenience for tests and the runner: UTF-16LE value data from UTF-8 text and back.
std::vector<std::uint8_t> StringToRegSz(std::string_view utf8);  // with terminator
std::vector<std::uint8_t> StringsToRegMultiSz(const std::vector<std::string>& utf8);
std::u16string Utf16FromLeBytes(const std::vector<std::uint8_t>& data);  // odd trailing byte dropped

}  // namespace platform
