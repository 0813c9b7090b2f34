// How the world's machines behave in time: every platform call takes time, processors interleave,
// busy waits yield to what pre-empts them, an operator's crash cannot be masked, a seed repeats
// its run exactly, and driver code that waits in a timed event stops its machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/hal/hal.h"
#include "platform/nt/driver.h"
#include "platform/nt/ex.h"
#include "platform/nt/io.h"
#include "platform/nt/ke.h"
#include "platform/zic/card.h"
#include "platform/zic/fabric.h"
#include "sim/core/costs.h"
#include "tests/support/world_fixture.h"

namespace {

using sim::kNsPerMs;
using sim::kNsPerUs;

class WorldTiming : public vlxtest::WorldFixture {
protected:
    WorldTiming() : vlxtest::WorldFixture(1) {}
};

sim::TimeNs NowNs() { return sim::World::Current()->Now(); }

// ---- Two processors interleave at platform calls ----

// Two threads on a two-processor machine add to one counter, each read and write separated by a
// platform call; with the spin lock around the update no addition is lost, without it some are.
TEST_F(WorldTiming, ProcessorsInterleaveAtPlatformCalls) {
    constexpr int kAdds = 200;
    struct Case {
        bool locked;
    };
    for (const Case c : {Case{false}, Case{true}}) {
        int seedsLosing = 0;
        for (std::uint64_t seed = 1; seed <= 8; ++seed) {
            Reseed(seed);
            sim::Machine& m = Boot("A", 2);
            struct Shared {
                KSPIN_LOCK lock = 0;
                int counter = 0;
                std::set<ULONG> processors;
            } shared;
            auto body = [&shared, &c] {
                shared.processors.insert(KeGetCurrentProcessorNumber());
                for (int i = 0; i < kAdds; ++i) {
                    KIRQL old = PASSIVE_LEVEL;
                    if (c.locked) KeAcquireSpinLock(&shared.lock, &old);
                    const int value = shared.counter;
                    LARGE_INTEGER t;
                    KeQuerySystemTime(&t);
                    shared.counter = value + 1;
                    if (c.locked) KeReleaseSpinLock(&shared.lock, old);
                }
            };
            Spawn(m, 8, body, "one");
            Spawn(m, 8, body, "two");
            RunFor(10 * kNsPerMs);
            EXPECT_EQ(shared.processors, (std::set<ULONG>{0, 1})) << "seed " << seed;
            if (c.locked) { EXPECT_EQ(shared.counter, 2 * kAdds) << "seed " << seed; }
            if (shared.counter < 2 * kAdds) ++seedsLosing;
        }
        if (!c.locked) { EXPECT_GT(seedsLosing, 0); }
    }
}

// A DPC aimed at processor 1 runs while processor 0's thread polls for it at DISPATCH_LEVEL, where
// processor 0 itself could never run it.
TEST_F(WorldTiming, ADpcOnTheOtherProcessorRunsWhileThisOnePolls) {
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        Reseed(seed);
        sim::Machine& m = Boot("A", 2);
        struct Shared {
            KDPC dpc;
            volatile bool ran = false;
            ULONG ranOn = 99;
            sim::TimeNs queuedAt = 0, seenAt = 0;
        } s;
        Spawn(m, 8, [&s] {
            ASSERT_EQ(KeGetCurrentProcessorNumber(), 0u);
            KeInitializeDpc(&s.dpc, [](KDPC*, PVOID ctx, PVOID, PVOID) {
                auto* sh = static_cast<Shared*>(ctx);
                sh->ranOn = KeGetCurrentProcessorNumber();
                sh->ran = true;
            }, &s);
            KeSetTargetProcessorDpc(&s.dpc, 1);
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            s.queuedAt = NowNs();
            KeInsertQueueDpc(&s.dpc, nullptr, nullptr);
            for (int i = 0; i < 100000 && !s.ran; ++i) KeStallExecutionProcessor(1);
            s.seenAt = NowNs();
            KeLowerIrql(old);
        });
        RunFor(kNsPerMs);
        EXPECT_TRUE(s.ran) << "seed " << seed;
        EXPECT_EQ(s.ranOn, 1u);
        EXPECT_LT(s.seenAt - s.queuedAt, 5 * kNsPerUs) << "seed " << seed;
    }
}

