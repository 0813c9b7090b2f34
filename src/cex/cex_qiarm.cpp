// The lockstep quantum: a fixed number of retired instructions on performance counter 0, whose
// overflow reaches the processor through the local APIC at vector 0xCF and a task gate into the
// transport's quantum task. The task records where the processor stopped, runs the alignment and,
// while the CE is behind its twin, makes it execute single instructions (trap flag, or a breakpoint
// after a repeated instruction) through a private interrupt table whose every entry leads back to
// the task. Everything here runs with interrupts off on processor 0, but the alignment itself.
//
// The interrupted task's segment, the stacks a step writes and the code bytes it reads are the
// guest's: they are read and written only through the processor's view of linear memory, which
// answers a fault instead of reaching outside the CE's RAM.
#include "src/cex/cex_qiarm.h"

#include <array>
#include <cstring>

#include "include/qi_context.h"
#include "include/wire.h"
#include "platform/cpu/ia32.h"
#include "platform/nt/ce_intrinsics.h"
#include "platform/nt/guest_runtime.h"
#include "src/cex/cex_qihooks.h"
#include "src/cex/cex_state.h"

namespace {

using namespace platform::guest;

constexpr const char* kDriverName = "VlxCex";
constexpr const char* kFile = "cexqiarm.c";
constexpr ULONG kPoolTag = PoolTag("VlxQ");

constexpr ULONGLONG kSelectArmed = 0x5F00C0, kSelectCounting = 0x4F00C0, kSelectStopped = 0xF00C0;
constexpr ULONGLONG kSelect1 = 0x700C0;
constexpr ULONG kEntryArmed = 0x80CF, kEntryMasked = 0x180CF;
constexpr ULONG kSelfQuantum = 0x400CF, kSelfClockTick = 0x400A1;
constexpr ULONG kApicEoi = 0xB0, kApicSpurious = 0xF0, kApicIcr = 0x300, kApicPerfEntry = 0x340, kApicErrorEntry = 0x370,
                kApicIsr = 0x100;
constexpr ULONG kSpurious = 0x3CF, kEntryMask = 1u << 16;
constexpr ULONG kMsrDebugControl = 0x1D9, kMsrApicBase = 0x1B, kMsrCounter0 = 0xC1, kMsrCounter1 = 0xC2,
                kMsrSelect0 = 0x186, kMsrSelect1 = 0x187;
constexpr ULONGLONG kApicGlobalEnable = 1u << 11;
constexpr KIRQL kLevel31 = HIGH_LEVEL;

// Task-state segment offsets.
constexpr ULONG kTssEsp0 = 0x04, kTssSs0 = 0x08, kTssCr3 = 0x1C, kTssEip = 0x20, kTssEflags = 0x24, kTssEax = 0x28,
                kTssEcx = 0x2C, kTssEdx = 0x30, kTssEbx = 0x34, kTssEsp = 0x38, kTssEbp = 0x3C, kTssEsi = 0x40,
                kTssEdi = 0x44, kTssEs = 0x48, kTssCs = 0x4C, kTssSs = 0x50, kTssDs = 0x54, kTssFs = 0x58, kTssGs = 0x5C,
                kTssLdt = 0x60, kTssIoMap = 0x64;
// The general registers' slots in the segment, by register number (EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI).
constexpr std::array<ULONG, 8> kTssRegister = {kTssEax, kTssEcx, kTssEdx, kTssEbx, kTssEsp, kTssEbp, kTssEsi, kTssEdi};

// The transport's block: the task segment, the trampoline frame, the private table and its stubs,
// and a stack for when the engine buffer is not there.
constexpr ULONG kBlockTss = 0, kBlockFrame = 128, kBlockIdt = 256, kBlockStubs = kBlockIdt + 256 * 8;
constexpr ULONG kBlockStack = kBlockStubs + 256 * CEX_QI_STUB_BYTES;
constexpr ULONG kBlockBytes = kBlockStack + CEX_QI_PRIVATE_STACK_BYTES;

constexpr ULONG kDr7Enable3 = 1u << 7;
constexpr ULONG kDr7Rw3Len3 = 0xFu << 28;
constexpr ULONG kDr6Step = (1u << 14) | (1u << 3);  // DR6.BS and B3: what the task's step and breakpoint set

CexLockstepQiState& Q() { return CexS().LockstepQi; }

ULONG Low(ULONGLONG v) { return static_cast<ULONG>(v); }

// The processor's registers through the task's own context when it has one, else as kernel code
// reaches them.
class Proc {
public:
    explicit Proc(cpu::Ia32* c) : c_(c) {}
    ULONGLONG Msr(ULONG index) const {
        if (c_ == nullptr) return CeReadMsr(index);
        std::uint64_t v = 0;
        (void)c_->Msr(index, v);
        return v;
    }
    void SetMsr(ULONG index, ULONGLONG value) const {
        if (c_ == nullptr) {
            CeWriteMsr(index, value);
        } else {
            (void)c_->SetMsr(index, value);
        }
    }
    ULONG Apic(ULONG offset) const { return c_ == nullptr ? CeApicRead(offset) : c_->ApicRead(offset); }
    void SetApic(ULONG offset, ULONG value) const {
        if (c_ == nullptr) {
            CeApicWrite(offset, value);
        } else {
            c_->ApicWrite(offset, value);
        }
    }
    ULONG Cr(ULONG n) const { return c_ == nullptr ? CeReadCr(n) : c_->Cr(n); }
    void SetCr(ULONG n, ULONG v) const {
        if (c_ == nullptr) {
            CeWriteCr(n, v);
        } else {
            (void)c_->SetCr(n, v);
        }
    }
    // A debug-register write: serialising, so that the counts read next are exact.
    void Serialise() const {
        if (c_ != nullptr) c_->SetDr(2, 0);
    }
    // All translations, global pages too.
    void FlushAll() const {
        const ULONG cr4 = Cr(4);
        SetCr(4, cr4 & ~cpu::kCr4Pge);
        SetCr(3, Cr(3));
        SetCr(4, cr4);
    }

private:
    cpu::Ia32* c_;
};

// Instructions left before counter 0 overflows; 0 once it has (its high byte no longer all ones).
ULONG Remaining(const Proc& p) {
    const ULONGLONG v = p.Msr(kMsrCounter0);
    if (((v >> 32) & 0xFF) != 0xFF) return 0;
    return static_cast<ULONG>(0u - Low(v));
}

void RepostQuantum(const Proc& p) {
    p.SetApic(kApicPerfEntry, kEntryMasked);
    p.SetApic(kApicIcr, kSelfQuantum);
    p.SetMsr(kMsrSelect0, kSelectCounting);
    ++Q().Counters.Reposted;
}

void Arm(const Proc& p) {
    CexState& s = CexS();
    CexLockstepQiState& q = s.LockstepQi;
    q.EarlyPending = 0;
    q.EarlyAdvance = 0;
    s.Ils.EarlyQuantumPending = 0;
    if (CexQiPatchesPending()) CexQiRunPatchScan();
    q.State = CEX_QI_ARMED;
    ULONG length = q.Quantum;
    const ULONG divisor = q.Divisor & 31;
    if (divisor != 0) length /= divisor;
    q.Divisor = 0;
    q.QuantumCount = length;
    ++q.Counters.Arms;
    p.Serialise();
    p.SetMsr(kMsrCounter1, q.SavedCount);
    p.SetMsr(kMsrCounter0, static_cast<ULONGLONG>(-static_cast<LONGLONG>(length)) & 0xFFFFFFFFFFull);
    p.SetApic(kApicPerfEntry, kEntryArmed);
    p.SetMsr(kMsrSelect0, kSelectArmed);
    for (int i = 0; i < 4; ++i) p.Serialise();
}

void RequestEarly(const Proc& p) {
    CexState& s = CexS();
    CexLockstepQiState& q = s.LockstepQi;
    if (q.EarlyPending != 0 || q.State != CEX_QI_ARMED || q.Paused != 0) return;
    const ULONG left = Remaining(p);
    if (left <= CEX_QI_EARLY_THRESHOLD) return;
    q.EarlyPending = 1;
    s.Ils.EarlyQuantumPending = 1;
    ++q.Counters.EarlyRequests;
    // Loading counter 0 with -1 takes off it what it counted more or less than retired since the
    // arm, which counter 1 (the 64-bit instruction count) keeps: the stop's count is taken as far
    // past the quantum's end as the counter would have stood, so that the exchange shows such a
    // count to the twin and the alignment takes it off counter 1 as at a quantum's own end.
    q.EarlyAdvance = left - 1;
    p.SetMsr(kMsrSelect0, kSelectStopped);
    p.SetMsr(kMsrCounter0, 0xFFFFFFFFFFull);
    p.SetMsr(kMsrSelect0, kSelectArmed);
}

// ---- The interrupted task's segment -----------------------------------------------------------------

// Reads and writes of the interrupted segment; a segment the guest left unreadable is an internal
// error of the CE (the task cannot go on without the context it interrupted).
ULONG TssRead(cpu::Ia32& c, ULONG offset, ULONG bytes = 4) {
    ULONG v = 0;
    if (c.ReadLinear(Q().KernelTssBase + offset, std::span(reinterpret_cast<std::uint8_t*>(&v), bytes)).faulted) {
        CexInternalErrorAtHighIrql(__LINE__, kFile, static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR), offset, 0);
    }
    return v;
}

