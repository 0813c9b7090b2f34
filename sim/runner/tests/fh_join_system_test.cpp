// The fault handlers' join handshake between the two IOPs of the default system, over the IOP link
// the SCPs bring into service: IOP1's merge asks IOP2's fault handler to join, as the merge thread
// calls it, and both come out with one generation and their datagram communication enabled. With
// IOP2 gone the join times out.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "include/ids.h"
#include "include/status.h"
#include "platform/registry/registry.h"
#include "sim/runner/system_folder.h"
#include "sim/runner/tests/system_fixture.h"
#include "src/mon/fh/fh.h"
#include "src/mon/fh/fhcomms.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/tests/fh_saved_decision.h"

namespace {

namespace fs = std::filesystem;

// What one IOP's fault handler shows of the handshake.
struct FhSeen {
    FhGeneration generation;
    bool peerCommsEnabled = false;
    ULONG ownSequence = 0;
    ULONG failures = 0;
};

class FhJoinSystem : public vlxtest::SystemFixture,
                     public ::testing::WithParamInterface<std::tuple<std::uint64_t, int>> {
protected:
    FhJoinSystem() : SystemFixture(std::get<0>(GetParam())) {}

    // The default system with the CEs left unbooted and IOPs of `processors` processors, run until
    // the IOP link is in service.
    void Start(int processors) {
        ASSERT_NO_FATAL_FAILURE(MakeSystem([](const std::string&, platform::Registry& reg) { LeaveCesUnbooted(reg); }));
        StartSystem({}, {}, true, [&] {
            for (const char* iop : {"IOP1", "IOP2"}) world().FindMachine(iop)->SetProcessorCount(processors);
        });
        // Until IOP2 has joined: both IOPs Active on each, IOP1's join request answered and
        // taken, and each taking the other's datagrams.
        auto inService = std::make_shared<std::array<bool, 2>>();
        ASSERT_TRUE(RunUntil([&] {
            if ((*inService)[0] && (*inService)[1]) return true;
            for (int i = 0; i < 2; ++i) {
                Spawn(*world().FindMachine(i == 0 ? "IOP1" : "IOP2"), 8, [inService, i] {
                    const FhState& fh = Fh();
                    const bool answered = i == 0 ? fh.comms.repliesTaken != 0 : fh.comms.requestsAnswered != 0;
                    (*inService)[i] = answered && fh.dpcComms.peerCommsEnabled &&
                                      Mon_StateOf(ELEMENT_ID_IOP1) == IOP_STATE_ACTIVE &&
                                      Mon_StateOf(ELEMENT_ID_IOP2) == IOP_STATE_ACTIVE;
                });
            }
            return false;
        }, 30 * sim::kNsPerSec));
    }

    void On(const std::string& iop, std::function<void()> body) {
        Spawn(*world().FindMachine(iop), 8, std::move(body));
        RunFor(sim::kNsPerMs);
    }

    FhSeen Seen(const std::string& iop) {
        auto s = std::make_shared<FhSeen>();
        On(iop, [s] {
            const FhState& fh = Fh();
            *s = FhSeen{fh.generation, fh.dpcComms.peerCommsEnabled, fh.sequences[fh.iop.ownIndex].sequence[0], 0};
            for (ULONG n : fh.comms.failures) s->failures += n;
        });
        return *s;
    }

    // IOP2 as the merge finds the IOP it brings in: joining, not yet in service.
    void MakeIop2Joining() {
        On("IOP2", [] {
            Iopx_RunSynchronized([](PVOID) -> BOOLEAN {
                Mon_SetElementState(ELEMENT_ID_IOP2, IOP_STATE_JOINING);
                return TRUE;
            }, nullptr);
        });
    }

    // IOP1's join of IOP2, as the merge thread makes it, run until it has returned (for `limit`
    // at most); answers the status and how long it took.
    std::pair<NTSTATUS, sim::TimeNs> Join(sim::TimeNs limit) {
        struct Call {
            bool done = false;
            NTSTATUS result = 0xFFFFFFFF;
            sim::TimeNs started = 0, ended = 0;
        };
        auto call = std::make_shared<Call>();
        Spawn(*world().FindMachine("IOP1"), 8, [this, call] {
            call->started = Now();
            call->result = FhCommsJoinPeer(ELEMENT_ID_IOP2);
            call->ended = Now();
            call->done = true;
        });
        EXPECT_TRUE(RunUntil([&] { return call->done; }, limit)) << "the join did not return";
        return {call->result, call->ended - call->started};
    }
};

TEST_P(FhJoinSystem, BothIopsEndWithOneGenerationAndTheirDatagramsEnabled) {
    Start(std::get<1>(GetParam()));
    // IOP2 joined after the initialisation; IOP1's merge asked its fault handler to join once.
    const FhSeen iop1 = Seen("IOP1");
    const FhSeen iop2 = Seen("IOP2");
    ULONG repliesTaken = 0, requestsAnswered = 0;
    On("IOP1", [&] { repliesTaken = Fh().comms.repliesTaken; });
    On("IOP2", [&] { requestsAnswered = Fh().comms.requestsAnswered; });
    EXPECT_EQ(repliesTaken, 1u);
    EXPECT_EQ(requestsAnswered, 1u);
    EXPECT_EQ(iop1.generation, iop2.generation);
    EXPECT_TRUE(iop1.peerCommsEnabled);
    EXPECT_TRUE(iop2.peerCommsEnabled);
    EXPECT_EQ(iop1.failures + iop2.failures, 0u);
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_FALSE(world().FindMachine(iop)->LastBugCheck().has_value()) << iop;
    }

