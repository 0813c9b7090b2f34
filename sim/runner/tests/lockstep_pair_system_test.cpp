// The lockstep pair as vlxsim runs it: both CEs in single-processor lockstep with their own
// operating systems and the real CE transport, the IOPs' automatic synchronisation on. IOP1 boots
// CE1; the IOPs synchronise CE2 into it (Sync-Master and Sync-Slave, the freeze and its release),
// CE1's transport answering the synchronisation and CE2 started as CE1's snapshot at an aligned
// boundary; both CEs end Active on both IOPs and go on in lockstep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/cpu/ce_processor.h"
#include "platform/cpu/white_box.h"
#include "platform/nt/clone.h"
#include "sim/runner/assembled_system.h"
#include "sim/runner/options.h"
#include "sim/runner/system_folder.h"
#include "sim/runner/tests/boundary_records.h"
#include "sim/runner/tests/system_fixture.h"
#include "src/cex/cex_state.h"
#include "sim/workload/workload.h"

namespace {

class LockstepPair : public vlxtest::SystemFixture {
protected:
    using vlxtest::SystemFixture::SystemFixture;

    // The default system as it stands: the real CE transport, both CEs in single-processor
    // lockstep, the IOPs' automatic synchronisation on.
    static void Make(const std::filesystem::path& folder) {
        std::string error;
        ASSERT_TRUE(vlxsim::MakeDefaultSystem(folder, error)) << error;
    }
    // `ce1Model`: further lines of CE1's model.
    void Start(const std::string& ce1Model = "") {
        folder_ = dir() / "sys";
        ASSERT_NO_FATAL_FAILURE(Make(folder_));
        if (!ce1Model.empty()) {
            std::ofstream model(folder_ / "CE1" / "ce-model.txt", std::ios::app);
            model << ce1Model;
            ASSERT_TRUE(model.good());
        }
        ASSERT_NO_FATAL_FAILURE(StartAsVlxsim());
    }
    sim::Machine& M(const char* name) { return *world().FindMachine(name); }
    void Act(const std::string& what, const std::string& target) {
        vlxsim::Action a;
        std::string error;
        ASSERT_TRUE(vlxsim::ParseAction(std::to_string(Now() + sim::kNsPerMs) + "ns", what, target, a, error)) << error;
        vlxsim_->Schedule({a});
    }
    std::string Tail(const char* machine) {
        const auto& lines = M(machine).DebugLines();
        std::string out = std::string("---- ") + machine + "\n";
        for (std::size_t i = lines.size() > 70 ? lines.size() - 70 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
        if (const CexState* c = Cex(machine)) {
            out += "aligned " + std::to_string(c->Ils.Counters.AlignedQuanta) + " stops " + std::to_string(c->Ils.Counters.Stops) +
                   " qi " + std::to_string(c->LockstepQi.Counters.Aligned) + " records " + std::to_string(workload::RedirectorCountsOf(M(machine)).completed) + " synch step " + std::to_string(c->SnapshotSynch.Step) + " runs " + std::to_string(c->SnapshotSynch.Runs) +
                   " refusals " + std::to_string(c->SnapshotSynch.Refusals) + "\n";
        }
        out += "retired " + std::to_string(cpu::GuestInstructionsRetired(M(machine))) + "\n";
        out += std::string("held: ") + (cpu::GuestHeld(M(machine)) ? "yes" : "no") + "\n";
        return out;
    }
    // The IOP's events of `code` for CE `number`.
    std::size_t CeEvents(const char* iop, const char* code, const char* number) const {
        std::size_t n = 0;
        const std::string ce = std::string("\"") + number + "\"";
        for (const auto& t : world_->Timeline()) {
            n += t.machine == iop && t.text.find(code) != std::string::npos && t.text.find(ce) != std::string::npos;
        }
        return n;
    }
    bool Joined() const {
        for (const auto& t : world_->Timeline()) {
            if (t.machine == "CE2" && t.text.find("CE2 joined CE1 in lockstep at quantum sequence") != std::string::npos) return true;
        }
        return false;
    }
    std::size_t CountSince(const std::string& machine, const std::string& text, std::size_t from) const {
        std::size_t n = 0;
        const auto& t = world_->Timeline();
        for (std::size_t i = from; i < t.size(); ++i) n += t[i].machine == machine && t[i].text.find(text) != std::string::npos;
        return n;
    }
    // A pair formed after timeline line `from`: one CE joined the other by snapshot and both IOPs
    // announced it synchronised.
    bool PairedSince(std::size_t from) const {
        std::size_t joined = 0;
        const auto& t = world_->Timeline();
        for (std::size_t i = from; i < t.size(); ++i) joined += t[i].text.find(" in lockstep at quantum sequence ") != std::string::npos;
        return joined != 0 && CountSince("IOP1", "event 0x47D40062", from) != 0 && CountSince("IOP2", "event 0x47D40062", from) != 0;
    }
    std::size_t DebugCount(const char* machine, const std::string& text) {
        std::size_t n = 0;
        for (const std::string& line : M(machine).DebugLines()) n += line.find(text) != std::string::npos;
        return n;
    }
    const CexState* Cex(const char* ce) {
        auto* d = dynamic_cast<VlxCexDriver*>(M(ce).FindDriver("VlxCex"));
        return d != nullptr ? &d->state() : nullptr;
    }
};

// IOP1 boots CE1 into lockstep; the IOPs synchronise CE2 into it: the timeline names the join's
// quantum sequence, both CEs end Active on both IOPs (0x47D40062), both seams' runs end on code 14,
// and both go on in lockstep: the IOP cards compare their streams and find no difference, and from
// the join on their white-box records at every aligned boundary both took are equal. Under seeds:
// where the snapshot falls against the two CEs' cards and the IOPs' freeze differs with each.
class LockstepPairSeeds : public LockstepPair, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    LockstepPairSeeds() : LockstepPair(GetParam()) {}
};

TEST_P(LockstepPairSeeds, TheSecondCeJoinsTheFirstBySnapshot) {
    ASSERT_NO_FATAL_FAILURE(Start());
    for (const char* ce : {"CE1", "CE2"}) cpu::WhiteBox::Of(M(ce)).KeepRecords(true);
    ASSERT_TRUE(RunUntil([&] { 
        return Joined() || Count("CE2", "not started from") != 0; }, 120 * sim::kNsPerSec))
        << Timeline() << "at " << Now() << "\n" << Tail("CE1") << Tail("CE2");
    ASSERT_TRUE(Joined()) << Tail("CE1") << Tail("CE2");
    ASSERT_TRUE(RunUntil([&] {
        return Count("IOP1", "STATUS_VLX_SCP_CE_SYNCHED_BY_PEER") + Count("IOP2", "STATUS_VLX_SCP_CE_SYNCHED_BY_PEER") != 0 ||
               Count("IOP1", "STATUS_VLX_SCP_CE_LEFT_SYNCH") + Count("IOP2", "STATUS_VLX_SCP_CE_LEFT_SYNCH") != 0;
    }, 30 * sim::kNsPerSec))
        << Timeline();
    EXPECT_EQ(Count("IOP1", "STATUS_VLX_SCP_CE_LEFT_SYNCH") + Count("IOP2", "STATUS_VLX_SCP_CE_LEFT_SYNCH"), 0u) << Timeline() << Tail("CE1") << Tail("CE2");
    // Each CE's seam run ended with the code 14 delivered to both.
    ASSERT_TRUE(RunUntil([&] {
        const CexState* c1 = M("CE1").IsRunning() ? Cex("CE1") : nullptr;
        const CexState* c2 = M("CE2").IsRunning() ? Cex("CE2") : nullptr;
        return c1 == nullptr || c2 == nullptr || (c1->SnapshotSynch.Completions == 1 && c2->SnapshotSynch.Completions == 1);
    }, 30 * sim::kNsPerSec)) << Tail("CE1") << Tail("CE2");
    std::uint64_t comparedBefore[2] = {};
    for (int i = 0; i < 2; ++i) comparedBefore[i] = fabric_->Find(M(i == 0 ? "IOP1" : "IOP2"))->counters().compared;
    const ULONG records = workload::RedirectorCountsOf(M("CE1")).completed;
    RunFor(5 * sim::kNsPerSec);  // the span is the point: the pair goes on
    ASSERT_TRUE(M("CE1").IsRunning()) << Timeline();
    ASSERT_TRUE(M("CE2").IsRunning()) << Timeline();
    for (const char* ce : {"CE1", "CE2"}) {
        EXPECT_EQ(Cex(ce)->SnapshotSynch.Step, CEX_SNAPSYNCH_IDLE) << ce;
        EXPECT_EQ(fabric_->Find(M(ce))->counters().dmaErrors, 0u) << ce;
    }
    EXPECT_GE(workload::RedirectorCountsOf(M("CE1")).completed, records + 100) << Timeline();
    EXPECT_EQ(workload::RedirectorCountsOf(M("CE2")).completed, workload::RedirectorCountsOf(M("CE1")).completed);
    for (int i = 0; i < 2; ++i) {
        const char* iop = i == 0 ? "IOP1" : "IOP2";
        // The two CEs' streams are compared, and agree.
        EXPECT_GT(fabric_->Find(M(iop))->counters().compared, comparedBefore[i]) << iop;
        EXPECT_EQ(fabric_->Find(M(iop))->counters().compareErrors, 0u) << iop << "\n" << Timeline();
        EXPECT_EQ(fabric_->Find(M(iop))->counters().compareTimeouts, 0u) << iop;
        // CE2 synchronised into the pair (0x47D40062), and neither CE removed since.
        EXPECT_EQ(CeEvents(iop, "0x47D40062", "2"), 1u) << iop << "\n" << Timeline();
        EXPECT_EQ(CeEvents(iop, "STATUS_VLX_SCP_CE_REMOVED", "1"), 0u) << iop << "\n" << Timeline();
        EXPECT_EQ(CeEvents(iop, "STATUS_VLX_SCP_CE_REMOVED", "2"), 0u) << iop << "\n" << Timeline();
    }
    // Every boundary CE2 recorded since the join, CE1 recorded alike: the same retired count,
    // processor state and drivers' States. Their memory too, but for a boundary at which a
    // receive DMA one card started in the quantum's processing was still writing (each card
    // moves the bytes at its own pace; the guest sees them only once both are delivered).
    const vlxtest::RecordsCompared boundaries =
        vlxtest::CompareBoundaryRecords(cpu::WhiteBox::Of(M("CE1")).Records(), cpu::WhiteBox::Of(M("CE2")).Records());
    ASSERT_EQ(boundaries.mismatch, "");
    const std::size_t compared = boundaries.compared, memoryDiffers = boundaries.memoryDiffers;
    EXPECT_LE(memoryDiffers * 100, compared) << memoryDiffers << " of " << compared;
    EXPECT_GE(compared, 1000u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, LockstepPairSeeds, ::testing::Values(1u, 2u, 3u),
                         [](const ::testing::TestParamInfo<std::uint64_t>& i) { return "Seed" + std::to_string(i.param); });

// A join that cannot start CE2 (CE1's memory is not the size of CE2's, so CE1's snapshot does not
// go into CE2) leaves CE1 as it was: CE1's transport answers the synchronisation (50, then 51, 16 and
// 12), its sends wait in the frozen cards meanwhile, the IOPs give CE2 up and cancel, CE1 answers
// the cancel and goes on alone in lockstep, Active on both IOPs, its workload's records reaching
// both, with no compare error.
TEST_F(LockstepPair, AJoinThatCannotStartTheSecondCeLeavesTheFirstRunning) {
    ASSERT_NO_FATAL_FAILURE(Start("MemorySizeKb=16384\n"));
    auto cancels = [&] {
        const CexState* c = M("CE1").IsRunning() ? Cex("CE1") : nullptr;
        return c != nullptr ? c->SnapshotSynch.Cancels : 0u;
    };
    ASSERT_TRUE(RunUntil([&] { return cancels() >= 1 || !M("CE1").IsRunning(); }, 120 * sim::kNsPerSec)) << Timeline();
    ASSERT_TRUE(M("CE1").IsRunning()) << Timeline();
    const CexState* c = Cex("CE1");
    ASSERT_NE(c, nullptr);
    EXPECT_GE(c->SnapshotSynch.Runs, 1u);
    EXPECT_EQ(c->SnapshotSynch.Step, CEX_SNAPSYNCH_IDLE);
    const ULONG before = workload::RedirectorCountsOf(M("CE1")).completed;
    RunFor(10 * sim::kNsPerSec);  // the span is the point: CE1 goes on alone
    EXPECT_TRUE(M("CE1").IsRunning()) << Timeline();
    EXPECT_GE(workload::RedirectorCountsOf(M("CE1")).completed, before + 100) << Timeline();
    EXPECT_EQ(Count("CE1", "restarted"), 0u) << Timeline();
    EXPECT_GE(Count("CE2", "not started from CE1's snapshot: the CE's memory size differs"), 1u) << Timeline();
    EXPECT_GE(Count("IOP1", "STATUS_VLX_SCP_CE_LEFT_SYNCH") + Count("IOP2", "STATUS_VLX_SCP_CE_LEFT_SYNCH"), 1u) << "CE2 given up";
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_EQ(Count(iop, "take out CE1"), 0u) << iop << "\n" << Timeline();
        EXPECT_EQ(fabric_->Find(M(iop))->counters().compareErrors, 0u) << iop;
    }
}

// The joining CE crashes while CE1's guest stands held at the snapshot for it: nothing will start
// from that snapshot, so CE1's guest goes on at once (not when the hold's bound passes), CE1 answers
// the IOPs' cancel of the run, and both IOPs take out CE2 alone and keep CE1 Active: no fault
// handler blames CE1 or its links for a silence it never had.
TEST_F(LockstepPair, AJoiningCeThatStopsWhileItsTwinHoldsReleasesTheTwin) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(RunUntil([&] { return Count("CE2", "ZIC firmware: bound to IOP1") != 0; }, 120 * sim::kNsPerSec)) << Timeline();
    // The hold lasts until CE2's firmware next looks for the snapshot, a fraction of a millisecond.
    const sim::TimeNs lookFor = Now() + sim::kNsPerSec;
    while (!cpu::GuestHeld(M("CE1")) && !Joined() && Now() < lookFor) RunFor(10 * sim::kNsPerUs);
    ASSERT_TRUE(cpu::GuestHeld(M("CE1"))) << Timeline();
    vlxsim::Action crash;
    std::string error;
    ASSERT_TRUE(vlxsim::ParseAction(std::to_string(Now() + 1000) + "ns", "crash", "CE2", crash, error)) << error;
    vlxsim_->Schedule({crash});
    ASSERT_TRUE(RunUntil([&] { return !cpu::GuestHeld(M("CE1")); }, 5 * sim::kNsPerMs)) << Timeline();
    EXPECT_FALSE(Joined()) << Timeline();
    EXPECT_EQ(Count("CE1", "the snapshot for the joining CE is dropped: CE2 stopped"), 1u) << Timeline();
    auto cancels = [&] {
        const CexState* c = M("CE1").IsRunning() ? Cex("CE1") : nullptr;
        return c != nullptr ? c->SnapshotSynch.Cancels : 0u;
    };
    ASSERT_TRUE(RunUntil([&] { return cancels() >= 1 || !M("CE1").IsRunning(); }, 20 * sim::kNsPerSec)) << Timeline();
    RunFor(10 * sim::kNsPerSec);  // the span is the point: past the IOPs' wait for CE1's answer
    ASSERT_TRUE(M("CE1").IsRunning()) << Timeline();
    EXPECT_EQ(Cex("CE1")->SnapshotSynch.Step, CEX_SNAPSYNCH_IDLE);
    EXPECT_EQ(Count("CE1", "restarted"), 0u) << Timeline();
    EXPECT_EQ(Count("CE1", "no joining CE started from the snapshot"), 0u) << Timeline();
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_TRUE(M(iop).IsRunning()) << iop;
        EXPECT_GE(CeEvents(iop, "STATUS_VLX_SCP_CE_REMOVED", "2"), 1u) << iop << "\n" << Timeline();
        EXPECT_EQ(CeEvents(iop, "STATUS_VLX_SCP_CE_REMOVED", "1"), 0u) << iop << "\n" << Timeline();
        EXPECT_EQ(Count(iop, "STATUS_VLX_SCP_IOP_REMOVED"), 0u) << iop << "\n" << Timeline();
    }
}

