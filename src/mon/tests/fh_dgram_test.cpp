// The fault handlers' datagram communication on a simulated IOP, whose datagram service is a fake
// driver that keeps what is broadcast and answers as a test says: the DU codes of a received
// callout, the datagram a send builds, and retransmission in virtual time until the peer's table
// shows the datagram received or its tries run out.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "include/fhdgram.h"
#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "src/mon/fh/fh.h"
#include "src/mon/fh/fhdu.h"
#include "src/mon/fh/fhdulist.h"
#include "src/mon/fh/fhdutab.h"
#include "src/mon/iopx/iopxdg.h"
#include "src/mon/scp/scpremove.h"
#include "src/mon/tests/mon_fixture.h"

namespace {

using montest::MonFixture;
using montest::SetState;
using Bytes = std::vector<UCHAR>;

// The datagram service of a test: what went out, when, and the answers to give (the last one
// stays once the queue runs dry).
struct FakeDgs {
    struct Sent {
        ULONG clientType, node;
        ULONGLONG at;  // interrupt time, 100 ns
        Bytes bytes;
    };
    std::vector<Sent> sent;
    std::deque<NTSTATUS> answers;
    NTSTATUS last = STATUS_SUCCESS;

    ULONG CountOfType(ULONG type) const {
        ULONG n = 0;
        for (const Sent& s : sent) n += wire::LoadU32(s.bytes.data() + 16) == type;
        return n;
    }
};

NTSTATUS FakeSend(PVOID context, ULONG, ULONG clientType, ULONG lengthBytes, const void* data, ULONG node) {
    auto& d = *static_cast<FakeDgs*>(context);
    const auto* p = static_cast<const UCHAR*>(data);
    d.sent.push_back({clientType, node, KeQueryInterruptTime(), Bytes(p, p + lengthBytes)});
    if (!d.answers.empty()) {
        d.last = d.answers.front();
        d.answers.pop_front();
    }
    return d.last;
}
NTSTATUS FakeSm(PVOID, IopPacketDescriptor*) { return STATUS_SUCCESS; }

class FhDatagrams : public MonFixture {
protected:
    // IOP 17 (or 18) with the fake service broadcasting to the peer.
    sim::Machine& Iop(FakeDgs& dgs, const std::string& name = "IOP1", ULONG iopId = 17) {
        sim::Machine& iop = BootIop(name, iopId);
        const ULONG peer = iopId == 17 ? 18 : 17;
        OnIop(iop, [&] {
            DatagramDriverRegistration r{};
            r.driverKind = 2;
            r.driverContext = &dgs;
            r.version.elementId = iopId;
            r.version.componentId = COMPONENT_ID_DGS;
            r.version.SetNameAscii("VlxDgs");
            r.version.version = VersionStamp::Product(4, 0, 14);
            r.smRequest = FakeSm;
            r.entries[0] = DatagramEntry{1, peer, DATAGRAM_MODE_BROADCAST, FakeSend};
            ASSERT_EQ(VlxIopx_RegisterDatagramDriver(&r), STATUS_SUCCESS);
            ASSERT_TRUE(Fh().started);
        });
        return iop;
    }
    static void Locked(const std::function<void()>& body) {
        KIRQL old;
        KeAcquireSpinLock(&Fh().lock, &old);
        body();
        KeReleaseSpinLock(&Fh().lock, old);
    }
    static ULONG FreeBuffers() {
        ULONG n = 0;
        for (FhDpcCommsBuffer* b = Fh().dpcComms.freeList; b != nullptr; b = b->next) ++n;
        return n;
    }
    static ULONG Waiting() {
        ULONG n = 0;
        for (FhDpcCommsBuffer* b = Fh().dpcComms.waiting; b != nullptr; b = b->next) ++n;
        return n;
    }
};

Bytes Decision() {
    Bytes d(16);
    FhctlBuildDecisionData(FhctlDecision{4, 0x30, 0, 0}, d);
    return d;
}

constexpr ULONGLONG kTmo = 750 * 10'000;  // the default PACKET TMO TIME, 100 ns

TEST_F(FhDatagrams, ACalloutNamingACodeOutsideTheDuTableIsUnrecognised) {
    FakeDgs dgs;
    sim::Machine& iop = Iop(dgs);
    OnIop(iop, [&] {
        const Bytes context(kFhdgErrorContextBytes, 0x11);
        struct Case {
            ULONG code;
            FhdgVerdict verdict;
        } cases[] = {
            {kFhDuTableCodes[0], FhdgVerdict::Ok},
            {kFhDuTableCodes[kFhDuTableRows - 1], FhdgVerdict::Ok},
            {0xFF00, FhdgVerdict::Ok},  // any unit
            {0x0000, FhdgVerdict::Unrecognised},
            {0x2107, FhdgVerdict::Unrecognised},  // kind 33
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.code);
            const std::uint32_t du[2] = {kFhDuTableCodes[0] | 0x02FC0000u, c.code | 0x02FC0000u};
            Bytes data(kFhdgCalloutSlotBytes);
            data.resize(FhdgBuildCalloutData(context, du, data));
            FhdgHeader h;
            h.senderIopId = 18;
            h.destinationIopId = 17;
            h.type = FHDG_CALLOUT;
            Bytes m(kFhdgMaxBytes);
            m.resize(FhdgBuild(h, data, m));
            FhdgMessage r;
            EXPECT_EQ(FhDpcCommsDecode(m.data(), static_cast<ULONG>(m.size()), &r), c.verdict);
        }
    });
}

