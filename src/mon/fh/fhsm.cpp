// The fault-handler state machine: its table, its run with every other processor held, the
// submission of blocks (with the wait for the peer's fault handler), the start and dispatch of an
// event, the handlers; and the error-descriptor log the machine writes while it runs.
//
// Nothing here allocates, waits or takes a spin lock while the machine runs: every wait is a
// return to the caller with the state stored in the current event context.
#include <algorithm>
#include <cstring>

#include "include/ids.h"
#include "include/status.h"
#include "include/syserr.h"
#include "platform/hal/hal.h"
#include "platform/nt/dbg.h"
#include "platform/nt/rtl.h"
#include "src/mon/fh/fh.h"
#include "src/mon/fh/fhagree.h"
#include "src/mon/fh/fhcallout.h"
#include "src/mon/fh/fhdulist.h"
#include "src/mon/fh/fhoob.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/iopx/iopxlock.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scpremove.h"

namespace {

[[noreturn]] void Fatal() { KeBugCheck(static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR)); }

USHORT LoadEc16(ULONG offset) { return wire::LoadU16(Fh().run.errorContext + offset); }
void OrEc16(ULONG offset, USHORT bits) {
    UCHAR* p = Fh().run.errorContext + offset;
    wire::StoreU16(p, static_cast<USHORT>(wire::LoadU16(p) | bits));
}
UCHAR* Summary(ULONG descriptorOffset) { return Fh().run.summary + (descriptorOffset - kFhSummaryBase); }

// The elements removed recently or by this event.
ULONG RemovedElements(const FhEventContext& ctx) { return LoadEc16(kFhEcRemoved) | ctx.removed; }

// Keeps what the tests see of a submitted block.
void Trace(const FhEcb* ecb, FhSubmission path) {
    FhTestHooks& s = Fh().testHooks;
    FhSubmittedBlock& kept = s.kept[s.submitted % kFhKeptBlocks];
    ++s.submitted;
    kept = FhSubmittedBlock{};
    kept.ecb = *ecb;
    kept.ecb.record = nullptr;
    kept.path = path;
    kept.irql = KeGetCurrentIrql();
    ULONG errorId = 0;
    if (ecb->record != nullptr) {
        std::memcpy(kept.record, ecb->record, std::min<std::size_t>(ecb->recordLength, kFhMaxRecordBytes));
        if (ecb->recordLength >= 2) errorId = wire::LoadU16(ecb->record);
    }
    if (errorId < kFhErrorIds) {
        ++s.byErrorId[errorId];
        if (path == FhSubmission::Run) ++s.runByErrorId[errorId];
    }
    const ULONG pathBits = ecb->record != nullptr && ecb->recordLength >= 4 ? wire::LoadU16(ecb->record + 2) : 0;
    DbgPrint("VLXMON: FH: block submitted: error %lu, path bits 0x%02lX, flags 0x%03lX, merge %lu, sync %lu us\n",
             errorId, pathBits, ecb->flags, ecb->mergeFlags, ecb->syncTimeUs);
    if (errorId == FHERR_FORCE_LOCAL_IOP_SHUTDOWN && ecb->recordLength >= 52) {
        DbgPrint("VLXMON: FH: shutdown record: component %lu, status 0x%08lX, parameter 0x%lX, caller data %lu bytes\n",
                 wire::LoadU32(ecb->record + 4), wire::LoadU32(ecb->record + 8), wire::LoadU32(ecb->record + 12),
                 wire::LoadU32(ecb->record + 48));
    }
}

// ---- Handlers ----

// A report's descriptor: the record's error id and path bits, the own receive path, the record's
// bytes after its 4-byte head as data.
void DispatchRecord(FhEcb* ecb) {
    FhState& fh = Fh();
    FhSetErrorFlags(ecb->mergeFlags);
    OrEc16(kFhEcImplicated, ecb->implicated);
    if (ecb->record == nullptr) return;
    if (!FhLogReport(ecb->record, ecb->recordLength, 0)) Fatal();
    if (ecb->flags & FH_ECB_RECORD) {
        FhEventContext& ctx = *fh.current;
        const USHORT n = static_cast<USHORT>(std::min<std::size_t>(ecb->recordLength, sizeof ctx.recordKept));
        std::memcpy(ctx.recordKept, ecb->record, n);
        ctx.record = ctx.recordKept;
        ctx.recordLength = n;
    }
}

