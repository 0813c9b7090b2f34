// Virtual time, the real-IDT hooks, the kernel probe's patch and the code-write helpers on a CE
// that runs its guest runtime: user programs at ring 3 that read the time stamp and make system
// calls, ring-0 guest code through the hooked gates, and page tables the tests shape themselves.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "include/wire.h"
#include "platform/cpu/ce_processor.h"
#include "platform/hal/vlxhal_state.h"
#include "platform/nt/ce_intrinsics.h"
#include "platform/nt/guest_images.h"
#include "platform/nt/guest_runtime.h"
#include "src/cex/tests/cex_fixture.h"

namespace {

using namespace cextest;
namespace guest = platform::guest;

constexpr ULONG kCounterOverflowed = 5;  // counter 0 past zero: its high bits are no longer all ones
constexpr ULONGLONG Minus(ULONG n) { return (1ull << 40) - n; }
constexpr ULONG kTestLinear = 0x90000000;  // a region of small pages the tests map themselves
constexpr ULONG kPresentWritable = 3, kPresentReadOnly = 1;

class CexQiHooks : public CexSystem {
protected:
    void SetUp() override {
        Build(0, 2);
        AddCex(CEX_MODE_ORDINARY, {}, 1);
        OnCe([&] {
            ASSERT_EQ(guest::CeStartOperatingSystem(guest::OsStartOptions{}), STATUS_SUCCESS);
            ASSERT_EQ(CexQiInstallHooks(), STATUS_SUCCESS);
            CexQiInitializePatches();
        });
    }

    cpu::SimCpu& Cpu() { return cpu::CeProcessor::Find(Ce())->cpu(); }
    sim::PhysicalMemory& Mem() { return *Ce().physicalMemory(); }
    CexQiHooksState Hooks() {
        CexQiHooksState h{};
        OnCe([&] { h = CexS().QiHooks; });
        return h;
    }
    void SetMsr(ULONG index, ULONGLONG value) { ASSERT_FALSE(Cpu().SetMsr(index, value).faulted); }

    // Guest bytes in the CE's pool (ring-0 code or data): their guest address.
    ULONG Place(const std::vector<std::uint8_t>& bytes, ULONG extra = 0) {
        ULONG at = 0;
        OnCe([&] {
            auto* p = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, static_cast<ULONG>(bytes.size()) + extra, PoolTag("Test")));
            ASSERT_NE(p, nullptr);
            std::memset(p, 0, bytes.size() + extra);
            std::memcpy(p, bytes.data(), bytes.size());
            at = MmCeGuestAddress(p);
        });
        return at;
    }

    cpu::CallGuestResult Call(ULONG address, const std::vector<std::uint32_t>& args = {}) {
        cpu::CallGuestResult r;
        // The idle guest halts between events; the call runs from its next instruction.
        cpu::CpuState state = Cpu().State();
        state.halted = false;
        Cpu().SetState(state);
        OnCe([&] { r = Cpu().CallGuest(address, args, guest::kSystemBase + guest::kIdleCode, 10000); });
        return r;
    }

    // A user program linked at 0x00400000 with `code` at its entry; runs to its end.
    std::string RunUser(const std::vector<std::uint8_t>& code) {
        std::vector<std::uint8_t> image(20 + code.size());
        std::memcpy(image.data(), "VXIM", 4);
        wire::StoreU32(image.data() + 4, guest::kUserBase);
        wire::StoreU32(image.data() + 8, static_cast<ULONG>(20 + code.size()));
        wire::StoreU32(image.data() + 12, 0);
        wire::StoreU32(image.data() + 16, guest::kUserBase + 20);
        for (std::size_t i = 0; i < code.size(); ++i) image[20 + i] = code[i];
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        OnCe([&] { status = guest::StartUserProgram(Ce(), "probe", image); });
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_TRUE(RunUntil([&] { return !guest::UserProgramRuns(Ce()); }));
        const std::vector<std::string>& lines = Ce().DebugLines();
        return lines.empty() ? std::string() : lines.back();
    }

    // The test region: a page table of its own at 0x90000000 whose entries the tests set.
    ULONG MapTestRegion(const std::vector<ULONG>& entries) {
        const ULONG pages = 2 + static_cast<ULONG>(entries.size());
        const ULONG base = Place(std::vector<std::uint8_t>(pages * 4096, 0));
        const ULONG table = ((base + 4095) & ~4095u) - guest::kSystemBase;
        frames_ = table + 4096;
        for (ULONG i = 0; i < entries.size(); ++i) {
            Mem().Write32(table + 4 * i, entries[i] == 0 ? 0 : ((frames_ + 4096 * i) | entries[i]));
        }
        Mem().Write32(guest::kSystemPageDirectory + 4 * (kTestLinear >> 22), table | kPresentWritable);
        table_ = table;
        return frames_;
    }
    ULONG table_ = 0, frames_ = 0;
};

