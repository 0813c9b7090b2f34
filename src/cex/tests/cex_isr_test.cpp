// The adapter's interrupt routine as the card and the IOPs see it: each status bit's routine run
// once and the bit acknowledged, the loss of a link, null interrupts by mode, and the adapter
// errors that reset the CE.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/hal/hal.h"
#include "src/cex/tests/cex_fixture.h"

namespace {

using namespace cextest;

class CexIsr : public CexSystem {
protected:
    sim::TimeNs RestartedAt() const {
        for (const sim::TimelineEntry& e : world_->Timeline()) {
            if (e.machine == "CE1" && e.text.find("restarted by its own request") != std::string::npos) return e.at;
        }
        return 0;
    }
    bool DebugHas(const std::string& text) {
        for (const std::string& line : Ce().DebugLines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // Raises `bits` on the CE's card with them enabled, as the card's own events would. From a
    // thread of its own, as what it sets off may reset the CE.
    void Raise(ULONG bits) {
        auto done = std::make_shared<bool>(false);
        Spawn(Ce(), 12, [this, bits, done] {
            ZicApiEnableInterrupts(&CexAdapter(), bits);
            ce_[1].card->RaiseStatus(bits);
            *done = true;
        });
        Served(done);
    }
    void Pulse() {
        auto done = std::make_shared<bool>(false);
        Spawn(Ce(), 12, [this, done] {
            platform::AssertInterrupt(Ce(), kVector);
            *done = true;
        });
        Served(done);
    }
    // Until the raising thread has come back from the routine, or the CE has stopped under it.
    void Served(const std::shared_ptr<bool>& done) {
        ASSERT_TRUE(RunUntil([&] { return *done || !Ce().IsRunning(); }));
    }
    // The one fatal record both IOPs got.
    SyserrFatalLayout FatalAtBoth(USHORT kind) {
        SyserrFatalLayout at[2];
        for (int i = 1; i <= 2; ++i) {
            const std::vector<Syserr> got = SyserrsAt(i);
            EXPECT_EQ(got.size(), 1u) << "IOP" << i;
            if (got.empty()) return {};
            EXPECT_EQ(got[0].record.kind, kind);
            at[i - 1] = SyserrFatalLayout::From(got[0].record);
        }
        EXPECT_EQ(at[0], at[1]);
        return at[0];
    }
};

// Ordinary mode: 0x1 runs the send-done handling once per cause and leaves its bit acknowledged
// (the line is level-sensitive). The receive-done bits are the receive path's tests.
TEST_F(CexIsr, EachCauseRunsItsRoutineOnceAndIsAcknowledged) {
    BuildCex(CEX_MODE_ORDINARY);
    // A one-way message's send-done.
    const ULONG entries = Counter("isrZicInterrupts");
    CexPacketDescriptor* pd = nullptr;
    OnCe([&] {
        auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 64, PoolTag("CxTs")));
        TestClient* lists = NewTestClient();
        ASSERT_EQ(VlxCex_RegisterClient(10, 0, [](ULONG) {}, 0, nullptr, nullptr, [](ULONG) {}, 0, &lists->sendList,
                                        &lists->sendLock),
                  STATUS_SUCCESS);
        pd = VlxCex_AllocatePacketDescriptor();
        PacketHeader h;
        h.kind = PACKET_KIND_TRANSACTION;
        h.length = 36 + 16;
        h.xrn = Xrn{14, 10, 0, 1};
        h.routingWord.value = ROUTING_ONE_WAY;
        CexSetPacketHeader(pd, h);
        TransactionHeader t;
        t.data1Length = 16;
        CexSetTransactionHeader(pd, t);
        pd->Buffers[CEX_REQUEST_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(buffer), 64, {0, 0}};
        ASSERT_EQ(VlxCex_SendPacket(pd), STATUS_SUCCESS);
    });
    ASSERT_TRUE(RunUntil([&] { return pd->TransportStatus == 0; }));
    EXPECT_EQ(Counter("isrZicInterrupts") - entries, 1u);
    EXPECT_EQ(Counter("isrSendDmaDoneInterrupts"), 1u);
}

// The loss of a link (0x800000) and a local SYSERR (0x100000) both run the loss handling, which
// resets the CE, in ordinary and in single-processor lockstep mode; BreakpointControl bit 22
// writes its text first.
struct LossRow {
    CexMode mode;
    ULONG bit;
    bool breakpoint;
};

class CexIsrLoss : public CexIsr, public testing::WithParamInterface<LossRow> {};

TEST_P(CexIsrLoss, TheLossOfALinkResetsTheCe) {
    const LossRow r = GetParam();
    BuildCex(r.mode, true, [&](CexParameters& p) {
        if (r.breakpoint) p.BreakpointControl = 1u << 22;
    });
    Raise(r.bit);
    ASSERT_TRUE(RunUntil([&] { return RestartedAt() != 0; }));
    EXPECT_EQ(DebugHas("VLXCEX: COM_LOST detected in CexZicIsr..."), r.breakpoint && r.bit == 0x800000);
}

INSTANTIATE_TEST_SUITE_P(Causes, CexIsrLoss,
                         testing::Values(LossRow{CEX_MODE_ORDINARY, 0x800000, true},
                                         LossRow{CEX_MODE_ORDINARY, 0x100000, true},
                                         LossRow{CEX_MODE_SINGLE_LOCKSTEP, 0x800000, false},
                                         LossRow{CEX_MODE_SINGLE_LOCKSTEP, 0x100000, false}));

// A null interrupt resets an ordinary CE at once, with the status and the enabled mask.
TEST_F(CexIsr, ANullInterruptResetsAnOrdinaryCe) {
    BuildCex(CEX_MODE_ORDINARY, true, [](CexParameters& p) { p.BreakpointControl = 1u << 17; });
    Pulse();
    ASSERT_TRUE(RunUntil([&] { return RestartedAt() != 0; }));
    const SyserrFatalLayout f = FatalAtBoth(CEX_ZIC_MALFUNCTION);
    EXPECT_EQ(f.status, 0xC7D10005u);
    EXPECT_EQ(f.context2 & 0x1, 0x1u) << "the enabled mask";
    EXPECT_EQ(f.context1 & 0x1, 0u) << "the status had no enabled bit";
    EXPECT_TRUE(DebugHas("VLXCEX: Stopping at CexZicIsr breakpoint..."));
}

// Single-processor lockstep with MaxNullIsrEntries 5 passes six null interrupts in a row and
// reports the seventh.
TEST_F(CexIsr, LockstepPassesMaxNullIsrEntriesPlusOneNullInterrupts) {
    BuildCex(CEX_MODE_SINGLE_LOCKSTEP, true, [](CexParameters& p) { p.MaxNullIsrEntries = 5; });
    for (int i = 0; i < 6; ++i) Pulse();
    EXPECT_EQ(Counter("isrNullEntries"), 6u);
    EXPECT_EQ(RestartedAt(), 0);
    Pulse();
    ASSERT_TRUE(RunUntil([&] { return RestartedAt() != 0; }));
    EXPECT_EQ(FatalAtBoth(CEX_ZIC_MALFUNCTION).status, 0xC7D10005u);
}

// Null interrupts with an interrupt with an active bit between them (single-processor lockstep,
// MaxNullIsrEntries 5): the active bit starts the count again, so six more pass and only a
// seventh after it reports.
struct NullRow {
    int before;  // null interrupts before the active one
    int after;   // and after it
    bool resets;
};

class CexIsrNullCount : public CexIsr, public testing::WithParamInterface<NullRow> {
protected:
    // An interrupt with receive bit 0x2 enabled and set. A single-processor lockstep CE leaves
    // that bit to its quantum engine, so the test clears it by a DPC queued before the bit came:
    // the DPC runs as soon as the routine has returned, well before the line, still held, is
    // presented again. It counts as no null interrupt.
    void ActiveInterrupt() {
        struct Clear {
            KDPC dpc;
        };
        const ULONG nulls = Counter("isrNullEntries");
        const ULONG entries = Counter("isrZicInterrupts");
        OnCe([&] {
            auto* c = static_cast<Clear*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Clear), PoolTag("CxTs")));
            KeInitializeDpc(&c->dpc, [](KDPC*, PVOID, PVOID, PVOID) {
                ZicApiAckInterrupts(&CexAdapter(), 0x2);
                ZicApiDisableInterrupts(&CexAdapter(), 0x2);
            }, nullptr);
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            KeInsertQueueDpc(&c->dpc, nullptr, nullptr);
            ZicApiEnableInterrupts(&CexAdapter(), 0x2);
            ce_[1].card->RaiseStatus(0x2);
            KeLowerIrql(old);
            ExFreePool(c);
        });
        EXPECT_EQ(Counter("isrZicInterrupts") - entries, 1u);
        EXPECT_EQ(Counter("isrNullEntries"), nulls);
    }
};

