// The fault handlers' control messages: every type built and read back byte for byte, and a table
// of damaged messages, each found out without reading past the bytes received.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "include/checksum.h"
#include "include/fhctl.h"
#include "include/wire.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

FhctlHeader Header(std::uint8_t type, std::uint8_t sender = 18) {
    FhctlHeader h;
    h.type = type;
    h.senderIopId = sender;
    for (int i = 0; i < 16; ++i) h.generation[i] = static_cast<std::uint8_t>(0xA0 + i);
    for (int i = 0; i < 3; ++i) {
        h.sequences[i].sequence[0] = 100u + i;
        h.sequences[i].sequence[1] = 7u * i;
        h.sequences[i].exchangeState = 3;
        for (int k = 0; k < 3; ++k) h.sequences[i].receivedMasks[k] = 0x10u * i + k;
    }
    return h;
}

Bytes Build(const FhctlHeader& h, const Bytes& data) {
    Bytes out(kFhctlMaxBytes);
    const std::size_t n = FhctlBuild(h, data, out);
    out.resize(n);
    return out;
}

Bytes EntryData(std::size_t recordBytes) {
    Bytes record(recordBytes);
    for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(i * 3);
    Bytes d(kFhctlEntryHeadBytes + recordBytes);
    d.resize(FhctlBuildEntryData(0x40000100, record, d));
    return d;
}

Bytes CalloutData(std::uint32_t count) {
    Bytes context(kFhctlErrorContextBytes);
    for (std::size_t i = 0; i < context.size(); ++i) context[i] = static_cast<std::uint8_t>(i);
    std::vector<std::uint32_t> du;
    for (std::uint32_t i = 0; i < count; ++i) du.push_back(0x02FC0000u | (0x100 + i));
    Bytes d(kFhctlCalloutBytes);
    FhctlBuildCalloutData(context, du, d);
    return d;
}

Bytes DecisionData(std::uint32_t decider) {
    Bytes d(kFhctlDecisionBytes);
    FhctlBuildDecisionData(FhctlDecision{decider, 0x24, 0, 1}, d);
    return d;
}

Bytes Word(std::uint32_t v) {
    Bytes d(4);
    wire::StoreU32(d.data(), v);
    return d;
}

void Reseal(Bytes& m) { ZeroSumSeal(m, 0); }

TEST(Fhctl, EveryTypeIsBuiltAsLaidOutAndReadBack) {
    // The header, byte for byte.
    const FhctlHeader h = Header(FHCTL_SYNC);
    const Bytes sync = Build(h, {});
    ASSERT_EQ(sync.size(), kFhctlHeaderBytes);
    EXPECT_TRUE(ZeroSumValid(sync));
    EXPECT_EQ(wire::LoadU32(sync.data() + 4), 0u);
    EXPECT_EQ(sync[8], FHCTL_SYNC);
    EXPECT_EQ(sync[9], 18);
    EXPECT_EQ(wire::LoadU16(sync.data() + 10), 0);
    EXPECT_EQ(wire::LoadU32(sync.data() + 12), 0u);
    EXPECT_EQ(sync[16], 0xA0);
    EXPECT_EQ(sync[31], 0xAF);
    EXPECT_EQ(wire::LoadU32(sync.data() + 32 + 24 * 2), 102u);       // IOP 19's sequence word 0
    EXPECT_EQ(wire::LoadU32(sync.data() + 32 + 24 * 2 + 4), 14u);    // word 1
    EXPECT_EQ(wire::LoadU32(sync.data() + 32 + 24 * 1 + 8), 3u);     // IOP 18's exchange state
    EXPECT_EQ(wire::LoadU32(sync.data() + 32 + 24 * 1 + 20), 0x12u); // its mask from IOP 19

    struct Case {
        std::uint8_t type;
        Bytes data;
    };
    const Case cases[] = {
        {FHCTL_SYNC, {}},
        {FHCTL_ENTRY, EntryData(180)},
        {FHCTL_ENTRY, EntryData(0)},
        {FHCTL_CALLOUT1, CalloutData(32)},
        {FHCTL_DU1, DecisionData(4)},
        {FHCTL_DU2, DecisionData(6)},
        {FHCTL_REMOVE_IOP, Word(5)},
    };
    for (const Case& c : cases) {
        const Bytes m = Build(Header(c.type), c.data);
        ASSERT_EQ(m.size(), kFhctlHeaderBytes + c.data.size()) << int(c.type);
        FhctlMessage got;
        ASSERT_EQ(FhctlDecode(m, &got), FhctlVerdict::Ok) << int(c.type);
        EXPECT_EQ(got.header.type, c.type);
        EXPECT_EQ(got.header.senderIopId, 18);
        EXPECT_EQ(got.header.dataLength, c.data.size());
        EXPECT_EQ(got.header.generation, h.generation);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(got.header.sequences[i].sequence[0], h.sequences[i].sequence[0]);
            EXPECT_EQ(got.header.sequences[i].receivedMasks[2], h.sequences[i].receivedMasks[2]);
        }
        // Built again from what was read, the same bytes.
        Bytes data;
        if (c.type == FHCTL_ENTRY) {
            data.resize(kFhctlEntryHeadBytes + got.recordLength);
            data.resize(FhctlBuildEntryData(got.entryFlags, std::span(got.record.data(), got.recordLength), data));
        } else if (c.type == FHCTL_CALLOUT1) {
            data.resize(kFhctlCalloutBytes);
            FhctlBuildCalloutData(got.errorContext, std::span(got.du, got.duCount), data);
        } else if (c.type == FHCTL_DU1 || c.type == FHCTL_DU2) {
            data = Bytes(kFhctlDecisionBytes);
            FhctlBuildDecisionData(got.decision, data);
        } else if (c.type == FHCTL_REMOVE_IOP) {
            data = Word(got.removeIndex);
        }
        EXPECT_EQ(Build(got.header, data), m) << int(c.type);
    }
    // The callout data: error context, count, 32 entries, 4 zero bytes.
    const Bytes callout = CalloutData(2);
    EXPECT_EQ(callout[167], 167);
    EXPECT_EQ(wire::LoadU32(callout.data() + 168), 2u);
    EXPECT_EQ(wire::LoadU32(callout.data() + 176), 0x02FC0101u);
    EXPECT_EQ(wire::LoadU32(callout.data() + 180), 0u);
    EXPECT_EQ(wire::LoadU32(callout.data() + 300), 0u);
}

