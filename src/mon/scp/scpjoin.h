// The IOP join: the exchange (codes 5 to 18 between the two SCPs, kind 4, client 25 to client 25)
// that brings an Initialized IOP into the running system. The joining IOP runs the join thread
// (this file), the active IOP the merge thread (scpmerge.h); both share the message set, the
// waiting rule and the checked reading of received messages here.
//
// Codes 5 to 18 carry no checked body checksum: a received message is read only once its body
// has been found to hold its code's size whole (the threshold message its 20 bytes and then the
// export length it names); a shorter one is a protocol error.
#pragma once

#include <cstdint>
#include <span>

#include "include/celink.h"
#include "platform/nt/driver.h"
#include "platform/nt/ntdef.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/scp/scpmsg.h"

// Source file names the join's and the merge's fatal reports carry.
#define SCP_SRC_JOIN "src\\mon\\scpjoin"
#define SCP_SRC_MERGE "src\\mon\\scpmerge"

// Codes: the joining IOP sends 5, 7, 9, 11, 14, 16, 18; the active IOP 6, 8, 10, 12, 13, 15, 17.
constexpr ULONG JOIN_CODE_REQUEST = 5;
constexpr ULONG JOIN_CODE_ACCEPTED = 6;
constexpr ULONG JOIN_CODE_JOIN_STATUS = 7;
constexpr ULONG JOIN_CODE_MERGE_STATUS = 8;
constexpr ULONG JOIN_CODE_FH_READY = 9;
constexpr ULONG JOIN_CODE_FH_DONE = 10;
constexpr ULONG JOIN_CODE_CLIENTS_JOINED = 11;
constexpr ULONG JOIN_CODE_CLIENTS_MERGED = 12;
constexpr ULONG JOIN_CODE_THRESHOLDS = 13;
constexpr ULONG JOIN_CODE_THRESHOLDS_LOADED = 14;
constexpr ULONG JOIN_CODE_TRANSFER = 15;
constexpr ULONG JOIN_CODE_REVISIONS = 16;
constexpr ULONG JOIN_CODE_MERGED = 17;
constexpr ULONG JOIN_CODE_JOINED = 18;

// Sizes.
constexpr ULONG kJoinStepBytes = 16;
constexpr ULONG kJoinStatusBytes = 25;
constexpr ULONG kJoinThresholdHeaderBytes = 20;
constexpr ULONG kJoinTransferBytes = 5122;
constexpr ULONG kJoinRevisionBytes = 1288;

// Status message: word 4 status, word 5 extra, byte 24 automatic initialisation.
constexpr ULONG JOINSTAT_STATUS = 16;
constexpr ULONG JOINSTAT_EXTRA = 20;
constexpr ULONG JOINSTAT_AUTO_INIT = 24;
// Threshold message: the export's length, then the export.
constexpr ULONG JOINTH_LENGTH = 16;
constexpr ULONG JOINTH_EXPORT = 20;

// Own component revisions as both the transfer and the revision message carry them.
constexpr ULONG kJoinRevisionRecords = 15;
constexpr ULONG kJoinRevisionRecordBytes = 80;
constexpr ULONG kJoinRevisionBlockBytes = kJoinRevisionRecords * kJoinRevisionRecordBytes;

// The transfer message (code 15), packed.
constexpr ULONG JOINX_ELEMENTS = 16;  // 18 entries {u32 id, u32 state, u64 ticks}
constexpr ULONG kJoinElementEntryBytes = 16;
constexpr ULONG kJoinElementEntries = 18;
constexpr ULONG JOINX_SYSTEM_TIME = 304;
constexpr ULONG JOINX_CE_RECORDS = 1208;  // CE1, CE2, CE3, 896 bytes each
constexpr ULONG JOINX_OS_UP = 3896;
constexpr ULONG JOINX_WATCH_START = 3897;
constexpr ULONG JOINX_SENDER_TICKS = 3905;
constexpr ULONG JOINX_SERVICE_REPORTED = 3913;
constexpr ULONG JOINX_SERVICE_TIMEOUT = 3914;
constexpr ULONG JOINX_PROCESSOR_COUNT = 3918;
constexpr ULONG JOINX_REVISIONS = 3922;
static_assert(JOINX_ELEMENTS + kJoinElementEntries * kJoinElementEntryBytes == JOINX_SYSTEM_TIME);
static_assert(JOINX_CE_RECORDS + 3 * 896 == JOINX_OS_UP);
static_assert(JOINX_REVISIONS + kJoinRevisionBlockBytes == kJoinTransferBytes);

