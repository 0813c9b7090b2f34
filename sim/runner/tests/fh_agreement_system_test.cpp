// The agreement between the fault handlers of the default system's two IOPs (two processors each,
// their ZIC cards cabled to both CE cards), as the operator and each peer see it: the fault
// handlers' history files, the event logs, the element states and the timeline. Both IOPs reach
// the same second decision within the phases' MAX TIMEs and carry out the same callout set; the
// operator's timed actions (a cut IOP link, a cut CE cable, a crashed IOP) and a driver's bug
// check end in the outcomes the operator expects; a flood of damaged records over one CE link
// takes that link offline once. Several seeds, since both IOPs race into the same event.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "include/checksum.h"
#include "include/fherr.h"
#include "include/ids.h"
#include "include/packet_header.h"
#include "include/syserr.h"
#include "include/wire.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "platform/zic/card.h"
#include "platform/zic/fabric.h"
#include "sim/runner/options.h"
#include "sim/runner/system_folder.h"
#include "sim/runner/tests/fh_history.h"
#include "sim/runner/tests/running_system.h"
#include "src/mon/fh/fh.h"
#include "src/mon/fh/fhagree.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/tests/fh_hrl_test.h"

namespace {

constexpr USHORT kIopBit[2] = {0x10, 0x20};  // IOP 17, IOP 18 as element bits
constexpr ULONG kIopId[2] = {ELEMENT_ID_IOP1, ELEMENT_ID_IOP2};
constexpr USHORT kCe1Bit = 0x2;
// An IOP's own receive path: 4 x its number; its messages through CE c arrive on that + c.
constexpr USHORT OwnPath(int iop) { return static_cast<USHORT>(4 * (iop + 1)); }

// Descriptor offsets of the fault context's event summary and error context.
constexpr ULONG kEntered = 156;
constexpr ULONG kSecondArrived = 282;
constexpr ULONG kSecondDecisions = 332;  // three 16-byte records: decider, callout set, 0, tuple mode
constexpr ULONG kAgreeing = 504;
constexpr ULONG kErrorFlags = vlxtest::kFhContextErrorFlags;
constexpr ULONG kFrequency = 704;

// "MAX OOB RECEIVE PATH COUNT": the fault handler's default, which the installation keeps.
constexpr ULONG kMaxOobReceivePathCount = 20;

using vlxtest::Ed;
using vlxtest::FhEvent;

// The world of the default system as vlxsim runs it; the seed is the test's.
class AgreementWorld : public vlxtest::RunningSystem {
protected:
    explicit AgreementWorld(std::uint64_t seed) : RunningSystem(seed) {}

    // 20 s in, as the running system is, with the installed MAX TIMEs read.
    void Start() {
        ASSERT_NO_FATAL_FAILURE(StartRunning());
        // The sum of the phases' MAX TIMEs as installed: entry, callout and the two DU phases.
        platform::Registry reg;
        ASSERT_FALSE(reg.LoadFile(folder_ / "IOP1" / "registry.reg").has_value());
        const std::string fh = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Fault Handler";
        maxTimesUs_ = reg.GetDword(fh, "Max Time Entry").value_or(0) + reg.GetDword(fh, "Max Time Callout").value_or(0) +
                      2 * reg.GetDword(fh, "Max Time DU").value_or(0);
        ASSERT_EQ(maxTimesUs_, 910000u);
    }

    // Until both IOPs (or `iop` alone) have written a fault event to their histories since Start
    // and posted its summary (which follows the event pointing at the record).
    bool RunUntilWritten(int iop = -1, sim::TimeNs limit = 3 * sim::kNsPerSec) {
        return RunUntil([&] {
            for (int i = 0; i < 2; ++i) {
                const std::size_t summaries = Lines(kIopName[i], "event 0xC7E60001") + Lines(kIopName[i], "event 0x47E60006");
                if ((iop < 0 || iop == i) && (Lines(kIopName[i], "event 0x47E6000E") == 0 || summaries == 0)) return false;
            }
            return true;
        }, limit);
    }

    // The first event written since Start that went through the agreement.
    FhEvent AgreedEvent(int iop) const {
        const std::vector<FhEvent> all = History(iop);
        for (std::size_t i = historyBefore_[iop]; i < all.size(); ++i) {
            if (all[i].Agreed()) return all[i];
        }
        ADD_FAILURE() << kIopName[iop] << " wrote no agreed event";
        return FhEvent{};
    }