TEST(Fhctl, DamagedMessagesAreFoundOutWithinTheBytesReceived) {
    struct Case {
        const char* name;
        std::uint8_t type;
        Bytes data;
        std::function<void(Bytes&)> damage;  // resealed afterwards unless the case is the checksum
        FhctlVerdict verdict;
    };
    const auto none = [](Bytes&) {};
    const Case cases[] = {
        {"a word changed after sealing", FHCTL_SYNC, {}, [](Bytes& m) { m[40] ^= 1; }, FhctlVerdict::BadChecksum},
        {"sender 16", FHCTL_SYNC, {}, [](Bytes& m) { m[9] = 16; }, FhctlVerdict::BadSender},
        {"sender 20", FHCTL_SYNC, {}, [](Bytes& m) { m[9] = 20; }, FhctlVerdict::BadSender},
        {"shorter than a header", FHCTL_SYNC, {}, [](Bytes& m) { m.resize(60); }, FhctlVerdict::BadData},
        {"type 0", FHCTL_SYNC, {}, [](Bytes& m) { m[8] = 0; }, FhctlVerdict::BadData},
        {"type 10", FHCTL_SYNC, {}, [](Bytes& m) { m[8] = 10; }, FhctlVerdict::BadData},
        {"the sender's own sequence zero", FHCTL_SYNC, {},
         [](Bytes& m) { std::memset(m.data() + 32 + 24, 0, 8); }, FhctlVerdict::BadData},
        {"data length past the bytes", FHCTL_DU1, DecisionData(4),
         [](Bytes& m) { wire::StoreU16(m.data() + 10, 17); }, FhctlVerdict::BadData},
        {"data length 0xFFFF", FHCTL_ENTRY, EntryData(20),
         [](Bytes& m) { wire::StoreU16(m.data() + 10, 0xFFFF); }, FhctlVerdict::BadData},
        {"entry shorter than its head", FHCTL_ENTRY, Bytes(6), none, FhctlVerdict::BadData},
        {"entry record of 181 bytes", FHCTL_ENTRY, EntryData(180),
         [](Bytes& m) { m.push_back(0); wire::StoreU16(m.data() + 10, 189); wire::StoreU16(m.data() + 110, 181); },
         FhctlVerdict::BadData},
        {"entry record past its data", FHCTL_ENTRY, EntryData(20),
         [](Bytes& m) { wire::StoreU16(m.data() + 110, 21); }, FhctlVerdict::BadData},
        {"callout of 303 bytes", FHCTL_CALLOUT1, CalloutData(1),
         [](Bytes& m) { m.pop_back(); wire::StoreU16(m.data() + 10, 303); }, FhctlVerdict::BadData},
        {"callout with 33 DU entries", FHCTL_CALLOUT1, CalloutData(1),
         [](Bytes& m) { wire::StoreU32(m.data() + 104 + 168, 33); }, FhctlVerdict::BadData},
        {"callout with 0xFFFFFFFF DU entries", FHCTL_CALLOUT1, CalloutData(1),
         [](Bytes& m) { wire::StoreU32(m.data() + 104 + 168, 0xFFFFFFFF); }, FhctlVerdict::BadData},
        {"decision of 12 bytes", FHCTL_DU1, DecisionData(4),
         [](Bytes& m) { m.resize(116); wire::StoreU16(m.data() + 10, 12); }, FhctlVerdict::BadData},
        {"decider 3", FHCTL_DU2, DecisionData(3), none, FhctlVerdict::BadData},
        {"decider 7", FHCTL_DU1, DecisionData(7), none, FhctlVerdict::BadData},
        {"removal of index 0", FHCTL_REMOVE_IOP, Word(0), none, FhctlVerdict::BadData},
        {"removal of CE1's index", FHCTL_REMOVE_IOP, Word(1), none, FhctlVerdict::BadData},
        {"removal of index 7", FHCTL_REMOVE_IOP, Word(7), none, FhctlVerdict::BadData},
        {"removal of 8 bytes", FHCTL_REMOVE_IOP, Bytes{5, 0, 0, 0, 0, 0, 0, 0}, none, FhctlVerdict::BadData},
    };
    for (const Case& c : cases) {
        Bytes m = Build(Header(c.type), c.data);
        ASSERT_FALSE(m.empty()) << c.name;
        c.damage(m);
        if (c.verdict != FhctlVerdict::BadChecksum) Reseal(m);
        // Exactly the bytes received, on the heap: a read past them is a fault the sanitizers see.
        const Bytes received(m.begin(), m.end());
        EXPECT_EQ(FhctlDecode(received, nullptr), c.verdict) << c.name;
    }
    // Bytes after the data are carried, not read.
    Bytes m = Build(Header(FHCTL_DU1), DecisionData(5));
    m.resize(m.size() + 3);
    Reseal(m);
    FhctlMessage got;
    ASSERT_EQ(FhctlDecode(m, &got), FhctlVerdict::Ok);
    EXPECT_EQ(got.decision.decidingIop, 5u);
}

}  // namespace
