// Divergence on the lockstep pair as vlxsim runs it: once both CEs are Active on both IOPs, a
// fault injected into one CE makes it depart from its twin. Each kind is caught within its bound of
// quanta: both IOP cards report the compare (SYSERR 6 or 7), the CEs' white-box records agree up
// to the injection's boundary and differ after it, both IOPs' fault handlers keep their compare
// record in the history file, one CE is taken out and the other goes on alone (its workload's
// records still reaching both IOPs, no later compare error), and the removed CE restarts and joins
// again. A count one off on one CE is absorbed by the alignment: nothing is detected.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "include/fherr.h"
#include "platform/cpu/ce_processor.h"
#include "platform/cpu/white_box.h"
#include "platform/nt/guest_images.h"
#include "platform/nt/guest_runtime.h"
#include "platform/registry/registry.h"
#include "platform/zic/card.h"
#include "sim/core/physical_memory.h"
#include "sim/runner/assembled_system.h"
#include "sim/runner/options.h"
#include "sim/runner/system_folder.h"
#include "sim/runner/tests/fh_history.h"
#include "sim/runner/tests/system_fixture.h"
#include "sim/workload/workload.h"
#include "src/mon/fh/fhdu.h"
#include "src/cex/cex_state.h"

namespace {

constexpr ULONG kSweepInterval = 2;  // quanta between the memory sweep's steps, when a row turns it on

// One kind of injection into CE2 once the pair runs.
struct DivergenceCase {
    const char* name;
    // The injection; "@ws" stands for the physical address of a dword of the workload's working
    // set, "@free" for one of a page nothing writes.
    std::string what;
    // Detected within this many of CE1's aligned quanta after the injection's boundary: what
    // departs is compared in the next record (a workload record every 10 ms, a few quanta), the
    // next statistics message (whose context record carries the registers), the next message, or
    // the sweep's pass over the range.
    std::uint32_t boundQuanta;
    bool sweep;  // the memory sweep on
    // Injected at an instruction where the workload itself runs (its changes, hash or record's
    // making), not while it waits in a system call for its record's answer: the kernel gives a
    // caller back the registers it had at the call, so a register flipped while the idle loop runs
    // in its place is one the workload never sees.
    bool whileWorkloadRuns = false;
    // Both CEs in dual-processor lockstep (processor 1 serving the card): the records, which leave
    // out what processor 1 holds between boundaries, still show what processor 0 sees depart.
    bool dual = false;
};

class LockstepDivergence : public vlxtest::SystemFixture {
protected:
    using vlxtest::SystemFixture::SystemFixture;

    // The default system with the real CE transport, both CEs in single-processor lockstep and the
    // IOPs' automatic synchronisation on (as lockstep_pair_system_test.cpp makes it); with `sweep`
    // the CEs' memory sweep steps every kSweepInterval quanta; with `dual` both CEs are in
    // dual-processor lockstep instead.
    void Start(bool sweep, bool dual = false) {
        folder_ = dir() / "sys";
        std::string error;
        ASSERT_TRUE(vlxsim::MakeDefaultSystem(folder_, error, vlxsim::CeTransport::Real)) << error;
        for (const char* ce : {"CE1", "CE2"}) {
            std::ofstream model(folder_ / ce / "ce-model.txt", std::ios::app);  // a later line holds
            model << (dual ? "Mode=dual\nProcessorCount=2\n" : "Mode=single\nProcessorCount=1\n")
                  << "ScriptedTransport=0\nSynchRefuse=0x0,0x0,0x0\n";
            ASSERT_TRUE(model.good());
            if (sweep) {
                platform::Registry reg;
                ASSERT_FALSE(reg.LoadFile(folder_ / ce / "registry.reg").has_value());
                const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\VlxCex\\Parameters";
                ASSERT_EQ(reg.SetDword(key, "MemorySweepState", 2), STATUS_SUCCESS);
                ASSERT_EQ(reg.SetDword(key, "MemorySweepInterval", kSweepInterval), STATUS_SUCCESS);
                ASSERT_EQ(reg.SaveFile(folder_ / ce / "registry.reg"), STATUS_SUCCESS);
            }
        }
        for (const char* iop : {"IOP1", "IOP2"}) {
            platform::Registry reg;
            ASSERT_FALSE(reg.LoadFile(folder_ / iop / "registry.reg").has_value());
            ASSERT_NO_FATAL_FAILURE(SetScp(reg, "Ce1AutoSynch", 1));
            ASSERT_NO_FATAL_FAILURE(SetScp(reg, "Ce2AutoSynch", 1));
            ASSERT_EQ(reg.SaveFile(folder_ / iop / "registry.reg"), STATUS_SUCCESS);
        }
        ASSERT_NO_FATAL_FAILURE(StartAsVlxsim());
        for (const char* ce : {"CE1", "CE2"}) cpu::WhiteBox::Of(M(ce)).KeepRecords(true);
        ASSERT_TRUE(RunUntil([&] { return PairedSince(0) || Count("CE2", "not started from") != 0; }, 150 * sim::kNsPerSec))
            << Timeline();
        ASSERT_TRUE(PairedSince(0)) << Timeline();
        // The workload's records go on through the pair before the injection.
        const ULONG records = Records("CE1");
        ASSERT_TRUE(RunUntil([&] { return Records("CE1") >= records + 20 || !M("CE2").IsRunning(); }, 30 * sim::kNsPerSec));
        ASSERT_TRUE(M("CE2").IsRunning()) << Timeline();
        ASSERT_EQ(Count("IOP1", "ZIC SYSERR") + Count("IOP2", "ZIC SYSERR"), 0u) << Timeline();
    }

