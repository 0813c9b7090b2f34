// The interpreter's core: exact retired counts whatever the split of Run budgets, the same state
// at the end, and two processors given the same program and inputs staying equal.
#include <gtest/gtest.h>

#include <random>

#include "platform/cpu/tests/guest_machine.h"

namespace cpu::test {
namespace {

TEST(SimCpuCore, LoopRetiresItsCountWholeOrSplit) {
    GuestMachine whole;
    whole.EnablePaging();
    whole.Start(kLoop4002);
    ASSERT_EQ(whole.RunToHalt(), RunEnd::kHalted);
    EXPECT_EQ(whole.cpu.Retired(), 4002u);
    EXPECT_EQ(whole.cpu.Get(kEcx), 0u);
    EXPECT_EQ(whole.cpu.Get(kEax), 666u * 667u / 2);

    // 572 budgets of 7, and seeded random splits: each budget retires exactly, and the end is equal.
    std::mt19937 seeds(56);
    for (int split = 0; split < 6; ++split) {
        GuestMachine m;
        m.EnablePaging();
        m.Start(kLoop4002);
        std::mt19937 gen(seeds());
        int runs = 0;
        for (;;) {
            const std::uint64_t budget = split == 0 ? 7 : 1 + gen() % 50;
            const std::uint64_t before = m.cpu.Retired();
            const RunEnd end = m.cpu.Run(budget);
            ++runs;
            if (end == RunEnd::kHalted) break;
            ASSERT_EQ(end, RunEnd::kBudget);
            ASSERT_EQ(m.cpu.Retired() - before, budget);
        }
        if (split == 0) {
            EXPECT_EQ(runs, 572);  // the last one halts after 5
        }
        EXPECT_EQ(m.cpu.Retired(), 4002u);
        EXPECT_EQ(m.cpu.Hash(), whole.cpu.Hash());
        EXPECT_EQ(m.ram.bytes(), whole.ram.bytes());
    }
}

TEST(SimCpuCore, TwoProcessorsGivenTheSameProgramAndInterruptsStayEqualAtEveryStop) {
    GuestMachine a, b;
    for (GuestMachine* m : {&a, &b}) {
        m->EnablePaging();
        m->MapApic();
        m->Gate(0x50, m->At(kApicHandler), 0xE, 0);
        m->cpu.ApicWrite(0xF0, 0x1FF);
        m->Start(kLoopN);
        m->cpu.Set(kEcx, 0);  // endless
        m->cpu.SetEflags(m->cpu.Eflags() | kFlagIf);
    }
    std::mt19937 gen(20260);
    for (int stop = 0; stop < 200; ++stop) {
        const std::uint64_t budget = 1 + gen() % 3000;
        if (gen() % 4 == 0) {
            a.cpu.RaiseInterrupt(0x50, false);
            b.cpu.RaiseInterrupt(0x50, false);
        }
        const RunEnd end = a.cpu.Run(budget);
        ASSERT_TRUE(end == RunEnd::kBudget || end == RunEnd::kInterrupt);
        ASSERT_EQ(b.cpu.Run(budget), end);
        ASSERT_EQ(a.cpu.Hash(), b.cpu.Hash()) << "stop " << stop;
        ASSERT_EQ(a.ram.bytes(), b.ram.bytes()) << "stop " << stop;
    }
    EXPECT_GT(a.ram.Get32(0x5100), 20u);  // interrupts were taken
}

TEST(SimCpuCore, StateCopiedWithMemoryGoesOnEqualForAMillionInstructions) {
    GuestMachine a;
    a.EnablePaging();
    a.Start(kLoopN);
    a.cpu.Set(kEcx, 0);
    ASSERT_EQ(a.cpu.Run(12345), RunEnd::kBudget);

    GuestMachine b;
    b.ram.bytes() = a.ram.bytes();
    b.cpu.SetState(a.cpu.State());
    ASSERT_EQ(b.cpu.Hash(), a.cpu.Hash());
    ASSERT_EQ(a.cpu.Run(1'000'000), RunEnd::kBudget);
    ASSERT_EQ(b.cpu.Run(1'000'000), RunEnd::kBudget);
    EXPECT_EQ(a.cpu.Hash(), b.cpu.Hash());
    EXPECT_EQ(a.ram.bytes(), b.ram.bytes());
    EXPECT_EQ(b.cpu.Retired(), 12345u + 1'000'000u);
}

// Arithmetic and flags of the core instructions, as the processor leaves them.
struct FlagCase {
    const char* name;
    unsigned op;  // ALU operation number (ADD OR ADC SBB AND SUB XOR CMP)
    std::uint32_t a, b;
    bool carryIn;
    std::uint32_t result;
    std::uint32_t flags;  // CF PF AF ZF SF OF
};

TEST(SimCpuCore, ArithmeticFlags) {
    constexpr std::uint32_t C = kFlagCf, P = kFlagPf, A = kFlagAf, Z = kFlagZf, S = kFlagSf, O = kFlagOf;
    const FlagCase cases[] = {
        {"add carry and zero", 0, 0xFFFFFFFF, 1, false, 0, C | P | A | Z},
        {"add signed overflow", 0, 0x7FFFFFFF, 1, false, 0x80000000, A | S | O | P},
        {"adc with carry in", 2, 0xFFFFFFFF, 0, true, 0, C | P | A | Z},
        {"sub borrow", 5, 0, 1, false, 0xFFFFFFFF, C | P | A | S},
        {"sbb with borrow in", 3, 5, 5, true, 0xFFFFFFFF, C | P | A | S},
        {"cmp signed overflow", 7, 0x80000000, 1, false, 0x7FFFFFFF, O | A | P},
        {"and clears carry", 4, 0xF0, 0x0F, false, 0, Z | P},
        {"xor parity odd", 6, 0x1, 0x0, false, 1, 0},
    };
    // Each case runs "mov eax, a; mov ecx, b; [stc|clc equivalent]; op eax, ecx; pushfd; pop edx; hlt".
    for (const FlagCase& c : cases) {
        SCOPED_TRACE(c.name);
        GuestMachine m;
        const std::uint32_t at = 0x40000;
        std::vector<std::uint8_t> code;
        auto imm = [&](std::uint32_t v) {
            for (int i = 0; i < 4; ++i) code.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        };
        // The carry in: "mov ebx, 0/-1; add ebx, ebx" sets CF as wanted.
        code.push_back(0xBB);
        imm(c.carryIn ? 0xFFFFFFFF : 0);
        code.insert(code.end(), {0x01, 0xDB});
        code.push_back(0xB8);
        imm(c.a);
        code.push_back(0xB9);
        imm(c.b);
        code.push_back(static_cast<std::uint8_t>(c.op * 8 + 1));  // op r/m32, r32
        code.push_back(0xC8);                                     // eax, ecx
        code.insert(code.end(), {0x9C, 0x5A, 0xF4});
        m.ram.Put(at, code);
        m.cpu.SetEip(at);
        ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);
        if (c.op != 7) {
            EXPECT_EQ(m.cpu.Get(kEax), c.result);
        }
        EXPECT_EQ(m.cpu.Get(kEdx) & (C | P | A | Z | S | O), c.flags);
    }
}

}  // namespace
}  // namespace cpu::test

