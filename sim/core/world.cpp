#include "sim/core/world.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sim/core/machine.h"

namespace sim {

namespace {
// Which world and which of its contexts this OS thread is. Set once per OS thread (the host sets
// it for the length of a run); never shared between OS threads.
thread_local World* tlsWorld = nullptr;
thread_local Context* tlsSelf = nullptr;

[[noreturn]] void Fatal(const char* what) {
    std::fprintf(stderr, "simulator: %s\n", what);
    std::abort();
}
}  // namespace

void Context::Resume() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        go_ = true;
    }
    cv_.notify_one();
}

void Context::Park() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return go_; });
    go_ = false;
}

World::World(std::uint64_t seed) : rng_(seed) {
    trace_.Mix(seed);
    auto host = std::make_unique<Context>(*this, nullptr, ContextKind::Host, nextContextId_++);
    host_ = host.get();
    contexts_.push_back(std::move(host));
    batonHolder_ = host_;
}

World::~World() {
    World* savedWorld = tlsWorld;
    Context* savedSelf = tlsSelf;
    tlsWorld = this;
    tlsSelf = host_;
    batonHolder_ = host_;
    shuttingDown_ = true;
    for (auto& m : machines_) {
        if (m->state() != MachineState::Off) KillMachineContexts(*m);
    }
    // Every context unwinds and ends; the baton comes back to the host each time nothing is left.
    for (;;) {
        bool live = false;
        for (auto& c : contexts_) {
            if (c->kind() != ContextKind::Host && c->os.joinable() && c->state != ThreadState::Terminated) live = true;
        }
        if (!live && unwindQueue_.empty()) break;
        for (auto& c : contexts_) {
            if (c->kind() == ContextKind::Host || c->state == ThreadState::Terminated) continue;
            c->killed = true;
            if (std::find(unwindQueue_.begin(), unwindQueue_.end(), c.get()) == unwindQueue_.end()) {
                unwindQueue_.push_back(c.get());
            }
        }
        if (unwindQueue_.empty()) break;
        hostWanted_ = false;
        Reschedule();
    }
    for (auto& c : contexts_) {
        if (c->os.joinable()) c->os.join();
    }
    machines_.clear();
    tlsWorld = savedWorld;
    tlsSelf = savedSelf;
}

World* World::Current() { return tlsWorld; }

Context* World::Self() const { return tlsSelf; }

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

EventHandle World::Schedule(TimeNs at, Machine* machine, std::function<void()> fn) {
    if (at < now_) at = now_;
    EventHandle h{at, nextSeq_++};
    events_.emplace(std::make_pair(at, h.seq), TimedEvent{machine, machine ? machine->bootId() : 0, std::move(fn)});
    return h;
}

bool World::Cancel(EventHandle& handle) {
    if (!handle.Valid()) return false;
    bool erased = events_.erase(std::make_pair(handle.at, handle.seq)) != 0;
    handle = EventHandle{};
    return erased;
}

void World::Note(Machine* machine, const std::string& text) {
    TimelineEntry entry{now_, machine ? machine->name() : std::string("world"), text};
    trace_.Mix(now_);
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
    // The calling OS thread is the host for the length of the run.
    World* savedWorld = tlsWorld;
    Context* savedSelf = tlsSelf;
    tlsWorld = this;
    tlsSelf = host_;
    batonHolder_ = host_;
    SetExecFor(host_);
    limit_ = limit;
    hostWanted_ = false;
    Reschedule();
    hostWanted_ = false;
    tlsWorld = savedWorld;
    tlsSelf = savedSelf;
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
    ctx->os = std::thread(&World::ThreadMain, this, ctx);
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
    ctx->os = std::thread(&World::IdleMain, this, ctx);
    return *ctx;
}

void World::ThreadMain(Context* c) {
    tlsWorld = this;
    tlsSelf = c;
    c->Park();
    batonHolder_ = c;
    if (!c->killed) {
        SetExecFor(c);
        c->started = true;
        try {
            c->body();
        } catch (const MachineStopped&) {
        } catch (const ThreadExit&) {
        }
    }
    c->unwinding = true;
    c->state = ThreadState::Terminated;
    Machine* m = c->machine();
    --m->liveContexts;
    if (!c->killed) {
        Processor* p = c->processor;
        if (p->current == c) {
            p->current = p->idle;
            p->irql = PASSIVE_LEVEL;
        }
        if (threadExitHook_) threadExitHook_(*c);
    }
    c->body = nullptr;
    FinalHandOff(c);
}

