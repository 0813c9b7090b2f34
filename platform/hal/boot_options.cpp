#include "platform/hal/boot_options.h"

#include <cctype>

namespace platform::hal {

namespace {

bool Printable(char c) { return c > 0x20 && c < 0x7F; }

bool SameName(std::string_view a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size(); ++i) {
        if (b[i] == '\0') return false;
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
    }
    return b[i] == '\0';
}

}  // namespace

bool BootOptions::Parse(std::string_view line, std::string& error) {
    if (line.size() > kLineChars) {
        error = "boot-option line longer than " + std::to_string(kLineChars) + " characters";
        return false;
    }
    std::array<Option, kMaxOptions> options{};
    std::size_t count = 0;
    std::size_t at = 0;
    while (at < line.size()) {
        if (line[at] == ' ') {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < line.size() && line[end] != ' ') ++end;
        const std::string_view token = line.substr(at, end - at);
        at = end;
        for (char c : token) {
            if (!Printable(c)) {
                error = "boot options hold a character that is not printable (code " +
                        std::to_string(static_cast<unsigned char>(c)) + ")";
                return false;
            }
        }
        const std::size_t eq = token.find('=');
        const std::string_view name = token.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view{} : token.substr(eq + 1);
        if (name.empty()) {
            error = "boot option '" + std::string(token) + "' has no name";
            return false;
        }
        if (name.size() > kNameChars) {
            error = "boot option name '" + std::string(name) + "' longer than " + std::to_string(kNameChars) + " characters";
            return false;
        }
        if (value.size() > kValueChars) {
            error = "value of boot option " + std::string(name) + " longer than " + std::to_string(kValueChars) +
                    " characters";
            return false;
        }
        if (count == kMaxOptions) {
            error = "more than " + std::to_string(kMaxOptions) + " boot options";
            return false;
        }
        Option& o = options[count++];
        name.copy(o.name.data(), name.size());
        value.copy(o.value.data(), value.size());
    }
    options_ = options;
    count_ = count;
    text_.fill('\0');
    line.copy(text_.data(), line.size());
    return true;
}

const char* BootOptions::Find(std::string_view name) const {
    for (std::size_t i = 0; i < count_; ++i) {
        if (SameName(name, options_[i].name.data())) return options_[i].value.data();
    }
    return nullptr;
}

bool ValidBootOptions(std::string_view line, std::string& error) {
    BootOptions check;
    return check.Parse(line, error);
}

}  // namespace platform::hal
