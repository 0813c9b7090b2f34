// The CE's product HAL on a CE machine that runs its firmware model: the context block by mode
// and processors, the services, the callback table's slots, the watchdog, the time-stamp counter,
// the synchronisation words at a virtual instant, the inter-processor call and the HAL's reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "include/checksum.h"
#include "include/ids.h"
#include "include/status.h"
#include "include/syserr.h"
#include "include/wire.h"
#include "platform/cpu/ce_processor.h"
#include "platform/hal/dp_lists.h"
#include "platform/hal/vlxhal.h"
#include "platform/nt/guest_runtime.h"
#include "platform/nt/kernel_state.h"
#include "sim/cemodel/tests/ce_fixture.h"

namespace {

using namespace cemodeltest;
namespace hal = platform::hal;
namespace guest = platform::guest;
using platform::kernel::TheMachine;
using platform::kernel::TheProcessor;

// What the test's callback table and routines saw, kept with the CE machine across its boots.
struct Seen final : sim::Attachment {
    std::vector<ULONG> calls;  // slot numbers, in order
    ULONG increment = 0;
    std::vector<std::uint8_t> relayed;  // slot 2's last body
    ULONG relays = 0;
    bool watchdogFired = false;
    KIRQL watchdogIrql = 0;
    ULONG ranOn = 0;  // bit n: the inter-processor routine ran on processor n
};
Seen& Log() { return TheMachine().Hardware<Seen>(); }

ULONG Slot1() {
    Log().calls.push_back(1);
    return Log().increment;
}
BOOLEAN Slot2(PVOID body, ULONG) {
    Seen& s = Log();
    s.calls.push_back(2);
    const auto* b = static_cast<const std::uint8_t*>(body);
    s.relayed.assign(b, b + SyserrRecord::kSize);
    ++s.relays;
    return TRUE;
}
NTSTATUS Slot8() {
    Log().calls.push_back(8);
    return STATUS_SUCCESS;
}
constexpr ULONGLONG kVirtualStamp = 123'456'789, kVirtualFrequency = 5'000'000;
ULONGLONG Slot10(ULONGLONG* frequency) {
    Log().calls.push_back(10);
    if (frequency != nullptr) *frequency = kVirtualFrequency;
    return kVirtualStamp;
}
ULONG Slot14(ULONG increment) {
    Log().calls.push_back(14);
    Log().increment = increment;
    return increment;
}
// Every slot the HAL must leave alone.
void Untouched() { Log().calls.push_back(99); }

hal::CexHalCallbackTable TestTable() {
    hal::CexHalCallbackTable t;
    for (PVOID& slot : t.Slot) slot = reinterpret_cast<PVOID>(&Untouched);
    t.Slot[1] = reinterpret_cast<PVOID>(&Slot1);
    t.Slot[2] = reinterpret_cast<PVOID>(&Slot2);
    t.Slot[8] = reinterpret_cast<PVOID>(&Slot8);
    t.Slot[10] = reinterpret_cast<PVOID>(&Slot10);
    t.Slot[14] = reinterpret_cast<PVOID>(&Slot14);
    return t;
}

class ProductHal : public CeModelSystem {
protected:
    explicit ProductHal(std::uint64_t seed = 1) : CeModelSystem(seed) {}

