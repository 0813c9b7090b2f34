// The quantum processing: the callback table by mode and its registration with the HAL, clock
// ticks from the agreed elapsed time, the metacontrol entry and its drain, one quantum's steps as
// the IOPs see them (the statistics packet, the pre-empting priority message, the refused
// resynchronisation) and the quantum's fault-insertion points.
#include <gtest/gtest.h>

#include <cstring>

#include "include/ce_control.h"
#include "include/wire.h"
#include "platform/hal/vlxhal.h"
#include "platform/hal/vlxhal_state.h"
#include "src/cex/tests/cex_fixture.h"
#include "src/cex/tests/cex_receive_support.h"

namespace {

using namespace cextest;
namespace hal = platform::hal;

template <class F>
F SlotOf(const hal::CexHalCallbackTable& t, ULONG slot) {
    return reinterpret_cast<F>(t.Slot[slot]);
}

// ---- The table ---------------------------------------------------------------------------------

class CexQiTable : public CexIopEnds, public testing::WithParamInterface<CexMode> {};

// Both modes fill slots 0-8; lockstep adds 10-21 and its plain store and load; 9 stays empty.
TEST_P(CexQiTable, SlotsByMode) {
    const CexMode mode = GetParam();
    const bool lockstep = mode != CEX_MODE_ORDINARY;
    BuildCex(mode, false);
    OnCe([&] {
        hal::CexHalCallbackTable t;
        t.Slot.fill(reinterpret_cast<PVOID>(1));
        CexBuildHalCallbackTable(&t);
        for (ULONG slot = 0; slot < hal::kCexHalCallbackSlots; ++slot) {
            const bool filled = slot <= 8 || (lockstep && slot >= 10);
            EXPECT_EQ(t.Slot[slot] != nullptr, filled) << "slot " << slot;
        }
        CexS().TimeIncrement = 100144;
        EXPECT_EQ(SlotOf<ULONG (*)()>(t, 1)(), 100144u);
        ULONG word = 0;
        SlotOf<void (*)(PULONG, ULONG)>(t, 6)(&word, 0x1234);
        EXPECT_EQ(word, 0x1234u);
        EXPECT_EQ(SlotOf<ULONG (*)(PULONG)>(t, 7)(&word), 0x1234u);
        if (!lockstep) {
            UCHAR body[636] = {};
            EXPECT_TRUE(SlotOf<BOOLEAN (*)(PVOID, ULONG)>(t, 2)(body, 0));
            return;
        }
        EXPECT_EQ(SlotOf<ULONG (*)(ULONG)>(t, 14)(9999), 9999u);
        EXPECT_EQ(SlotOf<ULONG (*)()>(t, 1)(), 9999u) << "slot 14 sets slot 1's word";
        EXPECT_EQ(SlotOf<ULONG (*)(ULONG)>(t, 11)(77), 77u);
        SlotOf<void (*)()>(t, 12)();
        SlotOf<void (*)()>(t, 13)();
        SlotOf<void (*)()>(t, 16)();
        EXPECT_EQ(CexS().LockstepQi.Counters.Arms, 1u);
        EXPECT_EQ(t.Slot[16], reinterpret_cast<PVOID>(&CexQiArm));
        EXPECT_EQ(t.Slot[19], reinterpret_cast<PVOID>(&CexQiGetStatus));
    });
    // Slot 2 of an ordinary CE sends nothing (the IOPs' cards are not up: a send would fail).
    EXPECT_TRUE(Ce().IsRunning());
}

INSTANTIATE_TEST_SUITE_P(Modes, CexQiTable, testing::Values(CEX_MODE_ORDINARY, CEX_MODE_SINGLE_LOCKSTEP),
                         [](const testing::TestParamInfo<CexMode>& i) {
                             return std::string(i.param == CEX_MODE_ORDINARY ? "Ordinary" : "Lockstep");
                         });

// Slot 2 of a lockstep CE sends the HAL's record as a SYSERR record of the transport, the body
// as the HAL made it, and gives the pool's record back.
TEST_F(CexIopEnds, LockstepSlot2RelaysTheHalsRecord) {
    {
        BuildCex(CEX_MODE_SINGLE_LOCKSTEP);
        std::vector<std::uint8_t> body(636);
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 3 + 5);
        OnCe([&] {
            hal::CexHalCallbackTable t;
            CexBuildHalCallbackTable(&t);
            EXPECT_TRUE(SlotOf<BOOLEAN (*)(PVOID, ULONG)>(t, 2)(body.data(), 0));
        });
        std::vector<std::vector<std::uint8_t>> got;
        ASSERT_TRUE(RunUntil([&] {
            for (auto& f : Syserrs(iop_[1])) got.push_back(std::move(f));
            return !got.empty();
        }));
        ASSERT_GE(got[0].size(), kIopRecordBody + body.size());
        EXPECT_TRUE(std::equal(body.begin() + 8, body.end(), got[0].begin() + kIopRecordBody + 8));
        OnCe([&] { EXPECT_EQ(ListLength(&CexHeads().SyserrFree), CexS().Params.SyserrBuffers); });
    }
}

