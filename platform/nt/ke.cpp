// Kernel stand-in: IRQL, spin locks, dispatcher objects and waits, DPCs, timers, interrupt
// objects, time, processors and bug checks.
#include "platform/nt/ke.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/cpu/ia32.h"
#include "platform/nt/ce_kernel_hooks.h"
#include "platform/nt/clone.h"
#include "platform/nt/kernel_state.h"
#include "sim/core/costs.h"

using sim::Context;
using sim::ContextKind;
using sim::Machine;
using sim::Processor;
using sim::ThreadState;

namespace platform::kernel {

// Prints the message to stderr and aborts the whole host process. It is for calls made where there
// is no simulated machine to take a bug check; a misuse inside a machine goes through KeBugCheckEx
// instead.
[[noreturn]] void Fatal(const char* what) {
    std::fprintf(stderr, "kernel stand-in: %s\n", what);
    std::abort();
}

void OutsideWorld() { Fatal("kernel call outside a simulated world"); }
void OutsideMachine() { Fatal("kernel call outside a machine"); }
// Inside a world event the world gets to report the fault first, with its own context. Fatal ends
// the process if that call returns, or if no event is running.
void OutsideProcessor() {
    sim::World& world = TheWorld();
    if (world.InEvent()) world.EventContextFault("a kernel call that needs a processor");
    Fatal("kernel call that needs a processor, made outside one");
}

KernelState& State() { return TheMachine().Attach<KernelState>(); }

// Charges the cost of a read only when a processor is running, because code outside one, such as a
// world event, has no processor time to spend.
void ChargeRead() {
    sim::World& world = TheWorld();
    if (world.Running().processor != nullptr) world.Charge(sim::cost::kRead);
}

// The wait list must be made a valid empty ring before use: WakeWaiters walks it and
// KeWaitForMultipleObjects links blocks into it. Initializing a header that still has waiters
// would cut their blocks off from the list.
void InitializeHeader(DISPATCHER_HEADER* header, UCHAR type, LONG signalState) {
    header->Type = type;
    header->Inserted = 0;
    header->Reserved = 0;
    header->SignalState = signalState;
    InitializeListHead(&header->WaitListHead);
}

// Turns a kernel due time in 100 ns units into world time in ns. Negative is relative: -10000
// gives now + 1,000,000 ns, or 1 ms. Zero or positive is an absolute system time: one 500 units
// ahead gives now + 50,000 ns, and one already past gives now, so it is due at once.
sim::TimeNs DueTime(Machine& machine, LONGLONG timeout) {
    const sim::TimeNs now = machine.world().Now();
    if (timeout < 0) return now + static_cast<sim::TimeNs>(-timeout) * 100;
    const LONGLONG delta = timeout - machine.SystemTime();
    return delta <= 0 ? now : now + static_cast<sim::TimeNs>(delta) * 100;
}

// Makes the thread object on first use and returns the same one afterwards. kernelData shares
// ownership, so the object lives on with the context, while kernelThread is the plain pointer that
// mutex ownership is compared with.
PKTHREAD ThreadObjectOf(Context& context) {
    if (context.kernelThread == nullptr) {
        auto thread = std::make_shared<KTHREAD>();
        InitializeHeader(&thread->Header, ThreadObject, 0);
        thread->Context = &context;
        thread->ExitStatus = STATUS_PENDING;
        context.kernelThread = thread.get();
        context.kernelData = thread;
    }
    return static_cast<PKTHREAD>(context.kernelThread);
}

namespace {

// Tells whether a wait by this thread would succeed now, without changing anything; Satisfy takes
// the signal afterwards. A mutex also counts as signalled for the thread that owns it, which is
// what lets an owner acquire it again while its state is 0 or below.
bool Signalled(const DISPATCHER_HEADER* header, Context* thread) {
    if (header->Type == MutantObject) {
        const auto* mutex = reinterpret_cast<const KMUTEX*>(header);
        return header->SignalState > 0 || (thread != nullptr && mutex->OwnerThread == thread->kernelThread);
    }
    return header->SignalState > 0;
}

// Consumes the signal for one waiter, and must follow a successful Signalled test. Synchronization
// events and timers drop to 0, and a semaphore loses one count. Notification objects fall to the
// default and stay signalled for the next waiter.
void Satisfy(DISPATCHER_HEADER* header, Context* thread) {
    switch (header->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        header->SignalState = 0;
        break;
    case SemaphoreObject:
        --header->SignalState;
        break;
    case MutantObject: {
        auto* mutex = reinterpret_cast<KMUTEX*>(header);
        // The state counts down with each acquisition: 1 is free, 0 is held once, -1 is held twice
        // by the same owner. KeReleaseMutex counts it back up to 1.
        --header->SignalState;
        mutex->OwnerThread = ThreadObjectOf(*thread);
        ++mutex->RecursionCount;
        break;
    }
    default:
        break;
    }
}

// The blocks of one wait: the caller's array or our own.
// A kernel time-out of `units` (100 ns) in whole clock ticks, rounded up.
ULONGLONG TicksFor(LONGLONG units) {
    // Adding the increment less one before dividing rounds up: with an increment of N units, 1 and
    // N both give 1 tick and N + 1 gives 2. Zero or negative gives 0, which the callers here raise
    // to 1.
    return units <= 0 ? 0 : (static_cast<ULONGLONG>(units) + Machine::kTimeIncrement - 1) / Machine::kTimeIncrement;
}

// Lives on the waiting thread's own stack, in KeWaitForMultipleObjects, and is reached by others
// through the context's waitBlocks. It is valid only until that wait returns, so whoever ends the
// wait must clear waitBlocks.
struct WaitState {
    PKWAIT_BLOCK blocks;
    ULONG count;
    WAIT_TYPE type;
};

// Takes every block of the wait off its object's list. It must run once per wait, since
// RemoveEntryList on a block already removed would write through stale links.
void Unlink(WaitState& wait) {
    for (ULONG i = 0; i < wait.count; ++i) RemoveEntryList(&wait.blocks[i].WaitListEntry);
}

// Removes the thread's entry from the tick time-outs. Without this, a wait that ended early would
// leave an entry behind that could time out a later wait of the same thread.
void DropTickWait(Context& thread) {
    CeKernelHooks* hooks = thread.machine() != nullptr ? CeHooks(*thread.machine()) : nullptr;
    if (hooks == nullptr) return;
    auto& waits = hooks->tickWaits;
    waits.erase(std::remove_if(waits.begin(), waits.end(), [&thread](const auto& w) { return w.first == &thread; }), waits.end());
}

// Ends a wait early with the given status. The blocks are unlinked and both kinds of time-out
// dropped before the thread is made ready, because the blocks may sit on its stack and are gone
// once its wait returns.
void WakeThread(Context& thread, NTSTATUS status) {
    auto* wait = static_cast<WaitState*>(thread.waitBlocks);
    if (wait != nullptr) Unlink(*wait);
    thread.waitBlocks = nullptr;
    TheWorld().Cancel(thread.waitTimeout);
    DropTickWait(thread);
    thread.waitStatus = status;
    TheWorld().MakeReady(thread);
}

bool AllSignalled(WaitState& wait, Context* thread) {
    for (ULONG i = 0; i < wait.count; ++i) {
        if (!Signalled(static_cast<DISPATCHER_HEADER*>(wait.blocks[i].Object), thread)) return false;
    }
    return true;
}

}  // namespace

// Wakes waiters in list order for as long as the object stays signalled. A synchronization event
// is reset by the first waiter served, so one thread wakes; a semaphore with count 2 and three
// single-object waiters wakes two; a notification event wakes all of them. The loop also ends when
// a full pass finds nobody it can wake.
void WakeWaiters(DISPATCHER_HEADER* header) {
    // Restart from the head after each wake: waking a thread unlinks all of its blocks.
    bool woke = true;
    while (woke && header->SignalState > 0) {
        woke = false;
        for (PLIST_ENTRY e = ListFlink(&header->WaitListHead); e != &header->WaitListHead; e = ListFlink(e)) {
            auto* block = CONTAINING_RECORD(e, KWAIT_BLOCK, WaitListEntry);
            auto* thread = static_cast<Context*>(block->Thread);
            auto* wait = static_cast<WaitState*>(thread->waitBlocks);
            if (block->WaitType == WaitAny) {
                if (!Signalled(header, thread)) continue;
                Satisfy(header, thread);
                // WaitKey is the object's index in the waiter's array, so a thread woken through
                // objects[2] gets STATUS_WAIT_0 + 2.
                WakeThread(*thread, STATUS_WAIT_0 + block->WaitKey);
            } else {
                // A wait for all objects takes nothing until every one of them is signalled.
                // Otherwise it is passed over with its blocks still linked, and it holds no part
                // of the set that another thread might need.
                if (!AllSignalled(*wait, thread)) continue;
                for (ULONG i = 0; i < wait->count; ++i) {
                    Satisfy(static_cast<DISPATCHER_HEADER*>(wait->blocks[i].Object), thread);
                }
                WakeThread(*thread, STATUS_WAIT_0);
            }
            woke = true;
            break;
        }
    }
}

}  // namespace platform::kernel

