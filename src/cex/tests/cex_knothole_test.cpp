// The knothole on a CE that runs its guest runtime: the install's layout of the low-memory area,
// the save's state area field by field, the hold of processor 1 and its start again, and the
// immediate return path of single-processor lockstep, where the save returns a second time with 1
// to its caller with the state it saved.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <tuple>

#include "include/wire.h"
#include "platform/cpu/ce_processor.h"
#include "platform/cpu/restart.h"
#include "platform/hal/vlxhal.h"
#include "platform/nt/ce_intrinsics.h"
#include "platform/nt/guest_runtime.h"
#include "src/cex/tests/cex_receive_support.h"

namespace {

using namespace cextest;
namespace guest = platform::guest;

constexpr ULONG kLow = platform::hal::kLowMemoryPhysical;
constexpr ULONG kSecond = platform::hal::kSecondAreaPhysical;
constexpr ULONG kArea = kLow + 8;
constexpr ULONG kStubBytes = 668;

// The platform's slots the knothole calls, as doubles: slot 2 gives a stub of a known pattern;
// slots 3 and 4 count their calls.
struct PlatformCalls {
    std::atomic<int> restart{0}, restoreResetPath{0};
    ULONG preparedFor = 0;
};
PlatformCalls& Calls() {
    static PlatformCalls calls;
    return calls;
}
const UCHAR* StubPattern() {
    static const auto bytes = [] {
        std::array<UCHAR, kStubBytes> b{};
        for (ULONG i = 0; i < kStubBytes; ++i) b[i] = static_cast<UCHAR>(0xA5 ^ i);
        return b;
    }();
    return bytes.data();
}
void FakePrepare(ULONG restartPhysical, PVOID* stub, PULONG length) {
    Calls().preparedFor = restartPhysical;
    *stub = const_cast<UCHAR*>(StubPattern());
    *length = kStubBytes;
}
void FakeRestart() { ++Calls().restart; }
// A restart as the suspend and the patched reset entry make it: processor 0 with paging off at
// offset 0 of the restart area.
void FakeRestartThroughReset() {
    ++Calls().restart;
    cpu::Ia32* c = guest::CeProcessorContext();
    (void)c->SetCr(0, cpu::kCr0Pe | cpu::kCr0Et);
    (void)c->SetMsr(0x10, 12345);  // the time stamp runs on from the reset
    (void)c->SetMsr(0xC1, 777);
    c->SetEip(kLow);
    throw cpu::ProcessorStateReplaced{};
}
void FakeRestoreResetPath() { ++Calls().restoreResetPath; }

// What the save's caller saw when the knothole brought it back.
struct Resumed {
    int count = 0;
    ULONG eax = 0, ebx = 0, esi = 0, esp = 0;
    ULONG goOnAt = 0;  // where the guest goes on afterwards
};

class CexKnothole : public CexIopEnds {
protected:
    explicit CexKnothole(std::uint64_t seed = 1) : CexIopEnds(seed) {}
    // CE1 (of `processors`) running its guest runtime, with the context block's mode bits `mode`
    // and the knothole installed.
    void Boot(int processors, ULONG mode = 0) {
        Calls().restart = 0;
        Calls().restoreResetPath = 0;
        Build(0, 2);
        PowerOnCe(1, processors);
        mode_ = CEX_MODE_ORDINARY;
        OnCe([&] {
            ASSERT_EQ(guest::CeStartOperatingSystem(guest::OsStartOptions{}), STATUS_SUCCESS);
            CexSetMode(CEX_MODE_ORDINARY);
            ASSERT_EQ(CexBuildPools(), STATUS_SUCCESS);
            auto& table = CexS().PlatformTable;
            table.Routine[PLATFORM_PREPARE_RESUME] = reinterpret_cast<PVOID>(&FakePrepare);
            table.Routine[PLATFORM_RESTART_PRESERVED] = reinterpret_cast<PVOID>(&FakeRestart);
            table.Routine[PLATFORM_RESTORE_RESET_PATH] = reinterpret_cast<PVOID>(&FakeRestoreResetPath);
            const PUCHAR block = HalVlxGetContextBlock();
            wire::StoreU32(block + 12, wire::LoadU32(block + 12) | mode);
        });
        OnProcessor0([] { CexKnotholeInstall(); });
    }

