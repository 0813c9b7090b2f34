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
// host to start processor 0 at the message's restart entry, again while the running CE's snapshot
// is not there (here it never comes: the twin plays its transport); a cancel is taken as before.
TEST_F(CePairTest, WithItsOwnOperatingSystemTheNewCeStartsAtTheRestartEntry) {
    BuildSystem(2, [](cemodel::CeModel& m) {
        std::string error;
        if (m.ce() == 2) {
            ASSERT_TRUE(m.Set("RunningIops", "3", error)) << error;
        } else {
            m.settings().scriptedTransport = false;
        }
    });
    cemodel::CeModel::Pair(*models_[1], *models_[2]);
    int starts = 0;
    models_[1]->SetSnapshotStart([&](sim::Machine&, const platform::clone::Snapshot&) {
        ++starts;
        return std::string();
    });
    StartIop(1);
    StartIop(2);
    ASSERT_TRUE(RunUntil([&] { return Fw(1).phase() == Phase::Waiting; }, 50 * sim::kNsPerMs));
    (void)Take(1);
    // The restart entry 0000:7000 (u16 segment, u16 offset at body offset 12).
    ToCe(2, 1, Message(CE_CONTROL_SYNCH_RESUME, 16, {0, 0x70000000}), true);
    RunFor(20 * sim::kNsPerMs);  // the span is the point: the host is asked again and again
    EXPECT_TRUE(Only(Take(2), CE_CONTROL_SYNCH_RESUMED).empty()) << "the CE's own transport answers, from the entry";
    EXPECT_EQ(DebugLinesWith(1, "synch: start at the restart entry 0x0:0x7000"), 1u);
    EXPECT_EQ(starts, 0) << "no snapshot of the running CE: nothing installed";
    EXPECT_EQ(Fw(1).phase(), Phase::Waiting);
    ToCe(2, 1, Message(CE_CONTROL_SYNCH_CANCEL, 8), true);
    RunFor(20 * sim::kNsPerMs);  // the span is the point: no start follows the cancel within it
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(Fw(1).RefusedCount(), 0u);
}

}  // namespace
}  // namespace cemodeltest
