// The lockstep quantum on a CE that runs its guest runtime, alone on its card (the card agrees
// the CE's own words): the set-up the initialisation leaves in guest memory and the processor's
// registers, the counter operations, the quantum taken through the task gate at its exact count,
// the re-posted quantum of a context with interrupts off, the forward step over the instructions
// that need its corrections (checked against a run of the same code without quanta), and the
// idle hook's early quanta.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <ostream>
#include <vector>

#include "include/qi_context.h"
#include "include/wire.h"
#include "platform/cpu/ce_processor.h"
#include "platform/nt/ce_intrinsics.h"
#include "platform/nt/guest_runtime.h"
#include "src/cex/cex_qihooks.h"
#include "src/cex/tests/cex_receive_support.h"

namespace {

using namespace cextest;
namespace guest = platform::guest;

constexpr ULONG kBlockBytes = 0x4000;
constexpr ULONG kData = 0x1000;     // results, from the block's start
constexpr ULONG kSource = 0x1100, kDestination = 0x1200;
constexpr ULONG kDone = 0x10FC;     // the snippet's end mark
constexpr ULONG kStackTop = 0x3FF0;
constexpr ULONG kDirectoryCopy = 0x2000;  // page-aligned within the block when the block is

// Guest code by hand.
struct Code {
    std::vector<std::uint8_t> b;
    Code& operator()(std::initializer_list<int> bytes) {
        for (int x : bytes) b.push_back(static_cast<std::uint8_t>(x));
        return *this;
    }
    Code& d(ULONG v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Code& nops(ULONG n) {
        for (ULONG i = 0; i < n; ++i) b.push_back(0x90);
        return *this;
    }
    ULONG size() const { return static_cast<ULONG>(b.size()); }
};

class CexLockstepQi : public CexIopEnds {
protected:
    explicit CexLockstepQi(std::uint64_t seed = 1) : CexIopEnds(seed) {}

    // IOP1-IOP2 and CE1 in single-processor lockstep running its guest runtime (an idle loop that
    // halts unless `idleUs` is set), its transport's adapter up with both ports active, the
    // callback table registered, the lockstep quantum initialised and armed.
    void Boot(ULONG skidMax = 0, const std::function<void(CexParameters&)>& tune = {}, UCHAR halSynch = 0,
              ULONG idleUs = 0, bool idleHook = false) {
        Build(0, 2);
        PowerOnCe(1);
        mode_ = CEX_MODE_SINGLE_LOCKSTEP;
        OnCe([&] {
            cpu::CeProcessor::Start(*sim::CurrentMachine(), 500, 1, skidMax, 1);
            guest::OsStartOptions o;
            if (idleUs != 0) o.idleCallUs = [idleUs] { return idleUs; };
            ASSERT_EQ(guest::CeStartOperatingSystem(o), STATUS_SUCCESS);
            block_ = TakeBlock();
            CexSetMode(CEX_MODE_SINGLE_LOCKSTEP);
            if (tune) tune(CexS().Params);
            ASSERT_EQ(CexBuildPools(), STATUS_SUCCESS);
        });
        BringUpPorts();
        OnCe([&] {
            ASSERT_NO_FATAL_FAILURE(ActivateCePorts(false));
            ASSERT_EQ(CexRegisterHalCallbacks(), STATUS_SUCCESS);
            CexS().TimeIncrement = 10000;
            CexIlsInitialize();
            if (idleHook) {
                ASSERT_EQ(CexLockstepQiInstallIdleHook(), STATUS_SUCCESS);
            } else {
                ASSERT_EQ(ZicApiEnableFeatures(&CexAdapter(), ZIC_FEATURE_LOCKSTEP), STATUS_SUCCESS);
            }
            ASSERT_EQ(CexLockstepQiInitialize(halSynch), STATUS_SUCCESS);
        });
        ASSERT_TRUE(ce_[1].card->Gated());
    }

    // A second CE that runs only its guest runtime, with quanta never armed: the reference.
    void BootReference() {
        Node& n = ce_[2];
        n.machine = &AddMachine("CE2", 1);
        n.machine->InstallPhysicalMemory();
        n.machine->SetDrivers({sim::DriverSpec{"VlxCex", [] { return std::make_unique<VlxCexDriver>(); }}});
        n.machine->SetSkipDriverEntries(true);
        ASSERT_TRUE(PowerOnAndBoot(*n.machine));
        On(n, [&] {
            cpu::CeProcessor::Start(*sim::CurrentMachine(), 500, 1, 0, 2);
            ASSERT_EQ(guest::CeStartOperatingSystem(guest::OsStartOptions{}), STATUS_SUCCESS);
            referenceBlock_ = TakeBlock();
        });
    }

    static ULONG TakeBlock() {
        void* p = ExAllocatePoolWithTag(NonPagedPool, 2 * kBlockBytes, PoolTag("QiTs"));
        EXPECT_NE(p, nullptr);
        // Page aligned inside the allocation, so that a page of it can serve as a page directory.
        const ULONG guestAddress = MmCeGuestAddress(p);
        const ULONG aligned = (guestAddress + 0xFFF) & ~0xFFFu;
        std::memset(MmCeHostFromGuest(aligned, kBlockBytes), 0, kBlockBytes);
        return aligned;
    }