    std::vector<platform::EventLogRecord> Events(int iop, std::initializer_list<ULONG> codes) const {
        platform::EventLogFileContents log;
        std::string error;
        std::vector<platform::EventLogRecord> found;
        if (platform::ReadEventLogFile(folder_ / kIopName[iop] / "eventlog" / "System.evt", log, error) < 0) return found;
        for (const auto& r : log.records) {
            if (std::find(codes.begin(), codes.end(), r.eventId) != codes.end()) found.push_back(r);
        }
        return found;
    }
    static std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }
    // The elements IOP `iop` last called out, as its last event summary names them.
    std::string CalledOut(int iop) const {
        const auto summaries = Events(iop, {0xC7E60001, 0x47E60006});
        if (summaries.empty() || summaries.back().strings.empty()) return "";
        return Narrow(summaries.back().strings.back());
    }

    // From the own entry (where the polling starts) to the fault context (written once the
    // decision is carried out), in microseconds; negative without an entry.
    static double HeldUs(const FhEvent& e, int iop) {
        const long entry = e.Find(FHERR_ENTRY, OwnPath(iop));
        if (entry < 0 || e.eds.empty()) return -1;
        const Ed& context = e.Context();
        return static_cast<double>(context.stamp - e.eds[static_cast<std::size_t>(entry)].stamp) * 1e6 /
               static_cast<double>(context.U32(kFrequency));
    }
    // The sum of the MAX TIMEs, and the one poll each phase makes after its last tick of "TICK
    // INCREMENT" (500 us).
    double MostHeldUs() const { return maxTimesUs_ + 4 * 500.0; }

    // What IOP `iop`'s agreed event shows: the second decisions of both IOPs arrived and are the
    // same, the peer is among the agreeing IOPs, and the run held the IOP no longer than the sum
    // of the phases' MAX TIMEs. Answers the agreed callout set.
    ULONG ExpectAgreed(const FhEvent& e, int iop) {
        SCOPED_TRACE(kIopName[iop]);
        if (!e.Agreed()) {
            ADD_FAILURE() << "no agreed event";
            return 0;
        }
        const Ed& context = e.Context();
        const int peer = 1 - iop;
        EXPECT_EQ(context.U16(kEntered) & 0x30, 0x30u);
        EXPECT_EQ(context.U16(kSecondArrived) & 0x30, 0x30u);
        const ULONG ownSet = context.U32(kSecondDecisions + 16 * iop + 4);
        EXPECT_EQ(context.U32(kSecondDecisions + 16 * peer + 4), ownSet);
        EXPECT_EQ(context.U32(kSecondDecisions + 16 * peer + 12), context.U32(kSecondDecisions + 16 * iop + 12));
        EXPECT_EQ(context.U16(kAgreeing), kIopBit[peer]);
        // The peer's second decision, through either CE, within the event.
        const bool peerDu2 = e.Find(FHERR_DU2, OwnPath(peer) + 1) >= 0 || e.Find(FHERR_DU2, OwnPath(peer) + 2) >= 0;
        EXPECT_TRUE(peerDu2);
        const double held = HeldUs(e, iop);
        EXPECT_GE(held, 0);
        EXPECT_LE(held, MostHeldUs());
        return ownSet;
    }

    ULONG maxTimesUs_ = 0;
};

class FhAgreementSystem : public AgreementWorld, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    FhAgreementSystem() : AgreementWorld(GetParam()) {}
};

