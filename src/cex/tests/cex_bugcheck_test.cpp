// The CE's stops as the IOPs see them: a bug check tells both IOPs (the SYSERR record, then the
// shutdown and stopped notices by the polled send) and leaves the adapter's state in the
// bug-check buffer; the loss of the link, by the card's rule of which losses count, prints what
// the adapter reported and restarts the CE; a device removal is reported before the restart.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "include/ce_control.h"
#include "include/wire.h"
#include "platform/nt/dbg.h"
#include "src/cex/tests/cex_fixture.h"

namespace {

using namespace cextest;

// What the tests' own bug-check callbacks and break hook saw on the CE, kept with its hardware so
// that it outlives the stop.
struct Probe : sim::Attachment {
    // Registered before the transport's callback, so run after it.
    bool ranAfter = false;
    KIRQL irql = 0;
    ULONG mode = 0, features = 0, control = 0, sweepState = 0, shutdownAnnounced = 0;
    std::vector<std::uint8_t> buffer, saveArea, workState;
    // Registered after it, so run before it.
    bool ranBefore = false;
    bool sendDmaBusy = false;
    // Breaks into the debugger: the adapter's mode, features and interrupt mask at each.
    struct Break {
        ULONG mode, features, mask;
        sim::TimeNs at;
    };
    std::vector<Break> breaks;
};

Probe& ProbeOf() { return sim::CurrentMachine()->Hardware<Probe>(); }

void AfterTransport(PVOID, ULONG) {
    Probe& p = ProbeOf();
    const CexState& s = CexS();
    ZIC_ADAPTER* a = &CexAdapter();
    p.ranAfter = true;
    p.irql = KeGetCurrentIrql();
    p.mode = a->Mode;
    p.features = a->Features;
    p.control = ZicApiReadRegister(a, zic::REG_CONTROL);
    p.sweepState = s.Params.MemorySweepState;
    p.shutdownAnnounced = s.ShutdownAnnounced;
    const auto* buffer = static_cast<const UCHAR*>(MmCeHostFromGuest(s.BugcheckBuffer, CEX_BUGCHECK_BUFFER_BYTES));
    p.buffer.assign(buffer, buffer + CEX_BUGCHECK_BUFFER_BYTES);
    const auto* save = static_cast<const UCHAR*>(MmCeHostFromGuest(s.SaveArea, CEX_SAVE_AREA_BYTES));
    p.saveArea.assign(save, save + CEX_SAVE_AREA_BYTES);
    const ULONG words[11] = {static_cast<ULONG>(s.WorkFlags), s.SynchRequestPort, s.SynchCancelPort, s.RemovalPorts,
                             wire::LoadU32(s.AcceptableCodes), wire::LoadU32(s.AcceptableCodes + 4),
                             wire::LoadU32(s.AcceptableCodes + 8), wire::LoadU32(s.AcceptableCodes + 12),
                             s.ResyncRunning, s.LastIopRemoved, s.ControlSequence};
    p.workState.resize(44);
    for (ULONG i = 0; i < 11; ++i) wire::StoreU32(p.workState.data() + 4 * i, words[i]);
}

void BeforeTransport(PVOID, ULONG) {
    Probe& p = ProbeOf();
    p.ranBefore = true;
    p.sendDmaBusy = ZicApiTestCondition(&CexAdapter(), 7) != FALSE;
}

void RegisterProbe(PKBUGCHECK_CALLBACK_ROUTINE routine) {
    auto* record = static_cast<PKBUGCHECK_CALLBACK_RECORD>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(KBUGCHECK_CALLBACK_RECORD), PoolTag("CxTs")));
    KeInitializeCallbackRecord(record);
    ASSERT_TRUE(KeRegisterBugCheckCallback(record, routine, nullptr, 0, nullptr));
}

// A CE control message as an IOP's card took it.
struct Ctl {
    PacketHeader header;
    std::vector<std::uint8_t> body;
};

class CexStops : public CexSystem {
protected:
    explicit CexStops(std::uint64_t seed = 1) : CexSystem(seed) {}

    Probe& ProbeAtCe() { return Ce().Hardware<Probe>(); }

