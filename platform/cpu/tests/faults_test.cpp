// Faults as the guest's handlers see them: each snippet's fault reaches a host-bound handler
// through the IDT with its vector, error code, EIP (the faulting instruction, prefixes included,
// for a fault; the next one for a trap) and CR2, as written beside the snippet.
#include <gtest/gtest.h>

#include "platform/cpu/tests/snippets.h"

namespace cpu::test {
namespace {

struct FaultCase {
    const char* name;
    Snippet snippet;
    bool ring3;
    std::function<void(SnippetMachine&)> setup;
    std::function<void(SnippetMachine&)> check;
};

TEST(SimCpuFaults, EachFaultReachesItsHandlerWithItsVectorEipErrorCodeAndCr2) {
    auto paging = [](SnippetMachine& m) {
        m.EnablePaging();
        m.SetPte(0x500000, 0);
    };
    const FaultCase cases[] = {
        {"#DE: a zero divisor", kFDe, false, nullptr,
         [](SnippetMachine& m) { EXPECT_EQ(m.cpu.Get(kEax), 1u); }},
        {"#DE: a quotient too wide, at the prefix", kFIdiv, false, nullptr, nullptr},
        {"#BP: INT3 is a trap", kFInt3, false, nullptr, nullptr},
        {"#UD: an opcode the processor lacks", kFUd, false, nullptr, nullptr},
        {"#UD: LOCK on a register operand", kFLock, false, nullptr, nullptr},
        {"#NM: an MMX instruction with CR0.TS", kFNm, false,
         [](SnippetMachine& m) { ASSERT_FALSE(m.cpu.SetCr(0, m.cpu.Cr(0) | kCr0Ts).faulted); }, nullptr},
        {"#GP: CLI above IOPL", kFCli, true, nullptr, nullptr},
        {"#GP: HLT outside ring 0", kFHlt, true, nullptr, nullptr},
        {"#GP: RDTSC with CR4.TSD outside ring 0", kFRdtsc, true,
         [](SnippetMachine& m) { ASSERT_FALSE(m.cpu.SetCr(4, kCr4Tsd).faulted); }, nullptr},
        {"#PF: in a REP's third iteration", kFPfRep, false, paging,
         [](SnippetMachine& m) {
             EXPECT_EQ(m.cpu.Get(kEcx), 3u);  // two iterations done
             EXPECT_EQ(m.cpu.Get(kEdi), 0x500000u);
         }},
        {"#PF: a fetch running into an unmapped page", kFPfFetch, false,
         [&](SnippetMachine& m) {
             paging(m);
             m.ram.bytes()[0x4FFFFE] = 0x05;  // ADD EAX, imm32: four more bytes, across the page
         },
         nullptr},
        {"#PF: a gate's stack pushes", kFPfGate, true,
         [&](SnippetMachine& m) {
             paging(m);
             m.ram.Put32(kTssMain + 4, 0x501000);
             m.Gate(0x40, m.At(kIntHandler), 0xE, 3);
             // The page fault goes to a task of its own, whose stack is good.
             m.Tss(kTssGate, kHandlers + 16 * kPageFault, 0xC000);
             m.Gate(kPageFault, 0, 5, 0, kSelTssGate);
             m.cpu.Bind(kHandlers + 16 * kPageFault, BoundKind::kTask, [&m](Ia32& c) {
                 m.seen.push_back({kPageFault, SnippetMachine::Read32(c, c.Get(kEsp)), m.ram.Get32(kTssMain + 0x20),
                                   m.ram.Get32(kTssMain + 0x4C), c.Cr(2), c.Dr(6), c.Get(kEcx), c.Retired()});
                 m.Stop(c);
             });
         },
         nullptr},
        {"#GP: a selector past the GDT's limit", kFGpSel, false, nullptr, nullptr},
        {"#NP: a segment not present", kFNp, false, nullptr, nullptr},
        {"#SS: a push past the stack segment's limit", kFSs, true,
         [](SnippetMachine& m) { m.SetDescriptor(9, Descriptor(0x100000, 0xFFF, 0xF2, 0x4)); }, nullptr},
        {"#TS: a task-state segment too small", kFTs, false,
         [](SnippetMachine& m) { m.SetDescriptor(11, Descriptor(kTssCall, 0x20, 0x89, 0)); }, nullptr},
        {"#DF: a divide error whose gate is not present", kFDf, false,
         [](SnippetMachine& m) { m.ram.Put32(kIdt + 4, m.ram.Get32(kIdt + 4) & ~0x8000u); }, nullptr},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        SnippetMachine m;
        for (unsigned v = 0; v < 32; ++v) m.Handle(v, [&m](Ia32& cpu, const auto&) { m.Stop(cpu); });
        if (c.setup) c.setup(m);
        if (c.ring3) {
            m.StartRing3(kHltOnly);
        }
        m.Begin(c.snippet);
        ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);
        const std::vector<std::uint32_t> expected = m.List(c.snippet);
        ASSERT_EQ(expected.size(), 4u);
        ASSERT_EQ(m.seen.size(), 1u);
        const SnippetMachine::Seen& s = m.seen[0];
        EXPECT_EQ(s.vector, expected[0]);
        EXPECT_EQ(s.error, expected[1]);
        EXPECT_EQ(s.eip, expected[2]);
        if (expected[3] != 0xFFFFFFFFu) {
            EXPECT_EQ(s.cr2, expected[3]);
        }
        EXPECT_EQ(s.cs, c.ring3 ? kCode3 : kCode0);
        if (c.check) c.check(m);
    }
}

// A page fault in the middle of a REP MOVSD whose handler maps the page: the instruction goes
// on where it stopped, retires once and moves every byte.
TEST(SimCpuFaults, APageFaultInARepMovsdThatTheHandlerMapsLetsItFinish) {
    SnippetMachine m;
    m.EnablePaging();
    m.SetPte(0x400000, 0);
    for (std::uint32_t i = 0; i < 8192; i += 4) m.ram.Put32(0x300000 + i, i ^ 0x5A5A0000u);
    m.Handle(kPageFault, [&m](Ia32& c, const SnippetMachine::Seen& s) {
        EXPECT_EQ(s.cr2, 0x400000u);
        EXPECT_EQ(s.error, 2u);  // a supervisor write to a page not present
        EXPECT_EQ(s.ecx, 1024u);
        m.SetPte(0x400000, 0x400000 | 7);
        c.Set(kEsp, c.Get(kEsp) + 4);
        EXPECT_FALSE(c.Iret().faulted);
    });
    m.Begin(kPfMovsd);
    ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);
    ASSERT_EQ(m.seen.size(), 1u);
    EXPECT_EQ(m.seen[0].eip, m.Start(kPfMovsd) + 16);  // on the REP
    EXPECT_EQ(m.cpu.Get(kEcx), 0u);
    EXPECT_EQ(m.cpu.Get(kEdi), 0x3FF000u + 8192);
    EXPECT_EQ(m.cpu.Retired(), 6u);
    for (std::uint32_t i = 0; i < 8192; i += 4) ASSERT_EQ(m.ram.Get32(0x3FF000 + i), i ^ 0x5A5A0000u) << i;
}

}  // namespace
}  // namespace cpu::test
