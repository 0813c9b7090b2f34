// The guest workload for one virtual minute, as guest instructions retired per real second: on one
// CE in ordinary mode (single_ips; a system of one CE and two IOPs), and on the lockstep pair of the
// default system's two CEs (pair_ips, both CEs counted from the instant the second one runs). The
// pair's figure is measured only once the second CE has joined the first; pair_formed says whether
// it did within the start-up's wait (0: the figure is the first CE's alone and means nothing for
// the pair).
#include "bench/pair_run.h"

namespace {

using vlxbench::PairBenchSystem;

void BM_OneCeInOrdinaryMode(benchmark::State& state) {
    vlxbench::RunPairBench(state, PairBenchSystem::kOneOrdinaryCe, "vlx-pair-bench-single-", "single_ips");
}
BENCHMARK(BM_OneCeInOrdinaryMode)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(vlxbench::Short);

void BM_LockstepPair(benchmark::State& state) {
    vlxbench::RunPairBench(state, PairBenchSystem::kSingleProcessorPair, "vlx-pair-bench-pair-", "pair_ips");
}
BENCHMARK(BM_LockstepPair)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(vlxbench::Short);

}  // namespace
