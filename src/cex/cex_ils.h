// The lockstep quantum processing's state and routines (cex_ils.cpp): the per-stop processing and
// the alignment of the two CEs, the quantum DPC that delivers what the quantum held, the clock
// ticks and their pacing, the platform error poll and the CE data message.
#pragma once

#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"

// Alignment results the quantum task carries out.
constexpr LONG CEX_ILS_ALIGNED = 0;
constexpr LONG CEX_ILS_RUN_FORWARD = 1;         // one instruction forward
constexpr LONG CEX_ILS_COUNT_ONE_MORE = -1;     // one count more, nothing executed
constexpr LONG CEX_ILS_EXECUTE_UNCOUNTED = -2;  // one instruction more, not counted
constexpr LONG CEX_ILS_COUNT_ONE_LESS = -3;     // one count less, nothing executed

// The quantum's metacontrol exchange as the quantum DPC finds it (CexIlsState::ExchangeOpen):
// started on the card and still to be completed, or completed and its cut and counts still to be
// taken (a resynchronisation's run found it so).
constexpr ULONG CEX_ILS_EXCHANGE_NONE = 0;
constexpr ULONG CEX_ILS_EXCHANGE_STARTED = 1;
constexpr ULONG CEX_ILS_EXCHANGE_COMPLETED = 2;

constexpr ULONG CEX_ILS_ALIGN_STATES = 6;
constexpr ULONG CEX_ILS_RING = 33;
constexpr ULONG CEX_ILS_ERROR_RECORD_BYTES = 76;

// The clock-tick pacing: a sample of the quantum rate every 5000 us of elapsed time, the busy
// percentage of each in a ring of 33, and from each full ring how many ticks of the next ring
// period may go at once.
struct CexIlsPacing {
    ULONGLONG LastSampleUs;  // elapsed time at the last sample
    ULONG QuantaSinceSample;
    ULONG RateMax;
    ULONG Ring[CEX_ILS_RING];
    ULONG RingPosition;      // entries of the current period
    ULONG LastBusy;          // the latest entry
    ULONG Holdback;          // ticks still to hold in this period
    ULONG HoldbackPercent;
    ULONG Deliverable;       // ticks the period lets through
    ULONG Deficit;           // ticks let through beyond the holdback, absorbed by the next one
    ULONG Samples;
};

// What the lockstep processing counted (statistics).
struct CexIlsCounters {
    ULONG Stops;
    ULONG Exchanges;
    ULONG AlignedQuanta;
    ULONG IntoState[CEX_ILS_ALIGN_STATES];  // transitions into states 1, 3, 4 and 5
    ULONG GiveUpState2;
    ULONG GiveUpState5;
    ULONG CompressionLoss[3];  // send, receive port 1, receive port 2
    ULONG StatisticsSnapshots;
    ULONG StatisticsPackets;
    ULONG CeDataMessages;
    ULONG PlatformPolls;
    ULONG PlatformReports;
    ULONG HalfLengthQuanta;
    ULONG TicksThrough;        // let through as the tick out value
    ULONG TicksByDpc;          // delivered by the clock-tick DPC
    ULONG DebuggerBreaks;
    ULONG FistPolls;
};

