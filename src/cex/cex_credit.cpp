// Credit flow control: the CE may send a packet to an IOP only while it holds a credit for one of
// that IOP's receive buffers of a fitting size. Credits are kept per class of client, per tier
// (buffer size) and per port; a send is charged on every port it goes to, the IOPs give credits
// back on their responses and in grants, and the CE asks for more when it runs low.
#include <cstring>
#include <exception>
#include <string>

#include "include/status.h"
#include "include/wire.h"
#include "src/cex/cex_state.h"

namespace {

constexpr const char* kFile = "cexcredit.c";
constexpr ULONG kCreditRequestBody = 9;
constexpr ULONG kCreditRequestSubtype = 4;
// The value the SCP's table also names for an unknown element.
constexpr NTSTATUS kBadSendState = STATUS_VLX_SCP_UNKNOWN_ELEMENT;

// A record's lock outside dual-processor lockstep, where processor 1 works on its own copies.
class RecordLock {
public:
    // `take` false: the crash-dump path, which runs alone with interrupts off and takes no lock.
    explicit RecordLock(CexCreditRecord& r, bool take = true)
        : lock_(!take || CexS().Mode == CEX_MODE_DUAL_LOCKSTEP ? nullptr : &r.Lock) {
        if (lock_) old_ = CexAcquireQuantumLock(lock_);
    }
    // A stop of the machine unwinds through here: the stopped machine's lock is left as it is.
    ~RecordLock() noexcept(false) {
        if (lock_ && std::uncaught_exceptions() == 0) CexReleaseQuantumLock(lock_, old_);
    }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

private:
    PKSPIN_LOCK lock_;
    KIRQL old_ = 0;
};

// The send path's lists are guarded outside single-processor lockstep.
class ListLock {
public:
    explicit ListLock(PKSPIN_LOCK lock) : lock_(CexS().Mode == CEX_MODE_SINGLE_LOCKSTEP ? nullptr : lock) {
        if (lock_) old_ = CexAcquireQuantumLock(lock_);
    }
    ~ListLock() noexcept(false) {
        if (lock_ && std::uncaught_exceptions() == 0) CexReleaseQuantumLock(lock_, old_);
    }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

private:
    PKSPIN_LOCK lock_;
    KIRQL old_ = 0;
};

[[noreturn]] void Internal(USHORT line, ULONG status, ULONG w1, ULONG w2) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) CexInternalErrorAtDeviceIrql(line, kFile, status, w1, w2);
    CexInternalError(line, kFile, status, w1, w2);
}

bool IsTransportPacket(const CexPacketDescriptor* pd) {
    return (pd->InternalFlags & CEX_IF_TRANSPORT_PACKET) != 0 || (pd->DescriptorFlags & CEX_PD_INTERNAL) != 0;
}

ULONG ActivePorts() { return CexS().ActivePortMask & 3; }

// The ports (bit 0 port 1) a send state names.
ULONG WantedPorts(ULONG sendState) {
    switch (sendState) {
    case CEX_SEND_PORT1: return 1;
    case CEX_SEND_PORT2: return 2;
    case CEX_SEND_ALL_ACTIVE: return 3;
    default: Internal(__LINE__, static_cast<ULONG>(kBadSendState), sendState, 0);
    }
}

// The bytes a send puts in the IOP's buffer.
ULONG SizeOf(const CexPacketDescriptor* pd) {
    const PacketHeader h = CexGetPacketHeader(pd);
    if (h.kind != PACKET_KIND_TRANSACTION) return h.length;
    const TransactionHeader t = CexGetTransactionHeader(pd);
    const ULONGLONG request = static_cast<ULONGLONG>(t.data1Length) + t.data2Length;
    const ULONGLONG response = static_cast<ULONGLONG>(t.data1Length) + pd->Buffers[CEX_RESPONSE_DATA].Length;
    const ULONGLONG size = request > response ? request : response;
    return size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(size);
}

void SetAvailable(ULONG tierIndex) { InterlockedOr(&CexS().Available, static_cast<LONG>(2u << tierIndex)); }

