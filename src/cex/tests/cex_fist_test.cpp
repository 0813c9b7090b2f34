// Fault insertion against scripted IOP ends: code 31's conditions and operations into the
// transport's arrays; the card's masks, as an IOP sets them, into the arrays' first 64 bits at the
// quantum's poll; and every point of the send, receive, credit, tack, scoreboard and interrupt
// code: armed once, its fault shows once at the IOP ends and the next pass is clean; armed for
// good, every pass shows it until it is disarmed; a point of the card's masks clears its bit on
// the card when it fires once. The interrupt point in lockstep, where a null interrupt is passed
// over, and a one-shot point reached from two processors at once.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "include/ce_control.h"
#include "include/checksum.h"
#include "include/wire.h"
#include "src/cex/tests/cex_fixture.h"
#include "src/cex/tests/cex_receive_support.h"

namespace {

using namespace cextest;

constexpr UCHAR kClient = 10;
constexpr UCHAR kProvider = 14;
constexpr ULONG kLargeData = 5000;  // a one-way body beyond tier 2's 4096 bytes
constexpr ULONG kLimits[3] = {512, 4096, 65536};

struct Client {
    TestClient lists;
    ULONG completed;
    UCHAR message[64];
    UCHAR responseMessage[64];
    UCHAR responseData[256];
    UCHAR data[kLargeData];
};

void OnReceive(ULONG context) {
    auto* c = CexHost<Client>(context);
    while (PLIST_ENTRY e = ExInterlockedRemoveHeadList(&c->lists.receiveList, &c->lists.receiveLock)) {
        ++c->completed;
        VlxCex_DeallocatePacketDescriptor(CONTAINING_RECORD(e, CexPacketDescriptor, CompletionLinks));
    }
}

void OnSend(ULONG context) {
    auto* c = CexHost<Client>(context);
    while (PLIST_ENTRY e = ExInterlockedRemoveHeadList(&c->lists.sendList, &c->lists.sendLock)) {
        VlxCex_DeallocatePacketDescriptor(CONTAINING_RECORD(e, CexPacketDescriptor, CompletionLinks));
    }
}

bool ArrayHas(const LONG* words, ULONG bit) { return (words[bit / 32] >> (bit % 32)) & 1; }

// What one pass showed at the IOP ends.
struct Seen {
    std::vector<std::vector<std::uint8_t>> at1;  // what IOP1's card got from the CE
    std::vector<Syserr> records;                 // the CE's records at IOP1 (IOP2's agree)
    bool completed = false;                      // the request completed, the notice was taken
    bool refused = false;                        // the large send was refused for credit
    sim::TimeNs took = 0;                        // from the send to IOP1's having it
};

// What a pass showed, for a failure's message.
std::string Describe(const Seen& s) {
    std::string out = "records {";
    for (const Syserr& r : s.records) out += " " + std::to_string(r.record.kind);
    out += " } messages " + std::to_string(s.at1.size()) + (s.completed ? " completed" : "") +
           (s.refused ? " refused" : "") + " took " + std::to_string(s.took / sim::kNsPerMs) + " ms";
    return out;
}

PacketHeader HeaderOf(const std::vector<std::uint8_t>& m) {
    PacketHeader h;
    PacketHeader::Decode(std::span<const std::uint8_t>(m.data() + 4, PacketHeader::kSize), &h);
    return h;
}

// The CE's transaction that IOP1 got, or null.
const std::vector<std::uint8_t>* Transaction(const Seen& s) {
    for (const auto& m : s.at1) {
        if (m.size() >= 40 && HeaderOf(m).kind == PACKET_KIND_TRANSACTION) return &m;
    }
    return nullptr;
}

// The pass's first record is of `kind` (what the scoreboard makes of the response it spoilt may
// follow it).
bool FirstRecord(const Seen& s, USHORT kind) { return !s.records.empty() && s.records[0].record.kind == kind; }

enum class Pass { OneWay, Request, QueueNotice, TackList, LargeSend };

class CexFist : public CexIopEnds {
protected:
    explicit CexFist(std::uint64_t seed = 1) : CexIopEnds(seed) {}

    void Build(const std::function<void(CexParameters&)>& tune = {}, int processors = 1) {
        BuildCex(CEX_MODE_ORDINARY, true, [&](CexParameters& p) {
            p.Fist = 1;
            p.FistPollInterval = 1;
            if (tune) tune(p);
        }, processors);
        OnCe([&] { c_ = NewRegisteredClient<Client>(kClient, &OnReceive, &OnSend); });
    }

