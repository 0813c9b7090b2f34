// The quantum processing of the transport: the callback table the product HAL is given, the
// metacontrol entry, the processing of one quantum event, the quantum statistics packet and the
// secondary callback that starts the sends the quantum held.
//
// Slots 3-5 run at a level above every device interrupt on one processor (the cycle timer in
// ordinary mode, the HAL in lockstep) and share the in-flight count and the quantum request word
// with the DPC-level send and receive paths only through interlocked operations.
#include <cstring>

#include "include/ce_control.h"
#include "include/syserr.h"
#include "include/wire.h"
#include "platform/hal/vlxhal.h"
#include "platform/hal/vlxhal_state.h"
#include "platform/nt/dbg.h"
#include "src/cex/cex_state.h"

namespace {

constexpr const char* kFile = "cexqi.c";
constexpr USHORT kStartLine = 514;
constexpr USHORT kCompleteLine = 734;
constexpr USHORT kCountsLine = 766;
// The card answers this while the exchange's completion is still on its way.
constexpr NTSTATUS kExchangeNotYet = STATUS_ZICAPI_OTHER_BITS;
// A bound on the retries of one completion: far beyond any exchange the card finishes.
constexpr ULONG kCompletionRetries = 1000000;
constexpr ULONG kSendIdleStatus = 1u << 3;
// The delayed store and load of ordinary mode count from -20 up to 50,000 around their access.
constexpr LONG kDelayFirst = -20;
constexpr LONG kDelayLast = 50000;
constexpr ULONG kStatisticsDestination = 38;
constexpr ULONG kRecordOffset = 8;        // the quantum record's place in the message body
constexpr ULONG kHalSyserrBytes = 636;    // the HAL's SYSERR body
constexpr ULONG kSyserrBodyOffset = 40;   // control word and PacketHeader before it

// ---- The slots ---------------------------------------------------------------------------------

BOOLEAN QueueTimeStampDpc() {
    KeInsertQueueDpc(&CexS().TimeStampDpc, nullptr, nullptr);
    return TRUE;
}

ULONG TimeIncrement() { return CexS().TimeIncrement; }

ULONG SetTimeIncrement(ULONG increment) {
    CexS().TimeIncrement = increment;
    return increment;
}

// The HAL's own SYSERR records (its HAL_RESET before a lockstep CE restarts among them) leave
// through the transport in lockstep; an ordinary CE sends none. The HAL_RESET is the notice of a
// restart that follows whatever becomes of it: a send that fails (the CE has lost every IOP, the
// very reason it restarts) neither holds the restart for the failure's 60 s nor starts another
// reset, which would relay the notice again and again while no IOP is there.
BOOLEAN RelayHalSyserr(PVOID body, ULONG) {
    CexState& s = CexS();
    if (!s.Lockstep || body == nullptr) return TRUE;
    KIRQL old = KeGetCurrentIrql();
    const bool raised = old < DISPATCH_LEVEL;
    if (raised) KeRaiseIrql(DISPATCH_LEVEL, &old);
    if (CexSyserrBuffer* record = CexTakeSyserr()) {
        std::memcpy(record->Frame + kSyserrBodyOffset, body, kHalSyserrBytes);
        if (wire::LoadU16(static_cast<const std::uint8_t*>(body) + 4) == HAL_RESET) {
            const NTSTATUS st = CexTransmitSyserr(record->Frame);
            if (st != STATUS_SUCCESS) DbgPrint("VLXCEX: the HAL's reset notice was not sent (status 0x%08X)\n", static_cast<unsigned>(st));
        } else {
            CexSendSyserr(record->Frame);
        }
        std::memset(record->Frame, 0, sizeof record->Frame);
        CexListHeads& h = CexHeads();
        CexListInsertTail(&h.SyserrFree, &record->Links, &h.SyserrFreeLock);
        CexCount(CEXP_syserrPktDeallocs);
    }
    if (raised) KeLowerIrql(old);
    return TRUE;
}

void DelayedStore(PULONG address, ULONG value) {
    for (LONG n = kDelayFirst; n <= kDelayLast; ++n) {
        if (n == 0) *reinterpret_cast<volatile ULONG*>(address) = value;
    }
}

ULONG DelayedLoad(PULONG address) {
    ULONG value = 0;
    for (LONG n = kDelayFirst; n <= kDelayLast; ++n) {
        if (n == 0) value = *reinterpret_cast<volatile ULONG*>(address);
    }
    return value;
}

ULONG PlainStore(PULONG address, ULONG value) {
    *address = value;
    return value;
}

ULONG PlainLoad(PULONG address) { return *address; }

NTSTATUS DisableStatusWriteback() {
    ZicApiDisableStatusWriteback(&CexAdapter());
    return STATUS_SUCCESS;
}

ULONG Identity(ULONG v) { return v; }
void NoOperation() {}

template <class F>
PVOID Slot(F* routine) {
    return reinterpret_cast<PVOID>(routine);
}

// ---- The quantum -------------------------------------------------------------------------------

// The exchange's start. In ordinary mode, where the card does not gate, each port's read pointer
// is written past the last message taken first; the start's queue-base writes then restart the
// queues, and each port's scan starts again at the queue's first entry.
void StartExchange() {
    CexState& s = CexS();
    ZIC_ADAPTER* a = &CexAdapter();
    for (ULONG port = 1; port <= 2; ++port) {
        // Only a pointer that moved is written: the card takes the pointer as the end of what is
        // handed back, and the same pointer again would hand back the window round to it.
        const ULONG pointer = s.RcvReadPointer[port - 1];
        if (!s.Lockstep && pointer != 0 && pointer != s.RcvReadPointerWritten[port - 1]) {
            ZicApiSetReceiveQueueReadPointer(a, port, pointer);
            s.RcvReadPointerWritten[port - 1] = pointer;
        }
        s.RcvCursor[port - 1] = 0;
    }
    const NTSTATUS st = ZicApiStartMetacontrolExchange(a, nullptr);
    if (st != STATUS_SUCCESS) CexInternalErrorAtHighIrql(kStartLine, kFile, static_cast<ULONG>(st), 0, 0);
    CexCount(CEXG_qiMetaControlEntriesNotDelayed);
}

void CompleteExchange() {
    CexState& s = CexS();
    ZIC_ADAPTER* a = &CexAdapter();
    for (ULONG n = 0;; ++n) {
        const NTSTATUS st = ZicApiCompleteMetacontrolExchange(a);
        if (st == STATUS_ZICAPI_EXCHANGE_DONE) return;
        if (st == STATUS_ZICAPI_EXCHANGE_PREEMPTED) {
            CexProcessPriorityMessage();
            if (s.WorkFlags & CEX_WORK_SYNCH_REQUEST) CexResynchronize();
        } else if (st != kExchangeNotYet || n >= kCompletionRetries) {
            CexInternalErrorAtHighIrql(kCompleteLine, kFile, static_cast<ULONG>(st), n, 0);
        }
    }
}

void AddToRecord(PUCHAR record, ULONG offset) {
    wire::StoreU32(record + offset, wire::LoadU32(record + offset) + 1);
}

}  // namespace

