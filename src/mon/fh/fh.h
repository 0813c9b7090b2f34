// The fault handler: its start-up, parameters and per-IOP constants (fhinit.cpp), the fault
// reports of the IOP drivers and the monitor (fhexport.cpp), its error thresholds (fhthresh.cpp,
// declared in fhthresh.h), the state machine and the error-descriptor log (fhsm.cpp), the history
// file (fhhrl.cpp, declared in fhhrl.h), the fault-handler thread (fhthread.cpp), the out-of-band
// reception and control messages (fhoob.cpp, declared in fhoob.h), the execution of callouts
// (fhexec.cpp, declared in fhexec.h), the join handshake with the peer's fault handler
// (fhcomms.cpp, declared in fhcomms.h). It serves IOP 17 and IOP 18 only.
//
// Its locks join the monitor's lock order (mon/mon.h) below the SCP's locks and the IOPX
// registration lock, which a report may be queued holding: the fault-handler spin lock, then
// execution synchronised with the ZIC interrupt, then IRQL 27 with every other processor held in
// the processor lock. A report made at dispatch level or below takes the spin
// lock first; the synchronous entries are for callers that already hold it or run at the ZIC
// transport's interrupt level.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/fhctl.h"
#include "include/fherr.h"
#include "include/version.h"
#include "include/wire.h"
#include "platform/nt/driver.h"
#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"
#include "src/mon/fh/fhcomms.h"
#include "src/mon/fh/fhdgram.h"
#include "src/mon/fh/fhdulist.h"
#include "src/mon/fh/fhoob.h"
#include "src/mon/fh/fhexec.h"
#include "src/mon/fh/fhsyn.h"
#include "src/mon/fh/fhthresh.h"

struct TransportPortInfo;
struct ZicStatusBlock;
struct HrlHandle;
struct ZicxServiceTable;
struct IopPacketDescriptor;

constexpr ULONG kFhComponentId = 19;
constexpr ULONG kFhDatagramClient = 19;
constexpr KPRIORITY kFhThreadPriority = 31;
constexpr ULONG kFhBugCheckBufferBytes = 256;
constexpr ULONG kFhHistoryNameChars = 260;
inline constexpr WCHAR kFhDefaultHistoryName[] = u"\\SystemRoot\\System32\\Config\\VlxFh.hrl";
#define FH_SRC_EXPORT "src\\mon\\fhexport"
#define FH_SRC_INIT "src\\mon\\fhinit"

// ---- Report records -----------------------------------------------------------------------------
//
// Every record starts with u16 error id and u16 error path bits (0x02 CE1, 0x04 CE2, 0x08 CE3,
// 0x10 IOP1, 0x20 IOP2, 0x40 IOP3); the error-specific data follows. Records are built as bytes,
// little-endian, at their fixed sizes.


constexpr std::size_t kFhShutdownRecordBytes = 180;
constexpr std::size_t kFhShutdownCallerDataMax = 128;
constexpr std::size_t kFhShutdownFileChars = 14;  // the last up to 13 characters and a zero
constexpr std::size_t kFhIllegalMessageRecordBytes = 108;
constexpr std::size_t kFhCeCommFailureRecordBytes = 20;
constexpr std::size_t kFhProviderCommFailureRecordBytes = 16;
constexpr std::size_t kFhBadSwtackXrnRecordBytes = 12;
constexpr std::size_t kFhSwtackTimeoutRecordBytes = 32;
constexpr std::size_t kFhSwtackStateBytes = 16;
constexpr std::size_t kFhHardwareFaultRecordBytes = 28;
constexpr std::size_t kFhHardwareFaultCallerMax = 24;
constexpr std::size_t kFhByteRecordBytes = 5;  // device error, invalid message
constexpr std::size_t kFhNopRecordBytes = 8;
constexpr std::size_t kFhMaxRecordBytes = kFhShutdownRecordBytes;

// Shutdown report flags.
constexpr ULONG FORCE_SHUTDOWN_FAULT = 0x1;
constexpr ULONG FORCE_SHUTDOWN_BUGCHECK = 0x2;
constexpr ULONG FORCE_SHUTDOWN_SYNCH = 0x4;
constexpr ULONG FORCE_SHUTDOWN_NO_IPI = 0x40000000;
constexpr ULONG FORCE_SHUTDOWN_FH_SPLK = 0x80000000;

// ---- Fault event control block ------------------------------------------------------------------

// FhEcb flags.
constexpr ULONG FH_ECB_RECORD = 0x001;
constexpr ULONG FH_ECB_LOCAL_IOP_REMOVED = 0x002;
constexpr ULONG FH_ECB_WAITING = 0x004;
constexpr ULONG FH_ECB_TIMED_OUT = 0x008;
constexpr ULONG FH_ECB_DEFERRED = 0x010;
constexpr ULONG FH_ECB_NOP = 0x020;
constexpr ULONG FH_ECB_DPC_DU_LIST = 0x040;
constexpr ULONG FH_ECB_FAULT_CONDITION = 0x080;
constexpr ULONG FH_ECB_NO_IPI = 0x100;

// Event flag a report merges to say it is fatal: when the event condemns the local IOP it stops at
// once, without the datagram agreement.
constexpr ULONG FH_MERGE_FATAL = 16;