// The revision message (code 16).
constexpr ULONG JOINREV_RECORDS = 16;
constexpr ULONG JOINREV_CREDITS = 1216;
static_assert(JOINREV_RECORDS + kJoinRevisionBlockBytes == JOINREV_CREDITS);
static_assert(JOINREV_CREDITS + CE_LINK_CREDIT_BYTES == kJoinRevisionBytes);

// What the join and the merge did on one IOP, for the operator's and the tests' view.
struct JoinMergState : platform::ImageData {
    ULONG initiator = 0;  // the joining IOP of the run under way
    // Joining side.
    ULONG joinRuns = 0;
    ULONG joinCompletions = 0;
    NTSTATUS lastJoinFailure = 0;   // status of the last failed join (0: none)
    ULONG lastJoinExtra = 0;
    NTSTATUS lastPeerStatus = 0;    // the last status message the other side sent
    ULONG transfersTaken = 0;
    ULONG ceStatesRolledBack = 0;
    // Active side.
    ULONG mergeRuns = 0;
    ULONG mergeCompletions = 0;
    NTSTATUS lastMergeFailure = 0;
    ULONG lastMergeExtra = 0;
    bool lastMergeFaulted = false;  // the last failure's fault decision
    bool lastMergeRemovalAsked = false;
    ULONG freezes = 0;              // deep freezes the merge held
    ULONG freezeReleases = 0;       // command 10 given by the merge (completion or undo)
    ULONG ceLinkRequests[5]{};      // CeLinkRequest sent, by request word (1, 2, 4)
    ULONG ceLinkDataSent = 0;
    ULONG undos = 0;
    ULONG staleAnswersReleased = 0;  // code-48 answers found queued before a request
    ULONG answersTaken = 0;
    CeLinkCredits lastCredits{};     // the joining IOP's credit block as it came
};

JoinMergState& JoinMerg();

// The protocol threads' bodies: one run each, then every packet left on the run's queue released
// and SCP protocol flag 0x2 cleared.
void JoinMerg_JoinThread();
void JoinMerg_MergeThread();

// ---- Shared by the two sides ------------------------------------------------------------------

// The code of a received join or merge message when its body holds the code's size whole (for
// code 13: 20 bytes and the export length it names); 0 otherwise, also for a code outside 5-18.
ULONG JoinMsg_Code(const IopPacketDescriptor* packet);
// Body word at a byte offset; only for a message JoinMsg_Code has passed.
ULONG JoinMsg_Word(const IopPacketDescriptor* packet, ULONG offset);

// A message to the peer with the sender's id and state filled in. No packet stops the IOP.
IopPacketDescriptor* JoinMsg_New(ULONG code, ULONG bytes, const char* file);
// Sends a built message: 0 when sent; the path's refusal (0x87D20005 or 0x87D20006) with the
// packet released. Any other answer stops the IOP.
NTSTATUS JoinMsg_Send(IopPacketDescriptor* packet, const char* file);
// A status message (7 or 8); one that cannot be sent is dropped.
void JoinMsg_SendStatus(ULONG code, NTSTATUS status, ULONG extra, UCHAR autoInit, const char* file);
// The waiting rule: the next message on `queue`, or null when the peer IOP went out of service or
// the deadline (IopJoinIopMessageTimer) passed; with IopJoinTimers 0 there is no deadline.
IopPacketDescriptor* JoinMsg_Wait(ScpQueueId queue);
// The own component revisions (at most 15 records of the revision table with the own IOP's id,
// the rest zero) into 1200 bytes.
void JoinMsg_OwnRevisions(std::uint8_t* out);
// Registers the fifteen revision records at `records` (zero records are skipped).
void JoinMsg_RegisterRevisions(const std::uint8_t* records);
// Releases every packet left on a queue.
void JoinMsg_Drain(ScpQueueId queue);
// The link element id in events: IOP number and CE number as two decimal digits (11, 12, 21, ...).
ULONG JoinMsg_LinkNumber(ULONG link);
// An element is out of service: Faulted, Disabled or Offline (IOPs also Shutdown).
bool JoinMsg_IopOut(ULONG iop);
bool JoinMsg_LinkOut(ULONG link);
// Hands the own IOP's boot-device state to the management service, as both IOPs do once the join
// has put them in service; a submission failure stops the IOP with the caller's line and file.
void JoinMsg_ReportBootDevice(ULONG line, const char* file);
