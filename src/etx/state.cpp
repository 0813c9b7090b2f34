// The link's state: path state and path control, the circuit (hello, connect, heartbeats,
// silence), the link thread that starts and resets it, parameter agreement with the peer, the
// error-rate check and the fault reports.
#include <cstring>

#include "platform/nt/ps.h"
#include "src/etx/etx.h"
#include "src/etx/frames.h"

namespace {

// With kDrainPolls, this bounds the wait for frames still held by the adapter: 20 polls of 250 ms
// make 5 seconds.
constexpr LONGLONG kDrainPollMs = 250;
constexpr int kDrainPolls = 20;
constexpr int kResetAttempts = 20;

// What a routine synchronised with IOPX works on.
struct SyncArgument {
    EtxAdapter* adapter;
    const EtxControlHeader* control;
    const UCHAR* source;
};

// Adds the flag and leaves the others as they are; EtxTimer passes over an adapter until it is
// set.
BOOLEAN SetEnabled(PVOID argument) {
    static_cast<EtxAdapter*>(argument)->circuitFlags |= ETX_CIRCUIT_ENABLED;
    return TRUE;
}

// Runs as the last step of a link thread pass; until then EtxPathControl answers a change of state
// with STATUS_VLX_IOPX_PATH_BUSY.
BOOLEAN ClearResetPending(PVOID argument) {
    static_cast<EtxAdapter*>(argument)->resetPending = 0;
    return TRUE;
}

// Silence on a circuit that is not Open: restart it, if it still runs.
BOOLEAN RestartOnSilence(PVOID argument) {
    auto* a = static_cast<EtxAdapter*>(argument);
    // The flag is tested inside the synchronised routine, because the circuit may have been closed
    // since the timer looked. FALSE tells EtxTimer to restart the silence countdown instead of
    // waking the link thread.
    if ((a->circuitFlags & ETX_CIRCUIT_ENABLED) == 0) return FALSE;
    a->resetPending = 1;
    a->circuitFlags = 0;
    return TRUE;
}

BOOLEAN Connect(PVOID argument) {
    auto* arg = static_cast<SyncArgument*>(argument);
    EtxAdapter* a = arg->adapter;
    // A circuit closed while the control frame was being handled must not become connected; on
    // FALSE the caller sends no reply and agrees no parameters.
    if ((a->circuitFlags & ETX_CIRCUIT_ENABLED) == 0) return FALSE;
    a->peerCircuitId = arg->control->senderCircuitId;
    // The address comes from the control header, and later heartbeats are accepted only if their
    // frame source equals it.
    std::memcpy(a->peerAddress, arg->control->stationAddress, 6);
    a->silenceSecondsLeft = a->circuitTimeout;
    a->circuitFlags |= ETX_CIRCUIT_CONNECTED;
    return TRUE;
}

NDIS_STATUS SetFilter(EtxAdapter* a, ULONG filter) {
    return Eth_Set(kEtxIdentity, a->binding, OID_GEN_CURRENT_PACKET_FILTER, &filter, 4);
}

void Pause(LONGLONG ms) {
    LARGE_INTEGER pause;
    // A negative value means a relative time in units of 100 ns, so 250 ms becomes -2,500,000. The
    // wait blocks, so this may be called from thread context only, not from a DPC.
    pause.QuadPart = -ms * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
}

// Resets the adapter, trying again while it answers a status that may pass.
void ResetAdapter(EtxAdapter* a) {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    for (int attempt = 1; attempt <= kResetAttempts; ++attempt) {
        // The event is cleared before the request, since the completion may arrive before the wait
        // begins; clearing it later could lose that signal.
        KeClearEvent(&a->binding.completion);
        NdisReset(&status, a->binding.handle);
        if (status == NDIS_STATUS_PENDING) status = Eth_WaitCompletion(kEtxIdentity, a->binding);
        // These statuses end the attempts, but not all of them count as success: soft errors, hard
        // errors and a reset in progress still lead to the event and the fault report below.
        if (status == NDIS_STATUS_SUCCESS || status == NDIS_STATUS_NOT_RESETTABLE || status == NDIS_STATUS_SOFT_ERRORS ||
            status == NDIS_STATUS_HARD_ERRORS || status == NDIS_STATUS_RESET_IN_PROGRESS) {
            break;
        }
        if (attempt < kResetAttempts) Pause(kDrainPollMs);
    }
    if (status != NDIS_STATUS_SUCCESS && status != NDIS_STATUS_NOT_RESETTABLE) {
        EtxPostEvent(static_cast<ULONG>(STATUS_VLX_ETX_RESET_FAILED), 4, &status);
        EtxReportFault(a, ETX_NIC_INIT_ERROR);
    }
}

void StartLink(EtxAdapter* a) {
    // Reception is opened before the hello goes out, so that the peer's answer can be received. If
    // the filter cannot be set, ENABLED stays clear and the timer sends nothing on this circuit.
    if (SetFilter(a, NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST) != NDIS_STATUS_SUCCESS) {
        EtxReportFault(a, ETX_NIC_INIT_ERROR);
        return;
    }
    EtxSynchronized(a, SetEnabled, a);
    KIRQL irql;
    KeAcquireSpinLock(&a->lock, &irql);
    if (EtxSendControl(a, ETX_SUBTYPE_HELLO) == STATUS_SUCCESS) {
        a->secondsToControl = a->heartbeatInterval;
    } else {
        // A hello that could not be sent is tried again at the next timer run instead of after a
        // full heartbeat interval.
        a->secondsToControl = 1;
    }
    KeReleaseSpinLock(&a->lock, irql);
}

// Brings the circuit down in a fixed order: wait for the adapter to give back the window's frames,
// stop reception, flush, then forget the peer. It sleeps, so it belongs on the link thread.
void ResetLink(EtxAdapter* a) {
    for (int poll = 0; poll < kDrainPolls && EtxWindowHeldByAdapter(a); ++poll) Pause(kDrainPollMs);
    if (EtxWindowHeldByAdapter(a)) {
        // Resetting the adapter is the second means of getting the frames back. If some are still
        // held afterwards the system is stopped, because the flush below must not run on frames
        // the adapter may still be using.
        ResetAdapter(a);
        if (EtxWindowHeldByAdapter(a)) {
            VlxFh_BugCheck(kEtxComponentId, __LINE__, ETX_SRC, STATUS_VLX_INTERNAL_ERROR, 0);
        }
    }
    if (SetFilter(a, 0) != NDIS_STATUS_SUCCESS) EtxReportFault(a, ETX_NIC_INIT_ERROR);
    EtxFlushAll(a, STATUS_VLX_IOPX_ROUTE_UNAVAILABLE);
    KIRQL irql;
    KeAcquireSpinLock(&a->lock, &irql);
    std::memset(a->peerAddress, 0, 6);
    a->peerCircuitId = 0xFFFFFFFF;
    // With a new own id, heartbeats and replies that still name the former circuit are counted as
    // mismatches and cannot keep the new one alive or connect it.
    a->ownCircuitId = EtxNextCircuitId(a->ownCircuitId);
    a->secondsToControl = a->heartbeatInterval;
    KeReleaseSpinLock(&a->lock, irql);
}

// Compares the peer's link parameters with those in force; each one that differs is posted with
// the own value and both sides fall back to its default.
void AgreeParameters(EtxAdapter* a, const EtxControlHeader& h) {
    bool differed = false;
    auto check = [&](ULONG peer, ULONG& own, ULONG defaultValue) {
        // The peer's value is never adopted. With 5 here and 3 at the peer, the heartbeat interval
        // is posted as 5 and becomes 3; with 3 here and 5 at the peer, it is posted as 3 and stays
        // 3.
        if (peer == own) return;
        differed = true;
        // Posted before the assignment, because the event carries the value that is about to be
        // replaced.
        EtxPostEvent(static_cast<ULONG>(STATUS_VLX_ETX_PARAMETER_MISMATCH), 4, &own);
        own = defaultValue;
    };
    check(h.heartbeatInterval, a->heartbeatInterval, 3);
    // Must follow the heartbeat check, since the default is built from the interval just settled:
    // after a fallback to 3 it is 4 * 3 = 12.
    check(h.circuitTimeout, a->circuitTimeout, 4 * a->heartbeatInterval);
    check(h.maxTransmitRetries, a->maxTransmitRetries, 40);
    const ULONG timeout = a->transmitTimeout;
    check(h.transmitTimeout, a->transmitTimeout, 250);
    // Kept in step with the timeout as a relative time in 100 ns units: 250 ms gives -2,500,000.
    if (timeout != a->transmitTimeout) a->retransmitDue = -static_cast<LONGLONG>(a->transmitTimeout) * 10000;
    const ULONG window = a->sendWindowSize;
    check(h.sendWindowSize, a->sendWindowSize, 8);
    // These values belong to the default window of 8, so they are set only when the window really
    // changed.
    if (window != a->sendWindowSize) {
        a->highestSequence = 7;
        a->ackThreshold = 5;
    }
    (void)differed;
    // Computed after the checks because it depends on the settled timeout and window. The error
    // check then starts afresh, so that traffic from before the agreement is not measured against
    // the new capacity.
    a->frameCapacityPerCheck = EtxFrameCapacity(a->transmitTimeout, a->errorCheckInterval, a->sendWindowSize);
    EtxResetErrorCheck(a);
}

}  // namespace

