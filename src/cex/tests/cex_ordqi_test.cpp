// The ordinary-mode cycle timer and processor rendezvous on a CE that runs its guest runtime:
// the rates, the gates, counters and alias region the set-up leaves, quanta on an idle CE, the
// gather of processor 1 under several seeds and with processor 1 held, the wait for the drain,
// the clock's ticks as 0xA1 self-interrupts and the cache-flush template.
#include <gtest/gtest.h>

#include <cstring>

#include "include/wire.h"
#include "platform/cpu/ce_processor.h"
#include "platform/hal/hal.h"
#include "platform/nt/ce_intrinsics.h"
#include "platform/nt/dbg.h"
#include "platform/nt/guest_runtime.h"
#include "src/cex/tests/cex_receive_support.h"

namespace {

using namespace cextest;
namespace guest = platform::guest;

constexpr ULONG kPcrClockRate = guest::kPcrPage + guest::kPcrClockRate;

class CexOrdinaryQi : public CexIopEnds {
protected:
    explicit CexOrdinaryQi(std::uint64_t seed = 1) : CexIopEnds(seed) {}

    // IOP1-IOP2 and CE1 (of `processors`) running its guest runtime, the transport's pools and
    // adapter up with both ports active, its callback table registered and the cycle timer set up.
    void Boot(int processors = 2, const std::function<void(CexParameters&)>& tune = {}) {
        Build(0, 2);
        PowerOnCe(1, processors);
        mode_ = CEX_MODE_ORDINARY;
        OnCe([&] {
            ASSERT_EQ(guest::CeStartOperatingSystem(guest::OsStartOptions{}), STATUS_SUCCESS);
            CexSetMode(CEX_MODE_ORDINARY);
            if (tune) tune(CexS().Params);
            ASSERT_EQ(CexBuildPools(), STATUS_SUCCESS);
        });
        BringUpPorts();
        OnCe([&] {
            ASSERT_NO_FATAL_FAILURE(ActivateCePorts(true));
            ASSERT_EQ(CexRegisterHalCallbacks(), STATUS_SUCCESS);
            InterlockedExchange(&CexS().QuantumRequest, CEX_QR_MAY_START);
            ASSERT_EQ(CexOrdinaryQiInitialize(CexS().Params.QiInterval), STATUS_SUCCESS);
        });
    }

