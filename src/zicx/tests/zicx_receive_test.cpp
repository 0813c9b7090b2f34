// The receive road on simulated IOPs whose cards are cabled to two CE cards driven by the test:
// what the CEs send reaches a client of the monitor (or does not, with the record it should
// give), in the transport's own buffers, and every buffer goes back to its pool.
#include <gtest/gtest.h>

#include "include/ce_control.h"
#include "include/checksum.h"
#include "include/status.h"
#include "sim/cemodel/receive.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/vlxmon.h"
#include "src/zicapi/tests/zic_fixture.h"
#include "src/zicx/tests/zicx_fixture.h"

namespace {

using namespace zicxtest;
namespace zic = platform::zic;

constexpr UCHAR kClient = 40;

// What the test client saw of one packet.
struct Seen {
    ULONG kind, node, flags, length;
    ULONG data1Kind, data1Length, data2Kind, data2Length;
    bool data1AtArea, data2BehindData1;
    std::vector<std::uint8_t> data1;
    ULONG word6;
    ULONG poolWord;
};

// The machines run in one process: the client's record of what it saw is the test's, reached
// through this pointer while a test runs.
std::vector<Seen>* g_seen = nullptr;
std::vector<IopPacketDescriptor*>* g_kept = nullptr;  // the client keeps its packets when set

// The local records the fault handler read at dispatch level, noted when set, through the
// transport's own read.
std::vector<std::vector<UCHAR>>* g_read = nullptr;
NTSTATUS (*g_transportRead)(PVOID, PVOID, ULONG, PULONG) = nullptr;
NTSTATUS NotingRead(PVOID context, PVOID buffer, ULONG length, PULONG outLength) {
    const NTSTATUS s = g_transportRead(context, buffer, length, outLength);
    if (s == STATUS_SUCCESS && g_read != nullptr && buffer != nullptr) {
        const auto* bytes = static_cast<const UCHAR*>(buffer);
        g_read->emplace_back(bytes, bytes + *outLength);
    }
    return s;
}

void Receive(UCHAR, IopPacketDescriptor* p) {
    Seen s{};
    s.kind = p->header.kind;
    s.node = p->node;
    s.flags = p->flags;
    s.length = p->header.length;
    s.word6 = p->header.word6;
    s.poolWord = static_cast<ULONG>(p->holderWords[ZICX_HOLDER_POOL_WORD]);
    s.data1Kind = p->data1.kind;
    s.data1Length = p->data1.lengthBytes;
    s.data2Kind = p->data2.kind;
    s.data2Length = p->data2.lengthBytes;
    auto* area = reinterpret_cast<PUCHAR>(p) + sizeof(IopPacketDescriptor);
    s.data1AtArea = p->data1.buffer == area;
    s.data2BehindData1 = p->data2.buffer == area + p->data1.lengthBytes;
    if (p->data1.buffer != nullptr) {
        auto* b = static_cast<std::uint8_t*>(p->data1.buffer);
        s.data1.assign(b, b + p->data1.lengthBytes);
    }
    if (g_seen != nullptr) g_seen->push_back(std::move(s));
    if (g_kept != nullptr) {
        g_kept->push_back(p);
        return;
    }
    VlxIopx_DeallocatePacketResources(p);
}

NTSTATUS Join(UCHAR, ULONG) { return STATUS_SUCCESS; }
NTSTATUS Merge(UCHAR, ULONG) { return STATUS_SUCCESS; }

// A message as the CE transport hands it to its card.
struct Msg {
    ULONG command = 6;  // what the CE card sends: the IOP card makes nibble-8 messages command 6, others 5
    ULONG nibble = 1;
    ULONG kind = PACKET_KIND_TRANSACTION;  // what the monitor hands to its client
    ULONG flags = 0;  // bit 0 transaction (set for kind 1), bit 1 discardable, bits 2-3 size selector
    ULONG bodyBytes = 16;
    ULONG data1 = 0, data2 = 0;  // a transaction's
    ULONG word6 = 0;
    bool bodyChecksum = true;
    UCHAR source = 30;
    std::uint8_t fill = 1;
    // Damage after sealing.
    int headerLengthDelta = 0;
    bool breakHeader = false, breakBody = false;
};

std::vector<std::uint8_t> Wire(Msg m) {
    const bool transaction = m.kind == PACKET_KIND_TRANSACTION;
    if (transaction) {
        m.flags |= 1;
        if (m.data1 == 0 && m.data2 == 0) m.data1 = m.bodyBytes;
    }
    const ULONG body = transaction ? 36 + m.data1 + m.data2 : m.bodyBytes;
    std::vector<std::uint8_t> out(4 + 36 + body, 0);
    ULONG cw = 0;
    ZicApiMakeControlWord(&cw, m.command, m.nibble, 36 + body, m.flags);
    std::memcpy(out.data(), &cw, 4);
    out.resize(4 + (cw & 0xFFFF) * 4, 0);
    const ULONG from = transaction ? 36 : 0;
    for (ULONG i = from; i < body; ++i) out[40 + i] = static_cast<std::uint8_t>(m.fill + i - from);
    if (transaction) {
        std::memcpy(&out[40 + 12], &m.data1, 4);
        std::memcpy(&out[40 + 16], &m.data2, 4);
    }
    PacketHeader h;
    h.kind = m.kind;
    h.length = body;
    h.xrn.destinationClientId = kClient;
    h.xrn.sourceClientId = m.source;
    h.word6 = m.word6;
    if (m.bodyChecksum) h.bodyChecksum = ZeroSumChecksum(std::span<const std::uint8_t>(out.data() + 40, body));
    if (m.bodyChecksum && h.bodyChecksum == 0) h.bodyChecksum = 1;  // never "none" by chance
    h.length = static_cast<ULONG>(static_cast<int>(body) + m.headerLengthDelta);
    h.SealHeaderChecksum();
    h.Encode(std::span(out.data() + 4, PacketHeader::kSize));
    if (m.breakHeader) out[4 + 20] ^= 0x40;
    if (m.breakBody) out[4 + 36 + body - 1] ^= 0x40;
    return out;
}

class ZicxReceive : public ZicxFixture {
protected:
    explicit ZicxReceive(std::uint64_t seed = 1) : ZicxFixture(seed) { g_seen = &seen_; }
    ~ZicxReceive() override {
        g_seen = nullptr;
        g_kept = nullptr;
        g_read = nullptr;
        if (iop_ != nullptr) iop_->SetStopHook(nullptr);
    }

    // What the transport held when its IOP stopped, read before the machine's drivers go: the
    // records since the last look, and its halt and interrupt mask.
    struct AtStop {
        bool stopped = false;
        std::vector<std::pair<USHORT, UCHAR>> records;
        bool halted = false;
        ULONG mask = 0, priorityStopReason = 0;
    };
    void WatchStop() {
        iop_->SetStopHook([this](sim::StopCause) {
            if (z_ == nullptr) return;
            atStop_.stopped = true;
            atStop_.records = Records();
            atStop_.halted = z_->halted;
            atStop_.mask = z_->adapter.InterruptMask;
            atStop_.priorityStopReason = z_->priorityStopReason;
            z_ = nullptr;
        });
    }
    AtStop atStop_;