// ---- Virtual time ----------------------------------------------------------------------------------

// factor x E - remaining, strictly increasing, compared as signed; the saved factor, factor 1 when
// none was ever given, and the frequency out.
TEST_F(CexQiHooks, VirtualTimeCases) {
    struct Case {
        const char* name;
        ULONG savedFactor;
        ULONGLONG last;
        ULONGLONG elapsed;
        ULONGLONG counter0;
        ULONG factor;
        ULONGLONG expected;
        ULONG savedAfter;
    };
    const Case cases[] = {
        {"factor x E - remaining", 0, 0, 100, Minus(1000), 50000, 4'999'000, 50000},
        {"same position again", 50000, 4'999'000, 100, Minus(1000), 50000, 4'999'001, 50000},
        {"no factor ever: 1", 0, 0, 10, kCounterOverflowed, 0, 10, 0},
        {"boundary below the last value", 50000, 5'000'000, 100, Minus(1000), 50000, 5'000'001, 50000},
        {"first quantum: negative", 0, 0, 0, Minus(1000), 0, 1, 0},
        {"after a negative value", 0, 1, 10, kCounterOverflowed, 0, 10, 0},
        {"the saved factor", 7, 0, 3, kCounterOverflowed, 0, 21, 7},
        {"the first nonzero factor is kept", 7, 0, 3, kCounterOverflowed, 9, 27, 7},
    };
    for (const Case& c : cases) {
        SetMsr(0xC1, c.counter0);
        ULONGLONG v = 0, frequency = 0;
        ULONG saved = 0;
        OnCe([&] {
            CexQiHooksState& h = CexS().QiHooks;
            h.SavedFactor = c.savedFactor;
            h.LastVirtualTime = c.last;
            CexS().Ils.ElapsedTotal = c.elapsed;
            v = CexGetVirtualTime(c.factor, &frequency);
            saved = h.SavedFactor;
        });
        EXPECT_EQ(v, c.expected) << c.name;
        EXPECT_EQ(saved, c.savedAfter) << c.name;
        const ULONG used = c.factor != 0 ? c.factor : (c.savedFactor != 0 ? c.savedFactor : 1);
        EXPECT_EQ(frequency, static_cast<ULONGLONG>(used) * 10000) << c.name;
    }
}

// Slot 10 computes with the lockstep initialisation's factor: 50,000 ticks per 100 us, so 5 x 10^8
// virtual ticks per second.
TEST_F(CexQiHooks, Slot10UsesTheScaleFactor) {
    SetMsr(0xC1, Minus(1'152'000));
    ULONGLONG v = 0, frequency = 0;
    OnCe([&] {
        CexSetVirtualTimeFactor(50000);
        CexS().Ils.ElapsedTotal = 300;
        CexS().Lockstep = TRUE;
        platform::hal::CexHalCallbackTable table{};
        CexBuildHalCallbackTable(&table);
        v = reinterpret_cast<ULONGLONG (*)(ULONGLONG*)>(table.Slot[10])(&frequency);
    });
    EXPECT_EQ(v, 50000ull * 300 - 1'152'000);
    EXPECT_EQ(frequency, 500'000'000ull);
    EXPECT_EQ(Hooks().SavedFactor, 50000u);
}

