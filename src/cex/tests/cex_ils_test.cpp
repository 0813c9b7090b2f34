// The lockstep quantum processing on one CE: the stop record and the words, compressed counts,
// the alignment table row by row, the clock-tick pacing, the elapsed time's uses and the
// platform error poll as the IOPs see its reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "include/qi_context.h"
#include "include/tack_list.h"
#include "include/wire.h"
#include "platform/chipset/chipset.h"
#include "platform/hal/vlxhal.h"
#include "src/ceplat/ceplat.h"
#include "src/cex/tests/cex_fixture.h"
#include "src/cex/tests/cex_receive_support.h"

namespace {

using namespace cextest;

std::array<std::uint8_t, QiContextRecord::kSize> RecordBytes(ULONG count, ULONG eip) {
    QiContextRecord r;
    r.quantumCount = count;
    r.eip = eip;
    std::array<std::uint8_t, QiContextRecord::kSize> b{};
    r.Encode(b);
    return b;
}

// ---- The record and the words -------------------------------------------------------------------

TEST(QiContextRecordTest, FieldsAtTheirOffsetsAndTheWordsAtTheirWidths) {
    QiContextRecord r;
    r.systemTime = 0x1122334455667788ull;
    r.instructionCount = 0x0102030405060708ull;
    r.quantumCount = 0x12345;
    for (ULONG i = 0; i < 8; ++i) r.registers[i] = 0xA0000000u + i;
    r.eip = 0xFC123456;
    for (USHORT i = 0; i < 6; ++i) r.segments[i] = static_cast<USHORT>(0x10 + i);
    r.eflags = 0x256;  // auxiliary carry set
    std::array<std::uint8_t, QiContextRecord::kSize> b;
    b.fill(0xEE);
    r.Encode(b);
    EXPECT_EQ(wire::LoadU64(b.data()), r.systemTime);
    EXPECT_EQ(wire::LoadU64(b.data() + 8), r.instructionCount);
    EXPECT_EQ(wire::LoadU64(b.data() + 16), 0u);
    EXPECT_EQ(wire::LoadU32(b.data() + 24), 0x12345u);
    for (std::size_t i = 28; i < 40; ++i) EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(wire::LoadU32(b.data() + 40 + 4 * 7), 0xA0000007u);
    EXPECT_EQ(wire::LoadU32(b.data() + 72), 0xFC123456u);
    EXPECT_EQ(wire::LoadU16(b.data() + 76 + 2 * 5), 0x15u);
    EXPECT_EQ(wire::LoadU32(b.data() + 88), 0x246u) << "the auxiliary carry is cleared";
    const QiContextRecord back = QiContextRecord::Decode(b);
    EXPECT_EQ(back.registers, r.registers);
    EXPECT_EQ(back.segments, r.segments);
    EXPECT_EQ(back.eflags, 0x246u);

    const MetacontrolWords w = MetacontrolWords::Build(r.quantumCount, r.eip);
    EXPECT_EQ(w.word0, (0x12345u & 0x3FFF) << 10) << "the count's low 14 bits at bits 10-23, no codes";
    EXPECT_EQ(w.word1, 0xFC123456u & 0x3FFFFFF) << "the EIP's low 26 bits, no send code";
    EXPECT_EQ(w.Count(), 0x2345u);
    const MetacontrolWords codes = MetacontrolWords::Build(0, 0, 0x1F, 0x12, 0x11);
    EXPECT_EQ(codes.word0, 0x1Fu | (0x12u << 5));
    EXPECT_EQ(codes.word1, 0x11u << 27);
    // A twin's word with every bit set reads back only its fields' widths.
    const MetacontrolWords all{0xFFFFFFFF, 0xFFFFFFFF};
    EXPECT_EQ(all.Count(), 0x3FFFu);
    EXPECT_EQ(all.Eip(), 0x3FFFFFFu);
    EXPECT_EQ(all.SendCode(), 31u);
}

// ---- Compressed counts -----------------------------------------------------------------------------

struct CountCase {
    ULONG count;
    ULONG shift;
    ULONG code;
    ULONG decoded;
};

TEST(CexIlsCounts, EncodeDecodeAndLoss) {
    const CountCase cases[] = {
        {0, 3, 0, 0},      {15, 3, 15, 15},   {16, 3, 0x12, 16}, {17, 3, 0x12, 16}, {100, 3, 0x1C, 96},
        {127, 3, 0x1F, 120}, {300, 3, 31, 120}, {16, 0, 15, 15},   {5000, 0, 15, 15}, {40, 1, 31, 30},   {40, 2, 0x1A, 40},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " shift " << c.shift);
        EXPECT_EQ(CexIlsEncodeCount(c.count, c.shift), c.code);
        EXPECT_EQ(CexIlsDecodeCount(c.code, c.shift), c.decoded);
        ULONG loss = 7;
        EXPECT_EQ(CexIlsCompressCount(c.count, c.shift, &loss), c.code);
        EXPECT_EQ(loss, 7 + c.count - c.decoded) << "the loss is added to its counter";
    }
    // A twin's code is taken at its 5 bits.
    EXPECT_EQ(CexIlsDecodeCount(0xFF, 3), 120u);
}

// ---- Pacing ------------------------------------------------------------------------------------------

TEST(CexIlsPacingTest, HoldbackPercentage) {
    const std::pair<ULONG, ULONG> cases[] = {{0, 0}, {1, 1}, {5, 1}, {6, 5}, {50, 42}, {99, 80}, {100, 80}};
    for (const auto& [average, percent] : cases) EXPECT_EQ(CexIlsHoldbackPercent(average), percent) << average;
}

struct PaceCase {
    const char* name;
    CexIlsPacing before;
    ULONGLONG elapsedUs;
    bool early;
    bool through;
    // What the case checks afterwards.
    ULONG samples, rateMax, lastBusy, holdback, deliverable, deficit, ringPosition, holdbackPercent;
};

CexIlsPacing Pacing(ULONG quanta, ULONG rateMax, ULONG position = 0, ULONG fill = 0, ULONG holdback = 0,
                    ULONG deliverable = 0, ULONG deficit = 0) {
    CexIlsPacing p{};
    p.QuantaSinceSample = quanta;
    p.RateMax = rateMax;
    p.RingPosition = position;
    for (ULONG& v : p.Ring) v = fill;
    p.Holdback = holdback;
    p.Deliverable = deliverable;
    p.Deficit = deficit;
    return p;
}

