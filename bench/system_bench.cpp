// How fast the default system runs: virtual seconds per real second over one virtual hour, idle;
// over one virtual minute of the default system as vlxsim runs it (the lockstep pair and its guest
// workload); and over one virtual minute with the CE model's data workload at a little over 1,000
// requests a second on each CE (the scripted CE transport, which that workload needs), answered
// on both IOPs by the default registries' stand-in. All on the system vlxsim runs (the runner's
// own assembly: CE models, service stand-ins, network).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "sim/dataclient/data_client.h"
#include "sim/runner/assembled_system.h"
#include "sim/runner/closing.h"
#include "sim/runner/system_folder.h"
#include "sim/workload/workload.h"

namespace {

// The default system as vlxsim assembles it, in `dir`, with `dataWorkload` (when given) as the
// CEs' DataWorkload in their ce-model.txt, which the scripted CE transport makes (the system's
// CEs then run ScriptedTransport=1); false (the state told) when it cannot be made.
bool MakeSystem(benchmark::State& state, const std::filesystem::path& dir,
                std::unique_ptr<vlxsim::AssembledSystem>& system, const char* dataWorkload = nullptr) {
    std::filesystem::remove_all(dir);
    std::string error;
    std::vector<vlxsim::MachineEntry> entries;
    const vlxsim::CeTransport ces = dataWorkload != nullptr ? vlxsim::CeTransport::Scripted : vlxsim::kDefaultCeTransport;
    if (!vlxsim::MakeDefaultSystem(dir, error, ces) || !vlxsim::ReadSystem(dir, entries, error)) {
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

// Virtual seconds per real second: the iteration rate times the virtual time of one.
void ReportVirtualPerReal(benchmark::State& state, sim::TimeNs virtualTime) {
    const double virtualSeconds = static_cast<double>(virtualTime) / static_cast<double>(sim::kNsPerSec);
    state.counters["virtual_per_real"] =
        benchmark::Counter(virtualSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Each iteration: the default system (with `dataWorkload` in the CEs' ce-model.txt when given)
// made in a folder named by `tag`, then run from power-on for `runFor`, timed from the world's
// assembly; `check` looks at the run's world and system before they go and answers an error,
// empty when the figure holds.
void RunFromPowerOn(benchmark::State& state, sim::TimeNs runFor, const std::string& tag, const char* dataWorkload,
                    const std::function<std::string(sim::World&, vlxsim::AssembledSystem&)>& check) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vlx-bench-" + tag + "-" + std::to_string(::getpid()));
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<vlxsim::AssembledSystem> system;
        if (!MakeSystem(state, dir, system, dataWorkload)) break;
        state.ResumeTiming();
        std::string error;
        {
            // Made after the system and so destroyed first: its events refer to the system.
            sim::World world(1);
            system->Assemble(world);
            system->PowerOn();
            world.RunUntil(runFor);
            const std::string stopped = Stopped(world);
            error = !stopped.empty() ? "stopped during the run: " + stopped : check(world, *system);
        }
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    std::filesystem::remove_all(dir);
    ReportVirtualPerReal(state, runFor);
}

void DefaultSystemHour(benchmark::State& state) {
    // The short mode runs past the IOPs' start-up and the CE pair's boot and synchronisation.
    RunFromPowerOn(state, vlxbench::VirtualTime(3600 * sim::kNsPerSec, 30 * sim::kNsPerSec), "system", nullptr,
                   [&state](sim::World& world, vlxsim::AssembledSystem&) {
                       state.counters["switches"] = static_cast<double>(world.SwitchCount());
                       return std::string();
                   });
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
    ReportVirtualPerReal(state, idleFor);
}

// The default system with traffic: the scripted CE transport, whose data workload it needs (the
// CEs of the default system, which run their own operating system, send no such workload), and
// both CEs' data workload on from the start (a setting in their ce-model.txt), 334 credited
// transactions a second in each of its three classes (a little over 1,000 requests a second from
// each CE), each answered on both IOPs by the stand-in client of the default registries; one
// virtual minute from power-on, timed from the world's assembly, as vlxsim times `--until 60s`
// on the same system. Counters: the requests each CE sent, those of them answered by both IOPs
// (the fewer of the two IOPs' answers the CE took), and the answers the stand-in sent on each IOP.
// The same run in vlxsim: a system folder made by `vlxsim --system DIR`, each CE's ce-model.txt
// ending in ScriptedTransport=1, Mode=ordinary, ProcessorCount=2 and DataWorkload=334 (a later
// line holds over an earlier one), then `vlxsim --system DIR --until 60s`; its speed line gives
// the figure and its closing lines the requests and answers.
constexpr const char* kTrafficWorkload = "334";

void DefaultSystemTrafficMinute(benchmark::State& state) {
    std::uint64_t sent = 0, answered = 0, iopAnswers = 0, switches = 0;
    RunFromPowerOn(state, vlxbench::VirtualTime(60 * sim::kNsPerSec, 12 * sim::kNsPerSec), "traffic", kTrafficWorkload,
                   [&](sim::World& world, vlxsim::AssembledSystem& system) {
                       const auto& ce1 = system.model(1)->firmware()->traffic().counts();
                       const auto& ce2 = system.model(2)->firmware()->traffic().counts();
                       sent = ce1.data;
                       answered = std::min(ce1.answered[0], ce1.answered[1]);
                       iopAnswers = 0;
                       for (const char* iop : {"IOP1", "IOP2"}) {
                           iopAnswers = std::max<std::uint64_t>(iopAnswers, dataclient::DataClientCountsOf(*world.FindMachine(iop)).answered);
                       }
                       // A run whose workload never got going, or whose requests were not answered
                       // by both IOPs, measures something else (a request sent in the last
                       // instants may still be on its way). CE2, which joins the pair later, counts
                       // from its join.
                       if (sent == 0) return std::string("the CEs' data workload did not run");
                       if (answered + 100 < sent) {
                           return "of CE1's " + std::to_string(sent) + " requests only " + std::to_string(answered) +
                                  " were answered by both IOPs";
                       }
                       if (!vlxbench::Smoke() && std::min(ce2.answered[0], ce2.answered[1]) == 0) {
                           return std::string("CE2's requests were not answered by both IOPs");
                       }
                       switches = world.SwitchCount();
                       return std::string();
                   });
    state.counters["requests_per_ce"] = static_cast<double>(sent);
    state.counters["answered_per_ce"] = static_cast<double>(answered);
    state.counters["answers_per_iop"] = static_cast<double>(iopAnswers);
    // The world's context switches per request of the pair: where its host time mostly goes.
    state.counters["switches_per_request"] = sent != 0 ? static_cast<double>(switches) / static_cast<double>(sent) : 0;
}

// The default system as vlxsim runs it with no arguments, for one virtual minute from power-on:
// the lockstep pair (CE2 joins CE1 at about 11 s), whose guest workload (one record at a time,
// answered by both IOPs' workload provider) is the traffic its CEs send. Counter: the records
// each CE had answered.
void DefaultSystemPairMinute(benchmark::State& state) {
    std::uint64_t records = 0;
    RunFromPowerOn(state, vlxbench::VirtualTime(60 * sim::kNsPerSec, 12 * sim::kNsPerSec), "pair", nullptr,
                   [&records](sim::World& world, vlxsim::AssembledSystem&) {
                       records = workload::RedirectorCountsOf(*world.FindMachine("CE1")).completed;
                       return records == 0 ? std::string("the guest workload had no record answered") : std::string();
                   });
    state.counters["records_per_ce"] = static_cast<double>(records);
}

// Every figure: the median of five runs of one iteration, in milliseconds.
void FiveRuns(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK(DefaultSystemHour)->Apply(FiveRuns)->UseRealTime()->Apply(vlxbench::Short);
BENCHMARK(DefaultSystemTrafficMinute)->Apply(FiveRuns)->UseRealTime()->Apply(vlxbench::Short);
BENCHMARK(DefaultSystemPairMinute)->Apply(FiveRuns)->UseRealTime()->Apply(vlxbench::Short);
BENCHMARK(DefaultSystemIdleHour)->Apply(FiveRuns)->UseManualTime()->Apply(vlxbench::Short);

}  // namespace
