// Knothole restarts of a CE that runs its operating system, the real CE transport and the guest
// workload against both IOPs, as vlxsim runs them in a system of one CE and two IOPs: a quantum
// saves the CE's state and restarts it with its memory kept, three times (the suspend, the resume through the
// patched reset entry, the trampoline and the return path), with one processor and with two (the
// second held meanwhile and started again). The workload's records go on without a gap at both
// IOPs, which see no loss of the CE's links and no CeReady, and the timeline notes the resume and
// its route.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "include/ids.h"
#include "platform/hal/pci.h"
#include "platform/registry/registry.h"
#include "sim/runner/system_folder.h"
#include "sim/runner/tests/system_fixture.h"
#include "sim/workload/workload.h"
#include "src/cex/cex_state.h"
#include "src/mon/mon/mon.h"

namespace {

class Knothole : public vlxtest::SystemFixture, public testing::WithParamInterface<int> {
protected:
    static void Make(const std::filesystem::path& folder, int processors) {
        ASSERT_NO_FATAL_FAILURE(
            vlxtest::MakeOneCeSystem(folder, "Mode=ordinary\nProcessorCount=" + std::to_string(processors) + "\n"));
    }
    void Start() {
        folder_ = dir() / "sys";
        ASSERT_NO_FATAL_FAILURE(Make(folder_, GetParam()));
        ASSERT_NO_FATAL_FAILURE(StartAsVlxsim());
    }
    sim::Machine& M(const char* name) { return *world().FindMachine(name); }
    CexState* Cex() {
        auto* cex = dynamic_cast<VlxCexDriver*>(M("CE1").FindDriver("VlxCex"));
        return cex != nullptr ? &cex->state() : nullptr;
    }
    std::vector<ULONG> Records(const char* iop) {
        std::vector<ULONG> seqs;
        for (const std::string& line : M(iop).DebugLines()) {
            const std::size_t at = line.find("workload record seq=");
            unsigned seq = 0;
            if (at != std::string::npos && std::sscanf(line.c_str() + at, "workload record seq=%u", &seq) == 1) seqs.push_back(seq);
        }
        return seqs;
    }
    static ::testing::AssertionResult InOrder(const std::vector<ULONG>& seqs) {
        for (std::size_t i = 0; i < seqs.size(); ++i) {
            if (seqs[i] != i + 1) return ::testing::AssertionFailure() << "record " << i << " has sequence " << seqs[i];
        }
        return ::testing::AssertionSuccess();
    }
    std::size_t Lines(const std::string& machine, const std::string& text, std::size_t from = 0) const {
        const auto& t = world_->Timeline();
        std::size_t n = 0;
        for (std::size_t i = from; i < t.size(); ++i) n += (machine.empty() || t[i].machine == machine) && t[i].text.find(text) != std::string::npos;
        return n;
    }
    ULONG State(const char* iop, ULONG element) {
        ULONG s = 0;
        bool read = false;
        Spawn(M(iop), 8, [&] {
            s = Mon_StateOf(element);
            read = true;
        });
        EXPECT_TRUE(RunUntil([&] { return read; }));
        return s;
    }
};

TEST_P(Knothole, QuantaRestartTheCeThroughTheKnotholeAndTheRecordsGoOn) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(RunUntil([&] { return M("CE1").IsRunning() && workload::RedirectorCountsOf(M("CE1")).completed >= 20; },
                         120 * sim::kNsPerSec));
    ASSERT_NE(Cex(), nullptr);
    ASSERT_EQ(Cex()->Knothole.Installed, 1u);
    const std::size_t from = world_->Timeline().size();
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        Cex()->OrdinaryQi.TestHookKnothole = 1;
        ASSERT_TRUE(RunUntil([&] { return Cex() != nullptr && Cex()->OrdinaryQi.KnotholeQuanta >= static_cast<ULONG>(round); },
                             10 * sim::kNsPerSec))
            << "the quantum did not come back through the knothole";
        EXPECT_EQ(Cex()->Knothole.Route, CEX_KNOTHOLE_ROUTE_TRAMPOLINE);
    }
    const ULONG completed = workload::RedirectorCountsOf(M("CE1")).completed;
    RunFor(5 * sim::kNsPerSec);  // the span is the point: the records go on after the restarts
    const workload::RedirectorCounts ce = workload::RedirectorCountsOf(M("CE1"));
    EXPECT_GE(ce.completed, completed + 400);
    EXPECT_EQ(ce.failed, 0u);
    const std::vector<ULONG> iop1 = Records("IOP1"), iop2 = Records("IOP2");
    EXPECT_TRUE(InOrder(iop1));
    EXPECT_TRUE(InOrder(iop2));
    EXPECT_EQ(iop1.size(), iop2.size());
    const CexState& s = *Cex();
    EXPECT_EQ(s.Knothole.Restarts, 3u);
    EXPECT_EQ(s.Knothole.HoldTimeouts, 0u);
    EXPECT_EQ(s.Knothole.StartTimeouts, 0u);
    EXPECT_EQ(s.OrdinaryQi.GatherFailures, 0u);
    // The first restart suspends through the patched reset entry, the later ones through the
    // card's page.
    EXPECT_EQ(Lines("CE1", "resumed through the patched reset entry", from), 1u);
    EXPECT_EQ(Lines("CE1", "resumed through the card's reset page", from), 2u);
    EXPECT_EQ(Lines("CE1", "CE transport: knothole restart", from), 3u);
    EXPECT_EQ(Lines("CE1", "CE transport: knothole restart 3, back through the restart area's trampoline", from), 1u);
    // No power-on of the CE's firmware (which would report the CE ready again) and no cold boot.
    EXPECT_EQ(Lines("CE1", "ZIC firmware: powered on", from), 0u);
    EXPECT_EQ(Lines("", "cold boot", from), 0u);
    for (const char* iop : {"IOP1", "IOP2"}) EXPECT_EQ(State(iop, ELEMENT_ID_CE1), CE_STATE_ACTIVE) << iop;
    EXPECT_FALSE(M("CE1").LastBugCheck().has_value());
}
INSTANTIATE_TEST_SUITE_P(Processors, Knothole, testing::Values(1, 2));

