// A system folder's machines put together in a world as vlxsim runs them: each CE's firmware
// model (its folder's ce-model.txt; CE1 and CE2 a pair), the stand-ins of the system-management
// services, every machine's drivers (a CE's model first, then what its registry names, then on an
// IOP IopVsmServiceSeam), the ZIC cards and cables, the Ethernet adapters of the nics.txt files,
// the operator's actions and the power-on. vlxsim, the system benchmark and the whole-system
// tests run this one assembly, so that they all run the same system.
//
// The world is the caller's and must be destroyed before this: its timed events, its machines'
// stop hooks and drivers refer to the models, the service stand-in, the fabric and the network.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/zic/fabric.h"
#include "sim/cemodel/ce_model.h"
#include "sim/core/world.h"
#include "sim/net/network.h"
#include "sim/runner/options.h"
#include "sim/runner/system_folder.h"
#include "sim/runner/vsm_service_seam.h"

namespace vlxsim {

class AssembledSystem {
public:
    explicit AssembledSystem(std::vector<MachineEntry> machines) : machines_(std::move(machines)) {}
    AssembledSystem(const AssembledSystem&) = delete;
    AssembledSystem& operator=(const AssembledSystem&) = delete;

    // Reads each CE's firmware settings from its folder and pairs CE1 with CE2; nothing is in a
    // world yet, so a bad line stops the run before anything is made. The error names the file
    // and the line.
    bool LoadModels(std::string& error);
    // Adds every machine to `world` with its drivers, its ZIC card and cables and its network
    // adapters, noting on the timeline what a machine's registry names that this build lacks.
    // Once only, after LoadModels.
    void Assemble(sim::World& world);
    // Schedules the operator's actions on machines, links, CE models and the IOPs' monitors.
    void Schedule(const std::vector<Action>& actions);
    // Powers every machine on and starts the CEs' service stand-in watching.
    void PowerOn();

    const std::vector<MachineEntry>& machines() const { return machines_; }
    // CE `ce`'s firmware model, null when the system has no such CE.
    cemodel::CeModel* model(int ce) const { return ce >= 1 && ce <= 3 ? modelOf_[ce] : nullptr; }
    // From Assemble on.
    platform::zic::Fabric& fabric() const { return *fabric_; }
    sim::net::Network& network() const { return *network_; }
    CeVsmServiceSeam& ceService() const { return *ceService_; }

private:
    // Says on the timeline when an IOP boots both CEs (MultiBootFlag 1) and a CE runs its own
    // operating system.
    void NoteUnpairedMultiBoot(sim::World& world) const;
    std::vector<MachineEntry> machines_;
    sim::World* world_ = nullptr;
    std::unique_ptr<cemodel::CeModel> models_[4];
    cemodel::CeModel* modelOf_[4] = {nullptr, nullptr, nullptr, nullptr};  // by CE number, for the seam and actions
    // Made in Assemble. The service stand-in refers to the models, so it goes before them.
    std::unique_ptr<CeVsmServiceSeam> ceService_;
    std::unique_ptr<platform::zic::Fabric> fabric_;
    std::unique_ptr<sim::net::Network> network_;
};

}  // namespace vlxsim
