// Protected mode's system layer, by short guest programs: paging and its faults, interrupt and
// trap gates across rings, and hardware task switches.
#include <gtest/gtest.h>

#include <functional>

#include "platform/cpu/tests/guest_machine.h"

namespace cpu::test {
namespace {

// Serves two fields of a case: as the error of a vector that pushes no error code, and as the
// vector of a case that must end without an event.
constexpr std::uint32_t kNoError = 0xFFFFFFFFu;

// One guest program and the state it must end in. With kNoError as the vector, error and cr2 are
// not compared, and cr2 is compared for page faults alone, so the zeros elsewhere are fillers.
// setup and check may be null.
struct FaultCase {
    const char* name;
    Entry entry;
    bool ring3;
    std::function<void(GuestMachine&)> setup;
    std::uint32_t vector;  // recorded by the stubs
    std::uint32_t error;
    std::uint32_t cr2;
    std::function<void(GuestMachine&)> check;
};

// Each case gets a fresh GuestMachine, so page tables and gates changed by one setup do not reach
// the next. The ASSERT returns from this function: a program that does not halt ends the whole
// table, while a failed EXPECT lets the later cases run.
void RunCases(const std::vector<FaultCase>& cases) {
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        GuestMachine m;
        if (c.setup) c.setup(m);
        if (c.ring3) {
            m.StartRing3(c.entry);
        } else {
            m.Start(c.entry);
        }
        ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);
        if (c.vector != kNoError) {
            EXPECT_EQ(m.Events(), 1u);
            EXPECT_EQ(m.Vector(), c.vector);
            EXPECT_EQ(m.Error(), c.error);
            if (c.vector == kPageFault) {
                EXPECT_EQ(m.Cr2(), c.cr2);
            }
        } else {
            EXPECT_EQ(m.Events(), 0u);
        }
        if (c.check) c.check(m);
    }
}

