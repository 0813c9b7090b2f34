// What the product HAL of a CE keeps per machine, and what the CE's firmware offers it. Kept in a
// header of its own so that the standard HAL calls (hal.cpp) can consult the product HAL's state
// (the registered callback table, the mode) without depending on the CE processor.
#pragma once

#include <array>
#include <functional>
#include <new>
#include <type_traits>
#include <string>

#include "platform/hal/boot_options.h"
#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"
#include "sim/core/machine.h"
#include "sim/core/physical_memory.h"

namespace platform::hal {

// The context block's mode word (offset 12).
constexpr ULONG kModeSingleLockstep = 0x1;
constexpr ULONG kModeDualLockstep = 0x2;
constexpr ULONG kModeRestarted = 0x10;       // set by the restart trampoline's road
constexpr ULONG kModeHangChecksOff = 0x20;
constexpr bool IsLockstep(ULONG mode) { return (mode & (kModeSingleLockstep | kModeDualLockstep)) != 0; }

// What a CE machine's firmware holds for its HAL: its settings file's values. Read when the HAL
// asks, so that a setting changed at a virtual instant is what the next call sees.
struct FirmwareSettings {
    ULONG mode = 0;  // kModeSingleLockstep, kModeDualLockstep or 0 (ordinary)
    std::string bootOptions;
    ULONG qiDebugFlags = 0;
    std::array<ULONG, 3> synchRefuse{};
    ULONG processorSpeedMhz = 500;
};

// The firmware's side of a CE machine, installed by whoever gives the machine its firmware (the
// CE model) and kept across boots. Without it the HAL runs on the defaults.
struct CeFirmware final : sim::Attachment {
    std::function<FirmwareSettings()> settings;
    // The restart by which the CE's operating system ends: the firmware resets the CE's card at
    // once, has the machine's restart wait its restart time, and waits to be booted after it.
    std::function<void()> restartCe;
};
FirmwareSettings FirmwareSettingsOf(sim::Machine& machine);

// The time-stamp counter of a CE machine's processor, installed by the CE processor at each boot:
// its count as `reader` reads it now, and its rate in counts per second.
struct CeTimeStamp final : sim::Attachment {
    std::function<ULONGLONG(const sim::Processor& reader)> read;
    ULONGLONG frequency = 0;
};

// The transport's quantum callback table: 22 routine slots in the transport's own data.
// The slots the HAL calls, with their types.
constexpr ULONG kCexHalCallbackSlots = 22;
struct CexHalCallbackTable {
    std::array<PVOID, kCexHalCallbackSlots> Slot{};
};
using PCEX_TIME_INCREMENT = ULONG (*)();                      // slot 1
using PCEX_RELAY_SYSERR = BOOLEAN (*)(PVOID body, ULONG ignored);  // slot 2: a 636-byte SYSERR body
using PCEX_DISABLE_STATUS_WRITEBACK = NTSTATUS (*)();         // slot 8
using PCEX_VIRTUAL_TIME_STAMP = ULONGLONG (*)(ULONGLONG* frequency);  // slot 10
using PCEX_SET_TIME_INCREMENT = ULONG (*)(ULONG increment);   // slot 14
constexpr ULONG kSlotTimeIncrement = 1, kSlotRelaySyserr = 2, kSlotDisableWriteback = 8, kSlotVirtualTimeStamp = 10,
                kSlotSetTimeIncrement = 14;

// The product HAL's state in one boot of a CE: a record of plain values in the CE's own memory
// (its HAL page), so that a snapshot of the CE carries it whole and a power-on clears it.
constexpr ULONG kHalStatePhysical = 0x15000;
constexpr ULONG kHalStateMagic = 0x4C484C56;  // "VLHL": the HAL has started
struct VlxHalState {
    ULONG magic = 0;
    ULONG mode = 0;
    ULONG processorMask = 0;
    ULONG contextBlock = 0;  // physical address of the context block
    BootOptions bootOptions;
    ULONG qiDebugFlags = 0;
    BOOLEAN tableRegistered = FALSE;
    CexHalCallbackTable table{};
    ULONG timeIncrement = 0;  // the clock increment slot 1 gave back
    PVOID scsiContext = nullptr;
    PVOID platformCallbacks = nullptr;
    // Processor 1 in dual-processor lockstep: the routine connected to the card's interrupt there,
    // and what processor 0 asked of processor 1 (the statistics record's words; processor 0 runs
    // in lockstep, so they are equal on both CEs of a pair).
    PVOID dpServiceRoutine = nullptr;
    ULONG dpInterruptsConnected = 0;
    ULONG dpDpcsQueued = 0;
    ULONG dpListInserts = 0;
    ULONG dpListRemoves = 0;
    ULONG dpStatsReads = 0;
    // The watchdog's timer and DPC are the machine's own (VlxHalHost): kernel objects hold their
    // machine's host addresses, which a snapshot's copy of this page would carry to another CE.

    bool Lockstep() const { return IsLockstep(mode); }
    template <class F>
    F SlotAs(ULONG slot) const {
        return reinterpret_cast<F>(table.Slot[slot]);
    }
};
static_assert(std::is_trivially_copyable_v<VlxHalState>);
static_assert(sizeof(VlxHalState) <= sim::PhysicalMemory::kPageBytes);

// What the product HAL keeps of one boot outside the CE's memory: the watchdog, one timer whose
// DPC runs its routine at DISPATCH_LEVEL. Each machine has its own, a CE that joined another by
// snapshot included (a watchdog armed on the running CE stays there: it is armed only between
// ordinary-mode quanta, never at a lockstep boundary).
struct VlxHalHost final : sim::Attachment {
    KTIMER watchdog{};
    KDPC watchdogDpc{};
    void (*watchdogRoutine)() = nullptr;
    bool initialized = false;
    // The kernel's interrupt object of processor 1's connection.
    PKINTERRUPT dpInterrupt = nullptr;
};

// What processor 1 of a dual-processor lockstep CE did in this boot: it differs between the two
// CEs of a pair (processor 1 runs at instants of its own), so it stays out of the CE's memory and
// out of the statistics record; for tests and the debug log.
struct DpProcessor1Activity final : sim::Attachment {
    ULONG interrupts = 0;   // the connected routine run on processor 1
    ULONG dpcs = 0;         // DPCs run on processor 1
    ULONG refused = 0;      // queue requests for a DPC already queued
    sim::TimeNs busyNs = 0;  // processor 1's own cost of that work
};

// The machine's product HAL state once its HAL has started, else null.
inline VlxHalState* StartedHal(sim::Machine& machine) {
    sim::PhysicalMemory* memory = machine.physicalMemory();
    if (memory == nullptr) return nullptr;
    auto* s = reinterpret_cast<VlxHalState*>(memory->RamBytes(kHalStatePhysical, sizeof(VlxHalState)));
    return s != nullptr && s->magic == kHalStateMagic ? std::launder(s) : nullptr;
}
// Whether the CE's operating system runs (its HAL has started in this boot): the firmware then
// leaves the CE's reset reports and restarts to the HAL.
inline bool OperatingSystemRuns(sim::Machine& machine) { return StartedHal(machine) != nullptr; }

// Before a restart of the CE by its own request (HalReturnToFirmware 2 or 3): a lockstep CE with
// the table registered tells the IOPs' fault handlers through slot 2 (vlxhal.cpp).
void RelayHalReset(sim::Machine& machine, ULONG routine);

}  // namespace platform::hal
