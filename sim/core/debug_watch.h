// A watch on one machine's debug output, kept across its boots: called with each line as it is
// completed (without its time stamp), in the context that printed it. The runner uses it to put
// the lines an operator wants to see on the timeline.
#pragma once

#include <functional>
#include <string>

#include "sim/core/machine.h"

namespace sim {

struct DebugLineWatch final : Attachment {
    std::function<void(const std::string& line)> watch;
};

}  // namespace sim