using namespace platform::kernel;

// ---- IRQL ----

KIRQL KeGetCurrentIrql() {
    Processor* p = TheWorld().Running().processor;
    // Code that runs outside a processor is reported at HIGH_LEVEL, so a caller that tests the
    // level treats it as a place where it may not wait.
    return p == nullptr ? HIGH_LEVEL : p->irql;
}

void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
    Processor& p = TheProcessor();
    // Raising to the current level is allowed; asking for a lower one is a bug check. KeLowerIrql
    // makes the opposite test, so each call moves the level in one direction only.
    if (newIrql < p.irql) KeBugCheckEx(IRQL_NOT_GREATER_OR_EQUAL, p.irql, newIrql, 0, 0);
    *oldIrql = p.irql;
    p.irql = newIrql;
    Point();
}

void KeLowerIrql(KIRQL newIrql) {
    Processor& p = TheProcessor();
    if (newIrql > p.irql) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, p.irql, newIrql, 0, 0);
    // Below DISPATCH_LEVEL a ready thread of higher priority may now take the processor.
    if (newIrql < DISPATCH_LEVEL && p.irql >= DISPATCH_LEVEL) TheWorld().MarkDispatch(*p.machine);
    p.irql = newIrql;
    // The scheduling point comes after the new level is stored, so what the old level held back
    // can be considered at the new one.
    Point();
}

KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

KIRQL KeRaiseIrqlToSynchLevel() {
    KIRQL old;
    KeRaiseIrql(SYNCH_LEVEL, &old);
    return old;
}

// ---- Spin locks ----
// A held lock holds its owner processor's address; a second acquire from the same processor is
// a deadlock on real hardware and a bug check here. Contention spins in small busy-waits so that
// the holder's processor can go on. Taking and releasing are scheduling points, so the other
// processors interleave with the code the lock guards.

void KeInitializeSpinLock(PKSPIN_LOCK lock) { *lock = 0; }

// Takes the lock without touching the IRQL, so the caller must already be at a level where nothing
// else on this processor can want the same lock. The test and the store have no scheduling point
// between them, which makes the pair atomic in the simulation; Point() follows only once the lock
// is owned.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    Processor& p = TheProcessor();
    const auto me = reinterpret_cast<KSPIN_LOCK>(&p);
    for (;;) {
        if (*lock == 0) {
            *lock = me;
            Point();
            return;
        }
        if (*lock == me) KeBugCheckEx(SPIN_LOCK_ALREADY_OWNED, reinterpret_cast<ULONG_PTR>(lock), 0, 0, 0);
        TheWorld().Stall(sim::cost::kSpinProbe);
    }
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
    const auto me = reinterpret_cast<KSPIN_LOCK>(&TheProcessor());
    // The lock records a processor, not a thread, so it must be released on the processor that
    // took it. Releasing a free lock also fails this test, because 0 is not a processor's address.
    if (*lock != me) KeBugCheckEx(SPIN_LOCK_NOT_OWNED, reinterpret_cast<ULONG_PTR>(lock), 0, 0, 0);
    *lock = 0;
    Point();
}

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) {
    // The level goes up before the lock is taken. In the other order, a thread switch could leave
    // the lock held by a thread that is not running, and the next acquire on this processor would
    // be a bug check.
    KeRaiseIrql(DISPATCH_LEVEL, oldIrql);
    KeAcquireSpinLockAtDpcLevel(lock);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock) {
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
    // The lock is freed before the level drops, the reverse of acquiring. Lowering first would let
    // a DPC or another thread run on this processor while it still owned the lock.
    KeReleaseSpinLockFromDpcLevel(lock);
    KeLowerIrql(newIrql);
}