    // The credits handed to the CEs, as the credit flow does: none left unsent.
    void HandCredits() {
        z_->creditsReset = false;
        for (ZicxBufferPool& pool : z_->credited) *pool.unsentCredits = 0;
    }
    int CountLines(const std::string& text) {
        int n = 0;
        for (const std::string& line : iop_->DebugLines()) n += line.find(text) != std::string::npos;
        return n;
    }

    // IOP1 with the transport and a client, the two CEs' cards; every port Active.
    void Build(const std::function<void(platform::Registry&)>& edit = nullptr, int processors = 1) {
        iop_ = &BootIop(1, true, edit, -1, processors);
        for (int c = 1; c <= 2; ++c) {
            BootCeCard(ce_[c], c);
        }
        OnIop(*iop_, [&] {
            z_ = ZicxCurrent();
            ASSERT_NE(z_, nullptr);
            ASSERT_EQ(VlxMon_RegisterClient(kClient, Receive, Join, Merge, nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
            for (ULONG p = 1; p <= 2; ++p) {
                ZicApiSetPortState(&z_->adapter, p, zic::PORT_READY, nullptr);
            }
        });
        Ports(zic::PORT_ACTIVE, zic::PORT_ACTIVE);
    }

    // Both ends of each IOP port to the given states (0: leave).
    void Ports(ULONG port1, ULONG port2) {
        for (int c = 1; c <= 2; ++c) {
            const ULONG state = c == 1 ? port1 : port2;
            if (state == 0) continue;
            OnCe(c, [&] { ZicApiSetPortState(&ce_[c].adapter, 1, state, nullptr); });
        }
        OnIop(*iop_, [&] {
            for (ULONG p = 1; p <= 2; ++p) {
                const ULONG state = p == 1 ? port1 : port2;
                if (state == 0) continue;
                ULONG reached = 0;
                ZicApiSetPortState(&z_->adapter, p, state, &reached);
                EXPECT_EQ(reached, state);
                z_->ports[p - 1].pathState = state == zic::PORT_ACTIVE ? PATH_STATE_ACTIVE : PATH_STATE_ONLINE;
            }
        });
    }

    void OnCe(int c, const std::function<void()>& body) { OnUntilDone(*ce_[c].machine, body); }

    // CE c sends the messages back to back; the world runs `ns` after.
    void Send(int c, const std::vector<std::vector<std::uint8_t>>& messages, sim::TimeNs ns = 20 * sim::kNsPerMs) {
        SendFromCe(ce_[c], messages, ns);
    }
    // Both CEs send the same compared messages.
    void SendPair(const std::vector<std::vector<std::uint8_t>>& messages, sim::TimeNs ns = 20 * sim::kNsPerMs) {
        Send(1, messages, 0);
        Send(2, messages, ns);
    }

    // The kinds of the local SYSERR records the transport made since the last look, with their
    // argument byte, as its trace ring notes each record queued for the fault handler.
    std::vector<std::pair<USHORT, UCHAR>> Records() {
        std::vector<std::pair<USHORT, UCHAR>> kinds;
        const LONG last = z_->traceIndex;
        for (LONG i = traceSeen_ + 1; i <= last; ++i) {
            const ZicxTraceEntry& e = z_->trace[static_cast<ULONG>(i) % kZicxTraceEntries];
            if (e.code == 36) {
                kinds.emplace_back(static_cast<USHORT>(e.values[0]), static_cast<UCHAR>(e.values[2]));
                recordWords_.push_back(e.values[1]);
            }
        }
        traceSeen_ = last;
        return kinds;
    }
    LONG traceSeen_ = -1;
    std::vector<ULONG> recordWords_;  // the first body word of each record Records() found (57: the reason)

    ULONG FreeUncredited() {
        ULONG n = 0;
        for (PLIST_ENTRY e = z_->uncredited.freeList.Flink; e != &z_->uncredited.freeList; e = e->Flink) ++n;
        return n;
    }

    sim::Machine* iop_ = nullptr;
    ZicxState* z_ = nullptr;
    zictest::Node ce_[3];
    std::vector<Seen> seen_;
};

TEST_F(ZicxReceive, MessagesOfOneCeAndOfThePairReachTheClientInTheTransportsBuffers) {
    Build();
    const ULONG freeBefore = FreeUncredited();
    // One CE's own (command 5 on the IOP card), with its queue's node.
    Send(1, {Wire(Msg{.command = 6, .nibble = 1, .bodyBytes = 24, .fill = 7})});
    Send(2, {Wire(Msg{.command = 6, .nibble = 1, .bodyBytes = 8, .fill = 9})});
    // A compared transaction from the pair.
    SendPair({Wire(Msg{.command = 6, .nibble = 8, .kind = PACKET_KIND_TRANSACTION, .flags = 1, .data1 = 20, .data2 = 40,
                        .word6 = 1})});
    ASSERT_EQ(seen_.size(), 3u);
    EXPECT_EQ(seen_[0].node, 1u);
    EXPECT_EQ(seen_[0].kind, PACKET_KIND_TRANSACTION);
    EXPECT_EQ(seen_[0].data1Length, 24u);
    EXPECT_EQ(seen_[0].data1Kind, BUFFER_KIND_TRANSPORT);
    EXPECT_TRUE(seen_[0].data1AtArea);
    EXPECT_EQ(seen_[0].data2Kind, BUFFER_KIND_NONE);
    EXPECT_EQ(seen_[0].length, 36u + 24);
    EXPECT_EQ(seen_[0].data1[0], 7);
    EXPECT_EQ(seen_[0].data1[23], 7 + 23);
    EXPECT_EQ(seen_[1].node, 2u);
    EXPECT_EQ(seen_[1].data1Length, 8u);
    const Seen& t = seen_[2];
    EXPECT_EQ(t.node, 5u);
    EXPECT_EQ(t.kind, PACKET_KIND_TRANSACTION);
    EXPECT_EQ(t.data1Length, 20u);
    EXPECT_EQ(t.data2Length, 40u);
    EXPECT_TRUE(t.data1AtArea);
    EXPECT_TRUE(t.data2BehindData1);
    EXPECT_EQ(t.data1[0], 1);
    // Every buffer went back; no record was made, nothing stopped.
    EXPECT_EQ(FreeUncredited(), freeBefore);
    EXPECT_TRUE(Records().empty());
    EXPECT_FALSE(z_->halted);
    EXPECT_EQ(z_->expectedSequence, 2u);
    EXPECT_EQ(z_->recentChecksums, 10);
}

TEST_F(ZicxReceive, NineSmallMessagesGoAsTwoListsTheSecondStartedFromTheInterrupt) {
    Build();
    std::vector<std::vector<std::uint8_t>> nine;
    for (int i = 0; i < 9; ++i) nine.push_back(Wire(Msg{.nibble = 1, .bodyBytes = 8, .fill = static_cast<std::uint8_t>(i)}));
    // All nine wait in the queue before the transport hears of the first.
    OnIop(*iop_, [&] { ZicApiDisableInterrupts(&z_->adapter, 0x10); }, sim::kNsPerMs);
    Send(1, nine);
    OnIop(*iop_, [&] { ZicApiEnableInterrupts(&z_->adapter, 0x10); });
    ASSERT_EQ(seen_.size(), 9u);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(seen_[i].data1[0], i) << i;
    EXPECT_EQ(z_->listsDelivered, 2u);
    EXPECT_EQ(z_->mostPerList, 8u);
    EXPECT_EQ(z_->queues[0].sequence, 2);
    EXPECT_EQ(z_->queues[0].lastCompleted, 2);
}

// Each damaged message gives its record and never reaches the client; a good message of the
// same CE behind it still does, as the fault handler keeps the link.
TEST_F(ZicxReceive, DamagedMessagesGiveTheirRecordsAndAreDropped) {
    Build();
    struct Case {
        const char* name;
        Msg m;
        USHORT kind;
        UCHAR argument;  // the source word, or the size selector of the flow-control kinds
        bool pair = false;          // sent by both CEs (compared)
        bool creditsHanded = false;  // the credits have been handed to the CEs
        // What IOP1's card garbles of the entry it posts (entries our card never makes).
        std::function<void(ULONG& controlWord, ULONG& copyBits)> garble = nullptr;
        ULONG reason = 0;  // of ZICX_UNRECOGNIZED_PACKET
    };
    constexpr ULONG kCopyPort1 = 1u << 28;
    const std::vector<Case> cases = {
        {"header checksum", Msg{.nibble = 1, .breakHeader = true}, ZICX_INVALID_CHECKSUM, 1},
        {"headers longer than the message", Msg{.nibble = 1, .kind = 5, .flags = 1, .bodyBytes = 8}, ZICX_UNRECOGNIZED_PACKET, 1,
         false, false, nullptr, 5},
        {"body too large for the uncredited pool", Msg{.nibble = 1, .bodyBytes = 600}, ZICX_INVALID_FLOW_CTL, 0},
        {"body too large for its credited pool", Msg{.nibble = 8, .flags = 1 << 2, .bodyBytes = 800},
         ZICX_INVALID_FLOW_CTL, 1, true, true},
        {"credited while the credits are reset", Msg{.nibble = 8, .flags = 1 << 2}, ZICX_OUT_OF_CONTEXT_PKT, 0, true},
        {"command 5 with a selector", Msg{.nibble = 1, .flags = 2 << 2}, ZICX_ILLEGAL_FLOW_CTL, 2, false, true},
        {"discardable with a selector", Msg{.nibble = 8, .flags = 2 | 3 << 2}, ZICX_INCONSISTENT_FLOW_CTL, 3, true, true},
        // Only a compared discardable message may be longer than an uncredited buffer.
        {"compared, not discardable, too large for the uncredited pool", Msg{.nibble = 8, .bodyBytes = 600},
         ZICX_INVALID_FLOW_CTL, 0, true},
        {"discardable of one CE, too large for the uncredited pool", Msg{.nibble = 1, .flags = 2, .bodyBytes = 600},
         ZICX_INVALID_FLOW_CTL, 0},
        {"compared discardable with a selector, too large for its pool", Msg{.nibble = 8, .flags = 2 | 1 << 2, .bodyBytes = 2000},
         ZICX_INVALID_FLOW_CTL, 1, true, true},
        {"header length beyond what arrived", Msg{.nibble = 1, .headerLengthDelta = 8}, ZICX_UNRECOGNIZED_PACKET, 1, false,
         false, nullptr, 5},
        // The entry claims four words more than the message holds, so the scan, which reads the
        // entry's control word, takes the message; its delivery reads the message's own.
        {"header length beyond what arrived, the entry claiming more",
         Msg{.nibble = 1, .kind = PACKET_KIND_TACK, .headerLengthDelta = 8},
         ZICX_UNRECOGNIZED_PACKET, 1, false, false, [](ULONG& cw, ULONG&) { cw += 4; }, 5},
        {"kind 0", Msg{.nibble = 1, .kind = 0}, ZICX_INVALID_COMMAND, 1},
        {"kind 11", Msg{.nibble = 1, .kind = 11}, ZICX_INVALID_COMMAND, 1},
        {"body checksum", Msg{.nibble = 1, .breakBody = true}, ZICX_INVALID_CHECKSUM, 1},
        {"body checksum of a compared message", Msg{.nibble = 8, .breakBody = true}, ZICX_INVALID_CHECKSUM, 0, true},
        {"a command other than 5 or 6", Msg{.nibble = 1}, ZICX_UNRECOGNIZED_PACKET, 1, false, false,
         [](ULONG& cw, ULONG&) { cw = (cw & 0x0FFFFFFF) | 7u << 28; }, 2},
        {"a compared transaction not to nibble 8", Msg{.nibble = 8}, ZICX_UNRECOGNIZED_PACKET, 0, true, false,
         [](ULONG& cw, ULONG&) { cw = (cw & ~0x0F000000u) | 1u << 24; }, 3},
        {"a compared message without its queue's copy bit", Msg{.nibble = 8}, ZICX_UNRECOGNIZED_PACKET, 1, true, false,
         [](ULONG&, ULONG& copies) { copies &= ~kCopyPort1; }, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen_.clear();
        z_->creditsReset = !c.creditsHanded;
        if (c.garble) fabric_.IopCard(1)->GarbleNextEntry(c.garble);
        if (c.pair) {
            SendPair({Wire(c.m)});
        } else {
            Send(1, {Wire(c.m)});
        }
        Send(1, {Wire(Msg{.nibble = 1, .fill = 0x33})});
        recordWords_.clear();
        const auto records = Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].first, c.kind);
        EXPECT_EQ(records[0].second, c.argument);
        if (c.kind == ZICX_UNRECOGNIZED_PACKET) { EXPECT_EQ(recordWords_[0], c.reason); }
        ASSERT_EQ(seen_.size(), 1u);
        EXPECT_EQ(seen_[0].data1[0], 0x33);
        EXPECT_EQ(z_->failedSources, 0);
    }
    EXPECT_FALSE(z_->halted);
}

TEST_F(ZicxReceive, ATransactionWhoseLengthsDoNotAddUpIsDroppedUnread) {
    Build();
    // data1 + data2 say far more than the message holds.
    Msg m{.command = 6, .nibble = 8, .kind = PACKET_KIND_TRANSACTION, .flags = 1, .data1 = 20, .data2 = 40};
    auto bytes = Wire(m);
    const ULONG huge = 0x7FFFFF00;
    std::memcpy(&bytes[40 + 16], &huge, 4);
    // The header stays sound: the TransactionHeader is not under its checksum.
    SendPair({bytes});
    EXPECT_TRUE(seen_.empty());
    const auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, ZICX_UNRECOGNIZED_PACKET);
    EXPECT_FALSE(z_->halted);
}

// A bad message marks its source (both copies, the port-1 copy only, the port-2 copy only); while
// a drain keeps the mark, that source's later messages are dropped and the others are heard; the
// drain's end clears it. A mark no drain keeps is cleared as the fault handler's run ends.
TEST_F(ZicxReceive, WhileADrainIsUnderWayTheFailedSourceStaysDropped) {
    Build();
    // The card compares (both its ports Active); the transport services both queues.
    z_->ports[1].pathState = PATH_STATE_ONLINE;
    struct Case {
        const char* name;
        int source;  // 0 the pair, 1 CE1's own (port-1 copy), 2 CE2's own (port-2 copy)
        int drainingPort;
        LONG mark;  // left set while the drain is under way
    };
    const Case cases[] = {
        {"both copies, port 2 draining", 0, 2, 4},
        {"port-1 copy, port 1 draining", 1, 1, 1},
        {"port-2 copy, port 2 draining", 2, 2, 2},
        {"port-1 copy, port 2 draining", 1, 2, 0},
    };
    auto send = [&](int source, Msg m) {
        m.nibble = source == 0 ? 8 : 1;
        if (source == 0) {
            SendPair({Wire(m)});
        } else {
            Send(source, {Wire(m)});
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        z_->drainUnderWay[c.drainingPort - 1] = true;
        send(c.source, Msg{.breakBody = true});
        EXPECT_EQ(z_->failedSources, c.mark);
        // One good message from each source: only the marked one's is dropped.
        for (int source = 0; source <= 2; ++source) {
            seen_.clear();
            send(source, Msg{.fill = static_cast<std::uint8_t>(0x40 + source)});
            const bool dropped = c.mark != 0 && source == c.source;
            EXPECT_EQ(seen_.size(), dropped ? 0u : 1u) << "source " << source;
        }
        // The drain's end clears the mark.
        z_->drainUnderWay[c.drainingPort - 1] = false;
        ZicxClearFailedSources(*z_);
        seen_.clear();
        send(c.source, Msg{});
        EXPECT_EQ(seen_.size(), 1u);
        EXPECT_EQ(z_->failedSources, 0);
        const auto records = Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].first, ZICX_INVALID_CHECKSUM);
    }
}