// The table goes to the HAL once; the clock's increment is the kernel's.
TEST_F(CexIopEnds, TheTableIsRegisteredOnce) {
    BuildCex(CEX_MODE_ORDINARY, false);
    OnCe([&] {
        ASSERT_EQ(hal::StartCeHal(), STATUS_SUCCESS);
        EXPECT_EQ(CexRegisterHalCallbacks(), STATUS_SUCCESS);
        EXPECT_EQ(CexS().CallbacksRegistered, 1u);
        EXPECT_EQ(CexS().TimeIncrement, KeQueryTimeIncrement());
        EXPECT_EQ(CexRegisterHalCallbacks(), STATUS_INVALID_DEVICE_STATE);
    });
}

// ---- Clock ticks ----------------------------------------------------------------------------------

struct TickStep {
    ULONG units;
    ULONG ticks;
    ULONGLONG carry;
};
struct TickCase {
    const char* name;
    ULONG increment;
    std::vector<TickStep> steps;  // from no carry, each after the one before
};

TEST_F(CexIopEnds, ClockTicksCarryTheRemainder) {
    const TickCase cases[] = {
        {"TwoTicks", 100144, {{250, 2, 49712}}},
        {"NoTick", 100000, {{25, 0, 25000}}},
        {"CarriedOn", 100144, {{250, 2, 49712}, {25, 0, 74712}, {26, 1, 568}, {0, 0, 568}}},
    };
    BuildCex(CEX_MODE_ORDINARY, false);
    for (const TickCase& c : cases) {
        SCOPED_TRACE(c.name);
        OnCe([&] {
            CexS().TimeIncrement = c.increment;
            CexS().TickCarry = 0;
            for (const TickStep& step : c.steps) {
                EXPECT_EQ(CexClockTicksForInterval(step.units), step.ticks);
                EXPECT_EQ(CexS().TickCarry, step.carry);
            }
        });
    }
}

// ---- The metacontrol entry --------------------------------------------------------------------------

class CexQiEntry : public CexIopEnds {
protected:
    explicit CexQiEntry(std::uint64_t seed = 1) : CexIopEnds(seed) {}

    // CE1 up with the stand-in's timer stopped: the test is the quantum's caller.
    void Build(int processors = 1, const std::function<void(CexParameters&)>& tune = {}) {
        BuildCex(CEX_MODE_ORDINARY, true, tune, processors);
        OnCe([] { StopTestQuanta(); });
    }
    static void FinishExchange() {
        for (int n = 0; n < 100000; ++n) {
            const NTSTATUS st = ZicApiCompleteMetacontrolExchange(&CexAdapter());
            if (st == STATUS_ZICAPI_EXCHANGE_DONE) return;
            if (st == STATUS_ZICAPI_EXCHANGE_PREEMPTED) CexProcessPriorityMessage();
        }
        ADD_FAILURE() << "the exchange did not complete";
    }
    // One quantum as its caller makes it; whether the exchange ran.
    static bool Quantum(PUCHAR record, ULONG* ticks = nullptr, BOOLEAN* pending = nullptr) {
        ULONG t = 0;
        BOOLEAN p = FALSE;
        // At the quantum's level: the receive pass it queues runs after it.
        KIRQL old;
        KeRaiseIrql(HIGH_LEVEL, &old);
        const BOOLEAN started = CexRequestMetacontrolEntry();
        if (started) {
            CexProcessQiEvent(record, &t, &p);
            if (p) CexSecondaryQiCallback();
        }
        KeLowerIrql(old);
        if (!started) return false;
        if (ticks != nullptr) *ticks = t;
        if (pending != nullptr) *pending = p;
        return true;
    }
};