TEST(CexIlsPacingTest, SamplesRingAndTickDecision) {
    const PaceCase cases[] = {
        // Before 5000 us nothing is sampled; no holdback: the tick goes and is a deficit.
        {"NoSampleYet", Pacing(50, 0), 4999, false, true, 0, 0, 0, 0, 0, 1, 0, 0},
        // 50 quanta in 5 ms: 10000 a second, the first maximum, busy 0.
        {"FirstSample", Pacing(50, 0), 5000, false, true, 1, 10000, 0, 0, 0, 1, 1, 0},
        // Half the maximum rate: busy 50.
        {"HalfRate", Pacing(50, 20000), 5000, false, true, 1, 20000, 50, 0, 0, 1, 1, 0},
        // No quantum since the sample and no maximum yet: the maximum counts as 1, busy 100.
        {"MaximumZeroCountsAsOne", Pacing(0, 0), 6000, false, true, 1, 0, 100, 0, 0, 1, 1, 0},
        // The ring's 33rd entry: average 50, 42 %, 13 of 33 held; the tick then moves one over.
        {"FullRing", Pacing(50, 20000, 32, 50), 5000, false, true, 1, 20000, 50, 12, 21, 0, 0, 42},
        // A deficit of 5 absorbs first: 8 held.
        {"DeficitAbsorbs", Pacing(50, 20000, 32, 50, 0, 0, 5), 5000, false, true, 1, 20000, 50, 7, 26, 0, 0, 42},
        // Holdback pending and the period's deliverable reached: the tick stays pending.
        {"Held", Pacing(0, 100, 2, 0, 3, 2), 100, false, false, 0, 100, 0, 3, 2, 0, 2, 0},
        // An early quantum pending: the tick goes and nothing moves.
        {"EarlyNoHoldback", Pacing(0, 100), 100, true, true, 0, 100, 0, 0, 0, 0, 0, 0},
        {"EarlyWithHoldback", Pacing(0, 100, 0, 0, 3, 10), 100, true, true, 0, 100, 0, 3, 10, 0, 0, 0},
    };
    for (const PaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        CexIlsPacing p = c.before;
        EXPECT_EQ(CexIlsPaceTick(&p, c.elapsedUs, c.early), c.through);
        EXPECT_EQ(p.Samples, c.samples);
        EXPECT_EQ(p.RateMax, c.rateMax);
        EXPECT_EQ(p.LastBusy, c.lastBusy);
        EXPECT_EQ(p.Holdback, c.holdback);
        EXPECT_EQ(p.Deliverable, c.deliverable);
        EXPECT_EQ(p.Deficit, c.deficit);
        EXPECT_EQ(p.RingPosition, c.ringPosition);
        EXPECT_EQ(p.HoldbackPercent, c.holdbackPercent);
        if (c.samples != 0) {
            EXPECT_EQ(p.QuantaSinceSample, 0u) << "the quanta count restarts at a sample";
            EXPECT_EQ(p.LastSampleUs, c.elapsedUs);
        }
    }
}

// ---- The alignment table ----------------------------------------------------------------------------------

struct AlignCase {
    const char* name;
    ULONG state;
    ULONG ownCount, ownEip, twinCount, twinEip;
    LONG result;
    ULONG next;
    int counter;  // the state counted into, 20 or 50 for a give-up in 2 or 5, -1 none
    bool polls;   // the platform errors are polled
};

class CexIlsAlignment : public CexIopEnds {};

TEST_F(CexIlsAlignment, EveryRowOfTheTable) {
    const AlignCase cases[] = {
        {"EqualInAnyState", 2, 100, 0x500, 100, 0x500, 0, 0, -1, false},
        {"S0Ahead", 0, 101, 0x500, 100, 0x500, 0, 0, -1, false},
        {"S0OneBehindSameEip", 0, 99, 0x500, 100, 0x500, -1, 1, 1, false},
        {"S0Behind", 0, 90, 0x480, 100, 0x500, 1, 2, 2, false},
        {"S0OneBehindOtherEip", 0, 99, 0x4F0, 100, 0x500, 1, 2, 2, false},
        {"S0SameCountOtherEip", 0, 100, 0x4F0, 100, 0x500, 1, 5, 5, false},
        {"S1", 1, 100, 0x500, 101, 0x500, 0, 0, -1, true},
        {"S4", 4, 100, 0x4F0, 100, 0x500, 0, 0, -1, true},
        {"S2OneBehindSameEip", 2, 99, 0x500, 100, 0x500, -1, 1, 1, false},
        {"S2Behind", 2, 95, 0x4F0, 100, 0x500, 1, 2, -1, false},
        {"S2SameCount", 2, 100, 0x4F0, 100, 0x500, -2, 4, 4, false},
        {"S2Ahead", 2, 101, 0x508, 100, 0x500, 0, 0, 20, true},
        // Run forward past the twin to its EIP with one count more: one count comes off.
        {"S2OneAheadSameEip", 2, 101, 0x500, 100, 0x500, -3, 1, 1, false},
        {"S2TwoAheadSameEip", 2, 102, 0x500, 100, 0x500, 0, 0, 20, true},
        {"S3", 3, 100, 0x508, 100, 0x500, 0, 0, -1, false},
        {"S5SameEip", 5, 101, 0x500, 100, 0x500, -2, 3, 3, false},
        {"S5OtherEip", 5, 101, 0x508, 100, 0x500, 0, 0, 50, true},
        // The fields are compared at their widths: bits above them are not the stop's.
        {"WidthsOnly", 0, 0x4000 | 100, 0x4000000 | 0x500, 100, 0x500, 0, 0, -1, false},
        // Counts a few apart either side of the field's wrap (an early quantum's stop lies below
        // zero) compare as the field's own difference.
        {"S0BehindAcrossTheWrap", 0, 0x3FFE, 0x480, 3, 0x500, 1, 2, 2, false},
        {"S0AheadAcrossTheWrap", 0, 2, 0x500, 0x3FFF, 0x4F0, 0, 0, -1, false},
        {"S0OneBehindSameEipAcrossTheWrap", 0, 0x3FFF, 0x500, 0, 0x500, -1, 1, 1, false},
        {"S2OneAheadSameEipAcrossTheWrap", 2, 0, 0x500, 0x3FFF, 0x500, -3, 1, 1, false},
    };
    BuildCex(CEX_MODE_SINGLE_LOCKSTEP, false);
    for (const AlignCase& c : cases) {
        SCOPED_TRACE(c.name);
        OnCeAtIrql(HIGH_LEVEL, [&] {
            CexIlsState& q = CexS().Ils;
            const CexIlsCounters before = q.Counters;
            q.AlignState = c.state;
            q.AlignResult = c.state == 0 ? 0 : 1;
            q.TwinCount = c.twinCount;
            q.TwinEip = c.twinEip;
            const auto record = RecordBytes(c.ownCount, c.ownEip);
            CexIlsCheckAlignment(record.data());
            EXPECT_EQ(q.AlignResult, c.result);
            EXPECT_EQ(q.AlignState, c.next);
            for (ULONG st = 0; st < CEX_ILS_ALIGN_STATES; ++st) {
                const int counted = static_cast<int>(st) == c.counter ? 1 : 0;
                EXPECT_EQ(q.Counters.IntoState[st] - before.IntoState[st], static_cast<ULONG>(counted)) << "state " << st;
            }
            EXPECT_EQ(q.Counters.GiveUpState2 - before.GiveUpState2, c.counter == 20 ? 1u : 0u);
            EXPECT_EQ(q.Counters.GiveUpState5 - before.GiveUpState5, c.counter == 50 ? 1u : 0u);
            EXPECT_EQ(q.Counters.PlatformPolls - before.PlatformPolls, c.polls ? 1u : 0u);
        });
    }
}

