// Status codes of the event provider (facility 2020) that the shared list does not hold yet,
// and the one monitor event code the event pool treats specially.
#pragma once

#include "include/status.h"
#include "platform/nt/ntdef.h"

// The pool refresh or the provider registration failed at the driver's start (written to the
// log; the start goes on).
constexpr NTSTATUS STATUS_VLX_EVTP_START_INCOMPLETE = static_cast<NTSTATUS>(0x87E40005);
// The distribution thread could not be started (written to the log; the start fails).
constexpr NTSTATUS STATUS_VLX_EVTP_DISTRIBUTION_FAILED = static_cast<NTSTATUS>(0xC7E40007);
// The event provider does not accept events yet. Kept for the record of what the interface
// may answer; this build never answers it (see VlxEvtP_GetEventBuffer).
constexpr NTSTATUS STATUS_VLX_EVTP_NOT_INITIALISED = static_cast<NTSTATUS>(0x87E4000C);
// Queued events were dropped from a full event pool.
constexpr NTSTATUS STATUS_VLX_EVTP_EVENTS_PURGED = static_cast<NTSTATUS>(0x87E4000D);
// Event id of the entries that continue a large event's dump in the NT event log when the
// event names no secondary code of its own.
constexpr NTSTATUS STATUS_VLX_EVTP_EVENT_CONTINUED = static_cast<NTSTATUS>(0x87E4000E);

namespace evtp {

// The monitor's "IOP shutdown requested" event: the management service acts on it, so a
// purge of a full pool never drops it.
constexpr NTSTATUS kNeverPurgedEventCode = static_cast<NTSTATUS>(0x87D4001A);

}  // namespace evtp
