#include "include/version.h"

#include <cstdio>

#include "include/wire.h"

namespace {

void WriteStamp(wire::Writer& w, const VersionStamp& s) {
    w.U8(s.majorVersion);
    w.U8(s.minorVersion);
    w.U16(s.build);
    w.U16(s.streamLetters);
    w.U16(s.languageLetters);
}

VersionStamp ReadStamp(wire::Reader& r) {
    VersionStamp s;
    s.majorVersion = r.U8();
    s.minorVersion = r.U8();
    s.build = r.U16();
    s.streamLetters = r.U16();
    s.languageLetters = r.U16();
    return s;
}

void AppendLetters(std::string& out, USHORT pair) {
    const char first = static_cast<char>(pair >> 8);
    const char second = static_cast<char>(pair & 0xFF);
    if (first != 0) out.push_back(first);
    if (second != 0) out.push_back(second);
}

}  // namespace

NTSTATUS VersionStamp::Encode(std::span<std::uint8_t> out) const {
    if (out.size() < kSize) return STATUS_BUFFER_TOO_SMALL;
    wire::Writer w(out);
    WriteStamp(w, *this);
    return STATUS_SUCCESS;
}

NTSTATUS VersionStamp::Decode(std::span<const std::uint8_t> in, VersionStamp* out) {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    if (in.size() < kSize) return STATUS_BUFFER_TOO_SMALL;
    wire::Reader r(in);
    *out = ReadStamp(r);
    return STATUS_SUCCESS;
}

std::array<std::uint8_t, VersionStamp::kSize> VersionStamp::ToBytes() const {
    std::array<std::uint8_t, kSize> bytes{};
    Encode(bytes);
    return bytes;
}

std::string VersionBanner(const VersionStamp& stamp) {
    char numbers[32];
    std::snprintf(numbers, sizeof numbers, "V%d.%d.%d-", stamp.majorVersion, stamp.minorVersion, stamp.build);
    std::string text = numbers;
    AppendLetters(text, stamp.streamLetters);
    text.push_back('.');
    AppendLetters(text, stamp.languageLetters);
    return text;
}

void ComponentVersionRecord::SetName(std::u16string_view text) {
    name.fill(0);
    for (std::size_t i = 0; i < text.size() && i < kNameChars; ++i) name[i] = text[i];
}

void ComponentVersionRecord::SetNameAscii(std::string_view text) {
    name.fill(0);
    for (std::size_t i = 0; i < text.size() && i < kNameChars; ++i) name[i] = static_cast<UCHAR>(text[i]);
}

std::u16string ComponentVersionRecord::Name() const {
    std::u16string text;
    for (WCHAR c : name) {
        if (c == 0) break;
        text.push_back(c);
    }
    return text;
}

NTSTATUS ComponentVersionRecord::Encode(std::span<std::uint8_t> out) const {
    if (out.size() < kSize) return STATUS_BUFFER_TOO_SMALL;
    wire::Writer w(out);
    w.U32(elementId);
    w.U32(componentId);
    for (WCHAR c : name) w.U16(c);
    WriteStamp(w, version);
    return STATUS_SUCCESS;
}

NTSTATUS ComponentVersionRecord::Decode(std::span<const std::uint8_t> in, ComponentVersionRecord* out) {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    if (in.size() < kSize) return STATUS_BUFFER_TOO_SMALL;
    wire::Reader r(in);
    out->elementId = r.U32();
    out->componentId = r.U32();
    for (WCHAR& c : out->name) c = r.U16();
    out->version = ReadStamp(r);
    return STATUS_SUCCESS;
}

std::array<std::uint8_t, ComponentVersionRecord::kSize> ComponentVersionRecord::ToBytes() const {
    std::array<std::uint8_t, kSize> bytes{};
    Encode(bytes);
    return bytes;
}