struct CexIlsState {
    ULONG AlignState;
    LONG AlignResult;
    ULONG TwinCount;  // of the last completed exchange, at its width
    ULONG TwinEip;
    ULONG ExchangeOpen;        // CEX_ILS_EXCHANGE_*: its completion still to be taken (the quantum DPC)
    ULONG InQuantum;
    ULONG EarlyQuantumPending;  // set by the quantum task: an early quantum was armed
    ULONG EarlyAtStop;          // ... as it stood at this stop
    ULONG Elapsed;              // the agreed elapsed time of the last completion, 100-us units
    ULONGLONG ElapsedTotal;     // every elapsed time added up (virtual time reads it)
    ULONG FistAccumulator;
    ULONG SnapshotAccumulator;
    ULONG ProcStatsAccumulator;
    ULONG PlatformErrorInterval;
    ULONG ForceSnapshot;
    ULONG SnapshotReady;
    UCHAR Snapshot[92];
    ULONG PendingTicks;
    ULONG TickDpcCount;
    ULONG TicksDue;             // ticks were due this quantum
    ULONG PacketsProcessed;     // by the last receive pass
    ULONG NextDivisor;
    ULONG SweepQuanta;
    ULONG CorrectableCount[2];  // of the first kind (single-bit), of the second
    ULONG ErrorKept;
    UCHAR KeptError[CEX_ILS_ERROR_RECORD_BYTES];
    ULONG Processor1WorkQueued;  // the exchange gave this boundary's hand-over counts
    // Dual-processor lockstep: the compressed counts this CE sent and the twin's (send, receive
    // port 1, receive port 2), the receive counts the hand-over takes, and the pacing's view of
    // processor 1's work.
    ULONG OwnCodes[3];
    ULONG TwinCodes[3];
    ULONG HandOverCounts[2];
    ULONG P1WorkCounter;         // records handed over since the last quantum with ticks due
    ULONG UtilisationLevel;      // 0, 2, 3 or 4: the next quantum's divisor when nonzero
    ULONG SendsHandedOver;
    CexIlsPacing Pacing;
    CexIlsCounters Counters;
    KDPC QiDpc;
    KDPC ClockTickDpc;
    ULONG DpcsReady;
};

// The compressed counts (5 bits) with shift `shift`; CexIlsCompressCount adds the loss to *loss.
UCHAR CexIlsEncodeCount(ULONG count, ULONG shift);
ULONG CexIlsDecodeCount(ULONG code, ULONG shift);
UCHAR CexIlsCompressCount(ULONG count, ULONG shift, ULONG* loss);
// What a boundary hands over of one count: a code taken at its five bits and decoded, and never
// more than the own code decoded (what this CE prepared).
ULONG CexIlsAgreedCount(ULONG agreedCode, ULONG ownCode, ULONG shift);
// The utilisation level of a ring entry (busy percentage): 4, 3, 2 or 0.
ULONG CexIlsUtilisationLevel(ULONG busyPercent);

// The pacing of one quantum with ticks due: a sample when 5000 us have passed since the last one
// (elapsedUs the elapsed time so far), then the tick decision; true lets one tick through.
bool CexIlsPaceTick(CexIlsPacing* p, ULONGLONG elapsedUs, bool earlyQuantumPending);
// The holdback percentage of a ring's average busy percentage.
ULONG CexIlsHoldbackPercent(ULONG average);
// Own stop count less the twin's, both 14-bit fields, as the field's own difference (-8192 to
// 8191): stops a few counts apart compare so wherever the field wraps between them.
LONG CexIlsCountDifference(ULONG own, ULONG twin);

// The routines the quantum task and the resynchronisation call. `record` is a QiContextRecord
// (92 bytes); the result is one of CEX_ILS_*.
void CexIlsInitialize();
LONG CexIlsProcessQiEvent(PUCHAR record, PULONG ticksToDeliver);
// The aligned quantum's processing from the point where a resynchronisation runs on (its tail, also
// run by the quantum's knothole resume entry after the resynchronisation's restart).
LONG CexIlsFinishAlignedQuantum(PUCHAR record, PULONG ticksToDeliver);
void CexIlsCheckAlignment(const UCHAR* record);
void CexIlsQiDpc(KDPC* dpc, PVOID context, PVOID argument1, PVOID argument2);
// The quantum DPC's part from the exchange's completion on (also run by the quantum task's
// knothole resume entry after a resynchronisation's restart).
void CexIlsFinishQiDpc();
void CexIlsClockTickDpc(KDPC* dpc, PVOID context, PVOID argument1, PVOID argument2);
void CexIlsPollPlatformErrors();
void CexIlsResetErrorInterval();
void CexIlsResetQiRateMaximum();
// Code 64's 104-byte body (its checksum word left 0), and its send.
void CexIlsStatisticsBody(PUCHAR body);
void CexIlsSendStatistics();

