// The credit flow on a simulated IOP whose card is cabled to two CE cards driven by the test: the
// credits the monitor fetches, the credit messages the CE pair receives when the pools owe them,
// the answers to the CEs' transport control messages, and the reclaim when the last Active port
// leaves Active, as the CEs and the monitor see them.
#include <gtest/gtest.h>

#include "include/status.h"
#include "include/wire.h"
#include "sim/cemodel/receive.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"
#include "src/mon/vlxmon.h"
#include "src/zicapi/tests/zic_fixture.h"
#include "src/zicx/tests/zicx_fixture.h"

namespace {

using namespace zicxtest;
namespace zic = platform::zic;

constexpr UCHAR kClient = 40;
constexpr UCHAR kScsi = 13;

// The client keeps what it gets until the test releases it.
std::vector<IopPacketDescriptor*>* g_kept = nullptr;
void Keep(UCHAR, IopPacketDescriptor* p) {
    if (g_kept != nullptr) {
        g_kept->push_back(p);
        return;
    }
    VlxIopx_DeallocatePacketResources(p);
}
NTSTATUS Join(UCHAR, ULONG) { return STATUS_SUCCESS; }
NTSTATUS Merge(UCHAR, ULONG) { return STATUS_SUCCESS; }

// A message as a CE's transport hands it to its card.
struct Msg {
    ULONG nibble = 8;   // 8: the pair's compared stream
    ULONG kind = PACKET_KIND_TRANSACTION;
    ULONG selector = 0;  // the size selector of a credited message
    UCHAR source = kClient, destination = kClient;
    ULONG sequence = 0;  // Xrn sequence
    std::vector<std::uint8_t> body = std::vector<std::uint8_t>(16, 1);  // data1 of a transaction
};

std::vector<std::uint8_t> Wire(const Msg& m) {
    const bool transaction = m.kind == PACKET_KIND_TRANSACTION;
    std::vector<std::uint8_t> body;
    if (transaction) {
        body.assign(36, 0);
        wire::StoreU32(body.data() + 12, static_cast<ULONG>(m.body.size()));
    }
    body.insert(body.end(), m.body.begin(), m.body.end());
    ULONG cw = 0;
    ZicApiMakeControlWord(&cw, 6, m.nibble, static_cast<ULONG>(PacketHeader::kSize + body.size()),
                          (transaction ? 1 : 0) | m.selector << 2);
    std::vector<std::uint8_t> out(4 + (cw & 0xFFFF) * 4, 0);
    wire::StoreU32(out.data(), cw);
    PacketHeader h;
    h.kind = m.kind;
    h.length = static_cast<ULONG>(body.size());
    h.xrn.destinationClientId = m.destination;
    h.xrn.sourceClientId = m.source;
    h.xrn.sequence = m.sequence;
    h.SealHeaderChecksum();
    h.Encode(std::span(out.data() + 4, PacketHeader::kSize));
    std::memcpy(out.data() + 40, body.data(), body.size());
    return out;
}

// A transport control message of the CE transport (client 27 to client 38).
Msg Control(ULONG subtype, int classByte = -1, ULONG sequence = 0) {
    Msg m{.kind = PACKET_KIND_TRANSPORT_CONTROL, .source = 27, .destination = 38, .sequence = sequence};
    m.body.assign(classByte >= 0 ? 9 : 8, 0);
    wire::StoreU32(m.body.data() + 4, subtype);
    if (classByte >= 0) m.body[8] = static_cast<std::uint8_t>(classByte);
    return m;
}

// A credit message as the CE reads it: per class {capacities, credits} of the three sizes.
struct Credits {
    ULONG subtype = 0;
    ULONG capacity[3][3] = {};
    ULONG credits[3][3] = {};
};
Credits Decode(const cemodel::Incoming& m) {
    Credits c;
    if (m.body.size() < kZicxCreditBodyBytes) return c;
    c.subtype = wire::LoadU32(m.body.data() + 4);
    for (int k = 0; k < 3; ++k) {
        for (int s = 0; s < 3; ++s) {
            c.capacity[k][s] = wire::LoadU32(m.body.data() + 8 + k * 24 + s * 4);
            c.credits[k][s] = wire::LoadU32(m.body.data() + 8 + k * 24 + 12 + s * 4);
        }
    }
    return c;
}

class ZicxCredit : public ZicxFixture {
protected:
    explicit ZicxCredit(std::uint64_t seed = 1) : ZicxFixture(seed) { g_kept = &kept_; }
    ~ZicxCredit() override {
        g_kept = nullptr;
        if (iop_ != nullptr) iop_->SetStopHook(nullptr);
    }

