// WorkloadResponderSeam: the IOPs' end of the guest workload (workload.h).
#include <cstring>
#include <exception>
#include <span>

#include "include/status.h"
#include "include/transaction.h"
#include "include/wire.h"
#include "platform/nt/dbg.h"
#include "platform/nt/image_lookup.h"
#include "platform/nt/ke.h"
#include "sim/dslseam/dsl_seam.h"
#include "sim/workload/workload.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/vlxmon.h"

namespace workload {

namespace {

// An answer sent to the CEs (or held back) and not yet acknowledged by their tack: what it takes
// to send it again.
struct KeptAnswer {
    bool used = false;
    bool held = false;  // made while a flush was in flight: not sent yet
    PacketHeader header;
    TransactionHeader transaction;
    UCHAR data[kRecordBytes] = {};
};

constexpr ULONG kKeptAnswers = 64;

enum FlushState : ULONG {
    FLUSH_NONE = 0,
    FLUSH_PENDING = 1,  // an IOP was removed: the flush is being made
    FLUSH_SENT = 2,     // answers are held until the CEs acknowledge the flush
};

struct ResponderState : platform::ImageData {
    KSPIN_LOCK lock{};
    KDPC flushDpc{};
    KDPC forgetDpc{};
    bool sawCeRequest = false;
    ULONG flushState = FLUSH_NONE;
    ULONG removedIop = 0;
    Xrn flushXrn;
    KeptAnswer kept[kKeptAnswers];
    WorkloadResponderCounts counts;
};

ResponderState& R() { return platform::CurrentImageData<ResponderState>(); }

// A stop of the machine unwinds through here from any platform call: the stopped machine's lock is
// left as it is.
class Lock {
public:
    explicit Lock(ResponderState& s) : s_(s) { KeAcquireSpinLock(&s_.lock, &old_); }
    ~Lock() noexcept(false) {
        if (std::uncaught_exceptions() == 0) KeReleaseSpinLock(&s_.lock, old_);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    ResponderState& s_;
    KIRQL old_ = 0;
};

class Responder final : public platform::Driver {
public:
    NTSTATUS DriverEntry(DRIVER_OBJECT*, PUNICODE_STRING) override;
};

ULONG OwnIop() { return VlxScp_GetIopId(); }

// The flush class names its sender in bits 8-11, which the CEs do not look at: the IOP's index + 1.
USHORT OwnFlushBase() { return static_cast<USHORT>((IopIndex(OwnIop()) + 1) << 8); }

// An answer as a new packet to the CEs.
NTSTATUS SendKept(const KeptAnswer& a) {
    IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(kRecordBytes, 0);
    if (p == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    if (p->data1.buffer == nullptr || p->data1.lengthBytes < kRecordBytes) {
        VlxIopx_DeallocatePacketResources(p);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (a.transaction.data1Length != 0) std::memcpy(p->data1.buffer, a.data, a.transaction.data1Length);
    p->node = ELEMENT_ID_ACTIVE_CES;
    p->completion = nullptr;
    p->header = a.header;
    p->transaction = a.transaction;
    const NTSTATUS status = VlxIopx_SendPacket(p);
    if (!NT_SUCCESS(status)) VlxIopx_DeallocatePacketResources(p);
    return status;
}

// Each answer is kept until the CEs acknowledge it, so that it can be given again after a flush;
// while a flush is in flight it is only kept. With every place taken it goes unkept.
void Answer(ResponderState& s, IopPacketDescriptor* p, NTSTATUS status, ULONG data1Length) {
    p->completion = nullptr;
    p->transaction.data1Length = data1Length;
    p->transaction.data2Length = 0;
    p->transaction.status = status;
    p->header.length = static_cast<ULONG>(TransactionHeader::kSize) + data1Length;
    p->header.routingWord.value = p->header.routingWord.ForReply().value | ROUTING_TACK_REQUESTED;
    KeptAnswer* a = nullptr;
    for (KeptAnswer& k : s.kept) {
        if (!k.used) {
            a = &k;
            break;
        }
    }
    const bool hold = s.flushState != FLUSH_NONE;
    if (a == nullptr) {
        ++s.counts.unkept;
        DbgPrint("%s: no place to keep the answer to sequence %u\n", kResponderServiceName,
                 static_cast<unsigned>(p->header.xrn.sequence));
    } else {
        a->used = true;
        a->held = hold;
        a->header = p->header;
        a->transaction = p->transaction;
        if (data1Length != 0) std::memcpy(a->data, p->data1.buffer, data1Length);
        if (hold) {
            ++s.counts.held;
            VlxIopx_DeallocatePacketResources(p);
            return;
        }
    }
    if (!NT_SUCCESS(VlxIopx_SendPacket(p))) VlxIopx_DeallocatePacketResources(p);
}

// A record is read only within the bytes that arrived: a request shorter than a record, or with no
// message buffer that holds it, is answered with an error and no data.
void Receive(UCHAR, IopPacketDescriptor* p) {
    if (p->header.kind != PACKET_KIND_TRANSACTION || p->header.routingWord.OneWay()) {
        VlxIopx_DeallocatePacketResources(p);
        return;
    }
    ResponderState& s = R();
    Lock lock(s);
    s.sawCeRequest = true;
    const ULONG arrived = p->transaction.data1Length;
    auto* bytes = static_cast<UCHAR*>(p->data1.buffer);
    if (arrived < kRecordBytes || bytes == nullptr || p->data1.addressingType != BUFFER_ADDRESS_SYSTEM_VIRTUAL ||
        p->data1.lengthBytes < arrived || p->header.length < TransactionHeader::kSize + arrived) {
        DbgPrint("%s: a request of %u message bytes holds no record\n", kResponderServiceName, static_cast<unsigned>(arrived));
        Answer(s, p, STATUS_INVALID_PARAMETER, 0);
        return;
    }
    const ULONG sequence = wire::LoadU32(bytes);
    const ULONG hash = wire::LoadU32(bytes + 4);
    const ULONGLONG stamp = wire::LoadU64(bytes + 8);
    DbgPrint("%s: workload record seq=%u hash=0x%08X tsc=0x%016llX\n", kResponderServiceName, static_cast<unsigned>(sequence),
             static_cast<unsigned>(hash), static_cast<unsigned long long>(stamp));
    // The same answer from every IOP: what the record said, and the mark.
    wire::StoreU32(bytes + 8, kAnswerMark);
    wire::StoreU32(bytes + 12, 0);
    Answer(s, p, STATUS_SUCCESS, kRecordBytes);
}

// The flush is acknowledged: every answer not yet acknowledged counts as sent to this IOP alone and
// goes again, the held ones for the first time.
void FlushDone(ResponderState& s) {
    const ULONG own = OwnIop();
    for (KeptAnswer& a : s.kept) {
        if (!a.used) continue;
        a.header.routingWord.value = (a.header.routingWord.value & ~(ROUTING_SENT_TO_MASK | ROUTING_ANSWERS_MASK)) |
                                     RoutingWord::SentMark(own) | RoutingWord::AnswerMark(own);
        a.held = false;
        ++s.counts.answeredAgain;
        const NTSTATUS status = SendKept(a);
        if (!NT_SUCCESS(status)) {
            DbgPrint("%s: the answer to sequence %u not sent again, status 0x%08X\n", kResponderServiceName,
                     static_cast<unsigned>(a.header.xrn.sequence), static_cast<unsigned>(status));
        }
    }
    s.flushState = FLUSH_NONE;
    DbgPrint("%s: the flush for IOP %u is acknowledged\n", kResponderServiceName, static_cast<unsigned>(s.removedIop));
}

// A tack from the CEs: the flush's ends it, a request's drops its kept answer.
void Tacked(const TackListEntry& entry) {
    ResponderState& s = R();
    Lock lock(s);
    if (entry.type != TACK_ENTRY_REQUEST) return;
    if (s.flushState == FLUSH_SENT && entry.xrn == s.flushXrn) {
        FlushDone(s);
        return;
    }
    for (KeptAnswer& a : s.kept) {
        if (a.used && a.header.xrn == entry.xrn) {
            a = KeptAnswer{};
            ++s.counts.tacked;
            return;
        }
    }
}

// The client flush for the removed IOP, behind every answer this IOP has sent; answers wait for its
// acknowledgement. Nothing to flush before the CEs' first request.
void SendFlush(KDPC*, PVOID, PVOID removed, PVOID) {
    ResponderState& s = R();
    Lock lock(s);
    // One flush at a time: a second IOP that leaves meanwhile leaves this one as it is.
    if (s.flushState != FLUSH_NONE || !s.sawCeRequest) return;
    s.flushState = FLUSH_PENDING;
    s.removedIop = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(removed));
    s.flushXrn = Xrn{kWorkloadProviderId, 0, static_cast<USHORT>(FlushXrnMiddleField(FLUSH_TYPE_CLIENT, 0) + OwnFlushBase()),
                     s.removedIop};
    IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(FlushPacketBody::kSize, 0);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (p != nullptr && p->data1.buffer != nullptr && p->data1.lengthBytes >= FlushPacketBody::kSize) {
        FlushPacketBody body;
        body.flushType = FLUSH_TYPE_CLIENT;
        body.providerId = kWorkloadProviderId;
        (void)body.Encode(std::span<std::uint8_t>(static_cast<std::uint8_t*>(p->data1.buffer), FlushPacketBody::kSize));
        p->node = ELEMENT_ID_ACTIVE_CES;
        p->completion = nullptr;
        p->header.kind = PACKET_KIND_FLUSH;
        p->header.length = FlushPacketBody::kSize;
        p->header.xrn = s.flushXrn;
        p->header.routingWord.value = ROUTING_TACK_REQUESTED;
        status = VlxIopx_SendPacket(p);
    }
    if (NT_SUCCESS(status)) {
        s.flushState = FLUSH_SENT;
        ++s.counts.flushes;
        DbgPrint("%s: flush for IOP %u sent\n", kResponderServiceName, static_cast<unsigned>(s.removedIop));
        return;
    }
    if (p != nullptr) VlxIopx_DeallocatePacketResources(p);
    // Without its flush nothing can be acknowledged: the held answers go as they are.
    DbgPrint("%s: flush for IOP %u not sent, status 0x%08X\n", kResponderServiceName, static_cast<unsigned>(s.removedIop),
             static_cast<unsigned>(status));
    s.flushState = FLUSH_NONE;
    for (KeptAnswer& a : s.kept) {
        if (!a.used || !a.held) continue;
        a.held = false;
        (void)SendKept(a);
    }
}

// The monitor's notices may come synchronised with the transports: each only queues its DPC. The
// answers sent before the flush goes out reach the CEs before it.
void IopRemoved(UCHAR, ULONG iopId) {
    if (iopId == OwnIop() || !ElementIsIop(iopId)) return;
    KeInsertQueueDpc(&R().flushDpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(iopId)), nullptr);
}

// The CE operating system ended: nothing it asked is owed any more.
void Forget(KDPC*, PVOID, PVOID, PVOID) {
    ResponderState& s = R();
    Lock lock(s);
    for (KeptAnswer& a : s.kept) a = KeptAnswer{};
    s.flushState = FLUSH_NONE;
    s.sawCeRequest = false;
}
void CeOsStopped(UCHAR) { KeInsertQueueDpc(&R().forgetDpc, nullptr, nullptr); }

NTSTATUS Join(UCHAR, ULONG) { return STATUS_VLX_DSL_JOIN_NOT_NEEDED; }
NTSTATUS Merge(UCHAR, ULONG) { return STATUS_VLX_DSL_MERGE_NOT_NEEDED; }

NTSTATUS Responder::DriverEntry(DRIVER_OBJECT*, PUNICODE_STRING) {
    ResponderState& s = R();
    KeInitializeSpinLock(&s.lock);
    KeInitializeDpc(&s.flushDpc, SendFlush, nullptr);
    KeInitializeDpc(&s.forgetDpc, Forget, nullptr);
    const NTSTATUS status =
        VlxMon_RegisterClient(kWorkloadProviderId, Receive, Join, Merge, IopRemoved, nullptr, nullptr, CeOsStopped);
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s: Unable to register with the message dispatcher.\n", kResponderServiceName);
        return status;
    }
    dslseam::DslSeamRegisterTackReceiver(kWorkloadProviderId, Tacked);
    return status;
}

}  // namespace

std::unique_ptr<platform::Driver> MakeResponder() { return std::make_unique<Responder>(); }

WorkloadResponderCounts ResponderCountsOf(sim::Machine& iop) {
    const ResponderState* s = platform::FindImageData<ResponderState>(iop);
    return s != nullptr ? s->counts : WorkloadResponderCounts{};
}

}  // namespace workload
