// The IOP card's commands beyond messages: the freeze of the CE links (7, 8, 10) and its
// failures, the CE synchronisation (5, 6) and the compare restart (9), fault insertion that
// reaches a CE card, the input time-out, and the metacontrol exchange between twin CE cards.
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

class ZicFreezeTest : public ZicSystem {
protected:
    void SetUp() override {
        Build(2, 2);
        BringUp(zic::PORT_ACTIVE);
    }
    // The records of one kind, each as control word and body: an IOP card's SYSERR packet must
    // carry a sound PacketHeader (taken out here), every body a sound checksum.
    std::vector<std::vector<std::uint8_t>> OfKind(Node& n, USHORT kind) {
        std::vector<std::vector<std::uint8_t>> out;
        for (auto& r : Syserrs(n)) {
            if (n.role == ZIC_ROLE_IOP) {
                EXPECT_EQ(r.size(), kIopRecordBody + SyserrRecord::kSize);
                if (r.size() != kIopRecordBody + SyserrRecord::kSize) continue;
                EXPECT_TRUE(PacketHeaderChecksumValid(std::span(r.data() + 4, PacketHeader::kSize)));
                EXPECT_EQ(Word(r.data(), 4), PACKET_KIND_SYSERR);
                EXPECT_EQ(Word(r.data(), 8), SyserrRecord::kSize);
                r.erase(r.begin() + 4, r.begin() + kIopRecordBody);
            }
            EXPECT_EQ(r.size(), 4 + SyserrRecord::kSize);
            SyserrRecord rec;
            EXPECT_EQ(SyserrRecord::Decode(std::span(r.data() + 4, SyserrRecord::kSize), &rec), STATUS_SUCCESS);
            EXPECT_TRUE(rec.ChecksumValid());
            if (rec.kind == kind) out.push_back(std::move(r));
        }
        return out;
    }
    ULONG StatusWord(Node& n, ULONG index) {
        ULONG v = 0;
        On(n, [&] { EXPECT_EQ(ZicApiReadStatusWord(&n.adapter, index, &v), STATUS_SUCCESS); });
        return v;
    }
    ULONG RoleStatus(Node& n) {
        ULONG v = 0;
        On(n, [&] { v = ZicApiGetRoleStatus(&n.adapter); });
        return v;
    }
    NTSTATUS Command(Node& n, ULONG code) {
        NTSTATUS s = 0;
        On(n, [&] {
            if (code == 7) s = ZicApiCommand7(&n.adapter);
            else if (code == 8) s = ZicApiCommand8(&n.adapter);
            else s = ZicApiAdapterCommand(&n.adapter, code);
        });
        return s;
    }
    std::size_t Entries(Node& n, ULONG q) {
        std::size_t count = 0;
        On(n, [&] {
            PUCHAR cursor = nullptr;
            count = Drain(n, q, &cursor).size();
            ZicApiRestartReceiveQueue(&n.adapter, q);
        });
        RunFor(sim::kNsPerMs);
        return count;
    }
    // A freeze frame put on a cable as if the far card had sent it.
    void InjectFreeze(int ce, int iop, int fromEnd, ULONG op) {
        sim::Link::Frame f(zic::kFrameHeader + 4, 0);
        f[0] = zic::FRAME_FREEZE;
        std::memcpy(f.data() + zic::kFrameHeader, &op, 4);
        fabric_.Cable(ce, iop)->Send(fromEnd, std::move(f));
        RunFor(sim::kNsPerMs);
    }
};