USHORT Idle(FhEventContext& ctx) {
    if (!FhEcbIsCurrent(ctx.block)) return FHSTATE_IDLE;
    FhBeginEvent(false);
    ctx.record = nullptr;
    ctx.recordLength = 0;
    return FHSTATE_DISPATCH_ECB;
}

USHORT DispatchEcb(FhEventContext& ctx) {
    FhState& fh = Fh();
    FhDispatchEcb(ctx.block);
    if (fh.run.deferrable && !fh.run.urgent && (FhErrorFlags() & SYSFLAGS_EXEC_NO_DEFER) == 0 &&
        fh.sequences[fh.iop.ownIndex].exchangeState == FH_STATE_INIT) {
        return FHSTATE_DEFER_EVENT;
    }
    return (ctx.block->flags & FH_ECB_WAITING) ? FHSTATE_SYNC : FHSTATE_COMMON;
}

// Whether a synchronisation request or an entry message of some IOP arrived in this event.
bool PeerHeard() { return wire::LoadU16(Summary(156)) != 0 || wire::LoadU16(Summary(158)) != 0; }

USHORT Sync(FhEventContext& ctx) {
    if (!FhEcbIsCurrent(ctx.block)) Fatal();
    if (ctx.block->flags & FH_ECB_TIMED_OUT) return FHSTATE_COMMON;
    FhDispatchEcb(ctx.block);
    if (PeerHeard() || Fh().run.urgent) return FHSTATE_COMMON;
    return FHSTATE_SYNC;
}

USHORT DeferEvent(FhEventContext&) {
    FhState& fh = Fh();
    KeRemoveQueueDpc(fh.deferralDpc);
    KeInsertQueueDpc(fh.deferralDpc, nullptr, nullptr);
    return FHSTATE_DEFER_EVENT_REENTRY;
}

USHORT DeferEventReentry(FhEventContext& ctx) {
    if (ctx.block->flags & FH_ECB_DEFERRED) return FHSTATE_COMMON;
    if (!FhEcbIsCurrent(ctx.block)) return FHSTATE_DEFER_EVENT_REENTRY;
    FhDispatchEcb(ctx.block);
    if (ctx.block->flags & FH_ECB_WAITING) return FHSTATE_SYNC;
    if (Fh().run.urgent) return FHSTATE_COMMON;
    return FHSTATE_DEFER_EVENT_REENTRY;
}

USHORT Common(FhEventContext& ctx) {
    FhState& fh = Fh();
    if (ctx.block->flags & FH_ECB_DPC_DU_LIST) return FHSTATE_EXECUTE_DPC_DU_LIST;
    if (fh.run.syndromeCount != 0) {
        FhAnalyseAndAgree(ctx);
        ctx.record = nullptr;
        ctx.recordLength = 0;
    } else {
        // Nothing to analyse calls nothing out: an earlier pass's decision is never carried out twice.
        fh.run.decisionDus = FhDuList{};
        fh.run.decisionCallout = fh.run.decisionCePartner = fh.run.decisionAgreeingIops = 0;
    }
    fh.run.grownSinceAnalysis = 0;
    return FHSTATE_EXECUTE;
}

// Notes the event's log positions and its degraded mark, then opens the next event. A context
// stays current while the datagram agreement on its decision is awaited (or until the thread
// takes it), and the events that run in it meanwhile join its record: its first position stays
// that of the first event that logged, so that the record the thread writes still holds that
// event and the decision the agreement confirms.
void CloseEvent(FhEventContext& ctx) {
    FhState& fh = Fh();
    FhWriteFaultContext(ctx);
    if (fh.edNext != fh.run.eventFirstPos) {
        if (!ctx.logged) ctx.firstLogPos = fh.run.eventFirstPos;
        ctx.lastLogPos = fh.edNext;
        ctx.logged = true;
    }
    if (FhErrorFlags() & SYSFLAGS_ED_LIST_EXHAUSTED) ctx.contextFlags |= SCB_ED_LIST_EXHAUSTED;
}