    // The adapter in mode 2, as the start-up handshake leaves it.
    void Mode2() {
        OnCe([] {
            ASSERT_EQ(ZicApiSetAdapterMode(&CexAdapter(), 1), STATUS_SUCCESS);
            ASSERT_EQ(ZicApiSetAdapterMode(&CexAdapter(), 2), STATUS_SUCCESS);
        });
    }

    std::vector<Ctl> CtlAt(int i) {
        std::vector<Ctl> out;
        for (const std::vector<std::uint8_t>& m : ReceivedAt(i)) {
            Ctl c;
            if (m.size() < 40) continue;
            PacketHeader::Decode(std::span<const std::uint8_t>(m.data() + 4, PacketHeader::kSize), &c.header);
            if (c.header.kind != PACKET_KIND_CE_CONTROL || 40 + c.header.length > m.size()) continue;
            c.body.assign(m.begin() + 40, m.begin() + 40 + c.header.length);
            out.push_back(std::move(c));
        }
        return out;
    }
    sim::TimeNs RestartedAt() const {
        for (const sim::TimelineEntry& e : world_->Timeline()) {
            if (e.machine == "CE1" && e.text.find("restarted by its own request") != std::string::npos) return e.at;
        }
        return 0;
    }
    std::size_t DebugCount(const std::string& text) {
        std::size_t n = 0;
        for (const std::string& line : Ce().DebugLines()) n += line.find(text) != std::string::npos;
        return n;
    }
    // Each break into the debugger on the CE, with the adapter as it stands then.
    void WatchBreaks() {
        OnCe([this] {
            sim::Machine* ce = &Ce();
            platform::SetBreakHook([ce](const std::string&) {
                Probe& p = ce->Hardware<Probe>();
                ZIC_ADAPTER* a = &CexAdapter();
                p.breaks.push_back({a->Mode, a->Features, ZicApiGetInterruptMask(a), sim::CurrentMachine()->world().Now()});
            });
        });
    }
    // The bug check's three messages, as IOP i got them: the record, then codes 2 and 56.
    void ExpectTheNotices(int i) {
        SCOPED_TRACE(i);
        const std::vector<Syserr> records = SyserrsAt(i);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].record.kind, CEX_BUGCHECK_NOTIFICATION);
        EXPECT_EQ(records[0].record.argument, 0u);
        for (UCHAR b : records[0].record.data) ASSERT_EQ(b, 0);
        const std::vector<Ctl> got = CtlAt(i);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(wire::LoadU32(got[0].body.data() + 4), CE_CONTROL_OS_SHUTDOWN);
        ASSERT_EQ(got[0].body.size(), 12u);
        EXPECT_EQ(wire::LoadU32(got[0].body.data() + 8), 3u);
        EXPECT_EQ(wire::LoadU32(got[1].body.data() + 4), CE_CONTROL_OS_STOPPED);
        EXPECT_EQ(got[1].body.size(), 8u);
        for (const Ctl& c : got) {
            EXPECT_TRUE(c.header.HeaderChecksumValid());
            EXPECT_EQ(c.header.xrn.destinationClientId, 25u);
            EXPECT_EQ(c.header.xrn.sourceClientId, CEX_CONTROL_CLIENT);
            EXPECT_NE(c.header.xrn.sequence, 0u);
        }
        EXPECT_EQ(got[1].header.word6, got[0].header.word6 + 1);
        EXPECT_GT(got[1].header.xrn.sequence, got[0].header.xrn.sequence);
    }
};

// A bug check of the CE, by KeBugCheckEx or the operator's crash, on one and on two processors
// under several seeds, and in single-processor lockstep: both IOPs read the record and the two notices in order; the callback ran
// at the highest level with the adapter polled in mode 4, feature 0x1000 on (control bit 28
// clear) and the sweep off, and the bug-check buffer holds the adapter's save area and the
// receive side's work state behind it.
struct CrashRow {
    bool operatorCrash;
    int processors;
    std::uint64_t seed;
    CexMode mode = CEX_MODE_ORDINARY;
};

class CexBugcheck : public CexStops, public testing::WithParamInterface<CrashRow> {
protected:
    CexBugcheck() : CexStops(GetParam().seed) {}
};

