// What the transport reports and how: local SYSERR records on the road their IRQL gives, the
// polled service table's reads of them, the halt, internal errors that stop only their IOP, the
// deferred shutdown, events and the trace ring.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/nt/dbg.h"
#include "src/mon/fh/fh.h"
#include "src/zicx/tests/zicx_fixture.h"

namespace {

using namespace zicxtest;

int CountLines(const sim::Machine& m, const std::string& text) {
    int n = 0;
    for (const std::string& line : m.DebugLines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

ULONG PoolRecords(ZicxState& z) {
    ULONG n = 0;
    for (PLIST_ENTRY e = z.syserrPool.Flink; e != &z.syserrPool; e = e->Flink) ++n;
    return n;
}

// A finished record put on one of the lists without its report, so that the reads can be seen.
void Queue(ZicxState& z, bool interruptLevel, USHORT kind) {
    ZicxSyserrRecord* r = ZicxTakeSyserr(z);
    ZicxFillUnrecognized(r->body, 2, 0xABCD);
    ZicxFinishBody(r->body, kind, 1);
    if (interruptLevel) {
        ExInterlockedInsertTailList(&z.syserrInterruptList, &r->links, &z.syserrInterruptLock);
    } else {
        ExInterlockedInsertTailList(&z.syserrDispatchList, &r->links, &z.syserrDispatchLock);
    }
}

class ZicxReports : public ZicxFixture {};

TEST_F(ZicxReports, RecordsTakeTheRoadOfTheirIrqlAndNeverPileUp) {
    sim::Machine& iop = BootIop(1, true);
    bool ran = false;
    // Each report opens a fault event, whose run waits for the peers before the next one starts.
    OnUntilDone(iop, [&] {
        ZicxState& z = *ZicxCurrent();
        FhTestHooks& fh = Fh().testHooks;
        const ULONG drained = fh.drainedRecords;
        const ULONG blocks = fh.submitted;
        // Below the card's IRQL: the dispatch-level list and the fault condition report, whose
        // run reads it through the dispatch-level read.
        PacketHeader h;
        h.kind = 1;
        ZicxReportUnrecognizedPacket(z, 1, 5, 0x1234);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ZicxReportPacketSyserr(z, ZICX_INVALID_CHECKSUM, 2, 0x99, h, nullptr);
        KeLowerIrql(old);
        // At the card's IRQL: the interrupt-level list and the synchronous notification, whose
        // run reads it through the polled receive at once.
        KeRaiseIrql(z.irql, &old);
        ZicxReportFlowSyserr(z, ZICX_CREDIT_MISMATCH, 0, 0x77, h);
        KeLowerIrql(old);
        EXPECT_TRUE(IsListEmpty(&z.syserrDispatchList));
        EXPECT_TRUE(IsListEmpty(&z.syserrInterruptList));
        EXPECT_EQ(PoolRecords(z), z.params.SyserrPoolSize);
        EXPECT_EQ(fh.drainedRecords - drained, 3u);
        ASSERT_EQ(fh.submitted - blocks, 3u);
        const FhSubmission paths[3] = {FhSubmission::Queued, FhSubmission::Queued, FhSubmission::Run};
        for (ULONG i = 0; i < 3; ++i) {
            const FhSubmittedBlock& b = fh.kept[(blocks + i) % kFhKeptBlocks];
            EXPECT_EQ(b.path, paths[i]) << i;
            EXPECT_EQ(b.ecb.portWord, z.deviceObject) << i;
        }
        EXPECT_EQ(fh.kept[(blocks + 2) % kFhKeptBlocks].irql, z.irql);

        // An empty pool is refilled from non-paged pool below the card's IRQL; the record joins
        // the pool when it comes back.
        ZicxSyserrRecord* held[16];
        const ULONG size = z.params.SyserrPoolSize;
        for (ULONG i = 0; i < size; ++i) held[i] = ZicxTakeSyserr(z);
        ZicxReportAdapterFailure(z, static_cast<NTSTATUS>(0xC7D0000F), ZICX_SRC_START, 77);
        for (ULONG i = 0; i < size; ++i) ZicxReturnSyserr(z, held[i]);
        EXPECT_EQ(PoolRecords(z), size + 1);
        EXPECT_EQ(fh.drainedRecords - drained, 4u);
        ran = true;
    }, 10000);
    ASSERT_TRUE(ran);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

TEST_F(ZicxReports, TheServiceTableReadsTheRecordsItHoldsAndHalts) {
    sim::Machine& iop = BootIop(1, true);
    bool ran = false;
    OnIop(iop, [&] {
        ZicxState& z = *ZicxCurrent();
        const ZicxServiceTable& t = z.serviceTable;
        PVOID c = z.deviceObject;
        UCHAR buffer[1024];
        ULONG length = 0, source = 0, kind = 0;

        // The dispatch-level read.
        EXPECT_EQ(t.SyserrReadDispatch(c, buffer, 636, &length), static_cast<NTSTATUS>(0xC7D00023));
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        EXPECT_EQ(t.SyserrReadDispatch(c, buffer, 636, &length), static_cast<NTSTATUS>(0xC7D0000C));
        Queue(z, false, 57);
        Queue(z, false, 66);
        std::memset(buffer, 0xEE, sizeof buffer);
        EXPECT_EQ(t.SyserrReadDispatch(c, buffer, 100, &length), static_cast<NTSTATUS>(0xC7D00010));
        EXPECT_EQ(length, 100u);
        EXPECT_EQ(buffer[4], 57);
        EXPECT_EQ(buffer[100], 0xEE);
        EXPECT_EQ(t.SyserrReadDispatch(c, buffer, 1024, &length), STATUS_SUCCESS);
        EXPECT_EQ(length, 636u);
        EXPECT_EQ(buffer[4], 66);
        // The polled receive runs at the card's IRQL only.
        EXPECT_EQ(t.PolledSyserrReceive(c, buffer, 1024, &length, &source, &kind), static_cast<NTSTATUS>(0xC7D00023));
        KeLowerIrql(old);

        KeRaiseIrql(z.irql, &old);
        Queue(z, true, 69);
        EXPECT_EQ(t.PolledSyserrReceive(c, buffer, 1024, &length, &source, &kind), STATUS_SUCCESS);
        EXPECT_EQ(length, 636u);
        EXPECT_EQ(kind, 7u);
        EXPECT_EQ(source, 17u);
        EXPECT_EQ(buffer[4], 69);
        EXPECT_FALSE(t.SyserrPending(c));
        EXPECT_EQ(t.PolledSyserrReceive(c, buffer, 1024, &length, &source, &kind), static_cast<NTSTATUS>(0xC7D0000C));
        KeLowerIrql(old);
        EXPECT_EQ(PoolRecords(z), z.params.SyserrPoolSize);

        // The halt masks every adapter interrupt; a report word goes into event 0xC7EE000A,
        // except the one that asks for no word.
        EXPECT_EQ(t.Halt(c, 0x12345678), STATUS_SUCCESS);
        EXPECT_EQ(ZicApiGetInterruptMask(&z.adapter), 0u);
        EXPECT_TRUE(z.halted);
        EXPECT_EQ(t.Halt(c, 0x77665544), STATUS_SUCCESS);
        EXPECT_EQ(t.Halt(c, 0), STATUS_SUCCESS);

        // A halted transport brings no path up.
        const TransportRegistration* r = nullptr;
        Iopx_FindPort(c, &r);
        EXPECT_EQ(r->pathControl(c, 1, PATH_STATE_READY), static_cast<NTSTATUS>(0xC7D2000A));
        ran = true;
    });
    ASSERT_TRUE(ran);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
    RunFor(sim::kNsPerSec);
    EXPECT_EQ(Events("IOP1", 0xC7EE000A), (std::vector<std::vector<ULONG>>{{0x12345678}, {}}));
}

// An internal error stops its IOP through the fault handler's report of its IRQL, with component
// 38, the line and file, and the failing status; the other IOP runs on.
TEST_F(ZicxReports, AnInternalErrorStopsOnlyItsIop) {
    sim::Machine& iop1 = BootIop(1, true);
    sim::Machine& iop2 = BootIop(2, true);
    // IOP1: its SYSERR pool empty at the card's IRQL, where no pool may be taken.
    OnIop(iop1, [&] {
        ZicxState& z = *ZicxCurrent();
        for (ULONG i = 0; i < z.params.SyserrPoolSize; ++i) ZicxTakeSyserr(z);
        KIRQL old;
        KeRaiseIrql(z.irql, &old);
        ZicxReportDmaError(z, 1);
        ADD_FAILURE() << "went on";
    });
    RunUntilStopped(iop1);
    // The fault handler stops the IOP on the report of component 38 with the internal-error status.
    ASSERT_TRUE(iop1.LastBugCheck().has_value());
    EXPECT_EQ(iop1.LastBugCheck()->code, 0xC7D00012u);
    EXPECT_TRUE(DebugHas(iop1, "reported by component 38 at src\\zicx\\zicxerr line"));
    EXPECT_TRUE(DebugHas(iop1, "shutdown record: component 38, status 0xC7EE0001, parameter 0xC000009A"));
    EXPECT_TRUE(iop2.IsRunning());
    EXPECT_FALSE(iop2.LastBugCheck().has_value());

    // IOP2: an event with more than three words, at passive level.
    OnIop(iop2, [&] {
        ZicxPostEvent(*ZicxCurrent(), 0x87EE000C, 4, 1, 2, 3);
        ADD_FAILURE() << "went on";
    });
    RunUntilStopped(iop2);
    ASSERT_TRUE(iop2.LastBugCheck().has_value());
    EXPECT_EQ(iop2.LastBugCheck()->code, 0xC7D00012u);
    EXPECT_TRUE(DebugHas(iop2, "reported by component 38 at src\\zicx\\zicxutil line"));
}

// Two adapter failures at once on the two processors of an IOP make one shutdown request: one
// halt with the cause, one forced shutdown.
class ZicxDeferredShutdown : public ZicxFixture, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    ZicxDeferredShutdown() : ZicxFixture(GetParam()) {}
};

TEST_P(ZicxDeferredShutdown, TwoFailuresOnTwoProcessorsMakeOneRequest) {
    sim::Machine& iop = BootIop(1, true, nullptr, -1, 2);
    // The DPCs and what they count live in the test, for as long as the run.
    struct Failure {
        KDPC dpc;
        ZicxState* state = nullptr;
        int* entered = nullptr;
    };
    Failure failures[2];
    int entered = 0;
    OnIop(iop, [&] {
        for (int i = 0; i < 2; ++i) {
            failures[i].state = ZicxCurrent();
            failures[i].entered = &entered;
            KeInitializeDpc(
                &failures[i].dpc,
                [](PKDPC, PVOID context, PVOID status, PVOID) {
                    auto* f = static_cast<Failure*>(context);
                    ++*f->entered;
                    ZicxAdapterFailure(*f->state, static_cast<NTSTATUS>(reinterpret_cast<ULONG_PTR>(status)),
                                       ZICX_SRC_START, 100);
                },
                &failures[i]);
            KeSetTargetProcessorDpc(&failures[i].dpc, static_cast<CCHAR>(i));
        }
        // Both queued before either runs: they start together when this processor lowers its IRQL.
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeInsertQueueDpc(&failures[0].dpc, reinterpret_cast<PVOID>(ULONG_PTR{0xC7D0000F}), nullptr);
        KeInsertQueueDpc(&failures[1].dpc, reinterpret_cast<PVOID>(ULONG_PTR{0xC7D00008}), nullptr);
        KeLowerIrql(old);
    }, sim::kNsPerSec);
    ASSERT_TRUE(iop.LastBugCheck().has_value());
    EXPECT_EQ(iop.BugCheckCount(), 1);
    EXPECT_EQ(iop.LastBugCheck()->code, 0xC7D00012u);
    EXPECT_EQ(CountLines(iop, "local IOP shutdown reported by component 38 at src\\zicx\\vlxzicx line 100, status 0xC7EE000A"), 1);
    EXPECT_EQ(CountLines(iop, "shutdown record: component 38, status 0xC7EE000A, parameter 0xC7D0000F") +
                  CountLines(iop, "shutdown record: component 38, status 0xC7EE000A, parameter 0xC7D00008"),
              1);
    EXPECT_EQ(CountLines(iop, "component 38"), 2);  // the report and its record, once
    EXPECT_EQ(entered, 2);
}

// When the fault handler's answer comes back (the IOP already condemned, its stop under way), the
// transport stays halted with the cause posted, and the request is over.
TEST_P(ZicxDeferredShutdown, TheHaltStaysWhenTheFaultHandlerReturns) {
    sim::Machine& iop = BootIop(1, true, nullptr, -1, 2);
    static KDPC dpcs[2];
    ZicxState* z = nullptr;
    OnIop(iop, [&] {
        z = ZicxCurrent();
        Fh().localIopCondemned = 1;
        for (int i = 0; i < 2; ++i) {
            KeInitializeDpc(
                &dpcs[i],
                [](PKDPC, PVOID context, PVOID, PVOID) {
                    ZicxAdapterFailure(*static_cast<ZicxState*>(context), static_cast<NTSTATUS>(0xC7D0000F), ZICX_SRC_START, 200);
                },
                z);
            KeSetTargetProcessorDpc(&dpcs[i], static_cast<CCHAR>(i));
        }
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeInsertQueueDpc(&dpcs[0], nullptr, nullptr);
        KeInsertQueueDpc(&dpcs[1], nullptr, nullptr);
        KeLowerIrql(old);
    }, sim::kNsPerSec);
    ASSERT_FALSE(iop.LastBugCheck().has_value());
    EXPECT_EQ(CountLines(iop, "shutdown record: component 38, status 0xC7EE000A, parameter 0xC7D0000F"), 1);
    OnIop(iop, [&] {
        EXPECT_TRUE(z->halted);
        EXPECT_EQ(z->shutdown.requestCount, 0);
        EXPECT_EQ(ZicApiGetInterruptMask(&z->adapter), 0u);
    });
    EXPECT_EQ(Events("IOP1", 0xC7EE000A), (std::vector<std::vector<ULONG>>{{0xC7D0000F}}));
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZicxDeferredShutdown, ::testing::Values(1u, 2u, 3u, 4u, 5u), ::testing::PrintToStringParamName());

TEST_F(ZicxReports, EventsTraceAndBreaks) {
    sim::Machine& iop = BootIop(1, false, [](platform::Registry& reg) {
        reg.SetDword(kParametersKey, "InitialBreakpoint", 1);
        reg.SetDword(kParametersKey, "OrDebug", 0x80000000);
    });
    std::vector<std::string> breaks;
    Run run;
    OnIop(iop, [&] {
        platform::SetBreakHook([&](const std::string& where) { breaks.push_back(where); });
        run.driver = new VlxZicx;
        ZicxState& z = run.driver->state;
        // Before the registration an event names element 0, after it the IOP.
        EXPECT_EQ(z.eventElementId, 0u);
        ZicxPostEvent(z, 0x87EE000C, 1, 5, 0, 0);
        StartOn(run);
        EXPECT_EQ(run.status, STATUS_SUCCESS);
        EXPECT_EQ(z.eventElementId, 17u);
        EXPECT_EQ(z.params.Debug, 0x80000000u);

        // Optional trace points only with Debug bit 31.
        const LONG before = z.traceIndex;
        ZicxTrace(z, 44, 1, 2, 3, true);
        EXPECT_EQ(z.traceIndex, before + 1);
        const ZicxTraceEntry& e = z.trace[static_cast<ULONG>(z.traceIndex) & 1023];
        EXPECT_EQ(e.code, 44);
        EXPECT_EQ(e.sequence, static_cast<USHORT>(static_cast<ULONG>(z.traceIndex) & 0x1FFB));
        EXPECT_EQ(e.values[2], 3u);
        z.params.Debug = 0;
        ZicxTrace(z, 44, 1, 2, 3, true);
        EXPECT_EQ(z.traceIndex, before + 1);
        ZicxTrace(z, 45, 1, 2, 3);
        EXPECT_EQ(z.traceIndex, before + 2);

        // A local record breaks with Breakpoints 0x8000000; the machine goes on.
        z.params.Breakpoints = ZICX_BREAK_LOCAL_SYSERR;
        ZicxReportUnrecognizedPacket(z, 0, 3, 0);
        ZicxPostEvent(z, 0x87EE000C, 3, 7, 8, 9);
    });
    EXPECT_EQ(breaks.size(), 2u);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
    RunFor(sim::kNsPerSec);
    platform::EventLogFileContents contents;
    std::string error;
    ASSERT_GE(platform::ReadEventLogFile(dir() / "IOP1" / "eventlog" / "System.evt", contents, error), 0);
    std::vector<std::u16string> sources;
    for (const auto& r : contents.records) {
        if (r.eventId == 0x87EE000C && !r.strings.empty()) sources.push_back(r.strings[0]);
    }
    ASSERT_EQ(sources.size(), 2u);
    // The provider names the local IOP for element 0 too.
    EXPECT_EQ(sources[0], u"IOP1.VlxZicx");
    EXPECT_EQ(sources[1], u"IOP1.VlxZicx");
    EXPECT_EQ(Events("IOP1", 0x87EE000C), (std::vector<std::vector<ULONG>>{{5}, {7, 8, 9}}));
}

}  // namespace
