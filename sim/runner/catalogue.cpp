#include "sim/runner/catalogue.h"

namespace vlxsim {

const std::vector<sim::DriverSpec>& DriverCatalogue() {
    // Each driver joins this list as it is built.
    static const std::vector<sim::DriverSpec> catalogue = {};
    return catalogue;
}

}  // namespace vlxsim
