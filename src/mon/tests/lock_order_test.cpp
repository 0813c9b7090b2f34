// The monitor's lock order on a two-processor IOP: the SCP's CE work (ready records, the scan,
// the node-5 decisions made under the SCP spin lock and synchronised, the urgent exchange) runs on
// two threads while the ZIC port's interrupt keeps arriving and its service works synchronised
// (reading element states, reporting an opened path). Whatever the interleaving a seed gives, every
// thread finishes and the IOP never bug checks: a lock taken on both sides of the synchronisation
// would leave an interrupt service spinning on a processor whose holder it interrupted, and a
// queue lock taken while synchronised at the interrupt's IRQL would stop the machine at once.
#include <gtest/gtest.h>

#include <cstdint>

#include "include/ce_control.h"
#include "include/ids.h"
#include "platform/hal/hal.h"
#include "platform/nt/io.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/cerecord.h"
#include "src/mon/scp/scpce.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/tests/ce_model.h"
#include "src/mon/tests/mon_fixture.h"

namespace {

using montest::CeBody;
using montest::CeModel;

constexpr ULONG kCardVector = 0x3C;
constexpr KIRQL kCardIrql = 12;
constexpr ULONG kCsi1 = 0x1101;
constexpr int kPasses = 200;

using montest::Wait;

// What the card's interrupt service did, synchronised with the monitor.
struct CardService {
    CeModel* model = nullptr;
    ULONG services = 0;
    ULONG activeCesSeen = 0;
};

BOOLEAN ServeSynchronized(PVOID context) {
    auto& card = *static_cast<CardService*>(context);
    ++card.services;
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE2; ++ce) {
        if (Mon_StateOfSynch(ce) >= ELEMENT_STATE_ACTIVE) ++card.activeCesSeen;
    }
    // Every fourth interrupt the card reports CE1's path open, as the transport does from its
    // interrupt path.
    if (card.services % 4 == 0) VlxIopx_ReportPathOpen(card.model, ELEMENT_ID_CE1);
    return TRUE;
}

// The card's interrupt service: it already holds its interrupt, as the target port's service does.
BOOLEAN CardIsr(PKINTERRUPT, PVOID context) {
    auto& card = *static_cast<CardService*>(context);
    return VlxIopx_SynchronizeExecution(card.model, ServeSynchronized, &card);
}

// The card raises its interrupt every millisecond.
struct CardClock {
    sim::Machine* machine = nullptr;
    KTIMER timer{};
    KDPC dpc{};
};
void CardTick(KDPC*, PVOID context, PVOID, PVOID) {
    platform::AssertInterrupt(*static_cast<CardClock*>(context)->machine, kCardVector);
}

// One worker: the CE work the control thread does in its active loop, for one CE, `kPasses`
// times; every few passes the CE goes back to Offline and its record is emptied, and the shutdown
// flags are cleared, so that the same decisions are made again.
void CeWork(ULONG ce, int* passes) {
    for (int pass = 0; pass < kPasses; ++pass) {
        Scp_ServiceNode5Queue();
        Scp_ServiceCeQueue(ce);
        Scp_ScanCes();
        if (pass % 5 == 4 && ce == ELEMENT_ID_CE1) {
            Scp_EmptyCeReadyRecord(ce);
            montest::SetState(ce, CE_STATE_OFFLINE);
        }
        Scp_ClearProtocolFlags(SCP_PROTOCOL_CE_OS_SHUTDOWN | SCP_PROTOCOL_TELL_DSL_SHUTDOWN);
        ++*passes;
        Wait(1);
    }
}

class LockOrder : public montest::MonFixture, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(LockOrder, CeWorkAndTheCardInterruptRunTogetherOnTwoProcessors) {
    // The seed decides every choice the world makes.
    world_ = std::make_unique<sim::World>(GetParam());
    // The peer IOP is Active but has no datagram driver here: the fault handler's decisions (CE1
    // taken out) are not confirmed by the datagram agreement, which is not what this test is about.
    // Nor is the recheck of links a while after each decision: its wait is kept short, since the
    // reports CE1's worker makes meanwhile join the waiting event and hold the worker with it.
    sim::Machine& iop = MakeIop("IOP1", ELEMENT_ID_IOP1, [](platform::Registry& reg) {
        reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Fault Handler", "DPC COMMS ENABLED", 0);
        reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Fault Handler", "RECHECK TIME", 10);
    });
    iop.SetProcessorCount(2);
    iop.PowerOn();
    RunFor(100 * sim::kNsPerMs);
    ASSERT_FALSE(iop.LastBugCheck().has_value());

