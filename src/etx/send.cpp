// The link transport's send and receive paths: send frames from the pool, data frames cut from
// packets as the window has room, the sliding window with cumulative acknowledgements,
// retransmission, reassembly and delivery, acknowledgement and control frames, and the receive
// handler's checks.
#include <cstring>

#include "include/ids.h"
#include "platform/nt/mm.h"

#include "src/etx/etx.h"
#include "src/etx/frames.h"

namespace {

// Keeps the driver's record inside the NDIS packet itself, so a frame needs no separate
// allocation.
EtxFrameReserved* ReservedOf(PNDIS_PACKET packet) { return reinterpret_cast<EtxFrameReserved*>(packet->ProtocolReserved); }
// Goes back from the list entry to the record and from there to the packet. It serves receive
// frames too, because `link` is the first member of both records.
PNDIS_PACKET PacketOf(LIST_ENTRY* entry) {
    auto* reserved = CONTAINING_RECORD(entry, EtxFrameReserved, link);
    return CONTAINING_RECORD(reinterpret_cast<UCHAR*>(reserved), NDIS_PACKET, ProtocolReserved);
}

// Takes a send frame from the pool; none free: counted, and posted while the circuit is Connected.
PNDIS_PACKET TakeSendFrame(EtxAdapter* a) {
    EtxDriverContext* c = a->context;
    KIRQL irql;
    KeAcquireSpinLock(&c->sendLock, &irql);
    // The free list belongs to the driver context and is shared by its adapters, so the adapter
    // lock alone would not protect it.
    LIST_ENTRY* entry = IsListEmpty(&c->sendFree) ? nullptr : RemoveHeadList(&c->sendFree);
    KeReleaseSpinLock(&c->sendLock, irql);
    if (entry == nullptr) {
        ++a->stats.sendPacketUnavailable;
        if (a->circuitFlags & ETX_CIRCUIT_CONNECTED) EtxPostEvent(static_cast<ULONG>(STATUS_VLX_ETX_NO_SEND_FRAME), 0, nullptr);
        return nullptr;
    }
    return PacketOf(entry);
}

// The frame must be down to its header buffer by now, since whoever takes it next chains data
// behind that buffer. ReleaseSendFrame sees to this for data frames.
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
    // The count changes under the same lock as the list, so the two agree whenever the lock is
    // free.
    ++c->receiveFreeCount;
    KeReleaseSpinLock(&c->receiveLock, irql);
}

// Sends a frame whose only buffer holds `bytes` of it.
void SendSingleBufferFrame(EtxAdapter* a, PNDIS_PACKET packet, ULONG frameClass, UINT bytes) {
    EtxFrameReserved* r = ReservedOf(packet);
    // The buffer's length has to be set at each use, because the same frame may have last carried
    // another class with another size.
    NdisAdjustBufferLength(packet->Private.Head, bytes);
    packet->Private.TotalLength = bytes;
    r->frameClass = frameClass;
    r->circuitFlags = a->circuitFlags;
    // Set before NdisSend, since the completion may run before that call returns; set afterwards,
    // it would overwrite the final status.
    r->status = NDIS_STATUS_PENDING;
    // No packet hangs on an acknowledgement or control frame, and a pointer left from earlier use
    // must not remain.
    r->packet = nullptr;
    NDIS_STATUS status;
    NdisSend(&status, a->binding.handle, packet);
    // NDIS calls the completion handler only for a pending send, so any other result is passed to
    // it here. The frame may then be back in the pool and must not be touched again.
    if (status != NDIS_STATUS_PENDING) EtxSendComplete(a, packet, status);
}

// `value` is the size that was found, and goes into the event as its 4 data bytes.
void InvalidFrame(EtxAdapter* a, ULONG value) {
    ++a->stats.invEthPacketReceived;
    EtxPostEvent(static_cast<ULONG>(STATUS_VLX_ETX_INVALID_FRAME), 4, &value);
}

constexpr ULONG kAckTimerMs = 10;

// Does not return, so callers go on as if the condition they tested held.
[[noreturn]] void ProtocolViolation(ULONG line, ULONG value) {
    VlxFh_BugCheck(kEtxComponentId, line, ETX_SRC, STATUS_VLX_INTERNAL_ERROR, value);
}

// The last sequence taken in order, one before the expected one. The window size is added first to
// avoid going below zero: with window 10 and expected 0 this gives 9, while a wrapped 0 - 1 would
// give 5.
ULONG AckSequence(const EtxAdapter* a) { return (a->expected + a->sendWindowSize - 1) % a->sendWindowSize; }

// Frees the data buffers chained behind a send frame's header buffer.
void UnchainData(PNDIS_PACKET packet) {
    // Stops when head and tail are the same buffer: that is the header buffer, which stays with
    // the frame for its next use.
    while (packet->Private.Head != nullptr && packet->Private.Head != packet->Private.Tail) {
        PNDIS_BUFFER buffer = nullptr;
        NdisUnchainBufferAtBack(packet, &buffer);
        if (buffer == nullptr) break;
        NdisFreeBuffer(buffer);
    }
}

// The buffers go first, because once the frame is on the free list another sender can take it.
void ReleaseSendFrame(EtxAdapter* a, PNDIS_PACKET packet) {
    UnchainData(packet);
    ReturnSendFrame(a, packet);
}

// Puts a descriptor on a list: one with the priority flag behind the last such one and ahead of
// all others, any other at the tail.
void InsertByPriority(LIST_ENTRY* list, IopPacketDescriptor* packet) {
    if ((packet->flags & IOPX_PACKET_PRIORITY) == 0) {
        InsertTailList(list, &packet->listLinks);
        return;
    }
    // With P1, P2, N1 on the list, P being flagged packets, a new P3 stops at N1 and goes in
    // before it. Flagged packets thus keep their own order.
    LIST_ENTRY* at = list->Flink;
    while (at != list && (CONTAINING_RECORD(at, IopPacketDescriptor, listLinks)->flags & IOPX_PACKET_PRIORITY) != 0) {
        at = at->Flink;
    }
    // If the walk reached the list head, inserting before it is the same as inserting at the tail.
    InsertTailList(at, &packet->listLinks);  // before `at`
}