// The fault handlers' shared generation stamp.
struct FhGeneration {
    ULONGLONG systemTime = 0;
    ULONG timeStampLow = 0;
    ULONG one = 0;
    friend bool operator==(const FhGeneration&, const FhGeneration&) = default;
};
static_assert(sizeof(FhGeneration) == 16);

struct FhEventContext;

// One report: built on the caller's stack, zeroed before use, handed to the state machine, which
// copies what it keeps before the call returns. Holds pointers, so it has the natural 64-bit size.
struct FhEcb {
    const UCHAR* record = nullptr;
    USHORT recordLength = 0;
    USHORT zero = 0;
    const TransportPortInfo* portBlock = nullptr;
    PVOID portWord = nullptr;
    ULONG mergeFlags = 0;
    ULONG syncTimeUs = 0;
    ULONG flags = 0;
    FhEventContext* eventContext = nullptr;
    FhGeneration stamp{};
    ULONG sequence[2]{};
    USHORT implicated = 0;
    USHORT zero2 = 0;
};

// ---- Parameters ---------------------------------------------------------------------------------

// The variables of the Fault Handler table, in table order.
struct FhParameters {
    ULONG BreakpointFlags;
    ULONG CeXoffTmoExpected;
    ULONG DpcCommsEnabled;
    ULONG DpcCommsMissingPacketTmoTime;
    ULONG DpcCommsPacketTmoTime;
    ULONG DpcCommsRetryCount;
    ULONG DpcCommsExtendedRetryCount;
    ULONG DpcCommsBadSourceInterval;
    ULONG DeadTimeCallout;
    ULONG DeadTimeEntry;
    ULONG DeadTimeDu;
    ULONG IopResetFlag;
    ULONG MaxCalloutList;
    ULONG MaxLocalDeviceTmo;
    ULONG MaxOobReceivePathCount;
    ULONG MaxTimeCallout;
    ULONG MaxTimeDu;
    ULONG MaxTimeEntry;
    ULONG DeconfigTimeCe;
    ULONG DeconfigTimeIop;
    ULONG DeconfigTimeCeLong;
    ULONG DeconfigTimeIopLong;
    ULONG JoinWaitTmo;
    ULONG LogFileKb;
    ULONG ZicWarningBiasTime;
    ULONG MinDpcCommsLogKb;
    ULONG MinEdLogKb;
    ULONG RecheckTime;
    ULONG RecoverableErrorReportingInterval;
    ULONG ResynchBiasTime;
    ULONG SyncTimeBadSwtackXrn;
    ULONG SyncTimeBugcheck;
    ULONG SyncTimeCeCommFailure;
    ULONG SyncTimeDeviceError;
    ULONG SyncTimeIllegalMessage;
    ULONG SyncTimeInvalidMessage;
    ULONG SyncTimeProviderCommFailure;
    ULONG SyncTimeResynchTimeout;
    ULONG SyncTimeSwtackTimeout;
    ULONG SyncTimeSyserr;
    ULONG SyncTimeUnknownIopClient;
    ULONG SyndromeListMin;
    ULONG MaxThresholdWritebackErrors;
    ULONG TickIncrement;
    ULONG WaitTimeEntry;
    ULONG WaitTimeCallout;
    ULONG WaitTimeDu;
    // Read, and nothing depends on them.
    ULONG DbgprintBufferSize;
    ULONG DebugFlags;
    ULONG NtIsrDpcTimerValue;
    ULONG NtSpinlockTimerValue;
    ULONG MaxThresholdWritebackInitTime;
};

constexpr ULONG kFhNever = 0xFFFFFFFF;  // RESYNCH BIAS TIME: never

// What the parameters become once read.
struct FhConverted {
    // Exchange waits in ticks of TICK INCREMENT microseconds.
    ULONG deadTicksCallout, deadTicksEntry, deadTicksDu;
    ULONG maxTicksCallout, maxTicksDu, maxTicksEntry;
    ULONG waitTicksEntry, waitTicksCallout, waitTicksDu;
    // Intervals in 100-ns units.
    LONGLONG deconfigCe, deconfigIop, deconfigCeLong, deconfigIopLong;
    LONGLONG ceXoffExpected, zicWarningBias, resynchBias;  // resynchBias all-ones: never
    LONGLONG badSourceInterval, recoverableErrorInterval;
    // Relative kernel due times (negative, 100-ns units).
    LONGLONG joinWaitDue, recheckDue, packetTmoDue, missingPacketTmoDue;
};

// Fixed by the own IOP id.
struct FhIopConstants {
    ULONG ownIopId;
    ULONG ownIndex;
    ULONG ownNode;
    USHORT ownPathBit;
    ULONG ownReceivePath;
    ULONG ownCeLinkReceivePaths;
    ULONG peerIopId;
    USHORT peerPathBit;
    ULONG iopNumber;
    bool lowerNumbered;
};

// The own IOP's (and, from their messages, the other IOPs') fault sequence record.
struct FhFaultSequence {
    ULONG sequence[2];
    ULONG exchangeState;
    ULONG receivedMasks[3];
};
static_assert(sizeof(FhFaultSequence) == 24);