// Fault-insertion bit 80 adds 2 to the twin's count in state 0: equal stops then run forward.
TEST_F(CexIlsAlignment, FaultBit80MakesTheTwinAhead) {
    BuildCex(CEX_MODE_SINGLE_LOCKSTEP, false, [](CexParameters& p) { p.Fist = 1; });
    OnCeAtIrql(HIGH_LEVEL, [&] {
        CexFaultInsertionControl(CEX_FIST_FIRST_CONDITION + 1 + CEX_FIST_QI_TWIN_COUNT - 64, 1);
        CexIlsState& q = CexS().Ils;
        q.TwinCount = 100;
        q.TwinEip = 0x500;
        const auto record = RecordBytes(100, 0x500);
        CexIlsCheckAlignment(record.data());
        EXPECT_EQ(q.AlignResult, CEX_ILS_RUN_FORWARD);
        EXPECT_EQ(q.AlignState, 2u);
        // Armed once: the next check sees the twin as it is.
        q.AlignState = 0;
        CexIlsCheckAlignment(record.data());
        EXPECT_EQ(q.AlignResult, CEX_ILS_ALIGNED);
    });
}

// A state word outside the table is the internal error of its line; the IOPs get the record.
TEST_F(CexIlsAlignment, AStateOutsideTheTableIsAnInternalError) {
    BuildCex(CEX_MODE_SINGLE_LOCKSTEP);
    Spawn(Ce(), 12, [] {
        KIRQL old;
        KeRaiseIrql(HIGH_LEVEL, &old);
        CexS().Ils.AlignState = 6;
        CexS().Ils.TwinCount = 1;
        const auto record = RecordBytes(2, 0x500);
        CexIlsCheckAlignment(record.data());
        KeLowerIrql(old);
    });
    std::vector<Syserr> got;
    ASSERT_TRUE(RunUntil([&] {
        for (Syserr& r : SyserrsAt(1)) got.push_back(std::move(r));
        return !got.empty();
    }));
    const SyserrFatalLayout layout = SyserrFatalLayout::From(got[0].record);
    EXPECT_EQ(got[0].record.kind, CEX_INTERNAL_ERROR);
    EXPECT_EQ(layout.sourceLine, 2586);
    EXPECT_EQ(layout.status, static_cast<ULONG>(STATUS_VLX_INVALID_ARGUMENT));
    EXPECT_TRUE(RunUntilStopped(Ce(), 10 * sim::kNsPerSec));
}

// ---- One lockstep CE (its card completes each exchange alone) --------------------------------------

class CexIlsOneCe : public CexIopEnds {
protected:
    void Up(const std::function<void(CexParameters&)>& tune = {}) {
        BuildCex(CEX_MODE_SINGLE_LOCKSTEP, true, tune);
        OnCe([] {
            CexS().TimeIncrement = 10000;  // a tick per millisecond
            CexS().TickCarry = 0;
            CexIlsInitialize();
        });
    }
    // One stop at the quantum's level; `inside` runs before the level drops (the quantum DPC has
    // not run yet).
    LONG Stop(ULONG count, ULONG eip, ULONG* ticks = nullptr, const std::function<void()>& inside = {},
              ULONGLONG instructions = 0) {
        LONG result = 99;
        OnCeAtIrql(HIGH_LEVEL, [&] {
            QiContextRecord r;
            r.quantumCount = count;
            r.eip = eip;
            r.instructionCount = instructions;
            std::array<std::uint8_t, QiContextRecord::kSize> b{};
            r.Encode(b);
            ULONG t = 0;
            result = CexIlsProcessQiEvent(b.data(), &t);
            if (ticks != nullptr) *ticks = t;
            if (inside) inside();
        });
        return result;
    }
    void Quanta(ULONG n, ULONG spacingUs = 100) {
        for (ULONG i = 0; i < n; ++i) {
            ASSERT_EQ(Stop(i & 0x3FFF, 0x401000 + i), CEX_ILS_ALIGNED);
            OnCe([&] { KeStallExecutionProcessor(spacingUs); });
        }
    }
    // The CE control messages of `code` IOP i received on its data stream: their bodies.
    std::vector<std::vector<std::uint8_t>> ControlAt(int i, ULONG code) {
        std::vector<std::vector<std::uint8_t>> out;
        for (const auto& m : ReceivedAt(i)) {
            if (m.size() < 4 + PacketHeader::kSize + 8) continue;
            PacketHeader h;
            PacketHeader::Decode(std::span<const std::uint8_t>(m.data() + 4, PacketHeader::kSize), &h);
            const std::uint8_t* body = m.data() + 4 + PacketHeader::kSize;
            if (h.kind != PACKET_KIND_CE_CONTROL || wire::LoadU32(body + 4) != code) continue;
            out.emplace_back(body, body + std::min<std::size_t>(h.length, m.size() - 4 - PacketHeader::kSize));
        }
        return out;
    }
};

struct ElapsedCase {
    const char* name;
    ULONG elapsed;
    ULONG throttle;
    ULONG ticksOut, pending, throttleAfter;
};

// The elapsed time of the last completion: into virtual time's accumulator, the fault-insertion
// and snapshot accumulators, off the credit throttle (not below 0), and into clock ticks of which
// one goes out with the stop; 0 delivers nothing and leaves the pacing alone.
TEST_F(CexIlsOneCe, TheElapsedTimeAndItsTicks) {
    const ElapsedCase cases[] = {
        {"Zero", 0, 5, 0, 0, 5},
        {"TwoAndAHalfTicks", 25, 30, 1, 1, 5},
        {"ThrottleFloor", 12, 4, 1, 0, 0},
    };
    Up();
    for (const ElapsedCase& c : cases) {
        SCOPED_TRACE(c.name);
        CexIlsState before{};
        ULONG ticks = 9;
        OnCe([&] {
            CexIlsState& q = CexS().Ils;
            q.Elapsed = c.elapsed;
            q.PendingTicks = 0;
            CexS().TickCarry = 0;
            CexS().CreditThrottle = c.throttle;
            std::memcpy(&before, &q, sizeof q);
        });
        ASSERT_EQ(Stop(7, 0x401000, &ticks, [&] {
                      const CexIlsState& q = CexS().Ils;
                      EXPECT_EQ(q.ElapsedTotal, before.ElapsedTotal + c.elapsed);
                      EXPECT_EQ(q.FistAccumulator, before.FistAccumulator + c.elapsed);
                      EXPECT_EQ(q.PendingTicks, c.pending);
                      EXPECT_EQ(CexS().CreditThrottle, c.throttleAfter);
                      EXPECT_EQ(q.Elapsed, 0u);
                      if (c.elapsed == 0) {
                          CexIlsPacing expected = before.Pacing;
                          ++expected.QuantaSinceSample;  // the aligned quantum is counted for the rate
                          EXPECT_EQ(std::memcmp(&q.Pacing, &expected, sizeof q.Pacing), 0) << "pacing untouched";
                          EXPECT_EQ(q.TicksDue, 0u);
                      }
                  }),
                  CEX_ILS_ALIGNED);
        EXPECT_EQ(ticks, c.ticksOut);
    }
}

