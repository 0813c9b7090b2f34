// The send road and the ports on a simulated IOP whose card is cabled to two CE cards driven by
// the test: what the monitor sends reaches the CEs byte for byte as the CE's transport checks it,
// in order and one DMA at a time, and comes back through the completion; the monitor's path
// commands reach the card and its refusals come back; drains end when their queue is quiet.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "include/status.h"
#include "platform/hal/hal.h"
#include "platform/nt/mm.h"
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

NTSTATUS Join(UCHAR, ULONG) { return STATUS_SUCCESS; }
NTSTATUS Merge(UCHAR, ULONG) { return STATUS_SUCCESS; }
void Drop(UCHAR, IopPacketDescriptor* p) { VlxIopx_DeallocatePacketResources(p); }

// What came back through one packet's completion, in completion order.
struct Completion {
    ULONG tag;  // the packet's Xrn sequence
    NTSTATUS status;
};
std::vector<Completion>* g_completions = nullptr;
void Completed(IopPacketDescriptor* p) {
    if (g_completions != nullptr) g_completions->push_back({p->header.xrn.sequence, p->completionStatus});
    // A caller that reuses its buffer at once: what the CE receives must not change.
    if (p->data1.buffer != nullptr && p->data1.addressingType == BUFFER_ADDRESS_SYSTEM_VIRTUAL) {
        std::memset(p->data1.buffer, 0xEE, p->data1.lengthBytes);
    }
    VlxIopx_DeallocatePacketResources(p);
}

// A packet as the monitor's clients build it.
struct Out {
    ULONG node = 1;
    ULONG kind = PACKET_KIND_CE_CONTROL;
    ULONG data1 = 16, data2 = 0;  // a transaction's; other kinds send data1 bytes
    ULONG routing = 0;
    ULONG tag = 0;
    UCHAR source = kClient;
    bool priority = false;
    std::uint8_t fill = 1;
};

IopPacketDescriptor* Build(const Out& o) {
    const bool transaction = o.kind == PACKET_KIND_TRANSACTION;
    IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(o.data1, transaction ? o.data2 : 0);
    if (p == nullptr) return nullptr;
    p->node = o.node;
    p->header.kind = o.kind;
    p->header.xrn.destinationClientId = 25;
    p->header.xrn.sourceClientId = o.source;
    p->header.xrn.sequence = o.tag;
    p->header.routingWord.value = o.routing;
    p->completion = Completed;
    if (o.priority) p->flags |= IOPX_PACKET_PRIORITY;
    auto fill = [&](BufferDescriptor& b, ULONG n, std::uint8_t from) {
        for (ULONG i = 0; i < n; ++i) static_cast<std::uint8_t*>(b.buffer)[i] = static_cast<std::uint8_t>(from + i);
    };
    if (o.data1 != 0) fill(p->data1, o.data1, o.fill);
    if (transaction) {
        p->transaction.data1Length = o.data1;
        p->transaction.data2Length = o.data2;
        if (o.data2 != 0) fill(p->data2, o.data2, static_cast<std::uint8_t>(o.fill + 0x80));
        p->header.length = 36 + o.data1 + o.data2;
    } else {
        p->header.length = o.data1;
    }
    return p;
}

// The body a packet built from `o` carries on the wire.
std::vector<std::uint8_t> BodyOf(const Out& o) {
    std::vector<std::uint8_t> body;
    if (o.kind == PACKET_KIND_TRANSACTION) {
        body.resize(36, 0);
        std::memcpy(&body[12], &o.data1, 4);
        std::memcpy(&body[16], &o.data2, 4);
    }
    for (ULONG i = 0; i < o.data1; ++i) body.push_back(static_cast<std::uint8_t>(o.fill + i));
    if (o.kind == PACKET_KIND_TRANSACTION) {
        for (ULONG i = 0; i < o.data2; ++i) body.push_back(static_cast<std::uint8_t>(o.fill + 0x80 + i));
    }
    return body;
}

class ZicxSendRoad : public ZicxFixture {
protected:
    explicit ZicxSendRoad(std::uint64_t seed = 1) : ZicxFixture(seed) { g_completions = &completions_; }
    ~ZicxSendRoad() override { g_completions = nullptr; }

