// One simulated computer: its processors, registry, event logs, files, pool, debug log and the
// drivers loaded into it. It can bug check, be powered off, restarted and booted again with its
// registry, files and disks kept.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/nt/ntdef.h"
#include "sim/core/physical_memory.h"
#include "sim/core/pool.h"
#include "sim/core/type_slot.h"
#include "sim/core/world.h"

struct DRIVER_OBJECT;
namespace platform {
class Driver;
class Registry;
class HandleTable;
class EventLog;
class MachineFiles;
}  // namespace platform

namespace sim {

// System time of virtual time zero: 1 January 2027, 00:00 UTC, in 100 ns units since 1601. A
// machine's clock reads this plus the virtual time, until someone sets it.
constexpr LONGLONG kWorldEpoch = 134432352000000000LL;

enum class MachineState { Off, Running, BugChecking, Stopping };

// How a machine last stopped (None while it has never stopped).
enum class StopCause { None, PowerOff, Restart, BugCheck, OperatorCrash, Shutdown };

struct BugCheckRecord {
    ULONG code = 0;
    ULONG_PTR parameters[4] = {0, 0, 0, 0};
    TimeNs at = 0;
};

// A driver the machine loads at boot: its service name and how to make an instance of it.
struct DriverSpec {
    std::string name;
    std::function<std::unique_ptr<platform::Driver>()> make;
};

// Per-machine state that a part of the platform keeps (the kernel's lists, the HAL's state):
// created on first use in each boot and dropped when the machine stops.
struct Attachment {
    virtual ~Attachment() = default;
};

class Machine {
public:
    Machine(World& world, std::string name, std::string folder, int processors, int index);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    World& world() const { return world_; }
    const std::string& name() const { return name_; }
    const std::string& folder() const { return folder_; }
    int index() const { return index_; }
    MachineState state() const { return state_; }
    bool IsRunning() const { return state_ == MachineState::Running || state_ == MachineState::BugChecking; }
    std::uint64_t bootId() const { return bootId_; }
    TimeNs bootTime() const { return bootTime_; }

    // Configuration, kept across boots.
    void SetProcessorCount(int count);
    int ProcessorCount() const { return processorCount_; }
    void SetDrivers(std::vector<DriverSpec> drivers) { drivers_ = std::move(drivers); }
    // Loads `drivers` in order now, on the calling system thread of this machine, as the boot
    // thread loads the configured ones (a CE's operating system loads what its registry names
    // when it starts, after its firmware's boot script). Stops early when the machine stops.
    void LoadDriversNow(const std::vector<DriverSpec>& drivers);
    void SetEchoDebug(bool echo) { echoDebug_ = echo; }
    TimeNs restartDelay = kNsPerSec;

    // Life cycle. PowerOn boots: registry loaded from the folder, processors started, drivers
    // loaded in order by a system thread. PowerOff stops at once. Restart stops and boots again.
    void PowerOn();
    void PowerOff(const std::string& why = "power off");
    void Restart(const std::string& why = "restart");
    // An orderly shutdown from outside (the operator): a system thread gives every driver that
    // asked for shutdown notification its notice (through `shutdownNotify`, which the kernel
    // sets), then the machine powers off. A shutdown that has not ended after kShutdownLimit
    // powers off all the same.
    void Shutdown();
    static constexpr TimeNs kShutdownLimit = 30 * kNsPerSec;
    // Run by the shutdown thread at PASSIVE_LEVEL; reset at each boot.
    std::function<void()> shutdownNotify;
    StopCause LastStopCause() const { return lastStopCause_; }
    // Called as the machine begins to stop, with the cause; kept across boots (the runner's
    // devices that lose power with the machine).
    void SetStopHook(std::function<void(StopCause)> hook) { stopHook_ = std::move(hook); }
    // Bug check from within one of the machine's own contexts: callbacks run, the record is kept
    // and printed, the machine stops; does not return.
    [[noreturn]] void BugCheck(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);
    // A crash requested from outside (the runner, a test): processor 0 takes a bug check as if
    // from a non-maskable interrupt.
    void Crash();
    const std::optional<BugCheckRecord>& LastBugCheck() const { return lastBugCheck_; }
    int BugCheckCount() const { return bugCheckCount_; }
    // Hooks run while the machine bug checks, before it stops (the kernel's callbacks).
    void SetBugCheckHook(std::function<void(const BugCheckRecord&)> hook) { bugCheckHook_ = std::move(hook); }