constexpr CexGeneralCounter kAllocations[3] = {CEXG_poolAllocationsSmall, CEXG_poolAllocationsMedium,
                                               CEXG_poolAllocationsLarge};
constexpr CexGeneralCounter kFailures[3] = {CEXG_poolAllocationFailuresSmall, CEXG_poolAllocationFailuresMedium,
                                            CEXG_poolAllocationFailuresLarge};
constexpr CexGeneralCounter kReturns[3] = {CEXG_poolDeallocationsSmall, CEXG_poolDeallocationsMedium,
                                           CEXG_poolDeallocationsLarge};

void CountPromotion(ULONG needed, ULONG used) {
    if (needed == 0 && used == 1) CexCount(CEXG_poolPromotionSmallToMedium);
    if (needed == 0 && used == 2) CexCount(CEXG_poolPromotionSmallToLarge);
    if (needed == 1 && used == 2) CexCount(CEXG_poolPromotionMediumToLarge);
}

// Charges one credit of `t` on every port of `ports` (all of which hold one); the ports that ran
// low are added to `ask`.
void Charge(CexCreditRecord& r, ULONG t, ULONG ports, ULONG* ask) {
    const ULONG mark = CexS().Params.CreditLowWaterMark;
    CexCreditTierStats& st = r.Stats[t];
    for (ULONG p = 1; p <= 2; ++p) {
        if ((ports & (1u << (p - 1))) == 0) continue;
        const ULONG now = --r.Count[t][p];
        const ULONGLONG low = static_cast<ULONGLONG>(st.Granted[p]) * mark / 100 + 1;
        if (now < low) *ask |= 1u << (p - 1);
        ++st.Charged[p];
        if (now < st.Lowest[p]) st.Lowest[p] = now;
    }
}

void ClearPortStatistics(CexCreditRecord& r, ULONG port) {
    for (CexCreditTierStats& st : r.Stats) {
        st.Charged[port] = st.Refused[port] = st.GivenBack[port] = st.Granted[port] = st.Lowest[port] = 0;
    }
    r.Requests[port] = 0;
}

// The tier in a queued send's control word (flags bits 2-3).
ULONG TierOfControlWord(ULONG controlWord) { return (controlWord >> 18) & 3; }

// The sends already queued that go to `port`, tallied by class and tier (tier 0 and the
// transport's own packets are never charged).
void TallyQueued(PLIST_ENTRY head, ULONG port, ULONG (&tally)[CEX_CREDIT_CLASSES][CEX_CREDIT_TIERS]) {
    for (PLIST_ENTRY l = ListFlink(head); l != head; l = ListFlink(l)) {
        const CexPacketDescriptor* pd = CONTAINING_RECORD(l, CexPacketDescriptor, QueueLinks);
        const ULONG tier = TierOfControlWord(pd->ControlWord);
        if (tier == 0 || IsTransportPacket(pd)) continue;
        if ((WantedPorts(pd->SendState) & (1u << (port - 1))) == 0) continue;
        ++tally[CexCreditClassOf(CexGetPacketHeader(pd).xrn.sourceClientId)][tier - 1];
    }
}

// The tallied sends charged on a port that joined after their charge. The port's new block
// counts nothing for sends it cannot hold: a count stays at 0 rather than wrap, and the shortfall
// shows as refusals.
void ChargeTally(ULONG port, const ULONG (&tally)[CEX_CREDIT_CLASSES][CEX_CREDIT_TIERS]) {
    for (ULONG c = 0; c < CEX_CREDIT_CLASSES; ++c) {
        CexCreditRecord& r = CexS().Credit[c];
        RecordLock lock(r);
        for (ULONG t = 0; t < CEX_CREDIT_TIERS; ++t) {
            CexCreditTierStats& st = r.Stats[t];
            const ULONG charged = tally[c][t] < r.Count[t][port] ? tally[c][t] : r.Count[t][port];
            r.Count[t][port] -= charged;
            st.Charged[port] += charged;
            st.Refused[port] += tally[c][t] - charged;
            if (r.Count[t][port] < st.Lowest[port]) st.Lowest[port] = r.Count[t][port];
        }
    }
}

}  // namespace

