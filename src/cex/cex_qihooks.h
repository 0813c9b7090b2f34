// Virtual time, the hooks the lockstep quantum places in the real interrupt table, the kernel-code
// patch scan that serves them and the code-write helpers (cex_vtime.cpp, cex_qihooks.cpp,
// cex_codewrite.cpp).
//
// Everything here runs with interrupts off on processor 0 of the CE. What the guest controls (its
// page tables, the kernel range the scan walks, the interrupted frames the hooks read) is read and
// written only through the CE processor's view of linear memory, which translates by the guest's
// tables and returns a fault instead of raising it: an address outside RAM or unmapped is a fault
// record or 0xC7D00002, never a host access.
#pragma once

#include "platform/nt/ntdef.h"

// ---- The patch engine's constants ------------------------------------------------------------------

constexpr USHORT CEX_PATCH_KERNEL_PROBE = 0x10;    // the one descriptor's mask bit
constexpr USHORT CEX_PATCH_NONE_PENDING = 0x8000;  // status field: no patch is still searched for
constexpr ULONG CEX_PATCH_PATTERNS = 4;
constexpr UCHAR CEX_PATCH_BREAKPOINT = 0xCC;

// The one kernel-code patch: the range it scans, where it stands, how far each pattern has
// matched, and once found, the patched byte's address and the byte it replaced.
struct CexCodePatchDescriptor {
    ULONG ScanStart;      // guest linear addresses
    ULONG ScanEnd;        // exclusive
    ULONG ScanPosition;   // the next byte to feed the patterns
    USHORT EnableMask;
    UCHAR Replacement;
    UCHAR ReplacedByte;   // the byte the breakpoint stands for (the hook's one-byte slot)
    ULONG PatchAddress;   // 0 until patched
    ULONG Matched[CEX_PATCH_PATTERNS];
};

// What the hooks and virtual time keep: plain values and guest addresses, part of the transport's
// state record.
struct CexQiHooksState {
    // Virtual time.
    ULONG ScaleFactor;            // time-stamp ticks per 100 us, set by the lockstep initialisation
    ULONG SavedFactor;            // the first nonzero factor a caller gave
    ULONGLONG LastVirtualTime;
    ULONG InstructionCountLow;    // the last low word read
    ULONG InstructionCountHigh;
    // The real-IDT hooks: their bound handlers and the handlers they chain to.
    ULONG HooksInstalled;
    ULONG BreakpointHook, GeneralProtectionHook, SystemCallHook, TimeStampInterrupt;
    ULONG PreviousBreakpoint, PreviousGeneralProtection, PreviousSystemCall;
    // The temporary page-fault gate: its bound handler and descriptor, prepared once, installed only
    // around a patch scan or a readable probe; the gate it stood in for while installed.
    ULONG PageFaultHandler;
    ULONG PageFaultGate[2];
    ULONG SavedPageFaultGate[2];
    ULONG PageFaultGateInstalled;
    ULONG ProbeFaulted;           // the temporary gate's mark
    ULONG ReplayStub;             // guest address of {replaced byte, IRET}: the breakpoint's slot
    // The patch engine.
    USHORT MissingPatchMask;
    USHORT PendingPatchMask;
    CexCodePatchDescriptor KernelPatch;
    // What the hooks counted.
    ULONG TimeStampReadsEmulated;  // ring-3 time-stamp reads answered by the general-protection hook
    ULONG GeneralProtectionDismissed;
    ULONG GeneralProtectionPassedOn;
    ULONG SystemCallsHooked;
    ULONG PatchBreakpoints;        // breakpoints taken at the patched site
    ULONG BreakpointsPassedOn;
    ULONG TimeStampInterrupts;     // entries through vector 0x97
    ULONG PatchScans;
    ULONG PatchScanFaults;         // scans stopped by a page not present
};

// ---- Virtual time ------------------------------------------------------------------------------------

// The lockstep initialisation's factor (calibration / 10); slot 10 passes it.
void CexSetVirtualTimeFactor(ULONG factor);
// The virtual time-stamp: factor x elapsed - remaining, strictly increasing; *frequency (when not
// NULL) = factor x 10,000.
ULONGLONG CexGetVirtualTime(ULONG factor, ULONGLONG* frequency);
// Slot 10 of the callback table: the virtual time with the scale factor.
ULONGLONG CexVirtualTimeStamp(ULONGLONG* frequency);
// Instructions left in the current quantum (performance counter 0), 0 once it has overflowed.
ULONG CexRemainingQuantumCount();
// The running retired-instruction count (performance counter 1), its low word.
ULONG CexReadQuantumInstructionCounter();
// The 64-bit retired-instruction count: counter 1 extended by a high word.
ULONGLONG CexGetInstructionCount();

// ---- The real-IDT hooks --------------------------------------------------------------------------------

// Binds the hooks' handlers, the time-stamp interrupt and the temporary page-fault gate's handler
// (once per boot), and prepares (does not install) that gate. STATUS_INSUFFICIENT_RESOURCES when
// the transport's range of bound addresses is full.
NTSTATUS CexQiPrepareHooks();
// Replaces the real gates of vectors 3, 13 and 0x2E by the hooks, keeping each gate's selector and
// attributes and the handler it named (for chaining). Prepares first when not prepared.
// STATUS_INVALID_DEVICE_STATE without an interrupt table to write.
NTSTATUS CexQiInstallHooks();
// The bound handler of vector 0x97 (the gate is written by whoever patches a time-stamp read).
ULONG CexTimeStampInterruptHandler();

// ---- The kernel-code patch scan ---------------------------------------------------------------------------

// Both masks 0x10 and the descriptor's range from the kernel's ProbeForWrite to its
// KeSetSwapContextNotifyRoutine (no range: nothing to scan, the patch stays missing).
void CexQiInitializePatches();
// Whether a scan still has work (the pending mask is nonzero); CexQiArm runs the scan then.
BOOLEAN CexQiPatchesPending();
// One scan from where the last stopped, with the temporary page-fault gate installed.
void CexQiRunPatchScan();
// The status record's patch field: the missing mask, bit 15 set when nothing is pending.
USHORT CexQiPatchStatus();

// ---- Code writes and the readable probe ------------------------------------------------------------------

// The self-map address of the entry that maps `address`: the page-table entry, or for a 4 MB page
// its directory entry; 0 when the directory entry is not present. Flushes all translations first.
ULONG CexPageTableEntryOf(ULONG address);
// Stores into code: the mapping made writable for the store only, then restored and translations
// flushed. 0xC7D00002 and nothing written for an address that is not mapped.
NTSTATUS CexWriteCodeByte(ULONG address, UCHAR value);
NTSTATUS CexWriteCodeDword(ULONG address, ULONG value);
// Whether one byte at selector:address can be read, probed with the temporary page-fault gate.
BOOLEAN CexIsAddressReadable(ULONG address, USHORT selector);

// ---- Guest linear memory, for the routines above -----------------------------------------------------------

// Ring-0 reads and writes of the guest's linear memory, translated by the guest's current tables
// through the CE's physical map (a write honours the writable bits, as with CR0.WP): FALSE, with
// nothing written, for an address not present, not writable or outside RAM.
BOOLEAN CexReadGuestLinear(ULONG linear, PVOID out, ULONG length);
BOOLEAN CexWriteGuestLinear(ULONG linear, const void* in, ULONG length);
// Every translation flushed, global pages too (CR4's global-page bit toggled around a CR3 reload).
void CexFlushAllTranslations();
// The temporary page-fault gate in place of the real one, and back.
void CexInstallProbeGate();
void CexRemoveProbeGate();
