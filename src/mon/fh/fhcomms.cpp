// The fault handlers' join handshake: the request the merge sends to the joining IOP, the answer
// made there, the reply taken on the active IOP, and the checks every received kind-6 packet
// passes before any of its fields is read.
#include "src/mon/fh/fhcomms.h"

#include <cstring>
#include <initializer_list>
#include <span>

#include "include/checksum.h"
#include "include/ids.h"
#include "include/packet_header.h"
#include "include/status.h"
#include "include/wire.h"
#include "platform/nt/pool.h"
#include "src/mon/fh/fh.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"

#define FH_SRC_COMMS "src\\mon\\fhcomms"

namespace {

constexpr ULONG kFhPoolTag = PoolTag("Fh__");
constexpr std::size_t kTypeAt = 8;
constexpr std::size_t kSenderNodeAt = 9;
constexpr std::size_t kDataLengthAt = 10;
constexpr std::size_t kGenerationAt = 16;
constexpr std::size_t kReplyStatusAt = kFhCommsHeaderBytes;
constexpr std::size_t kReplyGenerationAt = kFhCommsHeaderBytes + 8;
constexpr NTSTATUS kAccepted = 0;

void StoreGeneration(UCHAR* out, const FhGeneration& g) {
    wire::StoreU64(out, g.systemTime);
    wire::StoreU32(out + 8, g.timeStampLow);
    wire::StoreU32(out + 12, g.one);
}

FhGeneration LoadGeneration(const UCHAR* in) {
    return FhGeneration{wire::LoadU64(in), wire::LoadU32(in + 8), wire::LoadU32(in + 12)};
}

ULONG TypeDataBytes(UCHAR type) {
    return type == FHCOMMS_JOIN_REQUEST ? kFhCommsRequestDataBytes : kFhCommsReplyDataBytes;
}

void PostWords(ULONG code, std::initializer_list<ULONG> words) {
    UCHAR data[8]{};
    ULONG n = 0;
    for (ULONG w : words) wire::StoreU32(data + 4 * n++, w);
    FhPostEvent(code, nullptr, 0, 0, n != 0 ? data : nullptr, 4 * n, false);
}

UCHAR* AllocateMessage() {
    auto* m = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, kFhCommsMaxBytes, kFhPoolTag));
    if (m == nullptr) VlxFh_BugCheck(kFhComponentId, __LINE__, FH_SRC_COMMS, STATUS_VLX_NO_MEMORY, 0);
    return m;
}

// The transport is done with the packet: the message goes back to the pool, then the descriptor.
void SendDone(IopPacketDescriptor* packet) {
    ExFreePool(packet->data1.buffer);
    packet->data1 = BufferDescriptor{};
    VlxIopx_DeallocatePacketResources(packet);
}

// Sends `message` of `lengthBytes` to `node`. A refused send releases the descriptor and leaves
// the message with the caller.
NTSTATUS FhCommsSend(ULONG node, UCHAR* message, ULONG lengthBytes) {
    IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(0, 0);
    if (p == nullptr) return STATUS_VLX_NO_MEMORY;
    p->node = node;
    p->header.kind = PACKET_KIND_FH_COMMS;
    p->header.length = lengthBytes;
    p->header.xrn.destinationClientId = static_cast<UCHAR>(kFhCommsClient);
    p->header.xrn.sourceClientId = static_cast<UCHAR>(kFhCommsClient);
    p->header.SealHeaderChecksum();
    p->data1 = BufferDescriptor{BUFFER_KIND_CALLER, BUFFER_ADDRESS_SYSTEM_VIRTUAL, message, lengthBytes, 0};
    p->completion = SendDone;
    const NTSTATUS status = VlxIopx_SendPacket(p);
    if (!NT_SUCCESS(status)) {
        p->data1 = BufferDescriptor{};
        VlxIopx_DeallocatePacketResources(p);
    }
    return status;
}

// A handshake message that could not go out: no memory stops the IOP, anything else is reported.
void SendFailed(NTSTATUS status, UCHAR* message) {
    if (status == STATUS_VLX_NO_MEMORY) {
        VlxFh_BugCheck(kFhComponentId, __LINE__, FH_SRC_COMMS, STATUS_VLX_NO_MEMORY, 0);
    }
    ExFreePool(message);
    PostWords(STATUS_VLX_FH_JOIN_SEND_FAILED, {static_cast<ULONG>(status)});
}

// Synchronised with IOPX: the generation to take (a joining IOP's own one moved on, or the
// joining IOP's on the active side) and fresh fault sequence records.
struct GenerationChange {
    bool adopt;
    FhGeneration generation;
};

