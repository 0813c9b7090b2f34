// Counted strings, integer conversion, code-page conversion and the UTF helpers.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/nt/rtl.h"
#include "platform/rtl/tests/pool_stub.h"

namespace {

constexpr WCHAR kSentinel = 0xBEEF;

// A counted string over a buffer with a guard zone after MaximumLength, so that a write past
// the end shows up.
struct Buffer {
    std::array<WCHAR, 64> storage;
    UNICODE_STRING string;

    Buffer(std::u16string_view initial, USHORT maximumBytes) {
        storage.fill(kSentinel);
        std::copy(initial.begin(), initial.end(), storage.begin());
        string = UNICODE_STRING{static_cast<USHORT>(initial.size() * 2), maximumBytes, storage.data()};
    }
    std::u16string_view Text() const { return platform::UnicodeView(&string); }
    bool GuardIntact() const {
        for (std::size_t i = string.MaximumLength / 2; i < storage.size(); ++i) {
            if (storage[i] != kSentinel) return false;
        }
        return true;
    }
};

UNICODE_STRING Counted(std::u16string_view text) {
    return UNICODE_STRING{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                          const_cast<PWSTR>(text.data())};
}

TEST(RtlInit, SetsLengthsAndAcceptsNull) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, u"abc");
    EXPECT_EQ(u.Length, 6);
    EXPECT_EQ(u.MaximumLength, 8);
    RtlInitUnicodeString(&u, nullptr);
    EXPECT_EQ(u.Length, 0);
    EXPECT_EQ(u.MaximumLength, 0);
    EXPECT_EQ(u.Buffer, nullptr);

    ANSI_STRING a;
    RtlInitAnsiString(&a, "abcd");
    EXPECT_EQ(a.Length, 4);
    EXPECT_EQ(a.MaximumLength, 5);
    RtlInitString(&a, nullptr);
    EXPECT_EQ(a.Buffer, nullptr);
}

