// The library against the card: bring-up, commands, messages end to end, priority messages,
// the relay through a CE card, the compare on the IOP cards, flow control and damage.
#include <gtest/gtest.h>

#include "include/syserr.h"
#include "src/zicapi/tests/zic_fixture.h"

namespace zictest {
namespace {

ULONG Word(const std::vector<std::uint8_t>& b, std::size_t off) {
    ULONG v = 0;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

class ZicLinkTest : public ZicSystem {};

TEST_F(ZicLinkTest, InitialisationFailuresAndTimeouts) {
    Build(1, 1);
    Node& n = iop_[1];
    On(n, [&] {
        struct Case {
            const char* what;
            PVOID work;
            ULONG length;
            NTSTATUS expected;
        } cases[] = {
            {"no working block", nullptr, 2048, STATUS_ZICAPI_INVALID_ARGUMENT},
            {"misaligned block", n.work + 2, 2000, STATUS_ZICAPI_INVALID_ARGUMENT},
            {"short block", n.work, ZIC_WORK_BLOCK_MIN - 4, STATUS_ZICAPI_INVALID_ARGUMENT},
        };
        for (const Case& c : cases) {
            ASSERT_EQ(n.Discover(), STATUS_SUCCESS);
            EXPECT_EQ(ZicApiInitializeAdapter(&n.adapter, ZIC_ROLE_IOP, n.ioBase, n.memory, c.work, c.length, &n.queues,
                                              &zic::Card::TranslateRoutine, n.card), c.expected) << c.what;
        }
        // Attaching without a reset to a card that is still coming out of one.
        n.card->WriteRegister(zic::REG_CONTROL, zic::CTL_RESET);
        EXPECT_EQ(n.Initialize(ZIC_ATTACH_WITHOUT_RESET), STATUS_ZICAPI_WRONG_STATE);
        // A control area of another version.
        ZicApiDelay(&n.adapter, 5000);
        n.card->WriteMemory32(zic::kControlArea + zic::CA_VERSION, 1);
        EXPECT_EQ(n.Initialize(ZIC_ATTACH_WITHOUT_RESET), STATUS_ZICAPI_CONTROL_AREA);
        // Preset time-outs: 0xFFFF takes the default; the reset restores the signature.
        ZicApiSetTimeouts(&n.adapter, 0xFFFFFFFF, 0xFFFF0000 | 100, 0xFFFF);
        ASSERT_EQ(n.Initialize(), STATUS_SUCCESS);
        const USHORT expected[5] = {170, 40, 100, 225, 190};
        for (int t = 1; t <= 5; ++t) EXPECT_EQ(n.card->Timeout(t), expected[t - 1]) << "time-out " << t;
        EXPECT_NEAR(n.adapter.TickCount, 10000, 100);  // counter ticks per millisecond
    });
    // Attaching keeps the features the context holds and gives them to the card; a start with a
    // reset clears them.
    On(n, [&] {
        ASSERT_EQ(ZicApiEnableFeatures(&n.adapter, ZIC_FEATURE_PARTIAL_RECEIVE | ZIC_FEATURE_LOCAL_SYSERR), STATUS_SUCCESS);
        ASSERT_EQ(n.Initialize(ZIC_ATTACH_WITHOUT_RESET), STATUS_SUCCESS);
        EXPECT_EQ(n.adapter.Features, ZIC_FEATURE_PARTIAL_RECEIVE | ZIC_FEATURE_LOCAL_SYSERR);
        EXPECT_EQ(n.card->ReadRegister(zic::REG_CONTROL) & 1, 1u) << "partial receive on the card";
        ASSERT_EQ(n.Initialize(), STATUS_SUCCESS);
        EXPECT_EQ(n.adapter.Features, 0u);
        EXPECT_EQ(n.card->ReadRegister(zic::REG_CONTROL) & 1, 0u);
    });
    // A card without power: the clock never moves.
    fabric_.PowerLoss(*n.card);
    On(n, [&] { EXPECT_EQ(n.Initialize(), STATUS_ZICAPI_TIMEOUT); });
}

TEST_F(ZicLinkTest, CommandAnswersAndRefusals) {
    Build(1, 1);
    BringUp(zic::PORT_DISABLED);
    Node& iop = iop_[1];
    Node& ce = ce_[1];
    // CE1's port to IOP1 is up, so that IOP1's port 1 can go Active.
    On(ce, [&] { ASSERT_EQ(ZicApiSetPortState(&ce.adapter, 1, zic::PORT_READY, nullptr), STATUS_SUCCESS); });
    On(iop, [&] {
        ZIC_ADAPTER* a = &iop.adapter;
        ULONG v = 0;
        EXPECT_EQ(ZicApiReadStatusWord(a, 1, &v), STATUS_SUCCESS);
        EXPECT_EQ(v & 7, 4u);  // the card of IOP 17
        EXPECT_NE(v & 0x8, 0u);  // its power good
        EXPECT_EQ(ZicApiReadStatusWord(a, 0, &v), STATUS_ZICAPI_INVALID_ARGUMENT);
        // Fault insertion needs the port up; command 7 needs an active port.
        EXPECT_EQ(ZicApiInsertAdapterFault(a, 1, 13, 0x1, 1), STATUS_ZICAPI_INVALID_ARGUMENT);
        EXPECT_EQ(ZicApiCommand7(a), STATUS_ZICAPI_NO_ACTIVE_PORT);
        EXPECT_EQ(ZicApiCommand8(a), STATUS_ZICAPI_WRONG_STATE);
        ULONG state = 9;
        EXPECT_EQ(ZicApiSetPortState(a, 1, zic::PORT_ACTIVE, &state), STATUS_SUCCESS);
        EXPECT_EQ(state, zic::PORT_ACTIVE);
        EXPECT_EQ(ZicApiGetPortState(a, 1, &state), STATUS_SUCCESS);
        EXPECT_EQ(state, zic::PORT_ACTIVE);
        EXPECT_EQ(ZicApiSetPortState(a, 3, 1, &state), STATUS_ZICAPI_INVALID_ARGUMENT);
        EXPECT_EQ(ZicApiInsertAdapterFault(a, 1, 13, 0x1, 1), STATUS_SUCCESS);
        ASSERT_EQ(iop.card->FaultInsertions().size(), 1u);
        EXPECT_EQ(iop.card->FaultInsertions()[0], 0x0101010Du);
        EXPECT_EQ(ZicApiCommand7(a), STATUS_SUCCESS);
        EXPECT_EQ(ZicApiPortCommand5(a, 2), STATUS_SUCCESS);
        EXPECT_EQ(ZicApiPortCommand5(a, 3), STATUS_ZICAPI_INVALID_ARGUMENT);
        for (ULONG code : {6u, 9u, 10u}) EXPECT_EQ(ZicApiAdapterCommand(a, code), STATUS_SUCCESS) << code;
        ULONG r = 0;
        EXPECT_EQ(ZicApiExecuteCommand(a, 99, 0, nullptr, 0, &r, nullptr, 0), STATUS_ZICAPI_INVALID_ARGUMENT);

        UCHAR info[68];
        ASSERT_EQ(ZicApiGetCardInformation(a, info), STATUS_SUCCESS);
        EXPECT_STREQ(reinterpret_cast<const char*>(info), "IOP1 ZIC");
        EXPECT_EQ(Word({info, info + 68}, 16), 2u);
        EXPECT_EQ(Word({info, info + 68}, 20), 1u);
        EXPECT_EQ(Word({info, info + 68}, 24), 17u);
        EXPECT_EQ(info[60], 4);
        EXPECT_EQ(info[61], 2);
        EXPECT_EQ(info[62], 69);
        EXPECT_EQ(ZicApiGetCardInformation(a, nullptr), STATUS_ZICAPI_INVALID_ARGUMENT);
        // Starting an empty DMA list writes nothing.
        ZicDmaList list;
        ZicApiInitDmaList(a, &list, 1, iop.arena.Take(64), 64);
        EXPECT_EQ(ZicApiStartDmaList(a, &list), STATUS_ZICAPI_NOTHING_THERE);
        EXPECT_EQ(ZicApiGetPortStatusBits(a, 1, &v, TRUE), STATUS_SUCCESS);
        EXPECT_EQ(v, 0u);
    });
    On(ce, [&] {
        // The CE card has no IOP commands; mode steps as the library allows them.
        ZIC_ADAPTER* a = &ce.adapter;
        EXPECT_EQ(ZicApiAdapterCommand(a, 6), STATUS_ZICAPI_INVALID_ARGUMENT);
        EXPECT_EQ(ZicApiSetAdapterMode(a, 1), STATUS_SUCCESS);
        EXPECT_EQ(ZicApiSetAdapterMode(a, 4), STATUS_ZICAPI_WRONG_STATE);
        EXPECT_EQ(ZicApiSetAdapterMode(a, 2), STATUS_SUCCESS);
        EXPECT_EQ(ZicApiSetAdapterMode(a, 4), STATUS_SUCCESS);
        EXPECT_EQ(ZicApiSetAdapterMode(a, 2), STATUS_SUCCESS);
    });
    // A card that loses power mid-life: its command area never comes free.
    fabric_.PowerLoss(*ce.card);
    On(ce, [&] {
        ULONG v = 0;
        EXPECT_EQ(ZicApiReadStatusWord(&ce.adapter, 1, &v), STATUS_ZICAPI_WRONG_STATE);
    });
}

TEST_F(ZicLinkTest, PlainMessageArrivesInTheIopQueueWithItsEntry) {
    Build(1, 1);
    BringUp(zic::PORT_ONLINE);
    const auto message = MakeMessage(6, 1, 300, 0x40, 0x04);
    On(ce_[1], [&] { EXPECT_EQ(Send(ce_[1], {message}), STATUS_SUCCESS); });
    On(iop_[1], [&] {
        Node& n = iop_[1];
        EXPECT_TRUE(ZicApiTestCondition(&n.adapter, 2));  // port 1 has a message
        PUCHAR cursor = nullptr;
        auto got = Drain(n, 1, &cursor);
        ASSERT_EQ(got.size(), 1u);
        const auto f = ZicApiDecodeControlWord(got[0].controlWord);
        EXPECT_EQ(f.Command, 5u);  // one CE's own message
        EXPECT_EQ(f.Nibble, 1u);
        EXPECT_EQ(f.Flags, 0x04u);
        EXPECT_EQ(f.ByteLength, 336u);
        EXPECT_EQ(got[0].sourceBits, 4u);  // the port-1 copy
        EXPECT_EQ(got[0].end, zic::kWindow1Base + 340u);
        std::vector<std::uint8_t> expected = message;
        std::memcpy(expected.data(), &got[0].controlWord, 4);
        EXPECT_EQ(got[0].message, expected);
        EXPECT_TRUE(ZeroSumValid(std::span(got[0].message.data() + 4, 36)));
        // No further entry; the cursor's successor is not filled.
        ULONG packet = 0;
        EXPECT_EQ(ZicApiGetReceiveEntry(&n.adapter, 1, &cursor, &packet, nullptr, nullptr, nullptr),
                  STATUS_ZICAPI_NOTHING_THERE);
        // Restart and repost: nothing is left in the window, so the queue comes back empty.
        ASSERT_EQ(ZicApiRestartReceiveQueue(&n.adapter, 1), STATUS_SUCCESS);
        EXPECT_EQ(ZicApiWaitConditionPolled(&n.adapter, ZIC_COND_RQ1_RESTARTED, 200), STATUS_SUCCESS);
        cursor = nullptr;
        EXPECT_TRUE(Drain(n, 1, &cursor).empty());
    });
}

TEST_F(ZicLinkTest, RestartRepostsMessagesNotHandedBack) {
    Build(1, 1);
    BringUp(zic::PORT_ONLINE);
    On(ce_[1], [&] { EXPECT_EQ(Send(ce_[1], {MakeMessage(6, 1, 8, 1), MakeMessage(6, 1, 2000, 2)}), STATUS_SUCCESS); });
    On(iop_[1], [&] {
        Node& n = iop_[1];
        PUCHAR cursor = nullptr;
        ULONG packet[2] = {0, 0}, end = 0;
        ASSERT_EQ(ZicApiGetReceiveEntry(&n.adapter, 1, &cursor, &packet[0], &end, nullptr, nullptr), STATUS_SUCCESS);
        // Hand back the first message only; the second is posted again from the first entry.
        ZicApiSetReceiveQueueReadPointer(&n.adapter, 1, end);
        ASSERT_EQ(ZicApiRestartReceiveQueue(&n.adapter, 1), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiWaitConditionPolled(&n.adapter, ZIC_COND_RQ1_RESTARTED, 200), STATUS_SUCCESS);
        cursor = nullptr;
        ASSERT_EQ(ZicApiGetReceiveEntry(&n.adapter, 1, &cursor, &packet[1], &end, nullptr, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(packet[1], packet[0] + 1024);  // messages start on 1 KB boundaries
        EXPECT_EQ(ZicApiGetReceiveEntry(&n.adapter, 1, &cursor, nullptr, nullptr, nullptr, nullptr),
                  STATUS_ZICAPI_NOTHING_THERE);
    });
}

// A CE's queue is reused through the metacontrol start: its plain queue-base writes restart the
// queue from the read pointer the transport wrote, so what arrived after the last scan is posted
// again and nothing taken comes twice. An IOP card's plain write still only names the queue.
TEST_F(ZicLinkTest, QueueBaseWriteOnACeCardRestartsTheQueue) {
    Build(1, 1);
    BringUp(zic::PORT_ONLINE);
    On(iop_[1], [&] { EXPECT_EQ(Send(iop_[1], {MakeMessage(6, 1, 8, 1), MakeMessage(6, 1, 2000, 2)}), STATUS_SUCCESS); });
    ULONG first = 0;
    On(ce_[1], [&] {
        ZIC_ADAPTER* a = &ce_[1].adapter;
        PUCHAR cursor = nullptr;
        ULONG end = 0;
        ASSERT_EQ(ZicApiGetReceiveEntry(a, 1, &cursor, &first, &end, nullptr, nullptr), STATUS_SUCCESS);
        ZicApiSetReceiveQueueReadPointer(a, 1, end);  // the first is taken, the second not yet
        const ULONG own[2] = {0, 0};
        ZicApiAckInterrupts(a, 0x40);
        ASSERT_EQ(ZicApiStartMetacontrolExchange(a, own), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiWaitConditionPolled(a, ZIC_COND_RQ1_RESTARTED, 200), STATUS_SUCCESS);
        auto again = Drain(ce_[1], 1, &(cursor = nullptr));
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(again[0].message[40], 2);  // posted again from the first entry
    });
    On(iop_[1], [&] { EXPECT_EQ(Send(iop_[1], {MakeMessage(6, 1, 8, 3)}), STATUS_SUCCESS); });
    On(ce_[1], [&] {
        ZIC_ADAPTER* a = &ce_[1].adapter;
        const ULONG own[2] = {0, 0};  // the drain wrote the read pointer past the second
        ZicApiAckInterrupts(a, 0x40);
        ASSERT_EQ(ZicApiStartMetacontrolExchange(a, own), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiWaitConditionPolled(a, ZIC_COND_RQ1_RESTARTED, 200), STATUS_SUCCESS);
        PUCHAR cursor = nullptr;
        auto late = Drain(ce_[1], 1, &cursor);
        ASSERT_EQ(late.size(), 1u);
        EXPECT_EQ(late[0].message[40], 3);
        // Nothing left to scan: a further start restarts the queue empty.
        ZicApiAckInterrupts(a, 0x40);
        ASSERT_EQ(ZicApiStartMetacontrolExchange(a, own), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiWaitConditionPolled(a, ZIC_COND_RQ1_RESTARTED, 200), STATUS_SUCCESS);
        EXPECT_TRUE(Drain(ce_[1], 1, &(cursor = nullptr)).empty());
    });
    On(ce_[1], [&] { EXPECT_EQ(Send(ce_[1], {MakeMessage(6, 1, 8, 4)}), STATUS_SUCCESS); });
    On(iop_[1], [&] {
        Node& n = iop_[1];
        PUCHAR cursor = nullptr;
        ASSERT_EQ(Drain(n, 1, &cursor).size(), 1u);
        n.card->WriteRegister(zic::REG_RQ1_BASE, n.adapter.Queues[0].Physical & ~0xFu);
        KeStallExecutionProcessor(10);  // longer than a restart takes
        EXPECT_FALSE(n.card->ReadRegister(zic::REG_STATUS) & zic::ST_RQ1_RESTARTED);
        EXPECT_EQ(Drain(n, 1, &(cursor = nullptr)).size(), 1u);  // still posted where it was
    });
}

TEST_F(ZicLinkTest, PriorityMessagesBothWaysAndTheRelay) {
    Build(2, 2);
    BringUp(zic::PORT_ACTIVE);
    auto priority = [](ULONG command, ULONG nibble, std::uint8_t fill) {
        std::vector<std::uint8_t> m(4 + 16);
        ULONG cw = 0;
        ZicApiMakeControlWord(&cw, command, nibble, 16, 0);
        std::memcpy(m.data(), &cw, 4);
        for (int i = 0; i < 16; ++i) m[4 + i] = static_cast<std::uint8_t>(fill + i);
        return m;
    };
    On(iop_[1], [&] { EXPECT_EQ(ZicApiSendPriorityMessage(&iop_[1].adapter, priority(4, 1, 0x10).data(), 20), STATUS_SUCCESS); });
    On(ce_[2], [&] { EXPECT_EQ(ZicApiSendPriorityMessage(&ce_[2].adapter, priority(4, 1, 0x20).data(), 20), STATUS_SUCCESS); });
    // The inline relay: IOP1 hands CE1 a message for CE1's port 2, which CE1's card passes to IOP2.
    On(iop_[1], [&] {
        ULONG d[5 + 4];
        ZicApiInitInlineDescriptor(d, 4, 1, 2, 16, 0);
        for (int i = 0; i < 4; ++i) d[5 + i] = 0xA0A0A0A0u + static_cast<ULONG>(i);
        EXPECT_EQ(ZicApiSendPriorityMessage(&iop_[1].adapter, d, sizeof d), STATUS_SUCCESS);
    });
    RunFor(sim::kNsPerMs);
    On(ce_[1], [&] {
        std::uint8_t buf[64];
        ULONG length = 0;
        ASSERT_EQ(ZicApiReadPriorityMessage(&ce_[1].adapter, buf, sizeof buf, &length), STATUS_SUCCESS);
        EXPECT_EQ(length, 16u);
        EXPECT_EQ(ZicApiMessagePort(buf), 1u);
        EXPECT_EQ(buf[4], 0x10);
        EXPECT_EQ(ZicApiReadPriorityMessage(&ce_[1].adapter, buf, sizeof buf, &length), STATUS_ZICAPI_NOTHING_THERE);
        EXPECT_EQ(ce_[1].card->counters().relayed, 1u);
    });
    On(iop_[1], [&] {
        std::uint8_t buf[64];
        ULONG length = 0;
        ASSERT_EQ(ZicApiReadPriorityMessage(&iop_[1].adapter, buf, sizeof buf, &length), STATUS_SUCCESS);
        EXPECT_EQ(ZicApiMessagePort(buf), 2u);  // from CE2
        EXPECT_EQ(buf[4], 0x20);
    });
    On(iop_[2], [&] {
        std::uint8_t buf[64];
        ULONG length = 0;
        ASSERT_EQ(ZicApiReadPriorityMessage(&iop_[2].adapter, buf, sizeof buf, &length), STATUS_SUCCESS);
        EXPECT_EQ(length, 16u);
        EXPECT_EQ(ZicApiMessagePort(buf), 1u);  // came through CE1
        EXPECT_EQ(Word({buf, buf + 20}, 4), 0xA0A0A0A0u);
        // Too small a buffer: the first bytes are delivered with the full length.
        ASSERT_EQ(ZicApiSendPriorityMessage(&iop_[2].adapter, std::vector<std::uint8_t>(40, 0).data(), 4),
                  STATUS_ZICAPI_INVALID_ARGUMENT);
    });
    On(ce_[1], [&] {
        std::vector<std::uint8_t> ten(40, 0x5A);
        ULONG cw = 0;
        ZicApiMakeControlWord(&cw, 4, 2, 36, 0);
        std::memcpy(ten.data(), &cw, 4);
        EXPECT_EQ(ZicApiSendPriorityMessage(&ce_[1].adapter, ten.data(), 40), STATUS_SUCCESS);
    });
    On(iop_[2], [&] {
        std::uint8_t buf[32];
        ULONG length = 0;
        ZicApiWaitConditionPolled(&iop_[2].adapter, ZIC_COND_PRIORITY, 10);
        EXPECT_EQ(ZicApiReadPriorityMessage(&iop_[2].adapter, buf, sizeof buf, &length), STATUS_ZICAPI_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, 36u);
    });
}

// Both CEs send their compared stream (destination nibble 8) to both IOPs.
class ZicCompareTest : public ZicSystem {
protected:
    void SetUp() override {
        Build(2, 2);
        BringUp(zic::PORT_ACTIVE);
    }
};

TEST_F(ZicCompareTest, EqualStreamsGiveOneComparedEntryOnEachIop) {
    const auto m = MakeMessage(6, 8, 100, 7, 0x01);
    On(ce_[1], [&] { EXPECT_EQ(Send(ce_[1], {m}), STATUS_SUCCESS); });
    On(ce_[2], [&] { EXPECT_EQ(Send(ce_[2], {m}), STATUS_SUCCESS); });
    for (int i = 1; i <= 2; ++i) {
        On(iop_[i], [&] {
            PUCHAR cursor = nullptr;
            auto got = Drain(iop_[i], 1, &cursor);
            ASSERT_EQ(got.size(), 1u) << "IOP" << i;
            EXPECT_EQ(got[0].sourceBits, 4u | 8u);  // both copies
            EXPECT_EQ(ZicApiDecodeControlWord(got[0].controlWord).Command, 6u);
            EXPECT_EQ(ZicApiDecodeControlWord(got[0].controlWord).Nibble, 8u);
            EXPECT_TRUE(std::equal(m.begin() + 4, m.end(), got[0].message.begin() + 4));
            cursor = nullptr;
            EXPECT_TRUE(Drain(iop_[i], 2, &cursor).empty());
        });
        EXPECT_TRUE(Syserrs(iop_[i]).empty());
    }
}

TEST_F(ZicCompareTest, DifferingByteGivesCompareErrorOnBothIops) {
    auto m1 = MakeMessage(6, 8, 100, 7);
    auto m2 = m1;
    m2[60] ^= 0x01;  // a diverged CE: its body differs, its header is intact
    On(ce_[1], [&] { Send(ce_[1], {m1}); });
    On(ce_[2], [&] { Send(ce_[2], {m2}); });
    for (int i = 1; i <= 2; ++i) {
        auto records = Syserrs(iop_[i]);
        ASSERT_EQ(records.size(), 1u) << "IOP" << i;
        const auto& r = records[0];
        ASSERT_EQ(r.size(), kIopRecordBody + SyserrRecord::kSize);
        SyserrRecord rec;
        ASSERT_EQ(SyserrRecord::Decode(std::span(r.data() + kIopRecordBody, SyserrRecord::kSize), &rec), STATUS_SUCCESS);
        EXPECT_TRUE(rec.ChecksumValid());
        EXPECT_EQ(rec.kind, ZIC_COMPARE);
        EXPECT_EQ(rec.Ports(), 3);
        // The CEs' fault: the source block is CE1's card, the local block this IOP's, and the
        // control word names port 1 as the record's path.
        EXPECT_EQ(r[kIopRecordBody + 12] & 7, ZIC_ELEMENT_CE1);
        EXPECT_EQ(r[kIopRecordBody + 164 + 4] & 7, ZIC_ELEMENT_CE1);
        EXPECT_EQ(r[kIopRecordBody + 320 + 4] & 7, i == 1 ? ZIC_ELEMENT_IOP1 : ZIC_ELEMENT_IOP2);
        EXPECT_EQ((Word(r, 0) >> 24) & 0xF, 1u);
        // Both copies came and differ, in this IOP's compare state; the other IOP's is its own.
        EXPECT_EQ(r[kIopRecordBody + 476], i == 1 ? 2 : 0);
        EXPECT_EQ(r[kIopRecordBody + 477], i == 1 ? 0 : 2);
        EXPECT_EQ(r[kIopRecordBody + 480] & 3, 0);  // both copies carry sound headers
        On(iop_[i], [&] {
            PUCHAR cursor = nullptr;
            EXPECT_TRUE(Drain(iop_[i], 1, &cursor).empty());
        });
    }
}

TEST_F(ZicCompareTest, SilentTwinGivesCompareTimeout) {
    On(ce_[1], [&] { Send(ce_[1], {MakeMessage(6, 8, 40, 3)}); });
    RunFor(39 * sim::kNsPerMs);
    EXPECT_TRUE(Syserrs(iop_[1]).empty());
    RunFor(5 * sim::kNsPerMs);
    for (int i = 1; i <= 2; ++i) {
        auto records = Syserrs(iop_[i]);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0][kIopRecordBody + 4], ZIC_COMPARE_TMO);
        EXPECT_EQ(records[0][kIopRecordBody + 12] & 7, ZIC_ELEMENT_CE2);  // the source: CE2, whose copy never came
        EXPECT_EQ(records[0][kIopRecordBody + 476], i == 1 ? 4 : 0);  // CE2's copy missing, in this IOP's state
        EXPECT_EQ(records[0][kIopRecordBody + 477], i == 1 ? 0 : 4);
        EXPECT_EQ((Word(records[0], 0) >> 24) & 0xF, 2u);  // the record's path: CE2's link
    }
}

// A CE that sends a copy its twin never sends and is then lost (a CE that crashes sends its last
// words alone): the link's loss is the finding. Its copy is dropped with the link, whether it came
// before the loss or was still on the cable when the CE's card lost power and comes after it, so
// no time-out blames the twin that goes on; a copy of the twin's that then waits names the lost CE.
class ZicLostCeCompareTest : public ZicCompareTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ZicLostCeCompareTest, CopyOfACeLostBeforeItsTwinCameBlamesTheLostCeNotItsTwin) {
    const bool onTheCable = GetParam();
    if (onTheCable) {
        // CE1's cables slow enough that its copy is still on them when its card loses power.
        for (int iop = 1; iop <= 2; ++iop) {
            sim::Link::Faults slow;
            slow.extraDelay = 5 * sim::kNsPerMs;
            fabric_.Cable(1, iop)->SetFaults(0, slow);
        }
    }
    On(ce_[1], [&] { Send(ce_[1], {MakeMessage(6, 8, 40, 3)}); });
    RunFor(1 * sim::kNsPerMs);
    fabric_.PowerLoss(*ce_[1].card);
    RunFor(45 * sim::kNsPerMs);
    for (int i = 1; i <= 2; ++i) {
        auto records = Syserrs(iop_[i]);
        ASSERT_EQ(records.size(), 1u) << "IOP" << i;
        EXPECT_EQ(records[0][kIopRecordBody + 4], ZIC_FH_ATTENTION) << "IOP" << i;
        EXPECT_EQ((Word(records[0], 0) >> 24) & 0xF, 1u);  // CE1's link
    }
    On(ce_[2], [&] { Send(ce_[2], {MakeMessage(6, 8, 40, 4)}); });
    RunFor(45 * sim::kNsPerMs);
    for (int i = 1; i <= 2; ++i) {
        auto records = Syserrs(iop_[i]);
        ASSERT_EQ(records.size(), 1u) << "IOP" << i;
        EXPECT_EQ(records[0][kIopRecordBody + 4], ZIC_COMPARE_TMO);
        EXPECT_EQ(records[0][kIopRecordBody + 476], i == 1 ? 3 : 0);  // CE1's copy missing
        EXPECT_EQ(records[0][kIopRecordBody + 477], i == 1 ? 0 : 3);
        EXPECT_EQ((Word(records[0], 0) >> 24) & 0xF, 1u);  // the record's path: CE1's link
    }
}

INSTANTIATE_TEST_SUITE_P(CopyArrived, ZicLostCeCompareTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("OnTheCableAtTheLoss") : std::string("BeforeTheLoss");
                         });

TEST_F(ZicCompareTest, SingleActiveCeIsNotCompared) {
    On(iop_[1], [&] { ZicApiSetPortState(&iop_[1].adapter, 2, zic::PORT_ONLINE, nullptr); });
    On(ce_[2], [&] { Send(ce_[2], {MakeMessage(6, 8, 40, 3)}); });  // dropped: port 2 is not active
    On(ce_[1], [&] { Send(ce_[1], {MakeMessage(6, 8, 40, 3)}); });
    RunFor(50 * sim::kNsPerMs);
    EXPECT_TRUE(Syserrs(iop_[1]).empty());
    On(iop_[1], [&] {
        PUCHAR cursor = nullptr;
        auto got = Drain(iop_[1], 1, &cursor);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].sourceBits, 4u);
        EXPECT_EQ(ZicApiDecodeControlWord(got[0].controlWord).Command, 6u);
    });
}

