// Processor 1 of a dual-processor lockstep CE as the transport keeps it: its set-up, its park at
// port control, REMOVE_IOP and bug check with the release at port control, ACTIVATE_IOP and the
// quantum after a resynchronisation, a processor 1 that does not report within P1IdleWaitTime,
// and the statistics words of code 64.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "include/celink.h"
#include "include/status.h"
#include "include/syserr.h"
#include "include/wire.h"
#include "platform/hal/vlxhal.h"
#include "platform/nt/kernel_state.h"
#include "src/cex/cex_ils.h"
#include "src/cex/tests/cex_fixture.h"
#include "src/cex/tests/cex_receive_support.h"

namespace {

using namespace cextest;
namespace hal = platform::hal;

struct Ran final : sim::Attachment {
    std::vector<ULONG> on;
};
void NoteDpc(KDPC*, PVOID, PVOID, PVOID) {
    platform::kernel::TheMachine().Hardware<Ran>().on.push_back(KeGetCurrentProcessorNumber());
}
// Processor 1 busy well past a park's wait.
void BusyDpc(KDPC*, PVOID, PVOID, PVOID) { KeStallExecutionProcessor(500'000); }

std::vector<std::uint8_t> LinkRequest(ULONG port, ULONG request) {
    CeLinkRequest r;
    r.iopNumber = port;
    r.request = request;
    std::vector<std::uint8_t> body(CeLinkRequest::kSize);
    EXPECT_TRUE(r.Encode(body));
    return ControlFrame(4, body);
}
std::vector<std::uint8_t> RemoveIop(ULONG port) {
    return ControlFrame(4, ControlBody(CE_CONTROL_IOP_NOT_ACTIVE, {port, ~port, 0, ~0u, 1, 1}, 32, true));
}
std::vector<std::uint8_t> ActivateIop(ULONG port) {
    return ControlFrame(4, ControlBody(CE_CONTROL_LINK_DATA, {port}, CeLinkData::kSize, true));
}

class CexP1 : public CexSystem {
protected:
    // CE1 of two processors in dual-processor lockstep: its HAL started in that mode (processor 1
    // taken from the kernel), its pools and processor 1's set-up made, its adapter up.
    void Up(const std::function<void(CexParameters&)>& tune = {}) {
        BuildCex(CEX_MODE_DUAL_LOCKSTEP, true, tune, 2);
        Ce().Hardware<hal::CeFirmware>().settings = [] {
            hal::FirmwareSettings f;
            f.mode = hal::kModeDualLockstep;
            return f;
        };
        OnCe([] {
            ASSERT_EQ(hal::StartCeHal(), STATUS_SUCCESS);
            ASSERT_EQ(CexProcessor1Setup(), STATUS_SUCCESS);
            ZicApiEnableInterrupts(&CexAdapter(), kMask);
        });
    }
    ULONG Mask() {
        ULONG m = 0;
        OnCe([&] { m = ZicApiGetInterruptMask(&CexAdapter()); });
        return m;
    }
    // A control message handled on processor 0 in the quantum's processing, as the lockstep
    // engine delivers it.
    void Deliver(const std::vector<std::uint8_t>& frame, ULONG port = 2) {
        OnCe([&] {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            CexSetAcceptableCodes(CEX_CODES_IN_QUANTUM);
            CexProcessCeControlPkt(frame.data(), static_cast<ULONG>(frame.size()), port, CEX_PATH_PRIORITY);
            CexSetAcceptableCodes(CEX_CODES_OUTSIDE_QUANTUM);
            KeLowerIrql(old);
        });
    }
    // Processor 1 takes work again: a DPC queued to it runs there.
    bool Processor1Runs() {
        const std::size_t before = Ce().Hardware<Ran>().on.size();
        OnCe([] {
            auto* dpc = static_cast<KDPC*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KDPC), PoolTag("CxP1")));
            KeInitializeDpc(dpc, &NoteDpc, nullptr);
            CexP1QueueDpc(dpc, nullptr, nullptr);
        });
        return RunUntil([&] { return Ce().Hardware<Ran>().on.size() > before; }) && Ce().Hardware<Ran>().on.back() == 1;
    }
    CexP1Common P1() {
        CexP1Common p{};
        OnCe([&] { p = CexS().P1; });
        return p;
    }
    static constexpr ULONG kMask = 0x37;
};

