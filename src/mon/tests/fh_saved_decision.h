// A decision as EXECUTE hands it to the datagram exchange, for tests that open an exchange: the
// error context it saved (both IOPs and both CEs present and active) and no DU.
#pragma once

#include <cstring>

#include "include/wire.h"
#include "platform/nt/ke.h"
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

// EXECUTE handing that decision to the exchange, on the IOP the caller runs on: the current
// event's context saved so and its datagram DPC queued, under the fault handler's spin lock.
inline void HandDecisionToExchange() {
    FhState& fh = Fh();
    KIRQL old;
    KeAcquireSpinLock(&fh.lock, &old);
    FhEventContext& ctx = *fh.current;
    SaveDecisionWithEveryElementActive(ctx);
    KeInsertQueueDpc(&ctx.datagramDpc, nullptr, nullptr);
    KeReleaseSpinLock(&fh.lock, old);
}

}  // namespace montest
