// vlxsim as an operator runs it: its timeline, its trace hash, and its errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <sys/wait.h>

#include <sys/types.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <memory>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/eventlog/eventlog.h"
#include "platform/nt/rtl.h"
#include "platform/registry/registry.h"
#include "sim/runner/assembled_system.h"
#include "sim/runner/options.h"
#include "sim/runner/system_folder.h"
#include "tests/support/vlxsim_run.h"
#include "tests/support/world_fixture.h"

namespace {

using Outcome = vlxtest::VlxsimOutcome;
using vlxtest::ReadAll;
using vlxtest::Vlxsim;

// Loads a machine's registry file, changes it and saves it, as a person editing it would.
void EditRegistry(const std::filesystem::path& file, const std::function<NTSTATUS(platform::Registry&)>& change) {
    platform::Registry reg;
    ASSERT_FALSE(reg.LoadFile(file).has_value()) << file;
    ASSERT_EQ(change(reg), STATUS_SUCCESS) << file;
    ASSERT_EQ(reg.SaveFile(file), STATUS_SUCCESS) << file;
}

class VlxsimRun : public vlxtest::WorldFixture {
protected:
    // A fresh default system with the scripted CE transport in dir()/`name`, as its --system
    // argument: the CE pair of the model, which the runs of the pair, its synchronisation and the
    // model's answers need.
    std::string ScriptedSystem(const std::string& name = "sys") {
        const std::filesystem::path folder = dir() / name;
        std::filesystem::remove_all(folder);
        std::string error;
        EXPECT_TRUE(vlxsim::MakeDefaultSystem(folder, error, vlxsim::CeTransport::Scripted)) << error;
        return "--system " + folder.string();
    }
};

TEST_F(VlxsimRun, SameSeedSameHashAndOperatorActionsShowInTheTimeline) {
    // The restart of IOP1 falls on the same instant as its management thread's periodic wake-up,
    // while it still waits for its crashed peer. CE2 is powered off after it.
    const std::string acts =
        " --until 20s --at 2s:crash:IOP2 --at 5s:power-on:IOP2 --at 8s:restart:CE1 --at 10s:restart:IOP1"
        " --at 18s:power-off:CE2";
    const Outcome a = Vlxsim("--seed 3" + acts);
    const Outcome b = Vlxsim("--seed 3" + acts);
    const Outcome c = Vlxsim("--seed 4" + acts);
    ASSERT_EQ(a.exitCode, 0) << a.out;
    EXPECT_EQ(c.exitCode, 0) << c.out;
    EXPECT_EQ(a.LastLine().rfind("trace-hash ", 0), 0u) << a.out;
    EXPECT_EQ(a.LastLine().size(), std::string("trace-hash ").size() + 16);
    EXPECT_EQ(a.LastLine(), b.LastLine());
    EXPECT_NE(a.out.find("the machines' folders were in "), std::string::npos) << a.out;
    EXPECT_NE(a.LastLine(), c.LastLine());
    for (const char* expected : {"IOP2  *** STOP: 0x000000E2", "IOP2  power on", "CE1   restart by the operator",
                                 "CE2   power off by the operator", "IOP1  boot complete", "11.000000  IOP1  power on"}) {
        EXPECT_NE(a.out.find(expected), std::string::npos) << expected << "\n" << a.out;
    }
}

// An IOP restarted or power-cycled while its contexts wait on each other comes back and the run
// goes on to its end, on every seed (the world once lost a context of a stopping machine that was
// between two others).
TEST_F(VlxsimRun, AnIopRestartedOrPowerCycledRunsToTheEnd) {
    struct Case {
        const char* name;
        const char* acts;
        bool oneCe;  // OvixType 1 in the IOPs' registries
    };
    const Case cases[] = {
        {"IOP2 restarts", "--at 60s:restart:IOP2", false},
        {"IOP2 is power-cycled", "--at 60s:power-off:IOP2 --at 70s:power-on:IOP2", false},
        {"IOP1 restarts", "--at 60s:restart:IOP1", false},
        {"IOP1 is power-cycled", "--at 60s:power-off:IOP1 --at 70s:power-on:IOP1", false},
        {"IOP1 restarts with one CE", "--at 30s:restart:IOP1", true},
    };
    for (const Case& c : cases) {
        std::string system;
        if (c.oneCe) {
            system = " --system " + (dir() / "one-ce").string();
            std::filesystem::remove_all(dir() / "one-ce");
            ASSERT_EQ(Vlxsim(system + " --until 0s").exitCode, 0);
            for (const char* iop : {"IOP1", "IOP2"}) {
                EditRegistry(dir() / "one-ce" / iop / "registry.reg", [](platform::Registry& reg) {
                    return reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Monitor", "OvixType", 1);
                });
            }
        }
        for (int seed = 1; seed <= 3; ++seed) {
            const Outcome run = Vlxsim("--seed " + std::to_string(seed) + " --until 100s " + c.acts + system);
            const std::string what = std::string(c.name) + ", seed " + std::to_string(seed);
            EXPECT_EQ(run.exitCode, 0) << what << "\n" << run.err;
            EXPECT_EQ(run.LastLine().rfind("trace-hash ", 0), 0u) << what;
            EXPECT_NE(run.out.find("IOP1  at the end: "), std::string::npos) << what;
            EXPECT_NE(run.out.find("IOP2  at the end: "), std::string::npos) << what;
            EXPECT_EQ(run.err.find("simulator:"), std::string::npos) << what << "\n" << run.err;
        }
    }
}

// vlxsim runs the runner's own assembly of a system, the one the system benchmark and the
// whole-system tests run: the same system, seed and actions (on machines, cables, segments, CE
// models and monitors) run in-process through it give vlxsim's run, line for line.
TEST_F(VlxsimRun, TheRunnersAssemblyIsTheSystemVlxsimRuns) {
    const std::vector<std::string> args = {"--seed", "5", "--until", "40s", "--at", "12s:crash:IOP2",
                                           "--at", "20s:cut:CE1-IOP2", "--at", "5s:model.ReadyVersion=3:CE2",
                                           "--at", "30s:request=181020,flags=1:IOP1", "--at", "25s:loss=5:IOP1-IL12"};
    std::string error;
    for (const char* system : {"vlxsim", "assembly"}) ASSERT_TRUE(vlxsim::MakeDefaultSystem(dir() / system, error)) << error;
    std::string commandLine = "--system " + (dir() / "vlxsim").string();
    for (const std::string& a : args) commandLine += " " + a;
    const Outcome run = Vlxsim(commandLine);
    ASSERT_EQ(run.exitCode, 0) << run.err;

    std::vector<char*> argv = {const_cast<char*>("vlxsim")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    vlxsim::Options options;
    ASSERT_TRUE(vlxsim::ParseOptions(static_cast<int>(argv.size()), argv.data(), options, error)) << error;
    std::vector<vlxsim::MachineEntry> machines;
    ASSERT_TRUE(vlxsim::ReadSystem(dir() / "assembly", machines, error)) << error;
    vlxsim::AssembledSystem system(machines);
    ASSERT_TRUE(system.LoadModels(error)) << error;
    std::string timeline;
    {
        sim::World world(options.seed);
        system.Assemble(world);
        system.Schedule(options.actions);
        system.PowerOn();
        world.RunUntil(options.until);
        // As vlxsim prints each line.
        for (const sim::TimelineEntry& e : world.Timeline()) {
            char text[64];
            std::snprintf(text, sizeof text, "%6" PRIu64 ".%06" PRIu64 "  %-5s ", e.at / sim::kNsPerSec,
                          (e.at % sim::kNsPerSec) / sim::kNsPerUs, e.machine.c_str());
            timeline += text + e.text + "\n";
        }
        char hash[40];
        std::snprintf(hash, sizeof hash, "trace-hash %016" PRIx64, world.TraceValue());
        EXPECT_EQ(run.LastLine(), hash);
    }
    // vlxsim's timeline: after the system folder's line, up to the machines' closing lines.
    const std::size_t from = run.out.find('\n') + 1;
    const std::size_t to = run.out.find(" at the end: ");
    ASSERT_NE(to, std::string::npos) << run.out;
    const std::string printed = run.out.substr(from, run.out.rfind('\n', to) + 1 - from);
    // The first line that differs, rather than both timelines whole.
    const auto differ = std::mismatch(printed.begin(), printed.end(), timeline.begin(), timeline.end());
    const auto LineAt = [](const std::string& text, std::size_t at) {
        const std::size_t begin = at == 0 ? 0 : text.rfind('\n', at - 1) + 1;  // npos + 1 is 0
        return text.substr(begin, text.find('\n', begin) - begin);
    };
    const auto at = static_cast<std::size_t>(differ.first - printed.begin());
    EXPECT_TRUE(printed == timeline) << "vlxsim:   " << LineAt(printed, at) << "\nassembly: " << LineAt(timeline, at);
    // The actions that go elsewhere than machines and cables were taken.
    EXPECT_NE(timeline.find("CE model: model.ReadyVersion=3 by the operator"), std::string::npos);
    EXPECT_NE(timeline.find("reply to request 181020 on IOP1"), std::string::npos);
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
    EXPECT_NE(broken.err.find("CE1/registry.reg: line"), std::string::npos) << broken.err;
}

TEST_F(VlxsimRun, IopsLoadTheMonitorAndOneWithoutItsKeyStops) {
    const std::string system = (dir() / "sys").string();
    const Outcome first = Vlxsim("--system " + system + " --until 2s");
    ASSERT_EQ(first.exitCode, 0) << first.out;
    for (const char* expected : {"IOP1  driver VlxMon loaded", "IOP2  driver VlxMon loaded", "IOP1  driver VlxEvtP loaded",
                                 "IOP1  driver VlxZicx loaded", "IOP2  driver VlxZicx loaded",
                                 "IOP1  driver VlxEtx loaded", "IOP2  driver VlxEtx loaded", "IOP1  driver VlxDgs loaded",
                                 "IOP2  driver VlxDgs loaded"}) {
        EXPECT_NE(first.out.find(expected), std::string::npos) << expected << "\n" << first.out;
    }
    EXPECT_EQ(first.out.find("STOP"), std::string::npos) << first.out;

    // IOP2's Monitor key removed: IOP2 stops with an invalid IOP id, IOP1 runs on.
    EditRegistry(dir() / "sys" / "IOP2" / "registry.reg", [](platform::Registry& reg) {
        return reg.DeleteKeyTree("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Monitor");
    });
    const Outcome second = Vlxsim("--system " + system + " --until 5s");
    EXPECT_EQ(second.exitCode, 0) << second.out;
    EXPECT_NE(second.out.find("IOP2  *** STOP: 0xC7D400A7"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("IOP1  driver VlxMon loaded"), std::string::npos) << second.out;
    EXPECT_EQ(second.out.find("IOP1  *** STOP"), std::string::npos) << second.out;
}

// An IOP whose monitor cannot start says why in its System log, under the monitor's name, with
// the step that failed and its status, although the event provider never runs on it.
TEST_F(VlxsimRun, AMonitorThatCannotStartSaysWhyInTheSystemLog) {
    struct Case {
        const char* name;
        std::function<NTSTATUS(platform::Registry&)> edit;
        std::vector<std::u16string> strings;
    };
    const Case cases[] = {
        {"no CE platform name",
         [](platform::Registry& reg) {
             return reg.DeleteValue("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\SCP", "CePlatformName");
         },
         {u"SCP start-up", u"0xC0000001"}},
        // 4 TB of error-descriptor log: the size does not fit 32 bits, and the start refuses it.
        {"error-descriptor log past 32 bits",
         [](platform::Registry& reg) {
             return reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Fault Handler", "MIN ED LOG KB",
                                 0xFFFFFFF0);
         },
         {u"fault handler start-up", u"0xC7D00011"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path system = dir() / ("sys" + std::to_string(++n));
        ASSERT_EQ(Vlxsim("--system " + system.string() + " --until 0s").exitCode, 0);
        EditRegistry(system / "IOP2" / "registry.reg", c.edit);
        const Outcome run = Vlxsim("--system " + system.string() + " --until 1s");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(run.out.find("IOP2  driver VlxMon failed to load"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("IOP2  event 0xC7D40014 STATUS_VLX_MON_INIT_FAILED from VlxMon: \"" +
                               platform::ToUtf8(c.strings[0]) + "\", \"" + platform::ToUtf8(c.strings[1]) + "\""),
                  std::string::npos)
            << run.out;
        std::unique_ptr<platform::EventLog> log;
        std::string error;
        ASSERT_EQ(platform::EventLog::Open(system / "IOP2" / "eventlog" / "System.evt", {}, log, error), STATUS_SUCCESS)
            << error;
        std::size_t found = 0;
        for (const auto& record : log->Records()) {
            if (record.eventId != 0xC7D40014u) continue;
            ++found;
            EXPECT_EQ(record.source, u"VlxMon");
            EXPECT_EQ(record.strings, c.strings);
        }
        EXPECT_EQ(found, 1u);
    }
}

// The default system is an installed one: each IOP's registry carries the fault handler's values
// and the installation's threshold tree (the ZIC internal-warning threshold as "ZIC Internal"), and
// both IOPs start with it cleanly.
TEST_F(VlxsimRun, TheDefaultIopsCarryTheInstalledThresholdsAndStartCleanly) {
    const std::string system = (dir() / "sys").string();
    const Outcome run = Vlxsim("--system " + system + " --until 5s");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.find("0xC7D40014"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("0x87E80002"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("STOP"), std::string::npos) << run.out;
    const std::string fh = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Fault Handler";
    for (const char* iop : {"IOP1", "IOP2"}) {
        platform::Registry reg;
        ASSERT_FALSE(reg.LoadFile(dir() / "sys" / iop / "registry.reg").has_value()) << iop;
        EXPECT_EQ(reg.GetDword(fh, "Max Time DU"), 75000u) << iop;
        EXPECT_EQ(reg.GetDword(fh, "Debug Flags"), 273919u) << iop;
        const std::string zic = fh + "\\Threshold\\19\\ZIC Internal";
        EXPECT_EQ(reg.GetDword(zic, "Threshold Level"), 10u) << iop;
        const auto link = reg.GetValue(zic + "\\Log", "0000000000001202");
        ASSERT_TRUE(link.has_value()) << iop;
        // The installed stamp; the IOP that joined holds the active IOP's thresholds as its own
        // store writes them back, with every slot of the level (the empty ones zero).
        std::vector<std::uint8_t> stamps = link->data;
        ASSERT_GE(stamps.size(), 8u) << iop;
        EXPECT_EQ(std::vector<std::uint8_t>(stamps.begin(), stamps.begin() + 8),
                  (std::vector<std::uint8_t>{0, 0, 0, 1, 0, 0, 0, 0}))
            << iop;
        EXPECT_EQ(std::count(stamps.begin() + 8, stamps.end(), 0), static_cast<std::ptrdiff_t>(stamps.size() - 8)) << iop;
        EXPECT_FALSE(reg.KeyExists(fh + "\\Threshold\\19\\IPI Internal")) << iop;
        EXPECT_EQ(reg.GetDword(fh + "\\Threshold\\25\\InvalidIopMessages", "Threshold Level"), 10u) << iop;
        EXPECT_EQ(reg.GetValue(fh + "\\Threshold\\25\\InitMasterIopIdError", "Time Interval")->data,
                  (std::vector<std::uint8_t>{0x40, 0x77, 0x1B, 0, 0, 0, 0, 0}))
            << iop;
    }
}

// The default system's two IOPs start together with equal active time stamps and initialise with
// each other: IOP1 becomes the active IOP and Active, IOP2 Initialized (then joins) with IOP1's
// settings, which its registry keeps; both post both IOPs' new states.
TEST_F(VlxsimRun, TheDefaultIopsInitialiseWithIop1Active) {
    const std::string system = (dir() / "sys").string();
    ASSERT_EQ(Vlxsim("--system " + system + " --until 1s").exitCode, 0);
    const std::string scp = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\SCP";
    for (const char* iop : {"IOP1", "IOP2"}) {
        const bool first = std::string(iop) == "IOP1";
        EditRegistry(dir() / "sys" / iop / "registry.reg", [&](platform::Registry& reg) {
            return reg.SetDword(scp, "CeActivityTimer", first ? 5000 : 3000) |
                   reg.SetDword(scp, "IlsOverride", first ? 1 : 0);
        });
    }
    const Outcome run = Vlxsim("--system " + system + " --until 10s");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.find("STOP"), std::string::npos) << run.out;
    for (const char* iop : {"IOP1", "IOP2"}) {
        std::size_t events = 0;
        for (std::size_t at = 0; (at = run.out.find(std::string(iop) + "  event 0x47D40002", at)) != std::string::npos; ++at) {
            ++events;
        }
        EXPECT_EQ(events, 2u) << iop << "\n" << run.out;
    }
    EXPECT_NE(ReadAll(dir() / "sys" / "IOP1" / "debug.log")
                  .find("IOP initialisation with IOP 2 complete: IOP 1 9, IOP 2 5, active IOP 1"),
              std::string::npos);
    EXPECT_NE(ReadAll(dir() / "sys" / "IOP2" / "debug.log")
                  .find("IOP initialisation with IOP 1 complete: IOP 2 7, IOP 1 9, active IOP 1"),
              std::string::npos);
    for (const char* iop : {"IOP1", "IOP2"}) {
        platform::Registry reg;
        ASSERT_FALSE(reg.LoadFile(dir() / "sys" / iop / "registry.reg").has_value()) << iop;
        EXPECT_EQ(reg.GetDword(scp, "CeActivityTimer"), 5000u) << iop;
        EXPECT_EQ(reg.GetDword(scp, "IlsOverride"), 1u) << iop;
    }
}

TEST_F(VlxsimRun, IopsWaitForTheirTransportsAndOneBootedWithNovlxStaysOffline) {
    const std::string system = (dir() / "sys").string();
    ASSERT_EQ(Vlxsim("--system " + system + " --until 1s").exitCode, 0);
    const auto file = dir() / "sys" / "IOP2" / "registry.reg";
    EditRegistry(file, [](platform::Registry& reg) {
        return reg.SetString("HKLM\\SYSTEM\\CurrentControlSet\\Control", "SystemStartOptions", "FASTDETECT NOVLX");
    });

    const Outcome run = Vlxsim("--system " + system + " --until 130s");
    ASSERT_EQ(run.exitCode, 0) << run.out;
    // IOP1 waits out its start-up interval and names each transport that never registered.
    // Its console says what it waits for, so that the quiet stretch is explained; IOP2 waits for nothing.
    EXPECT_NE(run.out.find("IOP1  display: VLXMON: IOP 1 waits up to 120 s for its transports"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("IOP2  display: VLXMON: IOP 2 waits"), std::string::npos) << run.out;
    // The ZIC transport, the Ethernet link transport and the datagram service are loaded with the
    // system and register: none is reported missing at the end of the wait.
    EXPECT_NE(run.out.find("IOP1  driver VlxZicx loaded"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("IOP1  event 0x87D400A0"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("IOP1  event 0x87D400A1"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("IOP1  event 0x87D400A2"), std::string::npos) << run.out;
    // IOP2 says once that it stays offline and reports nothing of its transports.
    const auto novlx = run.out.find("IOP2  event 0x87D4004D");
    ASSERT_NE(novlx, std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("IOP2  event 0x87D4004D", novlx + 1), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("IOP2  event 0x87D400A"), std::string::npos) << run.out;
    platform::Registry after;
    ASSERT_FALSE(after.LoadFile(file).has_value());
    EXPECT_EQ(after.GetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Monitor", "OfflineMode"), 1u);
}

// Every argument error exits 2 and a bad system folder or registry 1, each before anything is
// made or printed: no timeline, no temporary folder left behind.
TEST_F(VlxsimRun, BadCommandLinesAndSystemsAreRefusedClearly) {
    struct Case {
        std::string args;
        int exitCode;
        std::string says;
    };
    const std::string notAFolder = (dir() / "file").string();
    std::ofstream(notAFolder) << "x";
    const std::string badScript = (dir() / "bad.txt").string();
    std::ofstream(badScript) << "# a scenario\n2s crash IOP2\n3s explode IOP1\n";
    const std::string shortScript = (dir() / "short.txt").string();
    std::ofstream(shortScript) << "\n5s crash\n";
    const std::string empty = (dir() / "empty").string();
    std::filesystem::create_directories(empty);
    // A system whose CE1 registry file was cut short inside a value.
    const std::string cut = (dir() / "cut").string();
    ASSERT_EQ(Vlxsim("--system " + cut + " --until 1ms").exitCode, 0);
    const std::string good = (dir() / "good").string();
    ASSERT_EQ(Vlxsim("--system " + good + " --until 1ms").exitCode, 0);
    std::filesystem::remove_all(dir() / "good" / "CE2");
    const auto cutFile = dir() / "cut" / "CE1" / "registry.reg";
    std::string text = ReadAll(cutFile);
    ASSERT_GT(text.size(), 200u);
    text.resize(text.size() - 40);
    std::ofstream(cutFile, std::ios::binary | std::ios::trunc) << text;
    const std::string links = "CE1-IOP1, CE1-IOP2, CE2-IOP1, CE2-IOP2, IL12, LAN, IOP1-IL12, IOP1-LAN, IOP2-IL12, IOP2-LAN";
    // Systems whose network adapters cannot be read: a bad line, and a segment named as a machine.
    const std::string badNics = (dir() / "badnics").string();
    ASSERT_EQ(Vlxsim("--system " + badNics + " --until 1ms").exitCode, 0);
    const auto badNicsFile = dir() / "badnics" / "IOP2" / "nics.txt";
    std::ofstream(badNicsFile, std::ios::app) << "Spare segment=LAN2 address=02-56-4C-00-02-0X\n";
    const std::string machineSegment = (dir() / "machinesegment").string();
    ASSERT_EQ(Vlxsim("--system " + machineSegment + " --until 1ms").exitCode, 0);
    const auto machineSegmentFile = dir() / "machinesegment" / "IOP1" / "nics.txt";
    std::ofstream(machineSegmentFile, std::ios::app) << "Spare segment=CE1 address=02-56-4C-00-01-03\n";
    // A system whose CE1 firmware settings have a line a person got wrong.
    const std::string badModel = (dir() / "badmodel").string();
    ASSERT_EQ(Vlxsim("--system " + badModel + " --until 1ms").exitCode, 0);
    const auto modelFile = dir() / "badmodel" / "CE1" / "ce-model.txt";
    std::ofstream(modelFile, std::ios::app) << "\n# a person's edit\nKeepaliveInterval=often\n";
    const Case cases[] = {
        {"--until soon", 2, "bad duration 'soon'"},
        {"--until", 2, "--until needs a value"},
        {"--seed -1", 2, "bad seed"},
        {"--frobnicate", 2, "unknown option '--frobnicate'"},
        {"--at 5s:explode:IOP1", 2, "unknown action 'explode'"},
        {"--at 5s:crash", 2, "expected TIME:ACTION:TARGET"},
        {"--at soon:crash:IOP1", 2, "bad time 'soon'"},
        {"--at 5s:crash:IOP9", 2, "IOP9, which the system does not have; its machines: IOP1, IOP2, CE1, CE2"},
        {"--at 5s:cut:CE1-IOP9", 2, "CE1-IOP9 is not a link of the system; its links: " + links},
        {"--at 5s:cut:IOP1", 2, "cut acts on a link, and IOP1 is a machine; the links: " + links},
        {"--at 5s:crash:CE1-IOP1", 2, "crash acts on a machine, and CE1-IOP1 is a link"},
        {"--at 5s:loss=120:CE1-IOP1", 2, "bad loss '120'"},
        {"--at 5s:loss:CE1-IOP1", 2, "needs a value: loss=P"},
        {"--at 5s:cut=3:CE1-IOP1", 2, "'cut' takes no value"},
        {"--at 5s:clock=2s:IOP1", 2, "bad clock change '2s': +DURATION or -DURATION"},
        {"--at 5s:clock=+soon:IOP1", 2, "bad clock change '+soon'"},
        {"--at 5s:clock=+2s:CE1-IOP1", 2, "clock acts on a machine, and CE1-IOP1 is a link"},
        {"--at 5s:delay=soon:CE1-IOP1", 2, "bad delay 'soon'"},
        {"--at 5s:jitter=x:CE1-IOP1", 2, "bad jitter 'x'"},
        {"--at 5s:jitter:CE1-IOP1", 2, "needs a value: jitter=DURATION"},
        {"--script " + (dir() / "missing.txt").string(), 2, "cannot read scenario file"},
        {"--script " + badScript, 2, badScript + ":3: unknown action 'explode'"},
        {"--script " + shortScript, 2, shortScript + ":2: expected TIME ACTION TARGET"},
        {"--system " + good + " --at 1s:crash:CE2", 2, "CE2, which the system does not have; its machines: IOP1, IOP2, CE1"},
        {"--system " + good + " --at 1s:cut:CE2-IOP1", 2, "its links: CE1-IOP1, CE1-IOP2"},
        {"--at 10s:model.Nope=3:CE2", 2, "unknown setting 'Nope' of the CE model"},
        {"--at 10s:model.ReadyVersion=3:IOP1", 2, "model settings act on a CE, and IOP1 is not one; the CEs: CE1, CE2"},
        {"--at 10s:model.ReadyVersion=three:CE1", 2, "bad value 'three' for ReadyVersion"},
        {"--at 10s:model.Fault.26=sometimes:CE1", 2, "bad value 'sometimes' for Fault.26"},
        {"--at 10s:model.ReadyVersion:CE1", 2, "needs a value: model.NAME=VALUE"},
        {"--system " + good + " --at 1s:model.ReadyVersion=3:CE2", 2, "CE2 is not one; the CEs: CE1\n"},
        {"--system " + badModel, 1, modelFile.string() + ":"},
        {"--system " + badModel, 1, "bad value 'often' for KeepaliveInterval"},
        {"--system " + notAFolder, 1, notAFolder + " is not a folder"},
        {"--system " + empty, 1, "holds no machine folders"},
        {"--system " + cut, 1, cutFile.string() + ": line "},
        {"--system " + cut, 1, "cut short"},
        {"--at 5s:cut:IL13", 2, "IL13 is not a link of the system; its links: " + links},
        {"--at 5s:crash:IL12", 2, "crash acts on a machine, and IL12 is a link"},
        {"--system " + badNics, 1, badNicsFile.string() + ":4: bad address '02-56-4C-00-02-0X'"},
        {"--system " + machineSegment, 1, machineSegmentFile.string() + ": adapter Spare: segment CE1 has a machine's name"},
    };
    const auto tmp = dir() / "tmp";
    std::filesystem::create_directories(tmp);
    for (const Case& c : cases) {
        const Outcome run = Vlxsim(c.args, "TMPDIR=" + tmp.string());
        EXPECT_EQ(run.exitCode, c.exitCode) << c.args << "\n" << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.args << "\n" << run.err;
        EXPECT_EQ(run.out, "") << c.args;
        EXPECT_TRUE(std::filesystem::is_empty(tmp)) << c.args;
    }
    EXPECT_FALSE(std::filesystem::exists(dir() / "made")) << "nothing is made for a bad command line";
    EXPECT_EQ(Vlxsim("--system " + (dir() / "made").string() + " --at 1s:crash:IOP9").exitCode, 2);
    EXPECT_FALSE(std::filesystem::exists(dir() / "made"));
}

// A scenario file is the --at options in another form: the same actions give the same run,
// whether all come from the file, all from --at, or some from each in the same order.
// An operator's system-management request reaches the IOP's monitor at its instant and the reply
// shows on the timeline, from --at and from a scenario file alike; a malformed request or one aimed
// at anything but an IOP is an argument error.
TEST_F(VlxsimRun, OperatorRequestsAreAnsweredOnTheTimeline) {
    struct Case {
        std::string at;
        std::vector<std::string> lines;  // in this order on the timeline
    };
    const Case cases[] = {
        {"2s:request=181020,flags=2,value=15:IOP1",
         {"2.000000  IOP1  request 181020 to the monitor by the operator",
          "IOP1  reply to request 181020 on IOP1: response 0x00000000 STATUS_SUCCESS flags 0x00200002"}},
        {"2s:request=181020,flags=0x1:IOP2",
         {"IOP2  reply to request 181020 on IOP2: response 0x00000000 STATUS_SUCCESS flags 0x00200001", "IOP2    field 180043 length 4: 14"}},
        {"2s:request=181003,flags=0x1:IOP1",
         {"IOP1  reply to request 181003 on IOP1: response 0x00000000 STATUS_SUCCESS flags 0x00200001", "IOP1    field 180002 length 1: 0"}},
        {"2s:request=181028,phy=1:IOP1",
         {"IOP1  reply to request 181028 on IOP1: response 0x00000000 STATUS_SUCCESS flags 0x00200000", "IOP1    field 180047 length 2: 01 01"}},
        {"2s:request=99:IOP2", {"IOP2  reply to request 99 on IOP2: response 0xC7D00002 STATUS_VLX_UNSUPPORTED_REQUEST flags 0x00100000"}},
        {"2s:request=181003,flags=8:IOP1", {"IOP1  reply to request 181003 on IOP1: response 0x87D0001F STATUS_VLX_MON_SAFEGUARD_OVERRIDE_NEEDED flags 0x00100008"}},
        {"3s:request=181020,flags=2,value=16:IOP1",
         {"3.000000  IOP1  request 181020", "IOP1  reply to request 181020 on IOP1: response 0xC7D00011 STATUS_VLX_INVALID_ARGUMENT flags 0x00100002"}},
    };
    for (const Case& c : cases) {
        const Outcome run = Vlxsim(ScriptedSystem("requests") + " --until 4s --at " + c.at);
        EXPECT_EQ(run.exitCode, 0) << c.at << run.err;
        std::size_t from = 0;
        for (const std::string& line : c.lines) {
            const std::size_t at = run.out.find(line, from);
            EXPECT_NE(at, std::string::npos) << c.at << ": " << line << "\n" << run.out;
            if (at != std::string::npos) from = at;
        }
    }
    const std::string script = (dir() / "requests.txt").string();
    std::ofstream(script) << "2s request=181020,flags=2,value=15 IOP1\n2.5s request=181020,flags=1 IOP1\n";
    const Outcome scripted = Vlxsim(ScriptedSystem("requests") + " --until 3s --script " + script);
    EXPECT_EQ(scripted.exitCode, 0) << scripted.err;
    EXPECT_NE(scripted.out.find("2.500000  IOP1    field 180043 length 4: 15"), std::string::npos) << scripted.out;

    const struct {
        std::string args;
        std::string says;
    } errors[] = {
        {"--at 2s:request=:IOP1", "the function code '' is not a number"},
        {"--at 2s:request=12x:IOP1", "the function code '12x' is not a number"},
        {"--at 2s:request=101,flags:IOP1", "'flags' is not NAME=N"},
        {"--at 2s:request=101,flags=0x:IOP1", "'flags=0x' is not NAME=N"},
        {"--at 2s:request=101,flags=4294967296:IOP1", "is not NAME=N"},
        {"--at 2s:request=101,mode=1:IOP1", "unknown 'mode' (flags, phy, log, type, value)"},
        {"--at 2s:request=101,phy=1,phy=2:IOP1", "phy given twice"},
        {"--at 2s:request=101:CE1", "a request goes to an IOP's monitor, and CE1 is not an IOP; the IOPs: IOP1, IOP2"},
        {"--at 2s:request=101:CE1-IOP1", "CE1-IOP1 is not an IOP"},
        {"--at 2s:request=101:", "no target: an IOP"},
        {"--script " + (dir() / "bad-request.txt").string(), "bad-request.txt:1: bad request 'request=101,value=-1'"},
    };
    std::ofstream(dir() / "bad-request.txt") << "2s request=101,value=-1 IOP1\n";
    for (const auto& e : errors) {
        const Outcome run = Vlxsim("--until 3s " + e.args);
        EXPECT_EQ(run.exitCode, 2) << e.args;
        EXPECT_TRUE(run.out.empty()) << e.args;
        EXPECT_NE(run.err.find(e.says), std::string::npos) << e.args << ": " << run.err;
    }
    EXPECT_NE(Vlxsim("--help").out.find("request=CODE[,flags=N][,phy=N][,log=N][,type=N][,value=N]..."), std::string::npos);
}

// The injections and --hash-trace come from the operator: each is checked against the CE it
// names (the address within its memory, the register, the driver and the offset within its State)
// and a target that is no CE is refused, all before anything runs (exit 2).
TEST_F(VlxsimRun, InjectionsAreCheckedAgainstTheirCeBeforeAnythingRuns) {
    const struct {
        std::string args;
        std::string says;
    } errors[] = {
        {"--at 2s:flip=mem:0x2000000.1:CE1", "address 0x2000000 is past the CE's 32 MB of memory"},
        {"--at 2s:flip=mem:0x1000.8:CE1", "is past bit 7"},
        {"--at 2s:flip=mem:zz.1:CE1", "the address 'zz' is no number"},
        {"--at 2s:flip=reg:xyz.1:CE1", "no register 'xyz'"},
        {"--at 2s:flip=reg:eax.32:CE1", "is past bit 31"},
        {"--at 2s:flip=state:VlxNope+4.1:CE1", "no CE driver 'VlxNope' whose State can be flipped"},
        {"--at 2s:flip=state:VlxCex+999999999.1:CE1", "is past VlxCex's State of"},
        {"--at 2s:flip=state:VlxCex.1:CE1", "flip=state:DRIVER+OFFSET.BIT"},
        {"--at 2s:flip=disk:1.1:CE1", "flip=mem:ADDRESS.BIT, flip=reg:NAME.BIT or flip=state:DRIVER+OFFSET.BIT"},
        {"--at 2s:skip-insn:IOP1", "an injection acts on a CE, and IOP1 is not one; the CEs: CE1, CE2"},
        {"--at 2s:extra-tick:CE1-IOP1", "an injection acts on a CE, and CE1-IOP1 is not one"},
        {"--at 2s:skip-insn=1:CE1", "action 'skip-insn' takes no value"},
        {"--at 2s:count-anomaly=+2:CE1", "count-anomaly=+1 or count-anomaly=-1"},
        {"--at 2s:patching=on:CE1", "patching=off is the one value"},
        {"--at insn=12:crash:CE1", "a time of insn=N is for the injections into a CE only"},
        {"--at insn=1x:skip-insn:CE1", "bad instruction count 'insn=1x'"},
        {"--hash-trace 0", "bad --hash-trace '0'"},
        {"--hash-trace -3", "bad --hash-trace '-3'"},
        {"--script " + (dir() / "bad-inject.txt").string(), "bad-inject.txt:1: "},
    };
    std::ofstream(dir() / "bad-inject.txt") << "insn=5 flip=reg:foo.1 CE2\n";
    for (const auto& e : errors) {
        const Outcome run = Vlxsim("--until 3s " + e.args);
        EXPECT_EQ(run.exitCode, 2) << e.args;
        EXPECT_TRUE(run.out.empty()) << e.args;
        EXPECT_NE(run.err.find(e.says), std::string::npos) << e.args << ": " << run.err;
    }
    EXPECT_NE(Vlxsim("--help").out.find("flip=state:DRIVER+OFFSET.BIT"), std::string::npos);
}

// --hash-trace: CE1 in single-processor lockstep writes every 20th boundary record to its folder's
// lockstep-hashes.txt, SEQUENCE HASH a line; a second system run as the first writes the same file,
// and one with a memory bit flipped at 8 s the same lines up to the boundary the timeline names
// and other lines after it. An injection at an instruction count, run twice, gives one trace hash
// and one file.
TEST_F(VlxsimRun, TheHashTraceRepeatsAndShowsAnInjectionFromItsBoundaryOn) {
    std::string file[5];
    std::string traceHash[5];
    std::string injected;
    for (int run = 0; run < 5; ++run) {
        const std::string system = (dir() / ("hash" + std::to_string(run))).string();
        ASSERT_EQ(Vlxsim("--system " + system + " --until 1ms").exitCode, 0);
        std::ofstream(system + "/CE1/ce-model.txt", std::ios::app) << "Mode=single\nProcessorCount=1\n";
        const char* inject[] = {"", "", " --at 8s:flip=mem:0x500000.3:CE1", " --at insn=900000000:skip-insn:CE1",
                                " --at insn=900000000:skip-insn:CE1"};
        const Outcome out = Vlxsim("--system " + system + " --hash-trace 20 --until 12s" + inject[run]);
        ASSERT_EQ(out.exitCode, 0) << out.err;
        file[run] = vlxtest::ReadAll(system + "/CE1/lockstep-hashes.txt");
        traceHash[run] = out.LastLine();
        if (run >= 3) {
            EXPECT_NE(out.out.find("CE1   injected skip-insn at quantum sequence "), std::string::npos) << out.out;
        }
        if (run == 2) {
            const std::size_t at = out.out.find("CE1   injected flip=mem:0x500000.3 at quantum sequence ");
            ASSERT_NE(at, std::string::npos) << out.out;
            injected = out.out.substr(at, out.out.find('\n', at) - at);
        }
    }
    ASSERT_FALSE(file[0].empty());
    EXPECT_EQ(file[0], file[1]);
    const unsigned sequence = static_cast<unsigned>(std::stoul(injected.substr(injected.rfind(' ') + 1)));
    std::istringstream a(file[0]), b(file[2]);
    std::string la, lb;
    unsigned lines = 0, differ = 0;
    while (std::getline(a, la) && std::getline(b, lb)) {
        unsigned seq = 0;
        char hash[17] = {};
        ASSERT_EQ(std::sscanf(la.c_str(), "%u %16[0-9a-f]", &seq, hash), 2) << la;
        EXPECT_EQ(la.size(), std::to_string(seq).size() + 17) << la;
        EXPECT_EQ(seq % 20, 0u) << la;
        ++lines;
        if (seq <= sequence) {
            EXPECT_EQ(la, lb);
        }
        differ += seq > sequence && la != lb;
    }
    EXPECT_GT(lines, 50u);
    EXPECT_GT(differ, 0u) << injected;
    EXPECT_EQ(traceHash[3].rfind("trace-hash ", 0), 0u);
    EXPECT_EQ(traceHash[3], traceHash[4]);
    EXPECT_EQ(file[3], file[4]);
    EXPECT_NE(file[3], file[0]);
}

// The default system is a lockstep pair: IOP1 boots CE1, the IOPs synchronise CE2 into it (CE2
// joined through CE1's memory copy and knothole, the timeline naming the boundary), both IOPs
// announce CE2 synchronised, and both CEs end Active, one of the pair, with no refusal and no CE
// removed.
TEST_F(VlxsimRun, TheDefaultSystemFormsTheLockstepPair) {
    const Outcome run = Vlxsim("--until 20s");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("CE2   CE2 joined CE1 in lockstep at quantum sequence "), std::string::npos) << run.out;
    for (const char* expected : {"IOP1  event 0x47D40062 STATUS_VLX_SCP_CE_SYNCHED_BY_PEER",
                                 "IOP2  event 0x47D40062 STATUS_VLX_SCP_CE_SYNCHED_BY_PEER",
                                 "CE1   in the system: Active, one of the pair", "CE2   in the system: Active, one of the pair"}) {
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
    }
    for (const char* absent : {"0xC7D4008F", "STATUS_VLX_SCP_CE_REMOVED", "STATUS_VLX_SCP_CE_LEFT_SYNCH"}) {
        EXPECT_EQ(run.out.find(absent), std::string::npos) << absent << "\n" << run.out;
    }
}

TEST_F(VlxsimRun, AScenarioFileActsAsTheSameAtOptions) {
    const std::string script = (dir() / "scenario.txt").string();
    std::ofstream(script) << "# IOP2 fails and comes back; a cable misbehaves meanwhile\n"
                             "2s crash IOP2\n"
                             "\n"
                             "3s    cut       CE1-IOP2   # pulled\n"
                             "3s loss=50 CE2-IOP1\n"
                             "4.5s delay=1ms CE2-IOP2\n"
                             "3s cut IL12\n"
                             "4s loss=20 IOP1-LAN\n"
                             "5s power-on IOP2\n"
                             "6s restore CE1-IOP2\n"
                             "7s clock=-1.5s IOP1\n"
                             "8s shutdown CE1\n";
    const std::string tail = (dir() / "tail.txt").string();
    std::ofstream(tail) << "6s restore CE1-IOP2\n7s clock=-1.5s IOP1\n8s shutdown CE1\n";
    const std::string at = " --at 2s:crash:IOP2 --at 3s:cut:CE1-IOP2 --at 3s:loss=50:CE2-IOP1 --at 4.5s:delay=1ms:CE2-IOP2"
                           " --at 3s:cut:IL12 --at 4s:loss=20:IOP1-LAN --at 5s:power-on:IOP2";
    const Outcome fromFile = Vlxsim("--until 10s --script " + script);
    const Outcome fromAt =
        Vlxsim("--until 10s" + at + " --at 6s:restore:CE1-IOP2 --at 7s:clock=-1.5s:IOP1 --at 8s:shutdown:CE1");
    const Outcome mixed = Vlxsim("--until 10s" + at + " --script " + tail);
    ASSERT_EQ(fromFile.exitCode, 0) << fromFile.err;
    EXPECT_EQ(fromFile.LastLine(), fromAt.LastLine());
    EXPECT_EQ(fromFile.LastLine(), mixed.LastLine());
    // The actions show, and the machines' ends close the timeline before the hash.
    for (const char* expected : {"world link CE1-IOP2: cut by the operator",
                                 "world link CE2-IOP1: loss of 50% of the messages each way by the operator",
                                 "world link CE2-IOP2: delay of 1 ms each way by the operator",
                                 "world link CE1-IOP2: restore by the operator", "world link IL12: cut by the operator",
                                 "world link IOP1-LAN: loss of 20% of the messages each way by the operator",
                                 "CE1   shutdown at the operator's request",
                                 "7.000000  IOP1  system time moved by -1.5 s by the operator",
                                 // CE1 goes before it was ever in the system: neither IOP takes
                                 // itself out for it.
                                 "10.000000  IOP1  at the end: running\n", "10.000000  IOP2  at the end: running\n",
                                 "10.000000  CE1   at the end: shut down and powered off\n"}) {
        EXPECT_NE(fromFile.out.find(expected), std::string::npos) << expected << "\n" << fromFile.out;
    }
    // A reordering of actions at one instant is another scenario.
    const Outcome swapped = Vlxsim("--until 10s --at 3s:restore:CE1-IOP2 --at 3s:cut:CE1-IOP2");
    const Outcome inOrder = Vlxsim("--until 10s --at 3s:cut:CE1-IOP2 --at 3s:restore:CE1-IOP2");
    EXPECT_NE(swapped.LastLine(), inOrder.LastLine());
}

// Cable jitter from the operator: on the timeline at its instant, and what it delayed at the end.
TEST_F(VlxsimRun, JitterOnACableShowsOnTheTimelineAndItsEffectAtTheEnd) {
    const Outcome run = Vlxsim("--until 20s --at 10s:jitter=20us:CE1-IOP1");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("10.000000  world link CE1-IOP1: jitter of up to 0.02 ms each way by the operator"),
              std::string::npos) << run.out;
    EXPECT_NE(run.out.find("world link CE1-IOP1: by the end, "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" delayed message(s)"), std::string::npos) << run.out;
}

// The timeline reads as a log: what each machine lacks, a crash once and who asked for it, and
// at the end how each machine stands.
TEST_F(VlxsimRun, TheTimelineSaysWhatIsMissingAndHowEachMachineEnds) {
    const std::string system = (dir() / "sys").string();
    ASSERT_EQ(Vlxsim("--system " + system + " --until 1ms").exitCode, 0);
    // CE2's registry names no service at all; IOP2 loses its Monitor key and stops with the
    // monitor's bug check.
    EditRegistry(dir() / "sys" / "CE2" / "registry.reg",
                 [](platform::Registry& reg) { return reg.DeleteKeyTree("HKLM\\SYSTEM\\CurrentControlSet\\Services"); });
    EditRegistry(dir() / "sys" / "IOP2" / "registry.reg", [](platform::Registry& reg) {
        return reg.DeleteKeyTree("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Monitor");
    });

    const Outcome run = Vlxsim("--system " + system + " --until 5s --at 2s:crash:IOP1");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (auto at = run.out.find(text); at != std::string::npos; at = run.out.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("IOP1  not in this build, so not loaded: VlxDsl, VlxScsiP"), 1u) << run.out;
    EXPECT_EQ(count("CE1   not in this build, so not loaded: VlxMini, VlxScsiR"), 1u) << run.out;
    EXPECT_EQ(count("CE2   its registry names no boot or system driver: nothing to load"), 1u) << run.out;
    EXPECT_EQ(count("0x000000E2"), 2u) << "the STOP line and the summary\n" << run.out;
    EXPECT_EQ(count("IOP1  crashed at the operator's request"), 1u) << run.out;
    EXPECT_EQ(count("pool allocation"), 0u) << run.out;
    const auto summary = run.out.find("5.000000  IOP1  at the end: stopped: crashed at the operator's request");
    ASSERT_NE(summary, std::string::npos) << run.out;
    EXPECT_NE(run.out.find("IOP2  at the end: stopped by bug check 0xC7D400A7 STATUS_VLX_MON_INVALID_IOP_ID at 0.", summary),
              std::string::npos) << run.out;
    EXPECT_NE(run.out.find("STATUS_VLX_MON_INVALID_IOP_ID at 0.000000, from MON: monitor\n", summary), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("CE1   at the end: running", summary), std::string::npos) << run.out;
    EXPECT_LT(summary, run.out.find("trace-hash "));
}

// --list names the machines and the links, made or not, and runs nothing.
TEST_F(VlxsimRun, ListNamesMachinesLinksSegmentsAndAdapterCables) {
    const std::string expected =
        "machine IOP1\nmachine IOP2\nmachine CE1\nmachine CE2\n"
        "link CE1-IOP1 (ZIC cable: CE1 port 1 to IOP1 port 1)\nlink CE1-IOP2 (ZIC cable: CE1 port 2 to IOP2 port 1)\n"
        "link CE2-IOP1 (ZIC cable: CE2 port 1 to IOP1 port 2)\nlink CE2-IOP2 (ZIC cable: CE2 port 2 to IOP2 port 2)\n"
        "link IL12 (Ethernet segment: IOP1 IopLink, IOP2 IopLink)\nlink LAN (Ethernet segment: IOP1 Lan, IOP2 Lan)\n"
        "link IOP1-IL12 (adapter cable: IOP1 IopLink to segment IL12)\nlink IOP1-LAN (adapter cable: IOP1 Lan to segment LAN)\n"
        "link IOP2-IL12 (adapter cable: IOP2 IopLink to segment IL12)\nlink IOP2-LAN (adapter cable: IOP2 Lan to segment LAN)\n";
    const Outcome plain = Vlxsim("--list");
    EXPECT_EQ(plain.exitCode, 0);
    EXPECT_EQ(plain.out, "system (default system)\n" + expected);
    const std::string system = (dir() / "sys").string();
    const Outcome notMade = Vlxsim("--list --system " + system);
    EXPECT_EQ(notMade.out.substr(notMade.out.find('\n') + 1), expected);
    EXPECT_FALSE(std::filesystem::exists(system));
    ASSERT_EQ(Vlxsim("--system " + system + " --until 1ms").exitCode, 0);
    std::filesystem::remove_all(dir() / "sys" / "IOP1");
    EXPECT_EQ(Vlxsim("--list --system " + system).out,
              "system " + system + "\nmachine IOP2\nmachine CE1\nmachine CE2\n"
              "link CE1-IOP2 (ZIC cable: CE1 port 2 to IOP2 port 1)\nlink CE2-IOP2 (ZIC cable: CE2 port 2 to IOP2 port 2)\n"
              "link IL12 (Ethernet segment: IOP2 IopLink)\nlink LAN (Ethernet segment: IOP2 Lan)\n"
              "link IOP2-IL12 (adapter cable: IOP2 IopLink to segment IL12)\nlink IOP2-LAN (adapter cable: IOP2 Lan to segment LAN)\n");
}

// The System log's time stamps and the timeline name the same second for the same event.
TEST_F(VlxsimRun, EventLogAndTimelineAgreeToTheSecond) {
    const std::string system = (dir() / "sys").string();
    ASSERT_EQ(Vlxsim("--system " + system + " --until 1s").exitCode, 0);
    // Two link parameters out of range: events of the start, whatever else the IOP reports.
    EditRegistry(dir() / "sys" / "IOP1" / "registry.reg", [](platform::Registry& reg) {
        const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\VlxEtx\\Parameters";
        return reg.SetDword(key, "SendWindowSize", 40) | reg.SetDword(key, "HeartbeatInterval", 9);
    });
    const Outcome run = Vlxsim("--system " + system + " --until 125s");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::unique_ptr<platform::EventLog> log;
    std::string error;
    ASSERT_EQ(platform::EventLog::Open(dir() / "sys" / "IOP1" / "eventlog" / "System.evt", {}, log, error), STATUS_SUCCESS)
        << error;
    constexpr std::uint32_t kEpochUnix = 1798761600;  // 1 January 2027, virtual time zero
    int checked = 0;
    // A code the log holds more than once matches the timeline's lines for it in order.
    std::map<std::uint32_t, std::size_t> searchFrom;
    for (const auto& record : log->Records()) {
        char line[96];
        std::snprintf(line, sizeof line, "%6u.", record.timeGenerated - kEpochUnix);
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", record.eventId);
        const auto at = run.out.find(std::string("IOP1  event ") + code, searchFrom[record.eventId]);
        ASSERT_NE(at, std::string::npos) << code;
        searchFrom[record.eventId] = at + 1;
        const std::size_t lineStart = run.out.rfind('\n', at) + 1;
        EXPECT_EQ(run.out.substr(lineStart, std::strlen(line)), line) << run.out.substr(lineStart, at - lineStart + 30);
        ++checked;
    }
    EXPECT_GE(checked, 2);
}

// Without --system the system lives in a folder under TMPDIR that goes when vlxsim ends, also
// when it is interrupted or terminated; the lines printed so far are all out.
TEST_F(VlxsimRun, TheTemporarySystemGoesOnEveryExit) {
    const auto tmp = dir() / "tmp";
    std::filesystem::create_directories(tmp);
    const Outcome run = Vlxsim("--until 1s", "TMPDIR=" + tmp.string());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.rfind("system folder " + tmp.string() + "/vlxsim-", 0), 0u) << run.out;
    EXPECT_TRUE(std::filesystem::is_empty(tmp));

    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::setenv("TMPDIR", tmp.c_str(), 1);
            ::execl(VLXSIM_PATH, VLXSIM_PATH, "--until", "100000h", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // Once the machines have booted the run is well under way.
        std::string seen;
        char buf[4096];
        while (seen.find("IOP1  boot complete") == std::string::npos) {
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_FALSE(std::filesystem::is_empty(tmp));
        ::kill(pid, signal);
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_TRUE(std::filesystem::is_empty(tmp));
        EXPECT_NE(seen.find("IOP1  boot complete, 11 driver(s) loaded\n"), std::string::npos) << seen;
    }
}

// A CE's memory size is whole 4 MB steps from 8 MB to 1 GB: any other is the settings file's error,
// naming the file and line, and vlxsim ends with status 1.
TEST_F(VlxsimRun, ACeMemorySizeOutsideItsStepsIsASettingsError) {
    struct Case {
        const char* value;
        int exitCode;
    } const cases[] = {{"6144", 1}, {"4096", 1}, {"2097152", 1}, {"1048576", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string system = (dir() / (std::string("mem") + c.value)).string();
        ASSERT_EQ(Vlxsim("--system " + system + " --until 1ms").exitCode, 0);
        const auto file = dir() / (std::string("mem") + c.value) / "CE2" / "ce-model.txt";
        std::ofstream(file, std::ios::app) << "MemorySizeKb=" << c.value << "\n";
        const Outcome run = Vlxsim("--system " + system + " --until 1ms");
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        if (c.exitCode != 0) {
            EXPECT_NE(run.err.find(file.string() + ":"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(std::string("bad value '") + c.value + "' for MemorySizeKb"), std::string::npos) << run.err;
        }
    }
}

// The CEs' firmware models in the default system: each CE's folder holds its settings file, both
// power on and bring their ports up, and a model setting from the command line reaches one CE at
// its instant.
TEST_F(VlxsimRun, CeModelsPowerOnWithTheirSettingsFiles) {
    const std::string system = (dir() / "sys").string();
    const Outcome run = Vlxsim("--system " + system + " --until 12s --at 10s:model.ReadyVersion=3:CE2");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const char* ce : {"CE1", "CE2"}) {
        SCOPED_TRACE(ce);
        const std::string settings = ReadAll(dir() / "sys" / ce / "ce-model.txt");
        EXPECT_NE(settings.find("\nReadyVersion=2\n"), std::string::npos) << settings;
        EXPECT_NE(settings.find("\nKeepaliveInterval=5s\n"), std::string::npos);
        EXPECT_NE(settings.find("\nBios=0x13,0x201,0x7C00,0x1,0x80\n"), std::string::npos);
        // The CE's hardware: 32 MB of physical memory and one processor, in single-processor
        // lockstep.
        EXPECT_NE(settings.find("\nMemorySizeKb=32768\n"), std::string::npos);
        EXPECT_NE(settings.find("\nProcessorCount=1\n"), std::string::npos);
        EXPECT_NE(settings.find("\nMode=single\n"), std::string::npos);
        EXPECT_NE(run.out.find(std::string(ce) + "   ZIC firmware: powered on, ports up"), std::string::npos) << run.out;
        const std::string log = ReadAll(dir() / "sys" / ce / "debug.log");
        EXPECT_NE(log.find("VlxCeModel: power on: ports up, waiting for the IOPs' ends"), std::string::npos) << log;
    }
    EXPECT_NE(run.out.find("10.000000  CE2   CE model: model.ReadyVersion=3 by the operator"), std::string::npos) << run.out;
    EXPECT_NE(ReadAll(dir() / "sys" / "CE2" / "debug.log").find("setting model.ReadyVersion=3"), std::string::npos);
    EXPECT_EQ(ReadAll(dir() / "sys" / "CE1" / "debug.log").find("setting model."), std::string::npos);
    // A CE folder without the file runs the defaults; a scenario file takes the same action.
    std::filesystem::remove(dir() / "sys" / "CE1" / "ce-model.txt");
    const std::string script = (dir() / "model.txt").string();
    std::ofstream(script) << "# the CE model\n500ms model.Fault.47=late-1s CE1\n";
    const Outcome scripted = Vlxsim("--system " + system + " --until 1s --script " + script);
    EXPECT_EQ(scripted.exitCode, 0) << scripted.err;
    EXPECT_NE(scripted.out.find("0.500000  CE1   CE model: model.Fault.47=late-1s by the operator"), std::string::npos)
        << scripted.out;
    EXPECT_NE(Vlxsim("--help").out.find("model.NAME=VALUE"), std::string::npos);
}

// A one-IOP system (OvixType 18) with MultiBootFlag 1, as a person makes it from the default
// system: vlxsim boots both CEs; the timeline shows them Booting, running with IOP set 1 and
// booted, and the IOP's boot services start and end in its debug log.
TEST_F(VlxsimRun, AOneIopSystemBootsItsCes) {
    const std::string system = (dir() / "sys").string();
    ScriptedSystem();  // two CEs booted each with its own operating system would be no pair
    std::filesystem::remove_all(dir() / "sys" / "IOP2");
    EditRegistry(dir() / "sys" / "IOP1" / "registry.reg", [](platform::Registry& reg) {
        const NTSTATUS a = reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Monitor", "OvixType", 18);
        const NTSTATUS b = reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\SCP", "MultiBootFlag", 1);
        return NT_SUCCESS(a) ? b : a;
    });
    const Outcome run = Vlxsim("--system " + system + " --until 10s");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const char* ce : {"1", "2"}) {
        EXPECT_NE(run.out.find(std::string("CE") + ce + "   ZIC firmware: runs with IOP set 1"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(std::string("STATUS_VLX_SCP_CE_BOOTING from VlxEvtP: \"IOP1.VlxMon\", \"") + ce + "\""),
                  std::string::npos);
        EXPECT_NE(run.out.find(std::string("STATUS_VLX_SCP_CE_BOOTED_BY_PEER from VlxEvtP: \"IOP1.VlxMon\", \"") + ce + "\""),
                  std::string::npos);
    }
    EXPECT_EQ(run.out.find("STATUS_VLX_SCP_CE_LEFT_BOOT"), std::string::npos) << run.out;
    const std::string log = ReadAll(dir() / "sys" / "IOP1" / "debug.log");
    EXPECT_NE(log.find("DiskBootDriverSeam: boot services start"), std::string::npos);
    EXPECT_NE(log.find("DiskBootDriverSeam: boot services end, CE active 1"), std::string::npos);
    EXPECT_NE(run.out.find("IOP1  at the end: running"), std::string::npos);
}

// On the default system IOP1 boots CE1 and then, once the CE operating system's service has
// reported itself, brings CE2, ready beside it, into the pair: CE2 Sync-Slave, then synchronised,
// and both CEs running to the end. The states an element passes through on the way (Booting,
// Sync-Slave, Sync-Master, Active) are never persisted: an IOP restarting from its registry finds
// only Faulted, Disabled or Offline.
TEST_F(VlxsimRun, TheDefaultSystemSynchronisesItsSecondCe) {
    const std::string system = (dir() / "sys").string();
    const Outcome run = Vlxsim(ScriptedSystem() + " --until 20s");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.find("STOP"), std::string::npos) << run.out;
    const std::size_t slave = run.out.find("STATUS_VLX_SCP_CE_SYNC_SLAVE from VlxEvtP: \"IOP1.VlxMon\", \"2\"");
    const std::size_t paired = run.out.find("CE2   ZIC firmware: synchronised, runs as one of the pair");
    const std::size_t done = run.out.find("STATUS_VLX_SCP_CE_SYNCHED_BY_PEER from VlxEvtP: \"IOP1.VlxMon\", \"2\"");
    ASSERT_NE(slave, std::string::npos) << run.out;
    ASSERT_NE(paired, std::string::npos) << run.out;
    ASSERT_NE(done, std::string::npos) << run.out;
    EXPECT_LT(slave, paired);
    EXPECT_LT(paired, done);
    EXPECT_EQ(run.out.find("STATUS_VLX_SCP_CE_LEFT_SYNCH"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("CE2   at the end: running"), std::string::npos);
    const std::string scp = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\SCP";
    for (const char* iop : {"IOP1", "IOP2"}) {
        platform::Registry reg;
        ASSERT_FALSE(reg.LoadFile(dir() / "sys" / iop / "registry.reg").has_value()) << iop;
        int persisted = 0;
        for (const char* element : {"CE1", "CE2", "IOP1", "IOP2", "CSI11", "CSI12", "CSI21", "CSI22", "IL12"}) {
            const std::optional<ULONG> state = reg.GetDword(scp, std::string(element) + ".state");
            if (!state.has_value()) continue;
            ++persisted;
            EXPECT_GE(*state, 1u) << iop << " " << element;
            EXPECT_LE(*state, 3u) << iop << " " << element;
        }
        // The joining IOP writes the states it takes over from the active IOP.
        if (std::string(iop) == "IOP2") {
            EXPECT_GT(persisted, 0) << iop;
        }
    }

    // The synchronisation waits for the CE operating system's service to report itself: with a
    // service that never reports, CE2 stays out of the pair.
    const Outcome silent = Vlxsim("--until 20s --at 0s:model.ServiceReportDelay=never:CE1"
                                  " --at 0s:model.ServiceReportDelay=never:CE2");
    ASSERT_EQ(silent.exitCode, 0) << silent.err;
    EXPECT_EQ(silent.out.find("STATUS_VLX_SCP_CE_SYNC_SLAVE"), std::string::npos) << silent.out;
    EXPECT_EQ(silent.out.find("STATUS_VLX_SCP_CE_SYNCHED_BY_PEER"), std::string::npos) << silent.out;
}

}  // namespace

namespace {

// The operator's element control on the default system: the element list shows each element's
// state, CE2 (running with CE1) is removed by a frozen removal answered with success, and the
// list then shows it Offline; the CE operating system's shutdown reaches the CEs' service, which
// stops the pair.
TEST_F(VlxsimRun, TheOperatorListsAndRemovesElementsAndShutsTheCeOperatingSystemDown) {
    const Outcome run = Vlxsim(ScriptedSystem() + " --until 34s --at 20s:request=181006,flags=1:IOP1 --at 25s:request=181001,flags=0x800,phy=2:IOP1"
                               " --at 26s:request=181006,flags=1:IOP1 --at 30s:request=181030,flags=0x40:IOP1");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> lines = {
        "20.000000  IOP1  row CE1 state 9", "20.000000  IOP1  row CE2 state 9", "20.000000  IOP1  row CE_O/S state 3",
        "IOP1  reply to request 181001 on IOP1: response 0x00000000", "event 0x87D40047 STATUS_VLX_MON_CE_REMOVE_REQUESTED",
        "26.000000  IOP1  row CE2 state 3", "event 0x47D4006B STATUS_VLX_MON_CE_OS_SHUTDOWN_REQUESTED",
        "event 0x87D40063 STATUS_VLX_MON_CE_OS_SHUTDOWN_ASKED",
        "CE operating system: shut down by its system-management service"};
    std::size_t from = 0;
    for (const std::string& line : lines) {
        const std::size_t at = run.out.find(line, from);
        EXPECT_NE(at, std::string::npos) << line << "\n" << run.out;
        if (at != std::string::npos) from = at;
    }
}

}  // namespace

namespace {

// A line's virtual time, from its start ("   300.000000  IOP2  off").
double Stamp(const std::string& line) { return std::strtod(line.c_str(), nullptr); }

std::vector<std::string> LinesOf(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t at = out.find('\n'); at != std::string::npos; from = at + 1, at = out.find('\n', from)) {
        lines.push_back(out.substr(from, at - from));
    }
    return lines;
}

// The end of a run of the scripted CE pair says what the system makes of each element besides its
// power and what the operator's link faults did (where a temporary system's folders were, the
// default run says); a machine the operator stopped is off no earlier than the action.
TEST_F(VlxsimRun, TheEndSaysEachElementsStateAndWhatLinkActionsDid) {
    // The IOP link carries frames all the time (the CE cables are quiet once the pair runs).
    const Outcome run = Vlxsim(ScriptedSystem() + " --until 100s --at 60s:power-off:IOP2 --at 20s:loss=50:IL12 --at 25s:loss=0:IL12"
                               " --at 40s:delay=1ms:CE2-IOP1 --at 70s:cut:CE1-IOP2");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> lines = LinesOf(run.out);
    const auto Find = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    const auto action = Find("IOP2  power off by the operator");
    ASSERT_NE(action, lines.end()) << run.out;
    const auto off = std::find_if(action, lines.end(), [](const std::string& l) { return l.find("IOP2  off") != std::string::npos; });
    ASSERT_NE(off, lines.end()) << run.out;
    EXPECT_GE(Stamp(*off), Stamp(*action)) << *action << "\n" << *off;

    for (const char* expected :
         {"IOP2  at the end: powered off", "IOP1  in the system: Active, the IOP that holds these states",
          "IOP2  in the system: removed at 60.", "CE1   in the system: Active, one of the pair",
          "CE2   in the system: Active, one of the pair", "link IL12: by the end, ", "link CE2-IOP1: by the end, ",
          "link CE1-IOP2: by the end, "}) {
        EXPECT_NE(Find(expected), lines.end()) << expected << "\n" << run.out;
    }
    EXPECT_NE(Find("link IL12: by the end, ")->find(" dropped"), std::string::npos) << run.out;
    EXPECT_NE(Find("link CE2-IOP1: by the end, ")->find(" delayed"), std::string::npos) << run.out;
    // Each CE's line ends with its processor's guest instructions: none while its guest is halted.
    for (const char* ce : {"CE1   in the system: ", "CE2   in the system: "}) {
        const std::string& line = *Find(ce);
        EXPECT_EQ(line.substr(line.size() - 30), ", 0 guest instructions retired") << line;
    }
    EXPECT_EQ(run.LastLine().rfind("trace-hash ", 0), 0u) << run.out;
}

// The end of a run says what the workloads did and how fast the run went: the default pair's guest
// workload, and the CE model's data workload (a ce-model.txt setting, here set with --at) answered
// on both IOPs by their stand-in.
TEST_F(VlxsimRun, TheEndCountsTheWorkloadsAnswersAndTheRunsSpeed) {
    const auto speedLine = [](const Outcome& run) {
        const std::vector<std::string> lines = LinesOf(run.out);
        return lines.size() >= 2 ? lines[lines.size() - 2] : std::string();
    };
    const Outcome pair = Vlxsim("--until 12s");
    ASSERT_EQ(pair.exitCode, 0) << pair.err;
    EXPECT_NE(pair.out.find("CE1   workload: "), std::string::npos) << pair.out;
    EXPECT_EQ(pair.out.find("data workload: "), std::string::npos) << pair.out;
    EXPECT_EQ(speedLine(pair).rfind("host time ", 0), 0u) << pair.out;
    EXPECT_NE(speedLine(pair).find(" s for 12 s of virtual time: "), std::string::npos) << pair.out;

    const Outcome scripted = Vlxsim(ScriptedSystem() + " --until 30s --at 1s:model.DataWorkload=100:CE1 --at 1s:model.DataWorkload=100:CE2");
    ASSERT_EQ(scripted.exitCode, 0) << scripted.err;
    const std::vector<std::string> lines = LinesOf(scripted.out);
    for (const char* machine : {"CE1   data workload: ", "CE2   data workload: "}) {
        const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(machine) != std::string::npos; });
        ASSERT_NE(line, lines.end()) << scripted.out;
        unsigned long long sent = 0, byIop1 = 0, byIop2 = 0;
        ASSERT_EQ(std::sscanf(line->c_str() + line->find(machine) + std::strlen(machine),
                              "%llu requests sent, answered %llu by IOP1 and %llu by IOP2", &sent, &byIop1, &byIop2),
                  3)
            << *line;
        EXPECT_GT(sent, 1000u) << *line;
        EXPECT_GE(byIop1 + 5, sent) << *line;
        EXPECT_GE(byIop2 + 5, sent) << *line;
    }
    for (const char* iop : {"IOP1  DataClientStandIn answered ", "IOP2  DataClientStandIn answered "}) {
        EXPECT_NE(scripted.out.find(iop), std::string::npos) << scripted.out;
    }
    EXPECT_EQ(scripted.out.find("CE1   workload: "), std::string::npos) << scripted.out;
    EXPECT_EQ(speedLine(scripted).rfind("host time ", 0), 0u) << scripted.out;
}

// A CE whose link to an IOP loses every message reports the lost acknowledgements once, and the
// end of the run counts the rest.
TEST_F(VlxsimRun, ARepeatedLinkReportShowsOnceAndIsCountedAtTheEnd) {
    const Outcome run = Vlxsim("--until 60s --at 5s:loss=100:CE1-IOP1");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::size_t shown = 0;
    for (const std::string& l : LinesOf(run.out)) {
        if (l.find("CE1   ZIC SYSERR 2 ") != std::string::npos) ++shown;
    }
    EXPECT_LE(shown, 2u) << run.out;
    EXPECT_NE(run.out.find("CE1 ZIC SYSERR 2 repeated "), std::string::npos) << run.out;
}

}  // namespace
