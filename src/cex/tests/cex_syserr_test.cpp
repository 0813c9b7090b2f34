// SYSERR reports as the IOPs and the operator see them: the pool of queued records and its
// limit, the six fatal reporters and the reset sequence that follows them, a report at device
// IRQL while the other processor holds the general record, a record that cannot be sent, and the
// same records and trace hash from two runs of one seed.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/hal/hal.h"
#include "platform/nt/clone.h"
#include "platform/nt/dbg.h"
#include "src/cex/tests/cex_fixture.h"

namespace {

using namespace cextest;

constexpr char kLongPath[] = "d:\\build\\vlx\\src\\cex\\transport\\cexsyserr.cpp";  // 44 characters
static_assert(sizeof kLongPath - 1 == 44);

class CexSyserr : public CexSystem {
protected:
    explicit CexSyserr(std::uint64_t seed = 1) : CexSystem(seed) {}
    // What start-up leaves the adapter in once the ports are active.
    void RunningMode() {
        OnCe([&] {
            ASSERT_EQ(ZicApiSetAdapterMode(&CexAdapter(), 1), STATUS_SUCCESS);
            ASSERT_EQ(ZicApiSetAdapterMode(&CexAdapter(), 2), STATUS_SUCCESS);
        });
    }
    sim::TimeNs RestartedAt() const {
        for (const sim::TimelineEntry& e : world_->Timeline()) {
            if (e.machine == "CE1" && e.text.find("restarted by its own request") != std::string::npos) return e.at;
        }
        return 0;
    }
    bool FeatureOffSent() const {
        for (const auto& c : ce_[1].card->Commands()) {
            if (c.code == 16 && c.operand == 0x20000000) return true;
        }
        return false;
    }
};

// With five records, a sixth report before the quantum is dropped and counted; the five reach
// both IOPs and their records come back zero-filled.
TEST_F(CexSyserr, ReportsBeyondThePoolAreDroppedAndCounted) {
    BuildCex(CEX_MODE_ORDINARY);
    OnCe([&] {
        StopTestQuanta();
        for (ULONG i = 0; i < 6; ++i) CexReportApiError(0xC7D00011, 100 + i);
    });
    RunQuanta();
    EXPECT_TRUE(SyserrsAt(1).empty()) << "held until the quantum";
    EXPECT_EQ(Counter("syserrPktAllocFailures"), 1u);
    OnCe([&] { StartTestQuanta(); });
    RunQuanta();
    for (int i = 1; i <= 2; ++i) {
        const std::vector<Syserr> got = SyserrsAt(i);
        ASSERT_EQ(got.size(), 5u);
        for (ULONG k = 0; k < 5; ++k) {
            ULONG client = 0;
            got[k].record.ReadU32(12, &client);
            EXPECT_EQ(client, 100 + k) << "in the order reported";
        }
    }
    OnCe([&] {
        const CexState& s = CexS();
        const auto* records = CexHost<CexSyserrBuffer>(s.SyserrBuffers);
        for (ULONG i = 0; i < s.Params.SyserrBuffers; ++i) {
            const std::vector<UCHAR> zero(sizeof records[i].Frame, 0);
            EXPECT_EQ(std::memcmp(records[i].Frame, zero.data(), zero.size()), 0) << "record " << i;
        }
    });
    EXPECT_EQ(Counter("syserrPktAllocs"), 5u);
    EXPECT_EQ(Counter("syserrPktDeallocs"), 5u);
    EXPECT_EQ(Counter("qiDeferredSyserrsSent"), 5u);
    EXPECT_EQ(Counter("sendSyserrPktsSent"), 5u);
}

// In dual-processor lockstep a report made on processor 1 takes processor 1's own record and
// goes out at once; processor 0's waits for the quantum processing, which lockstep does not run
// here.
TEST_F(CexSyserr, ProcessorOneSendsItsOwnReportAtOnce) {
    BuildCex(CEX_MODE_DUAL_LOCKSTEP, true, {}, 2);
    OnCeProcessor(1, [] { CexReportApiError(0xC7D00011, 61); });
    OnCeProcessor(0, [] { CexReportApiError(0xC7D00011, 60); });
    RunQuanta();
    for (int i = 1; i <= 2; ++i) {
        const std::vector<Syserr> got = SyserrsAt(i);
        ASSERT_EQ(got.size(), 1u);
        ULONG client = 0;
        got[0].record.ReadU32(12, &client);
        EXPECT_EQ(client, 61u);
    }
    OnCe([&] {
        CexListHeads& h = CexHeads();
        EXPECT_FALSE(IsListEmpty(&h.SyserrHeld)) << "processor 0's report is held";
        EXPECT_EQ(CexS().QuantumRunning, 0u);
    });
}

// The six fatal reporters: each record, its layout, the adapter's last steps, and the reset.
struct Reporter {
    const char* name;
    void (*report)(USHORT, const char*, ULONG, ULONG, ULONG);
    KIRQL irql;
    USHORT kind;
    CexFatalRecord record;
    bool adapterOff;
    bool pulse;
    const char* path;
    bool debugBreak;  // Debug bit 30
};

const Reporter kReporters[] = {
    {"CexInternalError", &CexInternalError, PASSIVE_LEVEL, CEX_INTERNAL_ERROR, CEX_RECORD_GENERAL, true, false, kLongPath, true},
    {"CexInternalErrorAtDeviceIrql", &CexInternalErrorAtDeviceIrql, 12, CEX_INTERNAL_ERROR, CEX_RECORD_INTERRUPT, true, false,
     "a.cpp", false},
    {"CexInternalErrorAtHighIrql", &CexInternalErrorAtHighIrql, PROFILE_LEVEL, CEX_INTERNAL_ERROR, CEX_RECORD_HIGH_IRQL, false,
     false, kLongPath, true},
    {"CexZicMalfunction", &CexZicMalfunction, DISPATCH_LEVEL, CEX_ZIC_MALFUNCTION, CEX_RECORD_GENERAL, true, true, "a.cpp", true},
    {"CexZicMalfunctionAtDeviceIrql", &CexZicMalfunctionAtDeviceIrql, 12, CEX_ZIC_MALFUNCTION, CEX_RECORD_INTERRUPT, true, true,
     kLongPath, true},
    {"CexZicMalfunctionAtHighIrql", &CexZicMalfunctionAtHighIrql, HIGH_LEVEL, CEX_ZIC_MALFUNCTION, CEX_RECORD_HIGH_IRQL, false,
     true, "a.cpp", false},
};

class CexFatal : public CexSyserr, public ::testing::WithParamInterface<Reporter> {};

// What the reset sequence's break saw of the CE: the adapter's mode and which records were written.
struct AtBreak {
    int breaks = 0;
    ULONG mode = 0;
    std::vector<bool> written;
};

TEST_P(CexFatal, RecordReachesBothIopsAndTheCeResets) {
    const Reporter& r = GetParam();
    BuildCex(CEX_MODE_ORDINARY, true, [&](CexParameters& p) {
        if (r.debugBreak) p.Debug |= 1u << 30;
    });
    RunningMode();
    const std::uint64_t captures = ce_[1].card->counters().captures;
    AtBreak seen;
    OnCe([&] {
        platform::SetBreakHook([&seen](const std::string&) {
            ++seen.breaks;
            seen.mode = CexAdapter().Mode;
            const CexState& s = CexS();
            for (ULONG i = 0; i < 3; ++i) {
                const auto* frame = CexHost<UCHAR>(s.FatalRecords[i]);
                seen.written.push_back(std::any_of(frame, frame + SyserrRecord::kFrameSize, [](UCHAR b) { return b != 0; }));
            }
        });
    });
    Spawn(Ce(), 12, [&] {
        KIRQL old;
        KeRaiseIrql(r.irql, &old);
        r.report(2295, r.path, 0xC7D00011, 0x11111111, 0x22222222);
    });
    ASSERT_TRUE(RunUntil([&] { return RestartedAt() != 0; }));

    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        const std::vector<Syserr> got = SyserrsAt(i);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].record.kind, r.kind);
        EXPECT_EQ(got[0].record.argument, 0u);
        const SyserrFatalLayout f = SyserrFatalLayout::From(got[0].record);
        EXPECT_EQ(f.status, 0xC7D00011u);
        EXPECT_EQ(f.versionMajor, 4);
        EXPECT_EQ(f.versionMinor, 0);
        EXPECT_EQ(f.versionBuild, 211);
        EXPECT_EQ(f.sourceLine, 2295);
        const std::string path = r.path;
        const std::string kept = path.size() > 13 ? path.substr(path.size() - 13) : path;
        EXPECT_EQ(std::string(f.sourceFile.data()), kept);
        EXPECT_EQ(f.sourceFile[kept.size()], '\0');
        EXPECT_EQ(f.context1, 0x11111111u);
        EXPECT_EQ(f.context2, 0x22222222u);
        // The CE's card reset shows at the IOP's end of its cable (port 1 faces CE1).
        EXPECT_TRUE(iop_[i].card->FirmwareCableStatus() & (1u << 8)) << "peer reset";
    }
    EXPECT_EQ(FeatureOffSent(), r.adapterOff);
    EXPECT_EQ(ce_[1].card->counters().captures - captures, r.pulse ? 1u : 0u);
    EXPECT_EQ(seen.breaks, r.debugBreak ? 1 : 0);
    if (r.debugBreak) {
        EXPECT_EQ(seen.mode, r.adapterOff ? 4u : 2u);
        for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(seen.written[i], i == r.record) << "record " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Reporters, CexFatal, ::testing::ValuesIn(kReporters),
                         [](const ::testing::TestParamInfo<Reporter>& info) { return std::string(info.param.name); });