    // CE1 with its firmware model, its settings from `prepare`, and its HAL started.
    void StartCe(const std::function<void(cemodel::CeModel&)>& prepare = {}) {
        BuildSystem(1, [&](cemodel::CeModel& m) {
            if (prepare) prepare(m);
        });
        OnCe([] { ASSERT_EQ(hal::StartCeHal(), STATUS_SUCCESS); });
    }
    static void Set(cemodel::CeModel& m, const char* name, const std::string& value) {
        std::string error;
        ASSERT_TRUE(m.Set(name, value, error)) << name << ": " << error;
    }
    void OnCe(const std::function<void()>& body) { On(ce_[1], body); }
    sim::Machine& Ce() { return *ce_[1].machine; }
    ULONG Physical(ULONG address) { return Ce().physicalMemory()->Read32(address); }
    ULONG BlockWord(ULONG offset) { return Physical(hal::kContextBlockPhysical + offset); }
};

// ---- The context block by mode, processors and memory ------------------------------------------

struct BlockCase {
    const char* mode;
    ULONG processors;
    ULONG memoryKb;
    ULONG speedMhz;
    ULONG modeWord;
    NTSTATUS qiMode;
};

class ContextBlock : public ProductHal, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(ContextBlock, HoldsTheCesModeProcessorsAndAreas) {
    const BlockCase& c = GetParam();
    StartCe([&](cemodel::CeModel& m) {
        Set(m, "Mode", c.mode);
        Set(m, "ProcessorCount", std::to_string(c.processors));
        Set(m, "MemorySizeKb", std::to_string(c.memoryKb));
        Set(m, "ProcessorSpeed", std::to_string(c.speedMhz));
    });
    const ULONG mask = (1u << c.processors) - 1;
    EXPECT_EQ(BlockWord(hal::kCtxTrampolineDirectory), hal::kTrampolineDirectoryPhysical);
    EXPECT_EQ(BlockWord(hal::kCtxProcessorMask), mask);
    EXPECT_EQ(BlockWord(hal::kCtxMode), c.modeWord);  // bits 4 and 5 clear
    EXPECT_EQ(BlockWord(hal::kCtxLowMemoryPhysical), hal::kLowMemoryPhysical);
    EXPECT_EQ(BlockWord(hal::kCtxLowMemoryLinear), 0x80000000u + hal::kLowMemoryPhysical);
    EXPECT_EQ(BlockWord(hal::kCtxSecondArea), 0x80000000u + hal::kSecondAreaPhysical);
    EXPECT_EQ(BlockWord(hal::kCtxClockCarry), 0u);
    // The processor table: one entry per processor by number, then 0.
    const ULONG table = BlockWord(hal::kCtxProcessorTable) - 0x80000000u;
    for (ULONG n = 0; n < c.processors; ++n) EXPECT_NE(Physical(table + 4 * n), 0u) << n;
    EXPECT_EQ(Physical(table + 4 * c.processors), 0u);
    // The trampoline's directory maps the low-memory area one to one, and at its linear address.
    const ULONG directory = BlockWord(hal::kCtxTrampolineDirectory);
    for (ULONG linear : {hal::kLowMemoryPhysical, 0x80000000u + hal::kLowMemoryPhysical, 0x80000000u + hal::kSecondAreaPhysical}) {
        const ULONG pde = Physical(directory + (linear >> 22) * 4);
        ASSERT_EQ(pde & 1u, 1u) << std::hex << linear;
        const ULONG pte = Physical((pde & ~0xFFFu) + ((linear >> 12) & 0x3FF) * 4);
        EXPECT_EQ(pte & ~0xFFFu, linear & 0x000FF000u) << std::hex << linear;
        EXPECT_EQ(pte & 1u, 1u);
        // Laid out accessed and dirty: a walk through them writes nothing into the CE's memory.
        EXPECT_EQ(pde & 0x20u, 0x20u) << std::hex << linear;
        EXPECT_EQ(pte & 0x60u, 0x60u) << std::hex << linear;
    }
    // What a driver sees through the HAL is the same block.
    OnCe([&] {
        const PUCHAR block = HalVlxGetContextBlock();
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(wire::LoadU32(block + hal::kCtxProcessorMask), mask);
        EXPECT_EQ(static_cast<ULONG>(HalVlxSetQiMode()), static_cast<ULONG>(c.qiMode));
        EXPECT_EQ(HalVlxGetMaxMemoryPage(), c.memoryKb / 4 - 1);
    });
    // Lockstep: a time-stamp read outside ring 0 faults.
    const bool tsd = (cpu::CeProcessor::Find(Ce())->cpu().Cr(4) & cpu::kCr4Tsd) != 0;
    EXPECT_EQ(tsd, c.modeWord != 0);
    char line[200];
    std::snprintf(line, sizeof line,
                  "HalVlx: mode=0x%X processors=0x%X highest-page=%u clock-hz=%u000000 low-memory=0x13000 "
                  "second-area=0x80014000 boot-options=\"\"",
                  c.modeWord, mask, c.memoryKb / 4 - 1, c.speedMhz);
    EXPECT_EQ(DebugLinesWith(1, line), 1u) << line;
}

INSTANTIATE_TEST_SUITE_P(ByModeAndProcessors, ContextBlock,
                         ::testing::Values(BlockCase{"ordinary", 2, 32768, 500, 0, STATUS_SUCCESS},
                                           BlockCase{"ordinary", 4, 16384, 1000, 0, STATUS_SUCCESS},
                                           BlockCase{"single", 1, 32768, 500, 1, STATUS_SUCCESS},
                                           BlockCase{"dual", 2, 32768, 500, 2, STATUS_SUCCESS},
                                           BlockCase{"dual", 1, 32768, 500, 2, STATUS_VLX_HAL_ONE_PROCESSOR_STARTED}));

// The HAL's pages lie below 1 MB, page aligned, clear of 0x800-0xFFF, the boot sector, the
// configuration tree, the system page directory and the platform module's area.
TEST(ProductHalLayout, ItsPagesLieClearOfTheOthersInLowMemory) {
    const ULONG pages[] = {hal::kContextBlockPhysical, hal::kTrampolineDirectoryPhysical, hal::kTrampolineTablePhysical,
                           hal::kLowMemoryPhysical, hal::kSecondAreaPhysical, hal::kHalStatePhysical};
    const std::pair<ULONG, ULONG> others[] = {{0x800, 0x1000}, {0x7C00, 0x8800}, {0x20000, 0x21000}, {0x30000, 0x31000}, {0x90000, 0xA0000}};
    for (ULONG page : pages) {
        EXPECT_EQ(page % 4096, 0u);
        EXPECT_LT(page + 4096, 0x100000u);
        EXPECT_LE(page + 4096, hal::kHalPagesEnd);
        for (const auto& [begin, end] : others) EXPECT_TRUE(page + 4096 <= begin || page >= end) << std::hex << page;
    }
}

// ---- The services ------------------------------------------------------------------------------

TEST_F(ProductHal, ServicesAnswerFromTheFirmwaresSettingsAndTheirOwnCopies) {
    StartCe([](cemodel::CeModel& m) {
        Set(m, "BootOptions", "CEXFIST QIFLAGS=1F BASEVIDEO CEXFLAGS=");
        Set(m, "QiDebugFlags", "0x140");
    });
    EXPECT_EQ(DebugLinesWith(1, "boot-options=\"CEXFIST QIFLAGS=1F BASEVIDEO CEXFLAGS=\""), 1u);
    OnCe([] {
        const struct {
            const char* name;
            ULONG present;
            const char* value;
        } cases[] = {
            {"CEXFIST", 1, ""}, {"qiflags", 1, "1F"}, {"BaseVideo", 1, ""}, {"CEXFLAGS", 1, ""},
            {"SYNCHOVERRIDE", 0, nullptr}, {"QIFLAG", 0, nullptr}, {"QIFLAGS=1F", 0, nullptr}, {"", 0, nullptr},
        };
        for (const auto& c : cases) {
            PCHAR value = nullptr;
            EXPECT_EQ(HalVlxGetFlexBootQualifier(c.name, &value), c.present) << c.name;
            if (c.value == nullptr) {
                EXPECT_EQ(value, nullptr) << c.name;
            } else {
                ASSERT_NE(value, nullptr) << c.name;
                EXPECT_STREQ(value, c.value) << c.name;
            }
        }
        EXPECT_EQ(HalVlxGetFlexBootQualifier("CEXFIST", nullptr), 1u);
        EXPECT_EQ(HalVlxGetFlexBootQualifier(nullptr, nullptr), 0u);

        const PULONG flags = HalVlxGetQiDebugParms();
        ASSERT_NE(flags, nullptr);
        EXPECT_EQ(*flags, 0x140u);
        EXPECT_EQ(HalVlxGetMaxMemoryPage(), 8191u);  // 32 MB

        ComponentVersionRecord record;
        HalVlxGetHalRevisionInfo(&record);
        EXPECT_EQ(record.componentId, COMPONENT_ID_HALX86);
        EXPECT_EQ(record.Name(), u"halvlx");
        EXPECT_EQ(record.version, VersionStamp::Product(4, 0, 159));

        EXPECT_EQ(HalVlxGetScsiContext(), nullptr);
        int context = 0;
        HalVlxStoreScsiContext(&context);
        EXPECT_EQ(HalVlxGetScsiContext(), &context);

        ULONG small[9] = {35}, enough[9] = {36};
        EXPECT_EQ(HalVlxSetPlatformCallbacks(small), 0u);
        EXPECT_NE(HalVlxSetPlatformCallbacks(enough), 0u);
        EXPECT_EQ(HalVlxSetPlatformCallbacks(nullptr), 0u);

        ULONG pci[4] = {};
        EXPECT_NE(HalVlxGetPciDev(HAL_VLX_PCI_ZIC, pci), 0u);  // the CE's card
        EXPECT_EQ(pci[0], static_cast<ULONG>(zic::kVendorId));
        // Processor 1's connection is for dual-processor lockstep only.
        EXPECT_EQ(HalVlxDpConnectInterrupt(reinterpret_cast<PVOID>(&Slot8), 0x35, 2, 0), STATUS_NOT_SUPPORTED);
        HalVlxInitSlaveDebugPort();
        EXPECT_EQ(hal::StartCeHal(), STATUS_INVALID_DEVICE_STATE);
    });
    EXPECT_EQ(DebugLinesWith(1, "HalVlx: slave debug port"), 1u);
}

// The synchronisation words are the firmware's at each call: a change at a virtual instant (as
// `--at TIME:model.SynchRefuse=...` makes) is what the next call reads.
TEST_F(ProductHal, SynchStatusReadsTheSettingAtEachCall) {
    StartCe();
    ULONG words[3] = {9, 9, 9};
    OnCe([&] { HalVlxSynchStatus(words); });
    EXPECT_EQ(std::vector<ULONG>(words, words + 3), (std::vector<ULONG>{0, 0, 0}));
    bool changed = false;
    world().Schedule(Now() + 250 * sim::kNsPerMs, nullptr, [&] {
        std::string error;
        changed = models_[1]->Set("SynchRefuse", "1,0x20,3", error);
    });
    ASSERT_TRUE(RunUntil([&] { return changed; }));
    OnCe([&] { HalVlxSynchStatus(words); });
    EXPECT_EQ(std::vector<ULONG>(words, words + 3), (std::vector<ULONG>{1, 0x20, 3}));
}

// Without a start the HAL serves nothing: a driver that asks is a fault of its CE.
TEST_F(ProductHal, ACallBeforeTheHalStartsBugChecksTheCe) {
    BuildSystem(1);
    OnCe([] { EXPECT_EQ(HalVlxGetContextBlock(), nullptr); });
    Spawn(Ce(), 12, [] { HalVlxSetQiMode(); });
    ASSERT_TRUE(RunUntilStopped(Ce()));
    ASSERT_TRUE(Ce().LastBugCheck().has_value());
    EXPECT_EQ(Ce().LastBugCheck()->code, hal::HAL_INITIALIZATION_FAILED);
    EXPECT_EQ(Ce().LastBugCheck()->parameters[0], static_cast<ULONG_PTR>(hal::HalCall::NotStarted));
}

// Outside dual-processor lockstep processor 1 serves nothing: a driver that asks is a fault of its CE.
TEST_F(ProductHal, ProcessorOnesServicesOutsideDualModeBugCheckTheCeNamingTheCall) {
    StartCe();
    Spawn(Ce(), 12, [] { HalVlxDpGetP1Stats(nullptr); });
    ASSERT_TRUE(RunUntilStopped(Ce()));
    EXPECT_EQ(Ce().LastBugCheck()->parameters[0], static_cast<ULONG_PTR>(hal::HalCall::DpGetP1Stats));
    EXPECT_EQ(DebugLinesWith(1, "HalVlxDpGetP1Stats cannot be served"), 1u);
}

// ---- Processor 1 in dual-processor lockstep --------------------------------------------------------

struct Processor1Seen final : sim::Attachment {
    std::vector<ULONG> dpcOn;  // the processor each DPC ran on
    std::vector<std::pair<PVOID, PVOID>> values;
    std::vector<ULONG> isrOn;
    std::vector<ULONG> threadOn;
    std::vector<sim::TimeNs> dpcAt;  // processor 1's time as each DPC began
};
Processor1Seen& P1Log() { return TheMachine().Hardware<Processor1Seen>(); }

void RecordDpc(KDPC*, PVOID, PVOID first, PVOID second) {
    P1Log().dpcOn.push_back(KeGetCurrentProcessorNumber());
    P1Log().values.emplace_back(first, second);
    P1Log().dpcAt.push_back(TheProcessor().time);
}
void BusyDpc(KDPC*, PVOID, PVOID, PVOID) { KeStallExecutionProcessor(1000); }
BOOLEAN RecordIsr(PKINTERRUPT, PVOID) {
    P1Log().isrOn.push_back(KeGetCurrentProcessorNumber());
    return TRUE;
}

class DualHal : public ProductHal {
protected:
    explicit DualHal(std::uint64_t seed = 1) : ProductHal(seed) {}
    void StartDual() {
        StartCe([](cemodel::CeModel& m) {
            Set(m, "Mode", "dual");
            Set(m, "ProcessorCount", "2");
        });
    }
};

// From the HAL's start processor 1 runs no thread of the CE: every thread runs on processor 0.
TEST_F(DualHal, ProcessorOneRunsNoThread) {
    StartDual();
    EXPECT_TRUE(Ce().processor(1).noThreads);
    EXPECT_EQ(DebugLinesWith(1, "HalVlx: processor 1 taken from the kernel"), 1u);
    int done = 0;
    for (int i = 0; i < 6; ++i) {
        Spawn(Ce(), 12, [&] {
            for (int step = 0; step < 20; ++step) {
                P1Log().threadOn.push_back(KeGetCurrentProcessorNumber());
                KeStallExecutionProcessor(5);
            }
            ++done;
        });
    }
    ASSERT_TRUE(RunUntil([&] { return done == 6; }));
    const auto& on = Ce().Hardware<Processor1Seen>().threadOn;
    EXPECT_EQ(std::count(on.begin(), on.end(), 0u), static_cast<std::ptrdiff_t>(on.size()));
}

// A DPC queued with the service runs on processor 1 with the two values as its third and fourth
// arguments, once however often it is queued before it runs, at processor 1's cost.
TEST_F(DualHal, ADpcRunsOnProcessorOneWithItsTwoValues) {
    StartDual();
    KDPC* dpc = nullptr;
    OnCe([&] {
        // Processor 1 busy with a first DPC, so that the second is still queued when asked again.
        auto* busy = static_cast<KDPC*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KDPC), PoolTag("tDpH")));
        KeInitializeDpc(busy, &BusyDpc, nullptr);
        dpc = static_cast<KDPC*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KDPC), PoolTag("tDpH")));
        KeInitializeDpc(dpc, &RecordDpc, nullptr);
        EXPECT_TRUE(HalVlxDpInsertQueueDpc(busy, nullptr, nullptr));
        EXPECT_TRUE(HalVlxDpInsertQueueDpc(dpc, reinterpret_cast<PVOID>(7), reinterpret_cast<PVOID>(9)));
        EXPECT_FALSE(HalVlxDpInsertQueueDpc(dpc, reinterpret_cast<PVOID>(1), reinterpret_cast<PVOID>(2)));
    });
    const Processor1Seen& seen = Ce().Hardware<Processor1Seen>();
    ASSERT_TRUE(RunUntil([&] { return seen.dpcOn.size() == 1; }));
    EXPECT_EQ(seen.dpcOn[0], 1u);
    EXPECT_EQ(seen.values[0], std::make_pair(reinterpret_cast<PVOID>(7), reinterpret_cast<PVOID>(9)));
    // Queued again once it ran.
    OnCe([&] { EXPECT_TRUE(HalVlxDpInsertQueueDpc(dpc, reinterpret_cast<PVOID>(3), nullptr)); });
    ASSERT_TRUE(RunUntil([&] { return seen.dpcOn.size() == 2; }));
    EXPECT_EQ(seen.values[1].first, reinterpret_cast<PVOID>(3));
    const hal::DpProcessor1Activity a = hal::DpActivity(Ce());
    EXPECT_EQ(a.dpcs, 3u);
    EXPECT_EQ(a.refused, 1u);
    EXPECT_GE(a.busyNs, 3 * hal::kDpWorkNs);
    EXPECT_LE(a.busyNs, 3 * (hal::kDpWorkNs + hal::kDpWorkJitterNs));
}

