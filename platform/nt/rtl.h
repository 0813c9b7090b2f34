// Run-time library of the kernel stand-in: counted strings, integer conversion, memory,
// time fields and interlocked operations, with the kernel's semantics; plus the helpers the
// rest of the platform uses for UTF-16 text (lengths, case-insensitive comparison, UTF-8).
//
// Counted strings follow the kernel's rules: Length and MaximumLength are in bytes, Buffer
// need not be terminated, and a terminator is written only where it fits after Length.
// "ANSI" strings use the Western code page 1252, one byte per character, so an ANSI string
// of n bytes is always n UTF-16 code units and back.
#pragma once

#include <cstdarg>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/nt/ntdef.h"

using CSHORT = std::int16_t;
using PCSZ = const char*;
using PCANSI_STRING = const ANSI_STRING*;
using PSTRING = ANSI_STRING*;
using PCSTRING = const ANSI_STRING*;

// Pool tag of the buffers that the Allocate forms of the string conversions hand out.
// They are freed with RtlFreeUnicodeString / RtlFreeAnsiString.
constexpr ULONG RTL_STRING_POOL_TAG = 0x67727453;  // "Strg"

// ---- Counted strings ----------------------------------------------------------------------

void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
void RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString);
void RtlInitString(PSTRING DestinationString, PCSZ SourceString);

// Copies as much of Source as fits in Destination's MaximumLength (silently truncating);
// a null Source empties Destination.
void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
// Both answer STATUS_BUFFER_TOO_SMALL, leaving Destination unchanged, when the result would
// not fit in MaximumLength.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);

// < 0, 0, > 0 as String1 sorts before, equal to or after String2; a proper prefix sorts first.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
// TRUE when String1 is a prefix of String2.
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);

// Integer conversion. Leading white space and one sign are skipped; Base 0 takes a "0x",
// "0o" or "0b" prefix (else decimal); any other Base must be 2, 8, 10 or 16 (else
// STATUS_INVALID_PARAMETER). Conversion stops at the first character that is not a digit
// of the base; no digits give 0. Values wrap modulo 2^32 and a '-' negates, as the kernel does.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);
NTSTATUS RtlCharToInteger(PCSZ String, ULONG Base, PULONG Value);
// Base 0 means 10. STATUS_BUFFER_OVERFLOW when the digits and a terminator do not fit.
NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);

// With AllocateDestinationString the buffer comes from the pool (RTL_STRING_POOL_TAG) and is
// sized for the result and a terminator; STATUS_NO_MEMORY when the pool refuses.
// Without it, ANSI to Unicode answers STATUS_BUFFER_OVERFLOW and writes nothing when the
// result and its terminator do not fit; Unicode to ANSI converts what fits, terminates it and
// answers STATUS_BUFFER_OVERFLOW. Characters outside code page 1252 become '?'.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
// Frees a buffer handed out by an Allocate form and empties the string.
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
void RtlFreeAnsiString(PANSI_STRING AnsiString);

// ---- Memory -------------------------------------------------------------------------------

inline void RtlZeroMemory(void* Destination, SIZE_T Length) { std::memset(Destination, 0, Length); }
inline void RtlFillMemory(void* Destination, SIZE_T Length, UCHAR Fill) { std::memset(Destination, Fill, Length); }
inline void RtlCopyMemory(void* Destination, const void* Source, SIZE_T Length) {
    std::memmove(Destination, Source, Length);  // an overlapping copy is a caller's bug, but stays defined here
}
inline void RtlMoveMemory(void* Destination, const void* Source, SIZE_T Length) {
    std::memmove(Destination, Source, Length);
}
// The number of leading bytes that are equal.
SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length);
inline bool RtlEqualMemory(const void* Source1, const void* Source2, SIZE_T Length) {
    return std::memcmp(Source1, Source2, Length) == 0;
}

// ---- Time ---------------------------------------------------------------------------------

// A calendar time; Weekday 0 is Sunday.
struct TIME_FIELDS {
    CSHORT Year;
    CSHORT Month;
    CSHORT Day;
    CSHORT Hour;
    CSHORT Minute;
    CSHORT Second;
    CSHORT Milliseconds;
    CSHORT Weekday;
};
using PTIME_FIELDS = TIME_FIELDS*;
static_assert(sizeof(TIME_FIELDS) == 16);

// Time is in 100 ns units since 1 January 1601. A negative time gives all fields 0.
void RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields);
// Weekday is ignored. FALSE, Time untouched, when a field is out of range or the year is
// before 1601 or after 30827.
BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS TimeFields, PLARGE_INTEGER Time);

// ---- Interlocked operations ---------------------------------------------------------------
// Sequentially consistent; each answers as the kernel's does (the new value for increment and
// decrement, the previous value for the others).

inline LONG InterlockedIncrement(LONG volatile* Addend) { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* Addend) { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand) {
    __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comperand;  // holds the previous value whether or not the exchange happened
}
inline LONG InterlockedOr(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comperand) {
    __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comperand;
}

// ---- Helpers of the platform --------------------------------------------------------------

namespace platform {

// Code units before the terminator.
std::size_t WideLength(const char16_t* text);
// The same, reading at most maxUnits code units.
std::size_t WideLength(const char16_t* text, std::size_t maxUnits);

// The text of a counted string (empty for a null string or buffer). An odd byte length
// drops the last byte.
std::u16string_view UnicodeView(const UNICODE_STRING* text);
std::string_view AnsiView(const ANSI_STRING* text);

// Unpaired surrogates and malformed UTF-8 become U+FFFD.
std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);
// Strict decoding: false (and out unspecified) on any malformed sequence.
bool TryFromUtf8(std::string_view text, std::u16string& out);
// False when text holds an unpaired surrogate.
bool IsWellFormedUtf16(std::u16string_view text);

// Case-insensitive comparison as the kernel does it: code unit by code unit after
// RtlUpcaseUnicodeChar.
int CompareIgnoreCase(std::u16string_view a, std::u16string_view b);
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b);
std::u16string Upcase(std::u16string_view text);

// The debug-print formatter behind DbgPrint: printf conversions (flags, width, precision,
// '*', d i u x X o c s p %, and e f g a for completeness) with lengths h hh l ll z j t and
// the kernel's I, I32 and I64; 'l' is 32 bits as on the real kernel. Wide forms: %ws, %ls
// and %S take a char16_t string, %wZ a UNICODE_STRING*, %Z an ANSI_STRING*, %wc, %lc and
// %C a WCHAR; wide text is written as UTF-8 and null strings print "(null)". An unknown
// conversion is copied as written. Widths and precisions above kMaxDebugField are clamped.
constexpr int kMaxDebugField = 65536;
std::string FormatDebugString(const char* format, va_list args);

}  // namespace platform
