// A CE resynchronisation on the cards: the copy's chunks relayed by the leading IOP's card and
// written into the joining CE's memory, the run's mode (3) through the state area, and the
// exchange the run leaves open carried to the joining CE's card by the adapter's saved state.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "src/zicapi/tests/zic_fixture.h"

namespace zictest {
namespace {

constexpr ULONG kChunkAt = 0x300000;  // in the joining CE's RAM, above 1 MB
constexpr ULONG kChunkBytes = 2 * 4096;

class ZicResyncTest : public ZicSystem {
protected:
    // The adapter library's modes of a CE whose transport runs: 1, 2, then a quantum's 4.
    static void ToQuantum(ZIC_ADAPTER* a) {
        ASSERT_EQ(ZicApiSetAdapterMode(a, 1), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiSetAdapterMode(a, 2), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiSetAdapterMode(a, 4), STATUS_SUCCESS);
    }

    // A copy chunk as the running CE's copy engine sends it: the inline descriptor for `selector`
    // (the running CE's port) naming `nibble` (the IOP card's ports), words 2 and 3 the chunk's
    // physical address and its length marked, then the chunk's bytes.
    static std::vector<std::uint8_t> Chunk(ULONG selector, ULONG nibble, ULONG physical, ULONG bytes, std::uint8_t fill) {
        std::vector<std::uint8_t> m(zic::kCopyDescriptorBytes + bytes);
        ULONG d[5];
        ZicApiInitInlineDescriptor(d, 4, selector, nibble, bytes + 13, 2u << 4);
        d[2] = physical;
        d[3] = bytes | zic::kCopyLengthMark;
        std::memcpy(m.data(), d, sizeof d);
        for (ULONG i = 0; i < bytes; ++i) m[zic::kCopyDescriptorBytes + i] = static_cast<std::uint8_t>(fill + i * 7);
        return m;
    }

    // The longest a CE card waits before it completes an exchange without its twin: time-out 2.
    static sim::TimeNs AloneBound(const zic::Card& card) {
        return static_cast<sim::TimeNs>(card.Timeout(2)) * sim::kNsPerMs + zic::kMetaGatherNs + zic::kCommandTimeNs;
    }

    std::vector<std::uint8_t> Ram(int ce, ULONG physical, ULONG bytes) {
        std::vector<std::uint8_t> out(bytes);
        EXPECT_TRUE(ce_[ce].machine->physicalMemory()->Read(physical, out));
        return out;
    }

