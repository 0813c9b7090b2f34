#include "sim/runner/vsm_service_seam.h"

#include <memory>
#include <vector>

#include "include/sm_request.h"
#include "include/status.h"
#include "platform/nt/ps.h"
#include "src/mon/vsm/vsm.h"

#include "include/wire.h"
#include "platform/nt/dbg.h"
#include "platform/nt/driver.h"
#include "platform/nt/ex.h"
#include "platform/nt/ke.h"
#include "platform/nt/rtl.h"
#include "platform/nt/smevents.h"

namespace vlxsim {

namespace {

constexpr ULONG kTodDelta = 0x47D4009D;
constexpr ULONG kTodStamp = 0x47D4004E;
constexpr ULONG kFieldDelta = 180051;
constexpr ULONG kFieldStamp = 180044;
constexpr ULONG kRestart = 0x87D4001A;
constexpr ULONG kPowerOff = 0x87D400AE;
constexpr ULONG kCeOsShutdown = 0x87D40063;
constexpr ULONG kServiceActive = 181026;
constexpr ULONG kCeNode = 5;
// The service shuts Windows down before the machine stops: a second.
constexpr sim::TimeNs kServiceStopDelay = sim::kNsPerSec;

// 181026 to this IOP's monitor as the service at `node` sends it; the provider's answer.
NTSTATUS ReportActive(ULONG node) {
    SmRequestHeader h;
    h.destinationClientId = MON_VSM_PROVIDER_ID;
    h.messageFunctionCode = kServiceActive;
    h.messageFlags = SM_ACTION_SET;
    h.apiMajorVersion = SM_API_MAJOR_VERSION;
    h.apiMinorVersion = SM_API_MINOR_VERSION;
    h.headerSize = SM_HEADER_SIZE;
    return VlxPapi_SubmitVsmRequestSeam(h, {}, TRUE, node);
}

// What the IOP's stand-in acts for, per machine.
struct IopServiceState : platform::ImageData {
    CeVsmServiceSeam* ceService = nullptr;
};
IopServiceState& IopService() { return platform::CurrentImageData<IopServiceState>(); }

// Stops this IOP from outside its own contexts, as its service's call to the platform would.
void StopThisIop(bool restart) {
    sim::Machine* m = sim::CurrentMachine();
    sim::World* world = sim::World::Current();
    if (m == nullptr || world == nullptr) return;
    world->ScheduleAfter(kServiceStopDelay, nullptr, [m, restart] {
        if (restart) {
            m->Restart("restarted by its system-management service");
        } else {
            m->PowerOff("powered off by its system-management service");
        }
    });
}

// Once the monitor takes requests, the service reports itself to it: every second until then.
void ReportWhenReady(PVOID) {
    for (int tries = 0; tries < 600; ++tries) {
        if (ReportActive(0) != STATUS_VLX_NOT_ACTIVE) return;
        LARGE_INTEGER second;
        second.QuadPart = -10'000'000LL;
        KeDelayExecutionThread(KernelMode, FALSE, &second);
    }
}

void SetClock(LONGLONG time, const char* why) {
    LARGE_INTEGER now;
    LARGE_INTEGER old;
    now.QuadPart = time;
    KeSetSystemTime(&now, &old);
    DbgPrint("IopVsmServiceSeam: system time set from %lld to %lld (%s)\n", static_cast<long long>(old.QuadPart),
             static_cast<long long>(time), why);
}

void Read(const platform::SmEvent& event) {
    if (event.eventCode == kRestart || event.eventCode == kPowerOff) {
        StopThisIop(event.eventCode == kRestart);
        return;
    }
    if (event.eventCode == kCeOsShutdown) {
        if (CeVsmServiceSeam* ces = IopService().ceService) ces->ShutDownCeOs();
        return;
    }
    if (event.eventCode == kTodDelta && event.dumpFieldId == kFieldDelta && event.dump.size() >= 8) {
        const auto delta = static_cast<LONGLONG>(wire::LoadU64(event.dump.data()));
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        SetClock(now.QuadPart + delta, "time-change event 0x47D4009D");
        return;
    }
    if (event.eventCode == kTodStamp && event.dumpFieldId == kFieldStamp && event.dump.size() >= 16) {
        // SYSTEMTIME: year, month, day of week, day, hour, minute, second, milliseconds.
        auto field = [&](int i) { return static_cast<CSHORT>(wire::LoadU16(event.dump.data() + 2 * i)); };
        TIME_FIELDS fields{field(0), field(1), field(3), field(4), field(5), field(6), field(7), field(2)};
        LARGE_INTEGER time;
        if (!RtlTimeFieldsToTime(&fields, &time)) return;
        SetClock(time.QuadPart, "time-change event 0x47D4004E");
    }
}

class ServiceSeam : public platform::Driver {
public:
    explicit ServiceSeam(CeVsmServiceSeam* ceService) : ceService_(ceService) {}
    NTSTATUS DriverEntry(DRIVER_OBJECT*, PUNICODE_STRING) override {
        IopService().ceService = ceService_;
        platform::SetSmEventReader(Read);
        HANDLE thread = nullptr;
        if (NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ReportWhenReady,
                                            nullptr))) {
            ZwClose(thread);
        }
        return STATUS_SUCCESS;
    }

private:
    CeVsmServiceSeam* ceService_;
};

}  // namespace

