// A benchmark's system: read from its folder, assembled in a world and powered on.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sim/core/world.h"
#include "sim/runner/assembled_system.h"
#include "sim/runner/system_folder.h"

namespace vlxbench {

// The system outlives its world (declared first, so destroyed last): the world's events and stop
// hooks refer to its models and cables.
struct RunningSystem {
    vlxsim::AssembledSystem system;
    sim::World world{1};

    explicit RunningSystem(std::vector<vlxsim::MachineEntry> entries) : system(std::move(entries)) {}

    // Loads the CEs' models, puts every machine into the world and powers them on; false with
    // the error when a model does not load.
    bool Start(std::string& error) {
        if (!system.LoadModels(error)) return false;
        system.Assemble(world);
        system.PowerOn();
        return true;
    }
};

}  // namespace vlxbench
