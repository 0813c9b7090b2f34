// What the platform's calls reach on the running machine.
#include "platform/nt/current.h"

#include <vector>
#include <memory>

#include "platform/nt/driver.h"
#include "platform/nt/image_lookup.h"
#include "platform/nt/kernel_state.h"

namespace platform {

Registry& CurrentRegistry() { return kernel::TheMachine().registry(); }
HandleTable& CurrentHandles() { return kernel::TheMachine().handles(); }
EventLog& CurrentSystemLog() { return kernel::TheMachine().systemLog(); }
MachineFiles& CurrentFiles() { return kernel::TheMachine().files(); }

namespace {
void* NewMachineObject(std::size_t size) {
    sim::Machine* machine = sim::CurrentMachine();
    if (machine != nullptr) return machine->pool().AllocateObject(size);
    // Outside any machine (a test making a driver by hand): a pool-less block.
    sim::Pool none;
    return none.AllocateObject(size);
}
}  // namespace

void* Driver::operator new(std::size_t size) { return NewMachineObject(size); }
void Driver::operator delete(void* p) { sim::Pool::FreeObject(p); }
void* ImageData::operator new(std::size_t size) { return NewMachineObject(size); }
void ImageData::operator delete(void* p) { sim::Pool::FreeObject(p); }

Driver* FindCurrentDriver(std::size_t slot, std::type_index type) {
    sim::World* world = sim::World::Current();
    sim::Machine* machine = world != nullptr ? world->Running().machine : nullptr;
    return machine != nullptr ? machine->FindDriverBySlot(slot, type) : nullptr;
}

ImageDataTable::~ImageDataTable() {
    while (!order.empty()) {
        items[order.back()].reset();
        order.pop_back();
    }
}

ImageData& CurrentImageData(std::size_t slot, std::unique_ptr<ImageData> (*make)()) {
    auto& table = kernel::TheMachine().Attach<ImageDataTable>();
    if (slot >= table.items.size()) table.items.resize(slot + 1);
    if (!table.items[slot]) {
        table.items[slot] = make();
        table.order.push_back(slot);
    }
    return *table.items[slot];
}

ImageData* FindImageData(const sim::Machine& machine, std::size_t slot) {
    const auto* table = machine.FindAttachment<ImageDataTable>();
    return table != nullptr && slot < table->items.size() ? table->items[slot].get() : nullptr;
}

}  // namespace platform
