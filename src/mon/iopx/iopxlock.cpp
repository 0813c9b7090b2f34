// The processor lock. The locking processor raises to IRQL 27 and has the HAL's generic-call
// routine run the spin routine on every other processor at inter-processor-interrupt level; each
// of them checks in and spins until the release generation moves on.
#include "src/mon/iopx/iopxlock.h"

#include "include/status.h"
#include "platform/hal/hal.h"
#include "platform/nt/dbg.h"
#include "platform/nt/ke.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"

namespace {

constexpr ULONG kIopxComponentId = 256;
constexpr const char* kSourceFile = "src\\mon\\iopxlock";

// The generic-call routine's code signature: the word at its start and the word 12 bytes on.
constexpr ULONG kSignatureFirstWord = 0x00011BE8;
constexpr ULONG kSignatureLastWord = 0x75000000;
constexpr ULONG kSignatureLastWordOffset = 12;

// Where the generic-call routine may sit relative to the HAL's exports, in the order tried.
struct Probe {
    platform::HalExport base;
    LONG offsetBytes;
    LONG entryOffsetBytes;  // from the probe to the routine's entry
};
constexpr Probe kProbes[] = {
    {platform::HalExport::HalInitializeProcessor, 996, 4},
    {platform::HalExport::HalRequestIpi, -792, 0},
    {platform::HalExport::HalInitializeProcessor, 1072, 0},
    {platform::HalExport::HalRequestIpi, -828, 0},
};

bool PassesSignatureCheck(const platform::HalImage& hal, ULONG address) {
    ULONG first = 0;
    ULONG last = 0;
    return hal.ReadWord(address, &first) && hal.ReadWord(address + kSignatureLastWordOffset, &last) &&
           first == kSignatureFirstWord && last == kSignatureLastWord;
}

ULONG Relative(const platform::HalImage& hal, platform::HalExport base, LONG offsetBytes) {
    return hal.ExportAddress(base) + static_cast<ULONG>(offsetBytes);
}

void MarkUnavailable(IopxLockState& lock) {
    lock.unavailable = 1;
    DbgPrint("VLXMON: IOPX: Processor lock cannot hold the other processors in Iopx_InitProcessorLock!\n");
}

// Finds the generic-call routine, or sets the unavailable mark and reports what was tried.
void LocateGenericCall(IopxLockState& lock) {
    const platform::HalImage& hal = platform::CurrentHalImage();
    const ULONG configured = Mon().iopx.HalpGenericCall;
    if (configured != 0) {
        // The configured address is the only candidate. One that passes the check but is not
        // the routine's entry would be a jump into the middle of code: refused the same way.
        PHALP_GENERIC_CALL routine = PassesSignatureCheck(hal, configured) ? hal.GenericCallAt(configured) : nullptr;
        if (routine == nullptr) {
            MarkUnavailable(lock);
            Mon_PostEvent(static_cast<ULONG>(STATUS_VLX_MON_LOCK_GENERIC_CALL_NOT_FOUND), 0, 0, 0, 1, configured, 0, 0,
                          0);
            return;
        }
        lock.genericCall = routine;
        lock.genericCallAddress = configured;
        return;
    }
    for (const Probe& probe : kProbes) {
        const ULONG address = Relative(hal, probe.base, probe.offsetBytes);
        if (!PassesSignatureCheck(hal, address)) continue;
        const ULONG entry = address + static_cast<ULONG>(probe.entryOffsetBytes);
        PHALP_GENERIC_CALL routine = hal.GenericCallAt(entry);
        if (routine == nullptr) continue;
        lock.genericCall = routine;
        lock.genericCallAddress = entry;
        return;
    }
    MarkUnavailable(lock);
    Mon_PostEvent(static_cast<ULONG>(STATUS_VLX_MON_LOCK_GENERIC_CALL_NOT_FOUND), 0, 0, 0, 2,
                  Relative(hal, platform::HalExport::HalInitializeProcessor, 1048),
                  Relative(hal, platform::HalExport::HalRequestIpi, -664), 0, 0);
}

// Runs on every other processor at inter-processor-interrupt level. `generationAtLock` is the
// release generation when the lock was taken: a call that arrives after that lock's release
// returns at once instead of spinning until some later lock is released.
void SpinRoutine(ULONG generationAtLock) {
    IopxLockState& lock = IopxLock();
    if (lock.releaseGeneration != generationAtLock) return;
    const ULONG self = KeGetCurrentProcessorNumber();
    if (self >= kIopxLockMaxProcessors) return;  // the lock is never available with that many
    lock.checkIn[self] = generationAtLock;
    while (lock.releaseGeneration == generationAtLock) KeStallExecutionProcessor(1);
    lock.checkIn[self] = 0;
}

bool AllCheckedIn(const IopxLockState& lock, ULONG generation) {
    for (ULONG n = 0; n < lock.processorCount; ++n) {
        if (lock.checkIn[n] != generation) return false;
    }
    return true;
}

// Holds the other processors: asks each to spin, then waits for their check-ins up to the
// time-out. One that comes later spins from its arrival until the release.
void HoldOtherProcessors(IopxLockState& lock, ULONG self) {
    const ULONG generation = lock.releaseGeneration;
    lock.genericCall(SpinRoutine, generation, lock.allProcessors & ~(KAFFINITY{1} << self));
    lock.checkIn[self] = generation;
    LARGE_INTEGER frequency;
    const LONGLONG start = KeQueryPerformanceCounter(&frequency).QuadPart;
    const LONGLONG deadline = start + static_cast<LONGLONG>(lock.checkInTimeoutUs) * (frequency.QuadPart / 1'000'000);
    while (!AllCheckedIn(lock, generation)) {
        if (KeQueryPerformanceCounter(nullptr).QuadPart >= deadline) break;
    }
}

}  // namespace

