// The SCP's services to other IOP drivers: the boot-driver table and its registration, the DSL's
// callbacks and the DSL-notification DPC, the system-shutdown notification, the disk provider's
// boot-device reports, and the monitor's own boot driver that hands a booting CE the
// configuration tree kept in the registry.
//
// The services' lock is a queue lock, last in the monitor's lock order (mon/mon.h); callbacks
// are called outside it.
#include "src/mon/scp/scpsvc.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>

#include "include/control_message.h"
#include "include/ids.h"
#include "include/packet_header.h"
#include "include/status.h"
#include "include/wire.h"
#include "platform/nt/dbg.h"
#include "platform/nt/registry.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpmgmnt.h"
#include "src/mon/scp/scpmsg.h"

namespace {

constexpr ULONG kScpComponent = 25;
constexpr ULONG kMonitorComponent = 18;

constexpr ULONG kBootDeviceUsable = 2;

// Event format words.
constexpr ULONG kFormatToCes = MON_EVENT_DECIMAL_VALUE1;                          // 4
constexpr ULONG kFormatNotToCes = MON_EVENT_NOT_TO_CES | MON_EVENT_DECIMAL_VALUE1;  // 5

bool MonitorUp() { return Mon().initialized != 0 || Mon_Initialize(); }

ULONG& OwnBootDeviceWord() {
    ScpState& s = Scp();
    return s.block[s.ownIopId == ELEMENT_ID_IOP1 ? SCPW_Iop1BootDeviceState : SCPW_Iop2BootDeviceState];
}

// ---- Synchronised pieces --------------------------------------------------------------------

BOOLEAN SetShuttingDownFlag(PVOID) {
    volatile ULONG& flags = Scp_ProtocolFlags();
    flags = flags | SCP_PROTOCOL_IOP_SHUTTING_DOWN;
    return TRUE;
}

BOOLEAN ShutDownIfOffline(PVOID) {
    const ULONG own = Scp().ownIopId;
    if (static_cast<ULONG>(Mon_GetElementState(own, 1)) == IOP_STATE_OFFLINE) {
        Mon_SetElementState(own, IOP_STATE_SHUTDOWN);
    }
    return TRUE;
}

// ---- Boot-driver table ------------------------------------------------------------------------

NTSTATUS RegisterBootDriver(ULONG kind, VlxScpBootStartCallback start, VlxScpBootEndCallback end,
                            VlxScpBootNotifyCallback notify, VlxScpBootRequestCallback request) {
    if (kind == 0 || kind >= kScpBootDriverKinds || request == nullptr) return STATUS_VLX_INVALID_ARGUMENT;
    ScpServiceState& svc = ScpSvc();
    ScpBootDriver& record = svc.bootDrivers[kind];
    KIRQL old;
    KeAcquireSpinLock(&svc.lock, &old);
    NTSTATUS status = STATUS_VLX_IO_FAILURE;
    if (std::atomic_ref<VlxScpBootRequestCallback>(record.request).load(std::memory_order_acquire) == nullptr) {
        record.kind = kind;
        record.start = start;
        record.end = end;
        record.notify = notify;
        // Last: a reader that sees the request callback sees the whole record.
        std::atomic_ref<VlxScpBootRequestCallback>(record.request).store(request, std::memory_order_release);
        status = STATUS_SUCCESS;
    }
    KeReleaseSpinLock(&svc.lock, old);
    return status;
}

// ---- DSL notification ---------------------------------------------------------------------------

void DslNotificationDpc(KDPC*, PVOID, PVOID, PVOID) { Scp_CallDslCallback(2); }

// ---- CE removals after a lost boot device ----------------------------------------------------------

// The worker: removes each CE of the pending mask that is still Booting or running, then tells
// the operator when any removal succeeded. Runs at passive level, where the removals may wait.
void CeRemovalWorker(PVOID) {
    ScpServiceState& svc = ScpSvc();
    KIRQL old;
    KeAcquireSpinLock(&svc.lock, &old);
    const ULONG mask = svc.pendingCeRemovalMask;
    svc.pendingCeRemovalMask = 0;
    svc.ceRemovalQueued = false;  // a report from now on queues the item again
    ++svc.ceRemovalRuns;
    KeReleaseSpinLock(&svc.lock, old);

    bool removed = false;
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        if ((mask & CeMaskBit(ce)) == 0) continue;
        // A CE that left service since the report needs no removal.
        if (Mon_StateOf(ce) < CE_STATE_BOOTING) continue;
        // Held around each removal, so that it never overlaps an operator's request or a merge.
        ExAcquireFastMutex(&Scp().elementOperationMutex);
        if (MonVsm_RemoveCe(MonVsmCeRemoval{ce, 1, 0}) == STATUS_SUCCESS) removed = true;
        ExReleaseFastMutex(&Scp().elementOperationMutex);
    }
    if (removed) Scp_PostEvent(STATUS_VLX_SCP_BOOT_DEVICES_LOST, 0, 0, __LINE__);
}

