#include "sim/runner/vsm_service_seam.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "include/sm_request.h"
#include "include/status.h"
#include "platform/nt/ps.h"
#include "src/mon/vsm/vsm.h"
#include "platform/hal/hal.h"
#include "platform/hal/vlxhal_state.h"
#include "platform/nt/mm.h"
#include "platform/nt/pool.h"
#include "src/cex/cex.h"
#include "src/cex/cex_state.h"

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
        if (!m->settings().scriptedTransport) {
            // The CE's own operating system: its kernel's orderly shutdown, then the HAL's restart.
            if (!platform::hal::OperatingSystemRuns(*ce)) continue;
            world_.CreateThreadContext(*ce, "CE service shutdown", [ce] {
                ce->DebugPrint("CeVsmServiceSeam: the CE operating system shuts down (event 0x87D40063)\n");
                if (ce->shutdownNotify) ce->shutdownNotify();
                HalReturnToFirmware(HalRestartRoutine);
            }, 8);
            continue;
        }
        world_.CreateThreadContext(*ce, "CE service shutdown", [m, ce] {
            cemodel::Firmware* f = m->firmware();
            if (f == nullptr || !f->OsRunning()) return;
            ce->DebugPrint("CeVsmServiceSeam: the CE operating system shuts down (event 0x87D40063)\n");
            f->ShutDownOs("event 0x87D40063");
        }, 8);
    }
}

}  // namespace vlxsim

// ---- The CEs' service on a CE whose own operating system runs ----

