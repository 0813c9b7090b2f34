// The IOP's ZIC transport: its state on one IOP and the routines its modules share.
//
// The driver owns the IOP's ZIC card. It starts once, in its entry routine at passive level, and
// is never unloaded: once registered with IOPX it stays until the IOP stops. Everything it makes
// belongs to the machine's VlxZicx instance; the device object's extension points back at it, so
// that every routine the monitor calls with the device object as adapter context finds its state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/syserr.h"  // the SYSERR kinds of the transport's own records (ZICX_*)
#include "include/version.h"
#include "include/zicx_service.h"
#include "platform/hal/pci.h"
#include "platform/nt/driver.h"
#include "platform/nt/io.h"
#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"
#include "src/mon/iopx/iopx.h"
#include "src/zicapi/zicapi.h"

// Source file names the transport's fatal reports and SYSERR records carry.
#define ZICX_SRC_START "src\\zicx\\vlxzicx"
#define ZICX_SRC_UTIL "src\\zicx\\zicxutil"
#define ZICX_SRC_POLL "src\\zicx\\zicxpoll"
#define ZICX_SRC_ERR "src\\zicx\\zicxerr"
#define ZICX_SRC_SVC "src\\zicx\\zicxsvc"

constexpr ULONG kZicxComponentId = 38;
constexpr VersionStamp kZicxVersion{4, 0, 106, 0, 0};  // tag words 0, as the fatal reports carry it
constexpr VersionStamp kZicxFullVersion = VersionStamp::Product(4, 0, 106);
constexpr ULONG kZicxPoolTag = PoolTag("Zicx");

// Status codes the transport answers with besides its own facility's.
constexpr NTSTATUS STATUS_ZICX_NOT_BUILT = static_cast<NTSTATUS>(0xC7D00002);   // the error reply
constexpr NTSTATUS STATUS_ZICX_WRONG_IRQL = static_cast<NTSTATUS>(0xC7D00023);
constexpr NTSTATUS STATUS_ZICX_NOTHING_QUEUED = static_cast<NTSTATUS>(0xC7D0000C);
constexpr NTSTATUS STATUS_ZICX_BUFFER_SHORT = static_cast<NTSTATUS>(0xC7D00010);
constexpr NTSTATUS STATUS_ZICX_SEND_NOT_BUILT = static_cast<NTSTATUS>(0x87D20005);
constexpr NTSTATUS STATUS_ZICX_PATH_NOT_BUILT = static_cast<NTSTATUS>(0xC7D20001);
constexpr NTSTATUS STATUS_ZICX_INTERNAL_ERROR = static_cast<NTSTATUS>(0xC7EE0001);
constexpr NTSTATUS STATUS_ZICX_START_FAILED = static_cast<NTSTATUS>(0xC7EE0007);
constexpr NTSTATUS STATUS_ZICX_HALTED = static_cast<NTSTATUS>(0xC7EE000A);
constexpr NTSTATUS STATUS_ZICX_PARAMETER_ADJUSTED = static_cast<NTSTATUS>(0x87EE000C);

// The halt's report word that posts no word with its event.
constexpr ULONG kZicxQuietHaltWord = 0x77665544;

// Interrupts enabled at the end of the start, and the one enabled only while a send waits for it.
constexpr ULONG kZicxStartInterrupts = 0x300037;
constexpr ULONG kZicxSendCompleteInterrupt = 0x8;
constexpr ULONG kZicxAllInterrupts = 0x30003F;

// ---- Parameters ----------------------------------------------------------------------------------

struct ZicxParameters {
    ULONG GenSmallSize = 256, GenMediumSize = 4096, GenLargeSize = 65536;
    ULONG GenSmallPool = 300, GenMediumPool = 300, GenLargePool = 100;
    ULONG EtherSmallSize = 4096, EtherMediumSize = 16384, EtherLargeSize = 65536;
    ULONG EtherSmallPool = 512, EtherMediumPool = 64, EtherLargePool = 32;
    ULONG ScsiSmallSize = 256, ScsiMediumSize = 4096, ScsiLargeSize = 65536;
    ULONG ScsiSmallPool = 100, ScsiMediumPool = 100, ScsiLargePool = 150;
    ULONG MaxBytesPerDma = 16531;
    ULONG MaxMsgCount = 8;
    ULONG UnsentCreditThreshold = 25;
    ULONG MessageSequenceNumbers = 1;
    ULONG PartialReceiveNotification = 1;
    ULONG DmaListDescs = 60;
    ULONG HeaderScanContextBlocks = 40;
    ULONG DoubleBufferResources = 3;
    ULONG MustSucceedBuffers = 60;
    ULONG DynamicDmaDescs = 100;
    ULONG SyserrPoolSize = 8;
    ULONG PriorityPoolBuffers = 40;
    ULONG ZicFeatures = 0;
    ULONG CreditReclaimTmo = 45;
    LONG InputTmo = -1, CompareTmo = -1, FreezeTmo = -1, AckTmo = -1, XoffTmo = -1;
    ULONG AbortDriver = 0;
    ULONG InitialBreakpoint = 0;
    ULONG OrDebug = 0;
    ULONG Debug = 0;
    ULONG Breakpoints = 0;
};

// Debug bit 31: write the optional trace points. Breakpoints bits.
constexpr ULONG ZICX_DEBUG_OPTIONAL_TRACE = 0x80000000;
constexpr ULONG ZICX_BREAK_INTERNAL_ERROR = 0x8000;
constexpr ULONG ZICX_BREAK_LOCAL_SYSERR = 0x8000000;