TEST(SimCpuPaging, ProgramsEndInTheirStates) {
    // Maps memory and leaves gate 3 as it was. In the last case INT3 from ring 3 therefore fails
    // on the gate's DPL, with error 3 * 8 + 2 = 26: the vector from bit 3 up, and bit 1 for the
    // IDT.
    auto paging = [](GuestMachine& m) { m.EnablePaging(); };
    // The page-fault error codes below are sums: 1 when the page was present and its protection
    // refused the access, 2 for a write, 4 for an access from ring 3. A user write to a present
    // read-only page gives 1 + 2 + 4 = 7, a supervisor read of a missing page 0.
    RunCases({
        {"4 KB page mapped elsewhere, accessed and dirty set", kPagingMap4k, false,
         [](GuestMachine& m) {
             m.EnablePaging();
             // The entry starts as present and writable (3) only, so the 0x60 checked below,
             // accessed 0x20 and dirty 0x40, must come from the processor's own walk.
             m.SetPte(0x400000, 0x150000 | 3);
         },
         kNoError, 0, 0,
         [](GuestMachine& m) {
             EXPECT_EQ(m.ram.Get32(0x150000), 0x11223344u);
             EXPECT_EQ(m.cpu.Get(kEax), 0x11223344u);
             EXPECT_EQ(m.Pte(0x400000) & 0x60, 0x60u);
         }},
        {"4 MB page", kPagingMap4m, false,
         [](GuestMachine& m) {
             m.EnablePaging();
             ASSERT_FALSE(m.cpu.SetCr(4, kCr4Pse).faulted);
             // Each directory entry is 4 bytes and spans 4 MB, so offset 8 is entry 2, linear
             // 0x800000. Bit 0x80 makes it a large page, which needs the PSE bit set just before.
             m.ram.Put32(kPageDirectory + 8, 0x83);  // linear 8 MB to physical 0, writable
         },
         kNoError, 0, 0,
         [](GuestMachine& m) {
             EXPECT_EQ(m.cpu.Get(kEax), m.ram.Get32(0x20000));
             EXPECT_EQ(m.ram.Get32(0x30000), 0x55667788u);
             EXPECT_EQ(m.ram.Get32(kPageDirectory + 8) & 0x60, 0x60u);
         }},
        {"page-table entry read through a self-map", kPagingSelfmap, false,
         [](GuestMachine& m) {
             m.EnablePaging();
             // Entry 0x300 points back at the directory, so the page tables appear from linear
             // 0xC0000000 on. The entry for 0x20000, page 0x20, is then at 0xC0000000 + 0x20 * 4 =
             // 0xC0000080.
             m.ram.Put32(kPageDirectory + 0x300 * 4, kPageDirectory | 3);
         },
         kNoError, 0, 0, [](GuestMachine& m) { EXPECT_EQ(m.cpu.Get(kEax), m.Pte(0x20000)); }},
        {"read of a page not present", kRead500000, false,
         [](GuestMachine& m) {
             m.EnablePaging();
             m.SetPte(0x500000, 0);
         },
         kPageFault, 0, 0x500000, nullptr},
        {"write to a page not present", kWrite500000, false,
         [](GuestMachine& m) {
             m.EnablePaging();
             m.SetPte(0x500000, 0);
         },
         kPageFault, 2, 0x500000, nullptr},
        {"user read of a page not present", kRead500000, true,
         [](GuestMachine& m) {
             m.EnablePaging();
             m.SetPte(0x500000, 0);
         },
         kPageFault, 4, 0x500000, nullptr},
        {"user write to a page not present", kWrite500000, true,
         [](GuestMachine& m) {
             m.EnablePaging();
             m.SetPte(0x500000, 0);
         },
         kPageFault, 6, 0x500000, nullptr},
        {"supervisor write to a read-only page with WP", kWrite150000, false,
         [](GuestMachine& m) {
             m.EnablePaging(kCr0Wp);
             // 5 is present and user without the writable bit. WP makes ring 0 obey that, so the
             // write faults with 1 + 2 = 3 and memory keeps its zero.
             m.SetPte(0x150000, 0x150000 | 5);
         },
         kPageFault, 3, 0x150000, [](GuestMachine& m) { EXPECT_EQ(m.ram.Get32(0x150000), 0u); }},
        {"supervisor write to a read-only page without WP", kWrite150000, false,
         [](GuestMachine& m) {
             m.EnablePaging();
             // The same entry as in the case before. With WP clear, ring 0 ignores the missing
             // writable bit, so the store lands and the one event is the breakpoint.
             m.SetPte(0x150000, 0x150000 | 5);
         },
         kBreakpoint, kNoError, 0, [](GuestMachine& m) { EXPECT_EQ(m.ram.Get32(0x150000), 0xABCDu); }},
        {"user read of a supervisor page", kRead150000, true,
         [](GuestMachine& m) {
             m.EnablePaging();
             m.SetPte(0x150000, 0x150000 | 3);
         },
         kPageFault, 5, 0x150000, nullptr},
        {"user write to a read-only user page", kWrite150000, true,
         [](GuestMachine& m) {
             m.EnablePaging();
             m.SetPte(0x150000, 0x150000 | 5);
         },
         kPageFault, 7, 0x150000, nullptr},
        {"fetch from a page not present", kFetch500000, false,
         [](GuestMachine& m) {
             m.EnablePaging();
             // A fetch from a missing page reports the same code as a read, 0. The frame's EIP is
             // the target, so the transfer itself was complete before the fault.
             m.SetPte(0x500000, 0);
         },
         kPageFault, 0, 0x500000, [](GuestMachine& m) { EXPECT_EQ(m.FrameEip(), 0x500000u); }},
        {"user fetch from a supervisor page", kUserFetch150000, true,
         [](GuestMachine& m) {
             m.EnablePaging();
             m.SetPte(0x150000, 0x150000 | 3);
         },
         kPageFault, 5, 0x150000, [](GuestMachine& m) { EXPECT_EQ(m.FrameCs(), kCode3); }},
        {"user read of a user page", kRead150000, true,
         [](GuestMachine& m) {
             m.EnablePaging();
             // INT3 is checked against its gate's DPL, so a ring 3 program can end in a breakpoint
             // only if gate 3 has DPL 3. The stubs are 16 bytes apart, hence 16 * 3.
             m.Gate(3, m.At(kStubs) + 16 * 3, 0xE, 3);
         },
         kBreakpoint, kNoError, 0, nullptr},
        {"int3 at ring 3 through a gate of DPL 0", kRead150000, true, paging, kGeneralProtection, 3 * 8 + 2, 0,
         nullptr},
    });
}