void World::IdleMain(Context* c) {
    tlsWorld = this;
    tlsSelf = c;
    c->Park();
    batonHolder_ = c;
    SetExecFor(c);
    try {
        if (!c->killed) {
            for (;;) Reschedule();
        }
    } catch (const MachineStopped&) {
    }
    c->unwinding = true;
    c->state = ThreadState::Terminated;
    --c->machine()->liveContexts;
    FinalHandOff(c);
}

void World::HandOff(Context* self, Context* next) {
    if (next == self) return;
    trace_.Mix(0x4A4E00000000ull | next->id());
    ++switches_;
    batonHolder_ = next;
    next->Resume();
    self->Park();
    batonHolder_ = self;
    SetExecFor(self);
}

void World::FinalHandOff(Context* self) {
    Context* next = PickNext(self);
    if (next == self) Fatal("a finished context was picked to run");
    trace_.Mix(0x4A4E00000000ull | next->id());
    batonHolder_ = next;
    next->Resume();
}

void World::SetExecFor(Context* self) {
    switch (self->kind()) {
    case ContextKind::Host:
        if (self->hostedFrames.empty()) {
            cur_ = Exec{};
        } else {
            Processor* p = self->hostedFrames.back();
            cur_ = Exec{p->machine, p, p->current};
        }
        break;
    case ContextKind::Idle:
    case ContextKind::Thread: {
        Processor* p = self->processor;
        cur_ = Exec{self->machine(), p, self->kind() == ContextKind::Thread ? self : p->current};
        break;
    }
    }
}

bool World::TopKilled(Context* self) const {
    if (self->kind() == ContextKind::Host) {
        return !self->hostedFrames.empty() && self->hostedFrames.back()->stopped;
    }
    return self->killed;
}

// ---- Scheduling ----

bool World::DeliverableInterrupt(const Processor& p) const {
    if (p.stopped) return false;
    for (const auto& i : p.interrupts) {
        if (i.level > p.irql) return true;
    }
    return false;
}

bool World::DeliverableDpc(const Processor& p) const {
    return !p.stopped && !p.dpcs.empty() && p.irql < DISPATCH_LEVEL && p.stallHost == nullptr;
}

void World::RunOnProcessor(Processor& p, KIRQL level, const std::function<void()>& fn) {
    const KIRQL old = p.irql;
    p.irql = level;
    ++p.nesting;
    try {
        fn();
    } catch (...) {
        --p.nesting;
        p.irql = old;
        throw;
    }
    --p.nesting;
    p.irql = old;
}

bool World::ServiceProcessor(Processor& p) {
    if (DeliverableInterrupt(p)) {
        auto best = p.interrupts.end();
        for (auto it = p.interrupts.begin(); it != p.interrupts.end(); ++it) {
            if (it->level > p.irql && (best == p.interrupts.end() || it->level > best->level)) best = it;
        }
        PendingInterrupt irq = std::move(*best);
        p.interrupts.erase(best);
        trace_.Mix(0x1A000000ull | (static_cast<std::uint64_t>(p.machine->index()) << 8) | p.number);
        RunOnProcessor(p, irq.level, irq.service);
        return true;
    }
    if (DeliverableDpc(p)) {
        QueuedDpc dpc = std::move(p.dpcs.front());
        p.dpcs.pop_front();
        ++p.dpcCount;
        trace_.Mix(0xD9C000000000ull | (static_cast<std::uint64_t>(p.machine->index()) << 32) | (p.dpcCount & 0xFFFFFFFF));
        RunOnProcessor(p, DISPATCH_LEVEL, dpc.run);
        return true;
    }
    return false;
}

bool World::ServiceOwnProcessor(Context* self) {
    Processor* p = nullptr;
    if (self->kind() == ContextKind::Host) {
        if (self->hostedFrames.empty()) return false;
        p = self->hostedFrames.back();
    } else {
        p = self->processor;
        if (p->current != self && !(self->kind() == ContextKind::Idle && p->current == self)) return false;
    }
    return ServiceProcessor(*p);
}

bool World::Preemptible(const Processor& p, Context* self) const {
    if (p.stopped || p.stallHost != nullptr || p.nesting > 0 || p.irql >= DISPATCH_LEVEL) return false;
    if (p.current == self) return true;
    return p.current != batonHolder_;
}

