// The monitor's start-up, parameters, tables, reserve pools and event posting on simulated IOPs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "include/ids.h"
#include "include/status.h"
#include "platform/nt/errorlog.h"
#include "src/mon/tests/mon_fixture.h"

namespace {

using montest::kMonitorKey;
using montest::MonFixture;

constexpr ULONG kMonP = 0x506E6F4D;  // "MonP"

class Monitor : public MonFixture {};

void Receive(UCHAR, IopPacketDescriptor*) {}
NTSTATUS Join(UCHAR, ULONG) { return STATUS_SUCCESS; }
NTSTATUS Merge(UCHAR, ULONG) { return STATUS_SUCCESS; }

NTSTATUS Register(UCHAR id) { return VlxMon_RegisterClient(id, Receive, Join, Merge, nullptr, nullptr, nullptr, nullptr); }

TEST_F(Monitor, StartsFirstAndBuildsItsState) {
    sim::Machine& iop = BootIop("IOP1", 17);
    ASSERT_NE(iop.FindDriver("VlxMon"), nullptr);
    bool checked = false;
    OnIop(iop, [&] {
        MonState& mon = Mon();
        EXPECT_EQ(mon.initialized, 1);
        EXPECT_EQ(mon.params.OvixType, 2u);
        EXPECT_EQ(VlxScp_GetIopId(), 17u);
        // Element table: 18 entries, all Offline, in order.
        EXPECT_EQ(mon.elements[0].elementId, 1u);
        EXPECT_EQ(mon.elements[17].elementId, 0x1213u);
        for (const ElementStateEntry& e : mon.elements) EXPECT_EQ(e.state, 3u);
        // The monitor's own revision record.
        const ComponentVersionRecord* own = Mon_FindComponentRevision(18, 17);
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->Name(), u"VlxMon");
        EXPECT_EQ(own->version.build, 159);
        // Default parameters where the key has no value.
        EXPECT_EQ(mon.params.ValidateRegistration, 1u);
        EXPECT_EQ(mon.params.DbgPrintMask[15], 0xFu);  // State
        EXPECT_EQ(mon.params.DbgPrintMask[0], 0xEu);
        EXPECT_EQ(mon.iopx.MinimumDBQueueSize[2], 32u);
        checked = true;
    });
    EXPECT_TRUE(checked);
    // The reserve pools were filled: 128 + 32 + 32 + 8 blocks.
    EXPECT_EQ(iop.pool().StatsFor(kMonP).outstanding, 200u);
    bool banner = false;
    for (const auto& line : iop.DebugLines()) banner |= line.find("VLXMON: MON: Monitor initializing, V4.0.159") != std::string::npos;
    EXPECT_TRUE(banner);
}

TEST_F(Monitor, ParameterReadingKeepsWrongTypesAndTakesDefaults) {
    sim::Machine& iop = BootIop("IOP1", 18, [](platform::Registry& reg) {
        reg.SetString(kMonitorKey, "OvixType", "2");          // wrong type: the variable keeps 0
        reg.SetDword(kMonitorKey, "ValidateRegistration", 0);
        reg.SetDword(kMonitorKey, "BufferSizeTiny", 16);      // raised to 64
        reg.SetDword(kMonitorKey, "BufferLimitLarge", 0);
    });
    OnIop(iop, [&] {
        MonState& mon = Mon();
        EXPECT_EQ(mon.params.OvixType, 0u);
        EXPECT_EQ(mon.params.IopId, 18u);
        EXPECT_EQ(mon.params.ValidateRegistration, 0u);
        EXPECT_EQ(mon.pools[0].blockSize, 64u);
        EXPECT_EQ(mon.pools[3].count, 0u);
        // With validation off any id may register.
        EXPECT_EQ(Register(40), STATUS_SUCCESS);
    });
}

TEST_F(Monitor, NoMonitorKeyStopsTheIopWithAnInvalidId) {
    sim::Machine& bad = BootIop("IOP1", 17, [](platform::Registry& reg) { reg.DeleteKeyTree(kMonitorKey); });
    sim::Machine& good = BootIop("IOP2", 18);
    ASSERT_TRUE(bad.LastBugCheck().has_value());
    EXPECT_EQ(bad.LastBugCheck()->code, static_cast<ULONG>(STATUS_VLX_MON_INVALID_IOP_ID));
    EXPECT_EQ(good.state(), sim::MachineState::Running);
    EXPECT_FALSE(good.LastBugCheck().has_value());
}

