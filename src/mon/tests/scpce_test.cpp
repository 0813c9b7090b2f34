// The SCP's work for the CEs on a simulated IOP 17 whose CEs are a scripted model: ready reports
// and the CE scan's boot decisions, ready deadlines, relayed removals, diagnostic reports, the
// node-5 queue, the CSI link and CE activity watches, and the urgent exchange.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "include/ce_control.h"
#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "platform/nt/errorlog.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpboot.h"
#include "src/mon/scp/cerecord.h"
#include "src/mon/scp/scpce.h"
#include "src/mon/scp/scpmgmnt.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/scp/scpremove.h"
#include "src/mon/scp/scpsvc.h"
#include "src/mon/vsm/vsmelem.h"
#include "src/mon/tests/ce_model.h"
#include "src/mon/tests/fh_reports.h"
#include "src/mon/tests/mon_fixture.h"

namespace {

using montest::CeBody;
using montest::CeModel;
using montest::DescriptorsInUse;
using montest::DiagnosticBody;
using montest::kScpKey;

constexpr ULONG kCeOffline = 3;
constexpr ULONG kCeReady = 4;
constexpr ULONG kActive = 9;
constexpr ULONG kCsi1 = 0x1101;
constexpr ULONG kCsi2 = 0x1102;

ULONG State(ULONG element) { return static_cast<ULONG>(Mon_GetElementState(element, 0)); }
bool Holds(ULONG ce) { return ScpCe().ready[ce - 1].packet != nullptr; }
ULONG Flags() { return Scp_ProtocolFlags(); }

using montest::Wait;

// Seconds of virtual time since the machine's boot, from the tick count.
double SecondsNow() { return static_cast<double>(Scp_TickNow()) * KeQueryTimeIncrement() / 1e7; }

class ScpCeWork : public montest::MonFixture {
protected:
    sim::Machine& Start(const std::function<void(platform::Registry&)>& edit = nullptr) {
        iop_ = &BootIop("IOP1", ELEMENT_ID_IOP1, edit);
        OnIop(*iop_, [this] {
            model_.Attach();
            Fh().testHooks.decideNothing = true;  // the SCP's reports are looked at, not the fault handler's decisions
            // The peer IOP some tests mark present has no datagram driver in this world: the
            // datagram agreement that would confirm a decision with it is not looked at here.
            Fh().params.DpcCommsEnabled = 0;
        }, sim::kNsPerMs);
        return *iop_;
    }
    // Runs `body` on the IOP and lets the world run `seconds` for it, and on until the body has
    // ended: a report of the SCP that waits for the peer's fault handler holds its caller for the
    // report's sync time when no peer answers.
    void On(const std::function<void()>& body, ULONG seconds = 1) {
        auto ended = std::make_shared<bool>(false);
        OnIop(*iop_, [this, body, ended] {
            body();
            model_.Silence();
            *ended = true;
        }, static_cast<sim::TimeNs>(seconds) * sim::kNsPerSec);
        EXPECT_TRUE(RunUntil([&] { return *ended || iop_->LastBugCheck().has_value(); }, 10 * sim::kNsPerSec));
    }

    std::vector<ULONG> DumpWords(const platform::EventLogRecord& r) {
        const std::size_t at = platform::kErrorLogPacketFixedSize + 16;
        std::vector<ULONG> words;
        for (std::size_t o = at; o + 4 <= r.data.size(); o += 4) words.push_back(wire::LoadU32(r.data.data() + o));
        return words;
    }
    // The logged events with this id, in order.
    std::vector<platform::EventLogRecord> Events(ULONG id) {
        std::vector<platform::EventLogRecord> out;
        for (const auto& r : SystemLog("IOP1")) {
            if (r.eventId == id) out.push_back(r);
        }
        return out;
    }

    // Descriptors held by the SCP: those in use, less the peer-bound ones the test wire keeps.
    ULONG Held() { return DescriptorsInUse() - static_cast<ULONG>(model_.etx.sent.size()); }