// State-machine states, indexes of the state table.
constexpr USHORT FHSTATE_DEFAULT = 0;
constexpr USHORT FHSTATE_IDLE = 1;
constexpr USHORT FHSTATE_DISPATCH_ECB = 2;
constexpr USHORT FHSTATE_SYNC = 3;
constexpr USHORT FHSTATE_DEFER_EVENT = 4;
constexpr USHORT FHSTATE_DEFER_EVENT_REENTRY = 5;
constexpr USHORT FHSTATE_COMMON = 6;
constexpr USHORT FHSTATE_EXECUTE = 7;
constexpr USHORT FHSTATE_EXECUTE_DPC_DU_LIST = 8;
constexpr USHORT FHSTATE_QUEUE_REPORT = 9;
constexpr USHORT FHSTATE_SET_TIMER = 10;
constexpr USHORT FHSTATE_TIMER_REENTRY = 11;
constexpr USHORT kFhStateCount = 12;

// Event-context flags.
constexpr ULONG SCB_DPC_COMMS_REQUIRED = 0x1;
constexpr ULONG SCB_DPC_COMMS_IN_PROGRESS = 0x2;
constexpr ULONG SCB_ED_LIST_EXHAUSTED = 0x4;
constexpr ULONG SCB_TUPLES_PARTITIONED = 0x8;
constexpr ULONG SCB_NO_DU2_ANSWER = 0x10;
constexpr ULONG SCB_COMPARE_DATA = 0x20;

// Exchange states of a fault sequence record.
constexpr ULONG FH_STATE_INIT = 1;
constexpr ULONG FH_STATE_SYNC = 2;

// Error flags (the first word of the error context) this part sets or reads.
constexpr ULONG SYSFLAGS_ED_DEFER = 0x8;
constexpr ULONG SYSFLAGS_BUGCHECK_IMMEDIATE = 0x10;
constexpr ULONG SYSFLAGS_DEFERRED_EDS_ON_LIST = 0x20;
constexpr ULONG SYSFLAGS_IOPCTL_REMOVE_IOP = 0x40;
constexpr ULONG SYSFLAGS_IOPCTL_REMOVE_CE = 0x80;
constexpr ULONG SYSFLAGS_TOS_SHUTDOWN_PENDING = 0x100;
constexpr ULONG SYSFLAGS_SYNC_WITH_OTHER_FH = 0x200;
constexpr ULONG SYSFLAGS_BUGCHECKEX = 0x800;
constexpr ULONG SYSFLAGS_ED_LIST_EXHAUSTED = 0x1000;
constexpr ULONG SYSFLAGS_CALLOUT_OVERFLOW = 0x2000;
constexpr ULONG SYSFLAGS_CALLED_SELECT_DECONFIG_TUPLE = 0x4000;
constexpr ULONG SYSFLAGS_CALLED_SELECT_DECONFIG_UNIT = 0x8000;
constexpr ULONG SYSFLAGS_CE_XOFF_TMO_EXPECTED = 0x40000;
constexpr ULONG SYSFLAGS_CES_DIVERGENT = 0x80000;
constexpr ULONG SYSFLAGS_IOP_CE_PATH_ERROR = 0x100000;
constexpr ULONG SYSFLAGS_PARTITION_MODE_OK = 0x400000;
constexpr ULONG SYSFLAGS_PARTITION_INHIBIT = 0x800000;
constexpr ULONG SYSFLAGS_MERGED_SCB_CALLOUT_LIST = 0x200000;
constexpr ULONG SYSFLAGS_EXEC_NO_DEFER = 0x1000000;
constexpr ULONG SYSFLAGS_TUPLES_PARTITIONED = 0x4000000;
constexpr ULONG SYSFLAGS_CE_PLATFORM_ERRORS = 0x8000000;
constexpr ULONG SYSFLAGS_CE_LAST_RESYNCH = 0x10000000;
constexpr ULONG SYSFLAGS_REMOVE_ALWAYS = 0x20000000;
constexpr ULONG SYSFLAGS_CE_REMOVAL_PENDING = 0x40000000;