    sim::Machine& M(const char* name) { return *world().FindMachine(name); }
    std::string Tail(const char* machine) {
        const auto& lines = M(machine).DebugLines();
        std::string out = std::string("---- ") + machine + "\n";
        for (std::size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
        return out;
    }
    ULONG Records(const char* ce) { return workload::RedirectorCountsOf(M(ce)).completed; }
    void Inject(const std::string& what, const char* ce) { InjectAt(std::to_string(Now() + sim::kNsPerMs) + "ns", what, ce); }
    void InjectAt(const std::string& time, const std::string& what, const char* ce) {
        vlxsim::Action a;
        std::string error;
        ASSERT_TRUE(vlxsim::ParseAction(time, what, ce, a, error)) << error;
        a.origin = what;
        ASSERT_TRUE(vlxsim::CheckInjections(
            {a}, [&](const std::string& m) { return static_cast<std::uint64_t>(M(m.c_str()).physicalMemory()->Size()); }, error))
            << error;
        vlxsim_->Schedule({a});
    }
    std::size_t CountSince(const std::string& machine, const std::string& text, std::size_t from = 0) const {
        std::size_t n = 0;
        const auto& t = world_->Timeline();
        for (std::size_t i = from; i < t.size(); ++i) n += t[i].machine == machine && t[i].text.find(text) != std::string::npos;
        return n;
    }
    std::size_t Count(const std::string& machine, const std::string& text) const { return CountSince(machine, text); }
    std::string Timeline(std::size_t from = 0) const {
        std::string all;
        const auto& t = world_->Timeline();
        for (std::size_t i = from; i < t.size(); ++i) all += std::to_string(t[i].at) + " " + t[i].machine + "  " + t[i].text + "\n";
        return all;
    }
    // A pair formed after timeline line `from`: one CE joined the other and both IOPs
    // announced it synchronised.
    bool PairedSince(std::size_t from) const {
        std::size_t joined = 0;
        const auto& t = world_->Timeline();
        for (std::size_t i = from; i < t.size(); ++i) joined += t[i].text.find(" in lockstep at quantum sequence ") != std::string::npos;
        return joined != 0 && CountSince("IOP1", "event 0x47D40062", from) != 0 && CountSince("IOP2", "event 0x47D40062", from) != 0;
    }
    bool CompareReported(const char* iop, std::size_t from) const {
        return CountSince(iop, "ZIC SYSERR 6", from) + CountSince(iop, "ZIC SYSERR 7", from) != 0;
    }
    std::uint64_t CompareErrors(const char* iop) {
        const auto& c = fabric_->Find(M(iop))->counters();
        return c.compareErrors + c.compareTimeouts;
    }
    // The fault handler's compare records in an IOP's history file.
    std::size_t CompareRecords(const char* iop) {
        std::size_t n = 0;
        for (const vlxtest::FhEvent& e : vlxtest::IopHistory(folder_, iop)) {
            for (USHORT id : {FHERR_CF_CONFLICT, FHERR_CF_ERROR, FHERR_CF_TMO, FHERR_CF_TMOERR, FHERR_CF_ERROR_CHKSUM}) n += e.Count(id);
        }
        return n;
    }
    // The physical address of a dword of the workload's working set: the set follows the image's
    // export names, the last of which is "read_tsc", at the next 16-byte boundary.
    std::uint64_t WorkingSet(const char* ce) {
        sim::Machine& m = M(ce);
        const ULONG sequence = platform::guest::images::KernelExport(m, "sequence");
        EXPECT_NE(sequence, 0u);
        const std::uint64_t from = sequence - platform::guest::kSystemBase;
        const char tail[] = "failure\0read_tsc";  // the last two names, the last one's zero after it
        for (std::uint64_t at = from; at < from + 4096; ++at) {
            bool match = true;
            for (std::size_t i = 0; i < sizeof tail && match; ++i) match = m.physicalMemory()->Read8(at + i) == static_cast<UCHAR>(tail[i]);
            if (match) return ((at + sizeof tail + 15) & ~std::uint64_t{15}) + 4 * 300;
        }
        ADD_FAILURE() << "the workload's working set was not found";
        return 0;
    }
    // A page of CE2's memory that the sweep covers and nothing writes between two of its passes:
    // the last page below 16 MB that is zero on both CEs.
    std::uint64_t UntouchedPage() {
        for (std::uint64_t page = (16u << 20) - 0x1000; page >= (8u << 20); page -= 0x1000) {
            bool zero = true;
            for (std::uint64_t i = 0; i < 0x1000 && zero; i += 4) {
                zero = M("CE1").physicalMemory()->Read32(page + i) == 0 && M("CE2").physicalMemory()->Read32(page + i) == 0;
            }
            if (zero) return page + 0x800;
        }
        ADD_FAILURE() << "no untouched page";
        return 0;
    }
    // Injects `what` into `ce` at the instruction after one where its processor 0 runs the
    // workload's own code: its fill, changes, hash, the record's step and its main loop, but not
    // read_tsc, whose frame pointer it keeps on its stack and restores. A probe every
    // kProbeInstructions of CE's retired instructions looks; the workload's changes alone are some
    // 18000 instructions per record.
    void InjectWhileWorkloadRuns(const std::string& what, const char* ce) {
        constexpr std::uint64_t kProbeInstructions = 2000;
        constexpr ULONG kReadTscBytes = 37;
        sim::Machine& m = M(ce);
        const ULONG readTsc = platform::guest::images::KernelExport(m, "read_tsc");
        const ULONG from = readTsc + kReadTscBytes, to = platform::guest::images::KernelExport(m, "spin");
        ASSERT_NE(readTsc, 0u);
        ASSERT_LT(from, to);
        cpu::SimCpu& cpu = cpu::CeProcessor::Find(m)->cpu();
        cpu::WhiteBox& box = cpu::WhiteBox::Of(m);
        auto probe = std::make_shared<std::function<void()>>();
        *probe = [this, &cpu, &box, probe, what, ce, from, to] {
            if (cpu.Eip() >= from && cpu.Eip() < to) {
                InjectAt("insn=" + std::to_string(cpu.Retired() + 1), what, ce);
                *probe = nullptr;  // the probe's own hold on itself
                return;
            }
            box.AtRetired(cpu.Retired() + kProbeInstructions, [probe] { (*probe)(); });
        };
        box.AtRetired(cpu.Retired() + kProbeInstructions, [probe] { (*probe)(); });
    }
    std::string Expand(std::string what) {
        for (const auto& [mark, at] : {std::pair<std::string, std::function<std::uint64_t()>>{"@ws", [&] { return WorkingSet("CE2"); }},
                                       {"@free", [&] { return UntouchedPage(); }}}) {
            const std::size_t p = what.find(mark);
            if (p == std::string::npos) continue;
            char hex[32];
            std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(at()));
            what.replace(p, mark.size(), hex);
        }
        return what;
    }
};

std::uint32_t InjectedAt(const std::string& line) {
    const std::size_t at = line.rfind("quantum sequence ");
    return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(line.substr(at + 17)));
}