    // IOP1 with the transport and the client, the two CE cards; both links Active.
    void Build(int processors = 1) {
        iop_ = &BootIop(1, true, nullptr, -1, processors);
        for (int c = 1; c <= 2; ++c) {
            BootCeCard(ce_[c], c);
        }
        OnIop(*iop_, [&] {
            z_ = ZicxCurrent();
            ASSERT_NE(z_, nullptr);
            ASSERT_EQ(VlxMon_RegisterClient(kClient, Keep, Join, Merge, nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
        });
        iop_->SetStopHook([this](sim::StopCause) { z_ = nullptr; });
        for (int c = 1; c <= 2; ++c) {
            ASSERT_EQ(SetLink(c, LINK_STATE_READY), STATUS_SUCCESS);
            ASSERT_EQ(SetLink(c, LINK_STATE_ONLINE), STATUS_SUCCESS);
            ASSERT_EQ(SetLink(c, LINK_STATE_ACTIVE), STATUS_SUCCESS);
            OnCe(c, [&] { ZicApiSetPortState(&ce_[c].adapter, 1, zic::PORT_ACTIVE, nullptr); });
        }
    }

    // The monitor's command for CE c's link, as the SCP gives it.
    NTSTATUS SetLink(int c, ULONG linkState) {
        const ULONG link = CeIopLinkId(ELEMENT_ID_IOP1, static_cast<ULONG>(c));
        return Synchronized(*iop_, [&] { return Iopx_SetPathState(link, linkState); });
    }

    // The transport's own answer to a path command, as the monitor gets it.
    NTSTATUS PathControl(ULONG port, ULONG command) {
        return Synchronized(*iop_, [&] { return ZicxPathControl(z_->deviceObject, port, command); });
    }

    // The monitor's credit fetch (service table 0x5C), from a thread at passive level.
    NTSTATUS Fetch(ULONG out[18]) {
        NTSTATUS s = STATUS_PENDING;
        OnIop(*iop_, [&] { s = z_->serviceTable.CreditFetch(z_->deviceObject, out); }, sim::kNsPerMs);
        return s;
    }
    void FetchAll() {
        ULONG out[18];
        ASSERT_EQ(Fetch(out), STATUS_SUCCESS);
    }

    // The client gives back the first `n` packets it keeps.
    void ReleaseKept(std::size_t n) {
        ASSERT_LE(n, kept_.size());
        std::vector<IopPacketDescriptor*> now(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(n));
        kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(n));
        OnIop(*iop_, [&] {
            for (IopPacketDescriptor* p : now) VlxIopx_DeallocatePacketResources(p);
        }, 5 * sim::kNsPerMs);
    }

    void OnCe(int c, const std::function<void()>& body) { OnUntilDone(*ce_[c].machine, body); }

    // CE c sends the messages back to back.
    void CeSend(int c, const std::vector<std::vector<std::uint8_t>>& messages) { SendFromCe(ce_[c], messages, 0); }
    // Both CEs send the same compared messages; the world runs 20 ms after.
    void PairSend(const std::vector<Msg>& messages) {
        std::vector<std::vector<std::uint8_t>> wired;
        for (const Msg& m : messages) wired.push_back(Wire(m));
        CeSend(1, wired);
        CeSend(2, wired);
        RunFor(20 * sim::kNsPerMs);
        SettleAll();
    }
    void CePriority(int c, const Msg& m) {
        std::vector<std::uint8_t> bytes = Wire(m);
        ULONG cw = wire::LoadU32(bytes.data());
        wire::StoreU32(bytes.data(), (cw & 0x0FFFFFFF & ~0x0F000000u) | 4u << 28 | 1u << 24);
        SendPriorityFromCe(ce_[c], bytes, 10 * sim::kNsPerMs);
    }

    // What CE c's card took from IOP1 (its port 1) since the last look, checked as the CE's
    // transport checks it; the SCP's own messages left out.
    std::vector<cemodel::Incoming> Received(int c) {
        std::vector<cemodel::Incoming> out;
        zictest::Node& n = ce_[c];
        OnCe(c, [&] {
            for (;;) {
                ULONG packet = 0, end = 0, bits = 0;
                PULONG entry = nullptr;
                if (ZicApiGetReceiveEntry(&n.adapter, 1, &cursor_[c], &packet, &end, &entry, &bits) != STATUS_SUCCESS) break;
                const ULONG bytes = ZicApiControlWordLength(entry) + 4;
                std::uint8_t* buffer = n.arena.Take(bytes + 8);
                std::uint8_t* chain = n.arena.Take(8 * 8, 8);
                std::uint8_t* cur = chain;
                ULONG room = 8;
                ZicApiBuildDmaEntries(&n.adapter, reinterpret_cast<ULONG_PTR>(buffer), bytes + 4, ZIC_DMA_VIRTUAL, &cur, &room,
                                      ZIC_DMA_ANY_ALIGNMENT, TRUE);
                ZicDmaList list;
                ZicApiInitDmaList(&n.adapter, &list, 1, n.arena.Take(64), 64);
                ZicApiAddDmaSegment(&list, n.Phys(chain), packet, 0, 0, bytes, nullptr);
                ZicApiAckInterrupts(&n.adapter, 0x2);
                ZicApiStartDmaList(&n.adapter, &list);
                EXPECT_EQ(ZicApiWaitConditionPolled(&n.adapter, 8, 100), STATUS_SUCCESS);
                ZicApiSetReceiveQueueReadPointer(&n.adapter, 1, end);
                cemodel::Incoming m;
                EXPECT_EQ(cemodel::CheckIncoming(c, buffer, bytes, false, &m), "") << "CE" << c;
                if (m.header.xrn.sourceClientId != 25) out.push_back(std::move(m));
            }
        });
        return out;
    }

    std::vector<std::pair<USHORT, UCHAR>> Records() {
        std::vector<std::pair<USHORT, UCHAR>> kinds;
        if (z_ == nullptr) return kinds;
        const LONG last = z_->traceIndex;
        for (LONG i = traceSeen_ + 1; i <= last; ++i) {
            const ZicxTraceEntry& e = z_->trace[static_cast<ULONG>(i) % kZicxTraceEntries];
            if (e.code == 36) kinds.emplace_back(static_cast<USHORT>(e.values[0]), static_cast<UCHAR>(e.values[2]));
        }
        traceSeen_ = last;
        return kinds;
    }
    ULONG FreeUncredited() {
        ULONG n = 0;
        for (PLIST_ENTRY e = z_->uncredited.freeList.Flink; e != &z_->uncredited.freeList; e = e->Flink) ++n;
        return n;
    }
    int CountLines(const std::string& text) {
        int n = 0;
        for (const std::string& line : iop_->DebugLines()) n += line.find(text) != std::string::npos;
        return n;
    }
    ZicxPoolClass& Class(ULONG classId) { return z_->classes[classId - 1]; }

    sim::Machine* iop_ = nullptr;
    ZicxState* z_ = nullptr;
    zictest::Node ce_[3];
    PUCHAR cursor_[3] = {};
    std::vector<IopPacketDescriptor*> kept_;
    LONG traceSeen_ = -1;
};

// After the fetch every release is owed back. 25 releases in the SCSI small pool of 100 send
// nothing; the 26th sends one credit message, to the pair, with those 26 and every other owed
// credit. The sequence of the transport's own credit messages runs to 0xFFFFFFFE, then from 1.
TEST_F(ZicxCredit, TheReleasePastThePoolsThresholdSendsOneCreditMessageWithEveryOwedCredit) {
    Build();
    ULONG fetched[18];
    ASSERT_EQ(Fetch(fetched), STATUS_SUCCESS);
    EXPECT_EQ(fetched[0], 256u + 512);  // SCSI small capacity
    EXPECT_EQ(fetched[3], 100u);        // every SCSI small buffer
    EXPECT_EQ(fetched[6 + 3], 512u);    // every Ethernet small buffer
    EXPECT_FALSE(z_->creditsReset);
    std::vector<Msg> sends;
    for (ULONG i = 0; i < 26; ++i) sends.push_back(Msg{.selector = 1, .source = kScsi, .sequence = i});
    sends.push_back(Msg{.selector = 2, .sequence = 99});  // a general medium one
    PairSend(sends);
    ASSERT_EQ(kept_.size(), 27u);
    EXPECT_EQ(Class(ZICX_CLASS_SCSI).freeBuffers[0], 74u);
    // The general one and 25 SCSI ones come home: owed, below both thresholds.
    std::swap(kept_.front(), kept_.back());
    ReleaseKept(26);
    EXPECT_EQ(z_->credit.dpcRuns, 0u);
    EXPECT_TRUE(Received(1).empty());
    EXPECT_EQ(Class(ZICX_CLASS_SCSI).unsentCredits[0], 25u);
    ReleaseKept(1);
    for (int c = 1; c <= 2; ++c) {
        SCOPED_TRACE("CE" + std::to_string(c));
        const auto got = Received(c);
        ASSERT_EQ(got.size(), 1u);
        const cemodel::Incoming& m = got[0];
        EXPECT_EQ(m.controlWord >> 24 & 0xF, 8u);
        EXPECT_EQ(m.header.kind, PACKET_KIND_TRANSPORT_CONTROL);
        EXPECT_EQ(m.header.length, 80u);
        EXPECT_EQ(m.header.xrn.destinationClientId, 38);
        EXPECT_EQ(m.header.xrn.sourceClientId, 27);
        EXPECT_EQ(m.header.xrn.middle, 0);
        EXPECT_EQ(m.header.xrn.sequence, 1u);
        EXPECT_EQ(m.header.bodyChecksum, 0u);
        const Credits k = Decode(m);
        EXPECT_EQ(k.subtype, 5u);
        EXPECT_EQ(k.credits[0][0], 26u);
        EXPECT_EQ(k.credits[2][1], 1u);
        EXPECT_EQ(k.capacity[0][0], 768u);
        EXPECT_EQ(k.capacity[1][1], 16384u + 512);
        EXPECT_EQ(k.capacity[2][2], 65536u + 512);
    }
    EXPECT_EQ(Class(ZICX_CLASS_SCSI).unsentCredits[0], 0u);
    EXPECT_EQ(Class(ZICX_CLASS_GENERAL).unsentCredits[1], 0u);
    // Its buffer came home with the send's end: nothing outstanding, nothing running.
    EXPECT_EQ(z_->credit.outstanding, 0);
    EXPECT_EQ(z_->credit.dpcRunning, 0);

    z_->credit.sequence = 0xFFFFFFFE;
    for (ULONG expected : {0xFFFFFFFEu, 1u}) {
        OnIop(*iop_, [&] { KeInsertQueueDpc(&z_->credit.dpc, reinterpret_cast<PVOID>(1), nullptr); }, 5 * sim::kNsPerMs);
        const auto got = Received(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].header.xrn.sequence, expected);
        EXPECT_EQ(Decode(got[0]).credits[0][0], 0u);
    }
    EXPECT_EQ(z_->credit.messages, 3u);
    EXPECT_TRUE(Records().empty());
    EXPECT_TRUE(iop_->IsRunning());
}

// The CE transport's control messages: a credit request is answered in its own buffer with its
// Xrn's client bytes exchanged and counted for its class; one that comes as a priority message,
// and any subtype but 1, 2 and 4, is an invalid command; subtype 1 is let go. With neither port
// Active a request is dropped. Every buffer comes home.
TEST_F(ZicxCredit, TransportControlMessagesFromTheCesAreAnsweredOrRefusedByTheirSubtype) {
    Build();
    FetchAll();
    // Owed: 3 Ethernet large.
    PairSend({Msg{.selector = 3, .source = 11}, Msg{.selector = 3, .source = 11}, Msg{.selector = 3, .source = 11}});
    ReleaseKept(3);
    const ULONG freeBefore = FreeUncredited();
    struct Case {
        const char* name;
        Msg m;
        bool priority = false;
        bool portsOffline = false;
        std::vector<std::pair<USHORT, UCHAR>> records = {};
        bool answered = false;
        ULONG requestsOf = 0;  // the class whose count grows
    };
    const std::vector<Case> cases = {
        {"subtype 1", Control(1)},
        {"subtype 3", Control(3), false, false, {{ZICX_INVALID_COMMAND, 0}}},
        {"subtype 5 from a CE", Control(5), false, false, {{ZICX_INVALID_COMMAND, 0}}},
        {"shorter than its subtype", Msg{.kind = PACKET_KIND_TRANSPORT_CONTROL, .body = {0, 0, 0, 0}}, false, false,
         {{ZICX_INVALID_COMMAND, 0}}},
        {"a credit request as a priority message", Control(4, kScsi), true, false, {{ZICX_INVALID_COMMAND, 1}}},
        {"a credit request with neither port Active", Control(4, kScsi), false, true, {}, false, ZICX_CLASS_SCSI},
        {"a credit request for the Ethernet class", Control(4, 11, 0x1234), false, false, {}, true, ZICX_CLASS_ETHERNET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ULONG requests[4] = {};
        for (ULONG k = 1; k <= 3; ++k) requests[k] = Class(k).creditRequests;
        if (c.portsOffline) {
            // The monitor has taken both paths down; the cards still carry the message.
            for (PathStatePair& p : z_->ports) p.pathState = PATH_STATE_OFFLINE;
        }
        if (c.priority) {
            CePriority(1, c.m);
        } else {
            PairSend({c.m});
        }
        if (c.portsOffline) {
            for (PathStatePair& p : z_->ports) p.pathState = PATH_STATE_ACTIVE;
        }
        EXPECT_EQ(Records(), c.records);
        for (ULONG k = 1; k <= 3; ++k) EXPECT_EQ(Class(k).creditRequests - requests[k], k == c.requestsOf ? 1u : 0u) << k;
        const auto got = Received(1);
        ASSERT_EQ(got.size(), c.answered ? 1u : 0u);
        if (c.answered) {
            EXPECT_EQ(got[0].header.kind, PACKET_KIND_TRANSPORT_CONTROL);
            EXPECT_EQ(got[0].header.xrn.destinationClientId, 27);
            EXPECT_EQ(got[0].header.xrn.sourceClientId, 38);
            EXPECT_EQ(got[0].header.xrn.sequence, 0x1234u);
            EXPECT_EQ(Decode(got[0]).credits[1][2], 3u);
            EXPECT_EQ(Class(ZICX_CLASS_ETHERNET).unsentCredits[2], 0u);
        }
        EXPECT_TRUE(kept_.empty());
        EXPECT_EQ(FreeUncredited(), freeBefore);
    }
    EXPECT_TRUE(iop_->IsRunning());
}

// One credit message at a time: two credit requests the pair sends back to back reach the header
// DPC in one pass, and the second finds the first's answer still on its way. It is dropped and its
// buffer goes back; the CEs get one credit message with every owed credit. Once that message has
// gone, the next request is answered again.
TEST_F(ZicxCredit, ACreditRequestWhileACreditMessageIsOnItsWayIsDropped) {
    Build();
    FetchAll();
    PairSend({Msg{.selector = 3, .source = 11}, Msg{.selector = 1, .source = kScsi}});
    ReleaseKept(2);
    const ULONG freeBefore = FreeUncredited();
    const ULONGLONG droppedBefore = z_->credit.dropped;
    PairSend({Control(4, 11, 0x21), Control(4, kScsi, 0x22)});
    EXPECT_EQ(z_->credit.dropped - droppedBefore, 1u);
    EXPECT_EQ(Class(ZICX_CLASS_ETHERNET).creditRequests, 1u);
    EXPECT_EQ(Class(ZICX_CLASS_SCSI).creditRequests, 1u);
    auto got = Received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header.xrn.sequence, 0x21u);
    EXPECT_EQ(Decode(got[0]).credits[1][2], 1u);
    EXPECT_EQ(Decode(got[0]).credits[0][0], 1u);
    EXPECT_EQ(z_->credit.outstanding, 0);
    EXPECT_EQ(FreeUncredited(), freeBefore);
    PairSend({Control(4, kScsi, 0x23)});
    got = Received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header.xrn.sequence, 0x23u);
    EXPECT_TRUE(iop_->IsRunning());
}