    bool Armed(ULONG bit) {
        bool armed = false;
        OnCe([&] { armed = ArrayHas(CexS().FaultInsertion.Armed, bit); });
        return armed;
    }
    bool Persistent(ULONG bit) {
        bool persistent = false;
        OnCe([&] { persistent = ArrayHas(CexS().FaultInsertion.Persistent, bit); });
        return persistent;
    }
    // The CE card's masks {armed, persistent}.
    std::pair<ULONGLONG, ULONGLONG> CardMasks() {
        ULONGLONG armed = 0, persistent = 0;
        OnCe([&] { EXPECT_EQ(ZicApiReadFistMasks(&CexAdapter(), &persistent, &armed), STATUS_SUCCESS); });
        return {armed, persistent};
    }

    // Code 31 from IOP1 as a priority message, which the quantum reads.
    void Code31(ULONG condition, ULONG operation) {
        SendPriority(1, ControlFrame(4, ControlBody(31, {condition, operation}, 24, true)));
    }
    // Arms `bit` once or for good: a bit of the card's masks through IOP1's fault insertion (the
    // card forwards it over the cable), the others by code 31; until the transport has it.
    void Arm(ULONG bit, bool forGood, bool wait = true) {
        if (bit < CEX_FIST_ADAPTER_BITS) {
            On(iop_[1], [&] {
                ASSERT_EQ(ZicApiInsertAdapterFault(&iop_[1].adapter, forGood ? 2 : 1, zic::FAULT_SET_FIST_BIT, 0x1, bit),
                          STATUS_SUCCESS);
            });
        } else {
            Code31(187501 + bit - 64, forGood ? 2 : 1);
        }
        if (!wait) return;
        ASSERT_TRUE(RunUntil([&] { return Armed(bit) && Persistent(bit) == forGood; }));
    }
    void Disarm(ULONG bit) {
        if (bit < CEX_FIST_ADAPTER_BITS) {
            On(iop_[1], [&] {
                ASSERT_EQ(ZicApiInsertAdapterFault(&iop_[1].adapter, 0, zic::FAULT_CLEAR_FIST_BIT, 0x1, bit), STATUS_SUCCESS);
            });
        } else {
            Code31(187501 + bit - 64, 0);
        }
        ASSERT_TRUE(RunUntil([&] { return !Armed(bit) && !Persistent(bit); }));
    }

    void Collect(Seen& s) {
        for (auto& m : ReceivedAt(1)) s.at1.push_back(std::move(m));
        ReceivedAt(2);
        for (auto& r : SyserrsAt(1)) s.records.push_back(std::move(r));
        SyserrsAt(2);
    }

    // One pass of the road through the point; what the IOP ends saw of it.
    Seen Run(Pass pass) {
        Seen s;
        const sim::TimeNs t0 = Now();
        switch (pass) {
        case Pass::OneWay:
            OnCe([&] { ASSERT_EQ(VlxCex_SendPacket(OneWay(16)), STATUS_SUCCESS); });
            EXPECT_TRUE(RunUntil([&] {
                Collect(s);
                return !s.at1.empty();
            }));
            s.took = Now() - t0;
            break;
        case Pass::Request: {
            const ULONG before = c_->completed;
            const ULONG sequence = ++sequence_;
            OnCe([&] { ASSERT_EQ(VlxCex_SendPacket(Request(sequence)), STATUS_SUCCESS); });
            EXPECT_TRUE(RunUntil([&] {
                Collect(s);
                return !s.at1.empty();
            }));
            ResponseSpec r;
            r.answers = 0x30000;
            r.data1 = 8;
            r.data2 = 32;
            r.fill = static_cast<UCHAR>(sequence);
            for (int i = 1; i <= 2; ++i) SendData(i, {ResponseFrame(Xrn{kProvider, kClient, 0, sequence}, r)});
            RunUntil([&] {
                Collect(s);
                return c_->completed != before || !s.records.empty();
            });
            s.completed = c_->completed != before;
            break;
        }
        case Pass::QueueNotice:
            OnCe([&] { CexS().WorkFlags = 0; });
            SendData(1, {ControlFrame(6, ControlBody(CE_CONTROL_SYNCH_START, {}, 8, true))});
            RunUntil([&] {
                Collect(s);
                OnCe([&] { s.completed = (CexS().WorkFlags & CEX_WORK_SYNCH_NOTICE) != 0; });
                return s.completed || !s.records.empty();
            });
            break;
        case Pass::TackList:
            OnCeAtIrql(DISPATCH_LEVEL, [&] { FinishedEntry(++sequence_); });
            EXPECT_TRUE(RunUntil([&] {
                Collect(s);
                return !s.at1.empty();
            }));
            break;
        case Pass::LargeSend: {
            // A send refused before waits for credit: a grant from both IOPs lets the retry go.
            const ULONG refusals = Counter("sendRequestsFailedNoZicxPoolCredit");
            if (SendsPended()) {
                for (int i = 1; i <= 2; ++i) SendData(i, {Grant()});
            } else {
                OnCe([&] { ASSERT_EQ(VlxCex_SendPacket(OneWay(kLargeData)), STATUS_SUCCESS); });
            }
            EXPECT_TRUE(RunUntil([&] {
                Collect(s);
                s.refused = Counter("sendRequestsFailedNoZicxPoolCredit") != refusals;
                return Transaction(s) != nullptr || s.refused;
            }));
            break;
        }
        }
        RunQuanta();
        Collect(s);
        return s;
    }

