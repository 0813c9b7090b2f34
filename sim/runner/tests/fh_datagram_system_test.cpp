// The datagram agreement deciding on the default system (two IOPs joined by the merge, the
// datagrams over the Ethernet datagram service): when the FHCTL messages between the IOPs' fault
// handlers are lost, each IOP's agreement run decides alone, and the datagram exchange that follows
// confirms the decision. Both histories then hold the peer's callout list, both decisions and the
// acknowledgement, and a summary with every mask naming both IOPs, and both IOPs carry out the same
// callout set; datagrams lost on the Ethernet segments are sent again; with the peer powered off
// an IOP completes its exchange alone and goes on. Several seeds, since both IOPs race into the
// same event.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "include/fherr.h"
#include "include/ids.h"
#include "include/wire.h"
#include "sim/runner/options.h"
#include "sim/runner/system_folder.h"
#include "sim/runner/tests/fh_history.h"
#include "sim/runner/tests/running_system.h"
#include "src/mon/fh/fh.h"
#include "src/mon/mon/mon.h"

namespace {

using vlxtest::Ed;
using vlxtest::FhEvent;

constexpr USHORT kBothIops = 0x30;  // IOP 17 and IOP 18 as element bits
constexpr USHORT kIopBit[2] = {0x10, 0x20};
// Descriptor offsets of the fault context's event summary: the IOPs that entered, and those that
// agreed.
constexpr ULONG kEntered = 156;
constexpr ULONG kAgreeing = 504;
// A received datagram's descriptor: the datagram follows the head, its data 96 bytes in.
constexpr ULONG kDatagramData = kFhEdHeadBytes + 96;

// What an IOP's history holds of the datagram agreement since Start.
struct Exchanges {
    std::vector<USHORT> ids;                   // every descriptor's id, in order
    // Each exchange summary's data: u16 0, then the masks of the communication errors, the callout
    // lists, the first and second decisions and the acknowledgements.
    std::vector<std::vector<UCHAR>> summaries;
    std::vector<ULONG> peerCalloutSets;         // the callout set of each peer's second decision taken
    FhEvent reported;                           // the first event that went through the agreement
    std::size_t Count(USHORT id) const { return std::count(ids.begin(), ids.end(), id); }
};

class FhDatagramSystem : public vlxtest::RunningSystem, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    FhDatagramSystem() : RunningSystem(GetParam()) {}

    void Start() { ASSERT_NO_FATAL_FAILURE(StartRunning()); }

    sim::Machine& Iop(int i) { return *world().FindMachine(kIopName[i]); }

    // Runs `body` on a test thread of IOP `i` and lets it finish.
    void OnIop(int i, std::function<void()> body) {
        Spawn(Iop(i), 8, std::move(body));
        RunFor(sim::kNsPerMs);
    }
    // The FHCTL messages between the fault handlers lost from now on: each IOP sends them only to
    // itself and the CE pair.
    void LoseFhctl(std::initializer_list<int> iops) {
        for (int i : iops) OnIop(i, [] { Fh().testHooks.dropFhctlToPeer = true; });
    }

    Exchanges Look(int iop) const {
        Exchanges x;
        const std::vector<FhEvent> all = History(iop);
        for (std::size_t i = historyBefore_[iop]; i < all.size(); ++i) {
            if (all[i].Agreed() && x.reported.eds.empty()) x.reported = all[i];
            for (const Ed& d : all[i].eds) {
                x.ids.push_back(d.id);
                if (d.id == FHERR_DPC_COMMS_SUMMARY && d.bytes.size() >= kFhEdHeadBytes + 12) {
                    x.summaries.emplace_back(d.bytes.begin() + kFhEdHeadBytes, d.bytes.begin() + kFhEdHeadBytes + 12);
                }
                if (d.id == FHERR_DPC_COMMS_DU2 && d.bytes.size() >= kDatagramData + 16) {
                    x.peerCalloutSets.push_back(d.U32(kDatagramData + 4));
                }
            }
        }
        return x;
    }
    // Until each of `iops` has written the summary of a datagram exchange since Start (its history
    // read again whenever the IOP announces a written event).
    bool RunUntilSummarised(std::initializer_list<int> iops, sim::TimeNs limit = 30 * sim::kNsPerSec) {
        std::size_t written[2] = {0, 0};
        bool done[2] = {false, false};
        return RunUntil([&] {
            bool all = true;
            for (int i : iops) {
                const std::size_t w = Lines(kIopName[i], "event 0x47E6000E");
                if (!done[i] && w != written[i]) {
                    written[i] = w;
                    done[i] = !Look(i).summaries.empty();
                }
                all = all && done[i];
            }
            return all;
        }, limit);
    }

