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
#include "bench/workload_run.h"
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

void BM_WorkloadThroughTransport(benchmark::State& state) { vlxbench::RunWorkload(state, false); }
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
