// The processor-1 list services. Processor 1 of a dual-processor lockstep CE runs outside the
// kernel's view; the executive's interlocked list calls already take the list's spin lock with
// interrupts held off (HIGH_LEVEL) on whichever processor calls them, so processor 0's calls and
// processor 1's on the same lock exclude each other, and these are those calls, counted.
#include "platform/hal/dp_lists.h"

#include "platform/hal/vlxhal_state.h"
#include "platform/nt/kernel_state.h"

using namespace platform::kernel;

namespace {

struct DpListState : sim::Attachment {
    platform::hal::DpListCalls calls;
};

}  // namespace

namespace platform::hal {
// Processor 0's calls on a CE whose HAL has started go into the processor-1 statistics record:
// processor 0 runs in lockstep, so they count alike on both CEs of a pair.
void NoteDpListCall(sim::Machine& machine, bool insert) {
    VlxHalState* s = StartedHal(machine);
    if (s == nullptr || TheProcessor().number != 0) return;
    ++(insert ? s->dpListInserts : s->dpListRemoves);
}
}  // namespace platform::hal

PLIST_ENTRY HalVlxDpInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
    ++TheMachine().Attach<DpListState>().calls.insertHead;
    platform::hal::NoteDpListCall(TheMachine(), true);
    return ExInterlockedInsertHeadList(head, entry, lock);
}

PLIST_ENTRY HalVlxDpInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
    ++TheMachine().Attach<DpListState>().calls.insertTail;
    platform::hal::NoteDpListCall(TheMachine(), true);
    return ExInterlockedInsertTailList(head, entry, lock);
}

PLIST_ENTRY HalVlxDpInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock) {
    ++TheMachine().Attach<DpListState>().calls.removeHead;
    platform::hal::NoteDpListCall(TheMachine(), false);
    return ExInterlockedRemoveHeadList(head, lock);
}

namespace platform::hal {
DpListCalls DpListCallCount(sim::Machine& machine) {
    const DpListState* s = machine.FindAttachment<DpListState>();
    return s != nullptr ? s->calls : DpListCalls{};
}
}  // namespace platform::hal