struct EntryCase {
    const char* name;
    LONG word;
    LONG inFlight;
    BOOLEAN started;
    LONG wordAfter;
    LONG inFlightAfter;
};

// The request word at 3 starts the exchange whatever is in flight; otherwise the mark is set and
// only a send side with nothing in flight completes the word.
TEST_F(CexQiEntry, TheWordAndTheInFlightCountDecide) {
    const EntryCase cases[] = {
        {"MayStart", 3, 0, TRUE, 3, 0},
        {"MayStartWithSends", 3, 2, TRUE, 3, 2},
        {"DrainedNothingInFlight", 2, 0, TRUE, 3, CEX_INFLIGHT_HELD},
        {"DrainedSendsInFlight", 2, 1, FALSE, 2, 1 | CEX_INFLIGHT_HELD},
        {"NotDrained", 0, 0, FALSE, 1, CEX_INFLIGHT_HELD},
        {"MarkAlreadySet", 0, CEX_INFLIGHT_HELD, FALSE, 1, CEX_INFLIGHT_HELD},
    };
    Build();
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        OnCe([&] {
            CexState& s = CexS();
            const ULONG started = s.General[CEXG_qiMetaControlEntriesNotDelayed];
            const ULONG refused = s.General[CEXG_qiMetaControlEntriesDelayed];
            s.QuantumRequest = c.word;
            s.InFlight = c.inFlight;
            EXPECT_EQ(CexRequestMetacontrolEntry(), c.started);
            EXPECT_EQ(s.QuantumRequest, c.wordAfter);
            EXPECT_EQ(s.InFlight, c.inFlightAfter);
            EXPECT_EQ(static_cast<ULONG>(s.General[CEXG_qiMetaControlEntriesNotDelayed]) - started, c.started ? 1u : 0u);
            EXPECT_EQ(static_cast<ULONG>(s.General[CEXG_qiMetaControlEntriesDelayed]) - refused, c.started ? 0u : 1u);
            if (c.started) FinishExchange();
            s.InFlight = 0;
        });
    }
}

// A quantum refused for a send in flight: the send's completion marks the send side idle and
// the drained receive pass completes the word, so that the next quantum starts its exchange.
TEST_F(CexQiEntry, TheDrainCompletesARefusedEntry) {
    Build();
    UCHAR record[CEX_QUANTUM_RECORD_SIZE] = {};
    OnCeAtIrql(HIGH_LEVEL, [&] {
        ASSERT_TRUE(Quantum(record));  // the word starts at 3
        EXPECT_EQ(CexS().QuantumRequest & CEX_QR_DRAINED, 0) << "the exchange clears the drain";
    });
    // The receive pass the quantum queued drains.
    ASSERT_TRUE(RunUntil([&] {
        bool drained = false;
        OnCe([&] { drained = (CexS().QuantumRequest & CEX_QR_DRAINED) != 0; });
        return drained;
    }));
    OnCe([&] {
        // A send on the adapter: the entry is refused and marks the in-flight count.
        CexS().QuantumRequest = CEX_QR_DRAINED;
        InterlockedIncrement(&CexS().InFlight);
        EXPECT_FALSE(CexRequestMetacontrolEntry());
        EXPECT_EQ(CexS().InFlight, 1 | CEX_INFLIGHT_HELD);
        // Its send-done, as the send path has it with the send side held.
        EXPECT_TRUE(CexQuantumRequestSet(CEX_QR_SEND_IDLE));
        InterlockedDecrement(&CexS().InFlight);
        EXPECT_TRUE(Quantum(record));
    });
}