// ---- The monitor's own boot driver ----------------------------------------------------------------

constexpr ULONG kBiosWords = kScpBiosBodyBytes / sizeof(ULONG);

// What the configuration query works with while the registry hands it the value.
struct ConfigurationQuery {
    IopPacketDescriptor* packet;
    bool sizeOnly;
    bool delivered;
    bool tooLarge;
    ULONG lengthBytes;
};

// Data1 as a system-virtual buffer of at least `bytes`, enlarged when it is not; an enlargement
// that fails stops the IOP. Whatever data1 held before an enlargement is gone.
std::uint8_t* BodyOfAtLeast(IopPacketDescriptor* packet, ULONG bytes) {
    BufferDescriptor& d = packet->data1;
    if (d.buffer == nullptr || d.addressingType != BUFFER_ADDRESS_SYSTEM_VIRTUAL || d.lengthBytes < bytes) {
        const NTSTATUS status = VlxIopx_ReallocateData1Buffer(packet, bytes, 0, nullptr);
        if (!NT_SUCCESS(status) || d.buffer == nullptr || d.lengthBytes < bytes) {
            VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_SVC, STATUS_VLX_NO_MEMORY, bytes);
        }
    }
    return static_cast<std::uint8_t*>(d.buffer);
}

// The value's bytes are copied straight behind the reply's words; the request's words were saved
// before, since enlarging data1 gives its old buffer up.
NTSTATUS StoreConfiguration(PWSTR, ULONG, PVOID valueData, ULONG valueLength, PVOID context, PVOID) {
    auto& q = *static_cast<ConfigurationQuery*>(context);
    if (q.delivered) return STATUS_SUCCESS;
    q.delivered = true;
    q.lengthBytes = valueLength;
    // The reply must fit in one packet; a larger tree cannot be sent at all.
    if (valueLength > PacketHeader::kMaxLength - kScpBiosBodyBytes) {
        q.tooLarge = true;
        return STATUS_SUCCESS;
    }
    if (q.sizeOnly || valueLength == 0) return STATUS_SUCCESS;
    std::uint8_t* body = BodyOfAtLeast(q.packet, kScpBiosBodyBytes + valueLength);
    std::memcpy(body + kScpBiosBodyBytes, valueData, valueLength);
    return STATUS_SUCCESS;
}

}  // namespace

ScpServiceState::ScpServiceState() {
    KeInitializeSpinLock(&lock);
    KeInitializeDpc(&dslNotificationDpc, DslNotificationDpc, nullptr);
    ExInitializeWorkItem(&ceRemovalItem, CeRemovalWorker, nullptr);
}

ScpServiceState& ScpSvc() { return platform::CurrentImageData<ScpServiceState>(); }

// ---- Boot drivers -------------------------------------------------------------------------------

NTSTATUS VlxScp_RegisterBootDriver(ULONG kind, VlxScpBootStartCallback startCallback,
                                   VlxScpBootEndCallback endCallback, VlxScpBootNotifyCallback notifyCallback,
                                   VlxScpBootRequestCallback requestCallback) {
    if (!MonitorUp()) return STATUS_VLX_MON_NOT_INITIALIZED;
    return RegisterBootDriver(kind, startCallback, endCallback, notifyCallback, requestCallback);
}

NTSTATUS Scp_RegisterOwnBootDriver() {
    // Runs inside the monitor's start, before the monitor counts as initialised.
    return RegisterBootDriver(SCP_BOOT_DRIVER_MONITOR, nullptr, nullptr, nullptr, Scp_ConfigurationRequest);
}

const ScpBootDriver* Scp_GetBootDriver(ULONG kind) {
    if (kind == 0 || kind >= kScpBootDriverKinds) return nullptr;
    ScpBootDriver& record = ScpSvc().bootDrivers[kind];
    const VlxScpBootRequestCallback request =
        std::atomic_ref<VlxScpBootRequestCallback>(record.request).load(std::memory_order_acquire);
    return request != nullptr ? &record : nullptr;
}