TEST_F(Monitor, ClientListRules) {
    struct Case {
        const char* name;
        std::vector<UCHAR> list;
        bool starts;
        int required;  // entries marked required when it starts
    };
    std::vector<UCHAR> big;
    for (int i = 0; i < 255; ++i) big.push_back(static_cast<UCHAR>(i));  // 0-254 include 16, 17, 18
    std::vector<UCHAR> withNoClient = {16, 17, 18, 255};
    const std::vector<Case> cases = {
        {"empty", {}, true, 0},
        {"the three", {16, 17, 18, 12}, true, 4},
        {"255 bytes", big, true, 255},
        {"256 bytes", std::vector<UCHAR>(256, 16), false, 0},
        {"without 17", {16, 18, 12}, false, 0},
        {"naming 255", withNoClient, false, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "IOP" + std::to_string(++n);
        sim::Machine& iop = BootIop(name, 17, [&](platform::Registry& reg) {
            if (!c.list.empty() || std::string(c.name) == "empty") reg.SetBinary(kMonitorKey, "ClientList", c.list);
        });
        int required = -1;
        UCHAR started = 0;
        OnIop(iop, [&] {
            started = Mon().initialized;
            required = 0;
            for (const MonitorClientEntry& e : Mon().clients) required += e.required;
        });
        EXPECT_EQ(started != 0, c.starts) << c.name;
        EXPECT_EQ(required, c.required) << c.name;
        if (!c.starts) {
            EXPECT_NE(Logged(name, static_cast<ULONG>(STATUS_VLX_MON_INVALID_CLIENT_LIST)), nullptr) << c.name;
            EXPECT_NE(Logged(name, static_cast<ULONG>(STATUS_VLX_MON_INIT_FAILED)), nullptr) << c.name;
            EXPECT_EQ(iop.FindDriver("VlxMon"), nullptr) << c.name;
        }
    }
}

TEST_F(Monitor, RegistrationWaitsForAStartInProgressAndFailsAfterAFailedOne) {
    sim::Machine& iop = BootIop("IOP1", 17);
    // Another caller is in the middle of the start: a registration waits a second at a time.
    sim::TimeNs registeredAt = 0;
    NTSTATUS status = 0;
    OnIop(iop, [&] {
        Mon().initialized = 0;
        Spawn(iop, 9, [&] {
            status = Register(12);
            registeredAt = sim::World::Current()->Now();
        });
        LARGE_INTEGER t;
        t.QuadPart = -45'000'000LL;  // 4.5 s
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        Mon().initialized = 1;
    }, 10 * sim::kNsPerSec);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_GT(registeredAt, 4 * sim::kNsPerSec);

    // A failed start: every later call waits 31 seconds and fails; GetOvixType stops the IOP.
    sim::Machine& failed = BootIop("IOP2", 17, [](platform::Registry& reg) {
        reg.SetBinary(kMonitorKey, "ClientList", {16, 18});
    });
    const sim::TimeNs start = Now();
    sim::TimeNs answeredAt = 0;
    OnIop(failed, [&] {
        status = Register(17);
        answeredAt = sim::World::Current()->Now();
        VlxMon_GetOvixType();
    }, 70 * sim::kNsPerSec);
    EXPECT_EQ(status, STATUS_VLX_IO_FAILURE);
    EXPECT_GE(answeredAt - start, 31 * sim::kNsPerSec);
    ASSERT_TRUE(failed.LastBugCheck().has_value());
    EXPECT_EQ(failed.LastBugCheck()->code, static_cast<ULONG>(STATUS_VLX_MON_INIT_FAILED));
}

TEST_F(Monitor, ClientRegistrationChecks) {
    sim::Machine& iop = BootIop("IOP1", 17, [](platform::Registry& reg) {
        reg.SetBinary(kMonitorKey, "ClientList", {16, 17, 18, 12});
    });
    std::vector<NTSTATUS> results;
    BOOLEAN allBefore = TRUE, allAfter = FALSE;
    OnIop(iop, [&] {
        allBefore = Mon_CheckRequiredClients(1);
        results.push_back(Register(17));
        results.push_back(Register(17));  // twice
        results.push_back(Register(13));  // not in the list
        results.push_back(Register(255));
        results.push_back(VlxMon_RegisterClient(12, Receive, nullptr, Merge, nullptr, nullptr, nullptr, nullptr));
        Register(16);
        Register(18);
        Register(12);
        allAfter = Mon_CheckRequiredClients(1);
    });
    EXPECT_EQ(results, (std::vector<NTSTATUS>{STATUS_SUCCESS, STATUS_VLX_MON_CLIENT_REFUSED, STATUS_VLX_MON_CLIENT_REFUSED,
                                              STATUS_VLX_INVALID_CLIENT_ID, STATUS_VLX_INVALID_ARGUMENT}));
    EXPECT_FALSE(allBefore);
    EXPECT_TRUE(allAfter);
    RunFor(sim::kNsPerSec);
    const platform::EventLogRecord* refused = Logged("IOP1", static_cast<ULONG>(STATUS_VLX_MON_CLIENT_REFUSED_EVENT));
    ASSERT_NE(refused, nullptr);
    ASSERT_EQ(refused->strings.size(), 2u);  // the source name, then the client id
    EXPECT_EQ(refused->strings[1], u"17");
    const platform::EventLogRecord* missing = Logged("IOP1", static_cast<ULONG>(STATUS_VLX_MON_REQUIRED_CLIENTS_MISSING));
    ASSERT_NE(missing, nullptr);
}

TEST_F(Monitor, ElementStatesAndRevisions) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        const ULONGLONG before = Mon().elements[3].tickCount;
        LARGE_INTEGER t;
        t.QuadPart = -50'000'000LL;
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        Mon_SetElementState(17, 3);  // same state: the stamp stays
        EXPECT_EQ(Mon().elements[3].tickCount, before);
        Mon_SetElementState(17, 6);
        EXPECT_GT(Mon().elements[3].tickCount, before);
        EXPECT_EQ(Mon_GetElementState(17, 0), (ULONGLONG{17} << 32) | 6);

        ComponentVersionRecord zero{};
        zero.componentId = 300;
        EXPECT_TRUE(Mon_StoreComponentRevision(zero));
        EXPECT_EQ(Mon_FindComponentRevision(300, 0), nullptr);
        // 60 more distinct records fit beside the monitor's own; the 62nd does not.
        for (ULONG i = 0; i < 60; ++i) {
            ComponentVersionRecord r{};
            r.componentId = 1000 + i;
            r.elementId = 17;
            r.version = VersionStamp::Product(1, 0, 1);
            EXPECT_TRUE(Mon_StoreComponentRevision(r));
        }
        ComponentVersionRecord extra{};
        extra.componentId = 2000;
        extra.version = VersionStamp::Product(1, 0, 1);
        EXPECT_FALSE(Mon_StoreComponentRevision(extra));
        // An existing record is overwritten, not added.
        ComponentVersionRecord again{};
        again.componentId = 1000;
        again.elementId = 17;
        again.version = VersionStamp::Product(2, 0, 1);
        EXPECT_TRUE(Mon_StoreComponentRevision(again));
        EXPECT_EQ(Mon_FindComponentRevision(1000, 17)->version.majorVersion, 2);
        // An unknown element is an internal error of the caller.
        Mon_GetElementState(0x4242, 0);
    }, 10 * sim::kNsPerSec);
    ASSERT_TRUE(iop.LastBugCheck().has_value());
    EXPECT_EQ(montest::StopCauseOf(iop).code, static_cast<ULONG>(STATUS_VLX_INVALID_ARGUMENT));
}