// The entry on processor 0 and the send path on processor 1 share the word and the count: no
// update is lost, whatever the interleaving.
class CexQiRace : public CexQiEntry, public testing::WithParamInterface<std::uint64_t> {
protected:
    CexQiRace() : CexQiEntry(GetParam()) {}
};

TEST_P(CexQiRace, NoUpdateIsLost) {
    constexpr ULONG kRounds = 300;
    Build(2);
    struct Work {
        KDPC dpc[2];
        ULONG done[2];
        ULONG refused;
    };
    Work* w = nullptr;
    OnCe([&] {
        w = static_cast<Work*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Work), PoolTag("CxTs")));
        std::memset(w, 0, sizeof *w);
        CexS().QuantumRequest = 0;
        // Processor 0: the quantum's entry, refused each time (nothing drains), and its mark
        // cleared as a quantum would.
        KeInitializeDpc(&w->dpc[0], [](KDPC*, PVOID c, PVOID, PVOID) {
            auto* work = static_cast<Work*>(c);
            CexState& s = CexS();
            for (ULONG i = 0; i < kRounds; ++i) {
                if (!CexRequestMetacontrolEntry()) ++work->refused;
                InterlockedAnd(&s.InFlight, ~CEX_INFLIGHT_HELD);
                InterlockedAnd(&s.QuantumRequest, ~CEX_QR_SEND_IDLE);
                KeStallExecutionProcessor(1);
            }
            work->done[0] = 1;
        }, w);
        // Processor 1: sends queued and finished.
        KeInitializeDpc(&w->dpc[1], [](KDPC*, PVOID c, PVOID, PVOID) {
            auto* work = static_cast<Work*>(c);
            CexState& s = CexS();
            for (ULONG i = 0; i < kRounds; ++i) {
                InterlockedIncrement(&s.InFlight);
                KeStallExecutionProcessor(1);
                InterlockedDecrement(&s.InFlight);
            }
            work->done[1] = 1;
        }, w);
        for (ULONG p = 0; p < 2; ++p) {
            KeSetTargetProcessorDpc(&w->dpc[p], static_cast<CCHAR>(p));
            KeInsertQueueDpc(&w->dpc[p], nullptr, nullptr);
        }
    });
    ASSERT_TRUE(RunUntil([&] { return w->done[0] != 0 && w->done[1] != 0; }));
    OnCe([&] {
        EXPECT_EQ(CexS().InFlight & ~CEX_INFLIGHT_HELD, 0);
        EXPECT_EQ(w->refused, kRounds);
        EXPECT_EQ(static_cast<ULONG>(CexS().General[CEXG_qiMetaControlEntriesDelayed]), kRounds);
        ExFreePool(w);
    });
}

INSTANTIATE_TEST_SUITE_P(Seeds, CexQiRace, testing::Values(1u, 7u, 42u, 1234u));

// ---- One quantum as the IOPs see it ------------------------------------------------------------------

class CexQiAtIops : public CexQiEntry {
protected:
    // The quantum statistics packets IOP i got since the last call: header and body.
    std::vector<std::pair<PacketHeader, std::vector<std::uint8_t>>> StatisticsAt(int i) {
        std::vector<std::pair<PacketHeader, std::vector<std::uint8_t>>> out;
        for (const auto& m : ReceivedAt(i)) {
            if (m.size() < 4 + PacketHeader::kSize + 8) continue;
            PacketHeader h;
            PacketHeader::Decode(std::span<const std::uint8_t>(m.data() + 4, PacketHeader::kSize), &h);
            const std::uint8_t* body = m.data() + 4 + PacketHeader::kSize;
            if (h.kind != PACKET_KIND_CE_CONTROL || wire::LoadU32(body + 4) != CE_CONTROL_QUANTUM_CONTROL) continue;
            out.emplace_back(h, std::vector<std::uint8_t>(body, m.data() + m.size()));
        }
        return out;
    }
    // Processor 1's part of the quantum record (offsets 200-367, which no gather writes on a CE
    // without other processors' gates), filled with a pattern.
    void FillRecord() {
        OnCe([] {
            for (ULONG i = 0; i < CEX_QUANTUM_RECORD_SIZE - CEX_QI_PROCESSOR_RECORD_BYTES; ++i) {
                CexS().OrdinaryQi.Records[1][i] = static_cast<UCHAR>(i * 7 + 1);
            }
        });
    }
};