TEST_F(ZicFreezeTest, FreezeHoldsTheCeDataStreamUntilReleased) {
    ASSERT_EQ(Command(iop_[1], 7), STATUS_SUCCESS);
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(RoleStatus(iop_[1]), 5u);  // frozen, CEs held
    EXPECT_EQ(Command(iop_[1], 7), STATUS_ZICAPI_WRONG_STATE);
    EXPECT_EQ(Command(iop_[1], 8), STATUS_ZICAPI_WRONG_STATE);  // nothing left to cancel
    const ULONG w2 = StatusWord(iop_[1], 2);
    EXPECT_EQ(w2 & 0x180, 0x100u);
    EXPECT_EQ((w2 >> 22) & 3, 3u);  // freeze active on both ports
    EXPECT_EQ(StatusWord(iop_[1], 3), 3u | 3u << 3);  // asked both, both answered
    EXPECT_EQ(StatusWord(iop_[1], 4), 3u << 9);
    EXPECT_EQ(RoleStatus(iop_[2]), 0u);  // the other IOP card holds nothing
    EXPECT_EQ(StatusWord(ce_[1], 3), 1u | 1u << 3 | 1u << 21);  // asked by IOP1, answered, host held
    EXPECT_EQ(StatusWord(ce_[1], 4), 1u << 9);

    // Data stays on the CE; priority traffic passes.
    On(ce_[1], [&] {
        EXPECT_EQ(Send(ce_[1], {MakeMessage(6, 1, 40, 5)}, 20), STATUS_ZICAPI_TIMEOUT);
        const auto p = MakeMessage(4, 1, 40, 9);
        EXPECT_EQ(ZicApiSendPriorityMessage(&ce_[1].adapter, p.data(), static_cast<ULONG>(p.size())), STATUS_SUCCESS);
    });
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(Entries(iop_[1], 1), 0u);
    On(iop_[1], [&] { EXPECT_TRUE(ZicApiTestCondition(&iop_[1].adapter, 1)); });

    ASSERT_EQ(Command(iop_[1], 10), STATUS_SUCCESS);
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(RoleStatus(iop_[1]), 0u);
    EXPECT_EQ(StatusWord(ce_[1], 3), 0u);
    EXPECT_EQ(Entries(iop_[1], 1), 1u);  // the held message went on
    EXPECT_TRUE(Syserrs(iop_[1]).empty());
    EXPECT_TRUE(Syserrs(ce_[1]).empty());
}

// A CE's send that the freeze holds before any of it left can be taken back, so that the card's
// send side is free for the CE's own priority sends; started again, it is held as before and
// leaves once, at the release. A send of which a message has left cannot be taken back.
TEST_F(ZicFreezeTest, AHeldSendIsTakenBackAndStartedAgainWhole) {
    ASSERT_EQ(Command(iop_[1], 7), STATUS_SUCCESS);
    RunFor(sim::kNsPerMs);
    Node& ce = ce_[1];
    std::uint8_t* chain = ce.arena.Take(8 * 5, 8);
    On(ce, [&] {
        const auto m = MakeMessage(6, 1, 40, 5);
        std::uint8_t* copy = ce.arena.Take(m.size());
        std::memcpy(copy, m.data(), m.size());
        PUCHAR cursor = chain;
        ULONG remaining = 5;
        ASSERT_EQ(ZicApiBuildDmaEntries(&ce.adapter, reinterpret_cast<ULONG_PTR>(copy), static_cast<ULONG>(m.size()),
                                        ZIC_DMA_VIRTUAL, &cursor, &remaining, ZIC_DMA_ANY_ALIGNMENT, TRUE),
                  STATUS_SUCCESS);
        ZicApiStartSendDma(&ce.adapter, ce.Phys(chain));
    });
    RunFor(sim::kNsPerMs);
    On(ce, [&] {
        EXPECT_EQ(ZicApiGetSendDmaStatus(&ce.adapter) & 1, 1u);
        EXPECT_TRUE(ZicApiWithdrawSendDma(&ce.adapter));
        EXPECT_EQ(ZicApiGetSendDmaStatus(&ce.adapter), 0u);
        EXPECT_FALSE(ZicApiTestCondition(&ce.adapter, 10));
        // The send side is free: a priority message goes by DMA while the freeze holds data.
        EXPECT_EQ(Send(ce, {MakeMessage(4, 1, 40, 9)}, 20), STATUS_SUCCESS);
        ZicApiStartSendDma(&ce.adapter, ce.Phys(chain));
    });
    EXPECT_EQ(ce.card->counters().sendsWithdrawn, 1u);
    RunFor(sim::kNsPerMs);
    On(ce, [&] { EXPECT_EQ(ZicApiGetSendDmaStatus(&ce.adapter) & 1, 1u); });
    EXPECT_EQ(Entries(iop_[1], 1), 0u);

    // A chain whose priority message has left, its data message held, stays on the card.
    ASSERT_EQ(Command(iop_[1], 10), STATUS_SUCCESS);
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(Entries(iop_[1], 1), 1u);  // the data message, once
    On(ce, [&] { EXPECT_TRUE(ZicApiTestCondition(&ce.adapter, 10)); });
    ASSERT_EQ(Command(iop_[1], 7), STATUS_SUCCESS);
    RunFor(sim::kNsPerMs);
    On(ce, [&] {
        EXPECT_EQ(Send(ce, {MakeMessage(4, 1, 40, 9), MakeMessage(6, 1, 40, 6)}, 20), STATUS_ZICAPI_TIMEOUT);
        EXPECT_FALSE(ZicApiWithdrawSendDma(&ce.adapter));
        EXPECT_EQ(ZicApiGetSendDmaStatus(&ce.adapter) & 1, 1u);
    });
    ASSERT_EQ(Command(iop_[1], 10), STATUS_SUCCESS);
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(Entries(iop_[1], 1), 1u);
    On(ce, [&] { EXPECT_TRUE(ZicApiTestCondition(&ce.adapter, 10)); });
    EXPECT_EQ(ce.card->counters().sendsWithdrawn, 1u);
    EXPECT_TRUE(Syserrs(ce).empty());
}

