// The link's state: path state and path control, the fault query, the one-second timer and the
// link thread. The circuit, heartbeats and error-rate checks are not built yet: until they are,
// the seams below keep the peer's path Offline.
#include "platform/nt/ps.h"
#include "src/etx/etx.h"

// Seam until the link's state is built: the peer's path stays Offline.
void EtxGetPathState(PVOID adapterContext, PathStatePair* pairs) {
    const auto* a = static_cast<const EtxAdapter*>(adapterContext);
    for (int i = 0; i < kIopxPathPairs; ++i) pairs[i] = PathStatePair{0, 0};
    pairs[0] = PathStatePair{a->peerIopId, PATH_STATE_OFFLINE};
}

// Seam until the link's state is built: a path cannot be moved yet; the SCP asks again on its
// next pass.
NTSTATUS EtxPathControl(PVOID, ULONG, ULONG) { return STATUS_VLX_IOPX_PATH_NOT_ALLOWED; }

// Seam until the link's state is built: there is no stored fault to report.
NTSTATUS EtxGetFaultId(EtxAdapter*, PVOID, ULONG) { return STATUS_VLX_NOTHING_PENDING; }

// Seam until the link's state is built: the one-second timer has nothing to count down yet.
void EtxTimer(PKDPC, PVOID, PVOID, PVOID) {}
void EtxLinkDpc(PKDPC, PVOID, PVOID, PVOID) {}

// The link thread waits for its event; until the link's state is built it only ends when its
// adapter is taken out of service.
void EtxLinkThread(PVOID context) {
    auto* a = static_cast<EtxAdapter*>(context);
    for (;;) {
        KeWaitForSingleObject(&a->linkEvent, Executive, KernelMode, FALSE, nullptr);
        if (a->linkStop) break;
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void EtxResetErrorCheck(EtxAdapter* a) {
    a->secondsToCheck = a->errorCheckInterval;
    a->secondsToForget = a->errorCheckInterval * a->errorCheckMultiplier;
    a->strikes = 0;
    a->checkReference[0] = a->stats.pduDataTransmitted;
    a->checkReference[1] = a->stats.pduDataRetransmit;
    a->checkReference[2] = a->stats.pduRecvOutOfSequence;
    a->checkReference[3] = a->stats.pduDataReceived;
}