void CexBuildHalCallbackTable(platform::hal::CexHalCallbackTable* table) {
    const CexState& s = CexS();
    table->Slot.fill(nullptr);
    table->Slot[0] = Slot(&QueueTimeStampDpc);
    table->Slot[1] = Slot(&TimeIncrement);
    table->Slot[2] = Slot(&RelayHalSyserr);
    table->Slot[3] = Slot(&CexRequestMetacontrolEntry);
    table->Slot[4] = Slot(&CexProcessQiEvent);
    table->Slot[5] = Slot(&CexSecondaryQiCallback);
    table->Slot[6] = Slot(&DelayedStore);
    table->Slot[7] = Slot(&DelayedLoad);
    table->Slot[8] = Slot(&DisableStatusWriteback);
    if (!s.Lockstep) return;
    table->Slot[6] = Slot(&PlainStore);
    table->Slot[7] = Slot(&PlainLoad);
    table->Slot[10] = Slot(&CexVirtualTimeStamp);
    table->Slot[11] = Slot(&Identity);
    table->Slot[12] = Slot(&NoOperation);
    table->Slot[13] = Slot(&NoOperation);
    table->Slot[14] = Slot(&SetTimeIncrement);
    table->Slot[15] = Slot(&CexQiStop);
    table->Slot[16] = Slot(&CexQiArm);
    table->Slot[17] = Slot(&CexQiPause);
    table->Slot[18] = Slot(&CexQiResume);
    table->Slot[19] = Slot(&CexQiGetStatus);
    table->Slot[20] = Slot(&CexQiRequestEarly);
    table->Slot[21] = Slot(&CexQiRequestEarly);
}