// The IOP link cut (the Ethernet segment IL12): each IOP loses the other's heartbeat, both take
// it to their fault handlers, agree over the ZIC links, and exactly one IOP goes: both histories
// show the same removal, asked of the SCP's selection between the two IOPs.
TEST_P(FhAgreementSystem, AnIopLinkCutRemovesExactlyOneIopBothHistoriesAgreeOn) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Act("cut", "IL12"));
    // The heartbeats are missed for some seconds before the IOPs report; the removal follows the
    // written events.
    ASSERT_TRUE(RunUntilWritten(-1, 20 * sim::kNsPerSec));
    ASSERT_TRUE(RunUntil([&] { return Lines("IOP1", "event 0x47D40010") != 0 && Lines("IOP2", "event 0x47D40010") != 0; }));

    ULONG sets[2] = {};
    for (int i = 0; i < 2; ++i) {
        const FhEvent e = AgreedEvent(i);
        sets[i] = ExpectAgreed(e, i);
        if (!e.Agreed()) continue;
        EXPECT_NE(e.Context().U32(kErrorFlags) & SYSFLAGS_CALLED_SELECT_DECONFIG_UNIT, 0u) << kIopName[i];
    }
    EXPECT_EQ(sets[0], sets[1]);
    ASSERT_TRUE(sets[0] == kIopBit[0] || sets[0] == kIopBit[1]) << std::hex << sets[0];
    const int gone = sets[0] == kIopBit[0] ? 0 : 1;
    const int stays = 1 - gone;
    // The operator's view: both summaries name the same IOP; only that IOP is removed, by both.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(CalledOut(i), kIopName[gone]) << kIopName[i];
        for (const auto& r : Events(i, {0x47D40010})) {
            ASSERT_FALSE(r.strings.empty());
            EXPECT_EQ(Narrow(r.strings.back()), std::to_string(gone + 1)) << kIopName[i];
        }
    }
    EXPECT_EQ(Events(stays, {0x47D40010}).size(), 1u);
    sim::Machine& survivor = *world().FindMachine(kIopName[stays]);
    EXPECT_TRUE(survivor.IsRunning());
    EXPECT_FALSE(survivor.LastBugCheck().has_value());
    EXPECT_EQ(State(stays, kIopId[stays]), IOP_STATE_ACTIVE);
    EXPECT_NE(State(stays, kIopId[gone]), IOP_STATE_ACTIVE);
}

// A peer that falls silent in the middle of the exchange: a driver's report on IOP1 starts an
// event both IOPs enter, then IOP2 loses its power. IOP1 still expects IOP2 on the paths it heard
// it over, so its callout and DU phases run to their MAX TIMEs; the whole run still holds IOP1 no
// longer than their sum, and IOP1 goes on with its own decision. The event is in IOP1's history
// although further events ran in its event context while the datagram agreement on its decision
// was awaited.
TEST_P(FhAgreementSystem, APeerFallingSilentMidRunHoldsTheIopNoLongerThanTheMaxTimes) {
    ASSERT_NO_FATAL_FAILURE(Start());
    sim::Machine& iop1 = *world().FindMachine("IOP1");
    Spawn(iop1, 8, [] { VlxFh_InvalidMessage(7, 0x1234); });
    // IOP1 waits its "SYNC TIME INVALID MESSAGE" (500 ms) for a report of IOP2's, then enters; IOP2
    // enters on IOP1's entry. 700 ms in, both are in their entry phase (350 ms at least).
    ASSERT_NO_FATAL_FAILURE(Act("power-off", "IOP2", 700 * sim::kNsPerMs));
    // The event is written once the datagram agreement that follows has given up on IOP2.
    FhEvent e;
    std::size_t written = 0;
    ASSERT_TRUE(RunUntil([&] {
        if (e.Agreed() || Lines("IOP1", "event 0x47E6000E") == written) return e.Agreed();
        written = Lines("IOP1", "event 0x47E6000E");
        for (const FhEvent& x : History(0)) {
            if (x.Count(FHERR_INVALID_PACKET) != 0 && x.Agreed()) e = x;
        }
        return e.Agreed();
    }, 30 * sim::kNsPerSec));
    const Ed& context = e.Context();
    // IOP2 entered, then answered nothing more; IOP1's decision is its own.
    EXPECT_EQ(context.U16(kEntered) & 0x30, 0x30u);
    EXPECT_EQ(context.U16(kSecondArrived) & 0x30, 0x10u);
    EXPECT_EQ(context.U16(kAgreeing), 0u);
    const double held = HeldUs(e, 0);
    EXPECT_GT(held, 375000.0 + 385000.0);  // the callout phase ran to its MAX TIME
    EXPECT_LE(held, MostHeldUs());
    EXPECT_TRUE(iop1.IsRunning());
    EXPECT_FALSE(iop1.LastBugCheck().has_value());
}