    struct Dgram {
        ULONG retransmissions = 0, fhctlDropped = 0;
        bool closed = false;
    };
    Dgram DatagramState(int iop) {
        auto d = std::make_shared<Dgram>();
        OnIop(iop, [d] {
            const FhState& fh = Fh();
            d->retransmissions = fh.dpcComms.retransmissions;
            d->fhctlDropped = fh.testHooks.fhctlDropped;
            d->closed = fh.dpcComms.exchange == nullptr && fh.dpcComms.waiting == nullptr;
        });
        return *d;
    }

    // What both IOPs show once the fault both saw, with the FHCTL messages lost, has been dealt
    // with: each decided alone (the peer entered nothing, none agreed), and a datagram exchange
    // confirmed each decision (the IOP whose link recheck finds the cable gone runs a second
    // event, and the peer joins its exchange): in each, the peer's callout list, decisions and
    // acknowledgement taken once, no sequence error, and a summary whose masks name both IOPs
    // with no communication error. Both carried out the same callout sets, exchange by exchange.
    // With `acksMayBeLost` (datagrams lost on the segments), an exchange whose acknowledgement
    // (sent once, never again) was lost ends without it on the IOP that awaited it.
    void ExpectConfirmedByDatagrams(bool acksMayBeLost = false) {
        Exchanges x[2];
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(kIopName[i]);
            x[i] = Look(i);
            EXPECT_TRUE(Iop(i).IsRunning());
            EXPECT_FALSE(Iop(i).LastBugCheck().has_value());
            ASSERT_FALSE(x[i].reported.eds.empty()) << "no agreed event";
            const Ed& context = x[i].reported.Context();
            EXPECT_EQ(context.U16(kEntered) & kBothIops, kIopBit[i]);
            EXPECT_EQ(context.U16(kAgreeing), 0u);
            const std::size_t exchanges = x[i].summaries.size();
            ASSERT_GE(exchanges, 1u);
            for (USHORT id : {FHERR_DPC_COMMS_CALLOUT, FHERR_DPC_COMMS_DU1, FHERR_DPC_COMMS_DU2}) {
                EXPECT_EQ(x[i].Count(id), exchanges) << id;
            }
            if (!acksMayBeLost) {
                EXPECT_EQ(x[i].Count(FHERR_DPC_COMMS_DU2_ACK), exchanges);
            }
            EXPECT_EQ(x[i].Count(FHERR_DPC_COMMS_SEQUENCE_ERROR), 0u);
            EXPECT_EQ(x[i].Count(FHERR_DPC_COMMS_UNRECOGNIZED_PACKET), 0u);
            for (const std::vector<UCHAR>& summary : x[i].summaries) {
                const UCHAR* s = summary.data();
                EXPECT_EQ(wire::LoadU16(s + 2), 0u);  // no communication error
                for (ULONG at = 4; at <= 8; at += 2) EXPECT_EQ(wire::LoadU16(s + at), kBothIops) << "mask at " << at;
                const USHORT acks = wire::LoadU16(s + 10);
                EXPECT_TRUE(acks == kBothIops || (acksMayBeLost && acks == kIopBit[i])) << acks;
            }
            const Dgram d = DatagramState(i);
            EXPECT_GT(d.fhctlDropped, 0u);
            EXPECT_TRUE(d.closed);
        }
        // Each took the other's second decisions: the same callout sets, the first (the cable's
        // event) taking an element out.
        EXPECT_EQ(x[0].summaries.size(), x[1].summaries.size());
        EXPECT_EQ(x[0].peerCalloutSets, x[1].peerCalloutSets);
        ASSERT_FALSE(x[0].peerCalloutSets.empty());
        EXPECT_NE(x[0].peerCalloutSets[0], 0u);
    }

};