NTSTATUS CexRegisterHalCallbacks() {
    CexState& s = CexS();
    // The carry stays as it stands: the resynchronisation's set-up has added the HAL's own to it.
    s.TimeIncrement = KeQueryTimeIncrement();
    platform::hal::CexHalCallbackTable table;
    CexBuildHalCallbackTable(&table);
    const NTSTATUS st = HalVlxRegisterCbt(&table, 0);
    if (st == STATUS_SUCCESS) s.CallbacksRegistered = 1;
    return st;
}

ULONG CexClockTicksForInterval(ULONG units) {
    CexState& s = CexS();
    if (s.TimeIncrement == 0) return 0;
    const ULONGLONG total = static_cast<ULONGLONG>(units) * 1000 + s.TickCarry;
    s.TickCarry = total % s.TimeIncrement;
    return static_cast<ULONG>(total / s.TimeIncrement);
}

bool CexQuantumRequestSet(LONG bits) {
    CexState& s = CexS();
    const LONG before = InterlockedOr(&s.QuantumRequest, bits);
    const bool ready = (before | bits) == CEX_QR_MAY_START;
    // In ordinary mode the path that drains the last work lets a waiting quantum go on.
    if (ready && before != CEX_QR_MAY_START && !s.Lockstep) CexQuantumDrained();
    return ready;
}

BOOLEAN CexRequestMetacontrolEntry() {
    CexState& s = CexS();
    CexBreakpoint(18, "CexRequestMetacontrolEntry");
    if (InterlockedCompareExchange(&s.QuantumRequest, CEX_QR_MAY_START, CEX_QR_MAY_START) == CEX_QR_MAY_START) {
        StartExchange();
        return TRUE;
    }
    // The mark asks the send path to report the send side idle once its sends drain. It is set,
    // not added: a mark left from a send-busy quantum must not carry into the count's sign.
    const LONG before = InterlockedOr(&s.InFlight, CEX_INFLIGHT_HELD);
    if ((before & ~CEX_INFLIGHT_HELD) == 0 && CexQuantumRequestSet(CEX_QR_SEND_IDLE)) {
        StartExchange();
        return TRUE;
    }
    CexCount(CEXG_qiMetaControlEntriesDelayed);
    return FALSE;
}

