// The CE transport's state and its internal services: the mode, the parameters, the client
// table, the pools in the CE's memory, the list primitives, the counters and the SYSERR reports.
//
// The state is one record of values per CE (the driver's State): guest addresses where a pointer
// would be, so that a running CE's transport can be copied whole to a joining CE. Everything the
// card reads or writes lies in the CE's memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "include/status.h"
#include "include/syserr.h"
#include "include/version.h"
#include "platform/nt/driver.h"
#include "platform/nt/ke.h"
#include "platform/nt/mm.h"
#include "platform/nt/pool.h"
#include "platform/nt/rtl.h"
#include "src/ceplat/ceplat.h"
#include "src/cex/cex.h"
#include "src/cex/cex_fist.h"
#include "src/cex/cex_ils.h"
#include "src/cex/cex_imgpatch.h"
#include "src/cex/cex_qiarm.h"
#include "src/cex/cex_qihooks.h"
#include "src/zicapi/zicapi.h"

namespace platform::hal {
struct CexHalCallbackTable;
}
namespace cpu {
class Ia32;
}

// The quantum record the quantum processing is handed.
constexpr ULONG CEX_QUANTUM_RECORD_SIZE = 368;

// ---- Modes -------------------------------------------------------------------------------------

enum CexMode : ULONG {
    CEX_MODE_ORDINARY = 0,
    CEX_MODE_SINGLE_LOCKSTEP = 1,
    CEX_MODE_DUAL_LOCKSTEP = 2,
};

// The transport's own version: 4.0, build 211.
constexpr VersionStamp CEX_VERSION = VersionStamp::Product(4, 0, 211);
constexpr ULONG CEX_POOL_TAG = PoolTag("Cex_");

// ---- Parameters --------------------------------------------------------------------------------

struct CexParameters {
    // Read in every mode.
    ULONG RedirScoreboardEntries;
    ULONG FlushScoreboardEntries;
    ULONG Debug;
    ULONG OrDebug;
    ULONG BreakpointControl;
    ULONG QiPDs;
    ULONG ZicXoffTmo;
    ULONG ZicAckTmo;
    ULONG ZicFreezeTmo;
    ULONG ZicInputTmo;
    ULONG LocalCeSyserr;
    ULONG BptOnDivergence;
    ULONG QiDebug;
    ULONG TimeStampInterval;
    ULONG DmaThreshold;
    ULONG ZicFeatures;
    ULONG MemSize;
    ULONG HashBuckets;
    ULONG MemPagesPerCopy;
    ULONG MegPerProgressMsg;
    ULONG SyserrBuffers;
    ULONG MemorySweepState;
    ULONG MemorySweepSize;
    ULONG MemorySweepInterval;
    ULONG MemorySweepStartAddr;
    ULONG MemorySweepEndAddr;
    ULONG PoolPromotion;
    ULONG SynchOverride;
    ULONG SynchCompression;
    ULONG SynchCompressionStride;
    ULONG InhibitSystemBiosCopy;
    ULONG CreditLowWaterMark;
    ULONG ShutdownWaitTime;
    ULONG P1IdleWaitTime;
    ULONG SwtackDelayCount;
    ULONG Fist;
    // The mode table.
    ULONG InternalPDs;
    ULONG P0InternalPDs;
    ULONG RcvDmaListDescriptors;
    ULONG RcvDmaChains;
    ULONG RcvDmaChainSize;
    ULONG XmtDmaChains;
    ULONG XmtDmaChainSize;
    ULONG OversizedXmtDmaChains;
    ULONG OversizedXmtDmaChainSize;
    ULONG ScsiDoubleBuffer;
    ULONG ScsiDoubleBufferCount;
    ULONG QiInterval;
    ULONG QiPacketInterval;  // QiDivisor in ordinary mode
    ULONG FistPollInterval;
    ULONG CreditRequestThrottle;
    ULONG QiRcvCountMultiplier;
    ULONG QiSendCountMultiplier;
    ULONG ProcStatsPacketInterval;
    ULONG InhibitRcc3SbeReporting;
    ULONG InhibitPlatformErrorPolling;
    ULONG CorrectableReportDivisor;
    ULONG MaxNullIsrEntries;
};

// Every value at its default for the mode, as the registry read starts from.
CexParameters CexDefaultParameters(CexMode mode);

// ---- Counters ----------------------------------------------------------------------------------

enum CexGeneralCounter : ULONG {
#define CEX_GENERAL_COUNTER(name) CEXG_##name,
#define CEX_PACKET_COUNTER(name)
#include "src/cex/cex_counters.def"
#undef CEX_GENERAL_COUNTER
#undef CEX_PACKET_COUNTER
    CEX_GENERAL_COUNTERS
};
enum CexPacketCounter : ULONG {
#define CEX_GENERAL_COUNTER(name)
#define CEX_PACKET_COUNTER(name) CEXP_##name,
#include "src/cex/cex_counters.def"
#undef CEX_GENERAL_COUNTER
#undef CEX_PACKET_COUNTER
    CEX_PACKET_COUNTERS
};
static_assert(CEX_GENERAL_COUNTERS == 41 && CEX_PACKET_COUNTERS == 93);

// ---- Records in the CE's memory ----------------------------------------------------------------

// A send, long-send or receive DMA chain: `ElementCount` 8-byte elements at `Address`, inside one
// page and ending at page offset 4064 or below.
struct CexDmaChain {
    LIST_ENTRY Links;
    ULONG ElementCount;
    ULONG Address;   // guest
    ULONG Physical;
    ULONG Spare;
};

// A receive DMA list of a port: a ZicDmaList over a 4048-byte area (253 entries) that begins at
// the first 16-byte boundary of its own page.
constexpr ULONG CEX_RCV_DMA_LIST_BYTES = 4048;
constexpr ULONG CEX_DMA_PAGE_LIMIT = 4064;
struct CexRcvDmaList {
    LIST_ENTRY Links;
    KSPIN_LOCK Lock;
    ULONG Port;
    ULONG ListAddress;   // guest
    ULONG ListPhysical;
    ULONG Capacity;      // entries, as the library set them
    ULONG Count;         // entries in use
    ULONG ByteCount;
    ULONG DescriptorCount;
    ULONG Spare;
    LIST_ENTRY Descriptors;  // the responses it carries, through their receive links
};

// An internal packet descriptor: its inline DMA element, the descriptor, and the 512 bytes of
// message space that begins at the descriptor's TransactionHeader.
constexpr ULONG CEX_INTERNAL_MESSAGE_BYTES = 512;
struct CexInternalBlock {
    ULONG InlineElement[2];
    CexPacketDescriptor Descriptor;
    UCHAR Space[CEX_INTERNAL_MESSAGE_BYTES];
};
constexpr ULONG CEX_DOUBLE_BUFFER_BYTES = 65536;
struct CexDoubleBufferBlock {
    ULONG InlineElement[2];
    CexPacketDescriptor Descriptor;
    UCHAR Space[CEX_DOUBLE_BUFFER_BYTES];
};

// A SYSERR record of the pool: its list links and the frame as it goes to the adapter.
struct CexSyserrBuffer {
    LIST_ENTRY Links;
    UCHAR Frame[SyserrRecord::kFrameSize];
    UCHAR Pad[4];
};

// A scoreboard entry (its use is the scoreboard's); a hash bucket head has the same shape.
struct CexScoreboardEntry {
    LIST_ENTRY BucketLinks;
    LIST_ENTRY ListLinks;
    KSPIN_LOCK Lock;
    ULONG Key[2];
    ULONG Descriptor;  // guest
    ULONG Flags;
    ULONG Routing[2];
    ULONG Checksum[2];
    ULONG InconsistencyKind;
    ULONG InconsistencyArgument;
    ULONG TargetXrn[2];
};
// The one growth of the flush entries that the scoreboard allows.
constexpr ULONG CEX_SCOREBOARD_RESERVE = 60;

// The per-client lists the kernel's list calls link through.
struct CexClientLists {
    LIST_ENTRY HeldCompletions;
    LIST_ENTRY PendedSends;
    KSPIN_LOCK Lock;
};

// Every list head and lock of the transport, in one block of the CE's memory (a list's last
// entry links back to its head, so the head must lie there too).
struct CexListHeads {
    LIST_ENTRY PdFree;
    KSPIN_LOCK PdFreeLock;
    LIST_ENTRY InternalFree[2];  // [0] the pool (processor 1's in dual-processor lockstep), [1] processor 0's
    KSPIN_LOCK InternalLock[2];
    LIST_ENTRY XmtChains;
    KSPIN_LOCK XmtChainsLock;
    LIST_ENTRY OversizedChains;
    KSPIN_LOCK OversizedChainsLock;
    LIST_ENTRY RcvChains;
    KSPIN_LOCK RcvChainsLock;
    LIST_ENTRY RcvLists[2];
    KSPIN_LOCK RcvListsLock[2];
    LIST_ENTRY SyserrFree;
    KSPIN_LOCK SyserrFreeLock;
    LIST_ENTRY SyserrHeld;
    KSPIN_LOCK SyserrHeldLock;
    LIST_ENTRY QuantumPool;
    KSPIN_LOCK QuantumPoolLock;
    LIST_ENTRY SweepPool;
    KSPIN_LOCK SweepPoolLock;
    LIST_ENTRY DoubleBuffers;  // no lock: used only from serialised lockstep paths
    LIST_ENTRY ScoreboardFree;
    KSPIN_LOCK ScoreboardLock;
    KSPIN_LOCK FatalRecordLock;
    // The send path: descriptors waiting for a DMA chain (or behind one that does), those whose
    // chains are built in link order (the head is on the adapter), and those whose send is done.
    LIST_ENTRY SendWait;
    KSPIN_LOCK SendWaitLock;
    LIST_ENTRY DmaReady;
    KSPIN_LOCK DmaReadyLock;
    LIST_ENTRY SendDone;
    KSPIN_LOCK SendDoneLock;
    // The scoreboard's lists (the free list above): waiting for responses, completed and waiting
    // for a tack list, and the flush lists (types 1 and 3, type 2, type 4).
    LIST_ENTRY ScoreboardActive;
    LIST_ENTRY ScoreboardTackPending;
    LIST_ENTRY ScoreboardFlush[3];
    // The receive path, per port: descriptors waiting for a receive DMA list, lists queued for the
    // adapter (the head is on it), and lists whose DMA has finished.
    LIST_ENTRY RcvWait[2];
    KSPIN_LOCK RcvWaitLock[2];
    LIST_ENTRY RcvReady[2];
    KSPIN_LOCK RcvReadyLock[2];
    LIST_ENTRY RcvFinished[2];
    KSPIN_LOCK RcvFinishedLock[2];
};

// ---- The state -----------------------------------------------------------------------------------

// Client flags.
constexpr ULONG CEX_CLIENT_REGISTERED = 1u << 0;
constexpr ULONG CEX_CLIENT_SEND_COMPLETIONS_DUE = 1u << 1;
constexpr ULONG CEX_CLIENT_SENDS_PENDED = 1u << 2;
constexpr ULONG CEX_CLIENT_BLOCKED = 1u << 3;

struct CexClientEntry {
    UCHAR ClientId;
    ULONG Class;
    ULONG ReceiveContext;
    PCEX_COMPLETION_ROUTINE ReceiveCallback;
    ULONG ReceiveList;  // guest, or 0
    ULONG ReceiveLock;  // guest
    ULONG SendContext;
    PCEX_COMPLETION_ROUTINE SendCallback;
    ULONG SendList;
    ULONG SendLock;
    LONG HeldCompletionCount;
    LONG Flags;
    ULONG Sequence;
};

// What the pool build allocated, so that a failed build gives back everything.
struct CexAllocation {
    ULONG Address;  // guest
    ULONG Bytes;
    ULONG Contiguous;
};
constexpr ULONG CEX_MAX_ALLOCATIONS = 48;

