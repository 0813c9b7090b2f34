// IopVsmServiceSeam: a stand-in of the IOP's system-management service, for as long as that
// service is not built. Loaded last on every IOP, it is handed every event the IOP posts and acts
// on the monitor's time-change events as the service would: 0x47D4009D (dump field 180051, a
// signed delta in 100 ns) moves the IOP's clock by the delta, 0x47D4004E (field 180044, a
// SYSTEMTIME) sets it to that time. Each change is a line of the IOP's debug.log.
#pragma once

#include "sim/core/machine.h"

namespace vlxsim {

sim::DriverSpec IopVsmServiceSeam();

}  // namespace vlxsim