void TssWrite(cpu::Ia32& c, ULONG offset, ULONG value, ULONG bytes = 4) {
    if (c.WriteLinear(Q().KernelTssBase + offset, std::span(reinterpret_cast<const std::uint8_t*>(&value), bytes)).faulted) {
        CexInternalErrorAtHighIrql(__LINE__, kFile, static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR), offset, 1);
    }
}

bool ReadByte(cpu::Ia32& c, ULONG linear, UCHAR& out) {
    return !c.ReadLinear(linear, std::span(&out, 1)).faulted;
}

bool ReadWord32(cpu::Ia32& c, ULONG linear, ULONG& out) {
    return !c.ReadLinear(linear, std::span(reinterpret_cast<std::uint8_t*>(&out), 4)).faulted;
}

bool WriteWord32(cpu::Ia32& c, ULONG linear, ULONG value) {
    return !c.WriteLinear(linear, std::span(reinterpret_cast<const std::uint8_t*>(&value), 4)).faulted;
}

// A code byte: through the code-write helper, which makes a read-only page writable for the store.
void WriteCodeByte(cpu::Ia32& c, ULONG linear, UCHAR value) {
    if (CexWriteCodeByte(linear, value) == STATUS_SUCCESS) return;
    (void)c.WriteLinear(linear, std::span(&value, 1));
}

// The linear address of CS:EIP of the interrupted context (flat segments; virtual-8086 by paragraphs).
ULONG CodeLinear(ULONG cs, ULONG eip, ULONG eflags) {
    return (eflags & cpu::kFlagVm) != 0 ? ((cs & 0xFFFF) << 4) + (eip & 0xFFFF) : eip;
}

bool UserContext(ULONG cs, ULONG eflags) { return (eflags & cpu::kFlagVm) != 0 || (cs & 3) == 3; }

// ---- Counts ------------------------------------------------------------------------------------------

// Step 4 of an entry: the count past the quantum's end, both counters less the task's own share.
void CorrectCounts(const Proc& p) {
    CexLockstepQiState& q = Q();
    if (q.Paused != 0 || q.State <= CEX_QI_STOPPED) return;
    p.Serialise();
    const ULONG past = Low(p.Msr(kMsrCounter0)) - CEX_QI_ENTRY_CORRECTION - q.CaptureCorrection;
    q.QuantumCount = past - q.EarlyAdvance;
    q.WrittenBack = past - CEX_QI_ENTRY_WRITE_BACK;
    p.SetMsr(kMsrCounter0, q.WrittenBack);
    q.Counter1Kept = Low(p.Msr(kMsrCounter1)) - CEX_QI_COUNTER1_CORRECTION - q.CaptureCorrection;
    p.SetMsr(kMsrCounter1, q.Counter1Kept);
    p.Serialise();
}

// A byte an emulated step replaced is put back: the STI that ran there retired one.
void RestoreReplaced(cpu::Ia32& c) {
    CexLockstepQiState& q = Q();
    if (q.ReplacedAddress == 0) return;
    WriteCodeByte(c, q.ReplacedAddress, q.ReplacedByte);
    q.ReplacedAddress = 0;
    q.CaptureCorrection += 1;
    // The STI was the task's, not the guest's: off the processor's own count too, so that a CE
    // stepped this way has retired what its twin has.
    c.TakeOffRetired(1);
}