    // IOP1 with the transport and a client, the two CEs' cards with both ports Ready.
    void Build(const std::function<void(platform::Registry&)>& edit = nullptr, int processors = 1) {
        iop_ = &BootIop(1, true, edit, -1, processors);
        for (int c = 1; c <= 2; ++c) {
            BootCeCard(ce_[c], c);
        }
        OnIop(*iop_, [&] {
            z_ = ZicxCurrent();
            ASSERT_NE(z_, nullptr);
            ASSERT_EQ(VlxMon_RegisterClient(kClient, Drop, Join, Merge, nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
        });
    }

    // The monitor's command for CE c's link, as the SCP gives it (synchronised with the card).
    NTSTATUS SetLink(int c, ULONG linkState) {
        const ULONG link = CeIopLinkId(ELEMENT_ID_IOP1, static_cast<ULONG>(c));
        return Synchronized(*iop_, [&] { return Iopx_SetPathState(link, linkState); });
    }
    // The transport's own answer, as the monitor gets it from the path control.
    NTSTATUS PathControl(ULONG port, ULONG command) {
        return Synchronized(*iop_, [&] { return ZicxPathControl(z_->deviceObject, port, command); });
    }
    ULONG LinkState(int c) {
        ULONG s = 0;
        OnIop(*iop_, [&] { s = Mon_StateOf(CeIopLinkId(ELEMENT_ID_IOP1, static_cast<ULONG>(c))); }, sim::kNsPerMs);
        return s;
    }
    // Both links Ready then Online (the CE's path open stands in for command 3 here), then Active.
    void Up(ULONG linkState = LINK_STATE_ACTIVE) {
        for (int c = 1; c <= 2; ++c) {
            ASSERT_EQ(SetLink(c, LINK_STATE_READY), STATUS_SUCCESS);
            if (linkState >= LINK_STATE_ONLINE) { ASSERT_EQ(SetLink(c, LINK_STATE_ONLINE), STATUS_SUCCESS); }
        }
        for (int c = 1; c <= 2 && linkState == LINK_STATE_ACTIVE; ++c) ASSERT_EQ(SetLink(c, LINK_STATE_ACTIVE), STATUS_SUCCESS);
    }

    void OnCe(int c, const std::function<void()>& body) { OnUntilDone(*ce_[c].machine, body); }

    // Sends packets from a thread of the IOP; answers what each send answered.
    std::vector<NTSTATUS> Send(const std::vector<Out>& outs, sim::TimeNs ns = 20 * sim::kNsPerMs) {
        std::vector<NTSTATUS> answers;
        OnIop(*iop_, [&] {
            for (const Out& o : outs) {
                IopPacketDescriptor* p = ::Build(o);
                ASSERT_NE(p, nullptr);
                const NTSTATUS s = VlxIopx_SendPacket(p);
                answers.push_back(s);
                if (s != STATUS_SUCCESS) VlxIopx_DeallocatePacketResources(p);
            }
        }, ns);
        return answers;
    }

    // What CE c's card took on its port p: each message copied out of the card's window, as the
    // CE's transport reads it, and checked as it checks them.
    std::vector<cemodel::Incoming> Received(int c, ULONG p) {
        std::vector<cemodel::Incoming> out;
        zictest::Node& n = ce_[c];
        OnCe(c, [&] {
            for (;;) {
                ULONG packet = 0, end = 0, bits = 0;
                PULONG entry = nullptr;
                if (ZicApiGetReceiveEntry(&n.adapter, p, &cursor_[c][p - 1], &packet, &end, &entry, &bits) != STATUS_SUCCESS) break;
                const ULONG bytes = ZicApiControlWordLength(entry) + 4;
                std::uint8_t* buffer = n.arena.Take(bytes + 8);
                std::uint8_t* chain = n.arena.Take(8 * 8, 8);
                std::uint8_t* cur = chain;
                ULONG room = 8;
                ZicApiBuildDmaEntries(&n.adapter, reinterpret_cast<ULONG_PTR>(buffer), bytes + 4, ZIC_DMA_VIRTUAL, &cur, &room,
                                      ZIC_DMA_ANY_ALIGNMENT, TRUE);
                ZicDmaList list;
                ZicApiInitDmaList(&n.adapter, &list, p, n.arena.Take(64), 64);
                ZicApiAddDmaSegment(&list, n.Phys(chain), packet, 0, 0, bytes, nullptr);
                ZicApiAckInterrupts(&n.adapter, p == 1 ? 0x2 : 0x4);
                ZicApiStartDmaList(&n.adapter, &list);
                EXPECT_EQ(ZicApiWaitConditionPolled(&n.adapter, p == 1 ? 8 : 9, 100), STATUS_SUCCESS);
                ZicApiSetReceiveQueueReadPointer(&n.adapter, p, end);
                cemodel::Incoming m;
                const std::string why = cemodel::CheckIncoming(c, buffer, bytes, false, &m);
                EXPECT_EQ(why, "") << "CE" << c << " port " << p;
                // The SCP's own messages to the CE are not the test's.
                if (m.header.xrn.sourceClientId != 25) out.push_back(std::move(m));
            }
        });
        return out;
    }
    std::vector<cemodel::Incoming> Priority(int c) {
        std::vector<cemodel::Incoming> out;
        OnCe(c, [&] {
            std::vector<std::uint8_t> buf(2048);
            ULONG length = 0;
            while (ZicApiReadPriorityMessage(&ce_[c].adapter, buf.data(), static_cast<ULONG>(buf.size()), &length) == STATUS_SUCCESS) {
                cemodel::Incoming m;
                EXPECT_EQ(cemodel::CheckIncoming(c, buf.data(), length + 4, true, &m), "");
                out.push_back(std::move(m));
            }
        });
        return out;
    }

    // CE c sends one data message through its port 1 (to IOP1): a PacketHeader of `kind` and
    // `body`, from client `source` to `destination`.
    void CeSend(int c, ULONG kind, const std::vector<std::uint8_t>& body, UCHAR source = 30, UCHAR destination = kClient) {
        std::vector<std::uint8_t> m(4 + PacketHeader::kSize + body.size(), 0);
        ULONG cw = 0;
        ZicApiMakeControlWord(&cw, 6, 1, static_cast<ULONG>(PacketHeader::kSize + body.size()), 0);
        m.resize(4 + (cw & 0xFFFF) * 4, 0);
        std::memcpy(m.data(), &cw, 4);
        PacketHeader h;
        h.kind = kind;
        h.length = static_cast<ULONG>(body.size());
        h.xrn.sourceClientId = source;
        h.xrn.destinationClientId = destination;
        h.SealHeaderChecksum();
        h.Encode(std::span(m.data() + 4, PacketHeader::kSize));
        std::memcpy(m.data() + 4 + PacketHeader::kSize, body.data(), body.size());
        SendFromCe(ce_[c], {m}, 5 * sim::kNsPerMs);
    }
    void CePathOpen(int c) { CeSend(c, PACKET_KIND_TRANSPORT_CONTROL, cemodel::PathOpenBody(), 27, 38); }
    ULONG Mask() { return ZicApiGetInterruptMask(&z_->adapter); }

    std::vector<std::pair<USHORT, UCHAR>> Records() {
        std::vector<std::pair<USHORT, UCHAR>> kinds;
        const LONG last = z_->traceIndex;
        for (LONG i = traceSeen_ + 1; i <= last; ++i) {
            const ZicxTraceEntry& e = z_->trace[static_cast<ULONG>(i) % kZicxTraceEntries];
            if (e.code == 36) kinds.emplace_back(static_cast<USHORT>(e.values[0]), static_cast<UCHAR>(e.values[2]));
        }
        traceSeen_ = last;
        return kinds;
    }
    int CountLines(const std::string& text) {
        int n = 0;
        for (const std::string& line : iop_->DebugLines()) n += line.find(text) != std::string::npos;
        return n;
    }

    LONG traceSeen_ = -1;
    sim::Machine* iop_ = nullptr;
    ZicxState* z_ = nullptr;
    zictest::Node ce_[3];
    PUCHAR cursor_[3][2] = {};
    std::vector<Completion> completions_;
};

// ---- The send road ----

TEST_F(ZicxSendRoad, PacketsLeaveWithTheControlWordAndChecksumsOfTheirKindByteForByte) {
    Build();
    Up();
    struct Case {
        const char* name;
        Out out;
        int ce;          // the CE that receives it (the pair: CE1's copy is looked at)
        ULONG nibble;
        bool bodySum;
    };
    z_->recentChecksums = 0;
    const std::vector<Case> cases = {
        {"control message to CE1, 13 bytes (padded)", Out{.node = 1, .data1 = 13, .tag = 1}, 1, 1, false},
        {"control message to CE2", Out{.node = 2, .data1 = 64, .tag = 2}, 2, 2, false},
        {"answered by both IOPs", Out{.node = 1, .data1 = 40, .routing = 0x30000, .tag = 3}, 1, 1, true},
        {"transaction to CE2", Out{.node = 2, .kind = PACKET_KIND_TRANSACTION, .data1 = 100, .data2 = 3000, .tag = 4}, 2, 2,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Send({c.out}), std::vector<NTSTATUS>{STATUS_SUCCESS});
        const auto got = Received(c.ce, 1);
        ASSERT_EQ(got.size(), 1u);
        const cemodel::Incoming& m = got[0];
        const bool transaction = c.out.kind == PACKET_KIND_TRANSACTION;
        EXPECT_EQ(m.controlWord >> 28, 5u);
        EXPECT_EQ(m.controlWord >> 24 & 0xF, c.nibble);
        EXPECT_EQ((m.controlWord & 0xFFFF) * 4, (m.header.length + 36 + 3) / 4 * 4);
        EXPECT_EQ((m.controlWord >> 16 & 1) != 0, transaction);
        EXPECT_EQ(m.body, BodyOf(c.out));
        EXPECT_EQ(m.header.bodyChecksum != 0, c.bodySum);
        EXPECT_EQ(m.header.xrn.sequence, c.out.tag);
        // The buffers the completion overwrote went out as they were.
        ASSERT_EQ(completions_.size(), 1u);
        EXPECT_EQ(completions_[0].status, STATUS_SUCCESS);
        completions_.clear();
    }
    // While the CEs checksum theirs, transactions are checksummed too.
    z_->recentChecksums = 10;
    Send({Out{.node = 1, .kind = PACKET_KIND_TRANSACTION, .data1 = 8, .tag = 5}});
    const auto got = Received(1, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].header.bodyChecksum, 0u);
    EXPECT_GE(z_->send.dmaStarts, 5u);
    EXPECT_EQ(fabric_.IopCard(1)->counters().sendWhileBusy, 0u);
}

TEST_F(ZicxSendRoad, CreditsRideOnThePairsTransactionsAtMost255PerSize) {
    Build();
    Up();
    ZicxPoolClass& general = z_->classes[ZICX_CLASS_GENERAL - 1];
    ZicxPoolClass& scsi = z_->classes[ZICX_CLASS_SCSI - 1];
    for (ULONG& u : general.unsentCredits) u = 0;
    for (ULONG& u : scsi.unsentCredits) u = 0;
    general.unsentCredits[0] = 300;
    general.unsentCredits[2] = 7;
    scsi.unsentCredits[1] = 2;
    Send({Out{.node = 5, .kind = PACKET_KIND_TRANSACTION, .data1 = 8, .tag = 1},
          Out{.node = 5, .kind = PACKET_KIND_TRANSACTION, .data1 = 8, .tag = 2},
          Out{.node = 5, .kind = PACKET_KIND_TRANSACTION, .data1 = 8, .tag = 3, .source = 13},
          Out{.node = 5, .data1 = 8, .tag = 4}});
    const auto got = Received(1, 1);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(std::vector<ULONG>(got[0].credits, got[0].credits + 3), (std::vector<ULONG>{255, 0, 7}));
    EXPECT_EQ(std::vector<ULONG>(got[1].credits, got[1].credits + 3), (std::vector<ULONG>{45, 0, 0}));
    EXPECT_EQ(std::vector<ULONG>(got[2].credits, got[2].credits + 3), (std::vector<ULONG>{0, 2, 0}));
    EXPECT_EQ(got[3].header.word5, 0u);
    EXPECT_EQ(general.unsentCredits[0], 0u);
    EXPECT_EQ(general.messagesSent, 2u);
    // CE2 received the same compared stream.
    EXPECT_EQ(Received(2, 1).size(), 4u);
}

TEST_F(ZicxSendRoad, AnMdlChainTooScatteredForThePageGoesThroughABounceBuffer) {
    Build();
    Up();
    constexpr ULONG kPieces = 300, kPieceBytes = 100;
    std::vector<std::uint8_t> expected;
    OnIop(*iop_, [&] {
        IopPacketDescriptor* p = ::Build(Out{.node = 1, .kind = PACKET_KIND_TRANSACTION, .data1 = 16, .data2 = 0, .tag = 9});
        ASSERT_NE(p, nullptr);
        // data2: 300 pieces of 100 bytes, each in its own pool buffer, chained.
        PMDL head = nullptr, tail = nullptr;
        for (ULONG i = 0; i < kPieces; ++i) {
            auto* piece = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kPieceBytes, PoolTag("Test")));
            ASSERT_NE(piece, nullptr);
            for (ULONG b = 0; b < kPieceBytes; ++b) piece[b] = static_cast<UCHAR>(i + b);
            expected.insert(expected.end(), piece, piece + kPieceBytes);
            PMDL mdl = IoAllocateMdl(piece, kPieceBytes, FALSE, FALSE, nullptr);
            ASSERT_NE(mdl, nullptr);
            MmBuildMdlForNonPagedPool(mdl);
            if (tail == nullptr) {
                head = mdl;
            } else {
                tail->Next = mdl;
            }
            tail = mdl;
        }
        p->data2 = BufferDescriptor{BUFFER_KIND_CALLER, BUFFER_ADDRESS_MDL, head, kPieces * kPieceBytes, 0};
        p->transaction.data2Length = kPieces * kPieceBytes;
        p->header.length = 36 + 16 + kPieces * kPieceBytes;
        z_->recentChecksums = 10;
        ASSERT_EQ(VlxIopx_SendPacket(p), STATUS_SUCCESS);
    }, 50 * sim::kNsPerMs);
    EXPECT_EQ(z_->send.bounced, 1u);
    const auto got = Received(1, 1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].body.size(), 36u + 16 + kPieces * kPieceBytes);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got[0].body.begin() + 36 + 16));
    EXPECT_EQ(got[0].header.bodyChecksum, 0u) << "never for MDL buffers";
    EXPECT_EQ(z_->send.bounceFree, z_->bounceCount);
}

