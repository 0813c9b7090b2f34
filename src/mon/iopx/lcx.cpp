// LCX, the monitor's loopback transport. A packet this IOP sends to itself travels like any other:
// through VlxIopx_SendPacket to LCX, which queues it; LCX's thread completes the send, then
// delivers a tack when one was asked for, then a fresh copy of the packet, in that order and one
// packet at a time, in the order the packets were sent.
//
// LCX's queue lock is a queue lock, last in the monitor's lock order (mon/mon.h).
#include "src/mon/iopx/lcx.h"

#include <algorithm>
#include <cstring>

#include "include/ids.h"
#include "include/status.h"
#include "platform/nt/mm.h"
#include "platform/nt/ps.h"
#include "src/mon/mon/mon.h"

namespace {

constexpr ULONG kLoopbackComponent = 258;
// The data word of a tack made on this IOP.
constexpr ULONG kLocalTackWord = 1;

ULONG UsableBytes(const BufferDescriptor& buffer) {
    return (buffer.kind == BUFFER_KIND_NONE || buffer.buffer == nullptr) ? 0 : buffer.lengthBytes;
}

// Copies what the sent buffer holds: through its address, or one piece after another through
// the system addresses of its MDL chain, no further than the chain reaches. The rest of the
// (class-sized) copy is cleared, so that a receiver never sees what an earlier holder of the
// block left there.
void CopyBuffer(const BufferDescriptor& from, const BufferDescriptor& to) {
    const ULONG bytes = UsableBytes(from);
    ULONG copied = 0;
    if (from.addressingType == BUFFER_ADDRESS_MDL) {
        for (PMDL mdl = static_cast<PMDL>(from.buffer); mdl != nullptr && copied < bytes; mdl = mdl->Next) {
            const ULONG take = std::min(bytes - copied, MmGetMdlByteCount(mdl));
            std::memcpy(static_cast<UCHAR*>(to.buffer) + copied, MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), take);
            copied += take;
        }
    } else if (bytes != 0) {
        std::memcpy(to.buffer, from.buffer, bytes);
        copied = bytes;
    }
    if (to.lengthBytes > copied) std::memset(static_cast<UCHAR*>(to.buffer) + copied, 0, to.lengthBytes - copied);
}

IopPacketDescriptor* TakeNext(LcxState& lcx) {
    KIRQL old;
    KeAcquireSpinLock(&lcx.lock, &old);
    IopPacketDescriptor* packet = nullptr;
    if (IsListEmpty(&lcx.queue)) {
        KeClearEvent(&lcx.event);
    } else {
        packet = CONTAINING_RECORD(RemoveHeadList(&lcx.queue), IopPacketDescriptor, listLinks);
    }
    KeReleaseSpinLock(&lcx.lock, old);
    return packet;
}

void Loop(LcxState& lcx, IopPacketDescriptor* sent) {
    PVOID const adapterContext = &lcx.registration;
    IopPacketDescriptor* copy = VlxIopx_AllocatePacketResources(UsableBytes(sent->data1), UsableBytes(sent->data2));
    if (copy == nullptr) VlxFh_BugCheck(kLoopbackComponent, __LINE__, LCX_SRC, STATUS_VLX_NO_MEMORY, 0);
    // Header words 5 and 6 and both checksums belong to the wire transports: they stay zero.
    copy->header.kind = sent->header.kind;
    copy->header.length = sent->header.length;
    copy->header.xrn = sent->header.xrn;
    copy->header.routingWord = sent->header.routingWord;
    copy->node = sent->node;
    copy->flags = sent->flags;
    copy->transaction = sent->transaction;
    CopyBuffer(sent->data1, copy->data1);
    CopyBuffer(sent->data2, copy->data2);

    // The sent packet goes back to its sender first; it is not ours to touch afterwards.
    sent->completionStatus = STATUS_SUCCESS;
    VlxIopx_SendComplete(adapterContext, sent);

    if (copy->header.routingWord.TackRequested()) {
        IopPacketDescriptor* tack = VlxIopx_AllocatePacketResources(sizeof(ULONG), 0);
        if (tack == nullptr) VlxFh_BugCheck(kLoopbackComponent, __LINE__, LCX_SRC, STATUS_VLX_LCX_NO_TACK_MEMORY, 0);
        tack->header.kind = PACKET_KIND_TACK;
        tack->header.length = sizeof(ULONG);
        tack->header.xrn = copy->header.xrn;
        tack->header.routingWord = copy->header.routingWord;
        tack->node = lcx.iopId;
        const ULONG word = kLocalTackWord;
        std::memset(tack->data1.buffer, 0, tack->data1.lengthBytes);
        std::memcpy(tack->data1.buffer, &word, sizeof word);
        VlxIopx_ReceivePacket(adapterContext, tack);
    }
    VlxIopx_ReceivePacket(adapterContext, copy);
}

