// The adapter's interrupt service routine: it reads and acknowledges the card's status, counts,
// and hands each cause to its routine. The card's line is level-sensitive: every cause taken here
// is acknowledged or disabled before the routine returns, or the routine runs again.
#include "platform/hal/hal.h"
#include "platform/nt/dbg.h"
#include "platform/nt/io.h"
#include "include/status.h"
#include "src/cex/cex_state.h"

namespace {

constexpr const char* kFile = "cexstart.c";
constexpr ULONG kSendDmaDone = 0x1;
constexpr ULONG kRcv1DmaDone = 0x2;
constexpr ULONG kRcv2DmaDone = 0x4;
constexpr ULONG kSendComplete = 0x8;
constexpr ULONG kRcv1MsgAvail = 0x10;
constexpr ULONG kRcv2MsgAvail = 0x20;
constexpr ULONG kDivergence = 0x80000;
constexpr ULONG kLocalSyserr = 0x100000;
constexpr ULONG kLostCommunication = 0x800000;
constexpr ULONG kCardPciLevel = 5;

// A divergence stops this CE where it stands for the debugger: the break text once, then a wait
// that lets virtual time and the other machines go on.
[[noreturn]] void HoldForDebugger() {
    DbgPrint("\n\nVLXCEX: Divergence detected in CexZicIsr...\n\n");
    DbgBreakPoint();
    for (;;) KeStallExecutionProcessor(1000);
}

}  // namespace

