// The join of the default system's CE2 (32 MB) into the running CE1: from the instant CE1's
// transport takes the IOPs' CeSynchStart (code 10) to the instant it takes their CeSynchComplete
// (code 14), in virtual seconds (join_virtual_s) and in real seconds (join_real_s). real_run is 1
// when the resynchronisation's own run answered (its memory copy and knothole), 0 when the
// synchronisation by snapshot did, which stands in for it until the joining CE's start at the
// restart entry is built; joined is 0 when no join completed within the wait (the figures then
// mean nothing); code10_at_virtual_s is the virtual instant the join started at.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/smoke.h"
#include "bench/running_system.h"
#include "sim/core/machine.h"
#include "sim/core/world.h"
#include "sim/runner/system_folder.h"
#include "src/cex/cex_state.h"

namespace {

using vlxbench::Smoke;

const CexState* Cex(sim::Machine& ce) {
    if (!ce.IsRunning()) return nullptr;
    auto* d = dynamic_cast<VlxCexDriver*>(ce.FindDriver("VlxCex"));
    return d != nullptr ? &d->state() : nullptr;
}

// CE1 has taken code 10: past the snapshot join's wait for it, or the run's state 0.
bool Started(const CexState& s) {
    return s.SnapshotSynch.Step == CEX_SNAPSYNCH_DONE_SENT || s.SnapshotSynch.Step == CEX_SNAPSYNCH_STARTED ||
           s.SnapshotSynch.Step == CEX_SNAPSYNCH_RESUMED || s.Resync.HandlerRuns[1] != 0;
}
bool Completed(const CexState& s) { return s.SnapshotSynch.Completions != 0 || s.Resync.Completions != 0; }

void BM_JoinOfCe2(benchmark::State& state) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vlx-resync-bench-" + std::to_string(::getpid()));
    double virtualSeconds = 0, realSeconds = 0, joined = 0, realRun = 0;
    for (auto _ : state) {
        std::string error;
        std::vector<vlxsim::MachineEntry> entries;
        std::filesystem::remove_all(dir);
        if (!vlxsim::MakeDefaultSystem(dir, error) || !vlxsim::ReadSystem(dir, entries, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        vlxbench::RunningSystem run(std::move(entries));
        if (!run.Start(error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        sim::World& world = run.world;
        sim::Machine& ce1 = *world.FindMachine("CE1");
        // Until CE1 takes code 10, within two virtual minutes (the short mode: 30 s).
        const sim::TimeNs step = sim::kNsPerMs;
        const sim::TimeNs wait = Smoke() ? 30 * sim::kNsPerSec : 120 * sim::kNsPerSec;
        for (sim::TimeNs t = 0; t < wait; t += step) {
            const CexState* s = Cex(ce1);
            if (s != nullptr && Started(*s)) break;
            world.RunFor(step);
        }
        const CexState* s = Cex(ce1);
        if (s == nullptr || !Started(*s)) continue;  // no join to measure: joined stays 0
        const sim::TimeNs from = world.Now();
        state.counters["code10_at_virtual_s"] = static_cast<double>(from) / sim::kNsPerSec;
        const auto start = std::chrono::steady_clock::now();
        for (sim::TimeNs t = 0; t < wait; t += step) {
            s = Cex(ce1);
            if (s == nullptr || Completed(*s)) break;
            world.RunFor(step);
        }
        realSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        virtualSeconds += static_cast<double>(world.Now() - from) / sim::kNsPerSec;
        s = Cex(ce1);
        if (s != nullptr && Completed(*s)) {
            joined += 1;
            realRun += s->Resync.Completions != 0 ? 1 : 0;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.counters["join_virtual_s"] = virtualSeconds;
    state.counters["join_real_s"] = realSeconds;
    state.counters["joined"] = joined;
    state.counters["real_run"] = realRun;
}
BENCHMARK(BM_JoinOfCe2)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(vlxbench::Short);

}  // namespace
