// The white box of a lockstep CE, on a CE in single-processor lockstep with its own operating
// system and the real transport (one CE, two IOPs): a record at every aligned boundary, the same
// from run to run with one seed; and each injection, scheduled as vlxsim schedules it, noted on the
// timeline at its quantum sequence, leaves the records equal up to that boundary and (those that
// act at once) different after it. Without a twin nothing absorbs a count anomaly, so here it shows like the rest.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/cpu/white_box.h"
#include "platform/registry/registry.h"
#include "sim/runner/assembled_system.h"
#include "sim/runner/options.h"
#include "sim/runner/system_folder.h"
#include "sim/runner/tests/system_fixture.h"
#include "src/cex/cex_state.h"
#include "tests/support/world_fixture.h"

namespace {

class WhiteBoxSystem : public vlxtest::WorldFixture {
protected:
    // One CE in single-processor lockstep and two IOPs, as vlxsim runs it.
    static void Make(const std::filesystem::path& folder) {
        ASSERT_NO_FATAL_FAILURE(vlxtest::MakeOneCeSystem(folder, "Mode=single\nProcessorCount=1\n"));
    }

    struct Run {
        std::vector<cpu::BoundaryRecord> records;
        std::vector<std::string> injected;  // CE1's timeline lines of injections
        std::vector<std::string> after;     // and its lines from the first on
    };

    // Runs the system with seed 5 until CE1 has `count` records; `what`, when given, injected into
    // CE1 at instruction count `insn`.
    void RunOnce(int index, std::size_t count, const std::string& what, std::uint64_t insn, Run& out) {
        (void)index;
        const std::filesystem::path folder = dir() / "sys";
        std::filesystem::remove_all(folder);
        ASSERT_NO_FATAL_FAILURE(Make(folder));
        std::vector<vlxsim::MachineEntry> entries;
        std::string error;
        ASSERT_TRUE(vlxsim::ReadSystem(folder, entries, error)) << error;
        vlxsim::AssembledSystem system(entries);
        ASSERT_TRUE(system.LoadModels(error)) << error;
        auto world = std::make_unique<sim::World>(5);
        system.Assemble(*world);
        sim::Machine& ce = *world->FindMachine("CE1");
        cpu::WhiteBox::Of(ce).KeepRecords(true);
        if (!what.empty()) {
            vlxsim::Action a;
            ASSERT_TRUE(vlxsim::ParseAction("insn=" + std::to_string(insn), what, "CE1", a, error)) << error;
            a.origin = what;
            ASSERT_TRUE(vlxsim::CheckInjections(
                {a}, [](const std::string&) { return std::uint64_t{32} << 20; }, error))
                << error;
            system.Schedule({a});
        }
        system.PowerOn();
        const auto& records = cpu::WhiteBox::Of(ce).Records();
        // Until `count` records, or 100 ms pass without one (a quantum takes a few milliseconds).
        std::size_t seen = 0;
        sim::TimeNs lastRecordAt = 0;
        vlxtest::RunWorldUntil(*world, [&] {
            if (records.size() != seen) seen = records.size(), lastRecordAt = world->Now();
            return records.size() >= count || !ce.IsRunning() ||
                   (seen != 0 && world->Now() - lastRecordAt > 100 * sim::kNsPerMs);
        }, 120 * sim::kNsPerSec, 10 * sim::kNsPerMs);
        out.records = records;
        for (const auto& e : world->Timeline()) {
            if (e.machine == "CE1" && e.text.find("injected") != std::string::npos) out.injected.push_back(e.text);
            if (e.machine == "CE1" && !out.injected.empty()) out.after.push_back(e.text);
        }
        world.reset();
    }
};

std::uint32_t InjectedAt(const std::string& line) {
    const std::size_t at = line.rfind("quantum sequence ");
    return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(line.substr(at + 17)));
}

// Every aligned boundary gives one record, in sequence; two runs with one seed give the same
// records; and each injection, at one instruction count of that run, is noted with the sequence of
// the boundary before it, the records equal up to that boundary and different from the next one on.
TEST_F(WhiteBoxSystem, RecordsRepeatWithOneSeedAndEachInjectionShowsAtTheNextBoundary) {
    constexpr std::size_t kRecords = 150;
    Run clean[2];
    for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(RunOnce(i, kRecords, "", 0, clean[i]));
    ASSERT_GE(clean[0].records.size(), kRecords);
    ASSERT_EQ(clean[0].records.size(), clean[1].records.size());
    for (std::size_t k = 0; k < clean[0].records.size(); ++k) {
        ASSERT_EQ(clean[0].records[k].sequence, clean[1].records[k].sequence) << k;
        ASSERT_EQ(clean[0].records[k].memory, clean[1].records[k].memory) << "record " << k;
        ASSERT_EQ(clean[0].records[k].processor, clean[1].records[k].processor) << "record " << k;
        ASSERT_EQ(clean[0].records[k].state, clean[1].records[k].state) << "record " << k;
        ASSERT_EQ(clean[0].records[k].hash, clean[1].records[k].hash) << "record " << k;
        if (k > 0) {
            ASSERT_EQ(clean[0].records[k].sequence, clean[0].records[k - 1].sequence + 1) << k;
        }
    }
    // Half-way between two boundaries of the clean run.
    const std::size_t k = 100;
    const std::uint64_t insn = (clean[0].records[k].retired + clean[0].records[k + 1].retired) / 2;
    const std::uint32_t before = clean[0].records[k].sequence;
    const std::string stateBit = "flip=state:VlxCex+" +
                                 std::to_string(offsetof(CexState, Params) + offsetof(CexParameters, MegPerProgressMsg)) + ".4";
    // patching=off acts at the next image load and a flipped register only once the guest reads
    // it: both are noted at their boundary, the records equal up to it.
    struct Injected {
        std::string what;
        bool showsAtNext;
    };
    const std::vector<Injected> injections = {{"flip=mem:0x500000.3", true}, {stateBit, true},     {"skip-insn", true},
                                              {"extra-tick", true},          {"count-anomaly=+1", true}, {"count-anomaly=-1", true},
                                              {"patching=off", false},       {"flip=reg:EAX.31", false}};
    int index = 2;
    for (const auto& [what, showsAtNext] : injections) {
        SCOPED_TRACE(what);
        Run run;
        ASSERT_NO_FATAL_FAILURE(RunOnce(index++, k + 5, what, insn, run));
        ASSERT_EQ(run.injected.size(), 1u);
        EXPECT_EQ(run.injected[0], "injected " + what + " at quantum sequence " + std::to_string(before));
        std::string said;
        for (const std::string& line : run.after) said += line + "\n";
        ASSERT_GE(run.records.size(), k + 1) << said;
        for (std::size_t r = 0; r <= k; ++r) ASSERT_EQ(run.records[r].hash, clean[0].records[r].hash) << "record " << r;
        // A CE that departed may reach no further boundary at all (a skipped STI leaves its
        // quantum held for good): its twin would see that as a compare time-out.
        if (showsAtNext && run.records.size() > k + 1) {
            EXPECT_NE(run.records[k + 1].hash, clean[0].records[k + 1].hash) << said;
        }
        EXPECT_EQ(InjectedAt(run.injected[0]), run.records[k].sequence);
    }
}

}  // namespace
