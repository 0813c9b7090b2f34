// The memory sweep: the slices over the ranges it passes over, the IOPs' settings, the sweep
// packets of the start-up, and a whole pass over a CE's memory as the IOP cards receive it: every
// byte outside the passed-over ranges once, as the CE's memory holds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "include/control_message.h"
#include "sim/core/physical_memory.h"
#include "src/cex/tests/cex_fixture.h"

namespace {

using namespace cextest;

constexpr ULONG kMemoryBytes = 8u << 20;
constexpr ULONG kLastByte = kMemoryBytes - 1;

// ---- Slices --------------------------------------------------------------------------------------

TEST(CexSweepSlice, SlicesPassOverTheRangesAndEndAtTheEnd) {
    struct Case {
        const char* name;
        ULONG cursor, size, start, end;
        std::vector<CexSweepRange> ranges;
        ULONG first, length, next;
        bool passEnds;
    };
    const std::vector<CexSweepRange> low = {{0x90000, 0x9FFFF}, {0xA0000, 0xFFFFF}};
    const Case cases[] = {
        {"below every range", 0, 0x10000, 0, kLastByte, low, 0, 0x10000, 0x10000, false},
        {"a range wholly below is passed", 0x100000, 0x10000, 0, kLastByte, low, 0x100000, 0x10000, 0x110000, false},
        {"a range starting inside cuts the slice just below it", 0x88000, 0x10000, 0, kLastByte, low, 0x88000, 0x8000,
         0xA0000, false},
        {"ranges holding the first byte move it past their ends", 0x90000, 0x10000, 0, kLastByte, low, 0x100000, 0x10000,
         0x110000, false},
        {"after moving, a range inside the slice still cuts it", 0x1000, 0x4000, 0, kLastByte, {{0x1000, 0x1FFF}, {0x3000, 0x3FFF}},
         0x2000, 0x1000, 0x4000, false},
        {"a range above ends the walk", 0, 0x10000, 0, kLastByte, {{0x20000, 0x2FFFF}}, 0, 0x10000, 0x10000, false},
        {"the last slice ends at the end and the next starts the pass", 0x7F8000, 0x10000, 0, kLastByte, low, 0x7F8000,
         0x8000, 0, true},
        {"a slice that ends exactly at the end", 0x7F0000, 0x10000, 0, kLastByte, low, 0x7F0000, 0x10000, 0, true},
        {"a range cutting the slice up to the end", 0x7F0000, 0x10000, 0, kLastByte, {{0x7F8000, kLastByte}}, 0x7F0000,
         0x8000, 0, true},
        {"a range holding the rest of the pass", 0x7F0000, 0x10000, 0x200000, kLastByte, {{0x7F0000, kLastByte}}, 0x200000,
         0, 0x200000, true},
        {"a pass from a start address", 0x3FF000, 0x2000, 0x200000, 0x3FFFFF, {}, 0x3FF000, 0x1000, 0x200000, true},
        {"at the top of the address space nothing wraps", 0xFFFF0000, 0x20000, 0, 0xFFFFFFFF, {}, 0xFFFF0000, 0x10000, 0,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CexSweepCut cut = CexSweepCutSlice(c.cursor, c.size, c.start, c.end, c.ranges.data(),
                                                 static_cast<ULONG>(c.ranges.size()));
        EXPECT_EQ(cut.First, c.first);
        EXPECT_EQ(cut.Length, c.length);
        EXPECT_EQ(cut.Next, c.next);
        EXPECT_EQ(cut.PassEnds != FALSE, c.passEnds);
    }
}

// ---- On a CE -------------------------------------------------------------------------------------

class CexSweep : public CexSystem {
protected:
    // CE1 of 8 MB in ordinary mode with its quanta running, the sweep off; its memory's end as
    // phase 3 keeps it.
    void Build(const std::function<void(CexParameters&)>& tune = {}, bool bringUp = true) {
        ceMemoryBytes_ = kMemoryBytes;
        BuildCex(CEX_MODE_ORDINARY, bringUp, [&](CexParameters& p) {
            p.MemorySweepState = 1;
            if (tune) tune(p);
        });
        OnCe([] { CexS().HighestPage = kMemoryBytes / 4096 - 1; });
    }
    CexSweepState Sweep() {
        CexSweepState w{};
        OnCe([&] { w = CexS().Sweep; });
        return w;
    }
    ULONG SweepPoolLength() {
        ULONG n = 0;
        OnCe([&] { n = ListLength(&CexHeads().SweepPool); });
        return n;
    }
};

TEST_F(CexSweep, TheStartUpBuildsTwentyPacketsAndAppliesTheDefaults) {
    Build([](CexParameters& p) {
        p.MemorySweepInterval = 0;
        p.MemorySweepSize = 0;
        p.MemorySweepStartAddr = 0x200000;
    });
    OnCe([] {
        ASSERT_EQ(CexSweepInitialize(), STATUS_SUCCESS);
        const CexState& s = CexS();
        EXPECT_EQ(s.Params.MemorySweepInterval, 1u);
        EXPECT_EQ(s.Params.MemorySweepSize, 0x10000u);
        EXPECT_EQ(s.Sweep.Cursor, 0x200000u);
        EXPECT_EQ(s.Sweep.PassCount, 0u);
        EXPECT_EQ(ListLength(&CexHeads().SweepPool), CEX_SWEEP_PACKETS);
        const auto* blocks = CexHost<CexSweepBlock>(s.Sweep.Blocks);
        const ULONG physical = CexTranslateAddress(const_cast<CexSweepBlock*>(blocks));
        for (ULONG i = 0; i < CEX_SWEEP_PACKETS; ++i) {
            SCOPED_TRACE(i);
            const CexSweepBlock& b = blocks[i];
            const CexPacketDescriptor& pd = b.Descriptor;
            // One physically contiguous run below 2 GB.
            EXPECT_EQ(CexTranslateAddress(const_cast<CexSweepBlock*>(&b)), physical + i * sizeof(CexSweepBlock));
            EXPECT_LT(physical + (i + 1) * sizeof(CexSweepBlock), 0x80000000u);
            EXPECT_EQ(pd.DescriptorFlags, CEX_PD_INTERNAL | CEX_PD_SWEEP_POOL);
            EXPECT_EQ(pd.SendState, 10u);
            // The first element over control word, PacketHeader and the 16-byte body; the second
            // filled by each step.
            EXPECT_EQ(b.Elements[0], CexTranslateAddress(const_cast<ULONG*>(&pd.ControlWord)));
            EXPECT_EQ(b.Elements[1] & 0xFFFFFF, 56u);
            EXPECT_EQ(b.Elements[2], 0u);
            EXPECT_EQ(b.Elements[3], 0u);
            EXPECT_EQ(pd.InlineDmaListPhysical, CexTranslateAddress(const_cast<ULONG*>(b.Elements)));
            EXPECT_EQ(pd.Buffers[CEX_REQUEST_MESSAGE].Length, 16u);
            const PacketHeader h = CexGetPacketHeader(&pd);
            EXPECT_EQ(h.kind, PACKET_KIND_CE_CONTROL);
            EXPECT_EQ(h.xrn.destinationClientId, 0u);
            EXPECT_EQ(h.xrn.sourceClientId, CEX_CONTROL_CLIENT);
            for (UCHAR byte : pd.Transaction) EXPECT_EQ(byte, 0);
        }
        // A second call keeps the packets.
        ASSERT_EQ(CexSweepInitialize(), STATUS_SUCCESS);
        EXPECT_EQ(ListLength(&CexHeads().SweepPool), CEX_SWEEP_PACKETS);
    });
    EXPECT_TRUE(DebugLogHas("VlxCEX: parameter MemorySweepInterval of 0 taken as 1"));
}

TEST_F(CexSweep, PacketsWhoseMemoryCannotBeHadFailTheSetUpAndKeepNothing) {
    Build({}, false);
    platform::pci::FailNext(Ce(), platform::pci::Resource::ContiguousMemory, 1);
    OnCe([] {
        const ULONG allocations = CexS().AllocationCount;
        EXPECT_EQ(CexSweepInitialize(), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(CexS().Sweep.Blocks, 0u);
        EXPECT_EQ(CexS().AllocationCount, allocations);
        EXPECT_EQ(ListLength(&CexHeads().SweepPool), 0u);
        // A step before any set-up sends nothing.
        EXPECT_FALSE(CexSweepStep());
    });
}

// Message 29 from an IOP, and the monitor's Enable and Disable in the same words {mode, 0, value}.
TEST_F(CexSweep, AnIopsMessageSetsTheStateTheSizeAndTheInterval) {
    Build({}, false);
    struct Case {
        const char* name;
        ULONG state, sizeKb, interval;
        ULONG wantState, wantSize, wantInterval;
        bool restarts;  // the cursor and pass count back to the start
        ULONGLONG wantAsked;
        bool clamped;
    };
    constexpr ULONG kMost = CEX_SWEEP_MAX_SLICE_BYTES;
    const Case cases[] = {
        {"on at the defaults", 2, 0, 0, 2, 0x10000, 256, true, 0x10000, false},
        {"on with a size and an interval", 2, 128, 10, 2, 0x20000, 10, true, 0x20000, false},
        {"the monitor's Enable with a sweep value", 2, 0, 40, 2, 0x10000, 40, true, 0x10000, false},
        {"the monitor's Disable", 1, 0, 0, 1, 0x10000, 0, false, 0, false},
        {"off, keeping what it says", 1, 64, 300, 1, 0x10000, 300, false, 0x10000, false},
        {"interval 9999 turns it off", 2, 64, 9999, 1, 0x10000, 9999, true, 0x10000, false},
        {"one KB past the longest slice", 2, 256, 5, 2, kMost, 5, true, 256u * 1024, true},
        {"4 GB of KB does not wrap to a small slice", 2, 0x400000, 5, 2, kMost, 5, true, ULONGLONG{0x400000} * 1024, true},
        {"the largest KB count", 2, 0xFFFFFFFF, 5, 2, kMost, 5, true, ULONGLONG{0xFFFFFFFF} * 1024, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnCe([&] {
            CexState& s = CexS();
            s.Sweep.Cursor = 0x123000;
            s.Sweep.PassCount = 7;
            const ULONG clamped = s.Sweep.Clamped;
            CexSweepSettings(c.state, c.sizeKb, c.interval);
            EXPECT_EQ(s.Params.MemorySweepState, c.wantState);
            EXPECT_EQ(s.Params.MemorySweepSize, c.wantSize);
            EXPECT_EQ(s.Params.MemorySweepInterval, c.wantInterval);
            EXPECT_EQ(s.Sweep.SliceBytes, c.wantAsked);
            EXPECT_EQ(s.Sweep.Cursor, c.restarts ? 0u : 0x123000u);
            EXPECT_EQ(s.Sweep.PassCount, c.restarts ? 0u : 7u);
            EXPECT_EQ(s.Sweep.Clamped - clamped, c.clamped ? 1u : 0u);
        });
    }
    EXPECT_TRUE(DebugLogHas("VlxCEX: memory sweep size of 4294967296 bytes taken as 262088, the most one message carries"));
}

// A step without a free sweep packet, or at a pass's start without an internal descriptor for
// message 29, sends nothing and leaves the cursor; the next step with both goes on.
TEST_F(CexSweep, AStepWithoutAPacketOrADescriptorSendsNothing) {
    Build();
    OnCe([] {
        ASSERT_EQ(CexSweepInitialize(), STATUS_SUCCESS);
        CexState& s = CexS();
        CexListHeads& h = CexHeads();
        const LONG inFlight = s.InFlight;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        std::vector<PLIST_ENTRY> packets;
        while (PLIST_ENTRY e = CexListRemoveHead(&h.SweepPool, &h.SweepPoolLock)) packets.push_back(e);
        EXPECT_FALSE(CexSweepStep());
        EXPECT_EQ(s.Sweep.NoPacket, 1u);
        for (PLIST_ENTRY e : packets) CexListInsertTail(&h.SweepPool, e, &h.SweepPoolLock);
        std::vector<CexPacketDescriptor*> internal;
        while (CexPacketDescriptor* pd = CexTakeInternalPD()) internal.push_back(pd);
        EXPECT_FALSE(CexSweepStep());
        EXPECT_EQ(s.Sweep.NoDescriptor, 1u);
        EXPECT_EQ(ListLength(&h.SweepPool), CEX_SWEEP_PACKETS);
        EXPECT_EQ(s.InFlight, inFlight);
        EXPECT_EQ(s.Sweep.Cursor, 0u);
        EXPECT_EQ(s.Sweep.PassCount, 0u);
        for (CexPacketDescriptor* pd : internal) CexReleaseInternalPD(pd);
        KeLowerIrql(old);
    });
}

// A memory size the parameters overstate (16 MB on a CE of 8 MB): the slice that would leave the
// CE's RAM is not sent, and the pass ends there; the CE goes on.
TEST_F(CexSweep, ASliceBeyondTheCesMemoryIsNotSentAndEndsThePass) {
    Build();
    OnCe([] {
        ASSERT_EQ(CexSweepInitialize(), STATUS_SUCCESS);
        CexState& s = CexS();
        s.HighestPage = 2 * kMemoryBytes / 4096 - 1;
        EXPECT_EQ(CexSweepEndAddress(), 2 * kMemoryBytes - 1);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        s.Sweep.Cursor = kMemoryBytes - 0x10000;
        EXPECT_TRUE(CexSweepStep());
        // What the quantum's secondary callback does after its step: the send starts.
        CexSecondaryQiCallback();
        EXPECT_EQ(s.Sweep.Cursor, kMemoryBytes);
        EXPECT_FALSE(CexSweepStep());
        EXPECT_EQ(s.Sweep.OutsideMemory, 1u);
        EXPECT_EQ(s.Sweep.Cursor, 0u);
        EXPECT_EQ(s.Sweep.Slices, 1u);
        KeLowerIrql(old);
    });
    RunQuanta(5);
    EXPECT_TRUE(Ce().IsRunning());
    EXPECT_EQ(SweepPoolLength(), CEX_SWEEP_PACKETS);
}

// A slice or a pass message as an IOP card received it.
struct Arrived {
    ULONG controlWord = 0;
    PacketHeader header;
    std::vector<std::uint8_t> body;
};

// One pass over the CE's 8 MB, a step every quantum, as both IOP cards take it: message 29 opens
// the pass; then every byte outside the ranges passed over arrives once, in 64 KB slices of
// message 30, each a discardable message of the compared stream holding exactly the CE's memory
// of its range; the slice that reaches the last byte ends the pass and the next step opens the
// next pass with a new message 29. The sweep packets all come back.
TEST_F(CexSweep, OnePassSendsEveryByteOnceAsTheCesMemoryHoldsIt) {
    Build([](CexParameters& p) { p.MemorySweepInterval = 1; });
    sim::PhysicalMemory& memory = *Ce().physicalMemory();
    OnCe([&] {
        // The ranges passed over: the platform module's area as the card names it, and the legacy hole.
        ASSERT_EQ(ZicApiReadAdapterInfo(&CexAdapter(), CexS().AdapterInfo), STATUS_SUCCESS);
        ASSERT_EQ(CexResyncInitialize(), STATUS_SUCCESS);
        ASSERT_EQ(CexSweepInitialize(), STATUS_SUCCESS);
        // From here on the pages the CE writes are known: only they may differ from what was sent.
        memory.Hash();
        CexS().Params.MemorySweepState = 2;
    });
    std::size_t marks[3] = {0, iop_[1].arena.used, iop_[2].arena.used};
    std::vector<Arrived> got[3];
    ULONG comparedPages = 0, slicePages = 0;
    auto drain = [&] {
        for (int i = 1; i <= 2; ++i) {
            for (std::vector<std::uint8_t>& m : ReceivedAt(i)) {
                Arrived a;
                a.controlWord = wire::LoadU32(m.data());
                PacketHeader::Decode(std::span<const std::uint8_t>(m.data() + 4, PacketHeader::kSize), &a.header);
                if (a.header.kind != PACKET_KIND_CE_CONTROL || m.size() < 40 + 16) continue;
                const ULONG code = wire::LoadU32(m.data() + 44);
                if (code != CE_CONTROL_MEMORY_SWEEP && code != CE_CONTROL_MEMORY_SWEEP_STEP) continue;
                a.body.assign(m.begin() + 40, m.end());
                if (code == CE_CONTROL_MEMORY_SWEEP_STEP && i == 1) {
                    const ULONG first = wire::LoadU32(a.body.data() + 8), length = wire::LoadU32(a.body.data() + 12);
                    ASSERT_GE(a.body.size(), 16u + length);
                    for (ULONG page = first; page < first + length; page += 4096) {
                        ++slicePages;
                        if (memory.PageWritten(page)) continue;
                        ++comparedPages;
                        std::vector<std::uint8_t> now(std::min<ULONG>(4096, first + length - page));
                        ASSERT_TRUE(memory.Read(page, now));
                        ASSERT_TRUE(std::equal(now.begin(), now.end(), a.body.begin() + 16 + (page - first)))
                            << "page " << std::hex << page;
                    }
                }
                got[i].push_back(std::move(a));
            }
            // The messages are copied out: the drain's buffers are used again, and the queue's
            // entries from its first.
            iop_[i].arena.used = marks[i];
            On(iop_[i], [&] {
                ASSERT_EQ(ZicApiRestartReceiveQueue(&iop_[i].adapter, 1), STATUS_SUCCESS);
                ASSERT_EQ(ZicApiWaitConditionPolled(&iop_[i].adapter, 11, 100), STATUS_SUCCESS);
            });
            cursor_[i] = nullptr;
        }
    };
    auto passesSeen = [&] {
        return std::count_if(got[1].begin(), got[1].end(),
                             [](const Arrived& a) { return wire::LoadU32(a.body.data() + 4) == CE_CONTROL_MEMORY_SWEEP; });
    };
    for (int round = 0; round < 400 && passesSeen() < 2; ++round) {
        RunQuanta(4);
        drain();
    }
    OnCe([] { CexS().Params.MemorySweepState = 1; });
    RunQuanta(10);
    drain();
    ASSERT_GE(passesSeen(), 2);
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE("IOP" + std::to_string(i));
        ASSERT_FALSE(got[i].empty());
        // The pass's message 29: {checksum, 29, state 2, 64 KB, interval 1, pass 0}.
        const Arrived& open = got[i].front();
        ASSERT_EQ(open.body.size(), 24u);
        EXPECT_TRUE(ControlMessageChecksumValid(open.body));
        EXPECT_EQ(wire::LoadU32(open.body.data() + 4), CE_CONTROL_MEMORY_SWEEP);
        EXPECT_EQ(wire::LoadU32(open.body.data() + 8), 2u);
        EXPECT_EQ(wire::LoadU32(open.body.data() + 12), 64u);
        EXPECT_EQ(wire::LoadU32(open.body.data() + 16), 1u);
        EXPECT_EQ(wire::LoadU32(open.body.data() + 20), 0u);
        EXPECT_EQ(open.header.xrn.destinationClientId, CLIENT_ID_SCP);
        EXPECT_EQ(open.controlWord & 0x20000, 0u) << "not discardable";
        // The slices of the pass, up to the next message 29.
        std::map<ULONG, ULONG> slices;
        std::size_t k = 1;
        for (; k < got[i].size() && wire::LoadU32(got[i][k].body.data() + 4) == CE_CONTROL_MEMORY_SWEEP_STEP; ++k) {
            const Arrived& a = got[i][k];
            const ULONG first = wire::LoadU32(a.body.data() + 8), length = wire::LoadU32(a.body.data() + 12);
            EXPECT_EQ(wire::LoadU32(a.body.data()), 0u);
            EXPECT_EQ(a.header.length, length + 16);
            EXPECT_EQ(a.header.xrn.sourceClientId, CEX_CONTROL_CLIENT);
            EXPECT_EQ(a.header.xrn.destinationClientId, 0u);
            EXPECT_EQ(a.header.bodyChecksum, 0u);
            EXPECT_EQ(a.controlWord >> 28, 6u) << "the compared stream";
            EXPECT_NE(a.controlWord & 0x20000, 0u) << "discardable";
            EXPECT_EQ(a.controlWord & 0xC0000, 0u) << "uncredited";
            EXPECT_EQ(a.controlWord & 0xFFFF, (length + 52 + 3) / 4);
            EXPECT_TRUE(slices.emplace(first, length).second) << "sent twice: " << std::hex << first;
        }
        ASSERT_LT(k, got[i].size()) << "no second message 29";
        EXPECT_EQ(wire::LoadU32(got[i][k].body.data() + 20), 1u) << "the second pass";
        // Together they cover memory outside the ranges passed over, each byte once.
        ULONG at = 0;
        for (const auto& [first, length] : slices) {
            if (at == 0x90000) at = 0x100000;
            EXPECT_EQ(first, at) << std::hex << "a gap or an overlap at " << at;
            EXPECT_LE(length, 0x10000u);
            at = first + length;
        }
        EXPECT_EQ(at, kMemoryBytes);
        EXPECT_EQ(slices.size(), (kMemoryBytes - 0x70000) / 0x10000);
    }
    // Most of memory stood still during the pass and was compared byte for byte.
    EXPECT_GT(comparedPages, slicePages / 2);
    EXPECT_EQ(SweepPoolLength(), CEX_SWEEP_PACKETS);
    EXPECT_EQ(Sweep().NoPacket, 0u);
}

}  // namespace
