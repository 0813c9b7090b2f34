// Sending packets through the transports, the transports' completions, and the entry of received
// packets into the dispatcher.
//
// A send is checked against the rules of its kind before any transport sees it: the kind table
// says which kinds may go to the CEs, to the other IOPs and as priority packets, and the lengths
// must agree with the buffers they describe, so that no transport reads past a buffer.
#include "include/ids.h"
#include "include/status.h"
#include "platform/nt/dbg.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"

namespace {

// Flags of a row of the kind table.
constexpr ULONG KIND_MAY_BE_SENT = 0x01;
constexpr ULONG KIND_TO_CE_NODES = 0x02;
constexpr ULONG KIND_TO_IOP_NODES = 0x04;
constexpr ULONG KIND_PRIORITY_ALLOWED = 0x40;

struct PacketKindEntry {
    ULONG kind;
    ULONG flags;
};

// Kinds not in the table cannot be sent; nor can kind 7, whose row allows nothing.
constexpr PacketKindEntry kPacketKinds[10] = {
    {PACKET_KIND_TRANSACTION, 0x87}, {PACKET_KIND_TACK, 0x85},  {PACKET_KIND_CE_CONTROL, 0xC3},
    {PACKET_KIND_IOP_CONTROL, 0xC5}, {PACKET_KIND_FLUSH, 0x83}, {PACKET_KIND_FH_COMMS, 0xC7},
    {PACKET_KIND_SYSERR, 0},         {0, 0},                    {0, 0},
    {0, 0},
};

bool MonitorInitialized() { return Mon().initialized != 0; }

[[noreturn]] void StopNotInitialized(const char* exportName) {
    DbgPrint("VLXMON: IOPX: Monitor not yet initialized in %s!\n", exportName);
    KeBugCheck(static_cast<ULONG>(STATUS_VLX_MON_INIT_FAILED));
}

const PacketKindEntry* FindKind(ULONG kind) {
    if (kind == 0) return nullptr;  // the table's empty rows name no kind
    for (const PacketKindEntry& row : kPacketKinds) {
        if (row.kind == kind) return &row;
    }
    return nullptr;
}

// The length a buffer really offers: none without a buffer.
ULONG UsableBytes(const BufferDescriptor& buffer) {
    return (buffer.kind == BUFFER_KIND_NONE || buffer.buffer == nullptr) ? 0 : buffer.lengthBytes;
}

bool SendAllowed(const IopPacketDescriptor& p) {
    // Without a completion callback the monitor frees the packet, which must not take a caller's
    // buffer with it.
    if (p.completion == nullptr && (p.data1.kind == BUFFER_KIND_CALLER || p.data2.kind == BUFFER_KIND_CALLER)) {
        return false;
    }
    const PacketKindEntry* row = FindKind(p.header.kind);
    if (row == nullptr || (row->flags & KIND_MAY_BE_SENT) == 0) return false;
    const ULONG node = p.node;
    if (node >= ELEMENT_ID_CE1 && node <= ELEMENT_ID_ACTIVE_CES && (row->flags & KIND_TO_CE_NODES) == 0) return false;
    if (node >= ELEMENT_ID_IOP1 && node <= ELEMENT_ID_IOP3 && (row->flags & KIND_TO_IOP_NODES) == 0) return false;
    if (node == ELEMENT_ID_ALL_IOPS || node == ELEMENT_ID_ACTIVE_IOPS) return false;
    if ((p.flags & IOPX_PACKET_PRIORITY) != 0 && (row->flags & KIND_PRIORITY_ALLOWED) == 0) return false;
    if (p.header.kind == PACKET_KIND_TRANSACTION) {
        const ULONGLONG described = static_cast<ULONGLONG>(TransactionHeader::kSize) + p.transaction.data1Length +
                                    p.transaction.data2Length;
        if (described != p.header.length) return false;
        if (p.transaction.data1Length > UsableBytes(p.data1) || p.transaction.data2Length > UsableBytes(p.data2)) {
            return false;
        }
    }
    return p.header.length >= 1 && p.header.length <= PacketHeader::kMaxLength;
}

}  // namespace

NTSTATUS VlxIopx_SendPacket(IopPacketDescriptor* packet) {
    if (!MonitorInitialized()) {
        DbgPrint("VLXMON: IOPX: Monitor has not been initialized in VlxIopx_SendPacket.\n");
        return STATUS_VLX_MON_NOT_INITIALIZED;
    }
    if (packet == nullptr || !SendAllowed(*packet)) return STATUS_VLX_INVALID_ARGUMENT;

    IopxState& s = Iopx();
    PVOID adapterContext = nullptr;
    TransportSendRoutine send = nullptr;
    KIRQL old;
    KeAcquireSpinLock(&s.registrationLock, &old);
    for (const RouteEntry& row : s.routes) {
        if (row.node == packet->node) {
            adapterContext = row.adapterContext;
            send = row.send;
            break;
        }
    }
    KeReleaseSpinLock(&s.registrationLock, old);
    if (send == nullptr) return STATUS_VLX_IOPX_NO_ROUTE;
    // Routes are permanent, so the transport may be called outside the lock.
    return send(adapterContext, packet);
}

void VlxIopx_SendComplete(PVOID, IopPacketDescriptor* packet) {
    if (!MonitorInitialized()) StopNotInitialized("VlxIopx_SendComplete");
    if (packet == nullptr) VlxFh_BugCheck(256, __LINE__, IOPX_SRC, STATUS_VLX_IOPX_INTERNAL_ERROR, 0);
    if (packet->completion != nullptr) {
        packet->completion(packet);
        return;
    }
    // The send checks kept callers' buffers off packets without a callback; one there now was
    // attached behind the monitor's back.
    const NTSTATUS status = VlxIopx_DeallocatePacketResources(packet);
    if (!NT_SUCCESS(status)) {
        VlxFh_BugCheck(256, __LINE__, IOPX_SRC, STATUS_VLX_IOPX_INTERNAL_ERROR, static_cast<ULONG>(status));
    }
}

void VlxIopx_SendError(PVOID, IopPacketDescriptor* packet) {
    if (!MonitorInitialized()) StopNotInitialized("VlxIopx_SendError");
    VlxFh_BugCheck(256, __LINE__, IOPX_SRC, STATUS_VLX_IOPX_SEND_FAILED,
                   packet != nullptr ? static_cast<ULONG>(packet->completionStatus) : 0);
}

void VlxIopx_ReceivePacket(PVOID, IopPacketDescriptor* packet) {
    if (!MonitorInitialized()) StopNotInitialized("VlxIopx_ReceivePacket");
    if (packet == nullptr) VlxFh_BugCheck(256, __LINE__, IOPX_SRC, STATUS_VLX_IOPX_INTERNAL_ERROR, 0);
    Dsp_ReceivePacket(packet);
}
