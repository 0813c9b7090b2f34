// What the kernel stand-in keeps per machine and boot, and the helpers its files share.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/nt/ex.h"
#include "platform/nt/io.h"
#include "platform/nt/ke.h"
#include "platform/nt/ps.h"
#include "sim/core/costs.h"
#include "sim/core/machine.h"
#include "sim/core/world.h"

namespace platform::kernel {

struct KernelState : sim::Attachment {
    std::vector<PKBUGCHECK_CALLBACK_RECORD> bugCheckCallbacks;
    PCRASH_DUMP_ROUTINE crashDumpRoutine = nullptr;
    PVOID crashDumpContext = nullptr;
    std::vector<PDEVICE_OBJECT> shutdownDevices;
    std::map<ULONG, std::vector<PKINTERRUPT>> interrupts;
    std::vector<PKINTERRUPT> pendingInterrupts;  // asserted and not yet serviced
    std::vector<PKINTERRUPT> pulsedInterrupts;   // of those, the ones a pulse asserted
    struct WorkQueue {
        std::deque<PWORK_QUEUE_ITEM> items;
        KSEMAPHORE ready{};
        bool started = false;
    };
    WorkQueue workQueues[2];
    std::function<void(const std::string&)> breakHook;
    std::string display;
    bool hooksInstalled = false;
};

[[noreturn]] void Fatal(const char* what);
// Why a call that needs the running world, machine or processor has none (never returns).
[[noreturn]] void OutsideWorld();
[[noreturn]] void OutsideMachine();
[[noreturn]] void OutsideProcessor();

// Every platform call asks for these: inline, with the failures out of the way.
inline sim::World& TheWorld() {
    sim::World* w = sim::World::Current();
    if (w == nullptr) [[unlikely]] OutsideWorld();
    return *w;
}
inline sim::Machine& TheMachine() {
    sim::Machine* m = TheWorld().Running().machine;
    if (m == nullptr) [[unlikely]] OutsideMachine();
    return *m;
}
inline sim::Processor& TheProcessor() {
    sim::Processor* p = TheWorld().Running().processor;
    if (p == nullptr) [[unlikely]] OutsideProcessor();
    return *p;
}
KernelState& State();
// A platform call's cost and scheduling point for the running context.
inline void Point() { TheWorld().Charge(sim::cost::kCall); }
// The cost of a read of time, a counter or a register (nothing outside a processor).
void ChargeRead();

// Dispatcher-object plumbing shared by events, timers, threads and mutexes.
void InitializeHeader(DISPATCHER_HEADER* header, UCHAR type, LONG signalState);
void WakeWaiters(DISPATCHER_HEADER* header);
// Converts a kernel time-out (negative relative, positive absolute) into a virtual time.
sim::TimeNs DueTime(sim::Machine& machine, LONGLONG timeout);
// The kernel's thread object of a context, made on first use.
PKTHREAD ThreadObjectOf(sim::Context& context);
// Queues a DPC on its machine without a scheduling point (usable from timed events): on the
// processor the DPC names, else on `fallback`, else on the calling processor, else processor 0.
// Starts a system thread on `machine` running `startRoutine(startContext)` (PsCreateSystemThread's
// work, and a snapshot's install's for the running CE's threads).
sim::Context& StartSystemThread(sim::Machine& machine, PKSTART_ROUTINE startRoutine, PVOID startContext);
// The platform's own DPCs and timers, kept in a machine's host state beside its kernel (the
// HAL's watchdog): no CE driver's registration, so no snapshot's either; otherwise as
// KeInitializeDpc and KeSetTimerEx.
void InitializeOwnDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
BOOLEAN SetOwnTimer(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc);
// Arms a timer to expire at `at` on its machine (a snapshot's install re-arms timers so).
void ArmTimerAt(PKTIMER timer, sim::TimeNs at);
// Timers on a tick-driven clock: whether one is armed on the delivered ticks, and arming one for
// its due tick (after those armed before it, as the ticks expire them in arming order).
bool ArmedOnTicks(const KTIMER* timer);
void ArmTimerAtTick(sim::Machine& machine, PKTIMER timer, ULONGLONG dueTick);
// A snapshot's install: the running CE's registrations put in force on the joining one, after
// its own (its firmware model's) in each list.
void AddInterruptConnection(sim::Machine& machine, PKINTERRUPT interrupt);
void AddShutdownDevice(sim::Machine& machine, PDEVICE_OBJECT device);
// The machine's orderly shutdown runs the kernel's notifications and power requests (the Plug
// and Play manager's, once it has started a stack).
void UseShutdownNotifications(sim::Machine& machine);
void AddImageLoadNotify(sim::Machine& machine, PLOAD_IMAGE_NOTIFY_ROUTINE routine);
// Newest first, as they are called; they go before the machine's own, which were registered first.
void AddBugCheckCallbacks(sim::Machine& machine, const std::vector<PKBUGCHECK_CALLBACK_RECORD>& newestFirst);
BOOLEAN QueueDpcOn(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2, sim::Processor* fallback = nullptr);

}  // namespace platform::kernel
