// The transport's list primitives in its three modes, its counters, address translation and
// hexadecimal values, and the debug breakpoints of the routines built so far.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/hal/dp_lists.h"
#include "platform/hal/hal.h"
#include "platform/nt/dbg.h"
#include "src/cex/tests/cex_fixture.h"

namespace {

using namespace cextest;

// The list tests compare the address of links with what the primitives return, so an item is
// recognised by its links alone.
struct Item {
    LIST_ENTRY links;
    ULONG number;
};
// The head, the lock and the items share one nonpaged block because code on both processors
// reaches them, part of it at raised IRQL, where a page fault cannot be served.
struct Shared {
    LIST_ENTRY head;
    KSPIN_LOCK lock;
    Item items[3];
};

class CexSupport : public CexSystem {};

// Under several seeds: the lock test below races two processors.
class CexListRace : public CexSystem, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    CexListRace() : CexSystem(GetParam()) {}
};

// One table over the three modes: what the primitives answer, and whose lock they take.
TEST_P(CexListRace, ListPrimitivesAnswerAlikeAndLockByMode) {
    // The race needs two processors: the holder stalls at DISPATCH_LEVEL, so a caller on the same
    // processor could not run until the lock was released.
    BuildCex(CEX_MODE_ORDINARY, false, {}, 2);
    const struct {
        CexMode mode;
        // Tells whether an insert must wait while another thread holds the lock passed to it;
        // throughHal tells whether the HAL's list call counters must move.
        bool takesLock;
        bool throughHal;
    } cases[] = {
        {CEX_MODE_ORDINARY, true, false},
        {CEX_MODE_SINGLE_LOCKSTEP, false, false},
        {CEX_MODE_DUAL_LOCKSTEP, true, true},
    };
    Shared* l = nullptr;
    OnCe([&] {
        l = static_cast<Shared*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Shared), PoolTag("CxTs")));
        KeInitializeSpinLock(&l->lock);
        for (ULONG i = 0; i < 3; ++i) l->items[i].number = i;
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // The HAL's counters run on from mode to mode, so only the difference across this block is
        // checked.
        platform::hal::DpListCalls before{};
        OnCe([&] {
            CexS().Mode = c.mode;
            CexS().DualProcessor = c.mode == CEX_MODE_DUAL_LOCKSTEP;
            before = platform::hal::DpListCallCount(Ce());
            // The race of the preceding mode leaves items[0] linked here. Initialising the head
            // again drops it, so each mode starts from an empty list.
            InitializeListHead(&l->head);
            EXPECT_EQ(CexListRemoveHead(&l->head, &l->lock), nullptr);
            EXPECT_EQ(ListFlink(&l->head), &l->head) << "the head still linked to itself";
            EXPECT_EQ(ListBlink(&l->head), &l->head);
            // An insert returns the entry that was last (tail) or first (head) before it, and null
            // when the list was empty. Tail 0, tail 1, head 2 give the order 2, 0, 1, which the
            // removals below then follow.
            EXPECT_EQ(CexListInsertTail(&l->head, &l->items[0].links, &l->lock), nullptr);
            EXPECT_EQ(CexListInsertTail(&l->head, &l->items[1].links, &l->lock), &l->items[0].links);
            EXPECT_EQ(CexListInsertHead(&l->head, &l->items[2].links, &l->lock), &l->items[0].links);
            EXPECT_EQ(CexListRemoveHead(&l->head, &l->lock), &l->items[2].links);
            EXPECT_EQ(CexListRemoveHead(&l->head, &l->lock), &l->items[0].links);
            EXPECT_EQ(CexListRemoveHead(&l->head, &l->lock), &l->items[1].links);
            EXPECT_EQ(CexListInsertHead(&l->head, &l->items[0].links, &l->lock), nullptr);
            EXPECT_EQ(CexListRemoveHead(&l->head, &l->lock), &l->items[0].links);
            EXPECT_EQ(CexListRemoveHead(&l->head, &l->lock), nullptr);
            EXPECT_TRUE(IsListEmpty(&l->head));
            const platform::hal::DpListCalls after = platform::hal::DpListCallCount(Ce());
            const ULONG hal = c.throughHal ? 1 : 0;
            // The block makes two head inserts, two tail inserts and six removals; the two
            // removals from an empty list count as well. In the modes that bypass the HAL all
            // three differences are 0.
            EXPECT_EQ(after.insertHead - before.insertHead, 2 * hal);
            EXPECT_EQ(after.insertTail - before.insertTail, 2 * hal);
            EXPECT_EQ(after.removeHead - before.removeHead, 6 * hal);
        });

        // The other processor holds the lock a while: a primitive that takes it waits for it.
        struct Sides {
            ULONG holderOn = 99, callerOn = 98;
            // held is set with the lock already taken, so the caller never starts its insert
            // before the lock is busy.
            bool held = false, returned = false;
            sim::TimeNs releasedAt = 0, returnedAt = 0;
        } sides;
        Spawn(Ce(), 12, [&] {
            KIRQL old;
            KeAcquireSpinLock(&l->lock, &old);
            sides.holderOn = KeGetCurrentProcessorNumber();
            sides.held = true;
            // Thirty stalls of 10 microseconds keep the lock for about 300, ample time for an
            // insert that takes no lock to return first.
            for (int i = 0; i < 30; ++i) KeStallExecutionProcessor(10);
            // Read before the release, so a caller that waited cannot show an earlier time; equal
            // times still count as having waited.
            sides.releasedAt = Now();
            KeReleaseSpinLock(&l->lock, old);
        }, "holder");
        Spawn(Ce(), 12, [&] {
            while (!sides.held) KeStallExecutionProcessor(1);
            sides.callerOn = KeGetCurrentProcessorNumber();
            CexListInsertTail(&l->head, &l->items[0].links, &l->lock);
            sides.returnedAt = Now();
            sides.returned = true;
        }, "caller");
        // Without a lock the caller returns while releasedAt is still 0, so the holder's time must
        // be awaited too or the comparison below would be against 0.
        ASSERT_TRUE(RunUntil([&] { return sides.returned && sides.releasedAt != 0; }));
        EXPECT_NE(sides.holderOn, sides.callerOn);
        if (c.takesLock) {
            EXPECT_GE(sides.returnedAt, sides.releasedAt) << "waited for the lock";
        } else {
            EXPECT_LT(sides.returnedAt, sides.releasedAt) << "took no lock";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, CexListRace, ::testing::Values(1u, 2u, 5u));

