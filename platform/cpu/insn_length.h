// The length of an i386 instruction from its bytes alone, without executing it: what a tool that
// passes over one instruction needs (the white-box injection of a skipped instruction).
#pragma once

#include <cstdint>
#include <span>

namespace cpu {

// The length in bytes of the instruction at the start of `bytes` (at most 15), for a code segment
// whose default operand and address size is 32 bits when `default32`; 0 when the bytes end first
// or the instruction would be longer than 15 bytes.
unsigned InstructionLength(std::span<const std::uint8_t> bytes, bool default32);

}  // namespace cpu
