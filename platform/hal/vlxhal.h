// The product HAL of a CE: the HalVlx* services the CE's drivers call, on top of the standard
// HAL calls (hal.h). The HAL starts with the CE's operating system (StartCeHal), lays out its
// context block and areas in the CE's low memory, and keeps its state there (vlxhal_state.h).
// Its layout, name and version are written in vlxhal.md.
#pragma once

#include "include/version.h"
#include "platform/hal/hal.h"
#include "platform/hal/pci.h"
#include "platform/hal/vlxhal_state.h"
#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"

namespace platform::hal {

// Where the HAL keeps its pages in the CE's physical memory: below 1 MB, clear of the real-mode
// vectors, of 0x800-0xFFF (which the restart trampoline clears), of the boot sector at 0x7C00, of
// the configuration tree at 0x20000, of the system page directory at 0x30000 and of the platform
// module's area at 0x90000. A page's linear address is the kernel's map of physical memory.
constexpr ULONG kContextBlockPhysical = 0x10000;
constexpr ULONG kProcessorTableOffset = 0x100;  // in the context block's page
constexpr ULONG kTrampolineDirectoryPhysical = 0x11000;
constexpr ULONG kTrampolineTablePhysical = 0x12000;
constexpr ULONG kLowMemoryPhysical = 0x13000;
constexpr ULONG kSecondAreaPhysical = 0x14000;
// kHalStatePhysical (0x15000, vlxhal_state.h): the HAL's own state.
constexpr ULONG kHalPagesEnd = 0x16000;
constexpr ULONG kLinearOfPhysical = 0x80000000;
// What the trampoline's page directory maps one to one (and again at kLinearOfPhysical).
constexpr ULONG kTrampolineMappedBytes = 0x100000;

// The context block's words, by byte offset.
constexpr ULONG kCtxTrampolineDirectory = 4, kCtxProcessorMask = 8, kCtxMode = 12, kCtxLowMemoryLinear = 20,
                kCtxLowMemoryPhysical = 24, kCtxProcessorTable = 28, kCtxSecondArea = 32, kCtxClockCarry = 40;
constexpr ULONG kContextBlockBytes = 64;
// An entry of the processor table: this bit and the processor's local APIC ID.
constexpr ULONG kProcessorEntryPresent = 0x80000000;

// The size a platform callback table must at least declare in its first word.
constexpr ULONG kPlatformCallbacksMinBytes = 36;

// A HAL service called when the HAL cannot serve it (not started, a seam): the CE bug checks with
// this code and the call's number.
constexpr ULONG HAL_INITIALIZATION_FAILED = 0x0000005C;
enum class HalCall : ULONG {
    NotStarted = 1,
    DpInsertQueueDpc = 2,
    DpGetP1Stats = 3,
    CallProcessorsTimeout = 4,
};

// Starts the product HAL on the CE whose code is running, as the CE's operating system starts:
// lays out the context block, keeps the boot options and the mode, marks the operating system as
// running (the firmware then leaves resets to the HAL), sets CR4.TSD on processor 0 in lockstep,
// and writes its start line to the CE's debug log. STATUS_NO_SUCH_DEVICE on a machine without
// physical memory (not a CE); STATUS_INVALID_DEVICE_STATE when it has started already.
NTSTATUS StartCeHal();

// Test hook, unreachable from the registry and vlxsim: while set on `machine`, the HAL refuses
// every platform callback table (HalVlxSetPlatformCallbacks answers 0), as a HAL that does not
// serve the platform would.
void TestHookRefusePlatformCallbacks(sim::Machine& machine, bool refuse);

}  // namespace platform::hal

