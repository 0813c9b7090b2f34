// The registry's file: the REGEDIT4 export format.
//
//   REGEDIT4
//
//   [HKEY_LOCAL_MACHINE\System\CurrentControlSet\Control\Brenmoor\Monitor]
//   "IopId"=dword:00000011
//   "Name"="C:\\path with a \"quote\""
//   @="the key's default value"
//   "ClientList"=hex:10,11,12
//   "ImagePath"=hex(2):25,53,79,73,74,65,6d,52,6f,6f,74,25,00
//   "Long"=hex:00,01,02,...,15,<backslash>
//     16,17,18
//
// Writing: a header line per key (the roots only when they hold values), keys depth first in
// name order, each key's values in their order, a blank line after each key, CRLF line ends.
// REG_SZ is a quoted string when its data is plain text with one terminator; REG_DWORD of four
// bytes is dword:; REG_BINARY is hex:; every other type, and any REG_SZ or REG_DWORD whose data
// does not have that plain form, is hex(type): with the type in hexadecimal. Hex data longer
// than a line continues on the next line after a trailing backslash, indented by two blanks, so
// that no line is longer than 80 characters.
//
// Characters: the file is UTF-8, which is what REGEDIT4's 8-bit code page becomes here; a file
// of ASCII reads the same under either. Names and quoted strings are UTF-8. The hex(1), hex(2)
// and hex(7) forms hold the strings as 8-bit text the way REGEDIT4 writes them (one byte 0 per
// terminator), the text being UTF-8 as well; string data that is not well-formed UTF-16 still
// converts exactly (see StringDataToText8), so loading a saved registry gives back the same
// bytes for every value.
//
// Reading accepts what writing produces and what a person typically writes by hand: any case in
// root names, dword:, hex; one- or two-digit hex bytes; blanks around them; comment lines
// starting with ';'; and the deletion forms [-key] and "name"=-. Anything else is an error that
// names its line, and the registry is left as it was.
#include <cstdio>
#include <string>

#include "platform/registry/registry.h"
#include "platform/registry/registry_strings.h"

namespace platform {
namespace {

constexpr std::size_t kMaxLineChars = 80;
constexpr const char* kNewline = "\r\n";

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
        if (c != prefix[i]) return false;
    }
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsStringType(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// ---- Writing --------------------------------------------------------------------------------

std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// The text of a REG_SZ that the quoted form carries exactly, or nothing.
std::optional<std::u16string> PlainText(const std::vector<std::uint8_t>& data) {
    if (data.size() < 2 || data.size() % 2 != 0) return std::nullopt;
    std::u16string units = Utf16FromLeBytes(data);
    if (units.back() != u'\0') return std::nullopt;
    units.pop_back();
    std::u16string check = units;
    for (char16_t& c : check) {
        if (c == u'\t') c = u' ';  // tabs are fine inside quotes
    }
    if (!IsPrintableRegistryName(check)) return std::nullopt;
    return units;
}

void AppendHexData(std::string& out, std::string line, const std::vector<std::uint8_t>& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char token[4] = {kHex[bytes[i] >> 4], kHex[bytes[i] & 0xF], '\0', '\0'};
        if (i + 1 < bytes.size()) token[2] = ',';
        // Room is kept for the trailing backslash of a continued line.
        if (line.size() + 3 > kMaxLineChars - 1 && line.size() > 2) {
            out += line;
            out += '\\';
            out += kNewline;
            line = "  ";
        }
        line += token;
    }
    out += line;
    out += kNewline;
}

void AppendValue(std::string& out, const RegistryValue& value) {
    std::string line = value.name.empty() ? "@" : Quote(Utf16ToUtf8(value.name));
    line += '=';
    if (value.type == REG_SZ) {
        if (const auto text = PlainText(value.data)) {
            out += line + Quote(Utf16ToUtf8(*text)) + kNewline;
            return;
        }
    }
    if (value.type == REG_DWORD && value.data.size() == 4) {
        const ULONG dword = static_cast<ULONG>(value.data[0]) | (static_cast<ULONG>(value.data[1]) << 8) |
                            (static_cast<ULONG>(value.data[2]) << 16) | (static_cast<ULONG>(value.data[3]) << 24);
        char text[32];
        std::snprintf(text, sizeof text, "dword:%08x", static_cast<unsigned>(dword));
        out += line + text + kNewline;
        return;
    }
    if (value.type == REG_BINARY) {
        AppendHexData(out, line + "hex:", value.data);
        return;
    }
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "hex(%x):", static_cast<unsigned>(value.type));
    AppendHexData(out, line + prefix, IsStringType(value.type) ? StringDataToText8(value.data) : value.data);
}

