// A CE's software as values, so that a running CE can be copied whole into another: what the
// kernel is handed by a CE driver is named as (driver, offset in its State), as a guest address in
// the CE's memory, as an object the kernel owns, or as the firmware model's own; anything else is
// an unclonable registration and a bug check of the CE. A snapshot holds the CE's memory, its
// pool's bookkeeping, its contiguous memory, every CE driver's State and the kernel objects in
// them with their armed timers and queued DPCs, and what the CE drivers registered with the kernel
// (interrupt connections, bug-check callbacks, shutdown notifications, image-load routines); it is
// installed into another CE of the same memory size whose drivers were made without running their
// entry points, and the two then go on alike.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/nt/io.h"
#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"
#include "platform/nt/ps.h"
#include "sim/core/pool.h"

namespace sim {
class Machine;
}

namespace platform::clone {

// Bug check code of an unclonable registration: parameter 1 the call (below), 2 the object or
// context's host address.
constexpr ULONG UNCLONABLE_REGISTRATION = 0x0000C10E;
enum Call : ULONG {
    kInitializeDpc = 1,
    kInsertQueueDpc = 2,
    kSetTimer = 3,
    kConnectInterrupt = 4,
    kRegisterBugCheckCallback = 5,
    kRegisterShutdownNotification = 6,
    kCreateSystemThread = 7,
};


// How an object or context handed to the kernel is named. Kernel: an object the kernel owns for
// a CE driver (an interrupt or device object), kept outside the CE's memory so that the memory
// holds no host address, and named by its number.
struct Ref {
    enum Kind : UCHAR { Null, State, Guest, Firmware, Kernel } kind = Null;
    ULONG driver = 0;  // State: the CE driver's place among the machine's loaded drivers; Kernel: the object's number
    ULONG offset = 0;  // State, Kernel: the offset in the State or object; Guest: the guest address
    friend bool operator==(const Ref&, const Ref&) = default;
};

// Whether the machine's software must be clonable: a CE (it has physical memory) that runs a CE
// driver.
bool Clonable(sim::Machine& machine);
// Names `p` on the running machine; false when it is none of the kinds above.
bool Name(const void* p, Ref* out);
// The same on `machine`, whichever context runs.
bool Name(sim::Machine& machine, const void* p, Ref* out);
// The host address a name gives on `machine` (null for Null, Firmware or a bad name).
void* Resolve(sim::Machine& machine, const Ref& ref);
// Called by the kernel at each registration: on a clonable CE, an object or context that cannot be
// named is the CE's bug check (after a timeline line naming the call). Records a DPC, timer or
// event object by its name, so that a snapshot can carry it.
void Check(Call call, const void* p);
enum ObjectKind : UCHAR { kDpc = 1, kTimer = 2, kEvent = 3 };
void NoteObject(ObjectKind kind, const void* object);
// A system thread a CE driver created (its context named): a snapshot waits for it to be in its
// wait.
void NoteThread(std::uint64_t contextId, PKSTART_ROUTINE startRoutine, const void* startContext);

// Kernel-owned objects. Whether the object for a registration by `driverObject` (a device) or with
// `context` (an interrupt) is the kernel's own on the running machine: on a clonable CE, for a CE
// driver or anything but the firmware model's context.
bool OwnsDevice(PDRIVER_OBJECT driverObject);
bool OwnsConnection(const void* context);
// A zeroed kernel-owned object of `bytes` (null when none can be had), and its end (false for a
// pointer that is no kernel-owned object, which the caller frees its own way).
void* NewKernelObject(std::size_t bytes);
bool FreeKernelObject(void* object);
// The kernel's objects for the CE's firmware model (its interrupt objects, anything else it hands
// the kernel that is no CE driver's): on a CE they lie outside its RAM as well, which a
// resynchronisation's copy overwrites whole with the running CE's bytes, but they are never
// numbered nor carried by a snapshot (the joining CE keeps its own firmware). Whether the running
// machine keeps them so (it is a CE), and a zeroed one of `bytes` (null when none can be had);
// FreeKernelObject ends it.
bool KeepsFirmwareObjects();
void* NewFirmwareObject(std::size_t bytes);
// Where the CE driver keeps a kernel-owned object the kernel handed it (the out-parameter of the
// call): a snapshot's install writes the joining CE's object there.
void NoteSlot(const void* object, const void* slot);
// An image-load routine registered on a clonable CE.
void NoteImageLoadRoutine(PLOAD_IMAGE_NOTIFY_ROUTINE routine);

// A part of a CE's state kept outside its kernel and drivers (processor 0's): a snapshot saves
// it by name, an install gives it back, and the State hash takes its own hash. Its owner adds it
// for the boot and removes it when it goes.
// A part may also hold host routines the CE's drivers registered (system services, host-bound
// routines): they travel beside the bytes, as the drivers' dispatch routines do, and must reach
// what they work on only through the machine they run on, never by a pointer they keep.
struct Part {
    std::function<std::vector<std::uint8_t>()> save;
    std::function<void(const std::vector<std::uint8_t>&)> install;
    std::function<std::uint64_t()> hash;
    std::function<std::any()> saveRoutines;
    std::function<void(const std::any&)> installRoutines;
    // Whether the joining CE can take these bytes (a part whose size varies checks them whole
    // here, so that its install cannot fail); unset: the same size as its own.
    std::function<bool(const std::vector<std::uint8_t>&)> accepts;
};

// A part's bytes, field by field, little-endian; the reader answers false once a field would pass
// the end, and from then on.
class PartWriter {
public:
    void U8(std::uint8_t v) { bytes_.push_back(v); }
    void U32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void U64(std::uint64_t v) {
        U32(static_cast<std::uint32_t>(v));
        U32(static_cast<std::uint32_t>(v >> 32));
    }
    void Text(const std::string& text) {
        U32(static_cast<std::uint32_t>(text.size()));
        bytes_.insert(bytes_.end(), text.begin(), text.end());
    }
    std::vector<std::uint8_t> Take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};
class PartReader {
public:
    explicit PartReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    bool U8(std::uint8_t& v) {
        if (!ok_ || bytes_.size() - at_ < 1) return ok_ = false;
        v = bytes_[at_++];
        return true;
    }
    bool U32(std::uint32_t& v) {
        if (!ok_ || bytes_.size() - at_ < 4) return ok_ = false;
        v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(bytes_[at_++]) << (8 * i);
        return true;
    }
    bool U64(std::uint64_t& v) {
        std::uint32_t lo = 0, hi = 0;
        if (!U32(lo) || !U32(hi)) return false;
        v = (static_cast<std::uint64_t>(hi) << 32) | lo;
        return true;
    }
    // At most `limit` bytes.
    bool Text(std::string& text, std::size_t limit) {
        std::uint32_t n = 0;
        if (!U32(n) || n > limit || bytes_.size() - at_ < n) return ok_ = false;
        text.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
        at_ += n;
        return true;
    }
    bool AtEnd() const { return ok_ && at_ == bytes_.size(); }

private:
    const std::vector<std::uint8_t>& bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};
void AddPart(sim::Machine& machine, const std::string& name, Part part);
void RemovePart(sim::Machine& machine, const std::string& name);

struct Snapshot {
    ULONGLONG memoryBytes = 0;
    // The RAM pages that are not zero, and their bytes (4096 each, in the same order).
    std::vector<ULONG> pages;
    std::vector<std::uint8_t> pageBytes;
    sim::Pool::GuestBookkeeping pool;
    std::vector<std::pair<ULONG, ULONG>> contiguous;  // physical, length
    struct DriverState {
        std::string name;
        std::vector<std::uint8_t> bytes;
        // Its driver object's routines (DriverEntry set them on the running CE).
        PDRIVER_UNLOAD unload = nullptr;
        std::vector<PDRIVER_DISPATCH> dispatch;
    };
    std::vector<DriverState> states;
    struct Object {
        ObjectKind kind = kDpc;
        Ref ref;
        // A timer armed: its due time (virtual ns, or its due tick when armed on the delivered
        // ticks), period and DPC.
        bool armed = false;
        bool onTicks = false;
        ULONGLONG dueNs = 0;
        LONG periodMs = 0;
        Ref dpc;
        // A DPC: its context.
        Ref context;
    };
    std::vector<Object> objects;
    // The CE drivers' system threads, each in its one wait: started anew on the joining CE, where
    // they reach the same wait.
    struct Thread {
        PKSTART_ROUTINE routine = nullptr;
        Ref context;
    };
    std::vector<Thread> threads;
    // A value handed to the kernel that is either named or kept as it is (a DPC's system argument,
    // a bug-check component string in the image).
    struct Value {
        Ref ref;
        ULONG_PTR raw = 0;  // when ref is Null
    };
    // Queued DPCs of the CE drivers: processor by processor, each in its queue order.
    struct QueuedDpc {
        ULONG processor = 0;
        Ref dpc;
        Value argument1, argument2;
    };
    std::vector<QueuedDpc> queuedDpcs;
    // Interrupt connections, vector by vector, each in connection order; the object is the
    // kernel's, numbered.
    struct Connection {
        ULONG object = 0;
        Ref slot;
        PKSERVICE_ROUTINE routine = nullptr;
        Ref context;
        Ref lock;  // Null: the object's own lock
        ULONG vector = 0;
        KIRQL irql = 0, synchronizeIrql = 0;
        KINTERRUPT_MODE mode = LevelSensitive;
        KAFFINITY processorEnableMask = 0;
    };
    std::vector<Connection> connections;
    // The CE drivers' device objects (the kernel's, numbered), driver by driver in the order of
    // its device list, with their extensions' bytes; and those registered for shutdown
    // notification, in registration order.
    struct Device {
        ULONG object = 0;
        ULONG driver = 0;
        Ref slot;
        ULONG deviceType = 0, characteristics = 0, flags = 0;
        CCHAR stackSize = 0;
        std::vector<std::uint8_t> extension;
        std::vector<WCHAR> name;
    };
    std::vector<Device> devices;
    std::vector<ULONG> shutdownDevices;
    // Bug-check callbacks, newest first (the order they are called in).
    struct BugCheck {
        Ref record;
        PKBUGCHECK_CALLBACK_ROUTINE routine = nullptr;
        Ref buffer;
        ULONG length = 0;
        Value component;
    };
    std::vector<BugCheck> bugChecks;
    std::vector<PLOAD_IMAGE_NOTIFY_ROUTINE> imageLoadRoutines;
    ULONG nextKernelObject = 1;
    // The kernel's clock once delivered ticks drive it, and the timers armed on those ticks in
    // the order the ticks expire them.
    struct Clock {
        bool tickDriven = false;
        ULONGLONG ticks = 0;
        LONGLONG systemTime = 0;
        LONGLONG interruptTime = 0;
    } clock;
    std::vector<Ref> tickTimers;
    // The parts by name, in name order, and the routines of those that hold some.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> parts;
    std::map<std::string, std::any> partRoutines;
    // The memory's hash and the rest's, beside it.
    std::uint64_t memoryHash = 0;
    std::uint64_t stateHash = 0;
};

// Takes `machine`'s snapshot; answers the refusal (nothing changed) or an empty string. Refused
// while a CE system thread runs outside its wait, a work item waits, an interrupt of a CE driver
// waits for its service, or on a machine that is no clonable CE.
std::string Take(sim::Machine& machine, Snapshot* out);
// Installs a snapshot into a powered CE of the same memory size whose drivers (the same, in the
// same order) were made without running their entry points, whose pool holds nothing, whose
// kernel holds no object of theirs, with at least the snapshot's processors and whose parts are
// the snapshot's (the same names, the same sizes); answers the refusal (nothing changed) or an
// empty string. The carried registrations follow the joining CE's own (the firmware model's) in
// each list, as they followed them on the running CE.
std::string Install(sim::Machine& machine, const Snapshot& snapshot);
// The same into a CE whose guest runtime has started as the running CE's did (its pool holds the
// runtime's own blocks, at the places the running CE's hold them): the snapshot's pool
// bookkeeping replaces the CE's own.
std::string InstallOverRuntime(sim::Machine& machine, const Snapshot& snapshot);
// A CE's software state for a joining CE whose memory came by the resynchronisation's copy: the
// snapshot without the memory's pages (taken while the running CE stands at its restart).
std::string TakeSoftwareState(sim::Machine& machine, Snapshot* out);
// Installs it over the joining CE's runtime as InstallOverRuntime does, the CE's memory left as the
// copy made it and the parts named in `ownParts` left as they are (the joining CE's processor, which
// its restart loads from the state the copy carried).
std::string InstallSoftwareState(sim::Machine& machine, const Snapshot& snapshot, const std::vector<std::string>& ownParts);
// The host routines the CE's drivers bound (the parts' routines: system services, host-bound and
// real-mode routines), as a snapshot carries them, and their binding on another CE, so that a
// joining CE reaches the running CE's routines at the same addresses before its state is installed.
std::map<std::string, std::any> SaveRoutines(sim::Machine& machine);
void InstallRoutines(sim::Machine& machine, const std::map<std::string, std::any>& routines);
// The hand-over of a CE's software state in a resynchronisation, bound by the CE model of a pair
// for each boot: `offer` on the running CE as it leaves through its knothole (its software state
// taken for the joining CE); `install` on a joining CE at its restart area's trampoline (the
// running CE's state installed, waited for while it is not there yet; answers why not, empty:
// installed). A CE without them offers nothing and has nothing to install.
struct JoinHooks {
    std::function<void(sim::Machine&)> offer;
    std::function<std::string(sim::Machine&)> install;
};
void SetJoinHooks(sim::Machine& machine, JoinHooks hooks);
// On the running machine.
void OfferSoftwareState();
bool AwaitsSoftwareState();
std::string InstallOfferedSoftwareState();
// A hash of the CE's State records and registrations, beside its memory's hash.
std::uint64_t StateHash(sim::Machine& machine);
// The canonical hash of the CE drivers' States, one after the other in load order: their plain
// values without the bytes the kernel keeps there and without each driver's counting fields, so
// that two CEs in lockstep hash alike at one boundary.
std::uint64_t CanonicalStateHash(sim::Machine& machine);
// The State bytes of the CE driver loaded under `name` (matched case-insensitively), or an empty
// span when the machine has no such CE driver.
std::span<std::uint8_t> DriverState(sim::Machine& machine, const std::string& name);

}  // namespace platform::clone