    cpu::SimCpu& Cpu(int c = 1) { return cpu::CeProcessor::Find(*ce_[c].machine)->cpu(); }
    ULONGLONG Msr(ULONG index, int c = 1) {
        std::uint64_t v = 0;
        (void)Cpu(c).Msr(index, v);
        return v;
    }
    CexLockstepQiState Qi() {
        CexLockstepQiState q{};
        OnCe([&] { q = CexS().LockstepQi; });
        return q;
    }
    ULONG Guest32(ULONG linear, int c = 1) {
        ULONG v = 0;
        (void)Cpu(c).ReadLinear(linear, std::span(reinterpret_cast<std::uint8_t*>(&v), 4));
        return v;
    }
    void Place(int c, ULONG at, const Code& code) {
        On(ce_[c], [&] { std::memcpy(MmCeHostFromGuest(at, code.size()), code.b.data(), code.size()); });
    }
    void Run(int c, ULONG eip) {
        On(ce_[c], [&] { ASSERT_EQ(guest::RunInPlaceOfIdle(*ce_[c].machine, eip), STATUS_SUCCESS); });
    }
    // The record of the next processed stop: polled in steps shorter than a quantum, so that no
    // stop is missed (false when one was, or none came within a second).
    bool NextRecord(ULONG& seen, QiContextRecord& out) {
        for (ULONG i = 0; i < 100000; ++i) {
            const ULONG now = Qi().Counters.Processed;
            if (now > seen + 1) return false;
            if (now == seen + 1) {
                seen = now;
                out = Record();
                return true;
            }
            RunFor(10 * sim::kNsPerUs);  // a step, not a wait: the loop waits for the stop
        }
        return false;
    }
    QiContextRecord Record() {
        const CexLockstepQiState q = Qi();
        return QiContextRecord::Decode(std::span<const std::uint8_t, QiContextRecord::kSize>(q.Record, QiContextRecord::kSize));
    }