// The connected routine runs on processor 1 whenever its line interrupts; the connection's
// refusals.
TEST_F(DualHal, TheConnectedRoutineRunsOnProcessorOne) {
    StartDual();
    constexpr ULONG kVector = 0x35;
    OnCe([&] {
        const PVOID isr = reinterpret_cast<PVOID>(&RecordIsr);
        EXPECT_EQ(HalVlxDpConnectInterrupt(nullptr, kVector, 2, 0), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(HalVlxDpConnectInterrupt(isr, kVector, 1, 0), STATUS_INVALID_PARAMETER);  // processor 0
        EXPECT_EQ(HalVlxDpConnectInterrupt(isr, kVector, 2, 2), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(HalVlxDpConnectInterrupt(isr, 0x10, 2, 0), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(HalVlxDpConnectInterrupt(isr, kVector, 2, 0), STATUS_SUCCESS);
        EXPECT_EQ(HalVlxDpConnectInterrupt(isr, kVector, 2, 0), STATUS_INVALID_DEVICE_STATE);
    });
    const Processor1Seen& seen = Ce().Hardware<Processor1Seen>();
    for (int i = 1; i <= 3; ++i) {
        world().ScheduleAfter(sim::kNsPerMs, &Ce(), [this] { platform::AssertInterrupt(Ce(), kVector); });
        ASSERT_TRUE(RunUntil([&] { return seen.isrOn.size() == static_cast<std::size_t>(i); }));
    }
    EXPECT_EQ(std::count(seen.isrOn.begin(), seen.isrOn.end(), 1u), 3);
    EXPECT_EQ(hal::DpActivity(Ce()).interrupts, 3u);
}

// The statistics record: filled only for a caller that set its size; it counts what processor 0
// asked of processor 1, the same on both CEs of a pair.
TEST_F(DualHal, TheStatisticsRecordCountsWhatProcessorZeroAsked) {
    StartDual();
    ULONG record[11] = {};
    ULONG wrongSize[11] = {40, 5, 5};
    OnCe([&] {
        auto* dpc = static_cast<KDPC*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KDPC), PoolTag("tDpH")));
        KeInitializeDpc(dpc, &RecordDpc, nullptr);
        HalVlxDpInsertQueueDpc(dpc, nullptr, nullptr);
        auto* list = static_cast<LIST_ENTRY*>(ExAllocatePoolWithTag(NonPagedPool, 3 * sizeof(LIST_ENTRY), PoolTag("tDpH")));
        auto* lock = static_cast<KSPIN_LOCK*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KSPIN_LOCK), PoolTag("tDpH")));
        KeInitializeSpinLock(lock);
        InitializeListHead(&list[0]);
        HalVlxDpInterlockedInsertTailList(&list[0], &list[1], lock);
        HalVlxDpInterlockedInsertHeadList(&list[0], &list[2], lock);
        HalVlxDpInterlockedRemoveHeadList(&list[0], lock);
        HalVlxDpGetP1Stats(wrongSize);
        record[0] = hal::kDpP1StatsBytes;
        HalVlxDpGetP1Stats(record);
    });
    EXPECT_EQ(std::vector<ULONG>(wrongSize, wrongSize + 3), (std::vector<ULONG>{40, 5, 5})) << "left as it was";
    EXPECT_EQ(std::vector<ULONG>(record, record + 11), (std::vector<ULONG>{44, 1, 0, 2, 1, 0, 0, 0, 0, 0, 0}));
}

