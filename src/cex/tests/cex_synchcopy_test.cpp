// The resynchronisation's copy engine on a CE of known memory: the descriptors and lists of the
// set-up, the excluded ranges, the chunks a step sends (compression from 1 MB on, the excluded
// ranges below it, the final chunk whole, the progress messages), a whole copy that leaves
// nothing of memory unsent but zeros, the completions in lockstep and in ordinary mode, the stall
// for a free descriptor, the polled send's frame, the memory checksum and the re-initialisation
// after the restart.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "include/ce_control.h"
#include "include/control_message.h"
#include "platform/nt/ce_intrinsics.h"
#include "sim/core/physical_memory.h"
#include "src/cex/tests/cex_receive_support.h"

namespace {

using namespace cextest;

constexpr ULONG kMemoryBytes = 8u << 20;
constexpr ULONG kChunk = 0x10000;  // 16 pages
constexpr ULONG kBlock = 512;
// A region of the test CE's memory that nothing else uses: the tests write their patterns there.
constexpr ULONG kFree = 0x200000, kFreeEnd = 0x560000;

// What a step sent: the chunk of the descriptor it put in flight.
struct Sent {
    ULONG first = 0, length = 0;
    bool final = false;
    bool sent = false;
};

class CexSynchCopy : public CexIopEnds {
protected:
    void Up(CexMode mode, const std::function<void(CexParameters&)>& tune = {}) {
        ceMemoryBytes_ = kMemoryBytes;
        BuildCex(mode, true, tune);
        OnCe([&] {
            CexState& s = CexS();
            s.HighestPage = kMemoryBytes / 4096 - 1;
            ASSERT_EQ(ZicApiReadAdapterInfo(&CexAdapter(), s.AdapterInfo), STATUS_SUCCESS);
            ASSERT_EQ(CexResyncInitialize(), STATUS_SUCCESS);
            s.SynchRequestPort = 1;
            s.ResyncTransferRunning = mode == CEX_MODE_ORDINARY ? 1 : 0;
            // The run's list while it copies.
            static const UCHAR kCopying[] = {19, 15, 47, 22, 31, 0};
            CexSetAcceptableCodes(kCopying);
        });
    }
    // A card that does not take copy chunks ends a chunk's send in a DMA error and never says it
    // completed: the completion is then given as a card that takes them gives it, so that the
    // engine's own steps are what is tested here.
    void CardDone() {
        KeStallExecutionProcessor(2000);
        zic::Card& k = *ce_[1].card;
        if (k.counters().dmaErrors != dmaErrors_) {
            dmaErrors_ = k.counters().dmaErrors;
            k.RaiseStatus(0x8);
        }
    }
    std::uint64_t dmaErrors_ = 0;
    static CexCopyBlock* Block() { return CexHost<CexCopyBlock>(CexS().Copy.Block); }
    static PUCHAR Ram(ULONG physical, ULONG length) { return static_cast<PUCHAR>(MmCeHostFromPhysical(physical, length)); }
    // The free region zeroed (it must hold nothing of anyone's).
    static void ClearFree() {
        PUCHAR p = Ram(kFree, kFreeEnd - kFree);
        for (ULONG i = 0; i < kFreeEnd - kFree; ++i) ASSERT_EQ(p[i], 0) << "the region is in use at " << std::hex << kFree + i;
    }
    // The chunk the last step put in flight (in lockstep the one in flight).
    static Sent LastSent(ULONG chunksBefore) {
        Sent s;
        if (CexS().Copy.Chunks == chunksBefore) return s;
        CexCopyBlock* b = Block();
        const auto* d = CONTAINING_RECORD(ListBlink(&b->InFlight), CexCopyDescriptor, Links);
        s.sent = true;
        s.first = d->MemoryAddress;
        s.length = d->MemoryLength & 0xFFFFFF;
        s.final = ((d->Inline[4] >> 16) & 0xFF) == 0x30;
        EXPECT_EQ(d->MemoryLength & 0x80000000u, 0x80000000u);
        EXPECT_EQ(d->Inline[2], d->MemoryAddress) << "the address words carry the chunk's element";
        EXPECT_EQ(d->Inline[3], d->MemoryLength);
        EXPECT_EQ(d->Inline[4] & 0xFFFF, (s.length + 13 + 3) / 4) << "the inner length: the chunk + 13";
        EXPECT_EQ(d->Inline[4] >> 28, 4u);
        EXPECT_EQ(d->Inline[0] >> 24, 0x31u) << "an inline descriptor for the resynchronisation port";
        return s;
    }
};

// ---- The set-up -------------------------------------------------------------------------------------

TEST_F(CexSynchCopy, TheSetUpBuildsTheDescriptorsTheListsAndTheRanges) {
    Up(CEX_MODE_SINGLE_LOCKSTEP);
    OnCe([] {
        const CexState& s = CexS();
        CexCopyBlock* b = Block();
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(ListLength(&b->Free), CEX_COPY_DESCRIPTORS);
        EXPECT_EQ(ListLength(&b->InFlight), 0u);
        const ULONG physical = CexTranslateAddress(&b->Descriptors[0]);
        for (ULONG i = 0; i < CEX_COPY_DESCRIPTORS; ++i) {
            SCOPED_TRACE(i);
            const CexCopyDescriptor& d = b->Descriptors[i];
            // One physically contiguous run of 56-byte descriptors, each naming itself at 32 and its
            // chain's first element (at 0) the inline descriptor at 36.
            EXPECT_EQ(d.Physical, physical + i * 56);
            EXPECT_EQ(d.ChainAddress, d.Physical + 36);
            EXPECT_EQ(d.ChainLength, 20u);
        }
        // The card names the platform module's area at 0x90000 (64 KB): merged with the legacy hole.
        EXPECT_EQ(s.Copy.ModuleBase, 0x90000u);
        EXPECT_EQ(s.Copy.ModuleBytes, 0x10000u);
        EXPECT_NE(s.Copy.ModuleCopy, 0u);
        CexSweepRange r[4];
        ASSERT_EQ(CexExcludedRanges(r, 4), 1u);
        EXPECT_EQ(r[0].First, 0x90000u);
        EXPECT_EQ(r[0].Last, 0xFFFFFu);
        EXPECT_EQ(s.Copy.RelayPorts, 2u) << "CE1's twin is on the IOP cards' port 2";
        // A second call keeps what the first built.
        const ULONG block = s.Copy.Block;
        EXPECT_EQ(CexResyncInitialize(), STATUS_SUCCESS);
        EXPECT_EQ(CexS().Copy.Block, block);
    });
}

// Inserted ranges stay sorted, and one that overlaps or touches others takes them in.
TEST_F(CexSynchCopy, ExcludedRangesAreSortedAndMergedOnInsert) {
    Up(CEX_MODE_SINGLE_LOCKSTEP);
    struct Step {
        const char* what;
        ULONG first, last;
        std::vector<CexSweepRange> after;
    };
    const Step steps[] = {
        {"above the others", 0x200000, 0x2FFFFF, {{0x90000, 0xFFFFF}, {0x200000, 0x2FFFFF}}},
        {"below the others", 0x10000, 0x1FFFF, {{0x10000, 0x1FFFF}, {0x90000, 0xFFFFF}, {0x200000, 0x2FFFFF}}},
        {"touching two merges three", 0x20000, 0x8FFFF, {{0x10000, 0xFFFFF}, {0x200000, 0x2FFFFF}}},
        {"overlapping one's start", 0x180000, 0x250000, {{0x10000, 0xFFFFF}, {0x180000, 0x2FFFFF}}},
        {"inside one changes nothing", 0x190000, 0x1A0000, {{0x10000, 0xFFFFF}, {0x180000, 0x2FFFFF}}},
        {"at the top of the address space", 0xFFFF0000, 0xFFFFFFFF,
         {{0x10000, 0xFFFFF}, {0x180000, 0x2FFFFF}, {0xFFFF0000, 0xFFFFFFFF}}},
        {"the gap between two", 0x100000, 0x17FFFF, {{0x10000, 0x2FFFFF}, {0xFFFF0000, 0xFFFFFFFF}}},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        OnCe([&] {
            ASSERT_EQ(CexInsertExcludedRange(st.first, st.last), STATUS_SUCCESS);
            CexSweepRange r[8];
            const ULONG n = CexExcludedRanges(r, 8);
            ASSERT_EQ(n, st.after.size());
            for (ULONG i = 0; i < n; ++i) {
                EXPECT_EQ(r[i].First, st.after[i].First) << i;
                EXPECT_EQ(r[i].Last, st.after[i].Last) << i;
            }
        });
    }
    // The sweep passes over the same ranges.
    OnCe([] {
        CexS().Sweep.Cursor = 0;
        const CexSweepCut cut = CexSweepCutSlice(0x20000, 0x10000, 0, kMemoryBytes - 1, nullptr, 0);
        EXPECT_EQ(cut.Length, 0x10000u);
        CexSweepRange r[8];
        const ULONG n = CexExcludedRanges(r, 8);
        const CexSweepCut inRange = CexSweepCutSlice(0x20000, 0x10000, 0, kMemoryBytes - 1, r, n);
        EXPECT_EQ(inRange.First, 0x300000u) << "the sweep's slice moves past the merged range";
    });
}

// ---- The chunks -------------------------------------------------------------------------------------

struct ChunkCase {
    const char* what;
    ULONG cursor;
    std::function<void(PUCHAR chunk)> fill;  // the chunk at kFree's first 128 KB, zero before
    ULONG first, length, next;               // what is sent, and the cursor after
    ULONG empty = 0;                         // chunks of zeros not sent
    bool final = false;
    std::function<void(CexParameters&)> tune = {};
};

void Fill(PUCHAR p, ULONG from, ULONG to, UCHAR v = 0xA5) { std::memset(p + from, v, to - from); }

TEST_F(CexSynchCopy, AStepSendsOneChunkCompressedAboveOneMegabyte) {
    Up(CEX_MODE_SINGLE_LOCKSTEP);
    constexpr ULONG B = kFree;
    const ChunkCase cases[] = {
        {"a chunk of data goes whole", B, [](PUCHAR c) { Fill(c, 0, kChunk); }, B, kChunk, B + kChunk},
        {"leading zero blocks are not sent", B, [](PUCHAR c) { Fill(c, 0x800, kChunk); }, B + 0x800, kChunk - 0x800, B + kChunk},
        {"leading zeros are counted in whole blocks", B, [](PUCHAR c) { Fill(c, 0x5FF, kChunk); }, B + 0x400, kChunk - 0x400,
         B + kChunk},
        {"the first zero block ends the data part and is skipped", B,
         [](PUCHAR c) {
             Fill(c, 0, 0x3000);
             Fill(c, 0x3200, kChunk);
         },
         B, 0x3000, B + 0x3200},
        {"the data part's first block is not tested", B, [](PUCHAR c) { c[0x3FF] = 1; }, B + 0x200, 0x200, B + 0x600},
        {"a zero block inside the first block's data counts from the second", B,
         [](PUCHAR c) {
             c[0] = 1;
             Fill(c, 0x400, kChunk);
         },
         B, 0x200, B + 0x400},
        {"the chunk's last block is never tested", B, [](PUCHAR c) { Fill(c, 0, kChunk - kBlock); }, B, kChunk, B + kChunk},
        {"data in the last block alone", B, [](PUCHAR c) { c[kChunk - 1] = 1; }, B + kChunk - kBlock, kBlock, B + kChunk},
        {"a chunk of zeros is not sent: the next one is", B, [](PUCHAR c) { Fill(c, kChunk, 2 * kChunk); }, B + kChunk, kChunk,
         B + 2 * kChunk, 1},
        {"compression off sends zeros whole", B, {}, B, kChunk, B + kChunk, 0, false,
         [](CexParameters& p) { p.SynchCompression = 0; }},
        {"a block size of 0 turns compression off", B, {}, B, kChunk, B + kChunk, 0, false,
         [](CexParameters& p) { p.SynchCompressionStride = 0; }},
        {"a larger block size", B, [](PUCHAR c) { Fill(c, 0x900, kChunk); }, B + 0x800, kChunk - 0x800, B + kChunk, 0, false,
         [](CexParameters& p) { p.SynchCompressionStride = 0x800; }},
        {"below 1 MB nothing is compressed", 0x70000, {}, 0x70000, kChunk, 0x80000},
        {"below 1 MB a range inside cuts the chunk", 0x88000, {}, 0x88000, 0x8000, 0x100000},
        {"below 1 MB a range holding the first byte moves it past the range", 0x90000, {}, 0x100000, kChunk, 0x110000},
        {"the final chunk goes whole", kMemoryBytes - kChunk, {}, kMemoryBytes - kChunk, kChunk, kMemoryBytes - 1, 0, true},
        {"a final chunk shorter than the rest", kMemoryBytes - 0x4000, {}, kMemoryBytes - 0x4000, 0x4000, kMemoryBytes - 1, 0,
         true},
    };
    for (const ChunkCase& c : cases) {
        SCOPED_TRACE(c.what);
        OnCe([&] {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            CexState& s = CexS();
            const CexParameters kept = s.Params;
            if (c.tune) c.tune(s.Params);
            ClearFree();
            if (c.fill) c.fill(Ram(kFree, 2 * kChunk));
            CexCopyReset();
            s.Copy.Cursor = c.cursor;
            const ULONG before = s.Copy.Chunks;
            BOOLEAN repeat = TRUE;
            CexCopyChunk(&repeat);
            const Sent got = LastSent(before);
            EXPECT_TRUE(got.sent);
            EXPECT_EQ(got.first, c.first);
            EXPECT_EQ(got.length, c.length);
            EXPECT_EQ(s.Copy.Cursor, c.next);
            EXPECT_EQ(s.Copy.EmptyChunks, c.empty);
            EXPECT_EQ(got.final, c.final);
            EXPECT_EQ(repeat, c.final ? FALSE : TRUE);
            EXPECT_EQ(s.Copy.InFlight, 1);
            CardDone();
            CexCopyWaitAll();
            EXPECT_EQ(s.Copy.InFlight, 0);
            std::memset(Ram(kFree, 2 * kChunk), 0, 2 * kChunk);
            s.Params = kept;
            KeLowerIrql(old);
        });
    }
    EXPECT_EQ(ce_[1].card->counters().sendWhileBusy, 0u);
}

// After 2 x MegPerProgressMsg x 256 / MemPagesPerCopy chunks of zeros in a row a message 16 goes
// and the threshold moves on; a sent chunk past the threshold sends one too.
TEST_F(CexSynchCopy, ChunksOfZerosInARowSendProgress) {
    Up(CEX_MODE_SINGLE_LOCKSTEP, [](CexParameters& p) { p.MegPerProgressMsg = 1; });
    struct Case {
        ULONG zeroChunks;
        ULONG progress;
        ULONG threshold;
    };
    // 32 chunks of 64 KB are the limit: one message for them, and one for the chunk past 2 MB.
    const Case cases[] = {{31, 1, 2u << 20}, {32, 2, 3u << 20}, {40, 2, 3u << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zeroChunks);
        OnCe([&] {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            CexState& s = CexS();
            ClearFree();
            const ULONG data = kFree + c.zeroChunks * kChunk;
            Fill(Ram(data, kChunk), 0, kChunk);
            CexCopyReset();
            s.Copy.Cursor = kFree;
            const LONG sent = s.Packet[CEXP_sendHighPriorityCeControlPktsSent];
            const ULONG before = s.Copy.Chunks;
            BOOLEAN repeat = TRUE;
            CexCopyChunk(&repeat);
            const Sent got = LastSent(before);
            EXPECT_EQ(got.first, data);
            EXPECT_EQ(s.Copy.EmptyChunks, c.zeroChunks);
            EXPECT_EQ(s.Copy.ProgressMessages, c.progress);
            EXPECT_EQ(s.Packet[CEXP_sendHighPriorityCeControlPktsSent] - sent, static_cast<LONG>(c.progress));
            EXPECT_EQ(s.Copy.ProgressThreshold, c.threshold);
            CardDone();
            CexCopyWaitAll();
            std::memset(Ram(data, kChunk), 0, kChunk);
            KeLowerIrql(old);
        });
    }
    // The messages reach the resynchronisation port's IOP as code 16.
    ULONG progress = 0;
    for (const auto& m : PriorityAt(1)) {
        if (m.size() >= 48 && wire::LoadU32(m.data() + 4) == PACKET_KIND_CE_CONTROL && wire::LoadU32(m.data() + 44) == CE_CONTROL_SYNCH_PROGRESS) {
            ++progress;
        }
    }
    EXPECT_EQ(progress, 5u);
}

// ---- A whole copy -------------------------------------------------------------------------------------

// In lockstep, one copy in flight, each completed by polling before the next: the chunks put
// together over a zeroed memory give the running CE's memory byte for byte outside the excluded
// ranges, the zeros not sent included.
TEST_F(CexSynchCopy, AWholeCopyLeavesOnlyZerosUnsent) {
    Up(CEX_MODE_SINGLE_LOCKSTEP);
    sim::PhysicalMemory& memory = *Ce().physicalMemory();
    std::vector<std::uint8_t> joiner(kMemoryBytes, 0);
    std::vector<std::uint8_t> running(kMemoryBytes, 0);
    ULONG steps = 0, mostInFlight = 0;
    OnCe([&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ClearFree();
        // Data with zero blocks and zero chunks between, at odd places.
        PUCHAR p = Ram(kFree, kFreeEnd - kFree);
        for (ULONG at = 0; at + 0x1800 < kFreeEnd - kFree; at += 0x13700) Fill(p, at, at + 0x1234, static_cast<UCHAR>(at >> 8));
        for (ULONG at = 0x40000; at < 0x80000; at += 0x600) p[at] = 7;
        memory.Hash();
        CexCopyReset();
        BOOLEAN repeat = FALSE;
        do {
            const ULONG before = CexS().Copy.Chunks;
            CexCopyChunk(&repeat);
            const Sent got = LastSent(before);
            if (got.sent) {
                std::memcpy(joiner.data() + got.first, Ram(got.first, got.length), got.length);
            }
            mostInFlight = std::max<ULONG>(mostInFlight, static_cast<ULONG>(CexS().Copy.InFlight));
            CardDone();
            ++steps;
        } while (repeat && steps < 100000);
        CexCopyWaitAll();
        std::memcpy(running.data(), Ram(0, kMemoryBytes), kMemoryBytes);
        KeLowerIrql(old);
    });
    EXPECT_EQ(mostInFlight, 1u);
    ULONG differing = 0, compared = 0;
    for (ULONG page = 0; page < kMemoryBytes; page += 4096) {
        if (page >= 0x90000 && page < 0x100000) continue;  // each CE's own
        if (memory.PageWritten(page)) continue;              // written while the copy ran
        ++compared;
        if (std::memcmp(joiner.data() + page, running.data() + page, 4096) != 0) ++differing;
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_GT(compared, kMemoryBytes / 4096 / 2);
    OnCe([] {
        const CexCopyEngine& c = CexS().Copy;
        EXPECT_EQ(c.Final, 1u);
        EXPECT_GT(c.EmptyChunks, 0u);
        EXPECT_GT(c.ZeroBlocksSkipped, 0u);
        // Each byte was sent, passed over as zeros or excluded, once.
        CexSweepRange ranges[CEX_SWEEP_MAX_RANGES];
        const ULONG count = CexExcludedRanges(ranges, CEX_SWEEP_MAX_RANGES);
        ULONGLONG excluded = 0;
        for (ULONG i = 0; i < count; ++i) excluded += ULONGLONG{ranges[i].Last} - ranges[i].First + 1;
        EXPECT_EQ(c.CopiedBytes + c.BytesNotSent + excluded, ULONGLONG{kMemoryBytes});
        EXPECT_EQ(ListLength(&Block()->Free), CEX_COPY_DESCRIPTORS);
        // A further step after the final chunk sends nothing.
        BOOLEAN repeat = TRUE;
        const ULONG chunks = c.Chunks;
        CexCopyChunk(&repeat);
        EXPECT_EQ(repeat, FALSE);
        EXPECT_EQ(CexS().Copy.Chunks, chunks);
    });
    EXPECT_EQ(ce_[1].card->counters().sendWhileBusy, 0u);
}

// In ordinary mode the copies complete from the interrupt routine (send done, then send
// complete), several in flight, and the wait for all of them ends with every descriptor free.
TEST_F(CexSynchCopy, InOrdinaryModeTheInterruptRoutineCompletesTheCopies) {
    Up(CEX_MODE_ORDINARY);
    ULONG mostInFlight = 0, steps = 0;
    OnCe([&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ZicApiEnableInterrupts(&CexAdapter(), 0x7);
        CexCopyReset();
        BOOLEAN repeat = FALSE;
        do {
            CexCopyChunk(&repeat);
            mostInFlight = std::max<ULONG>(mostInFlight, static_cast<ULONG>(CexS().Copy.InFlight));
            CardDone();
            ++steps;
        } while (repeat && steps < 100000);
        for (ULONG n = 0; CexS().Copy.InFlight != 0 && n < 100; ++n) CardDone();
        CexCopyWaitAll();
        KeLowerIrql(old);
    });
    OnCe([] {
        const CexCopyEngine& c = CexS().Copy;
        EXPECT_EQ(c.InFlight, 0);
        EXPECT_EQ(c.Final, 1u);
        EXPECT_GT(c.Chunks, 20u);
        EXPECT_EQ(ListLength(&Block()->Free), CEX_COPY_DESCRIPTORS);
        EXPECT_EQ(ListLength(&Block()->InFlight), 0u);
    });
    EXPECT_GE(mostInFlight, 1u);
    EXPECT_EQ(ce_[1].card->counters().sendWhileBusy, 0u);
}

// A card that raises send done and send complete at once: the interrupt routine completes the
// copy then, although the send-complete interrupt was never enabled.
TEST_F(CexSynchCopy, SendDoneAndSendCompleteAtOnceCompleteTheCopy) {
    Up(CEX_MODE_ORDINARY);
    OnCe([] {
        ZIC_ADAPTER* a = &CexAdapter();
        ZicApiEnableInterrupts(a, 0x7);
        ZicApiDisableInterrupts(a, 0x8);
        CexCopyReset();
        CexCopyBlock* b = Block();
        CexListInsertTail(&b->InFlight, CexListRemoveHead(&b->Free, &b->Lock), &b->Lock);
        InterlockedIncrement(&CexS().Copy.InFlight);
    });
    ce_[1].card->RaiseStatus(0x9);
    ASSERT_TRUE(RunUntil([&] {
        LONG n = 1;
        OnCe([&] { n = CexS().Copy.InFlight; });
        return n == 0;
    }, sim::kNsPerSec));
    OnCe([] {
        EXPECT_EQ(ListLength(&Block()->Free), CEX_COPY_DESCRIPTORS);
        EXPECT_EQ(ZicApiGetInterruptMask(&CexAdapter()) & 0x8, 0u) << "send complete off again";
    });
}

// No free descriptor: each step stalls 1 ms and returns for the state to repeat; every 100 ms a
// priority message is taken (here the IOP's abort), every second a message 16 goes.
TEST_F(CexSynchCopy, WithoutAFreeDescriptorAStepStallsAndKeepsTheLinkAlive) {
    Up(CEX_MODE_SINGLE_LOCKSTEP);
    SendPriority(1, ControlFrame(4, ControlBody(CE_CONTROL_SYNCH_CANCEL, {})));
    OnCe([] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        CexState& s = CexS();
        CexCopyReset();
        std::vector<PLIST_ENTRY> taken;
        while (PLIST_ENTRY e = CexListRemoveHead(&Block()->Free, &Block()->Lock)) taken.push_back(e);
        BOOLEAN repeat = TRUE;
        for (ULONG ms = 1; ms <= 1000; ++ms) {
            CexCopyChunk(&repeat);
            EXPECT_EQ(repeat, TRUE);
            if (ms == 99) {
                EXPECT_FALSE(CexResyncAbortRequested()) << "taken only at 100 ms";
            }
            if (ms == 100) {
                EXPECT_TRUE(CexResyncAbortRequested());
            }
        }
        EXPECT_EQ(s.Copy.Stalls, 1000u);
        EXPECT_EQ(s.Copy.WaitedMs, 1000u);
        EXPECT_EQ(s.Copy.ProgressMessages, 1u);
        EXPECT_EQ(s.Copy.Chunks, 0u);
        EXPECT_EQ(s.Copy.Cursor, 0u) << "nothing taken of memory";
        for (PLIST_ENTRY e : taken) CexListInsertTail(&Block()->Free, e, &Block()->Lock);
        s.WorkFlags = 0;
        KeLowerIrql(old);
    });
}

// In lockstep one copy is on the card at a time: finding a second already in flight (as an engine
// left by ordinary mode would) stops the CE with its line.
TEST_F(CexSynchCopy, ASecondCopyInFlightInLockstepIsFatal) {
    Up(CEX_MODE_SINGLE_LOCKSTEP);
    // The first one's send has completed.
    ce_[1].card->RaiseStatus(0x8);
    Spawn(Ce(), 12, [] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        CexCopyReset();
        CexCopyBlock* b = Block();
        for (int i = 0; i < 2; ++i) {
            PLIST_ENTRY e = CexListRemoveHead(&b->Free, &b->Lock);
            CexListInsertTail(&b->InFlight, e, &b->Lock);
            InterlockedIncrement(&CexS().Copy.InFlight);
        }
        CexS().Copy.Cursor = kFree;
        BOOLEAN repeat = TRUE;
        CexCopyChunk(&repeat);
        KeLowerIrql(old);
    });
    std::vector<Syserr> got;
    ASSERT_TRUE(RunUntil([&] {
        for (Syserr& r : SyserrsAt(1)) got.push_back(std::move(r));
        return !got.empty();
    }, 5 * sim::kNsPerSec));
    const SyserrFatalLayout f = SyserrFatalLayout::From(got[0].record);
    EXPECT_EQ(std::string(f.sourceFile.data()), "cexsynch.c");
    EXPECT_EQ(f.sourceLine, 2228u);
    EXPECT_TRUE(RunUntilStopped(Ce(), 10 * sim::kNsPerSec));
}

