// The fault handlers' datagrams: every type built and read back byte for byte, and a table of
// damaged datagrams, each found out without reading past the bytes received.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "include/checksum.h"
#include "include/fhdgram.h"
#include "include/wire.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

FhdgHeader Header(std::uint32_t type) {
    FhdgHeader h;
    h.senderIopId = 18;
    h.destinationIopId = 17;
    h.type = type;
    for (int i = 0; i < 16; ++i) h.generation[i] = static_cast<std::uint8_t>(0xB0 + i);
    h.table.entries[0] = {0x0000000100000005ull, 0x6};
    h.table.entries[1] = {0x0000000200000009ull, 0xE};
    h.table.entries[2] = {0, 0};
    return h;
}

Bytes Build(const FhdgHeader& h, const Bytes& data) {
    Bytes out(kFhdgMaxBytes);
    out.resize(FhdgBuild(h, data, out));
    return out;
}

Bytes CalloutData(std::uint32_t count) {
    Bytes context(kFhdgErrorContextBytes);
    for (std::size_t i = 0; i < context.size(); ++i) context[i] = static_cast<std::uint8_t>(i + 1);
    std::vector<std::uint32_t> du;
    for (std::uint32_t i = 0; i < count; ++i) du.push_back(0x02FC0000u | (0x100 + i));
    Bytes d(kFhdgCalloutSlotBytes);
    d.resize(FhdgBuildCalloutData(context, du, d));
    return d;
}

Bytes DecisionData(std::uint32_t decider) {
    Bytes d(kFhdgDecisionBytes);
    FhctlBuildDecisionData(FhctlDecision{decider, 0x30, 0, 1}, d);
    return d;
}

TEST(Fhdgram, EveryTypeIsBuiltAsLaidOutAndReadBack) {
    const Bytes ack = Build(Header(FHDG_DU2_ACK), {});
    ASSERT_EQ(ack.size(), kFhdgHeaderBytes);
    EXPECT_TRUE(ZeroSumValid(ack));
    EXPECT_EQ(wire::LoadU32(ack.data() + 4), 2u);
    EXPECT_EQ(wire::LoadU32(ack.data() + 8), 18u);
    EXPECT_EQ(wire::LoadU32(ack.data() + 12), 17u);
    EXPECT_EQ(wire::LoadU32(ack.data() + 16), FHDG_DU2_ACK);
    EXPECT_EQ(wire::LoadU32(ack.data() + 20), 0u);
    EXPECT_EQ(ack[24], 0xB0);
    EXPECT_EQ(ack[39], 0xBF);
    EXPECT_EQ(wire::LoadU64(ack.data() + 40), 0x0000000100000005ull);
    EXPECT_EQ(wire::LoadU32(ack.data() + 48), 0x6u);
    EXPECT_EQ(wire::LoadU32(ack.data() + 52), 0u);
    EXPECT_EQ(wire::LoadU64(ack.data() + 56), 0x0000000200000009ull);
    EXPECT_EQ(wire::LoadU32(ack.data() + 64), 0xEu);
    EXPECT_EQ(wire::LoadU32(ack.data() + 88), 0u);
    EXPECT_EQ(wire::LoadU32(ack.data() + 92), 0u);

    // A callout of n entries is 172 + 4n bytes of data; the largest fits its 304-byte slot.
    for (std::uint32_t count : {0u, 3u, 32u}) {
        SCOPED_TRACE(count);
        const Bytes data = CalloutData(count);
        ASSERT_EQ(data.size(), 172 + 4 * count);
        const Bytes m = Build(Header(FHDG_CALLOUT), data);
        ASSERT_EQ(m.size(), 96 + data.size());
        EXPECT_EQ(wire::LoadU32(m.data() + 88), data.size());
        EXPECT_EQ(wire::LoadU32(m.data() + 96 + 168), count);
        FhdgMessage r;
        ASSERT_EQ(FhdgDecode(m, &r), FhdgVerdict::Ok);
        EXPECT_EQ(r.header.table, Header(FHDG_CALLOUT).table);
        EXPECT_EQ(r.header.generation, Header(FHDG_CALLOUT).generation);
        EXPECT_EQ(r.duCount, count);
        if (count != 0) { EXPECT_EQ(r.du[count - 1], 0x02FC0000u | (0x100 + count - 1)); }
        EXPECT_EQ(std::memcmp(r.calloutSlot.data(), data.data(), data.size()), 0);
        for (std::size_t i = data.size(); i < kFhdgCalloutSlotBytes; ++i) ASSERT_EQ(r.calloutSlot[i], 0);
    }

    for (std::uint32_t type : {FHDG_DU1, FHDG_DU2}) {
        const Bytes m = Build(Header(type), DecisionData(5));
        ASSERT_EQ(m.size(), 96u + 16);
        EXPECT_EQ(wire::LoadU32(m.data() + 96), 5u);
        FhdgMessage r;
        ASSERT_EQ(FhdgDecode(m, &r), FhdgVerdict::Ok);
        EXPECT_EQ(r.header.type, type);
        EXPECT_EQ(r.decision.decidingIop, 5u);
        EXPECT_EQ(r.decision.calloutSet, 0x30u);
        EXPECT_EQ(r.decision.tupleMode, 1u);
    }

    // Data longer than a callout slot, or a buffer too small, builds nothing.
    Bytes out(kFhdgMaxBytes);
    EXPECT_EQ(FhdgBuild(Header(FHDG_CALLOUT), Bytes(305), out), 0u);
    Bytes small(100);
    EXPECT_EQ(FhdgBuild(Header(FHDG_DU1), DecisionData(4), small), 0u);
}

