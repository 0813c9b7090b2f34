// Time of day on simulated IOPs: jump detection on the virtual clock, the comparison and its two
// events, the IOPs' own exchange while no CE is Active (with vlxsim's stand-in of the
// system-management service applying the events), and the CEs' time while a CE is Active.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "platform/nt/ex.h"
#include "platform/nt/smevents.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpmgmnt.h"
#include "src/mon/scp/scptod.h"
#include "src/mon/tests/fh_reports.h"
#include "src/mon/tests/scp_bench.h"
#include "sim/runner/vsm_service_seam.h"

namespace {

using namespace scpbench;
using montest::SetState;
using montest::StateOf;

constexpr ULONG kDelta = 0x47D4009D;
constexpr ULONG kStamp = 0x47D4004E;
constexpr LONGLONG kMs = 10'000;

LONGLONG SystemNow() {
    LARGE_INTEGER t;
    KeQuerySystemTime(&t);
    return t.QuadPart;
}
void MoveClock(LONGLONG by) {
    LARGE_INTEGER t;
    t.QuadPart = SystemNow() + by;
    KeSetSystemTime(&t, nullptr);
}
void Sample() { Iopx_RunSynchronized(Tod_TakeSampleSynch, nullptr); }
void Sleep(ULONG ms) {
    LARGE_INTEGER t;
    t.QuadPart = -static_cast<LONGLONG>(ms) * kMs;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

// What the machine's system-management service is handed.
struct Seen : platform::ImageData {
    std::vector<platform::SmEvent> events;
    std::vector<std::vector<std::uint8_t>> dumps;
};
Seen& TheSeen() { return platform::CurrentImageData<Seen>(); }
void Watch() {
    platform::SetSmEventReader([](const platform::SmEvent& e) {
        if (e.eventCode != kDelta && e.eventCode != kStamp) return;
        TheSeen().events.push_back(e);
        TheSeen().dumps.emplace_back(e.dump.begin(), e.dump.end());
    });
}

class TimeOfDay : public ScpBenchFixture {};

// The clock advancing by its ticks is no jump; a clock set by hand is one, once.
TEST_F(TimeOfDay, JumpsAreSeenOnTheVirtualClockOnce) {
    sim::Machine& iop = StartIop("IOP1", ELEMENT_ID_IOP1, OVIX_TWO_CES_TWO_IOPS, nullptr,
                                 [](platform::Registry& reg) { reg.SetDword(kScpKey, "IopAutoInit", 0); });
    On(iop, [] {
        Tod() = TodState{};
        Sample();
        EXPECT_FALSE(Tod_DetectJump());  // only records the reference
        EXPECT_NE(Tod().referenceTime, 0u);
        for (int i = 0; i < 5; ++i) {
            Sleep(137);
            Sample();
            EXPECT_FALSE(Tod_DetectJump()) << i;
        }
        for (LONGLONG by : {LONGLONG{-2000} * kMs, LONGLONG{30} * kMs, LONGLONG{3600} * 1000 * kMs}) {
            MoveClock(by);
            Sleep(20);
            Sample();
            EXPECT_TRUE(Tod_DetectJump()) << by;
            EXPECT_EQ(Tod().referenceTime, Tod().sample.systemTime) << by;
            Sleep(20);
            Sample();
            EXPECT_FALSE(Tod_DetectJump()) << by;
        }
    }, 5 * kSecond);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// 499 ms posts nothing, 500 ms the signed delta in whole milliseconds; while the change is in
// progress each further difference posts the other side's time as a SYSTEMTIME. TODEventFlag
// decides the NT event log; the service sees them all.
TEST_F(TimeOfDay, DifferencesFromTheToleranceOnPostTheirEvents) {
    for (ULONG flag : {0u, 1u}) {
        const std::string name = "IOP" + std::to_string(flag);
        sim::Machine& iop = StartIop(name, ELEMENT_ID_IOP1, OVIX_TWO_CES_TWO_IOPS, nullptr,
                                     [flag](platform::Registry& reg) {
                                         reg.SetDword(kScpKey, "IopAutoInit", 0);
                                         reg.SetDword(kScpKey, "TODEventFlag", flag);
                                     });
        ULONGLONG own = 0;
        On(iop, [&own] {
            Watch();
            own = static_cast<ULONGLONG>(SystemNow());
            Tod_Compare(own + 499 * kMs + 9'999, own);  // 499.9999 ms
            Tod_Compare(own - 499 * kMs, own);
            EXPECT_EQ(Tod().changeInProgress, 0);
            Tod_Compare(own - 500 * kMs - 7'000, own);  // -500.7 ms: -500 ms
            EXPECT_EQ(Tod().changeInProgress, 1);
            Tod_Compare(own + 20 * 1000 * kMs, own);
        });
        On(iop, [&] {
            const Seen& seen = TheSeen();
            ASSERT_EQ(seen.events.size(), 2u);
            EXPECT_EQ(seen.events[0].eventCode, kDelta);
            EXPECT_EQ(seen.events[0].dumpFieldId, 180051u);
            ASSERT_EQ(seen.dumps[0].size(), 8u);
            EXPECT_EQ(static_cast<LONGLONG>(wire::LoadU64(seen.dumps[0].data())), -500 * kMs);
            EXPECT_EQ(seen.events[0].elementId, ELEMENT_ID_IOP1);
            EXPECT_EQ(seen.events[1].eventCode, kStamp);
            EXPECT_EQ(seen.events[1].dumpFieldId, 180044u);
            ASSERT_EQ(seen.dumps[1].size(), 16u);
            // The other side's time, 20 s on in the first minute of 1 January 2027 (a Friday), in
            // SYSTEMTIME order: year, month, day of week, day, hour, minute, second, milliseconds.
            const std::uint8_t* t = seen.dumps[1].data();
            const ULONGLONG other = own + 20 * 1000 * kMs;
            const std::uint16_t expected[8] = {2027, 1, 5, 1, 0, 0,
                                               static_cast<std::uint16_t>((other / (1000 * kMs)) % 60),
                                               static_cast<std::uint16_t>((other / kMs) % 1000)};
            for (int i = 0; i < 8; ++i) EXPECT_EQ(wire::LoadU16(t + 2 * i), expected[i]) << i;
        }, sim::kNsPerMs);
        EXPECT_EQ(Count(name, kDelta), flag == 1 ? 1 : 0);
        EXPECT_EQ(Count(name, kStamp), flag == 1 ? 1 : 0);
        EXPECT_FALSE(iop.LastBugCheck().has_value());
        iop.PowerOff();
    }
}

// Times from the wire may lie anywhere in the signed range: the delta is the signed difference in
// whole milliseconds, clamped to the largest such value a signed 64-bit delta holds, with the sign
// of the difference; a difference below the tolerance posts nothing, however large the times are.
TEST_F(TimeOfDay, ExtremeTimesGiveTheirDeltaWithoutOverflow) {
    sim::Machine& iop = StartIop("IOP1", ELEMENT_ID_IOP1, OVIX_TWO_CES_TWO_IOPS, nullptr,
                                 [](platform::Registry& reg) { reg.SetDword(kScpKey, "IopAutoInit", 0); });
    constexpr LONGLONG kMax = std::numeric_limits<LONGLONG>::max();
    constexpr LONGLONG kMin = std::numeric_limits<LONGLONG>::min();
    constexpr LONGLONG kMostDelta = kMax / kMs * kMs;
    struct Case {
        const char* name;
        LONGLONG other, own;
        bool posts;
        LONGLONG delta;
    };
    const Case cases[] = {
        {"500.7 ms later", 1'000'000 * kMs + 500 * kMs + 7'000, 1'000'000 * kMs, true, 500 * kMs},
        {"the largest time against 0", kMax, 0, true, kMostDelta},
        {"the smallest time against 0", kMin, 0, true, -kMostDelta},
        {"the smallest time against the largest", kMin, kMax, true, -kMostDelta},
        {"the largest time against the smallest", kMax, kMin, true, kMostDelta},
        {"100 ns below 0 against 0", -1, 0, false, 0},
        {"the largest time against itself less 499 ms", kMax, kMax - 499 * kMs, false, 0},
        {"the smallest time against itself plus 500 ms", kMin, kMin + 500 * kMs, true, -500 * kMs},
    };
    On(iop, [&cases] {
        Watch();
        for (const Case& c : cases) {
            Tod().changeInProgress = 0;
            const std::size_t before = TheSeen().events.size();
            Tod_Compare(static_cast<ULONGLONG>(c.other), static_cast<ULONGLONG>(c.own));
            ASSERT_EQ(TheSeen().events.size(), before + (c.posts ? 1 : 0)) << c.name;
            if (!c.posts) continue;
            ASSERT_EQ(TheSeen().dumps.back().size(), 8u) << c.name;
            EXPECT_EQ(static_cast<LONGLONG>(wire::LoadU64(TheSeen().dumps.back().data())), c.delta) << c.name;
        }
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// ---- Two IOPs, no CE Active ------------------------------------------------------------------------

class TimeOfDayPair : public ScpBenchFixture {
protected:
    // Both IOPs Active with IOP1 the active IOP (the join is not built: IOP2 is made Active by
    // hand), IopTimeStampInterval 10 s, the events in the NT log and the stand-in service loaded.
    void Start() {
        extraDrivers_ = {vlxsim::IopVsmServiceSeam()};
        StartPair([](platform::Registry& reg, ULONG) {
            reg.SetDword(kScpKey, "IopTimeStampInterval", 10);
            reg.SetDword(kScpKey, "TODEventFlag", 1);
        });
        iop1_ = world().FindMachine("IOP1");
        iop2_ = world().FindMachine("IOP2");
        for (sim::Machine* m : {iop1_, iop2_}) {
            On(*m, [] {
                SetState(ELEMENT_ID_IOP1, IOP_STATE_ACTIVE);
                SetState(ELEMENT_ID_IOP2, IOP_STATE_ACTIVE);
                EXPECT_EQ(Scp().activeIopId, ELEMENT_ID_IOP1);
                TheBench().sent.clear();
            }, sim::kNsPerMs);
        }
    }
    ULONG Sent33(sim::Machine& m) {
        ULONG n = 0;
        On(m, [&n] { n = static_cast<ULONG>(SentWithCode(MGMT_CODE_TIME_OF_DAY).size()); }, sim::kNsPerMs);
        return n;
    }
    LONGLONG ClockOf(sim::Machine& m) {
        LONGLONG t = 0;
        On(m, [&t] { t = SystemNow(); }, sim::kNsPerMs);
        return t;
    }
    sim::Machine* iop1_ = nullptr;
    sim::Machine* iop2_ = nullptr;
};

// The active IOP sends its time every IopTimeStampInterval, the other never on its own. IOP2's
// clock set by hand: IOP2 sends at once, IOP1 posts the delta, its service moves IOP1's clock, and
// nothing more comes. A second change while the first is in progress goes as a SYSTEMTIME.
TEST_F(TimeOfDayPair, TheReceiverFollowsTheOtherIopsClock) {
    Start();
    RunFor(35 * kSecond);  // the spans are the point: the periodic sends are counted, then none may come
    EXPECT_GE(Sent33(*iop1_), 3u);
    EXPECT_LE(Sent33(*iop1_), 4u);
    EXPECT_EQ(Sent33(*iop2_), 0u);

    // From here no periodic send crosses a correction on its way.
    On(*iop1_, [] { Scp().block[SCPW_IopTimeStampInterval] = 100000; }, sim::kNsPerMs);
    On(*iop2_, [] { MoveClock(3000 * kMs); }, 2500 * sim::kNsPerMs);
    EXPECT_EQ(Sent33(*iop2_), 1u);  // within two passes
    EXPECT_EQ(Count("IOP1", kDelta), 1);
    RunFor(30 * kSecond);
    EXPECT_EQ(Count("IOP1", kDelta), 1);
    EXPECT_EQ(Count("IOP1", kStamp), 0);
    EXPECT_EQ(Count("IOP2", kDelta) + Count("IOP2", kStamp), 0);
    const LONGLONG apart = ClockOf(*iop1_) - ClockOf(*iop2_);
    EXPECT_LT(apart < 0 ? -apart : apart, 500 * kMs);

    On(*iop2_, [] { MoveClock(-2000 * kMs); }, 3 * kSecond);
    EXPECT_EQ(Count("IOP1", kStamp), 1);
    RunFor(30 * kSecond);
    EXPECT_EQ(Count("IOP1", kStamp), 1);
    EXPECT_EQ(Count("IOP1", kDelta), 1);
    const LONGLONG after = ClockOf(*iop1_) - ClockOf(*iop2_);
    EXPECT_LT(after < 0 ? -after : after, 500 * kMs);
    for (sim::Machine* m : {iop1_, iop2_}) EXPECT_FALSE(m->LastBugCheck().has_value()) << m->name();
}

// Sends that cross: IOP2's clock is set by hand in the pass in which IOP1's periodic send is due,
// so that each IOP sends its time before it has the other's. IOP1 follows IOP2's time and IOP2
// IOP1's, and the IOPs must then come together rather than swap their clocks on every pass: IOP2,
// not the active IOP, follows without sending again, IOP1 sends the time it took, and from there
// the clocks stay within the tolerance with nothing more sent.
TEST_F(TimeOfDayPair, CrossingSendsBringTheClocksTogether) {
    Start();
    RunFor(3 * kSecond);  // the instant is the point: between two of IOP1's periodic sends
    for (sim::Machine* m : {iop1_, iop2_}) On(*m, [] { TheBench().sent.clear(); }, sim::kNsPerMs);
    // The periodic send is due at IOP1's next pass, and no other comes afterwards.
    Spawn(*iop1_, 8, [] {
        Scp().block[SCPW_IopTimeStampInterval] = 100000;
        Tod().referenceTime = 1;
    });
    Spawn(*iop2_, 8, [] { MoveClock(3000 * kMs); });
    // The span is the point: both crossing sends and the corrections they start, and no pass after
    // them may send again (the clocks are read once it is over, not polled, which would move the
    // passes the test sets against each other).
    RunFor(20 * kSecond);
    const ULONG sent[2] = {Sent33(*iop1_), Sent33(*iop2_)};
    EXPECT_GE(sent[0], 1u);
    EXPECT_GE(sent[1], 1u);
    const LONGLONG apart = ClockOf(*iop1_) - ClockOf(*iop2_);
    EXPECT_LT(apart < 0 ? -apart : apart, 500 * kMs);
    RunFor(20 * kSecond);  // the span is the point: nothing more is sent, the clocks stay together
    EXPECT_EQ(Sent33(*iop1_), sent[0]);
    EXPECT_EQ(Sent33(*iop2_), sent[1]);
    // Each IOP's service moved its clock at most twice.
    EXPECT_LE(Count("IOP1", kDelta) + Count("IOP1", kStamp), 2);
    EXPECT_LE(Count("IOP2", kDelta) + Count("IOP2", kStamp), 2);
    const LONGLONG after = ClockOf(*iop1_) - ClockOf(*iop2_);
    EXPECT_LT(after < 0 ? -after : after, 500 * kMs);
    for (sim::Machine* m : {iop1_, iop2_}) EXPECT_FALSE(m->LastBugCheck().has_value()) << m->name();
}

// When the peer leaves Active the next check clears the reference; when it comes back the first
// check only records it, and the periodic send counts from there.
TEST_F(TimeOfDayPair, LeavingActiveClearsTheReference) {
    Start();
    RunFor(5 * kSecond);  // the test's steps are laid out against IopTimeStampInterval from here
    On(*iop1_, [] {
        EXPECT_NE(Tod().referenceTime, 0u);
        SetState(ELEMENT_ID_IOP2, IOP_STATE_READY);
    }, 2 * kSecond);
    On(*iop1_, [] {
        EXPECT_EQ(Tod().referenceTime, 0u);
        EXPECT_EQ(Tod().previous.systemTime, 0u);
        TheBench().sent.clear();
        SetState(ELEMENT_ID_IOP2, IOP_STATE_ACTIVE);
    }, 2 * kSecond);
    On(*iop1_, [] { EXPECT_NE(Tod().referenceTime, 0u); }, sim::kNsPerMs);
    EXPECT_EQ(Sent33(*iop1_), 0u);
    RunFor(10 * kSecond);
    EXPECT_EQ(Sent33(*iop1_), 1u);
}

// ---- A CE Active ------------------------------------------------------------------------------------

// A code-49 message from the CEs while a CE is Active.
void DeliverCeTime(LONGLONG systemTime, LONGLONG localTime, ULONG bytes = 24) {
    IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(bytes, 0);
    ASSERT_NE(p, nullptr);
    auto* body = static_cast<std::uint8_t*>(p->data1.buffer);
    std::memset(body, 0, bytes);
    wire::StoreU32(body + 4, 49);
    if (bytes >= 24) {
        wire::StoreU64(body + 8, static_cast<std::uint64_t>(systemTime));
        wire::StoreU64(body + 16, static_cast<std::uint64_t>(localTime));
    }
    p->header.kind = PACKET_KIND_CE_CONTROL;
    p->header.length = bytes;
    p->header.xrn = Xrn{CLIENT_ID_SCP, 27, 0, 0};
    p->node = ELEMENT_ID_ACTIVE_CES;
    VlxIopx_ReceivePacket(&TheBench().zic, p);
}

// The CEs' time rules even with the IOPs' exchange off (the peer not Active): stored and compared.
// The change in progress ends with the jump the service makes, or without a service after
// TODChangeInProgressTimeout. A message too short for its times is the CEs' fault.
TEST_F(TimeOfDay, TheCesTimeIsComparedAndTheChangeEnds) {
    for (bool service : {true, false}) {
        const std::string name = service ? "SERVICE" : "NONE";
        sim::Machine& iop = StartIop(name, ELEMENT_ID_IOP1, OVIX_TWO_CES_TWO_IOPS, nullptr,
                                     [](platform::Registry& reg) {
                                         reg.SetDword(kScpKey, "IopAutoInit", 0);
                                         reg.SetDword(kScpKey, "TODEventFlag", 1);
                                         reg.SetDword(kScpKey, "TODChangeInProgressTimeout", 6);
                                     });
        On(iop, [service] {
            if (service) {
                platform::SetSmEventReader([](const platform::SmEvent& e) {
                    if (e.eventCode != kDelta || e.dump.size() != 8) return;
                    MoveClock(static_cast<LONGLONG>(wire::LoadU64(e.dump.data())));
                });
            }
            SetState(ELEMENT_ID_IOP1, IOP_STATE_ACTIVE);
            SetState(ELEMENT_ID_CE1, CE_STATE_ACTIVE);
        }, 2500 * sim::kNsPerMs);
        On(iop, [] { DeliverCeTime(SystemNow() + 2000 * kMs, 1234); }, 100 * sim::kNsPerMs);
        On(iop, [] {
            EXPECT_EQ(Tod().ceLocalTime, 1234u);
            EXPECT_EQ(Tod().ceMessages, 1u);
        }, service ? 3 * kSecond : 4 * kSecond);
        EXPECT_EQ(Count(name, kDelta), 1) << name;
        On(iop, [service] { EXPECT_EQ(Tod().changeInProgress, service ? 0 : 1); }, 4 * kSecond);
        On(iop, [] {
            EXPECT_EQ(Tod().changeInProgress, 0);
            const ULONG reports = montest::FhReports(montest::kIllegalMessageIds);
            DeliverCeTime(0, 0, 16);
            EXPECT_EQ(montest::FhReports(montest::kIllegalMessageIds), reports + 1);
            EXPECT_EQ(Tod().ceMessages, 1u);
        });
        EXPECT_FALSE(iop.LastBugCheck().has_value()) << name;
        iop.PowerOff();
    }
}

}  // namespace
