// The ZIC adapter library: the one piece of code that touches the ZIC card. Built once and used
// by both ends: the CE transport (role ZIC_ROLE_CE) and the IOP's ZIC transport (ZIC_ROLE_IOP),
// each with its own adapter context. Where the two ends' cards differ (command numbers, the
// start of DMA lists and queues), the context's role decides.
//
// Time-outs are in calibrated ticks: ten adapter clock ticks, one millisecond on this card.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/version.h"
#include "platform/nt/ntdef.h"
#include "src/zicapi/zicapi_status.h"


// Role flags of ZicApiInitializeAdapter.
constexpr ULONG ZIC_ATTACH_WITHOUT_RESET = 0x1;
constexpr ULONG ZIC_ROLE_CE = 0x2;
constexpr ULONG ZIC_ROLE_IOP = 0x4;

// Features.
constexpr ULONG ZIC_FEATURE_STOP_ON_DIVERGENCE = 0x1;
constexpr ULONG ZIC_FEATURE_2 = 0x2;
constexpr ULONG ZIC_FEATURE_LOCKSTEP = 0x4;
constexpr ULONG ZIC_FEATURE_PORTS_CHOSEN = 0x8;
constexpr ULONG ZIC_FEATURE_LOCAL_SYSERR = 0x80;
constexpr ULONG ZIC_FEATURE_DUAL_LOCKSTEP = 0x1000;
constexpr ULONG ZIC_FEATURE_INTERRUPT_MODE = 0x20000000;
constexpr ULONG ZIC_FEATURE_PARTIAL_RECEIVE = 0x40000000;
constexpr ULONG ZIC_FEATURE_MODE2_ONLY = 0x80000000;

// Conditions.
constexpr ULONG ZIC_COND_SYSERR = 0;
constexpr ULONG ZIC_COND_PRIORITY = 1;
constexpr ULONG ZIC_COND_SEND_COMPLETE = 4;
constexpr ULONG ZIC_COND_RQ1_RESTARTED = 11;
constexpr ULONG ZIC_COND_RQ2_RESTARTED = 12;
constexpr ULONG ZIC_COND_READY = 13;
constexpr ULONG ZIC_COND_COMMAND_DONE = 17;
constexpr ULONG ZIC_COND_COMMAND_FREE = 19;

constexpr ULONG ZIC_WORK_BLOCK_MIN = 1344;
constexpr ULONG ZIC_RECEIVE_ENTRY_BYTES = 48;
constexpr ULONG ZIC_WINDOW_SIZE = 0x200000;

// Returns the physical address of a virtual one (0: none).
using ZIC_TRANSLATE_ROUTINE = ULONG (*)(PVOID context, PVOID virtualAddress);

struct ZIC_RECEIVE_QUEUE_MEMORY {
    PVOID Queue1 = nullptr;
    ULONG Length1 = 0;
    PVOID Queue2 = nullptr;
    ULONG Length2 = 0;
};

struct ZIC_RECEIVE_QUEUE {
    ULONG Queue = 0;
    PUCHAR Address = nullptr;
    ULONG Length = 0;
    ULONG Physical = 0;
    ULONG EntryCount = 0;
};

struct ZicDmaList {
    ULONG Channel = 0;
    PUCHAR Entries = nullptr;
    ULONG Capacity = 0;
    ULONG Count = 0;
    ULONG Physical = 0;
};

// A memory descriptor list as far as the DMA chain builder reads it: the byte offset into the
// first page, the bytes described, and the page frame numbers.
struct ZIC_MDL {
    ZIC_MDL* Next = nullptr;
    ULONG ByteOffset = 0;
    ULONG ByteCount = 0;
    ULONG PageCount = 0;
    const ULONG* Pages = nullptr;
};

// Addressing kinds of ZicApiBuildDmaEntries.
constexpr ULONG ZIC_DMA_VIRTUAL = 1;
constexpr ULONG ZIC_DMA_MDL_CHAIN = 2;
constexpr ULONG ZIC_DMA_PHYSICAL = 3;
constexpr ULONG ZIC_DMA_ANY_ALIGNMENT = 2;

