// Faults on purpose: each kind has its effect on the messages of its code, on the CE it is set
// for only, from the settings file or from a setting changed at a virtual instant.
#include <gtest/gtest.h>

#include <fstream>

#include "sim/cemodel/tests/ce_fixture.h"

namespace cemodeltest {
namespace {

struct FaultCase {
    const char* name;
    const char* value;  // of Fault.26 on CE2
    bool fromFile;      // else set at 1 s, before the IOPs' ends come up at 2 s
    // What IOP1 sees of CE2's ready messages, and of CE1's for comparison.
    std::function<void(const std::vector<FromCe>& ce2, const std::vector<FromCe>& ce1, sim::TimeNs linkUp)> check;
};

class CeFaults : public CeModelSystem, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(CeFaults, OnTheReadyMessageOfOneCe) {
    const FaultCase& c = GetParam();
    BuildSystem(2, [&](cemodel::CeModel& m) {
        if (m.ce() != 2 || !c.fromFile) return;
        const auto folder = dir() / "CE2";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / cemodel::kSettingsFile) << "# a fault on purpose\nFault.26=none\nFault.26=" << c.value << "\n";
        std::string error;
        ASSERT_TRUE(m.Load(folder.string(), error)) << error;
    });
    RunFor(sim::kNsPerSec - Now());
    if (!c.fromFile) {
        std::string error;
        ASSERT_TRUE(models_[2]->Set("Fault.26", c.value, error)) << error;
    }
    RunFor(2 * sim::kNsPerSec - Now());
    const sim::TimeNs linkUp = Now();
    StartIop(1);
    std::vector<FromCe> ce1, ce2;
    for (int i = 0; i < 40; ++i) {
        RunFor(100 * sim::kNsPerMs);
        for (const FromCe& f : Take(1)) {
            if (f.Code() == CE_CONTROL_KEEPALIVE) continue;
            (f.ce == 1 ? ce1 : ce2).push_back(f);
        }
    }
    ASSERT_EQ(ce1.size(), 1u) << "CE1 has no fault";
    EXPECT_EQ(ce1[0].body, Fw(1).ReadyBody());
    c.check(ce2, ce1, linkUp);
}

const FaultCase kCases[] = {
    {"late", "late-2s", true,
     [](const auto& ce2, const auto&, sim::TimeNs linkUp) {
         ASSERT_EQ(ce2.size(), 1u);
         EXPECT_GE(ce2[0].at, linkUp + 2 * sim::kNsPerSec);
         EXPECT_LT(ce2[0].at, linkUp + 2200 * sim::kNsPerMs);
         EXPECT_EQ(CeControlVerifyChecksum(ce2[0].body), STATUS_SUCCESS);
     }},
    {"silent", "silent", false, [](const auto& ce2, const auto&, sim::TimeNs) { EXPECT_TRUE(ce2.empty()); }},
    {"bad checksum", "bad-checksum", true,
     [](const auto& ce2, const auto&, sim::TimeNs) {
         ASSERT_EQ(ce2.size(), 1u);
         EXPECT_EQ(ce2[0].body.size(), CE_READY_SIZE);
         EXPECT_EQ(CeControlVerifyChecksum(ce2[0].body), STATUS_DATA_ERROR);
     }},
    {"short", "short", false,
     [](const auto& ce2, const auto&, sim::TimeNs) {
         ASSERT_EQ(ce2.size(), 1u);
         EXPECT_LT(ce2[0].body.size(), CE_READY_SIZE);
         EXPECT_EQ(ce2[0].Code(), CE_CONTROL_READY);
     }},
    {"another code", "code-47", true,
     [](const auto& ce2, const auto&, sim::TimeNs) {
         // What the IOP takes for a keep-alive arrives with the ready message's length.
         EXPECT_TRUE(ce2.empty());
     }},
    {"another code outside the table", "code-99", false,
     [](const auto& ce2, const auto&, sim::TimeNs) {
         ASSERT_EQ(ce2.size(), 1u);
         EXPECT_EQ(ce2[0].Code(), 99u);
         EXPECT_EQ(ce2[0].body.size(), CE_READY_SIZE);
         EXPECT_EQ(CeControlVerifyChecksum(ce2[0].body), STATUS_SUCCESS);
     }},
    {"duplicate", "duplicate", true,
     [](const auto& ce2, const auto&, sim::TimeNs) {
         ASSERT_EQ(ce2.size(), 2u);
         EXPECT_EQ(ce2[0].body, ce2[1].body);
     }},
    {"differ", "differ", false,
     [](const auto& ce2, const auto& ce1, sim::TimeNs) {
         ASSERT_EQ(ce2.size(), 1u);
         EXPECT_EQ(CeControlVerifyChecksum(ce2[0].body), STATUS_SUCCESS);
         EXPECT_EQ(ce2[0].body.size(), ce1[0].body.size());
         EXPECT_NE(ce2[0].Word(0), ce1[0].Word(0)) << "the twins' body checksums differ";
         EXPECT_TRUE(std::equal(ce2[0].body.begin() + 4, ce2[0].body.end() - 1, ce1[0].body.begin() + 4));
     }},
};

INSTANTIATE_TEST_SUITE_P(Kinds, CeFaults, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
});

// Scripted answers: an offer answered bound to a given IOP, and a module that fails.
TEST_F(CeModelSystem, ScriptedBoundAnswerAndModuleStatus) {
    BuildSystem(1, [](cemodel::CeModel& m) {
        std::string error;
        ASSERT_TRUE(m.Set("OfferBoundIop", "18", error));
        ASSERT_TRUE(m.Set("OfferBoundStamp", "0x500000009", error));
    });
    StartIop(1);
    RunFor(50 * sim::kNsPerMs);
    Take(1);
    ToCe(1, 1, Message(CE_CONTROL_OFFER, CE_OFFER_SIZE, {17, 9, 1, 0, 17, 1}));
    RunFor(20 * sim::kNsPerMs);
    const auto bound = Only(Take(1), CE_CONTROL_OFFER_BOUND);
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(bound[0].Word(CE_OFFER_BOUND_IOP), 18u);
    EXPECT_EQ(bound[0].Word(CE_OFFER_BOUND_STAMP_LOW), 9u);
    EXPECT_EQ(bound[0].Word(CE_OFFER_BOUND_STAMP_HIGH), 5u);
    EXPECT_EQ(Fw(1).bootIop(), 0u) << "the scripted answer binds nothing";
}

}  // namespace
}  // namespace cemodeltest