TEST_F(FhDatagrams, ADatagramIsResentEveryTimeoutUntilItsTriesRunOut) {
    FakeDgs dgs;
    sim::Machine& iop = Iop(dgs);
    ULONGLONG start = 0;
    OnIop(iop, [&] {
        EXPECT_EQ(FreeBuffers(), kFhDpcCommsBuffers);
        start = KeQueryInterruptTime();
        const Bytes d = Decision();
        Locked([&] { FhDpcCommsSend(FHDG_DU1, 18, 16, d.data(), false); });
    }, 10'000 * sim::kNsPerMs);

    // Four transmissions in all, one every 750 ms, the same datagram each time.
    ASSERT_EQ(dgs.sent.size(), 4u);
    for (ULONG i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(dgs.sent[i].clientType, kFhDatagramClient);
        EXPECT_EQ(dgs.sent[i].node, 18u);
        EXPECT_GE(dgs.sent[i].at - start, i * kTmo);
        EXPECT_LT(dgs.sent[i].at - start, i * kTmo + 10 * 10'000);
        EXPECT_EQ(dgs.sent[i].bytes, dgs.sent[0].bytes);
    }
    // The datagram as built: IOP 17 to 18, the generation, the table showing DU1 sent.
    FhdgMessage m;
    OnIop(iop, [&] {
        ASSERT_EQ(FhDpcCommsDecode(dgs.sent[0].bytes.data(), static_cast<ULONG>(dgs.sent[0].bytes.size()), &m),
                  FhdgVerdict::Ok);
        EXPECT_EQ(m.header.senderIopId, 17u);
        EXPECT_EQ(m.header.destinationIopId, 18u);
        EXPECT_EQ(m.header.type, FHDG_DU1);
        EXPECT_EQ(m.header.table.entries[0].mask, 1u << FHDG_DU1);
        EXPECT_EQ(m.header.table, Fh().dpcComms.table);
        EXPECT_EQ(wire::LoadU64(m.header.generation.data()), Fh().generation.systemTime);
        EXPECT_EQ(m.decision.calloutSet, 0x30u);
        // The buffer is back, the exchange told its datagram ran out of tries (it got out).
        EXPECT_EQ(FreeBuffers(), kFhDpcCommsBuffers);
        EXPECT_EQ(Fh().dpcComms.triesRunOut, 1u);
        EXPECT_EQ(Fh().dpcComms.neverSentRunOut, 0u);
    });
}

TEST_F(FhDatagrams, WhatCountsAsSentDecidesTheNumberOfTries) {
    struct Case {
        const char* name;
        std::deque<NTSTATUS> answers;
        ULONG tries;
        ULONG neverSent;
    };
    const std::vector<Case> cases = {
        {"some adapters failed", {static_cast<NTSTATUS>(0x87D2000B)}, 4, 0},
        {"every adapter disconnected", {static_cast<NTSTATUS>(0xC7D2000D)}, 4, 0},
        {"nothing went out", {static_cast<NTSTATUS>(0x87D2000C)}, 16, 1},
        // Out on the sixth try: no further extension once it got out.
        {"out at last",
         {static_cast<NTSTATUS>(0x87D2000C), static_cast<NTSTATUS>(0x87D2000C), static_cast<NTSTATUS>(0x87D2000C),
          static_cast<NTSTATUS>(0x87D2000C), static_cast<NTSTATUS>(0x87D2000C), STATUS_SUCCESS},
         6, 0},
    };
    // One IOP, the cases in turn.
    FakeDgs dgs;
    sim::Machine& iop = Iop(dgs);
    ULONG runOut = 0, neverSent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dgs.sent.clear();
        dgs.answers = c.answers;
        dgs.last = STATUS_SUCCESS;
        OnIop(iop, [&] {
            const Bytes d = Decision();
            Locked([&] { FhDpcCommsSend(FHDG_DU2, 18, 16, d.data(), false); });
        }, 15'000 * sim::kNsPerMs);
        EXPECT_EQ(dgs.sent.size(), c.tries);
        runOut += 1;
        neverSent += c.neverSent;
        OnIop(iop, [&] {
            EXPECT_EQ(Fh().dpcComms.triesRunOut, runOut);
            EXPECT_EQ(Fh().dpcComms.neverSentRunOut, neverSent);
            EXPECT_EQ(FreeBuffers(), kFhDpcCommsBuffers);
        });
    }
}

TEST_F(FhDatagrams, ThePeersTableReturnsTheBuffersItShowsReceived) {
    FakeDgs dgs;
    sim::Machine& iop = Iop(dgs);
    ULONGLONG sequence = 0;
    OnIop(iop, [&] {
        const Bytes callout(kFhdgCalloutHeadBytes, 0);
        const Bytes d = Decision();
        Locked([&] {
            FhDpcCommsState& s = Fh().dpcComms;
            s.table.entries[0].sequence = sequence = 7;
            FhDpcCommsSend(FHDG_CALLOUT, 18, static_cast<ULONG>(callout.size()), callout.data(), false);
            FhDpcCommsSend(FHDG_DU1, 18, 16, d.data(), false);
            // The acknowledgement goes once and is not kept.
            FhDpcCommsSend(FHDG_DU2_ACK, 18, 0, nullptr, true);
            EXPECT_EQ(s.table.entries[0].mask, 0x16u);
            EXPECT_EQ(Waiting(), 2u);
            // Another exchange's table, or types not received, return nothing.
            FhDpcCommsAcknowledge(6, 0x6);
            FhDpcCommsAcknowledge(7, 0x8);
            EXPECT_EQ(Waiting(), 2u);
        });
    }, 1000 * sim::kNsPerMs);
    EXPECT_EQ(dgs.CountOfType(FHDG_DU2_ACK), 1u);
    EXPECT_EQ(dgs.CountOfType(FHDG_DU1), 2u);

    // DU1 shown received: only the callout goes on.
    OnIop(iop, [&] {
        Locked([&] { FhDpcCommsAcknowledge(sequence, 0x4); });
        EXPECT_EQ(Waiting(), 1u);
    }, 5000 * sim::kNsPerMs);
    EXPECT_EQ(dgs.CountOfType(FHDG_DU1), 2u);
    EXPECT_EQ(dgs.CountOfType(FHDG_CALLOUT), 4u);
    OnIop(iop, [&] {
        EXPECT_EQ(FreeBuffers(), kFhDpcCommsBuffers);
        EXPECT_EQ(Fh().dpcComms.triesRunOut, 1u);
    });

    // Stopping all of them mid-way: nothing more goes out, and no expiry on its way does anything.
    OnIop(iop, [&] {
        const Bytes d = Decision();
        Locked([&] {
            Fh().dpcComms.table.entries[0].sequence = 8;
            FhDpcCommsSend(FHDG_DU1, 18, 16, d.data(), false);
            FhDpcCommsSend(FHDG_DU2, 18, 16, d.data(), false);
            FhDpcCommsStartMissingTimer();
            FhDpcCommsStopAll();
            EXPECT_FALSE(Fh().dpcComms.missingArmed);
        });
    }, 5000 * sim::kNsPerMs);
    EXPECT_EQ(dgs.sent.size(), 9u);
    OnIop(iop, [&] {
        EXPECT_EQ(FreeBuffers(), kFhDpcCommsBuffers);
        EXPECT_EQ(Fh().dpcComms.triesRunOut, 1u);
    });
}

// A broadcast status the exchange does not know, or a ninth datagram waiting while eight are, is an
// internal error: the IOP stops holding the fault handler's lock.
TEST_F(FhDatagrams, AnUnknownSendStatusOrNoFreeBufferStopsTheIop) {
    FakeDgs failing;
    failing.last = STATUS_VLX_IO_FAILURE;
    sim::Machine& a = Iop(failing);
    FakeDgs busy;
    sim::Machine& b = Iop(busy, "IOP2", 18);
    OnIop(a, [&] {
        const Bytes d = Decision();
        Locked([&] { FhDpcCommsSend(FHDG_DU1, 18, 16, d.data(), false); });
    });
    ASSERT_TRUE(a.LastBugCheck().has_value());
    EXPECT_EQ(a.LastBugCheck()->code, static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR));
    OnIop(b, [&] {
        const Bytes d = Decision();
        Locked([&] {
            for (ULONG i = 0; i < kFhDpcCommsBuffers; ++i) FhDpcCommsSend(FHDG_DU1, 17, 16, d.data(), false);
        });
    });
    EXPECT_FALSE(b.LastBugCheck().has_value());
    EXPECT_EQ(busy.sent.size(), kFhDpcCommsBuffers);
    OnIop(b, [&] {
        const Bytes d = Decision();
        Locked([&] { FhDpcCommsSend(FHDG_DU2, 17, 16, d.data(), false); });
    });
    ASSERT_TRUE(b.LastBugCheck().has_value());
    EXPECT_EQ(b.LastBugCheck()->code, static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR));
}