// The answer is only a snapshot: another processor may take or free the lock at its next step, so
// a TRUE does not reserve it.
BOOLEAN KeTestSpinLock(PKSPIN_LOCK lock) {
    Point();
    return *lock == 0 ? TRUE : FALSE;
}

// ---- Events, semaphores, mutexes ----

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    platform::clone::NoteObject(platform::clone::kEvent, event);
    InitializeHeader(&event->Header, type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
                     state ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN wait) {
    const LONG old = event->Header.SignalState;
    // The state is set before the waiters are served, because WakeWaiters does nothing for an
    // object that is not signalled. With no waiter, the event stays signalled for the next wait.
    event->Header.SignalState = 1;
    WakeWaiters(&event->Header);
    // A caller that passes TRUE for `wait` is about to wait itself, so the scheduling point is
    // left out and no other code gets in between the two calls. The other release calls follow the
    // same rule.
    if (!wait) Point();
    return old;
}

LONG KeResetEvent(PRKEVENT event) {
    const LONG old = event->Header.SignalState;
    event->Header.SignalState = 0;
    return old;
}

void KeClearEvent(PRKEVENT event) { event->Header.SignalState = 0; }

LONG KeReadStateEvent(PRKEVENT event) { return event->Header.SignalState; }

// Signals and resets with no scheduling point between, so only threads already waiting can be
// woken. A thread that starts to wait afterwards finds the state 0, and an event signalled
// beforehand ends up reset too.
LONG KePulseEvent(PRKEVENT event, KPRIORITY, BOOLEAN wait) {
    const LONG old = event->Header.SignalState;
    event->Header.SignalState = 1;
    WakeWaiters(&event->Header);
    event->Header.SignalState = 0;
    if (!wait) Point();
    return old;
}

void KeInitializeSemaphore(PKSEMAPHORE semaphore, LONG count, LONG limit) {
    InitializeHeader(&semaphore->Header, SemaphoreObject, count);
    semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(PKSEMAPHORE semaphore, KPRIORITY, LONG adjustment, BOOLEAN wait) {
    const LONG old = semaphore->Header.SignalState;
    // The limit is tested by subtraction so that the sum cannot overflow. With limit 5 and count
    // 3, an adjustment of 2 passes (3 > 3 is false) and 3 is a bug check (3 > 2). Zero and
    // negative adjustments are refused as well.
    if (adjustment <= 0 || old > semaphore->Limit - adjustment) {
        KeBugCheckEx(SEMAPHORE_LIMIT_EXCEEDED, reinterpret_cast<ULONG_PTR>(semaphore), static_cast<ULONG_PTR>(old),
                     static_cast<ULONG_PTR>(adjustment), 0);
    }
    semaphore->Header.SignalState = old + adjustment;
    WakeWaiters(&semaphore->Header);
    if (!wait) Point();
    return old;
}

LONG KeReadStateSemaphore(PKSEMAPHORE semaphore) { return semaphore->Header.SignalState; }

void KeInitializeMutex(PKMUTEX mutex, ULONG) {
    InitializeHeader(&mutex->Header, MutantObject, 1);
    mutex->OwnerThread = nullptr;
    mutex->RecursionCount = 0;
}

LONG KeReleaseMutex(PKMUTEX mutex, BOOLEAN wait) {
    Context* self = TheWorld().Running().thread;
    if (self == nullptr || mutex->OwnerThread != self->kernelThread) {
        KeBugCheckEx(MUTEX_NOT_OWNED, reinterpret_cast<ULONG_PTR>(mutex), 0, 0, 0);
    }
    const LONG old = mutex->Header.SignalState;
    ++mutex->Header.SignalState;
    --mutex->RecursionCount;
    // Only the release that matches the first acquisition brings the state back to 1. After two
    // acquisitions the state is -1: the first release gives 0 and keeps the owner, and the second
    // gives 1, clears the owner and lets the waiters compete.
    if (mutex->Header.SignalState == 1) {
        mutex->OwnerThread = nullptr;
        WakeWaiters(&mutex->Header);
    }
    if (!wait) Point();
    return old;
}

LONG KeReadStateMutex(PKMUTEX mutex) { return mutex->Header.SignalState; }

// ---- Waits ----

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN alertable, PLARGE_INTEGER timeout, PKWAIT_BLOCK waitBlockArray) {
    sim::World& world = TheWorld();
    Processor& p = TheProcessor();
    Context* self = world.Self();
    // A time-out of exactly zero only polls. It cannot block, so it is exempt from the checks
    // below and may be made from a DPC or at DISPATCH_LEVEL.
    const bool polls = timeout != nullptr && timeout->QuadPart == 0;
    if (!polls) {
        if (p.nesting > 0 || self == nullptr || self->kind() != ContextKind::Thread || world.Running().thread != self) {
            KeBugCheckEx(ATTEMPTED_SWITCH_FROM_DPC, 0, 0, 0, 0);
        }
        if (p.irql >= DISPATCH_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, 0, p.irql, 0, 0);
    }
    // The blocks on the stack serve up to THREAD_WAIT_OBJECTS objects. A longer wait needs the
    // caller's array, which must stay valid until the wait returns.
    if (count > MAXIMUM_WAIT_OBJECTS || (count > THREAD_WAIT_OBJECTS && waitBlockArray == nullptr)) {
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, count, 0, 0, 1);
    }
    Context* waiter = world.Running().thread;

    // Satisfied at once?
    if (waitType == WaitAny) {
        // The lowest index wins when several objects are signalled, and only that object's signal
        // is consumed.
        for (ULONG i = 0; i < count; ++i) {
            auto* header = static_cast<DISPATCHER_HEADER*>(objects[i]);
            if (Signalled(header, waiter)) {
                Satisfy(header, waiter);
                Point();
                return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
            }
        }
    } else if (count > 0) {
        bool all = true;
        // Tests every object before consuming any, so a partly signalled set is left just as it
        // was.
        for (ULONG i = 0; i < count && all; ++i) all = Signalled(static_cast<DISPATCHER_HEADER*>(objects[i]), waiter);
        if (all) {
            for (ULONG i = 0; i < count; ++i) Satisfy(static_cast<DISPATCHER_HEADER*>(objects[i]), waiter);
            Point();
            return STATUS_WAIT_0;
        }
    }
    if (polls) {
        Point();
        return STATUS_TIMEOUT;
    }
    // An alert that came while the thread was not waiting is consumed here, but only after the
    // objects had their chance: a wait that can be satisfied returns its object and leaves the
    // alert pending.
    if (alertable && self->alerted) {
        self->alerted = false;
        return STATUS_ALERTED;
    }

    KWAIT_BLOCK local[THREAD_WAIT_OBJECTS];
    WaitState wait{waitBlockArray != nullptr ? waitBlockArray : local, count, waitType};
    for (ULONG i = 0; i < count; ++i) {
        KWAIT_BLOCK& block = wait.blocks[i];
        block.Thread = self;
        block.Object = objects[i];
        block.WaitKey = static_cast<USHORT>(i);
        block.WaitType = static_cast<USHORT>(waitType);
        block.NextWaitBlock = nullptr;
        // Waiters are added at the tail, so WakeWaiters considers them first come, first served.
        // There is no Point() between the tests above and Block() below; one placed there would
        // let a signal arrive before the blocks are linked and be missed.
        InsertTailList(&static_cast<DISPATCHER_HEADER*>(objects[i])->WaitListHead, &block.WaitListEntry);
    }
    self->waitBlocks = &wait;
    self->waitStatus = STATUS_TIMEOUT;
    self->state = ThreadState::Waiting;
    if (timeout != nullptr && CeHooks(TheMachine()) != nullptr && CeHooks(TheMachine())->tickDriven) {
        // The CE's clock moves only by delivered ticks: the time-out waits for them.
        CeKernelHooks& hooks = *CeHooks(TheMachine());
        const LONGLONG units = timeout->QuadPart < 0 ? -timeout->QuadPart : timeout->QuadPart - hooks.systemTime;
        // At least one tick is asked for, even when an absolute time has already passed, so the
        // time-out comes at a later tick and not at the current count.
        hooks.tickWaits.push_back({self, hooks.ticks + std::max<ULONGLONG>(TicksFor(units), 1)});
    } else if (timeout != nullptr) {
        Machine& m = TheMachine();
        self->waitTimeout = world.Schedule(DueTime(m, timeout->QuadPart), &m, [self, &world] {
            // The event does the work of WakeThread for a time-out. It forgets its own handle
            // because the event has fired and there is nothing left to cancel.
            if (self->state != ThreadState::Waiting) return;
            auto* w = static_cast<WaitState*>(self->waitBlocks);
            if (w != nullptr) Unlink(*w);
            self->waitBlocks = nullptr;
            self->waitTimeout = sim::EventHandle{};
            self->waitStatus = STATUS_TIMEOUT;
            world.MakeReady(*self);
        });
    }
    try {
        world.Block();
    } catch (...) {
        // An exception may unwind this frame while the thread is still linked. The blocks must
        // leave the objects' lists first, or those lists would point into a dead stack frame.
        if (self->waitBlocks != nullptr) Unlink(wait);
        self->waitBlocks = nullptr;
        throw;
    }
    return self->waitStatus;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout) {
    PVOID objects[1] = {object};
    return KeWaitForMultipleObjects(1, objects, WaitAny, reason, mode, alertable, timeout, nullptr);
}

