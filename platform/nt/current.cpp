// What the platform's calls reach on the running machine.
#include "platform/nt/current.h"

#include "platform/nt/driver.h"
#include "platform/nt/kernel_state.h"

namespace platform {

Registry& CurrentRegistry() { return kernel::TheMachine().registry(); }
HandleTable& CurrentHandles() { return kernel::TheMachine().handles(); }
EventLog& CurrentSystemLog() { return kernel::TheMachine().systemLog(); }
MachineFiles& CurrentFiles() { return kernel::TheMachine().files(); }

Driver* FindCurrentDriver(std::type_index type) {
    sim::World* world = sim::World::Current();
    sim::Machine* machine = world != nullptr ? world->Running().machine : nullptr;
    return machine != nullptr ? machine->FindDriver(type) : nullptr;
}

}  // namespace platform