    // `count` credits of each class and tier on both ports, the start-up handshake done.
    void CreditsOfEach(ULONG count = 5) {
        std::vector<std::uint8_t> block(CEX_CREDIT_BLOCK_BYTES, 0);
        for (ULONG c = 0; c < 3; ++c) {
            for (ULONG t = 0; t < 3; ++t) {
                wire::StoreU32(block.data() + 24 * c + 4 * t, kLimits[t]);
                wire::StoreU32(block.data() + 24 * c + 12 + 4 * t, count);
            }
        }
        OnCeAtIrql(DISPATCH_LEVEL, [&] {
            CexS().StartupComplete = 1;
            CexActivatePortCredit(1, block.data());
            CexActivatePortCredit(2, block.data());
        });
    }

    CexPacketDescriptor* OneWayMessage(ULONG data1, UCHAR client = kClient) {
        CexPacketDescriptor* pd = OneWay(data1);
        PacketHeader h = CexGetPacketHeader(pd);
        h.xrn.sourceClientId = client;
        CexSetPacketHeader(pd, h);
        return pd;
    }
    CexPacketDescriptor* RequestOf(ULONG sequence) { return Request(sequence); }

    Client* c_ = nullptr;
    ULONG sequence_ = 0;

private:
    bool SendsPended() {
        bool pended = false;
        OnCe([&] { pended = (CexS().Clients[kClient].Flags & CEX_CLIENT_SENDS_PENDED) != 0; });
        return pended;
    }
    // A credit grant that adds nothing: the counts it finds make their tiers available again.
    static std::vector<std::uint8_t> Grant() {
        std::vector<std::uint8_t> body(CEX_CREDIT_GRANT_BYTES, 0);
        wire::StoreU32(body.data() + 4, 5);
        return ControlFrame(6, body, PACKET_KIND_TRANSPORT_CONTROL);
    }
    CexPacketDescriptor* OneWay(ULONG data1) {
        CexPacketDescriptor* pd = VlxCex_AllocatePacketDescriptor();
        PacketHeader h;
        h.kind = PACKET_KIND_TRANSACTION;
        h.length = 36 + data1;
        h.xrn = Xrn{kProvider, kClient, 0, ++sequence_};
        h.routingWord.value = ROUTING_ONE_WAY;
        CexSetPacketHeader(pd, h);
        TransactionHeader t;
        t.data1Length = data1;
        CexSetTransactionHeader(pd, t);
        for (ULONG i = 0; i < data1; ++i) c_->data[i] = static_cast<UCHAR>(i * 7);
        pd->Buffers[CEX_REQUEST_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c_->data), data1, {0, 0}};
        return pd;
    }
    CexPacketDescriptor* Request(ULONG sequence) {
        CexPacketDescriptor* pd = VlxCex_AllocatePacketDescriptor();
        PacketHeader h;
        h.kind = PACKET_KIND_TRANSACTION;
        h.length = 36 + 8;
        h.xrn = Xrn{kProvider, kClient, 0, sequence};
        CexSetPacketHeader(pd, h);
        TransactionHeader t;
        t.data1Length = 8;
        t.responseData2Capacity = sizeof c_->responseData;
        CexSetTransactionHeader(pd, t);
        pd->Buffers[CEX_REQUEST_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c_->message), 8, {0, 0}};
        pd->Buffers[CEX_RESPONSE_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c_->responseMessage), 8, {0, 0}};
        pd->Buffers[CEX_RESPONSE_DATA] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c_->responseData),
                                          sizeof c_->responseData, {0, 0}};
        return pd;
    }
    // A finished request of the provider that asked for its tack, waiting for the next list.
    void FinishedEntry(ULONG sequence) {
        if (tackPd_ == nullptr) tackPd_ = VlxCex_AllocatePacketDescriptor();
        ASSERT_NE(QueueFinishedForTack(tackPd_, kProvider, kClient, sequence), nullptr);
    }
    CexPacketDescriptor* tackPd_ = nullptr;
};

// ---- Code 31 -------------------------------------------------------------------------------------

