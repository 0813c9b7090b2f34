// The datagram service's send path: one frame per bound adapter to the group address, the
// send completions with their retries around adapter resets, and the adapters' status.
#include <algorithm>
#include <cstring>

#include "src/dgs/dgs.h"

namespace {

PNDIS_PACKET TakeSendFrame(DgsDriverContext* c) {
    LIST_ENTRY* link = ExInterlockedRemoveHeadList(&c->sendFree, &c->sendLock);
    return link != nullptr ? DgsPacketOf(link) : nullptr;
}

// Hands a frame to its adapter; one that does not pend completes here.
void SendFrame(DgsAdapter* a, PNDIS_PACKET packet) {
    NDIS_STATUS status;
    NdisSend(&status, a->binding.handle, packet);
    // An immediate failure can come back here through DgsSendComplete. The recursion ends because
    // each such failure uses up one of the frame's sendsLeft.
    if (status != NDIS_STATUS_PENDING) DgsSendComplete(a, packet, status);
}

// Must be called at DISPATCH_LEVEL, as the lock is taken without raising the IRQL. Resets are
// counted, so retries wait until the last one ends. Queuing a DPC that is already queued changes
// nothing.
void QueueRetriesIfIdle(DgsAdapter* a) {
    KeAcquireSpinLockAtDpcLevel(&a->retryLock);
    const bool due = a->resetsInProgress == 0 && !IsListEmpty(&a->retryList);
    KeReleaseSpinLockFromDpcLevel(&a->retryLock);
    if (due) KeInsertQueueDpc(&a->retryDpc, nullptr, nullptr);
}

}  // namespace

void DgsReturnSendFrame(DgsDriverContext* c, PNDIS_PACKET packet) {
    ExInterlockedInsertTailList(&c->sendFree, &DgsReservedOf(packet)->link, &c->sendLock);
}

NTSTATUS DgsSendDatagram(PVOID driverContext, ULONG, ULONG clientType, ULONG lengthBytes, const void* data, ULONG) {
    auto* c = static_cast<DgsDriverContext*>(driverContext);
    if (lengthBytes > kDgsMaxDataBytes) return STATUS_VLX_INVALID_ARGUMENT;
    UCHAR header[kDgsHeaderBytes] = {};
    Eth_PutU32(header + kDgsOffsetWord0, kDgsHeaderWord0);
    Eth_PutU32(header + kDgsOffsetVersion, kDgsVersionNumber);
    Eth_PutU32(header + kDgsOffsetHeaderLength, kDgsHeaderBytes);
    Eth_PutU32(header + kDgsOffsetSystemNumber, c->systemNumber);
    Eth_PutU32(header + kDgsOffsetSender, c->ownIopId);
    Eth_PutU32(header + kDgsOffsetType, clientType);
    Eth_PutU32(header + kDgsOffsetDataLength, lengthBytes);
    // Short datagrams are padded with zeros to the minimum: 2 data bytes give 14 + 44 + 2 = 60,
    // and an empty datagram's 58 become 60.
    const UINT frameBytes = std::max<UINT>(kDgsEthernetHeaderBytes + kDgsHeaderBytes + lengthBytes, kDgsMinimumFrameBytes);

    ULONG adapters = 0, resetting = 0, disconnected = 0, sent = 0;
    bool noFrame = false;
    for (DgsAdapter* a = c->adapters; a != nullptr; a = a->next) {
        ++adapters;
        if (a->resetsInProgress != 0) ++resetting;
        if (a->mediaDisconnected) ++disconnected;
        PNDIS_PACKET packet = TakeSendFrame(c);
        if (packet == nullptr) {
            DgsCount(a->counters.sendPacketUnavailable);
            DgsPostEvent(static_cast<ULONG>(STATUS_VLX_DGS_NO_SEND_FRAME), 0, nullptr);
            noFrame = true;
            break;
        }
        UCHAR* frame = DgsFrameMemory(packet);
        std::memset(frame, 0, frameBytes);
        std::memcpy(frame, kDgsGroupAddress, 6);
        std::memcpy(frame + 6, a->permanentAddress, 6);
        std::memcpy(frame + 12, kDgsEtherType, 2);
        std::memcpy(frame + kDgsEthernetHeaderBytes, header, kDgsHeaderBytes);
        if (lengthBytes != 0) std::memcpy(frame + kDgsEthernetHeaderBytes + kDgsHeaderBytes, data, lengthBytes);
        NdisAdjustBufferLength(packet->Private.Head, frameBytes);
        DgsFrameReserved* reserved = DgsReservedOf(packet);
        reserved->adapter = a;
        // Counts sends, not repeats: 5 allows the first send and four more, and 1 allows no
        // repeat. It is set before SendFrame because the completion may run inside that call.
        reserved->sendsLeft = c->maxTransmitRetries;
        ++sent;
        SendFrame(a, packet);
    }
    // The order decides which status wins. When all adapters are resetting the caller is told
    // busy, though frames were handed out. The result rests on the state seen in the loop, not on
    // completions, so a frame refused by its adapter can still go with STATUS_SUCCESS.
    if (adapters != 0 && resetting == adapters) return STATUS_VLX_IOPX_ADAPTERS_BUSY;
    if (noFrame) return sent == 0 ? STATUS_VLX_IOPX_ADAPTERS_BUSY : STATUS_VLX_IOPX_SENT_PARTLY;
    if (adapters != 0 && disconnected == adapters) return STATUS_VLX_IOPX_NO_CONNECTED_ADAPTER;
    if (disconnected != 0 || resetting != 0) return STATUS_VLX_IOPX_SENT_PARTLY;
    return STATUS_SUCCESS;
}

