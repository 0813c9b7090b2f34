// A driver is a class; each machine holds its own instance of each driver it loads. Exported
// functions reach the instance of the machine whose code is running through CurrentDriver<T>().
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "platform/nt/ntdef.h"
#include "sim/core/machine.h"
#include "sim/core/type_slot.h"
#include "sim/core/world.h"

struct DRIVER_OBJECT;

namespace platform {

// Driver instances and image data live in their machine's pool arena (outside its accounting),
// so the addresses of the kernel objects they hold repeat from run to run.
class Driver {
public:
    virtual ~Driver() = default;
    static void* operator new(std::size_t size);
    static void operator delete(void* p);
    // The driver's entry: a failure unloads the driver again.
    virtual NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, PUNICODE_STRING registryPath) = 0;
    // A model of a machine's firmware (the CE model) rather than software of the machine: what it
    // registers with the kernel is never part of a CE's clonable state.
    virtual bool IsFirmware() const { return false; }
    // A firmware model's own object, whose members it registers.
    virtual std::span<const std::uint8_t> FirmwareObject() const { return {}; }
};

// The base of every CE driver: its mutable state is one record of plain values (fixed arrays,
// index-addressed pools, embedded kernel objects, guest addresses where a pointer would be), so
// that a running CE's software can be copied whole to a joining CE. Its bindings (the card, mapped
// device addresses) are not state: the driver finds them again through the current machine.
// A run of bytes in a driver's State.
struct StateField {
    std::size_t offset = 0;
    std::size_t bytes = 0;
};

class CeDriverBase : public Driver {
public:
    virtual std::span<std::uint8_t> StateBytes() = 0;
    // The fields of its State that count events of this CE alone (alignment steps, the twin's
    // counts it was told): two CEs of a lockstep pair may differ there and nowhere else, so the
    // State's canonical hash leaves them out.
    virtual std::span<const StateField> CountingFields() const { return {}; }
    // The CE's memory, as (physical address, bytes) ranges added to `out`, that a host-only
    // processor of the CE works on between two aligned boundaries of a lockstep pair, each CE at
    // instants of its own, and gives to processor 0 only at a boundary in the counts both CEs
    // agreed: the record of processor 0's view leaves it out. None unless the driver says so.
    virtual void HostOnlyMemory(std::vector<std::pair<std::uint64_t, std::uint64_t>>& out) { (void)out; }
};

template <class State>
class CeDriver : public CeDriverBase {
    static_assert(std::is_trivially_copyable_v<State>, "a CE driver's State is plain values");

public:
    State& state() { return state_; }
    std::span<std::uint8_t> StateBytes() override { return {reinterpret_cast<std::uint8_t*>(&state_), sizeof state_}; }

private:
    State state_{};
};

// The running machine's instance of a driver type, or null when that machine has not loaded it.
Driver* FindCurrentDriver(std::size_t slot, std::type_index type);

template <class T>
T* CurrentDriver() {
    return static_cast<T*>(FindCurrentDriver(sim::TypeSlot<T>(), typeid(T)));
}

// The data of a driver image that other drivers import: it exists on a machine from the first
// call into the image, whether or not the driver's own entry has run or succeeded, and lives until
// the machine stops.
struct ImageData {
    virtual ~ImageData() = default;
    static void* operator new(std::size_t size);
    static void operator delete(void* p);
};
ImageData& CurrentImageData(std::size_t slot, std::unique_ptr<ImageData> (*make)());

// Image data by type slot; dropped newest first when the machine stops.
struct ImageDataTable : sim::Attachment {
    std::vector<std::unique_ptr<ImageData>> items;
    std::vector<std::size_t> order;
    ~ImageDataTable() override;
};

// Every exported call of an image finds its data here: the look-up is inline, the first call of
// a boot (which makes the data) is not.
template <class T>
T& CurrentImageData() {
    const std::size_t slot = sim::TypeSlot<T>();
    const sim::World* world = sim::World::Current();
    const sim::Machine* machine = world != nullptr ? world->Running().machine : nullptr;
    if (machine != nullptr) [[likely]] {
        if (const auto* table = machine->FindAttachment<ImageDataTable>();
            table != nullptr && slot < table->items.size() && table->items[slot]) [[likely]] {
            return static_cast<T&>(*table->items[slot]);
        }
    }
    return static_cast<T&>(
        CurrentImageData(slot, []() -> std::unique_ptr<ImageData> { return std::make_unique<T>(); }));
}

}  // namespace platform
