// The fault-handler state machine on simulated IOPs: where a run ends, which blocks belong to the
// current event, the wait for the peer, deferral and the recheck timer, and the error-descriptor
// log it writes (the report's descriptor, the fault-context descriptor, the ring and its end).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "include/fhctl.h"
#include "include/ids.h"
#include "include/status.h"
#include "include/syserr.h"
#include "include/wire.h"
#include "include/zicx_service.h"
#include "src/mon/fh/fh.h"
#include "src/mon/fh/fhhrl.h"
#include "src/mon/mon/mon.h"
#include "src/mon/tests/fh_hrl_test.h"
#include "src/mon/tests/mon_fixture.h"

namespace {

using montest::MonFixture;

class FhStateMachine : public MonFixture {};

constexpr ULONG kInternalError = 0xC7D00012;

// The descriptors of the log between two positions (no wrap), by id.
std::vector<USHORT> LoggedIds(ULONG from, ULONG to) {
    const FhState& fh = Fh();
    std::vector<USHORT> ids;
    for (ULONG at = from; at < to;) {
        const ULONG total = wire::LoadU32(fh.edLog + at);
        if (total < kFhEdHeadBytes) break;
        ids.push_back(wire::LoadU16(fh.edLog + at + 4));
        at += total;
    }
    return ids;
}

// ---- A report's run ---------------------------------------------------------------------------

TEST_F(FhStateMachine, AQueuedReportIsLoggedExecutedAndWaitsForTheRecheck) {
    sim::Machine& iop = BootIop("IOP2", 18);
    OnIop(iop, [&] {
        FhState& fh = Fh();
        const ULONG seqBefore = fh.sequences[fh.iop.ownIndex].sequence[0];
        const ULONG logStart = fh.edNext;
        FhEventContext& ctx = *fh.current;  // the thread may take it once the run has ended
        FhReportCeCommFailure(ELEMENT_ID_CE2, 2, 0xC7EC0010, 0x1234);
        // The event blames the link between IOP2 and CE2 (CXB), a kind marked for recheck: the run
        // ends waiting for the recheck timer.
        EXPECT_EQ(ctx.state, FHSTATE_TIMER_REENTRY);
        EXPECT_EQ(ctx.recheckCount, 1u);
        EXPECT_EQ(fh.machineRunning, 0);
        EXPECT_EQ(fh.exec.executions, 1u);
        // One event opened by the report, one by the end of the execution.
        EXPECT_EQ(fh.sequences[fh.iop.ownIndex].sequence[0], seqBefore + 2);
        EXPECT_EQ(fh.sequences[fh.iop.ownIndex].exchangeState, FH_STATE_INIT);
        ASSERT_TRUE(ctx.logged);
        EXPECT_EQ(ctx.firstLogPos, logStart);
        EXPECT_EQ(ctx.lastLogPos, fh.edNext);
        EXPECT_EQ(LoggedIds(ctx.firstLogPos, ctx.lastLogPos),
                  (std::vector<USHORT>{FHERR_CE_COMM_FAIL, FHERR_FAULT_CONTEXT}));

        // The report's descriptor: its id and paths, the own receive path, the record after its head.
        const UCHAR* d = fh.edLog + ctx.firstLogPos;
        EXPECT_EQ(wire::LoadU32(d), kFhEdHeadBytes + kFhCeCommFailureRecordBytes - 4);
        EXPECT_EQ(wire::LoadU16(d + 6), 8);  // IOP 18's own receive path
        EXPECT_EQ(wire::LoadU16(d + 8), 0x04);
        EXPECT_EQ(wire::LoadU16(d + 10), FHERR_CE_COMM_FAIL);
        EXPECT_EQ(wire::LoadU32(d + 16), kFhCeCommFailureRecordBytes - 4);
        EXPECT_EQ(d[20], 1);  // the first syndrome-list entry
        EXPECT_EQ(d[21], FH_ED_COUNTED | FH_ED_IN_LOG);
        EXPECT_NE(wire::LoadU64(d + 24), 0u);
        EXPECT_EQ(wire::LoadU32(d + 32 + 4), 0xC7EC0010u);  // record bytes 8-11
        EXPECT_EQ(wire::LoadU32(d + 32 + 8), 0x1234u);

        // The fault-context descriptor: 744 bytes and the event's DU entry (the link between the
        // reporting IOP and CE2), the data length fixed, the receive-path count of the event
        // summary and the clock words.
        const UCHAR* f = d + wire::LoadU32(d);
        EXPECT_EQ(wire::LoadU32(f), kFhFaultContextBytes + 4);
        EXPECT_EQ(wire::LoadU16(f + 4), FHERR_FAULT_CONTEXT);
        EXPECT_EQ(wire::LoadU32(f + 16), 744u);
        EXPECT_EQ(wire::LoadU32(f + 60 + 4 * 8), 1u);
        EXPECT_NE(wire::LoadU64(f + 696), 0u);
        EXPECT_GE(wire::LoadU64(f + 696), wire::LoadU64(f + 688));
        EXPECT_NE(wire::LoadU64(f + 704), 0u);
        EXPECT_EQ(wire::LoadU32(f + 740), 1u);
        EXPECT_EQ(wire::LoadU16(f + 744), FH_DU_CXB_IOP2_CE2);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

TEST_F(FhStateMachine, TheFaultContextCarriesTheDuEntriesAndClearsTheReportFlags) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        FhState& fh = Fh();
        FhEventContext& ctx = *fh.current;
        ctx.duCount = 3;
        ctx.du[0] = 0x11;
        ctx.du[1] = 0x22;
        ctx.du[2] = 0x33;
        ctx.reportFlags = 0x40;
        FhReportCeCommFailure(5, 2, 1, 2);  // blames no unit
        const UCHAR* d = fh.edLog + ctx.firstLogPos;
        const UCHAR* f = d + wire::LoadU32(d);
        EXPECT_EQ(wire::LoadU32(f), kFhFaultContextBytes + 12);
        EXPECT_EQ(wire::LoadU32(f + 16), 744u);  // whatever the count
        EXPECT_EQ(wire::LoadU32(f + 684), 0x40u);
        EXPECT_EQ(wire::LoadU32(f + 740), 3u);
        EXPECT_EQ(wire::LoadU32(f + 744), 0x11u);
        EXPECT_EQ(wire::LoadU32(f + 752), 0x33u);
        EXPECT_EQ(ctx.reportFlags, 0u);
        // A shutdown report that takes the own IOP out: the block says so to its caller.
        UCHAR record[kFhShutdownRecordBytes];
        FhEcb ecb{};
        FhBuildShutdown(record, ecb, 25, 1, "x", nullptr, 0xC7EC0015, 0, 0, nullptr, FORCE_SHUTDOWN_FAULT);
        montest::SetState(ELEMENT_ID_IOP1, IOP_STATE_ACTIVE);
        FhQueueEcb(&ecb);
        EXPECT_TRUE(ecb.flags & FH_ECB_LOCAL_IOP_REMOVED);
        EXPECT_EQ(fh.run.decisionCallout, 0u);  // spent
    });
}

// ---- Which blocks are current ---------------------------------------------------------------------

TEST_F(FhStateMachine, BlocksBelongToTheCurrentEventByStampSequenceAndContext) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        FhState& fh = Fh();
        FhEventContext& cur = *fh.current;
        FhEventContext* other = cur.next;
        const FhFaultSequence& own = fh.sequences[fh.iop.ownIndex];
        auto stamped = [&] {
            FhEcb e{};
            e.stamp = fh.generation;
            e.sequence[0] = own.sequence[0];
            e.sequence[1] = own.sequence[1];
            return e;
        };
        struct Case {
            const char* name;
            USHORT state;
            ULONG contextFlags;
            FhEcb ecb;
            bool current;
        };
        FhEcb deferred{};
        deferred.flags = FH_ECB_DEFERRED;
        FhEcb timerOther{};
        timerOther.eventContext = other;
        FhEcb timerOwn{};
        timerOwn.eventContext = &cur;
        FhEcb nop{};
        nop.flags = FH_ECB_NOP;
        FhEcb oldSequence = stamped();
        oldSequence.sequence[0] -= 1;
        FhEcb otherGeneration = stamped();
        otherGeneration.stamp.timeStampLow ^= 1;
        const Case cases[] = {
            {"fresh block", FHSTATE_IDLE, 0, FhEcb{}, true},
            {"deferral block", FHSTATE_DEFER_EVENT_REENTRY, 0, deferred, false},
            {"timer block of another context", FHSTATE_TIMER_REENTRY, 0, timerOther, false},
            {"timer block, context not waiting for it", FHSTATE_SYNC, 0, timerOwn, false},
            {"timer block, context waiting for it", FHSTATE_TIMER_REENTRY, 0, timerOwn, true},
            {"NOP while the agreement is in progress", FHSTATE_SYNC, SCB_DPC_COMMS_IN_PROGRESS, nop, false},
            {"NOP otherwise", FHSTATE_SYNC, 0, nop, true},
            {"stamped block of the waiting event", FHSTATE_SYNC, 0, stamped(), true},
            {"stamped block once the event ended", FHSTATE_IDLE, 0, stamped(), false},
            {"stamped block of an earlier event", FHSTATE_SYNC, 0, oldSequence, false},
            {"stamped block of another generation", FHSTATE_SYNC, 0, otherGeneration, false},
        };
        const USHORT savedState = cur.state;
        const ULONG savedFlags = cur.contextFlags;
        for (const Case& c : cases) {
            cur.state = c.state;
            cur.contextFlags = c.contextFlags;
            EXPECT_EQ(FhEcbIsCurrent(&c.ecb) != FALSE, c.current) << c.name;
        }
        cur.state = savedState;
        cur.contextFlags = savedFlags;
    });
}

