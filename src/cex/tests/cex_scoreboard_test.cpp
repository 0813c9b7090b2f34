// The scoreboard through its own entry points on a running CE, with crafted response headers: the
// response sets that complete a request, each inconsistency's SYSERR record as both IOPs read it,
// re-arming, removed ports, and the look-up by bucket.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "include/checksum.h"
#include "include/wire.h"
#include "src/cex/tests/cex_fixture.h"

namespace {

using namespace cextest;

struct Client {
    TestClient lists;
    ULONG receiveCalls;
    UCHAR message[256];
    UCHAR responseMessage[256];
    UCHAR responseData[1024];
};

void OnReceive(ULONG context) { ++CexHost<Client>(context)->receiveCalls; }
void OnSend(ULONG) {}

Client* NewClient(UCHAR id) {
    return NewRegisteredClient<Client>(id, &OnReceive, &OnSend);
}

constexpr UCHAR kClient = 10;
constexpr ULONG kAnswers1 = 0x10000, kAnswers2 = 0x20000, kAnswersBoth = 0x30000;

// One IOP's response: its port, the responding set it names, and either a header-only body of
// `headerOnly` bytes or a data response whose data bytes start at `fill`.
struct Response {
    ULONG port;
    ULONG answers;
    ULONG headerOnly = 0;  // 0: a data response
    UCHAR fill = 1;
    bool received = false;  // the scoreboard asks for its body
    LONG checksumSkew = 0;  // added to the body checksum the header carries
    ULONG claimedData2 = 0;  // a data2 length the IOP writes over the real one
    ULONG creditWord = 0;
};

struct Outcome {
    bool completed;
    USHORT kind;  // 0: no record
    UCHAR argument;
};

struct Case {
    const char* what;
    ULONG portMask;
    std::vector<Response> responses;
    Outcome outcome;
    std::vector<Response> again;  // after the report: both IOPs answer again
};

constexpr ULONG kData1 = 24, kData2 = 40;

// A flush packet as the IOPs' device synchronisation layer sends it.
std::vector<std::uint8_t> FlushPacket(ULONG type, ULONG clientId, ULONG subProvider, Xrn xrn, ULONG routing) {
    std::vector<std::uint8_t> p(4 + 36 + 20, 0);
    PacketHeader h;
    h.kind = PACKET_KIND_FLUSH;
    h.length = 20;
    h.xrn = xrn;
    h.routingWord.value = routing;
    h.Encode(std::span<std::uint8_t>(p.data() + 4, 36));
    wire::StoreU32(p.data() + 40, type);
    wire::StoreU32(p.data() + 44, clientId);
    wire::StoreU32(p.data() + 48, subProvider);
    wire::StoreU32(p.data() + 52, 0x0A0B);
    wire::StoreU32(p.data() + 56, 99);
    return p;
}

void Dispatch(ULONG port, const std::vector<std::uint8_t>& packet) {
    CexScoreboardEntry* e = nullptr;
    EXPECT_EQ(CexDispatchReceived(port, packet.data(), static_cast<ULONG>(packet.size()), &e), nullptr);
}


class CexScoreboard : public CexSystem {
protected:
    // The request's descriptor, its entry taken and armed for `portMask`.
    CexPacketDescriptor* Arm(Client* c, ULONG sequence, ULONG portMask, CexScoreboardEntry** entry) {
        CexPacketDescriptor* pd = VlxCex_AllocatePacketDescriptor();
        PacketHeader h;
        h.kind = PACKET_KIND_TRANSACTION;
        h.length = 36 + 16;
        h.xrn = Xrn{14, kClient, 0, sequence};
        CexSetPacketHeader(pd, h);
        TransactionHeader t;
        t.data1Length = 16;
        t.responseData2Capacity = kData2;
        CexSetTransactionHeader(pd, t);
        pd->Buffers[CEX_REQUEST_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->message), 256, {0, 0}};
        pd->Buffers[CEX_RESPONSE_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->responseMessage), 256, {0, 0}};
        pd->Buffers[CEX_RESPONSE_DATA] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->responseData), 1024, {0, 0}};
        *entry = CexScoreboardTake(pd);
        EXPECT_NE(*entry, nullptr);
        const ULONG saved = CexS().ActivePortMask;
        CexS().ActivePortMask = portMask;
        CexScoreboardArm(*entry);
        CexS().ActivePortMask = saved;
        return pd;
    }

    // One response into the scoreboard; when it asks for the body, the body goes into the
    // descriptor as the receive path would put it there, and the response is completed.
    void Respond(CexPacketDescriptor* pd, CexScoreboardEntry* e, const Response& r) {
        const Xrn xrn = CexGetPacketHeader(pd).xrn;
        TransactionHeader t;
        t.transactionMessageId = 3;
        std::vector<std::uint8_t> body;
        if (r.headerOnly == 0) {
            t.data1Length = kData1;
            t.data2Length = kData2;
            const auto th = t.ToBytes();
            body.assign(th.begin(), th.end());
            for (ULONG i = 0; i < kData1 + kData2; ++i) body.push_back(static_cast<std::uint8_t>(r.fill + i));
        }
        PacketHeader h;
        h.kind = PACKET_KIND_TRANSACTION;
        h.xrn = xrn;
        h.routingWord.value = 0x3000 | r.answers;
        h.word5 = r.creditWord;
        h.length = r.headerOnly != 0 ? r.headerOnly : static_cast<ULONG>(body.size());
        h.bodyChecksum = r.headerOnly != 0 ? 0 : ZeroSumChecksum(body) + static_cast<ULONG>(r.checksumSkew);
        CexPacketDescriptor* into = CexMatchResponse(r.port, h, e);
        EXPECT_EQ(into != nullptr, r.received) << "port " << r.port;
        if (into == nullptr) return;
        EXPECT_EQ(into, pd);
        if (r.claimedData2 != 0) t.data2Length = r.claimedData2;
        CexSetPacketHeader(pd, h);
        CexSetTransactionHeader(pd, t);
        std::memcpy(MmCeHostFromGuest(pd->Buffers[CEX_RESPONSE_MESSAGE].Address, kData1), body.data() + 36, kData1);
        std::memcpy(MmCeHostFromGuest(pd->Buffers[CEX_RESPONSE_DATA].Address, kData2), body.data() + 36 + kData1, kData2);
        CexCompleteResponse(r.port, e);
    }

    // The records both IOPs got after the next quanta; they agree.
    std::vector<Syserr> Reports() {
        RunQuanta();
        std::vector<Syserr> one = SyserrsAt(1);
        const std::vector<Syserr> two = SyserrsAt(2);
        EXPECT_EQ(one.size(), two.size());
        for (std::size_t i = 0; i < one.size() && i < two.size(); ++i) EXPECT_EQ(one[i].record, two[i].record);
        return one;
    }
};

