// The boot synchronisation engine: the leader table both IOPs reach, a run on an IOP whose peer
// is not Active, the length check of the peer's messages, and the CEs' keep-alives answered while
// the engine waits.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpboot.h"
#include "src/mon/scp/scpce.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/tests/ce_model.h"
#include "src/mon/tests/mon_fixture.h"

namespace {

using montest::CeModel;

void Wait(ULONG ms) {
    LARGE_INTEGER t;
    t.QuadPart = -static_cast<LONGLONG>(ms) * 10'000;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}
double SecondsNow() { return static_cast<double>(Scp_TickNow()) * KeQueryTimeIncrement() / 1e7; }

// Both IOPs apply the rule to the same two candidate masks, each from its own side: both must
// name the same leader and mask, the other IOP following.
TEST(BootSyncDecision, BothIopsReachTheSameLeaderAndMask) {
    struct Case {
        const char* name;
        ULONG iop1Mask, iop2Mask, active;
        bool go;
        ULONG leader, mask;
    };
    const Case cases[] = {
        {"CE1 alone", 0x1, 0x1, ELEMENT_ID_IOP2, true, ELEMENT_ID_IOP1, 0x1},
        {"CE2 alone", 0x2, 0x2, ELEMENT_ID_IOP1, true, ELEMENT_ID_IOP2, 0x2},
        {"both, IOP1 active", 0x3, 0x3, ELEMENT_ID_IOP1, true, ELEMENT_ID_IOP1, 0x3},
        {"both, IOP2 active", 0x3, 0x3, ELEMENT_ID_IOP2, true, ELEMENT_ID_IOP2, 0x3},
        {"one each, IOP1 active", 0x1, 0x2, ELEMENT_ID_IOP1, true, ELEMENT_ID_IOP1, 0x1},
        {"one each, IOP2 active", 0x1, 0x2, ELEMENT_ID_IOP2, true, ELEMENT_ID_IOP2, 0x2},
        {"3 against CE1", 0x1, 0x3, ELEMENT_ID_IOP1, true, ELEMENT_ID_IOP2, 0x3},
        {"3 against CE2", 0x3, 0x2, ELEMENT_ID_IOP2, true, ELEMENT_ID_IOP1, 0x3},
        {"only IOP2 has a CE", 0x0, 0x2, ELEMENT_ID_IOP1, true, ELEMENT_ID_IOP2, 0x2},
        {"nothing", 0x0, 0x0, ELEMENT_ID_IOP1, false, 0, 0},
    };
    for (const Case& c : cases) {
        const BootSyncDecision a = BootSync_DecideBootMasks(ELEMENT_ID_IOP1, c.active, c.iop1Mask, c.iop2Mask);
        const BootSyncDecision b = BootSync_DecideBootMasks(ELEMENT_ID_IOP2, c.active, c.iop2Mask, c.iop1Mask);
        EXPECT_EQ(a.go, c.go) << c.name;
        EXPECT_EQ(b.go, c.go) << c.name;
        if (!c.go) continue;
        EXPECT_EQ(a.leader, c.leader) << c.name;
        EXPECT_EQ(b.leader, c.leader) << c.name;
        EXPECT_EQ(a.mask, c.mask) << c.name;
        EXPECT_EQ(b.mask, c.mask) << c.name;
        EXPECT_EQ(a.follower, b.follower) << c.name;
        EXPECT_NE(a.follower, a.leader) << c.name;
    }
}

class BootSyncEngine : public montest::MonFixture {
protected:
    sim::Machine& Start() {
        iop_ = &BootIop("IOP1", ELEMENT_ID_IOP1);
        OnIop(*iop_, [this] { model_.Attach(); }, sim::kNsPerMs);
        return *iop_;
    }
    void On(const std::function<void()>& body, ULONG seconds = 1) {
        OnIop(*iop_, [this, body] {
            body();
            model_.Silence();
        }, static_cast<sim::TimeNs>(seconds) * sim::kNsPerSec);
    }
    CeModel model_;
    sim::Machine* iop_ = nullptr;
};

// With the peer not Active this IOP leads alone and sends the peer nothing; a mask of 0 ends the
// run through the boot's end callback. A start request too short for its code is another code.
TEST_F(BootSyncEngine, APeerThatIsNotActiveLeavesThisIopToLeadAlone) {
    sim::Machine& iop = Start();
    On([&] {
        ULONG leader = 0, mask = 0;
        EXPECT_TRUE(BootSync_AgreeLeader(BOOTSYNC_KIND_BOOT, 0x3, 0x3, &leader, &mask));
        EXPECT_EQ(leader, ELEMENT_ID_IOP1);
        EXPECT_EQ(mask, 0x3u);
        EXPECT_FALSE(BootSync_AgreeLeader(BOOTSYNC_KIND_BOOT, 0x0, 0x0, &leader, &mask));
        EXPECT_EQ(BootSync().seams.bootEndRuns, 1u);
        EXPECT_EQ(BootSync().seams.lastBootEndFlag, 1u);
        EXPECT_FALSE(BootSync_AgreeLeader(BOOTSYNC_KIND_SYNCH, 0x0, 0x0, &leader, &mask));
        EXPECT_EQ(BootSync().seams.synchEndRuns, 1u);
        EXPECT_TRUE(model_.etx.sent.empty());

        struct Size {
            ULONG kind, code, bytes, expected;
        };
        const Size sizes[] = {
            {BOOTSYNC_KIND_BOOT, 19, 16, BOOTSYNC_START_REQUEST},
            {BOOTSYNC_KIND_BOOT, 19, 12, kBootSyncMessageCount},
            {BOOTSYNC_KIND_BOOT, 23, 3604, kBootSyncMessageCount},
            {BOOTSYNC_KIND_BOOT, 24, 3608, kBootSyncMessageCount},
            {BOOTSYNC_KIND_BOOT, 24, 3676, BOOTSYNC_RECORDS_ACK},
            {BOOTSYNC_KIND_SYNCH, 43, 3608, BOOTSYNC_RECORDS_ACK},
            {BOOTSYNC_KIND_SYNCH, 40, 24, BOOTSYNC_ABORT},
            {BOOTSYNC_KIND_SYNCH, 19, 16, kBootSyncMessageCount},
        };
        for (const Size& s : sizes) {
            IopPacketDescriptor* p = nullptr;
            ASSERT_EQ(Scp_AllocateIopMessage(s.code, s.bytes, &p), STATUS_SUCCESS);
            EXPECT_EQ(BootSync_MessageOf(s.kind, p), s.expected) << s.code << " " << s.bytes;
            Scp_ReleaseMessage(p);
        }
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// A CE waiting to be booted keeps sending keep-alives; while the engine waits for the peer each
// goes back to its CE within a second, to the firmware's client with priority, and the firmware
// logs it. A Ready CE's keep-alive handed over by the SCP goes back the same way.
TEST_F(BootSyncEngine, TheCesKeepalivesGoBackWhileTheEngineWaits) {
    sim::Machine& iop = Start();
    double waited = 0;
    On([&] {
        Mon_SetElementState(0x1101, LINK_STATE_ONLINE);
        model_.SendKeepalive(ELEMENT_ID_CE1, 500);
        model_.SendKeepalive(ELEMENT_ID_CE1, 2500);
        const double start = SecondsNow();
        // The SCP's own queue service moves the CE's keep-alives to the engine's queue.
        for (int i = 0; i < 4; ++i) {
            Wait(700);
            Scp_ServiceCeQueue(ELEMENT_ID_CE1);
            EXPECT_EQ(BootSync_WaitIopMessage(BOOTSYNC_KIND_BOOT, 0), nullptr);
        }
        waited = SecondsNow() - start;
    }, 10);
    EXPECT_GT(waited, 2.7);
    ULONG returned = 0;
    for (const CeModel::Received& r : model_.received) {
        if (r.body.size() < 8 || wire::LoadU32(r.body.data() + 4) != BOOTSYNC_CE_KEEPALIVE) continue;
        ++returned;
        EXPECT_EQ(r.node, ELEMENT_ID_CE1);
        EXPECT_EQ(r.client, kBootSyncCeFirmwareClient);
        EXPECT_NE(r.flags & IOPX_PACKET_PRIORITY, 0u);
    }
    EXPECT_EQ(returned, 2u);
    ULONG logged = 0;
    for (const std::string& line : model_.DebugLog(ELEMENT_ID_CE1)) logged += line.find("rx") != std::string::npos;
    EXPECT_GE(logged, 2u);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

}  // namespace