TEST_F(CexP1, TheSetUpMakesProcessorOnesCreditCopiesBesideProcessorZerosDescriptors) {
    Up();
    OnCe([] {
        const CexState& s = CexS();
        EXPECT_EQ(s.P1.SetupDone, 1u);
        EXPECT_NE(CexP1CreditCopies(), nullptr);
        EXPECT_EQ(s.InternalCount[1], s.Params.P0InternalPDs);
        // Processor 0's own descriptors come from its pool and go back there.
        CexPacketDescriptor* pd = CexAllocateP0InternalPd();
        ASSERT_NE(pd, nullptr);
        const ULONG at = MmCeGuestAddress(pd);
        EXPECT_GE(at, s.InternalBlocks[1]);
        EXPECT_LT(at, s.InternalBlocks[1] + s.InternalCount[1] * sizeof(CexInternalBlock));
        CexFreeP0InternalPd(pd);
        EXPECT_EQ(CexProcessor1Setup(), STATUS_INVALID_DEVICE_STATE) << "once";
    });
}

// Each park holds processor 1 with the card's processor-1 interrupts off; its release turns the
// mask it recorded on again and processor 1 takes work again.
struct ParkCase {
    const char* what;
    std::vector<std::uint8_t> park;
    std::vector<std::uint8_t> release;
    ULONG reason;
};

class CexP1Park : public CexP1, public ::testing::WithParamInterface<ParkCase> {};

TEST_P(CexP1Park, HoldsProcessorOneUntilReleased) {
    const ParkCase& c = GetParam();
    Up();
    ASSERT_EQ(Mask() & 0x3F, kMask);
    Deliver(c.park);
    EXPECT_TRUE(P1().Parked);
    EXPECT_EQ(P1().ParkReason, c.reason);
    EXPECT_EQ(P1().SavedInterruptMask & 0x3F, kMask);
    EXPECT_EQ(Mask() & 0x3F, 0u);
    EXPECT_GE(hal::DpActivity(Ce()).dpcs, 1u) << "processor 1 ran its park";
    // A second park finds it parked and leaves it so.
    OnCe([] { CexParkP1(CEX_PARK_PORT_CONTROL); });
    EXPECT_EQ(P1().Parks, 1u);
    Deliver(c.release);
    EXPECT_FALSE(P1().Parked);
    EXPECT_EQ(P1().Releases, 1u);
    EXPECT_EQ(Mask() & 0x3F, kMask);
    EXPECT_TRUE(Processor1Runs());
    EXPECT_TRUE(Ce().IsRunning());
}

INSTANTIATE_TEST_SUITE_P(
    Table, CexP1Park,
    ::testing::Values(ParkCase{"PortControl", LinkRequest(2, CE_LINK_REQUEST_PREPARE), LinkRequest(2, CE_LINK_REQUEST_UNDO),
                               CEX_PARK_PORT_CONTROL},
                      ParkCase{"RemoveIop", RemoveIop(2), ActivateIop(2), CEX_PARK_REMOVE_IOP}),
    [](const ::testing::TestParamInfo<ParkCase>& i) { return std::string(i.param.what); });