TEST_P(CexIsrNullCount, AnActiveBitStartsTheNullCountAgain) {
    const NullRow r = GetParam();
    BuildCex(CEX_MODE_SINGLE_LOCKSTEP, true, [](CexParameters& p) { p.MaxNullIsrEntries = 5; });
    for (int i = 0; i < r.before; ++i) Pulse();
    ActiveInterrupt();
    ASSERT_TRUE(Ce().IsRunning());
    ASSERT_EQ(Counter("isrNullEntries"), static_cast<ULONG>(r.before));
    EXPECT_EQ(Counter("isrRcv1DmaDoneInterrupts"), 0u) << "single-processor lockstep returns before the receive bits";
    for (int i = 0; i < r.after; ++i) Pulse();
    if (!r.resets) {
        // Each null one was counted and passed.
        EXPECT_EQ(Counter("isrNullEntries"), static_cast<ULONG>(r.before + r.after));
        EXPECT_TRUE(Ce().IsRunning());
        return;
    }
    ASSERT_TRUE(RunUntil([&] { return RestartedAt() != 0; }));
    EXPECT_EQ(FatalAtBoth(CEX_ZIC_MALFUNCTION).status, 0xC7D10005u);
}

INSTANTIATE_TEST_SUITE_P(Rows, CexIsrNullCount,
                         testing::Values(NullRow{6, 6, false}, NullRow{6, 7, true}));

