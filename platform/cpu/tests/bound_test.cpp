// Host-bound addresses: routines entered as a call target, a gate's handler and a task's entry,
// leaving as their kind says, retiring nothing; guest routines called from host code; and a
// time-stamp routine run byte for byte, unpatched and with its read replaced by interrupt 0x97.
#include <gtest/gtest.h>

#include "platform/cpu/tests/guest_machine.h"

namespace cpu::test {
namespace {

constexpr std::uint32_t kBoundCall = 0x30000, kBoundGate = 0x31000, kBoundTask = 0x32000, kReturnHere = 0x33000;

TEST(SimCpuBound, CallTargetSeesTheGuestAndLeavesByRet) {
    GuestMachine m;
    int calls = 0;
    m.cpu.Bind(kBoundCall, BoundKind::kCall, [&](Ia32& cpu) {
        ++calls;
        EXPECT_EQ(cpu.Get(kEax), 5u);
        EXPECT_EQ(cpu.Get(kEbx), 6u);
        EXPECT_EQ(cpu.Retired(), 3u);
        cpu.Set(kEax, 42);
        EXPECT_TRUE(cpu.Iret().faulted);  // not this kind's exit
        EXPECT_TRUE(cpu.TaskReturn().faulted);
        EXPECT_FALSE(cpu.Ret(0).faulted);
    });
    m.Start(kCallBound);
    EXPECT_EQ(m.cpu.Run(100), RunEnd::kHostBound);
    EXPECT_EQ(m.RunToHalt(), RunEnd::kHalted);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(m.cpu.Get(kEax), 42u);
    EXPECT_EQ(m.cpu.Get(kEsp), kStack0);
    EXPECT_EQ(m.cpu.Retired(), 4u);  // MOV, MOV, CALL, HLT
}

TEST(SimCpuBound, GateHandlerLeavesByIret) {
    GuestMachine m;
    m.Gate(0x97, kBoundGate, 0xE, 0);
    int calls = 0;
    m.cpu.Bind(kBoundGate, BoundKind::kGate, [&](Ia32& cpu) {
        ++calls;
        EXPECT_EQ(cpu.Eflags() & kFlagIf, 0u);
        cpu.Set(kEsi, cpu.Get(kEsi) + 1);
        EXPECT_FALSE(cpu.Iret().faulted);
    });
    m.Start(kInt97Loop);
    EXPECT_EQ(m.RunToHalt(), RunEnd::kHalted);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(m.cpu.Get(kEsi), 2u);
    EXPECT_EQ(m.cpu.Get(kEsp), kStack0);
    EXPECT_EQ(m.cpu.Retired(), 3u);
}

TEST(SimCpuBound, TaskEntryLeavesByTaskReturnAndIsEnteredAgain) {
    GuestMachine m;
    m.Tss(kTssBound, kBoundTask, 0xD000);
    m.Gate(0x97, 0, 5, 0, kSelTssBound);
    int calls = 0;
    m.cpu.Bind(kBoundTask, BoundKind::kTask, [&](Ia32& cpu) {
        ++calls;
        EXPECT_NE(cpu.Eflags() & kFlagNt, 0u);
        EXPECT_EQ(cpu.Get(kEsp), 0xD000u);
        cpu.Set(kEsp, 0xD000);
        EXPECT_FALSE(cpu.TaskReturn().faulted);
    });
    m.Start(kInt97Loop);
    EXPECT_EQ(m.RunToHalt(), RunEnd::kHalted);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(m.ram.Get32(kTssBound + 0x20), kBoundTask);  // its saved EIP: the entry again
    EXPECT_EQ(m.cpu.State().tr.selector, kSelTssMain);
    EXPECT_EQ(m.cpu.Retired(), 3u);
}

TEST(SimCpuBound, RoutineThatDoesNotLeaveStopsTheProcessor) {
    GuestMachine m;
    m.cpu.Bind(kBoundCall, BoundKind::kCall, [](Ia32&) {});
    m.Start(kCallBound);
    EXPECT_EQ(m.RunToHalt(), RunEnd::kStopped);
    EXPECT_EQ(m.cpu.Stopped(), StopReason::kBoundNoExit);
}

std::uint64_t Stored(const GuestMachine& m, std::uint32_t at) {
    return (static_cast<std::uint64_t>(m.ram.Get32(at + 4)) << 32) | m.ram.Get32(at);
}

TEST(SimCpuBound, TimeStampRoutineUnpatchedAndPatchedToInterrupt0x97) {
    constexpr std::uint64_t kVirtual = 0x0123456789ABCDEFull;
    for (const bool patched : {false, true}) {
        SCOPED_TRACE(patched ? "patched" : "unpatched");
        GuestMachine m;
        const std::uint32_t routine = m.At(kTscRoutine);
        ASSERT_EQ(m.ram.Get32(routine + 8) & 0xFFFF, 0x310Fu);
        if (patched) {
            m.ram.bytes()[routine + 8] = 0xCD;
            m.ram.bytes()[routine + 9] = 0x97;
            m.Gate(0x97, kBoundGate, 0xE, 0);
            m.cpu.Bind(kBoundGate, BoundKind::kGate, [&](Ia32& cpu) {
                cpu.Set(kEax, static_cast<std::uint32_t>(kVirtual));
                cpu.Set(kEdx, static_cast<std::uint32_t>(kVirtual >> 32));
                EXPECT_FALSE(cpu.Iret().faulted);
            });
        }
        m.time.Advance(2000);  // 1000 clocks
        m.Start(kTscCaller);
        ASSERT_EQ(m.RunToHalt(), RunEnd::kHalted);
        // Four instructions before the call, seven in the routine before its read.
        EXPECT_EQ(Stored(m, 0x6000), patched ? kVirtual : 1000u + 11u);
        EXPECT_EQ(m.cpu.Get(kEdx), 0x11111111u);  // saved and restored by the routine
        EXPECT_EQ(m.cpu.Get(kEbx), 0x22222222u);
        EXPECT_EQ(m.cpu.Get(kEax), 0x6000u);
        EXPECT_EQ(m.cpu.Get(kEsp), kStack0);
        EXPECT_EQ(m.cpu.Retired(), 25u);
    }
}

TEST(SimCpuBound, CallGuestReturnsTheRoutinesResultAlsoFromInsideABoundRoutine) {
    GuestMachine m;
    m.Start(kHltOnly);
    const std::uint32_t args[] = {0x6100};
    const CallGuestResult r = m.cpu.CallGuest(m.At(kTscRoutine), args, kReturnHere, 1000);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.eax, 0x6100u);
    EXPECT_EQ(Stored(m, 0x6100), 7u);  // seven guest instructions before the read
    EXPECT_EQ(m.cpu.Eip(), m.At(kHltOnly));
    EXPECT_EQ(m.cpu.Get(kEsp), kStack0);

