// The ZIC transport's send road: every packet the monitor sends to the CEs is queued, described
// to the card by a DMA chain (the inline list of a receive buffer sent back, a send page, or a
// send page with a bounce buffer for a data2 too scattered for the page), started one send at a
// time, and handed back with VlxIopx_SendComplete once the card has sent the whole chain.
// Priority messages go at once, through the adapter's command interface.
//
// The chain the card reads: control word, PacketHeader and (for a transaction) TransactionHeader
// as one piece from the descriptor, then data1 and data2. The card frames a message by its
// control word's length in words: a message whose bytes are not a whole number of words is
// padded with zero bytes by one more element.
#include <algorithm>
#include <cstring>

#include "include/status.h"
#include "platform/hal/pci.h"
#include "platform/nt/dbg.h"
#include "platform/nt/mm.h"
#include "platform/nt/rtl.h"
#include "src/zicx/zicx.h"

#define ZICX_SRC_SEND "src\\zicx\\zicxsend"

namespace {

constexpr ULONG kIntSendDone = 0x1, kIntSendComplete = 0x8;
constexpr ULONG kSendDmaError = 0x2;
constexpr ULONG kTransactionHeaderArea = 76;  // control word, PacketHeader, TransactionHeader
constexpr ULONG kHeaderArea = 40;             // control word and PacketHeader
constexpr ULONG kBounceDataBytes = 65536;
constexpr ULONG kCommandSend = 5, kCommandPriority = 4;
constexpr ULONG kPoolClassBits = 0xF;
constexpr ULONG kPoolSizeBits = ZICX_POOL_SMALL | ZICX_POOL_MEDIUM | ZICX_POOL_LARGE | ZICX_POOL_UNCREDITED;
// Where the pad bytes of a chain come from: zero bytes that nothing writes. In a send page
// behind the 256 elements and the pad element; in a receive buffer at the end of its DMA area.
constexpr ULONG kPageElementBytes = (kZicxSendElements + 1) * 8;
constexpr ULONG kPagePadOffset = kPageElementBytes;
constexpr ULONG kInlinePadOffset = kZicxDmaAreaBytes - 8;
static_assert(kPagePadOffset + 8 <= kZicxSendPageBytes);

ULONG& ControlSlot(IopPacketDescriptor* d) { return d->holderArea[30]; }
ULONG PoolWord(const IopPacketDescriptor* d) { return static_cast<ULONG>(d->holderWords[ZICX_HOLDER_POOL_WORD]); }
void SetPoolWord(IopPacketDescriptor* d, ULONG v) { d->holderWords[ZICX_HOLDER_POOL_WORD] = v; }
ULONG Nibble(const IopPacketDescriptor* d) { return static_cast<ULONG>(d->holderWords[ZICX_HOLDER_DESTINATION]); }
ULONG Sequence(const IopPacketDescriptor* d) { return static_cast<ULONG>(d->holderWords[ZICX_HOLDER_SEQUENCE]); }
IopPacketDescriptor* Descriptor(PLIST_ENTRY e) { return CONTAINING_RECORD(e, IopPacketDescriptor, listLinks); }
PUCHAR DataArea(IopPacketDescriptor* d) { return reinterpret_cast<PUCHAR>(d) + sizeof(IopPacketDescriptor); }
PUCHAR BufferStart(IopPacketDescriptor* d) { return reinterpret_cast<PUCHAR>(d) - ZicxBufferLayout::kDescriptor; }
bool IsTransaction(const IopPacketDescriptor* d) { return d->header.kind == PACKET_KIND_TRANSACTION; }
ULONG HeaderArea(const IopPacketDescriptor* d) { return IsTransaction(d) ? kTransactionHeaderArea : kHeaderArea; }
ULONG Physical(PVOID va) { return static_cast<ULONG>(MmGetPhysicalAddress(va).QuadPart); }
void Put32(PUCHAR at, ULONG v) { std::memcpy(at, &v, 4); }
ULONG Get32(const UCHAR* at) {
    ULONG v;
    std::memcpy(&v, at, 4);
    return v;
}

// The data lengths of a packet: a transaction's from its TransactionHeader, other kinds carry
// the body in data1.
ULONG Data1Length(const IopPacketDescriptor* d) { return IsTransaction(d) ? d->transaction.data1Length : d->header.length; }
ULONG Data2Length(const IopPacketDescriptor* d) { return IsTransaction(d) ? d->transaction.data2Length : 0; }

// The message's bytes after the control word, and what a whole number of words adds to them.
ULONG MessageBytes(const IopPacketDescriptor* d) { return d->header.length + PacketHeader::kSize; }
ULONG PadBytes(const IopPacketDescriptor* d) { return (4 - MessageBytes(d) % 4) % 4; }

ULONG NodeNibble(ULONG node) {
    switch (node) {
    case 1: return 1;
    case 2: return 2;
    case 4: return 3;
    case 5: return 8;
    default: return 0;
    }
}

// ---- Send pages and bounce buffers ----

ZicxSendPageNode* TakePage(ZicxState& z) {
    PLIST_ENTRY e = ExInterlockedRemoveHeadList(&z.freeSendPages, &z.sendLock);
    return e != nullptr ? CONTAINING_RECORD(e, ZicxSendPageNode, links) : nullptr;
}

void ReturnPage(ZicxState& z, IopPacketDescriptor* d) {
    auto* node = reinterpret_cast<ZicxSendPageNode*>(d->holderWords[ZICX_HOLDER_SEND_PAGE]);
    if (node == nullptr) return;
    d->holderWords[ZICX_HOLDER_SEND_PAGE] = 0;
    ExInterlockedInsertTailList(&z.freeSendPages, &node->links, &z.sendLock);
}

PUCHAR TakeBounce(ZicxState& z) {
    KIRQL old;
    KeAcquireSpinLock(&z.sendLock, &old);
    PUCHAR b = z.send.bounceFree > 0 ? z.bounceBuffers[--z.send.bounceFree] : nullptr;
    KeReleaseSpinLock(&z.sendLock, old);
    return b;
}

void ReturnBounceOf(ZicxState& z, IopPacketDescriptor* d) {
    auto* b = reinterpret_cast<PUCHAR>(d->holderWords[ZICX_HOLDER_BOUNCE]);
    if (b == nullptr) return;
    d->holderWords[ZICX_HOLDER_BOUNCE] = 0;
    ZicxReturnBounce(z, b);
}

// ---- Building the chain ----

// Elements for `length` bytes of a data buffer, by its own addressing. An MDL chain is built
// piece by piece in chain order.
NTSTATUS BuildBuffer(ZicxState& z, const BufferDescriptor& buffer, ULONG length, PUCHAR* cursor, ULONG* remaining) {
    if (buffer.addressingType != BUFFER_ADDRESS_MDL) {
        return ZicApiBuildDmaEntries(&z.adapter, reinterpret_cast<ULONG_PTR>(buffer.buffer), length, ZIC_DMA_VIRTUAL, cursor,
                                     remaining, ZIC_DMA_ANY_ALIGNMENT, FALSE);
    }
    ULONG left = length;
    for (PMDL mdl = static_cast<PMDL>(buffer.buffer); mdl != nullptr && left > 0; mdl = mdl->Next) {
        const ULONG take = std::min(left, MmGetMdlByteCount(mdl));
        ZIC_MDL piece;
        piece.ByteOffset = MmGetMdlByteOffset(mdl);
        piece.ByteCount = take;
        piece.PageCount = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), MmGetMdlByteCount(mdl));
        piece.Pages = MmGetMdlPfnArray(mdl);
        const NTSTATUS s = ZicApiBuildDmaEntries(&z.adapter, reinterpret_cast<ULONG_PTR>(&piece), take, ZIC_DMA_MDL_CHAIN,
                                                 cursor, remaining, ZIC_DMA_ANY_ALIGNMENT, FALSE);
        if (s != STATUS_SUCCESS) return s;
        left -= take;
    }
    return left == 0 ? STATUS_SUCCESS : STATUS_ZICAPI_INVALID_ARGUMENT;
}

