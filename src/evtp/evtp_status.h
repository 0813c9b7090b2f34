// The event provider's codes (facility 2020, rows of include/status_codes.def) and the one
// monitor event code the event pool treats specially.
#pragma once

#include "include/status.h"
#include "platform/nt/ntdef.h"

namespace evtp {

// The monitor's "IOP shutdown requested" event: the management service acts on it, so a
// purge of a full pool never drops it.
constexpr NTSTATUS kNeverPurgedEventCode = STATUS_VLX_SCP_IOP_SHUTDOWN_REQUEST;

}  // namespace evtp