TEST_F(CexSupport, CountersReadByNameInTheirOrder) {
    BuildCex(CEX_MODE_ORDINARY, false);
    static_assert(CEXG_apiClientRegistrations == 0 && CEXG_contiguousMemoryBytes == 40);
    static_assert(CEXP_sendRequestTransmitAttempts == 0 && CEXP_noOverflowPD == 92);
    // General holds 41 counters, indexes 0 to 40, and Packet follows with no gap. Adding or moving
    // a counter breaks these assertions at compile time.
    static_assert(offsetof(CexState, Packet) == offsetof(CexState, General) + 41 * sizeof(LONG));
    OnCe([&] {
        CexCount(CEXG_apiPrePosts);
        CexCount(CEXP_noOverflowPD, 3);
        ULONG v = 0;
        EXPECT_TRUE(CexReadCounter("apiPrePosts", &v));
        EXPECT_EQ(v, 1u);
        EXPECT_TRUE(CexReadCounter("noOverflowPD", &v));
        EXPECT_EQ(v, 3u);
        // A counter never touched is still found by its name and reads 0, unlike an unknown name,
        // which returns false.
        EXPECT_TRUE(CexReadCounter("isrSendDmaReadyInterrupts", &v));
        EXPECT_EQ(v, 0u);
        EXPECT_FALSE(CexReadCounter("noSuchCounter", &v));
        EXPECT_EQ(CexS().General[CEXG_apiPrePosts], 1);
    });
}

TEST_F(CexSupport, AddressesTranslateToTheirPhysicalLowWord) {
    BuildCex(CEX_MODE_ORDINARY, false);
    OnCe([&] {
        auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 64, PoolTag("CxTs")));
        // The offset of 12 shows that an address inside the buffer translates too, not just its
        // start.
        EXPECT_EQ(CexTranslateAddress(buffer + 12), MmCePhysicalAddress(buffer + 12));
        EXPECT_EQ(CexTranslateRoutine(nullptr, buffer), MmCePhysicalAddress(buffer));
        ExFreePool(buffer);
    });
}

