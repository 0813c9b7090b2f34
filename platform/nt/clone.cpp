// A CE's software as values: naming what CE drivers hand the kernel, snapshots and their install.
#include "platform/nt/clone.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <span>
#include <string>

#include "platform/hal/pci.h"
#include "platform/hal/vlxhal_state.h"
#include "platform/nt/ce_kernel_hooks.h"
#include "platform/nt/driver.h"
#include "platform/nt/kernel_state.h"

namespace platform::clone {

namespace {

// What the kernel keeps of a CE's clonable objects and threads: names only, plain values.
// The parts a CE's boot holds, by name.
struct CloneParts : sim::Attachment {
    // Kept sorted by name, so StateHash mixes the parts and TakeWith saves them in the same order
    // on two machines whatever order they were added in.
    std::map<std::string, Part> parts;
};

struct CloneState : sim::Attachment {
    // In order of first registration, one entry per name. The order counts: StateHash mixes the
    // entries as they stand here, and InstallInto refills the list in the snapshot's order so that
    // the hashes of two machines can agree.
    std::vector<std::pair<ObjectKind, Ref>> objects;
    struct Thread {
        PKSTART_ROUTINE routine;
        Ref context;
    };
    // An entry stays after its thread ends; TakeWith skips it by the thread's Terminated state. A
    // thread that is missing here is not carried by a snapshot.
    std::map<std::uint64_t, Thread> threads;  // the CE drivers' system threads by context id
    // The kept answer of Clonable: `clonable` means something only once `known` is set and while
    // driversSeen still equals the loaded-driver count.
    bool known = false, clonable = false;
    std::size_t driversSeen = 0;
    // The kernel's own objects for CE drivers, by number, and where the drivers keep them.
    struct KernelObject {
        // The block is owned through a pointer, so moving the KernelObject into the map or growing
        // firmwareObjects does not move the bytes. The address handed to a driver stays good until
        // FreeKernelObject.
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t size = 0;
    };
    std::map<ULONG, KernelObject> kernelObjects;
    // Counts up from 1 and does not go back when an object is freed, so a number is not given
    // twice. StateHash can therefore use 0 for a device that has no number.
    ULONG nextKernelObject = 1;
    // The firmware model's, outside the CE's RAM and outside every snapshot.
    std::vector<KernelObject> firmwareObjects;
    // Keyed by the object's host address, with the name of the place in a State where the driver
    // keeps its pointer. InstallInto writes the new object's address there through WriteSlot.
    std::map<const void*, Ref> slots;
    std::vector<PLOAD_IMAGE_NOTIFY_ROUTINE> imageLoadRoutines;