// ---- DSL ----------------------------------------------------------------------------------------

void VlxScp_RegisterDsl(const VlxScpDslCallback table[3]) {
    if (!MonitorUp()) {
        DbgPrint("VLXMON: SCP: Monitor initialization failed in VlxScp_RegisterDsl!\n");
        KeBugCheck(static_cast<ULONG>(STATUS_VLX_MON_INIT_FAILED));
    }
    if (table == nullptr) VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_SVC, STATUS_VLX_INVALID_ARGUMENT, 0);
    ScpServiceState& svc = ScpSvc();
    KIRQL old;
    KeAcquireSpinLock(&svc.lock, &old);
    const bool again = svc.dslRegistered != 0;
    if (!again) {
        for (int i = 0; i < 3; ++i) svc.dslCallbacks[i] = table[i];
        svc.dslRegistered = 1;
    }
    KeReleaseSpinLock(&svc.lock, old);
    if (again) {
        VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_SVC, STATUS_VLX_SCP_DSL_REGISTERED_TWICE, CLIENT_ID_DSL);
    }
}

void Scp_CallDslCallback(ULONG number) {
    if (number < 1 || number > 3) return;
    ScpServiceState& svc = ScpSvc();
    KIRQL old;
    KeAcquireSpinLock(&svc.lock, &old);
    const VlxScpDslCallback callback = svc.dslRegistered != 0 ? svc.dslCallbacks[number - 1] : nullptr;
    KeReleaseSpinLock(&svc.lock, old);
    // Called outside the lock: the DSL takes its own locks.
    if (callback != nullptr) callback();
}

void Scp_QueueDslNotification() { KeInsertQueueDpc(&ScpSvc().dslNotificationDpc, nullptr, nullptr); }

// ---- Shutdown -------------------------------------------------------------------------------------

void VlxScp_ShutdownNotification() {
    if (Mon().initialized == 0) return;
    Iopx_RunSynchronized(SetShuttingDownFlag, nullptr);
    const ULONG own = Scp().ownIopId;
    const ULONG state = Mon_StateOf(own);
    if (state == IOP_STATE_SHUTDOWN) return;
    // Only an active IOP speaks for the system to the CEs.
    Scp_PostEvent(STATUS_VLX_SCP_IOP_SHUTTING_DOWN, state >= IOP_STATE_ACTIVE ? kFormatToCes : kFormatNotToCes,
                  Scp_OwnIopNumber(), __LINE__);
    MonVsm_RemoveIop(MonVsmIopRemoval{own, 1, 0, 1});
    Iopx_RunSynchronized(ShutDownIfOffline, nullptr);
}

// ---- Boot-device status ---------------------------------------------------------------------------

void VlxScp_UpdateBootDeviceStatus(ULONG unit, ULONG state) {
    // Never starts the monitor: the caller may hold a spin lock, and the monitor is up long before
    // any disk provider reports.
    if (Mon().initialized == 0) {
        DbgPrint("VLXMON: SCP: Monitor not yet initialized in VlxScp_UpdateBootDeviceStatus!\n");
        KeBugCheck(static_cast<ULONG>(STATUS_VLX_MON_INIT_FAILED));
    }
    if (unit != 1) VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_SVC, STATUS_VLX_SCP_INTERNAL_ERROR, unit);
    if (state < 1 || state > 3) VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_SVC, STATUS_VLX_SCP_INTERNAL_ERROR, state);

    ScpState& scp = Scp();
    OwnBootDeviceWord() = state;

    ManagementRequest* r = ScpMgmt_AllocateRequest(MGMT_BOOT_DEVICE_STATE, sizeof(MgmtBootDeviceData), nullptr);
    *static_cast<MgmtBootDeviceData*>(r->data) = MgmtBootDeviceData{scp.ownIopId, state};
    const NTSTATUS submitted = ScpMgmt_SubmitRequest(r);
    if (!NT_SUCCESS(submitted)) {
        VlxFh_BugCheckSynch(kMonitorComponent, __LINE__, SCP_SRC_SVC, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED,
                            static_cast<ULONG>(submitted));
    }

    if (Scp_GetActiveIopId() != scp.ownIopId || scp.block[SCPW_Iop1BootDeviceState] == kBootDeviceUsable ||
        scp.block[SCPW_Iop2BootDeviceState] == kBootDeviceUsable) {
        return;
    }
    ULONG mask = 0;
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        if (Mon_StateOf(ce) >= CE_STATE_BOOTING) mask |= CeMaskBit(ce);
    }
    if (mask == 0) return;
    // The removals wait for the peer and for the links to freeze, which the caller's level may
    // not: a worker carries them out.
    ScpServiceState& svc = ScpSvc();
    KIRQL old;
    KeAcquireSpinLock(&svc.lock, &old);
    svc.pendingCeRemovalMask |= mask;
    const bool queue = !svc.ceRemovalQueued;
    svc.ceRemovalQueued = true;
    KeReleaseSpinLock(&svc.lock, old);
    // The item is not on the queue while the flag is set and this caller has not queued it.
    if (queue) ExQueueWorkItem(&svc.ceRemovalItem, CriticalWorkQueue);
}