void StartTimer(PKTIMER timer, PKDPC dpc, LONGLONG due, UCHAR* armed) {
    // A running timer keeps its due time; arming it again does not push it back.
    if (*armed) return;
    LARGE_INTEGER when;
    when.QuadPart = due;
    KeSetTimer(timer, when, dpc);
    *armed = 1;
}

// Cancelling does not take back a DPC that is already queued, so the DPC routines have to check
// for themselves whether there is still work.
void StopTimer(PKTIMER timer, UCHAR* armed) {
    if (!*armed) return;
    KeCancelTimer(timer);
    *armed = 0;
}

// One timer serves the whole window, so this does nothing while it is already running for an
// earlier frame.
void ArmRetransmit(EtxAdapter* a) { StartTimer(&a->retransmitTimer, &a->retransmitDpc, a->retransmitDue, &a->retransmitArmed); }

// Unlike SendSingleBufferFrame, this leaves class, packet and buffer chain as they are, so the
// same frame can be sent again unchanged.
void SendFrame(EtxAdapter* a, PNDIS_PACKET packet) {
    EtxFrameReserved* r = ReservedOf(packet);
    r->circuitFlags = a->circuitFlags;
    r->status = NDIS_STATUS_PENDING;
    NDIS_STATUS status;
    NdisSend(&status, a->binding.handle, packet);
    if (status != NDIS_STATUS_PENDING) EtxSendComplete(a, packet, status);
}

// Sends a data frame, first or again (under the adapter lock). A new frame takes the next send
// sequence and its window slot.
void TransmitFrame(EtxAdapter* a, PNDIS_PACKET packet) {
    EtxFrameReserved* r = ReservedOf(packet);
    auto* link = static_cast<UCHAR*>(r->memory) + kEtxEthernetHeaderBytes;
    // The sequence number is also the index of the window slot. A retransmitted frame skips this
    // block and keeps both, which lets the receiver recognise it.
    if (r->isNew) {
        link[24] = static_cast<UCHAR>(a->nextSend);
        a->window[a->nextSend] = packet;
        ++a->framesInWindow;
        a->nextSend = (a->nextSend + 1) % a->sendWindowSize;
        // CompleteAndDeliver compares this with the maximum to tell whether the frame was ever
        // retransmitted.
        r->retriesLeft = a->maxTransmitRetries;
        r->isNew = 0;
        ++a->stats.pduDataTransmitted;
    }
    // Refreshed at each sending, so a retransmitted frame carries the present acknowledgement and
    // not that of its first sending.
    link[25] = static_cast<UCHAR>(AckSequence(a));
    SendFrame(a, packet);
    // The frame just sent acknowledges everything received so far, so no separate acknowledgement
    // is owed.
    a->unackedReceived = 0;
    ArmRetransmit(a);
}

// Chains `bytes` of `base` + `offset` behind the frame's header buffer.
void ChainData(EtxAdapter* a, PNDIS_PACKET frame, const void* base, ULONG offset, ULONG bytes) {
    if (bytes == 0) return;
    NDIS_STATUS status;
    PNDIS_BUFFER buffer = nullptr;
    // Describes the packet's own memory without copying it, so that memory must stay valid until
    // the frame is released, through all retransmissions.
    NdisAllocateBuffer(&status, &buffer, a->context->bufferPool, static_cast<UCHAR*>(const_cast<void*>(base)) + offset,
                       bytes);
    if (status != NDIS_STATUS_SUCCESS) {
        ++a->stats.sendBufferUnavailable;
        VlxFh_BugCheck(kEtxComponentId, __LINE__, ETX_SRC, static_cast<NTSTATUS>(STATUS_VLX_ETX_NO_BUFFER_DESCRIPTOR), bytes);
    }
    NdisChainBufferAtBack(frame, buffer);
}

// Where `length` bytes of a packet's data buffer lie: its own address, or the system address of
// the single MDL that describes it (mapped here). A second MDL chained behind the first, or an
// MDL that holds fewer bytes, is no buffer this transport sends from.
const void* DataAddress(const BufferDescriptor& d, ULONG length) {
    // Comes before the checks because a packet without this data part may have no buffer at all.
    if (length == 0) return nullptr;
    if (d.buffer == nullptr || d.lengthBytes < length) ProtocolViolation(__LINE__, d.addressingType);
    if (d.addressingType == BUFFER_ADDRESS_SYSTEM_VIRTUAL) return d.buffer;
    if (d.addressingType != BUFFER_ADDRESS_MDL) ProtocolViolation(__LINE__, d.addressingType);
    auto* mdl = static_cast<PMDL>(d.buffer);
    if (mdl->Next != nullptr || MmGetMdlByteCount(mdl) < length) ProtocolViolation(__LINE__, d.addressingType);
    // FrameNext asks for this once per frame of a packet; an MDL that is already mapped gives back
    // the same address.
    const void* mapped = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    if (mapped == nullptr) ProtocolViolation(__LINE__, d.addressingType);
    return mapped;
}

// Cuts the next frame of the packet being framed and transmits it (under the adapter lock);
// false when no send frame is free.
bool FrameNext(EtxAdapter* a) {
    IopPacketDescriptor* p = a->framing;
    // Taken before the cutter moves: if none is free, the slice is not lost and the next call goes
    // on at the same place.
    PNDIS_PACKET frame = TakeSendFrame(a);
    if (frame == nullptr) return false;
    EtxFrameSlice slice;
    EtxNextFrame(&a->cutter, &slice);
    EtxFrameReserved* r = ReservedOf(frame);
    auto* bytes = static_cast<UCHAR*>(r->memory);
    // The header buffer goes back to 14 + 56 = 70 bytes, as its last use may have left it at 60 or
    // 84.
    NdisAdjustBufferLength(frame->Private.Head, kEtxEthernetHeaderBytes + kEtxDataHeaderBytes);
    EtxWriteEthernetHeader(bytes, a->peerAddress, a->currentAddress);
    // Both sequence fields stay zero here; TransmitFrame fills them in when it assigns the window
    // slot.
    EtxDataHeader h{};
    h.subType = a->framingSubType;
    h.senderIopId = a->context->ownIopId;
    // The receiver compares this word with its own circuit id, so it must be the peer's id and not
    // ours.
    h.circuitId = a->peerCircuitId;
    h.length = slice.lengthWord;
    h.fragmentFlags = slice.fragmentFlags;
    h.packetFlags = p->flags;
    h.packetNumber = a->packetNumber;
    h.data1Bytes = slice.data1Bytes;
    h.data1Offset = slice.data1Offset;
    h.data2Bytes = slice.data2Bytes;
    h.data2Offset = slice.data2Offset;
    EtxWriteDataHeader(bytes + kEtxEthernetHeaderBytes, h);
    // The chain order is the wire order: packet headers, data1, data2. Reassemble reads the frame
    // in just this order.
    if (slice.headerBytes != 0) ChainData(a, frame, &p->header, 0, slice.headerBytes);
    ChainData(a, frame, DataAddress(p->data1, a->cutter.data1Length), slice.data1Offset, slice.data1Bytes);
    ChainData(a, frame, DataAddress(p->data2, a->cutter.data2Length), slice.data2Offset, slice.data2Bytes);
    r->frameClass = ETX_CLASS_DATA;
    r->packet = p;
    r->isNew = 1;
    // Only the frame marked last completes the packet later, so a packet cut into several frames
    // is completed once.
    r->last = (slice.fragmentFlags & ETX_FRAGMENT_LAST) != 0;
    if (r->last) {
        // All frames of a packet share one number; it moves on only when the last one has been
        // built.
        ++a->packetNumber;
        a->framing = nullptr;
    }
    TransmitFrame(a, frame);
    return true;
}