USHORT Execute(FhEventContext& ctx) {
    FhState& fh = Fh();
    const FhFaultSequence& own = fh.sequences[fh.iop.ownIndex];
    const ULONG peerIop = fh.iop.ownIopId == ELEMENT_ID_IOP1 ? ELEMENT_ID_IOP2 : ELEMENT_ID_IOP1;
    if (own.exchangeState != FH_STATE_INIT && wire::LoadU16(Summary(504)) == 0 &&
        Mon_StateOfSynch(peerIop) >= IOP_STATE_READY) {
        ctx.contextFlags |= SCB_DPC_COMMS_REQUIRED;
    }
    if ((FhErrorFlags() & SYSFLAGS_BUGCHECK_IMMEDIATE) || fh.localIopCondemned) {
        ctx.contextFlags &= ~SCB_DPC_COMMS_REQUIRED;
    }
    if (fh.params.DpcCommsEnabled == 0) ctx.contextFlags &= ~(SCB_DPC_COMMS_REQUIRED | SCB_DPC_COMMS_IN_PROGRESS);
    if ((ctx.contextFlags & SCB_DPC_COMMS_REQUIRED) == 0 || (ctx.contextFlags & SCB_DPC_COMMS_IN_PROGRESS)) {
        FhExecuteDecision();
    } else {
        // Tuple-removal mode is decided with the callouts; outside it they run at once. The
        // exchange carries the decision as it stood before it ran: the error context (with the
        // elements present and active) and the DU list.
        FhDecideTupleRemovalMode(ctx);
        FhSnapshotElements();
        std::memcpy(ctx.savedErrorContext, fh.run.errorContext, kFhErrorContextBytes);
        ctx.savedDuCount = std::min<ULONG>(fh.run.decisionDus.count, kFhMaxDuEntries);
        std::memcpy(ctx.savedDu, fh.run.decisionDus.entries, sizeof ctx.savedDu);
        if ((ctx.contextFlags & SCB_TUPLES_PARTITIONED) == 0) FhExecuteDecision();
        ctx.contextFlags |= SCB_DPC_COMMS_IN_PROGRESS;
        ctx.contextFlags &= ~SCB_DPC_COMMS_REQUIRED;
        KeInsertQueueDpc(&ctx.datagramDpc, nullptr, nullptr);
    }
    CloseEvent(ctx);
    const bool keepStart = (FhErrorFlags() & SYSFLAGS_DEFERRED_EDS_ON_LIST) != 0;
    // Only descriptors other than the event's own fault context count as growth: that one is
    // written at every execution and would bring the machine back to COMMON forever.
    const bool grew = fh.run.grownSinceAnalysis != 0;
    FhBeginEvent(keepStart);
    if (fh.run.syndromeCount != 0 || grew) return FHSTATE_COMMON;
    if (ctx.contextFlags & SCB_DPC_COMMS_IN_PROGRESS) return FHSTATE_IDLE;
    return FHSTATE_QUEUE_REPORT;
}

// The second decisions of the datagram exchange, compared; the agreed callout set executed with
// the own callout list's error context and DU list.
void ExecuteExchange(FhEventContext& ctx, const FhDpcCommsExchange& x) {
    FhState& fh = Fh();
    const ULONG own = fh.iop.ownIndex;
    FhDecisionRecord second[3]{};
    for (ULONG i = 0; i < 3; ++i) {
        const UCHAR* d = x.du2[i];
        second[i] = FhDecisionRecord{wire::LoadU32(d), wire::LoadU32(d + 4), wire::LoadU32(d + 8),
                                     wire::LoadU32(d + 12)};
    }
    ULONG unionSet = 0;
    ULONG agreeing = 0;
    // Two IOPs acting on different decisions would split the system: the IOP stops instead.
    if (!FhCompareDecisions(second, x.du2Present, own, unionSet, agreeing)) Fatal();
    constexpr ULONG kIopsAndTuples = FH_CALLOUT_IOP1 | FH_CALLOUT_IOP2 | FH_CALLOUT_TUPLE1 | FH_CALLOUT_TUPLE2;
    if (second[own].tupleMode != 0 && (unionSet & kIopsAndTuples) == 0) Fatal();
    ULONG callout = second[own].calloutSet;
    const UCHAR* mine = x.callout[fh.iop.ownIopId - 17];
    if (x.commError != 0) {
        // The exchange broke off. A peer that is gone by what this IOP knows (out of service, its
        // heartbeat lost, or without power by the recheck of links) is what went silent: it is
        // called out, and this IOP goes on. Otherwise this IOP cannot tell, and takes itself out.
        const USHORT peerBit = fh.iop.peerPathBit;
        const ULONG peerElement = fh.iop.peerIopId - ELEMENT_ID_IOP1 + 4;
        const bool peerGone =
            Mon_StateOfSynch(fh.iop.peerIopId) < IOP_STATE_READY ||
            (wire::LoadU16(mine + kFhEcHeartbeatLost) & peerBit) != 0 ||
            (wire::LoadU16(fh.run.summary + (380 - kFhSummaryBase) + 2 * peerElement) & peerBit) != 0;
        callout |= peerGone ? peerBit : fh.iop.ownPathBit;
        ctx.reportFlags |= RF_DPC_COMMS_ERROR;
    }
    std::memcpy(fh.run.errorContext, mine, kFhErrorContextBytes);
    FhDuList dus{};
    dus.count = std::min<ULONG>(wire::LoadU32(mine + kFhdgErrorContextBytes), kFhMaxDuEntries);
    for (ULONG i = 0; i < dus.count; ++i) dus.entries[i] = wire::LoadU32(mine + kFhdgCalloutHeadBytes + 4 * i);
    FhExecuteCallouts(callout, second[own].zero, dus, fh.run.errorContext, agreeing);
}

