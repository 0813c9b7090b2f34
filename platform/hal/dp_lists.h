// The product HAL's list services for processor 1 of a dual-processor lockstep CE: the same
// interlocked list operations as the executive's, usable from processor 1, where the kernel's own
// services may not be called, and safe against processor 0 using the same list and lock at once.
// The lists live in the CE's memory and are linked by guest address.
#pragma once

#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"

namespace sim {
class Machine;
}

// The previous first (or last) entry, null when the list was empty.
PLIST_ENTRY HalVlxDpInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
PLIST_ENTRY HalVlxDpInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
// The removed first entry, null when the list was empty.
PLIST_ENTRY HalVlxDpInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock);

namespace platform::hal {
// Calls of the three services on a machine since its boot, for tests that check which path a
// driver's list operations take.
struct DpListCalls {
    ULONG insertHead = 0;
    ULONG insertTail = 0;
    ULONG removeHead = 0;
};
DpListCalls DpListCallCount(sim::Machine& machine);
}  // namespace platform::hal