// Over a long run whose quantum rate changes (so that the pacing holds ticks back) the ticks that
// go with the stops and those the tick DPC delivers, at level 28 one per run, add up to the agreed
// elapsed time; each DPC run pauses and resumes the quantum counter.
TEST_F(CexIlsOneCe, NoTickIsLostOverALongRun) {
    constexpr ULONG kQuanta = 2400;
    Up();
    OnCe([] { CexS().TimeIncrement = 2000; });  // five ticks a millisecond
    ULONG out = 0;
    ULONG holdbackSeen = 0;
    // The CE's own thread makes the stops, so that the spacing between them is the stall's.
    OnCe([&] {
        for (ULONG i = 0; i < kQuanta; ++i) {
            QiContextRecord r;
            r.quantumCount = i & QI_COUNT_MASK;
            r.eip = 0x401000;
            std::array<std::uint8_t, QiContextRecord::kSize> b{};
            r.Encode(b);
            KIRQL old;
            KeRaiseIrql(HIGH_LEVEL, &old);
            ULONG t = 0;
            EXPECT_EQ(CexIlsProcessQiEvent(b.data(), &t), CEX_ILS_ALIGNED);
            out += t;
            KeLowerIrql(old);
            holdbackSeen = std::max(holdbackSeen, CexS().Ils.Pacing.HoldbackPercent);
            KeStallExecutionProcessor((i / 300) % 2 == 0 ? 60 : 900);
        }
    });
    // Until each stop's quantum DPC has run and armed the next quantum.
    ASSERT_TRUE(RunUntil([&] {
        ULONG armed = 0;
        OnCe([&] { armed = CexS().LockstepQi.Counters.Arms; });
        return armed == kQuanta;
    }));
    OnCe([&] {
        const CexIlsState& q = CexS().Ils;
        const ULONGLONG total = (q.ElapsedTotal * 1000) / CexS().TimeIncrement;
        EXPECT_GE(q.Pacing.Samples, CEX_ILS_RING) << "a full ring at least";
        EXPECT_GT(holdbackSeen, 0u) << "ticks were held back";
        EXPECT_EQ(out, q.Counters.TicksThrough);
        EXPECT_GT(q.Counters.TicksByDpc, 0u);
        EXPECT_EQ(q.Counters.TicksThrough + q.Counters.TicksByDpc + q.PendingTicks + q.TickDpcCount, total);
        const CexLockstepQiCounters& k = CexS().LockstepQi.Counters;
        EXPECT_EQ(k.TicksSent, q.Counters.TicksByDpc);
        EXPECT_EQ(k.LastClockIrql, CLOCK2_LEVEL);
        EXPECT_EQ(k.Pauses, k.Resumes);
        EXPECT_EQ(CexIlsClockTickCount(), q.PendingTicks + q.TickDpcCount);
        EXPECT_EQ(k.Arms, kQuanta) << "each quantum DPC arms the next quantum";
    });
}

// The statistics snapshot: when the elapsed time reaches the interval the stop's record, with
// the instruction count and system time, goes to both IOPs as a 100-byte code-5 message.
TEST_F(CexIlsOneCe, TheSnapshotGoesToBothIops) {
    Up([](CexParameters& p) { p.QiPacketInterval = 20; });
    // The running count has wrapped once already: its high word is 1.
    OnCe([] { CexS().QiHooks.InstructionCountHigh = 1; });
    for (ULONG i = 0; i < 200; ++i) {
        ASSERT_EQ(Stop(i, 0x401000 + 4 * i, nullptr, {}, 0x1'0000'0000ull + i), CEX_ILS_ALIGNED);
        OnCe([] { KeStallExecutionProcessor(150); });
    }
    ULONG snapshots = 0;
    OnCe([&] { snapshots = CexS().Ils.Counters.StatisticsPackets; });
    EXPECT_GT(snapshots, 3u);
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        std::vector<std::vector<std::uint8_t>> got;
        ASSERT_TRUE(RunUntil([&] {
            for (auto& b : ControlAt(i, CE_CONTROL_QUANTUM_CONTROL)) got.push_back(std::move(b));
            return got.size() >= 3;
        }));
        ASSERT_EQ(got[0].size(), CEX_QUANTUM_BODY_LOCKSTEP);
        const std::uint8_t* record = got[0].data() + 8;
        EXPECT_EQ(wire::LoadU64(record + 8) >> 32, 1u) << "the 64-bit instruction count";
        EXPECT_NE(wire::LoadU64(record), 0u) << "the system time";
    }
}

// Code 64 every ProcStatsPacketInterval of elapsed time: 104 bytes, the holdback percentage at
// word 2, zeros after it outside dual-processor lockstep.
TEST_F(CexIlsOneCe, TheCeDataMessage) {
    Up([](CexParameters& p) { p.ProcStatsPacketInterval = 10; });
    OnCe([] { CexS().Ils.Pacing.HoldbackPercent = 42; });
    Quanta(100, 150);
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        std::vector<std::vector<std::uint8_t>> got;
        ASSERT_TRUE(RunUntil([&] {
            for (auto& b : ControlAt(i, CE_CONTROL_CE_DATA)) got.push_back(std::move(b));
            return !got.empty();
        }));
        ASSERT_EQ(got[0].size(), 104u);
        EXPECT_EQ(wire::LoadU32(got[0].data() + 8), 42u);
        for (std::size_t w = 3; w < 26; ++w) EXPECT_EQ(wire::LoadU32(got[0].data() + 4 * w), 0u) << "word " << w;
    }
}

// The next quantum's length, as the quantum DPC arms it: half while sends wait for credit, full
// otherwise (nothing was received).
TEST_F(CexIlsOneCe, HalfLengthWhileSendsWaitForCredit) {
    const std::pair<LONG, ULONG> cases[] = {{0, 0}, {CEX_PENDED_NO_CREDIT, 2}, {CEX_PENDED_NO_SCOREBOARD, 0}};
    Up();
    ULONG n = 0;
    for (const auto& [pended, divisor] : cases) {
        SCOPED_TRACE(pended);
        OnCe([&] { CexS().PendedBecause = pended; });
        ASSERT_EQ(Stop(n, 0x401000 + 4 * n), CEX_ILS_ALIGNED);
        ++n;
        OnCe([&] {
            EXPECT_EQ(CexS().LockstepQi.Counters.Arms, n);
            EXPECT_EQ(CexS().LockstepQi.Counters.LastDivisor, divisor);
            CexS().PendedBecause = 0;
        });
    }
}


// ---- Platform errors ----------------------------------------------------------------------------------------

