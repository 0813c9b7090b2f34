// The CE processor's speed: guest instructions retired per real second on the loop
// "add eax, ecx; mov [edi], eax; add edi, 4; and edi, 0x20FFFF; dec ecx; jnz" with paging on
// (4 KB pages), as the counter guest_ips; and guest_ips_rep on copies and fills by REP.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "bench/smoke.h"
#include "platform/cpu/simcpu.h"
#include "platform/cpu/tests/flat_ram.h"

namespace {

constexpr std::uint32_t kImageBase = 0x20000;
constexpr unsigned kLoopEntry = 3;  // the image's entry table: loop_n
constexpr unsigned kRepLoopEntry = 45;  // rep_loop
constexpr std::uint32_t kPageDirectory = 0x10000, kPageTable = 0x11000;

// Runs the image's loop at entry `entry` (ECX 0: endless) in 50 M-instruction budgets on a paged
// flat memory, and reports as `counter` the work done per host second: retired instructions,
// and with `countIterations` each iteration of a repeated string instruction as one (the
// instruction itself retires once).
void RunGuestLoop(benchmark::State& state, unsigned entry, bool countIterations, const char* counter) {
    std::ifstream in(VLX_GUEST_PROGRAMS, std::ios::binary);
    const std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(in), {}};
    if (image.size() < 64) {
        state.SkipWithError("guest image missing");
        return;
    }
    cpu::test::FlatRam ram(4u << 20);
    ram.Put(kImageBase, image);
    for (std::uint32_t i = 0; i < 1024; ++i) ram.Put32(kPageTable + 4 * i, (i << 12) | 3);
    ram.Put32(kPageDirectory, kPageTable | 3);
    cpu::NoPorts ports;
    cpu::LocalTime time;
    cpu::SimCpu cpu(ram, ports, time);
    if (cpu.SetCr(3, kPageDirectory).faulted || cpu.SetCr(0, cpu.Cr(0) | cpu::kCr0Pg).faulted) {
        state.SkipWithError("paging refused");
        return;
    }
    cpu.SetEip(ram.Get32(kImageBase + 4 * entry));
    cpu.Set(cpu::kEcx, 0);
    cpu.Set(cpu::kEsp, 0x9000);
    const std::uint64_t budget = vlxbench::Smoke() ? 10'000 : 50'000'000;
    auto work = [&cpu, countIterations] { return cpu.Retired() + (countIterations ? cpu.State().iterations : 0); };
    const std::uint64_t start = work();
    for (auto _ : state) {
        if (cpu.Run(budget) != cpu::RunEnd::kBudget) {
            state.SkipWithError("the loop stopped");
            return;
        }
    }
    state.counters[counter] = benchmark::Counter(static_cast<double>(work() - start), benchmark::Counter::kIsRate);
}

void BM_GuestLoop(benchmark::State& state) { RunGuestLoop(state, kLoopEntry, false, "guest_ips"); }
BENCHMARK(BM_GuestLoop)->Unit(benchmark::kMillisecond)->Iterations(4)->Apply(vlxbench::Short);

// The same on a loop heavy in REP MOVSD and REP STOSB, as guest_ips_rep.
void BM_GuestRepLoop(benchmark::State& state) { RunGuestLoop(state, kRepLoopEntry, true, "guest_ips_rep"); }
BENCHMARK(BM_GuestRepLoop)->Unit(benchmark::kMillisecond)->Iterations(4)->Apply(vlxbench::Short);

}  // namespace
