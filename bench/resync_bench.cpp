// The join of the default system's CE2 (32 MB) into the running CE1 by the resynchronisation's
// run (its memory copy and knothole). From the instant CE1's run takes the IOPs'
// CeSynchStart (code 10) to the instant it sends its restart entry (message 12), the copy of the
// whole memory: copy_virtual_s and copy_real_s, with chunks (sent), chunks_written (by CE2's card
// into its memory), copied_mb (bytes the chunks carried) and skipped_mb (zeros not sent); and to the instant it takes CeSynchComplete (code 14), the
// whole join: join_virtual_s and join_real_s, 0 with joined 0 while no joining CE starts at the
// restart entry (the IOPs then abort the run; the figures of the copy stand). copied is 0 when the
// copy did not end within the wait (its figures then mean nothing); code10_at_virtual_s is the
// virtual instant the run started at.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/smoke.h"
#include "bench/running_system.h"
#include "platform/zic/card.h"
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

// CE1's run has taken code 10 (state 0's go-ahead), sent its restart entry (state 7), or ended.
bool Started(const CexState& s) { return s.Resync.HandlerRuns[1] != 0; }
bool EntrySent(const CexState& s) { return s.Resync.HandlerRuns[7] != 0; }
bool Completed(const CexState& s) { return s.Resync.Completions != 0; }
bool Ended(const CexState& s) { return Completed(s) || s.Resync.Aborts != 0; }

void BM_JoinOfCe2(benchmark::State& state) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vlx-resync-bench-" + std::to_string(::getpid()));
    double copyVirtual = 0, copyReal = 0, joinVirtual = 0, joinReal = 0, copied = 0, joined = 0;
    double chunks = 0, written = 0, copiedMb = 0, skippedMb = 0;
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
        // Steps of 1 ms: CE1's transport runs, then takes code 10, within two virtual minutes
        // (the short mode: 30 s).
        const sim::TimeNs step = sim::kNsPerMs;
        const sim::TimeNs wait = Smoke() ? 30 * sim::kNsPerSec : 120 * sim::kNsPerSec;
        auto runUntil = [&](auto&& done) {
            for (sim::TimeNs t = 0; t < wait; t += step) {
                const CexState* s = Cex(ce1);
                if (s == nullptr || done(*s)) return s != nullptr;
                world.RunFor(step);
            }
            return false;
        };
        for (sim::TimeNs t = 0; t < wait && Cex(ce1) == nullptr; t += step) world.RunFor(step);
        if (Cex(ce1) == nullptr) continue;
        if (!runUntil(Started)) continue;  // no run to measure: copied stays 0
        const sim::TimeNs from = world.Now();
        state.counters["code10_at_virtual_s"] = static_cast<double>(from) / sim::kNsPerSec;
        const auto start = std::chrono::steady_clock::now();
        const bool sent = runUntil(EntrySent);
        const auto entryAt = std::chrono::steady_clock::now();
        if (sent) {
            const CexState& s = *Cex(ce1);
            copied += 1;
            copyVirtual += static_cast<double>(world.Now() - from) / sim::kNsPerSec;
            copyReal += std::chrono::duration<double>(entryAt - start).count();
            chunks += s.Copy.Chunks;
            copiedMb += static_cast<double>(s.Copy.CopiedBytes) / (1024.0 * 1024.0);
            skippedMb += static_cast<double>(s.Copy.BytesNotSent) / (1024.0 * 1024.0);
            if (const auto* card = world.FindMachine("CE2")->InstalledHardware<platform::zic::Card>()) {
                written += static_cast<double>(card->counters().chunksWritten);
            }
        }
        const bool ended = sent && runUntil(Ended);
        if (ended && Completed(*Cex(ce1))) {
            joined += 1;
            joinVirtual += static_cast<double>(world.Now() - from) / sim::kNsPerSec;
            joinReal += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.counters["copy_virtual_s"] = copyVirtual;
    state.counters["copy_real_s"] = copyReal;
    state.counters["chunks"] = chunks;
    state.counters["chunks_written"] = written;
    state.counters["copied_mb"] = copiedMb;
    state.counters["skipped_mb"] = skippedMb;
    state.counters["copied"] = copied;
    state.counters["join_virtual_s"] = joinVirtual;
    state.counters["join_real_s"] = joinReal;
    state.counters["joined"] = joined;
}
BENCHMARK(BM_JoinOfCe2)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(vlxbench::Short);

}  // namespace