TEST_F(ZicLinkTest, FullRingHoldsTheSenderUntilSpaceIsFreed) {
    Build(1, 1);
    BringUp(zic::PORT_ONLINE);
    // Twelve messages of 255 KB: more than the 2 MB window takes.
    std::vector<std::vector<std::uint8_t>> big;
    for (int i = 0; i < 12; ++i) big.push_back(MakeMessage(6, 1, 255 * 1024, static_cast<std::uint8_t>(i)));
    NTSTATUS sent = STATUS_SUCCESS;
    On(ce_[1], [&] { sent = Send(ce_[1], big, 200); });
    EXPECT_EQ(sent, STATUS_ZICAPI_TIMEOUT);  // still held by the IOP card
    On(ce_[1], [&] { EXPECT_EQ(ZicApiGetSendDmaStatus(&ce_[1].adapter) & 1, 1u); });
    EXPECT_GE(iop_[1].card->counters().xoffSent, 1u);
    std::size_t received = 0;
    PUCHAR cursor = nullptr;
    On(iop_[1], [&] {
        for (int round = 0; round < 20 && received < big.size(); ++round) {
            auto got = Drain(iop_[1], 1, &cursor);
            for (const auto& r : got) {
                EXPECT_TRUE(std::equal(big[received].begin() + 4, big[received].end(), r.message.begin() + 4));
                ++received;
            }
            ZicApiDelay(&iop_[1].adapter, 10000);
        }
    });
    EXPECT_EQ(received, big.size());
    EXPECT_GE(iop_[1].card->counters().xonSent, 1u);
    On(ce_[1], [&] { EXPECT_TRUE(ZicApiTestCondition(&ce_[1].adapter, 10)); });
    EXPECT_EQ(ce_[1].card->counters().syserrs, 0u);  // released well within the XOFF time-out
}

