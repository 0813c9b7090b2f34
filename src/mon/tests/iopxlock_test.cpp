// The processor lock on simulated IOPs with one to seventeen processors: what runs while it is
// held, nesting, the IRQL it leaves behind, late check-ins, the release generation, and how the
// HAL's generic-call routine is found.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "include/status.h"
#include "platform/hal/hal.h"
#include "platform/hal/hal_image.h"
#include "platform/nt/errorlog.h"
#include "src/mon/iopx/iopxlock.h"
#include "src/mon/tests/mon_fixture.h"

namespace {

using platform::GenericCallPlace;
using platform::HalImage;

constexpr const char* kIopxKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Iopx";
// The two HAL routine addresses serve as anchors: the table of the last test states each place of
// the generic-call routine as a distance from one of them, such as kHip + 1000 or kIpi - 792.
constexpr ULONG kInitializeProcessor = HalImage::kBase + HalImage::kInitializeProcessorOffset;
constexpr ULONG kRequestIpi = HalImage::kBase + HalImage::kRequestIpiOffset;

// A due time for the kernel's timer calls: they count in 100 ns units, ten to a microsecond, and a
// negative value means relative to now. Us(5) gives -50; a positive value would be taken as an
// absolute system time.
LARGE_INTEGER Us(LONGLONG us) {
    LARGE_INTEGER t;
    t.QuadPart = -us * 10;
    return t;
}

// What ran where and when: on each processor a timer DPC that records and re-arms itself every
// 5 us, and threads that record and sleep 3 us, until `stop`.
class Activity {
public:
    // One recorded moment of activity: the processor it ran on and the simulated time.
    struct Run {
        ULONG processor;
        sim::TimeNs at;
    };

    explicit Activity(sim::World& world) : world_(world) {}

    void Record() { runs_.push_back({KeGetCurrentProcessorNumber(), world_.Now()}); }

    // From a thread of the machine.
    void StartTickers(ULONG processors) {
        // Arms one ticker per processor. The DPC is targeted at processor n, so the ticker's
        // records show whether that very processor is free to run DPCs; without the target they
        // would not be tied to any one processor.
        for (ULONG n = 0; n < processors; ++n) {
            // The kernel keeps pointers to the timer and DPC inside the element, so it must not
            // move. A deque's emplace_back leaves existing elements where they are, where a
            // growing vector would relocate them.
            Ticker& t = tickers_.emplace_back();
            t.owner = this;
            KeInitializeTimer(&t.timer);
            KeInitializeDpc(&t.dpc, Tick, &t);
            KeSetTargetProcessorDpc(&t.dpc, static_cast<CCHAR>(n));
            KeSetTimer(&t.timer, Us(5), &t.dpc);
        }
    }
    // Recorder threads; `spawn` starts one on the machine.
    void StartThreads(int count, const std::function<void(std::function<void()>)>& spawn) {
        // The threads complement the tickers: they show that ordinary scheduling stops as well,
        // not only DPC delivery. They record first and sleep after, so each leaves at least one
        // record unless stop is already set.
        for (int i = 0; i < count; ++i) {
            spawn([this] {
                while (!stop) {
                    Record();
                    LARGE_INTEGER pause = Us(3);
                    KeDelayExecutionThread(KernelMode, FALSE, &pause);
                }
            });
        }
    }

    // Both bounds are excluded. A record made at the very instant the lock returned or the release
    // began does not count as a violation, since its order relative to that instant can't be told
    // from the time alone.
    bool AnyBetween(sim::TimeNs from, sim::TimeNs to) const {
        for (const Run& r : runs_) {
            if (r.at > from && r.at < to) return true;
        }
        return false;
    }
    // The bounds are excluded here too, so a caller that wants to include the starting instant
    // passes one nanosecond less, as in RanOn(p, released - 1, Now()).
    bool RanOn(ULONG processor, sim::TimeNs from, sim::TimeNs to) const {
        for (const Run& r : runs_) {
            if (r.processor == processor && r.at > from && r.at < to) return true;
        }
        return false;
    }