// The adapter context: one per adapter, owned by the driver that runs it.
struct ZIC_ADAPTER {
    ULONG Flags = 0;
    ULONG Role = 0;
    ULONG IoBase = 0;                     // the card's registers: I/O ports from here
    PUCHAR Memory = nullptr;              // the card's memory as the driver has it mapped
    PUCHAR SaveArea = nullptr;            // the working block (write-back word at 1328)
    ZIC_RECEIVE_QUEUE_MEMORY QueueMemory{};
    USHORT Timeouts[5] = {0, 0, 0, 0, 0};  // link time-outs 1-5
    ZIC_TRANSLATE_ROUTINE Translate = nullptr;
    PVOID TranslateContext = nullptr;
    ULONG State = 0;
    ULONG Mode = 0;
    ULONG Features = 0;
    ULONG WaitBits = 0;
    ULONG GatheredBits = 0;
    // Counts the takes of a wait's bits (by the interrupt routine or by a halt's own look), so
    // that an interrupt routine can tell a cause a halt on another processor took under it.
    ULONG WaitTakes = 0;
    ULONG InterruptMask = 0;
    ULONG WritebackLast = 0;
    ULONG TickCount = 0;
    ULONG OwnMeta[2] = {0, 0};
    ZIC_RECEIVE_QUEUE Queues[2]{};
    ULONG FistLock = 0;
    ULONG RegisterLock = 0;
    ULONG CommandLock = 0;
    char Text[256] = {};
};

// Context flags and state bits.
constexpr ULONG ZIC_FLAG_ATTACH = 1u << 1;
constexpr ULONG ZIC_FLAG_CLEAR_MASK = 1u << 2;
constexpr ULONG ZIC_FLAG_INITIALIZED = 1u << 16;
constexpr ULONG ZIC_FLAG_TIMEOUTS_PRESET = 1u << 17;
constexpr ULONG ZIC_FLAG_RESETTING = 1u << 20;
constexpr ULONG ZIC_FLAG_SET_UP = 1u << 21;
// The adapter's time is counted in the CE processor's time-stamp counter (calibrated once the CE's
// operating system ran); otherwise in the performance counter.
constexpr ULONG ZIC_FLAG_CE_TIME_STAMP = 1u << 22;
constexpr ULONG ZIC_STATE_META_STARTED = 1u << 0;
constexpr ULONG ZIC_STATE_META_AGREED = 1u << 1;
constexpr ULONG ZIC_STATE_META_OWN_DONE = 1u << 2;
constexpr ULONG ZIC_STATE_WRITEBACK = 1u << 4;
constexpr ULONG ZIC_STATE_MASK_CACHED = 1u << 5;

// Component id and version of the library.
constexpr USHORT ZICAPI_COMPONENT_ID = 264;
constexpr VersionStamp ZICAPI_VERSION{4, 2, 69, 0x5350, 0x4541};

// ---- Access and initialisation ----------------------------------------------------------------
// The card's registers and memory, reached through the HAL's port and register calls.
namespace zicapi {
ULONG ReadReg(const ZIC_ADAPTER* a, ULONG offset);
void WriteReg(const ZIC_ADAPTER* a, ULONG offset, ULONG value);
ULONG ReadMem32(const ZIC_ADAPTER* a, ULONG offset);
void WriteMem32(const ZIC_ADAPTER* a, ULONG offset, ULONG value);
void ReadMem(const ZIC_ADAPTER* a, ULONG offset, void* out, ULONG length);
void WriteMem(const ZIC_ADAPTER* a, ULONG offset, const void* in, ULONG length);
}  // namespace zicapi
// `ioBase` and `memory` are the card's port range and its mapped memory, as the HAL gives them
// for the card's PCI slot.
NTSTATUS ZicApiInitializeAdapter(ZIC_ADAPTER* a, ULONG flags, ULONG ioBase, PVOID memory, PVOID workBlock,
                                 ULONG workBlockLength, const ZIC_RECEIVE_QUEUE_MEMORY* queues,
                                 ZIC_TRANSLATE_ROUTINE translate, PVOID translateContext);
// Time-outs 1 and 2 as the low and high halves of the first word, 3 and 5 of the second, and 4.
NTSTATUS ZicApiSetTimeouts(ZIC_ADAPTER* a, ULONG timeouts12, ULONG timeouts35, USHORT timeout4);
NTSTATUS ZicApiSetTimeout(ZIC_ADAPTER* a, ULONG n, USHORT value);
NTSTATUS ZicApiReadAdapterInfo(ZIC_ADAPTER* a, PUCHAR buffer128);
ULONG ZicApiReadAdapterClock(ZIC_ADAPTER* a);
ULONG ZicApiCalibrateClock(ZIC_ADAPTER* a);
void ZicApiDelay(ZIC_ADAPTER* a, ULONG n);
ULONGLONG ZicApiReadTsc();
void ZicApiSetQiSequence(ZIC_ADAPTER* a, ULONG n);
// The address of adapter memory `offset` as the driver has it mapped; null past the card's memory.
PUCHAR ZicApiAdapterAddress(ZIC_ADAPTER* a, ULONG offset);
ULONG ZicApiReadRegister(ZIC_ADAPTER* a, ULONG offset);
void ZicApiSetControlBit31(ZIC_ADAPTER* a);
void ZicApiSetControlBit28(ZIC_ADAPTER* a);
void ZicApiClearControlBit28(ZIC_ADAPTER* a);
void ZicApiSetControlBit0(ZIC_ADAPTER* a);
void ZicApiClearControlBit0(ZIC_ADAPTER* a);
void ZicApiPulseControlBit26(ZIC_ADAPTER* a);

