#include "include/qi_context.h"

#include <cstring>

#include "include/wire.h"

void QiContextRecord::Encode(std::span<std::uint8_t, kSize> out) const {
    std::memset(out.data(), 0, kSize);
    std::uint8_t* p = out.data();
    wire::StoreU64(p + kSystemTimeOffset, systemTime);
    wire::StoreU64(p + kInstructionCountOffset, instructionCount);
    wire::StoreU32(p + kQuantumCountOffset, quantumCount);
    for (std::size_t i = 0; i < registers.size(); ++i) wire::StoreU32(p + kRegistersOffset + 4 * i, registers[i]);
    wire::StoreU32(p + kEipOffset, eip);
    for (std::size_t i = 0; i < segments.size(); ++i) wire::StoreU16(p + kSegmentsOffset + 2 * i, segments[i]);
    wire::StoreU32(p + kEflagsOffset, eflags & ~kAuxiliaryCarry);
}

QiContextRecord QiContextRecord::Decode(std::span<const std::uint8_t, kSize> in) {
    const std::uint8_t* p = in.data();
    QiContextRecord r;
    r.systemTime = wire::LoadU64(p + kSystemTimeOffset);
    r.instructionCount = wire::LoadU64(p + kInstructionCountOffset);
    r.quantumCount = wire::LoadU32(p + kQuantumCountOffset);
    for (std::size_t i = 0; i < r.registers.size(); ++i) r.registers[i] = wire::LoadU32(p + kRegistersOffset + 4 * i);
    r.eip = wire::LoadU32(p + kEipOffset);
    for (std::size_t i = 0; i < r.segments.size(); ++i) r.segments[i] = wire::LoadU16(p + kSegmentsOffset + 2 * i);
    r.eflags = wire::LoadU32(p + kEflagsOffset);
    return r;
}

MetacontrolWords MetacontrolWords::Build(ULONG quantumCount, ULONG eip, ULONG receive1Code, ULONG receive2Code,
                                         ULONG sendCode) {
    MetacontrolWords w;
    w.word0 = (receive1Code & QI_CODE_MASK) | ((receive2Code & QI_CODE_MASK) << 5) | ((quantumCount & QI_COUNT_MASK) << 10);
    w.word1 = (eip & QI_EIP_MASK) | ((sendCode & QI_CODE_MASK) << 27);
    return w;
}