void World::SwitchThread(Processor& p, Context* next) {
    Context* old = p.current;
    if (old != nullptr && old->kind() == ContextKind::Thread && old->state == ThreadState::Running) {
        old->savedIrql = p.irql;
        old->state = ThreadState::Ready;
        p.machine->readyQueue()[old->priority].push_front(old);
    }
    p.current = next;
    next->state = ThreadState::Running;
    next->processor = &p;
    p.irql = next->savedIrql;
    trace_.Mix(0x5C000000000000ull | (static_cast<std::uint64_t>(p.machine->index()) << 40) |
               (static_cast<std::uint64_t>(p.number) << 32) | next->id());
}

void World::DispatchMachine(Machine& m, Context* self) {
    if (!m.IsRunning()) return;
    auto& ready = m.readyQueue();
    for (;;) {
        while (!ready.empty() && ready.begin()->second.empty()) ready.erase(ready.begin());
        if (ready.empty()) return;
        Context* best = ready.begin()->second.front();
        Processor* target = nullptr;
        for (auto& p : m.processors()) {
            if (Preemptible(*p, self) && p->current->kind() == ContextKind::Idle) {
                target = p.get();
                break;
            }
        }
        if (target == nullptr) {
            for (auto& p : m.processors()) {
                if (!Preemptible(*p, self) || p->current->kind() != ContextKind::Thread) continue;
                if (p->current->priority >= best->priority) continue;
                if (target == nullptr || p->current->priority < target->current->priority) target = p.get();
            }
        }
        if (target == nullptr) return;
        ready.begin()->second.pop_front();
        SwitchThread(*target, best);
    }
}

void World::MakeReady(Context& thread, bool front) {
    thread.state = ThreadState::Ready;
    auto& q = thread.machine()->readyQueue()[thread.priority];
    if (front) {
        q.push_front(&thread);
    } else {
        q.push_back(&thread);
    }
    trace_.Mix(0x2E000000000000ull | thread.id());
}

bool World::MayContinue(Context* self) {
    switch (self->kind()) {
    case ContextKind::Host: {
        if (self->hostedFrames.empty()) return hostWanted_;
        const Processor* p = self->hostedFrames.back();
        return !(p->stallHost == self && now_ < p->stallUntil);
    }
    case ContextKind::Idle: {
        const Processor* p = self->processor;
        return p->current == self && p->nesting > 0 && !p->stopped && !(p->stallHost == self && now_ < p->stallUntil);
    }
    case ContextKind::Thread: {
        const Processor* p = self->processor;
        return p->current == self && self->state == ThreadState::Running && !p->stopped &&
               !(p->stallHost == self && now_ < p->stallUntil);
    }
    }
    return false;
}

void World::Reschedule() {
    Context* self = tlsSelf;
    if (self == nullptr || inEvent_ || self->unwinding) return;
    for (;;) {
        if (TopKilled(self)) {
            if (self->kind() != ContextKind::Host) self->unwinding = true;
            throw MachineStopped{};
        }
        if (ServiceOwnProcessor(self)) continue;
        if (self->kind() != ContextKind::Host) DispatchMachine(*self->machine(), self);
        if (MayContinue(self)) return;
        Context* next = PickNext(self);
        if (next == self) continue;
        HandOff(self, next);
    }
}

void World::Block() {
    Context* self = tlsSelf;
    if (self == nullptr || self->kind() != ContextKind::Thread) Fatal("only a system thread can block");
    if (inEvent_) Fatal("a timed event tried to block");
    Processor* p = self->processor;
    self->savedIrql = p->irql;
    if (p->current == self) {
        p->current = p->idle;
        p->irql = PASSIVE_LEVEL;
    }
    Reschedule();
}

void World::Stall(TimeNs ns) {
    Context* self = tlsSelf;
    Processor* p = cur_.processor;
    if (self == nullptr || p == nullptr || inEvent_ || self->unwinding) return;
    const TimeNs savedUntil = p->stallUntil;
    Context* const savedHost = p->stallHost;
    p->stallUntil = now_ + ns;
    p->stallHost = self;
    EventHandle wake = Schedule(p->stallUntil, nullptr, [] {});
    try {
        while (now_ < p->stallUntil) Reschedule();
    } catch (...) {
        p->stallUntil = savedUntil;
        p->stallHost = savedUntil != 0 ? savedHost : nullptr;
        throw;
    }
    Cancel(wake);
    p->stallUntil = savedUntil;
    p->stallHost = savedUntil != 0 ? savedHost : nullptr;
}