// Every QiDivisor-th quantum the record goes to both IOPs in a compared discardable message of
// 376 bytes from client 27 to client 38; its descriptor comes back to the pool.
TEST_F(CexQiAtIops, TheStatisticsPacketCarriesTheRecord) {
    BuildCex(CEX_MODE_ORDINARY, true, [](CexParameters& p) { p.QiPacketInterval = 2; });
    FillRecord();
    std::vector<std::uint8_t> record(CEX_QUANTUM_RECORD_SIZE - CEX_QI_PROCESSOR_RECORD_BYTES);
    OnCe([&] { std::memcpy(record.data(), CexS().OrdinaryQi.Records[1], record.size()); });
    std::vector<std::pair<PacketHeader, std::vector<std::uint8_t>>> got[3];
    ASSERT_TRUE(RunUntil([&] {
        for (int i = 1; i <= 2; ++i) {
            for (auto& p : StatisticsAt(i)) got[i].push_back(std::move(p));
        }
        return got[1].size() >= 2 && got[2].size() >= 2;
    }));
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE("IOP" + std::to_string(i));
        const auto& [h, body] = got[i][0];
        EXPECT_EQ(h.length, CEX_QUANTUM_BODY_ORDINARY);
        EXPECT_EQ(h.xrn.destinationClientId, 38u);
        EXPECT_EQ(h.xrn.sourceClientId, CEX_CONTROL_CLIENT);
        EXPECT_NE(h.xrn.sequence, 0u);
        EXPECT_LT(got[i][0].first.xrn.sequence, got[i][1].first.xrn.sequence);
        ASSERT_GE(body.size(), CEX_QUANTUM_BODY_ORDINARY);
        // Processor 0's record first (its entry's system time), then processor 1's.
        EXPECT_NE(wire::LoadU32(body.data() + 8) | wire::LoadU32(body.data() + 12), 0u);
        EXPECT_TRUE(std::equal(record.begin(), record.end(), body.begin() + 8 + CEX_QI_PROCESSOR_RECORD_BYTES));
    }
    OnCe([] { StopTestQuanta(); });
    ASSERT_TRUE(RunUntil([&] {
        ULONG free = 0;
        OnCe([&] { free = ListLength(&CexHeads().QuantumPool); });
        return free == CexDefaultParameters(CEX_MODE_ORDINARY).QiPDs;
    }));
    const ULONG events = Counter("qiMetaControlEntries");
    EXPECT_EQ(Counter("qiPacketsSent"), events / 2);
    EXPECT_EQ(Counter("qiPacketsNotSent"), 0u);
}

// No descriptor free: the packet is a counted drop and the quantum goes on.
TEST_F(CexQiAtIops, NoDescriptorIsACountedDrop) {
    BuildCex(CEX_MODE_ORDINARY, true, [](CexParameters& p) {
        p.QiPacketInterval = 1;
        p.QiPDs = 0;
    });
    RunQuanta(5);
    EXPECT_GE(Counter("qiPacketsNotSent"), 3u);
    EXPECT_EQ(Counter("qiPacketsSent"), 0u);
    EXPECT_TRUE(StatisticsAt(1).empty());
    EXPECT_TRUE(Ce().IsRunning());
}

