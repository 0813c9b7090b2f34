// The CE's processors across a reset: real-mode code at host-bound addresses, the halt of host
// code, the reset of processor 0 and the start-up of the host-only processors.
//
// The CE processor has no real mode. Real-mode code that the system lays out in guest memory (a
// restart area's trampoline, a resume stub, the entry a start-up interrupt names) keeps its bytes
// where it lies and has its host code bound at its physical address here; a processor that
// reaches such an address runs that host code:
//   - processor 0 after a resume of its CE, when the reset path leads there (the CE model follows
//     the reset fetch and the far jumps it finds: `RealModeRoute::kResetEntry`, `kResetPage`);
//   - a host-only processor that waits for a start-up interrupt (after its CE's reset, or after
//     INIT) and gets one whose vector names the address's page (`kStartUp`);
//   - host real-mode code that jumps or falls through to another piece (`JumpRealMode`, `kJump`).
//
// Using it (the CE's software, typically once at start-up):
//     cpu::BindRealMode(machine, restartPhysical, [](const cpu::RealModeEntry& e) { ... });
// The routine runs on processor `e.processor` at HIGH_LEVEL, interrupts held, with the
// processor's registers as the reset or the start-up left them (processor 0: see ResetProcessor0;
// a host-only processor has none). It runs on the stack of whatever that processor was running,
// which after a suspend is normally host code halted by HaltProcessor: if the routine returns,
// the processor halts again. A routine that resumes the processor's earlier host code leaves by
// an exception that code catches further up the same stack (HaltProcessor lets it through, with
// the IRQL it raised put back). Processor 0's reset is made as the entry is taken, before the
// routine runs: when the halted host code lies inside a host-bound routine of the guest (the
// processor's Run on the stack, as in a quantum's handler), that routine's exit (Iret, Ret, or an
// EIP it sets with the state it loads) is still its own to make once the exception has reached
// it. Bindings belong to the boot: a cold boot of the CE drops them, a suspend and resume keeps
// them.
//
// What else a restart uses: the chipset's sleep request (platform/chipset/chipset.h), the CE
// model's resume and cold boot (sim/cemodel/ce-model.md), the ZIC card's reset page
// (platform/zic/card.md), and the machine's write history (platform/hal/pci.h), in which the
// writes and these processor events are recorded in order.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/nt/ntdef.h"

namespace sim {
class Machine;
}

namespace cpu {

enum class RealModeRoute : std::uint8_t {
    kResetEntry,  // processor 0's reset: the firmware's reset jump, then a far jump at its reset entry
    kResetPage,   // processor 0's reset fetch served by a device's page (the ZIC card's reset page)
    kStartUp,     // a start-up interrupt to a host-only processor
    kJump,        // host code went there itself
};
const char* RealModeRouteName(RealModeRoute route);

struct RealModeEntry {
    ULONG processor = 0;
    std::uint32_t physical = 0;  // segment × 16 + offset
    RealModeRoute route = RealModeRoute::kJump;
    // The processor was halted in HaltProcessor when the entry was taken: host code halted there
    // lies further up the stack the routine runs on (a routine that resumes it leaves by its
    // exception); without it there is none to resume.
    bool halted = false;
};
using RealModeRoutine = std::function<void(const RealModeEntry&)>;

// Real-mode addresses lie below 1 MB + 64 KB; false (nothing bound) for any other.
bool BindRealMode(sim::Machine& machine, std::uint32_t physical, RealModeRoutine routine);
void UnbindRealMode(sim::Machine& machine, std::uint32_t physical);
bool RealModeBound(sim::Machine& machine, std::uint32_t physical);
// Real-mode host code on the calling processor goes on at `physical`: its routine runs now, on
// this stack, and returns here. False when nothing is bound there.
bool JumpRealMode(std::uint32_t physical);
// Processor `processor` of `machine` reaches `physical` as `route`: the routine is queued to it
// as a non-maskable request (taken whatever it runs, a halt included), from a timed event too.
// False when nothing is bound there (nothing queued).
bool EnterRealMode(sim::Machine& machine, ULONG processor, std::uint32_t physical, RealModeRoute route);

// The calling processor halts with interrupts held (cli; hlt): host code that calls it does not
// go on. Only a non-maskable request reaches the processor (a real-mode entry after a reset or a
// start-up interrupt); the machine's stop unwinds it. Recorded in the machine's write history.
[[noreturn]] void HaltProcessor();
// Processors of `machine` halted in HaltProcessor now.
bool ProcessorHalted(sim::Machine& machine, ULONG processor);

// Processor 0's reset: its registers as after a reset (paging and caches off, segments flat,
// general registers, control, debug and model-specific registers 0, counters stopped at 0, the
// local APIC as at power-on with its identifier 0, the time-stamp counter 0 from now), halted
// with interrupts off until a real-mode entry loads what it needs. What the model keeps for
// itself (retired instructions, its counter skid's generator) goes on.
void ResetProcessor0(sim::Machine& machine);
// Every host-only processor of `machine` waits for a start-up interrupt, as after a reset.
void ResetHostOnlyProcessors(sim::Machine& machine);
// An INIT to host-only processor `processor`: it waits for a start-up interrupt. What host code
// runs there goes on (it is expected to be halted).
void InitProcessor(sim::Machine& machine, ULONG processor);
// A start-up interrupt with `vector` to host-only processor `processor`: taken only while it waits
// for one; it enters real mode at vector × 4096 (kStartUp). False when it did not wait or nothing
// is bound there (the processor goes on waiting).
bool StartUpProcessor(sim::Machine& machine, ULONG processor, std::uint8_t vector);
bool WaitingForStartUp(sim::Machine& machine, ULONG processor);

}  // namespace cpu