std::map<std::uint32_t, cpu::BoundaryRecord> ByQuantum(const std::vector<cpu::BoundaryRecord>& records) {
    std::map<std::uint32_t, cpu::BoundaryRecord> out;
    for (const cpu::BoundaryRecord& r : records) out[r.sequence] = r;
    return out;
}

class Divergence : public LockstepDivergence, public ::testing::WithParamInterface<DivergenceCase> {
protected:
    // Injects the row's fault into CE2 once the pair runs: caught within the row's bound (SYSERR 6
    // or 7 on both IOP cards), the records equal up to the injection's boundary and differing after
    // it, the compare record in both IOPs' history files, and one CE taken out by both IOPs (in
    // removed_; the other in survivor_).
    void Diverge(const DivergenceCase& c) {
        ASSERT_NO_FATAL_FAILURE(Start(c.sweep, c.dual));
        removed_ = survivor_ = nullptr;
        const std::string what = Expand(c.what);
        const std::size_t from = world_->Timeline().size();
        std::size_t historyBefore[2] = {CompareRecords("IOP1"), CompareRecords("IOP2")};
        if (c.whileWorkloadRuns) {
            ASSERT_NO_FATAL_FAILURE(InjectWhileWorkloadRuns(what, "CE2"));
        } else {
            ASSERT_NO_FATAL_FAILURE(Inject(what, "CE2"));
        }
        ASSERT_TRUE(RunUntil([&] { return CountSince("CE2", "injected ", from) != 0; }, sim::kNsPerSec)) << Timeline(from);
        std::string injected;
        for (std::size_t i = from; i < world_->Timeline().size(); ++i) {
            if (world_->Timeline()[i].machine == "CE2" && world_->Timeline()[i].text.find("injected ") == 0) injected = world_->Timeline()[i].text;
        }
        ASSERT_EQ(injected, "injected " + what + " at quantum sequence " + std::to_string(InjectedAt(injected))) << injected;
        const std::uint32_t q = InjectedAt(injected);

        // Detected: both IOP cards report the compare, within the row's bound of CE1's quanta.
        std::uint32_t detectedAt = 0;
        ASSERT_TRUE(RunUntil([&] {
            if (detectedAt == 0 && (CompareReported("IOP1", from) || CompareReported("IOP2", from))) {
                detectedAt = cpu::WhiteBox::Of(M("CE1")).LastSequence();
            }
            return CompareReported("IOP1", from) && CompareReported("IOP2", from);
        }, 60 * sim::kNsPerSec)) << Timeline(from);
        EXPECT_LE(detectedAt - q, c.boundQuanta) << "detected at quantum " << detectedAt << ", injected at " << q;

        // One CE is taken out by both IOPs; the other goes on alone.
        const char* removed = nullptr;
        ASSERT_TRUE(RunUntil([&] {
            for (const char* ce : {"CE1", "CE2"}) {
                if (CountSince("IOP1", std::string("take out ") + ce, from) != 0 && CountSince("IOP2", std::string("take out ") + ce, from) != 0) removed = ce;
            }
            return removed != nullptr;
        }, 30 * sim::kNsPerSec)) << Timeline(from);
        const char* survivor = std::strcmp(removed, "CE1") == 0 ? "CE2" : "CE1";
        removed_ = removed, survivor_ = survivor, from_ = from;
        for (const char* ce : {"CE1", "CE2"}) EXPECT_EQ(CountSince("IOP1", std::string("take out ") + ce, from) != 0, ce == removed) << Timeline(from);

        // The records: equal up to the injection's boundary, different after it where both have one.
        {
            const auto a = ByQuantum(cpu::WhiteBox::Of(M("CE1")).Records());
            const auto b = ByQuantum(cpu::WhiteBox::Of(M("CE2")).Records());
            std::size_t shared = 0, memoryDiffers = 0, after = 0, differ = 0;
            bool lastDiffered = false;
            for (const auto& [seq, r] : b) {
                auto it = a.find(seq);
                if (it == a.end()) continue;
                if (seq <= q) {
                    // Equal up to the injection's boundary; the memory but for a boundary at which a
                    // receive DMA one card started was still writing (lockstep_pair_system_test.cpp),
                    // which the next boundary no longer shows.
                    ++shared;
                    EXPECT_EQ(r.retired, it->second.retired) << "quantum " << seq;
                    EXPECT_EQ(r.processor, it->second.processor) << "quantum " << seq;
                    EXPECT_EQ(r.state, it->second.state) << "quantum " << seq;
                    const bool differs = r.memory != it->second.memory;
                    EXPECT_FALSE(differs && lastDiffered) << "the memory differs at quanta " << seq << " and the one before";
                    memoryDiffers += differs;
                    lastDiffered = differs;
                } else {
                    ++after;
                    differ += r.hash != it->second.hash;
                }
            }
            // Such boundaries are rare: one in a hundred, or in fifty with the sweep's slices on the
            // links, which move the receive DMAs against the boundaries.
            EXPECT_LE(memoryDiffers * (c.sweep ? 50 : 100), shared) << memoryDiffers << " of " << shared;
            EXPECT_GT(shared, 10u);
            // A CE that stopped at once (a skipped instruction can leave its quantum held for good)
            // has no record after the injection to differ.
            if (after != 0) {
                EXPECT_GT(differ, 0u) << after << " records after the injection";
            }
        }

        // Both fault handlers keep their compare record.
        ASSERT_TRUE(RunUntil([&] { return CompareRecords("IOP1") > historyBefore[0] && CompareRecords("IOP2") > historyBefore[1]; },
                             10 * sim::kNsPerSec))
            << Timeline(from);
    }
    const char* removed_ = nullptr;
    const char* survivor_ = nullptr;
    std::size_t from_ = 0;
};

