// The link transport's send and receive paths: send frames from the pool, acknowledgement and
// control frames, the receive handler's checks and the receive processing. The data frames,
// the send window and retransmission are not built yet: until they are, the seams below answer
// for them.
#include <cstring>

#include "src/etx/etx.h"
#include "src/etx/frames.h"

namespace {

EtxFrameReserved* ReservedOf(PNDIS_PACKET packet) { return reinterpret_cast<EtxFrameReserved*>(packet->ProtocolReserved); }
PNDIS_PACKET PacketOf(LIST_ENTRY* entry) {
    auto* reserved = CONTAINING_RECORD(entry, EtxFrameReserved, link);
    return CONTAINING_RECORD(reinterpret_cast<UCHAR*>(reserved), NDIS_PACKET, ProtocolReserved);
}

// Takes a send frame from the pool; none free: counted, and posted while the circuit is Connected.
PNDIS_PACKET TakeSendFrame(EtxAdapter* a) {
    EtxDriverContext* c = a->context;
    KIRQL irql;
    KeAcquireSpinLock(&c->sendLock, &irql);
    LIST_ENTRY* entry = IsListEmpty(&c->sendFree) ? nullptr : RemoveHeadList(&c->sendFree);
    KeReleaseSpinLock(&c->sendLock, irql);
    if (entry == nullptr) {
        ++a->stats.sendPacketUnavailable;
        if (a->circuitFlags & ETX_CIRCUIT_CONNECTED) EtxPostEvent(static_cast<ULONG>(STATUS_VLX_ETX_NO_SEND_FRAME), 0, nullptr);
        return nullptr;
    }
    return PacketOf(entry);
}

void ReturnSendFrame(EtxAdapter* a, PNDIS_PACKET packet) {
    EtxDriverContext* c = a->context;
    KIRQL irql;
    KeAcquireSpinLock(&c->sendLock, &irql);
    InsertTailList(&c->sendFree, &ReservedOf(packet)->link);
    KeReleaseSpinLock(&c->sendLock, irql);
}

void ReturnReceiveFrame(EtxAdapter* a, PNDIS_PACKET packet) {
    EtxDriverContext* c = a->context;
    KIRQL irql;
    KeAcquireSpinLock(&c->receiveLock, &irql);
    InsertTailList(&c->receiveFree, &ReservedOf(packet)->link);
    ++c->receiveFreeCount;
    KeReleaseSpinLock(&c->receiveLock, irql);
}

// Sends a frame whose only buffer holds `bytes` of it.
void SendSingleBufferFrame(EtxAdapter* a, PNDIS_PACKET packet, ULONG frameClass, UINT bytes) {
    EtxFrameReserved* r = ReservedOf(packet);
    NdisAdjustBufferLength(packet->Private.Head, bytes);
    packet->Private.TotalLength = bytes;
    r->frameClass = frameClass;
    r->circuitFlags = a->circuitFlags;
    r->status = NDIS_STATUS_PENDING;
    r->packet = nullptr;
    NDIS_STATUS status;
    NdisSend(&status, a->binding.handle, packet);
    if (status != NDIS_STATUS_PENDING) EtxSendComplete(a, packet, status);
}

void InvalidFrame(EtxAdapter* a, ULONG value) {
    ++a->stats.invEthPacketReceived;
    EtxPostEvent(static_cast<ULONG>(STATUS_VLX_ETX_INVALID_FRAME), 4, &value);
}

}  // namespace

NTSTATUS EtxSendAck(EtxAdapter* a) {
    PNDIS_PACKET packet = TakeSendFrame(a);
    if (packet == nullptr) return STATUS_VLX_ETX_NO_SEND_FRAME;
    auto* bytes = static_cast<UCHAR*>(ReservedOf(packet)->memory);
    EtxWriteAckFrame(bytes, a->peerAddress, a->currentAddress, a->context->ownIopId, a->peerCircuitId, 0);
    SendSingleBufferFrame(a, packet, ETX_CLASS_ACK, kEtxAckFrameBytes);
    ++a->stats.pduAckTransmitted;
    return STATUS_SUCCESS;
}