// ---- The exchange ----------------------------------------------------------------------------

constexpr ULONG kInternalError = 0xC7D00012;
constexpr USHORT kIop17 = 0x10;
constexpr USHORT kIop18 = 0x20;

// IOP 17's exchange with a peer the test plays: datagrams of IOP 18 built with IOP 17's generation
// and handed to its datagram client; what it logged and what its exchange area holds.
class FhExchange : public FhDatagrams {
protected:
    struct Peer {
        ULONG type = FHDG_CALLOUT;
        ULONGLONG sequence = 5;  // the peer's exchange
        ULONG ownSequence = 0;   // its copy of IOP 17's entry
        ULONG ownMask = 0;
    };
    // A datagram of IOP 18 on the current IOP, its data by type unless given.
    static Bytes FromPeer(const Peer& p, std::optional<Bytes> data = std::nullopt, ULONG destination = 17) {
        if (!data) {
            if (p.type == FHDG_CALLOUT) {
                Bytes context(kFhdgErrorContextBytes, 0);
                wire::StoreU16(context.data() + kFhEcActive, kIop17 | kIop18);
                data = Bytes(kFhdgCalloutSlotBytes);
                data->resize(FhdgBuildCalloutData(context, {}, *data));
            } else if (p.type != FHDG_DU2_ACK) {
                data = Decision();
            } else {
                data = Bytes{};
            }
        }
        FhdgHeader h;
        h.senderIopId = 18;
        h.destinationIopId = destination;
        h.type = p.type;
        const FhGeneration& g = Fh().generation;
        wire::StoreU64(h.generation.data(), g.systemTime);
        wire::StoreU32(h.generation.data() + 8, g.timeStampLow);
        wire::StoreU32(h.generation.data() + 12, g.one);
        h.table.entries[0] = {p.ownSequence, p.ownMask};
        h.table.entries[1] = {p.sequence, 0};
        Bytes m(kFhdgMaxBytes);
        m.resize(FhdgBuild(h, *data, m));
        return m;
    }
    static void Receive(const Bytes& m, ULONG source = 18) {
        EXPECT_EQ(FhDpcCommsReceive(nullptr, static_cast<ULONG>(m.size()), m.data(), source), STATUS_SUCCESS);
    }
    // An exchange IOP 17 opened: its callout list present (it is active), the types it sent, the
    // peer's exchange as last seen and the types received in it.
    static FhDpcCommsExchange& Open(ULONG ownMask, ULONGLONG peerSequence, ULONG peerMask) {
        FhState& fh = Fh();
        FhDpcCommsState& s = fh.dpcComms;
        FhDpcCommsStopAll();
        s.logUsed = 0;
        s.peerCommsEnabled = true;
        FhEventContext& ctx = *fh.current;
        FhDpcCommsExchange& x = ctx.exchange;
        x = FhDpcCommsExchange{};
        x.inProgress = true;
        x.calloutPresent = kIop17;
        wire::StoreU16(x.callout[0] + kFhEcActive, kIop17 | kIop18);
        s.exchange = &ctx;
        s.table = FhdgTable{};
        s.table.entries[0] = {1, ownMask};
        s.table.entries[1] = {peerSequence, peerMask};
        return x;
    }
    // The datagram log: {error id, second id} of each descriptor.
    static std::vector<std::pair<USHORT, USHORT>> DatagramLog() {
        const FhState& fh = Fh();
        std::vector<std::pair<USHORT, USHORT>> ids;
        for (ULONG at = 0; at + kFhEdHeadBytes <= fh.dpcComms.logUsed; at += wire::LoadU32(fh.datagramLog + at)) {
            ids.push_back({wire::LoadU16(fh.datagramLog + at + 4), wire::LoadU16(fh.datagramLog + at + 10)});
        }
        return ids;
    }
    // The error-descriptor log's descriptors of one id from `from` on.
    static std::vector<const UCHAR*> Eds(USHORT id, ULONG from = 0) {
        const FhState& fh = Fh();
        std::vector<const UCHAR*> eds;
        for (ULONG at = from; at + kFhEdHeadBytes <= fh.edNext;) {
            const ULONG total = wire::LoadU32(fh.edLog + at);
            if (total < kFhEdHeadBytes) break;
            if (wire::LoadU16(fh.edLog + at + 4) == id) eds.push_back(fh.edLog + at);
            at += total;
        }
        return eds;
    }
};

