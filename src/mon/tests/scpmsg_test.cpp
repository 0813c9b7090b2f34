// SCP control messages on a simulated IOP 17 with a CE port (CE1, CE2) and a peer port (IOP 18):
// the hand-over into the queues by kind, source node and code, the queues, the sorting of the
// peer's messages with the rejection of invalid ones, and sending to the peer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "include/ce_control.h"
#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/tests/fh_reports.h"
#include "src/mon/tests/mon_fixture.h"
#include "src/mon/tests/wire_transport.h"

namespace {

using montest::MonFixture;
using montest::DescriptorsInUse;
using montest::Wire;

// A received control message: `bodyBytes` of body with the code in word 1 when it fits.
IopPacketDescriptor* Received(ULONG kind, ULONG node, ULONG code, ULONG bodyBytes = 16) {
    // The second size is 0, so the message lives entirely in data1. The caller owns the packet
    // until it passes it to the receive path, a queue or Scp_ReleaseMessage.
    IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(bodyBytes, 0);
    EXPECT_NE(p, nullptr);
    std::memset(p->data1.buffer, 0, bodyBytes);
    // Word 0 stays zero from the memset. An 8-byte body just holds the code; with 6 bytes the code
    // argument is dropped and the body has no room for one.
    if (bodyBytes >= 8) wire::StoreU32(static_cast<std::uint8_t*>(p->data1.buffer) + 4, code);
    p->header.kind = kind;
    p->header.length = bodyBytes;
    // On a received packet `node` is the source; on a sent one the same field holds the
    // destination.
    p->node = node;
    return p;
}

// The management thread empties its queue as soon as it can run. Holding the IOP's one processor
// at DISPATCH_LEVEL keeps the queues as the SCP left them while a test looks at them.
class HoldProcessor {
public:
    // Threads and DPCs of this processor wait until the destructor lowers the IRQL again, so the
    // closing brace of the holder's scope is the point where pending work runs. Checks on
    // untouched queues belong inside that scope, checks on a DPC's effect after it.
    HoldProcessor() : old_(KeRaiseIrqlToDpcLevel()) {}
    ~HoldProcessor() { KeLowerIrql(old_); }
    // A copy would lower the IRQL a second time, so the holder cannot be copied.
    HoldProcessor(const HoldProcessor&) = delete;
    HoldProcessor& operator=(const HoldProcessor&) = delete;

private:
    KIRQL old_;
};


// Summing over the whole range of queue ids lets a test notice a message that landed in a wrong
// queue or in two, not just one missing from the expected queue.
ULONG TotalQueued() {
    ULONG n = 0;
    for (ULONG q = 0; q < kScpQueueCount; ++q) n += Scp_QueueCount(static_cast<ScpQueueId>(q));
    return n;
}

// Stands in for the control thread's own handling: counts what the sorting hands it.
struct ControlThreadRecord : platform::ImageData {
    ULONG messages = 0;
};
// The dispatcher hands the packet over for good, so this callback has to release it; otherwise the
// DescriptorsInUse() comparison at the end of a case would fail.
void CountForControlThread(IopPacketDescriptor* packet) {
    ++platform::CurrentImageData<ControlThreadRecord>().messages;
    Scp_ReleaseMessage(packet);
}
ULONG ControlThreadMessages() { return platform::CurrentImageData<ControlThreadRecord>().messages; }

// Empties the queues in id order and gives the packets back to the pool. The tests call it before
// comparing DescriptorsInUse() with their baseline, since a packet still queued counts as in use.
void DrainAll() {
    for (ULONG q = 0; q < kScpQueueCount; ++q) {
        while (IopPacketDescriptor* p = Scp_RemoveQueue(static_cast<ScpQueueId>(q))) Scp_ReleaseMessage(p);
    }
}

class ScpMessages : public MonFixture {
protected:
    // Boots the IOP, registers both wires and runs `body` in that IOP's context. The machine is
    // returned so that the test can look for a bug check once the body is done.
    sim::Machine& OnIop17(const std::function<void()>& body) {
        sim::Machine& iop = BootIop("IOP1", ELEMENT_ID_IOP1);
        OnIop(iop, [&] {
            montest::RegisterCeAndPeerWires(zic_, etx_);
            // A fatal assertion in a helper leaves just that helper, so the failure has to be
            // asked for here to keep the body from running without its wires.
            if (::testing::Test::HasFatalFailure()) return;
            body();
        });
        return iop;
    }