// Code 31 as the receive path hands it over, each case from its own arrays: 187500 is bit 63,
// 187501-187627 bits 64-190 (187627 with operation 2 bit 190 of both arrays); the numbers beyond,
// other operations and a transport with fault insertion off change nothing; operation 0 clears
// the bit in both arrays, and for 187501 the code-31 part of both whole; 187567 arms bit 130 and
// nothing else happens.
TEST_F(CexFist, Code31SetsTheArrays) {
    Build();
    struct Row {
        const char* what;
        ULONG condition, operation;
        bool allSetBefore;  // the arrays full beforehand
        std::vector<ULONG> armed, persistent;  // the bits set afterwards (with allSetBefore: cleared)
        bool fist = true;
    };
    const std::vector<Row> rows = {
        {"187501 once", 187501, 1, false, {64}, {}},
        {"187501 for good", 187501, 2, false, {64}, {64}},
        {"187500 for good is bit 63", 187500, 2, false, {63}, {63}},
        {"187627 for good is bit 126 of the part", 187627, 2, false, {190}, {190}},
        {"187567 arms bit 130", 187567, 2, false, {130}, {130}},
        {"187628 is ignored", 187628, 2, false, {}, {}},
        {"187499 is ignored", 187499, 2, false, {}, {}},
        {"operation 3 is ignored", 187510, 3, false, {}, {}},
        {"fault insertion off", 187501, 2, false, {}, {}, false},
        {"187502 disarmed", 187502, 0, true, {65}, {65}},
        {"187501 disarmed clears the part", 187501, 0, true, {}, {}},
        {"once after for good leaves it armed, not persistent", 187507, 1, true, {}, {70}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        OnCeAtIrql(DISPATCH_LEVEL, [&] {
            CexState& s = CexS();
            s.Params.Fist = r.fist ? 1 : 0;
            // The card's part is left to the poll: off for this table.
            s.Params.FistPollInterval = 0xFFFFFFFF;
            for (ULONG w = 0; w < CEX_FIST_WORDS; ++w) {
                s.FaultInsertion.Armed[w] = r.allSetBefore ? -1 : 0;
                s.FaultInsertion.Persistent[w] = r.allSetBefore ? -1 : 0;
            }
            const auto frame = ControlFrame(6, ControlBody(31, {r.condition, r.operation}, 24, true));
            CexProcessCeControlPkt(frame.data(), static_cast<ULONG>(frame.size()), 1, CEX_PATH_QUEUE);
            for (ULONG bit = 0; bit < CEX_FIST_BITS; ++bit) {
                bool armed = r.allSetBefore, persistent = r.allSetBefore;
                if (r.allSetBefore && r.condition == 187501 && r.operation == 0 && bit >= 64) armed = persistent = false;
                for (ULONG b : r.armed) armed = b == bit ? !r.allSetBefore : armed;
                for (ULONG b : r.persistent) persistent = b == bit ? !r.allSetBefore : persistent;
                ASSERT_EQ(ArrayHas(s.FaultInsertion.Armed, bit), armed) << "armed bit " << bit;
                ASSERT_EQ(ArrayHas(s.FaultInsertion.Persistent, bit), persistent) << "persistent bit " << bit;
            }
            // Nothing stays armed for the points to find.
            s.FaultInsertion = CexFistState{};
            s.Params.Fist = 1;
        });
        EXPECT_TRUE(Reports().empty());
    }
    EXPECT_TRUE(Ce().IsRunning());
}

// The card's masks as an IOP sets them (ids 80-82, forwarded over the cable) reach the arrays'
// first 64 bits at the next poll, every FistPollInterval-th quantum, and not before; code 31's
// part stays as it is.
TEST_F(CexFist, TheCardsMasksReachTheArraysAtThePoll) {
    Build([](CexParameters& p) { p.FistPollInterval = 4; });
    Code31(187510, 2);
    ASSERT_TRUE(RunUntil([&] { return Armed(73); }));
    On(iop_[1], [&] {
        ASSERT_EQ(ZicApiInsertAdapterFault(&iop_[1].adapter, 1, zic::FAULT_SET_FIST_BIT, 0x1, 3), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiInsertAdapterFault(&iop_[1].adapter, 2, zic::FAULT_SET_FIST_BIT, 0x1, 40), STATUS_SUCCESS);
    });
    ASSERT_TRUE(RunUntil([&] { return CardMasks().first == (1ull << 3 | 1ull << 40); }));
    ULONG pollsBefore = 0;
    OnCe([&] { pollsBefore = CexS().FaultInsertion.Polls; });
    ASSERT_TRUE(RunUntil([&] { return Armed(40); }));
    OnCe([&] {
        const CexState& s = CexS();
        EXPECT_EQ(s.FaultInsertion.Polls, pollsBefore + 1) << "taken at the next poll";
        EXPECT_EQ(s.FaultInsertion.Polls, s.QuantumRuns / 4);
        EXPECT_EQ(s.FaultInsertion.Armed[0], 1 << 3);
        EXPECT_EQ(s.FaultInsertion.Armed[1], 1 << 8);
        EXPECT_EQ(s.FaultInsertion.Persistent[0], 0);
        EXPECT_EQ(s.FaultInsertion.Persistent[1], 1 << 8);
    });
    EXPECT_TRUE(Armed(73));
    EXPECT_TRUE(Persistent(73));
    On(iop_[1], [&] { ASSERT_EQ(ZicApiInsertAdapterFault(&iop_[1].adapter, 0, zic::FAULT_CLEAR_FIST_ALL, 0x1, 0), STATUS_SUCCESS); });
    ASSERT_TRUE(RunUntil([&] { return !Armed(3) && !Armed(40) && !Persistent(40); }));
    EXPECT_TRUE(Armed(73)) << "the card's clear leaves code 31's part";
}

// With fault insertion off nothing is polled and no point fires, whatever the card holds.
TEST_F(CexFist, OffNoPointFires) {
    Build([](CexParameters& p) { p.Fist = 0; });
    On(iop_[1], [&] {
        ASSERT_EQ(ZicApiInsertAdapterFault(&iop_[1].adapter, 2, zic::FAULT_SET_FIST_BIT, 0x1, CEX_FIST_SEND_HEADER_CHECKSUM),
                  STATUS_SUCCESS);
    });
    RunQuanta();
    const Seen s = Run(Pass::OneWay);
    ASSERT_NE(Transaction(s), nullptr);
    EXPECT_TRUE(HeaderOf(*Transaction(s)).HeaderChecksumValid());
    EXPECT_FALSE(Armed(CEX_FIST_SEND_HEADER_CHECKSUM));
    OnCe([&] { EXPECT_EQ(CexS().FaultInsertion.Polls, 0u); });
    EXPECT_EQ(CardMasks().first, 1ull << CEX_FIST_SEND_HEADER_CHECKSUM);
}

// ---- The points that leave the CE running ---------------------------------------------------------

struct Point {
    const char* name;
    ULONG bit;
    Pass pass;
    std::function<bool(const Seen&)> shows;  // the forced fault, as the IOP ends saw it
    std::function<bool(const Seen&)> clean;  // the pass as it goes without the fault
};

bool SpareWordFF(const Seen& s) {
    const auto* m = Transaction(s);
    return m != nullptr && (HeaderOf(*m).word5 & 0xFF) == 0xFF && HeaderOf(*m).HeaderChecksumValid();
}
bool HeaderSumOneTooLarge(const Seen& s) {
    const auto* m = Transaction(s);
    if (m == nullptr) return false;
    PacketHeader h = HeaderOf(*m);
    const ULONG sent = h.headerChecksum;
    h.SealHeaderChecksum();
    return sent == h.headerChecksum + 1;
}
ULONG BodySum(const std::vector<std::uint8_t>& m) {
    return ZeroSumChecksum(std::span<const std::uint8_t>(m.data() + 40, HeaderOf(m).length));
}
bool BodySumOneTooLarge(const Seen& s) {
    const auto* m = Transaction(s);
    return m != nullptr && HeaderOf(*m).HeaderChecksumValid() && HeaderOf(*m).bodyChecksum == BodySum(*m) + 1;
}
bool CleanMessage(const Seen& s) {
    const auto* m = Transaction(s);
    return m != nullptr && s.records.empty() && HeaderOf(*m).HeaderChecksumValid() && (HeaderOf(*m).word5 & 0xFF) == 0 &&
           HeaderOf(*m).bodyChecksum == BodySum(*m) && s.took < 100 * sim::kNsPerMs;
}
bool Stalled(const Seen& s) { return Transaction(s) != nullptr && s.took >= 120 * sim::kNsPerMs && s.records.empty(); }
bool Completed(const Seen& s) { return s.completed && s.records.empty(); }
auto Record(USHORT kind) {
    return [kind](const Seen& s) { return FirstRecord(s, kind); };
}
bool InvalidCommandKind12(const Seen& s) {
    return s.records.size() == 1 && FirstRecord(s, CEX_INVALID_COMMAND) &&
           wire::LoadU32(s.records[0].record.data.data() + 4) == 12 && !s.completed;
}
auto TackKind(ULONG kind) {
    return [kind](const Seen& s) { return s.at1.size() == 1 && HeaderOf(s.at1[0]).kind == kind && s.records.empty(); };
}
// The large send went at once, or was refused (and went at a retry when the point was armed once).
bool Sent(const Seen& s) { return Transaction(s) != nullptr && !s.refused && s.records.empty(); }
bool Refused(const Seen& s) { return s.refused && s.records.empty(); }

const auto kPoints = [] {
    const auto invalidChecksum = Record(CEX_INVALID_CHECKSUM);
    return std::vector<Point>{
        {"SpareWord4", CEX_FIST_SEND_SPARE_WORD, Pass::OneWay, SpareWordFF, CleanMessage},
        {"SpareWord17", CEX_FIST_SEND_SPARE_WORD_2, Pass::OneWay, SpareWordFF, CleanMessage},
        {"Stall25", CEX_FIST_SEND_STALL, Pass::OneWay, Stalled, CleanMessage},
        {"HeaderChecksum30", CEX_FIST_SEND_HEADER_CHECKSUM, Pass::OneWay, HeaderSumOneTooLarge, CleanMessage},
        {"HeaderChecksum134", CEX_FIST_SEND_HEADER_CHECKSUM_2, Pass::OneWay, HeaderSumOneTooLarge, CleanMessage},
        {"BodyChecksum31", CEX_FIST_SEND_BODY_CHECKSUM, Pass::OneWay, BodySumOneTooLarge, CleanMessage},
        {"BodyChecksum135", CEX_FIST_SEND_BODY_CHECKSUM_2, Pass::OneWay, BodySumOneTooLarge, CleanMessage},
        {"DispatchKind26", CEX_FIST_DISPATCH_KIND, Pass::QueueNotice, InvalidCommandKind12, Completed},
        {"ReceiveHeader28", CEX_FIST_RCV_HEADER, Pass::QueueNotice, invalidChecksum, Completed},
        {"ReceiveHeader132", CEX_FIST_RCV_HEADER_2, Pass::QueueNotice, invalidChecksum, Completed},
        {"ResponseChecksum29", CEX_FIST_RESPONSE_CHECKSUM, Pass::Request, invalidChecksum, Completed},
        {"ResponseChecksum133", CEX_FIST_RESPONSE_CHECKSUM_2, Pass::Request, invalidChecksum, Completed},
        {"TackKind69", CEX_FIST_TACK_KIND_3, Pass::TackList, TackKind(PACKET_KIND_FLUSH), TackKind(PACKET_KIND_TACK_LIST)},
        {"TackKind70", CEX_FIST_TACK_KIND_12, Pass::TackList, TackKind(12), TackKind(PACKET_KIND_TACK_LIST)},
        {"CreditTier73", CEX_FIST_CREDIT_TIER_3, Pass::LargeSend, Refused, Sent},
        {"Lookup98", CEX_FIST_LOOKUP, Pass::Request, Record(CEX_UNREQUESTED_RESPONSE), Completed},
        {"Owed99", CEX_FIST_MATCH_OWED, Pass::Request, Record(CEX_DUPLICATE_RESPONSE), Completed},
        {"SentAndOwed100", CEX_FIST_MATCH_SENT_OWED, Pass::Request, Record(CEX_UNEXPECTED_RESPONSE), Completed},
        {"SecondChecksum104", CEX_FIST_COMPLETE_CHECKSUM, Pass::Request, Record(CEX_RESPONSE_DATA_MISCOMPARE), Completed},
    };
}();

class CexFistPoint : public CexFist, public testing::WithParamInterface<Point> {};

// Armed once: the fault shows on the first pass, the point is disarmed (on the card too for a bit
// of its masks) and the next pass is clean. Armed for good: two passes show it, the card keeps
// the bit; disarmed, the next pass is clean. The CE runs on throughout.
TEST_P(CexFistPoint, OnceShowsOnceForGoodUntilDisarmed) {
    const Point& p = GetParam();
    Build();
    if (p.pass == Pass::LargeSend) CreditsOfEach();
    const bool onCard = p.bit < CEX_FIST_ADAPTER_BITS;
    auto shows = [&](const Seen& s) { return p.shows(s) ? testing::AssertionSuccess() : testing::AssertionFailure() << Describe(s); };
    auto clean = [&](const Seen& s) { return p.clean(s) ? testing::AssertionSuccess() : testing::AssertionFailure() << Describe(s); };
    ASSERT_TRUE(clean(Run(p.pass))) << "clean before it is armed";

    Arm(p.bit, false);
    EXPECT_TRUE(shows(Run(p.pass))) << "armed once";
    EXPECT_FALSE(Armed(p.bit));
    if (onCard) {
        EXPECT_EQ(CardMasks().first & (1ull << p.bit), 0u) << "cleared on the card";
    }
    EXPECT_TRUE(clean(Run(p.pass))) << "the pass after";

    Arm(p.bit, true);
    for (int n = 0; n < 2; ++n) EXPECT_TRUE(shows(Run(p.pass))) << "armed for good, pass " << n;
    EXPECT_TRUE(Armed(p.bit));
    if (onCard) {
        EXPECT_NE(CardMasks().first & (1ull << p.bit), 0u) << "kept on the card";
    }
    Disarm(p.bit);
    EXPECT_TRUE(clean(Run(p.pass))) << "disarmed";
    EXPECT_TRUE(Ce().IsRunning());
}

INSTANTIATE_TEST_SUITE_P(Points, CexFistPoint, testing::ValuesIn(kPoints),
                         [](const testing::TestParamInfo<Point>& i) { return std::string(i.param.name); });

// In lockstep a null interrupt is counted and passed over: the interrupt point, armed once (on the
// card, and in the transport's copy as the lockstep quantum's poll will bring it), makes an
// interrupt with an active bit count as a null one; it clears its bit on the card too, and the
// next such interrupt is no null one. The CE goes on.
TEST_F(CexFist, InLockstepTheInterruptPointIsANullInterruptPassedOver) {
    BuildCex(CEX_MODE_SINGLE_LOCKSTEP, true, [](CexParameters& p) { p.Fist = 1; });
    On(iop_[1], [&] {
        ASSERT_EQ(ZicApiInsertAdapterFault(&iop_[1].adapter, 1, zic::FAULT_SET_FIST_BIT, 0x1, CEX_FIST_NULL_INTERRUPT),
                  STATUS_SUCCESS);
    });
    ASSERT_TRUE(RunUntil([&] { return CardMasks().first == 1ull << CEX_FIST_NULL_INTERRUPT; }));
    OnCe([&] { CexS().FaultInsertion.Armed[0] = 1 << CEX_FIST_NULL_INTERRUPT; });
    // An interrupt with receive bit 0x2 set, which a single-processor lockstep CE leaves to its
    // quantum engine: a DPC queued before the bit came clears it as soon as the routine returns.
    auto interrupt = [&] {
        OnCe([&] {
            auto* dpc = static_cast<KDPC*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KDPC), PoolTag("CxTs")));
            KeInitializeDpc(dpc, [](KDPC*, PVOID, PVOID, PVOID) {
                ZicApiAckInterrupts(&CexAdapter(), 0x2);
                ZicApiDisableInterrupts(&CexAdapter(), 0x2);
            }, nullptr);
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            KeInsertQueueDpc(dpc, nullptr, nullptr);
            ZicApiEnableInterrupts(&CexAdapter(), 0x2);
            ce_[1].card->RaiseStatus(0x2);
            KeLowerIrql(old);
            ExFreePool(dpc);
        });
    };
    const ULONG entries = Counter("isrZicInterrupts");
    interrupt();
    EXPECT_EQ(Counter("isrZicInterrupts") - entries, 1u);
    EXPECT_EQ(Counter("isrNullEntries"), 1u);
    EXPECT_FALSE(Armed(CEX_FIST_NULL_INTERRUPT));
    EXPECT_EQ(CardMasks().first, 0u) << "cleared on the card";
    interrupt();
    EXPECT_EQ(Counter("isrZicInterrupts") - entries, 2u);
    EXPECT_EQ(Counter("isrNullEntries"), 1u);
    EXPECT_TRUE(Ce().IsRunning());
}