TEST_F(FhExchange, ReceivedDatagramsAreTakenOrLoggedByTheRules) {
    using P = std::pair<USHORT, USHORT>;
    const P none{0, 0};
    struct Case {
        const char* name;
        ULONG ownMask, peerMask;  // IOP 17's sent types; the types received in the peer's exchange 5
        Peer peer;
        P logged;                 // the datagram log's one descriptor, none for none
        USHORT commError;
        std::function<Bytes(const Peer&)> build = nullptr;
        ULONG source = 18;
    };
    auto damaged = [](std::size_t at, UCHAR value) {
        return [at, value](const Peer& p) {
            Bytes m = FromPeer(p);
            m[at] = value;
            return m;
        };
    };
    const std::vector<Case> cases = {
        {"a callout opening a newer exchange", 0x2, 0, {FHDG_CALLOUT, 6}, {292, 292}, 0},
        {"the callout of the exchange known", 0x2, 0, {FHDG_CALLOUT, 5}, {292, 292}, 0},
        {"a callout received already", 0x2, 0x2, {FHDG_CALLOUT, 5}, {307, 292}, 0},
        {"a callout of an older exchange", 0x2, 0x2, {FHDG_CALLOUT, 4}, {307, 292}, 0},
        {"a newer callout once DU1 went", 0x6, 0x2, {FHDG_CALLOUT, 6}, {308, 292}, kIop18},
        {"DU1 opening a newer exchange", 0x2, 0x2, {FHDG_DU1, 6}, {293, 293}, 0},
        {"DU1 received already", 0x6, 0x6, {FHDG_DU1, 5}, {307, 293}, 0},
        {"DU2 while the own mask is 2", 0x2, 0x6, {FHDG_DU2, 5}, {308, 294}, kIop18},
        {"DU2 once DU1 went", 0x6, 0x6, {FHDG_DU2, 5}, {294, 294}, 0},
        {"DU2 of a newer exchange", 0x6, 0x6, {FHDG_DU2, 6}, {308, 294}, kIop18},
        {"an acknowledgement before DU2 went", 0x6, 0xE, {FHDG_DU2_ACK, 5}, {308, 295}, kIop18},
        {"an acknowledgement once DU2 went", 0xE, 0xE, {FHDG_DU2_ACK, 5}, {295, 295}, 0},
        {"DU1 of 12 bytes", 0x2, 0x2, {FHDG_DU1, 5}, {310, 310}, kIop18,
         [](const Peer& p) { return FromPeer(p, Bytes(12)); }},
        {"a datagram shorter than its header", 0x2, 0x2, {FHDG_DU1, 5}, {310, 310}, kIop18,
         [](const Peer& p) {
             Bytes m = FromPeer(p);
             m.resize(60);
             return m;
         }},
        {"a data length beyond the bytes", 0x2, 0x2, {FHDG_DU1, 5}, {310, 310}, kIop18,
         [](const Peer& p) {
             Bytes m = FromPeer(p);
             m.resize(m.size() - 4);
             return m;
         }},
        {"a bad checksum", 0x2, 0x2, {FHDG_DU1, 5}, none, kIop17, damaged(100, 0x77)},
        {"another version", 0x2, 0x2, {FHDG_DU1, 5}, none, kIop17,
         [](const Peer& p) {
             Bytes m = FromPeer(p);
             wire::StoreU32(m.data() + 4, 3);
             wire::StoreU32(m.data(), wire::LoadU32(m.data()) - 1);  // the sum still holds
             return m;
         }},
        {"another destination", 0x2, 0x2, {FHDG_DU1, 5}, none, kIop17,
         [](const Peer& p) { return FromPeer(p, std::nullopt, 19); }},
        {"another generation", 0x2, 0x2, {FHDG_DU1, 5}, none, 0,
         [](const Peer& p) {
             Bytes m = FromPeer(p);
             wire::StoreU32(m.data() + 36, 2);
             wire::StoreU32(m.data(), wire::LoadU32(m.data()) - 1);
             return m;
         }},
        {"a sender that cannot be", 0x2, 0x2, {FHDG_DU1, 5}, none, 0, nullptr, 19},
        {"the own id as sender", 0x2, 0x2, {FHDG_DU1, 5}, none, 0, nullptr, 17},
    };
    FakeDgs dgs;
    sim::Machine& iop = Iop(dgs);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnIop(iop, [&] {
            SetState(ELEMENT_ID_IOP1, 9);
            SetState(ELEMENT_ID_IOP2, 9);
            Locked([&] { Open(c.ownMask, 5, c.peerMask); });
            const FhDpcCommsExchange& x = Fh().current->exchange;
            Receive(c.build ? c.build(c.peer) : FromPeer(c.peer), c.source);
            const auto log = DatagramLog();
            if (c.logged == none) {
                EXPECT_TRUE(log.empty());
            } else {
                ASSERT_FALSE(log.empty());
                EXPECT_EQ(log[0], c.logged);
            }
            EXPECT_EQ(x.commError, c.commError);
            Locked([] { FhDpcCommsStopAll(); });
        });
    }
    EXPECT_FALSE(iop.LastBugCheck().has_value());
    // The bad sources were reported once in the interval; nothing is taken before the join
    // enables the peer.
    EXPECT_NE(Logged("IOP1", 0xC7E60016), nullptr);
    OnIop(iop, [&] {
        Locked([] { Open(0x2, 5, 0); });
        Fh().dpcComms.peerCommsEnabled = false;
        Receive(FromPeer({FHDG_CALLOUT, 6}));
        EXPECT_TRUE(DatagramLog().empty());
        EXPECT_EQ(Fh().current->exchange.calloutPresent, kIop17);
    });
}