// ---- The configuration service ---------------------------------------------------------------------

NTSTATUS Scp_ConfigurationRequest(IopPacketDescriptor* packet) {
    if (packet == nullptr) VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC_SVC, STATUS_VLX_SCP_INTERNAL_ERROR, 0);
    // The request's words, as far as the CE sent them; a short request reads as zeros beyond.
    ULONG words[kBiosWords] = {};
    {
        const std::span<const std::uint8_t> body = Scp_MessageBody(static_cast<const IopPacketDescriptor*>(packet));
        const std::size_t have = body.size() < kScpBiosBodyBytes ? body.size() : kScpBiosBodyBytes;
        std::uint8_t raw[kScpBiosBodyBytes] = {};
        if (have != 0) std::memcpy(raw, body.data(), have);
        for (ULONG i = 0; i < kBiosWords; ++i) words[i] = wire::LoadU32(raw + i * sizeof(ULONG));
    }

    ConfigurationQuery q{packet, (words[SCP_BIOS_WORD_AX] >> 8) == SCP_BIOS_CONFIGURATION_SIZE_QUERY, false, false, 0};
    RTL_QUERY_REGISTRY_TABLE table[2];
    std::memset(table, 0, sizeof table);
    // Raw bytes whatever the value's type: no expansion, no splitting of a list.
    table[0].QueryRoutine = StoreConfiguration;
    table[0].Flags = RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_NOEXPAND;
    table[0].Name = const_cast<PWSTR>(u"ConfigurationArcTree");
    table[0].DefaultType = REG_NONE;
    const NTSTATUS queried = RtlQueryRegistryValues(RTL_REGISTRY_CONTROL, u"Brenmoor\\Monitor", table, &q, nullptr);

    // A tree that cannot be read or sent is answered, not fatal: the CE's BIOS sees size 0 and a
    // failure status, and the IOP goes on serving the boot.
    const bool failed = !NT_SUCCESS(queried) || !q.delivered || q.tooLarge;
    if (failed) {
        DbgPrint("VLXMON: SCP: ConfigurationArcTree unavailable (status 0x%08X, %u bytes) in Scp_ConfigurationRequest\n",
                 static_cast<ULONG>(queried), q.lengthBytes);
    }
    const ULONG bodyBytes = failed || q.sizeOnly ? kScpBiosBodyBytes : kScpBiosBodyBytes + q.lengthBytes;
    std::uint8_t* body = BodyOfAtLeast(packet, bodyBytes);

    words[1] = SCP_CODE_BIOS_REPLY;
    if (q.sizeOnly) words[SCP_BIOS_WORD_TYPE] = SCP_BIOS_CONFIGURATION;
    words[SCP_BIOS_WORD_CX] = failed ? 0 : q.lengthBytes;
    if (failed) words[SCP_BIOS_WORD_STATUS] = static_cast<ULONG>(STATUS_VLX_IO_FAILURE);
    for (ULONG i = 0; i < kBiosWords; ++i) wire::StoreU32(body + i * sizeof(ULONG), words[i]);
    SealControlMessage(std::span<std::uint8_t>(body, bodyBytes));

    PacketHeader& h = packet->header;
    h.kind = PACKET_KIND_CE_CONTROL;
    h.length = bodyBytes;
    h.xrn.destinationClientId = CLIENT_ID_ZIC_BIOS_V3;
    h.xrn.sourceClientId = CLIENT_ID_SCP;
    h.bodyChecksum = 0;  // the request's no longer fits the body; the transport computes its own
    h.SealHeaderChecksum();
    return STATUS_SUCCESS;
}
