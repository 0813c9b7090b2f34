// The world: virtual time, one deterministic scheduler, the machines, and the timed events of
// every device, link and timer. Each processor keeps its own virtual time, which its code advances
// through the cost of every platform call; the processor furthest behind runs next (ties broken by
// the seeded generator), and a timed event fires once every busy processor has reached its
// instant. At most one simulated context runs at any moment. Every simulated context (a system
// thread, a processor's idle loop) is a fiber with its own stack, and one host thread runs them
// all, switching from one to the next where the scheduler says; interrupt service routines and
// DPCs are callbacks run on the stack of their processor's current context.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/nt/ntdef.h"
#include "sim/core/event_fn.h"
#include "sim/core/fiber.h"
#include "sim/core/ring.h"

namespace sim {

using TimeNs = std::uint64_t;
constexpr TimeNs kNsPerUs = 1000;
constexpr TimeNs kNsPerMs = 1000 * 1000;
constexpr TimeNs kNsPerSec = 1000 * 1000 * 1000;

class World;
class Machine;
struct Processor;
class Context;

// Thrown through a stopped machine's stacks so that they unwind; never escapes a context.
struct MachineStopped {};
// The bug check of a machine whose driver code waited or busy-waited in a timed event.
constexpr ULONG kEventContextBugCheck = 0x000000B8;
// Thrown by PsTerminateSystemThread; caught by the thread's entry wrapper.
struct ThreadExit {
    NTSTATUS status;
};

// Deterministic pseudo-random numbers (splitmix64): every choice the world makes by chance.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t Next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, bound); bound > 0.
    std::uint64_t Below(std::uint64_t bound) { return Next() % bound; }
    // The generator's whole state: a generator made from it draws what this one would.
    std::uint64_t State() const { return state_; }

private:
    std::uint64_t state_;
};

// Running hash over what the world does (FNV-1a over text, a multiply per word).
class TraceHash {
public:
    // A whole word at a time: the scheduler mixes several words into each switch.
    void Mix(std::uint64_t word) {
        value_ = ((value_ << 5 | value_ >> 59) ^ word) * 0x9E3779B97F4A7C15ull;
    }
    void Mix(const std::string& text) {
        for (unsigned char c : text) {
            value_ ^= c;
            value_ *= 0x100000001B3ull;
        }
        Mix(text.size());
    }
    std::uint64_t Value() const { return value_; }

private:
    std::uint64_t value_ = 0xCBF29CE484222325ull;
};

struct EventHandle {
    TimeNs at = 0;
    std::uint64_t seq = 0;  // 0: none
    bool Valid() const { return seq != 0; }
};

// Memory for the nodes of one container, kept for reuse as they are freed: the world's timed
// events come and go at every wait with a time-out, and each had cost a heap allocation and a
// free. Copies (the container's rebound allocators) share the owner's free list.
class NodeRecycler {
public:
    NodeRecycler() = default;
    NodeRecycler(const NodeRecycler&) = delete;
    NodeRecycler& operator=(const NodeRecycler&) = delete;
    ~NodeRecycler() {
        while (free_ != nullptr) {
            FreeNode* next = free_->next;
            ::operator delete(free_);
            free_ = next;
        }
    }
    void* Take(std::size_t bytes) {
        if (bytes != nodeBytes_ || free_ == nullptr) {
            if (nodeBytes_ == 0) nodeBytes_ = bytes;
            return ::operator new(bytes);
        }
        FreeNode* node = free_;
        free_ = node->next;
        return node;
    }
    void Give(void* p, std::size_t bytes) {
        if (bytes != nodeBytes_ || bytes < sizeof(FreeNode)) {
            ::operator delete(p);
            return;
        }
        auto* node = static_cast<FreeNode*>(p);
        node->next = free_;
        free_ = node;
    }

private:
    struct FreeNode {
        FreeNode* next;
    };
    FreeNode* free_ = nullptr;
    std::size_t nodeBytes_ = 0;  // the size of the container's nodes, learnt from the first
};

