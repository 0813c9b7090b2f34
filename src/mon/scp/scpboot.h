// The boot synchronisation engine: what the two IOPs do together when they boot CEs (run kind 1)
// or synchronise a CE into a running one (run kind 2). The IOPs agree on the CEs that take part
// and on the IOP that leads, exchange the run's messages over their own queue of the peer's
// messages, answer the CEs' keep-alives while any wait of the run lasts, and end a run together
// through the abort handshake.
//
// Everything here runs in the run's protocol thread at passive level unless it says otherwise.
// Every message of the peer is read only after its length was checked against its code's size;
// a message too short for its code is handled as a message of another code.
#pragma once

#include <cstdint>

#include "platform/nt/driver.h"
#include "platform/nt/ntdef.h"

struct IopPacketDescriptor;

// Source file name the engine's reports carry.
#define SCP_SRC_BOOT "src\\mon\\scpboot"

// Run kinds.
constexpr ULONG BOOTSYNC_KIND_BOOT = 1;
constexpr ULONG BOOTSYNC_KIND_SYNCH = 2;

// The nine messages of a run, by their place in each kind's code set.
enum BootSyncMessage : ULONG {
    BOOTSYNC_START_REQUEST = 0,
    BOOTSYNC_DECISION = 1,
    BOOTSYNC_CONFIRM = 2,
    BOOTSYNC_STARTED = 3,
    BOOTSYNC_RECORDS = 4,
    BOOTSYNC_RECORDS_ACK = 5,
    BOOTSYNC_ABORT = 6,
    BOOTSYNC_KEEPALIVE = 7,
    BOOTSYNC_DONE = 8,
};
constexpr ULONG kBootSyncMessageCount = 9;

// The message code of `message` in run kind `kind` (boot: 19-27; synchronisation: 36-44).
ULONG BootSync_Code(ULONG kind, BootSyncMessage message);
// The body bytes of `message` in run kind `kind`.
ULONG BootSync_BodyBytes(ULONG kind, BootSyncMessage message);

// Sizes of the records message and of the credit block a boot's acknowledgement carries.
constexpr ULONG kBootSyncRecordsBytes = 3608;
constexpr ULONG kBootSyncBootAckBytes = 3676;
constexpr ULONG kBootSyncCreditBlockBytes = 72;

// CE keep-alive (code 47) and the client it is returned to.
constexpr ULONG BOOTSYNC_CE_KEEPALIVE = 47;
constexpr UCHAR kBootSyncCeFirmwareClient = 39;

// Provider communication failure parameters (the step of a run that missed the peer).
enum BootSyncPeerStep : ULONG {
    BOOTSYNC_STEP_OTHER_LEADER = 1,
    BOOTSYNC_STEP_RESET_NOT_DONE = 2,
    BOOTSYNC_STEP_NO_ABORT_ANSWER = 3,
    BOOTSYNC_STEP_NO_START_REQUEST = 4,
    BOOTSYNC_STEP_NO_DECISION = 5,
    BOOTSYNC_STEP_WRONG_DECISION = 6,
    BOOTSYNC_STEP_NO_CONFIRM = 7,
    BOOTSYNC_STEP_WRONG_CONFIRM = 8,
    BOOTSYNC_STEP_FOLLOWER_DROPPED_DOWN_CES = 9,
    BOOTSYNC_STEP_WRONG_BEFORE_RECORDS = 0xA,
    BOOTSYNC_STEP_NO_START_NOTICE = 0xB,
    BOOTSYNC_STEP_NO_RECORDS_ACK = 0xC,
    BOOTSYNC_STEP_WRONG_RECORDS_ACK = 0xD,
    BOOTSYNC_STEP_ABORT_ANSWER_NOT_SENT = 0xE,
    BOOTSYNC_STEP_NO_DONE = 0xF,
    BOOTSYNC_STEP_WRONG_DONE = 0x10,
    BOOTSYNC_STEP_WRONG_START_REQUEST = 0x11,
    BOOTSYNC_STEP_WRONG_BEFORE_START = 0x12,
    BOOTSYNC_STEP_NO_RECORDS = 0x13,
};

// The outcome of a decision rule: whether there is anything to do, the leader, the agreed CE mask
// and the follower (0 when this IOP runs alone).
struct BootSyncDecision {
    bool go = false;
    ULONG leader = 0;
    ULONG mask = 0;
    ULONG follower = 0;
};