// Judges the traffic since the last check and returns true once the collected strikes reach the
// threshold. Strikes are not cleared here but by the timer's forget countdown or
// EtxResetErrorCheck, so later checks can return true again until then.
bool EtxErrorCheck(EtxAdapter* a) {
    a->secondsToCheck = a->errorCheckInterval;
    const ULONG dT = a->stats.pduDataTransmitted - a->checkReference[0];
    const ULONG dR = a->stats.pduDataRetransmit - a->checkReference[1];
    const ULONG dO = a->stats.pduRecvOutOfSequence - a->checkReference[2];
    const ULONG dD = a->stats.pduDataReceived - a->checkReference[3];
    // Share of retransmissions in what was sent, in whole percent: 90 first transmissions and 10
    // retransmissions give 100 * 10 / 100 = 10. An interval without traffic counts as 0 and avoids
    // a division by zero.
    const ULONG retransmitRate = dT + dR == 0 ? 0 : 100 * dR / (dT + dR);
    const ULONG receiveRate = dD + dO == 0 ? 0 : 100 * dO / (dD + dO);
    a->checkReference[0] = a->stats.pduDataTransmitted;
    a->checkReference[1] = a->stats.pduDataRetransmit;
    a->checkReference[2] = a->stats.pduRecvOutOfSequence;
    a->checkReference[3] = a->stats.pduDataReceived;
    const ULONG capacity = a->frameCapacityPerCheck == 0 ? 1 : a->frameCapacityPerCheck;
    // The second condition keeps a nearly idle link from earning strikes: one retransmission
    // beside one transmission is 50 percent, but against a capacity of 1000 frames it is 100 * 1 /
    // 1000 = 0. The else branch limits a check to one strike, even if both directions are bad.
    if (retransmitRate >= a->retransmitErrorRate && 100 * dR / capacity >= a->retransmitErrorRate) {
        EtxPostEvent(static_cast<ULONG>(STATUS_VLX_ETX_RETRANSMISSIONS), 4, &a->stats.pduDataRetransmit);
        ++a->strikes;
    } else if (receiveRate >= a->receiveErrorRate && 100 * dO / capacity >= a->receiveErrorRate) {
        EtxPostEvent(static_cast<ULONG>(STATUS_VLX_ETX_OUT_OF_SEQUENCE), 4, &a->stats.pduRecvOutOfSequence);
        ++a->strikes;
    }
    return a->strikes >= a->maxErrorThreshold;
}