// Two IOPs whose datagram services the test joins by hand: what one broadcasts reaches the other
// when the test delivers it (or drops it).
class FhTwoExchanges : public FhExchange {
protected:
    FakeDgs dgs1, dgs2;
    sim::Machine* iop1 = nullptr;
    sim::Machine* iop2 = nullptr;
    std::size_t delivered1 = 0, delivered2 = 0;  // of each IOP's broadcasts

    void SetUpPair() {
        iop1 = &Iop(dgs1);
        iop2 = &Iop(dgs2, "IOP2", 18);
        FhGeneration generation;
        for (sim::Machine* m : {iop1, iop2}) {
            OnIop(*m, [&, m] {
                SetState(ELEMENT_ID_IOP1, 9);
                SetState(ELEMENT_ID_IOP2, 9);
                // As the join leaves them: one generation, the peer enabled.
                if (m == iop1) generation = Fh().generation;
                Fh().generation = generation;
                Fh().dpcComms.peerCommsEnabled = true;
            });
        }
    }
    // IOP 17's EXECUTE handing its decision to the exchange: the error context it saved (both IOPs
    // active) and its callout set's DU list.
    void StartOnIop1(std::vector<ULONG> dus = {}) {
        OnIop(*iop1, [dus] {
            FhEventContext& ctx = *Fh().current;
            std::memset(ctx.savedErrorContext, 0, sizeof ctx.savedErrorContext);
            wire::StoreU16(ctx.savedErrorContext + kFhEcPresent, kIop17 | kIop18);
            wire::StoreU16(ctx.savedErrorContext + kFhEcActive, kIop17 | kIop18);
            ctx.savedDuCount = static_cast<ULONG>(dus.size());
            std::copy(dus.begin(), dus.end(), ctx.savedDu);
            ctx.contextFlags |= SCB_DPC_COMMS_IN_PROGRESS;
            KeInsertQueueDpc(&ctx.datagramDpc, nullptr, nullptr);
        }, sim::kNsPerMs);
    }
    // Delivers what each IOP broadcast since the last call, but the datagrams `drop` refuses.
    void Deliver(const std::function<bool(ULONG from, const Bytes&)>& drop = nullptr) {
        for (int round = 0; round < 2; ++round) {
            const bool from1 = round == 0;
            FakeDgs& from = from1 ? dgs1 : dgs2;
            std::size_t& done = from1 ? delivered1 : delivered2;
            while (done < from.sent.size()) {
                const Bytes m = from.sent[done++].bytes;
                if (drop && drop(from1 ? 17 : 18, m)) continue;
                OnIop(from1 ? *iop2 : *iop1, [m, from1] { Receive(m, from1 ? 17 : 18); }, sim::kNsPerMs);
            }
        }
    }
    // The types each IOP sent, in order, and the own mask each datagram's table showed.
    static std::vector<std::pair<ULONG, ULONG>> Sent(const FakeDgs& dgs, ULONG ownIndex) {
        std::vector<std::pair<ULONG, ULONG>> sent;
        for (const auto& s : dgs.sent) {
            sent.push_back({wire::LoadU32(s.bytes.data() + 16), wire::LoadU32(s.bytes.data() + 40 + 16 * ownIndex + 8)});
        }
        return sent;
    }
};

TEST_F(FhTwoExchanges, APeersCalloutOpensTheExchangeAndBothAgreeStepByStep) {
    SetUpPair();
    StartOnIop1();
    // IOP 18 had seen no fault: the callout opens its exchange and its fault handler, woken, sends
    // its own; each then sends its decisions and acknowledges the other's second one.
    for (int i = 0; i < 6; ++i) Deliver();
    using T = std::pair<ULONG, ULONG>;
    const std::vector<T> expected = {{FHDG_CALLOUT, 0x2}, {FHDG_DU1, 0x6}, {FHDG_DU2, 0xE}, {FHDG_DU2_ACK, 0x1E}};
    EXPECT_EQ(Sent(dgs1, 0), expected);
    EXPECT_EQ(Sent(dgs2, 1), expected);
    for (sim::Machine* m : {iop1, iop2}) {
        SCOPED_TRACE(m->name());
        OnIop(*m, [m] {
            const FhState& fh = Fh();
            if (m->name() == "IOP2") { EXPECT_EQ(fh.testHooks.byErrorId[FHERR_NOP], 1u); }
            EXPECT_EQ(fh.dpcComms.exchange, nullptr);
            EXPECT_EQ(fh.dpcComms.waiting, nullptr);
            EXPECT_FALSE(fh.dpcComms.missingArmed);
            // The record of the event: the peer's four datagrams and the summary, all masks both IOPs.
            for (USHORT id : {292, 293, 294, 295}) EXPECT_EQ(Eds(id).size(), 1u) << id;
            const auto summary = Eds(FHERR_DPC_COMMS_SUMMARY);
            ASSERT_EQ(summary.size(), 1u);
            EXPECT_EQ(wire::LoadU16(summary[0] + 34), 0u);
            for (ULONG at = 36; at <= 42; at += 2) EXPECT_EQ(wire::LoadU16(summary[0] + at), 0x30u) << at;
            EXPECT_EQ(fh.current->contextFlags & SCB_DPC_COMMS_IN_PROGRESS, 0u);
        });
        EXPECT_FALSE(m->LastBugCheck().has_value());
    }
}