TEST_F(CexScoreboard, ResponseSetsCompleteOrReport) {
    BuildCex(CEX_MODE_ORDINARY);
    Client* c = nullptr;
    OnCe([&] { c = NewClient(kClient); });
    const Case cases[] = {
        {"both IOPs with data, equal checksums", 3,
         {{1, kAnswersBoth, 0, 1, false, 0, 0, 0x00020100}, {2, kAnswersBoth, 0, 1, true}}, {true, 0, 0}, {}},
        {"data and a header-only response of 36 bytes", 3, {{1, kAnswers1, 0, 1, true}, {2, kAnswers1, 36}},
         {true, 0, 0}, {}},
        {"header-only response 73 bytes long", 3, {{1, kAnswers1, 0, 1, true}, {2, kAnswers1, 73}},
         {false, CEX_WRONG_RESPONSE_MODE, 2}, {{1, kAnswers1, 0, 1, true}, {2, kAnswers1, 36}}},
        {"two header-only responses", 3, {{1, 0, 36}, {2, 0, 36}}, {false, CEX_ALL_HEADER_ONLY, 0},
         {{1, kAnswers1, 0, 1, true}, {2, kAnswers1, 36}}},
        {"RoutingWords differ (over a wrong mode recorded first)", 3, {{1, kAnswers2, 73}, {2, kAnswers1, 36}},
         {false, CEX_IOP_RESPONDING_MISMATCH, 0}, {}},
        {"a second response from one port", 3, {{1, kAnswersBoth}, {1, kAnswersBoth}},
         {false, CEX_DUPLICATE_RESPONSE, 1}, {}},
        {"a port never sent to", 1, {{2, kAnswers1, 36}}, {false, CEX_UNEXPECTED_RESPONSE, 2}, {}},
        {"a data checksum that differs", 1, {{1, kAnswers1, 0, 1, true, 5}}, {false, CEX_INVALID_CHECKSUM, 1}, {}},
        {"a TransactionHeader that claims 1 MB of data2", 1, {{1, kAnswers1, 0, 1, true, 0, 0x100000}},
         {false, CEX_INVALID_CHECKSUM, 1}, {}},
        {"two data responses with different checksums", 3, {{1, kAnswersBoth, 0, 1}, {2, kAnswersBoth, 0, 9, true}},
         {false, CEX_RESPONSE_DATA_MISCOMPARE, 3}, {}},
    };
    ULONG sequence = 1000;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        CexPacketDescriptor* pd = nullptr;
        CexScoreboardEntry* e = nullptr;
        ULONG capturesBefore = static_cast<ULONG>(ce_[1].card->counters().captures);
        OnCe([&] {
            const ULONG before = ListLength(&c->lists.receiveList);
            pd = Arm(c, ++sequence, k.portMask, &e);
            for (const Response& r : k.responses) Respond(pd, e, r);
            EXPECT_EQ(ListLength(&c->lists.receiveList) - before, k.outcome.completed ? 1u : 0u);
            EXPECT_EQ(pd->TransportStatus == 0 && (e->Flags & CEX_SB_DELIVERED) != 0, k.outcome.completed);
        });
        const std::vector<Syserr> reports = Reports();
        if (k.outcome.kind == 0) {
            EXPECT_TRUE(reports.empty());
        } else {
            ASSERT_EQ(reports.size(), 1u);
            const SyserrRecord& rec = reports[0].record;
            EXPECT_EQ(rec.kind, k.outcome.kind);
            EXPECT_EQ(rec.argument, k.outcome.argument);
            ULONG w0 = 0, w1 = 0;
            if (rec.kind != CEX_INVALID_CHECKSUM) {
                rec.ReadU32(8, &w0);
                rec.ReadU32(12, &w1);
                EXPECT_EQ(w0, (Xrn{14, kClient, 0, sequence}.Word0()));
                EXPECT_EQ(w1, sequence);
            }
            if (rec.kind == CEX_INVALID_CHECKSUM) {
                EXPECT_GT(ce_[1].card->counters().captures, capturesBefore) << "the trigger line pulsed";
                PacketHeader h;
                PacketHeader::Decode(std::span<const std::uint8_t>(rec.data.data() + 4, 36), &h);
                EXPECT_EQ(h.xrn.sequence, sequence);
            }
            if (rec.kind == CEX_RESPONSE_DATA_MISCOMPARE) {
                const SyserrResponseLayout l = SyserrResponseLayout::From(rec);
                EXPECT_NE(l.bodyChecksum[0], l.bodyChecksum[1]);
                EXPECT_NE(l.bodyChecksum[0], SYSERR_NOT_RECORDED);
            }
            if (rec.kind == CEX_WRONG_RESPONSE_MODE || rec.kind == CEX_UNEXPECTED_RESPONSE) {
                const SyserrResponseLayout l = SyserrResponseLayout::From(rec);
                // Only the recorded ports' words are there; the others read 0xFFFFFFFF.
                if (rec.kind == CEX_UNEXPECTED_RESPONSE) {
                    EXPECT_EQ(l.routing[0].value, SYSERR_NOT_RECORDED);
                    EXPECT_EQ(l.routing[1].value, SYSERR_NOT_RECORDED);
                } else {
                    EXPECT_EQ(l.routing[1].value, 0x3000 | kAnswers1);
                }
            }
            if (rec.kind == CEX_DUPLICATE_RESPONSE) {
                ULONG earlier = 0, later = 0;
                rec.ReadU32(16, &earlier);
                rec.ReadU32(20, &later);
                EXPECT_EQ(earlier, 0x3000 | kAnswersBoth);
                EXPECT_EQ(later, 0x3000 | kAnswersBoth);
            }
        }
        if (k.again.empty()) continue;
        OnCe([&] {
            EXPECT_EQ(e->Flags & (CEX_SB_OWED_1 | CEX_SB_OWED_2), CEX_SB_OWED_1 | CEX_SB_OWED_2) << "re-armed";
            for (const Response& r : k.again) Respond(pd, e, r);
            EXPECT_EQ(pd->TransportStatus, 0u) << "completed when both answer again";
        });
        EXPECT_TRUE(Reports().empty());
    }
    OnCe([&] {
        // The first spare word gives back one tier-1 and two tier-2 credits of the general class.
        const CexCreditRecord& r = CexS().Credit[CEX_CREDIT_GENERAL];
        EXPECT_EQ(r.Count[0][1], 1u);
        EXPECT_EQ(r.Count[1][1], 2u);
        EXPECT_EQ(r.Count[2][1], 0u);
    });
}

