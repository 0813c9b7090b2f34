// The operator's link actions on an Ethernet segment and on an adapter's cable, given with --at
// and in a scenario file, taken through the runner's schedule, as the test protocols at both
// ends see them at the action's virtual instant.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/ndis/tests/test_protocol.h"
#include "platform/zic/fabric.h"
#include "sim/runner/options.h"

namespace {

using namespace ndistest;
using sim::kNsPerMs;
using sim::kNsPerUs;

// Sends thirty numbered frames from one simulated station to another at a fixed pace and applies
// link actions between two of them. Each case's action texts go through either the command-line
// parser or the script reader, then into the runner's schedule before the first send. One thread
// on the sender records when each frame left. Once the run is over, the receiver's record is
// matched back to those sends, giving counts of lost, corrupted and duplicated frames, the
// latency, and the media statuses seen at each end.
constexpr sim::TimeNs kFirstSend = 20 * kNsPerMs;  // IOP1 sends one frame to IOP2 each millisecond
constexpr int kFrames = 30;
// Half a millisecond from either neighbouring send, so no frame is in doubt: frame 10 leaves at
// about 30 ms and frame 11 at about 31 ms.
constexpr sim::TimeNs kAt = 30500 * kNsPerUs;      // the action: frames 11 to 29 are sent after it
constexpr int kBefore = 11;
constexpr std::size_t kSize = 100;

constexpr sim::TimeNs kWire = sim::net::Network::kDefaultLatency;

// One row of the table, filled by position; trailing members left out take their defaults, so an
// omitted status list means that the end must see no status at all.
struct Case {
    const char* name;
    std::vector<std::string> actions;
    int arrive;                   // of the 19 frames sent after the action
    int corrupted = 0;
    int duplicated = 0;
    sim::TimeNs latency = kWire;  // of the first frame that arrives after the action
    std::vector<NDIS_STATUS> atSender = {};
    std::vector<NDIS_STATUS> atReceiver = {};
};

// The same instant as kAt in the parser's notation; the two must be changed together, and kBefore
// with them.
const std::string kAtText = "30500us:";
// A restore at 35.5 ms loses frames 11 to 15 and lets 16 to 29 through, hence 14 arrivals. A
// segment cut is indicated at both ends, a pulled cable only at its own end.
const Case kCases[] = {
    {"SegmentCut", {kAtText + "cut:IL12"}, 0, 0, 0, kWire, {NDIS_STATUS_MEDIA_DISCONNECT}, {NDIS_STATUS_MEDIA_DISCONNECT}},
    {"SegmentCutAndRestored", {kAtText + "cut:IL12", "35500us:restore:IL12"}, 14, 0, 0, kWire,
     {NDIS_STATUS_MEDIA_DISCONNECT, NDIS_STATUS_MEDIA_CONNECT}, {NDIS_STATUS_MEDIA_DISCONNECT, NDIS_STATUS_MEDIA_CONNECT}},
    {"SegmentCorruptsTheNext", {kAtText + "corrupt:IL12"}, 19, 1},
    {"SegmentDuplicatesTheNext", {kAtText + "duplicate:IL12"}, 19, 0, 1},
    {"SegmentLosesEverything", {kAtText + "loss=100:IL12"}, 0},
    {"SegmentDelays", {kAtText + "delay=1ms:IL12"}, 19, 0, 0, kWire + kNsPerMs},
    {"SendersCablePulled", {kAtText + "cut:IOP1-IL12"}, 0, 0, 0, kWire, {NDIS_STATUS_MEDIA_DISCONNECT}},
    {"ReceiversCablePulledAndBack", {kAtText + "cut:IOP2-IL12", "35500us:restore:IOP2-IL12"}, 14, 0, 0, kWire, {},
     {NDIS_STATUS_MEDIA_DISCONNECT, NDIS_STATUS_MEDIA_CONNECT}},
    {"SendersCableCorruptsTheNext", {kAtText + "corrupt:IOP1-IL12"}, 19, 1},
    {"ReceiversCableDuplicatesTheNext", {kAtText + "duplicate:IOP2-IL12"}, 19, 0, 1},
    {"ReceiversCableLosesEverything", {kAtText + "loss=100:IOP2-IL12"}, 0},
    {"SendersCableDelays", {kAtText + "delay=1ms:IOP1-IL12"}, 19, 0, 0, kWire + kNsPerMs},
};

// The platform calls of a send and the receiving DPC take a little of the processors' time.
constexpr sim::TimeNs kSlack = kNsPerUs;

class NetActions : public NetFixture, public ::testing::WithParamInterface<std::tuple<Case, bool>> {
protected:
    NetActions() : fabric_(world()) {}

    // The actions as vlxsim takes them, from --at options or from a scenario file.
    std::vector<vlxsim::Action> Parse(const std::vector<std::string>& ats, bool fromScript) {
        std::vector<vlxsim::Action> actions;
        std::string error;
        if (fromScript) {
            const auto file = dir() / "scenario.txt";
            std::ofstream out(file);
            for (std::string at : ats) {
                // Turns "30500us:cut:IL12" into the script line "30500us cut IL12".
                for (char& c : at) c = c == ':' ? ' ' : c;
                out << at << "\n";
            }
            // Closing flushes the buffered lines, which the reader needs when it opens the file by
            // name.
            out.close();
            EXPECT_TRUE(vlxsim::ReadScript(file.string(), actions, error)) << error;
        } else {
            std::vector<std::string> args = {"vlxsim"};
            for (const std::string& at : ats) {
                args.push_back("--at");
                args.push_back(at);
            }
            std::vector<char*> argv;
            // The pointers refer to the strings in args, so they are taken only after the last
            // push_back; a later reallocation would leave them dangling.
            for (std::string& a : args) argv.push_back(a.data());
            vlxsim::Options options;
            EXPECT_TRUE(vlxsim::ParseOptions(static_cast<int>(argv.size()), argv.data(), options, error)) << error;
            actions = options.actions;
        }
        return actions;
    }