NTSTATUS KeWaitForMutexObject(PVOID mutex, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                              PLARGE_INTEGER timeout) {
    return KeWaitForSingleObject(mutex, reason, mode, alertable, timeout);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval) {
    if (interval->QuadPart == 0) {
        // A yield: the thread goes behind the others of its priority. Like any wait, only below
        // DISPATCH_LEVEL and from a thread.
        sim::World& world = TheWorld();
        Context* self = world.Self();
        Processor& p = TheProcessor();
        if (p.nesting > 0 || self == nullptr || self->kind() != ContextKind::Thread || world.Running().thread != self) {
            KeBugCheckEx(ATTEMPTED_SWITCH_FROM_DPC, 0, 0, 0, 0);
        }
        if (p.irql >= DISPATCH_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, 0, p.irql, 0, 0);
        // Gives way only if another ready thread has the same priority. The processor is handed to
        // its idle context at PASSIVE_LEVEL, the thread keeps its own level in savedIrql, and the
        // switch happens at Point(). With nobody to yield to, the call is just a scheduling point.
        if (p.machine->readyQueue().HasAt(self->priority) && p.current == self) {
            p.current = p.idle;
            self->savedIrql = p.irql;
            p.irql = PASSIVE_LEVEL;
            world.MakeReady(*self);
        }
        Point();
        return STATUS_SUCCESS;
    }
    // A delay is a wait on no objects, which nothing but its time-out or an alert can end. Running
    // out of time is the expected result, so STATUS_TIMEOUT becomes STATUS_SUCCESS, while
    // STATUS_ALERTED reaches the caller.
    const NTSTATUS status = KeWaitForMultipleObjects(0, nullptr, WaitAny, Executive, mode, alertable, interval, nullptr);
    return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}

BOOLEAN KeAlertThread(PKTHREAD thread, KPROCESSOR_MODE) {
    auto* context = static_cast<Context*>(thread->Context);
    const bool was = context->alerted;
    if (context->state == ThreadState::Waiting) {
        WakeThread(*context, STATUS_ALERTED);
    } else {
        // The alert is kept for the thread's next alertable wait. The flag holds one alert at
        // most, so a second one before that wait adds nothing; the return value tells whether one
        // was already pending.
        context->alerted = true;
    }
    return was ? TRUE : FALSE;
}

// ---- DPCs ----

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
    platform::clone::Check(platform::clone::kInitializeDpc, dpc);
    platform::clone::Check(platform::clone::kInitializeDpc, context);
    platform::clone::NoteObject(platform::clone::kDpc, dpc);
    platform::kernel::InitializeOwnDpc(dpc, routine, context);
}

void platform::kernel::InitializeOwnDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
    dpc->Type = 0x13;
    dpc->Number = 0;
    dpc->Importance = MediumImportance;
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = context;
    dpc->SystemArgument1 = nullptr;
    dpc->SystemArgument2 = nullptr;
    dpc->Machine = &TheMachine();
    dpc->Processor = nullptr;
}

