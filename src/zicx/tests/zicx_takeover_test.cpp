// The SCP's removal of the active peer IOP over the real ZIC transport: two IOPs whose cards are
// cabled to two CEs running their firmware model (started running with IOP set 3). IOP 17 takes
// over under the freeze of the CE links and takes the CEs' answers by polling its card; a card
// that loses the freeze request, and a boot device that cannot serve the CEs, as the CEs see them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "include/ids.h"
#include "sim/cemodel/ce_model.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpremove.h"
#include "src/mon/vlxmon.h"
#include "src/zicx/tests/zicx_fixture.h"

namespace {

using namespace zicxtest;
namespace zic = platform::zic;

constexpr UCHAR kClient = 40;

struct Removed : platform::ImageData {
    std::vector<ULONG> iops;
};
void ClientReceive(UCHAR, IopPacketDescriptor* p) { VlxIopx_DeallocatePacketResources(p); }
NTSTATUS ClientJoin(UCHAR, ULONG) { return STATUS_SUCCESS; }
NTSTATUS ClientMerge(UCHAR, ULONG) { return STATUS_SUCCESS; }
void ClientIopRemoved(UCHAR, ULONG iop) { platform::CurrentImageData<Removed>().iops.push_back(iop); }

BOOLEAN RunBody(PVOID context) {
    (*static_cast<const std::function<void()>*>(context))();
    return TRUE;
}

class ZicxTakeover : public ZicxFixture, public ::testing::WithParamInterface<int> {
protected:
    ZicxTakeover() : ZicxFixture(static_cast<std::uint64_t>(GetParam())) {}

    // Two-processor IOPs 17 and 18 with the transport, CE1 and CE2 running with IOP set 3; every
    // port Active and every path of the transports Active.
    void Build() {
        for (int i = 1; i <= 2; ++i) iops_[i] = &MakeIop(i, true, nullptr, -1, 2);
        for (int c = 1; c <= 2; ++c) {
            ces_[c] = &AddModelCe(c, models_[c], [](cemodel::CeModel& m) {
                std::string error;
                ASSERT_TRUE(m.Set("RunningIops", "3", error)) << error;
            });
        }
        for (int i = 1; i <= 2; ++i) iops_[i]->PowerOn();
        RunFor(300 * sim::kNsPerMs);
        for (int i = 1; i <= 2; ++i) {
            OnIop(*iops_[i], [&] {
                z_[i] = ZicxCurrent();
                ASSERT_NE(z_[i], nullptr);
                for (ULONG p = 1; p <= 2; ++p) ZicApiSetPortState(&z_[i]->adapter, p, zic::PORT_READY, nullptr);
            }, sim::kNsPerMs);
        }
        for (int c = 1; c <= 2; ++c) ces_[c]->PowerOn();
        RunFor(300 * sim::kNsPerMs);
        for (int i = 1; i <= 2; ++i) {
            OnIop(*iops_[i], [&] {
                for (ULONG p = 1; p <= 2; ++p) {
                    ULONG reached = 0;
                    ZicApiSetPortState(&z_[i]->adapter, p, zic::PORT_ACTIVE, &reached);
                    EXPECT_EQ(reached, zic::PORT_ACTIVE);
                    z_[i]->ports[p - 1].pathState = PATH_STATE_ACTIVE;
                }
            }, sim::kNsPerMs);
        }
        // IOP 17's view: both IOPs and both CEs running, IOP 18 the active IOP.
        OnIop(*iops_[1], [&] {
            ASSERT_EQ(VlxMon_RegisterClient(kClient, ClientReceive, ClientJoin, ClientMerge, ClientIopRemoved, nullptr,
                                            nullptr, nullptr),
                      STATUS_SUCCESS);
            Synch([] {
                for (ULONG e : {ELEMENT_ID_IOP1, ELEMENT_ID_IOP2, ELEMENT_ID_CE1, ELEMENT_ID_CE2}) Mon_SetElementState(e, 9);
                for (ULONG l : {0x1101u, 0x1102u, 0x1201u, 0x1202u}) Mon_SetElementState(l, 6);
            });
            Scp().activeIopId = ELEMENT_ID_IOP2;
            Scp().block[SCPW_Iop1BootDeviceState] = 2;
            Scp().block[SCPW_Iop2BootDeviceState] = 2;
        }, sim::kNsPerMs);
        for (int c = 1; c <= 2; ++c) EXPECT_EQ(models_[c]->firmware()->iopSet(), 3u);
    }
    // On IOP 17, synchronised with its card's interrupt, as the removal's callers run.
    static void Synch(const std::function<void()>& body) {
        KeSynchronizeExecution(ZicxCurrent()->interrupt, RunBody, const_cast<std::function<void()>*>(&body));
    }
    // IOP 17 removes IOP 18; answers how long the removal took.
    sim::TimeNs RemovePeer() {
        sim::TimeNs took = 0;
        OnIop(*iops_[1], [&] {
            Synch([&] {
                const sim::TimeNs t0 = Now();
                EXPECT_EQ(Scp_RemoveIop(ELEMENT_ID_IOP2, 0, 0, 0), STATUS_SUCCESS);
                took = Now() - t0;
            });
        }, 3 * sim::kNsPerSec);
        return took;
    }
    ULONG Events(ULONG code) { return static_cast<ULONG>(ZicxFixture::Events("IOP1", code).size()); }

