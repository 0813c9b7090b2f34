// The guest workload on the default system's lockstep pair, as guest instructions retired per real
// second over one virtual minute once the second CE has joined: with both CEs in dual-processor
// lockstep (dual_pair_ips; processor 1 of each CE serving its card) beside both in single-processor
// lockstep (single_pair_ips, the lockstep pair's figure). pair_formed says whether the second CE
// joined within the start-up's wait (0: the figure is the first CE's alone).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/smoke.h"
#include "bench/running_system.h"
#include "platform/cpu/ce_processor.h"
#include "platform/registry/registry.h"
#include "sim/core/machine.h"
#include "sim/core/world.h"
#include "sim/runner/system_folder.h"
#include "sim/workload/workload.h"

namespace {

using vlxbench::Smoke;

constexpr ULONG kIterations = 1u << 18;  // changes per record: about 4 M instructions

// Makes the system in `dir`: the default system with both CEs in dual-processor lockstep (`dual`)
// or in single-processor lockstep, the IOPs synchronising the second into the first, both running
// the workload's long records with no pause between them.
bool MakeSystem(const std::filesystem::path& dir, bool dual, std::string& error) {
    std::filesystem::remove_all(dir);
    if (!vlxsim::MakeDefaultSystem(dir, error, vlxsim::CeTransport::Real)) return false;
    bool edited = true;
    auto edit = [&](const std::filesystem::path& file, const std::function<void(platform::Registry&)>& change) {
        platform::Registry reg;
        edited = edited && !reg.LoadFile(file).has_value();
        change(reg);
        edited = edited && reg.SaveFile(file) == STATUS_SUCCESS;
    };
    for (const char* iop : {"IOP1", "IOP2"}) {
        edit(dir / iop / "registry.reg", [](platform::Registry& reg) {
            for (const char* synch : {"Ce1AutoSynch", "Ce2AutoSynch"}) {
                reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\SCP", synch, 1);
            }
        });
    }
    for (const char* ce : {"CE1", "CE2"}) {
        edit(dir / ce / "registry.reg", [](platform::Registry& reg) {
            const std::string key = std::string("HKLM\\SYSTEM\\CurrentControlSet\\Services\\") +
                                    workload::kRedirectorServiceName + "\\Parameters";
            reg.SetDword(key, "RecordMilliseconds", 0);
            reg.SetDword(key, "Iterations", kIterations);
        });
        std::ofstream model(dir / ce / "ce-model.txt", std::ios::app);
        // As the default system forms its pair: the CEs' own transport answers the
        // synchronisation and the HAL refuses none.
        model << (dual ? "Mode=dual\nProcessorCount=2\n" : "Mode=single\nProcessorCount=1\n")
              << "ScriptedTransport=0\nSynchRefuse=0x0,0x0,0x0\n";
        edited = edited && model.good();
    }
    if (!edited) error = "the system's files could not be edited";
    return edited;
}

void RunOne(benchmark::State& state, bool dual) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ((dual ? "vlx-dual-bench-dual-" : "vlx-dual-bench-single-") + std::to_string(::getpid()));
    const sim::TimeNs span = vlxbench::VirtualTime(60 * sim::kNsPerSec, 100 * sim::kNsPerMs);
    double instructions = 0, realSeconds = 0, formed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string error;
        std::vector<vlxsim::MachineEntry> entries;
        if (!MakeSystem(dir, dual, error) || !vlxsim::ReadSystem(dir, entries, error)) {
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
        sim::Machine* ce2 = world.FindMachine("CE2");
        // Until the workload's first record is answered, and with the pair until the second CE
        // runs guest code of its own (it joined), each within two virtual minutes.
        for (int s = 0; s < 240 && workload::RedirectorCountsOf(ce1).completed == 0; ++s) world.RunFor(sim::kNsPerSec / 2);
        if (workload::RedirectorCountsOf(ce1).completed == 0) {
            state.SkipWithError("the workload did not start");
            break;
        }
        bool joined = ce2 == nullptr;
        // The short mode waits only briefly for the join: a busy CE takes minutes of host time
        // for two virtual ones.
        const int halfSeconds = Smoke() ? 4 : 240;
        for (int s = 0; s < halfSeconds && !joined; ++s) {
            world.RunFor(sim::kNsPerSec / 2);
            joined = cpu::GuestInstructionsRetired(*ce2) != 0;
        }
        formed += joined ? 1 : 0;
        const std::uint64_t before = cpu::GuestInstructionsRetired(ce1) + (ce2 != nullptr ? cpu::GuestInstructionsRetired(*ce2) : 0);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        world.RunFor(span);  // the span is the point: the measured run
        realSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        const std::uint64_t after = cpu::GuestInstructionsRetired(ce1) + (ce2 != nullptr ? cpu::GuestInstructionsRetired(*ce2) : 0);
        instructions += static_cast<double>(after - before);
        if (!ce1.IsRunning()) state.SkipWithError("CE1 stopped");
        state.ResumeTiming();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.counters[dual ? "dual_pair_ips" : "single_pair_ips"] = realSeconds > 0 ? instructions / realSeconds : 0;
    state.counters["pair_formed"] = formed;
}

void BM_SingleProcessorPair(benchmark::State& state) { RunOne(state, false); }
BENCHMARK(BM_SingleProcessorPair)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(vlxbench::Short);

void BM_DualProcessorPair(benchmark::State& state) { RunOne(state, true); }
BENCHMARK(BM_DualProcessorPair)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(vlxbench::Short);

}  // namespace
