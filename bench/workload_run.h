// The guest workload's system as the CE workload benches run it: one CE and two IOPs as vlxsim
// runs them, CE1's records (long ones, no pause between them, so that the busy part dominates)
// going through the CE transport, CE1 in ordinary mode or in single-processor lockstep.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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

namespace vlxbench {

// Changes per record: about 4 M instructions, 8 ms of a 500 MHz CE.
inline constexpr ULONG kWorkloadIterations = 1u << 18;

// CE1's guest instructions per real second with its records through the transport, in the mode
// `lockstep` names: single-processor lockstep (Mode=single, on processor 0 alone) or ordinary;
// with `sweep` the transport's memory sweep runs at its defaults (MemorySweepState 2).
inline void RunWorkload(benchmark::State& state, bool lockstep, bool sweep = false) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ((lockstep ? "vlx-ce-workload-lockstep-" : "vlx-ce-workload-ordinary-") + std::string(sweep ? "sweep-" : "") +
         std::to_string(::getpid()));
    const sim::TimeNs span = VirtualTime(2 * sim::kNsPerSec, 100 * sim::kNsPerMs);
    double instructions = 0, realSeconds = 0, records = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        std::string error;
        std::vector<vlxsim::MachineEntry> entries;
        if (!vlxsim::MakeDefaultSystem(dir, error, vlxsim::CeTransport::Real)) {
            state.SkipWithError(error.c_str());
            break;
        }
        std::filesystem::remove_all(dir / "CE2");
        bool edited = true;
        auto edit = [&](const std::filesystem::path& file, const std::function<void(platform::Registry&)>& change) {
            platform::Registry reg;
            edited = edited && !reg.LoadFile(file).has_value();
            change(reg);
            edited = edited && reg.SaveFile(file) == STATUS_SUCCESS;
        };
        for (const char* iop : {"IOP1", "IOP2"}) {
            edit(dir / iop / "registry.reg", [](platform::Registry& reg) {
                reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Monitor", "OvixType", 1);
            });
        }
        edit(dir / "CE1" / "registry.reg", [sweep](platform::Registry& reg) {
            const std::string key = std::string("HKLM\\SYSTEM\\CurrentControlSet\\Services\\") +
                                    workload::kRedirectorServiceName + "\\Parameters";
            reg.SetDword(key, "RecordMilliseconds", 0);
            reg.SetDword(key, "Iterations", kWorkloadIterations);
            if (sweep) reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Services\\VlxCex\\Parameters", "MemorySweepState", 2);
        });
        if (lockstep) {
            // A later line of the file holds over an earlier one.
            std::ofstream model(dir / "CE1" / "ce-model.txt", std::ios::app);
            model << "Mode=single\nProcessorCount=1\n";
            edited = edited && model.good();
        }
        if (!edited || !vlxsim::ReadSystem(dir, entries, error)) {
            state.SkipWithError(edited ? error.c_str() : "the system's registries could not be edited");
            break;
        }
        vlxbench::RunningSystem run(std::move(entries));
        if (!run.Start(error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        sim::World& world = run.world;
        sim::Machine& ce = *world.FindMachine("CE1");
        // Until the workload's first record is answered: the IOPs boot CE1, its transport starts.
        for (int s = 0; s < 240 && workload::RedirectorCountsOf(ce).completed == 0; ++s) world.RunFor(sim::kNsPerSec / 2);
        if (workload::RedirectorCountsOf(ce).completed == 0) {
            state.SkipWithError("the workload did not start");
            break;
        }
        const std::uint64_t before = cpu::GuestInstructionsRetired(ce);
        const ULONG recordsBefore = workload::RedirectorCountsOf(ce).completed;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        world.RunFor(span);  // the span is the point: the measured run
        realSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        instructions += static_cast<double>(cpu::GuestInstructionsRetired(ce) - before);
        records += static_cast<double>(workload::RedirectorCountsOf(ce).completed - recordsBefore);
        if (!ce.IsRunning()) state.SkipWithError("CE1 stopped");
        if (!Smoke() && workload::RedirectorCountsOf(ce).completed == recordsBefore) {
            state.SkipWithError("no record was answered in the measured run");
        }
        state.ResumeTiming();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.counters["guest_ips_transport"] = realSeconds > 0 ? instructions / realSeconds : 0;
    // The retired count includes what an idle lockstep CE retires waiting for its quantum's end
    // (an answer is delivered only there): the records answered per real second compare the
    // workload itself.
    state.counters["records_per_s"] = realSeconds > 0 ? records / realSeconds : 0;
}

}  // namespace vlxbench
