// How fast the default system runs: virtual seconds per real second over one virtual hour, idle,
// on the system vlxsim runs (the runner's own assembly: CE models, service stand-ins, network).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench/smoke.h"
#include "sim/core/machine.h"
#include "sim/core/world.h"
#include "sim/runner/assembled_system.h"
#include "sim/runner/system_folder.h"

namespace {

void DefaultSystemHour(benchmark::State& state) {
    // The short mode runs past the IOPs' start-up and the CE pair's boot and synchronisation.
    const sim::TimeNs runFor = vlxbench::VirtualTime(3600 * sim::kNsPerSec, 30 * sim::kNsPerSec);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vlx-bench-system-" + std::to_string(::getpid()));
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        std::string error;
        std::vector<vlxsim::MachineEntry> entries;
        if (!vlxsim::MakeDefaultSystem(dir, error) || !vlxsim::ReadSystem(dir, entries, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        vlxsim::AssembledSystem system(std::move(entries));
        if (!system.LoadModels(error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.ResumeTiming();
        std::string stopped;
        {
            // Made after the system and so destroyed first: its events refer to the system.
            sim::World world(1);
            system.Assemble(world);
            system.PowerOn();
            world.RunUntil(runFor);
            state.counters["switches"] = static_cast<double>(world.SwitchCount());
            // An idle system keeps every machine running; a figure from one that fell over
            // measures something else.
            for (const auto& m : world.Machines()) {
                if (!m->IsRunning()) stopped += (stopped.empty() ? "" : ", ") + m->name();
            }
            if (world.Stuck()) stopped += (stopped.empty() ? "" : ", ") + std::string("the world (stuck)");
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
BENCHMARK(DefaultSystemHour)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Apply(vlxbench::Short);

}  // namespace
