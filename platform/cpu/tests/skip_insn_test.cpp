// The instruction-length decoder that the skipped-instruction injection stands on, checked against
// the interpreter itself: for each instruction of a table (prefixes, ModRM with SIB and every
// displacement, 16-bit addressing, immediates of each size, the two-byte map, x87 and MMX), one
// step moves EIP by the decoded length (16-bit addressing, which the interpreter lacks, by the
// table alone); and a skipped instruction has no effect and no count.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/cpu/insn_length.h"
#include "platform/cpu/tests/guest_machine.h"

namespace cpu::test {
namespace {

constexpr std::uint32_t kAt = 0x100000;
constexpr std::uint32_t kBase = 0x200000;

struct Case {
    std::vector<std::uint8_t> bytes;
    unsigned length;
    bool runs = true;  // the interpreter executes it here (it has no 16-bit addressing)
};

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {{0x90}, 1},
        {{0x01, 0xC8}, 2},                                      // add eax, ecx
        {{0x01, 0x80, 0x44, 0x33, 0x02, 0x00}, 6},              // add [eax+disp32], eax
        {{0x8B, 0x44, 0x24, 0x08}, 4},                          // mov eax, [esp+8]
        {{0x8B, 0x04, 0x25, 0x00, 0x00, 0x20, 0x00}, 7},        // mov eax, [disp32] through a SIB
        {{0x8B, 0x05, 0x00, 0x00, 0x20, 0x00}, 6},              // mov eax, [disp32]
        {{0x8B, 0x84, 0x8E, 0x00, 0x10, 0x00, 0x00}, 7},        // mov eax, [esi+ecx*4+disp32]
        {{0x66, 0xB8, 0x34, 0x12}, 4},
        {{0xB8, 0x78, 0x56, 0x34, 0x12}, 5},
        {{0x81, 0xC1, 0x78, 0x56, 0x34, 0x12}, 6},
        {{0x66, 0x81, 0xC2, 0x34, 0x12}, 5},
        {{0x83, 0xC2, 0x05}, 3},
        {{0xC7, 0x44, 0x24, 0x04, 0x78, 0x56, 0x34, 0x12}, 8},  // mov dword [esp+4], imm32
        {{0xC6, 0x03, 0x7F}, 3},                                // mov byte [ebx], imm8
        {{0xF6, 0xC1, 0x01}, 3},                                // test cl, 1
        {{0xF7, 0xC2, 0x01, 0x00, 0x00, 0x00}, 6},              // test edx, imm32
        {{0xF7, 0xD2}, 2},                                      // not edx
        {{0x69, 0xC2, 0x10, 0x00, 0x00, 0x00}, 6},
        {{0x6B, 0xC2, 0x10}, 3},
        {{0x0F, 0xAF, 0xC2}, 3},
        {{0x0F, 0xB6, 0xC2}, 3},
        {{0x0F, 0xA4, 0xD0, 0x04}, 4},                          // shld eax, edx, 4
        {{0x0F, 0xBA, 0xE2, 0x03}, 4},                          // bt edx, 3
        {{0x0F, 0x31}, 2},                                      // rdtsc
        {{0x0F, 0xA2}, 2, false},                               // cpuid, which the interpreter leaves out
        {{0x68, 0x78, 0x56, 0x34, 0x12}, 5},
        {{0x6A, 0x01}, 2},
        {{0xA1, 0x00, 0x00, 0x20, 0x00}, 5},                    // mov eax, [moffs32]
        {{0x67, 0xA1, 0x00, 0x10}, 4, false},                          // mov eax, [moffs16]
        {{0x67, 0x8B, 0x07}, 3, false},                                // mov eax, [bx]
        {{0x67, 0x8B, 0x47, 0x10}, 4, false},                          // mov eax, [bx+disp8]
        {{0x67, 0x8B, 0x87, 0x00, 0x10}, 5, false},                    // mov eax, [bx+disp16]
        {{0x67, 0x8B, 0x06, 0x00, 0x10}, 5, false},                    // mov eax, [disp16]
        {{0xC1, 0xE0, 0x04}, 3},
        {{0xD1, 0xE0}, 2},
        {{0xF3, 0xA4}, 2},                                      // rep movsb
        {{0x66, 0xF3, 0xA5}, 3},                                // rep movsw
        {{0x8D, 0x84, 0x88, 0x00, 0x10, 0x00, 0x00}, 7},        // lea eax, [eax+ecx*4+disp32]
        {{0xF0, 0x01, 0x0B}, 3},                                // lock add [ebx], ecx
        {{0x2E, 0x8B, 0x03}, 3},                                // mov eax, cs:[ebx]
        {{0x0F, 0x6F, 0xC1}, 3},                                // movq mm0, mm1
        {{0xD9, 0xC0}, 2},                                      // fld st0
        {{0xDD, 0x45, 0x08}, 3},                                // fld qword [ebp+8]
        {{0xC8, 0x10, 0x00, 0x00}, 4},                          // enter 16, 0
        {{0x9C}, 1},                                            // pushf
    };
    return cases;
}