TEST_F(ZicxReceive, SequenceNumbersOfTheComparedStream) {
    Build();
    std::vector<std::vector<UCHAR>> read;
    g_read = &read;
    g_transportRead = z_->serviceTable.SyserrReadDispatch;
    z_->serviceTable.SyserrReadDispatch = NotingRead;
    // Resync mode 1 takes the first value; then strict; 0 is not compared; a discardable message
    // advances the sequence and is dropped.
    SendPair({Wire(Msg{.nibble = 8, .word6 = 7}), Wire(Msg{.nibble = 8, .word6 = 0}), Wire(Msg{.nibble = 8, .word6 = 8}),
              Wire(Msg{.nibble = 8, .flags = 2, .word6 = 9}), Wire(Msg{.nibble = 8, .word6 = 10})});
    ASSERT_EQ(seen_.size(), 4u);
    EXPECT_EQ(z_->expectedSequence, 11u);
    EXPECT_TRUE(Records().empty());
    // A skipped value: 71, then every value accepted. The record describes the message taken
    // last before it: its queue and pool word, the value expected, its Xrn and kind.
    seen_.clear();
    SendPair({Wire(Msg{.nibble = 8, .kind = PACKET_KIND_TACK, .word6 = 11, .source = 33}),
              Wire(Msg{.nibble = 8, .word6 = 40}), Wire(Msg{.nibble = 8, .word6 = 3})});
    ASSERT_EQ(seen_.size(), 2u);
    const auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, ZICX_OUT_OF_SEQUENCE_PKT);
    EXPECT_EQ(z_->resyncMode, 2u);
    RunUntil([&] { return !read.empty(); });
    ASSERT_EQ(read.size(), 1u);
    ASSERT_GE(read[0].size(), 80u);
    ULONG words[8];
    std::memcpy(words, read[0].data() + 48, sizeof words);
    EXPECT_EQ(words[2], 1u) << "queue of the last accepted";
    EXPECT_EQ(words[3], seen_[0].poolWord & ~0x10000u) << "its pool word, before it went to the monitor";
    EXPECT_NE(words[3], 0u);
    EXPECT_EQ(words[4], 12u) << "the value expected";
    EXPECT_EQ(words[5], (Xrn{kClient, 33, 0, 0}.Word0()));
    EXPECT_EQ(words[6], 0u);
    EXPECT_EQ(words[7], PACKET_KIND_TACK);
    // After 0xFFFFFFFF comes 1.
    z_->resyncMode = 0;
    z_->expectedSequence = 0xFFFFFFFF;
    seen_.clear();
    SendPair({Wire(Msg{.nibble = 8, .word6 = 0xFFFFFFFF}), Wire(Msg{.nibble = 8, .word6 = 1})});
    EXPECT_EQ(seen_.size(), 2u);
    EXPECT_TRUE(Records().empty());
}

