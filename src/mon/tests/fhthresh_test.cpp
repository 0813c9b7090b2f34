// The fault handler's error thresholds on simulated IOPs: the registry tree and its malformed
// entries, the count on the virtual clock, the count at high level, the export image, the import,
// the writer and its failures, and the state query.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "include/checksum.h"
#include "include/status.h"
#include "include/wire.h"
#include "platform/nt/ex.h"
#include "src/mon/fh/fh.h"
#include "src/mon/tests/mon_fixture.h"

namespace {

using montest::AddThreshold;
using montest::kThresholdKey;
using montest::MonFixture;
using montest::ThresholdEvents;

constexpr NTSTATUS kExceeded = STATUS_VLX_FH_THRESHOLD_EXCEEDED;
constexpr LONGLONG kSecond = 10'000'000;  // 100-ns units

std::string Key(ULONG component, const std::string& name) {
    return std::string(kThresholdKey) + "\\" + std::to_string(component) + "\\" + name;
}

std::vector<std::uint8_t> Stamps(std::initializer_list<std::uint64_t> stamps) {
    std::vector<std::uint8_t> out;
    for (std::uint64_t s : stamps) {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(s >> (8 * i)));
    }
    return out;
}

ULONGLONG SystemNow() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return static_cast<ULONGLONG>(now.QuadPart);
}

void Sleep(LONGLONG ms) {
    LARGE_INTEGER due;
    due.QuadPart = -ms * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &due);
}

std::vector<std::uint8_t> Export(UCHAR includeLocal, NTSTATUS* status) {
    ULONG length = 0;
    *status = FhThreshExport(nullptr, &length, includeLocal);
    std::vector<std::uint8_t> image(length);
    if (NT_SUCCESS(*status)) *status = FhThreshExport(image.data(), &length, includeLocal);
    image.resize(length);
    return image;
}