USHORT ExecuteDpcDuList(FhEventContext& ctx) {
    FhState& fh = Fh();
    FhEventContext* exchange = FhDpcCommsExchangeContext();
    const FhDpcCommsExchange& x = (exchange != nullptr ? *exchange : ctx).exchange;
    ExecuteExchange(ctx, x);
    if (ctx.contextFlags & SCB_TUPLES_PARTITIONED) {
        if (!fh.localIopCondemned) Scp_TakeIopLinkOffline();
        ctx.contextFlags &= ~SCB_TUPLES_PARTITIONED;
    }
    ctx.contextFlags &= ~SCB_DPC_COMMS_IN_PROGRESS;
    bool sentAgain = false;
    if (ctx.contextFlags & SCB_DPC_COMMS_REQUIRED) {
        ctx.contextFlags |= SCB_DPC_COMMS_IN_PROGRESS;
        ctx.contextFlags &= ~SCB_DPC_COMMS_REQUIRED;
        KeInsertQueueDpc(&ctx.datagramDpc, nullptr, nullptr);
        sentAgain = true;
    }
    FhDpcCommsLogSummary(x);
    // The exchange's descriptors join the record of the event whose decision it confirmed.
    CloseEvent(ctx);
    FhBeginEvent(false);
    return sentAgain ? FHSTATE_IDLE : FHSTATE_QUEUE_REPORT;
}

// Whether a DU entry names a kind that the DU kind table marks for the recheck timer.
bool DuMarkedForRecheck(ULONG entry) {
    const fhdu::u16 kind = FhDuKind(FhDuEntryCode(entry));
    return kind >= 1 && kind <= kFhDuKindCount && kFhDuKindTable[kind].recheck;
}

USHORT QueueReport(FhEventContext& ctx) {
    FhState& fh = Fh();
    // An IOP that took itself out rechecks nothing: it writes the event before it goes down.
    const bool leaving = (ctx.removed & fh.iop.ownPathBit) != 0 || fh.localIopCondemned;
    if (ctx.recheckCount == 0 && !leaving) {
        for (ULONG i = 0; i < ctx.duCount && i < kFhMaxDuEntries; ++i) {
            if (DuMarkedForRecheck(ctx.du[i])) {
                ++ctx.recheckCount;
                return FHSTATE_SET_TIMER;
            }
        }
    }
    FhQueueThreadWake();
    return FHSTATE_IDLE;
}

USHORT SetTimer(FhEventContext& ctx) {
    KeInsertQueueDpc(&ctx.armTimerDpc, nullptr, nullptr);
    return FHSTATE_TIMER_REENTRY;
}

USHORT TimerReentry(FhEventContext& ctx) {
    if (!FhEcbIsCurrent(ctx.block)) return FHSTATE_TIMER_REENTRY;
    FhBeginEvent(false);
    ctx.record = nullptr;
    ctx.recordLength = 0;
    return FHSTATE_DISPATCH_ECB;
}

struct FhStateRow {
    USHORT (*handler)(FhEventContext&);
    USHORT defaultNext;
    UCHAR keepRunning;
    const char* name;
};