// Counter 0 still negative gives what is left, past zero 0; counter 1's wrap carries into the
// high word.
TEST_F(CexQiHooks, RemainingCountAndInstructionCountCarry) {
    ULONG remaining[2] = {};
    SetMsr(0xC1, Minus(150));
    OnCe([&] { remaining[0] = CexRemainingQuantumCount(); });
    SetMsr(0xC1, kCounterOverflowed);
    OnCe([&] { remaining[1] = CexRemainingQuantumCount(); });
    EXPECT_EQ(remaining[0], 150u);
    EXPECT_EQ(remaining[1], 0u);

    ULONGLONG counts[3] = {};
    SetMsr(0xC2, 0xFFFFFFF0u);
    OnCe([&] { counts[0] = CexGetInstructionCount(); });
    SetMsr(0xC2, 0x10);
    OnCe([&] { counts[1] = CexGetInstructionCount(); });
    SetMsr(0xC2, 0x20);
    OnCe([&] { counts[2] = CexGetInstructionCount(); });
    EXPECT_EQ(counts[0], 0xFFFFFFF0ull);
    EXPECT_EQ(counts[1], 0x100000010ull);
    EXPECT_EQ(counts[2], 0x100000020ull);
}

// INT 0x97 gives the virtual time in EDX:EAX and leaves every other register, the flags and the
// segments as they were.
TEST_F(CexQiHooks, TimeStampInterruptLeavesTheRestAsItWas) {
    OnCe([&] { ASSERT_EQ(guest::SetInterruptGate(0x97, CexTimeStampInterruptHandler()), STATUS_SUCCESS); });
    SetMsr(0xC1, Minus(40));
    OnCe([&] {
        CexS().QiHooks.SavedFactor = 1000;
        CexS().Ils.ElapsedTotal = 2;
    });
    // int 0x97; mov %eax,%esi; mov %edx,%edi; int 0x97; ret
    const ULONG code = Place({0xCD, 0x97, 0x89, 0xC6, 0x89, 0xD7, 0xCD, 0x97, 0xC3});
    const cpu::Reg kept[] = {cpu::kEbx, cpu::kEcx, cpu::kEbp};
    for (ULONG i = 0; i < 3; ++i) Cpu().Set(kept[i], 0x1111 * (i + 1));
    const std::uint16_t ds = Cpu().Selector(cpu::kDs), fs = Cpu().Selector(cpu::kFs);
    ASSERT_TRUE(Call(code).ok);
    EXPECT_EQ(Cpu().Get(cpu::kEsi), 2000u - 40);
    EXPECT_EQ(Cpu().Get(cpu::kEdi), 0u);
    EXPECT_EQ(Cpu().Get(cpu::kEax), 2000u - 40 + 1) << "two reads at one position still increase";
    EXPECT_EQ(Cpu().Get(cpu::kEdx), 0u);
    for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(Cpu().Get(kept[i]), 0x1111 * (i + 1)) << i;
    EXPECT_EQ(Cpu().Selector(cpu::kDs), ds);
    EXPECT_EQ(Cpu().Selector(cpu::kFs), fs);
    EXPECT_EQ(Hooks().TimeStampInterrupts, 2u);
}

// ---- The real-IDT hooks ---------------------------------------------------------------------------------

// The gates of 3, 13 and 0x2E name the hooks with their privilege levels kept; the hooks chain to
// the handlers they replaced.
TEST_F(CexQiHooks, HooksReplaceTheGatesAndKeepTheirHandlers) {
    const CexQiHooksState h = Hooks();
    struct Case {
        ULONG vector;
        ULONG hook;
        ULONG previous;
    };
    for (const Case& c : {Case{3, h.BreakpointHook, h.PreviousBreakpoint}, Case{13, h.GeneralProtectionHook, h.PreviousGeneralProtection},
                          Case{0x2E, h.SystemCallHook, h.PreviousSystemCall}}) {
        EXPECT_EQ(c.previous, guest::kSystemBase + guest::kVectorStubs + 16 * c.vector) << c.vector;
        const ULONG gate = guest::kIdtPage + 8 * c.vector;
        const ULONG low = Mem().Read32(gate), high = Mem().Read32(gate + 4);
        EXPECT_EQ((low & 0xFFFF) | (high & 0xFFFF0000u), c.hook) << c.vector;
        EXPECT_EQ(high & 0xFFFF, c.vector == 0x2E ? 0xEE00u : 0x8E00u) << c.vector;
    }
}