    // Tickers and threads look at this only when they next wake, at most 5 us of timer time later
    // if nothing holds their processor. They point into this object, so a test sets it and lets
    // the machine run on before the object goes out of scope.
    bool stop = false;

private:
    struct Ticker {
        Activity* owner = nullptr;
        KTIMER timer{};
        KDPC dpc{};
    };
    static void Tick(KDPC*, PVOID context, PVOID, PVOID) {
        auto* t = static_cast<Ticker*>(context);
        t->owner->Record();
        // The timer fires once per KeSetTimer, so the chain continues only through this call. Once
        // stop is set, the ticker's last DPC leaves nothing armed.
        if (!t->owner->stop) KeSetTimer(&t->timer, Us(5), &t->dpc);
    }

    sim::World& world_;
    std::vector<Run> runs_;
    std::deque<Ticker> tickers_;
};

// Fixture for the lock tests: it boots a machine with a chosen processor count and HAL layout,
// then runs test bodies in a thread of that machine, because the lock and the kernel calls act on
// the machine and processor they are called from.
class ProcessorLock : public montest::MonFixture {
protected:
    // An IOP with `processors` processors and its HAL's generic-call routine at `place`, booted
    // with the monitor; `configured` is the HalpGenericCall parameter (none when 0).
    sim::Machine& BootLockIop(const std::string& name, int processors, GenericCallPlace place = HalImage::kDefaultPlace,
                              ULONG configured = 0) {
        sim::Machine& m = MakeIop(name, 17, [&](platform::Registry& reg) {
            if (configured != 0) reg.SetDword(kIopxKey, "HalpGenericCall", configured);
        });
        // Processor count and HAL layout have to be in place before PowerOn, because the lock's
        // set-up, which may run during boot, depends on both.
        m.SetProcessorCount(processors);
        platform::HalImageOf(m).Place(place);
        m.PowerOn();
        RunFor(100 * sim::kNsPerMs);
        EXPECT_TRUE(m.IsRunning()) << name;
        return m;
    }

    // Starts `body` in a thread of `m` at priority 20, with the lock set up (IOPX start-up does
    // it at boot; until it does, the test does it).
    void SpawnLocker(sim::Machine& m, std::function<void()> body) {
        Spawn(m, 20, [body = std::move(body)] {
            if (!IopxLock().initialized) Iopx_InitProcessorLock();
            body();
        }, "locker");
    }
    // Queues the body, then advances simulated time by ns. Test bodies capture the caller's locals
    // by reference, so they have to finish within that time; the done flags in the tests check
    // that they did.
    void OnLockIop(sim::Machine& m, std::function<void()> body, sim::TimeNs ns = 10 * sim::kNsPerMs) {
        SpawnLocker(m, std::move(body));
        RunFor(ns);
    }