const FhStateRow kStateTable[kFhStateCount] = {
    {nullptr, 0, 0, "FHSTATE_DEFAULT"},
    {Idle, FHSTATE_DISPATCH_ECB, 0, "FHSTATE_IDLE"},
    {DispatchEcb, FHSTATE_COMMON, 1, "FHSTATE_DISPATCH_ECB"},
    {Sync, FHSTATE_COMMON, 0, "FHSTATE_SYNC"},
    {DeferEvent, FHSTATE_DEFER_EVENT_REENTRY, 1, "FHSTATE_DEFER_EVENT"},
    {DeferEventReentry, FHSTATE_DEFER_EVENT_REENTRY, 0, "FHSTATE_DEFER_EVENT_REENTRY"},
    {Common, FHSTATE_EXECUTE, 1, "FHSTATE_COMMON"},
    {Execute, FHSTATE_QUEUE_REPORT, 1, "FHSTATE_EXECUTE"},
    {ExecuteDpcDuList, FHSTATE_QUEUE_REPORT, 1, "FHSTATE_EXECUTE_DPC_DU_LIST"},
    {QueueReport, FHSTATE_IDLE, 1, "FHSTATE_QUEUE_REPORT"},
    {SetTimer, FHSTATE_TIMER_REENTRY, 1, "FHSTATE_SET_TIMER"},
    {TimerReentry, FHSTATE_DISPATCH_ECB, 0, "FHSTATE_TIMER_REENTRY"},
};

BOOLEAN RunMachine(FhEcb* ecb);

BOOLEAN RunSynchronized(PVOID argument) { return RunMachine(static_cast<FhEcb*>(argument)); }

// Before IOPX has started no transport interrupt exists to synchronise with (the fault handler
// starts first), so the machine runs directly; the fault-handler spin lock still orders the runs.
void SubmitRun(FhEcb* ecb) {
    if (!Iopx().started) {
        RunMachine(ecb);
        return;
    }
    if (!Iopx_RunSynchronized(RunSynchronized, ecb)) Fatal();
}

UCHAR Submit(FhEcb* ecb);
UCHAR SubmitAndWait(FhEcb* ecb);

}  // namespace

// ---- Submission ----

ULONG FhQueueEcb(FhEcb* ecb) {
    FhState& fh = Fh();
    KIRQL old;
    KeAcquireSpinLock(&fh.lock, &old);
    Trace(ecb, FhSubmission::Queued);
    Submit(ecb);
    KeReleaseSpinLock(&fh.lock, old);
    return 0;
}

UCHAR FhSubmitEcb(FhEcb* ecb) {
    Trace(ecb, FhSubmission::Submitted);
    return Submit(ecb);
}

BOOLEAN FhRunStateMachine(FhEcb* ecb) {
    Trace(ecb, FhSubmission::Run);
    FhBusyEnter();
    const BOOLEAN result = RunMachine(ecb);
    FhBusyLeave();
    return result;
}

namespace {

UCHAR Submit(FhEcb* ecb) {
    FhBusyEnter();
    const UCHAR result = SubmitAndWait(ecb);
    FhBusyLeave();
    return result;
}

UCHAR SubmitAndWait(FhEcb* ecb) {
    SubmitRun(ecb);
    if ((ecb->flags & FH_ECB_WAITING) == 0) return 1;
    // Wait for the peer: its answer, reaching this IOP through the ZIC interrupt, ends the event
    // the block belongs to; otherwise the block runs on without the peer at its sync time.
    const ULONGLONG increment = KeQueryTimeIncrement();
    const ULONGLONG limit = static_cast<ULONGLONG>(ecb->syncTimeUs) * 10;
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    const ULONGLONG start = static_cast<ULONGLONG>(ticks.QuadPart) * increment;
    for (;;) {
        if (!FhEcbIsCurrent(ecb)) return 0;
        KeQueryTickCount(&ticks);
        if (static_cast<ULONGLONG>(ticks.QuadPart) * increment - start > limit) break;
    }
    ecb->flags |= FH_ECB_TIMED_OUT;
    SubmitRun(ecb);
    return 1;
}

BOOLEAN RunMachine(FhEcb* ecb) {
    FhState& fh = Fh();
    if (InterlockedExchange(&fh.machineRunning, 1) != 0) Fatal();
    KIRQL old = KeGetCurrentIrql();
    const bool raised = old < PROFILE_LEVEL;
    if (raised) KeRaiseIrql(PROFILE_LEVEL, &old);
    VlxIopx_LockProcessors((ecb->flags & FH_ECB_NO_IPI) ? 1 : 0);

    FhEventContext& ctx = *fh.current;
    ctx.block = ecb;
    for (;;) {
        const USHORT state = ctx.state < kFhStateCount ? ctx.state : FHSTATE_DEFAULT;
        const FhStateRow& row = kStateTable[state];
        if (row.handler == nullptr) Fatal();  // never entered
        USHORT next = row.handler(ctx);
        if (next == 0) next = row.defaultNext;
        ctx.state = next;
        if (kStateTable[next].keepRunning == 0) break;
    }
    if (RemovedElements(ctx) & fh.iop.ownPathBit) ecb->flags |= FH_ECB_LOCAL_IOP_REMOVED;
    ctx.block = nullptr;

    VlxIopx_ReleaseProcessors();
    // The run ends before the IRQL drops: a DPC the run queued (the DU list, the deferral) may
    // run as soon as it does and submit the next run.
    InterlockedExchange(&fh.machineRunning, 0);
    if (raised) KeLowerIrql(old);
    return TRUE;
}

}  // namespace

