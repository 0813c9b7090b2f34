// The HAL stand-in.
#include "platform/hal/hal.h"

#include "platform/hal/pci.h"
#include "platform/hal/vlxhal_state.h"
#include "platform/nt/kernel_state.h"

using namespace platform::kernel;

void KeStallExecutionProcessor(ULONG microseconds) {
    TheWorld().Stall(static_cast<sim::TimeNs>(microseconds) * sim::kNsPerUs);
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER performanceFrequency) {
    sim::World& world = TheWorld();
    // A lockstep CE whose transport has registered its table counts in virtual time: what both
    // CEs of the pair read at the same instruction.
    if (const platform::hal::VlxHalState* hal = platform::hal::StartedHal(TheMachine());
        hal != nullptr && hal->Lockstep() && hal->tableRegistered) {
        if (const auto stamp = hal->SlotAs<platform::hal::PCEX_VIRTUAL_TIME_STAMP>(platform::hal::kSlotVirtualTimeStamp)) {
            ULONGLONG frequency = 0;
            LARGE_INTEGER value;
            value.QuadPart = static_cast<LONGLONG>(stamp(&frequency));
            if (performanceFrequency != nullptr) performanceFrequency->QuadPart = static_cast<LONGLONG>(frequency);
            ChargeRead();
            return value;
        }
    }
    if (performanceFrequency != nullptr) performanceFrequency->QuadPart = kPerformanceFrequency;
    LARGE_INTEGER value;
    value.QuadPart = static_cast<LONGLONG>((world.Now() - TheMachine().bootTime()) /
                                           (sim::kNsPerSec / static_cast<sim::TimeNs>(kPerformanceFrequency)));
    ChargeRead();
    return value;
}

ULONGLONG ReadTimeStampCounter() {
    const ULONGLONG value = static_cast<ULONGLONG>(TheWorld().Now() - TheMachine().bootTime()) *
                            (kTimeStampFrequency / static_cast<ULONGLONG>(sim::kNsPerSec));
    ChargeRead();
    return value;
}

bool HalReadCeTimeStampCounter(ULONGLONG* value, ULONGLONG* frequency) {
    sim::Machine& machine = TheMachine();
    // The CE's operating system counts in its processor's counter; its firmware before it, as an
    // IOP, in the performance counter.
    if (platform::hal::StartedHal(machine) == nullptr) return false;
    const platform::hal::CeTimeStamp* stamp = machine.FindAttachment<platform::hal::CeTimeStamp>();
    if (stamp == nullptr || !stamp->read) return false;
    if (value != nullptr) *value = stamp->read(TheProcessor());
    if (frequency != nullptr) *frequency = stamp->frequency;
    ChargeRead();
    return true;
}

void HalDisplayString(PCHAR string) {
    sim::Machine& machine = TheMachine();
    KernelState& state = State();
    std::string& shown = state.display;
    for (const char* c = string; *c != '\0'; ++c) {
        if (*c == '\n') {
            const std::size_t start = shown.rfind('\n');
            const std::string line = shown.substr(start == std::string::npos ? 0 : start + 1);
            if (!line.empty()) machine.Note("display: " + line);
        }
        shown += *c;
    }
    Point();
}

void HalReturnToFirmware(FIRMWARE_REENTRY routine) {
    sim::Machine& machine = TheMachine();
    if (routine == HalHaltRoutine || routine == HalPowerDownRoutine) {
        machine.PowerOff("halted by its own request");
    } else {
        // A CE restarts as its firmware restarts it on a reset: its card reset at once, its next
        // power-on after the firmware's restart time, then waiting to be booted. A lockstep CE
        // reports the reset to the IOPs first.
        platform::hal::CeFirmware& firmware = machine.Hardware<platform::hal::CeFirmware>();
        if (firmware.restartCe && (routine == HalRestartRoutine || routine == HalRebootRoutine)) {
            platform::hal::RelayHalReset(machine, static_cast<ULONG>(routine));
            firmware.restartCe();
        }
        machine.Restart("restarted by its own request");
    }
    throw sim::MachineStopped{};
}

void HalpGenericCall(PHAL_GENERIC_CALL_ROUTINE routine, ULONG context, KAFFINITY processors) {
    sim::World& world = TheWorld();
    sim::Machine& machine = TheMachine();
    sim::Processor& self = TheProcessor();
    for (int n = 0; n < machine.ProcessorCount(); ++n) {
        if ((processors & (KAFFINITY{1} << n)) == 0 || static_cast<ULONG>(n) == self.number) continue;
        world.RequestInterrupt(machine.processor(static_cast<ULONG>(n)), IPI_LEVEL, [routine, context] { routine(context); });
    }
    if (processors & (KAFFINITY{1} << self.number)) {
        world.RunOnProcessor(self, self.irql > IPI_LEVEL ? self.irql : IPI_LEVEL, [routine, context] { routine(context); });
    }
    Point();
}

ULONG HalGetInterruptVector(INTERFACE_TYPE, ULONG, ULONG busInterruptLevel, ULONG, PKIRQL irql, PKAFFINITY affinity) {
    if (platform::pci::TakeFailure(TheMachine(), platform::pci::Resource::InterruptVector)) return 0;
    const ULONG level = busInterruptLevel > 23 ? 23 : busInterruptLevel;
    *irql = static_cast<KIRQL>(26 - level);
    if (affinity != nullptr) *affinity = KeQueryActiveProcessors();
    return 0x30 + busInterruptLevel;
}

const std::string& platform::DisplayText(sim::Machine& machine) { return machine.Attach<KernelState>().display; }