CexCreditClass CexCreditClassOf(ULONG clientId) {
    if (clientId == 13) return CEX_CREDIT_SCSI;
    if (clientId == 11) return CEX_CREDIT_ETHERNET;
    return CEX_CREDIT_GENERAL;
}

ULONG CexNextControlSequence() {
    CexState& s = CexS();
    if (s.Mode == CEX_MODE_DUAL_LOCKSTEP) return 0;
    s.ControlSequence = s.ControlSequence + 1 == 0 ? 1 : s.ControlSequence + 1;
    return s.ControlSequence;
}

namespace {

// The check and charge on `r`; the ports that should ask for credit are added to *ask.
LONG ChargeOn(CexPacketDescriptor* pd, CexCreditRecord& r, bool takeLock, ULONG* ask) {
    CexState& s = CexS();
    CexCount(CEXG_poolAllocationsAttempts);
    const ULONG size = SizeOf(pd);
    LONG tier = -1;
    RecordLock lock(r, takeLock);
    if (size > r.SizeLimit[2]) Internal(__LINE__, static_cast<ULONG>(STATUS_VLX_CEX_PACKET_TOO_LARGE), size, r.SizeLimit[2]);
    const ULONG ports = WantedPorts(pd->SendState) & ActivePorts();
    const ULONG needed = size <= r.SizeLimit[0] ? 0 : size <= r.SizeLimit[1] ? 1 : 2;
    for (ULONG t = needed; t < CEX_CREDIT_TIERS; ++t) {
        bool refused = false;
        // Fault insertion: tier 3 refused as though no port had its credit.
        const bool forced = t == 2 && CexFistFires(CEX_FIST_CREDIT_TIER_3);
        for (ULONG p = 1; p <= 2; ++p) {
            if ((ports & (1u << (p - 1))) == 0 || (r.Count[t][p] != 0 && !forced)) continue;
            ++r.Stats[t].Refused[p];
            *ask |= 1u << (p - 1);
            refused = true;
        }
        if (!refused) {
            Charge(r, t, ports, ask);
            CexCount(kAllocations[t]);
            CountPromotion(needed, t);
            tier = static_cast<LONG>(t + 1);
            break;
        }
        CexCount(kFailures[t]);
        if (s.Params.PoolPromotion == 0) break;
    }
    return tier;
}

void AddPiggybacked(ULONG port, const PacketHeader& header, bool takeLock) {
    CexState& s = CexS();
    if (header.word5 == 0 || (port != 1 && port != 2)) return;
    // A port out of service had its credits cleared; what it still returns is not counted again.
    if ((ActivePorts() & (1u << (port - 1))) == 0) return;
    CexCreditRecord& r = s.Credit[CexCreditClassOf(header.xrn.sourceClientId)];
    ULONG available = 0;
    {
        RecordLock lock(r, takeLock);
        for (ULONG t = 0; t < CEX_CREDIT_TIERS; ++t) {
            const ULONG n = (header.word5 >> (8 * (t + 1))) & 0xFF;
            if (n == 0) continue;
            r.Count[t][port] += n;
            CexCount(kReturns[t], static_cast<LONG>(n));
            available |= 1u << t;
        }
    }
    for (ULONG t = 0; t < CEX_CREDIT_TIERS; ++t) {
        if (available & (1u << t)) SetAvailable(t);
    }
}

}  // namespace

LONG CexChargeCredit(CexPacketDescriptor* pd) {
    CexState& s = CexS();
    if (IsTransportPacket(pd) || s.StartupComplete == 0) return 0;
    const UCHAR client = CexGetPacketHeader(pd).xrn.sourceClientId;
    ULONG ask = 0;
    const LONG tier = ChargeOn(pd, s.Credit[CexCreditClassOf(client)], true, &ask);
    if (ask != 0) CexSendCreditRequest(ask, client);
    return tier;
}

LONG CexDumpChargeCredit(CexPacketDescriptor* pd) {
    CexState& s = CexS();
    if (IsTransportPacket(pd) || s.StartupComplete == 0) return 0;
    ULONG ask = 0;
    return ChargeOn(pd, s.Credit[CEX_CREDIT_SCSI], false, &ask);
}

