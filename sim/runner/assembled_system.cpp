#include "sim/runner/assembled_system.h"

#include <string>
#include <string_view>
#include <utility>

#include "platform/nt/driver.h"
#include "platform/registry/registry.h"
#include "sim/core/debug_watch.h"
#include "sim/core/machine.h"

namespace vlxsim {

namespace {

constexpr const char* kScpKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\SCP";

// The CE number of a CE's folder name ("CE2": 2), 0 for anything else.
int CeNumber(const MachineEntry& e) {
    if (e.isIop || e.name.size() != 3 || e.name[2] < '1' || e.name[2] > '3') return 0;
    return e.name[2] - '0';
}

// The CE transport's line on the start of its quanta ("VLXCEX: ordinary quanta every 1000 us, ...",
// "VLXCEX: lockstep quanta of ... instructions, virtual-time factor ...") and on each knothole
// restart ("VLXCEX: knothole restart N, back ..."): the operator sees each boot's quanta, and their
// length, and each restart with its route on the timeline, at the instant they happen.
void NoteQuantaStarts(sim::Machine& ce) {
    ce.Hardware<sim::DebugLineWatch>().watch = [&ce](const std::string& line) {
        constexpr std::string_view kPrefix = "VLXCEX: ";
        const std::string_view text(line);
        if (text.rfind(kPrefix, 0) != 0) return;
        const std::string_view rest = text.substr(kPrefix.size());
        if (rest.rfind("ordinary quanta ", 0) != 0 && rest.rfind("lockstep quanta ", 0) != 0 &&
            rest.rfind("knothole restart ", 0) != 0) {
            return;
        }
        ce.Note("CE transport: " + std::string(rest));
    };
}

}  // namespace

bool AssembledSystem::LoadModels(std::string& error) {
    for (const MachineEntry& e : machines_) {
        const int ce = CeNumber(e);
        if (ce == 0) continue;
        models_[ce] = std::make_unique<cemodel::CeModel>(ce);
        if (!models_[ce]->Load(e.folder.string(), error)) return false;
        modelOf_[ce] = models_[ce].get();
    }
    // The two CEs are a pair: a synchronisation copies the running one's state into the other.
    if (models_[1] != nullptr && models_[2] != nullptr) cemodel::CeModel::Pair(*models_[1], *models_[2]);
    return true;
}

void AssembledSystem::Assemble(sim::World& world) {
    world_ = &world;
    ceService_ = std::make_unique<CeVsmServiceSeam>(world, modelOf_);
    for (const MachineEntry& e : machines_) {
        sim::Machine& m = world.AddMachine(e.name, e.folder.string());
        std::vector<std::string> missing;
        std::vector<sim::DriverSpec> drivers = DriversToLoad(e.folder / "registry.reg", missing);
        if (drivers.empty() && missing.empty()) world.Note(&m, "its registry names no boot or system driver: nothing to load");
        if (!missing.empty()) {
            std::string names;
            for (const std::string& n : missing) names += (names.empty() ? "" : ", ") + n;
            world.Note(&m, "not in this build, so not loaded: " + names);
        }
        // The stand-in of the IOP's system-management service comes after everything its
        // registry names.
        if (e.isIop) drivers.push_back(IopVsmServiceSeam(ceService_.get()));
        // A CE's firmware runs from power-on; what its registry names is loaded by the CE's
        // operating system when it starts, at the end of the firmware's boot script.
        if (cemodel::CeModel* model = modelOf_[CeNumber(e)]; model != nullptr) {
            NoteQuantaStarts(m);
            // The stand-in of the CE's system-management service comes after them, its report
            // times as the model's settings hold them when it loads.
            sim::DriverSpec service{"CeVsmServiceSeam", [model] {
                                        const cemodel::Settings& s = model->settings();
                                        return CeVsmServiceOnCe(s.serviceReportDelay, s.serviceNeverReports,
                                                                s.serviceReportInterval).make();
                                    }};
            model->SetJoinStart(CeJoiningOperatingSystemStart(drivers, {service}));
            model->SetOperatingSystemStart(CeOperatingSystemStart(std::move(drivers), {std::move(service)}));
            drivers = {model->Driver(m)};
        }
        m.SetDrivers(std::move(drivers));
    }
    NoteUnpairedMultiBoot(world);
    // The ZIC cards and their cables: one card in each IOP and CE, CE c's port i to IOP i's port c.
    fabric_ = std::make_unique<platform::zic::Fabric>(world);
    CableSystem(*fabric_, world, machines_);
    // The IOPs' Ethernet: each machine's adapters from its nics.txt, cabled to their segments.
    network_ = std::make_unique<sim::net::Network>(world);
    NetworkSystem(*network_, world, machines_);
}

void AssembledSystem::NoteUnpairedMultiBoot(sim::World& world) const {
    // IOPs that boot both CEs make a compared pair of two CEs' operating systems, which only the
    // scripted transport, playing both alike, gives.
    bool multiBoot = false;
    for (const MachineEntry& e : machines_) {
        if (!e.isIop) continue;
        platform::Registry reg;
        if (reg.LoadFile(e.folder / "registry.reg")) continue;
        multiBoot |= reg.GetDword(kScpKey, "MultiBootFlag").value_or(0) == 1;
    }
    if (!multiBoot) return;
    for (int ce = 1; ce <= 2; ++ce) {
        if (modelOf_[ce] != nullptr && !modelOf_[ce]->settings().scriptedTransport) {
            world.Note(nullptr, "MultiBootFlag 1 needs ScriptedTransport=1 on both CEs: CE" + std::to_string(ce) +
                                    " runs its own operating system, and two CEs that each run their own are no compared pair");
            if (modelOf_[ce]->settings().mode != 0) {
                world.Note(nullptr, "MultiBootFlag 1 with lockstep CEs is not supported: CE" + std::to_string(ce) +
                                        " in lockstep is booted alone, and its twin joins it by synchronisation");
            }
        }
    }
}

void AssembledSystem::Schedule(const std::vector<Action>& actions) {
    ScheduleActions(*world_, *fabric_, network_.get(), actions);
    ScheduleModelActions(*world_, modelOf_, actions);
    ScheduleRequestActions(*world_, actions);
    ScheduleInjections(*world_, actions);
}

void AssembledSystem::PowerOn() {
    for (const MachineEntry& e : machines_) world_->FindMachine(e.name)->PowerOn();
    ceService_->Start();
}

}  // namespace vlxsim
