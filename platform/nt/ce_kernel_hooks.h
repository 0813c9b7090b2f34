// What the kernel stand-in asks of a CE whose operating system runs on its processor: where a
// device's interrupt goes (the CE's interrupt controllers, into the guest's IDT), and the
// kernel's clock once only delivered clock ticks move it. Set by the CE's guest runtime for the
// boot; absent on an IOP and on a CE whose firmware model still plays its operating system.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "platform/nt/ke.h"
#include "sim/core/machine.h"

namespace platform::kernel {

struct CeKernelHooks : sim::Attachment {
    // Takes a device interrupt whose delivery is due (already on the pending list) through the
    // CE's interrupt controllers; false leaves it to the kernel's own delivery.
    std::function<bool(PKINTERRUPT interrupt)> routeInterrupt;
    // Whether processor 0 runs one of the guest's host-bound routines now: a DPC run inside one
    // that replaced the processor's state (cpu::ProcessorStateReplaced) ends that routine too.
    std::function<bool()> insideBoundRoutine;
    // The kernel announces the images it loads itself, host drivers' included, with their
    // places (image-load notification gets nothing else).
    bool imagesAnnounced = false;
    // The clock ticks only when a clock interrupt is delivered (from the transport's
    // registration on): the tick count, system time and interrupt time are these, and kernel
    // timers wait for ticks instead of virtual time.
    bool tickDriven = false;
    ULONGLONG ticks = 0;
    LONGLONG systemTime = 0;
    LONGLONG interruptTime = 0;
    // Timers armed on ticks: their due tick is KTIMER::EventAt.
    std::vector<PKTIMER> tickTimers;
    // Timers armed on world events before the clock became tick-driven: moved onto ticks then,
    // so that none expires later as an event from outside the CE.
    std::vector<PKTIMER> worldTimers;
    // Threads waiting with a time-out, and the tick it ends at.
    std::vector<std::pair<sim::Context*, ULONGLONG>> tickWaits;
};

inline CeKernelHooks* CeHooks(sim::Machine& machine) { return machine.FindAttachment<CeKernelHooks>(); }

// The clock from here on moves only by CeClockTick (the current tick count and time carry on).
void MakeClockTickDriven(sim::Machine& machine);
// The same from a given tick count and times (a snapshot's install: the running CE's clock).
void MakeClockTickDrivenFrom(sim::Machine& machine, ULONGLONG ticks, LONGLONG systemTime, LONGLONG interruptTime);
// One delivered clock tick: the tick count by one, system and interrupt time by the increment,
// and the kernel timers due by then expire (their DPCs queued on the calling processor).
void CeClockTick(sim::Machine& machine);
// The delivery of the connected interrupts waiting on `vector`, queued on processor `p` at their
// levels (what the guest's device gate hands to the kernel's dispatch).
void DispatchPendingInterrupts(sim::Machine& machine, ULONG vector, sim::Processor& p);
// Whether an interrupt connected on `vector` waits to be serviced.
bool InterruptPending(sim::Machine& machine, ULONG vector);

}  // namespace platform::kernel
