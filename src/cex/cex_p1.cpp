// Processor 1 of a dual-processor lockstep CE: its set-up, its park and release, the DPCs the
// transport gives it, and processor 0's own internal descriptors. Processor 1 runs only what the
// transport queues to it through the HAL; processor 0 and processor 1 share no spin lock, only
// lists through the HAL's services and interlocked words.
#include <cstdint>
#include <cstring>

#include "include/status.h"
#include "platform/hal/vlxhal.h"
#include "src/cex/cex_state.h"

namespace {

constexpr const char* kFile = "cexp1.c";
// The card's interrupts processor 1 serves, which a park disables.
constexpr ULONG kProcessor1Interrupts = 0x3F;
constexpr ULONG kParkPollMs = 10;
constexpr ULONG kParkSpinUs = 100;
// A park of this mode holds processor 1 with its interrupts off.
constexpr ULONG kParkInterruptsOff = 1;

PVOID Value(ULONG v) { return reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(v)); }
ULONG FromValue(PVOID v) { return static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(v)); }

// Processor 1: the port's receive scan (mode 1 a rescan from the saved cursor). The DPC names its
// port by which of the two it is (a context must lie in the transport's state).
void ReceiveDpc(KDPC* dpc, PVOID, PVOID mode, PVOID) {
    const ULONG port = dpc == &CexS().P1.ReceiveDpc[0] ? 1 : 2;
    CexP1ReceiveProcessingDpc(port, FromValue(mode));
}

// Processor 1: the adapter's interrupt mask recorded and its interrupts off, then held until
// processor 0 clears the report.
void ParkDpc(KDPC*, PVOID, PVOID mode, PVOID) {
    CexState& s = CexS();
    ZIC_ADAPTER* a = &CexAdapter();
    KIRQL old = 0;
    if (FromValue(mode) == kParkInterruptsOff) KeRaiseIrql(HIGH_LEVEL, &old);
    s.P1.SavedInterruptMask = ZicApiGetInterruptMask(a);
    ZicApiDisableInterrupts(a, kProcessor1Interrupts);
    InterlockedExchange(&s.P1.Parked, 1);
    // Held as long as processor 0 wants it (a resynchronisation runs for minutes): no bound.
    while (InterlockedCompareExchange(&s.P1.Parked, 0, 0) != 0) KeStallExecutionProcessor(kParkSpinUs);
    if (FromValue(mode) == kParkInterruptsOff) KeLowerIrql(old);
}

}  // namespace

NTSTATUS CexProcessor1Setup() {
    CexState& s = CexS();
    CexP1Common& p = s.P1;
    if (!s.DualProcessor) return STATUS_SUCCESS;
    if (p.SetupDone != 0) return STATUS_INVALID_DEVICE_STATE;
    // Processor 0's own internal descriptors come with the pools.
    if (s.InternalBlocks[1] == 0 || s.InternalCount[1] == 0) return STATUS_INSUFFICIENT_RESOURCES;
    auto* credit = reinterpret_cast<CexCreditRecord*>(CexTakePoolMemory(CEX_CREDIT_CLASSES * sizeof(CexCreditRecord)));
    if (credit == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    for (ULONG c = 0; c < CEX_CREDIT_CLASSES; ++c) KeInitializeSpinLock(&credit[c].Lock);
    p.CreditCopies = MmCeGuestAddress(credit);
    KeInitializeDpc(&p.ParkDpc, &ParkDpc, nullptr);
    for (ULONG port = 1; port <= 2; ++port) {
        KeInitializeDpc(&p.ReceiveDpc[port - 1], &ReceiveDpc, nullptr);
        KeSetImportanceDpc(&p.ReceiveDpc[port - 1], HighImportance);
    }
    NTSTATUS st = CexP1SendInitialize();
    if (st != STATUS_SUCCESS) return st;
    st = CexP1ReceiveInitialize();
    if (st != STATUS_SUCCESS) return st;
    p.SetupDone = 1;
    return STATUS_SUCCESS;
}

CexCreditRecord* CexP1CreditCopies() { return CexHost<CexCreditRecord>(CexS().P1.CreditCopies); }

void CexP1QueueDpc(PKDPC dpc, PVOID value1, PVOID value2) { (void)HalVlxDpInsertQueueDpc(dpc, value1, value2); }

void CexP1QueueReceive(ULONG port, ULONG mode) {
    if (port != 1 && port != 2) return;
    CexP1QueueDpc(&CexS().P1.ReceiveDpc[port - 1], Value(mode), nullptr);
}

void CexParkP1(ULONG reason) {
    CexState& s = CexS();
    CexP1Common& p = s.P1;
    if (s.Mode != CEX_MODE_DUAL_LOCKSTEP || KeGetCurrentProcessorNumber() != 0) return;
    if (InterlockedCompareExchange(&p.Parked, 0, 0) != 0) return;  // parked already
    ++p.Parks;
    p.ParkReason = reason;
    ZIC_ADAPTER* a = &CexAdapter();
    // A bug check has frozen every other processor: processor 1 runs nothing more and cannot
    // report, so processor 0 records the mask and turns processor 1's interrupts off itself.
    if (reason == CEX_PARK_BUGCHECK) {
        p.SavedInterruptMask = ZicApiGetInterruptMask(a);
        ZicApiDisableInterrupts(a, kProcessor1Interrupts);
        InterlockedExchange(&p.Parked, 1);
        return;
    }
    CexP1QueueDpc(&p.ParkDpc, Value(0), nullptr);
    const ULONG limitMs = s.Params.P1IdleWaitTime;
    for (ULONG waitedMs = 0; InterlockedCompareExchange(&p.Parked, 0, 0) == 0; waitedMs += kParkPollMs) {
        if (waitedMs >= limitMs) {
            CexInternalError(__LINE__, kFile, static_cast<ULONG>(STATUS_VLX_TIMEOUT), reason, waitedMs);
        }
        KeStallExecutionProcessor(kParkPollMs * 1000);
    }
}

void CexReleaseP1() {
    CexState& s = CexS();
    CexP1Common& p = s.P1;
    InterlockedAnd(&s.WorkFlags, ~static_cast<LONG>(CEX_WORK_P1_PARKED));
    if (InterlockedCompareExchange(&p.Parked, 0, 0) == 0) return;
    ZicApiEnableInterrupts(&CexAdapter(), p.SavedInterruptMask & kProcessor1Interrupts);
    ++p.Releases;
    InterlockedExchange(&p.Parked, 0);
}

void CexP1ReleaseAtQuantum() {
    const CexState& s = CexS();
    if (s.Mode != CEX_MODE_DUAL_LOCKSTEP || !CexP1Parked()) return;
    if ((s.WorkFlags & CEX_WORK_P1_PARKED) == 0 || (s.WorkFlags & CEX_WORK_PORT_REMOVAL) != 0) return;
    CexReleaseP1();
}

BOOLEAN CexP1Parked() { return InterlockedCompareExchange(&CexS().P1.Parked, 0, 0) != 0 ? TRUE : FALSE; }

CexPacketDescriptor* CexAllocateP0InternalPd() { return CexTakeInternalPD(true); }

void CexFreeP0InternalPd(CexPacketDescriptor* pd) {
    if (pd != nullptr) CexReleaseInternalPD(pd);
}