    sim::TimeNs Now() const { return world_->Now(); }
};

// Lock, nested lock, inner release, outer release: between the outermost lock's return and its
// release nothing else runs anywhere, the inner release changes nothing, and afterwards every
// processor is back at work.
class HeldProcessors : public ProcessorLock, public ::testing::WithParamInterface<int> {};

// The locker takes timestamps around the outermost lock and release, and the assertions afterwards
// compare them with what the tickers and recorder threads wrote down. Nothing is asserted while
// the processors are held.
TEST_P(HeldProcessors, NothingElseRunsUntilTheOutermostRelease) {
    const int processors = GetParam();
    sim::Machine& iop = BootLockIop("IOP1", processors);
    Activity activity(world());
    sim::TimeNs t0 = 0, locked = 0, released = 0;
    KIRQL inside = 0, afterInner = 0, after = 0xFF;
    ULONG generation = 0, generationAfter = 0, self = 0;
    std::vector<ULONG> checkIns;
    bool done = false;
    SpawnLocker(iop, [&] {
        activity.StartTickers(static_cast<ULONG>(processors));
        // 50 us is ten ticker periods, enough for every processor to leave records before t0.
        // Without them, silence during the lock would prove nothing.
        LARGE_INTEGER warmUp = Us(50);
        KeDelayExecutionThread(KernelMode, FALSE, &warmUp);
        IopxLockState& lock = IopxLock();
        generation = lock.releaseGeneration;
        t0 = Now();
        VlxIopx_LockProcessors(0);
        locked = Now();
        self = lock.lockingProcessor;
        inside = KeGetCurrentIrql();
        // Copied before the nested lock, so the values show what the outermost call alone
        // achieved.
        checkIns.assign(lock.checkIn, lock.checkIn + processors);
        VlxIopx_LockProcessors(0);
        // Twenty ticker periods: a processor that was not really held would have been due to
        // record many times. The stall after the inner release repeats this, to catch an inner
        // release that lets the others go early.
        KeStallExecutionProcessor(100);
        VlxIopx_ReleaseProcessors();
        afterInner = KeGetCurrentIrql();
        KeStallExecutionProcessor(100);
        // Read before the outermost release, so that the window for AnyBetween closes before any
        // processor may legitimately resume.
        released = Now();
        VlxIopx_ReleaseProcessors();
        after = KeGetCurrentIrql();
        generationAfter = lock.releaseGeneration;
        LARGE_INTEGER coolDown = Us(50);
        KeDelayExecutionThread(KernelMode, FALSE, &coolDown);
        activity.stop = true;
        done = true;
    });
    activity.StartThreads(processors, [&](std::function<void()> body) { Spawn(iop, 8, std::move(body), "recorder"); });
    RunFor(10 * sim::kNsPerMs);
    ASSERT_TRUE(done);

    EXPECT_EQ(inside, kIopxLockIrql);
    EXPECT_EQ(afterInner, kIopxLockIrql) << "an inner release lowered the IRQL";
    EXPECT_EQ(after, PASSIVE_LEVEL);
    // Two locks and two releases advance the generation by one, so only the outermost release
    // counts. This holds for a single processor as well.
    EXPECT_EQ(generationAfter, generation + 1);
    if (processors > 1) {
        for (int n = 0; n < processors; ++n) {
            EXPECT_EQ(checkIns[n], generation) << "processor " << n << " did not check in";
        }
        // The lock gives up waiting after 100 us. Returning sooner means that the check-ins ended
        // the wait, not the deadline.
        EXPECT_LT(locked - t0, 100 * sim::kNsPerUs) << "waited for the deadline";
    }

    EXPECT_FALSE(activity.AnyBetween(locked, released)) << "something ran while the lock was held";
    for (int n = 0; n < processors; ++n) {
        const ULONG p = static_cast<ULONG>(n);
        if (p != self) {
            EXPECT_TRUE(activity.RanOn(p, 0, t0)) << "processor " << n << " was idle before the lock";
        }
        // The lower bound is released - 1 because RanOn excludes its bounds: a record made exactly
        // at the release time is already a valid sign of return.
        EXPECT_TRUE(activity.RanOn(p, released - 1, Now())) << "processor " << n << " did not come back";
    }
}

INSTANTIATE_TEST_SUITE_P(OneTwoFour, HeldProcessors, ::testing::Values(1, 2, 4), ::testing::PrintToStringParamName());

// Where the IRQL goes, by processor count, count-only flag and the IRQL the lock is taken at.
TEST_F(ProcessorLock, IrqlIsRaisedTo27AndRestoredAtTheOutermostRelease) {
    // The rows show three rules. The level becomes 27 unless it is already higher, so 28 stays 28.
    // Count-only with two processors neither raises the level nor holds the other one. With one
    // processor the flag makes no difference to the level.
    struct Case {
        int processors;
        UCHAR countOnly;
        KIRQL start;
        KIRQL inside;
        bool holds;  // the other processors check in
    };
    const Case cases[] = {
        {1, 0, PASSIVE_LEVEL, 27, false},
        {1, 0, DISPATCH_LEVEL, 27, false},
        {1, 0, 27, 27, false},
        {1, 0, 28, 28, false},
        {1, 1, PASSIVE_LEVEL, 27, false},  // one processor: the outermost level always raises
        {2, 0, PASSIVE_LEVEL, 27, true},
        {2, 0, DISPATCH_LEVEL, 27, true},
        {2, 0, 28, 28, true},
        {2, 1, PASSIVE_LEVEL, PASSIVE_LEVEL, false},
    };
    sim::Machine& one = BootLockIop("IOP1", 1);
    sim::Machine& two = BootLockIop("IOP2", 2);
    for (const Case& c : cases) {
        const std::string label = std::to_string(c.processors) + " processor(s), count only " +
                                  std::to_string(c.countOnly) + ", from IRQL " + std::to_string(c.start);
        // 0xFF is no expected level, so a body that never ran fails the comparisons instead of
        // passing by accident.
        KIRQL inside = 0xFF, after = 0xFF;
        bool othersIn = false;
        OnLockIop(c.processors == 1 ? one : two, [&] {
            KIRQL old = PASSIVE_LEVEL;
            if (c.start != PASSIVE_LEVEL) KeRaiseIrql(c.start, &old);
            VlxIopx_LockProcessors(c.countOnly);
            inside = KeGetCurrentIrql();
            const IopxLockState& lock = IopxLock();
            // Gives the other processor time to react before its check-in is read. This matters
            // most for the count-only row, where the test has to show that it does not check in
            // even 20 us later.
            KeStallExecutionProcessor(20);
            // With two processors, numbered 0 and 1, 1 - lockingProcessor is the other one. The
            // check on the count comes first, so the index is not used on the single-processor
            // machine.
            othersIn = c.processors > 1 && lock.checkIn[1 - lock.lockingProcessor] == lock.releaseGeneration;
            VlxIopx_ReleaseProcessors();
            after = KeGetCurrentIrql();
            // The release only goes back to the level the lock was taken at. The test's own raise
            // to c.start is undone here, before the thread ends; for a PASSIVE_LEVEL start there
            // is nothing to undo.
            if (old != KeGetCurrentIrql()) KeLowerIrql(old);
        });
        EXPECT_EQ(inside, c.inside) << label;
        EXPECT_EQ(after, c.start) << label;
        EXPECT_EQ(othersIn, c.holds) << label;
    }
}

// A processor busy above the inter-processor-interrupt level misses the 100 us deadline: the lock
// returns without it. Arriving before the release it spins until the release; arriving after the
// release it returns at once and goes back to its work.
TEST_F(ProcessorLock, ALateProcessorDoesNotFailTheLockNorOutstayItsRelease) {
    // The late processor stalls for 300 us. The locker sleeps for the first 20 and waits about 100
    // for the deadline, so the lock returns near 120 and the arrival follows about 180 us later. A
    // hold of 100 us ends before that, one of 400 us well after it.
    struct Case {
        const char* name;
        ULONG holdUs;  // from the lock's return to the release; the late one arrives about 180 us in
    };
    const Case cases[] = {{"released before it arrives", 100}, {"released after it arrives", 400}};
    int n = 0;
    for (const Case& c : cases) {
        sim::Machine& iop = BootLockIop("IOP" + std::to_string(++n), 4);
        Activity activity(world());
        struct Blocker {
            KDPC dpc{};
            sim::World* world = nullptr;
            sim::TimeNs arrived = 0;
        } blocker;
        blocker.world = &world();
        sim::TimeNs t0 = 0, locked = 0, released = 0;
        // lateCheckInAfter starts at 1 because 0 is the expected result, which then has to come
        // from a real read.
        ULONG late = 0, generation = 0, lateCheckInWhileHeld = 0, lateCheckInAfter = 1;
        std::vector<ULONG> checkIns;
        bool done = false;
        OnLockIop(iop, [&] {
            activity.StartTickers(4);
            // The next processor, wrapping round: from processor 3 it is 0. It must differ from
            // the locker's own, which would otherwise be the one blocked.
            late = (KeGetCurrentProcessorNumber() + 1) % 4;
            KeInitializeDpc(
                &blocker.dpc,
                [](KDPC*, PVOID context, PVOID, PVOID) {
                    auto* b = static_cast<Blocker*>(context);
                    KIRQL old;
                    KeRaiseIrql(HIGH_LEVEL, &old);
                    KeStallExecutionProcessor(300);
                    // Noted before the level drops, because the pending interrupt is taken as
                    // KeLowerIrql runs. Read afterwards, the time could include the whole spin
                    // until the release.
                    b->arrived = b->world->Now();
                    KeLowerIrql(old);
                },
                &blocker);
            KeSetTargetProcessorDpc(&blocker.dpc, static_cast<CCHAR>(late));
            KeInsertQueueDpc(&blocker.dpc, nullptr, nullptr);
            // Lets the blocker's DPC reach HIGH_LEVEL on its processor before the lock is
            // requested; otherwise that processor could still check in on time.
            LARGE_INTEGER pause = Us(20);
            KeDelayExecutionThread(KernelMode, FALSE, &pause);

            IopxLockState& lock = IopxLock();
            generation = lock.releaseGeneration;
            t0 = Now();
            VlxIopx_LockProcessors(0);
            locked = Now();
            checkIns.assign(lock.checkIn, lock.checkIn + 4);
            KeStallExecutionProcessor(c.holdUs);
            // Read just before the release. In the long hold the processor has arrived by now and
            // shows the current generation; in the short one it is still stalled and shows 0.
            lateCheckInWhileHeld = lock.checkIn[late];
            released = Now();
            VlxIopx_ReleaseProcessors();
            // In the short hold the late processor still has about 80 us to stall after the
            // release, so the pause must outlast that and leave time for its tickers to run again.
            LARGE_INTEGER coolDown = Us(500);
            KeDelayExecutionThread(KernelMode, FALSE, &coolDown);
            lateCheckInAfter = lock.checkIn[late];
            activity.stop = true;
            done = true;
        });
        ASSERT_TRUE(done) << c.name;

        EXPECT_GE(locked - t0, 100 * sim::kNsPerUs) << c.name;
        // Together with the line above this pins the wait to the deadline: the full 100 us are
        // spent on the missing processor, and less than 2 us more.
        EXPECT_LT(locked - t0, 102 * sim::kNsPerUs) << c.name;
        for (ULONG p = 0; p < 4; ++p) {
            EXPECT_EQ(checkIns[p], p == late ? 0u : generation) << c.name << " processor " << p;
        }
        ASSERT_NE(blocker.arrived, 0u) << c.name;
        EXPECT_EQ(lateCheckInAfter, 0u) << c.name;
        // Nothing but the late processor's own arrival between the lock and its release.
        EXPECT_FALSE(activity.AnyBetween(locked, released)) << c.name;
        // The branch follows the measured arrival and not the row's holdUs, so the expectation
        // matches what really happened in the simulation.
        if (blocker.arrived < released) {
            EXPECT_EQ(lateCheckInWhileHeld, generation) << c.name << ": it did not spin after its arrival";
        } else {
            EXPECT_EQ(lateCheckInWhileHeld, 0u) << c.name;
            // 20 us after arrival covers four ticker periods. A processor that began spinning for
            // a lock already released would leave no record in that span.
            EXPECT_TRUE(activity.RanOn(late, blocker.arrived - 1, blocker.arrived + 20 * sim::kNsPerUs))
                << c.name << ": it went on spinning after the release";
        }
    }
}

// The release generation skips 0, and a lock taken right after a release counts only the
// check-ins made for it: the other processor may still be on its way out of the last spin.
TEST_F(ProcessorLock, BackToBackLocksAcrossTheGenerationWrap) {
    sim::Machine& iop = BootLockIop("IOP1", 2);
    Activity activity(world());
    std::vector<ULONG> checkedInAt;
    std::vector<ULONG> generations;
    ULONG otherAfter = 1;
    sim::TimeNs released = 0;
    bool done = false;
    OnLockIop(iop, [&] {
        activity.StartTickers(2);
        IopxLockState& lock = IopxLock();
        // Starts at the largest value so that the first release has to wrap. Adding one would give
        // 0, which stands for not checked in, so the generation goes to 1 instead and the second
        // release makes it 2.
        lock.releaseGeneration = 0xFFFFFFFF;
        for (int round = 0; round < 2; ++round) {
            VlxIopx_LockProcessors(0);
            // In the second round the other processor's entry may still hold 0xFFFFFFFF from the
            // first. Only a 1 shows that the lock waited for a fresh check-in and did not accept
            // the old one.
            checkedInAt.push_back(ULONG{lock.checkIn[1 - lock.lockingProcessor]});
            KeStallExecutionProcessor(10);
            VlxIopx_ReleaseProcessors();
            generations.push_back(ULONG{lock.releaseGeneration});
        }
        released = Now();
        LARGE_INTEGER pause = Us(20);
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
        // lockingProcessor still names the holder of the last lock, so the index finds the other
        // processor even if this thread woke up elsewhere.
        otherAfter = lock.checkIn[1 - lock.lockingProcessor];
        activity.stop = true;
        done = true;
    });
    ASSERT_TRUE(done);
    EXPECT_EQ(checkedInAt, (std::vector<ULONG>{0xFFFFFFFF, 1}));
    EXPECT_EQ(generations, (std::vector<ULONG>{1, 2}));
    EXPECT_EQ(otherAfter, 0u) << "the other processor went on spinning after the release";
    EXPECT_TRUE(activity.AnyBetween(released, released + 20 * sim::kNsPerUs));
}

// The release lets the held processors go before it lowers the IRQL: a DPC that runs as the
// IRQL drops may need a spin lock that a held processor took before it was stopped.
TEST_F(ProcessorLock, ReleaseLetsTheOthersGoBeforeLoweringTheIrql) {
    sim::Machine& iop = BootLockIop("IOP1", 2);
    struct Shared {
        KSPIN_LOCK lock = 0;
        KDPC holder{};
        KDPC waiter{};
        bool waiterDone = false;
    } shared;
    bool released = false;
    // The holder DPC takes the spin lock on the other processor and is stopped by the processor
    // lock halfway through. The waiter DPC then needs that spin lock on this processor. If the
    // IRQL dropped first, the waiter would spin for a holder that can't move, and released would
    // stay false.
    OnLockIop(iop, [&] {
        KeInitializeSpinLock(&shared.lock);
        KeInitializeDpc(
            &shared.holder,
            [](KDPC*, PVOID context, PVOID, PVOID) {
                auto* s = static_cast<Shared*>(context);
                KeAcquireSpinLockAtDpcLevel(&s->lock);
                KeStallExecutionProcessor(50);
                KeReleaseSpinLockFromDpcLevel(&s->lock);
            },
            &shared);
        KeInitializeDpc(
            &shared.waiter,
            [](KDPC*, PVOID context, PVOID, PVOID) {
                auto* s = static_cast<Shared*>(context);
                KeAcquireSpinLockAtDpcLevel(&s->lock);
                KeReleaseSpinLockFromDpcLevel(&s->lock);
                s->waiterDone = true;
            },
            &shared);
        KeSetTargetProcessorDpc(&shared.holder, static_cast<CCHAR>(1 - KeGetCurrentProcessorNumber()));
        KeInsertQueueDpc(&shared.holder, nullptr, nullptr);
        LARGE_INTEGER pause = Us(10);
        // After 10 us the holder has the spin lock and about 40 us of its stall left, so the
        // processor lock catches it while it owns the lock.
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
        VlxIopx_LockProcessors(0);
        // At the lock's IRQL the DPC can only be queued. It runs as soon as the release brings the
        // level below DISPATCH_LEVEL, which is the moment under test.
        KeInsertQueueDpc(&shared.waiter, nullptr, nullptr);  // on this processor, after the release
        VlxIopx_ReleaseProcessors();
        released = true;
    });
    EXPECT_TRUE(released);
    EXPECT_TRUE(shared.waiterDone);
}

TEST_F(ProcessorLock, ReleaseWithoutLockStopsTheIop) {
    sim::Machine& iop = BootLockIop("IOP1", 2);
    OnLockIop(iop, [] { VlxIopx_ReleaseProcessors(); });
    ASSERT_TRUE(iop.LastBugCheck().has_value());
    EXPECT_EQ(iop.LastBugCheck()->code, static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR));
}