// The orderly shutdowns with the pair: of the CE operating system (181030), and of the whole
// system with the IOPs restarting (181029) or powering off (181040). Each CE's HAL relays its
// HAL_RESET through slot 2 before it restarts (the model sends none), both CEs leave, both IOPs
// end the CE operating system (0x87D40019; 181030 also completes with 0x47D4006D), with no
// bug-check stop anywhere; after 181030 or 181029 the restarted CEs form a pair again.

struct PairShutdownCase {
    const char* request;
    const char* iopLine;  // what each IOP's timeline says at its end; null: the IOPs stay up
    bool pairsAgain;
};

class LockstepPairShutdown : public LockstepPair, public ::testing::WithParamInterface<PairShutdownCase> {};

TEST_P(LockstepPairShutdown, Finishes) {
    const PairShutdownCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(RunUntil([&] { return PairedSince(0) || Count("CE2", "not started from") != 0; }, 150 * sim::kNsPerSec))
        << Timeline();
    ASSERT_TRUE(PairedSince(0)) << Timeline();
    RunFor(sim::kNsPerSec);  // the span is the point: the pair runs a while before the request
    const std::size_t from = world_->Timeline().size();
    std::size_t relayedBefore[2] = {DebugCount("CE1", "HalVlx: HAL_RESET routine=2 relayed"),
                                    DebugCount("CE2", "HalVlx: HAL_RESET routine=2 relayed")};
    ASSERT_NO_FATAL_FAILURE(Act(std::string("request=") + c.request + ",flags=0", "IOP1"));
    ASSERT_TRUE(RunUntil([&] {
        return CountSince("IOP1", "event 0x87D40019", from) != 0 && CountSince("IOP2", "event 0x87D40019", from) != 0;
    }, 60 * sim::kNsPerSec)) << "the CE operating system did not end on both IOPs\n" << Timeline() << Tail("CE1") << Tail("CE2");
    if (std::string(c.request) == "181030") {
        EXPECT_TRUE(RunUntil([&] { return CountSince("IOP1", "event 0x47D4006D", from) + CountSince("IOP2", "event 0x47D4006D", from) != 0; },
                             30 * sim::kNsPerSec)) << Timeline();
    }
    if (c.iopLine != nullptr) {
        EXPECT_TRUE(RunUntil([&] { return CountSince("IOP1", c.iopLine, from) != 0 && CountSince("IOP2", c.iopLine, from) != 0; },
                             30 * sim::kNsPerSec)) << Timeline();
    }
    for (int i = 0; i < 2; ++i) {
        const char* ce = i == 0 ? "CE1" : "CE2";
        EXPECT_EQ(DebugCount(ce, "HalVlx: HAL_RESET routine=2 relayed"), relayedBefore[i] + 1) << ce;
        EXPECT_EQ(DebugCount(ce, "tx HalReset"), 0u) << ce;
    }
    for (const char* iop : {"IOP1", "IOP2"}) EXPECT_EQ(CountSince(iop, "event 0x87D40079", from), 0u) << iop;
    for (const char* m : {"IOP1", "IOP2", "CE1", "CE2"}) EXPECT_FALSE(M(m).LastBugCheck().has_value()) << m;
    EXPECT_EQ(Count("CE1", "nondeterministic entry") + Count("CE2", "nondeterministic entry"), 0u);
    if (c.pairsAgain) {
        EXPECT_TRUE(RunUntil([&] { return PairedSince(from); }, 180 * sim::kNsPerSec)) << Timeline();
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, LockstepPairShutdown,
                         ::testing::Values(PairShutdownCase{"181030", nullptr, true},
                                           PairShutdownCase{"181029", "restarted by its system-management service", true},
                                           PairShutdownCase{"181040", "powered off by its system-management service", false}),
                         [](const ::testing::TestParamInfo<PairShutdownCase>& i) { return std::string("Request") + i.param.request; });

}  // namespace