// The fault-id lock is taken from the timer and DPCs and, through the fault-query routine, from
// the fault handler's run at its own raised IRQL: it is taken at the caller's IRQL when that is
// already at or above dispatch level, never lowering it.
KIRQL AcquireFaultLock(EtxAdapter* a) {
    KIRQL old = KeGetCurrentIrql();
    if (old < DISPATCH_LEVEL) KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeAcquireSpinLockAtDpcLevel(&a->faultLock);
    // The caller must hand this value to ReleaseFaultLock, which uses it to decide whether the
    // IRQL was raised here and has to be lowered again.
    return old;
}

void ReleaseFaultLock(EtxAdapter* a, KIRQL old) {
    // The lock is released before the IRQL drops; otherwise the thread could be preempted while
    // holding it.
    KeReleaseSpinLockFromDpcLevel(&a->faultLock);
    if (old < DISPATCH_LEVEL) KeLowerIrql(old);
}

BOOLEAN EtxSynchronized(EtxAdapter* a, PKSYNCHRONIZE_ROUTINE routine, PVOID argument) {
    return VlxIopx_SynchronizeExecution(a, routine, argument);
}

void EtxGetPathState(PVOID adapterContext, PathStatePair* pairs) {
    const auto* a = static_cast<const EtxAdapter*>(adapterContext);
    // The caller's array must have room for kIopxPathPairs entries; those beyond the first are
    // returned as zeros.
    for (int i = 0; i < kIopxPathPairs; ++i) pairs[i] = PathStatePair{0, 0};
    pairs[0] = PathStatePair{a->peerIopId, a->pathState};
}

