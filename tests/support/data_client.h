// The client that the CE model's data workload sends its transactions to (client 41): it answers
// each request at once, with no data, through the transport that brought it, so that the credits
// the IOP owes ride back on the answers (a request for a client that is not there is an
// unknown-IOP-client fault event on every IOP).
#pragma once

#include "include/packet_header.h"
#include "include/transaction.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/vlxmon.h"

namespace vlxtest {

constexpr UCHAR kDataClient = 41;

inline void DataClientReceive(UCHAR, IopPacketDescriptor* p) {
    p->completion = nullptr;
    p->transaction.data1Length = 0;
    p->transaction.data2Length = 0;
    p->transaction.status = STATUS_SUCCESS;
    p->header.length = static_cast<ULONG>(TransactionHeader::kSize);
    p->header.routingWord = p->header.routingWord.ForReply();
    if (!NT_SUCCESS(VlxIopx_SendPacket(p))) VlxIopx_DeallocatePacketResources(p);
}
inline NTSTATUS DataClientJoin(UCHAR, ULONG) { return STATUS_SUCCESS; }
inline NTSTATUS DataClientMerge(UCHAR, ULONG) { return STATUS_SUCCESS; }

// Registers the answering client on the IOP whose thread calls it.
inline NTSTATUS RegisterDataClient() {
    return VlxMon_RegisterClient(kDataClient, DataClientReceive, DataClientJoin, DataClientMerge, nullptr, nullptr,
                                 nullptr, nullptr);
}

}  // namespace vlxtest