// The context block in the CE's memory (host view of its bytes; null before the HAL has started).
PUCHAR HalVlxGetContextBlock();
// 0, or 0xC7E6001B when the mode is dual-processor lockstep and the CE has one processor.
NTSTATUS HalVlxSetQiMode();
// Nonzero when the boot option `name` is present (without regard to case); `value`, when not
// null, then points at the text after "=" in the HAL's own copy ("" when it has none).
ULONG HalVlxGetFlexBootQualifier(const char* name, PCHAR* value);
// Keeps the transport's 22 slots and, in lockstep, sets the clock increment through slot 14,
// reads it back through slot 1 and turns the card's status write-back off through slot 8.
NTSTATUS HalVlxRegisterCbt(const platform::hal::CexHalCallbackTable* table, ULONG installBuild);
// The three synchronisation status words (hard, deferral, retry), as the firmware holds them now.
void HalVlxSynchStatus(PULONG words);
ULONG HalVlxGetMaxMemoryPage();
void HalVlxGetHalRevisionInfo(ComponentVersionRecord* record);
// Runs routine(context) on each processor of `mask` (the others by an inter-processor call) and
// returns when all have run it.
void HalVlxCallProcessors(PHAL_GENERIC_CALL_ROUTINE routine, ULONG context, KAFFINITY mask);
// The watchdog: `routine` runs at DISPATCH_LEVEL when `timeoutMs` passes without a cancel. A
// second start replaces the first.
using PHAL_WATCHDOG_ROUTINE = void (*)();
NTSTATUS HalVlxStartWatchdogTimer(ULONG timeoutMs, PHAL_WATCHDOG_ROUTINE routine);
void HalVlxCancelWatchdogTimer(ULONG fromHoldInterrupt);
// The time-stamp counter reads `value` from now on and goes on at its rate.
void HalVlxSetPerformanceCounter(ULONGLONG value);
PULONG HalVlxGetQiDebugParms();
void HalVlxInitSlaveDebugPort();
// Keeps the platform driver's table when its size word is at least 36; nonzero when kept.
ULONG HalVlxSetPlatformCallbacks(PVOID table);
void HalVlxStoreScsiContext(PVOID context);
PVOID HalVlxGetScsiContext();

// Processor 1 of a dual-processor lockstep CE is taken from the kernel when the HAL starts: it runs
// no thread, only the routine connected to it and the DPCs queued to it, each at a virtual-time
// cost of its own (a fixed part and a part drawn from the run's generator), so that its work ends
// at different instants on the two CEs of a pair.
// `serviceRoutine` (a PKSERVICE_ROUTINE) on the interrupt `vector` on the processors of
// `processorMask` (2: processor 1, the only one served), level-sensitive for `mode` 0, latched
// for 1. 0 when connected; STATUS_NOT_SUPPORTED outside dual-processor lockstep or with one
// processor, STATUS_INVALID_PARAMETER for a null routine, another mask or mode, or a vector that
// is no device's; STATUS_INVALID_DEVICE_STATE when a routine is connected already; the kernel's
// status when it refuses the connection.
NTSTATUS HalVlxDpConnectInterrupt(PVOID serviceRoutine, ULONG vector, ULONG processorMask, ULONG mode);
// Runs the DPC on processor 1 with `first` and `second` as its routine's third and fourth
// arguments; FALSE when it is queued already. Outside dual-processor lockstep, or with one
// processor, the CE bug checks (0x5C, 2).
BOOLEAN HalVlxDpInsertQueueDpc(PKDPC dpc, PVOID first, PVOID second);
// The processor-1 statistics record: 11 u32s, of which the caller set the first to its size, 44
// (a record of another size is left as it is). Words: 44; DPCs processor 0 queued to processor
// 1; routines connected to processor 1; the list services' inserts and removes made by processor
// 0; reads of this record before this one; 0 for words 6-10. What processor 1 did itself differs
// between the CEs of a pair and is not in it. Outside dual-processor lockstep the CE bug checks
// (0x5C, 3).
void HalVlxDpGetP1Stats(PULONG record);

namespace platform::hal {
constexpr ULONG kDpP1StatsBytes = 44;
// Processor 1's costs: a fixed part and a part drawn in [0, kDpWorkJitterNs] for each piece of
// work.
constexpr sim::TimeNs kDpWorkNs = 2000;
constexpr sim::TimeNs kDpWorkJitterNs = 3000;
// Processor 1 of `machine` runs no thread from now on (the HAL's start in dual-processor lockstep;
// a CE that takes another's state whole calls it too). Nothing when the CE has one processor.
void TakeProcessor1FromKernel(sim::Machine& machine);
// What processor 1 did in this boot (zeros before any of it).
DpProcessor1Activity DpActivity(sim::Machine& machine);
}  // namespace platform::hal