TEST(SimCpuPaging, TlbKeepsGlobalPagesOverACr3WriteAndACr4WriteDropsThem) {
    GuestMachine m;
    m.EnablePaging();
    ASSERT_FALSE(m.cpu.SetCr(4, kCr4Pge).faulted);
    m.SetPte(0x400000, 0x150000 | 0x103);  // global
    m.SetPte(0x401000, 0x151000 | 0x003);
    m.ram.Put32(0x150000, 1);
    m.ram.Put32(0x151000, 2);
    std::array<std::uint8_t, 4> v{};
    // These two reads load the translations into the TLB. Without them the reads after the entries
    // are cleared would walk the tables, and the global page would fault too.
    ASSERT_FALSE(m.cpu.ReadLinear(0x400000, v).faulted);
    ASSERT_FALSE(m.cpu.ReadLinear(0x401000, v).faulted);
    m.SetPte(0x400000, 0);
    m.SetPte(0x401000, 0);
    ASSERT_FALSE(m.cpu.SetCr(3, kPageDirectory).faulted);
    EXPECT_FALSE(m.cpu.ReadLinear(0x400000, v).faulted);  // global: kept
    const FaultRecord f = m.cpu.ReadLinear(0x401000, v);
    EXPECT_TRUE(f.faulted);
    EXPECT_EQ(f.vector, kPageFault);
    EXPECT_EQ(f.cr2, 0x401000u);
    // CR4 already holds this value, so the test requires the write itself to empty the TLB, even
    // with no change of PGE.
    ASSERT_FALSE(m.cpu.SetCr(4, kCr4Pge).faulted);  // a CR4 write drops all
    EXPECT_TRUE(m.cpu.ReadLinear(0x400000, v).faulted);
}

TEST(SimCpuGates, ProgramsEndInTheirStates) {
    RunCases({
        {"interrupt gate clears IF", kInt40, false,
         [](GuestMachine& m) { m.Gate(0x40, m.At(kIntHandler), 0xE, 0); }, kNoError, 0, 0,
         [](GuestMachine& m) {
             // Type 0xE is a 32-bit interrupt gate and 0xF a trap gate. The next case runs the
             // same program through 0xF and expects this same bit of EBX set.
             EXPECT_EQ(m.cpu.Get(kEbx) & kFlagIf, 0u);
             EXPECT_NE(m.cpu.Get(kEcx) & kFlagIf, 0u);
             EXPECT_EQ(m.cpu.Get(kEdx), m.At(kInt40) + 3);
         }},
        {"trap gate keeps IF", kInt40, false, [](GuestMachine& m) { m.Gate(0x40, m.At(kIntHandler), 0xF, 0); },
         kNoError, 0, 0, [](GuestMachine& m) { EXPECT_NE(m.cpu.Get(kEbx) & kFlagIf, 0u); }},
        {"ring 3 to ring 0 through ESP0 and back by IRET", kRing3Int41, true,
         [](GuestMachine& m) {
             // INT from ring 3 needs a gate of DPL 3. The next case leaves this out and gets a
             // general protection fault with error 0x41 * 8 + 2 = 0x20A.
             m.Gate(0x41, m.At(kRingHandler), 0xE, 3);
             m.Gate(3, m.At(kStubs) + 16 * 3, 0xE, 3);
         },
         kBreakpoint, kNoError, 0,
         [](GuestMachine& m) {
             // A change of ring pushes SS, ESP, EFLAGS, CS and EIP, five dwords or 20 bytes,
             // starting from the top of the ring 0 stack.
             EXPECT_EQ(m.cpu.Get(kEsi), kStack0 - 20);
             EXPECT_EQ(m.cpu.Get(kEdi), kStack3);
             EXPECT_EQ(m.cpu.Get(kEdx), kCode0);
             EXPECT_EQ(m.cpu.Get(kEax), kCode3);
             EXPECT_EQ(m.cpu.Get(kEcx), kData3);
             EXPECT_EQ(m.FrameCs(), kCode3);
         }},
        {"gate DPL below CPL", kRing3Int41, true, nullptr, kGeneralProtection, 0x41 * 8 + 2, 0, nullptr},
        {"segment not present, its selector on the stack", kLoadDsEax, false,
         [](GuestMachine& m) { m.cpu.Set(kEax, kSelAbsent); }, kSegmentNotPresent, kSelAbsent, 0, nullptr},
        {"selector past the GDT", kLoadDsEax, false, [](GuestMachine& m) { m.cpu.Set(kEax, 0x1000); },
         kGeneralProtection, 0x1000, 0, nullptr},
        {"system descriptor into DS", kLoadDsEax, false, [](GuestMachine& m) { m.cpu.Set(kEax, kSelTssMain); },
         kGeneralProtection, kSelTssMain, 0, nullptr},
        {"fault while delivering a fault is a double fault", kLoadDsEax, false,
         [](GuestMachine& m) {
             m.cpu.Set(kEax, 0x1000);
             // Bit 15 of a gate's high dword is its present bit. With it clear, the general
             // protection fault from selector 0x1000 cannot be delivered, and that second fault
             // turns it into a double fault, whose error code is 0.
             m.ram.Put32(kIdt + 13 * 8 + 4, m.ram.Get32(kIdt + 13 * 8 + 4) & ~0x8000u);
         },
         kDoubleFault, 0, 0, nullptr},
    });
}

