// Two CEs in single-processor lockstep, each with its processor model, its guest runtime and the
// real lockstep quantum (the counter, the quantum task, the forward stepping and the alignment
// against the twin's words through the cards' metacontrol exchange), running the same seeded
// random guest code with different counter skids and no IOP traffic. Both start from one parked
// instruction with their quantum state made equal; after every aligned boundary each CE's
// processor state and the code's memory are the same on both. The stepping stress adds MOV CR3,
// the kernel's patched probe and counts one off on either CE, which the alignment's one-more and
// uncounted paths absorb.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <array>
#include <functional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cpu/ce_processor.h"
#include "platform/cpu/white_box.h"
#include "platform/nt/ce_intrinsics.h"
#include "platform/nt/guest_runtime.h"
#include "sim/workload/stress_program.h"
#include "src/cex/tests/cex_receive_support.h"

namespace {

using namespace cextest;
namespace guest = platform::guest;

using namespace workload::stress;

constexpr std::uint64_t kStartRetired = 1'000'000'000;

// One CE's look at each aligned boundary: the code's context (where the quantum task left it)
// and the white box's hashes.
struct Boundary {
    ULONG sequence = 0;
    std::array<ULONG, 8> gpr{};
    ULONG eip = 0, eflags = 0, cr0 = 0, cr3 = 0;
    std::array<ULONG, 8> dr{};
    std::uint64_t retired = 0;    // the processor's true count
    std::uint64_t processor = 0;  // the white box's hash of the architectural state
    std::uint64_t code = 0;       // the block's memory and the fault page's entry
    std::uint64_t memory = 0;     // the CE's whole memory, as the white box hashes it
    std::uint64_t state = 0;      // the drivers' canonical States
    LONGLONG counted = 0;         // the 64-bit instruction count's low word less the true count
    std::vector<std::uint8_t> bytes;  // the block, for the report of a difference
    bool Guest(const Boundary& o) const {
        return sequence == o.sequence && gpr == o.gpr && eip == o.eip && eflags == o.eflags && cr0 == o.cr0 &&
               cr3 == o.cr3 && dr == o.dr && retired == o.retired && processor == o.processor && code == o.code;
    }
};

std::ostream& operator<<(std::ostream& os, const Boundary& b) {
    std::ostringstream s;
    s << "sequence " << b.sequence << std::hex << " eip " << b.eip << " eflags " << b.eflags << " cr0 " << b.cr0 << " cr3 " << b.cr3
      << " eax..edi";
    for (ULONG r : b.gpr) s << ' ' << r;
    s << " dr";
    for (ULONG r : b.dr) s << ' ' << r;
    s << std::dec << " retired " << b.retired << " counted " << b.counted << std::hex << " code " << b.code << " memory "
      << b.memory << " state " << b.state;
    return os << s.str();
}

std::uint64_t HashBytes(const std::uint8_t* p, std::size_t n, std::uint64_t h = 1469598103934665603ull) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

struct PairCase {
    std::uint64_t seed;
    Mix mix;
    ULONG anomalies;  // count anomalies, spread over the run on either CE
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << "seed " << c.seed; }

class CexAlignmentPair : public CexIopEnds, public testing::WithParamInterface<PairCase> {
protected:
    CexAlignmentPair() : CexIopEnds(GetParam().seed) {}

    static constexpr ULONG kSkidMax = 7;

    cpu::SimCpu& Cpu(int c) { return cpu::CeProcessor::Find(*ce_[c].machine)->cpu(); }