void World::RequestInterrupt(Processor& p, KIRQL level, std::function<void()> service) {
    if (p.stopped) return;
    p.interrupts.push_back(PendingInterrupt{level, nextSeq_++, std::move(service)});
}

void World::QueueDpc(Processor& p, void* key, std::function<void()> run, bool front) {
    if (p.stopped) return;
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
    for (auto& p : m.processors()) {
        p->stopped = true;
        p->interrupts.clear();
        p->dpcs.clear();
    }
    m.readyQueue().clear();
    // Every context of the machine is queued to unwind, the baton holder too: when the stop comes
    // from a timed event run on one of the machine's own stacks, that context may hand the baton
    // on before it sees the stop, and must be resumed later to unwind. A context that has already
    // ended when its turn comes is skipped.
    auto kill = [&](Context* c) {
        if (c == nullptr || c->state == ThreadState::Terminated || c->killed) return;
        c->killed = true;
        unwindQueue_.push_back(c);
    };
    for (auto& p : m.processors()) kill(p->idle);
    for (Context* c : m.threads()) kill(c);
    if (host_ != batonHolder_ && !host_->hostedFrames.empty() && host_->hostedFrames.back()->machine == &m) {
        unwindQueue_.push_back(host_);
    }
}

void World::FireEventsAt(TimeNs t) {
    for (;;) {
        auto it = events_.begin();
        if (it == events_.end() || it->first.first != t) return;
        TimedEvent ev = std::move(it->second);
        const std::uint64_t seq = it->first.second;
        events_.erase(it);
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
    for (auto& m : machines_) {
        if (m->state() == MachineState::Stopping && m->liveContexts == 0) m->FinishStop();
    }
}

Context* World::PickNext(Context* self) {
    std::vector<Context*> candidates;
    for (;;) {
        if (!unwindQueue_.empty()) {
            Context* c = unwindQueue_.front();
            unwindQueue_.erase(unwindQueue_.begin());
            if (c->state == ThreadState::Terminated) continue;
            return c;
        }
        FinishStoppedMachines();
        for (auto& m : machines_) DispatchMachine(*m, self);

        candidates.clear();
        bool ranHosted = false;
        for (auto& m : machines_) {
            if (!m->IsRunning()) continue;
            for (auto& pp : m->processors()) {
                Processor& p = *pp;
                if (p.stopped) continue;
                if (p.stallHost != nullptr) {
                    if (now_ >= p.stallUntil || DeliverableInterrupt(p)) candidates.push_back(p.stallHost);
                    continue;
                }
                const bool work = DeliverableInterrupt(p) || DeliverableDpc(p);
                if (work && self == host_ && host_->hostedFrames.empty() && p.current != batonHolder_) {
                    // Nothing of the host's own is on its stack: run the processor's interrupt or
                    // DPC here and save a switch.
                    host_->hostedFrames.push_back(&p);
                    ++m->liveContexts;
                    SetExecFor(host_);
                    try {
                        ServiceProcessor(p);
                    } catch (const MachineStopped&) {
                    }
                    host_->hostedFrames.pop_back();
                    --m->liveContexts;
                    SetExecFor(host_);
                    ranHosted = true;
                    break;
                }
                if (work) {
                    candidates.push_back(p.current);
                } else if (p.current->kind() == ContextKind::Thread && p.current->state == ThreadState::Running &&
                           p.current != batonHolder_) {
                    candidates.push_back(p.current);
                } else if (p.current == self && MayContinue(self)) {
                    candidates.push_back(self);
                }
            }
            if (ranHosted) break;
        }
        if (ranHosted) continue;
        if (self->kind() == ContextKind::Host && MayContinue(self)) candidates.push_back(self);
        if (!candidates.empty()) {
            std::size_t pick = candidates.size() == 1 ? 0 : rng_.Below(candidates.size());
            return candidates[pick];
        }

        // Nothing can run now: move time to the next event.
        const bool hostFree = host_->hostedFrames.empty();
        auto next = events_.begin();
        if (hostFree && (shuttingDown_ || next == events_.end() || next->first.first > limit_)) {
            hostWanted_ = true;
            return host_;
        }
        if (next == events_.end()) {
            if (!hostFree) Fatal("a busy-waiting frame has no way to end");
            hostWanted_ = true;
            return host_;
        }
        now_ = next->first.first;
        FireEventsAt(now_);
    }
}

}  // namespace sim
