// A machine's image data looked at from outside the machine (the runner, after a run).
#pragma once

#include <cstddef>

#include "platform/nt/driver.h"
#include "sim/core/type_slot.h"

namespace sim {
class Machine;
}

namespace platform {

// The data of an image as it stands on `machine`, null when the image has none in this boot;
// makes nothing.
ImageData* FindImageData(const sim::Machine& machine, std::size_t slot);

template <class T>
const T* FindImageData(const sim::Machine& machine) {
    return static_cast<const T*>(FindImageData(machine, sim::TypeSlot<T>()));
}

}  // namespace platform
