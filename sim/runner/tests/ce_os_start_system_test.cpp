// The default system with the CEs' own operating systems (the real CE transport's system): what
// it writes, and a CE that the IOPs boot ending its firmware's boot script in its own operating
// system with the drivers of its registry, not loading them at power-on.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/registry/registry.h"
#include "sim/runner/system_folder.h"
#include "sim/runner/tests/system_fixture.h"

namespace {

std::string ReadAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class CeOsStart : public vlxtest::SystemFixture {
protected:
    void MakeRealSystem() {
        std::string error;
        folder_ = dir() / "sys";
        ASSERT_TRUE(vlxsim::MakeDefaultSystem(folder_, error, vlxsim::CeTransport::Real)) << error;
    }
    // The first timeline entry of `machine` holding `text`, and its place (npos: none).
    std::size_t At(const std::string& machine, const std::string& text) const {
        const auto& t = world_->Timeline();
        for (std::size_t i = 0; i < t.size(); ++i) {
            if (t[i].machine == machine && t[i].text.find(text) != std::string::npos) return i;
        }
        return std::string::npos;
    }
};

// What each system writes: the CEs' settings file and the IOPs' automatic synchronisation.
TEST_F(CeOsStart, EachSystemWritesWhatItsCesRun) {
    struct Case {
        vlxsim::CeTransport ces;
        const char* scripted;
        ULONG autoSynch;
        const char* mode;        // a CE that runs its own operating system does so in lockstep,
        const char* processors;  // on processor 0 alone
    } const cases[] = {{vlxsim::CeTransport::Real, "0", 1, "single", "1"},
                       {vlxsim::CeTransport::Scripted, "1", 1, "ordinary", "2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scripted);
        std::string error;
        const auto folder = dir() / (std::string("sys") + c.scripted);
        ASSERT_TRUE(vlxsim::MakeDefaultSystem(folder, error, c.ces)) << error;
        for (const char* ce : {"CE1", "CE2"}) {
            const std::string settings = ReadAll(folder / ce / "ce-model.txt");
            EXPECT_NE(settings.find(std::string("\nScriptedTransport=") + c.scripted + "\n"), std::string::npos) << settings;
            EXPECT_NE(settings.find(std::string("\nMode=") + c.mode + "\n"), std::string::npos) << settings;
            EXPECT_NE(settings.find(std::string("\nProcessorCount=") + c.processors + "\n"), std::string::npos);
        }
        for (const char* iop : {"IOP1", "IOP2"}) {
            platform::Registry reg;
            ASSERT_FALSE(reg.LoadFile(folder / iop / "registry.reg").has_value());
            for (const char* name : {"Ce1AutoSynch", "Ce2AutoSynch"}) EXPECT_EQ(reg.GetDword(kScpKey, name), c.autoSynch) << name;
        }
    }
}

// CE1 is booted by the IOPs as always; at the end of its boot script its operating system starts
// and loads what its registry names that the build has (VlxCep32), which nothing loaded at
// power-on. No version report of the scripted transport reaches the IOPs.
TEST_F(CeOsStart, ABootedCeLoadsItsDriversWhenItsOperatingSystemStarts) {
    ASSERT_NO_FATAL_FAILURE(MakeRealSystem());
    ASSERT_NO_FATAL_FAILURE(StartAsVlxsim());
    ASSERT_TRUE(RunUntil([this] { return At("CE1", "driver VlxCep32 loaded") != std::string::npos; }, 60 * sim::kNsPerSec));
    const std::size_t handed = At("CE1", "ZIC firmware: boot script done, the card handed to the CE's operating system");
    ASSERT_NE(handed, std::string::npos);
    EXPECT_LT(At("CE1", "boot complete, 1 driver(s) loaded"), handed) << "the firmware alone at power-on";
    EXPECT_LT(handed, At("CE1", "driver VlxCep32 loaded"));
    EXPECT_EQ(models_[1]->firmware()->phase(), cemodel::Phase::OsOwnsCard);
    EXPECT_EQ(At("CE2", "driver VlxCep32 loaded"), std::string::npos) << "CE2 is not booted";
    EXPECT_EQ(At("world", "MultiBootFlag"), std::string::npos);
    for (const auto& line : world_->FindMachine("CE1")->DebugLines()) {
        EXPECT_EQ(line.find("tx CeVersionReport"), std::string::npos) << line;
    }

    // The service's orderly shutdown (the IOPs' 0x87D40063): the CE's kernel shuts down, its HAL
    // restarts the CE, which powers on as firmware and waits to be booted.
    const std::size_t before = world_->Timeline().size();
    vlxsim_->ceService().ShutDownCeOs();
    auto poweredOnAgain = [&] {
        const auto& t = world_->Timeline();
        for (std::size_t i = before; i < t.size(); ++i) {
            if (t[i].machine == "CE1" && t[i].text.find("ZIC firmware: powered on") != std::string::npos) return true;
        }
        return false;
    };
    ASSERT_TRUE(RunUntil(poweredOnAgain, 30 * sim::kNsPerSec));
    std::size_t said = 0;
    for (const auto& line : world_->FindMachine("CE1")->DebugLines()) {
        said += line.find("CeVsmServiceSeam: the CE operating system shuts down (event 0x87D40063)") != std::string::npos;
    }
    EXPECT_EQ(said, 1u);
    EXPECT_EQ(world_->FindMachine("CE1")->LastStopCause(), sim::StopCause::Restart);
}

// IOPs that boot both CEs need the scripted transport on both: the timeline says so at the start.
TEST_F(CeOsStart, MultiBootWithoutTheScriptedTransportIsSaidOnTheTimeline) {
    ASSERT_NO_FATAL_FAILURE(MakeRealSystem());
    for (const char* iop : {"IOP1", "IOP2"}) {
        platform::Registry reg;
        ASSERT_FALSE(reg.LoadFile(folder_ / iop / "registry.reg").has_value());
        ASSERT_NO_FATAL_FAILURE(SetScp(reg, "MultiBootFlag", 1));
        ASSERT_EQ(reg.SaveFile(folder_ / iop / "registry.reg"), STATUS_SUCCESS);
    }
    ASSERT_NO_FATAL_FAILURE(StartAsVlxsim());
    for (const char* ce : {"CE1", "CE2"}) {
        EXPECT_NE(At("world", std::string("MultiBootFlag 1 needs ScriptedTransport=1 on both CEs: ") + ce), std::string::npos)
            << ce;
    }
}

}  // namespace
