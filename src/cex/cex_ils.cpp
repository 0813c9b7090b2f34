// The lockstep quantum processing: at each stop the two CEs swap where they stopped through their
// cards, the one behind runs forward until both stand at the same instruction, and only then is
// what arrived during the quantum (receive and send completions, priority messages, clock ticks)
// delivered, by the quantum DPC, at the same instruction on both CEs.
//
// Everything the twin sends (its words, the agreed counts) is taken at its field's width before it
// is used; no such value sizes a loop or a copy.
#include <algorithm>
#include <cstring>

#include "include/ce_control.h"
#include "include/qi_context.h"
#include "include/syserr.h"
#include "include/wire.h"
#include "platform/cpu/white_box.h"
#include "platform/hal/hal.h"
#include "platform/hal/vlxhal.h"
#include "platform/nt/ce_intrinsics.h"
#include "platform/nt/dbg.h"
#include "src/cex/cex_qiarm.h"
#include "src/cex/cex_state.h"

namespace {

constexpr const char* kFile = "cexils.c";
constexpr USHORT kRcv1WaitLine = 1579;
constexpr USHORT kRcv2WaitLine = 1597;
constexpr USHORT kStartLine = 1684;
constexpr USHORT kPollLine = 1758;
constexpr USHORT kState0Line = 2403;
constexpr USHORT kStateLine = 2586;
constexpr USHORT kSendWaitLine = 2718;
constexpr USHORT kCompleteLine = 3118;
constexpr USHORT kCountsLine = 3148;

constexpr ULONG kDmaWaitMs = 2000;
constexpr ULONG kRcv1Condition = 8;
constexpr ULONG kRcv2Condition = 9;
constexpr ULONG kDivergenceStatus = 1u << 19;
constexpr ULONG kSampleUs = 5000;
constexpr ULONG kUsPerUnit = 100;
constexpr ULONG kManyPackets = 2048;
constexpr ULONG kDebugGapBit = 1u << 2;
constexpr ULONG kDebugGap = 500;
constexpr ULONG kDebugMessageCode = 19;
constexpr ULONG kDebugMessageData = 4;
constexpr ULONG kCeDataBody = 104;
constexpr ULONG kPlatformBodyCounts = 8;
constexpr ULONG kPlatformBodyRecord = 16;
constexpr USHORT kCorrectableBits = 0x11;
constexpr USHORT kUncorrectableBits = 0x62;
constexpr ULONG kErrorStatusByte = 2;
constexpr ULONG kSyserrBodyOffset = 4 + 36;
// A bound on the polls of one exchange: each pre-emption is one priority message processed.
constexpr ULONG kPollBound = 1000000;

CexIlsState& Ils() { return CexS().Ils; }

QiContextRecord Decode(const UCHAR* record) {
    return QiContextRecord::Decode(std::span<const std::uint8_t, QiContextRecord::kSize>(record, QiContextRecord::kSize));
}

void DebugBreak(const char* why) {
    ++Ils().Counters.DebuggerBreaks;
    DbgPrint("\n\nVLXCEX: %s\n\n", why);
    DbgBreakPoint();
}

// ---- The per-stop steps -----------------------------------------------------------------------

// Receive DMA of a port still on the adapter at the stop: its end is awaited here, so that the
// quantum DPC delivers it on both CEs at the same quantum.
void AwaitReceiveDma(ULONG port) {
    CexState& s = CexS();
    if (s.RcvQueuedLists[port - 1] <= 0) return;
    const ULONG condition = port == 1 ? kRcv1Condition : kRcv2Condition;
    if (ZicApiTestCondition(&CexAdapter(), condition)) return;
    const NTSTATUS st = ZicApiWaitConditionPolled(&CexAdapter(), condition, kDmaWaitMs);
    if (st != STATUS_SUCCESS) {
        CexZicMalfunctionAtHighIrql(port == 1 ? kRcv1WaitLine : kRcv2WaitLine, kFile, static_cast<ULONG>(st), port, 0);
    }
}

// Polls for the twin's words; false when the exchange stays open for a resynchronisation.
bool PollExchange() {
    CexState& s = CexS();
    CexIlsState& q = s.Ils;
    for (ULONG n = 0; n < kPollBound; ++n) {
        ULONG words[2] = {};
        const NTSTATUS st = ZicApiPollMetacontrolExchange(&CexAdapter(), words);
        if (st == STATUS_SUCCESS) {
            const MetacontrolWords twin{words[0], words[1]};
            q.TwinCount = twin.Count();
            q.TwinEip = twin.Eip();
            q.TwinCodes[0] = twin.SendCode();
            q.TwinCodes[1] = twin.Receive1Code();
            q.TwinCodes[2] = twin.Receive2Code();
            ++q.Counters.Exchanges;
            return true;
        }
        if (st != STATUS_ZICAPI_EXCHANGE_PREEMPTED) {
            CexInternalErrorAtHighIrql(kPollLine, kFile, static_cast<ULONG>(st), n, 0);
        }
        CexSetAcceptableCodes(CEX_CODES_IN_QUANTUM);
        CexProcessPriorityMessage();
        CexSetAcceptableCodes(CEX_CODES_OUTSIDE_QUANTUM);
        if (s.WorkFlags & CEX_WORK_SYNCH_REQUEST) return false;
    }
    CexInternalErrorAtHighIrql(kPollLine, kFile, static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR), kPollBound, 0);
}

