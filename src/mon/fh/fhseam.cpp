// What stands in for the fault handler's parts that are built later: the state machine and its
// submission (Fh_StateMachineSeam), the thread's work
// (Fh_ThreadWorkSeam) and the datagram exchange's receive (Fh_DatagramReceiveSeam).
#include <algorithm>
#include <cstring>

#include "include/status.h"
#include "include/wire.h"
#include "include/zicx_service.h"
#include "platform/nt/dbg.h"
#include "src/mon/fh/fh.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/scp/scp.h"

namespace {

constexpr ULONG kMostDrainedRecords = 64;  // per block: a transport never holds more at once
constexpr ULONG kSyserrBufferBytes = 1024;

NTSTATUS Submit(FhEcb* ecb, FhSubmission path) { return Fh_StateMachineSeam(ecb, path); }

BOOLEAN CloseIopLinkSynch(PVOID argument) {
    const ULONG node = *static_cast<const ULONG*>(argument);
    Iopx_SetPathState(Scp_GetLinkId(node), LINK_STATE_READY);
    return TRUE;
}

// An Ethernet link port's fault: the stored id is read through the port's fault-query routine
// and the link to the peer is taken back to Ready, so that the path is no longer open when the
// report returns and the SCP asks for the link again.
void DrainEthernet(const FhEcb& ecb) {
    const auto* query = static_cast<const IopxEthernetFaultQuery*>(ecb.portBlock->serviceTable);
    if (query == nullptr || *query == nullptr) return;
    UCHAR record[8] = {};
    ULONG node = 0;
    bool close = false;
    while (NT_SUCCESS((*query)(ecb.portWord, record, &node))) {
        ++Fh().seams.drainedRecords;
        // Silence, exhausted retransmissions and excessive errors need the path closed.
        const ULONG id = wire::LoadU16(record + 4);
        close = close || id == 48 || id == 50 || id == 55;
    }
    if (!close || node == 0) return;
    // The run collects records already synchronised with IOPX when it runs above dispatch level.
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        CloseIopLinkSynch(&node);
    } else {
        Iopx_RunSynchronized(CloseIopLinkSynch, &node);
    }
}

// Reads the records a fault condition names until the transport has none left, so that the
// adapter's SYSERR condition clears.
void Drain(const FhEcb& ecb) {
    FhState& fh = Fh();
    FhSeamState& s = fh.seams;
    UCHAR buffer[kSyserrBufferBytes];
    for (ULONG i = 0; i < kMostDrainedRecords; ++i) {
        NTSTATUS status = STATUS_VLX_NOTHING_PENDING;
        ULONG length = 0;
        if (ecb.portBlock != nullptr) {
            if (ecb.portBlock->portKind == TRANSPORT_KIND_ETHERNET) {
                DrainEthernet(ecb);
                return;
            }
            if (ecb.portBlock->portKind != TRANSPORT_KIND_ZIC) return;
            const auto* table = static_cast<const ZicxServiceTable*>(ecb.portBlock->serviceTable);
            if (table == nullptr || table->SyserrReadDispatch == nullptr) return;
            status = table->SyserrReadDispatch(ecb.portWord, buffer, sizeof buffer, &length);
        } else {
            if (fh.zicServiceTable == nullptr || fh.zicServiceTable->PolledSyserrReceive == nullptr) return;
            ULONG source = 0;
            ULONG kind = 0;
            status = fh.zicServiceTable->PolledSyserrReceive(fh.zicAdapterContext, buffer, sizeof buffer, &length,
                                                             &source, &kind);
        }
        s.lastDrainStatus = status;
        if (!NT_SUCCESS(status)) return;
        ++s.drainedRecords;
    }
}

}  // namespace

ULONG FhQueueEcb(FhEcb* ecb) {
    FhState& fh = Fh();
    KIRQL old;
    KeAcquireSpinLock(&fh.lock, &old);
    Submit(ecb, FhSubmission::Queued);
    KeReleaseSpinLock(&fh.lock, old);
    return 0;
}

UCHAR FhSubmitEcb(FhEcb* ecb) { return Submit(ecb, FhSubmission::Submitted) ? 1 : 0; }

BOOLEAN FhRunStateMachine(FhEcb* ecb) { return Submit(ecb, FhSubmission::Run); }

BOOLEAN Fh_StateMachineSeam(FhEcb* ecb, FhSubmission path) {
    FhState& fh = Fh();
    FhSeamState& s = fh.seams;
    FhSeamBlock& kept = s.kept[s.submitted % kFhSeamKeptBlocks];
    ++s.submitted;
    kept = FhSeamBlock{};
    kept.ecb = *ecb;
    kept.ecb.record = nullptr;
    kept.path = path;
    kept.irql = KeGetCurrentIrql();
    if (ecb->record != nullptr) {
        std::memcpy(kept.record, ecb->record, std::min<std::size_t>(ecb->recordLength, kFhMaxRecordBytes));
    }
    const ULONG errorId = ecb->record != nullptr ? wire::LoadU16(ecb->record) : 0;
    const ULONG pathBits = ecb->record != nullptr ? wire::LoadU16(ecb->record + 2) : 0;
    DbgPrint("VLXMON: FH: block submitted: error %lu, path bits 0x%02lX, flags 0x%03lX, merge %lu, sync %lu us\n",
             errorId, pathBits, ecb->flags, ecb->mergeFlags, ecb->syncTimeUs);
    if (errorId < kFhErrorIds) {
        ++s.byErrorId[errorId];
        if (path == FhSubmission::Run) ++s.runByErrorId[errorId];
    }
    if (errorId == FHERR_FORCE_LOCAL_IOP_SHUTDOWN) {
        DbgPrint("VLXMON: FH: shutdown record: component %lu, status 0x%08lX, parameter 0x%lX, caller data %lu bytes\n",
                 wire::LoadU32(ecb->record + 4), wire::LoadU32(ecb->record + 8), wire::LoadU32(ecb->record + 12),
                 wire::LoadU32(ecb->record + 48));
    }
    if (ecb->flags & FH_ECB_FAULT_CONDITION) Drain(*ecb);
    // A run that removed nothing, unless a test asks for one that took the local IOP out.
    if (s.removeLocalIop) ecb->flags |= FH_ECB_LOCAL_IOP_REMOVED;
    if (s.leaveWaiting) ecb->flags |= FH_ECB_WAITING;
    return TRUE;
}

void Fh_StateMachineDpcSeam(KDPC*, PVOID, PVOID, PVOID) {}

void Fh_ThreadWorkSeam() { ++Fh().seams.threadWork; }

NTSTATUS Fh_DatagramReceiveSeam(PVOID, ULONG, const void*, ULONG) {
    ++Fh().seams.datagramsDropped;
    return STATUS_SUCCESS;
}