// A range of client ids whose callbacks a pass calls: empty while low > high.
struct CexClientRange {
    ULONG Low;
    ULONG High;
};

// Which fatal record a report uses.
enum CexFatalRecord : ULONG {
    CEX_RECORD_GENERAL = 0,
    CEX_RECORD_INTERRUPT = 1,
    CEX_RECORD_HIGH_IRQL = 2,
    CEX_RECORD_PROCESSOR1 = 3,
};

// What the seams saw, for the tests that drive them.
struct CexSeamCalls {
    ULONG quantumCounter[7];    // callback slots 15-21 (the lockstep quantum counter), by slot - 15
};

// The transport's lists of priority control codes (0-terminated).
constexpr ULONG CEX_ACCEPTABLE_CODES_MAX = 16;
inline constexpr UCHAR CEX_CODES_OUTSIDE_QUANTUM[] = {19, 0};
inline constexpr UCHAR CEX_CODES_IN_QUANTUM[] = {19, 23, 22, 20, 8, 3, 31, 59, 0};

// Work flags of the receive side.
constexpr ULONG CEX_WORK_SYNCH_REQUEST = 1u << 3;   // code 8 seen (its port kept)
constexpr ULONG CEX_WORK_SYNCH_NOTICE = 1u << 5;    // code 10, 11 or 14 seen
constexpr ULONG CEX_WORK_SYNCH_CANCEL = 1u << 6;    // code 15 seen (its port kept)
constexpr ULONG CEX_WORK_PORT_REMOVAL = 1u << 10;   // a port removal is pending (its ports kept)
constexpr ULONG CEX_WORK_TACK_LIST = 1u << 13;      // a tack list is due
constexpr ULONG CEX_WORK_CLEAR_QI_STACK = 1u << 7;  // resynchronisation: the private quantum stack is zeroed

// The receive pass: added to the outstanding count when a pass's scan is finished, so that the
// value alone means "scanned and every body received".
constexpr LONG CEX_RCV_PASS_COMPLETE = 0x40000000;
// What the scan reads from the window of a message other than a response.
constexpr ULONG CEX_SCAN_BUFFER_BYTES = 1024;
// ---- Credit flow control -------------------------------------------------------------------------

// The classes of client, in the order the credit blocks list them.
enum CexCreditClass : ULONG { CEX_CREDIT_SCSI = 0, CEX_CREDIT_ETHERNET = 1, CEX_CREDIT_GENERAL = 2 };
constexpr ULONG CEX_CREDIT_CLASSES = 3;
constexpr ULONG CEX_CREDIT_TIERS = 3;
// A credit block: per class {three size limits, three counts}.
constexpr ULONG CEX_CREDIT_BLOCK_BYTES = 72;
// A credit grant's body: u32 0, u32 5, the block.
constexpr ULONG CEX_CREDIT_GRANT_BYTES = 8 + CEX_CREDIT_BLOCK_BYTES;

// One class's credits. Tiers are indexed 0-2 (tiers 1-3); per-port words by port number, the word
// of index 0 unused.
struct CexCreditTierStats {
    ULONG Charged[3];    // sends charged
    ULONG Refused[3];    // sends refused for lack of this tier's credit
    ULONG GivenBack[3];  // credits given back without use
    ULONG Granted[3];    // the count reached at the port's activation
    ULONG Lowest[3];     // lowest count seen
};
struct CexCreditRecord {
    KSPIN_LOCK Lock;
    CexCreditTierStats Stats[CEX_CREDIT_TIERS];
    ULONG Requests[3];  // credit requests sent
    ULONG SizeLimit[CEX_CREDIT_TIERS];  // the smallest nonzero limit of the ports
    ULONG PortSizeLimit[CEX_CREDIT_TIERS][3];
    ULONG Count[CEX_CREDIT_TIERS][3];
};

// ---- The crash-dump path ---------------------------------------------------------------------------

// What the crash-dump path keeps in the CE's memory: its pending list (the head must lie there, as
// its entries' last link points back to it) and the two 76-byte header buffers, one for sending,
// one for receiving (each described by an MDL made at start).
constexpr ULONG CEX_DUMP_HEADER_BYTES = 76;
struct CexDumpBlock {
    LIST_ENTRY Pending;
    UCHAR SendHeader[CEX_DUMP_HEADER_BYTES];
    UCHAR ReceiveHeader[CEX_DUMP_HEADER_BYTES];
};
// The dump path's state bit in its state word.
constexpr ULONG CEX_DUMP_MODE = 1u << 8;
// A descriptor's response state in the dump path (its scoreboard-entry word).
constexpr ULONG CEX_DUMP_COMPLETE = 1u << 1;
constexpr ULONG CEX_DUMP_DATA_ACCEPTED = 1u << 4;
constexpr ULONG CEX_DUMP_OWED_SHIFT = 9;      // bits 9-10: ports 1-2 owe a response
constexpr ULONG CEX_DUMP_ANSWERED_SHIFT = 11;  // bits 11-12: ports 1-2 have answered
struct CexDumpState {
    ULONG Prepared;
    ULONG Block;                // guest: CexDumpBlock
    ULONG SendMdl, ReceiveMdl;  // guest: the header buffers' MDLs
    ULONG StateWord;
    ULONG ClientFixed;
    ULONG Client;
    // Taken on first use and kept for the rest of the dump (guest addresses).
    ULONG SendChain;
    ULONG RcvList;
    ULONG RcvChain;
    ULONG TackPd;
    // Requests sent, answers walked, requests completed.
    ULONG Sends, Entries, Completions;
};

// ---- The ordinary-mode cycle timer and processor rendezvous (cex_ordqi.cpp) ----------------------

constexpr ULONG CEX_QI_PROCESSORS = 8;
constexpr ULONG CEX_QI_PROCESSOR_RECORD_BYTES = 200;
// The rendezvous states.
enum CexRendezvousState : LONG {
    CEX_RV_IDLE = 1,
    CEX_RV_GATHERING = 2,
    CEX_RV_HELD = 3,
    CEX_RV_RELEASING = 4,
    CEX_RV_DRAIN_WAIT = 5,
    CEX_RV_ONE_SHOT_HALT = 6,
};
constexpr LONG CEX_DRAIN_WAITING = static_cast<LONG>(0x80000000u);

// The timer's rates, its rendezvous block, the per-processor quantum records and the resources
// the initialisation took: plain values and guest addresses.
struct CexOrdinaryQiState {
    ULONG Interval;          // microseconds per quantum
    ULONG ClockRate;         // Hz
    ULONG CyclesPerQuantum;
    ULONG CyclesPerTick;
    ULONG Initialized;       // resources taken and alias region built (once)
    ULONG Running;           // the timer is set up (state 1 reached)
    // The first quantum since the timer's set-up: the card's elapsed count it reads runs from the
    // card's last exchange before the timer, time the CE's clock already has.
    ULONG FirstQuantum;
    // The rendezvous block.
    LONG State;
    ULONG PendingTicks;
    LONG DrainCounter;       // bit 31: a quantum waits for the drain
    ULONG OtherMask;         // the other processors
    LONG AckMask;
    LONG HaltedMask;
    LONG TimeoutMask;
    LONG ReleaseMask;
    ULONG ConsecutiveFailures;
    BOOLEAN SendPending;
    // A host-only processor's region byte (1 running, 3 halted in a gather) and its wake count.
    UCHAR RegionByte[CEX_QI_PROCESSORS];
    LONG WakeCount[CEX_QI_PROCESSORS];
    ULONG MixingWord;
    ULONG WatchdogTimeoutMs; // the engine's watchdog time-out (0: no watchdog)
    ULONG KnotholeRestarted; // set by the knothole restart: slot 5 of the platform table is called
    // Test hook, unreachable from the registry and vlxsim: the next quantum that works takes a
    // knothole restart (save and go) with the other processors gathered, as a resynchronisation
    // does; the quantum goes on at its resume gate afterwards.
    ULONG TestHookKnothole;  // 1: by the go; CEX_KNOTHOLE_HOOK_RESTART_ENTRY: by the restart entry
    ULONG KnotholeResumeGate;
    ULONG KnotholeQuanta;    // quanta that came back through the knothole
    // What the timer has counted.
    ULONG Quanta;            // quantum interrupts taken
    ULONG QuantaWorked;      // quanta that called the quantum processing
    ULONG GatherFailures;
    ULONG DrainWaits;        // quanta that waited for the drain (state 5)
    ULONG DrainRaises;       // quantum interrupts raised again by a drain
    ULONG AskedAgain;        // entries asked again because a drain came before the mark
    ULONG TicksDelivered;
    ULONG ReleaseTimeouts;
    // The host-bound handlers (guest linear addresses).
    ULONG QuantumGate, GatherGate, WakeGate;
    // Resources (guest addresses).
    ULONG Block;             // the 196 KB block
    ULONG Sled;              // its 64 KB sled, 64 KB aligned
    ULONG SledPageTable;     // its page-table page
    ULONG FlushTemplate;     // the cache-flush template's copy
    ULONG FlushSecondEntry;
    ULONG TraceRing;
    ULONG TraceNext;
    ULONG TraceCounters;     // counters and time recorded in the trace ring
    ULONG AliasBuilt;
    // The cache-flush template's steps, as its last run made them.
    ULONG FlushRuns;
    ULONG FlushDepth;
    ULONG FlushHalts;
    ULONGLONG FlushSaved[3];  // time stamp, counters 0 and 1 at the second entry
    UCHAR Records[CEX_QI_PROCESSORS][CEX_QI_PROCESSOR_RECORD_BYTES];
};

// ---- The knothole restart (cex_knothole.cpp) ---------------------------------------------------------

constexpr ULONG CEX_KNOTHOLE_SECTION_BYTES = 0x73E;   // the `_KNOTHOL` section
constexpr ULONG CEX_KNOTHOLE_AREA_BYTES = 0x430;      // one processor's state area
constexpr ULONG CEX_KNOTHOLE_RETURN_PIECE_BYTES = 131;
constexpr ULONG CEX_KNOTHOLE_STATE_AREA = 8;          // processor 0's, in the low-memory area
constexpr ULONG CEX_KNOTHOLE_TRAMPOLINE = 0x438;
constexpr ULONG CEX_KNOTHOLE_FAR_JUMP_FIELD = 0x71C;
constexpr ULONG CEX_KNOTHOLE_RESTART_ENTRY = 0x724;
constexpr ULONG CEX_KNOTHOLE_STUB = 0x73E;
constexpr ULONG CEX_KNOTHOLE_SLOTS = 4;               // processors 0-3
// Knothole flags (state area offset 0x35C).
constexpr ULONG CEX_KNOTHOLE_ORDINARY = 0x2;          // the CE is not in single-processor lockstep
// The ordinary quantum's test hook restarts the CE by the restart entry, as a joining CE is
// started: the resume stub's suspend instead of the go's.
constexpr ULONG CEX_KNOTHOLE_HOOK_RESTART_ENTRY = 2;
// How the last restart came back, for the timeline.
enum CexKnotholeRoute : ULONG {
    CEX_KNOTHOLE_ROUTE_NONE = 0,
    CEX_KNOTHOLE_ROUTE_IMMEDIATE = 1,    // the return path at once (single-processor lockstep)
    CEX_KNOTHOLE_ROUTE_TRAMPOLINE = 2,   // a reset through the restart area's trampoline
};

