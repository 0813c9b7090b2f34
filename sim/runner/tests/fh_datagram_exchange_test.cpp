// The fault handlers of the default system's two IOPs agree through their datagrams, which travel
// over the Ethernet transports (the IOP link and the LAN, so that each arrives twice): both
// exchanges complete with every datagram of both IOPs, both IOPs' history files record the same
// exchange and both carry out the decision; with the peer powered off an IOP completes its exchange alone.
// Two-processor IOPs, several seeds.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "include/fhdgram.h"
#include "include/fherr.h"
#include "include/ids.h"
#include "include/wire.h"
#include "platform/ndis/tests/test_protocol.h"
#include "sim/runner/system_folder.h"
#include "sim/runner/tests/system_fixture.h"
#include "src/mon/fh/fh.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/tests/fh_hrl_test.h"
#include "src/mon/tests/fh_saved_decision.h"

namespace {

constexpr USHORT kIop17 = 0x10;
constexpr USHORT kIop18 = 0x20;

class FhDatagramExchange : public ndistest::NetFixture, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    FhDatagramExchange() : NetFixture(GetParam()) {}

    sim::Machine* iop1 = nullptr;
    sim::Machine* iop2 = nullptr;

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(vlxtest::StartDefaultIops(world(), net_, dir() / "sys"));
        iop1 = world().FindMachine("IOP1");
        iop2 = world().FindMachine("IOP2");
        // Until both IOPs have their datagram driver registered.
        auto registered = std::make_shared<std::array<bool, 2>>();
        ASSERT_TRUE(RunUntil([&] {
            if ((*registered)[0] && (*registered)[1]) return true;
            for (int i = 0; i < 2; ++i) {
                Spawn(i == 0 ? *iop1 : *iop2, 8, [registered, i] { (*registered)[i] = Iopx_DatagramDriverRegistered(); });
            }
            return false;
        }, 10 * sim::kNsPerSec));
        // As the join leaves them: one fault-handler generation, the peer's datagrams enabled.
        FhGeneration generation;
        for (sim::Machine* m : {iop1, iop2}) {
            On(*m, [&, m] {
                ASSERT_TRUE(Iopx_DatagramDriverRegistered()) << m->name();
                if (m == iop1) generation = Fh().generation;
                Fh().generation = generation;
                Fh().dpcComms.peerCommsEnabled = true;
                // Both IOPs Active, as an exchange between them finds them.
                for (ULONG iop : {ELEMENT_ID_IOP1, ELEMENT_ID_IOP2}) {
                    Iopx_RunSynchronized(
                        [](PVOID element) -> BOOLEAN {
                            Mon_SetElementState(*static_cast<ULONG*>(element), ELEMENT_STATE_ACTIVE);
                            return TRUE;
                        },
                        &iop);
                }
            });
        }
    }

    // IOP 17's EXECUTE handing a decision to the exchange: the error context it saved (both IOPs
    // active, both CEs present and active) and no DU.
    void StartOnIop1() {
        On(*iop1, [] { montest::HandDecisionToExchange(); }, sim::kNsPerMs);
    }

    struct Seen {
        bool closed = false;
        std::vector<USHORT> ids;  // the history's descriptors, in order
        UCHAR summary[16]{};      // the 309's data
        ULONG summaries = 0;
        ULONG executions = 0;
        ULONG peerCalloutSet = 0xFFFFFFFF;
    };
    // Whether `m` has no exchange open, read without its history file.
    bool Closed(sim::Machine& m) {
        auto closed = std::make_shared<bool>(false);
        On(m, [closed] { *closed = Fh().dpcComms.exchange == nullptr && Fh().dpcComms.waiting == nullptr; }, sim::kNsPerMs);
        return *closed;
    }
    Seen Look(sim::Machine& m) {
        Seen seen;
        // Read by a thread of `m`, which a failed wait may leave behind.
        auto live = std::make_shared<std::pair<bool, ULONG>>(false, 0);
        On(m, [live] {
            const FhState& fh = Fh();
            live->first = fh.dpcComms.exchange == nullptr && fh.dpcComms.waiting == nullptr;
            live->second = fh.exec.executions;
        }, sim::kNsPerMs);
        seen.closed = live->first;
        seen.executions = live->second;
        // What the operator finds: the history file's records, as the fault-handler thread wrote them.
        const montest::HrlFileSeen f = montest::ReadHrlFile(dir() / "sys" / m.name() / "Windows" / "System32" /
                                                            "Config" / "VlxFh.hrl");
        EXPECT_TRUE(f.valid) << f.error;
        for (const montest::HrlRecordSeen& r : f.records) {
            seen.ids.insert(seen.ids.end(), r.ids.begin(), r.ids.end());
            for (std::size_t at = 0; at + kFhEdHeadBytes <= r.data.size();) {
                const ULONG total = wire::LoadU32(&r.data[at]);
                if (total < kFhEdHeadBytes || at + total > r.data.size()) break;
                const USHORT id = wire::LoadU16(&r.data[at + 4]);
                // The peer's second decision as its datagram carried it: its callout set.
                if (id == FHERR_DPC_COMMS_DU2 && total >= kFhEdHeadBytes + 96 + 16) {
                    seen.peerCalloutSet = wire::LoadU32(&r.data[at + kFhEdHeadBytes + 96 + 4]);
                }
                if (id == FHERR_DPC_COMMS_SUMMARY) {
                    ++seen.summaries;
                    std::memcpy(seen.summary, &r.data[at + kFhEdHeadBytes], sizeof seen.summary);
                }
                at += total;
            }
        }
        return seen;
    }
    static ULONG Count(const Seen& s, USHORT id) {
        ULONG n = 0;
        for (USHORT i : s.ids) n += i == id;
        return n;
    }
};

