// The ZIC transport's system-management functions as the operator reaches them: vlxsim's request
// action hands each request to an IOP's monitor at a virtual instant, the monitor's provider
// passes the transport's codes on, and what comes back is read from the timeline, the event logs
// and the fault handler's history file. On the same two-IOP system, a fault report that names an
// element is carried out by the fault handler through the SCP, as the operator sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <sstream>

#include "include/ids.h"
#include "include/wire.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/zic/fabric.h"
#include "sim/cemodel/ce_model.h"
#include "sim/net/network.h"
#include "sim/runner/options.h"
#include "sim/runner/system_folder.h"
#include "src/mon/fh/fh.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/tests/fh_hrl_test.h"
#include "src/zicx/zicx.h"
#include "sim/runner/tests/system_fixture.h"
#include "tests/support/world_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace zic = platform::zic;

class RunnerZicxRequests : public vlxtest::SystemFixture {
protected:
    // The default system (both IOPs) or its one-IOP form (IOP1 alone, OvixType 18); `edit`
    // changes an IOP's registry before the run, `ceSettings` are given to both CEs' models.
    void Build(bool oneIop, const std::function<void(const std::string&, platform::Registry&)>& edit = nullptr,
               const std::vector<std::pair<std::string, std::string>>& ceSettings = {}) {
        const auto setUp = [&](const std::string& iop, platform::Registry& reg) {
            if (oneIop) { ASSERT_NO_FATAL_FAILURE(SetOneIop(reg)); }
            // The CEs stay unbooted, their links Online, as the transport's requests find them.
            ASSERT_NO_FATAL_FAILURE(LeaveCesUnbooted(reg));
            if (edit) edit(iop, reg);
        };
        if (oneIop) {
            ASSERT_NO_FATAL_FAILURE(MakeSystem(setUp, {"IOP1"}));
            fs::remove_all(folder_ / "IOP2");
        } else {
            ASSERT_NO_FATAL_FAILURE(MakeSystem(setUp));
        }
        std::vector<CeSetting> settings;
        for (const auto& [name, value] : ceSettings) settings.emplace_back(0, name, value);
        StartSystem(settings);
    }
    // The operator's "--at TIME:request=...:IOPn", scheduled as vlxsim schedules it.
    void Request(const std::string& at, const std::string& what, const std::string& iop) {
        std::vector<vlxsim::Action> actions(1);
        std::string error;
        ASSERT_TRUE(vlxsim::ParseAction(at, what, iop, actions[0], error)) << error;
        vlxsim::ScheduleRequestActions(world(), actions);
    }
    // The timeline's lines of one machine from `from` on.
    std::vector<std::string> Lines(const std::string& machine, std::size_t from = 0) {
        std::vector<std::string> out;
        const auto& t = world().Timeline();
        for (std::size_t i = from; i < t.size(); ++i) {
            if (t[i].machine == machine) out.push_back(t[i].text);
        }
        return out;
    }
    // Each IOP's CE links made Ready as the SCP's link watch makes them; the CEs' path opens bring
    // them Online.
    void OpenCeLinks() {
        for (ULONG iopId : {ELEMENT_ID_IOP1, ELEMENT_ID_IOP2}) {
            for (ULONG c = 1; c <= 2; ++c) {
                struct Arg {
                    ULONG link;
                    NTSTATUS status;
                } arg{CeIopLinkId(iopId, c), STATUS_PENDING};
                Spawn(*world().FindMachine(iopId == ELEMENT_ID_IOP1 ? "IOP1" : "IOP2"), 8, [&] {
                    VlxIopx_SynchronizeExecution(nullptr, [](PVOID a) -> BOOLEAN {
                        auto* x = static_cast<Arg*>(a);
                        x->status = Iopx_SetPathState(x->link, LINK_STATE_READY);
                        return TRUE;
                    }, &arg);
                });
                RunFor(sim::kNsPerMs);
                ASSERT_EQ(arg.status, STATUS_SUCCESS);
            }
        }
        ASSERT_TRUE(RunUntil([&] { return CeLinksOnline({"IOP1", "IOP2"}); }, 10 * sim::kNsPerSec));
    }
    ULONG LinkState(const std::string& iop, ULONG iopId, ULONG ce) { return StateOn(iop, CeIopLinkId(iopId, ce)); }
    ULONG StateOn(const std::string& iop, ULONG element) {
        auto s = std::make_shared<ULONG>(0);
        Spawn(*world().FindMachine(iop), 8, [s, element] { *s = Mon_StateOf(element); });
        RunFor(sim::kNsPerMs);
        return *s;
    }
    // Whether each of `iops` holds its links to both CEs Online.
    bool CeLinksOnline(std::initializer_list<const char*> iops) {
        for (const char* iop : iops) {
            const ULONG id = std::string(iop) == "IOP1" ? ELEMENT_ID_IOP1 : ELEMENT_ID_IOP2;
            for (ULONG c = 1; c <= 2; ++c) {
                if (LinkState(iop, id, c) != LINK_STATE_ONLINE) return false;
            }
        }
        return true;
    }
    // The time `ns` from now as an action's time.
    std::string In(sim::TimeNs ns) { return std::to_string(Now() + ns) + "ns"; }
    bool Shows(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::vector<platform::EventLogRecord> Events(const std::string& iop, ULONG code) {
        platform::EventLogFileContents log;
        std::string error;
        std::vector<platform::EventLogRecord> found;
        if (platform::ReadEventLogFile(folder_ / iop / "eventlog" / "System.evt", log, error) < 0) return found;
        for (const auto& r : log.records) {
            if (r.eventId == code) found.push_back(r);
        }
        return found;
    }

};

// The bytes of the reply line "field CODE length N: XX XX ..." as the timeline shows them.
std::vector<std::uint8_t> FieldBytes(const std::vector<std::string>& lines, ULONG code) {
    const std::string prefix = "  field " + std::to_string(code) + " length ";
    std::vector<std::uint8_t> bytes;
    for (const std::string& line : lines) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::istringstream in(line.substr(line.find(':') + 1));
        unsigned v = 0;
        while (in >> std::hex >> v) bytes.push_back(static_cast<std::uint8_t>(v));
    }
    return bytes;
}