TEST_F(ZicLinkTest, CablePullAndPowerLossRaiseFhAttention) {
    Build(1, 1);
    BringUp(zic::PORT_ACTIVE);
    fabric_.PullCable(1, 1);
    RunFor(sim::kNsPerMs);
    On(iop_[1], [&] {
        std::vector<std::uint8_t> buf(1024);
        ULONG length = 0;
        ASSERT_EQ(ZicApiReadSyserr(&iop_[1].adapter, buf.data(), 1024, &length), STATUS_SUCCESS);
        EXPECT_EQ(length, PacketHeader::kSize + SyserrRecord::kSize);
        // A SYSERR packet, as the transport reads it: its header names kind 7 and the body's size.
        EXPECT_TRUE(PacketHeaderChecksumValid(std::span(buf.data() + 4, PacketHeader::kSize)));
        EXPECT_EQ(Word(buf, 4), PACKET_KIND_SYSERR);
        EXPECT_EQ(Word(buf, 8), SyserrRecord::kSize);
        EXPECT_EQ(buf[kIopRecordBody + 4], ZIC_FH_ATTENTION);
        const ULONG cable = Word(buf, kIopRecordBody + 12);
        EXPECT_EQ(cable & 7, ZIC_ELEMENT_IOP1);
        EXPECT_TRUE(cable & 0x8);   // own power good
        EXPECT_TRUE(cable & 0x10);  // port 1's cable gone
        EXPECT_TRUE(ZicApiTestCondition(&iop_[1].adapter, 14));  // loss of communication
        ZicApiDecodeSyserr(&iop_[1].adapter, buf.data(), 4 + length);
    });
    const auto& lines = iop_[1].machine->DebugLines();
    auto has = [&](const std::string& text) {
        for (const auto& l : lines) if (l.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has("ZICAPI: FH ATTENTION detected by IOP1 ZIC involving CE1 ZIC"));
    EXPECT_TRUE(has("Port1: CableGone"));
    fabric_.PlugCable(1, 1);
    fabric_.PowerLoss(*ce_[1].card);
    On(iop_[1], [&] {
        std::vector<std::uint8_t> buf(1024);
        ULONG length = 0;
        ASSERT_EQ(ZicApiReadSyserr(&iop_[1].adapter, buf.data(), 1024, &length), STATUS_SUCCESS);
        const ULONG cable = Word(buf, kIopRecordBody + 12);
        EXPECT_FALSE(cable & 0x10);
        EXPECT_FALSE(cable & 0x20);  // the peer has no power
        EXPECT_EQ(Word(buf, kIopRecordBody + 164), 0u);  // the CE's own block is absent
    });
}

// A single flipped bit anywhere in a frame is caught: by the card's framing, or by the header or
// body checksum of the message it delivers. The bit comes from the world's generator.
// Link time-out 1: a frame or its acknowledgement lost gives one ACK TIMEOUT on the sender once
// the time-out has passed, and never before; a duplicate is no loss.
struct AckCase {
    const char* what;
    int faultEnd;  // the cable end whose frames are damaged: 1 the IOP's, 0 the CE's
    sim::Link::Faults faults;
    int messages;
    ULONG syserrs;
};
const AckCase kAckCases[] = {
    {"nothing lost", 1, {}, 1, 0},
    {"the frame lost", 1, {.dropNext = 1}, 1, 1},
    {"its acknowledgement lost", 0, {.dropNext = 1}, 1, 1},
    {"one of three frames lost", 1, {.dropNext = 1}, 3, 1},
    {"every frame twice", 1, {.duplicateRate = 1.0}, 2, 0},
};

class ZicAckTest : public ZicSystem, public ::testing::WithParamInterface<int> {};

TEST_P(ZicAckTest, LostFrameOrAcknowledgementGivesOneAckTimeout) {
    const AckCase& c = kAckCases[GetParam()];
    SCOPED_TRACE(c.what);
    constexpr USHORT kTimeoutMs = 20;
    Build(1, 1);
    BringUp(zic::PORT_ACTIVE);
    Node& iop = iop_[1];
    On(iop, [&] { ASSERT_EQ(ZicApiSetTimeout(&iop.adapter, 1, kTimeoutMs), STATUS_SUCCESS); });
    fabric_.Cable(1, 1)->SetFaults(c.faultEnd, c.faults);
    On(iop, [&] {
        std::vector<std::uint8_t> m(4 + 16, 0x5A);
        ULONG cw = 0;
        ZicApiMakeControlWord(&cw, 4, 1, 16, 0);
        std::memcpy(m.data(), &cw, 4);
        for (int i = 0; i < c.messages; ++i) EXPECT_EQ(ZicApiSendPriorityMessage(&iop.adapter, m.data(), 20), STATUS_SUCCESS);
    });
    RunFor((kTimeoutMs - 2) * sim::kNsPerMs);
    EXPECT_EQ(iop.card->counters().ackTimeouts, 0u) << "reported before the time-out";
    RunFor(10 * sim::kNsPerMs);
    EXPECT_EQ(iop.card->counters().ackTimeouts, c.syserrs);
    On(iop, [&] {
        std::uint8_t record[kIopRecordBody + 636];
        ULONG length = 0;
        const NTSTATUS s = ZicApiReadSyserr(&iop.adapter, record, sizeof record, &length);
        if (c.syserrs == 0) {
            EXPECT_TRUE(s != STATUS_SUCCESS || length == 0);
            return;
        }
        ASSERT_EQ(s, STATUS_SUCCESS);
        USHORT kind = 0;
        std::memcpy(&kind, record + kIopRecordBody + 4, 2);
        EXPECT_EQ(kind, ZIC_ACK_TMO);
        EXPECT_EQ(record[kIopRecordBody + 6], 1u) << "port 1 involved";
    });
}
INSTANTIATE_TEST_SUITE_P(Cases, ZicAckTest, ::testing::Range(0, static_cast<int>(std::size(kAckCases))));

class ZicDamageTest : public ZicSystem, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    ZicDamageTest() : ZicSystem(GetParam()) {}
};