namespace platform::kernel {
BOOLEAN QueueDpcOn(PRKDPC dpc, PVOID a1, PVOID a2, Processor* fallback) {
    // A non-null Processor marks the DPC as queued. A second insert is refused and keeps the first
    // one's arguments.
    if (dpc->Processor != nullptr) return FALSE;
    // The DPC's machine's world: a snapshot's install queues DPCs from outside a run.
    auto* machine = static_cast<Machine*>(dpc->Machine);
    sim::World& world = machine->world();
    Processor* target = nullptr;
    // Number is the target processor plus one, with 0 for no choice: 3 on a machine of four means
    // processor(2). Without a valid number the fallback is used, then the running processor if it
    // belongs to this machine, then processor 0.
    if (dpc->Number != 0 && static_cast<int>(dpc->Number) <= machine->ProcessorCount()) {
        target = &machine->processor(dpc->Number - 1);
    } else if (fallback != nullptr && fallback->machine == machine) {
        target = fallback;
    } else if (world.Running().processor != nullptr && world.Running().processor->machine == machine) {
        target = world.Running().processor;
    } else {
        target = &machine->processor(0);
    }
    dpc->SystemArgument1 = a1;
    dpc->SystemArgument2 = a2;
    dpc->Processor = target;
    world.QueueDpc(*target, dpc,
                   [dpc] {
                       // The mark is cleared before the routine runs, so the routine may queue its
                       // own DPC again.
                       dpc->Processor = nullptr;
                       try {
                           dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2);
                       } catch (const cpu::ProcessorStateReplaced&) {
                           // The routine replaced the CE processor's state: it ends here, unless
                           // it ran inside a host-bound routine of the guest, whose frames end too.
                           Processor& self = TheProcessor();
                           const CeKernelHooks* hooks = CeHooks(*self.machine);
                           // The exception goes on only from processor 0 while the hook reports a
                           // bound routine in progress, since that routine's frames must be
                           // unwound too. In other cases it stops here and the DPC simply ends.
                           if (self.number == 0 && hooks != nullptr && hooks->insideBoundRoutine && hooks->insideBoundRoutine()) throw;
                       }
                   },
                   dpc->Importance == HighImportance);
    return TRUE;
}
}  // namespace platform::kernel

BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2) {
    platform::clone::Check(platform::clone::kInsertQueueDpc, dpc);
    const BOOLEAN queued = QueueDpcOn(dpc, systemArgument1, systemArgument2);
    Point();
    return queued;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC dpc) {
    if (dpc->Processor == nullptr) return FALSE;
    auto* p = static_cast<Processor*>(dpc->Processor);
    dpc->Processor = nullptr;
    // The answer comes from the world's own queue, so the DPC counts as removed only if it was
    // still there.
    return TheWorld().RemoveDpc(*p, dpc) ? TRUE : FALSE;
}

void KeSetImportanceDpc(PRKDPC dpc, KDPC_IMPORTANCE importance) { dpc->Importance = static_cast<UCHAR>(importance); }

// Stores the number plus one because 0 means that no target was chosen: processor 0 is stored as
// 1. It takes effect at the next insert and does not move a DPC already queued.
void KeSetTargetProcessorDpc(PRKDPC dpc, CCHAR number) { dpc->Number = static_cast<UCHAR>(number + 1); }

// ---- Timers ----

void KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, NotificationTimer); }

void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
    platform::clone::NoteObject(platform::clone::kTimer, timer);
    InitializeHeader(&timer->Header, type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject, 0);
    timer->DueTime.QuadPart = 0;
    timer->Period = 0;
    timer->Dpc = nullptr;
    timer->Machine = &TheMachine();
    // EventSeq tells how a timer is armed: 0 is not armed, kTickArmed means on the CE's ticks, and
    // another value is the sequence number of its world event. EventAt holds the due tick or the
    // event's time to match.
    timer->EventAt = 0;
    timer->EventSeq = 0;
    timer->SetOn = nullptr;
}

namespace {
// A timer armed on the CE's delivered ticks rather than on a world event.
constexpr ULONGLONG kTickArmed = ~0ull;

void ExpireTimer(PKTIMER timer);

// `dueTime` in the kernel's form (negative relative, positive absolute) becomes a due tick.
void ArmTimerOnTicks(PKTIMER timer, CeKernelHooks& hooks, LONGLONG dueTime) {
    const LONGLONG units = dueTime < 0 ? -dueTime : dueTime - hooks.systemTime;
    const ULONGLONG due = hooks.ticks + std::max<ULONGLONG>(TicksFor(units), 1);
    timer->DueTime.QuadPart = static_cast<LONGLONG>(due);
    timer->EventAt = due;
    timer->EventSeq = kTickArmed;
    hooks.tickTimers.push_back(timer);
}

void ArmTimer(PKTIMER timer, sim::TimeNs at) {
    auto* machine = static_cast<Machine*>(timer->Machine);
    if (CeKernelHooks* hooks = CeHooks(*machine); hooks != nullptr && hooks->tickDriven) {
        const sim::TimeNs now = machine->world().Now();
        // World time becomes a relative time in 100 ns units: 2,000,000 ns ahead gives -20000. A
        // time already past gives 0, which ArmTimerOnTicks reads as an absolute time long gone and
        // so makes due at the next tick.
        ArmTimerOnTicks(timer, *hooks, -static_cast<LONGLONG>((at > now ? at - now : 0) / 100));
        return;
    }
    sim::World& world = machine->world();
    timer->DueTime.QuadPart = at;
    // One pointer captured: the event's routine is kept in place, with no allocation per expiry.
    sim::EventHandle h = world.Schedule(at, machine, [timer] { ExpireTimer(timer); });
    timer->EventAt = h.at;
    timer->EventSeq = h.seq;
    if (CeKernelHooks* hooks = CeHooks(*machine); hooks != nullptr) {
        auto& armed = hooks->worldTimers;
        // The list lets MakeClockTickDrivenFrom find the timers that still have world events. The
        // search keeps a timer from being listed twice.
        if (std::find(armed.begin(), armed.end(), timer) == armed.end()) armed.push_back(timer);
    }
}

// A timer no longer armed on the world leaves the list of those to move onto ticks.
void ForgetWorldTimer(Machine& machine, PKTIMER timer) {
    CeKernelHooks* hooks = CeHooks(machine);
    if (hooks == nullptr) return;
    auto& armed = hooks->worldTimers;
    if (const auto at = std::find(armed.begin(), armed.end(), timer); at != armed.end()) armed.erase(at);
}

// Disarms the timer before anything else, so that it can be armed again for its next period. It
// then wakes the waiters, queues the DPC with the system time in its two arguments, low half
// first, and re-arms a periodic timer.
void ExpireTimer(PKTIMER timer) {
    auto* machine = static_cast<Machine*>(timer->Machine);
    if (timer->EventSeq != kTickArmed) ForgetWorldTimer(*machine, timer);
    timer->EventSeq = 0;
    timer->EventAt = 0;
    timer->Header.SignalState = 1;
    WakeWaiters(&timer->Header);
    CeKernelHooks* hooks = CeHooks(*machine);
    const bool ticks = hooks != nullptr && hooks->tickDriven;
    if (timer->Dpc != nullptr) {
        LARGE_INTEGER now;
        now.QuadPart = ticks ? hooks->systemTime : machine->SystemTime();
        // The high half passes through ULONG so that it is widened with zeros and not with its
        // sign. SetOn, the processor that set the timer, is the fallback target, used when the DPC
        // names none.
        QueueDpcOn(timer->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(now.u.LowPart)),
                   reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(static_cast<ULONG>(now.u.HighPart))),
                   static_cast<Processor*>(timer->SetOn));
    }
    if (timer->Period <= 0) return;
    if (ticks) {
        // The period is in ms and one ms is 10000 units of 100 ns, so a period of 5 gives -50000,
        // relative to the tick that expired the timer. Rounding up to whole ticks can make the
        // real period longer than the one asked for.
        ArmTimerOnTicks(timer, *hooks, -static_cast<LONGLONG>(timer->Period) * 10000);
    } else {
        ArmTimer(timer, machine->world().Now() + static_cast<sim::TimeNs>(timer->Period) * sim::kNsPerMs);
    }
}
}  // namespace

