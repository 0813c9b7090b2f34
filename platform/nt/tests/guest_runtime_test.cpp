// The CE's guest runtime on a CE machine whose operating system the test starts: the layout as
// the transport's code reads it, the idle loop's calls, user programs and guest faults, the road
// of a device's interrupt, the clock before and after the transport's registration, the
// lockstep guard, the IO APIC, the mapping window and the images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/cpu/ce_processor.h"
#include "platform/nt/ce_intrinsics.h"
#include "platform/hal/hal.h"
#include "platform/hal/io_apic.h"
#include "platform/hal/map_physical.h"
#include "platform/nt/ce_kernel_hooks.h"
#include "platform/nt/guest_images.h"
#include "platform/nt/ce_intrinsics.h"
#include "platform/nt/guest_runtime.h"
#include "platform/nt/io.h"
#include "platform/nt/mm.h"
#include "tests/support/world_fixture.h"

namespace {

using namespace platform::guest;
namespace img = platform::guest::images;

std::vector<std::uint8_t> ReadImage(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool Logged(const sim::Machine& m, const std::string& text) {
    for (const std::string& line : m.DebugLines()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

class GuestRuntime : public vlxtest::WorldFixture {
protected:
    // A CE machine with its memory from power-on, its operating system started by a thread.
    sim::Machine& StartCe(const std::string& name = "CE1", int processors = 1, OsStartOptions options = {}) {
        sim::Machine& m = AddMachine(name, processors);
        EXPECT_TRUE(m.InstallPhysicalMemory().SetNextSize(32u << 20));
        m.PowerOn();
        RunFor(sim::kNsPerMs);  // as the fixture's Boot: a machine without drivers has booted within it
        NTSTATUS status = STATUS_PENDING;
        Spawn(m, 8, [&status, options] { status = CeStartOperatingSystem(options); });
        EXPECT_TRUE(RunUntil([&] { return status != STATUS_PENDING; }));
        EXPECT_EQ(status, STATUS_SUCCESS);
        return m;
    }
    static cpu::SimCpu& Cpu(sim::Machine& m) { return cpu::CeProcessor::Find(m)->cpu(); }
    static ULONG Linear32(sim::Machine& m, ULONG linear) {
        ULONG v = 0xDEADBEEF;
        EXPECT_FALSE(Cpu(m).ReadLinear(linear, std::span(reinterpret_cast<std::uint8_t*>(&v), 4)).faulted) << std::hex << linear;
        return v;
    }
    // Runs `body` on a thread of the CE and waits for it.
    void OnCe(sim::Machine& m, const std::function<void()>& body, KPRIORITY priority = 8) {
        bool done = false;
        Spawn(m, priority, [&] {
            body();
            done = true;
        });
        ASSERT_TRUE(RunUntil([&] { return done || !m.IsRunning(); }));
    }
    // Calls a guest routine from the host, the guest taken out of its idle halt for the call.
    static cpu::CallGuestResult Call(sim::Machine& m, ULONG address, std::vector<std::uint32_t> args) {
        cpu::SimCpu& c = Cpu(m);
        cpu::CpuState s = c.State();
        const bool halted = s.halted;
        s.halted = false;
        c.SetState(s);
        const cpu::CallGuestResult r = c.CallGuest(address, args, kSystemBase + kIdleCode, 1'000'000);
        s = c.State();
        s.halted = halted;
        c.SetState(s);
        return r;
    }
};

// ---- The layout ----

TEST_F(GuestRuntime, LayoutIsWhatTheTransportReads) {
    sim::Machine& m = StartCe("CE1", 1, OsStartOptions{700, 1, nullptr, {}});
    cpu::SimCpu& c = Cpu(m);
    auto descriptorBase = [&](USHORT selector) {
        const ULONG lo = Linear32(m, kSystemBase + kGdtPage + selector);
        const ULONG hi = Linear32(m, kSystemBase + kGdtPage + selector + 4);
        return (lo >> 16) | ((hi & 0xFF) << 16) | (hi & 0xFF000000u);
    };
    auto descriptorType = [&](USHORT selector) { return (Linear32(m, kSystemBase + kGdtPage + selector + 4) >> 8) & 0xFF; };
    const ULONG tss = descriptorBase(kKernelTss);
    struct Read {
        const char* what;
        ULONG got, want;
    };
    const Read reads[] = {
        {"CR3", c.Cr(3), kSystemPageDirectory},
        {"CR4 PSE and PGE", c.Cr(4) & (cpu::kCr4Pse | cpu::kCr4Pge), cpu::kCr4Pse | cpu::kCr4Pge},
        {"task register", c.Selector(cpu::kCs) == kKernelCode ? 1u : 0u, 1u},
        {"selector 0x28: a busy TSS", descriptorType(kKernelTss), 0x8B},
        {"selector 0x28's ESP0", Linear32(m, tss + 4), kSystemBase + kKernelStackTop},
        {"selector 0x30's base", descriptorBase(kPcrSelector), kPcrLinear},
        {"selector 0x48: an absent LDT", descriptorType(kLdtSelector), 0x02},
        {"selector 0x58 free", Linear32(m, kSystemBase + kGdtPage + kTransportTss + 4), 0},
        {"user code DPL 3", descriptorType(kUserCode & ~3u), 0xFA},
        {"self-map of a large page", Linear32(m, SelfMapDirectoryEntry(0x80480000)) & 0x181, 0x181},
        {"large page's frame", Linear32(m, SelfMapDirectoryEntry(0x80480000)) & 0xFFC00000u, 0x00400000},
        {"self-map of the PCR's page", Linear32(m, SelfMapEntry(kPcrLinear)) & ~0x60u, kPcrPage | 0x103},
        {"directory through itself", Linear32(m, kPageDirectoryLinear + 4 * 0x300) & ~0xFFFu, kSystemPageDirectory},
        {"idle pointer at 0xFFDFF878", Linear32(m, 0xFFDFF878), kSystemBase + kKernelRoutines},
        {"PCR 0x94 processor number", Linear32(m, kPcrLinear + kPcrProcessorNumber) & 0xFF, 0},
        {"PCR 0xA4 clock rate", Linear32(m, kPcrLinear + kPcrClockRate), 700'000'000},
        {"PCR 0xB0", Linear32(m, kPcrLinear + kPcrProcessorState) & 0xFF, 0},
        {"PCR 0x2E0", Linear32(m, kPcrLinear + kPcrWord2E0), 0},
        {"PCR 0x5C8", Linear32(m, kPcrLinear + kPcrWord5C8), 0},
        {"gate 0x2E open to ring 3", (Linear32(m, kSystemBase + kIdtPage + 8 * 0x2E + 4) >> 13) & 3, 3},
        {"gate 0x35 to its handler", Linear32(m, kSystemBase + kIdtPage + 8 * 0x35) & 0xFFFF,
         (kSystemBase + kVectorStubs + 16 * 0x35) & 0xFFFF},
    };
    for (const Read& r : reads) EXPECT_EQ(r.got, r.want) << r.what;
    EXPECT_EQ(c.Selector(cpu::kFs), kPcrSelector);

    struct Valid {
        ULONG linear;
        BOOLEAN valid;
    };
    for (const Valid v : {Valid{0x80000000, TRUE}, Valid{0x81FFFFFF, TRUE}, Valid{0x82000000, FALSE},
                          Valid{0xC0300000, TRUE}, Valid{kPcrLinear, TRUE}, Valid{kPcrLinear + kPageBytes, FALSE},
                          Valid{0x00000000, FALSE}, Valid{kWindowLinear, FALSE}, Valid{kUserBase, FALSE}}) {
        EXPECT_EQ(MmIsAddressValid(m, v.linear), v.valid) << std::hex << v.linear;
    }
    // Nothing of the runtime in the trampoline's page.
    for (ULONG at = 0x800; at < 0x1000; at += 4) ASSERT_EQ(m.physicalMemory()->Read32(at), 0u) << std::hex << at;
}

// ---- The idle loop ----

TEST_F(GuestRuntime, IdleLoopCallsOncePerEventOrPerStep) {
    struct Case {
        ULONG idleCallUs;
        std::uint64_t low, high;  // idle calls over 10 ms with one event a millisecond
    };
    for (const Case k : {Case{0, 9, 11}, Case{1, 9900, 10100}, Case{10, 990, 1010}}) {
        OsStartOptions options;
        options.idleCallUs = [us = k.idleCallUs] { return us; };
        sim::Machine& m = StartCe("CE1", 1, options);
        // A device interrupt each millisecond wakes the idle guest.
        const sim::TimeNs start = Now();
        for (int i = 1; i <= 10; ++i) {
            world().Schedule(start + i * sim::kNsPerMs, &m, [&m] { cpu::CeProcessor::Find(m)->RaiseInterrupt(0x60); });
        }
        const std::uint64_t before = Counts(m).idleCalls;
        RunFor(10 * sim::kNsPerMs);  // the span is the point: the idle calls it takes are counted
        const std::uint64_t calls = Counts(m).idleCalls - before;
        EXPECT_GE(calls, k.low) << "IdleCallUs=" << k.idleCallUs;
        EXPECT_LE(calls, k.high) << "IdleCallUs=" << k.idleCallUs;
        EXPECT_TRUE(RunUntil([&] { return Counts(m).deviceEntries == 10u; }));
        Reseed(1);
    }
}

// The idle guest halted while no quantum was armed (the transport's start-up arms the first one
// later, from a thread): once kernel code has armed a quantum of retired instructions, the idle
// loop is taken on past its halt, for that quantum ends only as instructions retire and nothing
// else would wake it. With a cycle timer armed the halt stays.
TEST_F(GuestRuntime, AnArmedQuantumTakesTheHaltedIdleLoopOn) {
    constexpr ULONG kCounter0 = 0xC1, kSelect0 = 0x186;
    constexpr std::uint64_t kLength = 1000;
    sim::Machine& m = StartCe();
    RunFor(sim::kNsPerMs);  // the span is the point: with nothing due the idle guest halts
    ASSERT_TRUE(Cpu(m).Halted());
    const std::uint64_t before = cpu::GuestInstructionsRetired(m);
    OnCe(m, [&m] {
        CeWriteMsr(kCounter0, ((1ull << 40) - 100'000) & 0xFFFFFFFFFFull);
        CeWriteMsr(kSelect0, 0x5F0079);  // a cycle timer
        ResumeIdleForQuantum(m);
    });
    EXPECT_TRUE(Cpu(m).Halted()) << "a cycle timer counts halted time: the halt stays";
    OnCe(m, [&m] {
        CeWriteMsr(kCounter0, ((1ull << 40) - kLength) & 0xFFFFFFFFFFull);
        CeWriteMsr(kSelect0, 0x5F00C0);
        ResumeIdleForQuantum(m);
    });
    EXPECT_TRUE(RunUntil([&] { return cpu::GuestInstructionsRetired(m) - before >= kLength - 1; }))
        << "retired " << cpu::GuestInstructionsRetired(m) - before;
}

// ---- Faults and user programs ----

TEST_F(GuestRuntime, RingZeroFaultBugChecksNamingVectorEipAndCr2) {
    sim::Machine& m = StartCe();
    OnCe(m, [&] { cpu::CeProcessor::Find(m)->StartGuest(0x10000000); });
    ASSERT_TRUE(RunUntilStopped(m));
    ASSERT_TRUE(m.LastBugCheck().has_value());
    EXPECT_EQ(m.LastBugCheck()->code, GUEST_KERNEL_TRAP);
    EXPECT_EQ(m.LastBugCheck()->parameters[0], 14u);
    EXPECT_EQ(m.LastBugCheck()->parameters[1], 0x10000000u);
    EXPECT_EQ(m.LastBugCheck()->parameters[2], 0x10000000u);
}

TEST_F(GuestRuntime, UserProgramReachesTheKernelThroughItsGateAndEnds) {
    const std::vector<std::uint8_t> image = ReadImage(VLX_GUEST_TEST_USER);
    ASSERT_GT(image.size(), img::kImageHeaderBytes);
    auto word = [&](std::size_t at) {
        ULONG v = 0;
        std::memcpy(&v, image.data() + at, 4);
        return v;
    };
    struct Case {
        ULONG entry;
        const char* ending;
    };
    // Kernel memory and a line past the bound are refused with STATUS_INVALID_PARAMETER.
    for (const Case k : {Case{0, "ended: code 0x7"}, Case{word(20), "ended by exception 0xE"},
                         Case{word(24), "ended: code 0xC000000D"}, Case{word(28), "ended: code 0xC000000D"}}) {
        sim::Machine& m = StartCe();
        NTSTATUS status = STATUS_PENDING;
        OnCe(m, [&] { status = StartUserProgram(m, "hello", image, k.entry); });
        EXPECT_EQ(status, STATUS_SUCCESS);
        ASSERT_TRUE(RunUntil([&] { return !UserProgramRuns(m); }));
        EXPECT_TRUE(m.IsRunning());
        EXPECT_TRUE(Logged(m, std::string("user program hello ") + k.ending)) << k.ending;
        EXPECT_EQ(Logged(m, "hello from ring 3"), k.entry == 0);
        // The guest idles again at ring 0.
        const std::uint64_t idle = Counts(m).idleCalls;
        cpu::CeProcessor::Find(m)->RaiseInterrupt(0x60);
        EXPECT_TRUE(RunUntil([&] { return Counts(m).idleCalls > idle; }));
        EXPECT_EQ(Cpu(m).Cpl(), 0u);
        Reseed(1);
    }
}

// ---- The interrupt road ----

struct Road {
    sim::Machine* machine = nullptr;
    bool threadWaiting = false;
    PKINTERRUPT interrupt = nullptr;
    KDPC dpc{};
    KEVENT wake{};
    std::vector<std::string> order;
    std::vector<std::uint64_t> retiredAt;
    int services = 0;
    int releaseAt = 1;  // the service that lets the line go
    ULONG phaseAtService = 0, ecxAtService = 1;
    ULONG phaseAddress = 0;
    const void* source = nullptr;
};

BOOLEAN RoadService(PKINTERRUPT, PVOID context) {
    auto* r = static_cast<Road*>(context);
    cpu::SimCpu& c = cpu::CeProcessor::Find(*r->machine)->cpu();
    if (r->services++ == 0) {
        if (r->phaseAddress != 0) r->phaseAtService = r->machine->physicalMemory()->Read32(r->phaseAddress - kSystemBase);
        r->ecxAtService = c.Get(cpu::kEcx);
        r->order.push_back("isr");
        r->retiredAt.push_back(c.Retired());
        KeInsertQueueDpc(&r->dpc, nullptr, nullptr);
    }
    if (r->services >= r->releaseAt) platform::SetInterruptLine(*r->machine, 0x35, r->source, false);
    return TRUE;
}

void RoadDpc(KDPC*, PVOID context, PVOID, PVOID) {
    auto* r = static_cast<Road*>(context);
    r->order.push_back("dpc");
    r->retiredAt.push_back(cpu::CeProcessor::Find(*r->machine)->cpu().Retired());
    KeSetEvent(&r->wake, 0, FALSE);
}

class InterruptRoad : public GuestRuntime {
protected:
    Road road;
    void Connect(sim::Machine& m) {
        road.machine = &m;
        road.source = &road;
        OnCe(m, [&] {
            KeInitializeDpc(&road.dpc, RoadDpc, &road);
            KeInitializeEvent(&road.wake, SynchronizationEvent, FALSE);
            KIRQL irql = 0;
            KAFFINITY affinity = 0;
            const ULONG vector = HalGetInterruptVector(PCIBus, 0, 5, 0, &irql, &affinity);
            ASSERT_EQ(vector, 0x35u);
            ASSERT_EQ(IoConnectInterrupt(&road.interrupt, RoadService, &road, nullptr, vector, irql, irql, LevelSensitive,
                                         TRUE, affinity, FALSE),
                      STATUS_SUCCESS);
        });
        // A thread the DPC wakes.
        Spawn(m, 12, [this] {
            road.threadWaiting = true;
            KeWaitForSingleObject(&road.wake, Executive, KernelMode, FALSE, nullptr);
            road.order.push_back("thread");
            road.retiredAt.push_back(cpu::CeProcessor::Find(*road.machine)->cpu().Retired());
        });
        ASSERT_TRUE(RunUntil([this] { return road.threadWaiting; }));
    }
};

TEST_F(InterruptRoad, TakenAfterStiThenServiceDpcThreadAndOnlyThenTheGuest) {
    struct Case {
        int processors;
        std::uint64_t seed;
    };
    for (const Case k : {Case{1, 1}, Case{2, 1}, Case{2, 2}, Case{2, 3}}) {
        Reseed(k.seed);
        road = Road{};
        sim::Machine& m = StartCe("CE1", k.processors);
        NTSTATUS loaded = STATUS_PENDING;
        OnCe(m, [&] { loaded = img::LoadGuestImage(m, "\\TestKernel", ReadImage(VLX_GUEST_TEST_KERNEL)); });
        ASSERT_EQ(loaded, STATUS_SUCCESS);
        Connect(m);
        road.phaseAddress = img::KernelExport(m, "phase");
        road.releaseAt = 2;  // still held after the first service: presented again
        const auto* phase = reinterpret_cast<const ULONG*>(m.physicalMemory()->RamBytes(road.phaseAddress - kSystemBase, 4));
        OnCe(m, [&] { cpu::CeProcessor::Find(m)->StartGuest(img::KernelExport(m, "masked")); });
        ASSERT_TRUE(RunUntil([&] { return *phase == 1; }));
        // The card raises its line from its own events while the guest runs with IF 0.
        world().Schedule(Now(), &m, [&] { platform::SetInterruptLine(m, 0x35, road.source, true); });
        ASSERT_TRUE(RunUntil([&] { return road.order.size() == 3; }, 200 * sim::kNsPerMs)) << k.processors << "/" << k.seed;
        // Taken at the first boundary the STI opens: after the one instruction its shadow covers.
        EXPECT_EQ(road.phaseAtService, 2u);
        EXPECT_EQ(road.ecxAtService, 0u) << "taken only once the masked stretch had ended";
        EXPECT_EQ(road.order[0], "isr");
        EXPECT_EQ(road.order[1], "dpc");
        ASSERT_EQ(road.retiredAt.size(), 3u);
        EXPECT_EQ(road.retiredAt[0], road.retiredAt[1]) << "the guest went on before the DPC ran";
        // On one processor the woken thread runs before the guest goes on too.
        if (k.processors == 1) {
            EXPECT_EQ(road.retiredAt[0], road.retiredAt[2]) << "the guest went on before the thread ran";
        }
        ASSERT_TRUE(RunUntil([&] { return road.services == 2; }));
        EXPECT_EQ(Counts(m).deviceEntries, 2u);
        RunFor(sim::kNsPerMs);  // the span is the point: a released line is not taken again
        EXPECT_EQ(road.services, 2);
        EXPECT_EQ(*phase, 2u);
    }
}

TEST_F(InterruptRoad, HostThreadOnProcessorZeroTakesItAtItsNextCallAndSynchronizeHoldsItOff) {
    sim::Machine& m = StartCe();
    Connect(m);
    bool waited = false, heldOff = false;
    Spawn(m, 8, [&] {
        // The line rises while the thread runs a routine synchronised with the service.
        struct Ctx {
            Road* road;
            bool* heldOff;
        } ctx{&road, &heldOff};
        KeSynchronizeExecution(
            road.interrupt,
            [](PVOID p) -> BOOLEAN {
                auto* c = static_cast<Ctx*>(p);
                platform::SetInterruptLine(*c->road->machine, 0x35, c->road->source, true);
                KeStallExecutionProcessor(100);
                *c->heldOff = c->road->services == 0;
                return TRUE;
            },
            &ctx);
        // A halted wait: the thread idles in stalls until the service has run.
        for (int i = 0; i < 1000 && road.services == 0; ++i) KeStallExecutionProcessor(10);
        waited = road.services > 0;
    });
    ASSERT_TRUE(RunUntil([&] { return waited; }));
    EXPECT_TRUE(heldOff);
    EXPECT_EQ(Counts(m).deviceEntries, 0u) << "host code took it, not the guest's gate";
}

// ---- The clock ----

TEST_F(GuestRuntime, ClockByModeAndRegistration) {
    struct Case {
        ULONG mode;
        bool registered;
    };
    for (const Case k : {Case{0, false}, Case{0, true}, Case{1, false}, Case{1, true}, Case{2, true}}) {
        sim::Machine& m = StartCe();
        SetModeWord(m, k.mode);
        auto ticks = [&] {
            LARGE_INTEGER t{};
            OnCe(m, [&] { KeQueryTickCount(&t); });
            return t.QuadPart;
        };
        if (!k.registered) {
            const LONGLONG t0 = ticks();
            RunFor(sim::kNsPerSec);  // the span is the point: the ticks of a virtual second
            EXPECT_NEAR(static_cast<double>(ticks() - t0), 1e9 / (sim::Machine::kTimeIncrement * 100.0), 1.5) << k.mode;
            Reseed(1);
            continue;
        }
        struct Fired {
            LONGLONG at = -1;
        } fired, early;
        auto atTick = [](KDPC*, PVOID p, PVOID, PVOID) {
            LARGE_INTEGER t;
            KeQueryTickCount(&t);
            static_cast<Fired*>(p)->at = t.QuadPart;
        };
        // A timer armed before the registration, two increments ahead, waits for two ticks after
        // it: it never expires as a world event once the clock is tick-driven.
        KTIMER earlyTimer;
        KDPC earlyDpc;
        OnCe(m, [&] {
            KeInitializeTimer(&earlyTimer);
            KeInitializeDpc(&earlyDpc, atTick, &early);
            LARGE_INTEGER due;
            due.QuadPart = -2 * static_cast<LONGLONG>(sim::Machine::kTimeIncrement);
            KeSetTimer(&earlyTimer, due, &earlyDpc);
        });
        SetCallbackTableRegistered(m, true);
        const LONGLONG t0 = ticks();
        RunFor(sim::kNsPerSec);  // the span is the point: a virtual second without a clock interrupt
        EXPECT_EQ(ticks(), t0) << "a virtual second without a clock interrupt";
        EXPECT_EQ(early.at, -1) << "the timer armed before waits for ticks";
        KTIMER timer;
        KDPC dpc;
        OnCe(m, [&] {
            KeInitializeTimer(&timer);
            KeInitializeDpc(&dpc, atTick, &fired);
            LARGE_INTEGER due;
            due.QuadPart = -5 * static_cast<LONGLONG>(sim::Machine::kTimeIncrement);
            KeSetTimer(&timer, due, &dpc);
        });
        // A wait with a time-out of three ticks ends at the third.
        KEVENT never;
        NTSTATUS waited = STATUS_PENDING;
        OnCe(m, [&] { KeInitializeEvent(&never, NotificationEvent, FALSE); });
        Spawn(m, 8, [&] {
            LARGE_INTEGER three;
            three.QuadPart = -3 * static_cast<LONGLONG>(sim::Machine::kTimeIncrement);
            waited = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &three);
        });
        for (int n = 1; n <= 7; ++n) {
            OnCe(m, [&] { cpu::CeProcessor::Find(m)->RaiseInterrupt(static_cast<std::uint8_t>(kClockVector)); });
            EXPECT_TRUE(RunUntil([&] { return ticks() >= t0 + n; }));
            EXPECT_EQ(ticks(), t0 + n);
            EXPECT_EQ(fired.at, n >= 5 ? t0 + 5 : -1) << "after tick " << n;
            EXPECT_EQ(early.at, n >= 2 ? t0 + 2 : -1) << "after tick " << n;
            EXPECT_EQ(waited, n >= 3 ? STATUS_TIMEOUT : STATUS_PENDING) << "after tick " << n;
        }
        EXPECT_TRUE(m.IsRunning());
        Reseed(1);
    }
}

// ---- The lockstep guard ----

TEST_F(GuestRuntime, LockstepGuardBySource) {
    enum Source { kCardLossOfCommunication, kCardWhileHostCodeRuns, kCardOtherCause, kWorldEventWakesThread, kCrash };
    struct Case {
        Source source;
        ULONG bugCheck;  // 0: keeps running
    };
    for (const Case k : {Case{kCardLossOfCommunication, 0}, Case{kCardWhileHostCodeRuns, 0},
                         Case{kCardOtherCause, NONDETERMINISTIC_ENTRY},
                         Case{kWorldEventWakesThread, NONDETERMINISTIC_ENTRY}, Case{kCrash, 0xE2}}) {
        sim::Machine& m = StartCe();
        Road road;
        road.machine = &m;
        road.source = &road;
        KEVENT event;
        ULONG enabled = k.source == kCardOtherCause ? 0x800010 : 0x800000;
        OnCe(m, [&] {
            KeInitializeDpc(&road.dpc, RoadDpc, &road);
            KeInitializeEvent(&road.wake, SynchronizationEvent, FALSE);
            KeInitializeEvent(&event, SynchronizationEvent, FALSE);
            ASSERT_EQ(IoConnectInterrupt(&road.interrupt, RoadService, &road, nullptr, 0x35, 21, 21, LevelSensitive, TRUE, 1,
                                         FALSE),
                      STATUS_SUCCESS);
        });
        bool waiting = false;
        Spawn(m, 8, [&] {
            waiting = true;
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        });
        ASSERT_TRUE(RunUntil([&] { return waiting; }));
        SetModeWord(m, 1);
        SetCallbackTableRegistered(m, true);
        SetLineCausesSeam(m, 0x35, [&enabled] { return enabled; });
        if (k.source == kCardWhileHostCodeRuns) {
            // Host code busy on processor 0 when the line rises: taken at its next call.
            Spawn(m, 8, [&] {
                for (int i = 0; i < 10000 && road.services == 0; ++i) KeStallExecutionProcessor(1);
            });
        }
        world().Schedule(Now() + sim::kNsPerMs, &m, [&] {
            switch (k.source) {
            case kCardWhileHostCodeRuns:
            case kCardLossOfCommunication:
            case kCardOtherCause: platform::SetInterruptLine(m, 0x35, road.source, true); break;
            case kWorldEventWakesThread: KeSetEvent(&event, 0, FALSE); break;
            case kCrash: m.Crash(); break;
            }
        });
        // Until the entry is served or the CE has stopped.
        EXPECT_TRUE(RunUntil([&] { return road.services != 0 || !m.IsRunning(); }, 20 * sim::kNsPerMs)) << k.source;
        if (k.bugCheck == 0) {
            EXPECT_TRUE(m.IsRunning()) << k.source;
            EXPECT_EQ(road.services, 1) << k.source;
            if (k.source == kCardWhileHostCodeRuns) {
                EXPECT_EQ(Counts(m).deviceEntries, 0u) << "not through the guest's gate";
            }
        } else {
            EXPECT_FALSE(m.IsRunning()) << k.source;
            ASSERT_TRUE(m.LastBugCheck().has_value());
            EXPECT_EQ(m.LastBugCheck()->code, k.bugCheck) << k.source;
            EXPECT_EQ(road.services, 0) << k.source;
        }
        const bool noted = std::any_of(world().Timeline().begin(), world().Timeline().end(), [](const sim::TimelineEntry& e) {
            return e.text.find("nondeterministic entry: ") != std::string::npos;
        });
        EXPECT_EQ(noted, k.bugCheck == NONDETERMINISTIC_ENTRY) << k.source;
        Reseed(1);
    }
}

// ---- The IO APIC and the mapping window ----

TEST_F(GuestRuntime, IoApicSaveChangeRestoreAndAMaskedLineWaits) {
    sim::Machine& m = StartCe();
    sim::PhysicalMemory& mem = *m.physicalMemory();
    auto entry = [&](ULONG pin) {
        mem.Write32(platform::hal::IoApic::kBase, 0x10 + 2 * pin);
        return mem.Read32(platform::hal::IoApic::kBase + 0x10);
    };
    mem.Write32(platform::hal::IoApic::kBase, 1);
    EXPECT_EQ(mem.Read32(platform::hal::IoApic::kBase + 0x10), platform::hal::IoApic::kVersion);
    EXPECT_EQ(entry(5), 0x35u | 0xA000u);
    Road road;
    road.machine = &m;
    road.source = &road;
    OnCe(m, [&] {
        KeInitializeDpc(&road.dpc, RoadDpc, &road);
        KeInitializeEvent(&road.wake, SynchronizationEvent, FALSE);
        ASSERT_EQ(IoConnectInterrupt(&road.interrupt, RoadService, &road, nullptr, 0x35, 21, 21, LevelSensitive, TRUE, 1, FALSE),
                  STATUS_SUCCESS);
        HalVlxSaveIoApicState();
        HalVlxDisablePlatformInterrupts(0x35);
    });
    EXPECT_EQ(entry(5), 0x35u | 0xA000u | 0x10000u);
    EXPECT_EQ(entry(6), 0x36u | 0xA000u);
    // Held while masked: not taken until the restore unmasks the entry.
    world().Schedule(Now(), &m, [&] { platform::SetInterruptLine(m, 0x35, road.source, true); });
    RunFor(5 * sim::kNsPerMs);  // the span is the point: a masked entry holds the line back
    EXPECT_EQ(road.services, 0);
    OnCe(m, [] { HalVlxRestoreIoApicState(); });
    EXPECT_EQ(entry(5), 0x35u | 0xA000u);
    ASSERT_TRUE(RunUntil([&] { return road.services == 1; }));
}

TEST_F(GuestRuntime, MappingWindowReadsThePhysicalRange) {
    sim::Machine& m = StartCe();
    sim::PhysicalMemory& mem = *m.physicalMemory();
    for (ULONG i = 0; i < 0x2000; i += 4) mem.Write32(0x9F000 + i, 0xA5000000u + i);
    struct Case {
        ULONGLONG physical;
        ULONG length;
        bool mapped;
    };
    std::vector<PVOID> got;
    const Case cases[] = {{0x9F010, 0x1800, true},  {0xFEC00000, 0x20, true},         {0x9F010, 0x100, true},
                          {0x1FFF000, 0x2000, false}, {0xFEC00000, 0x2000, false},   {0x40000000, 16, false},
                          {0x1000, 0, false}};
    OnCe(m, [&] {
        for (const Case& k : cases) got.push_back(HalVlxMapPhysicalMemory(k.physical, k.length));
    });
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i] != nullptr, cases[i].mapped) << i;
    const auto linear = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(got[0]));
    EXPECT_EQ(linear & 0xFFF, 0x010u);
    EXPECT_GE(linear, kWindowLinear);
    for (ULONG i = 0; i < 0x1800; i += 0x3F4) EXPECT_EQ(Linear32(m, linear + i), 0xA5000010u + i) << i;
    EXPECT_EQ(got[2], got[0]) << "a range inside one mapped before";
    // A device range's window maps the device's frame.
    const auto io = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(got[1]));
    EXPECT_EQ(Linear32(m, SelfMapEntry(io)) & ~0xFFFu, platform::hal::IoApic::kBase);
}

// ---- Images ----

struct Notified {
    std::vector<std::string> names;
    std::vector<IMAGE_INFO> infos;
    std::vector<HANDLE> processes;
};
Notified* g_notified = nullptr;  // the routine's kernel signature carries no context

void Notify(PUNICODE_STRING name, HANDLE process, PIMAGE_INFO info) {
    if (g_notified == nullptr) return;
    g_notified->names.emplace_back(name->Buffer, name->Buffer + name->Length / 2);
    g_notified->infos.push_back(*info);
    g_notified->processes.push_back(process);
}

TEST_F(GuestRuntime, ImagesLoadNotifyAndTheKernelsExportsAndPatterns) {
    sim::Machine& m = StartCe();
    // Headers and export tables that do not describe the image's own bytes place nothing.
    {
        const std::vector<std::uint8_t> good = ReadImage(VLX_GUEST_TEST_KERNEL);
        auto with = [&](std::size_t at, ULONG v) {
            std::vector<std::uint8_t> bad = good;
            std::memcpy(bad.data() + at, &v, 4);
            return bad;
        };
        ULONG exportsAt = 0;
        std::memcpy(&exportsAt, good.data() + 12, 4);
        const std::vector<std::uint8_t> cases[] = {
            with(0, 0x4D495857),                                         // not the signature
            with(8, static_cast<ULONG>(good.size()) + 1),                // a size that is not the bytes'
            with(12, 0x80400000 + static_cast<ULONG>(good.size()) - 4),  // the table runs off the end
            with(exportsAt - 0x80400000, 0x90000000),                    // a name outside the image
        };
        std::vector<NTSTATUS> got;
        OnCe(m, [&] {
            for (const auto& image : cases) got.push_back(img::LoadGuestImage(m, "\\Bad", image));
        });
        EXPECT_EQ(got, (std::vector<NTSTATUS>{STATUS_INVALID_IMAGE_FORMAT, STATUS_INVALID_IMAGE_FORMAT,
                                               STATUS_INVALID_IMAGE_FORMAT, STATUS_INVALID_IMAGE_FORMAT}));
    }
    Notified notified;
    g_notified = &notified;
    NTSTATUS loaded = STATUS_PENDING, again = STATUS_PENDING;
    ULONG cex = 0;
    OnCe(m, [&] {
        ASSERT_EQ(PsSetLoadImageNotifyRoutine(Notify), STATUS_SUCCESS);
        loaded = img::LoadGuestImage(m, "\\TestKernel", ReadImage(VLX_GUEST_TEST_KERNEL));
        again = img::LoadGuestImage(m, "\\TestKernel2", ReadImage(VLX_GUEST_TEST_KERNEL));
        (void)img::HostDriverImage(m, "VlxCeBf");
        cex = img::HostDriverImage(m, "VlxCex");
    });
    g_notified = nullptr;
    EXPECT_EQ(loaded, STATUS_SUCCESS);
    EXPECT_EQ(again, STATUS_CONFLICTING_ADDRESSES);
    ASSERT_EQ(notified.names.size(), 3u);
    EXPECT_EQ(notified.names[0], "\\TestKernel");
    EXPECT_EQ(notified.processes[0], nullptr);
    EXPECT_EQ(notified.infos[0].Properties & IMAGE_INFO_SYSTEM_MODE, IMAGE_INFO_SYSTEM_MODE);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(notified.infos[0].ImageBase), img::kGuestImagesBase);
    EXPECT_EQ(notified.infos[0].ImageSize, ReadImage(VLX_GUEST_TEST_KERNEL).size());
    EXPECT_EQ(notified.names[2], "VlxCex");
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(notified.infos[2].ImageBase), cex);

    // "\Ntoskrnl" is the first image, and every image loaded at the start lies in the 4 MB
    // below the transport's range.
    const std::vector<img::LoadedImage> images = img::LoadedImages(m);
    ASSERT_FALSE(images.empty());
    EXPECT_EQ(images[0].name, "\\Ntoskrnl");
    EXPECT_TRUE(Logged(m, "image loaded: \\Ntoskrnl at 0x80480000, "));
    for (const img::LoadedImage& image : images) {
        if (image.hostDriver) continue;
        EXPECT_GE(image.base, cex - 0x400000) << image.name;
        EXPECT_LE(image.base + image.size, cex) << image.name;
    }

    const ULONG rqrv = img::KernelExport(m, "RtlQueryRegistryValues");
    const ULONG probe = img::KernelExport(m, "ProbeForWrite");
    const ULONG swap = img::KernelExport(m, "KeSetSwapContextNotifyRoutine");
    ASSERT_NE(rqrv, 0u);
    ASSERT_LT(probe, swap);
    EXPECT_EQ(img::KernelExport(m, "NoSuchRoutine"), 0u);
    auto bytes = [&](ULONG linear, ULONG length) {
        std::vector<std::uint8_t> out(length);
        EXPECT_FALSE(Cpu(m).ReadLinear(linear, out).faulted);
        return out;
    };
    // The patch scan's pattern between ProbeForWrite and KeSetSwapContextNotifyRoutine, fed a
    // byte at a time as the scan does.
    const std::vector<std::uint8_t> patch = {0x8B, 0x44, 0x24, 0x08, 0x56, 0x85, 0xC0, 0x57, 0x74, 0x47, 0x8B,
                                             0x4C, 0x24, 0x14, 0x8B, 0x74, 0x24, 0x0C, 0x49, 0x85, 0xCE};
    std::size_t matched = 0;
    bool complete = false;
    for (std::uint8_t b : bytes(probe, swap - probe)) {
        matched = b == patch[matched] ? matched + 1 : (b == patch[0] ? 1 : 0);
        if (matched == patch.size()) {
            complete = true;
            break;
        }
    }
    EXPECT_TRUE(complete);
    // Table 1's first form, scanned over the kernel pseudo image's 256 KB (0 matches any byte).
    const std::vector<std::uint8_t> table1 = {
        0x80, 0x3D, 0, 0, 0x48, 0x80, 0, 0x53, 0x56, 0x57, 0x75, 0x20, 0x68, 0, 0, 0x48, 0x80, 0x68, 0, 0, 0x48, 0x80,
        0x68, 0, 0, 0x48, 0x80, 0x68, 0, 0, 0x48, 0x80, 0xE8, 0, 0, 0xFF, 0xFF, 0xC6, 0x05, 0, 0, 0x48, 0x80, 0x01,
        0x8B, 0x44, 0x24, 0x18, 0x85, 0xC0, 0x74, 0x08, 0x8B, 0x0D, 0, 0, 0x48, 0x80, 0x89, 0x08, 0x8B, 0x5C, 0x24, 0x14,
        0x8B, 0x15, 0, 0, 0x48, 0x80, 0x39, 0x13, 0x72, 0x77, 0xA1, 0, 0, 0x48, 0x80, 0x8B, 0x0D, 0, 0, 0x48, 0x80,
        0x8B, 0xF0, 0x0B, 0xF1, 0x74, 0x3D, 0x6A, 0x01, 0x52, 0x51, 0x50};
    ASSERT_EQ(table1.size(), 96u);
    const std::vector<std::uint8_t> kernel = bytes(rqrv, img::kKernelImageSpan);
    std::vector<ULONG> matches;
    for (ULONG p = 0; p + table1.size() <= kernel.size(); ++p) {
        bool ok = true;
        for (std::size_t i = 0; i < table1.size() && ok; ++i) ok = table1[i] == 0 || table1[i] == kernel[p + i];
        if (ok) matches.push_back(rqrv + p);
    }
    ASSERT_EQ(matches.size(), 1u);
    // Called with (buffer, length, word): the block once built, its word, and a too-small buffer.
    const ULONG buffer = kSystemBase + 0x3F000 - 0x200;
    const ULONG lengthAt = buffer + 0x100, wordAt = buffer + 0x104;
    auto put = [&](ULONG at, ULONG v) { ASSERT_FALSE(Cpu(m).WriteLinear(at, std::span(reinterpret_cast<const std::uint8_t*>(&v), 4)).faulted); };
    put(lengthAt, 4096);
    cpu::CallGuestResult r = Call(m, matches[0], {buffer, lengthAt, wordAt});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.eax, 0u);
    EXPECT_EQ(Linear32(m, lengthAt), 64u);
    EXPECT_EQ(Linear32(m, wordAt), 0x5EED1234u);
    EXPECT_EQ(bytes(buffer, 4), (std::vector<std::uint8_t>{64, 63, 62, 61}));
    put(lengthAt, 16);
    r = Call(m, matches[0], {buffer, lengthAt, 0});
    EXPECT_EQ(r.eax, static_cast<ULONG>(STATUS_BUFFER_TOO_SMALL));
    EXPECT_EQ(Linear32(m, lengthAt), 64u);

    // A host driver's routine named as an address, entered from the guest.
    const ULONG routine = img::BindDriverRoutine(m, "VlxCex", cpu::BoundKind::kCall, [](cpu::Ia32& c) {
        c.Set(cpu::kEax, 0x600D);
        (void)c.Ret(4);
    });
    ASSERT_GE(routine, cex);
    ASSERT_LT(routine, cex + img::kDriverImageBytes);
    r = Call(m, img::KernelExport(m, "add"), {0x600, 0xD});
    EXPECT_EQ(r.eax, 0x60Du);
    r = Call(m, routine, {1});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.eax, 0x600Du);
}