NTSTATUS EtxPathControl(PVOID adapterContext, ULONG node, ULONG state) {
    auto* a = static_cast<EtxAdapter*>(adapterContext);
    if (node != a->peerIopId) return STATUS_VLX_INVALID_ARGUMENT;
    // Tested before resetPending, so repeating the current state succeeds even while the link
    // thread is still working.
    if (state == a->pathState) return STATUS_SUCCESS;
    switch (state) {
        case PATH_STATE_OFFLINE:
        case PATH_STATE_READY:
            break;
        case PATH_STATE_ONLINE:
            // Online can be reached from Ready or Active, and needs a connected circuit; Active
            // can be reached from Online alone. Offline and Ready are open from the other states.
            if (a->pathState != PATH_STATE_READY && a->pathState != PATH_STATE_ACTIVE) return STATUS_VLX_IOPX_PATH_NOT_ALLOWED;
            if ((a->circuitFlags & ETX_CIRCUIT_CONNECTED) == 0) return STATUS_VLX_IOPX_PATH_DOWN;
            break;
        case PATH_STATE_ACTIVE:
            if (a->pathState != PATH_STATE_ONLINE) return STATUS_VLX_IOPX_PATH_NOT_ALLOWED;
            break;
        default:
            return STATUS_VLX_INVALID_ARGUMENT;
    }
    // Refused before anything is written, because the link thread decides its work from pathState
    // and previousPathState, which must not change under it.
    if (a->resetPending) return STATUS_VLX_IOPX_PATH_BUSY;
    a->previousPathState = a->pathState;
    a->pathState = state;
    if (state == PATH_STATE_OFFLINE || state == PATH_STATE_READY) {
        // Clearing the flags stops the timer's work on this circuit at once, while the slow
        // teardown is left to the link thread.
        a->circuitFlags = 0;
        a->resetPending = 1;
        KeInsertQueueDpc(&a->linkDpc, nullptr, nullptr);
    } else if (state == PATH_STATE_ONLINE) {
        a->circuitFlags |= ETX_CIRCUIT_OPEN;
    }
    return STATUS_SUCCESS;
}

NTSTATUS EtxGetFaultId(PVOID adapterContext, PVOID record, PULONG node) {
    auto* a = static_cast<EtxAdapter*>(adapterContext);
    const KIRQL irql = AcquireFaultLock(a);
    const ULONG id = a->faultId;
    // Reading and clearing under one hold of the lock hands out a stored id once. There is a
    // single slot, so a second fault stored before the read replaces the first.
    a->faultId = 0;
    ReleaseFaultLock(a, irql);
    if (id == 0) return STATUS_VLX_NOTHING_PENDING;
    auto* bytes = static_cast<UCHAR*>(record);
    // Only bytes 4 and 5 of the record are written, low byte first: 0x1234 is stored as 0x34,
    // 0x12.
    bytes[4] = static_cast<UCHAR>(id);
    bytes[5] = static_cast<UCHAR>(id >> 8);
    if (node != nullptr) *node = a->peerIopId;
    return STATUS_SUCCESS;
}