// The restart area's addresses, the hold of the other processors, their state slots and what the
// knothole has counted: plain values and guest addresses.
struct CexKnotholeState {
    ULONG Installed;
    ULONG LowMemoryLinear;     // the low-memory area (context block word 0x14)
    ULONG LowMemoryPhysical;   // its physical address (word 0x18), page aligned, below 1 MB
    ULONG SecondArea;          // the return piece's area (word 0x20), linear
    ULONG Section;             // the `_KNOTHOL` section in the transport's code pool, linear
    ULONG StubLength;          // the platform's resume stub appended at 0x73E
    ULONG RestartEntry;        // physical address of offset 0x724
    USHORT RestartSegment, RestartOffset;
    ULONG Processor0Area;      // linear address of processor 0's state area
    ULONG SaveEntry;           // the save's host-bound entry (a call, one argument, EAX)
    ULONG HoldGate;            // the hold interrupt's handler (vector 0xE2)
    ULONG Flags;               // the knothole flags of the last save
    LONG HoldMask;             // processors still to be held
    LONG StartCount[CEX_KNOTHOLE_SLOTS];  // start-up interrupts a held processor has received
    ULONG Saved;               // a save is valid: a go may use it
    ULONGLONG CacheControl;    // MSR 0x11E at the save, for the second-level cache's initialisation
    ULONG Cr4;                 // CR4 at the save, global pages as the kernel had them
    ULONG Route;               // CexKnotholeRoute of the last restart
    ULONG Saves, Gos, Restarts, HoldTimeouts, StartTimeouts;
    UCHAR Slot[CEX_KNOTHOLE_SLOTS][CEX_KNOTHOLE_AREA_BYTES];  // processors 1-3 (slot 0 unused)
};

// ---- The resynchronisation's run (cex_synch.cpp) -----------------------------------------------------

// Bits of the transport's flag word (WorkFlags) the run owns, beside the receive side's request
// (bit 3), advance (bit 5, CEX_WORK_SYNCH_NOTICE), abort (bit 6, CEX_WORK_SYNCH_CANCEL) and the
// pre-knothole mark (bit 7, CEX_WORK_CLEAR_QI_STACK).
constexpr ULONG CEX_WORK_RESYNC_RUNNING = 1u << 4;
constexpr ULONG CEX_WORK_PROCESSORS_HELD = 1u << 15;
constexpr ULONG CEX_WORK_P1_PARKED = 1u << 16;
// The table: 15 states, then its end.
constexpr ULONG CEX_RESYNC_STATES = 15;
constexpr ULONG CEX_RESYNC_IDLE = 0xFFFFFFFFu;
constexpr ULONG CEX_RESYNC_AFTER_KNOTHOLE = 9;  // the first state after the restart
// Entry flags.
constexpr ULONG CEX_RESYNC_WAIT = 1u << 0;    // wait for an IOP's go-ahead before the next state
constexpr ULONG CEX_RESYNC_LAST = 1u << 1;    // the last state
constexpr ULONG CEX_RESYNC_REPEAT = 1u << 4;  // the handler runs again (the copy step sets and clears it)
struct CexResyncEntry {
    void (*Handler)();
    void (*Failure)();
    const UCHAR* Codes;  // 0-terminated, the CE control codes taken while the state waits
    ULONG Flags;
};
extern const CexResyncEntry ResyncStateTable[CEX_RESYNC_STATES + 1];
// What the refusal's status words are made of.
struct CexResyncRefusalInputs {
    ULONG HalWords[3];        // HalVlxSynchStatus
    BOOLEAN Lockstep;
    USHORT PatchStatus;       // the quantum status record's patch field (lockstep)
    BOOLEAN VideoStarted;     // VlxCex_VideoRedirectionStarted was called
    BOOLEAN FaultInserted;    // fault-insertion bit 84
    BOOLEAN Override;         // SynchOverride or the SYNCHOVERRIDE qualifier
    BOOLEAN SendOnCard;       // a send of the transport still on the card that the card cannot give back
};
// Word 2's bit for a send still on the card: the run's polled send (message 51) and the copy need
// the card's send side idle. A send the IOPs' freeze holds before any of it left is taken off the
// card for the run instead; one of which a message has left ends only once the IOPs release the
// links.
constexpr ULONG CEX_RESYNC_RETRY_SEND_ON_CARD = 1u << 0;
// The three words a request is answered with: all zero lets the run start, anything else is
// sent back in message 53.
void CexResyncRefusalWords(const CexResyncRefusalInputs& in, ULONG words[3]);
// The run's progress and what it has counted: plain values.
struct CexResyncState {
    ULONG State;           // the entry running, CEX_RESYNC_IDLE outside a run
    ULONG Port;            // the resynchronisation port (of the code 8)
    ULONG Repeat;          // the running entry's repeat flag (CEX_RESYNC_REPEAT)
    ULONG KeptMask;        // the adapter's interrupt mask at the run's start
    ULONG Words[3];        // the last request's status words
    ULONG ResumeGate;      // guest address of the save's second return (host-bound)
    ULONG SecondReturn;    // the knothole brought the run back: states 9-14 run
    ULONG WaitedSeconds;        // of the running wait, for its progress messages and its bound
    ULONG Checksum;        // the memory checksum's total after the last run (debug bit 27)
    // What the runs did.
    ULONG Requests, Refusals, Runs, Aborts, Completions, Restarts, Resynchronizations;
    ULONG HandlerRuns[CEX_RESYNC_STATES];
    ULONG Unaccepted;      // waits that took a message other than the go-ahead
    ULONG LastState;       // where the last run ended
    ULONG ExchangesTaken;      // waits that found the quantum's exchange completed (left for its DPC)
    ULONG SendTakenBack;   // the run took the transport's held send off the card; it goes back before the knothole
    ULONG SendsTakenBack;  // runs that did so
};

// ---- The memory sweep (cex_sweep.cpp) ------------------------------------------------------------

constexpr ULONG CEX_SWEEP_PACKETS = 20;
// Message 30's body {checksum 0, code 30, slice start, slice length}, ahead of the slice itself;
// message 29's {checksum, code 29, state, size in KB, interval, pass count}.
constexpr ULONG CEX_SWEEP_STEP_BODY_BYTES = 16;
constexpr ULONG CEX_SWEEP_CONTROL_BODY_BYTES = 24;
// The adapter's control word counts the message after it in 32-bit words, in 16 bits: the
// longest slice one message carries behind its PacketHeader and body.
constexpr ULONG CEX_SWEEP_MAX_SLICE_BYTES = 0xFFFF * 4 - PacketHeader::kSize - CEX_SWEEP_STEP_BODY_BYTES;
constexpr ULONG CEX_SWEEP_DEFAULT_SLICE_BYTES = 0x10000;
// A sweep packet's copy area in dual-processor lockstep: the longest slice it sends there.
constexpr ULONG CEX_SWEEP_COPY_BYTES = CEX_SWEEP_DEFAULT_SLICE_BYTES;
constexpr ULONG CEX_SWEEP_DEFAULT_INTERVAL = 256;
// An interval the IOPs send to turn the sweep off.
constexpr ULONG CEX_SWEEP_INTERVAL_OFF = 9999;
// A sweep packet: its DMA list (the first element over the control word, PacketHeader and body
// inside the descriptor, the second over the slice), then the descriptor, whose body is its
// request-message buffer. Each lies in one physically contiguous block below 2 GB.
struct CexSweepBlock {
    ULONG Elements[4];
    CexPacketDescriptor Descriptor;
};
static_assert(sizeof(CexSweepBlock) % 8 == 0);
// A physical range the sweep passes over, both ends included.
struct CexSweepRange {
    ULONG First;
    ULONG Last;
};
constexpr ULONG CEX_SWEEP_MAX_RANGES = 8;
struct CexSweepState {
    ULONG Blocks;          // guest address of the CEX_SWEEP_PACKETS blocks, 0 before the set-up
    // Dual-processor lockstep: guest address of the packets' copy areas (CEX_SWEEP_COPY_BYTES
    // each, by packet), 0 elsewhere; a slice leaves as the copy processor 0 made at its boundary.
    ULONG Copies;
    ULONG Cursor;          // physical address of the next byte
    ULONG PassCount;       // passes begun (message 29 carries it, then it is incremented)
    ULONG OutsideMemory;   // slices not sent: not wholly in the CE's RAM (the pass ended there)
    ULONGLONG SliceBytes;  // bytes per step, as the parameter or the IOPs' message asked (64 bits)
    // What the steps did.
    ULONG Steps;           // steps due
    ULONG Slices;          // slices sent
    ULONG PassesEnded;     // slices that ended a pass
    ULONG NoPacket;        // steps skipped: no sweep packet free
    ULONG NoDescriptor;    // steps skipped: no internal descriptor for message 29
    ULONG Clamped;         // sizes taken as the longest slice one message carries
    ULONGLONG BytesSent;
};

// ---- The resynchronisation's copy engine (cex_synchcopy.cpp) -------------------------------------------

// A copy descriptor: one chunk of memory on its way to the joining CE. Its send DMA chain is its
// first two elements: the inline descriptor inside it, then the chunk itself; the inline
// descriptor's address words (2 and 3) carry the chunk's element too, so that the joining CE's
// card knows where the chunk belongs.
struct CexCopyDescriptor {
    ULONG ChainAddress;   // element 0: the inline descriptor's physical address
    ULONG ChainLength;    // 20, the chain going on
    ULONG MemoryAddress;  // element 1: the chunk's physical start
    ULONG MemoryLength;   // its length | end of chain
    LIST_ENTRY Links;     // on the free or the in-flight list
    ULONG Physical;       // the descriptor's own physical address (its chain's)
    ULONG Inline[5];      // the inline descriptor
};
static_assert(offsetof(CexCopyDescriptor, MemoryAddress) == 8);
static_assert(offsetof(CexCopyDescriptor, Physical) == 32);
static_assert(offsetof(CexCopyDescriptor, Inline) == 36);
static_assert(offsetof(CexCopyDescriptor, Inline) + 8 == 44);
static_assert(sizeof(CexCopyDescriptor) == 56);
constexpr ULONG CEX_COPY_DESCRIPTORS = 24;
// An excluded range: 16 bytes, linked by guest addresses in ascending order, both ends included.
struct CexExcludedRange {
    ULONG Flink;
    ULONG Blink;
    ULONG First;
    ULONG Last;
};
static_assert(sizeof(CexExcludedRange) == 16);
// The polled send's frame: its one DMA element, the inline descriptor, the PacketHeader and the
// body ({checksum, code} and up to CEX_POLLED_MESSAGE_DATA_BYTES of data).
constexpr ULONG CEX_POLLED_FRAME_BYTES = 20 + 36 + 8 + CEX_POLLED_MESSAGE_DATA_BYTES;
// The engine's block, physically contiguous: the list heads and their one lock, the descriptors,
// the polled send's element and frame. It lies in the CE's memory, so that a copy of the running
// CE's software carries it.
struct CexCopyBlock {
    LIST_ENTRY Free;
    LIST_ENTRY InFlight;
    KSPIN_LOCK Lock;
    ULONG ExcludedHead;  // guest address of the lowest excluded range, 0 for none
    ULONG Spare;
    CexCopyDescriptor Descriptors[CEX_COPY_DESCRIPTORS];
    ULONG PolledElement[2];
    UCHAR PolledFrame[CEX_POLLED_FRAME_BYTES];
};
// The memory checksum's sums: 32 KB, one u32 per page of the first 32 MB.
constexpr ULONG CEX_CHECKSUM_SUMS_BYTES = 32768;
// Where the adapter information block names the platform module's area (CE cards): a u16
// real-mode segment and a u16 size in KB.
constexpr ULONG CEX_INFO_MODULE_SEGMENT = 8;
constexpr ULONG CEX_INFO_MODULE_KB = 10;

