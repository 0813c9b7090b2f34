// The packet dispatcher: every packet a transport receives is given, by kind and client id, to
// the registered client, to the SCP or to the fault handler; transactions for clients that are
// not registered are answered or reported; kinds the monitor does not take are reported.
//
// A packet is checked against its own buffers before anything of its body is trusted: a
// transaction's lengths must add up to the header length and fit its buffers, and the body of
// any other kind must fit its data1 buffer. A packet that fails is dropped as unrecognised.
#include <utility>

#include "include/ids.h"
#include "include/status.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"

namespace {

constexpr ULONG kMonitorComponent = 18;
// Kinds from here on are beyond every kind the system knows.
constexpr ULONG kFirstUnknownKind = 11;
// The event of an unrecognised packet: value 1 in decimal, data words 1 and 2 as dump.
constexpr ULONG kUnrecognisedEventFlags = 0xC04;

bool FromCes(ULONG node) { return node >= ELEMENT_ID_CE1 && node <= ELEMENT_ID_ACTIVE_CES; }
bool FromIops(ULONG node) { return node >= ELEMENT_ID_IOP1 && node <= ELEMENT_ID_ACTIVE_IOPS; }
// A single CE or the CEs together, as opposed to the CE pair (node 5).
bool FromOneCe(ULONG node) { return node >= ELEMENT_ID_CE1 && node <= ELEMENT_ID_ALL_CES; }

ULONG UsableBytes(const BufferDescriptor& buffer) {
    return (buffer.kind == BUFFER_KIND_NONE || buffer.buffer == nullptr) ? 0 : buffer.lengthBytes;
}

bool BodyFits(const IopPacketDescriptor& p) {
    if (p.header.kind == PACKET_KIND_TRANSACTION) {
        const ULONGLONG described = static_cast<ULONGLONG>(TransactionHeader::kSize) + p.transaction.data1Length +
                                    p.transaction.data2Length;
        return described == p.header.length && p.transaction.data1Length <= UsableBytes(p.data1) &&
               p.transaction.data2Length <= UsableBytes(p.data2);
    }
    return p.header.length <= UsableBytes(p.data1);
}

void Free(IopPacketDescriptor* packet, ULONG line) {
    const NTSTATUS status = VlxIopx_DeallocatePacketResources(packet);
    // A received packet carries no caller's buffer; one that does was tampered with.
    if (!NT_SUCCESS(status)) {
        VlxFh_BugCheck(kMonitorComponent, line, DSP_SRC, STATUS_VLX_IOPX_INTERNAL_ERROR, static_cast<ULONG>(status));
    }
}

void ReportIllegal(const IopPacketDescriptor* packet, ULONG line) {
    FhReportIllegalMessage(line, DSP_SRC, &Mon().ownRecord.version, packet);
}

[[noreturn]] void StopBadSource(ULONG line) {
    VlxFh_BugCheck(kMonitorComponent, line, DSP_SRC, STATUS_VLX_MON_INVALID_SOURCE_NODE, 0);
}

UCHAR& DestinationClient(IopPacketDescriptor* p) { return p->header.xrn.destinationClientId; }

// A client with a receive callback takes the packet; false when the id names none.
bool DeliverToClient(UCHAR clientId, IopPacketDescriptor* packet) {
    if (clientId >= kMonClientCount) return false;
    const MonClientReceive receive = Mon().clients[clientId].receive;
    if (receive == nullptr) return false;
    receive(clientId, packet);
    return true;
}

// A packet nobody may receive: an event through the management path, then a report by source.
void DropUnrecognised(IopPacketDescriptor* packet) {
    const ULONG kind = packet->header.kind;
    const ULONG node = packet->node;
    MonitorEventRecord event{};
    event.eventCode = static_cast<ULONG>(kind >= kFirstUnknownKind ? STATUS_VLX_MON_UNKNOWN_PACKET_KIND
                                                                   : STATUS_VLX_MON_INVALID_PACKET_KIND);
    event.reserved = kMonitorComponent;
    event.flags = kUnrecognisedEventFlags;
    event.value1 = kind;
    event.data[0] = node;
    event.data[1] = packet->header.length;
    const NTSTATUS status = Mon_QueueEvent(event);
    if (!NT_SUCCESS(status)) {
        VlxFh_BugCheck(kMonitorComponent, __LINE__, DSP_SRC, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED,
                       static_cast<ULONG>(status));
    }
    if (node == ELEMENT_ID_ACTIVE_CES || FromIops(node)) {
        ReportIllegal(packet, __LINE__);
    } else if (FromOneCe(node)) {
        FhReportCeCommFailure(node, 2, event.eventCode, 0);
    } else {
        StopBadSource(__LINE__);
    }
    Free(packet, __LINE__);
}

// The received request becomes its own answer: no data, the client's absence as its status, the
// IOPs it reached as the IOPs that answer. A peer IOP gets it back addressed to its sender.
void AnswerUnregistered(IopPacketDescriptor* packet, bool fromIop) {
    packet->completion = nullptr;
    packet->transaction.data1Length = 0;
    packet->transaction.data2Length = 0;
    packet->transaction.status = static_cast<ULONG>(STATUS_VLX_VSM_CLIENT_NOT_AVAILABLE);
    packet->header.length = static_cast<ULONG>(TransactionHeader::kSize);
    packet->header.routingWord = packet->header.routingWord.ForReply();
    if (fromIop) {
        Xrn& xrn = packet->header.xrn;
        std::swap(xrn.destinationClientId, xrn.sourceClientId);
        if (packet->transaction.transactionMessageId == TRANSACTION_ID_VSM_REQUEST) {
            packet->transaction.transactionMessageId = TRANSACTION_ID_VSM_RESPONSE;
        }
    }
    if (!NT_SUCCESS(VlxIopx_SendPacket(packet))) Free(packet, __LINE__);
}

void ReceiveTransaction(IopPacketDescriptor* packet) {
    if (DeliverToClient(DestinationClient(packet), packet)) return;
    const ULONG messageId = packet->transaction.transactionMessageId;
    const ULONG node = packet->node;
    // Our own answer that finds no client either is not answered again: two unregistered
    // clients would otherwise pass it back and forth for ever.
    const bool alreadyAnswered = packet->transaction.status == static_cast<ULONG>(STATUS_VLX_VSM_CLIENT_NOT_AVAILABLE);
    if ((messageId & 1) != 0 || messageId >= TRANSACTION_ID_FIRST_INVALID || alreadyAnswered) {
        ReportIllegal(packet, __LINE__);
        Free(packet, __LINE__);
        return;
    }
    if (node == ELEMENT_ID_ACTIVE_CES) {
        const Xrn& xrn = packet->header.xrn;
        if (!FhReportUnknownIopClient(xrn.Word0(), xrn.sequence)) {
            // The fault handler has taken this IOP out of service: nobody answers any more.
            Free(packet, __LINE__);
            return;
        }
        AnswerUnregistered(packet, false);
    } else if (FromIops(node)) {
        AnswerUnregistered(packet, true);
    } else if (FromOneCe(node)) {
        ReportIllegal(packet, __LINE__);
        Free(packet, __LINE__);
    } else {
        StopBadSource(__LINE__);
    }
}

void ReceiveTack(IopPacketDescriptor* packet) {
    const Xrn& xrn = packet->header.xrn;
    // A tack from another IOP acknowledges what our client sent there; one from the CEs names
    // our client as the destination of the transaction it acknowledges.
    const UCHAR client = FromIops(packet->node) ? xrn.sourceClientId : xrn.destinationClientId;
    if (DeliverToClient(client, packet)) return;
    ReportIllegal(packet, __LINE__);
    Free(packet, __LINE__);
}

void RecordPacket(DspReportRecord& record, ULONG line, const IopPacketDescriptor* packet) {
    record.line = line;
    record.sourceNode = packet->node;
    record.header = packet->header;
    record.transaction = packet->transaction;
}

// A kind-4 or kind-5 control message goes to the SCP, which owns it from then on.
void HandToScp(IopPacketDescriptor* packet) {
    DspState& dsp = Dsp();
    ++dsp.controlMessages;
    RecordPacket(dsp.lastControlMessage, 0, packet);
    Scp_QueueControlMessage(packet);
}

}  // namespace