TEST_P(Divergence, IsCaughtAndOneCeIsTakenOut) { ASSERT_NO_FATAL_FAILURE(Diverge(GetParam())); }

// And then the survivor goes on alone and the removed CE joins it again: the transaction whose
// compare failed (a workload record, as a rule) reaches both IOPs for the CE that stays, so that
// its workload goes on.
class DivergenceAndRejoin : public Divergence {};

TEST_P(DivergenceAndRejoin, TheOtherCeGoesOnAloneAndTheRemovedOneJoinsAgain) {
    ASSERT_NO_FATAL_FAILURE(Diverge(GetParam()));
    const char* survivor = survivor_;
    const std::size_t from = from_;
    // The survivor's workload reaches both IOPs with no later compare error.
    const std::uint64_t errors[2] = {CompareErrors("IOP1"), CompareErrors("IOP2")};
    const ULONG records = Records(survivor);
    ASSERT_TRUE(RunUntil([&] { return Records(survivor) >= records + 50 || !M(survivor).IsRunning(); }, 30 * sim::kNsPerSec))
        << Timeline(from) << Tail(survivor) << Tail("IOP1");
    ASSERT_TRUE(M(survivor).IsRunning()) << Timeline(from);
    EXPECT_EQ(CompareErrors("IOP1"), errors[0]);
    EXPECT_EQ(CompareErrors("IOP2"), errors[1]);
    EXPECT_EQ(CountSince("IOP1", std::string("take out ") + survivor, from) + CountSince("IOP2", std::string("take out ") + survivor, from), 0u);

    // The removed CE restarts and joins the survivor again.
    const std::size_t rejoinFrom = world_->Timeline().size();
    EXPECT_TRUE(RunUntil([&] { return PairedSince(rejoinFrom); }, 240 * sim::kNsPerSec)) << Timeline(from);
}

