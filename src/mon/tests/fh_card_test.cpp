// The check routines against the simulated ZIC cards: for each state of the cards (a cable pulled,
// a peer reset, each port state, a freeze, a card without power) the records the cards raise,
// read from IOP1's card with the adapter library, pass the checks and decode into the per-element
// masks that state implies.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "include/fherr.h"
#include "include/syserr.h"
#include "include/wire.h"
#include "platform/zic/card.h"
#include "platform/zic/fabric.h"
#include "src/mon/fh/fh.h"
#include "src/mon/tests/mon_fixture.h"
#include "src/zicapi/tests/zic_fixture.h"
#include "src/zicapi/zicapi.h"

namespace {

namespace zic = platform::zic;
using zictest::Node;

constexpr USHORT kCe1 = 0x02, kCe2 = 0x04, kIop1 = 0x10, kIop2 = 0x20;

// The masks of one element, as the event's fault context holds them.
struct Masks {
    USHORT powerGone = 0, cableGone = 0, reset = 0;
    USHORT state[4] = {};  // peers per port state: disabled, active, online, ready
    bool operator==(const Masks&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Masks& m) {
    return os << "power " << m.powerGone << " cable " << m.cableGone << " reset " << m.reset << " states "
              << m.state[0] << "/" << m.state[1] << "/" << m.state[2] << "/" << m.state[3];
}
Masks MasksOf(ULONG element) {
    auto at = [&](ULONG offset) { return wire::LoadU16(Fh().run.summary + (offset - kFhSummaryBase) + 2 * element); };
    return Masks{at(380), at(394), at(408), {at(464), at(422), at(450), at(436)}};
}

// A record IOP1's card delivered (control word, SYSERR packet header, body) as the fault handler
// takes it: a descriptor whose data is the body, received over the link the control word names
// (its port nibble set; bit 23 for port 2, the CE on that port) or, naming none, over the own
// receive path.
struct Record {
    USHORT kind = 0;
    std::vector<UCHAR> ed;
};
Record Descriptor(const std::vector<std::uint8_t>& delivered) {
    Record r;
    const ULONG cw = wire::LoadU32(delivered.data());
    const ULONG nibble = cw >> 24 & 0xF;
    const USHORT rp = nibble != 0 ? static_cast<USHORT>(ZicApiMessagePort(delivered.data()))
                                  : static_cast<USHORT>(Fh().iop.ownReceivePath);
    const std::size_t bodyAt = zictest::kIopRecordBody;
    const ULONG bytes = static_cast<ULONG>(delivered.size() - bodyAt);
    r.ed.assign(kFhEdHeadBytes + bytes, 0);
    r.kind = wire::LoadU16(delivered.data() + bodyAt + 4);
    const UCHAR ports = delivered[bodyAt + 6];
    // The ports involved are the links of the record's source: an IOP card's lead to the CEs,
    // a CE card's to the IOPs.
    const bool iopSource = (delivered[bodyAt + 8 + 4] & 7) >= ZIC_ELEMENT_IOP1;
    wire::StoreU32(r.ed.data(), static_cast<ULONG>(r.ed.size()));
    wire::StoreU16(r.ed.data() + 4, r.kind);
    wire::StoreU16(r.ed.data() + 6, rp);
    wire::StoreU16(r.ed.data() + 8, static_cast<USHORT>(iopSource ? (ports & 3) << 1 : (ports & 3) << 4));
    wire::StoreU32(r.ed.data() + 16, bytes);
    std::memcpy(r.ed.data() + kFhEdHeadBytes, delivered.data() + bodyAt, bytes);
    return r;
}

class CardAgreement : public montest::MonFixture {
protected:
    void SetUp() override {
        iop_[1].machine = &BootIop("IOP1", 17);
        iop_[2].machine = &Boot("IOP2");
        ce_[1].machine = &Boot("CE1");
        ce_[2].machine = &Boot("CE2");
        for (int i = 1; i <= 2; ++i) {
            iop_[i].card = &fabric_.AddIopCard(*iop_[i].machine, i, zictest::kVector);
            iop_[i].role = ZIC_ROLE_IOP;
            ce_[i].card = &fabric_.AddCeCard(*ce_[i].machine, i, zictest::kVector);
            ce_[i].role = ZIC_ROLE_CE;
        }
        for (Node* n : Nodes()) n->Prepare();
        for (Node* n : Nodes()) Start(*n);
        for (Node* n : Nodes()) SetPorts(*n, zic::PORT_ACTIVE);
    }

    std::vector<Node*> Nodes() { return {&iop_[1], &iop_[2], &ce_[1], &ce_[2]}; }