// The restart entry, as a joining CE is started there: the video attribute controller off, the
// resume stub's suspend from its own data, and the CE back at the restart area.
TEST_P(Knothole, TheRestartEntryLeadsThroughTheResumeStubBackToTheSavedPoint) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(RunUntil([&] { return M("CE1").IsRunning() && workload::RedirectorCountsOf(M("CE1")).completed >= 20; },
                         120 * sim::kNsPerSec));
    const std::size_t from = world_->Timeline().size();
    platform::pci::ClearWriteHistory(M("CE1"));
    Cex()->OrdinaryQi.TestHookKnothole = CEX_KNOTHOLE_HOOK_RESTART_ENTRY;
    ASSERT_TRUE(RunUntil([&] { return Cex()->OrdinaryQi.KnotholeQuanta >= 1; }, 10 * sim::kNsPerSec));
    EXPECT_EQ(Cex()->Knothole.Route, CEX_KNOTHOLE_ROUTE_TRAMPOLINE);
    EXPECT_EQ(Lines("CE1", "resumed through the patched reset entry", from), 1u);
    // The restart entry's and the stub's writes came first.
    std::vector<std::pair<ULONG, ULONG>> ports;
    for (const platform::pci::BusWrite& w : platform::pci::WriteHistory(M("CE1"))) {
        if (w.kind == platform::pci::WriteKind::Port && w.address >= 0x3C0 && w.address <= 0x3C3) ports.emplace_back(w.address, w.value);
        if (w.kind == platform::pci::WriteKind::Port && w.address == 0x43) ports.emplace_back(w.address, w.value);
    }
    ASSERT_GE(ports.size(), 4u);
    EXPECT_EQ(ports[0], (std::pair<ULONG, ULONG>{0x3C0, 0}));
    EXPECT_EQ(ports[1], (std::pair<ULONG, ULONG>{0x3C2, 0xD1}));
    EXPECT_EQ(ports[2], (std::pair<ULONG, ULONG>{0x3C3, 0}));
    EXPECT_EQ(ports[3], (std::pair<ULONG, ULONG>{0x43, 0x38}));
    const ULONG completed = workload::RedirectorCountsOf(M("CE1")).completed;
    RunFor(2 * sim::kNsPerSec);  // the span is the point: the records go on after the restart
    EXPECT_GE(workload::RedirectorCountsOf(M("CE1")).completed, completed + 150);
    EXPECT_TRUE(InOrder(Records("IOP1")));
    EXPECT_TRUE(InOrder(Records("IOP2")));
    EXPECT_EQ(Lines("CE1", "ZIC firmware: powered on", from), 0u);
    EXPECT_FALSE(M("CE1").LastBugCheck().has_value());
}

