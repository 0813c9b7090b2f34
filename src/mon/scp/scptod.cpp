// Time of day: the sample, jump detection, the periodic check, the comparison and its events.
#include "src/mon/scp/scptod.h"

#include <climits>
#include <cstring>

#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "platform/nt/ke.h"
#include "platform/nt/rtl.h"
#include "src/evtp/vlxevtp.h"
#include "src/mon/fh/fh.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scpmsg.h"

namespace {

constexpr ULONG kMonitorComponent = 18;
constexpr KIRQL kSampleIrql = 28;
constexpr LONGLONG kPerMillisecond = 10'000;
constexpr LONGLONG kPerSecond = 10'000'000;

bool ActiveState(ULONG element) { return Mon_StateOf(element) >= ELEMENT_STATE_ACTIVE; }

bool AnyCeActive() {
    return ActiveState(ELEMENT_ID_CE1) || ActiveState(ELEMENT_ID_CE2) || ActiveState(ELEMENT_ID_CE3);
}

ULONGLONG TickNow() {
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    return static_cast<ULONGLONG>(ticks.QuadPart);
}

void Post(NTSTATUS code, ULONG fieldId, PVOID dump, ULONG dumpBytes, PVOID buffer) {
    const ULONG postFlags = Scp().block[SCPW_TODEventFlag] == 0 ? EVTP_POST_NOT_TO_NT_LOG | EVTP_POST_NOT_TO_CES
                                                                : EVTP_POST_NOT_TO_CES;
    VlxEvtP_SetRequiredEventFields(buffer, Scp().ownIopId, 14, u"VlxMon", kMonitorComponent, static_cast<ULONG>(code), 0);
    const NTSTATUS posted = VlxEvtP_PostEventBuffer(postFlags, buffer, 0, fieldId, dumpBytes, dump, 0, 0, nullptr);
    if (!NT_SUCCESS(posted)) {
        VlxFh_BugCheck(kMonitorComponent, __LINE__, SCP_SRC, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED,
                       static_cast<ULONG>(posted));
    }
}

}  // namespace

TodState& Tod() { return platform::CurrentImageData<TodState>(); }

BOOLEAN Tod_TakeSampleSynch(PVOID) {
    KIRQL old = KeGetCurrentIrql();
    if (old < kSampleIrql) KeRaiseIrql(kSampleIrql, &old);
    LARGE_INTEGER time;
    LARGE_INTEGER ticks;
    KeQuerySystemTime(&time);
    KeQueryTickCount(&ticks);
    TodState& t = Tod();
    t.sample = TodSample{static_cast<ULONGLONG>(time.QuadPart), static_cast<ULONGLONG>(ticks.QuadPart)};
    ++t.samples;
    if (old < kSampleIrql) KeLowerIrql(old);
    return TRUE;
}

BOOLEAN Tod_DetectJump() {
    TodState& t = Tod();
    const TodSample sample = t.sample;
    BOOLEAN jump = FALSE;
    if (t.referenceTime == 0) {
        t.referenceTime = sample.systemTime;
    } else {
        const auto elapsedTicks = static_cast<LONGLONG>(sample.tickCount - t.previous.tickCount);
        const auto moved = static_cast<LONGLONG>(sample.systemTime - t.previous.systemTime);
        const auto increment = static_cast<LONGLONG>(KeQueryTimeIncrement());
        const LONGLONG elapsedTime = moved / increment;
        if (elapsedTicks != elapsedTime) {
            t.lastJump = static_cast<LONGLONG>(static_cast<ULONGLONG>(moved) -
                                               static_cast<ULONGLONG>(elapsedTicks) * static_cast<ULONGLONG>(increment));
            t.referenceTime = sample.systemTime;
            ++t.jumps;
            jump = TRUE;
        }
    }
    t.previous = sample;
    return jump;
}

namespace {

// Whether the jump just seen is the correction this IOP asked its service for, within the
// tolerance and while the change may still be in progress; the awaited correction is used up
// by any jump.
bool JumpWasAwaitedCorrection() {
    TodState& t = Tod();
    const ScpState& s = Scp();
    const ULONGLONG asked = t.awaitedCorrectionTicks;
    t.awaitedCorrectionTicks = 0;
    if (asked == 0 || TickNow() > asked + Scp_SecondsToTicks(s.block[SCPW_TODChangeInProgressTimeout])) return false;
    const ULONGLONG off = t.lastJump > t.awaitedCorrection
                              ? static_cast<ULONGLONG>(t.lastJump) - static_cast<ULONGLONG>(t.awaitedCorrection)
                              : static_cast<ULONGLONG>(t.awaitedCorrection) - static_cast<ULONGLONG>(t.lastJump);
    return off / static_cast<ULONGLONG>(kPerMillisecond) < s.block[SCPW_IopTimeOfDayTolerance];
}

}  // namespace

