// The default system as vlxsim builds it, with scripted IOP ends on the IOPs' cards: both CEs'
// firmware models report ready on both links, and a model setting given for one CE at a virtual
// instant reaches that CE only.
#include <gtest/gtest.h>

#include "include/ce_control.h"
#include "sim/cemodel/ce_model.h"
#include "sim/runner/options.h"
#include "sim/runner/system_folder.h"
#include "src/zicapi/tests/zic_fixture.h"

namespace {

namespace zic = platform::zic;

class RunnerCeModels : public vlxtest::WorldFixture {};

TEST_F(RunnerCeModels, BothCesReportReadyOnBothIopCardsAndTheirLinksAndRestartsShow) {
    std::string error;
    const auto folder = dir() / "sys";
    ASSERT_TRUE(vlxsim::MakeDefaultSystem(folder, error, vlxsim::CeTransport::Scripted)) << error;
    std::vector<vlxsim::MachineEntry> entries;
    ASSERT_TRUE(vlxsim::ReadSystem(folder, entries, error)) << error;
    std::unique_ptr<cemodel::CeModel> models[4];
    cemodel::CeModel* modelOf[4] = {};
    for (const auto& e : entries) {
        ASSERT_TRUE(e.isIop || std::filesystem::exists(e.folder / cemodel::kSettingsFile)) << e.name;
        sim::Machine& m = world().AddMachine(e.name, e.folder.string());
        if (e.isIop) continue;
        const int ce = e.name[2] - '0';
        models[ce] = std::make_unique<cemodel::CeModel>(ce);
        ASSERT_TRUE(models[ce]->Load(e.folder.string(), error)) << error;
        modelOf[ce] = models[ce].get();
        m.SetDrivers({models[ce]->Driver(m)});
    }
    zic::Fabric fabric(world());
    vlxsim::CableSystem(fabric, world(), entries);
    std::vector<vlxsim::Action> actions(1);
    ASSERT_TRUE(vlxsim::ParseAction("1s", "model.ReadyVersion=3", "CE2", actions[0], error)) << error;
    actions[0].origin = "--at 1s:model.ReadyVersion=3:CE2";
    ASSERT_TRUE(vlxsim::CheckTargets(actions, {"IOP1", "IOP2", "CE1", "CE2"}, {}, error)) << error;
    vlxsim::ScheduleModelActions(world(), modelOf, actions);
    for (const auto& e : entries) world().FindMachine(e.name)->PowerOn();
    // Until the timed setting has reached CE2 and both CEs wait for their IOPs.
    ASSERT_TRUE(RunUntil([&] {
        for (int c = 1; c <= 2; ++c) {
            if (modelOf[c]->firmware() == nullptr || modelOf[c]->firmware()->phase() != cemodel::Phase::Waiting) return false;
        }
        return modelOf[2]->SettingText("ReadyVersion") == "ReadyVersion=3";
    }, 10 * sim::kNsPerSec));

    // The IOPs' ends: each IOP's card set up, both its ports Ready.
    zictest::Node iops[3];
    for (int i = 1; i <= 2; ++i) {
        zictest::Node& n = iops[i];
        n.machine = world().FindMachine("IOP" + std::to_string(i));
        n.card = fabric.IopCard(i);
        n.role = ZIC_ROLE_IOP;
        n.Prepare();
        bool done = false;
        Spawn(*n.machine, 12, [&] {
            ASSERT_EQ(n.Initialize(), STATUS_SUCCESS);
            for (ULONG p = 1; p <= 2; ++p) ZicApiSetPortState(&n.adapter, p, zic::PORT_READY, nullptr);
            done = true;
        });
        ASSERT_TRUE(RunUntil([&] { return done; }));
    }
    auto count = [&](int c, const std::string& text) {
        std::size_t n = 0;
        for (const std::string& line : world().FindMachine("CE" + std::to_string(c))->DebugLines()) {
            n += line.find(text) != std::string::npos;
        }
        return n;
    };
    ASSERT_TRUE(RunUntil([&] {
        for (int c = 1; c <= 2; ++c) {
            for (int p = 1; p <= 2; ++p) {
                if (count(c, "VlxCeModel: tx CeReady code=26 port=" + std::to_string(p)) == 0) return false;
            }
        }
        return true;
    }));
    for (int c = 1; c <= 2; ++c) {
        SCOPED_TRACE("CE" + std::to_string(c));
        const std::string version = c == 2 ? "version=3" : "version=2";
        for (int p = 1; p <= 2; ++p) {
            std::size_t n = 0;
            for (const std::string& line : world().FindMachine("CE" + std::to_string(c))->DebugLines()) {
                n += line.find("VlxCeModel: tx CeReady code=26 port=" + std::to_string(p) + " " + version) != std::string::npos;
            }
            EXPECT_EQ(n, 1u) << "port " << p;
        }
    }
    // A cut cable is a port that goes down; restored, the link comes up with a new ready message.
    ASSERT_TRUE(fabric.ActOnCable("CE1-IOP2", zic::Fabric::CableAction::Cut));
    ASSERT_TRUE(RunUntil([&] { return count(1, "VlxCeModel: port 2 down") != 0; }));
    EXPECT_EQ(count(1, "VlxCeModel: port 2 down"), 1u);
    EXPECT_EQ(count(1, "VlxCeModel: port 1 down"), 0u);
    EXPECT_EQ(count(2, "down"), 0u);
    ASSERT_TRUE(fabric.ActOnCable("CE1-IOP2", zic::Fabric::CableAction::Restore));
    ASSERT_TRUE(RunUntil([&] { return count(1, "VlxCeModel: tx CeReady code=26 port=2") >= 2; }));
    EXPECT_EQ(count(1, "VlxCeModel: tx CeReady code=26 port=2"), 2u);
    // A CE restarted by the operator comes back as from power-on.
    world().FindMachine("CE2")->Restart("restart by the operator");
    fabric.HostReset(*fabric.CeCard(2));
    // Until CE2 waits again with a new ready message on each port.
    ASSERT_TRUE(RunUntil([&] {
        const cemodel::Firmware* f = modelOf[2]->firmware();
        return f != nullptr && f->phase() == cemodel::Phase::Waiting &&
               count(2, "VlxCeModel: tx CeReady code=26 port=1") >= 2 && count(2, "VlxCeModel: tx CeReady code=26 port=2") >= 2;
    }, 10 * sim::kNsPerSec));
    EXPECT_EQ(count(2, "VlxCeModel: power on"), 2u);
    EXPECT_EQ(count(2, "VlxCeModel: tx CeReady code=26 port=1 version=3"), 2u) << "the setting stays with the CE";
    EXPECT_EQ(modelOf[2]->firmware()->phase(), cemodel::Phase::Waiting);
    // Each IOP card holds one ready message from each CE, in the queue of that CE's port (and
    // CE1's second one on IOP2, CE2's second ones on both).
    for (int i = 1; i <= 2; ++i) {
        for (int c = 1; c <= 2; ++c) {
            ULONG packet = 0, end = 0, bits = 0;
            PULONG entry = nullptr;
            PUCHAR cursor = nullptr;
            bool done = false;
            NTSTATUS first = 0, second = 0;
            ULONG pathOpenBytes = 0, readyBytes = 0;
            Spawn(*iops[i].machine, 12, [&] {
                // The CE transport's path-open request comes first, then the ready message.
                ZicApiGetReceiveEntry(&iops[i].adapter, static_cast<ULONG>(c), &cursor, &packet, &end, &entry, &bits);
                pathOpenBytes = entry != nullptr ? ZicApiControlWordLength(entry) : 0;
                first = ZicApiGetReceiveEntry(&iops[i].adapter, static_cast<ULONG>(c), &cursor, &packet, &end, &entry, &bits);
                readyBytes = first == STATUS_SUCCESS ? ZicApiControlWordLength(entry) : 0;
                second = ZicApiGetReceiveEntry(&iops[i].adapter, static_cast<ULONG>(c), &cursor, &packet, &end, &entry, &bits);
                done = true;
            });
            ASSERT_TRUE(RunUntil([&] { return done; }));
            EXPECT_EQ(pathOpenBytes, 36u + 8u);
            EXPECT_EQ(first, STATUS_SUCCESS) << "IOP" << i << " from CE" << c;
            EXPECT_EQ(readyBytes, 36u + 364u);
            EXPECT_EQ(second == STATUS_SUCCESS, c == 2 || i == 2) << "IOP" << i << " from CE" << c;
        }
    }
}

}  // namespace
