// The transport's own control messages at IOPs that run the landed monitor: every code the CE
// sends by DMA reaches the SCP's handling of the active CEs' messages without an illegal-message
// report, the counter and statistics answers wait for the IOP they name, and the time stamps of
// three minutes reach both IOPs without changing their clocks.
#include <gtest/gtest.h>

#include <functional>

#include "include/ce_control.h"
#include "include/wire.h"
#include "src/cex/tests/cex_iop_fixture.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpce.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/scp/scptod.h"

namespace {

using namespace cextest;

class CexIopCtlMsg : public CexIopSystem {
protected:
    // Both IOPs and CE1 Active, as a running system's tables have them.
    void RunningSystem() {
        for (int i = 1; i <= 2; ++i) {
            OnIop(i, [] {
                std::function<void()> f = [] {
                    for (ULONG e : {ELEMENT_ID_IOP1, ELEMENT_ID_IOP2, ELEMENT_ID_CE1}) Mon_SetElementState(e, CE_STATE_ACTIVE);
                };
                Iopx_RunSynchronized(
                    [](PVOID a) -> BOOLEAN {
                        (*static_cast<std::function<void()>*>(a))();
                        return TRUE;
                    },
                    &f);
            });
        }
        RunQuanta();
    }
    // Illegal-message reports IOP i's fault handler took (its two error ids).
    ULONG IllegalAt(int i) {
        ULONG n = 0;
        OnIop(i, [&] { n = Fh().testHooks.byErrorId[326] + Fh().testHooks.byErrorId[327]; });
        return n;
    }
    // What the SCP's loop does with the active CEs' messages; the answers it kept for the
    // operator's request (the IOP ids they name).
    std::vector<ULONG> ServiceAt(int i) {
        std::vector<ULONG> kept;
        OnIop(i, [&] {
            Scp_ServiceNode5Queue();
            while (IopPacketDescriptor* p = Scp_RemoveQueue(SCP_QUEUE_CE_OS_CONTROL)) {
                ULONG id = 0;
                EXPECT_TRUE(Scp_MessageWord(p, 2, &id));
                kept.push_back(id);
                Scp_ReleaseMessage(p);
            }
        });
        return kept;
    }
};

// Codes 2, 49, 56, 60 and 62 as the transport sends them: none is an illegal message at either
// IOP; an answer is kept only by the IOP whose id it carries; the time stamp reaches the
// time-of-day check.
TEST_F(CexIopCtlMsg, EachCodeReachesItsHandler) {
    BuildCexWithIops();
    RunningSystem();
    struct Row {
        ULONG code, size, word2;
        ULONG keptBy;  // IOP that keeps it for its operator, 0 none
    };
    const Row rows[] = {{60, 176, 17, 1}, {62, 468, 18, 2}, {49, 24, 0, 0}, {2, 12, 2, 0}, {56, 8, 0, 0}};
    ULONG todBefore[3] = {};
    for (int i = 1; i <= 2; ++i) OnIop(i, [&] { todBefore[i] = Tod().ceMessages; });
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        OnCe([&] {
            CexPacketDescriptor* pd = CexTakeInternalPD();
            ASSERT_NE(pd, nullptr);
            std::memset(pd->Transaction, 0, r.size);
            wire::StoreU32(pd->Transaction + 4, r.code);
            wire::StoreU32(pd->Transaction + 8, r.word2);
            if (r.code == 49) {
                LARGE_INTEGER now;
                KeQuerySystemTime(&now);
                wire::StoreU64(pd->Transaction + 8, static_cast<std::uint64_t>(now.QuadPart));
                wire::StoreU64(pd->Transaction + 16, static_cast<std::uint64_t>(now.QuadPart));
            }
            pd->SendState = CEX_SEND_ALL_ACTIVE;
            pd->InternalFlags |= CEX_IF_TRANSPORT_PACKET;
            CexSendCeControlMessageByDma(pd, r.size);
        });
        RunQuanta(20);
        for (int i = 1; i <= 2; ++i) {
            const std::vector<ULONG> kept = ServiceAt(i);
            EXPECT_EQ(kept.size(), r.keptBy == static_cast<ULONG>(i) ? 1u : 0u) << i;
            EXPECT_EQ(IllegalAt(i), 0u) << i;
        }
    }
    for (int i = 1; i <= 2; ++i) OnIop(i, [&] { EXPECT_EQ(Tod().ceMessages, todBefore[i] + 1) << i; });
}

// Three minutes of the timer: six time stamps at both IOPs, neither IOP's clock changed by them
// (the CE's time is the IOPs' own), and no illegal message.
TEST_F(CexIopCtlMsg, TimeStampsLeaveTheIopsClocks) {
    BuildCexWithIops();
    RunningSystem();
    StartUpServices();
    ULONG before[3] = {};
    for (int i = 1; i <= 2; ++i) OnIop(i, [&] { before[i] = Tod().ceMessages; });
    RunFor(3 * 60 * sim::kNsPerSec + 500 * sim::kNsPerMs);  // the span is the point: six intervals
    for (int i = 1; i <= 2; ++i) {
        OnIop(i, [&] { EXPECT_EQ(Tod().ceMessages - before[i], 6u) << i; });
        EXPECT_EQ(IllegalAt(i), 0u) << i;
        EXPECT_FALSE(TimelineHas("IOP" + std::to_string(i), "0x47D4009D"));
        EXPECT_FALSE(TimelineHas("IOP" + std::to_string(i), "0x47D4004E"));
    }
    EXPECT_TRUE(Ce().IsRunning());
}

}  // namespace