bool ApicInService(const Proc& p, ULONG vector) {
    return (p.Apic(kApicIsr + 0x10 * (vector / 32)) & (1u << (vector % 32))) != 0;
}

// Whether the LDT selector names a present LDT descriptor within the GDT, read without the load:
// a guest without an LDT would otherwise make every entry raise (and unwind) a fault of the load.
bool LdtLoadable(cpu::Ia32& c) {
    ULONG gdt = 0, idt = 0;
    USHORT gdtLimit = 0, idtLimit = 0;
    if (!CeDescriptorTables(&gdt, &gdtLimit, &idt, &idtLimit) || gdtLimit < (kLdtSelector | 7u)) return false;
    std::uint8_t descriptor[8] = {};
    if (c.ReadLinear(gdt + (kLdtSelector & ~7u), descriptor).faulted) return false;
    const std::uint8_t access = descriptor[5];
    return (access & 0x1F) == 0x02 && (access & 0x80) != 0;  // a system descriptor of type 2, present
}

// Steps 1-3 of every entry.
KIRQL EnterTask(cpu::Ia32& c) {
    CexLockstepQiState& q = Q();
    const Proc p(&c);
    c.LoadIdt(q.RealIdtBase, q.RealIdtLimit);
    p.SetMsr(kMsrSelect0, kSelectStopped);
    const ULONG cr3 = TssRead(c, kTssCr3);
    if ((cr3 & ~0xFFFu) != (c.Cr(3) & ~0xFFFu)) (void)c.SetCr(3, cr3);
    const bool ldtPresent = LdtLoadable(c) && !c.LoadLdtr(kLdtSelector).faulted;
    if (!ldtPresent) (void)c.LoadLdtr(0);
    TssWrite(c, kTssLdt, ldtPresent ? kLdtSelector : 0, 2);
    q.CaptureCorrection = 0;
    const KIRQL level = KeGetCurrentIrql();
    if (level != kLevel31) {
        p.SetApic(kApicPerfEntry, kEntryMasked);
        if (ApicInService(p, CEX_QI_VECTOR)) p.SetApic(kApicEoi, 0);
    }
    RestoreReplaced(c);
    ++q.Counters.Entries;
    return level;
}

// ---- The exit path ------------------------------------------------------------------------------------

// Whether the instruction at `linear` is one the emulated step takes (x87, MMX and SSE forms).
bool NeedsEmulatedStep(cpu::Ia32& c, ULONG linear) {
    UCHAR b[3] = {};
    if (!ReadByte(c, linear, b[0])) return false;
    if (b[0] >= 0xD8 && b[0] <= 0xDF) return true;
    ULONG at = 1;
    if (b[0] == 0xF3 || b[0] == 0xF2) {
        return ReadByte(c, linear + 1, b[1]) && b[1] == 0x0F;
    }
    if (b[0] == 0x66) {
        if (!ReadByte(c, linear + 1, b[1])) return false;
        b[0] = b[1];
        at = 2;
    }
    if (b[0] != 0x0F || !ReadByte(c, linear + at, b[2])) return false;
    const UCHAR op = b[2];
    return (op >= 0x10 && op <= 0x17) || (op >= 0x28 && op <= 0x2F) || (op >= 0x50 && op <= 0x7F) || op == 0xAE ||
           op == 0xC2 || op == 0xC3 || (op >= 0xC5 && op <= 0xC7) || op >= 0xD0;
}

void Leave(cpu::Ia32& c) { (void)c.TaskReturn(); }

// The common exit, through the knothole when the test hook asks for it: the go does not return
// then, and the save's second return leaves the task at the resume entry.
void LeaveOrKnothole(cpu::Ia32& c) {
    CexLockstepQiState& q = Q();
    if (q.TestHookKnothole != 0 && q.KnotholeResumeTask != 0) {
        q.TestHookKnothole = 0;
        if (CexKnotholeSave(0, q.KnotholeResumeTask) == 0) CexKnotholeGo();
    }
    Leave(c);
}

// Step 9's frames: the context goes on at a trampoline in ring 0, which the exit names in the
// interrupted segment, with the saved values in the transport's frame.
void UseKernelFrame(cpu::Ia32& c, ULONG cs, ULONG eflags, ULONG esp, ULONG jumpTo) {
    CexLockstepQiState& q = Q();
    q.Frame[0] = 0;
    q.Frame[1] = jumpTo;
    q.Frame[2] = cs;
    q.Frame[3] = eflags;
    q.Frame[4] = esp;
    q.FrameInUse = 1;
    TssWrite(c, kTssEip, q.KernelTrampoline);
    TssWrite(c, kTssEflags, (eflags & ~(cpu::kFlagIf | cpu::kFlagTf | cpu::kFlagRf)) | 2);
    TssWrite(c, kTssEsp, q.TaskSegment + kBlockFrame + 4);
    ++q.Counters.KernelTrampolines;
}

void UseUserFrame(cpu::Ia32& c, ULONG eip, ULONG cs, ULONG eflags, ULONG esp, ULONG ss) {
    CexLockstepQiState& q = Q();
    const ULONG frame = q.TaskSegment + kBlockFrame;
    const ULONG words[10] = {0, eip, cs, eflags, esp, ss, TssRead(c, kTssEs), TssRead(c, kTssDs), TssRead(c, kTssFs),
                             TssRead(c, kTssGs)};
    std::memcpy(q.Frame, words, sizeof words);
    if (PUCHAR host = CexHost<UCHAR>(frame)) {
        for (ULONG i = 0; i < 10; ++i) wire::StoreU32(host + 4 * i, words[i]);
    }
    q.FrameInUse = 1;
    TssWrite(c, kTssEip, q.UserTrampoline);
    TssWrite(c, kTssEflags, 2);
    TssWrite(c, kTssCs, kKernelCode, 2);
    TssWrite(c, kTssSs, kKernelData, 2);
    TssWrite(c, kTssEsp, frame + 4);
    if ((eflags & cpu::kFlagVm) != 0) {
        for (ULONG at : {kTssEs, kTssDs, kTssGs}) TssWrite(c, at, kKernelData, 2);
        TssWrite(c, kTssFs, kPcrSelector, 2);
    }
    ++q.Counters.UserTrampolines;
}