void AddElapsed(ULONG elapsed) {
    CexState& s = CexS();
    CexIlsState& q = s.Ils;
    q.ElapsedTotal += elapsed;
    q.FistAccumulator += elapsed;
    if (s.Params.FistPollInterval != 0 && q.FistAccumulator >= s.Params.FistPollInterval) {
        q.FistAccumulator = 0;
        CexFistPollMasks();
        ++q.Counters.FistPolls;
    }
    s.CreditThrottle = s.CreditThrottle > elapsed ? s.CreditThrottle - elapsed : 0;
}

void TakeSnapshot(PUCHAR record) {
    CexIlsState& q = Ils();
    q.SnapshotAccumulator = 0;
    q.ForceSnapshot = 0;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    wire::StoreU64(record + QiContextRecord::kInstructionCountOffset, CexGetInstructionCount());
    wire::StoreU64(record + QiContextRecord::kSystemTimeOffset, static_cast<std::uint64_t>(now.QuadPart));
    std::memcpy(q.Snapshot, record, QiContextRecord::kSize);
    q.SnapshotReady = 1;
    ++q.Counters.StatisticsSnapshots;
}

// ---- Platform errors ---------------------------------------------------------------------------------

// SYSERR 151 at once: both correctable counts and the error record.
void ReportPlatformError(const UCHAR* error) {
    CexIlsState& q = Ils();
    CexSyserrBuffer* record = CexTakeSyserr();
    if (record == nullptr) return;
    PUCHAR body = record->Frame + kSyserrBodyOffset;
    wire::StoreU32(body + kPlatformBodyCounts, q.CorrectableCount[0]);
    wire::StoreU32(body + kPlatformBodyCounts + 4, q.CorrectableCount[1]);
    std::memcpy(body + kPlatformBodyRecord, error, CEX_ILS_ERROR_RECORD_BYTES);
    wire::StoreU16(body + 4, CEX_CE_PLATFORM_ERROR);
    body[6] = 0;
    CexSendSyserr(record->Frame);
    std::memset(record->Frame, 0, sizeof record->Frame);
    CexListHeads& h = CexHeads();
    CexListInsertTail(&h.SyserrFree, &record->Links, &h.SyserrFreeLock);
    CexCount(CEXP_syserrPktDeallocs);
    ++q.Counters.PlatformReports;
}

void ClearAfterReport() {
    CexIlsState& q = Ils();
    q.CorrectableCount[0] = q.CorrectableCount[1] = 0;
    q.PlatformErrorInterval = 0;
    q.ErrorKept = 0;
}

// ---- Delivery ------------------------------------------------------------------------------------------

void DrainReceives() {
    CexState& s = CexS();
    for (ULONG port = 1; port <= 2; ++port) {
        if (s.RcvQueuedLists[port - 1] <= 0) continue;
        InterlockedAnd(&s.QuantumRequest, ~CEX_QR_DRAINED);
        CexHandleRcvDmaDoneIntr(port);
        CexReceiveDoneDpc(&s.RcvDoneDpc[port - 1], nullptr, nullptr, nullptr);
    }
}

void DrainSends() {
    CexState& s = CexS();
    if (s.SendDmaBusy == 0) return;
    // While a joining CE's synchronisation runs, or an IOP takes the other IOP into use, the IOPs
    // hold the links: a send on the card waits in the frozen card until they release them, and
    // is taken at a quantum after that. Waiting here would keep this quantum from reading the
    // priority messages the IOPs wait on before they release the links.
    // The same holds for a send the card holds in a freeze the CE has not yet been told of.
    if (CexIopsHoldLinks() && !ZicApiTestCondition(&CexAdapter(), ZIC_COND_SEND_COMPLETE)) return;
    InterlockedAnd(&s.QuantumRequest, ~CEX_QR_MAY_START);
    const NTSTATUS st = CexWaitForSendOnCard(kDmaWaitMs);
    if (st == STATUS_PENDING) return;
    if (st != STATUS_SUCCESS) CexZicMalfunction(kSendWaitLine, kFile, static_cast<ULONG>(st), 0, 0);
    CexHandleSendDmaDoneIntr(8);
    CexSendDoneDpc(&s.SendDoneDpc, nullptr, nullptr, nullptr);
}

ULONG PacketsScanned() {
    const CexState& s = CexS();
    return static_cast<ULONG>(s.Packet[CEXP_rcvPort1ScanEntriesProcessed]) +
           static_cast<ULONG>(s.Packet[CEXP_rcvPort2ScanEntriesProcessed]);
}