TEST_F(FhTwoExchanges, LostDatagramsAreSentAgainAndAGapWaitsForTheMissingOne) {
    SetUpPair();
    StartOnIop1();
    // IOP 17's first DU1 is lost: IOP 18 takes IOP 17's DU2 first, a gap that starts its
    // missing-datagram timer; the DU1 sent again closes it.
    bool droppedDu1 = false;
    auto dropFirstDu1 = [&](ULONG from, const Bytes& m) {
        if (from != 17 || wire::LoadU32(m.data() + 16) != FHDG_DU1 || droppedDu1) return false;
        droppedDu1 = true;
        return true;
    };
    Deliver(dropFirstDu1);  // IOP 17's callout
    Deliver(dropFirstDu1);  // IOP 18's callout; IOP 17's DU1, lost
    Deliver(dropFirstDu1);  // IOP 18's DU1; IOP 17's DU2
    ASSERT_TRUE(droppedDu1);
    OnIop(*iop2, [] { EXPECT_TRUE(Fh().dpcComms.missingArmed); }, sim::kNsPerMs);
    RunFor(800 * sim::kNsPerMs);  // IOP 17's retransmissions
    for (int i = 0; i < 6; ++i) Deliver();
    for (sim::Machine* m : {iop1, iop2}) {
        SCOPED_TRACE(m->name());
        OnIop(*m, [] {
            EXPECT_EQ(Fh().dpcComms.exchange, nullptr);
            EXPECT_FALSE(Fh().dpcComms.missingArmed);
            const auto summary = Eds(FHERR_DPC_COMMS_SUMMARY);
            ASSERT_EQ(summary.size(), 1u);
            EXPECT_EQ(wire::LoadU16(summary[0] + 34), 0u);
            EXPECT_EQ(wire::LoadU16(summary[0] + 42), 0x30u);
        }, sim::kNsPerMs);
    }
    EXPECT_GE(dgs1.CountOfType(FHDG_DU1), 2u);
}

TEST_F(FhTwoExchanges, ASilentPeerEndsTheExchangeOnTheRetransmissionLimit) {
    SetUpPair();
    StartOnIop1();
    // IOP 17's callout reaches IOP 18; nothing else arrives anywhere. Each IOP's tries run out after
    // 3 s and it executes its own decision: IOP 17 heard nothing of the peer's exchange, which is no
    // communication error; IOP 18 heard the callout but no second decision, which is one, and the
    // own IOP joins its callout set.
    Deliver([](ULONG from, const Bytes&) { return from == 18; });
    RunFor(3500 * sim::kNsPerMs);
    struct Expect {
        sim::Machine* iop;
        USHORT commError, callouts;
        bool flagged;
    };
    for (const Expect& e : {Expect{iop1, 0, kIop17, false}, Expect{iop2, kIop18, kIop17 | kIop18, true}}) {
        SCOPED_TRACE(e.iop->name());
        OnIop(*e.iop, [&] {
            const FhState& fh = Fh();
            EXPECT_EQ(fh.dpcComms.exchange, nullptr);
            const auto summary = Eds(FHERR_DPC_COMMS_SUMMARY);
            ASSERT_EQ(summary.size(), 1u);
            EXPECT_EQ(wire::LoadU16(summary[0] + 34), e.commError);
            EXPECT_EQ(wire::LoadU16(summary[0] + 36), e.callouts);
            EXPECT_EQ(wire::LoadU16(summary[0] + 40), fh.iop.ownPathBit);  // the own DU2, computed at the end
            const auto fault = Eds(FHERR_FAULT_CONTEXT);
            ASSERT_FALSE(fault.empty());
            EXPECT_EQ((wire::LoadU32(fault.back() + 684) & RF_DPC_COMMS_ERROR) != 0, e.flagged);
        }, sim::kNsPerMs);
    }
}

// IOP 17 falls silent after its callout and is then taken out of service on IOP 18 (as a crashed
// peer's removal leaves it): when IOP 18's exchange breaks off, the silent peer is what it calls
// out, and IOP 18 stays; it does not condemn itself.
TEST_F(FhTwoExchanges, APeerGoneSilentAndOutOfServiceIsCalledOutNotTheSurvivor) {
    SetUpPair();
    StartOnIop1();
    Deliver([](ULONG from, const Bytes&) { return from == 18; });
    OnIop(*iop2, [] { SetState(ELEMENT_ID_IOP1, IOP_STATE_OFFLINE); }, sim::kNsPerMs);
    auto closed = std::make_shared<bool>(false);
    ASSERT_TRUE(RunUntil([&] {
        OnIop(*iop2, [closed] { *closed = Fh().dpcComms.exchange == nullptr && !Eds(FHERR_DPC_COMMS_SUMMARY).empty(); },
              sim::kNsPerMs);
        return *closed;
    }, 5 * sim::kNsPerSec));
    OnIop(*iop2, [] {
        const FhState& fh = Fh();
        const auto summary = Eds(FHERR_DPC_COMMS_SUMMARY);
        ASSERT_EQ(summary.size(), 1u);
        EXPECT_EQ(wire::LoadU16(summary[0] + 34), kIop18);  // the exchange broke off
        EXPECT_EQ(fh.localIopCondemned, 0);
        EXPECT_EQ(montest::StateOf(ELEMENT_ID_IOP2), IOP_STATE_ACTIVE);
        const auto fault = Eds(FHERR_FAULT_CONTEXT);
        ASSERT_FALSE(fault.empty());
        EXPECT_NE(wire::LoadU32(fault.back() + 684) & RF_DPC_COMMS_ERROR, 0u);
    }, sim::kNsPerMs);
    EXPECT_FALSE(iop2->LastBugCheck().has_value());
}

TEST_F(FhExchange, AGapLeftOpenEndsTheExchangeWhenTheMissingDatagramTimerExpires) {
    FakeDgs dgs;
    sim::Machine& iop = Iop(dgs);
    ULONGLONG start = 0;
    OnIop(iop, [&] {
        SetState(ELEMENT_ID_IOP1, 9);
        SetState(ELEMENT_ID_IOP2, 9);
        Locked([] { Open(0x6, 5, 0x2); });
        start = KeQueryInterruptTime();
        Receive(FromPeer({FHDG_DU2, 5}));  // before the peer's DU1
        EXPECT_TRUE(Fh().dpcComms.missingArmed);
    }, 5900 * sim::kNsPerMs);
    OnIop(iop, [] { EXPECT_NE(Fh().dpcComms.exchange, nullptr); }, 200 * sim::kNsPerMs);
    OnIop(iop, [&] {
        EXPECT_EQ(Fh().dpcComms.exchange, nullptr);
        const auto summary = Eds(FHERR_DPC_COMMS_SUMMARY);
        ASSERT_EQ(summary.size(), 1u);
        EXPECT_EQ(wire::LoadU16(summary[0] + 34), kIop17);
        EXPECT_EQ(wire::LoadU16(summary[0] + 40), kIop17 | kIop18);
    });
}

