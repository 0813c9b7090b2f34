// The SCP's removals and state changes: removing a CE, removing this IOP or the peer IOP, the
// take-over of the CEs when the active IOP goes, the deep freeze of the CE links, the choice of
// which of two suspect elements or tuples to give up, and marking an element Faulted or Disabled.
// They carry out a decision already made: both IOPs' element-state tables, the transport paths and
// the CEs are brought into line with it, and the clients and the event log are told.
//
// Levels: every operation runs synchronised with the transport (Iopx_RunSynchronized) or inside
// the fault handler's raised-level run, unless its comment says otherwise; that is what lets it
// take reserved management requests and change the element-state table without a lock. Its waits
// are processor stalls. The thread form of the deep freeze (Scp_DeepFreeze) runs at passive level.
#pragma once

#include "include/zicx_service.h"
#include "platform/nt/driver.h"
#include "platform/nt/ntdef.h"

// Source file name the removal code's fatal reports carry.
#define SCP_SRC_REMOVE "src\\mon\\scpremove"

// Removal reasons carried to a CE in CeReset.
constexpr ULONG SCP_REMOVE_BY_FAULT_HANDLER = 1;
constexpr ULONG SCP_REMOVE_BY_OPERATOR = 3;
constexpr ULONG SCP_REMOVE_BOOT_DEVICE_LOST = 5;
constexpr ULONG SCP_REMOVE_NOT_IN_SERVICE = 6;
constexpr ULONG SCP_REMOVE_NO_RESET = 7;  // no CeReset is sent

// IOP removal modes.
constexpr ULONG SCP_IOP_REMOVE_ONLY = 0;
constexpr ULONG SCP_IOP_REMOVE_SHUTDOWN = 1;
constexpr ULONG SCP_IOP_REMOVE_SHUTDOWN_NO_RESTART = 2;

// CeIopNotActive flags.
constexpr ULONG SCP_NOT_ACTIVE_LOCAL_REMOVAL = 0x1;
constexpr ULONG SCP_NOT_ACTIVE_KEEP_FREEZE = 0x2;
constexpr ULONG SCP_NOT_ACTIVE_FROZEN = 0x4;

constexpr ULONG kScpRemovalCeCount = 3;

// The removal code's data on one IOP beyond the SCP block.
struct ScpRemovalState : platform::ImageData {
    // Set by Scp_RemovePeerTuple, cleared by Scp_TakeIopLinkOffline: while set the CE activity
    // watch does not judge the CEs.
    bool peerTupleRemoved = false;

    // The CE operating system's words, set when it starts (the CE boot) and cleared here when its
    // last active CE goes.
    bool ceOsUp = false;
    ULONGLONG ceOsStartTicks = 0;
    bool bootDriverCallbacksRun = false;
    bool ceServiceActive = false;

    // When each CE (1-3) became Active, system time; kept with the CE's records.
    ULONGLONG activationTime[kScpRemovalCeCount]{};

    // For the operator's and the tests' view.
    ULONG ceRemovals = 0;  // removals of an element carried out
    ULONG iopRemovals = 0;
    ULONG ceResetsSent = 0;
    ULONG takeOvers = 0;
    ULONG takeOverAnswers = 0;         // code-48 answers taken during take-overs
    ULONG takeOverAnswersDropped = 0;  // unreadable or misaddressed answers reported and dropped
    ULONG deepFreezes = 0;             // freezes started
};

ScpRemovalState& ScpRemoval();

// ---- The ZIC transport's polled service --------------------------------------------------------

// The ZIC transport has registered its service table and adapter with the IOPX.
bool Scp_ZicRegistered();
// Calls a command of the table on the adapter; nothing when the transport or the command is missing.
void Scp_ZicCommand(NTSTATUS (*const ZicxServiceTable::*command)(PVOID));

// ---- Removals -----------------------------------------------------------------------------------