// What the engine did that the run's owner and the operator's view read; per IOP.
struct BootSyncCounts {
    ULONG bootActivations = 0;
    ULONG bootEndRuns = 0;
    ULONG lastBootEndMask = 0;
    UCHAR lastBootEndFlag = 0;
    ULONG synchEndRuns = 0;
    ULONG lastSynchEndMask = 0;
    ULONG synchFailures = 0;
    ULONG synchAbortsHandled = 0;
    // The revision registrations the follower asked for, per CE.
    ULONG revisionRegistrations[3]{};
};

struct BootSyncState : platform::ImageData {
    ULONGLONG lastCeKeepalive[3]{};  // tick count of the last CE keep-alive served, per CE
    ULONG ceKeepalivesReturned = 0;
    ULONG ceKeepalivesDropped = 0;   // not returned: the CE is down or already active
    ULONG peerKeepalivesSent = 0;
    BootSyncCounts testHooks;
};

BootSyncState& BootSync();

// ---- Leader agreement -------------------------------------------------------------------------

// The boot decision rule without its pruning: steps that name the leader from the two candidate
// masks once the seen masks agree. Pure: `ownId` and `activeId` are IOP element ids.
BootSyncDecision BootSync_DecideBootMasks(ULONG ownId, ULONG activeId, ULONG ownCandidates, ULONG peerCandidates);
// The whole boot decision rule: prunes the candidate masks by the seen masks (events, and the
// removal of the peer when this IOP's own boot has no CE left), then decides.
BootSyncDecision BootSync_DecideBoot(ULONG ownCandidates, ULONG ownSeen, ULONG peerCandidates, ULONG peerSeen);
// Removes from both candidate masks every CE that only one of the seen masks holds, posting the
// kind's one-IOP event once per ready report for the own CEs that go. True when the own candidate
// mask was emptied this way for a CE that held a ready report.
bool BootSync_PruneMasks(ULONG kind, PULONG ownCandidates, ULONG ownSeen, PULONG peerCandidates, ULONG peerSeen);
// Runs the leader agreement with the peer (or alone when the peer is not Active). True with the
// leader and the agreed mask; false when the run must end now.
BOOLEAN BootSync_AgreeLeader(ULONG kind, ULONG candidateMask, ULONG secondMask, PULONG leaderId, PULONG mask);
// This IOP leads alone; a mask of 0 runs the kind's end callback and answers false.
BOOLEAN BootSync_GoAlone(ULONG kind, ULONG mask, PULONG leaderId, PULONG outMask);

// ---- Messages with the peer -----------------------------------------------------------------

// Takes the next message of the run's IOP queue, waiting up to `seconds` in steps of one second
// and answering the CEs' keep-alives meanwhile; null when none came in time.
IopPacketDescriptor* BootSync_WaitIopMessage(ULONG kind, ULONG seconds);
// The message a packet is as the engine reads it: the kind's message whose code it carries and
// whose size its body holds; kBootSyncMessageCount for anything else.
ULONG BootSync_MessageOf(ULONG kind, const IopPacketDescriptor* packet);
// BootSyncKeepalive {own id, own state, mask} and BootSyncDone {mask} to the peer. Nothing is sent
// when the peer is not Active. False only when a send failed and this IOP is down.
BOOLEAN BootSync_SendKeepalive(ULONG kind, ULONG peer, ULONG mask);
BOOLEAN BootSync_SendDone(ULONG kind, ULONG mask, ULONG peer);
// The abort handshake: sends BootSyncAbort {status, parameter}, takes the peer's answer, removes
// the peer when a reset was asked for, and runs the kind's end callback when `runEnd`.
BOOLEAN BootSync_Abort(ULONG kind, ULONG mask, ULONG peer, BOOLEAN runEnd, NTSTATUS status, ULONG parameter);
// What this IOP does with the peer's abort: answers it, ends its side of the run, and when the
// peer asked it to expect a reset, waits for its own removal.
void BootSync_HandleAbort(ULONG kind, ULONG mask, ULONG masterCe, NTSTATUS status, ULONG parameter);

// ---- Records and the follower ------------------------------------------------------------------

constexpr ULONG kBootSyncCeRecordBytes = 896;
constexpr ULONG kBootSyncCeRecordsOffset = 916;
constexpr ULONG kBootSyncProcessorCountOffset = 3604;
constexpr ULONG kBootSyncCreditWords = 18;

