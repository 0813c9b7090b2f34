// The ZIC transport's credit flow: the IOP's receive buffers are the CEs' credits. A buffer the
// monitor releases is a credit owed back to the CEs; owed credits ride on the transactions to the
// CE pair (the send road's piggy-back) or go in a credit message (transport control subtype 5)
// once a pool owes more than its threshold or a CE asks (subtype 4). When the last Active port
// leaves Active the credits are taken back: once both ports have drained, a check each second
// waits until every buffer is home, and the credits are then reset until the monitor fetches
// them for the next active CE.
//
// At most one credit message is on its way and one credit DPC runs at a time: both marks are
// changed by atomic exchanges.
#include <algorithm>
#include <cstring>

#include "include/ids.h"
#include "platform/nt/rtl.h"
#include "src/zicx/zicx.h"

#define ZICX_SRC_CREDIT "src\\zicx\\zicxcredit"

namespace {

constexpr ULONG kSubtypeIgnored = 1, kSubtypePathOpen = 2, kSubtypeCreditRequest = 4, kSubtypeCredits = 5;
constexpr ULONG kOriginPriority = 4;
constexpr ULONG kLastCreditSequence = 0xFFFFFFFE;
constexpr LONGLONG kOneSecond = -10'000'000;

PUCHAR DataArea(IopPacketDescriptor* d) { return reinterpret_cast<PUCHAR>(d) + sizeof(IopPacketDescriptor); }
ULONG& ControlSlot(IopPacketDescriptor* d) { return d->holderArea[30]; }
void Put32(PUCHAR at, ULONG v) { std::memcpy(at, &v, 4); }
ULONG Get32(const UCHAR* at) {
    ULONG v;
    std::memcpy(&v, at, 4);
    return v;
}

bool AnyPortActive(const ZicxState& z) {
    return z.ports[0].pathState == PATH_STATE_ACTIVE || z.ports[1].pathState == PATH_STATE_ACTIVE;
}

// The class (1 SCSI, 2 Ethernet, 3 general) of a client id.
ULONG ClassOfClient(ULONG client) {
    if (client == CLIENT_ID_SCSI_REDIR) return ZICX_CLASS_SCSI;
    if (client == CLIENT_ID_ETHERNET_REDIR) return ZICX_CLASS_ETHERNET;
    return ZICX_CLASS_GENERAL;
}

void ExchangeXrnClients(IopPacketDescriptor* d) { std::swap(d->header.xrn.destinationClientId, d->header.xrn.sourceClientId); }

void Release(ZicxState& z, IopPacketDescriptor* d) { ZicxReleaseReceiveBuffer(z.deviceObject, d); }

// The credits a credit message carried go back to the unsent credits of their pools.
void GiveBack(ZicxState& z, IopPacketDescriptor* d) {
    const PUCHAR body = DataArea(d);
    for (int c = 0; c < kZicxClasses; ++c) {
        ZicxPoolClass& pc = z.classes[c];
        KIRQL old;
        KeAcquireSpinLock(&pc.lock, &old);
        for (int s = 0; s < 3; ++s) {
            const ULONG taken = Get32(body + 8 + c * 24 + 12 + s * 4);
            // A reclaim that ran meanwhile has counted the whole pool as unsent already.
            pc.unsentCredits[s] = std::min(pc.unsentCredits[s] + taken, pc.bufferCount[s]);
        }
        KeReleaseSpinLock(&pc.lock, old);
    }
}

// Ends a credit message that did not go: its Xrn as it came, the mark and the outstanding state
// gone, the buffer back to its pool.
void EndCreditMessage(ZicxState& z, IopPacketDescriptor* d) {
    ExchangeXrnClients(d);
    d->flags &= ~ZICX_PACKET_CREDIT_MESSAGE;
    InterlockedExchange(&z.credit.outstanding, 0);
    Release(z, d);
}

// Sends every unsent credit of the three classes to the CE pair in `d` (a buffer of this
// transport); `classId` names the class that asked or passed its threshold. While the credits are
// reset they are the monitor's to hand out with its fetch: nothing goes.
void SendCredits(ZicxState& z, IopPacketDescriptor* d, ULONG classId) {
    if (!AnyPortActive(z) || z.creditsReset || InterlockedCompareExchange(&z.credit.outstanding, 1, 0) != 0) {
        ++z.credit.dropped;
        Release(z, d);
        return;
    }
    const PUCHAR body = DataArea(d);
    std::memset(body, 0, kZicxCreditBodyBytes);
    Put32(body + 4, kSubtypeCredits);
    for (int c = 0; c < kZicxClasses; ++c) {
        ZicxPoolClass& pc = z.classes[c];
        const PUCHAR block = body + 8 + c * 24;
        KIRQL old;
        KeAcquireSpinLock(&pc.lock, &old);
        for (int s = 0; s < 3; ++s) {
            Put32(block + s * 4, pc.capacity[s]);
            Put32(block + 12 + s * 4, pc.unsentCredits[s]);
            pc.unsentCredits[s] = 0;
        }
        KeReleaseSpinLock(&pc.lock, old);
    }
    d->header.kind = PACKET_KIND_TRANSPORT_CONTROL;
    d->header.length = kZicxCreditBodyBytes;
    d->header.routingWord.value = 0;
    d->header.word5 = 0;
    d->header.word6 = 0;
    d->data1 = BufferDescriptor{BUFFER_KIND_TRANSPORT, BUFFER_ADDRESS_SYSTEM_VIRTUAL, body, kZicxCreditBodyBytes, 0};
    d->data2 = BufferDescriptor{};
    ExchangeXrnClients(d);
    d->flags |= ZICX_PACKET_CREDIT_MESSAGE;
    d->node = 5;
    // A port may have left Active since the look above (on another processor): the message then
    // has no path, as the send answers a priority message without one.
    const NTSTATUS s = AnyPortActive(z) ? ZicxSend(z.deviceObject, d) : STATUS_ZICX_SEND_NOT_BUILT;
    if (s == STATUS_SUCCESS) {
        ++z.credit.messages;
        return;
    }
    if (s == STATUS_ZICX_SEND_NOT_BUILT) {
        GiveBack(z, d);
        ZicxTrace(z, 26, classId, 0, 0);
        ++z.credit.refused;
        EndCreditMessage(z, d);
        return;
    }
    ZicxAdapterFailure(z, s, ZICX_SRC_CREDIT, __LINE__);
    EndCreditMessage(z, d);
}

// A transport control message the transport does not take: its record (control word, headers,
// first 32 body bytes), then the buffer back.
void InvalidCommand(ZicxState& z, IopPacketDescriptor* d, UCHAR source) {
    UCHAR first32[32] = {};
    std::memcpy(first32, DataArea(d), std::min<ULONG>(32, d->header.length));
    const PacketHeader header = d->header;
    const ULONG controlWord = ControlSlot(d);
    Release(z, d);
    ZicxReportPacketSyserr(z, ZICX_INVALID_COMMAND, source, controlWord, header, first32);
}

}  // namespace