bool TackListsWaiting() {
    CexListHeads& h = CexHeads();
    if (!IsListEmpty(&h.ScoreboardTackPending)) return true;
    for (const LIST_ENTRY& l : h.ScoreboardFlush) {
        if (!IsListEmpty(&l)) return true;
    }
    return false;
}

// Whether the quantum's processing runs inside the quantum task (its DPC taken as the task lowers
// its level): a resynchronisation's restart comes back to the task's knothole resume entry, which
// finishes the processing from there.
bool InQuantumTask() {
    USHORT ldtr = 0, tr = 0;
    return platform::guest::CeTaskSelectors(&ldtr, &tr) && tr == CEX_QI_TASK_SELECTOR;
}

// A resynchronisation requested runs here, with the quantum's exchange open and the sends drained,
// inside the quantum task.
void ResynchronizeIfRequested() {
    if ((CexS().WorkFlags & CEX_WORK_SYNCH_REQUEST) != 0 && InQuantumTask()) {
        CexResynchronize();
        CexIlsResetQiRateMaximum();
    }
}

void CompleteExchange() {
    ZIC_ADAPTER* a = &CexAdapter();
    ResynchronizeIfRequested();
    for (ULONG n = 0; n < kPollBound; ++n) {
        // A resynchronisation's run that found the exchange completed took its completion.
        if (Ils().ExchangeOpen != CEX_ILS_EXCHANGE_STARTED) return;
        const NTSTATUS st = ZicApiCompleteMetacontrolExchange(a);
        if (st == STATUS_ZICAPI_EXCHANGE_DONE) return;
        if (st != STATUS_ZICAPI_EXCHANGE_PREEMPTED) CexInternalError(kCompleteLine, kFile, static_cast<ULONG>(st), n, 0);
        // The cut's priority messages are the quantum's: taken with the quantum's list, as the poll does.
        CexSetAcceptableCodes(CEX_CODES_IN_QUANTUM);
        CexProcessPriorityMessage();
        CexSetAcceptableCodes(CEX_CODES_OUTSIDE_QUANTUM);
        ResynchronizeIfRequested();
    }
    CexInternalError(kCompleteLine, kFile, static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR), kPollBound, 0);
}

}  // namespace

// ---- Compressed counts -----------------------------------------------------------------------------

UCHAR CexIlsEncodeCount(ULONG count, ULONG shift) {
    if (count <= 15) return static_cast<UCHAR>(count);
    if (shift == 0) return 15;
    const ULONG y = shift >= 32 ? 0 : count >> shift;
    return static_cast<UCHAR>(y > 15 ? 31 : (y | 16));
}

ULONG CexIlsDecodeCount(ULONG code, ULONG shift) {
    code &= QI_CODE_MASK;
    if ((code & 16) == 0) return code;
    return shift >= 28 ? 0 : (code & 15) << shift;
}

UCHAR CexIlsCompressCount(ULONG count, ULONG shift, ULONG* loss) {
    const UCHAR code = CexIlsEncodeCount(count, shift);
    const ULONG decoded = CexIlsDecodeCount(code, shift);
    if (loss != nullptr && count > decoded) *loss += count - decoded;
    return code;
}

ULONG CexIlsAgreedCount(ULONG agreedCode, ULONG ownCode, ULONG shift) {
    const ULONG agreed = CexIlsDecodeCount(agreedCode & QI_CODE_MASK, shift);
    const ULONG own = CexIlsDecodeCount(ownCode & QI_CODE_MASK, shift);
    return agreed < own ? agreed : own;
}

ULONG CexIlsUtilisationLevel(ULONG busyPercent) {
    if (busyPercent >= 60) return 4;
    if (busyPercent >= 30) return 3;
    if (busyPercent >= 10) return 2;
    return 0;
}

// ---- Pacing ------------------------------------------------------------------------------------------

ULONG CexIlsHoldbackPercent(ULONG average) {
    if (average >= 1 && average <= 5) return 1;
    if (average / 10 >= 90) return 0;
    return (90 - average / 10) * average / 100;
}

