// The synchronisation of a joining CE by snapshot on a lone lockstep CE, the IOPs' ends scripted:
// each message the IOPs send is taken at the quantum that delivers it and answered as the
// resynchronisation's table answers it (50 with the times, then 51, 16 and 12, then 13 at the
// quantum after the snapshot's boundary), code 14 ends the run, a cancel ends it with 50 sub-code
// 15 through the port that cancelled, a refusal carries the status words, and an ordinary CE
// refuses hard (the ordinary quantum's own test).
#include <gtest/gtest.h>

#include <array>
#include <utility>
#include <vector>

#include "include/ce_control.h"
#include "include/qi_context.h"
#include "include/wire.h"
#include "src/cex/cex_fist.h"
#include "src/cex/tests/cex_fixture.h"
#include "src/cex/tests/cex_receive_support.h"

namespace {

using namespace cextest;

class CexSnapshotSynch : public CexIopEnds {
protected:
    void Up(const std::function<void(CexParameters&)>& tune = {}) {
        BuildCex(CEX_MODE_SINGLE_LOCKSTEP, true, tune);
        OnCe([] {
            CexS().TimeIncrement = 10000;
            CexS().TickCarry = 0;
            CexIlsInitialize();
            // The video redirector has started: without it every request is refused.
            VlxCex_VideoRedirectionStarted();
        });
        (void)Answers(1);
        heard_ = 0;
        sentBase_ = PrioritySent();
        kept_[1].clear();
        kept_[2].clear();
    }
    // The transport's count of the CE control messages it has sent by priority message, read
    // from outside the CE.
    LONG PrioritySent() {
        auto* d = dynamic_cast<VlxCexDriver*>(Ce().FindDriver("VlxCex"));
        EXPECT_NE(d, nullptr);
        return d != nullptr ? d->state().Packet[CEXP_sendHighPriorityCeControlPktsSent] : 0;
    }
    // Sends `frame` from IOP `iop` by priority message and waits until it has reached the CE's card.
    void SendToCard(int iop, const std::vector<std::uint8_t>& frame) {
        const std::size_t before = ce_[1].card->PriorityWaiting();
        SendPriority(iop, frame);
        ASSERT_TRUE(RunUntil([&] { return ce_[1].card->PriorityWaiting() > before; })) << "the message did not reach the card";
    }
    // One aligned stop at the quantum's level (the quantum DPC runs as the level drops).
    void Stop() {
        LONG result = 99;
        OnCeAtIrql(HIGH_LEVEL, [&] {
            QiContextRecord r;
            r.quantumCount = count_;
            r.eip = 0x401000 + 4 * count_;
            ++count_;
            std::array<std::uint8_t, QiContextRecord::kSize> b{};
            r.Encode(b);
            ULONG ticks = 0;
            result = CexIlsProcessQiEvent(b.data(), &ticks);
        });
        ASSERT_EQ(result, CEX_ILS_ALIGNED);
        OnCe([] { KeStallExecutionProcessor(100); });
    }
    // An IOP's CE control message of `code` to the CE, as a priority message, and the quantum
    // that delivers it (the message crosses the cable and waits at the card first).
    void Deliver(int iop, ULONG code) {
        ASSERT_NO_FATAL_FAILURE(SendToCard(iop, ControlFrame(4, ControlBody(code, {}, CeControlBodySize(code), true))));
        ASSERT_NO_FATAL_FAILURE(Stop());
    }
    // The CE control messages IOP i got as priority messages since the last call: their bodies,
    // taken once every one the CE has sent so far has reached an IOP (those for the other IOP are
    // kept for its call).
    std::vector<std::vector<std::uint8_t>> Answers(int i) {
        const LONG sent = PrioritySent() - sentBase_;
        EXPECT_TRUE(RunUntil([&] {
            for (int k = 1; k <= 2; ++k) {
                for (const auto& f : PriorityAt(k)) {
                    if (f.size() < 4 + PacketHeader::kSize + 8 || wire::LoadU32(f.data() + 4) != PACKET_KIND_CE_CONTROL) continue;
                    kept_[k].emplace_back(f.begin() + 4 + PacketHeader::kSize, f.end());
                    ++heard_;
                }
            }
            return heard_ >= sent;
        })) << "a message the CE sent did not arrive";
        return std::exchange(kept_[i], {});
    }
    static ULONG Code(const std::vector<std::uint8_t>& body) { return wire::LoadU32(body.data() + 4); }
    CexSnapshotSynchState Run() {
        CexSnapshotSynchState y{};
        OnCe([&] { y = CexS().SnapshotSynch; });
        return y;
    }
    ULONG count_ = 1;
    LONG sentBase_ = 0, heard_ = 0;
    std::vector<std::vector<std::uint8_t>> kept_[3];
};

// The whole run through IOP1: every answer goes out of port 1, each in its quantum, with a sound
// checksum; nothing is copied, and 13 waits for the quantum after the one that took code 11.
TEST_F(CexSnapshotSynch, EachMessageIsAnsweredAtTheQuantumThatDeliversIt) {
    Up();
    ASSERT_NO_FATAL_FAILURE(Deliver(1, CE_CONTROL_SYNCH_REQUEST));
    std::vector<std::vector<std::uint8_t>> got = Answers(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Code(got[0]), CE_CONTROL_SYNCH_READY);
    EXPECT_TRUE(ControlMessageChecksumValid(std::span<const std::uint8_t>(got[0].data(), 28)));
    EXPECT_EQ(wire::LoadU32(got[0].data() + 8), 8u) << "sub-code 8, the start";
    EXPECT_NE(wire::LoadU64(got[0].data() + 12), 0u) << "the system time";
    EXPECT_EQ(wire::LoadU64(got[0].data() + 12), wire::LoadU64(got[0].data() + 20)) << "local time is UTC";
    EXPECT_EQ(Run().Step, CEX_SNAPSYNCH_READY);
    EXPECT_TRUE(Answers(2).empty()) << "only the port that asked";

    ASSERT_NO_FATAL_FAILURE(Deliver(1, CE_CONTROL_SYNCH_START));
    got = Answers(1);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(Code(got[0]), CE_CONTROL_SYNCH_ADAPTER_IDENTITY);
    ASSERT_GE(got[0].size(), 268u);
    UCHAR config[256] = {};
    ULONG slot = 0;
    OnCe([&] {
        slot = CexS().PciSlot;
        std::memcpy(config, CexS().PciConfig, sizeof config);
    });
    EXPECT_EQ(wire::LoadU32(got[0].data() + 8), slot);
    EXPECT_EQ(std::memcmp(got[0].data() + 12, config, sizeof config), 0);
    EXPECT_EQ(Code(got[1]), CE_CONTROL_SYNCH_PROGRESS);
    EXPECT_EQ(Code(got[2]), CE_CONTROL_SYNCH_DONE);
    EXPECT_EQ(wire::LoadU16(got[2].data() + 12), CEX_SNAPSYNCH_RESTART_SEGMENT);
    EXPECT_EQ(wire::LoadU16(got[2].data() + 14), CEX_SNAPSYNCH_RESTART_OFFSET);
    EXPECT_EQ(Run().Step, CEX_SNAPSYNCH_DONE_SENT);

    ASSERT_NO_FATAL_FAILURE(Deliver(1, CE_CONTROL_SYNCH_RESUME));
    EXPECT_TRUE(Answers(1).empty()) << "13 waits for the boundary's next quantum";
    EXPECT_EQ(Run().Step, CEX_SNAPSYNCH_STARTED);
    EXPECT_EQ(Run().Snapshots, 1u);
    ASSERT_NO_FATAL_FAILURE(Stop());
    got = Answers(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Code(got[0]), CE_CONTROL_SYNCH_RESUMED);
    EXPECT_EQ(Run().Step, CEX_SNAPSYNCH_RESUMED);

    ASSERT_NO_FATAL_FAILURE(Deliver(1, CE_CONTROL_SYNCH_COMPLETE));
    EXPECT_TRUE(Answers(1).empty());
    const CexSnapshotSynchState y = Run();
    EXPECT_EQ(y.Step, CEX_SNAPSYNCH_IDLE);
    EXPECT_EQ(y.Runs, 1u);
    EXPECT_EQ(y.Completions, 1u);
    OnCe([] { EXPECT_FALSE(CexSnapshotSynchAccepts(CE_CONTROL_SYNCH_COMPLETE)) << "the run's list is gone"; });
    EXPECT_TRUE(Ce().IsRunning());
}

// A go-ahead out of turn does nothing (the IOPs' order is the run's); a cancel from IOP2 while
// the CE waits for the start ends the run with 50, sub-code 15, through port 2.
TEST_F(CexSnapshotSynch, ACancelEndsTheRunThroughThePortThatCancelled) {
    Up();
    ASSERT_NO_FATAL_FAILURE(Deliver(1, CE_CONTROL_SYNCH_REQUEST));
    ASSERT_EQ(Answers(1).size(), 1u);
    ASSERT_NO_FATAL_FAILURE(Deliver(1, CE_CONTROL_SYNCH_COMPLETE));
    EXPECT_TRUE(Answers(1).empty());
    EXPECT_EQ(Run().Step, CEX_SNAPSYNCH_READY);
    ASSERT_NO_FATAL_FAILURE(Deliver(2, CE_CONTROL_SYNCH_CANCEL));
    EXPECT_TRUE(Answers(1).empty());
    const std::vector<std::vector<std::uint8_t>> got = Answers(2);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Code(got[0]), CE_CONTROL_SYNCH_READY);
    EXPECT_EQ(wire::LoadU32(got[0].data() + 8), 15u);
    EXPECT_EQ(Run().Step, CEX_SNAPSYNCH_IDLE);
    EXPECT_EQ(Run().Cancels, 1u);
    // A cancel outside a run is taken and changes nothing.
    ASSERT_NO_FATAL_FAILURE(Deliver(1, CE_CONTROL_SYNCH_CANCEL));
    EXPECT_TRUE(Answers(1).empty());
    EXPECT_EQ(Run().Cancels, 1u);
}

