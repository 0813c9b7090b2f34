// Time of day. The monitor never sets a clock: it sees that its IOP's clock differs from the time
// that rules (the CEs' while a CE is Active, else the active IOP's while both IOPs are Active) and
// posts a time-change event, which the IOP's system-management service acts on.
//
// Levels: the sample routine runs synchronised with the transport (from the time-sample DPC);
// Tod_CeTimeOfDay runs in the SCP's CE DPC; the check and the peer's message in the management
// thread. The change flag is one byte, touched by both without a lock.
#pragma once

#include "platform/nt/driver.h"
#include "platform/nt/ntdef.h"
#include "src/mon/scp/scp.h"

// Dump field ids of the time-change events.
constexpr ULONG VLX_SM_FD_MON_TOD_DELTA = 180051;
constexpr ULONG VLX_SM_FD_MON_TOD_STAMP = 180044;
// The CEs' time-of-day message (kind 5, code 49): {checksum, code, u64 system time, u64 local time}.
constexpr ULONG kTodCeMessageBytes = 24;

struct TodSample {
    ULONGLONG systemTime = 0;
    ULONGLONG tickCount = 0;
};

struct TodState : platform::ImageData {
    TodSample sample;     // written by the sample routine
    TodSample previous;   // the sample seen on the previous check
    ULONGLONG referenceTime = 0;  // last jump or periodic send; 0 unset
    volatile UCHAR changeInProgress = 0;
    ULONGLONG changeStartTicks = 0;
    // The correction this IOP last asked its service for (the other side's time minus its own, in
    // 100 ns) and the tick count when it asked (0: none awaited); the size of the last jump seen.
    LONGLONG awaitedCorrection = 0;
    ULONGLONG awaitedCorrectionTicks = 0;
    LONGLONG lastJump = 0;
    // The CEs' last time of day.
    ULONGLONG ceSystemTime = 0;
    ULONGLONG ceLocalTime = 0;
    // For the operator's and the tests' view.
    ULONG samples = 0;
    ULONG jumps = 0;
    ULONG deltaEvents = 0;
    ULONG stampEvents = 0;
    ULONG ceMessages = 0;
    ULONG peerMessages = 0;
    ULONG correctionsFollowed = 0;  // jumps that were the service's correction, not sent to the peer
};

TodState& Tod();

// The sample DPC's routine: system time and tick count into the sample, at IRQL 28.
BOOLEAN Tod_TakeSampleSynch(PVOID context);
// On the latest sample: TRUE when the clock moved otherwise than by its ticks since the previous
// check (the reference then becomes the sample's time).
BOOLEAN Tod_DetectJump();
// Once per management pass: TRUE when a time-of-day message must go to the peer.
BOOLEAN Tod_Check();
// A CE time-of-day message (code 49): stored and compared; releases the packet.
void Tod_CeTimeOfDay(IopPacketDescriptor* packet);
// The peer's management message 33 (its body holds 28 bytes): compared unless CE1 or CE2 is Active.
void Tod_PeerTimeOfDay(const IopPacketDescriptor* packet);
// Posts a time-change event when `other` and `own` (system times) differ by at least
// IopTimeOfDayTolerance milliseconds.
void Tod_Compare(ULONGLONG other, ULONGLONG own);