// A ring-3 program with the time-stamp disable set: its two reads come back as virtual time,
// strictly increasing, and it goes on past each; its system call finds the auxiliary carry clear
// in the saved and the current flags, and gets it back clear.
TEST_F(CexQiHooks, RingThreeTimeStampReadsAndSystemCalls) {
    Cpu().SetCr(4, Cpu().Cr(4) | cpu::kCr4Tsd);
    SetMsr(0xC1, kCounterOverflowed);
    OnCe([&] { CexS().Ils.ElapsedTotal = 1000; });
    ULONG reads[4] = {}, savedFlags = 0, currentFlags = 0, returnedFlags = 0;
    OnCe([&] {
        ASSERT_EQ(guest::RegisterSystemService(Ce(), 5,
                                               [&](cpu::Ia32& c) {
                                                   reads[0] = c.Get(cpu::kEsi);
                                                   reads[1] = c.Get(cpu::kEdi);
                                                   reads[2] = c.Get(cpu::kEbx);
                                                   reads[3] = c.Get(cpu::kEcx);
                                                   return 0u;
                                               }),
                  STATUS_SUCCESS);
        ASSERT_EQ(guest::RegisterSystemService(Ce(), 6,
                                               [&](cpu::Ia32& c) {
                                                   std::uint8_t w[4] = {};
                                                   (void)c.ReadLinear(c.Get(cpu::kEsp) + 8, w);
                                                   savedFlags = wire::LoadU32(w);
                                                   currentFlags = c.Eflags();
                                                   return 0u;
                                               }),
                  STATUS_SUCCESS);
        ASSERT_EQ(guest::RegisterSystemService(Ce(), 7,
                                               [&](cpu::Ia32& c) {
                                                   returnedFlags = c.Get(cpu::kEsi);
                                                   return 0u;
                                               }),
                  STATUS_SUCCESS);
    });
    const std::string log = RunUser({
        0x0F, 0x31, 0x89, 0xC6, 0x89, 0xD7,        // rdtsc; mov %eax,%esi; mov %edx,%edi
        0x0F, 0x31, 0x89, 0xC3, 0x89, 0xD1,        // rdtsc; mov %eax,%ebx; mov %edx,%ecx
        0xB8, 0x05, 0, 0, 0, 0xCD, 0x2E,           // service 5: the reads
        0xB8, 0x0F, 0, 0, 0, 0x04, 0x01,           // mov $15,%eax; add $1,%al (AF set)
        0xB8, 0x06, 0, 0, 0, 0xCD, 0x2E,           // service 6: the flags on entry
        0x9C, 0x5E, 0xB8, 0x07, 0, 0, 0, 0xCD, 0x2E,  // pushf; pop %esi; service 7
        0xB8, 0x01, 0, 0, 0, 0xBA, 0x07, 0, 0, 0, 0xCD, 0x2E, 0xF4,  // end with code 7
    });
    EXPECT_NE(log.find("ended: code 0x7"), std::string::npos) << log;
    EXPECT_EQ(reads[0], 1000u);
    EXPECT_EQ(reads[1], 0u);
    EXPECT_EQ(reads[2], 1001u);
    EXPECT_EQ(reads[3], 0u);
    EXPECT_EQ(Hooks().TimeStampReadsEmulated, 2u);
    EXPECT_NE(savedFlags, 0u);
    EXPECT_EQ(savedFlags & cpu::kFlagAf, 0u);
    EXPECT_EQ(currentFlags & cpu::kFlagAf, 0u);
    EXPECT_EQ(returnedFlags & cpu::kFlagAf, 0u);
    EXPECT_EQ(Hooks().SystemCallsHooked, 4u);
}