// Error context (168 bytes) and event summary (476 bytes, descriptor offsets 32-507).
constexpr ULONG kFhErrorContextBytes = 168;
constexpr ULONG kFhEcErrorFlags = 0;
constexpr ULONG kFhEcSecondFlags = 4;
// The fault-context summary's set of IOPs that entered the event's agreement (entry messages).
constexpr ULONG kFhSummaryEnteredIops = 156;
constexpr ULONG kFhEcHeartbeatLost = 12;
// Second flags: compare-error data collection.
constexpr ULONG SYSFLAGS2_ZICDATA_COMPARE_INPG = 0x1;
constexpr ULONG SYSFLAGS2_ZICDATA_COMPARE_BLOCK = 0x2;
constexpr ULONG SYSFLAGS2_ZICDATA_COMPARE_SEQ = 0x4;
constexpr ULONG SYSFLAGS2_ZICDATA_COMPARE_OVERFLOW = 0x8;
constexpr ULONG kFhEcAnalysisFlags = 8;
constexpr ULONG kFhEcPresent = 14;       // u16 element bits, valid when the next byte is 1
constexpr ULONG kFhEcPresentValid = 16;
constexpr ULONG kFhEcActive = 18;
constexpr ULONG kFhEcIsolated = 22;
constexpr ULONG kFhEcRemovedOutOfBand = 24;
constexpr ULONG kFhEcDivergentCes = 26;
constexpr ULONG kFhEcCompareErrorCes = 30;
constexpr ULONG kFhEcRemovalFilter = 32;
constexpr ULONG kFhEcNewlyRemoved = 34;
constexpr ULONG kFhEcRemoved = 36;
constexpr ULONG kFhEcImplicated = 38;
// CE1's and CE2's error records (64 bytes each): u32 counts at 0 and 4, then the times as the
// complement of their age, so that the larger value is the more recent: 8 the last ZIC internal
// warning, 16 memory error, 24 other platform error, 32 and 40 the accepted recoverable ones, 48
// the last callout, 56 the activation.
constexpr ULONG kFhEcCeRecords = 40;
constexpr ULONG kFhCeRecordBytes = 64;
// Analysis flags: each is set when an evaluated pattern leaf lacks the property.
constexpr ULONG SYNFLAGS_NOT_TOS_SHUTDOWN_EVENT = 0x1;
constexpr ULONG SYNFLAGS_NOT_REMOVAL_EVENT = 0x2;
constexpr ULONG SYNFLAGS_NOT_REMOVAL_EVENT_LONG = 0x4;
constexpr ULONG SYNFLAGS_NOT_IOP_SHUTDOWN = 0x8;
constexpr ULONG SYNFLAGS_SHORT_SYNDROME = 0x10;  // a pattern was evaluated before it was complete
constexpr ULONG SYNFLAGS_NOT_CE_REMOVAL_EVENT = 0x20;
constexpr ULONG kFhSummaryBytes = 476;
constexpr ULONG kFhSummaryBase = 32;  // the summary's offset in the fault-context descriptor
// The present and active elements the peers reported in their callout messages (summary words).
constexpr ULONG kFhSummaryPeerActive = 154;
constexpr ULONG kFhSummaryPeerPresent = 180;

// One of the three event contexts. Everything from `block` on is event data, cleared when the
// context is reused; the DPCs and the timer before it stay initialised.
struct FhEventContext {
    FhEventContext* next;
    KDPC armTimerDpc;
    KTIMER timer;
    KDPC expiryDpc;
    KDPC datagramDpc;
    // ---- event data ----
    FhEcb* block;
    USHORT state;
    const UCHAR* record;
    USHORT recordLength;
    // The report record that opened the event, as far as the entry message carries it: the
    // report's own lives on its caller's stack, and a deferred event runs on after that returned.
    UCHAR recordKept[kFhctlEntryRecordMax];
    ULONG contextFlags;
    ULONG chosenTuple;
    ULONG firstLogPos;
    ULONG lastLogPos;
    bool logged;  // the event logged descriptors
    ULONG duCount;
    ULONG du[32];
    ULONG calledOut;
    ULONG cePartners;
    ULONG removed;
    ULONG reportFlags;
    ULONG thresholdCounted;
    ULONG recheckCount;
    UCHAR savedErrorContext[kFhErrorContextBytes];
    ULONG savedDu[32];
    ULONG savedDuCount;
    FhDpcCommsExchange exchange;
};

// Error descriptors: a 32-byte head, then the data.
constexpr ULONG kFhEdHeadBytes = 32;
constexpr UCHAR FH_ED_LOG_ONLY = 0x02;
constexpr UCHAR FH_ED_COUNTED = 0x04;
constexpr UCHAR FH_ED_NOT_COUNTED = 0x08;
constexpr UCHAR FH_ED_IN_LOG = 0x10;
constexpr ULONG kFhFaultContextBytes = 744;  // without its DU entries
// FhAllocLogSpace flags.
constexpr ULONG FH_ALLOC_FATAL = 1;
constexpr ULONG FH_ALLOC_UNCLEARED = 2;

// What the check routines keep for one event.
struct FhCheckEvent {
    // Ids 128-152 by sending CE (CE1-CE3): the IOP-only error paths seen, bit (path >> 4).
    UCHAR seenPaths[25][3];
    // The shutdown report kept for the final bug check.
    bool shutdownKept;
    ULONG shutdownStatus;
    ULONG shutdownParameter;
    ULONG shutdownStamp;
    ULONG shutdownLine;
    char shutdownFile[7];  // the first up to six characters of the file's base name
    // A ZIC transport record from the own receive path, which opens the event's exchange.
    bool transportErrorKept;
    USHORT transportErrorId;
    USHORT transportErrorPath;
    // A link transport's fault about a peer IOP that is not present (not yet in service, or gone).
    bool linkFaultOfAbsentPeer;
    // A link transport's fault about the active peer IOP while the own IOP is joining it.
    bool linkFaultOfPeerDuringOwnJoin;
};