// A response whose Xrn is in no entry: CEX_UNREQUESTED_RESPONSE with its own words for its port.
TEST_F(CexScoreboard, UnknownXrnIsUnrequested) {
    BuildCex(CEX_MODE_ORDINARY);
    OnCe([&] {
        std::uint8_t packet[4 + 36 + 36] = {};
        PacketHeader h;
        h.kind = PACKET_KIND_TRANSACTION;
        h.length = 36;
        h.xrn = Xrn{14, kClient, 0, 777};
        h.routingWord.value = 0x3000 | kAnswers2;
        h.Encode(std::span<std::uint8_t>(packet + 4, 36));
        CexScoreboardEntry* e = reinterpret_cast<CexScoreboardEntry*>(1);
        EXPECT_EQ(CexDispatchReceived(2, packet, sizeof packet, &e), nullptr);
        EXPECT_EQ(e, nullptr);
    });
    const std::vector<Syserr> reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].record.kind, CEX_UNREQUESTED_RESPONSE);
    const SyserrResponseLayout l = SyserrResponseLayout::From(reports[0].record);
    EXPECT_EQ(l.xrn.sequence, 777u);
    EXPECT_EQ(l.routing[0].value, SYSERR_NOT_RECORDED);
    EXPECT_EQ(l.routing[1].value, 0x3000 | kAnswers2);
}

