// The CE resynchronisation as the default system shows it: the whole join through the memory copy
// and the knothole, under seeds, with the sweep on, with stale bytes the copy does not reach, and
// its faults (the joining CE never started, powered off during the copy); and its refusal: a CE
// whose video redirector has not started refuses every synchronisation with status word 0 bit 7,
// which the IOPs record with the hard refusal's reason event for bit 7 (0xC7D400DA), and CE2 stays
// out; with SynchOverride in both CEs' transport parameters the same system forms its pair. The
// default CEs load the stand-in video redirector, whose start is a line of each CE's debug log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/cpu/ce_processor.h"
#include "platform/cpu/white_box.h"
#include "platform/registry/registry.h"
#include "sim/runner/assembled_system.h"
#include "sim/runner/system_folder.h"
#include "sim/runner/tests/boundary_records.h"
#include "sim/runner/tests/system_fixture.h"
#include "sim/videoseam/video_redirector_seam.h"
#include "sim/workload/workload.h"
#include "src/cex/cex_state.h"

namespace {

constexpr const char* kCeServices = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services";

class ResyncRefusal : public vlxtest::SystemFixture {
protected:
    using vlxtest::SystemFixture::SystemFixture;
    // The default system, each CE's registry changed by `edit` first.
    void Start(const std::function<void(platform::Registry&)>& edit) {
        folder_ = dir() / "sys";
        const std::filesystem::path& folder = folder_;
        std::string error;
        ASSERT_TRUE(vlxsim::MakeDefaultSystem(folder, error)) << error;
        for (const char* ce : {"CE1", "CE2"}) {
            const std::filesystem::path file = folder / ce / "registry.reg";
            platform::Registry reg;
            ASSERT_FALSE(reg.LoadFile(file).has_value()) << file;
            edit(reg);
            ASSERT_GE(reg.SaveFile(file), 0) << file;
        }
        ASSERT_NO_FATAL_FAILURE(StartAsVlxsim());
    }
    // The stand-in's service disabled (Start 4): the CE's operating system does not load it.
    static void WithoutVideoRedirector(platform::Registry& reg) {
        const std::string key = std::string(kCeServices) + "\\" + videoseam::kServiceName;
        ASSERT_TRUE(reg.KeyExists(key)) << key;
        ASSERT_GE(reg.SetDword(key, "Start", 4), 0) << key;
    }
    sim::Machine& M(const char* name) { return *world().FindMachine(name); }
    // The default system, run until CE1's copy for CE2 has sent 20 chunks and is still going.
    void StartUntilTheCopyIsUnderWay() {
        ASSERT_NO_FATAL_FAILURE(Start([](platform::Registry&) {}));
        ASSERT_TRUE(RunUntil([&] { return Cex("CE1") != nullptr; }, 30 * sim::kNsPerSec)) << Timeline();
        auto copying = [&] {
            const CexState* c = M("CE1").IsRunning() ? Cex("CE1") : nullptr;
            return c == nullptr || c->Copy.Chunks >= 20;
        };
        ASSERT_TRUE(RunUntil(copying, 180 * sim::kNsPerSec)) << Timeline();
        ASSERT_TRUE(M("CE1").IsRunning()) << Timeline();
        ASSERT_EQ(Cex("CE1")->Resync.HandlerRuns[7], 0u) << "the copy is under way";
    }
    bool Joined() const {
        for (const auto& t : world_->Timeline()) {
            if (t.machine == "CE2" && t.text.find("CE2 joined CE1 in lockstep") != std::string::npos) return true;
        }
        return false;
    }
    bool DebugHas(const char* machine, const std::string& text) {
        for (const std::string& line : M(machine).DebugLines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // The run's counters and the end of the CE's debug log.
    std::string Run(const char* ce) {
        std::string out = std::string("---- ") + ce + "\n";
        for (const char* iop : {"IOP1", "IOP2"}) {
            const auto& k = fabric_->Find(M(iop))->counters();
            out += std::string(iop) + " relayed " + std::to_string(k.relayed) + " chunks dropped " + std::to_string(k.chunksDropped) + " bad " + std::to_string(k.framesBad) + "\n";
        }
        if (const auto* card = fabric_->Find(M(ce))) {
            out += "card meta twin " + std::to_string(card->counters().metaTwin) + " alone " + std::to_string(card->counters().metaAlone) + "\n";
        }
        if (M(ce).IsRunning() && Cex(ce) != nullptr) {
            const CexCopyEngine& cp = Cex(ce)->Copy;
            out += "copied " + std::to_string(cp.CopiedBytes) + " chunks " + std::to_string(cp.Chunks) + " empty " + std::to_string(cp.EmptyChunks) + "\n";
            out += "aligned " + std::to_string(Cex(ce)->LockstepQi.Counters.Aligned) + " sequence " + std::to_string(Cex(ce)->QiSequence) +
                   " workload " + std::to_string(workload::RedirectorCountsOf(M(ce)).completed) + " white-box records " +
                   std::to_string(cpu::WhiteBox::Of(M(ce)).Records().size()) + "\n";
            if (cpu::CeProcessor* p = cpu::CeProcessor::Find(M(ce))) {
                const cpu::CpuState& st = p->cpu().State();
                char text[160];
                std::snprintf(text, sizeof text, "eip 0x%08X eflags 0x%08X halted %d stopped %d retired %llu qi state %u\n", st.eip, st.eflags, st.halted ? 1 : 0,
                              static_cast<int>(p->cpu().Stopped()), static_cast<unsigned long long>(p->cpu().Retired()), Cex(ce)->LockstepQi.State);
                out += text;
                std::snprintf(text, sizeof text, "irql %u nesting %d task 0x%08X gate 0x%08X processed %u knothole quanta %u p0 time %llu\n", M(ce).processor(0).irql,
                              M(ce).processor(0).nesting, Cex(ce)->LockstepQi.TaskEntry, Cex(ce)->LockstepQi.KnotholeResumeTask,
                              Cex(ce)->LockstepQi.Counters.Processed, Cex(ce)->LockstepQi.KnotholeQuanta, static_cast<unsigned long long>(M(ce).processor(0).time));
                out += text;
            }
        }
        const auto& lines = M(ce).DebugLines();
        for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
        if (const CexState* c = M(ce).IsRunning() ? Cex(ce) : nullptr) {
            const CexResyncState& y = c->Resync;
            out += "requests " + std::to_string(y.Requests) + " refusals " + std::to_string(y.Refusals) + " runs " + std::to_string(y.Runs) +
                   " state " + std::to_string(y.State) + " restarts " + std::to_string(y.Restarts) + " aborts " + std::to_string(y.Aborts) +
                   " waited " + std::to_string(y.WaitedSeconds) + "\n";
        }
        return out;
    }
    const CexState* Cex(const char* ce) {
        auto* d = dynamic_cast<VlxCexDriver*>(M(ce).FindDriver("VlxCex"));
        return d != nullptr ? &d->state() : nullptr;
    }
};

TEST_F(ResyncRefusal, WithoutTheVideoRedirectorEverySynchronisationIsRefusedWithBit7) {
    ASSERT_NO_FATAL_FAILURE(Start(&WithoutVideoRedirector));
    ASSERT_TRUE(RunUntil([&] { return Count("IOP1", "0xC7D400DA") + Count("IOP2", "0xC7D400DA") != 0 || Joined(); },
                         120 * sim::kNsPerSec))
        << Timeline();
    EXPECT_FALSE(Joined()) << Timeline();
    for (const char* iop : {"IOP1", "IOP2"}) EXPECT_GE(Count(iop, "0xC7D400DA"), 1u) << iop << "\n" << Timeline();
    RunFor(30 * sim::kNsPerSec);  // the span is the point: CE2 stays out
    EXPECT_FALSE(Joined()) << Timeline();
    const CexState* c = Cex("CE1");
    ASSERT_NE(c, nullptr);
    EXPECT_GE(c->Resync.Refusals, 1u);
    EXPECT_EQ(c->Resync.Runs, 0u);
    EXPECT_EQ(c->Resync.Words[0] & 0x80u, 0x80u) << "word 0 bit 7";
    EXPECT_EQ(c->VideoRedirectionStarted, 0u);
    EXPECT_FALSE(DebugHas("CE1", "video redirection started"));
    EXPECT_TRUE(M("CE1").IsRunning());
}

TEST_F(ResyncRefusal, WithSynchOverrideThePairFormsWithoutTheVideoRedirector) {
    ASSERT_NO_FATAL_FAILURE(Start([](platform::Registry& reg) {
        ASSERT_NO_FATAL_FAILURE(WithoutVideoRedirector(reg));
        reg.SetDword(std::string(kCeServices) + "\\VlxCex\\Parameters", "SynchOverride", 1);
    }));
    ASSERT_TRUE(RunUntil([&] { return Joined() || Count("CE2", "not started at") != 0; }, 240 * sim::kNsPerSec)) << Timeline();
    EXPECT_TRUE(Joined()) << Timeline();
    ASSERT_TRUE(RunUntil([&] { return Count("IOP1", "0x47D40062") != 0 && Count("IOP2", "0x47D40062") != 0; }, 30 * sim::kNsPerSec))
        << Timeline();
    EXPECT_EQ(Count("IOP1", "0xC7D400DA") + Count("IOP2", "0xC7D400DA"), 0u) << Timeline();
}

// The default CEs load the stand-in above the transport's video child: its start is reported.
TEST_F(ResyncRefusal, TheDefaultCesStartTheirVideoRedirector) {
    ASSERT_NO_FATAL_FAILURE(Start([](platform::Registry&) {}));
    ASSERT_TRUE(RunUntil([&] { return Cex("CE1") != nullptr && Cex("CE1")->VideoRedirectionStarted != 0; }, 60 * sim::kNsPerSec))
        << Timeline();
    EXPECT_TRUE(DebugHas("CE1", "video redirection started"));
    EXPECT_TRUE(DebugHas("CE1", std::string("started with ") + videoseam::kServiceName));
}

// The running CE's side of the resynchronisation in the default system: CE1 answers code 8 with
// 50, sends its restart entry after the copy, takes the knothole at code 11 in its lockstep quantum
// and sends 13; CE2, which its model does not start at the restart entry, stays silent, the IOPs
// give it up and abort, and CE1 answers the abort with 50 sub-code 15 and goes on alone, Active,
// its workload's records on without a gap and no compare error.
TEST_F(ResyncRefusal, TheRunningCesRunEndsInTheIopsAbortWhenTheJoiningCeNeverStarts) {
    ASSERT_NO_FATAL_FAILURE(Start([](platform::Registry&) {}));
    vlxsim_->model(2)->SetJoinStart(nullptr);  // CE2 is not started at the restart entry
    ASSERT_TRUE(RunUntil([&] { return Cex("CE1") != nullptr; }, 30 * sim::kNsPerSec)) << Timeline();
    auto aborts = [&] {
        const CexState* c = M("CE1").IsRunning() ? Cex("CE1") : nullptr;
        return c != nullptr ? c->Resync.Aborts : 0u;
    };
    ASSERT_TRUE(RunUntil([&] { return aborts() >= 1 || !M("CE1").IsRunning(); }, 180 * sim::kNsPerSec)) << Timeline() << Run("CE1");
    ASSERT_TRUE(M("CE1").IsRunning()) << Timeline();
    const CexState* c = Cex("CE1");
    ASSERT_NE(c, nullptr);
    EXPECT_GE(c->Resync.Runs, 1u);
    EXPECT_EQ(c->Resync.Restarts, 1u) << "the knothole at code 11";
    EXPECT_EQ(c->Knothole.Route, CEX_KNOTHOLE_ROUTE_IMMEDIATE);
    for (ULONG n : {0u, 2u, 4u, 7u, 9u, 12u, 13u}) EXPECT_GE(c->Resync.HandlerRuns[n], 1u) << "state " << n;
    EXPECT_EQ(c->Resync.HandlerRuns[8], 0u);
    EXPECT_EQ(c->Resync.Completions, 0u);
    EXPECT_EQ(static_cast<ULONG>(c->WorkFlags) & (CEX_WORK_RESYNC_RUNNING | CEX_WORK_PROCESSORS_HELD), 0u);
    const ULONG before = workload::RedirectorCountsOf(M("CE1")).completed;
    RunFor(10 * sim::kNsPerSec);  // the span is the point: CE1 goes on alone
    EXPECT_TRUE(M("CE1").IsRunning()) << Run("CE1");
    EXPECT_GE(workload::RedirectorCountsOf(M("CE1")).completed, before + 100) << Timeline();
    EXPECT_EQ(workload::RedirectorCountsOf(M("CE1")).unexpected, 0u);
    EXPECT_EQ(Count("CE1", "restarted"), 0u) << Timeline();
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_EQ(Count(iop, "take out CE1"), 0u) << iop << "\n" << Timeline();
        EXPECT_EQ(fabric_->Find(M(iop))->counters().compareErrors, 0u) << iop;
    }
}

// The whole join through the copy and the knothole, as vlxsim's default system runs it: CE1
// answers code 8 with 50, copies its memory to CE2 (16s), sends its restart entry (12), and at code
// 11 leaves through its knothole, its software state kept for CE2; CE2 starts at that restart entry
// in the memory the copy wrote, takes CE1's software state at its restart area and comes back as
// CE1 does. Each sends its own 13, the IOPs answer 14, both CEs end Active on both IOPs
// (0x47D40062, once each, neither CE removed since), and from the restart on, over 30 virtual
// seconds, their white-box records are equal at every aligned boundary (the memory but for a
// boundary at which a receive DMA was still writing), the workload goes on alike on both, and the
// IOP cards compare the two CEs' streams and find no difference. Under seeds: where the request,
// the copy and the restart fall against the quanta and the cards' exchanges differs with each.
class ResyncJoinSeeds : public ResyncRefusal, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    ResyncJoinSeeds() : ResyncRefusal(GetParam()) {}
};

TEST_P(ResyncJoinSeeds, TheSecondCeJoinsThroughTheCopyAndTheKnothole) {
    ASSERT_NO_FATAL_FAILURE(Start([](platform::Registry&) {}));
    for (const char* ce : {"CE1", "CE2"}) cpu::WhiteBox::Of(M(ce)).KeepRecords(true);
    auto active = [&](const char* iop) { return Count(iop, "0x47D40062") != 0; };
    ASSERT_TRUE(RunUntil([&] { return (active("IOP1") && active("IOP2")) || !M("CE1").IsRunning() || Count("CE2", "not started at") != 0; },
                         240 * sim::kNsPerSec))
        << Timeline() << Run("CE1") << Run("CE2");
    ASSERT_TRUE(M("CE1").IsRunning()) << Run("CE1");
    ASSERT_TRUE(M("CE2").IsRunning()) << Run("CE2");
    EXPECT_EQ(Count("CE1", "leaves through its knothole"), 1u) << Timeline();
    EXPECT_EQ(Count("CE2", "starts at CE1's restart entry"), 1u) << Timeline();
    EXPECT_EQ(Count("CE2", "takes CE1's software state"), 1u) << Timeline();
    EXPECT_EQ(Count("IOP1", "STATUS_VLX_SCP_CE_LEFT_SYNCH") + Count("IOP2", "STATUS_VLX_SCP_CE_LEFT_SYNCH"), 0u) << Timeline();
    // The timeline notes the join at the first aligned boundary after the restart.
    ASSERT_TRUE(RunUntil([&] { return Joined() || !M("CE2").IsRunning(); }, 10 * sim::kNsPerSec)) << Timeline();
    EXPECT_EQ(Count("CE2", "CE2 joined CE1 in lockstep at quantum sequence "), 1u) << Timeline();
    ASSERT_TRUE(RunUntil([&] {
        const CexState* c1 = M("CE1").IsRunning() ? Cex("CE1") : nullptr;
        const CexState* c2 = M("CE2").IsRunning() ? Cex("CE2") : nullptr;
        return c1 == nullptr || c2 == nullptr || (c1->Resync.Completions == 1 && c2->Resync.Completions == 1);
    }, 30 * sim::kNsPerSec)) << Run("CE1") << Run("CE2");
    std::uint64_t comparedBefore[2] = {};
    for (int i = 0; i < 2; ++i) comparedBefore[i] = fabric_->Find(M(i == 0 ? "IOP1" : "IOP2"))->counters().compared;
    const ULONG records = workload::RedirectorCountsOf(M("CE1")).completed;
    RunFor(30 * sim::kNsPerSec);  // the span is the point: the pair goes on
    ASSERT_TRUE(M("CE1").IsRunning()) << Timeline();
    ASSERT_TRUE(M("CE2").IsRunning()) << Timeline();
    EXPECT_GE(workload::RedirectorCountsOf(M("CE1")).completed, records + 300) << Run("CE1") << Run("CE2");
    EXPECT_EQ(workload::RedirectorCountsOf(M("CE2")).completed, workload::RedirectorCountsOf(M("CE1")).completed);
    for (const char* ce : {"CE1", "CE2"}) {
        const CexState* c = Cex(ce);
        ASSERT_NE(c, nullptr) << ce;
        EXPECT_EQ(c->Resync.Restarts, 1u) << ce;
        EXPECT_EQ(c->Resync.Completions, 1u) << ce;
        EXPECT_EQ(c->Resync.State, CEX_RESYNC_IDLE) << ce;
        EXPECT_EQ(fabric_->Find(M(ce))->counters().dmaErrors, 0u) << ce;
    }
    EXPECT_EQ(Cex("CE2")->Knothole.Route, CEX_KNOTHOLE_ROUTE_TRAMPOLINE);
    for (int i = 0; i < 2; ++i) {
        const char* iop = i == 0 ? "IOP1" : "IOP2";
        // The two CEs' streams are compared, and agree.
        EXPECT_GT(fabric_->Find(M(iop))->counters().compared, comparedBefore[i]) << iop;
        EXPECT_EQ(fabric_->Find(M(iop))->counters().compareErrors, 0u) << iop << "\n" << Timeline();
        EXPECT_EQ(fabric_->Find(M(iop))->counters().compareTimeouts, 0u) << iop;
        EXPECT_EQ(Count(iop, "0xC7D40061"), 0u) << iop;
        // CE2 synchronised into the pair (0x47D40062), and neither CE removed since.
        EXPECT_EQ(CeEvents(iop, "0x47D40062", "2"), 1u) << iop << "\n" << Timeline();
        EXPECT_EQ(CeEvents(iop, "STATUS_VLX_SCP_CE_REMOVED", "1"), 0u) << iop << "\n" << Timeline();
        EXPECT_EQ(CeEvents(iop, "STATUS_VLX_SCP_CE_REMOVED", "2"), 0u) << iop << "\n" << Timeline();
    }
    const vlxtest::RecordsCompared boundaries =
        vlxtest::CompareBoundaryRecords(cpu::WhiteBox::Of(M("CE1")).Records(), cpu::WhiteBox::Of(M("CE2")).Records());
    ASSERT_EQ(boundaries.mismatch, "");
    const std::size_t compared = boundaries.compared, memoryDiffers = boundaries.memoryDiffers;
    EXPECT_LE(memoryDiffers * 100, compared) << memoryDiffers << " of " << compared;
    EXPECT_GE(compared, 10000u) << Run("CE1") << Run("CE2");
}

// The joining CE powered off in the middle of the copy: the IOPs see CE2 leave the
// synchronisation (0xC7D40061) and abort the run; CE1 answers the abort and goes on alone, Active,
// its workload on, never taken out, with no compare error.
TEST_F(ResyncRefusal, TheJoiningCePoweredOffDuringTheCopyLeavesTheFirstAlone) {
    ASSERT_NO_FATAL_FAILURE(StartUntilTheCopyIsUnderWay());
    M("CE2").PowerOff();
    auto aborted = [&] {
        const CexState* c = M("CE1").IsRunning() ? Cex("CE1") : nullptr;
        return c == nullptr || c->Resync.Aborts >= 1;
    };
    ASSERT_TRUE(RunUntil(aborted, 60 * sim::kNsPerSec)) << Timeline() << Run("CE1");
    ASSERT_TRUE(M("CE1").IsRunning()) << Timeline() << Run("CE1");
    EXPECT_EQ(Cex("CE1")->Resync.Restarts, 0u) << "no knothole";
    EXPECT_EQ(static_cast<ULONG>(Cex("CE1")->WorkFlags) & (CEX_WORK_RESYNC_RUNNING | CEX_WORK_PROCESSORS_HELD), 0u);
    const ULONG before = workload::RedirectorCountsOf(M("CE1")).completed;
    RunFor(10 * sim::kNsPerSec);  // the span is the point: CE1 goes on alone
    ASSERT_TRUE(M("CE1").IsRunning()) << Timeline() << Run("CE1");
    EXPECT_GE(workload::RedirectorCountsOf(M("CE1")).completed, before + 100) << Timeline() << Run("CE1");
    EXPECT_GE(Count("IOP1", "0xC7D40061") + Count("IOP2", "0xC7D40061"), 1u) << Timeline();
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_EQ(Count(iop, "take out CE1"), 0u) << iop << "\n" << Timeline();
        EXPECT_EQ(fabric_->Find(M(iop))->counters().compareErrors, 0u) << iop;
    }
}