// A spin lock's waiter spins in virtual time on one processor while the holder works on the
// other; it gets the lock just after the release.
TEST_F(WorldTiming, ASpinLockWaiterSpinsWhileTheHolderRuns) {
    for (std::uint64_t seed : {1u, 5u, 9u}) {
        Reseed(seed);
        sim::Machine& m = Boot("A", 2);
        struct Shared {
            KSPIN_LOCK lock = 0;
            volatile bool held = false;
            sim::TimeNs releasedAt = 0, acquiredAt = 0, waitFrom = 0;
            ULONG holderOn = 9, waiterOn = 9;
        } s;
        Spawn(m, 8, [&s] {
            s.holderOn = KeGetCurrentProcessorNumber();
            KIRQL old;
            KeAcquireSpinLock(&s.lock, &old);
            s.held = true;
            KeStallExecutionProcessor(100);
            s.releasedAt = NowNs();
            KeReleaseSpinLock(&s.lock, old);
        }, "holder");
        Spawn(m, 8, [&s] {
            s.waiterOn = KeGetCurrentProcessorNumber();
            while (!s.held) KeStallExecutionProcessor(1);
            s.waitFrom = NowNs();
            KIRQL old;
            KeAcquireSpinLock(&s.lock, &old);
            s.acquiredAt = NowNs();
            KeReleaseSpinLock(&s.lock, old);
        }, "waiter");
        RunFor(kNsPerMs);
        EXPECT_NE(s.holderOn, s.waiterOn);
        EXPECT_GE(s.acquiredAt, s.releasedAt) << "seed " << seed;
        EXPECT_LT(s.acquiredAt - s.releasedAt, 2 * kNsPerUs) << "seed " << seed;
        EXPECT_GT(s.acquiredAt - s.waitFrom, 90 * kNsPerUs) << "seed " << seed;
    }
}

// A device interrupt goes to a processor of its affinity chosen by the generator; a timer's DPC
// runs on the processor that set the timer.
TEST_F(WorldTiming, InterruptsSpreadOverTheirAffinityAndTimerDpcsStayWhereSet) {
    sim::Machine& m = Boot("A", 2);
    struct Shared {
        std::multiset<ULONG> isrOn;
        PKINTERRUPT interrupt = nullptr;
        KTIMER timer;
        KDPC dpc;
        ULONG setOn = 9, dpcOn = 9;
        volatile bool done = false;
    } s;
    Spawn(m, 8, [&] {
        ASSERT_EQ(IoConnectInterrupt(&s.interrupt, [](PKINTERRUPT, PVOID ctx) -> BOOLEAN {
                      static_cast<Shared*>(ctx)->isrOn.insert(KeGetCurrentProcessorNumber());
                      return TRUE;
                  }, &s, nullptr, 0x35, 12, 12, LevelSensitive, FALSE, 0b11, FALSE),
                  STATUS_SUCCESS);
        for (int i = 0; i < 64; ++i) {
            platform::AssertInterrupt(m, 0x35);
            KeStallExecutionProcessor(2);
        }
        while (!s.done) KeStallExecutionProcessor(10);  // keeps this processor busy
        IoDisconnectInterrupt(s.interrupt);
    }, "busy");
    Spawn(m, 8, [&s] {
        s.setOn = KeGetCurrentProcessorNumber();
        KeInitializeDpc(&s.dpc, [](KDPC*, PVOID ctx, PVOID, PVOID) {
            auto* sh = static_cast<Shared*>(ctx);
            sh->dpcOn = KeGetCurrentProcessorNumber();
            sh->done = true;
        }, &s);
        KeInitializeTimer(&s.timer);
        LARGE_INTEGER due;
        due.QuadPart = -10 * 10000;  // 10 ms
        KeSetTimer(&s.timer, due, &s.dpc);
    }, "timer");
    RunFor(20 * kNsPerMs);
    EXPECT_EQ(s.isrOn.size(), 64u);
    EXPECT_GT(s.isrOn.count(0), 0u);
    EXPECT_GT(s.isrOn.count(1), 0u);
    EXPECT_NE(s.setOn, 9u);
    EXPECT_EQ(s.dpcOn, s.setOn);
}

