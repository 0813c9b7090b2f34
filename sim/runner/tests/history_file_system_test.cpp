// The default system's fault-handler history files: each IOP's disk holds one, at its ring size
// with a valid header, and a driver's fault report on an IOP leaves one record there that the
// IOP's event points at.
#include <gtest/gtest.h>

#include "platform/eventlog/eventlog.h"
#include "sim/runner/system_folder.h"
#include "src/mon/fh/fh.h"
#include "src/mon/tests/fh_hrl_test.h"
#include "tests/support/world_fixture.h"

namespace {

class RunnerHistoryFile : public vlxtest::WorldFixture {};

TEST_F(RunnerHistoryFile, EachIopKeepsItsHistoryFileAndAReportLeavesOneRecord) {
    std::string error;
    const auto folder = dir() / "sys";
    ASSERT_TRUE(vlxsim::MakeDefaultSystem(folder, error, vlxsim::CeTransport::Scripted)) << error;
    std::vector<vlxsim::MachineEntry> entries;
    ASSERT_TRUE(vlxsim::ReadSystem(folder, entries, error)) << error;
    for (const auto& e : entries) {
        if (!e.isIop) continue;
        sim::Machine& m = world().AddMachine(e.name, e.folder.string());
        std::vector<std::string> missing;
        m.SetDrivers(vlxsim::DriversToLoad(e.folder / "registry.reg", missing));
        m.PowerOn();
    }
    auto fileOf = [&](const std::string& iop) {
        return folder / iop / "Windows" / "System32" / "Config" / "VlxFh.hrl";
    };
    ASSERT_TRUE(RunUntil([&] {
        for (const char* iop : {"IOP1", "IOP2"}) {
            if (!montest::ReadHrlFile(fileOf(iop)).valid) return false;
        }
        return true;
    }, 10 * sim::kNsPerSec));
    for (const char* iop : {"IOP1", "IOP2"}) {
        const montest::HrlFileSeen f = montest::ReadHrlFile(fileOf(iop));
        ASSERT_TRUE(f.valid) << iop << ": " << f.error;
        EXPECT_EQ(f.fileBytes, static_cast<std::uint64_t>(f.ringSize) + 56) << iop;
        EXPECT_EQ(f.ringSize, 8192u * 1024) << iop;
    }
    const std::size_t before = montest::ReadHrlFile(fileOf("IOP1")).records.size();
    Spawn(*world().FindMachine("IOP1"), 8, [] { VlxFh_InvalidMessage(7, 0x1234); });
    // The report waits for the peer's fault handler, both agree, and a decision naming a unit
    // rechecks the links a while later before the event is written.
    const auto written = [&] {
        for (const auto& t : world().Timeline()) {
            if (t.machine == "IOP1" && t.text.rfind("event 0x47E6000E", 0) == 0) return true;
        }
        return false;
    };
    ASSERT_TRUE(RunUntil(written, 5 * sim::kNsPerSec));
    ASSERT_FALSE(world().FindMachine("IOP1")->LastBugCheck().has_value());
    const montest::HrlFileSeen f = montest::ReadHrlFile(fileOf("IOP1"));
    ASSERT_TRUE(f.valid) << f.error;
    ASSERT_EQ(f.records.size(), before + 1);
    const montest::HrlRecordSeen& r = f.records.back();
    ASSERT_GE(r.ids.size(), 2u);
    EXPECT_EQ(r.ids.back(), FHERR_FAULT_CONTEXT);
    // The event that points at it.
    platform::EventLogFileContents log;
    ASSERT_GE(platform::ReadEventLogFile(folder / "IOP1" / "eventlog" / "System.evt", log, error), 0) << error;
    const platform::EventLogRecord* xref = nullptr;
    for (const auto& e : log.records) {
        if (e.eventId == 0x47E6000E) xref = &e;
    }
    ASSERT_NE(xref, nullptr);
    ASSERT_GE(xref->data.size(), 24u);
    const std::size_t at = xref->data.size() - 24;
    EXPECT_EQ(wire::LoadU64(&xref->data[at]), f.logId);
    EXPECT_EQ(wire::LoadU32(&xref->data[at + 16]), r.offset);
}

}  // namespace