BOOLEAN ChangeGenerationSynch(PVOID argument) {
    auto* change = static_cast<GenerationChange*>(argument);
    FhState& fh = Fh();
    if (change->adopt) {
        fh.generation = change->generation;
    } else {
        ++fh.generation.one;  // the counter word, 1 at the fault handler's start
        change->generation = fh.generation;
    }
    for (FhFaultSequence& s : fh.sequences) s = FhFaultSequence{};
    return TRUE;
}

// Under the spin lock: an open datagram exchange ended, the generation changed, the exchange
// table cleared, the peer's datagrams taken from now on. (A datagram still waiting for its
// retransmission in the old generation would find itself stale and stop the IOP.)
void JoinWithPeer(GenerationChange& change) {
    FhDpcCommsEndExchange();
    if (!VlxIopx_SynchronizeExecution(nullptr, ChangeGenerationSynch, &change)) {
        KeBugCheck(static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR));
    }
    FhDpcCommsReset();
    Fh().dpcComms.peerCommsEnabled = true;
}

// A request on the joining IOP: refused while this IOP is in service or condemned, else joined.
void AnswerRequest(ULONG sourceNode) {
    FhState& fh = Fh();
    UCHAR* reply = AllocateMessage();
    UCHAR data[kFhCommsReplyDataBytes]{};
    NTSTATUS status = kAccepted;
    if (Mon_StateOf(fh.iop.ownIopId) >= IOP_STATE_ACTIVE) {
        status = STATUS_VLX_FH_JOIN_REFUSED_ACTIVE;
    } else if (fh.localIopCondemned != 0) {
        status = STATUS_VLX_FH_JOIN_REFUSED_CONDEMNED;
    }
    KIRQL old;
    KeAcquireSpinLock(&fh.lock, &old);
    ++fh.comms.requestsAnswered;
    if (status == kAccepted) {
        GenerationChange change{false, {}};
        JoinWithPeer(change);
        StoreGeneration(data + 8, change.generation);
    }
    wire::StoreU32(data, static_cast<ULONG>(status));
    const ULONG length = FhCommsBuildMessage(reply, FHCOMMS_JOIN_REPLY, static_cast<UCHAR>(fh.iop.ownNode),
                                             fh.generation, data, kFhCommsReplyDataBytes);
    KeReleaseSpinLock(&fh.lock, old);
    if (status != kAccepted) FhPostEvent(static_cast<ULONG>(status), nullptr, 0, 0, nullptr, 0, false);
    const NTSTATUS sent = FhCommsSend(sourceNode, reply, length);
    if (!NT_SUCCESS(sent)) SendFailed(sent, reply);
}

// A reply on the active IOP: taken only while a join waits for it; false when nobody does.
bool TakeReply(const UCHAR* message) {
    FhState& fh = Fh();
    FhCommsState& c = fh.comms;
    KIRQL old;
    KeAcquireSpinLock(&fh.lock, &old);
    const bool awaited = c.joinInProgress != 0 && c.replyReceived == 0;
    if (awaited) {
        c.replyStatus = static_cast<NTSTATUS>(wire::LoadU32(message + kReplyStatusAt));
        if (c.replyStatus == kAccepted) {
            GenerationChange change{true, LoadGeneration(message + kReplyGenerationAt)};
            JoinWithPeer(change);
        }
        c.replyReceived = 1;
        ++c.repliesTaken;
        KeSetEvent(&c.replyEvent, 0, FALSE);
    }
    KeReleaseSpinLock(&fh.lock, old);
    return awaited;
}

// A packet that failed a check: the event, and, for a packet that did come from the peer, a
// communication failure on the link to it.
void Reject(ULONG code, ULONG node) {
    FhState& fh = Fh();
    KIRQL old;
    KeAcquireSpinLock(&fh.lock, &old);
    ++fh.comms.failures[code];
    KeReleaseSpinLock(&fh.lock, old);
    PostWords(STATUS_VLX_FH_COMMS_BAD_PACKET, {code, node});
    if (code != FHCOMMS_NOT_FROM_PEER) {
        VlxFh_ProviderCommFailureEx(kFhComponentId, node, STATUS_VLX_FH_COMMS_BAD_PACKET, code, 0);
    }
}

}  // namespace

void FhCommsInitialize() {
    FhCommsState& c = Fh().comms;
    c = FhCommsState{};
    KeInitializeEvent(&c.replyEvent, NotificationEvent, FALSE);
}

ULONG FhCommsBuildMessage(UCHAR* out, UCHAR type, UCHAR senderNode, const FhGeneration& generation, const void* data,
                          USHORT dataBytes) {
    const ULONG length = kFhCommsHeaderBytes + dataBytes;
    std::memset(out, 0, kFhCommsHeaderBytes);
    wire::StoreU32(out + 4, kFhCommsVersion);
    out[kTypeAt] = type;
    out[kSenderNodeAt] = senderNode;
    wire::StoreU16(out + kDataLengthAt, dataBytes);
    StoreGeneration(out + kGenerationAt, generation);
    if (dataBytes != 0) std::memcpy(out + kFhCommsHeaderBytes, data, dataBytes);
    ZeroSumSeal(std::span<UCHAR>(out, length), 0);
    return length;
}

