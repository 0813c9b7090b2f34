// The CE's boot-option line as the product HAL keeps it: options separated by spaces, each NAME
// or NAME=VALUE ("CEXFIST QIFLAGS=1F BASEVIDEO"). The line comes from a file, so it is checked
// whole before anything is kept: a name or value longer than the HAL's buffers, too many options,
// or a character that is not printable is refused with a reason, never cut.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/nt/ntdef.h"

namespace platform::hal {

class BootOptions {
public:
    static constexpr std::size_t kMaxOptions = 16;
    static constexpr std::size_t kNameChars = 31;   // without the terminating zero
    static constexpr std::size_t kValueChars = 63;  // without the terminating zero
    static constexpr std::size_t kLineChars = 255;

    // Parses `line`; false (and nothing kept) with `error` saying why.
    bool Parse(std::string_view line, std::string& error);
    // The option named `name` (without regard to case): its value, zero-terminated, in this
    // object's own storage ("" when it has no "="), or null when it is absent.
    const char* Find(std::string_view name) const;
    std::size_t count() const { return count_; }
    // The line as parsed, for the HAL's start line.
    const char* text() const { return text_.data(); }

private:
    struct Option {
        std::array<char, kNameChars + 1> name{};
        std::array<char, kValueChars + 1> value{};
    };
    // Plain values only: the HAL keeps its state in the CE's memory, copied whole with it.
    std::array<Option, kMaxOptions> options_{};
    std::size_t count_ = 0;
    std::array<char, kLineChars + 1> text_{};
};

// Whether `line` is a boot-option line the HAL can keep; `error` says why not.
bool ValidBootOptions(std::string_view line, std::string& error);

}  // namespace platform::hal
