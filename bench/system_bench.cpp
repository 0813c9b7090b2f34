// How fast the default system runs: virtual seconds per real second over one virtual hour.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/zic/fabric.h"
#include "sim/core/machine.h"
#include "sim/core/world.h"
#include "sim/runner/system_folder.h"

namespace {

void DefaultSystemHour(benchmark::State& state) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vlx-bench-system";
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        std::string error;
        std::vector<vlxsim::MachineEntry> entries;
        if (!vlxsim::MakeDefaultSystem(dir, error) || !vlxsim::ReadSystem(dir, entries, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.ResumeTiming();
        {
            sim::World world(1);
            for (const auto& e : entries) {
                sim::Machine& m = world.AddMachine(e.name, e.folder.string());
                std::vector<std::string> missing;
                m.SetDrivers(vlxsim::DriversToLoad(e.folder / "registry.reg", missing));
            }
            platform::zic::Fabric fabric(world);
            vlxsim::CableSystem(fabric, world, entries);
            for (const auto& e : entries) world.FindMachine(e.name)->PowerOn();
            world.RunUntil(3600 * sim::kNsPerSec);
            state.counters["switches"] = static_cast<double>(world.SwitchCount());
        }
    }
    std::filesystem::remove_all(dir);
    // Virtual seconds per real second: the iteration rate times one hour.
    state.counters["virtual_per_real"] =
        benchmark::Counter(3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(DefaultSystemHour)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
