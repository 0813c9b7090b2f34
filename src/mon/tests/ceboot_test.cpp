// The CE boot's own rules on a simulated IOP: the admission check's refusals, the activation of
// booted CEs, and the own credit check.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "include/ce_control.h"
#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "include/zicx_service.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/ceboot.h"
#include "src/mon/scp/cerecord.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpboot.h"
#include "src/mon/scp/scpce.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/scp/scpsvc.h"
#include "src/mon/vsm/vsmelem.h"
#include "src/mon/tests/ce_model.h"
#include "src/mon/tests/mon_fixture.h"

namespace {

using montest::CeModel;

using montest::Wait;

NTSTATUS AnswerNothing(IopPacketDescriptor*) { return STATUS_SUCCESS; }

class CeBootRules : public montest::CeModelIopFixture {
protected:
    size_t Count(ULONG code) {
        size_t n = 0;
        for (const auto& r : SystemLog("IOP1")) n += r.eventId == code;
        return n;
    }
};

// Each refusal in the check's order, posted once per ready report (the check runs twice on each),
// and 0x87D4003F recorded without an event; a CE the peer left out stays out while the peer is
// Active. The boot drivers register as the cases go, the disk driver last.
TEST_F(CeBootRules, AdmissionRefusesInOrderEachRefusalOncePerReadyReport) {
    sim::Machine& iop = Start();
    struct Case {
        const char* name;
        std::function<void()> setup;
        ULONG code;  // the event posted, 0: none
        bool admitted;
    };
    const auto word = [](ScpWord w, ULONG v) { return [w, v] { Scp().block[w] = v; }; };
    const Case cases[] = {
        {"no keyboard driver for two CEs", nullptr, 0xC7D4005D, false},
        {"no disk driver",
         [] { ASSERT_EQ(VlxScp_RegisterBootDriver(2, nullptr, nullptr, nullptr, AnswerNothing), STATUS_SUCCESS); },
         0xC7D4004B, false},
        {"boot device unusable",
         [] { ASSERT_EQ(VlxScp_RegisterBootDriver(1, nullptr, nullptr, nullptr, AnswerNothing), STATUS_SUCCESS); },
         0x87D40087, false},
        {"boot device being reset", word(SCPW_Iop1BootDeviceState, 3), 0, false},
        {"module status latched",
         [] {
             Scp().block[SCPW_Iop1BootDeviceState] = 2;
             CeRecords().moduleStatus = 4;
         },
         0xC7D400C3, false},
        {"auto-boot off",
         [] {
             CeRecords().moduleStatus = 0;
             Scp().block[SCPW_Ce1AutoBoot] = 0;
         },
         0x87D4004C, false},
        {"CE boot no longer allowed",
         [] {
             Scp().block[SCPW_Ce1AutoBoot] = 1;
             CeBoot().bootAllowed = 0;
         },
         0xC7D40070, false},
        {"left out by the peer, peer Active",
         [] {
             CeBoot().bootAllowed = 1;
             montest::SetState(ELEMENT_ID_IOP2, IOP_STATE_ACTIVE);
             ScpCe().ready[0].lastRefusal = 0xC7D4008C;
         },
         0, false},
        {"left out by the peer, peer Offline",
         [] {
             montest::SetState(ELEMENT_ID_IOP2, IOP_STATE_OFFLINE);
             ScpCe().ready[0].lastRefusal = 0xC7D4008C;
         },
         0, true},
        {"admitted", nullptr, 0, true},
    };
    for (const Case& c : cases) {
        BOOLEAN first = FALSE, second = FALSE;
        ULONG recorded = 0;
        On([&] {
            Mon_SetElementState(CeIopLinkId(ELEMENT_ID_IOP1, ELEMENT_ID_CE1), LINK_STATE_ONLINE);
            model_.SendReady(ELEMENT_ID_CE1);
            Wait(10);
            Scp_ServiceCeQueue(ELEMENT_ID_CE1);
            if (c.setup) c.setup();
            first = CeBoot_CheckAdmission(ELEMENT_ID_CE1);
            second = CeBoot_CheckAdmission(ELEMENT_ID_CE1);
            recorded = ScpCe().ready[0].lastRefusal;
        });
        EXPECT_EQ(first, c.admitted ? TRUE : FALSE) << c.name;
        EXPECT_EQ(second, first) << c.name;
        if (c.code != 0) {
            EXPECT_EQ(Count(c.code), 1u) << c.name;
            EXPECT_EQ(recorded, c.code) << c.name;
        }
        if (std::string(c.name) == "boot device being reset") { EXPECT_EQ(recorded, 0x87D4003Fu); }
        On([] {
            Scp_DiscardCeReadyRecords();
            Mon_SetElementState(ELEMENT_ID_CE1, CE_STATE_OFFLINE);
        });
    }
    EXPECT_EQ(Count(0x87D4003F), 0u);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

BOOLEAN ActivateSynchronized(PVOID context) { return CeBoot_Activate(context); }

// The activation: a CE whose CSI link may not go Active leaves (0xC7D4003A, 0xC7D4000C, no link
// report, not Active), and with none left it answers false; otherwise the CEs, their links and
// the IOP go Active.
TEST_F(CeBootRules, TheActivationSetsTheLinksActiveOrLetsTheCeGo) {
    sim::Machine& iop = Start();
    struct Case {
        const char* name;
        NTSTATUS pathAnswer;
        BOOLEAN result;
        ULONG ceState, linkState, iopState;
    };
    const Case cases[] = {
        {"the link refused", STATUS_VLX_IOPX_PATH_NOT_ALLOWED, FALSE, CE_STATE_BOOTING, LINK_STATE_ONLINE, IOP_STATE_READY},
        {"the link made Active", STATUS_SUCCESS, TRUE, ELEMENT_STATE_ACTIVE, LINK_STATE_ACTIVE, IOP_STATE_ACTIVE},
    };
    for (const Case& c : cases) {
        BOOLEAN result = FALSE;
        ULONG mask = 0x3, states[3]{}, links[2]{};
        On([&] {
            model_.pathAnswer = c.pathAnswer;
            montest::SetState(ELEMENT_ID_IOP1, IOP_STATE_READY);
            for (ULONG ce = 1; ce <= 2; ++ce) {
                montest::SetState(ce, CE_STATE_BOOTING);
                montest::SetState(CeIopLinkId(ELEMENT_ID_IOP1, ce), LINK_STATE_ONLINE);
            }
            CeBootActivation a{&mask, FALSE};
            result = Iopx_RunSynchronized(ActivateSynchronized, &a);
            states[0] = Mon_StateOf(ELEMENT_ID_CE1);
            states[1] = Mon_StateOf(ELEMENT_ID_CE2);
            states[2] = Mon_StateOf(ELEMENT_ID_IOP1);
            for (ULONG ce = 1; ce <= 2; ++ce) links[ce - 1] = Mon_StateOf(CeIopLinkId(ELEMENT_ID_IOP1, ce));
        });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(mask, c.result ? 0x3u : 0u) << c.name;
        EXPECT_EQ(states[0], c.ceState) << c.name;
        EXPECT_EQ(states[1], c.ceState) << c.name;
        EXPECT_EQ(states[2], c.iopState) << c.name;
        EXPECT_EQ(links[0], c.linkState) << c.name;
        EXPECT_EQ(links[1], c.linkState) << c.name;
    }
    EXPECT_EQ(Count(0xC7D4003A), 2u);
    EXPECT_EQ(Count(0xC7D4000C), 2u);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// This IOP's own credit block with a zero credit word: 0xC7D400B0 with the packed values, the
// run's end (the CEs removed, 0xC7D4000C) and this IOP's removal asked for.
TEST_F(CeBootRules, AnOwnCreditErrorEndsTheRunAndRemovesThisIop) {
    sim::Machine& iop = Start();
    ULONG ceState = 0, removals = 0;
    MonVsmIopRemoval removal{};
    ULONG before = 0;
    // The removal of this IOP goes on after the check (through the peer, which does not answer
    // here): what was asked for is read while it waits.
    OnIop(iop, [&] {
        model_.table.CreditFetch = [](PVOID, ULONG out[18]) -> NTSTATUS {
            for (ULONG i = 0; i < 18; ++i) out[i] = 10 + i;
            out[4] = 0;  // the SCSI class's medium credits
            return STATUS_SUCCESS;
        };
        montest::SetState(ELEMENT_ID_CE1, CE_STATE_BOOTING);
        before = VsmElement().iopRemovals;
        ULONG mask = 0x1;
        ULONG block[18];
        (void)CeBoot_CheckOwnCredits(&mask, block);
    }, 500 * sim::kNsPerMs);
    On([&] {
        ceState = Mon_StateOf(ELEMENT_ID_CE1);
        removals = VsmElement().iopRemovals - before;
        removal = VsmElement().lastIopRemoval;
    });
    EXPECT_EQ(ceState, CE_STATE_OFFLINE);
    EXPECT_EQ(removals, 1u);
    EXPECT_EQ(removal.iop, ELEMENT_ID_IOP1);
    EXPECT_EQ(removal.force, 1u);
    EXPECT_EQ(removal.disable, 0u);
    EXPECT_EQ(removal.removalMode, 1u);
    EXPECT_EQ(Count(0xC7D400B0), 1u);
    EXPECT_EQ(Count(0xC7D4000C), 1u);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}


// CeStartup names the IOP set (this IOP's bit alone, or 3 with the peer Active) and carries IOP1's
// credit block first, whichever IOP sends it; it goes to the CEs' transport with priority.
TEST_F(CeBootRules, TheStartupMessageCarriesTheIopSetAndIop1sBlockFirst) {
    struct Case {
        const char* name;
        ULONG own;
        bool peerActive;
        ULONG iopSet;
    };
    const Case cases[] = {{"IOP1 alone", ELEMENT_ID_IOP1, false, 1},
                          {"IOP2 alone", ELEMENT_ID_IOP2, false, 2},
                          {"IOP2 with IOP1 Active", ELEMENT_ID_IOP2, true, 3}};
    sim::Machine* iops[2] = {&BootIop("IOP1", ELEMENT_ID_IOP1), &BootIop("IOP2", ELEMENT_ID_IOP2)};
    CeModel models[2];
    for (int i = 0; i < 2; ++i) OnIop(*iops[i], [&, i] { models[i].Attach(static_cast<ULONG>(17 + i)); }, sim::kNsPerMs);
    for (const Case& c : cases) {
        const int i = c.own == ELEMENT_ID_IOP1 ? 0 : 1;
        const std::size_t before = models[i].received.size();
        OnIop(*iops[i], [&] {
            montest::SetState(c.own == ELEMENT_ID_IOP1 ? ELEMENT_ID_IOP2 : ELEMENT_ID_IOP1,
                              c.peerActive ? IOP_STATE_ACTIVE : IOP_STATE_OFFLINE);
            ULONG own[18], peer[18];
            for (ULONG w = 0; w < 18; ++w) {
                own[w] = 0x1000 * (c.own - 16) + w;
                peer[w] = 0x1000 * (3 - (c.own - 16)) + w;
            }
            ULONG mask = 0x1;
            EXPECT_TRUE(CeBoot_SendStartup(&mask, own, peer)) << c.name;
            models[i].Silence();
        }, sim::kNsPerMs);
        ASSERT_EQ(models[i].received.size(), before + 1) << c.name;
        const CeModel::Received& r = models[i].received.back();
        ASSERT_EQ(r.body.size(), 156u) << c.name;
        EXPECT_EQ(wire::LoadU32(r.body.data() + 4), 42u) << c.name;
        EXPECT_EQ(wire::LoadU32(r.body.data() + 8), c.iopSet) << c.name;
        EXPECT_EQ(wire::LoadU32(r.body.data() + 12), 0x1000u) << c.name;       // IOP1's block
        EXPECT_EQ(wire::LoadU32(r.body.data() + 84), 0x2000u) << c.name;       // IOP2's block
        EXPECT_EQ(wire::LoadU32(r.body.data() + 84 + 68), 0x2011u) << c.name;
        EXPECT_EQ(r.client, 27u) << c.name;
        EXPECT_NE(r.flags & IOPX_PACKET_PRIORITY, 0u) << c.name;
    }
    for (sim::Machine* m : iops) EXPECT_FALSE(m->LastBugCheck().has_value());
}

// The collection ends as soon as every CE the configuration has is seen: with OvixType 1 on
// CE1's report alone; with OvixType 2 it waits CeBootRequestTimer for CE2.
TEST_F(CeBootRules, TheCollectionWaitsOnlyForTheConfigurationsCes) {
    for (ULONG ovixType : {1u, 2u}) {
        double took = 0;
        ULONG bootable = 0, seen = 0;
        sim::Machine& iop = BootIop("IOP" + std::to_string(ovixType), ELEMENT_ID_IOP1, [ovixType](platform::Registry& reg) {
            reg.SetDword(montest::kMonitorKey, "OvixType", ovixType);
            reg.SetDword(montest::kScpKey, "Int16BootFlag", 0);
        });
        CeModel model;
        OnIop(iop, [&] {
            model.Attach();
            (void)VlxScp_RegisterBootDriver(1, nullptr, nullptr, nullptr, AnswerNothing);
            Scp().block[SCPW_Iop1BootDeviceState] = 2;
            Mon_SetElementState(CeIopLinkId(ELEMENT_ID_IOP1, ELEMENT_ID_CE1), LINK_STATE_ONLINE);
            model.SendReady(ELEMENT_ID_CE1);
            Wait(10);
            Scp_ServiceCeQueue(ELEMENT_ID_CE1);
            const ULONGLONG start = Scp_TickNow();
            CeBoot_CollectRequests(&bootable, &seen);
            took = static_cast<double>(Scp_TickNow() - start) * KeQueryTimeIncrement() / 1e7;
            Scp_DiscardCeReadyRecords();
            model.Silence();
        }, 8 * sim::kNsPerSec);
        EXPECT_EQ(seen, 0x1u) << ovixType;
        EXPECT_EQ(bootable, 0x1u) << ovixType;
        if (ovixType == 1) {
            EXPECT_LT(took, 0.5);
        } else {
            EXPECT_GT(took, 5.0);
            EXPECT_LT(took, 6.5);
        }
        EXPECT_FALSE(iop.LastBugCheck().has_value());
    }
}


// Two CEs whose hardware words differ are not compatible: the finding is posted once for their
// ready reports however often the check runs, and the dual-boot preparation leaves one CE out
// (the CE itself stays as it is). Their records and firmware revisions were stored on arrival.
TEST_F(CeBootRules, AnIncompatiblePairIsReportedOnceAndOneCeLeftOut) {
    sim::Machine& iop = Start();
    BOOLEAN answers[2] = {TRUE, TRUE};
    ULONG mask = 0x3, ce2State = 0, stamps = 0;
    On([&] {
        model_.FirmwareSettings(2).w92 = 0x2;
        for (ULONG ce = 1; ce <= 2; ++ce) {
            Mon_SetElementState(CeIopLinkId(ELEMENT_ID_IOP1, ce), LINK_STATE_ONLINE);
            model_.SendReady(ce);
        }
        Wait(10);
        Scp_ServiceCeQueue(ELEMENT_ID_CE1);
        Scp_ServiceCeQueue(ELEMENT_ID_CE2);
        for (ULONG ce = 1; ce <= 2; ++ce) {
            for (ULONG component : {262u, 263u, 265u, 39u, 264u}) stamps += Mon_FindComponentRevision(component, ce) != nullptr;
        }
        answers[0] = CeRecord_CheckCompatible(CEMOD_KIND_BOOT, ELEMENT_ID_CE1, ELEMENT_ID_CE2);
        answers[1] = CeRecord_CheckCompatible(CEMOD_KIND_BOOT, ELEMENT_ID_CE1, ELEMENT_ID_CE2);
        CeBoot_PrepareDualBoot(&mask);
        ce2State = Mon_StateOf(ELEMENT_ID_CE2);
        Scp_DiscardCeReadyRecords();
    });
    EXPECT_EQ(stamps, 10u);
    EXPECT_FALSE(answers[0]);
    EXPECT_FALSE(answers[1]);
    EXPECT_TRUE(mask == 0x1 || mask == 0x2) << mask;
    EXPECT_EQ(ce2State, CE_STATE_READY);
    EXPECT_EQ(Count(0xC7D400B2), 1u);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

}  // namespace
