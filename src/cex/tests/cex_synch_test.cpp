// The resynchronisation's run on the running CE: the refusal's status words as a table of cases,
// and the table driven state by state against a scripted IOP side (50 with the times, the wait for
// 10, 51 by polled send, the copy, 12 with the restart entry, the wait for 11, the knothole, states
// 9-14 with 13 and the wait for 14), and the abort: a 15 at a waiting point ends the run with 50
// sub-code 15 through the port that sent it, and the CE goes on alone.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "include/ce_control.h"
#include "include/wire.h"
#include "platform/cpu/ce_processor.h"
#include "platform/hal/vlxhal.h"
#include "platform/nt/guest_runtime.h"
#include "src/cex/cex.h"
#include "src/cex/cex_fist.h"
#include "src/cex/cex_qihooks.h"
#include "src/cex/tests/cex_receive_support.h"

namespace {

using namespace cextest;
namespace guest = platform::guest;

// ---- The refusal ------------------------------------------------------------------------------------

struct RefusalCase {
    const char* name;
    std::array<ULONG, 3> hal;
    bool lockstep;
    USHORT patch;
    bool video;
    bool fault;
    bool override;
    std::array<ULONG, 3> words;
    bool sendOnCard = false;
};

class CexResyncRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(CexResyncRefusal, TheWordsAreAsTheCaseSays) {
    const RefusalCase& c = GetParam();
    CexResyncRefusalInputs in{};
    for (ULONG i = 0; i < 3; ++i) in.HalWords[i] = c.hal[i];
    in.Lockstep = c.lockstep;
    in.PatchStatus = c.patch;
    in.VideoStarted = c.video;
    in.FaultInserted = c.fault;
    in.Override = c.override;
    in.SendOnCard = c.sendOnCard;
    ULONG words[3] = {9, 9, 9};
    CexResyncRefusalWords(in, words);
    for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(words[i], c.words[i]) << "word " << i;
}

constexpr USHORT kNonePending = CEX_PATCH_NONE_PENDING;
const RefusalCase kRefusals[] = {
    {"NothingInTheWay", {0, 0, 0}, true, kNonePending, true, false, false, {0, 0, 0}},
    {"TheHalsWordsAsTheyStand", {0x1, 0x4, 0x10}, true, kNonePending, true, false, false, {0x1, 0x4, 0x10}},
    {"APatchMissingAndNoneSearched", {0, 0, 0}, true, kNonePending | 0x1, true, false, false, {0x2, 0, 0}},
    {"APatchStillSearchedFor", {0, 0, 0}, true, 0x1, true, false, false, {0, 0x2, 0}},
    {"NoPatchFieldOutsideLockstep", {0, 0, 0}, false, 0x1, true, false, false, {0, 0, 0}},
    {"VideoRedirectionNotStarted", {0, 0, 0}, true, kNonePending, false, false, false, {0x80, 0, 0}},
    {"FaultInsertionBit84", {0, 0, 0}, true, kNonePending, true, true, false, {0, 0, 0x40}},
    {"OverrideClearsWordZeroOnly", {0x1, 0x4, 0}, true, kNonePending | 0x1, false, false, true, {0, 0x4, 0}},
    {"OverrideKeepsTheFaultInsertion", {0, 0, 0}, true, 0x1, true, true, true, {0, 0x2, 0x40}},
    {"ASendHeldOnTheCardAsksForARetry", {0, 0, 0}, true, kNonePending, true, false, true, {0, 0, CEX_RESYNC_RETRY_SEND_ON_CARD}, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, CexResyncRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// ---- The run ------------------------------------------------------------------------------------------

// What the scripted IOPs do with what the CE sends: IOP `from` answers a code it receives with
// `reply` sent by IOP `by`.
struct Answer {
    ULONG code;
    int by;
    ULONG reply;
    std::vector<ULONG> words = {};  // the reply's data words from offset 8
};

struct Heard {
    int iop;
    ULONG code;
    std::vector<std::uint8_t> body;
};

// A CE running its guest runtime with the knothole installed and single-processor lockstep in its
// context block (the restart takes the return path at once), its transport's run selected, its
// ports active without interrupts: the run's waits poll the card.
class CexResyncRunTest : public CexIopEnds {
protected:
    void Boot() {
        Build(0, 2);
        PowerOnCe(1, 1);
        mode_ = CEX_MODE_ORDINARY;
        OnCe([&] {
            ASSERT_EQ(guest::CeStartOperatingSystem(guest::OsStartOptions{}), STATUS_SUCCESS);
            CexSetMode(CEX_MODE_ORDINARY);
            ASSERT_EQ(CexBuildPools(), STATUS_SUCCESS);
            const PUCHAR block = HalVlxGetContextBlock();
            wire::StoreU32(block + 12, wire::LoadU32(block + 12) | 1);
        });
        OnProcessor0([] { CexKnotholeInstall(); });
        BringUpPorts();
        OnCe([&] {
            ASSERT_NO_FATAL_FAILURE(ActivateCePorts(true));
            CexInitReceivePath();
            ASSERT_EQ(CexResyncInitialize(), STATUS_SUCCESS);
            if (highestPage_ != 0) CexS().HighestPage = highestPage_;
            VlxCex_VideoRedirectionStarted();
        });
    }

    void OnProcessor0(std::function<void()> body) {
        StartOnCeProcessor0(body);
    }

    // The IOPs' side: each reads what its card takes and answers by the script, until the run ends.
    void Script(std::vector<Answer> answers) {
        answers_ = std::move(answers);
        stop_ = false;
        for (int i = 1; i <= 2; ++i) {
            ++scripts_;
            Spawn(*iop_[i].machine, 12, [this, i] {
                std::vector<std::uint8_t> b(1024);
                while (!stop_) {
                    // Each IOP sends from its own card what the script gave it.
                    for (const Answer& reply : std::exchange(pending_[i], {})) {
                        const auto frame = ControlFrame(4, ControlBody(reply.reply, reply.words, CeControlBodySize(reply.reply), true));
                        EXPECT_EQ(ZicApiSendPriorityMessage(&iop_[i].adapter, frame.data(), static_cast<ULONG>(frame.size())),
                                  STATUS_SUCCESS);
                    }
                    ULONG length = 0;
                    while (ZicApiReadPriorityMessage(&iop_[i].adapter, b.data(), 1024, &length) == STATUS_SUCCESS) {
                        if (length + 4 < 4 + PacketHeader::kSize + 8 || wire::LoadU32(b.data() + 4) != PACKET_KIND_CE_CONTROL) continue;
                        const ULONG code = wire::LoadU32(b.data() + 4 + PacketHeader::kSize + 4);
                        got_.push_back({i, code, std::vector<std::uint8_t>(b.begin() + 4 + PacketHeader::kSize, b.begin() + length + 4)});
                        for (const Answer& a : answers_) {
                            if (a.code == code) pending_[a.by].push_back(a);
                        }
                    }
                    KeStallExecutionProcessor(50);
                }
                --scripts_;
            }, "iop-script");
        }
    }

    // The transport's State, read from outside the CE.
    const CexState& Host() {
        auto* d = dynamic_cast<VlxCexDriver*>(Ce().FindDriver("VlxCex"));
        EXPECT_NE(d, nullptr);
        return d->state();
    }
    LONG PrioritySent() { return Host().Packet[CEXP_sendHighPriorityCeControlPktsSent]; }

    // Code 8 from IOP `port` taken by the quantum: the run on processor 0, to its end, and every
    // priority message it sent heard by the IOPs' scripts.
    void Resynchronize(ULONG port = 1) {
        done_ = false;
        const LONG sentBefore = PrioritySent();
        const std::size_t heardBefore = got_.size();
        OnProcessor0([this, port] {
            // The guest stands in its idle loop's halt; the knothole's save runs it from there.
            cpu::SimCpu& c = cpu::CeProcessor::Find(Ce())->cpu();
            cpu::CpuState st = c.State();
            st.halted = false;
            c.SetState(st);
            CexS().SynchRequestPort = port;
            InterlockedOr(&CexS().WorkFlags, CEX_WORK_SYNCH_REQUEST);
            CexResynchronize();
            done_ = true;
        });
        ASSERT_TRUE(RunUntil([&] { return done_.load(); }, 30 * sim::kNsPerSec));
        ASSERT_TRUE(RunUntil([&] { return static_cast<LONG>(got_.size() - heardBefore) >= PrioritySent() - sentBefore; }))
            << "a message is lost";
        stop_ = true;
        ASSERT_TRUE(RunUntil([&] { return scripts_ == 0; }));
    }

    std::vector<ULONG> CodesAt(int iop) const {
        std::vector<ULONG> codes;
        for (const Heard& r : got_) {
            if (r.iop == iop && r.code != CE_CONTROL_SYNCH_PROGRESS) codes.push_back(r.code);
        }
        return codes;
    }
    const Heard* First(int iop, ULONG code) const {
        for (const Heard& r : got_) {
            if (r.iop == iop && r.code == code) return &r;
        }
        return nullptr;
    }
    CexState State() {
        auto s = std::make_unique<CexState>();
        OnCe([&] { std::memcpy(static_cast<void*>(s.get()), &CexS(), sizeof(CexState)); });
        return *s;
    }

    ULONG highestPage_ = 0;  // the copy's reach, when not the start-up's
    std::vector<Answer> answers_;
    std::vector<Answer> pending_[3];
    std::vector<Heard> got_;
    std::atomic<bool> done_{false}, stop_{false};
    int scripts_ = 0;
};

// Every state runs once in the table's order (state 8 never: the knothole comes first); the IOPs
// see 50 (sub-code 8, the times), 12 with the restart entry, then 13; 51 goes by polled send; the
// save's second return runs states 9-14 and the run ends with its flags clear and the pre-knothole
// mark left for the next quantum.
TEST_F(CexResyncRunTest, TheTableRunsStateByStateThroughTheKnothole) {
    Boot();
    Script({{CE_CONTROL_SYNCH_READY, 1, CE_CONTROL_SYNCH_START},
            {CE_CONTROL_SYNCH_DONE, 1, CE_CONTROL_SYNCH_RESUME},
            {CE_CONTROL_SYNCH_RESUMED, 1, CE_CONTROL_SYNCH_COMPLETE}});
    ASSERT_NO_FATAL_FAILURE(Resynchronize());
    EXPECT_EQ(CodesAt(1), (std::vector<ULONG>{CE_CONTROL_SYNCH_READY, CE_CONTROL_SYNCH_DONE, CE_CONTROL_SYNCH_RESUMED}));
    EXPECT_TRUE(CodesAt(2).empty()) << "only the resynchronisation port";
    const Heard* start = First(1, CE_CONTROL_SYNCH_READY);
    ASSERT_NE(start, nullptr);
    ASSERT_GE(start->body.size(), 28u);
    EXPECT_TRUE(ControlMessageChecksumValid(std::span<const std::uint8_t>(start->body.data(), 28)));
    EXPECT_EQ(wire::LoadU32(start->body.data() + 8), 8u);
    EXPECT_NE(wire::LoadU64(start->body.data() + 12), 0u) << "the system time";
    const CexState s = State();
    const Heard* restart = First(1, CE_CONTROL_SYNCH_DONE);
    ASSERT_NE(restart, nullptr);
    ASSERT_GE(restart->body.size(), 16u);
    EXPECT_EQ(wire::LoadU32(restart->body.data() + 8), 0u);
    EXPECT_EQ(wire::LoadU16(restart->body.data() + 12), s.Knothole.RestartSegment);
    EXPECT_EQ(wire::LoadU16(restart->body.data() + 14), s.Knothole.RestartOffset);
    EXPECT_EQ(ULONG{s.Knothole.RestartSegment} * 16 + s.Knothole.RestartOffset, s.Knothole.RestartEntry);
    const CexResyncState& y = s.Resync;
    for (ULONG n = 0; n < CEX_RESYNC_STATES; ++n) EXPECT_EQ(y.HandlerRuns[n], n == 8 ? 0u : 1u) << "state " << n;
    EXPECT_EQ(y.Runs, 1u);
    EXPECT_EQ(y.Restarts, 1u);
    EXPECT_EQ(y.Completions, 1u);
    EXPECT_EQ(y.Resynchronizations, 1u);
    EXPECT_EQ(y.Aborts, 0u);
    EXPECT_EQ(y.LastState, 14u);
    EXPECT_EQ(s.Knothole.Route, CEX_KNOTHOLE_ROUTE_IMMEDIATE);
    EXPECT_EQ(s.Knothole.Restarts, 1u);
    // 51 by the polled send (a DMA send to the IOPs' client 39, not a priority message); every
    // copy completed by the interrupt routine; the engine re-initialised after the restart.
    EXPECT_EQ(s.Copy.PolledSends, 1u);
    EXPECT_EQ(s.Copy.InFlight, 0);
    EXPECT_EQ(s.Copy.Reinitialized, 1u);
    EXPECT_EQ(s.ResyncTransferRunning, 0u);
    const ULONG cleared = CEX_WORK_RESYNC_RUNNING | CEX_WORK_PROCESSORS_HELD | CEX_WORK_SYNCH_NOTICE | CEX_WORK_SYNCH_CANCEL;
    EXPECT_EQ(static_cast<ULONG>(s.WorkFlags) & cleared, 0u);
    EXPECT_NE(static_cast<ULONG>(s.WorkFlags) & CEX_WORK_CLEAR_QI_STACK, 0u) << "the next quantum zeroes its stack";
    EXPECT_EQ(s.ResyncRunning, 0u);
    EXPECT_EQ(s.AcceptableCodes[0], 19u);
    EXPECT_EQ(s.AcceptableCodes[1], 0u);
    EXPECT_TRUE(Ce().IsRunning());
}

// A message a waiting state does not take is refused as the receive path refuses it, and the
// state waits on without sending its message again.
TEST_F(CexResyncRunTest, AWaitingStateWaitsOnPastACodeItDoesNotTake) {
    Boot();
    Script({{CE_CONTROL_SYNCH_READY, 1, CE_CONTROL_SYNCH_COMPLETE},
            {CE_CONTROL_SYNCH_READY, 1, CE_CONTROL_SYNCH_START},
            {CE_CONTROL_SYNCH_DONE, 1, CE_CONTROL_SYNCH_RESUME},
            {CE_CONTROL_SYNCH_RESUMED, 1, CE_CONTROL_SYNCH_COMPLETE}});
    ASSERT_NO_FATAL_FAILURE(Resynchronize());
    EXPECT_EQ(CodesAt(1), (std::vector<ULONG>{CE_CONTROL_SYNCH_READY, CE_CONTROL_SYNCH_DONE, CE_CONTROL_SYNCH_RESUMED}));
    const CexState s = State();
    EXPECT_GE(s.Packet[CEXP_rcvInvalidCeControlMsgs], 1);
    EXPECT_EQ(s.Resync.Completions, 1u);
}

// A 15 from IOP2 while the run waits for its go-ahead ends it at the next state boundary: 50
// with sub-code 15 through port 2, no restart, the flags clear and the CE on alone.
TEST_F(CexResyncRunTest, AnAbortEndsTheRunThroughThePortThatSentIt) {
    Boot();
    Script({{CE_CONTROL_SYNCH_READY, 2, CE_CONTROL_SYNCH_CANCEL}});
    ASSERT_NO_FATAL_FAILURE(Resynchronize());
    EXPECT_EQ(CodesAt(1), (std::vector<ULONG>{CE_CONTROL_SYNCH_READY}));
    EXPECT_EQ(CodesAt(2), (std::vector<ULONG>{CE_CONTROL_SYNCH_READY}));
    const Heard* failed = First(2, CE_CONTROL_SYNCH_READY);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(wire::LoadU32(failed->body.data() + 8), 15u);
    const CexState s = State();
    EXPECT_EQ(s.Resync.Aborts, 1u);
    EXPECT_EQ(s.Resync.Restarts, 0u);
    EXPECT_EQ(s.Resync.Completions, 0u);
    EXPECT_EQ(s.Resync.HandlerRuns[1], 0u) << "nothing past the waiting state";
    EXPECT_EQ(s.Knothole.Restarts, 0u);
    const ULONG cleared = CEX_WORK_RESYNC_RUNNING | CEX_WORK_PROCESSORS_HELD | CEX_WORK_SYNCH_NOTICE | CEX_WORK_SYNCH_CANCEL;
    EXPECT_EQ(static_cast<ULONG>(s.WorkFlags) & cleared, 0u);
    EXPECT_EQ(s.ResyncRunning, 0u);
    EXPECT_TRUE(Ce().IsRunning());
}

// Code 22 from IOP2 removing IOP1, the IOP the run answers, while the run waits for its go-ahead:
// no go-ahead can come, and the run ends at the next state boundary with no failure report to
// anyone; the CE goes on with IOP2 alone.
TEST_F(CexResyncRunTest, TheRemovalOfTheLeadingIopEndsTheRunWithoutAReport) {
    Boot();
    Script({{CE_CONTROL_SYNCH_READY, 2, CE_CONTROL_IOP_NOT_ACTIVE, {1, ~1u, 0, ~0u}}});
    ASSERT_NO_FATAL_FAILURE(Resynchronize());
    EXPECT_EQ(CodesAt(1), (std::vector<ULONG>{CE_CONTROL_SYNCH_READY}));
    EXPECT_EQ(First(2, CE_CONTROL_SYNCH_READY), nullptr) << "no failure report";
    const CexState s = State();
    EXPECT_EQ(s.Resync.Aborts, 1u);
    EXPECT_EQ(s.Resync.Restarts, 0u);
    EXPECT_EQ(s.Resync.HandlerRuns[1], 0u) << "nothing past the waiting state";
    EXPECT_EQ(s.ActivePortMask & 3, 2u);
    const ULONG cleared = CEX_WORK_RESYNC_RUNNING | CEX_WORK_PROCESSORS_HELD | CEX_WORK_SYNCH_NOTICE | CEX_WORK_SYNCH_CANCEL;
    EXPECT_EQ(static_cast<ULONG>(s.WorkFlags) & cleared, 0u);
    EXPECT_TRUE(Ce().IsRunning());
    // The IOP left runs a synchronisation of its own: answered through its port alone.
    Script({{CE_CONTROL_SYNCH_READY, 2, CE_CONTROL_SYNCH_CANCEL}});
    ASSERT_NO_FATAL_FAILURE(Resynchronize(2));
    EXPECT_EQ(CodesAt(1), (std::vector<ULONG>{CE_CONTROL_SYNCH_READY}));
    const std::vector<ULONG> atTwo = CodesAt(2);
    ASSERT_EQ(atTwo, (std::vector<ULONG>{CE_CONTROL_SYNCH_READY, CE_CONTROL_SYNCH_READY}));
    std::vector<ULONG> subCodes;
    for (const Heard& r : got_) {
        if (r.iop == 2 && r.code == CE_CONTROL_SYNCH_READY) subCodes.push_back(wire::LoadU32(r.body.data() + 8));
    }
    EXPECT_EQ(subCodes, (std::vector<ULONG>{8, 15})) << "the start, then the abort's report";
    const CexState after = State();
    EXPECT_EQ(after.Resync.Runs, 2u);
    EXPECT_EQ(after.Resync.Port, 2u);
    EXPECT_EQ(after.Resync.Aborts, 2u);
    EXPECT_TRUE(Ce().IsRunning());
}

// The removal of the IOP that does not lead the run (code 22 from IOP1 naming IOP2, before its
// go-ahead): the run goes on with its leader to its end, and the CE with IOP1 alone.
TEST_F(CexResyncRunTest, TheOtherIopsRemovalLeavesTheRun) {
    Boot();
    Script({{CE_CONTROL_SYNCH_READY, 1, CE_CONTROL_IOP_NOT_ACTIVE, {2, ~2u, 0, ~0u}},
            {CE_CONTROL_SYNCH_READY, 1, CE_CONTROL_SYNCH_START},
            {CE_CONTROL_SYNCH_DONE, 1, CE_CONTROL_SYNCH_RESUME},
            {CE_CONTROL_SYNCH_RESUMED, 1, CE_CONTROL_SYNCH_COMPLETE}});
    ASSERT_NO_FATAL_FAILURE(Resynchronize());
    EXPECT_EQ(CodesAt(1), (std::vector<ULONG>{CE_CONTROL_SYNCH_READY, CE_CONTROL_SYNCH_DONE, CE_CONTROL_SYNCH_RESUMED}));
    EXPECT_TRUE(CodesAt(2).empty());
    const CexState s = State();
    EXPECT_EQ(s.Resync.Aborts, 0u);
    EXPECT_EQ(s.Resync.Completions, 1u);
    EXPECT_EQ(s.Resync.Restarts, 1u);
    EXPECT_EQ(s.ActivePortMask & 3, 1u);
    EXPECT_TRUE(Ce().IsRunning());
}

// The copy step repeats until its final chunk: every byte of the CE's memory is sent, skipped as
// zeros or excluded. An abort while the run waits for code 11 leaves the engine's counters as
// the copy left them.
TEST_F(CexResyncRunTest, TheCopyStepRepeatsUntilTheFinalChunk) {
    constexpr ULONG kCopiedBytes = 4 * 1024 * 1024;
    highestPage_ = kCopiedBytes / 4096 - 1;
    Boot();
    Script({{CE_CONTROL_SYNCH_READY, 1, CE_CONTROL_SYNCH_START}, {CE_CONTROL_SYNCH_DONE, 1, CE_CONTROL_SYNCH_CANCEL}});
    ASSERT_NO_FATAL_FAILURE(Resynchronize());
    ULONGLONG excluded = 0;
    OnCe([&] {
        CexSweepRange ranges[CEX_SWEEP_MAX_RANGES];
        const ULONG count = CexExcludedRanges(ranges, CEX_SWEEP_MAX_RANGES);
        for (ULONG i = 0; i < count; ++i) excluded += ULONGLONG{ranges[i].Last} - ranges[i].First + 1;
    });
    const CexState s = State();
    EXPECT_EQ(s.Resync.Aborts, 1u);
    EXPECT_EQ(s.Copy.Final, 1u);
    EXPECT_EQ(s.Copy.Cursor, kCopiedBytes - 1);
    EXPECT_GT(s.Copy.Chunks, 16u) << "the chunks below 1 MB alone";
    EXPECT_GE(s.Resync.HandlerRuns[4], s.Copy.Chunks);
    EXPECT_EQ(s.Copy.CopiedBytes + s.Copy.BytesNotSent + excluded, ULONGLONG{kCopiedBytes});
}

// A request while something stands in the way is answered with 53 and its words through the port
// that asked; no run starts: video redirection not started (word 0 bit 7), fault-insertion bit 84
// armed (word 2 bit 6), which SynchOverride does not clear (it clears word 0 only).
struct RunRefusalCase {
    const char* name;
    bool video;     // video redirection started
    bool fault;     // fault-insertion bit 84 armed
    bool override;  // SynchOverride
    std::array<ULONG, 3> words;
};

class CexResyncRunRefusal : public CexResyncRunTest, public testing::WithParamInterface<RunRefusalCase> {};

TEST_P(CexResyncRunRefusal, TheRequestIsRefusedWithItsWords) {
    const RunRefusalCase& c = GetParam();
    Boot();
    OnCe([&] {
        CexS().VideoRedirectionStarted = c.video ? 1 : 0;
        CexS().Params.SynchOverride = c.override ? 1 : 0;
        CexS().Params.Fist = 1;
        if (c.fault) CexFaultInsertionControl(CEX_FIST_FIRST_CONDITION + 1 + CEX_FIST_RESYNC_REFUSED - 64, 1);
    });
    Script({});
    ASSERT_NO_FATAL_FAILURE(Resynchronize());
    EXPECT_EQ(CodesAt(1), (std::vector<ULONG>{CE_CONTROL_SYNCH_REFUSED}));
    EXPECT_TRUE(CodesAt(2).empty());
    const Heard* refused = First(1, CE_CONTROL_SYNCH_REFUSED);
    ASSERT_NE(refused, nullptr);
    ASSERT_GE(refused->body.size(), 20u);
    EXPECT_TRUE(ControlMessageChecksumValid(std::span<const std::uint8_t>(refused->body.data(), 20)));
    for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(wire::LoadU32(refused->body.data() + 8 + 4 * i), c.words[i]) << "word " << i;
    const CexState s = State();
    EXPECT_EQ(s.Resync.Refusals, 1u);
    EXPECT_EQ(s.Resync.Runs, 0u);
    EXPECT_EQ(s.Knothole.Restarts, 0u);
    EXPECT_EQ(static_cast<ULONG>(s.WorkFlags) & CEX_WORK_RESYNC_RUNNING, 0u);
}

const RunRefusalCase kRunRefusals[] = {
    {"VideoRedirectionNotStarted", false, false, false, {0x80, 0, 0}},
    {"FaultInsertion", true, true, false, {0, 0, 0x40}},
    {"FaultInsertionWithOverride", false, true, true, {0, 0, 0x40}},
};
INSTANTIATE_TEST_SUITE_P(Words, CexResyncRunRefusal, testing::ValuesIn(kRunRefusals),
                         [](const testing::TestParamInfo<RunRefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