// A port leaves Active on the other processor while the credit DPC takes the owed credits (it
// waits there for a class lock this test holds): the message finds no path, its credits are owed
// again and nothing leaves. Once a port is Active again (after the reclaim and the next fetch)
// the next credit message goes.
TEST_F(ZicxCredit, ACreditMessageThatLostItsPathGivesItsCreditsBackAndTheNextGoesLater) {
    Build(2);
    FetchAll();
    // A buffer the client keeps holds the reclaim back until the test has looked.
    PairSend({Msg{.selector = 2}});
    ASSERT_EQ(kept_.size(), 1u);
    Class(ZICX_CLASS_GENERAL).unsentCredits[0] = 80;
    const ULONG freeBefore = FreeUncredited();
    OnIop(*iop_, [&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeAcquireSpinLockAtDpcLevel(&Class(ZICX_CLASS_ETHERNET).lock);
        KeSetTargetProcessorDpc(&z_->credit.dpc, static_cast<CCHAR>(1 - KeGetCurrentProcessorNumber()));
        KeInsertQueueDpc(&z_->credit.dpc, reinterpret_cast<PVOID>(ZICX_CLASS_GENERAL), nullptr);
        KeStallExecutionProcessor(50);
        EXPECT_EQ(z_->credit.outstanding, 1);
        KeSynchronizeExecution(z_->interrupt, [](PVOID p) -> BOOLEAN {
            auto* z = static_cast<ZicxState*>(p);
            for (ULONG port = 1; port <= 2; ++port) EXPECT_EQ(ZicxPathControl(z->deviceObject, port, PATH_STATE_OFFLINE), STATUS_SUCCESS);
            return TRUE;
        }, z_);
        KeReleaseSpinLockFromDpcLevel(&Class(ZICX_CLASS_ETHERNET).lock);
        KeLowerIrql(old);
    }, sim::kNsPerMs);
    EXPECT_EQ(z_->credit.refused, 1u);
    EXPECT_EQ(z_->credit.outstanding, 0);
    EXPECT_EQ(Class(ZICX_CLASS_GENERAL).unsentCredits[0], 80u);
    EXPECT_EQ(FreeUncredited(), freeBefore);
    EXPECT_TRUE(Received(1).empty());
    // The reclaim that followed takes every credit back once the buffer is home; the fetch hands
    // them out again.
    EXPECT_TRUE(z_->reclaiming);
    ReleaseKept(1);
    RunFor(1500 * sim::kNsPerMs);
    EXPECT_FALSE(z_->reclaiming);
    for (int c = 1; c <= 2; ++c) {
        ASSERT_EQ(SetLink(c, LINK_STATE_READY), STATUS_SUCCESS);
        ASSERT_EQ(SetLink(c, LINK_STATE_ONLINE), STATUS_SUCCESS);
        ASSERT_EQ(SetLink(c, LINK_STATE_ACTIVE), STATUS_SUCCESS);
    }
    FetchAll();
    OnIop(*iop_, [&] { KeInsertQueueDpc(&z_->credit.dpc, reinterpret_cast<PVOID>(ZICX_CLASS_GENERAL), nullptr); }, 5 * sim::kNsPerMs);
    const auto got = Received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header.xrn.sequence, 2u);
    EXPECT_EQ(z_->credit.messages, 1u);
    EXPECT_TRUE(iop_->IsRunning());
}

