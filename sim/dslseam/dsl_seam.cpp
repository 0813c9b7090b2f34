/*
 * Acts as a monitor client whose join and merge callbacks answer at once and whose outcome follows
 * later. Prepare stores the outcome and queues a DPC, Arm starts the timer from it, and Report
 * sends the stored status to the SCP when the timer fires. Packets take a separate path through
 * Receive, which passes tack list entries to receivers registered by provider id. Both paths share
 * the current image's DslSeamState.
 */
#include "sim/dslseam/dsl_seam.h"

#include <cstring>
#include <span>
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

// The number counts from 1 and has to stay within 1 to 3: callback 3 is tallied in dslCalls[2].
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
    // Clearing the slot makes each stored outcome go out at most once. If a second Prepare stores
    // its outcome before this runs, the later one replaces the earlier.
    s.pendingReport = 0;
    if (status == 0) return;
    ++s.reports;
    DbgPrint("%s: reports 0x%08X\n", kServiceName, static_cast<unsigned>(status));
    VlxScp_UpdateClientStatus(CLIENT_ID_DSL, status);
}
void Arm(KDPC*, PVOID, PVOID, PVOID) {
    DslSeamState& s = DslSeam();
    LARGE_INTEGER due;
    // A negative due time is relative, in units of 100 ns, so 1000 ms becomes -10,000,000. The
    // cast to a signed 64-bit value comes first because negating a ULONG would wrap.
    due.QuadPart = -static_cast<LONGLONG>(s.reportMilliseconds) * 10'000;
    KeSetTimer(&s.timer, due, &s.reportDpc);
}

// Join and Merge each pass their own pair of codes: `later` promises a report, `failed` ends the
// matter at once with nothing queued. The silent outcome also returns `later`, but no report
// follows.
NTSTATUS Prepare(const char* kind, ULONG argument, NTSTATUS later, NTSTATUS failed) {
    DslSeamState& s = DslSeam();
    s.lastArgument = argument;
    DbgPrint("%s: %s callback, argument %u, outcome %u\n", kServiceName, kind, static_cast<unsigned>(argument),
             static_cast<unsigned>(s.outcome));
    if (s.outcome == DSL_SEAM_FAIL_AT_ONCE) return failed;
    if (s.outcome != DSL_SEAM_SILENT) {
        // Stored before the DPC is queued, because Report takes zero to mean that nothing is
        // pending.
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

// A CE tack list: read only within the body that arrived, checked whole before any entry is
// handed on; an entry counts for this IOP only when its marks hold this IOP's.
void PassOnTacks(DslSeamState& s, const IopPacketDescriptor& packet) {
    ++s.tackLists;
    const ULONG arrived = packet.data1.buffer != nullptr && packet.data1.kind != BUFFER_KIND_NONE ? packet.data1.lengthBytes : 0;
    // The smaller of the claimed and the arrived length bounds the body: a header claiming 64
    // bytes over 40 arrived gives 40. A missing buffer counts as 0 arrived and ends in the drop
    // below.
    const ULONG bytes = packet.header.length < arrived ? packet.header.length : arrived;
    const std::span<const std::uint8_t> body(static_cast<const std::uint8_t*>(packet.data1.buffer), bytes);
    if (bytes == 0 || !NT_SUCCESS(ValidateTackList(body, nullptr))) {
        ++s.badTackLists;
        DbgPrint("%s: a tack list of %u bytes is not whole, dropped\n", kServiceName, static_cast<unsigned>(bytes));
        return;
    }
    const ULONG own = VlxScp_GetIopId();
    // Each IOP has its own bit from 0x1000 upwards: index 0 gives 0x1000, index 2 gives 0x4000. An
    // id that is not an IOP's gives 0, which matches no entry.
    const ULONG ownMark = ElementIsIop(own) ? 0x1000u << IopIndex(own) : 0;
    TackListReader reader(body);
    TackListEntry entry;
    while (reader.Next(&entry) == STATUS_SUCCESS) {
        if ((entry.marks & ownMark) == 0) continue;
        const DslSeamTackReceiver receiver = s.tackReceivers[entry.xrn.destinationClientId];
        if (receiver == nullptr) continue;
        ++s.tacksHandedOn;
        // The receiver gets a reference to a local that the loop reuses, so it must copy whatever
        // it wants to keep after returning.
        receiver(entry);
    }
}

// What reaches the DSL's client id: the CEs' tack lists are handed on entry by entry; the rest is
// released unread.
void Receive(UCHAR, IopPacketDescriptor* packet) {
    DslSeamState& s = DslSeam();
    ++s.received;
    const bool fromCes = packet->node >= ELEMENT_ID_CE1 && packet->node <= ELEMENT_ID_ACTIVE_CES;
    // The tack list is read in place from the packet's buffer, so the release has to come after
    // this call.
    if (packet->header.kind == PACKET_KIND_TACK_LIST && fromCes) PassOnTacks(s, *packet);
    (void)VlxIopx_DeallocatePacketResources(packet);
}

void ReadParameters(PUNICODE_STRING registryPath, DslSeamState& s) {
    simsvc::ReadServiceParameters(registryPath,
                                  {{u"Outcome", &s.outcome}, {u"ReportMilliseconds", &s.reportMilliseconds}});
}

}  // namespace

DslSeamState& DslSeam() { return platform::CurrentImageData<DslSeamState>(); }

void DslSeamRegisterTackReceiver(UCHAR providerId, DslSeamTackReceiver receiver) {
    // A UCHAR cannot exceed 255, so it fits the 256 slots without a check. Registering again for
    // the same id replaces the earlier receiver.
    DslSeam().tackReceivers[providerId] = receiver;
}

NTSTATUS DslClientSeam::DriverEntry(DRIVER_OBJECT*, PUNICODE_STRING registryPath) {
    DslSeamState& s = DslSeam();
    // The DPCs and the timer must be ready before the client is registered, since a join or merge
    // may use them from then on. The parameters are read before that too, so the first callback
    // sees the configured outcome.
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