TEST_P(ZicDamageTest, CorruptedBlockIsCaught) {
    Build(1, 1);
    BringUp(zic::PORT_ONLINE);
    sim::Link::Faults f;
    f.corruptNext = 1;
    fabric_.Cable(1, 1)->SetFaults(0, f);
    const auto m = MakeMessage(6, 1, 64, 9);
    On(ce_[1], [&] { Send(ce_[1], {m}); });
    RunFor(sim::kNsPerMs);
    bool intact = false;
    On(iop_[1], [&] {
        PUCHAR cursor = nullptr;
        auto got = Drain(iop_[1], 1, &cursor);
        if (iop_[1].card->counters().framesBad == 1) {
            EXPECT_TRUE(got.empty());
            return;
        }
        ASSERT_EQ(got.size(), 1u);
        const auto& r = got[0].message;
        const bool headerOk = ZeroSumValid(std::span(r.data() + 4, 36));
        const ULONG bodySum = ZicApiChecksum(r.data() + 40, static_cast<ULONG>(r.size() - 40), nullptr, 0, nullptr, 0);
        intact = headerOk && bodySum == Word(r, 4 + 28);
    });
    if (intact) {
        // The flip hit the frame's link sequence: its acknowledgement names another frame.
        RunFor(200 * sim::kNsPerMs);
        EXPECT_EQ(ce_[1].card->counters().ackTimeouts, 1u) << "a flipped bit went unnoticed";
    }
}
INSTANTIATE_TEST_SUITE_P(Seeds, ZicDamageTest, ::testing::Values(1, 2, 3, 4, 5, 6, 7, 8), ::testing::PrintToStringParamName());