// Step 8.
void ExitPath(cpu::Ia32& c) {
    CexLockstepQiState& q = Q();
    const Proc p(&c);
    q.FrameInUse = 0;
    ULONG eflags = TssRead(c, kTssEflags);
    if (q.HalSynch == 0) eflags &= ~cpu::kFlagTf;
    q.MathPresent = (c.Cr(0) & cpu::kCr0Mp) != 0 ? 1 : 0;
    const ULONG eip = TssRead(c, kTssEip);
    const ULONG cs = TssRead(c, kTssCs, 2);
    const ULONG esp = TssRead(c, kTssEsp);
    const ULONG ss = TssRead(c, kTssSs, 2);
    q.StepEip = eip;
    q.StepCs = static_cast<USHORT>(cs);
    q.StepCpl = cs & 3;
    bool trampoline = false;
    if (q.State == CEX_QI_STEPPING) {
        q.GuestDr6 = c.Dr(6);
        q.GuestDr3 = c.Dr(3);
        if (q.BreakpointAddress != 0) {
            q.State = CEX_QI_BREAKPOINT;
            q.ActiveBreakpoint = q.BreakpointKind;
            c.SetDr(3, q.BreakpointAddress);
            c.SetDr(7, (c.Dr(7) & ~kDr7Rw3Len3) | kDr7Enable3);
            q.BreakpointAddress = 0;
            q.BreakpointKind = CEX_QI_BP_NONE;
            ++q.Counters.BreakpointSteps;
        } else {
            eflags |= cpu::kFlagTf;
            ++q.Counters.Steps;
            if (q.MathPresent == 0) {
                if (UserContext(cs, eflags)) {
                    UseUserFrame(c, eip, cs, eflags, esp, ss);
                    trampoline = true;
                } else if (NeedsEmulatedStep(c, CodeLinear(cs, eip, eflags))) {
                    // The instruction runs after an STI put in place of the byte before it, with
                    // the quantum re-posted: it is taken right after that one instruction.
                    UCHAR before = 0;
                    if (ReadByte(c, eip - 1, before)) {
                        RepostQuantum(p);
                        q.ReplacedAddress = eip - 1;
                        q.ReplacedByte = before;
                        WriteCodeByte(c, eip - 1, 0xFB);
                        UseKernelFrame(c, cs, eflags & ~(cpu::kFlagTf | cpu::kFlagIf), esp, eip - 1);
                        q.State = CEX_QI_POSTED;
                        ++q.Counters.EmulatedSteps;
                        Leave(c);
                        return;
                    }
                }
            }
        }
    } else if (UserContext(cs, eflags)) {
        UseUserFrame(c, eip, cs, eflags, esp, ss);
        trampoline = true;
    } else {
        UseKernelFrame(c, cs, eflags, esp, eip);
        trampoline = true;
    }
    if (!trampoline) TssWrite(c, kTssEflags, eflags);
    if (q.State == CEX_QI_POSTED) {
        RepostQuantum(p);
        Leave(c);
        return;
    }
    if (q.State == CEX_QI_STEPPING || q.State == CEX_QI_BREAKPOINT) {
        c.LoadIdt(q.PrivateIdt, q.RealIdtLimit);
        if (q.Paused == 0) p.SetMsr(kMsrSelect0, kSelectCounting);
    }
    LeaveOrKnothole(c);
}

// ---- Processing ---------------------------------------------------------------------------------------

void FillRecord(cpu::Ia32& c) {
    CexLockstepQiState& q = Q();
    QiContextRecord r;
    r.instructionCount = q.InstructionCount;
    r.quantumCount = q.QuantumCount;
    const ULONG order[8] = {kTssEax, kTssEbx, kTssEcx, kTssEdx, kTssEsi, kTssEdi, kTssEbp, kTssEsp};
    for (ULONG i = 0; i < 8; ++i) r.registers[i] = TssRead(c, order[i]);
    r.eip = TssRead(c, kTssEip);
    const ULONG segs[6] = {kTssDs, kTssEs, kTssFs, kTssGs, kTssSs, kTssCs};
    for (ULONG i = 0; i < 6; ++i) r.segments[i] = static_cast<USHORT>(TssRead(c, segs[i], 2));
    r.eflags = TssRead(c, kTssEflags);
    r.Encode(std::span<std::uint8_t, QiContextRecord::kSize>(q.Record, QiContextRecord::kSize));
}

// An aligned stop's end: the entry is masked and the tick posted before the level drops, so that
// the quantum DPC, which arms the next quantum, runs then.
void Aligned(const Proc& p, ULONG ticks) {
    CexLockstepQiState& q = Q();
    q.InProcessing = 0;
    ++q.Counters.Aligned;
    const ULONG past = q.QuantumCount + q.EarlyAdvance;
    q.Counters.StopCounts += past;
    q.Counters.LastStopCount = past;
    if (past > q.Counters.MaxStopCount) q.Counters.MaxStopCount = past;
    // The entry is masked and the tick posted before the level drops: the quantum DPC, which
    // arms the next quantum, runs then.
    p.SetApic(kApicPerfEntry, kEntryMasked);
    if (ApicInService(p, CEX_QI_VECTOR)) p.SetApic(kApicEoi, 0);
    if (ticks != 0) {
        p.SetApic(kApicIcr, kSelfClockTick);
        ++q.Counters.TicksSent;
    }
}

// The knothole's second return after a resynchronisation: both CEs of the pair come back here
// with one state, the running CE by the return path taken at once, the joining CE through its
// restart area, and finish the quantum's processing the resynchronisation ran in (its DPC, taken
// as the stop's processing lowered its level) as it would have gone on: the run's last states, the
// exchange's completion and the DPC's rest, the task's exit.
void ResumeAfterResynchronization(cpu::Ia32& c) {
    CexLockstepQiState& q = Q();
    const Proc p(&c);
    KIRQL old = KeGetCurrentIrql();
    const bool raised = old < DISPATCH_LEVEL;
    if (raised) KeRaiseIrql(DISPATCH_LEVEL, &old);
    (void)CexResyncSecondReturn();
    CexIlsResetQiRateMaximum();
    CexIlsFinishQiDpc();
    if (raised) KeLowerIrql(old);
    // The task's next entry is its own again, not this one.
    c.SetEip(q.TaskEntry);
    ExitPath(c);
}

