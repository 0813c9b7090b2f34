// The SCP's work for the CEs while the own IOP is in service: the CE-ready records, the CE scan
// that starts CE boot and CE synchronisation runs, the node-5 queue, the queue of each CE, the
// CSI link and CE activity watches, and the urgent exchange with the CEs.
//
// Everything a CE sends is read only within its body: a word or a text that lies past the end of
// the body is never read, and a message too short for what its code carries is treated as the
// rules for malformed messages say (released, or reported as an illegal message).
//
// Levels: the scan and the queue services run in the SCP control thread at passive level; the
// watches, the code-2 and code-56 decisions and the relayed removals run synchronised with the
// transport (Iopx_RunSynchronized); the urgent exchange runs in the urgent DPC, already
// synchronised.
#pragma once

#include <cstdint>
#include <span>

#include "platform/nt/driver.h"
#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"

struct IopPacketDescriptor;

// Source file name the CE work's reports carry.
#define SCP_SRC_CE "src\\mon\\scpce"

constexpr ULONG kScpCeCount = 3;           // CE1-CE3
constexpr ULONG kScpCeDataWords = 12;      // body word 2, then body words 4-14
constexpr ULONG kScpDiagStringChars = 512;  // the diagnostic event's insertion strings, terminators included

// One CE's ready record: filled when the CE reports itself ready, emptied when it is booted,
// synchronised, leaves service or misses its deadline. Changed under the SCP spin lock.
struct CeReadyRecord {
    IopPacketDescriptor* packet = nullptr;  // the CE's ready message (code 26), kept while filled
    ULONGLONG readyTime = 0;                 // tick count when the report was taken
    ULONGLONG deadline = 0;                  // tick count by which the CE must be taken into a run
    ULONG lastRefusal = 0;                   // the admission check's last refusal event for this CE
    ULONGLONG deferralTick = 0;              // tick count of the master's last deferral for this CE
    ULONG engineWords[2]{};                  // the boot synchronisation engine's
    UCHAR engineBytes[2]{};
    UCHAR warned = 0;   // the compatibility check's warnings were posted for this report
    UCHAR refused = 0;  // its errors were posted for this report
};

// The ready records and the CE data records change under the SCP spin lock (Scp().lock), as do
// the protocol flags this module sets.
struct ScpCeState : platform::ImageData {
    CeReadyRecord ready[kScpCeCount];
    ULONG ceData[2][kScpCeDataWords]{};  // CE1, CE2

    // The CE activity snapshot: the ZIC transport's node-5 receive count and when it was seen.
    ULONGLONG activityCount = 0;
    ULONGLONG activityTime = 0;
    // The silence since the snapshot was reported: the next report waits for traffic and a new one.
    bool activitySilenceReported = false;

    // Each CE whose ready report was refused for its version while its link stayed in service:
    // such a CE is not one that failed to report.
    bool readyRefused[kScpCeCount]{};
    // Per CE: one more than the tick of the CSI link's last state change whose ready time-out has
    // been reported, 0 for none; a link that changes state again may time out again.
    ULONGLONG readyTimeoutReported[kScpCeCount]{};

    // The urgent exchange's last result (not passed on; kept for the operator's view).
    ULONG urgentResults = 0;
    NTSTATUS lastUrgentResult = STATUS_SUCCESS;

};

ScpCeState& ScpCe();

// ---- The control thread's entry points ----------------------------------------------------------

// Empties the CE-ready records of CE1-CE3 (the state step's first act).
void Scp_DiscardCeReadyRecords();
// One CE scan: empties the records of CEs that left Ready, then decides whether a CE boot or a CE
// synchronisation starts.
void Scp_ScanCes();
// Empties the queue of the CEs as one node (node 5).
void Scp_ServiceNode5Queue();
// Watches the CSI links, empties one CE's queue (CE 1, 2 or 3), then watches CE activity.
void Scp_ServiceCeQueue(ULONG ce);
// Empties the CE-ready records whose deadline has passed, reporting each CE to the fault handler
// (nothing while a CE boot or synchronisation runs).
void Scp_CheckReadyDeadlines();
// Sets protocol flag 0x4 under the SCP spin lock and starts the CE boot thread.
void Scp_StartCeBoot();

// ---- For the protocols that consume the records ---------------------------------------------------

// The lock under which the ready records and the CE data records change: the SCP spin lock.
PKSPIN_LOCK Scp_CeRecordsLock();
// Forgets, on every CE's ready record, a refusal recorded as `refusal`, so that a new collection
// may record it again.
void Scp_ClearReadyRefusal(NTSTATUS refusal);
// Empties one CE's ready record (releases its packet); any level at or below DISPATCH_LEVEL.
void Scp_EmptyCeReadyRecord(ULONG ce);
// A CE whose link a boot or synchronisation run has just made Active (from `linkBefore`) comes into
// service: the link report, the CE's state Active and persisted, its activation time in its
// record and for the removals. The caller is synchronised with the transport.
void Scp_ActivateCeSynch(ULONG ce, ULONG link, ULONG linkBefore);
// Copies CE1's or CE2's data record; false for another CE.
bool Scp_GetCeDataRecord(ULONG ce, ULONG (&out)[kScpCeDataWords]);

// The CSI link watch and the CE activity watch; the caller is synchronised with the transport.
// The activity watch answers the kind of CE communication failure to report (0: none), which the
// caller reports once it has left synchronised execution.
void Scp_WatchCsiLinksSynch();
ULONG Scp_WatchCeActivitySynch();

// The urgent exchange with the CEs: an urgent notice {checksum, 46, value} through the ZIC
// transport's command-buffer send, then polling for the answer for at most IopSynchEventTimer
// milliseconds. Runs in the urgent DPC, synchronised with the transport.
NTSTATUS Scp_UrgentExchange(ULONG value);