// The last Active port leaving Active takes every credit back: path control refuses to bring an
// Offline port up meanwhile; once both ports have drained a check each second waits for the
// buffers the monitor still holds; then every buffer is owed, the credits are reset (a credited
// message is out of context until the fetch) and the compared stream's check starts afresh. The
// fetch hands the CEs every buffer again.
TEST_F(ZicxCredit, TheLastActivePortLeavingTakesEveryCreditBackUntilTheNextFetch) {
    Build();
    FetchAll();
    PairSend({Msg{.selector = 1, .source = kScsi, .sequence = 1}, Msg{.selector = 3, .sequence = 2}});
    ASSERT_EQ(kept_.size(), 2u);
    z_->expectedSequence = 77;
    z_->resyncMode = 0;
    ASSERT_EQ(SetLink(1, LINK_STATE_OFFLINE), STATUS_SUCCESS);
    EXPECT_FALSE(z_->reclaiming);
    ASSERT_EQ(SetLink(2, LINK_STATE_OFFLINE), STATUS_SUCCESS);
    EXPECT_TRUE(z_->reclaiming);
    RunFor(1500 * sim::kNsPerMs);
    EXPECT_EQ(PathControl(1, PATH_STATE_READY), static_cast<NTSTATUS>(0xC7D20007));
    EXPECT_EQ(PathControl(1, PATH_STATE_ACTIVE), static_cast<NTSTATUS>(0xC7D20007));
    RunFor(3 * sim::kNsPerSec);
    EXPECT_TRUE(z_->reclaiming);
    EXPECT_GE(z_->credit.reclaimTries, 3u);
    EXPECT_EQ(Events("IOP1", 0xC7EE0011), (std::vector<std::vector<ULONG>>{{1}}));
    ReleaseKept(1);
    RunFor(1500 * sim::kNsPerMs);
    EXPECT_TRUE(z_->reclaiming);
    ReleaseKept(1);
    RunFor(1100 * sim::kNsPerMs);
    EXPECT_FALSE(z_->reclaiming);
    EXPECT_TRUE(z_->creditsReset);
    EXPECT_EQ(z_->credit.reclaimTries, 0xFFFFFFFFu);
    EXPECT_EQ(z_->expectedSequence, 1u);
    EXPECT_EQ(z_->resyncMode, 1u);
    for (const ZicxPoolClass& pc : z_->classes) {
        for (int s = 0; s < 3; ++s) EXPECT_EQ(pc.unsentCredits[s], pc.bufferCount[s]) << pc.classId << s;
    }
    // Port 1 up again: a credit request before the fetch goes unanswered, and a credited message
    // is out of context.
    ASSERT_EQ(SetLink(1, LINK_STATE_READY), STATUS_SUCCESS);
    ASSERT_EQ(SetLink(1, LINK_STATE_ONLINE), STATUS_SUCCESS);
    ASSERT_EQ(SetLink(1, LINK_STATE_ACTIVE), STATUS_SUCCESS);
    Received(1);
    PairSend({Control(4, kScsi)});
    EXPECT_TRUE(Received(1).empty());
    EXPECT_EQ(Class(ZICX_CLASS_SCSI).unsentCredits[0], 100u);
    Records();
    PairSend({Msg{.selector = 1, .sequence = 3}});
    const auto records = Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].first, ZICX_OUT_OF_CONTEXT_PKT);
    EXPECT_TRUE(kept_.empty());
    RunFor(sim::kNsPerSec);  // the fault handler's run clears the source's mark
    ULONG out[18];
    ASSERT_EQ(Fetch(out), STATUS_SUCCESS);
    for (int c = 0; c < 3; ++c) {
        for (int s = 0; s < 3; ++s) EXPECT_EQ(out[c * 6 + 3 + s], z_->classes[c].bufferCount[s]) << c << s;
    }
    EXPECT_FALSE(z_->creditsReset);
    PairSend({Msg{.selector = 1, .sequence = 4}});
    EXPECT_EQ(kept_.size(), 1u);
    EXPECT_TRUE(iop_->IsRunning());
}

