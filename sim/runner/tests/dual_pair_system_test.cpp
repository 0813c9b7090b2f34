// The dual-processor lockstep pair as vlxsim runs it, seen from inside: both CEs in dual-processor
// lockstep (processor 1 of each serving its card, its work ending at instants of each CE's own),
// their own operating systems and the real CE transport, the IOPs synchronising CE2 into CE1; and
// the same with the memory sweep on. From the join on, for 100 virtual seconds and under several
// seeds: no compare error at the IOPs, the two CEs' white-box records equal at every aligned
// boundary both took (processor 0's state and instruction count, the drivers' States and the
// memory, what processor 1 holds between boundaries left out), and every client callback of the
// transport made at the same quantum on both CEs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/cpu/white_box.h"
#include "platform/registry/registry.h"
#include "sim/runner/assembled_system.h"
#include "sim/runner/system_folder.h"
#include "sim/runner/tests/system_fixture.h"
#include "sim/workload/workload.h"
#include "src/cex/cex_state.h"

namespace {

constexpr ULONG kSweepInterval = 2;  // quanta between the memory sweep's steps

struct DualPairCase {
    std::uint64_t seed;
    bool sweep;  // the memory sweep on, a step every kSweepInterval quanta
    // What the pair still gets wrong in this case: the case runs and is reported as skipped with
    // this text when it fails, and fails once it passes, so that the mark is taken off.
    const char* open = nullptr;
};

class DualPair : public vlxtest::SystemFixture, public ::testing::WithParamInterface<DualPairCase> {
protected:
    DualPair() : vlxtest::SystemFixture(GetParam().seed) {}

