// A decision as EXECUTE hands it to the datagram exchange, for tests that open an exchange: the
// error context it saved (both IOPs and both CEs present and active) and no DU.
#pragma once

#include <cstring>

#include "include/wire.h"
#include "src/mon/fh/fh.h"

namespace montest {

inline void SaveDecisionWithEveryElementActive(FhEventContext& ctx) {
    std::memset(ctx.savedErrorContext, 0, sizeof ctx.savedErrorContext);
    wire::StoreU16(ctx.savedErrorContext + kFhEcPresent, 0x36);
    ctx.savedErrorContext[kFhEcPresentValid] = 1;
    wire::StoreU16(ctx.savedErrorContext + kFhEcActive, 0x36);
    ctx.savedDuCount = 0;
    ctx.contextFlags |= SCB_DPC_COMMS_IN_PROGRESS;
}

}  // namespace montest