// `path` is the key's path; it grows by each subkey's name on the way down and is given back.
void AppendKey(std::string& out, const RegistryKey& key, std::string& path, bool isRoot) {
    if (key.IsVolatile()) return;
    if (!isRoot || key.ValueCount() > 0) {
        // A key whose values have not changed since the last save writes the same block again.
        if (const std::string* saved = key.SavedBlock()) {
            out += *saved;
        } else {
            std::string block = "[" + path + "]" + kNewline;
            for (std::size_t i = 0; i < key.ValueCount(); ++i) AppendValue(block, *key.ValueAt(i));
            block += kNewline;
            out += block;
            key.KeepBlock(std::move(block));
        }
    }
    const std::size_t length = path.size();
    key.ForEachSubkey([&](const RegistryKey& sub) {
        path += '\\';
        path += Utf16ToUtf8(sub.Name());
        AppendKey(out, sub, path, false);
        path.resize(length);
    });
}

// ---- Reading --------------------------------------------------------------------------------

struct ParseFailure {
    unsigned line;
    std::string message;
};

// A quoted string at the start of s: its content with the escapes undone, and where it ended.
std::optional<std::string> ParseQuoted(std::string_view s, std::size_t* end, std::string* error) {
    std::string out;
    for (std::size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            *end = i + 1;
            return out;
        }
        if (c == '\\') {
            if (i + 1 == s.size()) break;
            const char next = s[++i];
            if (next != '\\' && next != '"') {
                *error = std::string("unknown escape \\") + next + " in a quoted string";
                return std::nullopt;
            }
            out.push_back(next);
            continue;
        }
        out.push_back(c);
    }
    *error = "quoted string has no closing quote";
    return std::nullopt;
}

class Regedit4Parser {
public:
    Regedit4Parser(std::string_view text, Registry& target) : target_(target) {
        if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            lines_.push_back(line);
            start = end + 1;
        }
    }

    std::optional<ParseFailure> Run() {
        if (lines_.empty() || Trim(lines_[0]) != "REGEDIT4") {
            return ParseFailure{1, "the file does not begin with REGEDIT4"};
        }
        // Every line the writer writes ends with a line end: a last line without one is a file
        // cut short inside a key or a value, whose rest would otherwise be lost without a word.
        if (!Trim(lines_.back()).empty()) {
            return ParseFailure{static_cast<unsigned>(lines_.size()),
                                "the file ends inside a line (cut short?): its last line has no line end"};
        }
        for (index_ = 1; index_ < lines_.size(); ++index_) {
            const std::string_view line = Trim(lines_[index_]);
            std::optional<std::string> error;
            if (line.empty() || line.front() == ';') continue;
            if (line.front() == '[') {
                error = KeyLine(line);
            } else if (line.front() == '"' || line.front() == '@') {
                error = ValueLine(line);
            } else {
                error = "not a key, a value or a comment";
            }
            if (error) return ParseFailure{errorLine_ ? errorLine_ : LineNumber(), *error};
        }
        return std::nullopt;
    }

