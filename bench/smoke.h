// The benchmarks' short mode, for the test suite: with VLX_BENCH_SMOKE set (to anything but 0)
// each benchmark runs one iteration of one repetition over a little virtual time, so that a
// benchmark that no longer runs shows in ctest. The figures of a short run mean nothing.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "sim/core/world.h"

namespace vlxbench {

inline bool Smoke() {
    static const bool smoke = [] {
        const char* value = std::getenv("VLX_BENCH_SMOKE");
        return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
    }();
    return smoke;
}

// Last in a benchmark's registration, BENCHMARK(...)->...->Apply(vlxbench::Short): in the short
// mode it overrides the iterations and repetitions set before it (the library's flags cannot,
// once the code sets them). One repetition also means every run is reported on its own, so an
// error cannot hide behind the aggregates (see bench_main.cpp).
inline void Short(benchmark::internal::Benchmark* b) {
    if (Smoke()) b->Iterations(1)->Repetitions(1);
}

// The virtual time a benchmark runs for: `full`, or `smoke` in the short mode.
inline sim::TimeNs VirtualTime(sim::TimeNs full, sim::TimeNs smoke) { return Smoke() ? smoke : full; }

}  // namespace vlxbench