// ---- The polled send -------------------------------------------------------------------------------------

TEST_F(CexSynchCopy, ThePolledSendFramesItsMessageForTheOtherCe) {
    Up(CEX_MODE_SINGLE_LOCKSTEP);
    const std::uint64_t relayed[3] = {0, iop_[1].card->counters().relayed, iop_[2].card->counters().relayed};
    OnCe([] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        const CexState& s = CexS();
        PUCHAR data = CexPolledMessageData();
        ASSERT_NE(data, nullptr);
        wire::StoreU32(data, s.PciSlot);
        std::memcpy(data + 4, s.PciConfig, 256);
        const ULONG mask = ZicApiGetInterruptMask(&CexAdapter());
        ASSERT_EQ(CexSendPolledControlMessage(CE_CONTROL_SYNCH_ADAPTER_IDENTITY, 1, 260), STATUS_SUCCESS);
        EXPECT_EQ(ZicApiGetInterruptMask(&CexAdapter()), mask) << "the mask as it was";
        EXPECT_EQ(CexSendPolledControlMessage(51, 1, CEX_POLLED_MESSAGE_DATA_BYTES + 1), STATUS_INVALID_PARAMETER);
        const CexCopyBlock* b = Block();
        const UCHAR* frame = b->PolledFrame;
        // The inline descriptor: to port 1, its inner message a priority message for the IOP
        // card's port to the other CE.
        const ULONG inner = wire::LoadU32(frame + 16);
        EXPECT_EQ(inner >> 28, 4u);
        EXPECT_EQ((inner >> 24) & 0xF, 2u);
        EXPECT_EQ(inner & 0xFFFF, (36u + 268 + 3) / 4);
        EXPECT_EQ(wire::LoadU32(frame), (0x31u << 24) | ((inner & 0xFFFF) + 4));
        PacketHeader h;
        ASSERT_EQ(PacketHeader::Decode(std::span<const std::uint8_t>(frame + 20, PacketHeader::kSize), &h), STATUS_SUCCESS);
        EXPECT_EQ(h.kind, PACKET_KIND_CE_CONTROL);
        EXPECT_EQ(h.length, 268u);
        EXPECT_EQ(h.xrn.destinationClientId, 39u);
        EXPECT_EQ(h.xrn.sourceClientId, CEX_CONTROL_CLIENT);
        EXPECT_TRUE(h.HeaderChecksumValid());
        const std::span<const std::uint8_t> body(frame + 56, 268);
        EXPECT_EQ(wire::LoadU32(body.data() + 4), 51u);
        EXPECT_NE(wire::LoadU32(body.data()), 0u);
        EXPECT_TRUE(ControlMessageChecksumValid(body));
        EXPECT_EQ(std::memcmp(body.data() + 12, s.PciConfig, 256), 0);
        // One element over the whole frame, ending the chain.
        EXPECT_EQ(b->PolledElement[0], CexTranslateAddress(const_cast<UCHAR*>(frame)));
        EXPECT_EQ(b->PolledElement[1], 0x80000000u | (20 + 36 + 268));
        EXPECT_EQ(s.Copy.PolledSends, 1u);
        KeLowerIrql(old);
    });
    RunFor(sim::kNsPerMs);
    EXPECT_EQ(iop_[1].card->counters().relayed, relayed[1] + 1) << "relayed on by the resynchronisation port's IOP";
    EXPECT_EQ(iop_[2].card->counters().relayed, relayed[2]);
    EXPECT_EQ(ce_[1].card->counters().dmaErrors, 0u);
    for (const auto& m : PriorityAt(1)) EXPECT_NE(wire::LoadU32(m.data() + 44), 51u) << "not kept by the IOP";
}