// One copy chunk lost on the leading IOP's cable to CE2 (the relayed frame dropped once the copy is
// under way): the leading IOP learns of it from its card before it lets the CEs resume, and the
// join fails cleanly: CE1 abandons its run without a knothole restart and goes on, its workload
// too, and CE2, taken out, is synchronised again and joins.
TEST_F(ResyncRefusal, ACopyChunkLostOnTheJoiningCesCableFailsTheJoinAndCe2JoinsLater) {
    ASSERT_NO_FATAL_FAILURE(StartUntilTheCopyIsUnderWay());
    sim::Link* cable = fabric_->Cable(2, 1);
    ASSERT_NE(cable, nullptr);
    sim::Link::Faults f = cable->faults(1);  // from IOP1's end
    f.dropNext = 1;
    cable->SetFaults(1, f);
    auto aborted = [&] {
        const CexState* c = M("CE1").IsRunning() ? Cex("CE1") : nullptr;
        return c == nullptr || c->Resync.Aborts >= 1 || c->Resync.Restarts >= 1;
    };
    ASSERT_TRUE(RunUntil(aborted, 60 * sim::kNsPerSec)) << Timeline() << Run("CE1");
    ASSERT_TRUE(M("CE1").IsRunning()) << Timeline() << Run("CE1");
    EXPECT_EQ(Cex("CE1")->Resync.Aborts, 1u) << Run("CE1");
    EXPECT_EQ(Cex("CE1")->Resync.Restarts, 0u) << "no knothole with a chunk lost";
    EXPECT_TRUE(DebugHas("IOP1", "a chunk of CE1's copy did not reach CE2")) << Timeline();
    EXPECT_FALSE(Joined()) << Timeline();
    const ULONG before = workload::RedirectorCountsOf(M("CE1")).completed;
    ASSERT_TRUE(RunUntil([&] { return Joined(); }, 240 * sim::kNsPerSec)) << Timeline() << Run("CE1") << Run("CE2");
    ASSERT_TRUE(M("CE1").IsRunning()) << Timeline();
    EXPECT_GT(workload::RedirectorCountsOf(M("CE1")).completed, before) << Timeline();
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_EQ(Count(iop, "take out CE1"), 0u) << iop << "\n" << Timeline();
        EXPECT_EQ(fabric_->Find(M(iop))->counters().compareErrors, 0u) << iop;
    }
}

