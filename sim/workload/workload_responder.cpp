// WorkloadResponderSeam: the IOPs' end of the guest workload (workload.h).
#include "include/status.h"
#include "include/transaction.h"
#include "include/wire.h"
#include "platform/nt/dbg.h"
#include "sim/workload/workload.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/vlxmon.h"

namespace workload {

namespace {

class Responder final : public platform::Driver {
public:
    NTSTATUS DriverEntry(DRIVER_OBJECT*, PUNICODE_STRING) override;
};

// The answer goes back in the request's own descriptor, routed to the CEs the request came from.
void Answer(IopPacketDescriptor* p, NTSTATUS status, ULONG data1Length) {
    p->completion = nullptr;
    p->transaction.data1Length = data1Length;
    p->transaction.data2Length = 0;
    p->transaction.status = status;
    p->header.length = static_cast<ULONG>(TransactionHeader::kSize) + data1Length;
    p->header.routingWord = p->header.routingWord.ForReply();
    if (!NT_SUCCESS(VlxIopx_SendPacket(p))) VlxIopx_DeallocatePacketResources(p);
}

// A record is read only within the bytes that arrived: a request shorter than a record, or with no
// message buffer that holds it, is answered with an error and no data.
void Receive(UCHAR, IopPacketDescriptor* p) {
    if (p->header.kind != PACKET_KIND_TRANSACTION || p->header.routingWord.OneWay()) {
        VlxIopx_DeallocatePacketResources(p);
        return;
    }
    const ULONG arrived = p->transaction.data1Length;
    auto* bytes = static_cast<UCHAR*>(p->data1.buffer);
    if (arrived < kRecordBytes || bytes == nullptr || p->data1.addressingType != BUFFER_ADDRESS_SYSTEM_VIRTUAL ||
        p->data1.lengthBytes < arrived || p->header.length < TransactionHeader::kSize + arrived) {
        DbgPrint("%s: a request of %u message bytes holds no record\n", kResponderServiceName, static_cast<unsigned>(arrived));
        Answer(p, STATUS_INVALID_PARAMETER, 0);
        return;
    }
    const ULONG sequence = wire::LoadU32(bytes);
    const ULONG hash = wire::LoadU32(bytes + 4);
    const ULONGLONG stamp = wire::LoadU64(bytes + 8);
    DbgPrint("%s: workload record seq=%u hash=0x%08X tsc=0x%016llX\n", kResponderServiceName, static_cast<unsigned>(sequence),
             static_cast<unsigned>(hash), static_cast<unsigned long long>(stamp));
    // The same answer from every IOP: what the record said, and the mark.
    wire::StoreU32(bytes + 8, kAnswerMark);
    wire::StoreU32(bytes + 12, 0);
    Answer(p, STATUS_SUCCESS, kRecordBytes);
}

NTSTATUS Join(UCHAR, ULONG) { return STATUS_VLX_DSL_JOIN_NOT_NEEDED; }
NTSTATUS Merge(UCHAR, ULONG) { return STATUS_VLX_DSL_MERGE_NOT_NEEDED; }

NTSTATUS Responder::DriverEntry(DRIVER_OBJECT*, PUNICODE_STRING) {
    const NTSTATUS status = VlxMon_RegisterClient(kWorkloadProviderId, Receive, Join, Merge, nullptr, nullptr, nullptr, nullptr);
    if (!NT_SUCCESS(status)) DbgPrint("%s: Unable to register with the message dispatcher.\n", kResponderServiceName);
    return status;
}

}  // namespace

std::unique_ptr<platform::Driver> MakeResponder() { return std::make_unique<Responder>(); }

}  // namespace workload