class CexIlsPlatform : public CexIlsOneCe {
protected:
    void Arm(ULONG bit) {
        OnCe([&] { CexFaultInsertionControl(CEX_FIST_FIRST_CONDITION + 1 + bit - 64, 1); });
    }
    void Poll() { OnCeAtIrql(HIGH_LEVEL, [] { CexIlsPollPlatformErrors(); }); }
    std::vector<Syserr> PlatformReportsAt(int i) {
        std::vector<Syserr> out;
        for (Syserr& r : SyserrsAt(i)) {
            if (r.record.kind == CEX_CE_PLATFORM_ERROR) out.push_back(std::move(r));
        }
        return out;
    }
};

// A correctable error 10 s after the last report is held; at 30 s it is reported with both
// counts and the record, and the counts and interval start again.
TEST_F(CexIlsPlatform, ACorrectableErrorIsHeldUntilTheInterval) {
    Up([](CexParameters& p) { p.Fist = 1; });
    OnCe([] { CexS().Ils.PlatformErrorInterval = 100000; });
    Arm(CEX_FIST_PLATFORM_CORRECTABLE);
    Poll();
    RunFor(2 * sim::kNsPerMs);  // the span is the point: nothing reaches the IOP in it
    EXPECT_TRUE(PlatformReportsAt(1).empty()) << "held";
    OnCe([] {
        EXPECT_EQ(CexS().Ils.CorrectableCount[0], 1u);
        EXPECT_EQ(CexS().Ils.ErrorKept, 1u);
        CexS().Ils.PlatformErrorInterval = 300000;
    });
    Poll();
    std::vector<Syserr> got;
    ASSERT_TRUE(RunUntil([&] {
        for (Syserr& r : PlatformReportsAt(1)) got.push_back(std::move(r));
        return !got.empty();
    }));
    const std::vector<std::uint8_t>& b = got[0].bytes;
    const std::size_t body = kIopRecordBody;
    EXPECT_EQ(wire::LoadU32(b.data() + body + 8), 1u) << "correctable errors of the first kind";
    EXPECT_EQ(wire::LoadU32(b.data() + body + 12), 0u);
    EXPECT_EQ(b[body + 16 + 2] & 0x11, 0x11) << "the record's status byte";
    OnCe([] {
        EXPECT_EQ(CexS().Ils.CorrectableCount[0], 0u);
        EXPECT_EQ(CexS().Ils.PlatformErrorInterval, 0u);
    });
    EXPECT_TRUE(Ce().IsRunning());
}

// An uncorrectable error is reported at once and the CE resets.
TEST_F(CexIlsPlatform, AnUncorrectableErrorResetsTheCe) {
    Up([](CexParameters& p) { p.Fist = 1; });
    Arm(CEX_FIST_PLATFORM_UNCORRECTABLE);
    Spawn(Ce(), 12, [] { CexIlsPollPlatformErrors(); });
    std::vector<Syserr> got;
    ASSERT_TRUE(RunUntil([&] {
        for (Syserr& r : PlatformReportsAt(1)) got.push_back(std::move(r));
        return !got.empty();
    }));
    EXPECT_EQ(got[0].bytes[kIopRecordBody + 16 + 2] & 0x62, 0x62);
    EXPECT_TRUE(RunUntilStopped(Ce(), sim::kNsPerSec));
}

// With the polling inhibited nothing is polled and nothing is reported.
TEST_F(CexIlsPlatform, InhibitedPollingPollsNothing) {
    Up([](CexParameters& p) {
        p.Fist = 1;
        p.InhibitPlatformErrorPolling = 1;
    });
    Arm(CEX_FIST_PLATFORM_UNCORRECTABLE);
    Quanta(5);
    RunFor(2 * sim::kNsPerMs);  // the span is the point: nothing reaches the IOP in it
    EXPECT_TRUE(PlatformReportsAt(1).empty());
    OnCe([] { EXPECT_EQ(CexS().Ils.Counters.PlatformPolls, 0u); });
    EXPECT_TRUE(Ce().IsRunning());
}

// A resynchronisation request that pre-empts the poll: the exchange stays open, the quantum goes
// on aligned and the request waits for the quantum DPC, which runs it only inside the quantum task
// (the run's restart comes back to the task's resume entry); outside one, as here, the DPC
// completes the exchange, the request stays asked for, and the next stop exchanges as usual.
TEST_F(CexIlsOneCe, APreemptingResynchronisationRequest) {
    Up();
    OnCe([] { CexS().Ils.Pacing.RateMax = 777; });
    SendPriority(1, ControlFrame(4, ControlBody(CE_CONTROL_SYNCH_REQUEST, {}, 8, true)));
    RunFor(2 * sim::kNsPerMs);  // the span is the point: the message crosses the cable and waits at the card
    ASSERT_EQ(Stop(3, 0x401000, nullptr, [] {
                  const CexIlsState& q = CexS().Ils;
                  EXPECT_EQ(q.Counters.Exchanges, 0u) << "no twin's words";
                  EXPECT_EQ(q.ExchangeOpen, 1u);
                  EXPECT_NE(CexS().WorkFlags & CEX_WORK_SYNCH_REQUEST, 0) << "taken with the cut";
              }),
              CEX_ILS_ALIGNED);
    ASSERT_EQ(Stop(4, 0x401004), CEX_ILS_ALIGNED);
    OnCe([] {
        EXPECT_EQ(CexS().Ils.Counters.Exchanges, 1u);
        EXPECT_EQ(CexS().Ils.Counters.AlignedQuanta, 2u);
        EXPECT_EQ(CexS().Resync.Requests, 0u) << "no run outside the quantum task";
        EXPECT_NE(CexS().WorkFlags & CEX_WORK_SYNCH_REQUEST, 0);
        EXPECT_EQ(CexS().Ils.Pacing.RateMax, 777u);
        EXPECT_FALSE(CexCodeAcceptable(CE_CONTROL_SYNCH_REQUEST)) << "the list is {19} again";
    });
    EXPECT_TRUE(Ce().IsRunning());
}

// ---- Fatal paths ------------------------------------------------------------------------------------------

struct FatalCase {
    const char* name;
    void (*prepare)();
    bool dpcOnly;  // the quantum DPC alone, with an exchange it believes open
    USHORT kind;
    USHORT line;
};

class CexIlsFatal : public CexIlsOneCe, public testing::WithParamInterface<FatalCase> {};