TEST(SimCpuGates, FaultWhileDeliveringTheDoubleFaultStopsTheProcessor) {
    // RunCases cannot hold this program, since it requires a halt and this one must end as
    // kStopped. Gates 8 and 13 are both made absent, so neither the first fault nor the double
    // fault finds a handler.
    GuestMachine m;
    m.cpu.Set(kEax, 0x1000);
    for (unsigned v : {8u, 13u}) m.ram.Put32(kIdt + v * 8 + 4, m.ram.Get32(kIdt + v * 8 + 4) & ~0x8000u);
    m.Start(kLoadDsEax);
    EXPECT_EQ(m.RunToHalt(), RunEnd::kStopped);
    EXPECT_EQ(m.cpu.Stopped(), StopReason::kTripleFault);
    // A stopped processor stays stopped: a further budget must not start it again.
    EXPECT_EQ(m.cpu.Run(10), RunEnd::kStopped);
}

// A task entered and left: its segment holds its registers and the back link, the busy bits
// follow, and the caller's state comes back from its own segment.
void ExpectTaskRoundTrip(GuestMachine& m, std::uint32_t tss, unsigned tssIndex, Entry caller, std::uint32_t ebx,
                         std::uint32_t callLength) {
    // The offsets are those of a 32-bit task-state segment: 0 back link, 0x20 EIP, 0x24 EFLAGS,
    // 0x28 EAX, 0x2C ECX, 0x34 EBX, 0x40 ESI.
    EXPECT_EQ(m.Events(), 0u);
    EXPECT_EQ(m.ram.Get32(tss) & 0xFFFF, kSelTssMain);  // back link
    EXPECT_EQ(m.ram.Get32(tss + 0x28), 0x1234u);       // EAX as the task left it
    EXPECT_NE(m.ram.Get32(tss + 0x2C) & kFlagNt, 0u);  // NT while it ran
    EXPECT_EQ(m.ram.Get32(tss + 0x40), tssIndex * 8);  // its own TR
    EXPECT_EQ(m.ram.Get32(tss + 0x24) & kFlagNt, 0u);  // cleared in its saved flags by the IRET
    // Bits 8 to 11 of a descriptor's high dword are its type: 9 is an available 32-bit TSS and 0xB
    // a busy one. Entry 5 is the caller's, selector 5 * 8 = 0x28.
    EXPECT_EQ((m.ram.Get32(kGdt + 8 * tssIndex + 4) >> 8) & 0xF, 9u);  // available again
    EXPECT_EQ((m.ram.Get32(kGdt + 8 * 5 + 4) >> 8) & 0xF, 0xBu);       // the caller busy
    EXPECT_EQ(m.ram.Get32(kTssMain + 0x34), ebx);                      // the caller's saved EBX
    // The saved EIP is past the instruction that switched, which stands five bytes into the
    // caller: 2 bytes for INT with its vector, 7 for a far call (opcode, 4-byte offset, 2-byte
    // selector).
    EXPECT_EQ(m.ram.Get32(kTssMain + 0x20), m.At(caller) + 5 + callLength);
    EXPECT_EQ(m.cpu.Get(kEbx), ebx);
    EXPECT_EQ(m.cpu.Get(kEdx) & kFlagNt, 0u);
    EXPECT_EQ(m.cpu.State().tr.selector, kSelTssMain);
}

TEST(SimCpuTasks, TaskGateOnVector0x81AndBackByIretWithNt) {
    GuestMachine m;
    m.Tss(kTssGate, m.At(kTaskBody), 0xB000);
    // Type 5 is a task gate. Its offset means nothing, since the new EIP comes from the task-state
    // segment that the selector names.
    m.Gate(0x81, 0, 5, 0, kSelTssGate);
    m.Start(kTaskGate81);
    ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);
    ExpectTaskRoundTrip(m, kTssGate, 6, kTaskGate81, 7, 2);
}

TEST(SimCpuTasks, FarCallToSelector0x58AndBackByIretWithNt) {
    GuestMachine m;
    m.Tss(kTssCall, m.At(kTaskBody), 0xC000);
    m.Start(kCallTask58);
    ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);
    ExpectTaskRoundTrip(m, kTssCall, 11, kCallTask58, 9, 7);
}

TEST(SimCpuTasks, CallToABusyTaskIsAGeneralProtectionFault) {
    GuestMachine m;
    // The running task's own descriptor is busy, so the call is refused and the error code is that
    // descriptor's selector.
    m.Start(kCallBusy28);
    ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);
    EXPECT_EQ(m.Vector(), kGeneralProtection);
    EXPECT_EQ(m.Error(), kSelTssMain);
}

}  // namespace
}  // namespace cpu::test