    ULONG block_ = 0;
    ULONG referenceBlock_ = 0;
};

// The initialisation with the CE model's defaults: factor and quantum from the calibration, the
// quantum's task segment and descriptor, the real table's task gate, the private table, the
// counters and the APIC, the first quantum armed.
TEST_F(CexLockstepQi, InitialisationLeavesTheTaskTablesAndRegisters) {
    Boot();
    const CexLockstepQiState q = Qi();
    EXPECT_EQ(q.Quantum, 1'152'000u);
    EXPECT_NE(q.ApicLinear, 0u);
    EXPECT_EQ(q.State, CEX_QI_ARMED);
    const ULONG gdt = guest::kSystemBase + guest::kGdtPage, idt = guest::kSystemBase + guest::kIdtPage;
    // The descriptor at 0x58: limit 0x68, type 0x89 (busy once taken: 0x8B), base the segment.
    const ULONG lo = Guest32(gdt + 0x58), hi = Guest32(gdt + 0x5C);
    EXPECT_EQ(lo & 0xFFFF, 0x68u);
    EXPECT_EQ((hi >> 8) & 0xFD, 0x89u);
    EXPECT_EQ((lo >> 16) | ((hi & 0xFF) << 16) | (hi & 0xFF000000u), q.TaskSegment);
    const ULONG tss = q.TaskSegment;
    EXPECT_EQ(Guest32(tss + 0x20), q.TaskEntry);
    EXPECT_EQ(Guest32(tss + 0x04), q.PrivateStack);
    EXPECT_EQ(Guest32(tss + 0x38), q.PrivateStack);
    EXPECT_EQ(Guest32(tss + 0x1C), guest::kSystemPageDirectory);
    EXPECT_EQ(Guest32(tss + 0x3C), guest::kSystemBase + guest::kTss) << "saved EBP: the kernel's segment";
    const std::pair<ULONG, ULONG> segments[] = {{0x48, 0x23}, {0x4C, 8}, {0x50, 0x10}, {0x54, 0x10}, {0x58, 0x30}};
    for (const auto& [at, selector] : segments) EXPECT_EQ(Guest32(tss + at) & 0xFFFF, selector) << at;
    // Real vector 0xCF: a task gate to 0x58.
    EXPECT_EQ(Guest32(idt + 8 * 0xCF) >> 16, 0x58u);
    EXPECT_EQ((Guest32(idt + 8 * 0xCF + 4) >> 8) & 0x9F, 0x85u);
    // The private table: stubs 36 bytes apart with the real gate's privilege, 8 and 18 copied,
    // 1 and 0xCF task gates.
    const ULONG priv = q.PrivateIdt;
    for (ULONG v : {0u, 14u, 0x2Eu, 0xA1u}) {
        const ULONG stub = q.Stubs + 36 * v;
        EXPECT_EQ((Guest32(priv + 8 * v) & 0xFFFF) | (Guest32(priv + 8 * v + 4) & 0xFFFF0000u), stub) << v;
        EXPECT_EQ(Guest32(priv + 8 * v + 4) & 0x6000, Guest32(idt + 8 * v + 4) & 0x6000) << v;
        EXPECT_EQ(Guest32(stub) & 0xFF, 0x68u);
        EXPECT_EQ(Guest32(stub + 1), v);
    }
    EXPECT_EQ(Guest32(priv + 8 * 0x2E + 4) & 0x6000, 0x6000u) << "the system call's gate is open to ring 3";
    for (ULONG v : {8u, 18u}) {
        EXPECT_EQ(Guest32(priv + 8 * v), Guest32(idt + 8 * v));
        EXPECT_EQ(Guest32(priv + 8 * v + 4), Guest32(idt + 8 * v + 4));
    }
    for (ULONG v : {1u, 0xCFu}) {
        EXPECT_EQ(Guest32(priv + 8 * v) >> 16, 0x58u);
        EXPECT_EQ((Guest32(priv + 8 * v + 4) >> 8) & 0x9F, 0x85u);
    }
    // Registers.
    EXPECT_EQ(Msr(0x1D9), 0u);
    EXPECT_NE(Msr(0x1B) & (1u << 11), 0u);
    EXPECT_EQ(Msr(cpu::kMsrEvtSel1), 0x700C0u);
    EXPECT_EQ(Msr(cpu::kMsrEvtSel0), 0x5F00C0u);
    EXPECT_EQ(Cpu().ApicRead(0x340) & 0x100FF, 0xCFu);
    EXPECT_EQ(Cpu().ApicRead(0xF0), 0x3CFu);
    EXPECT_NE(Cpu().ApicRead(0x370) & 0x10000, 0u);
}

// The quantum from the calibration (500,000 ticks per 10 adapter ticks) and QiInterval, at least
// 1000 and with the interval at most 10,000; the HAL-synchronisation flag keeps the real #DB gate.
TEST_F(CexLockstepQi, QuantumFollowsTheIntervalAndTheSynchronisationFlagKeepsTheDebugGate) {
    Boot(0, {}, 1);
    const ULONG idt = guest::kSystemBase + guest::kIdtPage;
    const CexLockstepQiState q = Qi();
    EXPECT_EQ(Guest32(q.PrivateIdt + 8), Guest32(idt + 8));
    EXPECT_EQ(Guest32(q.PrivateIdt + 12), Guest32(idt + 12));
    const std::pair<ULONG, ULONG> cases[] = {{3000, 1'152'000}, {2, 1000}, {20000, 3'840'000}, {100, 38'400}};
    for (const auto& [interval, quantum] : cases) {
        OnCe([&] {
            CexS().Params.QiInterval = interval;
            ASSERT_EQ(CexLockstepQiInitialize(1), STATUS_SUCCESS);
            EXPECT_EQ(CexS().LockstepQi.Quantum, quantum) << interval;
        });
    }
}

// An APIC whose base names nothing maps nowhere: the initialisation fails with 0xC000009A.
TEST_F(CexLockstepQi, AnUnmappableApicFailsTheInitialisation) {
    Boot();
    OnCe([&] {
        guest::CeWriteMsr(0x1B, 0xF0000000u | 0x900);
        EXPECT_EQ(CexLockstepQiInitialize(0), STATUS_INSUFFICIENT_RESOURCES);
    });
}

// The counter operations, one case each, checked before the guest runs again.
TEST_F(CexLockstepQi, CounterOperations) {
    Boot(0, [](CexParameters& p) { p.QiInterval = 100; });
    struct Case {
        const char* what;
        std::function<void()> before;  // on the CE
        std::function<void()> op;
        std::function<void(const CexLockstepQiState&)> check;
    };
    auto setLeft = [](ULONG left) {
        guest::CeWriteMsr(0xC1, static_cast<ULONGLONG>(-static_cast<LONGLONG>(left)) & 0xFFFFFFFFFFull);
    };
    const Case cases[] = {
        {"arm with divisor 2", [] { CexS().LockstepQi.SavedCount = 777; }, [] { CexQiArmNext(2); },
         [&](const CexLockstepQiState& q) {
             EXPECT_EQ(q.State, CEX_QI_ARMED);
             EXPECT_EQ(q.QuantumCount, 19'200u);
             EXPECT_EQ(q.Divisor, 0u) << "one-shot";
             EXPECT_EQ(Msr(0xC1), 0x10000000000ull - 19'200);
             EXPECT_EQ(Msr(0xC2), 777u);
             EXPECT_EQ(Msr(0x186), 0x5F00C0u);
             EXPECT_EQ(Cpu().ApicRead(0x340) & 0x100FF, 0xCFu);
         }},
        {"arm full length", {}, [] { CexQiArm(); },
         [&](const CexLockstepQiState& q) { EXPECT_EQ(Msr(0xC1), 0x10000000000ull - q.Quantum); }},
        {"stop", [] { guest::CeWriteMsr(0xC2, 4242); }, [] { CexQiStop(); },
         [&](const CexLockstepQiState& q) {
             EXPECT_EQ(q.State, CEX_QI_STOPPED);
             EXPECT_EQ(q.SavedCount, 4242u);
             EXPECT_EQ(Msr(0x186), 0xF00C0u);
         }},
        {"pause when stopped does nothing", {}, [] { CexQiPause(); },
         [&](const CexLockstepQiState& q) { EXPECT_EQ(q.Paused, 0u); }},
        {"pause", [] { CexQiArm(); }, [] { CexQiPause(); },
         [&](const CexLockstepQiState& q) {
             EXPECT_EQ(q.Paused, 1u);
             EXPECT_EQ(Msr(0x186), 0xF00C0u);
         }},
        {"resume with 5000 left", [&] { setLeft(5000); }, [] { CexQiResume(); },
         [&](const CexLockstepQiState& q) {
             EXPECT_EQ(q.Paused, 0u);
             EXPECT_EQ(Msr(0xC1), 0x10000000000ull - 5000);
             EXPECT_EQ(Msr(0x186), 0x5F00C0u);
             EXPECT_EQ(Cpu().ApicRead(0x340) & 0x100FF, 0xCFu);
         }},
        {"resume with 150 left re-posts", [&] {
             CexQiPause();
             setLeft(150);
         },
         [] { CexQiResume(); },
         [&](const CexLockstepQiState& q) {
             EXPECT_EQ(q.Paused, 0u);
             EXPECT_EQ(Msr(0x186), 0x4F00C0u);
             EXPECT_EQ(Cpu().ApicRead(0x340) & 0x100FF, 0x100CFu);
             EXPECT_GE(q.Counters.Reposted, 1u) << "self-interrupt 0xCF";
         }},
        {"early with 5000 left", [&] {
             CexQiArm();
             setLeft(5000);
         },
         [] { CexQiRequestEarly(); },
         [&](const CexLockstepQiState& q) {
             EXPECT_EQ(q.EarlyPending, 1u);
             EXPECT_EQ(Msr(0xC1), 0xFFFFFFFFFFull);
             EXPECT_EQ(Msr(0x186), 0x5F00C0u);
         }},
        {"early with 150 left", [&] {
             CexQiArm();
             setLeft(150);
         },
         [] { CexQiRequestEarly(); },
         [&](const CexLockstepQiState& q) {
             EXPECT_EQ(q.EarlyPending, 0u);
             EXPECT_EQ(Msr(0xC1), 0x10000000000ull - 150);
         }},
        {"wait near the end", [&] {
             CexQiArm();
             setLeft(400);
         },
         [] { CexQiWaitIfNearEnd(); }, [&](const CexLockstepQiState& q) { EXPECT_EQ(q.Counters.NearEndWaits, 1u); }},
        {"no wait far from the end", [&] { setLeft(600); }, [] { CexQiWaitIfNearEnd(); },
         [&](const CexLockstepQiState& q) { EXPECT_EQ(q.Counters.NearEndWaits, 1u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Checked before the guest runs again: an idle guest retires towards the armed quantum.
        OnCe([&] {
            if (c.before) c.before();
            c.op();
            c.check(CexS().LockstepQi);
        });
    }
    // The status record: paused, state, the patch field.
    OnCe([] {
        CexQiPause();
        UCHAR record[8];
        std::memset(record, 0xEE, sizeof record);
        CexQiGetStatus(record);
        EXPECT_EQ(record[0], 1);
        EXPECT_EQ(record[1], CEX_QI_ARMED);
        EXPECT_EQ(wire::LoadU16(record + 2), CexQiPatchStatus());
        EXPECT_EQ(wire::LoadU32(record + 4), 0u);
    });
}

// A guest loop (INC EAX; JMP back) over many quanta, under several skids: each quantum is taken
// through the task gate at the quantum plus the skid, stepped one instruction, and stops with the
// count past the quantum's end in its record; the next quantum starts there. Ticks come as 0xA1.
class CexLockstepQiSkid : public CexLockstepQi, public testing::WithParamInterface<std::uint64_t> {
protected:
    CexLockstepQiSkid() : CexLockstepQi(GetParam()) {}
};

TEST_P(CexLockstepQiSkid, EachQuantumStopsAtItsExactCount) {
    constexpr ULONG kSkidMax = 9;
    Boot(kSkidMax, [](CexParameters& p) { p.QiInterval = 100; });
    const ULONG loop = block_;
    Code code;
    code({0x40, 0xEB, 0xFD});  // L: inc eax; jmp L
    Place(1, loop, code);
    // Instructions the loop has retired, from where it stands.
    auto done = [&](ULONG eax, ULONG eip) -> LONGLONG { return 2LL * eax - (eip == loop + 1 ? 1 : 0); };
    ULONG q0 = 0;
    ULONGLONG countsBefore = 0;
    LONGLONG start = 0;
    OnCe([&] {
        CexQiStop();
        CexS().LockstepQi.SavedCount = 0;
        ASSERT_EQ(guest::RunInPlaceOfIdle(Ce(), loop), STATUS_SUCCESS);
    });
    ASSERT_TRUE(RunUntil([&] { return Cpu().Eip() == loop || Cpu().Eip() == loop + 1; }, sim::kNsPerSec));
    OnCe([&] {
        // At the dispatch level the guest does not run between the read and the arm.
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        start = done(Cpu().Get(cpu::kEax), Cpu().Eip());
        CexQiArm();
        KeLowerIrql(old);
        q0 = CexS().LockstepQi.Counters.Aligned;
        countsBefore = CexS().LockstepQi.Counters.StopCounts;
    });
    const ULONG quantum = Qi().Quantum;
    ASSERT_TRUE(RunUntil([&] { return Qi().Counters.Aligned >= q0 + 50; }, sim::kNsPerSec));
    // Every instruction the loop retired since the arm is in a full quantum, past a quantum's end
    // up to its stop, or counted in the quantum running now.
    OnCe([&] {
        const CexLockstepQiState& q = CexS().LockstepQi;
        ASSERT_EQ(q.State, CEX_QI_ARMED);
        const LONGLONG now = done(Cpu().Get(cpu::kEax), Cpu().Eip());
        const ULONGLONG remaining = 0x10000000000ull - Msr(0xC1);
        const ULONGLONG stops = q.Counters.Aligned - q0;
        EXPECT_EQ(static_cast<ULONGLONG>(now - start), stops * quantum + (q.Counters.StopCounts - countsBefore) + (quantum - remaining));
        EXPECT_EQ(q.Counters.Processed - q0, stops) << "the card agrees each stop at once";
        EXPECT_GE(q.Counters.Steps, stops) << "each stop one step past the quantum's entry";
        EXPECT_LE(q.Counters.MaxStopCount, kSkidMax + 1);
        EXPECT_GT(q.Counters.StopCounts - countsBefore, stops) << "some quanta had a skid";
        EXPECT_GT(q.Counters.TicksSent, 0u);
    });
    EXPECT_GT(guest::Counts(Ce()).clockTicks, 0u) << "the ticks reach the kernel as 0xA1";
}

INSTANTIATE_TEST_SUITE_P(Seeds, CexLockstepQiSkid, testing::Values(1, 2, 3));

// Interrupts off when the step meets CLI: the quantum is re-posted and processed right after the
// instruction that follows STI, with the count of everything in between.
TEST_F(CexLockstepQi, AStepIntoInterruptsOffRepostsTheQuantum) {
    Boot(0, [](CexParameters& p) { p.QiInterval = 100; });
    const ULONG at = block_;
    constexpr ULONG kBefore = 4, kInside = 10;
    Code code;
    code({0xBC}).d(at + kStackTop)({0xB9}).d(0xC1)({0xB8}).d(0u - kBefore)({0xBA}).d(0xFF)({0x0F, 0x30});
    code.nops(kBefore);
    const ULONG cli = at + code.size();
    code({0xFA}).nops(kInside)({0xFB, 0x90, 0x90, 0xF4, 0xEB, 0xFD});
    Place(1, at, code);
    ULONG seen = Qi().Counters.Processed;
    Run(1, at);
    QiContextRecord r;
    ASSERT_TRUE(NextRecord(seen, r));
    EXPECT_EQ(r.eip, cli + 1 + kInside + 2) << "after the instruction that follows STI";
    EXPECT_EQ(r.quantumCount, 1 + kInside + 2);
    EXPECT_GE(Qi().Counters.Reposted, 1u);
    EXPECT_TRUE(Ce().IsRunning());
}

// With the HAL-synchronisation flag, a context that single-steps itself (its own trap flag, its
// own #DB handler) is re-armed and resumed at once when a quantum ends in it, and the private
// table keeps the real #DB gate.
TEST_F(CexLockstepQi, ASelfSteppingContextIsReArmedUnderHalSynchronisation) {
    Boot(0, [](CexParameters& p) { p.QiInterval = 100; }, 1);
    ULONG traps = 0;
    OnCe([&] {
        const ULONG handler = guest::BindGateRoutine("QiTest", HIGH_LEVEL, [&traps](cpu::Ia32*) { ++traps; });
        ASSERT_EQ(guest::SetInterruptGate(1, handler), STATUS_SUCCESS);
        ASSERT_EQ(CexQiInitialize(CexS().LockstepQi.Quantum, 1), STATUS_SUCCESS);
        CexQiArm();
    });
    const ULONG at = block_;
    Code code;
    // The trap flag set with POPFD, then a loop that steps itself.
    code({0xBC}).d(at + kStackTop)({0x9C, 0x81, 0x0C, 0x24}).d(0x100)({0x9D})({0x40, 0xEB, 0xFD});
    Place(1, at, code);
    const ULONG before = Qi().Counters.ResyncRearms;
    Run(1, at);
    ASSERT_TRUE(RunUntil([&] { return Qi().Counters.ResyncRearms >= before + 3; }, sim::kNsPerSec));
    const CexLockstepQiState q = Qi();
    EXPECT_EQ(q.State, CEX_QI_ARMED);
    EXPECT_GT(traps, 1000u) << "the context's own steps go on through its own handler";
    EXPECT_TRUE(Ce().IsRunning());
}

// The idle hook: the kept routine still runs, and every 64th call asks for an early quantum,
// which is processed at once (no forward step).
TEST_F(CexLockstepQi, TheIdleHookAsksForAnEarlyQuantumEvery64Calls) {
    Boot(0, {}, 0, 1, true);
    const CexLockstepQiState first = Qi();
    EXPECT_EQ(Guest32(guest::kPcrLinear + guest::kPcrIdleRoutine), first.IdleHook);
    EXPECT_EQ(first.IdleKept, guest::kSystemBase + guest::kKernelRoutines);
    const guest::RuntimeCounts idleBefore = guest::Counts(Ce());
    ASSERT_TRUE(RunUntil([&] { return Qi().Counters.IdleCalls >= first.Counters.IdleCalls + 64 * 5; }, sim::kNsPerSec));
    const CexLockstepQiState q = Qi();
    EXPECT_GT(guest::Counts(Ce()).idleCalls, idleBefore.idleCalls) << "the kept routine runs";
    const ULONG calls = q.IdleCalls;
    EXPECT_GE(q.Counters.EarlyRequests, calls / 64 - 1);
    EXPECT_LE(q.Counters.EarlyRequests, calls / 64 + 1);
    EXPECT_GE(q.Counters.Processed, q.Counters.EarlyRequests - 1);
    EXPECT_LE(q.Counters.Steps, q.Counters.Quanta - q.Counters.EarlyRequests + 1) << "an early quantum is not stepped";
}

}  // namespace

namespace {

// ---- Forward stepping against a reference -------------------------------------------------------------

constexpr ULONG kUserPage = 0x3000;         // of the block, mapped at kUserLinear for ring 3
constexpr ULONG kUserLinear = 0x00400000;
constexpr ULONG kFaultLinear = 0x00800010;  // not mapped until the test's page-fault handler maps it

// One snippet: `setup` (its instruction count returned) runs after counter 0 is set so that the
// quantum ends at `test`, the instruction the quantum task then steps; `after` follows, then the
// registers and flags are stored and the guest halts.
struct StepCase {
    const char* what;
    std::function<ULONG(Code&, ULONG block)> setup;
    std::function<void(Code&, ULONG block)> test;
    std::function<void(Code&, ULONG block)> after;
    std::function<void(const CexLockstepQiCounters&)> check;
    bool user = false;       // from the test instruction on, ring 3
    bool pageFault = false;  // a page-fault handler that maps kFaultLinear
    // An interrupt on this vector, made pending in the stepped CE's local APIC as its card completes
    // the stop's exchange, so that it arrives while the step runs (0: none).
    ULONG interruptDuringStep = 0;
};

void PrintTo(const StepCase& s, std::ostream* os) { *os << s.what; }

// EAX..EDI, the flags and the done mark at `at`.
void Store(Code& c, ULONG at) {
    c({0xA3}).d(at);
    const int regs[7] = {0x0D, 0x15, 0x1D, 0x25, 0x2D, 0x35, 0x3D};  // ECX EDX EBX ESP EBP ESI EDI
    for (int i = 0; i < 7; ++i) c({0x89, regs[i]}).d(at + 4 * (i + 1));
    c({0x9C, 0x58})({0xA3}).d(at + 0x20);
    c({0xC7, 0x05}).d(at + 0x24).d(0x600D);
}

Code Snippet(const StepCase& s, ULONG block) {
    Code body;
    ULONG k = s.setup ? s.setup(body, block) : 0;
    Code c;
    c({0xBC}).d(block + kStackTop);
    if (s.user) {
        // The user data segment in DS and ES, then to ring 3 at the user page: SS, ESP, EFLAGS
        // (IF), CS, EIP and IRET.
        k += 4 + 6;
    }
    k += 1;  // the NOP before the test instruction
    c({0xB9}).d(0xC1)({0xB8}).d(0u - k)({0xBA}).d(0xFF)({0x0F, 0x30});
    c.b.insert(c.b.end(), body.b.begin(), body.b.end());
    if (s.user) {
        c({0x6A, 0x23, 0x1F, 0x6A, 0x23, 0x07});
        c({0x6A, 0x23})({0x68}).d(kUserLinear + 0xFF0)({0x68}).d(0x202)({0x6A, 0x1B})({0x68}).d(kUserLinear)({0xCF});
        return c;
    }
    c.nops(1);
    s.test(c, block);
    if (s.after) s.after(c, block);
    Store(c, block + kData);
    c({0xFB, 0xF4, 0xEB, 0xFD});  // STI; L: HLT; JMP L
    return c;
}

// The ring-3 part of a user case, at the user page.
Code UserPart(const StepCase& s, ULONG block) {
    Code c;
    c.nops(1);
    s.test(c, block);
    if (s.after) s.after(c, block);
    Store(c, kUserLinear + 0x800);
    c({0xEB, 0xFE});
    return c;
}

class CexLockstepQiStep : public CexLockstepQi, public testing::WithParamInterface<StepCase> {
protected:
    // Runs the case on CE `c` and answers the result area (and the other areas it writes).
    std::vector<std::uint8_t> RunCase(int c, ULONG block) {
        const StepCase& s = GetParam();
        sim::Machine& m = *ce_[c].machine;
        if (s.interruptDuringStep != 0 && ce_[c].card != nullptr) {
            // At the stop, the twin stands one instruction further on (the test instruction, two
            // bytes, executed and counted), so that the CE steps it forward; the interrupt is made
            // pending as the exchange completes. Later exchanges agree the CE's own words.
            ce_[c].card->SetScriptedTwinForTest([&m, vector = s.interruptDuringStep, raised = false](
                                                    const ULONG own[2], ULONG twin[2]) mutable {
                twin[0] = own[0];
                twin[1] = own[1];
                if (raised) return;
                raised = true;
                const MetacontrolWords w{own[0], own[1]};
                const MetacontrolWords ahead = MetacontrolWords::Build(w.Count() + 1, w.Eip() + 2);
                twin[0] = ahead.word0;
                twin[1] = ahead.word1;
                // A fixed self-interrupt: pending in the local APIC at once, as a device's would
                // be once routed there.
                cpu::CeProcessor::Find(m)->cpu().ApicWrite(0x300, 0x40000u | vector);
            });
        }
        On(ce_[c], [&] {
            PUCHAR host = static_cast<PUCHAR>(MmCeHostFromGuest(block, kBlockBytes));
            for (ULONG i = 0; i < 64; ++i) host[kSource + i] = static_cast<UCHAR>(0x30 + i);
            // A copy of the system page directory (its self-map still names the original).
            std::memcpy(host + kDirectoryCopy, MmCeHostFromPhysical(guest::kSystemPageDirectory, 4096), 4096);
            if (s.user) {
                m.physicalMemory()->Write32(guest::kUserPageTable, (block - guest::kSystemBase + kUserPage) | 7);
                const Code user = UserPart(s, block);
                std::memcpy(host + kUserPage, user.b.data(), user.size());
            }
            if (s.pageFault) {
                const ULONG handler = guest::BindGateRoutine("QiTest", HIGH_LEVEL, [&m](cpu::Ia32* i) {
                    // Maps the 4 MB at 0x00800000 (to physical 0, read only) and drops the error code.
                    m.physicalMemory()->Write32(guest::kSystemPageDirectory + 4 * (kFaultLinear >> 22), 0x81);
                    i->Set(cpu::kEsp, i->Get(cpu::kEsp) + 4);
                });
                ASSERT_EQ(guest::SetInterruptGate(14, handler), STATUS_SUCCESS);
            }
            const Code code = Snippet(s, block);
            std::memcpy(host, code.b.data(), code.size());
            ASSERT_EQ(guest::RunInPlaceOfIdle(m, block), STATUS_SUCCESS);
        });

        const ULONG mark = s.user ? kUserLinear + 0x800 + 0x24 : block + kData + 0x24;
        EXPECT_TRUE(RunUntil([&] { return Guest32(mark, c) == 0x600D; }, sim::kNsPerSec)) << "CE" << c;
        std::vector<std::uint8_t> out(0x400);
        On(ce_[c], [&] {
            const PUCHAR host = static_cast<PUCHAR>(MmCeHostFromGuest(block, kBlockBytes));
            std::memcpy(out.data(), host + kData, 0x300);
            std::memcpy(out.data() + 0x300, host + kUserPage + 0x800, 0x28);
            // The code itself (an emulated step's byte restored).
            std::memcpy(out.data() + 0x330, host, 0xD0);
        });
        return out;
    }
};

// The CE stops at the instruction, steps it with the quantum task and goes on; every register,
// flag and byte it wrote equals the run of the same code on a CE without quanta.
TEST_P(CexLockstepQiStep, EqualsTheReferenceRun) {
    const StepCase& s = GetParam();
    Boot(0, [](CexParameters& p) { p.QiInterval = 100; });
    BootReference();
    ASSERT_EQ(block_, referenceBlock_) << "both CEs' blocks at one address";
    const ULONG before = Qi().Counters.Aligned;
    const std::vector<std::uint8_t> reference = RunCase(2, referenceBlock_);
    const std::vector<std::uint8_t> stepped = RunCase(1, block_);
    EXPECT_EQ(stepped, reference);
    const CexLockstepQiState q = Qi();
    EXPECT_GT(q.Counters.Aligned, before);
    EXPECT_EQ(q.ReplacedAddress, 0u) << "no byte left replaced";
    EXPECT_TRUE(Ce().IsRunning());
    if (s.check) s.check(q.Counters);
}

ULONG SourceDestination(Code& c, ULONG block, ULONG count) {
    c({0xBE}).d(block + kSource)({0xBF}).d(block + kDestination)({0xB9}).d(count)({0xFC});
    return 4;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CexLockstepQiStep,
    testing::Values(
        StepCase{"PlainArithmetic",
                 [](Code& c, ULONG) { c({0xB8}).d(5)({0xBB}).d(7); return 2u; },
                 [](Code& c, ULONG) { c({0x01, 0xD8}); },  // add eax, ebx
                 {}, [](const CexLockstepQiCounters& k) { EXPECT_GE(k.Steps, 1u); }},
        StepCase{"RepMovsb",
                 [](Code& c, ULONG b) { return SourceDestination(c, b, 40); },
                 [](Code& c, ULONG) { c({0xF3, 0xA4}); }, {},
                 [](const CexLockstepQiCounters& k) { EXPECT_GE(k.BreakpointSteps, 1u); }},
        StepCase{"RepStosd",
                 [](Code& c, ULONG b) {
                     c({0xBF}).d(b + kDestination)({0xB9}).d(16)({0xB8}).d(0xA5A50F0F)({0xFC});
                     return 4u;
                 },
                 [](Code& c, ULONG) { c({0xF3, 0xAB}); }, {},
                 [](const CexLockstepQiCounters& k) { EXPECT_GE(k.BreakpointSteps, 1u); }},
        StepCase{"LoopToItself",
                 [](Code& c, ULONG) { c({0xB9}).d(6); return 1u; },
                 [](Code& c, ULONG) { c({0xE2, 0xFE}); }, {},
                 [](const CexLockstepQiCounters& k) { EXPECT_GE(k.BreakpointSteps, 1u); }},
        StepCase{"PushfKernel", {}, [](Code& c, ULONG) { c({0x9C}); }, [](Code& c, ULONG) { c({0x5D}); },  // pop ebp
                 [](const CexLockstepQiCounters& k) { EXPECT_GE(k.PushfCorrections, 1u); }},
        StepCase{"PushfUser", {}, [](Code& c, ULONG) { c({0x9C}); }, [](Code& c, ULONG) { c({0x5D}); },
                 [](const CexLockstepQiCounters& k) {
                     EXPECT_GE(k.PushfCorrections, 1u);
                     EXPECT_GE(k.UserTrampolines, 1u);
                 },
                 true},
        StepCase{"MovFromCr0", {}, [](Code& c, ULONG) { c({0x0F, 0x20, 0xC3}); }, {},  // mov ebx, cr0
                 [](const CexLockstepQiCounters& k) { EXPECT_GE(k.ControlRegisterCorrections, 1u); }},
        StepCase{"MovCr3",
                 [](Code& c, ULONG b) { c({0xB8}).d(b - guest::kSystemBase + kDirectoryCopy); return 1u; },
                 [](Code& c, ULONG) { c({0x0F, 0x22, 0xD8}); },           // mov cr3, eax
                 [](Code& c, ULONG) { c({0x0F, 0x20, 0xDB}); },           // mov ebx, cr3
                 [](const CexLockstepQiCounters& k) { EXPECT_GE(k.Cr3Loads, 1u); }},
        StepCase{"X87Emulated", {}, [](Code& c, ULONG) { c({0xDB, 0xE3}); }, {},  // fninit
                 [](const CexLockstepQiCounters& k) { EXPECT_GE(k.EmulatedSteps, 1u); }},
        StepCase{"SseEmulated", {}, [](Code& c, ULONG) { c({0x0F, 0x28, 0xC1}); }, {},  // movaps xmm0, xmm1
                 [](const CexLockstepQiCounters& k) { EXPECT_GE(k.EmulatedSteps, 1u); }},
        StepCase{"Ring3", [](Code& c, ULONG) { c({0xB8}).d(41); return 1u; }, [](Code& c, ULONG) { c({0x40}); }, {},
                 [](const CexLockstepQiCounters& k) { EXPECT_GE(k.UserTrampolines, 1u); }, true},
        StepCase{"PageFault", {}, [](Code& c, ULONG) { c({0xA1}).d(kFaultLinear); }, {},  // mov eax, [fault]
                 [](const CexLockstepQiCounters& k) {
                     EXPECT_GE(k.Captures, 1u);
                     EXPECT_EQ(k.LastCaptureVector, 14u);
                 },
                 false, true},
        StepCase{"SoftwareInterrupt", {}, [](Code& c, ULONG) { c({0xCD, 0x50}); }, {},  // int 0x50
                 [](const CexLockstepQiCounters& k) {
                     EXPECT_GE(k.Captures, 1u);
                     EXPECT_EQ(k.LastCaptureVector, 0x50u);
                 }},
        // An external interrupt arriving as the step runs: taken through its capture stub, the
        // count corrected and the quantum re-posted behind the handler; the alignment still ends
        // at the reference's count and EIP.
        StepCase{"InterruptDuringStep",
                 [](Code& c, ULONG) { c({0xB8}).d(5)({0xBB}).d(7); return 2u; },
                 [](Code& c, ULONG) { c({0x01, 0xD8}); }, {},  // add eax, ebx
                 [](const CexLockstepQiCounters& k) {
                     EXPECT_GE(k.Captures, 1u);
                     EXPECT_EQ(k.LastCaptureVector, 0x60u);
                     EXPECT_GE(k.Reposted, 1u);
                     EXPECT_GE(k.Steps, 2u) << "the entry's step and the step forward to the twin";
                 },
                 false, false, 0x60}),
    [](const testing::TestParamInfo<StepCase>& i) { return std::string(i.param.what); });

}  // namespace

namespace {

// ---- A scripted twin -------------------------------------------------------------------------------------

// The twin's words at each stop are a reference run's of the same loop stopped `instructions`
// further on with a count `counts` higher; the CE runs forward (1), counts once more without
// executing (-1) or executes once without counting (-2) until it stands where the twin does.
struct TwinCase {
    const char* what;
    ULONG counts;
    ULONG instructions;
    LONG executedBeyondCount;  // instructions each stop executes beyond its count
};

void PrintTo(const TwinCase& t, std::ostream* os) { *os << t.what; }

class CexLockstepQiTwin : public CexLockstepQi, public testing::WithParamInterface<TwinCase> {};

TEST_P(CexLockstepQiTwin, TheCeStopsWhereTheReferenceDoes) {
    const TwinCase& t = GetParam();
    Boot(5, [](CexParameters& p) { p.QiInterval = 100; });
    const ULONG loop = block_;
    Code code;
    code.nops(0)({0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0xEB, 0xF7});  // L: inc eax x7; jmp L
    Place(1, loop, code);
    ce_[1].card->SetScriptedTwinForTest([loop, t](const ULONG own[2], ULONG twin[2]) {
        const MetacontrolWords w{own[0], own[1]};
        const ULONG at = (w.Eip() - (loop & QI_EIP_MASK)) & 7;
        const MetacontrolWords ref = MetacontrolWords::Build(w.Count() + t.counts, loop + (at + t.instructions) % 8);
        twin[0] = ref.word0;
        twin[1] = ref.word1;
    });
    // Instructions the loop has retired, from where it stands.
    auto done = [&](ULONG eax, ULONG eip) -> LONGLONG {
        const ULONG j = eip - loop;
        return 8LL * ((eax - j) / 7) + j;
    };
    ULONG q0 = 0, steps0 = 0;
    ULONGLONG countsBefore = 0;
    LONGLONG start = 0;
    OnCe([&] {
        CexQiStop();
        ASSERT_EQ(guest::RunInPlaceOfIdle(Ce(), loop), STATUS_SUCCESS);
    });
    ASSERT_TRUE(RunUntil([&] { return Cpu().Eip() >= loop && Cpu().Eip() < loop + 8; }, sim::kNsPerSec));
    OnCe([&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        start = done(Cpu().Get(cpu::kEax), Cpu().Eip());
        CexQiArm();
        const CexLockstepQiState& q = CexS().LockstepQi;
        q0 = q.Counters.Aligned;
        steps0 = q.Counters.Steps;
        countsBefore = q.Counters.StopCounts;
        KeLowerIrql(old);
    });
    const ULONG quantum = Qi().Quantum;
    ASSERT_TRUE(RunUntil([&] { return Qi().Counters.Aligned >= q0 + 30; }, sim::kNsPerSec));
    OnCe([&] {
        const CexLockstepQiState& q = CexS().LockstepQi;
        ASSERT_EQ(q.State, CEX_QI_ARMED);
        const LONGLONG now = done(Cpu().Get(cpu::kEax), Cpu().Eip());
        const ULONGLONG remaining = 0x10000000000ull - Msr(0xC1);
        const LONGLONG stops = q.Counters.Aligned - q0;
        const LONGLONG expected = stops * quantum + static_cast<LONGLONG>(q.Counters.StopCounts - countsBefore) +
                                  static_cast<LONGLONG>(quantum - remaining) + stops * t.executedBeyondCount;
        EXPECT_EQ(now - start, expected);
        EXPECT_GE(q.Counters.Steps - steps0, static_cast<ULONG>(stops) * (1 + (t.instructions > 0 ? t.instructions - (t.executedBeyondCount > 0 ? 1 : 0) : 0)));
        // Each stop's record: where the reference stood.
        const QiContextRecord r =
            QiContextRecord::Decode(std::span<const std::uint8_t, QiContextRecord::kSize>(q.Record, QiContextRecord::kSize));
        EXPECT_EQ(q.Counters.LastStopCount, r.quantumCount);
        EXPECT_GE(r.quantumCount, 1 + t.counts);
    });
    EXPECT_TRUE(Ce().IsRunning());
}

INSTANTIATE_TEST_SUITE_P(Table, CexLockstepQiTwin,
                         testing::Values(TwinCase{"FiveAhead", 5, 5, 0}, TwinCase{"OneCountMore", 1, 0, -1},
                                         TwinCase{"OneUncounted", 2, 3, 1}),
                         [](const testing::TestParamInfo<TwinCase>& i) { return std::string(i.param.what); });

}  // namespace
