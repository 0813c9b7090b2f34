// The guest workload's busy part as guest instructions retired per real second on CE1 of a system
// of one CE and two IOPs as vlxsim runs it, its records going through the CE transport: with CE1
// in single-processor lockstep (its quanta aligned by its lone card, what arrives delivered at
// their ends), beside the same system in ordinary mode (vlx_ce_workload_bench's
// guest_ips_transport), and in lockstep with the memory sweep on. Long records, no pause between
// them, so that the busy part dominates.
#include "bench/workload_run.h"

namespace {

using vlxbench::RunWorkload;

void BM_WorkloadInSingleLockstep(benchmark::State& state) { RunWorkload(state, true); }
BENCHMARK(BM_WorkloadInSingleLockstep)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(vlxbench::Short);

// The same with the memory sweep on at its defaults (a 64 KB slice every 256 quanta), which is to
// stay within 10% of the figure above.
void BM_WorkloadInSingleLockstepSweeping(benchmark::State& state) { RunWorkload(state, true, true); }
BENCHMARK(BM_WorkloadInSingleLockstepSweeping)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(vlxbench::Short);

// The same system in ordinary mode, as vlx_ce_workload_bench measures it, for the ratio.
void BM_WorkloadInOrdinaryMode(benchmark::State& state) { RunWorkload(state, false); }
BENCHMARK(BM_WorkloadInOrdinaryMode)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(vlxbench::Short);

}  // namespace