TEST_F(ZicLinkTest, LengthsAndOffsetsFromTheCardAreCheckedBeforeUse) {
    Build(1, 1);
    BringUp(zic::PORT_ONLINE);
    Node& n = iop_[1];
    On(n, [&] {
        ZIC_ADAPTER* a = &n.adapter;
        auto* q = static_cast<PUCHAR>(n.queues.Queue1);
        // An entry naming a place outside queue 1's window.
        ULONG w0 = 0x400000 | (1u << 28);
        std::memcpy(q, &w0, 4);
        PUCHAR cursor = nullptr;
        EXPECT_EQ(ZicApiGetReceiveEntry(a, 1, &cursor, nullptr, nullptr, nullptr, nullptr), STATUS_ZICAPI_ADAPTER_FAILURE);
        cursor = q + 7;
        EXPECT_EQ(ZicApiGetReceiveEntry(a, 1, &cursor, nullptr, nullptr, nullptr, nullptr), STATUS_ZICAPI_INVALID_ARGUMENT);
        cursor = q + 48 * 253;  // the last whole entry: no successor
        std::memset(cursor, 0, 4);
        EXPECT_EQ(ZicApiGetReceiveEntry(a, 1, &cursor, nullptr, nullptr, nullptr, nullptr), STATUS_ZICAPI_ADAPTER_FAILURE);
        EXPECT_EQ(ZicApiGetReceiveEntry(a, 3, &cursor, nullptr, nullptr, nullptr, nullptr), STATUS_ZICAPI_INVALID_ARGUMENT);

        // A DMA list whose range lies outside the channel's window: the card refuses it.
        ZicDmaList list;
        ZicApiInitDmaList(a, &list, 1, n.arena.Take(64), 64);
        std::uint8_t* chain = n.arena.Take(16, 8);
        ULONG element[2] = {n.Phys(n.arena.Take(64)), 64 | 0x80000000u};
        std::memcpy(chain, element, 8);
        ZicApiAppendDmaEntry(&list, n.Phys(chain), 0x400000, 0x400040, 0);
        ASSERT_EQ(ZicApiStartDmaList(a, &list), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiWaitConditionPolled(a, 8, 10), STATUS_SUCCESS);
        ULONG bits = 0;
        ZicApiGetPortStatusBits(a, 1, &bits, FALSE);
        EXPECT_EQ(bits, 0x10u);  // receive DMA error
        // A chain into memory never given to the card: nothing is written.
        std::uint8_t outside[64] = {};
        ULONG foreign[2] = {0x7FFF0000u, 64 | 0x80000000u};
        std::memcpy(chain, foreign, 8);
        ZicApiAckInterrupts(a, 0x2);
        n.card->WriteRegister(zic::REG_CH1_DMA_LIST, 2);
        ZicApiInitDmaList(a, &list, 1, list.Entries, 64);
        ZicApiAddDmaSegment(&list, n.Phys(chain), zic::kWindow1Base, 0, 0, 64, nullptr);
        ASSERT_EQ(ZicApiStartDmaList(a, &list), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiWaitConditionPolled(a, 8, 10), STATUS_SUCCESS);
        ZicApiGetPortStatusBits(a, 1, &bits, FALSE);
        EXPECT_EQ(bits, 0x10u);
        EXPECT_EQ(std::count(outside, outside + 64, 0), 64);
    });
    On(ce_[1], [&] {
        // A send chain whose control word claims more than the chain holds.
        Node& c = ce_[1];
        auto m = MakeMessage(6, 1, 16, 1);
        m.erase(m.end() - 8, m.end());
        std::uint8_t* copy = c.arena.Take(m.size());
        std::memcpy(copy, m.data(), m.size());
        std::uint8_t* chain = c.arena.Take(16, 8);
        ULONG element[2] = {c.Phys(copy), static_cast<ULONG>(m.size()) | 0x80000000u};
        std::memcpy(chain, element, 8);
        ZicApiStartSendDma(&c.adapter, c.Phys(chain));
        ASSERT_EQ(ZicApiWaitConditionPolled(&c.adapter, 10, 10), STATUS_SUCCESS);
        EXPECT_EQ(ZicApiGetSendDmaStatus(&c.adapter), 2u);
    });
    EXPECT_EQ(iop_[1].card->counters().framesReceived, 0u);
}

}  // namespace
}  // namespace zictest