bool CexIlsPaceTick(CexIlsPacing* p, ULONGLONG elapsedUs, bool earlyQuantumPending) {
    if (elapsedUs >= p->LastSampleUs + kSampleUs) {
        const ULONGLONG us = elapsedUs - p->LastSampleUs;
        const ULONG rate = static_cast<ULONG>(static_cast<ULONGLONG>(p->QuantaSinceSample) * 1000000 / us);
        p->RateMax = std::max(p->RateMax, rate);
        const ULONG max = p->RateMax == 0 ? 1 : p->RateMax;
        const ULONG relative = static_cast<ULONG>(std::min<ULONGLONG>(static_cast<ULONGLONG>(rate) * 100 / max, 100));
        p->LastBusy = 100 - relative;
        p->Ring[p->RingPosition++] = p->LastBusy;
        if (p->RingPosition >= CEX_ILS_RING) {
            ULONG sum = 0;
            for (ULONG v : p->Ring) sum += v;
            const ULONG average = sum / CEX_ILS_RING;
            p->HoldbackPercent = CexIlsHoldbackPercent(average);
            ULONG holdback = p->HoldbackPercent * CEX_ILS_RING / 100;
            const ULONG absorbed = std::min(holdback, p->Deficit);
            holdback -= absorbed;
            p->Deficit -= absorbed;
            p->Holdback = holdback;
            p->Deliverable = CEX_ILS_RING - holdback;
            p->RingPosition = 0;
        }
        p->LastSampleUs = elapsedUs;
        p->QuantaSinceSample = 0;
        ++p->Samples;
    }
    if (p->Holdback != 0 && p->RingPosition >= p->Deliverable) return false;
    if (!earlyQuantumPending) {
        if (p->Holdback != 0) {
            --p->Holdback;
            ++p->Deliverable;
        } else {
            ++p->Deficit;
        }
    }
    return true;
}

// ---- The stop ------------------------------------------------------------------------------------------

void CexIlsInitialize() {
    CexState& s = CexS();
    CexIlsState& q = s.Ils;
    std::memset(&q, 0, sizeof q);
    KeInitializeDpc(&q.QiDpc, &CexIlsQiDpc, nullptr);
    KeSetImportanceDpc(&q.QiDpc, HighImportance);
    KeInitializeDpc(&q.ClockTickDpc, &CexIlsClockTickDpc, nullptr);
    q.DpcsReady = 1;
}

LONG CexIlsProcessQiEvent(PUCHAR record, PULONG ticksToDeliver) {
    CexState& s = CexS();
    CexIlsState& q = s.Ils;
    ZIC_ADAPTER* a = &CexAdapter();
    if (q.DpcsReady == 0) CexIlsInitialize();
    if (ticksToDeliver != nullptr) *ticksToDeliver = 0;
    if (record == nullptr) CexInternalErrorAtHighIrql(__LINE__, kFile, static_cast<ULONG>(STATUS_VLX_INVALID_ARGUMENT), 0, 0);
    CexBreakpoint(19, "CexProcessQiEvent");
    if (CexFistFires(CEX_FIST_QI_RECORD_24)) {
        wire::StoreU32(record + 24, wire::LoadU32(record + 24) + 1);
    }
    if (CexFistFires(CEX_FIST_QI_RECORD_72)) {
        wire::StoreU32(record + 72, wire::LoadU32(record + 72) + 1);
    }
    // Once per stop, not again on each call of a forward run.
    if (q.AlignResult == CEX_ILS_ALIGNED && s.Params.BptOnDivergence != 0 &&
        (s.Mode != CEX_MODE_DUAL_LOCKSTEP || s.Params.BptOnDivergence > 1) &&
        (ZicApiReadInterruptStatus(a, nullptr) & kDivergenceStatus) != 0) {
        DebugBreak("Divergence seen at a quantum boundary");
    }
    bool exchanged = false;
    if (q.AlignResult != CEX_ILS_ALIGNED) {
        // Checked again against the twin's fields of the exchange that started the alignment.
        exchanged = true;
    } else {
        if (s.Mode != CEX_MODE_DUAL_LOCKSTEP) {
            AwaitReceiveDma(1);
            AwaitReceiveDma(2);
        }
        const QiContextRecord r = Decode(record);
        MetacontrolWords words = MetacontrolWords::Build(r.quantumCount, r.eip);
        ++q.Counters.Stops;
        q.EarlyAtStop = q.EarlyQuantumPending;
        if (s.Mode == CEX_MODE_DUAL_LOCKSTEP) {
            // What processor 1 has ready, compressed: a count beyond what the code carries is
            // handed over at later boundaries.
            q.OwnCodes[0] = CexIlsCompressCount(CexP1SendDoneCount(), s.Params.QiSendCountMultiplier,
                                                &q.Counters.CompressionLoss[0]);
            for (ULONG port = 1; port <= 2; ++port) {
                q.OwnCodes[port] = CexIlsCompressCount(CexP1ReadyCount(port), s.Params.QiRcvCountMultiplier,
                                                       &q.Counters.CompressionLoss[port]);
            }
            words = MetacontrolWords::Build(r.quantumCount, r.eip, q.OwnCodes[1], q.OwnCodes[2], q.OwnCodes[0]);
        }
        const ULONG own[2] = {words.word0, words.word1};
        const NTSTATUS st = ZicApiStartMetacontrolExchange(a, own);
        if (st != STATUS_SUCCESS) CexInternalErrorAtHighIrql(kStartLine, kFile, static_cast<ULONG>(st), 0, 0);
        q.ExchangeOpen = CEX_ILS_EXCHANGE_STARTED;
        ZicApiSetAdapterMode(a, 4);
        CexIlsPollPlatformErrors();
        exchanged = PollExchange();
        if (exchanged && s.Mode == CEX_MODE_DUAL_LOCKSTEP) {
            // Both CEs take the smaller of the two decoded counts of each port: the same on both.
            for (ULONG port = 1; port <= 2; ++port) {
                q.HandOverCounts[port - 1] =
                    CexIlsAgreedCount(q.TwinCodes[port], q.OwnCodes[port], s.Params.QiRcvCountMultiplier);
            }
            q.Processor1WorkQueued = 1;
        }
    }
    if (!exchanged) {
        q.AlignResult = CEX_ILS_ALIGNED;
    } else {
        CexIlsCheckAlignment(record);
        if (q.AlignResult != CEX_ILS_ALIGNED) return q.AlignResult;
    }
    // Aligned.
    ++q.Counters.AlignedQuanta;
    ++q.Pacing.QuantaSinceSample;
    q.InQuantum = 1;
    CexSetAcceptableCodes(CEX_CODES_IN_QUANTUM);
    // A resynchronisation requested runs in the quantum's DPC, where the exchange completes.
    return CexIlsFinishAlignedQuantum(record, ticksToDeliver);
}

