// The kernel stand-in on the world: scheduling order, DPCs, timers, waits, stalls, bug checks,
// restarts and per-machine driver state.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/hal/hal.h"
#include "platform/nt/dbg.h"
#include "platform/nt/driver.h"
#include "platform/nt/ex.h"
#include "platform/nt/io.h"
#include "platform/nt/ke.h"
#include "platform/nt/ps.h"
#include "platform/registry/registry.h"
#include "sim/core/costs.h"
#include "tests/support/world_fixture.h"

namespace {

using vlxtest::WorldFixture;
using Log = std::vector<std::string>;

// Boots simulated machines, runs thread bodies on them in virtual time and compares what they left
// behind with what an NT kernel should do. Control passes in one order: boot a machine, queue
// bodies with Spawn, let them run with RunFor, then check the results. The bodies capture the
// test's locals by reference, so those locals must outlive the run. Kernel callbacks are plain
// function pointers, so their lambdas capture nothing and get their state through a context
// pointer. A body that never ran would skip its own expectations, which is why logs and counters
// are checked after the run as well.
class Kernel : public WorldFixture {};

// A zero delay gives up the rest of the turn but leaves the thread ready. The two threads at
// priority 20 therefore alternate, and the one at 10 gets the processor only when both have
// finished, although it was spawned first.
TEST_F(Kernel, HigherPriorityThreadRunsFirstAndEqualPrioritiesTakeTurns) {
    sim::Machine& m = Boot("A");
    Log log;
    Spawn(m, 10, [&] {
        for (int i = 0; i < 2; ++i) {
            log.push_back("low" + std::to_string(i));
            LARGE_INTEGER zero{};
            KeDelayExecutionThread(KernelMode, FALSE, &zero);
        }
    });
    Spawn(m, 20, [&] {
        for (int i = 0; i < 2; ++i) {
            log.push_back("rtA" + std::to_string(i));
            LARGE_INTEGER zero{};
            KeDelayExecutionThread(KernelMode, FALSE, &zero);
        }
    });
    Spawn(m, 20, [&] {
        for (int i = 0; i < 2; ++i) {
            log.push_back("rtB" + std::to_string(i));
            LARGE_INTEGER zero{};
            KeDelayExecutionThread(KernelMode, FALSE, &zero);
        }
    });
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(log, (Log{"rtA0", "rtB0", "rtA1", "rtB1", "low0", "low1"}));
}

struct DpcProbe {
    Log* log;
    std::string name;
};

// One routine serves all three DPCs: the context says which probe ran, and the logged IRQL shows
// the level it ran at, as in "high@2".
void ProbeDpc(KDPC*, PVOID context, PVOID, PVOID) {
    auto* probe = static_cast<DpcProbe*>(context);
    probe->log->push_back(probe->name + "@" + std::to_string(KeGetCurrentIrql()));
}

TEST_F(Kernel, InterruptsThenDpcsInQueueOrderThenThreads) {
    sim::Machine& m = Boot("A");
    Log log;
    DpcProbe low{&log, "low"}, medium{&log, "medium"}, high{&log, "high"};
    // The queue links to these objects while they wait, so they live in the test's frame, which
    // lasts until after the run.
    KDPC dLow, dMedium, dHigh;
    Spawn(m, 8, [&] {
        KeInitializeDpc(&dLow, ProbeDpc, &low);
        KeSetImportanceDpc(&dLow, LowImportance);
        KeInitializeDpc(&dMedium, ProbeDpc, &medium);
        KeInitializeDpc(&dHigh, ProbeDpc, &high);
        KeSetImportanceDpc(&dHigh, HighImportance);
        KIRQL old;
        // At DISPATCH_LEVEL no DPC can run on this processor, so all three are queued before the
        // first one starts and the log shows the queue's order, not the order of insertion.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        EXPECT_TRUE(KeInsertQueueDpc(&dLow, nullptr, nullptr));
        EXPECT_FALSE(KeInsertQueueDpc(&dLow, nullptr, nullptr));  // already queued
        KeInsertQueueDpc(&dMedium, nullptr, nullptr);
        KeInsertQueueDpc(&dHigh, nullptr, nullptr);
        // Level 12 is above DISPATCH_LEVEL, so raising the IRQL to 2 holds back the DPCs but not
        // this interrupt.
        m.world().RequestInterrupt(m.processor(0), 12, [&] { log.push_back("isr@" + std::to_string(KeGetCurrentIrql())); });
        KeStallExecutionProcessor(1);  // the interrupt comes in at the next kernel call
        log.push_back("thread@2");
        KeLowerIrql(old);  // everything queued runs here, before the thread goes on
        log.push_back("thread@0");
    });
    RunFor(sim::kNsPerMs);
    // High importance goes to the head of the queue, low and medium to the tail. Low was inserted
    // before medium and so stays ahead of it: low importance does not move a DPC behind one queued
    // later.
    EXPECT_EQ(log, (Log{"isr@12", "thread@2", "high@2", "low@2", "medium@2", "thread@0"}));
}

TEST_F(Kernel, TimersFireAtTheirVirtualTimeAndCanBeCancelled) {
    sim::Machine& m = Boot("A");
    std::vector<sim::TimeNs> fired;
    KTIMER periodic, cancelled;
    KDPC dpc;
    Spawn(m, 8, [&] {
        KeInitializeDpc(&dpc, [](KDPC*, PVOID ctx, PVOID, PVOID) {
            auto* f = static_cast<std::vector<sim::TimeNs>*>(ctx);
            f->push_back(sim::World::Current()->Now());
        }, &fired);
        KeInitializeTimer(&periodic);
        KeInitializeTimer(&cancelled);
        // The due time is first, the period in milliseconds second: expiries fall at 10, 30 and 50
        // ms. The next would be at 70 ms, past the 60 ms run, hence three entries.
        KeSetTimerEx(&periodic, Ms(10), 20, &dpc);
        KeSetTimer(&cancelled, Ms(5), nullptr);
        // The result tells whether the timer was still set, so the first call finds it and the
        // second does not.
        EXPECT_TRUE(KeCancelTimer(&cancelled));
        EXPECT_FALSE(KeCancelTimer(&cancelled));
        // A thread can wait on the timer object itself.
        EXPECT_EQ(KeWaitForSingleObject(&periodic, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    });
    // Taken before the thread has run. The exact comparisons below hold only because the thread
    // sets its timer at this same virtual time; a stall put ahead of KeSetTimerEx would shift all
    // three.
    const sim::TimeNs start = Now();
    RunFor(60 * sim::kNsPerMs);
    ASSERT_EQ(fired.size(), 3u);
    // Each DPC starts as its timer expires, after the processor's cost of taking it.
    EXPECT_EQ(fired[0] - start, 10 * sim::kNsPerMs + sim::cost::kDispatch);
    EXPECT_EQ(fired[1] - start, 30 * sim::kNsPerMs + sim::cost::kDispatch);
    EXPECT_EQ(fired[2] - start, 50 * sim::kNsPerMs + sim::cost::kDispatch);
}

// The waiter spends 1 s on the relative time-out, nothing on the zero one and 2 s on the absolute
// one, so it is blocked on the event from 3 s on. The other thread signals at 5 s, well inside the
// 10 s run. Changing one of these times can make the signal come before the wait.
TEST_F(Kernel, WaitsEndBySignalOrTimeOut) {
    sim::Machine& m = Boot("A");
    KEVENT event, never;
    KSEMAPHORE semaphore;
    Log log;
    Spawn(m, 9, [&] {
        KeInitializeEvent(&event, SynchronizationEvent, FALSE);
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        KeInitializeSemaphore(&semaphore, 0, 10);
        LARGE_INTEGER t = Ms(1000);
        const sim::TimeNs before = sim::World::Current()->Now();
        EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
        EXPECT_EQ(sim::World::Current()->Now() - before, sim::kNsPerSec);
        // A zero time-out polls: the wait returns at once instead of blocking, here without
        // success because the event is not signalled.
        LARGE_INTEGER zero{};
        EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
        // An absolute time-out two seconds from now.
        LARGE_INTEGER absolute;
        KeQuerySystemTime(&absolute);
        // System time counts units of 100 ns, so 10,000,000 of them make a second. A positive
        // value means an absolute time, a negative one an interval.
        absolute.QuadPart += 2 * 10000000LL;
        EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &absolute), STATUS_TIMEOUT);
        PVOID both[2] = {&never, &event};
        // WaitAny returns STATUS_WAIT_0 plus the index of the object that ended the wait; the
        // event is at index 1. Two objects fit the wait blocks built into the thread, so no array
        // of them is passed.
        EXPECT_EQ(KeWaitForMultipleObjects(2, both, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr), STATUS_WAIT_0 + 1);
        log.push_back("event");
        EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
        EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
        log.push_back("semaphore twice");
    });
    Spawn(m, 8, [&] {
        LARGE_INTEGER t = Ms(5000);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        KeSetEvent(&event, 0, FALSE);
        // Adds two to a count of zero, just enough for the waiter's two waits; with a release of
        // one the second would block for the rest of the run and its log entry would be missing.
        KeReleaseSemaphore(&semaphore, 0, 2, FALSE);
        EXPECT_EQ(KeReadStateEvent(&event), 0);  // the synchronisation event was taken by the waiter
    });
    RunFor(10 * sim::kNsPerSec);
    EXPECT_EQ(log, (Log{"event", "semaphore twice"}));
}

// The first thread initialises the mutex for both, so it must be spawned first: at equal priority
// the threads run in that order.
TEST_F(Kernel, FastMutexHandsOverInOrder) {
    sim::Machine& m = Boot("A");
    FAST_MUTEX mutex;
    Log log;
    Spawn(m, 8, [&] {
        ExInitializeFastMutex(&mutex);
        ExAcquireFastMutex(&mutex);
        EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
        LARGE_INTEGER t = Ms(10);
        // Sleeping while it owns the mutex lets the second thread run and block on it. Without the
        // delay the log would be the same even if the mutex excluded nobody. Waiting is still
        // allowed at APC_LEVEL, which is below DISPATCH_LEVEL.
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        log.push_back("first");
        ExReleaseFastMutex(&mutex);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    });
    Spawn(m, 8, [&] {
        ExAcquireFastMutex(&mutex);
        log.push_back("second");
        ExReleaseFastMutex(&mutex);
    });
    RunFor(sim::kNsPerSec);
    EXPECT_EQ(log, (Log{"first", "second"}));
}

TEST_F(Kernel, StallLetsOtherMachinesRunButNotItsOwnThreads) {
    sim::Machine& a = Boot("A");
    sim::Machine& b = Boot("B");
    Log log;
    Spawn(a, 8, [&] {
        KIRQL old;
        // At DISPATCH_LEVEL the scheduler cannot switch threads on this processor, so the priority
        // 30 thread stays ready until KeLowerIrql. B has its own processor and clock events, and
        // its 50 µs delay ends in the middle of A's 100 µs stall.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        log.push_back("A stalls");
        // A higher-priority thread of A becomes ready during the stall; it must wait for it.
        Spawn(a, 30, [&] { log.push_back("A high"); });
        KeStallExecutionProcessor(100);
        log.push_back("A resumes");
        KeLowerIrql(old);
    });
    Spawn(b, 8, [&] {
        LARGE_INTEGER t;
        t.QuadPart = -500;  // 50 microseconds
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        log.push_back("B at 50us");
    });
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(log, (Log{"A stalls", "B at 50us", "A resumes", "A high"}));
}

TEST_F(Kernel, TwoMachinesPollEachOtherWithStallsAtRaisedIrql) {
    sim::Machine& a = Boot("A");
    sim::Machine& b = Boot("B");
    volatile LONG flagA = 0, flagB = 0;
    int spinsA = 0, spinsB = 0;
    // Each side sets its flag to 1 to say it is present, waits for the other to be present, sets 2
    // and waits for the other's 2. Neither loop can end unless a stall lets the other machine run.
    // One spin budget covers both loops, and running out of it also leads to 2, so the test checks
    // the spin counts as well as the flags.
    auto handshake = [](volatile LONG& mine, volatile LONG& theirs, int& spins) {
        KIRQL old;
        KeRaiseIrql(HIGH_LEVEL, &old);
        mine = 1;
        while (theirs == 0 && spins < 100000) {
            KeStallExecutionProcessor(1);
            ++spins;
        }
        mine = 2;
        while (theirs != 2 && spins < 100000) {
            KeStallExecutionProcessor(1);
            ++spins;
        }
        KeLowerIrql(old);
    };
    Spawn(a, 8, [&] { handshake(flagA, flagB, spinsA); });
    Spawn(b, 8, [&] {
        LARGE_INTEGER t;
        t.QuadPart = -1000;  // B joins 100 microseconds later
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        handshake(flagB, flagA, spinsB);
    });
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(flagA, 2);
    EXPECT_EQ(flagB, 2);
    // A polls once per microsecond and B joins after 1000 units of 100 ns, or 100 µs, so A needs
    // about 100 spins. B finds A's flag already set, passes the first loop at once and polls only
    // until A answers.
    EXPECT_GE(spinsA, 99);
    EXPECT_LT(spinsA, 200);
    EXPECT_LT(spinsB, 10);
}

struct CallbackProbe {
    int calls = 0;
    sim::TimeNs at = 0;
};

TEST_F(Kernel, BugCheckStopsOneMachineOnly) {
    sim::Machine& a = Boot("A");
    sim::Machine& b = Boot("B");
    KBUGCHECK_CALLBACK_RECORD record;
    CallbackProbe probe;
    int bTicks = 0;
    bool afterBugCheck = false;
    Spawn(a, 8, [&] {
        KeInitializeCallbackRecord(&record);
        // The buffer given here comes back as the routine's first argument; that is how the
        // captureless lambda reaches the probe.
        KeRegisterBugCheckCallback(&record, [](PVOID buffer, ULONG) {
            auto* p = static_cast<CallbackProbe*>(buffer);
            ++p->calls;
            KeStallExecutionProcessor(10);  // callbacks may busy-wait
            p->at = sim::World::Current()->Now();
        }, &probe, sizeof probe, reinterpret_cast<PUCHAR>(const_cast<char*>("test")));
        LARGE_INTEGER t = Ms(100);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        // Does not return, so the assignment after it must not take effect.
        KeBugCheckEx(0xC7D400A7, 1, 2, 3, 4);
        afterBugCheck = true;
    });
    // A second thread of A never runs again after the stop.
    int aTicks = 0;
    Spawn(a, 7, [&] {
        for (;;) {
            LARGE_INTEGER t = Ms(10);
            KeDelayExecutionThread(KernelMode, FALSE, &t);
            ++aTicks;
        }
    });
    Spawn(b, 8, [&] {
        for (;;) {
            LARGE_INTEGER t = Ms(10);
            KeDelayExecutionThread(KernelMode, FALSE, &t);
            ++bTicks;
        }
    });
    RunFor(sim::kNsPerSec);
    EXPECT_FALSE(afterBugCheck);
    EXPECT_EQ(probe.calls, 1);
    ASSERT_TRUE(a.LastBugCheck().has_value());
    EXPECT_EQ(a.LastBugCheck()->code, 0xC7D400A7u);
    // The array holds the four arguments after the code, so index 3 is the last of them, 4.
    EXPECT_EQ(a.LastBugCheck()->parameters[3], 4u);
    EXPECT_EQ(a.state(), sim::MachineState::Off);
    // At one tick per 10 ms, A can count at most 10 before it stops at 100 ms, while B goes on for
    // the whole second.
    EXPECT_LE(aTicks, 10);
    EXPECT_GE(bTicks, 99);
    EXPECT_EQ(b.state(), sim::MachineState::Running);
}

// Each case boots a machine of its own, because the bug check ends the machine it happens on. The
// case name doubles as the machine name and labels a failed expectation.
TEST_F(Kernel, MisuseIsABugCheckOfThatMachine) {
    struct Case {
        const char* name;
        std::function<void()> body;
        ULONG code;
    };
    const std::vector<Case> cases = {
        {"wait at dispatch level",
         [] {
             KEVENT e;
             KeInitializeEvent(&e, NotificationEvent, FALSE);
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             // Nobody signals the event and there is no time-out, so this thread would have to
             // block, which is forbidden at DISPATCH_LEVEL.
             KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
         },
         IRQL_NOT_LESS_OR_EQUAL},
        {"spin lock taken twice",
         [] {
             KSPIN_LOCK lock;
             KeInitializeSpinLock(&lock);
             KIRQL old, old2;
             KeAcquireSpinLock(&lock, &old);
             // The owner is the very thread that asks again, so spinning could never end; the
             // second request must stop the machine instead.
             KeAcquireSpinLock(&lock, &old2);
         },
         SPIN_LOCK_ALREADY_OWNED},
        {"irql lowered by raise",
         [] {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             // KeRaiseIrql may only keep or raise the level; going from 2 to 0 is the job of
             // KeLowerIrql.
             KeRaiseIrql(PASSIVE_LEVEL, &old);
         },
         IRQL_NOT_GREATER_OR_EQUAL},
        {"pool freed twice",
         [] {
             void* p = ExAllocatePoolWithTag(NonPagedPool, 16, PoolTag("Test"));
             ExFreePool(p);
             ExFreePool(p);
         },
         BAD_POOL_CALLER},
    };
    for (const Case& c : cases) {
        sim::Machine& m = Boot(c.name);
        Spawn(m, 8, c.body);
        RunFor(sim::kNsPerMs);
        ASSERT_TRUE(m.LastBugCheck().has_value()) << c.name;
        EXPECT_EQ(m.LastBugCheck()->code, c.code) << c.name;
    }
}

// The machine is off 1 ms after the request and running again by the time two more seconds have
// passed. The value written before the restart survives, but the spawned body belongs to the first
// boot and is not run again, so boots stays at 1 while bootId reaches 2.
TEST_F(Kernel, RestartKeepsTheRegistryAndStartsAFreshBoot) {
    sim::Machine& m = Boot("A");
    m.registry().SetDword("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Test", "Kept", 42);
    int boots = 0;
    Spawn(m, 8, [&] {
        ++boots;
        HalReturnToFirmware(HalRebootRoutine);
    });
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(m.state(), sim::MachineState::Off);
    RunFor(2 * sim::kNsPerSec);
    EXPECT_EQ(m.state(), sim::MachineState::Running);
    EXPECT_EQ(m.bootId(), 2u);
    EXPECT_EQ(m.registry().GetDword("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Test", "Kept"), 42u);
    EXPECT_EQ(boots, 1);
}

TEST_F(Kernel, PoolCountsByTagFailsOnRequestAndReportsLeaks) {
    sim::Machine& m = Boot("A");
    Spawn(m, 8, [&] {
        // The failure is tied to a tag and used up by one allocation: the first "Buff" request
        // gets null, the next succeeds. The refused one counts under failures and not under
        // outstanding.
        m.pool().FailNext(1, PoolTag("Buff"));
        EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 64, PoolTag("Buff")), nullptr);
        void* kept = ExAllocatePoolWithTag(NonPagedPool, 64, PoolTag("Buff"));
        void* freed = ExAllocatePoolWithTag(NonPagedPool, 32, PoolTag("Oher"));
        EXPECT_NE(kept, nullptr);
        ExFreePool(freed);
    });
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(m.pool().StatsFor(PoolTag("Buff")).failures, 1u);
    EXPECT_EQ(m.pool().StatsFor(PoolTag("Buff")).outstanding, 1u);
    EXPECT_EQ(m.pool().StatsFor(PoolTag("Oher")).outstanding, 0u);
    // The block still held is reported when the machine goes off, so the debug lines are searched
    // only after this and a further run.
    m.PowerOff();
    RunFor(sim::kNsPerMs);
    bool reported = false;
    for (const std::string& line : m.DebugLines()) reported |= line.find("'Buff': 1 allocation") != std::string::npos;
    EXPECT_TRUE(reported);
}