// One CE cable cut: the cards at both ends raise their records. The IOP at the cut end takes its
// own card's record as its own report naming the CE at the far end of the port that failed; the
// other IOP takes the CE card's record, which arrives over the CE's other cable, as the CE's
// naming the IOP it lost. Each IOP's recheck of its links after the entry phase finds the same
// cable gone (279); no record is rejected as bogus, both IOPs agree on one callout, and the
// field-replaceable unit both post is that cable's interconnect.
struct CableCase {
    const char* name;
    int ce;   // 1 or 2
    int iop;  // 0 IOP1, 1 IOP2
};

class FhCableCut : public AgreementWorld, public ::testing::WithParamInterface<std::tuple<std::uint64_t, CableCase>> {
protected:
    FhCableCut() : AgreementWorld(std::get<0>(GetParam())) {}
};

TEST_P(FhCableCut, BothIopsNameTheCutCableAndAgree) {
    const CableCase c = std::get<1>(GetParam());
    const USHORT ceBit = static_cast<USHORT>(1u << c.ce);
    const int other = 1 - c.iop;
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Act("cut", "CE" + std::to_string(c.ce) + "-" + kIopName[c.iop]));
    ASSERT_TRUE(RunUntilWritten());

    ULONG sets[2] = {};
    FhEvent events[2];
    for (int i = 0; i < 2; ++i) {
        events[i] = AgreedEvent(i);
        sets[i] = ExpectAgreed(events[i], i);
        SCOPED_TRACE(kIopName[i]);
        EXPECT_EQ(events[i].Count(FHERR_BOGUS_SYSERR), 0u);
    }
    EXPECT_EQ(sets[0], sets[1]);
    EXPECT_EQ(CalledOut(0), CalledOut(1));
    // The cut end: its own card's record, on its own receive path, naming the CE.
    const FhEvent& cut = events[c.iop];
    const long own = cut.Find(ZIC_FH_ATTENTION, OwnPath(c.iop));
    ASSERT_GE(own, 0);
    EXPECT_EQ(cut.eds[static_cast<std::size_t>(own)].errorPath, ceBit);
    const long entry = cut.Find(FHERR_ENTRY, OwnPath(c.iop));
    const long gone = cut.Find(FHERR_CABLE_GONE, OwnPath(c.iop));
    ASSERT_GE(gone, 0);
    EXPECT_GT(gone, entry);  // the recheck follows the entry phase
    EXPECT_EQ(cut.eds[static_cast<std::size_t>(gone)].errorPath, ceBit);
    // The other IOP: the CE card's record over the CE's link to it, naming the cut end's IOP; its
    // recheck reads the same from the CE card's status.
    const FhEvent& far = events[other];
    const long ceRecord = far.Find(ZIC_FH_ATTENTION, static_cast<USHORT>(c.ce));
    ASSERT_GE(ceRecord, 0);
    EXPECT_EQ(far.eds[static_cast<std::size_t>(ceRecord)].errorPath, kIopBit[c.iop]);
    EXPECT_EQ(far.Count(FHERR_CABLE_GONE), 1u);
    const long seen = far.Find(FHERR_CABLE_GONE, static_cast<USHORT>(c.ce));
    ASSERT_GE(seen, 0);
    EXPECT_EQ(far.eds[static_cast<std::size_t>(seen)].errorPath, kIopBit[c.iop]);
    // The interconnect of that IOP and that CE, as both IOPs post it.
    for (int i = 0; i < 2; ++i) {
        const auto frus = Events(i, {0xC7EB000B});
        ASSERT_FALSE(frus.empty()) << kIopName[i];
        const auto& strings = frus.back().strings;
        ASSERT_GE(strings.size(), 2u);
        EXPECT_EQ(Narrow(strings[strings.size() - 2]), kIopName[c.iop]) << kIopName[i];
        EXPECT_EQ(Narrow(strings.back()), "CE" + std::to_string(c.ce)) << kIopName[i];
    }
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(world().FindMachine(kIopName[i])->IsRunning()) << kIopName[i];
}

const CableCase kCables[] = {
    {"Ce1Iop1", 1, 0},
    {"Ce1Iop2", 1, 1},
    {"Ce2Iop1", 2, 0},
    {"Ce2Iop2", 2, 1},
};

INSTANTIATE_TEST_SUITE_P(Seeds, FhCableCut, ::testing::Combine(::testing::Values(1u, 2u, 3u), ::testing::ValuesIn(kCables)),
                         [](const auto& info) {
                             return std::string(std::get<1>(info.param).name) + "Seed" +
                                    std::to_string(std::get<0>(info.param));
                         });

