// Cost of the world's scheduler: a thread switch, a DPC, a timer event.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/smoke.h"
#include "platform/hal/hal.h"
#include "platform/nt/ke.h"
#include "sim/core/machine.h"
#include "sim/core/world.h"

namespace {

// A fresh world with one powered-on machine, run for 1 ms so that its start is not measured. The
// world owns the machine, so the pointer is valid only as long as the world.
struct Bench {
    std::filesystem::path dir;
    std::unique_ptr<sim::World> world;
    sim::Machine* machine;
    explicit Bench(const char* name) {
        // One folder per process: a ctest run and one by hand may overlap.
        dir = std::filesystem::temp_directory_path() / ("vlx-bench-" + std::string(name) + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        world = std::make_unique<sim::World>(1);
        machine = &world->AddMachine("IOP1", dir.string());
        machine->PowerOn();
        world->RunFor(sim::kNsPerMs);
    }
    ~Bench() {
        // Members are destroyed only after this body, so the world is ended by hand before its
        // machine's folder is removed.
        world.reset();
        std::filesystem::remove_all(dir);
    }
};

// Operations in one burst; the 1 ms sleep after it makes a measured virtual millisecond hold about
// one burst.
constexpr int kRoundTrips = 1000;

// Two threads hand control to each other through synchronisation events: every hand-over is a
// switch between OS threads through the baton.
void ThreadSwitch(benchmark::State& state) {
    Bench b("switch");
    struct Pair {
        KEVENT ping, pong;
    } pair;
    // Initialises both events itself, so it must have run before the pong thread exists.
    b.world->CreateThreadContext(*b.machine, "ping", [&pair] {
        KeInitializeEvent(&pair.ping, SynchronizationEvent, FALSE);
        KeInitializeEvent(&pair.pong, SynchronizationEvent, FALSE);
        for (;;) {
            for (int i = 0; i < kRoundTrips; ++i) {
                // TRUE announces that a wait follows at once, so the kernel keeps the dispatcher
                // locked between the two calls. No other call may come between them.
                KeSetEvent(&pair.ping, 0, TRUE);
                KeWaitForSingleObject(&pair.pong, Executive, KernelMode, FALSE, nullptr);
            }
            LARGE_INTEGER t;
            // A negative time is relative and in units of 100 ns: 10,000 of them are 1 ms.
            t.QuadPart = -10000;  // 1 ms
            KeDelayExecutionThread(KernelMode, FALSE, &t);
        }
    }, 9);
    // Lets ping set up the events and reach its first wait before pong touches them.
    b.world->RunFor(sim::kNsPerUs);
    b.world->CreateThreadContext(*b.machine, "pong", [&pair] {
        for (;;) {
            KeWaitForSingleObject(&pair.ping, Executive, KernelMode, FALSE, nullptr);
            KeSetEvent(&pair.pong, 0, FALSE);
        }
    }, 9);
    b.world->RunFor(sim::kNsPerUs);
    const std::uint64_t before = b.world->SwitchCount();
    for (auto _ : state) b.world->RunFor(sim::kNsPerMs);
    const auto switches = static_cast<double>(b.world->SwitchCount() - before);
    if (switches == 0) state.SkipWithError("no thread switch");
    state.counters["switches"] = switches;
    // A rate inverted gives seconds per switch: 2,000 switches in 4 ms of real time show as 2 us.
    // A round trip takes two switches, one each way.
    state.counters["per_switch"] = benchmark::Counter(switches, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(ThreadSwitch)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Apply(vlxbench::Short);

// A thread queues a DPC on its own processor; it runs at the thread's next kernel call.
void Dpc(benchmark::State& state) {
    Bench b("dpc");
    struct Count {
        KDPC dpc;
        std::uint64_t runs = 0;
    } count;
    b.world->CreateThreadContext(*b.machine, "queue", [&count] {
        // The routine captures nothing, as it must convert to a plain function pointer, and so
        // gets the counter as its context.
        KeInitializeDpc(&count.dpc, [](KDPC*, PVOID ctx, PVOID, PVOID) { ++static_cast<Count*>(ctx)->runs; }, &count);
        for (;;) {
            // Inserting a DPC that is still queued does nothing, so the same object can be queued
            // again only once it has run. The count is therefore taken in the routine and not
            // here.
            for (int i = 0; i < kRoundTrips; ++i) KeInsertQueueDpc(&count.dpc, nullptr, nullptr);
            LARGE_INTEGER t;
            t.QuadPart = -10000;
            KeDelayExecutionThread(KernelMode, FALSE, &t);
        }
    }, 9);
    b.world->RunFor(sim::kNsPerUs);
    const std::uint64_t before = count.runs;
    for (auto _ : state) b.world->RunFor(sim::kNsPerMs);
    const auto runs = static_cast<double>(count.runs - before);
    if (runs == 0) state.SkipWithError("no DPC ran");
    // Real seconds per DPC that ran, the queueing thread's own work included.
    state.counters["per_dpc"] = benchmark::Counter(runs, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(Dpc)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Apply(vlxbench::Short);

// A periodic timer whose DPC runs as the clock reaches it: one timed event and one DPC each.
void TimerEvent(benchmark::State& state) {
    Bench b("timer");
    struct Count {
        KTIMER timer;
        KDPC dpc;
        std::uint64_t runs = 0;
    } count;
    // The thread arms the timer and ends; the periodic timer goes on without it.
    b.world->CreateThreadContext(*b.machine, "arm", [&count] {
        KeInitializeDpc(&count.dpc, [](KDPC*, PVOID ctx, PVOID, PVOID) { ++static_cast<Count*>(ctx)->runs; }, &count);
        KeInitializeTimer(&count.timer);
        LARGE_INTEGER due;
        due.QuadPart = -10000;
        // The units differ: the due time is in 100 ns steps and the period in milliseconds, so
        // both are 1 ms here.
        KeSetTimerEx(&count.timer, due, 1, &count.dpc);
    }, 9);
    b.world->RunFor(sim::kNsPerMs);
    const std::uint64_t before = count.runs;
    // A whole virtual second, about 1,000 expiries, since one millisecond would hold only one.
    for (auto _ : state) b.world->RunFor(1000 * sim::kNsPerMs);
    const auto runs = static_cast<double>(count.runs - before);
    if (runs == 0) state.SkipWithError("the timer never fired");
    // Real seconds per expiry, covering the timed event and its DPC together.
    state.counters["per_event"] = benchmark::Counter(runs, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(TimerEvent)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Apply(vlxbench::Short);

}  // namespace