// Each injected fault ends in the fatal record of its line, from cexils.c, and the CE resets.
TEST_P(CexIlsFatal, TheRecordNamesTheLine) {
    const FatalCase& c = GetParam();
    Up([](CexParameters& p) { p.Fist = 1; });
    const FatalCase* row = &c;
    Spawn(Ce(), 12, [row] {
        row->prepare();
        KIRQL old;
        if (row->dpcOnly) {
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            CexS().Ils.ExchangeOpen = 1;
            CexIlsQiDpc(nullptr, nullptr, nullptr, nullptr);
            KeLowerIrql(old);
            return;
        }
        KeRaiseIrql(HIGH_LEVEL, &old);
        const auto record = RecordBytes(5, 0x401000);
        std::array<std::uint8_t, QiContextRecord::kSize> b = record;
        ULONG ticks = 0;
        CexIlsProcessQiEvent(b.data(), &ticks);
        KeLowerIrql(old);  // the quantum DPC runs here
    });
    std::vector<Syserr> got;
    ASSERT_TRUE(RunUntil([&] {
        for (Syserr& r : SyserrsAt(1)) {
            if (r.record.kind == c.kind) got.push_back(std::move(r));
        }
        return !got.empty();
    }, 5 * sim::kNsPerSec));
    const SyserrFatalLayout f = SyserrFatalLayout::From(got[0].record);
    EXPECT_EQ(f.sourceLine, c.line);
    EXPECT_EQ(std::string(f.sourceFile.data()), "cexils.c");
    EXPECT_TRUE(RunUntilStopped(Ce(), 10 * sim::kNsPerSec));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CexIlsFatal,
    testing::Values(
        // The card refuses the start outside mode 2.
        FatalCase{"StartRefused", [] {
                      ZicApiEnableFeatures(&CexAdapter(), ZIC_FEATURE_MODE2_ONLY);
                      ZicApiSetAdapterMode(&CexAdapter(), 4);
                  }, false, CEX_INTERNAL_ERROR, 1684},
        // A receive list on the adapter whose DMA never ends: 2000 ms, then the adapter's fault.
        FatalCase{"Port1ReceiveNeverEnds", [] { CexS().RcvQueuedLists[0] = 1; }, false, CEX_ZIC_MALFUNCTION, 1579},
        FatalCase{"Port2ReceiveNeverEnds", [] { CexS().RcvQueuedLists[1] = 1; }, false, CEX_ZIC_MALFUNCTION, 1597},
        // A send the card never finishes.
        FatalCase{"SendNeverEnds", [] { CexS().SendDmaBusy = 1; }, false, CEX_ZIC_MALFUNCTION, 2718},
        // Bit 81: the agreed counts cannot be read.
        FatalCase{"CountsUnreadable", [] {
                      CexFaultInsertionControl(CEX_FIST_FIRST_CONDITION + 1 + CEX_FIST_QI_COUNTS - 64, 1);
                  }, false, CEX_INTERNAL_ERROR, 3148},
        // A completion of an exchange the card never started.
        FatalCase{"CompletionRefused", [] {}, true, CEX_INTERNAL_ERROR, 3118}),
    [](const testing::TestParamInfo<FatalCase>& i) { return std::string(i.param.name); });

// ---- The tack list and a pending port removal ----------------------------------------------------------

// REMOVE_IOP of port 2 waiting in the card when the stop comes pre-empts the poll: the removal is
// pending at the quantum boundary, so the boundary sends no tack list. The receive pass then takes
// the removal into account first: the finished request sent to both ports goes back among the
// active ones (port 1 must answer it again) and a flush that only port 2 still owed is finished,
// so the one tack list names the flush alone, to IOP1 only.
TEST_F(CexIlsOneCe, NoTackListAtTheBoundaryWhileAPortRemovalIsPending) {
    constexpr UCHAR kRequestProvider = 40, kFlushProvider = 41;
    constexpr ULONG kRequestSequence = 9, kFlushSequence = 77;
    Up();
    Quanta(2);
    const ULONG port = 2, flags = 0;
    SendPriority(1, ControlFrame(4, ControlBody(CE_CONTROL_IOP_NOT_ACTIVE, {port, ~port, flags, ~flags, 1, 1}, 32, true)));
    RunFor(2 * sim::kNsPerMs);  // the span is the point: the message crosses the cable and waits at the card
    ASSERT_EQ(Counter("rcvRemoveIopRequests"), 0u) << "nothing takes it between quanta";
    CexScoreboardEntry* request = nullptr;
    OnCeAtIrql(DISPATCH_LEVEL, [&] {
        CexPacketDescriptor* pd = VlxCex_AllocatePacketDescriptor();
        PacketHeader h;
        h.kind = PACKET_KIND_TRANSACTION;
        h.xrn = Xrn{kRequestProvider, 10, 0, kRequestSequence};
        CexSetPacketHeader(pd, h);
        request = CexScoreboardTake(pd);
        ASSERT_NE(request, nullptr);
        CexScoreboardArm(request);
        request->Descriptor = 0;
        request->Flags |= CEX_SB_ALL_IN | CEX_SB_TACK_REQUESTED | CEX_SB_DATA_RECEIVED;
        RemoveEntryList(&request->ListLinks);
        InsertTailList(&CexHeads().ScoreboardTackPending, &request->ListLinks);
        pd->ScoreboardEntry = 0;
        VlxCex_DeallocatePacketDescriptor(pd);
        constexpr ULONG kClientFlushCode = 4;
        CexScoreboardEntry* f = CexScoreboardTakeFlush(Xrn{kFlushProvider, 0, kClientFlushCode << 12, kFlushSequence});
        ASSERT_NE(f, nullptr);
        f->Flags |= CEX_SB_SENT_1 | CEX_SB_SENT_2 | CEX_SB_OWED_2 | (1u << 20);
    });
    ReceivedAt(1);
    ReceivedAt(2);
    ASSERT_EQ(Stop(5, 0x402000), CEX_ILS_ALIGNED);
    EXPECT_EQ(Counter("rcvRemoveIopRequests"), 1u);
    const auto tackLists = [&](int i) {
        std::vector<std::vector<TackListEntry>> out;
        for (const auto& m : ReceivedAt(i)) {
            if (m.size() < 4 + PacketHeader::kSize || wire::LoadU32(m.data() + 4) != PACKET_KIND_TACK_LIST) continue;
            PacketHeader h;
            PacketHeader::Decode(std::span<const std::uint8_t>(m.data() + 4, PacketHeader::kSize), &h);
            TackListReader reader(std::span<const std::uint8_t>(m.data() + 4 + PacketHeader::kSize,
                                                                std::min<std::size_t>(h.length, m.size() - 4 - PacketHeader::kSize)));
            std::vector<TackListEntry> entries;
            TackListEntry e;
            while (reader.Next(&e) == STATUS_SUCCESS) entries.push_back(e);
            out.push_back(std::move(entries));
        }
        return out;
    };
    std::vector<std::vector<TackListEntry>> at1;
    ASSERT_TRUE(RunUntil([&] {
        for (auto& l : tackLists(1)) at1.push_back(std::move(l));
        return !at1.empty();
    }));
    Quanta(1);
    for (auto& l : tackLists(1)) at1.push_back(std::move(l));
    ASSERT_EQ(at1.size(), 1u);
    ASSERT_EQ(at1[0].size(), 1u) << "the request put back is not acknowledged";
    EXPECT_EQ(at1[0][0].xrn.destinationClientId, kFlushProvider);
    EXPECT_EQ(at1[0][0].xrn.sequence, kFlushSequence);
    EXPECT_EQ(at1[0][0].marks, TACK_MARK_IOP17);
    EXPECT_TRUE(tackLists(2).empty()) << "port 2 is out of service";
    OnCeAtIrql(DISPATCH_LEVEL, [&] {
        EXPECT_NE(request->Flags & CEX_SB_PORT_REMOVED, 0u);
        EXPECT_EQ(request->Flags & CEX_SB_ALL_IN, 0u) << "back among the active requests";
        EXPECT_EQ(CexS().WorkFlags & CEX_WORK_PORT_REMOVAL, 0u) << "the removal was taken into account";
    });
    EXPECT_TRUE(Ce().IsRunning());
}

