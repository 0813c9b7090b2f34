// The IOP initialisation protocol: the active-IOP decision both sides reach, and runs on two
// simulated IOPs (each with the transport bench of scp_bench.h) judged by what each IOP ends
// holding, the events each posts and what each keeps in its registry; crafted peer messages to a
// running IOP for the cases two real IOPs cannot produce.
#include <gtest/gtest.h>

#include <array>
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
NTSTATUS NoJoin(UCHAR, ULONG) { return STATUS_SUCCESS; }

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
    {"EqualStampsIop1Active", nullptr, nullptr, {kIop1, kIop1}, {{9, 5}, {9, 8}},
     {{{kStateEvent, 2}}, {{kStateEvent, 2}}}},
    {"LaterStampOfIop2", For(kIop2, [](platform::Registry& r) { Dword(r, kScp, "ActiveIopTimeStamp.HighPart", 1); }), nullptr,
     {kIop2, kIop2}, {{8, 9}, {5, 9}}, {{{kStateEvent, 2}}, {{kStateEvent, 2}}}},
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
     {kIop1, kIop1}, {{9, 5}, {9, 8}},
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
     {kIop1, kIop1}, {{9, 5}, {9, 8}}, {{{kStateEvent, 2}}, {{kStateEvent, 2}}}},
    {"PlatformNamesDiffer", For(kIop2, [](platform::Registry& r) { r.SetString(kScp, "CePlatformName", "Other CE Platform"); }),
     nullptr, {kIop1, kIop2}, {{1, 3}, {3, 1}},
     {{{static_cast<ULONG>(STATUS_VLX_SCP_INIT_PLATFORM_NAMES_DIFFER), 1}, {kRunFailed, 1}, {kIopFaulted, 1}},
      {{static_cast<ULONG>(STATUS_VLX_SCP_INIT_PLATFORM_NAMES_DIFFER), 1}, {kRunFailed, 1}, {kIopFaulted, 1}}}},
    {"ProductFlagsDiffer", For(kIop2, [](platform::Registry& r) { Dword(r, kMon, "ProductFlags", 1); }), nullptr,
     {kIop1, kIop2}, {{1, 3}, {3, 1}},
     {{{static_cast<ULONG>(STATUS_VLX_SCP_INIT_PRODUCT_FLAGS_DIFFER), 1}, {kRunFailed, 1}, {kIopFaulted, 1}},
      {{static_cast<ULONG>(STATUS_VLX_SCP_INIT_PRODUCT_FLAGS_DIFFER), 1}, {kRunFailed, 1}, {kIopFaulted, 1}}}},
    // IOP1 Ready with IopAutoInit 0 refuses; IOP2 goes back to Ready and opens no further run.
    {"Refused", For(kIop1, [](platform::Registry& r) { Dword(r, kScp, "IopAutoInit", 0); }), nullptr, {kIop1, kIop2},
     {{5, 3}, {3, 5}}, {{}, {{static_cast<ULONG>(STATUS_VLX_SCP_IOP_INIT_REFUSED), 1}}}},
    // IOP1 busy (another protocol's flag, and no run of its own) until 14 s: IOP2 retries every
    // 5 s and posts the busy event once; then IOP1 takes the request and the run completes.
    {"BusyThenDone", For(kIop1, [](platform::Registry& r) { Dword(r, kScp, "IopAutoInit", 0); }),
     [](ULONG id) {
         if (id == kIop1) Scp_SetProtocolFlags(SCP_PROTOCOL_CE_REMOVAL);
     },
     {kIop1, kIop1}, {{9, 5}, {9, 8}},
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
    RunFor(30 * kSecond);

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
            if (Scp().activeIopId != Scp().ownIopId && StateOf(Scp().ownIopId) == IOP_STATE_JOINING) {
                const bool second = Scp().ownIopId == kIop2;
                EXPECT_EQ(Scp().block[SCPW_CeActivityTimer], second ? 5000u : 3000u);
                EXPECT_EQ(Scp().block[SCPW_CeInterconnectDelay], second ? 7u : 4u);
            }
        }, sim::kNsPerMs);
        for (const auto& [id, n] : c.events[i]) EXPECT_EQ(Count(m.name(), id), n) << m.name() << std::hex << " 0x" << id;
        EXPECT_FALSE(m.LastBugCheck().has_value()) << m.name();
    }
    // A completed run that IOP2 joins leaves IOP1's settings in its registry too.
    if (c.states[1][1] == IOP_STATE_JOINING) {
        EXPECT_EQ(cls[1], cls[0]);
        EXPECT_EQ(iop2.registry().GetDword(kScp, "CeActivityTimer"), 5000u);
        EXPECT_EQ(iop2.registry().GetDword(kScp, "IlsOverride"), 1u);
        EXPECT_EQ(iop2.registry().GetDword(kScp, "CeInterconnectDelay"), 4u);  // taken without a write
    }
    if (std::string(c.name) == "JoiningWasFaulted") EXPECT_EQ(iop2.registry().GetDword(kScp, "IOP2.state"), 3u);
    if (std::string(c.name) == "Refused") EXPECT_EQ(runs[1], 1u);
}

INSTANTIATE_TEST_SUITE_P(Runs, IopInitPair, ::testing::ValuesIn(kPairCases),
                         [](const ::testing::TestParamInfo<PairCase>& info) { return std::string(info.param.name); });

}  // namespace