    // IOP1-IOP2 as scripted ends and CE1-CE2, each with its processor (skid up to kSkidMax, its
    // own generator), its guest runtime, the transport's state, its card gated, and the lockstep
    // quantum initialised and stopped again before the guest went on.
    void BuildPair(ULONG qiInterval) {
        // Small CEs: every boundary's record hashes the whole memory.
        ceMemoryBytes_ = 16ull << 20;
        Build(0, 2);
        for (int c = 1; c <= 2; ++c) {
            PowerOnCe(c);
            On(ce_[c], [&] {
                cpu::CeProcessor::Start(*sim::CurrentMachine(), 500, 1, kSkidMax, c);
                ASSERT_EQ(guest::CeStartOperatingSystem(guest::OsStartOptions{}), STATUS_SUCCESS);
                void* p = ExAllocatePoolWithTag(NonPagedPool, 2 * kBlockBytes, PoolTag("QiAl"));
                ASSERT_NE(p, nullptr);
                block_[c] = (MmCeGuestAddress(p) + 0xFFF) & ~0xFFFu;
                std::memset(MmCeHostFromGuest(block_[c], kBlockBytes), 0, kBlockBytes);
                CexSetMode(CEX_MODE_SINGLE_LOCKSTEP);
                CexS().Params.QiInterval = qiInterval;
                ASSERT_EQ(CexBuildPools(), STATUS_SUCCESS);
            });
        }
        ASSERT_EQ(block_[1], block_[2]) << "both CEs' blocks at one address";
        for (int i = 1; i <= 2; ++i) {
            Node& n = iop_[i];
            On(n, [&] {
                ASSERT_EQ(n.Initialize(), STATUS_SUCCESS);
                for (ULONG p = 1; p <= 2; ++p) ASSERT_EQ(ZicApiSetPortState(&n.adapter, p, zic::PORT_READY, nullptr), STATUS_SUCCESS);
            });
        }
        for (int c = 1; c <= 2; ++c) On(ce_[c], [&] { InitializeAdapterOn(ce_[c]); });
        for (int i = 1; i <= 2; ++i) {
            Node& n = iop_[i];
            On(n, [&] {
                for (ULONG p = 1; p <= 2; ++p) {
                    ULONG reached = 9;
                    ASSERT_EQ(ZicApiSetPortState(&n.adapter, p, zic::PORT_ACTIVE, &reached), STATUS_SUCCESS);
                }
            });
        }
        for (int c = 1; c <= 2; ++c) {
            On(ce_[c], [&] {
                ASSERT_NO_FATAL_FAILURE(ActivateCePorts(false));
                ASSERT_EQ(CexRegisterHalCallbacks(), STATUS_SUCCESS);
                CexS().TimeIncrement = 10000;
                CexS().TickCarry = 0;
                CexIlsInitialize();
                ASSERT_EQ(ZicApiEnableFeatures(&CexAdapter(), ZIC_FEATURE_LOCKSTEP), STATUS_SUCCESS);
                InstallGates(block_[c]);
                ASSERT_EQ(CexLockstepQiInitialize(0), STATUS_SUCCESS);
                CexQiStop();
            });
            ASSERT_TRUE(ce_[c].card->Gated());
        }
    }

    // The handlers' gates (before the quantum's private table copies their privileges), and
    // time-stamp reads outside ring 0 faulting, as the product HAL leaves them in lockstep.
    void InstallGates(ULONG block) {
        ASSERT_EQ(guest::SetInterruptGate(7, block + kNoDeviceHandler), STATUS_SUCCESS);
        ASSERT_EQ(guest::SetInterruptGate(14, block + kPageFaultHandler), STATUS_SUCCESS);
        const ULONG handler = block + kReturnHandler;
        const ULONG gate[2] = {(handler & 0xFFFF) | (static_cast<ULONG>(guest::kKernelCode) << 16), (handler & 0xFFFF0000u) | 0xEE00};
        ASSERT_EQ(guest::WriteInterruptGateWords(kReturnVector, gate), STATUS_SUCCESS);
        cpu::Ia32* c = guest::CeProcessorContext();
        ASSERT_NE(c, nullptr);
        ASSERT_FALSE(c->SetCr(4, c->Cr(4) | cpu::kCr4Tsd).faulted);
    }