TEST(RtlAppend, FillsExactlyThenRefusesWithoutTouchingTheString) {
    Buffer b(u"abc", 16);  // room for 8 characters
    ASSERT_EQ(RtlAppendUnicodeToString(&b.string, u"defg"), STATUS_SUCCESS);
    EXPECT_EQ(b.Text(), u"abcdefg");
    EXPECT_EQ(b.storage[7], 0) << "terminated while there is room";

    UNICODE_STRING h = Counted(u"hXYZ");
    h.Length = 2;  // a counted source is read only up to its Length
    ASSERT_EQ(RtlAppendUnicodeStringToString(&b.string, &h), STATUS_SUCCESS);
    EXPECT_EQ(b.Text(), u"abcdefgh");
    EXPECT_TRUE(b.GuardIntact()) << "a full buffer gets no terminator";

    EXPECT_EQ(RtlAppendUnicodeToString(&b.string, u"i"), STATUS_BUFFER_TOO_SMALL);
    UNICODE_STRING i = Counted(u"i");
    EXPECT_EQ(RtlAppendUnicodeStringToString(&b.string, &i), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(b.Text(), u"abcdefgh");
    EXPECT_TRUE(b.GuardIntact());

    EXPECT_EQ(RtlAppendUnicodeToString(&b.string, nullptr), STATUS_SUCCESS);
}

TEST(RtlCopy, TruncatesToTheDestinationAndEmptiesOnNull) {
    Buffer b(u"", 6);
    UNICODE_STRING source = Counted(u"hello");
    RtlCopyUnicodeString(&b.string, &source);
    EXPECT_EQ(b.Text(), u"hel");
    EXPECT_TRUE(b.GuardIntact());

    Buffer roomy(u"", 20);
    RtlCopyUnicodeString(&roomy.string, &source);
    EXPECT_EQ(roomy.Text(), u"hello");
    EXPECT_EQ(roomy.storage[5], 0);

    RtlCopyUnicodeString(&roomy.string, nullptr);
    EXPECT_EQ(roomy.string.Length, 0);
}

TEST(RtlCompare, OrderEqualityAndPrefix) {
    struct Case {
        std::u16string_view a, b;
        bool caseInsensitive;
        int sign;
    };
    const Case cases[] = {
        {u"abc", u"abc", false, 0},        {u"abc", u"ABC", false, 1},       {u"abc", u"ABC", true, 0},
        {u"ab", u"abc", false, -1},        {u"abd", u"abc", true, 1},        {u"", u"", false, 0},
        {u"\u00e9t\u00e9", u"\u00c9T\u00c9", true, 0},                       {u"a", u"B", true, -1},
        {u"SystemRoot", u"SYSTEMROOT", true, 0},
    };
    for (const Case& c : cases) {
        const UNICODE_STRING a = Counted(c.a);
        const UNICODE_STRING b = Counted(c.b);
        const LONG result = RtlCompareUnicodeString(&a, &b, c.caseInsensitive);
        const int sign = (result > 0) - (result < 0);
        EXPECT_EQ(sign, c.sign) << platform::ToUtf8(c.a) << " vs " << platform::ToUtf8(c.b);
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.caseInsensitive), c.sign == 0 ? TRUE : FALSE);
    }

    struct PrefixCase {
        std::u16string_view prefix, text;
        bool caseInsensitive;
        bool expected;
    };
    const PrefixCase prefixes[] = {
        {u"\\Sys", u"\\SystemRoot", false, true},  {u"\\sys", u"\\SystemRoot", false, false},
        {u"\\sys", u"\\SystemRoot", true, true},   {u"\\SystemRootX", u"\\SystemRoot", true, false},
        {u"", u"x", false, true},
    };
    for (const PrefixCase& c : prefixes) {
        const UNICODE_STRING p = Counted(c.prefix);
        const UNICODE_STRING t = Counted(c.text);
        EXPECT_EQ(RtlPrefixUnicodeString(&p, &t, c.caseInsensitive) != FALSE, c.expected) << platform::ToUtf8(c.prefix);
    }
}