void CexReturnCredit(CexPacketDescriptor* pd) {
    CexState& s = CexS();
    const ULONG tier = pd->CreditTier;
    if (tier < 1 || tier > CEX_CREDIT_TIERS || IsTransportPacket(pd)) return;
    const ULONG t = tier - 1;
    // Only the ports the send was charged on: a credit given back on another would let a later
    // send past that IOP's free buffers.
    const ULONG ports = WantedPorts(pd->SendState) & ActivePorts();
    CexCreditRecord& r = s.Credit[CexCreditClassOf(CexGetPacketHeader(pd).xrn.sourceClientId)];
    {
        RecordLock lock(r);
        for (ULONG p = 1; p <= 2; ++p) {
            if ((ports & (1u << (p - 1))) == 0) continue;
            ++r.Count[t][p];
            ++r.Stats[t].GivenBack[p];
        }
    }
    SetAvailable(t);
}

void CexAddPiggybackedCredit(ULONG port, const PacketHeader& header) { AddPiggybacked(port, header, true); }

void CexDumpAddPiggybackedCredit(ULONG port, const PacketHeader& header) { AddPiggybacked(port, header, false); }

void CexApplyCreditGrant(ULONG port, const UCHAR* block) {
    CexState& s = CexS();
    if (port != 1 && port != 2) return;
    if ((ActivePorts() & (1u << (port - 1))) == 0) return;
    constexpr CexCreditClass kOrder[3] = {CEX_CREDIT_GENERAL, CEX_CREDIT_SCSI, CEX_CREDIT_ETHERNET};
    for (CexCreditClass c : kOrder) {
        CexCreditRecord& r = s.Credit[c];
        const UCHAR* counts = block + 24 * c + 12;
        ULONG available = 0;
        {
            RecordLock lock(r);
            for (ULONG t = 0; t < CEX_CREDIT_TIERS; ++t) {
                r.Count[t][port] += wire::LoadU32(counts + 4 * t);
                if (r.Count[t][port] != 0) available |= 1u << t;
            }
        }
        for (ULONG t = 0; t < CEX_CREDIT_TIERS; ++t) {
            if (available & (1u << t)) SetAvailable(t);
        }
    }
}

void CexActivatePortCredit(ULONG port, const UCHAR* block) {
    CexState& s = CexS();
    if (port != 1 && port != 2) return;
    for (ULONG c = 0; c < CEX_CREDIT_CLASSES; ++c) {
        CexCreditRecord& r = s.Credit[c];
        const UCHAR* b = block + 24 * c;
        ULONG available = 0;
        {
            RecordLock lock(r);
            for (ULONG t = 0; t < CEX_CREDIT_TIERS; ++t) {
                const ULONG limit = wire::LoadU32(b + 4 * t);
                r.PortSizeLimit[t][port] = limit;
                if (r.SizeLimit[t] == 0 || r.SizeLimit[t] > limit) r.SizeLimit[t] = limit;
                r.Count[t][port] += wire::LoadU32(b + 12 + 4 * t);
                r.Stats[t].Granted[port] = r.Count[t][port];
                r.Stats[t].Lowest[port] = r.Count[t][port];
                if (r.Count[t][port] != 0) available |= 1u << t;
            }
        }
        for (ULONG t = 0; t < CEX_CREDIT_TIERS; ++t) {
            if (available & (1u << t)) SetAvailable(t);
        }
    }
    CexListHeads& h = CexHeads();
    ULONG tally[CEX_CREDIT_CLASSES][CEX_CREDIT_TIERS] = {};
    {
        ListLock lock(&h.SendWaitLock);
        TallyQueued(&h.SendWait, port, tally);
    }
    {
        // The DMA-ready queue's lock is taken at HIGH_LEVEL by the interlocked list calls of the
        // send-done interrupt: it is held here the same way.
        const bool locked = s.Mode != CEX_MODE_SINGLE_LOCKSTEP;
        KIRQL old = 0;
        if (locked) {
            KeRaiseIrql(HIGH_LEVEL, &old);
            KeAcquireSpinLockAtDpcLevel(&h.DmaReadyLock);
        }
        TallyQueued(&h.DmaReady, port, tally);
        if (locked) {
            KeReleaseSpinLockFromDpcLevel(&h.DmaReadyLock);
            KeLowerIrql(old);
        }
    }
    ChargeTally(port, tally);
}

