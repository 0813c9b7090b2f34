#include "sim/runner/vsm_service_seam.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "include/ids.h"
#include "include/packet_header.h"
#include "include/sm_request.h"
#include "include/status.h"
#include "platform/nt/ps.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/vlxmon.h"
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
// The CE's service asks the IOPs' every second whether the CE operating system is to shut down
// (the function code of the event read), and gives up on an answer after ten.
constexpr ULONG kShutdownQueryFunction = 3;
constexpr LONGLONG kQueryIntervalNs = 1'000'000'000LL;
constexpr LONGLONG kQueryGiveUpNs = 10 * kQueryIntervalNs;
// Queries given up on stay the transport's until an answer or the IOPs' flush ends them: no new
// one is asked while this many are held, so that an IOP that never answers (its link cut while
// the IOPs keep the CE) does not take a packet descriptor every give-up for as long as it lasts.
constexpr ULONG kQueriesHeldMax = 3;
constexpr ULONG kQueryAnswerBytes = 8;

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

// The CE service's query (a request from the CEs to the event provider's client id): answered at
// once by the first IOP it reached with the event held for the CE operating system (0: none) in
// the answer's first word, and with a header-only answer by the others, so that the CEs receive
// one body and no two IOPs' answers can differ. A packet that is no such request is given back.
void Receive(UCHAR, IopPacketDescriptor* p) {
    const RoutingWord routing = p->header.routingWord;
    if (p->header.kind != PACKET_KIND_TRANSACTION || routing.OneWay() || p->node != kCeNode) {
        VlxIopx_DeallocatePacketResources(p);
        return;
    }
    const ULONG sent = routing.value & ROUTING_SENT_TO_MASK;
    const ULONG first = sent & (~sent + 1);
    const bool answers = first == 0 || first == RoutingWord::SentMark(VlxScp_GetIopId());
    const bool room = p->data1.buffer != nullptr && p->data1.addressingType == BUFFER_ADDRESS_SYSTEM_VIRTUAL &&
                      p->data1.lengthBytes >= kQueryAnswerBytes;
    ULONG data1 = 0;
    if (answers && room) {
        const CeVsmServiceSeam* ces = IopService().ceService;
        auto* bytes = static_cast<std::uint8_t*>(p->data1.buffer);
        wire::StoreU32(bytes, ces != nullptr && ces->ShutdownAsked() ? kCeOsShutdown : 0);
        wire::StoreU32(bytes + 4, 0);
        data1 = kQueryAnswerBytes;
    }
    p->completion = nullptr;
    p->transaction.status = answers && !room ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
    p->transaction.data1Length = data1;
    p->transaction.data2Length = 0;
    p->header.length = static_cast<ULONG>(TransactionHeader::kSize) + data1;
    const ULONG answering = first != 0 ? first << 4 : RoutingWord::AnswerMark(VlxScp_GetIopId());
    p->header.routingWord.value = (routing.value & ~(ROUTING_ANSWERS_MASK | ROUTING_TACK_REQUESTED)) | answering;
    if (!NT_SUCCESS(VlxIopx_SendPacket(p))) VlxIopx_DeallocatePacketResources(p);
}
NTSTATUS Join(UCHAR, ULONG) { return STATUS_VLX_DSL_JOIN_NOT_NEEDED; }
NTSTATUS Merge(UCHAR, ULONG) { return STATUS_VLX_DSL_MERGE_NOT_NEEDED; }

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
        // The CEs' service reaches this one through the transports as the event provider's peer.
        // Without the monitor there is no CE to answer.
        (void)VlxMon_RegisterClient(CLIENT_ID_EVENT_PROV, Receive, Join, Merge, nullptr, nullptr, nullptr, nullptr);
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

bool CeVsmServiceSeam::ShutdownAsked() const {
    for (int c = 1; c <= 3; ++c) {
        sim::Machine* ce = world_.FindMachine("CE" + std::to_string(c));
        if (ce != nullptr && ce->IsRunning() && askedBoot_[c] != 0 && askedBoot_[c] == ce->bootId()) return true;
    }
    return false;
}

