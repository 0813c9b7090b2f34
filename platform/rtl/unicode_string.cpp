// Counted-string calls of the run-time library.
#include <algorithm>
#include <array>
#include <cstring>

#include "platform/nt/rtl.h"

namespace {

constexpr USHORT kMaxUnicodeBytes = 0xFFFC;  // leaves room for a terminator within USHORT
constexpr USHORT kMaxAnsiBytes = 0xFFFE;

WCHAR Fold(WCHAR c, BOOLEAN caseInsensitive) { return caseInsensitive ? RtlUpcaseUnicodeChar(c) : c; }

void TerminateIfRoom(PUNICODE_STRING s) {
    if (s->Length + sizeof(WCHAR) <= s->MaximumLength) s->Buffer[s->Length / sizeof(WCHAR)] = 0;
}

NTSTATUS AppendUnits(PUNICODE_STRING destination, const WCHAR* source, std::size_t units) {
    if (units == 0) return STATUS_SUCCESS;
    const std::size_t bytes = units * sizeof(WCHAR);
    if (destination->Length + bytes > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    std::memmove(reinterpret_cast<char*>(destination->Buffer) + destination->Length, source, bytes);
    destination->Length = static_cast<USHORT>(destination->Length + bytes);
    TerminateIfRoom(destination);
    return STATUS_SUCCESS;
}

int DigitValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'z') return c - u'a' + 10;
    if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
    return 99;
}

// The shared parser of the two integer conversions, over any run of code units.
template <class Char>
NTSTATUS ParseInteger(const Char* text, std::size_t length, ULONG base, PULONG value) {
    if (value == nullptr) return STATUS_INVALID_PARAMETER;
    if (base != 0 && base != 2 && base != 8 && base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
    std::size_t i = 0;
    auto at = [&](std::size_t k) -> char16_t {
        return k < length ? static_cast<char16_t>(static_cast<std::make_unsigned_t<Char>>(text[k])) : 0;
    };
    while (i < length && at(i) <= u' ') ++i;
    bool negative = false;
    if (at(i) == u'-' || at(i) == u'+') {
        negative = at(i) == u'-';
        ++i;
    }
    if (base == 0) {
        base = 10;
        if (at(i) == u'0') {
            const char16_t p = at(i + 1);
            if (p == u'x' || p == u'X') base = 16;
            if (p == u'o' || p == u'O') base = 8;
            if (p == u'b' || p == u'B') base = 2;
            if (base != 10) i += 2;
        }
    }
    ULONG result = 0;
    for (; i < length; ++i) {
        const int digit = DigitValue(at(i));
        if (digit >= static_cast<int>(base)) break;
        result = result * base + static_cast<ULONG>(digit);
    }
    *value = negative ? 0u - result : result;
    return STATUS_SUCCESS;
}

}  // namespace

void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    if (SourceString == nullptr) {
        *DestinationString = UNICODE_STRING{0, 0, nullptr};
        return;
    }
    const std::size_t units = platform::WideLength(SourceString, kMaxUnicodeBytes / sizeof(WCHAR));
    DestinationString->Length = static_cast<USHORT>(units * sizeof(WCHAR));
    DestinationString->MaximumLength = static_cast<USHORT>(DestinationString->Length + sizeof(WCHAR));
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

void RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString) {
    if (SourceString == nullptr) {
        *DestinationString = ANSI_STRING{0, 0, nullptr};
        return;
    }
    const std::size_t bytes = strnlen(SourceString, kMaxAnsiBytes);
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + 1);
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
}

void RtlInitString(PSTRING DestinationString, PCSZ SourceString) { RtlInitAnsiString(DestinationString, SourceString); }

void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (SourceString == nullptr || SourceString->Buffer == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    USHORT bytes = std::min(SourceString->Length, DestinationString->MaximumLength);
    bytes &= static_cast<USHORT>(~1u);
    std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    TerminateIfRoom(DestinationString);
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (Source == nullptr) return STATUS_SUCCESS;
    return AppendUnits(Destination, Source, platform::WideLength(Source));
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    const std::u16string_view text = platform::UnicodeView(Source);
    return AppendUnits(Destination, text.data(), text.size());
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    const std::u16string_view a = platform::UnicodeView(String1);
    const std::u16string_view b = platform::UnicodeView(String2);
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const WCHAR x = Fold(a[i], CaseInSensitive);
        const WCHAR y = Fold(b[i], CaseInSensitive);
        if (x != y) return static_cast<LONG>(x) - static_cast<LONG>(y);
    }
    return static_cast<LONG>(a.size()) - static_cast<LONG>(b.size());
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    if (platform::UnicodeView(String1).size() != platform::UnicodeView(String2).size()) return FALSE;
    return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0 ? TRUE : FALSE;
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    const std::u16string_view prefix = platform::UnicodeView(String1);
    const std::u16string_view text = platform::UnicodeView(String2);
    if (prefix.size() > text.size()) return FALSE;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (Fold(prefix[i], CaseInSensitive) != Fold(text[i], CaseInSensitive)) return FALSE;
    }
    return TRUE;
}

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
    const std::u16string_view text = platform::UnicodeView(String);
    return ParseInteger(text.data(), text.size(), Base, Value);
}

NTSTATUS RtlCharToInteger(PCSZ String, ULONG Base, PULONG Value) {
    if (String == nullptr) return STATUS_INVALID_PARAMETER;
    return ParseInteger(String, std::strlen(String), Base, Value);
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
    if (Base == 0) Base = 10;
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
    std::array<WCHAR, 32> reversed{};
    std::size_t units = 0;
    do {
        const ULONG digit = Value % Base;
        reversed[units++] = static_cast<WCHAR>(digit < 10 ? u'0' + digit : u'A' + digit - 10);
        Value /= Base;
    } while (Value != 0);
    const std::size_t bytes = units * sizeof(WCHAR);
    if (bytes + sizeof(WCHAR) > String->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    for (std::size_t i = 0; i < units; ++i) String->Buffer[i] = reversed[units - 1 - i];
    String->Buffer[units] = 0;
    String->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}
