// The world's contexts as fibers: a context that runs out of stack stops its own machine with a
// bug check naming it and nothing else, and a machine stopped with its contexts in any state
// unwinds every one of their stacks and runs none of them again, while the rest of the world goes on.
#include <gtest/gtest.h>

#include <alloca.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/hal/hal.h"
#include "platform/nt/ke.h"
#include "sim/core/physical_memory.h"
#include "tests/support/world_fixture.h"

namespace {

using sim::kNsPerMs;
using sim::kNsPerUs;

// Ends the world before the state its contexts point into goes (declare it after that state).
struct WorldEnd {
    std::unique_ptr<sim::World>& world;
    ~WorldEnd() { world.reset(); }
};

// A relative kernel interval of `us` microseconds.
LARGE_INTEGER Us(LONGLONG us) {
    LARGE_INTEGER t;
    t.QuadPart = -us * 10;
    return t;
}

// A thread on another machine that counts, waking every `us` microseconds; `also` runs at each wake.
std::function<void()> Ticker(long& ticks, std::function<void()> also = nullptr, LONGLONG us = 100) {
    return [&ticks, also, us] {
        for (;;) {
            LARGE_INTEGER t = Us(us);
            KeDelayExecutionThread(KernelMode, FALSE, &t);
            ++ticks;
            if (also) also();
        }
    };
}

constexpr std::size_t kFrameBytes = 4096;

// Recurses until the stack runs out. Each level makes a platform call, so the world may switch
// away or fire timed events at any depth, and uses its frame after the inner call returns, so
// the call can be neither a loop nor a tail call. `limit` is never reached.
[[gnu::noinline]] int Recurse(int depth, int limit) {
    volatile char frame[kFrameBytes];
    frame[0] = static_cast<char>(depth);
    frame[kFrameBytes - 1] = static_cast<char>(depth >> 8);
    KeQueryPerformanceCounter(nullptr);
    if (depth >= limit) return frame[0];
    const int deeper = Recurse(depth + 1, limit);
    return deeper + frame[0] + frame[kFrameBytes - 1];
}

// The same without any platform call: only the guard below the stack can stop it (a fault taken
// on the signal stack, with the sanitizers' own handlers around it).
[[gnu::noinline]] int RecurseQuietly(int depth, int limit) {
    volatile char frame[kFrameBytes];
    frame[0] = static_cast<char>(depth);
    frame[kFrameBytes - 1] = static_cast<char>(depth >> 8);
    if (depth >= limit) return frame[0];
    const int deeper = RecurseQuietly(depth + 1, limit);
    return deeper + frame[0] + frame[kFrameBytes - 1];
}

// The same with a smaller frame and the platform call given, for sweeping where an overflow lands.
[[gnu::noinline]] int RecurseCalling(int depth, int limit, void (*call)()) {
    volatile char frame[kFrameBytes / 2];
    frame[0] = static_cast<char>(depth);
    call();
    if (depth >= limit) return frame[0];
    const int deeper = RecurseCalling(depth + 1, limit, call);
    return deeper + frame[0];
}

// What a device model's timed event does: builds a frame on its stack, then counts.
[[gnu::noinline]] void DeviceWork(long& count) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(count);
    frame[sizeof frame - 1] = frame[0];
    ++count;
}

int NeverReached() {
    volatile int limit = 1 << 30;
    return limit;
}