TEST_F(ZicFreezeTest, LostFreezeMessagesAreReportedAfterTimeout3) {
    struct Case {
        const char* what;
        UCHAR faultId;
        ULONG target;  // 0 the IOP card itself, 1 the CE card on port 1
    };
    const Case cases[] = {{"request lost at CE1", zic::FAULT_DROP_FREEZE_REQUEST, 1},
                          {"a response lost at the IOP", zic::FAULT_DROP_FREEZE_RESPONSE, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        On(iop_[1], [&] { ASSERT_EQ(ZicApiInsertAdapterFault(&iop_[1].adapter, 0, c.faultId, c.target, 0), STATUS_SUCCESS); });
        RunFor(sim::kNsPerMs);
        ASSERT_EQ(Command(iop_[1], 7), STATUS_SUCCESS);
        RunFor(224 * sim::kNsPerMs);
        EXPECT_TRUE(Syserrs(iop_[1]).empty());
        RunFor(2 * sim::kNsPerMs);
        auto records = OfKind(iop_[1], ZIC_IOP_FREEZE_PROTOCOL);
        ASSERT_EQ(records.size(), 1u);
        const std::uint8_t* body = records[0].data() + 4;
        const UCHAR unanswered = body[6];
        EXPECT_TRUE(unanswered == 1 || unanswered == 2);
        // The IOP's block: both asked, none shown answered, still waiting.
        EXPECT_EQ((Word(body, 8 + 8) >> 22) & 3, 3u);
        EXPECT_EQ(Word(body, 8 + 12), 3u | 3u << 21);
        EXPECT_EQ(RoleStatus(iop_[1]), 8u);  // asked for, not complete: the host cancels
        ASSERT_EQ(Command(iop_[1], 8), STATUS_SUCCESS);
        RunFor(sim::kNsPerMs);
        EXPECT_EQ(RoleStatus(iop_[1]), 0u);
        EXPECT_EQ(StatusWord(ce_[1], 3), 0u);
        EXPECT_EQ(StatusWord(ce_[2], 3), 0u);
        EXPECT_TRUE(Syserrs(ce_[1]).empty());  // a cancel to a CE never asked is no error
        EXPECT_TRUE(Syserrs(ce_[2]).empty());
    }
}

TEST_F(ZicFreezeTest, ReleaseThatCannotLeaveAndTheHeldCeBothReport) {
    ASSERT_EQ(Command(iop_[1], 7), STATUS_SUCCESS);
    RunFor(sim::kNsPerMs);
    fabric_.PullCable(1, 1);
    ASSERT_EQ(Command(iop_[1], 10), STATUS_SUCCESS);  // reaches CE2 only
    RunFor(250 * sim::kNsPerMs);

    auto iopRecords = OfKind(iop_[1], ZIC_FREEZE_RELEASE_TMO);
    ASSERT_EQ(iopRecords.size(), 1u);
    const std::uint8_t* body = iopRecords[0].data() + 4;
    EXPECT_EQ(body[6], 1);  // CE1 is not released
    EXPECT_EQ(Word(body, 8 + 12), 3u | 3u << 3 | 2u << 12);  // asked both, both answered, released CE2
    EXPECT_EQ(RoleStatus(iop_[1]), 0u);

    // CE1 lost its holder: it reports the wait of its host and lets its stream go on.
    auto ceRecords = OfKind(ce_[1], ZIC_FREEZE_RESPONSE_TMO);
    ASSERT_EQ(ceRecords.size(), 1u);
    body = ceRecords[0].data() + 4;
    EXPECT_EQ(body[6], 1);
    EXPECT_EQ((Word(body, 8 + 8) >> 22) & 3, 1u);
    EXPECT_EQ(Word(body, 8 + 12), 1u | 1u << 3 | 1u << 21);
    EXPECT_EQ(StatusWord(ce_[1], 3), 0u);
    EXPECT_EQ(StatusWord(ce_[2], 3), 0u);
    On(ce_[1], [&] { EXPECT_EQ(Send(ce_[1], {MakeMessage(6, 2, 40, 5)}, 20), STATUS_SUCCESS); });

    // The CE card's record also reached IOP2, through CE1's other cable, with IOP2's own block.
    auto atIop2 = OfKind(iop_[2], ZIC_FREEZE_RESPONSE_TMO);
    ASSERT_EQ(atIop2.size(), 1u);
    body = atIop2[0].data() + 4;
    EXPECT_EQ(body[8 + 4] & 7, ZIC_ELEMENT_CE1);
    EXPECT_EQ(body[164 + 4] & 7, ZIC_ELEMENT_CE1);
    EXPECT_EQ(body[320 + 4] & 7, ZIC_ELEMENT_IOP2);
    EXPECT_NE((Word(atIop2[0].data(), 0) >> 24) & 0xF, 0u);  // came through a port
}

TEST_F(ZicFreezeTest, ACeCardResetWhileFrozenLeavesTheFreeze) {
    ASSERT_EQ(Command(iop_[1], 7), STATUS_SUCCESS);
    RunFor(sim::kNsPerMs);
    fabric_.HostReset(*ce_[1].card);
    RunFor(3 * sim::kNsPerMs);
    EXPECT_EQ(RoleStatus(iop_[1]), 5u);
    EXPECT_EQ(StatusWord(iop_[1], 4), 2u << 9);  // only CE2 is held now
    EXPECT_EQ(StatusWord(iop_[1], 3), 2u | 2u << 3);
    ASSERT_EQ(Command(iop_[1], 10), STATUS_SUCCESS);
    RunFor(250 * sim::kNsPerMs);
    EXPECT_TRUE(OfKind(iop_[1], ZIC_FREEZE_RELEASE_TMO).empty());
    EXPECT_EQ(StatusWord(ce_[2], 3), 0u);
}

// A CE card made its twin's copy (a joining CE that took the running CE's software state): the send
// the freeze holds on the running CE's card is held on the copy too, the IOP card that holds the
// twin holds the copy with it, and its release lets both send the rest. Bytes that do not read as
// a card's host side change nothing; a held copy that no IOP card holds goes on at once.
TEST_F(ZicFreezeTest, ACardMadeItsTwinsCopyKeepsTheHeldSendAndIsReleasedWithTheTwin) {
    // As in a synchronisation: IOP1 freezes the running CE1 only (CE2's port there is not Active).
    On(iop_[1], [&] { ASSERT_EQ(ZicApiSetPortState(&iop_[1].adapter, 2, zic::PORT_ONLINE, nullptr), STATUS_SUCCESS); });
    ASSERT_EQ(Command(iop_[1], 7), STATUS_SUCCESS);
    RunFor(sim::kNsPerMs);
    ASSERT_EQ(StatusWord(iop_[1], 4), 1u << 9);
    On(ce_[1], [&] { EXPECT_EQ(Send(ce_[1], {MakeMessage(6, 1, 40, 5), MakeMessage(6, 1, 60, 6)}, 20), STATUS_ZICAPI_TIMEOUT); });

    // CE2's memory as CE1's (the snapshot's memory), then its card as CE1's.
    std::memcpy(ce_[2].arena.base.get(), ce_[1].arena.base.get(), ce_[1].arena.used);
    ce_[2].arena.used = ce_[1].arena.used;
    const std::vector<std::uint8_t> saved = ce_[1].card->SaveHostSide();
    const std::vector<std::uint8_t> cut(saved.begin(), saved.end() - 1);
    std::vector<std::uint8_t> wrongVersion = saved;
    wrongVersion[0] ^= 1;
    const std::vector<std::uint8_t> before = ce_[2].card->SaveHostSide();
    for (const std::vector<std::uint8_t>* bad : std::initializer_list<const std::vector<std::uint8_t>*>{&cut, &wrongVersion}) {
        EXPECT_FALSE(ce_[2].card->InstallHostSide(*bad, true));
        EXPECT_FALSE(ce_[2].card->InstallHostSide(*bad));
        EXPECT_EQ(ce_[2].card->SaveHostSide(), before);
    }
    ASSERT_TRUE(ce_[2].card->InstallHostSide(saved));
    EXPECT_EQ(ce_[2].card->HostSideHash(), ce_[1].card->HostSideHash());
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(StatusWord(iop_[1], 4), 3u << 9);  // both held by IOP1 now
    EXPECT_EQ(StatusWord(ce_[2], 3) & (1u << 21), 1u << 21);
    EXPECT_EQ(Entries(iop_[1], 1) + Entries(iop_[1], 2), 0u);

    ASSERT_EQ(Command(iop_[1], 10), STATUS_SUCCESS);
    RunFor(sim::kNsPerMs);
    for (int ce = 1; ce <= 2; ++ce) {
        EXPECT_EQ(StatusWord(ce_[ce], 3), 0u) << "CE" << ce;
        On(ce_[ce], [&] { EXPECT_TRUE(ZicApiTestCondition(&ce_[ce].adapter, 10)); });
    }
    EXPECT_EQ(Entries(iop_[1], 1), 2u);  // both messages from each card, each on its own port
    EXPECT_EQ(Entries(iop_[1], 2), 2u);
    for (Node* n : {&iop_[1], &ce_[1], &ce_[2]}) EXPECT_TRUE(Syserrs(*n).empty()) << n->card->Name();

    // The held copy again, with nothing held on IOP1: it is let go at once and sends.
    ASSERT_TRUE(ce_[2].card->InstallHostSide(saved));
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(StatusWord(ce_[2], 3), 0u);
    EXPECT_EQ(StatusWord(iop_[1], 4), 0u);
    EXPECT_EQ(Entries(iop_[1], 2), 2u);
    EXPECT_TRUE(Syserrs(ce_[2]).empty());
}

// Once a CE card has come up as the copy of a CE the freeze holds (the joining CE that took the
// running CE's software state), that CE runs as its twin although its port is not Active yet: what the
// IOP sends to the compared pair goes to both, until the copy leaves.
TEST_F(ZicFreezeTest, WhatGoesToThePairReachesTheCopyTheFreezeHoldsAsTheTwin) {
    On(iop_[1], [&] { ASSERT_EQ(ZicApiSetPortState(&iop_[1].adapter, 2, zic::PORT_ONLINE, nullptr), STATUS_SUCCESS); });
    ASSERT_EQ(Command(iop_[1], 7), STATUS_SUCCESS);
    RunFor(sim::kNsPerMs);
    const auto posted = [&](int ce) { return ce_[ce].card->counters().messagesPosted; };
    const auto toPair = [&](std::uint8_t fill) {
        const std::uint64_t before[2] = {posted(1), posted(2)};
        On(iop_[1], [&] { EXPECT_EQ(Send(iop_[1], {MakeMessage(6, 8, 16, fill)}), STATUS_SUCCESS); });
        RunFor(sim::kNsPerMs);
        return std::pair<std::uint64_t, std::uint64_t>{posted(1) - before[0], posted(2) - before[1]};
    };
    // CE2 only joins: the pair is CE1 alone.
    EXPECT_EQ(toPair(1), (std::pair<std::uint64_t, std::uint64_t>{1, 0}));

    std::memcpy(ce_[2].arena.base.get(), ce_[1].arena.base.get(), ce_[1].arena.used);
    ce_[2].arena.used = ce_[1].arena.used;
    ASSERT_TRUE(ce_[2].card->InstallHostSide(ce_[1].card->SaveHostSide()));
    RunFor(sim::kNsPerMs);
    ASSERT_EQ(StatusWord(iop_[1], 4), 3u << 9);
    EXPECT_EQ(toPair(2), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));

    // The copy reset leaves the freeze, and with it the pair.
    fabric_.HostReset(*ce_[2].card);
    RunFor(3 * sim::kNsPerMs);
    EXPECT_EQ(toPair(3), (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
    ASSERT_EQ(Command(iop_[1], 10), STATUS_SUCCESS);
    RunFor(sim::kNsPerMs);
    EXPECT_TRUE(Syserrs(ce_[1]).empty());
}

TEST_F(ZicFreezeTest, FreezeMessagesNobodyAskedForAreProtocolErrors) {
    InjectFreeze(1, 1, 1, zic::FREEZE_MSG_RELEASE);   // to CE1 from IOP1, which holds nothing
    InjectFreeze(2, 1, 0, zic::FREEZE_MSG_RESPONSE);  // to IOP1 from CE2, never asked
    auto ce = OfKind(ce_[1], ZIC_CE_FREEZE_PROTOCOL);
    ASSERT_EQ(ce.size(), 1u);
    EXPECT_EQ(ce[0][4 + 6], 1);
    auto iop = OfKind(iop_[1], ZIC_IOP_FREEZE_PROTOCOL);
    ASSERT_EQ(iop.size(), 1u);
    EXPECT_EQ(iop[0][4 + 6], 2);
    EXPECT_EQ(Word(iop[0].data() + 4, 8 + 12), 0u);  // no freeze state came of it
}

TEST_F(ZicFreezeTest, SynchronisationSuspendsTheCompareAndCommand9RestartsIt) {
    // IOP1 runs a synchronisation with CE1 as master: CE1's stream alone, CE2's dropped.
    On(iop_[1], [&] { ASSERT_EQ(ZicApiPortCommand5(&iop_[1].adapter, 1), STATUS_SUCCESS); });
    auto m1 = MakeMessage(6, 8, 60, 1);
    auto m2 = m1;
    m2[50] ^= 0x10;
    On(ce_[1], [&] { Send(ce_[1], {m1}); });
    On(ce_[2], [&] { Send(ce_[2], {m2}); });
    RunFor(50 * sim::kNsPerMs);
    On(iop_[1], [&] {
        PUCHAR cursor = nullptr;
        auto got = Drain(iop_[1], 1, &cursor);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].sourceBits, 4u);  // CE1's copy alone
        EXPECT_EQ(ZicApiDecodeControlWord(got[0].controlWord).Command, 6u);
        EXPECT_TRUE(std::equal(m1.begin() + 4, m1.end(), got[0].message.begin() + 4));
        ZicApiRestartReceiveQueue(&iop_[1].adapter, 1);
    });
    EXPECT_TRUE(Syserrs(iop_[1]).empty());
    EXPECT_EQ(OfKind(iop_[2], ZIC_COMPARE).size(), 1u);  // IOP2 still compares
    ASSERT_EQ(Command(iop_[2], 9), STATUS_SUCCESS);        // and keeps both CEs, as its fault handler may
    ASSERT_EQ(Command(iop_[2], 9), STATUS_SUCCESS);        // and keeps both CEs, as its fault handler may

    // Command 6 ends it: IOP1 compares again. Command 9 drops what waits for a twin, unreported.
    ASSERT_EQ(Command(iop_[1], 6), STATUS_SUCCESS);
    On(ce_[1], [&] { Send(ce_[1], {MakeMessage(6, 8, 60, 2)}); });
    ASSERT_EQ(Command(iop_[1], 9), STATUS_SUCCESS);
    RunFor(50 * sim::kNsPerMs);
    EXPECT_TRUE(Syserrs(iop_[1]).empty());
    EXPECT_EQ(OfKind(iop_[2], ZIC_COMPARE_TMO).size(), 1u);
    On(ce_[1], [&] { Send(ce_[1], {m1}); });
    On(ce_[2], [&] { Send(ce_[2], {m2}); });
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(OfKind(iop_[1], ZIC_COMPARE).size(), 1u);
}

