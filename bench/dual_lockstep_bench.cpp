// The guest workload on the default system's lockstep pair, as guest instructions retired per real
// second over one virtual minute once the second CE has joined: with both CEs in dual-processor
// lockstep (dual_pair_ips; processor 1 of each CE serving its card) beside both in single-processor
// lockstep (single_pair_ips, the lockstep pair's figure). pair_formed says whether the second CE
// joined within the start-up's wait (0: the figure is the first CE's alone).
#include "bench/pair_run.h"

namespace {

using vlxbench::PairBenchSystem;

void BM_SingleProcessorPair(benchmark::State& state) {
    vlxbench::RunPairBench(state, PairBenchSystem::kSingleProcessorPair, "vlx-dual-bench-single-", "single_pair_ips");
}
BENCHMARK(BM_SingleProcessorPair)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(vlxbench::Short);

void BM_DualProcessorPair(benchmark::State& state) {
    vlxbench::RunPairBench(state, PairBenchSystem::kDualProcessorPair, "vlx-dual-bench-dual-", "dual_pair_ips");
}
BENCHMARK(BM_DualProcessorPair)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(vlxbench::Short);

}  // namespace
