// The local APIC, the performance counters, the time-stamp counter and the model-specific
// registers, by guest programs and through the host's interface.
#include <gtest/gtest.h>

#include "platform/cpu/tests/guest_machine.h"

namespace cpu::test {
namespace {

constexpr std::uint32_t kApic = kApicDefaultBase;

// Vector 0x50 is raised while IF is clear, so it stays pending; STI then holds it back for one
// more instruction. The return address in the handler's frame must therefore lie behind the NOP,
// not directly behind STI.
TEST(SimCpuApic, SelfInterruptHeldWhileIfIsZeroThenTakenAfterTheInstructionBehindSti) {
    GuestMachine m;
    m.Gate(0x50, m.At(kApicHandler), 0xE, 0);
    m.Start(kApicSelf);
    ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);
    EXPECT_EQ(m.cpu.Get(kEax), 0u);
    EXPECT_EQ(m.cpu.Get(kEbx), 1u);
    EXPECT_EQ(m.ram.Get32(0x5104), m.At(kApicSelf) + 29);  // STI's shadow: after the NOP behind it
    // The in-service bits come 32 to a register, 0x10 bytes apart: 0x50 / 32 = 2, so this reads
    // 0x120. Zero shows that the handler's EOI cleared the vector.
    EXPECT_EQ(m.cpu.ApicRead(0x100 + (0x50 / 32) * 0x10), 0u);
}

// A vector's priority class is its high four bits, so 0x50 is class 5 and is held while the task
// priority's class is 5 or more, even with IF set.
TEST(SimCpuApic, HeldWhileTheTprClassIsAtOrAboveIt) {
    GuestMachine m;
    m.Gate(0x50, m.At(kApicHandler), 0xE, 0);
    m.Start(kApicTpr);
    ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);
    EXPECT_EQ(m.cpu.Get(kEax), 0u);
    EXPECT_EQ(m.cpu.Get(kEbx), 1u);
}

TEST(SimCpuApic, EoiEndsTheHighestOfTwoInService) {
    GuestMachine m;
    m.Gate(0x60, m.At(kApicH60), 0xE, 0);
    m.Gate(0x70, m.At(kApicH70), 0xE, 0);
    m.Start(kApicNested);
    ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);
    // Both vectors fall in the register for 96 to 127: 0x60 is bit 0 and 0x70 is bit 16. An EOI
    // names no vector and clears the highest bit set, so bit 0 is left after the first one.
    EXPECT_EQ(m.ram.Get32(0x5204), 0x00010001u);  // 0x60 and 0x70 in service
    EXPECT_EQ(m.ram.Get32(0x5208), 0x00000001u);  // 0x70 ended first
    EXPECT_EQ(m.ram.Get32(0x520C), 0u);
    EXPECT_EQ(m.cpu.ApicRead(0xA0), 0u);
}

TEST(SimCpuApic, DeviceInterruptWakesAHaltedProcessor) {
    GuestMachine m;
    m.Gate(0x50, m.At(kApicHandler), 0xE, 0);
    // Bit 8 of the spurious-interrupt register enables the APIC in software; the low byte 0xFF is
    // the spurious vector.
    m.cpu.ApicWrite(0xF0, 0x1FF);
    m.cpu.SetEflags(m.cpu.Eflags() | kFlagIf);
    m.Start(kHltOnly);
    ASSERT_EQ(m.cpu.Run(100), RunEnd::kHalted);
    // Running again without an interrupt must leave the processor halted.
    ASSERT_EQ(m.cpu.Run(100), RunEnd::kHalted);
    m.cpu.RaiseInterrupt(0x50, true);
    EXPECT_NE(m.cpu.ApicRead(0x180 + (0x50 / 32) * 0x10) & (1u << (0x50 % 32)), 0u);  // level: TMR
    EXPECT_EQ(m.cpu.Run(100), RunEnd::kInterrupt);
    EXPECT_FALSE(m.cpu.Halted());
    ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);  // the handler returns past the HLT, into INT3
    EXPECT_EQ(m.ram.Get32(0x5100), 1u);
    EXPECT_EQ(m.Vector(), kBreakpoint);
}

TEST(SimCpuApic, MessagesToOtherProcessorsAreRecorded) {
    GuestMachine m;
    m.cpu.ApicWrite(0xF0, 0x1FF);
    // The destination goes in first, because the write to 0x300 is what sends the message.
    m.cpu.ApicWrite(0x310, 0x01000000);
    m.cpu.ApicWrite(0x300, 0x00000500);  // INIT to APIC 1
    m.cpu.ApicWrite(0x300, 0x000C0060);  // fixed 0x60 to all but self: not raised here
    const ApicState& a = m.cpu.State().apic;
    EXPECT_EQ(a.sentCount, 2u);
    EXPECT_EQ(a.sent[0].icrLow, 0x500u);
    EXPECT_EQ(a.sent[0].icrHigh, 0x01000000u);
    EXPECT_EQ(a.sent[1].icrLow, 0x000C0060u);
    // Register 3 of the request bits covers 0x60; it stays zero because the "all but self"
    // shorthand leaves out the sender.
    EXPECT_EQ(m.cpu.ApicRead(0x200 + 3 * 0x10), 0u);
    EXPECT_EQ(m.cpu.ApicRead(0x30) & 0xFF, 0x11u);
}

