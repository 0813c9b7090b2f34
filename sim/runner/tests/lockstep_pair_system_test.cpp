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
#include "sim/runner/system_folder.h"
#include "sim/runner/tests/system_fixture.h"
#include "src/cex/cex_state.h"
#include "sim/workload/workload.h"

namespace {

class LockstepPair : public vlxtest::SystemFixture {
protected:
    using vlxtest::SystemFixture::SystemFixture;

    // The default system with the real CE transport, both CEs in single-processor lockstep.
    static void Make(const std::filesystem::path& folder) {
        std::string error;
        ASSERT_TRUE(vlxsim::MakeDefaultSystem(folder, error, vlxsim::CeTransport::Real)) << error;
        for (const char* ce : {"CE1", "CE2"}) {
            // A later line of the file holds over an earlier one.
            std::ofstream model(folder / ce / "ce-model.txt", std::ios::app);
            model << "Mode=single\nProcessorCount=1\nScriptedTransport=0\nSynchRefuse=0x0,0x0,0x0\n";
            ASSERT_TRUE(model.good());
        }
        for (const char* iop : {"IOP1", "IOP2"}) {
            platform::Registry reg;
            ASSERT_FALSE(reg.LoadFile(folder / iop / "registry.reg").has_value());
            ASSERT_NO_FATAL_FAILURE(SetScp(reg, "Ce1AutoSynch", 1));
            ASSERT_NO_FATAL_FAILURE(SetScp(reg, "Ce2AutoSynch", 1));
            ASSERT_EQ(reg.SaveFile(folder / iop / "registry.reg"), STATUS_SUCCESS);
        }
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
    std::size_t Count(const std::string& machine, const std::string& text) const {
        std::size_t n = 0;
        for (const auto& t : world_->Timeline()) n += t.machine == machine && t.text.find(text) != std::string::npos;
        return n;
    }
    std::string Timeline() const {
        std::string all;
        for (const auto& t : world_->Timeline()) all += t.machine + "  " + t.text + "\n";
        return all;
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
    const CexState* Cex(const char* ce) {
        auto* d = dynamic_cast<VlxCexDriver*>(M(ce).FindDriver("VlxCex"));
        return d != nullptr ? &d->state() : nullptr;
    }
};

// IOP1 boots CE1 into lockstep; the IOPs synchronise CE2 into it: the timeline names the join's
// quantum sequence, both CEs end Active on both IOPs (0x47D40062), and both go on in lockstep:
// from the join on, their white-box records at every aligned boundary both took are equal, and no
// IOP card finds a compare error.
TEST_F(LockstepPair, TheSecondCeJoinsTheFirstBySnapshot) {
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
    EXPECT_EQ(Count("IOP1", "STATUS_VLX_SCP_CE_LEFT_SYNCH") + Count("IOP2", "STATUS_VLX_SCP_CE_LEFT_SYNCH"), 0u) << Timeline();
    RunFor(5 * sim::kNsPerSec);  // the span is the point: the pair goes on
    EXPECT_TRUE(M("CE1").IsRunning()) << Timeline();
    EXPECT_TRUE(M("CE2").IsRunning()) << Timeline();
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_EQ(fabric_->Find(M(iop))->counters().compareErrors, 0u) << iop << "\n" << Timeline();
        // CE2 synchronised into the pair (0x47D40062), and neither CE removed since.
        EXPECT_EQ(CeEvents(iop, "0x47D40062", "2"), 1u) << iop << "\n" << Timeline();
        EXPECT_EQ(CeEvents(iop, "STATUS_VLX_SCP_CE_REMOVED", "1"), 0u) << iop << "\n" << Timeline();
        EXPECT_EQ(CeEvents(iop, "STATUS_VLX_SCP_CE_REMOVED", "2"), 0u) << iop << "\n" << Timeline();
    }
    // Every boundary CE2 recorded since the join, CE1 recorded alike: the same retired count,
    // processor state and drivers' States. Their memory too, but for a boundary at which a
    // receive DMA one card started in the quantum's processing was still writing (each card
    // moves the bytes at its own pace; the guest sees them only once both are delivered).
    const auto& one = cpu::WhiteBox::Of(M("CE1")).Records();
    const auto& two = cpu::WhiteBox::Of(M("CE2")).Records();
    std::size_t compared = 0, memoryDiffers = 0;
    for (const cpu::BoundaryRecord& r : two) {
        const auto it = std::find_if(one.begin(), one.end(), [&](const cpu::BoundaryRecord& o) { return o.sequence == r.sequence; });
        ASSERT_NE(it, one.end()) << "sequence " << r.sequence;
        ASSERT_EQ(it->retired, r.retired) << "sequence " << r.sequence;
        ASSERT_EQ(it->processor, r.processor) << "sequence " << r.sequence;
        ASSERT_EQ(it->state, r.state) << "sequence " << r.sequence;
        memoryDiffers += it->memory != r.memory;
        ++compared;
    }
    EXPECT_LE(memoryDiffers * 100, compared) << memoryDiffers << " of " << compared;
    EXPECT_GE(compared, 1000u);
}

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

}  // namespace