// The IOP that leads the run lost (its card without power) while the start waits on the CE's card:
// the run's answers to it are lost with the link and the CE goes on, as it would for any message
// in flight on a lost link. The IOP left removes the leader (code 22): no go-ahead can come any
// more, and the run ends with no failure report, which nobody asked for; the IOP left can then
// run a synchronisation of its own.
TEST_F(CexSnapshotSynch, TheLeadersLossEndsTheRunAndTheCeGoesOn) {
    Up();
    ASSERT_NO_FATAL_FAILURE(Deliver(1, CE_CONTROL_SYNCH_REQUEST));
    ASSERT_EQ(Answers(1).size(), 1u);
    ASSERT_NO_FATAL_FAILURE(
        SendToCard(1, ControlFrame(4, ControlBody(CE_CONTROL_SYNCH_START, {}, CeControlBodySize(CE_CONTROL_SYNCH_START), true))));
    fabric_.PowerLoss(*iop_[1].card);
    ASSERT_NO_FATAL_FAILURE(Stop());
    EXPECT_TRUE(Ce().IsRunning()) << "the answers to a lost IOP are lost, not a card at fault";
    EXPECT_EQ(Run().Step, CEX_SNAPSYNCH_DONE_SENT);
    EXPECT_TRUE(Answers(2).empty()) << "the run answers its own IOP only";

    const ULONG port = 1, flags = 0;
    ASSERT_NO_FATAL_FAILURE(SendToCard(2, ControlFrame(4, ControlBody(CE_CONTROL_IOP_NOT_ACTIVE, {port, ~port, flags, ~flags, 2, 2}, 32, true))));
    ASSERT_NO_FATAL_FAILURE(Stop());
    EXPECT_TRUE(Answers(2).empty()) << "no failure report: no IOP cancelled";
    CexSnapshotSynchState y = Run();
    EXPECT_EQ(y.Step, CEX_SNAPSYNCH_IDLE);
    EXPECT_EQ(y.Cancels, 1u);
    OnCe([] { EXPECT_FALSE(CexIopsHoldLinks()) << "the links are no longer held for the run"; });

    ASSERT_NO_FATAL_FAILURE(Deliver(2, CE_CONTROL_SYNCH_REQUEST));
    const std::vector<std::vector<std::uint8_t>> got = Answers(2);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Code(got[0]), CE_CONTROL_SYNCH_READY);
    EXPECT_EQ(wire::LoadU32(got[0].data() + 8), 8u);
    y = Run();
    EXPECT_EQ(y.Step, CEX_SNAPSYNCH_READY);
    EXPECT_EQ(y.Port, 2u);
    EXPECT_EQ(y.Runs, 2u);
    EXPECT_TRUE(Ce().IsRunning());
}