TEST_F(ZicxSendRoad, ResponsesInTheirOwnReceiveBufferUseTheInlineList) {
    Build();
    Up();
    OnIop(*iop_, [&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        PLIST_ENTRY e = ExInterlockedRemoveHeadList(&z_->uncredited.freeList, z_->uncredited.lock);
        KeLowerIrql(old);
        ASSERT_NE(e, nullptr);
        auto* d = CONTAINING_RECORD(e, IopPacketDescriptor, listLinks);
        auto* area = reinterpret_cast<PUCHAR>(d) + sizeof(IopPacketDescriptor);
        for (int i = 0; i < 30; ++i) area[i] = static_cast<UCHAR>(0x40 + i);
        d->data1 = BufferDescriptor{BUFFER_KIND_TRANSPORT, BUFFER_ADDRESS_SYSTEM_VIRTUAL, area, 30, 0};
        d->data2 = BufferDescriptor{};
        d->node = 2;
        d->header = PacketHeader{};
        d->header.kind = PACKET_KIND_CE_CONTROL;
        d->header.length = 30;
        d->header.xrn.sequence = 77;
        d->completion = nullptr;
        ASSERT_EQ(VlxIopx_SendPacket(d), STATUS_SUCCESS);
    });
    EXPECT_EQ(z_->send.inlineSends, 1u);
    const auto got = Received(2, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header.xrn.sequence, 77u);
    EXPECT_EQ(got[0].body[29], 0x40 + 29);
    // Freed by the monitor after the completion: back in its pool.
    ULONG n = 0;
    for (PLIST_ENTRY e = z_->uncredited.freeList.Flink; e != &z_->uncredited.freeList; e = e->Flink) ++n;
    EXPECT_EQ(n, z_->uncredited.count);
}