class SimCpuCounters : public ::testing::TestWithParam<std::uint32_t> {};

// Counter 0 starts at -n and wraps to 0 on the nth counted instruction. The exact match holds only
// without skid, as a nonzero skidMax could delay the entry past that instruction.
TEST_P(SimCpuCounters, CounterLoadedWithMinusNReachesVector0xCFAfterExactlyN) {
    const std::uint32_t n = GetParam();
    GuestMachine m;
    m.cpu.Set(kEsi, 0u - n);
    m.Start(kPerfArm);
    RunEnd end;
    do {
        end = m.cpu.Run(1000);
    } while (end == RunEnd::kBudget);
    ASSERT_EQ(end, RunEnd::kInterrupt);
    std::uint64_t c1 = 0;
    ASSERT_FALSE(m.cpu.Msr(kMsrPerfCtr1, c1).faulted);
    EXPECT_EQ(c1, n);  // counting alongside since the same arming write
    std::uint64_t c0 = 0;
    ASSERT_FALSE(m.cpu.Msr(kMsrPerfCtr0, c0).faulted);
    EXPECT_EQ(c0, 0u);
    ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);
    EXPECT_EQ(m.Vector(), 0xCFu);
    // With n = 57 the frame points 57 bytes into the NOPs, at the first one not yet executed.
    EXPECT_EQ(m.FrameEip(), m.At(kPerfNops) + n);  // one-byte NOPs
}
INSTANTIATE_TEST_SUITE_P(Counts, SimCpuCounters, ::testing::Values(1u, 2u, 57u, 199u));

TEST(SimCpuCountersMsr, WritesAreFortyBitsSignExtendedFromBit31) {
    struct Case {
        std::uint64_t written, read;
    };
    // Only the low 32 bits of a write count, and bit 31 fills bits 32 to 39. 0x1280000000 loses
    // its 0x12 and, with bit 31 set, reads 0xFF80000000; 0x1200000001 has bit 31 clear and reads
    // 1.
    for (const Case c : {Case{0x0000001280000000ull, 0xFF80000000ull}, Case{0x7FFFFFFFull, 0x7FFFFFFFull},
                         Case{0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFull}, Case{0x1200000001ull, 1}}) {
        GuestMachine m;
        for (std::uint32_t msr : {kMsrPerfCtr0, kMsrPerfCtr1}) {
            ASSERT_FALSE(m.cpu.SetMsr(msr, c.written).faulted);
            std::uint64_t v = 0;
            ASSERT_FALSE(m.cpu.Msr(msr, v).faulted);
            EXPECT_EQ(v, c.read);
        }
    }
}

