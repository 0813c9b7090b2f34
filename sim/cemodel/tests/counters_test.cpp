// The CE transport's answers to the IOPs' control of the CE operating system: counter and credit
// statistics reads and resets, the divergent counters of one CE to the IOP that asked, the
// processor statistics at their interval, the memory sweep recorded, and the orderly shutdown of
// the operating system.
#include <gtest/gtest.h>

#include "include/ce_control.h"
#include "include/checksum.h"
#include "include/ids.h"
#include "include/syserr.h"
#include "include/wire.h"
#include "platform/hal/vlxhal.h"
#include "sim/cemodel/tests/ce_fixture.h"

namespace cemodeltest {
namespace {

using cemodel::Phase;

class CeCounters : public CeModelSystem {
protected:
    // Both CEs run as the pair with both IOPs; the IOPs' ports active, so that the cards compare
    // the pair's messages.
    void Run(const std::function<void(cemodel::CeModel&)>& prepare = {}) {
        BuildSystem(2, [&](cemodel::CeModel& m) {
            std::string error;
            ASSERT_TRUE(m.Set("RunningIops", "3", error));
            if (prepare) prepare(m);
        });
        StartIop(1);
        StartIop(2);
        RunFor(50 * sim::kNsPerMs);
        for (int i = 1; i <= 2; ++i) {
            On(iop_[i], [&] {
                for (ULONG p = 1; p <= 2; ++p) ASSERT_EQ(ZicApiSetPortState(&iop_[i].adapter, p, zic::PORT_ACTIVE, nullptr), STATUS_SUCCESS);
            });
        }
        Take(1);
        Take(2);
    }
    struct SyserrSeen {
        int port = 0;
        PacketHeader header;
        std::vector<std::uint8_t> body;
    };
    // The SYSERR packets IOP i's card holds, read as its transport reads them.
    std::vector<SyserrSeen> Syserrs(int i) {
        std::vector<SyserrSeen> out;
        On(iop_[i], [&] {
            std::vector<std::uint8_t> buf(4096);
            ULONG length = 0;
            while (ZicApiReadSyserr(&iop_[i].adapter, buf.data(), static_cast<ULONG>(buf.size()), &length) == STATUS_SUCCESS) {
                if (length < PacketHeader::kSize) continue;
                SyserrSeen r;
                r.port = static_cast<int>(ZicApiMessagePort(buf.data()));
                PacketHeader::Decode(std::span<const std::uint8_t>(buf.data() + 4, PacketHeader::kSize), &r.header);
                r.body.assign(buf.begin() + 4 + PacketHeader::kSize, buf.begin() + 4 + length);
                out.push_back(std::move(r));
            }
        });
        return out;
    }
    void ShutDown(bool never, bool osRuns = false);
    // The request to both CEs of the pair from IOP i, as a message to node 5 goes.
    void ToPair(int i, const std::vector<std::uint8_t>& body, bool priority = false) {
        for (int c = 1; c <= 2; ++c) ToCe(i, c, body, priority);
        RunFor(20 * sim::kNsPerMs);
    }
};

TEST_F(CeCounters, ReadsAreAnsweredToTheAskingIopAndResetsClearTheCount) {
    Run();
    ToPair(2, Message(CE_CONTROL_COUNTERS_REQUEST, 12, {2}));
    auto got = Only(Take(2), CE_CONTROL_COUNTERS);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].body.size(), 176u);
    EXPECT_EQ(got[0].Word(8), 18u);  // the asking IOP
    EXPECT_GT(got[0].Word(12), 0u);  // messages taken
    ToPair(2, Message(CE_CONTROL_CREDIT_STATS_REQUEST, 12, {1}));
    ToPair(1, Message(CE_CONTROL_CREDIT_STATS_REQUEST, 12, {2}));
    got = Only(Take(1), CE_CONTROL_CREDIT_STATS);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].body.size(), 468u);
    EXPECT_EQ(got[0].Word(8), 17u);
    EXPECT_EQ(got[0].Word(16), 1u);  // one reset
    // The divergent counters: each CE's own, as a priority message to the IOP that asked.
    ToCe(1, 2, Message(CE_CONTROL_COUNTERS_REQUEST, 12, {4}), true);
    RunFor(20 * sim::kNsPerMs);
    got = Only(Take(1), CE_CONTROL_DIVERGENT_COUNTERS);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].priority);
    EXPECT_EQ(got[0].ce, 2);
    EXPECT_EQ(got[0].body.size(), 380u);
    EXPECT_EQ(CeControlVerifyChecksum(got[0].body), STATUS_SUCCESS);
}