// ---- Busy waits and pre-emption ----

// A loop of short stalls at PASSIVE_LEVEL is pre-empted by a timer's DPC and by a higher-priority
// thread when they fall due, and runs its own time afterwards; at DISPATCH_LEVEL the DPC waits for
// the loop to end.
TEST_F(WorldTiming, StallsBelowDispatchLevelArePreempted) {
    struct Case {
        KIRQL irql;
        bool dpcEarly;
    };
    for (const Case c : {Case{PASSIVE_LEVEL, true}, Case{DISPATCH_LEVEL, false}}) {
        Reseed(3);
        sim::Machine& m = Boot("A");
        struct Shared {
            KTIMER timer;
            KDPC dpc;
            sim::TimeNs start = 0, dpcAt = 0, loopEnd = 0, wokeAt = 0;
        } s;
        Spawn(m, 8, [&s, &c] {
            KeInitializeDpc(&s.dpc, [](KDPC*, PVOID ctx, PVOID, PVOID) {
                static_cast<Shared*>(ctx)->dpcAt = NowNs();
            }, &s);
            KeInitializeTimer(&s.timer);
            s.start = NowNs();
            LARGE_INTEGER due;
            due.QuadPart = -100;  // 10 µs
            KeSetTimer(&s.timer, due, &s.dpc);
            KIRQL old;
            KeRaiseIrql(c.irql, &old);
            for (int i = 0; i < 1000; ++i) KeStallExecutionProcessor(1);
            s.loopEnd = NowNs();
            KeLowerIrql(old);
        }, "stalling");
        Spawn(m, 20, [&s] {
            LARGE_INTEGER t;
            t.QuadPart = -200;  // 20 µs
            KeDelayExecutionThread(KernelMode, FALSE, &t);
            s.wokeAt = NowNs();
        }, "urgent");
        RunFor(10 * kNsPerMs);
        const sim::TimeNs dpcAfter = s.dpcAt - s.start;
        const sim::TimeNs wokeAfter = s.wokeAt - s.start;
        if (c.dpcEarly) {
            EXPECT_GE(dpcAfter, 10 * kNsPerUs);
            EXPECT_LT(dpcAfter, 13 * kNsPerUs);
            EXPECT_LT(wokeAfter, 23 * kNsPerUs);
        } else {
            EXPECT_GE(s.dpcAt, s.loopEnd);
            EXPECT_GE(s.wokeAt, s.loopEnd);
        }
        // The loop's own thousand microseconds all ran.
        EXPECT_GE(s.loopEnd - s.start, 1000 * kNsPerUs);
        EXPECT_LT(s.loopEnd - s.start, 1100 * kNsPerUs);
    }
}