TEST(SimCpuCountersMsr, NonHaltedClocksCountInstructionsAndHostTimeButNotAHalt) {
    GuestMachine m{SimCpuConfig{500, 3}};
    // Bit 22 enables the counter, bits 16 and 17 count user and supervisor mode, and event 0x79 is
    // clocks while not halted.
    ASSERT_FALSE(m.cpu.SetMsr(kMsrEvtSel0, (1u << 22) | (3u << 16) | 0x79).faulted);
    m.Start(kHltOnly);
    ASSERT_EQ(m.cpu.Run(10), RunEnd::kHalted);
    std::uint64_t v = 0;
    ASSERT_FALSE(m.cpu.Msr(kMsrPerfCtr0, v).faulted);
    EXPECT_EQ(v, 3u);  // the HLT, 3 clocks
    // These 100,000 ns are 50,000 clocks at 500 MHz, but they pass during the halt and must not
    // reach the counter.
    m.time.Advance(100'000);
    ASSERT_EQ(m.cpu.Run(10), RunEnd::kHalted);
    ASSERT_FALSE(m.cpu.Msr(kMsrPerfCtr0, v).faulted);
    EXPECT_EQ(v, 3u);
    m.cpu.ChargeNs(100);  // host code's time: 50 clocks at 500 MHz
    ASSERT_FALSE(m.cpu.Msr(kMsrPerfCtr0, v).faulted);
    EXPECT_EQ(v, 53u);
}

TEST(SimCpuCountersMsr, HostChargedClocksCanOverflowTheCounter) {
    GuestMachine m;
    m.cpu.ApicWrite(0xF0, 0x1FF);
    // Entry 0x340 routes counter overflows, here to vector 0xCF. The APIC is enabled first because
    // a software-disabled one keeps its local vector entries masked.
    m.cpu.ApicWrite(0x340, 0xCF);
    ASSERT_FALSE(m.cpu.SetMsr(kMsrPerfCtr0, 0u - 10u).faulted);
    ASSERT_FALSE(m.cpu.SetMsr(kMsrEvtSel0, (1u << 22) | (1u << 20) | (1u << 17) | 0x79).faulted);
    // 100 ns are 50 clocks at 500 MHz, enough to carry the counter from -10 past zero without a
    // guest instruction. The interrupt is looked for in the request bits, as nothing runs that
    // could take it.
    m.cpu.ChargeNs(100);
    EXPECT_NE(m.cpu.ApicRead(0x200 + (0xCF / 32) * 0x10) & (1u << (0xCF % 32)), 0u);
}

TEST(SimCpuTsc, RateFollowsClocksPerInstructionAndMsr0x10SetsIt) {
    GuestMachine m{SimCpuConfig{500, 2}};
    m.Start(kTscRate);
    ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);
    // RDTSC reads the counter before it retires itself, so the first one falls inside the measured
    // span and the second does not: 102 instructions at 2 clocks give 204.
    EXPECT_EQ(m.cpu.Get(kEax), 102u * 2);  // the first RDTSC, the MOV and 100 NOPs

    GuestMachine w{SimCpuConfig{500, 1}};
    w.time.Advance(1000);  // 500 clocks of virtual time
    EXPECT_EQ(w.cpu.Tsc(), 500u);
    ASSERT_FALSE(w.cpu.SetMsr(kMsrTsc, 1'000'000'000'000ull).faulted);
    // 10 ns add 5 clocks to the value just written. RDTSC is the first instruction run, so no
    // retired instruction adds to them.
    w.time.Advance(10);
    w.Start(kRdtscOnly);
    ASSERT_EQ(w.RunToHalt(), RunEnd::kHalted);
    EXPECT_EQ((static_cast<std::uint64_t>(w.cpu.Get(kEdx)) << 32) | w.cpu.Get(kEsi), 1'000'000'000'005ull);
}

TEST(SimCpuTsc, RdtscAtRing3WithTsdIsAGeneralProtectionFault) {
    for (const bool tsd : {false, true}) {
        GuestMachine m;
        // The breakpoint gate needs DPL 3 to be usable from ring 3; otherwise INT3 itself would
        // raise a general-protection fault and the case without TSD would end in the wrong vector.
        m.Gate(3, m.At(kStubs) + 16 * 3, 0xE, 3);
        ASSERT_FALSE(m.cpu.SetCr(4, tsd ? kCr4Tsd : 0).faulted);
        m.StartRing3(kRdtscOnly);
        ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);
        EXPECT_EQ(m.Vector(), tsd ? kGeneralProtection : kBreakpoint);
        EXPECT_EQ(m.Error(), tsd ? 0u : 0xFFFFFFFFu);
    }
}

TEST(SimCpuMsr, UnknownMsrAndPrivilegedAccessAreGeneralProtection) {
    struct Case {
        const char* name;
        std::uint32_t ecx;
        bool ring3;
        bool faults;
    };
    // The last two cases read the same register, so only the privilege level can account for the
    // different outcome.
    for (const Case c : {Case{"unknown", 0x1234, false, true}, Case{"kept", 0x2FF, false, false},
                         Case{"kept at ring 3", 0x2FF, true, true}}) {
        SCOPED_TRACE(c.name);
        GuestMachine m;
        m.cpu.Set(kEcx, c.ecx);
        if (c.ring3) {
            m.StartRing3(kRdmsrEcx);
            m.cpu.Set(kEcx, c.ecx);
        } else {
            m.Start(kRdmsrEcx);
        }
        ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);
        EXPECT_EQ(m.Events(), c.faults ? 1u : 0u);
        if (c.faults) {
            EXPECT_EQ(m.Vector(), kGeneralProtection);
            EXPECT_EQ(m.Error(), 0u);
        }
    }
    GuestMachine m;
    // All registers are written before any is read back, and each value carries its own index, so
    // two registers sharing storage would show up. 0x2FF, for example, must read
    // 0x12345678000002FF.
    for (std::uint32_t msr : kKeptMsrs) {
        ASSERT_FALSE(m.cpu.SetMsr(msr, 0x1234567800000000ull | msr).faulted);
    }
    for (std::uint32_t msr : kKeptMsrs) {
        std::uint64_t v = 0;
        ASSERT_FALSE(m.cpu.Msr(msr, v).faulted);
        EXPECT_EQ(v, 0x1234567800000000ull | msr);
    }
}

}  // namespace
}  // namespace cpu::test
