// A CE in single-processor lockstep (Mode=single in its ce-model.txt) with its own operating
// system and the real CE transport, as vlxsim runs it in a system of one CE and two IOPs
// (OvixType 1): the CE boots into lockstep and its quanta run, the guest workload's records go on
// through 100 virtual seconds, one seed gives one run, and the entry guard stops a CE on
// which a world event starts execution.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "sim/runner/assembled_system.h"
#include "sim/runner/system_folder.h"
#include "sim/runner/tests/system_fixture.h"
#include "platform/nt/ex.h"
#include "platform/nt/guest_images.h"
#include "platform/nt/guest_runtime.h"
#include "platform/nt/ke.h"
#include "platform/nt/pool.h"
#include "src/cex/cex_state.h"
#include "sim/workload/workload.h"

namespace {

class SingleLockstep : public vlxtest::SystemFixture {
protected:
    using vlxtest::SystemFixture::SystemFixture;

    // The system of one CE and two IOPs with the real CE transport in `folder`, CE1 in
    // single-processor lockstep.
    static void Make(const std::filesystem::path& folder) {
        // Single-processor lockstep runs the CE's operating system on processor 0 alone.
        ASSERT_NO_FATAL_FAILURE(vlxtest::MakeOneCeSystem(folder, "Mode=single\nProcessorCount=1\n"));
    }
    // That system in `folder_`, as vlxsim runs it.
    void Start() {
        folder_ = dir() / "sys";
        ASSERT_NO_FATAL_FAILURE(Make(folder_));
        ASSERT_NO_FATAL_FAILURE(StartAsVlxsim());
    }
    sim::Machine& M(const char* name) { return *world().FindMachine(name); }
    std::size_t Count(const std::string& machine, const std::string& text, std::size_t from = 0) const {
        const auto& t = world_->Timeline();
        std::size_t n = 0;
        for (std::size_t i = from; i < t.size(); ++i) n += t[i].machine == machine && t[i].text.find(text) != std::string::npos;
        return n;
    }
    // What CE1's quantum task has counted, read from outside the CE.
    CexLockstepQiCounters Quanta() {
        auto* cex = dynamic_cast<VlxCexDriver*>(M("CE1").FindDriver("VlxCex"));
        return cex != nullptr ? cex->state().LockstepQi.Counters : CexLockstepQiCounters{};
    }
    // The agreed elapsed time CE1's quanta added up, the clock ticks given for it and their length.
    struct Clock {
        ULONGLONG elapsed = 0;
        ULONGLONG ticks = 0;
        ULONG increment = 0;
    };
    Clock ClockOf() {
        auto* cex = dynamic_cast<VlxCexDriver*>(M("CE1").FindDriver("VlxCex"));
        if (cex == nullptr) return {};
        const CexState& s = cex->state();
        return {s.Ils.ElapsedTotal, ULONGLONG{s.Ils.Counters.TicksThrough} + s.Ils.Counters.TicksByDpc, s.TimeIncrement};
    }
    std::size_t DebugLinesWith(const char* machine, const std::string& text) {
        std::size_t n = 0;
        for (const std::string& line : M(machine).DebugLines()) n += line.find(text) != std::string::npos;
        return n;
    }
};

// CE1 boots into single-processor lockstep: the HAL gives the mode, the transport's start-up
// takes the lockstep path and the timeline notes the quanta's length (calibration 500,000 at
// 500 MHz: 1,152,000 instructions) and the virtual-time factor (50,000); quanta are taken and
// aligned alone by the lone card, and for the seconds of the run no world event starts execution
// on the CE (the entry guard never fires), while CE1 stays Active on both IOPs.
TEST_F(SingleLockstep, TheCeBootsIntoLockstepAndItsQuantaRunAlignedAlone) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(RunUntil([&] { return Quanta().Aligned >= 100; }, 60 * sim::kNsPerSec));
    EXPECT_EQ(DebugLinesWith("CE1", "HalVlx: mode=0x1 "), 1u) << "the HAL gives the CE's mode as single-processor lockstep";
    EXPECT_EQ(Count("CE1", "CE transport: lockstep quanta of 1152000 instructions, virtual-time factor 50000"), 1u);
    const CexLockstepQiCounters before = Quanta();
    ASSERT_TRUE(RunUntil([&] { return Quanta().Aligned >= before.Aligned + 1000 || !M("CE1").IsRunning(); }, 20 * sim::kNsPerSec));
    const CexLockstepQiCounters after = Quanta();
    EXPECT_TRUE(M("CE1").IsRunning());
    // The lone card agrees the CE's own words: every quantum taken is aligned (one may be in hand).
    EXPECT_GE(after.Aligned - before.Aligned + 1, after.Quanta - before.Quanta);
    EXPECT_EQ(Count("CE1", "nondeterministic entry"), 0u);
    EXPECT_EQ(Count("CE1", "restart"), 0u);
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_EQ(fabric_->Find(M(iop))->counters().compareErrors, 0u) << iop;
        EXPECT_EQ(Count(iop, "take out CE1"), 0u) << iop;
    }
}