TEST_F(ZicxReceive, PriorityMessagesAreDeliveredFlaggedAndABadOneDoesNotEndTheirReading) {
    Build();
    auto priority = [&](int c, Msg m) {
        m.command = 4;
        SendPriorityFromCe(ce_[c], Wire(m), 10 * sim::kNsPerMs);
    };
    priority(2, Msg{.nibble = 1, .kind = PACKET_KIND_TACK, .bodyBytes = 20});
    EXPECT_EQ(z_->priorityDelivered, 1u);
    EXPECT_EQ(z_->lastPriorityNode, 2u);
    // A bad header, then a header whose length is beyond what was read: each dropped, and the
    // next good one is still read by interrupt.
    priority(1, Msg{.nibble = 1, .breakHeader = true});
    priority(1, Msg{.nibble = 1, .headerLengthDelta = 64});
    priority(1, Msg{.nibble = 1, .kind = 12});
    priority(1, Msg{.nibble = 1, .kind = PACKET_KIND_TACK, .fill = 0x44});
    EXPECT_EQ(z_->priorityDelivered, 2u);
    EXPECT_EQ(z_->lastPriorityNode, 1u);
    const auto records = Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].first, ZICX_INVALID_CHECKSUM);
    EXPECT_EQ(records[1].first, ZICX_UNRECOGNIZED_PACKET);
    EXPECT_EQ(records[2].first, ZICX_INVALID_COMMAND);
    EXPECT_FALSE(z_->halted);
}

