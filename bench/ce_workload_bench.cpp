// The guest workload's busy part (its changes of the working set, hashes and time-stamp reads) as
// guest instructions retired per real second: guest_ips_transport on CE1 of a system of one CE
// and two IOPs as vlxsim runs it, its records going through the CE transport in ordinary mode
// (long records, no pause between them, so that the busy part dominates), beside guest_ips on
// the CE processor model alone running the same guest code with no system around it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/smoke.h"
#include "platform/cpu/ce_processor.h"
#include "platform/cpu/simcpu.h"
#include "platform/cpu/tests/flat_ram.h"
#include "platform/nt/guest_images.h"
#include "platform/registry/registry.h"
#include "sim/core/machine.h"
#include "sim/core/world.h"
#include "sim/runner/assembled_system.h"
#include "sim/runner/system_folder.h"
#include "sim/workload/workload.h"

namespace {

// Changes per record: about 4 M instructions, 8 ms of a 500 MHz CE.
constexpr ULONG kIterations = 1u << 18;

void BM_WorkloadThroughTransport(benchmark::State& state) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vlx-ce-workload-bench-" + std::to_string(::getpid()));
    const sim::TimeNs span = vlxbench::VirtualTime(2 * sim::kNsPerSec, 100 * sim::kNsPerMs);
    double instructions = 0, realSeconds = 0;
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
        edit(dir / "CE1" / "registry.reg", [](platform::Registry& reg) {
            const std::string key = std::string("HKLM\\SYSTEM\\CurrentControlSet\\Services\\") +
                                    workload::kRedirectorServiceName + "\\Parameters";
            reg.SetDword(key, "RecordMilliseconds", 0);
            reg.SetDword(key, "Iterations", kIterations);
        });
        if (!edited || !vlxsim::ReadSystem(dir, entries, error)) {
            state.SkipWithError(edited ? error.c_str() : "the system's registries could not be edited");
            break;
        }
        // The system outlives its world: the world's events and stop hooks refer to its models and cables.
        vlxsim::AssembledSystem system(std::move(entries));
        if (!system.LoadModels(error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        sim::World world(1);
        system.Assemble(world);
        system.PowerOn();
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
        if (!ce.IsRunning()) state.SkipWithError("CE1 stopped");
        if (!vlxbench::Smoke() && workload::RedirectorCountsOf(ce).completed == recordsBefore) {
            state.SkipWithError("no record was answered in the measured run");
        }
        state.ResumeTiming();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.counters["guest_ips_transport"] = realSeconds > 0 ? instructions / realSeconds : 0;
}
BENCHMARK(BM_WorkloadThroughTransport)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(vlxbench::Short);

// The same guest code on the processor model alone: the image at its link address through one
// page table, run from its benchmark entry (the busy part for ever, no record) in 50 M-instruction
// budgets.
void BM_WorkloadOnProcessorModel(benchmark::State& state) {
    const std::vector<std::uint8_t> image = workload::Image();
    platform::guest::images::ImageHeader header;
    if (!platform::guest::images::ReadHeader(image, header)) {
        state.SkipWithError("the workload's image has no header");
        return;
    }
    constexpr std::uint32_t kPageDirectory = 0x10000, kPageTable = 0x11000, kLinearBase = 0x80400000,
                            kPhysicalBase = 0x400000;
    cpu::test::FlatRam ram(8u << 20);
    ram.Put(kPhysicalBase + (header.base - kLinearBase), image);
    for (std::uint32_t i = 0; i < 1024; ++i) ram.Put32(kPageTable + 4 * i, (kPhysicalBase + (i << 12)) | 3);
    ram.Put32(kPageDirectory + 4 * (kLinearBase >> 22), kPageTable | 3);
    cpu::NoPorts ports;
    cpu::LocalTime time;
    cpu::SimCpu cpu(ram, ports, time);
    if (cpu.SetCr(3, kPageDirectory).faulted || cpu.SetCr(0, cpu.Cr(0) | cpu::kCr0Pg).faulted) {
        state.SkipWithError("paging refused");
        return;
    }
    // The benchmark entry: the export after "main" in the image's table.
    std::uint32_t spin = 0;
    for (std::uint32_t at = header.exports - header.base; at + 8 <= image.size(); at += 8) {
        std::uint32_t name = 0, address = 0;
        std::memcpy(&name, image.data() + at, 4);
        std::memcpy(&address, image.data() + at + 4, 4);
        if (name == 0) break;
        if (std::string(reinterpret_cast<const char*>(image.data() + (name - header.base))) == "spin") spin = address;
    }
    if (spin == 0) {
        state.SkipWithError("the workload's image has no spin entry");
        return;
    }
    cpu.SetEip(spin);
    const std::uint64_t budget = vlxbench::Smoke() ? 10'000 : 50'000'000;
    const std::uint64_t start = cpu.Retired();
    for (auto _ : state) {
        if (cpu.Run(budget) != cpu::RunEnd::kBudget) {
            state.SkipWithError("the workload stopped");
            return;
        }
    }
    state.counters["guest_ips"] = benchmark::Counter(static_cast<double>(cpu.Retired() - start), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WorkloadOnProcessorModel)->Unit(benchmark::kMillisecond)->Iterations(4)->Apply(vlxbench::Short);

}  // namespace