// The aligned quantum's processing past the point where a resynchronisation runs: reached from
// there, or, after a resynchronisation's restart, from the quantum's knothole resume entry, where
// both CEs of the pair come back with one state.
LONG CexIlsFinishAlignedQuantum(PUCHAR record, PULONG ticksToDeliver) {
    CexState& s = CexS();
    CexIlsState& q = s.Ils;
    ZIC_ADAPTER* a = &CexAdapter();
    if (ticksToDeliver != nullptr) *ticksToDeliver = 0;
    ZicApiSetQiSequence(a, ++s.QiSequence);
    CexSendHeldSyserrs();
    KeInsertQueueDpc(&q.QiDpc, nullptr, nullptr);

    const ULONG elapsed = q.Elapsed & 0xFFFF;
    q.SnapshotAccumulator += elapsed;
    if ((s.Params.QiPacketInterval != 0 && q.SnapshotAccumulator >= s.Params.QiPacketInterval) || q.ForceSnapshot != 0) {
        TakeSnapshot(record);
    }
    q.TicksDue = 0;
    if (elapsed != 0) {
        AddElapsed(elapsed);
        q.PendingTicks += CexClockTicksForInterval(elapsed);
        if (q.PendingTicks != 0) {
            q.TicksDue = 1;
            if (CexIlsPaceTick(&q.Pacing, q.ElapsedTotal * kUsPerUnit, q.EarlyAtStop != 0)) {
                --q.PendingTicks;
                ++q.Counters.TicksThrough;
                if (ticksToDeliver != nullptr) *ticksToDeliver = 1;
            }
            if (s.Mode == CEX_MODE_DUAL_LOCKSTEP) {
                // A busy CE shortens its quanta, unless processor 1 had no receive work to hand over.
                q.UtilisationLevel = q.P1WorkCounter == 0 ? 0 : CexIlsUtilisationLevel(q.Pacing.LastBusy);
                q.P1WorkCounter = 0;
            }
        }
    }
    q.Elapsed = 0;
    q.InQuantum = 0;
    ZicApiSetAdapterMode(a, 2);
    CexSetAcceptableCodes(CEX_CODES_OUTSIDE_QUANTUM);
    return CEX_ILS_ALIGNED;
}

LONG CexIlsCountDifference(ULONG own, ULONG twin) {
    const ULONG d = (own - twin) & QI_COUNT_MASK;
    return d <= QI_COUNT_MASK / 2 ? static_cast<LONG>(d) : static_cast<LONG>(d) - static_cast<LONG>(QI_COUNT_MASK + 1);
}