// Removing a port: an active request sent to it ignores responses until re-armed; with the flag a
// tack-pending entry not yet delivered goes back to the active list.
TEST_F(CexScoreboard, RemovedPortsAreForgotten) {
    BuildCex(CEX_MODE_ORDINARY);
    OnCe([&] {
        Client* c = NewClient(kClient);
        CexScoreboardEntry* active = nullptr;
        CexScoreboardEntry* pending = nullptr;
        CexPacketDescriptor* a = Arm(c, 1, 3, &active);
        CexPacketDescriptor* p = Arm(c, 2, 3, &pending);
        // The second is all in and waits for its data.
        Respond(p, pending, Response{1, kAnswers2, 36});
        PacketHeader h = CexGetPacketHeader(p);
        h.length = 36;
        h.routingWord.value = 0x3000 | kAnswers2;
        ASSERT_NE(CexMatchResponse(2, h, pending), nullptr);
        EXPECT_TRUE(pending->Flags & CEX_SB_ALL_IN);

        CexScoreboardRemovePort(2, true);
        EXPECT_EQ(active->Flags & (CEX_SB_PORT_REMOVED | CEX_SB_SENT_2 | CEX_SB_OWED_2), CEX_SB_PORT_REMOVED);
        EXPECT_EQ(pending->Flags & (CEX_SB_PORT_REMOVED | CEX_SB_ALL_IN), CEX_SB_PORT_REMOVED);
        EXPECT_EQ(ListFlink(&CexHeads().ScoreboardTackPending), &CexHeads().ScoreboardTackPending);
        h = CexGetPacketHeader(a);
        h.length = 36;
        h.routingWord.value = 0x3000 | kAnswers1;
        EXPECT_EQ(CexMatchResponse(1, h, active), nullptr);
        EXPECT_EQ(active->Flags & CEX_SB_OWED_1, CEX_SB_OWED_1) << "ignored";
        EXPECT_TRUE(CexScoreboardRearm(active));
        EXPECT_EQ(active->Flags & CEX_SB_PORT_REMOVED, 0u);

        // A type-4 flush that port 2 still owes loses the port and completes onto its list.
        Dispatch(1, FlushPacket(4, 5, 0, Xrn{5, 0, 0x1000, 9}, 0x33000));
        CexScoreboardEntry* flush = CexScoreboardLookup(Xrn{5, 0, 0x1000, 9}.Word0(), 9);
        ASSERT_NE(flush, nullptr);
        EXPECT_EQ(flush->Flags & CEX_SB_ALL_IN, 0u);
        CexScoreboardRemovePort(2, false);
        EXPECT_TRUE(flush->Flags & CEX_SB_ALL_IN);
        EXPECT_EQ(ListFlink(&CexHeads().ScoreboardFlush[2]), &flush->ListLinks) << "the type-4 list";
    });
    EXPECT_TRUE(Reports().empty());
}

