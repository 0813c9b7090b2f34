// Command line of vlxsim.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/machine.h"
#include "sim/core/world.h"

namespace platform::zic {
class Fabric;
}

namespace vlxsim {

// An operator's action on a machine at a virtual time: power-off, power-on, restart, crash.
struct Action {
    sim::TimeNs at = 0;
    std::string what;
    std::string machine;
};

struct Options {
    std::string system;
    std::uint64_t seed = 1;
    sim::TimeNs until = 150 * sim::kNsPerSec;
    std::vector<Action> actions;
    bool help = false;
};

const char* Usage();
// "60s", "250ms", "1.5s", "2m", "100us", "10ns"; a bare number is seconds.
bool ParseDuration(const std::string& text, sim::TimeNs& out);
bool ParseOptions(int argc, char** argv, Options& options, std::string& error);
void Apply(sim::Machine& machine, const Action& action);
// What the action does to the machine's ZIC card, when it has one: power off takes the card's
// power, power on gives it back, a restart resets it.
void ApplyToCard(platform::zic::Fabric& fabric, sim::Machine& machine, const Action& action);

}  // namespace vlxsim
