// The monitor's fault insertion in the CEs on IOPs with the ZIC transport and CEs running their
// firmware model: an operator's request for the CE operating system's bug-check fault (code 31,
// function 187567, armed) on IOP1 stops the pair's operating system, and both IOPs see it through
// their receive road (the shutdown of kind 3 recorded, the stop posted: 0x87D40079). And the CE
// transport's fault mask on a CE's card, set and cleared through the monitor.
#include <gtest/gtest.h>


#include "include/ce_control.h"
#include "platform/eventlog/eventlog.h"
#include "sim/cemodel/ce_model.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpce.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/vsm/vsm.h"
#include "src/zicx/tests/zicx_fixture.h"

namespace {

using namespace zicxtest;
namespace zic = platform::zic;

BOOLEAN MakeCesActive(PVOID) {
    Mon_SetElementState(ELEMENT_ID_CE1, CE_STATE_ACTIVE);
    Mon_SetElementState(ELEMENT_ID_CE2, CE_STATE_ACTIVE);
    return TRUE;
}

class ZicxCeOsFault : public ZicxFixture {};

TEST_F(ZicxCeOsFault, TheArmedBugCheckFaultStopsThePairAndBothIopsSeeIt) {
    sim::Machine* iops[3] = {nullptr, &MakeIop(1, true, nullptr, -1, 2), &MakeIop(2, true, nullptr, -1, 2)};
    std::unique_ptr<cemodel::CeModel> models[3];
    for (int c = 1; c <= 2; ++c) {
        AddModelCe(c, models[c], [](cemodel::CeModel& m) {
            std::string error;
            ASSERT_TRUE(m.Set("RunningIops", "3", error)) << error;
        });
    }
    for (int i = 1; i <= 2; ++i) iops[i]->PowerOn();
    RunFor(300 * sim::kNsPerMs);
    ZicxState* z[3] = {};
    for (int i = 1; i <= 2; ++i) {
        OnIop(*iops[i], [&] {
            z[i] = ZicxCurrent();
            ASSERT_NE(z[i], nullptr);
            for (ULONG p = 1; p <= 2; ++p) ZicApiSetPortState(&z[i]->adapter, p, zic::PORT_READY, nullptr);
            Iopx_RunSynchronized(MakeCesActive, nullptr);
        }, sim::kNsPerMs);
    }
    world().FindMachine("CE1")->PowerOn();
    world().FindMachine("CE2")->PowerOn();
    RunFor(300 * sim::kNsPerMs);
    for (int i = 1; i <= 2; ++i) {
        OnIop(*iops[i], [&] {
            for (ULONG p = 1; p <= 2; ++p) ZicApiSetPortState(&z[i]->adapter, p, zic::PORT_ACTIVE, nullptr);
        }, sim::kNsPerMs);
    }
    // The operator's request on IOP1: the CE operating system's bug-check fault, armed.
    RunFor(3 * sim::kNsPerSec);
    OnIop(*iops[1], [&] {
        SmRequestHeader h;
        h.messageFunctionCode = 187567;
        h.messageFlags = SM_ACTION_FORCE;
        h.targetType = 22;
        ASSERT_EQ(VlxPapi_SubmitVsmRequestSeam(h, {}), STATUS_SUCCESS);
        LARGE_INTEGER wait;
        wait.QuadPart = -50 * 10'000;
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        ASSERT_EQ(PapiSeam().replies.size(), 1u);
        EXPECT_EQ(PapiSeam().replies[0].header.messageResponseCode, 0u);
    }, 100 * sim::kNsPerMs);
    for (int c = 1; c <= 2; ++c) EXPECT_EQ(models[c]->firmware()->phase(), cemodel::Phase::Stopped) << c;
    // Each IOP's SCP serves what came from the pair, as its active loop does.
    for (int i = 1; i <= 2; ++i) {
        OnIop(*iops[i], [&] {
            Scp_ServiceNode5Queue();
            EXPECT_EQ(z[i]->deliveredFrom[5], 2u);
            EXPECT_EQ(Scp().block[SCPW_PendingCeShutdownKind], 3u);
            EXPECT_NE(Scp_ProtocolFlags() & SCP_PROTOCOL_CE_OS_SHUTDOWN, 0u);
        }, 2 * sim::kNsPerSec);
    }
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE("IOP" + std::to_string(i));
        platform::EventLogFileContents contents;
        std::string error;
        ASSERT_GE(platform::ReadEventLogFile(dir() / ("IOP" + std::to_string(i)) / "eventlog" / "System.evt", contents, error), 0)
            << error;
        std::size_t stopped = 0;
        for (const auto& r : contents.records) stopped += r.eventId == 0x87D40079;
        EXPECT_EQ(stopped, 1u);
        EXPECT_TRUE(iops[i]->IsRunning());
    }
}

// The CE transport's fault mask on a CE's card, through the monitor and the ZIC transport: bits
// set and cleared and the mask cleared are answered 0; bit 64, which the monitor passes on, the
// card refuses (its mask has bits 0 to 63).
TEST_F(ZicxCeOsFault, TheCeTransportMaskTakesBitsUpTo63AndTheCardRefusesBit64) {
    sim::Machine& iop = MakeIop(1, true, nullptr, -1, 2);
    auto model = std::make_unique<cemodel::CeModel>(1);
    model->settings().scriptedTransport = true;
    sim::Machine& ce = AddMachine("CE1");
    ce.SetDrivers({model->Driver(ce)});
    fabric_.AddCeCard(ce, 1, kVector);
    iop.PowerOn();
    ce.PowerOn();
    RunFor(300 * sim::kNsPerMs);
    OnIop(iop, [&] {
        ZicxState* z = ZicxCurrent();
        ASSERT_NE(z, nullptr);
        for (ULONG p = 1; p <= 2; ++p) ZicApiSetPortState(&z->adapter, p, zic::PORT_READY, nullptr);
    }, 300 * sim::kNsPerMs);
    OnIop(iop, [&] {
        for (ULONG p = 1; p <= 2; ++p) ZicApiSetPortState(&ZicxCurrent()->adapter, p, zic::PORT_ACTIVE, nullptr);
    }, 3 * sim::kNsPerSec);
    const struct {
        ULONG code;
        ULONG flags;
        bool refused;
    } cases[] = {{187002, SM_ACTION_FORCE, false}, {187064, SM_FLAG_FIST_MODE_1, false},
                 {187065, SM_ACTION_FORCE, true},  {187010, SM_FLAG_FIST_MODE_2, false}, {187001, 0, false}};
    OnIop(iop, [&] {
        for (const auto& c : cases) {
            SmRequestHeader h;
            h.messageFunctionCode = c.code;
            h.messageFlags = c.flags;
            h.targetType = 10;
            h.phyDevId = ELEMENT_ID_CE1;
            const std::size_t before = PapiSeam().replies.size();
            ASSERT_EQ(VlxPapi_SubmitVsmRequestSeam(h, {}), STATUS_SUCCESS);
            LARGE_INTEGER wait;
            wait.QuadPart = -50 * 10'000;
            KeDelayExecutionThread(KernelMode, FALSE, &wait);
            ASSERT_EQ(PapiSeam().replies.size(), before + 1) << c.code;
            const ULONG response = PapiSeam().replies.back().header.messageResponseCode;
            EXPECT_EQ(response != 0, c.refused) << c.code << " answered 0x" << std::hex << response;
        }
    }, sim::kNsPerSec);
    EXPECT_TRUE(iop.IsRunning());
}

}  // namespace
