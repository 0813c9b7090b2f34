/*
 * Keeps one replaceable event reader in the current image's data and passes each delivered event
 * to it synchronously.
 */
#include "platform/nt/smevents.h"

#include "platform/nt/driver.h"

namespace platform {

namespace {

struct SmEventReaderSlot : ImageData {
    std::function<void(const SmEvent&)> reader;
};

}  // namespace

void SetSmEventReader(std::function<void(const SmEvent&)> reader) {
    CurrentImageData<SmEventReaderSlot>().reader = std::move(reader);
}

bool DeliverSmEvent(const SmEvent& event) {
    // Held by reference, not copied, so a reader must not call SetSmEventReader while it runs.
    const auto& reader = CurrentImageData<SmEventReaderSlot>().reader;
    if (!reader) return false;
    reader(event);
    return true;
}

}  // namespace platform