// A world event that starts execution on the running lockstep CE (here: it wakes a thread of the
// CE) is a nondeterministic entry: the timeline says so, the CE stops with the bug check, and the
// IOPs take it out.
TEST_F(SingleLockstep, AWorldEventThatWakesACeThreadIsANondeterministicEntry) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(RunUntil([&] { return Quanta().Aligned >= 100; }, 60 * sim::kNsPerSec));
    sim::Machine& ce = M("CE1");
    KEVENT* event = nullptr;
    bool waiting = false;
    Spawn(ce, 8, [&] {
        event = static_cast<KEVENT*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KEVENT), PoolTag("LsTs")));
        ASSERT_NE(event, nullptr);
        KeInitializeEvent(event, SynchronizationEvent, FALSE);
        waiting = true;
        KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
    });
    ASSERT_TRUE(RunUntil([&] { return waiting; }));
    world().Schedule(Now() + sim::kNsPerMs, &ce, [&] { KeSetEvent(event, 0, FALSE); });
    ASSERT_TRUE(RunUntil([&] { return !ce.IsRunning(); }));
    ASSERT_TRUE(ce.LastBugCheck().has_value());
    EXPECT_EQ(ce.LastBugCheck()->code, platform::guest::NONDETERMINISTIC_ENTRY);
    EXPECT_EQ(Count("CE1", "nondeterministic entry: a world event wakes a thread"), 1u);
    ASSERT_TRUE(RunUntil([&] { return Count("IOP1", "take out CE1") >= 1 && Count("IOP2", "take out CE1") >= 1; },
                         10 * sim::kNsPerSec));
}

// The guest workload for 100 virtual seconds in single-processor lockstep: each answer reaches the
// CE at an aligned quantum (the cut its lone card agreed, posted again from its queue's first
// entry) and the next record follows; the records reach both IOPs in order, the same on both,
// each completed once on the CE, with no compare error, no nondeterministic entry, every quantum
// aligned alone and the clock's ticks following the agreed elapsed time.
TEST_F(SingleLockstep, TheWorkloadRunsAHundredSecondsInLockstep) {
    ASSERT_NO_FATAL_FAILURE(Start());
    auto ce = [&] { return workload::RedirectorCountsOf(M("CE1")); };
    ASSERT_TRUE(RunUntil([&] { return ce().completed >= 2 || !M("CE1").IsRunning(); }, 60 * sim::kNsPerSec))
        << "records completed: " << ce().completed;
    const CexLockstepQiCounters before = Quanta();
    const Clock clockBefore = ClockOf();
    const sim::TimeNs from = Now();
    // Until 100 virtual seconds of records have passed, or the workload stops.
    ULONG last = ce().completed;
    sim::TimeNs progressAt = Now();
    ASSERT_TRUE(RunUntil([&] {
        if (ce().completed != last) last = ce().completed, progressAt = Now();
        return Now() - from >= 100 * sim::kNsPerSec || !M("CE1").IsRunning() || Now() - progressAt > 5 * sim::kNsPerSec;
    }, 110 * sim::kNsPerSec));
    ASSERT_TRUE(M("CE1").IsRunning());
    ASSERT_GE(Now() - from, 100 * sim::kNsPerSec) << "the records stopped at " << ce().completed;
    const workload::RedirectorCounts r = ce();
    EXPECT_GE(r.completed, 1000u);
    EXPECT_EQ(r.unexpected, 0u);
    EXPECT_EQ(r.failed, 0u);
    EXPECT_EQ(r.lastSequence, r.completed) << "each record completed once";
    std::vector<std::string> said[2];
    std::vector<ULONG> seqs[2];
    for (int i = 0; i < 2; ++i) {
        for (const std::string& line : M(i == 0 ? "IOP1" : "IOP2").DebugLines()) {
            const std::size_t at = line.find("workload record seq=");
            unsigned seq = 0;
            if (at == std::string::npos || std::sscanf(line.c_str() + at, "workload record seq=%u", &seq) != 1) continue;
            seqs[i].push_back(seq);
            said[i].push_back(line.substr(at));
        }
        for (std::size_t k = 0; k < seqs[i].size(); ++k) ASSERT_EQ(seqs[i][k], k + 1) << "IOP" << i + 1 << " record " << k;
        // Every record completed reached the IOP; one more may be on its way.
        EXPECT_GE(seqs[i].size(), r.completed);
        EXPECT_LE(seqs[i].size(), r.completed + 1);
    }
    EXPECT_TRUE(said[0] == said[1]) << "both IOPs got the same records";
    const CexLockstepQiCounters after = Quanta();
    EXPECT_GT(after.Quanta - before.Quanta, 1000u);
    EXPECT_GE(after.Aligned - before.Aligned + 1, after.Quanta - before.Quanta) << "every quantum aligned alone";
    // The ticks the CE's clock got follow the agreed elapsed time (units of 100 us), which follows
    // the world's, each within half a second.
    const Clock clock = ClockOf();
    const double elapsedNs = static_cast<double>(clock.elapsed - clockBefore.elapsed) * 100'000.0;
    const double ticksNs = static_cast<double>(clock.ticks - clockBefore.ticks) * clock.increment * 100.0;
    EXPECT_NEAR(ticksNs, elapsedNs, 0.5e9);
    EXPECT_NEAR(elapsedNs, static_cast<double>(Now() - from), 0.5e9);
    EXPECT_EQ(Count("CE1", "nondeterministic entry"), 0u);
    EXPECT_EQ(Count("CE1", "restart"), 0u);
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_EQ(fabric_->Find(M(iop))->counters().compareErrors, 0u) << iop;
        EXPECT_EQ(Count(iop, "take out CE1"), 0u) << iop;
    }
}