// The synchronised routine runs at the interrupt's own level, 12, so an interrupt raised inside it
// stays pending. It is delivered when the level drops at the end of KeSynchronizeExecution, before
// the thread logs "after".
TEST_F(Kernel, SynchronizeExecutionHoldsOffTheInterrupt) {
    sim::Machine& m = Boot("A");
    Log log;
    PKINTERRUPT interrupt = nullptr;
    Spawn(m, 8, [&] {
        ASSERT_EQ(IoConnectInterrupt(&interrupt, [](PKINTERRUPT, PVOID ctx) -> BOOLEAN {
                      static_cast<Log*>(ctx)->push_back("isr@" + std::to_string(KeGetCurrentIrql()));
                      return TRUE;
                  }, &log, nullptr, 0x35, 12, 12, LevelSensitive, FALSE, 1, FALSE),
                  STATUS_SUCCESS);
        struct Ctx {
            sim::Machine* m;
            Log* log;
        } ctx{&m, &log};
        KeSynchronizeExecution(interrupt, [](PVOID p) -> BOOLEAN {
            auto* c = static_cast<Ctx*>(p);
            platform::AssertInterrupt(*c->m, 0x35);
            // Gives the pending interrupt a chance to come in; if the level did not hold it off,
            // "isr@12" would be logged first.
            KeStallExecutionProcessor(5);
            c->log->push_back("synchronized@" + std::to_string(KeGetCurrentIrql()));
            return TRUE;
        }, &ctx);
        log.push_back("after");
        IoDisconnectInterrupt(interrupt);
    });
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(log, (Log{"synchronized@12", "isr@12", "after"}));
}

