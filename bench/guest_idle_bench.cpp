// An idle CE running its operating system: its guest in the idle loop, woken every 10 ms by a
// device interrupt that a periodic kernel timer's DPC raises; the counter times_real_time is
// virtual seconds per real second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench/smoke.h"
#include "platform/cpu/ce_processor.h"
#include "platform/nt/guest_runtime.h"
#include "platform/nt/ke.h"
#include "sim/core/machine.h"
#include "sim/core/world.h"

namespace {

// What the timer's DPC needs to reach its machine. The kernel timer and DPC objects are used in
// place, so this must outlive the running guest.
struct Waker {
    KTIMER timer{};
    KDPC dpc{};
    sim::Machine* machine = nullptr;
};

// Raises the device interrupt on the CE's processor, which takes the guest out of its idle loop.
void Wake(KDPC*, PVOID context, PVOID, PVOID) {
    auto* w = static_cast<Waker*>(context);
    cpu::CeProcessor::Find(*w->machine)->RaiseInterrupt(0x60);
}

void BM_IdleCe(benchmark::State& state) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vlx-guest-idle-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // 600 virtual seconds in a full run, 100 ms in short mode.
    const sim::TimeNs span = vlxbench::VirtualTime(600 * sim::kNsPerSec, 100 * sim::kNsPerMs);
    double virtualSeconds = 0, realSeconds = 0;
    for (auto _ : state) {
        sim::World world(1);
        sim::Machine& m = world.AddMachine("CE1", (dir / "CE1").string(), 2);
        (void)m.InstallPhysicalMemory().SetNextSize(32u << 20);
        m.PowerOn();
        world.RunFor(sim::kNsPerMs);
        Waker waker;
        waker.machine = &m;
        // Stays pending if the start thread has not got through the call within the millisecond
        // given below, so the check after it catches a start that is late as well as one that
        // failed.
        NTSTATUS status = STATUS_PENDING;
        world.CreateThreadContext(m, "start", [&] {
            status = platform::guest::CeStartOperatingSystem({});
            KeInitializeTimerEx(&waker.timer, NotificationTimer);
            KeInitializeDpc(&waker.dpc, Wake, &waker);
            LARGE_INTEGER due;
            // 10 ms as a relative time in 100 ns units, -100000; the period argument below is in
            // milliseconds.
            due.QuadPart = -10 * 10000;
            KeSetTimerEx(&waker.timer, due, 10, &waker.dpc);
        }, 8);
        world.RunFor(sim::kNsPerMs);
        if (status != STATUS_SUCCESS) {
            state.SkipWithError("the operating system did not start");
            break;
        }
        // Start-up is left out of both sums: the clock starts once the guest is up.
        const auto start = std::chrono::steady_clock::now();
        world.RunFor(span);
        realSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        virtualSeconds += static_cast<double>(span) / sim::kNsPerSec;
        // Guards against a figure from a guest that was stuck or busy. One idle call is expected
        // per 10 ms wake: 60000 for the full span, 10 for the short one.
        if (platform::guest::Counts(m).idleCalls < span / (10 * sim::kNsPerMs)) state.SkipWithError("the guest did not idle");
        // Stops the guest while waker still exists; it is declared after the world and so is
        // destroyed before it.
        m.PowerOff();
    }
    // Virtual over real: 600 virtual seconds run in 3 real ones give 200.
    state.counters["times_real_time"] = realSeconds > 0 ? virtualSeconds / realSeconds : 0;
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IdleCe)->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(vlxbench::Short);

}  // namespace
