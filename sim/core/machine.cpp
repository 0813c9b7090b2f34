#include "sim/core/machine.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "platform/eventlog/eventlog.h"
#include "platform/files/machine_files.h"
#include "sim/core/debug_watch.h"
#include "platform/nt/driver.h"
#include "platform/nt/handles.h"
#include "platform/nt/io.h"
#include "platform/registry/registry.h"

namespace sim {

namespace {
constexpr TimeNs kTickNs = static_cast<TimeNs>(Machine::kTimeIncrement) * 100;
constexpr std::uintptr_t kPoolArenaBase = 0x0000500000000000ull;
constexpr std::uintptr_t kPoolArenaStride = 0x0000000100000000ull;

std::string Hex(ULONG_PTR v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08" PRIXPTR, static_cast<std::uintptr_t>(v));
    return buf;
}
}  // namespace

struct Machine::Loaded {
    std::string name;
    std::type_index type{typeid(void)};
    std::unique_ptr<platform::Driver> instance;
    DRIVER_OBJECT object{};
    std::u16string driverName;
    std::u16string registryPath;
};

std::size_t NewTypeSlot() {
    static std::atomic<std::size_t> next{0};
    return next.fetch_add(1, std::memory_order_relaxed);
}

Machine* CurrentMachine() {
    World* w = World::Current();
    return w != nullptr ? w->Running().machine : nullptr;
}

Machine::Machine(World& world, std::string name, std::string folder, int processors, int index)
    : world_(world), name_(std::move(name)), folder_(std::move(folder)), index_(index), processorCount_(0) {
    SetProcessorCount(processors);
    // Each machine's pool at its own fixed place, 4 GiB apart, so that pool addresses (in bug
    // checks and wherever code orders by address) repeat from run to run.
    pool_.UseArena(kPoolArenaBase + static_cast<std::uintptr_t>(index) * kPoolArenaStride);
}

Machine::~Machine() {
    // Driver instances and image data live in the pool's arena: they go before it.
    loaded_.clear();
    ClearAttachments();
    if (debugLogFd_ >= 0) ::close(debugLogFd_);
}

void Machine::SetProcessorCount(int count) {
    if (state_ != MachineState::Off || count < 1 || count > 32) return;
    processorCount_ = count;
    world_.MachinesChanged();
    processors_.clear();
    for (int n = 0; n < count; ++n) {
        auto p = std::make_unique<Processor>();
        p->machine = this;
        p->number = static_cast<ULONG>(n);
        p->stopped = true;
        processors_.push_back(std::move(p));
    }
}

platform::Registry& Machine::registry() { return *registry_; }

void Machine::FlushRegistry() {
    if (registry_) registry_->Flush();
}
platform::HandleTable& Machine::handles() { return *handles_; }
platform::EventLog& Machine::systemLog() { return *systemLog_; }
platform::EventLog& Machine::applicationLog() { return *applicationLog_; }
platform::MachineFiles& Machine::files() { return *files_; }

ULONGLONG Machine::TickCount() const { return (world_.Now() - bootTime_) / kTickNs; }

LONGLONG Machine::SystemTime() const {
    return systemTimeBase_ + static_cast<LONGLONG>(TickCount()) * kTimeIncrement;
}

void Machine::SetSystemTime(LONGLONG time) {
    systemTimeBase_ = time - static_cast<LONGLONG>(TickCount()) * kTimeIncrement;
}

LONGLONG Machine::PreciseSystemTime() const {
    return systemTimeBase_ + static_cast<LONGLONG>((world_.Now() - bootTime_) / 100);
}

LONGLONG Machine::InterruptTime() const { return static_cast<LONGLONG>(TickCount()) * kTimeIncrement; }

void Machine::DebugPrint(const std::string& text) {
    std::string out;
    const TimeNs now = world_.Now();
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "[%6" PRIu64 ".%09" PRIu64 "] ", now / kNsPerSec, now % kNsPerSec);
    for (char c : text) {
        if (debugAtLineStart_) {
            out += stamp;
            debugAtLineStart_ = false;
        }
        out += c;
        if (c == '\n') {
            debugLines_.push_back(debugPartial_);
            if (const DebugLineWatch& w = Hardware<DebugLineWatch>(); w.watch) w.watch(std::string(debugLines_.back()));
            debugPartial_.clear();
            debugAtLineStart_ = true;
        } else {
            debugPartial_ += c;
        }
    }
    if (!folder_.empty()) {
        // The file stays open for appending from the first line on: opened for each line, it
        // cost a file open and close a line.
        if (debugLogFd_ < 0) {
            const std::string path = (std::filesystem::path(folder_) / "debug.log").string();
            debugLogFd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        }
        for (std::size_t done = 0; debugLogFd_ >= 0 && done < out.size();) {
            const ssize_t n = ::write(debugLogFd_, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    }
    if (echoDebug_) std::fputs(out.c_str(), stderr);
}

std::vector<std::pair<std::string, platform::Driver*>> Machine::LoadedDrivers() const {
    std::vector<std::pair<std::string, platform::Driver*>> out;
    for (const auto& d : loaded_) out.emplace_back(d->name, d->instance.get());
    return out;
}

platform::Driver* Machine::LoadedDriver(std::size_t i) const { return i < loaded_.size() ? loaded_[i]->instance.get() : nullptr; }

DRIVER_OBJECT* Machine::LoadedDriverObject(std::size_t i) const { return i < loaded_.size() ? &loaded_[i]->object : nullptr; }

platform::Driver* Machine::FindDriver(std::type_index type) const {
    for (const auto& d : loaded_) {
        if (d->type == type) return d->instance.get();
    }
    return nullptr;
}

platform::Driver* Machine::FindDriverBySlot(std::size_t slot, std::type_index type) {
    if (slot < driverSlotKnown_.size() && driverSlotKnown_[slot]) return driverBySlot_[slot];
    if (slot >= driverSlotKnown_.size()) {
        driverSlotKnown_.resize(slot + 1, false);
        driverBySlot_.resize(slot + 1, nullptr);
    }
    driverBySlot_[slot] = FindDriver(type);
    driverSlotKnown_[slot] = true;
    return driverBySlot_[slot];
}

void Machine::ForgetDriverLookups() {
    driverSlotKnown_.clear();
    driverBySlot_.clear();
}

void Machine::ClearAttachments() {
    // Newest first: a later attachment may refer to an earlier one.
    while (!attachOrder_.empty()) {
        const std::size_t slot = attachOrder_.back();
        attachOrder_.pop_back();
        std::unique_ptr<Attachment> entry = std::move(attachments_[slot]);
        entry.reset();
    }
    attachments_.clear();
}

platform::Driver* Machine::FindDriver(const std::string& name) const {
    for (const auto& d : loaded_) {
        if (d->name == name) return d->instance.get();
    }
    return nullptr;
}

bool Machine::OpenStores() {
    namespace fs = std::filesystem;
    registry_ = std::make_unique<platform::Registry>();
    handles_ = std::make_unique<platform::HandleTable>();
    if (folder_.empty()) return true;
    std::error_code ec;
    fs::create_directories(folder_, ec);
    const fs::path regFile = fs::path(folder_) / "registry.reg";
    registry_->SetSyncToDisk(false);
    // A change reaches the file soon after, with those that follow it, rather than each at once
    // (the management service alone stamps a time into the registry every 30 s).
    registry_->SetWriteBehind([this] { world_.RegistryBehind(*this); });
    if (fs::exists(regFile)) {
        if (auto error = registry_->LoadFile(regFile)) {
            Note("cannot boot: registry.reg: " + error->ToString());
            return false;
        }
    } else if (registry_->BindFile(regFile) < 0) {
        Note("cannot boot: registry.reg cannot be written");
        return false;
    }
    files_ = std::make_unique<platform::MachineFiles>(fs::path(folder_));
    files_->beforeHostWrite = [](const void* buffer, std::size_t bytes) { PhysicalMemory::BeforeHostWrite(buffer, bytes); };
    // The system disk as installed: its configuration folder, where drivers keep their files.
    std::error_code made;
    fs::create_directories(fs::path(folder_) / "Windows" / "System32" / "Config", made);
    if (made) {
        Note("cannot boot: Windows/System32/Config: " + made.message());
        return false;
    }
    std::string error;
    if (platform::EventLog::Open(fs::path(folder_) / "eventlog" / "System.evt", {}, systemLog_, error) < 0 ||
        platform::EventLog::Open(fs::path(folder_) / "eventlog" / "Application.evt", {}, applicationLog_, error) < 0) {
        Note("cannot boot: event log: " + error);
        return false;
    }
    return true;
}

PhysicalMemory& Machine::InstallPhysicalMemory() {
    if (!physical_) physical_ = std::make_unique<PhysicalMemory>();
    return *physical_;
}

void Machine::PowerOn() {
    if (state_ != MachineState::Off) return;
    if (powerOnHook_) powerOnHook_();
    if (physical_) {
        physical_->PowerOn();
        pool_.UseGuestRegion(physical_->RamBytes(0, physical_->Size()) + kKernelMemoryStart,
                             static_cast<std::size_t>(physical_->Size() - kKernelMemoryStart));
    }
    ++bootId_;
    bootTime_ = world_.Now();
    systemTimeBase_ = kWorldEpoch + static_cast<LONGLONG>(bootTime_ / 100);
    debugAtLineStart_ = true;
    debugPartial_.clear();
    shutdownAsked_ = false;
    Note("power on");
    if (!OpenStores()) {
        CloseStores();
        return;
    }
    state_ = MachineState::Running;
    world_.MachinesChanged();
    for (auto& p : processors_) {
        p->irql = PASSIVE_LEVEL;
        p->nesting = 0;
        p->stallEnd = 0;
        p->samePicks = 0;
        if (p->time < world_.Now()) p->time = world_.Now();
        p->interrupts.clear();
        p->dpcs.clear();
        p->stopped = false;
        p->noThreads = false;
        world_.CreateIdleContext(*this, *p);
    }
    world_.CreateThreadContext(*this, "boot", [this] { BootThread(); }, 12);
}

void Machine::BootThread() {
    for (const DriverSpec& spec : drivers_) {
        if (state_ != MachineState::Running) return;
        LoadDriver(spec);
    }
    Note("boot complete, " + std::to_string(loaded_.size()) + " driver(s) loaded");
}

void Machine::LoadDriversNow(const std::vector<DriverSpec>& drivers) {
    for (const DriverSpec& spec : drivers) {
        if (state_ != MachineState::Running) return;
        LoadDriver(spec);
    }
}

void Machine::LoadDriver(const DriverSpec& spec) {
    auto loaded = std::make_unique<Loaded>();
    loaded->name = spec.name;
    loaded->instance = spec.make();
    const platform::Driver& instance = *loaded->instance;
    loaded->type = std::type_index(typeid(instance));
    loaded->driverName = u"\\Driver\\" + std::u16string(spec.name.begin(), spec.name.end());
    loaded->registryPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" +
                           std::u16string(spec.name.begin(), spec.name.end());
    loaded->object.Type = 4;
    loaded->object.Size = sizeof(DRIVER_OBJECT);
    loaded->object.DriverName =
        UNICODE_STRING{static_cast<USHORT>(loaded->driverName.size() * 2), static_cast<USHORT>(loaded->driverName.size() * 2),
                       loaded->driverName.data()};
    UNICODE_STRING path{static_cast<USHORT>(loaded->registryPath.size() * 2),
                        static_cast<USHORT>(loaded->registryPath.size() * 2), loaded->registryPath.data()};
    for (auto& notify : imageLoadNotify) notify(spec.name + ".sys");
    Loaded* entry = loaded.get();
    loaded_.push_back(std::move(loaded));
    ForgetDriverLookups();
    if (skipDriverEntries_) return;
    const NTSTATUS status = entry->instance->DriverEntry(&entry->object, &path);
    if (status < 0) {
        // A failed entry unloads the driver again; nothing calls its unload routine.
        Note("driver " + spec.name + " failed to load, status " + Hex(static_cast<ULONG>(status)));
        for (auto it = loaded_.begin(); it != loaded_.end(); ++it) {
            if (it->get() == entry) {
                loaded_.erase(it);
                break;
            }
        }
        ForgetDriverLookups();
        return;
    }
    Note("driver " + spec.name + " loaded");
}

void Machine::StopProcessor(ULONG n) {
    Processor& p = processor(n);
    p.stopped = true;
    p.interrupts.clear();
    p.dpcs.clear();
    Note("processor " + std::to_string(n) + " stopped");
}

void Machine::StopNow(const std::string& why, StopCause cause) {
    if (state_ == MachineState::Off || state_ == MachineState::Stopping) return;
    state_ = MachineState::Stopping;
    if (world_.Now() > stopBegan_) stopBegan_ = world_.Now();
    world_.MachinesChanged();
    lastStopCause_ = cause;
    if (!why.empty()) Note(why);
    if (stopHook_) stopHook_(cause);
    world_.KillMachineContexts(*this);
    if (liveContexts == 0) FinishStop();
}

void Machine::PowerOff(const std::string& why) {
    restartPending_ = false;
    StopNow(why, StopCause::PowerOff);
}

void Machine::Shutdown() {
    if (state_ != MachineState::Running || shutdownAsked_) return;
    shutdownAsked_ = true;
    Note("shutdown at the operator's request");
    const std::uint64_t boot = bootId_;
    world_.ScheduleAfter(kShutdownLimit, this, [this, boot] {
        if (bootId_ != boot || state_ != MachineState::Running) return;
        restartPending_ = false;
        StopNow("shutdown did not end within " + std::to_string(kShutdownLimit / kNsPerSec) + " s: power off",
                StopCause::PowerOff);
    });
    world_.CreateThreadContext(*this, "shutdown", [this] {
        if (shutdownNotify) shutdownNotify();
        restartPending_ = false;
        StopNow("shut down: power off", StopCause::Shutdown);
        throw MachineStopped{};
    }, 12);
}

void Machine::Restart(const std::string& why) {
    if (state_ == MachineState::Off) {
        PowerOn();
        return;
    }
    restartPending_ = true;
    StopNow(why, StopCause::Restart);
}

void Machine::BugCheck(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
    Context* self = world_.Self();
    if (state_ != MachineState::Running) {
        if (self != nullptr && self->kind() != ContextKind::Host && self->machine() == this && !world_.InEvent()) {
            self->unwinding = true;
        }
        throw MachineStopped{};
    }
    state_ = MachineState::BugChecking;
    BugCheckRecord record;
    record.code = code;
    record.parameters[0] = p1;
    record.parameters[1] = p2;
    record.parameters[2] = p3;
    record.parameters[3] = p4;
    record.at = world_.Now();
    lastBugCheck_ = record;
    ++bugCheckCount_;
    // Every other processor freezes; this one runs the callbacks at the highest level.
    Processor* mine = world_.Running().processor;
    for (auto& p : processors_) {
        if (p.get() != mine) p->stopped = true;
    }
    if (mine != nullptr) mine->irql = HIGH_LEVEL;
    const std::string text = "*** STOP: " + Hex(code) + " (" + Hex(p1) + ", " + Hex(p2) + ", " + Hex(p3) + ", " + Hex(p4) + ")";
    DebugPrint(text + "\n");
    // The timeline (and so the trace hash) shows pool addresses, which repeat from run to run,
    // but not other host addresses (a thread's stack), which do not.
    auto shown = [this](ULONG_PTR v) {
        return v > 0xFFFFFFFFull && !pool_.Contains(v) ? std::string("<host address>") : Hex(v);
    };
    Note("*** STOP: " + Hex(code) + " (" + shown(p1) + ", " + shown(p2) + ", " + shown(p3) + ", " + shown(p4) + ")");
    if (bugCheckHook_) {
        const auto callbacks = [&] {
            try {
                bugCheckHook_(record);
            } catch (const MachineStopped&) {
            }
        };
        // A bug check that guest code ran into (a trap, a routine that did not leave) comes from
        // the processor's idle context: the callbacks run there as host work of that processor,
        // so that their busy waits go on, rather than as a guest that can run no more.
        if (mine != nullptr && mine->nesting == 0 && self != nullptr && self->kind() == ContextKind::Idle &&
            mine->current == self && !world_.InEvent()) {
            world_.RunOnProcessor(*mine, HIGH_LEVEL, callbacks);
        } else {
            callbacks();
        }
    }
    // The STOP line above says why; a crash asked for from outside says who asked.
    const bool operatorCrash = operatorCrash_;
    operatorCrash_ = false;
    if (state_ != MachineState::BugChecking) {
        // A callback ended the machine itself (a reset through its firmware, as a CE's transport
        // does when it cannot send its last notices): that stop, and the restart it asks for, stand.
        if (self != nullptr && self->kind() != ContextKind::Host && self->machine() == this && !world_.InEvent()) {
            self->unwinding = true;
        }
        throw MachineStopped{};
    }
    restartPending_ = false;
    state_ = MachineState::Running;  // lets StopNow proceed from the bug-check state
    StopNow(operatorCrash ? "crashed at the operator's request" : "", operatorCrash ? StopCause::OperatorCrash : StopCause::BugCheck);
    if (self != nullptr && self->kind() != ContextKind::Host && self->machine() == this && !world_.InEvent()) {
        self->unwinding = true;
    }
    throw MachineStopped{};
}

void Machine::Crash() {
    if (state_ != MachineState::Running) return;
    // Non-maskable: taken at once whatever the processor is doing, at any IRQL.
    Processor* target = nullptr;
    for (auto& p : processors_) {
        if (!p->stopped) {
            target = p.get();
            break;
        }
    }
    if (target == nullptr) return;
    world_.RequestInterrupt(*target, HIGH_LEVEL, [this] {
        operatorCrash_ = true;
        BugCheck(0x000000E2, 0, 0, 0, 0);  // a manually initiated crash
    }, true);
}

void Machine::CloseStores() {
    systemLog_.reset();
    applicationLog_.reset();
    files_.reset();
    handles_.reset();
    if (registry_) registry_->Flush();
    registry_.reset();
}

void Machine::FinishStop() {
    if (state_ != MachineState::Stopping) return;
    // A shutdown unloads no driver: what they hold then is still theirs, not a leak, and the
    // timeline gives the count with the list in the debug log. After any other stop the pool is
    // simply still in use, and that is noted in the debug log only.
    if (pool_.OutstandingCount() != 0) {
        const std::string count = std::to_string(pool_.OutstandingCount());
        if (lastStopCause_ == StopCause::Shutdown) {
            DebugPrint(count + " pool allocation(s) still held at shutdown by drivers that are never unloaded:\n");
            for (const std::string& line : pool_.LeakReport()) DebugPrint(line + "\n");
            Note(count + " pool allocation(s) were not freed, held by drivers that are never unloaded "
                         "(not a leak; debug.log lists them)");
        } else {
            DebugPrint(count + " pool allocation(s) still held when the machine stopped without a shutdown:\n");
            for (const std::string& line : pool_.LeakReport()) DebugPrint(line + "\n");
        }
    }
    // Driver instances go before the memory they point into.
    loaded_.clear();
    ForgetDriverLookups();
    ClearAttachments();
    imageLoadNotify.clear();
    entryGuard = nullptr;
    shutdownNotify = nullptr;
    bugCheckHook_ = nullptr;
    pool_.ReleaseAll();
    CloseStores();
    threads_.clear();
    ready_.Clear();
    for (auto& p : processors_) {
        p->stopped = true;
        p->current = nullptr;
        p->idle = nullptr;
    }
    state_ = MachineState::Off;
    Note("off");
    if (restartPending_) {
        restartPending_ = false;
        world_.ScheduleAfter(restartDelay, nullptr, [this] { PowerOn(); });
    }
}

}  // namespace sim