// What one run of the state machine works on for the current event (shared by the handlers; all
// processors are held while it changes).
struct FhRunData {
    UCHAR errorContext[kFhErrorContextBytes];
    UCHAR summary[kFhSummaryBytes];
    ULONG syndromeCount;
    ULONG remResults[7];
    LONGLONG eventStart;       // performance counter
    LONGLONG lastEventStart;   // system time at the previous event's start, 0 for none
    ULONG eventFirstPos;       // error-descriptor log position at the event's start
    ULONG grownSinceAnalysis;  // descriptors (not the fault context) logged since the analysis
    bool deferrable;           // the analysis' two syndrome-list marks
    bool urgent;
    FhCheckEvent checks;
    // The decision of the current analysis, which the execution carries out: the DU list, the
    // callout set (callout bits of the DU table: CEs, IOPs, groups, tuples, links), the CE that
    // goes with a called-out IOP, and the IOPs that agreed to it (element bits 0x10-0x40).
    FhDuList decisionDus;
    ULONG decisionCallout;
    ULONG decisionCePartner;
    ULONG decisionAgreeingIops;
};

// Syndrome-list entry: the pattern node reached, element-to-role and role-to-element bindings,
// the marks of the error that opened it.
struct FhSyndromeEntry {
    const ULONG* node;
    UCHAR elementRole[7];
    UCHAR roleElement[7];
    ULONG marks;
    ULONG spare;
};

constexpr ULONG kFhCompareBufferBytes = 65584;  // 48-byte descriptor head and 64 KB of data
constexpr ULONG kFhMaxDuEntries = 32;           // every DU list the fault handler keeps or exchanges

// ---- What the tests see of submitted blocks, and the tests' knobs ---------------------------------

// How a block reached the state machine.
enum class FhSubmission : UCHAR { Queued = 1, Submitted = 2, Run = 3 };

// One submitted block as the entries saw it: the block (its record pointer cleared), the record's
// bytes and how it came.
struct FhSubmittedBlock {
    FhEcb ecb{};
    UCHAR record[kFhMaxRecordBytes]{};
    FhSubmission path = FhSubmission::Queued;
    KIRQL irql = 0;
};

constexpr ULONG kFhKeptBlocks = 64;

struct FhTestHooks {
    // Every submitted block, the last kFhKeptBlocks of them kept in a ring.
    ULONG submitted = 0;
    FhSubmittedBlock kept[kFhKeptBlocks]{};
    // Blocks by error id (0: record-less), all of them and those run at once.
    ULONG byErrorId[kFhErrorIds]{};
    ULONG runByErrorId[kFhErrorIds]{};
    // A test's knob for the analysis and agreement: it decides nothing (and polls for no peer), so
    // that a test of another part sees that part's reports without the fault handler taking
    // elements out.
    bool decideNothing = false;
    // A test's knob for the agreement's loss: FHCTL messages leave for the own IOP and the CE pair
    // only, so the peer IOP hears none of them and both IOPs decide alone (counted in
    // `fhctlDropped`), while everything else (records, the datagrams) still flows.
    bool dropFhctlToPeer = false;
    ULONG fhctlDropped = 0;
    // Records collected for fault-condition blocks, and the last status that ended a collection.
    ULONG drainedRecords = 0;
    NTSTATUS lastDrainStatus = 0;
    // What the stand-ins were asked to do; `analyses` counts the runs of the analysis and agreement.
    ULONG analyses = 0;
    ULONG syncRequests = 0;
};

// ---- The fault handler's state on one IOP -------------------------------------------------------

struct FhState : platform::ImageData {
    bool started = false;
    FhParameters params{};
    FhConverted converted{};
    FhIopConstants iop{};
    FhGeneration generation{};
    LONGLONG startSystemTime = 0;
    FhFaultSequence sequences[3]{};
    LONGLONG removalTimes[6]{};     // CE1-CE3, IOP1-IOP3: last removal, 0 when none
    ULONG ceErrorCounts[2][2]{};    // CE1, CE2: the two counters of the CE error record
    // CE1, CE2: the times of the CE error record (interrupt time, 0 never): the last ZIC internal
    // warning, memory error, other platform error, accepted recoverable memory error, accepted
    // recoverable platform error, callout.
    ULONGLONG ceErrorTimes[2][6]{};
    // Per element 0-6: the interrupt time of its last ZIC internal warning, 0 never.
    ULONGLONG zicWarningTimes[7]{};
    // The ZIC internal warnings over the other IOP's CE links: row CE1 or CE2, column by error
    // path (other, CE1, CE2, both).
    ULONG zicWarningLinks[2][4]{};
    ULONG ceReportedCounts[2][2]{};
    LONGLONG lastBadSourceEvent = 0;
    bool badSourceReported = false;

    KSPIN_LOCK lock = 0;
    PKDPC wakeDpc = nullptr;
    PKDPC deferralDpc = nullptr;
    FhEventContext* contexts[3]{};
    FhEventContext* current = nullptr;
    FhSyndromeEntry* syndromeList = nullptr;
    ULONG syndromeCapacity = 0;  // without the spare entry
    UCHAR* edLog = nullptr;
    ULONG edLogBytes = 0;
    NTSTATUS startFailure = 0;  // set when FhInitialize refuses its parameters
    // The error-descriptor log as a ring: the next free position, the first position still
    // needed (up to the next free one), and where the last descriptor before a wrap ended.
    ULONG edNext = 0;
    ULONG edFirstBusy = 0;
    ULONG edWrap = 0;
    FhRunData run{};
    FhEventContext* taken = nullptr;  // the completed context the thread works on