    sim::Machine& M(const char* name) { return *world().FindMachine(name); }
    const CexState* Cex(const char* ce) {
        auto* d = dynamic_cast<VlxCexDriver*>(M(ce).FindDriver("VlxCex"));
        return d != nullptr ? &d->state() : nullptr;
    }
    bool Paired() const {
        return Count("CE2", "CE2 joined CE1 in lockstep at quantum sequence") != 0 && Count("IOP1", "event 0x47D40062") != 0 &&
               Count("IOP2", "event 0x47D40062") != 0;
    }
    void Start(bool sweep) {
        folder_ = dir() / "sys";
        std::string error;
        ASSERT_TRUE(vlxsim::MakeDefaultSystem(folder_, error, vlxsim::CeTransport::Real)) << error;
        for (const char* ce : {"CE1", "CE2"}) {
            std::ofstream model(folder_ / ce / "ce-model.txt", std::ios::app);  // a later line holds
            model << "Mode=dual\nProcessorCount=2\nScriptedTransport=0\nSynchRefuse=0x0,0x0,0x0\n";
            ASSERT_TRUE(model.good());
            if (!sweep) continue;
            platform::Registry reg;
            ASSERT_FALSE(reg.LoadFile(folder_ / ce / "registry.reg").has_value());
            const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\VlxCex\\Parameters";
            ASSERT_EQ(reg.SetDword(key, "MemorySweepState", 2), STATUS_SUCCESS);
            ASSERT_EQ(reg.SetDword(key, "MemorySweepInterval", kSweepInterval), STATUS_SUCCESS);
            ASSERT_EQ(reg.SaveFile(folder_ / ce / "registry.reg"), STATUS_SUCCESS);
        }
        ASSERT_NO_FATAL_FAILURE(StartAsVlxsim());
        for (int i = 0; i < 2; ++i) {
            sim::Machine* ce = &M(i == 0 ? "CE1" : "CE2");
            cpu::WhiteBox& box = cpu::WhiteBox::Of(*ce);
            box.KeepRecords(true);
            box.ObserveRecords([this, i, ce](const cpu::BoundaryRecord& r, cpu::SimCpu&) { KeepState(i, *ce, r); });
        }
    }
    // The transport's State at each CE's latest boundaries, to say where two records' States differ.
    struct KeptState {
        std::uint32_t sequence;
        std::uint64_t hash;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<KeptState> kept_[2];
    std::map<std::uint32_t, std::string> stateDifference_;  // the first few found
    void KeepState(int i, sim::Machine& ce, const cpu::BoundaryRecord& r) {
        auto* d = dynamic_cast<VlxCexDriver*>(ce.FindDriver("VlxCex"));
        if (d == nullptr) return;
        const auto bytes = d->StateBytes();
        if (kept_[i].size() == 64) kept_[i].erase(kept_[i].begin());
        kept_[i].push_back({r.sequence, r.state, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
        for (const KeptState& other : kept_[1 - i]) {
            if (other.sequence != r.sequence || other.hash == r.state || stateDifference_.size() >= 4) continue;
            std::string text;
            for (std::size_t o = 0; o + 8 <= other.bytes.size(); o += 8) {
                bool counting = false;
                for (const platform::StateField& f : d->CountingFields()) counting = counting || (o + 8 > f.offset && o < f.offset + f.bytes);
                std::uint64_t a = 0, b = 0;
                std::memcpy(&a, &other.bytes[o], 8);
                std::memcpy(&b, &kept_[i].back().bytes[o], 8);
                const auto host = [](std::uint64_t w) { return (w >> 40) != 0 && (w >> 47) == 0; };
                if (!counting && a != b && !host(a) && !host(b)) text += " +" + std::to_string(o);
            }
            stateDifference_[r.sequence] = " (the transport's State at offsets" + text + ")";
        }
    }
    std::string StateDifference(std::uint32_t sequence) {
        const auto it = stateDifference_.find(sequence);
        return it != stateDifference_.end() ? it->second : " (another driver's State)";
    }

    // The pair formed and run for 100 virtual seconds: what goes wrong first, or nothing.
    std::string Problem(bool sweep) {
        if (!RunUntil([&] { return Paired() || Count("CE2", "not started from") != 0; }, 150 * sim::kNsPerSec)) {
            return "the pair did not form\n" + Timeline();
        }
        const ULONG records = workload::RedirectorCountsOf(M("CE1")).completed;
        const ULONG slices = Cex("CE1")->Sweep.Slices;
        RunFor(100 * sim::kNsPerSec);  // the span is the point: the pair goes on
        for (const char* m : {"CE1", "CE2"}) {
            if (!M(m).IsRunning()) return std::string(m) + " stopped\n" + Timeline();
        }
        for (const char* iop : {"IOP1", "IOP2"}) {
            const auto& counters = fabric_->Find(M(iop))->counters();
            if (counters.compareErrors + counters.compareTimeouts != 0 || Count(iop, "ZIC SYSERR") != 0 ||
                Count(iop, "STATUS_VLX_SCP_CE_REMOVED") != 0) {
                return std::string(iop) + ": " + std::to_string(counters.compareErrors) + " compare errors, " +
                       std::to_string(counters.compareTimeouts) + " compare time-outs\n" + Timeline();
            }
        }
        // The workload went on through the pair, and the sweep sent its slices from both CEs.
        const ULONG done[2] = {workload::RedirectorCountsOf(M("CE1")).completed, workload::RedirectorCountsOf(M("CE2")).completed};
        if (done[0] < records + 1000 || done[1] != done[0]) {
            return "workload records " + std::to_string(records) + " then " + std::to_string(done[0]) + " and " + std::to_string(done[1]);
        }
        if (sweep && (Cex("CE1")->Sweep.Slices < slices + 1000 || Cex("CE2")->Sweep.Slices != Cex("CE1")->Sweep.Slices)) {
            return "sweep slices " + std::to_string(Cex("CE1")->Sweep.Slices) + " and " + std::to_string(Cex("CE2")->Sweep.Slices);
        }
        // Every boundary CE2 recorded (it records from its start, at the join), CE1 recorded alike.
        const auto& one = cpu::WhiteBox::Of(M("CE1")).Records();
        const auto& two = cpu::WhiteBox::Of(M("CE2")).Records();
        if (two.size() < 10000) return "CE2 recorded " + std::to_string(two.size()) + " boundaries";
        std::map<std::uint32_t, const cpu::BoundaryRecord*> bySequence;
        for (const cpu::BoundaryRecord& r : one) bySequence[r.sequence] = &r;
        for (const cpu::BoundaryRecord& r : two) {
            const auto it = bySequence.find(r.sequence);
            const std::string at = "the record of quantum sequence " + std::to_string(r.sequence);
            if (it == bySequence.end()) return at + ": CE1 has none";
            const cpu::BoundaryRecord& o = *it->second;
            if (o.retired != r.retired) return at + ": the instruction counts differ";
            if (o.processor != r.processor) return at + ": processor 0's states differ";
            if (o.state != r.state) return at + ": the drivers' States differ" + StateDifference(r.sequence);
            if (o.memory != r.memory) return at + ": the memories differ";
        }
        // Every callback CE2 made from its first recorded boundary on, CE1 made at the same
        // quantum, in the same order, and CE1 made no other there; the latest quanta, which one CE
        // may not have finished when the run stopped, are left out.
        const std::uint32_t from = two.front().sequence;
        const std::uint32_t upTo = std::min(cpu::WhiteBox::Of(M("CE1")).LastSequence(), cpu::WhiteBox::Of(M("CE2")).LastSequence());
        std::vector<cpu::WhiteBox::Callback> calls[2];
        for (int i = 0; i < 2; ++i) {
            const auto& all = cpu::WhiteBox::Of(M(i == 0 ? "CE1" : "CE2")).Callbacks();
            std::copy_if(all.begin(), all.end(), std::back_inserter(calls[i]),
                         [&](const auto& c) { return c.sequence >= from && c.sequence < upTo; });
        }
        if (calls[1].size() < 1000) return "CE2 made " + std::to_string(calls[1].size()) + " callbacks";
        for (std::size_t i = 0; i < std::max(calls[0].size(), calls[1].size()); ++i) {
            if (i >= calls[0].size() || i >= calls[1].size() || !(calls[0][i] == calls[1][i])) {
                const auto text = [&](int ce) {
                    if (i >= calls[ce].size()) return std::string("none");
                    const auto& c = calls[ce][i];
                    return "client " + std::to_string(c.client) + (c.send ? " send" : " receive") + " at quantum sequence " +
                           std::to_string(c.sequence);
                };
                return "callback " + std::to_string(i) + ": CE1's " + text(0) + ", CE2's " + text(1);
            }
        }
        return {};
    }
};

TEST_P(DualPair, RunsAHundredSecondsWithEqualRecordsAndCallbacksAtOneQuantum) {
    const DualPairCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(c.sweep));
    const std::string problem = Problem(c.sweep);
    if (c.open == nullptr) {
        EXPECT_EQ(problem, "");
    } else if (problem.empty()) {
        ADD_FAILURE() << "passes now: take its open mark (\"" << c.open << "\") off";
    } else {
        GTEST_SKIP() << "open: " << c.open << "\n" << problem.substr(0, 4000);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DualPair,
    ::testing::Values(DualPairCase{1, false}, DualPairCase{2, false}, DualPairCase{3, false},
                      DualPairCase{1, true}),
    [](const ::testing::TestParamInfo<DualPairCase>& i) {
        return "Seed" + std::to_string(i.param.seed) + (i.param.sweep ? "WithSweep" : "");
    });

}  // namespace