BOOLEAN Tod_Check() {
    TodState& t = Tod();
    const ScpState& s = Scp();
    if (AnyCeActive()) {
        if (Tod_DetectJump()) {
            t.awaitedCorrectionTicks = 0;
            t.changeInProgress = 0;
            t.changeStartTicks = 0;
        } else if (t.changeInProgress != 0 &&
                   TickNow() > t.changeStartTicks + Scp_SecondsToTicks(s.block[SCPW_TODChangeInProgressTimeout])) {
            t.changeInProgress = 0;
            t.changeStartTicks = 0;
        }
        return FALSE;
    }
    if (!ActiveState(s.ownIopId) || !ActiveState(s.peerIopId)) {
        t.previous = TodSample{};
        t.referenceTime = 0;
        t.awaitedCorrectionTicks = 0;
        return FALSE;
    }
    if (Tod_DetectJump()) {
        // The IOP that is not the active IOP follows the peer's time without sending it back: had
        // both sent what they took, sends that crossed would swap the clocks on every pass. The
        // active IOP sends the time it took, which the other then follows.
        if (JumpWasAwaitedCorrection() && s.activeIopId != s.ownIopId) {
            ++t.correctionsFollowed;
            return FALSE;
        }
        return TRUE;
    }
    if (s.activeIopId != s.ownIopId) return FALSE;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    const auto nowTime = static_cast<ULONGLONG>(now.QuadPart);
    if (nowTime < t.referenceTime) {
        t.referenceTime = nowTime;  // the clock went back
        return FALSE;
    }
    if (nowTime >= t.referenceTime + static_cast<ULONGLONG>(s.block[SCPW_IopTimeStampInterval]) * kPerSecond) {
        t.referenceTime = nowTime;
        return TRUE;
    }
    return FALSE;
}

void Tod_Compare(ULONGLONG other, ULONGLONG own) {
    // Both times are signed system times, one of them from the wire: the distance between them is
    // taken in unsigned arithmetic, where it always fits, and the delta is clamped to the largest
    // whole number of milliseconds a signed 64-bit value holds.
    const bool later = static_cast<LONGLONG>(other) > static_cast<LONGLONG>(own);
    const ULONGLONG distance = later ? other - own : own - other;
    const ULONGLONG milliseconds = distance / static_cast<ULONGLONG>(kPerMillisecond);
    if (milliseconds < Scp().block[SCPW_IopTimeOfDayTolerance]) return;
    PVOID buffer = nullptr;
    if (!NT_SUCCESS(VlxEvtP_GetEventBuffer(EVTP_GET_FRESH_RECORD, &buffer)) || buffer == nullptr) return;
    TodState& t = Tod();
    constexpr ULONGLONG kMostMilliseconds = static_cast<ULONGLONG>(LLONG_MAX / kPerMillisecond);
    const auto whole = static_cast<LONGLONG>(milliseconds < kMostMilliseconds ? milliseconds : kMostMilliseconds);
    const LONGLONG delta = whole * (later ? kPerMillisecond : -kPerMillisecond);
    // Either event makes the service move the clock by about the delta.
    t.awaitedCorrection = delta;
    t.awaitedCorrectionTicks = TickNow() | 1;
    if (t.changeInProgress == 0) {
        t.changeInProgress = 1;
        t.changeStartTicks = TickNow();
        UCHAR dump[8];
        wire::StoreU64(dump, static_cast<std::uint64_t>(delta));
        ++t.deltaEvents;
        Post(STATUS_VLX_MON_TOD_DELTA, VLX_SM_FD_MON_TOD_DELTA, dump, sizeof dump, buffer);
        return;
    }
    LARGE_INTEGER time;
    time.QuadPart = static_cast<LONGLONG>(other);
    TIME_FIELDS fields{};
    RtlTimeToTimeFields(&time, &fields);
    // SYSTEMTIME: year, month, day of week, day, hour, minute, second, milliseconds.
    const CSHORT order[8] = {fields.Year, fields.Month,  fields.Weekday, fields.Day,
                             fields.Hour, fields.Minute, fields.Second,  fields.Milliseconds};
    UCHAR dump[16];
    for (int i = 0; i < 8; ++i) wire::StoreU16(dump + 2 * i, static_cast<USHORT>(order[i]));
    ++t.stampEvents;
    Post(STATUS_VLX_MON_TOD_STAMP, VLX_SM_FD_MON_TOD_STAMP, dump, sizeof dump, buffer);
}

void Tod_CeTimeOfDay(IopPacketDescriptor* packet) {
    const std::span<const std::uint8_t> body = Scp_MessageBody(static_cast<const IopPacketDescriptor*>(packet));
    // Read only once the body holds the message whole; a short one is the CEs' fault.
    if (body.size() < kTodCeMessageBytes) {
        Scp_ReportIllegalCeMessage(packet, __LINE__);
        return;
    }
    TodState& t = Tod();
    ++t.ceMessages;
    t.ceSystemTime = wire::LoadU64(body.data() + 8);
    t.ceLocalTime = wire::LoadU64(body.data() + 16);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    Tod_Compare(t.ceSystemTime, static_cast<ULONGLONG>(now.QuadPart));
    Scp_ReleaseMessage(packet);
}

void Tod_PeerTimeOfDay(const IopPacketDescriptor* packet) {
    const std::span<const std::uint8_t> body = Scp_MessageBody(packet);
    if (body.size() < 28) return;
    ++Tod().peerMessages;
    if (ActiveState(ELEMENT_ID_CE1) || ActiveState(ELEMENT_ID_CE2)) return;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    Tod_Compare(wire::LoadU64(body.data() + 20), static_cast<ULONGLONG>(now.QuadPart));
}