// The IOP that does not lead the run removed: the run goes on with its leader.
TEST_F(CexSnapshotSynch, TheOtherIopsRemovalLeavesTheRun) {
    Up();
    ASSERT_NO_FATAL_FAILURE(Deliver(1, CE_CONTROL_SYNCH_REQUEST));
    ASSERT_EQ(Answers(1).size(), 1u);
    const ULONG port = 2, flags = 0;
    ASSERT_NO_FATAL_FAILURE(SendToCard(1, ControlFrame(4, ControlBody(CE_CONTROL_IOP_NOT_ACTIVE, {port, ~port, flags, ~flags, 1, 1}, 32, true))));
    ASSERT_NO_FATAL_FAILURE(Stop());
    EXPECT_EQ(Run().Step, CEX_SNAPSYNCH_READY);
    ASSERT_NO_FATAL_FAILURE(Deliver(1, CE_CONTROL_SYNCH_START));
    EXPECT_EQ(Answers(1).size(), 3u);
    EXPECT_EQ(Run().Step, CEX_SNAPSYNCH_DONE_SENT);
    EXPECT_EQ(Run().Cancels, 0u);
}

struct RefusalCase {
    const char* name;
    bool armRefusal;   // fault-insertion bit 84
    bool override;     // SynchOverride (clears word 0 only)
    std::array<ULONG, 3> words;
};