namespace cpu::test {
namespace {

TEST(SimCpuCore, InstructionsOfTheCoreLeaveTheirResults) {
    const std::uint32_t expected[] = {
        0x80, 0xFFFFFF80, 0x8001, 0xFFFF8001,  // MOVZX, MOVSX
        0x22, 0x11,                            // XCHG with memory
        0xA, 0xB,                              // PUSHAD, POPAD
        0x703C,                                // LEA with a scaled index
        0x12340000,                            // ADD with the operand-size prefix
        0x5634,                                // MOV to AH
        0xFFFFFFFB, 4,                         // NEG, NOT
        0x100,                                 // INC of a byte in memory
        1, 2,                                  // JL and JB after one CMP
        0x99, 0x38, 0x38, 0x99,                // FS override, MOV from FS, PUSH FS / POP GS, PUSH and POP memory
        0x1000005F, 0,                         // SGDT
        kSelTssMain,                           // STR
        8,                                     // CALL, LEAVE, RET 4
        0x12345678, kCr0Pe | kCr0Et,           // MOV to and from DR0, from CR0
        1,                                     // ADC after a carry
        0xFF,                                  // OR AL, imm8
        1,                                     // POPFD setting CF
        0x5A,                                  // far JMP to a code segment
        0xFFFFFFFF,                            // SBB after a borrow
    };
    GuestMachine m;
    m.Start(kInsns);
    ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);
    EXPECT_EQ(m.Events(), 0u);
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(m.ram.Get32(0x7000 + 4 * static_cast<std::uint32_t>(i)), expected[i]) << "result " << i;
    }
}

class RecordingPorts final : public PortSpace {
public:
    std::uint32_t In(std::uint16_t port, unsigned size) override { return port * 0x10000u + size; }
    void Out(std::uint16_t port, unsigned size, std::uint32_t value) override {
        outs.push_back({port, size, value});
    }
    struct Out_ {
        std::uint16_t port;
        unsigned size;
        std::uint32_t value;
    };
    std::vector<Out_> outs;
};