// Counts how many frames made it and how many were destroyed.
struct Frames {
    int made = 0;
    int destroyed = 0;
};
struct Guard {
    Frames& frames;
    explicit Guard(Frames& f) : frames(f) { ++frames.made; }
    // A platform call while the stack unwinds must neither switch nor throw.
    ~Guard() {
        ++frames.destroyed;
        KeQueryPerformanceCounter(nullptr);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

// Where the recursion runs: a system thread, a DPC or an interrupt service routine, on a thread's
// stack or on the processor's idle context.
enum class Where { Thread, QuietThread, DpcOnThread, DpcOnIdle, TimerDpcOnIdle, IsrOnThread, IsrOnIdle };

struct OverflowCase {
    const char* name;
    int processors;
    Where where;
    const char* context;  // the context whose stack runs out
};

enum class Stop { PowerOff, Restart, Crash };
enum class Source { TimedEvent, OtherMachinesThread };

const char* StopName(Stop s) {
    switch (s) {
    case Stop::PowerOff: return "power off";
    case Stop::Restart: return "restart";
    case Stop::Crash: return "crash";
    }
    return "?";
}

// What a case's contexts share: their frames, the loop counter of every body, the objects they
// use. Everything of M's code that could still run after the stop counts in `body`.
struct Env {
    Env(sim::World& w, sim::Machine& machine, int count) : world(w), m(machine), processors(count) {}
    sim::World& world;
    sim::Machine& m;
    int processors;
    Frames frames;
    long body = 0;
    KEVENT event{};
    KDPC dpc{};
    KTIMER timer{};
    std::function<void()> arm;  // schedules a timed event, where a case needs one
    bool waiting = false;        // the case's thread is about to wait

    void Spawn(KPRIORITY priority, const char* name, std::function<void()> fn) {
        world.CreateThreadContext(m, name, std::move(fn), priority);
    }
    // A body that counts for ever through cheap platform calls.
    void Busy() {
        for (;;) {
            KeQueryPerformanceCounter(nullptr);
            ++body;
        }
    }
    // The same in short busy waits.
    void Stalling() {
        for (;;) {
            KeStallExecutionProcessor(10);
            ++body;
        }
    }
};

struct StateCase {
    const char* name;
    int processors;
    int frames;  // frames made by the time of the stop: shows the state was reached
    void (*setup)(Env&);
};

// One thread more than processors, each waiting on an event never set.
void Waiters(Env& e) {
    KeInitializeEvent(&e.event, NotificationEvent, FALSE);
    for (int i = 0; i <= e.processors; ++i) {
        e.Spawn(8, "waiter", [&e] {
            Guard g(e.frames);
            KeWaitForSingleObject(&e.event, Executive, KernelMode, FALSE, nullptr);
            ++e.body;
        });
    }
}

// A DPC that busy-waits for ever, queued by a thread to the last processor: its own on one
// processor (the DPC runs on its stack), the idle one on two.
void StallingDpc(Env& e) {
    e.Spawn(8, "queuer", [&e] {
        Guard g(e.frames);
        KeInitializeDpc(&e.dpc, [](KDPC*, PVOID context, PVOID, PVOID) {
            Env& env = *static_cast<Env*>(context);
            Guard dg(env.frames);
            env.Stalling();
        }, &e);
        KeSetTargetProcessorDpc(&e.dpc, static_cast<CCHAR>(e.processors - 1));
        KeInsertQueueDpc(&e.dpc, nullptr, nullptr);
        e.Busy();
    });
}

// A setter wakes a higher-priority waiter, which then stalls; with two processors a keeper holds
// the other one.
void HandOff(Env& e) {
    KeInitializeEvent(&e.event, SynchronizationEvent, FALSE);
    e.Spawn(10, "woken", [&e] {
        Guard g(e.frames);
        KeWaitForSingleObject(&e.event, Executive, KernelMode, FALSE, nullptr);
        e.Stalling();
    });
    if (e.processors == 2) e.Spawn(9, "keeper", [&e] { Guard g(e.frames); e.Stalling(); });
    e.Spawn(8, "setter", [&e] {
        Guard g(e.frames);
        KeStallExecutionProcessor(100);
        KeSetEvent(&e.event, 0, FALSE);
        e.Busy();
    });
}

// A setter and a waiter pass one event back and forth without end.
void PingPong(Env& e) {
    KeInitializeEvent(&e.event, SynchronizationEvent, FALSE);
    e.Spawn(9, "waiter", [&e] {
        Guard g(e.frames);
        for (;;) {
            KeWaitForSingleObject(&e.event, Executive, KernelMode, FALSE, nullptr);
            ++e.body;
        }
    });
    e.Spawn(8, "setter", [&e] {
        Guard g(e.frames);
        for (;;) {
            KeSetEvent(&e.event, 0, FALSE);
            ++e.body;
        }
    });
}

// Contexts of M in each state a stop can find them in.
const StateCase kStates[] = {
    // Two more threads at one priority than processors: two never leave the ready queue.
    {"ready, 1 processor", 1, 1, [](Env& e) {
         for (int i = 0; i < e.processors + 2; ++i) e.Spawn(8, "same", [&e] { Guard g(e.frames); e.Busy(); });
     }},
    {"ready, 2 processors", 2, 2, [](Env& e) {
         for (int i = 0; i < e.processors + 2; ++i) e.Spawn(8, "same", [&e] { Guard g(e.frames); e.Busy(); });
     }},
    {"running, 1 processor", 1, 1, [](Env& e) { e.Spawn(8, "busy", [&e] { Guard g(e.frames); e.Busy(); }); }},
    {"running, 2 processors", 2, 2, [](Env& e) {
         for (int i = 0; i < 2; ++i) e.Spawn(8, "busy", [&e] { Guard g(e.frames); e.Busy(); });
     }},
    {"waiting, 1 processor", 1, 2, Waiters},
    {"waiting, 2 processors", 2, 3, Waiters},
    {"stalled, 1 processor", 1, 1, [](Env& e) {
         e.Spawn(8, "staller", [&e] {
             Guard g(e.frames);
             KeStallExecutionProcessor(1000000);
             ++e.body;
         });
     }},
    {"stalled, 2 processors", 2, 2, [](Env& e) {
         for (int i = 0; i < 2; ++i) {
             e.Spawn(8, "staller", [&e] {
                 Guard g(e.frames);
                 KeStallExecutionProcessor(1000000);
                 ++e.body;
             });
         }
     }},
    // The setter wakes a higher-priority waiter and is switched out in the middle of its call; the
    // woken thread then stalls, so the setter stays switched out. On two processors a third thread
    // keeps the other processor, so that the waiter must take the setter's.
    {"hand-off, 1 processor", 1, 2, HandOff},
    {"hand-off, 2 processors", 2, 3, HandOff},
    {"ping-pong, 1 processor", 1, 2, PingPong},
    {"ping-pong, 2 processors", 2, 2, PingPong},
    // A service routine that busy-waits for ever at device level, on every processor: on a
    // thread's stack, or on the idle context where no thread runs.
    {"in an interrupt, 1 processor", 1, 2, [](Env& e) {
         e.Spawn(8, "busy", [&e] { Guard g(e.frames); e.Busy(); });
         e.world.RequestInterrupt(e.m.processor(0), 12, [&e] { Guard g(e.frames); e.Stalling(); });
     }},
    {"in an interrupt, 2 processors", 2, 3, [](Env& e) {
         e.Spawn(8, "busy", [&e] { Guard g(e.frames); e.Busy(); });
         for (ULONG n = 0; n < 2; ++n) {
             e.world.RequestInterrupt(e.m.processor(n), 12, [&e] { Guard g(e.frames); e.Stalling(); });
         }
     }},
    {"in a DPC, 1 processor", 1, 2, StallingDpc},
    {"in a DPC, 2 processors", 2, 2, StallingDpc},
};

void RequestStop(sim::Machine& m, Stop stop) {
    switch (stop) {
    case Stop::PowerOff: m.PowerOff("power off by the test"); break;
    case Stop::Restart: m.Restart("restart by the test"); break;
    case Stop::Crash: m.Crash(); break;
    }
}

// When the stop was asked for, and what M had done by then.
struct StopRecord {
    long body = -1;
    std::uint64_t boot = 0;
    sim::TimeNs time = 0;
};

class WorldContexts : public vlxtest::WorldFixture {
protected:
    WorldContexts() : vlxtest::WorldFixture(1) {}
    // Whether the timeline has a line of `m` at or after `from` that contains `text`.
    bool Noted(const sim::Machine& m, const std::string& text, sim::TimeNs from = 0) const {
        for (const auto& e : world_->Timeline()) {
            if (e.machine == m.name() && e.at >= from && e.text.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::string TimelineText() const {
        std::string all;
        for (const auto& e : world_->Timeline()) all += "  " + std::to_string(e.at) + " " + e.machine + ": " + e.text + "\n";
        return all;
    }

    // Overflows A's thread once per landing offset within a recursion frame, `call` made at each
    // level, while B's thread waits and B's device events come every 100 ns (about once a level),
    // so that they fire on A's stack as it runs out. Answers what went wrong, one line each.
    // Each offset and each problem is written to standard error as it comes, so that a run that
    // ends the process shows where.
    std::vector<std::string> OverflowAtEveryLanding(void (*call)()) {
        std::vector<std::string> problems;
        auto problem = [&problems](const std::string& text) {
            problems.push_back(text);
            std::fprintf(stderr, " (%s)", text.c_str());
        };
        std::fprintf(stderr, "landing offsets:");
        for (std::size_t pad = 0; pad < kFrameBytes / 2 + 512; pad += 16) {
            std::fprintf(stderr, " %zu", pad);
            Reseed(1 + pad % 3);
            long ticks = 0;
            long deviceTicks = 0;
            std::function<void()> device;
            Frames sibling;
            WorldEnd end{world_};
            sim::Machine& a = Boot("A");
            sim::Machine& b = Boot("B");
            Spawn(b, 8, Ticker(ticks, nullptr, 1), "ticker");
            // A device of B whose timed event needs some stack (a frame put together) and re-arms
            // itself.
            device = [&] {
                DeviceWork(deviceTicks);
                world().ScheduleAfter(100, &b, device);
            };
            world().ScheduleAfter(100, &b, device);
            Spawn(a, 8, [pad, call] {
                auto* bytes = static_cast<volatile char*>(alloca(pad + 1));
                bytes[0] = 1;
                RecurseCalling(0, NeverReached(), call);
                bytes[pad] = 2;
            }, "overflower");
            Spawn(a, 8, [&sibling] {
                Guard g(sibling);
                for (;;) {
                    LARGE_INTEGER t{};
                    KeDelayExecutionThread(KernelMode, FALSE, &t);
                }
            }, "sibling");
            if (!RunUntil([&a] { return a.state() == sim::MachineState::Off; }, 100 * kNsPerMs)) {
                problem("A did not stop");
                continue;
            }
            if (!a.LastBugCheck().has_value() || a.LastBugCheck()->code != 0x7F) problem("no bug check 0x7F");
            if (!Noted(a, "stack overflow in context overflower")) problem("no overflow noted");
            if (sibling.destroyed != sibling.made) problem("A's sibling did not unwind");
            const long ticksAfter = ticks;
            const long deviceTicksAfter = deviceTicks;
            if (!RunUntil([&] { return ticks >= ticksAfter + 1000; }, 100 * kNsPerMs)) problem("B's thread stopped counting");
            if (!RunUntil([&] { return deviceTicks >= deviceTicksAfter + 10000; }, 100 * kNsPerMs)) {
                problem("B's device stopped");
            }
            if (b.LastBugCheck().has_value()) problem("B bug checked");
            if (world().Stuck()) problem("the world is stuck");
        }
        std::fprintf(stderr, "\n");
        return problems;
    }

    // What every stop must leave: the frames the case expects made, and each of them unwound;
    // nothing of M's code run after the stop was asked for (after the bug check, for a crash); M
    // off, or for a restart booted again; the other machine still counting.
    void CheckStopped(sim::Machine& m, Stop stop, const Env& env, int frames, const StopRecord& at, long& ticks,
                      const std::string& what) {
        if (stop == Stop::Restart) {
            EXPECT_TRUE(RunUntil([&] { return m.bootId() == at.boot + 1 && Noted(m, "boot complete", at.time); }))
                << what;
            EXPECT_EQ(m.state(), sim::MachineState::Running) << what;
            EXPECT_EQ(m.LastStopCause(), sim::StopCause::Restart) << what;
        } else {
            EXPECT_TRUE(RunUntil([&] { return m.state() == sim::MachineState::Off; }, 100 * kNsPerMs)) << what;
            EXPECT_EQ(m.bootId(), at.boot) << what;
        }
        if (stop == Stop::Crash) {
            EXPECT_TRUE(m.LastBugCheck().has_value() && m.LastBugCheck()->code == MANUALLY_INITIATED_CRASH) << what;
            EXPECT_EQ(m.LastStopCause(), sim::StopCause::OperatorCrash) << what;
        }
        EXPECT_EQ(env.frames.made, frames) << what;
        EXPECT_EQ(env.frames.destroyed, env.frames.made) << what;
        EXPECT_EQ(env.body, at.body) << what;
        // While the other machine counts on, nothing of M's runs again.
        const long ticksBefore = ticks;
        const int madeBefore = env.frames.made;
        EXPECT_TRUE(RunUntil([&] { return ticks > ticksBefore + 100; }, 100 * kNsPerMs)) << what;
        EXPECT_EQ(env.body, at.body) << what;
        EXPECT_EQ(env.frames.made, madeBefore) << what;
        EXPECT_EQ(env.frames.destroyed, env.frames.made) << what;
    }
};

// ---- Stack overflow ----

// A's context recurses without bound while B counts: A stops with an unexpected-trap bug check
// (a double fault) and a timeline line naming the context; B goes on; A boots again, and a second
// overflow in the new boot is caught the same way. On two processors a busy sibling on A unwinds.
TEST_F(WorldContexts, AStackOverflowStopsOnlyItsMachine) {
    const OverflowCase cases[] = {
        {"thread, 1 processor", 1, Where::Thread, "overflower"},
        {"thread, 2 processors", 2, Where::Thread, "overflower"},
        {"thread making no platform call", 1, Where::QuietThread, "overflower"},
        {"thread making no platform call, 2 processors", 2, Where::QuietThread, "overflower"},
        {"DPC on the queuing thread, 1 processor", 1, Where::DpcOnThread, "overflower"},
        {"DPC on the queuing thread, 2 processors", 2, Where::DpcOnThread, "overflower"},
        {"DPC on the other processor's idle context", 2, Where::DpcOnIdle, "idle"},
        {"timer DPC on the idle context", 1, Where::TimerDpcOnIdle, "idle"},
        {"ISR on a busy thread", 1, Where::IsrOnThread, "overflower"},
        {"ISR on the idle context", 1, Where::IsrOnIdle, "idle"},
    };
    for (const OverflowCase& c : cases) {
        Reseed(1);
        struct Shared {
            long ticks = 0;
            Frames sibling;
            KDPC dpc;
            KTIMER timer;
            KEVENT never;
            bool running = false;
        } s;
        WorldEnd end{world_};
        sim::Machine& a = Boot("A", c.processors);
        sim::Machine& b = Boot("B");
        Spawn(b, 8, Ticker(s.ticks), "ticker");
        for (int round = 1; round <= 2; ++round) {
            const std::string what = std::string(c.name) + ", round " + std::to_string(round);
            const sim::TimeNs from = Now();
            const int bugChecks = a.BugCheckCount();
            auto dpcRoutine = [](KDPC*, PVOID, PVOID, PVOID) { Recurse(0, NeverReached()); };
            switch (c.where) {
            case Where::Thread:
                Spawn(a, 8, [] { Recurse(0, NeverReached()); }, "overflower");
                break;
            case Where::QuietThread:
                Spawn(a, 8, [] { RecurseQuietly(0, NeverReached()); }, "overflower");
                break;
            case Where::DpcOnThread:
                Spawn(a, 8, [&s, dpcRoutine] {
                    KeInitializeDpc(&s.dpc, dpcRoutine, nullptr);
                    KeInsertQueueDpc(&s.dpc, nullptr, nullptr);  // runs at once, on this stack
                    for (;;) KeQueryPerformanceCounter(nullptr);
                }, "overflower");
                break;
            case Where::DpcOnIdle:
                Spawn(a, 8, [&s, dpcRoutine] {
                    KeInitializeDpc(&s.dpc, dpcRoutine, nullptr);
                    KeSetTargetProcessorDpc(&s.dpc, static_cast<CCHAR>(1 - KeGetCurrentProcessorNumber()));
                    KeInsertQueueDpc(&s.dpc, nullptr, nullptr);
                    for (;;) KeQueryPerformanceCounter(nullptr);
                }, "queuer");
                break;
            case Where::TimerDpcOnIdle:
                Spawn(a, 8, [&s, dpcRoutine] {
                    KeInitializeDpc(&s.dpc, dpcRoutine, nullptr);
                    KeInitializeTimer(&s.timer);
                    KeInitializeEvent(&s.never, NotificationEvent, FALSE);
                    KeSetTimer(&s.timer, Us(50), &s.dpc);
                    KeWaitForSingleObject(&s.never, Executive, KernelMode, FALSE, nullptr);
                }, "waiter");
                break;
            case Where::IsrOnThread:
                s.running = false;
                Spawn(a, 8, [&s] {
                    s.running = true;
                    for (;;) KeQueryPerformanceCounter(nullptr);
                }, "overflower");
                ASSERT_TRUE(RunUntil([&s] { return s.running; })) << what;
                world().RequestInterrupt(a.processor(0), 12, [] { Recurse(0, NeverReached()); });
                break;
            case Where::IsrOnIdle:
                world().RequestInterrupt(a.processor(0), 12, [] { Recurse(0, NeverReached()); });
                break;
            }
            if (c.processors == 2 && c.where != Where::DpcOnIdle) {
                // Keeps the other processor busy: its stack must unwind too.
                Spawn(a, 8, [&s] {
                    Guard g(s.sibling);
                    for (;;) KeStallExecutionProcessor(1);
                }, "sibling");
            }
            ASSERT_TRUE(RunUntil([&a] { return a.state() == sim::MachineState::Off; }, 100 * kNsPerMs)) << what;
            ASSERT_TRUE(a.LastBugCheck().has_value()) << what;
            EXPECT_EQ(a.BugCheckCount(), bugChecks + 1) << what;
            EXPECT_EQ(a.LastBugCheck()->code, 0x7Fu) << what;
            EXPECT_EQ(a.LastBugCheck()->parameters[0], 8u) << what;
            EXPECT_EQ(a.LastStopCause(), sim::StopCause::BugCheck) << what;
            EXPECT_TRUE(Noted(a, std::string("stack overflow in context ") + c.context + " on processor", from))
                << what << "\n" << TimelineText();
            EXPECT_EQ(s.sibling.destroyed, s.sibling.made) << what;
            EXPECT_FALSE(b.LastBugCheck().has_value()) << what;
            const long ticksAfter = s.ticks;
            EXPECT_TRUE(RunUntil([&] { return s.ticks > ticksAfter + 50; }, 100 * kNsPerMs)) << what;
            EXPECT_FALSE(world().Stuck()) << what;
            const sim::TimeNs bootFrom = Now();
            a.PowerOn();
            EXPECT_TRUE(RunUntil([&] { return Noted(a, "boot complete", bootFrom); })) << what;
            EXPECT_EQ(a.state(), sim::MachineState::Running) << what;
        }
    }
}

// A CE memory's write watch and the stacks' guards share the fault signal: with a memory watched
// before any context's stack exists, an overflow still stops only its machine, and the watch
// still marks the pages written after it.
TEST_F(WorldContexts, AStackOverflowIsCaughtWhileACeMemoryIsWatched) {
    sim::PhysicalMemory memory(8u << 20);
    memory.Write32(0x1000, 1);
    memory.Hash();
    sim::Machine& a = Boot("A");
    Spawn(a, 8, [] { Recurse(0, NeverReached()); }, "overflower");
    ASSERT_TRUE(RunUntil([&a] { return a.state() == sim::MachineState::Off; }, 100 * kNsPerMs));
    ASSERT_TRUE(a.LastBugCheck().has_value());
    EXPECT_EQ(a.LastBugCheck()->code, 0x7Fu);
    memory.RamBytes(0x5000, 1)[0] = 2;
    EXPECT_EQ(memory.WrittenPages(), 1u);
    EXPECT_EQ(memory.Hash(), memory.FullHash());
}

// A bug-check callback that busy-waits and then resets its machine through the firmware (as a CE
// transport does when its last notices cannot go): the machine restarts and boots again, with
// the restart as its stop's cause, rather than staying stopped by the bug check.
TEST_F(WorldContexts, ARestartAskedForByABugCheckCallbackStands) {
    sim::Machine& a = Boot("A");
    a.restartDelay = 10 * kNsPerMs;
    a.SetBugCheckHook([&a](const sim::BugCheckRecord&) {
        KeStallExecutionProcessor(1000);
        a.Restart("restarted by its own request");
        throw sim::MachineStopped{};
    });
    const std::uint64_t boot = a.bootId();
    Spawn(a, 8, [] { KeBugCheckEx(0x7F, 0, 0, 0, 0); }, "bug checker");
    ASSERT_TRUE(RunUntil([&] { return a.bootId() == boot + 1 && a.state() == sim::MachineState::Running; }, sim::kNsPerSec))
        << TimelineText();
    EXPECT_EQ(a.LastStopCause(), sim::StopCause::Restart);
    ASSERT_TRUE(a.LastBugCheck().has_value());
    EXPECT_EQ(a.LastBugCheck()->code, 0x7Fu);
    EXPECT_FALSE(world().Stuck());
}

// Wherever in a platform call the stack runs out (in the world's scheduler, in a switch, in a
// timed event of another machine fired on the overflowing stack, in the C library), only the
// overflowing machine stops: its other contexts unwind and the other machine goes on. A fault
// there may end the process, so each sweep runs in a child process of its own.
TEST_F(WorldContexts, AStackOverflowAnywhereInAPlatformCallStopsOnlyItsMachine) {
    struct Case {
        const char* name;
        void (*call)();
    };
    const Case cases[] = {
        {"a cheap call at each level", [] { KeQueryPerformanceCounter(nullptr); }},
        {"a 1 us wait at each level", [] {
             LARGE_INTEGER t = Us(1);
             KeDelayExecutionThread(KernelMode, FALSE, &t);
         }},
        {"a yield to a sibling at each level", [] {
             LARGE_INTEGER t{};
             KeDelayExecutionThread(KernelMode, FALSE, &t);
         }},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                const std::vector<std::string> problems = OverflowAtEveryLanding(c.call);
                std::fprintf(stderr, "%zu problem(s)\n", problems.size());
                std::exit(problems.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.name;
    }
}

// ---- Stopping a machine whatever its contexts are doing ----

// Every state, stopped every way, from a timed event and from a thread of another machine, under
// three seeds.
TEST_F(WorldContexts, AStoppedMachineUnwindsEveryContextWhateverItsState) {
    for (const StateCase& c : kStates) {
        for (Stop stop : {Stop::PowerOff, Stop::Restart, Stop::Crash}) {
            for (Source source : {Source::TimedEvent, Source::OtherMachinesThread}) {
                for (std::uint64_t seed = 1; seed <= 3; ++seed) {
                    const std::string what = std::string(c.name) + ", " + StopName(stop) + " from " +
                                             (source == Source::TimedEvent ? "a timed event" : "another machine's thread") +
                                             ", seed " + std::to_string(seed);
                    Reseed(seed);
                    sim::Machine& m = Boot("M", c.processors);
                    sim::Machine& other = Boot("Other");
                    Env env(world(), m, c.processors);
                    long ticks = 0;
                    StopRecord at;
                    bool asked = false;
                    WorldEnd end{world_};
                    const sim::TimeNs stopAt = Now() + 2 * kNsPerMs;
                    auto ask = [&] {
                        asked = true;
                        at = StopRecord{env.body, m.bootId(), world().Now()};
                        RequestStop(m, stop);
                    };
                    // A crash takes effect when processor 0 takes its interrupt; until then the
                    // other processor may go on for a moment.
                    if (stop == Stop::Crash) m.SetBugCheckHook([&](const sim::BugCheckRecord&) { at.body = env.body; });
                    if (source == Source::TimedEvent) {
                        world().Schedule(stopAt, nullptr, ask);
                        Spawn(other, 8, Ticker(ticks), "ticker");
                    } else {
                        Spawn(other, 8, Ticker(ticks, [&] {
                            if (!asked && world().Now() >= stopAt) ask();
                        }), "stopper");
                    }
                    c.setup(env);
                    ASSERT_TRUE(RunUntil([&] { return asked; }, 10 * kNsPerMs)) << what;
                    CheckStopped(m, stop, env, c.frames, at, ticks, what);
                    EXPECT_FALSE(other.LastBugCheck().has_value()) << what;
                    EXPECT_FALSE(world().Stuck()) << what;
                }
            }
        }
    }
}

// The stop is asked for by a timed event that M's own code scheduled and that fires on M's own
// stack while that code keeps making platform calls: in a thread, or in a DPC or an interrupt
// service routine on the thread's stack or on the idle context (the first context queued to
// unwind). The machine must still unwind every context, the one the event ran on included,
// rather than pick a context with nothing to run.
TEST_F(WorldContexts, AStopFromATimedEventOnTheMachinesOwnStackUnwindsIt) {
    enum class From { Thread, DpcOnThread, TimerDpcOnIdle, IsrOnIdle };
    struct Case {
        const char* name;
        From from;
        const char* context;  // where the event fires
    };
    const Case cases[] = {
        {"a busy thread", From::Thread, "scheduler"},
        {"a DPC on the thread's stack", From::DpcOnThread, "scheduler"},
        {"a timer DPC on the idle context", From::TimerDpcOnIdle, "idle"},
        {"an ISR on the idle context", From::IsrOnIdle, "idle"},
    };
    // Schedules the event, then busy-waits for ever at DISPATCH_LEVEL.
    auto dpcRoutine = [](KDPC*, PVOID context, PVOID, PVOID) {
        Env& env = *static_cast<Env*>(context);
        Guard g(env.frames);
        env.arm();
        env.Stalling();
    };
    for (const Case& c : cases) {
        for (int processors : {1, 2}) {
            for (Stop stop : {Stop::PowerOff, Stop::Restart, Stop::Crash}) {
                for (bool eventOfMachine : {true, false}) {
                    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
                        const std::string what = std::string(c.name) + ", " + std::to_string(processors) + " processor(s), " +
                                                 StopName(stop) +
                                                 (eventOfMachine ? ", the machine's event" : ", an event of no machine") +
                                                 ", seed " + std::to_string(seed);
                        Reseed(seed);
                        sim::Machine& m = Boot("M", processors);
                        sim::Machine& other = Boot("Other");
                        Env env(world(), m, processors);
                        long ticks = 0;
                        StopRecord at;
                        const sim::Context* firedOn = nullptr;
                        std::function<void()> ask;
                        WorldEnd end{world_};
                        Spawn(other, 8, Ticker(ticks), "ticker");
                        if (stop == Stop::Crash) m.SetBugCheckHook([&](const sim::BugCheckRecord&) { at.body = env.body; });
                        // The event runs on whatever stack is running when it falls due: until that
                        // is one of M's own, it tries again at the next instant.
                        int tries = 0;
                        ask = [&] {
                            if (world().Self()->machine() != &m && ++tries < 1000) {
                                world().Schedule(world().Now() + 1, eventOfMachine ? &m : nullptr, ask);
                                return;
                            }
                            firedOn = world().Self();
                            at = StopRecord{env.body, m.bootId(), world().Now()};
                            RequestStop(m, stop);
                        };
                        env.arm = [&] { world().Schedule(world().Now() + 1, eventOfMachine ? &m : nullptr, ask); };
                        env.Spawn(8, "scheduler", [&env, &c, dpcRoutine] {
                            Guard g(env.frames);
                            KeInitializeDpc(&env.dpc, dpcRoutine, &env);
                            KeInitializeEvent(&env.event, NotificationEvent, FALSE);
                            switch (c.from) {
                            case From::Thread:
                                KeStallExecutionProcessor(100);
                                env.arm();
                                env.Busy();
                                break;
                            case From::DpcOnThread:
                                KeInsertQueueDpc(&env.dpc, nullptr, nullptr);  // runs at once, on this stack
                                env.Busy();
                                break;
                            case From::TimerDpcOnIdle:
                                KeInitializeTimer(&env.timer);
                                KeSetTimer(&env.timer, Us(50), &env.dpc);
                                KeWaitForSingleObject(&env.event, Executive, KernelMode, FALSE, nullptr);
                                break;
                            case From::IsrOnIdle:
                                env.waiting = true;
                                KeWaitForSingleObject(&env.event, Executive, KernelMode, FALSE, nullptr);
                                break;
                            }
                        });
                        if (c.from == From::IsrOnIdle) {
                            // The thread waits, so that the interrupt finds the idle context.
                            ASSERT_TRUE(RunUntil([&env] { return env.waiting; })) << what;
                            world().RequestInterrupt(m.processor(0), 12, [&env] {
                                Guard g(env.frames);
                                env.arm();
                                env.Stalling();
                            });
                        }
                        ASSERT_TRUE(RunUntil([&] { return firedOn != nullptr; }, 10 * kNsPerMs)) << what;
                        EXPECT_EQ(firedOn->machine(), &m) << what << ": the event ran on another machine's stack";
                        EXPECT_EQ(firedOn->name, c.context) << what;
                        CheckStopped(m, stop, env, c.from == From::Thread ? 1 : 2, at, ticks, what);
                        EXPECT_FALSE(other.LastBugCheck().has_value()) << what;
                        EXPECT_FALSE(world().Stuck()) << what;
                    }
                }
            }
        }
    }
}

}  // namespace

namespace {

// The world reports how deep the contexts' stacks went, to the page, once they have ended: the
// figure the stack size is chosen by.
TEST_F(WorldContexts, TheDeepestStackUseIsMeasured) {
    sim::Machine& m = Boot("A");
    bool done = false;
    Spawn(m, 8, [&done] {
        Recurse(0, 40);  // about 160 KB
        done = true;
    }, "deep");
    ASSERT_TRUE(RunUntil([&done] { return done; }));
    // The figure is taken as the context ends, a little after its body returns.
    EXPECT_TRUE(RunUntil([this] { return world().DeepestStackBytes() >= 40 * kFrameBytes; }));
    EXPECT_LT(world().DeepestStackBytes(), sim::kContextStackBytes);
}

}  // namespace