NTSTATUS EtxSendControl(EtxAdapter* a, ULONG subType) {
    PNDIS_PACKET packet = TakeSendFrame(a);
    if (packet == nullptr) return STATUS_VLX_ETX_NO_SEND_FRAME;
    const bool hello = subType == ETX_SUBTYPE_HELLO;
    const bool handshake = hello || subType == ETX_SUBTYPE_REPLY;
    EtxControlHeader h{};
    h.subType = subType;
    h.senderIopId = a->context->ownIopId;
    h.circuitId = hello ? 0 : a->peerCircuitId;
    h.senderCircuitId = handshake ? a->ownCircuitId : 0;
    h.marker = hello ? kEtxHelloMarker : 0;
    h.systemNumber = hello ? a->context->systemNumber : 0;
    h.heartbeatInterval = a->heartbeatInterval;
    h.circuitTimeout = a->circuitTimeout;
    h.maxTransmitRetries = a->maxTransmitRetries;
    h.transmitTimeout = a->transmitTimeout;
    h.sendWindowSize = a->sendWindowSize;
    if (handshake) std::memcpy(h.stationAddress, a->currentAddress, 6);
    auto* bytes = static_cast<UCHAR*>(ReservedOf(packet)->memory);
    EtxWriteControlFrame(bytes, hello ? kEtxHelloGroup : a->peerAddress, a->currentAddress, h);
    SendSingleBufferFrame(a, packet, ETX_CLASS_CONTROL, kEtxControlFrameBytes);
    ++a->stats.pduControlTransmitted;
    return STATUS_SUCCESS;
}

void EtxFlushAll(EtxAdapter* a, NTSTATUS) {
    KIRQL irql;
    KeAcquireSpinLock(&a->lock, &irql);
    KeCancelTimer(&a->retransmitTimer);
    KeCancelTimer(&a->ackTimer);
    a->retransmitArmed = 0;
    a->ackArmed = 0;
    KeAcquireSpinLockAtDpcLevel(&a->receiveQueueLock);
    while (!IsListEmpty(&a->receiveQueue)) {
        PNDIS_PACKET packet = PacketOf(RemoveHeadList(&a->receiveQueue));
        KeReleaseSpinLockFromDpcLevel(&a->receiveQueueLock);
        ReturnReceiveFrame(a, packet);
        KeAcquireSpinLockAtDpcLevel(&a->receiveQueueLock);
    }
    KeReleaseSpinLockFromDpcLevel(&a->receiveQueueLock);
    a->packetNumber = 0;
    a->framesInWindow = 0;
    KeReleaseSpinLock(&a->lock, irql);
}

bool EtxWindowHeldByAdapter(EtxAdapter*) { return false; }

// Seam until the link's data frames are built: a packet for an Open circuit cannot be carried
// yet, as when the path is down; otherwise refused as the circuit's state says.
NTSTATUS EtxSendPacket(PVOID adapterContext, IopPacketDescriptor*) {
    auto* a = static_cast<EtxAdapter*>(adapterContext);
    if ((a->circuitFlags & ETX_CIRCUIT_OPEN) == 0 && a->pathState == PATH_STATE_OFFLINE) {
        return STATUS_VLX_IOPX_ROUTE_UNAVAILABLE;
    }
    return STATUS_VLX_IOPX_PATH_DOWN;
}

void EtxSendComplete(NDIS_HANDLE bindingContext, PNDIS_PACKET packet, NDIS_STATUS status) {
    auto* a = static_cast<EtxAdapter*>(bindingContext);
    EtxFrameReserved* r = ReservedOf(packet);
    if (status != NDIS_STATUS_SUCCESS && status != NDIS_STATUS_REQUEST_ABORTED && status != NDIS_STATUS_RESET_IN_PROGRESS &&
        status != NDIS_STATUS_NO_CABLE) {
        ++a->stats.ndisSendErrors;
        if (r->circuitFlags & ETX_CIRCUIT_CONNECTED) EtxPostEvent(static_cast<ULONG>(STATUS_VLX_ETX_SEND_ERROR), 4, &status);
    }
    r->status = status;
    if (r->frameClass != ETX_CLASS_DATA) ReturnSendFrame(a, packet);
}