// The bounds per kind, in CE1's aligned quanta (a quantum of 1152000 instructions is about 2.3 ms
// of virtual time at the default clock): a flipped bit of the working set goes into the next
// workload record (one every 10 ms or so) and a flipped packet sequence into the next message; a
// skipped instruction shows at once (the quantum's boundary falls elsewhere, or never, and the
// compare times out); an extra tick only once the CE's clock is read or one of its timers falls
// due a tick early (152 quanta here); an untouched byte once the sweep's pass comes to it (a pass
// over the 16 MB of memory is 256 steps of 64 KB, kSweepInterval quanta apart: within two passes).
// A register the workload keeps, flipped while the workload runs, is in the interrupted context of
// every later stop, the idle loop's in its system call included, but in nothing the workload
// writes or sends: the next statistics message's context record carries it, one statistics
// interval (500 ms of agreed time, some 220 quanta) at most.
// Image patching cut off before an image with a time-stamp routine loads has no row: the only such
// image (the workload's) loads at the CE's boot, before the join, and nothing loads one later (the
// bus driver's children get their drivers at the adapter's start, a joining CE starts as its twin's
// snapshot, and a user program is no system image: its time-stamp reads fault into the kernel).
std::string CaseName(const ::testing::TestParamInfo<DivergenceCase>& i) { return i.param.name; }