TEST(SimCpuCore, PortsReachThePortSpaceAndAnUnclaimedPortReadsAllOnes) {
    RecordingPorts ports;
    GuestMachine m{SimCpuConfig{}, &ports};
    m.cpu.Set(kEdx, 0x3F8);
    m.Start(kPorts);
    ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);
    EXPECT_EQ(m.cpu.Get(kEbx) & 0xFF, (0x3F8u * 0x10000u + 1) & 0xFF);
    EXPECT_EQ(m.cpu.Get(kEcx), 0x3F8u * 0x10000u + 4);
    ASSERT_EQ(ports.outs.size(), 2u);
    EXPECT_EQ(ports.outs[0].port, 0x3F8);
    EXPECT_EQ(ports.outs[0].size, 1u);
    EXPECT_EQ(ports.outs[0].value, 0xA5u);
    EXPECT_EQ(ports.outs[1].port, 0x80);
    EXPECT_EQ(ports.outs[1].size, 4u);
    EXPECT_EQ(ports.outs[1].value, 0x12345678u);

    GuestMachine unclaimed;
    unclaimed.Start(kPorts);
    ASSERT_EQ(unclaimed.RunToHalt(), RunEnd::kHalted);
    EXPECT_EQ(unclaimed.cpu.Get(kEbx) & 0xFF, 0xFFu);
    EXPECT_EQ(unclaimed.cpu.Get(kEcx), 0xFFFFFFFFu);

    // Above IOPL, the task's permission bitmap decides: 0x3F8 allowed for bytes and dwords, 0x80
    // not (its bit set), and a bitmap past the segment's limit allows nothing.
    for (const bool inLimit : {true, false}) {
        RecordingPorts seen;
        GuestMachine ring3{SimCpuConfig{}, &seen};
        ring3.SetDescriptor(5, Descriptor(kTssMain, inLimit ? 0x67 + 0x80 : 0x67, 0x8B, 0));
        ring3.ram.Put32(kTssMain + 0x64, 0x68u << 16);
        for (std::uint32_t i = 0; i < 0x80; i += 4) ring3.ram.Put32(kTssMain + 0x68 + i, 0);
        ring3.ram.bytes()[kTssMain + 0x68 + 0x80 / 8] = 1;
        CpuState s = ring3.cpu.State();
        s.tr.limit = inLimit ? 0x67 + 0x80 : 0x67;
        ring3.cpu.SetState(s);
        ring3.Gate(3, ring3.At(kStubs) + 16 * 3, 0xE, 3);
        ring3.StartRing3(kPorts);
        ring3.cpu.Set(kEdx, 0x3F8);
        ASSERT_EQ(ring3.RunToHalt(), RunEnd::kHalted);
        EXPECT_EQ(ring3.Vector(), kGeneralProtection);
        EXPECT_EQ(ring3.Error(), 0u);
        EXPECT_EQ(ring3.FrameEip(), ring3.At(kPorts) + (inLimit ? 14u : 0u));  // at OUT to 0x80, or the first IN
        EXPECT_EQ(seen.outs.size(), inLimit ? 1u : 0u);
    }
}

TEST(SimCpuCore, FaultingInstructionRetiresNothing) {
    GuestMachine m;
    m.Gate(13, 0x31000, 0xE, 0);
    std::uint64_t seen = ~0ull;
    m.cpu.Bind(0x31000, BoundKind::kGate, [&](Ia32& cpu) {
        seen = cpu.Retired();
        cpu.SetEip(m.At(kHltOnly));
    });
    m.cpu.Set(kEax, 0x1000);
    m.Start(kLoadDsEax);
    ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(m.cpu.Retired(), 1u);  // the HLT
}

TEST(SimCpuCore, UserAndKernelBitsSplitTheCount) {
    GuestMachine m;
    m.Gate(3, m.At(kStubs) + 16 * 3, 0xE, 3);
    ASSERT_FALSE(m.cpu.SetMsr(kMsrEvtSel1, (1u << 17) | 0xC0).faulted);
    ASSERT_FALSE(m.cpu.SetMsr(kMsrEvtSel0, (1u << 22) | (1u << 16) | 0xC0).faulted);
    m.StartRing3(kRing3Loop);
    m.cpu.Set(kEcx, 10);
    ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);
    std::uint64_t user = 0, kernel = 0;
    ASSERT_FALSE(m.cpu.Msr(kMsrPerfCtr0, user).faulted);
    ASSERT_FALSE(m.cpu.Msr(kMsrPerfCtr1, kernel).faulted);
    EXPECT_EQ(user, 20u);  // ten DECs and ten JNZs; the INT3 retires in ring 0
    EXPECT_EQ(kernel, m.cpu.Retired() - 20);
}

TEST(SimCpuCore, FarJmpToATaskLeavesNoBackLinkAndFreesTheOldTask) {
    GuestMachine m;
    m.Tss(kTssCall, m.At(kHltOnly), 0xC000);
    m.Start(kJmpTask58);
    ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);
    EXPECT_EQ(m.cpu.State().tr.selector, kSelTssCall);
    EXPECT_EQ((m.ram.Get32(kGdt + 8 * 5 + 4) >> 8) & 0xF, 9u);
    EXPECT_EQ((m.ram.Get32(kGdt + 8 * 11 + 4) >> 8) & 0xF, 0xBu);
    EXPECT_EQ(m.ram.Get32(kTssCall) & 0xFFFF, 0u);
    EXPECT_EQ(m.cpu.Eflags() & kFlagNt, 0u);
    EXPECT_EQ(m.cpu.Get(kEsp), 0xC000u);
}

}  // namespace
}  // namespace cpu::test
