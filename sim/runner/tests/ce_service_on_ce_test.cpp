// The stand-in of the CEs' system-management service on a CE whose own operating system runs: a
// driver of that CE, client 15 of its transport, whose report (181026) leaves the CE as a one-way
// transaction to the monitor's provider, after its delay and then every interval, and whose
// question whether the CE operating system is to shut down is a request to the IOPs' service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "include/sm_request.h"
#include "include/transaction.h"
#include "sim/runner/vsm_service_seam.h"
#include "src/cex/tests/cex_fixture.h"
#include "src/mon/vsm/vsm.h"

namespace {

using namespace cextest;

class CeServiceOnCe : public CexSystem {
protected:
    // The reports of the service that reached IOP i's card since the last look, by their arrival.
    std::vector<sim::TimeNs> Reports(int i) {
        std::vector<sim::TimeNs> at;
        for (ULONG q = 1; q <= 2; ++q) {
            std::vector<Received> got;
            On(iop_[i], [&] { got = Drain(iop_[i], q, &cursor_[i][q - 1]); });
            for (const Received& r : got) {
                const std::vector<std::uint8_t>& m = r.message;
                if (m.size() < 4 + PacketHeader::kSize + TransactionHeader::kSize + SM_REQUEST_DATA1_LENGTH) continue;
                PacketHeader h;
                PacketHeader::Decode(std::span<const std::uint8_t>(m.data() + 4, PacketHeader::kSize), &h);
                // The transport's quantum statistics go to the IOP's ZIC transport; they are not the service's.
                if (h.xrn.destinationClientId == CLIENT_ID_ZICX) continue;
                TransactionHeader t;
                TransactionHeader::Decode(std::span<const std::uint8_t>(m.data() + 4 + PacketHeader::kSize, TransactionHeader::kSize), &t);
                SmRequestHeader request;
                const std::size_t d1 = 4 + PacketHeader::kSize + TransactionHeader::kSize;
                SmRequestHeader::Decode(std::span<const std::uint8_t>(m.data() + d1 + SM_REQUEST_HEADER_OFFSET, SmRequestHeader::kSize),
                                        &request);
                if (h.xrn.destinationClientId == CLIENT_ID_EVENT_PROV) {
                    // The question whether the CE operating system is to shut down: a request the
                    // IOPs' service answers.
                    EXPECT_EQ(h.xrn.sourceClientId, CLIENT_ID_VSM_REDIR);
                    EXPECT_FALSE(h.routingWord.OneWay());
                    EXPECT_EQ(t.data1Length, SM_REQUEST_DATA1_LENGTH);
                    EXPECT_EQ(request.destinationClientId, CLIENT_ID_EVENT_PROV);
                    ++queries_[i];
                    continue;
                }
                EXPECT_EQ(h.kind, PACKET_KIND_TRANSACTION);
                EXPECT_EQ(h.xrn.destinationClientId, MON_VSM_PROVIDER_ID);
                EXPECT_EQ(h.xrn.sourceClientId, CLIENT_ID_VSM_REDIR);
                EXPECT_TRUE(h.routingWord.OneWay());
                EXPECT_EQ(t.transactionMessageId, TRANSACTION_ID_VSM_REQUEST);
                EXPECT_EQ(t.data1Length, SM_REQUEST_DATA1_LENGTH);
                EXPECT_EQ(request.messageFunctionCode, 181026u);
                EXPECT_EQ(request.destinationClientId, MON_VSM_PROVIDER_ID);
                at.push_back(Now());
            }
        }
        return at;
    }
    void LoadService(sim::TimeNs delay, bool never, sim::TimeNs interval) {
        // The fixture set the transport's state up in place of its entry; the service's entry runs.
        Ce().SetSkipDriverEntries(false);
        OnCe([&] { Ce().LoadDriversNow({vlxsim::CeVsmServiceOnCe(delay, never, interval)}); });
    }
    PUCHAR cursor_[3][2] = {};
    std::size_t queries_[3] = {0, 0, 0};  // the service's shutdown queries seen at IOP i's card
};

TEST_F(CeServiceOnCe, ReportsAfterItsDelayAndThenEveryInterval) {
    BuildCex(CEX_MODE_ORDINARY);
    LoadService(sim::kNsPerSec, false, 2 * sim::kNsPerSec);
    RunFor(900 * sim::kNsPerMs);  // the span is the point: nothing before the delay
    EXPECT_TRUE(Reports(1).empty()) << "not before its delay";
    RunFor(200 * sim::kNsPerMs);  // the span is the point: the report comes at the delay
    EXPECT_EQ(Reports(1).size(), 1u);
    EXPECT_EQ(Reports(2).size(), 1u) << "the CE pair's: both IOPs";
    RunFor(2 * sim::kNsPerSec);  // the span is the point: one interval, one report
    EXPECT_EQ(Reports(1).size(), 1u);
    (void)Reports(2);
    EXPECT_EQ(vlxsim::CeServiceCountsOf(Ce()).reports, 2u);
    // Its shutdown query is out from a second after it loaded, to both IOPs; unanswered here (no
    // IOP software), it is asked again only once given up on, ten seconds on.
    EXPECT_EQ(queries_[1], 1u);
    EXPECT_EQ(queries_[2], 1u);
    RunFor(10 * sim::kNsPerSec);  // the span is the point: the give-up
    (void)Reports(1);
    EXPECT_EQ(queries_[1], 2u);
    EXPECT_EQ(vlxsim::CeServiceCountsOf(Ce()).refused, 0u);
}

// An IOP that never answers (here none does): the queries given up on stay the transport's, and
// no more are asked once a few are held, so the transport's descriptors stay in their first page
// however long it lasts.
TEST_F(CeServiceOnCe, QueriesNeverAnsweredHoldFewDescriptors) {
    BuildCex(CEX_MODE_ORDINARY);
    LoadService(sim::kNsPerSec, false, 2 * sim::kNsPerSec);
    RunFor(300 * sim::kNsPerSec);  // the span is the point: thirty give-ups
    (void)Reports(1);
    (void)Reports(2);
    const vlxsim::CeServiceCounts c = vlxsim::CeServiceCountsOf(Ce());
    EXPECT_EQ(c.queriesAnswered, 0u);
    EXPECT_EQ(c.queriesSent, 3u) << "no more than three held";
    EXPECT_EQ(queries_[1], 3u);
    EXPECT_GT(c.reports, 100u) << "the reports go on";
    ULONG descriptors = 0;
    OnCe([&] { CexReadCounter("apiPDsAllocated", &descriptors); });
    EXPECT_EQ(descriptors, 4096u / sizeof(CexPacketDescriptor)) << "one page of descriptors";
}

TEST_F(CeServiceOnCe, NeverReportsWhenSoSetAndNeedsTheTransport) {
    BuildCex(CEX_MODE_ORDINARY);
    LoadService(sim::kNsPerSec, true, 0);
    RunFor(5 * sim::kNsPerSec);  // the span is the point: never means none in it
    EXPECT_TRUE(Reports(1).empty());
    EXPECT_EQ(vlxsim::CeServiceCountsOf(Ce()).reports, 0u);
    EXPECT_EQ(queries_[1], 1u) << "it still listens for a shutdown";
    // A CE without the transport: the service does not load.
    sim::Machine& bare = AddMachine("CE2");
    bare.InstallPhysicalMemory();
    bare.PowerOn();
    RunFor(sim::kNsPerMs);  // as the fixture's Boot: the machine is up
    bool loaded = false;
    Spawn(bare, 12, [&] {
        bare.LoadDriversNow({vlxsim::CeVsmServiceOnCe(sim::kNsPerSec, false, 0)});
        loaded = true;
    });
    ASSERT_TRUE(RunUntil([&] { return loaded; }));
    EXPECT_EQ(bare.FindDriver("CeVsmServiceSeam"), nullptr);
}

}  // namespace