TEST_F(ZicFreezeTest, FaultsForwardedToACeCard) {
    // A faulty CE transmitter: its next compared message never leaves, both IOPs time out.
    On(iop_[1], [&] {
        ASSERT_EQ(ZicApiInsertAdapterFault(&iop_[1].adapter, 0, zic::FAULT_SILENT_TRANSMITTER, 1, 0), STATUS_SUCCESS);
    });
    RunFor(sim::kNsPerMs);
    const auto m = MakeMessage(6, 8, 40, 4);
    On(ce_[1], [&] { Send(ce_[1], {m}); });
    On(ce_[2], [&] { Send(ce_[2], {m}); });
    RunFor(50 * sim::kNsPerMs);
    for (int i = 1; i <= 2; ++i) {
        auto r = OfKind(iop_[i], ZIC_COMPARE_TMO);
        ASSERT_EQ(r.size(), 1u) << "IOP" << i;
        EXPECT_EQ(r[0][4 + 12] & 7, ZIC_ELEMENT_CE1);  // only CE2's copy came: the record is about CE1
        EXPECT_EQ(r[0][4 + 476], i == 1 ? 3 : 0);       // CE1's copy did not come, in this IOP's state
        EXPECT_EQ(r[0][4 + 477], i == 1 ? 0 : 3);
    }
    // The fault fired once: once the fault handlers keep both CEs (command 9), the next pair
    // compares.
    for (int i = 1; i <= 2; ++i) ASSERT_EQ(Command(iop_[i], 9), STATUS_SUCCESS);
    On(ce_[1], [&] { Send(ce_[1], {m}); });
    On(ce_[2], [&] { Send(ce_[2], {m}); });
    EXPECT_EQ(Entries(iop_[1], 1), 1u);
    EXPECT_EQ(ce_[1].card->FaultInsertions().size(), 1u);

    // A fault on the IOP card itself: a record about the card alone names no port and carries
    // only the card's own block.
    On(iop_[1], [&] {
        ASSERT_EQ(ZicApiInsertAdapterFault(&iop_[1].adapter, 0, zic::FAULT_FORCE_WARNING, 0, 0), STATUS_SUCCESS);
    });
    auto w = OfKind(iop_[1], ZIC_INTERNAL_WARNING);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ((Word(w[0].data(), 0) >> 24) & 0xF, 0u);
    EXPECT_EQ(w[0][4 + 8 + 4] & 7, ZIC_ELEMENT_IOP1);
    EXPECT_EQ(Word(w[0].data() + 4, 164 + 4), 0u);
    EXPECT_EQ(Word(w[0].data() + 4, 320 + 4), 0u);
}

