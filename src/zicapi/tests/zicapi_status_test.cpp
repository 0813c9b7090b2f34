// How the card's status bits clear, and port-state changes that do not reach their state.
#include <gtest/gtest.h>

#include "platform/hal/hal.h"
#include "src/zicapi/tests/zic_fixture.h"

namespace zictest {
namespace {

class ZicStatusTest : public ZicSystem {};

// 0x10 / 0x20 go off when their queue is restarted with nothing left to scan; a message still in
// the window (not handed back) is posted again and sets the bit again.
TEST_F(ZicStatusTest, PortReceiveBitClearsWhenARestartLeavesNothingToScan) {
    Build(1, 1);
    BringUp(zic::PORT_ONLINE);
    Node& iop = iop_[1];
    On(ce_[1], [&] { ASSERT_EQ(Send(ce_[1], {MakeMessage(6, 1, 64, 1)}), STATUS_SUCCESS); });
    On(iop, [&] {
        ZIC_ADAPTER* a = &iop.adapter;
        ASSERT_TRUE(ZicApiTestCondition(a, 2));
        PUCHAR cursor = nullptr;
        ASSERT_EQ(Drain(iop, 1, &cursor).size(), 1u);  // copied out and handed back
        ASSERT_EQ(ZicApiRestartReceiveQueue(a, 1), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiWaitConditionPolled(a, ZIC_COND_RQ1_RESTARTED, 200), STATUS_SUCCESS);
        EXPECT_FALSE(ZicApiTestCondition(a, 2)) << "nothing left to scan: 0x10 is off";
        // Re-enabling the bit does not interrupt for the entry already taken.
        ZicApiEnableInterrupts(a, zic::ST_PORT1_RECEIVE);
        EXPECT_FALSE(platform::InterruptLineHeld(*iop.machine, kVector));
        ZicApiDisableInterrupts(a, zic::ST_PORT1_RECEIVE);
    });
    // A message taken but not handed back is posted again by the restart: 0x10 is on again.
    On(ce_[1], [&] { ASSERT_EQ(Send(ce_[1], {MakeMessage(6, 1, 64, 2)}), STATUS_SUCCESS); });
    On(iop, [&] {
        ZIC_ADAPTER* a = &iop.adapter;
        PUCHAR cursor = nullptr;
        ASSERT_EQ(ZicApiGetReceiveEntry(a, 1, &cursor, nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
        ZicApiAckInterrupts(a, zic::ST_PORT1_RECEIVE);
        ASSERT_EQ(ZicApiRestartReceiveQueue(a, 1), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiWaitConditionPolled(a, ZIC_COND_RQ1_RESTARTED, 200), STATUS_SUCCESS);
        EXPECT_TRUE(ZicApiTestCondition(a, 2));
        ZicApiEnableInterrupts(a, zic::ST_PORT1_RECEIVE);
        EXPECT_TRUE(platform::InterruptLineHeld(*iop.machine, kVector));
        ZicApiDisableInterrupts(a, zic::ST_PORT1_RECEIVE);
    });
}

// "Send complete" (0x8, condition 4) names the send under way: a new send DMA takes it back, so
// a polled sender's wait for condition 4 waits for that send.
TEST_F(ZicStatusTest, SendCompleteClearsWhenTheNextSendStarts) {
    Build(1, 1);
    BringUp(zic::PORT_ONLINE);
    Node& ce = ce_[1];
    On(ce, [&] {
        ZIC_ADAPTER* a = &ce.adapter;
        ASSERT_EQ(Send(ce, {MakeMessage(6, 1, 64, 1)}), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiWaitConditionPolled(a, ZIC_COND_SEND_COMPLETE, 10), STATUS_SUCCESS);
        // 200 KB at the link's rate: about 2 ms on the wire.
        const auto big = MakeMessage(6, 1, 200 * 1024, 2);
        std::uint8_t* copy = ce.arena.Take(big.size());
        std::memcpy(copy, big.data(), big.size());
        std::uint8_t* chain = ce.arena.Take(8 * 64, 8);
        std::uint8_t* cursor = chain;
        ULONG room = 64;
        ASSERT_EQ(ZicApiBuildDmaEntries(a, reinterpret_cast<ULONG_PTR>(copy), static_cast<ULONG>(big.size()), ZIC_DMA_VIRTUAL,
                                        &cursor, &room, ZIC_DMA_ANY_ALIGNMENT, TRUE), STATUS_SUCCESS);
        const sim::TimeNs start = Now();
        ZicApiStartSendDma(a, ce.Phys(chain));
        EXPECT_FALSE(ZicApiTestCondition(a, ZIC_COND_SEND_COMPLETE)) << "the next send is busy";
        ASSERT_EQ(ZicApiWaitConditionPolled(a, ZIC_COND_SEND_COMPLETE, 100), STATUS_SUCCESS);
        EXPECT_GE(Now() - start, sim::kNsPerMs);
    });
}

// Channel-status bit 30 (the port failed while a message arrived, read as 0x2 in the detailed
// receive status) stays until the port is opened again.
TEST_F(ZicStatusTest, PortFailedBitClearsWhenThePortIsOpenedAgain) {
    Build(1, 1);
    BringUp(zic::PORT_ONLINE);
    Node& iop = iop_[1];
    On(iop, [&] { ASSERT_EQ(ZicApiEnableFeatures(&iop.adapter, ZIC_FEATURE_PARTIAL_RECEIVE), STATUS_SUCCESS); });
    Spawn(*ce_[1].machine, 12, [&] { Send(ce_[1], {MakeMessage(6, 1, 200 * 1024, 3)}); });
    On(iop, [&] {
        ZIC_ADAPTER* a = &iop.adapter;
        ASSERT_EQ(ZicApiWaitConditionPolled(a, 2, 100), STATUS_SUCCESS);
        fabric_.PullCable(1, 1);
        ZicApiDelay(a, 1000);
        for (int read = 0; read < 2; ++read) {
            ULONG bits = 0;
            ASSERT_EQ(ZicApiGetPortStatusBits(a, 1, &bits, TRUE), STATUS_SUCCESS);
            EXPECT_EQ(bits, 0x2u) << "read " << read << ": until the port is opened again";
        }
        fabric_.PlugCable(1, 1);
        ULONG reached = 0;
        ASSERT_EQ(ZicApiSetPortState(a, 1, zic::PORT_READY, &reached), STATUS_SUCCESS);
        ULONG bits = 0;
        ZicApiGetPortStatusBits(a, 1, &bits, TRUE);
        EXPECT_EQ(bits, 0x2u) << "Ready does not carry traffic: not yet opened";
        ASSERT_EQ(ZicApiSetPortState(a, 1, zic::PORT_ONLINE, &reached), STATUS_SUCCESS);
        ASSERT_EQ(reached, zic::PORT_ONLINE);
        ZicApiGetPortStatusBits(a, 1, &bits, TRUE);
        EXPECT_EQ(bits, 0u);
    });
}

// A port goes Online or Active only over a link that can carry it. IOP1's port 1 (to CE1) is
// commanded from Ready; CE1's port 1 is in `peerState`, the cable and CE1's card as given.
struct PortCase {
    const char* what;
    bool cableIn;
    bool peerPowered;
    ULONG peerState;
    ULONG target;
    ULONG reached;
};
const PortCase kPortCases[] = {
    {"peer Ready, to Online", true, true, zic::PORT_READY, zic::PORT_ONLINE, zic::PORT_ONLINE},
    {"peer Ready, to Active", true, true, zic::PORT_READY, zic::PORT_ACTIVE, zic::PORT_ACTIVE},
    {"peer Online, to Active", true, true, zic::PORT_ONLINE, zic::PORT_ACTIVE, zic::PORT_ACTIVE},
    {"peer Active, to Online", true, true, zic::PORT_ACTIVE, zic::PORT_ONLINE, zic::PORT_ONLINE},
    {"peer disabled, to Online", true, true, zic::PORT_DISABLED, zic::PORT_ONLINE, zic::PORT_READY},
    {"peer disabled, to Active", true, true, zic::PORT_DISABLED, zic::PORT_ACTIVE, zic::PORT_READY},
    {"peer disabled, to Ready", true, true, zic::PORT_DISABLED, zic::PORT_READY, zic::PORT_READY},
    {"cable out, to Online", false, true, zic::PORT_READY, zic::PORT_ONLINE, zic::PORT_READY},
    {"cable out, to Active", false, true, zic::PORT_ONLINE, zic::PORT_ACTIVE, zic::PORT_READY},
    {"cable out, to Ready", false, true, zic::PORT_READY, zic::PORT_READY, zic::PORT_READY},
    {"cable out, to disabled", false, true, zic::PORT_READY, zic::PORT_DISABLED, zic::PORT_DISABLED},
    {"peer off, to Online", true, false, zic::PORT_READY, zic::PORT_ONLINE, zic::PORT_READY},
    {"peer off, to Active", true, false, zic::PORT_ACTIVE, zic::PORT_ACTIVE, zic::PORT_READY},
    {"peer off, to disabled", true, false, zic::PORT_READY, zic::PORT_DISABLED, zic::PORT_DISABLED},
};

class ZicPortStateTest : public ZicSystem, public ::testing::WithParamInterface<int> {};

TEST_P(ZicPortStateTest, StateReached) {
    const PortCase& c = kPortCases[GetParam()];
    SCOPED_TRACE(c.what);
    Build(1, 1);
    BringUp(zic::PORT_READY);
    On(ce_[1], [&] {
        ULONG reached = 9;
        ASSERT_EQ(ZicApiSetPortState(&ce_[1].adapter, 1, c.peerState, &reached), STATUS_SUCCESS);
        ASSERT_EQ(reached, c.peerState);
    });
    if (!c.cableIn) fabric_.PullCable(1, 1);
    if (!c.peerPowered) fabric_.PowerLoss(*ce_[1].card);
    On(iop_[1], [&] {
        ULONG reached = 9, state = 9;
        ASSERT_EQ(ZicApiSetPortState(&iop_[1].adapter, 1, c.target, &reached), STATUS_SUCCESS);
        EXPECT_EQ(reached, c.reached);
        ASSERT_EQ(ZicApiGetPortState(&iop_[1].adapter, 1, &state), STATUS_SUCCESS);
        EXPECT_EQ(state, c.reached);
    });
}
INSTANTIATE_TEST_SUITE_P(Cases, ZicPortStateTest, ::testing::Range(0, static_cast<int>(std::size(kPortCases))));

// A card still coming out of a reset refuses port changes as busy (0xC7D00004) and keeps its
// ports as they were; once ready it takes them.
TEST_F(ZicStatusTest, PortChangeDuringAResetIsRefusedAsBusy) {
    Build(1, 1);
    BringUp(zic::PORT_READY);
    On(iop_[1], [&] {
        ZIC_ADAPTER* a = &iop_[1].adapter;
        ZicApiSetControlBit31(a);
        ULONG reached = 9, state = 9;
        EXPECT_EQ(ZicApiSetPortState(a, 1, zic::PORT_ONLINE, &reached), STATUS_ZICAPI_REFUSED);
        EXPECT_EQ(reached, 9u);
        ASSERT_EQ(ZicApiGetPortState(a, 1, &state), STATUS_SUCCESS);
        EXPECT_EQ(state, zic::PORT_DISABLED) << "the reset left it disabled; the refused change did nothing";
        ASSERT_EQ(ZicApiWaitConditionPolled(a, ZIC_COND_READY, 10), STATUS_SUCCESS);
        EXPECT_EQ(ZicApiSetPortState(a, 1, zic::PORT_ONLINE, &reached), STATUS_SUCCESS);
        EXPECT_EQ(reached, zic::PORT_ONLINE);
    });
}

// DMA takes virtual time: a receive list fills the host's buffer as its bytes move, and a send
// chain is read as its messages leave, so a buffer read before "done" or changed before "send
// done" shows it.
TEST_F(ZicStatusTest, DmaMovesBytesInVirtualTime) {
    Build(1, 1);
    BringUp(zic::PORT_ONLINE);
    Node& ce = ce_[1];
    Node& iop = iop_[1];
    // Two messages in one chain; the second's buffer is changed just after the send starts.
    auto first = MakeMessage(6, 1, 100 * 1024, 1);
    auto second = MakeMessage(6, 1, 64, 2);
    On(ce, [&] {
        ZIC_ADAPTER* a = &ce.adapter;
        std::uint8_t* b1 = ce.arena.Take(first.size());
        std::uint8_t* b2 = ce.arena.Take(second.size());
        std::memcpy(b1, first.data(), first.size());
        std::memcpy(b2, second.data(), second.size());
        std::uint8_t* chain = ce.arena.Take(8 * 8, 8);
        std::uint8_t* cursor = chain;
        ULONG room = 8;
        ASSERT_EQ(ZicApiBuildDmaEntries(a, reinterpret_cast<ULONG_PTR>(b1), static_cast<ULONG>(first.size()), ZIC_DMA_VIRTUAL,
                                        &cursor, &room, ZIC_DMA_ANY_ALIGNMENT, FALSE), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiBuildDmaEntries(a, reinterpret_cast<ULONG_PTR>(b2), static_cast<ULONG>(second.size()), ZIC_DMA_VIRTUAL,
                                        &cursor, &room, ZIC_DMA_ANY_ALIGNMENT, TRUE), STATUS_SUCCESS);
        ZicApiStartSendDma(a, ce.Phys(chain));
        ZicApiDelay(a, 20);  // 2 us: the first message is on its way, the second not yet read
        b2[40] ^= 0xFF;
        ASSERT_EQ(ZicApiWaitConditionPolled(a, 10, 100), STATUS_SUCCESS);
    });
    second[40] ^= 0xFF;
    On(iop, [&] {
        ZIC_ADAPTER* a = &iop.adapter;
        PUCHAR cursor = nullptr;
        ULONG packet = 0, end = 0;
        ASSERT_EQ(ZicApiGetReceiveEntry(a, 1, &cursor, &packet, &end, nullptr, nullptr), STATUS_SUCCESS);
        // Copy the 100 KB message out and look at the buffer while the list runs.
        const ULONG bytes = static_cast<ULONG>(first.size());
        std::uint8_t* buffer = iop.arena.Take(bytes + 8);
        std::uint8_t* chain = iop.arena.Take(8 * 8, 8);
        std::uint8_t* c = chain;
        ULONG room = 8;
        ASSERT_EQ(ZicApiBuildDmaEntries(a, reinterpret_cast<ULONG_PTR>(buffer), bytes + 8, ZIC_DMA_VIRTUAL, &c, &room,
                                        ZIC_DMA_ANY_ALIGNMENT, TRUE), STATUS_SUCCESS);
        ZicDmaList list;
        ZicApiInitDmaList(a, &list, 1, iop.arena.Take(64), 64);
        ASSERT_EQ(ZicApiAddDmaSegment(&list, iop.Phys(chain), packet, 0, 0, bytes, nullptr), STATUS_SUCCESS);
        ZicApiAckInterrupts(a, 0x2);
        const sim::TimeNs start = Now();
        ASSERT_EQ(ZicApiStartDmaList(a, &list), STATUS_SUCCESS);
        ZicApiDelay(a, 1000);  // 100 us: about 10 KB moved
        EXPECT_FALSE(ZicApiTestCondition(a, 8));
        EXPECT_TRUE(std::equal(first.begin() + 4, first.begin() + 4096, buffer + 4)) << "the head is there";
        EXPECT_EQ(std::count(buffer + bytes - 4096, buffer + bytes, 0), 4096) << "the tail is not yet";
        ASSERT_EQ(ZicApiWaitConditionPolled(a, 8, 100), STATUS_SUCCESS);
        EXPECT_GE(Now() - start, sim::kNsPerMs) << "100 KB at the DMA rate";
        EXPECT_TRUE(std::equal(first.begin() + 4, first.end(), buffer + 4));
        ZicApiSetReceiveQueueReadPointer(a, 1, end);
        auto rest = Drain(iop, 1, &cursor);
        ASSERT_EQ(rest.size(), 1u);
        EXPECT_TRUE(std::equal(second.begin() + 4, second.end(), rest[0].message.begin() + 4))
            << "the second message went out as the buffer stood when it was read";
    });
}

}  // namespace
}  // namespace zictest
