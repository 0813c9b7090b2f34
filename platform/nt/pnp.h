// The Plug and Play manager of the CE kernel, as far as the CE's drivers need it: when the
// operating system starts, each PCI function of the CE is a physical device object; the function
// driver the CE's registry names for it (the `Service` value of its key under
// Enum\PCI\VEN_xxxx&DEV_xxxx) gets its add-device call with it, and the stack gets
// IRP_MN_START_DEVICE with the function's raw and translated resources. At an orderly shutdown
// the manager sends the set-power request for the system's shutdown state down each started
// stack. Each device is one line of the CE's debug log: "PnP: DEVICE-ID started with SERVICE",
// "PnP: DEVICE-ID has no driver", or "PnP: DEVICE-ID failed to start with SERVICE, status 0x...".
// A device that invalidated its bus relations while it started is then asked for them; each new
// child is asked its device identifier and description and logged as
// 'PnP: DEVICE-ID "DESCRIPTION" has no driver' (no child's driver is loaded here yet).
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
// The physical device object of a PCI function or of a child a started device's bus relations
// named, by its device identifier; null when the manager knows none.
PDEVICE_OBJECT PhysicalDevice(sim::Machine& machine, const std::string& deviceId);
// The device identifiers of the children of `parentId`, in the order they were first named.
std::vector<std::string> Children(sim::Machine& machine, const std::string& parentId);

}  // namespace platform::pnp
