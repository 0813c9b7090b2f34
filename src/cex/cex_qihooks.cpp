// The hooks the lockstep quantum places in the real interrupt table and the kernel-code patch they
// serve: ring-3 time-stamp reads answered with virtual time (general protection), the auxiliary
// carry cleared on every system call, and a breakpoint planted in the kernel's ProbeForWrite that
// flushes every translation each time the probe's loop is entered. Each hook hands what is not its
// own to the handler the gate named before.
//
// The frames the hooks read lie on guest stacks and the range the scan walks is the guest's: both
// are read through the guest's tables with every access checked (cex_codewrite.cpp).
#include <cstring>

#include "platform/cpu/ia32.h"
#include "platform/nt/ce_intrinsics.h"
#include "platform/nt/guest_runtime.h"
#include "platform/nt/pool.h"
#include "src/cex/cex_state.h"

namespace {

using namespace platform::guest;

constexpr const char* kDriverName = "VlxCex";
constexpr ULONG kPoolTag = PoolTag("VlxT");
constexpr USHORT kQuantumTaskSelector = 0x58;
constexpr UCHAR kNop = 0x90, kIret = 0xCF;
constexpr ULONG kReplayStubBytes = 16;
constexpr ULONG kInterruptGateType = 0x8E00;
constexpr ULONG kGateOffsetLow = 0xFFFF, kGateOffsetHigh = 0xFFFF0000u;
constexpr ULONG kScanChunkBytes = 256;

// The kernel probe's patterns: the bytes around the loop counter's decrement in the builds of
// ProbeForWrite the transport knows. The breakpoint replaces the third byte from the end (the
// one-byte decrement itself), so no NOPs follow it.
struct PatchPattern {
    const UCHAR* bytes;
    ULONG length;
    ULONG nops;
};
constexpr UCHAR kProbePattern1[] = {0x8B, 0x44, 0x24, 0x08, 0x56, 0x85, 0xC0, 0x57, 0x74, 0x47, 0x8B,
                                    0x4C, 0x24, 0x14, 0x8B, 0x74, 0x24, 0x0C, 0x49, 0x85, 0xCE};
constexpr UCHAR kProbePattern2[] = {0x6A, 0x53, 0x68, 0x2A, 0x2A, 0x50, 0x80, 0x68, 0x4A, 0x2A, 0x50, 0x80,
                                    0xE8, 0x5D, 0x0A, 0xFA, 0xFF, 0x8B, 0x75, 0x08, 0x4F, 0x85, 0xFE};
constexpr UCHAR kProbePattern3[] = {0x6A, 0x53, 0x68, 0xE8, 0x9C, 0x50, 0x80, 0x68, 0x08, 0x9D, 0x50, 0x80,
                                    0xE8, 0x7B, 0xF5, 0xF9, 0xFF, 0x8B, 0x75, 0x08, 0x4F, 0x85, 0xFE};
constexpr PatchPattern kProbePatterns[] = {
    {kProbePattern1, sizeof kProbePattern1, 0},
    {kProbePattern2, sizeof kProbePattern2, 0},
    {kProbePattern3, sizeof kProbePattern3, 0},
};
static_assert(sizeof kProbePatterns / sizeof kProbePatterns[0] <= CEX_PATCH_PATTERNS);
constexpr ULONG kBytesFromEndToPatch = 3;

CexQiHooksState& H() { return CexS().QiHooks; }

ULONG GateOffset(const ULONG words[2]) { return (words[0] & kGateOffsetLow) | (words[1] & kGateOffsetHigh); }

void SetGateOffset(ULONG words[2], ULONG handler) {
    words[0] = (words[0] & ~kGateOffsetLow) | (handler & kGateOffsetLow);
    words[1] = (words[1] & ~kGateOffsetHigh) | (handler & kGateOffsetHigh);
}

bool ReadStack(ULONG linear, ULONG* words, ULONG count) { return CexReadGuestLinear(linear, words, 4 * count) != FALSE; }

// Leaves a fault with an error code by the interrupt return: the code popped first.
void ReturnPastErrorCode(cpu::Ia32& c) {
    c.Set(cpu::kEsp, c.Get(cpu::kEsp) + 4);
    (void)c.Iret();
}

// Vector 13. Frame: error code, EIP, CS, EFLAGS.
void GeneralProtectionHook(cpu::Ia32& c) {
    CexQiHooksState& h = H();
    const ULONG esp = c.Get(cpu::kEsp);
    ULONG frame[4] = {};
    if (ReadStack(esp, frame, 4)) {
        const ULONG error = frame[0], eip = frame[1], eflags = frame[3];
        UCHAR bytes[2] = {};
        if ((eflags & cpu::kFlagVm) == 0 && CexReadGuestLinear(eip, bytes, 2) && bytes[0] == 0x0F && bytes[1] == 0x31) {
            const ULONG resume = eip + 2;
            if (CexWriteGuestLinear(esp + 4, &resume, 4)) {
                const ULONGLONG v = CexGetVirtualTime(0, nullptr);
                c.Set(cpu::kEax, static_cast<ULONG>(v));
                c.Set(cpu::kEdx, static_cast<ULONG>(v >> 32));
                // The read counts as the one instruction it stands for. Counting nothing, it would
                // move EIP at no count, and a CE stopped before it would stand at its twin's count
                // with another EIP: the alignment's uncounted step would then take a count off a
                // CE that has none to give back.
                c.RetireInPlace(1);
                ++h.TimeStampReadsEmulated;
                ReturnPastErrorCode(c);
                return;
            }
        }
        if ((error & ~7u) == kQuantumTaskSelector) {
            ++h.GeneralProtectionDismissed;
            ReturnPastErrorCode(c);
            return;
        }
    }
    ++h.GeneralProtectionPassedOn;
    c.SetEip(h.PreviousGeneralProtection);
}

// Vector 0x2E. Frame: EIP, CS, EFLAGS.
void SystemCallHook(cpu::Ia32& c) {
    CexQiHooksState& h = H();
    const ULONG flagsAt = c.Get(cpu::kEsp) + 8;
    ULONG flags = 0;
    if (ReadStack(flagsAt, &flags, 1)) {
        flags &= ~cpu::kFlagAf;
        (void)CexWriteGuestLinear(flagsAt, &flags, 4);
    }
    c.SetEflags(c.Eflags() & ~cpu::kFlagAf);
    ++h.SystemCallsHooked;
    c.SetEip(h.PreviousSystemCall);
}

// Vector 3. At the patched site the replaced byte runs from the hook's slot, which returns by
// IRET to the instruction after it.
void BreakpointHook(cpu::Ia32& c) {
    CexQiHooksState& h = H();
    ULONG eip = 0;
    if (h.KernelPatch.PatchAddress != 0 && h.ReplayStub != 0 && ReadStack(c.Get(cpu::kEsp), &eip, 1) &&
        eip == h.KernelPatch.PatchAddress + 1) {
        ++h.PatchBreakpoints;
        CexFlushAllTranslations();
        c.SetEip(h.ReplayStub);
        return;
    }
    ++h.BreakpointsPassedOn;
    c.SetEip(h.PreviousBreakpoint);
}

// Vector 0x97: the time-stamp read it replaces, with every other register as it was.
void TimeStampInterrupt(cpu::Ia32& c) {
    const ULONGLONG v = CexGetVirtualTime(0, nullptr);
    c.Set(cpu::kEax, static_cast<ULONG>(v));
    c.Set(cpu::kEdx, static_cast<ULONG>(v >> 32));
    ++H().TimeStampInterrupts;
    (void)c.Iret();
}

// The temporary page-fault gate. The probe's and the scan's reads are the host's and report a
// missing page themselves (the mark); a fault of guest code while the gate stands is marked too
// and still reaches the handler the gate stands in for.
void PageFaultHook(cpu::Ia32& c) {
    CexQiHooksState& h = H();
    h.ProbeFaulted = 1;
    c.SetEip(GateOffset(h.SavedPageFaultGate));
}

// Feeds one byte to every pattern; the index of a pattern it completes, or -1.
int Feed(CexCodePatchDescriptor& d, UCHAR byte) {
    int complete = -1;
    for (ULONG i = 0; i < sizeof kProbePatterns / sizeof kProbePatterns[0]; ++i) {
        const PatchPattern& p = kProbePatterns[i];
        ULONG& matched = d.Matched[i];
        // A mismatch starts the pattern again at this byte, so that a match that begins inside a
        // failed one is not missed.
        matched = byte == p.bytes[matched] ? matched + 1 : (byte == p.bytes[0] ? 1 : 0);
        if (matched == p.length) {
            matched = 0;
            if (complete < 0) complete = static_cast<int>(i);
        }
    }
    return complete;
}

// The pattern that ended at `last` found: the breakpoint at its third byte from the end, the
// replaced byte into the hook's slot, the pattern's NOPs after it.
bool Patch(CexCodePatchDescriptor& d, ULONG last, const PatchPattern& p) {
    CexQiHooksState& h = H();
    const ULONG site = last + 1 - kBytesFromEndToPatch;
    UCHAR replaced = 0;
    if (!CexReadGuestLinear(site, &replaced, 1)) return false;
    const UCHAR slot[2] = {replaced, kIret};
    if (!CexWriteGuestLinear(h.ReplayStub, slot, sizeof slot)) return false;
    if (CexWriteCodeByte(site, d.Replacement) != STATUS_SUCCESS) return false;
    for (ULONG i = 1; i <= p.nops; ++i) (void)CexWriteCodeByte(site + i, kNop);
    d.ReplacedByte = replaced;
    d.PatchAddress = site;
    h.MissingPatchMask &= static_cast<USHORT>(~d.EnableMask);
    h.PendingPatchMask &= static_cast<USHORT>(~d.EnableMask);
    return true;
}

void ScanDescriptor(CexCodePatchDescriptor& d) {
    CexQiHooksState& h = H();
    UCHAR chunk[kScanChunkBytes];
    while (d.ScanPosition < d.ScanEnd) {
        const ULONG pageLeft = 0x1000 - (d.ScanPosition & 0xFFF);
        ULONG bytes = d.ScanEnd - d.ScanPosition;
        if (bytes > pageLeft) bytes = pageLeft;
        if (bytes > kScanChunkBytes) bytes = kScanChunkBytes;
        h.ProbeFaulted = 0;
        if (!CexReadGuestLinear(d.ScanPosition, chunk, bytes)) {
            // A page not present: the scan stops here and the next arm resumes it.
            h.ProbeFaulted = 1;
            ++h.PatchScanFaults;
            return;
        }
        for (ULONG i = 0; i < bytes; ++i) {
            const ULONG at = d.ScanPosition;
            const int complete = Feed(d, chunk[i]);
            ++d.ScanPosition;
            if (complete >= 0 && Patch(d, at, kProbePatterns[complete])) return;
        }
    }
    h.PendingPatchMask &= static_cast<USHORT>(~d.EnableMask);
}

}  // namespace

