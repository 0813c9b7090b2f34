// A running CE taking a second IOP into use, against scripted IOP ends: the merging IOP's link
// requests with their two checksums, the answers each CE sends, the joining IOP's credit block
// after an accepted activation, and the undo.
#include <gtest/gtest.h>

#include "sim/cemodel/tests/ce_fixture.h"

namespace cemodeltest {
namespace {

constexpr ULONG kZeroSumBase = 0x12669999;

// CeLinkRequest: words 0-3 under the envelope checksum, words 4-6 under their own zero sum, to
// which `damage` is added.
std::vector<std::uint8_t> LinkRequest(ULONG iop, ULONG request, ULONG damage = 0) {
    std::vector<std::uint8_t> body(28, 0);
    wire::StoreU32(body.data() + 8, 2);
    wire::StoreU32(body.data() + 12, 1);
    wire::StoreU32(body.data() + 16, iop);
    wire::StoreU32(body.data() + 20, request);
    wire::StoreU32(body.data() + 24, 0u - (kZeroSumBase + iop + request) + damage);
    SealCeControlMessage(body, CE_CONTROL_LINK_REQUEST);
    return body;
}

// The credit block of an IOP: per class {three capacities, three credits}.
std::array<ULONG, 18> CreditBlock() {
    std::array<ULONG, 18> block{};
    for (ULONG c = 0; c < 3; ++c) {
        for (ULONG k = 0; k < 3; ++k) {
            block[c * 6 + k] = 1000 * (k + 1);
            block[c * 6 + 3 + k] = 10 * (c + 1) + k;
        }
    }
    return block;
}

std::vector<std::uint8_t> LinkData(ULONG iop) {
    std::vector<std::uint8_t> body(84, 0);
    wire::StoreU32(body.data() + 8, iop);
    const auto block = CreditBlock();
    for (std::size_t i = 0; i < block.size(); ++i) wire::StoreU32(body.data() + 12 + 4 * i, block[i]);
    SealCeControlMessage(body, CE_CONTROL_LINK_DATA);
    return body;
}

class CeMerge : public CeModelSystem {
protected:
    // Both CEs running for IOP1 alone, both IOPs' ends up.
    void Start(const std::function<void(cemodel::CeModel&)>& prepare = {}) {
        BuildSystem(2, [&](cemodel::CeModel& m) {
            std::string error;
            ASSERT_TRUE(m.Set("RunningIops", "1", error));
            if (prepare) prepare(m);
        });
        StartIop(1);
        StartIop(2);
        RunFor(50 * sim::kNsPerMs);
        Take(1);
        Take(2);
    }
    // IOP1 sends the message to both CEs; what each CE answered through port 1, by CE.
    std::vector<ULONG> Answers(const std::vector<std::uint8_t>& body) {
        for (int c = 1; c <= 2; ++c) ToCe(1, c, body, true);
        RunFor(20 * sim::kNsPerMs);
        std::vector<ULONG> results;
        for (const FromCe& f : Only(Take(1), CE_CONTROL_STATUS)) {
            EXPECT_TRUE(f.priority);
            EXPECT_EQ(f.header.xrn.sourceClientId, CLIENT_ID_CE_TRANSPORT);
            results.push_back(f.Word(CE_MODULE_STATUS_RESULT));
        }
        EXPECT_TRUE(Only(Take(2), CE_CONTROL_STATUS).empty()) << "answers go to the IOP that asked";
        return results;
    }
};

// Every check of the link request: an answer of the setting's result, or a refusal counted by
// reason and no answer.
TEST_F(CeMerge, TheLinkRequestIsCheckedAndAnsweredByEachCe) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> body;
        const char* refusal;  // null: answered
    };
    std::vector<std::uint8_t> shortBody = LinkRequest(2, 2);
    shortBody.resize(16);
    std::vector<std::uint8_t> badEnvelope = LinkRequest(2, 2);
    wire::StoreU32(badEnvelope.data() + 12, 3);
    SealCeControlMessage(badEnvelope, CE_CONTROL_LINK_REQUEST);
    const Case cases[] = {
        {"prepare", LinkRequest(2, 2), nullptr},
        {"16 bytes", shortBody, "CeLinkRequest short: 16 of 28 bytes"},
        {"checksum over words 4-6", LinkRequest(2, 2, 1), "CeLinkRequest bad checksum over words 4-6"},
        {"words 2-3", badEnvelope, "CeLinkRequest words 2-3 are not 2, 1"},
        {"IOP 3", LinkRequest(3, 2), "CeLinkRequest IOP number 3"},
        {"request 3", LinkRequest(2, 3), "CeLinkRequest request 3"},
    };
    Start();
    for (const Case& c : cases) {
        const std::vector<ULONG> answers = Answers(c.body);
        if (c.refusal == nullptr) {
            EXPECT_EQ(answers, (std::vector<ULONG>{0, 0})) << c.name;
            continue;
        }
        EXPECT_TRUE(answers.empty()) << c.name;
        for (int ce = 1; ce <= 2; ++ce) EXPECT_EQ(Fw(ce).refused().count(c.refusal), 1u) << c.name << " CE" << ce;
    }
    // A set result is answered to requests and to the credit block alike, and nothing changes.
    std::string error;
    for (int ce = 1; ce <= 2; ++ce) ASSERT_TRUE(models_[ce]->Set("LinkRequestResult", "0xC7D40039", error)) << error;
    EXPECT_EQ(Answers(LinkRequest(2, 4)), (std::vector<ULONG>{0xC7D40039u, 0xC7D40039u}));
    EXPECT_EQ(Fw(1).linksActivated(), 0u);
}