void ZicxInitializeCredit(ZicxState& z) {
    KeInitializeDpc(&z.credit.dpc, ZicxCreditDpc, &z);
    KeInitializeDpc(&z.creditTimerDpc, ZicxCreditTimerDpc, &z);
    z.credit.sequence = 1;
}

void ZicxQueueCreditDpc(ZicxState& z, ULONG classId) {
    if (z.credit.outstanding != 0 || z.credit.dpcRunning != 0 || z.creditsReset) return;
    KeInsertQueueDpc(&z.credit.dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(classId)), nullptr);
}

void ZicxCreditDpc(PKDPC, PVOID context, PVOID classArgument, PVOID) {
    ZicxState& z = *static_cast<ZicxState*>(context);
    const auto classId = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(classArgument));
    if (InterlockedExchange(&z.credit.dpcRunning, 1) != 0) return;
    ++z.credit.dpcRuns;
    IopPacketDescriptor* d = ZicxTakeUncredited(z);
    d->holderWords[ZICX_HOLDER_POOL_WORD] &= ZICX_POOL_KEEP_ON_TAKE;
    d->holderWords[ZICX_HOLDER_SEND_PAGE] = 0;
    d->holderWords[ZICX_HOLDER_BOUNCE] = 0;
    d->flags = 0;
    const ULONG sequence = z.credit.sequence;
    d->header = PacketHeader{};
    d->header.xrn.destinationClientId = CLIENT_ID_CEX_CONTROL;
    d->header.xrn.sourceClientId = CLIENT_ID_ZICX;
    d->header.xrn.sequence = sequence;
    z.credit.sequence = sequence >= kLastCreditSequence ? 1 : sequence + 1;
    ZicxTrace(z, 112, sequence, classId, 0, true);
    SendCredits(z, d, classId);
    InterlockedExchange(&z.credit.dpcRunning, 0);
}

