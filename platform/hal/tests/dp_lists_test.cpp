// The processor-1 list services answer as the executive's interlocked list calls do on the same
// guest-address lists, and keep a list whole while processor 1 and processor 0 insert and remove
// on it at once.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "platform/hal/dp_lists.h"
#include "platform/hal/hal.h"
#include "platform/nt/mm.h"
#include "platform/nt/pool.h"
#include "tests/support/world_fixture.h"

namespace {

constexpr ULONG kTag = PoolTag("DpLt");
constexpr int kItems = 64;

struct Item {
    LIST_ENTRY links;
    ULONG number;
};

// A list head, its lock and its items, all in the CE's pool.
struct Shared {
    LIST_ENTRY head;
    KSPIN_LOCK lock;
    Item items[kItems];
    // Which side moved last, and how often the sides alternated.
    ULONG lastSide;
    ULONG alternations;
    ULONG ready;  // a bit per side: both begin once both have started
};

ULONG NumberOf(PLIST_ENTRY e) { return e == nullptr ? 0xFFFFFFFF : CONTAINING_RECORD(e, Item, links)->number; }

// The numbers on the list, front to back; also checks that the back links agree.
std::vector<ULONG> Walk(PLIST_ENTRY head) {
    std::vector<ULONG> out;
    PLIST_ENTRY prev = head;
    for (PLIST_ENTRY e = ListFlink(head); e != head && out.size() <= kItems; e = ListFlink(e)) {
        EXPECT_EQ(ListBlink(e), prev);
        out.push_back(NumberOf(e));
        prev = e;
    }
    EXPECT_EQ(ListBlink(head), prev);
    return out;
}

class DpLists : public vlxtest::WorldFixture {
protected:
    sim::Machine& Ce() {
        sim::Machine& m = AddMachine("CE1", 2);
        m.InstallPhysicalMemory();
        m.PowerOn();
        RunFor(sim::kNsPerMs);  // as the fixture's Boot: a machine without drivers has booted within it
        return m;
    }
    void On(sim::Machine& m, const std::function<void()>& body) {
        bool done = false;
        Spawn(m, 12, [&] {
            body();
            done = true;
        });
        ASSERT_TRUE(RunUntil([&] { return done; }, 10 * sim::kNsPerSec));
    }
    static Shared* NewShared() {
        auto* s = static_cast<Shared*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Shared), kTag));
        EXPECT_NE(s, nullptr);
        InitializeListHead(&s->head);
        KeInitializeSpinLock(&s->lock);
        for (int i = 0; i < kItems; ++i) s->items[i].number = static_cast<ULONG>(i);
        s->lastSide = 0;
        s->alternations = 0;
        s->ready = 0;
        return s;
    }
};

// One script of operations on two lists, one through the executive and one through the HAL's
// services: every answer and the final order agree.
TEST_F(DpLists, AnswersAsTheExecutivesCallsDo) {
    sim::Machine& m = Ce();
    On(m, [&] {
        Shared* ex = NewShared();
        Shared* dp = NewShared();
        ASSERT_GE(MmCeGuestAddress(ex), 0x80000000u) << "the lists lie in the CE's memory";
        enum Op { Head, Tail, Remove };
        const struct {
            Op op;
            int item;
        } script[] = {{Remove, 0}, {Head, 1}, {Tail, 2}, {Head, 3}, {Remove, 0}, {Tail, 4}, {Tail, 5},
                      {Remove, 0}, {Remove, 0}, {Remove, 0}, {Remove, 0}, {Remove, 0}, {Tail, 6}, {Head, 7}};
        for (const auto& step : script) {
            PLIST_ENTRY a = nullptr, b = nullptr;
            switch (step.op) {
            case Head:
                a = ExInterlockedInsertHeadList(&ex->head, &ex->items[step.item].links, &ex->lock);
                b = HalVlxDpInterlockedInsertHeadList(&dp->head, &dp->items[step.item].links, &dp->lock);
                break;
            case Tail:
                a = ExInterlockedInsertTailList(&ex->head, &ex->items[step.item].links, &ex->lock);
                b = HalVlxDpInterlockedInsertTailList(&dp->head, &dp->items[step.item].links, &dp->lock);
                break;
            case Remove:
                a = ExInterlockedRemoveHeadList(&ex->head, &ex->lock);
                b = HalVlxDpInterlockedRemoveHeadList(&dp->head, &dp->lock);
                break;
            }
            EXPECT_EQ(NumberOf(a), NumberOf(b));
            EXPECT_EQ(Walk(&ex->head), Walk(&dp->head));
        }
        EXPECT_EQ(Walk(&dp->head), (std::vector<ULONG>{7, 6}));
        EXPECT_TRUE(KeTestSpinLock(&dp->lock)) << "the lock is free again";
        const auto calls = platform::hal::DpListCallCount(m);
        EXPECT_EQ(calls.insertHead, 3u);
        EXPECT_EQ(calls.insertTail, 4u);
        EXPECT_EQ(calls.removeHead, 7u);
    });
}