const DivergenceCase kWorkingSetBit{"WorkingSetBit", "flip=mem:@ws.5", 40, false};
const DivergenceCase kTransportPacketSequence{
    "TransportPacketSequence", "flip=state:VlxCex+" + std::to_string(offsetof(CexState, PacketSequence)) + ".4", 40, false};
const DivergenceCase kSkippedInstruction{"SkippedInstruction", "skip-insn", 40, false};
const DivergenceCase kExtraTick{"ExtraTick", "extra-tick", 250, false};
// The workload's frame pointer: set before it starts and kept through every record (read_tsc saves
// and restores it).
const DivergenceCase kLiveRegister{"LiveRegister", "flip=reg:EBP.2", 250, false, true};
// The sweep's slices stream on while the fault handlers decide: the IOP cards hold both CEs'
// copies behind the discarded pair (the staying CE's go on in order), and the CEs' cards time out
// on the XOFF that the held copies bring, which the fault handlers take as their own doing.
const DivergenceCase kSweptUntouchedByte{"SweptUntouchedByte", "flip=mem:@free.0", 2 * 256 * kSweepInterval, true};

INSTANTIATE_TEST_SUITE_P(Kinds, Divergence,
                         ::testing::Values(kWorkingSetBit, kTransportPacketSequence, kSkippedInstruction, kExtraTick, kLiveRegister,
                                           kSweptUntouchedByte),
                         CaseName);
// On the dual-processor pair: a bit of the workload's working set and a register it keeps. The
// register's statistics interval spans more quanta there: processor 1's work shortens them (the
// utilisation level divides a quantum by up to 4).
INSTANTIATE_TEST_SUITE_P(DualProcessorKinds, Divergence,
                         ::testing::Values(DivergenceCase{"WorkingSetBit", "flip=mem:@ws.5", 40, false, false, true},
                                           DivergenceCase{"LiveRegister", "flip=reg:EBP.2", 1000, false, true, true}),
                         CaseName);
// A skipped instruction can leave the CE halted in a quantum that never ends: its card's loss of
// communication, once the IOPs have disabled their ports to it, resets it.
INSTANTIATE_TEST_SUITE_P(Kinds, DivergenceAndRejoin,
                         ::testing::Values(kWorkingSetBit, kTransportPacketSequence, kSkippedInstruction, kExtraTick, kLiveRegister,
                                           kSweptUntouchedByte),
                         CaseName);

}  // namespace

// A count one off on one CE (counter 0 counting one instruction more or less in its quantum) is
// what the alignment's -1 and -2 paths absorb: nothing is detected, both CEs stay Active, their
// records stay equal.
class CountAnomaly : public LockstepDivergence, public ::testing::WithParamInterface<const char*> {};

