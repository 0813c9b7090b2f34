// Guest set-ups that point the processor outside its memory: every one ends in guest faults or
// the processor's triple-fault stop, never in a host fault (this table also runs in the
// sanitizers' build).
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "platform/cpu/tests/guest_machine.h"

namespace cpu::test {
namespace {

// Runs guest programs on machines whose descriptor tables, task-state segments or page tables are
// broken or point outside RAM, and checks how each run ends. The first test goes through a table
// of hand-made set-ups, each with its expected end and recorded vector. The second fills the same
// structures, and the code, with seeded random values and accepts any of three ends within the
// instruction budget. Both build a fresh GuestMachine per run and place the device range before
// they alter anything else.
constexpr std::uint32_t kDeviceBase = 0x700000, kDeviceBytes = 0x10000;
// Far above the 8 MB of RAM and outside the device range, so FlatRam refuses reads and writes
// here.
constexpr std::uint32_t kHole = 0xF0000000u;

// A vector of 0xFFFFFFFF means that the program must halt with no event recorded. For a run that
// ends in kStopped the vector isn't looked at.
struct HostileCase {
    const char* name;
    Entry entry;
    std::function<void(GuestMachine&)> setup;
    RunEnd end;
    std::uint32_t vector;  // for a halt: what the stubs recorded
};

TEST(SimCpuHostile, SetUpsPointingOutsideMemoryEndInGuestFaultsOrTheStop) {
    const HostileCase cases[] = {
        {"GDT beyond memory", kLoadDsEax,
         [](GuestMachine& m) {
             m.cpu.LoadGdt(kHole, 0xFFFF);
             m.cpu.Set(kEax, 0x10);
         },
         RunEnd::kHalted, 0xFFFFFFFFu},  // all ones: a readable code descriptor, accepted
        {"data segment based past memory", kLoadDsEax,
         [](GuestMachine& m) {
             // Selector 0x48 is index 9, left empty by BuildGdt(). The segment's first 4 KB lie at
             // the top of the address space, in the hole.
             m.SetDescriptor(9, Descriptor(0xFFFFF000u, 0xFFFFF, 0x92, 0xC));
             m.cpu.Set(kEax, 0x48);
         },
         RunEnd::kHalted, 0xFFFFFFFFu},
        {"IDT beyond memory", kLoadDsEax,
         [](GuestMachine& m) {
             m.cpu.LoadIdt(kHole, 0x7FF);
             // As a selector, 0x1000 lies past the GDT's limit of 95, so loading it faults. The
             // IDT's limit covers 256 gates, so delivery fails on the table's memory and not on
             // its limit.
             m.cpu.Set(kEax, 0x1000);
         },
         RunEnd::kStopped, 0},
        {"IDT limit below the vector", kLoadDsEax,
         [](GuestMachine& m) {
             // The limit of 71 covers vectors 0 to 8. The protection fault, vector 13, has its
             // gate at byte 104.
             m.cpu.LoadIdt(kIdt, 9 * 8 - 1);  // the double fault's gate, not the fault's
             m.cpu.Set(kEax, 0x1000);
         },
         RunEnd::kHalted, kDoubleFault},
        {"task-state segment beyond memory for ESP0", kRing3Int41,
         [](GuestMachine& m) {
             // Privilege level 3 lets ring 3 raise this interrupt. With the default gate the INT
             // itself would fault.
             m.Gate(0x41, m.At(kRingHandler), 0xE, 3);
             m.SetDescriptor(5, Descriptor(kHole, 0x67, 0x8B, 0));
             m.StartRing3(kRing3Int41);
             CpuState s = m.cpu.State();
             // The task register holds a cached base, so changing the descriptor alone would leave
             // the old segment in use.
             s.tr.base = kHole;
             m.cpu.SetState(s);
         },
         RunEnd::kStopped, 0},  // every delivery to ring 0 needs that segment
        {"task switch to a segment not present", kCallTask58,
         [](GuestMachine& m) { m.SetDescriptor(11, Descriptor(kTssCall, 0x67, 0x09, 0)); }, RunEnd::kHalted,
         kSegmentNotPresent},
        {"task switch to a segment beyond memory", kCallTask58,
         [](GuestMachine& m) { m.SetDescriptor(11, Descriptor(kHole, 0x67, 0x89, 0)); }, RunEnd::kStopped, 0},
        {"task switch to a busy segment", kCallBusy28, nullptr, RunEnd::kHalted, kGeneralProtection},
        {"page directory in a hole", kHltOnly,
         [](GuestMachine& m) {
             m.EnablePaging();
             // The load itself succeeds. Afterwards the fetch and the IDT both need this
             // directory, so a fault can't be delivered either.
             ASSERT_FALSE(m.cpu.SetCr(3, kHole).faulted);
         },
         RunEnd::kStopped, 0},
        {"page directory in a device range", kHltOnly,
         [](GuestMachine& m) {
             m.EnablePaging();
             // Device reads return 0x5A5A5A5A, whose lowest bit is clear, so each directory entry
             // reads as not present.
             ASSERT_FALSE(m.cpu.SetCr(3, kDeviceBase).faulted);
         },
         RunEnd::kStopped, 0},
        {"page table in a hole", kRead500000,
         [](GuestMachine& m) {
             m.EnablePaging();
             // Entry 1 covers 4 MB to 8 MB. The code, stacks and tables in the first 4 MB stay
             // mapped.
             m.ram.Put32(kPageDirectory + 4, kHole | 7);
         },
         RunEnd::kHalted, 0xFFFFFFFFu},
        {"page mapped onto a device range", kPagingMap4k,
         [](GuestMachine& m) {
             m.EnablePaging();
             m.SetPte(0x400000, kDeviceBase | 3);
         },
         RunEnd::kHalted, 0xFFFFFFFFu},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        GuestMachine m;
        m.ram.SetDevice(kDeviceBase, kDeviceBytes);
        m.Start(c.entry);
        // Runs after Start() so that a set-up can replace the entry point, as StartRing3() does.
        if (c.setup) c.setup(m);
        const RunEnd end = m.RunToHalt(100'000);
        EXPECT_EQ(end, c.end);
        if (end == RunEnd::kStopped) {
            EXPECT_EQ(m.cpu.Stopped(), StopReason::kTripleFault);
        } else if (c.vector != 0xFFFFFFFFu) {
            EXPECT_EQ(m.Vector(), c.vector);
        } else {
            EXPECT_EQ(m.Events(), 0u);
        }
    }
}

// Seeded garbage in every table the processor reads and in the code it runs.
TEST(SimCpuHostile, SeededGarbageTablesAndCodeNeverReachTheHost) {
    std::mt19937 seeds(0x56);
    for (int round = 0; round < 150; ++round) {
        std::mt19937 gen(seeds());
        GuestMachine m;
        m.ram.SetDevice(kDeviceBase, kDeviceBytes);
        auto garble = [&](std::uint32_t at, std::uint32_t bytes) {
            for (std::uint32_t i = 0; i < bytes; i += 4) {
                // Replaces about a third of the dwords, so that many entries stay valid and runs
                // can get past the first table access.
                if (gen() % 3 == 0) m.ram.Put32(at + i, gen());
            }
        };
        garble(kGdt, 12 * 8);
        garble(kIdt, 256 * 8);
        garble(kTssMain, 0x68);
        garble(kTssCall, 0x68);
        const std::uint32_t code = 0x40000;
        for (std::uint32_t i = 0; i < 4096; i += 4) m.ram.Put32(code + i, gen());
        if (gen() % 2 == 0) {
            m.EnablePaging(gen() % 2 == 0 ? kCr0Wp : 0);
            garble(kPageTable0, 4096);
            // 64 bytes are the first 16 entries, which include the two that map RAM.
            garble(kPageDirectory, 64);
            if (gen() % 4 == 0) m.ram.Put32(kPageDirectory + 4 * (gen() % 1024), gen());
        }
        const std::uint32_t pick = gen() % 4;
        if (pick == 0) m.cpu.LoadGdt(gen(), static_cast<std::uint16_t>(gen()));
        if (pick == 1) m.cpu.LoadIdt(gen(), static_cast<std::uint16_t>(gen()));
        m.cpu.Set(kEsp, gen() % 3 == 0 ? gen() : kStack0);
        for (unsigned r : {kEax, kEcx, kEdx, kEbx, kEbp, kEsi, kEdi}) m.cpu.Set(static_cast<Reg>(r), gen());
        // Any byte offset below 4000 will do, so execution can start in the middle of a dword, but
        // at least 96 bytes before the block's end.
        m.cpu.SetEip(code + gen() % 4000);
        const std::uint64_t before = m.cpu.Retired();
        const RunEnd end = m.RunToHalt(20'000);
        // Running out of budget is accepted because random code may loop.
        EXPECT_TRUE(end == RunEnd::kHalted || end == RunEnd::kStopped || end == RunEnd::kBudget);
        EXPECT_LE(m.cpu.Retired() - before, 20'000u);
    }
}

}  // namespace
}  // namespace cpu::test
