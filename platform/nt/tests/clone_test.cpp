// A running CE's software copied whole into another CE: a probe driver whose timer and DPC change
// its State, its pool blocks (a list linked by guest address) and other memory runs on CE A; A's
// snapshot installed into B, whose driver was made without its entry point, makes the two go on
// alike. Registrations that cannot be named, snapshots while a thread runs and installs into a CE
// of another size are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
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
    // What Mode::Registrations registers, and what its routines saw.
    PKINTERRUPT interrupt;  // where the kernel put them
    PDEVICE_OBJECT device;
    KBUGCHECK_CALLBACK_RECORD bugCheck;
    UCHAR crashNote[16];
    ULONG isrs, isrDpcs, isrArguments, imageLoads, shutdowns;
    // DPCs a test queues, and the order they ran in.
    KDPC ordered[3];
    ULONG order[3];
    ULONG orderCount, orderArguments;
    ULONG_PTR stray;  // a test's copy of a host address, where the kernel does not know it
};

struct Item {
    LIST_ENTRY links;
    ULONG number;
};

enum class Mode { Plain, HostContext, Thread, Registrations };

// The probe's device extension: kernel objects live there too.
struct ProbeExtension {
    ULONG shutdowns;
    KDPC isrDpc;
};

constexpr ULONG kProbeVector = 0x45;
constexpr KIRQL kProbeIrql = 5;

class Probe final : public platform::CeDriver<ProbeState> {
public:
    explicit Probe(Mode mode) : mode_(mode) {}
    NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, PUNICODE_STRING) override {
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
        for (KDPC& dpc : s.ordered) KeInitializeDpc(&dpc, &Probe::Ordered, &s);
        KeSetImportanceDpc(&s.ordered[2], HighImportance);
        if (mode_ == Mode::Registrations) {
            NTSTATUS status = Register(driverObject, s);
            if (!NT_SUCCESS(status)) return status;
        }
        LARGE_INTEGER due;
        due.QuadPart = -10000;  // 1 ms
        KeSetTimerEx(&s.timer, due, 1, &s.tick);
        return STATUS_SUCCESS;
    }

    // A test's DPCs: each notes its number (a plain value) and whether its second argument is
    // this CE's own State.
    static void Ordered(KDPC*, PVOID context, PVOID number, PVOID ticks) {
        auto& s = *static_cast<ProbeState*>(context);
        if (s.orderCount < 3) s.order[s.orderCount++] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(number));
        if (ticks == &s.ticks) ++s.orderArguments;
        DbgPrint("probe: ordered DPC %lu\n", static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(number)));
    }