// Which values a parameter adjustment names in its event's first word.
constexpr ULONG ZICX_ADJUSTED_MAX_MSG_COUNT = 2;
constexpr ULONG ZICX_ADJUSTED_CREDIT_THRESHOLD = 3;
constexpr ULONG ZICX_ADJUSTED_DMA_LIST_DESCS = 4;
constexpr ULONG ZICX_ADJUSTED_DYNAMIC_DMA_DESCS = 5;
constexpr ULONG ZICX_ADJUSTED_DOUBLE_BUFFERS = 6;

// ---- Receive buffers and pools -------------------------------------------------------------------

// The DMA area at the start of every receive buffer, read by the adapter.
constexpr ULONG kZicxDmaAreaBytes = 96;
constexpr ULONG kZicxDmaReceiveList = 16;
constexpr ULONG kZicxDmaSendList = 48;
constexpr ULONG kZicxPageBytes = 4096;
// The bytes of a buffer that must not cross a page: the DMA area and the control-word slot's
// neighbourhood the adapter reads first.
constexpr ULONG kZicxUnsplitBytes = 104;
constexpr ULONG kZicxData1Bytes = 512;
constexpr ULONG kZicxDmaLastElement = 0x80000000;
constexpr ULONG kZicxControlSlotLength = 40;

// Holder words of a receive buffer's descriptor.
constexpr int ZICX_HOLDER_INUSE_FLINK = 0;
constexpr int ZICX_HOLDER_INUSE_BLINK = 1;
constexpr int ZICX_HOLDER_DESTINATION = 2;
constexpr int ZICX_HOLDER_SEND_PAGE = 3;
constexpr int ZICX_HOLDER_POOL = 4;
constexpr int ZICX_HOLDER_POOL_WORD = 5;
constexpr int ZICX_HOLDER_SEQUENCE = 6;
constexpr int ZICX_HOLDER_BOUNCE = 7;
constexpr int ZICX_HOLDER_SEPARATE_BASE = 8;

// Pool word bits.
constexpr ULONG ZICX_POOL_SMALL = 0x10;
constexpr ULONG ZICX_POOL_MEDIUM = 0x20;
constexpr ULONG ZICX_POOL_LARGE = 0x40;
constexpr ULONG ZICX_POOL_UNCREDITED = 0x80;
constexpr ULONG ZICX_POOL_PRIORITY = 0x100;
constexpr ULONG ZICX_POOL_KEEP_ON_TAKE = 0x81FF;

constexpr ULONG ZICX_CLASS_SCSI = 1;
constexpr ULONG ZICX_CLASS_ETHERNET = 2;
constexpr ULONG ZICX_CLASS_GENERAL = 3;
constexpr int kZicxClasses = 3;
constexpr int kZicxCreditedPools = 9;
constexpr ULONG kZicxUncreditedCapacity = 512;
constexpr ULONG kZicxPriorityDataBytes = 984;
constexpr ULONG kZicxPrioritySizeClass = 0xFFFF;

struct ZicxPoolClass;

struct ZicxBufferPool {
    ZicxPoolClass* poolClass = nullptr;
    LIST_ENTRY freeList{};
    LIST_ENTRY inUseList{};
    PKSPIN_LOCK lock = nullptr;
    KSPIN_LOCK ownLock = 0;  // the lock of the pools without a class
    ULONG creditThreshold = 0;
    ULONG* unsentCredits = nullptr;
    ULONG* bufferCount = nullptr;
    ULONG* freeCount = nullptr;
    ULONG capacity = 0;     // data bytes: size + 512
    ULONG sizeClassId = 0;  // 1 small, 2 medium, 3 large; 0 uncredited, 0xFFFF priority
    ULONG poolId = 0;       // 1-9 for the credited pools
    ULONG poolWord = 0;     // class id | size-class bits
    ULONG count = 0;
    ULONG stride = 0;
    PUCHAR base = nullptr;  // the contiguous allocation
    ULONG allocationBytes = 0;
};

struct ZicxPoolClass {
    ULONG classId = 0;
    ZicxBufferPool* large = nullptr;
    ZicxBufferPool* medium = nullptr;
    ZicxBufferPool* small = nullptr;
    ULONG size[3] = {};  // small, medium, large
    ULONG capacity[3] = {};
    ULONG bufferCount[3] = {};
    ULONG unsentCredits[3] = {};
    ULONG freeBuffers[3] = {};
    KSPIN_LOCK lock = 0;
    LIST_ENTRY freeLists[3]{};
    LIST_ENTRY inUseLists[3]{};
    ULONG creditRequests = 0;
    ULONGLONG bytesReceived = 0, messagesReceived = 0, bytesSent = 0, messagesSent = 0;
};

// Where a receive buffer's parts lie, as offsets from its start.
struct ZicxBufferLayout {
    static constexpr ULONG kDescriptor = kZicxDmaAreaBytes;
    static constexpr ULONG kControlSlot = kDescriptor + offsetof(IopPacketDescriptor, holderArea) + 30 * sizeof(ULONG);
    static constexpr ULONG kData = kDescriptor + sizeof(IopPacketDescriptor);
    // The distance from one buffer to the next in a pool of `size` data bytes (before page moves).
    // Sizes are at most kZicxLargestAllocation, so the sum stays within 32 bits.
    static constexpr ULONG Stride(ULONG size) { return (kData + size + kZicxData1Bytes + 15) & ~15u; }
};
static_assert(ZicxBufferLayout::kControlSlot + sizeof(ULONG) == kZicxDmaAreaBytes + offsetof(IopPacketDescriptor, header));

