// The CE model of one CE machine: its settings (ce-model.txt in the machine's folder), and the
// firmware that runs on the machine from each power-on, driving the machine's ZIC card through
// the adapter library in a system thread of the CE. The runner and the tests own one CeModel per
// CE; it outlives the machine's boots, while the firmware of a boot lives as long as that boot.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/nt/clone.h"
#include "sim/cemodel/firmware.h"
#include "sim/cemodel/receive.h"
#include "sim/cemodel/resume.h"
#include "sim/cemodel/settings.h"
#include "sim/core/machine.h"

namespace cemodel {

constexpr const char* kSettingsFile = "ce-model.txt";
constexpr const char* kDriverName = "VlxCeModel";

class CeModel {
public:
    explicit CeModel(int ce) : ce_(ce) {}
    CeModel(const CeModel&) = delete;
    CeModel& operator=(const CeModel&) = delete;

    int ce() const { return ce_; }
    Settings& settings() { return shared_->settings; }
    // Reads `folder`/ce-model.txt (none: the defaults); the error names the file and line.
    bool Load(const std::string& folder, std::string& error);
    // One setting at a virtual instant (an operator's action): noted in the CE's debug log.
    bool Set(const std::string& name, const std::string& value, std::string& error);
    // The value a setting holds now, as the settings file writes it ("TimeOfDayInterval=1s").
    std::string SettingText(const std::string& name) const;

    // What the CE's operating system does once its guest runtime runs (without the scripted
    // transport), on the firmware's thread at PASSIVE_LEVEL: loads the drivers its registry
    // names, starts its devices and its services. Nothing: the runtime alone.
    void SetOperatingSystemStart(std::function<void(sim::Machine&)> start) { shared_->osStart = std::move(start); }
    // What makes the operating system of a new CE of a synchronisation that starts at the
    // running CE's restart entry with the memory the copy wrote: on the new CE's firmware thread,
    // its guest runtime started, its drivers and services made without running their entry points
    // and its device tree laid out, so that the running CE's software state, installed at the
    // restart area, goes into them. Nothing: the new CE is not started.
    void SetJoinStart(std::function<void(sim::Machine&)> start) { shared_->joinStart = std::move(start); }

    // The firmware of the machine's current boot; null while the machine is off.
    Firmware* firmware() const { return shared_->firmware; }
    // What the CE machine loads first at each boot: the firmware on its card. The model takes
    // `machine` as its CE: the machine gets its physical memory, with the firmware's ROM page at
    // the top of the 4 GB space, and from each power-on the memory size (MemorySizeKb) and the
    // processors (ProcessorCount) the settings hold then.
    sim::DriverSpec Driver(sim::Machine& machine);
    // The firmware's ROM page and its reset vector.
    static constexpr ULONG kRomBase = 0xFFFFF000;
    // What the CE's transport took from the IOPs, and what it refused.
    const ReceiveLog& received() const { return shared_->received; }
    // The CE's suspends with memory kept and how each ended (resume.cpp).
    const SuspendLog& suspendLog() const { return shared_->suspend; }
    // The two CEs of a pair: a synchronisation copies the running one's memory into the other,
    // which then holds the running one's transport state (its credits) as its own. Each model
    // refers to the other without owning it (pairing.cpp).
    static void Pair(CeModel& a, CeModel& b);

    // Test hook, for a test that a difference the resynchronisation's copy leaves between the
    // two CEs does not pass unseen: from the firmware's next memory clear on (its power-on and
    // every cold boot), `bytes` stay at `physical` as a firmware that skips its memory test would
    // leave them. An empty list clears nothing more. No setting reaches it.
    void LeaveStaleBytesForTest(ULONG physical, std::vector<std::uint8_t> bytes) {
        shared_->staleForTest.physical = physical;
        shared_->staleForTest.bytes = std::move(bytes);
    }

private:
    friend class CardHost;
    // What the machine's boots share with the model: held by both, so that either may go first.
    struct Shared {
        Settings settings;
        Firmware* firmware = nullptr;
        ReceiveLog received;
        std::weak_ptr<Shared> partner;
        // The CE's HAL restarted the CE: its next boot waits to be booted. The card of the boot
        // under way, reset at once by that restart (null while the machine is off).
        bool restartedByOs = false;
        std::function<void()> resetCard;
        std::function<void(sim::Machine&)> osStart;
        SuspendLog suspend;
        // The machine of the current boot (null while off).
        sim::Machine* machine = nullptr;
        // The software state the CE's transport offered as it left through its knothole in a
        // resynchronisation, kept for the joining CE's restart area; and the joining side's start.
        std::shared_ptr<platform::clone::Snapshot> software;
        std::function<void(sim::Machine&)> joinStart;
        // Each boot's own: a join's note at the first aligned boundary after its restart is
        // written only in the boot that joined.
        std::uint64_t bootGeneration = 0;
        struct Stale {
            ULONG physical = 0;
            std::vector<std::uint8_t> bytes;
        } staleForTest;
    };
    // The chipset's sleep of type 3 suspends the CE; SuspendTime later it resumes through its
    // reset path, into the real-mode entry that path reaches or a cold boot (resume.cpp).
    static void Suspend(sim::Machine& machine, const std::shared_ptr<Shared>& shared, ULONG sleepType);
    static void Resume(sim::Machine& machine, const std::shared_ptr<Shared>& shared, std::uint64_t boot);
    // The model's power-on, as after any restart of its firmware: the card reset at once, the
    // machine's next power-on after RestartTime with its memory cleared, waiting to be booted.
    static void ColdBoot(sim::Machine& machine, const std::shared_ptr<Shared>& shared, const std::string& why);
    int ce_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace cemodel