void platform::kernel::MakeClockTickDriven(sim::Machine& machine) {
    if (const CeKernelHooks* hooks = CeHooks(machine); hooks != nullptr && hooks->tickDriven) return;
    MakeClockTickDrivenFrom(machine, machine.TickCount(), machine.SystemTime(), machine.InterruptTime());
}

// Starts the tick-driven clock from the given counts, or only resets the counts if it already runs
// that way. The first change also moves the timers armed on world events over to ticks; from then
// on time advances only through CeClockTick.
void platform::kernel::MakeClockTickDrivenFrom(sim::Machine& machine, ULONGLONG ticks, LONGLONG systemTime, LONGLONG interruptTime) {
    CeKernelHooks& hooks = machine.Attach<CeKernelHooks>();
    hooks.ticks = ticks;
    hooks.systemTime = systemTime;
    hooks.interruptTime = interruptTime;
    if (hooks.tickDriven) return;
    hooks.tickDriven = true;
    // What is still armed on the world waits for its time in ticks instead, in the order armed.
    const sim::TimeNs now = machine.world().Now();
    std::vector<PKTIMER> armed;
    // The list is emptied first, because the timers in it are about to leave their world events.
    armed.swap(hooks.worldTimers);
    for (PKTIMER timer : armed) {
        if (timer->EventSeq == 0 || timer->EventSeq == kTickArmed) continue;
        const sim::TimeNs at = timer->EventAt;
        sim::EventHandle h{timer->EventAt, timer->EventSeq};
        // If the event can no longer be cancelled, the timer is not armed a second time.
        if (!machine.world().Cancel(h)) continue;
        ArmTimerOnTicks(timer, hooks, -static_cast<LONGLONG>((at > now ? at - now : 0) / 100));
    }
}

// Advances the three clocks by one tick, then expires what has come due. Timers go before
// time-outs: a thread waiting on a timer that is due at the same tick as its time-out is woken by
// the timer, which also drops its entry from tickWaits.
void platform::kernel::CeClockTick(sim::Machine& machine) {
    CeKernelHooks* hooks = CeHooks(machine);
    if (hooks == nullptr || !hooks->tickDriven) return;
    ++hooks->ticks;
    hooks->systemTime += Machine::kTimeIncrement;
    hooks->interruptTime += Machine::kTimeIncrement;
    // In the order they were armed, so that two CEs given the same ticks expire alike.
    std::vector<PKTIMER> due;
    auto& armed = hooks->tickTimers;
    for (auto it = armed.begin(); it != armed.end();) {
        // The due timers are gathered before any of them expires, because expiring a periodic
        // timer pushes it back onto tickTimers and would upset this walk.
        if ((*it)->EventAt <= hooks->ticks) {
            due.push_back(*it);
            it = armed.erase(it);
        } else {
            ++it;
        }
    }
    for (PKTIMER timer : due) ExpireTimer(timer);
    // Waits whose time-out has come.
    std::vector<sim::Context*> expired;
    auto& waits = hooks->tickWaits;
    for (auto it = waits.begin(); it != waits.end();) {
        if (it->second <= hooks->ticks) {
            expired.push_back(it->first);
            it = waits.erase(it);
        } else {
            ++it;
        }
    }
    for (sim::Context* self : expired) {
        if (self->state != ThreadState::Waiting) continue;
        auto* w = static_cast<WaitState*>(self->waitBlocks);
        if (w != nullptr) Unlink(*w);
        self->waitBlocks = nullptr;
        self->waitStatus = STATUS_TIMEOUT;
        machine.world().MakeReady(*self);
    }
}

void platform::kernel::ArmTimerAt(PKTIMER timer, sim::TimeNs at) { ArmTimer(timer, at); }

bool platform::kernel::ArmedOnTicks(const KTIMER* timer) { return timer->EventSeq == kTickArmed; }

// Takes an absolute tick count as it is, with no rounding and no one-tick minimum; a count already
// reached expires at the next CeClockTick. It does not look for an earlier arming, so the timer
// must not be armed when this is called.
void platform::kernel::ArmTimerAtTick(sim::Machine& machine, PKTIMER timer, ULONGLONG dueTick) {
    CeKernelHooks& hooks = machine.Attach<CeKernelHooks>();
    timer->DueTime.QuadPart = static_cast<LONGLONG>(dueTick);
    timer->EventAt = dueTick;
    timer->EventSeq = kTickArmed;
    hooks.tickTimers.push_back(timer);
}

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc) {
    platform::clone::Check(platform::clone::kSetTimer, timer);
    platform::clone::Check(platform::clone::kSetTimer, dpc);
    return platform::kernel::SetOwnTimer(timer, dueTime, periodMs, dpc);
}

