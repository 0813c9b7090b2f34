// The Plug and Play manager of the CE kernel, as far as the CE's drivers need it, and the PCI
// bus driver it starts first. The bus's device gets the upper filters the CE's registry names
// (`UpperFilters` of Enum\Root\PCI) before its start; its bus relations list the CE's PCI
// functions, each a physical device object that answers its identifiers (device id
// "PCI\VEN_xxxx&DEV_xxxx") and IRP_MN_READ_CONFIG. Each device a started device's bus relations
// name is asked its identifiers, description, capabilities and state, and gets the function
// driver the registry names for one of its hardware identifiers (the `Service` value of its key
// under Enum), with IRP_MN_START_DEVICE and, for a PCI function, its raw and translated
// resources; once started it is asked for its own bus relations, and again after
// IoInvalidateDeviceRelations. Children that leave an answer are removed. Each device is one line
// of the CE's debug log: "PnP: DEVICE-ID started with SERVICE", "PnP: DEVICE-ID has no driver" or
// "PnP: DEVICE-ID failed to start with SERVICE, status 0x...", with the description in quotes
// after the identifier when there is one and, for a PCI function, "class 0xCCSSPP". At an orderly
// shutdown the manager sends the set-power request for the system's shutdown state down each
// started stack.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/nt/io.h"
#include "platform/nt/ntdef.h"

namespace sim {
class Machine;
}
namespace platform {
class Registry;
}

namespace platform::pnp {

// The PCI bus's own identifier: its key under Enum holds its UpperFilters.
inline constexpr const char* kPciBusId = "Root\\PCI";

// The registry key that names a PCI function's driver, by its device id ("PCI\VEN_7A5C&DEV_0003").
std::string EnumKey(const std::string& deviceId);
// The device id of a vendor and device: PCI\VEN_vvvv&DEV_dddd (upper-case hexadecimal).
std::string DeviceId(USHORT vendorId, USHORT deviceId);

// Run on one of the machine's own threads at PASSIVE_LEVEL, once its drivers are loaded: builds
// a physical device object for each PCI function, calls the named driver's add-device routine
// and starts the stack, one device at a time, waiting for each start to complete (the CE
// transport's start waits there through its handshake with the boot IOP, for as long as the
// IOP takes: call it on a thread of its own). Once a boot; answers the number of devices started.
ULONG PnpStartDevices(sim::Machine& machine, const platform::Registry& registry);
// On a CE that is to start as another CE's snapshot, before the install: the manager's tree
// comes with the snapshot (the running CE's nodes, and its stacks made of this CE's own device
// objects), so that this CE's stacks get the requests the running CE's get. The install then runs
// on one of this CE's own contexts (the manager lays out this CE's bus from its own hardware).
void PnpPrepareJoin(sim::Machine& machine, const platform::Registry& registry);
// Run on one of the machine's own threads at PASSIVE_LEVEL: the set-power request for the
// system's shutdown state to the top of each started stack, the device started last first,
// waiting for each to complete. A machine whose manager started nothing does nothing. The
// kernel's orderly shutdown runs it after the shutdown notifications.
void PnpShutdown(sim::Machine& machine);
// Whether the manager has started the stack of the device id on this boot.
bool Started(sim::Machine& machine, const std::string& deviceId);
bool AnyStarted(sim::Machine& machine);

// A Plug and Play or power request sent to the top of the stack `pdo` belongs to and waited for,
// as the manager sends its own: its final status and, in `information`, what the answer carried.
// Run on one of the machine's own threads at PASSIVE_LEVEL.
NTSTATUS SendRequest(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& fill,
                     ULONG_PTR* information = nullptr);
// The physical device object of a PCI function (one the bus filter hid included), of a child a
// started device's bus relations named, or of the PCI bus itself (kPciBusId), by its device
// identifier; null when the manager knows none.
PDEVICE_OBJECT PhysicalDevice(sim::Machine& machine, const std::string& deviceId);
// How many bus-relations requests have reached the PCI bus driver on this boot.
ULONG BusRelationsQueries(sim::Machine& machine);
// The device identifiers of the children of `parentId`, in the order they were first named.
std::vector<std::string> Children(sim::Machine& machine, const std::string& parentId);

}  // namespace platform::pnp