// A level-sensitive line: the service routine runs again after it returns for as long as the
// device holds the line, on a processor of the enable mask; a routine connected to a held line
// runs at once; a KeSynchronizeExecution partner that raises the line holds the routine off
// until it returns; a routine disconnected while its run was queued does not run.
struct LineDevice {
    sim::Machine* m = nullptr;
    int causes = 0;           // causes set; the line is held while any is
    Log* log = nullptr;
    // Must follow each change of causes, since the line's state changes only through this call.
    // The device passes itself as the one holding the line.
    void Update() { platform::SetInterruptLine(*m, 0x36, this, causes > 0); }
};

// Three stages share the device and the interrupt object: connect to a held line, raise the line
// under synchronisation, disconnect with a run pending. Each RunFor finishes a stage before the
// next begins, and the later ones need the connection made in the first.
TEST_F(Kernel, LevelLineRunsTheRoutineUntilItIsReleased) {
    sim::Machine& m = Boot("A", 2);
    Log log;
    LineDevice device{&m, 0, &log};
    PKINTERRUPT interrupt = nullptr;
    auto isr = [](PKINTERRUPT, PVOID ctx) -> BOOLEAN {
        auto* d = static_cast<LineDevice*>(ctx);
        d->log->push_back("isr@" + std::to_string(KeGetCurrentIrql()) + " on " +
                          std::to_string(KeGetCurrentProcessorNumber()) + " causes " + std::to_string(d->causes));
        // FALSE tells the kernel that this device did not ask for the interrupt.
        if (d->causes == 0) return FALSE;
        --d->causes;  // one cause served per call
        d->Update();
        return TRUE;
    };
    // The line is held before anything is connected: connecting runs the routine.
    Spawn(m, 8, [&] {
        device.causes = 2;
        device.Update();
        EXPECT_TRUE(platform::InterruptLineHeld(m, 0x36));
        // The mask 0b10 allows only processor 1, which is why each entry says "on 1". With two
        // causes the routine runs at 2, then at 1, and the second run releases the line.
        ASSERT_EQ(IoConnectInterrupt(&interrupt, isr, &device, nullptr, 0x36, 12, 12, LevelSensitive, TRUE, 0b10, FALSE),
                  STATUS_SUCCESS);
    });
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(log, (Log{"isr@12 on 1 causes 2", "isr@12 on 1 causes 1"}));
    EXPECT_FALSE(platform::InterruptLineHeld(m, 0x36));
    // Three causes raised inside a synchronised routine: none is served before it returns.
    log.clear();
    Spawn(m, 8, [&] {
        KeSynchronizeExecution(interrupt, [](PVOID p) -> BOOLEAN {
            auto* d = static_cast<LineDevice*>(p);
            d->causes = 3;
            d->Update();
            KeStallExecutionProcessor(10);
            d->log->push_back("synchronized");
            return TRUE;
        }, &device);
        log.push_back("after");
    });
    RunFor(sim::kNsPerMs);
    // Three runs, "synchronized" and "after" make five. Only the first position is fixed: the
    // routine runs on processor 1 while the thread may be on the other one, so "after" can fall
    // among the runs.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0], "synchronized");
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("isr@12 on 1"); }), 3);
    EXPECT_EQ(device.causes, 0);
    // Disconnected while its run is queued (the processor is held above the routine's IRQL):
    // the routine never runs, and the line held afterwards calls nothing.
    log.clear();
    Spawn(m, 8, [&] {
        KIRQL old;
        KeRaiseIrql(HIGH_LEVEL, &old);
        device.causes = 1;
        device.Update();
        IoDisconnectInterrupt(interrupt);
        KeLowerIrql(old);
        log.push_back("disconnected");
    });
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(log, (Log{"disconnected"}));
    // Edges still work for devices that pulse their vector: a pulse with nothing connected on
    // the vector calls nothing.
    platform::AssertInterrupt(m, 0x36);
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(log, (Log{"disconnected"}));
}

