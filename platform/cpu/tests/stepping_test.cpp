// Stepping: the trap flag after every instruction and every iteration of a repeated string or
// LOOP instruction, interrupt shadows, instruction breakpoints with RF, and the retired counts
// that the stepping, the splits of Run budgets and interrupted iterations leave alone.
#include <gtest/gtest.h>

#include <random>

#include "platform/cpu/tests/snippets.h"

namespace cpu::test {
namespace {

constexpr std::uint32_t kVectorSelf = 0x50;

struct StepCase {
    const char* name;
    Snippet snippet;
    bool trapFlagAtStart;
    std::function<void(SnippetMachine&)> setup;
    std::function<void(SnippetMachine&)> check;
};

TEST(SimCpuStepping, TrapsComeAtTheEipsWrittenBesideEachSnippet) {
    const StepCase cases[] = {
        {"REP MOVSB of 3: a trap after each iteration, EIP on the REP until the last", kRep3, true, nullptr,
         [](SnippetMachine& m) {
             EXPECT_EQ(m.cpu.Get(kEcx), 0u);
             EXPECT_EQ(m.cpu.Get(kEsi), kSrc + 3);
             EXPECT_EQ(m.cpu.Get(kEdi), kDst + 3);
             const std::vector<std::uint32_t> ecx = {3, 3, 3, 2, 1, 0};
             for (std::size_t i = 0; i < ecx.size(); ++i) EXPECT_EQ(m.seen[i].ecx, ecx[i]) << "trap " << i;
             EXPECT_EQ(m.cpu.Retired(), 5u);  // the REP once
         }},
        {"LOOP of 3", kLoop3, true, nullptr, [](SnippetMachine& m) { EXPECT_EQ(m.cpu.Get(kEcx), 0u); }},
        {"PUSHF pushes TF; the POPF that clears it is still trapped", kFlags, true, nullptr,
         [](SnippetMachine& m) { EXPECT_NE(m.cpu.Get(kEdx) & kFlagTf, 0u); }},
        {"CLI ... STI with a self-interrupt pending", kStiIrq, true, nullptr,
         [](SnippetMachine& m) {
             // The trap after STI first; the interrupt as its handler returns, before the NOP.
             const std::vector<std::uint32_t> irq = m.Eips(kVectorSelf);
             ASSERT_EQ(irq.size(), 1u);
             EXPECT_EQ(irq[0], m.List(kStiIrq)[4]);
         }},
        {"MOV SS holds its trap to the next instruction", kMovSs, true, nullptr, nullptr},
        {"a faulting instruction: its fault, then the step goes on", kFaulting, true,
         [](SnippetMachine& m) { m.Handle(kInvalidOpcode, [](Ia32& c, const auto&) { SnippetMachine::Skip(c, 2); }); },
         [](SnippetMachine& m) {
             EXPECT_EQ(m.Eips(kInvalidOpcode), std::vector<std::uint32_t>{m.List(kFaulting)[0]});
         }},
        {"an x87 instruction with CR0.TS: #NM, then it runs", kX87, true,
         [](SnippetMachine& m) {
             ASSERT_FALSE(m.cpu.SetCr(0, m.cpu.Cr(0) | kCr0Ts).faulted);
             m.Handle(kNoDevice, [](Ia32& c, const auto&) {
                 EXPECT_FALSE(c.SetCr(0, c.Cr(0) & ~kCr0Ts).faulted);
                 EXPECT_FALSE(c.Iret().faulted);
             });
         },
         [](SnippetMachine& m) {
             EXPECT_EQ(m.Eips(kNoDevice), std::vector<std::uint32_t>{m.List(kX87)[0]});
             EXPECT_EQ(m.cpu.Retired(), 4u);  // NOP, FLD1 once, NOP, HLT
         }},
        {"the mixed snippet: 13 traps, none after the POPF that sets TF", kMixed, false, nullptr,
         [](SnippetMachine& m) { EXPECT_NE(m.cpu.Get(kEdx) & kFlagTf, 0u); }},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        SnippetMachine m;
        m.Handle(kDebug);
        m.Handle(kVectorSelf, [](Ia32& cpu, const auto&) {
            cpu.ApicWrite(0xB0, 0);
            EXPECT_FALSE(cpu.Iret().faulted);
        });
        for (std::uint32_t i = 0; i < 16; ++i) m.ram.bytes()[kSrc + i] = static_cast<std::uint8_t>(0xA0 + i);
        if (c.setup) c.setup(m);
        m.Begin(c.snippet);
        if (c.trapFlagAtStart) m.cpu.SetEflags(m.cpu.Eflags() | kFlagTf);
        ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);
        EXPECT_EQ(m.Eips(kDebug), m.List(c.snippet));
        for (const auto& s : m.seen) {
            if (s.vector == kDebug) {
                EXPECT_NE(s.dr6 & kDr6Bs, 0u);
            }
        }
        if (c.check) c.check(m);
    }
}

// A task switch loads TF from the new task: its instructions are stepped from its first.
TEST(SimCpuStepping, ATaskSwitchLoadsTheTrapFlagFromTheNewTask) {
    SnippetMachine m;
    m.Handle(kDebug);
    m.Tss(kTssCall, m.Start(kLoop3), 0xC000);
    m.ram.Put32(kTssCall + 0x24, 2 | kFlagTf);
    m.cpu.SetEip(m.At(kCallTask58));
    ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);
    EXPECT_EQ(m.cpu.State().tr.selector, kSelTssCall);
    EXPECT_EQ(m.Eips(kDebug), m.List(kLoop3));
}

