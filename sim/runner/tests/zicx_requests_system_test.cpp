// The ZIC transport's system-management functions as the operator reaches them: vlxsim's request
// action hands each request to an IOP's monitor at a virtual instant, the monitor's provider
// passes the transport's codes on, and what comes back is read from the timeline, the event logs
// and the fault handler's history file.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "include/ids.h"
#include "include/wire.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/zic/fabric.h"
#include "sim/cemodel/ce_model.h"
#include "sim/net/network.h"
#include "sim/runner/options.h"
#include "sim/runner/system_folder.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/tests/fh_hrl_test.h"
#include "src/zicx/zicx.h"
#include "tests/support/world_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace zic = platform::zic;

class RunnerZicxRequests : public vlxtest::WorldFixture {
protected:
    // The default system (both IOPs) or its one-IOP form (IOP1 alone, OvixType 18); `edit`
    // changes an IOP's registry before the run, `ceSettings` are given to both CEs' models.
    void Build(bool oneIop, const std::function<void(const std::string&, platform::Registry&)>& edit = nullptr,
               const std::vector<std::pair<std::string, std::string>>& ceSettings = {}) {
        std::string error;
        folder_ = dir() / "sys";
        ASSERT_TRUE(vlxsim::MakeDefaultSystem(folder_, error)) << error;
        if (oneIop) fs::remove_all(folder_ / "IOP2");
        for (const char* iop : {"IOP1", "IOP2"}) {
            if (!fs::exists(folder_ / iop)) continue;
            platform::Registry reg;
            ASSERT_FALSE(reg.LoadFile(folder_ / iop / "registry.reg").has_value());
            if (oneIop) {
                ASSERT_EQ(reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Monitor", "OvixType", 18),
                          STATUS_SUCCESS);
            }
            if (edit) edit(iop, reg);
            ASSERT_EQ(reg.SaveFile(folder_ / iop / "registry.reg"), STATUS_SUCCESS);
        }
        ASSERT_TRUE(vlxsim::ReadSystem(folder_, entries_, error)) << error;
        for (const auto& e : entries_) {
            sim::Machine& m = world().AddMachine(e.name, e.folder.string());
            std::vector<std::string> missing;
            std::vector<sim::DriverSpec> drivers = vlxsim::DriversToLoad(e.folder / "registry.reg", missing);
            if (!e.isIop) {
                const int ce = e.name[2] - '0';
                models_[ce] = std::make_unique<cemodel::CeModel>(ce);
                ASSERT_TRUE(models_[ce]->Load(e.folder.string(), error)) << error;
                for (const auto& [name, value] : ceSettings) ASSERT_TRUE(models_[ce]->Set(name, value, error)) << error;
                drivers.insert(drivers.begin(), models_[ce]->Driver());
            }
            m.SetDrivers(std::move(drivers));
        }
        fabric_ = std::make_unique<zic::Fabric>(world());
        vlxsim::CableSystem(*fabric_, world(), entries_);
        network_ = std::make_unique<sim::net::Network>(world());
        vlxsim::NetworkSystem(*network_, world(), entries_);
        for (const auto& e : entries_) world().FindMachine(e.name)->PowerOn();
    }
    // The operator's "--at TIME:request=...:IOPn", scheduled as vlxsim schedules it.
    void Request(const std::string& at, const std::string& what, const std::string& iop) {
        std::vector<vlxsim::Action> actions(1);
        std::string error;
        ASSERT_TRUE(vlxsim::ParseAction(at, what, iop, actions[0], error)) << error;
        vlxsim::ScheduleRequestActions(world(), actions);
    }
    // The timeline's lines of one machine from `from` on.
    std::vector<std::string> Lines(const std::string& machine, std::size_t from = 0) {
        std::vector<std::string> out;
        const auto& t = world().Timeline();
        for (std::size_t i = from; i < t.size(); ++i) {
            if (t[i].machine == machine) out.push_back(t[i].text);
        }
        return out;
    }
    ULONG LinkState(const std::string& iop, ULONG iopId, ULONG ce) {
        ULONG s = 0;
        Spawn(*world().FindMachine(iop), 8, [&] { s = Mon_StateOf(CeIopLinkId(iopId, ce)); });
        RunFor(sim::kNsPerMs);
        return s;
    }
    std::vector<platform::EventLogRecord> Events(const std::string& iop, ULONG code) {
        platform::EventLogFileContents log;
        std::string error;
        std::vector<platform::EventLogRecord> found;
        if (platform::ReadEventLogFile(folder_ / iop / "eventlog" / "System.evt", log, error) < 0) return found;
        for (const auto& r : log.records) {
            if (r.eventId == code) found.push_back(r);
        }
        return found;
    }

    fs::path folder_;
    std::vector<vlxsim::MachineEntry> entries_;
    std::unique_ptr<cemodel::CeModel> models_[3];
    std::unique_ptr<zic::Fabric> fabric_;
    std::unique_ptr<sim::net::Network> network_;
};

// The bytes of the reply line "field CODE length N: XX XX ..." as the timeline shows them.
std::vector<std::uint8_t> FieldBytes(const std::vector<std::string>& lines, ULONG code) {
    const std::string prefix = "  field " + std::to_string(code) + " length ";
    std::vector<std::uint8_t> bytes;
    for (const std::string& line : lines) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::istringstream in(line.substr(line.find(':') + 1));
        unsigned v = 0;
        while (in >> std::hex >> v) bytes.push_back(static_cast<std::uint8_t>(v));
    }
    return bytes;
}

// The counters' Show to IOP1 answers with its 328 bytes, the DMA lists allocated among them:
// the default 60, or what IOP1's Parameters say.
class RunnerZicxCounters : public RunnerZicxRequests, public ::testing::WithParamInterface<ULONG> {};

TEST_P(RunnerZicxCounters, ShowAnswersWithTheDmaListsAllocated) {
    const ULONG descs = GetParam();
    Build(true, [&](const std::string&, platform::Registry& reg) {
        if (descs != 0) reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Services\\VlxZicx\\Parameters", "DmaListDescs", descs);
    });
    Request("10s", "request=185503,flags=1", "IOP1");
    RunFor(11 * sim::kNsPerSec);
    EXPECT_EQ(LinkState("IOP1", ELEMENT_ID_IOP1, ELEMENT_ID_CE1), LINK_STATE_ONLINE);
    const std::vector<std::string> lines = Lines("IOP1");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "reply to request 185503 on IOP1: response 0x00000000 flags 0x00200001"),
              lines.end());
    const std::vector<std::uint8_t> counters = FieldBytes(lines, 180061);
    ASSERT_EQ(counters.size(), 328u);
    EXPECT_EQ(wire::LoadU32(&counters[320]), descs == 0 ? 60u : descs);
    // The CEs' ready reports and keep-alives came in: receive DMA has completed on both queues.
    EXPECT_NE(wire::LoadU32(&counters[32]), 0u);
    EXPECT_NE(wire::LoadU32(&counters[36]), 0u);
    EXPECT_TRUE(world().FindMachine("IOP1")->IsRunning());
}
INSTANTIATE_TEST_SUITE_P(DmaListDescs, RunnerZicxCounters, ::testing::Values(0u, 20u));

}  // namespace
