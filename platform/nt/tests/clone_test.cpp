// A running CE's software copied whole into another CE: a probe driver whose timer and DPC change
// its State, its pool blocks (a list linked by guest address) and other memory runs on CE A; A's
// snapshot installed into B, whose driver was made without its entry point, makes the two go on
// alike. Registrations that cannot be named, snapshots while a thread runs and installs into a CE
// of another size are refused.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/hal/hal.h"
#include "platform/cpu/ce_processor.h"
#include "platform/nt/clone.h"
#include "platform/nt/dbg.h"
#include "platform/nt/driver.h"
#include "platform/nt/mm.h"
#include "platform/nt/pool.h"
#include "platform/nt/ps.h"
#include "tests/support/world_fixture.h"

namespace {

using platform::clone::Snapshot;

constexpr ULONG kTag = PoolTag("Prob");

struct ProbeState {
    KTIMER timer;
    KDPC tick;
    KDPC hostDpc;
    KEVENT work;
    ULONG ticks;
    ULONG listHead;  // guest address of the list head, in pool
    ULONG items;
    ULONG sum;
    ULONG wakes;
};

struct Item {
    LIST_ENTRY links;
    ULONG number;
};

enum class Mode { Plain, HostContext, Thread };

class Probe final : public platform::CeDriver<ProbeState> {
public:
    explicit Probe(Mode mode) : mode_(mode) {}
    NTSTATUS DriverEntry(DRIVER_OBJECT*, PUNICODE_STRING) override {
        ProbeState& s = state();
        auto* head = static_cast<PLIST_ENTRY>(ExAllocatePoolWithTag(NonPagedPool, sizeof(LIST_ENTRY), kTag));
        if (head == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        InitializeListHead(head);
        s.listHead = MmCeGuestAddress(head);
        KeInitializeTimer(&s.timer);
        KeInitializeDpc(&s.tick, &Probe::Tick, &s);
        KeInitializeEvent(&s.work, SynchronizationEvent, FALSE);
        if (mode_ == Mode::HostContext) KeInitializeDpc(&s.hostDpc, &Probe::Tick, &hostOnly_);
        if (mode_ == Mode::Thread) {
            HANDLE thread = nullptr;
            PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, &Probe::Worker, &s);
        }
        LARGE_INTEGER due;
        due.QuadPart = -10000;  // 1 ms
        KeSetTimerEx(&s.timer, due, 1, &s.tick);
        return STATUS_SUCCESS;
    }

private:
    static void Tick(KDPC*, PVOID context, PVOID, PVOID) {
        auto& s = *static_cast<ProbeState*>(context);
        auto* head = static_cast<PLIST_ENTRY>(MmCeHostFromGuest(s.listHead, sizeof(LIST_ENTRY)));
        ++s.ticks;
        if (auto* item = static_cast<Item*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Item) + 24 * (s.ticks % 5), kTag))) {
            item->number = s.ticks;
            InsertTailList(head, &item->links);
            ++s.items;
        }
        if (s.ticks % 3 == 0 && !IsListEmpty(head)) {
            auto* first = CONTAINING_RECORD(RemoveHeadList(head), Item, links);
            s.sum += first->number;
            --s.items;
            ExFreePool(first);
        }
        // Other memory: a word of a page of its own.
        *static_cast<PULONG>(MmCeHostFromPhysical(0x300000 + 4 * (s.ticks % 64), 4)) = s.ticks * 2654435761u;
        DbgPrint("probe: tick %lu items %lu sum %lu\n", static_cast<unsigned long>(s.ticks),
                 static_cast<unsigned long>(s.items), static_cast<unsigned long>(s.sum));
        if (s.ticks % 8 == 0) KeSetEvent(&s.work, 0, FALSE);
    }
    // Waits in its one wait; each wake-up runs a while.
    static void Worker(PVOID context) {
        auto& s = *static_cast<ProbeState*>(context);
        for (;;) {
            KeWaitForSingleObject(&s.work, Executive, KernelMode, FALSE, nullptr);
            ++s.wakes;
            DbgPrint("probe: wake %lu\n", static_cast<unsigned long>(s.wakes));
            KeStallExecutionProcessor(300);
        }
    }

    Mode mode_;
    int hostOnly_ = 0;
};