TEST_F(Monitor, CheckNoVlxReadsTheStartOptionsWords) {
    struct Case {
        const char* options;
        bool noVlx;
    };
    const Case cases[] = {
        {"FASTDETECT NOVLX", true}, {"NOVLX", true},          {"   NOVLX", true},     {"NOVLXX", false},
        {"XNOVLX", false},          {"novlx", false},         {"FASTDETECT", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        sim::Machine& iop = BootIop("IOP" + std::to_string(++n), 17, [&](platform::Registry& reg) {
            reg.SetString("HKLM\\SYSTEM\\CurrentControlSet\\Control", "SystemStartOptions", c.options);
        });
        BOOLEAN first = 2, cached = 2;
        OnIop(iop, [&] {
            first = VlxMon_CheckNoVlx();
            // The answer is cached: a changed value is not read again.
            sim::CurrentMachine()->registry().SetString("HKLM\\SYSTEM\\CurrentControlSet\\Control", "SystemStartOptions",
                                                        c.noVlx ? "FASTDETECT" : "NOVLX");
            cached = VlxMon_CheckNoVlx();
        });
        EXPECT_EQ(first != 0, c.noVlx) << c.options;
        EXPECT_EQ(cached, first) << c.options;
    }
}

TEST_F(Monitor, PostEventPacksStringsAndDump) {
    sim::Machine& iop = BootIop("IOP2", 18);
    OnIop(iop, [&] { EXPECT_EQ(Mon_PostEvent(0x47D40099, 2, 7, 0xFFFFFFFF, 3, 0x11, 0x22, 0x33, 0x44), STATUS_SUCCESS); },
          sim::kNsPerSec);
    const platform::EventLogRecord* r = Logged("IOP2", 0x47D40099);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->strings, (std::vector<std::u16string>{u"IOP2.VlxMon", u"7", u"4294967295"}));
    // The dump: a 16-byte parameter header, then the three data words.
    ASSERT_GE(r->data.size(), platform::kErrorLogPacketFixedSize + 16 + 12);
    const std::uint8_t* dump = r->data.data() + platform::kErrorLogPacketFixedSize + 16;
    ULONG words[3];
    std::memcpy(words, dump, sizeof words);
    EXPECT_EQ(words[0], 0x11u);
    EXPECT_EQ(words[2], 0x33u);
}