void ZicxCreditMessageSent(ZicxState& z, IopPacketDescriptor* d) { EndCreditMessage(z, d); }

void ZicxTransportControlReceive(ZicxState& z, IopPacketDescriptor* d, ULONG port, ULONG origin) {
    const PUCHAR body = DataArea(d);
    const ULONG length = d->header.length;
    const ULONG subtype = length >= 8 ? Get32(body + 4) : 0;
    const UCHAR source = d->node == 5 ? 0 : static_cast<UCHAR>(port);
    switch (subtype) {
    case kSubtypeIgnored: Release(z, d); return;
    case kSubtypePathOpen:
        Release(z, d);
        ZicxPathOpen(z, port);
        return;
    case kSubtypeCreditRequest: {
        if (origin == kOriginPriority) {
            InvalidCommand(z, d, source);
            return;
        }
        const ULONG classId = ClassOfClient(length >= 9 ? body[8] : 0);
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&z.classes[classId - 1].creditRequests));
        ZicxTrace(z, 25, classId, d->header.xrn.sequence, port, true);
        SendCredits(z, d, classId);
        return;
    }
    default: InvalidCommand(z, d, source); return;
    }
}

void ZicxCreditTimerDpc(PKDPC, PVOID context, PVOID, PVOID) {
    ZicxState& z = *static_cast<ZicxState*>(context);
    if (z.halted) return;
    bool allFull = true;
    for (int c = 0; c < kZicxClasses; ++c) {
        ZicxPoolClass& pc = z.classes[c];
        KIRQL old;
        KeAcquireSpinLock(&pc.lock, &old);
        bool full = true;
        for (int s = 0; s < 3; ++s) full = full && pc.freeBuffers[s] == pc.bufferCount[s];
        if (full) {
            bool mismatch = false;
            for (int s = 0; s < 3; ++s) {
                // Counted no further than one past the counter: a list that runs on is wrong already.
                const LIST_ENTRY& list = z.credited[c * 3 + s].freeList;
                ULONG listed = 0;
                for (PLIST_ENTRY e = list.Flink; e != &list && listed <= pc.bufferCount[s]; e = e->Flink) ++listed;
                mismatch = mismatch || listed != pc.freeBuffers[s];
                pc.unsentCredits[s] = listed;
            }
            if (mismatch) {
                KeReleaseSpinLock(&pc.lock, old);
                ZicxDeferredIopShutdown(z, __LINE__, ZICX_SRC_CREDIT, static_cast<ULONG>(STATUS_ZICX_INTERNAL_ERROR), 0, nullptr);
                return;
            }
        }
        KeReleaseSpinLock(&pc.lock, old);
        allFull = allFull && full;
    }
    if (allFull) {
        z.reclaiming = false;
        z.credit.reclaimTries = 0xFFFFFFFF;
        z.creditsReset = true;
        // The compared stream of the next active CEs is taken up from its first message.
        z.expectedSequence = 1;
        z.resyncMode = 1;
        ZicxTrace(z, 40, 0, 0, 0);
        return;
    }
    ++z.credit.reclaimTries;
    LARGE_INTEGER due;
    due.QuadPart = kOneSecond;
    KeSetTimer(&z.creditTimer, due, &z.creditTimerDpc);
}