// Step 6: the alignment with the stop's record, and what its result asks.
void Process(cpu::Ia32& c) {
    CexLockstepQiState& q = Q();
    const Proc p(&c);
    q.SavedCount = q.Counter1Kept;
    q.State = CEX_QI_STOPPED;
    q.InstructionCount = CexGetInstructionCount();
    FillRecord(c);
    KIRQL old = KeGetCurrentIrql();
    const bool raised = old < DISPATCH_LEVEL;
    if (raised) KeRaiseIrql(DISPATCH_LEVEL, &old);
    q.InProcessing = 1;
    for (;;) {
        ++q.Counters.Processed;
        ULONG ticks = 0;
        const LONG result = CexIlsProcessQiEvent(q.Record, &ticks);
        if (result == CEX_ILS_COUNT_ONE_MORE) {
            // Counted once more on counter 1 and on the 64-bit count's kept low word, which
            // then stands where the twin's does.
            CexQiHooksState& h = CexS().QiHooks;
            if (++h.InstructionCountLow == 0) ++h.InstructionCountHigh;
            ++q.SavedCount;
            ++q.QuantumCount;
            ++q.InstructionCount;
            wire::StoreU64(q.Record + QiContextRecord::kInstructionCountOffset, q.InstructionCount);
            wire::StoreU32(q.Record + QiContextRecord::kQuantumCountOffset, q.QuantumCount);
            p.SetMsr(kMsrCounter1, q.SavedCount);
            continue;
        }
        if (result == CEX_ILS_COUNT_ONE_LESS) {
            // Counted once less on counter 1 and on the 64-bit count's kept low word, which then
            // stands where the twin's does.
            CexQiHooksState& h = CexS().QiHooks;
            if (h.InstructionCountLow == 0) --h.InstructionCountHigh;
            --h.InstructionCountLow;
            --q.SavedCount;
            --q.QuantumCount;
            --q.InstructionCount;
            wire::StoreU64(q.Record + QiContextRecord::kInstructionCountOffset, q.InstructionCount);
            wire::StoreU32(q.Record + QiContextRecord::kQuantumCountOffset, q.QuantumCount);
            p.SetMsr(kMsrCounter1, q.SavedCount);
            continue;
        }
        if (result == CEX_ILS_ALIGNED) {
            Aligned(p, ticks);
            if (raised) KeLowerIrql(old);
        } else if (result == CEX_ILS_RUN_FORWARD) {
            if (raised) KeLowerIrql(old);
            // Each step of the alignment comes back to it: a target left from an earlier stop
            // (an early quantum is processed without one) would let steps pass unchecked, and
            // the CE run past its twin.
            q.TargetCount = q.QuantumCount + 1;
            q.State = CEX_QI_STEPPING;
        } else if (result == CEX_ILS_EXECUTE_UNCOUNTED) {
            if (raised) KeLowerIrql(old);
            --q.QuantumCount;
            --q.WrittenBack;
            p.SetMsr(kMsrCounter0, q.WrittenBack);
            --q.Counter1Kept;
            --q.SavedCount;
            p.SetMsr(kMsrCounter1, q.Counter1Kept);
            // The instruction taken off counter 1 comes off the 64-bit count's kept low word too:
            // else the next read, one lower than the last, would pass for a wrap of the low word.
            CexQiHooksState& h = CexS().QiHooks;
            if (h.InstructionCountLow == 0) --h.InstructionCountHigh;
            --h.InstructionCountLow;
            q.TargetCount = q.QuantumCount + 1;
            q.State = CEX_QI_STEPPING;
        } else {
            CexInternalErrorAtHighIrql(__LINE__, kFile, static_cast<ULONG>(STATUS_VLX_INVALID_ARGUMENT), static_cast<ULONG>(result), 0);
        }
        break;
    }
    ExitPath(c);
}

// Step 7's corrections of what the one stepped instruction did that a run without the task would
// not have (the trap flag it saw, the task-switched flag a task switch set).
void CorrectStep(cpu::Ia32& c) {
    CexLockstepQiState& q = Q();
    const ULONG cs = TssRead(c, kTssCs, 2);
    const ULONG eip = TssRead(c, kTssEip);
    const ULONG eflags = TssRead(c, kTssEflags);
    if (cs != q.StepCs || eip - q.StepEip > 3 || q.ActiveBreakpoint != CEX_QI_BP_NONE) return;
    const ULONG at = CodeLinear(cs, q.StepEip, eflags);
    UCHAR b[3] = {};
    if (!ReadByte(c, at, b[0])) return;
    (void)ReadByte(c, at + 1, b[1]);
    (void)ReadByte(c, at + 2, b[2]);
    const bool pushf = b[0] == 0x9C || (b[0] == 0x66 && b[1] == 0x9C);
    if (pushf) {
        const ULONG esp = TssRead(c, kTssEsp);
        const ULONG ss = TssRead(c, kTssSs, 2);
        const ULONG linear = (eflags & cpu::kFlagVm) != 0 ? ((ss & 0xFFFF) << 4) + (esp & 0xFFFF) : esp;
        ULONG word = 0;
        if (ReadWord32(c, linear, word) && WriteWord32(c, linear, word & ~cpu::kFlagTf)) ++q.Counters.PushfCorrections;
        return;
    }
    if ((b[0] == 0xF3 || b[0] == 0xF2) && eip == q.StepEip) {
        q.BreakpointAddress = q.StepEip + ((b[1] == 0x66 || b[1] == 0x67) ? 3 : 2);
        q.BreakpointKind = CEX_QI_BP_STRING;
        return;
    }
    if (b[0] == 0xE2 && eip == q.StepEip) {
        q.BreakpointAddress = q.StepEip + 2;
        q.BreakpointKind = CEX_QI_BP_LOOP;
        return;
    }
    if (b[0] == 0x0F && b[1] == 0x20 && q.MathPresent == 0 && b[2] >= 0xC0 && b[2] <= 0xC7 && b[2] != 0xC4) {
        const ULONG slot = kTssRegister[b[2] & 7];
        TssWrite(c, slot, TssRead(c, slot) & ~cpu::kCr0Ts);
        ++q.Counters.ControlRegisterCorrections;
        return;
    }
    if (b[0] == 0x0F && b[1] == 0x22 && b[2] == 0xD8) {
        const ULONG eax = TssRead(c, kTssEax);
        if (eax != TssRead(c, kTssCr3)) {
            TssWrite(c, kTssCr3, eax);
            (void)c.SetCr(3, eax);
            ++q.Counters.Cr3Loads;
        }
    }
}

}  // namespace