TEST_P(FhDatagramExchange, BothIopsAgreeOverTheEthernetLink) {
    std::array<ULONG, 2> executionsBefore{};
    for (int i = 0; i < 2; ++i) executionsBefore[i] = Look(i == 0 ? *iop1 : *iop2).executions;
    StartOnIop1();
    ASSERT_TRUE(RunUntil([&] {
        if (!Closed(*iop1) || !Closed(*iop2)) return false;
        for (int i = 0; i < 2; ++i) {
            const Seen s = Look(i == 0 ? *iop1 : *iop2);
            if (!s.closed || s.summaries == 0 || s.executions < executionsBefore[i] + 1 + i) return false;
        }
        return true;
    }));
    for (sim::Machine* m : {iop1, iop2}) {
        SCOPED_TRACE(m->name());
        EXPECT_FALSE(m->LastBugCheck().has_value());
        const Seen s = Look(*m);
        EXPECT_TRUE(s.closed);
        // The peer's callout, decisions and acknowledgement, each taken once (the second copy of
        // each, over the other segment, a duplicate).
        for (USHORT id : {292, 293, 294, 295}) EXPECT_EQ(Count(s, id), 1u) << id;
        EXPECT_GE(Count(s, FHERR_DPC_COMMS_DUPLICATE), 1u);
        EXPECT_EQ(Count(s, FHERR_DPC_COMMS_SEQUENCE_ERROR), 0u);
        EXPECT_EQ(Count(s, FHERR_DPC_COMMS_UNRECOGNIZED_PACKET), 0u);
        ASSERT_EQ(s.summaries, 1u);
        EXPECT_EQ(wire::LoadU16(s.summary + 2), 0u);  // no communication error
        for (ULONG at = 4; at <= 10; at += 2) EXPECT_EQ(wire::LoadU16(s.summary + at), kIop17 | kIop18) << at;
    }
    // Each took the other's second decision, and they are the same.
    const ULONG set1 = Look(*iop1).peerCalloutSet;
    EXPECT_NE(set1, 0xFFFFFFFFu);
    EXPECT_EQ(set1, Look(*iop2).peerCalloutSet);
    // Each carried out the agreed decision once more than before (IOP 18 also its own event's).
    EXPECT_EQ(Look(*iop1).executions, executionsBefore[0] + 1);
    EXPECT_EQ(Look(*iop2).executions, executionsBefore[1] + 2);
}

TEST_P(FhDatagramExchange, WithThePeerPoweredOffAnIopCompletesItsExchangeAlone) {
    iop2->PowerOff();
    StartOnIop1();
    ASSERT_TRUE(RunUntil([&] {
        if (!Closed(*iop1)) return false;
        const Seen s = Look(*iop1);
        return s.closed && s.summaries != 0;
    }, 10 * sim::kNsPerSec));
    EXPECT_FALSE(iop1->LastBugCheck().has_value());
    const Seen s = Look(*iop1);
    EXPECT_TRUE(s.closed);
    ASSERT_EQ(s.summaries, 1u);
    EXPECT_EQ(wire::LoadU16(s.summary + 2), 0u);  // nothing heard of the peer's exchange
    EXPECT_EQ(wire::LoadU16(s.summary + 4), kIop17);
    EXPECT_EQ(wire::LoadU16(s.summary + 10), 0u);
    // It goes on: a second exchange runs as the first did.
    StartOnIop1();
    ASSERT_TRUE(RunUntil([&] {
        if (!Closed(*iop1)) return false;
        const Seen s = Look(*iop1);
        return s.closed && s.summaries >= 2;
    }, 10 * sim::kNsPerSec));
    EXPECT_EQ(Look(*iop1).summaries, 2u);
}

// A damaged datagram (its words do not sum to zero) while no exchange is open is logged and
// changes nothing in the next exchange: that one completes without a communication error.
TEST_P(FhDatagramExchange, ADamagedDatagramBetweenExchangesChangesNothingInTheNext) {
    On(*iop1, [] {
        std::vector<UCHAR> damaged(kFhdgHeaderBytes + 16, 0x5A);
        FhDpcCommsReceive(nullptr, static_cast<ULONG>(damaged.size()), damaged.data(), ELEMENT_ID_IOP2);
    }, sim::kNsPerMs);
    const ULONG before = Look(*iop1).summaries;
    StartOnIop1();
    ASSERT_TRUE(RunUntil([&] { return Look(*iop1).summaries == before + 1 && Look(*iop1).closed; }));
    const Seen s = Look(*iop1);
    EXPECT_EQ(wire::LoadU16(s.summary + 2), 0u);  // no communication error
    for (ULONG at = 4; at <= 10; at += 2) EXPECT_EQ(wire::LoadU16(s.summary + at), kIop17 | kIop18) << at;
    EXPECT_FALSE(iop1->LastBugCheck().has_value());
}

INSTANTIATE_TEST_SUITE_P(Seeds, FhDatagramExchange, ::testing::Values(1u, 2u, 3u), ::testing::PrintToStringParamName());

}  // namespace
