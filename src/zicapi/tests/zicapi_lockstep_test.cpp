// Two CE cards in lockstep, driven by test code through the library, with cable jitter on: what
// reaches each CE arrives only at an exchange's completion, the same messages on both cards in
// the same order; the pre-emption by priority messages, the agreed counts word, the queues
// replaced by each cut, and the send that goes out with the bytes of its start.
#include <gtest/gtest.h>

#include "include/syserr.h"
#include "src/zicapi/tests/zic_fixture.h"

namespace zictest {
namespace {

constexpr sim::TimeNs kJitter = 20 * sim::kNsPerUs;

// The compressed count of the metacontrol words, shift 3.
ULONG Encode(ULONG x) {
    if (x <= 15) return x;
    const ULONG y = x >> 3;
    return y > 15 ? 31 : (y | 16);
}

struct Exchanged {
    ULONG words[2] = {0, 0};
    sim::TimeNs agreedSeen = 0;  // when the poll returned: just after the completion
    std::vector<NTSTATUS> steps;                     // what each completion call answered
    std::vector<std::vector<std::uint8_t>> priority;  // the priority messages read, in order
    ULONG counts = 0;
};

class ZicLockstepTest : public ZicSystem {
protected:
    explicit ZicLockstepTest(std::uint64_t seed = 1) : ZicSystem(seed) {}
    // CE cards with the lockstep feature (gated) unless told otherwise; jitter on every cable.
    void Up(int ces = 2, bool gated = true) {
        Build(ces, 2);
        BringUp(zic::PORT_ACTIVE);
        fabric_.SetJitter(kJitter);
        for (int c = 1; c <= ces && gated; ++c) {
            On(ce_[c], [&] { ASSERT_EQ(ZicApiEnableFeatures(&ce_[c].adapter, ZIC_FEATURE_LOCKSTEP), STATUS_SUCCESS); });
            ASSERT_TRUE(ce_[c].card->Gated());
        }
    }

    // Run on the CE's machine.
    void Begin(Node& n, ULONG w0 = 0, ULONG w1 = 0) {
        const ULONG own[2] = {w0, w1};
        ASSERT_EQ(ZicApiStartMetacontrolExchange(&n.adapter, own), STATUS_SUCCESS);
    }
    Exchanged Finish(Node& n) {
        ZIC_ADAPTER* a = &n.adapter;
        Exchanged r;
        EXPECT_EQ(ZicApiPollMetacontrolExchange(a, r.words), STATUS_SUCCESS);
        r.agreedSeen = Now();
        for (int i = 0; i < 200; ++i) {
            const NTSTATUS s = ZicApiCompleteMetacontrolExchange(a);
            r.steps.push_back(s);
            if (s != STATUS_ZICAPI_EXCHANGE_PREEMPTED) break;
            std::vector<std::uint8_t> buf(1024);
            ULONG length = 0;
            EXPECT_EQ(ZicApiReadPriorityMessage(a, buf.data(), static_cast<ULONG>(buf.size()), &length), STATUS_SUCCESS);
            buf.resize(4 + length);
            r.priority.push_back(std::move(buf));
        }
        r.counts = n.card->ReadMemory32(zic::kControlArea + zic::CA_META_COUNTS);
        return r;
    }

    // The messages queue q shows, from its first entry, read where the entries name them.
    static std::vector<std::vector<std::uint8_t>> Queue(Node& n, ULONG q, ULONG* firstPacket = nullptr) {
        std::vector<std::vector<std::uint8_t>> out;
        PUCHAR cursor = nullptr;
        for (;;) {
            ULONG packet = 0;
            PULONG entry = nullptr;
            if (ZicApiGetReceiveEntry(&n.adapter, q, &cursor, &packet, nullptr, &entry, nullptr) != STATUS_SUCCESS) break;
            if (out.empty() && firstPacket != nullptr) *firstPacket = packet;
            const ULONG bytes = ZicApiControlWordLength(entry) + 4;
            out.emplace_back(n.memory + packet, n.memory + packet + bytes);
        }
        return out;
    }
    static std::vector<int> Markers(const std::vector<std::vector<std::uint8_t>>& messages) {
        std::vector<int> out;
        for (const auto& m : messages) out.push_back(m.size() > 40 ? m[40] : -1);
        return out;
    }
    // The queue's entries and the messages they name, as bytes.
    static std::vector<std::uint8_t> QueueBytes(Node& n, ULONG q) {
        const auto* entries = static_cast<const std::uint8_t*>(q == 1 ? n.queues.Queue1 : n.queues.Queue2);
        std::vector<std::uint8_t> all(entries, entries + kQueueBytes);
        for (const auto& m : Queue(n, q)) all.insert(all.end(), m.begin(), m.end());
        return all;
    }