namespace vlxsim {

namespace {

// What the transport reaches of the service by guest address: its completion lists and its request.
struct CeServiceRecord {
    LIST_ENTRY receiveList;
    KSPIN_LOCK receiveLock;
    LIST_ENTRY sendList;
    KSPIN_LOCK sendLock;
    UCHAR request[SM_REQUEST_DATA1_LENGTH];
};

struct CeServiceState {
    ULONG record = 0;  // guest address of the CeServiceRecord
    LONGLONG intervalNs = 0;  // 0: one report
    KTIMER timer;
    KDPC dpc;
    ULONG reports = 0;
    ULONG refused = 0;
};

class CeServiceDriver final : public platform::CeDriver<CeServiceState> {
public:
    CeServiceDriver(sim::TimeNs delay, bool never, sim::TimeNs interval) : delay_(delay), never_(never), interval_(interval) {}
    NTSTATUS DriverEntry(DRIVER_OBJECT*, PUNICODE_STRING) override;

private:
    // The settings it was loaded with, read once at its entry into the state.
    sim::TimeNs delay_;
    bool never_;
    sim::TimeNs interval_;
};

CeServiceState& CeService() { return platform::CurrentDriver<CeServiceDriver>()->state(); }
CeServiceRecord* CeServiceRecordOf(const CeServiceState& s) {
    return static_cast<CeServiceRecord*>(MmCeHostFromGuest(s.record, sizeof(CeServiceRecord)));
}

// Completions: the one-way reports come back on the send list and are given back.
void SendsDone(ULONG) {
    CeServiceRecord* r = CeServiceRecordOf(CeService());
    while (PLIST_ENTRY e = CexListRemoveHead(&r->sendList, &r->sendLock)) {
        VlxCex_DeallocatePacketDescriptor(CONTAINING_RECORD(e, CexPacketDescriptor, CompletionLinks));
    }
}
void ReceivesDone(ULONG) {
    CeServiceRecord* r = CeServiceRecordOf(CeService());
    while (PLIST_ENTRY e = CexListRemoveHead(&r->receiveList, &r->receiveLock)) {
        VlxCex_DeallocatePacketDescriptor(CONTAINING_RECORD(e, CexPacketDescriptor, CompletionLinks));
    }
}

void SetReportTimer(CeServiceState& s, LONGLONG ns) {
    LARGE_INTEGER due;
    due.QuadPart = -(ns / 100) - 1;
    KeSetTimer(&s.timer, due, &s.dpc);
}

// 181026 to the monitor's provider, one-way, from the CE pair.
void Report(PKDPC, PVOID, PVOID, PVOID) {
    CeServiceState& s = CeService();
    CexPacketDescriptor* pd = VlxCex_AllocatePacketDescriptor();
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (pd != nullptr) {
        PacketHeader h;
        h.kind = PACKET_KIND_TRANSACTION;
        h.length = static_cast<ULONG>(TransactionHeader::kSize + SM_REQUEST_DATA1_LENGTH);
        h.xrn.destinationClientId = MON_VSM_PROVIDER_ID;
        h.xrn.sourceClientId = CLIENT_ID_VSM_REDIR;
        h.routingWord.value = ROUTING_ONE_WAY;
        CexSetPacketHeader(pd, h);
        TransactionHeader t;
        t.transactionMessageId = TRANSACTION_ID_VSM_REQUEST;
        t.data1Length = static_cast<ULONG>(SM_REQUEST_DATA1_LENGTH);
        CexSetTransactionHeader(pd, t);
        pd->Buffers[CEX_REQUEST_MESSAGE] = {CEX_BUFFER_VIRTUAL, s.record + static_cast<ULONG>(offsetof(CeServiceRecord, request)),
                                            static_cast<ULONG>(SM_REQUEST_DATA1_LENGTH), {0, 0}};
        status = VlxCex_SendPacket(pd);
        if (!NT_SUCCESS(status)) VlxCex_DeallocatePacketDescriptor(pd);
    }
    if (NT_SUCCESS(status)) {
        ++s.reports;
    } else {
        ++s.refused;
        DbgPrint("CeVsmServiceSeam: report 181026 not sent, status 0x%08X\n", static_cast<unsigned>(status));
    }
    if (s.intervalNs != 0) SetReportTimer(s, s.intervalNs);
}

NTSTATUS CeServiceDriver::DriverEntry(DRIVER_OBJECT*, PUNICODE_STRING) {
    // The service imports the transport: without it, it does not load.
    if (platform::CurrentDriver<VlxCexDriver>() == nullptr) return STATUS_NO_SUCH_DEVICE;
    CeServiceState& s = state();
    auto* r = static_cast<CeServiceRecord*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CeServiceRecord), PoolTag("CeSv")));
    if (r == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(r, 0, sizeof *r);
    InitializeListHead(&r->receiveList);
    InitializeListHead(&r->sendList);
    KeInitializeSpinLock(&r->receiveLock);
    KeInitializeSpinLock(&r->sendLock);
    SmRequestHeader h;
    h.destinationClientId = MON_VSM_PROVIDER_ID;
    h.messageFunctionCode = kServiceActive;
    h.messageFlags = SM_ACTION_SET;
    h.apiMajorVersion = SM_API_MAJOR_VERSION;
    h.apiMinorVersion = SM_API_MINOR_VERSION;
    h.headerSize = SM_HEADER_SIZE;
    h.Encode(std::span<std::uint8_t>(r->request + SM_REQUEST_HEADER_OFFSET, SmRequestHeader::kSize));
    s.record = MmCeGuestAddress(r);
    const NTSTATUS registered = VlxCex_RegisterClient(CLIENT_ID_VSM_REDIR, 0, &ReceivesDone, s.record, &r->receiveList,
                                                      &r->receiveLock, &SendsDone, s.record, &r->sendList, &r->sendLock);
    if (!NT_SUCCESS(registered)) {
        ExFreePool(r);
        return registered;
    }
    if (never_) return STATUS_SUCCESS;
    s.intervalNs = interval_;
    KeInitializeTimer(&s.timer);
    KeInitializeDpc(&s.dpc, &Report, nullptr);
    SetReportTimer(s, delay_);
    return STATUS_SUCCESS;
}

}  // namespace

sim::DriverSpec CeVsmServiceOnCe(sim::TimeNs delay, bool never, sim::TimeNs interval) {
    return {"CeVsmServiceSeam", [delay, never, interval] { return std::make_unique<CeServiceDriver>(delay, never, interval); }};
}

CeServiceCounts CeServiceCountsOf(sim::Machine& ce) {
    for (const auto& [name, driver] : ce.LoadedDrivers()) {
        if (auto* d = dynamic_cast<CeServiceDriver*>(driver)) return {d->state().reports, d->state().refused};
    }
    return {};
}

}  // namespace vlxsim