TEST_F(Monitor, ReservePoolsServeWhenThePoolRefuses) {
    sim::Machine& iop = BootIop("IOP1", 17);
    OnIop(iop, [&] {
        MonState& mon = Mon();
        iop.pool().SetFailurePredicate([](ULONG tag, std::size_t) { return tag == PoolTag("Test"); });
        // Tiny blocks are 64 bytes: a 100-byte request gets a Small block.
        PVOID a = VlxMon_AllocateNonPagedPoolWithTag(100, PoolTag("Test"), 1);
        EXPECT_NE(a, nullptr);
        // The refill thread runs above this thread: the pool is full again at once, and its
        // low-water mark remembers the take.
        EXPECT_EQ(mon.pools[1].count, 32u);
        EXPECT_EQ(mon.pools[1].lowWater, 31u);
        EXPECT_EQ(mon.pools[0].misses, 0u);
        // Not insisting: null at the first refusal, the reserve untouched.
        EXPECT_EQ(VlxMon_AllocateNonPagedPoolWithTag(100, PoolTag("Test"), 0), nullptr);
        EXPECT_EQ(mon.pools[1].taken, 1u);
        // Larger than any reserve block: only the last try of the pool, which fails.
        EXPECT_EQ(VlxMon_AllocateNonPagedPoolWithTag(70000, PoolTag("Test"), 1), nullptr);
        iop.pool().ClearFailures();
        ExFreePool(a);
    }, sim::kNsPerSec);
}

