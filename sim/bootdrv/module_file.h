// Builds CE platform initialisation module files as the IOP reads them: the 103-byte header
// ("VLXPLAT16", body length, body checksum, 80 bytes the IOP does not read, load and entry
// addresses) and a body of our own bytes, sound or damaged on purpose.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace bootdrv {

struct ModuleSpec {
    std::uint32_t bodyBytes = 4096;
    std::uint16_t loadSegment = 0x9000;
    std::uint16_t loadOffset = 0;
    std::uint16_t entrySegment = 0x9000;
    std::uint16_t entryOffset = 103;  // the body's first byte
    // The header's body length field: the body's length unless given (0: the body is the rest of
    // the file).
    std::optional<std::uint16_t> bodyLengthField;
    bool withChecksum = true;   // false: checksum field 0, no test
    bool wrongChecksum = false;  // the field one off
    bool wrongSignature = false;
    std::uint32_t truncateTo = 0;  // non-zero: the file cut to this many bytes
};

// The file's bytes.
std::vector<std::uint8_t> BuildModule(const ModuleSpec& spec);
// The checksum field that makes a body sound.
std::uint32_t ModuleChecksum(const std::vector<std::uint8_t>& body);

}  // namespace bootdrv