TEST(CexHexValues, ParseAsTheBootQualifiersAreRead) {
    const struct {
        const char* text;
        ULONG value;
    } cases[] = {
        {nullptr, 0},
        {"1F", 0x1F},
        {"ffffffff", 0xFFFFFFFF},
        {"00000000000000000012", 0x12},    // 20 characters
        {"000000000000000000012", 0},      // 21: longer than the conversion takes
        {"xyz", 0},
    };
    for (const auto& c : cases) {
        // The preset value shows that the parser stores 0 itself for null, overlong or
        // non-hexadecimal text, instead of leaving the output untouched.
        ULONG v = 0xDEAD;
        CexParseHexValue(c.text, &v);
        EXPECT_EQ(v, c.value) << (c.text ? c.text : "(null)");
    }
}

// Each breakpoint bit of a routine built so far writes the routine's text and breaks; the CE
// goes on. Bits of routines not built yet do nothing.
TEST_F(CexSupport, BreakpointsWriteTheirTextAndTheMachineGoesOn) {
    BuildCex(CEX_MODE_ORDINARY, false);
    const struct {
        ULONG bits;
        std::vector<std::string> routines;
    } cases[] = {
        {1u << 0, {"VlxCex_SendPacket"}},
        {1u << 1, {"CexProcessSendPacket"}},
        {(1u << 0) | (1u << 1), {"VlxCex_SendPacket", "CexProcessSendPacket"}},
        {1u << 5, {}},
    };
    int breaks = 0;
    CexPacketDescriptor* pd = nullptr;
    PUCHAR buffers = nullptr;
    OnCe([&] {
        // The hook counts the breaks; the count is set back to 0 before each case.
        platform::SetBreakHook([&breaks](const std::string&) { ++breaks; });
        auto noop = [](ULONG) {};
        ASSERT_EQ(VlxCex_RegisterClient(13, 0, noop, 0, nullptr, nullptr, noop, 0, nullptr, nullptr), STATUS_SUCCESS);
        pd = VlxCex_AllocatePacketDescriptor();
        buffers = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 256, PoolTag("CxTs")));
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        // The debug log keeps growing over the cases, so the search starts at the lines this case
        // adds.
        const std::size_t lines = Ce().DebugLines().size();
        breaks = 0;
        OnCe([&] {
            CexS().Params.BreakpointControl = c.bits;
            std::memset(pd, 0, sizeof *pd);
            PacketHeader h;
            h.kind = PACKET_KIND_TRANSACTION;
            // The 16 is the data length, repeated in data1Length and in the request message's
            // buffer below; the three must agree.
            h.length = 36 + 16;
            h.xrn = Xrn{14, 13, 0, 1};
            h.routingWord.value = ROUTING_ONE_WAY;
            CexSetPacketHeader(pd, h);
            TransactionHeader t;
            t.data1Length = 16;
            CexSetTransactionHeader(pd, t);
            pd->Buffers[CEX_REQUEST_MESSAGE] = CexBufferDescriptor{CEX_BUFFER_VIRTUAL, MmCeGuestAddress(buffers), 16, {0, 0}};
            EXPECT_EQ(VlxCex_SendPacket(pd), STATUS_SUCCESS) << "the call goes on after its break";
            // The next case zeroes and sends this same descriptor. Were it still queued, clearing
            // its links would break the list for its neighbours.
            RemoveEntryList(&pd->QueueLinks);  // taken back from the send path's seam
        });
        std::vector<std::string> texts;
        for (std::size_t i = lines; i < Ce().DebugLines().size(); ++i) texts.push_back(Ce().DebugLines()[i]);
        // The position carries over from one routine to the next, so with both bits set the text
        // of CexProcessSendPacket must come after that of VlxCex_SendPacket.
        std::size_t next = 0;
        for (const std::string& routine : c.routines) {
            const std::string text = "VLXCEX: Stopping at " + routine + " breakpoint...";
            bool found = false;
            while (next < texts.size() && !found) found = texts[next++].find(text) != std::string::npos;
            EXPECT_TRUE(found) << text << ", in order";
        }
        // An exact count also catches breaks nobody asked for: two for both bits, none for bit 5.
        EXPECT_EQ(breaks, static_cast<int>(c.routines.size()));
        EXPECT_TRUE(Ce().IsRunning());
    }
}

}  // namespace
