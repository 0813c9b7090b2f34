// An IOP machine (IOP 18) with VlxEvtP loaded, and helpers that take, fill and post events from a
// system thread of that machine.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/eventlog/eventlog.h"
#include "platform/nt/ke.h"
#include "platform/registry/registry.h"
#include "src/evtp/evtp_state.h"
#include "src/evtp/vlxevtp.h"
#include "src/evtp/vlxevtp_driver.h"
#include "tests/support/world_fixture.h"

namespace evtptest {

// The errorlog stand-in's pool tag for entries ("ELog"): failing it leaves the writer no room.
constexpr ULONG kErrorLogEntryTag = 0x676F4C45;
// Above the distribution thread, so that a test's thread runs until it waits.
constexpr KPRIORITY kTestPriority = 25;

struct Event {
    ULONG code = 0x47E50001;
    const char16_t* source = u"VlxTest";
    ULONG postFlags = 0;
    std::vector<UCHAR> dump;
    ULONG dumpFieldId = 160014;
    std::vector<std::u16string> strings;
    ULONG secondaryCode = 0;
    ULONG dataFlags = 0;
};

// Source names are passed with their terminator.
inline ULONG SourceBytes(const char16_t* source) {
    return static_cast<ULONG>((std::char_traits<char16_t>::length(source) + 1) * sizeof(char16_t));
}

inline std::vector<UCHAR> PackStrings(const std::vector<std::u16string>& strings) {
    std::vector<UCHAR> packed;
    for (const std::u16string& s : strings) {
        const auto* p = reinterpret_cast<const UCHAR*>(s.c_str());
        packed.insert(packed.end(), p, p + (s.size() + 1) * sizeof(char16_t));
    }
    return packed;
}

// Fills and posts a taken body (on a machine's thread).
inline NTSTATUS FillAndPost(PVOID body, const Event& e) {
    VlxEvtP_SetRequiredEventFields(body, 0x2001, SourceBytes(e.source), e.source, 259, e.code, e.secondaryCode);
    std::vector<UCHAR> strings = PackStrings(e.strings);
    return VlxEvtP_PostEventBuffer(e.postFlags, body, e.dataFlags, e.dumpFieldId, static_cast<ULONG>(e.dump.size()),
                                   e.dump.empty() ? nullptr : const_cast<UCHAR*>(e.dump.data()),
                                   static_cast<ULONG>(e.strings.size()), static_cast<ULONG>(strings.size()),
                                   strings.empty() ? nullptr : strings.data());
}

// Takes, fills and posts one event (on a machine's thread).
inline NTSTATUS PostEvent(const Event& e, ULONG getOptions = 0) {
    PVOID body = nullptr;
    const NTSTATUS status = VlxEvtP_GetEventBuffer(getOptions, &body);
    if (!NT_SUCCESS(status)) return status;
    return FillAndPost(body, e);
}

struct Stats {
    ULONG words[evtp::kStatWords];
    ULONG drops[evtp::kDropWords];
};

// On a machine's thread.
inline Stats Snapshot() {
    Stats s{};
    evtp::QueryStatistics(evtp::State(), s.words, s.drops);
    return s;
}

inline void WaitMs(LONGLONG ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

class EvtpMachine : public vlxtest::WorldFixture {
protected:
    // An IOP (IOP2 unless named), whose monitor parameters name it IOP 18; not powered on.
    sim::Machine& AddIop(const std::string& name = "IOP2") {
        platform::Registry reg;
        reg.SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Monitor", "IopId", 18);
        std::filesystem::create_directories(dir() / name);
        EXPECT_EQ(reg.SaveFile(dir() / name / "registry.reg"), STATUS_SUCCESS);
        return AddMachine(name);
    }

    // IOP2 loading `before` and then VlxEvtP.
    sim::Machine& BootIop(std::vector<sim::DriverSpec> before = {}) {
        sim::Machine& m = AddIop();
        before.push_back({kVlxEvtpServiceName, [] { return std::make_unique<VlxEvtpDriver>(); }});
        m.SetDrivers(std::move(before));
        m.PowerOn();
        RunFor(sim::kNsPerMs);
        EXPECT_NE(m.FindDriver(kVlxEvtpServiceName), nullptr);
        return m;
    }

    // Runs `body` on a thread of `m`, then the world for `ns` more of virtual time.
    void RunOn(sim::Machine& m, std::function<void()> body, sim::TimeNs ns = sim::kNsPerSec) {
        bool done = false;
        Spawn(m, kTestPriority, [&] {
            body();
            done = true;
        });
        RunFor(ns);
        EXPECT_TRUE(done) << "the test's thread did not finish";
    }

    // The System log's records with the given event id.
    static std::vector<platform::EventLogRecord> LogRecords(sim::Machine& m, ULONG eventId) {
        std::vector<platform::EventLogRecord> found;
        for (const auto& r : m.systemLog().Records()) {
            if (r.eventId == eventId) found.push_back(r);
        }
        return found;
    }
};

}  // namespace evtptest