DspState& Dsp() { return platform::CurrentImageData<DspState>(); }

BOOLEAN Dsp_Initialize() {
    DspState& dsp = Dsp();
    // The dispatcher starts once per boot; a second start means the monitor's start-up ran twice.
    if (dsp.initialized) {
        VlxFh_BugCheck(kMonitorComponent, __LINE__, DSP_SRC, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED, 0);
    }
    dsp.initialized = true;
    return TRUE;
}

void Dsp_ReceivePacket(IopPacketDescriptor* packet) {
    // No transport can have delivered anything before the dispatcher started.
    if (!Dsp().initialized) {
        VlxFh_BugCheck(kMonitorComponent, __LINE__, DSP_SRC, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED, 0);
    }
    const ULONG kind = packet->header.kind;
    const bool delivered = kind == PACKET_KIND_TRANSACTION || kind == PACKET_KIND_TACK ||
                           kind == PACKET_KIND_TACK_LIST || kind == PACKET_KIND_IOP_CONTROL ||
                           kind == PACKET_KIND_CE_CONTROL || kind == PACKET_KIND_FH_COMMS;
    if (!delivered || !BodyFits(*packet)) {
        DropUnrecognised(packet);
        return;
    }
    switch (kind) {
        case PACKET_KIND_TRANSACTION: ReceiveTransaction(packet); return;
        case PACKET_KIND_TACK:
        case PACKET_KIND_TACK_LIST: ReceiveTack(packet); return;
        case PACKET_KIND_IOP_CONTROL:
        case PACKET_KIND_CE_CONTROL:
            if (!FromCes(packet->node) && !FromIops(packet->node)) StopBadSource(__LINE__);
            HandToScp(packet);
            return;
        case PACKET_KIND_FH_COMMS:
            ++Dsp().fhCommsPackets;
            FhCommsReceive(packet);
            return;
        default: DropUnrecognised(packet); return;
    }
}