namespace zictest {
namespace {

TEST_F(ZicLinkTest, MetacontrolExchangeOnACeCard) {
    Build(1, 1);
    BringUp(zic::PORT_ACTIVE);
    On(ce_[1], [&] {
        ZIC_ADAPTER* a = &ce_[1].adapter;
        ULONG words[2] = {0, 0};
        EXPECT_EQ(ZicApiPollMetacontrolExchange(a, words), STATUS_ZICAPI_WRONG_STATE);
        EXPECT_EQ(ZicApiCompleteMetacontrolExchange(a), STATUS_ZICAPI_WRONG_STATE);
        const ULONG own[2] = {0x1234, 0x5678};
        ASSERT_EQ(ZicApiStartMetacontrolExchange(a, own), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiPollMetacontrolExchange(a, words), STATUS_SUCCESS);
        EXPECT_EQ(words[0], 0x1234u);
        EXPECT_EQ(words[1], 0x5678u);
        words[0] = 0;
        EXPECT_EQ(ZicApiPollMetacontrolExchange(a, words), STATUS_SUCCESS);  // no second wait
        EXPECT_EQ(ZicApiCompleteMetacontrolExchange(a), STATUS_ZICAPI_EXCHANGE_DONE);
        ULONG counts[4] = {9, 9, 9, 9};
        EXPECT_EQ(ZicApiGetMetacontrolCounts(a, counts), STATUS_SUCCESS);
        // No twin CE card: agreed alone, the counts are the own words' codes.
        EXPECT_EQ(counts[1], 0x5678u >> 27);
        EXPECT_EQ(counts[2], 0x1234u & 0x1F);
        EXPECT_EQ(counts[3], (0x1234u >> 5) & 0x1F);
    });
}

}  // namespace
}  // namespace zictest