// ---- Set-up --------------------------------------------------------------------------------------------

NTSTATUS CexQiInitialize(ULONG quantum, UCHAR halSynchFlag) {
    CexState& s = CexS();
    CexLockstepQiState& q = s.LockstepQi;
    q.Quantum = quantum < CEX_QI_MINIMUM_QUANTUM ? CEX_QI_MINIMUM_QUANTUM : quantum;
    q.HalSynch = halSynchFlag != 0 ? 1 : 0;
    ULONG gdt = 0, idt = 0;
    USHORT gdtLimit = 0, idtLimit = 0;
    if (!CeDescriptorTables(&gdt, &gdtLimit, &idt, &idtLimit)) return ::STATUS_INVALID_DEVICE_STATE;
    if (gdtLimit < CEX_QI_TASK_SELECTOR + 7 || idtLimit < 8 * 256 - 1) return ::STATUS_INVALID_DEVICE_STATE;
    ULONG tssDescriptor[2] = {};
    if (!CeReadLinear(gdt + kKernelTss, tssDescriptor, sizeof tssDescriptor)) return ::STATUS_INVALID_DEVICE_STATE;
    q.KernelTssBase = (tssDescriptor[0] >> 16) | ((tssDescriptor[1] & 0xFF) << 16) | (tssDescriptor[1] & 0xFF000000u);
    q.RealIdtBase = idt;
    q.RealIdtLimit = idtLimit;

    if (q.Initialized == 0) {
        auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kBlockBytes, kPoolTag));
        if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        std::memset(block, 0, kBlockBytes);
        q.TaskSegment = MmCeGuestAddress(block) + kBlockTss;
        q.PrivateIdt = q.TaskSegment + kBlockIdt;
        q.Stubs = q.TaskSegment + kBlockStubs;
        q.PrivateStack = s.EngineBuffer != 0 ? s.EngineBuffer + CEX_ENGINE_BUFFER_BYTES : q.TaskSegment + kBlockBytes;
        q.TaskEntry = BindProcessorRoutine(kDriverName, cpu::BoundKind::kTask, &CexQiTaskEntry);
        q.KnotholeResumeTask = BindProcessorRoutine(kDriverName, cpu::BoundKind::kTask, [](cpu::Ia32& c) {
            ++Q().KnotholeQuanta;
            if (CexResyncAwaitsSecondReturn()) {
                ResumeAfterResynchronization(c);
                return;
            }
            CexKnotholeRestoreProcessors();
            // The task's next entry is its own again, not this one.
            c.SetEip(Q().TaskEntry);
            Leave(c);
        });
        q.KernelTrampoline = BindProcessorRoutine(kDriverName, cpu::BoundKind::kCall, [](cpu::Ia32& c) {
            const CexLockstepQiState& k = Q();
            if ((c.Cr(0) & cpu::kCr0Mp) == 0) (void)c.SetCr(0, c.Cr(0) & ~cpu::kCr0Ts);
            c.Set(cpu::kEsp, k.Frame[4]);
            c.SetEflags((c.Eflags() & ~cpu::kFlagIf) | (k.Frame[3] & cpu::kFlagIf));
            c.SetEip(k.Frame[1]);
        });
        q.UserTrampoline = BindProcessorRoutine(kDriverName, cpu::BoundKind::kGate, [](cpu::Ia32& c) {
            if ((c.Cr(0) & cpu::kCr0Mp) == 0) (void)c.SetCr(0, c.Cr(0) & ~cpu::kCr0Ts);
            (void)c.Iret();
            // The frame is spent: left in memory, it would keep the last step's context, which
            // differs between the CEs of a pair by how far each was stepped.
            if (PUCHAR host = CexHost<UCHAR>(Q().TaskSegment + kBlockFrame)) std::memset(host, 0, sizeof Q().Frame);
        });
        if (q.TaskEntry == 0 || q.KernelTrampoline == 0 || q.UserTrampoline == 0) return STATUS_INSUFFICIENT_RESOURCES;
        // Each stub: push its vector, jump to the capture path; host-bound where it starts.
        for (ULONG v = 0; v < 256; ++v) {
            PUCHAR stub = block + kBlockStubs + v * CEX_QI_STUB_BYTES;
            std::memset(stub, 0xCC, CEX_QI_STUB_BYTES);
            stub[0] = 0x68;
            wire::StoreU32(stub + 1, v);
            stub[5] = 0xE9;
            wire::StoreU32(stub + 6, q.TaskEntry - (q.Stubs + v * CEX_QI_STUB_BYTES + 10));
            if (!BindProcessorRoutineAt(q.Stubs + v * CEX_QI_STUB_BYTES, cpu::BoundKind::kGate,
                                        [v](cpu::Ia32& c) { CexQiCapture(c, v); })) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        const NTSTATUS prepared = CexQiPrepareHooks();
        if (prepared != STATUS_SUCCESS) return prepared;
        q.Initialized = 1;
    }

    // The task's segment and its descriptor.
    PUCHAR tss = CexHost<UCHAR>(q.TaskSegment);
    std::memset(tss, 0, CEX_QI_TASK_SEGMENT_BYTES);
    wire::StoreU32(tss + kTssEsp0, q.PrivateStack);
    wire::StoreU32(tss + kTssSs0, kKernelData);
    wire::StoreU32(tss + kTssCr3, kSystemPageDirectory);
    wire::StoreU32(tss + kTssEip, q.TaskEntry);
    wire::StoreU32(tss + kTssEflags, 2);
    wire::StoreU32(tss + kTssEsp, q.PrivateStack);
    wire::StoreU32(tss + kTssEbp, q.KernelTssBase);
    wire::StoreU32(tss + kTssEs, kUserData);
    wire::StoreU32(tss + kTssCs, kKernelCode);
    wire::StoreU32(tss + kTssSs, kKernelData);
    wire::StoreU32(tss + kTssDs, kKernelData);
    wire::StoreU32(tss + kTssFs, kPcrSelector);
    wire::StoreU32(tss + kTssIoMap, CEX_QI_TASK_SEGMENT_BYTES << 16);
    const ULONG base = q.TaskSegment, limit = CEX_QI_TASK_SEGMENT_BYTES;
    const ULONG descriptor[2] = {(limit & 0xFFFF) | (base << 16), ((base >> 16) & 0xFF) | (0x89u << 8) | (base & 0xFF000000u)};
    if (!CeWriteLinear(gdt + CEX_QI_TASK_SELECTOR, descriptor, sizeof descriptor)) return ::STATUS_INVALID_DEVICE_STATE;
    CeLoadGdt(gdt, gdtLimit);
    CeWriteCr(3, CeReadCr(3));

    // The real table: the quantum's task gate and the hooks; the private table beside it.
    const ULONG taskGate[2] = {static_cast<ULONG>(CEX_QI_TASK_SELECTOR) << 16, 0x8500};
    if (!CeWriteLinear(idt + 8 * CEX_QI_VECTOR, taskGate, sizeof taskGate)) return ::STATUS_INVALID_DEVICE_STATE;
    const NTSTATUS hooked = CexQiInstallHooks();
    if (hooked != STATUS_SUCCESS) return hooked;
    std::array<ULONG, 512> real{};
    if (!CeReadLinear(idt, real.data(), sizeof real)) return ::STATUS_INVALID_DEVICE_STATE;
    PUCHAR priv = CexHost<UCHAR>(q.PrivateIdt);
    for (ULONG v = 0; v < 256; ++v) {
        ULONG lo = 0, hi = 0;
        if (v == 8 || v == 18 || (v == 1 && q.HalSynch != 0)) {
            lo = real[2 * v];
            hi = real[2 * v + 1];
        } else if (v == 1 || v == CEX_QI_VECTOR) {
            lo = taskGate[0];
            hi = taskGate[1];
        } else {
            const ULONG stub = q.Stubs + v * CEX_QI_STUB_BYTES;
            lo = (stub & 0xFFFF) | (static_cast<ULONG>(kKernelCode) << 16);
            hi = (stub & 0xFFFF0000u) | 0x8E00 | (real[2 * v + 1] & 0x6000);
        }
        wire::StoreU32(priv + 8 * v, lo);
        wire::StoreU32(priv + 8 * v + 4, hi);
    }
    CexQiInitializePatches();

    CeWriteMsr(kMsrDebugControl, 0);
    CexQiReinitializeApic();
    q.SavedLevelMarker = 0xFFFFFFFFu;
    q.SavedCount = 0;
    CeWriteMsr(kMsrCounter1, 0);
    CeWriteMsr(kMsrSelect1, kSelect1);
    q.State = CEX_QI_STOPPED;
    return STATUS_SUCCESS;
}

