// Rules of the library and the card that a transport depends on and that no other test pins:
// status mappings, record layouts and word orders, the poll's pre-emption, the decoder's texts,
// the restart's acknowledge, the interrupt-status read, flow control and FIFO limits, and the
// compare's order and checksum marks.
#include <gtest/gtest.h>

#include "include/syserr.h"
#include "src/zicapi/tests/zic_fixture.h"

namespace zictest {
namespace {

ULONG Word(const std::uint8_t* b, std::size_t off) {
    ULONG v = 0;
    std::memcpy(&v, b + off, 4);
    return v;
}

class ZicRulesTest : public ZicSystem {
protected:
    // {kind, ports involved, byte 480} of every SYSERR record the node's card holds.
    struct Record {
        int kind, ports, checksumBits;
        bool operator==(const Record&) const = default;
    };
    std::vector<Record> Records(Node& n) {
        std::vector<Record> out;
        const std::size_t body = n.role == ZIC_ROLE_IOP ? kIopRecordBody : 4;
        for (const auto& r : Syserrs(n)) {
            if (r.size() >= body + SyserrRecord::kSize) out.push_back({r[body + 4], r[body + 6], r[body + 480]});
        }
        return out;
    }
    std::vector<Received> Take(Node& n, ULONG q) {
        std::vector<Received> got;
        On(n, [&] {
            PUCHAR cursor = nullptr;
            got = Drain(n, q, &cursor);
            ZicApiRestartReceiveQueue(&n.adapter, q);
        });
        RunFor(sim::kNsPerMs);
        return got;
    }
};

// The card information record takes each version stamp from its own place in the control area.
TEST_F(ZicRulesTest, CardInformationCarriesEachVersionStampFromItsPlace) {
    Build(0, 1);
    BringUp(zic::PORT_READY);
    Node& n = iop_[1];
    On(n, [&] {
        // Distinct stamps, so that one taken from another's place shows.
        const ULONG stamps[4][2] = {{zic::CA_MODULE_VERSION, 0x01010001}, {zic::CA_FPGA_VERSION, 0x02020002},
                                    {zic::CA_MICROCODE_VERSION, 0x03030003}, {zic::CA_BIOS_VERSION, 0x04040004}};
        for (const auto& st : stamps) n.card->WriteMemory32(zic::kControlArea + st[0], st[1]);
        UCHAR info[68];
        ASSERT_EQ(ZicApiGetCardInformation(&n.adapter, info), STATUS_SUCCESS);
        const struct {
            ULONG recordOffset, value;
        } expected[] = {{28, 0x01010001}, {36, 0x04040004}, {44, 0x03030003}, {52, 0x02020002}};
        for (const auto& e : expected) EXPECT_EQ(Word(info, e.recordOffset), e.value) << "record offset " << e.recordOffset;
    });
}

// Six port-status words, in the order this IOP's port 1 and 2, CE1's port 1 and 2, CE2's port 1
// and 2; each carries that port's state in bits 0-1.
TEST_F(ZicRulesTest, PortStatusWordsComeInTheirOrder) {
    Build(2, 1);
    BringUp(zic::PORT_READY);
    // IOP1: port 1 Active, port 2 Online; CE1: port 1 Active, port 2 stays Ready (no IOP2);
    // CE2: port 1 Online, port 2 Ready.
    On(ce_[1], [&] { ASSERT_EQ(ZicApiSetPortState(&ce_[1].adapter, 1, zic::PORT_ACTIVE, nullptr), STATUS_SUCCESS); });
    On(ce_[2], [&] { ASSERT_EQ(ZicApiSetPortState(&ce_[2].adapter, 1, zic::PORT_ONLINE, nullptr), STATUS_SUCCESS); });
    ULONG words[6] = {};
    On(iop_[1], [&] {
        ASSERT_EQ(ZicApiSetPortState(&iop_[1].adapter, 1, zic::PORT_ACTIVE, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiSetPortState(&iop_[1].adapter, 2, zic::PORT_ONLINE, nullptr), STATUS_SUCCESS);
        ULONG value = 0;
        ZicApiReadStatusWord(&iop_[1].adapter, 1, &value);  // any read of the card refreshes the words
        ASSERT_EQ(ZicApiReadPortStatusWords(&iop_[1].adapter, words), STATUS_SUCCESS);
    });
    const ULONG states[6] = {zic::PORT_ACTIVE, zic::PORT_ONLINE, zic::PORT_ACTIVE, zic::PORT_READY, zic::PORT_ONLINE,
                             zic::PORT_READY};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(words[i] & 3, states[i]) << "word " << i;
    EXPECT_EQ(words[0] >> 16 & 0xF, zic::PORT_ACTIVE | zic::PORT_ONLINE << 2) << "the IOP's own states";
}

// Command 7 needs one port Active, either of them; command 5 answered 5 is refused (0xC7D00004).
TEST_F(ZicRulesTest, Command7WithOnlyPort2ActiveAndRefusals) {
    Build(2, 1);
    BringUp(zic::PORT_READY);
    On(ce_[2], [&] { ASSERT_EQ(ZicApiSetPortState(&ce_[2].adapter, 1, zic::PORT_ACTIVE, nullptr), STATUS_SUCCESS); });
    On(iop_[1], [&] {
        ZIC_ADAPTER* a = &iop_[1].adapter;
        ASSERT_EQ(ZicApiSetPortState(a, 2, zic::PORT_ACTIVE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(ZicApiCommand7(a), STATUS_SUCCESS);
        EXPECT_EQ(ZicApiCommand7(a), STATUS_ZICAPI_WRONG_STATE) << "a freeze already asked for";
        EXPECT_EQ(ZicApiAdapterCommand(a, 10), STATUS_SUCCESS);
        // A priority message for port 1 once it is disabled: the card answers 5, refused.
        std::vector<std::uint8_t> m(20, 0);
        ULONG cw = 0;
        ZicApiMakeControlWord(&cw, 4, 1, 16, 0);
        std::memcpy(m.data(), &cw, 4);
        ASSERT_EQ(ZicApiSetPortState(a, 1, zic::PORT_DISABLED, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(ZicApiSendPriorityMessage(a, m.data(), 20), STATUS_ZICAPI_REFUSED);
    });
}

// The poll returns 0xC7EF0001 when a priority message comes before the exchange completes, and
// the twin's words once it does.
TEST_F(ZicRulesTest, PollIsPreemptedByAPriorityMessage) {
    Build(2, 1);
    BringUp(zic::PORT_ACTIVE);
    const ULONG own[2][2] = {{1, 2}, {3, 4}};
    // One exchange together: each twin now waits for the other up to time-out 2 (40 ms).
    for (int i = 0; i < 2; ++i) {
        Spawn(*ce_[i + 1].machine, 12, [&, i] {
            ZIC_ADAPTER* a = &ce_[i + 1].adapter;
            ULONG w[2];
            ZicApiStartMetacontrolExchange(a, own[i]);
            ZicApiPollMetacontrolExchange(a, w);
            ZicApiCompleteMetacontrolExchange(a);
        });
    }
    RunFor(5 * sim::kNsPerMs);
    NTSTATUS first = 0, second = 0;
    ULONG words[2] = {};
    Spawn(*ce_[1].machine, 12, [&] {
        ZIC_ADAPTER* a = &ce_[1].adapter;
        ZicApiStartMetacontrolExchange(a, own[0]);
        first = ZicApiPollMetacontrolExchange(a, words);
        std::uint8_t buf[64];
        ULONG length = 0;
        EXPECT_EQ(ZicApiReadPriorityMessage(a, buf, sizeof buf, &length), STATUS_SUCCESS);
        second = ZicApiPollMetacontrolExchange(a, words);
    });
    RunFor(2 * sim::kNsPerMs);
    On(iop_[1], [&] {
        std::vector<std::uint8_t> m(20, 0x33);
        ULONG cw = 0;
        ZicApiMakeControlWord(&cw, 4, 1, 16, 0);
        std::memcpy(m.data(), &cw, 4);
        EXPECT_EQ(ZicApiSendPriorityMessage(&iop_[1].adapter, m.data(), 20), STATUS_SUCCESS);
    });
    RunFor(2 * sim::kNsPerMs);
    EXPECT_EQ(first, STATUS_ZICAPI_EXCHANGE_PREEMPTED);
    On(ce_[2], [&] {
        ZIC_ADAPTER* a = &ce_[2].adapter;
        ULONG w[2];
        ZicApiStartMetacontrolExchange(a, own[1]);
        EXPECT_EQ(ZicApiPollMetacontrolExchange(a, w), STATUS_SUCCESS);
    });
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(second, STATUS_SUCCESS);
    EXPECT_EQ(words[0], own[1][0]);
    EXPECT_EQ(words[1], own[1][1]);
}

// The decoder names the other side's cards: IOP sets for a record a CE's card detected, CE sets
// for one an IOP's card detected; the data dump starts at body offset 476.
TEST_F(ZicRulesTest, SyserrDecoderNamesTheOtherSidesSetsAndDumpsFrom476) {
    Build(1, 0);
    Node& n = ce_[1];
    std::vector<std::uint8_t> record(4 + SyserrRecord::kSize, 0);
    auto body = [&](std::size_t off) { return record.data() + 4 + off; };
    struct Case {
        UCHAR detector, involved;
        const char* line;
    } cases[] = {
        {1, 3, "ZICAPI: COMPARE ERROR detected by CE1 ZIC involving IOP1 & IOP2 ZICs"},
        {5, 2, "ZICAPI: COMPARE ERROR detected by IOP2 ZIC involving CE2 ZIC"},
        {4, 5, "ZICAPI: COMPARE ERROR detected by IOP1 ZIC involving CE1 & CE3 ZICs"},
    };
    for (ULONG i = 0; i < 40; ++i) {
        const ULONG v = 0xA0000000u + i;
        std::memcpy(body(476 + 4 * i), &v, 4);
    }
    On(n, [&] {
        for (const Case& c : cases) {
            body(4)[0] = ZIC_COMPARE;
            body(6)[0] = c.involved;
            body(12)[0] = c.detector;
            ZicApiDecodeSyserr(&n.adapter, record.data(), static_cast<ULONG>(record.size()));
        }
    });
    auto has = [&](const std::string& text) {
        for (const auto& l : n.machine->DebugLines()) if (l.find(text) != std::string::npos) return true;
        return false;
    };
    for (const Case& c : cases) EXPECT_TRUE(has(c.line)) << c.line;
    EXPECT_TRUE(has("     A0000000 A0000001 A0000002 A0000003"));
    EXPECT_TRUE(has("     A0000024 A0000025 A0000026 A0000027"));
}

// The receive-queue cursor steps back one entry; the first entry steps back to the start.
TEST_F(ZicRulesTest, PreviousReceiveEntry) {
    ZIC_ADAPTER a{};
    std::uint8_t queue[48 * 4] = {};
    a.Queues[0].Address = queue;
    a.Queues[0].Length = sizeof queue;
    a.Queues[0].EntryCount = 3;
    struct Case {
        PUCHAR from, to;
    } cases[] = {{nullptr, nullptr}, {queue, nullptr}, {queue + 48, queue}, {queue + 144, queue + 96}};
    for (const Case& c : cases) {
        PUCHAR cursor = c.from;
        ZicApiPreviousReceiveEntry(&a, 1, &cursor);
        EXPECT_EQ(cursor, c.to) << "from entry " << (c.from == nullptr ? -1 : (c.from - queue) / 48);
    }
}

// A restart first takes back the queue's restarted bit: the wait for it waits for this restart.
// The interrupt-status read hands the waited bits to the wait, not to its caller.
TEST_F(ZicRulesTest, RestartAcknowledgesAndInterruptStatusStripsTheWaitedBits) {
    Build(1, 1);
    BringUp(zic::PORT_ONLINE);
    Node& n = iop_[1];
    On(n, [&] {
        ZIC_ADAPTER* a = &n.adapter;
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(ZicApiRestartReceiveQueue(a, 1), STATUS_SUCCESS);
            EXPECT_FALSE(ZicApiTestCondition(a, ZIC_COND_RQ1_RESTARTED)) << "round " << round;
            ASSERT_EQ(ZicApiWaitConditionPolled(a, ZIC_COND_RQ1_RESTARTED, 10), STATUS_SUCCESS);
        }
        // Command done (0x20000) and restarted (0x40) are both set now.
        ULONG value = 0;
        ZicApiReadStatusWord(a, 1, &value);
        n.card->WriteMemory32(zic::kControlArea + zic::CA_COMMAND_CODE, 4);
        n.card->WriteRegister(zic::REG_DOORBELL, 2);
        ZicApiDelay(a, 10);
        BOOLEAN waited = FALSE;
        a->WaitBits = 0x40;
        const ULONG status = ZicApiReadInterruptStatus(a, &waited);
        EXPECT_TRUE(waited);
        EXPECT_EQ(status & (0x40 | 0x20000), 0u) << "the waited bits go to the wait";
        EXPECT_EQ(a->GatheredBits & (0x40 | 0x20000), 0x40u | 0x20000u);
        EXPECT_EQ(a->WaitBits, 0u);
        a->GatheredBits = 0;
        const ULONG again = ZicApiReadInterruptStatus(a, &waited);
        EXPECT_TRUE(waited) << "0x270000 is always waited for";
        EXPECT_EQ(again & 0x40, 0x40u) << "no wait for 0x40 now: it goes to the caller";
    });
}

// The window asks its sender to stop once less than one largest message (256 KB + 1 KB) is free.
TEST_F(ZicRulesTest, XoffWhenLessThanOneLargestMessageIsFree) {
    Build(1, 1);
    BringUp(zic::PORT_ONLINE);
    // 255 KB bodies take 256 KB of window each: six leave 512 KB free, seven 256 KB.
    std::vector<std::vector<std::uint8_t>> six;
    for (int i = 0; i < 6; ++i) six.push_back(MakeMessage(6, 1, 255 * 1024, static_cast<std::uint8_t>(i)));
    On(ce_[1], [&] { EXPECT_EQ(Send(ce_[1], six), STATUS_SUCCESS); });
    EXPECT_EQ(iop_[1].card->counters().xoffSent, 0u);
    On(ce_[1], [&] { EXPECT_EQ(Send(ce_[1], {MakeMessage(6, 1, 255 * 1024, 7)}), STATUS_SUCCESS); });
    EXPECT_EQ(iop_[1].card->counters().xoffSent, 1u);
}

// A sender held by XOFF reports SYSERR 9 at time-out 4 after it was held, not before.
TEST_F(ZicRulesTest, XoffTimeoutAtTimeout4) {
    Build(1, 1);
    BringUp(zic::PORT_ONLINE);
    On(ce_[1], [&] {
        ASSERT_EQ(ZicApiSetTimeout(&ce_[1].adapter, 4, 50), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiSetTimeout(&ce_[1].adapter, 5, 500), STATUS_SUCCESS);
    });
    std::vector<std::vector<std::uint8_t>> big;
    for (int i = 0; i < 9; ++i) big.push_back(MakeMessage(6, 1, 255 * 1024, static_cast<std::uint8_t>(i)));
    Spawn(*ce_[1].machine, 12, [&] { Send(ce_[1], big, 1); });
    for (int i = 0; i < 1000 && iop_[1].card->counters().xoffSent == 0; ++i) RunFor(100 * sim::kNsPerUs);
    ASSERT_EQ(iop_[1].card->counters().xoffSent, 1u);
    RunFor(sim::kNsPerMs);  // the XOFF reaches the sender, which holds its next message
    RunFor(45 * sim::kNsPerMs);
    EXPECT_EQ(ce_[1].card->counters().syserrs, 0u);
    RunFor(10 * sim::kNsPerMs);
    EXPECT_EQ(Records(ce_[1]), (std::vector<Record>{{ZIC_HARDWARE_XOFF_TMO, 1, 0}}));
}

// A full window holds at most 64 messages; the 65th is lost with SYSERR 16 (the sender here
// never hears XOFF).
TEST_F(ZicRulesTest, QueueOverrunAfter64HeldMessages) {
    Build(1, 1);
    BringUp(zic::PORT_ONLINE);
    On(iop_[1], [&] { ASSERT_EQ(ZicApiInsertAdapterFault(&iop_[1].adapter, 2, zic::FAULT_NO_XOFF, 0, 0), STATUS_SUCCESS); });
    std::vector<std::vector<std::uint8_t>> messages;
    for (int i = 0; i < 8; ++i) messages.push_back(MakeMessage(6, 1, 255 * 1024, static_cast<std::uint8_t>(i)));
    for (int i = 0; i < 64; ++i) messages.push_back(MakeMessage(6, 1, 16, static_cast<std::uint8_t>(i)));
    On(ce_[1], [&] { EXPECT_EQ(Send(ce_[1], messages), STATUS_SUCCESS); });
    RunFor(sim::kNsPerMs);
    EXPECT_TRUE(Records(iop_[1]).empty()) << "the window full and 64 held";
    On(ce_[1], [&] { EXPECT_EQ(Send(ce_[1], {MakeMessage(6, 1, 16, 99)}), STATUS_SUCCESS); });
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(Records(iop_[1]), (std::vector<Record>{{ZIC_RECEIVE_QUEUE_OVERRUN, 1, 0}}));
}

// Compared messages pair in arrival order; a compare error marks at byte 480 each copy whose
// header fails its checksum.
TEST_F(ZicRulesTest, CompareOrderAndChecksumMarks) {
    Build(2, 1);
    BringUp(zic::PORT_ACTIVE);
    const auto a = MakeMessage(6, 8, 40, 0x10);
    const auto b = MakeMessage(6, 8, 40, 0x20);
    On(ce_[1], [&] { Send(ce_[1], {a, b}); });  // both wait for their twins
    On(ce_[2], [&] { Send(ce_[2], {a, b}); });
    auto got = Take(iop_[1], 1);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(std::equal(a.begin() + 4, a.end(), got[0].message.begin() + 4));
    EXPECT_TRUE(std::equal(b.begin() + 4, b.end(), got[1].message.begin() + 4));
    EXPECT_TRUE(Records(iop_[1]).empty());
    struct Case {
        bool ce1Damaged, ce2Damaged;
        int bits;
    } cases[] = {{false, true, 2}, {true, false, 1}, {true, true, 3}};
    for (const Case& c : cases) {
        auto m1 = a, m2 = a;
        m2[60] ^= 1;  // the copies differ in the body
        if (c.ce1Damaged) m1[4 + 12] ^= 0x40;
        if (c.ce2Damaged) m2[4 + 12] ^= 0x40;
        On(ce_[1], [&] { Send(ce_[1], {m1}); });
        On(ce_[2], [&] { Send(ce_[2], {m2}); });
        EXPECT_EQ(Records(iop_[1]), (std::vector<Record>{{ZIC_COMPARE, 3, c.bits}}));
        // Both CEs kept: the compare starts afresh (until then what follows is held, not compared).
        On(iop_[1], [&] { ASSERT_EQ(ZicApiAdapterCommand(&iop_[1].adapter, 9), STATUS_SUCCESS); });
    }
}

// The two copies of a compare error are held until the fault handler decides, and so is what the
// CEs send after them, pairs that compare equal included: the CE it takes out (its port leaves
// Active) loses its copies, and the other's, with what it sent since and waits for a twin, goes on
// as that CE's own stream in the order sent; when it keeps both (command 9) nothing held is
// delivered and the compare goes on from there. A copy that waits for its twin past the compare
// time-out meanwhile is held too, unreported.
class ZicHeldCompareTest : public ZicRulesTest, public ::testing::WithParamInterface<int> {};

TEST_P(ZicHeldCompareTest, CopiesHeldAfterACompareErrorGoOnForTheCeThatStays) {
    const struct {
        int removedPort;  // 0: the fault handler keeps both CEs
    } c{GetParam()};
    {
        Build(2, 1);
        BringUp(zic::PORT_ACTIVE);
        auto m1 = MakeMessage(6, 8, 40, 0x10), m2 = m1;
        m2[60] ^= 1;
        const auto later = MakeMessage(6, 8, 40, 0x30);
        const auto last = MakeMessage(6, 8, 40, 0x40);
        On(ce_[1], [&] { Send(ce_[1], {m1}); });
        On(ce_[2], [&] { Send(ce_[2], {m2}); });
        EXPECT_EQ(Records(iop_[1]), (std::vector<Record>{{ZIC_COMPARE, 3, 0}}));
        On(ce_[1], [&] { Send(ce_[1], {later}); });
        On(ce_[2], [&] { Send(ce_[2], {later}); });  // an equal pair, held behind the discarded one
        On(ce_[1], [&] { Send(ce_[1], {last}); });    // waits for its twin past the compare time-out
        RunFor(100 * sim::kNsPerMs);
        EXPECT_TRUE(Take(iop_[1], 1).empty());
        EXPECT_TRUE(Take(iop_[1], 2).empty());
        On(iop_[1], [&] {
            if (c.removedPort != 0) {
                ASSERT_EQ(ZicApiSetPortState(&iop_[1].adapter, static_cast<ULONG>(c.removedPort), zic::PORT_READY, nullptr), STATUS_SUCCESS);
            } else {
                ASSERT_EQ(ZicApiAdapterCommand(&iop_[1].adapter, 9), STATUS_SUCCESS);
            }
        });
        RunFor(sim::kNsPerMs);
        // A single CE's stream comes in the queue of its port.
        const auto got = Take(iop_[1], c.removedPort == 1 ? 2 : 1);
        auto same = [](const std::vector<std::uint8_t>& sent, const std::vector<std::uint8_t>& came) {
            return sent.size() == came.size() && std::equal(sent.begin() + 4, sent.end(), came.begin() + 4);
        };
        if (c.removedPort == 2) {
            ASSERT_EQ(got.size(), 3u);
            EXPECT_TRUE(same(m1, got[0].message));
            EXPECT_TRUE(same(later, got[1].message));
            EXPECT_TRUE(same(last, got[2].message));
        } else if (c.removedPort == 1) {
            ASSERT_EQ(got.size(), 2u);
            EXPECT_TRUE(same(m2, got[0].message));
            EXPECT_TRUE(same(later, got[1].message));
        } else {
            EXPECT_TRUE(got.empty());
            // Compared again: an equal pair is delivered once.
            On(ce_[1], [&] { Send(ce_[1], {m1}); });
            On(ce_[2], [&] { Send(ce_[2], {m1}); });
            EXPECT_EQ(Take(iop_[1], 1).size(), 1u);
        }
        EXPECT_TRUE(Records(iop_[1]).empty()) << "no record after the first: the held copy's time-out is not reported";
    }
}

INSTANTIATE_TEST_SUITE_P(RemovedPort, ZicHeldCompareTest, ::testing::Values(2, 1, 0),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return i.param == 0 ? std::string("BothKept") : "Ce" + std::to_string(i.param) + "TakenOut";
                         });

// What the CEs send after a compare error is held for as long as the fault handler takes, and
// stops them before it outgrows the window of the CE that stays: the IOP card sends XOFF, their
// sends wait, and once the other CE's port has left Active all of the staying CE's messages reach
// its queue in the order sent, none lost.
TEST_F(ZicRulesTest, CopiesHeldAfterACompareErrorStopTheirSendersInTime) {
    Build(2, 1);
    BringUp(zic::PORT_ACTIVE);
    auto m1 = MakeMessage(6, 8, 40, 0x10), m2 = m1;
    m2[60] ^= 1;
    On(ce_[1], [&] { Send(ce_[1], {m1}); });
    On(ce_[2], [&] { Send(ce_[2], {m2}); });
    EXPECT_EQ(Records(iop_[1]), (std::vector<Record>{{ZIC_COMPARE, 3, 0}}));
    std::vector<std::vector<std::uint8_t>> slices;
    for (int i = 0; i < 40; ++i) slices.push_back(MakeMessage(6, 8, 64 * 1024, static_cast<std::uint8_t>(i)));
    bool sent[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
        Spawn(*ce_[i + 1].machine, 12, [&, i] { sent[i] = Send(ce_[i + 1], slices, 5000) == STATUS_SUCCESS; });
    }
    RunFor(50 * sim::kNsPerMs);  // the 40 slices would take 27 ms on the link
    EXPECT_GE(iop_[1].card->counters().xoffSent, 2u) << "both senders stopped";
    EXPECT_FALSE(sent[0] || sent[1]) << "the sends wait for XON";
    On(iop_[1], [&] { ASSERT_EQ(ZicApiSetPortState(&iop_[1].adapter, 2, zic::PORT_READY, nullptr), STATUS_SUCCESS); });
    std::vector<Received> got;
    for (int round = 0; round < 200 && got.size() < slices.size() + 1; ++round) {
        for (Received& r : Take(iop_[1], 1)) got.push_back(std::move(r));
    }
    ASSERT_EQ(got.size(), slices.size() + 1);
    auto same = [](const std::vector<std::uint8_t>& sent, const std::vector<std::uint8_t>& came) {
        return sent.size() == came.size() && std::equal(sent.begin() + 4, sent.end(), came.begin() + 4);
    };
    EXPECT_TRUE(same(m1, got[0].message));
    for (std::size_t i = 0; i < slices.size(); ++i) EXPECT_TRUE(same(slices[i], got[i + 1].message)) << "slice " << i;
    EXPECT_TRUE(sent[0]);
    EXPECT_TRUE(Records(iop_[1]).empty()) << "no overrun";
}

// The SYSERR FIFO holds 64 records; more are lost.
TEST_F(ZicRulesTest, SyserrFifoHolds64Records) {
    Build(0, 1);
    BringUp(zic::PORT_READY);
    On(iop_[1], [&] {
        for (int i = 0; i < 70; ++i) ASSERT_EQ(ZicApiInsertAdapterFault(&iop_[1].adapter, 0, zic::FAULT_FORCE_WARNING, 0, 0), STATUS_SUCCESS);
    });
    EXPECT_EQ(Records(iop_[1]).size(), 64u);
    EXPECT_EQ(iop_[1].card->counters().syserrs, 70u);
}

}  // namespace
}  // namespace zictest