// The counters' Show to IOP1 answers with its 328 bytes, the DMA lists allocated among them:
// the default 60, or what IOP1's Parameters say.
class RunnerZicxCounters : public RunnerZicxRequests, public ::testing::WithParamInterface<ULONG> {};

TEST_P(RunnerZicxCounters, ShowAnswersWithTheDmaListsAllocated) {
    const ULONG descs = GetParam();
    Build(true, [&](const std::string&, platform::Registry& reg) {
        if (descs != 0) reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Services\\VlxZicx\\Parameters", "DmaListDescs", descs);
    });
    Request("10s", "request=185503,flags=1", "IOP1");
    ASSERT_TRUE(RunUntil([&] {
        for (const std::string& line : Lines("IOP1")) {
            if (line.rfind("reply to request 185503 on IOP1", 0) == 0) return true;
        }
        return false;
    }, 20 * sim::kNsPerSec));
    EXPECT_EQ(LinkState("IOP1", ELEMENT_ID_IOP1, ELEMENT_ID_CE1), LINK_STATE_ONLINE);
    const std::vector<std::string> lines = Lines("IOP1");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "reply to request 185503 on IOP1: response 0x00000000 STATUS_SUCCESS flags 0x00200001"),
              lines.end());
    const std::vector<std::uint8_t> counters = FieldBytes(lines, 180061);
    ASSERT_EQ(counters.size(), 328u);
    EXPECT_EQ(wire::LoadU32(&counters[320]), descs == 0 ? 60u : descs);
    // The CEs' ready reports and keep-alives came in: receive DMA has completed on both queues.
    EXPECT_NE(wire::LoadU32(&counters[32]), 0u);
    EXPECT_NE(wire::LoadU32(&counters[36]), 0u);
    EXPECT_TRUE(world().FindMachine("IOP1")->IsRunning());
}
INSTANTIATE_TEST_SUITE_P(DmaListDescs, RunnerZicxCounters, ::testing::Values(0u, 20u), ::testing::PrintToStringParamName());

