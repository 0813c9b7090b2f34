// The CE processor as CE kernel code reaches it.
#include "platform/nt/ce_intrinsics.h"

#include <map>
#include <memory>
#include <vector>

#include "platform/cpu/ce_processor.h"
#include "platform/cpu/restart.h"
#include "platform/hal/pci.h"
#include "platform/nt/guest_images.h"
#include "platform/nt/guest_runtime.h"
#include "platform/nt/kernel_state.h"

namespace platform::guest {

namespace pci = platform::pci;

namespace {

using kernel::TheMachine;
using kernel::TheProcessor;

// The CE processor when the calling processor is processor 0 of a CE that has one.
cpu::SimCpu* Own() {
    // The number is checked before the lookup, so a host-only processor gets null even though its
    // machine has a CE processor. Register access built on Own turns that null into a 0 or a
    // dropped write.
    if (TheProcessor().number != 0) return nullptr;
    cpu::CeProcessor* ce = cpu::CeProcessor::Find(TheMachine());
    return ce != nullptr ? &ce->cpu() : nullptr;
}

// Unlike Own, this does not ask who is calling, so code on a host-only processor can also reach
// processor 0's linear memory, descriptor tables and gates through it.
cpu::SimCpu* Processor0(sim::Machine& m) {
    cpu::CeProcessor* ce = cpu::CeProcessor::Find(m);
    return ce != nullptr ? &ce->cpu() : nullptr;
}

// Offsets in the local APIC's register page: the identifier and the two halves of the interrupt
// command register. Writing the low half sends the command, so the destination in the high half
// has to be written first.
constexpr ULONG kApicId = 0x20, kApicCommandLow = 0x300, kApicCommandHigh = 0x310;

// Declared early for DeliverToOthers. The definition is in the unnamed namespace reopened near the
// end, which is the same namespace within this source file.
void RaiseOnHostOnly(sim::Machine& m, ULONG number, ULONG vector);

// An interrupt command of processor 0 that names other processors: its fixed vectors reach the
// host-only processors as SendProcessorInterrupt's do, an INIT (level asserted) makes them wait
// for a start-up interrupt, and a start-up interrupt starts one that waits. The local APIC has
// already taken what it sends to processor 0 itself.
void DeliverToOthers(sim::Machine& m, ULONG high, ULONG low) {
    // Delivery mode is bits 8 to 10 of the low half, shorthand bits 18 and 19, and the destination
    // the top byte of the high half. For example, low = 0xC4500 gives mode 5 (INIT) and shorthand
    // 3 (all but the sender), with the level bit 0x4000 set.
    const ULONG mode = (low >> 8) & 7, shorthand = (low >> 18) & 3, destination = high >> 24;
    if (shorthand == 1) return;
    for (ULONG n = 1; n < static_cast<ULONG>(m.ProcessorCount()); ++n) {
        // Shorthands 2 (all) and 3 (all but the sender) act alike here because the loop starts at
        // 1. With shorthand 0 the destination is compared with the processor number, which is also
        // the identifier CeApicRead gives for a host-only processor.
        if (shorthand == 0 && destination != n) continue;
        if (mode == 0) {
            RaiseOnHostOnly(m, n, low & 0xFF);
        } else if (mode == 5) {
            // An INIT with bit 14 clear is the level de-assert, which changes nothing for the
            // target.
            if ((low & 0x4000) != 0) cpu::InitProcessor(m, n);
        } else if (mode == 6) {
            (void)cpu::StartUpProcessor(m, n, static_cast<std::uint8_t>(low & 0xFF));
        }
    }
}

}  // namespace

bool CeProcessorPresent() { return Own() != nullptr; }

cpu::Ia32* CeProcessorContext() { return Own(); }

// Either pointer may be null when the caller wants only one selector. On false neither is written.
bool CeTaskSelectors(USHORT* ldtr, USHORT* tr) {
    cpu::SimCpu* c = Own();
    if (c == nullptr) return false;
    const cpu::CpuState& s = c->State();
    if (ldtr != nullptr) *ldtr = s.ldtr.selector;
    if (tr != nullptr) *tr = s.tr.selector;
    return true;
}

bool BindRealModeRoutine(ULONG physical, cpu::RealModeRoutine routine) {
    return images::BindRealModeAt(TheMachine(), physical, std::move(routine));
}

// Goes through Processor0, so any processor of the machine can wake the guest. The state is
// copied, changed and set back whole, and a guest that is not halted is left alone.
void CeLeaveHalt() {
    cpu::SimCpu* c = Processor0(TheMachine());
    if (c == nullptr || !c->Halted()) return;
    cpu::CpuState s = c->State();
    s.halted = false;
    c->SetState(s);
}

bool CeGuestRuns() { return OperatingSystemRuns(TheMachine()); }

ULONGLONG CeReadMsr(ULONG index) {
    kernel::ChargeRead();
    ULONGLONG value = 0;
    if (cpu::SimCpu* c = Own()) {
        std::uint64_t v = 0;
        // A faulting read answers 0, just as a processor without registers does, so the caller
        // cannot tell the two apart. The separate variable keeps anything a faulting read left in
        // it out of the result.
        if (!c->Msr(index, v).faulted) value = v;
    }
    return value;
}

void CeWriteMsr(ULONG index, ULONGLONG value) {
    if (cpu::SimCpu* c = Own()) {
        (void)c->SetMsr(index, value);
        // The record carries the value in two halves: 0x0000000100000002 is logged with 2 in the
        // low part and 1 in `high`. It is made whatever SetMsr answered.
        pci::BusWrite w{0, pci::WriteKind::Msr, index, 8, static_cast<ULONG>(value)};
        w.high = static_cast<ULONG>(value >> 32);
        pci::RecordWrite(TheMachine(), w);
    }
    kernel::Point();
}

void CeResumeIdleForQuantum() { ResumeIdleForQuantum(TheMachine()); }

ULONG CeReadCr(ULONG n) {
    kernel::ChargeRead();
    cpu::SimCpu* c = Own();
    return c != nullptr ? c->Cr(n) : 0;
}

void CeWriteCr(ULONG n, ULONG value) {
    if (cpu::SimCpu* c = Own()) {
        (void)c->SetCr(n, value);
        pci::RecordWrite(TheMachine(), pci::BusWrite{0, pci::WriteKind::ControlRegister, n, 4, value});
    }
    kernel::Point();
}

void CeWriteBackInvalidate() {
    // The record is the whole effect: no processor or memory state changes here.
    if (Own() != nullptr) pci::RecordWrite(TheMachine(), pci::BusWrite{0, pci::WriteKind::Wbinvd, 0, 0, 0});
    kernel::Point();
}

// False stands for a fault as well as for a machine without a CE processor. `out` must have room
// for `bytes` bytes.
bool CeReadLinear(ULONG linear, void* out, ULONG bytes) {
    kernel::ChargeRead();
    cpu::SimCpu* c = Processor0(TheMachine());
    if (c == nullptr) return false;
    return !c->ReadLinear(linear, std::span(static_cast<std::uint8_t*>(out), bytes)).faulted;
}

bool CeWriteLinear(ULONG linear, const void* in, ULONG bytes) {
    cpu::SimCpu* c = Processor0(TheMachine());
    kernel::Point();
    if (c == nullptr) return false;
    // Checked whole first, so that a fault part of the way writes nothing.
    std::vector<std::uint8_t> probe(bytes);
    if (c->ReadLinear(linear, probe).faulted) return false;
    return !c->WriteLinear(linear, std::span(static_cast<const std::uint8_t*>(in), bytes)).faulted;
}

bool CeDescriptorTables(ULONG* gdtBase, USHORT* gdtLimit, ULONG* idtBase, USHORT* idtLimit) {
    cpu::SimCpu* c = Processor0(TheMachine());
    if (c == nullptr) return false;
    const cpu::CpuState& s = c->State();
    if (gdtBase != nullptr) *gdtBase = s.gdtBase;
    if (gdtLimit != nullptr) *gdtLimit = s.gdtLimit;
    if (idtBase != nullptr) *idtBase = s.idtBase;
    if (idtLimit != nullptr) *idtLimit = s.idtLimit;
    return true;
}

void CeLoadGdt(ULONG base, USHORT limit) {
    if (cpu::SimCpu* c = Processor0(TheMachine())) c->LoadGdt(base, limit);
    kernel::Point();
}

void CeLoadIdt(ULONG base, USHORT limit) {
    if (cpu::SimCpu* c = Processor0(TheMachine())) c->LoadIdt(base, limit);
    kernel::Point();
}

ULONG CeApicRead(ULONG offset) {
    kernel::ChargeRead();
    cpu::SimCpu* c = Own();
    // Own is null for a host-only processor, but also for processor 0 while its model has not
    // started. The number and the lookup are therefore tested again, so that only the first case
    // answers an identifier: processor 2 reads 0x02000000, the number in the top byte as the
    // register holds it.
    if (c == nullptr) {
        // A host-only processor of a CE answers its identifier: its number.
        return offset == kApicId && TheProcessor().number != 0 && cpu::CeProcessor::Find(TheMachine()) != nullptr
                   ? TheProcessor().number << 24
                   : 0;
    }
    return c->ApicRead(offset);
}

void CeApicWrite(ULONG offset, ULONG value) {
    if (cpu::SimCpu* c = Own()) {
        c->ApicWrite(offset, value);
        if (offset == kApicCommandLow) {
            // The write carries only the low half, so the destination is read back from the APIC.
            // The order matters: ApicWrite has already handled processor 0's own share, and the
            // command is recorded before the other processors are reached.
            const ULONG high = c->ApicRead(kApicCommandHigh);
            pci::RecordWrite(TheMachine(), pci::BusWrite{0, pci::WriteKind::InterruptCommand, high, 4, value});
            DeliverToOthers(TheMachine(), high, value);
        }
    }
    kernel::Point();
}

// The returned address does nothing until a gate names it, for instance through SetInterruptGate.
// It is also the key by which RaiseOnHostOnly finds the host-only form of the routine.
ULONG BindGateRoutine(const std::string& driver, KIRQL level, GateRoutine routine) {
    sim::Machine& m = TheMachine();
    // Both lambdas below hold the same routine object and keep it alive after this call returns,
    // so state the routine carries is common to processor 0 and the host-only processors.
    auto shared = std::make_shared<GateRoutine>(std::move(routine));
    // The bound routines name no machine: the one they run on is the CE whose guest entered them,
    // the running CE's or, after a snapshot's install, the joining CE's.
    const ULONG address = images::BindDriverRoutine(m, driver, cpu::BoundKind::kGate, [level, shared](cpu::Ia32& c) {
        sim::Machine& on = TheMachine();
        sim::Processor& p0 = on.processor(0);
        // The level is never lowered: with `level` 5, a processor at 2 runs the routine at 5 and
        // one at 9 stays at 9. The IRET follows the routine, which must therefore leave the
        // interrupt frame on the guest's stack.
        on.world().RunOnProcessor(p0, p0.irql > level ? p0.irql : level, [&] { (*shared)(&c); });
        (void)c.Iret();
    });
    // Host-only processors take the gate without a context; the loader carries this with the
    // binding, so that a joining CE's host-only processors take it as the running CE's do.
    if (address != 0) (void)images::SetHostOnlyGate(m, address, images::HostOnlyGate{level, [shared] { (*shared)(nullptr); }});
    return address;
}

namespace {
// Wraps a routine so that it runs on processor 0 at its present level, without raising it. Nothing
// here leaves the routine: that is up to the bound kind or the routine itself. The machine is
// looked up on entry and not captured, for the reason given in BindGateRoutine.
cpu::BoundRoutine OnProcessor0(std::function<void(cpu::Ia32&)> routine) {
    auto shared = std::make_shared<std::function<void(cpu::Ia32&)>>(std::move(routine));
    return [shared](cpu::Ia32& c) {
        sim::Machine& on = TheMachine();
        sim::Processor& p0 = on.processor(0);
        on.world().RunOnProcessor(p0, p0.irql, [&] { (*shared)(c); });
    };
}
}  // namespace

ULONG BindProcessorRoutine(const std::string& driver, cpu::BoundKind kind, std::function<void(cpu::Ia32&)> routine) {
    sim::Machine& m = TheMachine();
    return images::BindDriverRoutine(m, driver, kind, OnProcessor0(std::move(routine)));
}

bool BindProcessorRoutineAt(ULONG linear, cpu::BoundKind kind, std::function<void(cpu::Ia32&)> routine) {
    sim::Machine& m = TheMachine();
    cpu::CeProcessor* ce = cpu::CeProcessor::Find(m);
    sim::PhysicalMemory* memory = m.physicalMemory();
    // The comparison with kSystemBase comes before the subtraction, which would otherwise wrap for
    // a lower address. Only the first byte is tested for being RAM.
    if (ce == nullptr || memory == nullptr || linear < kSystemBase || !memory->IsRam(linear - kSystemBase, 1)) return false;
    return images::BindAt(m, linear - kSystemBase, kind, OnProcessor0(std::move(routine)));
}

ULONG BindCallRoutine(const std::string& driver, std::function<void(cpu::Ia32&)> routine) {
    // The routine is passed on unwrapped, so unlike the other binders this one selects no
    // processor and no level for it.
    return images::BindDriverRoutine(TheMachine(), driver, cpu::BoundKind::kCall, std::move(routine));
}

NTSTATUS SetInterruptGate(ULONG vector, ULONG handler) {
    cpu::SimCpu* c = Processor0(TheMachine());
    kernel::Point();
    if (c == nullptr || vector > 0xFF) return STATUS_INVALID_DEVICE_STATE;
    const cpu::CpuState& s = c->State();
    // The limit is the offset of the table's last valid byte and a gate takes 8 bytes. Vector 0x30
    // occupies 0x180 to 0x187, so the limit must be at least 0x187.
    if (s.idtLimit < 8 * vector + 7) return STATUS_INVALID_DEVICE_STATE;
    // The handler is split over the two words: 0x80123456 puts 0x3456 in the low half of the
    // first, under the code selector, and makes the second 0x80128E00. 0x8E00 marks a present
    // 32-bit interrupt gate of ring 0.
    const ULONG words[2] = {(handler & 0xFFFF) | (static_cast<ULONG>(kKernelCode) << 16), (handler & 0xFFFF0000u) | 0x8E00};
    const cpu::FaultRecord f =
        c->WriteLinear(s.idtBase + 8 * vector, std::span(reinterpret_cast<const std::uint8_t*>(words), sizeof words));
    return f.faulted ? STATUS_INVALID_DEVICE_STATE : STATUS_SUCCESS;
}

ULONG InterruptGateHandler(ULONG vector) {
    cpu::SimCpu* c = Processor0(TheMachine());
    if (c == nullptr || vector > 0xFF) return 0;
    const cpu::CpuState& s = c->State();
    if (s.idtLimit < 8 * vector + 7) return 0;
    ULONG words[2] = {};
    if (c->ReadLinear(s.idtBase + 8 * vector, std::span(reinterpret_cast<std::uint8_t*>(words), sizeof words)).faulted) return 0;
    // The mask tests the present bit and the type but skips the privilege bits, so a gate with
    // 0xEE00 is accepted while a trap gate (0x8F00) or an absent one answers 0.
    if ((words[1] & 0x9F00) != 0x8E00) return 0;
    return (words[0] & 0xFFFF) | (words[1] & 0xFFFF0000u);
}

// No IRET follows the routine, so it must set where the guest goes on. No host-only gate is
// registered for the address either, so an interrupt sent to a host-only processor through this
// gate is dropped.
ULONG BindGateHook(const std::string& driver, KIRQL level, std::function<void(cpu::Ia32&)> routine) {
    sim::Machine& m = TheMachine();
    auto shared = std::make_shared<std::function<void(cpu::Ia32&)>>(std::move(routine));
    return images::BindDriverRoutine(m, driver, cpu::BoundKind::kGate, [level, shared](cpu::Ia32& c) {
        sim::Machine& on = TheMachine();
        sim::Processor& p0 = on.processor(0);
        on.world().RunOnProcessor(p0, p0.irql > level ? p0.irql : level, [&] { (*shared)(c); });
    });
}

// The words come back as they stand, without the present and type test of InterruptGateHandler, so
// a hook can keep any gate and put it back later with WriteInterruptGateWords.
NTSTATUS ReadInterruptGateWords(ULONG vector, ULONG words[2]) {
    cpu::SimCpu* c = Processor0(TheMachine());
    if (c == nullptr || vector > 0xFF) return STATUS_INVALID_DEVICE_STATE;
    const cpu::CpuState& s = c->State();
    if (s.idtLimit < 8 * vector + 7) return STATUS_INVALID_DEVICE_STATE;
    const cpu::FaultRecord f = c->ReadLinear(s.idtBase + 8 * vector, std::span(reinterpret_cast<std::uint8_t*>(words), 8));
    return f.faulted ? STATUS_INVALID_DEVICE_STATE : STATUS_SUCCESS;
}

NTSTATUS WriteInterruptGateWords(ULONG vector, const ULONG words[2]) {
    cpu::SimCpu* c = Processor0(TheMachine());
    kernel::Point();
    if (c == nullptr || vector > 0xFF) return STATUS_INVALID_DEVICE_STATE;
    const cpu::CpuState& s = c->State();
    if (s.idtLimit < 8 * vector + 7) return STATUS_INVALID_DEVICE_STATE;
    const cpu::FaultRecord f =
        c->WriteLinear(s.idtBase + 8 * vector, std::span(reinterpret_cast<const std::uint8_t*>(words), 8));
    return f.faulted ? STATUS_INVALID_DEVICE_STATE : STATUS_SUCCESS;
}

ULONG CeKernelExport(const char* name) { return name != nullptr ? images::KernelExport(TheMachine(), name) : 0; }

ULONG CeDriverImageBase(const std::string& driver) { return images::HostDriverImage(TheMachine(), driver); }

bool CeCallGuest(ULONG address, const ULONG* args, ULONG count, ULONG maxInstructions, ULONG* result) {
    cpu::SimCpu* c = Own();
    kernel::Point();
    if (c == nullptr || c->Cpl() != 0 || (count != 0 && args == nullptr)) return false;
    // The guest made no call: every register and flag it had is its own again after the routine.
    std::uint32_t registers[8];
    for (int i = 0; i < 8; ++i) registers[i] = c->Get(static_cast<cpu::Reg>(i));
    const std::uint32_t eflags = c->Eflags();
    // A halted processor would not execute the routine, so the halt is lifted for the call and
    // remembered for afterwards.
    const bool halted = c->Halted();
    if (halted) {
        cpu::CpuState s = c->State();
        s.halted = false;
        c->SetState(s);
    }
    const cpu::CallGuestResult r =
        c->CallGuest(address, std::span(args, count), kSystemBase + kIdleCode, maxInstructions);
    // Registers and flags go back only if the processor has not stopped; otherwise they remain as
    // the stop left them. ESP is left out, so the value CallGuest ended with stands.
    if (c->Stopped() == cpu::StopReason::kNone) {
        for (int i = 0; i < 8; ++i) {
            if (i != cpu::kEsp) c->Set(static_cast<cpu::Reg>(i), registers[i]);
        }
        c->SetEflags(eflags);
    }
    if (halted && c->Stopped() == cpu::StopReason::kNone) {
        // The state is read afresh, because the copy taken before the call would undo what the
        // routine changed.
        cpu::CpuState s = c->State();
        s.halted = true;
        c->SetState(s);
    }
    // This is written even when the routine did not return within its budget, so callers must
    // check the answer before using it. The early refusal above leaves *result untouched.
    if (result != nullptr) *result = r.eax;
    return r.ok;
}

void SendProcessorInterrupt(ULONG number, ULONG vector) {
    sim::Machine& m = TheMachine();
    kernel::Point();
    // Vectors 0 to 15 are not valid for a fixed APIC interrupt. These and unknown processor
    // numbers are dropped without notice to the caller.
    if (number >= static_cast<ULONG>(m.ProcessorCount()) || vector < 16 || vector > 0xFF) return;
    if (number == 0) {
        cpu::CeProcessor* ce = cpu::CeProcessor::Find(m);
        if (ce == nullptr) return;
        // From processor 0 itself the local APIC takes it at once; from elsewhere it arrives as
        // another processor's message does.
        if (TheProcessor().number == 0) {
            ce->cpu().RaiseInterrupt(static_cast<std::uint8_t>(vector), false);
        } else {
            ce->RaiseInterrupt(static_cast<std::uint8_t>(vector));
        }
        return;
    }
    RaiseOnHostOnly(m, number, vector);
}

namespace {
void RaiseOnHostOnly(sim::Machine& m, ULONG number, ULONG vector) {
    // The ranges are tested again because DeliverToOthers comes here directly with the raw low
    // byte of a command, which can be below 16.
    if (vector < 16 || vector > 0xFF || number == 0 || number >= static_cast<ULONG>(m.ProcessorCount())) return;
    // Host-only processors have no interrupt table of their own: the gate is looked up in
    // processor 0's table at the moment of sending, so rewriting that gate redirects later
    // interrupts to them as well.
    const ULONG handler = InterruptGateHandler(vector);
    const images::HostOnlyGate* gate = handler != 0 ? images::FindHostOnlyGate(m, handler) : nullptr;
    if (gate == nullptr) return;
    m.world().RequestInterrupt(m.processor(number), gate->level, gate->routine);
}
}  // namespace

}  // namespace platform::guest