TEST_F(ZicxReceive, TheReallocationCallbacksKeepBothBuffersInsideTheArea) {
    Build();
    OnIop(*iop_, [&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        PLIST_ENTRY e = ExInterlockedRemoveHeadList(&z_->uncredited.freeList, z_->uncredited.lock);
        ASSERT_NE(e, nullptr);
        auto* d = CONTAINING_RECORD(e, IopPacketDescriptor, listLinks);
        auto* area = reinterpret_cast<PUCHAR>(d) + sizeof(IopPacketDescriptor);
        d->data1 = BufferDescriptor{BUFFER_KIND_TRANSPORT, BUFFER_ADDRESS_SYSTEM_VIRTUAL, area, 100, 0};
        d->data2 = BufferDescriptor{BUFFER_KIND_TRANSPORT, BUFFER_ADDRESS_SYSTEM_VIRTUAL, area + 100, 50, 0};
        // data1 growing over data2: left to the monitor, which gives a buffer of the length asked.
        EXPECT_EQ(ZicxReallocateData1(z_->deviceObject, d, 120, 0, nullptr), STATUS_VLX_IOPX_LEFT_TO_MONITOR);
        EXPECT_EQ(d->data1.kind, BUFFER_KIND_NONE);
        EXPECT_EQ(VlxIopx_ReallocateData1Buffer(d, 120, 0, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(d->data1.kind, BUFFER_KIND_POOL);
        EXPECT_GE(d->data1.lengthBytes, 120u);
        EXPECT_EQ(VlxIopx_ReallocateData1Buffer(d, 0, 0, nullptr), STATUS_SUCCESS);
        // data2 to the end of the area.
        EXPECT_EQ(VlxIopx_ReallocateData2Buffer(d, 300, 0, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(d->data2.kind, BUFFER_KIND_TRANSPORT);
        EXPECT_EQ(d->data2.buffer, area + 512 - 300);
        EXPECT_EQ(d->data2.lengthBytes, 300u);
        // More than the area holds besides data1.
        EXPECT_EQ(ZicxReallocateData2(z_->deviceObject, d, 600, 0, nullptr), STATUS_VLX_IOPX_LEFT_TO_MONITOR);
        EXPECT_EQ(d->data2.kind, BUFFER_KIND_NONE);
        // With no data2, data1 may take the whole area and not a byte more: only the area's size
        // bounds it, as no data2 lies in its way.
        d->data1 = BufferDescriptor{BUFFER_KIND_TRANSPORT, BUFFER_ADDRESS_SYSTEM_VIRTUAL, area, 10, 0};
        EXPECT_EQ(ZicxReallocateData1(z_->deviceObject, d, 512, 0, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(d->data1.lengthBytes, 512u);
        EXPECT_EQ(ZicxReallocateData1(z_->deviceObject, d, 513, 0, nullptr), STATUS_VLX_IOPX_LEFT_TO_MONITOR);
        EXPECT_EQ(d->data1.kind, BUFFER_KIND_NONE);
        // A data1 that fits before data2.
        d->data1 = BufferDescriptor{BUFFER_KIND_TRANSPORT, BUFFER_ADDRESS_SYSTEM_VIRTUAL, area, 10, 0};
        d->data2 = BufferDescriptor{BUFFER_KIND_TRANSPORT, BUFFER_ADDRESS_SYSTEM_VIRTUAL, area + 212, 300, 0};
        EXPECT_EQ(ZicxReallocateData1(z_->deviceObject, d, 200, 0, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(d->data1.buffer, area);
        EXPECT_EQ(d->data1.lengthBytes, 200u);
        d->data1 = BufferDescriptor{};
        d->data2 = BufferDescriptor{};
        ZicxReleaseReceiveBuffer(z_->deviceObject, d);
        KeLowerIrql(old);
    });
}

TEST_F(ZicxReceive, CreditedBuffersGoBackToTheirPoolAndCountTheCreditOwed) {
    Build();
    HandCredits();
    // General class (any other source client) and SCSI (13), small and medium.
    SendPair({Wire(Msg{.nibble = 8, .flags = 1 << 2, .bodyBytes = 200, .word6 = 1}),
              Wire(Msg{.nibble = 8, .flags = 2 << 2, .bodyBytes = 3000, .word6 = 2, .source = 13})});
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_EQ(seen_[1].data1Length, 3000u);
    const ZicxPoolClass& general = z_->classes[ZICX_CLASS_GENERAL - 1];
    const ZicxPoolClass& scsi = z_->classes[ZICX_CLASS_SCSI - 1];
    EXPECT_EQ(general.unsentCredits[0], 1u);
    EXPECT_EQ(general.freeBuffers[0], general.bufferCount[0]);
    EXPECT_EQ(scsi.unsentCredits[1], 1u);
    EXPECT_EQ(scsi.freeBuffers[1], scsi.bufferCount[1]);
    EXPECT_EQ(general.messagesReceived, 1u);
    EXPECT_TRUE(Records().empty());
}

TEST_F(ZicxReceive, ACreditedMessageWithoutABufferStopsTheIop) {
    Build([](platform::Registry& reg) { reg.SetDword(kParametersKey, "GenSmallPool", 1); });
    HandCredits();
    std::vector<IopPacketDescriptor*> kept;
    g_kept = &kept;
    SendPair({Wire(Msg{.nibble = 8, .flags = 1 << 2}), Wire(Msg{.nibble = 8, .flags = 1 << 2})}, 100 * sim::kNsPerMs);
    EXPECT_LE(seen_.size(), 1u);
    RunUntilStopped(*iop_);
    ASSERT_TRUE(iop_->LastBugCheck().has_value());
    EXPECT_EQ(CountLines("shutdown record: component 38, status 0xC7EE0001, parameter 0xC7EE000D"), 1);
    g_kept = nullptr;
}

TEST_F(ZicxReceive, TheUncreditedPoolGrowsByFourWhenDry) {
    Build([](platform::Registry& reg) { reg.SetDword(kParametersKey, "MustSucceedBuffers", 2); });
    std::vector<IopPacketDescriptor*> kept;
    g_kept = &kept;
    std::vector<std::vector<std::uint8_t>> three;
    for (int i = 0; i < 3; ++i) three.push_back(Wire(Msg{.nibble = 1, .fill = static_cast<std::uint8_t>(i)}));
    Send(1, three);
    EXPECT_EQ(seen_.size(), 3u);
    EXPECT_EQ(z_->counters.additionalMustSucceedBfrs, 1u);
    g_kept = nullptr;
    OnIop(*iop_, [&] {
        for (IopPacketDescriptor* p : kept) VlxIopx_DeallocatePacketResources(p);
    });
    EXPECT_EQ(FreeUncredited(), 6u);
    EXPECT_TRUE(iop_->IsRunning());
}

// Adapter failures on the road stop only their IOP, through the deferred shutdown.
TEST_F(ZicxReceive, AReceiveDmaErrorStopsTheIop) {
    Build();
    OnIop(*iop_, [&] { EXPECT_EQ(ZicApiInsertAdapterFault(&z_->adapter, 0, 30, 0, 0), STATUS_SUCCESS); }, sim::kNsPerMs);
    Send(1, {Wire(Msg{.nibble = 1})}, 100 * sim::kNsPerMs);
    EXPECT_TRUE(seen_.empty());
    RunUntilStopped(*iop_);
    EXPECT_EQ(CountLines("shutdown record: component 38, status 0xC7EE000A, parameter 0xC7EE0002"), 1);
}

TEST_F(ZicxReceive, AFailedPriorityReadStopsTheIop) {
    Build();
    fabric_.IopCard(1)->RefuseCommand(3, 5);
    Msg m{.command = 4, .nibble = 1, .kind = PACKET_KIND_TACK};
    auto bytes = Wire(m);
    OnCe(1, [&] { ZicApiSendPriorityMessage(&ce_[1].adapter, bytes.data(), static_cast<ULONG>(bytes.size())); });
    RunFor(100 * sim::kNsPerMs);
    RunUntilStopped(*iop_);
    EXPECT_EQ(CountLines("shutdown record: component 38, status 0xC7EE000A, parameter 0xC7EE0009"), 1);
}

TEST_F(ZicxReceive, PriorityBuffersBeyondThePoolComeFromNonPagedPool) {
    Build([](platform::Registry& reg) { reg.SetDword(kParametersKey, "PriorityPoolBuffers", 0); });
    for (int i = 0; i < 2; ++i) {
        SendPriorityFromCe(ce_[1], Wire(Msg{.command = 4, .nibble = 1, .kind = PACKET_KIND_TACK}), 10 * sim::kNsPerMs);
    }
    EXPECT_EQ(z_->priorityDelivered, 2u);
    // The buffer made for the first came back to the pool and served the second.
    EXPECT_EQ(z_->counters.noHiPrioBufferAvail, 1u);
    EXPECT_TRUE(iop_->IsRunning());
}

// With one DMA list record, both queues' scans park and are resumed one per finished list,
// alternating; scan blocks beyond the start's are made and announced.
TEST_F(ZicxReceive, ParkedScansResumeOnePerListAlternatingBetweenTheQueues) {
    Build([](platform::Registry& reg) {
        reg.SetDword(kParametersKey, "DmaListDescs", 1);
        reg.SetDword(kParametersKey, "HeaderScanContextBlocks", 1);
        reg.SetDword(kParametersKey, "MaxMsgCount", 2);
    });
    // Both queues fill before the transport hears of either.
    OnIop(*iop_, [&] { ZicApiDisableInterrupts(&z_->adapter, 0x30); }, sim::kNsPerMs);
    std::vector<std::vector<std::uint8_t>> four;
    for (int i = 0; i < 4; ++i) four.push_back(Wire(Msg{.nibble = 1, .fill = static_cast<std::uint8_t>(i)}));
    Send(1, four, 0);
    Send(2, four);
    OnIop(*iop_, [&] { ZicApiEnableInterrupts(&z_->adapter, 0x30); });
    EXPECT_EQ(seen_.size(), 8u);
    EXPECT_GE(z_->queues[0].parked + z_->queues[1].parked, 1u);
    EXPECT_EQ(z_->extraScanBlocks, 1u);
    EXPECT_EQ(CountLines("VLXZICX: AllocateHdrContextBlock has extended the hdr scan context block count (2)"), 1);
    EXPECT_TRUE(iop_->IsRunning());
}

TEST_F(ZicxReceive, BodyChecksumsKeepTheRecentCountAndKindNineGoesToTheTransportControl) {
    Build();
    // A transaction without a body checksum is delivered unchecked, one less on the count.
    SendPair({Wire(Msg{.nibble = 8, .word6 = 1}), Wire(Msg{.nibble = 8, .word6 = 2, .bodyChecksum = false, .breakBody = true})});
    EXPECT_EQ(seen_.size(), 2u);
    EXPECT_EQ(z_->recentChecksums, 9);
    // Kind 9 is the transport's own: this one's subtype (its body's second word) is none it knows.
    const ULONG freeBefore = FreeUncredited();
    Send(1, {Wire(Msg{.nibble = 1, .kind = PACKET_KIND_TRANSPORT_CONTROL})});
    EXPECT_EQ(seen_.size(), 2u);
    EXPECT_EQ(Records(), (std::vector<std::pair<USHORT, UCHAR>>{{ZICX_INVALID_COMMAND, 1}}));
    EXPECT_EQ(FreeUncredited(), freeBefore);
}

// A message longer than the card's first step is posted while it still arrives: the scan takes
// it once its header is in and the DMA waits for its tail.
TEST_F(ZicxReceive, AMessageStillArrivingIsTakenAndItsDmaWaitsForItsTail) {
    Build();
    HandCredits();
    Ports(0, zic::PORT_ONLINE);  // one port Active: the card enters one CE's compared stream alone
    Send(1, {Wire(Msg{.nibble = 8, .flags = 3 << 2, .bodyBytes = 20000, .word6 = 1, .fill = 5})});
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].node, 5u);
    EXPECT_EQ(seen_[0].data1Length, 20000u);
    EXPECT_EQ(seen_[0].data1[19999], static_cast<std::uint8_t>(5 + 19999));
    EXPECT_GE(z_->partialEntries, 1u);
    // The card's first step brings the whole header in well before the first scan meets it.
    EXPECT_EQ(z_->partialShort, 0u);
    EXPECT_TRUE(Records().empty());
}

// A compared discardable message of any length (a memory sweep's slice is 65,552 body bytes):
// taken whole or while it still arrives, counted as discardable, its sequence checked and then
// dropped, with only its control word and headers copied into the uncredited buffer and its
// window handed back past the whole of it. Forty such slices fill the 2 MB window more than once.
TEST_F(ZicxReceive, ComparedDiscardableMessagesOfAnyLengthAreCheckedAndDroppedInPlace) {
    Build();
    Ports(0, zic::PORT_ONLINE);  // one port Active: the card enters one CE's compared stream alone
    // Every free uncredited buffer's data area marked: the DMA must leave it as it is.
    constexpr std::uint8_t kMark = 0xE7;
    ASSERT_GT(z_->uncredited.count, 0u);
    auto forEachFree = [&](const std::function<void(PUCHAR, ULONG)>& f) {
        OnIop(*iop_, [&] {
            for (PLIST_ENTRY e = z_->uncredited.freeList.Flink; e != &z_->uncredited.freeList; e = e->Flink) {
                auto* d = CONTAINING_RECORD(e, IopPacketDescriptor, listLinks);
                f(reinterpret_cast<PUCHAR>(d) + sizeof(IopPacketDescriptor), z_->uncredited.capacity);
            }
        });
    };
    struct Case {
        const char* name;
        ULONG bodyBytes;
        bool whole;  // arrived whole before the transport heard of it
        ULONG count;
    };
    const Case cases[] = {
        {"a full slice, taken while it arrives", 65552, false, 1},
        {"a full slice, taken whole", 65552, true, 1},
        {"513 bytes", 513, false, 1},
        {"forty full slices", 65552, false, 40},
    };
    ULONG sequence = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen_.clear();
        const ULONGLONG discardable = z_->counters.recvDiscardablePkts;
        const ULONGLONG partials = z_->partialEntries;
        std::vector<std::vector<std::uint8_t>> messages;
        for (ULONG i = 0; i < c.count; ++i) {
            messages.push_back(Wire(Msg{.nibble = 8, .kind = PACKET_KIND_CE_CONTROL, .flags = 2, .bodyBytes = c.bodyBytes,
                                        .word6 = sequence++, .bodyChecksum = false}));
        }
        forEachFree([&](PUCHAR area, ULONG bytes) { std::memset(area, kMark, bytes); });
        if (c.whole) OnIop(*iop_, [&] { ZicApiDisableInterrupts(&z_->adapter, 0x10); }, sim::kNsPerMs);
        Send(1, messages, 30 * sim::kNsPerMs);
        if (c.whole) OnIop(*iop_, [&] { ZicApiEnableInterrupts(&z_->adapter, 0x10); }, 10 * sim::kNsPerMs);
        EXPECT_EQ(z_->counters.recvDiscardablePkts - discardable, c.count);
        ULONG marked = 0, total = 0;
        forEachFree([&](PUCHAR area, ULONG bytes) {
            for (ULONG i = 0; i < bytes; ++i) marked += area[i] == kMark;
            total += bytes;
        });
        EXPECT_EQ(marked, total) << "a data area was written";
        EXPECT_EQ(FreeUncredited(), z_->uncredited.count);
        // A message of the stream behind them reaches the client: the window came back.
        Send(1, {Wire(Msg{.nibble = 8, .word6 = sequence++, .fill = 0x21})}, 100 * sim::kNsPerMs);
        ASSERT_EQ(seen_.size(), 1u);
        EXPECT_EQ(seen_[0].data1[0], 0x21);
        EXPECT_EQ(z_->counters.recvDiscardablePkts - discardable, c.count);
        if (c.bodyBytes > 1024 && !c.whole) {
            EXPECT_GE(z_->partialEntries - partials, 1u);
        }
        if (c.whole) {
            EXPECT_EQ(z_->partialEntries, partials);
        }
        EXPECT_EQ(z_->expectedSequence, sequence);
        EXPECT_TRUE(Records().empty());
    }
    // A gap in the sequence of such a message is reported as for any compared message.
    Send(1, {Wire(Msg{.nibble = 8, .kind = PACKET_KIND_CE_CONTROL, .flags = 2, .bodyBytes = 65552, .word6 = sequence + 5,
                      .bodyChecksum = false})},
         50 * sim::kNsPerMs);
    EXPECT_EQ(Records(), (std::vector<std::pair<USHORT, UCHAR>>{{ZICX_OUT_OF_SEQUENCE_PKT, 0}}));
    EXPECT_FALSE(z_->halted);
}

// The port fails while a credited message arrives: the message goes back without its credit, and
// the queue is heard again once the header DPC has met it.
TEST_F(ZicxReceive, APortThatFailsWhileAMessageArrivesLosesOnlyThatMessage) {
    Build();
    HandCredits();
    Ports(0, zic::PORT_ONLINE);
    auto bytes = Wire(Msg{.nibble = 8, .flags = 3 << 2, .bodyBytes = 60000, .word6 = 1});
    zictest::Node& n = ce_[1];
    Spawn(*n.machine, 12, [&] { StartCeDma(n, {bytes}, false); });
    RunFor(300 * sim::kNsPerUs);
    fabric_.PullCable(1, 1);
    RunFor(50 * sim::kNsPerMs);
    Settle(*iop_);
    EXPECT_TRUE(seen_.empty());
    EXPECT_EQ(z_->portFailures, 1u);
    const ZicxPoolClass& general = z_->classes[ZICX_CLASS_GENERAL - 1];
    EXPECT_EQ(general.unsentCredits[2], 0u);
    EXPECT_EQ(general.freeBuffers[2], general.bufferCount[2]);
    EXPECT_EQ(z_->portErrorQueue, 0u);
    // The failed message is handed back: the queue falls quiet instead of posting it again.
    const ULONGLONG runs = z_->queues[0].runs;
    RunFor(50 * sim::kNsPerMs);
    EXPECT_EQ(z_->queues[0].runs, runs);
    EXPECT_NE(ZicApiGetInterruptMask(&z_->adapter) & 0x10, 0u);
    EXPECT_TRUE(iop_->IsRunning());
}

// A queue restart the card never finishes: the scan waits 200 ms for it, then records the
// adapter's malfunction and stops the IOP through the deferred shutdown.
TEST_F(ZicxReceive, AQueueRestartNotReadyWithin200MsStopsTheIop) {
    Build();
    WatchStop();
    fabric_.IopCard(1)->StallQueueRestart(1);
    // Sent without waiting for the IOP to settle: its scan is still waiting 150 ms on.
    OnCe(1, [&] {
        StartCeDma(ce_[1], {Wire(Msg{.nibble = 1})}, true);
        ZicApiWaitConditionPolled(&ce_[1].adapter, 10, 1000);
    });
    RunFor(150 * sim::kNsPerMs);
    EXPECT_EQ(CountLines("parameter 0xC7EE0004"), 0);
    EXPECT_FALSE(atStop_.stopped);
    // The stop goes through the fault handler's run, which first waits for the peers.
    RunUntilStopped(*iop_);
    EXPECT_TRUE(seen_.empty());
    ASSERT_TRUE(atStop_.stopped);
    ASSERT_EQ(atStop_.records.size(), 1u);
    EXPECT_EQ(atStop_.records[0].first, ZICX_ZIC_MALFUNCTION);
    EXPECT_TRUE(atStop_.halted);
    EXPECT_EQ(CountLines("shutdown record: component 38, status 0xC7EE000A, parameter 0xC7EE0004"), 1);
    for (int c = 1; c <= 2; ++c) EXPECT_TRUE(ce_[c].machine->IsRunning());
}

// A compared message that finds its credited pool empty was sent without credit: a credit
// mismatch record, then the internal error that stops the IOP. With Breakpoints 0x10000 the CEs
// are first told to reset with a breakpoint, a priority message of code 19 reason 4 to both.
TEST_F(ZicxReceive, ACreditMismatchStopsTheIopAndWithItsBreakpointResetsTheCesFirst) {
    Build([](platform::Registry& reg) { reg.SetDword(kParametersKey, "Breakpoints", 0x10000); });
    WatchStop();
    HandCredits();
    OnIop(*iop_, [&] {
        // The general class's medium pool: every buffer taken, as by messages not yet released.
        ZicxBufferPool& pool = z_->credited[(ZICX_CLASS_GENERAL - 1) * 3 + 1];
        KIRQL old;
        KeAcquireSpinLock(pool.lock, &old);
        while (!IsListEmpty(&pool.freeList)) RemoveHeadList(&pool.freeList);
        *pool.freeCount = 0;
        KeReleaseSpinLock(pool.lock, old);
    }, sim::kNsPerMs);
    SendPair({Wire(Msg{.nibble = 8, .flags = 2 << 2, .bodyBytes = 64})}, 0);
    ASSERT_TRUE(RunUntilStopped(*iop_));
    EXPECT_TRUE(seen_.empty());
    ASSERT_TRUE(atStop_.stopped);
    ASSERT_EQ(atStop_.records.size(), 1u);
    EXPECT_EQ(atStop_.records[0].first, ZICX_CREDIT_MISMATCH);
    for (int c = 1; c <= 2; ++c) {
        std::vector<std::uint8_t> buf(2048);
        ULONG length = 0;
        OnCe(c, [&] {
            ASSERT_EQ(ZicApiReadPriorityMessage(&ce_[c].adapter, buf.data(), static_cast<ULONG>(buf.size()), &length),
                      STATUS_SUCCESS);
        });
        cemodel::Incoming m;
        ASSERT_EQ(cemodel::CheckIncoming(c, buf.data(), length + 4, true, &m), "") << "CE" << c;
        EXPECT_EQ(m.header.kind, PACKET_KIND_CE_CONTROL) << "CE" << c;
        ASSERT_EQ(m.body.size(), 12u) << "CE" << c;
        ULONG code = 0, reason = 0;
        std::memcpy(&code, m.body.data() + 4, 4);
        std::memcpy(&reason, m.body.data() + 8, 4);
        EXPECT_EQ(code, CE_CONTROL_RESET) << "CE" << c;
        EXPECT_EQ(reason, 4u) << "CE" << c;
    }
}

// A priority message of its control word alone (length 0) stops the IOP through the deferred
// shutdown with reason 2, and its interrupt stays masked.
TEST_F(ZicxReceive, AZeroLengthPriorityMessageStopsTheIopAndLeavesItsInterruptMasked) {
    Build();
    WatchStop();
    ULONG cw = 0;
    ZicApiMakeControlWord(&cw, 4, 1, 0, 0);
    std::vector<std::uint8_t> bytes(4);
    std::memcpy(bytes.data(), &cw, 4);
    OnCe(1, [&] { EXPECT_EQ(ZicApiSendPriorityMessage(&ce_[1].adapter, bytes.data(), 4), STATUS_SUCCESS); });
    RunUntilStopped(*iop_);
    EXPECT_TRUE(seen_.empty());
    ASSERT_TRUE(atStop_.stopped);
    ASSERT_EQ(atStop_.records.size(), 1u);
    EXPECT_EQ(atStop_.records[0].first, ZICX_ZIC_MALFUNCTION);
    EXPECT_EQ(atStop_.priorityStopReason, 2u);
    EXPECT_EQ(atStop_.mask & 0x200000, 0u);
    EXPECT_EQ(CountLines("shutdown record: component 38, status 0xC7EE000A, parameter 0xC7EE000F"), 1);
}

// A priority message the card holds with a control word naming two words fewer than it holds:
// what was read disagrees with the message's own length, the adapter's malfunction, and the IOP
// stops through the deferred shutdown with reason 1.
TEST_F(ZicxReceive, APriorityMessageLongerThanItsControlWordStopsTheIop) {
    Build();
    WatchStop();
    fabric_.IopCard(1)->GarbleNextFifoRecord([](ULONG& cw) { cw -= 2; });
    Msg m{.command = 4, .nibble = 1, .kind = PACKET_KIND_TACK, .bodyBytes = 20};
    OnCe(1, [&] {
        const std::vector<std::uint8_t> bytes = Wire(m);
        EXPECT_EQ(ZicApiSendPriorityMessage(&ce_[1].adapter, bytes.data(), static_cast<ULONG>(bytes.size())), STATUS_SUCCESS);
    });
    ASSERT_TRUE(RunUntilStopped(*iop_));
    EXPECT_TRUE(seen_.empty());
    ASSERT_TRUE(atStop_.stopped);
    ASSERT_EQ(atStop_.records.size(), 1u);
    EXPECT_EQ(atStop_.records[0].first, ZICX_ZIC_MALFUNCTION);
    EXPECT_EQ(atStop_.priorityStopReason, 1u);
    EXPECT_EQ(CountLines("shutdown record: component 38, status 0xC7EE000A, parameter 0xC7EE000F"), 1);
}

// Scan blocks beyond those made at the start are made as scans need them, each announced with the
// new count and counted, up to DmaListDescs + 2; a scan that needs one more is an internal error.
// The test holds the free blocks, as scans would.
TEST_F(ZicxReceive, ScanBlocksAreMadeUpToTheirBoundAndOneMoreIsAnInternalError) {
    Build([](platform::Registry& reg) {
        reg.SetDword(kParametersKey, "DmaListDescs", 1);
        reg.SetDword(kParametersKey, "HeaderScanContextBlocks", 1);
    });
    std::vector<PLIST_ENTRY> held;
    auto holdFree = [&] {
        OnIop(*iop_, [&] {
            while (PLIST_ENTRY e = ExInterlockedRemoveHeadList(&z_->freeScanContexts, &z_->receiveLock)) held.push_back(e);
        }, sim::kNsPerMs);
    };
    for (ULONG count = 2; count <= 3; ++count) {
        holdFree();
        Send(1, {Wire(Msg{.nibble = 1})});
        EXPECT_EQ(seen_.size(), count - 1);
        EXPECT_EQ(CountLines("VLXZICX: AllocateHdrContextBlock has extended the hdr scan context block count (" +
                             std::to_string(count) + ")"),
                  1);
        EXPECT_EQ(z_->extraScanBlocks, count - 1);
    }
    holdFree();
    Send(1, {Wire(Msg{.nibble = 1})}, 100 * sim::kNsPerMs);
    EXPECT_EQ(seen_.size(), 2u);
    EXPECT_EQ(CountLines("extended the hdr scan context block count (4)"), 0);
    RunUntilStopped(*iop_);
    ASSERT_TRUE(iop_->LastBugCheck().has_value());
    EXPECT_TRUE(DebugHas(*iop_, "reported by component 38 at src\\zicx\\zicxrecv line"));
    EXPECT_EQ(CountLines("shutdown record: component 38, status 0xC7EE0001, parameter 0xC000009A"), 1);
}

// A small message and, behind it, one still arriving: the scan ends the small one's list before
// the partial entry, which heads the next list of the same scan; that list's DMA waits for the tail.
TEST_F(ZicxReceive, AListEndsBeforeAPartialEntryThatWouldNotBeItsFirst) {
    Build();
    HandCredits();
    Ports(0, zic::PORT_ONLINE);  // one port Active: the card enters one CE's compared stream alone
    OnIop(*iop_, [&] { ZicApiDisableInterrupts(&z_->adapter, 0x10); }, sim::kNsPerMs);
    const std::vector<std::vector<std::uint8_t>> two = {
        Wire(Msg{.nibble = 8, .bodyBytes = 8, .word6 = 1, .fill = 3}),
        Wire(Msg{.nibble = 8, .flags = 3 << 2, .bodyBytes = 60000, .word6 = 2, .fill = 4})};
    zictest::Node& n = ce_[1];
    Spawn(*n.machine, 12, [&] { StartCeDma(n, two, false); });
    RunFor(100 * sim::kNsPerUs);
    const ULONGLONG listsBefore = z_->listsDelivered;
    OnIop(*iop_, [&] { ZicApiEnableInterrupts(&z_->adapter, 0x10); }, 50 * sim::kNsPerMs);
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_EQ(seen_[0].word6, 1u);
    EXPECT_EQ(seen_[1].word6, 2u);
    EXPECT_EQ(seen_[1].data1[59999], static_cast<std::uint8_t>(4 + 59999));
    EXPECT_EQ(z_->listsDelivered - listsBefore, 2u);
    EXPECT_EQ(z_->queues[0].mostPerScan, 2u);
    EXPECT_GE(z_->partialEntries, 1u);
    EXPECT_TRUE(Records().empty());
}

}  // namespace

namespace {

// Both queues busy at once on a two-processor IOP: each CE's messages arrive complete and in
// order, delivered by one processor at a time, whatever the interleaving.
class ZicxReceiveTwoProcessors : public ZicxReceive, public ::testing::WithParamInterface<int> {
protected:
    ZicxReceiveTwoProcessors() : ZicxReceive(static_cast<std::uint64_t>(GetParam())) {}
};

TEST_P(ZicxReceiveTwoProcessors, BothQueuesDeliverInOrder) {
    Build(nullptr, 2);
    Ports(0, zic::PORT_ONLINE);
    OnIop(*iop_, [&] { ZicApiDisableInterrupts(&z_->adapter, 0x30); }, sim::kNsPerMs);
    std::vector<std::vector<std::uint8_t>> twelve;
    for (int i = 0; i < 12; ++i) twelve.push_back(Wire(Msg{.nibble = 1, .bodyBytes = 8 + 8 * static_cast<ULONG>(i), .fill = static_cast<std::uint8_t>(i)}));
    Send(1, twelve, 0);
    Send(2, twelve);
    OnIop(*iop_, [&] { ZicApiEnableInterrupts(&z_->adapter, 0x30); });
    Send(1, twelve, 0);
    Send(2, twelve);
    ASSERT_EQ(seen_.size(), 48u);
    int next[3] = {0, 0, 0};
    for (const Seen& s : seen_) {
        ASSERT_TRUE(s.node == 1 || s.node == 2);
        EXPECT_EQ(s.data1[0], next[s.node] % 12) << "node " << s.node;
        EXPECT_EQ(s.data1Length, 8u + 8 * (next[s.node] % 12));
        ++next[s.node];
    }
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(FreeUncredited(), z_->uncredited.count);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZicxReceiveTwoProcessors, ::testing::Values(1, 2, 3, 4, 5), ::testing::PrintToStringParamName());

}  // namespace