struct CexCopyEngine {
    ULONG Block;             // guest address of the CexCopyBlock, 0 before the set-up
    ULONG ModuleBase;        // the platform module area, physical
    ULONG ModuleBytes;
    ULONG ModuleCopy;        // guest address of its pool copy
    ULONG ChecksumSums;      // guest address of the divergence path's 32 KB of sums, 0 for none
    ULONG RelayPorts;        // the inner port selection that reaches the other CE through an IOP
    LONG InFlight;           // descriptors on the in-flight list
    ULONG Cursor;            // physical address of the next chunk
    ULONG ChunkBytes;
    ULONG ProgressThreshold; // the next progress message is due when a chunk passes it
    ULONG Final;             // the final chunk has gone
    ULONG WaitedMs;          // stalled for a free descriptor, in ms
    ULONGLONG CopiedBytes;
    // What the engine did.
    ULONG Chunks;            // chunks sent
    ULONG EmptyChunks;       // chunks not sent: nothing but zeros
    ULONG ZeroBlocksSkipped; // zero blocks that ended a chunk's data part
    ULONGLONG BytesNotSent;  // leading zeros, skipped blocks and empty chunks
    ULONG ProgressMessages;
    ULONG Stalls;            // 1-ms stalls for a free descriptor
    ULONG OutsideMemory;     // chunks not wholly in RAM: the copy ended there
    ULONG PolledSends;
    ULONG Checksums;
    ULONG ChecksumTotal;     // of the last checksum
    ULONG Reinitialized;
};

// Processor 1's receive side in dual-processor lockstep (cex_p1receive.cpp). A receive record
// stands for one receive-queue entry from the scan that took it to the hand-over that gives it to
// processor 0; the records lie in the CE's memory, two per scoreboard entry.
constexpr ULONG CEX_P1R_DONE = 1u << 0;         // no receive DMA needed, or its DMA finished
constexpr ULONG CEX_P1R_BAD_CHECKSUM = 1u << 1;  // the header checksum failed
constexpr ULONG CEX_P1R_DMA = 1u << 2;           // the record's body goes by DMA into Descriptor
struct CexP1ReceiveRecord {
    LIST_ENTRY Links;
    ULONG Port;
    ULONG Status;
    ULONG BodyAddress;       // in the port's receive window
    ULONG Entry[10];         // the entry's control word and PacketHeader
    ULONG SourceBits;
    ULONG ScoreboardEntry;   // guest, kind 1: the entry the scan found
    ULONG Descriptor;        // guest: the response's descriptor, or processor 0's copy (kinds 3, 5, 9)
};
// The records' lists: they lie in the CE's memory too (a list's last entry links to its head).
struct CexP1ReceiveLists {
    LIST_ENTRY Free;
    LIST_ENTRY Ordered[2];   // per port, in the order the card gave the entries
    LIST_ENTRY P0Control;    // processor 0's copies of kind-5 and kind-9 messages of this hand-over
    KSPIN_LOCK P0ControlLock;
};
struct CexP1ReceiveState {
    ULONG Lists;             // guest address of the CexP1ReceiveLists, 0 before the set-up
    ULONG Records;           // guest address of the record pool
    ULONG RecordCount;
    ULONG FreeCount;
    ULONG OrderedCount[2];
    LONG ReadyCount[2];      // of each ordered list's head: done records, in order (read by processor 0)
    ULONG ReadyCursor[2];    // guest address of the last ready record, 0 for none
    ULONG Cursor[2];         // the scan's receive-queue cursor (guest), 0 for the queue's first entry
    ULONG ReadPointer[2];    // the window address past the last entry taken into a record
    ULONG Rescan[2];         // the scan stopped for want of a processor-0 descriptor
    LONG Outstanding[2];     // bodies still on DMA, + CEX_RCV_PASS_COMPLETE once the scan ended
    LONG HandOverDone;       // processor 1 reports its hand-over done
    ULONG TackBoundaries;    // hand-overs in a row that found the tack-pending list not empty
    KDPC ReceiveDpc[2];
    KDPC ReceiveDoneDpc[2];
    KDPC HandOverDpc;
    // What it did (statistics).
    ULONG Scans;
    ULONG Rescans;
    ULONG RecordsTaken;
    ULONG BodiesOnDma;
    ULONG NoP0Descriptor;
    ULONG HandOvers;
    ULONG RecordsHandedOver;
    ULONG CompletionsReleased;
    ULONG ControlDispatched;
};

// Processor 1's send path in dual-processor lockstep (cex_p1send.cpp). Its lists lie in a block
// of the CE's memory (a list's last entry links back to its head).
struct CexP1SendBlock {
    LIST_ENTRY SendQueue;         // processor 0 to processor 1: sends to start
    KSPIN_LOCK SendQueueLock;
    LIST_ENTRY SendDone;          // processor 1 to processor 0: one-way and internal sends done
    KSPIN_LOCK SendDoneLock;
    LIST_ENTRY Deferred;          // processor 1 to processor 0: sends processor 0 submits again
    KSPIN_LOCK DeferredLock;
    LIST_ENTRY DoubleBufferWait;  // processor 0 only: client 13's sends waiting for a double buffer
};
struct CexP1SendState {
    ULONG Block;             // guest address of the CexP1SendBlock, 0 before the set-up
    KDPC SendDpc;            // processor 1: the send-wait queue restarted, then the send queue worked
    KDPC RestartDpc;         // processor 1, after a boundary's hand-over: the send-wait queue restarted
    KDPC TransmitDpc;        // processor 1, at a boundary and once the adapter takes a DMA again: the next one started
    LONG ReadyWanted;        // the send DPC requested: a send ended without the adapter ready, interrupt 8 awaited
    LONG DoneCount;          // entries on the send-done list processor 0 has not taken
    ULONG HandedOver;        // send completions processor 0 took at the last boundary
    // What the path did.
    ULONG Queued;            // sends handed to processor 1
    ULONG Started;           // sends processor 1 queued for DMA
    ULONG Finished;          // entries processor 1 put on the send-done list
    ULONG Completed;         // entries processor 0 took at boundaries
    ULONG DoubleBufferWaits; // sends that waited for a double buffer
    ULONG EntryFailures;     // carriers whose pre-posted entries could not all be had
    ULONG Deferrals;         // sends processor 1 gave to processor 0
};

// Processor 1 of a dual-processor lockstep CE: what the transport's set-up and park of it keep
// (cex_p1.cpp).
struct CexP1Common {
    ULONG SetupDone;           // the processor-1 set-up ran
    LONG Parked;               // processor 1 reports itself parked; processor 0 clears it to release
    ULONG ParkReason;          // why processor 0 parked it last (CexParkReason)
    ULONG SavedInterruptMask;  // the adapter's interrupt mask as processor 1 parked
    ULONG Parks;               // parks taken
    ULONG Releases;            // releases given
    ULONG CreditCopies;        // guest address of processor 1's CEX_CREDIT_CLASSES credit records
    KDPC ParkDpc;
    KDPC ReceiveDpc[2];        // per port: CexP1ReceiveProcessingDpc(port, first value as the mode)
};

struct CexState {
    ULONG Mode;
    BOOLEAN Lockstep;
    BOOLEAN DualProcessor;
    ULONG ActivePortMask;  // bit 0 port 1, bit 1 port 2
    CexParameters Params;
    ULONG HashBucketCount;
    ULONG PoolsBuilt;

    LONG General[CEX_GENERAL_COUNTERS];
    LONG Packet[CEX_PACKET_COUNTERS];

    KSPIN_LOCK TableLock;
    ULONG HighestClientId;
    ULONG AnyClientRegistered;
    CexClientEntry Clients[CEX_CLIENT_COUNT];
    CexClientRange ReceiveRange;
    CexClientRange SendRange;

    // Guest addresses of the blocks the pools build made.
    ULONG Heads;          // CexListHeads
    ULONG ClientLists;    // CexClientLists[255]
    ULONG InternalBlocks[2];
    ULONG InternalCount[2];
    ULONG QuantumBlocks;
    ULONG PresetShutdown;  // the code-2 notice
    ULONG PresetStopped;   // the code-56 notice
    ULONG DoubleBufferBlocks;
    ULONG XmtChainRecords, OversizedChainRecords, RcvChainRecords;
    ULONG XmtChainArea, OversizedChainArea, RcvChainArea;
    ULONG RcvListRecords[2];
    ULONG RcvListPages[2];
    ULONG ReceiveQueues[2];
    ULONG SaveArea;
    ULONG EngineBuffer;
    ULONG EngineBufferPhysical;
    ULONG EngineBufferLastWord;
    ULONG MessageBuffers[4];
    ULONG SyserrBuffers;
    ULONG SyserrBufferCount;
    ULONG FatalRecords[4];
    ULONG BugcheckBuffer;
    ULONG ScoreboardEntries;
    ULONG ScoreboardEntryCount;
    ULONG ScoreboardBuckets;
    CexAllocation Allocations[CEX_MAX_ALLOCATIONS];
    ULONG AllocationCount;

    ULONG VideoRedirectionStarted;
    ULONG ShutdownAnnounced;
    // The time stamps' timer and the bug-check callback's registration.
    KTIMER TimeStampTimer;
    KDPC TimeStampDpc;
    ULONG TimeStampRunning;
    KBUGCHECK_CALLBACK_RECORD BugcheckRecord;

    // The send path.
    LONG InFlight;        // descriptors on the DMA-ready queue; bit 30: the quantum holds the send path
    ULONG SendHold;       // bit 0: the quantum holds the send path
    ULONG SendDmaBusy;
    ULONG PacketSequence;  // the next to stamp; kept here for client 27
    LONG PendedBecause;   // bit 0 no scoreboard entry, bits 1-3 no credit
    LONG Available;       // bit 0 a scoreboard entry was freed, bits 1-3 credit came back
    ULONG RetryStart;     // the client the next retry pass starts at
    KDPC SendDoneDpc;
    ULONG SendDoneDpcReady;

    // The scoreboard.
    ULONG ScoreboardInUse;       // request entries in use
    ULONG ScoreboardReserveTaken;
    ULONG ScoreboardFlushInUse;
    ULONG TackListDue;  // a completed entry waits for the next tack list
    ULONG ChecksumsOff;  // body checksums off (the NOCHK boot qualifier)

    CexSeamCalls Seams;

    // The receive path.
    ULONG RcvCursor[2];       // guest address of the last receive-queue entry taken, 0 for none
    ULONG RcvReadPointer[2];  // window address just past the last message taken, 0 for none
    ULONG RcvReadPointerWritten[2];  // the pointer the card was last given
    ULONG RcvCurrentList[2];  // lockstep: the list the pass fills (guest), 0 for none
    LONG RcvQueuedLists[2];   // lists on the ready queue; only the head is on the adapter
    ULONG RcvWaitDirect[2];   // this pass's later responses go straight to the waiting queue
    LONG RcvOutstanding;      // bodies of the pass still to be received, + CEX_RCV_PASS_COMPLETE
    LONG RcvOutstandingBytes;
    ULONG RcvPassesDrained;   // times the ordinary quantum was told that receive work is done
    KDPC RcvDoneDpc[2];
    KDPC RcvProcessingDpc;
    LONG WorkFlags;
    ULONG SynchRequestPort;   // of the last code 8
    ULONG SynchCancelPort;    // of the last code 15
    ULONG RemovalPorts;       // ports whose removal is pending
    UCHAR AcceptableCodes[CEX_ACCEPTABLE_CODES_MAX];
    ULONG ResyncRunning;      // the lockstep engine's resynchronisation runs
    ULONG LastIopRemoved;     // the last active port went: the CE restarts
    ULONG MergeHoldsLinks;    // an IOP taking another into use holds the links (prepare to link data)
    ULONG ControlSequence;    // the last control sequence used (never 0)

    // Credit flow control and tack lists.
    CexCreditRecord Credit[CEX_CREDIT_CLASSES];
    ULONG StartupComplete;        // the start-up handshake is done: sends are charged
    ULONG CreditThrottle;         // quanta before the next credit request may go
    ULONG TackMoreToSend;         // the last tack list filled up: another is due
    UCHAR ScanBuffer[CEX_SCAN_BUFFER_BYTES];