TEST_F(Kernel, GenericCallRunsOnEveryProcessorOfTheMask) {
    sim::Machine& m = Boot("A", 4);
    Spawn(m, 8, [&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        // Processors 0, 2 and 3; the routine says where it ran in the debug log.
        HalpGenericCall([](ULONG context) {
            DbgPrint("generic call %lu on %lu at %u\n", context, KeGetCurrentProcessorNumber(),
                     static_cast<unsigned>(KeGetCurrentIrql()));
        }, 7, 0b1101);
        KeLowerIrql(old);
    });
    RunFor(sim::kNsPerMs);
    std::vector<std::string> calls;
    for (const std::string& line : m.DebugLines()) {
        // Cuts off whatever precedes the message on the line, so that whole strings can be
        // compared.
        if (line.find("generic call") != std::string::npos) calls.push_back(line.substr(line.find("generic call")));
    }
    // The processors may report in differing order; sorting makes the comparison independent of
    // it.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"generic call 7 on 0 at 29", "generic call 7 on 2 at 29",
                                               "generic call 7 on 3 at 29"}));
}

// Two machines load the same driver: each has its own instance, reached through the export.
class CounterDriver : public platform::Driver {
public:
    NTSTATUS DriverEntry(DRIVER_OBJECT*, PUNICODE_STRING path) override {
        registryPathBytes = path->Length;
        return STATUS_SUCCESS;
    }
    int count = 0;
    USHORT registryPathBytes = 0;
};