// With one send page, sends wait in the pending queue and leave and complete in the order queued;
// the card never holds two sends.
TEST_F(ZicxSendRoad, PendingSendsLeaveAndCompleteInTheOrderQueued) {
    Build([](platform::Registry& reg) { reg.SetDword(kParametersKey, "DynamicDmaDescs", 1); });
    Up();
    std::vector<Out> outs;
    for (ULONG i = 1; i <= 8; ++i) outs.push_back(Out{.node = 1, .data1 = 600 * i, .tag = i, .fill = static_cast<std::uint8_t>(i)});
    EXPECT_EQ(Send(outs), std::vector<NTSTATUS>(8, STATUS_SUCCESS));
    EXPECT_GE(z_->send.queuedPending + z_->send.preparedPending, 6u);
    ASSERT_EQ(completions_.size(), 8u);
    const auto got = Received(1, 1);
    ASSERT_EQ(got.size(), 8u);
    for (ULONG i = 0; i < 8; ++i) {
        EXPECT_EQ(completions_[i].tag, i + 1);
        EXPECT_EQ(got[i].header.xrn.sequence, i + 1);
        EXPECT_EQ(got[i].body.size(), 600u * (i + 1));
    }
    EXPECT_EQ(fabric_.IopCard(1)->counters().sendWhileBusy, 0u);
    EXPECT_EQ(z_->send.inFlight, 0);
    EXPECT_EQ(static_cast<ULONG>(z_->send.lastCompleted), 8u);
}