// Host code of the CE's kernel calls a guest routine where the guest stands: the routine's EAX
// comes back and the guest's registers, flags and halt are as they were; a routine that does not
// return within its budget answers false, the guest again as it was.
TEST_F(GuestRuntime, HostCodeCallsAGuestRoutineAndLeavesTheGuestAsItWas) {
    sim::Machine& m = StartCe();
    OnCe(m, [&] { ASSERT_EQ(img::LoadGuestImage(m, "\\TestKernel", ReadImage(VLX_GUEST_TEST_KERNEL)), STATUS_SUCCESS); });
    cpu::SimCpu& c = Cpu(m);
    const cpu::Reg regs[] = {cpu::kEax, cpu::kEcx, cpu::kEdx, cpu::kEbx, cpu::kEsp, cpu::kEbp, cpu::kEsi, cpu::kEdi};
    struct Case {
        const char* routine;
        std::vector<ULONG> args;
        ULONG budget;
        bool returns;
        ULONG eax;
    };
    for (const Case& k : {Case{"add", {0x600, 0xD}, 1000, true, 0x60D}, Case{"masked", {}, 1000, false, 0}}) {
        std::uint32_t before[8], after[8];
        std::uint32_t flags[2] = {}, eip[2] = {};
        bool halted[2] = {};
        bool ok = false;
        ULONG eax = 0;
        OnCe(m, [&] {
            for (int i = 0; i < 8; ++i) before[i] = c.Get(regs[i]);
            flags[0] = c.Eflags(), eip[0] = c.Eip(), halted[0] = c.Halted();
            ok = platform::guest::CeCallGuest(img::KernelExport(m, k.routine), k.args.data(),
                                              static_cast<ULONG>(k.args.size()), k.budget, &eax);
            for (int i = 0; i < 8; ++i) after[i] = c.Get(regs[i]);
            flags[1] = c.Eflags(), eip[1] = c.Eip(), halted[1] = c.Halted();
        });
        EXPECT_EQ(ok, k.returns) << k.routine;
        if (k.returns) {
            EXPECT_EQ(eax, k.eax) << k.routine;
        }
        for (int i = 0; i < 8; ++i) EXPECT_EQ(after[i], before[i]) << k.routine << ", register " << i;
        EXPECT_EQ(flags[1], flags[0]) << k.routine;
        EXPECT_EQ(eip[1], eip[0]) << k.routine;
        EXPECT_EQ(halted[1], halted[0]) << k.routine;
    }
    EXPECT_TRUE(m.IsRunning());
}

}  // namespace

