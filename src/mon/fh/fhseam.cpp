// What stands in for the fault handler's parts that are built later: the analysis and agreement,
// the collection of a port's records, the datagram exchange and the recheck of links.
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

constexpr ULONG kMostCollectedRecords = 64;  // per block: a transport never holds more at once
constexpr ULONG kSyserrBufferBytes = 1024;

// A collected record as a log-only descriptor: its bytes are the descriptor's data.
void LogCollected(const UCHAR* data, ULONG length, ULONG receivePath) {
    UCHAR ed[kFhEdHeadBytes + kSyserrBufferBytes]{};
    length = std::min(length, kSyserrBufferBytes);
    wire::StoreU32(ed, kFhEdHeadBytes + length);
    wire::StoreU16(ed + 6, static_cast<USHORT>(receivePath));
    wire::StoreU16(ed + 12, static_cast<USHORT>(receivePath));
    wire::StoreU32(ed + 16, length);
    ed[21] = FH_ED_LOG_ONLY;
    std::memcpy(ed + kFhEdHeadBytes, data, length);
    FhLogEd(ed, true);
}

}  // namespace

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
    for (ULONG i = 0; i < kMostCollectedRecords && NT_SUCCESS((*query)(ecb.portWord, record, &node)); ++i) {
        ++Fh().seams.drainedRecords;
        // Each stored fault is kept as a log-only descriptor, as a ZIC port's records are.
        LogCollected(record, sizeof record, Fh().iop.ownReceivePath);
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
void Fh_CollectRecordsSeam(const FhEcb& ecb) {
    FhState& fh = Fh();
    FhSeamState& s = fh.seams;
    UCHAR buffer[kSyserrBufferBytes];
    for (ULONG i = 0; i < kMostCollectedRecords; ++i) {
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
        LogCollected(buffer, std::min<ULONG>(length, sizeof buffer), fh.iop.ownReceivePath);
    }
}

// Until the datagram exchange exists the agreement is taken as reached at once: the context's
// datagram DPC brings the DPC-DU-list block that completes the event.
void Fh_DatagramSendSeam(FhEventContext& ctx) {
    ++Fh().seams.datagramSends;
    KeInsertQueueDpc(&ctx.datagramDpc, nullptr, nullptr);
}

void Fh_CalloutConflictSeam() {}

// No control message to the peer exists yet, so no request is sent and no report waits for an
// answer that cannot come; a test may say the request went out.
bool Fh_SyncRequestSeam() {
    FhSeamState& s = Fh().seams;
    if (!s.syncRequestsSent) return false;
    ++s.syncRequests;
    return true;
}

void Fh_RecheckSeam(FhEventContext&) {}

bool Fh_DuRecheckSeam(ULONG duEntry) {
    const ULONG marked = Fh().seams.recheckDuEntry;
    return marked != 0 && duEntry == marked;
}

void Fh_DpcDuListSeam(FhEventContext&) {}

void Fh_StateMachineDpcSeam(KDPC*, PVOID, PVOID, PVOID) {
    FhState& fh = Fh();
    KeAcquireSpinLockAtDpcLevel(&fh.lock);
    FhSubmitDpcDuList();
    KeReleaseSpinLockFromDpcLevel(&fh.lock);
}

NTSTATUS Fh_DatagramReceiveSeam(PVOID, ULONG, const void*, ULONG) {
    ++Fh().seams.datagramsDropped;
    return STATUS_SUCCESS;
}