// Copies `length` bytes of a data buffer into a bounce buffer's data.
void CopyToBounce(const BufferDescriptor& buffer, ULONG length, PUCHAR bounce) {
    if (buffer.addressingType != BUFFER_ADDRESS_MDL) {
        std::memcpy(bounce, buffer.buffer, length);
        return;
    }
    ULONG done = 0;
    for (PMDL mdl = static_cast<PMDL>(buffer.buffer); mdl != nullptr && done < length; mdl = mdl->Next) {
        const ULONG take = std::min(length - done, MmGetMdlByteCount(mdl));
        std::memcpy(bounce + done, MmGetSystemAddressForMdlSafe(mdl, HighPagePriority), take);
        done += take;
    }
}

// Appends the pad element (when the message needs one) and marks the last element.
void EndChain(IopPacketDescriptor* d, PUCHAR first, PUCHAR* cursor, ULONG padPhysical) {
    const ULONG pad = PadBytes(d);
    if (pad != 0) {
        Put32(*cursor, padPhysical);
        Put32(*cursor + 4, pad);
        *cursor += 8;
    }
    if (*cursor != first) Put32(*cursor - 4, Get32(*cursor - 4) | kZicxDmaLastElement);
}

// A receive buffer of this transport sent back whose buffers still lie in its own data area
// goes through its inline list. Priority buffers may have no DMA area in front of them.
bool InlineUsable(const IopPacketDescriptor* d) {
    if (d->owner != IOPX_OWNER_TRANSPORT || (PoolWord(d) & kPoolSizeBits) == 0) return false;
    auto* self = const_cast<IopPacketDescriptor*>(d);
    const PUCHAR area = DataArea(self);
    const auto atArea = [&](const BufferDescriptor& b) {
        return b.kind == BUFFER_KIND_TRANSPORT && b.addressingType == BUFFER_ADDRESS_SYSTEM_VIRTUAL && b.buffer == area;
    };
    if (IsTransaction(d)) {
        const bool data1Ok = d->transaction.data1Length == 0 || atArea(d->data1);
        const bool data2Ok = d->transaction.data2Length == 0 ||
                             (d->data2.kind == BUFFER_KIND_TRANSPORT && d->data2.addressingType == BUFFER_ADDRESS_SYSTEM_VIRTUAL);
        return data1Ok && data2Ok;
    }
    return atArea(d->data1);
}