// The ways past a REP or LOOP instruction that the quantum's stepping uses.
TEST(SimCpuStepping, Dr3AfterARepStopsThereWithTheRepRetiredOnceAndRfLetsItRun) {
    SnippetMachine m;
    int hits = 0;
    m.Handle(kDebug, [&](Ia32& c, const SnippetMachine::Seen&) {
        ++hits;
        // The handler lets the instruction run: RF in the flags its IRET restores.
        const std::uint32_t esp = c.Get(kEsp);
        SnippetMachine::Write32(c, esp + 8, SnippetMachine::Read32(c, esp + 8) | kFlagRf);
        EXPECT_FALSE(c.Iret().faulted);
    });
    const std::uint32_t at = m.List(kDr3Rep)[0];
    m.cpu.SetDr(3, at);
    m.cpu.SetDr(7, 1u << 7);  // G3, execute, one byte
    m.Begin(kDr3Rep);
    ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);
    EXPECT_EQ(hits, 1);
    ASSERT_EQ(m.seen.size(), 1u);
    EXPECT_EQ(m.seen[0].eip, at);
    EXPECT_EQ(m.seen[0].dr6 & 0xF, 8u);
    EXPECT_EQ(m.seen[0].retired, 4u);  // three moves and the REP of 5, once
    EXPECT_EQ(m.cpu.Get(kEcx), 0u);
    EXPECT_EQ(m.cpu.Retired(), 6u);
    EXPECT_EQ(m.cpu.Eflags() & kFlagRf, 0u);  // cleared after the one instruction
}

TEST(SimCpuStepping, EmulatedStepTakesTheInterruptRightAfterTheInstructionBehindSti) {
    SnippetMachine m;
    m.Handle(kVectorSelf, [&](Ia32& c, const SnippetMachine::Seen&) { m.Stop(c); });
    m.Begin(kEmulated);
    ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);
    ASSERT_EQ(m.seen.size(), 1u);
    EXPECT_EQ(m.seen[0].eip, m.List(kEmulated)[0]);
    EXPECT_EQ(m.seen[0].retired, 5u);  // the MMX instruction retired, without effect
}

TEST(SimCpuStepping, ARing3InstructionSteppedThroughATrampolineFrameTrapsBackIntoRing0) {
    SnippetMachine m;
    m.Handle(kDebug, [&](Ia32& c, const SnippetMachine::Seen&) { m.Stop(c); });
    m.cpu.Set(kEax, 0);
    m.Begin(kRing3One);
    ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);
    ASSERT_EQ(m.seen.size(), 1u);
    EXPECT_EQ(m.seen[0].eip, m.List(kRing3One)[0]);
    EXPECT_EQ(m.seen[0].cs, kCode3);
    EXPECT_EQ(m.cpu.Get(kEax), 1u);  // one instruction ran in ring 3
    EXPECT_EQ(m.cpu.Cpl(), 0u);
    EXPECT_EQ(m.cpu.Eflags() & kFlagTf, 0u);
}