// ---- The points that reset the CE ------------------------------------------------------------------

struct FatalPoint {
    const char* name;
    ULONG bit;
    Pass pass;
    USHORT kind;
    ULONG status;
};

const FatalPoint kFatalPoints[] = {
    {"ReceiveDmaStart20", CEX_FIST_RCV_DMA_START, Pass::Request, CEX_INTERNAL_ERROR, 0xC7D00011},
    {"NullInterrupt23", CEX_FIST_NULL_INTERRUPT, Pass::OneWay, CEX_ZIC_MALFUNCTION, 0xC7D10005},
    {"PriorityRead24", CEX_FIST_PRIORITY_READ, Pass::QueueNotice, CEX_ZIC_MALFUNCTION, 0xC7D00008},
    {"SendDmaDone33", CEX_FIST_SEND_DMA_DONE, Pass::OneWay, CEX_ZIC_MALFUNCTION, 0xC7D10007},
    {"ReceiveDmaDone34", CEX_FIST_RCV_DMA_DONE, Pass::Request, CEX_ZIC_MALFUNCTION, 0xC7D10007},
    {"ReceiveEntry127", CEX_FIST_RCV_ENTRY, Pass::OneWay, CEX_INTERNAL_ERROR, 0xC7D00011},
    {"ChainLost129", CEX_FIST_RCV_CHAIN_LOST, Pass::Request, CEX_INTERNAL_ERROR, 0x07D00020},
    {"AgreedCounts81", CEX_FIST_QI_COUNTS, Pass::QueueNotice, CEX_INTERNAL_ERROR, 0xC7D00011},
};