void Lcx_Thread(PVOID) {
    if (Mon().params.DisableRealTimeThreads == 0) KeSetPriorityThread(KeGetCurrentThread(), LCX_THREAD_PRIORITY);
    LcxState& lcx = Lcx();
    for (;;) {
        // Alerts and APCs only wake the thread; the queue decides what there is to do.
        KeWaitForSingleObject(&lcx.event, Executive, KernelMode, TRUE, nullptr);
        while (IopPacketDescriptor* sent = TakeNext(lcx)) Loop(lcx, sent);
    }
}

}  // namespace

LcxState& Lcx() { return platform::CurrentImageData<LcxState>(); }

BOOLEAN Lcx_Initialize() {
    LcxState& lcx = Lcx();
    // One queue, one thread and one registration per boot.
    if (lcx.threadStarted) return FALSE;
    InitializeListHead(&lcx.queue);
    KeInitializeSpinLock(&lcx.lock);
    KeInitializeEvent(&lcx.event, NotificationEvent, FALSE);
    lcx.iopId = Iopx().iopId;

    HANDLE thread = nullptr;
    if (!NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Lcx_Thread, nullptr))) {
        return FALSE;
    }
    ZwClose(thread);
    lcx.threadStarted = true;

    TransportRegistration& r = lcx.registration;
    r = TransportRegistration{};
    r.routingFlags = 0;
    r.transportKind = TRANSPORT_KIND_LOOPBACK;
    // The monitor's own record: registering it again only rewrites its revision entry.
    r.version = Mon().ownRecord;
    r.send = Lcx_SendPacket;
    r.pathState = Lcx_GetPathStates;
    r.pathControl = Lcx_PathControl;
    TransportPortInfo& port = r.ports[0];
    port.portKind = TRANSPORT_KIND_LOOPBACK;
    port.adapterContext = &r;
    port.irql = 0;
    port.interrupt = nullptr;
    port.portRole = PORT_ROLE_IOPS;
    port.nodes[0] = lcx.iopId;
    return NT_SUCCESS(VlxIopx_RegisterTransportDriver(&r)) ? TRUE : FALSE;
}

NTSTATUS Lcx_SendPacket(PVOID, IopPacketDescriptor* packet) {
    LcxState& lcx = Lcx();
    if (packet->node != lcx.iopId) return STATUS_VLX_IOPX_NO_ROUTE;
    // Buffers are copied through their addresses or their MDL chains; no other kind is known.
    const auto known = [](const BufferDescriptor& b) {
        return UsableBytes(b) == 0 || b.addressingType == BUFFER_ADDRESS_SYSTEM_VIRTUAL || b.addressingType == BUFFER_ADDRESS_MDL;
    };
    if (!known(packet->data1) || !known(packet->data2)) return STATUS_VLX_INVALID_ARGUMENT;
    RoutingWord& routing = packet->header.routingWord;
    routing.value = (routing.value & ~ROUTING_SENT_TO_MASK) | RoutingWord::SentMark(lcx.iopId);
    KIRQL old;
    KeAcquireSpinLock(&lcx.lock, &old);
    InsertTailList(&lcx.queue, &packet->listLinks);
    KeSetEvent(&lcx.event, 0, FALSE);
    KeReleaseSpinLock(&lcx.lock, old);
    return STATUS_SUCCESS;
}

void Lcx_GetPathStates(PVOID, PathStatePair* pairs) {
    for (int i = 0; i < kIopxPathPairs; ++i) pairs[i] = PathStatePair{0, 0};
    pairs[0] = PathStatePair{Lcx().iopId, LCX_PATH_STATE};
}

NTSTATUS Lcx_PathControl(PVOID, ULONG node, ULONG command) {
    if (node == Lcx().iopId && command >= PATH_STATE_OFFLINE && command <= PATH_STATE_ACTIVE) return STATUS_SUCCESS;
    return STATUS_VLX_INVALID_ARGUMENT;
}