// The cable between CE1 and IOP2 cut: the cards at both ends raise their records, so both IOPs'
// fault handlers see the fault; with the FHCTL messages between them lost, the datagrams decide.
TEST_P(FhDatagramSystem, WithTheFhctlMessagesLostTheDatagramAgreementDecides) {
    ASSERT_NO_FATAL_FAILURE(Start());
    LoseFhctl({0, 1});
    ASSERT_NO_FATAL_FAILURE(Act("cut", "CE1-IOP2"));
    ASSERT_TRUE(RunUntilSummarised({0, 1}));
    // The second event's exchange, when the recheck finds the cable gone. A span: whether that
    // event comes is not known beforehand, so no condition marks the end.
    RunFor(10 * sim::kNsPerSec);
    ExpectConfirmedByDatagrams();
    // Nothing was lost on the Ethernet segments, so nothing was sent again.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(DatagramState(i).retransmissions, 0u) << kIopName[i];
}

// Half the frames on both Ethernet segments lost while the exchanges run (each datagram goes over
// both): the datagrams the peer's table does not show received are sent again, and the exchanges
// complete as without the loss.
TEST_P(FhDatagramSystem, DatagramsLostOnTheEthernetSegmentsAreSentAgain) {
    ASSERT_NO_FATAL_FAILURE(Start());
    LoseFhctl({0, 1});
    for (const char* segment : {"IL12", "LAN"}) ASSERT_NO_FATAL_FAILURE(Act("loss=50", segment));
    ASSERT_NO_FATAL_FAILURE(Act("cut", "CE1-IOP2"));
    ASSERT_TRUE(RunUntilSummarised({0, 1}));
    RunFor(10 * sim::kNsPerSec);  // as above: a second event may or may not come
    for (const char* segment : {"IL12", "LAN"}) ASSERT_NO_FATAL_FAILURE(Act("loss=0", segment));
    // An exchange still open then (a second event's, or one whose acknowledgement was lost and
    // which ends at the missing-datagram time-out) is waited for.
    ASSERT_TRUE(RunUntil([&] { return DatagramState(0).closed && DatagramState(1).closed; }, 30 * sim::kNsPerSec));
    ExpectConfirmedByDatagrams(true);
    EXPECT_GT(DatagramState(0).retransmissions + DatagramState(1).retransmissions, 0u);
}

// IOP2 powered off as the operator does it (`--at TIME:power-off:IOP2`): both CE cards raise
// their records for its card, whose status shows IOP2's power gone. IOP1's fault handler removes
// IOP2 in that first event, long before its heartbeats are missed, and seeks the datagram
// agreement on the decision; the exchange runs out of tries, ends alone, and IOP1 goes on.
TEST_P(FhDatagramSystem, WithThePeerPoweredOffAnIopCompletesItsExchangeAlone) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Act("power-off", "IOP2"));
    // Removed within the first event: well inside the heartbeats' CircuitTimeout (12 s).
    ASSERT_TRUE(RunUntil([&] { return Lines("IOP1", "event 0x47D40010") != 0; }, 2 * sim::kNsPerSec));
    ASSERT_TRUE(RunUntilSummarised({0}));
    // The removal's exchange: its tries run out ("DPC COMMS RETRY COUNT" x "PACKET TMO TIME").
    ASSERT_TRUE(RunUntil([&] { return DatagramState(0).closed; }, 30 * sim::kNsPerSec));
    const Exchanges x = Look(0);
    ASSERT_EQ(x.summaries.size(), 1u);
    for (const std::vector<UCHAR>& summary : x.summaries) {
        const UCHAR* s = summary.data();
        EXPECT_EQ(wire::LoadU16(s + 4), kIopBit[0]);  // only its own callout list
        EXPECT_EQ(wire::LoadU16(s + 10), 0u);         // no acknowledgement
    }
    EXPECT_EQ(x.Count(FHERR_DPC_COMMS_CALLOUT), 0u);
    sim::Machine& iop1 = Iop(0);
    EXPECT_TRUE(iop1.IsRunning());
    EXPECT_FALSE(iop1.LastBugCheck().has_value());
    EXPECT_TRUE(DatagramState(0).closed);
    EXPECT_EQ(State(0, ELEMENT_ID_IOP1), IOP_STATE_ACTIVE);
    EXPECT_NE(State(0, ELEMENT_ID_IOP2), IOP_STATE_ACTIVE);
}

INSTANTIATE_TEST_SUITE_P(Seeds, FhDatagramSystem, ::testing::Values(1u, 2u, 3u), ::testing::PrintToStringParamName());

}  // namespace