// "Send done" without "send complete": the completion waits for the send-complete interrupt.
TEST_F(ZicxSendRoad, ACompletionWithoutSendCompleteWaitsForItsInterrupt) {
    Build();
    Up();
    OnIop(*iop_, [&] { ZicApiDisableInterrupts(&z_->adapter, 0x1); }, sim::kNsPerMs);
    Send({Out{.node = 1, .tag = 1}});
    ASSERT_TRUE(completions_.empty());
    // Send complete is taken back before the interrupt service routine sees send done.
    OnIop(*iop_, [&] {
        ZicApiAckInterrupts(&z_->adapter, 0x8);
        ZicApiEnableInterrupts(&z_->adapter, 0x1);
    }, sim::kNsPerMs);
    EXPECT_TRUE(z_->send.waitingForComplete);
    EXPECT_NE(ZicApiGetInterruptMask(&z_->adapter) & 0x8, 0u);
    EXPECT_TRUE(completions_.empty());
    fabric_.IopCard(1)->RaiseStatus(0x8);
    RunFor(sim::kNsPerMs);
    ASSERT_EQ(completions_.size(), 1u);
    EXPECT_FALSE(z_->send.waitingForComplete);
    EXPECT_EQ(ZicApiGetInterruptMask(&z_->adapter) & 0x8, 0u);
    EXPECT_EQ(z_->send.waitedForComplete, 1u);
}

TEST_F(ZicxSendRoad, RefusalsAndPathDownStatuses) {
    Build();
    // Both ports Offline: a transaction to the pair is sent and completes as not delivered.
    EXPECT_EQ(Send({Out{.node = 5, .kind = PACKET_KIND_TRANSACTION, .tag = 1}}), std::vector<NTSTATUS>{STATUS_SUCCESS});
    ASSERT_EQ(completions_.size(), 1u);
    EXPECT_EQ(completions_[0].status, static_cast<NTSTATUS>(0x87D20005));
    completions_.clear();
    // Straight to the transport: what the monitor's own checks let through.
    OnIop(*iop_, [&] {
        IopPacketDescriptor* p = ::Build(Out{.node = 1, .data1 = 8});
        p->header.length = 0;
        EXPECT_EQ(ZicxSend(z_->deviceObject, p), static_cast<NTSTATUS>(0xC7D00011));
        p->header.length = 8;
        p->node = 3;
        EXPECT_EQ(ZicxSend(z_->deviceObject, p), static_cast<NTSTATUS>(0xC7D00011));
        EXPECT_EQ(p->completionStatus, static_cast<NTSTATUS>(0xC7D00011));
        VlxIopx_DeallocatePacketResources(p);
    });
    // Priority messages: path down at once, then 1 to 984 bytes.
    EXPECT_EQ(Send({Out{.node = 1, .data1 = 20, .priority = true}}), std::vector<NTSTATUS>{static_cast<NTSTATUS>(0x87D20005)});
    Up(LINK_STATE_ONLINE);
    EXPECT_EQ(Send({Out{.node = 1, .data1 = 985, .priority = true}}), std::vector<NTSTATUS>{static_cast<NTSTATUS>(0xC7D00011)});
    EXPECT_EQ(Send({Out{.node = 1, .data1 = 984, .tag = 5, .priority = true}}), std::vector<NTSTATUS>{STATUS_SUCCESS});
    ASSERT_EQ(completions_.size(), 1u);
    EXPECT_EQ(completions_[0].status, STATUS_SUCCESS);
    const auto got = Priority(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header.xrn.sequence, 5u);
    EXPECT_EQ(got[0].controlWord >> 28, 4u);
    EXPECT_EQ(got[0].body.size(), 984u);
    EXPECT_TRUE(Received(1, 1).empty());
}

TEST_F(ZicxSendRoad, APathThatGoesDownDuringASendCompletesItAsNotDelivered) {
    Build();
    Up(LINK_STATE_ONLINE);
    // A long send: 60 KB leave the card in about 600 us.
    OnIop(*iop_, [&] {
        IopPacketDescriptor* p = ::Build(Out{.node = 1, .kind = PACKET_KIND_TRANSACTION, .data1 = 100, .data2 = 60000, .tag = 3});
        ASSERT_EQ(VlxIopx_SendPacket(p), STATUS_SUCCESS);
    }, 50 * sim::kNsPerUs);
    EXPECT_EQ(SetLink(1, LINK_STATE_OFFLINE), STATUS_SUCCESS);
    RunFor(10 * sim::kNsPerMs);
    ASSERT_EQ(completions_.size(), 1u);
    EXPECT_EQ(completions_[0].status, static_cast<NTSTATUS>(0x87D20005));
}

TEST_F(ZicxSendRoad, ASendDmaErrorStopsTheIopThroughTheDeferredShutdown) {
    Build();
    Up();
    OnIop(*iop_, [&] { EXPECT_EQ(ZicApiInsertAdapterFault(&z_->adapter, 0, 31, 0, 0), STATUS_SUCCESS); }, sim::kNsPerMs);
    // The IOP stops within the send's first microseconds: its state is gone after.
    Send({Out{.node = 1}}, 100 * sim::kNsPerMs);
    RunUntilStopped(*iop_);
    EXPECT_EQ(CountLines("shutdown record: component 38, status 0xC7EE000A, parameter 0xC7EE0003"), 1);
    EXPECT_EQ(CountLines("local IOP shutdown reported by component 38 at src\\zicx\\zicxsend"), 1);
    EXPECT_TRUE(ce_[1].machine->IsRunning());
}

// ---- Ports ----

TEST(ZicxSequence, ReachedAllowsForTheWrapOfBothSequences) {
    struct Case {
        ULONG value, target;
        bool reached;
    };
    for (const Case& c : std::vector<Case>{{5, 5, true}, {6, 5, true}, {4, 5, false}, {0, 0, true},
                                           {0, 0xFFFFFFFF, true}, {3, 0xFFFFFFFE, true}, {0xFFFFFFFF, 2, false},
                                           {0x7FFFFFFF, 0, true}, {0x80000001, 0, false}}) {
        EXPECT_EQ(ZicxSequenceReached(c.value, c.target), c.reached) << std::hex << c.value << " " << c.target;
    }
}

