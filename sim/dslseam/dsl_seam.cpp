#include "sim/dslseam/dsl_seam.h"

#include <cstring>
#include <string>

#include "include/ids.h"
#include "include/status.h"
#include "platform/nt/dbg.h"
#include "platform/nt/registry.h"
#include "sim/service_parameters.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/vlxmon.h"

namespace dslseam {

namespace {

void Note(int number, const char* what) {
    ++DslSeam().dslCalls[number - 1];
    DbgPrint("%s: DSL callback %d (%s)\n", kServiceName, number, what);
}
void CeSynchStarts() { Note(1, "CE synchronisation starts"); }
void CeSynchEnds() { Note(2, "CE synchronisation ends"); }
void CeOsShutsDown() { Note(3, "CE operating system shuts down"); }
constexpr VlxScpDslCallback kDslTable[3] = {CeSynchStarts, CeSynchEnds, CeOsShutsDown};

// The delayed report: the callbacks run synchronised with the transport, where no timer is set,
// so they queue a DPC that sets it.
void Report(KDPC*, PVOID, PVOID, PVOID) {
    DslSeamState& s = DslSeam();
    const NTSTATUS status = s.pendingReport;
    s.pendingReport = 0;
    if (status == 0) return;
    ++s.reports;
    DbgPrint("%s: reports 0x%08X\n", kServiceName, static_cast<unsigned>(status));
    VlxScp_UpdateClientStatus(CLIENT_ID_DSL, status);
}
void Arm(KDPC*, PVOID, PVOID, PVOID) {
    DslSeamState& s = DslSeam();
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(s.reportMilliseconds) * 10'000;
    KeSetTimer(&s.timer, due, &s.reportDpc);
}

NTSTATUS Prepare(const char* kind, ULONG argument, NTSTATUS later, NTSTATUS failed) {
    DslSeamState& s = DslSeam();
    s.lastArgument = argument;
    DbgPrint("%s: %s callback, argument %u, outcome %u\n", kServiceName, kind, static_cast<unsigned>(argument),
             static_cast<unsigned>(s.outcome));
    if (s.outcome == DSL_SEAM_FAIL_AT_ONCE) return failed;
    if (s.outcome != DSL_SEAM_SILENT) {
        s.pendingReport = s.outcome == DSL_SEAM_REPORT_FAILURE ? STATUS_VLX_CLIENT_PREP_FAILED : STATUS_VLX_CLIENT_PREP_DONE;
        KeInsertQueueDpc(&s.armDpc, nullptr, nullptr);
    }
    return later;
}

NTSTATUS Join(UCHAR, ULONG activeIopNumber) {
    ++DslSeam().joins;
    return Prepare("join", activeIopNumber, STATUS_VLX_CLIENT_JOIN_PENDING, STATUS_VLX_CLIENT_JOIN_FAILED);
}
NTSTATUS Merge(UCHAR, ULONG joiningIopId) {
    ++DslSeam().merges;
    return Prepare("merge", joiningIopId, STATUS_VLX_CLIENT_MERGE_PENDING, STATUS_VLX_CLIENT_MERGE_FAILED);
}

// What reaches the DSL's client id (the CE transport's tack lists) is released unread.
void Receive(UCHAR, IopPacketDescriptor* packet) {
    ++DslSeam().received;
    (void)VlxIopx_DeallocatePacketResources(packet);
}

void ReadParameters(PUNICODE_STRING registryPath, DslSeamState& s) {
    simsvc::ReadServiceParameters(registryPath,
                                  {{u"Outcome", &s.outcome}, {u"ReportMilliseconds", &s.reportMilliseconds}});
}

}  // namespace

DslSeamState& DslSeam() { return platform::CurrentImageData<DslSeamState>(); }

NTSTATUS DslClientSeam::DriverEntry(DRIVER_OBJECT*, PUNICODE_STRING registryPath) {
    DslSeamState& s = DslSeam();
    KeInitializeDpc(&s.armDpc, Arm, nullptr);
    KeInitializeDpc(&s.reportDpc, Report, nullptr);
    KeInitializeTimer(&s.timer);
    ReadParameters(registryPath, s);
    VlxScp_RegisterDsl(kDslTable);
    const NTSTATUS status = VlxMon_RegisterClient(CLIENT_ID_DSL, Receive, Join, Merge, nullptr, nullptr, nullptr, nullptr);
    if (!NT_SUCCESS(status)) DbgPrint("%s: Unable to register with the message dispatcher.\n", kServiceName);
    return status;
}

}  // namespace dslseam