TEST_F(ZicFreezeTest, MessageCutAfterItsHeaderEndsWithAnInputTimeout) {
    Node& iop = iop_[1];
    On(iop, [&] {
        ASSERT_EQ(ZicApiEnableFeatures(&iop.adapter, ZIC_FEATURE_PARTIAL_RECEIVE), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiInsertAdapterFault(&iop.adapter, 0, zic::FAULT_CUT_TRANSMITTER, 1, 0), STATUS_SUCCESS);
    });
    RunFor(sim::kNsPerMs);
    On(ce_[1], [&] { Send(ce_[1], {MakeMessage(6, 1, 8000, 2)}); });
    PUCHAR cursor = nullptr;
    On(iop, [&] {
        ULONG packet = 0, end = 0, bits = 0;
        PULONG entry = nullptr;
        ASSERT_EQ(ZicApiGetReceiveEntry(&iop.adapter, 1, &cursor, &packet, &end, &entry, &bits), STATUS_SUCCESS);
        EXPECT_EQ(bits, 1u | 4u);  // partial, port 1's copy
    });
    RunFor(180 * sim::kNsPerMs);  // time-out 5 (190 ms) runs from the message's arrival
    EXPECT_TRUE(Syserrs(iop).empty());
    RunFor(10 * sim::kNsPerMs);
    auto r = OfKind(iop, ZIC_GENERAL_PROTOCOL);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][4 + 6], 1);
    EXPECT_EQ(iop.card->counters().inputTimeouts, 1u);
    On(iop, [&] {
        PUCHAR again = nullptr;
        ULONG packet = 0, end = 0, bits = 0;
        PULONG entry = nullptr;
        ASSERT_EQ(ZicApiGetReceiveEntry(&iop.adapter, 1, &again, &packet, &end, &entry, &bits), STATUS_SUCCESS);
        EXPECT_EQ(bits, 2u | 4u);  // packet error: the rest never came
        ULONG detail = 0;
        EXPECT_EQ(ZicApiGetPortStatusBits(&iop.adapter, 1, &detail, TRUE), STATUS_SUCCESS);
        EXPECT_EQ(detail & 0x2, 0x2u);
    });
}

