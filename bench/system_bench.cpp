// How fast the default system runs: virtual seconds per real second over one virtual hour, idle,
// on the system vlxsim runs (the runner's own assembly: CE models, service stand-ins, network).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/smoke.h"
#include "sim/core/machine.h"
#include "sim/core/world.h"
#include "sim/runner/assembled_system.h"
#include "sim/runner/closing.h"
#include "sim/runner/system_folder.h"

namespace {

// The default system as vlxsim assembles it, in `dir`; false (the state told) when it cannot be made.
bool MakeSystem(benchmark::State& state, const std::filesystem::path& dir,
                std::unique_ptr<vlxsim::AssembledSystem>& system) {
    std::filesystem::remove_all(dir);
    std::string error;
    std::vector<vlxsim::MachineEntry> entries;
    if (!vlxsim::MakeDefaultSystem(dir, error) || !vlxsim::ReadSystem(dir, entries, error)) {
        state.SkipWithError(error.c_str());
        return false;
    }
    system = std::make_unique<vlxsim::AssembledSystem>(std::move(entries));
    if (!system->LoadModels(error)) {
        state.SkipWithError(error.c_str());
        return false;
    }
    return true;
}

// The machines that stopped during a run, or the world's being stuck: an idle system keeps every
// machine running, and a figure from one that fell over measures something else.
std::string Stopped(const sim::World& world) {
    std::string stopped;
    for (const auto& m : world.Machines()) {
        if (!m->IsRunning()) stopped += (stopped.empty() ? "" : ", ") + m->name();
    }
    if (world.Stuck()) stopped += (stopped.empty() ? "" : ", ") + std::string("the world (stuck)");
    return stopped;
}

void DefaultSystemHour(benchmark::State& state) {
    // The short mode runs past the IOPs' start-up and the CE pair's boot and synchronisation.
    const sim::TimeNs runFor = vlxbench::VirtualTime(3600 * sim::kNsPerSec, 30 * sim::kNsPerSec);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vlx-bench-system-" + std::to_string(::getpid()));
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<vlxsim::AssembledSystem> system;
        if (!MakeSystem(state, dir, system)) break;
        state.ResumeTiming();
        std::string stopped;
        {
            // Made after the system and so destroyed first: its events refer to the system.
            sim::World world(1);
            system->Assemble(world);
            system->PowerOn();
            world.RunUntil(runFor);
            state.counters["switches"] = static_cast<double>(world.SwitchCount());
            stopped = Stopped(world);
        }
        if (!stopped.empty()) {
            state.SkipWithError(("stopped during the run: " + stopped).c_str());
            break;
        }
    }
    std::filesystem::remove_all(dir);
    // Virtual seconds per real second: the iteration rate times the virtual time of one.
    const double virtualSeconds = static_cast<double>(runFor) / static_cast<double>(sim::kNsPerSec);
    state.counters["virtual_per_real"] =
        benchmark::Counter(virtualSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// The idle system alone: one virtual hour after the start-up span (the IOPs' join, the CE pair's
// boot and synchronisation), timed from the instant the world reaches the span's end, as vlxsim's
// own second speed figure is.
void DefaultSystemIdleHour(benchmark::State& state) {
    const sim::TimeNs idleFor = vlxbench::VirtualTime(3600 * sim::kNsPerSec, 10 * sim::kNsPerSec);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vlx-bench-idle-" + std::to_string(::getpid()));
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        std::unique_ptr<vlxsim::AssembledSystem> system;
        if (!MakeSystem(state, dir, system)) break;
        std::string stopped;
        double seconds = 0;
        {
            sim::World world(1);
            Clock::time_point mark{};
            world.SetHostTimeMark(vlxsim::kStartUpSpan, [&mark] { mark = Clock::now(); });
            system->Assemble(world);
            system->PowerOn();
            world.RunUntil(vlxsim::kStartUpSpan + idleFor);
            seconds = std::chrono::duration<double>(Clock::now() - mark).count();
            stopped = Stopped(world);
        }
        if (!stopped.empty()) {
            state.SkipWithError(("stopped during the run: " + stopped).c_str());
            break;
        }
        state.SetIterationTime(seconds);
    }
    std::filesystem::remove_all(dir);
    const double virtualSeconds = static_cast<double>(idleFor) / static_cast<double>(sim::kNsPerSec);
    state.counters["virtual_per_real"] =
        benchmark::Counter(virtualSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(DefaultSystemHour)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Apply(vlxbench::Short);

BENCHMARK(DefaultSystemIdleHour)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Apply(vlxbench::Short);

}  // namespace
