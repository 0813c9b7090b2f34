// The IOP initialisation protocol: the active-IOP decision both sides reach, and runs on two
// simulated IOPs (each with the transport bench of scp_bench.h) judged by what each IOP ends
// holding, the events each posts and what each keeps in its registry; crafted peer messages to a
// running IOP for the cases two real IOPs cannot produce.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpinit.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/scp/scpstate.h"
#include "src/mon/tests/mon_fixture.h"
#include "src/mon/tests/scp_bench.h"

namespace {

using namespace scpbench;
using montest::SetState;
using montest::StateOf;

constexpr ULONG kIop1 = ELEMENT_ID_IOP1;
constexpr ULONG kIop2 = ELEMENT_ID_IOP2;

// ---- The decision ---------------------------------------------------------------------------------

// Each side decides alone from what it has and what the other sent: both must name the same IOP,
// each for the reason seen from its side.
TEST(IopInitDecision, BothSidesNameTheSameActiveIop) {
    struct Case {
        const char* name;
        ULONG state1, state2;        // each IOP's state when deciding (its savedOwnState for the other)
        ULONGLONG stamp1, stamp2;
        ULONG active, reason1, reason2;
    };
    const ULONGLONG later = 0x01DB000000000000ull;
    const Case cases[] = {
        {"equal stamps", 6, 6, later, later, kIop1, 5, 6},
        {"both never active", 6, 6, 0, 0, kIop1, 5, 6},
        {"IOP2 later", 6, 6, later, later + 1, kIop2, 4, 3},
        {"IOP1 later by its high word", 6, 6, later + (1ull << 32), later + 0xFFFFFFFFull, kIop1, 3, 4},
        {"a negative stamp is earlier", 6, 6, 0x8000000000000000ull, 0, kIop2, 4, 3},
        {"IOP2 already active", 6, 9, later + 5, later, kIop2, 2, 1},
        {"IOP1 already initialized", 7, 6, 0, later, kIop1, 1, 2},
    };
    for (const Case& c : cases) {
        const ActiveIopDecision a = IopInit_DecideActiveIop(kIop1, kIop2, c.state1, c.state2, c.stamp1, c.stamp2, 1, 1);
        const ActiveIopDecision b = IopInit_DecideActiveIop(kIop2, kIop1, c.state2, c.state1, c.stamp2, c.stamp1, 1, 1);
        EXPECT_EQ(a.ActiveIop(), c.active) << c.name;
        EXPECT_EQ(b.ActiveIop(), c.active) << c.name;
        EXPECT_EQ(a.reason, c.reason1) << c.name;
        EXPECT_EQ(b.reason, c.reason2) << c.name;
        EXPECT_EQ(a.summary & 0xFFFF, 0x101u) << c.name;  // peer's role 1, the initiating side
    }
}

// ---- Two IOPs -------------------------------------------------------------------------------------

constexpr ULONG kStateEvent = static_cast<ULONG>(STATUS_VLX_SCP_INIT_IOP_STATE);
constexpr ULONG kRunFailed = static_cast<ULONG>(STATUS_VLX_SCP_INIT_RUN_FAILED);
constexpr ULONG kIopFaulted = static_cast<ULONG>(STATUS_VLX_SCP_IOP_FAULTED);

void NoReceive(UCHAR, IopPacketDescriptor*) {}
NTSTATUS NoJoin(UCHAR, ULONG) { return STATUS_VLX_DSL_JOIN_NOT_NEEDED; }  // a client with nothing to prepare

struct PairCase {
    const char* name;
    std::function<void(platform::Registry&, ULONG)> edit;  // each IOP's registry, with its id
    std::function<void(ULONG)> before;                     // on each IOP before its transports
    ULONG active[2];                                       // the active IOP each holds
    ULONG states[2][2];                                    // [IOP1, IOP2][element 17, 18]
    std::vector<std::pair<ULONG, int>> events[2];          // event id and count, IOP1 and IOP2
    // Changes while the run goes on: on IOP1 after `at` seconds.
    std::function<void()> later = nullptr;
    ULONG at = 0;
};

std::ostream& operator<<(std::ostream& os, const PairCase& c) { return os << c.name; }

const std::string kScp = montest::kScpKey;
const std::string kMon = montest::kMonitorKey;

std::function<void(platform::Registry&, ULONG)> For(ULONG iop, std::function<void(platform::Registry&)> f) {
    return [iop, f](platform::Registry& reg, ULONG id) {
        if (id == iop) f(reg);
    };
}
void Dword(platform::Registry& reg, const std::string& key, const char* name, ULONG value) { reg.SetDword(key, name, value); }

const PairCase kPairCases[] = {
    {"EqualStampsIop1Active", nullptr, nullptr, {kIop1, kIop1}, {{9, 9}, {9, 9}},
     {{{kStateEvent, 2}}, {{kStateEvent, 2}}}},
    {"LaterStampOfIop2", For(kIop2, [](platform::Registry& r) { Dword(r, kScp, "ActiveIopTimeStamp.HighPart", 1); }), nullptr,
     {kIop2, kIop2}, {{9, 9}, {9, 9}}, {{{kStateEvent, 2}}, {{kStateEvent, 2}}}},
    // IOP1 held IOP2 Faulted: IOP2 marks itself Faulted; IOP1 acknowledges and keeps it so.
    {"ActiveHeldPeerFaulted", For(kIop1, [](platform::Registry& r) { Dword(r, kScp, "IOP2.state", 1); }), nullptr,
     {kIop1, kIop1}, {{9, 1}, {3, 1}},
     {{{kRunFailed, 1}, {kStateEvent, 2}},
      {{static_cast<ULONG>(STATUS_VLX_SCP_INIT_HELD_FAULTED), 1}, {kRunFailed, 1}, {kIopFaulted, 1}}}},
    {"ActiveHeldPeerDisabled", For(kIop1, [](platform::Registry& r) { Dword(r, kScp, "IOP2.state", 2); }), nullptr,
     {kIop1, kIop1}, {{9, 2}, {3, 2}},
     {{{kRunFailed, 1}, {kStateEvent, 2}},
      {{static_cast<ULONG>(STATUS_VLX_SCP_INIT_HELD_DISABLED), 1}, {kRunFailed, 1}}}},
    // IOP1 was Faulted itself: it becomes the active IOP but stays Faulted; IOP2 marks it and
    // takes over as the active IOP.
    {"ActiveWasFaulted", For(kIop1, [](platform::Registry& r) { Dword(r, kScp, "IOP1.state", 1); }), nullptr,
     {kIop1, kIop2}, {{1, 5}, {1, 9}},
     {{{kStateEvent, 2}},
      {{static_cast<ULONG>(STATUS_VLX_SCP_INIT_HELD_FAULTED), 1}, {kIopFaulted, 1}, {kStateEvent, 2}}}},
    // IOP2 was Faulted: cleared, its persisted state Offline again.
    {"JoiningWasFaulted", For(kIop2, [](platform::Registry& r) { Dword(r, kScp, "IOP2.state", 1); }), nullptr,
     {kIop1, kIop1}, {{9, 9}, {9, 9}},
     {{{kStateEvent, 2}}, {{static_cast<ULONG>(STATUS_VLX_SCP_INIT_OWN_STATE_CLEARED), 1}, {kStateEvent, 2}}}},
    // Configuration checks: both IOPs initiate, so both mark themselves Faulted.
    {"ClientSetsDiffer", nullptr,
     [](ULONG id) {
         if (id == kIop1) Mon().clients[40].receive = NoReceive;
     },
     {kIop1, kIop2}, {{1, 3}, {3, 1}},
     {{{static_cast<ULONG>(STATUS_VLX_SCP_INIT_CLIENTS_DIFFER), 1}, {kRunFailed, 1}, {kIopFaulted, 1}},
      {{static_cast<ULONG>(STATUS_VLX_SCP_INIT_CLIENTS_DIFFER), 1}, {kRunFailed, 1}, {kIopFaulted, 1}}}},
    {"ClientsDifferOnlyInFlagsAndLaterCallbacks", nullptr,
     [](ULONG id) {
         Mon().clients[40].receive = NoReceive;
         if (id == kIop1) Mon().clients[40].required = 1;
         if (id == kIop2) Mon().clients[40].join = NoJoin;
     },
     {kIop1, kIop1}, {{9, 9}, {9, 9}}, {{{kStateEvent, 2}}, {{kStateEvent, 2}}}},
    {"PlatformNamesDiffer", For(kIop2, [](platform::Registry& r) { r.SetString(kScp, "CePlatformName", "Other CE Platform"); }),
     nullptr, {kIop1, kIop2}, {{1, 3}, {3, 1}},
     {{{static_cast<ULONG>(STATUS_VLX_SCP_INIT_PLATFORM_NAMES_DIFFER), 1}, {kRunFailed, 1}, {kIopFaulted, 1}},
      {{static_cast<ULONG>(STATUS_VLX_SCP_INIT_PLATFORM_NAMES_DIFFER), 1}, {kRunFailed, 1}, {kIopFaulted, 1}}}},
    {"ProductFlagsDiffer", For(kIop2, [](platform::Registry& r) { Dword(r, kMon, "ProductFlags", 1); }), nullptr,
     {kIop1, kIop2}, {{1, 3}, {3, 1}},
     {{{static_cast<ULONG>(STATUS_VLX_SCP_INIT_PRODUCT_FLAGS_DIFFER), 1}, {kRunFailed, 1}, {kIopFaulted, 1}},
      {{static_cast<ULONG>(STATUS_VLX_SCP_INIT_PRODUCT_FLAGS_DIFFER), 1}, {kRunFailed, 1}, {kIopFaulted, 1}}}},
    // The checks go in order: the first that fails decides.
    {"PlatformNamesAndFlagsDiffer",
     For(kIop2,
         [](platform::Registry& r) {
             r.SetString(kScp, "CePlatformName", "Other CE Platform");
             Dword(r, kMon, "ProductFlags", 1);
         }),
     nullptr, {kIop1, kIop2}, {{1, 3}, {3, 1}},
     {{{static_cast<ULONG>(STATUS_VLX_SCP_INIT_PLATFORM_NAMES_DIFFER), 1},
       {static_cast<ULONG>(STATUS_VLX_SCP_INIT_PRODUCT_FLAGS_DIFFER), 0}},
      {{static_cast<ULONG>(STATUS_VLX_SCP_INIT_PLATFORM_NAMES_DIFFER), 1},
       {static_cast<ULONG>(STATUS_VLX_SCP_INIT_PRODUCT_FLAGS_DIFFER), 0}}}},
    // IOP1 Ready with IopAutoInit 0 refuses; IOP2 goes back to Ready and opens no further run.
    {"Refused", For(kIop1, [](platform::Registry& r) { Dword(r, kScp, "IopAutoInit", 0); }), nullptr, {kIop1, kIop2},
     {{5, 3}, {3, 5}}, {{}, {{static_cast<ULONG>(STATUS_VLX_SCP_IOP_INIT_REFUSED), 1}}}},
    // IOP1 busy (another protocol's flag, and no run of its own) until 14 s: IOP2 retries every
    // 5 s and posts the busy event once; then IOP1 takes the request and the run completes.
    {"BusyThenDone", For(kIop1, [](platform::Registry& r) { Dword(r, kScp, "IopAutoInit", 0); }),
     [](ULONG id) {
         if (id == kIop1) Scp_SetProtocolFlags(SCP_PROTOCOL_CE_REMOVAL);
     },
     {kIop1, kIop1}, {{9, 9}, {9, 9}},
     {{{kStateEvent, 2}}, {{static_cast<ULONG>(STATUS_VLX_SCP_INIT_PEER_BUSY), 1}, {kStateEvent, 2}}},
     [] {
         Scp_ClearProtocolFlags(SCP_PROTOCOL_CE_REMOVAL);
         Scp().block[SCPW_IopAutoInit] = 1;
     },
     14},
};

class IopInitPair : public ScpBenchFixture, public ::testing::WithParamInterface<PairCase> {};

TEST_P(IopInitPair, EachIopEndsAsTheRunDecides) {
    const PairCase& c = GetParam();
    StartPair(
        [&](platform::Registry& reg, ULONG id) {
            montest::AddThreshold(reg, 25, "InitMasterIopIdError", 2, 1800000, 1);
            // Settings that differ, for the IOP that is not active to adopt from the other.
            reg.SetDword(kScp, "CeActivityTimer", id == kIop1 ? 5000 : 3000);
            reg.SetDword(kScp, "CeInterconnectDelay", id == kIop1 ? 7 : 4);
            reg.SetDword(kScp, "IlsOverride", id == kIop1 ? 1 : 0);
            if (c.edit) c.edit(reg, id);
        },
        c.before, c.at != 0 ? c.at * kSecond : 8 * kSecond);
    sim::Machine& iop1 = *world().FindMachine("IOP1");
    sim::Machine& iop2 = *world().FindMachine("IOP2");
    if (c.later) On(iop1, c.later, 10 * kSecond);
    // Until each IOP ends as the case decides: the active IOP and the states it expects, no run
    // under way or queued, and its events posted.
    struct View {
        ULONG active = 0, iop1 = 0, iop2 = 0, initFlag = 1, queued = 1;
    };
    auto views = std::make_shared<std::array<View, 2>>();
    ASSERT_TRUE(RunUntil([&] {
        for (int i = 0; i < 2; ++i) {
            Spawn(i == 0 ? iop1 : iop2, 8, [views, i] {
                (*views)[i] = View{Scp().activeIopId, StateOf(kIop1), StateOf(kIop2),
                                   Scp_ProtocolFlags() & SCP_PROTOCOL_IOP_INIT, Scp_QueueCount(SCP_QUEUE_IOP_INIT)};
            });
        }
        RunFor(sim::kNsPerMs);
        for (int i = 0; i < 2; ++i) {
            const View& v = (*views)[i];
            if (v.active != c.active[i] || v.iop1 != c.states[i][0] || v.iop2 != c.states[i][1] || v.initFlag != 0 ||
                v.queued != 0) {
                return false;
            }
            for (const auto& [id, n] : c.events[i]) {
                if (Count(i == 0 ? "IOP1" : "IOP2", id) < static_cast<int>(n)) return false;
            }
        }
        return true;
    }, 60 * kSecond));
    // A refused IOP opens no further run: the span is the point, past its retry interval.
    if (std::string(c.name) == "Refused") RunFor(15 * kSecond);

    ULONG cls[2] = {}, runs[2] = {};
    for (int i = 0; i < 2; ++i) {
        sim::Machine& m = i == 0 ? iop1 : iop2;
        On(m, [&, i] {
            EXPECT_EQ(Scp().activeIopId, c.active[i]) << "IOP" << i + 1;
            EXPECT_EQ(StateOf(kIop1), c.states[i][0]) << "IOP" << i + 1 << "'s view of IOP1";
            EXPECT_EQ(StateOf(kIop2), c.states[i][1]) << "IOP" << i + 1 << "'s view of IOP2";
            EXPECT_EQ(Scp_ProtocolFlags() & SCP_PROTOCOL_IOP_INIT, 0u);
            EXPECT_EQ(Scp_QueueCount(SCP_QUEUE_IOP_INIT), 0u);
            cls[i] = Scp().block[SCPW_ClsMode];
            runs[i] = IopInit().runs;
            // The IOP that joins works with the active IOP's settings.
            if (Scp().activeIopId != Scp().ownIopId && StateOf(Scp().ownIopId) == IOP_STATE_ACTIVE) {
                const bool second = Scp().ownIopId == kIop2;
                EXPECT_EQ(Scp().block[SCPW_CeActivityTimer], second ? 5000u : 3000u);
                EXPECT_EQ(Scp().block[SCPW_CeInterconnectDelay], second ? 7u : 4u);
            }
        }, sim::kNsPerMs);
        for (const auto& [id, n] : c.events[i]) EXPECT_EQ(Count(m.name(), id), n) << m.name() << std::hex << " 0x" << id;
        EXPECT_FALSE(m.LastBugCheck().has_value()) << m.name();
    }
    // A completed run that IOP2 joins leaves IOP1's settings in its registry too.
    if (c.states[1][1] == IOP_STATE_ACTIVE && c.active[1] == kIop1) {
        EXPECT_EQ(cls[1], cls[0]);
        EXPECT_EQ(iop2.registry().GetDword(kScp, "CeActivityTimer"), 5000u);
        EXPECT_EQ(iop2.registry().GetDword(kScp, "IlsOverride"), 1u);
        EXPECT_EQ(iop2.registry().GetDword(kScp, "CeInterconnectDelay"), 4u);  // taken without a write
    }
    if (std::string(c.name) == "JoiningWasFaulted") {
        EXPECT_EQ(iop2.registry().GetDword(kScp, "IOP2.state"), 3u);
    }
    if (std::string(c.name) == "Refused") {
        EXPECT_EQ(runs[1], 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, IopInitPair, ::testing::ValuesIn(kPairCases),
                         [](const ::testing::TestParamInfo<PairCase>& info) { return std::string(info.param.name); });

// ---- A running IOP and a scripted peer ----------------------------------------------------------------


std::vector<std::uint8_t> Message(ULONG code, ULONG bytes, std::initializer_list<ULONG> words) {
    std::vector<std::uint8_t> body(bytes);
    wire::StoreU32(body.data() + 4, code);
    std::size_t at = 8;
    for (ULONG w : words) {
        wire::StoreU32(body.data() + at, w);
        at += 4;
    }
    return body;
}

// The configuration message of a peer that matches this IOP (run on it): its block, its registered
// clients, its platform name and flags, under `id`, as the initiating side in Ready.
std::vector<std::uint8_t> MatchingConfig(ULONG id) {
    std::vector<std::uint8_t> body = Message(1, 11028, {id, IOP_STATE_READY, IOP_STATE_OFFLINE, 1});
    for (int i = 0; i < kScpBlockWords; ++i) wire::StoreU32(body.data() + 24 + 4 * i, Scp().block[i]);
    for (int n = 0; n < kMonClientCount; ++n) {
        wire::StoreU32(body.data() + 560 + 40 * n + 12, Mon().clients[n].receive != nullptr ? 0x80001000 : 0);
    }
    const UNICODE_STRING& name = Scp().cePlatformName;
    std::memcpy(body.data() + 10760, name.Buffer, name.Length);
    wire::StoreU32(body.data() + 11024, Mon().params.ProductFlags);
    return body;
}

std::vector<std::uint8_t> Status(NTSTATUS status) {
    return Message(2, 20, {kIop2, IOP_STATE_INITIALIZING, static_cast<ULONG>(status)});
}
std::vector<std::uint8_t> Active(ULONG named) { return Message(3, 20, {kIop2, IOP_STATE_INITIALIZING, named}); }
std::vector<std::uint8_t> Done() { return Message(4, 16, {kIop2, IOP_STATE_INITIALIZING}); }

constexpr ULONG kDisagreement = static_cast<ULONG>(STATUS_VLX_SCP_INIT_ACTIVE_IOP_DISAGREEMENT);
constexpr ULONG kProtocolError = static_cast<ULONG>(STATUS_VLX_SCP_INIT_PROTOCOL_ERROR);
constexpr ULONG kProtocolErrors = static_cast<ULONG>(STATUS_VLX_SCP_INIT_PROTOCOL_ERRORS);
constexpr ULONG kAcknowledged = static_cast<ULONG>(STATUS_VLX_SCP_INIT_FAILURE_ACKNOWLEDGED);

using Script = std::vector<std::vector<std::uint8_t>>;

struct ScriptCase {
    const char* name;
    // What the peer sends, each 100 ms after the one before; an empty body waits `silence` instead.
    std::function<std::vector<std::vector<std::uint8_t>>()> script;
    ULONG rounds;              // the script played this many times, each a run
    ULONG peerAfter;           // IOP 18 in this IOP's table at the end
    std::vector<ULONG> statuses;  // the status messages this IOP sent in the last round
    std::vector<std::pair<ULONG, int>> events;
    std::function<void()> setup = nullptr;  // on the IOP before the first round
    sim::TimeNs silence = 20 * kSecond;
    std::vector<ULONG> eventData = {};  // the dump word of the last 0xC7D40013, when given
};

std::ostream& operator<<(std::ostream& os, const ScriptCase& c) { return os << c.name; }

const ScriptCase kScriptCases[] = {
    {"Completes", [] { return Script{MatchingConfig(kIop2), Active(kIop1), Done()}; }, 1, IOP_STATE_READY, {},
     {{kStateEvent, 1}}},
    // Two IOPs that claim one id never reach each other by node: a crafted message.
    {"SameId", [] { return Script{MatchingConfig(kIop1), Status(STATUS_VLX_SCP_INIT_SAME_IOP_ID)}; }, 1,
     IOP_STATE_FAULTED, {static_cast<ULONG>(STATUS_VLX_SCP_INIT_SAME_IOP_ID)},
     {{static_cast<ULONG>(STATUS_VLX_SCP_INIT_SAME_IOP_ID), 1}, {kRunFailed, 1}, {kIopFaulted, 1}}},
    // The peer names itself: counted; the second time past the threshold the peer is Faulted.
    {"DisagreesOnce",
     [] { return Script{MatchingConfig(kIop2), Active(kIop2), Status(STATUS_VLX_SCP_INIT_ACTIVE_IOP_DISAGREEMENT)}; },
     1, IOP_STATE_OFFLINE, {kDisagreement}, {{kDisagreement, 1}, {kRunFailed, 1}}},
    {"DisagreesTwice",
     [] { return Script{MatchingConfig(kIop2), Active(kIop2), Status(STATUS_VLX_SCP_INIT_ACTIVE_IOP_DISAGREEMENT)}; },
     2, IOP_STATE_FAULTED, {kDisagreement}, {{kDisagreement, 2}, {kRunFailed, 2}, {kIopFaulted, 1}}},
    // A failure status where the active-IOP or the done message was awaited is acknowledged.
    {"ClientsDifferAtTheActiveWait",
     [] { return Script{MatchingConfig(kIop2), Status(STATUS_VLX_SCP_INIT_CLIENTS_DIFFER)}; }, 1,
     IOP_STATE_OFFLINE, {kAcknowledged}, {{kRunFailed, 1}}, nullptr, 20 * kSecond,
     {static_cast<ULONG>(STATUS_VLX_SCP_INIT_CLIENTS_DIFFER)}},
    {"HeldFaultedAtTheDoneWait",
     [] { return Script{MatchingConfig(kIop2), Active(kIop1), Status(STATUS_VLX_SCP_INIT_HELD_FAULTED)}; }, 1,
     IOP_STATE_OFFLINE, {kAcknowledged}, {{kRunFailed, 1}, {kStateEvent, 0}}},
    // Protocol errors: counted; past the threshold (2 here) the peer is Faulted.
    {"UnexpectedCode", [] { return Script{MatchingConfig(kIop2), Done()}; }, 1, IOP_STATE_OFFLINE,
     {kProtocolError}, {{kRunFailed, 1}, {kProtocolErrors, 0}}, nullptr, 20 * kSecond, {kProtocolErrors}},
    {"ShortActiveMessageTwice", [] { return Script{MatchingConfig(kIop2), Message(3, 16, {kIop2, 6})}; }, 2,
     IOP_STATE_FAULTED, {kProtocolError}, {{kRunFailed, 2}, {kProtocolErrors, 1}}},
    {"ShortConfiguration", [] { return Script{Message(1, 11024, {kIop2, 5, 3, 1})}; }, 1, IOP_STATE_OFFLINE,
     {kProtocolError}, {{kRunFailed, 1}}},
    {"SilenceWithTheLinkUp", [] { return Script{MatchingConfig(kIop2), std::vector<std::uint8_t>{}}; }, 1,
     IOP_STATE_OFFLINE, {kProtocolError}, {{kRunFailed, 1}}},
    // With the IOP link down silence ends the run as it stands.
    {"SilenceWithTheLinkDown", [] { return Script{MatchingConfig(kIop2), std::vector<std::uint8_t>{}}; }, 1,
     IOP_STATE_INITIALIZING, {}, {{kRunFailed, 1}},
     [] {
         TheBench().refusePaths = true;
         SetState(0x1112, LINK_STATE_OFFLINE);
     },
     20 * kSecond, {kProtocolErrors}},
    // A send refused for a route that is down: the event carries the send's status.
    {"RouteDown", [] { return Script{MatchingConfig(kIop2)}; }, 1, IOP_STATE_INITIALIZING, {}, {{kRunFailed, 1}},
     [] { TheBench().sendAnswer = STATUS_VLX_IOPX_ROUTE_UNAVAILABLE; }, 20 * kSecond,
     {static_cast<ULONG>(STATUS_VLX_IOPX_ROUTE_UNAVAILABLE)}},
};

class IopInitScripted : public ScpBenchFixture, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(IopInitScripted, TheRunningIopAnswersAsItsPeerSees) {
    const ScriptCase& c = GetParam();
    sim::Machine& iop = StartIop("IOP1", kIop1, OVIX_TWO_CES_TWO_IOPS, nullptr, [](platform::Registry& reg) {
        reg.SetDword(kScp, "IopAutoInit", 0);  // no run of its own
        montest::AddThreshold(reg, 25, "InitMasterIopIdError", 2, 1800000, 1);
        montest::AddThreshold(reg, 25, "InitRemoteProtocolError", 2, 1800000, 1);
    });
    On(iop, [&] {
        SetState(kIop1, IOP_STATE_ACTIVE);
        if (c.setup) c.setup();
    }, kSecond);
    for (ULONG round = 0; round < c.rounds; ++round) {
        Script script;
        On(iop, [&] {
            TheBench().sent.clear();
            script = c.script();
        });
        for (const auto& body : script) {
            if (body.empty()) {
                RunFor(c.silence);
                continue;
            }
            On(iop, [&body] { Deliver(body); }, 100 * sim::kNsPerMs);
        }
        RunFor(2 * kSecond);
    }
    On(iop, [&] {
        EXPECT_EQ(StateOf(kIop2), c.peerAfter);
        EXPECT_EQ(StateOf(kIop1), IOP_STATE_ACTIVE);
        EXPECT_EQ(Scp_ProtocolFlags() & SCP_PROTOCOL_IOP_INIT, 0u);
        std::vector<ULONG> statuses;
        for (const auto& body : SentWithCode(2)) statuses.push_back(Word(body, 4));
        EXPECT_EQ(statuses, c.statuses);
    }, sim::kNsPerMs);
    for (const auto& [id, n] : c.events) EXPECT_EQ(Count("IOP1", id), n) << std::hex << "0x" << id;
    if (!c.eventData.empty()) {
        const platform::EventLogRecord* failed = nullptr;
        log_ = SystemLog("IOP1");
        for (const auto& r : log_) {
            if (r.eventId == kRunFailed) failed = &r;
        }
        ASSERT_NE(failed, nullptr);
        ASSERT_GE(failed->data.size(), 4u);
        EXPECT_EQ(wire::LoadU32(failed->data.data() + failed->data.size() - 4), c.eventData[0]);
    }
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

INSTANTIATE_TEST_SUITE_P(Runs, IopInitScripted, ::testing::ValuesIn(kScriptCases),
                         [](const ::testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

// With IopInitTimers 0 a silent peer is waited for until this IOP leaves service; then the thread
// ends, releasing what is left on its queue.
TEST_F(IopInitScripted, WithoutTimersASilentPeerIsAwaitedUntilThisIopLeavesService) {
    sim::Machine& iop = StartIop("IOP1", kIop1, OVIX_TWO_CES_TWO_IOPS, nullptr, [](platform::Registry& reg) {
        reg.SetDword(kScp, "IopAutoInit", 0);
        reg.SetDword(kScp, "IopInitTimers", 0);
    });
    On(iop, [] {
        SetState(kIop1, IOP_STATE_ACTIVE);
        Deliver(MatchingConfig(kIop2));
    }, 60 * kSecond);
    On(iop, [] {
        EXPECT_NE(Scp_ProtocolFlags() & SCP_PROTOCOL_IOP_INIT, 0u);
        EXPECT_EQ(StateOf(kIop2), IOP_STATE_INITIALIZING);
        SetState(kIop1, IOP_STATE_FAULTED);
    }, 2 * kSecond);
    On(iop, [] {
        EXPECT_EQ(Scp_ProtocolFlags() & SCP_PROTOCOL_IOP_INIT, 0u);
        EXPECT_EQ(ScpSm().threads[SCP_THREAD_IOP_INIT].ends, 1u);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// A Ready IOP whose link to the peer is held down takes a peer's request in the initiating role;
// a protocol error then counts against this IOP ("InitLocalProtocolError", the peer initiating
// too), and past its threshold (1 here) this IOP marks itself Faulted.
TEST_F(IopInitScripted, AnInitiatingIopsProtocolErrorCountsAgainstItself) {
    sim::Machine& iop = StartIop(
        "IOP1", kIop1, OVIX_TWO_CES_TWO_IOPS, nullptr,
        [](platform::Registry& reg) { montest::AddThreshold(reg, 25, "InitLocalProtocolError", 1, 1800000, 1); },
        [] { TheBench().refusePaths = true; });
    On(iop, [] {
        EXPECT_EQ(StateOf(kIop1), IOP_STATE_READY);
        TheBench().sent.clear();
        Deliver(MatchingConfig(kIop2));
    }, kSecond);
    On(iop, [] {
        EXPECT_EQ(ScpSm().threads[SCP_THREAD_IOP_INIT].lastArgument, SCP_IOP_INIT_INITIATING);
        EXPECT_EQ(IopInit().lastDecision.reason, 5u);  // equal stamps, own id lower
        ASSERT_EQ(SentWithCode(3).size(), 1u);
        EXPECT_EQ(Word(SentWithCode(3)[0], 4), kIop1);
        Deliver(Done());
    }, 2 * kSecond);
    On(iop, [] {
        EXPECT_EQ(StateOf(kIop1), IOP_STATE_FAULTED);
        EXPECT_EQ(StateOf(kIop2), IOP_STATE_OFFLINE);
        ASSERT_EQ(SentWithCode(2).size(), 1u);
        EXPECT_EQ(Word(SentWithCode(2)[0], 4), kProtocolError);
        EXPECT_EQ(Scp_ProtocolFlags() & SCP_PROTOCOL_IOP_INIT, 0u);
    }, sim::kNsPerMs);
    EXPECT_EQ(Count("IOP1", kProtocolErrors), 1);
    EXPECT_EQ(Count("IOP1", kRunFailed), 1);
    EXPECT_EQ(Count("IOP1", kIopFaulted), 1);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

}  // namespace