// Frames queued packets while the window has room (under the adapter lock).
void FillWindow(EtxAdapter* a) {
    // One slot stays free because sequences repeat modulo the window size. With window 4 and
    // oldest 0, a repeated acknowledgement of 3 has distance 3: with three frames out it releases
    // nothing, with four it would release them all.
    while ((a->circuitFlags & ETX_CIRCUIT_OPEN) != 0 && a->framesInWindow < a->sendWindowSize - 1) {
        // A packet left half framed by an earlier call is finished before another one is taken
        // from the queue.
        if (a->framing == nullptr) {
            // The adapter lock already holds the processor at dispatch level, so the variant that
            // leaves the IRQL alone is enough. The queue lock nests inside the adapter lock, an
            // order the other routines keep as well.
            KeAcquireSpinLockAtDpcLevel(&a->sendQueueLock);
            LIST_ENTRY* entry = IsListEmpty(&a->sendQueue) ? nullptr : RemoveHeadList(&a->sendQueue);
            KeReleaseSpinLockFromDpcLevel(&a->sendQueueLock);
            if (entry == nullptr) return;
            IopPacketDescriptor* p = CONTAINING_RECORD(entry, IopPacketDescriptor, listLinks);
            // Kind 1 has its two data lengths in the transaction header; any other kind has one
            // data part, as long as the packet header says.
            const bool kind1 = p->header.kind == 1;
            const ULONG data1 = kind1 ? p->transaction.data1Length : p->header.length;
            const ULONG data2 = kind1 ? p->transaction.data2Length : 0;
            a->framing = p;
            a->framingSubType = kind1 ? ETX_SUBTYPE_TRANSACTION : ETX_SUBTYPE_PACKET;
            EtxStartCutter(&a->cutter, a->maxTotalSize, a->maxFrameSize,
                           kind1 ? kEtxKind1HeaderBytes : kEtxOtherHeaderBytes, data1, data2);
        }
        // Without a free send frame the packet stays in `framing`, and a later call goes on with
        // it.
        if (!FrameNext(a)) return;
    }
}

void SendAckIfDue(EtxAdapter* a) {
    // Zero also when a data frame sent in the meantime has carried the acknowledgement.
    if (a->unackedReceived == 0) return;
    // Reassemble sets the count to 16 at the end of a packet, which is acknowledged at once
    // whenever the threshold is below 16.
    if (a->unackedReceived > a->ackThreshold) {
        EtxSendAck(a);
    } else {
        LARGE_INTEGER when;
        // A negative due time is relative, in units of 100 ns: 10 ms gives -100000.
        when.QuadPart = -static_cast<LONGLONG>(kAckTimerMs) * 10000;
        // The delay runs from the first frame that waits; later frames do not extend it.
        if (!a->ackArmed) {
            KeSetTimer(&a->ackTimer, when, &a->ackDpc);
            a->ackArmed = 1;
        }
    }
}

}  // namespace

// Releases every window frame up to and including sequence n (under the adapter lock).
void EtxProcessAck(EtxAdapter* a, ULONG n, bool piggybacked) {
    if (!piggybacked) ++a->stats.pduAckReceived;
    if (n >= a->sendWindowSize) ProtocolViolation(__LINE__, n);
    // How far n lies past the oldest frame, modulo the window. With window 8, oldest 6 and n 1 it
    // is (1 + 8 - 6) % 8 = 3, which releases 6, 7, 0 and 1.
    const ULONG distance = (n + a->sendWindowSize - a->oldest) % a->sendWindowSize;
    // Catches repeated and old acknowledgements, and any acknowledgement while the window is
    // empty.
    if (distance >= a->framesInWindow) return;
    // The peer has made progress, so the running timeout is dropped; EtxReceiveComplete arms the
    // timer anew if frames remain.
    StopTimer(&a->retransmitTimer, &a->retransmitArmed);
    for (ULONG i = 0; i <= distance; ++i) {
        PNDIS_PACKET frame = a->window[a->oldest];
        a->window[a->oldest] = nullptr;
        --a->framesInWindow;
        KeAcquireSpinLockAtDpcLevel(&a->completionLock);
        // A frame in the window is on no list, so its link is free for this one. Completion waits
        // for CompleteAndDeliver, which calls IOPX without the adapter lock.
        InsertTailList(&a->completionList, &ReservedOf(frame)->link);
        KeReleaseSpinLockFromDpcLevel(&a->completionLock);
        a->oldest = (a->oldest + 1) % a->sendWindowSize;
    }
}