    // The history file, once opened by the thread, and its name.
    HrlHandle* history = nullptr;
    WCHAR historyName[kFhHistoryNameChars]{};
    bool historyNameRead = false;
    ULONG eventsWritten = 0;  // completed events the thread has written and posted
    UCHAR* datagramLog = nullptr;
    ULONG datagramLogBytes = 0;
    UCHAR* compareBuffers[2]{};
    // Set by the first compare chunk taken, cleared once the thread has written the buffers.
    volatile LONG compareCollecting = 0;
    KEVENT wakeEvent{};
    volatile LONG threadIdle = 1;
    bool threadStarted = false;
    KPRIORITY threadPriority = 0;  // what the thread runs at
    KBUGCHECK_CALLBACK_RECORD bugCheckRecord{};
    UCHAR bugCheckBuffer[kFhBugCheckBufferBytes]{};

    // The ZIC polled service, once a ZIC port has registered.
    PVOID zicAdapterContext = nullptr;
    ZicxServiceTable* zicServiceTable = nullptr;

    // Set while the state machine runs (re-entry guard), and once the fault handler has condemned
    // the local IOP.
    volatile LONG machineRunning = 0;
    volatile LONG localIopCondemned = 0;

    // Transactions of the CEs for clients that no one registered, as the dispatcher reported them;
    // those whose report the "Unknown IOP Client" threshold held back; and whether it holds them.
    ULONG unknownClientRequests = 0;
    ULONG unknownClientHeld = 0;
    volatile LONG unknownClientHolding = 0;

    // The interrupt time (100 ns) during which some processor ran the fault handler's state
    // machine or a submission waited for the peer: the work that holds the IOP's processors (the
    // thread writes the history at passive level, pre-emptible, and is left out). Runs on several
    // processors at once count once (a depth, and the start of the outermost run).
    ULONGLONG busyTime = 0;
    ULONGLONG busySince = 0;
    volatile LONG busyDepth = 0;

    // The syndrome table and the pattern tree the classification uses (the built-in ones; a test
    // may put others in their place).
    const FhSyndromeRow* syndromeTable = nullptr;
    FhPatternTree patterns{};

    FhThreshState thresh{};
    FhOobState oob{};
    FhExecState exec{};
    FhDpcCommsState dpcComms{};
    FhCommsState comms{};
    FhTestHooks testHooks{};
};

FhState& Fh();

// ---- Start-up, ports, events (fhinit.cpp) -------------------------------------------------------

// Reads the parameters, fixes the per-IOP constants, creates the generation, the event contexts,
// the buffers, the thread and the bug-check callback. False makes the monitor's start fail, with
// the status FhStartFailure then gives.
BOOLEAN FhInitialize();
// Why FhInitialize answered false: STATUS_VLX_INVALID_ARGUMENT for log sizes that do not fit
// 32 bits, else STATUS_UNSUCCESSFUL.
NTSTATUS FhStartFailure();
// Each port IOPX registers: a ZIC port serving the CEs gives the fault handler its polled service.
void FhRegisterTransportPort(const TransportPortInfo& port);
// Reads the Fault Handler table into `p` with the reading rule (default, minimum, maximum) and
// makes the conversions; the syndrome-list capacity without its spare entry.
void FhReadParameters(FhParameters& p);
void FhConvertParameters(const FhParameters& p, FhConverted& c);
ULONG FhSyndromeCapacity(const FhParameters& p);
// The per-IOP constants of IOP 17 or 18; false for any other id.
bool FhIopConstantsOf(ULONG iopId, FhIopConstants& out);

// Events, source "VlxMon", component 19.
NTSTATUS FhPostEvent(ULONG code, const WCHAR* strings, ULONG stringBytes, ULONG stringCount, const void* data,
                     ULONG dataBytes, bool notToCes);
// The names of the elements of `mask` joined with ", ", "(none)" for none. A given event buffer
// is used (and returned when the post fails); else one is taken.
NTSTATUS FhPostElementMaskEvent(ULONG code, ULONG mask, PVOID eventBuffer, ULONG postFlags);
NTSTATUS FhPostElementEvent(ULONG code, ULONG elementIndex1, ULONG elementIndex2);
void FhPostCeCounterEvents();
void FhReportBadDatagramSource();

// The bug-check callback, and the fault-insertion request of the system-management table.
void FhBugCheckCallback(PVOID buffer, ULONG length);
constexpr ULONG FH_FIST_FORCE_CRASH = 183507;
// mode: 0 or 1, as the system-management request's action bits chose it.
NTSTATUS FhFistRequest(ULONG requestCode, ULONG mode);

// ---- Submission ---------------------------------------------------------------------------------

// Under the fault-handler spin lock; returns 0.
ULONG FhQueueEcb(FhEcb* ecb);
// Runs the machine synchronised and waits for the peer when asked; the caller holds the spin lock.
UCHAR FhSubmitEcb(FhEcb* ecb);
// Runs the machine directly; the caller is at the ZIC transport's interrupt level or above.
BOOLEAN FhRunStateMachine(FhEcb* ecb);

// ---- Reports (fhexport.cpp) ---------------------------------------------------------------------

struct VersionStamp;

[[noreturn]] void VlxFh_BugCheck(ULONG component, ULONG line, const char* sourceFile, const VersionStamp* version,
                                 NTSTATUS status, ULONG_PTR parameter);