void CexQiReinitializeApic() {
    const ULONGLONG base = CeReadMsr(kMsrApicBase);
    if ((base & kApicGlobalEnable) == 0) CeWriteMsr(kMsrApicBase, base | kApicGlobalEnable);
    CeApicWrite(kApicErrorEntry, CeApicRead(kApicErrorEntry) | kEntryMask);
    CeApicWrite(kApicPerfEntry, kEntryMasked);
    CeApicWrite(kApicEoi, 0);
    CeApicWrite(kApicSpurious, kSpurious);
    Proc(nullptr).FlushAll();
}

// ---- The counter operations ---------------------------------------------------------------------------

void CexQiArm() { Arm(Proc(nullptr)); }

void CexQiArmNext(ULONG divisor) {
    CexLockstepQiState& q = Q();
    q.Divisor = divisor;
    q.Counters.LastDivisor = divisor;
    CexQiArm();
}

void CexQiStop() {
    CexLockstepQiState& q = Q();
    const Proc p(nullptr);
    q.State = CEX_QI_STOPPED;
    p.SetMsr(kMsrSelect0, kSelectStopped);
    q.SavedCount = Low(p.Msr(kMsrCounter1));
}

void CexQiPause() {
    CexLockstepQiState& q = Q();
    ++q.Counters.Pauses;
    if (q.State == CEX_QI_STOPPED || q.State == 0) return;
    q.Paused = 1;
    CeWriteMsr(kMsrSelect0, kSelectStopped);
}

void CexQiResume() {
    CexLockstepQiState& q = Q();
    const Proc p(nullptr);
    ++q.Counters.Resumes;
    q.Paused = 0;
    if (q.State == CEX_QI_ARMED) {
        const ULONG left = Remaining(p);
        if (left <= CEX_QI_EARLY_THRESHOLD) {
            RepostQuantum(p);
        } else {
            p.SetMsr(kMsrCounter0, static_cast<ULONGLONG>(-static_cast<LONGLONG>(left)) & 0xFFFFFFFFFFull);
            p.SetApic(kApicPerfEntry, kEntryArmed);
            p.SetMsr(kMsrSelect0, kSelectArmed);
        }
    } else if (q.State == CEX_QI_POSTED) {
        RepostQuantum(p);
    } else if (q.State == CEX_QI_STEPPING || q.State == CEX_QI_BREAKPOINT) {
        // Kernel work that ran between a step's set-up and the stepped instruction: the step
        // still counts, without an interrupt.
        p.SetMsr(kMsrSelect0, kSelectCounting);
    } else {
        return;
    }
    p.FlushAll();
}

void CexQiGetStatus(PUCHAR record) {
    if (record == nullptr) return;
    const CexLockstepQiState& q = Q();
    record[0] = static_cast<UCHAR>(q.Paused);
    record[1] = static_cast<UCHAR>(q.State);
    wire::StoreU16(record + 2, CexQiPatchStatus());
    wire::StoreU32(record + 4, 0);
}

void CexQiRequestEarly() { RequestEarly(Proc(nullptr)); }

void CexQiWaitIfNearEnd() {
    CexLockstepQiState& q = Q();
    if (q.State != CEX_QI_ARMED || Remaining(Proc(nullptr)) > CEX_QI_NEAR_END_WINDOW) return;
    // Counted only: the caller is kernel code, during which the guest retires nothing, so the
    // quantum is taken where the guest goes on whatever the caller spins.
    ++q.Counters.NearEndWaits;
}

void CexSendClockTick() {
    CexLockstepQiState& q = Q();
    ++q.Counters.TicksSent;
    q.Counters.LastClockIrql = KeGetCurrentIrql();
    CeApicWrite(kApicIcr, kSelfClockTick);
}

