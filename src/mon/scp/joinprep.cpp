// The monitor clients' preparation for a second IOP, and their later reports of it.
//
// A client's registration and status change only synchronised with the transport: the callbacks
// run there, VlxScp_UpdateClientStatus applies a report there, and the waits scan there, so a
// scan never sees half an update. Events posted from synchronised code go through reserved
// management requests; the others through ordinary ones.
#include "src/mon/scp/joinprep.h"

#include <initializer_list>

#include "include/ids.h"
#include "include/status.h"
#include "platform/nt/dbg.h"
#include "platform/nt/ke.h"
#include "src/mon/fh/fh.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpmgmnt.h"
#include "src/mon/scp/scpremove.h"
#include "src/mon/vlxmon.h"

#define JOINPREP_SRC "src\\mon\\joinmerg"

namespace {

constexpr ULONG kScpComponent = 25;
constexpr ULONG kMonitorComponent = 18;

// Event flags: not to the CEs (0x1), argument 1 in decimal (0x4), dump word 1 (0x400).
constexpr ULONG kFlagsJoining = 0x5;
constexpr ULONG kFlagsActive = 0x4;
constexpr ULONG kFlagsJoiningData = 0x405;
constexpr ULONG kFlagsActiveData = 0x404;

// Client status words.
constexpr ULONG kStatusIdle = 1;
constexpr ULONG kStatusJoinOutstanding = 2;
constexpr ULONG kStatusMergeOutstanding = 3;
constexpr ULONG kStatusDoneOther = 4;

enum class Kind { Join, Merge };

ULONG Own() { return Scp().ownIopId; }

void Post(NTSTATUS code, ULONG flags, ULONG value1, std::initializer_list<ULONG> data = {}) {
    Scp_QueueEventOrStop(Scp_Event(code, flags, value1, 0, data), __LINE__);
}

// From synchronised code: a reserved request; none free skips the event, not the failure.
void PostSynch(NTSTATUS code, ULONG flags, ULONG value1) {
    Scp_QueueEventSynchOrStop(Scp_Event(code, flags, value1), __LINE__, JOINPREP_SRC);
}

bool HasCallback(const MonitorClientEntry& c, Kind kind) {
    if (c.receive == nullptr) return false;
    return kind == Kind::Join ? c.join != nullptr : c.merge != nullptr;
}

bool CeActiveOrMaster() {
    return Mon_StateOfSynch(ELEMENT_ID_CE1) >= CE_STATE_ACTIVE || Mon_StateOfSynch(ELEMENT_ID_CE2) >= CE_STATE_ACTIVE;
}

// A callback's answer applied to its entry: false when the preparation fails. Answers outside the
// callback's own three stop the IOP.
bool ApplyCallbackStatus(MonitorClientEntry& c, Kind kind, NTSTATUS status) {
    const bool join = kind == Kind::Join;
    if (status == (join ? STATUS_VLX_CLIENT_JOIN_PENDING : STATUS_VLX_CLIENT_MERGE_PENDING)) {
        c.clientStatus = join ? kStatusJoinOutstanding : kStatusMergeOutstanding;
    } else if (status == (join ? STATUS_VLX_CLIENT_JOIN_DONE_OTHER : STATUS_VLX_CLIENT_MERGE_DONE_OTHER)) {
        c.clientStatus = kStatusDoneOther;
    } else if (status == (join ? STATUS_VLX_DSL_JOIN_NOT_NEEDED : STATUS_VLX_DSL_MERGE_NOT_NEEDED)) {
        c.clientStatus = kStatusIdle;
    } else if (status == (join ? STATUS_VLX_CLIENT_JOIN_FAILED : STATUS_VLX_CLIENT_MERGE_FAILED)) {
        c.registrationState = MON_CLIENT_JOIN_MERGE;
        c.clientStatus = kStatusIdle;
        return false;
    } else {
        VlxFh_BugCheckSynch(kScpComponent, __LINE__, JOINPREP_SRC, STATUS_VLX_SCP_INTERNAL_ERROR,
                            static_cast<ULONG>(status));
    }
    return true;
}

// The callbacks in client-id order. A client's failure posts its event; the state checks post
// theirs from the synchronised step.
NTSTATUS Prepare(Kind kind, ULONG argument, ULONG joiningIop, JoinPrepFailure* failure) {
    MonState& mon = Mon();
    for (int id = 0; id < kMonClientCount; ++id) {
        enum class Outcome { Skipped, Prepared, ClientFailed, StateChanged } outcome = Outcome::Skipped;
        Scp_RunSynchronized([&]() -> BOOLEAN {
            MonitorClientEntry& c = mon.clients[id];
            if (!HasCallback(c, kind)) return TRUE;
            if (kind == Kind::Join) {
                if (Mon_StateOfSynch(Own()) != IOP_STATE_JOINING) {
                    PostSynch(STATUS_VLX_JOINPREP_STATE_CHANGED, kFlagsJoining, IopNumber(Own()));
                    outcome = Outcome::StateChanged;
                    return TRUE;
                }
                c.registrationState = MON_CLIENT_REGISTERED;
            } else {
                if (Mon_StateOfSynch(joiningIop) != IOP_STATE_JOINING || Scp_IsIopDown(Own())) {
                    PostSynch(STATUS_VLX_JOINPREP_STATE_CHANGED, kFlagsJoining, IopNumber(joiningIop));
                    outcome = Outcome::StateChanged;
                    return TRUE;
                }
                c.registrationState = CeActiveOrMaster() ? MON_CLIENT_REGISTERED_CE_ACTIVE : MON_CLIENT_REGISTERED;
            }
            c.clientStatus = kStatusIdle;
            const UCHAR clientId = static_cast<UCHAR>(id);
            const NTSTATUS status = kind == Kind::Join ? c.join(clientId, argument) : c.merge(clientId, argument);
            outcome = ApplyCallbackStatus(c, kind, status) ? Outcome::Prepared : Outcome::ClientFailed;
            return TRUE;
        });
        if (outcome == Outcome::StateChanged) {
            *failure = JoinPrepFailure{STATUS_VLX_JOINPREP_STATE_CHANGED, kind == Kind::Join ? Own() : joiningIop};
            return failure->status;
        }
        if (outcome == Outcome::ClientFailed) {
            Post(STATUS_VLX_JOINPREP_CLIENT_FAILURE, kind == Kind::Join ? kFlagsJoining : kFlagsActive,
                 static_cast<ULONG>(id));
            *failure = JoinPrepFailure{STATUS_VLX_JOINPREP_CLIENT_FAILURE, static_cast<ULONG>(id)};
            return failure->status;
        }
    }
    return STATUS_SUCCESS;
}

struct Scan {
    bool outstanding = false;
    int pendingClient = -1;  // the first client still outstanding
    int failedClient = -1;   // the first client that failed
};

// One pass over the entries, synchronised. A registration the wait cannot meet stops the IOP.
Scan ScanClients(Kind kind) {
    Scan scan;
    MonState& mon = Mon();
    Scp_RunSynchronized([&]() -> BOOLEAN {
        for (int id = 0; id < kMonClientCount; ++id) {
            const MonitorClientEntry& c = mon.clients[id];
            if (!HasCallback(c, kind)) continue;
            const ULONG r = c.registrationState;
            if (r == MON_CLIENT_JOIN_MERGE) {
                scan.failedClient = id;
                return TRUE;
            }
            const bool normal = r == MON_CLIENT_REGISTERED || (kind == Kind::Merge && r == MON_CLIENT_REGISTERED_CE_ACTIVE);
            if (!normal) {
                VlxFh_BugCheckSynch(kScpComponent, __LINE__, JOINPREP_SRC, STATUS_VLX_CLIENT_PREP_BAD_REGISTRATION,
                                    static_cast<ULONG>(id));
            }
            if (c.clientStatus == (kind == Kind::Join ? kStatusJoinOutstanding : kStatusMergeOutstanding)) {
                scan.outstanding = true;
                scan.pendingClient = id;
                return TRUE;
            }
        }
        return TRUE;
    });
    return scan;
}

void WaitOneSecond() {
    LARGE_INTEGER oneSecond;
    oneSecond.QuadPart = Scp().oneSecond;
    KeDelayExecutionThread(KernelMode, FALSE, &oneSecond);
}

NTSTATUS Wait(Kind kind, ULONG joiningIop, JoinPrepFailure* failure) {
    const ScpState& scp = Scp();
    const bool timed = scp.block[SCPW_IopJoinTimers] != 0;
    const ULONGLONG deadline = Scp_TickNow() + Scp_SecondsToTicks(scp.block[SCPW_IopJoinClientInitInterval]);
    const bool join = kind == Kind::Join;
    int lastPending = -1;
    for (;;) {
        if (timed && Scp_TickNow() > deadline) {
            // The joining IOP stops itself; the active IOP serves the running CEs and must not stop
            // for a slow client: it fails the merge instead and the joining IOP is sent away.
            if (join) {
                VlxFh_BugCheck(kScpComponent, __LINE__, JOINPREP_SRC, STATUS_VLX_JOINPREP_CLIENT_TIMEOUT,
                               static_cast<ULONG>(lastPending));
            }
            Post(STATUS_VLX_JOINPREP_CLIENT_FAILURE, kFlagsActiveData, static_cast<ULONG>(lastPending),
                 {static_cast<ULONG>(STATUS_VLX_JOINPREP_CLIENT_TIMEOUT)});
            *failure = JoinPrepFailure{STATUS_VLX_JOINPREP_CLIENT_FAILURE, static_cast<ULONG>(lastPending)};
            return failure->status;
        }
        const Scan scan = ScanClients(kind);
        if (scan.failedClient >= 0) {
            Post(STATUS_VLX_JOINPREP_CLIENT_FAILURE, join ? kFlagsJoiningData : kFlagsActiveData,
                 static_cast<ULONG>(scan.failedClient), {MON_CLIENT_JOIN_MERGE});
            *failure = JoinPrepFailure{STATUS_VLX_JOINPREP_CLIENT_FAILURE, static_cast<ULONG>(scan.failedClient)};
            return failure->status;
        }
        const ULONG iop = join ? Own() : joiningIop;
        const bool stateChanged = join ? Mon_StateOf(Own()) != IOP_STATE_JOINING
                                       : Mon_StateOf(joiningIop) != IOP_STATE_JOINING || Scp_IsIopDown(Own());
        if (stateChanged) {
            Post(STATUS_VLX_JOINPREP_STATE_CHANGED, join ? kFlagsJoining : kFlagsActive, IopNumber(iop));
            *failure = JoinPrepFailure{STATUS_VLX_JOINPREP_STATE_CHANGED, iop};
            return failure->status;
        }
        if (!scan.outstanding) return STATUS_SUCCESS;
        lastPending = scan.pendingClient;
        WaitOneSecond();
    }
}

// The synchronised part of VlxScp_UpdateClientStatus.
struct Update {
    UCHAR clientId;
    NTSTATUS status;
};

BOOLEAN ApplyUpdate(PVOID argument) {
    const auto* u = static_cast<const Update*>(argument);
    MonitorClientEntry& c = Mon().clients[u->clientId];
    if (u->status == STATUS_VLX_CLIENT_PREP_DONE) {
        c.clientStatus = kStatusIdle;
    } else if (u->status == STATUS_VLX_CLIENT_PREP_DONE_OTHER) {
        c.clientStatus = kStatusDoneOther;
    } else if (u->status == STATUS_VLX_CLIENT_PREP_FAILED) {
        // A failure counts only while the client has a preparation outstanding.
        if (c.clientStatus == kStatusJoinOutstanding || c.clientStatus == kStatusMergeOutstanding) {
            c.registrationState = MON_CLIENT_JOIN_MERGE;
            c.clientStatus = kStatusIdle;
        }
    } else {
        VlxFh_BugCheckSynch(kScpComponent, __LINE__, JOINPREP_SRC, STATUS_VLX_CLIENT_PREP_BAD_STATUS,
                            static_cast<ULONG>(u->status) | static_cast<ULONG>(u->clientId) << 16);
    }
    return TRUE;
}

}  // namespace