    // The same code on both CEs, each parked at its HLT; then both made equal where they may
    // differ (the instructions each retired before, the quantum's counts and sequence) and
    // started at one instant with their first quantum armed.
    void StartCode(const Mix& mix) {
        Program program;
        ASSERT_TRUE(MakeProgram(GetParam().seed * 7919 + 17, block_[1], mix, program));
        StartProgram(program);
    }
    void StartProgram(const Program& program) {
        const ULONG block = block_[1];
        start_ = program.start;
        for (int c = 1; c <= 2; ++c) {
            sim::Machine& m = *ce_[c].machine;
            On(ce_[c], [&] {
                PUCHAR host = static_cast<PUCHAR>(MmCeHostFromGuest(block, kBlockBytes));
                LayOut(program, host, 0x2545F491u ^ static_cast<ULONG>(GetParam().seed), guest::CeKernelExport("ProbeForWrite"),
                       static_cast<const std::uint8_t*>(MmCeHostFromPhysical(guest::kSystemPageDirectory, 4096)));
                m.physicalMemory()->Write32(guest::kUserPageTable, UserPageEntry(block));
                m.physicalMemory()->Write32(guest::kUserPageTable + 4, 0);
                ASSERT_EQ(guest::RunInPlaceOfIdle(m, block), STATUS_SUCCESS);
            });
        }
        ASSERT_TRUE(RunUntil([&] { return Cpu(1).Halted() && Cpu(1).Eip() == start_ && Cpu(2).Halted() && Cpu(2).Eip() == start_; },
                             sim::kNsPerSec));
        for (int c = 1; c <= 2; ++c) {
            cpu::WhiteBox& box = cpu::WhiteBox::Of(*ce_[c].machine);
            box.KeepRecords(true);
            box.ObserveRecords([this, c](const cpu::BoundaryRecord& r, cpu::SimCpu& cpu) { Observe(c, r, cpu); });
            On(ce_[c], [&] {
                KIRQL old;
                KeRaiseIrql(DISPATCH_LEVEL, &old);
                // Instructions retired before: the same count on both.
                cpu::CpuState s = Cpu(c).State();
                const std::uint64_t shift = kStartRetired - s.retired;
                s.retired += shift;
                s.counterRetired += shift;
                if (s.skidAt != ~0ull) s.skidAt += shift;
                Cpu(c).SetState(s);
                CexS().LockstepQi.SavedCount = 0;
                CexS().QiSequence = 0;
                ZicApiSetQiSequence(&CexAdapter(), 0);
                CexQiArm();
                KeLowerIrql(old);
            });
        }
        for (int c = 1; c <= 2; ++c) cpu::CeProcessor::Find(*ce_[c].machine)->StartGuest(start_);
    }

    void Observe(int c, const cpu::BoundaryRecord& r, cpu::SimCpu& cpu) {
        Boundary b;
        b.sequence = r.sequence;
        sim::PhysicalMemory& m = *ce_[c].machine->physicalMemory();
        const CexLockstepQiState& q = CexS().LockstepQi;
        if (cpu.State().tr.selector == guest::kTransportTss) {
            // In the quantum task: the code's context is in the kernel's task-state segment.
            for (ULONG i = 0; i < 8; ++i) b.gpr[i] = m.Read32(guest::kTss + 0x28 + 4 * i);
            b.eip = m.Read32(guest::kTss + 0x20);
            b.eflags = m.Read32(guest::kTss + 0x24);
            b.cr3 = m.Read32(guest::kTss + 0x1C);
        } else {
            for (ULONG i = 0; i < 8; ++i) b.gpr[i] = cpu.Get(static_cast<cpu::Reg>(i));
            b.eip = cpu.Eip();
            b.eflags = cpu.Eflags();
            b.cr3 = cpu.Cr(3);
            // At the trampoline the task left it at: EIP, flags and stack are in its frame.
            if (q.FrameInUse != 0 && (b.eip == q.KernelTrampoline || b.eip == q.UserTrampoline)) {
                b.eip = q.Frame[1];
                b.eflags = q.Frame[3];
                b.gpr[cpu::kEsp] = q.Frame[4];
            }
        }
        b.cr0 = cpu.Cr(0);
        for (ULONG i = 0; i < 8; ++i) b.dr[i] = cpu.Dr(i);
        b.retired = r.retired;
        b.processor = r.processor;
        b.memory = r.memory;
        b.state = r.state;
        b.counted = static_cast<LONGLONG>(CexS().QiHooks.InstructionCountLow) - static_cast<LONGLONG>((r.retired - kStartRetired) & 0xFFFFFFFFu);
        b.bytes.resize(kBlockBytes);
        (void)m.Read(block_[c] - guest::kSystemBase, b.bytes);
        b.code = HashBytes(b.bytes.data(), b.bytes.size(), m.Read32(guest::kUserPageTable + 4));
        seen_[c].push_back(std::move(b));
    }

