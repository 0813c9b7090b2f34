// QiContextRecord: where a lockstep CE stopped at a quantum boundary, as the quantum task fills it
// from the interrupted context (92 bytes). It also travels to the IOPs as the body of the quantum
// statistics message, so it is a wire format, stored field by field.
//
//   0 u64 system time of the last statistics snapshot   40 u32 x 8 EAX EBX ECX EDX ESI EDI EBP ESP
//   8 u64 retired instructions since start               72 u32 EIP
//  16 u64 0                                              76 u16 x 6 DS ES FS GS SS CS
//  24 u32 the quantum count value at the stop            88 u32 EFLAGS, auxiliary carry (bit 4) clear
//  28 12 bytes 0
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/nt/ntdef.h"

struct QiContextRecord {
    static constexpr std::size_t kSize = 92;
    static constexpr std::size_t kSystemTimeOffset = 0;
    static constexpr std::size_t kInstructionCountOffset = 8;
    static constexpr std::size_t kQuantumCountOffset = 24;
    static constexpr std::size_t kRegistersOffset = 40;
    static constexpr std::size_t kEipOffset = 72;
    static constexpr std::size_t kSegmentsOffset = 76;
    static constexpr std::size_t kEflagsOffset = 88;
    static constexpr ULONG kAuxiliaryCarry = 1u << 4;

    ULONGLONG systemTime = 0;
    ULONGLONG instructionCount = 0;
    ULONG quantumCount = 0;
    std::array<ULONG, 8> registers{};   // EAX, EBX, ECX, EDX, ESI, EDI, EBP, ESP
    ULONG eip = 0;
    std::array<USHORT, 6> segments{};   // DS, ES, FS, GS, SS, CS
    ULONG eflags = 0;

    // Writes every field (the reserved bytes 0; EFLAGS with its auxiliary carry cleared).
    void Encode(std::span<std::uint8_t, kSize> out) const;
    static QiContextRecord Decode(std::span<const std::uint8_t, kSize> in);
};

// The two metacontrol words a CE sends at each stop, and the fields of a twin's words.
//   word 0: bits 0-4 and 5-9 compressed receive counts of ports 1 and 2, bits 10-23 the count's low 14 bits
//   word 1: bits 0-25 the EIP's low 26 bits, bits 27-31 the compressed send count
constexpr ULONG QI_COUNT_MASK = 0x3FFF;
constexpr ULONG QI_EIP_MASK = 0x3FFFFFF;
constexpr ULONG QI_CODE_MASK = 0x1F;
struct MetacontrolWords {
    ULONG word0 = 0;
    ULONG word1 = 0;

    static MetacontrolWords Build(ULONG quantumCount, ULONG eip, ULONG receive1Code = 0, ULONG receive2Code = 0,
                                  ULONG sendCode = 0);
    ULONG Count() const { return (word0 >> 10) & QI_COUNT_MASK; }
    ULONG Eip() const { return word1 & QI_EIP_MASK; }
    ULONG Receive1Code() const { return word0 & QI_CODE_MASK; }
    ULONG Receive2Code() const { return (word0 >> 5) & QI_CODE_MASK; }
    ULONG SendCode() const { return (word1 >> 27) & QI_CODE_MASK; }
};