// Every command from every path state: the status, the state the table shows after, and the
// adapter state behind it. Between rows the port's drain runs out.
TEST_F(ZicxSendRoad, PathCommandsFollowTheTableOfAllowedStates) {
    Build();
    struct Case {
        ULONG from, command;
        NTSTATUS status;
        ULONG after;
    };
    const NTSTATUS no = static_cast<NTSTATUS>(0xC7D20001);
    const std::vector<Case> cases = {
        {1, 1, 0, 1}, {1, 2, 0, 2}, {1, 3, no, 1}, {1, 4, 0, 4},  //
        {2, 1, 0, 1}, {2, 2, no, 2}, {2, 3, 0, 3}, {2, 4, no, 2},  //
        {3, 1, 0, 1}, {3, 2, 0, 2}, {3, 3, no, 3}, {3, 4, 0, 4},  //
        {4, 1, 0, 1}, {4, 2, 0, 2}, {4, 3, 0, 3}, {4, 4, no, 4},
    };
    const std::vector<std::vector<ULONG>> roads = {{1}, {1, 2}, {1, 2, 3}, {1, 2, 3, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.command));
        for (ULONG step : roads[c.from - 1]) {
            ASSERT_EQ(PathControl(1, step), STATUS_SUCCESS) << step;
            // The drain of the row before ends, and the reclaim its leaving Active asked for.
            if (step == 1) RunFor(1500 * sim::kNsPerMs);
        }
        ASSERT_EQ(z_->ports[0].pathState, c.from);
        EXPECT_EQ(PathControl(1, c.command), c.status);
        EXPECT_EQ(z_->ports[0].pathState, c.after);
        ULONG adapter = 9;
        OnIop(*iop_, [&] { ZicApiGetPortState(&z_->adapter, 1, &adapter); }, sim::kNsPerMs);
        EXPECT_EQ(ZicxPathStateOf(adapter), c.after);
        EXPECT_EQ(z_->activePorts & 1, c.after == 4 ? 1u : 0u);
        RunFor(1500 * sim::kNsPerMs);
    }
    EXPECT_TRUE(iop_->IsRunning());
    // Halted, nothing comes up; a port still goes down.
    OnIop(*iop_, [&] { ZicxHalt(z_->deviceObject, 0); }, sim::kNsPerMs);
    EXPECT_EQ(PathControl(1, 1), STATUS_SUCCESS);
    EXPECT_EQ(PathControl(1, 2), static_cast<NTSTATUS>(0xC7D2000A));
    EXPECT_EQ(PathControl(2, 3), static_cast<NTSTATUS>(0xC7D2000A));
    EXPECT_EQ(PathControl(2, 4), static_cast<NTSTATUS>(0xC7D2000A));
}

// The adapter's own answers to a port command: busy while it cannot take one, a failure that
// stops the IOP otherwise.
TEST_F(ZicxSendRoad, AnAdapterBusyAnswersBusyAndAFailingOneStopsTheIop) {
    Build();
    fabric_.IopCard(1)->RefuseCommand(11, 5);
    EXPECT_EQ(PathControl(1, PATH_STATE_READY), static_cast<NTSTATUS>(0xC7D20007));
    EXPECT_EQ(z_->ports[0].pathState, PATH_STATE_OFFLINE);
    EXPECT_EQ(PathControl(1, PATH_STATE_READY), STATUS_SUCCESS);
    fabric_.IopCard(1)->RefuseCommand(11, 9);
    EXPECT_EQ(PathControl(1, PATH_STATE_ONLINE), static_cast<NTSTATUS>(0xC7D20001));
    RunFor(100 * sim::kNsPerMs);
    EXPECT_EQ(CountLines("local IOP shutdown reported by component 38 at src\\zicx\\zicxport"), 1);
}

// What the card refuses: the port is left Ready, the monitor's link element where it was.
class ZicxCardRefusal : public ZicxSendRoad, public ::testing::WithParamInterface<const char*> {};

TEST_P(ZicxCardRefusal, LeavesThePortReadyAndTheLinkWhereItWas) {
    const std::string fault = GetParam();
    Build();
    ASSERT_EQ(SetLink(1, LINK_STATE_READY), STATUS_SUCCESS);
    if (fault == "cable pulled") {
        fabric_.PullCable(1, 1);
    } else if (fault == "CE card off") {
        fabric_.PowerLoss(*fabric_.CeCard(1));
    } else {
        OnCe(1, [&] { ZicApiSetPortState(&ce_[1].adapter, 1, zic::PORT_DISABLED, nullptr); });
    }
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(SetLink(1, LINK_STATE_ONLINE), static_cast<NTSTATUS>(0xC7D0000F));
    EXPECT_EQ(PathControl(1, PATH_STATE_ONLINE), static_cast<NTSTATUS>(0xC7D20001));
    EXPECT_EQ(z_->ports[0].pathState, PATH_STATE_READY);
    EXPECT_EQ(LinkState(1), LINK_STATE_READY);
    RunFor(sim::kNsPerSec);
    EXPECT_EQ(Events("IOP1", 0xC7EE0012), (std::vector<std::vector<ULONG>>{{1}, {1}}));
    EXPECT_TRUE(iop_->IsRunning());
}

