// Cost of a CE memory's hash taken at every quantum: a 32 MB CE with 4 MB in use and a few pages
// written between hashes (the writes' first-touch faults included), against a full hash.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/smoke.h"
#include "sim/core/physical_memory.h"

namespace {

constexpr ULONG kPage = sim::PhysicalMemory::kPageBytes;
constexpr ULONG kUsedPages = 1024;  // 4 MB

void Fill(sim::PhysicalMemory& memory, ULONG pages = kUsedPages) {
    for (ULONG page = 0; page < pages; ++page) memory.Write32(ULONGLONG{page} * kPage * 3 % memory.Size(), page + 1);
}

// A quantum's hash after `state.range(0)` pages were written by host code through pointers.
void IncrementalHash(benchmark::State& state) {
    sim::PhysicalMemory memory(32u << 20);
    Fill(memory);
    benchmark::DoNotOptimize(memory.Hash());
    const auto written = static_cast<ULONG>(state.range(0));
    ULONG round = 0;
    for (auto _ : state) {
        for (ULONG i = 0; i < written; ++i) {
            memory.RamBytes(ULONGLONG{(round * 7 + i * 13) % kUsedPages} * kPage * 3 % memory.Size() + 8, 4)[0] = static_cast<std::uint8_t>(round);
        }
        ++round;
        benchmark::DoNotOptimize(memory.Hash());
    }
}
BENCHMARK(IncrementalHash)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond)->Apply(vlxbench::Short);

// A full hash with `state.range(0)` pages in use (1024: 4 MB; 8192: all 32 MB).
void FullHash(benchmark::State& state) {
    sim::PhysicalMemory memory(32u << 20);
    Fill(memory, static_cast<ULONG>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(memory.FullHash());
}
BENCHMARK(FullHash)->Arg(1024)->Arg(8192)->Unit(benchmark::kMicrosecond)->Apply(vlxbench::Short);

}  // namespace
