// The fault handlers' datagram communication on a simulated IOP, whose datagram service is a fake
// driver that keeps what is broadcast and answers as a test says: the DU codes of a received
// callout, the datagram a send builds, and retransmission in virtual time until the peer's table
// shows the datagram received or its tries run out.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <vector>

#include "include/fhdgram.h"
#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "src/mon/fh/fh.h"
#include "src/mon/fh/fhdu.h"
#include "src/mon/iopx/iopxdg.h"
#include "src/mon/tests/mon_fixture.h"

namespace {

using montest::MonFixture;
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

}  // namespace
