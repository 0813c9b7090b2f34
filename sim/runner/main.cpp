// vlxsim: boots a whole system of simulated machines and runs it on virtual time.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/zic/fabric.h"
#include "sim/core/machine.h"
#include "sim/core/world.h"
#include "sim/runner/options.h"
#include "sim/runner/system_folder.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    vlxsim::Options options;
    std::string error;
    if (!vlxsim::ParseOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "vlxsim: %s\n%s", error.c_str(), vlxsim::Usage());
        return 2;
    }
    if (options.help) {
        std::fputs(vlxsim::Usage(), stdout);
        return 0;
    }

    fs::path systemDir;
    bool temporary = false;
    if (options.system.empty()) {
        char pattern[] = "/tmp/vlxsim-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            std::fprintf(stderr, "vlxsim: cannot make a temporary folder: %s\n", std::strerror(errno));
            return 1;
        }
        systemDir = pattern;
        temporary = true;
    } else {
        systemDir = options.system;
    }
    std::error_code ec;
    if (temporary || !fs::exists(systemDir, ec)) {
        if (!vlxsim::MakeDefaultSystem(systemDir, error)) {
            std::fprintf(stderr, "vlxsim: %s\n", error.c_str());
            return 1;
        }
        std::printf("system folder %s (default system)\n", systemDir.c_str());
    } else {
        std::printf("system folder %s\n", systemDir.c_str());
    }

    std::vector<vlxsim::MachineEntry> entries;
    if (!vlxsim::ReadSystem(systemDir, entries, error)) {
        std::fprintf(stderr, "vlxsim: %s\n", error.c_str());
        return 1;
    }
    for (const vlxsim::Action& action : options.actions) {
        bool known = false;
        for (const auto& e : entries) known |= e.name == action.machine;
        if (!known) {
            std::fprintf(stderr, "vlxsim: --at names %s, which the system does not have\n", action.machine.c_str());
            return 2;
        }
    }

    int status = 0;
    {
        sim::World world(options.seed);
        world.SetTimelineSink([](const sim::TimelineEntry& e) {
            std::printf("%6" PRIu64 ".%06" PRIu64 "  %-5s %s\n", e.at / sim::kNsPerSec,
                        (e.at % sim::kNsPerSec) / sim::kNsPerUs, e.machine.c_str(), e.text.c_str());
        });
        for (const auto& e : entries) {
            sim::Machine& m = world.AddMachine(e.name, e.folder.string());
            std::vector<std::string> missing;
            m.SetDrivers(vlxsim::DriversToLoad(e.folder / "registry.reg", missing));
            for (const std::string& name : missing) world.Note(&m, "service " + name + " is not available in this build");
        }
        // The ZIC cards and their cables: one card in each IOP and CE, CE c's port i to IOP i's
        // port c. The fabric outlives every card event, as the world does.
        platform::zic::Fabric fabric(world);
        vlxsim::CableSystem(fabric, world, entries);
        for (const vlxsim::Action& action : options.actions) {
            sim::Machine* m = world.FindMachine(action.machine);
            world.Schedule(action.at, nullptr, [m, action, &fabric] {
                vlxsim::Apply(*m, action);
                vlxsim::ApplyToCard(fabric, *m, action);
            });
        }
        for (const auto& e : entries) world.FindMachine(e.name)->PowerOn();
        world.RunUntil(options.until);
        // A run the world's watchdog ended has said why on the timeline.
        if (world.Stuck()) status = 3;
        std::printf("trace-hash %016" PRIx64 "\n", world.TraceValue());
    }
    std::fflush(stdout);
    if (temporary) fs::remove_all(systemDir, ec);
    return status;
}