// ---- Events and blocks ----

BOOLEAN FhEcbIsCurrent(const FhEcb* ecb) {
    FhState& fh = Fh();
    const FhEventContext& ctx = *fh.current;
    if (ecb->flags & FH_ECB_DEFERRED) return FALSE;
    if (ecb->eventContext != nullptr && (ecb->eventContext != fh.current || ctx.state != FHSTATE_TIMER_REENTRY)) {
        return FALSE;
    }
    if ((ecb->flags & FH_ECB_NOP) && (ctx.contextFlags & SCB_DPC_COMMS_IN_PROGRESS)) return FALSE;
    const FhFaultSequence& own = fh.sequences[fh.iop.ownIndex];
    if (ecb->stamp == FhGeneration{} && ecb->sequence[0] == 0 && ecb->sequence[1] == 0) return TRUE;
    return ctx.state != FHSTATE_IDLE && ecb->stamp == fh.generation && ecb->sequence[0] == own.sequence[0] &&
           ecb->sequence[1] == own.sequence[1];
}

void FhBeginEvent(bool keepStart) {
    FhState& fh = Fh();
    FhRunData& run = fh.run;
    run.eventStart = KeQueryPerformanceCounter(nullptr).QuadPart;
    if (!keepStart) run.eventFirstPos = fh.edNext;
    std::memset(run.errorContext, 0, sizeof run.errorContext);
    std::memset(run.summary, 0, sizeof run.summary);
    std::memset(run.remResults, 0, sizeof run.remResults);
    run.syndromeCount = 0;
    run.grownSinceAnalysis = 0;
    run.deferrable = false;
    run.urgent = false;
    run.checks = FhCheckEvent{};

    FhFaultSequence& own = fh.sequences[fh.iop.ownIndex];
    if (++own.sequence[0] == 0) ++own.sequence[1];
    std::memset(own.receivedMasks, 0, sizeof own.receivedMasks);
    own.exchangeState = FH_STATE_INIT;

    // Removal times and event starts are interrupt time, which no clock setting moves.
    const LONGLONG now = static_cast<LONGLONG>(KeQueryInterruptTime());
    USHORT removed = 0;
    USHORT newlyRemoved = 0;
    for (int e = 0; e < 6; ++e) {
        const LONGLONG at = fh.removalTimes[e];
        if (at == 0) continue;
        const bool ce = e < 3;
        const LONGLONG ago = now - at;
        const USHORT bit = static_cast<USHORT>(1u << (e + 1));
        if (ago < (ce ? fh.converted.deconfigCeLong : fh.converted.deconfigIopLong)) removed |= bit;
        if (ago < (ce ? fh.converted.deconfigCe : fh.converted.deconfigIop)) newlyRemoved |= bit;
    }
    removed |= static_cast<USHORT>(fh.current->removed);
    newlyRemoved |= static_cast<USHORT>(fh.current->removed);
    wire::StoreU16(run.errorContext + kFhEcRemoved, removed);
    wire::StoreU16(run.errorContext + kFhEcNewlyRemoved, newlyRemoved);

    if (run.lastEventStart != 0 && now - run.lastEventStart < fh.converted.ceXoffExpected) {
        FhSetErrorFlags(SYSFLAGS_CE_XOFF_TMO_EXPECTED);
    }
    run.lastEventStart = now;
    // A CE operating-system shutdown announced to the SCP and not yet over: the CEs' silence and
    // their removal are what the shutdown asks for.
    ULONG shutdownKind = 0;
    if (Scp_GetCeShutdownState(&shutdownKind)) FhSetErrorFlags(SYSFLAGS_TOS_SHUTDOWN_PENDING);
    FhOobBeginEvent(keepStart);
}