    CeModel model;
    CardService card{&model};
    CardClock clock{&iop};
    int passes[2] = {0, 0};
    ULONG urgentExchanges = 0;
    ULONG readyReports = 0;
    bool finished = false;
    Spawn(iop, 8, [&] {
        PKINTERRUPT interrupt = nullptr;
        // Either processor may take the interrupt.
        ASSERT_EQ(IoConnectInterrupt(&interrupt, CardIsr, &card, nullptr, kCardVector, kCardIrql, kCardIrql,
                                     LevelSensitive, TRUE, 0x3, FALSE),
                  STATUS_SUCCESS);
        model.Attach(ELEMENT_ID_IOP1, interrupt);
        ASSERT_EQ(Iopx().syncInterrupt, interrupt);
        Scp().block[SCPW_Ce1AutoSynch] = 0;  // no synchronisation run: the records stay

        // CE2 and both IOPs active, CE1 offline behind a live link.
        montest::SetState(ELEMENT_ID_IOP1, IOP_STATE_ACTIVE);
        montest::SetState(ELEMENT_ID_IOP2, IOP_STATE_ACTIVE);
        montest::SetState(ELEMENT_ID_CE2, CE_STATE_ACTIVE);
        montest::SetState(kCsi1, LINK_STATE_ONLINE);

        // CE1 reports ready and keeps alive; the pair announces its operating system's shutdown
        // and stop; the peer asks for urgent exchanges, which run synchronised at the card's IRQL.
        model.Send(ELEMENT_ID_CE1, PACKET_KIND_CE_CONTROL, model.ReadyBody(ELEMENT_ID_CE1), 3, 3);
        model.StartKeepalives(ELEMENT_ID_CE1, 2);
        model.Send(ELEMENT_ID_ACTIVE_CES, PACKET_KIND_CE_CONTROL, CeBody(CE_CONTROL_OS_SHUTDOWN, {2}), 2, 4);
        model.Send(ELEMENT_ID_ACTIVE_CES, PACKET_KIND_CE_CONTROL, CeBody(CE_CONTROL_OS_STOPPED, {}), 3, 7);
        model.Send(ELEMENT_ID_IOP2, PACKET_KIND_IOP_CONTROL, CeBody(SCP_CODE_URGENT_REQUEST, {7}), 5, 40);

        KeInitializeTimer(&clock.timer);
        KeInitializeDpc(&clock.dpc, CardTick, &clock);
        LARGE_INTEGER due;
        due.QuadPart = -10'000;
        KeSetTimerEx(&clock.timer, due, 1, &clock.dpc);

        Spawn(iop, 8, [&] { CeWork(ELEMENT_ID_CE1, &passes[0]); }, "ce1 work");
        Spawn(iop, 8, [&] { CeWork(ELEMENT_ID_CE2, &passes[1]); }, "ce2 work");
        // Each time CE1 is taken back to Offline its reports make a fault event, and each event
        // waits for the peer's fault handler (its sync time, then the agreement's waits): about a
        // second in which CE1's worker makes no pass. The traffic goes on until CE1's ready
        // records have been taken a good number of times.
        Wait(6000);
        for (int extra = 0; extra < 60 && CeRecords().readyRecordsStored[0] <= 10; ++extra) Wait(100);
        model.Silence();
        KeCancelTimer(&clock.timer);
        urgentExchanges = ScpMsg().urgentExchanges;
        readyReports = CeRecords().readyRecordsStored[0];
        finished = true;
    });
    RunUntil([&] { return iop.LastBugCheck().has_value() || (finished && passes[0] == kPasses && passes[1] == kPasses); },
             14 * sim::kNsPerSec);

    ASSERT_FALSE(iop.LastBugCheck().has_value()) << std::hex << iop.LastBugCheck()->code;
    ASSERT_TRUE(finished);
    EXPECT_EQ(passes[0], kPasses);
    EXPECT_EQ(passes[1], kPasses);
    // Both sides really ran: the card's service many times, the CE decisions and exchanges too.
    EXPECT_GT(card.services, 500u);
    EXPECT_GT(card.activeCesSeen, 0u);
    EXPECT_GT(urgentExchanges, 10u);
    EXPECT_GT(readyReports, 10u);
    EXPECT_GT(model.delivered, 1000u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, LockOrder, ::testing::Values(1u, 2u, 17u, 4242u, 90001u, 0xC0FFEEu), ::testing::PrintToStringParamName());

}  // namespace