void BuildInline(IopPacketDescriptor* d) {
    const PUCHAR buffer = BufferStart(d);
    PUCHAR cursor = buffer + kZicxDmaSendList;
    const PUCHAR first = cursor;
    Put32(cursor, Physical(&ControlSlot(d)));
    Put32(cursor + 4, HeaderArea(d));
    cursor += 8;
    const ULONG d1 = Data1Length(d), d2 = Data2Length(d);
    if (d1 != 0) {
        Put32(cursor, Physical(d->data1.buffer));
        Put32(cursor + 4, d1);
        cursor += 8;
    }
    if (d2 != 0) {
        Put32(cursor, Physical(d->data2.buffer));
        Put32(cursor + 4, d2);
        cursor += 8;
    }
    EndChain(d, first, &cursor, Physical(buffer + kInlinePadOffset));
}

// Fills the control word and, for node 5, the credits of the packet's class.
void FinishHeaders(ZicxState& z, IopPacketDescriptor* d, ULONG nibble) {
    ULONG cw = 0;
    if (ZicApiMakeControlWord(&cw, kCommandSend, nibble, MessageBytes(d), IsTransaction(d) ? 1 : 0) != STATUS_SUCCESS) {
        ZicxInternalError(z, STATUS_ZICX_INTERNAL_ERROR, ZICX_SRC_SEND, __LINE__);
    }
    ControlSlot(d) = cw;
    if (nibble == 8) {
        if (IsTransaction(d)) {
            ULONG c = PoolWord(d) & kPoolClassBits;
            if (c < ZICX_CLASS_SCSI || c > ZICX_CLASS_GENERAL) {
                const UCHAR client = d->header.xrn.sourceClientId;
                c = client == 13 ? ZICX_CLASS_SCSI : client == 11 ? ZICX_CLASS_ETHERNET : ZICX_CLASS_GENERAL;
            }
            ZicxPoolClass& pc = z.classes[c - 1];
            KIRQL old;
            KeAcquireSpinLock(&pc.lock, &old);
            pc.bytesSent += d->header.length;
            ++pc.messagesSent;
            ULONG word5 = d->header.word5 & 0xFF;
            for (int size = 0; size < 3; ++size) {
                const ULONG credits = std::min<ULONG>(pc.unsentCredits[size], 255);
                pc.unsentCredits[size] -= credits;
                word5 |= credits << (8 * (size + 1));
            }
            KeReleaseSpinLock(&pc.lock, old);
            d->header.word5 = word5;
        } else {
            d->header.word5 = 0;
        }
    }
    if (!IsTransaction(d) && d->header.word5 != 0) ZicxBreak(z, 0x40000, "send word 5");
}