    CexOrdinaryQiState Qi() {
        CexOrdinaryQiState q{};
        OnCe([&] { q = CexS().OrdinaryQi; });
        return q;
    }
    cpu::SimCpu& Cpu() { return cpu::CeProcessor::Find(Ce())->cpu(); }
    ULONGLONG Msr(ULONG index) {
        std::uint64_t v = 0;
        (void)Cpu().Msr(index, v);
        return v;
    }
};

// The set-up on every processor: the three gates name bound handlers, processor 0's counters and
// timer are as the timer needs them, the other processors' mask and state 1; the alias region
// names the sled's last page and its 4 MB region; the sled is NOPs ending in RET.
TEST_F(CexOrdinaryQi, SetUpLeavesGatesCountersAndAlias) {
    Boot(2);
    const CexOrdinaryQiState q = Qi();
    EXPECT_EQ(q.ClockRate, 500'000'000u);
    EXPECT_EQ(q.CyclesPerQuantum, 500'000u);
    EXPECT_EQ(q.CyclesPerTick, 5'007'200u);
    EXPECT_EQ(q.OtherMask, 2u);
    EXPECT_EQ(q.Running, 1u);
    EXPECT_NE(q.QuantumGate, 0u);
    OnCe([&] {
        EXPECT_EQ(guest::InterruptGateHandler(0xC1), q.QuantumGate);
        EXPECT_EQ(guest::InterruptGateHandler(0xC2), q.GatherGate);
        EXPECT_EQ(guest::InterruptGateHandler(0xE1), q.WakeGate);
    });
    EXPECT_EQ(Msr(0x1D9), 0u);
    EXPECT_EQ(Msr(cpu::kMsrEvtSel1), 0x700C0u);
    const ULONGLONG select = Msr(cpu::kMsrEvtSel0);
    EXPECT_TRUE(select == 0x570079u || select == 0x470079u) << std::hex << select;
    EXPECT_EQ(Cpu().ApicRead(0x340) & 0x100FF, 0xC1u);

    sim::PhysicalMemory& mem = *Ce().physicalMemory();
    EXPECT_EQ(q.Sled % 0x10000, 0u);
    EXPECT_EQ(mem.Read8(q.Sled - guest::kSystemBase), 0x90);
    EXPECT_EQ(mem.Read8(q.Sled - guest::kSystemBase + 0xFFFF), 0xC3);
    const ULONG lastPage = q.Sled - guest::kSystemBase + 0xF000;
    const ULONG tablePde = mem.Read32(guest::kSystemPageDirectory + 4 * (0xB8000000u >> 22));
    EXPECT_EQ(tablePde, (q.SledPageTable - guest::kSystemBase) | 3);
    for (ULONG i : {0u, 255u}) EXPECT_EQ(mem.Read32((tablePde & ~0xFFFu) + 4 * i), lastPage | 3) << i;
    for (ULONG i : {0u, 31u}) {
        EXPECT_EQ(mem.Read32(guest::kSystemPageDirectory + 4 * ((0xB0000000u >> 22) + i)), (lastPage & 0xFFC00000u) | 0x183) << i;
    }
    EXPECT_TRUE(guest::MmIsAddressValid(Ce(), 0xB80FF000));
    EXPECT_TRUE(guest::MmIsAddressValid(Ce(), 0xB7FFF000));
}

// The quantum's length follows the interval (its low 28 bits; 3000 when 0) and the clock rate
// the kernel keeps in the processor region.
TEST_F(CexOrdinaryQi, CyclesPerQuantumFollowTheIntervalAndTheClockRate) {
    Boot(1);
    struct Case {
        ULONG interval;
        ULONG rate;
        ULONG cycles;
    };
    for (const Case& c : {Case{1000, 500'000'000, 500'000}, Case{0, 500'000'000, 1'501'501},
                          Case{0x30000000 | 2000, 500'000'000, 1'000'000}, Case{1000, 700'000'000, 700'000}}) {
        Ce().physicalMemory()->Write32(kPcrClockRate, c.rate);
        OnCe([&] { ASSERT_EQ(CexOrdinaryQiInitialize(c.interval), STATUS_SUCCESS); });
        EXPECT_EQ(Qi().CyclesPerQuantum, c.cycles) << c.interval << " " << c.rate;
    }
}

// An idle single-processor CE takes a quantum every millisecond of its (non-halted) time and
// gathers nothing; the quanta run the quantum processing.
TEST_F(CexOrdinaryQi, AnIdleCeTakesAQuantumEveryMillisecond) {
    Boot(1);
    const CexOrdinaryQiState before = Qi();
    RunFor(200 * sim::kNsPerMs);  // the span is the point: quanta per virtual time
    const CexOrdinaryQiState after = Qi();
    const ULONG quanta = after.Quanta - before.Quanta;
    EXPECT_GE(quanta, 195u);
    EXPECT_LE(quanta, 201u);
    EXPECT_GE(after.QuantaWorked - before.QuantaWorked, quanta / 2);
    EXPECT_EQ(after.GatherFailures, 0u);
    EXPECT_EQ(after.OtherMask, 0u);
}

// Two processors under several seeds: every quantum that works gathers processor 1 (halted in
// its region byte meanwhile, running again after it), none fails, and processor 1's wake count
// follows the quanta.
class CexOrdinaryQiSeeds : public CexOrdinaryQi, public testing::WithParamInterface<std::uint64_t> {
protected:
    CexOrdinaryQiSeeds() : CexOrdinaryQi(GetParam()) {}
};

TEST_P(CexOrdinaryQiSeeds, TwoProcessorsAreGatheredEveryQuantum) {
    Boot(2);
    RunFor(100 * sim::kNsPerMs);  // the span is the point: quanta per virtual time
    const CexOrdinaryQiState q = Qi();
    EXPECT_GE(q.Quanta, 95u);
    EXPECT_GE(q.QuantaWorked, q.Quanta / 2);
    EXPECT_EQ(q.GatherFailures, 0u);
    EXPECT_EQ(static_cast<ULONG>(q.WakeCount[1]), q.QuantaWorked);
    EXPECT_EQ(q.RegionByte[1], 1u);
    EXPECT_EQ(q.ReleaseTimeouts, 0u);
    EXPECT_TRUE(Ce().IsRunning());
}

INSTANTIATE_TEST_SUITE_P(Seeds, CexOrdinaryQiSeeds, testing::Values(1u, 7u, 42u, 1234u));

// Processor 1 held at HIGH_LEVEL: every gather times out and its quantum is skipped, the 50th in
// a row breaks into the debugger (logged), and once processor 1 answers again the quanta work.
TEST_F(CexOrdinaryQi, AHeldProcessorMakesGathersFailUntilItAnswers) {
    Boot(2);
    ASSERT_TRUE(RunUntil([&] { return Qi().QuantaWorked >= 5; }));
    std::vector<std::string> breaks;
    OnCe([&] { platform::SetBreakHook([&](const std::string& where) { breaks.push_back(where); }); });
    sim::Machine& ce = Ce();
    world().RequestInterrupt(ce.processor(1), HIGH_LEVEL, [] { KeStallExecutionProcessor(80'000); });
    const ULONG worked = Qi().QuantaWorked;
    ASSERT_TRUE(RunUntil([&] { return Qi().GatherFailures >= 50; }));
    EXPECT_EQ(Qi().QuantaWorked, worked) << "no quantum work while processor 1 is not held";
    EXPECT_EQ(breaks.size(), 1u);
    ASSERT_TRUE(RunUntil([&] { return Qi().QuantaWorked > worked + 5; }));
    const CexOrdinaryQiState q = Qi();
    EXPECT_EQ(q.ConsecutiveFailures, 0u);
    EXPECT_EQ(q.TimeoutMask, 0);
    EXPECT_TRUE(ce.IsRunning());
}

// A refused entry (a send in flight) waits in state 5 with the timer stopped; the drain raises
// the quantum again and the quanta go on.
TEST_F(CexOrdinaryQi, ARefusedEntryWaitsForTheDrain) {
    Boot(1);
    ASSERT_TRUE(RunUntil([&] { return Qi().QuantaWorked >= 3; }));
    OnCe([] { InterlockedIncrement(&CexS().InFlight); });
    ASSERT_TRUE(RunUntil([&] { return Qi().State == CEX_RV_DRAIN_WAIT; }));
    const CexOrdinaryQiState waiting = Qi();
    EXPECT_EQ(static_cast<ULONG>(waiting.DrainCounter), 0x80000000u);
    RunFor(5 * sim::kNsPerMs);  // the span is the point: several quanta's worth of time
    EXPECT_EQ(Qi().Quanta, waiting.Quanta) << "no timer while it waits";
    EXPECT_EQ(Msr(cpu::kMsrEvtSel0), 0x470079u);
    OnCe([] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        InterlockedDecrement(&CexS().InFlight);
        CexQuantumRequestSet(CEX_QR_SEND_IDLE);
        KeLowerIrql(old);
    });
    ASSERT_TRUE(RunUntil([&] { return Qi().QuantaWorked > waiting.QuantaWorked + 3; }));
    EXPECT_EQ(Qi().DrainRaises, waiting.DrainRaises + 1);
}

// A drain that comes after the quantum cleared its drain counter but before its mark makes the
// quantum ask again at once (here the second ask finds the transport ready), not wait for it.
TEST_F(CexOrdinaryQi, ADrainBeforeTheMarkMakesTheQuantumAskAgain) {
    Boot(1);
    ASSERT_TRUE(RunUntil([&] { return Qi().QuantaWorked >= 3; }));
    const CexOrdinaryQiState before = Qi();
    // The entry's breakpoint runs between the clear and the mark: the first ask sees a drain
    // there, the second the transport drained.
    int asks = 0;
    OnCe([&] {
        platform::SetBreakHook([&](const std::string&) {
            CexState& s = CexS();
            if (asks == 1) {
                CexQuantumDrained();
            } else if (asks == 2) {
                InterlockedDecrement(&s.InFlight);
                InterlockedOr(&s.QuantumRequest, CEX_QR_MAY_START);
                s.Params.BreakpointControl &= ~(1u << 18);
            }
            if (asks != 0) ++asks;
        });
        InterlockedIncrement(&CexS().InFlight);
        CexS().Params.BreakpointControl |= 1u << 18;
        asks = 1;
    });
    ASSERT_TRUE(RunUntil([&] { return asks == 3 && Qi().QuantaWorked > before.QuantaWorked + 2; }));
    const CexOrdinaryQiState after = Qi();
    EXPECT_EQ(after.AskedAgain, before.AskedAgain + 1);
    EXPECT_EQ(after.DrainWaits, before.DrainWaits) << "it never waited for the drain";
}

// From the first quantum the clock moves only by the ticks the quanta deliver: over 100 seconds
// the tick count is the elapsed time over the increment within one tick, and system time follows
// the virtual clock within one tick.
TEST_F(CexOrdinaryQi, ClockTicksComeFromTheQuanta) {
    Boot(2);
    ASSERT_TRUE(RunUntil([&] { return Qi().QuantaWorked >= 10; }));
    auto read = [&](LONGLONG& ticks, LONGLONG& time) {
        OnCe([&] {
            LARGE_INTEGER t;
            KeQueryTickCount(&t);
            ticks = t.QuadPart;
            KeQuerySystemTime(&t);
            time = t.QuadPart;
        });
    };
    LONGLONG ticks0 = 0, time0 = 0, ticks1 = 0, time1 = 0;
    read(ticks0, time0);
    const sim::TimeNs start = Now();
    const std::uint64_t delivered0 = guest::Counts(Ce()).clockTicks;
    RunFor(100 * sim::kNsPerSec);  // the span is the point: ticks per virtual time
    read(ticks1, time1);
    const double elapsed100ns = static_cast<double>(Now() - start) / 100;
    const double expected = elapsed100ns / sim::Machine::kTimeIncrement;
    EXPECT_NEAR(static_cast<double>(ticks1 - ticks0), expected, 1.0);
    EXPECT_NEAR(static_cast<double>(time1 - time0), elapsed100ns, sim::Machine::kTimeIncrement);
    // Every tick the kernel counted came through the 0xA1 gate (the two reads are a moment apart).
    EXPECT_NEAR(static_cast<double>(guest::Counts(Ce()).clockTicks - delivered0), static_cast<double>(ticks1 - ticks0), 1.0);
}

// The cache-flush template's first entry: MSR 0x15B := 0x34, the page directory reloaded, the
// 68 nested calls, caches back as they were.
TEST_F(CexOrdinaryQi, TheCacheFlushTemplateRunsItsSteps) {
    Boot(1);
    const CexOrdinaryQiState q = Qi();
    const ULONG cr0 = Cpu().Cr(0);
    OnCe([&] {
        const cpu::CallGuestResult r = Cpu().CallGuest(q.FlushTemplate, {}, guest::kSystemBase + guest::kIdleCode, 1000);
        EXPECT_TRUE(r.ok);
    });
    const CexOrdinaryQiState after = Qi();
    EXPECT_EQ(after.FlushRuns, 1u);
    EXPECT_EQ(after.FlushDepth, 68u);
    EXPECT_EQ(Msr(0x15B), 0x34u);
    EXPECT_EQ(Cpu().Cr(0), cr0);
}

// Its second entry keeps the time stamp and counters 0 and 1 and halts in the template; the wake
// goes on after the HLT, where the counters come back as they were at the halt (whatever they
// read on waking) and the entry returns to its caller.
TEST_F(CexOrdinaryQi, TheCacheFlushTemplatesSecondEntryHaltsAndRestoresTheCountersOnWake) {
    Boot(1);
    const CexOrdinaryQiState q = Qi();
    constexpr ULONG kTsc = 0x10, kCounter0 = 0xC1, kCounter1 = 0xC2;
    cpu::SimCpu& c = Cpu();
    std::uint32_t haltedAt = 0;
    bool returned = false;
    std::uint64_t woke[3] = {};
    OnCe([&] {
        const cpu::CpuState before = c.State();
        // Interrupts off, so that only the template runs; its caller returns to a HLT at the
        // template's end, one byte before its RET.
        c.SetEflags(c.Eflags() & ~0x200u);
        const std::uint32_t caller = q.FlushTemplate + 547 - 1;
        *CexHost<UCHAR>(caller) = 0xF4;
        const std::uint32_t esp = c.Get(cpu::kEsp) - 4;
        c.Set(cpu::kEsp, esp);
        const std::uint8_t ret[4] = {static_cast<std::uint8_t>(caller), static_cast<std::uint8_t>(caller >> 8),
                                     static_cast<std::uint8_t>(caller >> 16), static_cast<std::uint8_t>(caller >> 24)};
        ASSERT_FALSE(c.WriteLinear(esp, ret).faulted);
        c.SetEip(q.FlushSecondEntry);
        auto runToHalt = [&] {
            for (int i = 0; i < 16; ++i) {
                if (c.Run(1000) == cpu::RunEnd::kHalted) return true;
            }
            return false;
        };
        ASSERT_TRUE(runToHalt());
        haltedAt = c.Eip();
        // What a long halt leaves: the counters far from where they were.
        const ULONGLONG* saved = CexS().OrdinaryQi.FlushSaved;
        ASSERT_FALSE(c.SetMsr(kTsc, saved[0] + 50'000'000).faulted);
        ASSERT_FALSE(c.SetMsr(kCounter0, saved[1] - 1'000'000).faulted);
        ASSERT_FALSE(c.SetMsr(kCounter1, saved[2] + 7'000).faulted);
        cpu::CpuState st = c.State();
        st.halted = false;
        c.SetState(st);
        ASSERT_TRUE(runToHalt());
        returned = c.Eip() == caller + 1 && c.Get(cpu::kEsp) == esp + 4;
        for (int i = 0; i < 3; ++i) (void)c.Msr(i == 0 ? kTsc : i == 1 ? kCounter0 : kCounter1, woke[i]);
        *CexHost<UCHAR>(caller) = 0x90;
        c.SetState(before);
    });
    const CexOrdinaryQiState after = Qi();
    EXPECT_EQ(after.FlushHalts, q.FlushHalts + 1);
    EXPECT_GT(haltedAt, q.FlushSecondEntry) << "halted in the template, past its second entry";
    EXPECT_LT(haltedAt, q.FlushTemplate + 548);
    EXPECT_TRUE(returned) << "the restore returned to the entry's caller";
    // Back as they were at the halt, give or take the few instructions since the restore.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(woke[i], after.FlushSaved[i]);
        EXPECT_LT(woke[i], after.FlushSaved[i] + 1000);
    }
}

}  // namespace