// In single-processor lockstep a quantum's task takes the return path at once: the save returns 1
// without a suspend, and the records go on.
class KnotholeSingleLockstep : public Knothole {};

TEST_P(KnotholeSingleLockstep, AQuantumTakesTheReturnPathAtOnce) {
    folder_ = dir() / "sys";
    ASSERT_NO_FATAL_FAILURE(Make(folder_, 1));
    {
        std::ofstream model(folder_ / "CE1" / "ce-model.txt", std::ios::app);
        model << "Mode=single\n";
        ASSERT_TRUE(model.good());
    }
    ASSERT_NO_FATAL_FAILURE(StartAsVlxsim());
    ASSERT_TRUE(RunUntil([&] { return M("CE1").IsRunning() && workload::RedirectorCountsOf(M("CE1")).completed >= 20; },
                         120 * sim::kNsPerSec));
    ASSERT_NE(Cex(), nullptr);
    ASSERT_EQ(Cex()->Knothole.Installed, 1u);
    const std::size_t from = world_->Timeline().size();
    Cex()->LockstepQi.TestHookKnothole = 1;
    ASSERT_TRUE(RunUntil([&] { return Cex()->LockstepQi.KnotholeQuanta >= 1; }, 10 * sim::kNsPerSec));
    EXPECT_EQ(Cex()->Knothole.Route, CEX_KNOTHOLE_ROUTE_IMMEDIATE);
    const ULONG completed = workload::RedirectorCountsOf(M("CE1")).completed;
    RunFor(5 * sim::kNsPerSec);  // the span is the point: the records go on after the restart
    // A lockstep CE completes a dozen records a second.
    EXPECT_GE(workload::RedirectorCountsOf(M("CE1")).completed, completed + 30);
    const std::vector<ULONG> iop1 = Records("IOP1"), iop2 = Records("IOP2");
    EXPECT_TRUE(InOrder(iop1));
    EXPECT_TRUE(InOrder(iop2));
    EXPECT_EQ(iop1.size(), iop2.size());
    EXPECT_EQ(Cex()->Knothole.Restarts, 1u);
    EXPECT_EQ(Lines("CE1", "CE suspended", from), 0u);
    EXPECT_EQ(Lines("CE1", "CE transport: knothole restart 1, back by the return path at once", from), 1u);
    EXPECT_EQ(Lines("CE1", "ZIC firmware: powered on", from), 0u);
    for (const char* iop : {"IOP1", "IOP2"}) EXPECT_EQ(State(iop, ELEMENT_ID_CE1), CE_STATE_ACTIVE) << iop;
    EXPECT_FALSE(M("CE1").LastBugCheck().has_value());
}
INSTANTIATE_TEST_SUITE_P(One, KnotholeSingleLockstep, testing::Values(1));

}  // namespace
