/*
 * Assembles a module image in memory, little-endian throughout. The patterned body is made first
 * because the checksum covers it alone, not the header; the header fields then go in at fixed
 * offsets, and any truncation comes last.
 */
#include "sim/bootdrv/module_file.h"

#include <algorithm>
#include <cstring>

namespace bootdrv {

namespace {

void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// Negates the seeded sum, so seed, body dwords and checksum add up to 0 modulo 2^32; an empty body
// gives 0xED996667.
std::uint32_t ModuleChecksum(const std::vector<std::uint8_t>& body) {
    std::uint32_t sum = 0x12669999u;
    std::size_t i = 0;
    for (; i + 4 <= body.size(); i += 4) {
        sum += static_cast<std::uint32_t>(body[i]) | static_cast<std::uint32_t>(body[i + 1]) << 8 |
               static_cast<std::uint32_t>(body[i + 2]) << 16 | static_cast<std::uint32_t>(body[i + 3]) << 24;
    }
    // One to three leftover bytes count as a dword padded with zeros at the top.
    for (std::size_t k = 0; i + k < body.size(); ++k) sum += static_cast<std::uint32_t>(body[i + k]) << (8 * k);
    return 0u - sum;
}

std::vector<std::uint8_t> BuildModule(const ModuleSpec& spec) {
    std::vector<std::uint8_t> body(spec.bodyBytes);
    // Our own filler: a counter pattern, so that a misplaced piece shows in a CE's memory.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    std::vector<std::uint8_t> file(103 + body.size(), 0);
    std::memcpy(file.data(), spec.wrongSignature ? "VLXPLAT61" : "VLXPLAT16", 9);
    // Only the low 16 bits fit: a 65536-byte body yields 0.
    Put16(file, 9, spec.bodyLengthField.value_or(static_cast<std::uint16_t>(spec.bodyBytes)));
    std::uint32_t checksum = spec.withChecksum ? ModuleChecksum(body) : 0;
    // Runs even without a checksum, making the field 1 instead of 0.
    if (spec.wrongChecksum) checksum += 1;
    Put32(file, 11, checksum);
    // Copies 57 characters without the terminator; bytes 72 to 94 stay zero.
    std::memcpy(file.data() + 15, "Corvantis CE platform initialisation (simulator stand-in)", 57);
    Put16(file, 95, spec.loadSegment);
    Put16(file, 97, spec.loadOffset);
    Put16(file, 99, spec.entrySegment);
    Put16(file, 101, spec.entryOffset);
    std::copy(body.begin(), body.end(), file.begin() + 103);
    if (spec.truncateTo != 0 && spec.truncateTo < file.size()) file.resize(spec.truncateTo);
    return file;
}

}  // namespace bootdrv