// Both CE cables of one IOP cut at once: its card raises a record for each port. No single cable
// explains both, so that IOP's fault handler takes the IOP itself out (its own card, or the IOP);
// the other IOP finds it gone and serves both CEs alone, and no machine stops on a bug check.
class FhBothCables : public AgreementWorld, public ::testing::WithParamInterface<std::tuple<std::uint64_t, int>> {
protected:
    FhBothCables() : AgreementWorld(std::get<0>(GetParam())) {}
};

TEST_P(FhBothCables, TheIopThatLostBothCeLinksGoesAndTheOtherServesBothCes) {
    const int iop = std::get<1>(GetParam());
    const int other = 1 - iop;
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Act("cut", std::string("CE1-") + kIopName[iop]));
    ASSERT_NO_FATAL_FAILURE(Act("cut", std::string("CE2-") + kIopName[iop]));
    ASSERT_TRUE(RunUntil([&] { return Lines(kIopName[other], "STATUS_VLX_SCP_IOP_REMOVED") != 0; }, 30 * sim::kNsPerSec));

    // The cut IOP's event: both of its card's records, each naming the CE of its port, and its
    // decision takes out the IOP itself.
    const std::vector<FhEvent> all = History(iop);
    const FhEvent* cut = nullptr;
    for (std::size_t i = historyBefore_[iop]; i < all.size() && cut == nullptr; ++i) {
        if (all[i].Count(ZIC_FH_ATTENTION) == 2) cut = &all[i];
    }
    ASSERT_NE(cut, nullptr) << kIopName[iop] << " wrote no event with both of its card's records";
    USHORT named = 0;
    for (const Ed& d : cut->eds) {
        if (d.id == ZIC_FH_ATTENTION && d.receivePath == OwnPath(iop)) named |= d.errorPath;
    }
    EXPECT_EQ(named, kCe1Bit | 0x4);
    EXPECT_EQ(cut->Context().U32(kSecondDecisions + 16 * iop + 4), kIopBit[iop]);
    EXPECT_EQ(Lines(kIopName[iop], "fault handler's decision: take out " + std::string(kIopName[iop])), 1u);

    // The other IOP removed it and keeps both CEs in service.
    EXPECT_NE(State(other, kIopId[iop]), IOP_STATE_ACTIVE);
    for (ULONG e : {ELEMENT_ID_CE1, ELEMENT_ID_CE2}) EXPECT_EQ(State(other, e), CE_STATE_ACTIVE) << e;
    EXPECT_TRUE(world().FindMachine(kIopName[other])->IsRunning());
    for (const char* m : {"IOP1", "IOP2", "CE1", "CE2"}) EXPECT_EQ(Lines(m, "*** STOP"), 0u) << m;
}

INSTANTIATE_TEST_SUITE_P(Seeds, FhBothCables, ::testing::Combine(::testing::Values(1u, 2u, 3u), ::testing::Values(0, 1)),
                         [](const auto& info) {
                             return std::string(std::get<1>(info.param) == 0 ? "Iop1" : "Iop2") + "Seed" +
                                    std::to_string(std::get<0>(info.param));
                         });