TEST_P(CountAnomaly, IsAbsorbed) {
    ASSERT_NO_FATAL_FAILURE(Start(false));
    const std::string what = std::string("count-anomaly=") + GetParam();
    const std::size_t from = world_->Timeline().size();
    ASSERT_NO_FATAL_FAILURE(Inject(what, "CE2"));
    ASSERT_TRUE(RunUntil([&] { return CountSince("CE2", "injected ", from) != 0; }, sim::kNsPerSec)) << Timeline(from);
    std::string injected;
    for (std::size_t i = from; i < world_->Timeline().size(); ++i) {
        if (world_->Timeline()[i].machine == "CE2") injected = world_->Timeline()[i].text;
    }
    ASSERT_EQ(injected.rfind("injected " + what + " at quantum sequence ", 0), 0u) << injected;
    const std::uint32_t q = InjectedAt(injected);
    const ULONG records = Records("CE1");
    ASSERT_TRUE(RunUntil([&] {
        return (cpu::WhiteBox::Of(M("CE1")).LastSequence() >= q + 600 && Records("CE1") >= records + 50) || !M("CE2").IsRunning() ||
               CompareReported("IOP1", from) || CompareReported("IOP2", from);
    }, 60 * sim::kNsPerSec)) << Timeline(from);
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_FALSE(CompareReported(iop, from)) << iop << "\n" << Timeline(from);
        EXPECT_EQ(CompareErrors(iop), 0u) << iop;
        EXPECT_EQ(CountSince(iop, "take out", from), 0u) << iop << "\n" << Timeline(from);
        EXPECT_EQ(CountSince(iop, "STATUS_VLX_SCP_CE_REMOVED", from), 0u) << iop;
    }
    for (const char* ce : {"CE1", "CE2"}) EXPECT_TRUE(M(ce).IsRunning()) << ce;
    EXPECT_EQ(Records("CE1"), Records("CE2"));
    const auto a = ByQuantum(cpu::WhiteBox::Of(M("CE1")).Records());
    const auto b = ByQuantum(cpu::WhiteBox::Of(M("CE2")).Records());
    std::size_t shared = 0, memoryDiffers = 0;
    for (const auto& [seq, r] : b) {
        auto it = a.find(seq);
        if (it == a.end() || seq <= q) continue;
        ++shared;
        EXPECT_EQ(r.retired, it->second.retired) << "quantum " << seq << " (injected at " << q << ")";
        EXPECT_EQ(r.processor, it->second.processor) << "quantum " << seq;
        EXPECT_EQ(r.state, it->second.state) << "quantum " << seq;
        memoryDiffers += r.memory != it->second.memory;
    }
    EXPECT_GE(shared, 550u);
    // The memory but for a boundary at which a receive DMA one card started was still writing
    // (lockstep_pair_system_test.cpp): a few in a run, so counted over a few hundred boundaries.
    EXPECT_LE(memoryDiffers * 100, shared) << memoryDiffers << " of " << shared;
}

INSTANTIATE_TEST_SUITE_P(Deltas, CountAnomaly, ::testing::Values("+1", "-1"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param[0] == '+' ? "Plus" : "Minus") + "One";
                         });

// A CE's copy of a compared message that does not come: each IOP card reports its own compare
// time-out (the CE and that IOP in the fault handler's path, its way in from the CE), and the
// fault handlers decide from what both IOPs found. Missing at both IOPs (the CE's transmitter
// stopped sending it, through the operator's fault insertion 182044 at IOP1 for CE1, the CE
// activated first): CE1's transmitter, and CE1 goes. Missing at one IOP only (IOP1's card drops
// the next data frame it receives, 182040, and the CE that sent it sees its acknowledgement time
// out): the link between that IOP and that CE, not the CE's card or transmitter; the CE goes (the
// IOP is kept while both CEs run), both IOPs stay, and the CE joins again.
namespace {

struct LostCopyCase {
    const char* name;
    std::string request;  // to IOP1's monitor
    bool bothIops;        // the copy is missing at both IOPs
};

class LostCompareCopy : public LockstepDivergence, public ::testing::WithParamInterface<LostCopyCase> {
protected:
    // The DU codes of the first event after `seen` events that named any, and the event's compare
    // time-outs (289) by error path.
    struct Decision {
        std::set<USHORT> dus;
        std::multiset<USHORT> timeoutPaths;
    };
    Decision DecisionOf(const char* iop, std::size_t seen) {
        Decision d;
        const std::vector<vlxtest::FhEvent> events = vlxtest::IopHistory(folder_, iop);
        for (std::size_t i = seen; i < events.size(); ++i) {
            for (const vlxtest::Ed& ed : events[i].eds) {
                if (ed.id == FHERR_CF_TMO) d.timeoutPaths.insert(ed.errorPath);
            }
            const vlxtest::Ed& context = events[i].Context();
            const ULONG n = context.id == FHERR_FAULT_CONTEXT ? context.U32(740) : 0;
            if (n == 0) continue;
            for (ULONG k = 0; k < n; ++k) d.dus.insert(static_cast<USHORT>(context.U32(744 + 4 * k)));
            return d;
        }
        return d;
    }
};

TEST_P(LostCompareCopy, TheFaultHandlersBlameWhatBothIopsFound) {
    const LostCopyCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(false));
    const std::size_t from = world_->Timeline().size();
    const std::size_t seen[2] = {vlxtest::IopHistory(folder_, "IOP1").size(), vlxtest::IopHistory(folder_, "IOP2").size()};
    vlxsim::Action a;
    std::string error;
    ASSERT_TRUE(vlxsim::ParseAction(std::to_string(Now() + sim::kNsPerMs) + "ns", c.request, "IOP1", a, error)) << error;
    a.origin = c.request;
    vlxsim_->Schedule({a});
    ASSERT_TRUE(RunUntil([&] { return CountSince("IOP1", "ZIC SYSERR 7", from) != 0; }, 10 * sim::kNsPerSec)) << Timeline(from);
    const bool ce2 = CountSince("IOP1", "ZIC SYSERR 7 ZIC_COMPARE_TMO on port 2", from) != 0;
    const char* lost = ce2 ? "CE2" : "CE1";
    if (c.bothIops) {
        EXPECT_STREQ(lost, "CE1");
    }