class Clone : public vlxtest::WorldFixture {
protected:
    sim::Machine& Ce(const std::string& name, Mode mode, bool skipEntries, ULONGLONG bytes = 32u << 20) {
        sim::Machine& m = AddMachine(name);
        EXPECT_TRUE(m.InstallPhysicalMemory().SetNextSize(bytes));
        m.SetSkipDriverEntries(skipEntries);
        m.SetDrivers({sim::DriverSpec{"Probe", [mode] { return std::make_unique<Probe>(mode); }}});
        m.PowerOn();
        return m;
    }
    void CopyAndCompare(Mode mode) {
        sim::Machine& a = Ce("CEA", mode, false);
        sim::Machine& b = Ce("CEB", mode, true);
        sim::Machine& small = Ce("CEC", mode, true, 16u << 20);
        // The span is the point: A's timer ticks every millisecond meanwhile.
        RunFor(20 * sim::kNsPerMs + 500 * sim::kNsPerUs);
        ASSERT_GE(StateOf(a).ticks, 19u);
        EXPECT_EQ(StateOf(b).ticks, 0u) << "B's driver entry did not run";

        // Taken at an instant when the thread waits.
        Snapshot snapshot;
        std::string why = platform::clone::Take(a, &snapshot);
        for (int step = 0; step < 1000 && !why.empty(); ++step) {
            RunFor(10 * sim::kNsPerUs);
            why = platform::clone::Take(a, &snapshot);
        }
        ASSERT_EQ(why, "");
        EXPECT_EQ(snapshot.memoryHash, a.physicalMemory()->Hash());
        const std::uint64_t smallBefore = small.physicalMemory()->Hash();
        EXPECT_EQ(platform::clone::Install(small, snapshot), "the CE's memory size differs from the snapshot's");
        EXPECT_EQ(small.physicalMemory()->Hash(), smallBefore) << "nothing changed";
        ASSERT_EQ(platform::clone::Install(b, snapshot), "");
        EXPECT_EQ(platform::clone::Install(b, snapshot), "the CE's pool is in use") << "once only";
        EXPECT_EQ(b.physicalMemory()->Hash(), a.physicalMemory()->Hash());
        EXPECT_EQ(platform::clone::StateHash(b), snapshot.stateHash);

        const std::size_t aFrom = a.DebugLines().size();
        for (int step = 0; step < 40; ++step) {
            RunFor(sim::kNsPerMs);
            const ProbeState sa = StateOf(a), sb = StateOf(b);
            ASSERT_EQ(sa.ticks, sb.ticks) << "step " << step;
            ASSERT_EQ(sa.items, sb.items);
            ASSERT_EQ(sa.sum, sb.sum);
            ASSERT_EQ(sa.listHead, sb.listHead);
            ASSERT_EQ(sa.wakes, sb.wakes);
            ASSERT_EQ(a.physicalMemory()->Hash(), b.physicalMemory()->Hash()) << "step " << step;
            ASSERT_EQ(platform::clone::StateHash(a), platform::clone::StateHash(b)) << "step " << step;
        }
        EXPECT_GE(StateOf(b).ticks, 59u);
        if (mode == Mode::Thread) {
            EXPECT_GE(StateOf(b).wakes, 7u) << "the thread runs on the joining CE";
        }
        const std::vector<std::string> linesA(a.DebugLines().begin() + static_cast<std::ptrdiff_t>(aFrom), a.DebugLines().end());
        EXPECT_EQ(linesA, b.DebugLines());
        EXPECT_FALSE(linesA.empty());
        EXPECT_EQ(a.pool().OutstandingCount(), b.pool().OutstandingCount());

        // One bit flipped in B's memory changes B's hash, not A's.
        const std::uint64_t hashA = a.physicalMemory()->Hash();
        b.physicalMemory()->RamBytes(0x500000, 1)[0] ^= 0x10;
        EXPECT_NE(b.physicalMemory()->Hash(), hashA);
        EXPECT_EQ(a.physicalMemory()->Hash(), hashA);
        EXPECT_FALSE(a.LastBugCheck().has_value());
        EXPECT_FALSE(b.LastBugCheck().has_value());
    }
    static ProbeState StateOf(sim::Machine& m) {
        return static_cast<Probe*>(m.LoadedDrivers().at(0).second)->state();
    }
};