BOOLEAN platform::kernel::SetOwnTimer(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc) {
    // The old arming is cancelled first, so a timer has one expiry pending at a time. The result
    // says whether it was still armed. The signal is cleared too, so waits after this call wait
    // for the new expiry.
    const BOOLEAN wasSet = KeCancelTimer(timer);
    timer->Header.SignalState = 0;
    timer->Period = periodMs;
    timer->Dpc = dpc;
    timer->SetOn = TheWorld().Running().processor;
    auto* machine = static_cast<Machine*>(timer->Machine);
    if (CeKernelHooks* hooks = CeHooks(*machine); hooks != nullptr && hooks->tickDriven) {
        ArmTimerOnTicks(timer, *hooks, dueTime.QuadPart);
    } else {
        ArmTimer(timer, DueTime(*machine, dueTime.QuadPart));
    }
    Point();
    return wasSet;
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) { return KeSetTimerEx(timer, dueTime, 0, dpc); }

// Answers TRUE only if an expiry was really pending. It leaves the signal state alone, and a DPC
// that an earlier expiry queued stays queued; KeRemoveQueueDpc takes that one back.
BOOLEAN KeCancelTimer(PKTIMER timer) {
    if (timer->EventSeq == 0) return FALSE;
    if (timer->EventSeq == kTickArmed) {
        timer->EventSeq = 0;
        timer->EventAt = 0;
        CeKernelHooks* hooks = CeHooks(*static_cast<Machine*>(timer->Machine));
        if (hooks == nullptr) return FALSE;
        auto& armed = hooks->tickTimers;
        const auto at = std::find(armed.begin(), armed.end(), timer);
        if (at == armed.end()) return FALSE;
        armed.erase(at);
        return TRUE;
    }
    sim::EventHandle h{timer->EventAt, timer->EventSeq};
    timer->EventSeq = 0;
    timer->EventAt = 0;
    ForgetWorldTimer(*static_cast<Machine*>(timer->Machine), timer);
    return TheWorld().Cancel(h) ? TRUE : FALSE;
}

BOOLEAN KeReadStateTimer(PKTIMER timer) { return timer->Header.SignalState > 0 ? TRUE : FALSE; }

// ---- Interrupt objects ----

BOOLEAN KeSynchronizeExecution(PKINTERRUPT interrupt, PKSYNCHRONIZE_ROUTINE routine, PVOID context) {
    Processor& p = TheProcessor();
    KIRQL old = p.irql;
    // The level is raised only when the caller is below the interrupt's level. If it is already
    // there or higher, `old` still equals the current level, and the test after the release then
    // skips the lowering.
    if (interrupt->SynchronizeIrql > p.irql) KeRaiseIrql(interrupt->SynchronizeIrql, &old);
    KeAcquireSpinLockAtDpcLevel(interrupt->ActualLock);
    const BOOLEAN result = routine(context);
    KeReleaseSpinLockFromDpcLevel(interrupt->ActualLock);
    if (old != p.irql) KeLowerIrql(old);
    return result;
}

// Returns the level the caller came from, which must be handed to KeReleaseInterruptSpinLock. It
// takes the same lock as KeSynchronizeExecution, so the two exclude each other.
KIRQL KeAcquireInterruptSpinLock(PKINTERRUPT interrupt) {
    Processor& p = TheProcessor();
    KIRQL old = p.irql;
    if (interrupt->SynchronizeIrql > p.irql) KeRaiseIrql(interrupt->SynchronizeIrql, &old);
    KeAcquireSpinLockAtDpcLevel(interrupt->ActualLock);
    return old;
}

void KeReleaseInterruptSpinLock(PKINTERRUPT interrupt, KIRQL oldIrql) {
    KeReleaseSpinLockFromDpcLevel(interrupt->ActualLock);
    if (oldIrql != TheProcessor().irql) KeLowerIrql(oldIrql);
}

// ---- Time ----

// Each read costs its processor time, so a loop that polls the clock sees it move.
void KeQuerySystemTime(PLARGE_INTEGER currentTime) {
    const CeKernelHooks* hooks = CeHooks(TheMachine());
    // On a tick-driven CE the time stands still between ticks, so a loop that polls it needs ticks
    // to be delivered and not just processor time to pass.
    currentTime->QuadPart = hooks != nullptr && hooks->tickDriven ? hooks->systemTime : TheMachine().SystemTime();
    ChargeRead();
}

void KeQueryTickCount(PLARGE_INTEGER tickCount) {
    const CeKernelHooks* hooks = CeHooks(TheMachine());
    tickCount->QuadPart = static_cast<LONGLONG>(hooks != nullptr && hooks->tickDriven ? hooks->ticks : TheMachine().TickCount());
    ChargeRead();
}

ULONG KeQueryTimeIncrement() { return Machine::kTimeIncrement; }

ULONGLONG KeQueryInterruptTime() {
    const CeKernelHooks* hooks = CeHooks(TheMachine());
    const auto value = static_cast<ULONGLONG>(hooks != nullptr && hooks->tickDriven ? hooks->interruptTime
                                                                                       : TheMachine().InterruptTime());
    ChargeRead();
    return value;
}

// ---- Processors and threads ----

ULONG KeGetCurrentProcessorNumber() { return TheProcessor().number; }

CCHAR KeQueryNumberProcessors() { return static_cast<CCHAR>(TheMachine().ProcessorCount()); }

KAFFINITY KeQueryActiveProcessors() {
    const int n = TheMachine().ProcessorCount();
    // One bit per processor from bit 0: four processors give (1 << 4) - 1 = 0xF. The case of 64 is
    // handled apart because a shift by the full width of a 64-bit type is undefined.
    return n >= 64 ? ~KAFFINITY{0} : ((KAFFINITY{1} << n) - 1);
}