// Prepares a send: its chain and headers. Answers STATUS_ZICX_BUFFER_SHORT when no send page or
// bounce buffer is free (nothing is held then).
NTSTATUS Prepare(ZicxState& z, IopPacketDescriptor* d) {
    SetPoolWord(d, PoolWord(d) & (ZICX_POOL_KEEP_ON_TAKE | ZICX_POOL_QUEUED));
    d->holderWords[ZICX_HOLDER_SEND_PAGE] = 0;
    d->holderWords[ZICX_HOLDER_BOUNCE] = 0;
    if (InlineUsable(d)) {
        BuildInline(d);
        ++z.send.inlineSends;
        ++z.counters.sendMegaPdUsed;
    } else {
        ZicxSendPageNode* node = TakePage(z);
        if (node == nullptr) {
            ++z.send.noPage;
            ++z.counters.insufficientDmaDescs;
            return STATUS_ZICX_BUFFER_SHORT;
        }
        d->holderWords[ZICX_HOLDER_SEND_PAGE] = reinterpret_cast<ULONG_PTR>(node);
        PUCHAR cursor = node->page;
        ULONG remaining = kZicxSendElements;
        NTSTATUS s = ZicApiBuildDmaEntries(&z.adapter, reinterpret_cast<ULONG_PTR>(&ControlSlot(d)), HeaderArea(d),
                                           ZIC_DMA_VIRTUAL, &cursor, &remaining, ZIC_DMA_ANY_ALIGNMENT, FALSE);
        if (s == STATUS_SUCCESS && Data1Length(d) != 0) s = BuildBuffer(z, d->data1, Data1Length(d), &cursor, &remaining);
        if (s != STATUS_SUCCESS) ZicxInternalError(z, s, ZICX_SRC_SEND, __LINE__);
        const ULONG d2 = Data2Length(d);
        if (d2 != 0) {
            PUCHAR data2First = cursor;
            const ULONG data2Remaining = remaining;
            s = BuildBuffer(z, d->data2, d2, &cursor, &remaining);
            if (s == STATUS_ZICAPI_BUFFER_TOO_SMALL) {
                // Too scattered for the page: the whole data2 goes through a bounce buffer.
                if (d2 > kBounceDataBytes) ZicxInternalError(z, STATUS_ZICX_INTERNAL_ERROR, ZICX_SRC_SEND, __LINE__);
                PUCHAR bounce = TakeBounce(z);
                if (bounce == nullptr) {
                    ++z.send.noBounce;
                    ++z.counters.insufficientBuildDmaDescRes;
                    ReturnPage(z, d);
                    return STATUS_ZICX_BUFFER_SHORT;
                }
                d->holderWords[ZICX_HOLDER_BOUNCE] = reinterpret_cast<ULONG_PTR>(bounce);
                PUCHAR data = bounce + 8;
                CopyToBounce(d->data2, d2, data);
                cursor = data2First;
                remaining = data2Remaining;
                s = ZicApiBuildDmaEntries(&z.adapter, reinterpret_cast<ULONG_PTR>(data), d2, ZIC_DMA_VIRTUAL, &cursor,
                                          &remaining, ZIC_DMA_ANY_ALIGNMENT, FALSE);
                ++z.send.bounced;
                ++z.counters.sendsDoubleBuffered;
            }
            if (s != STATUS_SUCCESS) ZicxInternalError(z, s, ZICX_SRC_SEND, __LINE__);
        }
        EndChain(d, node->page, &cursor, node->physical + kPagePadOffset);
        ++z.counters.sendNonMegaPdBufferUsed;
    }
    FinishHeaders(z, d, Nibble(d));
    return STATUS_SUCCESS;
}

ULONG ChainPhysical(IopPacketDescriptor* d) {
    auto* node = reinterpret_cast<ZicxSendPageNode*>(d->holderWords[ZICX_HOLDER_SEND_PAGE]);
    if (node != nullptr) return node->physical;
    return Physical(BufferStart(d) + kZicxDmaSendList);
}

// ---- Queues ----

void Stamp(ZicxState& z, IopPacketDescriptor* d) {
    SetPoolWord(d, PoolWord(d) | ZICX_POOL_QUEUED);
    d->holderWords[ZICX_HOLDER_SEQUENCE] = static_cast<ULONG>(InterlockedIncrement(&z.send.lastQueued));
}

// The ready queue's head, left where it is (only the interrupt service routine takes it off).
IopPacketDescriptor* ReadyHead(ZicxState& z) {
    PLIST_ENTRY e = ExInterlockedRemoveHeadList(&z.send.ready, &z.send.readyLock);
    if (e == nullptr) return nullptr;
    ExInterlockedInsertHeadList(&z.send.ready, e, &z.send.readyLock);
    return Descriptor(e);
}

bool UsesMdl(const IopPacketDescriptor* d) {
    return (d->data1.kind != BUFFER_KIND_NONE && d->data1.addressingType == BUFFER_ADDRESS_MDL) ||
           (d->data2.kind != BUFFER_KIND_NONE && d->data2.addressingType == BUFFER_ADDRESS_MDL);
}