// The probe with its timer and DPC alone, and with a system thread that waits in its one wait.
TEST_F(Clone, AnInstalledSnapshotGoesOnAsTheRunningCe) {
    for (Mode mode : {Mode::Plain, Mode::Thread}) {
        SCOPED_TRACE(mode == Mode::Plain ? "timer and DPC" : "with a thread");
        if (mode == Mode::Thread) Reseed(2);
        ASSERT_NO_FATAL_FAILURE(CopyAndCompare(mode));
    }
}

// Processor 0's state travels with the snapshot and is part of the State hash: B's processor
// takes A's registers; a CE without the processor takes no snapshot that has one.
TEST_F(Clone, TheProcessorsStateTravelsWithTheSnapshot) {
    sim::Machine& a = Ce("CEA", Mode::Plain, false);
    sim::Machine& b = Ce("CEB", Mode::Plain, true);
    sim::Machine& bare = Ce("CEC", Mode::Plain, true);
    ASSERT_TRUE(RunUntil([&] { return !a.LoadedDrivers().empty() && StateOf(a).ticks > 0; }));
    cpu::CeProcessor& pa = cpu::CeProcessor::Start(a, 500, 1);
    cpu::CeProcessor& pb = cpu::CeProcessor::Start(b, 500, 1);
    pa.cpu().Set(cpu::kEax, 0x12345678);
    pa.cpu().SetEip(0x20000);
    EXPECT_NE(pb.cpu().Hash(), pa.cpu().Hash());
    Snapshot snapshot;
    std::string why = platform::clone::Take(a, &snapshot);
    for (int step = 0; step < 1000 && !why.empty(); ++step) {
        RunFor(10 * sim::kNsPerUs);
        why = platform::clone::Take(a, &snapshot);
    }
    ASSERT_EQ(why, "");
    ASSERT_EQ(snapshot.parts.size(), 1u);
    const std::uint64_t bareBefore = bare.physicalMemory()->Hash();
    EXPECT_EQ(platform::clone::Install(bare, snapshot), "the CE's processors differ from the snapshot's");
    EXPECT_EQ(bare.physicalMemory()->Hash(), bareBefore) << "nothing changed";
    ASSERT_EQ(platform::clone::Install(b, snapshot), "");
    EXPECT_EQ(pb.cpu().Get(cpu::kEax), 0x12345678u);
    EXPECT_EQ(pb.cpu().Eip(), 0x20000u);
    EXPECT_EQ(pb.cpu().Hash(), pa.cpu().Hash());
    EXPECT_EQ(platform::clone::StateHash(b), snapshot.stateHash);
    pb.cpu().Set(cpu::kEax, 1);
    EXPECT_NE(platform::clone::StateHash(b), snapshot.stateHash) << "the hash sees the processor";
}

TEST_F(Clone, ADpcContextInHostMemoryIsAnUnclonableRegistration) {
    sim::Machine& a = Ce("CEA", Mode::HostContext, false);
    ASSERT_TRUE(RunUntilStopped(a));
    ASSERT_TRUE(a.LastBugCheck().has_value());
    EXPECT_EQ(a.LastBugCheck()->code, platform::clone::UNCLONABLE_REGISTRATION);
    EXPECT_EQ(a.LastBugCheck()->parameters[0], platform::clone::kInitializeDpc);
    bool named = false;
    for (const auto& line : world().Timeline()) named |= line.text.find("unclonable registration: KeInitializeDpc") != std::string::npos;
    EXPECT_TRUE(named);
}

TEST_F(Clone, ASnapshotWhileTheThreadRunsIsRefusedAndTheCeGoesOn) {
    sim::Machine& a = Ce("CEA", Mode::Thread, false);
    // Until the worker is off its wait (it runs 300 us after every eighth tick).
    auto running = [&a] {
        for (const sim::Context* c : a.threads()) {
            if (c->name == "system thread" && c->state != sim::ThreadState::Waiting) return true;
        }
        return false;
    };
    bool refused = false;
    for (int step = 0; step < 20000 && !refused; ++step) {
        RunFor(10 * sim::kNsPerUs);
        if (!running()) continue;
        Snapshot snapshot;
        EXPECT_EQ(platform::clone::Take(a, &snapshot), "a CE system thread runs outside its wait");
        refused = true;
    }
    EXPECT_TRUE(refused);
    const ULONG ticks = StateOf(a).ticks;
    RunFor(10 * sim::kNsPerMs);  // the span is the point: A's timer goes on ticking
    EXPECT_GE(StateOf(a).ticks, ticks + 9);
    EXPECT_FALSE(a.LastBugCheck().has_value());
}

}  // namespace