    // A later join moves IOP2's generation one on again, and IOP1 adopts it.
    MakeIop2Joining();
    const auto [result, took] = Join(5 * sim::kNsPerSec);
    EXPECT_EQ(result, STATUS_SUCCESS);
    EXPECT_LT(took, 100 * sim::kNsPerMs);
    const FhSeen iop1After = Seen("IOP1");
    const FhSeen iop2After = Seen("IOP2");
    EXPECT_EQ(iop1After.generation, iop2After.generation);
    EXPECT_EQ(iop2After.generation,
              (FhGeneration{iop2.generation.systemTime, iop2.generation.timeStampLow, iop2.generation.one + 1}));
    EXPECT_EQ(iop1After.ownSequence, 0u);
    EXPECT_EQ(iop2After.ownSequence, 0u);
}

// IOP2 powered off: no reply comes, and the join gives up after "JOIN WAIT TMO" with IOP1 as it was.
TEST_P(FhJoinSystem, WithThePeerPoweredOffTheJoinTimesOut) {
    Start(std::get<1>(GetParam()));
    const FhSeen before = Seen("IOP1");
    world().FindMachine("IOP2")->PowerOff();
    const auto [result, took] = Join(20 * sim::kNsPerSec);
    EXPECT_EQ(result, STATUS_VLX_FH_JOIN_TIMEOUT);
    EXPECT_GE(took, 5 * sim::kNsPerSec);
    EXPECT_LT(took, 5 * sim::kNsPerSec + 100 * sim::kNsPerMs);
    const FhSeen after = Seen("IOP1");
    EXPECT_EQ(after.generation, before.generation);
    EXPECT_TRUE(world().FindMachine("IOP1")->IsRunning());
}

// A join while IOP2's fault handler has a datagram exchange open: IOP1 takes none of IOP2's
// datagrams, so IOP2's wait for the replies to its decision, and the resending of its datagrams,
// go on when IOP1's merge asks it to join. The join ends the exchange before it changes the
// generation: the exchange is written to IOP2's history, both IOPs come out with one generation,
// and no datagram of the old generation is sent again (one that was found itself stale and
// stopped IOP2).
TEST_P(FhJoinSystem, AJoinDuringAnOpenDatagramExchangeEndsItAndStopsNeitherIop) {
    Start(std::get<1>(GetParam()));
    On("IOP1", [] { Fh().dpcComms.peerCommsEnabled = false; });
    On("IOP2", [] { montest::HandDecisionToExchange(); });
    auto opened = std::make_shared<bool>(false);
    On("IOP2", [opened] { *opened = Fh().dpcComms.exchange != nullptr; });
    ASSERT_TRUE(*opened);
    On("IOP1", [] { Fh().dpcComms.peerCommsEnabled = true; });

    MakeIop2Joining();
    const auto [result, took] = Join(5 * sim::kNsPerSec);
    EXPECT_EQ(result, STATUS_SUCCESS);
    auto closed = std::make_shared<bool>(false);
    On("IOP2", [closed] { *closed = Fh().dpcComms.exchange == nullptr && Fh().dpcComms.waiting == nullptr; });
    EXPECT_TRUE(*closed);
    EXPECT_EQ(Seen("IOP1").generation, Seen("IOP2").generation);
    // Past the time the exchange's datagrams would have been sent again (its MAX TIME and more):
    // the span is the point.
    RunFor(5 * sim::kNsPerSec);
    for (const char* iop : {"IOP1", "IOP2"}) {
        EXPECT_TRUE(world().FindMachine(iop)->IsRunning()) << iop;
        EXPECT_FALSE(world().FindMachine(iop)->LastBugCheck().has_value()) << iop;
    }
    EXPECT_EQ(Seen("IOP1").generation, Seen("IOP2").generation);
}

// Seed and processors per IOP: one single-processor run, then two-processor IOPs under several
// seeds, since the reply is taken on one processor while the merge thread waits on another.
INSTANTIATE_TEST_SUITE_P(SeedsAndProcessors, FhJoinSystem,
                         ::testing::Values(std::make_tuple(std::uint64_t{1}, 1), std::make_tuple(std::uint64_t{2}, 2),
                                           std::make_tuple(std::uint64_t{3}, 2), std::make_tuple(std::uint64_t{4}, 2),
                                           std::make_tuple(std::uint64_t{5}, 2)),
                         [](const ::testing::TestParamInfo<std::tuple<std::uint64_t, int>>& info) {
                             return "Seed" + std::to_string(std::get<0>(info.param)) + "Processors" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