// The whole join with the memory sweep on in both CEs (a slice every other quantum): both CEs
// end Active on both IOPs and sweep alike from the restart on, the IOP cards comparing their
// slices with no compare error, their white-box records equal.
TEST_F(ResyncRefusal, TheJoinWithTheSweepOn) {
    ASSERT_NO_FATAL_FAILURE(Start([](platform::Registry& reg) {
        const std::string key = std::string(kCeServices) + "\\VlxCex\\Parameters";
        ASSERT_EQ(reg.SetDword(key, "MemorySweepState", 2), STATUS_SUCCESS);
        ASSERT_EQ(reg.SetDword(key, "MemorySweepInterval", 2), STATUS_SUCCESS);
    }));
    for (const char* ce : {"CE1", "CE2"}) cpu::WhiteBox::Of(M(ce)).KeepRecords(true);
    auto active = [&](const char* iop) { return Count(iop, "0x47D40062") != 0; };
    ASSERT_TRUE(RunUntil([&] { return (active("IOP1") && active("IOP2")) || !M("CE1").IsRunning() || !M("CE2").IsRunning(); },
                         240 * sim::kNsPerSec))
        << Timeline() << Run("CE1") << Run("CE2");
    ASSERT_TRUE(M("CE1").IsRunning() && M("CE2").IsRunning()) << Timeline() << Run("CE1") << Run("CE2");
    const ULONG slices = Cex("CE2")->Sweep.Slices;
    RunFor(10 * sim::kNsPerSec);  // the span is the point: the pair sweeps on
    ASSERT_TRUE(M("CE1").IsRunning() && M("CE2").IsRunning()) << Timeline();
    EXPECT_GT(Cex("CE2")->Sweep.Slices, slices + 100);
    EXPECT_EQ(Cex("CE2")->Sweep.Slices, Cex("CE1")->Sweep.Slices);
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_EQ(fabric_->Find(M(iop))->counters().compareErrors, 0u) << iop << "\n" << Timeline();
        EXPECT_EQ(fabric_->Find(M(iop))->counters().compareTimeouts, 0u) << iop;
    }
    const vlxtest::RecordsCompared boundaries =
        vlxtest::CompareBoundaryRecords(cpu::WhiteBox::Of(M("CE1")).Records(), cpu::WhiteBox::Of(M("CE2")).Records());
    ASSERT_EQ(boundaries.mismatch, "");
    const std::size_t compared = boundaries.compared, memoryDiffers = boundaries.memoryDiffers;
    EXPECT_LE(memoryDiffers * 100, compared) << memoryDiffers << " of " << compared;
    EXPECT_GE(compared, 3000u);
}

