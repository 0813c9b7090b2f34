// DslClientSeam: a stand-in for the device synchronisation layer's part as a monitor client, for
// as long as that layer does not exist. It loads on an IOP after the monitor, hands the SCP its
// three DSL callbacks (each only notes its call in the IOP's debug log) and registers as client
// 17 with join and merge callbacks that answer "finished later" and report the outcome through
// VlxScp_UpdateClientStatus once its delay has passed.
//
// The CEs' tack lists reach client 17: each entry that acknowledges something of this IOP (its
// marks hold this IOP's) is handed to the tack receiver the entry's provider registered
// (DslSeamRegisterTackReceiver), as the layer hands each provider its tacks; a list that is not
// whole is dropped with a line in the debug log.
//
// Under the service's Parameters key: Outcome (0 report finished, 1 the callback fails at once,
// 2 report failure later, 3 never report) and ReportMilliseconds (default 1000). A test changes
// both on the IOP through DslSeam().
#pragma once

#include "include/tack_list.h"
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

// Takes one entry of a CE tack list that names the provider (its Xrn's destination).
using DslSeamTackReceiver = void (*)(const TackListEntry& entry);
constexpr ULONG kDslSeamProviders = 256;  // provider ids 0-255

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
    // CE tack lists taken, their entries handed on, lists dropped as not whole.
    ULONG tackLists = 0;
    ULONG tacksHandedOn = 0;
    ULONG badTackLists = 0;
    DslSeamTackReceiver tackReceivers[kDslSeamProviders] = {};
    NTSTATUS pendingReport = 0;
    KDPC armDpc{};
    KDPC reportDpc{};
    KTIMER timer{};
};

DslSeamState& DslSeam();

// On this IOP, from a provider stand-in's driver entry: the receiver of its tacks from now on
// (null: none).
void DslSeamRegisterTackReceiver(UCHAR providerId, DslSeamTackReceiver receiver);

class DslClientSeam : public platform::Driver {
public:
    NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, PUNICODE_STRING registryPath) override;
};

}  // namespace dslseam