NTSTATUS CexQiPrepareHooks() {
    CexQiHooksState& h = H();
    if (h.BreakpointHook != 0) return STATUS_SUCCESS;
    if (!CeGuestRuns()) return ::STATUS_INVALID_DEVICE_STATE;
    auto* stub = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kReplayStubBytes, kPoolTag));
    if (stub == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(stub, kIret, kReplayStubBytes);
    const ULONG breakpoint = BindGateHook(kDriverName, HIGH_LEVEL, &BreakpointHook);
    const ULONG protection = BindGateHook(kDriverName, HIGH_LEVEL, &GeneralProtectionHook);
    const ULONG systemCall = BindGateHook(kDriverName, HIGH_LEVEL, &SystemCallHook);
    const ULONG timeStamp = BindGateHook(kDriverName, HIGH_LEVEL, &TimeStampInterrupt);
    const ULONG pageFault = BindGateHook(kDriverName, HIGH_LEVEL, &PageFaultHook);
    if (breakpoint == 0 || protection == 0 || systemCall == 0 || timeStamp == 0 || pageFault == 0) {
        ExFreePoolWithTag(stub, kPoolTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    h.ReplayStub = MmCeGuestAddress(stub);
    h.BreakpointHook = breakpoint;
    h.GeneralProtectionHook = protection;
    h.SystemCallHook = systemCall;
    h.TimeStampInterrupt = timeStamp;
    h.PageFaultHandler = pageFault;
    h.PageFaultGate[0] = (pageFault & kGateOffsetLow) | (static_cast<ULONG>(kKernelCode) << 16);
    h.PageFaultGate[1] = (pageFault & kGateOffsetHigh) | kInterruptGateType;
    return STATUS_SUCCESS;
}

NTSTATUS CexQiInstallHooks() {
    CexQiHooksState& h = H();
    const NTSTATUS prepared = CexQiPrepareHooks();
    if (prepared != STATUS_SUCCESS) return prepared;
    if (h.HooksInstalled != 0) return STATUS_SUCCESS;
    struct Hook {
        ULONG vector;
        ULONG handler;
        ULONG* previous;
    };
    const Hook hooks[] = {{cpu::kBreakpoint, h.BreakpointHook, &h.PreviousBreakpoint},
                          {kSystemCallVector, h.SystemCallHook, &h.PreviousSystemCall},
                          {cpu::kGeneralProtection, h.GeneralProtectionHook, &h.PreviousGeneralProtection}};
    ULONG gates[3][2] = {};
    for (ULONG i = 0; i < 3; ++i) {
        if (ReadInterruptGateWords(hooks[i].vector, gates[i]) != STATUS_SUCCESS) return ::STATUS_INVALID_DEVICE_STATE;
    }
    for (ULONG i = 0; i < 3; ++i) {
        *hooks[i].previous = GateOffset(gates[i]);
        SetGateOffset(gates[i], hooks[i].handler);
        (void)WriteInterruptGateWords(hooks[i].vector, gates[i]);
    }
    h.HooksInstalled = 1;
    return STATUS_SUCCESS;
}

ULONG CexTimeStampInterruptHandler() { return H().TimeStampInterrupt; }

void CexQiInitializePatches() {
    CexQiHooksState& h = H();
    h.MissingPatchMask = CEX_PATCH_KERNEL_PROBE;
    h.PendingPatchMask = CEX_PATCH_KERNEL_PROBE;
    CexCodePatchDescriptor& d = h.KernelPatch;
    d = CexCodePatchDescriptor{};
    d.EnableMask = CEX_PATCH_KERNEL_PROBE;
    d.Replacement = CEX_PATCH_BREAKPOINT;
    const ULONG start = CeKernelExport("ProbeForWrite");
    const ULONG end = CeKernelExport("KeSetSwapContextNotifyRoutine");
    // A kernel without both exports, or with them the wrong way round, gives nothing to scan.
    d.ScanStart = start;
    d.ScanEnd = start != 0 && end > start ? end : start;
    d.ScanPosition = d.ScanStart;
}

BOOLEAN CexQiPatchesPending() { return H().PendingPatchMask != 0 ? TRUE : FALSE; }

void CexQiRunPatchScan() {
    CexQiHooksState& h = H();
    if (h.PendingPatchMask == 0) return;
    ++h.PatchScans;
    KIRQL old;
    KeRaiseIrql(HIGH_LEVEL, &old);
    CexInstallProbeGate();
    CexCodePatchDescriptor& d = h.KernelPatch;
    if ((h.PendingPatchMask & d.EnableMask) != 0) ScanDescriptor(d);
    CexRemoveProbeGate();
    KeLowerIrql(old);
}

USHORT CexQiPatchStatus() {
    const CexQiHooksState& h = H();
    return static_cast<USHORT>(h.MissingPatchMask | (h.PendingPatchMask == 0 ? CEX_PATCH_NONE_PENDING : 0));
}