class CexFistFatal : public CexFist, public testing::WithParamInterface<FatalPoint> {
protected:
    bool Restarted() const { return TimelineHas("CE1", "restarted"); }
};

// Armed once, the point's fault is the report the Part gives it, with its status, at both IOP
// ends, and the CE restarts.
TEST_P(CexFistFatal, ReportsAndTheCeRestarts) {
    const FatalPoint& p = GetParam();
    Build();
    // The receive scan takes the next entry, and the quantum reads its counts, at every quantum:
    // those points fire at once.
    Arm(p.bit, false, p.bit != CEX_FIST_RCV_ENTRY && p.bit != CEX_FIST_QI_COUNTS);
    std::vector<Syserr> got[3];
    switch (p.pass) {
    case Pass::QueueNotice:
        // The priority read: any priority message.
        SendPriority(1, ControlFrame(4, ControlBody(CE_CONTROL_SYNCH_START, {}, 8, true)));
        break;
    case Pass::OneWay:
        if (p.bit != CEX_FIST_RCV_ENTRY) OnCe([&] { ASSERT_EQ(VlxCex_SendPacket(OneWayMessage(16)), STATUS_SUCCESS); });
        break;
    default: {
        // A request that IOP1 alone answers with data: its body goes by receive DMA.
        const ULONG sequence = ++sequence_;
        OnCe([&] { ASSERT_EQ(VlxCex_SendPacket(RequestOf(sequence)), STATUS_SUCCESS); });
        std::size_t got1 = 0;
        ASSERT_TRUE(RunUntil([&] {
            got1 += ReceivedAt(1).size();
            ReceivedAt(2);
            return got1 != 0;
        }));
        ResponseSpec r;
        r.answers = 0x10000;
        r.data1 = 8;
        r.data2 = 32;
        SendData(1, {ResponseFrame(Xrn{kProvider, kClient, 0, sequence}, r)});
        break;
    }
    }
    ASSERT_TRUE(RunUntil([&] {
        for (int i = 1; i <= 2; ++i) {
            for (auto& r : SyserrsAt(i)) got[i].push_back(std::move(r));
        }
        return Restarted();
    }));
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE("IOP" + std::to_string(i));
        ASSERT_FALSE(got[i].empty());
        EXPECT_EQ(got[i].back().record.kind, p.kind);
        EXPECT_EQ(SyserrFatalLayout::From(got[i].back().record).status, p.status);
    }
}

