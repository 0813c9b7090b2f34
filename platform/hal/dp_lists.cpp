// The processor-1 list services. Processor 1 of a dual-processor lockstep CE runs outside the
// kernel's view, so these take the list's spin lock with interrupts held off (HIGH_LEVEL) on
// whichever processor calls them: processor 0's executive calls and processor 1's calls on the
// same lock exclude each other.
#include "platform/hal/dp_lists.h"

#include "platform/nt/kernel_state.h"

using namespace platform::kernel;

namespace {

struct DpListState : sim::Attachment {
    platform::hal::DpListCalls calls;
};

KIRQL Acquire(PKSPIN_LOCK lock) {
    KIRQL old;
    KeRaiseIrql(HIGH_LEVEL, &old);
    KeAcquireSpinLockAtDpcLevel(lock);
    return old;
}

void Release(PKSPIN_LOCK lock, KIRQL old) {
    KeReleaseSpinLockFromDpcLevel(lock);
    KeLowerIrql(old);
}

}  // namespace

PLIST_ENTRY HalVlxDpInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
    ++TheMachine().Attach<DpListState>().calls.insertHead;
    const KIRQL old = Acquire(lock);
    PLIST_ENTRY first = IsListEmpty(head) ? nullptr : ListFlink(head);
    InsertHeadList(head, entry);
    Release(lock, old);
    return first;
}

PLIST_ENTRY HalVlxDpInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
    ++TheMachine().Attach<DpListState>().calls.insertTail;
    const KIRQL old = Acquire(lock);
    PLIST_ENTRY last = IsListEmpty(head) ? nullptr : ListBlink(head);
    InsertTailList(head, entry);
    Release(lock, old);
    return last;
}

PLIST_ENTRY HalVlxDpInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock) {
    ++TheMachine().Attach<DpListState>().calls.removeHead;
    const KIRQL old = Acquire(lock);
    PLIST_ENTRY entry = IsListEmpty(head) ? nullptr : RemoveHeadList(head);
    Release(lock, old);
    return entry;
}

namespace platform::hal {
DpListCalls DpListCallCount(sim::Machine& machine) {
    const DpListState* s = machine.FindAttachment<DpListState>();
    return s != nullptr ? s->calls : DpListCalls{};
}
}  // namespace platform::hal
