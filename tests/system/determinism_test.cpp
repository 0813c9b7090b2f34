// The world is deterministic: one seed and one scenario give one trace, event for event; another
// seed gives another interleaving that still runs clean.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/hal/hal.h"
#include "platform/nt/ke.h"
#include "sim/core/link.h"
#include "tests/support/world_fixture.h"

namespace {

struct Outcome {
    std::uint64_t hash;
    std::vector<std::string> timeline;
    int bugChecks;
    std::uint64_t delivered;
};

// Three two-processor machines: threads that sleep for random times and signal each other,
// periodic timers with DPCs, busy-waits at raised IRQL, and a lossy link between two of them.
Outcome RunScenario(const std::filesystem::path& dir, std::uint64_t seed) {
    sim::World world(seed);
    std::vector<sim::Machine*> machines;
    for (const char* name : {"IOP1", "IOP2", "CE1"}) {
        machines.push_back(&world.AddMachine(name, (dir / (std::to_string(seed) + name)).string(), 2));
    }
    for (sim::Machine* m : machines) m->PowerOn();
    world.RunFor(sim::kNsPerMs);

    sim::Link link(world, "IOP1-IOP2", 20 * sim::kNsPerUs);
    sim::Link::Faults faults;
    faults.dropRate = 0.1;
    faults.duplicateRate = 0.05;
    faults.corruptRate = 0.05;
    link.SetFaults(0, faults);
    int received = 0;
    link.Attach(0, machines[0], [&](const sim::Link::Frame&) { ++received; });
    link.Attach(1, machines[1], [&](const sim::Link::Frame& f) {
        ++received;
        link.Send(1, f);  // echo
    });

    struct Shared {
        KEVENT ping;
        KTIMER timer;
        KDPC dpc;
        int dpcs = 0;
    };
    std::vector<std::unique_ptr<Shared>> shared;
    for (sim::Machine* m : machines) {
        shared.push_back(std::make_unique<Shared>());
        Shared* s = shared.back().get();
        world.CreateThreadContext(*m, "setup", [s] {
            KeInitializeEvent(&s->ping, SynchronizationEvent, FALSE);
            KeInitializeDpc(&s->dpc, [](KDPC*, PVOID ctx, PVOID, PVOID) { ++static_cast<Shared*>(ctx)->dpcs; }, s);
            KeInitializeTimer(&s->timer);
            LARGE_INTEGER due;
            due.QuadPart = -10000;
            KeSetTimerEx(&s->timer, due, 3, &s->dpc);
        }, 9);
        world.RunFor(sim::kNsPerMs);
        for (int t = 0; t < 4; ++t) {
            world.CreateThreadContext(*m, "worker", [s, t, &world, &link, m, machines] {
                for (int i = 0; i < 40; ++i) {
                    LARGE_INTEGER wait;
                    wait.QuadPart = -static_cast<LONGLONG>(1 + world.Random().Below(20000));
                    if (t == 0) {
                        KeWaitForSingleObject(&s->ping, Executive, KernelMode, FALSE, &wait);
                    } else {
                        KeDelayExecutionThread(KernelMode, FALSE, &wait);
                    }
                    if (t == 1) KeSetEvent(&s->ping, 0, FALSE);
                    if (t == 2) {
                        KIRQL old;
                        KeRaiseIrql(DISPATCH_LEVEL, &old);
                        KeStallExecutionProcessor(static_cast<ULONG>(1 + world.Random().Below(50)));
                        KeLowerIrql(old);
                    }
                    if (t == 3 && m == machines[0]) link.Send(0, sim::Link::Frame(64, static_cast<std::uint8_t>(i)));
                }
            }, 8 + t);
        }
    }
    world.RunFor(2 * sim::kNsPerSec);
    machines[2]->Crash();
    world.RunFor(sim::kNsPerSec);
    Outcome out{world.TraceValue(), {}, 0, link.counters(0).delivered + link.counters(1).delivered};
    for (const auto& e : world.Timeline()) out.timeline.push_back(std::to_string(e.at) + " " + e.machine + " " + e.text);
    for (sim::Machine* m : machines) out.bugChecks += m->BugCheckCount();
    (void)received;
    return out;
}

class Determinism : public vlxtest::WorldFixture {};

TEST_F(Determinism, SameSeedSameTraceOtherSeedStillClean) {
    const Outcome a = RunScenario(dir(), 7);
    const Outcome b = RunScenario(dir() / "again", 7);
    const Outcome c = RunScenario(dir(), 8);
    EXPECT_EQ(a.hash, b.hash);
    EXPECT_EQ(a.timeline, b.timeline);
    EXPECT_EQ(a.delivered, b.delivered);
    EXPECT_NE(a.hash, c.hash);
    // Only the machine crashed on purpose stopped.
    EXPECT_EQ(a.bugChecks, 1);
    EXPECT_EQ(c.bugChecks, 1);
    EXPECT_GT(a.delivered, 10u);
}

}  // namespace