NTSTATUS JoinMerg_PrepareClientsForJoin(ULONG activeIopId, JoinPrepFailure* failure) {
    // The join callbacks take the active IOP's number, not its element id.
    const ULONG activeIopNumber = activeIopId == ELEMENT_ID_IOP1 ? 1 : 2;
    return Prepare(Kind::Join, activeIopNumber, 0, failure);
}

NTSTATUS JoinMerg_WaitClientsJoined(JoinPrepFailure* failure) { return Wait(Kind::Join, 0, failure); }

NTSTATUS JoinMerg_PrepareClientsForMerge(ULONG joiningIopId, JoinPrepFailure* failure) {
    return Prepare(Kind::Merge, joiningIopId, joiningIopId, failure);
}

NTSTATUS JoinMerg_WaitClientsMerged(ULONG joiningIopId, JoinPrepFailure* failure) {
    return Wait(Kind::Merge, joiningIopId, failure);
}

void JoinMerg_MarkClientsJoinedWithCe() {
    for (MonitorClientEntry& c : Mon().clients) {
        if (HasCallback(c, Kind::Join)) c.registrationState = MON_CLIENT_REGISTERED_CE_ACTIVE;
    }
}

BOOLEAN VlxScp_UpdateClientStatus(UCHAR clientId, NTSTATUS status) {
    // Never starts the monitor: a client reports only what the monitor asked of it.
    if (Mon().initialized == 0) {
        DbgPrint("VLXMON: JOINMERG: Monitor not yet initialized in VlxScp_UpdateClientStatus!\n");
        KeBugCheck(static_cast<ULONG>(STATUS_VLX_MON_INIT_FAILED));
    }
    if (clientId == kMonNoClient || Mon().clients[clientId].receive == nullptr) {
        VlxFh_BugCheck(kScpComponent, __LINE__, JOINPREP_SRC, STATUS_VLX_CLIENT_NOT_REGISTERED, clientId);
    }
    Update update{clientId, status};
    return Iopx_RunSynchronized(ApplyUpdate, &update);
}