// Two machines hand-shake through flags that each polls: one sets its flag and waits for the
// other's, the other waits and answers. Whatever the poll and the IRQL, time moves for both and
// both finish promptly. A zero-interval delay is a wait, refused at DISPATCH_LEVEL and above.
TEST_F(WorldTiming, PollingLoopsSeeTimeMoveAndLetOthersRun) {
    enum class Poll { Stall, Counter, SystemTime, TickCount, CardRegister, ZeroDelay };
    const Poll polls[] = {Poll::Stall, Poll::Counter, Poll::SystemTime, Poll::TickCount, Poll::CardRegister, Poll::ZeroDelay};
    const KIRQL levels[] = {PASSIVE_LEVEL, DISPATCH_LEVEL, HIGH_LEVEL};
    for (Poll poll : polls) {
        for (KIRQL level : levels) {
            Reseed(11);
            const std::string what = "poll " + std::to_string(static_cast<int>(poll)) + " at " + std::to_string(level);
            platform::zic::Fabric fabric(world());
            sim::Machine& a = Boot("A");
            sim::Machine& b = Boot("B");
            platform::zic::Card& cardA = fabric.AddIopCard(a, 1, 0x35);
            platform::zic::Card& cardB = fabric.AddIopCard(b, 2, 0x35);
            RunFor(3 * kNsPerMs);
            struct Shared {
                volatile bool askA = false, answerB = false;
                sim::TimeNs start = 0, doneA = 0, doneB = 0;
            } s;
            auto pollOnce = [poll](platform::zic::Card& card) {
                LARGE_INTEGER t{};
                switch (poll) {
                case Poll::Stall: KeStallExecutionProcessor(1); break;
                case Poll::Counter: KeQueryPerformanceCounter(nullptr); break;
                case Poll::SystemTime: KeQuerySystemTime(&t); break;
                case Poll::TickCount: KeQueryTickCount(&t); break;
                case Poll::CardRegister: card.ReadRegister(platform::zic::REG_STATUS); break;
                case Poll::ZeroDelay: KeDelayExecutionThread(KernelMode, FALSE, &t); break;
                }
            };
            s.start = world().Now();
            Spawn(a, 8, [&] {
                KIRQL old;
                KeRaiseIrql(level, &old);
                s.askA = true;
                for (long i = 0; i < 10000000 && !s.answerB; ++i) pollOnce(cardA);
                s.doneA = NowNs();
                KeLowerIrql(old);
            });
            Spawn(b, 8, [&] {
                KIRQL old;
                KeRaiseIrql(level, &old);
                for (long i = 0; i < 10000000 && !s.askA; ++i) pollOnce(cardB);
                s.answerB = true;
                s.doneB = NowNs();
                KeLowerIrql(old);
            });
            RunFor(10 * kNsPerMs);
            if (poll == Poll::ZeroDelay && level >= DISPATCH_LEVEL) {
                ASSERT_TRUE(a.LastBugCheck().has_value()) << what;
                EXPECT_EQ(a.LastBugCheck()->code, static_cast<ULONG>(IRQL_NOT_LESS_OR_EQUAL)) << what;
                continue;
            }
            EXPECT_FALSE(a.LastBugCheck().has_value()) << what;
            EXPECT_GT(s.doneA, s.start) << what;
            EXPECT_GT(s.doneB, s.start) << what;
            EXPECT_LT(s.doneA - s.start, 100 * kNsPerUs) << what;
            EXPECT_LT(s.doneB - s.start, 100 * kNsPerUs) << what;
        }
    }
}

// ---- Crashes, determinism, timed events ----

// An operator's crash takes effect at its instant, also while the machine polls at HIGH_LEVEL or
// sits in one long busy wait.
TEST_F(WorldTiming, AnOperatorsCrashCannotBeMasked) {
    struct Case {
        KIRQL irql;
        bool oneLongStall;
    };
    for (const Case c : {Case{HIGH_LEVEL, false}, Case{HIGH_LEVEL, true}, Case{DISPATCH_LEVEL, false}, Case{PASSIVE_LEVEL, true}}) {
        Reseed(4);
        sim::Machine& m = Boot("A");
        Spawn(m, 8, [&c] {
            KIRQL old;
            KeRaiseIrql(c.irql, &old);
            if (c.oneLongStall) {
                KeStallExecutionProcessor(1000000);
            } else {
                for (;;) KeQueryPerformanceCounter(nullptr);
            }
        });
        const sim::TimeNs crashAt = world().Now() + 10 * kNsPerMs;
        world().Schedule(crashAt, nullptr, [&m] { m.Crash(); });
        RunFor(20 * kNsPerMs);
        ASSERT_TRUE(m.LastBugCheck().has_value());
        EXPECT_EQ(m.LastBugCheck()->code, 0xE2u);
        EXPECT_GE(m.LastBugCheck()->at, crashAt);
        EXPECT_LT(m.LastBugCheck()->at - crashAt, 2 * kNsPerUs);
    }
}

// One seed, one hash: a bug check whose parameters are addresses (pool blocks, a spin lock in a
// driver image's data) repeats exactly, however the host's own heap has moved between runs.
struct LockedImage : platform::ImageData {
    KSPIN_LOCK lock = 0;
};