// The list services give processor 0 (a thread) and processor 1 (a DPC queued by the service)
// one list without a lock of their own: no entry is lost or doubled, under several seeds.
class DualHalRace : public DualHal, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    DualHalRace() : DualHal(GetParam()) {}
};

constexpr int kRaceItems = 48;
struct RaceItem {
    LIST_ENTRY links;
    ULONG number;
};
struct RaceShared {
    LIST_ENTRY head;
    KSPIN_LOCK lock;
    RaceItem items[kRaceItems];
    ULONG lastSide;
    ULONG alternations;
};
struct RaceSide {
    RaceShared* shared = nullptr;
    int first = 0;
    std::vector<ULONG> held;
    ULONG onProcessor = 99;
    bool done = false;
};

void RaceWork(RaceSide& w) {
    w.onProcessor = KeGetCurrentProcessorNumber();
    for (int i = 0; i < kRaceItems / 2; ++i) w.held.push_back(static_cast<ULONG>(w.first + i));
    for (int round = 0; round < 300; ++round) {
        if (!w.held.empty() && (round % 3 != 2 || w.held.size() > kRaceItems / 4)) {
            RaceItem& item = w.shared->items[w.held.back()];
            w.held.pop_back();
            (round % 4 < 2 ? HalVlxDpInterlockedInsertTailList : HalVlxDpInterlockedInsertHeadList)(
                &w.shared->head, &item.links, &w.shared->lock);
        } else if (PLIST_ENTRY e = HalVlxDpInterlockedRemoveHeadList(&w.shared->head, &w.shared->lock)) {
            w.held.push_back(CONTAINING_RECORD(e, RaceItem, links)->number);
        }
        const ULONG side = w.onProcessor + 1;
        if (w.shared->lastSide != side) ++w.shared->alternations;
        w.shared->lastSide = side;
        KeStallExecutionProcessor(1 + round % 3);
    }
    w.done = true;
}