    // Processors.
    Processor& processor(ULONG n) { return *processors_.at(n); }
    const std::vector<std::unique_ptr<Processor>>& processors() const { return processors_; }
    void StopProcessor(ULONG n);

    // Threads ready to run, highest priority first, FIFO within a priority.
    ReadyQueue& readyQueue() { return ready_; }
    std::vector<Context*>& threads() { return threads_; }

    // What the machine holds.
    platform::Registry& registry();
    // Writes the registry's changes that its file does not have yet (see World::RegistryBehind).
    void FlushRegistry();
    platform::HandleTable& handles();
    platform::EventLog& systemLog();
    platform::EventLog& applicationLog();
    platform::MachineFiles& files();
    Pool& pool() { return pool_; }
    // A CE machine's physical memory (null on a machine without one, an IOP): kept across boots,
    // cleared at each power-on. From the power-on after it is installed, the machine's kernel
    // memory (pool, contiguous memory) comes from its RAM above 1 MB.
    PhysicalMemory* physicalMemory() const { return physical_.get(); }
    PhysicalMemory& InstallPhysicalMemory();
    static constexpr ULONG kKernelMemoryStart = 0x100000;  // below: the firmware's and the HAL's areas
    // Called at the start of every power-on, while the machine is still off (hardware settings
    // that take effect then: a CE model's memory size and processor count).
    void SetPowerOnHook(std::function<void()> hook) { powerOnHook_ = std::move(hook); }
    // Failure injection: the next `count` system-thread creations are refused.
    void FailNextThreadCreations(int count) { threadCreationFailures_ = count; }
    bool TakeThreadCreationFailure() {
        if (threadCreationFailures_ <= 0) return false;
        --threadCreationFailures_;
        return true;
    }

    // Debug output with virtual time stamps, to the machine's debug.log.
    void DebugPrint(const std::string& text);
    const std::vector<std::string>& DebugLines() const { return debugLines_; }
    void Note(const std::string& text) { world_.Note(this, text); }

    // The drivers loaded in this boot, in load order, with their service names.
    std::vector<std::pair<std::string, platform::Driver*>> LoadedDrivers() const;
    std::size_t LoadedDriverCount() const { return loaded_.size(); }
    platform::Driver* LoadedDriver(std::size_t i) const;
    // The driver object of the driver loaded `i`th (null past the last).
    DRIVER_OBJECT* LoadedDriverObject(std::size_t i) const;
    // From the next boot on: drivers are made but their entry points are not run, for a CE that
    // takes a running CE's software whole (its drivers' state is installed into them).
    void SetSkipDriverEntries(bool skip) { skipDriverEntries_ = skip; }
    // Drivers loaded in this boot, by type.
    platform::Driver* FindDriver(std::type_index type) const;
    platform::Driver* FindDriver(const std::string& name) const;

    // The loaded instance of a driver type, looked up by the type's slot (constant time after
    // the first look-up of a boot).
    platform::Driver* FindDriverBySlot(std::size_t slot, std::type_index type);
    // Hardware installed in the machine (a bus with its cards): created on first use and kept
    // across boots, as attachments are not.
    template <class T>
    T& Hardware() {
        const std::size_t slot = TypeSlot<T>();
        if (slot >= ownedHardware_.size()) ownedHardware_.resize(slot + 1);
        std::unique_ptr<Attachment>& entry = ownedHardware_[slot];
        if (!entry) entry = std::make_unique<T>();
        return static_cast<T&>(*entry);
    }

    template <class T>
    T& Attach() {
        const std::size_t slot = TypeSlot<T>();
        if (slot >= attachments_.size()) attachments_.resize(slot + 1);
        std::unique_ptr<Attachment>& entry = attachments_[slot];
        if (!entry) {
            entry = std::make_unique<T>();
            attachOrder_.push_back(slot);
        }
        return static_cast<T&>(*entry);
    }
    // The attachment of that type made in this boot, or null: a look from outside (the runner's
    // closing summary) that makes nothing.
    template <class T>
    T* FindAttachment() const {
        const std::size_t slot = TypeSlot<T>();
        return slot < attachments_.size() ? static_cast<T*>(attachments_[slot].get()) : nullptr;
    }

