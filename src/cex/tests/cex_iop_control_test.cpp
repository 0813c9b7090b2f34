// The IOPs' commands to the CE as the landed monitor sends them: IOP1's take-over of IOP2, whose
// CeIopNotActive under the freeze the CE answers within the IOP's wait unless a send the freeze
// holds keeps the quantum from its exchange; and the merge's link requests and link data, each
// answered once on IOP1's code-48 queue. The fixture has no link between the IOPs, so IOP2
// stays powered and IOP1 is told to remove it, as its fault handler decides after a loss.
#include <gtest/gtest.h>

#include <functional>

#include "src/cex/tests/cex_iop_fixture.h"
#include "include/celink.h"
#include "src/mon/scp/cerecord.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpce.h"
#include "src/mon/scp/scpmsg.h"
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
    // Registers CE client `id` and sends one one-way message of 16 bytes from it to the IOPs'
    // test client.
    void SendOneWay(UCHAR id) {
        struct Client {
            TestClient lists;
            UCHAR area[64];
        };
        OnCe([&] {
            Client* c = NewRegisteredClient<Client>(id, [](ULONG) {}, [](ULONG) {});
            CexPacketDescriptor* pd = VlxCex_AllocatePacketDescriptor();
            PacketHeader h;
            h.kind = PACKET_KIND_TRANSACTION;
            h.length = 36 + 16;
            h.xrn = Xrn{kIopTestClient, id, 0, 1};
            h.routingWord.value = ROUTING_ONE_WAY;
            CexSetPacketHeader(pd, h);
            TransactionHeader t;
            t.data1Length = 16;
            CexSetTransactionHeader(pd, t);
            pd->Buffers[CEX_REQUEST_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->area), 64, {0, 0}};
            ASSERT_EQ(VlxCex_SendPacket(pd), STATUS_SUCCESS);
        });
    }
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
    // A link request or link data sent to the CEs as the merge sends it from IOP1; the status words
    // of the code-48 answers that reached IOP1's queue for them (one per CE that answered).
    std::vector<ULONG> FromIop1(IopPacketDescriptor* (*build)()) {
        OnIop(1, [&] {
            IopPacketDescriptor* packet = build();
            ASSERT_NE(packet, nullptr);
            packet->node = ELEMENT_ID_ACTIVE_CES;
            packet->flags |= IOPX_PACKET_PRIORITY;
            packet->header.SealHeaderChecksum();
            ASSERT_TRUE(NT_SUCCESS(VlxIopx_SendPacket(packet)));
        });
        std::vector<ULONG> answers;
        auto take = [&] {
            OnIop(1, [&] {
                // What the control thread's active loop does with CE1's messages.
                Scp_ServiceCeQueue(ELEMENT_ID_CE1);
                while (IopPacketDescriptor* p = Scp_RemoveQueueOrClearEvent(SCP_QUEUE_CE_CODE48)) {
                    ULONG status = 0xFFFFFFFF;
                    EXPECT_EQ(p->node, static_cast<ULONG>(ELEMENT_ID_CE1));
                    EXPECT_TRUE(Scp_MessageWord(p, 2, &status));
                    answers.push_back(status);
                    Scp_ReleaseMessage(p);
                }
            });
            return !answers.empty();
        };
        EXPECT_TRUE(RunUntil(take, 2 * sim::kNsPerSec));
        RunQuanta();
        take();
        return answers;
    }
    // Whether IOP2's card brings its end of CE1's link (its port 1) to `state`.
    ULONG Iop2Reaches(ULONG state) {
        ULONG reached = 9;
        OnIop(2, [&] {
            ZIC_ADAPTER* a = &Zicx(2).adapter;
            ASSERT_EQ(ZicApiSetPortState(a, 1, zic::PORT_READY, nullptr), STATUS_SUCCESS);
            ASSERT_EQ(ZicApiSetPortState(a, 1, state, &reached), STATUS_SUCCESS);
        });
        return reached;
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
    SendOneWay(10);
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

IopPacketDescriptor* Request(ULONG request) {
    IopPacketDescriptor* packet = CeMsg_Allocate(CE_CONTROL_LINK_REQUEST, CeLinkRequest::kSize);
    if (packet != nullptr) (void)CeLinkRequest{CeLinkIopNumber(ELEMENT_ID_IOP2), request}.Encode(Scp_MessageBody(packet));
    return packet;
}
template <ULONG kRequest>
IopPacketDescriptor* RequestOf() { return Request(kRequest); }

IopPacketDescriptor* LinkData() {
    IopPacketDescriptor* packet = CeMsg_Allocate(CE_CONTROL_LINK_DATA, CeLinkData::kSize);
    CeLinkCredits credits{};
    for (ULONG i = 0; i < CE_LINK_CREDIT_WORDS; ++i) credits[i] = 10 + i;
    if (packet != nullptr) (void)CeLinkData{CeLinkIopNumber(ELEMENT_ID_IOP2), credits}.Encode(Scp_MessageBody(packet));
    return packet;
}

// The merge's order against the landed monitor: after IOP1's take-over of IOP2, IOP2's card
// cannot bring its end of CE1's link to Active; after request 2 it can; request 4 and the link
// data make port 2 carry the CE's messages to IOP2's client again; request 1 disables it. Each
// message is answered once, with status 0, on IOP1's code-48 queue.
TEST_F(CexIopControl, TheMergesRequestsBringThePortBack) {
    BuildCexWithIops();
    RunningSystem();
    RemoveIop2();
    RunQuanta();
    EXPECT_EQ(Iop2Reaches(zic::PORT_ACTIVE), zic::PORT_READY);
    EXPECT_EQ(FromIop1(&RequestOf<CE_LINK_REQUEST_PREPARE>), std::vector<ULONG>{0});
    EXPECT_EQ(Iop2Reaches(zic::PORT_ACTIVE), zic::PORT_ACTIVE);
    EXPECT_EQ(FromIop1(&RequestOf<CE_LINK_REQUEST_ACTIVATE>), std::vector<ULONG>{0});
    EXPECT_EQ(FromIop1(&LinkData), std::vector<ULONG>{0});
    OnCe([] {
        EXPECT_EQ(CexS().ActivePortMask, 3u);
        EXPECT_EQ(CexS().Credit[CEX_CREDIT_SCSI].PortSizeLimit[0][2], 10u);
    });
    // A one-way message of the CE reaches IOP2's client again.
    const std::size_t before = IopClient(2).got.size();
    SendOneWay(11);
    ASSERT_TRUE(RunUntil([&] { return IopClient(2).got.size() == before + 1; }));
    EXPECT_EQ(FromIop1(&RequestOf<CE_LINK_REQUEST_UNDO>), std::vector<ULONG>{0});
    OnCe([] {
        ULONG state = 9;
        EXPECT_EQ(ZicApiGetPortState(&CexAdapter(), 2, &state), STATUS_SUCCESS);
        EXPECT_EQ(state, 0u);
    });
    EXPECT_TRUE(Ce().IsRunning());
    EXPECT_TRUE(Iop(1).IsRunning());
}

}  // namespace