NTSTATUS CexConnectInterrupt() {
    KIRQL irql = 0;
    KAFFINITY affinity = 0;
    const ULONG vector = HalGetInterruptVector(PCIBus, 0, kCardPciLevel, kCardPciLevel, &irql, &affinity);
    PKINTERRUPT& object = CexDriver().interrupt();
    const NTSTATUS st = IoConnectInterrupt(&object, &CexZicIsr, nullptr, nullptr, vector, irql, irql, LevelSensitive,
                                           FALSE, affinity, FALSE);
    if (st != STATUS_SUCCESS) {
        object = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

BOOLEAN CexZicIsr(PKINTERRUPT, PVOID) {
    CexState& s = CexS();
    ZIC_ADAPTER* a = &CexAdapter();
    CexBreakpoint(17, "CexZicIsr");
    if (s.Mode == CEX_MODE_DUAL_LOCKSTEP && KeGetCurrentProcessorNumber() != 1) {
        CexInternalErrorAtDeviceIrql(__LINE__, kFile, static_cast<ULONG>(STATUS_VLX_WRONG_IRQL), 0, 0);
    }
    CexCount(CEXP_isrZicInterrupts);
    BOOLEAN waited = FALSE;
    const ULONG takes = ZicApiWaitTakes(a);
    const ULONG status = ZicApiReadInterruptStatus(a, &waited);
    // Takes of a wait's bits other than this entry's own read.
    const ULONG takenElsewhere = ZicApiWaitTakes(a) - takes - (waited ? 1u : 0u);
    const ULONG mask = ZicApiGetInterruptMask(a);
    ULONG active = status & mask;
    // Fault insertion: the interrupt taken as a null one.
    if (CexFistFires(CEX_FIST_NULL_INTERRUPT)) {
        active = 0;
        waited = FALSE;
    }
    if (active == 0) {
        if (waited) {
            CexCount(CEXP_isrZicApiInterrupts);
            return TRUE;
        }
        // Until the quantum set-up enables the transport's own causes, start-up polls the card and
        // the library's waits take what they raised: an entry that finds nothing is theirs.
        if (s.DeviceAdded != 0 && s.QiSetupDone == 0) {
            CexCount(CEXP_isrNullEntries);
            return TRUE;
        }
        // A library wait halting on the other processor took its cause while this entry read the
        // card: the entry was the wait's.
        if (takenElsewhere != 0) {
            CexCount(CEXP_isrNullEntries);
            return TRUE;
        }
        if (s.Mode != CEX_MODE_ORDINARY && s.ConsecutiveNullIsrs++ <= s.Params.MaxNullIsrEntries) {
            CexCount(CEXP_isrNullEntries);
            return TRUE;
        }
        CexZicMalfunctionAtDeviceIrql(__LINE__, kFile, static_cast<ULONG>(CEX_STATUS_NULL_INTERRUPT), status, mask);
    }
    s.ConsecutiveNullIsrs = 0;

    if (active & kLostCommunication) {
        if (s.Params.BreakpointControl & (1u << 22)) {
            DbgPrint("\n\nVLXCEX: COM_LOST detected in CexZicIsr...\n\n");
            DbgBreakPoint();
        }
        CexHandleLostCommunication();
    }
    if (active & kDivergence) {
        ZicApiAckInterrupts(a, kDivergence);
        CexDivergenceChecksum();
        HoldForDebugger();
    }
    if (active & kLocalSyserr) CexHandleLostCommunication();
    if (s.Mode == CEX_MODE_DUAL_LOCKSTEP && (active & 0x30)) {
        // Processor 1 scans the port from its queue's first entry: the queue is restarted, and the
        // port's interrupt stays off until the scan has given the consumed entries back.
        for (ULONG port = 1; port <= 2; ++port) {
            const ULONG bit = port == 1 ? 0x10u : 0x20u;
            if ((active & bit) == 0) continue;
            CexCount(port == 1 ? CEXP_isrRcv1MsgAvailInterrupts : CEXP_isrRcv2MsgAvailInterrupts);
            ZicApiDisableInterruptsNoLock(a, bit);
            ZicApiAckInterrupts(a, port == 1 ? 0x40u : 0x80u);
            const NTSTATUS st = ZicApiRestartReceiveQueue(a, port);
            if (st != STATUS_SUCCESS) CexInternalErrorAtDeviceIrql(__LINE__, kFile, static_cast<ULONG>(st), port, active);
            CexP1QueueReceiveDpc(port, 0);
        }
    }
    if (s.Mode == CEX_MODE_SINGLE_LOCKSTEP) return TRUE;

    if (active & kRcv1DmaDone) {
        ZicApiAckInterrupts(a, kRcv1DmaDone);
        CexCount(CEXP_isrRcv1DmaDoneInterrupts);
        CexHandleRcvDmaDoneIntr(1);
    }
    if (active & kRcv2DmaDone) {
        ZicApiAckInterrupts(a, kRcv2DmaDone);
        CexCount(CEXP_isrRcv2DmaDoneInterrupts);
        CexHandleRcvDmaDoneIntr(2);
    }
    if (s.Mode == CEX_MODE_ORDINARY && s.ResyncTransferRunning) {
        // A copy's send: its send done asks for the send complete, unless that has come with it
        // (the card raises both at once), when the copy completes now: waiting for an interrupt
        // that is not enabled would leave it in flight for good.
        bool completed = (active & kSendComplete) != 0;
        if (active & kSendDmaDone) {
            ZicApiAckInterrupts(a, kSendDmaDone);
            if ((status & kSendComplete) == 0) {
                ZicApiEnableInterruptsNoLock(a, kSendComplete);
            } else {
                completed = true;
            }
        }
        if (completed) {
            ZicApiDisableInterruptsNoLock(a, kSendComplete);
            ZicApiAckInterrupts(a, kSendComplete);
            CexCopyCompleted();
        }
        return TRUE;
    }
    // Dual-processor lockstep: the adapter takes a DMA again after a send that ended without it.
    if (s.Mode == CEX_MODE_DUAL_LOCKSTEP && (active & kSendComplete)) CexP1SendReadyInterrupt();
    if (active & kSendDmaDone) {
        ZicApiAckInterrupts(a, kSendDmaDone);
        CexCount(CEXP_isrSendDmaDoneInterrupts);
        CexHandleSendDmaDoneIntr(status);
    }
    return TRUE;
}
