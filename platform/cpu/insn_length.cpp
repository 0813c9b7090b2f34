/*
 * Measures one instruction by walking its bytes in encoding order. Prefixes come first and settle
 * the operand and address sizes, then the opcode says whether a ModRM byte follows and how many
 * immediate bytes close the instruction, and ModRmBytes adds what the addressing form takes.
 * Nothing is executed or kept between calls. Running out of bytes at any step gives 0, so a caller
 * has to treat 0 as "no length", not as an empty instruction.
 */
#include "platform/cpu/insn_length.h"

namespace cpu {

namespace {

constexpr unsigned kMaxLength = 15;

bool IsPrefix(std::uint8_t b) {
    switch (b) {
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
    case 0x66: case 0x67: case 0xF0: case 0xF2: case 0xF3: return true;
    default: return false;
    }
}

// The bytes after the opcode that the ModRM byte at `at` brings (itself included), or 0 when the
// bytes end first.
unsigned ModRmBytes(std::span<const std::uint8_t> bytes, unsigned at, bool address32) {
    // ModRmBytes is asked before the byte is known to exist, so 0 doubles as the failure value; a
    // real answer is at least 1, for the ModRM byte itself.
    if (at >= bytes.size()) return 0;
    const unsigned mod = bytes[at] >> 6, rm = bytes[at] & 7;
    if (mod == 3) return 1;
    // With 16-bit addressing there is no SIB byte. Mode 0 with rm 6 is a bare 16-bit displacement
    // (1 + 2 = 3), mode 1 adds one byte, mode 2 adds two.
    if (!address32) {
        if (mod == 0) return rm == 6 ? 3 : 1;
        return mod == 1 ? 2 : 3;
    }
    unsigned n = 1;
    // In 32-bit addressing rm 4 brings a SIB byte, and a SIB base of 5 in mode 0 means a 32-bit
    // displacement in place of a base: 1 + 1 + 4 = 6 bytes.
    if (rm == 4) {
        if (at + 1 >= bytes.size()) return 0;
        ++n;
        if (mod == 0 && (bytes[at + 1] & 7) == 5) return n + 4;
    }
    if (mod == 0) return rm == 5 ? n + 4 : n;
    return mod == 1 ? n + 1 : n + 4;
}

}  // namespace

unsigned InstructionLength(std::span<const std::uint8_t> bytes, bool default32) {
    unsigned at = 0;
    bool operand32 = default32, address32 = default32;
    while (at < bytes.size() && IsPrefix(bytes[at])) {
        // A size prefix selects the size opposite to the segment's default. It is set rather than
        // toggled, so a repeated 0x66 has the same effect as one.
        if (bytes[at] == 0x66) operand32 = !default32;
        if (bytes[at] == 0x67) address32 = !default32;
        // Fifteen prefixes leave no room for an opcode within the longest instruction.
        if (++at >= kMaxLength) return 0;
    }
    if (at >= bytes.size()) return 0;
    const unsigned z = operand32 ? 4 : 2;  // an immediate of the operand size
    const std::uint8_t op = bytes[at++];
    bool modrm = false;
    unsigned immediate = 0;
    if (op == 0x0F) {
        if (at >= bytes.size()) return 0;
        const std::uint8_t op2 = bytes[at++];
        if (op2 >= 0x80 && op2 <= 0x8F) {
            immediate = z;
        } else if ((op2 >= 0x05 && op2 <= 0x09) || op2 == 0x0B || op2 == 0x0E || (op2 >= 0x30 && op2 <= 0x35) ||
                   op2 == 0x77 || op2 == 0xA0 || op2 == 0xA1 || op2 == 0xA2 || op2 == 0xA8 || op2 == 0xA9 ||
                   op2 == 0xAA || (op2 >= 0xC8 && op2 <= 0xCF)) {
        } else {
            // A two-byte opcode outside the lists above is taken to carry a ModRM byte.
            modrm = true;
            if ((op2 >= 0x70 && op2 <= 0x73) || op2 == 0xA4 || op2 == 0xAC || op2 == 0xBA || op2 == 0xC2 ||
                (op2 >= 0xC4 && op2 <= 0xC6)) {
                immediate = 1;
            }
        }
    } else if (op < 0x40) {
        switch (op & 7) {
        case 0: case 1: case 2: case 3: modrm = true; break;
        case 4: immediate = 1; break;
        case 5: immediate = z; break;
        default: break;  // segment pushes and pops, the adjusts
        }
    } else if (op >= 0x70 && op <= 0x7F) {
        immediate = 1;
    } else if (op >= 0xB0 && op <= 0xB7) {
        immediate = 1;
    } else if (op >= 0xB8 && op <= 0xBF) {
        immediate = z;
    } else if ((op >= 0x84 && op <= 0x8F) || op == 0x62 || op == 0x63 || (op >= 0xD0 && op <= 0xD3) ||
               (op >= 0xD8 && op <= 0xDF) || op == 0xC4 || op == 0xC5 || op == 0xFE || op == 0xFF) {
        modrm = true;
    } else {
        switch (op) {
        case 0x69: case 0x81: case 0xC7: modrm = true; immediate = z; break;
        case 0x6B: case 0x80: case 0x82: case 0x83: case 0xC0: case 0xC1: case 0xC6: modrm = true; immediate = 1; break;
        case 0xF6: case 0xF7: {
            modrm = true;
            if (at >= bytes.size()) return 0;
            // In group 3 only TEST (reg field 0 or 1) has an immediate, so the ModRM byte is
            // looked at before it is consumed. F7 /0 on a register in 32-bit code is 1 + 1 + 4 = 6
            // bytes.
            if (((bytes[at] >> 3) & 7) < 2) immediate = op == 0xF6 ? 1 : z;
            break;
        }
        case 0x68: case 0xA9: case 0xE8: case 0xE9: immediate = z; break;
        case 0x6A: case 0xA8: case 0xCD: case 0xD4: case 0xD5: case 0xEB: immediate = 1; break;
        case 0xE0: case 0xE1: case 0xE2: case 0xE3: case 0xE4: case 0xE5: case 0xE6: case 0xE7: immediate = 1; break;
        // These moves hold a bare memory offset, whose width follows the address size and not the
        // operand size.
        case 0xA0: case 0xA1: case 0xA2: case 0xA3: immediate = address32 ? 4 : 2; break;
        case 0xC2: case 0xCA: immediate = 2; break;
        case 0xC8: immediate = 3; break;
        // A far pointer is an offset of the operand size followed by a 2-byte selector.
        case 0x9A: case 0xEA: immediate = z + 2; break;
        default: break;
        }
    }
    if (modrm) {
        const unsigned n = ModRmBytes(bytes, at, address32);
        if (n == 0) return 0;
        at += n;
    }
    at += immediate;
    // The immediate was added without looking at its bytes, so this one test covers both an
    // instruction cut short and one that is too long.
    return at <= kMaxLength && at <= bytes.size() ? at : 0;
}

}  // namespace cpu
