// Conversions between ANSI (code page 1252) and Unicode counted strings, and freeing what
// their Allocate forms hand out. Kept apart from the other string calls because these are the
// only ones that reach the machine's pool.
#include <array>

#include "platform/nt/pool.h"
#include "platform/nt/rtl.h"

namespace {

constexpr USHORT kMaxUnicodeBytes = 0xFFFC;

// Code page 1252 bytes 0x80..0x9F; the five bytes it leaves undefined map to the C1
// control of the same value so that they round-trip.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char16_t AnsiToWide(char c) {
    const auto b = static_cast<UCHAR>(c);
    if (b >= 0x80 && b < 0xA0) return kCp1252High[b - 0x80];
    return b;
}

char WideToAnsi(char16_t w) {
    if (w < 0x80 || (w >= 0xA0 && w <= 0xFF)) return static_cast<char>(w);
    for (std::size_t i = 0; i < kCp1252High.size(); ++i) {
        if (kCp1252High[i] == w) return static_cast<char>(0x80 + i);
    }
    return '?';
}

}  // namespace

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    const std::string_view text = platform::AnsiView(SourceString);
    const std::size_t bytes = text.size() * sizeof(WCHAR);
    if (bytes > kMaxUnicodeBytes) return STATUS_INVALID_PARAMETER;
    if (AllocateDestinationString) {
        const auto maximum = static_cast<USHORT>(bytes + sizeof(WCHAR));
        auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, maximum, RTL_STRING_POOL_TAG));
        if (buffer == nullptr) return STATUS_NO_MEMORY;
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = maximum;
    } else if (bytes + sizeof(WCHAR) > DestinationString->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (std::size_t i = 0; i < text.size(); ++i) DestinationString->Buffer[i] = AnsiToWide(text[i]);
    DestinationString->Buffer[text.size()] = 0;
    DestinationString->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    const std::u16string_view text = platform::UnicodeView(SourceString);
    std::size_t count = text.size();
    NTSTATUS status = STATUS_SUCCESS;
    if (AllocateDestinationString) {
        const auto maximum = static_cast<USHORT>(count + 1);
        auto* buffer = static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, maximum, RTL_STRING_POOL_TAG));
        if (buffer == nullptr) return STATUS_NO_MEMORY;
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = maximum;
    } else if (count >= DestinationString->MaximumLength) {
        if (DestinationString->MaximumLength == 0) return STATUS_BUFFER_OVERFLOW;
        count = DestinationString->MaximumLength - 1u;
        status = STATUS_BUFFER_OVERFLOW;
    }
    for (std::size_t i = 0; i < count; ++i) DestinationString->Buffer[i] = WideToAnsi(text[i]);
    DestinationString->Buffer[count] = 0;
    DestinationString->Length = static_cast<USHORT>(count);
    return status;
}

void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (UnicodeString->Buffer != nullptr) ExFreePool(UnicodeString->Buffer);
    *UnicodeString = UNICODE_STRING{0, 0, nullptr};
}

void RtlFreeAnsiString(PANSI_STRING AnsiString) {
    if (AnsiString->Buffer != nullptr) ExFreePool(AnsiString->Buffer);
    *AnsiString = ANSI_STRING{0, 0, nullptr};
}