TEST_F(WorldTiming, OneSeedGivesOneHashWithAddressesInABugCheck) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "under ThreadSanitizer the pool arena cannot take its fixed place";
#endif
    const std::vector<std::function<void()>> crashes = {
        [] {
            void* a = ExAllocatePoolWithTag(NonPagedPool, 100, PoolTag("Test"));
            void* b = ExAllocatePoolWithTag(NonPagedPool, 3000, PoolTag("Test"));
            ExFreePool(a);
            void* c = ExAllocatePoolWithTag(NonPagedPool, 40, PoolTag("Test"));
            KeBugCheckEx(0x1234, reinterpret_cast<ULONG_PTR>(b), reinterpret_cast<ULONG_PTR>(c), 0, 0);
        },
        [] {
            KSPIN_LOCK& lock = platform::CurrentImageData<LockedImage>().lock;
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            KeAcquireSpinLock(&lock, &old);  // a second acquire on one processor
        },
    };
    std::vector<std::unique_ptr<char[]>> hostHeap;  // moves the host heap on between runs
    for (const auto& crash : crashes) {
        std::set<std::uint64_t> hashes;
        std::set<ULONG_PTR> firstParameters;
        for (int run = 0; run < 3; ++run) {
            for (int i = 0; i < 50 * (run + 1); ++i) hostHeap.push_back(std::make_unique<char[]>(40 + 64 * i));
            Reseed(42);
            sim::Machine& m = Boot("A", 2);
            Spawn(m, 8, crash);
            RunFor(kNsPerMs);
            ASSERT_TRUE(m.LastBugCheck().has_value());
            firstParameters.insert(m.LastBugCheck()->parameters[0]);
            hashes.insert(world().TraceValue());
        }
        EXPECT_EQ(hashes.size(), 1u);
        EXPECT_EQ(firstParameters.size(), 1u);
    }
}

// Driver code that busy-waits or waits in a timed event (instead of an interrupt or a DPC) stops
// the event's machine with a bug check; the other machines go on.
TEST_F(WorldTiming, WaitingInATimedEventStopsThatMachine) {
    enum class Call { Stall, Wait, Irql };
    for (Call call : {Call::Stall, Call::Wait, Call::Irql}) {
        Reseed(5);
        sim::Machine& a = Boot("A");
        sim::Machine& b = Boot("B");
        int ticks = 0;
        Spawn(b, 8, [&ticks] {
            for (;;) {
                LARGE_INTEGER t;
                t.QuadPart = -10000;
                KeDelayExecutionThread(KernelMode, FALSE, &t);
                ++ticks;
            }
        });
        world().ScheduleAfter(kNsPerMs, &a, [call] {
            KEVENT e;
            KeInitializeEvent(&e, NotificationEvent, FALSE);
            LARGE_INTEGER t;
            t.QuadPart = -10000;
            KIRQL old;
            switch (call) {
            case Call::Stall: KeStallExecutionProcessor(5); break;
            case Call::Wait: KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t); break;
            case Call::Irql: KeRaiseIrql(DISPATCH_LEVEL, &old); break;
            }
        });
        RunFor(10 * kNsPerMs);
        ASSERT_TRUE(a.LastBugCheck().has_value());
        EXPECT_EQ(a.LastBugCheck()->code, sim::kEventContextBugCheck);
        EXPECT_FALSE(b.LastBugCheck().has_value());
        EXPECT_GE(ticks, 8);
    }
}