namespace {

// The lengths a first frame's carried headers give, checked against each other and the largest
// packet; false when they disagree.
bool FirstFrameBounds(const EtxDataHeader& h, const UCHAR* carried, EtxReassemblyBounds* bounds) {
    PacketHeader header;
    // Copied out rather than read in place, because the headers may lie unaligned in the frame.
    std::memcpy(&header, carried, PacketHeader::kSize);
    if (h.subType == ETX_SUBTYPE_TRANSACTION) {
        TransactionHeader transaction;
        std::memcpy(&transaction, carried + PacketHeader::kSize, TransactionHeader::kSize);
        // For a transaction the packet header's length covers the transaction header and both data
        // parts. The sum is made in 64 bits, so large lengths cannot wrap round to a matching
        // value.
        const std::uint64_t total =
            std::uint64_t{TransactionHeader::kSize} + transaction.data1Length + transaction.data2Length;
        if (total != header.length || header.length > PacketHeader::kMaxLength) return false;
        *bounds = EtxReassemblyBounds{transaction.data1Length, transaction.data2Length};
        return true;
    }
    if (header.length > PacketHeader::kMaxLength) return false;
    *bounds = EtxReassemblyBounds{header.length, 0};
    return true;
}

// Takes an in-sequence data frame into the packet being reassembled (under the adapter lock);
// false when the frame is invalid and is not taken.
bool Reassemble(EtxAdapter* a, const EtxDataHeader& h, const UCHAR* link) {
    const UCHAR* data = link + kEtxDataHeaderBytes;
    IopPacketDescriptor* p = a->reassembling;
    if (h.fragmentFlags & ETX_FRAGMENT_FIRST) {
        if (p != nullptr) ProtocolViolation(__LINE__, h.packetNumber);
        const ULONG carried = h.subType == ETX_SUBTYPE_TRANSACTION ? kEtxKind1HeaderBytes : kEtxOtherHeaderBytes;
        EtxReassemblyBounds bounds{};
        // Checked before anything is allocated, so a bad first frame leaves no state behind.
        if (!FirstFrameBounds(h, data, &bounds) || !EtxSliceFits(h, bounds)) return false;
        p = VlxIopx_AllocatePacketResources(bounds.data1Length, bounds.data2Length);
        if (p == nullptr) {
            VlxFh_BugCheck(kEtxComponentId, __LINE__, ETX_SRC, STATUS_VLX_NO_PACKET_RESOURCES, bounds.data1Length);
        }
        // `carried` is 72 for a transaction, so this copy also fills the transaction header that
        // lies behind the packet header.
        std::memcpy(&p->header, data, carried);
        p->node = h.senderIopId;
        p->flags = h.packetFlags;
        a->reassembling = p;
        a->reassemblyNumber = h.packetNumber;
        // The data pieces begin behind the packet headers, which only a first frame has.
        data += carried;
    } else {
        if (p == nullptr || h.packetNumber != a->reassemblyNumber) ProtocolViolation(__LINE__, h.packetNumber);
    }
    // Later frames carry no packet headers, so the lengths come from those stored with the first
    // frame.
    const ULONG data1Length = h.subType == ETX_SUBTYPE_TRANSACTION ? p->transaction.data1Length : p->header.length;
    const ULONG data2Length = h.subType == ETX_SUBTYPE_TRANSACTION ? p->transaction.data2Length : 0;
    if (!EtxSliceFits(h, EtxReassemblyBounds{data1Length, data2Length}) ||
        (h.data1Bytes != 0 && (p->data1.buffer == nullptr || p->data1.lengthBytes < data1Length)) ||
        (h.data2Bytes != 0 && (p->data2.buffer == nullptr || p->data2.lengthBytes < data2Length))) {
        // A first frame takes back the packet it has just allocated. For a later frame the packet
        // stays as it was and the expected sequence does not move, so a correct copy can still be
        // taken.
        if (h.fragmentFlags & ETX_FRAGMENT_FIRST) {
            VlxIopx_DeallocatePacketResources(p);
            a->reassembling = nullptr;
        }
        return false;
    }
    // Each piece goes to its own offset, data1 first in the frame and data2 directly behind it.
    if (h.data1Bytes != 0) std::memcpy(static_cast<UCHAR*>(p->data1.buffer) + h.data1Offset, data, h.data1Bytes);
    if (h.data2Bytes != 0) {
        std::memcpy(static_cast<UCHAR*>(p->data2.buffer) + h.data2Offset, data + h.data1Bytes, h.data2Bytes);
    }
    ++a->stats.pduDataReceived;
    // Moves only after the bytes are in place, as this is what the next acknowledgement vouches
    // for.
    a->expected = (a->expected + 1) % a->sendWindowSize;
    if (h.fragmentFlags & ETX_FRAGMENT_LAST) {
        // Only queued here: the adapter lock is held, and CompleteAndDeliver hands the packet to
        // IOPX after its release.
        KeAcquireSpinLockAtDpcLevel(&a->deliveryLock);
        InsertByPriority(&a->deliveryList, p);
        KeReleaseSpinLockFromDpcLevel(&a->deliveryLock);
        a->reassembling = nullptr;
        // Raises the count so that the end of a packet is acknowledged early instead of waiting
        // for more frames.
        a->unackedReceived = 16;
    } else {
        ++a->unackedReceived;
    }
    return true;
}

void PostOnInterval(EtxAdapter* a, ULONG* counter, NTSTATUS code) {
    // The value before counting decides, so the first occurrence is posted: with interval 10 the
    // 1st, 11th and 21st. The event carries the new count. Interval 0 posts nothing but still
    // counts.
    const ULONG before = (*counter)++;
    if (a->eventLogInterval != 0 && before % a->eventLogInterval == 0) {
        EtxPostEvent(static_cast<ULONG>(code), 4, counter);
    }
}

void ReceiveData(EtxAdapter* a, const UCHAR* link) {
    EtxDataHeader h{};
    // The result needs no check, since EtxReceive queued the frame only after reading the same
    // header from it.
    EtxReadDataHeader(link, kEtxDataHeaderBytes, &h);
    if (h.sendSequence == a->expected) {
        if (!Reassemble(a, h, link)) {
            const ULONG size = h.length;
            ++a->stats.invEthPacketReceived;
            EtxPostEvent(static_cast<ULONG>(STATUS_VLX_ETX_INVALID_FRAME), 4, &size);
            // Leaves without using the frame's acknowledgement either: nothing in an invalid frame
            // is taken.
            return;
        }
    } else {
        PostOnInterval(a, &a->stats.pduRecvOutOfSequence, STATUS_VLX_ETX_OUT_OF_SEQUENCE);
        // Sent at once, repeating the last sequence taken in order, so the peer learns where this
        // side stands. That also helps when the frame is a repeat whose acknowledgement was lost.
        EtxSendAck(a);
    }
    // Done for an out-of-sequence frame too, because a cumulative acknowledgement holds whatever
    // becomes of the data with it.
    EtxProcessAck(a, h.ackSequence, true);
}

// Makes the local tack of a sent packet that asked for one and hands it to IOPX.
void DeliverTack(EtxAdapter* a, ULONG node, const Xrn& xrn, RoutingWord routing) {
    IopPacketDescriptor* tack = VlxIopx_AllocatePacketResources(4, 0);
    if (tack == nullptr) {
        VlxFh_BugCheck(kEtxComponentId, __LINE__, ETX_SRC, STATUS_VLX_NO_PACKET_RESOURCES, 4);
    }
    tack->node = node;
    tack->header = PacketHeader{};
    tack->header.kind = 2;
    tack->header.length = 4;
    tack->header.xrn = xrn;
    tack->header.routingWord = routing;
    // Has to follow the last change to the header, as it seals the fields set above.
    tack->header.SealHeaderChecksum();
    const ULONG one = 1;
    std::memcpy(tack->data1.buffer, &one, 4);
    VlxIopx_ReceivePacket(a, tack);
}

// Completes the packets whose frames are all acknowledged and delivers reassembled packets
// (without the adapter lock).
void CompleteAndDeliver(EtxAdapter* a) {
    // Takes one frame at a time and gives up the lock before calling IOPX, so EtxProcessAck can
    // add frames meanwhile.
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&a->completionLock, &irql);
        LIST_ENTRY* entry = IsListEmpty(&a->completionList) ? nullptr : RemoveHeadList(&a->completionList);
        // The peer may acknowledge a frame before NDIS has given it back, and until then neither
        // the frame nor its packet may be released.
        if (entry != nullptr && ReservedOf(PacketOf(entry))->status == NDIS_STATUS_PENDING) {
            EtxFrameReserved* r = ReservedOf(PacketOf(entry));
            if (r->retriesLeft == a->maxTransmitRetries) {
                ++a->stats.ackRecvWithXmitPending;
            } else {
                ++a->stats.ackRecvWithRexmitPending;
            }
            // Back at the head to keep the order of completion; the loop ends here and a later run
            // tries again.
            InsertHeadList(&a->completionList, entry);
            entry = nullptr;
        }
        KeReleaseSpinLock(&a->completionLock, irql);
        if (entry == nullptr) break;
        PNDIS_PACKET frame = PacketOf(entry);
        EtxFrameReserved* r = ReservedOf(frame);
        // Frames reach this list in sequence order, so at a packet's last frame all its earlier
        // ones have already gone by.
        if (r->last) {
            IopPacketDescriptor* sent = r->packet;
            // Copied out first, because the packet is not touched again once VlxIopx_SendComplete
            // has it.
            const bool tack = sent->header.routingWord.TackRequested();
            const ULONG node = sent->node;
            const Xrn xrn = sent->header.xrn;
            const RoutingWord routing = sent->header.routingWord;
            sent->completionStatus = STATUS_SUCCESS;
            VlxIopx_SendComplete(a, sent);
            if (tack) DeliverTack(a, node, xrn, routing);
        }
        ReleaseSendFrame(a, frame);
    }
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&a->deliveryLock, &irql);
        LIST_ENTRY* entry = IsListEmpty(&a->deliveryList) ? nullptr : RemoveHeadList(&a->deliveryList);
        KeReleaseSpinLock(&a->deliveryLock, irql);
        if (entry == nullptr) break;
        VlxIopx_ReceivePacket(a, CONTAINING_RECORD(entry, IopPacketDescriptor, listLinks));
    }
}

