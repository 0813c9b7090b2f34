// DslClientSeam: a stand-in for the device synchronisation layer's part as a monitor client, for
// as long as that layer does not exist. It loads on an IOP after the monitor, hands the SCP its
// three DSL callbacks (each only notes its call in the IOP's debug log) and registers as client
// 17 with join and merge callbacks that answer "finished later" and report the outcome through
// VlxScp_UpdateClientStatus once its delay has passed.
//
// Under the service's Parameters key: Outcome (0 report finished, 1 the callback fails at once,
// 2 report failure later, 3 never report) and ReportMilliseconds (default 1000). A test changes
// both on the IOP through DslSeam().
#pragma once

#include "platform/nt/driver.h"
#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"

namespace dslseam {

constexpr char kServiceName[] = "DslClientSeam";

enum DslSeamOutcome : ULONG {
    DSL_SEAM_REPORT_DONE = 0,
    DSL_SEAM_FAIL_AT_ONCE = 1,
    DSL_SEAM_REPORT_FAILURE = 2,
    DSL_SEAM_SILENT = 3,
};

struct DslSeamState : platform::ImageData {
    ULONG outcome = DSL_SEAM_REPORT_DONE;
    ULONG reportMilliseconds = 1000;
    // What the stand-in saw: calls of the join and merge callbacks with their last argument,
    // reports made, packets received and released, the SCP's DSL callbacks by number.
    ULONG joins = 0;
    ULONG merges = 0;
    ULONG lastArgument = 0;
    ULONG reports = 0;
    ULONG received = 0;
    ULONG dslCalls[3] = {};
    NTSTATUS pendingReport = 0;
    KDPC armDpc{};
    KDPC reportDpc{};
    KTIMER timer{};
};

DslSeamState& DslSeam();

class DslClientSeam : public platform::Driver {
public:
    NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, PUNICODE_STRING registryPath) override;
};

}  // namespace dslseam