    CeModel model_;
    sim::Machine* iop_ = nullptr;
};

// With MultiBootFlag the boot waits for every CE of the configuration, and starts once both CEs
// are Ready; with one report only, it starts CeMultiBootWaitInterval seconds after that report.
TEST_F(ScpCeWork, MultiBootStartsOnceEveryCeIsReadyOrTheWaitIntervalHasPassed) {
    // The boot admits the CEs (boot drivers registered, the boot device usable); the run it starts
    // gives up on its CEs once each case has taken them out of service.
    sim::Machine& iop = Start([](platform::Registry& reg) { reg.SetDword(kScpKey, "MultiBootFlag", 1); });
    On([] {
        for (ULONG kind : {SCP_BOOT_DRIVER_DISK, SCP_BOOT_DRIVER_KEYBOARD}) {
            ASSERT_EQ(VlxScp_RegisterBootDriver(kind, nullptr, nullptr, nullptr, [](IopPacketDescriptor*) {
                          return STATUS_SUCCESS;
                      }),
                      STATUS_SUCCESS);
        }
        Scp().block[SCPW_Iop1BootDeviceState] = 2;
    });
    struct Case {
        const char* name;
        bool secondReport;
        double earliest, latest;  // seconds after the first report
    };
    const Case cases[] = {{"both CEs report", true, 1.9, 3.5}, {"CE2 stays silent", false, 30.0, 31.5}};
    for (const Case& c : cases) {
        double started = -1;
        On([&] {
            Mon_SetElementState(kCsi1, LINK_STATE_ONLINE);
            Mon_SetElementState(kCsi2, LINK_STATE_ONLINE);
            model_.SendReady(ELEMENT_ID_CE1);
            model_.StartKeepalives(ELEMENT_ID_CE1, 5000);
            if (c.secondReport) model_.SendReady(ELEMENT_ID_CE2, 2000);
            Wait(10);
            const double first = SecondsNow();
            for (int pass = 0; pass < 80 && started < 0; ++pass) {
                Scp_ServiceCeQueue(ELEMENT_ID_CE1);
                Scp_ServiceCeQueue(ELEMENT_ID_CE2);
                Scp_ScanCes();
                if (Flags() & SCP_PROTOCOL_CE_BOOT) started = SecondsNow() - first;
                Wait(500);
            }
            EXPECT_EQ(State(ELEMENT_ID_CE1), kCeReady) << c.name;
            EXPECT_EQ(State(ELEMENT_ID_CE2), c.secondReport ? kCeReady : kCeOffline) << c.name;
            // The records stay for the boot run, which takes them.
            EXPECT_TRUE(Holds(ELEMENT_ID_CE1)) << c.name;
            // Ready for the next case.
            model_.Silence();
            Scp_DiscardCeReadyRecords();
            Scp_ProtocolFlags() = 0;
            Mon_SetElementState(ELEMENT_ID_CE1, kCeOffline);
            Mon_SetElementState(ELEMENT_ID_CE2, kCeOffline);
        }, 45);
        EXPECT_GE(started, c.earliest) << c.name;
        EXPECT_LE(started, c.latest) << c.name;
    }
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// What a ready report becomes: version 2 makes the CE Ready with its event; another version, a
// report too short to carry one, a report over an Offline CSI link, or from a Faulted CE is not
// taken. A CE that reports again before its old report was consumed leaks nothing.
TEST_F(ScpCeWork, ReadyReportsAreTakenOnlyInVersionTwoOverALiveLinkFromAnOfflineCe) {
    sim::Machine& iop = Start();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> body;
        ULONG linkState;
        ULONG ceState;
        bool taken;
        bool refused;  // event of a refused version
        ULONG receivedVersion;
    };
    const std::vector<Case> cases = {
        {"version 2", model_.ReadyBody(ELEMENT_ID_CE1, 2), LINK_STATE_ONLINE, kCeOffline, true, false, 2},
        {"version 3", model_.ReadyBody(ELEMENT_ID_CE1, 3), LINK_STATE_ONLINE, kCeOffline, false, true, 3},
        {"no version word", CeBody(CE_CONTROL_READY, {}), LINK_STATE_READY, kCeOffline, false, true, 0},
        {"CSI link Offline", model_.ReadyBody(ELEMENT_ID_CE1, 2), LINK_STATE_OFFLINE, kCeOffline, false, false, 0},
        {"CE Faulted", model_.ReadyBody(ELEMENT_ID_CE1, 2), LINK_STATE_ONLINE, 1, false, false, 0},
    };
    std::vector<ULONG> refusedVersions;
    On([&] {
        for (const Case& c : cases) {
            const ULONG inUse = Held();
            const ULONG failures = montest::FhQueuedReports(montest::kCeCommFailureIds);
            const ULONG reports = CeRecords().readyRecordsStored[0];
            Mon_SetElementState(kCsi1, c.linkState);
            Mon_SetElementState(ELEMENT_ID_CE1, c.ceState);
            model_.Send(ELEMENT_ID_CE1, PACKET_KIND_CE_CONTROL, c.body);
            Wait(10);
            Scp_ServiceCeQueue(ELEMENT_ID_CE1);
            EXPECT_EQ(State(ELEMENT_ID_CE1), c.taken ? kCeReady : c.ceState) << c.name;
            EXPECT_EQ(Holds(ELEMENT_ID_CE1), c.taken) << c.name;
            EXPECT_EQ(CeRecords().readyRecordsStored[0], reports + (c.taken ? 1u : 0u)) << c.name;
            EXPECT_EQ(Held(), inUse + (c.taken ? 1u : 0u)) << c.name;
            // A refused version is an event, not a communication failure for the fault handler.
            EXPECT_EQ(montest::FhQueuedReports(montest::kCeCommFailureIds), failures) << c.name;
            if (c.taken) {
                EXPECT_EQ(CeRecord_Word(ELEMENT_ID_CE1, CEREC_BIOS_WORD), 2u) << c.name;
                EXPECT_EQ(CeRecord_Word(ELEMENT_ID_CE1, CEREC_CE_NUMBER), ELEMENT_ID_CE1) << c.name;
            }
            if (c.refused) {
                refusedVersions.push_back(c.receivedVersion);
            }
            Scp_DiscardCeReadyRecords();
            Mon_SetElementState(ELEMENT_ID_CE1, kCeOffline);
        }

        // Taken, then Offline again (as a removal leaves it) and a new report before any scan:
        // the record holds the new report only.
        Mon_SetElementState(kCsi1, LINK_STATE_ONLINE);
        const ULONG inUse = Held();
        model_.SendReady(ELEMENT_ID_CE1);
        Wait(10);
        Scp_ServiceCeQueue(ELEMENT_ID_CE1);
        Mon_SetElementState(ELEMENT_ID_CE1, kCeOffline);
        model_.SendReady(ELEMENT_ID_CE1);
        Wait(10);
        Scp_ServiceCeQueue(ELEMENT_ID_CE1);
        EXPECT_EQ(State(ELEMENT_ID_CE1), kCeReady);
        EXPECT_EQ(Held(), inUse + 1);
        Scp_DiscardCeReadyRecords();
        EXPECT_EQ(Held(), inUse);
    }, 3);
    const auto readyEvents = Events(static_cast<ULONG>(STATUS_VLX_SCP_CE_READY));
    ASSERT_EQ(readyEvents.size(), 3u);
    ASSERT_GE(readyEvents[0].strings.size(), 2u);
    EXPECT_EQ(readyEvents[0].strings[1], u"1");
    const auto refused = Events(static_cast<ULONG>(STATUS_VLX_SCP_CE_READY_BAD_VERSION));
    ASSERT_EQ(refused.size(), refusedVersions.size());
    for (std::size_t i = 0; i < refused.size(); ++i) {
        const std::vector<ULONG> dump = DumpWords(refused[i]);
        ASSERT_EQ(dump.size(), 2u);
        EXPECT_EQ(dump[0], 2u);
        EXPECT_EQ(dump[1], refusedVersions[i]);
    }
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// A Ready CE that no boot admits is reported CeBootCeMessageTimer seconds after its last sign of
// life: its keep-alive at 20 s moves the deadline to 45 s.
TEST_F(ScpCeWork, AReadyCeThatIsNeverBootedIsReportedAfterItsDeadline) {
    sim::Machine& iop = Start();
    double emptied = -1;
    ULONG failures = 0;
    On([&] {
        Scp().block[SCPW_Ce1AutoBoot] = 0;  // no boot admits CE1
        Mon_SetElementState(kCsi1, LINK_STATE_ONLINE);
        const ULONG inUse = Held();
        const ULONG before = montest::FhQueuedReports(montest::kCeCommFailureIds);
        model_.SendReady(ELEMENT_ID_CE1);
        model_.SendKeepalive(ELEMENT_ID_CE1, 20'000);
        Wait(10);
        const double first = SecondsNow();
        for (int pass = 0; pass < 60 && emptied < 0; ++pass) {
            Scp_ServiceCeQueue(ELEMENT_ID_CE1);
            Scp_ScanCes();
            if (!Holds(ELEMENT_ID_CE1)) emptied = SecondsNow() - first;
            Wait(1000);
        }
        failures = montest::FhQueuedReports(montest::kCeCommFailureIds) - before;
        const montest::CeCommFailureReport f = montest::LastCeCommFailure();
        EXPECT_EQ(f.target, ELEMENT_ID_CE1);
        EXPECT_EQ(f.kind, 3u);
        EXPECT_EQ(f.word1, 0xC7EC0010u);
        EXPECT_EQ(f.word2, 0u);
        EXPECT_EQ(BootSync().ceKeepalivesReturned, 1u);
        EXPECT_EQ(Flags() & SCP_PROTOCOL_CE_BOOT, 0u);
        EXPECT_EQ(Held(), inUse);
    }, 70);
    EXPECT_EQ(failures, 1u);
    EXPECT_GT(emptied, 45.0);
    EXPECT_LT(emptied, 47.0);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

TEST_F(ScpCeWork, RelayedRemovalsNeedTheComplementAndAnElementOfTheTable) {
    sim::Machine& iop = Start();
    enum Outcome { CE_REMOVED, IOP_REMOVED, IGNORED, ILLEGAL };
    struct Case {
        const char* name;
        ULONG code;
        ULONG element;
        ULONG complement;
        ULONG word4;
        UCHAR localByte;
        UCHAR disableByte;
        Outcome outcome;
        ULONG bytes = 0;
    };
    const Case cases[] = {
        {"CE2 removed and disabled", 29, 2, ~2u, 7, 0, 1, CE_REMOVED},
        {"IOP 18 removed", 30, 18, ~18u, 1, 1, 0, IOP_REMOVED},
        {"word 3 not the complement", 29, 1, 1, 7, 0, 1, IGNORED},
        {"body too short", 29, 1, ~1u, 7, 0, 0, IGNORED, 20},
        {"all CEs", 29, 4, ~4u, 7, 0, 0, ILLEGAL},
        {"the CE pair", 29, 5, ~5u, 7, 0, 1, ILLEGAL},
        {"all IOPs", 30, 20, ~20u, 0, 0, 0, ILLEGAL},
        {"active IOPs", 30, 21, ~21u, 0, 0, 1, ILLEGAL},
    };
    On([&] {
        for (const Case& c : cases) {
            const ULONG inUse = Held();
            const ULONG ceRemovals = ScpRemoval().ceRemovals;
            const ULONG iopRemovals = ScpRemoval().iopRemovals;
            const ULONG illegal = montest::FhReports(montest::kIllegalMessageIds);
            const ULONG bytes = c.bytes != 0 ? c.bytes : (c.code == 30 ? kMgmtBodyRemoveIop : kMgmtBodyRemoveCe);
            std::vector<std::uint8_t> body = CeBody(c.code, {c.element, c.complement, c.word4}, bytes);
            if (bytes > 20) body[20] = c.localByte;
            if (bytes > 25 && c.code == 30) body[25] = c.disableByte;
            if (bytes > 24 && c.code == 29) body[24] = c.disableByte;
            model_.Send(ELEMENT_ID_CE1, PACKET_KIND_IOP_CONTROL, body);
            Wait(10);
            Scp_ServiceCeQueue(ELEMENT_ID_CE1);
            EXPECT_EQ(ScpRemoval().ceRemovals, ceRemovals + (c.outcome == CE_REMOVED)) << c.name;
            EXPECT_EQ(ScpRemoval().iopRemovals, iopRemovals + (c.outcome == IOP_REMOVED)) << c.name;
            EXPECT_EQ(montest::FhReports(montest::kIllegalMessageIds), illegal + (c.outcome == ILLEGAL)) << c.name;
            if (c.outcome == CE_REMOVED) { EXPECT_EQ(State(c.element), 2u) << c.name; }  // removed, then disabled
            if (c.outcome == IOP_REMOVED) { EXPECT_EQ(State(c.element), 3u) << c.name; }  // Offline, not disabled
            if (c.outcome != CE_REMOVED) { EXPECT_EQ(State(ELEMENT_ID_CE1), kCeOffline) << c.name; }
            EXPECT_EQ(Held(), inUse) << c.name;
        }
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// Diagnostic reports become events whose texts are bounded by the report's body and by the
// strings' buffer; "?x" placeholders take the values in turn, bars split or space the text, and a
// "?" that ends the text is itself.
TEST_F(ScpCeWork, DiagnosticReportsBecomeEventsWithinTheBodyAndTheStringSpace) {
    sim::Machine& iop = Start();
    const std::string longText(3000, 'x');
    struct Case {
        const char* name;
        std::vector<std::uint8_t> body;
        ULONG eventId;
        std::vector<std::u16string> strings;  // after the source's own first string
        std::vector<ULONG> dump;
    };
    const std::vector<Case> cases = {
        {"two placeholders", DiagnosticBody(0x12, 0x34, 0, 0, "Fan ?a at ?b rpm"), 0x87D400D5,
         {u"1", u"Y", u"Fan 12 at 34 rpm", u"", u""}, {0x12, 0x34, 0, 0}},
        {"third value and a bar", DiagnosticBody(0x21, 0x5, 0x7, 0, "Temp ?t|limit ?l"), 0x47D400D6,
         {u"1", u"Y", u"Temp 21", u"limit 7", u""}, {0x21, 0x5, 0x7, 0}},
        {"first bar is a blank", DiagnosticBody(0x31, 0xAB, 0, 0, "x|y?z|w"), 0x87D400D5,
         {u"1", u"Y", u"x yAB", u"w", u""}, {0x31, 0xAB, 0, 0}},
        {"trailing question mark, no terminator", DiagnosticBody(0x41, 1, 0, 0, "Done?", false), 0x87D400D5,
         {u"1", u"Y", u"Done?"}, {0x41, 1, 0, 0}},
        {"test not run", DiagnosticBody(0x51, 0, 0, 0xC7D00005, "n/a"), 0x87D400D5, {u"1", u"N", u"n/a"},
         {0x51, 0, 0, 0xC7D00005}},
    };
    ULONG illegal = 0;
    On([&] {
        Mon_SetElementState(kCsi1, LINK_STATE_ONLINE);
        const ULONG inUse = Held();
        for (const Case& c : cases) model_.Send(ELEMENT_ID_CE1, PACKET_KIND_CE_CONTROL, c.body);
        model_.Send(ELEMENT_ID_CE1, PACKET_KIND_CE_CONTROL, DiagnosticBody(0, 0, 0, 0, "quiet"));
        model_.Send(ELEMENT_ID_CE1, PACKET_KIND_CE_CONTROL, DiagnosticBody(0x61, 2, 3, 0xC7D0000F, "io"));
        model_.Send(ELEMENT_ID_CE1, PACKET_KIND_CE_CONTROL, DiagnosticBody(0x71, 0, 0, 0, longText, false));
        // Too short for the values and the status.
        model_.Send(ELEMENT_ID_CE1, PACKET_KIND_CE_CONTROL, CeBody(CE_CONTROL_DIAGNOSTIC_REPORT, {0x12}));
        Wait(10);
        const ULONG before = montest::FhReports(montest::kIllegalMessageIds);
        Scp_ServiceCeQueue(ELEMENT_ID_CE1);
        illegal = montest::FhReports(montest::kIllegalMessageIds) - before;
        EXPECT_EQ(Held(), inUse);
    }, 3);
    EXPECT_EQ(illegal, 1u);

    auto find = [this](ULONG id, ULONG v1) -> std::optional<platform::EventLogRecord> {
        for (const auto& r : Events(id)) {
            const auto dump = DumpWords(r);
            if (!dump.empty() && dump[0] == v1) return r;
        }
        return std::nullopt;
    };
    for (const Case& c : cases) {
        const auto r = find(c.eventId, c.dump[0]);
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ(DumpWords(*r), c.dump) << c.name;
        ASSERT_GE(r->strings.size(), c.strings.size() + 1) << c.name;
        for (std::size_t i = 0; i < c.strings.size(); ++i) EXPECT_EQ(r->strings[i + 1], c.strings[i]) << c.name << " " << i;
    }
    const auto quiet = Events(0x87D400D4);
    ASSERT_EQ(quiet.size(), 1u);
    EXPECT_EQ(quiet[0].strings.back(), u"1");
    const auto io = find(0x87D400D7, 0x61);
    ASSERT_TRUE(io.has_value());
    EXPECT_EQ(DumpWords(*io), (std::vector<ULONG>{0x61, 2, 3, 0xC7D0000F}));
    // The long text is cut to the strings' buffer.
    // The long text is cut to the strings' buffer (the log may cut it further).
    bool longSeen = false;
    for (const auto& r : Events(0x87D400D5)) {
        if (r.strings.size() < 4 || r.strings[3].rfind(u"xxxxxxxx", 0) != 0) continue;
        longSeen = true;
        EXPECT_LE(r.strings[3].size(), static_cast<std::size_t>(kScpDiagStringChars - 7));
        EXPECT_EQ(r.strings[3].find_first_not_of(u'x'), std::u16string::npos);
    }
    EXPECT_TRUE(longSeen);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// The urgent exchange a peer's code-45 request starts: the notice goes to the CEs on the first
// active CE's port, and the answer, its absence or a refused send ends it as the adapter says.
TEST_F(ScpCeWork, UrgentExchangeSendsTheNoticeAndWaitsForTheCesAnswer) {
    sim::Machine& iop = Start();
    using Answer = CeModel::UrgentAnswer;
    constexpr NTSTATUS kRefused = STATUS_VLX_IOPX_PATH_DOWN;
    struct Case {
        const char* name;
        Answer answer;
        NTSTATUS port1, port2;
        bool fault;
        bool cesActive;
        NTSTATUS result;
        ULONG notices;
        ULONG ceFailures;           // reported at once
        NTSTATUS providerStatus;    // 0: no provider report
        ULONG providerParameter;
    };
    const Case cases[] = {
        {"answered", Answer::Keepalive, 0, 0, false, true, STATUS_SUCCESS, 1, 0, 0, 0},
        {"silent", Answer::Silent, 0, 0, false, true, STATUS_VLX_IO_FAILURE, 1, 0,
         STATUS_VLX_SCP_URGENT_NO_ANSWER, 3000u << 16 | 30},
        {"answer of another code", Answer::OtherCode, 0, 0, false, true, STATUS_SUCCESS, 1, 0,
         STATUS_VLX_SCP_URGENT_BAD_ANSWER, 29},
        {"answer of another kind", Answer::OtherKind, 0, 0, false, true, STATUS_VLX_IO_FAILURE, 1, 1,
         STATUS_VLX_SCP_URGENT_NO_ANSWER, 3000u << 16 | 30},
        {"port 1 refuses", Answer::Keepalive, kRefused, 0, false, true, STATUS_SUCCESS, 2, 1, 0, 0},
        {"both ports refuse", Answer::Keepalive, kRefused, kRefused, false, true, STATUS_VLX_IO_FAILURE, 2, 2, 0, 0},
        {"adapter fault", Answer::Keepalive, kRefused, 0, true, true, STATUS_VLX_SCP_URGENT_ADAPTER_FAULT, 1, 0, 0, 0},
        {"no CE active", Answer::Keepalive, 0, 0, false, false, STATUS_VLX_NO_ACTIVE_CE, 0, 0, 0, 0},
    };
    On([&] {
        Mon_SetElementState(ELEMENT_ID_IOP1, kActive);
        Mon_SetElementState(ELEMENT_ID_IOP2, kActive);
        const auto urgent = [this](ULONG value) {
            IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(12, 0);
            std::vector<std::uint8_t> body = CeBody(45, {value});
            std::memcpy(p->data1.buffer, body.data(), body.size());
            p->header.kind = PACKET_KIND_IOP_CONTROL;
            p->header.length = 12;
            p->node = ELEMENT_ID_IOP2;
            VlxIopx_ReceivePacket(&model_.etx, p);
        };
        for (const Case& c : cases) {
            model_.urgentAnswer = c.answer;
            model_.portSendAnswer[0] = c.port1;
            model_.portSendAnswer[1] = c.port2;
            model_.adapterFault = c.fault;
            model_.notices.clear();
            Mon_SetElementState(ELEMENT_ID_CE1, c.cesActive ? kActive : kCeOffline);
            Mon_SetElementState(ELEMENT_ID_CE2, c.cesActive ? kActive : kCeOffline);
            const ULONG synchCeFailures = montest::FhReports(montest::kCeCommFailureIds, true);
            const ULONG synchProviderFailures = montest::FhReports({FHERR_PROV_COMM_FAIL}, true);
            const ULONG results = ScpCe().urgentResults;
            const ULONG inUse = Held();
            urgent(0xA5000000 + results);
            Wait(4000);
            EXPECT_EQ(ScpCe().urgentResults, results + 1) << c.name;
            EXPECT_EQ(ScpCe().lastUrgentResult, c.result) << c.name;
            ASSERT_EQ(model_.notices.size(), c.notices) << c.name;
            for (std::size_t i = 0; i < model_.notices.size(); ++i) {
                const CeModel::Notice& n = model_.notices[i];
                ASSERT_EQ(n.body.size(), 12u) << c.name;
                EXPECT_TRUE(ControlMessageChecksumValid(n.body)) << c.name;
                EXPECT_EQ(wire::LoadU32(n.body.data() + 4), 46u) << c.name;
                EXPECT_EQ(wire::LoadU32(n.body.data() + 8), 0xA5000000 + results) << c.name;
                EXPECT_EQ(n.kind, 4u) << c.name;
                EXPECT_EQ(n.target, i == 0 ? 0x1u : 0x2u) << c.name;  // the own port, CE1's first
                EXPECT_EQ(n.port, 2u) << c.name;  // the CE card's port towards the peer, IOP2
            }
            EXPECT_EQ(montest::FhReports(montest::kCeCommFailureIds, true), synchCeFailures + c.ceFailures) << c.name;
            if (c.ceFailures != 0 && c.answer == Answer::OtherKind) {
                EXPECT_EQ(montest::LastCeCommFailure().target, ELEMENT_ID_CE1) << c.name;
                EXPECT_EQ(montest::LastCeCommFailure().word2, 5u << 16 | 25) << c.name;
            } else if (c.ceFailures != 0) {
                EXPECT_EQ(montest::LastCeCommFailure().target, c.ceFailures) << c.name;  // the refusing port's CE
                EXPECT_EQ(montest::LastCeCommFailure().kind, 2u) << c.name;
                EXPECT_EQ(montest::LastCeCommFailure().word1, 0xC7EC0017u) << c.name;
                EXPECT_EQ(montest::LastCeCommFailure().word2, 46u << 16 | 1) << c.name;
            }
            EXPECT_EQ(montest::FhReports({FHERR_PROV_COMM_FAIL}, true), synchProviderFailures + (c.providerStatus != 0))
                << c.name;
            if (c.providerStatus != 0) {
                EXPECT_EQ(montest::LastProviderCommFailure().component, 25u) << c.name;
                EXPECT_EQ(montest::LastProviderCommFailure().iopId, ELEMENT_ID_IOP2) << c.name;
                EXPECT_EQ(montest::LastProviderCommFailure().status, c.providerStatus) << c.name;
                EXPECT_EQ(montest::LastProviderCommFailure().parameter, c.providerParameter) << c.name;
            }
            EXPECT_EQ(Held(), inUse) << c.name;
        }
    }, 40);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// CEs that stop talking while a CE is active are reported as the CE pair, once per silence (not on
// every pass), kind 2 with one active IOP and kind 1 with two; steady traffic, or a running
// synchronisation, reports nothing.
TEST_F(ScpCeWork, SilentCesAreReportedAfterTheActivityTimer) {
    sim::Machine& iop = Start();
    On([&] {
        Mon_SetElementState(ELEMENT_ID_CE1, kActive);
        Mon_SetElementState(ELEMENT_ID_IOP1, kActive);
        Mon_SetElementState(kCsi2, LINK_STATE_ACTIVE);  // CE2's link watch stays out of the counts
        const ULONG before = montest::FhQueuedReports(montest::kCeCommFailureIds);
        const auto pass = [] {
            Scp_ServiceNode5Queue();
            Scp_ServiceCeQueue(ELEMENT_ID_CE1);
        };
        model_.StartPairTraffic(500);
        for (int i = 0; i < 10; ++i) {
            Wait(1000);
            pass();
        }
        EXPECT_EQ(montest::FhQueuedReports(montest::kCeCommFailureIds), before);
        EXPECT_GE(model_.table.comparedMessages, 19u);

        model_.Silence();
        const double silentFrom = SecondsNow();
        double reported = -1;
        for (int i = 0; i < 20 && reported < 0; ++i) {
            Wait(250);
            pass();
            if (montest::FhQueuedReports(montest::kCeCommFailureIds) != before) reported = SecondsNow() - silentFrom;
        }
        EXPECT_GT(reported, 4.0);
        EXPECT_LT(reported, 4.6);
        montest::CeCommFailureReport f = montest::LastCeCommFailure();
        EXPECT_EQ(f.target, ELEMENT_ID_ACTIVE_CES);
        EXPECT_EQ(f.kind, 2u);
        EXPECT_EQ(f.word1, 0xC7EC0010u);

        // The same silence goes on: the passes after each CE's queue report nothing more.
        const ULONG once = montest::FhQueuedReports(montest::kCeCommFailureIds);
        for (int i = 0; i < 4; ++i) {
            Wait(1000);
            pass();
            Scp_ServiceCeQueue(ELEMENT_ID_CE2);
        }
        EXPECT_EQ(montest::FhQueuedReports(montest::kCeCommFailureIds), once);

        // Traffic again, then a new silence with both IOPs active: one more report, kind 1.
        Mon_SetElementState(ELEMENT_ID_IOP2, kActive);
        model_.StartPairTraffic(500);
        Wait(1000);
        pass();
        model_.Silence();
        for (int i = 0; i < 6; ++i) {
            Wait(1000);
            pass();
        }
        EXPECT_EQ(montest::FhQueuedReports(montest::kCeCommFailureIds), once + 1);
        EXPECT_EQ(montest::LastCeCommFailure().kind, 1u);

        // A synchronisation keeps the snapshot fresh.
        Scp_ProtocolFlags() = SCP_PROTOCOL_CE_SYNCH;
        const ULONG during = montest::FhQueuedReports(montest::kCeCommFailureIds);
        pass();
        Scp_ProtocolFlags() = 0;
        pass();
        EXPECT_EQ(montest::FhQueuedReports(montest::kCeCommFailureIds), during);
    }, 40);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// The CSI link of an Offline CE is raised to Ready CeInterconnectDelay seconds after its last
// change, and the peer hears of it; a link the transport refuses stays; an Online link whose CE
// stays Offline for CeReadyTimeoutInterval seconds is reported, once until its link changes.
TEST_F(ScpCeWork, CsiLinkWatchRaisesOfflineLinksAndReportsCesThatNeverComeUp) {
    sim::Machine& iop = Start();
    On([&] {
        Mon_SetElementState(kCsi2, LINK_STATE_ACTIVE);  // CE2 is not looked at here
        Mon_SetElementState(kCsi1, LINK_STATE_OFFLINE);
        Scp_ServiceCeQueue(ELEMENT_ID_CE1);
        EXPECT_TRUE(model_.pathCommands.empty());

        Wait(3100);
        model_.pathAnswer = STATUS_VLX_IOPX_PATH_DOWN;
        Scp_ServiceCeQueue(ELEMENT_ID_CE1);
        ASSERT_EQ(model_.pathCommands.size(), 1u);
        EXPECT_EQ(State(kCsi1), LINK_STATE_OFFLINE);

        model_.pathAnswer = STATUS_SUCCESS;
        Scp_ServiceCeQueue(ELEMENT_ID_CE1);
        ASSERT_EQ(model_.pathCommands.size(), 2u);
        EXPECT_EQ(model_.pathCommands[1], (std::pair<ULONG, ULONG>{ELEMENT_ID_CE1, PATH_STATE_READY}));
        EXPECT_EQ(State(kCsi1), LINK_STATE_READY);
        Wait(1100);
        // The management thread told the peer: a kind-4 CSI link report.
        ASSERT_EQ(model_.etx.sent.size(), 1u);
        EXPECT_EQ(Scp_MessageCode(model_.etx.sent[0]), 28u);

        Mon_SetElementState(kCsi1, LINK_STATE_ONLINE);
        const ULONG before = montest::FhReports(montest::kCeCommFailureIds, true);
        Wait(14'900);
        Scp_ServiceCeQueue(ELEMENT_ID_CE1);
        EXPECT_EQ(montest::FhReports(montest::kCeCommFailureIds, true), before);
        Wait(200);
        Scp_ServiceCeQueue(ELEMENT_ID_CE1);
        EXPECT_EQ(montest::FhReports(montest::kCeCommFailureIds, true), before + 1);
        const montest::CeCommFailureReport f = montest::LastCeCommFailure();
        EXPECT_EQ(f.target, ELEMENT_ID_CE1);
        EXPECT_EQ(f.kind, 3u);
        EXPECT_EQ(f.word1, 0xC7D40096u);
        EXPECT_EQ(f.word2, 15u);
        // One time-out is reported once: later passes repeat nothing until the link changes.
        Wait(1000);
        Scp_ServiceCeQueue(ELEMENT_ID_CE1);
        Scp_ServiceCeQueue(ELEMENT_ID_CE1);
        EXPECT_EQ(montest::FhReports(montest::kCeCommFailureIds, true), before + 1);

        // A CE whose ready report was refused for its version did report: no time-out is reported
        // for it while its link stays in service; once the link has gone out of service and come
        // back, the time-out counts again.
        Mon_SetElementState(kCsi1, LINK_STATE_OFFLINE);
        Mon_SetElementState(kCsi1, LINK_STATE_ONLINE);
        model_.Send(ELEMENT_ID_CE1, PACKET_KIND_CE_CONTROL, model_.ReadyBody(ELEMENT_ID_CE1, 3));
        Wait(10);
        Scp_ServiceCeQueue(ELEMENT_ID_CE1);
        const ULONG refused = montest::FhReports(montest::kCeCommFailureIds, true);
        Wait(15'100);
        Scp_ServiceCeQueue(ELEMENT_ID_CE1);
        EXPECT_EQ(montest::FhReports(montest::kCeCommFailureIds, true), refused);
        Mon_SetElementState(kCsi1, LINK_STATE_OFFLINE);
        Scp_ServiceCeQueue(ELEMENT_ID_CE1);
        Mon_SetElementState(kCsi1, LINK_STATE_ONLINE);
        Wait(15'100);
        Scp_ServiceCeQueue(ELEMENT_ID_CE1);
        EXPECT_EQ(montest::FhReports(montest::kCeCommFailureIds, true), refused + 1);
    }, 60);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// The CE pair's own messages: counted while no CE is active (an event and a report only past the
// threshold), the shutdown notices, version records, a lockstep pair's CE data, answers for this
// IOP, and anything else reported. The operating system's stop on the active IOP with both CEs active removes one CE.
TEST_F(ScpCeWork, NodeFiveMessagesAreServedByCodeAndTheOsStopRemovesOneCe) {
    sim::Machine& iop = Start();
    On([&] {
        const ULONG inUse = Held();
        const auto serve = [this](std::vector<std::uint8_t> body) {
            model_.Send(ELEMENT_ID_ACTIVE_CES, PACKET_KIND_CE_CONTROL, std::move(body));
            Wait(10);
            Scp_ServiceNode5Queue();
        };

        // No CE active: counted; past the installed threshold (ten within an hour), an event and a
        // report of the pair.
        const ULONG failures = montest::FhQueuedReports(montest::kCeCommFailureIds);
        for (ULONG i = 1; i <= 9; ++i) {
            serve(CeBody(CE_CONTROL_MEMORY_SWEEP, {}));
            EXPECT_EQ(montest::ThresholdEvents(25, u"InvalidActiveCePackets"), i);
        }
        EXPECT_EQ(montest::FhQueuedReports(montest::kCeCommFailureIds), failures);
        serve(CeBody(CE_CONTROL_MEMORY_SWEEP, {}));
        EXPECT_EQ(montest::FhQueuedReports(montest::kCeCommFailureIds), failures + 1);
        EXPECT_EQ(montest::LastCeCommFailure().target, ELEMENT_ID_ACTIVE_CES);
        EXPECT_EQ(montest::LastCeCommFailure().word1, 0xC7D4005Cu);

        Mon_SetElementState(ELEMENT_ID_CE1, kActive);
        Mon_SetElementState(ELEMENT_ID_CE2, kActive);
        Mon_SetElementState(ELEMENT_ID_IOP1, kActive);
        serve(CeBody(CE_CONTROL_OS_SHUTDOWN, {2}));
        EXPECT_EQ(Flags(), SCP_PROTOCOL_CE_OS_SHUTDOWN);
        EXPECT_EQ(Scp().block[SCPW_PendingCeShutdownKind], 2u);
        Scp_ProtocolFlags() = 0;

        ComponentVersionRecord record;
        record.elementId = ELEMENT_ID_ACTIVE_CES;
        record.componentId = 260;
        record.SetNameAscii("VlxCex");
        record.version = VersionStamp::Product(4, 0, 77);
        std::vector<std::uint8_t> versionBody = CeBody(CE_CONTROL_COMPONENT_VERSION, {}, 88);
        ASSERT_EQ(record.Encode(std::span<std::uint8_t>(versionBody).subspan(8)), STATUS_SUCCESS);
        serve(versionBody);
        const ComponentVersionRecord* stored = Mon_FindComponentRevision(260, ELEMENT_ID_ACTIVE_CES);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->version.build, 77);

        const ULONG illegal = montest::FhReports(montest::kIllegalMessageIds);
        serve(CeBody(CE_CONTROL_COMPONENT_VERSION, {1, 2}));  // too short for a record
        serve(CeBody(77, {}));
        EXPECT_EQ(montest::FhReports(montest::kIllegalMessageIds), illegal + 2);

        // CE data from a pair in lockstep: the record of each active CE.
        std::vector<ULONG> data;
        for (ULONG w = 2; w <= 14; ++w) data.push_back(0x6500 + w);
        serve(CeBody(CE_CONTROL_CE_DATA, data));
        for (ULONG ce : {ELEMENT_ID_CE1, ELEMENT_ID_CE2}) {
            ULONG record[kScpCeDataWords];
            ASSERT_TRUE(Scp_GetCeDataRecord(ce, record));
            EXPECT_EQ(record[0], 0x6502u) << ce;
            EXPECT_EQ(record[kScpCeDataWords - 1], 0x6503u + kScpCeDataWords - 1) << ce;
        }
        EXPECT_EQ(montest::FhReports(montest::kIllegalMessageIds), illegal + 2);

        serve(CeBody(CE_CONTROL_COUNTERS, {ELEMENT_ID_IOP1}, 164));
        serve(CeBody(CE_CONTROL_CREDIT_STATS, {ELEMENT_ID_IOP2}, 456));
        EXPECT_EQ(Scp_QueueCount(SCP_QUEUE_CE_OS_CONTROL), 1u);
        Scp_ReleaseMessage(Scp_RemoveQueue(SCP_QUEUE_CE_OS_CONTROL));

        // The operating system stopped: flags, shutdown kind 3, and on the active IOP with both
        // CEs active the chosen CE removed as an operator would; a second notice does nothing.
        const ULONG removals = VsmElement().ceRemovals;
        serve(CeBody(CE_CONTROL_OS_STOPPED, {}));
        EXPECT_EQ(Flags(), SCP_PROTOCOL_CE_OS_SHUTDOWN | SCP_PROTOCOL_TELL_DSL_SHUTDOWN);
        EXPECT_EQ(Scp().block[SCPW_PendingCeShutdownKind], 3u);
        EXPECT_EQ(VsmElement().ceRemovals, removals + 1);
        EXPECT_EQ(VsmElement().lastCeRemoval.ce, 2u);
        EXPECT_EQ(VsmElement().lastCeRemoval.force, 1);
        EXPECT_EQ(VsmElement().lastCeRemoval.disable, 0);
        serve(CeBody(CE_CONTROL_OS_STOPPED, {}));
        EXPECT_EQ(VsmElement().ceRemovals, removals + 1);
        EXPECT_EQ(Held(), inUse);
    }, 3);
    const auto stopped = Events(static_cast<ULONG>(STATUS_VLX_SCP_CE_OS_STOPPED));
    EXPECT_EQ(stopped.size(), 1u);
    const auto removing = Events(static_cast<ULONG>(STATUS_VLX_SCP_CE_OS_STOPPED_REMOVING_CE));
    ASSERT_EQ(removing.size(), 1u);
    ASSERT_GE(removing[0].strings.size(), 2u);
    EXPECT_EQ(removing[0].strings[1], u"2");
    const auto invalid = Events(static_cast<ULONG>(STATUS_VLX_SCP_INVALID_ACTIVE_CE_PACKETS));
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_EQ(DumpWords(invalid[0]), (std::vector<ULONG>{5, CE_CONTROL_MEMORY_SWEEP}));
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// Where a CE's messages go: the run's queues while its run exists, the protocols' shared queues,
// the CE data record; a run's code outside its run is illegal or released as the lists say, and
// a packet of a wrong kind is reported and holds the rest of the queue for the next pass.
TEST_F(ScpCeWork, CeQueueRoutesByRunAndCode) {
    sim::Machine& iop = Start();
    constexpr int kReleased = -1, kIllegal = -2, kTaken = -3;
    struct Case {
        const char* name;
        ULONG flags;
        ULONG code;
        std::vector<ULONG> words;
        int where;  // a queue, or one of the outcomes above
    };
    // A whole ready record (356 bytes) of report version 3.
    std::vector<ULONG> readyVersion3(89, 0);
    readyVersion3[0] = 3;
    const Case cases[] = {
        {"synchronisation code in a synchronisation", SCP_PROTOCOL_CE_SYNCH, 10, {}, SCP_QUEUE_CE1_SYNCH},
        {"ready report in a synchronisation, any version", SCP_PROTOCOL_CE_SYNCH, 26, readyVersion3, kTaken},
        {"ready report too short for its record", SCP_PROTOCOL_CE_SYNCH, 26, {3}, kIllegal},
        {"boot code in a boot", SCP_PROTOCOL_CE_BOOT, 34, {}, SCP_QUEUE_CE1_BOOT},
        {"boot code outside a boot", 0, 34, {}, kIllegal},
        {"synchronisation-only code outside a synchronisation", 0, 10, {}, kReleased},
        {"transport answer", 0, 48, {0}, SCP_QUEUE_CE_CODE48},
        {"keep-alive of a CE that is not Ready", 0, 47, {}, SCP_QUEUE_CE_CODE47},
        {"divergent counters", 0, 63, {}, SCP_QUEUE_CE_OS_CONTROL},
        {"unknown code", 0, 99, {}, kReleased},
    };
    On([&] {
        Mon_SetElementState(kCsi1, LINK_STATE_ONLINE);
        const ULONG inUse = Held();
        for (const Case& c : cases) {
            Scp_ProtocolFlags() = c.flags;
            const ULONG illegal = montest::FhReports(montest::kIllegalMessageIds);
            model_.Send(ELEMENT_ID_CE1, PACKET_KIND_CE_CONTROL, CeBody(c.code, c.words));
            Wait(10);
            Scp_ServiceCeQueue(ELEMENT_ID_CE1);
            EXPECT_EQ(montest::FhReports(montest::kIllegalMessageIds), illegal + (c.where == kIllegal)) << c.name;
            EXPECT_EQ(Holds(ELEMENT_ID_CE1), c.where == kTaken) << c.name;
            if (c.where >= 0) {
                EXPECT_EQ(Scp_QueueCount(static_cast<ScpQueueId>(c.where)), 1u) << c.name;
                Scp_ReleaseMessage(Scp_RemoveQueue(static_cast<ScpQueueId>(c.where)));
            }
            Scp_DiscardCeReadyRecords();
            Mon_SetElementState(ELEMENT_ID_CE1, kCeOffline);
            EXPECT_EQ(Held(), inUse) << c.name;
        }
        Scp_ProtocolFlags() = 0;

        // CE data: word 2 and words 4-14, taken only whole and only from CE1 or CE2.
        std::vector<ULONG> words;
        for (ULONG w = 2; w <= 14; ++w) words.push_back(0x6400 + w);
        model_.Send(ELEMENT_ID_CE1, PACKET_KIND_CE_CONTROL,
                    CeBody(CE_CONTROL_CE_DATA, words));
        model_.Send(ELEMENT_ID_CE1, PACKET_KIND_CE_CONTROL, CeBody(CE_CONTROL_CE_DATA, {1, 2, 3}));
        Wait(10);
        Scp_ServiceCeQueue(ELEMENT_ID_CE1);
        ULONG record[kScpCeDataWords];
        ASSERT_TRUE(Scp_GetCeDataRecord(ELEMENT_ID_CE1, record));
        EXPECT_EQ(record[0], 0x6402u);
        for (ULONG i = 1; i < kScpCeDataWords; ++i) EXPECT_EQ(record[i], 0x6403u + i) << i;

        // A packet of another kind stops this pass; the next one is served on the next pass.
        // (The dispatcher gives no other kind to the SCP; this one is queued as a stray would be.)
        IopPacketDescriptor* stray = VlxIopx_AllocatePacketResources(16, 0);
        std::memset(stray->data1.buffer, 0, 16);
        stray->header.kind = PACKET_KIND_TACK;
        stray->header.length = 16;
        stray->node = ELEMENT_ID_CE1;
        Scp_InsertQueue(SCP_QUEUE_CE1, stray);
        model_.Send(ELEMENT_ID_CE1, PACKET_KIND_CE_CONTROL, CeBody(99, {}));
        Wait(10);
        const ULONG illegal = montest::FhReports(montest::kIllegalMessageIds);
        Scp_ServiceCeQueue(ELEMENT_ID_CE1);
        EXPECT_EQ(montest::FhReports(montest::kIllegalMessageIds), illegal + 1);
        EXPECT_EQ(Scp_QueueCount(SCP_QUEUE_CE1), 1u);
        Scp_ServiceCeQueue(ELEMENT_ID_CE1);
        EXPECT_EQ(Scp_QueueCount(SCP_QUEUE_CE1), 0u);
        EXPECT_EQ(Held(), inUse);
    }, 3);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

}  // namespace