void CeVsmServiceSeam::ShutDownCeOs() {
    for (int c = 1; c <= 3; ++c) {
        cemodel::CeModel* m = models_[c];
        if (m == nullptr) continue;
        sim::Machine* ce = world_.FindMachine("CE" + std::to_string(c));
        if (ce == nullptr || !ce->IsRunning()) continue;
        if (!m->settings().scriptedTransport) {
            // The CE's own operating system: the shutdown is held for it, for this boot of the CE,
            // until its service asks (nothing here runs on the CE).
            if (platform::hal::OperatingSystemRuns(*ce)) askedBoot_[c] = ce->bootId();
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
    UCHAR query[SM_REQUEST_DATA1_LENGTH];
    // The answer's message buffer: as long as the query's message, which the transport requires.
    UCHAR answer[SM_REQUEST_DATA1_LENGTH];
};

struct CeServiceState {
    ULONG record = 0;  // guest address of the CeServiceRecord
    LONGLONG intervalNs = 0;  // 0: one report
    KTIMER timer;
    KDPC dpc;
    ULONG reports = 0;
    ULONG refused = 0;
    // The question to the IOPs' service, asked from the CE's own timer: is the CE operating
    // system to shut down? One is out at a time; one unanswered for kQueryGiveUp is given up (its
    // descriptor stays the transport's until it comes back: at most kQueriesHeldMax are held).
    KTIMER queryTimer;
    KDPC queryDpc;
    ULONG queriesOut = 0;
    ULONG queriesSent = 0;
    ULONG queriesAnswered = 0;
    ULONG queryXrnSequence = 0;
    LONGLONG queryAt = 0;  // interrupt time of the last query sent, 100 ns
    bool shuttingDown = false;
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

// The orderly shutdown, in a system thread of the CE (the answer arrives in a DPC), started by the CE itself: the shutdown
// notifications of the drivers that asked for them, then the HAL's restart into the firmware.
void ShutDownThisCe(PVOID) {
    sim::Machine* ce = sim::CurrentMachine();
    DbgPrint("CeVsmServiceSeam: the CE operating system shuts down (event 0x%08X)\n", static_cast<unsigned>(kCeOsShutdown));
    if (ce != nullptr && ce->shutdownNotify) ce->shutdownNotify();
    HalReturnToFirmware(HalRestartRoutine);
}

// An answer to the query: the event the IOPs' service holds for the CE operating system (0:
// none), in the first word of the response message.
void Answered(CeServiceState& s, const CeServiceRecord& r, CexPacketDescriptor* pd) {
    if (s.queriesOut != 0) --s.queriesOut;
    ++s.queriesAnswered;
    const TransactionHeader t = CexGetTransactionHeader(pd);
    if (pd->TransportStatus != 0 || t.status != 0 || t.data1Length < 4) return;
    if (wire::LoadU32(r.answer) != kCeOsShutdown || s.shuttingDown) return;
    s.shuttingDown = true;
    HANDLE thread = nullptr;
    if (NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ShutDownThisCe, nullptr))) {
        ZwClose(thread);
    }
}

// Completions: the one-way reports come back on the send list and are given back; the queries'
// answers come back on the receive list.
void SendsDone(ULONG) {
    CeServiceRecord* r = CeServiceRecordOf(CeService());
    while (PLIST_ENTRY e = CexListRemoveHead(&r->sendList, &r->sendLock)) {
        VlxCex_DeallocatePacketDescriptor(CONTAINING_RECORD(e, CexPacketDescriptor, CompletionLinks));
    }
}
void ReceivesDone(ULONG) {
    CeServiceState& s = CeService();
    CeServiceRecord* r = CeServiceRecordOf(s);
    while (PLIST_ENTRY e = CexListRemoveHead(&r->receiveList, &r->receiveLock)) {
        CexPacketDescriptor* pd = CONTAINING_RECORD(e, CexPacketDescriptor, CompletionLinks);
        Answered(s, *r, pd);
        VlxCex_DeallocatePacketDescriptor(pd);
    }
}

void SetQueryTimer(CeServiceState& s) {
    LARGE_INTEGER due;
    due.QuadPart = -(kQueryIntervalNs / 100);
    KeSetTimer(&s.queryTimer, due, &s.queryDpc);
}

// Asks the IOPs' service (the event provider's client id, the service's peer on every IOP)
// whether it holds a shutdown of the CE operating system: a request it answers at once, so that
// nothing of the CE's waits on an IOP that may leave meanwhile.
void Query(PKDPC, PVOID, PVOID, PVOID) {
    CeServiceState& s = CeService();
    if (s.shuttingDown) return;
    const LONGLONG now = static_cast<LONGLONG>(KeQueryInterruptTime());
    // An answer lost with its IOP is not waited for.
    if (s.queriesOut != 0 && now - s.queryAt >= kQueryGiveUpNs / 100) s.queriesOut = 0;
    if (s.queriesOut == 0 && s.queriesSent - s.queriesAnswered < kQueriesHeldMax) {
        if (CexPacketDescriptor* pd = VlxCex_AllocatePacketDescriptor()) {
            PacketHeader h;
            h.kind = PACKET_KIND_TRANSACTION;
            h.length = static_cast<ULONG>(TransactionHeader::kSize + SM_REQUEST_DATA1_LENGTH);
            h.xrn = Xrn{CLIENT_ID_EVENT_PROV, CLIENT_ID_VSM_REDIR, 0, ++s.queryXrnSequence};
            CexSetPacketHeader(pd, h);
            TransactionHeader t;
            t.transactionMessageId = TRANSACTION_ID_VSM_REQUEST;
            t.data1Length = static_cast<ULONG>(SM_REQUEST_DATA1_LENGTH);
            CexSetTransactionHeader(pd, t);
            pd->Buffers[CEX_REQUEST_MESSAGE] = {CEX_BUFFER_VIRTUAL, s.record + static_cast<ULONG>(offsetof(CeServiceRecord, query)),
                                                static_cast<ULONG>(SM_REQUEST_DATA1_LENGTH), {0, 0}};
            pd->Buffers[CEX_RESPONSE_MESSAGE] = {CEX_BUFFER_VIRTUAL, s.record + static_cast<ULONG>(offsetof(CeServiceRecord, answer)),
                                                 static_cast<ULONG>(SM_REQUEST_DATA1_LENGTH), {0, 0}};
            if (NT_SUCCESS(VlxCex_SendPacket(pd))) {
                ++s.queriesOut;
                ++s.queriesSent;
                s.queryAt = now;
            } else {
                VlxCex_DeallocatePacketDescriptor(pd);
            }
        }
    }
    SetQueryTimer(s);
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
    SmRequestHeader q;
    q.destinationClientId = CLIENT_ID_EVENT_PROV;
    q.clientAppId = CLIENT_ID_VSM_REDIR;
    q.messageFunctionCode = kShutdownQueryFunction;
    q.messageFlags = SM_ACTION_SHOW;
    q.apiMajorVersion = SM_API_MAJOR_VERSION;
    q.apiMinorVersion = SM_API_MINOR_VERSION;
    q.headerSize = SM_HEADER_SIZE;
    q.Encode(std::span<std::uint8_t>(r->query + SM_REQUEST_HEADER_OFFSET, SmRequestHeader::kSize));
    s.record = MmCeGuestAddress(r);
    const NTSTATUS registered = VlxCex_RegisterClient(CLIENT_ID_VSM_REDIR, 0, &ReceivesDone, s.record, &r->receiveList,
                                                      &r->receiveLock, &SendsDone, s.record, &r->sendList, &r->sendLock);
    if (!NT_SUCCESS(registered)) {
        ExFreePool(r);
        return registered;
    }
    KeInitializeTimer(&s.queryTimer);
    KeInitializeDpc(&s.queryDpc, &Query, nullptr);
    SetQueryTimer(s);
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
        if (auto* d = dynamic_cast<CeServiceDriver*>(driver)) {
            const CeServiceState& st = d->state();
            return {st.reports, st.refused, st.queriesSent, st.queriesAnswered};
        }
    }
    return {};
}

}  // namespace vlxsim