    // Both fault handlers take out the CE whose copy was lost; both IOPs stay.
    ASSERT_TRUE(RunUntil([&] {
        return CountSince("IOP1", std::string("take out ") + lost, from) != 0 && CountSince("IOP2", std::string("take out ") + lost, from) != 0;
    }, 30 * sim::kNsPerSec)) << Timeline(from);
    const USHORT ceBit = ce2 ? 0x04 : 0x02;
    const USHORT blamed = c.bothIops ? (ce2 ? FH_DU_TX_CE2 : FH_DU_TX_CE1) : (ce2 ? FH_DU_CXB_IOP1_CE2 : FH_DU_CXB_IOP1_CE1);
    ASSERT_TRUE(RunUntil([&] { return !DecisionOf("IOP1", seen[0]).dus.empty() && !DecisionOf("IOP2", seen[1]).dus.empty(); },
                         10 * sim::kNsPerSec)) << Timeline(from);
    for (int i = 0; i < 2; ++i) {
        const char* iop = i == 0 ? "IOP1" : "IOP2";
        const Decision d = DecisionOf(iop, seen[i]);
        EXPECT_EQ(d.dus, std::set<USHORT>{blamed}) << iop << "\n" << Timeline(from);
        // Each IOP's own compare time-out names the CE and that IOP; IOP2's card, which had both
        // copies when only IOP1's cable lost one, reports none.
        const USHORT ownPath = static_cast<USHORT>(ceBit | (i == 0 ? 0x10 : 0x20));
        if (i == 0 || c.bothIops) {
            EXPECT_FALSE(d.timeoutPaths.empty()) << iop;
            for (USHORT path : d.timeoutPaths) EXPECT_EQ(path, ownPath) << iop;
        } else {
            EXPECT_TRUE(d.timeoutPaths.empty()) << iop;
            EXPECT_EQ(CountSince(iop, "ZIC SYSERR 7", from), 0u) << Timeline(from);
        }
        EXPECT_EQ(CountSince(iop, "STATUS_VLX_SCP_IOP_REMOVED", from), 0u) << Timeline(from);
        EXPECT_EQ(CountSince(iop, std::string("take out ") + (ce2 ? "CE1" : "CE2"), from), 0u) << Timeline(from);
    }
    for (const char* iop : {"IOP1", "IOP2"}) EXPECT_TRUE(M(iop).IsRunning()) << iop;

    // The CE taken out joins the other again.
    const std::size_t rejoinFrom = world_->Timeline().size();
    EXPECT_TRUE(RunUntil([&] { return PairedSince(rejoinFrom); }, 120 * sim::kNsPerSec)) << Timeline(from);
}

INSTANTIATE_TEST_SUITE_P(Cases, LostCompareCopy,
                         ::testing::Values(LostCopyCase{"AtBothIops", "request=182044,flags=0x200,phy=1,log=25", true},
                                           LostCopyCase{"OnOneCable", "request=182040,flags=0x200,log=24", false}),
                         [](const ::testing::TestParamInfo<LostCopyCase>& i) { return std::string(i.param.name); });

}  // namespace