// Damaged records over one CE link in one event: the CE1 card's link to IOP2 carries more than
// "MAX OOB RECEIVE PATH COUNT" SYSERR packets that IOP2's checks reject (half with a damaged
// body, half with a damaged PacketHeader). IOP2 logs the rejections up to the limit, takes its
// link to CE1 Offline and logs one 347 for CE1; its card then drops what comes over that link, so
// a second flood changes nothing more.
TEST_P(FhAgreementSystem, DamagedRecordsOverOneCeLinkTakeThatLinkOfflineOnce) {
    ASSERT_NO_FATAL_FAILURE(Start());
    sim::Link* cable = fabric_->Cable(1, 2);
    ASSERT_NE(cable, nullptr);
    const ULONG flood = 2 * kMaxOobReceivePathCount + 5;
    auto damagedFlood = [&] {
        for (ULONG n = 0; n < flood; ++n) {
            std::vector<std::uint8_t> body(SyserrRecord::kSize, 0);
            const bool headerDamaged = n % 2 == 1;
            // A sealed record: a card's (general protocol error on port 2), whose PacketHeader is
            // then damaged, or of a kind the receiving card does not seal again, whose body is.
            body[4] = headerDamaged ? ZIC_GENERAL_PROTOCOL : 30;
            body[6] = 0x2;
            ZeroSumSeal(body, 0);
            if (!headerDamaged) body[100] ^= 0x5A;
            // As the CE card sends its records to the IOPs: a SYSERR packet (control word of
            // command 9 for the IOPs, PacketHeader of kind 7) in a priority frame.
            std::vector<std::uint8_t> frame(platform::zic::kFrameHeader + 4 + PacketHeader::kSize, 0);
            frame[0] = platform::zic::FRAME_PRIORITY;
            frame[1] = static_cast<std::uint8_t>(n + 1);
            frame[3] = 0x80;
            wire::StoreU32(&frame[4],
                           (9u << 28) | (3u << 24) | static_cast<ULONG>((PacketHeader::kSize + body.size()) / 4));
            PacketHeader h;
            h.kind = PACKET_KIND_SYSERR;
            h.length = static_cast<ULONG>(body.size());
            h.SealHeaderChecksum();
            ASSERT_EQ(h.Encode(std::span(&frame[8], PacketHeader::kSize)), STATUS_SUCCESS);
            if (headerDamaged) frame[8 + 8] ^= 0x01;  // the Xrn's destination client
            frame.insert(frame.end(), body.begin(), body.end());
            ASSERT_TRUE(cable->Send(0, std::move(frame)));
        }
    };
    ASSERT_NO_FATAL_FAILURE(damagedFlood());
    ASSERT_TRUE(RunUntilWritten(1));

    const FhEvent e = AgreedEvent(1);
    ASSERT_FALSE(e.eds.empty());
    std::size_t rejected = 0;
    for (const Ed& d : e.eds) {
        if (d.id == FHERR_BOGUS_SYSERR && d.errorPath == kCe1Bit &&
            (d.initialId == FHERR_OOB_BAD_DATA_CHECKSUM || d.initialId == FHERR_OOB_BAD_HEADER_CHECKSUM)) {
            ++rejected;
        }
    }
    // The path's count reaches the limit; what comes over it beyond that is dropped unlogged.
    EXPECT_EQ(rejected, kMaxOobReceivePathCount);
    EXPECT_EQ(e.Count(FHERR_OOB_EXCESSIVE_TRAFFIC), 1u);
    EXPECT_EQ(e.Count(FHERR_OOB_EXCESSIVE_TRAFFIC, kCe1Bit), 1u);
    const ULONG link = CeIopLinkId(ELEMENT_ID_IOP2, ELEMENT_ID_CE1);
    EXPECT_EQ(State(1, link), LINK_STATE_OFFLINE);

    // IOP2's card no longer takes anything over that link: a second flood ends there, and
    // IOP2's fault handler sees nothing of it.
    platform::zic::Card& card = *fabric_->IopCard(2);
    EXPECT_EQ(card.PortState(1), platform::zic::PORT_DISABLED);
    RunFor(sim::kNsPerSec);  // a span for what is left of the first flood to settle
    const std::uint64_t droppedBefore = card.counters().framesDropped;
    const std::size_t writtenBefore = Lines("IOP2", "event 0x47E6000E");
    ASSERT_NO_FATAL_FAILURE(damagedFlood());
    ASSERT_TRUE(RunUntil([&] { return card.counters().framesDropped >= droppedBefore + flood; }));
    RunFor(sim::kNsPerSec);  // and a second in which nothing of it reaches the fault handler
    EXPECT_EQ(card.counters().framesDropped, droppedBefore + flood);
    EXPECT_EQ(Lines("IOP2", "event 0x47E6000E"), writtenBefore);
    std::size_t isolations = 0;
    const std::vector<FhEvent> all = History(1);
    for (std::size_t i = historyBefore_[1]; i < all.size(); ++i) isolations += all[i].Count(FHERR_OOB_EXCESSIVE_TRAFFIC);
    EXPECT_EQ(isolations, 1u);
    EXPECT_EQ(State(1, link), LINK_STATE_OFFLINE);
    EXPECT_TRUE(world().FindMachine("IOP2")->IsRunning());
    EXPECT_FALSE(world().FindMachine("IOP2")->LastBugCheck().has_value());
}