// Starts the head of the ready queue on the adapter.
void StartHead(ZicxState& z) {
    ZicxBreak(z, 0x100, "send start");
    IopPacketDescriptor* d = ReadyHead(z);
    if (d == nullptr) ZicxInternalError(z, STATUS_ZICX_INTERNAL_ERROR, ZICX_SRC_SEND, __LINE__);
    z.send.bytesSent += d->header.length;
    z.counters.sendNormalBytes += d->header.length;
    PacketHeader& h = d->header;
    const bool bothIops = (h.routingWord.value & 0x30000) == 0x30000;
    if (((z.recentChecksums != 0 && IsTransaction(d)) || bothIops) && !UsesMdl(d)) {
        const bool t = IsTransaction(d);
        h.bodyChecksum = ZicApiChecksum(t ? &d->transaction : nullptr, t ? TransactionHeader::kSize : 0,
                                        Data1Length(d) != 0 ? d->data1.buffer : nullptr, Data1Length(d),
                                        Data2Length(d) != 0 ? d->data2.buffer : nullptr, Data2Length(d));
    }
    h.SealHeaderChecksum();
    ZicxTrace(z, 24, h.kind, h.length, Sequence(d), true);
    if (z.send.waitingForComplete) ZicxInternalError(z, STATUS_ZICX_NOT_BUILT, ZICX_SRC_SEND, __LINE__);
    ++z.send.dmaStarts;
    ZicApiStartSendDma(&z.adapter, ChainPhysical(d));
}

// A prepared send joins the ready queue; the one that makes the count 1 starts it. Answers the
// sends in flight with it.
LONG MakeReady(ZicxState& z, IopPacketDescriptor* d, bool stamp) {
    KIRQL old;
    KeAcquireSpinLock(&z.sendLock, &old);
    if (stamp) Stamp(z, d);
    ExInterlockedInsertTailList(&z.send.ready, &d->listLinks, &z.send.readyLock);
    KeReleaseSpinLock(&z.sendLock, old);
    const LONG n = InterlockedIncrement(&z.send.inFlight);
    z.send.mostInFlight = std::max(z.send.mostInFlight, static_cast<ULONG>(n));
    if (n == 1) StartHead(z);
    return n;
}

void Queue(ZicxState& z, IopPacketDescriptor* d) {
    KIRQL old;
    KeAcquireSpinLock(&z.sendLock, &old);
    if (!IsListEmpty(&z.send.pending)) {
        Stamp(z, d);
        InsertTailList(&z.send.pending, &d->listLinks);
        KeReleaseSpinLock(&z.sendLock, old);
        ++z.send.queuedPending;
        ++z.counters.subsequentPktsOnWaitQueue;
        return;
    }
    KeReleaseSpinLock(&z.sendLock, old);
    if (Prepare(z, d) == STATUS_ZICX_BUFFER_SHORT) {
        if (z.testHooks.sendShortOfResources != nullptr) z.testHooks.sendShortOfResources(z);
        KeAcquireSpinLock(&z.sendLock, &old);
        Stamp(z, d);
        InsertTailList(&z.send.pending, &d->listLinks);
        // With a send still on the card, its completion's DPC looks at the pending queue after
        // this. With none, the send holding the page or buffer completed on another processor
        // since, its DPC finding no send pending: nothing else would start this one.
        const bool kick = InterlockedCompareExchange(&z.send.inFlight, 0, 0) == 0;
        if (kick) z.send.pendingKick = true;
        KeReleaseSpinLock(&z.sendLock, old);
        if (kick) KeInsertQueueDpc(&z.sendDpc, nullptr, nullptr);
        ++z.send.preparedPending;
        ++z.counters.newPktsPlacedOnWaitQueue;
        return;
    }
    if (MakeReady(z, d, true) == 1) {
        ++z.send.startedAtOnce;
        ++z.counters.sendReadyToStart;
    } else {
        ++z.send.queuedBehind;
        ++z.counters.sendDmaInProgress;
    }
}

// ---- Priority messages ----

// Whether the card still sees a cable on the destination's port (status word 6: bit 0 port 1,
// bit 1 port 2); for both CEs, on some Active port. A cable pulled a moment ago leaves the path up
// until the port change is taken, while the card already refuses to send over it.
bool DestinationCabled(ZicxState& z, ULONG nibble) {
    const ULONG cabled = ZicApiGetStatusWord(&z.adapter, 6);
    switch (nibble) {
    case 1: return (cabled & 0x1) != 0;
    case 2: return (cabled & 0x2) != 0;
    case 8:
        return (z.ports[0].pathState == PATH_STATE_ACTIVE && (cabled & 0x1) != 0) ||
               (z.ports[1].pathState == PATH_STATE_ACTIVE && (cabled & 0x2) != 0);
    default: return false;
    }
}

