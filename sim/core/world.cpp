#include "sim/core/world.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sim/core/costs.h"
#include "sim/core/machine.h"

namespace sim {

namespace {

[[noreturn]] void Fatal(const char* what) {
    std::fprintf(stderr, "simulator: %s\n", what);
    std::abort();
}
// The bug check of a machine whose context ran out of stack: an unexpected kernel-mode trap, the
// double fault (8) that a kernel stack overflow gives.
constexpr ULONG kStackOverflowBugCheck = 0x0000007F;
constexpr ULONG_PTR kDoubleFault = 8;
}  // namespace

World::World(std::uint64_t seed) : rng_(seed), seed_(seed) {
    trace_.Mix(seed);
    auto host = std::make_unique<Context>(*this, nullptr, ContextKind::Host, nextContextId_++);
    host_ = host.get();
    contexts_.push_back(std::move(host));
}

World::~World() {
    World* savedWorld = current_;
    Context* savedSelf = self_;
    current_ = this;
    self_ = host_;
    shuttingDown_ = true;
    for (auto& m : machines_) {
        if (m->state() != MachineState::Off) KillMachineContexts(*m);
    }
    // Every context unwinds and ends on its own stack; the host runs again each time nothing is
    // left to unwind.
    for (;;) {
        bool live = false;
        for (auto& c : contexts_) {
            if (c->kind() == ContextKind::Host || c->state == ThreadState::Terminated || !c->fiber.HasStack()) continue;
            live = true;
            c->killed = true;
            if (std::find(unwindQueue_.begin(), unwindQueue_.end(), c.get()) == unwindQueue_.end()) {
                unwindQueue_.push_back(c.get());
            }
        }
        if (!live) break;
        Reschedule();
    }
    ReleaseEnded();
    FlushRegistries();
    machines_.clear();
    current_ = savedWorld;
    self_ = savedSelf;
}

Machine& World::AddMachine(const std::string& name, const std::string& folder, int processors) {
    machines_.push_back(std::make_unique<Machine>(*this, name, folder, processors, static_cast<int>(machines_.size())));
    return *machines_.back();
}

Machine* World::FindMachine(const std::string& name) {
    for (auto& m : machines_) {
        if (m->name() == name) return m.get();
    }
    return nullptr;
}

EventHandle World::Schedule(TimeNs at, Machine* machine, EventFn fn) {
    CheckStack();
    ++eventsScheduled_;
    if (at < now_) at = now_;
    if (at < fastUntil_) ++epoch_;  // the running context's bound came before any event
    EventHandle h{at, nextSeq_++};
    TimedEvent event{machine, machine ? machine->bootId() : 0, std::move(fn)};
    if ((late_.empty() || late_.back().at <= at) && at - now_ <= kLateSpan) {
        late_.emplace_back(LateEvent{at, h.seq, std::move(event), true});
        return h;
    }
    // An event later than every one in the tree goes after the last without a search down it.
    const EventKey key{at, h.seq};
    if (!events_.empty() && std::prev(events_.end())->first.first <= at) {
        events_.emplace_hint(events_.end(), key, std::move(event));
    } else {
        events_.emplace(key, std::move(event));
    }
    return h;
}

bool World::Cancel(EventHandle& handle) {
    if (!handle.Valid()) return false;
    const EventKey key{handle.at, handle.seq};
    handle = EventHandle{};
    const EventBefore before;
    if (!late_.empty() && !before(key, EventKey{late_.front().at, late_.front().seq}) &&
        !before(EventKey{late_.back().at, late_.back().seq}, key)) {
        // Binary search by (time, number): the line is in that order.
        std::size_t lo = 0, hi = late_.size();
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            const LateEvent& e = late_[mid];
            if (before(EventKey{e.at, e.seq}, key)) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        if (lo < late_.size()) {
            LateEvent& e = late_[lo];
            if (e.at == key.first && e.seq == key.second) {
                if (!e.live) return false;
                e.live = false;
                e.event.fn = EventFn{};
                DropCancelledLate();
                return true;
            }
        }
    }
    return events_.erase(key) != 0;
}

TimeNs World::NextEventAt() const {
    const TimeNs tree = events_.empty() ? kNever : events_.begin()->first.first;
    return late_.empty() ? tree : std::min(tree, late_.front().at);
}

// The first event if it is at `t`: out of its queue into `event`.
bool World::TakeEventAt(TimeNs t, TimedEvent& event, std::uint64_t& seq) {
    const bool inTree = !events_.empty() && events_.begin()->first.first == t;
    const bool inLate = !late_.empty() && late_.front().at == t;
    if (!inTree && !inLate) return false;
    if (inTree && (!inLate || events_.begin()->first.second < late_.front().seq)) {
        auto node = events_.extract(events_.begin());
        seq = node.key().second;
        event = std::move(node.mapped());
        return true;
    }
    seq = late_.front().seq;
    event = std::move(late_.front().event);
    late_.pop_front();
    DropCancelledLate();
    return true;
}

// The line's first event is always live: cancelled ones that come first leave it.
void World::DropCancelledLate() {
    while (!late_.empty() && !late_.front().live) late_.pop_front();
}

void World::Note(Machine* machine, const std::string& text) {
    TimeNs at = Now();
    if (machine != nullptr && at < machine->StampFloor()) at = machine->StampFloor();
    TimelineEntry entry{at, machine ? machine->name() : std::string("world"), text};
    trace_.Mix(at);
    trace_.Mix(entry.machine);
    trace_.Mix(text);
    timeline_.push_back(entry);
    if (sink_) sink_(timeline_.back());
}

void World::RunUntil(TimeNs until) {
    RunTo(until);
    if (now_ < until) now_ = until;
}

TimeNs World::RunUntilIdle(TimeNs limit) {
    RunTo(limit);
    return now_;
}

void World::RunTo(TimeNs limit) {
    if (stuck_) return;
    // The calling OS thread is the host for the length of the run.
    World* savedWorld = current_;
    Context* savedSelf = self_;
    current_ = this;
    self_ = host_;
    SetExecFor(host_);
    limit_ = limit;
    ++epoch_;
    Reschedule();
    FlushRegistries();
    current_ = savedWorld;
    self_ = savedSelf;
}

// ---- Contexts ----

Context& World::CreateThreadContext(Machine& machine, std::string name, std::function<void()> body,
                                    KPRIORITY priority) {
    auto c = std::make_unique<Context>(*this, &machine, ContextKind::Thread, nextContextId_++);
    Context* ctx = c.get();
    ctx->name = std::move(name);
    ctx->body = std::move(body);
    ctx->priority = priority;
    ctx->processor = &machine.processor(0);
    contexts_.push_back(std::move(c));
    machine.threads().push_back(ctx);
    ++machine.liveContexts;
    if (!ctx->fiber.Create(&World::ThreadEntry, &World::OverflowEntry, ctx)) Fatal("no memory for a context's stack");
    MakeReady(*ctx);
    return *ctx;
}

Context& World::CreateIdleContext(Machine& machine, Processor& p) {
    auto c = std::make_unique<Context>(*this, &machine, ContextKind::Idle, nextContextId_++);
    Context* ctx = c.get();
    ctx->name = "idle";
    ctx->processor = &p;
    ctx->priority = 0;
    ctx->state = ThreadState::Running;
    contexts_.push_back(std::move(c));
    ++machine.liveContexts;
    p.idle = ctx;
    p.current = ctx;
    if (!ctx->fiber.Create(&World::IdleEntry, &World::OverflowEntry, ctx)) Fatal("no memory for a context's stack");
    return *ctx;
}

void World::ThreadEntry(void* context) {
    auto* c = static_cast<Context*>(context);
    c->world().ThreadMain(c);
}

void World::IdleEntry(void* context) {
    auto* c = static_cast<Context*>(context);
    c->world().IdleMain(c);
}

void World::OverflowEntry(void* context) {
    auto* c = static_cast<Context*>(context);
    c->world().OverflowMain(c);
}

void World::ThreadMain(Context* c) {
    ReleaseEnded();
    if (!c->killed) {
        SetExecFor(c);
        c->started = true;
        try {
            c->body();
        } catch (const MachineStopped&) {
        } catch (const ThreadExit&) {
        }
    }
    MarkEnded(c);
    if (!c->killed) {
        Processor* p = c->processor;
        if (p->current == c) {
            p->current = p->idle;
            p->irql = PASSIVE_LEVEL;
            p->stallEnd = 0;
            MarkDispatch(*p->machine);
        }
        if (threadExitHook_) threadExitHook_(*c);
    }
    c->body = nullptr;
    FinalHandOff(c);
}

void World::IdleMain(Context* c) {
    ReleaseEnded();
    SetExecFor(c);
    try {
        if (!c->killed) {
            for (;;) Reschedule();
        }
    } catch (const MachineStopped&) {
    }
    MarkEnded(c);
    FinalHandOff(c);
}

// A context ran into the guard below its stack and begins again here, on a fresh stack: what it
// was doing is lost, so its machine stops with a bug check naming it.
void World::OverflowMain(Context* c) {
    inEvent_ = false;
    c->started = true;
    SetExecFor(c);
    Machine* m = c->machine();
    if (m->IsRunning()) {
        // In a block of its own: this frame never returns, so what it owns goes before the end.
        {
            std::string where = "stack overflow in context " + (c->name.empty() ? std::string("(unnamed)") : c->name);
            if (c->processor != nullptr) where += " on processor " + std::to_string(c->processor->number);
            m->Note(where);
        }
        try {
            m->BugCheck(kStackOverflowBugCheck, kDoubleFault, 0, 0, 0);
        } catch (const MachineStopped&) {
        }
    }
    MarkEnded(c);
    c->body = nullptr;
    FinalHandOff(c);
}

void World::MarkEnded(Context* c) {
    c->unwinding = true;
    c->state = ThreadState::Terminated;
    --c->machine()->liveContexts;
}

void World::HandOff(Context* self, Context* next) {
    if (next == self) return;
    trace_.Mix(0x4A4E00000000ull | next->id());
    ++switches_;
    self_ = next;
    Fiber::Switch(&self->fiber, next->fiber);
    // Running again: whoever switched here chose this context.
    self_ = self;
    ReleaseEnded();
    SetExecFor(self);
}

void World::FinalHandOff(Context* self) {
    Context* next = SelectNext();
    if (next == self) Fatal("a finished context was picked to run");
    ++switches_;
    trace_.Mix(0x4A4E00000000ull | next->id());
    ended_.push_back(self);
    self_ = next;
    Fiber::Switch(nullptr, next->fiber);
    Fatal("an ended context was resumed");
}

// Frees the stacks of contexts that have ended; run by the context that runs after them.
void World::ReleaseEnded() {
    while (!ended_.empty()) {
        Context* c = ended_.back();
        ended_.pop_back();
        deepestStack_ = std::max(deepestStack_, c->fiber.DeepestBytes());
        c->fiber.Release();
    }
}

void World::SetExecFor(Context* self) {
    switch (self->kind()) {
    case ContextKind::Host:
        cur_ = Exec{};
        break;
    case ContextKind::Idle:
    case ContextKind::Thread: {
        Processor* p = self->processor;
        cur_ = Exec{self->machine(), p, self->kind() == ContextKind::Thread ? self : p->current};
        break;
    }
    }
}

bool World::TopKilled(Context* self) const { return self->kind() != ContextKind::Host && self->killed; }

// ---- Scheduling ----

bool World::DeliverableInterrupt(const Processor& p) const {
    if (p.stopped) return false;
    for (const auto& i : p.interrupts) {
        if (i.nmi || i.level > p.irql) return true;
    }
    return false;
}

bool World::DeliverableDpc(const Processor& p) const {
    return !p.stopped && !p.dpcs.empty() && p.irql < DISPATCH_LEVEL;
}

// Work that reaches a processor at `at` (another processor's time, or a timed event's): an idle
// processor's clock catches up to it; a busy one is never behind it.
void World::WorkArrives(Processor& p, TimeNs at) {
    if (p.time < at) p.time = at;
}

inline bool World::HasWork(const Processor& p) const {
    if (p.stopped || p.current == nullptr) return false;
    if (p.nesting > 0) return true;  // in the middle of an ISR or DPC
    if (p.current->kind() == ContextKind::Thread && p.current->state == ThreadState::Running) return true;
    if (!p.interrupts.empty() && DeliverableInterrupt(p)) return true;
    if (!p.dpcs.empty() && p.irql < DISPATCH_LEVEL) return true;
    return p.guest != nullptr && GuestCanRun(p);
}

bool World::GuestCanRun(const Processor& p) const {
    return p.guest != nullptr && p.current == p.idle && p.nesting == 0 && p.irql < DISPATCH_LEVEL && p.guest->Runnable();
}

// The idle context of a processor whose guest can run runs a slice of it, up to the bound of
// the scheduler's choice that picked it (the next timed event, the other processors' times and
// the machine lookahead).
bool World::RunGuest(Context* self) {
    if (self->kind() != ContextKind::Idle) return false;
    Processor* p = self->processor;
    if (p == nullptr || p->current != self || !GuestCanRun(*p)) return false;
    const TimeNs until = fastSelf_ == self && fastEpoch_ == epoch_ ? fastUntil_ : p->time;
    trace_.Mix(0x6E57000000ull | (static_cast<std::uint64_t>(p->machine->index()) << 8) | p->number);
    p->guest->RunSlice(until);
    return true;
}

bool World::SelfBusy(const Context* self) const {
    const Processor* p = self->processor;
    if (p == nullptr || p->current != self || p->stopped) return false;
    if (self->kind() == ContextKind::Thread) return self->state == ThreadState::Running;
    return self->kind() == ContextKind::Idle && p->nesting > 0;
}

void World::RunOnProcessor(Processor& p, KIRQL level, const std::function<void()>& fn) {
    const KIRQL old = p.irql;
    const TimeNs savedStallEnd = p.stallEnd;
    p.irql = level;
    p.stallEnd = 0;
    ++p.nesting;
    try {
        fn();
    } catch (...) {
        --p.nesting;
        p.irql = old;
        p.stallEnd = savedStallEnd;
        throw;
    }
    --p.nesting;
    p.irql = old;
    p.stallEnd = savedStallEnd;
    if (p.nesting == 0 && old < DISPATCH_LEVEL) MarkDispatch(*p.machine);
}

bool World::ServiceProcessor(Processor& p) {
    if (DeliverableInterrupt(p)) {
        auto best = p.interrupts.end();
        for (auto it = p.interrupts.begin(); it != p.interrupts.end(); ++it) {
            if (!(it->nmi || it->level > p.irql)) continue;
            if (best == p.interrupts.end() || (it->nmi && !best->nmi) || (it->nmi == best->nmi && it->level > best->level)) {
                best = it;
            }
        }
        PendingInterrupt irq = std::move(*best);
        p.interrupts.erase(best);
        p.time += cost::kDispatch;
        trace_.Mix(0x1A000000ull | (static_cast<std::uint64_t>(p.machine->index()) << 8) | p.number);
        KIRQL level = irq.level;
        if (irq.nmi && level < HIGH_LEVEL) level = HIGH_LEVEL;
        if (level < p.irql) level = p.irql;
        RunOnProcessor(p, level, irq.service);
        return true;
    }
    if (DeliverableDpc(p)) {
        QueuedDpc dpc = std::move(p.dpcs.front());
        p.dpcs.pop_front();
        ++p.dpcCount;
        p.time += cost::kDispatch;
        trace_.Mix(0xD9C000000000ull | (static_cast<std::uint64_t>(p.machine->index()) << 32) | (p.dpcCount & 0xFFFFFFFF));
        RunOnProcessor(p, DISPATCH_LEVEL, dpc.run);
        return true;
    }
    return false;
}

bool World::ServiceOwnProcessor(Context* self) {
    if (self->kind() == ContextKind::Host) return false;
    Processor* p = self->processor;
    if (p == nullptr || p->current != self) return false;
    return ServiceProcessor(*p);
}

bool World::Preemptible(const Processor& p) const {
    return !p.stopped && p.nesting == 0 && p.irql < DISPATCH_LEVEL;
}

void World::SwitchThread(Processor& p, Context* next) {
    Context* old = p.current;
    if (old != nullptr && old->kind() == ContextKind::Thread && old->state == ThreadState::Running) {
        old->savedIrql = p.irql;
        old->state = ThreadState::Ready;
        old->lastTime = p.time;
        old->readyAt = p.time;
        p.machine->readyQueue().PushFront(old->priority, old);
        dispatchPending_ = true;
    }
    p.time = std::max({p.time, next->readyAt, next->lastTime, now_});
    p.current = next;
    p.stallEnd = 0;
    next->state = ThreadState::Running;
    next->processor = &p;
    p.irql = next->savedIrql;
    trace_.Mix(0x5C000000000000ull | (static_cast<std::uint64_t>(p.machine->index()) << 40) |
               (static_cast<std::uint64_t>(p.number) << 32) | next->id());
}

void World::DispatchMachine(Machine& m) {
    if (!m.IsRunning()) return;
    ReadyQueue& ready = m.readyQueue();
    ready.DispatchDone();
    while (!ready.Empty()) {
        const KPRIORITY priority = ready.Highest();
        Context* best = ready.Front(priority);
        Processor* target = nullptr;
        // An idle processor first (the one furthest behind, so that no clock runs ahead for it),
        // else the one running the lowest-priority thread below the ready one.
        for (auto& p : m.processors()) {
            if (Preemptible(*p) && !p->noThreads && p->current != nullptr && p->current->kind() == ContextKind::Idle &&
                (target == nullptr || p->time < target->time)) {
                target = p.get();
            }
        }
        if (target == nullptr) {
            for (auto& p : m.processors()) {
                if (!Preemptible(*p) || p->noThreads || p->current == nullptr || p->current->kind() != ContextKind::Thread) continue;
                if (p->current->priority >= best->priority) continue;
                if (target == nullptr || p->current->priority < target->current->priority) target = p.get();
            }
        }
        if (target == nullptr) break;
        ready.PopFront(priority);
        SwitchThread(*target, best);
    }
    // Every processor that can take a thread has one: nothing changes until a thread is made
    // ready or a processor frees.
    ready.DispatchDone();
}

void World::MakeReady(Context& thread, bool front) {
    if (inEvent_ && thread.machine() != nullptr && thread.machine()->entryGuard) {
        thread.machine()->entryGuard("a world event wakes a thread");
    }
    thread.state = ThreadState::Ready;
    thread.readyAt = Now();
    ReadyQueue& q = thread.machine()->readyQueue();
    if (front) {
        q.PushFront(thread.priority, &thread);
    } else {
        q.PushBack(thread.priority, &thread);
    }
    dispatchPending_ = true;
    trace_.Mix(0x2E000000000000ull | thread.id());
    // The running context's processor need ask the scheduler at its next platform call only if
    // some processor could take the thread now; else a processor that frees or lowers its IRQL
    // says so then.
    if (ProcessorCouldTake(*thread.machine(), thread.priority)) ++epoch_;
}

bool World::ProcessorCouldTake(const Machine& m, KPRIORITY priority) const {
    for (const auto& p : m.processors()) {
        if (!Preemptible(*p) || p->current == nullptr || p->noThreads) continue;
        if (p->current->kind() == ContextKind::Idle) return true;
        if (p->current->kind() == ContextKind::Thread && p->current->priority < priority) return true;
    }
    return false;
}

void World::StackSpent() {
    if (inEvent_ || self_->unwinding) return;
    self_->fiber.Overflow();
}

void World::MachinesChanged() {
    liveStale_ = true;
    ++epoch_;
}

void World::MarkDispatch(Machine& m) {
    ReadyQueue& ready = m.readyQueue();
    ready.MarkDispatch();
    // With no thread ready no processor can take one: the scheduler's last choice still holds
    // (a lock released or an IRQL lowered made every running context ask again).
    if (ready.Empty()) return;
    dispatchPending_ = true;
    ++epoch_;
}

void World::Reschedule() {
    Context* self = self_;
    if (self == nullptr || inEvent_ || self->unwinding) return;
    CheckStack();
    bool picked = false;  // resumed by a hand-off: whoever handed over chose this context just now
    for (;;) {
        if (TopKilled(self)) {
            if (self->kind() != ContextKind::Host) self->unwinding = true;
            throw MachineStopped{};
        }
        Context* next = picked ? self : SelectNext();
        picked = false;
        if (next == self) {
            if (self->kind() == ContextKind::Host) return;  // the run is over
            // Its machine stopped while it chose: it was queued to unwind and chose itself.
            if (TopKilled(self)) continue;
            // A thread woken by an event fired on its own stack may have been put on another
            // processor: it goes on with that processor's identity and time.
            SetExecFor(self);
            if (ServiceOwnProcessor(self)) {
                // With the scheduler's last choice still standing (as at a platform call) and more
                // to do on this processor, a new pass would pick it again: it goes on at once.
                Processor* p = self->processor;
                picked = ChoiceStands(self, *p) && HasWork(*p);
                continue;
            }
            if (RunGuest(self)) continue;
            if (SelfBusy(self)) return;
            Fatal("a context with nothing to run was picked");
        }
        HandOff(self, next);
        picked = true;
    }
}


void World::Block() {
    Context* self = self_;
    if (inEvent_) EventContextFault("a wait");
    if (self == nullptr || self->kind() != ContextKind::Thread) Fatal("only a system thread can block");
    Processor* p = self->processor;
    self->savedIrql = p->irql;
    self->lastTime = p->time;
    if (p->current == self) {
        p->current = p->idle;
        p->irql = PASSIVE_LEVEL;
        p->stallEnd = 0;
        MarkDispatch(*p->machine);
    }
    Reschedule();
}

TimeNs World::StallHorizon(const Processor& self) const {
    TimeNs horizon = limit_ == ~TimeNs{0} ? limit_ : limit_ + 1;
    horizon = std::min(horizon, NextEventAt());
    for (const auto& m : machines_) {
        if (!m->IsRunning()) continue;
        for (const auto& q : m->processors()) {
            if (q.get() == &self || !HasWork(*q)) continue;
            const TimeNs next = (q->stallEnd != 0 ? q->stallEnd : q->time) + cost::kStallLookahead;
            horizon = std::min(horizon, next);
        }
    }
    return horizon;
}

void World::Stall(TimeNs ns) {
    if (inEvent_) EventContextFault("a busy wait");
    Context* self = self_;
    if (self == nullptr || cur_.processor == nullptr || self->unwinding) return;
    // Only the steps this frame takes count toward `ns`: time taken by pre-emption (interrupts,
    // DPCs, other threads on this processor) runs the wait longer by as much.
    TimeNs left = ns;
    while (left > 0) {
        Processor& p = *cur_.processor;  // the thread may have moved to another processor
        const TimeNs horizon = StallHorizon(p);
        const TimeNs step = std::min(left, horizon > p.time ? horizon - p.time : cost::kStallMinStep);
        p.time += step;
        left -= step;
        p.stallEnd = left > 0 ? p.time + left : 0;
        Reschedule();
    }
    if (cur_.processor != nullptr) cur_.processor->stallEnd = 0;
}

void World::EventContextFault(const char* what) {
    Machine* m = cur_.machine;
    std::string text = std::string(what) + " in a timed event";
    if (m == nullptr || !m->IsRunning()) {
        std::fprintf(stderr, "simulator: %s (no machine to stop)\n", text.c_str());
        std::abort();
    }
    m->Note(text + ": driver code ran outside any processor");
    m->BugCheck(kEventContextBugCheck, 0, 0, 0, 0);
}

// An interrupt or a DPC queued on processor `p`. Queued by the code running on `p` itself, it
// leaves the scheduler's last choice standing: Charge's own look at the running processor's
// interrupts and DPCs sees it at the next platform call, as a new choice would.
void World::WorkChanges(const Processor& p) {
    if (inEvent_ || cur_.processor != &p) ++epoch_;
}

void World::RequestInterrupt(Processor& p, KIRQL level, std::function<void()> service, bool nmi) {
    CheckStack();
    if (p.stopped) return;
    if (inEvent_ && !nmi && p.number == 0 && p.machine->entryGuard) p.machine->entryGuard("a world event interrupts processor 0");
    WorkChanges(p);
    WorkArrives(p, Now());
    p.interrupts.push_back(PendingInterrupt{level, nextSeq_++, std::move(service), nmi});
}

void World::TakeFromThreads(Processor& p) {
    p.noThreads = true;
    ++epoch_;
    Context* old = p.current;
    if (old == nullptr || old->kind() != ContextKind::Thread || old->state != ThreadState::Running || p.nesting != 0) return;
    // As a pre-emption: the thread waits at the front of its priority for another processor.
    old->savedIrql = p.irql;
    old->state = ThreadState::Ready;
    old->lastTime = p.time;
    old->readyAt = p.time;
    p.machine->readyQueue().PushFront(old->priority, old);
    p.current = p.idle;
    p.irql = PASSIVE_LEVEL;
    p.stallEnd = 0;
    MarkDispatch(*p.machine);
}

Processor& World::ChooseProcessor(Machine& m, KAFFINITY affinity) {
    Processor* options[64];
    std::size_t count = 0;
    for (auto& p : m.processors()) {
        if (p->number < 64 && (affinity & (KAFFINITY{1} << p->number)) != 0 && !p->stopped) options[count++] = p.get();
    }
    if (count == 0) {
        for (auto& p : m.processors()) {
            if (!p->stopped && count < 64) options[count++] = p.get();
        }
    }
    if (count == 0) return m.processor(0);
    return *options[count == 1 ? 0 : rng_.Below(count)];
}

void World::QueueDpc(Processor& p, void* key, std::function<void()> run, bool front) {
    CheckStack();
    if (p.stopped) return;
    if (inEvent_ && p.number == 0 && p.machine->entryGuard) p.machine->entryGuard("a world event queues a DPC on processor 0");
    WorkChanges(p);
    WorkArrives(p, Now());
    if (front) {
        p.dpcs.push_front(QueuedDpc{key, std::move(run)});
    } else {
        p.dpcs.push_back(QueuedDpc{key, std::move(run)});
    }
}

bool World::RemoveDpc(Processor& p, void* key) {
    for (auto it = p.dpcs.begin(); it != p.dpcs.end(); ++it) {
        if (it->key == key) {
            p.dpcs.erase(it);
            return true;
        }
    }
    return false;
}

void World::KillMachineContexts(Machine& m) {
    stopsPending_ = true;
    ++epoch_;
    for (auto& p : m.processors()) {
        p->stopped = true;
        p->interrupts.clear();
        p->dpcs.clear();
    }
    m.readyQueue().Clear();
    // Every context of the machine is queued to unwind, the running one too: when the stop comes
    // from a timed event run on one of the machine's own stacks, that context may switch to
    // another before it sees the stop, and must be resumed later to unwind. A context that has already
    // ended when its turn comes is skipped.
    auto kill = [&](Context* c) {
        if (c == nullptr || c->state == ThreadState::Terminated || c->killed) return;
        c->killed = true;
        unwindQueue_.push_back(c);
    };
    for (auto& p : m.processors()) kill(p->idle);
    for (Context* c : m.threads()) kill(c);
}

void World::RegistryBehind(Machine& machine) {
    if (registriesBehind_.empty()) registriesBehindSince_ = Now();
    registriesBehind_.push_back(&machine);
}

void World::FlushRegistries() {
    // A registry's writes never call back into the world: the list stays as it is meanwhile.
    std::vector<Machine*> behind;
    behind.swap(registriesBehind_);
    for (Machine* m : behind) m->FlushRegistry();
}

void World::FireEventsAt(TimeNs t) {
    if (t >= markAt_) {
        markAt_ = kNever;
        if (mark_) mark_();
    }
    if (t != lastEventInstant_) {
        lastEventInstant_ = t;
        eventsAtInstant_ = 0;
        if (!registriesBehind_.empty() && t >= registriesBehindSince_ + kRegistryWriteBehind) FlushRegistries();
    }
    now_ = t;
    for (;;) {
        if (NextEventAt() != t) return;
        if (++eventsAtInstant_ > kNoProgressLimit) {
            NoProgress(nullptr, "timed events kept firing");
            return;
        }
        TimedEvent ev;  // out of its queue while it runs
        std::uint64_t seq = 0;
        TakeEventAt(t, ev, seq);
        if (ev.machine != nullptr && (ev.machine->bootId() != ev.bootId || !ev.machine->IsRunning())) continue;
        trace_.Mix(t);
        trace_.Mix(seq);
        const Exec saved = cur_;
        cur_ = Exec{ev.machine, nullptr, nullptr};
        inEvent_ = true;
        try {
            ev.fn();
        } catch (const MachineStopped&) {
        }
        inEvent_ = false;
        cur_ = saved;
    }
}

void World::FinishStoppedMachines() {
    if (!stopsPending_) return;
    bool stopping = false;
    for (auto& m : machines_) {
        if (m->state() == MachineState::Stopping && m->liveContexts == 0) m->FinishStop();
        if (m->state() == MachineState::Stopping) stopping = true;
    }
    stopsPending_ = stopping;
}

void World::NoProgress(Processor* p, const std::string& what) {
    if (stuck_) return;
    stuck_ = true;
    fastSelf_ = nullptr;
    char at[48];
    std::snprintf(at, sizeof at, "%llu.%09llu s", static_cast<unsigned long long>(now_ / kNsPerSec),
                  static_cast<unsigned long long>(now_ % kNsPerSec));
    const Exec saved = cur_;
    if (p != nullptr) cur_ = Exec{p->machine, p, nullptr};
    std::string text = "no progress: " + what;
    if (p != nullptr) {
        const Context* c = p->current;
        text += " on processor " + std::to_string(p->number) + ", context " +
                (c == nullptr ? std::string("none") : c->name);
    }
    text += ", " + std::to_string(kNoProgressLimit) + " times at " + at + " without virtual time moving; run ended";
    Note(p != nullptr ? p->machine : nullptr, text);
    cur_ = saved;
}

// The busy processors: the earliest time and how many share it; for the caller's own processor
// (`mine`, when it has work), the earliest of its machine's others (and how many share that) and
// of the other machines'.
void World::LookAtProcessors(BusyLook& look) {
    look = BusyLook{};
    Context* self = self_;
    if (self != nullptr && self->kind() != ContextKind::Host && self->processor != nullptr &&
        self->processor->current == self && HasWork(*self->processor)) {
        look.mine = self->processor;
    }
    if (liveStale_) {
        live_.clear();
        for (auto& m : machines_) {
            if (!m->IsRunning()) continue;
            for (auto& pp : m->processors()) live_.push_back(pp.get());
        }
        liveStale_ = false;
    }
    busy_.clear();
    ++passes_;
    Processor* const mine = look.mine;
    for (Processor* pp : live_) {
        Processor& p = *pp;
        if (!HasWork(p)) continue;
        busy_.push_back(pp);
        if (p.time < look.minTime) {
            look.minTime = p.time;
            look.atMin = 1;
            look.firstAtMin = &p;
        } else if (p.time == look.minTime) {
            ++look.atMin;
        }
        if (mine == nullptr || &p == mine) continue;
        if (p.machine == mine->machine) {
            if (p.time < look.sameMin) {
                look.sameMin = p.time;
                look.atSameMin = 1;
            } else if (p.time == look.sameMin) {
                ++look.atSameMin;
            }
        } else if (p.time < look.otherMin) {
            look.otherMin = p.time;
        }
    }
}

// The next context to run: one queued to unwind; else the runner of the busy processor furthest
// behind, once every timed event up to its time has fired; else the host, when nothing is left
// before the run's limit. The caller's own processor goes on instead while it is the furthest
// behind of its machine and no more than the machine lookahead ahead of every other machine: the
// processors of one machine interleave at every platform call, machines in slices shorter than
// any link's latency, so that no message reaches a machine in its past.
Context* World::SelectNext() {
    BusyLook look;
    bool looked = false;  // the look at the processors still holds
    for (;;) {
        if (!looked) {
            while (!unwindQueue_.empty()) {
                Context* c = unwindQueue_.front();
                unwindQueue_.erase(unwindQueue_.begin());
                if (c->state != ThreadState::Terminated) return c;
            }
            FinishStoppedMachines();
            if (shuttingDown_ || stuck_) return host_;
            if (dispatchPending_) {
                dispatchPending_ = false;
                for (auto& m : machines_) {
                    if (m->readyQueue().DispatchDue()) DispatchMachine(*m);
                }
            }
            LookAtProcessors(look);
        }
        looked = false;
        const TimeNs eventAt = NextEventAt();
        const bool eventDue = eventAt <= limit_;
        if (eventDue && (look.atMin == 0 || eventAt <= look.minTime)) {
            const std::uint64_t epoch = epoch_;
            FireEventsAt(eventAt);
            // Events that gave no processor anything to do (the epoch stands: no interrupt, DPC,
            // thread made ready or machine stopped) and left nothing for the top of the pass leave
            // the look at the processors as it was.
            looked = epoch_ == epoch && unwindQueue_.empty() && !stopsPending_ && !dispatchPending_ && !stuck_ &&
                     !shuttingDown_;
            continue;
        }
        Processor* const mine = look.mine;
        const TimeNs minTime = look.minTime;
        const std::uint64_t atMin = look.atMin;
        Processor* const firstAtMin = look.firstAtMin;
        TimeNs sameMin = look.sameMin;
        const std::uint64_t atSameMin = look.atSameMin;
        TimeNs otherMin = look.otherMin;
        if (atMin == 0 || minTime > limit_) return host_;
        Processor* pick = nullptr;
        if (mine != nullptr && mine->time <= limit_ && !(eventDue && eventAt <= mine->time) &&
            mine->time <= minTime + cost::kMachineLookahead &&
            (mine->time < sameMin || (mine->time == sameMin && rng_.Below(atSameMin + 1) == 0))) {
            pick = mine;
        } else if (atMin == 1) {
            pick = firstAtMin;
        } else {
            std::uint64_t chosen = rng_.Below(atMin);
            for (Processor* pp : busy_) {
                if (pp->time != minTime) continue;
                if (chosen-- == 0) {
                    pick = pp;
                    break;
                }
            }
        }
        if (pick != mine) {
            // The bounds below are the picked processor's.
            sameMin = otherMin = kNever;
            for (Processor* pp : busy_) {
                if (pp == pick) continue;
                TimeNs& bound = pp->machine == pick->machine ? sameMin : otherMin;
                bound = std::min(bound, pp->time);
            }
        }
        // Until any of these bounds, or until something changes in the world, the same choice
        // would be made at each of the picked context's platform calls: they go on without asking.
        TimeNs until = std::min(limit_ == kNever ? kNever : limit_ + 1, eventAt);
        until = std::min(until, sameMin);
        if (otherMin != kNever) until = std::min(until, otherMin + cost::kMachineLookahead + 1);
        fastSelf_ = pick->current;
        fastUntil_ = until;
        fastEpoch_ = epoch_;
        if (pick->time == pick->lastPickTime) {
            if (++pick->samePicks >= kNoProgressLimit) {
                NoProgress(pick, "a context was scheduled");
                return host_;
            }
        } else {
            pick->lastPickTime = pick->time;
            pick->samePicks = 0;
        }
        return pick->current;
    }
}

}  // namespace sim