PKTHREAD KeGetCurrentThread() {
    Context* c = TheWorld().Running().thread;
    return c == nullptr ? nullptr : ThreadObjectOf(*c);
}

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
    auto* c = static_cast<Context*>(thread->Context);
    const KPRIORITY old = c->priority;
    if (priority < 0) priority = 0;
    if (priority > HIGH_PRIORITY) priority = HIGH_PRIORITY;
    if (c->state == ThreadState::Ready) {
        sim::ReadyQueue& ready = c->machine()->readyQueue();
        // The queue is kept by priority, so the thread must be removed under its old value before
        // the field changes and then go to the back of its new level.
        ready.Remove(old, c);
        c->priority = priority;
        ready.PushBack(priority, c);
        TheWorld().MarkDispatch(*c->machine());
    } else {
        c->priority = priority;
        // A running thread that lowered itself below a ready one gives way.
        if (c->state == ThreadState::Running && c->processor->current == c) {
            const sim::ReadyQueue& ready = c->machine()->readyQueue();
            // Gives way only to a strictly higher ready thread, and only when no interrupt or DPC
            // is nested and the level is below DISPATCH_LEVEL. Above that, the processor may not
            // change threads.
            if (!ready.Empty() && ready.Highest() > priority && c->processor->nesting == 0 &&
                c->processor->irql < DISPATCH_LEVEL) {
                sim::Processor* p = c->processor;
                c->savedIrql = p->irql;
                p->current = p->idle;
                p->irql = PASSIVE_LEVEL;
                TheWorld().MakeReady(*c, true);
            }
        }
    }
    Point();
    return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) { return static_cast<Context*>(thread->Context)->priority; }

// ---- Bug checks ----

void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
    TheMachine().BugCheck(code, p1, p2, p3, p4);
}

void KeBugCheck(ULONG code) { KeBugCheckEx(code, 0, 0, 0, 0); }

void KeInitializeCallbackRecord(PKBUGCHECK_CALLBACK_RECORD record) {
    record->CallbackRoutine = nullptr;
    record->State = 0;
}

BOOLEAN KeRegisterBugCheckCallback(PKBUGCHECK_CALLBACK_RECORD record, PKBUGCHECK_CALLBACK_ROUTINE routine,
                                   PVOID buffer, ULONG length, PUCHAR component) {
    platform::clone::Check(platform::clone::kRegisterBugCheckCallback, record);
    platform::clone::Check(platform::clone::kRegisterBugCheckCallback, buffer);
    // State is 0 when free and 1 when registered, so a record can be registered only once at a
    // time. KeInitializeCallbackRecord must have set it to 0 before the first use.
    if (record->State != 0) return FALSE;
    record->CallbackRoutine = routine;
    record->Buffer = buffer;
    record->Length = length;
    record->Component = component;
    record->State = 1;
    // The newest registration runs first, as on the real kernel.
    AddBugCheckCallbacks(TheMachine(), {record});
    return TRUE;
}

namespace {
// The kernel's part of a bug check: the callbacks, newest first, then the crash-dump routine.
void InstallBugCheckHook(Machine& m) {
    m.SetBugCheckHook([&m](const sim::BugCheckRecord&) {
        KernelState& s = m.Attach<KernelState>();
        // Works on a copy, so a callback that deregisters a record does not disturb the walk. The
        // State test then skips a record deregistered in the meantime.
        const auto callbacks = s.bugCheckCallbacks;
        for (PKBUGCHECK_CALLBACK_RECORD r : callbacks) {
            if (r->State == 1) r->CallbackRoutine(r->Buffer, r->Length);
        }
        if (s.crashDumpRoutine != nullptr) s.crashDumpRoutine(s.crashDumpContext);
    });
}
}  // namespace

void platform::kernel::AddBugCheckCallbacks(Machine& m, const std::vector<PKBUGCHECK_CALLBACK_RECORD>& newestFirst) {
    KernelState& state = m.Attach<KernelState>();
    // The whole group goes in front with its own order kept: adding {C, B} to a list that holds A
    // gives C, B, A.
    state.bugCheckCallbacks.insert(state.bugCheckCallbacks.begin(), newestFirst.begin(), newestFirst.end());
    InstallBugCheckHook(m);
}

BOOLEAN KeRegisterCrashDumpRoutine(PCRASH_DUMP_ROUTINE routine, PVOID context) {
    Machine& m = TheMachine();
    KernelState& state = m.Attach<KernelState>();
    // A machine has a single crash-dump routine: the first registration holds, and later ones get
    // FALSE.
    if (routine == nullptr || state.crashDumpRoutine != nullptr) return FALSE;
    state.crashDumpRoutine = routine;
    state.crashDumpContext = context;
    InstallBugCheckHook(m);
    return TRUE;
}

BOOLEAN KeDeregisterBugCheckCallback(PKBUGCHECK_CALLBACK_RECORD record) {
    if (record->State != 1) return FALSE;
    auto& list = State().bugCheckCallbacks;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == record) {
            list.erase(it);
            break;
        }
    }
    // Back to 0, so the record can be registered again. A record that is not registered is refused
    // at the top and left unchanged.
    record->State = 0;
    return TRUE;
}

// ---- Lists guarded by a spin lock ----
//
// Callable at any IRQL, as the real calls are: the processor takes the lock with its interrupts
// held off (at HIGH_LEVEL here), so that no interrupt on it can come in and wait for the lock it
// holds. Such a lock is used by these calls only.

namespace {
KIRQL AcquireInterlockedListLock(PKSPIN_LOCK lock) {
    KIRQL old;
    KeRaiseIrql(HIGH_LEVEL, &old);
    KeAcquireSpinLockAtDpcLevel(lock);
    return old;
}
void ReleaseInterlockedListLock(PKSPIN_LOCK lock, KIRQL old) {
    KeReleaseSpinLockFromDpcLevel(lock);
    KeLowerIrql(old);
}
}  // namespace

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
    const KIRQL old = AcquireInterlockedListLock(lock);
    // Read under the lock and before the insertion, so the result is the entry that was first
    // until now, or null if the list was empty. A caller can use the null to see that its entry is
    // the first one.
    PLIST_ENTRY first = IsListEmpty(head) ? nullptr : ListFlink(head);
    InsertHeadList(head, entry);
    ReleaseInterlockedListLock(lock, old);
    return first;
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
    const KIRQL old = AcquireInterlockedListLock(lock);
    PLIST_ENTRY last = IsListEmpty(head) ? nullptr : ListBlink(head);
    InsertTailList(head, entry);
    ReleaseInterlockedListLock(lock, old);
    return last;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock) {
    const KIRQL old = AcquireInterlockedListLock(lock);
    // An empty list gives null and stays as it is. The test and the removal share one hold of the
    // lock, so two processors cannot take the same entry.
    PLIST_ENTRY entry = IsListEmpty(head) ? nullptr : RemoveHeadList(head);
    ReleaseInterlockedListLock(lock, old);
    return entry;
}