void CexIlsCheckAlignment(const UCHAR* record) {
    CexState& s = CexS();
    CexIlsState& q = s.Ils;
    const QiContextRecord r = Decode(record);
    const ULONG ownCount = r.quantumCount & QI_COUNT_MASK;
    const ULONG ownEip = r.eip & QI_EIP_MASK;
    ULONG twinCount = q.TwinCount & QI_COUNT_MASK;
    const ULONG twinEip = q.TwinEip & QI_EIP_MASK;
    if (q.AlignState == 0 && CexFistFires(CEX_FIST_QI_TWIN_COUNT)) twinCount = (twinCount + 2) & QI_COUNT_MASK;
    // Own count less the twin's, as the field's own difference: a stop before its quantum's end
    // (an early quantum's) has a count below zero, and two stops either side of a wrap of the
    // field compare as the few counts apart they are.
    const LONG ahead = CexIlsCountDifference(ownCount, twinCount);
    auto into = [&](ULONG state, LONG result) {
        q.AlignState = state;
        q.AlignResult = result;
        ++q.Counters.IntoState[state];
    };
    auto done = [&](bool poll) {
        q.AlignState = 0;
        q.AlignResult = CEX_ILS_ALIGNED;
        if (poll) CexIlsPollPlatformErrors();
    };
    if (ahead == 0 && ownEip == twinEip) {
        q.AlignState = 0;
        q.AlignResult = CEX_ILS_ALIGNED;
        return;
    }
    switch (q.AlignState) {
    case 0:
        if (ahead > 0) {
            q.AlignResult = CEX_ILS_ALIGNED;
        } else if (ownEip == twinEip && ahead == -1) {
            into(1, CEX_ILS_COUNT_ONE_MORE);
        } else if (ahead < 0) {
            into(2, CEX_ILS_RUN_FORWARD);
            if ((s.Params.QiDebug & kDebugGapBit) && -ahead > static_cast<LONG>(kDebugGap)) {
                if (PUCHAR data = CexPolledMessageData()) {
                    wire::StoreU32(data, kDebugMessageData);
                    (void)CexSendPolledControlMessage(kDebugMessageCode, 3, 4);
                }
                DebugBreak("Quantum counts far apart");
            }
        } else if (ahead == 0) {
            into(5, CEX_ILS_RUN_FORWARD);
        } else {
            CexInternalErrorAtHighIrql(kState0Line, kFile, static_cast<ULONG>(STATUS_VLX_INVALID_ARGUMENT), ownCount, twinCount);
        }
        return;
    case 1:
    case 4:
        done(true);
        return;
    case 2:
        if (ownEip == twinEip && ahead == -1) {
            into(1, CEX_ILS_COUNT_ONE_MORE);
        } else if (ahead < 0) {
            q.AlignResult = CEX_ILS_RUN_FORWARD;
        } else if (ahead == 0) {
            into(4, CEX_ILS_EXECUTE_UNCOUNTED);
        } else if (ownEip == twinEip && ahead == 1) {
            // Run forward past the twin's count in one go (a stretch with interrupts off, a
            // repeated instruction stepped over by its breakpoint) to the twin's EIP with one
            // count more: this CE counted one instruction more than its twin. The twin took the
            // stop as aligned and went on, so the count comes off here, as the one-more path
            // adds one where the twin stands one count ahead at this CE's EIP; else the twins'
            // instruction counts stay one apart.
            into(1, CEX_ILS_COUNT_ONE_LESS);
        } else {
            ++q.Counters.GiveUpState2;
            done(true);
        }
        return;
    case 3:
        done(false);
        return;
    case 5:
        if (ownEip == twinEip) {
            into(3, CEX_ILS_EXECUTE_UNCOUNTED);
        } else {
            ++q.Counters.GiveUpState5;
            done(true);
        }
        return;
    default:
        CexInternalErrorAtHighIrql(kStateLine, kFile, static_cast<ULONG>(STATUS_VLX_INVALID_ARGUMENT), q.AlignState, 0);
    }
}

// ---- The quantum DPC ---------------------------------------------------------------------------------

namespace {

// What processor 1 prepared in the quantum, given to processor 0 in the counts both CEs agreed.
// `counts` is the completion's agreed counts (elapsed time, then the send and the two receive
// codes), zero when no exchange completed.
void Processor1Delivery(const ULONG* counts) {
    CexState& s = CexS();
    CexIlsState& q = s.Ils;
    if (s.WorkFlags & CEX_WORK_PORT_REMOVAL) {
        CexScoreboardRemovePort(s.RemovalPorts, true);
        s.RemovalPorts = 0;
        InterlockedAnd(&s.WorkFlags, ~static_cast<LONG>(CEX_WORK_PORT_REMOVAL | CEX_WORK_P1_PARKED));
        CexReleaseP1();
    }
    ULONG receive[2];
    if (q.Processor1WorkQueued != 0) {
        q.Processor1WorkQueued = 0;
        receive[0] = q.HandOverCounts[0];
        receive[1] = q.HandOverCounts[1];
    } else {
        for (ULONG port = 1; port <= 2; ++port) {
            receive[port - 1] = CexIlsAgreedCount(counts[port + 1], q.OwnCodes[port], s.Params.QiRcvCountMultiplier);
        }
    }
    q.OwnCodes[1] = q.OwnCodes[2] = 0;
    const ULONG sends = CexIlsAgreedCount(counts[1], q.OwnCodes[0], s.Params.QiSendCountMultiplier);
    q.OwnCodes[0] = 0;
    if (sends != 0) {
        CexP1HandOverSendDone(sends);
        q.SendsHandedOver += sends;
    }
    if (q.SnapshotReady != 0) {
        InterlockedAnd(&s.QuantumRequest, ~CEX_QR_MAY_START);
        CexQueueQiStatistics(q.Snapshot);
        q.SnapshotReady = 0;
        ++q.Counters.StatisticsPackets;
    }
    // Processor 0 waits while processor 1 hands over: the scoreboard, the credit records and the
    // clients' lists change only then.
    CexP1QueueHandOver(receive[0], receive[1]);
    CexP1QueueTransmitDpc();
    CexP1AwaitHandOver();
    if (sends != 0) {
        CexSendDoneDpc(&s.SendDoneDpc, nullptr, nullptr, nullptr);
        CexP1WorkDoubleBufferQueue();
    }
    q.P1WorkCounter += receive[0] + receive[1];
    CexP1DispatchControlMessages();
    if ((s.PendedBecause & CEX_PENDED_NO_CREDIT) && (s.Available & CEX_PENDED_NO_CREDIT)) CexRetryPendedSends();
    CexP1ResubmitDeferredSends();
    CexCallReceiveCompleteCallbacks();
}

}  // namespace