// Twin CE cards swap their words: one poll returns the twin's words as it sent them; the counts
// word holds the smaller of each pair of compressed counts and the virtual time since the
// previous exchange. A CE whose twin is off completes alone with its own words.
TEST_F(ZicFreezeTest, TwinCeCardsSwapTheirMetacontrolWords) {
    // Word 0: receive counts port 1 (bits 0-4) and port 2 (5-9), quantum count (10-23);
    // word 1: EIP (0-25), send count (27-31).
    auto w0 = [](ULONG rx1, ULONG rx2, ULONG count) { return rx1 | rx2 << 5 | count << 10; };
    auto w1 = [](ULONG eip, ULONG send) { return eip | send << 27; };
    struct Case {
        const char* what;
        ULONG ce[2][2];
        bool diverged;
        ULONG send, rx1, rx2;  // the counts word's codes
    };
    const Case cases[] = {
        {"same stop", {{w0(1, 2, 100), w1(0x1234, 3)}, {w0(1, 2, 100), w1(0x1234, 3)}}, false, 3, 1, 2},
        {"CE2 one instruction ahead", {{w0(3, 7, 100), w1(0x1234, 9)}, {w0(5, 2, 101), w1(0x1238, 4)}}, true, 4, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ULONG got[2][2] = {};
        NTSTATUS polled[2] = {-1, -1}, completed[2] = {-1, -1};
        ULONG counts[2][4] = {};
        ULONG status[2] = {};
        int done = 0;
        for (int i = 0; i < 2; ++i) {
            Node& n = ce_[i + 1];
            Spawn(*n.machine, 12, [&, i] {
                ZIC_ADAPTER* a = &n.adapter;
                ZicApiAckInterrupts(a, 0x80000);
                EXPECT_EQ(ZicApiStartMetacontrolExchange(a, c.ce[i]), STATUS_SUCCESS);
                polled[i] = ZicApiPollMetacontrolExchange(a, got[i]);
                status[i] = ZicApiReadRegister(a, zic::REG_STATUS);
                completed[i] = ZicApiCompleteMetacontrolExchange(a);
                EXPECT_EQ(ZicApiGetMetacontrolCounts(a, counts[i]), STATUS_SUCCESS);
                ++done;
            });
        }
        RunFor(10 * sim::kNsPerMs);
        ASSERT_EQ(done, 2);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i == 0 ? "CE1" : "CE2");
            EXPECT_EQ(polled[i], STATUS_SUCCESS);
            EXPECT_EQ(got[i][0], c.ce[1 - i][0]) << "the twin's words, never a mix";
            EXPECT_EQ(got[i][1], c.ce[1 - i][1]);
            EXPECT_EQ(completed[i], STATUS_ZICAPI_EXCHANGE_DONE);
            EXPECT_EQ((status[i] & 0x80000) != 0, c.diverged);
            EXPECT_EQ(counts[i][1], c.send);
            EXPECT_EQ(counts[i][2], c.rx1);
            EXPECT_EQ(counts[i][3], c.rx2);
        }
        // After an exchange together, both count the same time to the next.
        if (&c != &cases[0]) { EXPECT_EQ(counts[0][0], counts[1][0]); }
    }
    EXPECT_EQ(ce_[1].card->counters().metaAlone, 0u);
    // The elapsed field: 30 ms after the last exchange reads 300 units of 100 us.
    RunFor(20 * sim::kNsPerMs);
    ULONG counts[4] = {};
    ULONG words[2] = {};
    fabric_.PowerLoss(*ce_[2].card);
    const ULONG own[2] = {w0(4, 4, 7), w1(0x99, 1)};
    const sim::TimeNs start = Now();
    On(ce_[1], [&] {
        ZIC_ADAPTER* a = &ce_[1].adapter;
        ASSERT_EQ(ZicApiStartMetacontrolExchange(a, own), STATUS_SUCCESS);
        ASSERT_EQ(ZicApiPollMetacontrolExchange(a, words), STATUS_SUCCESS);
        EXPECT_EQ(ZicApiCompleteMetacontrolExchange(a), STATUS_ZICAPI_EXCHANGE_DONE);
        ASSERT_EQ(ZicApiGetMetacontrolCounts(a, counts), STATUS_SUCCESS);
    });
    // Its twin off: CE1 completes alone, at once, with its own words and counts.
    EXPECT_LT(Now() - start, 2 * sim::kNsPerMs);
    EXPECT_EQ(words[0], own[0]);
    EXPECT_EQ(words[1], own[1]);
    EXPECT_EQ(ce_[1].card->counters().metaAlone, 1u);
    EXPECT_EQ(counts[1], 1u);
    EXPECT_EQ(counts[2], 4u);
    EXPECT_EQ(counts[3], 4u);
    EXPECT_NEAR(counts[0], 300u, 2u);
}

