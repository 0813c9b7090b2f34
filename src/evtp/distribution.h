// DistributionSeam: the part of the event distribution this build has. One system thread takes
// posted events in order, builds their data, queues them, writes those flagged for the NT event
// log through the event-log writer and lets go of them.
//
// Not built yet (the seam for the system-management devices and the CE redirector):
// - readers and registrations of the private system-management device: with none, each pass
//   discards the head of the clients queue, as the distribution does when nobody reads;
// - the CE side: announcements to VlxSmR (needs the DSL's pre-posted requests), the CE's event
//   read and the re-announcement after a CE restart; events flagged for the CEs wait in the CE
//   queues, as they do while no CE asks, until a purge of the full pool drops them;
// - the request time-out scan and the one-second device timer: a pass runs when a post wakes
//   the thread, and every 10 ms of virtual time while work is pending.
#pragma once

#include "platform/nt/ntdef.h"
#include "src/evtp/evtp_state.h"

namespace evtp {

constexpr KPRIORITY kDistributionPriority = 20;
constexpr LONGLONG kDistributionPassIntervalMs = 10;
// Passes skipped after the event log had no room for an entry.
constexpr ULONG kNtLogBackoffPasses = 10;

// Starts the distribution thread (at the driver's start).
NTSTATUS StartDistributionSeam();

// One pass: routing, client delivery, one NT-log event.
void RunDistributionPass(EvtpState& state);

}  // namespace evtp