TEST(RtlUpcase, MapsSmallLettersAndLeavesTheRest) {
    const std::pair<WCHAR, WCHAR> cases[] = {
        {u'a', u'A'},      {u'z', u'Z'},      {u'{', u'{'},      {u'A', u'A'},      {0x00E9, 0x00C9},
        {0x00F7, 0x00F7},  {0x00FF, 0x0178},  {0x0101, 0x0100},  {0x017A, 0x0179},  {0x0131, 0x0131},
        {0x03C2, 0x03A3},  {0x03AC, 0x0386},  {0x0430, 0x0410},  {0x0451, 0x0401},  {0xFF41, 0xFF21},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(RtlUpcaseUnicodeChar(in), out) << std::hex << int(in);
}

TEST(RtlIntegerParsing, BasesSignsPrefixesAndStops) {
    struct Case {
        const char* text;
        ULONG base;
        NTSTATUS status;
        ULONG value;
    };
    const Case cases[] = {
        {"123", 10, STATUS_SUCCESS, 123},
        {"  -10", 10, STATUS_SUCCESS, 0xFFFFFFF6},
        {"+7", 0, STATUS_SUCCESS, 7},
        {"0x1F", 0, STATUS_SUCCESS, 31},
        {"0X1f", 0, STATUS_SUCCESS, 31},
        {"0o17", 0, STATUS_SUCCESS, 15},
        {"0b101", 0, STATUS_SUCCESS, 5},
        {"017", 0, STATUS_SUCCESS, 17},  // no octal by leading zero
        {"1F", 16, STATUS_SUCCESS, 31},
        {"0x1F", 16, STATUS_SUCCESS, 0},  // a prefix only counts with base 0
        {"777", 8, STATUS_SUCCESS, 511},
        {"129", 8, STATUS_SUCCESS, 10},
        {"101", 2, STATUS_SUCCESS, 5},
        {"12abc", 10, STATUS_SUCCESS, 12},
        {"", 10, STATUS_SUCCESS, 0},
        {"4294967295", 10, STATUS_SUCCESS, 0xFFFFFFFF},
        {"4294967296", 10, STATUS_SUCCESS, 0},
        {"10", 3, STATUS_INVALID_PARAMETER, 0xAAAA},
        {"10", 36, STATUS_INVALID_PARAMETER, 0xAAAA},
    };
    for (const Case& c : cases) {
        ULONG fromChars = 0xAAAA;
        EXPECT_EQ(RtlCharToInteger(c.text, c.base, &fromChars), c.status) << c.text;
        EXPECT_EQ(fromChars, c.value) << c.text;

        const std::u16string wide = platform::FromUtf8(c.text);
        const UNICODE_STRING counted = Counted(wide);
        ULONG fromUnicode = 0xAAAA;
        EXPECT_EQ(RtlUnicodeStringToInteger(&counted, c.base, &fromUnicode), c.status) << c.text;
        EXPECT_EQ(fromUnicode, c.value) << c.text;
    }
}

TEST(RtlIntegerParsing, ReadsOnlyTheCountedCharacters) {
    UNICODE_STRING s = Counted(u"123456");
    s.Length = 6;
    ULONG value = 0;
    ASSERT_EQ(RtlUnicodeStringToInteger(&s, 10, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 123u);
}

TEST(RtlIntegerToUnicodeString, DigitsAndBufferLimits) {
    struct Case {
        ULONG value, base;
        USHORT maximumBytes;
        NTSTATUS status;
        std::u16string_view text;
    };
    const Case cases[] = {
        {1234, 10, 20, STATUS_SUCCESS, u"1234"},
        {255, 16, 20, STATUS_SUCCESS, u"FF"},
        {5, 2, 20, STATUS_SUCCESS, u"101"},
        {8, 8, 20, STATUS_SUCCESS, u"10"},
        {0, 0, 20, STATUS_SUCCESS, u"0"},
        {0xFFFFFFFF, 10, 22, STATUS_SUCCESS, u"4294967295"},  // exactly digits + terminator
        {0xFFFFFFFF, 10, 20, STATUS_BUFFER_OVERFLOW, u""},
        {7, 7, 20, STATUS_INVALID_PARAMETER, u""},
    };
    for (const Case& c : cases) {
        Buffer b(u"", c.maximumBytes);
        EXPECT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &b.string), c.status) << c.value;
        EXPECT_EQ(b.Text(), c.text);
        EXPECT_TRUE(b.GuardIntact());
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(b.storage[c.text.size()], 0);
        }
    }
}

TEST(RtlAnsiConversion, CodePage1252BothWays) {
    char ansiText[] = "Caf\xE9 \x80\x81";
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, ansiText);
    Buffer wide(u"", 40);
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&wide.string, &ansi, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(wide.Text(), u"Caf\u00e9 \u20ac\u0081");

    std::array<char, 16> back{};
    ANSI_STRING narrow{0, static_cast<USHORT>(back.size()), back.data()};
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&narrow, &wide.string, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(platform::AnsiView(&narrow), std::string_view(ansiText));

    const UNICODE_STRING unmappable = Counted(u"x\u4e2d");
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&narrow, &unmappable, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(platform::AnsiView(&narrow), "x?");
}

TEST(RtlAnsiConversion, TooSmallDestinations) {
    char text[] = "abcd";
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, text);
    Buffer exact(u"zz", 10);  // 4 characters and a terminator
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&exact.string, &ansi, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(exact.Text(), u"abcd");
    Buffer small(u"zz", 8);
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&small.string, &ansi, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(small.Text(), u"zz") << "nothing is written on overflow";
    EXPECT_TRUE(small.GuardIntact());

    // Unicode to ANSI converts what fits and says so.
    const UNICODE_STRING source = Counted(u"abcdef");
    std::array<char, 8> storage{};
    storage.fill('#');
    ANSI_STRING narrow{0, 4, storage.data()};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&narrow, &source, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(platform::AnsiView(&narrow), "abc");
    EXPECT_EQ(storage[3], '\0');
    EXPECT_EQ(storage[4], '#');
    ANSI_STRING none{0, 0, storage.data()};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&none, &source, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(storage[0], 'a');
}

