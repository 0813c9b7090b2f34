// The guest workload's systems that the pair benchmarks measure, and their measured run: CE1 alone
// in ordinary mode (a system of one CE and two IOPs), or the default system's two CEs as a lockstep
// pair in single- or dual-processor lockstep, the IOPs synchronising the second CE into the first;
// every CE runs the workload's long records with no pause between them. The measured run is one
// virtual minute, counted as guest instructions retired per real second over both CEs, and with a
// pair only once the second CE has joined (or the start-up's wait is over).
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/running_system.h"
#include "bench/smoke.h"
#include "platform/cpu/ce_processor.h"
#include "platform/registry/registry.h"
#include "sim/core/machine.h"
#include "sim/core/world.h"
#include "sim/runner/system_folder.h"
#include "sim/workload/workload.h"

namespace vlxbench {

enum class PairBenchSystem { kOneOrdinaryCe, kSingleProcessorPair, kDualProcessorPair };

inline constexpr ULONG kPairBenchIterations = 1u << 18;  // changes per record: about 4 M instructions

// Makes `system` in `dir`.
inline bool MakePairBenchSystem(const std::filesystem::path& dir, PairBenchSystem system, std::string& error) {
    const bool pair = system != PairBenchSystem::kOneOrdinaryCe;
    std::filesystem::remove_all(dir);
    if (!vlxsim::MakeDefaultSystem(dir, error, vlxsim::CeTransport::Real)) return false;
    if (!pair) std::filesystem::remove_all(dir / "CE2");
    bool edited = true;
    auto edit = [&](const std::filesystem::path& file, const std::function<void(platform::Registry&)>& change) {
        platform::Registry reg;
        edited = edited && !reg.LoadFile(file).has_value();
        change(reg);
        edited = edited && reg.SaveFile(file) == STATUS_SUCCESS;
    };
    for (const char* iop : {"IOP1", "IOP2"}) {
        edit(dir / iop / "registry.reg", [pair](platform::Registry& reg) {
            if (!pair) {
                reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Monitor", "OvixType", 1);
                return;
            }
            for (const char* synch : {"Ce1AutoSynch", "Ce2AutoSynch"}) {
                reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\SCP", synch, 1);
            }
        });
    }
    for (const char* ce : {"CE1", "CE2"}) {
        if (!pair && std::string(ce) == "CE2") continue;
        edit(dir / ce / "registry.reg", [](platform::Registry& reg) {
            const std::string key = std::string("HKLM\\SYSTEM\\CurrentControlSet\\Services\\") +
                                    workload::kRedirectorServiceName + "\\Parameters";
            reg.SetDword(key, "RecordMilliseconds", 0);
            reg.SetDword(key, "Iterations", kPairBenchIterations);
        });
        std::ofstream model(dir / ce / "ce-model.txt", std::ios::app);
        // A pair as the default system forms it: the CEs' own transport answers the
        // synchronisation and the HAL refuses none.
        switch (system) {
        case PairBenchSystem::kOneOrdinaryCe:
            model << "Mode=ordinary\n";
            break;
        case PairBenchSystem::kSingleProcessorPair:
            model << "Mode=single\nProcessorCount=1\nScriptedTransport=0\nSynchRefuse=0x0,0x0,0x0\n";
            break;
        case PairBenchSystem::kDualProcessorPair:
            model << "Mode=dual\nProcessorCount=2\nScriptedTransport=0\nSynchRefuse=0x0,0x0,0x0\n";
            break;
        }
        edited = edited && model.good();
    }
    if (!edited) error = "the system's files could not be edited";
    return edited;
}

// Measures `system`, made in a folder named `folderPrefix` and the process id, into the counter
// `counter`; with a pair, the counter "pair_formed" says whether the second CE joined within the
// start-up's wait (0: the figure is the first CE's alone and means nothing for the pair).
inline void RunPairBench(benchmark::State& state, PairBenchSystem system, const std::string& folderPrefix, const char* counter) {
    const bool pair = system != PairBenchSystem::kOneOrdinaryCe;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / (folderPrefix + std::to_string(::getpid()));
    const sim::TimeNs span = VirtualTime(60 * sim::kNsPerSec, 100 * sim::kNsPerMs);
    double instructions = 0, realSeconds = 0, formed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string error;
        std::vector<vlxsim::MachineEntry> entries;
        if (!MakePairBenchSystem(dir, system, error) || !vlxsim::ReadSystem(dir, entries, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        RunningSystem run(std::move(entries));
        if (!run.Start(error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        sim::World& world = run.world;
        sim::Machine& ce1 = *world.FindMachine("CE1");
        sim::Machine* ce2 = pair ? world.FindMachine("CE2") : nullptr;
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
        formed += pair && joined ? 1 : 0;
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
    state.counters[counter] = realSeconds > 0 ? instructions / realSeconds : 0;
    if (pair) state.counters["pair_formed"] = formed;
}

}  // namespace vlxbench
