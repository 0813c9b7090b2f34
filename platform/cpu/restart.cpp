// Real-mode entries at host-bound addresses, the halt of host code, and the CE's processors
// across a reset.
#include "platform/cpu/restart.h"

#include <map>
#include <memory>
#include <vector>

#include "platform/cpu/ce_processor.h"
#include "platform/hal/pci.h"
#include "sim/core/machine.h"

namespace cpu {

namespace {

constexpr std::uint32_t kRealModeEnd = 0x110000;  // the highest segment's last byte, plus one

// What one boot of a CE knows of its processors' real-mode side.
struct RealModeState final : sim::Attachment {
    // Routines are held by shared pointer so that one already queued or running outlives a rebind
    // or an unbind of its address.
    std::map<std::uint32_t, std::shared_ptr<RealModeRoutine>> bound;
    std::vector<bool> waiting;  // by processor: waits for a start-up interrupt
    std::vector<bool> halted;   // by processor: halted in HaltProcessor
    // Grows the two lists to at least `n` processors and keeps what they hold; they are never
    // shrunk.
    void Size(std::size_t n) {
        if (waiting.size() < n) waiting.resize(n, false);
        if (halted.size() < n) halted.resize(n, false);
    }
};

// Looks a binding up without creating the attachment, so a mere query leaves the machine as it
// was.
std::shared_ptr<RealModeRoutine> Routine(sim::Machine& machine, std::uint32_t physical) {
    RealModeState* s = machine.FindAttachment<RealModeState>();
    if (s == nullptr) return nullptr;
    const auto it = s->bound.find(physical);
    return it != s->bound.end() ? it->second : nullptr;
}

// Clearing the mark on a machine that has no state yet is already done; the attachment is made
// only when there is a mark to set.
void SetHalted(sim::Machine& machine, ULONG processor, bool halted) {
    RealModeState* s = machine.FindAttachment<RealModeState>();
    if (s == nullptr && !halted) return;
    if (s == nullptr) s = &machine.Attach<RealModeState>();
    s->Size(processor + 1);
    s->halted[processor] = halted;
}

}  // namespace

const char* RealModeRouteName(RealModeRoute route) {
    switch (route) {
    case RealModeRoute::kResetEntry: return "the patched reset entry";
    case RealModeRoute::kResetPage: return "the card's reset page";
    case RealModeRoute::kStartUp: return "a start-up interrupt";
    case RealModeRoute::kJump: return "a jump";
    }
    return "?";
}

bool BindRealMode(sim::Machine& machine, std::uint32_t physical, RealModeRoutine routine) {
    if (physical >= kRealModeEnd || !routine) return false;
    // A second binding at the same address replaces the first for later lookups.
    machine.Attach<RealModeState>().bound[physical] = std::make_shared<RealModeRoutine>(std::move(routine));
    return true;
}

void UnbindRealMode(sim::Machine& machine, std::uint32_t physical) {
    if (RealModeState* s = machine.FindAttachment<RealModeState>()) s->bound.erase(physical);
}

bool RealModeBound(sim::Machine& machine, std::uint32_t physical) { return Routine(machine, physical) != nullptr; }

bool JumpRealMode(std::uint32_t physical) {
    sim::World* world = sim::World::Current();
    sim::Machine* machine = sim::CurrentMachine();
    if (world == nullptr || machine == nullptr || world->Running().processor == nullptr) return false;
    // The local pointer keeps the routine alive even if it unbinds its own address while it runs.
    const std::shared_ptr<RealModeRoutine> routine = Routine(*machine, physical);
    if (routine == nullptr) return false;
    (*routine)(RealModeEntry{world->Running().processor->number, physical, RealModeRoute::kJump});
    return true;
}

bool EnterRealMode(sim::Machine& machine, ULONG processor, std::uint32_t physical, RealModeRoute route) {
    if (processor >= machine.processors().size()) return false;
    // The routine is looked up now but runs later, when the processor takes the request. The
    // closure holds it, so an unbind in between does not cancel the entry.
    const std::shared_ptr<RealModeRoutine> routine = Routine(machine, physical);
    if (routine == nullptr) return false;
    const RealModeEntry entry{processor, physical, route};
    sim::Machine* m = &machine;
    machine.world().RequestInterrupt(
        machine.processor(processor), HIGH_LEVEL,
        [m, routine, entry] {
            const bool wasHalted = ProcessorHalted(*m, entry.processor);
            // The mark is cleared before the routine runs. If the routine leaves by an exception,
            // the line that sets it again is skipped and the processor counts as running; if it
            // returns, the halted host code below it is still halted and the mark comes back.
            SetHalted(*m, entry.processor, false);
            // A reset leaves nothing of the processor's state: the routine loads what it needs.
            if (entry.processor == 0 && entry.route != RealModeRoute::kJump) ResetProcessor0(*m);
            RealModeEntry taken = entry;
            taken.halted = wasHalted;
            (*routine)(taken);
            if (wasHalted) SetHalted(*m, entry.processor, true);
        },
        true);
    return true;
}

void HaltProcessor() {
    sim::World* world = sim::World::Current();
    sim::Machine* machine = sim::CurrentMachine();
    if (world == nullptr || machine == nullptr) std::terminate();
    if (world->InEvent() || world->Running().processor == nullptr) world->EventContextFault("a halt");
    sim::Processor* p = world->Running().processor;
    const ULONG number = p->number;
    platform::pci::RecordWrite(*machine, platform::pci::BusWrite{0, platform::pci::WriteKind::Halt, number, 0, 0});
    SetHalted(*machine, number, true);
    // The IRQL is remembered so that an exception thrown through the endless stall can put it back
    // before it reaches the code that called for the halt.
    const KIRQL old = p->irql;
    p->irql = HIGH_LEVEL;
    try {
        for (;;) {
            // The halt is a stall repeated in one-second slices, with a look after each at whether
            // the machine still runs.
            world->Stall(sim::kNsPerSec);
            if (!machine->IsRunning()) throw sim::MachineStopped{};
        }
    } catch (...) {
        // Reached by a resuming routine's exception or by the machine's stop. The processor is
        // looked up again by number, its IRQL goes back, and its pending stall end is dropped so
        // the resumed code does not wait it out. The halted mark is cleared only while the machine
        // runs.
        sim::Processor& self = machine->processor(number);
        self.irql = old;
        self.stallEnd = 0;
        if (machine->IsRunning()) SetHalted(*machine, number, false);
        throw;
    }
}

bool ProcessorHalted(sim::Machine& machine, ULONG processor) {
    const RealModeState* s = machine.FindAttachment<RealModeState>();
    return s != nullptr && processor < s->halted.size() && s->halted[processor];
}

void ResetProcessor0(sim::Machine& machine) {
    CeProcessor* ce = CeProcessor::Find(machine);
    if (ce == nullptr) return;
    SimCpu& c = ce->cpu();
    // A copy, because State returns a reference to the live state that SetState overwrites below.
    const CpuState old = c.State();
    CpuState s{};
    // The counts are carried over together with their counter marks, since SyncCounters works on
    // the difference of the two: a kept count with a zeroed mark would appear as a burst of new
    // instructions.
    s.retired = old.retired;
    s.hostClocks = old.hostClocks;
    s.counterRetired = old.counterRetired;
    s.counterHostClocks = old.counterHostClocks;
    s.iterations = old.iterations;
    s.counterIterations = old.counterIterations;
    s.skidRng = old.skidRng;
    s.halted = true;
    // Bit 1 of EFLAGS reads as one on the processor; every other flag starts clear, interrupts
    // included.
    s.eflags = 2;
    c.SetState(s);
    (void)c.SetMsr(kMsrTsc, 0);
}

void ResetHostOnlyProcessors(sim::Machine& machine) {
    RealModeState& s = machine.Attach<RealModeState>();
    s.Size(machine.processors().size());
    // Starts at 1 because processor 0 is reset by ResetProcessor0 and waits for no start-up
    // interrupt.
    for (std::size_t n = 1; n < s.waiting.size(); ++n) s.waiting[n] = true;
}

void InitProcessor(sim::Machine& machine, ULONG processor) {
    if (processor == 0 || processor >= machine.processors().size()) return;
    RealModeState& s = machine.Attach<RealModeState>();
    s.Size(machine.processors().size());
    s.waiting[processor] = true;
}

bool StartUpProcessor(sim::Machine& machine, ULONG processor, std::uint8_t vector) {
    if (!WaitingForStartUp(machine, processor)) return false;
    RealModeState& s = machine.Attach<RealModeState>();
    // The wait ends before the entry is queued, so a second start-up interrupt is refused. It is
    // restored when nothing is bound at the page. Vector 0x10 names address 0x10000.
    s.waiting[processor] = false;
    if (EnterRealMode(machine, processor, static_cast<std::uint32_t>(vector) << 12, RealModeRoute::kStartUp)) return true;
    s.waiting[processor] = true;
    return false;
}

bool WaitingForStartUp(sim::Machine& machine, ULONG processor) {
    const RealModeState* s = machine.FindAttachment<RealModeState>();
    return s != nullptr && processor < s->waiting.size() && s->waiting[processor];
}

}  // namespace cpu