    GuestMachine n;
    n.cpu.Bind(kBoundCall, BoundKind::kCall, [&](Ia32& cpu) {
        const std::uint32_t inner[] = {0x6200};
        const CallGuestResult got = cpu.CallGuest(n.At(kTscRoutine), inner, kReturnHere, 1000);
        EXPECT_TRUE(got.ok);
        cpu.Set(kEax, got.eax + 1);
        EXPECT_FALSE(cpu.Ret(0).faulted);
    });
    n.Start(kCallBound);
    EXPECT_EQ(n.RunToHalt(), RunEnd::kHalted);
    EXPECT_EQ(n.cpu.Get(kEax), 0x6201u);
    EXPECT_EQ(n.cpu.Get(kEbx), 6u);
    EXPECT_EQ(n.cpu.Retired(), 4u + 20u);  // the caller's four and the routine's twenty
    EXPECT_EQ(n.cpu.Get(kEsp), kStack0);

    // A routine that never returns ends the call at its bound, reporting failure.
    GuestMachine k;
    k.Start(kHltOnly);
    const CallGuestResult none = k.cpu.CallGuest(k.At(kLoopN), {}, kReturnHere, 500);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(k.cpu.Eip(), k.At(kHltOnly));
}

}  // namespace
}  // namespace cpu::test
