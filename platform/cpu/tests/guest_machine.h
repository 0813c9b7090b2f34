// A processor with flat RAM and the guest programs' image loaded, and the system structures the
// programs expect: a GDT, an IDT whose vectors reach the image's recording stubs, task-state
// segments, identity page tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "platform/cpu/simcpu.h"
#include "platform/cpu/tests/flat_ram.h"

namespace cpu::test {

// The entry table at the image's start, in order.
enum Entry : unsigned {
    // The values are indexes into 32-bit address slots that At() reads, so their order must match
    // the image. A name inserted in the middle shifts the later ones onto the wrong programs.
    kStubs, kCommon, kLoop4002, kLoopN, kPagingMap4k, kPagingMap4m, kPagingSelfmap, kRead500000, kWrite500000,
    kWrite150000, kRead150000, kFetch500000, kUserFetch150000, kInt40, kIntHandler, kRing3Int41, kRingHandler,
    kLoadDsEax, kTaskGate81, kTaskBody, kCallTask58, kCallBusy28, kApicSelf, kApicHandler, kApicTpr, kApicNested,
    kApicH60, kApicH70, kPerfArm, kPerfNops, kTscRate, kRdtscOnly, kRdmsrEcx, kCallBound, kTscRoutine, kTscCaller,
    kInt97Loop, kHltOnly, kInt3Only, kInsns, kPorts, kRing3Loop, kJmpTask58, kSystemInsns, kOutLoop, kRepLoop,
};

// Physical addresses, laid out so that the structures don't overlap. The IDT takes 0x800 bytes
// from 0x2000, each task-state segment 0x68 bytes of a 0x100 slot, and each paging structure a
// full 4 KB. The stacks grow down from the addresses given.
inline constexpr std::uint32_t kImageBase = 0x20000;
inline constexpr std::uint32_t kGdt = 0x1000, kIdt = 0x2000, kTssMain = 0x3000, kTssGate = 0x3100,
                               kTssCall = 0x3200, kTssBound = 0x3300, kRecord = 0x5000, kPageDirectory = 0x10000,
                               kPageTable0 = 0x11000, kPageTable1 = 0x12000, kStack0 = 0x9000, kStack3 = 0xA000;
// A selector is the GDT index times 8 plus the requested privilege level: kCode3 is 3 * 8 + 3 =
// 0x1B, and kSelTssCall is 11 * 8 = 0x58. They must follow the order in BuildGdt().
inline constexpr std::uint16_t kCode0 = 0x08, kData0 = 0x10, kCode3 = 0x1B, kData3 = 0x23, kSelTssMain = 0x28,
                               kSelTssGate = 0x30, kSelSmall = 0x38, kSelAbsent = 0x40, kSelTssBound = 0x50,
                               kSelTssCall = 0x58;
// 8 MB is exactly what the two page tables of EnablePaging() map.
inline constexpr std::uint32_t kRamBytes = 8u << 20;

inline const std::vector<std::uint8_t>& GuestImage() {
    static const std::vector<std::uint8_t> image = [] {
        // Runs once per process. A file that can't be opened yields an empty vector, which the
        // constructor's size check reports.
        std::ifstream in(VLX_GUEST_PROGRAMS, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }();
    return image;
}

inline std::uint64_t Descriptor(std::uint32_t base, std::uint32_t limit, std::uint8_t access, std::uint8_t flags) {
    // The format scatters base and limit over both halves. For base 0, limit 0xFFFFF, access 0x9A
    // and flags 0xC, the low half is 0x0000FFFF and the high half 0x00CF9A00.
    const std::uint32_t lo = (limit & 0xFFFF) | (base << 16);
    const std::uint32_t hi = ((base >> 16) & 0xFF) | (static_cast<std::uint32_t>(access) << 8) | (limit & 0xF0000) |
                             (static_cast<std::uint32_t>(flags & 0xF) << 20) | (base & 0xFF000000u);
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

struct GuestMachine {
    FlatRam ram{kRamBytes};
    NoPorts ports;
    LocalTime time;
    // Declared after the RAM, ports and time because members are built in declaration order and
    // its constructor takes them.
    SimCpu cpu;

    explicit GuestMachine(SimCpuConfig config = {}, PortSpace* portSpace = nullptr)
        : cpu(ram, portSpace != nullptr ? *portSpace : ports, time, config) {
        EXPECT_GT(GuestImage().size(), 64u) << "guest image missing: " << VLX_GUEST_PROGRAMS;
        // The image has to be in RAM before BuildIdt(), which reads the stubs' address through
        // At().
        ram.Put(kImageBase, GuestImage());
        BuildGdt();
        BuildIdt();
        Tss(kTssMain, 0, 0);
        // Table limits are the offset of the last valid byte, hence the minus one: 95 for twelve
        // descriptors.
        cpu.LoadGdt(kGdt, 12 * 8 - 1);
        cpu.LoadIdt(kIdt, 256 * 8 - 1);
        EXPECT_FALSE(cpu.LoadSegment(kCs, kCode0).faulted);
        for (SegReg s : {kSs, kDs, kEs, kFs, kGs}) EXPECT_FALSE(cpu.LoadSegment(s, kData0).faulted);
        EXPECT_FALSE(cpu.LoadTr(kSelTssMain).faulted);
        cpu.Set(kEsp, kStack0);
    }

    std::uint32_t At(Entry e) const { return ram.Get32(kImageBase + 4 * e); }

    void SetDescriptor(unsigned index, std::uint64_t d) {
        // Changes the table in RAM and nothing else. On x86, a segment register that is already
        // loaded keeps its cached copy until it is loaded again.
        ram.Put32(kGdt + 8 * index, static_cast<std::uint32_t>(d));
        ram.Put32(kGdt + 8 * index + 4, static_cast<std::uint32_t>(d >> 32));
    }
    void BuildGdt() {
        SetDescriptor(0, 0);
        // Flags 0xC select 32-bit segments with 4 KB granularity, so limit 0xFFFFF spans the full
        // 4 GB. Access 0x9A and 0x92 are ring-0 code and data; 0xFA and 0xF2 are the same for ring
        // 3.
        SetDescriptor(1, Descriptor(0, 0xFFFFF, 0x9A, 0xC));
        SetDescriptor(2, Descriptor(0, 0xFFFFF, 0x92, 0xC));
        SetDescriptor(3, Descriptor(0, 0xFFFFF, 0xFA, 0xC));
        SetDescriptor(4, Descriptor(0, 0xFFFFF, 0xF2, 0xC));
        SetDescriptor(5, Descriptor(kTssMain, 0x67, 0x89, 0));
        SetDescriptor(6, Descriptor(kTssGate, 0x67, 0x89, 0));
        // Without the granularity flag the limit counts bytes, so this segment is 4 KB long,
        // starting at 1 MB.
        SetDescriptor(7, Descriptor(0x100000, 0xFFF, 0x92, 0x4));
        SetDescriptor(8, Descriptor(0, 0xFFFFF, 0x12, 0xC));  // not present
        SetDescriptor(9, 0);
        SetDescriptor(10, Descriptor(kTssBound, 0x67, 0x89, 0));
        SetDescriptor(11, Descriptor(kTssCall, 0x67, 0x89, 0));
    }
    // An interrupt (0xE), trap (0xF) or task (5) gate.
    void Gate(unsigned vector, std::uint32_t offset, unsigned type, unsigned dpl, std::uint16_t selector = kCode0) {
        const std::uint32_t lo = (offset & 0xFFFF) | (static_cast<std::uint32_t>(selector) << 16);
        // 0x8000 is the present bit. An interrupt gate open to ring 3 gets 0x8000 | 0x6000 | 0xE00
        // = 0xEE00 in its low half. For a task gate, the selector names a task-state segment and
        // the offset isn't used.
        const std::uint32_t hi = (offset & 0xFFFF0000u) | 0x8000 | (dpl << 13) | (type << 8);
        ram.Put32(kIdt + 8 * vector, lo);
        ram.Put32(kIdt + 8 * vector + 4, hi);
    }
    void BuildIdt() {
        // The stubs lie 16 bytes apart, so vector 14 enters at offset 224. With privilege level 0,
        // an INT from ring 3 is refused until a test rebuilds that gate with level 3.
        for (unsigned v = 0; v < 256; ++v) Gate(v, At(kStubs) + 16 * v, 0xE, 0);
    }
    // A task-state segment that starts at `eip` on ring-0 flat segments with stack `esp`.
    void Tss(std::uint32_t base, std::uint32_t eip, std::uint32_t esp) {
        for (std::uint32_t i = 0; i < 0x68; i += 4) ram.Put32(base + i, 0);
        ram.Put32(base + 4, kStack0);
        ram.Put32(base + 8, kData0);
        // Takes CR3 as it is now. A segment built before EnablePaging() keeps the earlier value,
        // and a task switch would load that.
        ram.Put32(base + 0x1C, cpu.Cr(3));
        ram.Put32(base + 0x20, eip);
        ram.Put32(base + 0x24, 2);
        ram.Put32(base + 0x38, esp);
        ram.Put32(base + 0x4C, kCode0);
        for (std::uint32_t off : {0x48u, 0x50u, 0x54u, 0x58u, 0x5Cu}) ram.Put32(base + off, kData0);
    }
    // Identity paging of the first 8 MB with 4 KB pages, every page user and writable.
    void EnablePaging(std::uint32_t cr0Extra = 0) {
        for (std::uint32_t i = 0; i < 1024; ++i) {
            ram.Put32(kPageTable0 + 4 * i, (i << 12) | 7);
            // The second table continues at 4 MB: its entry 0 is 0x400000 | 7, which is present,
            // writable and user.
            ram.Put32(kPageTable1 + 4 * i, ((i + 1024) << 12) | 7);
        }
        for (std::uint32_t i = 0; i < 1024; ++i) ram.Put32(kPageDirectory + 4 * i, 0);
        ram.Put32(kPageDirectory, kPageTable0 | 7);
        ram.Put32(kPageDirectory + 4, kPageTable1 | 7);
        // The directory must be in place before the paging bit goes on, since the next fetch is
        // already translated. The identity mapping keeps that fetch at the same address.
        EXPECT_FALSE(cpu.SetCr(3, kPageDirectory).faulted);
        EXPECT_FALSE(cpu.SetCr(0, cpu.Cr(0) | kCr0Pg | cr0Extra).faulted);
    }
    // The local APIC's page, identity-mapped, under paging.
    void MapApic() {
        // Call this after EnablePaging(), which clears the whole directory and would drop the
        // entry written here.
        constexpr std::uint32_t kApicTable = 0x13000;
        for (std::uint32_t i = 0; i < 1024; ++i) ram.Put32(kApicTable + 4 * i, 0);
        ram.Put32(kApicTable + ((kApicDefaultBase >> 12) & 0x3FF) * 4, kApicDefaultBase | 3);
        ram.Put32(kPageDirectory + (kApicDefaultBase >> 22) * 4, kApicTable | 3);
    }
    std::uint32_t Pte(std::uint32_t linear) const {
        // Holds for addresses below 8 MB. For 0x500000 it picks the second table and index 0x100,
        // so the entry is read at 0x12400.
        return ram.Get32((linear < 0x400000 ? kPageTable0 : kPageTable1) + ((linear >> 12) & 0x3FF) * 4);
    }
    void SetPte(std::uint32_t linear, std::uint32_t pte) {
        // Writes RAM without an INVLPG or CR3 load, so set the entry before the page is first used
        // or flush afterwards.
        ram.Put32((linear < 0x400000 ? kPageTable0 : kPageTable1) + ((linear >> 12) & 0x3FF) * 4, pte);
    }
    void StartRing3(Entry e) {
        // CS goes first: x86 accepts a ring-3 stack segment only when the current privilege level
        // is already 3.
        EXPECT_FALSE(cpu.LoadSegment(kCs, kCode3).faulted);
        for (SegReg s : {kSs, kDs, kEs, kFs, kGs}) EXPECT_FALSE(cpu.LoadSegment(s, kData3).faulted);
        cpu.Set(kEsp, kStack3);
        cpu.SetEip(At(e));
    }
    void Start(Entry e) { cpu.SetEip(At(e)); }

    // Runs until a halt or a stop, at most `limit` instructions.
    RunEnd RunToHalt(std::uint64_t limit = 1'000'000) {
        const std::uint64_t start = cpu.Retired();
        for (;;) {
            // Other ends resume the run with what is left of the budget, counted from the retired
            // total at entry, so repeated returns don't extend the limit.
            const RunEnd end = cpu.Run(limit - (cpu.Retired() - start));
            if (end == RunEnd::kHalted || end == RunEnd::kStopped || end == RunEnd::kBudget) return end;
        }
    }

    // What the recording stubs wrote.
    std::uint32_t Vector() const { return ram.Get32(kRecord); }
    std::uint32_t Error() const { return ram.Get32(kRecord + 4); }
    std::uint32_t Cr2() const { return ram.Get32(kRecord + 8); }
    std::uint32_t FrameEip() const { return ram.Get32(kRecord + 12); }
    std::uint32_t FrameCs() const { return ram.Get32(kRecord + 16); }
    // Zero in fresh RAM, so a halt that finds it still zero came without a recorded event.
    std::uint32_t Events() const { return ram.Get32(kRecord + 20); }
};

}  // namespace cpu::test