// ---- Modes and features -------------------------------------------------------------------------
NTSTATUS ZicApiSetAdapterMode(ZIC_ADAPTER* a, ULONG mode);
NTSTATUS ZicApiEnableFeatures(ZIC_ADAPTER* a, ULONG set);
NTSTATUS ZicApiDisableFeatures(ZIC_ADAPTER* a, ULONG set);
ULONG ZicApiGetDisabledFeatures(ZIC_ADAPTER* a);

// ---- Interrupts ---------------------------------------------------------------------------------
ULONG ZicApiReadInterruptStatus(ZIC_ADAPTER* a, BOOLEAN* waited);
inline ULONG ZicApiWaitTakes(const ZIC_ADAPTER* a) { return a->WaitTakes; }
void ZicApiAckInterrupts(ZIC_ADAPTER* a, ULONG bits);
ULONG ZicApiGetInterruptMask(ZIC_ADAPTER* a);
void ZicApiSetInterruptMask(ZIC_ADAPTER* a, ULONG mask);
void ZicApiEnableInterrupts(ZIC_ADAPTER* a, ULONG bits);
void ZicApiDisableInterrupts(ZIC_ADAPTER* a, ULONG bits);
void ZicApiEnableInterruptsNoLock(ZIC_ADAPTER* a, ULONG bits);
void ZicApiDisableInterruptsNoLock(ZIC_ADAPTER* a, ULONG bits);
void ZicApiClearInterruptMask(ZIC_ADAPTER* a);
// The halted wait: enables only `bits` (and whatever of 0x980000 was enabled), rings the doorbell
// with 4 and idles the processor until the card's interrupt has been taken; returns the status
// bits gathered meanwhile. The processor idles in slices (1 us, doubling up to 100 us); the
// transport's interrupt routine (ZicApiReadInterruptStatus) ends the wait. Where no interrupt
// routine can run (the caller's IRQL masks the card, as under the command lock, or none is
// connected) the card's asserted interrupt is taken here at the end of a slice, as the interrupt
// routine would take it: one status read per slice at or above DISPATCH_LEVEL, one per 10 ms
// below it, never a spin on the register. A card that never interrupts ends the wait after
// kZicHaltLimitMs with nothing gathered.
constexpr ULONG kZicHaltLimitMs = 10000;
ULONG ZicApiHaltForInterrupt(ZIC_ADAPTER* a, ULONG bits);

// ---- Conditions and waits ---------------------------------------------------------------------
BOOLEAN ZicApiCheckCondition(ZIC_ADAPTER* a, ULONG n, BOOLEAN fromWriteback);
// The full form. `lastWriteback` is the caller's cursor: the write-back word as it stood at the
// caller's last register read, moved on whenever the register is read. `evaluated` is FALSE when
// nothing was read: a write-back condition whose word has not moved since (answered FALSE), or a
// condition that never holds.
BOOLEAN ZicApiCheckCondition(ZIC_ADAPTER* a, ULONG n, ULONG* lastWriteback, BOOLEAN fromWriteback, BOOLEAN* evaluated);
BOOLEAN ZicApiTestCondition(ZIC_ADAPTER* a, ULONG n);
void ZicApiClearCondition(ZIC_ADAPTER* a, ULONG n);
// The halted wait on a CE card in ordinary mode (feature 0x20000000), else the polled wait; the
// IOP's card always polls.
NTSTATUS ZicApiWaitCondition(ZIC_ADAPTER* a, ULONG n, ULONG timeoutTicks);
NTSTATUS ZicApiWaitConditionPolled(ZIC_ADAPTER* a, ULONG n, ULONG timeoutTicks);
// Conditions 0-4, 8-10, 14, 15 and 17 only (others: STATUS_ZICAPI_INVALID_ARGUMENT); no time-out
// beyond the halted wait's own limit.
NTSTATUS ZicApiWaitConditionHalted(ZIC_ADAPTER* a, ULONG n);
ULONG ZicApiWaitStatus(ZIC_ADAPTER* a, ULONG bits, ULONG timeoutTicks);
// FALSE without reading when `bits` has one of 0x700CF, write-back is on, `compare` is asked for
// and the write-back word still equals *lastWriteback; otherwise reads the status register into
// *status, remembers the write-back word in *lastWriteback (when given) and returns TRUE.
BOOLEAN ZicApiReadStatus(ZIC_ADAPTER* a, ULONG bits, ULONG* status, ULONG* lastWriteback, BOOLEAN compare);
void ZicApiEnableStatusWriteback(ZIC_ADAPTER* a);
void ZicApiDisableStatusWriteback(ZIC_ADAPTER* a);