TEST_P(CexBugcheck, BothIopsReadTheRecordAndTheNotices) {
    const CrashRow r = GetParam();
    BuildCex(r.mode, true, {}, r.processors);
    Mode2();
    OnCe([] {
        RegisterProbe(&AfterTransport);
        ZicApiSetControlBit28(&CexAdapter());
        CexState& s = CexS();
        s.SynchRequestPort = 2;
        s.RemovalPorts = 1;
    });
    StartUpServices();
    RunQuanta();
    if (r.operatorCrash) {
        Ce().Crash();
    } else {
        Spawn(Ce(), 12, [] { KeBugCheckEx(0x000000D1, 1, 2, 3, 4); });
    }
    ASSERT_TRUE(RunUntilStopped(Ce()));
    RunQuanta();
    for (int i = 1; i <= 2; ++i) ExpectTheNotices(i);
    const Probe& p = ProbeAtCe();
    ASSERT_TRUE(p.ranAfter);
    EXPECT_EQ(p.irql, HIGH_LEVEL);
    EXPECT_EQ(p.mode, 4u);
    EXPECT_EQ(p.features & ZIC_FEATURE_INTERRUPT_MODE, 0u);
    EXPECT_EQ(p.control & (1u << 28), 0u);
    // Single-processor lockstep also marks the feature in the adapter's context.
    EXPECT_EQ((p.features & ZIC_FEATURE_DUAL_LOCKSTEP) != 0, r.mode == CEX_MODE_SINGLE_LOCKSTEP);
    EXPECT_EQ(p.sweepState, 1u);
    EXPECT_EQ(p.shutdownAnnounced, 1u);
    ASSERT_EQ(p.buffer.size(), 1372u);
    EXPECT_TRUE(std::equal(p.saveArea.begin(), p.saveArea.end(), p.buffer.begin()));
    // The work state as it stood before the two notices took their control sequences.
    EXPECT_TRUE(std::equal(p.workState.begin(), p.workState.end() - 4, p.buffer.begin() + 1328));
    EXPECT_EQ(wire::LoadU32(p.buffer.data() + 1328 + 40) + 2, wire::LoadU32(p.workState.data() + 40));
    EXPECT_EQ(wire::LoadU32(p.buffer.data() + 1328 + 4), 2u);
}

INSTANTIATE_TEST_SUITE_P(Sources, CexBugcheck,
                         testing::Values(CrashRow{false, 1, 1}, CrashRow{true, 1, 1}, CrashRow{false, 2, 1},
                                         CrashRow{true, 2, 2}, CrashRow{false, 2, 3}, CrashRow{true, 2, 4},
                                         CrashRow{false, 1, 1, CEX_MODE_SINGLE_LOCKSTEP}));

// The buffer by its length: shorter than the save area gets nothing, up to the save area and the
// work state only the save area, the whole length both.
TEST_F(CexStops, TheBufferGetsWhatFitsWhole) {
    BuildCex(CEX_MODE_ORDINARY);
    OnCe([] {
        CexS().SynchRequestPort = 2;
        CexS().RemovalPorts = 1;
    });
    struct Row {
        ULONG length;
        ULONG written;
    };
    for (const Row& r : {Row{1327, 0}, Row{1328, 1328}, Row{1371, 1328}, Row{1372, 1372}}) {
        SCOPED_TRACE(r.length);
        std::vector<std::uint8_t> got, save;
        PUCHAR buffer = nullptr;
        OnCe([&] {
            buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 1400, PoolTag("CxTs")));
            std::memset(buffer, 0xEE, 1400);
        });
        OnCeAtIrql(HIGH_LEVEL, [&] {
            CexBugcheckNotification(buffer, r.length);
            got.assign(buffer, buffer + 1400);
            const auto* area = static_cast<const UCHAR*>(MmCeHostFromGuest(CexS().SaveArea, CEX_SAVE_AREA_BYTES));
            save.assign(area, area + CEX_SAVE_AREA_BYTES);
        });
        OnCe([&] { ExFreePool(buffer); });
        if (r.written >= 1328) {
            EXPECT_TRUE(std::equal(save.begin(), save.end(), got.begin()));
        }
        for (ULONG i = r.written; i < 1400; ++i) ASSERT_EQ(got[i], 0xEE) << i;
        if (r.written == 1372) {
            EXPECT_EQ(wire::LoadU32(got.data() + 1328 + 4), 2u);   // the port of the last code 8
            EXPECT_EQ(wire::LoadU32(got.data() + 1328 + 12), 1u);  // the ports being removed
        }
        for (int i = 1; i <= 2; ++i) ExpectTheNotices(i);
    }
    EXPECT_TRUE(Ce().IsRunning());
}

