// A small number for each C++ type, given on its first use, so that per-machine tables of
// per-type state (the kernel's attachments, driver image data, the loaded-driver look-up) find a
// type in constant time, by index. The numbers name types only; no machine's state lives here.
#pragma once

#include <cstddef>

namespace sim {

std::size_t NewTypeSlot();

template <class T>
std::size_t TypeSlot() {
    static const std::size_t slot = NewTypeSlot();
    return slot;
}

}  // namespace sim
