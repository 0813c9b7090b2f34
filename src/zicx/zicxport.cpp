// The ZIC transport's ports: the monitor's path commands turned into adapter port states, which
// receive queue is heard while ports are Active, the CE's request to open a path, and the drain
// of a port that leaves service, watched by the one-second port check.
//
// Port p leads to CE p. With both ports Active the card compares the CEs' streams into queue 1,
// so only queue 1 is serviced; queue 2 is heard again when a port leaves Active, and not before
// queue 1 has fallen quiet when port 1 is the one that left.
#include "platform/nt/dbg.h"
#include "platform/nt/rtl.h"
#include "src/zicx/zicx.h"

#define ZICX_SRC_PORT "src\\zicx\\zicxport"

namespace {

constexpr ULONG kIntMessage1 = 0x10, kIntMessage2 = 0x20;
constexpr LONGLONG kOneSecond = -10'000'000;

// Adapter port states.
constexpr ULONG kAdapterDisabled = 0, kAdapterActive = 1, kAdapterOnline = 2, kAdapterReady = 3;

ULONG MessageBit(ULONG port) { return port == 1 ? kIntMessage1 : kIntMessage2; }
ULONG& PathState(ZicxState& z, ULONG port) { return z.ports[port - 1].pathState; }
bool Active(const ZicxState& z, ULONG port) { return z.ports[port - 1].pathState == PATH_STATE_ACTIVE; }

ULONG TargetOf(ULONG command) {
    switch (command) {
    case PATH_STATE_OFFLINE: return kAdapterDisabled;
    case PATH_STATE_READY: return kAdapterReady;
    case PATH_STATE_ONLINE: return kAdapterOnline;
    default: return kAdapterActive;
    }
}

// The path states a command may be given from.
bool AllowedFrom(ULONG command, ULONG from) {
    switch (command) {
    case PATH_STATE_OFFLINE: return true;
    case PATH_STATE_READY: return from == PATH_STATE_OFFLINE || from == PATH_STATE_ONLINE || from == PATH_STATE_ACTIVE;
    case PATH_STATE_ONLINE: return from == PATH_STATE_READY || from == PATH_STATE_ACTIVE;
    default: return from == PATH_STATE_OFFLINE || from == PATH_STATE_ONLINE;
    }
}

// Events of the ports go out from a DPC: path control runs at the card's IRQL.
void PostPortEvent(ZicxState& z, ULONG code, ULONG port) {
    const ULONG index = (code - kZicxEventDraining) * 2 + (port - 1);
    KeInsertQueueDpc(&z.portEventDpcs[index], reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(code)),
                     reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(port)));
}

void PortEventDpc(PKDPC, PVOID context, PVOID code, PVOID port) {
    ZicxState& z = *static_cast<ZicxState*>(context);
    const auto word = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(port));
    const auto status = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(code));
    if (word == kZicxQuietHaltWord) {
        ZicxPostEvent(z, status, 0, 0, 0, 0);
    } else {
        ZicxPostEvent(z, status, 1, word, 0, 0);
    }
}

// Queue 2's message interrupt, when nothing of queue 2 is under way (its scan's end enables it
// otherwise).
void EnableQueue2(ZicxState& z, ULONG trace) {
    const ZicxQueue& q2 = z.queues[1];
    if (q2.scanState == 1 && q2.listsOnAdapter == 0) ZicApiEnableInterruptsNoLock(&z.adapter, kIntMessage2);
    ZicxTrace(z, trace, 2, 0, 0);
}

bool Queue1Busy(ZicxState& z) {
    const ZicxQueue& q1 = z.queues[0];
    return (ZicApiReadInterruptStatusRegister(&z.adapter) & kIntMessage1) != 0 || q1.listsOnAdapter != 0 || q1.scanState != 1;
}

void StartDrain(ZicxState& z, ULONG port) {
    ZicxPortDrain& d = z.drain[port - 1];
    z.drainUnderWay[port - 1] = true;
    d.waiting = true;
    d.stuckChecks = 0;
    InterlockedExchange(&z.drainSendSnapshot, z.send.lastQueued);
    ZicxTrace(z, 37, port, static_cast<ULONG>(z.drainSendSnapshot), 0);
    ZicxBreak(z, 0x400, "drain");
    KeInsertQueueDpc(&z.portTimerDpc, nullptr, nullptr);
}