IopxLockState& IopxLock() { return platform::CurrentImageData<IopxLockState>(); }

NTSTATUS Iopx_InitProcessorLock() {
    IopxLockState& lock = IopxLock();
    lock.initialized = true;
    lock.processorCount = static_cast<ULONG>(KeNumberProcessors);
    lock.allProcessors = 0;
    lock.genericCall = nullptr;
    lock.genericCallAddress = 0;
    lock.unavailable = 0;
    lock.checkInTimeoutUs = kIopxLockCheckInTimeoutUs;
    if (lock.processorCount <= 1) return STATUS_SUCCESS;
    if (lock.processorCount > kIopxLockMaxProcessors) {
        MarkUnavailable(lock);
        Mon_PostEvent(static_cast<ULONG>(STATUS_VLX_MON_LOCK_TOO_MANY_PROCESSORS), 2, lock.processorCount,
                      kIopxLockMaxProcessors, 0, 0, 0, 0, 0);
        return STATUS_SUCCESS;
    }
    lock.allProcessors = (KAFFINITY{1} << lock.processorCount) - 1;
    LocateGenericCall(lock);
    return STATUS_SUCCESS;
}

BOOLEAN Iopx_ProcessorLockUnavailable() { return IopxLock().unavailable != 0 ? TRUE : FALSE; }

void VlxIopx_LockProcessors(UCHAR countOnly) {
    IopxLockState& lock = IopxLock();
    if (lock.nesting != 0) {
        ++lock.nesting;
        return;
    }
    // The nesting count is kept on one processor too, so that an inner release never lowers
    // the IRQL under a held outer level.
    lock.nesting = 1;
    const ULONG self = KeGetCurrentProcessorNumber();
    lock.lockingProcessor = self;
    lock.raised = FALSE;
    const bool others = lock.processorCount > 1;
    if (countOnly && others) return;
    if (KeGetCurrentIrql() < kIopxLockIrql) {
        KeRaiseIrql(kIopxLockIrql, &lock.savedIrql);
        lock.raised = TRUE;
    }
    // Without a routine that was found there is nothing to call: the raised IRQL is all.
    if (!others || lock.unavailable || lock.genericCall == nullptr) return;
    HoldOtherProcessors(lock, self);
}

void VlxIopx_ReleaseProcessors() {
    IopxLockState& lock = IopxLock();
    if (lock.nesting == 0) {
        VlxFh_BugCheckSynch(kIopxComponentId, __LINE__, kSourceFile, STATUS_VLX_INTERNAL_ERROR, 0);
    }
    if (--lock.nesting != 0) return;
    if (lock.lockingProcessor < kIopxLockMaxProcessors) lock.checkIn[lock.lockingProcessor] = 0;
    // The other processors go before this one lowers its IRQL: a DPC that runs at the lower IRQL
    // may want a spin lock that a held processor owns.
    const ULONG next = lock.releaseGeneration + 1;
    lock.releaseGeneration = next == 0 ? 1 : next;
    if (lock.raised) {
        lock.raised = FALSE;
        KeLowerIrql(lock.savedIrql);
    }
}