// Fault insertion in the receive road of IOP 17 of the two-IOP system: one receive DMA
// completion fails, the transport records the DMA error and asks for its IOP's shutdown; the fault
// handler, given the shutdown report, removes IOP 17 through the SCP (shut down), and the events of
// the halt, the removal and the fault event reach IOP 17's event log; IOP 18 and the CEs go on. The
// system's CE links come up once IOP 18 has joined.
TEST_F(RunnerZicxRequests, ATransientReceiveDmaFaultTakesIop17OutOfServiceOnly) {
    Build(false);
    // Until IOP2 has joined (the join's take-over no longer moves its CE links; IOP1 has posted
    // the join and, for each CE, that it is left unbooted) and, both IOPs Active, their SCPs' link
    // watches have brought the CE links up themselves.
    ASSERT_TRUE(RunUntil([&] {
        const std::vector<std::string> seen = Lines("IOP1");
        if (std::count_if(seen.begin(), seen.end(),
                          [](const std::string& l) { return l.rfind("event 0x87D4004C", 0) == 0; }) < 2) {
            return false;
        }
        for (const char* iop : {"IOP1", "IOP2"}) {
            if (StateOn(iop, ELEMENT_ID_IOP1) != IOP_STATE_ACTIVE || StateOn(iop, ELEMENT_ID_IOP2) != IOP_STATE_ACTIVE) {
                return false;
            }
        }
        return CeLinksOnline({"IOP1", "IOP2"});
    }, 30 * sim::kNsPerSec));
    struct Iop {
        const char* name;
        ULONG id;
    };
    const Iop iops[2] = {{"IOP1", ELEMENT_ID_IOP1}, {"IOP2", ELEMENT_ID_IOP2}};
    for (const Iop& iop : iops) {
        for (ULONG c = 1; c <= 2; ++c) EXPECT_EQ(LinkState(iop.name, iop.id, c), LINK_STATE_ONLINE) << iop.name << " CE" << c;
    }
    sim::Machine& iop1 = *world().FindMachine("IOP1");
    sim::Machine& iop2 = *world().FindMachine("IOP2");
    const std::size_t debugMark = iop1.DebugLines().size();
    const std::size_t timelineMark = world().Timeline().size();

    // 0x200: the point fires once. The CEs' traffic reaches IOP1 within a keep-alive interval.
    Request(In(2 * sim::kNsPerSec), "request=185041,flags=0x200", "IOP1");
    ASSERT_TRUE(RunUntil([&] {
        const std::vector<std::string> seen = Lines("IOP1", timelineMark);
        return std::any_of(seen.begin(), seen.end(),
                           [](const std::string& l) { return l.rfind("event 0x47D40010 STATUS_VLX_SCP_IOP_REMOVED", 0) == 0; }) &&
               std::any_of(seen.begin(), seen.end(),
                           [](const std::string& l) { return l.rfind("event 0x87D4001A STATUS_VLX_SCP_IOP_SHUTDOWN_REQUEST", 0) == 0; }) &&
               !Events("IOP1", 0xC7EE000A).empty() && StateOn("IOP1", ELEMENT_ID_IOP1) == IOP_STATE_SHUTDOWN;
    }, 30 * sim::kNsPerSec));
    const std::vector<std::string> lines = Lines("IOP1", timelineMark);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "request 185041 to the monitor by the operator");
    EXPECT_EQ(lines[1], "reply to request 185041 on IOP1: response 0x00000000 STATUS_SUCCESS flags 0x00200200");
    // IOP 17 leaves service through its fault handler: removed and shut down by its SCP, the
    // fault event naming it, and no stop.
    auto shown = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
    EXPECT_EQ(shown("event 0xC7EE000A STATUS_VLX_ZICX_HALTED from VlxEvtP: \"IOP1.VlxZicx\""), 1);
    EXPECT_EQ(shown("event 0xC7E60001 STATUS_VLX_FH_EVENT_CALLOUT from VlxEvtP: \"IOP1.VlxMon\", \"IOP1\" -- fault handler's decision: take out IOP1"), 1);
    EXPECT_EQ(shown("event 0x47D40010 STATUS_VLX_SCP_IOP_REMOVED from VlxEvtP: \"IOP1.VlxMon\", \"1\" -- IOP1 removed from service"), 1);
    EXPECT_GE(shown("event 0x87D4001A STATUS_VLX_SCP_IOP_SHUTDOWN_REQUEST from VlxEvtP: \"IOP1.VlxMon\""), 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("*** STOP: ", 0) == 0; }), 0);
    EXPECT_FALSE(iop1.LastBugCheck().has_value());
    EXPECT_EQ(Events("IOP1", 0xC7EE000A).size(), 1u);
    ULONG ownState = 0;
    Spawn(iop1, 8, [&] { ownState = Mon_StateOf(ELEMENT_ID_IOP1); });
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(ownState, IOP_STATE_SHUTDOWN);
    // One local SYSERR record (the DMA error) handed to the fault handler, and the shutdown it
    // asked for, its cause the receive DMA error.
    std::size_t syserrBlocks = 0, shutdowns = 0;
    for (std::size_t i = debugMark; i < iop1.DebugLines().size(); ++i) {
        const std::string& line = iop1.DebugLines()[i];
        syserrBlocks += line.find("block submitted: error 0, path bits 0x00, flags 0x080") != std::string::npos;
        shutdowns += line.find("shutdown record: component 38, status 0xC7EE000A, parameter 0xC7EE0002") != std::string::npos;
    }
    EXPECT_EQ(syserrBlocks, 1u);
    EXPECT_EQ(shutdowns, 1u);
    // IOP 18 and the CEs go on: the CEs still reach IOP 18 and IOP 18 still answers the operator.
    ZicxState* z2 = nullptr;
    Spawn(iop2, 8, [&] { z2 = ZicxCurrent(); });
    RunFor(sim::kNsPerMs);
    ASSERT_NE(z2, nullptr);
    const ULONG from1 = z2->deliveredFrom[1], from2 = z2->deliveredFrom[2];
    const std::size_t iop2Mark = world().Timeline().size();
    Request(In(sim::kNsPerSec), "request=185503,flags=1", "IOP2");
    ASSERT_TRUE(RunUntil([&] {
        return Shows(Lines("IOP2", iop2Mark), "reply to request 185503 on IOP2: response 0x00000000 STATUS_SUCCESS flags 0x00200001") &&
               z2->deliveredFrom[1] > from1 && z2->deliveredFrom[2] > from2;
    }, 30 * sim::kNsPerSec));
    EXPECT_TRUE(iop2.IsRunning());
    EXPECT_FALSE(iop2.LastBugCheck().has_value());
    EXPECT_TRUE(world().FindMachine("CE1")->IsRunning());
    EXPECT_TRUE(world().FindMachine("CE2")->IsRunning());
    EXPECT_GT(z2->deliveredFrom[1], from1);
    EXPECT_GT(z2->deliveredFrom[2], from2);
    const std::vector<std::string> later = Lines("IOP2", iop2Mark);
    EXPECT_NE(std::find(later.begin(), later.end(), "reply to request 185503 on IOP2: response 0x00000000 STATUS_SUCCESS flags 0x00200001"),
              later.end());
    // IOP 17 halted its transport once and stays out of service.
    EXPECT_EQ(Events("IOP1", 0xC7EE000A).size(), 1u);
    EXPECT_FALSE(iop1.LastBugCheck().has_value());
}

