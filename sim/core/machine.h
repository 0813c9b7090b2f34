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
#include "sim/core/pool.h"
#include "sim/core/type_slot.h"
#include "sim/core/world.h"

namespace platform {
class Driver;
class Registry;
class HandleTable;
class EventLog;
class MachineFiles;
}  // namespace platform

namespace sim {

enum class MachineState { Off, Running, BugChecking, Stopping };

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
    void SetEchoDebug(bool echo) { echoDebug_ = echo; }
    TimeNs restartDelay = kNsPerSec;

    // Life cycle. PowerOn boots: registry loaded from the folder, processors started, drivers
    // loaded in order by a system thread. PowerOff stops at once. Restart stops and boots again.
    void PowerOn();
    void PowerOff(const std::string& why = "power off");
    void Restart(const std::string& why = "restart");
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
    std::map<KPRIORITY, std::deque<Context*>, std::greater<KPRIORITY>>& readyQueue() { return ready_; }
    std::vector<Context*>& threads() { return threads_; }

    // What the machine holds.
    platform::Registry& registry();
    platform::HandleTable& handles();
    platform::EventLog& systemLog();
    platform::EventLog& applicationLog();
    platform::MachineFiles& files();
    Pool& pool() { return pool_; }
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

    // Drivers loaded in this boot, by type.
    platform::Driver* FindDriver(std::type_index type) const;
    platform::Driver* FindDriver(const std::string& name) const;

    // The loaded instance of a driver type, looked up by the type's slot (constant time after
    // the first look-up of a boot).
    platform::Driver* FindDriverBySlot(std::size_t slot, std::type_index type);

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

    // System time: one increment per clock tick since boot, from the machine's base.
    static constexpr ULONG kTimeIncrement = 100144;  // 100 ns units per tick
    ULONGLONG TickCount() const;
    LONGLONG SystemTime() const;  // 100 ns units since 1601
    void SetSystemTime(LONGLONG time);
    LONGLONG InterruptTime() const;

    // Called with each driver image's name as the machine loads it (reset at each boot).
    std::vector<std::function<void(const std::string& imageName)>> imageLoadNotify;

    // Called by the world when the last context of a stopping machine has unwound.
    void FinishStop();
    int liveContexts = 0;

private:
    void BootThread();
    void LoadDriver(const DriverSpec& spec);
    void StopNow(const std::string& why);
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
    LONGLONG systemTimeBase_ = 0;
    bool restartPending_ = false;
    bool echoDebug_ = false;
    bool debugAtLineStart_ = true;
    std::string debugPartial_;

    std::vector<std::unique_ptr<Processor>> processors_;
    std::map<KPRIORITY, std::deque<Context*>, std::greater<KPRIORITY>> ready_;
    std::vector<Context*> threads_;
    std::vector<DriverSpec> drivers_;

    struct Loaded;
    std::vector<std::unique_ptr<Loaded>> loaded_;
    std::vector<std::unique_ptr<Attachment>> attachments_;  // by type slot
    std::vector<std::size_t> attachOrder_;                  // slots in the order they were made
    std::vector<platform::Driver*> driverBySlot_;           // look-up cache of FindDriverBySlot
    std::vector<bool> driverSlotKnown_;
    void ClearAttachments();
    void ForgetDriverLookups();

    std::unique_ptr<platform::Registry> registry_;
    std::unique_ptr<platform::HandleTable> handles_;
    std::unique_ptr<platform::EventLog> systemLog_;
    std::unique_ptr<platform::EventLog> applicationLog_;
    std::unique_ptr<platform::MachineFiles> files_;
    Pool pool_;

    std::vector<std::string> debugLines_;
    std::optional<BugCheckRecord> lastBugCheck_;
    int bugCheckCount_ = 0;
    int threadCreationFailures_ = 0;
    std::function<void(const BugCheckRecord&)> bugCheckHook_;
};

// The machine whose code is running (null on the host outside any event).
Machine* CurrentMachine();

}  // namespace sim
