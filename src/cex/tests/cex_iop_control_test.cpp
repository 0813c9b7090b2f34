// The IOPs' commands to the CE as the landed monitor sends them: IOP1's take-over of IOP2, whose
// CeIopNotActive under the freeze the CE answers within the IOP's wait unless a send the freeze
// holds keeps the quantum from its exchange. The fixture has no link between the IOPs, so IOP2
// stays powered and IOP1 is told to remove it, as its fault handler decides after a loss.
#include <gtest/gtest.h>

#include <functional>

#include "src/cex/tests/cex_iop_fixture.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpremove.h"

namespace {

using namespace cextest;

void Synchronized(const std::function<void()>& f) {
    std::function<void()> fn = f;
    Iopx_RunSynchronized(
        [](PVOID a) -> BOOLEAN {
            (*static_cast<std::function<void()>*>(a))();
            return TRUE;
        },
        &fn);
}

class CexIopControl : public CexIopSystem {
protected:
    // IOP1's tables as a running system's with CE1 alone: both IOPs and CE1 Active, their links
    // Online, IOP1 the active IOP with its boot devices.
    void RunningSystem() {
        OnIop(1, [] {
            Synchronized([] {
                for (ULONG e : {ELEMENT_ID_IOP1, ELEMENT_ID_IOP2, ELEMENT_ID_CE1}) Mon_SetElementState(e, CE_STATE_ACTIVE);
                for (ULONG l : {0x1101u, 0x1201u}) Mon_SetElementState(l, LINK_STATE_ONLINE);
            });
            Scp().activeIopId = ELEMENT_ID_IOP1;
            Scp().block[SCPW_Iop1BootDeviceState] = 2;
            Scp().block[SCPW_Iop2BootDeviceState] = 2;
        });
        RunQuanta();
    }
    // IOP1 removes IOP2 as its fault handler's decision does; how long the removal took.
    sim::TimeNs RemoveIop2() {
        sim::TimeNs took = 0;
        OnIop(1, [&] {
            const sim::TimeNs t0 = Now();
            Synchronized([] { EXPECT_EQ(Scp_RemoveIop(ELEMENT_ID_IOP2, SCP_IOP_REMOVE_ONLY, 0, 0), STATUS_SUCCESS); });
            took = Now() - t0;
        });
        return took;
    }
};

// With nothing of the CE's held, the CE answers the frozen CeIopNotActive at its next quantum:
// IOP1 counts the answer well within its wait, and the CE goes on with port 1 alone.
TEST_F(CexIopControl, TheTakeOverCountsTheCesAnswer) {
    BuildCexWithIops();
    RunningSystem();
    const sim::TimeNs took = RemoveIop2();
    OnIop(1, [] { EXPECT_EQ(ScpRemoval().takeOverAnswers, 1u); });
    EXPECT_LT(took, 100 * sim::kNsPerMs);
    RunQuanta();
    OnCe([] {
        EXPECT_EQ(CexS().ActivePortMask, 1u);
        ULONG state = 9;
        EXPECT_EQ(ZicApiGetPortState(&CexAdapter(), 2, &state), STATUS_SUCCESS);
        EXPECT_EQ(state, 0u);
    });
    EXPECT_TRUE(Ce().IsRunning());
    EXPECT_TRUE(Iop(1).IsRunning());
}

// A CE send that the freeze holds keeps the quantum from starting its exchange, so the CE reads
// the CeIopNotActive only once the freeze is released: IOP1 waits its 2000 ms and goes on
// without the answer; the CE still acts on the message afterwards.
TEST_F(CexIopControl, ASendTheFreezeHoldsDelaysTheAnswerPastTheWait) {
    BuildCexWithIops();
    RunningSystem();
    OnIop(1, [] {
        ULONG mask = 0;
        EXPECT_TRUE(Scp_DeepFreezeSynch(&mask));
    });
    struct Client {
        TestClient lists;
        UCHAR area[64];
    };
    OnCe([&] {
        Client* c = NewRegisteredClient<Client>(10, [](ULONG) {}, [](ULONG) {});
        CexPacketDescriptor* pd = VlxCex_AllocatePacketDescriptor();
        PacketHeader h;
        h.kind = PACKET_KIND_TRANSACTION;
        h.length = 36 + 16;
        h.xrn = Xrn{kIopTestClient, 10, 0, 1};
        h.routingWord.value = ROUTING_ONE_WAY;
        CexSetPacketHeader(pd, h);
        TransactionHeader t;
        t.data1Length = 16;
        CexSetTransactionHeader(pd, t);
        pd->Buffers[CEX_REQUEST_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->area), 64, {0, 0}};
        ASSERT_EQ(VlxCex_SendPacket(pd), STATUS_SUCCESS);
    });
    RunQuanta();
    OnCe([] { EXPECT_NE(CexS().InFlight, 0); });
    const sim::TimeNs took = RemoveIop2();
    OnIop(1, [] { EXPECT_EQ(ScpRemoval().takeOverAnswers, 0u); });
    EXPECT_GE(took, 2000 * sim::kNsPerMs);
    ASSERT_TRUE(RunUntil([&] {
        ULONG mask = 3;
        OnCe([&] { mask = CexS().ActivePortMask; });
        return mask == 1;
    }));
    EXPECT_EQ(IopClient(1).got.size(), 1u);
    EXPECT_TRUE(Ce().IsRunning());
    EXPECT_TRUE(Iop(1).IsRunning());
}

}  // namespace