void StreamReceive(UCHAR, IopPacketDescriptor* p) { VlxIopx_DeallocatePacketResources(p); }
NTSTATUS StreamJoin(UCHAR, ULONG) { return STATUS_SUCCESS; }
NTSTATUS StreamMerge(UCHAR, ULONG) { return STATUS_SUCCESS; }

// The card's compare-error fault asked for through the monitor's adapter fault insertion (code
// 182036 for the IOP's own card, log 24), which calls the transport's fault-insertion member: the
// next pair of equal compared transactions is taken as differing, the card reports a compare error
// (SYSERR 6), and the record reaches the fault handler and its history file. The one-IOP system's
// CE links are Online; the test makes them Active, as the IOP's initialisation will, so that the
// card compares the CEs' stream.
TEST_F(RunnerZicxRequests, TheCardsCompareErrorReachesTheFaultHandlersHistoryFile) {
    Build(true, nullptr, {{"StreamInterval", "50ms"}});
    sim::Machine& iop1 = *world().FindMachine("IOP1");
    ASSERT_TRUE(RunUntil([&] { return CeLinksOnline({"IOP1"}); }, 30 * sim::kNsPerSec));
    for (ULONG c = 1; c <= 2; ++c) {
        ASSERT_EQ(LinkState("IOP1", ELEMENT_ID_IOP1, c), LINK_STATE_ONLINE);
        struct Arg {
            ULONG link;
            NTSTATUS status;
        } arg{CeIopLinkId(ELEMENT_ID_IOP1, c), STATUS_PENDING};
        NTSTATUS registered = STATUS_SUCCESS;
        Spawn(iop1, 8, [&] {
            // The client the CEs' stream is for (the models' StreamClient), taking each transaction.
            if (c == 1) {
                registered = VlxMon_RegisterClient(40, StreamReceive, StreamJoin, StreamMerge, nullptr, nullptr, nullptr,
                                                   nullptr);
            }
            VlxIopx_SynchronizeExecution(nullptr, [](PVOID a) -> BOOLEAN {
                auto* x = static_cast<Arg*>(a);
                x->status = Iopx_SetPathState(x->link, LINK_STATE_ACTIVE);
                return TRUE;
            }, &arg);
        });
        RunFor(sim::kNsPerMs);
        ASSERT_EQ(registered, STATUS_SUCCESS);
        ASSERT_EQ(arg.status, STATUS_SUCCESS);
    }
    RunFor(2 * sim::kNsPerSec);  // the CEs' stream goes on compared a while before the marks
    const auto file = folder_ / "IOP1" / "Windows" / "System32" / "Config" / "VlxFh.hrl";
    const std::size_t recordsBefore = montest::ReadHrlFile(file).records.size();
    const std::size_t timelineMark = world().Timeline().size();
    const std::size_t debugMark = iop1.DebugLines().size();
    // 0x200: once. A compared transaction leaves every 50 ms.
    Request(In(sim::kNsPerSec), "request=182036,flags=0x200,log=24", "IOP1");
    // Until the compare error's record is in the history and the event that points at it is posted.
    auto compareRecords = [&] {
        const montest::HrlFileSeen seen = montest::ReadHrlFile(file);
        std::vector<USHORT> kinds;
        for (std::size_t i = recordsBefore; seen.valid && i < seen.records.size(); ++i) {
            const montest::HrlRecordSeen& r = seen.records[i];
            for (std::size_t d = 0; d + 32 <= r.data.size(); d += wire::LoadU32(&r.data[d])) {
                const USHORT kind = wire::LoadU16(&r.data[d + 10]);
                if (kind == 6 || kind == ZICX_OUT_OF_SEQUENCE_PKT) kinds.push_back(kind);
            }
        }
        return kinds;
    };
    ASSERT_TRUE(RunUntil([&] {
        return Shows(Lines("IOP1", timelineMark), "ZIC SYSERR 6 ZIC_COMPARE on port 1") && !Events("IOP1", 0x47E6000E).empty() &&
               !compareRecords().empty() && Lines("IOP1", timelineMark).size() >= 3;
    }, 30 * sim::kNsPerSec));
    RunFor(sim::kNsPerSec);  // the stream goes on: 20 more transactions
    const std::vector<std::string> lines = Lines("IOP1", timelineMark);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "reply to request 182036 on IOP1: response 0x00000000 STATUS_SUCCESS flags 0x00200200");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ZIC SYSERR 6 ZIC_COMPARE on port 1"), 1);
    // The card's record, handed to the fault handler and kept in its file; the transport has none:
    // the card holds what the CEs send after the compare error until the fault handler has taken
    // one CE out, and then enters the other's copies, the discarded transaction first, in order.
    std::size_t blocks = 0;
    for (std::size_t i = debugMark; i < iop1.DebugLines().size(); ++i) {
        blocks += iop1.DebugLines()[i].find("block submitted: error 0, path bits 0x00, flags 0x080") != std::string::npos;
    }
    EXPECT_EQ(blocks, 1u);
    EXPECT_EQ(compareRecords(), (std::vector<USHORT>{6}));
    const montest::HrlFileSeen f = montest::ReadHrlFile(file);
    ASSERT_TRUE(f.valid) << f.error;
    ASSERT_GT(f.records.size(), recordsBefore);
    const montest::HrlRecordSeen* compare = nullptr;
    for (std::size_t i = recordsBefore; i < f.records.size(); ++i) {
        const montest::HrlRecordSeen& r = f.records[i];
        for (std::size_t d = 0; d + 32 <= r.data.size(); d += wire::LoadU32(&r.data[d])) {
            if (wire::LoadU16(&r.data[d + 10]) == 6) compare = &r;
        }
    }
    ASSERT_NE(compare, nullptr);
    // The operator finds it from the event that points at it.
    bool pointed = false;
    for (const platform::EventLogRecord& e : Events("IOP1", 0x47E6000E)) {
        if (e.data.size() < 24) continue;
        const std::size_t at = e.data.size() - 24;
        pointed |= wire::LoadU64(&e.data[at]) == f.logId && wire::LoadU32(&e.data[at + 16]) == compare->offset;
    }
    EXPECT_TRUE(pointed);
    EXPECT_TRUE(iop1.IsRunning());
    EXPECT_FALSE(iop1.LastBugCheck().has_value());
}

