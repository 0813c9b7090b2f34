// The reader of the event provider's client events on one IOP: the IOP's system-management
// service, which takes every event its IOP posts. Until that service exists a stand-in may be
// set per machine; with none, the events are done for the clients when delivered.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "platform/nt/ntdef.h"

namespace platform {

struct SmEvent {
    ULONG eventCode = 0;
    ULONG elementId = 0;
    ULONG dumpFieldId = 0;             // 0 without a dump
    std::span<const std::uint8_t> dump;  // the caller's dump bytes, valid during the call
};

// Sets (or with an empty function clears) the current machine's reader.
void SetSmEventReader(std::function<void(const SmEvent&)> reader);
// Hands an event to the current machine's reader; false when it has none. Runs in the event
// provider's distribution thread at passive level.
bool DeliverSmEvent(const SmEvent& event);

}  // namespace platform
