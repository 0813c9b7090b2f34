// The HAL stand-in: stall, performance counter, display string, return to firmware, the
// inter-processor generic call, and interrupt vectors.
#pragma once

#include <string>

#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"

namespace sim {
class Machine;
}

// Busy-waits on the current processor; other machines and devices run meanwhile.
void KeStallExecutionProcessor(ULONG microseconds);
// Reading the counter takes a little time on the reading processor, so a loop that polls it
// lets the rest of the world go on.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER performanceFrequency);
constexpr LONGLONG kPerformanceFrequency = 10'000'000;  // counts per second

// The processor's time-stamp counter: one count per nanosecond of that processor's virtual time
// since the machine booted.
ULONGLONG ReadTimeStampCounter();
constexpr ULONGLONG kTimeStampFrequency = 1'000'000'000;  // counts per second

// On a CE whose operating system runs (its HAL has started): the CE processor's time-stamp
// counter as the calling processor reads it, and its rate (counts per second, the processor's
// clock); false elsewhere.
bool HalReadCeTimeStampCounter(ULONGLONG* value, ULONGLONG* frequency);

void HalDisplayString(PCHAR string);

enum FIRMWARE_REENTRY {
    HalHaltRoutine = 0,
    HalPowerDownRoutine = 1,
    HalRestartRoutine = 2,
    HalRebootRoutine = 3,
    HalInteractiveModeRoutine = 4,
    HalMaximumRoutine = 5,
};
// Halt and power-down stop the machine; the others restart it.
[[noreturn]] void HalReturnToFirmware(FIRMWARE_REENTRY routine);

// Runs `routine(context)` on every processor of `processors` at IPI_LEVEL: on the calling
// processor at once, on the others as an inter-processor interrupt. Returns without waiting for
// the other processors.
using PHAL_GENERIC_CALL_ROUTINE = void (*)(ULONG context);
void HalpGenericCall(PHAL_GENERIC_CALL_ROUTINE routine, ULONG context, KAFFINITY processors);

enum INTERFACE_TYPE { Internal = 0, Isa = 1, Eisa = 2, PCIBus = 5 };
// Device interrupts: the vector of a bus level is 0x30 + level; its IRQL is 26 - level (at least 3).
ULONG HalGetInterruptVector(INTERFACE_TYPE interfaceType, ULONG busNumber, ULONG busInterruptLevel,
                            ULONG busInterruptVector, PKIRQL irql, PKAFFINITY affinity);

namespace platform {
// A device model pulses an interrupt vector of a machine (an edge): every interrupt object
// connected on it gets its service routine run once on a processor of its enable mask.
void AssertInterrupt(sim::Machine& machine, ULONG vector);
// Level-sensitive lines: a device (`source`) holds or releases its line on `vector`. The line is
// held while any source holds it. When it rises, every interrupt object connected on the vector
// gets its service routine queued (at its IRQL, on a processor of its enable mask, once while it
// waits); when a service routine returns and the line is still held, the routine is queued again
// (the line is presented anew 1 us after the end of interrupt), so a device that keeps a cause
// set keeps being served. A routine connected to a held line is queued at once. Lines belong to a
// boot of the machine: a stopped machine has none.
void SetInterruptLine(sim::Machine& machine, ULONG vector, const void* source, bool held);
bool InterruptLineHeld(sim::Machine& machine, ULONG vector);
// What HalDisplayString has shown on a machine since boot.
const std::string& DisplayText(sim::Machine& machine);
}  // namespace platform
