/*
 * Runs a monitor client that turns every incoming packet into an empty, successful answer.
 * Register passes the receive, join and merge callbacks to the monitor. Receive then updates the
 * counters on the current driver object, and DataClientCountsOf reads them from outside through
 * the machine's loaded drivers.
 */
#include "sim/dataclient/data_client.h"

#include "include/packet_header.h"
#include "include/status.h"
#include "include/transaction.h"
#include "platform/nt/dbg.h"
#include "sim/core/machine.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/vlxmon.h"

namespace dataclient {

namespace {

// The answer reuses the request's descriptor: no data, success, routed back to the sender.
void Receive(UCHAR, IopPacketDescriptor* p) {
    p->completion = nullptr;
    // With both data lengths at zero, the header length below covers the transaction header alone.
    p->transaction.data1Length = 0;
    p->transaction.data2Length = 0;
    p->transaction.status = STATUS_SUCCESS;
    p->header.length = static_cast<ULONG>(TransactionHeader::kSize);
    p->header.routingWord = p->header.routingWord.ForReply();
    DataClientStandIn* self = platform::CurrentDriver<DataClientStandIn>();
    // After a successful send the packet is no longer released here; only a refused one is. The
    // null checks let a packet be answered even without a current driver object.
    if (NT_SUCCESS(VlxIopx_SendPacket(p))) {
        if (self != nullptr) ++self->answered;
        return;
    }
    if (self != nullptr) ++self->refused;
    VlxIopx_DeallocatePacketResources(p);
}
// A joining IOP finds nothing of this client's to prepare: "nothing to do" for both.
NTSTATUS Join(UCHAR, ULONG) { return STATUS_VLX_DSL_JOIN_NOT_NEEDED; }
NTSTATUS Merge(UCHAR, ULONG) { return STATUS_VLX_DSL_MERGE_NOT_NEEDED; }

}  // namespace

NTSTATUS Register() {
    return VlxMon_RegisterClient(kClientId, Receive, Join, Merge, nullptr, nullptr, nullptr, nullptr);
}

NTSTATUS DataClientStandIn::DriverEntry(DRIVER_OBJECT*, PUNICODE_STRING) {
    const NTSTATUS status = Register();
    if (!NT_SUCCESS(status)) DbgPrint("%s: Unable to register with the message dispatcher.\n", kServiceName);
    return status;
}

DataClientCounts DataClientCountsOf(sim::Machine& iop) {
    for (const auto& [name, driver] : iop.LoadedDrivers()) {
        // The driver is recognised by its type, so the name it was loaded under does not matter.
        if (const auto* d = dynamic_cast<const DataClientStandIn*>(driver)) return {d->answered, d->refused};
    }
    return {};
}

}  // namespace dataclient