namespace zictest {
namespace {

TEST_F(ZicLinkTest, PartialEntryIsTakenEarlyAndItsListWaitsForTheRest) {
    Build(1, 1);
    BringUp(zic::PORT_ONLINE);
    Node& n = iop_[1];
    On(n, [&] { ASSERT_EQ(ZicApiEnableFeatures(&n.adapter, ZIC_FEATURE_PARTIAL_RECEIVE), STATUS_SUCCESS); });
    const auto m = MakeMessage(6, 1, 200 * 1024, 3);
    // Takes the next entry while its message is still arriving, then copies it with a list
    // flagged partial; `pull` cuts the cable as soon as the entry is seen.
    auto receive = [&](PUCHAR* cursor, bool pull) {
        ZIC_ADAPTER* a = &n.adapter;
        ASSERT_EQ(ZicApiWaitConditionPolled(a, 2, 100), STATUS_SUCCESS);
        ZicApiAckInterrupts(a, 0x10);
        ULONG packet = 0, end = 0, bits = 0;
        PULONG entry = nullptr;
        ASSERT_EQ(ZicApiGetReceiveEntry(a, 1, cursor, &packet, &end, &entry, &bits), STATUS_SUCCESS);
        EXPECT_EQ(bits, 1u | 4u);                 // partial, port-1 copy
        // Posted with 36 bytes in (word 1 names the last word arrived; the link stalls behind them
        // for a while): the header is not yet whole, so a transport takes the entry later; then
        // it moves on with the message.
        EXPECT_EQ(entry[-1], packet + 32);
        ZicApiDelay(a, 100);
        EXPECT_GT(entry[-1], packet + 36);
        EXPECT_EQ(entry[-2] >> 31, 1u) << "still partial";
        if (pull) fabric_.PullCable(1, 1);
        const ULONG bytes = static_cast<ULONG>(m.size());
        std::uint8_t* buffer = n.arena.Take(bytes + 8);
        std::uint8_t* chain = n.arena.Take(8 * 8, 8);
        std::uint8_t* c = chain;
        ULONG room = 8;
        ASSERT_EQ(ZicApiBuildDmaEntries(a, reinterpret_cast<ULONG_PTR>(buffer), bytes + 4, ZIC_DMA_VIRTUAL, &c, &room,
                                        ZIC_DMA_ANY_ALIGNMENT, TRUE), STATUS_SUCCESS);
        ZicDmaList list;
        ZicApiInitDmaList(a, &list, 1, n.arena.Take(64), 64);
        ASSERT_EQ(ZicApiAddDmaSegment(&list, n.Phys(chain), packet, 1, 0, bytes, nullptr), STATUS_SUCCESS);
        ZicApiAckInterrupts(a, 0x2);
        const ULONGLONG t0 = ZicApiReadTsc();
        ASSERT_EQ(ZicApiStartDmaList(a, &list), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiWaitConditionPolled(a, 8, 100), STATUS_SUCCESS);
        ULONG status = 0;
        ZicApiGetPortStatusBits(a, 1, &status, TRUE);
        if (pull) {
            EXPECT_EQ(status & 0x2, 0x2u);         // the port failed while the message arrived
            EXPECT_EQ(entry[-2] >> 30, 1u);        // the entry is complete, marked as an error
        } else {
            EXPECT_GE(ZicApiReadTsc() - t0, 10000u);  // the list waited a millisecond or more
            EXPECT_EQ(status, 0u);
            EXPECT_EQ(entry[-2] >> 30, 0u);
            EXPECT_TRUE(std::equal(m.begin() + 4, m.end(), buffer + 4));
            ZicApiSetReceiveQueueReadPointer(a, 1, end);
        }
    };
    PUCHAR cursor = nullptr;
    for (bool pull : {false, true}) {
        n.card->StallNextArrival(50 * sim::kNsPerUs);
        Spawn(*ce_[1].machine, 12, [&] { Send(ce_[1], {m}); });
        On(n, [&] { receive(&cursor, pull); });
    }
}

}  // namespace
}  // namespace zictest