NTSTATUS SendPriority(ZicxState& z, IopPacketDescriptor* d, ULONG nibble) {
    ZicxBreak(z, 0x2, "priority send");
    const ULONG body = d->header.length;
    if (body < 1 || body > kZicxPriorityBodyBytes) {
        d->completionStatus = STATUS_ZICX_BAD_PACKET;
        return STATUS_ZICX_BAD_PACKET;
    }
    ULONG cw = 0;
    if (ZicApiMakeControlWord(&cw, kCommandPriority, nibble, MessageBytes(d), 0) != STATUS_SUCCESS) {
        ZicxInternalError(z, STATUS_ZICX_INTERNAL_ERROR, ZICX_SRC_SEND, __LINE__);
    }
    if (!ZicxPathUp(z, nibble)) {
        ++z.send.priorityPathDown;
        ++z.counters.sendPriorityPktsErrored;
        d->completionStatus = STATUS_ZICX_SEND_NOT_BUILT;
        return STATUS_ZICX_SEND_NOT_BUILT;
    }
    d->header.SealHeaderChecksum();
    UCHAR message[4 + PacketHeader::kSize + kZicxPriorityBodyBytes + 4] = {};
    Put32(message, cw);
    d->header.Encode(std::span(message + 4, PacketHeader::kSize));
    if (d->data1.addressingType == BUFFER_ADDRESS_MDL) {
        CopyToBounce(d->data1, body, message + 4 + PacketHeader::kSize);
    } else {
        std::memcpy(message + 4 + PacketHeader::kSize, d->data1.buffer, body);
    }
    ZicxTrace(z, 23, cw, d->header.kind, body);
    const NTSTATUS s = ZicApiSendPriorityMessage(&z.adapter, message, 4 + (cw & 0xFFFF) * 4);
    if (s != STATUS_SUCCESS) {
        // A refusal over a cable just pulled is the path going down, not a card at fault: it is
        // answered as a path that is not up.
        if (!DestinationCabled(z, nibble)) {
            ++z.send.priorityPathDown;
            ++z.counters.sendPriorityPktsErrored;
            d->completionStatus = STATUS_ZICX_SEND_NOT_BUILT;
            return STATUS_ZICX_SEND_NOT_BUILT;
        }
        ZicxAdapterFailure(z, s, ZICX_SRC_SEND, __LINE__);
        return STATUS_ZICX_INTERNAL_ERROR;
    }
    ++z.send.priority;
    d->completionStatus = STATUS_SUCCESS;
    VlxIopx_SendComplete(z.deviceObject, d);
    return STATUS_SUCCESS;
}

}  // namespace

// ---- Entries ----

bool ZicxPathUp(const ZicxState& z, ULONG nibble) {
    const auto up = [&](int port) {
        const ULONG s = z.ports[port].pathState;
        return s == PATH_STATE_ONLINE || s == PATH_STATE_ACTIVE;
    };
    switch (nibble) {
    case 1: return up(0);
    case 2: return up(1);
    case 8: return z.ports[0].pathState == PATH_STATE_ACTIVE || z.ports[1].pathState == PATH_STATE_ACTIVE;
    default: return false;  // both ports together never count as up
    }
}

void ZicxReturnBounce(ZicxState& z, PUCHAR bounce) {
    KIRQL old;
    KeAcquireSpinLock(&z.sendLock, &old);
    // The free ones are the first of the array: the one given back takes the first taken place.
    for (ULONG i = z.send.bounceFree; i < z.bounceCount; ++i) {
        if (z.bounceBuffers[i] == bounce) {
            std::swap(z.bounceBuffers[i], z.bounceBuffers[z.send.bounceFree]);
            ++z.send.bounceFree;
            break;
        }
    }
    KeReleaseSpinLock(&z.sendLock, old);
}

void ZicxInitializeSend(ZicxState& z) {
    InitializeListHead(&z.send.pending);
    InitializeListHead(&z.send.ready);
    InitializeListHead(&z.send.completed);
    KeInitializeSpinLock(&z.send.readyLock);
    KeInitializeSpinLock(&z.send.completedLock);
    KeInitializeDpc(&z.sendDpc, ZicxSendDpc, &z);
}