INSTANTIATE_TEST_SUITE_P(Points, CexFistFatal, testing::ValuesIn(kFatalPoints),
                         [](const testing::TestParamInfo<FatalPoint>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// ---- Two processors at one point -------------------------------------------------------------------

class CexFistRace : public CexFist, public testing::WithParamInterface<std::uint64_t> {
protected:
    CexFistRace() : CexFist(GetParam()) {}
};

constexpr ULONG kRaceSends = 12;  // large sends of each processor's client

struct Sender {
    KDPC dpc;
    CexPacketDescriptor* pd[kRaceSends];
    ULONG refused;
};

void SendAll(KDPC*, PVOID context, PVOID, PVOID) {
    auto* s = static_cast<Sender*>(context);
    for (CexPacketDescriptor* pd : s->pd) {
        if (VlxCex_SendPacket(pd) != STATUS_SUCCESS) ++s->refused;
    }
}

// The SCSI client on one processor and a general client on the other send large messages at
// once, each class's credit check under its own lock; the tier-3 point armed once fires for one
// send only, which goes later at the retry; every message reaches the IOPs.
TEST_P(CexFistRace, AOneShotPointFiresOnceForTwoProcessors) {
    Build({}, 2);
    CreditsOfEach(4 * kRaceSends);
    Arm(CEX_FIST_CREDIT_TIER_3, false);
    constexpr UCHAR kScsi = 13;
    OnCe([&] { ASSERT_NE(NewRegisteredClient<Client>(kScsi, &OnReceive, &OnSend), nullptr); });
    Sender* senders[2] = {};
    OnCe([&] {
        for (ULONG k = 0; k < 2; ++k) {
            auto* s = static_cast<Sender*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Sender), PoolTag("CxTs")));
            std::memset(s, 0, sizeof *s);
            for (CexPacketDescriptor*& pd : s->pd) pd = OneWayMessage(kLargeData, k == 0 ? kScsi : kClient);
            KeInitializeDpc(&s->dpc, &SendAll, s);
            KeSetTargetProcessorDpc(&s->dpc, static_cast<CCHAR>(k));
            senders[k] = s;
        }
        for (Sender* s : senders) KeInsertQueueDpc(&s->dpc, nullptr, nullptr);
    });
    std::size_t got[3] = {};
    ASSERT_TRUE(RunUntil([&] {
        for (int i = 1; i <= 2; ++i) {
            for (const auto& m : ReceivedAt(i)) got[i] += HeaderOf(m).kind == PACKET_KIND_TRANSACTION ? 1 : 0;
        }
        return got[1] == 2 * kRaceSends && got[2] == 2 * kRaceSends;
    }));
    EXPECT_EQ(Counter("sendRequestsFailedNoZicxPoolCredit"), 1u);
    EXPECT_FALSE(Armed(CEX_FIST_CREDIT_TIER_3));
    for (const Sender* s : senders) EXPECT_EQ(s->refused, 0u);
    EXPECT_TRUE(SyserrsAt(1).empty());
    EXPECT_TRUE(Ce().IsRunning());
}

INSTANTIATE_TEST_SUITE_P(Seeds, CexFistRace, testing::Values(1u, 2u, 3u));

}  // namespace
