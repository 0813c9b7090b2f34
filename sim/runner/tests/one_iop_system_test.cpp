// A one-IOP system (OvixType 18) as vlxsim runs it: IOP1 with its drivers, two CEs with their
// firmware models. The CE links come up as the SCP's CSI link watch and the CEs' path opens
// bring them, and what the SCP sends reaches the CEs.
#include <gtest/gtest.h>

#include "include/ce_control.h"
#include "include/ce_firmware.h"
#include "include/wire.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/zic/fabric.h"
#include "sim/net/network.h"
#include "sim/cemodel/ce_model.h"
#include "sim/runner/options.h"
#include "sim/runner/system_folder.h"
#include "sim/runner/vsm_service_seam.h"
#include "src/mon/scp/scptod.h"
#include <fstream>
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/zicx/zicx.h"
#include "tests/support/world_fixture.h"

namespace {

namespace fs = std::filesystem;

class RunnerOneIop : public vlxtest::WorldFixture {
protected:
    // `ceSettings` are appended to each CE's settings file; `service` loads the stand-in of the
    // IOP's system-management service.
    void Build(const std::vector<std::string>& ceSettings = {}, bool service = false) {
        std::string error;
        folder_ = dir() / "sys";
        ASSERT_TRUE(vlxsim::MakeDefaultSystem(folder_, error)) << error;
        fs::remove_all(folder_ / "IOP2");
        for (const char* ce : {"CE1", "CE2"}) {
            std::ofstream file(folder_ / ce / "ce-model.txt", std::ios::app);
            for (const std::string& line : ceSettings) file << line << "\n";
        }
        platform::Registry reg;
        ASSERT_FALSE(reg.LoadFile(folder_ / "IOP1" / "registry.reg").has_value());
        ASSERT_EQ(reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Monitor", "OvixType", 18), STATUS_SUCCESS);
        ASSERT_EQ(reg.SaveFile(folder_ / "IOP1" / "registry.reg"), STATUS_SUCCESS);
        ASSERT_TRUE(vlxsim::ReadSystem(folder_, entries_, error)) << error;
        for (const auto& e : entries_) {
            sim::Machine& m = world().AddMachine(e.name, e.folder.string());
            std::vector<std::string> missing;
            std::vector<sim::DriverSpec> drivers = vlxsim::DriversToLoad(e.folder / "registry.reg", missing);
            if (!e.isIop) {
                const int ce = e.name[2] - '0';
                models_[ce] = std::make_unique<cemodel::CeModel>(ce);
                ASSERT_TRUE(models_[ce]->Load(e.folder.string(), error)) << error;
                drivers.insert(drivers.begin(), models_[ce]->Driver());
            }
            if (e.isIop && service) drivers.push_back(vlxsim::IopVsmServiceSeam());
            m.SetDrivers(std::move(drivers));
        }
        fabric_ = std::make_unique<platform::zic::Fabric>(world());
        vlxsim::CableSystem(*fabric_, world(), entries_);
        network_ = std::make_unique<sim::net::Network>(world());
        vlxsim::NetworkSystem(*network_, world(), entries_);
        for (const auto& e : entries_) world().FindMachine(e.name)->PowerOn();
        iop_ = world().FindMachine("IOP1");
    }
    // The monitor's state of CE c's link on IOP1.
    ULONG LinkState(int c) {
        ULONG s = 0;
        bool done = false;
        Spawn(*iop_, 8, [&] {
            s = Mon_StateOf(CeIopLinkId(ELEMENT_ID_IOP1, static_cast<ULONG>(c)));
            done = true;
        });
        RunFor(sim::kNsPerMs);
        EXPECT_TRUE(done);
        return s;
    }
    std::vector<std::vector<std::u16string>> Events(ULONG code) {
        platform::EventLogFileContents log;
        std::string error;
        std::vector<std::vector<std::u16string>> found;
        if (platform::ReadEventLogFile(folder_ / "IOP1" / "eventlog" / "System.evt", log, error) < 0) return found;
        for (const auto& r : log.records) {
            if (r.eventId == code) found.push_back(r.strings);
        }
        return found;
    }

    fs::path folder_;
    std::vector<vlxsim::MachineEntry> entries_;
    std::unique_ptr<cemodel::CeModel> models_[3];
    std::unique_ptr<platform::zic::Fabric> fabric_;
    std::unique_ptr<sim::net::Network> network_;
    sim::Machine* iop_ = nullptr;
};

// The SCP's control message setting a CE's clock, sent from IOP1 to CE c as the SCP sends its
// own (client 25 to the CE firmware), answered by what the CE's transport and firmware took.
void SendTimeOfDay(ULONG ce) {
    IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(CE_TIME_OF_DAY_SIZE, 0);
    ASSERT_NE(p, nullptr);
    auto* body = static_cast<std::uint8_t*>(p->data1.buffer);
    std::memset(body, 0, CE_TIME_OF_DAY_SIZE);
    const USHORT fields[8] = {0x20, 0x26, 0x12, 0x18, 0x05, 0x03, 0x30, 0x00};
    for (int i = 0; i < 8; ++i) wire::StoreU16(body + CE_TIME_OF_DAY_FIELDS + 2 * i, fields[i]);
    ASSERT_TRUE(SealCeControlMessage(std::span(body, CE_TIME_OF_DAY_SIZE), CE_CONTROL_TIME_OF_DAY_SET));
    p->node = ce;
    p->header.kind = PACKET_KIND_CE_CONTROL;
    p->header.length = CE_TIME_OF_DAY_SIZE;
    p->header.xrn.sourceClientId = 25;
    p->header.xrn.destinationClientId = CLIENT_ID_CE_FIRMWARE;
    if (VlxIopx_SendPacket(p) != STATUS_SUCCESS) VlxIopx_DeallocatePacketResources(p);
}

TEST_F(RunnerOneIop, TheCeLinksComeOnlineAndTheScpsMessagesReachTheCes) {
    Build();
    RunFor(10 * sim::kNsPerSec);
    // The SCP's link watch made the links Ready; each CE's path open brought its own Online.
    for (int c = 1; c <= 2; ++c) {
        EXPECT_EQ(LinkState(c), LINK_STATE_ONLINE) << "CE" << c;
        ASSERT_NE(models_[c]->firmware(), nullptr);
        EXPECT_TRUE(models_[c]->firmware()->LinkIsUp(1));
    }
    // Both CEs reported ready to the one IOP.
    EXPECT_EQ(Events(0x47D4009B).size(), 2u);
    Spawn(*iop_, 8, [] {
        SendTimeOfDay(ELEMENT_ID_CE1);
        SendTimeOfDay(ELEMENT_ID_CE2);
    });
    RunFor(100 * sim::kNsPerMs);
    for (int c = 1; c <= 2; ++c) {
        SCOPED_TRACE("CE" + std::to_string(c));
        EXPECT_TRUE(models_[c]->firmware()->clockSet());
        EXPECT_GE(models_[c]->received().accepted, 1u);
        EXPECT_TRUE(models_[c]->received().refused.empty());
    }

    // CE2 powered off by the operator stops nothing: CE1 still hears the IOP.
    std::vector<vlxsim::Action> actions(1);
    std::string error;
    ASSERT_TRUE(vlxsim::ParseAction("11s", "power-off", "CE2", actions[0], error)) << error;
    vlxsim::ScheduleActions(world(), *fabric_, actions);
    RunFor(2 * sim::kNsPerSec);
    EXPECT_FALSE(world().FindMachine("CE2")->IsRunning());
    EXPECT_TRUE(iop_->IsRunning());
    const ULONG before = models_[1]->received().accepted;
    Spawn(*iop_, 8, [] { SendTimeOfDay(ELEMENT_ID_CE1); });
    RunFor(100 * sim::kNsPerMs);
    EXPECT_EQ(models_[1]->received().accepted, before + 1);

    // CE2's link taken out (as the fault handler's removal will): its drain ends.
    NTSTATUS status = STATUS_PENDING;
    Spawn(*iop_, 8, [&] {
        VlxIopx_SynchronizeExecution(nullptr, [](PVOID s) -> BOOLEAN {
            *static_cast<NTSTATUS*>(s) = Iopx_SetPathState(CeIopLinkId(ELEMENT_ID_IOP1, ELEMENT_ID_CE2), LINK_STATE_OFFLINE);
            return TRUE;
        }, &status);
    });
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(LinkState(2), LINK_STATE_OFFLINE);
    RunFor(2 * sim::kNsPerSec);
    ZicxState* z = nullptr;
    Spawn(*iop_, 8, [&] { z = ZicxCurrent(); });
    RunFor(sim::kNsPerMs);
    ASSERT_NE(z, nullptr);
    EXPECT_FALSE(z->drainUnderWay[1]);
    EXPECT_GE(z->drainsEnded, 1u);
    EXPECT_TRUE(iop_->IsRunning());
}

// Running CEs send their time of day every TimeOfDayInterval as compared traffic, from a clock
// ClockOffset ahead of the IOP's: the IOP takes one message per interval, posts the difference
// once, and its system-management service moves its clock, after which the times agree.
TEST_F(RunnerOneIop, TheCesTimeOfDayMovesTheIopsClock) {
    Build({"RunningIops=1", "TimeOfDayInterval=5s", "ClockOffset=+2s"}, true);
    RunFor(4 * sim::kNsPerSec);
    // The CE links Active, as the CEs' activation makes them: the card compares the pair's traffic.
    for (int c = 1; c <= 2; ++c) {
        ASSERT_EQ(LinkState(c), LINK_STATE_ONLINE);
        struct Arg {
            ULONG link;
            NTSTATUS status;
        } arg{CeIopLinkId(ELEMENT_ID_IOP1, static_cast<ULONG>(c)), STATUS_PENDING};
        Spawn(*iop_, 8, [&arg] {
            VlxIopx_SynchronizeExecution(nullptr, [](PVOID a) -> BOOLEAN {
                auto* x = static_cast<Arg*>(a);
                x->status = Iopx_SetPathState(x->link, LINK_STATE_ACTIVE);
                return TRUE;
            }, &arg);
        });
        RunFor(sim::kNsPerMs);
        ASSERT_EQ(arg.status, STATUS_SUCCESS);
    }
    RunFor(38 * sim::kNsPerSec);
    TodState tod;
    LONGLONG clock = 0;
    Spawn(*iop_, 8, [&] {
        tod = Tod();
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        clock = now.QuadPart;
    });
    RunFor(sim::kNsPerMs);
    EXPECT_GE(tod.ceMessages, 6u);  // one per interval, the two CEs' copies compared into one
    EXPECT_LE(tod.ceMessages, 8u);
    EXPECT_EQ(tod.deltaEvents, 1u);
    EXPECT_EQ(tod.stampEvents, 0u);
    // The IOP's clock now runs ClockOffset ahead of the one it started with, within the tolerance.
    const LONGLONG apart = clock - (sim::kWorldEpoch + static_cast<LONGLONG>(Now() / 100)) - 20'000'000;
    EXPECT_LT(apart < 0 ? -apart : apart, 5'000'000);
    int set = 0;
    for (const std::string& line : iop_->DebugLines()) set += line.find("IopVsmServiceSeam: system time set") != std::string::npos;
    EXPECT_EQ(set, 1);
    int sent = 0;
    for (const std::string& line : world().FindMachine("CE2")->DebugLines()) {
        sent += line.find("tx CeTimeOfDayReport code=49") != std::string::npos;
    }
    EXPECT_GE(sent, 6);
    EXPECT_FALSE(iop_->LastBugCheck().has_value());
}

}  // namespace
