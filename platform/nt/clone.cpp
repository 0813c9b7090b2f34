// A CE's software as values: naming what CE drivers hand the kernel, snapshots and their install.
#include "platform/nt/clone.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/hal/pci.h"
#include "platform/nt/driver.h"
#include "platform/nt/kernel_state.h"

namespace platform::clone {

namespace {

// What the kernel keeps of a CE's clonable objects and threads: names only, plain values.
// The parts a CE's boot holds, by name.
struct CloneParts : sim::Attachment {
    std::map<std::string, Part> parts;
};

struct CloneState : sim::Attachment {
    std::vector<std::pair<ObjectKind, Ref>> objects;
    struct Thread {
        PKSTART_ROUTINE routine;
        Ref context;
    };
    std::map<std::uint64_t, Thread> threads;  // the CE drivers' system threads by context id
    bool known = false, clonable = false;
    std::size_t driversSeen = 0;
};

const char* CallName(Call call) {
    switch (call) {
        case kInitializeDpc: return "KeInitializeDpc";
        case kInsertQueueDpc: return "KeInsertQueueDpc";
        case kSetTimer: return "KeSetTimer";
        case kConnectInterrupt: return "IoConnectInterrupt";
        case kRegisterBugCheckCallback: return "KeRegisterBugCheckCallback";
        case kRegisterShutdownNotification: return "IoRegisterShutdownNotification";
        case kCreateSystemThread: return "PsCreateSystemThread";
    }
    return "a kernel call";
}

bool NameOn(sim::Machine& machine, const void* p, Ref* out) {
    *out = Ref{};
    if (p == nullptr) return true;
    const auto* b = static_cast<const std::uint8_t*>(p);
    if (const sim::PhysicalMemory* memory = machine.physicalMemory(); memory != nullptr && memory->Holds(p)) {
        *out = Ref{Ref::Guest, 0, sim::PhysicalMemory::kKernelMapBase + memory->PhysicalOf(p)};
        return true;
    }
    const auto drivers = machine.LoadedDrivers();
    for (std::size_t i = 0; i < drivers.size(); ++i) {
        platform::Driver* d = drivers[i].second;
        if (auto* ce = dynamic_cast<CeDriverBase*>(d)) {
            const std::span<std::uint8_t> state = ce->StateBytes();
            if (b >= state.data() && b < state.data() + state.size()) {
                *out = Ref{Ref::State, static_cast<ULONG>(i), static_cast<ULONG>(b - state.data())};
                return true;
            }
        } else if (d->IsFirmware()) {
            const std::span<const std::uint8_t> object = d->FirmwareObject();
            if (b >= object.data() && b < object.data() + object.size()) {
                *out = Ref{Ref::Firmware, static_cast<ULONG>(i), 0};
                return true;
            }
        }
    }
    return false;
}

std::uint64_t Mix(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h * 0xFF51AFD7ED558CCDull;
}

// A list head with no entries, linked as the machine links its lists.
void EmptyListHead(sim::Machine& machine, LIST_ENTRY* head) {
    const sim::PhysicalMemory* memory = machine.physicalMemory();
    LIST_ENTRY* link = head;
    if (memory != nullptr && memory->Holds(head)) {
        link = reinterpret_cast<LIST_ENTRY*>(static_cast<ULONG_PTR>(sim::PhysicalMemory::kKernelMapBase + memory->PhysicalOf(head)));
    }
    head->Flink = head->Blink = link;
}

}  // namespace

bool Clonable(sim::Machine& machine) {
    if (machine.physicalMemory() == nullptr) return false;
    // Asked at every registration: the answer is kept until the loaded drivers change.
    CloneState& s = machine.Attach<CloneState>();
    if (s.driversSeen != machine.LoadedDriverCount() || !s.known) {
        s.clonable = false;
        for (std::size_t i = 0; i < machine.LoadedDriverCount(); ++i) {
            s.clonable |= dynamic_cast<CeDriverBase*>(machine.LoadedDriver(i)) != nullptr;
        }
        s.driversSeen = machine.LoadedDriverCount();
        s.known = true;
    }
    return s.clonable;
}

bool Name(const void* p, Ref* out) {
    sim::Machine* machine = sim::CurrentMachine();
    if (machine == nullptr) return false;
    return NameOn(*machine, p, out);
}

void* Resolve(sim::Machine& machine, const Ref& ref) {
    switch (ref.kind) {
        case Ref::Guest: {
            sim::PhysicalMemory* memory = machine.physicalMemory();
            if (memory == nullptr || ref.offset < sim::PhysicalMemory::kKernelMapBase) return nullptr;
            return memory->RamBytes(ref.offset - sim::PhysicalMemory::kKernelMapBase, 1);
        }
        case Ref::State: {
            const auto drivers = machine.LoadedDrivers();
            if (ref.driver >= drivers.size()) return nullptr;
            auto* ce = dynamic_cast<CeDriverBase*>(drivers[ref.driver].second);
            if (ce == nullptr || ref.offset >= ce->StateBytes().size()) return nullptr;
            return ce->StateBytes().data() + ref.offset;
        }
        default: return nullptr;
    }
}

void Check(Call call, const void* p) {
    sim::Machine* machine = sim::CurrentMachine();
    if (machine == nullptr || machine->physicalMemory() == nullptr || !Clonable(*machine)) return;
    Ref ref;
    if (NameOn(*machine, p, &ref)) return;
    machine->Note(std::string("unclonable registration: ") + CallName(call) +
                  " was handed an object or context outside the CE drivers' State and the CE's memory");
    KeBugCheckEx(UNCLONABLE_REGISTRATION, call, reinterpret_cast<ULONG_PTR>(p), 0, 0);
}

void NoteObject(ObjectKind kind, const void* object) {
    sim::Machine* machine = sim::CurrentMachine();
    if (machine == nullptr || machine->physicalMemory() == nullptr || !Clonable(*machine)) return;
    Ref ref;
    if (!NameOn(*machine, object, &ref) || (ref.kind != Ref::State && ref.kind != Ref::Guest)) return;
    auto& objects = machine->Attach<CloneState>().objects;
    for (const auto& [k, r] : objects) {
        if (r == ref) return;
    }
    objects.emplace_back(kind, ref);
}

void NoteThread(std::uint64_t contextId, PKSTART_ROUTINE startRoutine, const void* startContext) {
    sim::Machine* machine = sim::CurrentMachine();
    if (machine == nullptr || machine->physicalMemory() == nullptr || !Clonable(*machine)) return;
    Ref ref;
    if (NameOn(*machine, startContext, &ref) && ref.kind != Ref::Firmware) {
        machine->Attach<CloneState>().threads[contextId] = CloneState::Thread{startRoutine, ref};
    }
}

void AddPart(sim::Machine& machine, const std::string& name, Part part) {
    machine.Attach<CloneParts>().parts[name] = std::move(part);
}

void RemovePart(sim::Machine& machine, const std::string& name) {
    if (auto* parts = machine.FindAttachment<CloneParts>()) parts->parts.erase(name);
}

std::uint64_t StateHash(sim::Machine& machine) {
    // The States' plain values; of the kernel objects in them only what two CEs share (a timer's
    // due time and period, an event's signal state), not their ties to their own machine.
    const CloneState* clone = machine.FindAttachment<CloneState>();
    std::uint64_t h = 0;
    const auto drivers = machine.LoadedDrivers();
    for (std::size_t i = 0; i < drivers.size(); ++i) {
        auto* ce = dynamic_cast<CeDriverBase*>(drivers[i].second);
        if (ce == nullptr) continue;
        const std::span<std::uint8_t> bytes = ce->StateBytes();
        std::vector<bool> object(bytes.size(), false);
        if (clone != nullptr) {
            for (const auto& [kind, ref] : clone->objects) {
                if (ref.kind != Ref::State || ref.driver != i) continue;
                const std::size_t size = kind == kDpc ? sizeof(KDPC) : kind == kTimer ? sizeof(KTIMER) : sizeof(KEVENT);
                for (std::size_t b = ref.offset; b < ref.offset + size && b < bytes.size(); ++b) object[b] = true;
            }
        }
        for (std::size_t b = 0; b < bytes.size(); ++b) {
            if (!object[b]) h = Mix(h, bytes[b]);
        }
    }
    if (clone != nullptr) {
        for (const auto& [kind, ref] : clone->objects) {
            h = Mix(Mix(Mix(h, kind), ref.kind), (std::uint64_t{ref.driver} << 32) | ref.offset);
            void* p = Resolve(machine, ref);
            if (p == nullptr) continue;
            if (kind == kTimer) {
                const auto* t = static_cast<const KTIMER*>(p);
                h = Mix(Mix(h, t->EventSeq != 0 ? t->EventAt : 0), static_cast<ULONG>(t->Period));
            } else if (kind == kEvent) {
                h = Mix(h, static_cast<ULONG>(static_cast<const KEVENT*>(p)->Header.SignalState));
            }
        }
    }
    if (const auto* parts = machine.FindAttachment<CloneParts>()) {
        for (const auto& [name, part] : parts->parts) {
            for (char ch : name) h = Mix(h, static_cast<unsigned char>(ch));
            h = Mix(h, part.hash());
        }
    }
    return h;
}

std::string Take(sim::Machine& machine, Snapshot* out) {
    if (!machine.IsRunning() || !Clonable(machine)) return "not a running CE with CE drivers";
    const CloneState* clone = machine.FindAttachment<CloneState>();
    // Every CE system thread waits in its one wait; nothing waits in a work queue.
    Snapshot s;
    for (const sim::Context* c : machine.threads()) {
        if (clone == nullptr || clone->threads.count(c->id()) == 0 || c->state == sim::ThreadState::Terminated) continue;
        if (c->state != sim::ThreadState::Waiting) return "a CE system thread runs outside its wait";
        const CloneState::Thread& t = clone->threads.at(c->id());
        s.threads.push_back(Snapshot::Thread{t.routine, t.context});
    }
    if (const auto* kernel = machine.FindAttachment<platform::kernel::KernelState>()) {
        for (const auto& q : kernel->workQueues) {
            if (!q.items.empty()) return "a work item waits";
        }
    }
    if (clone != nullptr) {
        for (const auto& [kind, ref] : clone->objects) {
            void* p = Resolve(machine, ref);
            if (p == nullptr) continue;
            Snapshot::Object o;
            o.kind = kind;
            o.ref = ref;
            if (kind == kDpc) {
                const auto* d = static_cast<KDPC*>(p);
                if (d->Processor != nullptr) return "a DPC of a CE driver is queued";
                if (!NameOn(machine, d->DeferredContext, &o.context)) return "a DPC's context cannot be named";
            }
            if (kind == kTimer) {
                auto* t = static_cast<KTIMER*>(p);
                o.armed = t->EventSeq != 0;
                o.dueNs = t->EventAt;
                o.periodMs = t->Period;
                if (!NameOn(machine, t->Dpc, &o.dpc)) return "a timer's DPC cannot be named";
            }
            s.objects.push_back(o);
        }
    }
    sim::PhysicalMemory& memory = *machine.physicalMemory();
    s.memoryBytes = memory.Size();
    s.pages = memory.NonZeroPages();
    s.pageBytes.reserve(s.pages.size() * sim::PhysicalMemory::kPageBytes);
    for (ULONG page : s.pages) {
        const std::uint8_t* bytes = memory.RamBytes(ULONGLONG{page} * sim::PhysicalMemory::kPageBytes, sim::PhysicalMemory::kPageBytes);
        s.pageBytes.insert(s.pageBytes.end(), bytes, bytes + sim::PhysicalMemory::kPageBytes);
    }
    s.pool = machine.pool().ExportGuest();
    s.contiguous = platform::pci::GuestRuns(machine);
    for (const auto& [name, d] : machine.LoadedDrivers()) {
        if (auto* ce = dynamic_cast<CeDriverBase*>(d)) {
            const auto bytes = ce->StateBytes();
            s.states.push_back({name, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
        }
    }
    if (const auto* parts = machine.FindAttachment<CloneParts>()) {
        for (const auto& [name, part] : parts->parts) s.parts.emplace_back(name, part.save());
    }
    s.memoryHash = memory.Hash();
    s.stateHash = StateHash(machine);
    *out = std::move(s);
    return {};
}

std::string Install(sim::Machine& machine, const Snapshot& s) {
    sim::PhysicalMemory* memory = machine.physicalMemory();
    if (!machine.IsRunning() || memory == nullptr) return "not a running CE";
    if (memory->Size() != s.memoryBytes) return "the CE's memory size differs from the snapshot's";
    if (s.pageBytes.size() != s.pages.size() * sim::PhysicalMemory::kPageBytes) return "the snapshot is damaged";
    for (ULONG page : s.pages) {
        if (!memory->IsRam(ULONGLONG{page} * sim::PhysicalMemory::kPageBytes, sim::PhysicalMemory::kPageBytes)) return "the snapshot is damaged";
    }
    if (!machine.pool().HasGuestRegion() || !machine.pool().ExportGuest().live.empty()) return "the CE's pool is in use";
    std::vector<CeDriverBase*> drivers;
    for (const auto& [name, d] : machine.LoadedDrivers()) {
        if (auto* ce = dynamic_cast<CeDriverBase*>(d)) {
            if (drivers.size() >= s.states.size() || s.states[drivers.size()].name != name ||
                s.states[drivers.size()].bytes.size() != ce->StateBytes().size()) {
                return "the CE's drivers differ from the snapshot's";
            }
            drivers.push_back(ce);
        }
    }
    if (drivers.size() != s.states.size()) return "the CE's drivers differ from the snapshot's";
    for (const auto& o : s.objects) {
        if (o.ref.kind == Ref::State && Resolve(machine, o.ref) == nullptr) return "an object of the snapshot has no place here";
    }
    {
        const auto* parts = machine.FindAttachment<CloneParts>();
        const std::size_t count = parts != nullptr ? parts->parts.size() : 0;
        if (count != s.parts.size()) return "the CE's processors differ from the snapshot's";
        for (const auto& [name, bytes] : s.parts) {
            const auto it = parts->parts.find(name);
            if (it == parts->parts.end() || it->second.save().size() != bytes.size()) {
                return "the CE's processors differ from the snapshot's";
            }
        }
    }
    // From here on nothing refuses.
    memory->Clear(0, memory->Size());
    for (std::size_t i = 0; i < s.pages.size(); ++i) {
        std::memcpy(memory->RamBytes(ULONGLONG{s.pages[i]} * sim::PhysicalMemory::kPageBytes, sim::PhysicalMemory::kPageBytes),
                    s.pageBytes.data() + i * sim::PhysicalMemory::kPageBytes, sim::PhysicalMemory::kPageBytes);
    }
    machine.pool().ImportGuest(s.pool);
    platform::pci::SetGuestRuns(machine, s.contiguous);
    for (std::size_t i = 0; i < drivers.size(); ++i) {
        std::memcpy(drivers[i]->StateBytes().data(), s.states[i].bytes.data(), s.states[i].bytes.size());
    }
    // The kernel objects take this machine as theirs; armed timers are armed here for their due time.
    CloneState& clone = machine.Attach<CloneState>();
    clone.objects.clear();
    for (const auto& o : s.objects) {
        void* p = Resolve(machine, o.ref);
        if (p == nullptr) continue;
        clone.objects.emplace_back(o.kind, o.ref);
        switch (o.kind) {
            case kDpc: {
                auto* d = static_cast<KDPC*>(p);
                d->Machine = &machine;
                d->Processor = nullptr;
                d->DeferredContext = o.context.kind == Ref::Null ? nullptr : Resolve(machine, o.context);
                break;
            }
            case kTimer: {
                auto* t = static_cast<KTIMER*>(p);
                t->Machine = &machine;
                t->EventAt = 0;
                t->EventSeq = 0;
                t->SetOn = nullptr;
                t->Dpc = static_cast<KDPC*>(Resolve(machine, o.dpc));
                EmptyListHead(machine, &t->Header.WaitListHead);
                break;
            }
            case kEvent: EmptyListHead(machine, &static_cast<KEVENT*>(p)->Header.WaitListHead); break;
        }
    }
    for (const auto& o : s.objects) {
        if (o.kind == kTimer && o.armed) platform::kernel::ArmTimerAt(static_cast<KTIMER*>(Resolve(machine, o.ref)), o.dueNs);
    }
    if (auto* parts = machine.FindAttachment<CloneParts>()) {
        for (const auto& [name, bytes] : s.parts) parts->parts.at(name).install(bytes);
    }
    clone.threads.clear();
    for (const auto& t : s.threads) {
        void* context = t.context.kind == Ref::Null ? nullptr : Resolve(machine, t.context);
        sim::Context& c = platform::kernel::StartSystemThread(machine, t.routine, context);
        clone.threads[c.id()] = CloneState::Thread{t.routine, t.context};
    }
    return {};
}

}  // namespace platform::clone