// Timed events fire by time, then in the order they were scheduled, whether they are short steps
// or long time-outs and whether they were scheduled before the run or by an event; a cancel takes
// back an event still pending, once, and never one that has fired.
TEST_F(WorldTiming, TimedEventsFireByTimeThenInTheOrderScheduled) {
    std::vector<std::pair<sim::TimeNs, int>> fired;
    const sim::TimeNs start = world().Now();
    auto note = [this, &fired, start](int id) {
        return [this, &fired, start, id] { fired.emplace_back(world().Now() - start, id); };
    };
    const sim::TimeNs delays[] = {2 * kNsPerMs,  1 * kNsPerUs,   300 * kNsPerUs, 1 * kNsPerUs,  2 * kNsPerMs,  50 * kNsPerUs,
                                  150 * kNsPerUs, 0,             50 * kNsPerUs,  10 * kNsPerMs, 120 * kNsPerUs,
                                  1500 * kNsPerMs, 10 * kNsPerMs};
    std::vector<sim::EventHandle> handles;
    for (int i = 0; i < 13; ++i) handles.push_back(world().Schedule(start + delays[i], nullptr, note(i)));
    // A long and a short one taken back.
    for (int i : {4, 3}) {
        sim::EventHandle copy = handles[i];
        EXPECT_TRUE(world().Cancel(handles[i])) << i;
        EXPECT_FALSE(world().Cancel(copy)) << i;
    }
    // One that schedules more at its own instant and later: they come after those scheduled before,
    // and a short step due after a time-out scheduled long before comes after it.
    world().Schedule(start + 50 * kNsPerUs, nullptr, [this, note, &fired, start] {
        fired.emplace_back(world().Now() - start, 100);
        world().ScheduleAfter(0, nullptr, note(101));
        world().ScheduleAfter(250 * kNsPerUs, nullptr, note(102));
        world().ScheduleAfter(95 * kNsPerUs, nullptr, note(103));
    });
    sim::EventHandle firesEarly = handles[1];
    RunFor(2 * sim::kNsPerSec);  // the span is the point: every event is due within it
    EXPECT_FALSE(world().Cancel(firesEarly));
    const std::vector<std::pair<sim::TimeNs, int>> expected = {
        {0, 7}, {1 * kNsPerUs, 1}, {50 * kNsPerUs, 5}, {50 * kNsPerUs, 8}, {50 * kNsPerUs, 100}, {50 * kNsPerUs, 101},
        {120 * kNsPerUs, 10}, {145 * kNsPerUs, 103}, {150 * kNsPerUs, 6}, {300 * kNsPerUs, 2}, {300 * kNsPerUs, 102},
        {2 * kNsPerMs, 0}, {10 * kNsPerMs, 9}, {10 * kNsPerMs, 12}, {1500 * kNsPerMs, 11}};
    EXPECT_EQ(fired, expected);
}

// Timed events that keep rescheduling themselves at one instant end the run with a line saying
// so, instead of spinning for ever.
TEST_F(WorldTiming, TheNoProgressWatchdogEndsARunThatCannotMoveOn) {
    sim::Machine& m = Boot("A");
    std::function<void()> again;
    again = [this, &again, &m] { world().Schedule(world().Now(), &m, again); };
    world().ScheduleAfter(kNsPerMs, &m, again);
    RunFor(10 * kNsPerMs);
    EXPECT_TRUE(world().Stuck());
    bool said = false;
    for (const auto& e : world().Timeline()) said = said || e.text.find("no progress") != std::string::npos;
    EXPECT_TRUE(said);
}

}  // namespace

// A thread whose wait times out while both processors idle is woken by the time-out on its own
// stack and may go on on the other processor: it sees that processor's identity and the time of
// the time-out, never the clock of the processor it left.
TEST_F(WorldTiming, AThreadWokenOnAnotherProcessorSeesItsTime) {
    sim::Machine& m = Boot("A", 2);
    RunFor(11 * sim::kNsPerMs);
    sim::TimeNs before = 0, after = 0;
    ULONG cpuAfter = 99;
    NTSTATUS status = 0;
    Spawn(m, 8, [&] {
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        before = world().Now();
        LARGE_INTEGER timeout = Ms(1000);
        status = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
        after = world().Now();
        cpuAfter = KeGetCurrentProcessorNumber();
    });
    RunFor(2 * sim::kNsPerSec);
    EXPECT_EQ(status, STATUS_TIMEOUT);
    EXPECT_GE(after - before, sim::kNsPerSec);
    EXPECT_LT(after - before, sim::kNsPerSec + sim::kNsPerMs);
    EXPECT_LT(cpuAfter, 2u);
}