    // Hardware that whoever builds the system installs beyond the processors (the network
    // adapters), by type: kept across boots, owned by the installer, found by the platform.
    template <class T>
    T* InstalledHardware() const {
        const std::size_t slot = TypeSlot<T>();
        return slot < hardware_.size() ? static_cast<T*>(hardware_[slot]) : nullptr;
    }
    template <class T>
    void SetHardware(T* hardware) {
        const std::size_t slot = TypeSlot<T>();
        if (slot >= hardware_.size()) hardware_.resize(slot + 1, nullptr);
        hardware_[slot] = hardware;
    }

    // System time: one increment per clock tick since boot, from the machine's base.
    static constexpr ULONG kTimeIncrement = 100144;  // 100 ns units per tick
    ULONGLONG TickCount() const;
    LONGLONG SystemTime() const;  // 100 ns units since 1601
    // The same clock read to the instant rather than to the last tick (event-log time stamps).
    LONGLONG PreciseSystemTime() const;
    void SetSystemTime(LONGLONG time);
    LONGLONG InterruptTime() const;

    // Asked by the world before a timed event starts work on the machine (a thread made ready, a
    // DPC or an interrupt for processor 0), with what it is: a CE in lockstep refuses any entry
    // that is not one of its deterministic ones. Set by whoever runs the CE's operating system.
    std::function<void(const char* cause)> entryGuard;

    // Called with each driver image's name as the machine loads it (reset at each boot).
    std::vector<std::function<void(const std::string& imageName)>> imageLoadNotify;

    // No line of the machine's is stamped before this: the instant its last stop began. The last
    // of its contexts may unwind on a processor that sat idle behind the world's time, and what
    // it notes then ("off", a shutdown's pool count) follows the stop that caused it.
    TimeNs StampFloor() const { return stopBegan_; }

    // Called by the world when the last context of a stopping machine has unwound.
    void FinishStop();
    int liveContexts = 0;

private:
    void BootThread();
    void LoadDriver(const DriverSpec& spec);
    // `why` goes to the timeline unless it is empty.
    void StopNow(const std::string& why, StopCause cause);
    bool OpenStores();
    void CloseStores();

    World& world_;
    std::string name_;
    std::string folder_;
    int index_;
    int processorCount_;
    MachineState state_ = MachineState::Off;
    std::uint64_t bootId_ = 0;
    TimeNs bootTime_ = 0;
    TimeNs stopBegan_ = 0;
    LONGLONG systemTimeBase_ = 0;
    bool restartPending_ = false;
    bool operatorCrash_ = false;
    bool shutdownAsked_ = false;  // in this boot
    StopCause lastStopCause_ = StopCause::None;
    bool echoDebug_ = false;
    bool skipDriverEntries_ = false;
    bool debugAtLineStart_ = true;
    std::string debugPartial_;
    int debugLogFd_ = -1;  // debug.log, open for appending from the first line written

    std::vector<std::unique_ptr<Processor>> processors_;
    ReadyQueue ready_;
    std::vector<Context*> threads_;
    std::vector<DriverSpec> drivers_;

    struct Loaded;
    std::vector<std::unique_ptr<Loaded>> loaded_;
    std::vector<std::unique_ptr<Attachment>> attachments_;  // by type slot
    std::vector<std::size_t> attachOrder_;                  // slots in the order they were made
    std::vector<void*> hardware_;                           // by type slot; not owned
    std::vector<platform::Driver*> driverBySlot_;           // look-up cache of FindDriverBySlot
    std::vector<bool> driverSlotKnown_;
    void ClearAttachments();
    void ForgetDriverLookups();
    std::vector<std::unique_ptr<Attachment>> ownedHardware_;  // by type slot

    std::unique_ptr<platform::Registry> registry_;
    std::unique_ptr<platform::HandleTable> handles_;
    std::unique_ptr<platform::EventLog> systemLog_;
    std::unique_ptr<platform::EventLog> applicationLog_;
    std::unique_ptr<platform::MachineFiles> files_;
    Pool pool_;
    std::unique_ptr<PhysicalMemory> physical_;
    std::function<void()> powerOnHook_;

    std::vector<std::string> debugLines_;
    std::optional<BugCheckRecord> lastBugCheck_;
    int bugCheckCount_ = 0;
    int threadCreationFailures_ = 0;
    std::function<void(const BugCheckRecord&)> bugCheckHook_;
    std::function<void(StopCause)> stopHook_;
};

// The machine whose code is running (null on the host outside any event).
Machine* CurrentMachine();

}  // namespace sim