// The bytes a pool of `count` buffers of `stride` needs: each buffer on a 16-byte boundary and
// moved to the next page when its first 104 bytes would not fit in the rest of its page; at least
// one page. `offsets` (when given) receives each buffer's offset.
ULONGLONG ZicxPoolBytes(ULONG count, ULONG stride, ULONG* offsets = nullptr);
// The largest piece of memory the start asks for: larger parameters cannot be had, and the sums
// made from them stay far from wrapping.
constexpr ULONGLONG kZicxLargestAllocation = 0x10000000;
// Lays out a pool in `base` (its contiguous allocation, at physical address `physical`, still
// zero as it came): every buffer's DMA area, descriptor and pool word, and the free list. The
// pool's capacity, stride, count, pool word and size class must be set.
void ZicxFormatPool(ZicxBufferPool& pool, PUCHAR base, ULONG physical, PVOID deviceObject);
// The descriptor of the buffer at `buffer` (the start of its DMA area), and back.
IopPacketDescriptor* ZicxBufferDescriptor(PUCHAR buffer);

// ---- Other memory ------------------------------------------------------------------------------

constexpr ULONG kZicxWorkBlockBytes = 1344;
constexpr ULONG kZicxQueueAllocationBytes = 12352;
constexpr ULONG kZicxQueueBytes = 12336;
constexpr ULONG kZicxSyserrRecordBytes = 644;
constexpr ULONG kZicxSyserrBodyBytes = 636;
constexpr ULONG kZicxPolledBufferBytes = 1024;
constexpr ULONG kZicxCommandBufferBytes = 1040;
constexpr ULONG kZicxSendPageBytes = 2064;
constexpr ULONG kZicxBounceBytes = 65544;
constexpr ULONG kZicxSendPageNodeBytes = 24;
constexpr ULONG kZicxReceiveListEntryBytes = 20;

// Offset of receive list `index` (of `listBytes` each) from the start of their allocation:
// each on a 16-byte boundary, and moved to the next page when it would end less than 32 bytes
// before the end of its page or beyond it. A list longer than that rule allows in any page
// starts on a page boundary (and may then run over pages: the card takes it whole).
ULONG ZicxReceiveListOffset(ULONG previousEnd, ULONG listBytes);

struct ZicxSendPageNode {
    LIST_ENTRY links;
    ULONG physical;
    PUCHAR page;
};

struct ZicxScanContext;

// A receive DMA list record: the list memory the card reads, and the descriptors it fills.
struct ZicxReceiveList {
    LIST_ENTRY links;
    PUCHAR list;
    ULONG physical;
    ULONG listBytes;
    ZicDmaList dma;
    LIST_ENTRY descriptors;  // in arrival order
    ULONG queue;
    ULONG sequence;
    ZicxScanContext* block;
    ULONG partialEnd;  // end address of a partial message at the tail (0: none)
    ULONG lastEnd;     // end address of the last message
    ULONG messages;
    ULONG bytes;
    bool portFailed;   // the port failed while its partial tail arrived
};

// Scan states of a header scan context block.
constexpr ULONG ZICX_SCAN_FINISHED = 1;
constexpr ULONG ZICX_SCAN_SCANNING = 2;
constexpr ULONG ZICX_SCAN_FINISHED_EMPTY = 3;

struct ZicxScanContext {
    LIST_ENTRY links;
    KSPIN_LOCK lock;
    ULONG queue;
    ULONG index;
    ULONG state;
    LONG dmaOutstanding;     // lists not yet DMA-completed
    LONG headerOutstanding;  // lists not yet processed by the header DPC
    ZicxReceiveList* list;   // the list being built
    PUCHAR cursor;           // the last entry taken
    ULONG lastEnd;
    ULONG firstOffset, lastOffset;
    ULONG firstSequence, lastSequence;
    ULONG total;
    ULONG passedEnd;         // end address of a packet-error entry passed over with nothing taken behind it
};

// One receive queue's state.
struct ZicxQueue {
    volatile LONG scanState = 1;  // 1 idle, 2 scanning
    volatile LONG listsOnAdapter = 0;
    LIST_ENTRY started{};         // lists started, oldest first (interlocked)
    KSPIN_LOCK startedLock = 0;
    volatile LONG sequence = 0;   // of the last list started
    volatile LONG lastCompleted = 0;
    struct {
        ULONG waiting = 0;
        ZicxScanContext* block = nullptr;
        KSPIN_LOCK lock = 0;
    } wait;
    KDPC scanDpc{};
    ULONGLONG interrupts = 0, messages = 0, packetErrors = 0, runs = 0, scansEnded = 0, parked = 0, fullLists = 0;
    ULONG mostPerScan = 0;
    ULONG failedPartial = 0;  // window address of the message still arriving whose checks failed at the last scan
};

// One local SYSERR record: a list link and the 636-byte body.
struct ZicxSyserrRecord {
    LIST_ENTRY links;
    UCHAR body[kZicxSyserrBodyBytes];
};

constexpr ULONG kZicxSyserrSeed = 0x12669999;
// What a SYSERR record read by the polled receive is called when it is one of ours.
constexpr ULONG kZicxLocalSyserrPacketKind = 7;