// Prepare, activate and the credit block put IOP2 into each CE's set with the block's credits;
// a credit block before an activation, or refused by the setting, leaves the set as it was; the
// undo takes IOP2 out and voids its credits.
TEST_F(CeMerge, ActivationAndCreditsJoinTheIopAndTheUndoTakesItOut) {
    Start();
    EXPECT_TRUE(Answers(LinkData(2)).empty()) << "no activation yet";
    EXPECT_EQ(Fw(1).refused().count("CeLinkData no activation of IOP2's link"), 1u);
    EXPECT_EQ(Answers(LinkRequest(2, 2)), (std::vector<ULONG>{0, 0}));
    EXPECT_EQ(Answers(LinkRequest(2, 4)), (std::vector<ULONG>{0, 0}));
    for (int ce = 1; ce <= 2; ++ce) {
        EXPECT_EQ(Fw(ce).iopSet(), 1u) << "not before the credits";
        EXPECT_EQ(Fw(ce).linksActivated(), 2u);
    }
    EXPECT_EQ(Answers(LinkData(2)), (std::vector<ULONG>{0, 0}));
    const auto block = CreditBlock();
    for (int ce = 1; ce <= 2; ++ce) {
        EXPECT_EQ(Fw(ce).iopSet(), 3u);
        for (int c = 0; c < 3; ++c) {
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(Fw(ce).traffic().Credits(2, c, k), block[static_cast<std::size_t>(c * 6 + 3 + k)]);
            }
        }
    }
    EXPECT_EQ(DebugLinesWith(1, "rx CeLinkData code=23 port=1 iop=2"), 2u);
    EXPECT_TRUE(Answers(LinkData(2)).empty()) << "IOP2 is in the set already";
    EXPECT_EQ(Answers(LinkRequest(2, 1)), (std::vector<ULONG>{0, 0}));
    for (int ce = 1; ce <= 2; ++ce) {
        EXPECT_EQ(Fw(ce).iopSet(), 1u);
        EXPECT_EQ(Fw(ce).traffic().Credits(2, 1, 0), 0u);
    }
    // The CEs refusing the credit block: answered, IOP2 stays out.
    std::string error;
    for (int ce = 1; ce <= 2; ++ce) ASSERT_TRUE(models_[ce]->Set("LinkDataResult", "5", error)) << error;
    EXPECT_EQ(Answers(LinkRequest(2, 4)), (std::vector<ULONG>{0, 0}));
    EXPECT_EQ(Answers(LinkData(2)), (std::vector<ULONG>{5, 5}));
    EXPECT_EQ(Fw(1).iopSet(), 1u);
}