void FhDispatchEcb(FhEcb* ecb) {
    FhState& fh = Fh();
    FhFaultSequence& own = fh.sequences[fh.iop.ownIndex];
    FhEventContext& ctx = *fh.current;
    ecb->stamp = fh.generation;
    ecb->sequence[0] = own.sequence[0];
    ecb->sequence[1] = own.sequence[1];
    if (ecb->flags & FH_ECB_DPC_DU_LIST) return;
    if (ecb->flags & FH_ECB_NOP) {
        ctx.contextFlags |= SCB_DPC_COMMS_REQUIRED;
        FhCalloutConflict();
    }
    if (ecb->flags & FH_ECB_FAULT_CONDITION) {
        FhCollectPortRecords(*ecb);
    } else if (ecb->eventContext != nullptr) {
        OrEc16(kFhEcRemoved, static_cast<USHORT>(ecb->eventContext->removed));
        OrEc16(kFhEcNewlyRemoved, static_cast<USHORT>(ecb->eventContext->removed));
        // The recheck timer's re-entry: the own adapter's port states as they are now, and the
        // links, power and resets judged again from them.
        UCHAR status[ZicStatusBlock::kSize];
        FhQueryAdapterStatus(status);
        FhRecheckLinks();
    } else {
        DispatchRecord(ecb);
    }
    // A report that may wait for the peer asks the peer's fault handler to join the event; the
    // block then waits for its answer (a synchronisation request or an entry) or its sync time.
    if (ecb->syncTimeUs != 0 && fh.zicServiceTable != nullptr && own.exchangeState != FH_STATE_SYNC) {
        own.exchangeState = FH_STATE_SYNC;
        FhSendFhctl(FHCTL_SYNC, nullptr, 0, 0);
        ++fh.testHooks.syncRequests;
        ecb->flags |= FH_ECB_WAITING;
    }
}

void FhBusyEnter() {
    FhState& fh = Fh();
    if (InterlockedIncrement(&fh.busyDepth) == 1) fh.busySince = KeQueryInterruptTime();
}

void FhBusyLeave() {
    FhState& fh = Fh();
    // Another processor's clock may stand a little behind the one that began the outermost run.
    const ULONGLONG now = KeQueryInterruptTime();
    if (InterlockedDecrement(&fh.busyDepth) == 0 && now > fh.busySince) fh.busyTime += now - fh.busySince;
}

void FhQueueThreadWake() {
    FhState& fh = Fh();
    if (InterlockedExchange(&fh.threadIdle, 0) != 0) KeInsertQueueDpc(fh.wakeDpc, nullptr, nullptr);
}

// ---- Error-descriptor log ----

UCHAR* FhAllocLogSpace(ULONG size, ULONG flags) {
    FhState& fh = Fh();
    UCHAR* space = nullptr;
    const ULONGLONG want = size;
    if (size >= sizeof(ULONG) && fh.edLog != nullptr) {
        if (fh.edNext < fh.edFirstBusy) {
            if (fh.edNext + want < fh.edFirstBusy) space = fh.edLog + fh.edNext;
        } else if (fh.edNext + want <= fh.edLogBytes) {
            space = fh.edLog + fh.edNext;
        } else if (want < fh.edFirstBusy) {
            fh.edWrap = fh.edNext;
            fh.edNext = 0;
            space = fh.edLog;
        }
    }
    if (space == nullptr) {
        if (flags & FH_ALLOC_FATAL) KeBugCheck(static_cast<ULONG>(STATUS_VLX_OUT_OF_LOG_SPACE));
        return nullptr;
    }
    fh.edNext = static_cast<ULONG>(space - fh.edLog) + size;
    if ((flags & FH_ALLOC_UNCLEARED) == 0) std::memset(space, 0, size);
    wire::StoreU32(space, size);
    return space;
}

bool FhCountEd(UCHAR* ed) {
    if (ed[21] & FH_ED_COUNTED) return true;
    ed[21] |= FH_ED_COUNTED;
    const ULONG path = wire::LoadU16(ed + 6);
    if ((ed[21] & FH_ED_NOT_COUNTED) != 0 || path >= 16) return true;
    UCHAR* count = Summary(60) + 4 * path;
    const ULONG n = wire::LoadU32(count) + 1;
    wire::StoreU32(count, n);
    if (n <= Fh().params.MaxOobReceivePathCount) return true;
    wire::StoreU32(Summary(124), wire::LoadU32(Summary(124)) | (1u << path));
    return false;
}

