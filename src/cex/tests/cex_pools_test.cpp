// The transport's pools as the build lays them out for the ordinary and the lockstep defaults,
// the build's failures (a chain that cannot lie in a page, each allocation failing in turn) with
// everything given back, and the pool operations: takes reset what they hand out, releases count,
// and the send-done disposition of internal packets by their flags.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "src/cex/tests/cex_fixture.h"

namespace {

using namespace cextest;

// Parameterised by mode, so what differs between modes is worked out inside the test from
// GetParam() and one body serves ordinary, single and dual lockstep.
class CexPools : public CexSystem, public ::testing::WithParamInterface<CexMode> {};

// Offset within a 4096-byte page: 0x12345 gives 0x345.
ULONG PageOffset(ULONG guest) { return guest & 4095; }

// Walks the circular list until it is back at the head, which is not itself counted, so an empty
// list, whose head links to itself, gives 0. The walk has no other bound: it ends only if the
// links are intact.
ULONG ListLength(PLIST_ENTRY head) {
    ULONG n = 0;
    for (PLIST_ENTRY e = ListFlink(head); e != head; e = ListFlink(e)) ++n;
    return n;
}

TEST_P(CexPools, BuildLaysOutEveryPoolOfTheModesDefaults) {
    const CexMode mode = GetParam();
    // True for both the single and the dual lockstep mode; where those two differ, the checks
    // below compare the mode itself.
    const bool lockstep = mode != CEX_MODE_ORDINARY;
    BuildCex(mode, false);
    OnCe([&] {
        const CexState& s = CexS();
        const CexParameters& p = s.Params;
        CexListHeads& h = CexHeads();
        EXPECT_EQ(p.QiInterval, lockstep ? 3000u : 1000u);
        EXPECT_EQ(p.FistPollInterval, lockstep ? 1000u : 250u) << "as read, before start-up multiplies it";
        EXPECT_EQ(p.CreditRequestThrottle, lockstep ? 3000u : 300u);

        // Every DMA chain in one page, its elements ending at page offset 4064 or below.
        struct Chains {
            // Each row ties a free list to the parameters that sized it, so the loop below checks
            // the three pools alike, against the values the build used.
            PLIST_ENTRY list;
            ULONG count, elements;
        } const chains[] = {{&h.XmtChains, p.XmtDmaChains, p.XmtDmaChainSize},
                            {&h.OversizedChains, p.OversizedXmtDmaChains, p.OversizedXmtDmaChainSize},
                            {&h.RcvChains, p.RcvDmaChains, p.RcvDmaChainSize}};
        for (const Chains& c : chains) {
            EXPECT_EQ(ListLength(c.list), c.count);
            for (PLIST_ENTRY e = ListFlink(c.list); e != c.list; e = ListFlink(e)) {
                const CexDmaChain* chain = CONTAINING_RECORD(e, CexDmaChain, Links);
                ASSERT_EQ(chain->ElementCount, c.elements);
                ASSERT_EQ(chain->Address % 8, 0u);
                // An element takes 8 bytes, so the room a chain needs depends on its length: one
                // of 128 elements takes 1024 bytes and may start at page offset 3040 at the
                // latest, since 3040 + 1024 = 4064.
                ASSERT_LE(PageOffset(chain->Address) + c.elements * 8, 4064u) << std::hex << chain->Address;
                // The stored physical address must be the translation of the chain's own guest
                // address, reached by way of its host pointer.
                ASSERT_EQ(chain->Physical, CexTranslateAddress(MmCeHostFromGuest(chain->Address)));
            }
        }
        // Receive DMA lists: from the first 16-byte boundary of a page of their own.
        for (ULONG port = 1; port <= 2; ++port) {
            // Ports count from 1 and the list heads from 0, hence the port - 1.
            EXPECT_EQ(ListLength(&h.RcvLists[port - 1]), p.RcvDmaListDescriptors);
            for (PLIST_ENTRY e = ListFlink(&h.RcvLists[port - 1]); e != &h.RcvLists[port - 1]; e = ListFlink(e)) {
                const CexRcvDmaList* l = CONTAINING_RECORD(e, CexRcvDmaList, Links);
                ASSERT_EQ(PageOffset(l->ListAddress), 0u);
                ASSERT_EQ(l->Port, port);
            }
        }
        // Internal descriptors: element, descriptor and 512 bytes in one block, message buffers at
        // the TransactionHeader.
        const ULONG internal = lockstep ? (mode == CEX_MODE_DUAL_LOCKSTEP ? 2 : 1) : 1;
        for (ULONG pool = 0; pool < internal; ++pool) {
            const ULONG expected = pool == 0 ? p.InternalPDs : p.P0InternalPDs;
            EXPECT_EQ(ListLength(&h.InternalFree[pool]), expected);
            // A pool's blocks form one array, so they are checked by index here and not by
            // following the free list, whose order doesn't matter to these checks.
            auto* blocks = CexHost<CexInternalBlock>(s.InternalBlocks[pool]);
            for (ULONG i = 0; i < expected; ++i) {
                const CexPacketDescriptor& pd = blocks[i].Descriptor;
                ASSERT_EQ(pd.DescriptorFlags & CEX_PD_INTERNAL, CEX_PD_INTERNAL);
                // The request and the response buffer both describe the same 512 bytes at the
                // transaction; neither has storage of its own.
                for (ULONG b : {CEX_REQUEST_MESSAGE, CEX_RESPONSE_MESSAGE}) {
                    ASSERT_EQ(pd.Buffers[b].Kind, CEX_BUFFER_VIRTUAL);
                    ASSERT_EQ(pd.Buffers[b].Address, MmCeGuestAddress(pd.Transaction));
                    ASSERT_EQ(pd.Buffers[b].Length, 512u);
                }
                ASSERT_EQ(pd.InlineDmaList, MmCeGuestAddress(blocks[i].InlineElement));
                ASSERT_EQ(pd.InlineDmaListPhysical, MmCePhysicalAddress(blocks[i].InlineElement));
                // Transaction lies 36 bytes ahead of Space, as 512 - 476 = 36, the same 36 that is
                // added to the body length for the control word below. Comparing physical
                // addresses shows that the step from the header into the message space has no gap
                // there either.
                ASSERT_EQ(MmCePhysicalAddress(pd.Transaction) + 512,
                          MmCePhysicalAddress(blocks[i].Space) + 476) << "contiguous through the message space";
            }
        }
        if (mode != CEX_MODE_DUAL_LOCKSTEP) {
            EXPECT_EQ(s.InternalBlocks[1], 0u);
        }
        // Quantum control messages: command 6, selector 8, flags 2; kind 5 of the mode's length.
        EXPECT_EQ(ListLength(&h.QuantumPool), p.QiPDs);
        // With the 36 bytes added below, the control word carries a length of 136 in the lockstep
        // modes and 412 in the ordinary one, while the packet header's own length field holds the
        // body alone.
        const ULONG body = lockstep ? 100 : 376;
        ULONG cw = 0;
        ASSERT_EQ(ZicApiMakeControlWord(&cw, 6, 8, 36 + body, 2), STATUS_SUCCESS);
        for (PLIST_ENTRY e = ListFlink(&h.QuantumPool); e != &h.QuantumPool; e = ListFlink(e)) {
            // These descriptors hang on the pool by ReceiveLinks. CONTAINING_RECORD must name that
            // same member, or the pointer it gives is off by the distance between the two fields.
            const CexPacketDescriptor* pd = CONTAINING_RECORD(e, CexPacketDescriptor, ReceiveLinks);
            const PacketHeader ph = CexGetPacketHeader(pd);
            EXPECT_EQ(pd->ControlWord, cw);
            EXPECT_EQ(ph.kind, PACKET_KIND_CE_CONTROL);
            EXPECT_EQ(ph.length, body);
            EXPECT_EQ(ph.routingWord.value, 0u);
            EXPECT_EQ(wire::LoadU32(pd->Transaction + 4), 5u);
            EXPECT_EQ(pd->DescriptorFlags & CEX_PD_QUANTUM_POOL, CEX_PD_QUANTUM_POOL);
        }
        // The two preset notices.
        const auto* shutdown = CexHost<CexPacketDescriptor>(s.PresetShutdown);
        const auto* stopped = CexHost<CexPacketDescriptor>(s.PresetStopped);
        EXPECT_EQ(wire::LoadU32(shutdown->Transaction + 4), 2u);
        // Masking with both flags also proves absence: the shutdown notice must carry the two of
        // them, while the stopped notice below must carry CEX_PD_PRESET without
        // CEX_PD_SHUTDOWN_NOTICE.
        EXPECT_EQ(shutdown->DescriptorFlags & (CEX_PD_PRESET | CEX_PD_SHUTDOWN_NOTICE), CEX_PD_PRESET | CEX_PD_SHUTDOWN_NOTICE);
        EXPECT_EQ(wire::LoadU32(stopped->Transaction + 4), 56u);
        EXPECT_EQ(stopped->DescriptorFlags & (CEX_PD_PRESET | CEX_PD_SHUTDOWN_NOTICE), CEX_PD_PRESET);
        // Double buffers only where they are used.
        EXPECT_EQ(ListLength(&h.DoubleBuffers), lockstep ? 16u : 0u);
        // The scoreboard with its reserve, and its buckets.
        EXPECT_EQ(ListLength(&h.ScoreboardFree), 3000u + 256u + 60u);
        EXPECT_EQ(s.HashBucketCount, 128u);
        EXPECT_EQ(ListLength(&h.SyserrFree), 5u);
        EXPECT_EQ(s.SyserrBufferCount, mode == CEX_MODE_DUAL_LOCKSTEP ? 6u : 5u);
        EXPECT_NE(s.FatalRecords[2], 0u);
        // The fourth fatal record exists in dual lockstep alone, whereas the third is expected in
        // every mode.
        EXPECT_EQ(s.FatalRecords[3] != 0, mode == CEX_MODE_DUAL_LOCKSTEP);

        // The buffers by their sizes, in the CE's memory.
        auto sized = [&](ULONG guest) {
            for (ULONG i = 0; i < s.AllocationCount; ++i) {
                if (s.Allocations[i].Address == guest) return s.Allocations[i].Bytes;
            }
            return 0u;
        };
        EXPECT_EQ(sized(s.ReceiveQueues[0]), 12192u);
        EXPECT_EQ(sized(s.ReceiveQueues[1]), 12192u);
        EXPECT_GE(sized(s.SaveArea), 1328u);
        EXPECT_EQ(sized(s.EngineBuffer), 8192u);
        // The last 32-bit word of the 8192-byte buffer starts at 8192 - 4 = 8188.
        EXPECT_EQ(s.EngineBufferLastWord, s.EngineBuffer + 8188);
        for (ULONG i = 0; i < 4; ++i) EXPECT_EQ(sized(s.MessageBuffers[i]), CEX_MESSAGE_BUFFER_BYTES[i]);
        EXPECT_EQ(sized(s.BugcheckBuffer), 1372u);
        EXPECT_EQ(sized(s.ClientLists), 255u * sizeof(CexClientLists));

        // The running totals are what the machine's own accounting says the build holds.
        ULONG pool = 0, contiguous = 0;
        EXPECT_TRUE(CexReadCounter("nonPagedPoolBytes", &pool));
        EXPECT_TRUE(CexReadCounter("contiguousMemoryBytes", &contiguous));
        CexFreePools();
        const auto poolBefore = Ce().pool().OutstandingBytes();
        const auto contiguousBefore = platform::pci::ContiguousBytes(Ce());
        ASSERT_EQ(CexBuildPools(), STATUS_SUCCESS);
        EXPECT_EQ(pool, Ce().pool().OutstandingBytes() - poolBefore);
        EXPECT_EQ(contiguous, platform::pci::ContiguousBytes(Ce()) - contiguousBefore);
    });
}

INSTANTIATE_TEST_SUITE_P(Modes, CexPools, ::testing::Values(CEX_MODE_ORDINARY, CEX_MODE_SINGLE_LOCKSTEP, CEX_MODE_DUAL_LOCKSTEP));

TEST(CexHashBuckets, HighestPowerOfTwoNotAbove) {
    // Covers a value between powers (100 gives 64), exact powers, and both ends: 0 has no power of
    // two at or below it and still gets one bucket, and 0xFFFFFFFF gives the top bit without
    // overflowing.
    const struct {
        ULONG given, buckets;
    } cases[] = {{100, 64}, {128, 128}, {0, 1}, {1, 1}, {2, 2}, {3, 2}, {0xFFFFFFFF, 0x80000000}};
    for (const auto& c : cases) EXPECT_EQ(CexHashBucketCount(c.given), c.buckets) << c.given;
}

// The fixture for tests that are not run per mode; each of them names the mode it builds.
class CexPoolBuild : public CexSystem {};

// A chain of 600 elements cannot lie within one page: the build fails and gives back all it took.
TEST_F(CexPoolBuild, AChainThatCannotLieInAPageFailsTheBuild) {
    BuildCex(CEX_MODE_ORDINARY, false);
    OnCe([&] {
        // The fixture's build already holds the pools, so they are freed first and the baselines
        // stand for a machine without them.
        CexFreePools();
        const auto poolBefore = Ce().pool().OutstandingBytes();
        const auto contiguousBefore = platform::pci::ContiguousBytes(Ce());
        // 600 elements of 8 bytes are 4800 bytes, more than a 4096-byte page, so no starting
        // offset can help.
        CexS().Params.XmtDmaChainSize = 600;
        EXPECT_EQ(CexBuildPools(), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(Ce().pool().OutstandingBytes(), poolBefore);
        EXPECT_EQ(platform::pci::ContiguousBytes(Ce()), contiguousBefore);
        EXPECT_EQ(CexS().PoolsBuilt, 0u);
        CexS().Params.XmtDmaChainSize = 128;
        EXPECT_EQ(CexBuildPools(), STATUS_SUCCESS) << "the build can be made again";
    });
}

// Each of the build's allocations failing in turn fails the build, and the machine's pool and
// contiguous memory are back where they were each time.
TEST_F(CexPoolBuild, EachAllocationFailingInTurnGivesEverythingBack) {
    // Dual lockstep also builds the second internal pool and the fourth fatal record, so their
    // allocations are made to fail as well.
    BuildCex(CEX_MODE_DUAL_LOCKSTEP, false);
    OnCe([&] {
        const CexState& s = CexS();
        // Notes, in the order the build recorded them, which allocations were contiguous. This has
        // to be copied before CexFreePools, while the records still describe a finished build.
        std::vector<bool> contiguous;
        for (ULONG i = 0; i < s.AllocationCount; ++i) contiguous.push_back(s.Allocations[i].Contiguous != 0);
        CexFreePools();
        const auto poolBefore = Ce().pool().OutstandingBytes();
        const auto contiguousBefore = platform::pci::ContiguousBytes(Ce());
        // Pool and contiguous allocations are failed by separate means, each counting only its own
        // kind, so each has its own index. For the order pool, contiguous, pool, the passes fail
        // pool 0, contiguous 0 and pool 1.
        ULONG poolIndex = 0, contiguousIndex = 0;
        for (std::size_t k = 0; k < contiguous.size(); ++k) {
            SCOPED_TRACE(k);
            if (contiguous[k]) {
                platform::pci::FailNext(Ce(), platform::pci::Resource::ContiguousMemory, 1, contiguousIndex++);
            } else {
                // The predicate outlives this pass (a later pass may fail contiguous memory
                // instead): it owns its count.
                auto seen = std::make_shared<ULONG>(0);
                const ULONG fail = poolIndex++;
                // The tag is tested first, so allocations under other tags do not advance the
                // count. With fail at 2, the first two tagged allocations succeed and the third
                // fails.
                Ce().pool().SetFailurePredicate(
                    [seen, fail](ULONG tag, std::size_t) { return tag == CEX_POOL_TAG && (*seen)++ == fail; });
            }
            EXPECT_EQ(CexBuildPools(), STATUS_INSUFFICIENT_RESOURCES);
            // Both kinds of failure are cleared on each pass, so that nothing left armed reaches
            // the next pass or the final build, which must succeed.
            Ce().pool().ClearFailures();
            platform::pci::ClearFailures(Ce());
            EXPECT_EQ(Ce().pool().OutstandingBytes(), poolBefore);
            EXPECT_EQ(platform::pci::ContiguousBytes(Ce()), contiguousBefore);
            // Starts at 1 so that a read which stored nothing could not pass for the expected 0.
            ULONG bytes = 1;
            CexReadCounter("nonPagedPoolBytes", &bytes);
            EXPECT_EQ(bytes, 0u);
        }
        EXPECT_EQ(CexBuildPools(), STATUS_SUCCESS);
    });
}

// Takes reset what they hand out, empty pools answer null, and each take, failure and release is
// counted.
TEST_F(CexPoolBuild, TakesResetTheirElementsAndEveryOperationCounts) {
    // With just two descriptors the test can hold the whole pool, which makes the order of reuse
    // predictable and lets a third take find it empty.
    BuildCex(CEX_MODE_ORDINARY, false, [](CexParameters& p) { p.InternalPDs = 2; });
    OnCe([&] {
        CexPacketDescriptor* a = CexTakeInternalPD();
        ASSERT_NE(a, nullptr);
        // Whatever it carried before.
        PacketHeader dirty;
        dirty.kind = 9;
        dirty.length = 77;
        dirty.xrn = Xrn{13, 14, 5, 99};
        dirty.routingWord.value = 0x200;
        dirty.word5 = 0x1234;
        CexSetPacketHeader(a, dirty);
        // Or-ed in, so the descriptor keeps CEX_PD_INTERNAL, which must still be set after the
        // next take.
        a->DescriptorFlags |= CEX_PD_PREPOSTED;
        a->InternalFlags = 6;
        a->TransportStatus = 0x07D00001;
        CexReleaseInternalPD(a);
        // After the release the list holds the untouched descriptor and then a, so b is the other
        // one and c is a again, now reset by its take.
        CexPacketDescriptor* b = CexTakeInternalPD();
        CexPacketDescriptor* c = CexTakeInternalPD();
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(c, a) << "released to the tail";
        EXPECT_EQ(CexTakeInternalPD(), nullptr);
        const PacketHeader h = CexGetPacketHeader(c);
        // The reset address is not all zero: its second field is 27.
        EXPECT_EQ(h.xrn, (Xrn{0, 27, 0, 0}));
        EXPECT_EQ(h.kind, 0u);
        EXPECT_EQ(h.length, 0u);
        EXPECT_EQ(h.routingWord.value, 0u);
        EXPECT_EQ(h.word5, 0x1234u) << "the rest is left";
        EXPECT_EQ(c->DescriptorFlags & CEX_PD_PREPOSTED, 0u);
        EXPECT_EQ(c->DescriptorFlags & CEX_PD_INTERNAL, CEX_PD_INTERNAL);
        EXPECT_EQ(c->InternalFlags, 0u);
        EXPECT_EQ(c->TransportStatus, 0u);
        ULONG v = 0;
        CexReadCounter("internalPDAllocs", &v);
        // The takes of a, b and c make three. The take that found the pool empty counts as a
        // failure only, and the one release was a's.
        EXPECT_EQ(v, 3u);
        CexReadCounter("internalPDAllocFailures", &v);
        EXPECT_EQ(v, 1u);
        CexReadCounter("internalPDDeallocs", &v);
        EXPECT_EQ(v, 1u);

        // A receive DMA list is initialised over its 4048 bytes for its port.
        for (ULONG port = 1; port <= 2; ++port) {
            CexRcvDmaList* l = CexTakeRcvDmaList(port);
            ASSERT_NE(l, nullptr);
            EXPECT_EQ(l->Port, port);
            // 4048 bytes divided by 16 give the 253 entries.
            EXPECT_EQ(l->Capacity, 253u);
            EXPECT_EQ(l->Count, 0u);
            EXPECT_EQ(l->ListPhysical, CexTranslateAddress(MmCeHostFromGuest(l->ListAddress)));
            // Given nonzero values so that the checks after the release show it is the release
            // that clears them, without waiting for the next take.
            l->ByteCount = 500;
            l->DescriptorCount = 3;
            CexReleaseRcvDmaList(l);
            EXPECT_EQ(l->ByteCount, 0u);
            EXPECT_EQ(l->DescriptorCount, 0u);
        }
        CexReadCounter("rcvDmaListDescAllocs", &v);
        EXPECT_EQ(v, 2u);
        CexReadCounter("rcvDmaListDescDeallocs", &v);
        EXPECT_EQ(v, 2u);

        // Chains: head taken, tail given back, a dry pool counted.
        std::vector<CexDmaChain*> taken;
        while (CexDmaChain* chain = CexTakeDmaChain(CEX_CHAIN_OVERSIZED)) taken.push_back(chain);
        EXPECT_EQ(taken.size(), 4u);
        for (CexDmaChain* chain : taken) CexReleaseDmaChain(CEX_CHAIN_OVERSIZED, chain);
        CexReadCounter("OversizeSendDmaChainAllocs", &v);
        EXPECT_EQ(v, 4u);
        CexReadCounter("OversizeSendDmaChainAllocFailures", &v);
        EXPECT_EQ(v, 1u);
        CexReadCounter("OversizeSendDmaChainDeallocs", &v);
        EXPECT_EQ(v, 4u);
    });
}

// The send-done disposition of an internal packet: the first of its flags that matches wins.
TEST_F(CexPoolBuild, SendDoneDispositionFollowsTheFirstMatchingFlag) {
    BuildCex(CEX_MODE_SINGLE_LOCKSTEP, false);
    OnCe([&] {
        // The first four rows each set a flag together with the next one in precedence, and the
        // earlier must win; chained, they prove the whole order. Sweep with double buffer, for
        // example, goes to the sweep pool. The last two rows show a preset packet kept and an
        // unflagged one released.
        const struct {
            ULONG flags;
            CexDisposition to;
        } cases[] = {
            {CEX_PD_QUANTUM_POOL | CEX_PD_SWEEP_POOL, CEX_DISPOSED_QUANTUM_POOL},
            {CEX_PD_SWEEP_POOL | CEX_PD_DOUBLE_BUFFER, CEX_DISPOSED_SWEEP_POOL},
            {CEX_PD_DOUBLE_BUFFER | CEX_PD_SHUTDOWN_NOTICE, CEX_DISPOSED_DOUBLE_BUFFERS},
            {CEX_PD_SHUTDOWN_NOTICE | CEX_PD_PRESET, CEX_DISPOSED_SHUTDOWN_CLEARED},
            {CEX_PD_PRESET, CEX_DISPOSED_KEPT},
            {0, CEX_DISPOSED_RELEASED},
        };
        CexListHeads& h = CexHeads();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.flags);
            // Each row takes a fresh descriptor, and only the last row's goes back to the internal
            // free list, so the pool must hold enough for all the rows.
            CexPacketDescriptor* pd = CexTakeInternalPD();
            ASSERT_NE(pd, nullptr);
            pd->DescriptorFlags = CEX_PD_INTERNAL | c.flags;
            // Set again for each row, so a clearing by one row cannot hide what a later one does.
            CexS().ShutdownAnnounced = 1;
            // Measured after the take, so the descriptor in hand is not counted as free. Each
            // comparison below adds a bool, 1 for the list that should receive the packet and 0
            // for the others, which also catches a packet put on a second list.
            const ULONG quantum = ListLength(&h.QuantumPool), sweep = ListLength(&h.SweepPool),
                        doubles = ListLength(&h.DoubleBuffers), free = ListLength(&h.InternalFree[0]);
            EXPECT_EQ(CexDisposeInternalPacket(pd), c.to);
            EXPECT_EQ(ListLength(&h.QuantumPool), quantum + (c.to == CEX_DISPOSED_QUANTUM_POOL));
            EXPECT_EQ(ListLength(&h.SweepPool), sweep + (c.to == CEX_DISPOSED_SWEEP_POOL));
            EXPECT_EQ(ListLength(&h.DoubleBuffers), doubles + (c.to == CEX_DISPOSED_DOUBLE_BUFFERS));
            EXPECT_EQ(ListLength(&h.InternalFree[0]), free + (c.to == CEX_DISPOSED_RELEASED));
            EXPECT_EQ(CexS().ShutdownAnnounced, c.to == CEX_DISPOSED_SHUTDOWN_CLEARED ? 0u : 1u);
        }
    });
}

}  // namespace
