// The default system as vlxsim runs it, with the CEs' own operating systems and the real CE
// transport: CE1 booted by both IOPs and Active, its system-management service reporting itself,
// its device tree as the bus filter leaves it, and the orderly shutdowns of the CE operating
// system and of the CE machine.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "include/ids.h"
#include "sim/runner/options.h"
#include "sim/runner/system_folder.h"
#include "sim/runner/tests/system_fixture.h"
#include "sim/runner/vsm_service_seam.h"
#include "src/mon/mon/mon.h"

namespace {

class RealTransport : public vlxtest::SystemFixture {
protected:
    // The default system; `ce1Model` lines are added to CE1's ce-model.txt before it runs.
    void Start(const std::string& ce1Model = "") {
        std::string error;
        folder_ = dir() / "sys";
        ASSERT_TRUE(vlxsim::MakeDefaultSystem(folder_, error, vlxsim::CeTransport::Real)) << error;
        if (!ce1Model.empty()) {
            std::ofstream model(folder_ / "CE1" / "ce-model.txt", std::ios::app);
            model << ce1Model << "\n";
            ASSERT_TRUE(model.good());
        }
        ASSERT_NO_FATAL_FAILURE(StartAsVlxsim());
    }
    bool Ce1LogHas(const std::string& text) {
        for (const auto& line : world().FindMachine("CE1")->DebugLines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    void Act(const std::string& what, const std::string& target) {
        vlxsim::Action a;
        std::string error;
        ASSERT_TRUE(vlxsim::ParseAction(std::to_string(Now() + sim::kNsPerMs) + "ns", what, target, a, error)) << error;
        vlxsim_->Schedule({a});
    }
    ULONG State(const char* iop, ULONG element) {
        ULONG s = 0;
        bool read = false;
        Spawn(*world().FindMachine(iop), 8, [&] {
            s = Mon_StateOf(element);
            read = true;
        });
        EXPECT_TRUE(RunUntil([&] { return read; }));
        return s;
    }
    // Timeline entries of `machine` from entry `from` on that hold `text`.
    std::size_t Count(const std::string& machine, const std::string& text, std::size_t from = 0) const {
        const auto& t = world_->Timeline();
        std::size_t n = 0;
        for (std::size_t i = from; i < t.size(); ++i) n += t[i].machine == machine && t[i].text.find(text) != std::string::npos;
        return n;
    }
    // Runs until CE1 is Active on both IOPs and its service has reported itself.
    void RunUntilCe1Serves() {
        ASSERT_TRUE(RunUntil([&] {
            sim::Machine* ce1 = world().FindMachine("CE1");
            return Count("IOP1", "event 0x47D4000D") >= 1 && Count("IOP2", "event 0x47D4000D") >= 1 && ce1->IsRunning() &&
                   vlxsim::CeServiceCountsOf(*ce1).reports >= 1;
        }, 90 * sim::kNsPerSec));
        for (const char* iop : {"IOP1", "IOP2"}) {
            EXPECT_EQ(State(iop, ELEMENT_ID_CE1), CE_STATE_ACTIVE) << iop;
            EXPECT_EQ(State(iop, ELEMENT_ID_CE2), CE_STATE_READY) << iop << ": CE2 stays Ready beside it";
        }
        EXPECT_EQ(models_[1]->firmware()->phase(), cemodel::Phase::OsOwnsCard);
    }
};

TEST_F(RealTransport, CeOneBootsWithItsOwnTransportAndItsServiceReportsItself) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(RunUntilCe1Serves());
    // The card's function driver, as the Plug and Play manager started it.
    std::size_t started = 0;
    for (const auto& line : world().FindMachine("CE1")->DebugLines()) {
        started += line.find("PnP: PCI\\VEN_7A5C&DEV_0003 class 0x028000 started with VlxCex") != std::string::npos;
    }
    EXPECT_GE(started, 1u);
    EXPECT_EQ(Count("IOP1", "event 0x87D40079") + Count("IOP2", "event 0x87D40079"), 0u);
}

// CE1's device tree: the card with its driver, the transport's three children without theirs,
// and none of the CE's own network adapter, SCSI controller and display controller, which the
// bus filter hides; with BASEVIDEO the display controller is seen.
struct TreeCase {
    const char* what;
    std::string model;
    bool display;
};

class RealTransportTree : public RealTransport, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(RealTransportTree, CeOneSeesTheCardAndTheTransportsChildrenButNotTheRedirectedDevices) {
    const TreeCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(c.model));
    ASSERT_NO_FATAL_FAILURE(RunUntilCe1Serves());
    EXPECT_TRUE(Ce1LogHas("PnP: PCI\\VEN_7A5C&DEV_0003 class 0x028000 started with VlxCex"));
    for (const char* child : {"Video", "Keyboard", "Mouse"}) {
        EXPECT_TRUE(Ce1LogHas(std::string("\"Corvantis ") + child + " Redirector\" has no driver")) << child;
    }
    EXPECT_FALSE(Ce1LogHas("class 0x020000"));
    EXPECT_FALSE(Ce1LogHas("class 0x010000"));
    EXPECT_EQ(Ce1LogHas("PnP: PCI\\VEN_5643&DEV_0301 class 0x030000 has no driver"), c.display);
}

INSTANTIATE_TEST_SUITE_P(Table, RealTransportTree,
                         ::testing::Values(TreeCase{"Default", "", false}, TreeCase{"BaseVideo", "BootOptions=BASEVIDEO", true}),
                         [](const ::testing::TestParamInfo<TreeCase>& i) { return std::string(i.param.what); });

// An orderly shutdown of the CE machine: its transport's shutdown notice (code 2, reason 2)
// reaches both IOPs before it powers off, so that both end the CE operating system as shut
// down; no machine stops.
TEST_F(RealTransport, AnOrderlyShutdownOfTheCeMachineAnnouncesItToBothIops) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(RunUntilCe1Serves());
    const std::size_t from = world_->Timeline().size();
    ASSERT_NO_FATAL_FAILURE(Act("shutdown", "CE1"));
    ASSERT_TRUE(RunUntil([&] { return Count("IOP1", "event 0x87D40019", from) == 1 && Count("IOP2", "event 0x87D40019", from) == 1; },
                         30 * sim::kNsPerSec));
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_TRUE(world().FindMachine(iop)->IsRunning()) << iop;
        EXPECT_EQ(Count(iop, "event 0x87D40079", from), 0u) << iop;
    }
    EXPECT_FALSE(world().FindMachine("CE1")->IsRunning());
}