    // Runs until both CEs have `quanta` boundaries, or one stops.
    void RunQuanta(ULONG quanta) {
        RunUntil([&] { return (seen_[1].size() >= quanta && seen_[2].size() >= quanta) || !ce_[1].machine->IsRunning() ||
                              !ce_[2].machine->IsRunning(); },
                 600 * sim::kNsPerSec);
    }

    // The first boundary, sequence by sequence, at which `differ` holds (-1: none).
    long First(const std::function<bool(const Boundary&, const Boundary&)>& differ) const {
        const std::size_t n = std::min(seen_[1].size(), seen_[2].size());
        for (std::size_t i = 0; i < n; ++i) {
            if (differ(seen_[1][i], seen_[2][i])) return static_cast<long>(i);
        }
        return -1;
    }
    // Both CEs' boundary `i` and the bytes of the block where they differ, for the report.
    std::string Report(long i) const {
        std::ostringstream s;
        s << "seed " << GetParam().seed << ", boundary " << i << " (block at 0x" << std::hex << block_[1] << ")\n  CE1 "
          << seen_[1][i] << "\n  CE2 " << seen_[2][i];
        for (std::size_t b = 0, shown = 0; b < kBlockBytes && shown < 16; ++b) {
            if (seen_[1][i].bytes[b] != seen_[2][i].bytes[b]) {
                s << "\n  block+0x" << std::hex << b << ": " << int(seen_[1][i].bytes[b]) << " / " << int(seen_[2][i].bytes[b]);
                ++shown;
            }
        }
        return s.str();
    }