// Any other general-protection fault and any other breakpoint reach the operating system's
// handler (a user program is ended by it); one naming selector 0x58 is dismissed.
TEST_F(CexQiHooks, OtherFaultsReachTheOperatingSystem) {
    struct Case {
        std::vector<std::uint8_t> code;
        const char* ending;
    };
    // The breakpoint's gate open to ring 3, as the kernel keeps it.
    Mem().Write32(guest::kIdtPage + 8 * 3 + 4, Mem().Read32(guest::kIdtPage + 8 * 3 + 4) | 0x6000);
    for (const Case& c : {Case{{0xF4}, "ended by exception 0xD"}, Case{{0xCC}, "ended by exception 0x3"}}) {
        const std::string line = RunUser(c.code);
        EXPECT_NE(line.find(c.ending), std::string::npos) << line;
    }
    EXPECT_EQ(Hooks().GeneralProtectionPassedOn, 1u);
    EXPECT_EQ(Hooks().BreakpointsPassedOn, 1u);

    // A fault frame for selector 0x5A (RPL 2) entered at the hook: it returns past it.
    const ULONG hook = Hooks().GeneralProtectionHook;
    std::vector<std::uint8_t> code = {0x9C, 0x0E, 0x68, 0, 0, 0, 0, 0x6A, 0x5A, 0xB8, 0, 0, 0, 0, 0xFF, 0xE0, 0xC3};
    const ULONG at = Place(code);
    Mem().Write32(at - guest::kSystemBase + 3, at + 16);  // push $after
    Mem().Write32(at - guest::kSystemBase + 10, hook);    // mov $hook,%eax; jmp *%eax
    EXPECT_TRUE(Call(at).ok);
    EXPECT_EQ(Hooks().GeneralProtectionDismissed, 1u);
    EXPECT_TRUE(Ce().IsRunning());
}

// ---- The kernel probe's patch ---------------------------------------------------------------------------

// The synthesized kernel's ProbeForWrite holds the first pattern: the breakpoint replaces its
// decrement (the third byte from the match's end), both masks clear and the status reads 0x8000.
// The patched probe then answers as before, each entry of its loop counted and flushed.
TEST_F(CexQiHooks, ThePatchScanPlantsTheBreakpointInTheProbe) {
    ULONG probe = 0;
    OnCe([&] { probe = guest::CeKernelExport("ProbeForWrite"); });
    ASSERT_NE(probe, 0u);
    EXPECT_EQ(Hooks().PendingPatchMask, CEX_PATCH_KERNEL_PROBE);
    USHORT status[2] = {};
    OnCe([&] {
        status[0] = CexQiPatchStatus();
        CexQiRunPatchScan();
        status[1] = CexQiPatchStatus();
    });
    const CexQiHooksState h = Hooks();
    EXPECT_EQ(status[0], 0x10);
    EXPECT_EQ(status[1], 0x8000);
    EXPECT_EQ(h.MissingPatchMask, 0);
    EXPECT_EQ(h.PendingPatchMask, 0);
    EXPECT_EQ(h.KernelPatch.PatchAddress, probe + 18);
    EXPECT_EQ(h.KernelPatch.ReplacedByte, 0x49);
    EXPECT_EQ(Mem().Read8(probe + 18 - guest::kSystemBase), 0xCC);
    EXPECT_EQ(Mem().Read8(probe + 19 - guest::kSystemBase), 0x85) << "no NOPs after it";

    // A global translation the processor holds, then changed in the table: only a flush of
    // global pages too lets the processor see the change.
    const ULONG frames = MapTestRegion({0x100 | kPresentReadOnly});
    Mem().Write8(frames, 0xAA);
    Mem().Write8(frames + 4096, 0xBB);
    std::uint8_t seen[1] = {};
    ASSERT_FALSE(Cpu().ReadLinear(kTestLinear, seen).faulted);
    Mem().Write32(table_, (frames + 4096) | 0x100 | kPresentReadOnly);
    ASSERT_FALSE(Cpu().ReadLinear(kTestLinear, seen).faulted);
    ASSERT_EQ(seen[0], 0xAA) << "the processor keeps the translation";

    struct Case {
        ULONG address, length, alignment, result;
    };
    for (const Case& c : {Case{0x1000, 8, 4, 0}, Case{0x1002, 8, 4, 0x80000002}, Case{0x1000, 0, 4, 0}}) {
        const cpu::CallGuestResult r = Call(probe, {c.address, c.length, c.alignment});
        ASSERT_TRUE(r.ok) << std::hex << c.address;
        EXPECT_EQ(r.eax, c.result) << std::hex << c.address;
    }
    EXPECT_EQ(Hooks().PatchBreakpoints, 2u) << "the empty range does not reach the loop";
    ASSERT_FALSE(Cpu().ReadLinear(kTestLinear, seen).faulted);
    EXPECT_EQ(seen[0], 0xBB);
}