// Image records, written field by field.
struct Image {
    std::vector<std::uint8_t> b = std::vector<std::uint8_t>(8, 0);
    ULONG records = 0;
    Image& Record(ULONG component, const std::u16string& name, std::uint64_t intervalMs, ULONG level, ULONG local,
                  ULONG histories, ULONG marker = kFhThreshRecordMarker) {
        std::vector<std::uint8_t> r(96, 0);
        wire::StoreU32(r.data(), marker);
        wire::StoreU32(r.data() + 4, component);
        for (std::size_t i = 0; i < name.size() && i < 32; ++i) wire::StoreU16(r.data() + 8 + 2 * i, name[i]);
        wire::StoreU64(r.data() + 72, intervalMs);
        wire::StoreU32(r.data() + 80, level);
        wire::StoreU32(r.data() + 84, local);
        wire::StoreU32(r.data() + 88, histories);
        b.insert(b.end(), r.begin(), r.end());
        wire::StoreU32(b.data(), ++records);
        return *this;
    }
    Image& History(std::uint64_t instance, std::initializer_list<std::uint64_t> stamps) {
        const auto bytes = Stamps({instance});
        b.insert(b.end(), bytes.begin(), bytes.end());
        const auto s = Stamps(stamps);
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    std::vector<std::uint8_t> Sealed() {
        std::vector<std::uint8_t> out = b;
        ZeroSumSeal(out, 4);
        return out;
    }
};

class Thresholds : public MonFixture {
protected:
    // An IOP whose registry holds, besides the SCP's two thresholds, "T3" (Level 3) and "T1"
    // (Level 1) of component 19, both within a minute.
    sim::Machine& Iop(const std::string& name = "IOP1",
                      const std::function<void(platform::Registry&)>& edit = nullptr) {
        return BootIop(name, 17, [&](platform::Registry& reg) {
            AddThreshold(reg, 19, "T3", 3, 60000, 0);
            AddThreshold(reg, 19, "T1", 1, 60000, 0);
            if (edit) edit(reg);
        });
    }
    std::string RegistryFile(const std::string& name) {
        std::ifstream in(dir() / name / "registry.reg");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

// ---- The registry tree -------------------------------------------------------------------------

// Each malformed entry is skipped (the size query answers 0x87E80002 and the image stays what the
// good entries make); a good tree answers 0.
TEST_F(Thresholds, MalformedEntriesAreSkipped) {
    sim::Machine& iop = Iop();
    const std::string good = Key(19, "T3");
    struct Case {
        const char* name;
        std::function<void(platform::Registry&)> spoil;
        std::function<void(platform::Registry&)> undo;
        ULONG lessBytes = 0;  // T3's record when the threshold itself is skipped
    };
    auto dropKey = [](const std::string& key) { return [key](platform::Registry& r) { r.DeleteKeyTree(key); }; };
    auto addThreshold = [](ULONG component, std::string name, ULONG level) {
        return [=](platform::Registry& r) { AddThreshold(r, component, name, level, 1000, 0); };
    };
    const std::string log = good + "\\Log";
    const std::string component13 = std::string(kThresholdKey) + "\\1234567890123";
    const std::string name31(31, 'N'), name32(32, 'N');
    const Case cases[] = {
        {"component not decimal", [&](platform::Registry& r) { r.CreateKey(std::string(kThresholdKey) + "\\19a\\X"); },
         dropKey(std::string(kThresholdKey) + "\\19a")},
        {"component of 13 digits", [&](platform::Registry& r) { r.CreateKey(component13 + "\\X"); },
         dropKey(component13)},
        {"component beyond 32 bits",
         [&](platform::Registry& r) {
             // 4294967315 would wrap to 19.
             const std::string big = std::string(kThresholdKey) + "\\4294967315\\T9";
             r.SetDword(big, "Threshold Level", 3);
             r.SetBinary(big, "Time Interval", Stamps({60000}));
             r.SetDword(big, "Local", 0);
         },
         dropKey(std::string(kThresholdKey) + "\\4294967315")},
        {"no Local", [&](platform::Registry& r) { r.DeleteValue(good, "Local"); },
         [&](platform::Registry& r) { r.SetDword(good, "Local", 0); }, 96},
        {"Level as binary", [&](platform::Registry& r) { r.SetBinary(good, "Threshold Level", {3, 0, 0, 0}); },
         [&](platform::Registry& r) { r.SetDword(good, "Threshold Level", 3); }, 96},
        {"interval of 4 bytes", [&](platform::Registry& r) { r.SetBinary(good, "Time Interval", {0x60, 0xEA, 0, 0}); },
         [&](platform::Registry& r) { r.SetBinary(good, "Time Interval", Stamps({60000})); }, 96},
        {"Local of 8 bytes", [&](platform::Registry& r) { r.SetValue(good, "Local", REG_DWORD, Stamps({0})); },
         [&](platform::Registry& r) { r.SetDword(good, "Local", 0); }, 96},
        {"Level 0", [&](platform::Registry& r) { r.SetDword(good, "Threshold Level", 0); },
         [&](platform::Registry& r) { r.SetDword(good, "Threshold Level", 3); }, 96},
        {"name of 31 characters", addThreshold(19, name31, 2), dropKey(Key(19, name31))},
        {"name of 32 characters", addThreshold(19, name32, 2), dropKey(Key(19, name32))},
        {"Log name of 15 digits", [&](platform::Registry& r) { r.SetBinary(log, "000000000000001", Stamps({1})); },
         dropKey(log)},
        {"Log name not hexadecimal", [&](platform::Registry& r) { r.SetBinary(log, "000000000000000G", Stamps({1})); },
         dropKey(log)},
        {"Log value not binary", [&](platform::Registry& r) { r.SetDword(log, "0000000000000001", 1); }, dropKey(log)},
    };
    ULONG cleanLength = 0;
    OnIop(iop, [&] { EXPECT_EQ(FhThreshExport(nullptr, &cleanLength, 1), STATUS_SUCCESS); });
    for (const Case& c : cases) {
        c.spoil(iop.registry());
        OnIop(iop, [&] {
            ULONG length = 0;
            EXPECT_EQ(FhThreshExport(nullptr, &length, 1), STATUS_VLX_FH_THRESH_MALFORMED) << c.name;
            EXPECT_EQ(length, cleanLength - c.lessBytes) << c.name;
        });
        c.undo(iop.registry());
    }
    OnIop(iop, [&] {
        ULONG length = 0;
        EXPECT_EQ(FhThreshExport(nullptr, &length, 1), STATUS_SUCCESS);
    });
}

// A malformed threshold fails the fault handler's start, and with it the monitor's (event
// 0xC7D40014); the good thresholds are defined all the same, the malformed one is not.
TEST_F(Thresholds, AMalformedThresholdFailsTheStart) {
    sim::Machine& iop = Iop("IOP1", [](platform::Registry& reg) {
        AddThreshold(reg, 19, "No Local", 2, 1000, 0);
        reg.DeleteValue(Key(19, "No Local"), "Local");
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
    EXPECT_NE(Logged("IOP1", 0xC7D40014), nullptr);
    OnIop(iop, [&] {
        EXPECT_EQ(Mon().initialized, 0);
        EXPECT_NE(FhThreshFindDefinition(19, u"T3"), nullptr);
        EXPECT_EQ(FhThreshFindDefinition(19, u"No Local"), nullptr);
    });
    // The same registry without the malformed threshold starts.
    sim::Machine& clean = Iop("IOP2");
    EXPECT_EQ(Logged("IOP2", 0xC7D40014), nullptr);
    OnIop(clean, [&] { EXPECT_EQ(Mon().initialized, 1); });
}

// ---- Counting ----------------------------------------------------------------------------------

// The counting cases, in virtual time, on "T3" (Level 3) and "T1" (Level 1), both within a minute.
TEST_F(Thresholds, CountsOnTheVirtualClock) {
    sim::Machine& iop = Iop();
    OnIop(
        iop,
        [&] {
            struct Step {
                const char* what;
                LONGLONG sleepMs;  // before the count
                const char16_t* name;
                ULONGLONG instance;
                LONGLONG stampOffset;  // from now, 100-ns units; 0: now
                UCHAR clear;
                NTSTATUS answer;
                ULONG events;  // the history's stamps afterwards
            };
            const Step steps[] = {
                {"first of three", 0, u"T3", 1, 0, 1, 0, 1},
                {"second of three", 10000, u"T3", 1, 0, 1, 0, 2},
                {"third within the minute", 10000, u"T3", 1, 0, 1, kExceeded, 0},
                {"a new count after the clear", 1000, u"T3", 1, 0, 1, 0, 1},
                {"spread: first", 0, u"T3", 2, 0, 1, 0, 1},
                {"spread: second", 40000, u"T3", 2, 0, 1, 0, 2},
                {"spread: third after more than a minute", 40000, u"T3", 2, 0, 1, 0, 3},
                {"Level 1 within the interval", 0, u"T1", 1, -30 * kSecond, 0, kExceeded, 1},
                {"Level 1 again", 0, u"T1", 1, 0, 0, kExceeded, 1},
                {"Level 1 outside the interval", 0, u"T1", 2, -61 * kSecond, 1, 0, 1},
                {"lower case name", 0, u"t3", 3, 0, 1, 0, 1},
                {"stamp later than now", 0, u"T3", 4, 3600 * kSecond, 1, 0, 1},
            };
            for (const Step& s : steps) {
                if (s.sleepMs != 0) Sleep(s.sleepMs);
                const ULONGLONG stamp = s.stampOffset == 0 ? 0 : SystemNow() + s.stampOffset;
                EXPECT_EQ(VlxFh_ThresholdEventLog(19, s.name, s.instance, stamp, s.clear), s.answer) << s.what;
                EXPECT_EQ(ThresholdEvents(19, s.name, s.instance), s.events) << s.what;
            }
            // A stamp later than now was counted at now.
            const FhThreshHistory* later = FhThreshFindHistory(FhThreshFindDefinition(19, u"T3"), 4);
            ASSERT_NE(later, nullptr);
            EXPECT_LE(later->stamps[0], SystemNow());
            EXPECT_GT(later->stamps[0], SystemNow() - kSecond);

            // The first count of an instance made its history with Level empty slots but one.
            EXPECT_EQ(later->slotCount, 3);
            EXPECT_EQ(later->stamps[1], 0u);

            // An undefined name answers 0xC7E80003 and creates nothing.
            const ULONG changes = Fh().thresh.changeCount;
            EXPECT_EQ(VlxFh_ThresholdEventLog(19, u"Undefined", 1, 0, 1), STATUS_VLX_FH_THRESH_NOT_FOUND);
            EXPECT_EQ(VlxFh_ThresholdEventLog(25, u"T3", 1, 0, 1), STATUS_VLX_FH_THRESH_NOT_FOUND);
            EXPECT_EQ(FhThreshFindDefinition(19, u"Undefined"), nullptr);
            EXPECT_EQ(FhThreshFindDefinition(25, u"T3"), nullptr);
            EXPECT_EQ(Fh().thresh.changeCount, changes);

            // The clock set back an hour: the stamps move back with it, the newest to now.
            const FhThreshHistory* h = FhThreshFindHistory(FhThreshFindDefinition(19, u"T3"), 2);
            const ULONGLONG gap01 = h->stamps[0] - h->stamps[1], gap12 = h->stamps[1] - h->stamps[2];
            sim::CurrentMachine()->SetSystemTime(sim::CurrentMachine()->SystemTime() - 3600 * kSecond);
            const ULONGLONG before = SystemNow();
            // Moved back, the three stamps lie within 40 s of now: the count exceeds the threshold.
            EXPECT_EQ(VlxFh_ThresholdEventLog(19, u"T3", 2, 0, 0), kExceeded);
            const ULONGLONG after = SystemNow();
            h = FhThreshFindHistory(FhThreshFindDefinition(19, u"T3"), 2);
            EXPECT_GE(h->stamps[1], before - kSecond);
            EXPECT_LE(h->stamps[0], after);
            EXPECT_EQ(h->stamps[1] - h->stamps[2], gap01);  // the old stamps moved one slot down
            EXPECT_LT(h->stamps[0] - h->stamps[1], static_cast<ULONGLONG>(kSecond));
            EXPECT_GT(gap12, 0u);

            // Before the start every count and the state query answer 0xC7E80004.
            Fh().thresh.flags = Fh().thresh.flags & ~FH_THRESH_STARTED;
            ULONG count = 0;
            UCHAR written = 0;
            EXPECT_EQ(VlxFh_ThresholdEventLog(19, u"T3", 1, 0, 1), STATUS_VLX_FH_THRESH_NOT_STARTED);
            EXPECT_EQ(FhThreshCountAtHighLevel(19, u"T3", 1, 0, 1), STATUS_VLX_FH_THRESH_NOT_STARTED);
            EXPECT_EQ(FhThreshGetState(&count, &written), STATUS_VLX_FH_THRESH_NOT_STARTED);
            Fh().thresh.flags = Fh().thresh.flags | FH_THRESH_STARTED;
        },
        200 * sim::kNsPerSec);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// At IRQL 27 the count creates nothing, wakes the writer through its DPC, and counts a history
// shorter than the Level (the Level grew through an import) within its own slots.
TEST_F(Thresholds, TheHighLevelCountCreatesNothingAndStaysInItsSlots) {
    sim::Machine& iop = Iop("IOP1", [](platform::Registry& reg) {
        AddThreshold(reg, 19, "Grows", 1, 60000, 0);
        reg.SetBinary(Key(19, "Grows") + "\\Log", "0000000000000007", Stamps({0x01000000}));
    });
    OnIop(iop, [&] {
        // The Level grows to 3 through an import that carries no history.
        const auto image = Image().Record(19, u"Grows", 60000, 3, 0, 0).Sealed();
        ASSERT_EQ(FhThreshImport(image.data(), static_cast<ULONG>(image.size())), STATUS_SUCCESS);
        const FhThreshDefinition* d = FhThreshFindDefinition(19, u"Grows");
        ASSERT_EQ(d->level, 3);
        ASSERT_EQ(FhThreshFindHistory(d, 7)->slotCount, 1);
        Sleep(100);

        const auto pool = sim::CurrentMachine()->pool().StatsFor(kFhThreshPoolTag);
        const ULONG writes = Fh().thresh.writerWriteBacks;
        KIRQL old;
        KeRaiseIrql(27, &old);
        const NTSTATUS unknown = FhThreshCountAtHighLevel(19, u"Grows", 8, 0, 1);
        NTSTATUS counts[3];
        for (NTSTATUS& c : counts) c = FhThreshCountAtHighLevel(19, u"GROWS", 7, 0, 1);
        const ULONG writesAtHighLevel = Fh().thresh.writerWriteBacks;
        KeLowerIrql(old);
        EXPECT_EQ(unknown, STATUS_VLX_FH_THRESH_NOT_FOUND);
        for (NTSTATUS c : counts) EXPECT_EQ(c, 0);  // one slot cannot show three events
        EXPECT_EQ(FhThreshFindHistory(d, 8), nullptr);
        EXPECT_EQ(FhThreshFindHistory(d, 7)->slotCount, 1);
        EXPECT_EQ(ThresholdEvents(19, u"Grows", 7), 1u);
        const auto after = sim::CurrentMachine()->pool().StatsFor(kFhThreshPoolTag);
        EXPECT_EQ(after.allocations, pool.allocations);
        EXPECT_EQ(writesAtHighLevel, writes);
        Sleep(100);
        EXPECT_GT(Fh().thresh.writerWriteBacks, writes);  // the DPC woke the writer

        // At passive level the history grows to the Level and keeps its stamp.
        EXPECT_EQ(VlxFh_ThresholdEventLog(19, u"Grows", 7, 0, 1), 0);
        EXPECT_EQ(FhThreshFindHistory(d, 7)->slotCount, 3);
        EXPECT_EQ(ThresholdEvents(19, u"Grows", 7), 2u);
        EXPECT_EQ(VlxFh_ThresholdEventLog(19, u"Grows", 7, 0, 1), kExceeded);
    }, sim::kNsPerSec);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// ---- The writer --------------------------------------------------------------------------------

// The writer at priority 30 writes each changed history as its Log value, newest stamp first, into
// the IOP's registry.reg; after a restart the histories are loaded again and counting goes on.
TEST_F(Thresholds, HistoriesOutlastARestart) {
    sim::Machine& iop = Iop();
    ULONGLONG stamps[2] = {};
    OnIop(
        iop,
        [&] {
            EXPECT_EQ(Fh().thresh.writerPriority, 30);
            EXPECT_EQ(VlxFh_ThresholdEventLog(19, u"T3", 0x1A2B, 0, 1), 0);
            Sleep(1000);
            EXPECT_EQ(VlxFh_ThresholdEventLog(19, u"t3", 0x1A2B, 0, 1), 0);
            const FhThreshHistory* h = FhThreshFindHistory(FhThreshFindDefinition(19, u"T3"), 0x1A2B);
            stamps[0] = h->stamps[0];
            stamps[1] = h->stamps[1];
        },
        2 * sim::kNsPerSec);
    // What an operator reads in the registry file.
    const std::string file = RegistryFile("IOP1");
    EXPECT_NE(file.find("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Fault Handler\\Threshold\\19"
                        "\\T3\\Log]"),
              std::string::npos);
    platform::Registry onDisk;
    ASSERT_FALSE(onDisk.LoadText(file).has_value());
    const auto value = onDisk.GetValue(Key(19, "T3") + "\\Log", "0000000000001A2B");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->name, u"0000000000001A2B");
    EXPECT_EQ(value->type, REG_BINARY);
    EXPECT_EQ(value->data, Stamps({stamps[0], stamps[1], 0}));

    iop.Restart();
    RunFor(3 * sim::kNsPerSec);
    ASSERT_TRUE(iop.IsRunning());
    OnIop(iop, [&] {
        EXPECT_EQ(Mon().initialized, 1);
        const FhThreshHistory* h = FhThreshFindHistory(FhThreshFindDefinition(19, u"T3"), 0x1A2B);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->stamps[0], stamps[0]);
        EXPECT_EQ(h->stamps[1], stamps[1]);
        EXPECT_EQ(h->dirty, 0);
        // The third event within the minute, across the restart.
        EXPECT_EQ(VlxFh_ThresholdEventLog(19, u"T3", 0x1A2B, 0, 1), kExceeded);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// A failed write-back posts an event whose code is its answer and keeps the history dirty and the
// write-back pending, so that the next write-back writes it; the fifth failure stops the IOP.
TEST_F(Thresholds, FailedWriteBacksArePostedRetriedAndTheFifthStopsTheIop) {
    sim::Machine& iop = Iop();
    bool failWrites = true;
    iop.registry().SetCallFault([&](platform::RegistryCall call, std::u16string_view path, std::u16string_view) {
        const bool log = path.ends_with(u"\\Log");
        return failWrites && log && call == platform::RegistryCall::SetValue ? STATUS_INSUFFICIENT_RESOURCES
                                                                             : STATUS_SUCCESS;
    });
    OnIop(iop, [&] {
        ULONG changes = 0;
        UCHAR written = 1;
        EXPECT_EQ(VlxFh_ThresholdEventLog(19, u"T3", 1, 0, 1), 0);
        Sleep(100);
        EXPECT_EQ(Fh().thresh.writeBackFailures, 1u);
        EXPECT_EQ(FhThreshFindHistory(FhThreshFindDefinition(19, u"T3"), 1)->dirty, 1);
        ASSERT_EQ(FhThreshGetState(&changes, &written), STATUS_SUCCESS);
        EXPECT_EQ(written, 0);
        // The export writes back first and fails with the same answer.
        ULONG length = 0;
        EXPECT_EQ(FhThreshExport(nullptr, &length, 1), STATUS_VLX_FH_THRESH_REGISTRY_FAILURE);
        // Writes work again: the next change writes both histories. A change while the write-back
        // is pending does not move the change count again.
        failWrites = false;
        ASSERT_EQ(FhThreshGetState(&changes, &written), STATUS_SUCCESS);
        const ULONG before = changes;
        EXPECT_EQ(VlxFh_ThresholdEventLog(19, u"T3", 2, 0, 1), 0);
        Sleep(100);
        ASSERT_EQ(FhThreshGetState(&changes, &written), STATUS_SUCCESS);
        EXPECT_EQ(written, 1);
        EXPECT_EQ(changes, before);
        EXPECT_EQ(VlxFh_ThresholdEventLog(19, u"T3", 2, 0, 1), 0);
        ASSERT_EQ(FhThreshGetState(&changes, &written), STATUS_SUCCESS);
        EXPECT_EQ(changes, before + 1);
    }, sim::kNsPerSec);
    EXPECT_NE(Logged("IOP1", 0xC7E80001), nullptr);
    platform::Registry& reg = iop.registry();
    EXPECT_TRUE(reg.GetValue(Key(19, "T3") + "\\Log", "0000000000000001").has_value());
    EXPECT_TRUE(reg.GetValue(Key(19, "T3") + "\\Log", "0000000000000002").has_value());

    // Four failures since the start are borne (one above); the fifth stops the IOP with its answer.
    failWrites = true;
    for (int i = 2; i <= 5 && iop.IsRunning(); ++i) {
        OnIop(iop, [&] {
            EXPECT_EQ(VlxFh_ThresholdEventLog(19, u"T1", static_cast<ULONGLONG>(i), 0, 1), kExceeded);
        });
        EXPECT_EQ(iop.IsRunning(), i < 5) << i;
    }
    const montest::StopCause cause = montest::StopCauseOf(iop);
    EXPECT_EQ(cause.code, 0xC7E80001u);
    EXPECT_EQ(cause.component, 19u);
}
// ---- The image ---------------------------------------------------------------------------------

// The image byte for byte: a Level-3 threshold with two instances takes 160 bytes, 168 with the
// header; a Log value of five stamps gives its newest three, one of two stamps those two and an
// empty slot. The size query, an export into a buffer that has become too small, the local
// histories left out, and a failed value read.
TEST_F(Thresholds, TheExportImage) {
    sim::Machine& iop = Iop();
    platform::Registry& reg = iop.registry();
    reg.DeleteKeyTree(kThresholdKey);
    AddThreshold(reg, 19, "Dev", 3, 60000, 0);
    reg.SetBinary(Key(19, "Dev") + "\\Log", "0000000000000001", Stamps({50, 40, 30, 20, 10}));
    reg.SetBinary(Key(19, "Dev") + "\\Log", "0000000000000002", Stamps({7, 6}));
    const auto expected =
        Image().Record(19, u"Dev", 60000, 3, 0, 2).History(1, {50, 40, 30}).History(2, {7, 6, 0}).Sealed();
    ASSERT_EQ(expected.size(), 168u);
    OnIop(iop, [&] {
        NTSTATUS status = 0;
        const auto image = Export(1, &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(image, expected);
        EXPECT_TRUE(ZeroSumValid(image));

        // The thresholds grew after the size query.
        ULONG length = 0;
        ASSERT_EQ(FhThreshExport(nullptr, &length, 1), STATUS_SUCCESS);
        EXPECT_EQ(length, 168u);
        AddThreshold(sim::CurrentMachine()->registry(), 19, "Later", 1, 1000, 0);
        std::vector<std::uint8_t> small(length);
        EXPECT_EQ(FhThreshExport(small.data(), &length, 1), STATUS_VLX_BUFFER_TOO_SMALL);
        sim::CurrentMachine()->registry().DeleteKeyTree(Key(19, "Later"));

        // A local threshold's histories stay out unless asked for.
        sim::CurrentMachine()->registry().SetDword(Key(19, "Dev"), "Local", 1);
        const auto withoutLocal = Export(0, &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(withoutLocal, Image().Record(19, u"Dev", 60000, 3, 1, 0).Sealed());
        EXPECT_EQ(Export(1, &status).size(), 168u);

        // A value that cannot be read ends the export with 0xC7E80001.
        sim::CurrentMachine()->registry().SetCallFault(
            [](platform::RegistryCall call, std::u16string_view, std::u16string_view name) {
                return call == platform::RegistryCall::QueryValue && name == u"0000000000000002"
                           ? STATUS_INSUFFICIENT_RESOURCES
                           : STATUS_SUCCESS;
            });
        length = 0;
        EXPECT_EQ(FhThreshExport(nullptr, &length, 1), STATUS_VLX_FH_THRESH_REGISTRY_FAILURE);
        sim::CurrentMachine()->registry().SetCallFault(nullptr);
    });
}

// The import starts the thresholds when they were not, creates the keys and values (Level 200
// stored as 128), and loads the histories dirty, so that the writer stores them.
TEST_F(Thresholds, TheImportStartsStoresAndLoads) {
    sim::Machine& iop = MakeIop("IOP1", 17);
    iop.FailNextThreadCreations(1);  // the writer: the thresholds do not start
    iop.PowerOn();
    RunFor(100 * sim::kNsPerMs);
    Image image;
    image.Record(30, u"Imported", 5000, 200, 5, 1);
    image.b.resize(image.b.size() + 8 + 8 * 200, 0);
    const std::size_t history = image.b.size() - (8 + 8 * 200);
    wire::StoreU64(image.b.data() + history, 9);
    wire::StoreU64(image.b.data() + history + 8, 300);
    wire::StoreU64(image.b.data() + history + 16, 200);
    OnIop(
        iop,
        [&] {
            ULONG changes = 0;
            UCHAR written = 0;
            EXPECT_EQ(FhThreshGetState(&changes, &written), STATUS_VLX_FH_THRESH_NOT_STARTED);
            ASSERT_EQ(FhThreshImport(image.b.data(), static_cast<ULONG>(image.b.size())), STATUS_SUCCESS);
            ASSERT_EQ(FhThreshGetState(&changes, &written), STATUS_SUCCESS);
            const FhThreshDefinition* d = FhThreshFindDefinition(30, u"IMPORTED");
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->level, 128);
            EXPECT_EQ(d->interval, 5000u * 10000);
            const FhThreshHistory* h = FhThreshFindHistory(d, 9);
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(h->slotCount, 128);
            EXPECT_EQ(h->stamps[0], 300u);
            EXPECT_EQ(h->stamps[1], 200u);
            Sleep(100);
            EXPECT_EQ(FhThreshGetState(&changes, &written), STATUS_SUCCESS);
            EXPECT_EQ(written, 1);
        },
        sim::kNsPerSec);
    platform::Registry& reg = iop.registry();
    EXPECT_EQ(reg.GetDword(Key(30, "Imported"), "Threshold Level"), 128u);
    EXPECT_EQ(reg.GetDword(Key(30, "Imported"), "Local"), 1u);
    EXPECT_EQ(reg.GetValue(Key(30, "Imported"), "Time Interval")->data, Stamps({5000}));
    const auto log = reg.GetValue(Key(30, "Imported") + "\\Log", "0000000000000009");
    ASSERT_TRUE(log.has_value());
    std::vector<std::uint8_t> stamps = Stamps({300, 200});
    stamps.resize(128 * 8, 0);
    EXPECT_EQ(log->data, stamps);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// An image from the peer ends the import with an error at its first bad record, the records before
// it staying taken: records or histories past the given length, a Level of 0, a name without room
// for its terminator, a missing marker, a key that cannot be created.
TEST_F(Thresholds, BadImagesEndTheImportAtTheirFirstBadRecord) {
    sim::Machine& iop = Iop();
    struct Case {
        const char* what;
        std::vector<std::uint8_t> image;
        ULONG cut;  // bytes left off the end of the given length
        NTSTATUS answer;
        const char16_t* bad;  // the record that must not be taken
    };
    const std::u16string name31(31, u'N'), name32(32, u'N');
    std::vector<Case> cases = {
        {"record past the length", Image().Record(40, u"Good", 1000, 2, 0, 0).Record(40, u"Bad", 1000, 2, 0, 0).b, 1,
         STATUS_VLX_INVALID_ARGUMENT, u"Bad"},
        {"histories past the length",
         Image().Record(41, u"Good", 1000, 2, 0, 0).Record(41, u"Bad", 1000, 2, 0, 2).History(1, {5, 4}).b, 0,
         STATUS_VLX_INVALID_ARGUMENT, u"Bad"},
        {"Level 0", Image().Record(42, u"Good", 1000, 2, 0, 0).Record(42, u"Bad", 1000, 0, 0, 0).b, 0,
         STATUS_VLX_INVALID_ARGUMENT, u"Bad"},
        {"name of 31 characters", Image().Record(43, u"Good", 1000, 2, 0, 0).Record(43, name31, 1000, 2, 0, 0).b, 0,
         STATUS_VLX_INVALID_ARGUMENT, name31.substr(0, 30).c_str()},
        {"name of 32 characters", Image().Record(44, u"Good", 1000, 2, 0, 0).Record(44, name32, 1000, 2, 0, 0).b, 0,
         STATUS_VLX_INVALID_ARGUMENT, name32.substr(0, 30).c_str()},
        {"no marker", Image().Record(45, u"Good", 1000, 2, 0, 0).Record(45, u"Bad", 1000, 2, 0, 0, 0xDEADBEEE).b, 0,
         STATUS_VLX_FH_THRESH_NO_MARKER, u"Bad"},
        {"key not created", Image().Record(46, u"Good", 1000, 2, 0, 0).Record(46, u"Bad", 1000, 2, 0, 0).b, 0,
         STATUS_VLX_FH_THRESH_REGISTRY_FAILURE, u"Bad"},
    };
    const std::u16string bad31 = name31.substr(0, 30), bad32 = name32.substr(0, 30);
    cases[3].bad = bad31.c_str();
    cases[4].bad = bad32.c_str();
    iop.registry().SetCallFault([](platform::RegistryCall call, std::u16string_view path, std::u16string_view) {
        return call == platform::RegistryCall::CreateKey && path.ends_with(u"\\46\\Bad") ? STATUS_INSUFFICIENT_RESOURCES
                                                                                        : STATUS_SUCCESS;
    });
    OnIop(iop, [&] {
        ULONG component = 40;
        for (const Case& c : cases) {
            // The image lies at the end of its allocation: a read past the given length would leave it.
            std::vector<std::uint8_t> bytes(c.image.begin(), c.image.end() - c.cut);
            EXPECT_EQ(FhThreshImport(bytes.data(), static_cast<ULONG>(bytes.size())), c.answer) << c.what;
            EXPECT_NE(FhThreshFindDefinition(component, u"Good"), nullptr) << c.what;
            EXPECT_EQ(FhThreshFindDefinition(component, c.bad), nullptr) << c.what;
            EXPECT_TRUE(sim::CurrentMachine()->registry().KeyExists(Key(component, "Good"))) << c.what;
            EXPECT_FALSE(sim::CurrentMachine()->registry().KeyExists(Key(component, "Bad"))) << c.what;
            ++component;
        }
        // An image too short for its header.
        const UCHAR header[4] = {1, 0, 0, 0};
        EXPECT_EQ(FhThreshImport(header, sizeof header), STATUS_VLX_INVALID_ARGUMENT);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

}  // namespace