// On a two-processor CE a report at device IRQL does not wait for the general record, which the
// other processor holds; under several seeds.
class CexFatalRace : public CexSyserr, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    CexFatalRace() : CexSyserr(GetParam()) {}
};

TEST_P(CexFatalRace, ADeviceIrqlReportGoesOutWhileTheOtherProcessorHoldsTheGeneralRecord) {
    BuildCex(CEX_MODE_ORDINARY, true, {}, 2);
    RunningMode();
    struct Sides {
        ULONG holderOn = 99, reporterOn = 98;
        bool held = false, released = false;
    } sides;
    Spawn(Ce(), 12, [&] {
        KIRQL old;
        KeAcquireSpinLock(&CexHeads().FatalRecordLock, &old);
        sides.holderOn = KeGetCurrentProcessorNumber();
        sides.held = true;
        for (int i = 0; i < 200; ++i) KeStallExecutionProcessor(1000);
        sides.released = true;
        KeReleaseSpinLock(&CexHeads().FatalRecordLock, old);
    }, "holder");
    Spawn(Ce(), 12, [&] {
        while (!sides.held) KeStallExecutionProcessor(10);
        KIRQL old;
        KeRaiseIrql(12, &old);
        sides.reporterOn = KeGetCurrentProcessorNumber();
        CexInternalErrorAtDeviceIrql(100, "b.cpp", 0xC7D00012, 0, 0);
    }, "reporter");
    ASSERT_TRUE(RunUntil([&] { return RestartedAt() != 0; }));
    EXPECT_NE(sides.holderOn, sides.reporterOn) << "the two sides ran on the two processors";
    EXPECT_FALSE(sides.released) << "the report went out and the CE reset while the lock was held";
    for (int i = 1; i <= 2; ++i) {
        const std::vector<Syserr> got = SyserrsAt(i);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].record.kind, CEX_INTERNAL_ERROR);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, CexFatalRace, ::testing::Values(1u, 3u, 8u));

