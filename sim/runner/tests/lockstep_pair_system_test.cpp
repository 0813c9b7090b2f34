// The lockstep pair as vlxsim runs it: both CEs in single-processor lockstep with their own
// operating systems and the real CE transport, the IOPs' automatic synchronisation on. IOP1 boots
// CE1; the IOPs synchronise CE2 into it (Sync-Master and Sync-Slave, the freeze and its release),
// CE1's transport copying its memory into CE2 and both leaving through the knothole to come back
// with one state; both CEs end Active on both IOPs and go on in lockstep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/cpu/ce_processor.h"
#include "sim/runner/assembled_system.h"
#include "sim/runner/options.h"
#include "sim/runner/system_folder.h"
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
                   " qi " + std::to_string(c->LockstepQi.Counters.Aligned) + " records " +
                   std::to_string(workload::RedirectorCountsOf(M(machine)).completed) + " synch state " + std::to_string(c->Resync.State) +
                   " runs " + std::to_string(c->Resync.Runs) + " refusals " + std::to_string(c->Resync.Refusals) + " aborts " + std::to_string(c->Resync.Aborts) + "\n";
        }
        out += "retired " + std::to_string(cpu::GuestInstructionsRetired(M(machine))) + "\n";
        return out;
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
    // A pair formed after timeline line `from`: one CE joined the other and both IOPs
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

// A join that cannot start CE2 (CE1's memory is not the size of CE2's: the IOPs warn of it and
// synchronise all the same, and CE1 copies its memory into CE2 and leaves through its knothole)
// leaves CE1 as it was: CE2 never answers, the IOPs give it up and abort the run, CE1 answers the
// abort and goes on alone in lockstep, Active on both IOPs, its workload's records reaching both,
// with no compare error.
TEST_F(LockstepPair, AJoinThatCannotStartTheSecondCeLeavesTheFirstRunning) {
    ASSERT_NO_FATAL_FAILURE(Start("MemorySizeKb=16384\n"));
    auto aborts = [&] {
        const CexState* c = M("CE1").IsRunning() ? Cex("CE1") : nullptr;
        return c != nullptr ? c->Resync.Aborts : 0u;
    };
    ASSERT_TRUE(RunUntil([&] { return aborts() >= 1 || !M("CE1").IsRunning() || Joined(); }, 240 * sim::kNsPerSec))
        << Timeline() << Tail("CE1") << Tail("CE2");
    ASSERT_TRUE(M("CE1").IsRunning()) << Timeline();
    EXPECT_FALSE(Joined()) << Timeline();
    const CexState* c = Cex("CE1");
    ASSERT_NE(c, nullptr);
    EXPECT_GE(c->Resync.Runs, 1u);
    EXPECT_EQ(c->Resync.Completions, 0u);
    EXPECT_EQ(static_cast<ULONG>(c->WorkFlags) & (CEX_WORK_RESYNC_RUNNING | CEX_WORK_PROCESSORS_HELD), 0u);
    const ULONG before = workload::RedirectorCountsOf(M("CE1")).completed;
    RunFor(10 * sim::kNsPerSec);  // the span is the point: CE1 goes on alone
    EXPECT_TRUE(M("CE1").IsRunning()) << Timeline();
    EXPECT_GE(workload::RedirectorCountsOf(M("CE1")).completed, before + 100) << Timeline();
    EXPECT_EQ(Count("CE1", "restarted"), 0u) << Timeline();
    EXPECT_GE(Count("IOP1", "STATUS_VLX_CEREC_MEMORY_DIFFERS_WARNING"), 1u) << Timeline();
    EXPECT_GE(Count("IOP1", "STATUS_VLX_SCP_CE_LEFT_SYNCH") + Count("IOP2", "STATUS_VLX_SCP_CE_LEFT_SYNCH"), 1u) << "CE2 given up";
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_EQ(Count(iop, "take out CE1"), 0u) << iop << "\n" << Timeline();
        EXPECT_EQ(CeEvents(iop, "STATUS_VLX_SCP_CE_REMOVED", "1"), 0u) << iop << "\n" << Timeline();
        EXPECT_EQ(fabric_->Find(M(iop))->counters().compareErrors, 0u) << iop;
    }
}

// The joining CE crashes once CE1 has left through its knothole and CE2 has started at CE1's
// restart entry, while CE1 waits for the IOPs' 14: CE1 answers the IOPs' abort of the run and goes
// on alone, and both IOPs take out CE2 alone and keep CE1 Active: no fault handler blames CE1 or
// its links for a silence it never had.
TEST_F(LockstepPair, AJoiningCeThatStopsAfterTheRestartLeavesTheFirstRunning) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(RunUntil([&] { return Count("CE2", "starts at CE1's restart entry") != 0 || Count("CE2", "not started at") != 0; },
                         240 * sim::kNsPerSec))
        << Timeline();
    ASSERT_EQ(Count("CE2", "not started at"), 0u) << Timeline();
    ASSERT_TRUE(RunUntil([&] { return Count("CE1", "leaves through its knothole") != 0 || Joined(); }, 10 * sim::kNsPerSec)) << Timeline();
    ASSERT_FALSE(Joined()) << Timeline();
    vlxsim::Action crash;
    std::string error;
    ASSERT_TRUE(vlxsim::ParseAction(std::to_string(Now() + 1000) + "ns", "crash", "CE2", crash, error)) << error;
    vlxsim_->Schedule({crash});
    auto aborts = [&] {
        const CexState* c = M("CE1").IsRunning() ? Cex("CE1") : nullptr;
        return c != nullptr ? c->Resync.Aborts : 0u;
    };
    ASSERT_TRUE(RunUntil([&] { return aborts() >= 1 || !M("CE1").IsRunning(); }, 60 * sim::kNsPerSec)) << Timeline() << Tail("CE1");
    EXPECT_FALSE(Joined()) << Timeline();
    const ULONG before = workload::RedirectorCountsOf(M("CE1")).completed;
    RunFor(10 * sim::kNsPerSec);  // the span is the point: past the IOPs' wait for CE1's answer
    ASSERT_TRUE(M("CE1").IsRunning()) << Timeline();
    const CexState* c = Cex("CE1");
    EXPECT_EQ(c->Resync.Restarts, 1u) << "CE1 went through its knothole";
    EXPECT_EQ(c->Resync.Completions, 0u);
    EXPECT_EQ(static_cast<ULONG>(c->WorkFlags) & (CEX_WORK_RESYNC_RUNNING | CEX_WORK_PROCESSORS_HELD), 0u);
    EXPECT_GE(workload::RedirectorCountsOf(M("CE1")).completed, before + 100) << Timeline();
    EXPECT_EQ(Count("CE1", "restarted"), 0u) << Timeline();
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_TRUE(M(iop).IsRunning()) << iop;
        EXPECT_GE(CeEvents(iop, "STATUS_VLX_SCP_CE_REMOVED", "2"), 1u) << iop << "\n" << Timeline();
        EXPECT_EQ(CeEvents(iop, "STATUS_VLX_SCP_CE_REMOVED", "1"), 0u) << iop << "\n" << Timeline();
        EXPECT_EQ(Count(iop, "STATUS_VLX_SCP_IOP_REMOVED"), 0u) << iop << "\n" << Timeline();
        EXPECT_EQ(fabric_->Find(M(iop))->counters().compareErrors, 0u) << iop;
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
    ASSERT_TRUE(RunUntil([&] { return PairedSince(0) || Count("CE2", "not started at") != 0; }, 150 * sim::kNsPerSec))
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
