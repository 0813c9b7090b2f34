// Loss of communication (status 0x800000, condition 14) by card role: an IOP card raises it for
// each CE it loses; a CE card only once no port its host uses still reaches its IOP (cable in,
// peer card powered and not reset), never with both ports disabled. Every lost port still gives
// its FH ATTENTION record.
#include <gtest/gtest.h>

#include "include/syserr.h"
#include "src/zicapi/tests/zic_fixture.h"

namespace zictest {
namespace {

enum class Loss { Pull, PowerOff, Reset };

struct LossCase {
    const char* what;
    ULONG disabled;  // CE ports its host disabled first
    std::vector<std::pair<Loss, int>> losses;  // what happens to which IOP (its card, or CE1's cable to it)
    bool ceLoses;
};

class ZicCommLoss : public ZicSystem, public testing::WithParamInterface<LossCase> {};

TEST_P(ZicCommLoss, ACeCardLosesCommunicationOnlyWithNoIopLeft) {
    const LossCase& c = GetParam();
    Build(1, 2);
    BringUp(zic::PORT_ACTIVE);
    On(ce_[1], [&] {
        for (ULONG p = 1; p <= 2; ++p) {
            if (c.disabled & (1u << (p - 1))) {
                ASSERT_EQ(ZicApiSetPortState(&ce_[1].adapter, p, zic::PORT_DISABLED, nullptr), STATUS_SUCCESS);
            }
        }
    });
    for (const auto& [loss, iop] : c.losses) {
        switch (loss) {
        case Loss::Pull: fabric_.PullCable(1, iop); break;
        case Loss::PowerOff: fabric_.PowerLoss(*iop_[iop].card); break;
        case Loss::Reset: fabric_.HostReset(*iop_[iop].card); break;
        }
    }
    RunFor(sim::kNsPerMs);  // the span is the point: a loss shows at once, and the rows without one must show none
    bool lost = true;
    std::size_t attentions = 0;
    On(ce_[1], [&] {
        lost = ZicApiTestCondition(&ce_[1].adapter, 14) != FALSE;
        std::vector<std::uint8_t> buf(1024);
        ULONG length = 0;
        while (ZicApiReadSyserr(&ce_[1].adapter, buf.data(), 1024, &length) == STATUS_SUCCESS) {
            // A record kept as a SYSERR packet has its PacketHeader before the body.
            const std::size_t body = length >= PacketHeader::kSize + SyserrRecord::kSize ? 4 + PacketHeader::kSize : 4;
            attentions += buf[body + 4] == ZIC_FH_ATTENTION;
        }
    });
    EXPECT_EQ(lost, c.ceLoses);
    EXPECT_EQ(attentions, c.losses.size());
    // An IOP card whose cable was pulled, or whose peer it still sees reset, loses its CE.
    for (const auto& [loss, iop] : c.losses) {
        if (loss != Loss::Pull) continue;
        On(iop_[iop], [&] { EXPECT_TRUE(ZicApiTestCondition(&iop_[iop].adapter, 14)); });
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZicCommLoss,
    testing::Values(LossCase{"cable to IOP1 pulled", 0, {{Loss::Pull, 1}}, false},
                    LossCase{"IOP1 powered off", 0, {{Loss::PowerOff, 1}}, false},
                    LossCase{"IOP1's card reset", 0, {{Loss::Reset, 1}}, false},
                    LossCase{"cable to IOP1 pulled, IOP2 powered off", 0, {{Loss::Pull, 1}, {Loss::PowerOff, 2}}, true},
                    LossCase{"IOP1's card reset, cable to IOP2 pulled", 0, {{Loss::Reset, 1}, {Loss::Pull, 2}}, true},
                    LossCase{"port 2 disabled, IOP1 powered off", 2, {{Loss::PowerOff, 1}}, true},
                    LossCase{"both ports disabled, both cables pulled", 3, {{Loss::Pull, 1}, {Loss::Pull, 2}}, false}),
    [](const testing::TestParamInfo<LossCase>& info) { return "Case" + std::to_string(info.index); });

}  // namespace
}  // namespace zictest