void CexClearPortCredit(ULONG port) {
    CexState& s = CexS();
    if (port != 1 && port != 2) return;
    const ULONG other = 3 - port;
    for (CexCreditRecord& r : s.Credit) {
        RecordLock lock(r);
        for (ULONG t = 0; t < CEX_CREDIT_TIERS; ++t) {
            r.SizeLimit[t] = r.PortSizeLimit[t][other];
            r.PortSizeLimit[t][port] = 0;
            r.Count[t][port] = 0;
        }
        ClearPortStatistics(r, port);
    }
}

void CexSendCreditRequest(ULONG ports, ULONG clientId) {
    CexState& s = CexS();
    CexBreakpoint(24, "CexSendCreditRequest");
    if (s.CreditThrottle != 0) return;
    s.CreditThrottle = s.Params.CreditRequestThrottle;
    CexPacketDescriptor* pd = CexTakeInternalPD();
    if (pd == nullptr) return;
    PUCHAR body = pd->Transaction;
    std::memset(body, 0, kCreditRequestBody);
    wire::StoreU32(body, 0);
    wire::StoreU32(body + 4, kCreditRequestSubtype);
    body[8] = static_cast<UCHAR>(clientId);
    PacketHeader h;
    h.kind = PACKET_KIND_TRANSPORT_CONTROL;
    h.length = kCreditRequestBody;
    h.routingWord.value = ROUTING_ONE_WAY;
    h.xrn = Xrn{38, CEX_CONTROL_CLIENT, 0, CexNextControlSequence()};
    CexSetPacketHeader(pd, h);
    pd->SendState = CEX_SEND_ALL_ACTIVE;
    pd->InternalFlags |= CEX_IF_TRANSPORT_PACKET;
    const NTSTATUS st = CexStartPacketSend(pd);
    if (st != STATUS_SUCCESS) Internal(__LINE__, static_cast<ULONG>(st), ports, clientId);
    CexCount(CEXG_creditRequestsMsgsSent);
    CexCreditRecord& r = s.Credit[CexCreditClassOf(clientId)];
    RecordLock lock(r);
    for (ULONG p = 1; p <= 2; ++p) {
        if (ports & (1u << (p - 1))) ++r.Requests[p];
    }
}

void CexCreditQuantumTick() {
    CexState& s = CexS();
    if (s.CreditThrottle != 0) --s.CreditThrottle;
}

void CexCreditStatistics(CexCreditClass c, ULONG* words) {
    CexCreditRecord& r = CexS().Credit[c];
    RecordLock lock(r);
    ULONG n = 0;
    for (ULONG p = 1; p <= 2; ++p) {
        for (ULONG t = 0; t < CEX_CREDIT_TIERS; ++t) {
            const CexCreditTierStats& st = r.Stats[t];
            const ULONG values[6] = {r.PortSizeLimit[t][p], r.Count[t][p], st.Charged[p],
                                     st.Refused[p], st.Lowest[p], st.Granted[p]};
            for (ULONG v : values) words[n++] = v;
        }
        words[n++] = r.Requests[p];
    }
}

std::string CexCreditStatisticName(CexCreditClass c, ULONG index) {
    static constexpr const char* kClass[3] = {"Scsi", "Eth", "General"};
    static constexpr const char* kTier[3] = {"Small", "Medium", "Large"};
    static constexpr const char* kWord[6] = {"PoolSize", "PoolCredits", "PoolAllocs", "PoolAllocFailures",
                                             "PoolMinimum", "PoolLastInitial"};
    if (c >= CEX_CREDIT_CLASSES || index >= CEX_CREDIT_STAT_WORDS) return {};
    const ULONG port = index / 19 + 1, within = index % 19;
    std::string name = "Iop" + std::to_string(port) + kClass[c];
    if (within == 18) return name + "PoolCreditRequests";
    return name + kTier[within / 6] + kWord[within % 6];
}
