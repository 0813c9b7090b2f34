// The CE control messages the transport produces itself: the send of a control message by DMA
// from an internal descriptor, the time stamp of its timer, the answers to the IOPs' counter and
// credit-statistics requests, and the shutdown notice. Request words from an IOP only select
// among these; any other value does nothing, so no request indexes past the transport's blocks.
#include <cstring>

#include "include/ce_control.h"
#include "include/control_message.h"
#include "include/wire.h"
#include "platform/hal/hal.h"
#include "platform/nt/dbg.h"
#include "platform/nt/ex.h"
#include "src/cex/cex_state.h"

namespace {

constexpr const char* kFile = "cexctlm.c";
constexpr ULONG kScpClient = 25;
constexpr ULONG kLostCommunication = 0x800000;
constexpr ULONG kDebugBreakBeforeReset = 1u << 30;
constexpr ULONG kShutdownStepMs = 10;
constexpr ULONG kTimeStampBody = 24;
constexpr ULONG kCountersBody = 176;
constexpr ULONG kPacketCountersBody = 380;
constexpr ULONG kCreditStatsBody = 468;
static_assert(kCountersBody == 12 + 4 * CEX_GENERAL_COUNTERS);
static_assert(kPacketCountersBody == 8 + 4 * CEX_PACKET_COUNTERS);
static_assert(kCreditStatsBody == 12 + 4 * CEX_CREDIT_CLASSES * CEX_CREDIT_STAT_WORDS);
// An internal descriptor's message space, from its TransactionHeader on.
constexpr ULONG kInternalBodyMax = CEX_INTERNAL_MESSAGE_BYTES;

// The IOP a request came from, by the port it came on.
ULONG IopIdOfPort(ULONG port) { return port == 1 ? 17 : 18; }

PUCHAR BodyOf(CexPacketDescriptor* pd) { return pd->Transaction; }

// Spin locks outside dual-processor lockstep, where the paths are serialised.
class CreditLock {
public:
    explicit CreditLock(CexCreditRecord& r) : lock_(CexS().Mode == CEX_MODE_DUAL_LOCKSTEP ? nullptr : &r.Lock) {
        if (lock_) KeAcquireSpinLock(lock_, &old_);
    }
    ~CreditLock() {
        if (lock_) KeReleaseSpinLock(lock_, old_);
    }
    CreditLock(const CreditLock&) = delete;
    CreditLock& operator=(const CreditLock&) = delete;

private:
    PKSPIN_LOCK lock_;
    KIRQL old_ = 0;
};

// A reply of the transport's own: an internal descriptor to every active port, outside credit.
CexPacketDescriptor* TakeReply() {
    CexPacketDescriptor* pd = CexTakeInternalPD();
    if (pd == nullptr) return nullptr;
    pd->SendState = CEX_SEND_ALL_ACTIVE;
    pd->InternalFlags |= CEX_IF_TRANSPORT_PACKET;
    return pd;
}

void ArmTimeStampTimer() {
    CexState& s = CexS();
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(s.Params.TimeStampInterval) * 10000000;
    KeSetTimer(&s.TimeStampTimer, due, &s.TimeStampDpc);
}

}  // namespace

// ---- Sending by DMA -----------------------------------------------------------------------------

void CexSendCeControlMessageByDma(CexPacketDescriptor* pd, ULONG bodyBytes) {
    if (pd == nullptr || (pd->DescriptorFlags & CEX_PD_INTERNAL) == 0 || bodyBytes < ControlMessage::kHeaderSize ||
        bodyBytes > kInternalBodyMax) {
        CexInternalError(__LINE__, kFile, static_cast<ULONG>(STATUS_VLX_INVALID_ARGUMENT), bodyBytes, 0);
    }
    PacketHeader h = CexGetPacketHeader(pd);
    const UCHAR destination = h.xrn.destinationClientId != 0 ? h.xrn.destinationClientId : static_cast<UCHAR>(kScpClient);
    h.kind = PACKET_KIND_CE_CONTROL;
    h.length = bodyBytes;
    h.xrn = Xrn{destination, CEX_CONTROL_CLIENT, 0, CexNextControlSequence()};
    CexSetPacketHeader(pd, h);
    const std::span<std::uint8_t> body(BodyOf(pd), bodyBytes);
    wire::StoreU32(body.data() + ControlMessage::kChecksumOffset, 0);
    wire::StoreU32(body.data() + ControlMessage::kChecksumOffset, ControlMessageChecksum(body));
    const NTSTATUS st = CexProcessSendPacket(pd);
    if (st != STATUS_SUCCESS) CexInternalError(__LINE__, kFile, static_cast<ULONG>(st), wire::LoadU32(body.data() + 4), 0);
    CexCount(CEXP_sendNormalPriorityCeControlPktsSent);
}

// ---- Time stamps ----------------------------------------------------------------------------------

void CexProcessTimeStampDpc(KDPC*, PVOID, PVOID, PVOID) {
    CexBreakpoint(21, "CexProcessTimeStampDpc");
    // Clock ticks the lockstep engine still holds would make the time read here run behind.
    if (CexIlsClockTickCount() == 0) {
        CexCount(CEXG_processTimeStampDpcRuns);
        if (CexPacketDescriptor* pd = CexTakeInternalPD()) {
            LARGE_INTEGER system, local;
            KeQuerySystemTime(&system);
            ExSystemTimeToLocalTime(&system, &local);
            PUCHAR body = BodyOf(pd);
            wire::StoreU32(body + ControlMessage::kCodeOffset, CE_CONTROL_TIME_OF_DAY);
            wire::StoreU64(body + 8, static_cast<std::uint64_t>(system.QuadPart));
            wire::StoreU64(body + 16, static_cast<std::uint64_t>(local.QuadPart));
            pd->SendState = CEX_SEND_ALL_ACTIVE;
            CexSendCeControlMessageByDma(pd, kTimeStampBody);
            CexCount(CEXG_timeStampMsgsSent);
        }
    }
    ArmTimeStampTimer();
}