// Gives EtxPathControl the form EtxSynchronized runs, with the adapter itself as the argument.
BOOLEAN OpenOnTraffic(PVOID argument) {
    auto* a = static_cast<EtxAdapter*>(argument);
    return NT_SUCCESS(EtxPathControl(a, a->peerIopId, PATH_STATE_ONLINE)) ? TRUE : FALSE;
}

}  // namespace

NTSTATUS EtxSendAck(EtxAdapter* a) {
    // Taken first: if none is free, timer and count stay as they are and the acknowledgement is
    // still owed.
    PNDIS_PACKET packet = TakeSendFrame(a);
    if (packet == nullptr) return STATUS_VLX_ETX_NO_SEND_FRAME;
    // The frame sent below does the timer's work, so a pending expiry is cancelled.
    StopTimer(&a->ackTimer, &a->ackArmed);
    auto* bytes = static_cast<UCHAR*>(ReservedOf(packet)->memory);
    EtxWriteAckFrame(bytes, a->peerAddress, a->currentAddress, a->context->ownIopId, a->peerCircuitId, AckSequence(a));
    SendSingleBufferFrame(a, packet, ETX_CLASS_ACK, kEtxAckFrameBytes);
    ++a->stats.pduAckTransmitted;
    a->unackedReceived = 0;
    return STATUS_SUCCESS;
}

NTSTATUS EtxSendControl(EtxAdapter* a, ULONG subType) {
    PNDIS_PACKET packet = TakeSendFrame(a);
    if (packet == nullptr) return STATUS_VLX_ETX_NO_SEND_FRAME;
    const bool hello = subType == ETX_SUBTYPE_HELLO;
    // Hello and reply are the frames that tell the peer our circuit id and station address; a
    // heartbeat leaves both fields zero.
    const bool handshake = hello || subType == ETX_SUBTYPE_REPLY;
    EtxControlHeader h{};
    h.subType = subType;
    h.senderIopId = a->context->ownIopId;
    // A hello goes out before the peer's circuit id is known and carries 0 in its place.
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
    // For the same reason a hello goes to the group address, and the other control frames to the
    // peer learnt.
    EtxWriteControlFrame(bytes, hello ? kEtxHelloGroup : a->peerAddress, a->currentAddress, h);
    SendSingleBufferFrame(a, packet, ETX_CLASS_CONTROL, kEtxControlFrameBytes);
    ++a->stats.pduControlTransmitted;
    return STATUS_SUCCESS;
}

