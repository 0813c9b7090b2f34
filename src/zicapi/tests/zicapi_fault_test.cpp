// Fault insertion (command 20) as the transports' callers use it: the CE's fault-insertion masks
// set and cleared from an IOP, the card's own faults, and the ids and bits it refuses.
#include <gtest/gtest.h>

#include "include/syserr.h"
#include "src/zicapi/tests/zic_fixture.h"

namespace zictest {
namespace {

class ZicFaultTest : public ZicSystem {
public:
    using ZicSystem::Received;
    // The case table's actions reach the system through these.
    using ZicSystem::ce_;
    using ZicSystem::iop_;
    using ZicSystem::On;
    using ZicSystem::Send;
    using vlxtest::WorldFixture::RunFor;
    using vlxtest::WorldFixture::Spawn;
    void SetUp() override {
        Build(2, 2);
        BringUp(zic::PORT_ACTIVE);
    }
    // {kind, ports involved} of every SYSERR record the node's card holds, in order.
    std::vector<std::pair<int, int>> Kinds(Node& n) {
        std::vector<std::pair<int, int>> out;
        const std::size_t body = n.role == ZIC_ROLE_IOP ? kIopRecordBody : 4;
        for (const auto& r : Syserrs(n)) {
            if (r.size() < body + 8) continue;
            out.emplace_back(r[body + 4], r[body + 6]);
        }
        return out;
    }
    NTSTATUS Insert(Node& n, ULONG mode, ULONG id, ULONG flags, ULONG parameter) {
        NTSTATUS s = 0;
        On(n, [&] { s = ZicApiInsertAdapterFault(&n.adapter, mode, id, flags, parameter); });
        RunFor(sim::kNsPerMs);  // a forwarded fault crosses the cable
        return s;
    }
    std::pair<ULONGLONG, ULONGLONG> Masks(Node& n) {
        ULONGLONG persistent = 0, armed = 0;
        On(n, [&] { EXPECT_EQ(ZicApiReadFistMasks(&n.adapter, &persistent, &armed), STATUS_SUCCESS); });
        return {armed, persistent};
    }
    std::size_t Delivered(Node& n, ULONG q, std::vector<Received>* got = nullptr) {
        std::vector<Received> r;
        On(n, [&] {
            PUCHAR cursor = nullptr;
            r = Drain(n, q, &cursor);
            ZicApiRestartReceiveQueue(&n.adapter, q);
        });
        RunFor(sim::kNsPerMs);
        if (got != nullptr) *got = r;
        return r.size();
    }
};

// Ids 80, 81 and 82 set and clear bits of a CE card's armed (0x48) and persistent (0x50) masks:
// mode 1 arms once, mode 2 for good; bits 32-63 live in the masks' high words.
TEST_F(ZicFaultTest, CeFaultInsertionMasksAreSetAndClearedFromAnIop) {
    Node& iop = iop_[1];
    struct Step {
        const char* what;
        ULONG mode, id, flags, bit;
        NTSTATUS status;
        int ce;
        ULONGLONG armed, persistent;  // of that CE's card afterwards
    } steps[] = {
        {"bit 3 once on CE1", 1, zic::FAULT_SET_FIST_BIT, 0x1, 3, STATUS_SUCCESS, 1, 1ull << 3, 0},
        {"bit 40 for good on CE1", 2, zic::FAULT_SET_FIST_BIT, 0x1, 40, STATUS_SUCCESS, 1, 1ull << 3 | 1ull << 40, 1ull << 40},
        {"bit 63 for good on CE1", 2, zic::FAULT_SET_FIST_BIT, 0x1, 63, STATUS_SUCCESS, 1,
         1ull << 3 | 1ull << 40 | 1ull << 63, 1ull << 40 | 1ull << 63},
        {"bit 64 does not exist", 2, zic::FAULT_SET_FIST_BIT, 0x1, 64, STATUS_ZICAPI_INVALID_ARGUMENT, 1,
         1ull << 3 | 1ull << 40 | 1ull << 63, 1ull << 40 | 1ull << 63},
        {"clear bit 40 on CE1", 0, zic::FAULT_CLEAR_FIST_BIT, 0x1, 40, STATUS_SUCCESS, 1, 1ull << 3 | 1ull << 63, 1ull << 63},
        {"clear bit 65 refused", 0, zic::FAULT_CLEAR_FIST_BIT, 0x1, 65, STATUS_ZICAPI_INVALID_ARGUMENT, 1,
         1ull << 3 | 1ull << 63, 1ull << 63},
        {"bit 5 on CE2 through port 2", 1, zic::FAULT_SET_FIST_BIT, 0x2, 5, STATUS_SUCCESS, 2, 1ull << 5, 0},
        {"an unknown id", 2, 99, 0x1, 1, STATUS_ZICAPI_INVALID_ARGUMENT, 1, 1ull << 3 | 1ull << 63, 1ull << 63},
        {"clear all on CE1", 0, zic::FAULT_CLEAR_FIST_ALL, 0x1, 0, STATUS_SUCCESS, 1, 0, 0},
        {"CE2 untouched by CE1's clear", 0, zic::FAULT_CLEAR_FIST_ALL, 0x1, 0, STATUS_SUCCESS, 2, 1ull << 5, 0},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        const std::size_t before = iop.card->FaultInsertions().size();
        EXPECT_EQ(Insert(iop, st.mode, st.id, st.flags, st.bit), st.status);
        if (st.status != STATUS_SUCCESS) { EXPECT_EQ(iop.card->FaultInsertions().size(), before) << "a refusal keeps nothing"; }
        const auto [armed, persistent] = Masks(ce_[st.ce]);
        EXPECT_EQ(armed, st.armed);
        EXPECT_EQ(persistent, st.persistent);
    }
    // The CE transport clears a point it has fired: in both masks, high words included.
    Insert(iop, 2, zic::FAULT_SET_FIST_BIT, 0x1, 33);
    On(ce_[1], [&] { ZicApiClearFistPoints(&ce_[1].adapter, 1ull << 33); });
    EXPECT_EQ(Masks(ce_[1]), (std::pair<ULONGLONG, ULONGLONG>{0, 0}));
    // Flags 0x2 with port 2 only Ready: the library refuses before the card sees it.
    On(iop, [&] { ASSERT_EQ(ZicApiSetPortState(&iop.adapter, 2, zic::PORT_READY, nullptr), STATUS_SUCCESS); });
    EXPECT_EQ(Insert(iop, 1, zic::FAULT_SET_FIST_BIT, 0x2, 6), STATUS_ZICAPI_INVALID_ARGUMENT);
    EXPECT_EQ(Masks(ce_[2]).first, 1ull << 5);
}

// Each fault the card acts on, armed once on the card named, and what then shows.
struct FaultCase {
    const char* what;
    UCHAR id;
    int target;  // 0 IOP1's own card, 1 CE1's card through IOP1's port 1
    ULONG mode;  // 1 once, 2 until cleared
    void (*act)(ZicFaultTest& t);
};

const FaultCase kFaultCases[] = {
    {"hang: the next command is never answered", zic::FAULT_HANG, 0, 1, [](ZicFaultTest& t) {
         t.On(t.iop_[1], [&] {
             ULONG v = 0;
             EXPECT_EQ(ZicApiReadStatusWord(&t.iop_[1].adapter, 1, &v), STATUS_ZICAPI_TIMEOUT);
             EXPECT_EQ(ZicApiReadStatusWord(&t.iop_[1].adapter, 1, &v), STATUS_ZICAPI_WRONG_STATE) << "still hung";
             ASSERT_EQ(t.iop_[1].Initialize(), STATUS_SUCCESS) << "a reset ends it";
         });
     }},
    {"priority overflow: the next message is lost as an overrun", zic::FAULT_PRIORITY_OVERFLOW, 0, 1, [](ZicFaultTest& t) {
         std::vector<std::uint8_t> m(20, 0x11);
         ULONG cw = 0;
         ZicApiMakeControlWord(&cw, 4, 1, 16, 0);
         std::memcpy(m.data(), &cw, 4);
         t.On(t.ce_[1], [&] { EXPECT_EQ(ZicApiSendPriorityMessage(&t.ce_[1].adapter, m.data(), 20), STATUS_SUCCESS); });
         t.On(t.ce_[1], [&] { EXPECT_EQ(ZicApiSendPriorityMessage(&t.ce_[1].adapter, m.data(), 20), STATUS_SUCCESS); });
         EXPECT_EQ(t.Kinds(t.iop_[1]), (std::vector<std::pair<int, int>>{{ZIC_RECEIVE_QUEUE_OVERRUN, 1}}));
         t.On(t.iop_[1], [&] {
             std::uint8_t buf[64];
             ULONG length = 0;
             EXPECT_EQ(ZicApiReadPriorityMessage(&t.iop_[1].adapter, buf, sizeof buf, &length), STATUS_SUCCESS);
             EXPECT_EQ(ZicApiReadPriorityMessage(&t.iop_[1].adapter, buf, sizeof buf, &length), STATUS_ZICAPI_NOTHING_THERE)
                 << "only the second arrived";
         });
     }},
    {"port transition: the next change to Online fails", zic::FAULT_PORT_TRANSITION, 0, 1, [](ZicFaultTest& t) {
         t.On(t.iop_[1], [&] {
             ZIC_ADAPTER* a = &t.iop_[1].adapter;
             ULONG reached = 0;
             ASSERT_EQ(ZicApiSetPortState(a, 1, zic::PORT_READY, &reached), STATUS_SUCCESS);
             ASSERT_EQ(ZicApiSetPortState(a, 1, zic::PORT_ONLINE, &reached), STATUS_SUCCESS);
             EXPECT_EQ(reached, zic::PORT_READY);
             ASSERT_EQ(ZicApiSetPortState(a, 1, zic::PORT_ONLINE, &reached), STATUS_SUCCESS);
             EXPECT_EQ(reached, zic::PORT_ONLINE) << "once";
         });
         EXPECT_EQ(t.Kinds(t.iop_[1]), (std::vector<std::pair<int, int>>{{ZIC_PORT_TRANSITION_ERROR, 1}}));
     }},
    {"PCI error on the next receive DMA", zic::FAULT_PCI_RECEIVE_DMA, 0, 1, [](ZicFaultTest& t) {
         t.On(t.ce_[1], [&] { EXPECT_EQ(t.Send(t.ce_[1], {MakeMessage(6, 1, 64, 1)}), STATUS_SUCCESS); });
         std::vector<ZicFaultTest::Received> got;
         EXPECT_EQ(t.Delivered(t.iop_[1], 1, &got), 1u);
         ASSERT_EQ(got.size(), 1u);
         EXPECT_EQ(std::count(got[0].message.begin(), got[0].message.end(), 0), static_cast<long>(got[0].message.size()))
             << "nothing written";
         t.On(t.iop_[1], [&] {
             ULONG bits = 0;
             ZicApiGetPortStatusBits(&t.iop_[1].adapter, 1, &bits, FALSE);
             EXPECT_EQ(bits, 0x10u);
         });
         EXPECT_EQ(t.Kinds(t.iop_[1]), (std::vector<std::pair<int, int>>{{ZIC_PCI, 0}}));
     }},
    {"PCI error on a CE card's next send DMA", zic::FAULT_PCI_SEND_DMA, 1, 1, [](ZicFaultTest& t) {
         t.On(t.ce_[1], [&] {
             EXPECT_EQ(t.Send(t.ce_[1], {MakeMessage(6, 1, 64, 1)}), STATUS_SUCCESS);
             EXPECT_EQ(ZicApiGetSendDmaStatus(&t.ce_[1].adapter), 2u);
         });
         EXPECT_EQ(t.Kinds(t.ce_[1]), (std::vector<std::pair<int, int>>{{ZIC_PCI, 0}}));
         EXPECT_EQ(t.Delivered(t.iop_[1], 1), 0u);
     }},
    {"PCI error on a host access to the windows", zic::FAULT_PCI_HOST_ACCESS, 0, 1, [](ZicFaultTest& t) {
         std::uint8_t b[8] = {};
         EXPECT_TRUE(t.iop_[1].card->ReadMemory(zic::kWindow1Base, b));
         EXPECT_EQ(std::count(b, b + 8, 0xFF), 8);
         EXPECT_EQ(t.iop_[1].card->ReadMemory32(zic::kControlArea), zic::kControlSignature) << "the control area is not hit";
         EXPECT_TRUE(t.iop_[1].card->ReadMemory(zic::kWindow1Base, b));
         EXPECT_EQ(std::count(b, b + 8, 0), 8) << "once";
         EXPECT_EQ(t.Kinds(t.iop_[1]), (std::vector<std::pair<int, int>>{{ZIC_PCI, 0}}));
     }},
    {"compare: the next equal pair miscompares", zic::FAULT_COMPARE, 0, 1, [](ZicFaultTest& t) {
         const auto m = MakeMessage(6, 8, 40, 5);
         t.On(t.ce_[1], [&] { t.Send(t.ce_[1], {m}); });
         t.On(t.ce_[2], [&] { t.Send(t.ce_[2], {m}); });
         EXPECT_EQ(t.Kinds(t.iop_[1]), (std::vector<std::pair<int, int>>{{ZIC_COMPARE, 3}}));
         EXPECT_EQ(t.Delivered(t.iop_[1], 1), 0u);
         EXPECT_EQ(t.Delivered(t.iop_[2], 1), 1u) << "IOP2's card compares on its own";
     }},
    {"data CRC: the body arrives damaged", zic::FAULT_DATA_CRC, 0, 1, [](ZicFaultTest& t) {
         const auto m = MakeMessage(6, 1, 64, 6);
         t.On(t.ce_[1], [&] { t.Send(t.ce_[1], {m}); });
         std::vector<ZicFaultTest::Received> got;
         ASSERT_EQ(t.Delivered(t.iop_[1], 1, &got), 1u);
         const auto& r = got[0].message;
         EXPECT_TRUE(ZeroSumValid(std::span(r.data() + 4, 36)));
         ULONG bodySum = 0;
         std::memcpy(&bodySum, r.data() + 32, 4);
         EXPECT_NE(ZicApiChecksum(r.data() + 40, static_cast<ULONG>(r.size() - 40), nullptr, 0, nullptr, 0), bodySum);
     }},
    {"header CRC: the header arrives damaged", zic::FAULT_HEADER_CRC, 0, 1, [](ZicFaultTest& t) {
         t.On(t.ce_[1], [&] { t.Send(t.ce_[1], {MakeMessage(6, 1, 64, 7)}); });
         std::vector<ZicFaultTest::Received> got;
         ASSERT_EQ(t.Delivered(t.iop_[1], 1, &got), 1u);
         EXPECT_FALSE(ZeroSumValid(std::span(got[0].message.data() + 4, 36)));
     }},
    {"framing: the frame is refused and reported", zic::FAULT_FRAMING, 0, 1, [](ZicFaultTest& t) {
         t.On(t.ce_[1], [&] { t.Send(t.ce_[1], {MakeMessage(6, 1, 64, 8)}); });
         EXPECT_EQ(t.Delivered(t.iop_[1], 1), 0u);
         EXPECT_EQ(t.Kinds(t.iop_[1]), (std::vector<std::pair<int, int>>{{ZIC_GENERAL_PROTOCOL, 1}}));
         t.RunFor(200 * sim::kNsPerMs);
         EXPECT_EQ(t.ce_[1].card->counters().ackTimeouts, 1u) << "never acknowledged";
     }},
    {"REFNUM: the frame is refused unreported", zic::FAULT_REFNUM, 0, 1, [](ZicFaultTest& t) {
         t.On(t.ce_[1], [&] { t.Send(t.ce_[1], {MakeMessage(6, 1, 64, 9)}); });
         EXPECT_EQ(t.Delivered(t.iop_[1], 1), 0u);
         EXPECT_TRUE(t.Kinds(t.iop_[1]).empty());
         t.RunFor(200 * sim::kNsPerMs);
         EXPECT_EQ(t.ce_[1].card->counters().ackTimeouts, 1u);
         EXPECT_EQ(t.iop_[1].card->counters().framesBad, 1u);
     }},
    {"no XON (until cleared): the held sender times out (SYSERR 9)", zic::FAULT_NO_XON, 0, 2, [](ZicFaultTest& t) {
         std::vector<std::vector<std::uint8_t>> big;
         for (int i = 0; i < 9; ++i) big.push_back(MakeMessage(6, 1, 255 * 1024, static_cast<std::uint8_t>(i)));
         t.Spawn(*t.ce_[1].machine, 12, [&] { t.Send(t.ce_[1], big, 1); });
         t.RunFor(20 * sim::kNsPerMs);
         EXPECT_GE(t.iop_[1].card->counters().xoffSent, 1u);
         EXPECT_LT(t.Delivered(t.iop_[1], 1), 9u) << "the window is freed; the rest stays held";
         EXPECT_EQ(t.iop_[1].card->counters().xonSent, 0u);
         t.RunFor(230 * sim::kNsPerMs);  // time-out 4 (225 ms) without an XON
         EXPECT_EQ(t.Kinds(t.ce_[1]), (std::vector<std::pair<int, int>>{{ZIC_HARDWARE_XOFF_TMO, 1}}));
     }},
};

class ZicFaultCase : public ZicFaultTest, public ::testing::WithParamInterface<int> {};

TEST_P(ZicFaultCase, ActsOnce) {
    const FaultCase& c = kFaultCases[GetParam()];
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Insert(iop_[1], c.mode, c.id, c.target == 0 ? 0 : static_cast<ULONG>(c.target), 0), STATUS_SUCCESS);
    c.act(*this);
}
INSTANTIATE_TEST_SUITE_P(Cases, ZicFaultCase, ::testing::Range(0, static_cast<int>(std::size(kFaultCases))));

}  // namespace
}  // namespace zictest