[[noreturn]] void VlxFh_BugCheckSynch(ULONG component, ULONG line, const char* sourceFile,
                                      const VersionStamp* version, NTSTATUS status, ULONG_PTR parameter);
// The forms without a version stamp (the record's stamp stays zero).
[[noreturn]] inline void VlxFh_BugCheck(ULONG component, ULONG line, const char* sourceFile, NTSTATUS status,
                                        ULONG_PTR parameter) {
    VlxFh_BugCheck(component, line, sourceFile, nullptr, status, parameter);
}
[[noreturn]] inline void VlxFh_BugCheckSynch(ULONG component, ULONG line, const char* sourceFile, NTSTATUS status,
                                             ULONG_PTR parameter) {
    VlxFh_BugCheckSynch(component, line, sourceFile, nullptr, status, parameter);
}
UCHAR VlxFh_ForceLocalIopShutdown(ULONG component, ULONG line, const char* sourceFile, const VersionStamp* version,
                                  NTSTATUS status, ULONG_PTR parameter, ULONG callerDataBytes, const void* callerData,
                                  ULONG flags);
NTSTATUS VlxFh_DeviceError(ULONG clientId, ULONG word2, ULONG word3);
// The caller's fault record: u32 length, u16 error type (1 disk I/O timeout, 2 disk I/O failed,
// 3 watchdog I/O timeout, 4 watchdog I/O failed), u16 device, u16 error count, u16 timeout, more.
void VlxFh_LocalIopHardwareFault(const void* faultRecord);
void VlxFh_InvalidMessage(ULONG detail, ULONG word2);
ULONG VlxFh_ProviderCommFailure(ULONG providerId, ULONG iopId, NTSTATUS status, ULONG parameter);
ULONG VlxFh_ProviderCommFailureEx(ULONG providerId, ULONG iopId, NTSTATUS status, ULONG parameter, ULONG fatalAllowed);
ULONG VlxFh_BadSwtackXrn(ULONG xrnWord0, ULONG xrnWord1);
// `state`: 16 bytes {IOP 17's response word, IOP 18's response word, two words} or null.
void VlxFh_SwtackTimeout(ULONG xrnWord0, ULONG xrnWord1, const void* state, ULONG timeoutCase);
UCHAR VlxFh_FaultNotificationSynch(PVOID transportWord);
BOOLEAN VlxFh_IsActive(PULONG firstSequenceWord);

// The monitor's own entries.
struct IopxFaultCondition;
BOOLEAN FhReportFaultCondition(const IopxFaultCondition& condition);
BOOLEAN FhReportIllegalMessage(ULONG line, const char* sourceFile, const VersionStamp* version,
                               const IopPacketDescriptor* packet);
BOOLEAN FhReportUnknownIopClient(ULONG word1, ULONG word2);
void FhReportCeCommFailure(ULONG target, ULONG kind, ULONG word1, ULONG word2);
void FhReportCeCommFailureSynch(ULONG target, ULONG kind, ULONG word1, ULONG word2);
ULONG FhProviderCommFailureSynch(ULONG providerId, ULONG iopId, NTSTATUS status, ULONG parameter);
[[noreturn]] void FhBugCheckHoldingLock(ULONG component, ULONG line, const char* sourceFile, NTSTATUS status,
                                        ULONG_PTR parameter);
void FhSubmitNop();
void FhSubmitDpcDuList();

// Report builders, also used by the tests: each fills `record` (at least its size) and `ecb`.
void FhBuildShutdown(UCHAR* record, FhEcb& ecb, ULONG component, ULONG line, const char* sourceFile,
                     const VersionStamp* version, NTSTATUS status, ULONG_PTR parameter, ULONG callerDataBytes,
                     const void* callerData, ULONG flags);
// False for a target or kind outside those listed.
bool FhBuildCeCommFailure(UCHAR* record, FhEcb& ecb, ULONG target, ULONG kind, ULONG word1, ULONG word2);
// False for a case outside 1-8.
bool FhBuildSwtackTimeout(UCHAR* record, FhEcb& ecb, ULONG xrnWord0, ULONG xrnWord1, const void* state,
                          ULONG timeoutCase);
void FhBuildIllegalMessage(UCHAR* record, FhEcb& ecb, ULONG line, const char* sourceFile, const VersionStamp* version,
                           const IopPacketDescriptor* packet);

// ---- State machine (fhsm.cpp) --------------------------------------------------------------------

BOOLEAN FhEcbIsCurrent(const FhEcb* ecb);
void FhBeginEvent(bool keepStart);
void FhDispatchEcb(FhEcb* ecb);
// The DPC that starts the fault-handler thread on a completed event.
void FhQueueThreadWake();
// Brackets fault-handler work for `busyTime`; nests.
void FhBusyEnter();
void FhBusyLeave();

// ---- Error-descriptor log (fhsm.cpp) ---------------------------------------------------------------