// A resynchronisation's park is released by the quantum after the run, not while a port's
// removal is still pending.
TEST_F(CexP1, TheQuantumReleasesAResynchronisationsPark) {
    Up();
    OnCe([] {
        CexParkP1(CEX_PARK_RESYNC);
        InterlockedOr(&CexS().WorkFlags, CEX_WORK_P1_PARKED | CEX_WORK_PORT_REMOVAL);
        CexP1ReleaseAtQuantum();
        EXPECT_TRUE(CexP1Parked()) << "a removal is pending";
        InterlockedAnd(&CexS().WorkFlags, ~static_cast<LONG>(CEX_WORK_PORT_REMOVAL));
        CexP1ReleaseAtQuantum();
        EXPECT_FALSE(CexP1Parked());
        EXPECT_EQ(CexS().WorkFlags & CEX_WORK_P1_PARKED, 0);
    });
    EXPECT_EQ(Mask() & 0x3F, kMask);
    EXPECT_TRUE(Processor1Runs());
}

// At a bug check every other processor is frozen: processor 0 parks processor 1 itself, at once.
TEST_F(CexP1, ABugChecksParkWaitsForNothing) {
    Up([](CexParameters& p) { p.P1IdleWaitTime = 1; });
    const ULONG dpcs = hal::DpActivity(Ce()).dpcs;
    OnCe([] { CexParkP1(CEX_PARK_BUGCHECK); });
    EXPECT_TRUE(P1().Parked);
    EXPECT_EQ(P1().SavedInterruptMask & 0x3F, kMask);
    EXPECT_EQ(Mask() & 0x3F, 0u);
    EXPECT_EQ(hal::DpActivity(Ce()).dpcs, dpcs);
    EXPECT_TRUE(Ce().IsRunning());
}

// A processor 1 that does not report parked within P1IdleWaitTime is an internal error.
TEST_F(CexP1, AProcessorOneThatDoesNotReportIsAnInternalError) {
    Up([](CexParameters& p) { p.P1IdleWaitTime = 50; });
    sim::TimeNs asked = 0;
    OnCe([&] {
        auto* busy = static_cast<KDPC*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KDPC), PoolTag("CxP1")));
        KeInitializeDpc(busy, &BusyDpc, nullptr);
        CexP1QueueDpc(busy, nullptr, nullptr);
    });
    Spawn(Ce(), 12, [&] {
        asked = platform::kernel::TheWorld().Now();
        CexParkP1(CEX_PARK_PORT_CONTROL);
    });
    ASSERT_TRUE(RunUntil([&] { return CeRestartedAt() != 0; }, 2 * sim::kNsPerSec));
    const sim::TimeNs restarted = CeRestartedAt();
    const std::vector<Syserr> got = SyserrsAt(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].record.kind, CEX_INTERNAL_ERROR);
    EXPECT_EQ(SyserrFatalLayout::From(got[0].record).status, static_cast<ULONG>(STATUS_VLX_TIMEOUT));
    // The wait's 50 ms and the reset's 30 ms, not the 500 ms until processor 1 came free.
    EXPECT_GE(restarted - asked, 80 * sim::kNsPerMs);
    EXPECT_LT(restarted - asked, 300 * sim::kNsPerMs);
}

// The card's interrupt in dual-processor lockstep: served on processor 1, where a receive cause
// of a port queues that port's scan and stays disabled until the scan gives it back; run on
// processor 0 it is an internal error.
class CexP1Isr : public CexP1 {
protected:
    // The transport's routine connected again: on processor 1 through the HAL, or on processor 0.
    void Connect(bool processor1) {
        OnCe([&] {
            PKINTERRUPT& object = CexDriver().interrupt();
            if (object != nullptr) IoDisconnectInterrupt(object);
            object = nullptr;
            if (processor1) {
                ASSERT_EQ(HalVlxDpConnectInterrupt(reinterpret_cast<PVOID>(&CexZicIsr), kVector, 2, 0), STATUS_SUCCESS);
            } else {
                KIRQL irql = 0;
                KAFFINITY affinity = 0;
                ASSERT_EQ(HalGetInterruptVector(PCIBus, 0, 5, 5, &irql, &affinity), kVector);
                ASSERT_EQ(IoConnectInterrupt(&object, &CexZicIsr, nullptr, nullptr, kVector, irql, irql, LevelSensitive, FALSE, 1,
                                             FALSE),
                          STATUS_SUCCESS);
            }
        });
    }
    void Raise(ULONG bits) {
        auto done = std::make_shared<bool>(false);
        Spawn(Ce(), 12, [this, bits, done] {
            ZicApiEnableInterrupts(&CexAdapter(), bits);
            ce_[1].card->RaiseStatus(bits);
            *done = true;
        });
        ASSERT_TRUE(RunUntil([&] { return *done || !Ce().IsRunning(); }));
    }
};