NDIS_STATUS EtxReceive(NDIS_HANDLE bindingContext, NDIS_HANDLE receiveContext, PVOID header, UINT headerBytes,
                       PVOID lookahead, UINT lookaheadBytes, UINT packetBytes) {
    auto* a = static_cast<EtxAdapter*>(bindingContext);
    const auto* eth = static_cast<const UCHAR*>(header);
    const auto* link = static_cast<const UCHAR*>(lookahead);
    if (headerBytes >= kEtxEthernetHeaderBytes && (eth[12] != kEtxEtherType[0] || eth[13] != kEtxEtherType[1])) {
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    if (lookaheadBytes < kEtxCommonHeaderBytes) {
        ++a->stats.invEthPacketReceived;
        const ULONG size = lookaheadBytes;
        EtxPostEvent(static_cast<ULONG>(STATUS_VLX_ETX_LOOKAHEAD_TOO_SMALL), 4, &size);
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    if (headerBytes != kEtxEthernetHeaderBytes) {
        InvalidFrame(a, headerBytes);
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    if (packetBytes > a->maxFrameSize) {
        InvalidFrame(a, packetBytes);
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    if ((a->circuitFlags & ETX_CIRCUIT_ENABLED) == 0) return NDIS_STATUS_NOT_ACCEPTED;
    const ULONG frameClass = Eth_GetU32(link);
    const ULONG subType = Eth_GetU32(link + 4);
    const ULONG length = Eth_GetU32(link + 16);
    bool ok;
    if (subType == ETX_SUBTYPE_TRANSACTION || subType == ETX_SUBTYPE_PACKET) {
        EtxDataHeader h{};
        ok = frameClass == ETX_CLASS_DATA && EtxReadDataHeader(link, lookaheadBytes, &h) && length > kEtxDataHeaderBytes &&
             packetBytes > kEtxDataHeaderBytes && EtxDataLengthMatches(h, packetBytes, a->maxFrameSize);
    } else if (subType == ETX_SUBTYPE_ACK) {
        ok = frameClass == ETX_CLASS_ACK && length == kEtxAckHeaderBytes && packetBytes == kEtxAckFrameBytes - 14;
    } else {
        ok = frameClass == ETX_CLASS_CONTROL && length == kEtxControlHeaderBytes && packetBytes == kEtxControlHeaderBytes &&
             lookaheadBytes >= kEtxControlHeaderBytes;
    }
    if (!ok) {
        InvalidFrame(a, lookaheadBytes);
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    if (eth[0] & 1) {
        if (frameClass != ETX_CLASS_CONTROL || subType != ETX_SUBTYPE_HELLO) {
            InvalidFrame(a, lookaheadBytes);
            return NDIS_STATUS_NOT_ACCEPTED;
        }
        EtxControlHeader h{};
        EtxReadControlHeader(link, lookaheadBytes, &h);
        if (h.senderIopId == a->context->ownIopId) return NDIS_STATUS_NOT_ACCEPTED;
        if (h.marker != kEtxHelloMarker) {
            if (h.systemNumber == a->context->systemNumber) {
                EtxPostEvent(static_cast<ULONG>(STATUS_VLX_ETX_HELLO_MARKER), 4, &h.marker);
            }
            return NDIS_STATUS_NOT_ACCEPTED;
        }
        if (h.systemNumber != a->context->systemNumber) return NDIS_STATUS_NOT_ACCEPTED;
    }
    if (frameClass != ETX_CLASS_CONTROL) {
        // Data and acknowledgements wait for the data path.
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    EtxDriverContext* c = a->context;
    KIRQL irql;
    KeAcquireSpinLock(&c->receiveLock, &irql);
    LIST_ENTRY* entry = IsListEmpty(&c->receiveFree) ? nullptr : RemoveHeadList(&c->receiveFree);
    if (entry != nullptr) --c->receiveFreeCount;
    KeReleaseSpinLock(&c->receiveLock, irql);
    if (entry == nullptr) {
        ++a->stats.recvPacketUnavailable;
        EtxPostEvent(static_cast<ULONG>(STATUS_VLX_ETX_NO_RECEIVE_FRAME), 0, nullptr);
        return NDIS_STATUS_RESOURCES;
    }
    PNDIS_PACKET packet = PacketOf(entry);
    auto* r = reinterpret_cast<EtxReceiveReserved*>(packet->ProtocolReserved);
    std::memcpy(r->source, eth + 6, 6);
    r->bytes = length;
    NdisAdjustBufferLength(packet->Private.Head, length);
    packet->Private.TotalLength = length;
    if ((a->macOptions & 1) != 0 && lookaheadBytes >= packetBytes) {
        std::memcpy(r->memory, link, length);
        KeAcquireSpinLock(&a->receiveQueueLock, &irql);
        InsertTailList(&a->receiveQueue, &r->link);
        KeReleaseSpinLock(&a->receiveQueueLock, irql);
        return NDIS_STATUS_SUCCESS;
    }
    NDIS_STATUS status;
    UINT transferred = 0;
    NdisTransferData(&status, a->binding.handle, receiveContext, 0, length, packet, &transferred);
    if (status != NDIS_STATUS_PENDING) EtxTransferDataComplete(a, packet, status, transferred);
    return NDIS_STATUS_SUCCESS;
}

void EtxTransferDataComplete(NDIS_HANDLE bindingContext, PNDIS_PACKET packet, NDIS_STATUS status, UINT bytes) {
    auto* a = static_cast<EtxAdapter*>(bindingContext);
    auto* r = reinterpret_cast<EtxReceiveReserved*>(packet->ProtocolReserved);
    if (status != NDIS_STATUS_SUCCESS) {
        ++a->stats.ndisTransferErrors;
        EtxPostEvent(static_cast<ULONG>(STATUS_VLX_ETX_TRANSFER_ERROR), 4, &status);
        ReturnReceiveFrame(a, packet);
        return;
    }
    if (bytes < r->bytes) {
        ++a->stats.ndisTransferIncomplete;
        const ULONG data[2] = {bytes, r->bytes};
        EtxPostEvent(static_cast<ULONG>(STATUS_VLX_ETX_TRANSFER_INCOMPLETE), 8, data);
        ReturnReceiveFrame(a, packet);
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&a->receiveQueueLock, &irql);
    InsertTailList(&a->receiveQueue, &r->link);
    KeReleaseSpinLock(&a->receiveQueueLock, irql);
}

void EtxReceiveComplete(NDIS_HANDLE bindingContext) {
    auto* a = static_cast<EtxAdapter*>(bindingContext);
    KIRQL irql;
    KeAcquireSpinLock(&a->lock, &irql);
    for (;;) {
        KeAcquireSpinLockAtDpcLevel(&a->receiveQueueLock);
        LIST_ENTRY* entry = IsListEmpty(&a->receiveQueue) ? nullptr : RemoveHeadList(&a->receiveQueue);
        KeReleaseSpinLockFromDpcLevel(&a->receiveQueueLock);
        if (entry == nullptr) break;
        PNDIS_PACKET packet = PacketOf(entry);
        auto* r = reinterpret_cast<EtxReceiveReserved*>(packet->ProtocolReserved);
        const auto* link = static_cast<const UCHAR*>(r->memory);
        if (Eth_GetU32(link) == ETX_CLASS_CONTROL && (a->circuitFlags & ETX_CIRCUIT_ENABLED) != 0) {
            EtxReceiveControl(a, link, r->source);
        }
        ReturnReceiveFrame(a, packet);
    }
    KeReleaseSpinLock(&a->lock, irql);
}

void EtxSendDpc(PKDPC, PVOID, PVOID, PVOID) {}
void EtxRetransmitDpc(PKDPC, PVOID, PVOID, PVOID) {}
void EtxAckDpc(PKDPC, PVOID, PVOID, PVOID) {}