void RaceDpc(KDPC*, PVOID context, PVOID, PVOID) { RaceWork(*static_cast<RaceSide*>(context)); }

TEST_P(DualHalRace, ProcessorOneAndZeroLoseAndDoubleNoEntry) {
    StartDual();
    RaceShared* shared = nullptr;
    KDPC* dpc = nullptr;
    RaceSide p0, p1;
    OnCe([&] {
        shared = static_cast<RaceShared*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(RaceShared), PoolTag("tDpH")));
        InitializeListHead(&shared->head);
        KeInitializeSpinLock(&shared->lock);
        for (int i = 0; i < kRaceItems; ++i) shared->items[i].number = static_cast<ULONG>(i);
        shared->lastSide = 0;
        shared->alternations = 0;
        dpc = static_cast<KDPC*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KDPC), PoolTag("tDpH")));
        KeInitializeDpc(dpc, &RaceDpc, &p1);
    });
    p0.shared = p1.shared = shared;
    p0.first = kRaceItems / 2;
    Spawn(Ce(), 12, [&] {
        HalVlxDpInsertQueueDpc(dpc, nullptr, nullptr);
        RaceWork(p0);
    });
    ASSERT_TRUE(RunUntil([&] { return p0.done && p1.done; }, 10 * sim::kNsPerSec));
    EXPECT_EQ(p0.onProcessor, 0u);
    EXPECT_EQ(p1.onProcessor, 1u);
    std::multiset<ULONG> all(p0.held.begin(), p0.held.end());
    all.insert(p1.held.begin(), p1.held.end());
    OnCe([&] {
        std::size_t onList = 0;
        PLIST_ENTRY prev = &shared->head;
        for (PLIST_ENTRY e = ListFlink(&shared->head); e != &shared->head && onList <= kRaceItems; e = ListFlink(e), ++onList) {
            EXPECT_EQ(ListBlink(e), prev);
            all.insert(CONTAINING_RECORD(e, RaceItem, links)->number);
            prev = e;
        }
        EXPECT_EQ(ListBlink(&shared->head), prev);
    });
    std::multiset<ULONG> expected;
    for (int i = 0; i < kRaceItems; ++i) expected.insert(static_cast<ULONG>(i));
    EXPECT_EQ(all, expected);
    EXPECT_GT(shared->alternations, 20u) << "the two processors' calls interleaved";
}