// A kernel whose probe holds none of the patterns: once the range is scanned the missing mask
// stays 0x10 and bit 15 is set; nothing is written.
TEST_F(CexQiHooks, WithoutAPatternThePatchStaysMissing) {
    ULONG probe = 0;
    OnCe([&] { probe = guest::CeKernelExport("ProbeForWrite"); });
    Mem().Write8(probe + 4 - guest::kSystemBase, 0x90);
    OnCe([&] { CexQiRunPatchScan(); });
    const CexQiHooksState h = Hooks();
    EXPECT_EQ(h.MissingPatchMask, 0x10);
    EXPECT_EQ(h.PendingPatchMask, 0);
    EXPECT_EQ(h.KernelPatch.PatchAddress, 0u);
    EXPECT_EQ(Mem().Read8(probe + 18 - guest::kSystemBase), 0x49);
    USHORT status = 0;
    OnCe([&] { status = CexQiPatchStatus(); });
    EXPECT_EQ(status, 0x8010);
}

// A page not present in the range stops the scan there (the page-fault gate back as it was); the
// next scan resumes at that page and finds the pattern beyond it.
TEST_F(CexQiHooks, APageNotPresentStopsTheScanUntilTheNextArm) {
    const ULONG frames = MapTestRegion({kPresentReadOnly, 0, kPresentReadOnly});
    const ULONG gate[2] = {Mem().Read32(guest::kIdtPage + 8 * 14), Mem().Read32(guest::kIdtPage + 8 * 14 + 4)};
    const std::uint8_t pattern[] = {0x6A, 0x53, 0x68, 0xE8, 0x9C, 0x50, 0x80, 0x68, 0x08, 0x9D, 0x50, 0x80,
                                    0xE8, 0x7B, 0xF5, 0xF9, 0xFF, 0x8B, 0x75, 0x08, 0x4F, 0x85, 0xFE};
    std::vector<std::uint8_t> third(pattern, pattern + sizeof pattern);
    third.insert(third.begin(), 0x6A);  // a false start just before the match
    ASSERT_TRUE(Mem().Write(frames + 2 * 4096 + 0x100, third));
    OnCe([&] {
        CexCodePatchDescriptor& d = CexS().QiHooks.KernelPatch;
        d.ScanStart = d.ScanPosition = kTestLinear;
        d.ScanEnd = kTestLinear + 3 * 4096;
        CexQiRunPatchScan();
    });
    CexQiHooksState h = Hooks();
    EXPECT_EQ(h.KernelPatch.ScanPosition, kTestLinear + 4096);
    EXPECT_EQ(h.PendingPatchMask, 0x10);
    EXPECT_EQ(h.PatchScanFaults, 1u);
    EXPECT_EQ(Mem().Read32(guest::kIdtPage + 8 * 14), gate[0]);
    EXPECT_EQ(Mem().Read32(guest::kIdtPage + 8 * 14 + 4), gate[1]);

    Mem().Write32(table_ + 4, (frames + 4096) | kPresentReadOnly);
    OnCe([&] { CexQiRunPatchScan(); });
    h = Hooks();
    const ULONG site = kTestLinear + 2 * 4096 + 0x101 + sizeof pattern - 3;
    EXPECT_EQ(h.KernelPatch.PatchAddress, site);
    EXPECT_EQ(h.KernelPatch.ReplacedByte, 0x4F);
    EXPECT_EQ(h.PendingPatchMask, 0);
    EXPECT_EQ(h.MissingPatchMask, 0);
    EXPECT_EQ(Mem().Read8(frames + 2 * 4096 + 0x101 + sizeof pattern - 3), 0xCC);
    EXPECT_EQ(Mem().Read32(table_ + 8) & 0xFFF, kPresentReadOnly) << "the code page is read-only again";
}