// 181030: the CE operating system shuts down in order (the IOPs' 0x87D40063 reaches the CE's
// service), CE1 restarts, both IOPs remove it and end the CE operating system, and CE1 is booted
// again; no bug-check stop is reported.
TEST_F(RealTransport, AnOrderlyShutdownOfTheCeOperatingSystemFinishes) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(RunUntilCe1Serves());
    const std::size_t from = world_->Timeline().size();
    ASSERT_NO_FATAL_FAILURE(Act("request=181030", "IOP1"));
    ASSERT_TRUE(RunUntil([&] {
        return Count("IOP1", "event 0x87D40019", from) == 1 && Count("IOP2", "event 0x87D40019", from) == 1 &&
               Count("IOP1", "event 0x47D4006D", from) == 1;
    }, 30 * sim::kNsPerSec));
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_EQ(Count(iop, "event 0x47D4000E", from), 1u) << iop;
        EXPECT_EQ(Count(iop, "event 0x87D40079", from), 0u) << iop;
    }
    std::size_t said = 0;
    for (const auto& line : world().FindMachine("CE1")->DebugLines()) {
        said += line.find("CeVsmServiceSeam: the CE operating system shuts down (event 0x87D40063)") != std::string::npos;
    }
    EXPECT_EQ(said, 1u);
    // The CE is booted again once it reports ready.
    ASSERT_TRUE(RunUntil([&] { return Count("IOP1", "event 0x47D4000D", from) >= 1; }, 90 * sim::kNsPerSec));
}

}  // namespace