TEST_F(ZicFreezeTest, AdapterAddressConditionOutputsAndLinkStatusWords) {
    Node& iop = iop_[1];
    fabric_.PullCable(2, 1);
    RunFor(sim::kNsPerMs);
    On(iop, [&] {
        ZIC_ADAPTER* a = &iop.adapter;
        const PUCHAR ca = ZicApiAdapterAddress(a, zic::kControlArea);
        ASSERT_NE(ca, nullptr);
        EXPECT_EQ(Word(ca, 0), zic::kControlSignature);
        EXPECT_EQ(ZicApiAdapterAddress(a, zic::kMemorySize), nullptr);

        // With write-back on, a status condition whose word has not moved reads nothing.
        ULONG cursor = 0;
        BOOLEAN evaluated = FALSE;
        ZicApiCheckCondition(a, 17, &cursor, FALSE, &evaluated);
        EXPECT_TRUE(evaluated);
        EXPECT_FALSE(ZicApiCheckCondition(a, 17, &cursor, TRUE, &evaluated));
        EXPECT_FALSE(evaluated);
        EXPECT_FALSE(ZicApiCheckCondition(a, 16, &cursor, FALSE, &evaluated));
        EXPECT_FALSE(evaluated);
        EXPECT_TRUE(ZicApiCheckCondition(a, 13, &cursor, TRUE, &evaluated));
        EXPECT_TRUE(evaluated);

        ULONG words[8] = {};
        ULONG count = 0;
        ASSERT_EQ(ZicApiReadLinkStatusWords(a, words, &count), STATUS_SUCCESS);
        ASSERT_EQ(count, 7u);
        EXPECT_EQ(words[0] & 7, 4u);                    // IOP1's card
        EXPECT_EQ((words[1] >> 16) & 0xF, 1u | 1u << 2);  // both ports active
        EXPECT_EQ(words[2], 0u);                        // no freeze
        EXPECT_EQ(words[3] & 0x48, 0x48u);              // own power, cable to port 2 gone
        EXPECT_EQ(words[6], 1u);                        // one SYSERR raised: the pulled cable
        ULONG transmitters = 0;
        ASSERT_EQ(ZicApiReadStatusWord(a, 6, &transmitters), STATUS_SUCCESS);
        EXPECT_EQ(transmitters, 1u);
    });
}

}  // namespace
}  // namespace zictest
