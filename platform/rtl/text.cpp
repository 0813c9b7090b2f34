// UTF-16 helpers of the platform and the kernel's upper-case mapping.
#include <algorithm>

#include "platform/nt/rtl.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
    } else {
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
}

// Decodes one UTF-8 sequence at text[i]; answers the code point and advances i, or answers
// nothing (advancing i past the first byte) for a malformed, overlong or surrogate sequence.
bool DecodeUtf8(std::string_view text, std::size_t& i, char32_t& cp) {
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead < 0x80) {
        cp = lead;
        return true;
    }
    int extra = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, minimum = 0x10000;
    } else {
        return false;
    }
    std::size_t k = i;
    for (int n = 0; n < extra; ++n, ++k) {
        if (k >= text.size() || (static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (static_cast<unsigned char>(text[k]) & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i = k;
    return true;
}

// Blocks where capitals and small letters alternate code point by code point.
bool InPairedRange(char16_t c, char16_t first, char16_t last) { return c >= first && c <= last; }

}  // namespace

WCHAR RtlUpcaseUnicodeChar(WCHAR c) {
    if (c < u'a') return c;
    if (c <= u'z') return static_cast<WCHAR>(c - 0x20);
    if (c < 0xE0) return c;
    if (c <= 0xFE) return c == 0xF7 ? c : static_cast<WCHAR>(c - 0x20);
    if (c == 0xFF) return 0x0178;
    if (c < 0x0180) {
        // Latin Extended-A. Dotless i and long s are left alone so that no non-ASCII letter
        // ever matches an ASCII one.
        const bool evenCapital = InPairedRange(c, 0x0100, 0x012F) || InPairedRange(c, 0x0132, 0x0137) ||
                                 InPairedRange(c, 0x014A, 0x0177);
        const bool oddCapital = InPairedRange(c, 0x0139, 0x0148) || InPairedRange(c, 0x0179, 0x017E);
        if (evenCapital && (c & 1) != 0) return static_cast<WCHAR>(c - 1);
        if (oddCapital && (c & 1) == 0) return static_cast<WCHAR>(c - 1);
        return c;
    }
    if (c >= 0x0370 && c < 0x0400) {  // Greek
        if (c == 0x03AC) return 0x0386;
        if (c >= 0x03AD && c <= 0x03AF) return static_cast<WCHAR>(c - 0x25);
        if (c == 0x03C2) return 0x03A3;
        if ((c >= 0x03B1 && c <= 0x03C1) || (c >= 0x03C3 && c <= 0x03CB)) return static_cast<WCHAR>(c - 0x20);
        if (c == 0x03CC) return 0x038C;
        if (c == 0x03CD || c == 0x03CE) return static_cast<WCHAR>(c - 0x3F);
        return c;
    }
    if (c >= 0x0400 && c < 0x0530) {  // Cyrillic
        if (c >= 0x0430 && c <= 0x044F) return static_cast<WCHAR>(c - 0x20);
        if (c >= 0x0450 && c <= 0x045F) return static_cast<WCHAR>(c - 0x50);
        const bool evenCapital = InPairedRange(c, 0x0460, 0x0481) || InPairedRange(c, 0x048A, 0x04BF) ||
                                 InPairedRange(c, 0x04D0, 0x052F);
        if (evenCapital && (c & 1) != 0) return static_cast<WCHAR>(c - 1);
        if (InPairedRange(c, 0x04C1, 0x04CE) && (c & 1) == 0) return static_cast<WCHAR>(c - 1);
        return c;
    }
    if (c >= 0x0561 && c <= 0x0586) return static_cast<WCHAR>(c - 0x30);  // Armenian
    if ((InPairedRange(c, 0x1E00, 0x1E95) || InPairedRange(c, 0x1EA0, 0x1EFF)) && (c & 1) != 0) {
        return static_cast<WCHAR>(c - 1);  // Latin Extended Additional
    }
    if (c >= 0x2170 && c <= 0x217F) return static_cast<WCHAR>(c - 0x10);  // small Roman numerals
    if (c >= 0x24D0 && c <= 0x24E9) return static_cast<WCHAR>(c - 0x1A);  // circled small letters
    if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<WCHAR>(c - 0x20);  // full-width letters
    return c;
}

SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length) {
    const auto* a = static_cast<const UCHAR*>(Source1);
    const auto* b = static_cast<const UCHAR*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i]) ++i;
    return i;
}

namespace platform {

std::size_t WideLength(const char16_t* text) {
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

std::size_t WideLength(const char16_t* text, std::size_t maxUnits) {
    std::size_t n = 0;
    while (n < maxUnits && text[n] != 0) ++n;
    return n;
}

std::u16string_view UnicodeView(const UNICODE_STRING* text) {
    if (text == nullptr || text->Buffer == nullptr) return {};
    return {text->Buffer, text->Length / sizeof(WCHAR)};
}

std::string_view AnsiView(const ANSI_STRING* text) {
    if (text == nullptr || text->Buffer == nullptr) return {};
    return {text->Buffer, text->Length};
}

std::string ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, c);
        }
    }
    return out;
}

std::u16string FromUtf8(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        AppendUtf16(out, DecodeUtf8(text, i, cp) ? cp : kReplacement);
    }
    return out;
}

bool TryFromUtf8(std::string_view text, std::u16string& out) {
    out.clear();
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        if (!DecodeUtf8(text, i, cp)) return false;
        AppendUtf16(out, cp);
    }
    return true;
}

bool IsWellFormedUtf16(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (IsHighSurrogate(text[i])) {
            if (i + 1 >= text.size() || !IsLowSurrogate(text[i + 1])) return false;
            ++i;
        } else if (IsLowSurrogate(text[i])) {
            return false;
        }
    }
    return true;
}

int CompareIgnoreCase(std::u16string_view a, std::u16string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const WCHAR x = RtlUpcaseUnicodeChar(a[i]);
        const WCHAR y = RtlUpcaseUnicodeChar(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && CompareIgnoreCase(a, b) == 0;
}

std::u16string Upcase(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) c = RtlUpcaseUnicodeChar(c);
    return out;
}

}  // namespace platform