// The last Active port went only to Online (which drains nothing) and came back: nothing was taken
// back and the reclaim ends, so the fetch for the CEs answers the credits owed. Once a reclaim has
// begun (both ports left service and drained) a port brought back Active through Online does not
// end it, and a fetch then stops the IOP.
TEST_F(ZicxCredit, TheLastActivePortBackFromOnlineEndsTheReclaimOneBegunStopsAFetch) {
    Build();
    FetchAll();
    PairSend({Msg{.selector = 1}});
    ASSERT_EQ(kept_.size(), 1u);
    ASSERT_EQ(SetLink(1, LINK_STATE_ONLINE), STATUS_SUCCESS);
    ASSERT_EQ(SetLink(2, LINK_STATE_ONLINE), STATUS_SUCCESS);
    ASSERT_TRUE(z_->reclaiming);
    ASSERT_EQ(SetLink(2, LINK_STATE_ACTIVE), STATUS_SUCCESS);
    EXPECT_FALSE(z_->reclaiming);
    ReleaseKept(1);
    ULONG out[18];
    ASSERT_EQ(Fetch(out), STATUS_SUCCESS);
    EXPECT_EQ(out[2 * 6 + 3], 1u) << "the general small buffer released since the first fetch";
    PairSend({Msg{.selector = 1, .sequence = 2}});
    EXPECT_EQ(kept_.size(), 1u);
    EXPECT_TRUE(iop_->IsRunning());

    // Both ports to Ready: they drain and the reclaim begins, waiting for the buffer kept.
    ASSERT_EQ(SetLink(1, LINK_STATE_READY), STATUS_SUCCESS);
    ASSERT_EQ(SetLink(2, LINK_STATE_READY), STATUS_SUCCESS);
    ASSERT_TRUE(RunUntil([&] { return !z_->reclaimCheckRequested; }));
    ASSERT_EQ(SetLink(2, LINK_STATE_ONLINE), STATUS_SUCCESS);
    ASSERT_EQ(SetLink(2, LINK_STATE_ACTIVE), STATUS_SUCCESS);
    EXPECT_TRUE(z_->reclaiming);
    Fetch(out);
    EXPECT_TRUE(RunUntilStopped(*iop_));
    EXPECT_EQ(CountLines("src\\zicx\\zicxsvc"), 1) << "the stop names the fetch";
}

TEST_F(ZicxCredit, AFreeListThatDisagreesWithItsCounterAtTheReclaimShutsTheIopDown) {
    Build();
    FetchAll();
    // One free SCSI small buffer lost from its list, its counter left as it was.
    OnIop(*iop_, [&] {
        KIRQL old;
        KeAcquireSpinLock(&Class(ZICX_CLASS_SCSI).lock, &old);
        RemoveHeadList(&z_->credited[0].freeList);
        KeReleaseSpinLock(&Class(ZICX_CLASS_SCSI).lock, old);
    }, sim::kNsPerMs);
    ASSERT_EQ(SetLink(1, LINK_STATE_OFFLINE), STATUS_SUCCESS);
    ASSERT_EQ(SetLink(2, LINK_STATE_OFFLINE), STATUS_SUCCESS);
    RunFor(sim::kNsPerSec);
    RunUntilStopped(*iop_);
    EXPECT_EQ(CountLines("shutdown record: component 38, status 0xC7EE000A, parameter 0xC7EE0001"), 1);
}

}  // namespace