    void On(Node& n, const std::function<void()>& body) {
        bool done = false;
        Spawn(*n.machine, 12, [&] {
            body();
            done = true;
        });
        for (int i = 0; i < 1000 && !done; ++i) RunFor(sim::kNsPerMs);
        ASSERT_TRUE(done);
    }
    // Initialises a node's adapter (again, after its card was reset) with both ports Ready.
    void Start(Node& n) {
        RunFor(3 * sim::kNsPerMs);  // a reset card is ready again after 2 ms
        On(n, [&] {
            ASSERT_EQ(n.Initialize(), STATUS_SUCCESS);
            for (ULONG p = 1; p <= 2; ++p) ASSERT_EQ(ZicApiSetPortState(&n.adapter, p, zic::PORT_READY, nullptr), STATUS_SUCCESS);
        });
    }
    void SetPorts(Node& n, ULONG state) {
        On(n, [&] {
            for (ULONG p = 1; p <= 2; ++p) SetPort(n, p, state);
        });
    }
    static void SetPort(Node& n, ULONG port, ULONG state) {
        ULONG reached = 9;
        ASSERT_EQ(ZicApiSetPortState(&n.adapter, port, state, &reached), STATUS_SUCCESS);
        ASSERT_EQ(reached, state);
    }
    // A SYSERR 14 from a card: IOP1's own (target 0) or that of the CE card on IOP1's port.
    void Warning(ULONG target) {
        On(iop_[1], [&] {
            ASSERT_EQ(ZicApiInsertAdapterFault(&iop_[1].adapter, 0, zic::FAULT_FORCE_WARNING, target, 0), STATUS_SUCCESS);
        });
        RunFor(sim::kNsPerMs);
    }

    // Reads every record IOP1's card holds, runs each through its row's check and the common
    // check with collection in one new event, and answers what the event's masks became. Every
    // record must pass its checks (no bogus path).
    struct Result {
        std::vector<USHORT> kinds;    // as raised
        std::vector<USHORT> becomes;  // the ids the checks made of them
        Masks ce1, ce2, iop1;
    };
    Result Check() {
        Result out;
        On(iop_[1], [&] {
            std::vector<std::vector<std::uint8_t>> delivered;
            std::vector<std::uint8_t> buffer(1024);
            ULONG length = 0;
            while (ZicApiReadSyserr(&iop_[1].adapter, buffer.data(), static_cast<ULONG>(buffer.size()), &length) ==
                   STATUS_SUCCESS) {
                delivered.emplace_back(buffer.begin(), buffer.begin() + 4 + length);
            }
            FhBeginEvent(false);
            for (const auto& d : delivered) {
                Record r = Descriptor(d);
                out.kinds.push_back(r.kind);
                std::vector<UCHAR> collected = r.ed;
                EXPECT_EQ(FhCheckZicSyserr(collected.data(), true, nullptr, nullptr, nullptr), 0)
                    << "kind " << r.kind << " reason " << wire::LoadU16(collected.data() + 22);
                const FhCheckRoutine check = FhCheckRoutineOf(r.kind);
                EXPECT_NE(check, nullptr) << r.kind;
                if (check == nullptr) continue;
                EXPECT_EQ(check(r.ed.data()), 0) << "kind " << r.kind << " reason " << wire::LoadU16(r.ed.data() + 22);
                out.becomes.push_back(wire::LoadU16(r.ed.data() + 4));
            }
            out.ce1 = MasksOf(ZIC_ELEMENT_CE1);
            out.ce2 = MasksOf(ZIC_ELEMENT_CE2);
            out.iop1 = MasksOf(ZIC_ELEMENT_IOP1);
        });
        return out;
    }