void SideEffects(ZicxState& z, ULONG port, ULONG reached, ULONG command, ULONG old) {
    const ULONG bit = port == 1 ? 1u : 2u;
    if (reached == kAdapterActive) {
        z.activePorts |= bit;
    } else {
        z.activePorts &= ~bit;
    }
    if (command != PATH_STATE_ACTIVE && old == PATH_STATE_ACTIVE && z.activePorts == 0) {
        // The last Active port left: the credits lent to the CEs are taken back.
        z.reclaiming = true;
        z.reclaimCheckRequested = true;
        ZicxTrace(z, 39, port, 0, 0);
    }
    if (command == PATH_STATE_ACTIVE && z.reclaimCheckRequested && !z.drainUnderWay[0] && !z.drainUnderWay[1]) {
        // The last Active port went only to Online and is back: no port left service, nothing was
        // taken back, and the CEs still hold their credits. Left standing, the reclaim would
        // never be checked (only a drain's end checks it) and the credit fetch for the CEs would
        // stop the IOP.
        z.reclaiming = false;
        z.reclaimCheckRequested = false;
    }
    if ((reached == kAdapterDisabled || reached == kAdapterReady) &&
        (old == PATH_STATE_ONLINE || old == PATH_STATE_ACTIVE)) {
        StartDrain(z, port);
    }
    const ULONG other = port == 1 ? 2 : 1;
    if (command == PATH_STATE_ACTIVE) {
        if (Active(z, 1) && Active(z, 2)) {
            ZicApiDisableInterruptsNoLock(&z.adapter, kIntMessage2);
            ZicxTrace(z, 87, 2, 0, 0);
        }
    } else if (command == PATH_STATE_READY || command == PATH_STATE_ONLINE) {
        if (old == PATH_STATE_ACTIVE && Active(z, other)) EnableQueue2(z, 138);
    } else if (port == 1) {
        if (old == PATH_STATE_ACTIVE) {
            if (Queue1Busy(z)) {
                z.deferredQueue2Enable = true;
                ZicxTrace(z, 163, 1, 0, 0);
            }
            if (Active(z, 2) && !z.deferredQueue2Enable) {
                if (z.portErrorQueue == 0) {
                    EnableQueue2(z, 137);
                } else {
                    ZicxTrace(z, 163, 2, 0, 0);
                }
            }
        }
    } else if (z.portErrorQueue != 0 || z.deferredQueue2Enable || old != PATH_STATE_ACTIVE) {
        ZicxTrace(z, 163, 2, 0, 0);
    } else {
        EnableQueue2(z, 137);
    }
}

// One port's part of the check: answers whether the port still drains.
bool CheckPort(ZicxState& z, ULONG port) {
    if (!z.drainUnderWay[port - 1]) return false;
    ZicxPortDrain& d = z.drain[port - 1];
    const ZicxQueue& queue = z.queues[port - 1];
    const ULONG status = ZicApiReadInterruptStatusRegister(&z.adapter);
    const ULONG mask = ZicApiGetInterruptMask(&z.adapter);
    ZicxTrace(z, 131, port, status, mask);
    if (d.waiting && queue.scanState == 1 && (status & MessageBit(port)) == 0) {
        d.waiting = false;
        d.target = static_cast<ULONG>(queue.sequence);
        ZicxTrace(z, 42, port, d.target, 0);
    }
    if (!d.waiting && ZicxSequenceReached(static_cast<ULONG>(queue.lastCompleted), d.target) &&
        ZicxSequenceReached(static_cast<ULONG>(z.send.lastCompleted), static_cast<ULONG>(z.drainSendSnapshot))) {
        z.drainUnderWay[port - 1] = false;
        ++z.drainsEnded;
        ZicxTrace(z, 38, port, d.target, 0);
        // The marks of sources whose ports no longer drain go.
        ZicxClearFailedSources(z);
        return false;
    }
    if ((mask & MessageBit(port)) == 0 && ++d.stuckChecks > kZicxMostStuckChecks) {
        ZicxInternalError(z, STATUS_ZICX_INTERNAL_ERROR, ZICX_SRC_PORT, __LINE__);
    }
    LARGE_INTEGER due;
    due.QuadPart = kOneSecond;
    KeSetTimer(&z.portTimer, due, &z.portTimerDpc);
    return true;
}

struct PathOpenArgs {
    ZicxState* z;
    ULONG port;
    ULONG state;
    bool reached;
};

BOOLEAN SetPortSynch(PVOID context) {
    auto* a = static_cast<PathOpenArgs*>(context);
    ULONG reached = 0xFF;
    const NTSTATUS s = ZicApiSetPortState(&a->z->adapter, a->port, a->state, &reached);
    a->reached = s == STATUS_SUCCESS && reached == a->state;
    if (s == STATUS_SUCCESS) PathState(*a->z, a->port) = ZicxPathStateOf(reached);
    if (a->reached && a->state == kAdapterOnline) {
        ZicxTrace(*a->z, 48, a->port, 0, 0);
        ++a->z->pathOpens;
        VlxIopx_ReportPathOpen(a->z->deviceObject, a->port);
    }
    return TRUE;
}

}  // namespace

ULONG ZicxPathStateOf(ULONG adapterState) {
    switch (adapterState & 3) {
    case kAdapterDisabled: return PATH_STATE_OFFLINE;
    case kAdapterReady: return PATH_STATE_READY;
    case kAdapterOnline: return PATH_STATE_ONLINE;
    default: return PATH_STATE_ACTIVE;
    }
}