// Bytes a joining CE's firmware left in its memory where the running CE holds zeros (the copy sends
// nothing there, compression skipping them) are not passed unseen: with CE2's model told to leave
// them (as a firmware that skipped its memory test would), the two CEs' white-box records show
// the same processor and drivers' States from the restart on but different memory at every
// boundary.
TEST_F(ResyncRefusal, StaleBytesTheCopyDoesNotReachShowAsADifference) {
    ASSERT_NO_FATAL_FAILURE(Start([](platform::Registry&) {}));
    constexpr ULONG kStale = 0x1C00100;  // above 1 MB, zero on CE1 throughout
    const std::vector<std::uint8_t> stale = {0xA5, 0x5A, 0xC3};
    vlxsim_->model(2)->LeaveStaleBytesForTest(kStale, stale);
    ASSERT_TRUE(M("CE2").physicalMemory()->Write(kStale, stale));
    ASSERT_TRUE(RunUntil([&] { return Cex("CE1") != nullptr; }, 30 * sim::kNsPerSec)) << Timeline();
    for (const char* ce : {"CE1", "CE2"}) cpu::WhiteBox::Of(M(ce)).KeepRecords(true);
    auto joined = [&] {
        const CexState* c1 = M("CE1").IsRunning() ? Cex("CE1") : nullptr;
        const CexState* c2 = M("CE2").IsRunning() ? Cex("CE2") : nullptr;
        return c1 == nullptr || (c1->Resync.Completions == 1 && c2 != nullptr && c2->Resync.Completions == 1) || c1->Resync.Aborts != 0;
    };
    ASSERT_TRUE(RunUntil(joined, 240 * sim::kNsPerSec)) << Timeline() << Run("CE1");
    ASSERT_TRUE(M("CE1").IsRunning() && M("CE2").IsRunning()) << Timeline();
    RunFor(2 * sim::kNsPerSec);  // the span is the point: boundaries after the restart to compare
    ASSERT_TRUE(M("CE1").IsRunning() && M("CE2").IsRunning()) << Timeline();
    std::uint8_t left[3] = {};
    ASSERT_TRUE(M("CE2").physicalMemory()->Read(kStale, left));
    EXPECT_TRUE(std::equal(stale.begin(), stale.end(), left)) << "the copy sent nothing there";
    const vlxtest::RecordsCompared boundaries =
        vlxtest::CompareBoundaryRecords(cpu::WhiteBox::Of(M("CE1")).Records(), cpu::WhiteBox::Of(M("CE2")).Records());
    ASSERT_EQ(boundaries.mismatch, "");
    const std::size_t compared = boundaries.compared, memoryDiffers = boundaries.memoryDiffers;
    EXPECT_GE(compared, 500u);
    EXPECT_EQ(memoryDiffers, compared);
}