    zic::Fabric fabric_{world()};
    Node iop_[3];
    Node ce_[3];
};

// Both cards' ports Active, nothing wrong.
const Masks kCeActive{0, 0, 0, {0, kIop1 | kIop2, 0, 0}};
const Masks kIopActive{0, 0, 0, {0, kCe1 | kCe2, 0, 0}};

TEST_F(CardAgreement, PortStatesOfEitherCard) {
    // IOP1's port to CE1 and CE1's port to IOP2 in each state; a warning from each card shows it.
    for (ULONG state : {zic::PORT_DISABLED, zic::PORT_ACTIVE, zic::PORT_ONLINE, zic::PORT_READY}) {
        SCOPED_TRACE(state);
        // CE1's port to IOP2 (a port the driver disables reads Ready here: the warning must still
        // leave for IOP1 on the other port, and does either way).
        const ULONG ceState = state == zic::PORT_DISABLED ? zic::PORT_READY : state;
        On(ce_[1], [&] { SetPort(ce_[1], 2, ceState); });
        Warning(1);  // forwarded to CE1 over IOP1's port 1
        Result r = Check();
        EXPECT_EQ(r.kinds, std::vector<USHORT>{ZIC_INTERNAL_WARNING});
        Masks ce1 = kCeActive;
        ce1.state[1] = kIop1;
        ce1.state[ceState] |= kIop2;
        EXPECT_EQ(r.ce1, ce1);
        EXPECT_EQ(r.iop1, kIopActive);  // IOP1's block added on reception
        On(ce_[1], [&] { SetPort(ce_[1], 2, zic::PORT_ACTIVE); });

        // IOP1's port to CE1.
        On(iop_[1], [&] { SetPort(iop_[1], 1, state); });
        Warning(0);
        r = Check();
        EXPECT_EQ(r.kinds, std::vector<USHORT>{ZIC_INTERNAL_WARNING});
        Masks iop1 = kIopActive;
        iop1.state[1] = kCe2;
        iop1.state[state] |= kCe1;
        EXPECT_EQ(r.iop1, iop1);
        On(iop_[1], [&] { SetPort(iop_[1], 1, zic::PORT_ACTIVE); });
    }
}

TEST_F(CardAgreement, CablePeerResetAndPower) {
    // The cable between CE1 and IOP1 pulled: both ends note it; IOP1's card reports its link.
    fabric_.PullCable(1, 1);
    RunFor(sim::kNsPerMs);
    Result r = Check();
    EXPECT_EQ(r.kinds, std::vector<USHORT>{ZIC_FH_ATTENTION});
    EXPECT_EQ(r.iop1, (Masks{0, kCe1, 0, {0, kCe1 | kCe2, 0, 0}}));
    EXPECT_EQ(r.ce1, (Masks{0, kIop1, 0, {0, kIop1 | kIop2, 0, 0}}));
    fabric_.PlugCable(1, 1);

    // CE1's machine reset: IOP1's card notes the peer reset until its driver sets that port again.
    fabric_.HostReset(*ce_[1].card);
    Warning(0);
    r = Check();
    EXPECT_EQ(r.iop1, (Masks{0, 0, kCe1, {0, kCe1 | kCe2, 0, 0}}));
    Start(ce_[1]);
    SetPorts(ce_[1], zic::PORT_ACTIVE);
    On(iop_[1], [&] { SetPort(iop_[1], 1, zic::PORT_ACTIVE); });
    Warning(0);
    EXPECT_EQ(Check().iop1, kIopActive);

    // CE2's card without power: IOP1's record about that link has no CE block, the tuple link.
    fabric_.PowerLoss(*ce_[2].card);
    RunFor(sim::kNsPerMs);
    r = Check();
    EXPECT_EQ(r.kinds, std::vector<USHORT>{ZIC_FH_ATTENTION});
    EXPECT_EQ(r.becomes, std::vector<USHORT>{FHERR_TUPLE_LINK_ERROR});
    EXPECT_EQ(r.iop1, (Masks{kCe2, 0, 0, {0, kCe1 | kCe2, 0, 0}}));
    EXPECT_EQ(r.ce2, Masks{});

    // Then its cable pulled too: the card cannot see past the cable, the link reads as gone.
    fabric_.PullCable(2, 1);
    RunFor(sim::kNsPerMs);
    r = Check();
    EXPECT_EQ(r.kinds, std::vector<USHORT>{ZIC_FH_ATTENTION});
    EXPECT_EQ(r.iop1.cableGone, kCe2);
}

TEST_F(CardAgreement, AFreezeWhoseReleaseCannotLeave) {
    // IOP1 freezes both CEs, the cable to CE1 is pulled and the release reaches CE2 only: IOP1's
    // card reports the lost link and then the release it could not send.
    On(iop_[1], [&] { ASSERT_EQ(ZicApiCommand7(&iop_[1].adapter), STATUS_SUCCESS); });
    RunFor(sim::kNsPerMs);
    fabric_.PullCable(1, 1);
    On(iop_[1], [&] { ASSERT_EQ(ZicApiAdapterCommand(&iop_[1].adapter, 10), STATUS_SUCCESS); });
    RunFor(250 * sim::kNsPerMs);
    const Result r = Check();
    EXPECT_EQ(r.kinds, (std::vector<USHORT>{ZIC_FH_ATTENTION, ZIC_FREEZE_RELEASE_TMO}));
    EXPECT_EQ(r.iop1.cableGone, kCe1);
    EXPECT_EQ(r.ce1.cableGone, kIop1);
    // The release time-out's freeze fields (both asked, both answered, CE2 released) and CE1's
    // (still held by IOP1) decode consistently: CE1 never received the release.
    EXPECT_EQ(r.becomes, (std::vector<USHORT>{ZIC_FH_ATTENTION, FHERR_FREEZE_NO_FRL_RECVD}));
}

}  // namespace