namespace zictest {
namespace {

// Two processors issue commands at once: the command lock keeps each command's operand, doorbell
// and answer together.
TEST_F(ZicLinkTest, CommandsFromTwoProcessorsDoNotMix) {
    Build(0, 1, 2);
    BringUp(zic::PORT_ONLINE);
    Node& n = iop_[1];
    int finished = 0, wrong = 0;
    for (ULONG word : {1u, 2u}) {
        Spawn(*n.machine, 12, [&, word] {
            // Without CE cards the ports stay Ready and see no cable (IOP 17's card, power good).
            const ULONG expected = word == 1 ? (4u | 0x8u | 3u << 4 | 3u << 6) : (zic::PORT_READY << 16 | zic::PORT_READY << 18);
            for (int i = 0; i < 50; ++i) {
                ULONG v = 0;
                if (ZicApiReadStatusWord(&n.adapter, word, &v) != STATUS_SUCCESS || v != expected) ++wrong;
            }
            ++finished;
        });
    }
    for (int i = 0; i < 1000 && finished < 2; ++i) RunFor(sim::kNsPerMs);
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace zictest

namespace zictest {
namespace {

TEST_F(ZicLinkTest, SaveAndRestoreTheAdapterState) {
    Build(1, 1);
    BringUp(zic::PORT_ONLINE);
    Node& n = ce_[1];
    On(n, [&] {
        ZIC_ADAPTER* a = &n.adapter;
        EXPECT_EQ(ZicApiRestoreAdapterState(a), STATUS_ZICAPI_WRONG_STATE);  // nothing saved
        ZicApiSetAdapterMode(a, 1);
        ZicApiSetInterruptMask(a, 0x300000);
        ASSERT_EQ(ZicApiSaveAdapterState(a), STATUS_SUCCESS);
        ULONG v = 0;
        std::memcpy(&v, n.work + 4 + 52, 4);
        EXPECT_EQ(v, 1u);  // the mode, at its place in the image
        std::memcpy(&v, n.work + 4 + 68, 4);
        EXPECT_EQ(v, 0x300000u);
        ZicApiSetAdapterMode(a, 2);
        ASSERT_EQ(ZicApiRestoreAdapterState(a), STATUS_SUCCESS);
        EXPECT_EQ(a->Mode, 1u);
        EXPECT_EQ(ZicApiGetInterruptMask(a), 0u);  // a restore starts with interrupts masked
        std::memcpy(&v, n.work, 4);
        EXPECT_EQ(v & 1, 0u);
    });
    // The restored adapter still carries traffic.
    On(ce_[1], [&] { EXPECT_EQ(Send(ce_[1], {MakeMessage(6, 1, 16, 1)}), STATUS_SUCCESS); });
    On(iop_[1], [&] {
        PUCHAR cursor = nullptr;
        EXPECT_EQ(Drain(iop_[1], 1, &cursor).size(), 1u);
    });
}

}  // namespace
}  // namespace zictest