struct Damage {
    const char* name;
    std::uint32_t type;
    Bytes data;
    std::function<void(Bytes&)> change;  // applied to the built datagram, which is then resealed
    FhdgVerdict verdict;
    bool reseal = true;
};

TEST(Fhdgram, DamagedDatagramsAreFoundOut) {
    const std::vector<Damage> cases = {
        {"shorter than the header", FHDG_DU2_ACK, {}, [](Bytes& m) { m.resize(95); }, FhdgVerdict::Short},
        {"empty", FHDG_DU2_ACK, {}, [](Bytes& m) { m.clear(); }, FhdgVerdict::Short},
        {"checksum off", FHDG_DU2_ACK, {}, [](Bytes& m) { m[50] ^= 1; }, FhdgVerdict::BadChecksum, false},
        {"version 1", FHDG_DU2_ACK, {}, [](Bytes& m) { wire::StoreU32(m.data() + 4, 1); }, FhdgVerdict::BadVersion},
        {"data length past the bytes", FHDG_DU1, DecisionData(4),
         [](Bytes& m) { wire::StoreU32(m.data() + 88, 17); }, FhdgVerdict::Unrecognised},
        {"data length wraps", FHDG_DU1, DecisionData(4),
         [](Bytes& m) { wire::StoreU32(m.data() + 88, 0xFFFFFFF0u); }, FhdgVerdict::Unrecognised},
        {"type 0", FHDG_DU2_ACK, {}, [](Bytes& m) { wire::StoreU32(m.data() + 16, 0); }, FhdgVerdict::Unrecognised},
        {"type 5", FHDG_DU2_ACK, {}, [](Bytes& m) { wire::StoreU32(m.data() + 16, 5); }, FhdgVerdict::Unrecognised},
        {"callout shorter than its head", FHDG_CALLOUT, Bytes(171), nullptr, FhdgVerdict::Unrecognised},
        {"callout longer than its slot", FHDG_CALLOUT, CalloutData(0),
         [](Bytes& m) {
             m.resize(96 + 305);
             wire::StoreU32(m.data() + 88, 305);
         },
         FhdgVerdict::Unrecognised},
        {"callout of 33 entries", FHDG_CALLOUT, CalloutData(32),
         [](Bytes& m) {
             wire::StoreU32(m.data() + 96 + 168, 33);
         },
         FhdgVerdict::Unrecognised},
        {"callout count past its data", FHDG_CALLOUT, CalloutData(3),
         [](Bytes& m) { wire::StoreU32(m.data() + 96 + 168, 4); }, FhdgVerdict::Unrecognised},
        {"callout count huge", FHDG_CALLOUT, CalloutData(3),
         [](Bytes& m) { wire::StoreU32(m.data() + 96 + 168, 0x40000001u); }, FhdgVerdict::Unrecognised},
        {"decision of 15 bytes", FHDG_DU2, Bytes(15), nullptr, FhdgVerdict::Unrecognised},
        {"decision of 20 bytes", FHDG_DU2, Bytes(20), nullptr, FhdgVerdict::Unrecognised},
        {"deciding IOP 3", FHDG_DU1, DecisionData(3), nullptr, FhdgVerdict::Unrecognised},
        {"deciding IOP 7", FHDG_DU2, DecisionData(7), nullptr, FhdgVerdict::Unrecognised},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes m = Build(Header(c.type), c.data);
        ASSERT_FALSE(m.empty());
        if (c.change) c.change(m);
        if (c.reseal && m.size() >= 4) ZeroSumSeal(m, 0);
        // The datagram alone in a buffer of its own size, so that a read past it is caught by the
        // sanitizers.
        std::vector<std::uint8_t> exact(m.begin(), m.end());
        FhdgMessage r;
        EXPECT_EQ(FhdgDecode(exact, &r), c.verdict);
        EXPECT_LE(r.duCount, kFhdgDuEntries);
    }
}

}  // namespace