// A cause already set when its interrupt is enabled is served as the enable lets the interrupt
// in: here a send-done with nothing queued, whose internal error resets the CE from inside the
// enable (its stop unwinds through the adapter library's lock), and nothing else stops.
TEST_F(CexIsr, ACauseSetBeforeItsInterruptIsEnabledIsServedByTheEnable) {
    BuildCex(CEX_MODE_ORDINARY);
    Spawn(Ce(), 12, [&] {
        ZicApiDisableInterrupts(&CexAdapter(), 0x1);
        ce_[1].card->RaiseStatus(0x1);
        ZicApiEnableInterrupts(&CexAdapter(), 0x1);
    });
    ASSERT_TRUE(RunUntil([&] { return RestartedAt() != 0; }));
    EXPECT_EQ(FatalAtBoth(CEX_INTERNAL_ERROR).status, 0x07D00020u);
    for (int i = 1; i <= 2; ++i) EXPECT_TRUE(iop_[i].machine->IsRunning());
}

// Adapter errors are fatal: a send DMA that ends in a PCI error, and a send-done with nothing
// queued.
TEST_F(CexIsr, ASendDmaErrorIsAnAdapterMalfunction) {
    BuildCex(CEX_MODE_ORDINARY);
    Spawn(Ce(), 12, [&] {
        ASSERT_EQ(ZicApiInsertAdapterFault(&CexAdapter(), 0, 31, 0, 0), STATUS_SUCCESS);
        auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 64, PoolTag("CxTs")));
        ASSERT_EQ(VlxCex_RegisterClient(10, 0, [](ULONG) {}, 0, nullptr, nullptr, [](ULONG) {}, 0, nullptr, nullptr),
                  STATUS_SUCCESS);
        CexPacketDescriptor* pd = VlxCex_AllocatePacketDescriptor();
        PacketHeader h;
        h.kind = PACKET_KIND_TRANSACTION;
        h.length = 36;
        h.xrn = Xrn{14, 10, 0, 1};
        h.routingWord.value = ROUTING_ONE_WAY;
        CexSetPacketHeader(pd, h);
        pd->Buffers[CEX_REQUEST_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(buffer), 64, {0, 0}};
        ASSERT_EQ(VlxCex_SendPacket(pd), STATUS_SUCCESS);
    });
    ASSERT_TRUE(RunUntil([&] { return RestartedAt() != 0; }));
    EXPECT_EQ(FatalAtBoth(CEX_ZIC_MALFUNCTION).status, 0xC7D10007u);
}

TEST_F(CexIsr, ASendDoneWithNothingQueuedIsAnInternalError) {
    BuildCex(CEX_MODE_ORDINARY);
    Raise(0x1);
    ASSERT_TRUE(RunUntil([&] { return RestartedAt() != 0; }));
    EXPECT_EQ(FatalAtBoth(CEX_INTERNAL_ERROR).status, 0x07D00020u);
}

}  // namespace