// A report that names CE1 on IOP 17 of the two-IOP system whose IOPs are Active and CEs Ready (as
// the IOPs' initialisation and the CE scan make them): IOP 17's fault handler calls CE1 out and
// removes it through its SCP. The operator sees CE1 leave service in IOP 17's table, the removal's
// event, the FRU to replace, the fault event naming CE1, and in the history file the report with
// the event's fault context, whose results say CE1 was removed.
// The link between the two IOPs as the SCPs bring it up: the Ethernet circuit opens, the IOPs'
// initialisation messages cross it, and on both IOPs the IOP link element is in service; a
// status keep-alive later still finds it so.
TEST_F(RunnerZicxRequests, TheIopLinkComesIntoServiceOnBothIops) {
    Build(false);
    ASSERT_TRUE(RunUntil([&] {
        for (const char* name : {"IOP1", "IOP2"}) {
            const ULONG link = StateOn(name, IopLinkId(ELEMENT_ID_IOP1, ELEMENT_ID_IOP2));
            if ((link != LINK_STATE_ONLINE && link != LINK_STATE_ACTIVE) ||
                StateOn(name, std::string(name) == "IOP1" ? ELEMENT_ID_IOP2 : ELEMENT_ID_IOP1) == 0) {
                return false;
            }
        }
        return true;
    }, 30 * sim::kNsPerSec));
    for (const char* name : {"IOP1", "IOP2"}) {
        sim::Machine& iop = *world().FindMachine(name);
        ULONG link = 0, peer = 0;
        Spawn(iop, 8, [&] {
            link = Mon_StateOf(IopLinkId(ELEMENT_ID_IOP1, ELEMENT_ID_IOP2));
            peer = Mon_StateOf(std::string(name) == "IOP1" ? ELEMENT_ID_IOP2 : ELEMENT_ID_IOP1);
        });
        RunFor(sim::kNsPerMs);
        EXPECT_TRUE(link == LINK_STATE_ONLINE || link == LINK_STATE_ACTIVE) << name << " " << link;
        EXPECT_NE(peer, 0u) << name;
        EXPECT_FALSE(iop.LastBugCheck().has_value()) << name;
    }
}