// The id is stored under its lock and reported after the lock is released: the fault handler
// reads it back through EtxGetFaultId at once, which takes the same lock. A fault of an Open
// circuit is reported only while the adapter is in service, and the circuit must have been
// taken out of Open by the fault handler's run before the report returns.
void EtxReportFault(EtxAdapter* a, ULONG faultId) {
    if (a->shutDown) return;  // nothing is reported, so nothing is checked afterwards
    const KIRQL irql = AcquireFaultLock(a);
    a->faultId = faultId;
    ReleaseFaultLock(a, irql);
    VlxIopx_ReportFaultCondition(a);
    const bool needsClosedPath =
        faultId == ETX_HEARTBEAT_TMO || faultId == ETX_XMIT_RETRIES || faultId == ETX_EXCESSIVE_ERRORS;
    if (needsClosedPath && (a->circuitFlags & ETX_CIRCUIT_OPEN) != 0) {
        VlxFh_BugCheck(kEtxComponentId, __LINE__, ETX_SRC, STATUS_VLX_INTERNAL_ERROR, faultId);
    }
}

void EtxTimer(PKDPC, PVOID context, PVOID, PVOID) {
    auto* c = static_cast<EtxDriverContext*>(context);
    for (EtxAdapter* a = c->adapters; a != nullptr; a = a->next) {
        // The timer routine is a DPC and already runs at dispatch level, so the lock is taken
        // without changing the IRQL.
        KeAcquireSpinLockAtDpcLevel(&a->lock);
        if ((a->circuitFlags & ETX_CIRCUIT_ENABLED) == 0) {
            KeReleaseSpinLockFromDpcLevel(&a->lock);
            continue;
        }
        if (a->secondsToControl > 0) --a->secondsToControl;
        if (a->secondsToControl == 0) {
            const ULONG subType = (a->circuitFlags & ETX_CIRCUIT_CONNECTED) ? ETX_SUBTYPE_HEARTBEAT : ETX_SUBTYPE_HELLO;
            // The countdown is reloaded with the full interval only after a successful send; after
            // a failure it is 1, so the next run tries again.
            a->secondsToControl = EtxSendControl(a, subType) == STATUS_SUCCESS ? a->heartbeatInterval : 1;
        }
        bool wakeThread = false;
        if (a->circuitFlags & ETX_CIRCUIT_CONNECTED) {
            if (a->silenceSecondsLeft > 0) --a->silenceSecondsLeft;
            if (a->silenceSecondsLeft == 0) {
                if (a->circuitFlags & ETX_CIRCUIT_OPEN) {
                    // Reloaded before the report, so that a countdown left at zero does not raise
                    // the same fault at the next run. The lock is given up first and is not held
                    // during the report.
                    a->silenceSecondsLeft = a->circuitTimeout;
                    KeReleaseSpinLockFromDpcLevel(&a->lock);
                    EtxReportFault(a, ETX_HEARTBEAT_TMO);
                    continue;
                }
                if (EtxSynchronized(a, RestartOnSilence, a)) {
                    wakeThread = true;
                } else {
                    a->silenceSecondsLeft = a->circuitTimeout;
                }
            }
        }
        if (a->circuitFlags & ETX_CIRCUIT_OPEN) {
            // Handled before the error check. With an interval of 10 and a multiplier of 3, run 30
            // first clears the strikes of runs 10 and 20, and a strike found in run 30 counts
            // towards the next period.
            if (a->secondsToForget > 0) --a->secondsToForget;
            if (a->secondsToForget == 0) {
                a->secondsToForget = a->errorCheckInterval * a->errorCheckMultiplier;
                a->strikes = 0;
            }
            if (a->secondsToCheck > 0) --a->secondsToCheck;
            if (a->secondsToCheck == 0) {
                if (EtxErrorCheck(a)) {
                    KeReleaseSpinLockFromDpcLevel(&a->lock);
                    EtxReportFault(a, ETX_EXCESSIVE_ERRORS);
                    continue;
                }
            }
        }
        KeReleaseSpinLockFromDpcLevel(&a->lock);
        if (wakeThread) KeSetEvent(&a->linkEvent, 0, FALSE);
    }
}

// EtxPathControl gets to the event through this DPC: a DPC can be queued at any IRQL, whereas
// KeSetEvent may be called at dispatch level at most.
void EtxLinkDpc(PKDPC, PVOID context, PVOID, PVOID) { KeSetEvent(&static_cast<EtxAdapter*>(context)->linkEvent, 0, FALSE); }