// Looks up the instance belonging to the machine that is running the caller, so the same function
// counts separately on each. It returns the new count, or -1 when there is no such driver.
int CounterDriver_Bump() {
    auto* d = platform::CurrentDriver<CounterDriver>();
    return d == nullptr ? -1 : ++d->count;
}

class FailingDriver : public platform::Driver {
public:
    NTSTATUS DriverEntry(DRIVER_OBJECT*, PUNICODE_STRING) override { return STATUS_UNSUCCESSFUL; }
};

TEST_F(Kernel, EachMachineHasItsOwnDriverInstance) {
    std::vector<sim::DriverSpec> drivers = {
        {"Counter", [] { return std::make_unique<CounterDriver>(); }},
        {"Failing", [] { return std::make_unique<FailingDriver>(); }},
    };
    sim::Machine& a = AddMachine("A");
    sim::Machine& b = AddMachine("B");
    // The list is shared, but each machine calls the factories for itself. It must be set before
    // PowerOn, since the drivers are loaded during the boot.
    a.SetDrivers(drivers);
    b.SetDrivers(drivers);
    a.PowerOn();
    b.PowerOn();
    RunFor(sim::kNsPerMs);
    int lastA = 0, lastB = 0;
    Spawn(a, 8, [&] {
        CounterDriver_Bump();
        lastA = CounterDriver_Bump();
    });
    Spawn(b, 8, [&] { lastB = CounterDriver_Bump(); });
    RunFor(sim::kNsPerMs);
    // With one shared instance, three bumps could not give both 2 for A and 1 for B, whatever
    // their order.
    EXPECT_EQ(lastA, 2);
    EXPECT_EQ(lastB, 1);
    EXPECT_NE(a.FindDriver("Counter"), b.FindDriver("Counter"));
    EXPECT_EQ(a.FindDriver("Failing"), nullptr);  // a failed entry unloads the driver
    // UNICODE_STRING lengths are in bytes and the path has 59 characters of two bytes, so 118 is
    // expected. The last part of the path is the name from the driver list.
    EXPECT_EQ(static_cast<CounterDriver*>(a.FindDriver("Counter"))->registryPathBytes,
              std::u16string(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Counter").size() * 2);
}

}  // namespace

namespace {

void NoWork(PVOID) {}

// The time-stamp counter counts nanoseconds of the reading processor's own time since boot; a
// thread creation can be refused on purpose, once per injected failure.
TEST_F(Kernel, TimeStampCounterAndRefusedThreadCreation) {
    sim::Machine& m = Boot("A");
    ULONGLONG first = 0, second = 0;
    NTSTATUS refused = STATUS_SUCCESS, created = STATUS_UNSUCCESSFUL;
    // Set before Spawn, yet the spawned thread still starts: the injected failure is left for the
    // first PsCreateSystemThread, and the second call then succeeds.
    m.FailNextThreadCreations(1);
    Spawn(m, 8, [&] {
        first = ReadTimeStampCounter();
        KeStallExecutionProcessor(10);
        second = ReadTimeStampCounter();
        HANDLE h = nullptr;
        refused = PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, NoWork, nullptr);
        created = PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, NoWork, nullptr);
        // Closes only the handle; the thread itself runs on to its end. After a failed creation
        // there is no handle to close.
        if (NT_SUCCESS(created)) ZwClose(h);
    });
    RunFor(sim::kNsPerMs);
    EXPECT_GT(first, 0u);
    // The 10 µs stall is 10,000 ns; the upper limit leaves up to 2 µs for the cost of the calls
    // themselves.
    EXPECT_GE(second - first, 10'000u);
    EXPECT_LT(second - first, 12'000u);
    EXPECT_EQ(refused, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(created, STATUS_SUCCESS);
    EXPECT_FALSE(m.LastBugCheck().has_value());
}

}  // namespace