TEST_F(CeCounters, StatisticsComeAtTheirIntervalAndTheSweepIsRecorded) {
    Run([](cemodel::CeModel& m) {
        std::string error;
        ASSERT_TRUE(m.Set("CeDataInterval", "100ms", error));
    });
    RunFor(250 * sim::kNsPerMs);
    const auto got = Only(Take(1), CE_CONTROL_CE_DATA);
    ASSERT_GE(got.size(), 4u);  // each CE, twice or more
    EXPECT_EQ(got[0].body.size(), 104u);
    EXPECT_EQ(got[0].Word(28), 10'000'000u);  // the tick frequency's low word (record word 4)
    ToPair(1, Message(CE_CONTROL_MEMORY_SWEEP, 24, {2, 0, 77, 0}));
    for (int c = 1; c <= 2; ++c) EXPECT_EQ(DebugLinesWith(c, "memory sweep enabled, value 77"), 1u);
}

// The service's shutdown: codes 2 (an orderly shutdown) and 56 from the pair at once; after
// HalResetDelay each CE's HAL reports its reset (HAL_RESET, reset kind 2) to both IOPs as a
// SYSERR packet and the CE restarts. With "never" the HAL sends nothing and the CE stays stopped.
// Once the CEs' own operating system runs (their HAL has started), the model stands for that HAL
// no longer: it sends no record and restarts nothing, whatever HalResetDelay says.
void CeCounters::ShutDown(bool never, bool osRuns) {
    Run([never](cemodel::CeModel& m) {
        std::string error;
        ASSERT_TRUE(m.Set("HalResetDelay", never ? "never" : "300ms", error));
    });
    if (osRuns) {
        for (int c = 1; c <= 2; ++c) On(ce_[c], [] { ASSERT_EQ(platform::hal::StartCeHal(), STATUS_SUCCESS); });
    }
    const bool silent = never || osRuns;
    for (int c = 1; c <= 2; ++c) {
        Spawn(*ce_[c].machine, 12, [this, c] { Fw(c).ShutDownOs("a test"); });
    }
    RunFor(20 * sim::kNsPerMs);
    const auto got = Take(1);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Code(), CE_CONTROL_OS_SHUTDOWN);
    EXPECT_EQ(got[0].Word(8), 2u);  // an orderly shutdown
    EXPECT_EQ(got[1].Code(), CE_CONTROL_OS_STOPPED);
    EXPECT_EQ(Take(2).size(), 2u);  // the pair's messages reach both IOPs
    for (int c = 1; c <= 2; ++c) EXPECT_EQ(Fw(c).phase(), Phase::Stopped);
    for (int i = 1; i <= 2; ++i) EXPECT_TRUE(Syserrs(i).empty());  // not before the delay
    RunFor(400 * sim::kNsPerMs);
    for (int i = 1; i <= 2; ++i) {
        const auto records = Syserrs(i);
        if (silent) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        ASSERT_EQ(records.size(), 2u) << "IOP" << i;  // one from each CE, through its own link
        for (const SyserrSeen& r : records) {
            EXPECT_EQ(r.header.kind, PACKET_KIND_SYSERR);
            EXPECT_EQ(r.header.xrn.destinationClientId, CLIENT_ID_FAULT_HANDLER);
            EXPECT_EQ(r.header.xrn.sourceClientId, CLIENT_ID_CE_TRANSPORT);
            ASSERT_EQ(r.body.size(), SyserrRecord::kSize);
            EXPECT_TRUE(ZeroSumValid(r.body));
            EXPECT_EQ(wire::LoadU16(r.body.data() + 4), HAL_RESET);
            EXPECT_EQ(wire::LoadU32(r.body.data() + 8), 2u);  // reset kind 2
        }
        EXPECT_NE(records[0].port, records[1].port);
    }
    for (int c = 1; c <= 2; ++c) {
        EXPECT_EQ(Fw(c).phase(), silent ? Phase::Stopped : Phase::Restarting);
        EXPECT_EQ(Fw(c).restarts(), silent ? 0u : 1u);
    }
    RunFor(2 * sim::kNsPerSec);  // nothing more (RestartTime is 5 s)
    for (int i = 1; i <= 2; ++i) {
        EXPECT_TRUE(Syserrs(i).empty());
        EXPECT_TRUE(Take(i).empty());
    }
}

TEST_F(CeCounters, TheServiceShutsTheOperatingSystemDownInOrder) { ShutDown(false); }
TEST_F(CeCounters, WithoutItsHalResetTheStoppedPairStaysSilent) { ShutDown(true); }
TEST_F(CeCounters, OnceTheOperatingSystemRunsTheModelSendsNoHalResetOfItsOwn) { ShutDown(false, true); }

}  // namespace
}  // namespace cemodeltest