UCHAR* FhLogEd(UCHAR* ed, bool log) {
    FhState& fh = Fh();
    if (ed[21] & FH_ED_IN_LOG) return ed;
    if (!FhCountEd(ed)) return nullptr;
    if (!log) return nullptr;
    const ULONG total = wire::LoadU32(ed);
    UCHAR* copy = FhAllocLogSpace(total, FH_ALLOC_UNCLEARED);
    if (copy == nullptr) {
        FhSetErrorFlags(SYSFLAGS_ED_LIST_EXHAUSTED);
        return nullptr;
    }
    std::memcpy(copy, ed, total);
    wire::StoreU32(copy, total);
    copy[21] |= FH_ED_IN_LOG;
    if (wire::LoadU64(copy + 24) == 0) {
        wire::StoreU64(copy + 24, static_cast<ULONGLONG>(KeQueryPerformanceCounter(nullptr).QuadPart));
    }
    ++fh.run.grownSinceAnalysis;
    return copy;
}

bool FhLogReport(const UCHAR* record, ULONG length, UCHAR extraFlags) {
    constexpr ULONG kMostData = kFhMaxRecordBytes;
    if (length < 4 || length - 4 > kMostData) return false;
    UCHAR ed[kFhEdHeadBytes + kMostData]{};
    const ULONG dataBytes = length - 4;
    wire::StoreU32(ed, kFhEdHeadBytes + dataBytes);
    const USHORT id = wire::LoadU16(record);
    const USHORT paths = wire::LoadU16(record + 2);
    const USHORT receivePath = static_cast<USHORT>(Fh().iop.ownReceivePath);
    wire::StoreU16(ed + 4, id);
    wire::StoreU16(ed + 6, receivePath);
    wire::StoreU16(ed + 8, paths);
    wire::StoreU16(ed + 10, id);
    wire::StoreU16(ed + 12, receivePath);
    wire::StoreU16(ed + 14, paths);
    wire::StoreU32(ed + 16, dataBytes);
    ed[21] = extraFlags;
    std::memcpy(ed + kFhEdHeadBytes, record + 4, dataBytes);
    FhClassifyEd(ed, true);
    return true;
}

void FhWriteFaultContext(FhEventContext& ctx) {
    FhState& fh = Fh();
    if (fh.edNext == fh.run.eventFirstPos) return;  // the event logged nothing
    const ULONG n = std::min<ULONG>(ctx.duCount, kFhMaxDuEntries);
    const ULONG total = kFhFaultContextBytes + 4 * n;
    UCHAR* d = FhAllocLogSpace(total, 0);
    if (d == nullptr) return;
    LARGE_INTEGER frequency;
    const LARGE_INTEGER now = KeQueryPerformanceCounter(&frequency);
    wire::StoreU16(d + 4, FHERR_FAULT_CONTEXT);
    wire::StoreU16(d + 6, static_cast<USHORT>(fh.iop.ownReceivePath));
    wire::StoreU16(d + 10, FHERR_FAULT_CONTEXT);
    wire::StoreU16(d + 12, static_cast<USHORT>(fh.iop.ownReceivePath));
    // Readers walk descriptors by their total length; the data-length field holds the fixed size.
    wire::StoreU32(d + 16, kFhFaultContextBytes);
    d[21] = FH_ED_IN_LOG;
    wire::StoreU64(d + 24, static_cast<ULONGLONG>(now.QuadPart));
    std::memcpy(d + kFhSummaryBase, fh.run.summary, kFhSummaryBytes);
    std::memcpy(d + 512, fh.run.errorContext, kFhErrorContextBytes);
    wire::StoreU32(d + 680, ctx.contextFlags);
    wire::StoreU32(d + 684, ctx.reportFlags);
    ctx.reportFlags = 0;
    wire::StoreU64(d + 688, static_cast<ULONGLONG>(fh.run.eventStart));
    wire::StoreU64(d + 696, static_cast<ULONGLONG>(now.QuadPart));
    wire::StoreU64(d + 704, static_cast<ULONGLONG>(frequency.QuadPart));
    for (int e = 0; e < 7; ++e) wire::StoreU32(d + 712 + 4 * e, fh.run.remResults[e]);
    wire::StoreU32(d + 740, n);
    for (ULONG i = 0; i < n; ++i) wire::StoreU32(d + 744 + 4 * i, ctx.du[i]);
}