// ---- The memory checksum -------------------------------------------------------------------------------

TEST_F(CexSynchCopy, TheChecksumSumsEachPageWithItsWordIndices) {
    Up(CEX_MODE_SINGLE_LOCKSTEP);
    OnCe([] {
        ClearFree();
        constexpr ULONG kIndices = 1023 * 1024 / 2;  // the sum of the word indices of a page
        std::memset(Ram(kFree, 4096), 0xFF, 4096);
        wire::StoreU32(Ram(kFree + 4096, 4), 0x00030002);
        std::vector<ULONG> saved(4096 / 4);
        std::memcpy(saved.data(), Ram(0xA0000, 4096), 4096);
        std::memset(Ram(0xA0000, 4096), 0x5A, 4096);
        std::vector<ULONG> sums(8192, 0xDEADBEEF);
        ULONG total = 0;
        CexMemoryChecksum(sums.data(), 32768, &total);
        EXPECT_EQ(sums[kFree / 4096], 1024u * 0x1FFFE + kIndices) << "all ones: 0xFFFF + 0xFFFF per word";
        EXPECT_EQ(sums[kFree / 4096 + 1], 5u + kIndices);
        EXPECT_EQ(sums[kFree / 4096 + 2], kIndices) << "a zero page";
        EXPECT_EQ(sums[0xA0], 0u) << "video memory counts 0";
        EXPECT_EQ(sums[0xBF], 0u);
        EXPECT_EQ(sums[kMemoryBytes / 4096], 0u) << "past memory: zeroed";
        EXPECT_EQ(sums[8191], 0u);
        ULONG all = 0;
        for (ULONG v : sums) all += v;
        EXPECT_EQ(total, all);
        // A smaller array: the sums it has room for, the same total.
        std::vector<ULONG> few(4, 0xDEADBEEF);
        ULONG total2 = 0;
        CexMemoryChecksum(few.data(), 16, &total2);
        EXPECT_EQ(total2, total);
        EXPECT_EQ(few[3], sums[3]);
        std::memcpy(Ram(0xA0000, 4096), saved.data(), 4096);
        std::memset(Ram(kFree, 2 * 4096), 0, 2 * 4096);
    });
}