// The packed value of each of the three credit classes (SCSI, Ethernet, general) of a ZIC credit
// block: 0 for a sound class, ((large | 0xFFFFF800) << 10 | medium) << 10 | small of its credit
// words for a class with any zero credit word. True when some class shows an error.
bool BootSync_CreditErrors(const ULONG (&block)[kBootSyncCreditWords], ULONG (&packed)[3]);
// The leader's record transfer: BootSyncRecords to the peer, its acknowledgement (a boot's carries
// the follower's credit block, copied to `creditBlock` when given), then the kind's completion.
// False when the run ends here.
BOOLEAN BootSync_TransferRecords(ULONG kind, PULONG mask, ULONGLONG* keepaliveTime, ULONG* creditBlock);
// The follower's whole side of a run: the start notice, the records and their acknowledgement,
// the completion and the done message, with the leader's keep-alives pruning the mask.
void BootSync_Follow(ULONG kind, ULONG mask, ULONG masterCe);

// ---- The start and the CEs -------------------------------------------------------------------

// The state and event part of the start, on both sides: boot → every CE of the mask Booting with
// 0x47D4000B; synchronisation → the master CE Sync-Master when it is active, every CE of the mask
// Sync-Slave with 0x47D40060. Events name the peer and are not sent to the CEs when `fromPeer`.
// Every CE's ready record is emptied.
void BootSync_SetCeStates(ULONG kind, ULONG mask, ULONG masterCe, BOOLEAN fromPeer);
// The leader's start: the CE states, then BootSyncStarted {own id, mask, master CE} to an Active
// peer. False only when the notice was not sent and this IOP is down.
BOOLEAN BootSync_AnnounceStart(ULONG kind, PULONG mask, ULONG masterCe);
// Sends one CE control message to every CE of the mask: each gets its own copy with its own node
// and header checksum (the last CE the packet itself). A CE that cannot be reached leaves the run
// (0xC7D4000C); with no CE left the run is aborted. Owns `packet`; answers whether a CE is left.
BOOLEAN BootSync_SendToCes(ULONG kind, PULONG mask, IopPacketDescriptor* packet);
// Whether the CE's links to the Active IOPs are usable; a Faulted or Disabled link is posted
// (0xC7D4008B boot, 0xC7D4008A synchronisation) once per ready report. Takes the SCP spin lock and
// runs synchronised with the transport itself.
BOOLEAN BootSync_CheckCeLinks(ULONG kind, ULONG ce);

// ---- The offer -----------------------------------------------------------------------------------

// CE reply slots of one wait.
constexpr ULONG BOOTSYNC_SLOT_NONE = 0;
constexpr ULONG BOOTSYNC_SLOT_ACCEPT = 1;
constexpr ULONG BOOTSYNC_SLOT_BOUND = 2;
constexpr ULONG BOOTSYNC_SLOT_WRONG = 5;
constexpr ULONG BOOTSYNC_SLOT_TIMED_OUT = 6;
// CE codes of the offer.
constexpr ULONG BOOTSYNC_CE_OFFER = 43;
constexpr ULONG BOOTSYNC_CE_OFFER_BOUND = 44;
constexpr ULONG BOOTSYNC_CE_OFFER_ACCEPT = 45;
constexpr ULONG kBootSyncCeOfferBytes = 32;

// The leader's offer to the CEs of the mask; true when they accepted. A CE bound to an IOP with
// an older stamp gets one more offer; otherwise the run is aborted.
BOOLEAN BootSync_ContactCes(ULONG kind, PULONG mask);
// The wait for the CEs' answers to the offer: one answer and its slot (null with slot 6 when no
// CE is left). Keep-alives go to the peer and back to the CEs meanwhile.
IopPacketDescriptor* BootSync_WaitCeReplies(ULONG kind, PULONG mask, PULONG slot);
// Two CEs answered with different body checksums: the event, and the CE this IOP does not keep
// (CE1 for IOP2, CE2 for IOP1) is removed and cleared from the mask.
void BootSync_ResolveCeConflict(PULONG mask, ULONG checksum1, ULONG checksum2);

// ---- The CEs' keep-alives ---------------------------------------------------------------------

// Answers every CE keep-alive queued for a run: each goes back to its CE unless the CE is active.
void BootSync_ServiceCeKeepalives(ULONG kind);
// Answers one CE keep-alive (the SCP hands over those of Ready CEs); owns the packet.
void BootSync_AnswerCeKeepalive(ULONG ce, IopPacketDescriptor* packet);

// ---- The run kinds' own parts -------------------------------------------------------------------------
//
// Each stands for a part of the CE boot run that the engine calls.
// Each records its call in BootSync().testHooks, which the tests read.

// The start of the CE service watch after a boot (vsm/vsmceos.cpp).
void Mon_StartCeServiceWatch();