// A record that the adapter will not take: the boot screen says so and the CE resets a minute
// later in virtual time.
TEST_F(CexSyserr, ARecordThatCannotBeSentShowsOnTheBootScreenAndResetsAMinuteLater) {
    BuildCex(CEX_MODE_ORDINARY);
    sim::TimeNs failedAt = 0;
    OnCe([&] {
        StopTestQuanta();
        CexReportApiError(0xC7D00011, 4);
        // The adapter refuses every command: its mode-2-only feature in mode 2.
        CexAdapter().Features |= ZIC_FEATURE_MODE2_ONLY;
        CexAdapter().Mode = 2;
    });
    Spawn(Ce(), 12, [&] {
        failedAt = Now();
        CexSendHeldSyserrs();
    });
    ASSERT_TRUE(RunUntil([&] { return RestartedAt() != 0; }, 70 * sim::kNsPerSec));
    EXPECT_TRUE(TimelineHas("CE1", "display: VlxCEX: Unable to transmit SYSERR packet. Status = 0x"));
    const sim::TimeNs after = RestartedAt() - failedAt;
    EXPECT_GE(after, 60 * sim::kNsPerSec);
    EXPECT_LT(after, 61 * sim::kNsPerSec);
    EXPECT_TRUE(SyserrsAt(1).empty());
}

// One seed, two runs: the same records at the IOP ends and the same trace hash.
struct Scenario : CexSyserr {
    void TestBody() override {}
    std::pair<std::vector<std::vector<std::uint8_t>>, std::uint64_t> Run() {
        BuildCex(CEX_MODE_ORDINARY);
        OnCe([&] {
            CexReportApiError(0xC7D0001C, 255);
            CexReportApiError(0xC7D00015, 3);
        });
        RunQuanta();
        Spawn(Ce(), 12, [&] { CexZicMalfunction(77, "c.cpp", 0xC7D00012, 1, 2); });
        EXPECT_TRUE(RunUntil([&] { return RestartedAt() != 0; }));
        std::vector<std::vector<std::uint8_t>> records;
        for (int i = 1; i <= 2; ++i) {
            for (const Syserr& s : SyserrsAt(i)) records.push_back(s.bytes);
        }
        return {records, world_->TraceValue()};
    }
};

TEST(CexSyserrRuns, TwoRunsOfOneSeedAgree) {
    std::pair<std::vector<std::vector<std::uint8_t>>, std::uint64_t> runs[2];
    for (auto& run : runs) {
        Scenario s;
        run = s.Run();
    }
    EXPECT_EQ(runs[0].first.size(), 6u);
    EXPECT_EQ(runs[0].first, runs[1].first);
    EXPECT_EQ(runs[0].second, runs[1].second);
}

}  // namespace