INSTANTIATE_TEST_SUITE_P(Seeds, DualHalRace, ::testing::Values(1u, 2u, 5u, 9u, 13u));

// ---- Time: the watchdog, the time-stamp counter, the stall -------------------------------------

void Watchdog() {
    Log().watchdogFired = true;
    Log().watchdogIrql = KeGetCurrentIrql();
}

TEST_F(ProductHal, AWatchdogFiresAtDispatchLevelUnlessCancelled) {
    StartCe();
    // Cancelled: a kernel timer due well after the time-out marks the instant to look.
    KTIMER marker;
    OnCe([&] {
        ASSERT_EQ(HalVlxStartWatchdogTimer(10, &Watchdog), STATUS_SUCCESS);
        HalVlxCancelWatchdogTimer(0);
        KeInitializeTimer(&marker);
        KeSetTimer(&marker, Ms(30), nullptr);
    });
    ASSERT_TRUE(RunUntil([&] { return KeReadStateTimer(&marker) != 0; }));
    EXPECT_FALSE(Ce().Hardware<Seen>().watchdogFired);
    // Uncancelled.
    sim::TimeNs started = 0;
    OnCe([&] {
        started = Now();
        ASSERT_EQ(HalVlxStartWatchdogTimer(10, &Watchdog), STATUS_SUCCESS);
        EXPECT_EQ(HalVlxStartWatchdogTimer(0, &Watchdog), STATUS_INVALID_PARAMETER);
    });
    // The armed watchdog is the machine's own: the HAL's page in the CE's memory, which a
    // snapshot carries to a joining CE, names no object of this machine's by its host address.
    {
        const auto* page = reinterpret_cast<const std::uint8_t*>(platform::hal::StartedHal(Ce()));
        ASSERT_NE(page, nullptr);
        const sim::Machine* self = &Ce();
        for (std::size_t at = 0; at + sizeof self <= sizeof(platform::hal::VlxHalState); at += alignof(void*)) {
            const sim::Machine* word = nullptr;
            std::memcpy(&word, page + at, sizeof word);
            EXPECT_NE(word, self) << "the machine's address at offset " << at;
        }
    }
    ASSERT_TRUE(RunUntil([&] { return Ce().Hardware<Seen>().watchdogFired; }));
    EXPECT_GE(Now(), started + 10 * sim::kNsPerMs);
    EXPECT_EQ(Ce().Hardware<Seen>().watchdogIrql, DISPATCH_LEVEL);
}