// Completes every packet the adapter holds, queued, framed or waiting for its completion, with
// `status`; frees the packets being reassembled or not yet delivered and restarts the sequences.
void EtxFlushAll(EtxAdapter* a, NTSTATUS status) {
    // Works in two steps: under the adapter lock everything is moved to local lists and the state
    // restarted, then the lists are worked off without it, as IOPX is called there. The status of
    // a frame is not looked at, so none may still be held by NDIS; EtxWindowHeldByAdapter tells
    // whether that is so.
    LIST_ENTRY frames;
    LIST_ENTRY packets;
    LIST_ENTRY dropped;
    InitializeListHead(&frames);
    InitializeListHead(&packets);
    InitializeListHead(&dropped);
    KIRQL irql;
    KeAcquireSpinLock(&a->lock, &irql);
    StopTimer(&a->retransmitTimer, &a->retransmitArmed);
    StopTimer(&a->ackTimer, &a->ackArmed);
    // Frames received but not yet processed carry old sequence numbers and must not meet the
    // restarted ones.
    KeAcquireSpinLockAtDpcLevel(&a->receiveQueueLock);
    while (!IsListEmpty(&a->receiveQueue)) InsertTailList(&dropped, RemoveHeadList(&a->receiveQueue));
    KeReleaseSpinLockFromDpcLevel(&a->receiveQueueLock);
    // The completion list comes before the window, because its frames are the older ones; packets
    // are then completed in the order they were framed.
    KeAcquireSpinLockAtDpcLevel(&a->completionLock);
    while (!IsListEmpty(&a->completionList)) InsertTailList(&frames, RemoveHeadList(&a->completionList));
    KeReleaseSpinLockFromDpcLevel(&a->completionLock);
    for (ULONG i = 0; i < a->framesInWindow; ++i) {
        const ULONG slot = (a->oldest + i) % a->sendWindowSize;
        if (a->window[slot] != nullptr) InsertTailList(&frames, &ReservedOf(a->window[slot])->link);
        a->window[slot] = nullptr;
    }
    // Its last frame has not been built, so no frame on the list above completes this packet; it
    // is completed separately below.
    IopPacketDescriptor* framing = a->framing;
    a->framing = nullptr;
    IopPacketDescriptor* reassembling = a->reassembling;
    a->reassembling = nullptr;
    KeAcquireSpinLockAtDpcLevel(&a->sendQueueLock);
    while (!IsListEmpty(&a->sendQueue)) InsertTailList(&packets, RemoveHeadList(&a->sendQueue));
    KeReleaseSpinLockFromDpcLevel(&a->sendQueueLock);
    LIST_ENTRY undelivered;
    InitializeListHead(&undelivered);
    KeAcquireSpinLockAtDpcLevel(&a->deliveryLock);
    while (!IsListEmpty(&a->deliveryList)) InsertTailList(&undelivered, RemoveHeadList(&a->deliveryList));
    KeReleaseSpinLockFromDpcLevel(&a->deliveryLock);
    a->packetNumber = 0;
    // With the window emptied, all three positions can start again from slot 0.
    a->nextSend = a->oldest = a->expected = 0;
    a->unackedReceived = 0;
    a->framesInWindow = 0;
    KeReleaseSpinLock(&a->lock, irql);

    while (!IsListEmpty(&dropped)) ReturnReceiveFrame(a, PacketOf(RemoveHeadList(&dropped)));
    while (!IsListEmpty(&frames)) {
        PNDIS_PACKET frame = PacketOf(RemoveHeadList(&frames));
        EtxFrameReserved* r = ReservedOf(frame);
        // The other frames of a packet are just returned; completing at each of them would
        // complete the packet several times.
        if (r->last && r->packet != nullptr) {
            r->packet->completionStatus = status;
            VlxIopx_SendComplete(a, r->packet);
        }
        ReleaseSendFrame(a, frame);
    }
    if (framing != nullptr) {
        framing->completionStatus = status;
        VlxIopx_SendComplete(a, framing);
    }
    while (!IsListEmpty(&packets)) {
        IopPacketDescriptor* p = CONTAINING_RECORD(RemoveHeadList(&packets), IopPacketDescriptor, listLinks);
        p->completionStatus = status;
        VlxIopx_SendComplete(a, p);
    }
    // Received packets have no local sender waiting for a status, so they are freed and not
    // completed.
    if (reassembling != nullptr) VlxIopx_DeallocatePacketResources(reassembling);
    while (!IsListEmpty(&undelivered)) {
        VlxIopx_DeallocatePacketResources(CONTAINING_RECORD(RemoveHeadList(&undelivered), IopPacketDescriptor, listLinks));
    }
}

bool EtxWindowHeldByAdapter(EtxAdapter* a) {
    KIRQL irql;
    KeAcquireSpinLock(&a->lock, &irql);
    bool held = false;
    for (ULONG i = 0; i < a->framesInWindow && !held; ++i) {
        PNDIS_PACKET frame = a->window[(a->oldest + i) % a->sendWindowSize];
        held = frame != nullptr && ReservedOf(frame)->status == NDIS_STATUS_PENDING;
    }
    // Acknowledged frames have left the window but may still be pending, so this list counts as
    // well. Holding the adapter lock throughout keeps EtxProcessAck from moving a frame between
    // the two places unseen.
    KeAcquireSpinLockAtDpcLevel(&a->completionLock);
    for (LIST_ENTRY* e = a->completionList.Flink; e != &a->completionList && !held; e = e->Flink) {
        held = ReservedOf(PacketOf(e))->status == NDIS_STATUS_PENDING;
    }
    KeReleaseSpinLockFromDpcLevel(&a->completionLock);
    KeReleaseSpinLock(&a->lock, irql);
    return held;
}

NTSTATUS EtxSendPacket(PVOID adapterContext, IopPacketDescriptor* packet) {
    auto* a = static_cast<EtxAdapter*>(adapterContext);
    // A refused packet is neither queued nor completed; the caller learns its fate from the
    // returned status alone.
    if ((a->circuitFlags & ETX_CIRCUIT_OPEN) == 0) {
        return a->pathState == PATH_STATE_OFFLINE ? STATUS_VLX_IOPX_ROUTE_UNAVAILABLE : STATUS_VLX_IOPX_PATH_DOWN;
    }
    KIRQL irql;
    KeAcquireSpinLock(&a->sendQueueLock, &irql);
    InsertByPriority(&a->sendQueue, packet);
    KeReleaseSpinLock(&a->sendQueueLock, irql);
    // Framing is left to the DPC, which takes the adapter lock. Queuing a DPC that is already
    // queued does nothing, and one run serves all the packets waiting.
    KeInsertQueueDpc(&a->sendDpc, nullptr, nullptr);
    return STATUS_SUCCESS;
}