// --- counting

struct EndState {
    std::array<std::uint32_t, 8> gpr;
    std::uint32_t eip, flags;
    std::uint64_t retired;
    std::vector<std::uint8_t> data;
    bool operator==(const EndState&) const = default;
};

EndState End(SnippetMachine& m) {
    EndState e;
    for (unsigned r = 0; r < 8; ++r) e.gpr[r] = m.cpu.Get(static_cast<Reg>(r));
    e.eip = m.cpu.Eip();
    e.flags = m.cpu.Eflags() & ~(kFlagTf | kFlagRf);
    e.retired = m.cpu.Retired();
    e.data.assign(m.ram.bytes().begin() + 0x6000, m.ram.bytes().begin() + 0x7000);
    return e;
}

TEST(SimCpuCounting, MixesRetireTheSameWholeInRandomBudgetsAndStepped) {
    struct CountCase {
        Snippet snippet;
        std::uint64_t retired;
    };
    // The mix of moves, REPs in both directions, shifts, multiplies, a LOOP, a REPNE SCASB and a
    // divide; and the stepping table's snippets, whose own steps stay.
    for (const CountCase& c : {CountCase{kMix, 0}, CountCase{kMixed, 14}, CountCase{kRep3, 5}, CountCase{kLoop3, 5}}) {
        SCOPED_TRACE(c.snippet);
        auto prepare = [&c](SnippetMachine& m) {
            for (std::uint32_t i = 0; i < 64; ++i) m.ram.bytes()[kSrc + i] = static_cast<std::uint8_t>(i * 7 + 3);
            m.ram.bytes()[kSrc + 20] = 0x4D;
            m.Handle(kDebug);
            m.Begin(c.snippet);
        };
        SnippetMachine whole;
        prepare(whole);
        ASSERT_EQ(whole.RunToHalt(), RunEnd::kHalted);
        const EndState expected = End(whole);
        if (c.retired != 0) {
            EXPECT_EQ(expected.retired, c.retired);
        }

        for (unsigned seed = 1; seed <= 6; ++seed) {
            SCOPED_TRACE(seed);
            SnippetMachine split;
            prepare(split);
            std::mt19937 gen(seed);
            for (int runs = 0; runs < 100000; ++runs) {
                if (split.cpu.Run(1 + gen() % (seed * 3)) == RunEnd::kHalted) break;
            }
            EXPECT_EQ(End(split), expected);
            EXPECT_EQ(split.cpu.Hash(), whole.cpu.Hash());
        }

        SnippetMachine stepped;
        prepare(stepped);
        stepped.cpu.SetEflags(stepped.cpu.Eflags() | kFlagTf);
        ASSERT_EQ(stepped.RunToHalt(), RunEnd::kHalted);
        EXPECT_EQ(End(stepped), expected);
        if (c.snippet == kMix) {
            EXPECT_EQ(expected.gpr[kEdx], __builtin_bswap32(1000 % 7));
            // One trap per instruction but the HLT, and one per iteration the REPs did before
            // their last.
            EXPECT_EQ(stepped.Eips(kDebug).size(), expected.retired - 1 + (40 - 1) + (7 - 1) + (21 - 1));
        }
    }
}