NTSTATUS ZicxSend(PVOID context, IopPacketDescriptor* d) {
    ZicxState& z = ZicxFromContext(context);
    ZicxBreak(z, 0x1, "send");
    ++z.send.sends;
    ++z.counters.sendsRequested;
    const ULONG nibble = NodeNibble(d->node);
    const bool transaction = IsTransaction(d);
    // A body other than a transaction's travels in data1, which must hold it.
    const bool data1Short = !transaction && (d->data1.kind == BUFFER_KIND_NONE || d->data1.buffer == nullptr ||
                                             d->data1.lengthBytes < d->header.length);
    if ((!transaction && d->header.length == 0) || nibble == 0 || data1Short) {
        d->completionStatus = STATUS_ZICX_BAD_PACKET;
        return STATUS_ZICX_BAD_PACKET;
    }
    const bool priority = (d->flags & IOPX_PACKET_PRIORITY) != 0;
    if (priority && transaction) {
        d->completionStatus = STATUS_ZICX_BAD_PACKET;
        return STATUS_ZICX_BAD_PACKET;
    }
    if (priority) ++z.counters.sendPriorityRequests;
    if (priority && !ZicxPathUp(z, nibble)) {
        ++z.send.priorityPathDown;
        ++z.counters.sendPriorityPktsErrored;
        d->completionStatus = STATUS_ZICX_SEND_NOT_BUILT;
        return STATUS_ZICX_SEND_NOT_BUILT;
    }
    d->holderWords[ZICX_HOLDER_DESTINATION] = nibble;
    d->completionStatus = STATUS_ZICX_SEND_QUEUED;
    d->header.bodyChecksum = 0;
    d->header.headerChecksum = 0;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NTSTATUS answer = STATUS_SUCCESS;
    if (priority) {
        answer = SendPriority(z, d, nibble);
        if (answer == STATUS_ZICX_INTERNAL_ERROR) {
            // The adapter refused it: a path gone meanwhile explains that; otherwise the card is at fault.
            if (!ZicxPathUp(z, nibble)) {
                SetPoolWord(d, PoolWord(d) & ~ZICX_POOL_QUEUED);
                d->completionStatus = STATUS_ZICX_SEND_NOT_BUILT;
                answer = STATUS_ZICX_SEND_NOT_BUILT;
            } else {
                ZicxInternalError(z, STATUS_ZICX_INTERNAL_ERROR, ZICX_SRC_SEND, __LINE__);
            }
        } else if (answer != STATUS_SUCCESS) {
            ZicxTrace(z, 97, static_cast<ULONG>(answer), d->header.kind, 0, true);
        }
    } else {
        ++z.send.queued;
        ++z.counters.sendNormalRequests;
        Queue(z, d);
    }
    KeLowerIrql(old);
    return answer;
}

void ZicxSendInterrupt(ZicxState& z, ULONG status, ULONG raw) {
    if (status & kIntSendDone) {
        if ((ZicApiGetSendDmaStatus(&z.adapter) & kSendDmaError) || ZicxFaultFires(z, ZICX_FAULT_SEND_DMA_ERROR)) {
            ZicxReportDmaError(z, 0);
            ZicxDeferredIopShutdown(z, __LINE__, ZICX_SRC_SEND, static_cast<ULONG>(STATUS_ZICX_SEND_DMA_ERROR), 0, nullptr);
            return;
        }
        if ((raw & kIntSendComplete) == 0) {
            // The last message is not on the wire yet: the completion comes with "send complete".
            z.send.waitingForComplete = true;
            ZicApiEnableInterruptsNoLock(&z.adapter, kIntSendComplete);
            ++z.send.waitedForComplete;
            return;
        }
    } else if ((status & kIntSendComplete) == 0 || !z.send.waitingForComplete) {
        return;
    }
    PLIST_ENTRY e = ExInterlockedRemoveHeadList(&z.send.ready, &z.send.readyLock);
    if (e == nullptr) ZicxInternalError(z, STATUS_ZICX_INTERNAL_ERROR, ZICX_SRC_SEND, __LINE__);
    IopPacketDescriptor* d = Descriptor(e);
    d->completionStatus = ZicxPathUp(z, Nibble(d)) ? STATUS_SUCCESS : STATUS_ZICX_SEND_NOT_BUILT;
    if (d->completionStatus != STATUS_SUCCESS) ++z.send.pathDown;
    ZicxTrace(z, 98, Sequence(d), static_cast<ULONG>(d->completionStatus), 0, true);
    ExInterlockedInsertTailList(&z.send.completed, &d->listLinks, &z.send.completedLock);
    KeInsertQueueDpc(&z.sendDpc, nullptr, nullptr);
    ++z.send.completions;
    const bool waited = z.send.waitingForComplete;
    z.send.waitingForComplete = false;
    if (InterlockedDecrement(&z.send.inFlight) > 0) {
        ++z.send.startedFromInterrupt;
        StartHead(z);
    }
    if (waited) {
        ++z.counters.zicSendReadyInterrupts;
        ZicApiDisableInterruptsNoLock(&z.adapter, kIntSendComplete);
    }
}