// ---- Platform errors from the memory controller's model ------------------------------------------------

// CE1 booted with a chipset whose memory controller keeps its ECC on, the platform driver loaded,
// and the transport's phase 2 run in single-processor lockstep: the SMI set-up finds the
// controller, and each quantum's poll reads the model's status registers.
class CexIlsController : public CexIlsPlatform {
protected:
    void UpOn(platform::chipset::Chipset chipset, const std::function<void(CexParameters&)>& tune) {
        Build(0, 2);
        Node& n = ce_[1];
        n.machine = &AddMachine("CE1");
        n.machine->InstallPhysicalMemory();
        sim::Machine* m = n.machine;
        // The firmware's mode word says single-processor lockstep, so that the HAL relays its
        // reset; the CE runs no guest, so its time-stamp counter is virtual time at 500 MHz.
        platform::hal::CeFirmware& firmware = n.machine->Hardware<platform::hal::CeFirmware>();
        firmware.settings = [] {
            platform::hal::FirmwareSettings f;
            f.mode = 1;
            return f;
        };
        firmware.restartCe = [] {};
        platform::hal::CeTimeStamp& stamp = n.machine->Attach<platform::hal::CeTimeStamp>();
        stamp.frequency = 500'000'000;
        stamp.read = [](const sim::Processor& reader) { return static_cast<ULONGLONG>(reader.time / 2); };
        n.machine->SetDrivers({
            sim::DriverSpec{"CeStart", [m, chipset] {
                                return std::make_unique<CexTestStep>([m, chipset] {
                                    platform::chipset::Install(*m, chipset);
                                    EXPECT_EQ(platform::hal::StartCeHal(), STATUS_SUCCESS);
                                });
                            }},
            sim::DriverSpec{"VlxCep32", [] { return std::make_unique<VlxCep32Driver>(); }},
            // The fixture runs the transport's start-up itself.
            sim::DriverSpec{"CeSkip", [m] { return std::make_unique<CexTestStep>([m] { m->SetSkipDriverEntries(true); }); }},
            sim::DriverSpec{"VlxCex", [] { return std::make_unique<VlxCexDriver>(); }},
        });
        ASSERT_TRUE(PowerOnAndBoot(*n.machine));
        n.card = &fabric_.AddCeCard(*n.machine, 1, kVector);
        n.role = ZIC_ROLE_CE;
        n.machine->SetStopHook([this](sim::StopCause cause) {
            if (cause == sim::StopCause::Restart || cause == sim::StopCause::BugCheck) fabric_.HostReset(*ce_[1].card);
        });
        mode_ = CEX_MODE_SINGLE_LOCKSTEP;
        OnCe([&] {
            CexSetMode(CEX_MODE_SINGLE_LOCKSTEP);
            if (tune) tune(CexS().Params);
            ASSERT_EQ(CexInitPhase2(nullptr, nullptr), STATUS_SUCCESS);
            ASSERT_EQ(CexS().PlatformState.MemoryControllerFound, 1);
        });
        BringUpCex();
        OnCe([] {
            CexS().TimeIncrement = 10000;
            CexS().TickCarry = 0;
            CexIlsInitialize();
        });
    }
    // A quantum stop on a thread of its own, at the quantum's level: the CE may reset in it.
    void StopOnThread(ULONG count) {
        Spawn(Ce(), 12, [count] {
            // The transport's callbacks registered with the HAL, as the quantum set-up leaves them,
            // so that the HAL's reset goes out through slot 2.
            const ULONG increment = CexS().TimeIncrement;
            EXPECT_EQ(CexRegisterHalCallbacks(), STATUS_SUCCESS);
            CexS().TimeIncrement = increment;
            KIRQL old;
            KeRaiseIrql(HIGH_LEVEL, &old);
            std::array<std::uint8_t, QiContextRecord::kSize> b = RecordBytes(count, 0x401000 + count);
            ULONG ticks = 0;
            CexIlsProcessQiEvent(b.data(), &ticks);
            KeLowerIrql(old);
        });
    }
};

enum class Outcome { HeldUntilTheDivisor, Silenced, AtOnce };
struct ControllerCase {
    const char* name;
    platform::chipset::Chipset chipset;
    ULONG inhibitRcc3;  // the registry value; only its low byte counts
    USHORT kind;        // what the controller latches
    Outcome outcome;
    ULONG countAt;      // the correctable count that rises: body offset 8 or 12
};

class CexIlsControllerCases : public CexIlsController, public testing::WithParamInterface<ControllerCase> {};