// Two runs of the whole join with one seed give one trace hash, compared at the instant both
// IOPs have the pair synchronised (0x47D40062).
TEST_F(ResyncRefusal, OneSeedOneJoin) {
    std::uint64_t hash[2] = {0, 0};
    sim::TimeNs at[2] = {0, 0};
    for (int run = 0; run < 2; ++run) {
        const std::filesystem::path folder = dir() / ("sys" + std::to_string(run));
        std::string error;
        ASSERT_TRUE(vlxsim::MakeDefaultSystem(folder, error)) << error;
        std::vector<vlxsim::MachineEntry> entries;
        ASSERT_TRUE(vlxsim::ReadSystem(folder, entries, error)) << error;
        // The system outlives its world: the world's events refer to its models and cables.
        vlxsim::AssembledSystem system(entries);
        ASSERT_TRUE(system.LoadModels(error)) << error;
        auto world = std::make_unique<sim::World>(5);
        system.Assemble(*world);
        system.PowerOn();
        sim::Machine& ce1 = *world->FindMachine("CE1");
        auto cex = [&]() -> CexState* {
            auto* d = ce1.IsRunning() ? dynamic_cast<VlxCexDriver*>(ce1.FindDriver("VlxCex")) : nullptr;
            return d != nullptr ? &d->state() : nullptr;
        };
        auto synched = [&](const char* iop) {
            for (const auto& t : world->Timeline()) {
                if (t.machine == iop && t.text.find("0x47D40062") != std::string::npos) return true;
            }
            return false;
        };
        ASSERT_TRUE(vlxtest::RunWorldUntil(*world, [&] { return synched("IOP1") && synched("IOP2"); }, 240 * sim::kNsPerSec));
        ASSERT_NE(cex(), nullptr);
        EXPECT_EQ(cex()->Resync.Restarts, 1u);
        at[run] = world->Now();
        hash[run] = world->TraceValue();
        world.reset();
    }
    EXPECT_EQ(at[0], at[1]);
    EXPECT_EQ(hash[0], hash[1]);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ResyncJoinSeeds, ::testing::Values(1u, 2u, 3u),
                         [](const ::testing::TestParamInfo<std::uint64_t>& i) { return "Seed" + std::to_string(i.param); });

}  // namespace