TEST_F(ProductHal, TheTimeStampCounterGoesOnFromTheValueSetAtItsRate) {
    StartCe();  // 500 MHz
    OnCe([&] {
        cpu::SimCpu& c = cpu::CeProcessor::Find(TheMachine())->cpu();
        constexpr ULONGLONG kSet = 1'000'000'000'000ULL;
        HalVlxSetPerformanceCounter(kSet);
        const ULONGLONG first = c.Tsc();
        EXPECT_GE(first, kSet);
        EXPECT_LT(first, kSet + 500'000);  // within a microsecond of the set
        // A stall is charged to the calling processor, and the counter moves with it.
        sim::Processor& self = TheProcessor();
        const sim::TimeNs before = self.time;
        KeStallExecutionProcessor(1000);
        EXPECT_GE(self.time - before, 1000 * sim::kNsPerUs);
        if (self.number == 0) {
            const ULONGLONG moved = c.Tsc() - first;
            EXPECT_GE(moved, 500'000u);
            EXPECT_LT(moved, 600'000u);
        }
    });
}

// ---- The callback table ------------------------------------------------------------------------

struct TableCase {
    const char* mode;
    std::vector<ULONG> atRegistration;  // the slots the HAL calls, in order
    bool virtualCounter;
};

class CallbackTable : public ProductHal, public ::testing::WithParamInterface<TableCase> {};

TEST_P(CallbackTable, TheHalCallsItsSlotsByMode) {
    const TableCase& c = GetParam();
    StartCe([&](cemodel::CeModel& m) { Set(m, "Mode", c.mode); });
    OnCe([&] {
        const LARGE_INTEGER before = KeQueryPerformanceCounter(nullptr);
        EXPECT_NE(static_cast<ULONGLONG>(before.QuadPart), kVirtualStamp);  // no table yet
        EXPECT_EQ(HalVlxRegisterCbt(nullptr, 0), STATUS_INVALID_PARAMETER);
        hal::CexHalCallbackTable table = TestTable();
        ASSERT_EQ(HalVlxRegisterCbt(&table, 0), STATUS_SUCCESS);
        table.Slot.fill(nullptr);  // the HAL keeps its own copy
        EXPECT_EQ(Log().calls, c.atRegistration);
        if (!c.atRegistration.empty()) {
            EXPECT_EQ(Log().increment, sim::Machine::kTimeIncrement);
        }
        EXPECT_EQ(HalVlxRegisterCbt(&table, 0), STATUS_INVALID_DEVICE_STATE);
        Log().calls.clear();
        LARGE_INTEGER frequency;
        const LARGE_INTEGER value = KeQueryPerformanceCounter(&frequency);
        if (c.virtualCounter) {
            EXPECT_EQ(static_cast<ULONGLONG>(value.QuadPart), kVirtualStamp);
            EXPECT_EQ(static_cast<ULONGLONG>(frequency.QuadPart), kVirtualFrequency);
            EXPECT_EQ(Log().calls, (std::vector<ULONG>{10}));
        } else {
            EXPECT_EQ(frequency.QuadPart, kPerformanceFrequency);
            EXPECT_TRUE(Log().calls.empty());
        }
    });
}

INSTANTIATE_TEST_SUITE_P(ByMode, CallbackTable,
                         ::testing::Values(TableCase{"ordinary", {}, false}, TableCase{"single", {14, 1, 8}, true},
                                           TableCase{"dual", {14, 1, 8}, true}));

// ---- The HAL's reset ---------------------------------------------------------------------------

struct ResetCase {
    const char* mode;
    bool registered;
    FIRMWARE_REENTRY routine;
    bool relayed;
};

class HalReset : public ProductHal, public ::testing::WithParamInterface<ResetCase> {};

// A lockstep CE with its table registered relays HAL_RESET through slot 2 before it restarts;
// every CE then restarts as its firmware restarts it on a reset: card reset, power-on after
// RestartTime, waiting to be booted (RunningIops holds for the machine's power-on only).
TEST_P(HalReset, ALockstepCeReportsItsRestartThroughSlotTwo) {
    const ResetCase& c = GetParam();
    StartCe([&](cemodel::CeModel& m) {
        Set(m, "Mode", c.mode);
        Set(m, "RestartTime", "200ms");
        Set(m, "RunningIops", "1");
    });
    StartIop(1);
    ASSERT_TRUE(RunUntil([&] { return Fw(1).LinkIsUp(1); }));
    ASSERT_EQ(Fw(1).phase(), cemodel::Phase::Running);
    if (c.registered) {
        OnCe([] {
            const hal::CexHalCallbackTable table = TestTable();
            ASSERT_EQ(HalVlxRegisterCbt(&table, 0), STATUS_SUCCESS);
        });
    }
    EXPECT_EQ(ce_[1].card->PortState(1), zic::PORT_ACTIVE);
    const FIRMWARE_REENTRY routine = c.routine;
    Spawn(Ce(), 12, [routine] { HalReturnToFirmware(routine); });
    ASSERT_TRUE(RunUntil([&] { return Ce().LastStopCause() == sim::StopCause::Restart; }));
    const sim::TimeNs stopped = Now();
    const auto& timeline = world().Timeline();
    EXPECT_TRUE(std::any_of(timeline.begin(), timeline.end(), [](const sim::TimelineEntry& e) {
        return e.machine == "CE1" && e.text.find("restarted by its own request") != std::string::npos;
    }));
    const Seen& seen = Ce().Hardware<Seen>();
    EXPECT_EQ(seen.relays, c.relayed ? 1u : 0u);
    EXPECT_EQ(DebugLinesWith(1, "HalVlx: HAL_RESET routine=" + std::to_string(routine) + " relayed"), c.relayed ? 1u : 0u);
    if (c.relayed) {
        ASSERT_EQ(seen.relayed.size(), SyserrRecord::kSize);
        EXPECT_TRUE(ZeroSumValid(seen.relayed));
        EXPECT_EQ(wire::LoadU16(seen.relayed.data() + 4), HAL_RESET);
        EXPECT_EQ(wire::LoadU32(seen.relayed.data() + 8), static_cast<ULONG>(routine));
    }
    EXPECT_TRUE(std::find(seen.calls.begin(), seen.calls.end(), 99u) == seen.calls.end());
    // The CE's card was reset at once; the CE comes back waiting to be booted.
    EXPECT_NE(ce_[1].card->PortState(1), zic::PORT_ACTIVE);
    ASSERT_TRUE(RunUntil([&] { return models_[1]->firmware() != nullptr && Fw(1).phase() == cemodel::Phase::Waiting; }));
    EXPECT_GE(Now(), stopped + 200 * sim::kNsPerMs);
    EXPECT_EQ(Fw(1).iopSet(), 0u);
    EXPECT_FALSE(hal::OperatingSystemRuns(Ce()));  // the power-on cleared the HAL's state
}

INSTANTIATE_TEST_SUITE_P(ByModeAndRegistration, HalReset,
                         ::testing::Values(ResetCase{"single", true, HalRestartRoutine, true},
                                           ResetCase{"dual", true, HalRebootRoutine, true},
                                           ResetCase{"single", false, HalRestartRoutine, false},
                                           ResetCase{"ordinary", true, HalRestartRoutine, false}));

// ---- Calls on other processors -----------------------------------------------------------------

void MarkProcessor(ULONG) {
    Log().ranOn |= 1u << KeGetCurrentProcessorNumber();
}

class CallProcessors : public ProductHal, public ::testing::WithParamInterface<int> {
protected:
    CallProcessors() : ProductHal(static_cast<std::uint64_t>(GetParam())) {}
};

// The routine has run on every processor of the mask when the call returns, whichever processor
// calls and however the two interleave.
TEST_P(CallProcessors, ReturnsWhenEveryProcessorOfTheMaskHasRunTheRoutine) {
    StartCe();  // two processors
    for (KAFFINITY mask : {KAFFINITY{3}, KAFFINITY{2}, KAFFINITY{1}}) {
        ULONG seen = 0;
        OnCe([&] {
            Log().ranOn = 0;
            HalVlxCallProcessors(&MarkProcessor, 0, mask);
            seen = Log().ranOn;
        });
        EXPECT_EQ(seen, static_cast<ULONG>(mask));
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, CallProcessors, ::testing::Values(1, 2, 3));

// ---- The adapter library's clock calibration on a CE -------------------------------------------

// The library calibrates the card's 1 ms (ten adapter ticks) in time-stamp counts: on a CE whose
// operating system runs, the CE processor's, exactly its clock rate × 1 ms whenever the CE
// starts; on an IOP, and for a CE's firmware before its operating system, the performance
// counter's, as before.
class Calibration : public zictest::ZicSystem {
protected:
    ULONG Calibrate(Node& n, std::uint32_t clockMhz, bool startHal = true) {
        On(n, [&] {
            if (n.role == ZIC_ROLE_CE) {
                cpu::CeProcessor::Start(TheMachine(), clockMhz, 1);
                if (startHal && !hal::OperatingSystemRuns(TheMachine())) {
                    ASSERT_EQ(hal::StartCeHal(), STATUS_SUCCESS);
                }
            }
            ASSERT_EQ(n.Initialize(), STATUS_SUCCESS);
        });
        return n.adapter.TickCount;
    }
    // The performance counter's 10 MHz, to within one of the 2.1 us polls.
    static void ExpectPerformanceCounter(ULONG count) {
        EXPECT_GE(count, 10'000u - 21);
        EXPECT_LE(count, 10'000u + 21);
    }
};

TEST_F(Calibration, ACeCountsItsClockRateInAMillisecondWheneverItStarts) {
    Build(2, 1);
    ExpectPerformanceCounter(Calibrate(ce_[1], 500, false));  // the firmware's, before the HAL
    EXPECT_EQ(Calibrate(ce_[1], 500), 500'000u);
    RunFor(333'333);  // the second CE starts at another phase of the adapter's tick: the span is the point
    EXPECT_EQ(Calibrate(ce_[2], 500), 500'000u);
    ExpectPerformanceCounter(Calibrate(iop_[1], 0));
    // A delay of 1000 waits a millisecond on a CE, as on an IOP (whose count per microsecond is
    // its calibration's, cut to a whole number: 9 or 10).
    sim::TimeNs took[2] = {};
    for (Node* n : {&ce_[1], &iop_[1]}) {
        On(*n, [&] {
            const sim::TimeNs before = Now();
            ZicApiDelay(&n->adapter, 1000);
            took[n == &ce_[1] ? 0 : 1] = Now() - before;
        });
    }
    EXPECT_GE(took[0], sim::kNsPerMs);
    EXPECT_LT(took[0], sim::kNsPerMs + 10 * sim::kNsPerUs);
    EXPECT_GE(took[1], 900 * sim::kNsPerUs);
    EXPECT_LT(took[1], sim::kNsPerMs + 10 * sim::kNsPerUs);
}

TEST_F(Calibration, TwoCesAtOneThousandMegahertzCountAMillionEach) {
    Build(2, 1);
    // Each CE starts at its own phase of the adapter's tick: the span is the point.
    RunFor(77'777);
    EXPECT_EQ(Calibrate(ce_[1], 1000), 1'000'000u);
    RunFor(41'000);
    EXPECT_EQ(Calibrate(ce_[2], 1000), 1'000'000u);
}

// ---- The HAL with the CE's operating system ----------------------------------------------------

struct OsCase {
    const char* mode;
    ULONG word;
};
class HalWithTheOs : public ProductHal, public ::testing::WithParamInterface<OsCase> {};

// The operating system's start starts the HAL: its line is in the CE's debug log with
// "\Ntoskrnl"'s load, the kernel takes its mode, and the transport's registration hands the
// kernel's clock to the delivered ticks.
TEST_P(HalWithTheOs, TheOperatingSystemsStartStartsTheHalAndTheKernelFollowsIt) {
    const OsCase& c = GetParam();
    BuildSystem(1, [&](cemodel::CeModel& m) { Set(m, "Mode", c.mode); });
    OnCe([] { ASSERT_EQ(guest::CeStartOperatingSystem({}), STATUS_SUCCESS); });
    EXPECT_EQ(DebugLinesWith(1, "image loaded: \\Ntoskrnl"), 1u);
    EXPECT_EQ(DebugLinesWith(1, std::string("HalVlx: mode=0x") + (c.word == 0 ? "0 " : "1 ")), 1u);
    EXPECT_TRUE(guest::OperatingSystemRuns(Ce()));
    EXPECT_EQ(guest::ModeWord(Ce()), c.word);
    EXPECT_FALSE(guest::CallbackTableRegistered(Ce()));
    if (c.word != 0) return;  // a lockstep CE's registration is the lockstep tests'
    OnCe([] {
        const hal::CexHalCallbackTable table = TestTable();
        ASSERT_EQ(HalVlxRegisterCbt(&table, 0), STATUS_SUCCESS);
    });
    EXPECT_TRUE(guest::CallbackTableRegistered(Ce()));
}

INSTANTIATE_TEST_SUITE_P(ByMode, HalWithTheOs, ::testing::Values(OsCase{"ordinary", 0}, OsCase{"single", 1}));

}  // namespace
