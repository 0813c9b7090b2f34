// Counter skid: the performance-counter entry comes S retired instructions after counter 0's
// overflow, S drawn for each overflow from the CE's own generator, which its state carries.
#include <gtest/gtest.h>

#include <array>

#include "platform/cpu/ce_processor.h"
#include "platform/cpu/tests/guest_machine.h"
#include "sim/core/world.h"
#include "tests/support/world_fixture.h"

namespace cpu::test {
namespace {

constexpr std::uint8_t kPerfVector = 0xCF;
constexpr std::uint64_t kArmed = 5;  // each arming: counter 0 at -5

// A guest in an endless loop, counter 0 counting retired instructions with its interrupt, and
// a host-bound handler of the counter's entry that notes each S and arms the counter again.
struct SkidMachine : GuestMachine {
    std::uint64_t armedAt = 0;
    std::vector<std::uint64_t> skids;

    explicit SkidMachine(std::uint32_t skidMax, std::uint64_t seed) : GuestMachine(Config(skidMax, seed)) {
        constexpr std::uint32_t kHandler = 0x31000;
        Gate(kPerfVector, kHandler, 0xE, 0);
        cpu.Bind(kHandler, BoundKind::kGate, [this](Ia32& c) {
            skids.push_back(c.Retired() - armedAt - kArmed);
            Arm(c);
            c.ApicWrite(0xB0, 0);
            EXPECT_FALSE(c.Iret().faulted);
        });
        cpu.ApicWrite(0xF0, 0x1FF);
        cpu.ApicWrite(0x340, kPerfVector);
        Start(kLoopN);
        cpu.Set(kEcx, 0);  // endless
        cpu.SetEflags(cpu.Eflags() | kFlagIf);
        EXPECT_FALSE(cpu.SetMsr(kMsrEvtSel0, (1u << 22) | (1u << 20) | (1u << 17) | (1u << 16) | 0xC0).faulted);
        Arm(cpu);
    }
    static SimCpuConfig Config(std::uint32_t skidMax, std::uint64_t seed) {
        SimCpuConfig c;
        c.skidMax = skidMax;
        c.skidSeed = seed;
        return c;
    }
    void Arm(Ia32& c) {
        EXPECT_FALSE(c.SetMsr(kMsrPerfCtr0, 0u - kArmed).faulted);
        armedAt = c.Retired();
    }
    // Runs until `n` more entries have come.
    void Overflows(std::size_t n) {
        const std::size_t until = skids.size() + n;
        while (skids.size() < until) ASSERT_NE(cpu.Run(1000), RunEnd::kStopped);
    }
};

TEST(SimCpuSkid, EachEntryComesItsDrawnCountOfInstructionsAfterTheOverflow) {
    SkidMachine m(7, 0x58);
    m.Overflows(100000);
    std::array<unsigned, 8> seen{};
    for (std::uint64_t s : m.skids) {
        ASSERT_LE(s, 7u);
        ++seen[s];
    }
    for (unsigned s = 0; s <= 7; ++s) EXPECT_GT(seen[s], 10000u) << "S = " << s;
    // Each S is the next draw of the processor's generator, seeded as configured.
    sim::Rng draws(0x58);
    for (std::size_t i = 0; i < m.skids.size(); ++i) ASSERT_EQ(m.skids[i], draws.Below(8)) << "overflow " << i;

    SkidMachine none(0, 0x58);
    none.Overflows(1000);
    for (std::uint64_t s : none.skids) ASSERT_EQ(s, 0u);
}

TEST(SimCpuSkid, ACounterLoadedWithMinusOneOverflowsAfterTheNextInstruction) {
    SkidMachine m(0, 3);
    m.Overflows(10);
    const std::uint64_t before = m.cpu.Retired();
    const std::uint64_t skidsBefore = m.skids.size();
    ASSERT_FALSE(m.cpu.SetMsr(kMsrPerfCtr0, 0xFFFFFFFFu).faulted);
    m.armedAt = m.cpu.Retired() - (kArmed - 1);  // the handler's S counts from one instruction on
    m.Overflows(1);
    ASSERT_EQ(m.skids.size(), skidsBefore + 1);
    EXPECT_EQ(m.skids.back(), 0u);  // the entry after exactly one instruction
    EXPECT_GT(m.cpu.Retired(), before);
}

// A miscount goes with the next instruction counted in an armed quantum: counter 0's entry comes
// one instruction earlier or later (never before that instruction, and not lost when the extra
// count is the one that overflows), counter 1 counts it alike, and one asked while counting is
// stopped waits until the counter is armed again; each counter keeps what it was miscounted by
// until it is written.
TEST(SimCpuSkid, AMiscountMovesTheNextEntryByOneInstruction) {
    struct Case {
        std::uint32_t left;  // counter 0 at -left when the miscount is asked
        int delta;
        bool stopped;  // asked with counting stopped; armed again some instructions later
        std::uint64_t entryAfter;  // retired instructions from the arming to the entry
    };
    constexpr std::uint32_t kOn = (1u << 17) | (1u << 16) | 0xC0, kInterrupt = 1u << 20, kEnable = 1u << 22;
    for (const Case& k : {Case{5, 1, false, 4}, Case{5, -1, false, 6}, Case{1, 1, false, 1}, Case{1, -1, false, 2},
                          Case{5, 1, true, 4}, Case{1, -1, true, 2}}) {
        SCOPED_TRACE(::testing::Message() << "left " << k.left << ", delta " << k.delta << (k.stopped ? ", stopped" : ""));
        SkidMachine m(0, 3);
        m.Overflows(3);
        ASSERT_FALSE(m.cpu.SetMsr(kMsrEvtSel1, kOn).faulted);
        if (k.stopped) {
            ASSERT_FALSE(m.cpu.SetMsr(kMsrEvtSel0, kInterrupt | kOn).faulted);
        }
        ASSERT_FALSE(m.cpu.SetMsr(kMsrPerfCtr0, 0u - k.left).faulted);
        m.cpu.MiscountNextInstruction(k.delta);
        if (k.stopped) {
            ASSERT_EQ(m.cpu.Run(3), RunEnd::kBudget);
            ASSERT_FALSE(m.cpu.SetMsr(kMsrEvtSel0, kEnable | kInterrupt | kOn).faulted);
        }
        ASSERT_FALSE(m.cpu.SetMsr(kMsrPerfCtr1, 0).faulted);
        const std::uint64_t from = m.cpu.Retired();
        m.armedAt = from + k.entryAfter - kArmed;
        const std::size_t before = m.skids.size();
        m.Overflows(1);
        ASSERT_EQ(m.skids.size(), before + 1);
        EXPECT_EQ(m.skids.back(), 0u) << "the entry came " << m.skids.back() << " instructions late";
        std::uint64_t counted = 0;
        ASSERT_FALSE(m.cpu.Msr(kMsrPerfCtr1, counted).faulted);
        EXPECT_EQ(static_cast<std::int64_t>(counted), static_cast<std::int64_t>(m.cpu.Retired() - from) + k.delta);
        // What the counters are off the true count: counter 1's miscount stays until it is
        // written; the handler's arming wrote counter 0.
        EXPECT_EQ(m.cpu.Miscounted(1), k.delta);
        EXPECT_EQ(m.cpu.Miscounted(0), 0);
    }
}

TEST(SimCpuSkid, AStateCopiedIntoAnotherProcessorGoesOnDrawingWhatTheOriginalDraws) {
    SkidMachine a(7, 11);
    a.Overflows(500);
    SkidMachine b(7, 12);  // another generator until the copy
    b.ram.bytes() = a.ram.bytes();
    b.cpu.SetState(a.cpu.State());
    b.armedAt = a.armedAt;
    const std::size_t from = a.skids.size();
    b.skids.clear();
    a.Overflows(500);
    b.Overflows(500);
    EXPECT_EQ(std::vector<std::uint64_t>(a.skids.begin() + static_cast<std::ptrdiff_t>(from), a.skids.end()), b.skids);
}

// Each CE's generator is seeded from the run's seed and its number: two CEs of one world differ,
// and each is the same in every run of that seed.
class SimCpuSkidWorld : public vlxtest::WorldFixture {};

TEST_F(SimCpuSkidWorld, TwoCesDrawDifferentSequencesEachTheSameInEveryRunOfOneSeed) {
    auto seeds = [&](std::uint64_t seed) {
        Reseed(seed);
        std::array<std::uint64_t, 2> out{};
        for (int ce = 1; ce <= 2; ++ce) {
            sim::Machine& m = Boot("CE" + std::to_string(ce));
            out[ce - 1] = CeProcessor::Start(m, 500, 1, 7, ce).cpu().State().skidRng;
        }
        return out;
    };
    auto draws = [](std::uint64_t seed) {
        SkidMachine m(7, seed);
        m.Overflows(64);
        return m.skids;
    };
    const auto first = seeds(7);
    const auto again = seeds(7);
    EXPECT_EQ(first, again);
    EXPECT_NE(draws(first[0]), draws(first[1]));
    EXPECT_EQ(draws(first[0]), draws(again[0]));
    EXPECT_NE(seeds(8), first);
}

}  // namespace
}  // namespace cpu::test