struct ZicxDeferredShutdown {
    LONG requestCount = 0;
    ULONG line = 0;
    const char* file = nullptr;
    NTSTATUS status = 0;
    ULONG cause = 0;
    ULONG dataLength = 0;
    PVOID data = nullptr;
    ULONG flags = 0;
};

// ---- Trace ring ----------------------------------------------------------------------------------

constexpr ULONG kZicxTraceEntries = 1024;
struct ZicxTraceEntry {
    USHORT sequence;
    UCHAR zero[3];
    UCHAR processor;
    USHORT code;
    ULONGLONG timeStamp;
    ULONG values[3];
};

// The send road's state: the three queues in send order, the counters the drain reads, and
// what the tests and the trace look at.
struct ZicxSendState {
    LIST_ENTRY pending{};    // not yet prepared (no send page or bounce buffer), under the send lock
    LIST_ENTRY ready{};      // prepared; the head is on the adapter (interlocked: the ISR takes it)
    KSPIN_LOCK readyLock = 0;
    LIST_ENTRY completed{};  // DMA ended, for the send DPC (interlocked)
    KSPIN_LOCK completedLock = 0;
    volatile LONG inFlight = 0;       // length of the ready queue
    volatile LONG lastQueued = 0;     // send sequence of the last queued send
    volatile LONG lastCompleted = 0;  // of the last send the DPC handed back
    bool waitingForComplete = false;  // send done came without send complete
    bool dpcBusy = false;
    // A send went to the pending queue for want of a page or bounce buffer with no send on the
    // card: the send DPC looks at the pending queue once more (under the send lock).
    bool pendingKick = false;
    ULONG bounceFree = 0;             // bounce buffers free: the first ones of the array
    ULONGLONG sends = 0, queued = 0, queuedPending = 0, preparedPending = 0, startedAtOnce = 0, queuedBehind = 0;
    ULONGLONG startedFromDpc = 0, startedFromInterrupt = 0, completions = 0, waitedForComplete = 0, dpcRuns = 0;
    ULONGLONG noPage = 0, noBounce = 0, bounced = 0, inlineSends = 0, pathDown = 0;
    ULONGLONG priority = 0, priorityPathDown = 0, bytesSent = 0;
    ULONG mostInFlight = 0;
    ULONG dmaStarts = 0;  // sends started on the adapter
    ULONGLONG kickedStarts = 0;  // pending sends started by a look the queueing asked for
};

struct ZicxState;

// Test hooks: set only by tests, never from a parameter.
struct ZicxTestHooks {
    // Called when a send found no page or bounce buffer, before it joins the pending queue.
    void (*sendShortOfResources)(ZicxState& z) = nullptr;
};

// Per port: the drain's progress (the draining flag is the receive road's drainUnderWay).
struct ZicxPortDrain {
    bool waiting = false;      // the port's queue has not yet fallen quiet
    ULONG target = 0;          // the queue's list sequence when it fell quiet
    ULONG stuckChecks = 0;     // checks made while the queue's interrupt was disabled
};

// The credit flow's marks and counters (the reclaim's flags and the credits-reset state are the
// ports' and the receive road's).
struct ZicxCreditState {
    volatile LONG outstanding = 0;  // a credit message built here is on its way
    volatile LONG dpcRunning = 0;
    ULONG sequence = 1;             // of the next credit message sent on the transport's own
    ULONG reclaimTries = 0;         // one-second retries of the reclaim check; all ones after one succeeded
    KDPC dpc{};
    ULONGLONG dpcRuns = 0, messages = 0, refused = 0, dropped = 0;
};

// ---- System-management counters and fault insertion ---------------------------------------------