    // Runs the bodies at once, each in a thread of its machine, until all have returned.
    void Together(std::vector<std::pair<Node*, std::function<void()>>> bodies, sim::TimeNs limit = 60 * sim::kNsPerSec) {
        std::size_t done = 0;
        for (auto& [n, body] : bodies) {
            Spawn(*n->machine, 12, [&done, b = body] {
                b();
                ++done;
            });
        }
        ASSERT_TRUE(RunUntil([&] { return done == bodies.size(); }, limit)) << "the bodies did not finish in virtual time";
    }
    // One exchange of both CEs at once, each reading what its card delivered.
    void PairExchange(Exchanged* r1, Exchanged* r2) {
        Together({{&ce_[1], [&] { Begin(ce_[1]); *r1 = Finish(ce_[1]); }},
                  {&ce_[2], [&] { Begin(ce_[2]); *r2 = Finish(ce_[2]); }}});
    }
};

// ---- Arrival patterns on one port ----------------------------------------------------------

enum class When { BeforeBothStarts, BetweenTheStarts, AfterBothStarts, LostOnCe2Cable, Ce2CablePulled, ToCe1Only };
struct Pattern {
    const char* name;
    When when;
    std::vector<int> first[2];   // what CE1 and CE2 show after the exchange it arrives in
    std::vector<int> second[2];  // and after the next one, which a later message of both joins
    std::uint64_t dropped = 0;   // pair messages CE1's card dropped as only its own
};

void PrintTo(const Pattern& p, std::ostream* os) { *os << p.name; }

class ZicArrivalPattern : public ZicLockstepTest, public ::testing::WithParamInterface<Pattern> {};

TEST_P(ZicArrivalPattern, BothCesShowTheSameCut) {
    const Pattern& p = GetParam();
    Up();
    Exchanged r1, r2;
    PairExchange(&r1, &r2);  // the twins have exchanged lately: each waits for the other
    const auto send = [&](std::uint8_t marker, ULONG nibble) {
        On(iop_[1], [&] { EXPECT_EQ(Send(iop_[1], {MakeMessage(6, nibble, 16, marker)}), STATUS_SUCCESS); });
    };
    if (p.when == When::Ce2CablePulled) fabric_.PullCable(2, 1);
    if (p.when == When::LostOnCe2Cable) {
        sim::Link::Faults f = fabric_.Cable(2, 1)->faults(1);
        f.dropNext = 1;
        fabric_.Cable(2, 1)->SetFaults(1, f);
    }
    const ULONG nibble = p.when == When::ToCe1Only ? 1 : 3;
    if (p.when != When::BetweenTheStarts && p.when != When::AfterBothStarts) send(1, nibble);
    On(ce_[1], [&] { Begin(ce_[1]); });
    if (p.when == When::BetweenTheStarts) send(1, nibble);
    On(ce_[2], [&] { Begin(ce_[2]); });
    if (p.when == When::AfterBothStarts) send(1, nibble);
    On(ce_[1], [&] { r1 = Finish(ce_[1]); });
    On(ce_[2], [&] { r2 = Finish(ce_[2]); });
    EXPECT_EQ(Markers(Queue(ce_[1], 1)), p.first[0]) << p.name;
    EXPECT_EQ(Markers(Queue(ce_[2], 1)), p.first[1]) << p.name;
    send(2, 3);
    PairExchange(&r1, &r2);
    EXPECT_EQ(Markers(Queue(ce_[1], 1)), p.second[0]) << p.name;
    EXPECT_EQ(Markers(Queue(ce_[2], 1)), p.second[1]) << p.name;
    EXPECT_EQ(ce_[1].card->counters().cutDropped, p.dropped);
    EXPECT_EQ(ce_[2].card->counters().cutDropped, 0u);
    EXPECT_EQ(ce_[1].card->HeldForCut(1) + ce_[2].card->HeldForCut(1), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZicArrivalPattern,
    ::testing::Values(Pattern{"before both starts", When::BeforeBothStarts, {{1}, {1}}, {{2}, {2}}},
                      Pattern{"between the starts", When::BetweenTheStarts, {{}, {}}, {{1, 2}, {1, 2}}},
                      Pattern{"after both starts", When::AfterBothStarts, {{}, {}}, {{1, 2}, {1, 2}}},
                      Pattern{"lost on CE2's cable", When::LostOnCe2Cable, {{}, {}}, {{2}, {2}}, 1},
                      Pattern{"CE2's cable pulled", When::Ce2CablePulled, {{}, {}}, {{}, {}}, 2},
                      Pattern{"to CE1 only", When::ToCe1Only, {{1}, {}}, {{2}, {2}}}),
    [](const ::testing::TestParamInfo<Pattern>& info) {
        std::string name;
        for (const char* c = info.param.name; *c != '\0'; ++c) {
            if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
        }
        return name;
    });

// ---- Priority messages and the agreed pre-emption ------------------------------------------

std::vector<std::uint8_t> Priority(ULONG nibble, std::uint8_t fill) {
    std::vector<std::uint8_t> m(4 + 16);
    ULONG cw = 0;
    ZicApiMakeControlWord(&cw, 4, nibble, 16, 0);
    std::memcpy(m.data(), &cw, 4);
    for (int i = 0; i < 16; ++i) m[4 + i] = static_cast<std::uint8_t>(fill + i);
    return m;
}

TEST_F(ZicLockstepTest, PriorityMessagesPreemptTheSameExchangeOnBothCes) {
    Up();
    Exchanged r1, r2;
    PairExchange(&r1, &r2);
    // Both IOPs send within one exchange: IOP2's first, then IOP1's two.
    On(iop_[2], [&] { EXPECT_EQ(ZicApiSendPriorityMessage(&iop_[2].adapter, Priority(3, 0x20).data(), 20), STATUS_SUCCESS); });
    On(iop_[1], [&] {
        EXPECT_EQ(ZicApiSendPriorityMessage(&iop_[1].adapter, Priority(3, 0x10).data(), 20), STATUS_SUCCESS);
        EXPECT_EQ(ZicApiSendPriorityMessage(&iop_[1].adapter, Priority(3, 0x11).data(), 20), STATUS_SUCCESS);
    });
    // Until both cards hold them: IOP1's two on port 1, IOP2's one on port 2.
    ASSERT_TRUE(RunUntil([&] {
        for (int c = 1; c <= 2; ++c) {
            if (ce_[c].card->HeldForCut(1) != 2 || ce_[c].card->HeldForCut(2) != 1) return false;
        }
        return true;
    }));
    // Nothing shows before the exchange completes.
    On(ce_[1], [&] { EXPECT_FALSE(ZicApiTestCondition(&ce_[1].adapter, ZIC_COND_PRIORITY)); });
    Together({{&ce_[1], [&] { Begin(ce_[1], 0x11, 0x22); r1 = Finish(ce_[1]); }},
              {&ce_[2], [&] { Begin(ce_[2], 0x33, 0x44); r2 = Finish(ce_[2]); }}});
    EXPECT_EQ(r1.words[0], 0x33u);  // the twin's words on both
    EXPECT_EQ(r2.words[0], 0x11u);
    const std::vector<NTSTATUS> expected = {STATUS_ZICAPI_EXCHANGE_PREEMPTED, STATUS_ZICAPI_EXCHANGE_PREEMPTED,
                                            STATUS_ZICAPI_EXCHANGE_PREEMPTED, STATUS_ZICAPI_EXCHANGE_DONE};
    EXPECT_EQ(r1.steps, expected);
    EXPECT_EQ(r2.steps, expected);
    ASSERT_EQ(r1.priority.size(), 3u);
    EXPECT_EQ(r1.priority, r2.priority);
    // Port 1's in arrival order, then port 2's.
    EXPECT_EQ(r1.priority[0][4], 0x10);
    EXPECT_EQ(r1.priority[1][4], 0x11);
    EXPECT_EQ(r1.priority[2][4], 0x20);
    EXPECT_EQ(ZicApiMessagePort(r1.priority[2].data()), 2u);

    // One that arrives after the starts pre-empts the next exchange instead.
    Together({{&ce_[1], [&] { Begin(ce_[1]); }}, {&ce_[2], [&] { Begin(ce_[2]); }}});
    On(iop_[1], [&] { EXPECT_EQ(ZicApiSendPriorityMessage(&iop_[1].adapter, Priority(3, 0x12).data(), 20), STATUS_SUCCESS); });
    for (int c = 1; c <= 2; ++c) {
        On(ce_[c], [&] {
            const Exchanged r = Finish(ce_[c]);
            EXPECT_EQ(r.steps, std::vector<NTSTATUS>{STATUS_ZICAPI_EXCHANGE_DONE});
            EXPECT_FALSE(ZicApiTestCondition(&ce_[c].adapter, ZIC_COND_PRIORITY));
        });
    }
    PairExchange(&r1, &r2);
    EXPECT_EQ(r1.steps, (std::vector<NTSTATUS>{STATUS_ZICAPI_EXCHANGE_PREEMPTED, STATUS_ZICAPI_EXCHANGE_DONE}));
    EXPECT_EQ(r1.priority, r2.priority);
    ASSERT_EQ(r1.priority.size(), 1u);
    EXPECT_EQ(r1.priority[0][4], 0x12);
}

// ---- The agreed counts word ----------------------------------------------------------------

TEST_F(ZicLockstepTest, CountsWordIsThePairsAndAddsUpToTheTimeThatPassed) {
    Up();
    {
        Exchanged r1, r2;
        PairExchange(&r1, &r2);  // the twins have exchanged lately: each waits for the other
    }
    constexpr int kExchanges = 10000;
    const ULONG codes[4] = {Encode(0), Encode(15), Encode(16), Encode(300)};
    ASSERT_EQ(codes[2], 18u);
    ASSERT_EQ(codes[3], 31u);
    std::vector<ULONG> counts[2];
    std::vector<sim::TimeNs> seen[2];
    auto loop = [&](int c) {
        Node& n = ce_[c];
        std::uint32_t x = 77u * static_cast<std::uint32_t>(c);
        for (int i = 0; i < kExchanges; ++i) {
            x = x * 1664525u + 1013904223u;
            KeStallExecutionProcessor(1 + (x >> 16) % 400);  // irregular, and different on each CE
            // Codes: port-1 receive, port-2 receive and send; each CE its own from the table.
            const ULONG mine = codes[(c == 1 ? i : i / 4) % 4];
            const ULONG other = codes[(c == 1 ? i / 4 : i) % 4];
            Begin(n, mine | other << 5, mine << 27);
            const Exchanged r = Finish(n);
            counts[c - 1].push_back(r.counts);
            seen[c - 1].push_back(r.agreedSeen);
        }
    };
    Together({{&ce_[1], [&] { loop(1); }}, {&ce_[2], [&] { loop(2); }}}, 600 * sim::kNsPerSec);
    ASSERT_EQ(counts[0].size(), static_cast<std::size_t>(kExchanges));
    ASSERT_EQ(counts[1].size(), static_cast<std::size_t>(kExchanges));
    EXPECT_EQ(ce_[1].card->counters().metaAlone, 0u);
    std::uint64_t units = 0;
    for (int i = 0; i < kExchanges; ++i) {
        ASSERT_EQ(counts[0][i], counts[1][i]) << "exchange " << i;
        const ULONG a = codes[i % 4], b = codes[(i / 4) % 4];
        const ULONG v = counts[0][i];
        EXPECT_EQ(v & 0x1F, std::min(a, b)) << i;            // send
        EXPECT_EQ((v >> 5) & 0x1F, std::min(a, b)) << i;     // port-1 receive
        EXPECT_EQ((v >> 10) & 0x1F, std::min(a, b)) << i;    // port-2 receive
        if (i > 0) units += (v >> 15) & 0xFFFF;
    }
    // The pair completes together; each CE sees it within a poll's back-off.
    const auto completion = [&](int i) { return std::min(seen[0][i], seen[1][i]); };
    const double passed = static_cast<double>(completion(kExchanges - 1) - completion(0));
    EXPECT_NEAR(static_cast<double>(units) * 100e3, passed, 100e3 + 100e3);

    // CE2 exchanges alone for a while: its own codes, its own elapsed time.
    std::vector<ULONG> lone;
    sim::TimeNs loneEnd = 0;
    On(ce_[2], [&] {
        for (int i = 0; i < 3; ++i) {
            Begin(ce_[2], codes[3] | codes[3] << 5, codes[3] << 27);
            const Exchanged r = Finish(ce_[2]);
            lone.push_back(r.counts);
            loneEnd = r.agreedSeen;
        }
    });
    for (ULONG v : lone) EXPECT_EQ(v & 0x7FFF, codes[3] | codes[3] << 5 | codes[3] << 10);
    EXPECT_EQ(ce_[2].card->counters().metaAlone, 3u);
    // The first pair exchange after it: the same word on both, counted from CE2's last.
    Exchanged r1, r2;
    sim::TimeNs pairAt = 0;
    Together({{&ce_[1], [&] { Begin(ce_[1]); r1 = Finish(ce_[1]); }},
              {&ce_[2], [&] { Begin(ce_[2]); r2 = Finish(ce_[2]); }}});
    pairAt = std::min(r1.agreedSeen, r2.agreedSeen);
    EXPECT_EQ(r1.counts, r2.counts);
    EXPECT_NEAR(static_cast<double>((r1.counts >> 15) & 0xFFFF) * 100e3, static_cast<double>(pairAt - loneEnd),
                100e3 + 100e3);

    // CE1's card is reset and brought back: the next pair exchange counts from its reset.
    sim::TimeNs resetFrom = 0, resetTo = 0;
    On(ce_[1], [&] {
        resetFrom = Now();
        ASSERT_EQ(ce_[1].Initialize(), STATUS_SUCCESS);
        resetTo = Now();
        for (ULONG p = 1; p <= 2; ++p) {
            ASSERT_EQ(ZicApiSetPortState(&ce_[1].adapter, p, zic::PORT_READY, nullptr), STATUS_SUCCESS);
            ASSERT_EQ(ZicApiSetPortState(&ce_[1].adapter, p, zic::PORT_ACTIVE, nullptr), STATUS_SUCCESS);
        }
        ASSERT_EQ(ZicApiEnableFeatures(&ce_[1].adapter, ZIC_FEATURE_LOCKSTEP), STATUS_SUCCESS);
    });
    // Until both ends of CE1's cables are Active again.
    ASSERT_TRUE(RunUntil([&] {
        for (int p = 1; p <= 2; ++p) {
            if (ce_[1].card->PortState(p) != zic::PORT_ACTIVE || iop_[p].card->PortState(1) != zic::PORT_ACTIVE) return false;
        }
        return CablesQuiet();
    }));
    PairExchange(&r1, &r2);
    EXPECT_EQ(r1.counts, r2.counts);
    const sim::TimeNs done = std::min(r1.agreedSeen, r2.agreedSeen);
    const double elapsed = static_cast<double>((r1.counts >> 15) & 0xFFFF) * 100e3;
    EXPECT_GE(elapsed, static_cast<double>(done - resetTo) - 200e3);
    EXPECT_LE(elapsed, static_cast<double>(done - resetFrom) + 100e3);
    EXPECT_LT(elapsed, static_cast<double>(done - loneEnd) - 100e3);  // not from CE2's completion
}

// ---- The queues over many exchanges with steady traffic ------------------------------------

// Lone or pair, and the seed of the world (the jitter's draws).
class ZicSteadyTraffic : public ZicLockstepTest, public ::testing::WithParamInterface<std::pair<int, std::uint64_t>> {
protected:
    ZicSteadyTraffic() : ZicLockstepTest(GetParam().second) {}
};

TEST_P(ZicSteadyTraffic, CutsNeverFillTheWindowAndThePairsQueuesAreEqual) {
    const int ces = GetParam().first;
    Up(ces);
    if (ces == 2) {
        Exchanged r1, r2;
        PairExchange(&r1, &r2);  // from here each twin waits for the other
    }
    constexpr int kExchanges = 10000;
    bool stop = false;
    int sent = 0;
    std::vector<std::uint64_t> digests[2];
    std::vector<std::uint32_t> delivered[2];
    int badStart[2] = {0, 0};
    auto sender = [&] {
        Node& n = iop_[1];
        const auto m = MakeMessage(6, 3, 200, 0);
        std::uint8_t* buffer = n.arena.Take(m.size());
        std::memcpy(buffer, m.data(), m.size());
        std::uint8_t* chain = n.arena.Take(64, 8);
        std::uint8_t* cursor = chain;
        ULONG room = 8;
        ASSERT_EQ(ZicApiBuildDmaEntries(&n.adapter, reinterpret_cast<ULONG_PTR>(buffer), static_cast<ULONG>(m.size()),
                                        ZIC_DMA_VIRTUAL, &cursor, &room, ZIC_DMA_ANY_ALIGNMENT, TRUE), STATUS_SUCCESS);
        std::uint32_t x = 5;
        while (!stop) {
            std::memcpy(buffer + 40, &sent, 4);
            ZicApiStartSendDma(&n.adapter, n.Phys(chain));
            if (ZicApiWaitConditionPolled(&n.adapter, 10, 1000) != STATUS_SUCCESS) break;
            ++sent;
            x = x * 1664525u + 1013904223u;
            KeStallExecutionProcessor(20 + (x >> 16) % 200);
        }
    };
    auto loop = [&](int c) {
        Node& n = ce_[c];
        std::uint32_t x = 11u * static_cast<std::uint32_t>(c);
        for (int i = 0; i < kExchanges; ++i) {
            x = x * 1664525u + 1013904223u;
            KeStallExecutionProcessor(50 + (x >> 16) % 150);
            Begin(n);
            Finish(n);
            ULONG first = 0;
            const auto messages = Queue(n, 1, &first);
            if (!messages.empty() && first != zic::kWindow1Base) ++badStart[c - 1];
            for (const auto& m : messages) {
                std::uint32_t v = 0;
                std::memcpy(&v, &m[40], 4);
                delivered[c - 1].push_back(v);
            }
            if (ces == 2) {
                const auto bytes = QueueBytes(n, 1);
                std::uint64_t h = 0xCBF29CE484222325ull;
                for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
                digests[c - 1].push_back(h);
            }
        }
        stop = true;
    };
    std::vector<std::pair<Node*, std::function<void()>>> bodies = {{&iop_[1], sender}, {&ce_[1], [&] { loop(1); }}};
    if (ces == 2) bodies.push_back({&ce_[2], [&] { loop(2); }});
    Together(bodies, 600 * sim::kNsPerSec);
    ASSERT_GT(sent, kExchanges / 2);
    for (int c = 1; c <= ces; ++c) {
        const zic::Card& card = *ce_[c].card;
        EXPECT_EQ(card.counters().xoffSent, 0u);
        EXPECT_EQ(card.counters().syserrs, 0u);
        EXPECT_EQ(badStart[c - 1], 0);
        // Each message once, in order; what is still held came last.
        const auto& d = delivered[c - 1];
        for (std::size_t i = 0; i < d.size(); ++i) ASSERT_EQ(d[i], i) << "CE" << c;
        EXPECT_EQ(d.size() + card.HeldForCut(1), static_cast<std::size_t>(sent)) << "CE" << c;
    }
    EXPECT_EQ(iop_[1].card->counters().syserrs, 0u);
    if (ces == 2) {
        EXPECT_EQ(ce_[1].card->counters().metaAlone + ce_[2].card->counters().metaAlone, 0u);
        ASSERT_EQ(digests[0].size(), digests[1].size());
        for (std::size_t i = 0; i < digests[0].size(); ++i) ASSERT_EQ(digests[0][i], digests[1][i]) << "after exchange " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(LoneAndPair, ZicSteadyTraffic,
                         ::testing::Values(std::pair<int, std::uint64_t>{1, 1}, std::pair<int, std::uint64_t>{2, 1},
                                           std::pair<int, std::uint64_t>{2, 2}, std::pair<int, std::uint64_t>{2, 3}),
                         [](const auto& info) {
                             return std::string(info.param.first == 1 ? "Lone" : "Pair") + "Seed" +
                                    std::to_string(info.param.second);
                         });

// With feature 0x1000 the queues go on: each cut is posted after what the queue holds, and the
// read pointers hand messages back.
TEST_F(ZicLockstepTest, DualProcessorLockstepQueuesGoOnAcrossCuts) {
    Up();
    for (int c = 1; c <= 2; ++c) {
        On(ce_[c], [&] { ASSERT_EQ(ZicApiEnableFeatures(&ce_[c].adapter, ZIC_FEATURE_DUAL_LOCKSTEP), STATUS_SUCCESS); });
    }
    Exchanged r1, r2;
    PairExchange(&r1, &r2);
    for (std::uint8_t marker = 1; marker <= 2; ++marker) {
        On(iop_[1], [&] { EXPECT_EQ(Send(iop_[1], {MakeMessage(6, 3, 16, marker)}), STATUS_SUCCESS); });
        ASSERT_TRUE(RunUntil([&] { return ce_[1].card->HeldForCut(1) == 1 && ce_[2].card->HeldForCut(1) == 1; }));
        EXPECT_EQ(Queue(ce_[1], 1).size(), marker - 1u);  // not before the completion
        PairExchange(&r1, &r2);
    }
    for (int c = 1; c <= 2; ++c) {
        ULONG first = 0;
        EXPECT_EQ(Markers(Queue(ce_[c], 1, &first)), (std::vector<int>{1, 2}));
        EXPECT_EQ(first, zic::kWindow1Base);
    }
    EXPECT_EQ(QueueBytes(ce_[1], 1), QueueBytes(ce_[2], 1));
}

// A receive list still copying when the next cut replaces the window copies what it started on.
TEST_F(ZicLockstepTest, AReceiveListRunningAcrossACutCopiesWhatItStartedOn) {
    Up(1);
    constexpr std::size_t kBody = 60000;  // some 600 us at the DMA rate
    const auto a = MakeMessage(6, 1, kBody, 0x10);
    On(iop_[1], [&] { EXPECT_EQ(Send(iop_[1], {a}), STATUS_SUCCESS); });
    On(ce_[1], [&] {
        Begin(ce_[1]);
        Finish(ce_[1]);
    });
    On(iop_[1], [&] { EXPECT_EQ(Send(iop_[1], {MakeMessage(6, 1, kBody, 0x80)}), STATUS_SUCCESS); });
    On(ce_[1], [&] {
        Node& n = ce_[1];
        PUCHAR cursor = nullptr;
        ULONG packet = 0;
        PULONG entry = nullptr;
        ASSERT_EQ(ZicApiGetReceiveEntry(&n.adapter, 1, &cursor, &packet, nullptr, &entry, nullptr), STATUS_SUCCESS);
        const ULONG bytes = ZicApiControlWordLength(entry) + 4;
        std::uint8_t* buffer = n.arena.Take(bytes + 8);
        std::uint8_t* chain = n.arena.Take(64, 8);
        std::uint8_t* c = chain;
        ULONG room = 8;
        ASSERT_EQ(ZicApiBuildDmaEntries(&n.adapter, reinterpret_cast<ULONG_PTR>(buffer), bytes + 4, ZIC_DMA_VIRTUAL, &c,
                                        &room, ZIC_DMA_ANY_ALIGNMENT, TRUE), STATUS_SUCCESS);
        ZicDmaList list;
        std::uint8_t* entries = n.arena.Take(64);
        ZicApiInitDmaList(&n.adapter, &list, 1, entries, 64);
        ASSERT_EQ(ZicApiAddDmaSegment(&list, n.Phys(chain), packet, 0, 0, bytes, nullptr), STATUS_SUCCESS);
        ZicApiAckInterrupts(&n.adapter, 0x2);
        ASSERT_EQ(ZicApiStartDmaList(&n.adapter, &list), STATUS_SUCCESS);
        // The next exchange completes while the list runs: its cut takes the window's start.
        Begin(n);
        Finish(n);
        EXPECT_EQ(Markers(Queue(n, 1)), std::vector<int>{0x80});
        ASSERT_EQ(ZicApiWaitConditionPolled(&n.adapter, 8, 100), STATUS_SUCCESS);
        EXPECT_TRUE(std::equal(a.begin() + 4, a.end(), buffer + 4));
    });
}

// ---- Sends ---------------------------------------------------------------------------------

TEST_F(ZicLockstepTest, GatedSendGoesWithTheBytesOfItsStartUngatedAsTheyAreSent) {
    Up(1, false);
    for (const bool gated : {false, true}) {
        if (gated) On(ce_[1], [&] { ASSERT_EQ(ZicApiEnableFeatures(&ce_[1].adapter, ZIC_FEATURE_LOCKSTEP), STATUS_SUCCESS); });
        Node& n = ce_[1];
        On(n, [&] {
            const auto m = MakeMessage(6, 1, 64, 0x30);
            std::uint8_t* copy = n.arena.Take(m.size());
            std::memcpy(copy, m.data(), m.size());
            std::uint8_t* chain = n.arena.Take(64, 8);
            std::uint8_t* cursor = chain;
            ULONG room = 8;
            ASSERT_EQ(ZicApiBuildDmaEntries(&n.adapter, reinterpret_cast<ULONG_PTR>(copy), static_cast<ULONG>(m.size()),
                                            ZIC_DMA_VIRTUAL, &cursor, &room, ZIC_DMA_ANY_ALIGNMENT, TRUE), STATUS_SUCCESS);
            ZicApiStartSendDma(&n.adapter, n.Phys(chain));
            std::memset(copy + 40, 0xEE, 64);  // the host changes the buffer at once
            EXPECT_EQ(ZicApiWaitConditionPolled(&n.adapter, 10, 1000), STATUS_SUCCESS);
        });
        On(iop_[1], [&] {
            PUCHAR cursor = nullptr;
            const auto got = Drain(iop_[1], 1, &cursor);
            ASSERT_EQ(got.size(), gated ? 2u : 1u);
            EXPECT_EQ(got.back().message[40], gated ? 0x30 : 0xEE) << (gated ? "gated" : "ungated");
        });
    }
}

// ---- Ungated cards -------------------------------------------------------------------------

TEST_F(ZicLockstepTest, UngatedCardsDeliverAsMessagesArrive) {
    Up(2, false);
    On(iop_[1], [&] { EXPECT_EQ(Send(iop_[1], {MakeMessage(6, 3, 16, 9)}), STATUS_SUCCESS); });
    ASSERT_TRUE(RunUntil([&] { return !Queue(ce_[1], 1).empty() && !Queue(ce_[2], 1).empty(); }));
    for (int c = 1; c <= 2; ++c) EXPECT_EQ(Markers(Queue(ce_[c], 1)), std::vector<int>{9});
    On(iop_[1], [&] { EXPECT_EQ(ZicApiSendPriorityMessage(&iop_[1].adapter, Priority(3, 0x40).data(), 20), STATUS_SUCCESS); });
    bool priority = false;
    RunUntil([&] {
        On(ce_[1], [&] { priority = ZicApiTestCondition(&ce_[1].adapter, ZIC_COND_PRIORITY); });
        return priority;
    });
    EXPECT_TRUE(priority);
}

// ---- Send numbers from the cable -----------------------------------------------------------

TEST_F(ZicLockstepTest, RepeatedBackwardAndJumpingSendNumbersAreDroppedAndTheCardGoesOn) {
    Up();
    Exchanged r1, r2;
    PairExchange(&r1, &r2);
    std::uint32_t seq = 0x100;
    // A pair frame as IOP1's card sends it, put on the cable to CE `ce`.
    const auto put = [&](int ce, std::uint32_t number, std::uint8_t marker) {
        const auto m = MakeMessage(6, 3, 16, marker);
        std::vector<std::uint8_t> frame(zic::kFrameHeader + 4);
        frame[0] = zic::FRAME_PAIR_DATA;
        frame[1] = static_cast<std::uint8_t>(++seq);
        frame[2] = static_cast<std::uint8_t>(seq >> 8);
        std::memcpy(&frame[4], &number, 4);
        frame.insert(frame.end(), m.begin(), m.end());
        fabric_.Cable(ce, 1)->Send(1, std::move(frame));
    };
    // CE1's cable repeats 2, goes back to 1 and jumps; CE2's carries them clean.
    const std::uint32_t toCe1[][2] = {{1, 1}, {2, 2}, {2, 2}, {1, 1}, {0x7FFFFFF0u, 9}, {3, 3}};
    for (const auto& f : toCe1) put(1, f[0], static_cast<std::uint8_t>(f[1]));
    for (std::uint32_t n = 1; n <= 3; ++n) put(2, n, static_cast<std::uint8_t>(n));
    ASSERT_TRUE(RunUntil([&] { return CablesQuiet(); }));
    EXPECT_EQ(ce_[1].card->counters().numberRejected, 3u);
    PairExchange(&r1, &r2);
    EXPECT_EQ(Markers(Queue(ce_[1], 1)), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Markers(Queue(ce_[2], 1)), (std::vector<int>{1, 2, 3}));
    // A damaged number is dropped; the next within reach is taken. A message only CE2 got is
    // dropped once a later one is delivered.
    put(1, 0x40000000u, 7);
    put(2, 4, 4);
    put(1, 5, 5);
    put(2, 5, 5);
    ASSERT_TRUE(RunUntil([&] { return CablesQuiet(); }));
    PairExchange(&r1, &r2);
    EXPECT_EQ(Markers(Queue(ce_[1], 1)), (std::vector<int>{5}));
    EXPECT_EQ(Markers(Queue(ce_[2], 1)), (std::vector<int>{5}));
    EXPECT_EQ(ce_[2].card->counters().cutDropped, 1u);
    // Two numbers out of reach in a row that follow each other: the port goes on from them.
    for (int ce = 1; ce <= 2; ++ce) {
        put(ce, 0x50000000u, 6);
        put(ce, 0x50000001u, 8);
    }
    ASSERT_TRUE(RunUntil([&] { return CablesQuiet(); }));
    PairExchange(&r1, &r2);
    EXPECT_EQ(Markers(Queue(ce_[1], 1)), (std::vector<int>{8}));
    EXPECT_EQ(Markers(Queue(ce_[2], 1)), (std::vector<int>{8}));
    // One number, different messages on the two cables: neither CE gets either.
    put(1, 0x50000002u, 60);
    put(2, 0x50000002u, 61);
    for (int ce = 1; ce <= 2; ++ce) put(ce, 0x50000003u, 62);
    ASSERT_TRUE(RunUntil([&] { return CablesQuiet(); }));
    const auto dropped = ce_[1].card->counters().cutDropped + ce_[2].card->counters().cutDropped;
    PairExchange(&r1, &r2);
    EXPECT_EQ(Markers(Queue(ce_[1], 1)), (std::vector<int>{62}));
    EXPECT_EQ(Markers(Queue(ce_[2], 1)), (std::vector<int>{62}));
    EXPECT_EQ(ce_[1].card->counters().cutDropped + ce_[2].card->counters().cutDropped, dropped + 2);
}

// Held messages stay within the card's limit: the sender is asked to stop, the overrun is
// reported, and one cut takes what was held.
TEST_F(ZicLockstepTest, HeldMessagesStayWithinTheLimit) {
    Up(1);
    std::uint32_t seq = 0x200;
    for (int i = 0; i < 70; ++i) {
        const auto m = MakeMessage(6, 1, 16, static_cast<std::uint8_t>(i));
        std::vector<std::uint8_t> frame(zic::kFrameHeader);
        frame[0] = zic::FRAME_DATA;
        frame[1] = static_cast<std::uint8_t>(++seq);
        frame[2] = static_cast<std::uint8_t>(seq >> 8);
        frame.insert(frame.end(), m.begin(), m.end());
        fabric_.Cable(1, 1)->Send(1, std::move(frame));
    }
    ASSERT_TRUE(RunUntil([&] { return CablesQuiet(); }));
    const zic::Card& card = *ce_[1].card;
    EXPECT_EQ(card.HeldForCut(1), zic::kMaxHeldMessages);
    EXPECT_GE(card.counters().xoffSent, 1u);
    bool overrun = false;
    for (const auto& r : Syserrs(ce_[1])) overrun |= (r[8] | r[9] << 8) == ZIC_RECEIVE_QUEUE_OVERRUN;
    EXPECT_TRUE(overrun);
    On(ce_[1], [&] {
        Begin(ce_[1]);
        Finish(ce_[1]);
    });
    EXPECT_EQ(Queue(ce_[1], 1).size(), zic::kMaxHeldMessages);
    EXPECT_EQ(card.HeldForCut(1), 0u);
    EXPECT_GE(card.counters().xonSent, 1u);
}

}  // namespace
}  // namespace zictest