namespace {

// Marks the send DPC's run busy; false when another run has it.
bool TakeSendDpcRun(ZicxState& z) {
    KeAcquireSpinLockAtDpcLevel(&z.sendLock);
    const bool taken = !z.send.dpcBusy;
    z.send.dpcBusy = true;
    KeReleaseSpinLockFromDpcLevel(&z.sendLock);
    return taken;
}

// Takes the queueing's request for a look at the pending queue.
bool TakePendingKick(ZicxState& z) {
    KeAcquireSpinLockAtDpcLevel(&z.sendLock);
    const bool kicked = z.send.pendingKick;
    z.send.pendingKick = false;
    KeReleaseSpinLockFromDpcLevel(&z.sendLock);
    return kicked;
}

// Work that came while a run ended, whose DPC found the run still busy: a completion (looked at
// through the interlocked list, whose lock the interrupt service routine takes) or a look asked
// for.
bool SendDpcWorkQueued(ZicxState& z) {
    PLIST_ENTRY late = ExInterlockedRemoveHeadList(&z.send.completed, &z.send.completedLock);
    if (late != nullptr) {
        ExInterlockedInsertHeadList(&z.send.completed, late, &z.send.completedLock);
        return true;
    }
    KeAcquireSpinLockAtDpcLevel(&z.sendLock);
    const bool kicked = z.send.pendingKick;
    KeReleaseSpinLockFromDpcLevel(&z.sendLock);
    return kicked;
}

// The first pending send, prepared outside the lock; it stays first meanwhile, as only the send
// DPC takes sends off the pending queue. Answers whether one was made ready.
bool StartFirstPending(ZicxState& z, bool afterCompletion) {
    KeAcquireSpinLockAtDpcLevel(&z.sendLock);
    IopPacketDescriptor* next = IsListEmpty(&z.send.pending) ? nullptr : Descriptor(z.send.pending.Flink);
    KeReleaseSpinLockFromDpcLevel(&z.sendLock);
    if (next == nullptr) {
        if (afterCompletion) ++z.counters.sendNoSendPendingInDmaDone;
        return false;
    }
    if (Prepare(z, next) == STATUS_ZICX_BUFFER_SHORT) return false;
    KeAcquireSpinLockAtDpcLevel(&z.sendLock);
    if (z.send.pending.Flink != &next->listLinks) ZicxInternalError(z, STATUS_ZICX_INTERNAL_ERROR, ZICX_SRC_SEND, __LINE__);
    RemoveEntryList(&next->listLinks);
    KeReleaseSpinLockFromDpcLevel(&z.sendLock);
    const LONG inFlight = MakeReady(z, next, false);
    if (inFlight == 1) {
        ++z.send.startedFromDpc;
        ++z.counters.sendReadyInDmaDone;
    } else {
        z.counters.sendMaxPendingInDmaDone = std::max(z.counters.sendMaxPendingInDmaDone, static_cast<ULONG>(inFlight));
    }
    return true;
}

}  // namespace

void ZicxSendDpc(PKDPC, PVOID context, PVOID, PVOID) {
    ZicxState& z = *static_cast<ZicxState*>(context);
    ++z.send.dpcRuns;
    ++z.counters.sendDoneDpcRuns;
    if (!TakeSendDpcRun(z)) return;
    for (;;) {
        PLIST_ENTRY e = ExInterlockedRemoveHeadList(&z.send.completed, &z.send.completedLock);
        if (e == nullptr) {
            // A send that went pending since the last look; one look each time it is asked for.
            if (TakePendingKick(z)) {
                if (StartFirstPending(z, false)) ++z.send.kickedStarts;
                continue;
            }
            KeAcquireSpinLockAtDpcLevel(&z.sendLock);
            z.send.dpcBusy = false;
            KeReleaseSpinLockFromDpcLevel(&z.sendLock);
            if (!SendDpcWorkQueued(z) || !TakeSendDpcRun(z)) return;
            continue;
        }
        IopPacketDescriptor* d = Descriptor(e);
        ReturnPage(z, d);
        ReturnBounceOf(z, d);
        InterlockedExchange(&z.send.lastCompleted, static_cast<LONG>(Sequence(d)));
        SetPoolWord(d, PoolWord(d) & ~ZICX_POOL_QUEUED);
        if (d->flags & ZICX_PACKET_CREDIT_MESSAGE) {
            ZicxCreditMessageSent(z, d);
        } else {
            VlxIopx_SendComplete(z.deviceObject, d);
        }
        ++z.counters.sendsCompleted;
        StartFirstPending(z, true);
    }
}
