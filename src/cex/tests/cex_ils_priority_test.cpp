// Two CEs in single-processor lockstep, each with a scripted quantum task, under several seeds:
// the IOPs' commands that change the CEs' ports (port control, REMOVE_IOP) take effect at the same
// aligned quantum and in the same order on both CEs, and the tack lists go at the quantum boundary
// on both CEs alike, the removal's own after the removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "include/tack_list.h"
#include "src/cex/tests/cex_pair_fixture.h"

namespace {

using namespace cextest;

class CexIlsPriority : public CexPair, public testing::WithParamInterface<std::uint64_t> {
protected:
    CexIlsPriority() : CexPair(GetParam()) {}

    static constexpr ULONG kRemovedPort = 2;

    // REMOVE_IOP of `port` to both CEs, no reply asked.
    static std::vector<std::uint8_t> RemoveIop(ULONG port) {
        const ULONG flags = 0;
        return ToBothCes(ControlFrame(4, ControlBody(CE_CONTROL_IOP_NOT_ACTIVE, {port, ~port, flags, ~flags, 1, 1}, 32, true)));
    }
    // Port control of `target` with `action` (1 disable, 2 ready, 3 online, 4 active) to both CEs;
    // its own zero-sum word protects the three words the handler reads.
    static std::vector<std::uint8_t> PortControl(ULONG target, ULONG action) {
        const ULONG check = 0u - (0x12669999u + target + action);
        return ToBothCes(ControlFrame(4, ControlBody(CE_CONTROL_LINK_REQUEST, {2, 0, target, action, check}, 28)));
    }
    // The first aligned quantum at which `bit` of the probe showed on CE c (seen_[c].size() if none).
    ULONG FirstWith(int c, ULONG bit) const {
        for (ULONG q = 0; q < seen_[c].size(); ++q) {
            if (seen_[c][q].observed & bit) return q;
        }
        return static_cast<ULONG>(seen_[c].size());
    }
    // The tack lists IOP i received from the pair so far, decoded.
    std::vector<std::vector<TackListEntry>> TackListsAt(int i) {
        std::vector<std::vector<TackListEntry>> out;
        for (const std::vector<std::uint8_t>& m : ReceivedAt(i)) {
            if (m.size() < 4 + PacketHeader::kSize || wire::LoadU32(m.data() + 4) != PACKET_KIND_TACK_LIST) continue;
            PacketHeader h;
            PacketHeader::Decode(std::span<const std::uint8_t>(m.data() + 4, PacketHeader::kSize), &h);
            const std::size_t body = std::min<std::size_t>(h.length, m.size() - 4 - PacketHeader::kSize);
            TackListReader reader(std::span<const std::uint8_t>(m.data() + 4 + PacketHeader::kSize, body));
            std::vector<TackListEntry> entries;
            TackListEntry e;
            while (reader.Next(&e) == STATUS_SUCCESS) entries.push_back(e);
            out.push_back(std::move(entries));
        }
        return out;
    }
};

// Port control (port 2 to Online) and REMOVE_IOP of port 2, back to back from IOP1, with CE1's
// cables 5 ms slower: each CE acts on both at the same aligned quantum as its twin, port control
// first (after the removal the quantum's list would refuse it), and both end with port 2 disabled.
TEST_P(CexIlsPriority, PortControlAndRemoveIopTakeEffectAtTheSameQuantumInOrder) {
    constexpr ULONG kQuanta = 500;
    constexpr sim::TimeNs kCe1Delay = 5 * sim::kNsPerMs;
    constexpr ULONG kLeftActive = 1, kRemoved = 2, kRefused = 4;
    BuildPair();
    for (int iop = 1; iop <= 2; ++iop) {
        ASSERT_TRUE(fabric_.ActOnCable(zic::Fabric::CableName(1, iop), zic::Fabric::CableAction::Delay, 0, kCe1Delay));
    }
    const ScriptedStream stream = ScriptedStream::Linear(64);
    const auto stops = [](ULONG q, int c) {
        const ULONG at = 10 + q % 40;
        return c == 1 && (q % 3) == 1 ? ScriptedStop{at - 2, at - 2} : ScriptedStop{at, at};
    };
    const auto probe = [](int) {
        ULONG state = 0, refused = 0, removals = 0;
        ZicApiGetPortState(&CexAdapter(), kRemovedPort, &state);
        CexReadCounter("rcvInvalidCeControlMsgs", &refused);
        CexReadCounter("rcvRemoveIopRequests", &removals);
        return (state != zic::PORT_ACTIVE ? kLeftActive : 0) | (removals != 0 ? kRemoved : 0) | (refused != 0 ? kRefused : 0);
    };
    StartPair(kQuanta, stream, stops, probe);
    RunFor(sim::kNsPerMs);  // the span is the point: the commands come while the quanta run
    SendPriority(1, PortControl(kRemovedPort, 3));
    SendPriority(1, RemoveIop(kRemovedPort));
    WaitPair();
    ASSERT_EQ(seen_[1].size(), kQuanta);
    ASSERT_EQ(seen_[2].size(), kQuanta);
    for (ULONG bit : {kLeftActive, kRemoved}) {
        SCOPED_TRACE(bit == kLeftActive ? "port control" : "REMOVE_IOP");
        EXPECT_GT(FirstWith(1, bit), 0u) << "not before CE1's slower copy arrived";
        EXPECT_LT(FirstWith(1, bit), kQuanta) << "taken";
        EXPECT_EQ(FirstWith(1, bit), FirstWith(2, bit));
    }
    EXPECT_LE(FirstWith(1, kLeftActive), FirstWith(1, kRemoved));
    for (int c = 1; c <= 2; ++c) {
        SCOPED_TRACE(testing::Message() << "CE" << c);
        EXPECT_EQ(FirstWith(c, kRefused), kQuanta) << "nothing refused: port control was taken before the removal";
        OnCeN(c, [&] {
            ULONG state = 9;
            EXPECT_EQ(ZicApiGetPortState(&CexAdapter(), kRemovedPort, &state), STATUS_SUCCESS);
            EXPECT_EQ(state, zic::PORT_DISABLED);
            EXPECT_EQ(CexS().ActivePortMask, 1u);
            EXPECT_EQ(CexS().Ils.Counters.Exchanges, kQuanta);
        });
        EXPECT_TRUE(ce_[c].machine->IsRunning());
    }
    for (ULONG q = 0; q < kQuanta; ++q) ASSERT_EQ(seen_[1][q].position, seen_[2][q].position) << q;
}

// Each CE's probe puts a finished request that asked for its tack on the tack-pending list after
// every quantum's delivery, until REMOVE_IOP of port 2 has been taken; a client flush sent to both
// ports owes only port 2's answer. Each request is acknowledged at the next boundary, once, to both
// IOPs, on both CEs alike; the removal, taken with the quantum's priority messages, finishes the
// flush, whose tack list then goes to IOP1 alone with IOP1's mark only.
TEST_P(CexIlsPriority, TackListsGoAtTheBoundaryAndTheRemovalFinishesAFlush) {
    constexpr ULONG kQuanta = 400;
    constexpr ULONG kFirstSequence = 1000;
    constexpr ULONG kFlushSequence = 77;
    constexpr UCHAR kRequestProvider = 40, kFlushProvider = 41;
    constexpr ULONG kRemovedBit = 1u << 31, kStillPendingBit = 1u << 30, kSequenceMask = 0xFFFF;
    BuildPair();
    CexPacketDescriptor* pd[3] = {};
    for (int c = 1; c <= 2; ++c) {
        OnCeN(c, [&] {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            pd[c] = VlxCex_AllocatePacketDescriptor();
            // A client flush of kFlushProvider, sent to both ports, that port 1 has answered.
            constexpr ULONG kClientFlushCode = 4;
            CexScoreboardEntry* f = CexScoreboardTakeFlush(Xrn{kFlushProvider, 0, kClientFlushCode << 12, kFlushSequence});
            EXPECT_NE(f, nullptr);
            if (f != nullptr) f->Flags |= CEX_SB_SENT_1 | CEX_SB_SENT_2 | CEX_SB_OWED_2 | (1u << 20);
            KeLowerIrql(old);
        });
    }
    const ScriptedStream stream = ScriptedStream::Linear(64);
    const auto stops = [](ULONG q, int c) {
        const ULONG at = 10 + q % 40;
        return c == 2 && (q & 1) ? ScriptedStop{at - 3, at - 3} : ScriptedStop{at, at};
    };
    // After each quantum: whether the removal was taken, whether the request put on the list at
    // the quantum before still waits (it should have gone at this boundary), and the sequence of
    // the request put on the list now.
    const auto probe = [pd](int c) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ULONG out = IsListEmpty(&CexHeads().ScoreboardTackPending) ? 0 : kStillPendingBit;
        ULONG removals = 0;
        CexReadCounter("rcvRemoveIopRequests", &removals);
        if (removals != 0) {
            out |= kRemovedBit;
        } else {
            const ULONG sequence = kFirstSequence + CexS().Ils.Counters.AlignedQuanta;
            PacketHeader h;
            h.kind = PACKET_KIND_TRANSACTION;
            h.xrn = Xrn{kRequestProvider, 10, 0, sequence};
            CexSetPacketHeader(pd[c], h);
            CexScoreboardEntry* e = CexScoreboardTake(pd[c]);
            if (e != nullptr) {
                CexScoreboardArm(e);
                e->Descriptor = 0;
                e->Flags |= CEX_SB_ALL_IN | CEX_SB_TACK_REQUESTED | CEX_SB_DATA_RECEIVED;
                RemoveEntryList(&e->ListLinks);
                InsertTailList(&CexHeads().ScoreboardTackPending, &e->ListLinks);
                out |= sequence;
            }
            pd[c]->ScoreboardEntry = 0;
        }
        KeLowerIrql(old);
        return out;
    };
    std::vector<std::vector<TackListEntry>> lists[3];
    const auto collect = [&] {
        for (int i = 1; i <= 2; ++i) {
            for (auto& l : TackListsAt(i)) lists[i].push_back(std::move(l));
        }
    };
    StartPair(kQuanta, stream, stops, probe);
    // A few acknowledgements first, the IOPs' queues drained as they come.
    ASSERT_TRUE(RunUntil([&] {
        collect();
        return lists[1].size() >= 5 && lists[2].size() >= 5;
    }, 10 * sim::kNsPerSec));
    SendPriority(1, RemoveIop(kRemovedPort));
    ASSERT_TRUE(RunUntil([&] {
        collect();
        return done_[1] && done_[2];
    }, 60 * sim::kNsPerSec));
    collect();
    ASSERT_EQ(seen_[1].size(), kQuanta);
    ASSERT_EQ(seen_[2].size(), kQuanta);
    for (ULONG q = 0; q < kQuanta; ++q) ASSERT_EQ(seen_[1][q].observed, seen_[2][q].observed) << q;
    ULONG removedAt = kQuanta;
    std::set<ULONG> inserted;
    for (ULONG q = 0; q < kQuanta; ++q) {
        const ULONG o = seen_[1][q].observed;
        EXPECT_EQ(o & kStillPendingBit, 0u) << "quantum " << q << ": acknowledged at the boundary";
        if ((o & kRemovedBit) && removedAt == kQuanta) removedAt = q;
        if (o & kSequenceMask) inserted.insert(o & kSequenceMask);
    }
    ASSERT_LT(removedAt, kQuanta) << "the removal was taken";
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(testing::Message() << "IOP" << i);
        std::set<ULONG> requests;
        ULONG flushes = 0;
        for (std::size_t n = 0; n < lists[i].size(); ++n) {
            for (const TackListEntry& e : lists[i][n]) {
                if (e.xrn.destinationClientId == kFlushProvider) {
                    ++flushes;
                    EXPECT_EQ(e.xrn.sequence, kFlushSequence);
                    EXPECT_EQ(e.marks, TACK_MARK_IOP17) << "port 2 is out of service";
                    EXPECT_EQ(n + 1, lists[i].size()) << "the last list";
                    continue;
                }
                EXPECT_TRUE(requests.insert(e.xrn.sequence).second) << "once";
                EXPECT_EQ(e.marks, TACK_MARK_IOP17 | TACK_MARK_IOP18);
            }
        }
        EXPECT_EQ(requests, inserted) << "every request acknowledged";
        EXPECT_EQ(flushes, i == 1 ? 1u : 0u) << "after the removal IOP2 gets nothing";
    }
    for (int c = 1; c <= 2; ++c) {
        OnCeN(c, [&] { EXPECT_EQ(CexS().ActivePortMask, 1u); });
        EXPECT_TRUE(ce_[c].machine->IsRunning());
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, CexIlsPriority, testing::Values(1u, 7u, 42u));

}  // namespace