void CexQiIdleHook(cpu::Ia32& c) {
    CexLockstepQiState& q = Q();
    if ((q.IdleCalls++ & (CEX_QI_IDLE_EARLY_EVERY - 1)) == 0) RequestEarly(Proc(&c));
    ++q.Counters.IdleCalls;
    // The kept routine returns to the idle loop for the hook.
    if (q.IdleKept != 0) {
        c.SetEip(q.IdleKept);
    } else {
        (void)c.Ret(0);
    }
}

// ---- The quantum task ---------------------------------------------------------------------------------

void CexQiTaskEntry(cpu::Ia32& c) {
    CexLockstepQiState& q = Q();
    const Proc p(&c);
    if (q.State == CEX_QI_STEPPING || q.State == CEX_QI_BREAKPOINT) {
        (void)EnterTask(c);
        if (q.State == CEX_QI_BREAKPOINT) {
            c.SetDr(7, c.Dr(7) & ~kDr7Enable3);
            c.SetDr(3, q.GuestDr3);
            q.State = CEX_QI_STEPPING;
        }
        c.SetDr(6, (c.Dr(6) & ~kDr6Step) | (q.GuestDr6 & kDr6Step));
        TssWrite(c, kTssEflags, TssRead(c, kTssEflags) & ~cpu::kFlagTf);
        CorrectStep(c);
        q.ActiveBreakpoint = CEX_QI_BP_NONE;
        CorrectCounts(p);
        const KIRQL level = KeGetCurrentIrql();
        const ULONG eflags = TssRead(c, kTssEflags);
        if (level == kLevel31 || (eflags & cpu::kFlagIf) == 0) {
            q.State = CEX_QI_POSTED;
            ExitPath(c);
            return;
        }
        if (static_cast<LONG>(q.QuantumCount - q.TargetCount) >= 0 && q.BreakpointAddress == 0) {
            Process(c);
            return;
        }
        ExitPath(c);
        return;
    }
    const KIRQL level = EnterTask(c);
    CorrectCounts(p);
    const ULONG eflags = TssRead(c, kTssEflags);
    if (q.State == CEX_QI_ARMED) {
        ++q.Counters.Quanta;
        q.InProcessing = 0;
        if ((eflags & cpu::kFlagTf) != 0 && q.HalSynch != 0) {
            ++q.Counters.ResyncRearms;
            Arm(p);
            Leave(c);
            return;
        }
    }
    if (q.State <= CEX_QI_STOPPED) {
        // A quantum posted before the counter stopped: nothing to do.
        Leave(c);
        return;
    }
    if (level == kLevel31 || (eflags & cpu::kFlagIf) == 0) {
        q.State = CEX_QI_POSTED;
        ExitPath(c);
        return;
    }
    if (q.EarlyPending != 0 || q.InProcessing != 0 || q.State == CEX_QI_POSTED || q.HalSynch != 0) {
        Process(c);
        return;
    }
    ULONG target = q.QuantumCount + 1;
    if (static_cast<LONG>(target) < 1) target = 1;
    q.TargetCount = target;
    q.State = CEX_QI_STEPPING;
    ExitPath(c);
}

// Step 10: a private-table stub fired while a step ran (the stepped instruction raised an
// exception, or an interrupt came): the event goes on to the operating system's handler, the
// quantum re-posted behind it.
void CexQiCapture(cpu::Ia32& c, ULONG vector) {
    CexLockstepQiState& q = Q();
    const Proc p(&c);
    ++q.Counters.Captures;
    q.Counters.LastCaptureVector = vector;
    c.LoadIdt(q.RealIdtBase, q.RealIdtLimit);
    p.SetMsr(kMsrSelect0, kSelectStopped);
    q.CaptureCorrection = (vector == 3 || vector > 18) ? CEX_QI_CAPTURE_CORRECTION_SHORT : CEX_QI_CAPTURE_CORRECTION;
    c.SetDr(7, c.Dr(7) & ~kDr7Enable3);
    if (q.ActiveBreakpoint != CEX_QI_BP_NONE) c.SetDr(3, q.GuestDr3);
    c.SetDr(6, (c.Dr(6) & ~kDr6Step) | (q.GuestDr6 & kDr6Step));
    q.ActiveBreakpoint = CEX_QI_BP_NONE;
    q.BreakpointAddress = 0;
    const bool error = vector == 8 || (vector >= 10 && vector <= 14) || vector == 17;
    const ULONG frame = c.Get(cpu::kEsp) + (error ? 4 : 0);
    ULONG pushed = 0;
    if (ReadWord32(c, frame + 8, pushed)) (void)WriteWord32(c, frame + 8, pushed & ~cpu::kFlagTf);
    if ((c.Cr(0) & cpu::kCr0Mp) == 0) (void)c.SetCr(0, c.Cr(0) & ~cpu::kCr0Ts);
    RestoreReplaced(c);
    ULONG gate[2] = {};
    if (c.ReadLinear(q.RealIdtBase + 8 * vector, std::span(reinterpret_cast<std::uint8_t*>(gate), sizeof gate)).faulted) {
        CexInternalErrorAtHighIrql(__LINE__, kFile, static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR), vector, 0);
    }
    q.State = CEX_QI_POSTED;
    p.SetApic(kApicPerfEntry, kEntryMasked);
    p.SetApic(kApicIcr, kSelfQuantum);
    ++q.Counters.Reposted;
    p.Serialise();
    const ULONG past = Low(p.Msr(kMsrCounter0)) - q.CaptureCorrection - CEX_QI_ENTRY_CORRECTION;
    q.QuantumCount = past - q.EarlyAdvance;
    q.WrittenBack = past - CEX_QI_ENTRY_WRITE_BACK;
    p.SetMsr(kMsrCounter0, q.WrittenBack);
    q.Counter1Kept = Low(p.Msr(kMsrCounter1)) - q.CaptureCorrection - CEX_QI_COUNTER1_CORRECTION;
    p.SetMsr(kMsrCounter1, q.Counter1Kept);
    p.SetMsr(kMsrSelect0, kSelectCounting);
    const ULONG type = (gate[1] >> 8) & 0x1F;
    if (type != 0xE && type != 0xF) {
        CexInternalErrorAtHighIrql(__LINE__, kFile, static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR), vector, gate[1]);
    }
    // The stub's gate took the same frame the real gate would have: the handler takes it from here.
    if (type == 0xF) c.SetEflags(c.Eflags() | (pushed & cpu::kFlagIf));
    c.SetEip((gate[0] & 0xFFFF) | (gate[1] & 0xFFFF0000u));
}
