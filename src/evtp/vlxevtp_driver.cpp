// The event provider's driver entry.
#include "src/evtp/vlxevtp_driver.h"

#include "src/evtp/distribution.h"
#include "src/evtp/event_log_writer.h"
#include "src/evtp/evtp_state.h"
#include "src/evtp/evtp_status.h"

using namespace evtp;

NTSTATUS VlxEvtpDriver::DriverEntry(DRIVER_OBJECT* driverObject, PUNICODE_STRING) {
    driverObject_ = driverObject;
    EvtpState& state = State();

    // Not built yet: the driver's parameters, the system-management devices and their request
    // counter, the provider's registration with the DSL and its activation. Until then the
    // driver is what it is when the DSL refuses the provider: the event library with its
    // distribution, and no devices.

    if (!NT_SUCCESS(RefreshPool(state))) LogOwnStatus(state, STATUS_VLX_EVTP_START_INCOMPLETE);

    ClearStatistics(state);
    const NTSTATUS status = StartDistributionSeam();
    if (!NT_SUCCESS(status)) {
        LogOwnStatus(state, STATUS_VLX_EVTP_DISTRIBUTION_FAILED);
        return status;
    }

    OwnIopId(state);
    // From here gets take records from the pool; events posted before now are already queued
    // and the distribution delivers them.
    state.notInitialised = false;
    return STATUS_SUCCESS;
}