// A send DMA in flight when the bug check comes (a long one-way message just started) is waited
// for: each IOP has the message, then the two notices.
TEST_F(CexStops, ASendInFlightIsWaitedFor) {
    BuildCex(CEX_MODE_ORDINARY);
    StartUpServices();
    OnCe([] { RegisterProbe(&BeforeTransport); });
    Spawn(Ce(), 12, [] {
        struct Client {
            TestClient lists;
            UCHAR data[16384];
        };
        Client* c = NewRegisteredClient<Client>(10, [](ULONG) {}, [](ULONG) {});
        CexPacketDescriptor* pd = VlxCex_AllocatePacketDescriptor();
        PacketHeader h;
        h.kind = PACKET_KIND_TRANSACTION;
        h.length = 36 + sizeof c->data;
        h.xrn = Xrn{14, 10, 0, 1};
        h.routingWord.value = ROUTING_ONE_WAY;
        CexSetPacketHeader(pd, h);
        TransactionHeader t;
        t.data1Length = sizeof c->data;
        CexSetTransactionHeader(pd, t);
        pd->Buffers[CEX_REQUEST_MESSAGE] = {CEX_BUFFER_VIRTUAL, MmCeGuestAddress(c->data), sizeof c->data, {0, 0}};
        EXPECT_EQ(VlxCex_SendPacket(pd), STATUS_SUCCESS);
        KeBugCheckEx(0x000000D1, 0, 0, 0, 0);
    });
    ASSERT_TRUE(RunUntilStopped(Ce()));
    RunQuanta();
    EXPECT_TRUE(ProbeAtCe().sendDmaBusy);
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        const std::vector<std::vector<std::uint8_t>> got = ReceivedAt(i);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(wire::LoadU32(got[0].data() + 4), PACKET_KIND_TRANSACTION);
        EXPECT_EQ(wire::LoadU32(got[1].data() + 44), CE_CONTROL_OS_SHUTDOWN);
        EXPECT_EQ(wire::LoadU32(got[2].data() + 44), CE_CONTROL_OS_STOPPED);
    }
}

// The card's rule of a lost link and what the transport does with it, by case: an IOP lost while
// the other still serves the CE leaves it running and sending on the other port; the loss of the
// last IOP the CE uses (both lost, or port 2 disabled first as REMOVE_IOP does and IOP1 lost)
// restarts it, with every record the card held decoded into the debug log, the breaks of Debug
// bits 31 and 30 (the interrupt still enabled at the first, disabled at the second, the adapter
// polled in mode 4 at both) and 30 ms before the restart; a CE whose host disabled both ports
// sees nothing. A local SYSERR with no record behind it takes the same road.
struct LossRow {
    const char* what;
    ULONG disabled;  // ports the host disabled first
    ULONG lost;      // IOPs whose cards lose power
    bool localSyserr;
    bool restarts;
};

class CexLostLink : public CexStops, public testing::WithParamInterface<LossRow> {};

