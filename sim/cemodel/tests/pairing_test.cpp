// A CE synchronised into its running twin: it starts as one of the pair with the twin's transport
// state, the credits it holds at each IOP, as the copy of the twin's memory carries it.
#include <gtest/gtest.h>

#include <string>

#include "sim/cemodel/tests/ce_fixture.h"

namespace cemodeltest {
namespace {

using cemodel::Phase;

class CePairTest : public CeModelSystem {
protected:
    // CE2 runs with both IOPs, holding general credits (CE1 holds none); CE1 waits to be booted.
    // The two models know each other.
    void Start() {
        BuildSystem(2, [](cemodel::CeModel& m) {
            if (m.ce() != 2) return;
            std::string error;
            ASSERT_TRUE(m.Set("RunningIops", "3", error)) << error;
            ASSERT_TRUE(m.Set("Credits.General", "7,5,3", error)) << error;
        });
        cemodel::CeModel::Pair(*models_[1], *models_[2]);
        StartIop(1);
        StartIop(2);
        RunFor(50 * sim::kNsPerMs);
        ASSERT_EQ(Fw(2).phase(), Phase::Running);
        ASSERT_EQ(Fw(1).phase(), Phase::Waiting);
        ASSERT_FALSE(Fw(1).traffic().HoldsCredits());
    }
    // The leading IOP resumes CE1 and completes the synchronisation.
    void Synchronise() {
        ToCe(2, 1, Message(CE_CONTROL_SYNCH_RESUME, 16), true);
        RunFor(20 * sim::kNsPerMs);
        ToCe(2, 1, Message(CE_CONTROL_SYNCH_COMPLETE, 8), true);
        RunFor(20 * sim::kNsPerMs);
        ASSERT_EQ(Fw(1).phase(), Phase::Running);
    }
};

TEST_F(CePairTest, ASynchronisedCeTakesItsTwinsCreditsAtEachIop) {
    Start();
    Synchronise();
    const cemodel::Traffic& twin = Fw(2).traffic();
    const cemodel::Traffic& taken = Fw(1).traffic();
    EXPECT_TRUE(taken.HoldsCredits());
    for (int p = 1; p <= 2; ++p) {
        for (int c = 0; c < cemodel::kCreditClasses; ++c) {
            for (int s = 0; s < cemodel::kCreditSizes; ++s) {
                EXPECT_EQ(taken.Credits(p, c, s), twin.Credits(p, c, s)) << "IOP" << p << " class " << c << " size " << s;
            }
        }
        EXPECT_EQ(taken.Credits(p, 2, 0), 7u);
    }
    EXPECT_EQ(Fw(1).RefusedCount(), 0u);
}

// Without the scripted transport the new CE answers a CeSynchResume with nothing: it asks its
// host to start processor 0 at the message's restart entry, again and again while the host cannot
// start it yet (no running twin is known to it here); a cancel drops the start.
class CeJoinStartTest : public CePairTest {
protected:
    // CE2 runs with both IOPs as a scripted twin; CE1, with its own operating system, waits to be
    // booted; `paired`: the two models know each other. Each start of CE1's operating system at
    // the restart entry is counted.
    void StartUnscripted(bool paired) {
        BuildSystem(2, [](cemodel::CeModel& m) {
            std::string error;
            if (m.ce() == 2) {
                ASSERT_TRUE(m.Set("RunningIops", "3", error)) << error;
            } else {
                m.settings().scriptedTransport = false;
            }
        });
        if (paired) cemodel::CeModel::Pair(*models_[1], *models_[2]);
        models_[1]->SetJoinStart([this](sim::Machine&) { ++starts_; });
        StartIop(1);
        StartIop(2);
        ASSERT_TRUE(RunUntil([&] { return Fw(1).phase() == Phase::Waiting; }, 50 * sim::kNsPerMs));
        (void)Take(1);
        // The restart entry 0000:7000 (u16 segment, u16 offset at body offset 12).
        ToCe(2, 1, Message(CE_CONTROL_SYNCH_RESUME, 16, {0, 0x70000000}), true);
    }
    int starts_ = 0;
};

TEST_F(CeJoinStartTest, WithItsOwnOperatingSystemTheNewCeStartsAtTheRestartEntry) {
    ASSERT_NO_FATAL_FAILURE(StartUnscripted(false));
    RunFor(20 * sim::kNsPerMs);  // the span is the point: the host is asked again and again
    EXPECT_TRUE(Only(Take(2), CE_CONTROL_SYNCH_RESUMED).empty()) << "the CE's own transport answers, from the entry";
    EXPECT_EQ(DebugLinesWith(1, "synch: start at the restart entry 0x0:0x7000"), 1u);
    EXPECT_EQ(starts_, 0) << "no running twin: nothing started";
    EXPECT_EQ(Fw(1).phase(), Phase::Waiting);
    ToCe(2, 1, Message(CE_CONTROL_SYNCH_CANCEL, 8), true);
    RunFor(20 * sim::kNsPerMs);  // the span is the point: no start follows the cancel within it
    EXPECT_EQ(starts_, 0);
    EXPECT_EQ(Fw(1).RefusedCount(), 0u);
}

// A twin with nothing of its own bound at the restart entry (here it plays its transport, and no
// restart entry of a knothole exists): the new CE's operating system is made for the join, but its
// processor is not started; the CE says why and stays silent to the IOPs.
TEST_F(CeJoinStartTest, NothingOfTheTwinsAtTheRestartEntryStartsNothing) {
    ASSERT_NO_FATAL_FAILURE(StartUnscripted(true));
    ASSERT_TRUE(RunUntil([&] { return DebugLinesWith(1, "synch: not started at the restart entry") != 0; }, sim::kNsPerSec));
    EXPECT_EQ(starts_, 1);
    EXPECT_EQ(DebugLinesWith(1, "nothing of the running CE's is at the restart entry 0x00007000"), 1u);
    EXPECT_TRUE(Only(Take(2), CE_CONTROL_SYNCH_RESUMED).empty()) << "silent, so that the IOPs drop it";
}

}  // namespace
}  // namespace cemodeltest