TEST_F(FhExchange, WithTheExchangeDisabledADecisionIsExecutedAtOnce) {
    FakeDgs dgs;
    sim::Machine& iop = Iop(dgs);
    for (const ULONG enabled : {0u, 1u}) {
        SCOPED_TRACE(enabled);
        dgs.sent.clear();
        OnIop(iop, [&] {
            FhState& fh = Fh();
            SetState(ELEMENT_ID_IOP1, 9);
            SetState(ELEMENT_ID_IOP2, 9);
            fh.params.DpcCommsEnabled = enabled;
            const ULONG executions = fh.exec.executions;
            // A wake-up by the peer's callout asks for the exchange.
            Locked([] { FhSubmitNop(); });
            EXPECT_EQ(fh.exec.executions, executions + 1);
            EXPECT_EQ((fh.current->contextFlags & SCB_DPC_COMMS_IN_PROGRESS) != 0, enabled == 1);
        }, 10 * sim::kNsPerMs);
        EXPECT_EQ(dgs.CountOfType(FHDG_CALLOUT), enabled);
    }
}

TEST_F(FhExchange, APeerCalloutRemovingThisActiveIopStopsItOutsideTupleRemoval) {
    struct Case {
        const char* name;
        ULONG ownState;
        USHORT peerRemoves, peerActive;
        bool tupleMode;
        USHORT commError;
        bool stops;
    };
    const Case cases[] = {
        {"the peer active, removing this IOP, tuple mode", 9, kIop17, kIop17 | kIop18, true, kIop17, false},
        {"this IOP not yet active", 8, kIop17, kIop17 | kIop18, false, 0, false},
        {"the peer removing itself too", 9, kIop17 | kIop18, kIop17 | kIop18, false, 0, false},
        {"the peer not active", 9, kIop17, kIop17, false, 0, false},
        {"the peer active, removing this IOP", 9, kIop17, kIop17 | kIop18, false, 0, true},
    };
    FakeDgs dgs;
    sim::Machine& iop = Iop(dgs);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnIop(iop, [&] {
            SetState(ELEMENT_ID_IOP1, c.ownState);
            Locked([&] {
                FhDpcCommsExchange& x = Open(0x2, 5, 0x2);
                x.calloutPresent |= kIop18;
                wire::StoreU16(x.callout[1] + kFhEcRemoved, c.peerRemoves);
                wire::StoreU16(x.callout[1] + kFhEcActive, c.peerActive);
                Fh().current->contextFlags = c.tupleMode ? SCB_TUPLES_PARTITIONED : 0;
                FhCalloutConflict();
                EXPECT_EQ(x.commError, c.commError);
            });
        });
        EXPECT_EQ(iop.LastBugCheck().has_value(), c.stops);
    }
    EXPECT_EQ(iop.LastBugCheck()->code, kInternalError);
}

TEST_F(FhExchange, TheAgreedDecisionIsExecutedAndADisagreementStopsTheIop) {
    struct Case {
        const char* name;
        FhctlDecision own, peer;
        USHORT du2Present, commError;
        bool tuples;
        ULONG calledOut;  // the event's executed callouts, element bits
        bool flagged, stops;
    };
    const Case cases[] = {
        {"both remove CE1", {4, 0x2, 0, 0}, {4, 0x2, 0, 0}, kIop17 | kIop18, 0, false, 0x2, false, false},
        {"a communication error adds this IOP", {4, 0x2, 0, 0}, {4, 0x2, 0, 0}, kIop17 | kIop18, kIop18, false, 0x12,
         true, false},
        {"the peer's second decision missing", {4, 0x2, 0, 0}, {4, 0x4, 0, 0}, kIop17, 0, false, 0x2, false, false},
        // The peer's tuple went already, with the tuple-removal mode's decision.
        {"tuple removal takes the IOP link offline", {4, 0x100, 0, 1}, {4, 0x100, 0, 1}, kIop17 | kIop18, 0, true,
         0, false, false},
        {"tuple mode naming no IOP", {4, 0x2, 0, 1}, {4, 0x2, 0, 1}, kIop17 | kIop18, 0, false, 0, false, true},
        {"different callout sets", {4, 0x2, 0, 0}, {5, 0x4, 0, 0}, kIop17 | kIop18, 0, false, 0, false, true},
    };
    // One IOP 17 per case, as a case may stop it.
    std::deque<FakeDgs> dgs;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Machine& iop = Iop(dgs.emplace_back(), "IOP" + std::to_string(++n), 17);
        OnIop(iop, [&] {
            for (ULONG e : {ELEMENT_ID_CE1, ELEMENT_ID_CE2, ELEMENT_ID_IOP1, ELEMENT_ID_IOP2}) SetState(e, 9);
            FhState& fh = Fh();
            ScpRemoval().peerTupleRemoved = c.tuples;
            // The fault-handler thread takes the completed event on: its context as it ends.
            const FhEventContext& ctx = *fh.current;
            Locked([&] {
                FhDpcCommsExchange& x = Open(0x1E, 5, 0x1E);
                wire::StoreU16(x.callout[0] + kFhEcPresent, 0x36);
                x.callout[0][kFhEcPresentValid] = 1;
                wire::StoreU16(x.callout[0] + kFhEcActive, 0x36);
                FhctlBuildDecisionData(c.own, {x.du2[0], 16});
                FhctlBuildDecisionData(c.peer, {x.du2[1], 16});
                x.du2Present = c.du2Present;
                x.commError = c.commError;
                fh.current->contextFlags = SCB_DPC_COMMS_IN_PROGRESS | (c.tuples ? SCB_TUPLES_PARTITIONED : 0);
                FhSubmitDpcDuList();
            });
            EXPECT_EQ(ctx.calledOut, c.calledOut);
            EXPECT_EQ(ctx.contextFlags & (SCB_DPC_COMMS_IN_PROGRESS | SCB_TUPLES_PARTITIONED), 0u);
            EXPECT_FALSE(Scp_PeerTupleRemoved());
            const auto fault = Eds(FHERR_FAULT_CONTEXT);
            ASSERT_FALSE(fault.empty());
            EXPECT_EQ((wire::LoadU32(fault.back() + 684) & RF_DPC_COMMS_ERROR) != 0, c.flagged);
        });
        EXPECT_EQ(iop.LastBugCheck().has_value(), c.stops);
        if (c.stops) { EXPECT_EQ(iop.LastBugCheck()->code, kInternalError); }
    }
}