TEST_P(CexLostLink, TheCeRestartsOnlyWhenNoIopIsLeft) {
    const LossRow r = GetParam();
    BuildCex(CEX_MODE_ORDINARY, true, [](CexParameters& p) { p.Debug |= 3u << 30; });
    Mode2();
    WatchBreaks();
    OnCe([&] {
        // The local SYSERR interrupt only where the CE asks for it (LocalCeSyserr): every record
        // the card raises, a lost link's included, would take the same road.
        ZicApiEnableInterrupts(&CexAdapter(), 0x800000 | (r.localSyserr ? 0x100000 : 0));
        for (ULONG port = 1; port <= 2; ++port) {
            if ((r.disabled & (1u << (port - 1))) == 0) continue;
            ASSERT_EQ(ZicApiSetPortState(&CexAdapter(), port, zic::PORT_DISABLED, nullptr), STATUS_SUCCESS);
            CexS().ActivePortMask &= ~(1u << (port - 1));
        }
    });
    for (int i = 1; i <= 2; ++i) {
        if (r.lost & (1u << (i - 1))) fabric_.PowerLoss(*iop_[i].card);
    }
    if (r.localSyserr) {
        Spawn(Ce(), 12, [this] { ce_[1].card->RaiseStatus(0x100000); });
    }
    if (!r.restarts) {
        RunFor(200 * sim::kNsPerMs);  // the span is the point: no restart comes in it
        EXPECT_TRUE(Ce().IsRunning());
        EXPECT_TRUE(ProbeAtCe().breaks.empty());
        ULONG status = 0;
        OnCe([&] { status = ZicApiReadInterruptStatusRegister(&CexAdapter()); });
        EXPECT_EQ(status & 0x800000, 0u);
        if (r.lost != 1) return;
        // The transport goes on with IOP2.
        OnCe([] {
            CexPacketDescriptor* pd = CexTakeInternalPD();
            wire::StoreU32(pd->Transaction + 4, CE_CONTROL_TIME_OF_DAY);
            pd->SendState = CEX_SEND_ALL_ACTIVE;
            CexSendCeControlMessageByDma(pd, 24);
        });
        std::size_t got = 0;
        EXPECT_TRUE(RunUntil([&] { return (got += ReceivedAt(2).size()) != 0; }));
        EXPECT_TRUE(Ce().IsRunning());
        return;
    }
    ASSERT_TRUE(RunUntil([&] { return RestartedAt() != 0; }));
    // One FH ATTENTION record per IOP lost, each decoded.
    EXPECT_EQ(DebugCount(ZicApiSyserrName(ZIC_FH_ATTENTION)), static_cast<std::size_t>(__builtin_popcount(r.lost)));
    const Probe& p = ProbeAtCe();
    ASSERT_EQ(p.breaks.size(), 2u);
    for (const Probe::Break& b : p.breaks) {
        EXPECT_EQ(b.mode, 4u);
        EXPECT_EQ(b.features & ZIC_FEATURE_INTERRUPT_MODE, 0u);
    }
    EXPECT_NE(p.breaks[0].mask & 0x800000, 0u);
    EXPECT_EQ(p.breaks[1].mask & 0x800000, 0u);
    EXPECT_GE(RestartedAt() - p.breaks[1].at, 30 * sim::kNsPerMs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CexLostLink,
    testing::Values(LossRow{"one IOP lost", 0, 1, false, false}, LossRow{"both IOPs lost", 0, 3, false, true},
                    LossRow{"port 2 disabled, IOP1 lost", 2, 1, false, true},
                    LossRow{"both ports disabled, both lost", 3, 3, false, false},
                    LossRow{"a local SYSERR with no record", 0, 0, true, true}),
    [](const testing::TestParamInfo<LossRow>& info) { return "Case" + std::to_string(info.index); });

// A device removal: kind 0x98 with the caller's four words at both IOPs, the adapter polled in
// mode 4 when the reset sequence breaks (Debug bit 30), then the restart.
TEST_F(CexStops, ADeviceRemovalIsReportedThenTheCeRestarts) {
    BuildCex(CEX_MODE_ORDINARY, true, [](CexParameters& p) { p.Debug |= 1u << 30; });
    Mode2();
    WatchBreaks();
    Spawn(Ce(), 12, [] { CexReportDeviceRemoval(27, 23, 5, 0xABCD); });
    ASSERT_TRUE(RunUntil([&] { return RestartedAt() != 0; }));
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        const std::vector<Syserr> got = SyserrsAt(i);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].record.kind, CEX_CE_DEVICE_REMOVAL);
        ULONG w[4] = {};
        for (ULONG k = 0; k < 4; ++k) EXPECT_TRUE(got[0].record.ReadU32(8 + 4 * k, &w[k]));
        EXPECT_EQ(w[0], 27u);
        EXPECT_EQ(w[1], 23u);
        EXPECT_EQ(w[2], 5u);
        EXPECT_EQ(w[3], 0xABCDu);
    }
    const Probe& p = ProbeAtCe();
    ASSERT_EQ(p.breaks.size(), 1u);
    EXPECT_EQ(p.breaks[0].mode, 4u);
    EXPECT_EQ(p.breaks[0].features & ZIC_FEATURE_INTERRUPT_MODE, 0u);
}

}  // namespace