void EtxLinkThread(PVOID context) {
    auto* a = static_cast<EtxAdapter*>(context);
    for (;;) {
        const NTSTATUS wait = KeWaitForSingleObject(&a->linkEvent, Executive, KernelMode, FALSE, nullptr);
        if (wait != STATUS_SUCCESS) {
            VlxFh_BugCheck(kEtxComponentId, __LINE__, ETX_SRC, STATUS_VLX_INTERNAL_ERROR, static_cast<ULONG>(wait));
        }
        // Looked at only after a wake-up, so stopping the thread takes both the flag and a signal
        // on linkEvent, with the flag set first.
        if (a->linkStop) break;
        const ULONG state = a->pathState;
        const ULONG previous = a->previousPathState;
        if (state == previous) {
            ResetLink(a);
            StartLink(a);
        } else if (state == PATH_STATE_OFFLINE) {
            ResetLink(a);
        } else if (previous == PATH_STATE_OFFLINE) {
            StartLink(a);
        } else {
            ResetLink(a);
            StartLink(a);
        }
        // Done last, so that a new path change is accepted only when the link work for the
        // previous one has finished.
        EtxSynchronized(a, ClearResetPending, a);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Heartbeats refresh the silence countdown and get no answer; hellos and replies make the
// connection. The caller must supply at least kEtxControlHeaderBytes at link.
void EtxReceiveControl(EtxAdapter* a, const UCHAR* link, const UCHAR* source) {
    ++a->stats.pduControlReceived;
    EtxControlHeader h{};
    EtxReadControlHeader(link, kEtxControlHeaderBytes, &h);
    if (h.subType == ETX_SUBTYPE_HEARTBEAT) {
        if ((a->circuitFlags & ETX_CIRCUIT_CONNECTED) == 0) return;
        // Only the peer learnt at connecting keeps the circuit alive.
        if (std::memcmp(source, a->peerAddress, 6) != 0) {
            ++a->stats.invEthPacketReceived;
            return;
        }
        // The heartbeat must name this side's current circuit id; one meant for an earlier circuit
        // is counted and does not extend the countdown.
        if (h.circuitId == a->ownCircuitId) {
            a->silenceSecondsLeft = a->circuitTimeout;
        } else {
            ++a->stats.circuitIdMismatch;
        }
        return;
    }
    if (h.senderIopId != a->peerIopId) {
        EtxReportFault(a, ETX_WRONG_IOP_CONNECTION);
        return;
    }
    if (a->circuitFlags & ETX_CIRCUIT_CONNECTED) {
        if (h.senderCircuitId == a->peerCircuitId) {
            // A repeated hello from the connected circuit is answered again, as the peer may have
            // missed the first reply, but the parameters are not agreed a second time.
            if (h.subType == ETX_SUBTYPE_HELLO) EtxSendControl(a, ETX_SUBTYPE_REPLY);
        } else {
            // A different circuit id does not replace the connection; a new one can be made only
            // after this circuit has been taken down.
            ++a->stats.circuitIdMismatch;
        }
        return;
    }
    // A reply must name the current own circuit id, which rules out late answers to a hello from
    // before a reset. A hello is not held to this.
    if (h.subType == ETX_SUBTYPE_REPLY && h.circuitId != a->ownCircuitId) {
        ++a->stats.circuitIdMismatch;
        return;
    }
    SyncArgument argument{a, &h, source};
    if (!EtxSynchronized(a, Connect, &argument)) return;
    if (h.subType == ETX_SUBTYPE_HELLO) EtxSendControl(a, ETX_SUBTYPE_REPLY);
    AgreeParameters(a, h);
}

void EtxResetErrorCheck(EtxAdapter* a) {
    a->secondsToCheck = a->errorCheckInterval;
    a->secondsToForget = a->errorCheckInterval * a->errorCheckMultiplier;
    a->strikes = 0;
    // Taking the present counters as the reference keeps earlier traffic out of the next check.
    a->checkReference[0] = a->stats.pduDataTransmitted;
    a->checkReference[1] = a->stats.pduDataRetransmit;
    a->checkReference[2] = a->stats.pduRecvOutOfSequence;
    a->checkReference[3] = a->stats.pduDataReceived;
}