TEST_F(FhExchange, TheDecisionsMergeTheCalloutListsAndFollowTheDecider) {
    FakeDgs dgs;
    sim::Machine& iop = Iop(dgs);
    OnIop(iop, [&] {
        SetState(ELEMENT_ID_IOP1, 9);
        SetState(ELEMENT_ID_IOP2, 9);
        FhEventContext& ctx = *Fh().current;
        // First decision: the peer's error flags and CE error records join the own; the counts and
        // times merge to the larger, the rate-limit times stay the own.
        Locked([&] {
            FhDpcCommsExchange& x = Open(0x2, 5, 0x2);
            x.calloutPresent |= kIop18;
            UCHAR* mine = x.callout[0];
            UCHAR* theirs = x.callout[1];
            wire::StoreU32(mine + kFhEcErrorFlags, SYSFLAGS_TOS_SHUTDOWN_PENDING);
            wire::StoreU32(theirs + kFhEcErrorFlags, SYSFLAGS_CE_XOFF_TMO_EXPECTED);
            wire::StoreU32(mine + kFhEcCeRecords, 3);
            wire::StoreU32(theirs + kFhEcCeRecords, 5);
            wire::StoreU64(mine + kFhEcCeRecords + 16, 1);
            wire::StoreU64(theirs + kFhEcCeRecords + 16, 2);
            wire::StoreU64(mine + kFhEcCeRecords + 32, 7);
            wire::StoreU64(theirs + kFhEcCeRecords + 32, 9);
            FhComputeDatagramDu1(ctx);
            EXPECT_EQ(wire::LoadU32(mine + kFhEcErrorFlags), SYSFLAGS_TOS_SHUTDOWN_PENDING | SYSFLAGS_CE_XOFF_TMO_EXPECTED);
            EXPECT_EQ(wire::LoadU32(mine + kFhEcCeRecords), 5u);
            EXPECT_EQ(wire::LoadU64(mine + kFhEcCeRecords + 16), 2u);
            EXPECT_EQ(wire::LoadU64(mine + kFhEcCeRecords + 32), 7u);
            EXPECT_EQ(x.du1Present, kIop17);
            EXPECT_EQ(wire::LoadU32(x.du1[0]), 4u);  // nothing called out: the lowest IOP decides
            EXPECT_EQ(wire::LoadU32(x.du1[0] + 4), 0u);
        });
        // The DU lists combine alike on both sides: a list with nothing in it leaves the other
        // whole, whichever IOP's it is, so both IOPs compute the same candidates.
        for (bool ownNamesTheUnit : {true, false}) {
            SCOPED_TRACE(ownNamesTheUnit ? "the peer's list empty" : "the own list empty");
            Locked([&] {
                FhDpcCommsExchange& x = Open(0x2, 5, 0x2);
                x.calloutPresent |= kIop18;
                for (UCHAR* slot : {x.callout[0], x.callout[1]}) {
                    wire::StoreU16(slot + kFhEcPresent, 0x36);
                    slot[kFhEcPresentValid] = 1;
                    wire::StoreU16(slot + kFhEcActive, 0x36);
                }
                UCHAR* naming = x.callout[ownNamesTheUnit ? 0 : 1];
                wire::StoreU32(naming + kFhdgErrorContextBytes, 1);
                wire::StoreU32(naming + kFhdgCalloutHeadBytes, FhDuEntry(FH_DU_UNIT_CE1, FH_DU_DEFAULT_ATTRIBUTES));
                FhComputeDatagramDu1(ctx);
                ASSERT_EQ(wire::LoadU32(x.callout[0] + kFhdgErrorContextBytes), 1u);
                EXPECT_EQ(FhDuEntryCode(wire::LoadU32(x.callout[0] + kFhdgCalloutHeadBytes)), FH_DU_UNIT_CE1);
                EXPECT_EQ(wire::LoadU32(x.du1[0] + 4), static_cast<ULONG>(FH_CALLOUT_CE1));
            });
        }
        // Second decision, from the first decisions present: a common decider's set, else the
        // lower-numbered IOP's; the own CE partner only with the own set.
        struct Case {
            const char* name;
            FhctlDecision own, peer;
            USHORT du1Present;
            ULONG callout, cePartner;
        } cases[] = {
            {"the same decider: its set", {5, 0x12, 0, 0}, {5, 0x4, 0, 0}, kIop17 | kIop18, 0x4, 0},
            {"different deciders: the lower IOP's set", {4, 0x12, 0, 0}, {5, 0x4, 0, 0}, kIop17 | kIop18, 0x12, 0x2},
            {"no first decision of the peer", {5, 0x12, 0, 0}, {5, 0x4, 0, 0}, kIop17, 0x12, 0x2},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Locked([&] {
                FhDpcCommsExchange& x = Open(0x6, 5, 0x6);
                FhctlBuildDecisionData(c.own, {x.du1[0], 16});
                FhctlBuildDecisionData(c.peer, {x.du1[1], 16});
                x.du1Present = c.du1Present;
                x.ownCePartner = 0x2;
                FhComputeDatagramDu2(ctx);
                EXPECT_EQ(wire::LoadU32(x.du2[0]), c.own.decidingIop);
                EXPECT_EQ(wire::LoadU32(x.du2[0] + 4), c.callout);
                EXPECT_EQ(wire::LoadU32(x.du2[0] + 8), c.cePartner);
                EXPECT_EQ(x.du2Present, kIop17);
            });
        }
        Locked([] {
            Fh().current->exchange = FhDpcCommsExchange{};
            Fh().dpcComms.exchange = nullptr;
        });
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

}  // namespace
