// What the timeline says once a run has reached its end, after each machine's power state: each
// element's state as the system holds it, and what the operator's link actions did.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sim/core/world.h"
#include "sim/runner/options.h"

namespace platform::zic {
class Fabric;
}
namespace sim::net {
class Network;
}

namespace vlxsim {

class AssembledSystem;

// A closing line: the machine (or link) it is about and its text.
using ClosingLine = std::pair<std::string, std::string>;

// One line per CE and IOP of the world, "in the system: ...", from the element-state table of
// the IOP that is Active (the one the system's state is kept by): "Active, one of the pair",
// "removed at 60.4 s (Faulted)", "Active, joined at 154.0 s". Without an Active IOP nobody
// holds the states, and the lines say so.
std::vector<ClosingLine> ElementStateLines(const sim::World& world);

// One line per link the operator acted on: what its faults dropped, delayed, damaged or doubled
// by the end of the run, or that nothing crossed it to be affected.
std::vector<ClosingLine> LinkEffectLines(const platform::zic::Fabric& fabric, const sim::net::Network* network,
                                         const std::vector<Action>& actions);

// What the workloads did by the end of the run, one line per machine where one ran: on a CE the
// guest workload's records answered ("workload: 5211 records answered") and the CE model's data
// workload ("data workload: 60120 requests sent, answered 60120 by IOP1 and 60120 by IOP2"); on
// an IOP what its answering stand-in answered.
std::vector<ClosingLine> WorkloadLines(const sim::World& world, const AssembledSystem& system);

// The ZIC cards' reports that repeated their first line on the timeline and were counted rather
// than printed again.
std::vector<ClosingLine> RepeatedReportLines(const platform::zic::Fabric& fabric);

// The start-up span of a run: the IOPs join, the CE pair boots and is synchronised well within it;
// the system benchmark's idle figure and vlxsim's second speed figure count from its end.
constexpr sim::TimeNs kStartUpSpan = 60 * sim::kNsPerSec;

// How fast a run went: "host time 0.113 s for 3660 s of virtual time: 32400 times real time";
// with the host time after the start-up span (negative: the run did not get past it), "...; after
// the first minute 49300 times (0.073 s for 3600 s)".
std::string SpeedLine(sim::TimeNs virtualTime, double hostSeconds, double hostSecondsAfterStartUp);

}  // namespace vlxsim