TEST_F(CexP1Isr, AReceiveCauseQueuesItsPortsScanOnProcessorOne) {
    Up();
    Connect(true);
    const ULONG entries = Counter("isrZicInterrupts");
    OnCe([] { CexS().QiSetupDone = 1; });
    Raise(0x20);
    ASSERT_TRUE(RunUntil([&] {
        ULONG scans = 0;
        OnCe([&] { scans = CexS().P1Receive.Scans; });
        return scans == 1;
    })) << "port 2's scan alone";
    EXPECT_EQ(Counter("isrRcv2MsgAvailInterrupts"), 1u);
    EXPECT_EQ(Counter("isrRcv1MsgAvailInterrupts"), 0u);
    EXPECT_GT(Counter("isrZicInterrupts"), entries);
    EXPECT_TRUE(RunUntil([&] { return (Mask() & 0x30) == 0x30; })) << "port 2's cause given back once its scan has ended";
    EXPECT_GE(hal::DpActivity(Ce()).interrupts, 1u);
    EXPECT_TRUE(Ce().IsRunning());
}

TEST_F(CexP1Isr, TheRoutineOnProcessorZeroIsAnInternalError) {
    Up();
    Connect(false);
    Raise(0x10);
    ASSERT_TRUE(RunUntil([&] { return CeRestartedAt() != 0; }, 2 * sim::kNsPerSec));
    const std::vector<Syserr> got = SyserrsAt(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].record.kind, CEX_INTERNAL_ERROR);
    EXPECT_EQ(SyserrFatalLayout::From(got[0].record).status, static_cast<ULONG>(STATUS_VLX_WRONG_IRQL));
}

// Code 64's words 4-14 carry the HAL's processor-1 statistics record in dual-processor lockstep.
TEST_F(CexP1, TheCeDataMessageCarriesProcessorOnesStatistics) {
    Up();
    OnCe([] { CexParkP1(CEX_PARK_PORT_CONTROL); CexReleaseP1(); });
    std::vector<ULONG> words(26);
    std::vector<ULONG> record(11);
    OnCe([&] {
        CexS().Ils.Pacing.HoldbackPercent = 7;
        UCHAR body[104];
        CexIlsStatisticsBody(body);
        for (std::size_t w = 0; w < 26; ++w) words[w] = wire::LoadU32(body + 4 * w);
        record[0] = hal::kDpP1StatsBytes;
        HalVlxDpGetP1Stats(record.data());
    });
    EXPECT_EQ(words[1], static_cast<ULONG>(CE_CONTROL_CE_DATA));
    EXPECT_EQ(words[2], 7u);
    EXPECT_EQ(words[3], 0u);
    EXPECT_EQ(words[4], 44u);
    EXPECT_EQ(words[5], 1u) << "the park's DPC, queued by processor 0";
    for (std::size_t w = 4; w < 15; ++w) {
        // The later read counts the one before it.
        EXPECT_EQ(words[w], w == 9 ? record[w - 4] - 1 : record[w - 4]) << "word " << w;
    }
    for (std::size_t w = 15; w < 26; ++w) EXPECT_EQ(words[w], 0u) << "word " << w;
}

}  // namespace