void EtxSendComplete(NDIS_HANDLE bindingContext, PNDIS_PACKET packet, NDIS_STATUS status) {
    auto* a = static_cast<EtxAdapter*>(bindingContext);
    EtxFrameReserved* r = ReservedOf(packet);
    // Aborted requests, a reset in progress and a missing cable are not counted as send errors.
    if (status != NDIS_STATUS_SUCCESS && status != NDIS_STATUS_REQUEST_ABORTED && status != NDIS_STATUS_RESET_IN_PROGRESS &&
        status != NDIS_STATUS_NO_CABLE) {
        ++a->stats.ndisSendErrors;
        // Uses the circuit's flags from the time of sending, since the circuit may have changed
        // state before the completion.
        if (r->circuitFlags & ETX_CIRCUIT_CONNECTED) EtxPostEvent(static_cast<ULONG>(STATUS_VLX_ETX_SEND_ERROR), 4, &status);
    }
    r->status = status;
    // A data frame stays in the window or on the completion list until it is acknowledged, and a
    // failed send is made good by the retransmit timer. The other classes are finished here. No
    // adapter lock is taken, because SendFrame may call this with it held.
    if (r->frameClass != ETX_CLASS_DATA) ReturnSendFrame(a, packet);
}

NDIS_STATUS EtxReceive(NDIS_HANDLE bindingContext, NDIS_HANDLE receiveContext, PVOID header, UINT headerBytes,
                       PVOID lookahead, UINT lookaheadBytes, UINT packetBytes) {
    auto* a = static_cast<EtxAdapter*>(bindingContext);
    const auto* eth = static_cast<const UCHAR*>(header);
    const auto* link = static_cast<const UCHAR*>(lookahead);
    // Another protocol's frame is declined without being counted, so this test comes before those
    // that count.
    if (headerBytes >= kEtxEthernetHeaderBytes && (eth[12] != kEtxEtherType[0] || eth[13] != kEtxEtherType[1])) {
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    // The class, sub-type and length words read below lie within these 24 bytes.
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
    // The sub-type chooses the checks, and the class must then agree with it.
    if (subType == ETX_SUBTYPE_TRANSACTION || subType == ETX_SUBTYPE_PACKET) {
        EtxDataHeader h{};
        ok = frameClass == ETX_CLASS_DATA && EtxReadDataHeader(link, lookaheadBytes, &h) && length > kEtxDataHeaderBytes &&
             packetBytes > kEtxDataHeaderBytes && EtxDataLengthMatches(h, packetBytes, a->maxFrameSize);
    } else if (subType == ETX_SUBTYPE_ACK) {
        // An acknowledgement is padded to the Ethernet minimum, so 60 - 14 = 46 bytes arrive while
        // its length word says 28.
        ok = frameClass == ETX_CLASS_ACK && length == kEtxAckHeaderBytes && packetBytes == kEtxAckFrameBytes - 14;
    } else {
        // The whole header has to be in the lookahead, as the hello checks below read it from
        // there.
        ok = frameClass == ETX_CLASS_CONTROL && length == kEtxControlHeaderBytes && packetBytes == kEtxControlHeaderBytes &&
             lookaheadBytes >= kEtxControlHeaderBytes;
    }
    if (!ok) {
        InvalidFrame(a, lookaheadBytes);
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    // The low bit of the first destination byte marks a group address, and a hello is the one
    // frame accepted on it.
    if (eth[0] & 1) {
        if (frameClass != ETX_CLASS_CONTROL || subType != ETX_SUBTYPE_HELLO) {
            InvalidFrame(a, lookaheadBytes);
            return NDIS_STATUS_NOT_ACCEPTED;
        }
        EtxControlHeader h{};
        EtxReadControlHeader(link, lookaheadBytes, &h);
        // Our own hello can come back from the group address and must not be taken for a peer's.
        if (h.senderIopId == a->context->ownIopId) return NDIS_STATUS_NOT_ACCEPTED;
        if (h.marker != kEtxHelloMarker) {
            // A wrong marker is reported only within our own system number; other systems on the
            // same wire are passed over silently.
            if (h.systemNumber == a->context->systemNumber) {
                EtxPostEvent(static_cast<ULONG>(STATUS_VLX_ETX_HELLO_MARKER), 4, &h.marker);
            }
            return NDIS_STATUS_NOT_ACCEPTED;
        }
        if (h.systemNumber != a->context->systemNumber) return NDIS_STATUS_NOT_ACCEPTED;
    }
    if (frameClass != ETX_CLASS_CONTROL) {
        // Data and acknowledgements come only from the peer learnt at connecting; the first of
        // them on a Connected circuit opens the path.
        if ((a->circuitFlags & ETX_CIRCUIT_CONNECTED) == 0) return NDIS_STATUS_NOT_ACCEPTED;
        if (std::memcmp(eth + 6, a->peerAddress, 6) != 0) {
            ++a->stats.invEthPacketReceived;
            return NDIS_STATUS_NOT_ACCEPTED;
        }
        if ((a->circuitFlags & ETX_CIRCUIT_OPEN) == 0) {
            // The path state changes only in step with IOPX's path control. If the path does not
            // open, the frame is declined.
            if (!EtxSynchronized(a, OpenOnTraffic, a)) return NDIS_STATUS_NOT_ACCEPTED;
            VlxIopx_ReportPathOpen(a, a->peerIopId);
        }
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
    // The Ethernet header is not copied with the frame, so the sender's address is kept here for
    // EtxReceiveComplete.
    std::memcpy(r->source, eth + 6, 6);
    // The link header's length, not the packet's size: of a padded acknowledgement 28 bytes are
    // taken, not 46.
    r->bytes = length;
    NdisAdjustBufferLength(packet->Private.Head, length);
    packet->Private.TotalLength = length;
    // With this option bit set and the whole packet in the lookahead, the frame is copied directly
    // and needs no transfer.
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
    // A pending transfer ends in EtxTransferDataComplete later; any other result is passed to it
    // here.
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
    // A short frame is dropped whole. If it held data, the expected sequence stays where it is and
    // the peer has to send it again.
    if (bytes < r->bytes) {
        ++a->stats.ndisTransferIncomplete;
        const ULONG data[2] = {bytes, r->bytes};
        EtxPostEvent(static_cast<ULONG>(STATUS_VLX_ETX_TRANSFER_INCOMPLETE), 8, data);
        ReturnReceiveFrame(a, packet);
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&a->receiveQueueLock, &irql);
    // Only queued; EtxReceiveComplete does the work for all the frames gathered so far.
    InsertTailList(&a->receiveQueue, &r->link);
    KeReleaseSpinLock(&a->receiveQueueLock, irql);
}

void EtxReceiveComplete(NDIS_HANDLE bindingContext) {
    auto* a = static_cast<EtxAdapter*>(bindingContext);
    KIRQL irql;
    KeAcquireSpinLock(&a->lock, &irql);
    bool any = false;
    for (;;) {
        // Held just for the removal, so EtxReceive can go on queuing while this loop works under
        // the adapter lock.
        KeAcquireSpinLockAtDpcLevel(&a->receiveQueueLock);
        LIST_ENTRY* entry = IsListEmpty(&a->receiveQueue) ? nullptr : RemoveHeadList(&a->receiveQueue);
        KeReleaseSpinLockFromDpcLevel(&a->receiveQueueLock);
        if (entry == nullptr) break;
        any = true;
        PNDIS_PACKET packet = PacketOf(entry);
        auto* r = reinterpret_cast<EtxReceiveReserved*>(packet->ProtocolReserved);
        const auto* link = static_cast<const UCHAR*>(r->memory);
        const ULONG frameClass = Eth_GetU32(link);
        if (frameClass == ETX_CLASS_CONTROL) {
            // Control frames are taken before the path is open, since they are what sets the
            // circuit up.
            if (a->circuitFlags & ETX_CIRCUIT_ENABLED) EtxReceiveControl(a, link, r->source);
        } else if ((a->circuitFlags & ETX_CIRCUIT_OPEN) != 0) {
            // Frames sent to an earlier circuit of ours carry its id and are counted, not taken
            // into this window.
            if (Eth_GetU32(link + 12) != a->ownCircuitId) {
                ++a->stats.circuitIdMismatch;
            } else if (std::memcmp(r->source, a->peerAddress, 6) != 0) {
                ++a->stats.invEthPacketReceived;
            } else {
                // Restarted only here, so frames of another circuit or sender do not keep this one
                // alive.
                a->silenceSecondsLeft = a->circuitTimeout;
                if (frameClass == ETX_CLASS_DATA) {
                    ReceiveData(a, link);
                } else {
                    EtxProcessAck(a, Eth_GetU32(link + 24), false);
                }
            }
        }
        ReturnReceiveFrame(a, packet);
    }
    if (any) {
        // New data frames go first because they carry the acknowledgement along; SendAckIfDue then
        // finds nothing owed and saves a frame.
        FillWindow(a);
        SendAckIfDue(a);
        // EtxProcessAck may have stopped the timer while frames are still outstanding.
        if (a->framesInWindow != 0) ArmRetransmit(a);
    }
    KeReleaseSpinLock(&a->lock, irql);
    if (!any) return;
    CompleteAndDeliver(a);
    // CompleteAndDeliver may have returned send frames to the pool, so framing that stopped for
    // want of one gets another try.
    KeInsertQueueDpc(&a->sendDpc, nullptr, nullptr);
}

void EtxSendDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* a = static_cast<EtxAdapter*>(context);
    KeAcquireSpinLockAtDpcLevel(&a->lock);
    FillWindow(a);
    KeReleaseSpinLockFromDpcLevel(&a->lock);
}

void EtxRetransmitDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* a = static_cast<EtxAdapter*>(context);
    KeAcquireSpinLockAtDpcLevel(&a->lock);
    // An expiry whose timer was stopped after the DPC was queued finds the flag clear and does
    // nothing.
    const bool armed = a->retransmitArmed != 0;
    a->retransmitArmed = 0;
    if (!armed || (a->circuitFlags & ETX_CIRCUIT_OPEN) == 0 || a->framesInWindow == 0) {
        KeReleaseSpinLockFromDpcLevel(&a->lock);
        return;
    }
    // With 3 retries a frame is sent once and repeated at three expiries, counting 3, 2, 1, 0; the
    // fourth expiry reports the fault. The lock is released before the report.
    if (ReservedOf(a->window[a->oldest])->retriesLeft == 0) {
        KeReleaseSpinLockFromDpcLevel(&a->lock);
        EtxReportFault(a, ETX_XMIT_RETRIES);
        return;
    }
    // Repeats the window from the oldest frame on, because the receiver takes data only in
    // sequence and drops what follows a gap.
    for (ULONG i = 0; i < a->framesInWindow; ++i) {
        PNDIS_PACKET frame = a->window[(a->oldest + i) % a->sendWindowSize];
        EtxFrameReserved* r = ReservedOf(frame);
        // NDIS still holds this frame, so it cannot be sent again yet, and later ones would arrive
        // ahead of it.
        if (r->status == NDIS_STATUS_PENDING) {
            ++a->stats.rexmitTmoWithXmitPending;
            break;
        }
        if (r->retriesLeft > 0) --r->retriesLeft;
        TransmitFrame(a, frame);
        PostOnInterval(a, &a->stats.pduDataRetransmit, STATUS_VLX_ETX_RETRANSMISSIONS);
    }
    // Needed when the loop stopped at its first frame and TransmitFrame did not arm the timer.
    ArmRetransmit(a);
    KeReleaseSpinLockFromDpcLevel(&a->lock);
}

void EtxAckDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* a = static_cast<EtxAdapter*>(context);
    KeAcquireSpinLockAtDpcLevel(&a->lock);
    a->ackArmed = 0;
    // A data frame may have carried the acknowledgement since the timer was set. If no send frame
    // is free, the count stays and the next batch received tries again.
    if (a->unackedReceived != 0 && (a->circuitFlags & ETX_CIRCUIT_OPEN) != 0 && EtxSendAck(a) == STATUS_SUCCESS) {
        ++a->ackTimerSent;
    }
    KeReleaseSpinLockFromDpcLevel(&a->lock);
}