// ---- Code writes ---------------------------------------------------------------------------------------------

// A read-only small page is writable for the store only: the byte and the word land, the entry
// comes back as it was, and a ring-0 write there faults afterwards.
TEST_F(CexQiHooks, CodeWritesLeaveTheSmallPageReadOnly) {
    const ULONG frames = MapTestRegion({kPresentReadOnly});
    // Read first, so that the processor holds the read-only translation.
    std::uint8_t b[1] = {};
    ASSERT_FALSE(Cpu().ReadLinear(kTestLinear + 0x10, b).faulted);
    const ULONG entry = Mem().Read32(table_);
    NTSTATUS st[2] = {};
    ULONG entryAt = 0;
    OnCe([&] {
        entryAt = CexPageTableEntryOf(kTestLinear + 0x10);
        st[0] = CexWriteCodeByte(kTestLinear + 0x10, 0xCD);
        st[1] = CexWriteCodeDword(kTestLinear + 0x20, 0x12345678);
    });
    EXPECT_EQ(entryAt, guest::SelfMapEntry(kTestLinear));
    EXPECT_EQ(st[0], STATUS_SUCCESS);
    EXPECT_EQ(st[1], STATUS_SUCCESS);
    EXPECT_EQ(Mem().Read8(frames + 0x10), 0xCD);
    EXPECT_EQ(Mem().Read32(frames + 0x20), 0x12345678u);
    EXPECT_EQ(Mem().Read32(table_), entry);
    const std::uint8_t v[1] = {1};
    const cpu::FaultRecord f = Cpu().WriteLinear(kTestLinear + 0x10, v);
    EXPECT_TRUE(f.faulted);
    EXPECT_EQ(f.vector, cpu::kPageFault);
    EXPECT_EQ(Mem().Read8(frames + 0x10), 0xCD);
}

// Code in a 4 MB page is written through its directory entry, which is restored after the store.
TEST_F(CexQiHooks, CodeInALargePageIsWrittenThroughItsDirectoryEntry) {
    ULONG probe = 0;
    OnCe([&] { probe = guest::CeKernelExport("KeSetSwapContextNotifyRoutine"); });
    const ULONG pdeAt = guest::kSystemPageDirectory + 4 * (probe >> 22);
    const ULONG pde = Mem().Read32(pdeAt);
    ASSERT_NE(pde & 0x80, 0u);
    Mem().Write32(pdeAt, pde & ~2u);  // read-only, as the loader may leave code
    NTSTATUS st = STATUS_UNSUCCESSFUL;
    ULONG entryAt = 0;
    OnCe([&] {
        entryAt = CexPageTableEntryOf(probe);
        st = CexWriteCodeDword(probe + 4, 0xC3C3C3C3);
    });
    EXPECT_EQ(entryAt, guest::SelfMapDirectoryEntry(probe));
    EXPECT_EQ(st, STATUS_SUCCESS);
    EXPECT_EQ(Mem().Read32(probe + 4 - guest::kSystemBase), 0xC3C3C3C3u);
    EXPECT_EQ(Mem().Read32(pdeAt), pde & ~2u);
    const std::uint8_t v[1] = {1};
    EXPECT_TRUE(Cpu().WriteLinear(probe + 4, v).faulted);
    Mem().Write32(pdeAt, pde);
}