// The refill thread after takes, with the system pool refusing some block sizes: Tiny and Small
// keep trying without a pause longer than their 10 ms waits, holding up the pools behind them;
// Medium and Large give up after five failures in a row and are tried again in the next pass, so
// the two take turns five attempts each. Once the pool gives again, the refill resumes and every
// pool is back at its limit.
TEST_F(Monitor, RefillKeepsTryingTinyAndSmallWhileMediumAndLargeWaitForTheNextPass) {
    constexpr ULONG kLimits[kMonReservePools] = {4, 4, 4, 2};
    constexpr std::size_t kSizes[kMonReservePools] = {64, 256, 1024, 65536};
    struct Case {
        const char* name;
        std::vector<int> taken;   // pools a block is taken from, by index
        std::vector<int> failing;  // pools whose block size the system pool refuses
        bool takeTurns;            // failing pools are tried five times each, in turn
    };
    const std::vector<Case> cases = {
        {"Tiny keeps trying, Medium waits behind it", {0, 2}, {0}, false},
        {"Small keeps trying, Large waits behind it", {1, 3}, {1}, false},
        {"Medium and Large give up after five failures each pass", {2, 3}, {2, 3}, true},
    };
    sim::Machine& iop = BootIop("IOP1", 17, [&](platform::Registry& reg) {
        const char* names[] = {"BufferLimitTiny", "BufferLimitSmall", "BufferLimitMedium", "BufferLimitLarge"};
        for (int p = 0; p < kMonReservePools; ++p) reg.SetDword(kMonitorKey, names[p], kLimits[p]);
    });
    struct Attempt {
        std::size_t size;
        sim::TimeNs at;
    };
    std::vector<Attempt> attempts;
    std::vector<std::size_t> failing;
    iop.pool().SetFailurePredicate([&](ULONG tag, std::size_t size) {
        if (tag != kMonP) return false;
        attempts.push_back(Attempt{size, world().Now()});
        return std::find(failing.begin(), failing.end(), size) != failing.end();
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        attempts.clear();
        failing.clear();
        for (int p : c.failing) failing.push_back(kSizes[p]);
        std::vector<PVOID> blocks;
        ULONG countsWhileFailing[kMonReservePools] = {};
        OnIop(iop, [&] {
            // Both takes before the refill thread (priority 29) runs.
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            for (int p : c.taken) blocks.push_back(Mon_TakeReserveBlock(static_cast<ULONG>(kSizes[p])));
            KeLowerIrql(old);
            LARGE_INTEGER wait;
            wait.QuadPart = -3'000'000;  // 300 ms
            KeDelayExecutionThread(KernelMode, FALSE, &wait);
            for (int p = 0; p < kMonReservePools; ++p) countsWhileFailing[p] = Mon().pools[p].count;
            failing.clear();
        }, sim::kNsPerSec);
        for (PVOID b : blocks) ASSERT_NE(b, nullptr);

        // While refused: at least 25 attempts, 10 ms apart, of the refused sizes only.
        std::vector<Attempt> refused;
        for (const Attempt& a : attempts) {
            if (std::find_if(c.failing.begin(), c.failing.end(), [&](int p) { return kSizes[p] == a.size; }) !=
                c.failing.end()) {
                refused.push_back(a);
            }
        }
        ASSERT_GE(refused.size(), 25u);
        for (std::size_t i = 0; i + 1 < refused.size() && i < 25; ++i) {
            EXPECT_EQ(attempts[i].size, refused[i].size) << i;  // nothing else was tried meanwhile
            EXPECT_GE(refused[i + 1].at - refused[i].at, 10 * sim::kNsPerMs) << i;
            EXPECT_LT(refused[i + 1].at - refused[i].at, 11 * sim::kNsPerMs) << i;
        }
        if (c.takeTurns) {
            // Runs of exactly five, alternating between the two sizes (the last run may be cut).
            std::size_t run = 1;
            for (std::size_t i = 1; i < 25; ++i) {
                if (refused[i].size == refused[i - 1].size) {
                    ++run;
                    continue;
                }
                EXPECT_EQ(run, 5u) << i;
                run = 1;
            }
            EXPECT_NE(refused[0].size, refused[5].size);
            EXPECT_EQ(refused[0].size, refused[10].size);
        } else {
            // One size only: it never gave up, and the pool behind it waited.
            for (std::size_t i = 0; i < 25; ++i) EXPECT_EQ(refused[i].size, kSizes[c.failing[0]]) << i;
            EXPECT_EQ(countsWhileFailing[c.taken[1]], kLimits[c.taken[1]] - 1);
        }
        EXPECT_EQ(countsWhileFailing[c.failing[0]], kLimits[c.failing[0]] - 1);
        // Given again, the refill resumes: every pool is full.
        OnIop(iop, [&] {
            for (int p = 0; p < kMonReservePools; ++p) EXPECT_EQ(Mon().pools[p].count, kLimits[p]) << p;
            for (PVOID b : blocks) ExFreePool(b);
        });
    }
    iop.pool().ClearFailures();
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// The insisting allocation at passive level waits 10 ms before each of five more tries, then takes
// a reserve block, then tries the system pool a last time; above passive level it never waits.
TEST_F(Monitor, InsistingAllocationRetriesFiveTimesAtPassiveLevelOnly) {
    constexpr ULONG kTest = PoolTag("Test");
    struct Case {
        const char* name;
        KIRQL irql;
        ULONG sizeBytes;
        ULONG refusals;  // of the caller's tag, from the first try on (~0u: every one)
        ULONG tries;      // of the caller's tag
        ULONG waitedMs;
        bool fromReserve;
        bool answered;
    };
    const Case cases[] = {
        {"the third retry succeeds", PASSIVE_LEVEL, 100, 3, 4, 30, false, true},
        {"refused throughout: a reserve block after five waits", PASSIVE_LEVEL, 100, ~0u, 6, 50, true, true},
        {"no reserve block that large: the last try too", PASSIVE_LEVEL, 70000, ~0u, 7, 50, false, false},
        {"dispatch level: the reserve at once", DISPATCH_LEVEL, 100, ~0u, 1, 0, true, true},
    };
    sim::Machine& iop = BootIop("IOP1", 17);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        iop.pool().ClearFailures();
        if (c.refusals == ~0u) {
            iop.pool().SetFailurePredicate([](ULONG tag, std::size_t) { return tag == PoolTag("Test"); });
        } else {
            iop.pool().FailNext(c.refusals, kTest);
        }
        const auto before = iop.pool().StatsFor(kTest);
        ULONG takenBefore = 0, takenAfter = 0;
        sim::TimeNs waited = 0;
        PVOID block = nullptr;
        OnIop(iop, [&] {
            for (const ReservePool& p : Mon().pools) takenBefore += p.taken;
            const sim::TimeNs start = world().Now();
            KIRQL old;
            KeRaiseIrql(c.irql, &old);
            block = VlxMon_AllocateNonPagedPoolWithTag(c.sizeBytes, kTest, 1);
            KeLowerIrql(old);
            waited = world().Now() - start;
            for (const ReservePool& p : Mon().pools) takenAfter += p.taken;
            if (block != nullptr) ExFreePool(block);
        }, sim::kNsPerSec);
        const auto after = iop.pool().StatsFor(kTest);
        EXPECT_EQ((after.allocations + after.failures) - (before.allocations + before.failures), c.tries);
        EXPECT_GE(waited, c.waitedMs * sim::kNsPerMs);
        EXPECT_LT(waited, (c.waitedMs + 1) * sim::kNsPerMs);
        EXPECT_EQ(block != nullptr, c.answered);
        EXPECT_EQ(takenAfter - takenBefore, c.fromReserve ? 1u : 0u);
    }
    iop.pool().ClearFailures();
}

TEST_F(Monitor, NoReserveWhenEveryLimitIsZero) {
    sim::Machine& iop = BootIop("IOP1", 17, [](platform::Registry& reg) {
        for (const char* v : {"BufferLimitTiny", "BufferLimitSmall", "BufferLimitMedium", "BufferLimitLarge"}) {
            reg.SetDword(kMonitorKey, v, 0);
        }
    });
    OnIop(iop, [&] {
        EXPECT_EQ(Mon().initialized, 1);
        EXPECT_FALSE(Mon().refillThreadStarted);
    });
    EXPECT_EQ(iop.pool().StatsFor(kMonP).allocations, 0u);
}

TEST_F(Monitor, AFailedReserveFillFailsTheStart) {
    sim::Machine& iop = MakeIop("IOP1", 17);
    iop.PowerOn();
    iop.pool().SetFailurePredicate([](ULONG tag, std::size_t size) { return tag == kMonP && size == 1024; });
    RunFor(sim::kNsPerSec);
    EXPECT_EQ(iop.FindDriver("VlxMon"), nullptr);
    EXPECT_EQ(iop.pool().StatsFor(kMonP).outstanding, 0u);  // the pools were emptied again
    EXPECT_NE(Logged("IOP1", static_cast<ULONG>(STATUS_VLX_MON_INIT_FAILED)), nullptr);
}

}  // namespace