// The HAL image answers reads of whole words inside itself only.
TEST(HalImage, ReadsOnlyWordsInsideTheImage) {
    const HalImage hal;
    struct Case {
        ULONG address;
        bool readable;
    };
    // The last readable word starts 4 bytes before the end; one byte further it would cross the
    // end. 0xFFFFFFFE tests overflow: adding 4 in 32 bits gives 2, which a plain comparison of end
    // addresses would take for a low address.
    const Case cases[] = {
        {HalImage::kBase - 1, false},
        {HalImage::kBase, true},
        {HalImage::kBase + HalImage::kSizeBytes - 4, true},
        {HalImage::kBase + HalImage::kSizeBytes - 3, false},
        {0xFFFFFFFE, false},
        {0, false},
    };
    for (const Case& c : cases) {
        // A recognisable filler: a refused read must leave the caller's word untouched, not merely
        // return false.
        ULONG word = 0x5A5A5A5A;
        EXPECT_EQ(hal.ReadWord(c.address, &word), c.readable) << std::hex << c.address;
        if (!c.readable) {
            EXPECT_EQ(word, 0x5A5A5A5Au) << std::hex << c.address;
        }
    }
    HalImage none;
    none.Place(GenericCallPlace::None);
    EXPECT_EQ(none.GenericCallEntry(), 0u);
    EXPECT_EQ(none.GenericCallAt(hal.GenericCallEntry()), nullptr);
}