// Two sides on the two processors of a CE, one through the HAL's services only (as processor 1
// calls them) and one through both the executive's and the HAL's (as processor 0 may), move items
// between a shared list and their own hands at once: no item is lost or held twice and the list
// stays linked both ways, under several seeds.
class DpListsRace : public DpLists, public ::testing::WithParamInterface<std::uint64_t> {};

struct Worker {
    Shared* shared = nullptr;
    bool processor1 = false;  // the side that uses the HAL's services only
    int first = 0;  // the items this side starts with
    std::vector<ULONG> held;
    ULONG onProcessor = 99;
    bool done = false;
};

void Work(Worker& w) {
    w.onProcessor = KeGetCurrentProcessorNumber();
    w.shared->ready |= w.processor1 ? 1 : 2;
    for (int wait = 0; wait < 100000 && w.shared->ready != 3; ++wait) KeStallExecutionProcessor(1);
    for (int i = 0; i < kItems / 2; ++i) w.held.push_back(static_cast<ULONG>(w.first + i));
    for (int round = 0; round < 400; ++round) {
        const bool insert = !w.held.empty() && (round % 3 != 2 || w.held.size() > kItems / 4);
        if (insert) {
            Item& item = w.shared->items[w.held.back()];
            w.held.pop_back();
            if (w.processor1 || round % 2 == 0) {
                (round % 4 < 2 ? HalVlxDpInterlockedInsertTailList : HalVlxDpInterlockedInsertHeadList)(
                    &w.shared->head, &item.links, &w.shared->lock);
            } else {
                (round % 4 < 2 ? ExInterlockedInsertTailList : ExInterlockedInsertHeadList)(&w.shared->head, &item.links,
                                                                                           &w.shared->lock);
            }
        } else {
            PLIST_ENTRY e = w.processor1 || round % 2 == 0 ? HalVlxDpInterlockedRemoveHeadList(&w.shared->head, &w.shared->lock)
                                                           : ExInterlockedRemoveHeadList(&w.shared->head, &w.shared->lock);
            if (e != nullptr) w.held.push_back(NumberOf(e));
        }
        const ULONG side = w.processor1 ? 1 : 2;
        if (w.shared->lastSide != side) ++w.shared->alternations;
        w.shared->lastSide = side;
        // The work between two list calls, in which the other processor runs.
        KeStallExecutionProcessor(1 + round % 3);
    }
    w.done = true;
}

TEST_P(DpListsRace, ProcessorOneAndZeroAtOnceLoseNothing) {
    Reseed(GetParam());
    sim::Machine& m = Ce();
    Shared* shared = nullptr;
    On(m, [&] { shared = NewShared(); });
    Worker p1;
    p1.shared = shared;
    p1.processor1 = true;
    Worker p0;
    p0.shared = shared;
    p0.first = kItems / 2;
    // Two threads of the CE, which the scheduler runs on its two processors at once.
    Spawn(m, 12, [&] { Work(p1); }, "side1");
    Spawn(m, 12, [&] { Work(p0); }, "side0");
    ASSERT_TRUE(RunUntil([&] { return p0.done && p1.done; }, 10 * sim::kNsPerSec));
    EXPECT_NE(p1.onProcessor, p0.onProcessor) << "one side on each processor";
    std::vector<ULONG> onList;
    On(m, [&] { onList = Walk(&shared->head); });
    std::multiset<ULONG> all(onList.begin(), onList.end());
    all.insert(p0.held.begin(), p0.held.end());
    all.insert(p1.held.begin(), p1.held.end());
    std::multiset<ULONG> expected;
    for (int i = 0; i < kItems; ++i) expected.insert(static_cast<ULONG>(i));
    EXPECT_EQ(all, expected);
    EXPECT_GT(shared->alternations, 20u) << "the two processors' calls interleaved";
}

INSTANTIATE_TEST_SUITE_P(Seeds, DpListsRace, ::testing::Values(1u, 2u, 3u, 7u, 11u));

}  // namespace
