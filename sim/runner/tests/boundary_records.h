// Comparing two lockstep CEs' white-box records boundary by boundary.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/cpu/white_box.h"

namespace vlxtest {

struct RecordsCompared {
    std::size_t compared = 0;       // boundaries CE two recorded, each found in CE one's records
    std::size_t memoryDiffers = 0;  // of them, how many with a different memory hash
    std::string mismatch;           // the first boundary that differs in more than memory, or ""
};

// Every boundary `two` recorded, `one` recorded alike: the same retired count, processor state
// and drivers' States. Memory is only counted: a receive DMA a card started in the quantum's
// processing can still be writing at a boundary, each card moving the bytes at its own pace.
inline RecordsCompared CompareBoundaryRecords(const std::vector<cpu::BoundaryRecord>& one,
                                              const std::vector<cpu::BoundaryRecord>& two) {
    RecordsCompared out;
    for (const cpu::BoundaryRecord& r : two) {
        const auto it = std::find_if(one.begin(), one.end(), [&](const cpu::BoundaryRecord& o) { return o.sequence == r.sequence; });
        const char* what = it == one.end()            ? "missing on the first CE"
                           : it->retired != r.retired ? "retired count"
                           : it->processor != r.processor ? "processor state"
                           : it->state != r.state         ? "drivers' States"
                                                          : nullptr;
        if (what != nullptr) {
            out.mismatch = "sequence " + std::to_string(r.sequence) + ": " + what;
            return out;
        }
        out.memoryDiffers += it->memory != r.memory;
        ++out.compared;
    }
    return out;
}

}  // namespace vlxtest
