// The formatter behind DbgPrint: printf conversions plus the kernel's wide and counted-string
// forms. Output goes into a growing string, so no message is ever cut or overrun.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/nt/rtl.h"

namespace platform {
namespace {

enum class Size { Default, Char, Short, Long32, Long64, Pointer, Wide, LongDouble };

struct Spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    int width = 0;
    bool hasPrecision = false;
    int precision = 0;
    Size size = Size::Default;
};

void Pad(std::string& out, int count, char fill) {
    if (count > 0) out.append(static_cast<std::size_t>(count), fill);
}

// Characters, not bytes, decide the padding of UTF-8 text.
int CharacterCount(std::string_view text) {
    int n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

void EmitPadded(std::string& out, const Spec& spec, std::string_view text) {
    const int padding = spec.width - CharacterCount(text);
    if (!spec.left) Pad(out, padding, ' ');
    out.append(text);
    if (spec.left) Pad(out, padding, ' ');
}

void EmitInteger(std::string& out, const Spec& spec, bool negative, ULONGLONG magnitude, unsigned base, bool upper,
                 bool isSigned) {
    const char* digitChars = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string digits;
    for (ULONGLONG v = magnitude; v != 0; v /= base) digits.insert(digits.begin(), digitChars[v % base]);
    if (magnitude == 0 && !(spec.hasPrecision && spec.precision == 0)) digits = "0";
    if (spec.hasPrecision && static_cast<int>(digits.size()) < spec.precision) {
        digits.insert(0, static_cast<std::size_t>(spec.precision) - digits.size(), '0');
    }
    std::string prefix;
    if (isSigned) {
        if (negative) {
            prefix = "-";
        } else if (spec.plus) {
            prefix = "+";
        } else if (spec.space) {
            prefix = " ";
        }
    }
    if (spec.alternate && base == 8 && (digits.empty() || digits[0] != '0')) digits.insert(0, "0");
    if (spec.alternate && base == 16 && magnitude != 0) prefix += upper ? "0X" : "0x";
    const int length = static_cast<int>(prefix.size() + digits.size());
    if (spec.zero && !spec.left && !spec.hasPrecision) {
        out += prefix;
        Pad(out, spec.width - length, '0');
        out += digits;
        return;
    }
    if (!spec.left) Pad(out, spec.width - length, ' ');
    out += prefix;
    out += digits;
    if (spec.left) Pad(out, spec.width - length, ' ');
}

LONGLONG ReadSigned(va_list& args, Size size) {
    switch (size) {
        case Size::Char: return static_cast<signed char>(va_arg(args, int));
        case Size::Short: return static_cast<SHORT>(va_arg(args, int));
        case Size::Long64:
        case Size::LongDouble: return va_arg(args, long long);
        case Size::Pointer: return va_arg(args, std::intptr_t);
        default: return va_arg(args, int);  // int and the kernel's 32-bit long
    }
}

ULONGLONG ReadUnsigned(va_list& args, Size size) {
    switch (size) {
        case Size::Char: return static_cast<UCHAR>(va_arg(args, unsigned));
        case Size::Short: return static_cast<USHORT>(va_arg(args, unsigned));
        case Size::Long64:
        case Size::LongDouble: return va_arg(args, unsigned long long);
        case Size::Pointer: return va_arg(args, std::uintptr_t);
        default: return va_arg(args, unsigned);
    }
}

void EmitNarrow(std::string& out, const Spec& spec, const char* text, std::size_t length) {
    const std::size_t limit = spec.hasPrecision ? static_cast<std::size_t>(spec.precision) : length;
    const std::string_view view(text, std::min(length, limit));
    const int padding = spec.width - static_cast<int>(view.size());
    if (!spec.left) Pad(out, padding, ' ');
    out.append(view);
    if (spec.left) Pad(out, padding, ' ');
}

void EmitNarrowString(std::string& out, const Spec& spec, const char* text) {
    if (text == nullptr) text = "(null)";
    const std::size_t length =
        spec.hasPrecision ? strnlen(text, static_cast<std::size_t>(spec.precision)) : std::strlen(text);
    EmitNarrow(out, spec, text, length);
}

void EmitWide(std::string& out, const Spec& spec, std::u16string_view text) {
    if (spec.hasPrecision) text = text.substr(0, static_cast<std::size_t>(spec.precision));
    EmitPadded(out, spec, ToUtf8(text));
}

void EmitFloat(std::string& out, const Spec& spec, char conversion, va_list& args) {
    std::string format = "%";
    if (spec.left) format += '-';
    if (spec.plus) format += '+';
    if (spec.space) format += ' ';
    if (spec.alternate) format += '#';
    if (spec.zero) format += '0';
    if (spec.width > 0) format += std::to_string(spec.width);
    if (spec.hasPrecision) format += '.' + std::to_string(spec.precision);
    const bool isLong = spec.size == Size::LongDouble;
    if (isLong) format += 'L';
    format += conversion;
    const long double value = isLong ? va_arg(args, long double) : va_arg(args, double);
    const auto print = [&](char* buffer, std::size_t size) {
        return isLong ? std::snprintf(buffer, size, format.c_str(), value)
                      : std::snprintf(buffer, size, format.c_str(), static_cast<double>(value));
    };
    const int needed = print(nullptr, 0);
    if (needed <= 0) return;
    std::string text(static_cast<std::size_t>(needed) + 1, '\0');
    print(text.data(), text.size());
    text.resize(static_cast<std::size_t>(needed));
    out += text;
}

// Reads a run of decimal digits, clamped so that a silly width cannot exhaust memory.
int ReadNumber(const char*& p) {
    int value = 0;
    while (*p >= '0' && *p <= '9') {
        value = std::min(value * 10 + (*p - '0'), kMaxDebugField);
        ++p;
    }
    return value;
}

void ReadSize(const char*& p, Spec& spec) {
    switch (*p) {
        case 'h':
            spec.size = p[1] == 'h' ? Size::Char : Size::Short;
            p += p[1] == 'h' ? 2 : 1;
            return;
        case 'l':
            spec.size = p[1] == 'l' ? Size::Long64 : Size::Long32;
            p += p[1] == 'l' ? 2 : 1;
            return;
        case 'I':
            if (p[1] == '6' && p[2] == '4') {
                spec.size = Size::Long64, p += 3;
            } else if (p[1] == '3' && p[2] == '2') {
                spec.size = Size::Long32, p += 3;
            } else {
                spec.size = Size::Pointer, ++p;
            }
            return;
        case 'w': spec.size = Size::Wide, ++p; return;
        case 'L': spec.size = Size::LongDouble, ++p; return;
        case 'q':
        case 'j': spec.size = Size::Long64, ++p; return;
        case 'z':
        case 't': spec.size = Size::Pointer, ++p; return;
        default: return;
    }
}

}  // namespace

std::string FormatDebugString(const char* format, va_list argsIn) {
    std::string out;
    if (format == nullptr) return out;
    va_list args;
    va_copy(args, argsIn);
    const char* p = format;
    while (*p != '\0') {
        if (*p != '%') {
            const char* next = std::strchr(p, '%');
            const std::size_t run = next != nullptr ? static_cast<std::size_t>(next - p) : std::strlen(p);
            out.append(p, run);
            p += run;
            continue;
        }
        const char* start = p++;
        Spec spec;
        for (bool more = true; more;) {
            switch (*p) {
                case '-': spec.left = true, ++p; break;
                case '+': spec.plus = true, ++p; break;
                case ' ': spec.space = true, ++p; break;
                case '#': spec.alternate = true, ++p; break;
                case '0': spec.zero = true, ++p; break;
                default: more = false;
            }
        }
        if (*p == '*') {
            ++p;
            const LONGLONG width = va_arg(args, int);
            if (width < 0) spec.left = true;
            spec.width = static_cast<int>(std::min<LONGLONG>(width < 0 ? -width : width, kMaxDebugField));
        } else {
            spec.width = ReadNumber(p);
        }
        if (*p == '.') {
            ++p;
            spec.hasPrecision = true;
            if (*p == '*') {
                ++p;
                const int precision = va_arg(args, int);
                spec.hasPrecision = precision >= 0;
                spec.precision = std::min(precision, kMaxDebugField);
            } else {
                spec.precision = ReadNumber(p);
            }
        }
        ReadSize(p, spec);
        const char conversion = *p;
        if (conversion == '\0') {
            out.append(start);  // a conversion cut off by the end of the format
            break;
        }
        ++p;
        const bool wide = spec.size == Size::Wide || spec.size == Size::Long32;
        switch (conversion) {
            case 'd':
            case 'i': {
                const LONGLONG value = ReadSigned(args, spec.size);
                const ULONGLONG magnitude = value < 0 ? 0 - static_cast<ULONGLONG>(value) : static_cast<ULONGLONG>(value);
                EmitInteger(out, spec, value < 0, magnitude, 10, false, true);
                break;
            }
            case 'u': EmitInteger(out, spec, false, ReadUnsigned(args, spec.size), 10, false, false); break;
            case 'o': EmitInteger(out, spec, false, ReadUnsigned(args, spec.size), 8, false, false); break;
            case 'x': EmitInteger(out, spec, false, ReadUnsigned(args, spec.size), 16, false, false); break;
            case 'X': EmitInteger(out, spec, false, ReadUnsigned(args, spec.size), 16, true, false); break;
            case 'p': {
                Spec pointer = spec;
                pointer.alternate = false;
                pointer.hasPrecision = true;
                pointer.precision = std::max(spec.precision, static_cast<int>(2 * sizeof(void*)));
                EmitInteger(out, pointer, false, reinterpret_cast<std::uintptr_t>(va_arg(args, void*)), 16, true,
                            false);
                break;
            }
            case 'c':
            case 'C': {
                const int value = va_arg(args, int);
                const bool wideChar = conversion == 'C' ? spec.size != Size::Short : wide;
                if (wideChar) {
                    const char16_t unit = static_cast<char16_t>(value);
                    EmitPadded(out, spec, ToUtf8(std::u16string_view(&unit, 1)));
                } else {
                    const char c = static_cast<char>(value);
                    Spec whole = spec;
                    whole.hasPrecision = false;
                    EmitNarrow(out, whole, &c, 1);
                }
                break;
            }
            case 's':
            case 'S': {
                const bool wideString = conversion == 'S' ? spec.size != Size::Short : wide;
                if (wideString) {
                    const auto* text = va_arg(args, const char16_t*);
                    if (text == nullptr) {
                        EmitNarrowString(out, spec, nullptr);
                    } else {
                        const std::size_t units = spec.hasPrecision
                                                      ? WideLength(text, static_cast<std::size_t>(spec.precision))
                                                      : WideLength(text);
                        EmitWide(out, spec, std::u16string_view(text, units));
                    }
                } else {
                    EmitNarrowString(out, spec, va_arg(args, const char*));
                }
                break;
            }
            case 'Z': {
                if (spec.size == Size::Wide) {
                    const auto* text = va_arg(args, const UNICODE_STRING*);
                    if (text == nullptr || text->Buffer == nullptr) {
                        EmitNarrowString(out, spec, nullptr);
                    } else {
                        EmitWide(out, spec, UnicodeView(text));
                    }
                } else {
                    const auto* text = va_arg(args, const ANSI_STRING*);
                    if (text == nullptr || text->Buffer == nullptr) {
                        EmitNarrowString(out, spec, nullptr);
                    } else {
                        EmitNarrow(out, spec, text->Buffer, text->Length);
                    }
                }
                break;
            }
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'a':
            case 'A': EmitFloat(out, spec, conversion, args); break;
            case 'n': (void)va_arg(args, void*); break;  // never written through: a debug print stores nothing
            case '%': out += '%'; break;
            default: out.append(start, p); break;
        }
    }
    va_end(args);
    return out;
}

}  // namespace platform