TEST(RtlAnsiConversion, AllocatingFormsUseTheTaggedPoolAndFreeIt) {
    char text[] = "Hello";
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, text);
    UNICODE_STRING wide{};
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(platform::UnicodeView(&wide), u"Hello");
    EXPECT_EQ(wide.MaximumLength, 12);
    EXPECT_EQ(wide.Buffer[5], 0);
    EXPECT_EQ(StubPoolTagOf(wide.Buffer), RTL_STRING_POOL_TAG);

    ANSI_STRING back{};
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&back, &wide, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(platform::AnsiView(&back), "Hello");
    EXPECT_EQ(back.MaximumLength, 6);
    EXPECT_EQ(back.Buffer[5], '\0');
    EXPECT_EQ(StubPoolTagOf(back.Buffer), RTL_STRING_POOL_TAG);

    RtlFreeUnicodeString(&wide);
    RtlFreeAnsiString(&back);
    EXPECT_EQ(wide.Buffer, nullptr);
    EXPECT_EQ(wide.Length, 0);
    EXPECT_EQ(back.Buffer, nullptr);
    EXPECT_EQ(back.MaximumLength, 0);
}

TEST(Utf, ConversionsBothWays) {
    struct Case {
        std::u16string_view wide;
        std::string_view utf8;
    };
    const Case roundTrips[] = {
        {u"", ""},
        {u"abc", "abc"},
        {u"caf\u00e9", "caf\xC3\xA9"},
        {u"\u20ac", "\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : roundTrips) {
        EXPECT_EQ(platform::ToUtf8(c.wide), c.utf8);
        EXPECT_EQ(platform::FromUtf8(c.utf8), c.wide);
        std::u16string strict;
        EXPECT_TRUE(platform::TryFromUtf8(c.utf8, strict));
        EXPECT_EQ(strict, c.wide);
    }

    const std::u16string loneHigh = {u'a', static_cast<char16_t>(0xD800), u'b'};
    EXPECT_EQ(platform::ToUtf8(loneHigh), "a\xEF\xBF\xBD" "b");
    EXPECT_FALSE(platform::IsWellFormedUtf16(loneHigh));
    EXPECT_TRUE(platform::IsWellFormedUtf16(u"\U0001F600"));

    const std::string_view malformed[] = {"\xC0\x80", "\xE2\x82", "\xED\xA0\x80", "\xFF", "\xF4\x90\x80\x80"};
    for (std::string_view bad : malformed) {
        std::u16string out;
        EXPECT_FALSE(platform::TryFromUtf8(bad, out)) << testing::PrintToString(bad);
        EXPECT_NE(platform::FromUtf8(bad).find(u'\uFFFD'), std::u16string::npos);
    }
}

TEST(Utf, LengthsAndCaseInsensitiveHelpers) {
    EXPECT_EQ(platform::WideLength(u"abc"), 3u);
    EXPECT_EQ(platform::WideLength(u"abc", 2), 2u);
    EXPECT_EQ(platform::WideLength(u"", 5), 0u);
    EXPECT_TRUE(platform::EqualsIgnoreCase(u"System32", u"SYSTEM32"));
    EXPECT_FALSE(platform::EqualsIgnoreCase(u"System32", u"System3"));
    EXPECT_LT(platform::CompareIgnoreCase(u"alpha", u"BETA"), 0);
    EXPECT_EQ(platform::Upcase(u"Config\u00e9"), u"CONFIG\u00c9");
}

}  // namespace