TEST(InstructionLength, EachInstructionOfTheTableStepsEipByItsDecodedLength) {
    for (const Case& c : Cases()) {
        std::vector<std::uint8_t> padded = c.bytes;
        padded.resize(15, 0x90);
        EXPECT_EQ(InstructionLength(padded, true), c.length) << "first byte " << int{c.bytes[0]};
        if (!c.runs) continue;
        GuestMachine m;
        m.ram.Put(kAt, c.bytes);
        for (Reg r : {kEax, kEbx, kEsi, kEdi, kEbp}) m.cpu.Set(r, kBase);
        m.cpu.Set(kEcx, 4);
        m.cpu.Set(kEdx, 3);
        m.cpu.SetEip(kAt);
        // A repeated instruction's iterations retire nothing until the last one.
        ASSERT_EQ(m.cpu.Run(1), RunEnd::kBudget) << "first byte " << int{c.bytes[0]};
        for (int more = 0; more < 8 && m.cpu.Eip() == kAt; ++more) ASSERT_EQ(m.cpu.Run(1), RunEnd::kBudget);
        EXPECT_EQ(m.cpu.Eip() - kAt, c.length) << "first byte " << int{c.bytes[0]};
    }
}

TEST(InstructionLength, BytesThatEndEarlyOrRunPastFifteenHaveNoLength) {
    const std::vector<std::uint8_t> cut = {0x81, 0xC1, 0x78};
    EXPECT_EQ(InstructionLength(cut, true), 0u);
    const std::vector<std::uint8_t> sib = {0x8B, 0x04};
    EXPECT_EQ(InstructionLength(sib, true), 0u);
    std::vector<std::uint8_t> prefixes(15, 0x66);
    prefixes.push_back(0x90);
    EXPECT_EQ(InstructionLength(prefixes, true), 0u);
    EXPECT_EQ(InstructionLength({}, true), 0u);
}

// mov eax, 1; inc eax; hlt. Skipped, the mov leaves EAX as it was and is not counted.
TEST(SkipInstruction, TheSkippedInstructionHasNoEffectAndNoCount) {
    const std::vector<std::uint8_t> program = {0xB8, 0x01, 0x00, 0x00, 0x00, 0x40, 0xF4};
    std::uint64_t retired[2];
    std::uint32_t eax[2];
    for (int skip = 0; skip < 2; ++skip) {
        GuestMachine m;
        m.ram.Put(kAt, program);
        m.cpu.Set(kEax, 40);
        m.cpu.SetEip(kAt);
        if (skip != 0) {
            ASSERT_TRUE(m.cpu.SkipInstruction());
        }
        ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);
        retired[skip] = m.cpu.Retired();
        eax[skip] = m.cpu.Get(kEax);
    }
    EXPECT_EQ(eax[0], 2u);
    EXPECT_EQ(eax[1], 41u);
    EXPECT_EQ(retired[1] + 1, retired[0]);
}

}  // namespace
}  // namespace cpu::test
