// The datagram service's receive path: frames from the segment are checked, copied or
// transferred into a receive frame, and handed to IOPX's datagram relay from the adapter's
// receive DPC. Everything in a frame comes from outside: no length read from it is used before
// it has been checked against what the frame carries.
#include <cstring>

#include "src/dgs/dgs.h"

namespace {

void ReturnReceiveFrame(DgsDriverContext* c, PNDIS_PACKET packet) {
    NdisAdjustBufferLength(packet->Private.Head, kDgsReceiveBufferBytes);
    ExInterlockedInsertTailList(&c->receiveFree, &DgsReservedOf(packet)->link, &c->receiveLock);
}

void Invalid(DgsAdapter* a) { DgsCount(a->counters.invEthPacketReceived); }

void Accept(DgsAdapter* a, PNDIS_PACKET packet) {
    ExInterlockedInsertTailList(&a->receiveList, &DgsReservedOf(packet)->link, &a->receiveLock);
}

// A transfer has ended with `got` of the asked bytes: a short or failed one drops the datagram.
void FinishTransfer(DgsAdapter* a, PNDIS_PACKET packet, NDIS_STATUS status, UINT got) {
    DgsDriverContext* c = a->context;
    if (status != NDIS_STATUS_SUCCESS) {
        DgsCount(a->counters.ndisTransferErrors);
        DgsPostEvent(static_cast<ULONG>(STATUS_VLX_DGS_TRANSFER_FAILED), 4, &status);
        ReturnReceiveFrame(c, packet);
        return;
    }
    const ULONG asked = DgsReservedOf(packet)->askedBytes;
    if (got < asked) {
        DgsCount(a->counters.ndisTransferIncomplete);
        const ULONG counts[2] = {got, asked};
        DgsPostEvent(static_cast<ULONG>(STATUS_VLX_DGS_TRANSFER_SHORT), sizeof counts, counts);
        ReturnReceiveFrame(c, packet);
        return;
    }
    Accept(a, packet);
}

}  // namespace

NDIS_STATUS DgsReceive(NDIS_HANDLE bindingContext, NDIS_HANDLE receiveContext, PVOID headerBuffer, UINT headerBytes,
                       PVOID lookaheadBuffer, UINT lookaheadBytes, UINT packetBytes) {
    auto* a = static_cast<DgsAdapter*>(bindingContext);
    DgsDriverContext* c = a->context;
    const auto* ethernet = static_cast<const UCHAR*>(headerBuffer);
    const auto* look = static_cast<const UCHAR*>(lookaheadBuffer);

    // A header too short to carry a type cannot be one of ours either.
    if (headerBytes < kDgsEthernetHeaderBytes) {
        Invalid(a);
        ULONG size = headerBytes;
        DgsPostEvent(static_cast<ULONG>(STATUS_VLX_DGS_BAD_FRAME_SIZE), 4, &size);
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    if (std::memcmp(ethernet + 12, kDgsEtherType, 2) != 0) return NDIS_STATUS_NOT_ACCEPTED;
    if (lookaheadBytes < kDgsMinimumLookahead) {
        Invalid(a);
        ULONG size = lookaheadBytes;
        DgsPostEvent(static_cast<ULONG>(STATUS_VLX_DGS_LOOKAHEAD_TOO_SMALL), 4, &size);
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    if (headerBytes != kDgsEthernetHeaderBytes || packetBytes > kDgsMaxFrameDataBytes) {
        Invalid(a);
        ULONG size = headerBytes != kDgsEthernetHeaderBytes ? headerBytes : packetBytes;
        DgsPostEvent(static_cast<ULONG>(STATUS_VLX_DGS_BAD_FRAME_SIZE), 4, &size);
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    if ((ethernet[0] & 1) == 0 || Eth_GetU32(look + kDgsOffsetWord0) != kDgsHeaderWord0) {
        Invalid(a);
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    const ULONG systemNumber = Eth_GetU32(look + kDgsOffsetSystemNumber);
    const ULONG version = Eth_GetU32(look + kDgsOffsetVersion);
    if (version != kDgsVersionNumber) {
        if (systemNumber == c->systemNumber) {
            DgsPostEvent(static_cast<ULONG>(STATUS_VLX_DGS_OTHER_VERSION), 4, &version);
        }
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    if (Eth_GetU32(look + kDgsOffsetHeaderLength) != kDgsHeaderBytes) {
        Invalid(a);
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    if (systemNumber != c->systemNumber || Eth_GetU32(look + kDgsOffsetSender) == c->ownIopId) {
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    // The stated data length must fit both the limit of a datagram and the frame that carries
    // it: it decides how much is copied and what the client is handed.
    const ULONG dataBytes = Eth_GetU32(look + kDgsOffsetDataLength);
    if (packetBytes < kDgsHeaderBytes || dataBytes > kDgsMaxDataBytes || dataBytes > packetBytes - kDgsHeaderBytes) {
        Invalid(a);
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    const UINT length = kDgsHeaderBytes + dataBytes;

    LIST_ENTRY* link = ExInterlockedRemoveHeadList(&c->receiveFree, &c->receiveLock);
    if (link == nullptr) {
        DgsCount(a->counters.recvPacketUnavailable);
        DgsPostEvent(static_cast<ULONG>(STATUS_VLX_DGS_NO_RECEIVE_FRAME), 0, nullptr);
        return NDIS_STATUS_RESOURCES;
    }
    PNDIS_PACKET packet = DgsPacketOf(link);
    DgsFrameReserved* reserved = DgsReservedOf(packet);
    reserved->adapter = a;
    reserved->askedBytes = length;
    if ((a->macOptions & NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA) != 0 && lookaheadBytes >= length) {
        std::memcpy(DgsFrameMemory(packet), look, length);
        Accept(a, packet);
        return NDIS_STATUS_SUCCESS;
    }
    NdisAdjustBufferLength(packet->Private.Head, length);
    NDIS_STATUS status;
    UINT got = 0;
    NdisTransferData(&status, a->binding.handle, receiveContext, 0, length, packet, &got);
    if (status != NDIS_STATUS_PENDING) FinishTransfer(a, packet, status, got);
    return NDIS_STATUS_SUCCESS;
}

void DgsTransferDataComplete(NDIS_HANDLE bindingContext, PNDIS_PACKET packet, NDIS_STATUS status, UINT bytes) {
    FinishTransfer(static_cast<DgsAdapter*>(bindingContext), packet, status, bytes);
}

void DgsReceiveComplete(NDIS_HANDLE bindingContext) {
    auto* a = static_cast<DgsAdapter*>(bindingContext);
    KeInsertQueueDpc(&a->receiveDpc, nullptr, nullptr);
}

void DgsReceiveDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* a = static_cast<DgsAdapter*>(context);
    DgsDriverContext* c = a->context;
    for (LIST_ENTRY* link; (link = ExInterlockedRemoveHeadList(&a->receiveList, &a->receiveLock)) != nullptr;) {
        PNDIS_PACKET packet = DgsPacketOf(link);
        const UCHAR* datagram = DgsFrameMemory(packet);
        DgsCount(a->counters.datagramsReceived);
        VlxIopx_ReceiveDatagram(Eth_GetU32(datagram + kDgsOffsetType), Eth_GetU32(datagram + kDgsOffsetDataLength),
                                datagram + kDgsHeaderBytes, Eth_GetU32(datagram + kDgsOffsetSender));
        ReturnReceiveFrame(c, packet);
    }
}