// ---- Commands and port state --------------------------------------------------------------------
NTSTATUS ZicApiExecuteCommand(ZIC_ADAPTER* a, ULONG code, ULONG operand, const void* data, ULONG dataLength,
                              ULONG* result, PVOID out, ULONG outLength);
NTSTATUS ZicApiReadStatusWord(ZIC_ADAPTER* a, ULONG index, ULONG* value);
NTSTATUS ZicApiSetPortState(ZIC_ADAPTER* a, ULONG port, ULONG state, ULONG* resultingState);
NTSTATUS ZicApiGetPortState(ZIC_ADAPTER* a, ULONG port, ULONG* state);
// The working block keeps the saved state: u32 0 bit 0 saved, u32 1-168 the context image,
// u32 169-331 the card's state area.
NTSTATUS ZicApiSaveAdapterState(ZIC_ADAPTER* a);
NTSTATUS ZicApiRestoreAdapterState(ZIC_ADAPTER* a);
// The context alone, as a CE whose whole software is copied into another CE carries it: the
// context image of the save area, its queue descriptors and the wait's take count, without host
// addresses. Reading one into a context keeps that context's host addresses (card memory, working
// block, queue memory), which the joining CE's driver gives its own; the card is not touched.
constexpr ULONG ZIC_CONTEXT_COPY_BYTES = 4 * 168 + 8;
void ZicApiCopyContextOut(const ZIC_ADAPTER* a, PUCHAR copy);
void ZicApiCopyContextIn(ZIC_ADAPTER* a, const UCHAR* copy);
NTSTATUS ZicApiReadFistMasks(ZIC_ADAPTER* a, ULONGLONG* persistent, ULONGLONG* armed);
void ZicApiClearFistPoints(ZIC_ADAPTER* a, ULONGLONG points);

// ---- DMA lists and receive queues ------------------------------------------------------------
NTSTATUS ZicApiInitDmaList(ZIC_ADAPTER* a, ZicDmaList* list, ULONG channel, PVOID entries, ULONG length);
NTSTATUS ZicApiAppendDmaEntry(ZicDmaList* list, ULONG chain, ULONG start, ULONG end, ULONG flag);
NTSTATUS ZicApiAddDmaSegment(ZicDmaList* list, ULONG chain, ULONG position, ULONG flag, ULONG offset, ULONG length,
                             ULONG* room);
void ZicApiEndDmaList(ZicDmaList* list);
NTSTATUS ZicApiStartDmaList(ZIC_ADAPTER* a, ZicDmaList* list);
void ZicApiStartSendDma(ZIC_ADAPTER* a, ULONG chainPhysical);
ULONG ZicApiGetSendDmaStatus(ZIC_ADAPTER* a);
// A CE card's send that the IOPs' freeze holds before any of its messages left is taken back
// (TRUE): the card's send side is idle and the host starts the same chain again later.
BOOLEAN ZicApiWithdrawSendDma(ZIC_ADAPTER* a);
// Appends 8-byte chain elements at *cursor; buffer is a virtual address (kind 1), the first
// ZIC_MDL (kind 2) or a physical address (kind 3).
NTSTATUS ZicApiBuildDmaEntries(ZIC_ADAPTER* a, ULONG_PTR buffer, ULONG length, ULONG kind, PUCHAR* cursor,
                               ULONG* remaining, ULONG alignment, BOOLEAN end);
NTSTATUS ZicApiSetupReceiveQueues(ZIC_ADAPTER* a, const ZIC_RECEIVE_QUEUE_MEMORY* memory);
NTSTATUS ZicApiInitReceiveQueue(ZIC_ADAPTER* a, ULONG queue, ZIC_RECEIVE_QUEUE* descriptor, PVOID address,
                                ULONG length);
