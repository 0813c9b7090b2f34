// Small helpers for byte-level expectations in the record tests.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "include/wire.h"

inline std::uint32_t U32At(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return wire::LoadU32(bytes.data() + offset);
}

inline std::uint16_t U16At(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return wire::LoadU16(bytes.data() + offset);
}

inline std::vector<std::uint8_t> Words(std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> out(words.size() * 4);
    std::size_t at = 0;
    for (std::uint32_t w : words) {
        wire::StoreU32(out.data() + at, w);
        at += 4;
    }
    return out;
}
