// Command line of vlxsim, and the operator's timed actions it takes from it and from scenario
// files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/cpu/white_box.h"
#include "sim/core/machine.h"
#include "sim/core/world.h"

namespace platform::zic {
class Fabric;
}
namespace sim::net {
class Network;
}
namespace cemodel {
class CeModel;
}

namespace vlxsim {

// An operator's action at a virtual time, on a machine (power-off, power-on, restart, crash,
// shutdown) or on a link (cut, restore, corrupt, duplicate, loss=P, delay=DURATION, jitter=DURATION).
struct Action {
    sim::TimeNs at = 0;
    std::string what;    // the action's word, without its value: "loss", "delay", "crash", ...
    std::string target;  // a machine ("IOP2") or a link ("CE1-IOP2")
    double lossPercent = 0;
    sim::TimeNs delay = 0;  // delay=, and the bound of jitter=
    std::string origin;  // where it was given, for messages: "--at 5s:cut:CE1-IOP2", "file.txt:3"
    // "clock=+DURATION" / "clock=-DURATION": the machine's system time moved by this much.
    sim::TimeNs clockDeltaNs = 0;
    bool clockBack = false;
    // A setting of a CE's firmware model ("model.NAME=VALUE"): what is "model", these the rest.
    std::string setting;
    std::string settingValue;
    // An operator's system-management request to an IOP's monitor ("request=CODE,..."): the
    // function code, the messageFlags word, phyDevId, logDevId, the target device type and one
    // parameter block of one u32 per value.
    std::uint32_t requestCode = 0;
    std::uint32_t requestFlags = 0;
    std::uint32_t requestPhy = 0;
    std::uint32_t requestLog = 0;
    std::uint32_t requestType = 0;
    std::vector<std::uint32_t> requestValues;
    // An injection into a CE ("flip=...", "skip-insn", "extra-tick", "patching=off",
    // "count-anomaly=..."): what is "inject". Its time may be an instruction count instead
    // ("insn=N": when the CE's processor 0 has retired N instructions).
    cpu::Injection injection;
    bool atInstruction = false;
    std::uint64_t instructions = 0;
    bool OnLink() const;
    bool OnInjection() const { return what == "inject"; }
    bool OnModel() const { return what == "model"; }
    bool OnRequest() const { return what == "request"; }
};

struct Options {
    std::string system;
    std::uint64_t seed = 1;
    sim::TimeNs until = 150 * sim::kNsPerSec;
    std::vector<Action> actions;  // in the order given, --at and --script alike
    bool list = false;
    bool help = false;
    bool keep = false;  // the temporary system folder outlives the run
    // --hash-trace N: every N-th lockstep boundary record of each CE to its folder's
    // "lockstep-hashes.txt" (0: none).
    std::uint32_t hashTrace = 0;
};

const char* Usage();
// "60s", "250ms", "1.5s", "2m", "1h", "100us", "10ns"; a bare number is seconds.
bool ParseDuration(const std::string& text, sim::TimeNs& out);
// Parses TIME, ACTION and TARGET into `action`; `error` says what is wrong.
bool ParseAction(const std::string& time, const std::string& what, const std::string& target, Action& action,
                 std::string& error);
// Reads a scenario file: one action a line, "TIME ACTION TARGET", '#' starting a comment, blank
// lines ignored. An error names the file and the line.
bool ReadScript(const std::string& path, std::vector<Action>& actions, std::string& error);
bool ParseOptions(int argc, char** argv, Options& options, std::string& error);
// Checks every action's target against the system's machines and links; the error names what
// the system does have.
bool CheckTargets(const std::vector<Action>& actions, const std::vector<std::string>& machines,
                  const std::vector<std::string>& links, std::string& error);

// Checks every injection against its CE: the address within the CE's memory of `memoryBytes(CE)`
// bytes, the driver one whose State can be flipped and the offset within it. The error names the
// action and what is wrong.
bool CheckInjections(const std::vector<Action>& actions, const std::function<std::uint64_t(const std::string&)>& memoryBytes,
                     std::string& error);
// The State size of a CE driver by service name (0: none whose State the injections reach).
std::size_t CeDriverStateBytes(const std::string& driver);
// Schedules the injections among `actions`: at their virtual time, or when their CE's processor 0
// has retired their instruction count; each noted on the timeline as it is taken.
void ScheduleInjections(sim::World& world, const std::vector<Action>& actions);

void Apply(sim::Machine& machine, const Action& action);
// What a machine action does to the machine's ZIC card, when it has one: power on gives the
// card its power back, a restart resets it. (The card loses its power with its machine: see
// CableSystem.)
void ApplyToCard(platform::zic::Fabric& fabric, sim::Machine& machine, const Action& action);
// A link action on a ZIC cable; false when the fabric has no cable of that name.
bool ApplyToLink(platform::zic::Fabric& fabric, const Action& action);
// A link action on an Ethernet segment or an adapter's cable; false when the network has no
// link of that name.
bool ApplyToLink(sim::net::Network& network, const Action& action);
// Schedules every action at its time, in the order given (actions at one instant apply in that
// order), each noted in the timeline when it is taken. Link actions go to the ZIC cable or, with
// a network, the segment or adapter cable of their name.
void ScheduleActions(sim::World& world, platform::zic::Fabric& fabric, const std::vector<Action>& actions);
void ScheduleActions(sim::World& world, platform::zic::Fabric& fabric, sim::net::Network* network,
                     const std::vector<Action>& actions);
// Schedules the model actions among `actions` on the CE models (by CE number, null where a CE
// has none), each noted in the timeline and in the CE's debug log when it is taken.
void ScheduleModelActions(sim::World& world, cemodel::CeModel* const models[4], const std::vector<Action>& actions);
// Schedules the operator's system-management requests among `actions`: each is handed to its IOP's
// monitor at its instant, and each reply is a line of the timeline with one line per parameter
// block (requests.cpp).
void ScheduleRequestActions(sim::World& world, const std::vector<Action>& actions);
// Parses "request=CODE[,flags=N][,phy=N][,log=N][,type=N][,value=N]..." into `action`.
bool ParseRequest(const std::string& what, Action& action, std::string& error);

}  // namespace vlxsim