namespace {

// ---- Determinism ----

// A CE that starts its operating system with a start image, runs a user program, takes device
// interrupts and clock ticks: what it did and the world's trace, for one seed.
struct RunRecord {
    std::uint64_t trace = 0, retired = 0;
    std::vector<std::string> log;
    friend bool operator==(const RunRecord&, const RunRecord&) = default;
};

class GuestRuntimeTrace : public GuestRuntime {
protected:
    RunRecord RunOnce(std::uint64_t seed) {
        Reseed(seed);
        OsStartOptions options;
        options.startImages.emplace_back("\\TestKernel", ReadImage(VLX_GUEST_TEST_KERNEL));
        sim::Machine& m = StartCe("CE1", 2, options);
        SetCallbackTableRegistered(m, true);
        NTSTATUS status = STATUS_PENDING;
        OnCe(m, [&] { status = StartUserProgram(m, "hello", ReadImage(VLX_GUEST_TEST_USER)); });
        EXPECT_EQ(status, STATUS_SUCCESS);
        const sim::TimeNs start = Now();
        for (int i = 1; i <= 20; ++i) {
            world().Schedule(start + i * 300 * sim::kNsPerUs, &m, [&m, i] {
                cpu::CeProcessor::Find(m)->RaiseInterrupt(static_cast<std::uint8_t>(i % 2 == 0 ? kClockVector : 0x60));
            });
        }
        RunFor(10 * sim::kNsPerMs);  // the span is the point: one run's record over the same virtual time
        RunRecord r;
        r.trace = world().TraceValue();
        r.retired = Cpu(m).Retired();
        for (const std::string& line : m.DebugLines()) {
            if (line.find("image loaded") != std::string::npos || line.find("user program") != std::string::npos) r.log.push_back(line);
        }
        EXPECT_EQ(Counts(m).clockTicks, 10u);
        return r;
    }
};

TEST_F(GuestRuntimeTrace, OneSeedOneTrace) {
    const RunRecord first = RunOnce(7);
    EXPECT_EQ(RunOnce(7), first);
    ASSERT_GE(first.log.size(), 3u);
    EXPECT_NE(first.log[0].find("image loaded: \\Ntoskrnl"), std::string::npos);
    EXPECT_NE(first.log[1].find("image loaded: \\TestKernel at 0x80400000"), std::string::npos);
}

}  // namespace