// A resynchronisation request that pre-empts the exchange is taken in the same quantum and
// answered there to the IOP that asked: refused (message 53, word 0 bit 7), video redirection not
// having started on this CE; the quantum then completes.
TEST_F(CexQiAtIops, APreemptingSynchRequestIsRefused) {
    Build();
    UCHAR record[CEX_QUANTUM_RECORD_SIZE] = {};
    SendPriority(1, ControlFrame(4, ControlBody(CE_CONTROL_SYNCH_REQUEST, {}, 8, true)));
    OnCeAtIrql(HIGH_LEVEL, [&] {
        // The message waits in the card's FIFO when the exchange starts; the interrupt routine
        // cannot take it at this level.
        KeStallExecutionProcessor(2000);
        ASSERT_TRUE(CexRequestMetacontrolEntry());
        ULONG ticks = 0;
        BOOLEAN pending = FALSE;
        CexProcessQiEvent(record, &ticks, &pending);
        EXPECT_EQ(CexS().Resync.Requests, 1u);
        EXPECT_EQ(CexS().Resync.Runs, 0u);
        EXPECT_EQ(CexS().WorkFlags & CEX_WORK_SYNCH_REQUEST, 0);
        EXPECT_FALSE(CexCodeAcceptable(CE_CONTROL_SYNCH_REQUEST)) << "outside the quantum again";
    });
    std::vector<ULONG> refusal;
    ASSERT_TRUE(RunUntil([&] {
        On(iop_[1], [&] {
            std::vector<std::uint8_t> b(1024);
            ULONG length = 0;
            while (ZicApiReadPriorityMessage(&iop_[1].adapter, b.data(), 1024, &length) == STATUS_SUCCESS) {
                if (wire::LoadU32(b.data() + 44) != CE_CONTROL_SYNCH_REFUSED) continue;
                EXPECT_TRUE(ControlMessageChecksumValid(std::span<const std::uint8_t>(b.data() + 40, 20)));
                for (ULONG o = 48; o < 60; o += 4) refusal.push_back(wire::LoadU32(b.data() + o));
            }
        });
        return !refusal.empty();
    }));
    EXPECT_EQ(refusal, (std::vector<ULONG>{0x80, 0, 0})) << "video redirection has not started";
    EXPECT_TRUE(Ce().IsRunning());
}

// Bits 40 and 41 of the card's mask add one to the record's word at 24 or 72 once.
struct RecordPoint {
    ULONG bit;
    ULONG offset;
    ULONG otherOffset;
};
class CexQiRecordPoint : public CexQiAtIops, public testing::WithParamInterface<RecordPoint> {};

TEST_P(CexQiRecordPoint, AddsOneOnce) {
    const RecordPoint& p = GetParam();
    BuildCex(CEX_MODE_ORDINARY, true, [](CexParameters& q) {
        q.Fist = 1;
        q.FistPollInterval = 1;
        q.QiPacketInterval = 1;
    });
    // On a CE without its processor model both words are 0 in every quantum's record: the
    // statistics packets show the quantum the point acted on.
    On(iop_[1], [&] {
        ASSERT_EQ(ZicApiInsertAdapterFault(&iop_[1].adapter, 1, zic::FAULT_SET_FIST_BIT, 0x1, p.bit), STATUS_SUCCESS);
    });
    std::vector<std::vector<std::uint8_t>> bodies;
    auto collect = [&] {
        for (auto& [h, body] : StatisticsAt(1)) bodies.push_back(std::move(body));
    };
    auto hits = [&] {
        ULONG n = 0;
        for (const auto& b : bodies) n += b.size() >= CEX_QUANTUM_BODY_ORDINARY && wire::LoadU32(b.data() + 8 + p.offset) != 0;
        return n;
    };
    ASSERT_TRUE(RunUntil([&] {
        collect();
        return hits() != 0;
    }));
    RunQuanta(5);
    collect();
    EXPECT_EQ(hits(), 1u);
    for (const auto& b : bodies) {
        ASSERT_GE(b.size(), CEX_QUANTUM_BODY_ORDINARY);
        const ULONG v = wire::LoadU32(b.data() + 8 + p.offset);
        EXPECT_TRUE(v == 0 || v == 1);
        EXPECT_EQ(wire::LoadU32(b.data() + 8 + p.otherOffset), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Bits, CexQiRecordPoint,
                         testing::Values(RecordPoint{CEX_FIST_QI_RECORD_24, 24, 72}, RecordPoint{CEX_FIST_QI_RECORD_72, 72, 24}),
                         [](const testing::TestParamInfo<RecordPoint>& i) { return "Bit" + std::to_string(i.param.bit); });

}  // namespace