    // CE1 runs a resynchronisation into CE2 through IOP1 (master port 1, joining port 2).
    void Run(bool synchronising = true, ULONG master = 1) {
        Build(2, 2);
        BringUp(zic::PORT_ACTIVE);
        if (synchronising) On(iop_[1], [&] { ASSERT_EQ(ZicApiPortCommand5(&iop_[1].adapter, master), STATUS_SUCCESS); });
        On(ce_[1], [&] {
            ToQuantum(&ce_[1].adapter);
            ASSERT_EQ(ZicApiSetAdapterMode(&ce_[1].adapter, 3), STATUS_SUCCESS);
        });
        EXPECT_TRUE(ce_[1].card->InResyncMode());
        EXPECT_FALSE(ce_[2].card->InResyncMode());
    }
};

TEST_F(ZicResyncTest, AChunkIsRelayedWithItsAddressAndWrittenIntoTheJoiningCesMemory) {
    Run();
    const std::vector<std::uint8_t> before = Ram(2, kChunkAt, kChunkBytes);
    const std::vector<std::uint8_t> chunk = Chunk(1, 2, kChunkAt, kChunkBytes, 0x31);
    On(ce_[1], [&] { EXPECT_EQ(Send(ce_[1], {chunk}), STATUS_SUCCESS); });
    ASSERT_TRUE(RunUntil([&] { return ce_[2].card->counters().chunksWritten != 0; })) << "the chunk was not written";
    const std::vector<std::uint8_t> expected(chunk.begin() + zic::kCopyDescriptorBytes, chunk.end());
    EXPECT_NE(before, expected);
    EXPECT_EQ(Ram(2, kChunkAt, kChunkBytes), expected);
    EXPECT_EQ(ce_[2].card->counters().chunksWritten, 1u);
    EXPECT_EQ(ce_[2].card->counters().chunkBytes, kChunkBytes);
    EXPECT_EQ(iop_[1].card->counters().relayed, 1u);
    // Nothing of it reached a host's queue or priority FIFO.
    On(ce_[2], [&] {
        std::uint8_t buf[64];
        ULONG length = 0;
        EXPECT_EQ(ZicApiReadPriorityMessage(&ce_[2].adapter, buf, sizeof buf, &length), STATUS_ZICAPI_NOTHING_THERE);
    });
    On(iop_[1], [&] {
        PUCHAR cursor = nullptr;
        EXPECT_TRUE(Drain(iop_[1], 1, &cursor).empty());
    });
    EXPECT_EQ(ce_[2].card->counters().framesBad + iop_[1].card->counters().framesBad, 0u);
}

// Chunks that must not be written: each is dropped and counted as a bad frame where it is
// refused, and the joining CE's memory stays as it was.
struct DropCase {
    const char* name;
    ULONG physical, bytes;
    ULONG nibble;            // the IOP card's ports the descriptor names
    bool synchronising;      // IOP1 runs a synchronisation (command 5)
    ULONG master;            // its master's port
    bool joinerInRun;        // CE2's card is in a run of its own (mode 3)
    int refusedBy;           // 0: IOP1's card, 2: CE2's card
};

class ZicResyncDrop : public ZicResyncTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(ZicResyncDrop, IsDroppedAndCounted) {
    const DropCase& c = GetParam();
    Run(c.synchronising, c.master);
    if (c.joinerInRun) {
        On(ce_[2], [&] {
            ToQuantum(&ce_[2].adapter);
            ASSERT_EQ(ZicApiSetAdapterMode(&ce_[2].adapter, 3), STATUS_SUCCESS);
        });
    }
    const ULONG size = static_cast<ULONG>(ce_[2].machine->physicalMemory()->Size());
    const ULONG look = c.physical < size ? c.physical : kChunkAt;
    const std::vector<std::uint8_t> before = Ram(2, look, 64);
    On(ce_[1], [&] { EXPECT_EQ(Send(ce_[1], {Chunk(1, c.nibble, c.physical, c.bytes, 0x55)}), STATUS_SUCCESS); });
    const zic::Card& refuser = c.refusedBy == 0 ? *iop_[1].card : *ce_[2].card;
    ASSERT_TRUE(RunUntil([&] { return refuser.counters().chunksDropped != 0 || ce_[2].card->counters().chunksWritten != 0; }))
        << "the chunk was neither dropped nor written";
    EXPECT_EQ(Ram(2, look, 64), before);
    EXPECT_EQ(ce_[2].card->counters().chunksWritten, 0u);
    EXPECT_EQ(refuser.counters().chunksDropped, 1u);
    EXPECT_EQ(refuser.counters().framesBad, 1u);
    // The master's own card never takes its own chunk back.
    EXPECT_EQ(ce_[1].card->counters().chunksWritten, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZicResyncDrop,
    ::testing::Values(DropCase{"OutsideRam", 0xFFFF0000u, 4096, 2, true, 1, false, 2},
                      DropCase{"JoinerInARunOfItsOwn", kChunkAt, 4096, 2, true, 1, true, 2},
                      DropCase{"NoSynchronisationRuns", kChunkAt, 4096, 2, false, 1, false, 0},
                      DropCase{"FromACeThatIsNotTheMaster", kChunkAt, 4096, 2, true, 2, false, 0},
                      DropCase{"ForTheMasterItself", kChunkAt, 4096, 1, true, 1, false, 0}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

// At the end of RAM (the address taken from the CE's size): a chunk that reaches past its last
// byte is dropped whole; one that ends there is written.
TEST_F(ZicResyncTest, AChunkReachingPastTheLastByteOfRamIsDroppedWhole) {
    Run();
    const ULONG size = static_cast<ULONG>(ce_[2].machine->physicalMemory()->Size());
    const std::vector<std::uint8_t> tail = Ram(2, size - 4096, 4096);
    On(ce_[1], [&] {
        EXPECT_EQ(Send(ce_[1], {Chunk(1, 2, size - 4096, kChunkBytes, 0x11), Chunk(1, 2, size, 4096, 0x22),
                                Chunk(1, 2, size - kChunkBytes, kChunkBytes, 0x33)}),
                  STATUS_SUCCESS);
    });
    ASSERT_TRUE(RunUntil([&] { return ce_[2].card->counters().chunksDropped + ce_[2].card->counters().chunksWritten == 3; }))
        << "not every chunk arrived";
    EXPECT_EQ(ce_[2].card->counters().chunksDropped, 2u);
    EXPECT_EQ(ce_[2].card->counters().chunksWritten, 1u);  // the last one ends at the last byte
    EXPECT_NE(Ram(2, size - 4096, 4096), tail);
}

// The relay's outcome, as the leading IOP reads it in status word 10 before it lets the CEs
// resume: a chunk whose frame to the joining CE, or whose acknowledgement, is lost on the cable is
// a chunk the joining CE may lack (bit 0, once the acknowledgement time-out has passed); one
// acknowledged leaves nothing (bit 1 only while it is on its way). The next synchronisation starts
// with a clean word.
struct RelayCase {
    const char* name;
    int lostFromEnd;  // -1 none; 1 the relayed frame (IOP1 to CE2); 0 CE2's acknowledgement
    ULONG settled;    // status word 10 once the chunk's outcome is known
};

class ZicResyncRelay : public ZicResyncTest, public ::testing::WithParamInterface<RelayCase> {
protected:
    ULONG RelayWord() {
        ULONG v = 0xFFFFFFFF;
        On(iop_[1], [&] { EXPECT_EQ(ZicApiReadStatusWord(&iop_[1].adapter, 10, &v), STATUS_SUCCESS); });
        return v;
    }
};

TEST_P(ZicResyncRelay, ALostChunkIsKnownToTheRelayingCard) {
    const RelayCase& c = GetParam();
    Run();
    if (c.lostFromEnd >= 0) {
        sim::Link::Faults f = fabric_.Cable(2, 1)->faults(c.lostFromEnd);
        f.dropNext = 1;
        fabric_.Cable(2, 1)->SetFaults(c.lostFromEnd, f);
    }
    EXPECT_EQ(RelayWord(), 0u);
    On(ce_[1], [&] { EXPECT_EQ(Send(ce_[1], {Chunk(1, 2, kChunkAt, kChunkBytes, 0x44)}), STATUS_SUCCESS); });
    ASSERT_TRUE(RunUntil([&] { return iop_[1].card->counters().relayed != 0; })) << "the chunk was not relayed";
    const sim::TimeNs bound = world().Now() + static_cast<sim::TimeNs>(iop_[1].card->Timeout(1) + 5) * sim::kNsPerMs;
    ASSERT_TRUE(RunUntil([&] { return (RelayWord() & 2) == 0 || world().Now() > bound; }));
    EXPECT_EQ(RelayWord(), c.settled);
    EXPECT_EQ(iop_[1].card->CopyRelayLost(), (c.settled & 1) != 0);
    // The next synchronisation starts afresh.
    On(iop_[1], [&] {
        ASSERT_EQ(ZicApiAdapterCommand(&iop_[1].adapter, 6), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiPortCommand5(&iop_[1].adapter, 1), STATUS_SUCCESS);
    });
    EXPECT_EQ(RelayWord(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZicResyncRelay,
                         ::testing::Values(RelayCase{"Acknowledged", -1, 0}, RelayCase{"FrameLost", 1, 1},
                                           RelayCase{"AcknowledgementLost", 0, 1}),
                         [](const ::testing::TestParamInfo<RelayCase>& info) { return std::string(info.param.name); });

// In a resynchronisation's run an exchange the CE started does not complete; only a priority
// message ends a wait on it. The run's end lets it complete.
class ZicResyncExchange : public ZicResyncTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ZicResyncExchange, DoesNotCompleteInTheRunAndOnlyAPriorityMessageEndsTheWait) {
    const bool gated = GetParam();
    {
        Build(2, 1);
        BringUp(zic::PORT_ACTIVE);
        Node& n = ce_[1];
        ZIC_ADAPTER* a = &n.adapter;
        if (gated) On(n, [&] { ASSERT_EQ(ZicApiEnableFeatures(a, ZIC_FEATURE_LOCKSTEP), STATUS_SUCCESS); });
        const ULONG own[2] = {0x1234, 0x5678};
        On(n, [&] {
            ToQuantum(a);
            ASSERT_EQ(ZicApiStartMetacontrolExchange(a, own), STATUS_SUCCESS);
            ASSERT_EQ(ZicApiSetAdapterMode(a, 3), STATUS_SUCCESS);  // before the exchange completes
        });
        RunFor(AloneBound(*n.card));  // the span is the point: past the longest wait for a twin
        EXPECT_TRUE(n.card->ExchangePending());
        EXPECT_EQ(n.card->ReadRegister(zic::REG_STATUS) & (zic::ST_META_OWN_DONE | zic::ST_META_AGREED), 0u);
        EXPECT_EQ(n.card->counters().metaAlone + n.card->counters().metaTwin, 0u);
        // The state area shows the exchange the run left open, with its words.
        EXPECT_EQ(n.card->ReadMemory32(zic::kControlArea + zic::CA_STATE_AREA + zic::SA_EXCHANGE), zic::SA_EXCHANGE_PENDING);
        EXPECT_EQ(n.card->ReadMemory32(zic::kControlArea + zic::CA_STATE_AREA + zic::SA_EXCHANGE_WORDS), own[0]);
        // An IOP's priority message reaches the host in the run, gated or not.
        On(iop_[1], [&] {
            const std::vector<std::uint8_t> m = MakeMessage(4, 1, 16, 0x40);
            EXPECT_EQ(ZicApiSendPriorityMessage(&iop_[1].adapter, m.data(), static_cast<ULONG>(m.size())), STATUS_SUCCESS);
        });
        ASSERT_TRUE(RunUntil([&] { return (n.card->ReadRegister(zic::REG_STATUS) & zic::ST_PRIORITY_PENDING) != 0; }));
        On(n, [&] {
            EXPECT_EQ(ZicApiCompleteMetacontrolExchange(a), STATUS_ZICAPI_EXCHANGE_PREEMPTED);
            std::vector<std::uint8_t> buf(1024);
            ULONG length = 0;
            EXPECT_EQ(ZicApiReadPriorityMessage(a, buf.data(), static_cast<ULONG>(buf.size()), &length), STATUS_SUCCESS);
            EXPECT_EQ(buf[40], 0x40);
            // The run ends: the exchange completes (alone: the twin is not exchanging).
            ASSERT_EQ(ZicApiSetAdapterMode(a, 4), STATUS_SUCCESS);
            EXPECT_EQ(ZicApiCompleteMetacontrolExchange(a), STATUS_ZICAPI_EXCHANGE_DONE);
        });
        EXPECT_FALSE(n.card->ExchangePending());
        EXPECT_EQ(n.card->counters().metaAlone, 1u);
        EXPECT_EQ(n.card->ReadMemory32(zic::kControlArea + zic::CA_STATE_AREA + zic::SA_EXCHANGE), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(GatedOrNot, ZicResyncExchange, ::testing::Bool());

// The running CE saves its adapter's state in the run; the joining CE's card, restored from that
// save area, goes on as the running CE's: gated, with its ports, and with the exchange the run
// left open, which the two cards complete together once both runs end.
TEST_F(ZicResyncTest, TheOpenExchangeGoesThroughSaveAndRestoreAndTheTwoCompleteItTogether) {
    Build(2, 2);
    BringUp(zic::PORT_ACTIVE);
    // The joining CE's firmware had its ports Online only, and no features.
    On(ce_[2], [&] {
        for (ULONG p = 1; p <= 2; ++p) ASSERT_EQ(ZicApiSetPortState(&ce_[2].adapter, p, zic::PORT_ONLINE, nullptr), STATUS_SUCCESS);
    });
    const ULONG own[2] = {0xA5A5, 0x0F0F};
    On(ce_[1], [&] {
        ZIC_ADAPTER* a = &ce_[1].adapter;
        ASSERT_EQ(ZicApiEnableFeatures(a, ZIC_FEATURE_LOCKSTEP), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiSetTimeout(a, 2, 30), STATUS_SUCCESS);
        ToQuantum(a);
        ASSERT_EQ(ZicApiStartMetacontrolExchange(a, own), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiSetAdapterMode(a, 3), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiSaveAdapterState(a), STATUS_SUCCESS);
    });
    RunFor(AloneBound(*ce_[1].card));  // the span is the point: past the longest wait for a twin
    ASSERT_TRUE(ce_[1].card->ExchangePending());
    ASSERT_FALSE(ce_[2].card->Gated());
    // The copy carries the running CE's memory, its save area with it.
    std::memcpy(ce_[2].work, ce_[1].work, 2048);
    On(ce_[2], [&] { ASSERT_EQ(ZicApiRestoreAdapterState(&ce_[2].adapter), STATUS_SUCCESS); });
    zic::Card& joiner = *ce_[2].card;
    EXPECT_TRUE(joiner.InResyncMode());
    EXPECT_TRUE(joiner.Gated());
    EXPECT_TRUE(joiner.ExchangePending());
    EXPECT_EQ(joiner.PortState(1), zic::PORT_ACTIVE);
    EXPECT_EQ(joiner.PortState(2), zic::PORT_ACTIVE);
    EXPECT_EQ(joiner.Timeout(2), 30);
    RunFor(AloneBound(joiner));  // the span is the point: past the longest wait for a twin
    EXPECT_TRUE(joiner.ExchangePending());  // still in the run
    // The running CE's run ends first; its card waits for its twin's (the mode is taken once the
    // command is answered).
    On(ce_[1], [&] { ASSERT_EQ(ZicApiSetAdapterMode(&ce_[1].adapter, 4), STATUS_SUCCESS); });
    EXPECT_TRUE(ce_[1].card->ExchangePending());
    On(ce_[2], [&] { ASSERT_EQ(ZicApiSetAdapterMode(&ce_[2].adapter, 4), STATUS_SUCCESS); });
    ASSERT_TRUE(RunUntil([&] { return !ce_[1].card->ExchangePending() && !ce_[2].card->ExchangePending(); }));
    for (int c = 1; c <= 2; ++c) {
        SCOPED_TRACE(c);
        zic::Card& card = *ce_[c].card;
        EXPECT_FALSE(card.ExchangePending());
        EXPECT_EQ(card.counters().metaTwin, 1u);
        EXPECT_EQ(card.counters().metaAlone, 0u);
        EXPECT_EQ(card.counters().divergences, 0u);
        EXPECT_EQ(card.ReadMemory32(zic::kControlArea + zic::CA_META_AGREED), own[0]);
        EXPECT_EQ(card.ReadMemory32(zic::kControlArea + zic::CA_META_AGREED + 4), own[1]);
    }
    EXPECT_EQ(ce_[1].card->ReadMemory32(zic::kControlArea + zic::CA_META_COUNTS),
              ce_[2].card->ReadMemory32(zic::kControlArea + zic::CA_META_COUNTS));
}

// The joining CE takes the running CE's software state with its card's host side in the middle of
// the run: the exchange the run keeps open stays open on the copy (no completion alone, which the
// restore's acknowledgement would then wipe before the host saw it), and the two cards complete it
// together once both runs end.
TEST_F(ZicResyncTest, ACardGivenItsTwinsHostSideInTheRunKeepsTheRunsExchangeOpen) {
    Build(2, 2);
    BringUp(zic::PORT_ACTIVE);
    const ULONG own[2] = {0x1357, 0x2468};
    On(ce_[1], [&] {
        ZIC_ADAPTER* a = &ce_[1].adapter;
        ASSERT_EQ(ZicApiEnableFeatures(a, ZIC_FEATURE_LOCKSTEP), STATUS_SUCCESS);
        ToQuantum(a);
        ASSERT_EQ(ZicApiStartMetacontrolExchange(a, own), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiSetAdapterMode(a, 3), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiSaveAdapterState(a), STATUS_SUCCESS);
    });
    RunFor(10 * sim::kNsPerMs);
    std::memcpy(ce_[2].work, ce_[1].work, 2048);
    // The joining CE's adapter library as the running CE's software state left it: in the run's
    // exchange, in mode 3.
    On(ce_[2], [&] {
        ZIC_ADAPTER* a = &ce_[2].adapter;
        ASSERT_EQ(ZicApiEnableFeatures(a, ZIC_FEATURE_LOCKSTEP), STATUS_SUCCESS);
        ToQuantum(a);
        ASSERT_EQ(ZicApiStartMetacontrolExchange(a, own), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiSetAdapterMode(a, 3), STATUS_SUCCESS);
    });
    ASSERT_TRUE(ce_[2].card->InstallHostSide(ce_[1].card->SaveHostSide()));
    zic::Card& joiner = *ce_[2].card;
    RunFor(AloneBound(joiner));  // the span is the point: past the longest wait for a twin
    EXPECT_TRUE(joiner.InResyncMode());
    EXPECT_TRUE(joiner.ExchangePending());
    EXPECT_EQ(joiner.counters().metaAlone + joiner.counters().metaTwin, 0u);
    On(ce_[2], [&] { ASSERT_EQ(ZicApiRestoreAdapterState(&ce_[2].adapter), STATUS_SUCCESS); });
    EXPECT_TRUE(joiner.ExchangePending());
    for (int c = 2; c >= 1; --c) {
        On(ce_[c], [&] { ASSERT_EQ(ZicApiSetAdapterMode(&ce_[c].adapter, 4), STATUS_SUCCESS); });
    }
    ASSERT_TRUE(RunUntil([&] { return ce_[1].card->counters().metaTwin != 0 && ce_[2].card->counters().metaTwin != 0; }));
    for (int c = 1; c <= 2; ++c) {
        SCOPED_TRACE(c);
        On(ce_[c], [&] { EXPECT_EQ(ZicApiCompleteMetacontrolExchange(&ce_[c].adapter), STATUS_ZICAPI_EXCHANGE_DONE); });
        EXPECT_EQ(ce_[c].card->counters().metaTwin, 1u);
        EXPECT_EQ(ce_[c].card->counters().metaAlone, 0u);
    }
}

}  // namespace
}  // namespace zictest