// Removes CE `ce` (1-3) for `reason`: CeReset (not for reason 7), both IOPs' CSI links to it
// Offline, the CSI link report to the peer; if it was in service, Offline, the clients'
// CE-removed callbacks and its event, and the end of the CE operating system when it was the last
// active CE. Answers 0x47D00017 for any other id, changing nothing.
NTSTATUS Scp_RemoveCe(ULONG ce, ULONG reason);
// Sends CeReset to CE1 or CE2 through its own port and stalls CeResetDelay; false (no stall) when
// it could not be sent or the CE has no port of its own.
BOOLEAN Scp_SendCeReset(ULONG ce, ULONG reason);
// Removes IOP `iop` (17-19): this IOP with the local removal, the peer with the peer removal (and
// the take-over when the peer was active). Answers 0x47D00017 for any other id.
NTSTATUS Scp_RemoveIop(ULONG iop, ULONG mode, UCHAR localRemoval, UCHAR keepFreeze);
// This IOP's removal; with `reboot` 1 the machine restarts and the call does not return.
void Scp_RemoveLocalIop(ULONG mode, UCHAR reboot);
// The clients' IOP-removed callbacks for `iop`.
void Scp_NotifyIopRemoved(ULONG iop);

// ---- The deep freeze ----------------------------------------------------------------------------

// Thread form, at passive level: the start and the queries run synchronised, the wait polls every
// 250 ms up to DeepFreezeTimer. True when the CE links are frozen; `iopMask` then names the other
// active IOPs (bit 0 IOP 17).
BOOLEAN Scp_DeepFreeze(PULONG iopMask);
// Synchronised form: start and wait in line, 50-us stalls up to DeepFreezeTimerSynch.
BOOLEAN Scp_DeepFreezeSynch(PULONG iopMask);
// The start (only when this IOP and a CE are active: the take-over IOP word set, adapter command
// 7) and the state query; both synchronised.
BOOLEAN Scp_StartDeepFreeze();
BOOLEAN Scp_IsDeepFrozen(PULONG iopMask);

// ---- Choices ------------------------------------------------------------------------------------

// Which of two suspect elements (CEs 1-3, IOPs 17-19) to remove; `preferred` an IOP or 0. Bad
// arguments stop the IOP. Answers 0.
NTSTATUS Scp_SelectElementToRemove(ULONG first, ULONG second, ULONG preferred, PULONG element);
// The same run synchronised through Iopx_RunSynchronized (the caller is not); a failure stops the
// IOP. Answers the element.
ULONG Scp_SelectElementToRemoveSynchronized(ULONG first, ULONG second, ULONG preferred);
// Which of the two tuples (8193, 8194) to remove; other arguments, or no active IOP 17 or 18, stop
// the IOP.
ULONG Scp_SelectTupleToRemove(ULONG first, ULONG second);

// ---- State changes ------------------------------------------------------------------------------

// Faulted (1) or Disabled (2), stored, with its event when the state changed. A link in state 6
// answers 0xC7D0000F and stays as it is; an id that is no element stops the IOP.
NTSTATUS Scp_FaultElement(ULONG element);
NTSTATUS Scp_DisableElement(ULONG element);

// ---- Queries ------------------------------------------------------------------------------------

// True when IOP `iop` (17-19) is Faulted, Disabled, Shutdown or Offline; another id stops the IOP.
BOOLEAN Scp_IsIopDown(ULONG iop);
// The CE's activation time while it is active, else 0.
ULONGLONG Scp_GetCeTimeStamp(ULONG ce);
// The pending CE operating-system shutdown kind, and whether one was announced.
BOOLEAN Scp_GetCeShutdownState(PULONG kind);

// ---- Tuple removal ------------------------------------------------------------------------------

// Removes the peer's CE (reason 7) and the peer IOP (mode 1, keeping the freeze) and suspends the
// CE activity watch; answers the IOP removal's status.
NTSTATUS Scp_RemovePeerTuple();
// Ends a tuple removal: the IOP link Offline, the freeze released, the watch resumed.
void Scp_TakeIopLinkOffline();
// The IOP link alone taken Offline (unless Faulted, Disabled or Offline): the transport ends its
// circuit, and the state step raises the link again for the peer's return.
void Scp_CloseIopLink();
// Whether the peer's tuple was removed and the removal not yet ended.
BOOLEAN Scp_PeerTupleRemoved();