// The guest workload's time-stamp routine, loaded into the lockstep CE, is found and patched to
// interrupt 0x97: each record's time stamp comes from virtual time (the interrupt is taken once a
// record at least), and the stamps the IOPs log grow strictly from record to record.
TEST_F(SingleLockstep, TheWorkloadsTimeStampRoutineIsPatchedToVirtualTime) {
    ASSERT_NO_FATAL_FAILURE(Start());
    sim::Machine& ce = M("CE1");
    ASSERT_TRUE(RunUntil([&] { return workload::RedirectorCountsOf(ce).completed >= 20 || !ce.IsRunning(); },
                         60 * sim::kNsPerSec));
    ASSERT_TRUE(ce.IsRunning());
    const ULONG routine = platform::guest::images::KernelExport(ce, "read_tsc");
    ASSERT_NE(routine, 0u);
    const ULONG read = routine + 8 - platform::guest::kSystemBase;
    EXPECT_EQ(ce.physicalMemory()->Read8(read), 0xCD);
    EXPECT_EQ(ce.physicalMemory()->Read8(read + 1), 0x97);
    auto* cex = dynamic_cast<VlxCexDriver*>(ce.FindDriver("VlxCex"));
    ASSERT_NE(cex, nullptr);
    EXPECT_GE(cex->state().ImagePatch.TimeStampPatches, 1u);
    EXPECT_EQ(cex->state().ImagePatch.RoutinesCached, 1u) << "the kernel's cached routine";
    EXPECT_GE(cex->state().QiHooks.TimeStampInterrupts, workload::RedirectorCountsOf(ce).completed);
    std::vector<unsigned long long> stamps;
    for (const std::string& line : M("IOP1").DebugLines()) {
        const std::size_t at = line.find("tsc=0x");
        unsigned long long tsc = 0;
        if (line.find("workload record seq=") == std::string::npos || at == std::string::npos ||
            std::sscanf(line.c_str() + at, "tsc=0x%llx", &tsc) != 1) {
            continue;
        }
        stamps.push_back(tsc);
    }
    ASSERT_GE(stamps.size(), 20u);
    for (std::size_t i = 1; i < stamps.size(); ++i) EXPECT_GT(stamps[i], stamps[i - 1]) << "record " << i + 1;
}

// Two runs of the system with one seed give one trace hash, the workload's records in lockstep
// included; the runs are compared at the instant CE1 has completed its 200th record.
TEST_F(SingleLockstep, OneSeedOneRun) {
    std::uint64_t hash[2] = {0, 0};
    sim::TimeNs at[2] = {0, 0};
    for (int run = 0; run < 2; ++run) {
        const std::filesystem::path folder = dir() / ("sys" + std::to_string(run));
        ASSERT_NO_FATAL_FAILURE(Make(folder));
        std::vector<vlxsim::MachineEntry> entries;
        std::string error;
        ASSERT_TRUE(vlxsim::ReadSystem(folder, entries, error)) << error;
        // The system outlives its world: the world's events refer to its models and cables.
        vlxsim::AssembledSystem system(entries);
        ASSERT_TRUE(system.LoadModels(error)) << error;
        auto world = std::make_unique<sim::World>(7);
        system.Assemble(*world);
        system.PowerOn();
        sim::Machine& ce = *world->FindMachine("CE1");
        ASSERT_TRUE(vlxtest::RunWorldUntil(
            *world, [&] { return workload::RedirectorCountsOf(ce).completed >= 200; }, 90 * sim::kNsPerSec));
        at[run] = world->Now();
        hash[run] = world->TraceValue();
        world.reset();
    }
    EXPECT_EQ(at[0], at[1]);
    EXPECT_EQ(hash[0], hash[1]);
}

}  // namespace

