// A CE workload whose transactions go to a client that no IOP registered (the firmware model's
// data workload, client 41), 200 a second in each of its three classes for a minute. Each IOP
// answers every one, and its fault handler hears of them only until the "Unknown IOP Client"
// threshold is reached: both IOPs stay Active with both CEs, go on handling and posting their own
// fault events, and their fault handlers are idle most of the time.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "include/ids.h"
#include "sim/dataclient/data_client.h"
#include "sim/runner/tests/running_system.h"
#include "src/mon/fh/fh.h"

namespace {

constexpr sim::TimeNs kSecond = sim::kNsPerSec;
constexpr ULONG kRequestsPerSecond = 3 * 200;  // 200 in each class
// The most of its time an IOP's fault handler may spend running while the flood lasts, and once
// the threshold holds the reports back.
constexpr double kMostBusyShare = 0.05;
constexpr double kMostBusyShareHeld = 0.005;

class UnknownClientFlood : public vlxtest::RunningSystem, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    UnknownClientFlood() : RunningSystem(GetParam()) {}

    struct FhReading {
        ULONGLONG busy = 0;  // 100 ns, the run under way included
        ULONGLONG at = 0;    // the IOP's interrupt time
        ULONG requests = 0;
        ULONG held = 0;
    };

    FhReading Read(int iop) {
        struct Reading {
            FhReading r;
            bool read = false;
        };
        auto reading = std::make_shared<Reading>();
        Spawn(*world().FindMachine(kIopName[iop]), 8, [reading] {
            const FhState& fh = Fh();
            FhReading& r = reading->r;
            r.at = KeQueryInterruptTime();
            r.busy = fh.busyTime + (fh.busyDepth != 0 && r.at > fh.busySince ? r.at - fh.busySince : 0);
            r.requests = fh.unknownClientRequests;
            r.held = fh.unknownClientHeld;
            reading->read = true;
        });
        EXPECT_TRUE(RunUntil([&] { return reading->read; })) << kIopName[iop] << " never ran the reading thread";
        return reading->r;
    }

    std::size_t LinesSince(std::size_t from, const std::string& machine, const std::string& text) const {
        const auto& t = world_->Timeline();
        std::size_t n = 0;
        for (std::size_t i = from; i < t.size(); ++i) n += t[i].machine == machine && t[i].text.find(text) != std::string::npos;
        return n;
    }
};

TEST_P(UnknownClientFlood, IopsServeOnPostTheirEventsAndTheirFaultHandlersStayMostlyIdle) {
    // Without the stand-in that answers the workload's client on the IOPs.
    ASSERT_NO_FATAL_FAILURE(StartRunning([](const std::string&, platform::Registry& reg) {
        StopServices(reg, {dataclient::kServiceName});
    }));
    FhReading at[3][2];  // flood start, 5 s in, 45 s in; per IOP
    for (int i = 0; i < 2; ++i) at[0][i] = Read(i);
    for (const char* ce : {"CE1", "CE2"}) Act("model.DataWorkload=200", ce);
    // The spans are the point: the fault handlers' busy shares are measured over them.
    RunFor(5 * kSecond);
    for (int i = 0; i < 2; ++i) at[1][i] = Read(i);
    RunFor(40 * kSecond);
    for (int i = 0; i < 2; ++i) at[2][i] = Read(i);

    // For the flood's last 15 s the CEs also send damaged priority messages, one a second: fault
    // events that each IOP must still analyse, write to its history and post.
    const std::size_t timelineAt = world().Timeline().size();
    std::size_t historyAt[2];
    for (int i = 0; i < 2; ++i) historyAt[i] = History(i).size();
    for (const char* ce : {"CE1", "CE2"}) {
        Act("model.PriorityFault=bad-header", ce);
        Act("model.PriorityInterval=1s", ce);
    }
    RunFor(15 * kSecond);

    const auto share = [](const FhReading& from, const FhReading& to) {
        return static_cast<double>(to.busy - from.busy) / static_cast<double>(to.at - from.at);
    };
    for (int i = 0; i < 2; ++i) {
        const FhReading end = Read(i);
        const ULONG requests = end.requests - at[0][i].requests;
        std::printf("%s, seed %llu: %lu unknown-client requests, %lu held back; fault handler busy %.3f%% of the "
                    "flood's first 45 s, %.3f%% from 5 s to 45 s\n",
                    kIopName[i], static_cast<unsigned long long>(GetParam()), static_cast<unsigned long>(requests),
                    static_cast<unsigned long>(end.held - at[0][i].held), 100.0 * share(at[0][i], at[2][i]),
                    100.0 * share(at[1][i], at[2][i]));
        EXPECT_GE(requests, 55 * kRequestsPerSecond) << kIopName[i] << ": the flood did not reach it";
        // The threshold's first requests are analysed and agreed with the peer, each run holding
        // the IOP for the entry phase's wait; from then on the fault handler hears of none.
        EXPECT_LT(share(at[0][i], at[2][i]), kMostBusyShare) << kIopName[i];
        EXPECT_LT(share(at[1][i], at[2][i]), kMostBusyShareHeld) << kIopName[i];
        for (ULONG e : {ELEMENT_ID_IOP1, ELEMENT_ID_IOP2}) EXPECT_EQ(State(i, e), IOP_STATE_ACTIVE) << kIopName[i];
        for (ULONG e : {ELEMENT_ID_CE1, ELEMENT_ID_CE2}) EXPECT_EQ(State(i, e), CE_STATE_ACTIVE) << kIopName[i];
        EXPECT_GE(LinesSince(timelineAt, kIopName[i], "event 0x47E60006"), 10u) << kIopName[i] << " stopped posting its fault events";
        EXPECT_GE(History(i).size(), historyAt[i] + 10) << kIopName[i] << " stopped writing its history";
    }
    for (const char* ce : {"CE1", "CE2"}) {
        EXPECT_TRUE(world().FindMachine(ce)->IsRunning()) << ce;
        EXPECT_EQ(LinesSince(timelineFrom_, ce, "restarts"), 0u) << ce;
        EXPECT_EQ(LinesSince(timelineFrom_, ce, "leaves its IOP set"), 0u) << ce;
    }
    for (const char* iop : kIopName) EXPECT_EQ(LinesSince(timelineFrom_, iop, "REMOVED"), 0u) << iop;
}

INSTANTIATE_TEST_SUITE_P(Seeds, UnknownClientFlood, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info) { return "seed" + std::to_string(info.param); });

}  // namespace
