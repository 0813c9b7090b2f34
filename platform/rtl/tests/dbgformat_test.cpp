// The debug-print formatter: printf conversions and the kernel's wide forms.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "platform/nt/rtl.h"

namespace {

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = platform::FormatDebugString(format, args);
    va_end(args);
    return text;
}

struct Case {
    std::string got;
    std::string_view want;
};

void Check(std::initializer_list<Case> cases) {
    int line = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.want) << "case " << line;
        ++line;
    }
}

TEST(DebugFormat, Integers) {
    Check({
        {Format("%d", 42), "42"},
        {Format("%i", -7), "-7"},
        {Format("%5d|%-5d|", 42, 42), "   42|42   |"},
        {Format("%05d", -42), "-0042"},
        {Format("%+d % d", 5, 5), "+5  5"},
        {Format("%.3d|%8.3d|%-08.3d|", 7, -7, 7), "007|    -007|007     |"},
        {Format("[%.0d]", 0), "[]"},
        {Format("%u", 4294967295u), "4294967295"},
        {Format("%x %X %#x %#X %#x", 255, 255, 255, 255, 0), "ff FF 0xff 0XFF 0"},
        {Format("%o %#o %#o", 8, 8, 0), "10 010 0"},
        {Format("%#08x", 255), "0x0000ff"},
        {Format("%hd %hu %hhu %hhd", 70000, 65537, 257, 255), "4464 1 1 -1"},
        {Format("%d", -2147483647 - 1), "-2147483648"},
    });
}

TEST(DebugFormat, LongIs32BitsAndI64Is64) {
    const LONG minusOne = -1;
    const ULONG big = 4000000000u;
    const ULONGLONG wide = 0x0123456789ABCDEFull;
    Check({
        {Format("%ld %lu %lx %08lX", minusOne, big, 0xDEADBEEFu, 0x1Fu), "-1 4000000000 deadbeef 0000001F"},
        {Format("%lx %d", 0xFFFFFFFFu, 5), "ffffffff 5"},
        {Format("%I64x %I64X", wide, wide), "123456789abcdef 123456789ABCDEF"},
        {Format("%I64d %lld %llu", -5LL, -6LL, 18446744073709551615ull), "-5 -6 18446744073709551615"},
        {Format("%I32d %I32x", -3, 0xABu), "-3 ab"},
        {Format("%Iu %zu", static_cast<ULONG_PTR>(1) << 40, static_cast<std::size_t>(7)), "1099511627776 7"},
    });
}

TEST(DebugFormat, StarWidthAndPrecision) {
    Check({
        {Format("%*d|", 5, 42), "   42|"},
        {Format("%*d|", -5, 42), "42   |"},
        {Format("%-*d|", 5, 42), "42   |"},
        {Format("%.*s|", 3, "abcdef"), "abc|"},
        {Format("%.*s|", -1, "abc"), "abc|"},
        {Format("%*.*d|", 6, 3, 5), "   005|"},
    });
}

TEST(DebugFormat, NarrowAndWideText) {
    const WCHAR counted[] = u"abcdef";
    UNICODE_STRING unicode{6, 12, const_cast<PWSTR>(counted)};  // "abc" of a longer buffer
    UNICODE_STRING noBuffer{0, 0, nullptr};
    char ansiText[] = "xyzzy";
    ANSI_STRING ansi{3, 6, ansiText};
    const char* nullNarrow = nullptr;
    const WCHAR* nullWide = nullptr;
    const UNICODE_STRING* nullUnicode = nullptr;
    const ANSI_STRING* nullAnsi = nullptr;
    Check({
        {Format("%s|%5s|%-5s|%.2s", "hi", "hi", "hi", "hello"), "hi|   hi|hi   |he"},
        {Format("%c%3c%-3c|", 'A', 'B', 'C'), "A  BC  |"},
        {Format("%ws %ls %S %hs", u"wide", u"caf\u00e9", u"S", "narrow"), "wide caf\xC3\xA9 S narrow"},
        {Format("%.2ws|%6ws|", u"abcd", u"\u00e9"), "ab|     \xC3\xA9|"},
        {Format("%ws", u"\U0001F600"), "\xF0\x9F\x98\x80"},
        {Format("%wZ|%8wZ|%.2wZ", &unicode, &unicode, &unicode), "abc|     abc|ab"},
        {Format("%Z|%-4Z|", &ansi, &ansi), "xyz|xyz |"},
        {Format("%wc%C%lc", u'\u00e9', u'Z', u'y'), "\xC3\xA9Zy"},
        {Format("%s %ws %wZ %Z %wZ", nullNarrow, nullWide, nullUnicode, nullAnsi, &noBuffer),
         "(null) (null) (null) (null) (null)"},
    });
}

TEST(DebugFormat, PointersPercentAndUnknownConversions) {
    Check({
        {Format("%p", reinterpret_cast<void*>(0x1234)), "0000000000001234"},
        {Format("100%%"), "100%"},
        {Format("%y|%k%d", 3), "%y|%k3"},
        {Format("abc%"), "abc%"},
        {Format("tail %-0"), "tail %-0"},
        {Format("%.2f|%8.3e|%-6g|", 3.14159, 1234.5, 0.5), "3.14|1.234e+03|0.5   |"},
        {Format("VLXMON: %wZ: status %08lx\n", nullptr, 0xC0000001u), "VLXMON: (null): status c0000001\n"},
    });
}

TEST(DebugFormat, OutputOfAnyLengthAndClampedWidths) {
    const std::string longText(10000, 'q');
    EXPECT_EQ(Format("<%s>", longText.c_str()), "<" + longText + ">");
    EXPECT_EQ(Format("%1000d", 1).size(), 1000u);
    EXPECT_EQ(Format("%999999999999d", 1).size(), static_cast<std::size_t>(platform::kMaxDebugField));
    EXPECT_EQ(Format("%.999999999999d", 1).size(), static_cast<std::size_t>(platform::kMaxDebugField));
    EXPECT_EQ(Format(nullptr), "");
}

}  // namespace
