// The CE synchronisation run: a CE that comes up while its twin runs the protected system is
// brought into lockstep with it. The two IOPs do it as a run of the boot synchronisation engine
// (run kind 2): they agree on the CE and the leading IOP; the leader asks the running CE (the
// master) to hand its state over while the CE links are held still, then both CEs run as a pair.
//
// The run is one system thread at passive level (SCP protocol flag 0x8). The completion, the end
// callback and the polled sends run synchronised with the transport and post their events from
// the reserve. Every message of a CE is read only within its size; a shorter one is another code.
#pragma once

#include "platform/nt/driver.h"
#include "platform/nt/ntdef.h"
#include "src/mon/scp/scpboot.h"

struct IopPacketDescriptor;

#define SCP_SRC_CESYNCH "src\\mon\\cesynch"

// Body sizes of the CEs' answers.
constexpr ULONG kCeSynchReadyBytes = 28;
constexpr ULONG kCeSynchRefusedBytes = 20;
constexpr ULONG kCeSynchDoneBytes = 16;

struct CeSynchState : platform::ImageData {
    // The other active IOPs whose links the freeze holds (bit 0 IOP1); cleared at each run's start.
    ULONG freezeIopMask = 0;
    // The CEs' time of day (100-ns units since 1601), as the master's CeSynchReady reported it.
    ULONGLONG ceLocalTime = 0;
    ULONGLONG ceSystemTime = 0;
    // Tick count of the last message taken from each CE's synchronisation queue.
    ULONGLONG lastSynchMessage[3]{};
    // Set by the CE service watch when it expired before the CE's management service reported.
    bool serviceWatchExpired = false;

    // For the operator's and the tests' view.
    ULONG runs = 0;
    ULONG leads = 0;
    ULONG completions = 0;
    ULONG endRuns = 0;
    ULONG newCeFailures = 0;
    ULONG copyRelayLosses = 0;  // runs failed because a chunk of the copy did not reach the new CE
    ULONG masterFailures = 0;
    ULONG masterRequests = 0;
    ULONG abortsHandled = 0;
};

CeSynchState& CeSynch();

// The thread's body: the run, then the end of the run's flag and the release of its queues.
void CeSynch_Thread();
void CeSynch_Run();
// Collects the CEs that may be synchronised, and the CEs whose ready record was examined.
void CeSynch_CollectCandidates(PULONG candidates, PULONG seen);
// Whether the CE may be synchronised now; each refusal is posted once per ready report. Also the
// CE scan's test for starting a run.
BOOLEAN CeSynch_IsEligible(ULONG ce);
// Records a refusal of the master CE (0xC7D40089, 0x87D4006E or 0x87D4008E) for the new CE and
// posts its events once per ready report; `follower` marks events of the following IOP.
void CeSynch_RecordRefusal(NTSTATUS kind, ULONG reason, ULONG ce, BOOLEAN follower);

// The engine's hooks for run kind 2.
BootSyncDecision CeSynch_Decide(ULONG ownCandidates, ULONG ownSeen, ULONG peerCandidates, ULONG peerSeen);
// Reads CE `ce`'s synchronisation queue for up to `seconds` (0: once), sending the peer
// keep-alives meanwhile when `keepaliveTime` is given. Null when nothing came or the CE is down.
IopPacketDescriptor* CeSynch_WaitCeMessage(ULONG ce, ULONG seconds, PULONG mask, ULONGLONG* keepaliveTime);
inline IopPacketDescriptor* CeSynch_TakeCeMessage(ULONG ce) { return CeSynch_WaitCeMessage(ce, 0, nullptr, nullptr); }
// The completion (synchronised): the Sync-Slave CEs of the mask become Active; answers the CEs
// left in the mask.
ULONG CeSynch_Complete(ULONG mask, BOOLEAN fromPeer);
// The end callback (synchronised): Sync-Slave CEs are reset and Offline, the master Active again.
void CeSynch_EndRun(UCHAR flag, ULONG mask);
// The failure paths.
void CeSynch_FailNewCe(ULONG mask, ULONG masterCe, BOOLEAN cancel, ULONGLONG keepaliveTime);
void CeSynch_FailFromEngine(ULONG mask);
void CeSynch_FailMaster(ULONG mask, ULONG masterCe);
// The follower's handling of the leader's abort while it waits for the start.
void CeSynch_HandleAbort(ULONG mask, ULONG masterCe, NTSTATUS status, ULONG parameter);

// The leader's side of a run.
void CeSynch_Lead(ULONG mask, ULONG newCe, ULONG masterCe);
