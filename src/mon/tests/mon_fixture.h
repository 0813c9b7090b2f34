// Simulated IOPs with the monitor and the event provider loaded, for the monitor's tests.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"
#include "src/evtp/event_record.h"
#include "src/evtp/evtp_state.h"
#include "src/evtp/vlxevtp_driver.h"
#include "src/mon/fh/fh.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/vsm/vsmkey.h"
#include "tests/support/world_fixture.h"

namespace montest {

constexpr const char* kMonitorKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Monitor";
constexpr const char* kScpKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\SCP";
constexpr const char* kThresholdKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Fault Handler\\Threshold";

// A threshold definition as the installation writes it.
inline void AddThreshold(platform::Registry& reg, ULONG component, const std::string& name, ULONG level,
                         std::uint64_t intervalMs, ULONG local) {
    const std::string key = std::string(kThresholdKey) + "\\" + std::to_string(component) + "\\" + name;
    std::vector<std::uint8_t> interval(8);
    for (int i = 0; i < 8; ++i) interval[i] = static_cast<std::uint8_t>(intervalMs >> (8 * i));
    reg.SetBinary(key, "Time Interval", interval);
    reg.SetDword(key, "Threshold Level", level);
    reg.SetDword(key, "Local", local);
}

// The events an instance's history holds (its stamps that are not empty); run on the IOP.
inline ULONG ThresholdEvents(ULONG component, const char16_t* name, ULONGLONG instance = 0) {
    const FhThreshHistory* h = FhThreshFindHistory(FhThreshFindDefinition(component, name), instance);
    ULONG n = 0;
    for (ULONG i = 0; h != nullptr && i < h->slotCount; ++i) n += h->stamps[i] != 0;
    return n;
}

// An element's state as the element-state table holds it, and a change of it made synchronised
// with the transport, as the monitor's own changes are (run on the IOP).
inline ULONG StateOf(ULONG element) { return static_cast<ULONG>(Mon_GetElementState(element, 0)); }
inline void SetState(ULONG element, ULONG state) {
    struct Change {
        ULONG element;
        ULONG state;
    } change{element, state};
    Iopx_RunSynchronized(
        [](PVOID argument) -> BOOLEAN {
            const auto* c = static_cast<const Change*>(argument);
            Mon_SetElementState(c->element, c->state);
            return TRUE;
        },
        &change);
}

// Waits `ms` milliseconds of virtual time on the calling thread.
inline void Wait(ULONG ms) {
    LARGE_INTEGER t;
    t.QuadPart = -static_cast<LONGLONG>(ms) * 10'000;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

// Runs `f` synchronised with the transport, as the state machine's runs and the removals'
// callers are (run on the IOP).
inline void Synch(const std::function<void()>& f) {
    std::function<void()> fn = f;
    Iopx_RunSynchronized(
        [](PVOID a) -> BOOLEAN {
            (*static_cast<std::function<void()>*>(a))();
            return TRUE;
        },
        &fn);
}

// Whether an event with this code waits in the event provider's queue for the CEs (its format
// does not say "not to the CEs"); run on the IOP.
inline bool QueuedForCes(ULONG code) {
    evtp::EvtpState& s = evtp::State();
    for (PLIST_ENTRY e = s.redirEvents.head.Flink; e != &s.redirEvents.head; e = e->Flink) {
        const auto* r = CONTAINING_RECORD(e, evtp::EventRecord, ceEventsLink);
        if (evtp::BodyU32(r->body, evtp::kBodyEventCode) == code) return true;
    }
    return false;
}

// What stopped an IOP as an operator reads it: for a fault report (bug check 0xC7D00012 after a
// shutdown report) the reporting component, the report's status and its parameter, taken from the
// first shutdown report in the IOP's debug log; for any other bug check its code and its first and
// third parameters.
struct StopCause {
    ULONG code = 0;
    ULONG component = 0;
    ULONG parameter = 0;
};
inline StopCause StopCauseOf(sim::Machine& m) {
    StopCause cause;
    if (!m.LastBugCheck().has_value()) return cause;
    const sim::BugCheckRecord& b = *m.LastBugCheck();
    cause = StopCause{b.code, static_cast<ULONG>(b.parameters[0]), static_cast<ULONG>(b.parameters[2])};
    if (b.code != 0xC7D00012) return cause;
    for (const std::string& line : m.DebugLines()) {
        const std::size_t at = line.find("VLXMON: FH: shutdown record: ");
        if (at == std::string::npos) continue;
        unsigned long component = 0, status = 0, parameter = 0;
        if (std::sscanf(line.c_str() + at, "VLXMON: FH: shutdown record: component %lu, status 0x%lX, parameter 0x%lX",
                        &component, &status, &parameter) == 3) {
            return StopCause{static_cast<ULONG>(status), static_cast<ULONG>(component), static_cast<ULONG>(parameter)};
        }
    }
    return cause;
}

class MonFixture : public vlxtest::WorldFixture {
public:
    explicit MonFixture(std::uint64_t seed = 1) : WorldFixture(seed) {}

protected:
    // An IOP whose registry holds a Monitor key with its id (unless `edit` removes it), with the
    // monitor and the event provider as its drivers; not powered on.
    sim::Machine& MakeIop(const std::string& name, ULONG iopId,
                          const std::function<void(platform::Registry&)>& edit = nullptr) {
        platform::Registry reg;
        reg.SetDword(kMonitorKey, "OvixType", 2);
        reg.SetDword(kMonitorKey, "IopId", iopId);
        reg.SetString("HKLM\\SYSTEM\\CurrentControlSet\\Control", "SystemStartOptions", "FASTDETECT");
        // An Iopx key without values: every queue size takes its default.
        reg.CreateKey("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Iopx");
        // The CE platform names, without which the SCP, and with it the monitor, does not start.
        reg.SetString(kScpKey, "CePlatformName", "Corvantis CE Platform");
        reg.SetString(kScpKey, "CePlatformInitModule16", "VlxCePi.bin");
        VsmWriteProviderKey(reg);
        // The SCP's invalid-message thresholds of the installation: ten within an hour.
        AddThreshold(reg, 25, "InvalidIopMessages", 10, 3600000, 1);
        AddThreshold(reg, 25, "InvalidActiveCePackets", 10, 3600000, 1);
        if (edit) edit(reg);
        std::filesystem::create_directories(dir() / name);
        EXPECT_EQ(reg.SaveFile(dir() / name / "registry.reg"), STATUS_SUCCESS);
        sim::Machine& m = AddMachine(name);
        m.SetDrivers({{"VlxMon", [] { return std::make_unique<VlxMon>(); }},
                      {"VlxEvtP", [] { return std::make_unique<VlxEvtpDriver>(); }}});
        return m;
    }

    sim::Machine& BootIop(const std::string& name, ULONG iopId,
                          const std::function<void(platform::Registry&)>& edit = nullptr) {
        sim::Machine& m = MakeIop(name, iopId, edit);
        m.PowerOn();
        RunFor(100 * sim::kNsPerMs);
        return m;
    }

    // Runs `body` in a system thread of `m` and lets the world run for `ns`.
    void OnIop(sim::Machine& m, std::function<void()> body, sim::TimeNs ns = 100 * sim::kNsPerMs) {
        Spawn(m, 8, std::move(body));
        RunFor(ns);
    }

    // Lets the world run until the fault-handler thread of `m` has written `events` events in all,
    // for `limit` at most, and then 100 ms more for the events it posted to reach the event log;
    // answers whether it had. An event that blames a unit of a kind marked for recheck is complete
    // only after the recheck timer's re-entry, RECHECK TIME (1200 ms) after its run.
    bool UntilEventsWritten(sim::Machine& m, ULONG events, sim::TimeNs limit = 5 * sim::kNsPerSec) {
        auto written = std::make_shared<ULONG>(0);
        for (sim::TimeNs ran = 0; ran < limit; ran += 10 * sim::kNsPerMs) {
            OnIop(m, [written] { *written = Fh().eventsWritten; }, 10 * sim::kNsPerMs);
            if (*written >= events) {
                RunFor(100 * sim::kNsPerMs);
                return true;
            }
        }
        return false;
    }

    // The records of a machine's System log file, as a reader finds them (also after a stop).
    std::vector<platform::EventLogRecord> SystemLog(const std::string& name) {
        platform::EventLogFileContents contents;
        std::string error;
        if (platform::ReadEventLogFile(dir() / name / "eventlog" / "System.evt", contents, error) < 0) return {};
        return contents.records;
    }
    const platform::EventLogRecord* Logged(const std::string& name, ULONG eventId) {
        log_ = SystemLog(name);
        for (const auto& r : log_) {
            if (r.eventId == eventId) return &r;
        }
        return nullptr;
    }
    std::vector<platform::EventLogRecord> log_;
};

}  // namespace montest
