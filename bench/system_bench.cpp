// How fast the default system runs: virtual seconds per real second over one virtual hour, idle,
// and over one virtual minute with the CEs' data workload, on the system vlxsim runs (the
// runner's own assembly: CE models, service stand-ins, network).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/smoke.h"
#include "sim/cemodel/ce_model.h"
#include "sim/cemodel/firmware.h"
#include "sim/core/machine.h"
#include "sim/core/world.h"
#include "sim/runner/assembled_system.h"
#include "sim/runner/closing.h"
#include "sim/runner/system_folder.h"

namespace {

// The default system as vlxsim assembles it, in `dir`, with `dataWorkload` (when given) as the
// CEs' DataWorkload in their ce-model.txt; false (the state told) when it cannot be made.
bool MakeSystem(benchmark::State& state, const std::filesystem::path& dir,
                std::unique_ptr<vlxsim::AssembledSystem>& system, const char* dataWorkload = nullptr) {
    std::filesystem::remove_all(dir);
    std::string error;
    std::vector<vlxsim::MachineEntry> entries;
    if (!vlxsim::MakeDefaultSystem(dir, error) || !vlxsim::ReadSystem(dir, entries, error)) {
        state.SkipWithError(error.c_str());
        return false;
    }
    if (dataWorkload != nullptr) {
        for (const auto& e : entries) {
            if (e.isIop) continue;
            const std::filesystem::path file = e.folder / cemodel::kSettingsFile;
            std::ifstream in(file);
            std::stringstream text;
            text << in.rdbuf();
            std::string settings = text.str();
            const std::string line = "\nDataWorkload=0\n";
            const std::size_t at = settings.find(line);
            if (at == std::string::npos) {
                state.SkipWithError(("no DataWorkload line in " + file.string()).c_str());
                return false;
            }
            settings.replace(at, line.size(), std::string("\nDataWorkload=") + dataWorkload + "\n");
            std::ofstream(file, std::ios::trunc) << settings;
        }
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

// The default system with traffic: both CEs' data workload on from the start (a setting in their
// ce-model.txt), 334 credited transactions a second in each of its three classes (a little over
// 1,000 requests a second from each CE), each answered on both IOPs by the stand-in client of the
// default registries; one virtual minute from power-on, timed from the world's assembly, as
// vlxsim times `--until 60s` on the same system.
constexpr const char* kTrafficWorkload = "334";

void DefaultSystemTrafficMinute(benchmark::State& state) {
    const sim::TimeNs runFor = vlxbench::VirtualTime(60 * sim::kNsPerSec, 12 * sim::kNsPerSec);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vlx-bench-traffic-" + std::to_string(::getpid()));
    std::uint64_t transactions = 0;
    std::uint64_t answered = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<vlxsim::AssembledSystem> system;
        if (!MakeSystem(state, dir, system, kTrafficWorkload)) break;
        state.ResumeTiming();
        std::string stopped;
        {
            sim::World world(1);
            system->Assemble(world);
            system->PowerOn();
            world.RunUntil(runFor);
            stopped = Stopped(world);
            transactions = answered = 0;
            for (int ce = 1; ce <= 2; ++ce) {
                transactions += system->model(ce)->firmware()->traffic().counts().data;
                answered += system->model(ce)->firmware()->traffic().counts().piggyBacked;
            }
        }
        if (!stopped.empty()) {
            state.SkipWithError(("stopped during the run: " + stopped).c_str());
            break;
        }
        // A run whose workload never got going, or was never answered, measures something else.
        if (transactions == 0 || answered == 0) {
            state.SkipWithError("the CEs' data workload did not run or was not answered");
            break;
        }
    }
    std::filesystem::remove_all(dir);
    const double virtualSeconds = static_cast<double>(runFor) / static_cast<double>(sim::kNsPerSec);
    state.counters["virtual_per_real"] =
        benchmark::Counter(virtualSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["transactions"] = static_cast<double>(transactions);
}

BENCHMARK(DefaultSystemHour)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Apply(vlxbench::Short);

BENCHMARK(DefaultSystemTrafficMinute)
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