// A request out when port 2 is removed, answered with data by port 1 while port 2's answer was
// still owed: it completes only after the surviving IOP's client flush (type 1) has been taken
// into a tack list, which re-arms it, and port 1 answers it again; an answer between the removal
// and the flush is ignored.
TEST_F(CexScoreboard, RequestOfARemovedPortCompletesAfterTheFlush) {
    BuildCex(CEX_MODE_ORDINARY);
    const Xrn flushXrn{14, 0, 0x4100, 2};
    OnCeAtIrql(DISPATCH_LEVEL, [&] {
        Client* c = NewClient(kClient);
        CexScoreboardEntry* e = nullptr;
        CexPacketDescriptor* pd = Arm(c, 1, 3, &e);
        Respond(pd, e, Response{1, kAnswersBoth});
        CexS().ActivePortMask = 1;
        CexScoreboardRemovePort(2, true);
        EXPECT_EQ(e->Flags & (CEX_SB_PORT_REMOVED | CEX_SB_OWED_1 | CEX_SB_OWED_2), CEX_SB_PORT_REMOVED);
        Respond(pd, e, Response{1, kAnswers1});  // ignored: not yet re-armed
        EXPECT_EQ(e->Flags & CEX_SB_ALL_IN, 0u);

        Dispatch(1, FlushPacket(1, 14, 0, flushXrn, 0x1100));
        CexBuildTackLists();
        EXPECT_EQ(CexScoreboardLookup(flushXrn.Word0(), flushXrn.sequence), nullptr) << "the flush was acknowledged";
        EXPECT_EQ(e->Flags & (CEX_SB_PORT_REMOVED | CEX_SB_OWED_1 | CEX_SB_OWED_2), CEX_SB_OWED_1) << "re-armed";
        EXPECT_EQ(c->receiveCalls, 0u);

        Respond(pd, e, Response{1, kAnswers1, 0, 1, true});
        EXPECT_TRUE(e->Flags & CEX_SB_DELIVERED);
        CexCallReceiveCompleteCallbacks();
        EXPECT_EQ(c->receiveCalls, 1u);
    });
    EXPECT_TRUE(Reports().empty());
}

// The look-up finds every entry with 1, 2 and 128 buckets and leaves each bucket head's key zero.
class CexLookup : public CexScoreboard, public testing::WithParamInterface<ULONG> {};