NTSTATUS ZicApiRestartReceiveQueue(ZIC_ADAPTER* a, ULONG queue);
NTSTATUS ZicApiGetReceiveEntry(ZIC_ADAPTER* a, ULONG queue, PUCHAR* cursor, ULONG* packetAddress, ULONG* endAddress,
                               PULONG* entry, ULONG* sourceBits);
void ZicApiPreviousReceiveEntry(ZIC_ADAPTER* a, ULONG queue, PUCHAR* cursor);
NTSTATUS ZicApiSetReceiveQueueReadPointer(ZIC_ADAPTER* a, ULONG queue, ULONG position);
NTSTATUS ZicApiGetPortStatusBits(ZIC_ADAPTER* a, ULONG channel, ULONG* bits, BOOLEAN detail);

// ---- Messages, metacontrol, checksum, SYSERR decoding ----------------------------------------
NTSTATUS ZicApiMakeControlWord(PULONG out, ULONG command, ULONG port, ULONG byteLength, ULONG flags);
NTSTATUS ZicApiMakeControlWord10(PULONG out, ULONG port, ULONG byteLength, ULONG flags);
NTSTATUS ZicApiInitInlineDescriptor(PULONG descriptor, ULONG command, ULONG selector, ULONG port, ULONG byteLength,
                                    ULONG flags);
ULONG ZicApiControlWordLength(const void* message);
ULONG ZicApiMessagePort(const void* message);
NTSTATUS ZicApiSendPriorityMessage(ZIC_ADAPTER* a, const void* message, ULONG bufferLength);
NTSTATUS ZicApiReadPriorityMessage(ZIC_ADAPTER* a, PVOID buffer, ULONG size, ULONG* length);
NTSTATUS ZicApiReadSyserr(ZIC_ADAPTER* a, PVOID buffer, ULONG size, ULONG* length);
NTSTATUS ZicApiReadMessageList(ZIC_ADAPTER* a, BOOLEAN priority, PVOID buffer, ULONG size, ULONG* length);
NTSTATUS ZicApiStartMetacontrolExchange(ZIC_ADAPTER* a, const ULONG* words);
NTSTATUS ZicApiPollMetacontrolExchange(ZIC_ADAPTER* a, ULONG* words);
NTSTATUS ZicApiCompleteMetacontrolExchange(ZIC_ADAPTER* a);
NTSTATUS ZicApiGetMetacontrolCounts(ZIC_ADAPTER* a, ULONG* four);
ULONG ZicApiChecksum(const void* b1, ULONG l1, const void* b2, ULONG l2, const void* b3, ULONG l3);
ULONG ZicApiChecksumAdd(const void* buffer, ULONG length, ULONG* running);
// Prints a SYSERR record as ZicApiReadSyserr delivered it (control word first).
void ZicApiDecodeSyserr(ZIC_ADAPTER* a, const void* record, ULONG length);
const char* ZicApiSyserrName(ULONG kind);

// ---- Operations of the IOP's card ---------------------------------------------------------------
NTSTATUS ZicApiReadPortStatusWords(ZIC_ADAPTER* a, ULONG words[6]);
NTSTATUS ZicApiPortCommand5(ZIC_ADAPTER* a, ULONG port);
NTSTATUS ZicApiAdapterCommand(ZIC_ADAPTER* a, ULONG code);  // 6, 9 or 10
NTSTATUS ZicApiCommand7(ZIC_ADAPTER* a);
NTSTATUS ZicApiCommand8(ZIC_ADAPTER* a);
ULONG ZicApiGetRoleStatus(ZIC_ADAPTER* a);
// The role status as status words 2 and 4 give it.
ULONG ZicApiRoleStatusFromWords(ULONG word2, ULONG word4);
ULONG ZicApiGetStatusWord(ZIC_ADAPTER* a, ULONG n);
NTSTATUS ZicApiInsertAdapterFault(ZIC_ADAPTER* a, ULONG action, ULONG id, ULONG flags, ULONG count);
struct ZIC_CONTROL_WORD_FIELDS {
    ULONG Command, Nibble, Port, ByteLength, Flags;
};
ZIC_CONTROL_WORD_FIELDS ZicApiDecodeControlWord(ULONG controlWord);
ULONG ZicApiReadInterruptStatusRegister(ZIC_ADAPTER* a);
void ZicApiReleaseAdapter(ZIC_ADAPTER* a);
// The 68-byte card information record.
NTSTATUS ZicApiGetCardInformation(ZIC_ADAPTER* a, PUCHAR record68);
NTSTATUS ZicApiReadLinkStatusWords(ZIC_ADAPTER* a, ULONG words[8], ULONG* count);
