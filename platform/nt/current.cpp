// What the platform's calls reach on the running machine.
#include "platform/nt/current.h"

#include <map>
#include <memory>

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

namespace {
struct ImageDataTable : sim::Attachment {
    std::map<std::type_index, std::unique_ptr<ImageData>> items;
};
}  // namespace

ImageData& CurrentImageData(std::type_index type, std::unique_ptr<ImageData> (*make)()) {
    auto& items = kernel::TheMachine().Attach<ImageDataTable>().items;
    auto it = items.find(type);
    if (it == items.end()) it = items.emplace(type, make()).first;
    return *it->second;
}

}  // namespace platform