template <class T>
class RecyclingAllocator {
public:
    using value_type = T;
    explicit RecyclingAllocator(NodeRecycler& recycler) : recycler_(&recycler) {}
    template <class U>
    RecyclingAllocator(const RecyclingAllocator<U>& other) : recycler_(other.recycler_) {}
    T* allocate(std::size_t n) { return static_cast<T*>(recycler_->Take(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) { recycler_->Give(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const RecyclingAllocator<U>& other) const { return recycler_ == other.recycler_; }

private:
    template <class U>
    friend class RecyclingAllocator;
    NodeRecycler* recycler_;
};

enum class ContextKind { Host, Idle, Thread };
enum class ThreadState { Initialized, Ready, Running, Waiting, Terminated };

// One execution context of the simulation: the host (the caller of World::Run*, on its own
// stack), a processor's idle loop, or a system thread (each on a fiber of its own).
class Context {
    // First: the scheduler reads a processor's current context's kind and state at each choice.
    World& world_;
    Machine* machine_;
    ContextKind kind_;
    std::uint64_t id_;

public:
    Context(World& world, Machine* machine, ContextKind kind, std::uint64_t id)
        : world_(world), machine_(machine), kind_(kind), id_(id) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    World& world() const { return world_; }
    Machine* machine() const { return machine_; }
    ContextKind kind() const { return kind_; }
    std::uint64_t id() const { return id_; }

    // Scheduling state (read and written only by the running context).
    Processor* processor = nullptr;  // thread: the processor it runs on or last ran on; idle: its own
    ThreadState state = ThreadState::Initialized;
    KPRIORITY priority = 8;
    KIRQL savedIrql = PASSIVE_LEVEL;  // a thread's IRQL while it is not on a processor
    bool killed = false;              // its machine stopped: unwind at the next resume
    bool unwinding = false;           // unwinding now: platform calls no longer switch
    bool started = false;
    NTSTATUS waitStatus = STATUS_SUCCESS;
    EventHandle waitTimeout;
    void* waitBlocks = nullptr;       // the kernel's wait blocks of the current wait
    bool alerted = false;
    TimeNs readyAt = 0;   // when it was last made ready
    TimeNs lastTime = 0;  // its processor's time when it last left it: its time never runs back

    // Thread object as the kernel stand-in sees it; owned here.
    void* kernelThread = nullptr;
    std::shared_ptr<void> kernelData;  // keeps the kernel's thread object alive
    std::function<void()> body;  // a system thread's start routine
    std::string name;

    // The context's stack and saved registers; the host's stands for the caller's own stack.
    Fiber fiber;
};

// The threads of one machine that are ready to run: FIFO within a priority, the highest priority
// first. A mask of the priorities that have threads makes the highest one a single look-up. The
// queue is marked for dispatch when a thread joins it or when one of the machine's processors may
// have become able to take one (idle, or its IRQL lowered), so that the scheduler looks for a
// processor only then.
class ReadyQueue {
public:
    static constexpr KPRIORITY kPriorities = 32;

    bool Empty() const { return mask_ == 0; }
    bool DispatchDue() const { return dispatchDue_ && mask_ != 0; }
    void MarkDispatch() { dispatchDue_ = true; }
    void DispatchDone() { dispatchDue_ = false; }
    bool HasAt(KPRIORITY priority) const { return (mask_ & Bit(priority)) != 0; }
    // The highest priority with a ready thread; Empty() must be false.
    KPRIORITY Highest() const { return static_cast<KPRIORITY>(31 - __builtin_clz(mask_)); }
    Context* Front(KPRIORITY priority) const { return queues_[Slot(priority)].front(); }
    void PushBack(KPRIORITY priority, Context* c) {
        queues_[Slot(priority)].push_back(c);
        mask_ |= Bit(priority);
        dispatchDue_ = true;
    }
    void PushFront(KPRIORITY priority, Context* c) {
        queues_[Slot(priority)].push_front(c);
        mask_ |= Bit(priority);
        dispatchDue_ = true;
    }
    void PopFront(KPRIORITY priority) {
        auto& q = queues_[Slot(priority)];
        q.pop_front();
        if (q.empty()) mask_ &= ~Bit(priority);
    }
    // Takes `c` out of its priority's queue; false when it is not there.
    bool Remove(KPRIORITY priority, const Context* c) {
        auto& q = queues_[Slot(priority)];
        for (auto it = q.begin(); it != q.end(); ++it) {
            if (*it == c) {
                q.erase(it);
                if (q.empty()) mask_ &= ~Bit(priority);
                return true;
            }
        }
        return false;
    }
    void Clear() {
        for (auto& q : queues_) q.clear();
        mask_ = 0;
    }

private:
    static std::size_t Slot(KPRIORITY priority) {
        return static_cast<std::size_t>(priority < 0 ? 0 : priority >= kPriorities ? kPriorities - 1 : priority);
    }
    static std::uint32_t Bit(KPRIORITY priority) { return std::uint32_t{1} << Slot(priority); }

    Ring<Context*> queues_[kPriorities];  // blocks kept: threads come and go on every wait
    std::uint32_t mask_ = 0;
    bool dispatchDue_ = false;
};

// An interrupt source connected on a processor.
struct PendingInterrupt {
    KIRQL level;
    std::uint64_t seq;
    std::function<void()> service;  // runs at `level` on the processor
    bool nmi = false;               // non-maskable: taken whatever the processor's IRQL
};

// A DPC waiting on a processor; `key` names it for removal (the kernel's KDPC).
struct QueuedDpc {
    void* key;
    std::function<void()> run;  // runs at DISPATCH_LEVEL on the processor
};

// Guest instructions that a processor runs when nothing of its machine's own code wants it (a
// CE's processor 0): for the scheduler such a processor is busy while its guest can run, and its
// idle context runs the guest in slices.
class GuestRunner {
public:
    virtual ~GuestRunner() = default;
    virtual bool Runnable() const = 0;
    // Runs guest instructions on the running processor, up to its time `until` at most but at
    // least one instruction, their time charged to the processor.
    virtual void RunSlice(TimeNs until) = 0;
};

// What the scheduler reads of every processor at each choice comes first, together.
struct Processor {
    Machine* machine = nullptr;
    Context* current = nullptr;  // the thread on this processor, or its idle context
    Context* idle = nullptr;
    TimeNs time = 0;             // the processor's own virtual time
    TimeNs stallEnd = 0;         // while busy-waiting: when the wait ends (its next own action)
    GuestRunner* guest = nullptr;  // owned by the machine's boot
    int nesting = 0;             // ISR and DPC frames active on this processor
    KIRQL irql = PASSIVE_LEVEL;
    bool stopped = false;        // a stopped processor runs nothing
    bool noThreads = false;      // taken from the kernel: only the interrupts and DPCs given to it run there
    ULONG number = 0;
    std::vector<PendingInterrupt> interrupts;
    Ring<QueuedDpc> dpcs;  // in queue order, its block kept
    TimeNs lastPickTime = 0;     // the no-progress watchdog's view
    std::uint64_t samePicks = 0;
    std::uint64_t dpcCount = 0;
};

// The logical execution: what the platform's calls see as "current".
struct Exec {
    Machine* machine = nullptr;
    Processor* processor = nullptr;
    Context* thread = nullptr;
};

struct TimelineEntry {
    TimeNs at;
    std::string machine;
    std::string text;
};

class World {
public:
    explicit World(std::uint64_t seed = 1);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // The world this host thread is running (null outside any world's run).
    static World* Current() { return current_; }

    // The running processor's time; outside a processor, the time of the timed events fired last
    // (after a run, the time it ran to).
    TimeNs Now() const { return cur_.processor != nullptr ? cur_.processor->time : now_; }
    Rng& Random() { return rng_; }
    // The seed the world was made with (machines derive generators of their own from it).
    std::uint64_t Seed() const { return seed_; }
    TraceHash& Trace() { return trace_; }
    std::uint64_t TraceValue() const { return trace_.Value(); }

    // Machines are owned by the world and keep their address for its life.
    Machine& AddMachine(const std::string& name, const std::string& folder, int processors = 1);
    Machine* FindMachine(const std::string& name);
    const std::vector<std::unique_ptr<Machine>>& Machines() const { return machines_; }

    // Timed events run on whatever context's stack is running, with `machine` as the current machine and
    // no processor: device models and the kernel's own bookkeeping run there, never driver code.
    EventHandle Schedule(TimeNs at, Machine* machine, EventFn fn);
    EventHandle ScheduleAfter(TimeNs delay, Machine* machine, EventFn fn) {
        return Schedule(now_ + delay, machine, std::move(fn));
    }
    bool Cancel(EventHandle& handle);

    // Runs the world until virtual time `until` (events at `until` included), or `duration` more.
    void RunUntil(TimeNs until);
    void RunFor(TimeNs duration) { RunUntil(now_ + duration); }
    // Runs until nothing is left to do or `limit` is reached; answers the time it stopped at.
    TimeNs RunUntilIdle(TimeNs limit);

    // Timeline: what an operator would see, in order. The sink (if set) sees each entry as it
    // is made.
    void Note(Machine* machine, const std::string& text);
    const std::vector<TimelineEntry>& Timeline() const { return timeline_; }
    void SetTimelineSink(std::function<void(const TimelineEntry&)> sink) { sink_ = std::move(sink); }
    // Calls `mark` once, when the world's timed events first reach virtual time `at`: a look at the
    // host's clock (how fast the run goes from then on) that must not act on the world.
    void SetHostTimeMark(TimeNs at, std::function<void()> mark) {
        markAt_ = at;
        mark_ = std::move(mark);
    }

    // A machine's registry holds changes its file does not have yet. They are written when the
    // run returns to its caller, when the machine stops, or once the first of them is
    // kRegistryWriteBehind old at a timed event, whichever comes first; a run's schedule never
    // depends on it.
    void RegistryBehind(Machine& machine);
    static constexpr TimeNs kRegistryWriteBehind = 300 * kNsPerSec;

    // ---- Used by the machine and the kernel stand-in. ----
    const Exec& Running() const { return cur_; }
    Context* Self() const { return self_; }  // the context calling (the one running)
    void SetCurrentMachineOverride(Machine* m) { cur_.machine = m; }

    // A scheduling point: runs pending interrupts, DPCs and thread switches as due, and returns
    // when the caller may go on. Throws MachineStopped when the caller's machine has stopped.
    void Reschedule();
    // A platform call's cost: the running processor's time moves on by `ns`, then a scheduling
    // point. Costs nothing in a timed event.
    void Charge(TimeNs ns) {
        if (inEvent_) return;
        Context* self = self_;
        Processor* p = cur_.processor;
        if (p != nullptr && self != nullptr && !self->unwinding) {
            CheckStack();
            p->time += ns;
            // The scheduler's last choice still holds: nothing has changed since, the processor
            // has not reached any bound of that choice, and no interrupt or DPC waiting for it
            // could run at its IRQL (the scheduler would give it the processor back at once).
            // (Time moved on: the no-progress watchdog's view of the processor needs no update.)
            if (ns != 0 && ChoiceStands(self, *p) && (p->dpcs.empty() || p->irql >= DISPATCH_LEVEL) &&
                (p->interrupts.empty() || !DeliverableInterrupt(*p))) {
                return;
            }
        }
        Reschedule();
    }
    // The scheduler's last choice let `self` run on `p`, nothing has changed since and `p` has not
    // reached any bound of that choice: a new choice would be the same.
    bool ChoiceStands(const Context* self, const Processor& p) const {
        return self == fastSelf_ && epoch_ == fastEpoch_ && p.time < fastUntil_ && &p == self->processor && p.current == self;
    }
    bool InEvent() const { return inEvent_; }
    // A platform call made by a context whose stack is within the reserve above its guard: the
    // context leaves its stack and its machine stops as for an overflow (see Fiber).
    void CheckStack() {
        if (self_ != nullptr && self_->fiber.NearGuard()) StackSpent();
    }
    // The calling thread blocks (its state set to Waiting by the caller) until made ready.
    void Block();
    // Busy-wait on the current processor for `ns` of its own time: other processors, machines and
    // devices run meanwhile. Below DISPATCH_LEVEL interrupts, DPCs and higher-priority threads
    // pre-empt it, at or above only interrupts above the IRQL; the time they take does not count.
    // In a timed event it is a bug check of the event's machine.
    void Stall(TimeNs ns);
    // A kernel call that may only be made on a processor was made in a timed event: the event's
    // machine bug checks (the process stops when the event has no machine).
    [[noreturn]] void EventContextFault(const char* what);

    Context& CreateThreadContext(Machine& machine, std::string name, std::function<void()> body,
                                 KPRIORITY priority);
    Context& CreateIdleContext(Machine& machine, Processor& p);
    void MakeReady(Context& thread, bool front = false);
    // One of `m`'s processors may have become able to take a ready thread (its IRQL lowered, or a
    // thread moved in its ready queue): the scheduler looks for a processor for it.
    void MarkDispatch(Machine& m);
    // A machine started or began to stop, or its processors changed.
    void MachinesChanged();
    // Stops every context of `machine` (they unwind at their next resume); its processors run
    // nothing more.
    void KillMachineContexts(Machine& machine);
    // Queues an interrupt at `level` on processor `p`; a non-maskable one is taken whatever the
    // processor's IRQL.
    void RequestInterrupt(Processor& p, KIRQL level, std::function<void()> service, bool nmi = false);
    // Processor `p` runs no thread from now on (until its machine's next power-on): the thread it
    // runs, if any, goes back to the front of the ready queue for another processor.
    void TakeFromThreads(Processor& p);
    // A processor of `m` in `affinity` (all when none of them is), chosen by the generator.
    Processor& ChooseProcessor(Machine& m, KAFFINITY affinity);
    // Runs `fn` with processor `p`'s identity at IRQL `level` on the calling stack.
    void RunOnProcessor(Processor& p, KIRQL level, const std::function<void()>& fn);
    // Queues a DPC on processor `p`, at the head for important ones; RemoveDpc takes it back.
    void QueueDpc(Processor& p, void* key, std::function<void()> run, bool front);
    bool RemoveDpc(Processor& p, void* key);
    // Called once a system thread has ended on its own (not by its machine stopping).
    void SetThreadExitHook(std::function<void(Context&)> hook) { threadExitHook_ = std::move(hook); }
    std::uint64_t SwitchCount() const { return switches_; }
    // Timed events scheduled so far (timers armed, device steps, link deliveries).
    std::uint64_t EventsScheduled() const { return eventsScheduled_; }
    // The scheduler's passes so far (each a look over every processor for the next to run).
    std::uint64_t SchedulerPasses() const { return passes_; }
    // The deepest any context's stack has been used by the time it ended, in bytes.
    std::size_t DeepestStackBytes() const { return deepestStack_; }

    // No-progress watchdog: a processor picked this many times in a row at one virtual instant (or
    // this many timed events fired at one instant) ends the run; Stuck() then says so for good.
    static constexpr std::uint64_t kNoProgressLimit = 200000;
    bool Stuck() const { return stuck_; }

private:
    friend class Context;
    struct TimedEvent {
        Machine* machine = nullptr;
        std::uint64_t bootId = 0;
        EventFn fn;
    };

    void RunTo(TimeNs limit);
    void StackSpent();
    static void ThreadEntry(void* context);
    static void IdleEntry(void* context);
    static void OverflowEntry(void* context);
    void ThreadMain(Context* c);
    void IdleMain(Context* c);
    void OverflowMain(Context* c);
    void MarkEnded(Context* c);
    void HandOff(Context* self, Context* next);
    [[noreturn]] void FinalHandOff(Context* self);
    void ReleaseEnded();
    // What a scheduling pass sees of the busy processors (see LookAtProcessors).
    struct BusyLook {
        Processor* mine = nullptr;
        TimeNs minTime = kNever;
        std::uint64_t atMin = 0;
        Processor* firstAtMin = nullptr;
        TimeNs sameMin = kNever;
        std::uint64_t atSameMin = 0;
        TimeNs otherMin = kNever;
    };
    void LookAtProcessors(BusyLook& look);
    Context* SelectNext();
    bool HasWork(const Processor& p) const;
    bool SelfBusy(const Context* self) const;
    bool ServiceOwnProcessor(Context* self);
    bool GuestCanRun(const Processor& p) const;
    bool RunGuest(Context* self);
    bool ServiceProcessor(Processor& p);
    bool DeliverableInterrupt(const Processor& p) const;
    bool DeliverableDpc(const Processor& p) const;
    void DispatchMachine(Machine& m);
    bool Preemptible(const Processor& p) const;
    bool ProcessorCouldTake(const Machine& m, KPRIORITY priority) const;
    TimeNs NextEventAt() const;
    bool TakeEventAt(TimeNs t, TimedEvent& event, std::uint64_t& seq);
    void DropCancelledLate();
    void SwitchThread(Processor& p, Context* next);
    void FireEventsAt(TimeNs t);
    void SetExecFor(Context* self);
    bool TopKilled(Context* self) const;
    void FinishStoppedMachines();
    TimeNs StallHorizon(const Processor& p) const;
    void NoProgress(Processor* p, const std::string& what);
    void FlushRegistries();
    static void WorkArrives(Processor& p, TimeNs at);
    void WorkChanges(const Processor& p);

    TimeNs now_ = 0;  // time of the timed events fired last
    TimeNs limit_ = 0;
    bool shuttingDown_ = false;
    bool stopsPending_ = false;  // a machine may be stopping: see whether its contexts have all ended
    bool inEvent_ = false;
    bool stuck_ = false;
    TimeNs lastEventInstant_ = 0;
    std::uint64_t eventsAtInstant_ = 0;
    std::uint64_t switches_ = 0;
    std::uint64_t passes_ = 0;
    std::uint64_t eventsScheduled_ = 0;
    // Changes with anything that can alter the scheduler's choice (events, interrupts, DPCs,
    // threads made ready, machines stopping, a new run); see Charge. A timed event that leaves it
    // as it was has changed no processor's work or time: the pass that fired it keeps its look
    // at the processors (SelectNext).
    std::uint64_t epoch_ = 0;
    const Context* fastSelf_ = nullptr;  // the context the last choice let run on, and until when
    TimeNs fastUntil_ = 0;
    std::uint64_t fastEpoch_ = 0;
    // Some machine's ready queue may be due for dispatch (a thread joined one, or a processor of a
    // machine with ready threads may have become able to take one): see ReadyQueue::DispatchDue.
    bool dispatchPending_ = false;
    std::vector<Processor*> live_;  // the processors of the running machines
    bool liveStale_ = true;
    std::vector<Processor*> busy_;  // the scheduling pass's busy processors
    static constexpr TimeNs kNever = ~TimeNs{0};
    std::function<void(Context&)> threadExitHook_;
    Rng rng_;
    std::uint64_t seed_ = 1;
    TraceHash trace_;
    std::vector<std::unique_ptr<Machine>> machines_;
    std::vector<std::unique_ptr<Context>> contexts_;
    using EventKey = std::pair<TimeNs, std::uint64_t>;
    // By time, then by scheduling number: the pair's order, in two plain compares.
    struct EventBefore {
        bool operator()(const EventKey& a, const EventKey& b) const {
            return a.first != b.first ? a.first < b.first : a.second < b.second;
        }
    };
    NodeRecycler eventNodes_;  // before events_, which gives its nodes back to it
    std::map<EventKey, TimedEvent, EventBefore, RecyclingAllocator<std::pair<const EventKey, TimedEvent>>> events_{
        RecyclingAllocator<std::pair<const EventKey, TimedEvent>>(eventNodes_)};
    // Events scheduled no earlier than every event already here and at most kLateSpan ahead, in
    // scheduling order (so by time, then number): most of them are the cards' acknowledgement
    // time-outs, scheduled a fixed span ahead and settled long before they fire, which had filled
    // the tree and cost each event a longer search down it. Events due sooner than the line's last
    // (device steps, frames on a cable, wait time-outs) go to the tree. A cancelled one is marked
    // and passed over when it comes first; the first one is always live.
    struct LateEvent {
        TimeNs at;
        std::uint64_t seq;
        TimedEvent event;
        bool live;
    };
    static constexpr TimeNs kLateSpan = kNsPerSec;
    Ring<LateEvent> late_;
    std::uint64_t nextSeq_ = 1;
    std::uint64_t nextContextId_ = 1;
    std::vector<Context*> unwindQueue_;
    std::vector<Context*> ended_;  // ended contexts whose stacks the next context to run frees
    std::size_t deepestStack_ = 0;
    Context* host_ = nullptr;
    // The world this host thread is running, and the context running in it.
    static inline thread_local World* current_ = nullptr;
    Context* self_ = nullptr;
    Exec cur_;
    std::vector<TimelineEntry> timeline_;
    // Machines whose registries wait to be written, and when the first change of them was made.
    std::vector<Machine*> registriesBehind_;
    TimeNs registriesBehindSince_ = 0;
    std::function<void(const TimelineEntry&)> sink_;
    TimeNs markAt_ = kNever;
    std::function<void()> mark_;
};

}  // namespace sim