class CexSnapshotSynchRefusal : public CexSnapshotSynch, public testing::WithParamInterface<RefusalCase> {};

// Refusals carry the three status words, and the run does not start.
TEST_P(CexSnapshotSynchRefusal, TheRequestIsRefusedWithItsWords) {
    const RefusalCase& c = GetParam();
    Up([&](CexParameters& p) {
        p.SynchOverride = c.override ? 1 : 0;
        p.Fist = 1;
    });
    if (c.armRefusal) OnCe([] { CexFaultInsertionControl(CEX_FIST_FIRST_CONDITION + 1 + CEX_FIST_RESYNC_REFUSED - 64, 1); });
    ASSERT_NO_FATAL_FAILURE(Deliver(1, CE_CONTROL_SYNCH_REQUEST));
    const std::vector<std::vector<std::uint8_t>> got = Answers(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Code(got[0]), CE_CONTROL_SYNCH_REFUSED);
    for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(wire::LoadU32(got[0].data() + 8 + 4 * i), c.words[i]) << "word " << i;
    EXPECT_EQ(Run().Step, CEX_SNAPSYNCH_IDLE);
    EXPECT_EQ(Run().Refusals, 1u);
}

const RefusalCase kRefusals[] = {
    {"FaultInsertion", true, false, {0, 0, 0x40}},
    {"FaultInsertionWithOverride", true, true, {0, 0, 0x40}},
};
INSTANTIATE_TEST_SUITE_P(Words, CexSnapshotSynchRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
