// The lockstep quantum processing on one CE: the stop record and the words, compressed counts,
// the alignment table row by row, the clock-tick pacing, the elapsed time's uses and the
// platform error poll as the IOPs see its reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "include/qi_context.h"
#include "include/wire.h"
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
        {"S3", 3, 100, 0x508, 100, 0x500, 0, 0, -1, false},
        {"S5SameEip", 5, 101, 0x500, 100, 0x500, -2, 3, 3, false},
        {"S5OtherEip", 5, 101, 0x508, 100, 0x500, 0, 0, 50, true},
        // The fields are compared at their widths: bits above them are not the stop's.
        {"WidthsOnly", 0, 0x4000 | 100, 0x4000000 | 0x500, 100, 0x500, 0, 0, -1, false},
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
        OnCe([&] { armed = CexS().Ils.Seams.armQuantum; });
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
        EXPECT_EQ(q.Seams.clockInterrupts, q.Counters.TicksByDpc);
        EXPECT_EQ(q.Seams.clockIrql, CLOCK2_LEVEL);
        EXPECT_EQ(q.Seams.counterPaused, q.Seams.counterResumed);
        EXPECT_EQ(CexIlsClockTickCount(), q.PendingTicks + q.TickDpcCount);
        EXPECT_EQ(q.Seams.armQuantum, kQuanta) << "each quantum DPC arms the next quantum";
    });
}

// The statistics snapshot: when the elapsed time reaches the interval the stop's record, with
// the instruction count and system time, goes to both IOPs as a 100-byte code-5 message.
TEST_F(CexIlsOneCe, TheSnapshotGoesToBothIops) {
    Up([](CexParameters& p) { p.QiPacketInterval = 20; });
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
            EXPECT_EQ(CexS().Ils.Seams.armQuantum, n);
            EXPECT_EQ(CexS().Ils.Seams.lastDivisor, divisor);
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
// on aligned, the request is answered and the rate maximum restarts; the quantum DPC completes the
// exchange and the next stop exchanges as usual.
TEST_F(CexIlsOneCe, APreemptingResynchronisationRequest) {
    Up();
    OnCe([] { CexS().Ils.Pacing.RateMax = 777; });
    SendPriority(1, ControlFrame(4, ControlBody(CE_CONTROL_SYNCH_REQUEST, {}, 8, true)));
    RunFor(2 * sim::kNsPerMs);  // the span is the point: the message crosses the cable and waits at the card
    ASSERT_EQ(Stop(3, 0x401000, nullptr, [] {
                  const CexIlsState& q = CexS().Ils;
                  EXPECT_EQ(q.Counters.Exchanges, 0u) << "no twin's words";
                  EXPECT_EQ(q.ExchangeOpen, 1u);
                  EXPECT_EQ(CexSeams().resynchronize, 1u);
                  EXPECT_EQ(q.Pacing.RateMax, 0u);
              }),
              CEX_ILS_ALIGNED);
    ASSERT_EQ(Stop(4, 0x401004), CEX_ILS_ALIGNED);
    OnCe([] {
        EXPECT_EQ(CexS().Ils.Counters.Exchanges, 1u);
        EXPECT_EQ(CexS().Ils.Counters.AlignedQuanta, 2u);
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

}  // namespace