// ---- After the restart -------------------------------------------------------------------------------------

TEST_F(CexSynchCopy, TheReinitialisationAfterTheRestartStartsTheEngineAndTheMessagesAfresh) {
    Up(CEX_MODE_SINGLE_LOCKSTEP);
    OnCe([] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        CexState& s = CexS();
        CexCopyReset();
        BOOLEAN repeat = TRUE;
        CexCopyChunk(&repeat);
        ASSERT_EQ(s.Copy.InFlight, 1);
        std::memset(MmCeHostFromGuest(s.MessageBuffers[2], 16), 0x77, 16);
        std::memset(MmCeHostFromGuest(s.FatalRecords[0], 16), 0x66, 16);
        s.ControlSequence = 1234;
        const ULONG seeded = 0x12345678;
        const bool region = platform::guest::CeGuestRuns() && platform::guest::CeWriteLinear(0xFFDFF5C8, &seeded, 4);
        // The restart: what was in flight is gone with the knothole.
        CexCopyReinitialize();
        EXPECT_EQ(s.Copy.InFlight, 0);
        EXPECT_EQ(ListLength(&Block()->Free), CEX_COPY_DESCRIPTORS);
        EXPECT_EQ(ListLength(&Block()->InFlight), 0u);
        EXPECT_EQ(s.Copy.Cursor, 0u);
        EXPECT_EQ(s.Copy.Chunks, 0u);
        EXPECT_EQ(s.Copy.CopiedBytes, 0u);
        for (ULONG i = 0; i < 4; ++i) {
            const auto* m = static_cast<const UCHAR*>(MmCeHostFromGuest(s.MessageBuffers[i], CEX_MESSAGE_BUFFER_BYTES[i]));
            for (ULONG k = 0; k < CEX_MESSAGE_BUFFER_BYTES[i]; ++k) ASSERT_EQ(m[k], 0) << i;
        }
        const auto* f = static_cast<const UCHAR*>(MmCeHostFromGuest(s.FatalRecords[0], 16));
        for (ULONG k = 0; k < 16; ++k) EXPECT_EQ(f[k], 0);
        EXPECT_EQ(s.ControlSequence, 0u);
        EXPECT_EQ(ListLength(&CexHeads().SyserrFree), s.Params.SyserrBuffers) << "the records' pool stays linked";
        if (region) {
            ULONG now = 1;
            ASSERT_TRUE(platform::guest::CeReadLinear(0xFFDFF5C8, &now, 4));
            EXPECT_EQ(now, 0u);
        }
        KeLowerIrql(old);
    });
}

}  // namespace