    // The interrupt routine.
    ULONG ConsecutiveNullIsrs;
    ULONG ResyncTransferRunning;  // the lockstep engine's copy of memory to a joining CE

    // The ordinary-mode quantum (its timer's state is OrdinaryQi's).
    ULONG QuantumRunning;
    ULONG QuantumRuns;   // quantum interrupts taken
    ULONG QuantumSkips;  // quanta that found the sends or the last receive pass not drained
    ULONG Stopping;      // a fatal report runs: the CE resets

    // Start-up.
    PlatformCallbackTable PlatformTable;  // the platform driver's table, its first 36 bytes' worth
    PlatformStateRecord PlatformState;
    ULONG ContextBlock;    // guest address of the HAL's context block
    ULONG DeviceAdded;     // the function device exists: a second add is refused
    ULONG DeviceStarted;
    ULONG AdapterUp;       // the adapter is initialised: a reset turns its interrupt off first
    ULONG QiSetupDone;
    ULONG SynchStatus[3];
    ULONG SynchPending;    // word 0 bit 2 of the synchronisation status, for the quantum set-up
    ULONG HighestPage;
    ULONG TimeIncrement;   // 100-ns units per clock tick: callback slot 1's word, slot 14 sets it
    ULONG BootPort;
    ULONG PciBus;
    ULONG PciSlot;
    UCHAR PciConfig[256];
    UCHAR AdapterInfo[128];
    ULONG IoBase;
    ULONG MemoryPhysical;
    ULONG MemoryLength;
    ULONG InterruptVector;
    ULONG InterruptLevel;
    ULONG InterruptAffinity;
    // The quantum processing (cex_qi.cpp).
    ULONG CallbacksRegistered;
    ULONGLONG TickCarry;         // of CexClockTicksForInterval, in 100-ns units x 1000 / 1000
    LONG QuantumRequest;         // bit 0 the send side idle, bit 1 the sends and receive pass drained
    ULONG QiEvents;              // quantum events processed (the statistics and sweep divisors)
    ULONG QiSequence;            // the quantum sequence the card was last given
    ULONG QiNesting;             // nesting of the quantum processing
    ULONG QiStackEntries;        // entries into the private quantum stack (nesting level 0 only)
    ULONG QiSweepEvents;
    CexSweepState Sweep;

    CexFistState FaultInsertion;
    CexIlsState Ils;  // the lockstep quantum processing (cex_ils.cpp)
    CexLockstepQiState LockstepQi;  // the lockstep quantum counter and task (cex_qiarm.cpp)

    CexDumpState Dump;

    CexQiHooksState QiHooks;  // virtual time, the real-IDT hooks and the kernel patch (cex_qihooks.h)
    CexImagePatchState ImagePatch;  // the patching of loaded images (cex_imgpatch.h)

    CexOrdinaryQiState OrdinaryQi;
    CexResyncState Resync;  // the resynchronisation's run (cex_synch.cpp)

    CexKnotholeState Knothole;
    CexCopyEngine Copy;  // the resynchronisation's copy engine (cex_synchcopy.cpp)

    CexP1Common P1;  // processor 1 in dual-processor lockstep (cex_p1.cpp)
    CexP1ReceiveState P1Receive;  // processor 1's receive side (cex_p1receive.cpp)
    CexP1SendState P1Send;  // processor 1's send path (cex_p1send.cpp)
};

// The buffers' sizes.
constexpr ULONG CEX_RECEIVE_QUEUE_BYTES = 12192;
constexpr ULONG CEX_SAVE_AREA_BYTES = 1328;
constexpr ULONG CEX_ENGINE_BUFFER_BYTES = 8192;
constexpr ULONG CEX_BUGCHECK_BUFFER_BYTES = 1372;
constexpr ULONG CEX_MESSAGE_BUFFER_BYTES[4] = {1024, 1024, 1040, 1024};
// Bodies of the quantum control message by mode.
constexpr ULONG CEX_QUANTUM_BODY_ORDINARY = 376;
constexpr ULONG CEX_QUANTUM_BODY_LOCKSTEP = 100;

// ---- The driver ----------------------------------------------------------------------------------

class VlxCexDriver final : public platform::CeDriver<CexState> {
public:
    VlxCexDriver();
    ~VlxCexDriver() override;
    VlxCexDriver(const VlxCexDriver&) = delete;
    VlxCexDriver& operator=(const VlxCexDriver&) = delete;
    // Start-up phase 1; a failure resets the CE 60 seconds later.
    NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, PUNICODE_STRING registryPath) override;
    // The lockstep processing's alignment steps, the twin's counts and the quantum task's stepping
    // and counters: the two CEs of a pair take their own ways to one aligned instruction.
    std::span<const platform::StateField> CountingFields() const override;
    void HostOnlyMemory(std::vector<std::pair<std::uint64_t, std::uint64_t>>& out) override;
    // The function device and the stack it lies on: kernel objects, found again through the driver.
    PDEVICE_OBJECT& functionDevice() { return functionDevice_; }
    PDEVICE_OBJECT& lowerDevice() { return lowerDevice_; }
    PUCHAR& mappedMemory() { return mappedMemory_; }
    // The card the transport drives, found again through the machine (not state). Its context
    // goes with a snapshot of the CE as a part of its own (kAdapterPart), without host addresses.
    ZIC_ADAPTER& adapter() { return adapter_; }
    static constexpr const char* kAdapterPart = "VlxCex adapter";
    PKINTERRUPT& interrupt() { return interrupt_; }

private:
    ZIC_ADAPTER adapter_{};
    PKINTERRUPT interrupt_ = nullptr;
    PDEVICE_OBJECT functionDevice_ = nullptr;
    PDEVICE_OBJECT lowerDevice_ = nullptr;
    PUCHAR mappedMemory_ = nullptr;
    sim::Machine* partMachine_ = nullptr;
};

// The running CE's transport; a call on a machine without it is a bug check of that machine.
VlxCexDriver& CexDriver();
CexState& CexS();
inline ZIC_ADAPTER& CexAdapter() { return CexDriver().adapter(); }
// The IOPs hold the links for an IOP's merge (from its prepare to the joining IOP's credits): a
// send on the card stays there until they release them. Both CEs of a pair see it change at the
// same quantum, with the message that changes it. (A resynchronisation's request that finds a send
// held on the card asks the IOPs to retry instead.)
inline bool CexIopsHoldLinks() { return CexS().MergeHoldsLinks != 0; }

template <class T>
T* CexHost(ULONG guest) {
    return guest == 0 ? nullptr : static_cast<T*>(MmCeHostFromGuest(guest, sizeof(T)));
}
CexListHeads& CexHeads();
CexClientLists& CexClientListsOf(ULONG clientId);

// A spin lock that the ordinary-mode quantum (level 30, with the other processors held) takes
// too: held at the quantum's level, so that no processor holds it when the quantum interrupts
// it or gathers it.
inline KIRQL CexAcquireQuantumLock(PKSPIN_LOCK lock) {
    KIRQL old;
    const KIRQL now = KeGetCurrentIrql();
    KeRaiseIrql(now > POWER_LEVEL ? now : POWER_LEVEL, &old);
    KeAcquireSpinLockAtDpcLevel(lock);
    return old;
}
inline void CexReleaseQuantumLock(PKSPIN_LOCK lock, KIRQL old) {
    KeReleaseSpinLockFromDpcLevel(lock);
    KeLowerIrql(old);
}

// ---- Counters ------------------------------------------------------------------------------------

inline void CexCount(CexGeneralCounter c, LONG by = 1) { InterlockedExchangeAdd(&CexS().General[c], by); }
inline void CexCount(CexPacketCounter c, LONG by = 1) { InterlockedExchangeAdd(&CexS().Packet[c], by); }
// A counter by its name; false for a name that is none.
bool CexReadCounter(std::string_view name, ULONG* value);

// ---- Set-up (what start-up will do) ------------------------------------------------------------

// The mode flags and every parameter at its default for the mode.
void CexSetMode(CexMode mode);
// Builds every pool and buffer: STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES (an allocation
// failed, or a chain or list would not lie within one page) or STATUS_UNSUCCESSFUL (a preset
// descriptor's control word could not be built). A failed build gives back everything it took.
NTSTATUS CexBuildPools();
// Gives back everything the pools build took (the state's addresses cleared).
void CexFreePools();
// Zeroed non-paged memory recorded with the pools' allocations (given back with them), or null.
PUCHAR CexTakePoolMemory(ULONG bytes);
// The highest power of two not above the parameter (1 for 0 and 1).
ULONG CexHashBucketCount(ULONG hashBuckets);

// ---- Start-up (cex_startup.cpp, cex_params.cpp) ----------------------------------------------------

// The three phases: the driver's entry, the function device's add and its start request (the
// request whose stack location holds the raw and translated resource lists, after the lower
// driver completed it). Each answers an NT status; phase 3 answers only when it succeeded or its
// failure resets the CE at once.
NTSTATUS CexInitPhase1(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
NTSTATUS CexInitPhase2(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT deviceObject);
NTSTATUS CexInitPhase3(PDRIVER_OBJECT driverObject, PIRP irp);
// The parameters of the mode's tables from the service key's Parameters subkey (every default
// for a value that is absent or not a REG_DWORD), OrDebug ORed into Debug.
NTSTATUS CexReadParameters(PUNICODE_STRING registryPath);
// FistPollInterval and CreditRequestThrottle in the units their readers use (x 10).
void CexScaleParameters();
// Divisors, the time-stamp period and the counts every packet needs: 0 is taken as 1, with a
// debug-log line naming the value.
void CexBoundParameters();
// SYNCHOVERRIDE, CEXFLAGS=, QIFLAGS= and NOCHK of the boot options (the adapter must be up: QIFLAGS
// enables its feature 1).
void CexReadBootQualifiers();
// The version report to the boot port, then the wait for STARTUP and the ports' activation.
void CexSendVersionReport();
void CexStartupHandshake();
// One poll of the handshake: true when a valid STARTUP from the boot port is in the priority
// buffer (its mask and credit blocks then read from there).
bool CexStartupPoll();
// The start-up resets: at once, after 60 seconds (a failed phase 1, an unknown card, a RESET
// request), after 15 seconds (the boot IOP lost).
[[noreturn]] void CexDelayedReset(ULONG seconds = 60);
// The function device's routines (the dispatch of IRP_MJ_PNP and IRP_MJ_POWER) and its add.
NTSTATUS CexAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);
NTSTATUS CexDispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS CexDispatchPower(PDEVICE_OBJECT deviceObject, PIRP irp);
// The highest memory page as phase 3 keeps it: raised to the end of its 4 MB block, replaced by
// a nonzero even MemSize (MB).
ULONG CexHighestPage(ULONG halPage, ULONG memSizeMb);

// ---- List primitives -----------------------------------------------------------------------------