    // Packets for the CEs show up in zic_.sent and those for IOP 18 in etx_.sent. As fixture
    // members the wires can be read by the test bodies.
    Wire zic_, etx_;
};

// Feeds one packet per case through the receive path and checks every place it could have ended
// up: the queues, the CE wire, the time-of-day counter and the illegal-message reports. What is
// left over must be back in the pool.
TEST_F(ScpMessages, HandOverSortsByKindSourceNodeAndCode) {
    // QUEUED means the packet sits in the case's queue, and the queue's event and the wake event
    // are set. URGENT and CE_DPC packets bypass the queues, ILLEGAL ones add a fault report naming
    // the source node, and RELEASED ones leave no trace. The `queue` field is checked for QUEUED
    // alone.
    enum Outcome { QUEUED, URGENT, CE_DPC, ILLEGAL, RELEASED };
    struct Case {
        const char* name;
        ULONG kind;
        ULONG node;
        ULONG code;
        ULONG flags;
        Outcome outcome;
        ScpQueueId queue;
        ULONG bodyBytes = 16;
    };
    const Case cases[] = {
        {"peer's urgent request", 4, 18, 45, 0, URGENT, SCP_QUEUE_IOP2},
        {"urgent request relayed by a CE", 4, 1, 45, 0, URGENT, SCP_QUEUE_CE1},
        {"kind-5 code 45 from a CE is no urgent request", 5, 1, 45, 0, QUEUED, SCP_QUEUE_CE1},
        {"peer's message", 4, 18, 31, 0, QUEUED, SCP_QUEUE_IOP2},
        {"own IOP's message", 4, 17, 31, 0, QUEUED, SCP_QUEUE_IOP1},
        {"CE2's message", 5, 2, 26, 0, QUEUED, SCP_QUEUE_CE2},
        {"CE3's message", 5, 3, 26, 0, QUEUED, SCP_QUEUE_CE3},
        {"time of day from one CE", 5, 1, 49, 0, QUEUED, SCP_QUEUE_CE1},
        {"time of day from the CE pair", 5, 5, 49, 0, CE_DPC, SCP_QUEUE_NODE5, 24},
        {"relay from the CE pair", 5, 5, 58, 0, CE_DPC, SCP_QUEUE_NODE5},
        {"kind-4 code 58 from the CE pair", 4, 5, 58, 0, QUEUED, SCP_QUEUE_NODE5},
        {"CE pair's version record", 5, 5, 55, SCP_PROTOCOL_CE_SYNCH, QUEUED, SCP_QUEUE_NODE5},
        {"synchronisation code from the CE pair outside a run", 5, 5, 10, 0, QUEUED, SCP_QUEUE_NODE5},
        {"synchronisation code from the CE pair during a run", 5, 5, 10, SCP_PROTOCOL_CE_SYNCH, ILLEGAL,
         SCP_QUEUE_NODE5},
        {"CE ready from the CE pair during a run", 4, 5, 26, SCP_PROTOCOL_CE_SYNCH, ILLEGAL, SCP_QUEUE_NODE5},
        {"synchronisation code from one CE during a run", 5, 1, 10, SCP_PROTOCOL_CE_SYNCH, QUEUED, SCP_QUEUE_CE1},
        {"body too short for a code", 5, 5, 0, SCP_PROTOCOL_CE_SYNCH, QUEUED, SCP_QUEUE_NODE5, 6},
        {"all CEs", 5, 4, 26, 0, RELEASED, SCP_QUEUE_CE1},
        {"IOP3", 4, 19, 31, 0, RELEASED, SCP_QUEUE_IOP1},
        {"all IOPs", 4, 20, 31, 0, RELEASED, SCP_QUEUE_IOP1},
        {"active IOPs", 4, 21, 45, 0, URGENT, SCP_QUEUE_IOP1},
    };
    sim::Machine& iop = OnIop17([&] {
        ScpMessageState& s = ScpMsg();
        // Baseline for the leak check: after each case the number of descriptors in use must be
        // back at this value.
        const ULONG inUse = DescriptorsInUse();
        for (const Case& c : cases) {
            // The flags decide along with kind, node and code. Kind 5, node 5, code 10 is queued
            // with flags 0 but is illegal with SCP_PROTOCOL_CE_SYNCH, while the same code from
            // node 1 is queued even then.
            s.protocolFlags = c.flags;
            // The event may still be set from the case before, which would make the wake checks
            // below meaningless.
            KeClearEvent(Scp_WakeEvent());
            const ULONG tod = s.ceTimeOfDayMessages, illegal = montest::FhReports(montest::kIllegalMessageIds);
            zic_.sent.clear();
            IopPacketDescriptor* p = Received(c.kind, c.node, c.code, c.bodyBytes);
            // The packet enters through the CE wire whatever its source node, as the expected
            // outcome depends on the packet's own fields. The processor is not held, so a DPC
            // queued by the receive has done its work before the checks below.
            VlxIopx_ReceivePacket(&zic_, p);
            // The CE DPC serves 49 itself and relays 58 to the CE pair.
            const bool timeOfDay = c.outcome == CE_DPC && c.code == 49;
            EXPECT_EQ(s.ceTimeOfDayMessages, tod + (timeOfDay ? 1u : 0u)) << c.name;
            EXPECT_EQ(zic_.sent.size(), c.outcome == CE_DPC && !timeOfDay ? 1u : 0u) << c.name;
            // A relayed packet stays in use until its send completes. Completing it here is what
            // lets the descriptor count return to the baseline.
            for (IopPacketDescriptor* relayed : zic_.sent) VlxIopx_SendComplete(&zic_, relayed);
            EXPECT_EQ(montest::FhReports(montest::kIllegalMessageIds), illegal + (c.outcome == ILLEGAL)) << c.name;
            if (c.outcome == ILLEGAL) {
                EXPECT_EQ(montest::LastIllegalMessage().sourceNode, c.node) << c.name;
            }
            // Exactly one queued message in total also rules out a second copy in another queue.
            EXPECT_EQ(TotalQueued(), c.outcome == QUEUED ? 1u : 0u) << c.name;
            if (c.outcome == QUEUED) {
                EXPECT_EQ(Scp_PeekQueue(c.queue), p) << c.name;
                EXPECT_NE(KeReadStateEvent(Scp_QueueEvent(c.queue)), 0) << c.name;
                EXPECT_NE(KeReadStateEvent(Scp_WakeEvent()), 0) << c.name;
            }
            // The urgent DPC is woken on its own: the control thread has nothing to do for it.
            if (c.outcome == URGENT) {
                EXPECT_EQ(KeReadStateEvent(Scp_WakeEvent()), 0) << c.name;
            }
            DrainAll();
            EXPECT_EQ(DescriptorsInUse(), inUse) << c.name;
        }
        s.protocolFlags = 0;
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// Covers the two paths that bypass the queues. The first half looks at when an urgent request
// leads to an exchange, the second at the list of the CE DPC; both use HoldProcessor to let
// packets pile up before the DPC can run.
TEST_F(ScpMessages, UrgentAndCeDpcMessagesAreServedInTheirDpcs) {
    sim::Machine& iop = OnIop17([&] {
        ScpMessageState& s = ScpMsg();
        const ULONG inUse = DescriptorsInUse();
        // The cases overwrite both element states, so the initial ones are kept and put back at
        // the end of the body.
        const ULONG ownState = static_cast<ULONG>(Mon_GetElementState(ELEMENT_ID_IOP1, 0));
        const ULONG peerState = static_cast<ULONG>(Mon_GetElementState(ELEMENT_ID_IOP2, 0));
        // The value is word 2, bytes 8 to 11, which makes 12 bytes the shortest body that carries
        // it.
        const auto urgent = [](ULONG node, ULONG value) {
            IopPacketDescriptor* p = Received(4, node, 45, 12);
            wire::StoreU32(static_cast<std::uint8_t*>(p->data1.buffer) + 8, value);
            return p;
        };
        struct Case {
            const char* name;
            ULONG ownState;
            ULONG senderState;
            ULONG node;
            bool exchanged;
        };
        // An exchange needs state 9 on both sides: 9 and 9 counts, 8 and 9 or 9 and 3 does not.
        // Node 21 is accepted as urgent by the hand-over but has no element state of its own, so
        // it fails even with both IOPs at 9.
        const Case cases[] = {
            {"both active", 9, 9, 18, true},
            {"own IOP not active", 8, 9, 18, false},
            {"sender not active", 9, 3, 18, false},
            {"sender is no element", 9, 9, 21, false},
        };
        for (const Case& c : cases) {
            Mon_SetElementState(ELEMENT_ID_IOP1, c.ownState);
            Mon_SetElementState(ELEMENT_ID_IOP2, c.senderState);
            const ULONG before = s.urgentExchanges;
            // The value differs with the own state, 0x5A5A0009 for the first case, so
            // lastUrgentValue shows that it came from this request.
            VlxIopx_ReceivePacket(&etx_, urgent(c.node, 0x5A5A0000 + c.ownState));
            EXPECT_EQ(s.urgentExchanges, before + (c.exchanged ? 1u : 0u)) << c.name;
            if (c.exchanged) {
                EXPECT_EQ(s.lastUrgentValue, 0x5A5A0000 + c.ownState) << c.name;
            }
            EXPECT_EQ(TotalQueued(), 0u) << c.name;
            EXPECT_EQ(DescriptorsInUse(), inUse) << c.name;
        }
        // With both states back at 9, the short request below can be refused for its length alone.
        Mon_SetElementState(ELEMENT_ID_IOP1, 9);
        Mon_SetElementState(ELEMENT_ID_IOP2, 9);
        // A request that ends before its value asks for nothing.
        VlxIopx_ReceivePacket(&etx_, Received(4, 18, 45, 8));
        // The 1 comes from the "both active" case, the one exchange so far.
        EXPECT_EQ(s.urgentExchanges, 1u);
        EXPECT_EQ(DescriptorsInUse(), inUse);
        // A second request while the first still waits for its DPC is dropped.
        const ULONG before = s.urgentExchanges;
        {
            // Both requests arrive before the DPC can run. At the closing brace it runs and serves
            // the first, so the value stays 1 and the count rises by one; the second packet must
            // still return to the pool.
            HoldProcessor held;
            VlxIopx_ReceivePacket(&etx_, urgent(18, 1));
            VlxIopx_ReceivePacket(&etx_, urgent(18, 2));
        }
        EXPECT_EQ(s.urgentExchanges, before + 1);
        EXPECT_EQ(s.lastUrgentValue, 1u);
        EXPECT_EQ(DescriptorsInUse(), inUse);

        // The CE DPC empties its whole list, in arrival order, however often it was queued.
        zic_.sent.clear();
        const ULONG tod = s.ceTimeOfDayMessages;
        // The pointer is kept to show later that this very packet is sent on and not a copy.
        IopPacketDescriptor* relay = Received(5, 5, 58, 24);
        {
            HoldProcessor held;
            VlxIopx_ReceivePacket(&zic_, Received(5, 5, 49, 24));
            VlxIopx_ReceivePacket(&zic_, relay);
            VlxIopx_ReceivePacket(&zic_, Received(5, 5, 49, 24));
            // Nothing is counted while the processor is held, which shows that the work is done in
            // the DPC and not in the receive call.
            EXPECT_EQ(s.ceTimeOfDayMessages, tod);
        }
        // Three packets were waiting: two with code 49 raise the counter by 2 and the one between
        // them goes out on the wire. A DPC object already queued is not queued again, so one run
        // has to serve the whole list.
        EXPECT_EQ(s.ceTimeOfDayMessages, tod + 2);
        ASSERT_EQ(zic_.sent.size(), 1u);
        EXPECT_EQ(zic_.sent[0], relay);
        // The field that held the source on arrival now names the destination.
        EXPECT_EQ(relay->node, ELEMENT_ID_ACTIVE_CES);
        VlxIopx_SendComplete(&zic_, relay);
        EXPECT_EQ(TotalQueued(), 0u);
        EXPECT_EQ(DescriptorsInUse(), inUse);
        Mon_SetElementState(ELEMENT_ID_IOP1, ownState);
        Mon_SetElementState(ELEMENT_ID_IOP2, peerState);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// The processor is held for the whole body because the management thread would otherwise compete
// for the same queue.
TEST_F(ScpMessages, QueuesKeepArrivalOrderAndTheirEventShowsWork) {
    sim::Machine& iop = OnIop17([&] {
        HoldProcessor held;
        IopPacketDescriptor* sent[3];
        for (ULONG i = 0; i < 3; ++i) {
            // Consecutive codes 28, 29 and 30 make a change of order visible in the code as well
            // as in the pointer.
            sent[i] = Received(4, 18, 28 + i);
            Scp_InsertQueue(SCP_QUEUE_MANAGEMENT, sent[i]);
        }
        EXPECT_EQ(Scp_QueueCount(SCP_QUEUE_MANAGEMENT), 3u);
        EXPECT_EQ(Scp_PeekQueue(SCP_QUEUE_MANAGEMENT), sent[0]);
        for (ULONG i = 0; i < 3; ++i) {
            IopPacketDescriptor* p = Scp_TakeManagementMessage();
            ASSERT_EQ(p, sent[i]);
            EXPECT_EQ(Scp_MessageCode(p), 28 + i);
            // Taking a packet leaves the event for the consumer's next look.
            EXPECT_NE(KeReadStateEvent(Scp_QueueEvent(SCP_QUEUE_MANAGEMENT)), 0);
            Scp_ReleaseMessage(p);
        }
        // With three packets queued, the event stays set through three takes and is cleared by the
        // fourth, which finds nothing. A consumer therefore has to keep taking until it gets null
        // before it waits on the event.
        EXPECT_EQ(Scp_TakeManagementMessage(), nullptr);
        EXPECT_EQ(KeReadStateEvent(Scp_QueueEvent(SCP_QUEUE_MANAGEMENT)), 0);
        EXPECT_EQ(Scp_QueueCount(SCP_QUEUE_MANAGEMENT), 0u);
        EXPECT_EQ(Scp_PeekQueue(SCP_QUEUE_MANAGEMENT), nullptr);
        // Queues are independent.
        Scp_InsertQueue(SCP_QUEUE_CE_CODE48, Received(5, 1, 48));
        // The neighbouring queue's count and event must both be untouched by the insert.
        EXPECT_EQ(Scp_QueueCount(SCP_QUEUE_CE_CODE47), 0u);
        EXPECT_EQ(KeReadStateEvent(Scp_QueueEvent(SCP_QUEUE_CE_CODE47)), 0);
        DrainAll();
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// Puts a message straight into the peer queue, dispatches it and checks that just the expected one
// of the possible effects took place. The same code can end differently by protocol flags: 5 goes
// to the merge queue under SCP_PROTOCOL_JOIN_MERGE and to the control thread with no flags.
TEST_F(ScpMessages, PeerMessagesGoToTheirRunOrAreRejected) {
    // COUNTED adds an event to the threshold history without a report, REPORTED queues a fault
    // report at once, and RELEASED drops the message with neither.
    enum Outcome { QUEUED, CONTROL_THREAD, COUNTED, REPORTED, RELEASED };
    struct Case {
        ULONG code;
        ULONG flags;
        Outcome outcome;
        ScpQueueId queue = SCP_QUEUE_IOP2;
    };
    const Case cases[] = {
        {1, SCP_PROTOCOL_IOP_INIT, QUEUED, SCP_QUEUE_IOP_INIT},
        {4, SCP_PROTOCOL_IOP_INIT, QUEUED, SCP_QUEUE_IOP_INIT},
        {1, 0, CONTROL_THREAD},
        {2, 0, COUNTED},
        {2, SCP_PROTOCOL_JOIN_MERGE, COUNTED},
        {5, SCP_PROTOCOL_JOIN_MERGE, QUEUED, SCP_QUEUE_MERGE},
        {18, SCP_PROTOCOL_JOIN_MERGE, QUEUED, SCP_QUEUE_MERGE},
        {5, 0, CONTROL_THREAD},
        {7, 0, COUNTED},
        {6, SCP_PROTOCOL_JOIN_MERGE, QUEUED, SCP_QUEUE_JOIN},
        {13, SCP_PROTOCOL_JOIN_MERGE, QUEUED, SCP_QUEUE_JOIN},
        {17, 0, COUNTED},
        {19, SCP_PROTOCOL_CE_BOOT, QUEUED, SCP_QUEUE_BOOT_IOP_MESSAGES},
        {27, SCP_PROTOCOL_CE_BOOT, QUEUED, SCP_QUEUE_BOOT_IOP_MESSAGES},
        {19, 0, CONTROL_THREAD},
        {20, SCP_PROTOCOL_CE_SYNCH, REPORTED},
        {28, 0, QUEUED, SCP_QUEUE_MANAGEMENT},
        {35, SCP_PROTOCOL_CE_BOOT, QUEUED, SCP_QUEUE_MANAGEMENT},
        {36, SCP_PROTOCOL_CE_SYNCH, QUEUED, SCP_QUEUE_SYNCH_IOP_MESSAGES},
        {44, SCP_PROTOCOL_CE_SYNCH, QUEUED, SCP_QUEUE_SYNCH_IOP_MESSAGES},
        {36, 0, CONTROL_THREAD},
        {41, 0, RELEASED},
        {40, SCP_PROTOCOL_CE_BOOT, REPORTED},
        {48, 0, CONTROL_THREAD},
        {45, 0, REPORTED},  // outside the peer queue's table (the hand-over keeps it out)
        {0, 0, REPORTED},
        {99, 0, REPORTED},
    };
    sim::Machine& iop = OnIop17([&] {
        ScpMessageState& s = ScpMsg();
        const ULONG inUse = DescriptorsInUse();
        for (const Case& c : cases) {
            const std::string name = "code " + std::to_string(c.code) + " flags " + std::to_string(c.flags);
            // Lives for one pass of the loop and ends after DrainAll(), so the management thread
            // finds its queue empty when it gets to run.
            HoldProcessor held;
            s.protocolFlags = c.flags;
            const ULONG counted = montest::ThresholdEvents(25, u"InvalidIopMessages"), reports = montest::FhQueuedReports({FHERR_PROV_COMM_FAIL}),
                        control = ControlThreadMessages();
            // Inserting directly skips the hand-over, which is how code 45 can reach the
            // dispatcher at all.
            Scp_InsertQueue(SCP_QUEUE_IOP2, Received(4, 18, c.code));
            // Messages the own IOP sent itself are not the peer's.
            Scp_InsertQueue(SCP_QUEUE_IOP1, Received(4, 17, 31));
            // The first call consumes the peer's message. The second must return false although
            // SCP_QUEUE_IOP1 still holds one, which shows that the dispatcher leaves that queue
            // alone.
            ASSERT_TRUE(Scp_DispatchPeerMessage(CountForControlThread)) << name;
            EXPECT_FALSE(Scp_DispatchPeerMessage(CountForControlThread)) << name;
            EXPECT_EQ(Scp_QueueCount(SCP_QUEUE_IOP1), 1u) << name;
            EXPECT_EQ(ControlThreadMessages(), control + (c.outcome == CONTROL_THREAD)) << name;
            // The table has four COUNTED cases, fewer than the ten that trigger a report, so each
            // adds exactly one event and the report count stays put.
            EXPECT_EQ(montest::ThresholdEvents(25, u"InvalidIopMessages"), counted + (c.outcome == COUNTED)) << name;
            EXPECT_EQ(montest::FhQueuedReports({FHERR_PROV_COMM_FAIL}), reports + (c.outcome == REPORTED)) << name;
            if (c.outcome == REPORTED) {
                EXPECT_EQ(montest::LastProviderCommFailure().component, 25u) << name;
                EXPECT_EQ(montest::LastProviderCommFailure().iopId, ELEMENT_ID_IOP2) << name;
                EXPECT_EQ(montest::LastProviderCommFailure().status, STATUS_VLX_MON_INVALID_IOP_MESSAGE) << name;
                EXPECT_EQ(montest::LastProviderCommFailure().parameter, c.code) << name;
            }
            const ULONG queued = c.outcome == QUEUED ? 1u : 0u;
            // The constant 1 is the own IOP's message, still waiting in SCP_QUEUE_IOP1.
            EXPECT_EQ(TotalQueued(), 1u + queued) << name;
            if (c.outcome == QUEUED) {
                EXPECT_EQ(Scp_QueueCount(c.queue), 1u) << name;
            }
            DrainAll();
            EXPECT_EQ(DescriptorsInUse(), inUse) << name;
        }
        s.protocolFlags = 0;
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// Against the installed threshold (ten within an hour): the ninth counted message is not reported,
// the tenth is, and the history starts again.
TEST_F(ScpMessages, CountedInvalidMessagesReachTheFaultHandlerOnlyPastTheThreshold) {
    sim::Machine& iop = OnIop17([&] {
        // The loop variable is also the expected length of the history after each rejection.
        for (ULONG i = 1; i <= 9; ++i) {
            Scp_RejectInvalidIopMessage(ELEMENT_ID_IOP2, Received(4, 18, 7), TRUE);
            EXPECT_EQ(montest::ThresholdEvents(25, u"InvalidIopMessages"), i);
        }
        EXPECT_EQ(montest::FhQueuedReports({FHERR_PROV_COMM_FAIL}), 0u);
        // Code 9 instead of 7 shows that the report carries the message that reached the
        // threshold. The history drops from 9 to 0 with it.
        Scp_RejectInvalidIopMessage(ELEMENT_ID_IOP2, Received(4, 18, 9), TRUE);
        EXPECT_EQ(montest::ThresholdEvents(25, u"InvalidIopMessages"), 0u);
        EXPECT_EQ(montest::FhQueuedReports({FHERR_PROV_COMM_FAIL}), 1u);
        EXPECT_EQ(montest::LastProviderCommFailure().parameter, 9u);
        // Not counted: reported at once, whatever the threshold says.
        Scp_RejectInvalidIopMessage(ELEMENT_ID_IOP2, Received(4, 18, 20), FALSE);
        EXPECT_EQ(montest::ThresholdEvents(25, u"InvalidIopMessages"), 0u);
        EXPECT_EQ(montest::FhQueuedReports({FHERR_PROV_COMM_FAIL}), 2u);
    });
    // The reports above are merely queued. The log entry appears once the simulation has run on,
    // hence the wait outside the IOP's body.
    ASSERT_TRUE(RunUntil([&] { return Logged("IOP1", static_cast<ULONG>(STATUS_VLX_MON_INVALID_IOP_MESSAGE)) != nullptr; }));
    const auto* event = Logged("IOP1", static_cast<ULONG>(STATUS_VLX_MON_INVALID_IOP_MESSAGE));
    ASSERT_NE(event, nullptr);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// Sends through the CE-less path to the peer, inspects the packet on the wire, then feeds the same
// packet back as if IOP 18 had sent it. That ties the sender's layout to what the receiving side
// accepts.
TEST_F(ScpMessages, MessagesToThePeerCarryTheirEnvelopeAndChecksumPerCode) {
    struct Case {
        ULONG code;
        ULONG bodyBytes;
        bool sealed;
    };
    // Management codes (odd sizes included), CE boot and synchronisation codes are sealed; the
    // IOP initialisation, join and merge codes and the keep-alive carry 0.
    const Case cases[] = {
        {28, 36, true}, {29, 25, true}, {30, 26, true}, {33, 28, true}, {35, 16, true},
        {22, 20, true}, {40, 24, true}, {1, 64, false}, {6, 12, false}, {48, 33, false},
    };
    sim::Machine& iop = OnIop17([&] {
        const ULONG inUse = DescriptorsInUse();
        for (const Case& c : cases) {
            const std::string name = "code " + std::to_string(c.code);
            // The first 8 bytes of a body are the checksum word and the code, so a 25-byte body
            // carries 17 bytes of data.
            std::vector<std::uint8_t> data(c.bodyBytes - 8);
            // The longest data is 56 bytes, ending at 0xD7, so no value repeats and a shifted or
            // truncated copy fails the comparison.
            for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xA0 + i);
            // The list still points to the previous case's packet, which has since been released.
            etx_.sent.clear();
            ASSERT_EQ(Scp_SendControlMessageToPeer(c.code, data), STATUS_SUCCESS) << name;
            ASSERT_EQ(etx_.sent.size(), 1u) << name;
            IopPacketDescriptor* p = etx_.sent[0];
            EXPECT_EQ(p->node, ELEMENT_ID_IOP2) << name;
            EXPECT_EQ(p->header.kind, PACKET_KIND_IOP_CONTROL) << name;
            // The length is the exact body size, odd ones included, with no rounding up.
            EXPECT_EQ(p->header.length, c.bodyBytes) << name;
            EXPECT_EQ(p->header.xrn.destinationClientId, CLIENT_ID_SCP) << name;
            EXPECT_EQ(p->header.xrn.sourceClientId, CLIENT_ID_SCP) << name;
            EXPECT_TRUE(p->header.HeaderChecksumValid()) << name;
            const std::span<const std::uint8_t> body = Scp_MessageBody(p);
            ASSERT_EQ(body.size(), c.bodyBytes) << name;
            EXPECT_EQ(ControlMessageCode(body), c.code) << name;
            EXPECT_EQ(std::memcmp(body.data() + 8, data.data(), data.size()), 0) << name;
            if (c.sealed) {
                EXPECT_TRUE(ControlMessageChecksumValid(body)) << name;
            } else {
                EXPECT_EQ(wire::LoadU32(body.data()), 0u) << name;
            }
            // What the peer's SCP makes of it: a management code lands in its management queue.
            HoldProcessor held;
            // The send is not completed. The packet goes back in as a received one, and its
            // release is left to whoever ends up with it: the callback, the take below or
            // DrainAll().
            p->node = ELEMENT_ID_IOP2;  // as received from IOP 18
            p->header.kind = PACKET_KIND_IOP_CONTROL;
            VlxIopx_ReceivePacket(&etx_, p);
            ASSERT_TRUE(Scp_DispatchPeerMessage(CountForControlThread)) << name;
            if (c.code >= 28 && c.code <= 35) {
                IopPacketDescriptor* taken = Scp_TakeManagementMessage();
                EXPECT_EQ(taken, p) << name;
                // A failed EXPECT does not stop the case, so a null result has to be skipped here.
                if (taken != nullptr) Scp_ReleaseMessage(taken);
            }
            DrainAll();
            EXPECT_EQ(DescriptorsInUse(), inUse) << name;
        }
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

TEST_F(ScpMessages, SendRefusalsLeaveNothingBehind) {
    sim::Machine& iop = OnIop17([&] {
        const ULONG inUse = DescriptorsInUse();
        IopPacketDescriptor* p = nullptr;
        // Seven bytes cannot hold the checksum word and the code, which take 8.
        EXPECT_EQ(Scp_AllocateIopMessage(28, 7, &p), STATUS_VLX_INVALID_ARGUMENT);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(Scp_AllocateIopMessage(28, kIopxLargestClassBytes + 1, &p), STATUS_VLX_INVALID_ARGUMENT);
        // A packet the caller turned into another kind is not sent as a control message.
        ASSERT_EQ(Scp_AllocateIopMessage(31, 16, &p), STATUS_SUCCESS);
        // A send refused for its arguments leaves the packet with the caller, so the test releases
        // it itself, here and after the bad length below.
        p->header.kind = PACKET_KIND_FH_COMMS;
        EXPECT_EQ(Scp_SendIopMessage(p), STATUS_VLX_INVALID_ARGUMENT);
        Scp_ReleaseMessage(p);
        // A body length beyond its buffer is refused before anything is sealed.
        ASSERT_EQ(Scp_AllocateIopMessage(31, 16, &p), STATUS_SUCCESS);
        p->header.length = p->data1.lengthBytes + 1;
        EXPECT_EQ(Scp_SendIopMessage(p), STATUS_VLX_INVALID_ARGUMENT);
        Scp_ReleaseMessage(p);
        EXPECT_TRUE(etx_.sent.empty());
        EXPECT_EQ(DescriptorsInUse(), inUse);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// Boots the IOP directly instead of through OnIop17, so no wire is registered.
TEST_F(ScpMessages, AnUnreachablePeerGetsNothingAndThePacketIsReleased) {
    // No transport reaches IOP 18: the send fails and the packet goes back to the pool.
    sim::Machine& iop = BootIop("IOP1", ELEMENT_ID_IOP1);
    OnIop(iop, [&] {
        const ULONG inUse = DescriptorsInUse();
        const std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        // The caller never sees the packet, so unlike the refusals of Scp_SendIopMessage the
        // failing call has to release it itself; the descriptor count proves that it did.
        EXPECT_EQ(Scp_SendControlMessageToPeer(33, data), STATUS_VLX_IOPX_NO_ROUTE);
        EXPECT_EQ(DescriptorsInUse(), inUse);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

}  // namespace