// An IOP that left the set by a removal comes back by the merge's requests without a restart of
// its card: the removal disabled the CE's port to it, the prepare makes it Ready and the
// activation Active again.
TEST_F(CeMerge, AMergeBringsBackThePortThatARemovalDisabled) {
    Start([](cemodel::CeModel& m) {
        std::string error;
        ASSERT_TRUE(m.Set("RunningIops", "3", error)) << error;
    });
    const auto ports = [&](ULONG state) {
        for (int ce = 1; ce <= 2; ++ce) EXPECT_EQ(ce_[ce].card->PortState(2), state) << "CE" << ce;
    };
    ports(platform::zic::PORT_ACTIVE);
    EXPECT_EQ(Answers(IopNotActive(2, 0x4, 1)), (std::vector<ULONG>{0, 0}));
    ports(platform::zic::PORT_DISABLED);
    EXPECT_EQ(Answers(LinkRequest(2, 2)), (std::vector<ULONG>{0, 0}));
    ports(platform::zic::PORT_READY);
    EXPECT_EQ(Answers(LinkRequest(2, 4)), (std::vector<ULONG>{0, 0}));
    ports(platform::zic::PORT_ACTIVE);
    EXPECT_EQ(Answers(LinkData(2)), (std::vector<ULONG>{0, 0}));
    for (int ce = 1; ce <= 2; ++ce) EXPECT_EQ(Fw(ce).iopSet(), 3u);
}

// A CE that does not run refuses both messages.
TEST_F(CeMerge, ACeThatDoesNotRunRefuses) {
    BuildSystem(1);
    StartIop(1);
    RunFor(50 * sim::kNsPerMs);
    Take(1);
    ToCe(1, 1, LinkRequest(2, 4));
    ToCe(1, 1, LinkData(2));
    RunFor(20 * sim::kNsPerMs);
    EXPECT_TRUE(Only(Take(1), CE_CONTROL_STATUS).empty());
    EXPECT_EQ(Fw(1).refused().count("CeLinkRequest the CE does not run"), 1u);
    EXPECT_EQ(Fw(1).refused().count("CeLinkData the CE does not run"), 1u);
}

// The data workload spends credits only at the IOPs of the CE's set: IOP2's are untouched until
// it joins, and spent from then on.
TEST_F(CeMerge, TheWorkloadReachesTheJoiningIopOnlyOnceItJoined) {
    Start([](cemodel::CeModel& m) {
        std::string error;
        for (const char* c : {"Credits.Scsi", "Credits.Ethernet", "Credits.General"}) {
            ASSERT_TRUE(m.Set(c, "50,50,50", error)) << error;
        }
        ASSERT_TRUE(m.Set("DataWorkload", "10", error)) << error;
    });
    RunFor(sim::kNsPerSec);
    EXPECT_LT(Fw(1).traffic().Credits(1, 0, 0), 50u) << "IOP1's credits are spent";
    EXPECT_EQ(Fw(1).traffic().Credits(2, 0, 0), 50u) << "IOP2 is not in the set";
    EXPECT_EQ(Answers(LinkRequest(2, 4)), (std::vector<ULONG>{0, 0}));
    EXPECT_EQ(Answers(LinkData(2)), (std::vector<ULONG>{0, 0}));
    const ULONG given = CreditBlock()[3];
    EXPECT_EQ(Fw(1).traffic().Credits(2, 0, 0), given);
    RunFor(sim::kNsPerSec);
    EXPECT_LT(Fw(1).traffic().Credits(2, 0, 0), given) << "IOP2's credits are spent once it joined";
}

}  // namespace
}  // namespace cemodeltest