TEST_F(FhStateMachine, AStaleTimerBlockIsDropped) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        FhState& fh = Fh();
        const ULONG seq = fh.sequences[fh.iop.ownIndex].sequence[0];
        const ULONG executions = fh.exec.executions;
        FhEcb ecb{};
        ecb.eventContext = fh.current->next;
        FhQueueEcb(&ecb);
        EXPECT_EQ(fh.current->state, FHSTATE_IDLE);
        EXPECT_EQ(fh.sequences[fh.iop.ownIndex].sequence[0], seq);
        EXPECT_EQ(fh.exec.executions, executions);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

TEST_F(FhStateMachine, AReportFromInsideARunStopsTheIop) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        Fh().machineRunning = 1;  // as inside a run
        FhReportCeCommFailure(ELEMENT_ID_CE1, 2, 0, 0);
    });
    ASSERT_TRUE(iop.LastBugCheck().has_value());
    EXPECT_EQ(iop.LastBugCheck()->code, kInternalError);
}

// ---- Waits: the peer, the deferral DPC, the recheck timer -------------------------------------------

TEST_F(FhStateMachine, AWaitingReportPollsUntilItsSyncTimeThenRunsWithoutThePeer) {
    sim::Machine& iop = BootIop("IOP1", 17);
    static ZicxServiceTable table{};
    OnIop(iop, [&] {
        FhState& fh = Fh();
        fh.zicServiceTable = &table;
        const ULONG seq = fh.sequences[fh.iop.ownIndex].sequence[0];
        const ULONGLONG start = KeQueryInterruptTime();
        UCHAR record[kFhCeCommFailureRecordBytes];
        FhEcb ecb{};
        ASSERT_TRUE(FhBuildCeCommFailure(record, ecb, ELEMENT_ID_CE1, 1, 0, 0));  // waits 1.2 s
        FhQueueEcb(&ecb);
        const ULONGLONG waited = KeQueryInterruptTime() - start;
        // The sync time, then an agreement run alone, which polls no longer than its MAX TIMEs.
        EXPECT_GE(waited, 12'000'000u);
        EXPECT_LT(waited, 12'000'000u + 8'600'000u + 1'000'000u);
        EXPECT_EQ(ecb.flags & (FH_ECB_WAITING | FH_ECB_TIMED_OUT), FH_ECB_WAITING | FH_ECB_TIMED_OUT);
        EXPECT_EQ(fh.testHooks.syncRequests, 1u);
        // Blaming the link between IOP1 and CE1 (CXB, a kind marked for recheck), the event waits
        // for the recheck timer.
        EXPECT_EQ(fh.current->state, FHSTATE_TIMER_REENTRY);
        // An agreement phase ran (the request went out); with no other IOP present no datagram
        // agreement follows: one event, then the next one opened.
        EXPECT_EQ(fh.current->contextFlags & SCB_DPC_COMMS_IN_PROGRESS, 0u);
        EXPECT_EQ(fh.sequences[fh.iop.ownIndex].sequence[0], seq + 2);
        fh.zicServiceTable = nullptr;
    }, 3 * sim::kNsPerSec);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

TEST_F(FhStateMachine, ASecondReportWhileTheEventWaitsJoinsItAndTheWaitEndsWhenTheEventDoes) {
    sim::Machine& iop = BootIop("IOP1", 17);
    static ZicxServiceTable table{};
    // Every report of the built-in table makes its event urgent, which ends the wait at once: a
    // copy in which the CE communication failure does not.
    std::vector<FhSyndromeRow> rows(FhSyndromeTable(), FhSyndromeTable() + kFhErrorIds);
    rows[FHERR_CE_COMM_FAIL].cls = FH_CLASS_OWN_IOP;
    OnIop(iop, [&] {
        FhState& fh = Fh();
        fh.zicServiceTable = &table;
        fh.syndromeTable = rows.data();
        FhEventContext& ctx = *fh.current;
        // A run alone leaves the event waiting in SYNC.
        UCHAR first[kFhCeCommFailureRecordBytes];
        FhEcb a{};
        ASSERT_TRUE(FhBuildCeCommFailure(first, a, 5, 1, 0, 0));  // blames no unit
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        FhRunStateMachine(&a);
        KeLowerIrql(old);
        EXPECT_EQ(fh.current->state, FHSTATE_SYNC);
        const ULONG seq = fh.sequences[fh.iop.ownIndex].sequence[0];
        EXPECT_TRUE(FhEcbIsCurrent(&a));
        // A second report joins the event and it still waits.
        UCHAR second[kFhCeCommFailureRecordBytes];
        FhEcb b{};
        ASSERT_TRUE(FhBuildCeCommFailure(second, b, 5, 2, 0, 0));
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        FhRunStateMachine(&b);
        KeLowerIrql(old);
        EXPECT_EQ(fh.current->state, FHSTATE_SYNC);
        EXPECT_EQ(fh.sequences[fh.iop.ownIndex].sequence[0], seq);
        EXPECT_EQ(b.sequence[0], seq);
        // The peer's entry message, received as a record-less block, ends the wait: the event
        // is executed and the first block no longer belongs to it.
        wire::StoreU16(fh.run.summary + (156 - kFhSummaryBase), 0x20);
        FhEcb answer{};
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        FhRunStateMachine(&answer);
        KeLowerIrql(old);
        EXPECT_EQ(ctx.state, FHSTATE_IDLE);
        EXPECT_FALSE(FhEcbIsCurrent(&a));
        // The datagram agreement's summary and execution join the event's record.
        EXPECT_EQ(LoggedIds(ctx.firstLogPos, ctx.lastLogPos),
                  (std::vector<USHORT>{FHERR_CE_COMM_FAIL, FHERR_CE_COMM_FAIL, FHERR_FAULT_CONTEXT,
                                       FHERR_DPC_COMMS_SUMMARY, FHERR_FAULT_CONTEXT}));
        fh.zicServiceTable = nullptr;
        fh.syndromeTable = FhSyndromeTable();
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// Uses the stack a returned call left, as whatever runs next on it does.
[[gnu::noinline]] void ReuseStack() {
    volatile UCHAR bytes[4096];
    for (auto& b : bytes) b = 0xEE;
}

// The deferred event runs on after the report's call has returned: its entry message still
// carries the report's record, which lived on the reporter's stack.
TEST_F(FhStateMachine, ADeferrableEventWaitsForTheDeferralDpc) {
    sim::Machine& iop = BootIop("IOP1", 17);
    // The built-in table has no deferrable row: a copy whose CE communication failure is one.
    std::vector<FhSyndromeRow> table(FhSyndromeTable(), FhSyndromeTable() + kFhErrorIds);
    table[FHERR_CE_COMM_FAIL].cls = FH_CLASS_DEFERRABLE | FH_CLASS_OWN_IOP;
    // A command buffer that takes every message, so that the entry phase logs its entry.
    static ZicxServiceTable zic{};
    zic.CommandBufferSend9 = [](PVOID, const void*, ULONG, ULONG, ULONG, ULONG) -> NTSTATUS { return STATUS_SUCCESS; };
    bool finished = false;
    OnIop(iop, [&] {
        FhState& fh = Fh();
        fh.syndromeTable = table.data();
        fh.zicServiceTable = &zic;
        UCHAR expected[kFhCeCommFailureRecordBytes];
        FhEcb probe{};
        ASSERT_TRUE(FhBuildCeCommFailure(expected, probe, ELEMENT_ID_CE1, 2, 0x5A5A5A5A, 0xA5A5A5A5));
        const ULONG from = fh.edNext;
        const ULONG executions = fh.exec.executions;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);  // the deferral DPC runs once the level drops
        FhReportCeCommFailure(ELEMENT_ID_CE1, 2, 0x5A5A5A5A, 0xA5A5A5A5);
        EXPECT_EQ(fh.current->state, FHSTATE_DEFER_EVENT_REENTRY);
        EXPECT_EQ(fh.exec.executions, executions);
        fh.syndromeTable = FhSyndromeTable();
        ReuseStack();
        KeLowerIrql(old);
        // The event blames the link between IOP1 and CE1 (CXB), a kind marked for recheck: it waits
        // for the recheck timer.
        EXPECT_EQ(fh.current->state, FHSTATE_TIMER_REENTRY);
        EXPECT_EQ(fh.exec.executions, executions + 1);
        std::vector<UCHAR> entryRecord;
        for (ULONG at = from; at < fh.edNext;) {
            const UCHAR* ed = fh.edLog + at;
            const ULONG total = wire::LoadU32(ed);
            if (total < kFhEdHeadBytes) break;
            if (wire::LoadU16(ed + 4) == FHERR_ENTRY) {
                const UCHAR* data = ed + kFhEdHeadBytes;
                entryRecord.assign(data + kFhctlEntryHeadBytes, data + kFhctlEntryHeadBytes + wire::LoadU16(data + 6));
            }
            at += total;
        }
        EXPECT_EQ(entryRecord, std::vector<UCHAR>(expected, expected + sizeof expected));
        fh.zicServiceTable = nullptr;
        finished = true;
    }, 3 * sim::kNsPerSec);  // the entry phase waits for the peer that never answers
    EXPECT_TRUE(finished);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// The own adapter's status as its link status routine answers it: the four words, and how often
// it was asked.
struct AdapterStatus {
    ULONG words[4] = {};
    ULONG reads = 0;
    ZicxServiceTable table{};
    AdapterStatus() {
        table.LinkStatus = [](PVOID c, ULONG out[4]) -> NTSTATUS {
            auto& a = *static_cast<AdapterStatus*>(c);
            ++a.reads;
            std::memcpy(out, a.words, sizeof a.words);
            return STATUS_SUCCESS;
        };
    }
};

// QUEUE_REPORT arms the recheck timer for an event whose DU list names a kind the DU kind table
// marks (CXB), not for one naming only unmarked kinds (MEMORY), the any-unit code or nothing. The
// agreement decides nothing here, so the context's DU list is what the case puts there.
TEST_F(FhStateMachine, OnlyADuKindMarkedForRecheckArmsTheRecheckTimer) {
    sim::Machine& iop = BootIop("IOP1", 17);
    struct Case {
        const char* name;
        std::vector<ULONG> du;
        USHORT state;
        ULONG rechecks;
    };
    const ULONG preferred = 0x02FCu << 16;
    const Case cases[] = {
        {"nothing", {}, FHSTATE_IDLE, 0},
        {"MEMORY CE1", {preferred | 0x1301}, FHSTATE_IDLE, 0},
        {"any unit", {preferred | 0xFF00}, FHSTATE_IDLE, 0},
        {"MEMORY CE1, CXB IOP1 CE1", {preferred | 0x1301, preferred | 0x0D0C}, FHSTATE_TIMER_REENTRY, 1},
    };
    for (const Case& c : cases) {
        OnIop(iop, [&] {
            FhState& fh = Fh();
            fh.testHooks.decideNothing = true;
            FhEventContext& ctx = *fh.current;
            ctx.duCount = static_cast<ULONG>(c.du.size());
            std::copy(c.du.begin(), c.du.end(), ctx.du);
            FhReportCeCommFailure(ELEMENT_ID_CE1, 2, 0, 0);
            EXPECT_EQ(ctx.state, c.state) << c.name;
            EXPECT_EQ(ctx.recheckCount, c.rechecks) << c.name;
            fh.testHooks.decideNothing = false;
        }, 1000 * sim::kNsPerMs);
    }
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// RECHECK TIME (1200 ms) after the timer was armed its expiry re-enters the event once: the
// re-entry reads the own adapter's status, and a port whose cable is gone (CE1's, with IOP1 and
// CE1 present) gives a 279 from IOP1's receive path naming CE1 before anything else of the event.
// The event is not armed again.
TEST_F(FhStateMachine, TheRecheckReentryReadsTheAdapterStatusAndRechecksTheLinks) {
    sim::Machine& iop = BootIop("IOP1", 17);
    AdapterStatus adapter;
    adapter.words[0] = ZIC_ELEMENT_IOP1 | 0x08 | 0x10 | 0x20;  // own power good; CE1's cable gone, CE1 powered
    FhEventContext* ctx = nullptr;
    ULONG executions = 0, from = 0, ce1State = 0, iop1State = 0;
    OnIop(iop, [&] {
        FhState& fh = Fh();
        fh.testHooks.decideNothing = true;  // the re-entry's own run is looked at, not a decision
        ce1State = Mon_StateOfSynch(ELEMENT_ID_CE1);
        iop1State = Mon_StateOfSynch(ELEMENT_ID_IOP1);
        Mon_SetElementState(ELEMENT_ID_CE1, CE_STATE_READY);
        Mon_SetElementState(ELEMENT_ID_IOP1, IOP_STATE_ACTIVE);
        ctx = fh.current;
        ctx->duCount = 1;
        ctx->du[0] = 0x02FCu << 16 | 0x0D0C;  // CXB IOP1 CE1
        executions = fh.exec.executions;
        FhReportCeCommFailure(ELEMENT_ID_CE1, 2, 0, 0);
        ASSERT_EQ(ctx->state, FHSTATE_TIMER_REENTRY);
        // The adapter is there for the re-entry only: the report's own run did not wait for a peer.
        fh.zicAdapterContext = &adapter;
        fh.zicServiceTable = &adapter.table;
        from = fh.edNext;
    }, 1000 * sim::kNsPerMs);
    OnIop(iop, [&] {
        EXPECT_EQ(ctx->state, FHSTATE_TIMER_REENTRY);
        EXPECT_EQ(adapter.reads, 0u);
    }, 400 * sim::kNsPerMs);
    OnIop(iop, [&] {
        FhState& fh = Fh();
        EXPECT_EQ(ctx->state, FHSTATE_IDLE);
        EXPECT_EQ(ctx->recheckCount, 1u);
        EXPECT_EQ(fh.exec.executions, executions + 2);
        EXPECT_GE(adapter.reads, 1u);
        ASSERT_GT(fh.edNext, from);
        const UCHAR* d = fh.edLog + from;
        EXPECT_EQ(wire::LoadU16(d + 4), FHERR_CABLE_GONE);
        EXPECT_EQ(wire::LoadU16(d + 6), 4);     // IOP1's receive path
        EXPECT_EQ(wire::LoadU16(d + 8), 0x02);  // CE1
        fh.zicServiceTable = nullptr;
        fh.zicAdapterContext = nullptr;
        fh.testHooks.decideNothing = false;
        Mon_SetElementState(ELEMENT_ID_CE1, ce1State);
        Mon_SetElementState(ELEMENT_ID_IOP1, iop1State);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// ---- Opening an event --------------------------------------------------------------------------

TEST_F(FhStateMachine, AnEventStartsWithTheRecentlyRemovedElementsAndTheFlowControlExpectation) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        FhState& fh = Fh();
        // Removal times are interrupt time; the operator's clock setting back an hour moves none.
        const auto now = static_cast<LONGLONG>(KeQueryInterruptTime());
        iop.SetSystemTime(iop.SystemTime() - 36000000000LL);
        const LONGLONG ms = 10000;
        std::memset(fh.removalTimes, 0, sizeof fh.removalTimes);
        fh.removalTimes[0] = now - 500 * ms;   // CE1: newly removed (under 1000 ms)
        fh.removalTimes[1] = now - 5000 * ms;  // CE2: removed (under 8000 ms)
        fh.removalTimes[2] = now - 9000 * ms;  // CE3: long ago
        fh.removalTimes[4] = now - 900 * ms;   // IOP2: newly removed
        fh.current->removed = 0x40;                     // IOP3, removed by this context
        fh.run.lastEventStart = 0;
        const ULONG before[2] = {fh.sequences[0].sequence[0], fh.sequences[0].sequence[1]};
        fh.sequences[0].receivedMasks[1] = 0x6;
        FhBeginEvent(false);
        EXPECT_EQ(wire::LoadU16(fh.run.errorContext + kFhEcRemoved), 0x02 | 0x04 | 0x20 | 0x40);
        EXPECT_EQ(wire::LoadU16(fh.run.errorContext + kFhEcNewlyRemoved), 0x02 | 0x20 | 0x40);
        EXPECT_EQ(FhErrorFlags() & SYSFLAGS_CE_XOFF_TMO_EXPECTED, 0u);  // no earlier event
        EXPECT_EQ(fh.sequences[0].sequence[0], before[0] + 1);
        EXPECT_EQ(fh.sequences[0].receivedMasks[1], 0u);
        EXPECT_EQ(fh.sequences[0].exchangeState, FH_STATE_INIT);
        // An event soon after the previous one expects a CE flow-control timeout.
        FhBeginEvent(false);
        EXPECT_NE(FhErrorFlags() & SYSFLAGS_CE_XOFF_TMO_EXPECTED, 0u);
        fh.run.lastEventStart -= fh.converted.ceXoffExpected;
        FhBeginEvent(false);
        EXPECT_EQ(FhErrorFlags() & SYSFLAGS_CE_XOFF_TMO_EXPECTED, 0u);
        // The 64-bit sequence carries into its second word.
        fh.sequences[0].sequence[0] = 0xFFFFFFFF;
        FhBeginEvent(false);
        EXPECT_EQ(fh.sequences[0].sequence[0], 0u);
        EXPECT_EQ(fh.sequences[0].sequence[1], before[1] + 1);
        fh.current->removed = 0;
        std::memset(fh.removalTimes, 0, sizeof fh.removalTimes);
    });
}

// After the third context the ring comes back to the first, its event data cleared and its
// DPCs and timer still set up.
TEST_F(FhStateMachine, TheContextsRotateInARing) {
    sim::Machine& iop = BootIop("IOP1", 17, [](platform::Registry& reg) {
        reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Fault Handler", "LOG FILE KB", 256);
    });
    FhEventContext* first = nullptr;
    for (int i = 0; i < 3; ++i) {
        OnIop(iop, [&] {
            if (first == nullptr) first = Fh().current;
            Fh().current->recheckCount = 5;  // event data
            FhReportCeCommFailure(ELEMENT_ID_CE1, 2, 0, 0);
        });
    }
    OnIop(iop, [&] {
        FhState& fh = Fh();
        EXPECT_EQ(fh.eventsWritten, 3u);
        EXPECT_EQ(fh.current, first);
        EXPECT_EQ(first->recheckCount, 0u);
        EXPECT_EQ(first->state, FHSTATE_IDLE);
        EXPECT_EQ(first->armTimerDpc.DeferredContext, first);
        EXPECT_EQ(first->expiryDpc.DeferredContext, first);
    });
}

// ---- The error-descriptor log -------------------------------------------------------------------------

TEST_F(FhStateMachine, LogSpaceWrapsBeforeTheEndAndStopsBeforeTheFirstBusyPosition) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        FhState& fh = Fh();
        const ULONG size = fh.edLogBytes;
        struct Case {
            const char* name;
            ULONG next, firstBusy, want;
            bool fits;
            ULONG at;  // where the space starts
        };
        const Case cases[] = {
            {"empty log", 0, 0, 64, true, 0},
            {"up to the end exactly", size - 64, size - 64, 64, true, size - 64},
            {"wraps to the base", size - 32, size - 32, 64, true, 0},
            {"wrap blocked by the first busy position", size - 32, 64, 64, false, 0},
            {"wrap that fits before the first busy position", size - 32, 65, 64, true, 0},
            {"behind the first busy position", 100, 300, 100, true, 100},
            {"would reach the first busy position", 100, 200, 100, false, 0},
        };
        for (const Case& c : cases) {
            fh.edNext = c.next;
            fh.edFirstBusy = c.firstBusy;
            UCHAR* p = FhAllocLogSpace(c.want, 0);
            ASSERT_EQ(p != nullptr, c.fits) << c.name;
            if (!c.fits) {
                EXPECT_EQ(fh.edNext, c.next) << c.name;
                continue;
            }
            EXPECT_EQ(static_cast<ULONG>(p - fh.edLog), c.at) << c.name;
            EXPECT_EQ(fh.edNext, c.at + c.want) << c.name;
            EXPECT_EQ(wire::LoadU32(p), c.want) << c.name;
            if (c.at == 0 && c.next > c.at) { EXPECT_EQ(fh.edWrap, c.next) << c.name; }
        }
        fh.edNext = fh.edFirstBusy = 0;
    });
}

TEST_F(FhStateMachine, AFullLogDegradesTheEventAndAFatalRequestStopsTheIop) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        FhState& fh = Fh();
        fh.edNext = 100;
        fh.edFirstBusy = 120;  // 19 bytes free
        FhEventContext& ctx = *fh.current;
        FhReportCeCommFailure(ELEMENT_ID_CE1, 2, 0, 0);
        EXPECT_EQ(ctx.state, FHSTATE_TIMER_REENTRY);  // the link it blames (CXB) is rechecked
        EXPECT_TRUE(ctx.contextFlags & SCB_ED_LIST_EXHAUSTED);
        EXPECT_FALSE(ctx.logged);
        EXPECT_EQ(fh.edNext, 100u);
        FhAllocLogSpace(64, FH_ALLOC_FATAL);
    });
    ASSERT_TRUE(iop.LastBugCheck().has_value());
    EXPECT_EQ(iop.LastBugCheck()->code, 0xC7D00004u);
}