    // Matches the start of a block only: a pointer into an object's middle gives null, unlike
    // NameOn, which takes the whole range. The result points at the map's own key and is good only
    // while that entry exists.
    const ULONG* NumberOf(const void* object) const {
        for (const auto& [number, o] : kernelObjects) {
            if (o.bytes.get() == object) return &number;
        }
        return nullptr;
    }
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

// Turns a host address into a name that another machine can resolve, trying the CE's RAM, then the
// kernel-made blocks, then the loaded drivers. Null counts as named and gives an empty Ref with
// true. An address found nowhere leaves the same empty Ref but returns false, so callers must look
// at the result and not only at the kind.
bool NameOn(sim::Machine& machine, const void* p, Ref* out) {
    *out = Ref{};
    if (p == nullptr) return true;
    const auto* b = static_cast<const std::uint8_t*>(p);
    if (const sim::PhysicalMemory* memory = machine.physicalMemory(); memory != nullptr && memory->Holds(p)) {
        *out = Ref{Ref::Guest, 0, sim::PhysicalMemory::kKernelMapBase + memory->PhysicalOf(p)};
        return true;
    }
    if (const auto* clone = machine.FindAttachment<CloneState>()) {
        for (const auto& [number, o] : clone->kernelObjects) {
            // The range is half open. A pointer 0x40 bytes into object number 3 becomes {Kernel,
            // 3, 0x40}; one just past the last byte does not belong to the object.
            if (b >= o.bytes.get() && b < o.bytes.get() + o.size) {
                *out = Ref{Ref::Kernel, number, static_cast<ULONG>(b - o.bytes.get())};
                return true;
            }
        }
        // A firmware name carries no offset, and here no index either: all these blocks share one
        // name. It tells callers that the address stays with this machine, and Resolve gives null
        // for it.
        for (const auto& o : clone->firmwareObjects) {
            if (b >= o.bytes.get() && b < o.bytes.get() + o.size) {
                *out = Ref{Ref::Firmware, 0, 0};
                return true;
            }
        }
    }
    const auto drivers = machine.LoadedDrivers();
    // The number in a State name is the driver's position among all loaded drivers, those that are
    // not CE drivers included, so it resolves to the same State only where the load order is the
    // same.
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

// Folds one value into the running hash. The result depends on the order of the calls, so two
// machines must mix the same values in the same sequence to agree. Overflow simply wraps, as the
// arithmetic is unsigned.
std::uint64_t Mix(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h * 0xFF51AFD7ED558CCDull;
}

// A list head with no entries, linked as the machine links its lists.
void EmptyListHead(sim::Machine& machine, LIST_ENTRY* head) {
    // A head in the CE's RAM is reached here by its host address, but its links must hold the
    // address the CE itself uses. For a head at physical 0x5000 both links become kKernelMapBase +
    // 0x5000. A head elsewhere points at its own host address.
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
    // The driver count is what tells that the set has changed. One CE driver among those loaded is
    // enough for a true answer, and with no driver loaded the answer is false.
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

bool Name(sim::Machine& machine, const void* p, Ref* out) { return NameOn(machine, p, out); }

// The way back from NameOn. Null and Firmware names both give nullptr, so a caller that must tell
// a real null from a failure looks at ref.kind first. The check covers the first byte only:
// whoever reads a whole structure there relies on the name having come from one of that size.
void* Resolve(sim::Machine& machine, const Ref& ref) {
    switch (ref.kind) {
        case Ref::Guest: {
            sim::PhysicalMemory* memory = machine.physicalMemory();
            // An offset below the map base cannot have come from NameOn, and the subtraction below
            // would wrap around to a huge physical address.
            if (memory == nullptr || ref.offset < sim::PhysicalMemory::kKernelMapBase) return nullptr;
            return memory->RamBytes(ref.offset - sim::PhysicalMemory::kKernelMapBase, 1);
        }
        case Ref::State: {
            const auto drivers = machine.LoadedDrivers();
            if (ref.driver >= drivers.size()) return nullptr;
            // The driver at this position may be of another kind on this machine, or its State may
            // be shorter. Both give null instead of an address outside the State.
            auto* ce = dynamic_cast<CeDriverBase*>(drivers[ref.driver].second);
            if (ce == nullptr || ref.offset >= ce->StateBytes().size()) return nullptr;
            return ce->StateBytes().data() + ref.offset;
        }
        case Ref::Kernel: {
            const auto* clone = machine.FindAttachment<CloneState>();
            if (clone == nullptr) return nullptr;
            const auto it = clone->kernelObjects.find(ref.driver);
            if (it == clone->kernelObjects.end() || ref.offset >= it->second.size) return nullptr;
            return it->second.bytes.get() + ref.offset;
        }
        default: return nullptr;
    }
}

// Stops the machine at the registration itself, since a snapshot taken later could not express the
// pointer. A null pointer and a firmware address have names and pass. The bug check carries the
// call as its first parameter and the pointer as its second.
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
    // Null and firmware addresses have names too, but there is nothing in them for an install to
    // rebuild, so they are left out.
    if (!NameOn(*machine, object, &ref) || (ref.kind != Ref::State && ref.kind != Ref::Guest && ref.kind != Ref::Kernel)) return;
    auto& objects = machine->Attach<CloneState>().objects;
    // A driver may initialize the same object again. The first entry then stays, with its kind and
    // its place in the order.
    for (const auto& [k, r] : objects) {
        if (r == ref) return;
    }
    objects.emplace_back(kind, ref);
}

void NoteThread(std::uint64_t contextId, PKSTART_ROUTINE startRoutine, const void* startContext) {
    sim::Machine* machine = sim::CurrentMachine();
    if (machine == nullptr || machine->physicalMemory() == nullptr || !Clonable(*machine)) return;
    Ref ref;
    // A null start context is accepted, being nameable. With a context that has no name, or a
    // firmware one, the thread is not noted and TakeWith passes it over.
    if (NameOn(*machine, startContext, &ref) && ref.kind != Ref::Firmware) {
        machine->Attach<CloneState>().threads[contextId] = CloneState::Thread{startRoutine, ref};
    }
}

bool OwnsDevice(PDRIVER_OBJECT driverObject) {
    sim::Machine* machine = sim::CurrentMachine();
    if (machine == nullptr || driverObject == nullptr || !Clonable(*machine)) return false;
    for (std::size_t i = 0; i < machine->LoadedDriverCount(); ++i) {
        if (machine->LoadedDriverObject(i) == driverObject) return dynamic_cast<CeDriverBase*>(machine->LoadedDriver(i)) != nullptr;
    }
    return false;
}

// A null context has a name, so a connection made with one counts as a CE driver's. This needs a
// clonable machine; elsewhere the answer is false.
bool OwnsConnection(const void* context) {
    sim::Machine* machine = sim::CurrentMachine();
    if (machine == nullptr || !Clonable(*machine)) return false;
    Ref ref;
    return NameOn(*machine, context, &ref) && ref.kind != Ref::Firmware;
}

void* NewKernelObject(std::size_t bytes) {
    sim::Machine* machine = sim::CurrentMachine();
    if (machine == nullptr || bytes == 0) return nullptr;
    CloneState& clone = machine->Attach<CloneState>();
    CloneState::KernelObject o;
    // The trailing parentheses zero the block, and nothrow turns a failed allocation into a null
    // return that the caller can report as a status. CloneState owns the block from here on.
    o.bytes.reset(new (std::nothrow) std::uint8_t[bytes]());
    if (!o.bytes) return nullptr;
    o.size = bytes;
    void* p = o.bytes.get();
    clone.kernelObjects.emplace(clone.nextKernelObject++, std::move(o));
    return p;
}

bool KeepsFirmwareObjects() {
    sim::Machine* machine = sim::CurrentMachine();
    return machine != nullptr && machine->physicalMemory() != nullptr;
}

// The same zeroed block as NewKernelObject gives, but without a number: no snapshot names it,
// StateHash leaves it out, and the pointer is the only handle for freeing it.
void* NewFirmwareObject(std::size_t bytes) {
    if (!KeepsFirmwareObjects() || bytes == 0) return nullptr;
    CloneState::KernelObject o;
    o.bytes.reset(new (std::nothrow) std::uint8_t[bytes]());
    if (!o.bytes) return nullptr;
    o.size = bytes;
    void* p = o.bytes.get();
    sim::CurrentMachine()->Attach<CloneState>().firmwareObjects.push_back(std::move(o));
    return p;
}

// Looks among the firmware blocks first and then among the numbered ones. The object must be the
// address first handed out. False means that the block was not allocated here, so the caller still
// has it to deal with.
bool FreeKernelObject(void* object) {
    sim::Machine* machine = sim::CurrentMachine();
    CloneState* clone = machine != nullptr ? machine->FindAttachment<CloneState>() : nullptr;
    if (clone != nullptr) {
        auto& firmware = clone->firmwareObjects;
        const auto it = std::find_if(firmware.begin(), firmware.end(), [object](const CloneState::KernelObject& o) { return o.bytes.get() == object; });
        if (it != firmware.end()) {
            firmware.erase(it);
            return true;
        }
    }
    const ULONG* number = clone != nullptr ? clone->NumberOf(object) : nullptr;
    if (number == nullptr) return false;
    // The slot goes along with the object because its key is the object's address: a later block
    // placed at the same address would otherwise inherit a slot that is not its own.
    clone->slots.erase(object);
    clone->kernelObjects.erase(*number);
    return true;
}

void NoteSlot(const void* object, const void* slot) {
    sim::Machine* machine = sim::CurrentMachine();
    CloneState* clone = machine != nullptr ? machine->FindAttachment<CloneState>() : nullptr;
    // Objects that are not numbered kernel objects, such as the firmware model's, have no slot to
    // rewrite and are ignored.
    if (clone == nullptr || clone->NumberOf(object) == nullptr) return;
    // Only a slot in a State is rewritten: one in the CE's memory would put a host address there.
    Ref ref;
    // A later call for the same object replaces the earlier slot. A slot outside every State
    // leaves the record as it was.
    if (NameOn(*machine, slot, &ref) && ref.kind == Ref::State) clone->slots[object] = ref;
}

void NoteImageLoadRoutine(PLOAD_IMAGE_NOTIFY_ROUTINE routine) {
    sim::Machine* machine = sim::CurrentMachine();
    if (machine == nullptr || machine->physicalMemory() == nullptr || !Clonable(*machine)) return;
    machine->Attach<CloneState>().imageLoadRoutines.push_back(routine);
}

// A part added under a name already in use replaces the earlier one. The set of names matters
// later, as InstallInto refuses a snapshot whose names differ from this machine's.
void AddPart(sim::Machine& machine, const std::string& name, Part part) {
    machine.Attach<CloneParts>().parts[name] = std::move(part);
}

void RemovePart(sim::Machine& machine, const std::string& name) {
    if (auto* parts = machine.FindAttachment<CloneParts>()) parts->parts.erase(name);
}

namespace {

// The bytes of a CE driver's State that the kernel fills with host addresses (its objects, the
// bug-check records it links, the slots that hold its own objects): left out of the State hash,
// rewritten by an install. With `within` Kernel, the same of the kernel-owned object numbered
// `driver` (a device object with its extension).
// Calls `mark(offset, bytes)` for each range of driver `driver`'s `within` that the kernel holds
// an object of (a DPC, timer or event, a slot, a bug-check callback record).
template <typename Mark>
void ForKernelBytes(sim::Machine& machine, std::size_t driver, Ref::Kind within, Mark&& mark) {
    // ref.driver means a driver's position for State names and an object's number for Kernel
    // names, so comparing the kind as well keeps driver 2 and object 2 apart.
    auto markRef = [&](const Ref& ref, std::size_t bytes) {
        if (ref.kind == within && ref.driver == driver) mark(static_cast<std::size_t>(ref.offset), bytes);
    };
    if (const CloneState* clone = machine.FindAttachment<CloneState>()) {
        for (const auto& [kind, ref] : clone->objects) {
            // The range is the size of the structure for its kind; whatever is neither a DPC nor a
            // timer is taken as an event.
            markRef(ref, kind == kDpc ? sizeof(KDPC) : kind == kTimer ? sizeof(KTIMER) : sizeof(KEVENT));
        }
        for (const auto& [object, slot] : clone->slots) markRef(slot, sizeof(void*));
    }
    if (const auto* kernel = machine.FindAttachment<platform::kernel::KernelState>()) {
        // Bug-check records are not among the noted objects, so they are found through the
        // kernel's own list and named afresh each time.
        for (PKBUGCHECK_CALLBACK_RECORD r : kernel->bugCheckCallbacks) {
            Ref ref;
            if (NameOn(machine, r, &ref)) markRef(ref, sizeof(KBUGCHECK_CALLBACK_RECORD));
        }
    }
}

std::vector<bool> KernelBytes(sim::Machine& machine, std::size_t driver, std::size_t size, Ref::Kind within = Ref::State) {
    std::vector<bool> mask(size, false);
    ForKernelBytes(machine, driver, within, [&](std::size_t offset, std::size_t bytes) {
        // The range is cut at the end of the buffer: 16 bytes at offset 8 of a 20-byte State mark
        // offsets 8 to 19.
        for (std::size_t b = offset; b < offset + bytes && b < size; ++b) mask[b] = true;
    });
    return mask;
}

// For values that may be either a pointer or a plain number, such as a DPC's arguments. A named
// address travels by name. Anything else, firmware addresses included, travels as its raw bits
// under an empty Ref, which ValueOn hands back unchanged: an argument of 5 arrives as 5.
Snapshot::Value ValueOf(sim::Machine& machine, const void* p) {
    Snapshot::Value v;
    if (!NameOn(machine, p, &v.ref) || v.ref.kind == Ref::Firmware) {
        v.ref = Ref{};
        v.raw = reinterpret_cast<ULONG_PTR>(p);
    }
    return v;
}

void* ValueOn(sim::Machine& machine, const Snapshot::Value& v) {
    return v.ref.kind == Ref::Null ? reinterpret_cast<void*>(v.raw) : Resolve(machine, v.ref);
}

// Unlike NewKernelObject this takes the snapshot's number and replaces whatever stands under it,
// which is why InstallInto first makes sure that the machine has no kernel objects. The block is
// zeroed, so fields that the install does not fill read as zero or null.
void* PlaceKernelObject(CloneState& clone, ULONG number, std::size_t bytes) {
    CloneState::KernelObject o;
    o.bytes = std::make_unique<std::uint8_t[]>(bytes);
    o.size = bytes;
    void* p = o.bytes.get();
    clone.kernelObjects[number] = std::move(o);
    return p;
}

void WriteSlot(sim::Machine& machine, const Ref& slot, void* object) {
    if (slot.kind != Ref::State) return;
    auto* ce = dynamic_cast<CeDriverBase*>(machine.LoadedDriver(slot.driver));
    // The whole pointer must fit into the State. An empty slot, meaning that the driver's place
    // for the object is not known, has already been turned away above.
    if (ce == nullptr || slot.offset + sizeof object > ce->StateBytes().size()) return;
    // Copied as bytes because nothing here requires the slot's offset to be aligned.
    std::memcpy(ce->StateBytes().data() + slot.offset, &object, sizeof object);
}

// Whether a CE driver's State holds, outside the bytes the kernel keeps there, a host address of
// this machine's (into a State, a kernel-owned object or the CE's memory), which the joining CE
// would take as its own: the offset of the first, or -1.
long HostAddressInState(sim::Machine& machine, std::size_t driver, std::span<const std::uint8_t> bytes) {
    const std::vector<bool> kernelBytes = KernelBytes(machine, driver, bytes.size());
    // Steps through aligned words. A word that touches even one byte held by the kernel is passed
    // over whole, since the install rewrites those pointers anyway.
    for (std::size_t at = 0; at + sizeof(ULONG_PTR) <= bytes.size(); at += alignof(ULONG_PTR)) {
        if (std::any_of(kernelBytes.begin() + static_cast<std::ptrdiff_t>(at),
                        kernelBytes.begin() + static_cast<std::ptrdiff_t>(at + sizeof(ULONG_PTR)), [](bool b) { return b; })) {
            continue;
        }
        ULONG_PTR value;
        std::memcpy(&value, bytes.data() + at, sizeof value);
        Ref ref;
        // Values up to 0xFFFFFFFF count as plain numbers, which keeps small counters and handles
        // from being looked up. A larger value is reported only if it falls inside something with
        // a name on this machine, and firmware addresses are let through.
        if (value > 0xFFFFFFFFu && NameOn(machine, reinterpret_cast<const void*>(value), &ref) && ref.kind != Ref::Firmware) {
            return static_cast<long>(at);
        }
    }
    return -1;
}

std::uint64_t HashRef(std::uint64_t h, const Ref& ref) {
    // The driver goes into the upper 32 bits and the offset below: driver 2 at offset 0x30 gives
    // 0x0000000200000030. Guest names have driver 0, so their longer offsets lose nothing here.
    return Mix(Mix(h, ref.kind), (std::uint64_t{ref.driver} << 32) | ref.offset);
}

}  // namespace

// Changes nothing on the machine. The lists are mixed in the order they hold their entries, so the
// same registrations made in another order give another hash. TakeWith stores the result in the
// snapshot after everything else is gathered.
std::uint64_t StateHash(sim::Machine& machine) {
    // The States' plain values; of the kernel objects in them only what two CEs share (a timer's
    // due time and period, an event's signal state), not their ties to their own machine; and
    // what the CE drivers registered, by name.
    const CloneState* clone = machine.FindAttachment<CloneState>();
    std::uint64_t h = 0;
    const auto drivers = machine.LoadedDrivers();
    for (std::size_t i = 0; i < drivers.size(); ++i) {
        auto* ce = dynamic_cast<CeDriverBase*>(drivers[i].second);
        if (ce == nullptr) continue;
        const std::span<std::uint8_t> bytes = ce->StateBytes();
        const std::vector<bool> kernelBytes = KernelBytes(machine, i, bytes.size());
        for (std::size_t b = 0; b < bytes.size(); ++b) {
            if (!kernelBytes[b]) h = Mix(h, bytes[b]);
        }
        // Its devices' extensions are its state too.
        if (clone == nullptr) continue;
        for (PDEVICE_OBJECT d = machine.LoadedDriverObject(i)->DeviceObject; d != nullptr; d = d->NextDevice) {
            const ULONG* number = clone->NumberOf(d);
            // A device without a number still counts by being there, as 0, but its extension is
            // left out below.
            h = Mix(h, number != nullptr ? *number : 0);
            const auto* extension = static_cast<const std::uint8_t*>(d->DeviceExtension);
            if (extension == nullptr || number == nullptr) continue;
            // The extension starts after the device object in its block.
            // A host address in it (a device or driver object of this machine's, its own lists)
            // counts by its name, never by its value, so that a joined CE whose objects it names
            // hashes as the running CE does.
            const std::vector<bool> objectBytes = KernelBytes(machine, *number, d->Size, Ref::Kernel);
            // `b` counts from the start of the block, as the mask does, while `at` counts from the
            // start of the extension. Reading the extension with `b` would be off by the size of
            // the device object.
            for (std::size_t b = sizeof(DEVICE_OBJECT); b < d->Size;) {
                if (objectBytes[b]) {
                    ++b;
                    continue;
                }
                const std::size_t at = b - sizeof(DEVICE_OBJECT);
                std::uint64_t word = 0;
                // A whole word is read only at a multiple of 8 within the extension and with 8
                // bytes left. Otherwise `word` stays 0, fails the address test and the byte is
                // mixed by itself.
                if ((at % sizeof(word)) == 0 && d->Size - b >= sizeof(word)) std::memcpy(&word, extension + at, sizeof word);
                // Takes values from 2^40 up to just below 2^47 as host addresses.
                // 0x00007FF612345678 shifted by 40 is 0x7F and by 47 is 0, so it passes; a
                // kernel-half address such as 0xFFFFF80000001000 has bits above 46 set and is
                // mixed as plain bytes.
                if ((word >> 40) != 0 && (word >> 47) == 0) {
                    Ref ref;
                    const void* p = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(word));
                    if (NameOn(machine, p, &ref)) {
                        h = HashRef(h, ref);
                    } else {
                        // Driver objects have no Ref, so they count by load position: the third
                        // driver's object mixes 0x102. An address that matches nothing adds
                        // nothing to the hash and its 8 bytes are skipped.
                        for (std::size_t k = 0; k < machine.LoadedDriverCount(); ++k) {
                            if (p == machine.LoadedDriverObject(k)) h = Mix(h, 0x100 + k);
                        }
                    }
                    b += sizeof(word);
                    continue;
                }
                h = Mix(h, extension[at]);
                ++b;
            }
        }
    }
    if (clone != nullptr) {
        for (const auto& [kind, ref] : clone->objects) {
            h = HashRef(Mix(h, kind), ref);
            void* p = Resolve(machine, ref);
            if (p == nullptr) continue;
            if (kind == kTimer) {
                const auto* t = static_cast<const KTIMER*>(p);
                // An unarmed timer counts as due at 0. Its EventAt may still hold an old time,
                // which an install does not carry over.
                h = Mix(Mix(h, t->EventSeq != 0 ? t->EventAt : 0), static_cast<ULONG>(t->Period));
            } else if (kind == kEvent) {
                h = Mix(h, static_cast<ULONG>(static_cast<const KEVENT*>(p)->Header.SignalState));
            } else if (kind == kDpc) {
                // Only whether the pointer is set counts, since its value belongs to this machine.
                // InstallInto clears it and QueueDpcOn queues the DPC again.
                h = Mix(h, static_cast<const KDPC*>(p)->Processor != nullptr);
            }
        }
        if (const auto* kernel = machine.FindAttachment<platform::kernel::KernelState>()) {
            for (const auto& [vector, list] : kernel->interrupts) {
                for (PKINTERRUPT i : list) {
                    const ULONG* number = clone->NumberOf(i);
                    if (number == nullptr) continue;
                    Ref context;
                    // The result is not looked at: a context without a name is mixed as the empty
                    // Ref.
                    NameOn(machine, i->ServiceContext, &context);
                    h = HashRef(Mix(Mix(Mix(h, *number), vector), i->Irql), context);
                }
            }
            for (PDEVICE_OBJECT d : kernel->shutdownDevices) {
                if (const ULONG* number = clone->NumberOf(d)) h = Mix(h, *number);
            }
            for (PKBUGCHECK_CALLBACK_RECORD r : kernel->bugCheckCallbacks) {
                Ref record, buffer;
                if (!NameOn(machine, r, &record) || record.kind == Ref::Firmware) continue;
                NameOn(machine, r->Buffer, &buffer);
                h = HashRef(HashRef(Mix(h, r->Length), record), buffer);
            }
        }
        // Only their count, as a routine's address can differ from one process to another.
        h = Mix(h, clone->imageLoadRoutines.size());
    }
    if (const auto* hooks = platform::kernel::CeHooks(machine); hooks != nullptr && hooks->tickDriven) {
        h = Mix(Mix(Mix(h, hooks->ticks), static_cast<std::uint64_t>(hooks->systemTime)), static_cast<std::uint64_t>(hooks->interruptTime));
    }
    if (const auto* parts = machine.FindAttachment<CloneParts>()) {
        for (const auto& [name, part] : parts->parts) {
            // The cast keeps characters above 127 from being sign-extended on a platform whose
            // char is signed, so the name gives the same values everywhere.
            for (char ch : name) h = Mix(h, static_cast<unsigned char>(ch));
            h = Mix(h, part.hash());
        }
    }
    return h;
}

// A narrower hash than StateHash, meant to hold between processes: it covers the States alone,
// without device extensions, registrations, clock or parts, and leaves out counting fields and
// words that look like host addresses.
std::uint64_t CanonicalStateHash(sim::Machine& machine) {
    std::uint64_t h = 0;
    const auto drivers = machine.LoadedDrivers();
    for (std::size_t i = 0; i < drivers.size(); ++i) {
        auto* ce = dynamic_cast<CeDriverBase*>(drivers[i].second);
        if (ce == nullptr) continue;
        const std::span<std::uint8_t> bytes = ce->StateBytes();
        // 0xFF for each byte kept; the kernel's objects and the fields that count per-CE events
        // left out (zero), as are the bytes past the State in its last word.
        std::vector<std::uint8_t> keep((bytes.size() + 7) & ~std::size_t{7}, 0);
        std::memset(keep.data(), 0xFF, bytes.size());
        auto leave = [&](std::size_t offset, std::size_t n) {
            if (offset < bytes.size()) std::memset(keep.data() + offset, 0, std::min(n, bytes.size() - offset));
        };
        ForKernelBytes(machine, i, Ref::State, leave);
        for (const StateField& f : ce->CountingFields()) leave(f.offset, f.bytes);
        // The load position goes in, so two drivers that swap places give another hash even if
        // their States are equal.
        h = Mix(h, i);
        // Word by word: the kept bytes of each, and no host address (a routine of the driver's own
        // code, which differs from process to process, or an object of this machine's).
        for (std::size_t at = 0; at < bytes.size(); at += 8) {
            // The last word may be short. Only its real bytes are copied and the rest stay zero,
            // so nothing is read past the end of the State.
            const std::size_t n = std::min<std::size_t>(8, bytes.size() - at);
            std::uint64_t word = 0, kept = 0;
            std::memcpy(&word, bytes.data() + at, n);
            std::memcpy(&kept, keep.data() + at, 8);
            // A word left out entirely adds nothing, not even its offset.
            if (kept == 0) continue;
            // The address test applies to words kept in full. A word partly left out could match
            // it by chance, so its kept bytes are mixed instead; if just the first four of its
            // bytes are kept, only the lower half counts on a little-endian processor.
            if (kept == ~std::uint64_t{0} && (word >> 40) != 0 && (word >> 47) == 0) continue;
            // Mixing the offset ties each value to its place: a value that moves past a skipped
            // word changes the hash.
            h = Mix(Mix(h, at), word & kept);
        }
    }
    return h;
}

std::span<std::uint8_t> DriverState(sim::Machine& machine, const std::string& name) {
    for (const auto& [loaded, driver] : machine.LoadedDrivers()) {
        // Lengths are compared first because std::equal is given no end for `name` and would read
        // past a shorter one.
        if (loaded.size() != name.size() ||
            !std::equal(loaded.begin(), loaded.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            continue;
        }
        // The span is the driver's live State and not a copy, so writes through it reach the
        // driver. A driver of that name that is not a CE driver is passed over and the search goes
        // on; no match gives an empty span.
        if (auto* ce = dynamic_cast<CeDriverBase*>(driver)) return ce->StateBytes();
    }
    return {};
}

namespace {
// An empty string means success; any other is the reason for refusing. The snapshot is built in a
// local and moved to *out at the very end, so a refusal leaves the caller's snapshot as it was.
std::string TakeWith(sim::Machine& machine, Snapshot* out, bool withMemory) {
    if (!machine.IsRunning() || !Clonable(machine)) return "not a running CE with CE drivers";
    const CloneState* clone = machine.FindAttachment<CloneState>();
    const auto* kernel = machine.FindAttachment<platform::kernel::KernelState>();
    // Every CE system thread waits in its one wait; nothing waits in a work queue.
    Snapshot s;
    for (const sim::Context* c : machine.threads()) {
        if (clone == nullptr || clone->threads.count(c->id()) == 0 || c->state == sim::ThreadState::Terminated) continue;
        // The snapshot keeps a thread's start routine and context, not its stack or registers.
        // InstallInto runs the routine from its beginning, which cannot reproduce a thread caught
        // in the middle of its work.
        if (c->state != sim::ThreadState::Waiting) return "a CE system thread runs outside its wait";
        // Started anew on the joining CE, the thread would count its time-out from there.
        if (const auto* hooks = platform::kernel::CeHooks(machine); hooks != nullptr) {
            for (const auto& w : hooks->tickWaits) {
                if (w.first == c) return "a CE system thread waits with a time-out";
            }
        }
        const CloneState::Thread& t = clone->threads.at(c->id());
        s.threads.push_back(Snapshot::Thread{t.routine, t.context});
    }
    for (std::size_t i = 0; i < machine.LoadedDriverCount(); ++i) {
        auto* ce = dynamic_cast<CeDriverBase*>(machine.LoadedDriver(i));
        if (ce == nullptr) continue;
        // A State is copied byte for byte, so a pointer into this machine would arrive unchanged
        // and point nowhere useful. The reason names the driver and the offset so that the field
        // can be found.
        if (const long at = HostAddressInState(machine, i, ce->StateBytes()); at >= 0) {
            return "the State of " + machine.LoadedDrivers()[i].first + " holds a host address at offset " + std::to_string(at);
        }
    }
    if (kernel != nullptr) {
        for (const auto& q : kernel->workQueues) {
            if (!q.items.empty()) return "a work item waits";
        }
        for (PKINTERRUPT i : kernel->pendingInterrupts) {
            if (clone != nullptr && clone->NumberOf(i) != nullptr) return "an interrupt of a CE driver waits for its service";
        }
    }
    if (clone != nullptr) {
        // From each DPC's address here to its name, filled in the object loop and used after it to
        // recognize the entries in the processors' queues.
        std::map<const void*, Ref> dpcs;
        for (const auto& [kind, ref] : clone->objects) {
            void* p = Resolve(machine, ref);
            if (p == nullptr) continue;
            Snapshot::Object o;
            o.kind = kind;
            o.ref = ref;
            if (kind == kDpc) {
                const auto* d = static_cast<KDPC*>(p);
                if (!NameOn(machine, d->DeferredContext, &o.context)) return "a DPC's context cannot be named";
                dpcs[p] = ref;
            }
            if (kind == kTimer) {
                auto* t = static_cast<KTIMER*>(p);
                o.armed = t->EventSeq != 0;
                o.onTicks = platform::kernel::ArmedOnTicks(t);
                // The unit depends on onTicks: for a timer armed on ticks, EventAt and so dueNs
                // hold a tick number. InstallInto picks ArmTimerAtTick or ArmTimerAt by the same
                // flag.
                o.dueNs = t->EventAt;
                o.periodMs = t->Period;
                if (!NameOn(machine, t->Dpc, &o.dpc)) return "a timer's DPC cannot be named";
            }
            s.objects.push_back(o);
        }
        // The CE drivers' queued DPCs, with their arguments, in each processor's queue order.
        for (int n = 0; n < machine.ProcessorCount(); ++n) {
            for (const auto& q : machine.processor(n).dpcs) {
                const auto it = dpcs.find(q.key);
                // The queues also hold DPCs that are none of the CE drivers' noted objects; they
                // stay with this machine.
                if (it == dpcs.end()) continue;
                const auto* d = static_cast<const KDPC*>(q.key);
                s.queuedDpcs.push_back(Snapshot::QueuedDpc{static_cast<ULONG>(n), it->second, ValueOf(machine, d->SystemArgument1),
                                                           ValueOf(machine, d->SystemArgument2)});
            }
        }
        // What the CE drivers registered: their device objects, interrupt connections, shutdown
        // notifications, bug-check callbacks and image-load routines.
        auto slotOf = [clone](const void* object) {
            const auto it = clone->slots.find(object);
            // An empty Ref for an object whose slot was not noted; WriteSlot does nothing for it.
            return it == clone->slots.end() ? Ref{} : it->second;
        };
        for (std::size_t i = 0; i < machine.LoadedDriverCount(); ++i) {
            if (dynamic_cast<CeDriverBase*>(machine.LoadedDriver(i)) == nullptr) continue;
            for (PDEVICE_OBJECT d = machine.LoadedDriverObject(i)->DeviceObject; d != nullptr; d = d->NextDevice) {
                const ULONG* number = clone->NumberOf(d);
                // Without a number the device could not be placed again under the same name, and
                // names pointing into its extension would not resolve.
                if (number == nullptr) return "a CE driver's device object is not the kernel's";
                Snapshot::Device o;
                o.object = *number;
                o.driver = static_cast<ULONG>(i);
                o.slot = slotOf(d);
                o.deviceType = d->DeviceType;
                o.characteristics = d->Characteristics;
                o.flags = d->Flags;
                o.stackSize = d->StackSize;
                if (const auto* extension = static_cast<const std::uint8_t*>(d->DeviceExtension)) {
                    // Size covers the device object and its extension but not the name behind
                    // them, so the difference is the extension's length.
                    o.extension.assign(extension, extension + (d->Size - sizeof(DEVICE_OBJECT)));
                }
                // Length is in bytes: with 2-byte characters a Length of 28 gives 14 characters.
                // The terminator is not part of it.
                if (d->Name.Buffer != nullptr) o.name.assign(d->Name.Buffer, d->Name.Buffer + d->Name.Length / sizeof(WCHAR));
                s.devices.push_back(std::move(o));
            }
        }
        if (kernel != nullptr) {
            for (const auto& [vector, list] : kernel->interrupts) {
                for (PKINTERRUPT i : list) {
                    const ULONG* number = clone->NumberOf(i);
                    if (number == nullptr) continue;  // the firmware model's: the joining CE has its own
                    Snapshot::Connection c;
                    c.object = *number;
                    c.slot = slotOf(i);
                    c.routine = i->ServiceRoutine;
                    if (!NameOn(machine, i->ServiceContext, &c.context)) return "an interrupt's context cannot be named";
                    // An interrupt that uses its own spin lock leaves c.lock empty, and the
                    // install then points the new interrupt at its own lock. A lock from
                    // elsewhere, perhaps shared by several interrupts, must have a name so that
                    // they share it again.
                    if (i->ActualLock != &i->SpinLock && !NameOn(machine, i->ActualLock, &c.lock)) {
                        return "an interrupt's spin lock cannot be named";
                    }
                    c.vector = i->Vector;
                    c.irql = i->Irql;
                    c.synchronizeIrql = i->SynchronizeIrql;
                    c.mode = i->Mode;
                    c.processorEnableMask = i->ProcessorEnableMask;
                    s.connections.push_back(c);
                }
            }
            for (PDEVICE_OBJECT d : kernel->shutdownDevices) {
                if (const ULONG* number = clone->NumberOf(d)) s.shutdownDevices.push_back(*number);
            }
            for (PKBUGCHECK_CALLBACK_RECORD r : kernel->bugCheckCallbacks) {
                Snapshot::BugCheck b;
                // Records that cannot be named (registered before any CE driver loaded) and the
                // firmware model's stay with their machine.
                if (r->State != 1 || !NameOn(machine, r, &b.record) || b.record.kind == Ref::Firmware || b.record.kind == Ref::Null) continue;
                b.routine = r->CallbackRoutine;
                if (!NameOn(machine, r->Buffer, &b.buffer)) return "a bug-check callback's buffer cannot be named";
                b.length = r->Length;
                // A component string without a name, for example one in a driver's constants,
                // travels as its raw address.
                b.component = ValueOf(machine, r->Component);
                s.bugChecks.push_back(b);
            }
        }
        s.imageLoadRoutines = clone->imageLoadRoutines;
        s.nextKernelObject = clone->nextKernelObject;
    }
    if (const auto* hooks = platform::kernel::CeHooks(machine); hooks != nullptr && hooks->tickDriven) {
        s.clock = Snapshot::Clock{true, hooks->ticks, hooks->systemTime, hooks->interruptTime};
        // The CE drivers' timers in the order the ticks expire them (the firmware model's stay).
        for (PKTIMER t : hooks->tickTimers) {
            Ref ref;
            if (!NameOn(machine, t, &ref) || ref.kind == Ref::Firmware || ref.kind == Ref::Null) continue;
            // A timer's due tick and period are kept with its object entry; tickTimers holds only
            // the order. A name without an object would leave the install nothing to arm it by.
            if (std::none_of(s.objects.begin(), s.objects.end(), [&](const Snapshot::Object& o) { return o.kind == kTimer && o.ref == ref; })) {
                return "a timer armed on the ticks is none of the CE drivers' objects";
            }
            s.tickTimers.push_back(ref);
        }
    }
    // Not null here: Clonable returned true above, which it does only for a machine with physical
    // memory.
    sim::PhysicalMemory& memory = *machine.physicalMemory();
    s.memoryBytes = memory.Size();
    // Pages of zeros are not listed; InstallInto clears the whole RAM first, which restores them.
    // Without memory the list stays empty, and so does pageBytes.
    if (withMemory) s.pages = memory.NonZeroPages();
    s.pageBytes.reserve(s.pages.size() * sim::PhysicalMemory::kPageBytes);
    for (ULONG page : s.pages) {
        const std::uint8_t* bytes = memory.RamBytes(ULONGLONG{page} * sim::PhysicalMemory::kPageBytes, sim::PhysicalMemory::kPageBytes);
        // The pages lie end to end in the order of s.pages, so the i-th listed page starts at i *
        // kPageBytes whatever its page number is.
        s.pageBytes.insert(s.pageBytes.end(), bytes, bytes + sim::PhysicalMemory::kPageBytes);
    }
    s.pool = machine.pool().ExportGuest();
    s.contiguous = platform::pci::GuestRuns(machine);
    for (std::size_t i = 0; i < machine.LoadedDriverCount(); ++i) {
        auto* ce = dynamic_cast<CeDriverBase*>(machine.LoadedDriver(i));
        if (ce == nullptr) continue;
        const auto bytes = ce->StateBytes();
        const DRIVER_OBJECT* object = machine.LoadedDriverObject(i);
        // One entry per CE driver in load order. InstallInto pairs them by that order and also
        // checks name, State size and dispatch table length.
        s.states.push_back({machine.LoadedDrivers()[i].first, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), object->DriverUnload,
                            std::vector<PDRIVER_DISPATCH>(std::begin(object->MajorFunction), std::end(object->MajorFunction))});
    }
    if (const auto* parts = machine.FindAttachment<CloneParts>()) {
        for (const auto& [name, part] : parts->parts) {
            // The saved bytes and the routines are kept apart: the routines travel as std::any, in
            // a form that only the part itself knows.
            s.parts.emplace_back(name, part.save());
            if (part.saveRoutines) s.partRoutines[name] = part.saveRoutines();
        }
    }
    s.memoryHash = withMemory ? memory.Hash() : 0;
    s.stateHash = StateHash(machine);
    *out = std::move(s);
    return {};
}
}  // namespace

std::string Take(sim::Machine& machine, Snapshot* out) { return TakeWith(machine, out, true); }
// Everything but the contents of the RAM: no pages are kept and memoryHash is 0, while the
// memory's size is still recorded and checked by the install.
std::string TakeSoftwareState(sim::Machine& machine, Snapshot* out) { return TakeWith(machine, out, false); }

namespace {
struct JoinHookState : sim::Attachment {
    JoinHooks hooks;
};
}  // namespace

void SetJoinHooks(sim::Machine& machine, JoinHooks hooks) { machine.Attach<JoinHookState>().hooks = std::move(hooks); }

void OfferSoftwareState() {
    sim::Machine* machine = sim::CurrentMachine();
    const JoinHookState* j = machine != nullptr ? machine->FindAttachment<JoinHookState>() : nullptr;
    // The hook stays in place, so an offer can be made again. Without a machine or a hook the call
    // does nothing.
    if (j != nullptr && j->hooks.offer) j->hooks.offer(*machine);
}

// True from SetJoinHooks with an install hook until InstallOfferedSoftwareState takes that hook,
// which it can do once.
bool AwaitsSoftwareState() {
    sim::Machine* machine = sim::CurrentMachine();
    const JoinHookState* j = machine != nullptr ? machine->FindAttachment<JoinHookState>() : nullptr;
    return j != nullptr && static_cast<bool>(j->hooks.install);
}

std::string InstallOfferedSoftwareState() {
    sim::Machine* machine = sim::CurrentMachine();
    JoinHookState* j = machine != nullptr ? machine->FindAttachment<JoinHookState>() : nullptr;
    if (j == nullptr || !j->hooks.install) return "no software state is offered to this CE";
    // Once: a later restart of this CE goes back by its own state.
    const auto install = std::move(j->hooks.install);
    // A moved-from std::function is in an unspecified state, so it is emptied explicitly. This
    // happens before the call, so AwaitsSoftwareState is already false while the install runs, and
    // an install that fails is not tried again.
    j->hooks.install = nullptr;
    return install(*machine);
}

std::map<std::string, std::any> SaveRoutines(sim::Machine& machine) {
    std::map<std::string, std::any> out;
    if (const auto* parts = machine.FindAttachment<CloneParts>()) {
        for (const auto& [name, part] : parts->parts) {
            if (part.saveRoutines) out[name] = part.saveRoutines();
        }
    }
    return out;
}

// Names without a part on this machine, and parts without installRoutines, are passed over
// silently, unlike in InstallInto, where differing parts refuse the snapshot.
void InstallRoutines(sim::Machine& machine, const std::map<std::string, std::any>& routines) {
    auto* parts = machine.FindAttachment<CloneParts>();
    if (parts == nullptr) return;
    for (const auto& [name, r] : routines) {
        const auto it = parts->parts.find(name);
        if (it != parts->parts.end() && it->second.installRoutines) it->second.installRoutines(r);
    }
}

namespace {
// Declared ahead so that the wrappers below can call it. The default arguments stand here and must
// not be repeated at the definition.
std::string InstallInto(sim::Machine& machine, const Snapshot& s, bool overRuntime, bool withMemory = true,
                        const std::vector<std::string>& ownParts = {});
}  // namespace

std::string Install(sim::Machine& machine, const Snapshot& s) { return InstallInto(machine, s, false); }
std::string InstallOverRuntime(sim::Machine& machine, const Snapshot& s) { return InstallInto(machine, s, true); }
std::string InstallSoftwareState(sim::Machine& machine, const Snapshot& s, const std::vector<std::string>& ownParts) {
    // The CE keeps its RAM as it is. The parts named in ownParts must still match the snapshot's
    // but keep their own state.
    return InstallInto(machine, s, true, false, ownParts);
}

namespace {
// Works in two halves. First come the checks, which return a reason before the machine is touched;
// then the writing, which has no way back. A new condition for refusing therefore belongs in the
// first half. In the second the order matters: memory, pool and States, then the kernel objects
// and their registrations, then clock, timers and queued DPCs, and at the end the parts and
// threads that build on them.
std::string InstallInto(sim::Machine& machine, const Snapshot& s, bool overRuntime, bool withMemory,
                        const std::vector<std::string>& ownParts) {
    sim::PhysicalMemory* memory = machine.physicalMemory();
    if (!machine.IsRunning() || memory == nullptr) return "not a running CE";
    if (memory->Size() != s.memoryBytes) return "the CE's memory size differs from the snapshot's";
    if (s.pageBytes.size() != s.pages.size() * sim::PhysicalMemory::kPageBytes) return "the snapshot is damaged";
    for (ULONG page : s.pages) {
        // Every page must lie in RAM, as the write loop below uses the address from RamBytes
        // without testing it.
        if (!memory->IsRam(ULONGLONG{page} * sim::PhysicalMemory::kPageBytes, sim::PhysicalMemory::kPageBytes)) return "the snapshot is damaged";
    }
    // The CE's pool places its next blocks by the snapshot's bookkeeping, which must be taken
    // whole: a pool left as it was would place blocks over the running CE's live ones.
    if (!machine.pool().CanImportGuest(s.pool, overRuntime)) return "the CE's pool is in use";
    std::vector<CeDriverBase*> drivers;
    for (const auto& [name, d] : machine.LoadedDrivers()) {
        if (auto* ce = dynamic_cast<CeDriverBase*>(d)) {
            // The count is tested first because the conditions after it index s.states. The
            // dispatch length is checked since the table is later copied whole into the fixed
            // MajorFunction array.
            if (drivers.size() >= s.states.size() || s.states[drivers.size()].name != name ||
                s.states[drivers.size()].bytes.size() != ce->StateBytes().size() ||
                s.states[drivers.size()].dispatch.size() != IRP_MJ_MAXIMUM_FUNCTION + 1) {
                return "the CE's drivers differ from the snapshot's";
            }
            drivers.push_back(ce);
        }
    }
    // Catches the case of too few drivers here; the loop above catches too many.
    if (drivers.size() != s.states.size()) return "the CE's drivers differ from the snapshot's";
    for (const auto& d : s.devices) {
        if (dynamic_cast<CeDriverBase*>(machine.LoadedDriver(d.driver)) == nullptr) return "the CE's drivers differ from the snapshot's";
    }
    for (const auto& o : s.objects) {
        // Only State names are tested at this point. A Kernel name cannot resolve yet, as its
        // object is placed further down.
        if (o.ref.kind == Ref::State && Resolve(machine, o.ref) == nullptr) return "an object of the snapshot has no place here";
    }
    for (const auto& b : s.bugChecks) {
        if (b.record.kind == Ref::State && Resolve(machine, b.record) == nullptr) return "an object of the snapshot has no place here";
    }
    // The snapshot's objects come in under their own numbers. An object already here with the same
    // number would be freed by PlaceKernelObject while this machine still points at it.
    if (const auto* own = machine.FindAttachment<CloneState>(); own != nullptr && !own->kernelObjects.empty()) {
        return "the CE's kernel holds objects of its drivers";
    }
    for (const auto& q : s.queuedDpcs) {
        if (static_cast<int>(q.processor) >= machine.ProcessorCount()) return "the CE's processors differ from the snapshot's";
    }
    {
        const auto* parts = machine.FindAttachment<CloneParts>();
        const std::size_t count = parts != nullptr ? parts->parts.size() : 0;
        // Equal counts together with every snapshot name found below mean that the two sets are
        // the same. With no parts on either side the loop does not run, so the null pointer is not
        // used.
        if (count != s.parts.size()) return "the CE's processors differ from the snapshot's";
        for (const auto& [name, bytes] : s.parts) {
            const auto it = parts->parts.find(name);
            // A part may judge the bytes itself through `accepts`; without one, the length of what
            // it would save now must match.
            if (it == parts->parts.end() || (it->second.accepts ? !it->second.accepts(bytes) : it->second.save().size() != bytes.size())) {
                return "the CE's processors differ from the snapshot's";
            }
        }
    }
    // From here on nothing refuses.
    if (withMemory) memory->Clear(0, memory->Size());
    // Into the RAM as it is, past the chipset's steering: the BIOS shadow's RAM is the running
    // CE's too, though writes on the access path do not reach it while it is read-only.
    for (std::size_t i = 0; i < s.pages.size(); ++i) {
        // The block's position in pageBytes is its place in the list, not its page number: for
        // pages 0 and 7 the second block goes to page 7.
        std::uint8_t* page = memory->RamBytes(ULONGLONG{s.pages[i]} * sim::PhysicalMemory::kPageBytes, sim::PhysicalMemory::kPageBytes);
        sim::PhysicalMemory::BeforeHostWrite(page, sim::PhysicalMemory::kPageBytes);
        std::memcpy(page, s.pageBytes.data() + i * sim::PhysicalMemory::kPageBytes, sim::PhysicalMemory::kPageBytes);
    }
    // The running CE's HAL comes with its page: it has started here too.
    if (const auto* hal = reinterpret_cast<const platform::hal::VlxHalState*>(
            memory->RamBytes(platform::hal::kHalStatePhysical, sizeof(platform::hal::VlxHalState)));
        hal != nullptr && hal->magic == platform::hal::kHalStateMagic) {
        // Decided after the pages are written, so with memory the magic read is the snapshot's.
        // Without memory it is the one already in this CE's RAM.
        platform::hal::MarkHalStarted(machine);
    }
    // CanImportGuest has agreed above, and by now the RAM may be overwritten, so there is no state
    // to return to if the import fails.
    if (!machine.pool().ImportGuest(s.pool, overRuntime)) KeBugCheckEx(BAD_POOL_CALLER, 0x10, 0, 0, 0);
    platform::pci::SetGuestRuns(machine, s.contiguous);
    for (std::size_t i = 0; i < drivers.size(); ++i) {
        // The bytes held by the kernel come along with the other machine's addresses in them. The
        // slots, DPCs, timers, events and bug-check records below are rewritten after this copy,
        // and doing them before would lose them.
        std::memcpy(drivers[i]->StateBytes().data(), s.states[i].bytes.data(), s.states[i].bytes.size());
    }
    CloneState& clone = machine.Attach<CloneState>();
    // The kernel's objects for the CE drivers, under their numbers: device objects laid out as
    // IoCreateDevice lays them out, in their drivers' device lists, and interrupt objects.
    clone.slots.clear();
    clone.nextKernelObject = s.nextKernelObject;
    std::map<ULONG, PDEVICE_OBJECT> devices;
    {
        std::map<ULONG, PDEVICE_OBJECT> lastOf;  // each driver's last device so far
        // `i` counts all loaded drivers and `ce` the CE drivers alone, as s.states does. With a
        // firmware driver loaded first, the first CE driver has i = 1 and ce = 0.
        for (std::size_t i = 0, ce = 0; i < machine.LoadedDriverCount(); ++i) {
            if (dynamic_cast<CeDriverBase*>(machine.LoadedDriver(i)) == nullptr) continue;
            DRIVER_OBJECT* object = machine.LoadedDriverObject(i);
            object->DriverUnload = s.states[ce].unload;
            std::copy(s.states[ce].dispatch.begin(), s.states[ce].dispatch.end(), std::begin(object->MajorFunction));
            // The list starts empty so that the devices linked below are the whole of it.
            object->DeviceObject = nullptr;
            ++ce;
        }
        for (const auto& d : s.devices) {
            const std::size_t nameBytes = d.name.size() * sizeof(WCHAR);
            // One block holds the device object, the extension, the name and a terminator. A name
            // of 14 two-byte characters takes 28 bytes plus 2, and the zeroed block supplies the
            // terminator.
            auto* block = static_cast<std::uint8_t*>(
                PlaceKernelObject(clone, d.object, sizeof(DEVICE_OBJECT) + d.extension.size() + nameBytes + sizeof(WCHAR)));
            auto* device = reinterpret_cast<PDEVICE_OBJECT>(block);
            device->Type = 3;
            // The name is left out of Size, as StateHash and TakeWith both take everything past
            // the device object up to Size as the extension.
            device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + d.extension.size());
            device->DriverObject = machine.LoadedDriverObject(d.driver);
            device->DeviceType = d.deviceType;
            device->Characteristics = d.characteristics;
            device->Flags = d.flags;
            device->StackSize = d.stackSize;
            if (!d.extension.empty()) {
                device->DeviceExtension = block + sizeof(DEVICE_OBJECT);
                std::memcpy(device->DeviceExtension, d.extension.data(), d.extension.size());
            }
            if (!d.name.empty()) {
                auto* name = reinterpret_cast<PWSTR>(block + sizeof(DEVICE_OBJECT) + d.extension.size());
                std::memcpy(name, d.name.data(), nameBytes);
                device->Name = UNICODE_STRING{static_cast<USHORT>(nameBytes), static_cast<USHORT>(nameBytes + sizeof(WCHAR)), name};
            }
            // A reference into the map: null for a driver's first device, which becomes the head
            // of the driver's list, and otherwise the device to append to. This keeps the order in
            // which TakeWith walked the list.
            PDEVICE_OBJECT& last = lastOf[d.driver];
            (last == nullptr ? device->DriverObject->DeviceObject : last->NextDevice) = device;
            last = device;
            devices[d.object] = device;
            if (d.slot.kind == Ref::State) clone.slots[device] = d.slot;
            WriteSlot(machine, d.slot, device);
        }
    }
    // All interrupt objects are placed before the DPCs, timers and connections are filled in, so a
    // Kernel name used as a context or lock resolves whatever the order of the entries. Their
    // fields follow further down.
    for (const auto& c : s.connections) PlaceKernelObject(clone, c.object, sizeof(KINTERRUPT));
    // The kernel objects take this machine as theirs; armed timers are armed here for their due time.
    clone.objects.clear();
    for (const auto& o : s.objects) {
        void* p = Resolve(machine, o.ref);
        if (p == nullptr) continue;
        clone.objects.emplace_back(o.kind, o.ref);
        switch (o.kind) {
            case kDpc: {
                auto* d = static_cast<KDPC*>(p);
                d->Machine = &machine;
                // The copied pointer refers to a processor of the other machine. The DPC counts as
                // not queued until the queue loop below.
                d->Processor = nullptr;
                d->DeferredContext = o.context.kind == Ref::Null ? nullptr : Resolve(machine, o.context);
                break;
            }
            case kTimer: {
                auto* t = static_cast<KTIMER*>(p);
                t->Machine = &machine;
                t->EventAt = 0;
                // Marks the timer as not armed. The two arming loops below rely on this to tell
                // which timers they have already handled.
                t->EventSeq = 0;
                t->SetOn = nullptr;
                t->Dpc = static_cast<KDPC*>(Resolve(machine, o.dpc));
                // No waiters are carried over: the CE's threads start anew and wait again by
                // themselves. The copied links would lead into the other machine's lists.
                EmptyListHead(machine, &t->Header.WaitListHead);
                break;
            }
            // The signal state stays as copied; only the list of waiters is emptied.
            case kEvent: EmptyListHead(machine, &static_cast<KEVENT*>(p)->Header.WaitListHead); break;
        }
    }
    // The registrations, after the joining CE's own in each list.
    for (const auto& c : s.connections) {
        auto* interrupt = static_cast<PKINTERRUPT>(Resolve(machine, Ref{Ref::Kernel, c.object, 0}));
        interrupt->ServiceRoutine = c.routine;
        interrupt->ServiceContext = c.context.kind == Ref::Null ? nullptr : Resolve(machine, c.context);
        interrupt->SpinLock = 0;
        // An empty name stands for the interrupt's own lock, which now lies in the new object at
        // another address.
        interrupt->ActualLock = c.lock.kind == Ref::Null ? &interrupt->SpinLock : static_cast<PKSPIN_LOCK>(Resolve(machine, c.lock));
        interrupt->Vector = c.vector;
        interrupt->Irql = c.irql;
        interrupt->SynchronizeIrql = c.synchronizeIrql;
        interrupt->Mode = c.mode;
        interrupt->ProcessorEnableMask = c.processorEnableMask;
        interrupt->Machine = &machine;
        interrupt->Connected = TRUE;
        if (c.slot.kind == Ref::State) clone.slots[interrupt] = c.slot;
        WriteSlot(machine, c.slot, interrupt);
        // Connected last, when routine, context, lock and levels are all filled in.
        platform::kernel::AddInterruptConnection(machine, interrupt);
    }
    for (ULONG number : s.shutdownDevices) {
        if (const auto it = devices.find(number); it != devices.end()) platform::kernel::AddShutdownDevice(machine, it->second);
    }
    std::vector<PKBUGCHECK_CALLBACK_RECORD> records;
    for (const auto& b : s.bugChecks) {
        auto* record = static_cast<PKBUGCHECK_CALLBACK_RECORD>(Resolve(machine, b.record));
        if (record == nullptr) continue;
        record->CallbackRoutine = b.routine;
        record->Buffer = b.buffer.kind == Ref::Null ? nullptr : Resolve(machine, b.buffer);
        record->Length = b.length;
        record->Component = static_cast<PUCHAR>(ValueOn(machine, b.component));
        // The value that TakeWith looks for in a registered record, so this CE can be snapshotted
        // in turn.
        record->State = 1;
        records.push_back(record);
    }
    // Gathered first and handed over in one call, in the snapshot's order.
    if (!records.empty()) platform::kernel::AddBugCheckCallbacks(machine, records);
    clone.imageLoadRoutines = s.imageLoadRoutines;
    for (PLOAD_IMAGE_NOTIFY_ROUTINE routine : s.imageLoadRoutines) platform::kernel::AddImageLoadNotify(machine, routine);
    // The clock as the running CE's stood, then its timers: on the ticks in the order they expire
    // there, the others at their time.
    if (s.clock.tickDriven) {
        // Tick numbers are absolute, so the count must stand before the timers are armed: a timer
        // due at tick 1050 is 50 ticks away when the count is 1000.
        platform::kernel::MakeClockTickDrivenFrom(machine, s.clock.ticks, s.clock.systemTime, s.clock.interruptTime);
    }
    for (const Ref& ref : s.tickTimers) {
        if (auto* t = static_cast<KTIMER*>(Resolve(machine, ref))) {
            const auto it = std::find_if(s.objects.begin(), s.objects.end(), [&](const Snapshot::Object& o) { return o.kind == kTimer && o.ref == ref; });
            // Follows the order of tickTimers, so timers due at the same tick keep their order.
            // The EventSeq test keeps a name listed twice from being armed twice.
            if (it != s.objects.end() && it->armed && it->onTicks && t->EventSeq == 0) platform::kernel::ArmTimerAtTick(machine, t, it->dueNs);
        }
    }
    for (const auto& o : s.objects) {
        if (o.kind != kTimer || !o.armed) continue;
        auto* t = static_cast<KTIMER*>(Resolve(machine, o.ref));
        // This pass takes the armed timers that the one above did not; a timer already armed there
        // has a nonzero EventSeq and is left alone.
        if (t == nullptr || t->EventSeq != 0) continue;
        if (o.onTicks) {
            platform::kernel::ArmTimerAtTick(machine, t, o.dueNs);
        } else {
            platform::kernel::ArmTimerAt(t, o.dueNs);
        }
    }
    // The queued DPCs, each on the processor it waited on, in its queue order.
    for (const auto& q : s.queuedDpcs) {
        auto* dpc = static_cast<PKDPC>(Resolve(machine, q.dpc));
        if (dpc == nullptr) continue;
        // TakeWith listed the entries processor by processor from the front of each queue, so
        // queueing them one after another restores each order.
        platform::kernel::QueueDpcOn(dpc, ValueOn(machine, q.argument1), ValueOn(machine, q.argument2), &machine.processor(static_cast<int>(q.processor)));
    }
    if (auto* parts = machine.FindAttachment<CloneParts>()) {
        for (const auto& [name, bytes] : s.parts) {
            if (std::find(ownParts.begin(), ownParts.end(), name) != ownParts.end()) continue;
            // The name is known to exist from the check in the first half, so at() does not throw.
            const Part& part = parts->parts.at(name);
            part.install(bytes);
            const auto routines = s.partRoutines.find(name);
            // After the bytes, so that the routines are set on the part's restored state.
            if (part.installRoutines && routines != s.partRoutines.end()) part.installRoutines(routines->second);
        }
    }
    clone.threads.clear();
    for (const auto& t : s.threads) {
        void* context = t.context.kind == Ref::Null ? nullptr : Resolve(machine, t.context);
        // Started after everything else because the routine runs from its beginning and may use
        // the State, events, timers and parts restored above.
        sim::Context& c = platform::kernel::StartSystemThread(machine, t.routine, context);
        // The thread has a new context id on this machine, so the record is filed under that one
        // for a later snapshot.
        clone.threads[c.id()] = CloneState::Thread{t.routine, t.context};
    }
    return {};
}
}  // namespace

}  // namespace platform::clone