TEST_P(CexLookup, FindsEveryEntryAndRestoresTheHeads) {
    BuildCex(CEX_MODE_ORDINARY, false, [](CexParameters& p) { p.HashBuckets = GetParam(); });
    OnCe([&] {
        ASSERT_EQ(CexS().HashBucketCount, GetParam());
        Client* c = NewClient(kClient);
        std::vector<CexScoreboardEntry*> entries;
        for (ULONG i = 0; i < 300; ++i) {
            CexScoreboardEntry* e = nullptr;
            Arm(c, i * 7 + 1, 3, &e);
            entries.push_back(e);
        }
        const ULONG word0 = Xrn{14, kClient, 0, 0}.Word0();
        for (ULONG i = 0; i < 300; ++i) EXPECT_EQ(CexScoreboardLookup(word0, i * 7 + 1), entries[i]);
        EXPECT_EQ(CexScoreboardLookup(word0, 2), nullptr);
        EXPECT_EQ(CexScoreboardLookup(word0 + 1, 1), nullptr);
        auto* heads = CexHost<CexScoreboardEntry>(CexS().ScoreboardBuckets);
        for (ULONG b = 0; b < GetParam(); ++b) {
            EXPECT_EQ(heads[b].Key[0], 0u);
            EXPECT_EQ(heads[b].Key[1], 0u);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Buckets, CexLookup, testing::Values(1u, 2u, 128u));

}  // namespace


// The validation rules of a flush: the type code in the Xrn, source 0, client = destination, and
// the sub-provider rules. Each refusal is a CEX_INVALID_FLUSH_RESPONSE with the flush layout.
TEST_F(CexScoreboard, FlushesAreValidatedByType) {
    BuildCex(CEX_MODE_ORDINARY);
    struct Row {
        const char* what;
        ULONG type, client, sub;
        UCHAR source;
        USHORT middle;
        bool valid;
    };
    const Row rows[] = {
        {"type 1", 1, 5, 0, 0, 0x4000, true},
        {"type 1, bits 8-11 not looked at", 1, 5, 0, 0, 0x4F00, true},
        {"type 2 of sub-provider 7", 2, 5, 7, 0, 0x2007, true},
        {"type 3", 3, 5, 0, 0, 0x3000, true},
        {"type 4", 4, 5, 0, 0, 0x1000, true},
        {"type 2 of sub-provider 0", 2, 5, 0, 0, 0x2000, false},
        {"type 2, sub-provider not the Xrn's", 2, 5, 8, 0, 0x2007, false},
        {"type 1 with a low byte", 1, 5, 0, 0, 0x4001, false},
        {"type 3 with a sub-provider", 3, 5, 3, 0, 0x3000, false},
        {"a source client", 1, 5, 0, 2, 0x4000, false},
        {"client not the destination", 1, 6, 0, 0, 0x4000, false},
        {"type code of another type", 1, 5, 0, 0, 0x2000, false},
        {"type 5", 5, 5, 0, 0, 0x5000, false},
    };
    ULONG sequence = 500;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ++sequence;
        OnCe([&] { Dispatch(2, FlushPacket(r.type, r.client, r.sub, Xrn{5, r.source, r.middle, sequence}, 0x33000)); });
        const std::vector<Syserr> reports = Reports();
        if (r.valid) {
            EXPECT_TRUE(reports.empty());
            continue;
        }
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].record.kind, CEX_INVALID_FLUSH_RESPONSE);
        EXPECT_EQ(reports[0].record.argument, 2);
        const SyserrFlushLayout l = SyserrFlushLayout::From(reports[0].record);
        EXPECT_EQ(l.packetKindWord, PACKET_KIND_FLUSH);
        EXPECT_EQ(l.clientId, r.client);
        EXPECT_EQ(l.subProviderId, r.sub);
        EXPECT_EQ(l.flushType, r.type);
        EXPECT_EQ(l.xrn.sequence, sequence);
        EXPECT_EQ(l.targetXrn, Xrn{});
    }
}