    platform::zic::Fabric fabric_;
};

TEST_P(NetActions, IsSeenByTheTestProtocolsAtItsInstant) {
    const auto& [c, fromScript] = GetParam();
    sim::Machine& a = Station("IOP1", 1, "IL12");
    sim::Machine& b = Station("IOP2", 2, "IL12");
    TestBinding sender, receiver;
    Bind(a, sender, NDIS_PACKET_TYPE_DIRECTED);
    Bind(b, receiver, NDIS_PACKET_TYPE_DIRECTED);
    vlxsim::ScheduleActions(world(), fabric_, &net_, Parse(c.actions, fromScript));
    // Binding may use up virtual time; the wait on the next line needs a positive remainder.
    ASSERT_LT(Now(), kFirstSend);
    RunFor(kFirstSend - Now());
    std::vector<sim::TimeNs> sentAt(kFrames);
    Spawn(a, 8, [&] {
        for (int seed = 0; seed < kFrames; ++seed) {
            sentAt[seed] = ndistest::Now();
            Send(sender, MakeFrame(Mac(2), Mac(1), kSize, seed));
            LARGE_INTEGER due;
            // A negative due time is relative, in units of 100 ns. It is worked out from the fixed
            // timetable, so the time spent sending does not add up: 300 ns after 20 ms, the wait
            // is 9997 units.
            due.QuadPart = -static_cast<LONGLONG>((kFirstSend + (seed + 1) * kNsPerMs - ndistest::Now()) / 100);
            KeDelayExecutionThread(KernelMode, FALSE, &due);
        }
    });
    // Runs to about 60 ms. The sending thread's last wait ends near 50 ms, so it has finished with
    // the locals it captured by reference.
    RunFor(kFrames * kNsPerMs + 10 * kNsPerMs);

    std::vector<int> copies(kFrames, 0);
    std::vector<std::pair<int, sim::TimeNs>> late;  // frames sent after the action: seed, latency
    int before = 0, corrupted = 0;
    for (const Rx& rx : receiver.rx) {
        int seed = -1, diff = 1 << 20;
        // Finds the sent frame nearest in content, since a corrupted one equals none exactly. One
        // differing byte counts as corruption; more fails the test.
        for (int s = 0; s < kFrames; ++s) {
            const Bytes f = MakeFrame(Mac(2), Mac(1), kSize, s);
            int d = 0;
            for (std::size_t i = 0; i < kSize && i < rx.frame.size(); ++i) d += f[i] != rx.frame[i];
            if (d < diff) {
                seed = s;
                diff = d;
            }
        }
        ++copies[seed];
        corrupted += diff == 1;
        EXPECT_LE(diff, 1);
        const sim::TimeNs latency = rx.at - sentAt[seed];
        if (seed < kBefore) {
            before += diff == 0;
            EXPECT_GE(latency, kWire) << "frame " << seed;
            EXPECT_LT(latency, kWire + kSlack) << "frame " << seed;
        } else {
            late.push_back({seed, latency});
        }
    }
    EXPECT_EQ(before, kBefore);
    int arrived = 0, duplicated = 0;
    for (int s = kBefore; s < kFrames; ++s) {
        // Counts distinct frames, so a duplicated one still adds one here and shows only in the
        // next count.
        arrived += copies[s] > 0;
        duplicated += copies[s] > 1;
    }
    EXPECT_EQ(arrived, c.arrive);
    EXPECT_EQ(corrupted, c.corrupted);
    EXPECT_EQ(duplicated, c.duplicated);
    // Empty when everything after the action is lost. Otherwise the front is the first in order of
    // receipt, which is frame 16 in the restored cases.
    if (!late.empty()) {
        EXPECT_GE(late.front().second, c.latency);
        EXPECT_LT(late.front().second, c.latency + kSlack);
        // A corruption or duplication is of the first frame after the instant.
        if (c.corrupted != 0 || c.duplicated != 0) {
            EXPECT_EQ(late.front().first, kBefore);
        }
    }
    auto statuses = [](const TestBinding& t) {
        std::vector<NDIS_STATUS> s;
        for (const Event& e : t.statuses) s.push_back(e.status);
        return s;
    };
    EXPECT_EQ(statuses(sender), c.atSender);
    EXPECT_EQ(statuses(receiver), c.atReceiver);
    for (const TestBinding* t : {&sender, &receiver}) {
        if (!t->statuses.empty()) {
            // Only the first status is timed; a later restore is checked by its place in the list
            // above.
            EXPECT_GE(t->statuses.front().at, kAt);
            EXPECT_LT(t->statuses.front().at, kAt + kSlack);
        }
    }
}

// Runs every row twice, by option and by script; the suffix keeps the two test names distinct.
INSTANTIATE_TEST_SUITE_P(OnSegmentsAndCables, NetActions, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "FromScript" : "FromAt");
                         });

}  // namespace