    ULONG block_[3] = {};
    ULONG start_ = 0;
    std::vector<Boundary> seen_[3];
};

// The randomized alignment test, and with count anomalies the stepping stress: after every
// alignment both CEs stand at one instruction with the same registers, flags, control and debug
// registers, true retired count, code memory, whole memory, transport State and 64-bit instruction
// count; with anomalies the alignment's forward, one-more and uncounted paths are all taken. An
// anomaly is not absorbed where the code reads the time between it and the quantum's end (the
// virtual time counts from counter 0, one apart until the alignment), nor where the CE that
// counted one short is ahead and its twin reaches its EIP through a stretch with interrupts off
// (one count more, which no path takes off): the stress seeds meet neither.
TEST_P(CexAlignmentPair, EveryAlignedBoundaryLeavesBothCesEqual) {
    const PairCase& p = GetParam();
    const ULONG quanta = p.anomalies != 0 ? 10 * p.anomalies + 10 : 200;
    BuildPair(3);
    StartCode(p.mix);
    std::mt19937_64 pick(p.seed);
    for (ULONG i = 0; i < p.anomalies; ++i) {
        // At most one in any quantum (about ten quanta apart), on either CE: the alignment takes
        // one count off, not two.
        const int c = 1 + static_cast<int>(pick() % 2);
        const std::uint64_t at = kStartRetired + (10 * i + 2) * 1200 + pick() % 1000;
        const int delta = pick() % 2 == 0 ? 1 : -1;
        sim::Machine* m = ce_[c].machine;
        cpu::WhiteBox::Of(*m).AtRetired(at, [m, delta] { EXPECT_EQ(cpu::CountAnomaly(*m, delta), ""); });
    }
    RunQuanta(quanta);
    ASSERT_GE(seen_[1].size(), quanta);
    ASSERT_GE(seen_[2].size(), quanta);
    const long guest = First([](const Boundary& a, const Boundary& b) { return !a.Guest(b); });
    EXPECT_EQ(guest, -1) << (guest >= 0 ? Report(guest) : "");
    const long memory = First([](const Boundary& a, const Boundary& b) { return a.memory != b.memory; });
    EXPECT_EQ(memory, -1) << (memory >= 0 ? Report(memory) : "");
    const long state = First([](const Boundary& a, const Boundary& b) { return a.state != b.state || a.counted != b.counted; });
    EXPECT_EQ(state, -1) << (state >= 0 ? Report(state) : "");

    ULONG into[6] = {};
    CexLockstepQiCounters k[3] = {};
    ULONG faults = 0, noDevices = 0, probes = 0;
    for (int c = 1; c <= 2; ++c) {
        On(ce_[c], [&] {
            for (ULONG s = 0; s < 6; ++s) into[s] += CexS().Ils.Counters.IntoState[s];
            k[c] = CexS().LockstepQi.Counters;
            const PUCHAR host = static_cast<PUCHAR>(MmCeHostFromGuest(block_[c], kBlockBytes));
            faults += wire::LoadU32(host + kFaults);
            noDevices += wire::LoadU32(host + kNoDevices);
            probes += CexS().QiHooks.PatchBreakpoints;
        });
        EXPECT_TRUE(ce_[c].machine->IsRunning());
        EXPECT_GT(k[c].Steps, 0u);
        EXPECT_GT(k[c].BreakpointSteps, 0u) << "REP and LOOP";
        EXPECT_GT(k[c].UserTrampolines, 0u);
    }
    EXPECT_GT(k[1].EmulatedSteps + k[2].EmulatedSteps, 0u) << "x87 and MMX";
    EXPECT_GT(k[1].Captures + k[2].Captures, 0u) << "faults in a step";
    EXPECT_GT(k[1].PushfCorrections + k[2].PushfCorrections, 0u);
    EXPECT_GT(k[1].Reposted + k[2].Reposted, 0u) << "interrupts off";
    EXPECT_GT(faults, 0u);
    EXPECT_GT(noDevices, 0u);
    EXPECT_GT(into[2] + into[5], 0u) << "forward";
    if (p.anomalies != 0) {
        EXPECT_GT(into[1], 0u) << "-1";
        EXPECT_GT(into[3] + into[4], 0u) << "-2";
        EXPECT_GT(probes, 0u) << "the kernel's patched probe";
    }
}

// Counts one off followed, in their quantum, by an early quantum's request (the idle hook's every
// 64th call): the request's load of counter 0 takes the miscount off counter 0 but not off
// counter 1, which the 64-bit instruction count of the statistics record reads. The early stop's
// count, taken past the armed quantum's end, still shows the miscount to the twin, and the
// alignment takes it off counter 1: at every boundary both CEs' 64-bit counts agree as their
// positions do. The loop calls the hook every six instructions, so that nearly every quantum is
// cut short somewhere along it.
class CexEarlyQuantumPair : public CexAlignmentPair {};

TEST_P(CexEarlyQuantumPair, AMiscountBeforeAnEarlyQuantumIsTakenOffTheInstructionCount) {
    const PairCase& p = GetParam();
    const ULONG quanta = 10 * p.anomalies + 10;
    BuildPair(3);
    const ULONG block = block_[1];
    const ULONG hookSlot = block + kProbe + 4;  // a word of the block's data no layout writes
    for (int c = 1; c <= 2; ++c) {
        On(ce_[c], [&] {
            CexLockstepQiState& q = CexS().LockstepQi;
            q.IdleHook = guest::BindProcessorRoutine("VlxCex", cpu::BoundKind::kCall, &CexQiIdleHook);
            ASSERT_NE(q.IdleHook, 0u);
            q.IdleKept = 0;  // the hook returns to its caller at once
            wire::StoreU32(static_cast<PUCHAR>(MmCeHostFromGuest(hookSlot, 4)), q.IdleHook);
        });
    }
    Program program;
    Code& k = program.kernel;
    k.base = block;
    k({0xBC}).d(block + kStackTop)({0xFA, 0xF4});  // mov esp; cli; hlt: parked
    program.start = k.here();
    k({0x68}).d(0x202)({0x9D});                     // push 0x202; popfd
    const ULONG loop = k.here();
    k({0x40, 0x43, 0x01, 0xC2, 0x46})({0xFF, 0x15}).d(hookSlot);  // inc eax; inc ebx; add edx, eax; inc esi; call [hook]
    k.Jmp(loop);
    program.handlers = Handlers(block);
    StartProgram(program);
    std::mt19937_64 pick(p.seed);
    for (ULONG i = 0; i < p.anomalies; ++i) {
        const int c = 1 + static_cast<int>(pick() % 2);
        const std::uint64_t at = kStartRetired + (10 * i + 2) * 1200 + pick() % 1000;
        const int delta = pick() % 2 == 0 ? 1 : -1;
        sim::Machine* m = ce_[c].machine;
        cpu::WhiteBox::Of(*m).AtRetired(at, [m, delta] { EXPECT_EQ(cpu::CountAnomaly(*m, delta), ""); });
    }
    RunQuanta(quanta);
    ASSERT_GE(seen_[1].size(), quanta);
    ASSERT_GE(seen_[2].size(), quanta);
    const long guest = First([](const Boundary& a, const Boundary& b) { return !a.Guest(b); });
    EXPECT_EQ(guest, -1) << (guest >= 0 ? Report(guest) : "");
    const long state = First([](const Boundary& a, const Boundary& b) { return a.state != b.state || a.counted != b.counted; });
    EXPECT_EQ(state, -1) << (state >= 0 ? Report(state) : "");
    ULONG into[6] = {}, early = 0;
    for (int c = 1; c <= 2; ++c) {
        On(ce_[c], [&] {
            for (ULONG s = 0; s < 6; ++s) into[s] += CexS().Ils.Counters.IntoState[s];
            early += CexS().LockstepQi.Counters.EarlyRequests;
        });
        EXPECT_TRUE(ce_[c].machine->IsRunning());
    }
    EXPECT_GT(early, 2 * quanta / 3) << "most quanta cut short";
    EXPECT_GT(into[1], 0u) << "-1";
}

INSTANTIATE_TEST_SUITE_P(Seeds, CexEarlyQuantumPair,
                         testing::Values(PairCase{1, {}, 18}, PairCase{2, {}, 18}, PairCase{3, {}, 18}),
                         [](const testing::TestParamInfo<PairCase>& i) { return "Seed" + std::to_string(i.param.seed); });

INSTANTIATE_TEST_SUITE_P(Seeds, CexAlignmentPair,
                         testing::Values(PairCase{1, {}, 0}, PairCase{2, {}, 0}, PairCase{3, {}, 0},
                                         PairCase{5, {true, true, false}, 18}, PairCase{6, {true, true, false}, 18},
                                         PairCase{7, {true, true, false}, 18}),
                         [](const testing::TestParamInfo<PairCase>& i) {
                             return (i.param.anomalies != 0 ? "SteppingStress" : "Random") + std::to_string(i.param.seed);
                         });

}  // namespace
