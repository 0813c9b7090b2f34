// vlxsim as an operator runs it: its timeline, its trace hash, and its errors.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/registry/registry.h"
#include "tests/support/world_fixture.h"

namespace {

struct Outcome {
    int exitCode;
    std::string out;
    std::string LastLine() const {
        std::string s = out;
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s.substr(s.rfind('\n') + 1);
    }
};

Outcome Vlxsim(const std::string& args) {
    const std::string command = std::string(VLXSIM_PATH) + " " + args + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    Outcome run{-1, ""};
    if (pipe == nullptr) return run;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) run.out += buf;
    const int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class VlxsimRun : public vlxtest::WorldFixture {};

TEST_F(VlxsimRun, SameSeedSameHashAndOperatorActionsShowInTheTimeline) {
    // The restart of IOP1 falls on the same instant as its management thread's periodic wake-up.
    const std::string acts =
        " --until 20s --at 2s:crash:IOP2 --at 5s:power-on:IOP2 --at 8s:restart:CE1 --at 12s:power-off:CE2"
        " --at 15s:restart:IOP1";
    const Outcome a = Vlxsim("--seed 3" + acts);
    const Outcome b = Vlxsim("--seed 3" + acts);
    const Outcome c = Vlxsim("--seed 4" + acts);
    ASSERT_EQ(a.exitCode, 0) << a.out;
    EXPECT_EQ(c.exitCode, 0) << c.out;
    EXPECT_EQ(a.LastLine().rfind("trace-hash ", 0), 0u) << a.out;
    EXPECT_EQ(a.LastLine().size(), std::string("trace-hash ").size() + 16);
    EXPECT_EQ(a.LastLine(), b.LastLine());
    EXPECT_NE(a.LastLine(), c.LastLine());
    for (const char* expected : {"IOP2  *** STOP: 0x000000E2", "IOP2  power on", "CE1   restart by the operator",
                                 "CE2   power off by the operator", "IOP1  boot complete", "16.000000  IOP1  power on"}) {
        EXPECT_NE(a.out.find(expected), std::string::npos) << expected << "\n" << a.out;
    }
}

TEST_F(VlxsimRun, SystemFolderIsMadeOnceThenRunAsEdited) {
    const std::string system = (dir() / "sys").string();
    const Outcome first = Vlxsim("--system " + system + " --until 1s");
    ASSERT_EQ(first.exitCode, 0) << first.out;
    EXPECT_NE(first.out.find("(default system)"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir() / "sys" / "IOP1" / "registry.reg"));
    EXPECT_TRUE(std::filesystem::exists(dir() / "sys" / "CE2" / "eventlog" / "System.evt"));

    // A person removes CE2 and breaks CE1's registry file.
    std::filesystem::remove_all(dir() / "sys" / "CE2");
    const Outcome second = Vlxsim("--system " + system + " --until 1s");
    EXPECT_EQ(second.exitCode, 0) << second.out;
    EXPECT_EQ(second.out.find("CE2"), std::string::npos);
    {
        std::ofstream reg(dir() / "sys" / "CE1" / "registry.reg", std::ios::app);
        reg << "[HKEY_LOCAL_MACHINE\\SYSTEM\\Broken\n";
    }
    const Outcome broken = Vlxsim("--system " + system);
    EXPECT_EQ(broken.exitCode, 1);
    EXPECT_NE(broken.out.find("CE1/registry.reg: line"), std::string::npos) << broken.out;
}

TEST_F(VlxsimRun, IopsLoadTheMonitorAndOneWithoutItsKeyStops) {
    const std::string system = (dir() / "sys").string();
    const Outcome first = Vlxsim("--system " + system + " --until 2s");
    ASSERT_EQ(first.exitCode, 0) << first.out;
    for (const char* expected : {"IOP1  driver VlxMon loaded", "IOP2  driver VlxMon loaded", "IOP1  driver VlxEvtP loaded"}) {
        EXPECT_NE(first.out.find(expected), std::string::npos) << expected << "\n" << first.out;
    }
    EXPECT_EQ(first.out.find("STOP"), std::string::npos) << first.out;

    // IOP2's Monitor key removed: IOP2 stops with an invalid IOP id, IOP1 runs on.
    platform::Registry reg;
    const auto file = dir() / "sys" / "IOP2" / "registry.reg";
    ASSERT_FALSE(reg.LoadFile(file).has_value());
    ASSERT_EQ(reg.DeleteKeyTree("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Monitor"), STATUS_SUCCESS);
    const Outcome second = Vlxsim("--system " + system + " --until 5s");
    EXPECT_EQ(second.exitCode, 0) << second.out;
    EXPECT_NE(second.out.find("IOP2  *** STOP: 0xC7D400A7"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("IOP1  driver VlxMon loaded"), std::string::npos) << second.out;
    EXPECT_EQ(second.out.find("IOP1  *** STOP"), std::string::npos) << second.out;
}

TEST_F(VlxsimRun, IopsWaitForTheirTransportsAndOneBootedWithNovlxStaysOffline) {
    const std::string system = (dir() / "sys").string();
    ASSERT_EQ(Vlxsim("--system " + system + " --until 1s").exitCode, 0);
    platform::Registry reg;
    const auto file = dir() / "sys" / "IOP2" / "registry.reg";
    ASSERT_FALSE(reg.LoadFile(file).has_value());
    ASSERT_EQ(reg.SetString("HKLM\\SYSTEM\\CurrentControlSet\\Control", "SystemStartOptions", "FASTDETECT NOVLX"),
              STATUS_SUCCESS);
    ASSERT_EQ(reg.SaveFile(file), STATUS_SUCCESS);

    const Outcome run = Vlxsim("--system " + system + " --until 130s");
    ASSERT_EQ(run.exitCode, 0) << run.out;
    // IOP1 waits out its start-up interval and names each transport that never registered.
    for (const char* expected : {"IOP1  event 0x87D400A0", "IOP1  event 0x87D400A1", "IOP1  event 0x87D400A2"}) {
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
    }
    // IOP2 says once that it stays offline and reports nothing of its transports.
    const auto novlx = run.out.find("IOP2  event 0x87D4004D");
    ASSERT_NE(novlx, std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("IOP2  event 0x87D4004D", novlx + 1), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("IOP2  event 0x87D400A"), std::string::npos) << run.out;
    platform::Registry after;
    ASSERT_FALSE(after.LoadFile(file).has_value());
    EXPECT_EQ(after.GetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Monitor", "OfflineMode"), 1u);
}

TEST_F(VlxsimRun, BadCommandLinesAreRefusedClearly) {
    struct Case {
        std::string args;
        int exitCode;
        std::string says;
    };
    const std::string notAFolder = (dir() / "file").string();
    std::ofstream(notAFolder) << "x";
    const Case cases[] = {
        {"--until soon", 2, "bad duration 'soon'"},
        {"--until", 2, "--until needs a value"},
        {"--seed -1", 2, "bad seed"},
        {"--at 5s:explode:IOP1", 2, "unknown action 'explode'"},
        {"--at 5s:crash", 2, "expected TIME:ACTION:MACHINE"},
        {"--at 5s:crash:IOP9", 2, "IOP9, which the system does not have"},
        {"--frobnicate", 2, "unknown option '--frobnicate'"},
        {"--system " + notAFolder, 1, "is not a folder"},
        {"--system " + dir().string(), 1, "holds no machine folders"},
    };
    for (const Case& c : cases) {
        const Outcome run = Vlxsim(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.args << "\n" << run.out;
        EXPECT_NE(run.out.find(c.says), std::string::npos) << c.args << "\n" << run.out;
    }
}

}  // namespace
