// The registry key the monitor's system-management provider reads when it registers, as an
// installation writes it: the provider's client id and name and its one logical device.
// Installers (the default system's set-up) and test fixtures write it through this one routine.
#pragma once

#include <string>

#include "platform/registry/registry.h"

inline void VsmWriteProviderKey(platform::Registry& reg) {
    const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Providers\\Monitor";
    reg.SetDword(key, "ClientId", 18);
    reg.SetString(key, "ClientName", "Monitor");
    reg.SetBinary(key, "Extension", {});
    reg.SetMultiString(key, "LogicalDeviceList", {"\\Vsm"});
    reg.SetString(key + "\\Vsm", "LogicalDeviceName", "Monitor VSM");
    reg.SetDword(key + "\\Vsm", "SubProviderId", 1);
    reg.SetBinary(key + "\\Vsm", "Extension", {});
}