// Pairing: both IOPs' flushes complete the entry onto its list by type; different RoutingWords
// are a mismatch; a flush from a port that owes none is a duplicate (sent to it) or unexpected.
TEST_F(CexScoreboard, FlushPairsCompleteOrReport) {
    BuildCex(CEX_MODE_ORDINARY);
    const ULONG routing1 = 0x33000, routing2 = 0x33001;
    OnCe([&] {
        Dispatch(1, FlushPacket(2, 5, 7, Xrn{5, 0, 0x2007, 1}, routing1));
        Dispatch(2, FlushPacket(2, 5, 7, Xrn{5, 0, 0x2007, 1}, routing1));
        CexScoreboardEntry* e = CexScoreboardLookup(Xrn{5, 0, 0x2007, 1}.Word0(), 1);
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(e->Flags & CEX_SB_ALL_IN);
        EXPECT_EQ(ListFlink(&CexHeads().ScoreboardFlush[1]), &e->ListLinks) << "the type-2 list";
        EXPECT_TRUE(CexS().TackListDue);
        // The completed type-2 flush again from port 1 (before a tack list acknowledges it): a
        // duplicate, with port 2's flush beside it.
        Dispatch(1, FlushPacket(2, 5, 7, Xrn{5, 0, 0x2007, 1}, routing1));
    });
    std::vector<Syserr> reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].record.kind, CEX_DUPLICATE_FLUSH_RESPONSE);
    SyserrFlushLayout fl = SyserrFlushLayout::From(reports[0].record);
    EXPECT_EQ(fl.otherRouting.value, routing1);
    EXPECT_EQ(fl.thisRouting.value, routing1);
    EXPECT_EQ(fl.thisChecksum, 0u);

    OnCe([&] {
        Dispatch(1, FlushPacket(1, 5, 0, Xrn{5, 0, 0x4000, 2}, routing1));
        Dispatch(2, FlushPacket(1, 5, 0, Xrn{5, 0, 0x4000, 2}, routing2));
    });
    reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].record.kind, CEX_FLUSH_RESPONSE_MISMATCH);
    SyserrResponseLayout rl = SyserrResponseLayout::From(reports[0].record);
    EXPECT_EQ(rl.routing[0].value, routing1);
    EXPECT_EQ(rl.routing[1].value, routing2);

    // Only port 1 active when the flush first came: port 2's is unexpected.
    OnCe([&] {
        CexS().ActivePortMask = 1;
        Dispatch(1, FlushPacket(4, 5, 0, Xrn{5, 0, 0x1000, 3}, routing1));
        CexS().ActivePortMask = 3;
        Dispatch(2, FlushPacket(4, 5, 0, Xrn{5, 0, 0x1000, 3}, routing2));
    });
    reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].record.kind, CEX_UNEXPECTED_FLUSH_RESPONSE);
    EXPECT_EQ(reports[0].record.argument, 2);
    fl = SyserrFlushLayout::From(reports[0].record);
    EXPECT_EQ(fl.otherRouting.value, routing1);
    EXPECT_EQ(fl.thisRouting.value, routing2);
    EXPECT_EQ(fl.targetXrn, (Xrn::FromWords(0x0A0B, 99)));
}

// Requests stop at RedirScoreboardEntries while flushes still take entries; flush entries grow
// once into the reserve, and exhausting that resets the CE after its record.
TEST_F(CexScoreboard, FlushEntriesGrowOnceThenTheCeResets) {
    BuildCex(CEX_MODE_ORDINARY, true, [](CexParameters& p) {
        p.RedirScoreboardEntries = 2;
        p.FlushScoreboardEntries = 2;
    });
    OnCe([&] {
        Client* c = NewClient(kClient);
        CexScoreboardEntry* e = nullptr;
        Arm(c, 1, 3, &e);
        Arm(c, 2, 3, &e);
        CexPacketDescriptor* third = VlxCex_AllocatePacketDescriptor();
        EXPECT_EQ(CexScoreboardTake(third), nullptr);
        // Two flush entries of its own and the reserve of 60.
        for (ULONG i = 1; i <= 62; ++i) Dispatch(1, FlushPacket(1, 5, 0, Xrn{5, 0, 0x4000, 100 + i}, 0x33000));
        EXPECT_EQ(CexS().ScoreboardReserveTaken, 1u);
        EXPECT_EQ(CexS().ScoreboardFlushInUse, 62u);
    });
    EXPECT_TRUE(Reports().empty());
    Spawn(Ce(), 12, [&] { Dispatch(1, FlushPacket(1, 5, 0, Xrn{5, 0, 0x4000, 200}, 0x33000)); });
    ASSERT_TRUE(RunUntil([&] {
        for (const sim::TimelineEntry& t : world_->Timeline()) {
            if (t.machine == "CE1" && t.text.find("restarted by its own request") != std::string::npos) return true;
        }
        return false;
    }));
    for (int i = 1; i <= 2; ++i) {
        const std::vector<Syserr> got = SyserrsAt(i);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].record.kind, CEX_NO_FLUSH_SCOREBOARD_SPACE);
    }
}