// By mode: the executive's interlocked calls (ordinary), no lock (single-processor lockstep), the
// HAL's processor-1 services (dual-processor lockstep).
PLIST_ENTRY CexListInsertHead(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
PLIST_ENTRY CexListInsertTail(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
PLIST_ENTRY CexListRemoveHead(PLIST_ENTRY head, PKSPIN_LOCK lock);

// ---- Pool operations -------------------------------------------------------------------------------

// An internal descriptor reset for use, or null; `processor0` takes from processor 0's own pool in
// dual-processor lockstep.
CexPacketDescriptor* CexTakeInternalPD(bool processor0 = false);
void CexReleaseInternalPD(CexPacketDescriptor* pd);
// A receive DMA list of port 1 or 2 initialised for the port, or null.
CexRcvDmaList* CexTakeRcvDmaList(ULONG port);
void CexReleaseRcvDmaList(CexRcvDmaList* list);
enum CexChainKind : ULONG { CEX_CHAIN_SEND = 0, CEX_CHAIN_OVERSIZED = 1, CEX_CHAIN_RECEIVE = 2 };
CexDmaChain* CexTakeDmaChain(CexChainKind kind);
void CexReleaseDmaChain(CexChainKind kind, CexDmaChain* chain);
CexPacketDescriptor* CexTakeDoubleBuffer();
// From the descriptor that used it: its double-buffer and request data pointers are cleared.
void CexReleaseDoubleBuffer(CexPacketDescriptor* pd);

// What the send-done processing did with an internal packet.
enum CexDisposition : ULONG {
    CEX_DISPOSED_QUANTUM_POOL,
    CEX_DISPOSED_SWEEP_POOL,
    CEX_DISPOSED_DOUBLE_BUFFERS,
    CEX_DISPOSED_SHUTDOWN_CLEARED,
    CEX_DISPOSED_KEPT,
    CEX_DISPOSED_RELEASED,
};
CexDisposition CexDisposeInternalPacket(CexPacketDescriptor* pd);

// The low 32 bits of a CE address's physical address; the library's translation routine.
ULONG CexTranslateAddress(PVOID virtualAddress);
ULONG CexTranslateRoutine(PVOID context, PVOID virtualAddress);
// The DMA entries for the first `length` bytes of one of a descriptor's buffers (by its kind:
// a CE virtual address, an MDL chain or a physical address), appended at *cursor; an unknown
// kind is STATUS_ZICAPI_INVALID_ARGUMENT.
NTSTATUS CexAddBufferDmaEntries(const CexBufferDescriptor& b, ULONG length, PUCHAR* cursor, ULONG* remaining);
// 0 for a null text; else the text (at most 20 characters) as a hexadecimal number, 0 when it is
// none.
void CexParseHexValue(const char* text, PULONG value);

// ---- Completion delivery ---------------------------------------------------------------------------

// A request whose response is complete: transport status 0, onto the client's receive-complete
// list, counted for the client's next callback pass.
void CexCompleteRequest(CexPacketDescriptor* pd);
// The pass that ends the receive-done processing: every client of the pass's range with held
// completions gets one callback, at DISPATCH_LEVEL.
void CexCallReceiveCompleteCallbacks();
// A one-way message whose send has finished, and the pass after the send-done list.
void CexCompleteOneWay(CexPacketDescriptor* pd);
void CexCallSendCompleteCallbacks();

// ---- The send path (cex_send.cpp) ----------------------------------------------------------------

// Status values of the send path and the scoreboard.
constexpr NTSTATUS CEX_STATUS_NO_QUEUE_HEAD = STATUS_VLX_CEX_NO_QUEUE_HEAD;
constexpr NTSTATUS CEX_STATUS_SEND_DMA_ERROR = STATUS_VLX_CEX_SEND_DMA_ERROR;
constexpr NTSTATUS CEX_STATUS_SCOREBOARD_STATE = STATUS_VLX_CEX_SCOREBOARD_STATE;
constexpr NTSTATUS CEX_STATUS_NULL_INTERRUPT = STATUS_VLX_CEX_NULL_INTERRUPT;
// The value the fault handler's table also names for its threshold marker.
constexpr NTSTATUS CEX_STATUS_SEND_PATH_STUCK = STATUS_VLX_FH_THRESH_NO_MARKER;

constexpr LONG CEX_INFLIGHT_HELD = 0x40000000;
constexpr LONG CEX_PENDED_NO_SCOREBOARD = 0x1;
constexpr LONG CEX_PENDED_NO_CREDIT = 0xE;

NTSTATUS CexProcessSendPacket(CexPacketDescriptor* pd);
NTSTATUS CexStartPacketSend(CexPacketDescriptor* pd);
void CexRetryPendedSends();
void CexRestartSendWaitQueue();
void CexStartSendDma();
// A lockstep wait for the send on the card (up to `timeoutMs`): STATUS_SUCCESS once it completed,
// STATUS_PENDING when the card holds it in an IOP's freeze (it is left for a later quantum), or
// the card's failure.
NTSTATUS CexWaitForSendOnCard(ULONG timeoutMs);
// Starts the send at the head of the DMA-ready list again as its first start left it: a send
// that the card gave back before any of it left (the resynchronisation's run takes back a send
// the IOPs' freeze holds, and puts it back before the knothole).
void CexRestartSendDma();
void CexHandleSendDmaDoneIntr(ULONG statusBits);
void CexSendDoneDpc(KDPC* dpc, PVOID context, PVOID argument1, PVOID argument2);
// An internal packet onto the DMA-ready queue (its element and checksum built), counted in flight;
// the caller starts the DMA.
void CexQueueInternalForDma(CexPacketDescriptor* pd, bool atHead);
// The body checksum of a descriptor as it will leave (0 where none is computed).
ULONG CexBodyChecksum(const CexPacketDescriptor* pd);
// The adapter's interrupt service routine, and its connection (level-sensitive, not shared, at
// the card's PCI level), as start-up phase 3 makes it.
BOOLEAN CexZicIsr(PKINTERRUPT interrupt, PVOID context);
NTSTATUS CexConnectInterrupt();

// The pieces of a send that processor 1's variant of CexStartPacketSend shares with the ordinary
// one (cex_send.cpp): the adapter control word from the descriptor's send state, kind and stored
// credit tier; a send DMA chain taken and its elements built (a long chain when the normal one is
// too small; false when no chain is free); an internal packet's one element; the body checksum
// stored in the header.
NTSTATUS CexMakeSendControlWord(CexPacketDescriptor* pd);
bool CexBuildSendChain(CexPacketDescriptor* pd);
void CexBuildInternalSendElement(CexPacketDescriptor* pd);
void CexSetSendBodyChecksum(CexPacketDescriptor* pd);
// Lockstep: whether a send is copied into a double buffer before it leaves (a kind-1 request of
// the SCSI redirector with request data in a kernel virtual buffer, asked for by the client or
// by ScsiDoubleBuffer), and the copy made into `buffer`, the descriptor's request data pointer
// redirected to it (the client's pointer kept in the buffer).
bool CexWantsDoubleBuffer(const CexPacketDescriptor* pd);
void CexCopyIntoDoubleBuffer(CexPacketDescriptor* pd, CexPacketDescriptor* buffer);

// ---- The scoreboard (cex_scoreboard.cpp) ------------------------------------------------------------

// Entry flags.
constexpr ULONG CEX_SB_TACK_REQUESTED = 1u << 0;
constexpr ULONG CEX_SB_ALL_IN = 1u << 1;
constexpr ULONG CEX_SB_INCONSISTENT = 1u << 2;
constexpr ULONG CEX_SB_DELIVERED = 1u << 3;
constexpr ULONG CEX_SB_DATA_ACCEPTED = 1u << 4;
constexpr ULONG CEX_SB_PORT_REMOVED = 1u << 5;
constexpr ULONG CEX_SB_FLUSH = 1u << 6;
constexpr ULONG CEX_SB_SENT_1 = 1u << 9;
constexpr ULONG CEX_SB_SENT_2 = 1u << 10;
constexpr ULONG CEX_SB_OWED_1 = 1u << 11;
constexpr ULONG CEX_SB_OWED_2 = 1u << 12;
constexpr ULONG CEX_SB_DATA_RECEIVED = 1u << 13;
constexpr ULONG CEX_SB_FLUSH_TYPES = 0xFu << 20;
constexpr ULONG CEX_SB_DATA_CLAIMED = 1u << 14;  // dual-processor lockstep: a record of the scan receives the body

// A request entry for the descriptor (keyed, active, linked both ways), or null.
CexScoreboardEntry* CexScoreboardTake(CexPacketDescriptor* pd);
void CexScoreboardRelease(CexScoreboardEntry* entry);
CexScoreboardEntry* CexScoreboardLookup(ULONG word0, ULONG sequence);
// A flush entry for the key (from the reserve once the free list runs dry), or null.
CexScoreboardEntry* CexScoreboardTakeFlush(const Xrn& key);
// The entry a pre-posting handle names, or null when it names none.
CexScoreboardEntry* CexScoreboardEntryOfHandle(ULONG handle);
// Sent-to and owed bits from the active port mask.
void CexScoreboardArm(CexScoreboardEntry* entry);
// True when re-armed; false when a data response is being received (busy).
bool CexScoreboardRearm(CexScoreboardEntry* entry);
// The descriptor to receive the response body into, or null.
CexPacketDescriptor* CexMatchResponse(ULONG port, const PacketHeader& header, CexScoreboardEntry* entry);
void CexCompleteResponse(ULONG port, CexScoreboardEntry* entry);
// Whether a received response's body checksum is checked (a kind-1 response with a body checksum
// into buffers of kernel virtual addresses), and its sum over the TransactionHeader and the
// buffers, false when the response's lengths do not lie within them.
bool CexResponseChecksumApplies(const CexPacketDescriptor* pd);
bool CexSumResponse(const CexPacketDescriptor* pd, PULONG sum);
// A received packet by kind: `packet` is the control word, PacketHeader and what follows
// (`bytes` of it). Returns the descriptor to receive a response body into, or null.
CexPacketDescriptor* CexDispatchReceived(ULONG port, const UCHAR* packet, ULONG bytes, CexScoreboardEntry** entry);
void CexScoreboardRemovePort(ULONG ports, bool alsoTackPending);
// With the scoreboard lock held (the tack-list builder): the lock, a lookup and a release.
PKSPIN_LOCK CexScoreboardLock();
CexScoreboardEntry* CexScoreboardLookupLocked(ULONG word0, ULONG sequence);
void CexScoreboardReleaseLocked(CexScoreboardEntry* entry);

// ---- Seams: routines later pieces of work build ------------------------------------------------------

// The clock ticks the lockstep engine still holds for delivery (none in ordinary mode; cex_ils.cpp).
ULONG CexIlsClockTickCount();
inline CexSeamCalls& CexSeams() { return CexS().Seams; }
// The divergence interrupt's memory checksum (cex_synchcopy.cpp), into the sums kept for it.
void CexDivergenceChecksum();
// The resynchronisation's abort (code 15) has been received.
inline bool CexResyncAbortRequested() { return (CexS().WorkFlags & CEX_WORK_SYNCH_CANCEL) != 0; }

// ---- Processor 1 in dual-processor lockstep (cex_p1.cpp) ---------------------------------------------

// Why processor 0 parks processor 1.
enum CexParkReason : ULONG {
    CEX_PARK_PORT_CONTROL = 1,  // port control to state 3
    CEX_PARK_REMOVE_IOP = 2,
    CEX_PARK_BUGCHECK = 3,
    CEX_PARK_RESYNC = 4,
};
// Start-up phase 2 in dual-processor lockstep: what processor 1's paths share, then the send and
// receive sides' own set-up; STATUS_INSUFFICIENT_RESOURCES when an allocation fails.
NTSTATUS CexProcessor1Setup();
// On processor 0: processor 1 records the adapter's interrupt mask, disables the card's
// interrupts and spins until released; an internal error when it does not report parked within
// P1IdleWaitTime.
void CexParkP1(ULONG reason);
void CexReleaseP1();
BOOLEAN CexP1Parked();
// On processor 1, started again at the restart area without a park of its own to go back to (a
// joining CE's, whose State says it is parked): held as the park holds it until released.
void CexP1HoldWhileParked();
// A DPC run on processor 1 with `value1` and `value2` as its third and fourth arguments.
void CexP1QueueDpc(PKDPC dpc, PVOID value1, PVOID value2);
// The port's processor-1 receive DPC queued in `mode` (1: a rescan).
void CexP1QueueReceive(ULONG port, ULONG mode);
// At the quantum DPC after the exchange: processor 1 parked by a resynchronisation (flag-word bit
// 16) and no port removal pending: released. CexReleaseP1 also enables the recorded interrupt
// mask again and clears bit 16.
void CexP1ReleaseAtQuantum();
// Processor 1's copies of the credit records (null before the set-up).
CexCreditRecord* CexP1CreditCopies();
// Dual-processor lockstep: the CE's memory processor 1 works on between boundaries, as (physical
// address, bytes) ranges added to `out` (nothing in other modes); the white box's record of a
// boundary leaves it out.
void CexP1HostOnlyMemory(std::vector<std::pair<std::uint64_t, std::uint64_t>>& out);
// Processor 0's own internal descriptors, for what processor 1 hands over whole.
CexPacketDescriptor* CexAllocateP0InternalPd();
void CexFreeP0InternalPd(CexPacketDescriptor* pd);

// The send side on processor 1 (cex_p1send.cpp).
NTSTATUS CexP1SendInitialize();
NTSTATUS CexP1QueueSend(CexPacketDescriptor* pd);
ULONG CexP1SendDoneCount();
void CexP1HandOverSendDone(ULONG count);
void CexP1WorkDoubleBufferQueue();

// The receive side on processor 1 and the boundary's hand-over (cex_p1receive.cpp).
NTSTATUS CexP1ReceiveInitialize();
void CexP1ReceiveProcessingDpc(ULONG port, ULONG mode);
ULONG CexP1ReadyCount(ULONG port);
void CexP1HandOver(ULONG agreedPort1, ULONG agreedPort2);
// The port's receive DPC queued on processor 1 (the card's receive interrupt: mode 0), and the
// DPC that finishes its receive DMA chains.
void CexP1QueueReceiveDpc(ULONG port, ULONG mode);
void CexP1QueueReceiveDoneDpc(ULONG port);
// On processor 1: the port's finished receive DMA chains given back, each body's record done (its
// response summed), the ready cursor advanced. Nothing completes before the hand-over.
void CexP1FinishReceiveLists(ULONG port);
// On processor 0 at a boundary: the hand-over queued on processor 1 with the counts to hand over,
// its end awaited (an internal error when processor 1 does not report within P1IdleWaitTime),
// then the control messages it copied dispatched.
void CexP1QueueHandOver(ULONG port1, ULONG port2);
void CexP1AwaitHandOver();
void CexP1DispatchControlMessages();

// ---- Processor 1's send path, its further entry points (cex_p1send.cpp) --------------------------------

// How the five entry points above are used: CexStartPacketSend on processor 0 hands every send to
// CexP1QueueSend once its tier is charged; processor 1 starts it and takes its send-done
// interrupt. At a boundary processor 0 calls CexP1HandOverSendDone with the smaller of the decoded
// agreed send count and the decoded own code of CexP1SendDoneCount() (a missing entry is the
// internal error 0x07D00020), then, once processor 1's hand-over is done, runs CexSendDoneDpc's
// body and CexP1WorkDoubleBufferQueue (which also has processor 1 restart its send-wait queue when
// sends were handed over), and CexP1ResubmitDeferredSends.

// A descriptor flag: processor 1 took the scoreboard entries of this pre-posting carrier's records.
constexpr ULONG CEX_PD_CARRIER_ENTRIES = 1u << 8;
// A descriptor flag: processor 1 summed the response received into it (ResponseChecksum) when the
// body's DMA ended; the response's completion checks that sum.
constexpr ULONG CEX_PD_RESPONSE_SUMMED = 1u << 9;
// Processor 1's send-done interrupt (CexHandleSendDmaDoneIntr in dual-processor lockstep): the
// double buffer handed on for release on processor 0; a one-way or internal descriptor onto the
// send-done list and counted; the send DPC queued again.
void CexP1PassOnDoubleBuffer(CexPacketDescriptor* buffer);
void CexP1SendFinished(CexPacketDescriptor* pd);
void CexP1RequestSendDpc();
// A send done while the adapter cannot take the next DMA: interrupt 8 enabled; its interrupt
// (CexP1SendReadyInterrupt, from the interrupt service routine) disables it and queues the
// transmit DPC, which starts the next DMA. Processor 0 queues the transmit DPC at each boundary
// too (CexP1QueueTransmitDpc), so that sends in flight that nothing started go on.
void CexP1AwaitSendReady();
void CexP1SendReadyInterrupt();
void CexP1QueueTransmitDpc();
// A send submitted on processor 1 (a transport message built there): given to processor 0, which
// submits it again through CexProcessSendPacket at the next boundary.
void CexP1DeferSend(CexPacketDescriptor* pd);
void CexP1ResubmitDeferredSends();
// Processor 1's DPCs (exposed for the tests that run them on processor 1).
void CexP1SendDpc(KDPC* dpc, PVOID context, PVOID value1, PVOID value2);
void CexP1RestartSendWaitDpc(KDPC* dpc, PVOID context, PVOID value1, PVOID value2);
void CexP1TransmitDpc(KDPC* dpc, PVOID context, PVOID value1, PVOID value2);
CexP1SendBlock& CexP1SendLists();

// ---- The quantum processing (cex_qi.cpp) ---------------------------------------------------------

// The callback table's slots and the quantum routines the HAL and the cycle timer call.
// Quantum request word values.
constexpr LONG CEX_QR_SEND_IDLE = 1;
constexpr LONG CEX_QR_DRAINED = 2;
constexpr LONG CEX_QR_MAY_START = CEX_QR_SEND_IDLE | CEX_QR_DRAINED;
// Builds the table for the mode (the slots of both modes, then lockstep's) without registering it.
void CexBuildHalCallbackTable(platform::hal::CexHalCallbackTable* table);
// Builds the table and registers it once with the HAL; the HAL's status.
NTSTATUS CexRegisterHalCallbacks();
BOOLEAN CexRequestMetacontrolEntry();
void CexProcessQiEvent(PUCHAR record, PULONG ticksOut, PBOOLEAN sendPendingOut);
void CexSecondaryQiCallback();
void CexQueueQiStatistics(const UCHAR* record);
// 100-us units to whole clock ticks; the remainder is carried to the next call.
ULONG CexClockTicksForInterval(ULONG units);
// The send and receive paths: the send side idle (bit 0) or the drain (bit 1) of the quantum
// request word; true when the word then lets an exchange start.
bool CexQuantumRequestSet(LONG bits);
// ---- The resynchronisation (cex_synch.cpp) ----------------------------------------------------------

// Code 8 in a quantum: refused with message 53 when a status word is not zero, else the run: the
// pre-knothole states 0-8 on this CE, the knothole, and states 9-14 on both CEs after it.
void CexResynchronize();
// The table driver from `first`; TRUE when the last state ran, FALSE when the run failed.
BOOLEAN CexResyncRun(ULONG first);
// The failure handler of every state: the run ends, message 50 sub-code 15 to the abort port.
void CexResyncFailed();
// Whether the run answers synchronisation messages now.
bool CexResyncRunning();
// The quantum's resume entry after a restart through the trampoline (the joining CE's, and an
// ordinary CE's): with a run under way, the save's second return (states 9-14); FALSE when no run
// was under way, and the entry restarts the other processors as after any knothole restart.
BOOLEAN CexResyncSecondReturn();
// Whether a run waits for the knothole's second return (the restart is still to come back).
bool CexResyncAwaitsSecondReturn();
// A joining CE whose software state was just installed from the running CE's: the driver's hold
// on its card (the card's memory mapped, the adapter context's host addresses, the interrupt
// connection) made again on this CE; nothing is written to the card.
NTSTATUS CexTakeOverAdapterAfterJoin();

// ---- The memory sweep (cex_sweep.cpp) ------------------------------------------------------------

// Start-up phase 3: the 20 sweep packets (STATUS_INSUFFICIENT_RESOURCES when their memory cannot
// be had; nothing is then kept), the parameters' defaults (an interval of 0 taken as 1, a size of
// 0 as 64 KB, a size too long for one message as the longest one carries), the cursor at the
// start address.
NTSTATUS CexSweepInitialize();
// One step, due every MemorySweepInterval quanta while the state is 2: at a pass's start message
// 29, then the next slice as message 30, both queued for the send DMA (ordinary mode: at the
// head, started by the quantum's secondary callback; lockstep: the quantum DPC starts it). True
// when a slice was queued; a step without a free sweep packet or internal descriptor sends
// nothing and is tried again at the next interval.
bool CexSweepStep();
// Message 29 from an IOP: {state, size in KB, interval}.
void CexSweepSettings(ULONG state, ULONG sizeKb, ULONG interval);
// The slice a step sends for a size: 0 as 64 KB, above CEX_SWEEP_MAX_SLICE_BYTES that (with a
// debug-log line).
ULONG CexSweepSliceBytes(ULONGLONG sizeBytes);
// The last byte the sweep reaches: MemorySweepEndAddr, or the last byte of memory when it is 0 or
// lies beyond it.
ULONG CexSweepEndAddress();
// One slice from `cursor`, `size` bytes at most, over the sorted ranges it passes over: a range
// wholly below is passed; one that starts inside the slice cuts it just below and the next slice
// starts just after it; one that holds the first byte moves it past the range's end and the walk
// goes on; one above ends the walk. A slice past `end` is cut there and the pass ends (the next
// cursor is `start`). Length 0: nothing is left to send in this pass.
struct CexSweepCut {
    ULONG First;
    ULONG Length;
    ULONG Next;
    BOOLEAN PassEnds;
};
CexSweepCut CexSweepCutSlice(ULONG cursor, ULONG size, ULONG start, ULONG end, const CexSweepRange* ranges, ULONG count);
// The ranges the resynchronisation does not copy and the sweep passes over, in ascending order
// (cex_synchcopy.cpp): at most `capacity` of them; their count.
ULONG CexExcludedRanges(CexSweepRange* ranges, ULONG capacity);
// Inserts a range into the excluded ranges, merged with those it overlaps or touches;
// STATUS_UNSUCCESSFUL when its node cannot be had.
NTSTATUS CexInsertExcludedRange(ULONG first, ULONG last);

// ---- The ordinary-mode cycle timer (cex_ordqi.cpp) ---------------------------------------------------

// The timer's rates from `interval` (its low 28 bits, microseconds; 3000 when 0), its resources
// and alias region (once), then its set-up on every processor; STATUS_INSUFFICIENT_RESOURCES when
// a resource cannot be taken (nothing is then kept).
NTSTATUS CexOrdinaryQiInitialize(ULONG interval);
// On one processor (HalVlxCallProcessors' routine): the gates; on processor 0 the counters and
// the armed timer.
void CexOrdinaryQiSetupProcessor(ULONG context);
// The quantum interrupt (vector 0xC1, processor 0, level 30), with the interrupted context (null
// where the processor has none to give).
void CexOrdinaryQuantumInterrupt(cpu::Ia32* interrupted);
// The gather interrupt (vector 0xC2) of a processor other than 0.
void CexOrdinaryGatherInterrupt(cpu::Ia32* interrupted);
// The cycle timer's arm and stop.
void CexArmCycleTimer();
void CexStopCycleTimer();
// Stops the timer for good (the transport resets).
void CexOrdinaryQiStop();
// The knothole's aids in ordinary mode: the alias region's entries written again, and the cache
// flush (the template's first entry run on processor 0).
void CexOrdinaryQiRebuildAlias();
void CexOrdinaryQiCacheAids();
// The send or receive path drained the last transport work: a quantum that waits is raised again.
void CexQuantumDrained();

// ---- The knothole restart (cex_knothole.cpp) ---------------------------------------------------------

// At start-up phase 1: the `_KNOTHOL` section with its far-jump field set, copied into the
// low-memory area with the platform's resume stub behind it, the return piece into the second
// area, their host-bound entries, and the hold interrupt's gate on every other processor.
void CexKnotholeInstall();
// The physical address of the restart entry (offset 0x724 of the low-memory area); 0 before the
// install.
ULONG CexKnotholeRestartEntry();
// The save's entry for guest code on processor 0 (a call with the flags as its one argument,
// popped by the callee; EAX 0 after the save, 1 when the knothole brings the caller back to the
// instruction after the call). 0 before the install.
ULONG CexKnotholeSaveAddress();
// Calls the save from host code on processor 0: the save's first return is this function's
// result (0; 0xFFFFFFFF when it cannot run). Its second return, with EAX 1, goes to the guest
// address `resumeAt` with ESP as it stood before this call: the host routine bound there is
// where the caller goes on after a restart.
ULONG CexKnotholeSave(ULONG flags, ULONG resumeAt);
// Restart now (CE control message 11). Returns only when no save is valid. With one, it takes
// the return path at once in single-processor lockstep, and otherwise calls the platform's
// restart with memory kept; a restart that returns breaks into the debugger and halts processor
// 0 for good.
void CexKnotholeGo();
// After a restart or a failed resynchronisation, on processor 0: the other processors started
// again from their state slots, the IO APIC restored, the quantum count restarted.
void CexKnotholeRestoreProcessors();

// ---- Credit flow control (cex_credit.cpp) -------------------------------------------------------------

// The class of a client id: 13 SCSI, 11 Ethernet, any other the general class.
CexCreditClass CexCreditClassOf(ULONG clientId);
// The check and charge of a send: the tier (1-3), 0 for a packet that is not charged (the
// transport's own, or before the start-up handshake), -1 when no credit lets it go. A size above
// the tier-3 limit and a send state other than 0x11, 0x12 and 0x15 are internal errors.
LONG CexChargeCredit(CexPacketDescriptor* pd);
// A charged send that found no scoreboard entry gives its credit back on the ports it was charged on.
void CexReturnCredit(CexPacketDescriptor* pd);
// A response's first spare header word: bytes 1-3 are credits of tiers 1-3 given back.
void CexAddPiggybackedCredit(ULONG port, const PacketHeader& header);
// A credit grant's 72-byte block (the caller checked that it arrived whole).
void CexApplyCreditGrant(ULONG port, const UCHAR* block);
// A port's credit block at its activation; then every queued send is charged on the port.
void CexActivatePortCredit(ULONG port, const UCHAR* block);
void CexClearPortCredit(ULONG port);
// A credit request for the class of `clientId` on `ports` (bit 0 port 1), unless the throttle runs.
void CexSendCreditRequest(ULONG ports, ULONG clientId);
// Once per quantum: the throttle's countdown.
void CexCreditQuantumTick();
// The next control sequence (never 0); 0 in dual-processor lockstep.
ULONG CexNextControlSequence();
// The reported statistics of a class: 19 words per port (port 1, then port 2): tiers 1-3 {size
// limit of the port, current count, sends charged, refusals, lowest seen, granted}, then the
// port's credit requests.
constexpr ULONG CEX_CREDIT_STAT_WORDS = 38;
void CexCreditStatistics(CexCreditClass c, ULONG* words);
// A word's name: Iop + port + class + tier + word (Iop1ScsiSmallPoolSize ...
// Iop2GeneralPoolCreditRequests); empty outside the 38.
std::string CexCreditStatisticName(CexCreditClass c, ULONG index);

// ---- Tack lists (cex_tack.cpp) ---------------------------------------------------------------------

// Builds and sends one tack list; sets TackMoreToSend when it filled up. Nothing is sent when
// nothing is to be acknowledged, and nothing is lost when no internal descriptor is free.
void CexBuildTackList();
// Outside lockstep at the end of every receive pass: tack lists while one filled up.
void CexBuildTackLists();

// ---- The receive path (cex_receive.cpp) -------------------------------------------------------------

void CexReceiveProcessingDpc(KDPC* dpc, PVOID context, PVOID argument1, PVOID argument2);
void CexHandleRcvDmaDoneIntr(ULONG port);
// Processor 1's use of the receive chains in dual-processor lockstep: a response body onto the
// port's chain (or its waiting queue), the scan's start and end (the chain being filled queued),
// the port's finished chains one by one, and the waiting queue taken into chains.
void CexRcvChainBody(ULONG port, CexPacketDescriptor* pd);
void CexRcvBeginScan(ULONG port);
void CexRcvEndScan(ULONG port);
CexRcvDmaList* CexRcvTakeFinished(ULONG port);
void CexRcvDrainWaiting(ULONG port);
// What the scan of the receive path and processor 1's scan share: a receive-queue entry (its
// control word and PacketHeader) and the next one after the cursor (a guest address, 0 for the
// queue's first entry), counted when there is one; its header checked and, when bad, reported;
// a whole packet read from the window (at least the entry, at most `capacity` bytes, the entry
// over its header); a response's RoutingWord and length put in its descriptor's header with where
// its body lies, for the receive DMA; a finished list counted and its bodies taken one by one,
// element released.
constexpr ULONG CEX_RCV_ENTRY_BYTES = 40;
constexpr ULONG CEX_RCV_SOURCE_FAILED = 0x2;  // the entry's message failed while it arrived
struct CexRcvEntry {
    PUCHAR cursor;
    ULONG packet;  // the body's window address
    ULONG end;     // the window address past the entry's message
    ULONG bits;    // source bits
    PULONG words;
};
NTSTATUS CexRcvGetEntry(ULONG port, ULONG cursor, CexRcvEntry* entry);
bool CexRcvHeaderValid(const UCHAR* entry);
void CexRcvReportBadHeader(ULONG port, const UCHAR* entry);
ULONG CexRcvReadPacket(const UCHAR* entry, ULONG packet, PUCHAR out, ULONG capacity);
void CexRcvPrepareBody(CexPacketDescriptor* pd, const PacketHeader& header, ULONG packet, ULONG bits);
void CexRcvCountFinished(ULONG port, const CexRcvDmaList* list);
CexPacketDescriptor* CexRcvTakeFinishedBody(CexRcvDmaList* list);
void CexReceiveDoneDpc(KDPC* dpc, PVOID context, PVOID argument1, PVOID argument2);
// The receive path's state at start: DPCs, an empty pass, the acceptable list {19}.
void CexInitReceivePath();
// Tells the ordinary-mode quantum that the receive pass has drained.
void CexSignalQuantumDrained();
// Received kind-9 messages; `body` and `bytes` what arrived of the body.
void CexProcessCreditMessage(ULONG port, const UCHAR* packet, ULONG bytes, ULONG path);

// ---- Priority and control messages (cex_control.cpp) -------------------------------------------------

constexpr ULONG CEX_PATH_PRIORITY = 1;
constexpr ULONG CEX_PATH_QUEUE = 2;
// The priority buffer: the card's command data area holds at most 256 words.
constexpr ULONG CEX_PRIORITY_BUFFER_BYTES = 1024;
constexpr ULONG CEX_REPLY_BODY = 12;

void CexProcessPriorityMessage();
// `packet` is the control word, PacketHeader and body; `bytes` of it arrived.
void CexProcessCeControlPkt(const UCHAR* packet, ULONG bytes, ULONG port, ULONG path);
// Sends the control message buffer (its data from offset 8 filled by the caller) as a priority
// message with `code` to the ports of `selector`, its body `bodyBytes` long.
void CexSendCeControlMessage(ULONG code, ULONG selector, ULONG bodyBytes);
void CexSetAcceptableCodes(const UCHAR* codes);
bool CexCodeAcceptable(ULONG code);
// A received message the transport refuses or whose checksum fails: the record carries what
// arrived of it, at most the record's data area.
void CexReportReceived(USHORT kind, ULONG port, const UCHAR* packet, ULONG bytes);

// ---- The transport's own control messages (cex_ctlmsg.cpp, cex_dump.cpp) -------------------------

// Sends an internal descriptor whose message buffer holds a control message body (its code and
// data filled, its send state set) by DMA; the destination is the SCP unless the header names one.
void CexSendCeControlMessageByDma(CexPacketDescriptor* pd, ULONG bodyBytes);
// The time stamp (code 49) every TimeStampInterval seconds: the DPC, and the timer's start.
void CexProcessTimeStampDpc(KDPC* dpc, PVOID context, PVOID argument1, PVOID argument2);
void CexStartTimeStampTimer();
// Codes 59 and 61 from the IOP on `port`; requests other than the defined ones do nothing.
void CexHandleRequestCexCounters(ULONG port, ULONG request);
void CexHandleRequestCexCreditStats(ULONG port, ULONG request);
// The shutdown notice (code 2, reason 2): returns once it has been sent, or after ShutdownWaitTime.
void CexShutdownNotification();
// The polled send of the crash-dump path (interrupts off, no DPC running), and its wait for a send
// DMA in flight.
void CexDumpSendCeControlMessage(CexPacketDescriptor* pd, ULONG bodyBytes);
void CexDumpWaitForSendDma();

// ---- The crash-dump transport (cex_dumpio.cpp) -------------------------------------------------------

// The start's preparation of the dump path: its pending list, its two header buffers each with an
// MDL built for non-paged pool, its pointers and counters. STATUS_INSUFFICIENT_RESOURCES when a
// buffer or an MDL cannot be made (nothing is then kept).
NTSTATUS CexDumpPrepare();
// Gives back what the preparation made.
void CexDumpRelease();
// The dump path's own credit check and charge: always on the SCSI class's record, without its
// lock and without a credit request (the normal send path cannot run); the tier, 0 when
// uncharged, -1 when no credit lets it go.
LONG CexDumpChargeCredit(CexPacketDescriptor* pd);
// Credits an answer returns piggy-backed, added without the record's lock.
void CexDumpAddPiggybackedCredit(ULONG port, const PacketHeader& header);

// ---- Bug check, loss of the link and device removal (cex_bugcheck.cpp) -----------------------------

void CexBugcheckNotification(PVOID buffer, ULONG length);
// Registers the callback over the bug-check buffer, as start-up does.
NTSTATUS CexRegisterBugcheckCallback();
[[noreturn]] void CexHandleLostCommunication();
[[noreturn]] void CexReportDeviceRemoval(ULONG word1, ULONG word2, ULONG word3, ULONG word4);

// ---- SYSERR reports ------------------------------------------------------------------------------------

// A pool record for a queued report (null, dropped and counted, when the pool is empty); its body
// data from offset 8. On processor 1 of a dual-processor lockstep CE: its own record, which
// queuing sends at once.
CexSyserrBuffer* CexTakeSyserr();
void CexQueueSyserr(CexSyserrBuffer* record, USHORT kind, UCHAR argument);
// kind 0x93 {status, client id}, queued; returns.
void CexReportApiError(ULONG status, ULONG clientId);
// Sends the held records, each returned zero-filled to the pool.
void CexSendHeldSyserrs();
// Completes and sends one 676-byte frame as a priority message; a failure shows on the boot
// screen and the CE resets 60 seconds later.
void CexSendSyserr(PUCHAR frame);
// The send alone: its status, nothing done on a failure.
NTSTATUS CexTransmitSyserr(PUCHAR frame);

[[noreturn]] void CexInternalError(USHORT line, const char* file, ULONG status, ULONG word1, ULONG word2);
[[noreturn]] void CexInternalErrorAtDeviceIrql(USHORT line, const char* file, ULONG status, ULONG word1, ULONG word2);
[[noreturn]] void CexInternalErrorAtHighIrql(USHORT line, const char* file, ULONG status, ULONG word1, ULONG word2);
[[noreturn]] void CexZicMalfunction(USHORT line, const char* file, ULONG status, ULONG word1, ULONG word2);
[[noreturn]] void CexZicMalfunctionAtDeviceIrql(USHORT line, const char* file, ULONG status, ULONG word1, ULONG word2);
[[noreturn]] void CexZicMalfunctionAtHighIrql(USHORT line, const char* file, ULONG status, ULONG word1, ULONG word2);
[[noreturn]] void CexResetSequence();

// ---- Breakpoints ----------------------------------------------------------------------------------------

// With bit `bit` of BreakpointControl set: the routine's text to the debug log and a break.
void CexBreakpoint(ULONG bit, const char* routine);
