// A peer IOP that restarts while its circuit is open: the ids of its new boot's circuits, whatever
// the survivor's circuit held at that instant, and the survivor's way back to a circuit with the
// new boot.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "include/status.h"
#include "src/etx/etx.h"
#include "src/etx/tests/etx_link_fixture.h"

namespace {

using namespace ethtest;

using sim::kNsPerMs;
using sim::kNsPerSec;

// Boots a moment apart, at the same system time with another time-stamp count, or after a clock
// set back, start on ids that are all different and usable; the next id after a reset never
// falls on 0 or all ones.
TEST(EtxCircuitIds, EachBootStartsOnItsOwnIdAndResetsSkipTheReservedOnes) {
    std::set<ULONG> ids;
    const LONGLONG base = 133'000'000'000'000'000LL;
    for (LONGLONG t = 0; t < 200; ++t) {
        for (ULONGLONG tsc : {0ull, 1ull, 1'000'000ull}) {
            const ULONG id = EtxFirstCircuitId(base + t * 10'000'000LL, tsc);
            EXPECT_NE(id, 0u);
            EXPECT_NE(id, 0xFFFFFFFFu);
            ids.insert(id);
        }
    }
    EXPECT_EQ(ids.size(), 600u);
    EXPECT_EQ(EtxNextCircuitId(5), 6u);
    EXPECT_EQ(EtxNextCircuitId(0xFFFFFFFE), 1u);
}

class EtxRestart : public EtxLink {
protected:
    // Restarts `m` and answers its adapter once its drivers are loaded again.
    EtxAdapter* Restart(sim::Machine& m) {
        const std::uint64_t boot = m.bootId();
        m.Restart();
        EtxAdapter* a = nullptr;
        EXPECT_TRUE(RunUntil([&] {
            if (!m.IsRunning() || m.bootId() == boot) return false;
            a = Adapter(m);
            return a != nullptr;
        }, 5 * kNsPerSec));
        return a;
    }
};

// IOP1 restarts at each step of a packet's reassembly by IOP2 (from between two packets to one
// frame short of the end, at every send sequence of the window) and with each number of IOP2's
// own frames still unacknowledged in IOP2's window. The new boot's hellos carry a circuit id that
// IOP2's open circuit has never seen: IOP2 counts them as mismatches, answers none and takes no
// frame of the new boot into its old circuit, so it never stops for them. The old circuit's
// silence is reported, the fault handler takes the link out, and once the link is made Ready
// again the two IOPs connect on the new ids and carry packets whole. IOP2's frames that IOP1 had
// not acknowledged complete as not delivered.
TEST_F(EtxRestart, APeerThatRestartsAtAnyStepOfAPacketOrTheWindowIsANewCircuit) {
    struct Case {
        std::string name;
        ULONG lead;            // frames IOP1 sends IOP2 first, to move the window's sequences on
        ULONG framesReceived;  // frames of IOP1's next 9-frame packet IOP2 has when IOP1 restarts
        ULONG survivorFrames;  // IOP2's own frames in its window at the restart (held by IOP1's end)
    };
    std::vector<Case> cases;
    for (ULONG received = 0; received < 9; ++received) {
        cases.push_back({"restart after " + std::to_string(received) + " frames of a packet", 0, received, 0});
    }
    for (ULONG lead = 1; lead < 8; ++lead) {
        cases.push_back({"restart mid-packet at send sequence " + std::to_string(lead), lead, 3, 0});
    }
    for (ULONG outstanding = 1; outstanding < 8; ++outstanding) {
        cases.push_back({"restart with " + std::to_string(outstanding) + " of IOP2's frames unacknowledged", 0, 0,
                         outstanding});
    }
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string n = std::to_string(i++);
        Pair p = Start(true, "R" + n, "S" + n);
        InService(p);
        ASSERT_EQ(p.a1->circuitFlags & ETX_CIRCUIT_OPEN, ETX_CIRCUIT_OPEN);
        ASSERT_EQ(p.a2->circuitFlags & ETX_CIRCUIT_OPEN, ETX_CIRCUIT_OPEN);
        const ULONG oldId = p.a1->ownCircuitId;
        ASSERT_EQ(p.a2->peerCircuitId, oldId);

        if (c.lead > 0) {
            Send(*p.m1, p.a1, 1444 * c.lead - 36);
            ASSERT_TRUE(RunUntil([&] { return p.a2->stats.pduDataReceived == c.lead && p.a1->framesInWindow == 0; }));
        }
        // IOP1's transmitter holds each frame 20 ms, so that the restart falls between two frames.
        IopLinkOf(*p.m1).sendHoldTime = 20 * kNsPerMs;
        if (c.framesReceived > 0) {
            Send(*p.m1, p.a1, 1444 * 9 - 36);
            ASSERT_TRUE(RunUntil([&] { return p.a2->stats.pduDataReceived >= c.lead + c.framesReceived; }));
            ASSERT_EQ(p.a2->stats.pduDataReceived, c.lead + c.framesReceived);
        }
        if (c.survivorFrames > 0) {
            // IOP1 takes IOP2's frames but its acknowledgements wait behind its slow transmitter.
            IopLinkOf(*p.m1).sendHoldTime = 10 * kNsPerSec;
            Send(*p.m2, p.a2, 1444 * c.survivorFrames - 36);
            ASSERT_TRUE(RunUntil([&] { return p.a1->stats.pduDataReceived == c.survivorFrames; }));
            ASSERT_EQ(p.a2->framesInWindow, c.survivorFrames);
        }
        const std::size_t survivorSends = Completions(*p.m2).size();
        EtxAdapter* fresh = Restart(*p.m1);
        ASSERT_NE(fresh, nullptr);
        IopLinkOf(*p.m1).sendHoldTime = 0;
        EXPECT_NE(fresh->ownCircuitId, oldId);
        InService(Pair{p.m1, p.m2, fresh, p.a2});
        ASSERT_EQ(Control(*p.m1, fresh, PATH_STATE_READY), STATUS_SUCCESS);

        // The new boot's hellos are mismatches to IOP2's old circuit until its silence ends it.
        const ULONG mismatches = p.a2->stats.circuitIdMismatch;
        const ULONG received = p.a2->stats.pduDataReceived;
        ASSERT_TRUE(RunUntil([&] { return p.a2->stats.circuitIdMismatch > mismatches; }, 5 * kNsPerSec));
        EXPECT_EQ(p.a2->stats.pduDataReceived, received);
        EXPECT_EQ(fresh->circuitFlags, ETX_CIRCUIT_ENABLED);
        ASSERT_TRUE(RunUntil([&] { return (p.a2->circuitFlags & ETX_CIRCUIT_OPEN) == 0; }, 20 * kNsPerSec));
        EXPECT_EQ(FaultIds(*p.m2), std::vector<ULONG>{ETX_HEARTBEAT_TMO});
        EXPECT_TRUE(p.m2->IsRunning());
        // The link made Ready again: a new circuit on both sides' new ids, and a packet each way.
        RunUntil([&] { return p.a2->resetPending == 0; }, 10 * kNsPerSec);
        if (c.survivorFrames > 0) {
            const auto done = Completions(*p.m2);
            ASSERT_EQ(done.size(), survivorSends + 1);
            EXPECT_EQ(done.back().first, STATUS_VLX_IOPX_ROUTE_UNAVAILABLE);
        }
        if (p.a2->pathState != PATH_STATE_READY) {
            ASSERT_EQ(Control(*p.m2, p.a2, PATH_STATE_READY), STATUS_SUCCESS);
        }
        ASSERT_TRUE(RunUntil([&] {
            return (p.a2->circuitFlags & ETX_CIRCUIT_CONNECTED) != 0 && (fresh->circuitFlags & ETX_CIRCUIT_CONNECTED) != 0;
        }, 10 * kNsPerSec));
        EXPECT_EQ(p.a2->peerCircuitId, fresh->ownCircuitId);
        EXPECT_EQ(fresh->peerCircuitId, p.a2->ownCircuitId);
        ASSERT_EQ(Control(*p.m1, fresh, PATH_STATE_ONLINE), STATUS_SUCCESS);
        ASSERT_EQ(Control(*p.m2, p.a2, PATH_STATE_ONLINE), STATUS_SUCCESS);
        const std::size_t freshSends = Completions(*p.m1).size();
        const std::size_t sent = Completions(*p.m2).size();
        Send(*p.m1, fresh, 3000);
        Send(*p.m2, p.a2, 3000);
        ASSERT_TRUE(RunUntil([&] {
            return Completions(*p.m1).size() == freshSends + 1 && Completions(*p.m2).size() == sent + 1;
        }, 5 * kNsPerSec));
        EXPECT_EQ(Completions(*p.m1).back().first, STATUS_SUCCESS);
        EXPECT_EQ(Completions(*p.m2).back().first, STATUS_SUCCESS);
        EXPECT_TRUE(p.m1->IsRunning());
        EXPECT_TRUE(p.m2->IsRunning());
        // The pair is done with; powered off, it no longer costs the world the next cases' time.
        p.m1->PowerOff();
        p.m2->PowerOff();
    }
}

}  // namespace
