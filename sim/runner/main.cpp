// vlxsim: boots a whole system of simulated machines and runs it on virtual time.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "include/status.h"
#include "platform/cpu/white_box.h"
#include "sim/core/machine.h"
#include "sim/core/world.h"
#include "sim/runner/assembled_system.h"
#include "sim/runner/bugcheck_origin.h"
#include "sim/runner/closing.h"
#include "sim/runner/options.h"
#include "sim/runner/system_folder.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExitBadSystem = 1;
constexpr int kExitBadArguments = 2;
constexpr int kExitStuck = 3;  // the world's no-progress watchdog ended the run

volatile sig_atomic_t runChild = 0;

void ForwardSignal(int signal) {
    if (runChild > 0) ::kill(runChild, signal);
}

// The temporary system folder outlives the run that uses it by nothing: the run goes on in a
// child process while this one waits, passes SIGINT, SIGTERM and SIGHUP on, removes the folder
// however the child ended, and then ends as the child did. Returns in the child only.
void SuperviseRun(const fs::path& folder) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        std::fprintf(stderr, "vlxsim: cannot start the run: %s\n", std::strerror(errno));
        std::error_code ec;
        fs::remove_all(folder, ec);
        std::exit(kExitBadSystem);
    }
    if (child == 0) return;
    runChild = child;
    struct sigaction forward {};
    forward.sa_handler = ForwardSignal;
    sigemptyset(&forward.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &forward, nullptr);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (WIFSIGNALED(status)) {
        const int s = WTERMSIG(status);
        ::signal(s, SIG_DFL);
        ::raise(s);
        std::_Exit(128 + s);
    }
    std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : kExitBadSystem);
}

void PrintLine(sim::TimeNs at, const std::string& who, const std::string& text) {
    std::printf("%6" PRIu64 ".%06" PRIu64 "  %-5s %s\n", at / sim::kNsPerSec, (at % sim::kNsPerSec) / sim::kNsPerUs,
                who.c_str(), text.c_str());
}

std::string Hex(ULONG_PTR value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08" PRIXPTR, static_cast<std::uintptr_t>(value));
    return text;
}

// How a machine stands at the end of the run, for the closing summary.
std::string EndState(const sim::Machine& m) {
    const auto& bug = m.LastBugCheck();
    switch (m.state()) {
        case sim::MachineState::Running: return "running";
        case sim::MachineState::BugChecking:
        case sim::MachineState::Stopping: return "stopping";
        case sim::MachineState::Off: break;
    }
    switch (m.LastStopCause()) {
        case sim::StopCause::None: return "off: it did not boot";
        case sim::StopCause::PowerOff: return "powered off";
        case sim::StopCause::Shutdown: return "shut down and powered off";
        case sim::StopCause::Restart: return "off, restarting";
        case sim::StopCause::OperatorCrash: return "stopped: crashed at the operator's request (bug check " + Hex(bug->code) + ")";
        case sim::StopCause::BugCheck: break;
    }
    const NTSTATUS code = static_cast<NTSTATUS>(bug->code);
    const char* name = StatusName(code);
    std::string text = "stopped by bug check " + Hex(bug->code) + (name != nullptr ? std::string(" ") + name : "");
    char at[32];
    std::snprintf(at, sizeof at, " at %" PRIu64 ".%06" PRIu64, bug->at / sim::kNsPerSec, (bug->at % sim::kNsPerSec) / sim::kNsPerUs);
    text += at;
    // A fatal report of the product names its source file and line, and so its component; a
    // code of the product without them names its facility.
    const ULONG facility = StatusFacility(code);
    const std::string origin = vlxsim::BugCheckOrigin(bug->parameters);
    if (!origin.empty()) {
        text += ", from " + origin;
    } else if (IsProductFacility(facility) && FacilityName(facility) != nullptr) {
        text += ", from " + std::string(FacilityName(facility));
        if (bug->parameters[0] != 0 || bug->parameters[1] != 0) {
            text += " (" + Hex(bug->parameters[0]) + ", " + Hex(bug->parameters[1]) + ")";
        }
    } else {
        text += " (" + Hex(bug->parameters[0]) + ", " + Hex(bug->parameters[1]) + ", " + Hex(bug->parameters[2]) + ", " +
                Hex(bug->parameters[3]) + ")";
    }
    return text;
}