// Addresses that cannot be written give 0xC7D00002 and change nothing: a page not present, a
// directory entry absent, a page-table entry naming memory outside RAM, a word across two pages.
TEST_F(CexQiHooks, UnwritableAddressesWriteNothing) {
    const ULONG frames = MapTestRegion({kPresentReadOnly, 0, 0, kPresentReadOnly, kPresentReadOnly});
    Mem().Write32(table_ + 8, 0xF0000000u | kPresentWritable);  // page 2 names no RAM
    struct Case {
        const char* name;
        ULONG address;
        bool dword;
        ULONG entryAt;
    };
    const Case cases[] = {
        {"page not present", kTestLinear + 4096, false, guest::SelfMapEntry(kTestLinear + 4096)},
        {"directory entry absent", 0xA0000010, false, 0},
        {"outside RAM", kTestLinear + 2 * 4096 + 8, true, guest::SelfMapEntry(kTestLinear + 2 * 4096)},
        {"across two pages", kTestLinear + 4 * 4096 - 2, true, guest::SelfMapEntry(kTestLinear + 3 * 4096)},
    };
    for (const Case& c : cases) {
        NTSTATUS st = STATUS_SUCCESS;
        ULONG entryAt = 1;
        OnCe([&] {
            entryAt = CexPageTableEntryOf(c.address);
            st = c.dword ? CexWriteCodeDword(c.address, 0xFFFFFFFF) : CexWriteCodeByte(c.address, 0xFF);
        });
        EXPECT_EQ(st, static_cast<NTSTATUS>(0xC7D00002)) << c.name;
        EXPECT_EQ(entryAt, c.entryAt) << c.name;
    }
    EXPECT_EQ(Mem().Read32(frames + 4 * 4096 - 4), 0u);
    EXPECT_EQ(Mem().Read32(frames + 4 * 4096), 0u);
    EXPECT_EQ(Mem().Read32(table_ + 12) & 0xFFF, kPresentReadOnly);
    EXPECT_EQ(Mem().Read32(table_ + 16) & 0xFFF, kPresentReadOnly);
}

// The readable probe: mapped memory through a flat selector, the rest not; the page-fault gate is
// back as it was after each.
TEST_F(CexQiHooks, TheReadableProbe) {
    MapTestRegion({kPresentReadOnly, 0});
    Mem().Write32(table_ + 4 * 2, 0xF0000000u | kPresentWritable);
    const ULONG gate[2] = {Mem().Read32(guest::kIdtPage + 8 * 14), Mem().Read32(guest::kIdtPage + 8 * 14 + 4)};
    struct Case {
        ULONG address;
        USHORT selector;
        bool readable;
    };
    const Case cases[] = {
        {guest::images::kKernelImageBase, guest::kKernelData, true},
        {kTestLinear + 0xFFF, guest::kKernelData, true},
        {kTestLinear + 0x1000, guest::kKernelData, false},
        {kTestLinear + 0x2000, guest::kKernelData, false},
        {0xA0000000, guest::kKernelData, false},
        {0x10, guest::kPcrSelector, true},
        {0x1000, guest::kPcrSelector, false},  // past the region's limit
        {guest::images::kKernelImageBase, 0, false},
        {guest::images::kKernelImageBase, guest::kLdtSelector, false},
    };
    for (const Case& c : cases) {
        BOOLEAN r = !c.readable;
        OnCe([&] { r = CexIsAddressReadable(c.address, c.selector); });
        EXPECT_EQ(r != FALSE, c.readable) << std::hex << c.address << " " << c.selector;
        EXPECT_EQ(Mem().Read32(guest::kIdtPage + 8 * 14), gate[0]);
        EXPECT_EQ(Mem().Read32(guest::kIdtPage + 8 * 14 + 4), gate[1]);
    }
}

}  // namespace