// The counters a system-management client reads (function 185503): 328 bytes, in this order and
// at these offsets, u64 counters in the words the layout gives them. Reset zeroes all of it.
struct ZicxCounters {
    ULONGLONG zicInterrupts;                 // 0
    ULONGLONG nonZicSharedInterrupts;        // 8
    ULONG ZicOutOfBandInterrupts;            // 16
    ULONG zicHiPrioAvailableInterrupts;      // 20
    ULONG zicSendDoneInterrupts;             // 24
    ULONG zicSendReadyInterrupts;            // 28
    ULONG recv1DmaDoneInterrupts;            // 32
    ULONG recv2DmaDoneInterrupts;            // 36
    ULONGLONG recv1MsgAvailableInterrupts;   // 40
    ULONGLONG recv2MsgAvailableInterrupts;   // 48
    ULONGLONG recv1MsgsProcessed;            // 56
    ULONGLONG recv2MsgsProcessed;            // 64
    ULONG recv1PartialMsgsProcessed;         // 72
    ULONG recv2PartialMsgsProcessed;         // 76
    ULONG recvPartialMsgErrors;              // 80
    ULONG recvPartialHdrScanRestarts;        // 84
    ULONG recv1PortErrors;                   // 88
    ULONG recv2PortErrors;                   // 92
    ULONGLONG recvHdrScanBfrRuns;            // 96
    ULONG recvDmaDoneRuns;                   // 104
    ULONG zero108;
    ULONGLONG recvNormalBytes;               // 112
    ULONG recvNormalRequests;                // 120
    ULONG recvNormalMsgsDispatched;          // 124
    ULONG recvDiscardablePkts;               // 128
    ULONG recvDiscardablePartialPkts;        // 132
    ULONGLONG recvNormalXacts;               // 136
    ULONG recvNormalXportControl;            // 144
    ULONG recvPriorityPkts;                  // 148
    ULONG recvPriorityXportControl;          // 152
    ULONG recvHighPrioMsgsDispatched;        // 156
    ULONG recvHighestMsgsPerDma;             // 160
    ULONG recvMultiPacketDmaLists;           // 164
    ULONGLONG recvSinglePacketDmaLists;      // 168
    ULONG recvLargestAvailableMsgsCount;     // 176
    ULONG zero180;
    ULONGLONG recvDmaListPostProcessed;      // 184
    ULONG recvDmaListQueueEmpty;             // 192
    ULONG recvHdrScanNoWorkToDo;             // 196
    ULONG recvExtdHdrScanCtxtBlocks;         // 200
    ULONG recvSplitScanBuffer;               // 204
    ULONGLONG sendNormalBytes;               // 208
    ULONGLONG sendNormalRequests;            // 216
    ULONG sendNormalPktsErrored;             // 224
    ULONG sendPriorityRequests;              // 228
    ULONG sendPriorityPktsErrored;           // 232
    ULONG zero236;
    ULONGLONG sendsRequested;                // 240
    ULONG sendsCompleted;                    // 248
    ULONG zero252;
    ULONGLONG sendDoneDpcRuns;               // 256
    ULONG sendReadyToStart;                  // 264
    ULONG sendDmaInProgress;                 // 268
    ULONG sendReadyInDmaDone;                // 272
    ULONG sendNoSendPendingInDmaDone;        // 276
    ULONG sendMaxPendingInDmaDone;           // 280
    ULONG sendNonMegaPdBufferUsed;           // 284
    ULONG sendMegaPdUsed;                    // 288
    ULONG additionalMustSucceedBfrs;         // 292
    ULONG newPktsPlacedOnWaitQueue;          // 296
    ULONG subsequentPktsOnWaitQueue;         // 300
    ULONG insufficientDmaDescs;              // 304
    ULONG sendsDoubleBuffered;               // 308
    ULONG insufficientBuildDmaDescRes;       // 312
    ULONG noHiPrioBufferAvail;               // 316
    ULONG dmaListsAllocated;                 // 320
    ULONG zero324;
};
static_assert(sizeof(ZicxCounters) == 328);
static_assert(offsetof(ZicxCounters, recv1MsgAvailableInterrupts) == 40);
static_assert(offsetof(ZicxCounters, recvHdrScanBfrRuns) == 96);
static_assert(offsetof(ZicxCounters, recvNormalXacts) == 136);
static_assert(offsetof(ZicxCounters, recvSinglePacketDmaLists) == 168);
static_assert(offsetof(ZicxCounters, recvDmaListPostProcessed) == 184);
static_assert(offsetof(ZicxCounters, sendNormalBytes) == 208);
static_assert(offsetof(ZicxCounters, sendsRequested) == 240);
static_assert(offsetof(ZicxCounters, sendDoneDpcRuns) == 256);
static_assert(offsetof(ZicxCounters, dmaListsAllocated) == 320);

// The transport's fault-insertion points: each fault's bit in the armed and solid masks.
constexpr ULONG ZICX_FAULT_INVALID_FLOW_CTL = 1u << 2;      // 185022
constexpr ULONG ZICX_FAULT_INVALID_CHECKSUM = 1u << 3;      // 185024
constexpr ULONG ZICX_FAULT_RECEIVE_DMA_ERROR = 1u << 20;    // 185041
constexpr ULONG ZICX_FAULT_SEND_DMA_ERROR = 1u << 21;       // 185042

struct ZicxFaults {
    volatile LONG armed = 0;
    volatile LONG solid = 0;
};

// ---- The transport's state on one IOP --------------------------------------------------------

struct ZicxState {
    PDRIVER_OBJECT driverObject = nullptr;
    PDEVICE_OBJECT deviceObject = nullptr;
    ZicxParameters params;
    ULONG creditDivisor = 4;
    ULONG timeIncrement = 0;
    LARGE_INTEGER startCounter{};

    // Element id for events: 0 until the card has been matched at registration.
    ULONG eventElementId = 0;

    // Pools: credited ones by class (SCSI, Ethernet, general) and size (small, medium, large).
    ZicxPoolClass classes[kZicxClasses];
    ZicxBufferPool credited[kZicxCreditedPools];  // by pool id - 1
    ZicxBufferPool uncredited;
    ZicxBufferPool priority;
    LIST_ENTRY uncreditedPages{};  // pages the uncredited pool grew by

    // Adapter memory.
    PUCHAR workBlock = nullptr;
    PUCHAR queueMemory[2] = {nullptr, nullptr};
    PUCHAR sendPages = nullptr;
    ZicxSendPageNode* sendPageNodes = nullptr;
    LIST_ENTRY freeSendPages{};
    ZicxReceiveList* receiveLists = nullptr;
    PUCHAR receiveListMemory = nullptr;
    LIST_ENTRY freeReceiveLists{};
    ZicxScanContext* scanContexts = nullptr;
    LIST_ENTRY freeScanContexts{};
    ZicxSyserrRecord* syserrRecords = nullptr;
    PUCHAR syserrReadBuffer = nullptr;
    PUCHAR commandBuffer = nullptr;
    PUCHAR priorityBuffer = nullptr;
    PUCHAR* bounceBuffers = nullptr;  // DoubleBufferResources of them
    ULONG bounceCount = 0;
    ULONGLONG contiguousBytes = 0;
    ULONGLONG poolBytes = 0;
    // Every allocation of the start, so that a failed start gives all of it back.
    struct Owned {
        PVOID p;
        bool contiguous;
    };
    static constexpr int kMostOwned = 48;
    Owned owned[kMostOwned]{};
    int ownedCount = 0;