namespace cpu::test {
namespace {

// An instruction whose last bytes lie on a page that is not present faults with CR2 at that
// page and EIP at the instruction, and the bytes before the page do not retire anything.
TEST(SimCpuPaging, InstructionAcrossAPageBoundaryFaultsOnItsSecondPage) {
    GuestMachine m;
    m.EnablePaging();
    m.SetPte(0x501000, 0);
    // Three bytes fit before 0x501000. CR2 must name the first missing byte rather than the start
    // of the instruction, which is what the frame's EIP keeps.
    const std::uint32_t at = 0x500FFD;
    m.ram.Put(at, {0xB8, 0x78, 0x56});  // MOV EAX, imm32: two of its bytes on the next page
    m.cpu.SetEip(at);
    ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);
    EXPECT_EQ(m.Vector(), kPageFault);
    EXPECT_EQ(m.Error(), 0u);
    EXPECT_EQ(m.Cr2(), 0x501000u);
    EXPECT_EQ(m.FrameEip(), at);
}

// A page fault while pushing the frame of a page fault is a double fault.
TEST(SimCpuPaging, PageFaultOnTheHandlersStackIsADoubleFault) {
    GuestMachine m;
    m.EnablePaging();
    m.SetPte(0x500000, 0);
    // The stack pointer sits in the middle of its page, so the whole frame falls inside the one
    // page that is removed after Start.
    m.cpu.Set(kEsp, kStack0 + 0x800);
    m.Gate(14, m.At(kStubs) + 16 * 14, 0xE, 0);
    m.Start(kRead500000);
    // The stack page is not present: the fault's frame cannot be pushed, nor the double fault's.
    m.SetPte(kStack0, 0);
    EXPECT_EQ(m.RunToHalt(), RunEnd::kStopped);
    EXPECT_EQ(m.cpu.Stopped(), StopReason::kTripleFault);
    // EFLAGS, CS, EIP and the error code make 16 bytes. CR2 is expected at the low end of that
    // frame, not at the first push, 4 bytes below the stack pointer.
    EXPECT_EQ(m.cpu.Cr(2), kStack0 + 0x800 - 16);  // the double fault's frame
}

}  // namespace
}  // namespace cpu::test

namespace cpu::test {
namespace {

TEST(SimCpuSegments, LdtAndDescriptorTableInstructions) {
    GuestMachine m;
    constexpr std::uint32_t kLdt = 0x4000;
    // The limit is the last valid byte, 2 * 8 - 1 = 15, and access 0x82 marks a present LDT. Index
    // 9 gives selector 9 * 8 = 0x48, which the program receives in ESI.
    m.SetDescriptor(9, Descriptor(kLdt, 2 * 8 - 1, 0x82, 0));  // an LDT of two entries at 0x48
    // Entry 1 of the LDT, a writable data segment based at 0x100000. The value stored at that base
    // proves, through ECX, that a load used the LDT and not the GDT.
    m.ram.Put32(kLdt + 8, static_cast<std::uint32_t>(Descriptor(0x100000, 0xFFF, 0x92, 4)));
    m.ram.Put32(kLdt + 12, static_cast<std::uint32_t>(Descriptor(0x100000, 0xFFF, 0x92, 4) >> 32));
    m.ram.Put32(0x100000, 0xC0FFEE);
    m.cpu.Set(kEsi, 0x48);
    m.Start(kSystemInsns);
    ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);
    EXPECT_EQ(m.Events(), 1u);  // the LTR of the busy task-state segment
    EXPECT_EQ(m.Vector(), kGeneralProtection);
    EXPECT_EQ(m.Error(), kSelTssMain);
    EXPECT_EQ(m.cpu.Get(kEbx), 0x48u);
    EXPECT_EQ(m.cpu.Get(kEcx), 0xC0FFEEu);
    EXPECT_EQ(m.cpu.Get(kEdx) & kCr0Ts, 0u);
    const CpuState& s = m.cpu.State();
    EXPECT_EQ(s.gdtBase, kGdt);
    // Twelve descriptors, indexes 0 to 11; the last is the TSS at selector 0x58.
    EXPECT_EQ(s.gdtLimit, 12 * 8 - 1);
    EXPECT_EQ(s.idtBase, kIdt);
    EXPECT_EQ(s.seg[kEs].base, 0x100000u);
    EXPECT_EQ(s.ldtr.base, kLdt);
}

}  // namespace
}  // namespace cpu::test
