// The CE's guest runtime: the tables its operating system lays out, the host-bound handlers of
// its interrupt table, the idle loop, user programs and the interrupt and clock roads.
#include "platform/nt/guest_runtime.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "platform/cpu/ce_processor.h"
#include "platform/hal/io_apic.h"
#include "platform/hal/vlxhal.h"
#include "platform/hal/vlxhal_state.h"
#include "platform/nt/ce_kernel_hooks.h"
#include "platform/nt/clone.h"
#include "platform/nt/ex.h"
#include "platform/nt/guest_images.h"
#include "platform/nt/kernel_state.h"
#include "platform/nt/mm.h"

namespace platform::guest {

namespace {

constexpr ULONG kPresent = 1, kWritable = 2, kUser = 4, kLargePage = 0x80, kGlobal = 0x100;
constexpr ULONG kUserPageTag = 0x72735547;  // "GUsr"
constexpr ULONG kIdleLoop = kIdleCode, kHaltReturn = kIdleCode + 9;
constexpr ULONG kIdleRoutine = kKernelRoutines;
constexpr ULONG kIdleCallUsMax = 1000;
// Counter 0 as a cycle timer: enabled, interrupt on overflow, event 0x79 (non-halted clocks).
constexpr std::uint64_t kCycleTimerMask = 0x5000FF, kCycleTimerArmed = 0x500079;
// Counter 0 as a quantum of retired instructions (the lockstep quantum): enabled, interrupt on
// overflow, event 0xC0.
constexpr std::uint64_t kQuantumArmed = 0x5000C0;
constexpr std::uint64_t kCounterSpan = 1ull << 40, kCounterSign = 1ull << 39;

// Causes of a nondeterministic entry, as the bug check's first parameter.
enum EntryCause : ULONG { kCauseWorldEvent = 1, kCauseCardCause = 2 };

struct Runtime final : sim::Attachment {
    sim::Machine* machine = nullptr;
    bool started = false;
    ULONG mode = 0;
    bool registered = false;
    bool entryOpen = false;  // a deterministic entry is being made (the guard lets it through)
    bool tripped = false;
    std::map<ULONG, std::function<ULONG()>> lineCauses;
    std::function<ULONG()> idleCallUs;
    std::array<SystemService, kMaxSystemServices> services{};
    bool userRuns = false;
    std::string userName;
    std::vector<void*> userPages;
    // A ring-0 caller of a system service that answered STATUS_PENDING: its registers (ESP at
    // the gate's frame) while the idle loop runs below it, and the result it resumes with.
    bool parked = false;
    bool resumeDue = false;
    ULONG resumeResult = 0;
    std::array<ULONG, 8> parkedRegisters{};
    ULONG idleStart = 0;  // a kernel routine to run in place of the idle loop at its next call
    RuntimeCounts counts;
};

Runtime& Of(sim::Machine& m) {
    Runtime& rt = m.Attach<Runtime>();
    rt.machine = &m;
    return rt;
}

std::string Hex(ULONG v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

std::uint64_t Descriptor(ULONG base, ULONG limit, std::uint8_t access, std::uint8_t flags) {
    const ULONG lo = (limit & 0xFFFF) | (base << 16);
    const ULONG hi = ((base >> 16) & 0xFF) | (static_cast<ULONG>(access) << 8) | (limit & 0xF0000) |
                     (static_cast<ULONG>(flags & 0xF) << 20) | (base & 0xFF000000u);
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

void Put64(sim::PhysicalMemory& mem, ULONG at, std::uint64_t v) {
    mem.Write32(at, static_cast<ULONG>(v));
    mem.Write32(at + 4, static_cast<ULONG>(v >> 32));
}

// An interrupt gate (type 0xE) to a handler in the kernel's code segment.
void Gate(sim::PhysicalMemory& mem, ULONG vector, ULONG offset, unsigned dpl) {
    mem.Write32(kIdtPage + 8 * vector, (offset & 0xFFFF) | (static_cast<ULONG>(kKernelCode) << 16));
    mem.Write32(kIdtPage + 8 * vector + 4, (offset & 0xFFFF0000u) | 0x8E00 | (dpl << 13));
}

// A guest dword as the kernel reads it; 0 where nothing is mapped.
ULONG Read32(cpu::Ia32& c, ULONG linear) {
    ULONG v = 0;
    if (c.ReadLinear(linear, std::span(reinterpret_cast<std::uint8_t*>(&v), 4)).faulted) return 0;
    return v;
}

void Write32(cpu::Ia32& c, ULONG linear, ULONG v) {
    (void)c.WriteLinear(linear, std::span(reinterpret_cast<const std::uint8_t*>(&v), 4));
}

bool HasErrorCode(ULONG vector) { return vector == 8 || (vector >= 10 && vector <= 14) || vector == 17; }

bool Lockstep(const Runtime& rt) { return rt.started && rt.registered && (rt.mode & 3) != 0; }

sim::Processor& Processor0(sim::Machine& m) { return m.processor(0); }

// The kernel's own work started from the guest (a handler's, a system service's) runs with the
// processor's identity at `level`, so that nothing takes the guest up again underneath it.
void AtLevel(sim::Machine& m, KIRQL level, const std::function<void()>& fn) {
    m.world().RunOnProcessor(Processor0(m), level, fn);
}

// A nondeterministic entry found where the CE cannot bug check at once (a timed event): the
// bug check is taken on processor 0 as a non-maskable interrupt, as a crash from outside is.
void TripLater(sim::Machine& m, Runtime& rt, const std::string& cause, ULONG code, ULONG detail) {
    if (rt.tripped) return;
    rt.tripped = true;
    m.Note("nondeterministic entry: " + cause);
    m.DebugPrint("nondeterministic entry: " + cause + "\n");
    m.world().RequestInterrupt(Processor0(m), HIGH_LEVEL,
                               [&m, code, detail] { m.BugCheck(NONDETERMINISTIC_ENTRY, code, detail, 0, 0); }, true);
}

void FreeUserPages(sim::Machine& m, Runtime& rt) {
    sim::PhysicalMemory& mem = *m.physicalMemory();
    for (ULONG i = 0; i < 1024; ++i) mem.Write32(kUserPageTable + 4 * i, 0);
    for (void* p : rt.userPages) ExFreePool(p);
    rt.userPages.clear();
}

// Back to the idle loop at ring 0, on the kernel stack, from a gate entered in ring 3.
void ReturnToIdle(cpu::Ia32& c) {
    const ULONG top = kSystemBase + kKernelStackTop - 12;
    Write32(c, top, kSystemBase + kIdleLoop);
    Write32(c, top + 4, kKernelCode);
    Write32(c, top + 8, 0x202);
    c.Set(cpu::kEsp, top);
    for (cpu::SegReg s : {cpu::kDs, cpu::kEs, cpu::kGs}) (void)c.LoadSegment(s, kKernelData);
    (void)c.LoadSegment(cpu::kFs, kPcrSelector);
    // Drops the user pages' translations (they are not global).
    (void)c.SetCr(3, c.Cr(3));
    (void)c.Iret();
}

void EndUserProgram(sim::Machine& m, Runtime& rt, cpu::Ia32& c, const std::string& how) {
    m.DebugPrint("user program " + rt.userName + " " + how + "\n");
    AtLevel(m, PASSIVE_LEVEL, [&] { FreeUserPages(m, rt); });
    rt.userRuns = false;
    ReturnToIdle(c);
}

void ExceptionHandler(sim::Machine& m, ULONG vector, cpu::Ia32& c) {
    Runtime& rt = Of(m);
    const ULONG esp = c.Get(cpu::kEsp);
    const ULONG at = HasErrorCode(vector) ? esp + 4 : esp;
    const ULONG error = HasErrorCode(vector) ? Read32(c, esp) : 0;
    const ULONG eip = Read32(c, at);
    const ULONG cs = Read32(c, at + 4);
    const ULONG cr2 = c.Cr(2);
    if ((cs & 3) == 3 && rt.userRuns) {
        EndUserProgram(m, rt, c, "ended by exception " + Hex(vector) + " at EIP " + Hex(eip) + " (CR2 " + Hex(cr2) + ")");
        return;
    }
    m.Note("guest exception " + Hex(vector) + " in ring 0 at EIP " + Hex(eip) + ", CR2 " + Hex(cr2));
    m.BugCheck(GUEST_KERNEL_TRAP, vector, eip, cr2, error);
}

void SystemCall(sim::Machine& m, cpu::Ia32& c) {
    Runtime& rt = Of(m);
    ++rt.counts.systemCalls;
    const ULONG number = c.Get(cpu::kEax);
    const bool fromUser = (c.Cpl() == 0) && (Read32(c, c.Get(cpu::kEsp) + 4) & 3) == 3;
    if (number == kServiceEndProgram && fromUser && rt.userRuns) {
        EndUserProgram(m, rt, c, "ended: code " + Hex(c.Get(cpu::kEdx)));
        return;
    }
    ULONG result = static_cast<ULONG>(STATUS_SUCCESS);
    if (number == kServiceDebugPrint) {
        const ULONG text = c.Get(cpu::kEdx);
        const ULONG length = c.Get(cpu::kEcx);
        // A user program names only its own memory, and a line has a bound.
        if (length > kMaxDebugPrintBytes || (fromUser && (text >= kSystemBase || kSystemBase - text < length))) {
            result = static_cast<ULONG>(STATUS_INVALID_PARAMETER);
        } else {
            std::string line(length, '\0');
            if (c.ReadLinear(text, std::span(reinterpret_cast<std::uint8_t*>(line.data()), length)).faulted) {
                result = static_cast<ULONG>(STATUS_ACCESS_VIOLATION);
            } else {
                AtLevel(m, PASSIVE_LEVEL, [&] { m.DebugPrint(line + "\n"); });
            }
        }
    } else if (number < kMaxSystemServices && rt.services[number]) {
        AtLevel(m, PASSIVE_LEVEL, [&] { result = rt.services[number](c); });
        // A kernel caller waits in the kernel for a pending service; the idle loop runs meanwhile,
        // on the caller's stack below the gate's frame, until CompleteSystemService.
        if (result == static_cast<ULONG>(STATUS_PENDING) && !fromUser && !rt.parked) {
            rt.parked = true;
            rt.resumeDue = false;
            for (unsigned r = 0; r < rt.parkedRegisters.size(); ++r) rt.parkedRegisters[r] = c.Get(static_cast<cpu::Reg>(r));
            c.SetEflags(c.Eflags() | cpu::kFlagIf);
            c.SetEip(kSystemBase + kIdleLoop);
            return;
        }
        if (result == static_cast<ULONG>(STATUS_PENDING)) result = static_cast<ULONG>(STATUS_DEVICE_BUSY);
    } else {
        result = static_cast<ULONG>(STATUS_INVALID_SYSTEM_SERVICE);
    }
    c.Set(cpu::kEax, result);
    (void)c.Iret();
}

void ClockTick(sim::Machine& m, cpu::Ia32& c) {
    Runtime& rt = Of(m);
    c.ApicWrite(0xB0, 0);
    ++rt.counts.clockTicks;
    if (rt.registered) AtLevel(m, CLOCK2_LEVEL, [&] { kernel::CeClockTick(m); });
    (void)c.Iret();
}

void DeviceEntry(sim::Machine& m, ULONG vector, cpu::Ia32& c) {
    Runtime& rt = Of(m);
    c.ApicWrite(0xB0, 0);
    ++rt.counts.deviceEntries;
    kernel::DispatchPendingInterrupts(m, vector, Processor0(m));
    (void)c.Iret();
}

// The kernel's idle routine: one call per event. With no step set it halts the processor until
// the next interrupt (the guest resumes past the halt and returns to the loop), so an idle CE
// costs the host nothing between events; with a step it moves the processor's time by that much.
void IdleRoutine(sim::Machine& m, cpu::Ia32& c) {
    Runtime& rt = Of(m);
    if (rt.parked && rt.resumeDue) {
        // The waiting caller goes on past its system call, with the service's result.
        rt.parked = false;
        rt.resumeDue = false;
        // The gate's frame of a ring-0 caller: EIP, CS (the kernel's, as now) and EFLAGS.
        const ULONG frame = rt.parkedRegisters[cpu::kEsp];
        const ULONG eip = Read32(c, frame);
        const ULONG eflags = Read32(c, frame + 8);
        for (unsigned r = 0; r < rt.parkedRegisters.size(); ++r) c.Set(static_cast<cpu::Reg>(r), rt.parkedRegisters[r]);
        c.Set(cpu::kEax, rt.resumeResult);
        c.Set(cpu::kEsp, frame + 12);
        c.SetEflags(eflags);
        c.SetEip(eip);
        return;
    }
    if (rt.idleStart != 0 && !rt.parked) {
        c.SetEip(rt.idleStart);
        rt.idleStart = 0;
        return;
    }
    ++rt.counts.idleCalls;
    if ((c.Eflags() & cpu::kFlagTf) != 0) {
        // Stepped (the lockstep quantum's alignment runs the CE forward one instruction at a
        // time): the call is one step, and a halt would wait for an interrupt the step holds off.
        (void)c.Ret(0);
        return;
    }
    const ULONG us = rt.idleCallUs ? std::min(rt.idleCallUs(), kIdleCallUsMax) : 0;
    if (us == 0) {
        // A cycle timer counts the processor's non-halted clocks: an idle processor spends its
        // time up to the timer's overflow or the slice's end, whichever comes first, so that the
        // timer's interrupts come on an idle CE too. Once it has overflowed the entry is owed
        // within a few instructions, and the routine returns at once.
        std::uint64_t select = 0, count = 0;
        (void)c.Msr(cpu::kMsrEvtSel0, select);
        (void)c.Msr(cpu::kMsrPerfCtr0, count);
        if ((select & kCycleTimerMask) == kQuantumArmed) {
            // A quantum of retired instructions ends only as instructions retire: the idle loop
            // runs up to one instruction short of its end in this one call, as many instructions
            // on every CE of a pair whatever the world does meanwhile, and the loop's next
            // instruction ends the quantum as any guest instruction would. What arrives for a
            // lockstep CE waits for the quantum's end anyway. The end is taken from the count as
            // it would stand had the counter counted right: after a miscount (the counter counting
            // an instruction more or less) the call would otherwise run one instruction fewer or
            // more than its twin's, and the twins would stop at one EIP and one count an
            // instruction apart, which nothing the alignment sees tells; run as far as its
            // twin's, the CE stops an instruction off its twin's EIP, where the alignment takes
            // the miscount.
            cpu::CeProcessor* ce = cpu::CeProcessor::Find(m);
            if (ce != nullptr) {
                const std::uint64_t counted = (count - static_cast<std::uint64_t>(ce->cpu().Miscounted(0))) & (kCounterSpan - 1);
                if ((counted & kCounterSign) != 0) ce->cpu().RetireInPlace(kCounterSpan - counted - 1);
            }
            (void)c.Ret(0);
            return;
        }
        if ((select & kCycleTimerMask) == kCycleTimerArmed) {
            cpu::CeProcessor* ce = cpu::CeProcessor::Find(m);
            if ((count & kCounterSign) != 0 && ce != nullptr) {
                const std::uint64_t clocks = kCounterSpan - count;
                const std::uint64_t mhz = c.ClockMhz();
                const std::uint64_t toOverflow = (clocks * 1000 + mhz - 1) / mhz;
                const sim::TimeNs now = m.processor(0).time;
                const sim::TimeNs end = ce->SliceEndNs();
                const std::uint64_t ns = std::min<std::uint64_t>(toOverflow, end > now ? end - now : 0);
                if (ns != 0) c.ChargeNs(ns);
                // The timer's overflow is an instant of the world too: the world's clock (which
                // device models count from) reaches it with the processor.
                if (ns != 0 && ns == toOverflow) m.world().Schedule(now + ns, &m, [] {});
            }
            (void)c.Ret(0);
            return;
        }
        c.SetEip(kSystemBase + kHaltReturn);
        return;
    }
    c.ChargeNs(static_cast<std::uint64_t>(us) * 1000);
    (void)c.Ret(0);
}

void LayOut(sim::Machine& m, ULONG clockMhz) {
    sim::PhysicalMemory& mem = *m.physicalMemory();
    mem.Clear(kSystemPageDirectory, kKernelStackTop - kSystemPageDirectory);
    // Physical memory at 0x80000000 in global large pages; the directory maps itself at
    // 0xC0300000, so that the page tables appear at 0xC0000000.
    const ULONG largePages = static_cast<ULONG>(mem.Size() >> 22);
    for (ULONG i = 0; i < largePages && i < 256; ++i) {
        mem.Write32(kSystemPageDirectory + 4 * (0x200 + i), (i << 22) | kLargePage | kGlobal | kWritable | kPresent);
    }
    mem.Write32(kSystemPageDirectory + 4 * (kPageTablesLinear >> 22), kSystemPageDirectory | kWritable | kPresent);
    mem.Write32(kSystemPageDirectory + 4 * (kPcrLinear >> 22), kHighPageTable | kWritable | kPresent);
    mem.Write32(kHighPageTable + 4 * ((kPcrLinear >> 12) & 0x3FF), kPcrPage | kGlobal | kWritable | kPresent);
    mem.Write32(kSystemPageDirectory + 4 * (kWindowLinear >> 22), kWindowPageTable | kWritable | kPresent);
    mem.Write32(kSystemPageDirectory + 4 * (kUserBase >> 22), kUserPageTable | kUser | kWritable | kPresent);

    // The GDT.
    Put64(mem, kGdtPage + kKernelCode, Descriptor(0, 0xFFFFF, 0x9A, 0xC));
    Put64(mem, kGdtPage + kKernelData, Descriptor(0, 0xFFFFF, 0x92, 0xC));
    Put64(mem, kGdtPage + (kUserCode & ~3u), Descriptor(0, 0xFFFFF, 0xFA, 0xC));
    Put64(mem, kGdtPage + (kUserData & ~3u), Descriptor(0, 0xFFFFF, 0xF2, 0xC));
    Put64(mem, kGdtPage + kKernelTss, Descriptor(kSystemBase + kTss, 0x67, 0x89, 0));
    Put64(mem, kGdtPage + kPcrSelector, Descriptor(kPcrLinear, 0xFFF, 0x92, 0x4));
    Put64(mem, kGdtPage + kLdtSelector, Descriptor(0, 0, 0x02, 0));  // an LDT, not present

    // The kernel's task-state segment: ESP0 for changes of ring, no I/O bitmap.
    mem.Write32(kTss + 4, kSystemBase + kKernelStackTop);
    mem.Write32(kTss + 8, kKernelData);
    mem.Write32(kTss + 0x1C, kSystemPageDirectory);
    mem.Write32(kTss + 0x64, 0x68u << 16);

    // The processor control region.
    mem.Write8(kPcrPage + kPcrProcessorNumber, 0);
    mem.Write32(kPcrPage + kPcrClockRate, clockMhz * 1'000'000u);
    mem.Write8(kPcrPage + kPcrProcessorState, 0);
    mem.Write32(kPcrPage + kPcrWord2E0, 0);
    mem.Write32(kPcrPage + kPcrWord5C8, 0);
    mem.Write32(kPcrPage + 0x1C, kPcrLinear);  // the region's own address
    mem.Write32(kPcrPage + kPcrIdleRoutine, kSystemBase + kIdleRoutine);

    // The IDT: exceptions, the system-call gate (open to ring 3), the clock, and every other
    // vector into the kernel's interrupt dispatch.
    for (ULONG v = 0; v < 256; ++v) Gate(mem, v, kSystemBase + kVectorStubs + 16 * v, v == kSystemCallVector ? 3 : 0);

    // The idle loop: nop, call [0xFFDFF878], jmp back; then the halt the idle routine returns
    // through. The routine is host code and no instruction of its own, so without the NOP the loop
    // would stand at two positions by turns: a lockstep CE stopped one instruction off its twin
    // there could not tell by its EIP whether it is behind or ahead.
    const std::uint8_t idle[] = {0x90, 0xFF, 0x15, 0x78, 0xF8, 0xDF, 0xFF, 0xEB, 0xF7, 0xF4, 0xC3};
    (void)mem.Write(kIdleCode, idle);
}

void Bind(sim::Machine& m, cpu::SimCpu& c) {
    for (ULONG v = 0; v < 256; ++v) {
        cpu::BoundRoutine routine;
        if (v < 32) {
            routine = [&m, v](cpu::Ia32& ia) { ExceptionHandler(m, v, ia); };
        } else if (v == kSystemCallVector) {
            routine = [&m](cpu::Ia32& ia) { SystemCall(m, ia); };
        } else if (v == kClockVector) {
            routine = [&m](cpu::Ia32& ia) { ClockTick(m, ia); };
        } else {
            routine = [&m, v](cpu::Ia32& ia) { DeviceEntry(m, v, ia); };
        }
        c.Bind(kVectorStubs + 16 * v, cpu::BoundKind::kGate, std::move(routine));
    }
    c.Bind(kIdleRoutine, cpu::BoundKind::kCall, [&m](cpu::Ia32& ia) { IdleRoutine(m, ia); });
}

bool StartProcessor(cpu::SimCpu& c) {
    if (c.SetCr(3, kSystemPageDirectory).faulted) return false;
    if (c.SetCr(4, c.Cr(4) | cpu::kCr4Pse | cpu::kCr4Pge).faulted) return false;
    if (c.SetCr(0, c.Cr(0) | cpu::kCr0Pg | cpu::kCr0Wp).faulted) return false;
    c.LoadGdt(kSystemBase + kGdtPage, kGdtLimit);
    c.LoadIdt(kSystemBase + kIdtPage, kIdtLimit);
    if (c.LoadSegment(cpu::kCs, kKernelCode).faulted) return false;
    for (cpu::SegReg s : {cpu::kSs, cpu::kDs, cpu::kEs, cpu::kGs}) {
        if (c.LoadSegment(s, kKernelData).faulted) return false;
    }
    if (c.LoadSegment(cpu::kFs, kPcrSelector).faulted) return false;
    if (c.LoadTr(kKernelTss).faulted) return false;
    c.Set(cpu::kEsp, kSystemBase + kKernelStackTop);
    // The local APIC on, every priority taken.
    c.ApicWrite(0xF0, 0x1FF);
    c.ApicWrite(0x80, 0);
    return true;
}

// A device's interrupt due on the CE: through the IO APIC to processor 0's local APIC, so that
// the guest takes it at an instruction boundary with IF set. Host code running on processor 0
// (a thread) takes it at its next platform call, as the kernel delivers it.
bool RouteInterrupt(sim::Machine& m, PKINTERRUPT interrupt) {
    Runtime& rt = Of(m);
    if (!rt.started) return false;
    // A routine connected to host-only processors alone (processor 1 of dual-processor lockstep)
    // is taken there, past the CE processor's interrupt controllers.
    if ((interrupt->ProcessorEnableMask & 1) == 0) return false;
    hal::IoApic* io = hal::IoApic::Find(m);
    const int pin = io != nullptr ? io->PinOf(interrupt->Vector) : -1;
    if (pin < 0) return false;
    if (io->Masked(pin)) return true;  // held back until the entry is unmasked
    sim::Processor& p0 = Processor0(m);
    const ULONG vector = interrupt->Vector;
    if (Lockstep(rt) && m.world().InEvent()) {
        const auto at = rt.lineCauses.find(vector);
        const ULONG causes = at != rt.lineCauses.end() && at->second ? at->second() : 0;
        if ((causes & ~kLockstepCardCauses) != 0) {
            TripLater(m, rt, "device interrupt " + Hex(vector) + " for causes " + Hex(causes & ~kLockstepCardCauses),
                      kCauseCardCause, causes);
            return true;
        }
    }
    cpu::CeProcessor* ce = cpu::CeProcessor::Find(m);
    if (ce == nullptr) return false;
    rt.entryOpen = true;
    if (p0.current != p0.idle) {
        kernel::DispatchPendingInterrupts(m, vector, p0);
    } else {
        ce->RaiseInterrupt(static_cast<std::uint8_t>(vector));
    }
    rt.entryOpen = false;
    return true;
}

void Guard(sim::Machine& m, const char* cause) {
    Runtime* rt = m.FindAttachment<Runtime>();
    if (rt == nullptr || rt->entryOpen || rt->tripped || !Lockstep(*rt) || !m.IsRunning()) return;
    TripLater(m, *rt, cause, kCauseWorldEvent, 0);
}

}  // namespace

bool RunsInLockstep(sim::Machine& machine) {
    const Runtime* rt = machine.FindAttachment<Runtime>();
    return rt != nullptr && Lockstep(*rt);
}

namespace {

// What the runtime holds beyond the CE's memory joins the CE's snapshot: its mode and
// registrations, the state of the idle loop, a parked caller and a user program (its pages by
// physical address), its counts; the drivers' system services and line causes as routines.
constexpr char kRuntimePart[] = "guest runtime";
constexpr std::size_t kMaxUserNameBytes = 256;

struct RuntimeRoutines {
    std::array<SystemService, kMaxSystemServices> services;
    std::map<ULONG, std::function<ULONG()>> lineCauses;
};

std::vector<std::uint8_t> SaveRuntime(sim::Machine& m) {
    const Runtime& rt = Of(m);
    clone::PartWriter w;
    w.U32(rt.mode);
    w.U8(rt.registered);
    w.U8(rt.tripped);
    w.U8(rt.userRuns);
    w.Text(rt.userName);
    w.U32(static_cast<std::uint32_t>(rt.userPages.size()));
    for (void* page : rt.userPages) w.U32(m.physicalMemory()->PhysicalOf(page));
    w.U8(rt.parked);
    w.U8(rt.resumeDue);
    w.U32(rt.resumeResult);
    for (ULONG r : rt.parkedRegisters) w.U32(r);
    w.U32(rt.idleStart);
    w.U64(rt.counts.idleCalls);
    w.U64(rt.counts.clockTicks);
    w.U64(rt.counts.deviceEntries);
    w.U64(rt.counts.systemCalls);
    return w.Take();
}

// Reads the part into `out` (its pages as physical addresses); false for bytes that are no such
// part or name pages that are not this CE's RAM.
bool ReadRuntime(sim::Machine& m, const std::vector<std::uint8_t>& bytes, Runtime& out, std::vector<ULONG>& pages) {
    clone::PartReader r(bytes);
    std::uint8_t registered = 0, tripped = 0, userRuns = 0, parked = 0, resumeDue = 0;
    std::uint32_t count = 0;
    if (!r.U32(out.mode) || !r.U8(registered) || !r.U8(tripped) || !r.U8(userRuns) || !r.Text(out.userName, kMaxUserNameBytes) ||
        !r.U32(count) || count > 1024) {
        return false;
    }
    pages.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t physical = 0;
        if (!r.U32(physical) || !m.physicalMemory()->IsRam(physical, kPageBytes)) return false;
        pages.push_back(physical);
    }
    if (!r.U8(parked) || !r.U8(resumeDue) || !r.U32(out.resumeResult)) return false;
    for (ULONG& reg : out.parkedRegisters) {
        if (!r.U32(reg)) return false;
    }
    if (!r.U32(out.idleStart) || !r.U64(out.counts.idleCalls) || !r.U64(out.counts.clockTicks) || !r.U64(out.counts.deviceEntries) ||
        !r.U64(out.counts.systemCalls) || !r.AtEnd()) {
        return false;
    }
    out.registered = registered != 0;
    out.tripped = tripped != 0;
    out.userRuns = userRuns != 0;
    out.parked = parked != 0;
    out.resumeDue = resumeDue != 0;
    return true;
}

void AddRuntimePart(sim::Machine& m) {
    clone::Part part;
    part.save = [&m] { return SaveRuntime(m); };
    part.accepts = [&m](const std::vector<std::uint8_t>& bytes) {
        Runtime probe;
        std::vector<ULONG> pages;
        return ReadRuntime(m, bytes, probe, pages);
    };
    part.install = [&m](const std::vector<std::uint8_t>& bytes) {
        Runtime taken;
        std::vector<ULONG> pages;
        if (!ReadRuntime(m, bytes, taken, pages)) return;  // refused before the install began
        Runtime& rt = Of(m);
        rt.mode = taken.mode;
        // The clock came with the snapshot: registered here, it is tick-driven already.
        rt.registered = taken.registered;
        rt.tripped = taken.tripped;
        rt.userRuns = taken.userRuns;
        rt.userName = taken.userName;
        // The pages are pool blocks of the running CE's, which the snapshot's pool holds here.
        rt.userPages.clear();
        for (ULONG physical : pages) rt.userPages.push_back(m.physicalMemory()->RamBytes(physical, kPageBytes));
        rt.parked = taken.parked;
        rt.resumeDue = taken.resumeDue;
        rt.resumeResult = taken.resumeResult;
        rt.parkedRegisters = taken.parkedRegisters;
        rt.idleStart = taken.idleStart;
        rt.counts = taken.counts;
    };
    part.hash = [&m] {
        std::uint64_t h = 0xCBF29CE484222325ull;
        for (std::uint8_t b : SaveRuntime(m)) h = (h ^ b) * 0x100000001B3ull;
        const Runtime& rt = Of(m);
        for (std::size_t i = 0; i < rt.services.size(); ++i) h = (h ^ (rt.services[i] ? i + 1 : 0)) * 0x100000001B3ull;
        for (const auto& [vector, causes] : rt.lineCauses) h = (h ^ (vector + 0x100)) * 0x100000001B3ull;
        return h;
    };
    part.saveRoutines = [&m] {
        const Runtime& rt = Of(m);
        return std::any(RuntimeRoutines{rt.services, rt.lineCauses});
    };
    part.installRoutines = [&m](const std::any& routines) {
        const auto* r = std::any_cast<RuntimeRoutines>(&routines);
        if (r == nullptr) return;
        Runtime& rt = Of(m);
        rt.services = r->services;
        rt.lineCauses = r->lineCauses;
    };
    clone::AddPart(m, kRuntimePart, std::move(part));
}

}  // namespace

NTSTATUS CeStartOperatingSystem(const OsStartOptions& options) {
    sim::Machine& m = kernel::TheMachine();
    if (m.physicalMemory() == nullptr) return STATUS_INVALID_DEVICE_STATE;
    Runtime& rt = Of(m);
    if (rt.started) return STATUS_INVALID_DEVICE_STATE;
    cpu::CeProcessor& ce = cpu::CeProcessor::Start(m, options.clockMhz, options.cpi);
    rt.idleCallUs = options.idleCallUs;
    // The processor may have been started by the CE's firmware with its own settings: the PCR
    // gives the rate it runs at.
    LayOut(m, ce.cpu().ClockMhz());
    hal::IoApic::Of(m).RouteDefault();
    cpu::SimCpu& c = ce.cpu();
    Bind(m, c);
    if (!StartProcessor(c)) {
        m.Note("the guest runtime could not start processor 0");
        return STATUS_UNSUCCESSFUL;
    }
    const NTSTATUS loaded = images::StartLoader(m);
    if (!NT_SUCCESS(loaded)) return loaded;
    for (const auto& [name, image] : options.startImages) {
        const NTSTATUS placed = images::LoadGuestImage(m, name, image);
        if (!NT_SUCCESS(placed)) return placed;
    }
    kernel::CeKernelHooks& hooks = m.Attach<kernel::CeKernelHooks>();
    hooks.routeInterrupt = [&m](PKINTERRUPT interrupt) { return RouteInterrupt(m, interrupt); };
    hooks.insideBoundRoutine = [&m] {
        cpu::CeProcessor* ce = cpu::CeProcessor::Find(m);
        return ce != nullptr && ce->cpu().InBoundRoutine();
    };
    m.entryGuard = [&m](const char* cause) { Guard(m, cause); };
    // The product HAL starts with the operating system (a test may have started it already).
    if (!platform::hal::OperatingSystemRuns(m)) {
        const NTSTATUS hal = platform::hal::StartCeHal();
        if (hal != STATUS_SUCCESS) return hal;
    }
    rt.started = true;
    AddRuntimePart(m);
    ce.StartGuest(kSystemBase + kIdleLoop);
    c.SetEflags(c.Eflags() | cpu::kFlagIf);
    kernel::Point();
    return STATUS_SUCCESS;
}

bool OperatingSystemRuns(sim::Machine& machine) {
    const Runtime* rt = machine.FindAttachment<Runtime>();
    return rt != nullptr && rt->started;
}

ULONG ModeWord(sim::Machine& machine) { return Of(machine).mode; }
void SetModeWord(sim::Machine& machine, ULONG mode) { Of(machine).mode = mode; }
bool CallbackTableRegistered(sim::Machine& machine) { return Of(machine).registered; }
void SetCallbackTableRegistered(sim::Machine& machine, bool registered) {
    Runtime& rt = Of(machine);
    if (rt.registered || !registered) return;
    rt.registered = true;
    kernel::MakeClockTickDriven(machine);
}
void SetLineCausesSeam(sim::Machine& machine, ULONG vector, std::function<ULONG()> causes) {
    Of(machine).lineCauses[vector] = std::move(causes);
}

BOOLEAN MmIsAddressValid(sim::Machine& machine, ULONG linear) {
    sim::PhysicalMemory* mem = machine.physicalMemory();
    if (mem == nullptr || !OperatingSystemRuns(machine)) return FALSE;
    const ULONG pde = mem->Read32(kSystemPageDirectory + 4 * (linear >> 22));
    if ((pde & kPresent) == 0) return FALSE;
    if ((pde & kLargePage) != 0) return TRUE;
    const ULONG table = pde & ~0xFFFu;
    if (!mem->IsRam(table, kPageBytes)) return FALSE;
    return (mem->Read32(table + 4 * ((linear >> 12) & 0x3FF)) & kPresent) != 0 ? TRUE : FALSE;
}

NTSTATUS RegisterSystemService(sim::Machine& machine, ULONG number, SystemService service) {
    if (number <= kServiceEndProgram || number >= kMaxSystemServices || !service) return STATUS_INVALID_PARAMETER;
    Runtime& rt = Of(machine);
    if (rt.services[number]) return STATUS_OBJECT_NAME_COLLISION;
    rt.services[number] = std::move(service);
    return STATUS_SUCCESS;
}

NTSTATUS StartUserProgram(sim::Machine& machine, const std::string& name, const std::vector<std::uint8_t>& image,
                          ULONG entry) {
    Runtime& rt = Of(machine);
    if (!rt.started) return STATUS_INVALID_DEVICE_STATE;
    if (rt.userRuns) return STATUS_DEVICE_BUSY;
    const ULONG imagePages = static_cast<ULONG>((image.size() + kPageBytes - 1) / kPageBytes);
    const ULONG stackPages = kUserStackBytes / kPageBytes;
    images::ImageHeader header;
    if (!images::ReadHeader(image, header) || header.base != kUserBase || header.entry == 0 ||
        imagePages + stackPages > (kUserLimit - kUserBase) / kPageBytes) {
        return STATUS_INVALID_IMAGE_FORMAT;
    }
    if (entry == 0) entry = header.entry;
    if (entry < kUserBase || entry - kUserBase >= image.size()) return STATUS_INVALID_IMAGE_FORMAT;
    sim::PhysicalMemory& mem = *machine.physicalMemory();
    auto map = [&](ULONG linear) -> std::uint8_t* {
        void* page = ExAllocatePoolWithTag(NonPagedPool, kPageBytes, kUserPageTag);
        if (page == nullptr) return nullptr;
        std::memset(page, 0, kPageBytes);
        rt.userPages.push_back(page);
        mem.Write32(kUserPageTable + 4 * ((linear >> 12) & 0x3FF), MmCePhysicalAddress(page) | kUser | kWritable | kPresent);
        return static_cast<std::uint8_t*>(page);
    };
    for (ULONG i = 0; i < imagePages; ++i) {
        std::uint8_t* page = map(kUserBase + i * kPageBytes);
        if (page == nullptr) {
            FreeUserPages(machine, rt);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        const std::size_t from = static_cast<std::size_t>(i) * kPageBytes;
        std::memcpy(page, image.data() + from, std::min<std::size_t>(kPageBytes, image.size() - from));
    }
    for (ULONG i = 0; i < stackPages; ++i) {
        if (map(kUserLimit - (i + 1) * kPageBytes) == nullptr) {
            FreeUserPages(machine, rt);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    cpu::CeProcessor& ce = *cpu::CeProcessor::Find(machine);
    cpu::SimCpu& c = ce.cpu();
    (void)c.SetCr(3, c.Cr(3));
    // Entered as an IRET to ring 3 would leave it: its own stack, user segments, interrupts on.
    if (c.LoadSegment(cpu::kCs, kUserCode).faulted) return STATUS_UNSUCCESSFUL;
    for (cpu::SegReg s : {cpu::kSs, cpu::kDs, cpu::kEs, cpu::kFs, cpu::kGs}) (void)c.LoadSegment(s, kUserData);
    c.Set(cpu::kEsp, kUserLimit);
    rt.userRuns = true;
    rt.userName = name;
    machine.DebugPrint("user program " + name + " starts at " + Hex(entry) + "\n");
    ce.StartGuest(entry);
    c.SetEflags(0x202);
    kernel::Point();
    return STATUS_SUCCESS;
}

void ResumeIdleForQuantum(sim::Machine& machine) {
    cpu::CeProcessor* ce = cpu::CeProcessor::Find(machine);
    if (ce == nullptr) return;
    cpu::SimCpu& c = ce->cpu();
    std::uint64_t select = 0;
    (void)c.Msr(cpu::kMsrEvtSel0, select);
    if ((select & kCycleTimerMask) != kQuantumArmed) return;
    // Past the idle loop's halt: the loop calls the idle routine again, which runs the quantum on.
    if (!c.Halted() || c.Eip() != kSystemBase + kHaltReturn + 1) return;
    ce->StartGuest(c.Eip());
}

NTSTATUS CompleteSystemService(sim::Machine& machine, ULONG result) {
    Runtime* rt = machine.FindAttachment<Runtime>();
    if (rt == nullptr || !rt->parked || rt->resumeDue) return STATUS_INVALID_DEVICE_STATE;
    rt->resumeDue = true;
    rt->resumeResult = result;
    // A halted idle loop is woken to take the caller up again at its next call of the idle routine.
    cpu::CeProcessor* ce = cpu::CeProcessor::Find(machine);
    if (ce != nullptr && ce->cpu().Halted()) ce->StartGuest(ce->cpu().Eip());
    return STATUS_SUCCESS;
}

NTSTATUS RunInPlaceOfIdle(sim::Machine& machine, ULONG eip) {
    Runtime* rt = machine.FindAttachment<Runtime>();
    if (rt == nullptr || !rt->started || eip == 0) return STATUS_INVALID_DEVICE_STATE;
    if (rt->idleStart != 0 || rt->parked || rt->userRuns) return STATUS_DEVICE_BUSY;
    rt->idleStart = eip;
    cpu::CeProcessor* ce = cpu::CeProcessor::Find(machine);
    if (ce != nullptr && ce->cpu().Halted()) ce->StartGuest(ce->cpu().Eip());
    return STATUS_SUCCESS;
}

bool SystemServiceWaits(sim::Machine& machine) {
    const Runtime* rt = machine.FindAttachment<Runtime>();
    return rt != nullptr && rt->parked;
}

bool UserProgramRuns(sim::Machine& machine) {
    const Runtime* rt = machine.FindAttachment<Runtime>();
    return rt != nullptr && rt->userRuns;
}

RuntimeCounts Counts(sim::Machine& machine) {
    const Runtime* rt = machine.FindAttachment<Runtime>();
    return rt != nullptr ? rt->counts : RuntimeCounts{};
}

// The IO APIC unmasked an entry: a line still waiting on it is delivered now.
void LineUnmasked(sim::Machine& machine, ULONG vector) {
    if (!OperatingSystemRuns(machine) || !kernel::InterruptPending(machine, vector)) return;
    sim::Processor& p0 = Processor0(machine);
    if (p0.current != p0.idle) {
        kernel::DispatchPendingInterrupts(machine, vector, p0);
        return;
    }
    if (cpu::CeProcessor* ce = cpu::CeProcessor::Find(machine)) ce->RaiseInterrupt(static_cast<std::uint8_t>(vector));
}

}  // namespace platform::guest
