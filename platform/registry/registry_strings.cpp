#include "platform/registry/registry_strings.h"

namespace platform {
namespace {

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

}  // namespace

char16_t FoldRegistryChar(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
    if (c == 0xFF) return 0x178;
    return c;
}

std::u16string FoldRegistryName(std::u16string_view name) {
    std::u16string folded(name);
    for (char16_t& c : folded) c = FoldRegistryChar(c);
    return folded;
}

bool RegistryNamesEqual(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldRegistryChar(a[i]) != FoldRegistryChar(b[i])) return false;
    }
    return true;
}

bool IsPrintableRegistryName(std::u16string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char16_t c = name[i];
        if (c < 0x20 || c == 0x7F) return false;
        if (IsHighSurrogate(c)) {
            if (i + 1 == name.size() || !IsLowSurrogate(name[i + 1])) return false;
            ++i;
        } else if (IsLowSurrogate(c)) {
            return false;
        }
    }
    return true;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (IsHighSurrogate(cp) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view text, bool allowLoneSurrogates) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::size_t extra;
        char32_t cp;
        char32_t minimum;
        if (b0 < 0x80) {
            extra = 0, cp = b0, minimum = 0;
        } else if ((b0 & 0xE0) == 0xC0) {
            extra = 1, cp = b0 & 0x1F, minimum = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            extra = 2, cp = b0 & 0x0F, minimum = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            extra = 3, cp = b0 & 0x07, minimum = 0x10000;
        } else {
            return std::nullopt;
        }
        if (i + extra >= text.size()) return std::nullopt;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < minimum || cp > 0x10FFFF) return std::nullopt;
        if ((IsHighSurrogate(cp) || IsLowSurrogate(cp)) && !allowLoneSurrogates) return std::nullopt;
        AppendUtf16(out, cp);
        i += extra + 1;
    }
    return out;
}

std::vector<std::uint8_t> StringDataToText8(const std::vector<std::uint8_t>& utf16le) {
    const std::u16string units = Utf16FromLeBytes(utf16le);
    const std::string text = Utf16ToUtf8(units);
    std::vector<std::uint8_t> out(text.begin(), text.end());
    if (utf16le.size() % 2 != 0) {
        out.push_back(0xFF);
        out.push_back(utf16le.back());
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> Text8ToStringData(const std::vector<std::uint8_t>& text8) {
    std::size_t textSize = text8.size();
    std::optional<std::uint8_t> oddByte;
    if (textSize >= 2 && text8[textSize - 2] == 0xFF) {
        oddByte = text8[textSize - 1];
        textSize -= 2;
    }
    const std::string_view text(reinterpret_cast<const char*>(text8.data()), textSize);
    const auto units = Utf8ToUtf16(text, /*allowLoneSurrogates=*/true);
    if (!units) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(units->size() * 2 + 1);
    for (char16_t c : *units) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    if (oddByte) out.push_back(*oddByte);
    return out;
}

std::vector<std::uint8_t> StringToRegSz(std::string_view utf8) {
    std::u16string units = Utf8ToUtf16(utf8, true).value_or(std::u16string());
    units.push_back(0);
    std::vector<std::uint8_t> out;
    for (char16_t c : units) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return out;
}

std::vector<std::uint8_t> StringsToRegMultiSz(const std::vector<std::string>& utf8) {
    std::vector<std::uint8_t> out;
    for (const std::string& s : utf8) {
        const auto one = StringToRegSz(s);
        out.insert(out.end(), one.begin(), one.end());
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::u16string Utf16FromLeBytes(const std::vector<std::uint8_t>& data) {
    std::u16string units(data.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    return units;
}

}  // namespace platform