INSTANTIATE_TEST_SUITE_P(Seeds, FhAgreementSystem, ::testing::Values(1u, 2u, 3u), ::testing::PrintToStringParamName());

// One IOP stops: its driver calls VlxFh_BugCheck, or the operator crashes it (the fault
// handler's bug-check callback then makes the shutdown report). Its fault handler's entry
// message carries the 375 record to the other IOP, which holds it with the stopped IOP's receive
// path and removes that IOP.
struct StopCase {
    const char* name;
    int iop;     // 0 IOP1, 1 IOP2
    bool crash;  // the operator's crash, else the driver's bug check
};

class FhAgreementStop : public AgreementWorld,
                        public ::testing::WithParamInterface<std::tuple<std::uint64_t, StopCase>> {
protected:
    FhAgreementStop() : AgreementWorld(std::get<0>(GetParam())) {}
};

TEST_P(FhAgreementStop, TheOtherIopHoldsTheStoppedIopsRecordAndRemovesIt) {
    const StopCase c = std::get<1>(GetParam());
    const int stops = c.iop;
    const int stays = 1 - stops;
    ASSERT_NO_FATAL_FAILURE(Start());
    sim::Machine& stopping = *world().FindMachine(kIopName[stops]);
    constexpr ULONG kDriverStatus = 0xC7EE000D;
    if (c.crash) {
        ASSERT_NO_FATAL_FAILURE(Act("crash", kIopName[stops]));
    } else {
        Spawn(stopping, 8, [] { VlxFh_BugCheck(38, 123, "src\\zicx\\zicxerr.cpp", kDriverStatus, 5); });
    }
    ASSERT_TRUE(RunUntilStopped(stopping));
    ASSERT_TRUE(RunUntil([&] { return Lines(kIopName[stays], "event 0x47D40010") != 0; }));
    ASSERT_TRUE(RunUntilWritten(stays));

    const FhEvent e = AgreedEvent(stays);
    EXPECT_EQ(ExpectAgreed(e, stays), kIopBit[stops]);
    // The stopped IOP's entry message, then its record with that IOP's receive path.
    long entry = -1;
    for (USHORT ce = 1; ce <= 2 && entry < 0; ++ce) entry = e.Find(FHERR_ENTRY, OwnPath(stops) + ce);
    ASSERT_GE(entry, 0);
    const long record = e.Find(FHERR_FORCE_LOCAL_IOP_SHUTDOWN, OwnPath(stops), static_cast<std::size_t>(entry));
    ASSERT_GE(record, 0);
    const Ed& r = e.eds[static_cast<std::size_t>(record)];
    EXPECT_EQ(r.errorPath, kIopBit[stops]);
    // The record's status: the driver's, or the fault handler's own for a crash.
    EXPECT_EQ(r.U32(kFhEdHeadBytes + 4), c.crash ? static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR) : kDriverStatus);
    if (c.crash) {
        EXPECT_EQ(stopping.LastStopCause(), sim::StopCause::OperatorCrash);
    }

    const auto removed = Events(stays, {0x47D40010});
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(Narrow(removed[0].strings.back()), std::to_string(stops + 1));
    sim::Machine& survivor = *world().FindMachine(kIopName[stays]);
    EXPECT_TRUE(survivor.IsRunning());
    EXPECT_FALSE(survivor.LastBugCheck().has_value());
    EXPECT_EQ(State(stays, kIopId[stays]), IOP_STATE_ACTIVE);
    EXPECT_NE(State(stays, kIopId[stops]), IOP_STATE_ACTIVE);
}

const StopCase kStops[] = {
    {"Iop2DriverBugCheck", 1, false},
    {"Iop2OperatorCrash", 1, true},
    {"Iop1DriverBugCheck", 0, false},
    {"Iop1OperatorCrash", 0, true},
};

INSTANTIATE_TEST_SUITE_P(Seeds, FhAgreementStop, ::testing::Combine(::testing::Values(1u, 2u, 3u), ::testing::ValuesIn(kStops)),
                         [](const auto& info) {
                             return std::string(std::get<1>(info.param).name) + "Seed" +
                                    std::to_string(std::get<0>(info.param));
                         });

}  // namespace