void CexStartTimeStampTimer() {
    CexState& s = CexS();
    if (s.TimeStampRunning != 0) return;
    KeInitializeTimer(&s.TimeStampTimer);
    KeInitializeDpc(&s.TimeStampDpc, &CexProcessTimeStampDpc, &s);
    s.TimeStampRunning = 1;
    ArmTimeStampTimer();
}

// ---- Counter and credit-statistics requests ------------------------------------------------------

void CexHandleRequestCexCounters(ULONG port, ULONG request) {
    CexState& s = CexS();
    CexBreakpoint(16, "CexHandleRequestCexCounters");
    switch (request) {
    case 1:
        for (LONG& c : s.General) InterlockedExchange(&c, 0);
        return;
    case 2: {
        CexPacketDescriptor* pd = TakeReply();
        if (pd == nullptr) return;  // the IOP's wait for the answer ends without one
        PUCHAR body = BodyOf(pd);
        wire::StoreU32(body + ControlMessage::kCodeOffset, CE_CONTROL_COUNTERS);
        wire::StoreU32(body + 8, IopIdOfPort(port));
        for (ULONG i = 0; i < CEX_GENERAL_COUNTERS; ++i) wire::StoreU32(body + 12 + 4 * i, static_cast<ULONG>(s.General[i]));
        CexSendCeControlMessageByDma(pd, kCountersBody);
        return;
    }
    case 3:
        for (LONG& c : s.Packet) InterlockedExchange(&c, 0);
        return;
    case 4: {
        PUCHAR body = CexHost<UCHAR>(s.MessageBuffers[0]) + 4 + PacketHeader::kSize;
        for (ULONG i = 0; i < CEX_PACKET_COUNTERS; ++i) wire::StoreU32(body + 8 + 4 * i, static_cast<ULONG>(s.Packet[i]));
        CexSendCeControlMessage(CE_CONTROL_DIVERGENT_COUNTERS, port, kPacketCountersBody);
        return;
    }
    default:
        return;
    }
}

void CexHandleRequestCexCreditStats(ULONG port, ULONG request) {
    CexState& s = CexS();
    CexBreakpoint(26, "CexHandleRequestCexCreditStats");
    if (request == 1) {
        for (CexCreditRecord& r : s.Credit) {
            CreditLock lock(r);
            for (ULONG t = 0; t < CEX_CREDIT_TIERS; ++t) {
                CexCreditTierStats& st = r.Stats[t];
                for (ULONG p = 1; p <= 2; ++p) {
                    st.Charged[p] = st.Refused[p] = st.GivenBack[p] = 0;
                    // The lowest count seen starts again from the count now; the grant stays.
                    st.Lowest[p] = r.Count[t][p];
                }
            }
            for (ULONG& n : r.Requests) n = 0;
        }
        return;
    }
    if (request != 2) return;
    CexPacketDescriptor* pd = TakeReply();
    if (pd == nullptr) return;
    PUCHAR body = BodyOf(pd);
    wire::StoreU32(body + ControlMessage::kCodeOffset, CE_CONTROL_CREDIT_STATS);
    wire::StoreU32(body + 8, IopIdOfPort(port));
    ULONG words[CEX_CREDIT_STAT_WORDS];
    for (ULONG c = 0; c < CEX_CREDIT_CLASSES; ++c) {
        CexCreditStatistics(static_cast<CexCreditClass>(c), words);
        for (ULONG i = 0; i < CEX_CREDIT_STAT_WORDS; ++i) {
            wire::StoreU32(body + 12 + 4 * (c * CEX_CREDIT_STAT_WORDS + i), words[i]);
        }
    }
    CexSendCeControlMessageByDma(pd, kCreditStatsBody);
}

// ---- The shutdown notice ----------------------------------------------------------------------------

void CexShutdownNotification() {
    CexState& s = CexS();
    if (s.Params.Debug & kDebugBreakBeforeReset) ZicApiDisableInterrupts(&CexAdapter(), kLostCommunication);
    s.Params.MemorySweepState = 1;
    auto* pd = CexHost<CexPacketDescriptor>(s.PresetShutdown);
    if (pd == nullptr) return;
    // A notice still on its way is waited for again, never queued twice.
    if (s.ShutdownAnnounced == 0) {
        s.ShutdownAnnounced = 1;
        wire::StoreU32(BodyOf(pd) + 8, 2);
        pd->SendState = CEX_SEND_ALL_ACTIVE;
        CexSendCeControlMessageByDma(pd, CeControlBodySize(CE_CONTROL_OS_SHUTDOWN));
    }
    for (ULONG waited = 0; s.ShutdownAnnounced != 0 && waited < s.Params.ShutdownWaitTime; waited += kShutdownStepMs) {
        if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
            LARGE_INTEGER step;
            step.QuadPart = -static_cast<LONGLONG>(kShutdownStepMs) * 10000;
            KeDelayExecutionThread(KernelMode, FALSE, &step);
        } else {
            KeStallExecutionProcessor(kShutdownStepMs * 1000);
        }
    }
}