ULONG FhCommsCheckMessage(const UCHAR* message, ULONG lengthBytes) {
    if (message == nullptr || lengthBytes < kFhCommsHeaderBytes) return FHCOMMS_NO_HEADER;
    const ULONG length = kFhCommsHeaderBytes + wire::LoadU16(message + kDataLengthAt);
    if (lengthBytes < length) return FHCOMMS_SHORT;
    if (!ZeroSumValid(std::span<const UCHAR>(message, length))) return FHCOMMS_BAD_CHECKSUM;
    if (wire::LoadU32(message + 4) != kFhCommsVersion) return FHCOMMS_BAD_VERSION;
    const UCHAR type = message[kTypeAt];
    if (type != FHCOMMS_JOIN_REQUEST && type != FHCOMMS_JOIN_REPLY) return FHCOMMS_BAD_TYPE;
    // The data the type's handling reads must be there, whatever the length field claims.
    if (length - kFhCommsHeaderBytes < TypeDataBytes(type)) return FHCOMMS_SHORT;
    return 0;
}

NTSTATUS FhCommsJoinPeer(ULONG joiningIopId) {
    FhState& fh = Fh();
    FhCommsState& c = fh.comms;
    KIRQL old;
    KeAcquireSpinLock(&fh.lock, &old);
    if (c.joinInProgress != 0 || c.replyReceived != 0) {
        FhBugCheckHoldingLock(kFhComponentId, __LINE__, FH_SRC_COMMS, STATUS_VLX_INTERNAL_ERROR, c.joinInProgress);
    }
    KeReleaseSpinLock(&fh.lock, old);

    KeClearEvent(&c.replyEvent);
    UCHAR* request = AllocateMessage();
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    UCHAR data[kFhCommsRequestDataBytes];
    wire::StoreU64(data, static_cast<ULONGLONG>(now.QuadPart));
    KeAcquireSpinLock(&fh.lock, &old);
    const ULONG length = FhCommsBuildMessage(request, FHCOMMS_JOIN_REQUEST, static_cast<UCHAR>(fh.iop.ownNode),
                                             fh.generation, data, kFhCommsRequestDataBytes);
    // Marked before it goes, so that however soon the reply comes it finds the join waiting.
    c.joinInProgress = 1;
    KeReleaseSpinLock(&fh.lock, old);
    const NTSTATUS sent = FhCommsSend(joiningIopId, request, length);
    if (!NT_SUCCESS(sent)) {
        KeAcquireSpinLock(&fh.lock, &old);
        c.joinInProgress = 0;
        KeReleaseSpinLock(&fh.lock, old);
        SendFailed(sent, request);
        return sent;
    }

    LARGE_INTEGER due;
    due.QuadPart = fh.converted.joinWaitDue;
    KeWaitForSingleObject(&c.replyEvent, Executive, KernelMode, FALSE, &due);

    KeAcquireSpinLock(&fh.lock, &old);
    const bool replied = c.replyReceived != 0;
    const NTSTATUS result = replied ? c.replyStatus : STATUS_VLX_FH_JOIN_TIMEOUT;
    c.joinInProgress = 0;
    c.replyReceived = 0;
    KeReleaseSpinLock(&fh.lock, old);
    if (result != kAccepted) {
        PostWords(STATUS_VLX_FH_JOIN_FAILED, {static_cast<ULONG>(result), replied ? joiningIopId : fh.iop.ownIopId});
    }
    return result;
}

void FhCommsReceive(IopPacketDescriptor* packet) {
    const ULONG node = packet->node;
    ULONG code = node == Fh().iop.peerIopId ? 0 : FHCOMMS_NOT_FROM_PEER;
    const auto* message = static_cast<const UCHAR*>(packet->data1.buffer);
    if (code == 0) {
        // Only the bytes that arrived count: the buffer may be larger than the packet.
        const ULONG buffer = packet->data1.kind == BUFFER_KIND_NONE || message == nullptr ? 0 : packet->data1.lengthBytes;
        code = FhCommsCheckMessage(message, buffer < packet->header.length ? buffer : packet->header.length);
    }
    if (code == 0) {
        if (message[kTypeAt] == FHCOMMS_JOIN_REQUEST) {
            AnswerRequest(node);
        } else if (!TakeReply(message)) {
            code = FHCOMMS_REPLY_UNEXPECTED;
        }
    }
    VlxIopx_DeallocatePacketResources(packet);
    if (code != 0) Reject(code, node);
}
