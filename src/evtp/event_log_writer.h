// The event-log writer: events and the provider's own failures become I/O error-log entries of
// the VlxEvtP driver object, so that they appear in the System log under the source "VlxEvtP"
// with the event code as event id, the source name as first insertion string and the dump as
// data.
#pragma once

#include "platform/nt/ntdef.h"
#include "src/evtp/event_record.h"
#include "src/evtp/evtp_state.h"

namespace evtp {

// Size limits of the entries the writer makes. An entry is at most 152 bytes: the 40-byte
// fixed part, up to 104 bytes of an event's built data, and slack the writer keeps behind it.
constexpr ULONG kLogEntryMaxBytes = 152;
constexpr ULONG kLogEntryFixedBytes = 40;
constexpr ULONG kLogMaxDataBytes = 104;
constexpr ULONG kLogOwnStatusEntryBytes = 64;

// Writes one event whose data is built. STATUS_SUCCESS when written; STATUS_VLX_NO_MEMORY when
// the strings entry of a large event found no room (the event is given up for the log, not
// retried); STATUS_VLX_RETRY_LATER when any other entry found no room (the whole event is to be
// written again later, from its beginning).
NTSTATUS WriteEventToLog(EvtpState& state, EventRecord* record);

// Writes one 64-byte entry with the status as event id and "VlxEvtP" as its only string. With
// no room (or before the driver has its driver object) the failure is only counted.
void LogOwnStatus(EvtpState& state, NTSTATUS status);

}  // namespace evtp