    // Runs `body` in a DPC on processor 0, the CE processor's own host context; `body` may end
    // there without returning (the knothole's return path).
    void OnProcessor0(std::function<void()> body) {
        StartOnCeProcessor0(body);
        RunFor(sim::kNsPerMs);  // the span is the point: what the body left the guest runs on
    }

    cpu::SimCpu& Cpu() { return cpu::CeProcessor::Find(Ce())->cpu(); }
    sim::PhysicalMemory& Mem() { return *Ce().physicalMemory(); }
    ULONG Area32(ULONG offset) { return Mem().Read32(kArea + offset); }
    ULONGLONG Area64(ULONG offset) { return Area32(offset) | (ULONGLONG{Area32(offset + 4)} << 32); }
    USHORT Area16(ULONG offset) { return static_cast<USHORT>(Area32(offset) & 0xFFFF); }

    // The save called from host code on processor 0 with known registers; its second return
    // lands in a host routine that records what the caller sees and sends the guest on where it
    // stood. The first return's value.
    ULONG SaveWithKnownState(ULONG flags, Resumed& resumed) {
        ULONG first = 99;
        OnProcessor0([&] {
            cpu::Ia32* c = guest::CeProcessorContext();
            ASSERT_NE(c, nullptr);
            resumed.goOnAt = c->Eip();
            const ULONG resumeAt = guest::BindProcessorRoutine("CexKhTest", cpu::BoundKind::kCall, [&resumed](cpu::Ia32& r) {
                ++resumed.count;
                resumed.eax = r.Get(cpu::kEax);
                resumed.ebx = r.Get(cpu::kEbx);
                resumed.esi = r.Get(cpu::kEsi);
                resumed.esp = r.Get(cpu::kEsp);
                r.SetEip(resumed.goOnAt);
            });
            c->Set(cpu::kEbx, 0x0B0B0B0B);
            c->Set(cpu::kEsi, 0x51515151);
            c->Set(cpu::kEdi, 0xD1D1D1D1);
            c->SetDr(0, 0x80001234);
            (void)c->SetMsr(0x2A, 0x2A2A);
            (void)c->SetMsr(0x200, 0x6000006);
            (void)c->SetMsr(0x2FF, 0xC06);
            (void)c->SetCr(4, c->Cr(4) | cpu::kCr4Pge);
            // The guest stands in its idle loop's halt; the call runs it from there.
            cpu::CpuState st = Cpu().State();
            st.halted = false;
            Cpu().SetState(st);
            first = CexKnotholeSave(flags, resumeAt);
        });
        return first;
    }
};

// The install lays the section out in the low-memory area: the jump over processor 0's state
// area, the far jump's target (the return piece's linear address) at 0x71C, the restart entry's
// video writes, slot 2's stub behind it; the return piece in the second area; the restart entry
// as a real-mode address; the hold gate on processor 1.
TEST_F(CexKnothole, InstallLaysTheRestartAreaOut) {
    Boot(2);
    EXPECT_EQ(Calls().preparedFor, kLow);
    const CexKnotholeState k = [&] {
        CexKnotholeState s{};
        OnCe([&] { s = CexS().Knothole; });
        return s;
    }();
    EXPECT_EQ(k.Installed, 1u);
    EXPECT_EQ(Mem().Read8(kLow), 0xE9);
    EXPECT_EQ(Mem().Read8(kLow + 1) | (Mem().Read8(kLow + 2) << 8), 0x435);
    EXPECT_EQ(Mem().Read8(kLow + 3), 0x90);
    EXPECT_EQ(Mem().Read32(kLow + 4), 0u);
    EXPECT_EQ(Mem().Read8(kLow + 0x71A), 0x66);
    EXPECT_EQ(Mem().Read8(kLow + 0x71B), 0xEA);
    EXPECT_EQ(Mem().Read32(kLow + 0x71C), platform::hal::kLinearOfPhysical + kSecond);
    EXPECT_EQ(Mem().Read16(kLow + 0x720), 8u);
    // The section itself (in the transport's pool) carries the field too.
    EXPECT_EQ(Mem().Read32(k.Section - platform::hal::kLinearOfPhysical + 0x71C), platform::hal::kLinearOfPhysical + kSecond);
    const UCHAR entry[] = {0xBA, 0xDA, 0x03, 0xEC, 0xBA, 0xC0, 0x03, 0x30, 0xC0, 0xEE, 0xEC, 0xBA, 0xC2};
    for (ULONG i = 0; i < sizeof entry; ++i) EXPECT_EQ(Mem().Read8(kLow + 0x724 + i), entry[i]) << i;
    for (ULONG i : {0u, 1u, 300u, kStubBytes - 1}) EXPECT_EQ(Mem().Read8(kLow + 0x73E + i), StubPattern()[i]) << i;
    EXPECT_EQ(k.StubLength, kStubBytes);
    EXPECT_EQ(Mem().Read8(kSecond), 0x0F);
    EXPECT_EQ(Mem().Read8(kSecond + 3), 0x8E);
    EXPECT_EQ(k.RestartEntry, kLow + 0x724);
    EXPECT_EQ(k.RestartSegment, (kLow + 0x724) >> 4);
    EXPECT_EQ(k.RestartOffset, (kLow + 0x724) & 15);
    EXPECT_EQ(k.Processor0Area, platform::hal::kLinearOfPhysical + kArea);
    EXPECT_NE(k.HoldGate, 0u);
    OnCe([&] { EXPECT_EQ(guest::InterruptGateHandler(0xE2), k.HoldGate); });
}

// The save writes processor 0's area field by field and returns 0; processor 1 is held first
// (its slot, its region byte 4, the hold mask empty); the context word gets bit 0x10.
TEST_F(CexKnothole, SaveWritesTheStateAreaAndHoldsTheOthers) {
    Boot(2);
    // A level-triggered request that stays pending below the task priority.
    Cpu().ApicWrite(0x80, 0x50);
    Cpu().RaiseInterrupt(0x47, true);
    Resumed resumed;
    ASSERT_EQ(SaveWithKnownState(0x4, resumed), 0u);
    EXPECT_EQ(resumed.count, 0);
    const cpu::CpuState& s = Cpu().State();
    EXPECT_EQ(Area32(0x000), platform::hal::kTrampolineDirectoryPhysical);
    EXPECT_EQ(Area32(0x004), 1u);
    EXPECT_EQ(Area32(0x008), 0x0B0B0B0Bu);
    EXPECT_EQ(Area32(0x014), 0x51515151u);
    EXPECT_EQ(Area32(0x018), 0xD1D1D1D1u);
    EXPECT_EQ(Area32(0x01C), s.gpr[cpu::kEsp]);  // the caller's, as it stands after the save
    EXPECT_NE(Area32(0x024), 0u);                // where the caller goes on
    EXPECT_EQ(Area16(0x02A), guest::kKernelCode);
    EXPECT_EQ(Area16(0x028), guest::kKernelData);
    EXPECT_EQ(Area16(0x02C), s.seg[cpu::kDs].selector);
    EXPECT_EQ(Area32(0x038), s.cr0);
    EXPECT_EQ(Area32(0x040), s.cr3);
    EXPECT_NE(s.cr4 & cpu::kCr4Pge, 0u);
    EXPECT_EQ(Area32(0x044), s.cr4 & ~cpu::kCr4Pge);
    EXPECT_EQ(Area64(0x058), 0u);
    EXPECT_EQ(Area64(0x088), 0u);
    EXPECT_EQ(Area64(0x090), 0u);
    EXPECT_EQ(Area64(0x060), s.apicBase);
    EXPECT_EQ(Area64(0x068), 0x2A2Au);
    EXPECT_EQ(Area64(0x0B8), s.evtsel[0]);
    EXPECT_EQ(Area64(0x0F8), 0x6000006u);
    EXPECT_EQ(Area64(0x1D0), 0xC06u);
    EXPECT_EQ(Area32(0x278), 0x80001234u);
    EXPECT_EQ(Area16(0x290), s.gdtLimit);
    EXPECT_EQ(Area32(0x292), s.gdtBase);
    EXPECT_EQ(Area16(0x298), s.idtLimit);
    EXPECT_EQ(Area32(0x29A), s.idtBase);
    EXPECT_EQ(Area16(0x29E), s.tr.selector);
    EXPECT_EQ(Area32(0x2A0 + 8), 0x50u);
    EXPECT_EQ(Area32(0x2A0 + 32), s.apic.svr);
    const ULONG irr = 0x2A0 + 36 + 64, tmr = 0x2A0 + 36 + 32;
    EXPECT_NE(Area32(irr + 4 * 2) & (1u << (0x47 - 64)), 0u);
    EXPECT_NE(Area32(tmr + 4 * 2) & (1u << (0x47 - 64)), 0u);
    EXPECT_EQ(Area32(0x358), Mem().Read32(guest::kPcrPage + guest::kPcrWord2E0));
    EXPECT_EQ(Area32(0x35C), 0x4u | CEX_KNOTHOLE_ORDINARY);
    EXPECT_EQ(Area16(0x360), 0x037Fu);
    OnCe([&] {
        const CexState& c = CexS();
        EXPECT_EQ(c.Knothole.HoldMask, 0);
        EXPECT_EQ(c.OrdinaryQi.RegionByte[1], 4u);
        EXPECT_EQ(wire::LoadU32(c.Knothole.Slot[1] + 4), 1u);
        EXPECT_EQ(wire::LoadU32(c.Knothole.Slot[1] + 0x2A0), 1u << 24);  // its APIC ID
        EXPECT_NE(wire::LoadU32(HalVlxGetContextBlock() + 12) & 0x10, 0u);
    });
    // The hold went to all the others.
    bool hold = false;
    for (const cpu::ApicMessage& m : s.apic.sent) hold = hold || m.icrLow == 0xC00E2;
    EXPECT_TRUE(hold);

    // Processor 1 started again: INIT, then the start-up interrupt at the area's page, and it
    // leaves its hold (region byte 3).
    OnProcessor0([] { CexKnotholeRestoreProcessors(); });
    OnCe([&] {
        const CexState& c = CexS();
        EXPECT_EQ(c.OrdinaryQi.RegionByte[1], 3u);
        EXPECT_EQ(c.OrdinaryQi.KnotholeRestarted, 1u);
        EXPECT_EQ(c.Knothole.StartTimeouts, 0u);
    });
    const cpu::ApicState& a = Cpu().State().apic;
    std::vector<ULONG> sent;
    for (ULONG i = a.sentCount >= 3 ? a.sentCount - 3 : 0; i < a.sentCount; ++i) sent.push_back(a.sent[i % a.sent.size()].icrLow);
    EXPECT_EQ(sent, (std::vector<ULONG>{0xC4500, 0xC0500, 0x600 | (kLow >> 12)}));
    EXPECT_EQ(a.sent[(a.sentCount - 1) % a.sent.size()].icrHigh, 1u << 24);
}

// Single-processor lockstep: the go takes the return path at once and the save's caller goes on
// after its call with EAX 1, its registers and stack as saved; a request pending at the save is
// raised again (vectors 16-255 only, even when the area names others); no platform restart.
TEST_F(CexKnothole, SingleProcessorLockstepReturnsAtOnceWithOne) {
    Boot(1, 1);
    Cpu().ApicWrite(0x80, 0x60);  // the re-sent request stays pending until the test lowers it
    Resumed resumed;
    ASSERT_EQ(SaveWithKnownState(0, resumed), 0u);
    EXPECT_EQ(Area32(0x35C), 0u);  // no ordinary-mode aids in lockstep
    const ULONG savedEsp = Area32(0x01C);
    // Guest memory names vector 5 and vector 0x52 as requested; only 0x52 is an interrupt.
    Mem().Write32(kArea + 0x2A0 + 36 + 64, Area32(0x2A0 + 36 + 64) | (1u << 5));
    Mem().Write32(kArea + 0x2A0 + 36 + 64 + 8, 1u << (0x52 - 64));
    // Registers change after the save; the return path puts them back.
    OnProcessor0([] { guest::CeProcessorContext()->Set(cpu::kEbx, 0xDEAD); });
    OnProcessor0([] { CexKnotholeGo(); });
    ASSERT_EQ(resumed.count, 1);
    EXPECT_EQ(resumed.eax, 1u);
    EXPECT_EQ(resumed.ebx, 0x0B0B0B0Bu);
    EXPECT_EQ(resumed.esi, 0x51515151u);
    EXPECT_EQ(resumed.esp, savedEsp);
    EXPECT_EQ(Calls().restart.load(), 0);
    EXPECT_EQ(Calls().restoreResetPath.load(), 1);
    const cpu::ApicState& a = Cpu().State().apic;
    EXPECT_EQ(a.esr | a.esrPending, 0u);  // vector 5 was never sent
    EXPECT_EQ(a.irr[0] & (1u << 5), 0u);
    OnCe([&] {
        EXPECT_EQ(CexS().Knothole.Route, CEX_KNOTHOLE_ROUTE_IMMEDIATE);
        EXPECT_EQ(CexS().Knothole.Restarts, 1u);
    });
    EXPECT_NE(a.irr[2] & (1u << (0x52 - 64)), 0u);
    EXPECT_EQ(a.tmr[2] & (1u << (0x52 - 64)), 0u);  // edge-triggered, as saved
    // Taken once the priority lets it through.
    Cpu().ApicWrite(0x80, 0);
    RunFor(sim::kNsPerMs);  // the span is the point: the guest runs on
    EXPECT_EQ(Cpu().State().apic.irr[2] & (1u << (0x52 - 64)), 0u);
}

// A quantum of an ordinary CE takes the knothole with processor 1 gathered: processor 1 is held,
// the restart comes back through the restart area's trampoline and the return path, processor 1
// is started again, and the quantum ends; the next quanta gather processor 1 as before.
class CexKnotholeOrdinary : public CexKnothole, public testing::WithParamInterface<std::tuple<int, std::uint64_t>> {
protected:
    CexKnotholeOrdinary() : CexKnothole(std::get<1>(GetParam())) {}
    void BootQuanta(int processors) {
        Boot(processors);
        OnCe([&] {
            CexS().PlatformTable.Routine[PLATFORM_RESTART_PRESERVED] = reinterpret_cast<PVOID>(&FakeRestartThroughReset);
        });
        BringUpPorts();
        OnCe([&] {
            ASSERT_NO_FATAL_FAILURE(ActivateCePorts(true));
            ASSERT_EQ(CexRegisterHalCallbacks(), STATUS_SUCCESS);
            InterlockedExchange(&CexS().QuantumRequest, CEX_QR_MAY_START);
            ASSERT_EQ(CexOrdinaryQiInitialize(1000), STATUS_SUCCESS);
        });
    }
    CexState State() {
        CexState s{};
        OnCe([&] { std::memcpy(static_cast<void*>(&s), &CexS(), sizeof s); });
        return s;
    }
};

TEST_P(CexKnotholeOrdinary, AQuantumComesBackThroughTheTrampoline) {
    const int processors = std::get<0>(GetParam());
    BootQuanta(processors);
    ASSERT_TRUE(RunUntil([&] { return State().OrdinaryQi.QuantaWorked >= 20; }));
    const std::uint64_t tscBefore = Cpu().Tsc();
    const std::uint32_t cr4Before = Cpu().State().cr4;
    const std::vector<std::uint8_t> below(Mem().RamBytes(0, 0x800), Mem().RamBytes(0, 0x800) + 0x800);
    OnCe([] { CexS().OrdinaryQi.TestHookKnothole = 1; });
    ASSERT_TRUE(RunUntil([&] { return State().OrdinaryQi.KnotholeQuanta >= 1; }));
    const CexState after = State();
    // The time stamp started again from 0 at the restart.
    EXPECT_LT(Cpu().Tsc(), tscBefore);
    EXPECT_EQ(after.Knothole.Route, CEX_KNOTHOLE_ROUTE_TRAMPOLINE);
    EXPECT_EQ(after.Knothole.Restarts, 1u);
    // Global pages as before, although the trampoline ran with them off.
    EXPECT_NE(cr4Before & cpu::kCr4Pge, 0u);
    EXPECT_EQ(Cpu().State().cr4, cr4Before);
    EXPECT_EQ(after.Knothole.HoldTimeouts, 0u);
    EXPECT_EQ(after.Knothole.StartTimeouts, 0u);
    EXPECT_EQ(Calls().restart.load(), 1);
    EXPECT_EQ(Calls().restoreResetPath.load(), 1);
    EXPECT_NE(after.OrdinaryQi.FlushRuns, 0u);  // the cache aids ran
    // 0x800-0xFFF cleared, the memory below kept.
    for (ULONG at = 0x800; at < 0x1000; at += 4) ASSERT_EQ(Mem().Read32(at), 0u) << at;
    EXPECT_EQ(std::memcmp(below.data(), Mem().RamBytes(0, 0x800), 0x800), 0);
    // The quanta go on, processor 1 gathered by each.
    const ULONG worked = after.OrdinaryQi.QuantaWorked;
    ASSERT_TRUE(RunUntil([&] { return State().OrdinaryQi.QuantaWorked >= worked + 5; }));
    const CexState later = State();
    EXPECT_EQ(later.OrdinaryQi.GatherFailures, 0u);
    EXPECT_EQ(later.OrdinaryQi.ReleaseTimeouts, 0u);
    if (processors > 1) {
        EXPECT_EQ(later.OrdinaryQi.RegionByte[1], 1u);
    }
    EXPECT_EQ(later.OrdinaryQi.KnotholeRestarted, 1u);
    EXPECT_FALSE(Ce().LastBugCheck().has_value());
}
INSTANTIATE_TEST_SUITE_P(ProcessorsAndSeeds, CexKnotholeOrdinary,
                         testing::Combine(testing::Values(1, 2), testing::Values(1u, 2u, 3u)));

// An ordinary CE's go runs the cache aids and the platform's restart; a restart that returns
// breaks into the debugger and leaves processor 0 halted.
TEST_F(CexKnothole, APlatformRestartThatReturnsBreaksAndHalts) {
    Boot(1);
    Resumed resumed;
    ASSERT_EQ(SaveWithKnownState(0, resumed), 0u);
    // From an interrupt on processor 0: the halt keeps the processor, so no thread of the CE
    // could come back to say the go was made.
    Ce().world().RequestInterrupt(Ce().processor(0), 12, [] { CexKnotholeGo(); });
    ASSERT_TRUE(RunUntil([&] { return cpu::ProcessorHalted(Ce(), 0); }));
    EXPECT_EQ(Calls().restart.load(), 1);
    EXPECT_EQ(resumed.count, 0);
    EXPECT_TRUE(cpu::ProcessorHalted(Ce(), 0));
    EXPECT_TRUE(DebugLogHas("VLXCEX: the platform's restart returned"));
}

// Without a save, a go has nothing to come back to and returns (its caller reports it).
TEST_F(CexKnothole, GoWithoutASaveReturns) {
    Boot(1, 1);
    bool returned = false;
    OnProcessor0([&] {
        CexKnotholeGo();
        returned = true;
    });
    EXPECT_TRUE(returned);
}

}  // namespace
