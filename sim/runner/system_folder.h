// A system folder: one folder per machine (IOP1-IOP3, CE1-CE3), each with its registry, files,
// event logs and disks. The runner makes the default system and reads one a person may have
// edited.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sim/core/machine.h"
#include "sim/net/nic_config.h"

namespace platform::zic {
class Fabric;
}
namespace sim {
class World;
}
namespace sim::net {
class Network;
}

namespace vlxsim {

struct MachineEntry {
    std::string name;  // the folder's name, which says the element: IOP1, CE2, ...
    std::filesystem::path folder;
    bool isIop = false;
    std::vector<sim::net::NicConfig> nics{};  // from its nics.txt, when it has one
};

// What the CEs of a system run once booted. Real: each CE's own operating system and drivers
// with the real CE transport (ScriptedTransport=0 in its ce-model.txt), in single-processor
// lockstep (Mode=single, ProcessorCount=1); IOP1 boots CE1 and the IOPs' automatic
// synchronisation joins CE2 to it through CE1's memory copy and knothole, forming the lockstep
// pair. Scripted: the CE model plays the CE transport (ScriptedTransport=1), for the IOP side's
// tests, the scripted CE pair and the traffic the model makes. The IOPs' automatic CE
// synchronisation is on in both.
enum class CeTransport { Real, Scripted };
// The default system's.
inline constexpr CeTransport kDefaultCeTransport = CeTransport::Real;

// Writes the default system (two IOPs and two CEs, interconnect type 2) into `dir`, its CEs
// running `ces`.
bool MakeDefaultSystem(const std::filesystem::path& dir, std::string& error, CeTransport ces = kDefaultCeTransport);
// The machines the default system has, IOPs first, with their folders under `dir`.
std::vector<MachineEntry> DefaultSystemEntries(const std::filesystem::path& dir);

// The links of a system by name: the ZIC cables between each CE and each IOP it has ("CE1-IOP2"),
// then the Ethernet segments ("IL12"), then each network adapter's cable to its segment
// ("IOP1-IL12"), each group sorted.
std::vector<std::string> LinkNames(const std::vector<MachineEntry>& machines);
// The segments of a system with the machines' adapters on each, as "IOP1 IopLink".
std::vector<std::pair<std::string, std::vector<std::string>>> Segments(const std::vector<MachineEntry>& machines);

// Lists the machines of a system folder, IOPs first, with the network adapters of their
// nics.txt. Fails with a message when the folder is not a system folder or a machine's registry
// file or nics.txt cannot be read (naming the file and line); a segment may not bear a machine's
// name.
bool ReadSystem(const std::filesystem::path& dir, std::vector<MachineEntry>& machines, std::string& error);

// The drivers a machine loads at boot, in order: the services of its registry whose start type
// is boot or system, by group order, then tag, then name; those this build does not have are
// listed in `missing`.
std::vector<sim::DriverSpec> DriversToLoad(const std::filesystem::path& registryFile, std::vector<std::string>& missing);

// What a CE's operating system does as it starts (the CE model's SetOperatingSystemStart, run
// at the end of the firmware's boot script): loads `drivers` (what its registry names, as
// DriversToLoad finds them) in order, starts its devices (the CE kernel's Plug and Play
// manager), then loads `services` (the stand-ins of the services it runs).
std::function<void(sim::Machine&)> CeOperatingSystemStart(std::vector<sim::DriverSpec> drivers,
                                                          std::vector<sim::DriverSpec> services = {});
// A new CE of a resynchronisation that starts at the running CE's restart entry (the CE model's
// SetJoinStart): the drivers and services of the CE's operating system made without their entry
// points and its device tree laid out, for the running CE's software state to go into.
std::function<void(sim::Machine&)> CeJoiningOperatingSystemStart(std::vector<sim::DriverSpec> drivers,
                                                                 std::vector<sim::DriverSpec> services);

// Installs a ZIC card in every IOP and CE of `machines` (already added to `world`) and cables
// them through `fabric`. The card's interrupt is PCI level 5. A machine's card loses its power
// when the machine powers off, also after a shutdown.
void CableSystem(platform::zic::Fabric& fabric, sim::World& world, const std::vector<MachineEntry>& machines);

// Installs every machine's network adapters and cables them to their segments.
void NetworkSystem(sim::net::Network& network, sim::World& world, const std::vector<MachineEntry>& machines);

}  // namespace vlxsim
