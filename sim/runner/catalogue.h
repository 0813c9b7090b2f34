// The drivers this build provides, by service name.
#pragma once

#include <string>
#include <vector>

#include "sim/core/machine.h"

namespace vlxsim {

const std::vector<sim::DriverSpec>& DriverCatalogue();

}  // namespace vlxsim