// Finding the generic-call routine: each probe place, the HalpGenericCall parameter, and the
// processor counts the lock cannot serve. An unavailable lock only raises the IRQL.
TEST_F(ProcessorLock, GenericCallRoutineIsFoundOrTheLockIsMarkedUnavailable) {
    constexpr ULONG kNone = 0;
    constexpr ULONG kNotFound = static_cast<ULONG>(STATUS_VLX_MON_LOCK_GENERIC_CALL_NOT_FOUND);
    constexpr ULONG kTooMany = static_cast<ULONG>(STATUS_VLX_MON_LOCK_TOO_MANY_PROCESSORS);
    constexpr ULONG kHip = kInitializeProcessor;
    constexpr ULONG kIpi = kRequestIpi;
    constexpr ULONG kNearEnd = HalImage::kBase + HalImage::kSizeBytes - 8;  // its second word lies past the end
    using Place = GenericCallPlace;
    // A configured address replaces the probing and has no fallback. With the default HAL the
    // routine is at kHip + 1000, yet a parameter of kHip + 1072 finds nothing and the dump lists
    // only that address. Without a parameter, a failed search dumps the two addresses kHip + 1048
    // and kIpi - 664.
    struct Case {
        const char* name;
        int processors;
        GenericCallPlace place;
        ULONG configured;
        ULONG found;  // address of the routine used, 0 when none
        bool unavailable;
        ULONG event;  // 0: neither event
        std::vector<ULONG> dump;
        std::vector<std::u16string> strings;  // after the source name
    };
    const Case cases[] = {
        {"default HAL", 2, HalImage::kDefaultPlace, kNone, kHip + 1000, false, 0, {}, {}},
        {"before HalRequestIpi", 4, Place::PatternAtRequestIpiMinus792, kNone, kIpi - 792, false, 0, {}, {}},
        {"far after HalInitializeProcessor", 2, Place::PatternAtInitializeProcessor1072, kNone, kHip + 1072, false, 0,
         {}, {}},
        {"far before HalRequestIpi", 2, Place::PatternAtRequestIpiMinus828, kNone, kIpi - 828, false, 0, {}, {}},
        {"no routine", 2, Place::None, kNone, 0, true, kNotFound, {kHip + 1048, kIpi - 664}, {}},
        {"parameter at the routine", 2, Place::PatternAtRequestIpiMinus792, kIpi - 792, kIpi - 792, false, 0, {}, {}},
        {"parameter failing the check", 2, HalImage::kDefaultPlace, kHip + 1072, 0, true, kNotFound, {kHip + 1072}, {}},
        {"parameter inside the routine's pattern", 2, HalImage::kDefaultPlace, kHip + 996, 0, true, kNotFound,
         {kHip + 996}, {}},
        {"parameter at the HAL's end", 2, HalImage::kDefaultPlace, kNearEnd, 0, true, kNotFound, {kNearEnd}, {}},
        {"16 processors", 16, HalImage::kDefaultPlace, kNone, kHip + 1000, false, 0, {}, {}},
        {"17 processors", 17, HalImage::kDefaultPlace, kNone, 0, true, kTooMany, {}, {u"17", u"16"}},
        {"one processor", 1, Place::None, kNone, 0, false, 0, {}, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A name of its own for each row keeps the event lookup by machine name from finding a
        // record of an earlier row.
        const std::string name = "IOP" + std::to_string(++n);
        sim::Machine& iop = BootLockIop(name, c.processors, c.place, c.configured);
        ULONG found = 0xDEAD;
        bool usesOurRoutine = false, unavailable = false, othersHeld = false;
        KIRQL inside = 0;
        sim::TimeNs lockTook = 0;
        OnLockIop(
            iop,
            [&] {
                const IopxLockState& lock = IopxLock();
                found = lock.genericCallAddress;
                usesOurRoutine = lock.genericCall == &HalpGenericCall;
                unavailable = Iopx_ProcessorLockUnavailable() != FALSE;
                const sim::TimeNs before = Now();
                VlxIopx_LockProcessors(0);
                lockTook = Now() - before;
                inside = KeGetCurrentIrql();
                othersHeld = c.processors > 1;
                // The locking processor's own entry is included, as it checks in too. The cap
                // keeps the row with 17 processors from reading beyond kIopxLockMaxProcessors
                // entries.
                for (int p = 0; p < c.processors && p < static_cast<int>(kIopxLockMaxProcessors); ++p) {
                    othersHeld = othersHeld && lock.checkIn[p] == lock.releaseGeneration;
                }
                VlxIopx_ReleaseProcessors();
            },
            sim::kNsPerSec);
        EXPECT_EQ(found, c.found) << c.name;
        EXPECT_EQ(usesOurRoutine, c.found != 0) << c.name;
        EXPECT_EQ(unavailable, c.unavailable) << c.name;
        EXPECT_EQ(inside, kIopxLockIrql) << c.name;
        // With one processor othersHeld stays false, which agrees with found being 0 there. That
        // row is still not unavailable: there is nobody to call, so a missing routine is no
        // failure.
        EXPECT_EQ(othersHeld, c.found != 0) << c.name;
        if (c.found == 0) {
            EXPECT_LT(lockTook, 100 * sim::kNsPerUs) << c.name << ": waited for check-ins";
        }

        // Both codes are looked up for every row, so an event of the wrong kind fails the test
        // just as a missing one does.
        for (ULONG code : {kNotFound, kTooMany}) {
            const platform::EventLogRecord* r = Logged(name, code);
            if (code != c.event) {
                EXPECT_EQ(r, nullptr) << c.name << ": unexpected event " << std::hex << code;
                continue;
            }
            ASSERT_NE(r, nullptr) << c.name;
            // The first string is the source name and is skipped in the comparison below; begin()
            // + 1 is valid only if there is at least one string.
            ASSERT_FALSE(r->strings.empty()) << c.name;
            EXPECT_EQ(std::vector<std::u16string>(r->strings.begin() + 1, r->strings.end()), c.strings) << c.name;
            // The dump: a 16-byte parameter header, then the words.
            const std::size_t dumpAt = platform::kErrorLogPacketFixedSize + 16;
            if (c.dump.empty()) {
                EXPECT_LE(r->data.size(), platform::kErrorLogPacketFixedSize) << c.name;
                continue;
            }
            // The exact size is checked before the copy, which would otherwise read past a short
            // record. Two dumped words, for example, need dumpAt + 8 bytes.
            ASSERT_EQ(r->data.size(), dumpAt + 4 * c.dump.size()) << c.name;
            std::vector<ULONG> dump(c.dump.size());
            std::memcpy(dump.data(), r->data.data() + dumpAt, 4 * dump.size());
            EXPECT_EQ(dump, c.dump) << c.name;
        }
    }
}

}  // namespace