    // The card.
    ULONG pciBus = 0, pciSlot = 0;
    bool slotClaimed = false;
    ULONG ioBase = 0;
    PUCHAR mappedMemory = nullptr;
    ULONG mappedLength = 0;
    ULONG vector = 0;
    KIRQL irql = 0;
    KAFFINITY affinity = 0;
    PKINTERRUPT interrupt = nullptr;
    ZIC_ADAPTER adapter{};
    UCHAR cardInformation[68] = {};
    ULONG cardElementId = 0;

    // Port table: five pairs {node, path state}.
    PathStatePair ports[kIopxPathPairs]{};

    // Registration.
    ZicxServiceTable serviceTable;
    TransportRegistration registration{};
    bool registered = false;
    bool halted = false;

    // Lists, locks, DPCs and timers of the receive, send, credit and port routines.
    KSPIN_LOCK receiveLock = 0, sendLock = 0, creditLock = 0, portLock = 0;
    LIST_ENTRY deliveryQueue{};
    KDPC scanDpc{}, headerDpc{}, priorityDpc{}, sendDpc{}, shutdownDpc{};
    KTIMER portTimer{}, creditTimer{};
    KDPC portTimerDpc{}, creditTimerDpc{};

    // Local SYSERR records: the pool and the two finished lists.
    LIST_ENTRY syserrPool{};
    KSPIN_LOCK syserrPoolLock = 0;
    LIST_ENTRY syserrInterruptList{};
    KSPIN_LOCK syserrInterruptLock = 0;
    LIST_ENTRY syserrDispatchList{};
    KSPIN_LOCK syserrDispatchLock = 0;

    ZicxDeferredShutdown shutdown;
    ZicxSendState send;
    ZicxTestHooks testHooks;
    ZicxCreditState credit;

    // Ports: drains, the Active ones, the credit reclaim's two flags, the events they post.
    ZicxPortDrain drain[2];
    ULONG activePorts = 0;          // bit 0 port 1, bit 1 port 2
    volatile LONG drainSendSnapshot = 0;
    bool reclaiming = false, reclaimCheckRequested = false;
    KDPC portEventDpcs[6]{};        // by event (0x10, 0x11, 0x12) and port
    ULONGLONG portChecks = 0, drainsEnded = 0, pathOpens = 0;

    // The receive road.
    ZicxQueue queues[2];
    LIST_ENTRY completedLists{};  // lists whose DMA is done, for the header DPC
    KSPIN_LOCK completedLock = 0;
    KSPIN_LOCK headerLock = 0;
    bool headerBusy = false;
    ULONG lastResumed = 2;        // the queue whose parked scan was resumed last
    ULONG scanBlocks = 0;         // header scan context blocks made (the start's and extra ones)
    ULONG extraScanBlocks = 0;
    // Port error recorded when a credited message's port failed during its DMA: the queue (0:
    // none) and both ports' path states then.
    ULONG portErrorQueue = 0;
    ULONG portErrorStates[2] = {0, 0};
    bool deferredQueue2Enable = false;
    bool drainUnderWay[2] = {false, false};  // per port; set by the port drains
    bool creditsReset = false;                // credits reset and not yet handed to the CEs
    volatile LONG failedSources = 0;          // 1 port 1, 2 port 2, 4 the compared pair
    ULONG expectedSequence = 1;
    ULONG resyncMode = 1;
    // The compared message the sequence check took last, for the record of one out of sequence.
    struct {
        ULONG queue, poolWord, xrn[2], kind;
    } lastCompared{};
    volatile LONG recentChecksums = 0;
    ULONGLONG listsDelivered = 0, packetsDelivered = 0;
    ULONGLONG bytesDelivered = 0, discardable = 0, discardablePartial = 0, portFailures = 0;
    ULONG mostPerList = 0;
    ULONGLONG priorityDelivered = 0;
    ULONGLONG deliveredFrom[6] = {};  // packets delivered by source node
    ULONG lastPriorityNode = 0;
    ULONG dmaErrorQueue = 0, priorityStopReason = 0;  // the data of a deferred shutdown
    ULONGLONG partialEntries = 0, partialShort = 0, compared = 0;

    // System management: the counters and the armed fault-insertion points.
    ZicxCounters counters{};
    ZicxFaults faults;

    // Trace ring.
    ZicxTraceEntry trace[kZicxTraceEntries]{};
    volatile LONG traceIndex = -1;
};

class VlxZicx : public platform::Driver {
public:
    NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, PUNICODE_STRING registryPath) override;
    ZicxState state;
};

