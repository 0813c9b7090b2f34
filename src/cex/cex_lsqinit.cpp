// The lockstep branch of the quantum set-up at the end of start-up: the kernel's idle routine
// replaced by the transport's hook and the card's lockstep features, then the calibration that
// gives the virtual-time factor and the quantum's length, the local APIC's mapping, the counter's
// set-up, the patching of the loaded images and the first quantum.
#include "platform/hal/map_physical.h"
#include "platform/nt/dbg.h"
#include "platform/nt/ce_intrinsics.h"
#include "platform/nt/guest_runtime.h"
#include "src/cex/cex_imgpatch.h"
#include "src/cex/cex_qiarm.h"
#include "src/cex/cex_qihooks.h"
#include "src/cex/cex_state.h"

namespace {

using namespace platform::guest;

constexpr const char* kFile = "cexlsqi.c";
constexpr ULONG kMsrApicBase = 0x1B;
// Keeps bits 12 to 31 of the MSR, so the flag bits below the page-aligned base never reach the
// mapping call.
constexpr ULONG kApicBaseMask = 0xFFFFF000u;
constexpr ULONG kApicMapBytes = 1024;
constexpr ULONG kCalibrationPerFactor = 10;
constexpr ULONG kCalibrationPerQuantumUnit = 1300;
constexpr ULONG kMaximumInterval = 10000;
constexpr ULONG kFeaturesOff = 0xA0000000u;

}  // namespace

NTSTATUS CexLockstepQiInstallIdleHook() {
    CexState& s = CexS();
    CexLockstepQiState& q = s.LockstepQi;
    // Once IdleHook is set, a later call skips this block, so IdleKept cannot be overwritten with
    // the hook's own address.
    if (CeGuestRuns() && q.IdleHook == 0) {
        q.IdleHook = BindProcessorRoutine("VlxCex", cpu::BoundKind::kCall, &CexQiIdleHook);
        if (q.IdleHook == 0) return STATUS_INSUFFICIENT_RESOURCES;
        ULONG kept = 0;
        if (!CeReadLinear(kPcrLinear + kPcrIdleRoutine, &kept, sizeof kept)) return ::STATUS_INVALID_DEVICE_STATE;
        // Kept before the write below replaces the pointer in the processor region.
        q.IdleKept = kept;
        if (!CeWriteLinear(kPcrLinear + kPcrIdleRoutine, &q.IdleHook, sizeof q.IdleHook)) return ::STATUS_INVALID_DEVICE_STATE;
    }
    ZIC_ADAPTER* a = &CexAdapter();
    NTSTATUS st = ZicApiDisableFeatures(a, kFeaturesOff);
    if (st == STATUS_SUCCESS) {
        st = ZicApiEnableFeatures(a, s.DualProcessor ? (ZIC_FEATURE_DUAL_LOCKSTEP | ZIC_FEATURE_LOCKSTEP) : ZIC_FEATURE_LOCKSTEP);
    }
    // `st` holds the first failure of the two calls, since enabling is tried only after the
    // disable succeeded. A time-out or adapter failure is reported as a card malfunction, any
    // other failure as an internal error.
    if (st == STATUS_ZICAPI_TIMEOUT || st == STATUS_ZICAPI_ADAPTER_FAILURE) {
        CexZicMalfunctionAtHighIrql(__LINE__, kFile, static_cast<ULONG>(st), ZIC_FEATURE_LOCKSTEP, 0);
    }
    if (st != STATUS_SUCCESS) CexInternalErrorAtHighIrql(__LINE__, kFile, static_cast<ULONG>(st), ZIC_FEATURE_LOCKSTEP, 0);
    return STATUS_SUCCESS;
}

NTSTATUS CexLockstepQiInitialize(UCHAR halSynchFlag) {
    CexState& s = CexS();
    CexLockstepQiState& q = s.LockstepQi;
    const ULONG calibration = ZicApiCalibrateClock(&CexAdapter());
    CexSetVirtualTimeFactor(calibration / kCalibrationPerFactor);
    ULONG interval = s.Params.QiInterval;
    if (interval > kMaximumInterval) interval = kMaximumInterval;
    // The division comes first and truncates: a calibration of 1000000 gives 769, and an interval
    // of 3000 then gives 2307000 instructions. The product is 64 bits wide because a large
    // calibration with interval 10000 can exceed 32 bits. A zero interval, or a calibration below
    // 1300, gives 0 and is raised to the minimum next.
    ULONGLONG quantum = static_cast<ULONGLONG>(calibration / kCalibrationPerQuantumUnit) * interval;
    if (quantum < CEX_QI_MINIMUM_QUANTUM) quantum = CEX_QI_MINIMUM_QUANTUM;
    // Stays within a positive signed 32-bit value, so the narrowing cast below loses nothing.
    if (quantum > 0x7FFFFFFF) quantum = 0x7FFFFFFF;

    const ULONG apicBase = static_cast<ULONG>(CeReadMsr(kMsrApicBase)) & kApicBaseMask;
    const PVOID apic = HalVlxMapPhysicalMemory(apicBase, kApicMapBytes);
    if (apic == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    q.ApicLinear = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(apic));

    const NTSTATUS st = CexQiInitialize(static_cast<ULONG>(quantum), halSynchFlag);
    // A failure leaves here before any image is patched or the quantum armed, and QuantumRunning
    // is not set.
    if (st != STATUS_SUCCESS) return st;
    CexImagePatchInitialize();
    DbgPrint("VLXCEX: lockstep quanta of %u instructions, virtual-time factor %u\n", q.Quantum, calibration / kCalibrationPerFactor);
    CexQiArm();
    s.QuantumRunning = 1;
    return STATUS_SUCCESS;
}
