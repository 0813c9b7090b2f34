// A CE suspended with its memory kept, and where its reset leads when it comes back.
#pragma once

#include <cstdint>
#include <string>

#include "platform/cpu/restart.h"
#include "platform/nt/ntdef.h"
#include "sim/core/world.h"

namespace sim {
class Machine;
}

namespace cemodel {

// What the CE model saw of its CE's suspends, kept across its boots.
struct SuspendLog {
    ULONG suspends = 0;   // suspends entered
    ULONG resumes = 0;    // resumes into the real-mode entry the reset path reached
    ULONG coldBoots = 0;  // resumes whose reset path reached the firmware's own code (or nothing)
    bool suspended = false;
    sim::TimeNs suspendedAt = 0, resumedAt = 0;
    ULONG lastEntry = 0;    // where the last resume entered real mode
    std::string lastRoute;  // how the last resume ended, as the timeline says it
};

// Where processor 0's reset leads on `machine` now: its reset fetch (from the firmware's top page,
// or from the ZIC card's reset page while the card's expansion-ROM register routes it there),
// then each far jump it finds (at most four), read on the access path as the processor would
// fetch them (through the shadow's PAM gate). `resumes`: a jump reached an address that has
// real-mode code bound (platform/cpu/restart.h); otherwise `why` says what stopped the path.
struct ResetPath {
    bool resumes = false;
    std::uint32_t entry = 0;
    cpu::RealModeRoute route = cpu::RealModeRoute::kResetEntry;
    std::string why;
};
ResetPath FollowResetPath(sim::Machine& machine);

}  // namespace cemodel