void DgsSendComplete(NDIS_HANDLE bindingContext, PNDIS_PACKET packet, NDIS_STATUS status) {
    auto* a = static_cast<DgsAdapter*>(bindingContext);
    DgsDriverContext* c = a->context;
    if (status == NDIS_STATUS_SUCCESS) {
        DgsCount(a->counters.datagramsTransmitted);
        DgsReturnSendFrame(c, packet);
        return;
    }
    DgsCount(a->counters.ndisSendErrors);
    if (status == NDIS_STATUS_REQUEST_ABORTED || status == NDIS_STATUS_RESET_IN_PROGRESS) {
        DgsFrameReserved* reserved = DgsReservedOf(packet);
        if (reserved->sendsLeft > 0) --reserved->sendsLeft;
        if (reserved->sendsLeft == 0) {
            DgsReturnSendFrame(c, packet);
            return;
        }
        KIRQL irql;
        // The reset count is checked and the frame queued under one lock hold. Otherwise the reset
        // could end in between, and the frame would join the list after the retry DPC had been
        // considered. Without a reset in progress the frame is sent again at once.
        KeAcquireSpinLock(&a->retryLock, &irql);
        const bool wait = a->resetsInProgress != 0;
        if (wait) InsertTailList(&a->retryList, &reserved->link);
        KeReleaseSpinLock(&a->retryLock, irql);
        if (!wait) {
            DgsCount(a->counters.datagramsRetransmitted);
            SendFrame(a, packet);
        }
        return;
    }
    // A missing cable counts as a send error but posts no event; callers learn of it through
    // mediaDisconnected.
    if (status != NDIS_STATUS_NO_CABLE) DgsPostEvent(static_cast<ULONG>(STATUS_VLX_DGS_SEND_FAILED), 4, &status);
    DgsReturnSendFrame(c, packet);
}

void DgsStatus(NDIS_HANDLE bindingContext, NDIS_STATUS status, PVOID, UINT) {
    auto* a = static_cast<DgsAdapter*>(bindingContext);
    switch (status) {
        case NDIS_STATUS_RESET_START:
            KeAcquireSpinLockAtDpcLevel(&a->retryLock);
            ++a->resetsInProgress;
            KeReleaseSpinLockFromDpcLevel(&a->retryLock);
            break;
        case NDIS_STATUS_RESET_END: {
            KeAcquireSpinLockAtDpcLevel(&a->retryLock);
            if (a->resetsInProgress > 0) --a->resetsInProgress;
            KeReleaseSpinLockFromDpcLevel(&a->retryLock);
            // Called after the release, since it takes the same spin lock.
            QueueRetriesIfIdle(a);
            break;
        }
        case NDIS_STATUS_MEDIA_CONNECT:
            KeAcquireSpinLockAtDpcLevel(&a->lock);
            a->mediaDisconnected = 0;
            KeReleaseSpinLockFromDpcLevel(&a->lock);
            break;
        case NDIS_STATUS_MEDIA_DISCONNECT:
            KeAcquireSpinLockAtDpcLevel(&a->lock);
            a->mediaDisconnected = 1;
            KeReleaseSpinLockFromDpcLevel(&a->lock);
            break;
        default:
            break;
    }
}

void DgsStatusComplete(NDIS_HANDLE bindingContext) { QueueRetriesIfIdle(static_cast<DgsAdapter*>(bindingContext)); }

void DgsRetryDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* a = static_cast<DgsAdapter*>(context);
    // Only the frames waiting now: one that fails again waits for the next reset's end.
    LIST_ENTRY waiting;
    InitializeListHead(&waiting);
    KeAcquireSpinLockAtDpcLevel(&a->retryLock);
    while (!IsListEmpty(&a->retryList)) InsertTailList(&waiting, RemoveHeadList(&a->retryList));
    // Sending happens outside the lock, because SendFrame may complete at once and DgsSendComplete
    // takes retryLock itself. The moved frames are on a local list that nothing else can reach.
    KeReleaseSpinLockFromDpcLevel(&a->retryLock);
    while (!IsListEmpty(&waiting)) {
        PNDIS_PACKET packet = DgsPacketOf(RemoveHeadList(&waiting));
        DgsCount(a->counters.datagramsRetransmitted);
        SendFrame(a, packet);
    }
}