TEST_F(FhStateMachine, AReceivePathBeyondItsCountIsMarkedExcessiveAndDropped) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        FhState& fh = Fh();
        UCHAR ed[kFhEdHeadBytes + 4]{};
        wire::StoreU16(ed + 6, 5);
        FhBeginEvent(false);
        const ULONG limit = fh.params.MaxOobReceivePathCount;
        for (ULONG i = 0; i < limit; ++i) {
            wire::StoreU32(ed, sizeof ed);
            ed[21] = 0;
            EXPECT_NE(FhLogEd(ed, true), nullptr) << i;
        }
        ed[21] = 0;
        EXPECT_EQ(FhLogEd(ed, true), nullptr);
        EXPECT_EQ(wire::LoadU32(fh.run.summary + (124 - kFhSummaryBase)), 1u << 5);
        // Descriptors not to be counted pass.
        ed[21] = FH_ED_NOT_COUNTED;
        EXPECT_NE(FhLogEd(ed, true), nullptr);
    });
}

}  // namespace

// ---- The thread: history records and events ------------------------------------------------------

namespace {

class FhThreadWork : public MonFixture {
protected:
    std::vector<platform::EventLogRecord> EventsOf(const std::string& name, ULONG id) {
        std::vector<platform::EventLogRecord> out;
        for (const auto& r : SystemLog(name)) {
            if (r.eventId == id) out.push_back(r);
        }
        return out;
    }
};

void SmallLog(platform::Registry& reg) {
    reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Fault Handler", "LOG FILE KB", 256);
}

TEST_F(FhThreadWork, AReportLeavesOneHistoryRecordThatItsEventPointsAt) {
    sim::Machine& iop = BootIop("IOP1", 17, SmallLog);
    const auto path = dir() / "IOP1" / "Windows" / "System32" / "Config" / "VlxFh.hrl";
    montest::HrlFileSeen f = montest::ReadHrlFile(path);
    ASSERT_TRUE(f.valid) << f.error;
    EXPECT_EQ(f.fileBytes, 256u * 1024 + 56);
    EXPECT_TRUE(f.records.empty());
    // A failure towards both CEs blames no unit.
    OnIop(iop, [&] { FhReportCeCommFailure(5, 2, 0xC7EC0010, 0); });
    OnIop(iop, [&] {
        EXPECT_EQ(Fh().eventsWritten, 1u);
        EXPECT_EQ(Fh().threadIdle, 1);
    });
    f = montest::ReadHrlFile(path);
    ASSERT_TRUE(f.valid) << f.error;
    ASSERT_EQ(f.records.size(), 1u);
    EXPECT_EQ(f.records[0].ids, (std::vector<uint16_t>{FHERR_CE_COMM_FAIL, FHERR_FAULT_CONTEXT}));
    const auto xrefs = EventsOf("IOP1", 0x47E6000E);
    ASSERT_EQ(xrefs.size(), 1u);
    ASSERT_GE(xrefs[0].data.size(), 24u);
    const std::size_t at = xrefs[0].data.size() - 24;
    EXPECT_EQ(wire::LoadU64(&xrefs[0].data[at]), f.logId);
    EXPECT_EQ(wire::LoadU64(&xrefs[0].data[at + 8]), 0u);
    EXPECT_EQ(wire::LoadU32(&xrefs[0].data[at + 16]), f.records[0].offset);
    // The summary: nothing called out, no DU entries.
    const auto summary = EventsOf("IOP1", 0x47E60006);
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_NE(std::find(summary[0].strings.begin(), summary[0].strings.end(), u"(none)"), summary[0].strings.end());
    EXPECT_TRUE(EventsOf("IOP1", 0xC7E60010).empty());
}

TEST_F(FhThreadWork, ADegradedEventAndAFailedWriteAreReportedAndTheSummaryMarked) {
    sim::Machine& iop = BootIop("IOP1", 17, SmallLog);
    static ZicxServiceTable table{};
    HANDLE file = nullptr;
    OnIop(iop, [&] {
        FhState& fh = Fh();
        // The history file's handle no longer works: the write fails.
        file = fh.history->file;
        fh.history->file = reinterpret_cast<HANDLE>(0x7770);
        // The first report of the event is logged and the event waits for the peer; the log is
        // then full for the second.
        fh.zicServiceTable = &table;
        UCHAR first[kFhCeCommFailureRecordBytes];
        FhEcb a{};
        ASSERT_TRUE(FhBuildCeCommFailure(first, a, 5, 1, 0, 0));  // blames no unit
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        FhRunStateMachine(&a);
        fh.edFirstBusy = fh.edNext + 8;
        FhEcb b{};
        UCHAR second[kFhCeCommFailureRecordBytes];
        ASSERT_TRUE(FhBuildCeCommFailure(second, b, 5, 2, 0, 0));
        FhRunStateMachine(&b);
        fh.edFirstBusy = 0;  // the answer's run writes its fault context
        fh.edFirstBusy = fh.edNext + 2048;
        wire::StoreU16(fh.run.summary + (156 - kFhSummaryBase), 0x20);
        FhEcb answer{};
        FhRunStateMachine(&answer);
        KeLowerIrql(old);
        fh.zicServiceTable = nullptr;
    }, 2 * sim::kNsPerSec);  // the answer's run polls the peer for up to its phases' MAX TIMEs
    OnIop(iop, [&] {
        Fh().history->file = file;
        EXPECT_EQ(Fh().eventsWritten, 1u);
    });
    EXPECT_EQ(EventsOf("IOP1", 0x87E60008).size(), 1u);
    EXPECT_EQ(EventsOf("IOP1", 0xC7E6000F).size(), 1u);
    EXPECT_EQ(EventsOf("IOP1", 0x47E60007).size(), 1u);
    EXPECT_TRUE(EventsOf("IOP1", 0x47E60006).empty());
    EXPECT_TRUE(EventsOf("IOP1", 0x47E6000E).empty());
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// An event with DU entries names its called-out elements to all, and the CEs that go with a
// called-out IOP; its compare-error data follow its own record as one record of both CEs.
TEST_F(FhThreadWork, CalloutsPartnersAndCompareDataAreReported) {
    sim::Machine& iop = BootIop("IOP1", 17, SmallLog);
    OnIop(iop, [&] {
        FhState& fh = Fh();
        FhEventContext& ctx = *fh.current;
        ctx.duCount = 1;
        ctx.du[0] = 0x1234;
        ctx.calledOut = 0x02 | 0x10;
        ctx.cePartners = 0x04;
        ctx.contextFlags |= SCB_COMPARE_DATA;
        for (int ce = 0; ce < 2; ++ce) {
            UCHAR* d = fh.compareBuffers[ce];
            std::memset(d, 0, 48);
            wire::StoreU16(d + 4, 378);
            wire::StoreU32(d + 44, 10 + ce);  // bytes collected
        }
        FhReportCeCommFailure(ELEMENT_ID_CE1, 2, 0, 0);
    });
    // The event blames units marked for recheck: the thread writes it after the recheck.
    ASSERT_TRUE(UntilEventsWritten(iop, 1));
    const montest::HrlFileSeen f =
        montest::ReadHrlFile(dir() / "IOP1" / "Windows" / "System32" / "Config" / "VlxFh.hrl");
    ASSERT_TRUE(f.valid) << f.error;
    ASSERT_EQ(f.records.size(), 2u);
    EXPECT_EQ(f.records[1].ids, (std::vector<uint16_t>{378, 378}));
    EXPECT_EQ(f.records[1].data.size(), 58u + 59u);
    EXPECT_EQ(wire::LoadU32(&f.records[1].data[16]), 26u);  // data length: bytes collected + 16
    EXPECT_EQ(EventsOf("IOP1", 0x47E6000E).size(), 2u);
    const auto summary = EventsOf("IOP1", 0xC7E60001);
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_NE(std::find(summary[0].strings.begin(), summary[0].strings.end(), u"CE1, IOP1"), summary[0].strings.end());
    const auto partners = EventsOf("IOP1", 0xC7E60009);
    ASSERT_EQ(partners.size(), 1u);
    EXPECT_NE(std::find(partners[0].strings.begin(), partners[0].strings.end(), u"CE2"), partners[0].strings.end());
    EXPECT_TRUE(EventsOf("IOP1", 0x47E60006).empty());
}

// An event whose descriptors wrap past the end of the in-memory log is written as one record
// from its two pieces.
TEST_F(FhThreadWork, AnEventWrappingInTheLogIsOneRecord) {
    sim::Machine& iop = BootIop("IOP1", 17, SmallLog);
    OnIop(iop, [&] {
        FhState& fh = Fh();
        // Room for the report's descriptor before the end, not for the fault context.
        fh.edNext = fh.edFirstBusy = fh.edLogBytes - 100;
        FhReportCeCommFailure(ELEMENT_ID_CE1, 2, 0, 0);
    });
    // The event blames the link between IOP1 and CE1, a kind marked for recheck: the thread
    // writes it after the recheck.
    ASSERT_TRUE(UntilEventsWritten(iop, 1));
    const montest::HrlFileSeen f =
        montest::ReadHrlFile(dir() / "IOP1" / "Windows" / "System32" / "Config" / "VlxFh.hrl");
    ASSERT_TRUE(f.valid) << f.error;
    ASSERT_EQ(f.records.size(), 1u);
    EXPECT_EQ(f.records[0].ids, (std::vector<uint16_t>{FHERR_CE_COMM_FAIL, FHERR_FAULT_CONTEXT}));
}

// A history file that cannot be opened is reported with each event and opened at a later wake.
TEST_F(FhThreadWork, AFileThatCannotBeOpenedIsRetriedAtTheNextWake) {
    sim::Machine& iop = BootIop("IOP1", 17, [](platform::Registry& reg) {
        SmallLog(reg);
        reg.SetString("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Fault Handler", "Log File Name",
                      "\\SystemRoot\\Logs\\Fh.hrl");
    });
    // Each event blames the link between IOP1 and CE1, a kind marked for recheck: the thread
    // takes it (and the next report opens a new event) after the recheck.
    OnIop(iop, [&] { FhReportCeCommFailure(ELEMENT_ID_CE1, 2, 0, 0); });
    ASSERT_TRUE(UntilEventsWritten(iop, 1));
    EXPECT_EQ(EventsOf("IOP1", 0xC7E60010).size(), 1u);
    std::filesystem::create_directories(dir() / "IOP1" / "Windows" / "Logs");
    OnIop(iop, [&] { FhReportCeCommFailure(ELEMENT_ID_CE1, 2, 0, 0); });
    ASSERT_TRUE(UntilEventsWritten(iop, 2));
    EXPECT_EQ(EventsOf("IOP1", 0xC7E60010).size(), 1u);
    EXPECT_EQ(EventsOf("IOP1", 0x47E6000E).size(), 1u);
    const montest::HrlFileSeen f = montest::ReadHrlFile(dir() / "IOP1" / "Windows" / "Logs" / "Fh.hrl");
    ASSERT_TRUE(f.valid) << f.error;
    EXPECT_EQ(f.records.size(), 1u);
}

// Under NOVLX no history file is opened; without its file each event says its record was not
// written.
TEST_F(FhThreadWork, WithoutTheFileEachEventSaysSo) {
    sim::Machine& novlx = BootIop("IOP2", 18, [](platform::Registry& reg) {
        reg.SetString("HKLM\\SYSTEM\\CurrentControlSet\\Control", "SystemStartOptions", "FASTDETECT NOVLX");
    });
    OnIop(novlx, [&] { EXPECT_EQ(Fh().history, nullptr); });
    EXPECT_FALSE(std::filesystem::exists(dir() / "IOP2" / "Windows" / "System32" / "Config" / "VlxFh.hrl"));

    sim::Machine& iop = BootIop("IOP1", 17, SmallLog);
    OnIop(iop, [&] {
        FhState& fh = Fh();
        HrlClose(fh.history);
        fh.history = nullptr;
        FhReportCeCommFailure(5, 2, 0, 0);  // blames no unit
    });
    EXPECT_EQ(EventsOf("IOP1", 0xC7E60010).size(), 1u);
    EXPECT_EQ(EventsOf("IOP1", 0x47E60006).size(), 1u);
}

}  // namespace

// ---- Two processors ----------------------------------------------------------------------------------

namespace {

class FhTwoProcessors : public MonFixture, public ::testing::WithParamInterface<std::uint64_t> {};

// Reports queued on both processors at once: each waits on the spin lock while the other's run
// holds the machine, none is a re-entry, and every one is executed and written.
TEST_P(FhTwoProcessors, ReportsFromBothProcessorsRunOneAfterTheOther) {
    world_ = std::make_unique<sim::World>(GetParam());
    sim::Machine& iop = MakeIop("IOP1", ELEMENT_ID_IOP1, SmallLog);
    iop.SetProcessorCount(2);
    iop.PowerOn();
    RunFor(100 * sim::kNsPerMs);
    ASSERT_FALSE(iop.LastBugCheck().has_value());
    constexpr int kReports = 20;
    ULONG executionsBefore = 0;
    Spawn(iop, 8, [&] { executionsBefore = Fh().exec.executions; });
    RunFor(sim::kNsPerMs);
    int done = 0;
    // Each report's call, as the processor that made it saw it: [start, end] in virtual time.
    std::vector<std::pair<sim::TimeNs, sim::TimeNs>> calls[2];
    ULONG processorOf[2] = {99, 99};
    for (int t = 0; t < 2; ++t) {
        Spawn(iop, 8, [&, t] {
            processorOf[t] = KeGetCurrentProcessorNumber();
            for (int i = 0; i < kReports; ++i) {
                const sim::TimeNs start = sim::World::Current()->Now();
                FhReportCeCommFailure(t == 0 ? ELEMENT_ID_CE1 : ELEMENT_ID_CE2, 2, i, t);
                calls[t].emplace_back(start, sim::World::Current()->Now());
            }
            ++done;
        });
    }
    RunFor(2 * sim::kNsPerSec);
    ASSERT_FALSE(iop.LastBugCheck().has_value());
    EXPECT_EQ(done, 2);
    // The two threads reported from the two processors at the same time: some of their calls
    // overlap, so one of them was held on the spin lock while the other's run went on (runs never
    // overlap: a second one would have been a re-entry and stopped the IOP).
    EXPECT_NE(processorOf[0], processorOf[1]);
    bool overlapped = false;
    for (const auto& a : calls[0]) {
        for (const auto& b : calls[1]) overlapped = overlapped || (a.first < b.second && b.first < a.second);
    }
    EXPECT_TRUE(overlapped);
    Spawn(iop, 8, [&] {
        const FhState& fh = Fh();
        EXPECT_EQ(fh.exec.executions, executionsBefore + 2 * kReports);
        EXPECT_EQ(fh.machineRunning, 0);
        EXPECT_GE(fh.eventsWritten, 1u);
    });
    RunFor(sim::kNsPerMs);
    const montest::HrlFileSeen f =
        montest::ReadHrlFile(dir() / "IOP1" / "Windows" / "System32" / "Config" / "VlxFh.hrl");
    ASSERT_TRUE(f.valid) << f.error;
    EXPECT_FALSE(f.records.empty());
}

// A report waiting for the peer ends as soon as the peer's answer, handled at the transport's
// interrupt level on the other processor, completes its event.
TEST_P(FhTwoProcessors, AWaitingReportEndsWhenThePeersAnswerCompletesItsEvent) {
    world_ = std::make_unique<sim::World>(GetParam());
    sim::Machine& iop = MakeIop("IOP1", ELEMENT_ID_IOP1, SmallLog);
    iop.SetProcessorCount(2);
    iop.PowerOn();
    RunFor(100 * sim::kNsPerMs);
    static ZicxServiceTable table{};
    volatile bool waiting = false;
    bool returned = false;
    UCHAR answered = 1;
    ULONGLONG waited = 0;
    Spawn(iop, 8, [&] {
        FhState& fh = Fh();
        fh.zicServiceTable = &table;
        UCHAR record[kFhCeCommFailureRecordBytes];
        FhEcb ecb{};
        ASSERT_TRUE(FhBuildCeCommFailure(record, ecb, ELEMENT_ID_CE1, 1, 0, 0));  // waits up to 1.2 s
        const ULONGLONG start = KeQueryInterruptTime();
        KIRQL old;
        KeAcquireSpinLock(&fh.lock, &old);
        waiting = true;
        answered = FhSubmitEcb(&ecb);
        KeReleaseSpinLock(&fh.lock, old);
        waited = KeQueryInterruptTime() - start;
        returned = true;
    });
    RunFor(200 * sim::kNsPerMs);
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(returned);
    Spawn(iop, 8, [&] {
        FhState& fh = Fh();
        KIRQL old;
        KeRaiseIrql(PROFILE_LEVEL, &old);
        wire::StoreU16(fh.run.summary + (156 - kFhSummaryBase), 0x20);  // the peer's entry message
        FhEcb answer{};
        FhRunStateMachine(&answer);
        KeLowerIrql(old);
    });
    // The answer's run analyses the event and polls for the peers before it executes and opens
    // the next event: with none of them visible it spends the phases' wait times (about 440 ms).
    ASSERT_TRUE(RunUntil([&] { return returned; }, sim::kNsPerSec));
    EXPECT_EQ(answered, 0);  // ended by the answer, not by the sync time
    EXPECT_LT(waited, 12'000'000u);  // before the 1.2 s sync time
    ASSERT_FALSE(iop.LastBugCheck().has_value());
}

INSTANTIATE_TEST_SUITE_P(Seeds, FhTwoProcessors, ::testing::Values(1u, 2u, 17u, 4242u, 90001u), ::testing::PrintToStringParamName());

}  // namespace