void CexProcessQiEvent(PUCHAR record, PULONG ticksOut, PBOOLEAN sendPendingOut) {
    CexState& s = CexS();
    ZIC_ADAPTER* a = &CexAdapter();
    CexBreakpoint(19, "CexProcessQiEvent");
    CexCount(CEXG_qiMetaControlEntries);
    if (record != nullptr) {
        if (CexFistFires(CEX_FIST_QI_RECORD_24)) AddToRecord(record, 24);
        if (CexFistFires(CEX_FIST_QI_RECORD_72)) AddToRecord(record, 72);
    }
    CexSetAcceptableCodes(CEX_CODES_IN_QUANTUM);
    ZicApiSetAdapterMode(a, 4);
    ++s.QiEvents;
    if (record != nullptr && s.Params.QiPacketInterval != 0 && s.QiEvents % s.Params.QiPacketInterval == 0) {
        CexQueueQiStatistics(record);
    }
    CexFistQuantum();
    CexCreditQuantumTick();
    ZicApiSetQiSequence(a, ++s.QiSequence);
    CexSendHeldSyserrs();
    // The private stack is taken only by the outermost quantum.
    if (s.QiNesting++ == 0) ++s.QiStackEntries;
    CompleteExchange();
    ULONG counts[4] = {};
    NTSTATUS st = ZicApiGetMetacontrolCounts(a, counts);
    if (CexFistFires(CEX_FIST_QI_COUNTS)) st = STATUS_ZICAPI_INVALID_ARGUMENT;
    if (st != STATUS_SUCCESS) CexInternalErrorAtHighIrql(kCountsLine, kFile, static_cast<ULONG>(st), 0, 0);
    const ULONG ticks = CexClockTicksForInterval(counts[0]);
    if (ticksOut != nullptr) *ticksOut = ticks;
    KeInsertQueueDpc(&s.RcvProcessingDpc, nullptr, nullptr);
    InterlockedAnd(&s.QuantumRequest, ~CEX_QR_DRAINED);
    InterlockedAnd(&s.InFlight, ~CEX_INFLIGHT_HELD);
    // The sweep's slice goes at the head of the sends, before the send side is looked at: the
    // secondary callback then starts it.
    if (s.Params.MemorySweepState == 2 && s.Params.MemorySweepInterval != 0 &&
        ++s.QiSweepEvents % s.Params.MemorySweepInterval == 0) {
        CexSweepStep();
    }
    BOOLEAN sendPending = FALSE;
    // The card's send-complete bit is set from a send's end until the next send starts; a card
    // that has sent nothing yet has none, and no send under way is idle too.
    const bool sendIdle = (ZicApiReadInterruptStatus(a, nullptr) & kSendIdleStatus) != 0 || s.SendDmaBusy == 0;
    if (sendIdle) {
        InterlockedAnd(&s.QuantumRequest, ~CEX_QR_SEND_IDLE);
        sendPending = (s.InFlight & ~CEX_INFLIGHT_HELD) != 0 ? TRUE : FALSE;
    } else {
        InterlockedOr(&s.QuantumRequest, CEX_QR_SEND_IDLE);
        InterlockedOr(&s.InFlight, CEX_INFLIGHT_HELD);
        CexCount(CEXG_qiSendsBlocked);
    }
    if (sendPendingOut != nullptr) *sendPendingOut = sendPending;
    ZicApiSetAdapterMode(a, 2);
    CexSetAcceptableCodes(CEX_CODES_OUTSIDE_QUANTUM);
    --s.QiNesting;
    if (s.WorkFlags & CEX_WORK_CLEAR_QI_STACK) {
        InterlockedAnd(&s.WorkFlags, ~static_cast<LONG>(CEX_WORK_CLEAR_QI_STACK));
        if (PUCHAR stack = CexHost<UCHAR>(s.EngineBuffer)) std::memset(stack, 0, CEX_ENGINE_BUFFER_BYTES);
    }
}

void CexQueueQiStatistics(const UCHAR* record) {
    CexState& s = CexS();
    CexListHeads& h = CexHeads();
    PLIST_ENTRY e = CexListRemoveHead(&h.QuantumPool, &h.QuantumPoolLock);
    if (e == nullptr) {
        CexCount(CEXG_qiPacketsNotSent);
        return;
    }
    CexPacketDescriptor* pd = CONTAINING_RECORD(e, CexPacketDescriptor, ReceiveLinks);
    PUCHAR body = pd->Transaction;
    const ULONG recordBytes = (s.Lockstep ? CEX_QUANTUM_BODY_LOCKSTEP : CEX_QUANTUM_BODY_ORDINARY) - kRecordOffset;
    std::memcpy(body + kRecordOffset, record, recordBytes);
    wire::StoreU32(body, 0);
    PacketHeader header = CexGetPacketHeader(pd);
    header.xrn = Xrn{kStatisticsDestination, CEX_CONTROL_CLIENT, 0, CexNextControlSequence()};
    CexSetPacketHeader(pd, header);
    // In dual-processor lockstep processor 1 sends it.
    if (s.Mode == CEX_MODE_DUAL_LOCKSTEP) {
        const NTSTATUS st = CexP1QueueSend(pd);
        if (st != STATUS_SUCCESS && st != STATUS_VLX_PACKET_QUEUED) CexInternalError(__LINE__, kFile, static_cast<ULONG>(st), 0, 0);
        CexCount(CEXG_qiPacketsSent);
        return;
    }
    CexQueueInternalForDma(pd, !s.Lockstep);
    CexCount(CEXG_qiPacketsSent);
}

void CexSecondaryQiCallback() {
    CexState& s = CexS();
    CexBreakpoint(20, "CexSecondaryQiCallback");
    // Only the starter reads the head: a send already on the adapter goes on at its send-done.
    if (s.SendDmaBusy == 0 && (s.InFlight & ~CEX_INFLIGHT_HELD) != 0) CexStartSendDma();
    CexCount(CEXG_qiSecondaryCallbacksProcessed);
}