private:
    static NTSTATUS Register(DRIVER_OBJECT* driverObject, ProbeState& s) {
        driverObject->MajorFunction[IRP_MJ_SHUTDOWN] = &Probe::OnShutdown;
        NTSTATUS status = IoCreateDevice(driverObject, sizeof(ProbeExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &s.device);
        if (!NT_SUCCESS(status)) return status;
        status = IoRegisterShutdownNotification(s.device);
        if (!NT_SUCCESS(status)) return status;
        KeInitializeDpc(&Extension(s).isrDpc, &Probe::IsrDpc, &s);
        status = IoConnectInterrupt(&s.interrupt, &Probe::Isr, &s, nullptr, kProbeVector, kProbeIrql, kProbeIrql, Latched, FALSE, 1,
                                    FALSE);
        if (!NT_SUCCESS(status)) return status;
        KeInitializeCallbackRecord(&s.bugCheck);
        static const UCHAR kComponent[] = "Probe";
        KeRegisterBugCheckCallback(&s.bugCheck, &Probe::OnBugCheck, s.crashNote, sizeof s.crashNote, const_cast<PUCHAR>(kComponent));
        return PsSetLoadImageNotifyRoutine(&Probe::OnImageLoad);
    }
    static BOOLEAN Isr(PKINTERRUPT interrupt, PVOID context) {
        auto& s = *static_cast<ProbeState*>(context);
        if (interrupt != s.interrupt) return FALSE;
        ++s.isrs;
        KeInsertQueueDpc(&Extension(s).isrDpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(s.isrs)), &s.isrs);
        return TRUE;
    }
    static void IsrDpc(KDPC*, PVOID context, PVOID count, PVOID isrs) {
        auto& s = *static_cast<ProbeState*>(context);
        ++s.isrDpcs;
        if (isrs == &s.isrs && reinterpret_cast<ULONG_PTR>(count) == s.isrs) ++s.isrArguments;
        DbgPrint("probe: interrupt %lu\n", static_cast<unsigned long>(s.isrs));
    }
    static void OnBugCheck(PVOID buffer, ULONG length) {
        static const char kNote[] = "probe crashed";
        std::memcpy(buffer, kNote, std::min<std::size_t>(length, sizeof kNote));
        DbgPrint("probe: bug check callback\n");
    }
    static void OnImageLoad(PUNICODE_STRING, HANDLE, PIMAGE_INFO) { ++platform::CurrentDriver<Probe>()->state().imageLoads; }
    static ProbeExtension& Extension(ProbeState& s) { return *static_cast<ProbeExtension*>(s.device->DeviceExtension); }
    static NTSTATUS OnShutdown(PDEVICE_OBJECT device, PIRP) {
        auto& extension = static_cast<ProbeExtension*>(device->DeviceExtension)->shutdowns;
        ++extension;
        ++platform::CurrentDriver<Probe>()->state().shutdowns;
        DbgPrint("probe: shutdown notice, extension %lu\n", static_cast<unsigned long>(extension));
        return STATUS_SUCCESS;
    }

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
    // A's State (zeros until its driver is loaded).
    static ProbeState StateOf(sim::Machine& m) { return m.LoadedDriverCount() == 0 ? ProbeState{} : LiveState(m); }
    static ProbeState& LiveState(sim::Machine& m) { return static_cast<Probe*>(m.LoadedDrivers().at(0).second)->state(); }
    // A's snapshot at an instant when it can be taken.
    std::string TakeWhenReady(sim::Machine& a, Snapshot* snapshot) {
        std::string why;
        RunUntil([&] {
            why = platform::clone::Take(a, snapshot);
            return why.empty();
        });
        return why;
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

namespace {

// The registrations a CE driver makes are in force on the CE its snapshot went into, with that
// CE's own objects and contexts: its interrupt reaches its routine, its bug check, shutdown and
// image loads call its callbacks; the running CE's stay its own.
TEST_F(Clone, RegistrationsAreInForceOnTheJoiningCe) {
    sim::Machine& a = Ce("CEA", Mode::Registrations, false);
    sim::Machine& b = Ce("CEB", Mode::Registrations, true);
    sim::Machine& c = Ce("CEC", Mode::Registrations, true);
    ASSERT_TRUE(RunUntil([&] { return StateOf(a).ticks >= 3; }));
    ASSERT_FALSE(a.LastBugCheck().has_value());
    platform::AssertInterrupt(a, kProbeVector);
    Snapshot early;
    EXPECT_EQ(platform::clone::Take(a, &early), "an interrupt of a CE driver waits for its service");
    ASSERT_TRUE(RunUntil([&] { return StateOf(a).isrDpcs == 1; }));
    // A kernel object's address kept where the kernel did not put it would reach B as A's.
    LiveState(a).stray = reinterpret_cast<ULONG_PTR>(LiveState(a).device);
    EXPECT_EQ(platform::clone::Take(a, &early),
              "the State of Probe holds a host address at offset " + std::to_string(offsetof(ProbeState, stray)));
    LiveState(a).stray = 0;

    Snapshot snapshot;
    ASSERT_EQ(TakeWhenReady(a, &snapshot), "");
    EXPECT_EQ(snapshot.connections.size(), 1u);
    EXPECT_EQ(snapshot.devices.size(), 1u);
    EXPECT_EQ(snapshot.shutdownDevices.size(), 1u);
    EXPECT_EQ(snapshot.bugChecks.size(), 1u);
    EXPECT_EQ(snapshot.imageLoadRoutines.size(), 1u);
    ASSERT_EQ(platform::clone::Install(b, snapshot), "");
    ASSERT_EQ(platform::clone::Install(c, snapshot), "");
    EXPECT_EQ(platform::clone::StateHash(b), snapshot.stateHash);
    EXPECT_EQ(b.physicalMemory()->Hash(), a.physicalMemory()->Hash()) << "the kernel's objects are outside the memory";

    // B's State holds B's own objects where A's holds A's.
    const ProbeState& sa = LiveState(a);
    const ProbeState& sb = LiveState(b);
    ASSERT_NE(sb.interrupt, nullptr);
    EXPECT_NE(sb.interrupt, sa.interrupt);
    EXPECT_EQ(sb.interrupt->ServiceContext, &sb);
    EXPECT_EQ(sb.interrupt->Machine, &b);
    ASSERT_NE(sb.device, nullptr);
    EXPECT_NE(sb.device, sa.device);
    EXPECT_EQ(sb.device->DriverObject, b.LoadedDriverObject(0));
    EXPECT_EQ(b.LoadedDriverObject(0)->DeviceObject, sb.device);
    EXPECT_EQ(sb.bugCheck.Buffer, sb.crashNote);

    // The interrupt reaches each CE's own routine with its own context, and the DPC it queues
    // sees its own State.
    platform::AssertInterrupt(b, kProbeVector);
    platform::AssertInterrupt(a, kProbeVector);
    ASSERT_TRUE(RunUntil([&] { return sa.isrDpcs == 2 && sb.isrDpcs == 2; }));
    EXPECT_EQ(sb.isrs, 2u);
    EXPECT_EQ(sb.isrArguments, 2u);
    EXPECT_EQ(StateOf(c).isrs, 1u) << "C took no interrupt";
    EXPECT_EQ(platform::clone::StateHash(a), platform::clone::StateHash(b));

    // An image load calls B's routine only.
    const ULONG loadsA = sa.imageLoads;
    bool loaded = false;
    Spawn(b, 8, [&] {
        for (auto& notify : b.imageLoadNotify) notify("Guest.exe");
        loaded = true;
    });
    ASSERT_TRUE(RunUntil([&] { return loaded; }));
    EXPECT_EQ(sb.imageLoads, 1u);
    EXPECT_EQ(sa.imageLoads, loadsA);

    // A shutdown of B gives B's device its notice, with B's extension; a bug check of C calls C's
    // callback; A runs on untouched.
    b.Shutdown();
    c.Crash();
    ASSERT_TRUE(RunUntil([&] { return !b.IsRunning() && !c.IsRunning(); }));
    auto has = [](const sim::Machine& m, const std::string& text) {
        return std::any_of(m.DebugLines().begin(), m.DebugLines().end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has(b, "probe: shutdown notice, extension 1"));
    EXPECT_TRUE(has(c, "probe: bug check callback"));
    EXPECT_FALSE(has(a, "probe: shutdown notice"));
    EXPECT_FALSE(has(a, "probe: bug check callback"));
    EXPECT_TRUE(a.IsRunning());
    EXPECT_FALSE(a.LastBugCheck().has_value());
}

// DPCs queued at the snapshot's instant run on the joining CE as on the running one: with their
// arguments (a plain value, a pointer into the State), in their queue order (an important DPC
// at its head).
TEST_F(Clone, QueuedDpcsTravelWithTheirArgumentsInQueueOrder) {
    sim::Machine& a = Ce("CEA", Mode::Plain, false);
    sim::Machine& b = Ce("CEB", Mode::Plain, true);
    ASSERT_TRUE(RunUntil([&] { return StateOf(a).ticks >= 2; }));
    // The DPCs wait while a thread keeps A's processor at DISPATCH_LEVEL, until the test lets go.
    bool queued = false, release = false;
    Spawn(a, 8, [&] {
        ProbeState& s = LiveState(a);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        for (ULONG_PTR n = 1; n <= 3; ++n) KeInsertQueueDpc(&s.ordered[n - 1], reinterpret_cast<PVOID>(n), &s.ticks);
        queued = true;
        while (!release) KeStallExecutionProcessor(10);
        KeLowerIrql(old);
    });
    ASSERT_TRUE(RunUntil([&] { return queued; }));
    Snapshot snapshot;
    ASSERT_EQ(platform::clone::Take(a, &snapshot), "");
    ASSERT_GE(snapshot.queuedDpcs.size(), 3u);
    ASSERT_EQ(platform::clone::Install(b, snapshot), "");
    release = true;
    ASSERT_TRUE(RunUntil([&] { return StateOf(a).orderCount == 3 && StateOf(b).orderCount == 3; }));
    const ULONG expected[3] = {3, 1, 2};
    for (sim::Machine* m : {&a, &b}) {
        SCOPED_TRACE(m->name());
        EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), StateOf(*m).order));
        EXPECT_EQ(StateOf(*m).orderArguments, 3u) << "each DPC's argument names its own CE's State";
    }
    RunFor(2 * sim::kNsPerMs);  // both go on alike meanwhile: the span is the point
    EXPECT_EQ(StateOf(a).ticks, StateOf(b).ticks);
    EXPECT_EQ(platform::clone::StateHash(a), platform::clone::StateHash(b));
    EXPECT_EQ(a.physicalMemory()->Hash(), b.physicalMemory()->Hash());
}

}  // namespace