private:
    unsigned LineNumber() const { return static_cast<unsigned>(index_ + 1); }

    std::optional<std::string> KeyLine(std::string_view line) {
        if (line.back() != ']' || line.size() < 3) return "a key line must end with ]";
        std::string_view inner = line.substr(1, line.size() - 2);
        const bool remove = inner.front() == '-';
        if (remove) inner.remove_prefix(1);
        const std::size_t slash = inner.find('\\');
        const std::string_view root = inner.substr(0, slash);
        std::string path;
        if (StartsWithNoCase(root, "hkey_local_machine") && root.size() == 18) {
            path = "\\Registry\\Machine";
        } else if (StartsWithNoCase(root, "hkey_users") && root.size() == 10) {
            path = "\\Registry\\User";
        } else {
            return "unknown root key '" + std::string(root) + "'";
        }
        if (slash != std::string_view::npos) path += inner.substr(slash);
        const auto widePath = Utf8ToUtf16(path);
        if (!widePath) return "the key name is not valid UTF-8";

        current_.reset();
        if (remove) {
            if (slash == std::string_view::npos) return "a root key cannot be deleted";
            KeyRef key;
            if (NT_SUCCESS(target_.OpenKey(nullptr, *widePath, &key))) {
                target_.DeleteKeyTree(path);
            }
            return std::nullopt;
        }
        const NTSTATUS status = target_.CreateKeyPath(*widePath, REG_OPTION_NON_VOLATILE, &current_);
        if (!NT_SUCCESS(status)) return "invalid key name";
        return std::nullopt;
    }

    std::optional<std::string> ValueLine(std::string_view line) {
        if (!current_) return "a value must follow a key line";
        std::u16string name;
        std::size_t pos = 1;
        if (line.front() == '"') {
            std::string error;
            const auto utf8 = ParseQuoted(line, &pos, &error);
            if (!utf8) return error;
            const auto wide = Utf8ToUtf16(*utf8);
            if (!wide) return "the value name is not valid UTF-8";
            if (wide->empty()) return "an empty value name is written @";
            name = *wide;
        }
        std::string_view rest = Trim(line.substr(pos));
        if (rest.empty() || rest.front() != '=') return "expected = after the value name";
        rest = Trim(rest.substr(1));

        ULONG type = REG_NONE;
        std::vector<std::uint8_t> data;
        if (rest == "-") {
            target_.DeleteValue(current_, name);
            return std::nullopt;
        }
        if (!rest.empty() && rest.front() == '"') {
            std::size_t end = 0;
            std::string error;
            const auto utf8 = ParseQuoted(rest, &end, &error);
            if (!utf8) return error;
            if (!Trim(rest.substr(end)).empty()) return "unexpected text after the quoted string";
            const auto wide = Utf8ToUtf16(*utf8);
            if (!wide) return "the string is not valid UTF-8";
            type = REG_SZ;
            for (char16_t c : *wide) {
                data.push_back(static_cast<std::uint8_t>(c & 0xFF));
                data.push_back(static_cast<std::uint8_t>(c >> 8));
            }
            data.push_back(0);
            data.push_back(0);
        } else if (StartsWithNoCase(rest, "dword:")) {
            const std::string_view digits = rest.substr(6);
            if (digits.empty() || digits.size() > 8) return "dword: needs one to eight hex digits";
            ULONG dword = 0;
            for (char c : digits) {
                const int d = HexDigit(c);
                if (d < 0) return "dword: needs one to eight hex digits";
                dword = (dword << 4) | static_cast<ULONG>(d);
            }
            type = REG_DWORD;
            for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(dword >> (8 * i)));
        } else if (StartsWithNoCase(rest, "hex")) {
            if (auto error = HexValue(rest.substr(3), &type, &data)) return error;
        } else {
            return "unrecognised value data";
        }
        if (!NT_SUCCESS(target_.SetValue(current_, name, type, data.data(), data.size()))) {
            return "invalid value name";
        }
        return std::nullopt;
    }

    // After "hex": an optional (type), a colon, and comma-separated bytes, perhaps continued
    // over several lines.
    std::optional<std::string> HexValue(std::string_view rest, ULONG* type, std::vector<std::uint8_t>* data) {
        *type = REG_BINARY;
        if (!rest.empty() && rest.front() == '(') {
            const std::size_t close = rest.find(')');
            if (close == std::string_view::npos || close == 1 || close > 9) return "hex(type) needs a hex type";
            ULONG t = 0;
            for (char c : rest.substr(1, close - 1)) {
                const int d = HexDigit(c);
                if (d < 0) return "hex(type) needs a hex type";
                t = (t << 4) | static_cast<ULONG>(d);
            }
            *type = t;
            rest.remove_prefix(close + 1);
        }
        if (rest.empty() || rest.front() != ':') return "expected : after hex";
        rest.remove_prefix(1);

        const std::size_t firstIndex = index_;
        bool expectMore = false;  // the previous byte ended with a comma
        std::vector<std::uint8_t> bytes;
        while (true) {
            std::string_view segment = Trim(rest);
            const bool continued = !segment.empty() && segment.back() == '\\';
            if (continued) segment = Trim(segment.substr(0, segment.size() - 1));
            std::size_t pos = 0;
            while (pos < segment.size()) {
                std::size_t comma = segment.find(',', pos);
                const bool hasComma = comma != std::string_view::npos;
                if (!hasComma) comma = segment.size();
                const std::string_view token = Trim(segment.substr(pos, comma - pos));
                if (token.empty() || token.size() > 2 || HexDigit(token[0]) < 0 ||
                    (token.size() == 2 && HexDigit(token[1]) < 0)) {
                    errorLine_ = LineNumber();
                    return "bad hex byte '" + std::string(token) + "'";
                }
                int byte = HexDigit(token[0]);
                if (token.size() == 2) byte = byte * 16 + HexDigit(token[1]);
                bytes.push_back(static_cast<std::uint8_t>(byte));
                expectMore = hasComma;
                pos = hasComma ? comma + 1 : segment.size();
            }
            if (!continued) break;
            if (!segment.empty() && !expectMore) {
                errorLine_ = LineNumber();
                return "a continued hex line must end with a comma before the backslash";
            }
            const bool atEnd = index_ + 1 >= lines_.size() ||
                               (index_ + 2 == lines_.size() && Trim(lines_[index_ + 1]).empty());
            if (atEnd) {
                errorLine_ = LineNumber();
                return "the file ends inside a continued value";
            }
            if (Trim(lines_[index_ + 1]).empty()) {
                errorLine_ = LineNumber();
                return "a continued value is followed by a blank line";
            }
            rest = lines_[++index_];
        }
        if (IsStringType(*type)) {
            const auto stringData = Text8ToStringData(bytes);
            if (!stringData) {
                errorLine_ = static_cast<unsigned>(firstIndex + 1);
                return "string data is not valid UTF-8";
            }
            *data = *stringData;
        } else {
            *data = std::move(bytes);
        }
        return std::nullopt;
    }

    Registry& target_;
    std::vector<std::string_view> lines_;
    std::size_t index_ = 0;
    unsigned errorLine_ = 0;
    KeyRef current_;
};

}  // namespace

std::string Registry::SaveText() const {
    std::string out = std::string("REGEDIT4") + kNewline + kNewline;
    const KeyRef machine = root_->FindSubkey(u"MACHINE");
    const KeyRef user = root_->FindSubkey(u"USER");
    std::string path = "HKEY_LOCAL_MACHINE";
    AppendKey(out, *machine, path, true);
    path = "HKEY_USERS";
    AppendKey(out, *user, path, true);
    return out;
}

std::optional<RegistryFileError> Registry::ReplaceFromText(std::string_view text) {
    Registry parsed;
    Regedit4Parser parser(text, parsed);
    if (auto failure = parser.Run()) return RegistryFileError{failure->line, failure->message};
    // The old tree goes to the parsed registry, whose destructor marks it deleted for any handle
    // still naming one of its keys.
    std::swap(root_, parsed.root_);
    AdoptTree();
    return std::nullopt;
}

std::optional<RegistryFileError> Registry::LoadText(std::string_view text) {
    if (auto error = ReplaceFromText(text)) return error;
    FileBehind();
    return std::nullopt;
}

}  // namespace platform