std::vector<std::string> Names(const std::vector<vlxsim::MachineEntry>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    return names;
}

}  // namespace

int main(int argc, char** argv) {
    // Line by line, so that a run killed part-way leaves every line it printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    vlxsim::Options options;
    std::string error;
    if (!vlxsim::ParseOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "vlxsim: %s\n(vlxsim --help tells the options)\n", error.c_str());
        return kExitBadArguments;
    }
    if (options.help) {
        std::fputs(vlxsim::Usage(), stdout);
        return 0;
    }

    // What the system holds is known before anything is made: the default system's machines,
    // or those of the folder named.
    const bool temporary = options.system.empty();
    std::error_code ec;
    const bool makeDefault = temporary || !fs::exists(options.system, ec);
    std::vector<vlxsim::MachineEntry> entries;
    if (makeDefault) {
        entries = vlxsim::DefaultSystemEntries(options.system);
    } else if (!vlxsim::ReadSystem(options.system, entries, error)) {
        std::fprintf(stderr, "vlxsim: %s\n", error.c_str());
        return kExitBadSystem;
    }
    const std::vector<std::string> links = vlxsim::LinkNames(entries);
    if (!vlxsim::CheckTargets(options.actions, Names(entries), links, error)) {
        std::fprintf(stderr, "vlxsim: %s\n", error.c_str());
        return kExitBadArguments;
    }
    if (options.list) {
        std::printf("system %s\n", temporary ? "(default system)"
                                             : (options.system + (makeDefault ? " (default system, not made yet)" : "")).c_str());
        for (const auto& e : entries) std::printf("machine %s\n", e.name.c_str());
        const auto segments = vlxsim::Segments(entries);
        for (const std::string& link : links) {
            auto segment = std::find_if(segments.begin(), segments.end(), [&](const auto& s) { return s.first == link; });
            if (segment != segments.end()) {
                std::string on;
                for (const std::string& nic : segment->second) on += (on.empty() ? "" : ", ") + nic;
                std::printf("link %s (Ethernet segment: %s)\n", link.c_str(), on.c_str());
                continue;
            }
            if (link.rfind("CE", 0) != 0) {
                const std::string machine = link.substr(0, link.find('-'));
                const std::string to = link.substr(link.find('-') + 1);
                std::string nic;
                for (const auto& e : entries) {
                    for (const auto& n : e.nics) {
                        if (e.name == machine && n.segment == to) nic = n.name;
                    }
                }
                std::printf("link %s (adapter cable: %s %s to segment %s)\n", link.c_str(), machine.c_str(), nic.c_str(),
                            to.c_str());
                continue;
            }
            const std::string ce = link.substr(0, link.find('-'));
            const std::string iop = link.substr(link.find('-') + 1);
            std::printf("link %s (ZIC cable: %s port %c to %s port %c)\n", link.c_str(), ce.c_str(), iop.back(), iop.c_str(),
                        ce.back());
        }
        return 0;
    }

    fs::path systemDir = options.system;
    if (temporary) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = (tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::path("/tmp")) / "vlxsim-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::fprintf(stderr, "vlxsim: cannot make a temporary folder %s: %s\n", pattern.c_str(), std::strerror(errno));
            return kExitBadSystem;
        }
        systemDir = pattern;
        if (!options.keep) SuperviseRun(systemDir);
    }
    if (makeDefault) {
        if (!vlxsim::MakeDefaultSystem(systemDir, error) || !vlxsim::ReadSystem(systemDir, entries, error)) {
            std::fprintf(stderr, "vlxsim: %s\n", error.c_str());
            return kExitBadSystem;
        }
    }
    // The world is made after the system it runs and so goes first: its events refer to the
    // system's models, fabric and network.
    vlxsim::AssembledSystem system(std::move(entries));
    if (!system.LoadModels(error)) {
        std::fprintf(stderr, "vlxsim: %s\n", error.c_str());
        return kExitBadSystem;
    }

    // Injections are checked against the CEs they act on before anything runs.
    const auto memoryBytes = [&system](const std::string& ce) -> std::uint64_t {
        cemodel::CeModel* model = ce.size() == 3 ? system.model(ce[2] - '0') : nullptr;
        return model != nullptr ? std::uint64_t{model->settings().memorySizeKb} * 1024 : 0;
    };
    if (!vlxsim::CheckInjections(options.actions, memoryBytes, error)) {
        std::fprintf(stderr, "vlxsim: %s\n", error.c_str());
        return kExitBadArguments;
    }

    std::printf("system folder %s%s\n", systemDir.c_str(), makeDefault ? " (default system)" : "");

    // How fast the run goes, as the system benchmark measures it: host time from the world's
    // assembly to the run's end, and from the end of the first virtual minute (the start-up).
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    Clock::time_point afterStartUp{};
    sim::World world(options.seed);
    world.SetTimelineSink([](const sim::TimelineEntry& e) { PrintLine(e.at, e.machine, e.text); });
    world.SetHostTimeMark(vlxsim::kStartUpSpan, [&afterStartUp] { afterStartUp = Clock::now(); });
    system.Assemble(world);
    if (options.hashTrace != 0) {
        for (const auto& e : system.machines()) {
            sim::Machine* m = e.isIop ? nullptr : world.FindMachine(e.name);
            if (m == nullptr) continue;
            if (!cpu::WhiteBox::Of(*m).TraceTo((e.folder / "lockstep-hashes.txt").string(), options.hashTrace, error)) {
                std::fprintf(stderr, "vlxsim: %s: %s\n", e.name.c_str(), error.c_str());
                return kExitBadSystem;
            }
        }
    }
    system.Schedule(options.actions);
    system.PowerOn();
    world.RunUntil(options.until);
    const Clock::time_point ended = Clock::now();
    for (const auto& m : world.Machines()) PrintLine(world.Now(), m->name(), "at the end: " + EndState(*m));
    // The power states above say only what runs; what the system makes of each element, what the
    // operator's link faults did and the reports counted rather than repeated follow.
    for (const auto& [who, text] : vlxsim::ElementStateLines(world)) PrintLine(world.Now(), who, text);
    for (const auto& [who, text] : vlxsim::LinkEffectLines(system.fabric(), &system.network(), options.actions)) {
        PrintLine(world.Now(), "world", text);
    }
    for (const auto& [who, text] : vlxsim::WorkloadLines(world, system)) PrintLine(world.Now(), who, text);
    for (const auto& [who, text] : vlxsim::RepeatedReportLines(system.fabric())) PrintLine(world.Now(), who, text);
    if (temporary) {
        if (options.keep) {
            std::printf("the machines' folders are kept in %s\n", systemDir.c_str());
        } else {
            std::printf("the machines' folders were in %s, removed as vlxsim ends; --system DIR keeps them, "
                        "or --keep this temporary one\n",
                        systemDir.c_str());
        }
    }
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    std::printf("%s\n", vlxsim::SpeedLine(options.until, seconds(ended - started),
                                          afterStartUp == Clock::time_point{} ? -1.0 : seconds(ended - afterStartUp))
                            .c_str());
    std::printf("trace-hash %016" PRIx64 "\n", world.TraceValue());
    std::fflush(stdout);
    // A run the world's watchdog ended has said why on the timeline.
    const int code = world.Stuck() ? kExitStuck : 0;
    // A temporary system goes with its folder, which the supervising process removes: nothing
    // the machines would still write on their way down is kept, so the run ends here rather than
    // taking every machine, stack and memory block down one by one.
    if (temporary && !options.keep) std::_Exit(code);
    return code;
}