// A correctable error 10 s after the last report is held and goes out when the interval reaches
// the divisor, with its count and the model's record; an uncorrectable one goes at once and the CE
// resets, its HAL reporting the reset through the transport 30 ms later; RCC3's single-bit errors are silenced when the setting's low byte is nonzero.
TEST_P(CexIlsControllerCases, ThePollReadsTheController) {
    const ControllerCase& c = GetParam();
    UpOn(c.chipset, [&c](CexParameters& p) { p.InhibitRcc3SbeReporting = c.inhibitRcc3; });
    USHORT vendor = 0, device = 0;
    OnCe([&] {
        CexS().Ils.PlatformErrorInterval = 100000;
        vendor = CexS().PlatformState.VendorId;
        device = CexS().PlatformState.DeviceId;
    });
    ASSERT_TRUE(platform::chipset::InjectMemoryError(Ce(), c.kind));
    if (c.outcome == Outcome::AtOnce) {
        // The report, then 30 ms later the HAL's HAL_RESET of the reboot routine through the
        // transport, and the CE is gone.
        StopOnThread(5);
        std::vector<std::pair<std::vector<std::uint8_t>, sim::TimeNs>> frames;
        ASSERT_TRUE(RunUntil([&] {
            for (auto& f : Syserrs(iop_[1])) {
                // The CE's records; the card's own (the peer's reset) left out.
                PacketHeader h;
                PacketHeader::Decode(std::span<const std::uint8_t>(f.data() + 4, PacketHeader::kSize), &h);
                if (h.xrn.sourceClientId == CEX_CONTROL_CLIENT) frames.emplace_back(std::move(f), Now());
            }
            return !Ce().IsRunning() && frames.size() >= 2;
        }, sim::kNsPerSec));
        ASSERT_EQ(frames.size(), 2u);
        const auto kind = [&](std::size_t i) { return wire::LoadU16(frames[i].first.data() + kIopRecordBody + 4); };
        ASSERT_EQ(kind(0), CEX_CE_PLATFORM_ERROR);
        const std::uint8_t* body = frames[0].first.data() + kIopRecordBody;
        EXPECT_EQ(wire::LoadU16(body + 16 + 2), c.kind) << "the controller's error bits";
        EXPECT_EQ(wire::LoadU16(body + 16 + 4), vendor);
        EXPECT_EQ(wire::LoadU16(body + 16 + 6), device);
        ASSERT_EQ(kind(1), HAL_RESET);
        EXPECT_EQ(wire::LoadU32(frames[1].first.data() + kIopRecordBody + SyserrRecord::kDataOffset),
                  static_cast<ULONG>(HalRebootRoutine));
        EXPECT_GE(frames[1].second - frames[0].second, 29 * sim::kNsPerMs) << "the stall before the reset";
        EXPECT_FALSE(Ce().LastBugCheck().has_value());
        return;
    } else {
        ASSERT_EQ(Stop(5, 0x401005), CEX_ILS_ALIGNED);
        RunFor(2 * sim::kNsPerMs);  // the span is the point: nothing reaches the IOP in it
        EXPECT_TRUE(PlatformReportsAt(1).empty()) << "nothing yet";
        OnCe([&] {
            const CexIlsState& q = CexS().Ils;
            EXPECT_GE(q.Counters.PlatformPolls, 1u);
            const bool held = c.outcome == Outcome::HeldUntilTheDivisor;
            EXPECT_EQ(q.ErrorKept, held ? 1u : 0u);
            EXPECT_EQ(q.CorrectableCount[c.countAt == 8 ? 0 : 1], held ? 1u : 0u);
            CexS().Ils.PlatformErrorInterval = CexS().Params.CorrectableReportDivisor;
        });
        ASSERT_EQ(Stop(6, 0x401006), CEX_ILS_ALIGNED);
        if (c.outcome == Outcome::Silenced) {
            RunFor(2 * sim::kNsPerMs);  // the span is the point: nothing reaches the IOP in it
            EXPECT_TRUE(PlatformReportsAt(1).empty()) << "silenced, not kept for later";
            EXPECT_TRUE(Ce().IsRunning());
            return;
        }
    }
    std::vector<Syserr> got;
    ASSERT_TRUE(RunUntil([&] {
        for (Syserr& r : PlatformReportsAt(1)) got.push_back(std::move(r));
        return !got.empty();
    }));
    ASSERT_EQ(got.size(), 1u);
    const std::uint8_t* body = got[0].bytes.data() + kIopRecordBody;
    ASSERT_GE(got[0].bytes.size(), kIopRecordBody + 16 + CEX_ILS_ERROR_RECORD_BYTES);
    EXPECT_EQ(wire::LoadU16(body + 16 + 2), c.kind) << "the controller's error bits";
    EXPECT_EQ(wire::LoadU16(body + 16 + 4), vendor);
    EXPECT_EQ(wire::LoadU16(body + 16 + 6), device);
    EXPECT_EQ(wire::LoadU32(body + c.countAt), 1u);
    EXPECT_EQ(wire::LoadU32(body + (c.countAt == 8 ? 12 : 8)), 0u);
    OnCe([] {
        EXPECT_EQ(CexS().Ils.CorrectableCount[0] | CexS().Ils.CorrectableCount[1], 0u);
        // Cleared at the report; the quantum's completion then added its elapsed time.
        EXPECT_LT(CexS().Ils.PlatformErrorInterval, 1000u);
        EXPECT_EQ(CexS().Ils.ErrorKept, 0u);
    });
    EXPECT_TRUE(Ce().IsRunning());
}

// Both IOPs lost at once: the card signals the loss of communication and the lockstep CE resets
// at once. Its HAL's notice of the reset has no port left to leave by; the restart does not wait
// the minute a SYSERR record that cannot be sent otherwise costs (an IOP that comes back meanwhile
// would find a CE that answers nothing), and nothing says on the boot screen that it failed.
TEST_F(CexIlsController, ALockstepCeThatLosesEveryIopRestartsAtOnce) {
    UpOn(platform::chipset::Chipset::i440BX, {});
    // The cause the quantum set-up enables in lockstep, and the transport's callbacks as it leaves
    // them registered with the HAL, so that the HAL's reset goes out through slot 2.
    OnCe([] {
        ZicApiEnableInterrupts(&CexAdapter(), 0x800000);
        const ULONG increment = CexS().TimeIncrement;
        EXPECT_EQ(CexRegisterHalCallbacks(), STATUS_SUCCESS);
        CexS().TimeIncrement = increment;
    });
    const sim::TimeNs lostAt = Now();
    for (int i = 1; i <= 2; ++i) fabric_.PowerLoss(*iop_[i].card);
    ASSERT_TRUE(RunUntil([&] { return CeRestartedAt() != 0; }, 70 * sim::kNsPerSec));
    EXPECT_LT(CeRestartedAt() - lostAt, sim::kNsPerSec);
    EXPECT_EQ(DisplayedAt("Unable to transmit SYSERR packet"), 0);
    EXPECT_TRUE(DebugLogHas("VLXCEX: the HAL's reset notice was not sent"));
    EXPECT_FALSE(Ce().LastBugCheck().has_value());
}

namespace cs = platform::chipset;
INSTANTIATE_TEST_SUITE_P(
    Controllers, CexIlsControllerCases,
    testing::Values(
        // 0x100 has a low byte of 0: RCC3's single-bit error is reported.
        ControllerCase{"Rcc3SingleBitWithTheLowByteClear", cs::Chipset::RCC3, 0x100, PLATFORM_ERROR_SINGLE_BIT,
                       Outcome::HeldUntilTheDivisor, 8},
        ControllerCase{"Rcc3SingleBitInhibited", cs::Chipset::RCC3, 0x101, PLATFORM_ERROR_SINGLE_BIT, Outcome::Silenced, 8},
        ControllerCase{"Rcc3MultiBitThoughInhibited", cs::Chipset::RCC3, 0x101, PLATFORM_ERROR_MULTI_BIT, Outcome::AtOnce, 8},
        // The setting is RCC3's alone.
        ControllerCase{"I440BXSingleBitThoughInhibited", cs::Chipset::i440BX, 1, PLATFORM_ERROR_SINGLE_BIT,
                       Outcome::HeldUntilTheDivisor, 8},
        ControllerCase{"Rcc1FirstFurtherKind", cs::Chipset::RCC1, 1, PLATFORM_ERROR_KIND1, Outcome::HeldUntilTheDivisor, 12},
        ControllerCase{"I450NXSecondFurtherKind", cs::Chipset::i450NX, 1, PLATFORM_ERROR_KIND2, Outcome::AtOnce, 8}),
    [](const testing::TestParamInfo<ControllerCase>& i) { return std::string(i.param.name); });

}  // namespace