UCHAR* FhAllocLogSpace(ULONG size, ULONG flags);
// Counts a descriptor against its receive path and, with `log`, copies it into the log; answers
// the logged copy or none.
UCHAR* FhLogEd(UCHAR* ed, bool log);
// Counts a descriptor against its receive path once (unless it is not to be counted); false when
// that makes the path excessive and the descriptor is dropped.
bool FhCountEd(UCHAR* ed);
// Builds a descriptor from a report's record (the own receive path) and logs it; false when the
// record is too short to hold its head.
bool FhLogReport(const UCHAR* record, ULONG length, UCHAR extraFlags);
// Writes the event's fault-context descriptor when the event logged anything.
void FhWriteFaultContext(FhEventContext& ctx);
inline ULONG FhErrorFlags() { return wire::LoadU32(Fh().run.errorContext + kFhEcErrorFlags); }
inline void FhSetErrorFlags(ULONG bits) { wire::StoreU32(Fh().run.errorContext, FhErrorFlags() | bits); }

// ---- Syndrome analysis (fhsyn.cpp) ---------------------------------------------------------------

// Checks and refines a descriptor, places it in the syndrome list and, with `log`, logs it; answers
// the logged copy or none.
UCHAR* FhClassifyEd(UCHAR* ed, bool log);
// A cleared entry as a new pattern starts it: the row's class as marks, the own IOP bound to role
// 4 (class 0x01), the own tuple's CE to role 1 with the tuple pairing (class 0x02).
void FhOpenSyndromeEntry(FhSyndromeEntry& entry, ULONG cls, const FhIopConstants& iop);
// Binds element e (1-6) to role r (1, 2 CE roles, 4, 5 IOP roles), with the tuple pairing when the
// entry has it; false, the entry unchanged, when that conflicts with the entry's bindings.
bool FhBindRole(FhSyndromeEntry& entry, ULONG e, ULONG r);
// Whether one branch takes a descriptor {id, receive path, error path}; on success the entry's
// bindings are extended, on failure they are as before.
bool FhMatchPatternNode(USHORT id, USHORT receivePath, USHORT errorPath, FhSyndromeEntry& entry,
                        const ULONG* branch);
// Tries the root branches of the id; on success the entry moves to the branch's next node.
bool FhStartPattern(const FhPatternTree& tree, USHORT id, USHORT receivePath, USHORT errorPath,
                    FhSyndromeEntry& entry);
// Tries the branches of the entry's current node.
bool FhAdvancePattern(const FhPatternTree& tree, USHORT id, USHORT receivePath, USHORT errorPath,
                      FhSyndromeEntry& entry);
// The check routines of the syndrome table's rows (fhcheck.cpp), by error id; null for a row
// without one.
FhCheckRoutine FhCheckRoutineOf(ULONG id);

// A decoded ZIC status block: its element (1 CE1, 2 CE2, 4 IOP1, 5 IOP2) and, as element bits,
// the peers whose power is gone, whose cable is gone, that were reset, and per adapter state 0-3
// the peers whose port is in it (the element itself joins its power-gone set when its own power
// is gone).
struct FhZicDecoded {
    UCHAR element;
    USHORT powerGone;
    USHORT cableGone;
    USHORT reset;
    USHORT portState[4];
};
// False for an unknown element code, another element than `expected` (0: any), or port flags
// that contradict each other.
bool FhDecodeZicStatus(const ZicStatusBlock& block, UCHAR expected, FhZicDecoded& out);
// The common check of a ZIC card record: answers a bogus path or 0; with `collect` the decoded
// blocks' masks join the event's per-element masks. The elements of the decoded source, CE and
// local blocks come back (0 for a block absent or not decoded).
USHORT FhCheckZicSyserr(UCHAR* ed, bool collect, UCHAR* source, UCHAR* ce, UCHAR* local);

// Adds a decoded block's masks to the event's masks of the element it describes, and the element
// to the message sources.
void FhCollectZicDecoded(const FhZicDecoded& decoded);

// The recheck of links, power and reset from the masks the event's ZIC status blocks gave: 350,
// 279 and 365 descriptors for the present elements, classified and logged.
void FhRecheckLinks();

// Compare-error data (kind 96) from CE1 or CE2 into that CE's buffer (records from other sources
// are ignored); false when the record's checksum does not hold: nothing is taken.
bool FhStoreCompareData(const UCHAR* ed);
// The rate limit of a CE's recoverable platform errors (kind 151): its counts and times go into the
// CE's error record; false drops the record.
bool FhAcceptPlatformError(const UCHAR* ed);

// Whether the catch-all patterns can hold a descriptor with these paths: a receive path of IOP 0-2
// and CE 0-2, an error path of CE1, CE2, IOP1 and IOP2 bits only.
bool FhPathsBindable(USHORT receivePath, USHORT errorPath);

// ---- The fault-handler thread (fhthread.cpp) -----------------------------------------------------

void FhThread(PVOID);
// Opens the history file (nothing under NOVLX); false when it could not be opened.
BOOLEAN FhOpenHistoryFile();
// Under the spin lock and synchronised with the ZIC interrupt: releases the previously taken
// event's log space and takes the current context when its event is complete.
BOOLEAN FhTakeCompletedEvent(bool* noWork);
void FhProcessCompletedEvent();
// Writes one completed event's descriptors (one or two pieces) as one history record and posts
// the event that points at it.
NTSTATUS FhLogEventRecords(const UCHAR* first, ULONG firstBytes, const UCHAR* second, ULONG secondBytes);