void CexIlsQiDpc(KDPC*, PVOID, PVOID, PVOID) {
    CexState& s = CexS();
    CexIlsState& q = s.Ils;
    q.TickDpcCount += q.PendingTicks;
    q.PendingTicks = 0;
    if (q.TickDpcCount != 0) KeInsertQueueDpc(&q.ClockTickDpc, nullptr, nullptr);
    if (s.Mode != CEX_MODE_DUAL_LOCKSTEP) {
        InterlockedAnd(&s.QuantumRequest, ~CEX_QR_MAY_START);
        DrainReceives();
        DrainSends();
        if ((s.WorkFlags & CEX_WORK_PORT_REMOVAL) == 0 && TackListsWaiting()) CexBuildTackList();
    }
    CexIlsFinishQiDpc();
}

// The quantum DPC from the exchange's completion on: reached from the DPC, and after a
// resynchronisation's restart (the run ran inside the completion) from the quantum task's
// knothole resume entry, where both CEs of the pair come back with one state.
void CexIlsFinishQiDpc() {
    CexState& s = CexS();
    CexIlsState& q = s.Ils;
    ZIC_ADAPTER* a = &CexAdapter();
    ULONG counts[4] = {};
    if (q.ExchangeOpen != CEX_ILS_EXCHANGE_NONE) {
        ZicApiSetAdapterMode(a, 4);
        if (q.ExchangeOpen == CEX_ILS_EXCHANGE_STARTED) CompleteExchange();
        q.ExchangeOpen = CEX_ILS_EXCHANGE_NONE;
        // The completion replaced each receive queue with the agreed cut, posted from the queue's
        // first entry: each port's scan starts again there.
        for (ULONG port = 1; port <= 2; ++port) s.RcvCursor[port - 1] = 0;
        NTSTATUS st = ZicApiGetMetacontrolCounts(a, counts);
        if (CexFistFires(CEX_FIST_QI_COUNTS)) st = STATUS_VLX_INVALID_ARGUMENT;
        if (st != STATUS_SUCCESS) CexInternalError(kCountsLine, kFile, static_cast<ULONG>(st), 0, 0);
        q.Elapsed = counts[0] & 0xFFFF;
        q.ProcStatsAccumulator += q.Elapsed;
        q.PlatformErrorInterval += q.Elapsed;
    }
    CexP1ReleaseAtQuantum();
    q.InQuantum = 0;
    ZicApiSetAdapterMode(a, 2);
    CexSetAcceptableCodes(CEX_CODES_OUTSIDE_QUANTUM);

    ULONG divisor = 0;
    const bool dual = s.Mode == CEX_MODE_DUAL_LOCKSTEP;
    if (dual) {
        Processor1Delivery(counts);
        q.PacketsProcessed = 0;
    } else {
        const ULONG packetsBefore = PacketsScanned();
        CexReceiveProcessingDpc(&s.RcvProcessingDpc, nullptr, nullptr, nullptr);
        q.PacketsProcessed = PacketsScanned() - packetsBefore;
    }
    // The sweep's slice leaves at the same aligned quantum on both CEs, ahead of the statistics.
    bool swept = false;
    if (s.Params.MemorySweepState == 2 && s.Params.MemorySweepInterval != 0 &&
        ++q.SweepQuanta % s.Params.MemorySweepInterval == 0) {
        swept = CexSweepStep();
    }
    // In dual-processor lockstep processor 1 sends the slice from its send queue.
    if (!dual && q.SnapshotReady != 0 && s.SendDmaBusy == 0) {
        InterlockedAnd(&s.QuantumRequest, ~CEX_QR_MAY_START);
        CexQueueQiStatistics(q.Snapshot);
        if (s.SendDmaBusy == 0) CexStartSendDma();
        q.SnapshotReady = 0;
        ++q.Counters.StatisticsPackets;
    } else if (!dual && swept && s.SendDmaBusy == 0) {
        InterlockedAnd(&s.QuantumRequest, ~CEX_QR_MAY_START);
        CexStartSendDma();
    }
    if (q.PacketsProcessed != 0 && (q.TicksDue != 0 || (q.EarlyAtStop == 0 && q.PacketsProcessed > kManyPackets))) {
        divisor = 2;
    }
    if (s.Params.ProcStatsPacketInterval != 0 && q.ProcStatsAccumulator > s.Params.ProcStatsPacketInterval) {
        q.ProcStatsAccumulator = 0;
        CexIlsSendStatistics();
    }
    if (dual && q.UtilisationLevel != 0) divisor = q.UtilisationLevel;
    if (divisor == 0 && (s.PendedBecause & CEX_PENDED_NO_CREDIT) != 0) divisor = 2;
    if (divisor != 0) ++q.Counters.HalfLengthQuanta;
    q.NextDivisor = divisor;
    CexQiArmNext(divisor);
    // The quantum's processing is done: the guest goes on from an aligned boundary.
    cpu::NoteAlignedBoundary(s.QiSequence);
}

