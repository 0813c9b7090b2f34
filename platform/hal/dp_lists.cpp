// The processor-1 list services. Processor 1 of a dual-processor lockstep CE runs outside the
// kernel's view; the executive's interlocked list calls already take the list's spin lock with
// interrupts held off (HIGH_LEVEL) on whichever processor calls them, so processor 0's calls and
// processor 1's on the same lock exclude each other, and these are those calls, counted.
#include "platform/hal/dp_lists.h"

#include "platform/nt/kernel_state.h"

using namespace platform::kernel;

namespace {

struct DpListState : sim::Attachment {
    platform::hal::DpListCalls calls;
};

}  // namespace

PLIST_ENTRY HalVlxDpInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
    ++TheMachine().Attach<DpListState>().calls.insertHead;
    return ExInterlockedInsertHeadList(head, entry, lock);
}

PLIST_ENTRY HalVlxDpInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
    ++TheMachine().Attach<DpListState>().calls.insertTail;
    return ExInterlockedInsertTailList(head, entry, lock);
}

PLIST_ENTRY HalVlxDpInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock) {
    ++TheMachine().Attach<DpListState>().calls.removeHead;
    return ExInterlockedRemoveHeadList(head, lock);
}

namespace platform::hal {
DpListCalls DpListCallCount(sim::Machine& machine) {
    const DpListState* s = machine.FindAttachment<DpListState>();
    return s != nullptr ? s->calls : DpListCalls{};
}
}  // namespace platform::hal