TEST(SimCpuCounting, ARepInterruptedNTimesRetiresOnceAndMovesEveryByte) {
    SnippetMachine m;
    m.cpu.ApicWrite(0xF0, 0x1FF);
    std::vector<std::uint32_t> ecxSeen;
    m.Handle(kVectorSelf, [&](Ia32& c, const SnippetMachine::Seen& s) {
        EXPECT_EQ(s.eip, m.Start(kRepLong) + 11);  // on the REP
        ecxSeen.push_back(s.ecx);
        c.ApicWrite(0xB0, 0);
        EXPECT_FALSE(c.Iret().faulted);
    });
    for (std::uint32_t i = 0; i < 4000; i += 4) m.ram.Put32(0x100000 + i, i * 2654435761u);
    m.Begin(kRepLong);
    m.cpu.Set(kEcx, 1000);
    m.cpu.SetEflags(m.cpu.Eflags() | kFlagIf);
    std::mt19937 gen(58);
    int raised = 0;
    for (int runs = 0; runs < 10000; ++runs) {
        const RunEnd end = m.cpu.Run(1 + gen() % 40);
        if (end == RunEnd::kHalted) break;
        if (gen() % 3 == 0 && m.cpu.Eip() == m.Start(kRepLong) + 11) {
            m.cpu.RaiseInterrupt(kVectorSelf, false);
            ++raised;
        }
    }
    ASSERT_TRUE(m.cpu.Halted());
    EXPECT_GT(raised, 5);
    EXPECT_EQ(static_cast<int>(ecxSeen.size()), raised);
    for (std::size_t i = 1; i < ecxSeen.size(); ++i) EXPECT_LE(ecxSeen[i], ecxSeen[i - 1]);
    EXPECT_EQ(m.cpu.Retired(), 5u);  // two moves, CLD, the REP once, HLT
    EXPECT_EQ(m.cpu.Get(kEcx), 0u);
    for (std::uint32_t i = 0; i < 4000; i += 4) ASSERT_EQ(m.ram.Get32(0x200000 + i), i * 2654435761u) << i;
}

// The clocks event counts the iterations of a REP under way: its overflow interrupts the REP
// between iterations, at the first stop of the REP after it (each Run's budget makes one).
TEST(SimCpuCounting, AClocksCounterOverflowsAmongTheIterationsOfARep) {
    SnippetMachine m;
    m.cpu.ApicWrite(0xF0, 0x1FF);
    m.cpu.ApicWrite(0x340, 0xCF);
    m.Handle(0xCF, [&m](Ia32& c, const SnippetMachine::Seen&) { m.Stop(c); });
    ASSERT_FALSE(m.cpu.SetMsr(kMsrEvtSel0, (1u << 22) | (1u << 20) | (1u << 17) | 0x79).faulted);
    ASSERT_FALSE(m.cpu.SetMsr(kMsrPerfCtr0, 0u - 1000u).faulted);
    m.Begin(kRepLong);
    m.cpu.Set(kEcx, 100000);
    m.cpu.SetEflags(m.cpu.Eflags() | kFlagIf);
    for (int runs = 0; runs < 10000 && !m.cpu.Halted(); ++runs) m.cpu.Run(100);
    ASSERT_EQ(m.seen.size(), 1u);
    EXPECT_EQ(m.seen[0].eip, m.Start(kRepLong) + 11);  // on the REP
    EXPECT_LE(m.seen[0].ecx, 100000u - (1000 - 3));    // not before 1000 clocks
    EXPECT_GE(m.seen[0].ecx, 100000u - (1000 - 3) - 100);
}

TEST(SimCpuCounting, AHugeRepRunsInIterationsTheBudgetBounds) {
    SnippetMachine m;
    m.Begin(kRepLong);
    m.cpu.Set(kEcx, 0xFFFFFFFFu);  // far past the RAM: holes read all ones and ignore writes
    const std::uint64_t before = m.cpu.Retired();
    ASSERT_EQ(m.cpu.Run(10000), RunEnd::kBudget);
    EXPECT_EQ(m.cpu.Retired() - before, 3u);  // the moves and CLD; the REP is under way
    EXPECT_EQ(m.cpu.Eip(), m.Start(kRepLong) + 11);
    const std::uint32_t left = m.cpu.Get(kEcx);
    EXPECT_LT(left, 0xFFFFFFFFu);
    EXPECT_GE(left, 0xFFFFFFFFu - 10000);
    EXPECT_EQ(m.cpu.Get(kEdi), 0x200000u + 4 * (0xFFFFFFFFu - left));
}

}  // namespace
}  // namespace cpu::test