    sim::Machine* iops_[3] = {};
    sim::Machine* ces_[3] = {};
    ZicxState* z_[3] = {};
    std::unique_ptr<cemodel::CeModel> models_[3];
};

TEST_P(ZicxTakeover, TheNewActiveIopFreezesTheCeLinksTellsTheCesAndTakesTheirAnswers) {
    Build();
    const sim::TimeNs took = RemovePeer();
    EXPECT_LT(took, 100 * sim::kNsPerMs);  // both answers came, no wait to the limit
    for (int c = 1; c <= 2; ++c) {
        EXPECT_TRUE(DebugHas(*ces_[c], "rx CeIopNotActive code=22 port=1 iop=2 flags=0x4")) << c;
        EXPECT_EQ(models_[c]->firmware()->phase(), cemodel::Phase::Running) << c;
        EXPECT_EQ(models_[c]->firmware()->iopSet(), 1u) << c;  // IOP 18 left the set
    }
    OnIop(*iops_[1], [&] {
        EXPECT_EQ(Scp().activeIopId, static_cast<ULONG>(ELEMENT_ID_IOP1));
        EXPECT_EQ(ScpRemoval().deepFreezes, 1u);
        EXPECT_EQ(ScpRemoval().takeOverAnswers, 2u);
        EXPECT_EQ(ScpRemoval().takeOverAnswersDropped, 0u);
        EXPECT_EQ(Scp().block[SCPW_TakeoverIopId], 0u);
        EXPECT_EQ(z_[1]->serviceTable.RoleStatus(z_[1]->deviceObject) & 0x4, 0u);  // released
        EXPECT_EQ(platform::CurrentImageData<Removed>().iops, std::vector<ULONG>{ELEMENT_ID_IOP2});
    }, sim::kNsPerMs);
    EXPECT_EQ(Events(0x47D40010), 1u);
    EXPECT_EQ(Events(0xC7D400B1), 0u);
    for (int i = 1; i <= 2; ++i) EXPECT_TRUE(iops_[i]->IsRunning()) << i;
}

TEST_P(ZicxTakeover, ACardThatLosesTheFreezeRequestLeavesTheTakeOverUnfrozen) {
    Build();
    // CE1's card loses the next freeze request it receives. What is looked at is the SCP's
    // take-over; the records the card raises are left to the fault handler's own tests.
    for (int i = 1; i <= 2; ++i) OnIop(*iops_[i], [] { Fh().testHooks.decideNothing = true; }, sim::kNsPerMs);
    OnIop(*iops_[1], [&] {
        Synch([&] { EXPECT_EQ(z_[1]->serviceTable.FaultInsertion(z_[1]->deviceObject, 0, 182029, 1, 0), STATUS_SUCCESS); });
    }, sim::kNsPerMs);
    const sim::TimeNs took = RemovePeer();
    EXPECT_GE(took, 980 * sim::kNsPerMs);  // DeepFreezeTimerSynch, whose deadline is a tick count
    EXPECT_LT(took, 1100 * sim::kNsPerMs);
    for (int c = 1; c <= 2; ++c) {
        EXPECT_TRUE(DebugHas(*ces_[c], "rx CeIopNotActive code=22 port=1 iop=2 flags=0x1")) << c;
        EXPECT_EQ(models_[c]->firmware()->phase(), cemodel::Phase::Running) << c;
        EXPECT_EQ(models_[c]->firmware()->iopSet(), 1u) << c;
    }
    OnIop(*iops_[1], [&] {
        EXPECT_EQ(ScpRemoval().takeOverAnswers, 0u);
        EXPECT_EQ(Scp().block[SCPW_TakeoverIopId], 0u);
        EXPECT_EQ(z_[1]->serviceTable.RoleStatus(z_[1]->deviceObject) & 0xC, 0u);  // neither frozen nor asked
    }, sim::kNsPerMs);
    EXPECT_EQ(Events(0xC7D400B1), 1u);
    EXPECT_EQ(Events(0x47D40010), 1u);
    EXPECT_TRUE(iops_[1]->IsRunning());
}

// Without a boot device that can serve them, the CEs are removed with reason 5: each gets CeReset
// through its own port, restarts and reports itself ready again.
TEST_P(ZicxTakeover, WithoutAUsableBootDeviceTheCesAreResetThroughTheirOwnPortsAndComeBackReady) {
    Build();
    OnIop(*iops_[1], [] { Scp().block[SCPW_Iop1BootDeviceState] = 1; }, sim::kNsPerMs);
    const sim::TimeNs took = RemovePeer();
    EXPECT_GE(took, 240 * sim::kNsPerMs);  // CeRemovalDelay and two CeResetDelay stalls
    for (int c = 1; c <= 2; ++c) {
        EXPECT_TRUE(DebugHas(*ces_[c], "rx CeReset code=19 port=1 reason=5")) << c;
        EXPECT_EQ(models_[c]->firmware()->restarts(), 1u) << c;
        EXPECT_FALSE(DebugHas(*ces_[c], "rx CeIopNotActive")) << c;
    }
    OnIop(*iops_[1], [] {
        EXPECT_EQ(Mon_StateOf(ELEMENT_ID_CE1), 3u);
        EXPECT_EQ(Mon_StateOf(ELEMENT_ID_CE2), 3u);
    }, sim::kNsPerMs);
    EXPECT_EQ(Events(0xC7D40073), 1u);
    EXPECT_EQ(Events(0x47D4000E), 2u);
    // RestartTime later each CE powers on again and reports itself ready on its links.
    RunFor(6 * sim::kNsPerSec);
    for (int c = 1; c <= 2; ++c) {
        EXPECT_NE(models_[c]->firmware()->phase(), cemodel::Phase::Restarting) << c;
        EXPECT_TRUE(DebugHas(*ces_[c], "tx CeReady")) << c;
    }
    EXPECT_TRUE(iops_[1]->IsRunning());
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZicxTakeover, ::testing::Values(1, 2, 3), ::testing::PrintToStringParamName());

}  // namespace