void CexIlsClockTickDpc(KDPC*, PVOID, PVOID, PVOID) {
    CexIlsState& q = Ils();
    KIRQL old;
    KeRaiseIrql(CLOCK2_LEVEL, &old);
    CexQiPause();
    if (q.TickDpcCount != 0) {
        CexSendClockTick();
        ++q.Counters.TicksByDpc;
        if (q.Pacing.Holdback != 0) {
            --q.Pacing.Holdback;
            ++q.Pacing.Deliverable;
        }
        if (--q.TickDpcCount != 0) KeInsertQueueDpc(&q.ClockTickDpc, nullptr, nullptr);
    }
    CexQiResume();
    KeLowerIrql(old);
}

ULONG CexIlsClockTickCount() {
    const CexState& s = CexS();
    if (!s.Lockstep) return 0;
    return s.Ils.PendingTicks + s.Ils.TickDpcCount;
}

// ---- Platform errors -------------------------------------------------------------------------------------

void CexIlsPollPlatformErrors() {
    CexState& s = CexS();
    CexIlsState& q = s.Ils;
    if (s.Params.InhibitPlatformErrorPolling != 0) return;
    ++q.Counters.PlatformPolls;
    PlatformErrorRecord error{};
    bool found = VlxPlatform32_PollForErrors(&s.PlatformState, static_cast<BOOLEAN>(s.Params.InhibitRcc3SbeReporting & 0xFF),
                                             &error) != FALSE;
    UCHAR bytes[CEX_ILS_ERROR_RECORD_BYTES];
    static_assert(sizeof error == sizeof bytes);
    std::memcpy(bytes, &error, sizeof bytes);
    if (CexFistFires(CEX_FIST_PLATFORM_CORRECTABLE)) {
        bytes[kErrorStatusByte] |= kCorrectableBits;
        found = true;
    }
    if (CexFistFires(CEX_FIST_PLATFORM_UNCORRECTABLE)) {
        bytes[kErrorStatusByte] |= kUncorrectableBits;
        found = true;
    }
    if (found) {
        const UCHAR status = bytes[kErrorStatusByte];
        if (status & 0x10) {
            ++q.CorrectableCount[0];
        } else if (status & 0x01) {
            ++q.CorrectableCount[1];
        }
        const bool uncorrectable = (status & kUncorrectableBits) != 0;
        if (!uncorrectable && q.PlatformErrorInterval < s.Params.CorrectableReportDivisor) {
            std::memcpy(q.KeptError, bytes, sizeof bytes);
            q.ErrorKept = 1;
            return;
        }
        ReportPlatformError(bytes);
        ClearAfterReport();
        if (uncorrectable) CexResetSequence();
        return;
    }
    if ((q.CorrectableCount[0] | q.CorrectableCount[1]) != 0 && q.PlatformErrorInterval >= s.Params.CorrectableReportDivisor) {
        ReportPlatformError(q.KeptError);
        ClearAfterReport();
    }
}

void CexIlsResetErrorInterval() { Ils().PlatformErrorInterval = 0; }

void CexIlsResetQiRateMaximum() { Ils().Pacing.RateMax = 0; }

// ---- The CE data message -------------------------------------------------------------------------------

void CexIlsStatisticsBody(PUCHAR body) {
    const CexState& s = CexS();
    std::memset(body, 0, kCeDataBody);
    wire::StoreU32(body + 4, CE_CONTROL_CE_DATA);
    wire::StoreU32(body + 8, s.Ils.Pacing.HoldbackPercent);
    // Words 4-14 carry processor 1's statistics in dual-processor lockstep, else zeros.
    if (s.Mode == CEX_MODE_DUAL_LOCKSTEP) {
        ULONG record[11] = {platform::hal::kDpP1StatsBytes};
        HalVlxDpGetP1Stats(record);
        for (ULONG i = 0; i < 11; ++i) wire::StoreU32(body + 16 + 4 * i, record[i]);
    }
}

void CexIlsSendStatistics() {
    CexState& s = CexS();
    CexPacketDescriptor* pd = CexTakeInternalPD();
    if (pd == nullptr) return;
    CexIlsStatisticsBody(pd->Transaction);
    pd->SendState = CEX_SEND_ALL_ACTIVE;
    CexSendCeControlMessageByDma(pd, kCeDataBody);
    ++s.Ils.Counters.CeDataMessages;
}