INSTANTIATE_TEST_SUITE_P(Faults, ZicxCardRefusal, ::testing::Values("cable pulled", "CE card off", "CE port not ready"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

TEST_F(ZicxSendRoad, ACesPathOpenBringsAReadyPortOnlineAndTheLinkWithIt) {
    Build();
    ASSERT_EQ(SetLink(1, LINK_STATE_READY), STATUS_SUCCESS);
    CePathOpen(1);
    EXPECT_EQ(z_->ports[0].pathState, PATH_STATE_ONLINE);
    EXPECT_EQ(LinkState(1), LINK_STATE_ONLINE);
    EXPECT_EQ(z_->pathOpens, 1u);
    // From an Online port nothing changes.
    CePathOpen(1);
    EXPECT_EQ(z_->pathOpens, 1u);
    EXPECT_EQ(z_->ports[0].pathState, PATH_STATE_ONLINE);
    // A port whose adapter refuses goes back to Ready.
    ASSERT_EQ(SetLink(2, LINK_STATE_READY), STATUS_SUCCESS);
    OnIop(*iop_, [&] { EXPECT_EQ(ZicApiInsertAdapterFault(&z_->adapter, 0, 18, 0, 0), STATUS_SUCCESS); }, sim::kNsPerMs);
    CePathOpen(2);
    EXPECT_EQ(z_->ports[1].pathState, PATH_STATE_READY);
    EXPECT_EQ(LinkState(2), LINK_STATE_READY);
    EXPECT_EQ(z_->pathOpens, 1u);
    EXPECT_TRUE(iop_->IsRunning());
}

TEST_F(ZicxSendRoad, WithBothPortsActiveQueueTwoWaitsUntilAPortLeavesActive) {
    Build();
    Up();
    EXPECT_NE(Mask() & 0x10, 0u);
    EXPECT_EQ(Mask() & 0x20, 0u);
    CeSend(2, PACKET_KIND_CE_CONTROL, std::vector<std::uint8_t>(16, 7));
    RunFor(20 * sim::kNsPerMs);
    EXPECT_EQ(z_->deliveredFrom[2], 0u);
    ASSERT_EQ(SetLink(1, LINK_STATE_ONLINE), STATUS_SUCCESS);
    RunFor(20 * sim::kNsPerMs);
    EXPECT_EQ(z_->deliveredFrom[2], 1u);
}

// Port 1 leaves Active while queue 1 still has a message to take: queue 2 is heard only once
// queue 1 has fallen quiet.
TEST_F(ZicxSendRoad, QueueTwoIsEnabledOnlyWhenQueueOneFallsQuiet) {
    Build();
    Up();
    OnIop(*iop_, [&] { ZicApiDisableInterrupts(&z_->adapter, 0x10); }, sim::kNsPerMs);
    CeSend(1, PACKET_KIND_CE_CONTROL, std::vector<std::uint8_t>(16, 1));
    CeSend(2, PACKET_KIND_CE_CONTROL, std::vector<std::uint8_t>(16, 2));
    ASSERT_EQ(SetLink(1, LINK_STATE_OFFLINE), STATUS_SUCCESS);
    EXPECT_TRUE(z_->deferredQueue2Enable);
    RunFor(20 * sim::kNsPerMs);
    EXPECT_EQ(z_->deliveredFrom[2], 0u);
    EXPECT_EQ(Mask() & 0x20, 0u);
    OnIop(*iop_, [&] { ZicApiEnableInterrupts(&z_->adapter, 0x10); }, 20 * sim::kNsPerMs);
    EXPECT_EQ(z_->deliveredFrom[1], 1u);
    EXPECT_EQ(z_->deliveredFrom[2], 1u);
    EXPECT_FALSE(z_->deferredQueue2Enable);
}

TEST_F(ZicxSendRoad, ADrainRefusesBringingThePortBackUntilItsCheckEndsIt) {
    Build();
    Up();
    // A message waits on queue 1 with its interrupt off, so that the drain lasts; a source
    // marked bad while port 1 drains stays marked until the drain ends.
    OnIop(*iop_, [&] { ZicApiDisableInterrupts(&z_->adapter, 0x10); }, sim::kNsPerMs);
    CeSend(1, PACKET_KIND_CE_CONTROL, std::vector<std::uint8_t>(16, 1));
    ASSERT_EQ(SetLink(1, LINK_STATE_OFFLINE), STATUS_SUCCESS);
    EXPECT_TRUE(z_->drainUnderWay[0]);
    OnIop(*iop_, [&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ZicxMarkSourceFailed(*z_, 1);
        KeLowerIrql(old);
    }, sim::kNsPerMs);
    EXPECT_EQ(z_->failedSources, 1);
    EXPECT_EQ(PathControl(1, 2), static_cast<NTSTATUS>(0xC7D20007));
    EXPECT_EQ(PathControl(1, 4), static_cast<NTSTATUS>(0xC7D20007));
    EXPECT_FALSE(z_->reclaiming);
    RunFor(3 * sim::kNsPerSec);
    EXPECT_TRUE(z_->drainUnderWay[0]);
    EXPECT_EQ(z_->failedSources, 1);
    OnIop(*iop_, [&] { ZicApiEnableInterrupts(&z_->adapter, 0x10); }, sim::kNsPerMs);
    RunFor(1500 * sim::kNsPerMs);
    EXPECT_FALSE(z_->drainUnderWay[0]);
    EXPECT_EQ(z_->failedSources, 0);
    EXPECT_EQ(Events("IOP1", 0xC7EE0010), (std::vector<std::vector<ULONG>>{{1}}));
}

// A drain waits for every send queued before it began, even with its queue quiet at once.
TEST_F(ZicxSendRoad, ADrainWaitsForTheSendsQueuedBeforeIt) {
    Build();
    Up(LINK_STATE_ONLINE);
    OnIop(*iop_, [&] {
        for (ULONG i = 1; i <= 4; ++i) {
            IopPacketDescriptor* p = ::Build(Out{.node = 1, .kind = PACKET_KIND_TRANSACTION, .data1 = 100, .data2 = 60000, .tag = i});
            ASSERT_EQ(VlxIopx_SendPacket(p), STATUS_SUCCESS);
        }
    }, 10 * sim::kNsPerUs);
    ASSERT_EQ(SetLink(1, LINK_STATE_READY), STATUS_SUCCESS);
    EXPECT_LT(completions_.size(), 4u);
    EXPECT_TRUE(z_->drainUnderWay[0]) << "its first check came before the sends had completed";
    RunFor(1500 * sim::kNsPerMs);
    EXPECT_EQ(completions_.size(), 4u);
    EXPECT_FALSE(z_->drainUnderWay[0]);
    EXPECT_EQ(PathControl(1, PATH_STATE_OFFLINE), STATUS_SUCCESS);
}

TEST_F(ZicxSendRoad, ADrainWhoseQueueStaysStuckStopsTheIopAfterFifteenChecks) {
    Build();
    Up(LINK_STATE_ONLINE);
    // A message waits on queue 1 with its interrupt off: the queue never falls quiet.
    OnIop(*iop_, [&] { ZicApiDisableInterrupts(&z_->adapter, 0x10); }, sim::kNsPerMs);
    CeSend(1, PACKET_KIND_CE_CONTROL, std::vector<std::uint8_t>(16, 1));
    ASSERT_EQ(SetLink(1, LINK_STATE_READY), STATUS_SUCCESS);
    RunFor(13 * sim::kNsPerSec);
    EXPECT_TRUE(iop_->IsRunning());
    EXPECT_TRUE(z_->drainUnderWay[0]);
    RunFor(3 * sim::kNsPerSec);
    EXPECT_FALSE(iop_->IsRunning());
    EXPECT_EQ(CountLines("local IOP shutdown reported by component 38 at src\\zicx\\zicxport"), 1);
}

// Two processors send at once: every packet leaves once, in each sender's order, and the card
// never holds two sends.
class ZicxSendTwoProcessors : public ZicxSendRoad, public ::testing::WithParamInterface<int> {
protected:
    ZicxSendTwoProcessors() : ZicxSendRoad(static_cast<std::uint64_t>(GetParam())) {}
};

TEST_P(ZicxSendTwoProcessors, SendersOnBothProcessorsShareTheCardOneDmaAtATime) {
    Build([](platform::Registry& reg) { reg.SetDword(kParametersKey, "DynamicDmaDescs", 2); }, 2);
    Up();
    for (int t = 0; t < 2; ++t) {
        Spawn(*iop_, 8, [t] {
            for (ULONG i = 1; i <= 10; ++i) {
                IopPacketDescriptor* p = ::Build(Out{.node = 1, .data1 = 200 + 100 * i, .tag = static_cast<ULONG>(t) * 100 + i});
                if (VlxIopx_SendPacket(p) != STATUS_SUCCESS) VlxIopx_DeallocatePacketResources(p);
            }
        });
    }
    RunFor(100 * sim::kNsPerMs);
    ASSERT_EQ(completions_.size(), 20u);
    const auto got = Received(1, 1);
    ASSERT_EQ(got.size(), 20u);
    ULONG next[2] = {1, 1};
    for (const auto& m : got) {
        const ULONG t = m.header.xrn.sequence / 100;
        ASSERT_LT(t, 2u);
        EXPECT_EQ(m.header.xrn.sequence % 100, next[t]++);
    }
    EXPECT_EQ(fabric_.IopCard(1)->counters().sendWhileBusy, 0u);
    EXPECT_TRUE(iop_->IsRunning());
}

// Holds a send that found no page for 50 us before it joins the pending queue, with the send
// DPC on the other processor: the send holding the page completes meanwhile there, its DPC
// finding no send pending.
void CompleteElsewhereMeanwhile(ZicxState& z) {
    KeSetTargetProcessorDpc(&z.sendDpc, static_cast<CCHAR>(1 - KeGetCurrentProcessorNumber()));
    KeStallExecutionProcessor(50);
}

// With one send page, the second of two sends sent back to back finds the page on the card. The
// card completes the first on the other processor before the second has joined the pending
// queue: the second must still leave, and the rounds after it.
TEST_P(ZicxSendTwoProcessors, ASendThatFindsNoPageAsTheLastSendCompletesStillLeaves) {
    Build([](platform::Registry& reg) { reg.SetDword(kParametersKey, "DynamicDmaDescs", 1); }, 2);
    Up();
    z_->testHooks.sendShortOfResources = CompleteElsewhereMeanwhile;
    constexpr ULONG kRounds = 5;
    for (ULONG round = 1; round <= kRounds; ++round) {
        OnIop(*iop_, [round] {
            for (ULONG i = 0; i < 2; ++i) {
                IopPacketDescriptor* p = ::Build(Out{.node = 1, .data1 = 64, .tag = round * 10 + i});
                if (VlxIopx_SendPacket(p) != STATUS_SUCCESS) VlxIopx_DeallocatePacketResources(p);
            }
        }, 0);
        ASSERT_TRUE(RunUntil([&] { return completions_.size() == 2 * round; }, 100 * sim::kNsPerMs))
            << "round " << round << ": " << completions_.size() << " completed";
    }
    for (const Completion& c : completions_) EXPECT_EQ(c.status, STATUS_SUCCESS) << c.tag;
    EXPECT_EQ(Received(1, 1).size(), 2 * kRounds);
    EXPECT_GT(z_->send.preparedPending, 0u);
    EXPECT_TRUE(iop_->IsRunning());
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZicxSendTwoProcessors, ::testing::Values(1, 2, 3, 4, 5), ::testing::PrintToStringParamName());

}  // namespace