// The transport's entry routine.
NTSTATUS ZicxDriverEntry(ZicxState& z, PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

// The running machine's transport (null where it is not loaded), and the one behind an adapter
// context (the device object) the monitor hands back.
ZicxState* ZicxCurrent();
ZicxState& ZicxFromContext(PVOID context);

// ---- Utilities (zicxutil.cpp) ------------------------------------------------------------------

// Posts an event to the IOP's event log (never to the CEs) with up to three dump words.
void ZicxPostEvent(ULONG code, ULONG count, ULONG word1, ULONG word2, ULONG word3);
void ZicxPostEvent(ZicxState& z, ULONG code, ULONG count, ULONG word1, ULONG word2, ULONG word3);
// Writes one trace entry; `optional` points only with Debug bit 31.
void ZicxTrace(ULONG code, ULONG value1, ULONG value2, ULONG value3);
void ZicxTrace(ZicxState& z, ULONG code, ULONG value1, ULONG value2, ULONG value3, bool optional = false);
// Breaks into the debugger when `bits` of Breakpoints are set.
void ZicxBreak(ZicxState& z, ULONG bits, const char* where);

// Memory made at start and its release; each answers the failure word of the start's table.
NTSTATUS ZicxCreateCreditedPools(ZicxState& z);
NTSTATUS ZicxCreateResources(ZicxState& z, ULONG* failureWord);
void ZicxFreeResources(ZicxState& z);
// Zero, as the HAL's contiguous memory comes; a pool's pages are committed only as its buffers
// are written, so that the large pools cost a boot nothing they do not use.
PVOID ZicxAllocateContiguous(ZicxState& z, ULONGLONG bytes);

// ---- Errors (zicxerr.cpp) -------------------------------------------------------------------------

// Takes a record for a builder (refilled from non-paged pool below the card's IRQL).
ZicxSyserrRecord* ZicxTakeSyserr(ZicxState& z);
void ZicxReturnSyserr(ZicxState& z, ZicxSyserrRecord* record);
void ZicxQueueSyserr(ZicxState& z, ZicxSyserrRecord* record, USHORT kind, UCHAR argument);
// Record builders, one per kind or group; each takes, fills and queues a record.
void ZicxReportAdapterFailure(ZicxState& z, NTSTATUS status, const char* file, ULONG line);
void ZicxReportUnrecognizedPacket(ZicxState& z, UCHAR argument, ULONG reason, ULONG controlWord);
// 58, 60: control word, PacketHeader and 32 further bytes (null: zeros).
void ZicxReportPacketSyserr(ZicxState& z, USHORT kind, UCHAR argument, ULONG controlWord, const PacketHeader& header,
                            const UCHAR* first32);
void ZicxReportDmaError(ZicxState& z, ULONG queue);
// 66 to 70: control word and PacketHeader.
void ZicxReportFlowSyserr(ZicxState& z, USHORT kind, UCHAR argument, ULONG controlWord, const PacketHeader& header);
struct ZicxSequenceReport {
    ULONG controlWord;
    PacketHeader header;
    ULONG queue, poolWord;
    ULONG lastQueue, lastPoolWord;
    ULONG expected;
    ULONG lastXrn[2];
    ULONG lastKind;
};
void ZicxReportOutOfSequence(ZicxState& z, UCHAR argument, const ZicxSequenceReport& report);
// What the builders write into a zeroed body: the data of each kind from body offset 8, then
// kind, argument and checksum.
ULONG ZicxFillMalfunction(UCHAR* body, NTSTATUS status, const char* file, ULONG line);
void ZicxFillUnrecognized(UCHAR* body, ULONG reason, ULONG controlWord);
// Control word and PacketHeader (58, 60, 66 to 71); answers the offset behind them.
ULONG ZicxFillPacket(UCHAR* body, ULONG controlWord, const PacketHeader& header);
// `config8`: the first 8 bytes of the card's PCI configuration header (null: not read).
void ZicxFillDmaError(UCHAR* body, ULONG queue, const UCHAR* config8);
void ZicxFillOutOfSequence(UCHAR* body, const ZicxSequenceReport& report);
void ZicxFinishBody(UCHAR* body, USHORT kind, UCHAR argument);

[[noreturn]] void ZicxInternalError(ZicxState& z, NTSTATUS status, const char* file, ULONG line);
void ZicxDeferredIopShutdown(ZicxState& z, ULONG line, const char* file, ULONG cause, ULONG dataLength, PVOID data);
// An adapter failure on the data road: a malfunction record, then the deferred shutdown.
void ZicxAdapterFailure(ZicxState& z, NTSTATUS status, const char* file, ULONG line);
// The deferred shutdown's DPC (context: the state).
void ZicxShutdownDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);

// ---- The polled service table and the registration's routines (zicxpoll.cpp) -------------------

void ZicxFillServiceTable(ZicxState& z);
NTSTATUS ZicxHalt(PVOID context, ULONG reportWord);
void ZicxPathState(PVOID context, PathStatePair* pairs);

// ---- The polled service's members (zicxsvc.cpp) ---------------------------------------------------

// Sets every member of the table but the halt.
void ZicxSetServiceMembers(ZicxServiceTable& t);
// Whether a SYSERR record of `kind` breaks into the debugger under `breakpoints` (bits 24-31),
// and the kind's name.
bool ZicxSyserrBreakDecision(ULONG kind, ULONG breakpoints, const char** name);
// The adapter fault id of a monitor's fault-insertion code; false for a code not in the table.
bool ZicxAdapterFaultId(ULONG code, ULONG* id);

// ---- The send road (zicxsend.cpp) ------------------------------------------------------------

// Descriptor flag bit 0 and the pool word's queued bit.
constexpr ULONG ZICX_POOL_QUEUED = 0x20000;
constexpr NTSTATUS STATUS_ZICX_BAD_PACKET = static_cast<NTSTATUS>(0xC7D00011);
constexpr NTSTATUS STATUS_ZICX_SEND_QUEUED = static_cast<NTSTATUS>(0x07D00001);
constexpr NTSTATUS STATUS_ZICX_SEND_DMA_ERROR = static_cast<NTSTATUS>(0xC7EE0003);
constexpr ULONG kZicxSendElements = 256;
constexpr ULONG kZicxPriorityBodyBytes = 984;