TEST_F(RunnerZicxRequests, AReportNamingACeRemovesItThroughTheScp) {
    Build(false);
    // Until IOP2 has joined IOP1 (their fault handlers share one generation) and the CE scan has
    // found both CEs and brought their links up.
    sim::Machine& iop1 = *world().FindMachine("IOP1");
    sim::Machine& iop2 = *world().FindMachine("IOP2");
    auto generations = std::make_shared<std::array<FhGeneration, 2>>();
    ASSERT_TRUE(RunUntil([&] {
        for (int i = 0; i < 2; ++i) Spawn(i == 0 ? iop1 : iop2, 8, [generations, i] { (*generations)[i] = Fh().generation; });
        RunFor(sim::kNsPerMs);
        for (const char* iop : {"IOP1", "IOP2"}) {
            if (StateOn(iop, ELEMENT_ID_IOP2) != IOP_STATE_ACTIVE) return false;
        }
        return (*generations)[0] == (*generations)[1] && CeLinksOnline({"IOP1", "IOP2"});
    }, 30 * sim::kNsPerSec));
    for (sim::Machine* m : {&iop1, &iop2}) {
        Spawn(*m, 8, [] {
            Iopx_RunSynchronized([](PVOID) -> BOOLEAN {
                Mon_SetElementState(ELEMENT_ID_IOP1, 9);
                Mon_SetElementState(ELEMENT_ID_IOP2, 9);
                Mon_SetElementState(ELEMENT_ID_CE1, 4);
                Mon_SetElementState(ELEMENT_ID_CE2, 4);
                return TRUE;
            }, nullptr);
        });
        RunFor(sim::kNsPerMs);
    }
    const auto file = folder_ / "IOP1" / "Windows" / "System32" / "Config" / "VlxFh.hrl";
    const std::size_t recordsBefore = montest::ReadHrlFile(file).records.size();
    const std::size_t timelineMark = world().Timeline().size();

    // An illegal message from CE1, as the dispatcher reports one.
    Spawn(iop1, 8, [] {
        IopPacketDescriptor packet{};
        packet.node = ELEMENT_ID_CE1;
        FhReportIllegalMessage(__LINE__, "test", nullptr, &packet);
    });
    // The report waits for the peer up to its sync time, both fault handlers agree, and the event
    // is written after the recheck of links that a decision naming a unit asks for.
    ASSERT_TRUE(RunUntil([&] {
        const std::vector<std::string> seen = Lines("IOP1", timelineMark);
        return StateOn("IOP1", ELEMENT_ID_CE1) == 3u &&
               Shows(seen, "event 0x47D4000E STATUS_VLX_SCP_CE_REMOVED from VlxEvtP: \"IOP1.VlxMon\", \"1\" -- CE1 removed from service") &&
               Shows(seen, "event 0xC7EB0006 STATUS_VLX_FRU_CAPABILITY from VlxEvtP: \"IOP1.VlxMon\", \"CE1\" -- fault handler blames CE1 itself") &&
               Shows(seen, "event 0xC7E60001 STATUS_VLX_FH_EVENT_CALLOUT from VlxEvtP: \"IOP1.VlxMon\", \"CE1\" -- fault handler's decision: take out CE1") &&
               Shows(Lines("CE1", timelineMark), "ZIC firmware: restarts: CeReset reason 1") &&
               std::any_of(seen.begin(), seen.end(), [](const std::string& l) { return l.rfind("event 0x47E6000E", 0) == 0; }) &&
               montest::ReadHrlFile(file).records.size() > recordsBefore;
    }, 30 * sim::kNsPerSec));

    ULONG ce1 = 0;
    Spawn(iop1, 8, [&] { ce1 = Mon_StateOf(ELEMENT_ID_CE1); });
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(ce1, 3u);  // Offline
    const std::vector<std::string> lines = Lines("IOP1", timelineMark);
    auto shown = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
    EXPECT_EQ(shown("event 0x47D4000E STATUS_VLX_SCP_CE_REMOVED from VlxEvtP: \"IOP1.VlxMon\", \"1\" -- CE1 removed from service"), 1);
    EXPECT_EQ(shown("event 0xC7EB0006 STATUS_VLX_FRU_CAPABILITY from VlxEvtP: \"IOP1.VlxMon\", \"CE1\" -- fault handler blames CE1 itself"), 1);
    EXPECT_EQ(shown("event 0xC7E60001 STATUS_VLX_FH_EVENT_CALLOUT from VlxEvtP: \"IOP1.VlxMon\", \"CE1\" -- fault handler's decision: take out CE1"), 1);
    // The removal's reset reached CE1's firmware.
    const std::vector<std::string> ce1Lines = Lines("CE1", timelineMark);
    EXPECT_NE(std::find(ce1Lines.begin(), ce1Lines.end(), "ZIC firmware: restarts: CeReset reason 1"), ce1Lines.end());

    // The event's record: the report (its source node CE1) and the fault context.
    const montest::HrlFileSeen f = montest::ReadHrlFile(file);
    ASSERT_TRUE(f.valid) << f.error;
    ASSERT_GT(f.records.size(), recordsBefore);
    const montest::HrlRecordSeen& r = f.records[recordsBefore];
    // The report first, the agreement's descriptors, the fault context last.
    ASSERT_GE(r.ids.size(), 2u);
    EXPECT_EQ(r.ids.front(), FHERR_ILLEGAL_MESSAGE);
    EXPECT_EQ(r.ids.back(), FHERR_FAULT_CONTEXT);
    ASSERT_GE(r.data.size(), 64u);
    EXPECT_EQ(wire::LoadU32(&r.data[32 + 28]), ELEMENT_ID_CE1);
    std::size_t context = 0;
    for (std::size_t k = 0; k + 1 < r.ids.size(); ++k) context += wire::LoadU32(&r.data[context]);
    ASSERT_GE(r.data.size(), context + kFhFaultContextBytes + 4);
    const std::uint8_t* d = &r.data[context];
    std::vector<ULONG> rem;
    for (int e = 0; e < 7; ++e) rem.push_back(wire::LoadU32(d + 712 + 4 * e));
    EXPECT_EQ(rem, (std::vector<ULONG>{0, REM_REMOVED, 0, 0, 0, 0, 0}));
    EXPECT_EQ(wire::LoadU32(d + 740), 1u);
    EXPECT_EQ(wire::LoadU16(d + 744), FH_DU_CEX_CE1);

    EXPECT_FALSE(iop1.LastBugCheck().has_value());
    EXPECT_FALSE(iop2.LastBugCheck().has_value());
}

}  // namespace