void ZicxInitializePorts(ZicxState& z) {
    KeInitializeDpc(&z.portTimerDpc, ZicxPortCheckDpc, &z);
    for (KDPC& dpc : z.portEventDpcs) KeInitializeDpc(&dpc, PortEventDpc, &z);
}

NTSTATUS ZicxPathControl(PVOID context, ULONG node, ULONG command) {
    ZicxState& z = ZicxFromContext(context);
    ZicxTrace(z, 127, node, ZicApiReadInterruptStatusRegister(&z.adapter), ZicApiGetInterruptMask(&z.adapter));
    if ((node != 1 && node != 2) || command < PATH_STATE_OFFLINE || command > PATH_STATE_ACTIVE) {
        ZicxInternalError(z, STATUS_ZICX_INTERNAL_ERROR, ZICX_SRC_PORT, __LINE__);
    }
    const ULONG port = node;
    if (z.halted && ((command == PATH_STATE_READY && PathState(z, port) == PATH_STATE_OFFLINE) ||
                     command == PATH_STATE_ONLINE || command == PATH_STATE_ACTIVE)) {
        return STATUS_ZICX_PATH_HALTED;
    }
    ULONG adapterState = 0;
    NTSTATUS s = ZicApiGetPortState(&z.adapter, port, &adapterState);
    if (s != STATUS_SUCCESS) ZicxInternalError(z, s, ZICX_SRC_PORT, __LINE__);
    const ULONG old = ZicxPathStateOf(adapterState);
    if (!AllowedFrom(command, old)) return STATUS_ZICX_PATH_NOT_ALLOWED;
    if (old == PATH_STATE_OFFLINE) {
        const bool draining = z.drainUnderWay[port - 1];
        if (command == PATH_STATE_READY && (draining || z.reclaiming)) return STATUS_ZICX_PATH_BUSY;
        if (command == PATH_STATE_ACTIVE && (draining || z.reclaiming)) {
            PostPortEvent(z, draining ? kZicxEventDraining : kZicxEventReclaiming, port);
            ZicxTrace(z, 81, port, draining ? 1 : 2, 0);
            return STATUS_ZICX_PATH_BUSY;
        }
    }
    const ULONG target = TargetOf(command);
    ULONG reached = 0xFF;
    if (command == PATH_STATE_READY) s = ZicApiSetPortState(&z.adapter, port, kAdapterDisabled, &reached);
    if (s == STATUS_SUCCESS) s = ZicApiSetPortState(&z.adapter, port, target, &reached);
    if (s != STATUS_SUCCESS) {
        if (s == STATUS_ZICAPI_REFUSED) return STATUS_ZICX_PATH_BUSY;
        if (s == STATUS_ZICAPI_WRONG_STATE || s == STATUS_ZICAPI_INVALID_ARGUMENT) {
            ZicxInternalError(z, s, ZICX_SRC_PORT, __LINE__);
        }
        ZicxAdapterFailure(z, s, ZICX_SRC_PORT, __LINE__);
        return STATUS_ZICX_PATH_NOT_ALLOWED;
    }
    const ULONG now = ZicxPathStateOf(reached);
    PathState(z, port) = now;
    ZicxTrace(z, 35, port, reached, now);
    if (reached != target || now != command) {
        ZicxTrace(z, 82, port, target, reached);
        PostPortEvent(z, kZicxEventPortState, port);
        ZicxBreak(z, 0x800, "path state");
        return STATUS_ZICX_PATH_NOT_ALLOWED;
    }
    SideEffects(z, port, reached, command, old);
    return STATUS_SUCCESS;
}

void ZicxPathOpen(ZicxState& z, ULONG port) {
    if (port != 1 && port != 2) return;
    if (PathState(z, port) != PATH_STATE_READY || z.halted) return;
    PathOpenArgs a{&z, port, kAdapterOnline, false};
    KeSynchronizeExecution(z.interrupt, SetPortSynch, &a);
    if (a.reached) return;
    // Refused by the card: back to Ready, through disabled.
    a.state = kAdapterDisabled;
    KeSynchronizeExecution(z.interrupt, SetPortSynch, &a);
    a.state = kAdapterReady;
    KeSynchronizeExecution(z.interrupt, SetPortSynch, &a);
}

void ZicxPortCheckDpc(PKDPC, PVOID context, PVOID, PVOID) {
    ZicxState& z = *static_cast<ZicxState*>(context);
    if (z.halted) return;
    ++z.portChecks;
    if (CheckPort(z, 1) || CheckPort(z, 2)) return;
    if (z.reclaimCheckRequested) {
        z.reclaimCheckRequested = false;
        KeInsertQueueDpc(&z.creditTimerDpc, nullptr, nullptr);
    }
}