void ZicxInitializeSend(ZicxState& z);
// The send callback of the registration.
NTSTATUS ZicxSend(PVOID context, IopPacketDescriptor* packet);
void ZicxSendDpc(PKDPC dpc, PVOID context, PVOID, PVOID);
// The send bits of the interrupt service routine: `status` masked, `raw` as the card shows it.
void ZicxSendInterrupt(ZicxState& z, ULONG status, ULONG raw);
// Whether the path to a destination nibble is up (1, 2, 3 or 8).
bool ZicxPathUp(const ZicxState& z, ULONG nibble);
// Gives a bounce buffer back (also from the release of a receive buffer).
void ZicxReturnBounce(ZicxState& z, PUCHAR bounce);

// ---- Ports: path control, path open, drains (zicxport.cpp) ------------------------------------

constexpr NTSTATUS STATUS_ZICX_PATH_NOT_ALLOWED = STATUS_ZICX_PATH_NOT_BUILT;  // 0xC7D20001
constexpr NTSTATUS STATUS_ZICX_PATH_BUSY = static_cast<NTSTATUS>(0xC7D20007);
constexpr NTSTATUS STATUS_ZICX_PATH_HALTED = static_cast<NTSTATUS>(0xC7D2000A);
constexpr ULONG kZicxEventDraining = 0xC7EE0010;
constexpr ULONG kZicxEventReclaiming = 0xC7EE0011;
constexpr ULONG kZicxEventPortState = 0xC7EE0012;
constexpr ULONG kZicxMostStuckChecks = 14;

void ZicxInitializePorts(ZicxState& z);
// The path-control callback: called synchronised with the card's interrupt.
NTSTATUS ZicxPathControl(PVOID context, ULONG node, ULONG command);
// A path-open request of the CE on `port` (transport control subtype 2).
void ZicxPathOpen(ZicxState& z, ULONG port);
void ZicxPortCheckDpc(PKDPC dpc, PVOID context, PVOID, PVOID);
// Whether 32-bit sequence `value` has reached `target`, across the wrap.
constexpr bool ZicxSequenceReached(ULONG value, ULONG target) { return static_cast<LONG>(value - target) >= 0; }
// The path state of an adapter port state, and back.
ULONG ZicxPathStateOf(ULONG adapterState);

// ---- The receive road (zicxrecv.cpp) ------------------------------------------------------------

// Sets up the queues' state and DPCs (before the interrupt is connected).
void ZicxInitializeReceive(ZicxState& z);
BOOLEAN ZicxInterruptService(PKINTERRUPT interrupt, PVOID context);
void ZicxScanDpc(PKDPC dpc, PVOID context, PVOID queue, PVOID);
void ZicxHeaderDpc(PKDPC dpc, PVOID context, PVOID, PVOID);
void ZicxPriorityDpc(PKDPC dpc, PVOID context, PVOID, PVOID);
void ZicxReleaseReceiveBuffer(PVOID context, IopPacketDescriptor* packet);
NTSTATUS ZicxReallocateData1(PVOID context, IopPacketDescriptor* packet, ULONG lengthBytes, ULONG addressingType,
                             PVOID buffer);
NTSTATUS ZicxReallocateData2(PVOID context, IopPacketDescriptor* packet, ULONG lengthBytes, ULONG addressingType,
                             PVOID buffer);
// Marks a source failed, and clears the marks whose ports have no drain under way.
void ZicxMarkSourceFailed(ZicxState& z, ULONG mark);
void ZicxClearFailedSources(ZicxState& z);

// A buffer of the uncredited pool (grown when empty), taken as it lies.
IopPacketDescriptor* ZicxTakeUncredited(ZicxState& z);

// ---- System management (zicxsm.cpp) ----------------------------------------------------------------

// The system-management routine of the registration: answers the request in the packet itself.
NTSTATUS ZicxSmRequest(PVOID context, IopPacketDescriptor* packet);
// Whether an armed fault-insertion point fires now; a transient one is spent by firing.
bool ZicxFaultFires(ZicxState& z, ULONG bit);

// ---- The credit flow (zicxcredit.cpp) -----------------------------------------------------------

// Descriptor flag of a credit message built here: the send DPC hands it back to its pool.
constexpr ULONG ZICX_PACKET_CREDIT_MESSAGE = 0x2;
constexpr ULONG kZicxCreditBodyBytes = 80;

void ZicxInitializeCredit(ZicxState& z);
// A release made a pool owe more than its threshold (class 1-3).
void ZicxQueueCreditDpc(ZicxState& z, ULONG classId);
void ZicxCreditDpc(PKDPC dpc, PVOID context, PVOID classId, PVOID);
// The send DPC's end of a credit message that went.
void ZicxCreditMessageSent(ZicxState& z, IopPacketDescriptor* packet);
// A transport control message (kind 9) from the CE on `port`; origin 4 when it came as a
// priority message, else 0.
void ZicxTransportControlReceive(ZicxState& z, IopPacketDescriptor* packet, ULONG port, ULONG origin);
// The reclaim check, first queued by the port check once both ports have drained.
void ZicxCreditTimerDpc(PKDPC dpc, PVOID context, PVOID, PVOID);