sim::DriverSpec IopVsmServiceSeam(CeVsmServiceSeam* ceService) {
    return {"IopVsmServiceSeam", [ceService] { return std::make_unique<ServiceSeam>(ceService); }};
}

// ---- The CEs' service ----

CeVsmServiceSeam::CeVsmServiceSeam(sim::World& world, cemodel::CeModel* const models[4]) : world_(world) {
    for (int i = 0; i < 4; ++i) models_[i] = models[i];
}

void CeVsmServiceSeam::Start() {
    world_.ScheduleAfter(sim::kNsPerSec, nullptr, [this] { Watch(); });
}

cemodel::CeModel* CeVsmServiceSeam::Running() const {
    for (int c = 1; c <= 3; ++c) {
        if (models_[c] != nullptr && models_[c]->firmware() != nullptr && models_[c]->firmware()->OsRunning()) {
            return models_[c];
        }
    }
    return nullptr;
}

// Every second: a CE model that took a start-up message since the last look is a new start of the
// CE operating system, which the service reports once per start (the pair runs one system).
void CeVsmServiceSeam::Watch() {
    bool started = false;
    for (int c = 1; c <= 3; ++c) {
        cemodel::CeModel* m = models_[c];
        if (m == nullptr || m->firmware() == nullptr) continue;
        const std::uint32_t starts = m->firmware()->osStarts();
        if (starts != seenStarts_[c]) {
            seenStarts_[c] = starts;
            started = started || m->firmware()->OsRunning();
        }
    }
    if (started) {
        ++start_;
        const cemodel::Settings& s = Running()->settings();
        if (!s.serviceNeverReports) {
            const std::uint32_t start = start_;
            world_.ScheduleAfter(s.serviceReportDelay, nullptr, [this, start] { Report(start); });
        }
    }
    world_.ScheduleAfter(sim::kNsPerSec, nullptr, [this] { Watch(); });
}

void CeVsmServiceSeam::Report(std::uint32_t start) {
    cemodel::CeModel* running = Running();
    if (start != start_ || running == nullptr) return;
    for (const char* name : {"IOP1", "IOP2", "IOP3"}) {
        sim::Machine* iop = world_.FindMachine(name);
        if (iop == nullptr || !iop->IsRunning()) continue;
        world_.CreateThreadContext(*iop, "CE service report", [] { (void)ReportActive(kCeNode); }, 8);
    }
    const sim::TimeNs interval = running->settings().serviceReportInterval;
    if (interval != 0) world_.ScheduleAfter(interval, nullptr, [this, start] { Report(start); });
}

void CeVsmServiceSeam::ShutDownCeOs() {
    for (int c = 1; c <= 3; ++c) {
        cemodel::CeModel* m = models_[c];
        if (m == nullptr) continue;
        sim::Machine* ce = world_.FindMachine("CE" + std::to_string(c));
        if (ce == nullptr || !ce->IsRunning()) continue;
        world_.CreateThreadContext(*ce, "CE service shutdown", [m, ce] {
            cemodel::Firmware* f = m->firmware();
            if (f == nullptr || !f->OsRunning()) return;
            ce->DebugPrint("CeVsmServiceSeam: the CE operating system shuts down (event 0x87D40063)\n");
            f->ShutDownOs("event 0x87D40063");
        }, 8);
    }
}

}  // namespace vlxsim
