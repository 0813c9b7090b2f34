// The CE boot run and the CE BIOS's boot requests.
#include "src/mon/scp/ceboot.h"

#include <cstring>
#include <span>

#include "include/ce_control.h"
#include "include/ce_firmware.h"
#include "include/control_message.h"
#include "include/ids.h"
#include "include/packet_header.h"
#include "include/status.h"
#include "include/wire.h"
#include "include/zicx_service.h"
#include "platform/nt/dbg.h"
#include "platform/nt/ex.h"
#include "platform/nt/ke.h"
#include "platform/nt/rtl.h"
#include "src/mon/fh/fh.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/cerecord.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpboot.h"
#include "src/mon/scp/scpce.h"
#include "src/mon/scp/scpmgmnt.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/scp/scpremove.h"
#include "src/mon/scp/scpsvc.h"
#include "src/mon/vlxmon.h"

namespace {

// Boots the CEs from this IOP and answers their BIOS while they start. CeBoot_Thread makes one
// run: CeBoot_CollectRequests admits CEs, the two IOPs agree on a leader, and this IOP then
// follows or goes through CeBoot_Lead. The leader's steps share a mask with one bit for each CE; a
// step clears the bits of CEs that drop out, and FALSE ends the run. Boot drivers hand back pended
// requests through VlxScp_CompleteBootRequest. CeBoot_Activate and CeBoot_EndRun work synchronised
// with the transport, so they read states and post events through the synchronised forms.
constexpr ULONG kScpComponent = 25;
constexpr ULONG kMonitorComponent = 18;
constexpr ULONG kCeCommFailureKind = 3;
constexpr ULONG kCeCommFailureStatus = 0xC7EC0014;
constexpr ULONG kCeMaskAll = 0x7;
constexpr ULONG kCsiLinkActive = 6;
constexpr ULONG kBootDeviceUsable = 2;
constexpr ULONG kBootDeviceState3 = 3;
constexpr ULONG kBootSectorBytes = 512;
constexpr USHORT kBootSectorOffset = 0x7C00;
constexpr ULONG kCeTransportComponent = 260;
constexpr ULONG kVersionReportMemory = 8;
constexpr ULONG kVersionReportProcessors = 12;
constexpr ULONG kVersionReportRecords = 32;
constexpr ULONG kVersionReportFirstComponent = 36;

[[noreturn]] void Fatal(ULONG line, NTSTATUS status, ULONG parameter) {
    VlxFh_BugCheck(kScpComponent, line, SCP_SRC_CEBOOT, status, parameter);
}
[[noreturn]] void Internal(ULONG line, ULONG parameter) { Fatal(line, STATUS_VLX_SCP_INTERNAL_ERROR, parameter); }

ULONG Setting(ScpWord word) { return Scp().block[word]; }
ULONG Own() { return Scp_OwnIopId(); }
ULONG Peer() { return Scp_PeerIopId(); }
// Drops the 0x10 that sets IOP ids apart from CE ids: 17 becomes 1 and 18 becomes 2, the numbers
// the events show.
ULONG NumberOf(ULONG iop) { return iop & ~0x10u; }
// CE ids 1, 2 and 3 give 0x1, 0x2 and 0x4. An id outside that range would give a wrong bit or an
// invalid shift, so callers pass CE ids only.
ULONG Bit(ULONG ce) { return 1u << (ce - ELEMENT_ID_CE1); }
ULONG State(ULONG element) { return Mon_StateOf(element); }
bool CeDown(ULONG ce) {
    const ULONG s = State(ce);
    return s == CE_STATE_FAULTED || s == CE_STATE_DISABLED || s == CE_STATE_OFFLINE;
}

void Post(NTSTATUS code, ULONG format, ULONG value1, ULONG value2 = 0, ULONG dump1 = 0, ULONG dump2 = 0,
          ULONG dump3 = 0) {
    Scp_PostEventWords(code, format, value1, value2, dump1, dump2, dump3, __LINE__);
}

// An event of code synchronised with the transport: from the reserve, dropped when none is free.
void PostSynch(NTSTATUS code, ULONG format, ULONG value1, ULONG value2 = 0, ULONG dump1 = 0) {
    (void)ScpMgmt_QueueEventSynch(Scp_Event(code, format, value1, value2, {dump1}));
}

// Takes the CE out of the caller's mask and reports it; the CE's element state is not touched
// here.
void CeLeaves(PULONG mask, ULONG ce, ULONG format, ULONG dump1, ULONG dump2 = 0) {
    *mask &= ~Bit(ce);
    Post(STATUS_VLX_SCP_CE_LEFT_BOOT, format, ce, 0, dump1, dump2);
}

void WaitOneSecondOn(ULONG count, PVOID* events) {
    LARGE_INTEGER oneSecond;
    oneSecond.QuadPart = Scp().oneSecond;
    // The result is ignored because callers look through their queues after a wake and after a
    // timeout alike. With no wait block array passed, the kernel accepts at most three objects.
    KeWaitForMultipleObjects(count, events, WaitAny, Executive, KernelMode, FALSE, &oneSecond, nullptr);
}

// Relies on the three CE boot queues having consecutive ids in CE order.
ScpQueueId BootQueue(ULONG ce) { return static_cast<ScpQueueId>(SCP_QUEUE_CE1_BOOT + (ce - ELEMENT_ID_CE1)); }

const ScpBootDriver* DriverOrStop(ULONG kind, ULONG line) {
    const ScpBootDriver* d = Scp_GetBootDriver(kind);
    if (d == nullptr) Internal(line, kind);
    return d;
}

// The CEs of the mask that left service leave the boot.
void DropDownCes(PULONG mask) {
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        if ((*mask & Bit(ce)) != 0 && CeDown(ce)) {
            CeLeaves(mask, ce, 0x404, static_cast<ULONG>(STATUS_VLX_SCP_CE_NOT_REACHED));
        }
    }
}

// ---- Admission ----

// Refuses a CE: posts the refusal when the CE's ready record holds a report whose last refusal is
// another, and records it there.
void Refuse(ULONG ce, NTSTATUS code, bool withEvent, ULONG format, ULONG value2, ULONG dump1 = 0) {
    bool post = false;
    KIRQL old;
    KeAcquireSpinLock(Scp_CeRecordsLock(), &old);
    CeReadyRecord& r = ScpCe().ready[ce - ELEMENT_ID_CE1];
    // The last refusal is compared and recorded under the lock, and the event is queued after its
    // release. A CE refused again for the same reason thus gives one event, not one for each run.
    // Without a held packet nothing is recorded or posted.
    if (r.packet != nullptr && r.lastRefusal != static_cast<ULONG>(code)) {
        r.lastRefusal = static_cast<ULONG>(code);
        post = withEvent;
    }
    KeReleaseSpinLock(Scp_CeRecordsLock(), old);
    if (post) {
        MonitorEventRecord e{};
        e.eventCode = static_cast<ULONG>(code);
        e.flags = format;
        // Format 0x401 lacks the flag 0x4 that shows value 1, so the CE number is left out.
        // Formats 0xD and 0x40D include it.
        e.value1 = format == 0x401 ? 0 : ce;
        e.value2 = value2;
        e.data[0] = dump1;
        Scp_QueueEventOrStop(e, __LINE__);
    }
}

// ---- Version report ----

void TakeVersionReport(ULONG mask, IopPacketDescriptor* report) {
    const std::span<const std::uint8_t> body = Scp_MessageBody(static_cast<const IopPacketDescriptor*>(report));
    // The number of CEs whose records are updated, set by the interconnect and not by the mask:
    // one for types 0 and 1, two for 2, 3 and 18. Only the memory comparison below is limited to
    // CEs still in the boot.
    ULONG n = 0;
    switch (Mon().params.OvixType) {
        case 0:
        case 1: n = 1; break;
        case 2:
        case 3:
        case 18: n = 2; break;
        default: Fatal(__LINE__, STATUS_VLX_SCP_UNSUPPORTED_INTERCONNECT, Mon().params.OvixType);
    }
    const ULONG osMemory = wire::LoadU32(body.data() + kVersionReportMemory);
    for (ULONG ce = ELEMENT_ID_CE1; ce < ELEMENT_ID_CE1 + n; ++ce) {
        CeRecordState& s = CeRecords();
        std::uint8_t* record = s.records[ce - ELEMENT_ID_CE1];
        std::memcpy(record + CEREC_VERSION_RECORDS, body.data() + kVersionReportRecords,
                    CEREC_VERSION_RECORD_COUNT * ComponentVersionRecord::kSize);
        CeRecord_SetWord(ce, CEREC_OS_MEMORY_KB, osMemory);
        (void)CeRecord_RegisterRevisions(ce);
        const ULONG biosMemory = CeRecord_MemorySize(ce);
        // The BIOS size comes from the CE's record and the other from the report. A difference is
        // posted under the code of that CE, and the boot goes on.
        if ((mask & Bit(ce)) != 0 && biosMemory != osMemory) {
            static constexpr NTSTATUS kCodes[] = {STATUS_VLX_CEBOOT_OS_MEMORY_DIFFERS_CE1,
                                                  STATUS_VLX_CEBOOT_OS_MEMORY_DIFFERS_CE2,
                                                  STATUS_VLX_CEBOOT_OS_MEMORY_DIFFERS_CE3};
            Post(kCodes[ce - ELEMENT_ID_CE1], 0xC, osMemory, biosMemory);
        }
    }
    CeBoot().ceProcessorCount = wire::LoadU32(body.data() + kVersionReportProcessors);
    ++CeBoot().versionReports;
    // A first version record of component 260 ends the pending installation. The flag is cleared
    // in memory, which puts CeBoot_WaitCeRequest back on its normal timer, and a registry write is
    // queued so that the old value does not return when the parameters are next read.
    if (Mon().params.CeInstallPending != 0 &&
        wire::LoadU32(body.data() + kVersionReportFirstComponent) == kCeTransportComponent) {
        Mon().params.CeInstallPending = 0;
        ManagementRequest* r = ScpMgmt_AllocateRequest(MGMT_REGISTRY_WRITE, sizeof(MgmtRegistryWriteData), nullptr);
        auto* data = static_cast<MgmtRegistryWriteData*>(r->data);
        *data = MgmtRegistryWriteData{};
        const char16_t key[] = u"Brenmoor\\Monitor";
        const char16_t name[] = u"CeInstallPending";
        // sizeof counts the closing null character, so the copied strings are terminated.
        std::memcpy(data->keyPath, key, sizeof key);
        std::memcpy(data->valueName, name, sizeof name);
        data->value = 0;
        const NTSTATUS submitted = ScpMgmt_SubmitRequest(r);
        if (!NT_SUCCESS(submitted)) {
            VlxFh_BugCheck(kMonitorComponent, __LINE__, SCP_SRC_CEBOOT, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED,
                           static_cast<ULONG>(submitted));
        }
    }
    // The body read above lies inside the report, so the release must come last.
    Scp_ReleaseMessage(report);
}

// The reply slot a CE's message takes in the request wait; 0 for a code or a length the boot
// does not take.
ULONG RequestSlot(const IopPacketDescriptor* packet) {
    if (packet->header.kind != PACKET_KIND_CE_CONTROL) return 0;
    const std::size_t bytes = Scp_MessageBody(packet).size();
    // A known code with too short a body gives 0, just like an unknown code, and
    // CeBoot_WaitCeRequest then drops the CE. Longer bodies are accepted.
    switch (Scp_MessageCode(packet)) {
        case CE_CONTROL_BIOS_REQUEST: return bytes >= CE_BIOS_REQUEST_SIZE ? CEBOOT_SLOT_BIOS : 0;
        case CE_CONTROL_VERSION_REPORT: return bytes >= CeVersionReport::kSize ? CEBOOT_SLOT_VERSION : 0;
        case CE_CONTROL_RELAY_MESSAGE: return bytes >= CE_RELAY_SIZE ? CEBOOT_SLOT_RELAY : 0;
        default: return 0;
    }
}

// The low half of the failure parameter when a CE sends a second request too early; the slot of
// its first request goes in the high half.
ULONG SecondMessageParameter(ULONG slot) {
    switch (slot) {
        case CEBOOT_SLOT_BIOS: return 0x13;
        case CEBOOT_SLOT_VERSION: return 0x14;
        default: return 0x15;
    }
}

void ReleaseIfAny(IopPacketDescriptor*& p) {
    if (p != nullptr) Scp_ReleaseMessage(p);
    // Clearing the pointer lets the cleanup loops run over all kept packets without releasing one
    // twice.
    p = nullptr;
}

// ---- Credits ----

bool FetchOwnCredits(ULONG* block, NTSTATUS* status) {
    // Cleared first, so a fetch that fails early leaves zeros and not stale stack contents.
    std::memset(block, 0, kBootSyncCreditWords * sizeof(ULONG));
    const ZicxServiceTable* table = Iopx().zicServiceTable;
    if (table == nullptr || table->CreditFetch == nullptr) {
        *status = STATUS_VLX_INVALID_ARGUMENT;
        return false;
    }
    *status = table->CreditFetch(Iopx().zicAdapterContext, block);
    return NT_SUCCESS(*status);
}

}  // namespace

// ---- State ----

CeBootState::CeBootState() {
    InitializeListHead(&completionHead);
    KeInitializeSpinLock(&completionLock);
    // A notification event stays set until CeBoot_WaitBiosCompletion finds the list empty and
    // clears it.
    KeInitializeEvent(&completionEvent, NotificationEvent, FALSE);
}

CeBootState& CeBoot() { return platform::CurrentImageData<CeBootState>(); }

ULONG CeBoot_ProcessorCount() { return CeBoot().ceProcessorCount; }
void CeBoot_SetProcessorCount(ULONG count) { CeBoot().ceProcessorCount = count; }

// ---- The thread and the run ----

void CeBoot_Thread() {
    if (Mon().params.DisableRealTimeThreads == 0) KeSetPriorityThread(KeGetCurrentThread(), 28);
    CeBoot_Run();
    KIRQL old;
    // The protocol flag and the keepalive times change under one hold of the lock, so code holding
    // it cannot see one without the other.
    KeAcquireSpinLock(Scp_CeRecordsLock(), &old);
    Scp_ClearProtocolFlags(SCP_PROTOCOL_CE_BOOT);
    for (ULONGLONG& t : BootSync().lastCeKeepalive) t = 0;
    KeReleaseSpinLock(Scp_CeRecordsLock(), old);
    // Messages left over from this run are released here; otherwise the next run could take one of
    // them for a CE's new request.
    for (ScpQueueId q : {SCP_QUEUE_BOOT_IOP_MESSAGES, SCP_QUEUE_CE1_BOOT, SCP_QUEUE_CE2_BOOT, SCP_QUEUE_CE3_BOOT}) {
        while (IopPacketDescriptor* p = Scp_RemoveQueue(q)) Scp_ReleaseMessage(p);
    }
}

// Clearing the announced mask first keeps CeBoot_CountFailedBoots from charging an earlier run's
// CEs to this one. Only the leader calls the drivers' start and end routines; an IOP that follows,
// or finds no agreement, returns before them.
void CeBoot_Run() {
    ++CeBoot().runs;
    CeBoot().announced = 0;
    ULONG bootable = 0, seen = 0;
    CeBoot_CollectRequests(&bootable, &seen);
    ULONG leader = 0, mask = 0;
    if (!BootSync_AgreeLeader(BOOTSYNC_KIND_BOOT, bootable, seen, &leader, &mask)) return;
    if (leader != Own()) {
        BootSync_Follow(BOOTSYNC_KIND_BOOT, mask, 0);
        return;
    }
    for (ULONG kind = SCP_BOOT_DRIVER_DISK; kind <= SCP_BOOT_DRIVER_MONITOR; ++kind) {
        const ScpBootDriver* d = Scp_GetBootDriver(kind);
        if (d != nullptr && d->start != nullptr) {
            d->start();
            ++CeBoot().startCallbacks;
        }
    }
    // CeBoot_Lead returns nothing, however it ends, so the end callbacks below follow every start.
    // They learn the outcome from the states of CE 1 and CE 2: TRUE if either has reached 9.
    CeBoot_Lead(mask);
    const BOOLEAN active = State(ELEMENT_ID_CE1) >= ELEMENT_STATE_ACTIVE || State(ELEMENT_ID_CE2) >= ELEMENT_STATE_ACTIVE;
    for (ULONG kind = SCP_BOOT_DRIVER_DISK; kind <= SCP_BOOT_DRIVER_MONITOR; ++kind) {
        const ScpBootDriver* d = Scp_GetBootDriver(kind);
        if (d != nullptr && d->end != nullptr) {
            d->end(active);
            ++CeBoot().endCallbacks;
            CeBoot().lastEndCallbackArgument = active;
        }
    }
}

// Seen means that the CE's ready record was found, bootable that it also passed admission. If CE 1
// passes and CE 2 has auto boot off, seen becomes 0x3 and bootable 0x1. Both masks go into the
// choice of the leader.
void CeBoot_CollectRequests(PULONG bootable, PULONG seen) {
    Scp_ClearReadyRefusal(STATUS_VLX_SCP_CE_SEEN_BY_ONE_IOP_BOOT);
    *bootable = 0;
    *seen = 0;
    const ULONG ovixType = Mon().params.OvixType;
    ULONG needed = 0;
    switch (ovixType) {
        case 0:
        case 1: needed = 0x1; break;
        case 2:
        case 18: needed = 0x3; break;
        default: Fatal(__LINE__, STATUS_VLX_SCP_UNSUPPORTED_INTERCONNECT, ovixType);
    }
    const ULONGLONG deadline = Scp_TickNow() + Scp_SecondsToTicks(Setting(SCPW_CeBootRequestTimer));
    for (;;) {
        for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
            // A CE is stored and judged once in a run; a ready record that changes later is not
            // looked at again.
            if ((*seen & Bit(ce)) != 0) continue;
            std::uint8_t ready[kCeReadyRecordBytes];
            if (!CeRecord_CopyHeldReady(ce, ready)) continue;
            *seen |= Bit(ce);
            (void)CeRecord_Store(ce, ready);
            if (CeBoot_CheckAdmission(ce)) *bootable |= Bit(ce);
        }
        bool complete = true;
        for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE2; ++ce) {
            if ((needed & Bit(ce)) == 0) continue;
            const ULONG s = State(ce);
            // A Faulted or Disabled CE is not waited for, but an Offline one is. On type 2 with CE
            // 2 Disabled, the ready record of CE 1 alone completes the wait.
            if (s != CE_STATE_FAULTED && s != CE_STATE_DISABLED && (*seen & Bit(ce)) == 0) complete = false;
        }
        if (complete) break;
        BootSync_ServiceCeKeepalives(BOOTSYNC_KIND_BOOT);
        LARGE_INTEGER oneSecond;
        oneSecond.QuadPart = Scp().oneSecond;
        KeDelayExecutionThread(KernelMode, FALSE, &oneSecond);
        // Tested after the sleep, so the CEs get at least one look, and the wait may overrun by
        // about a second. Passing the deadline is no failure: the run goes on with the CEs seen so
        // far.
        if (Scp_TickNow() > deadline) break;
    }
    if (*seen != 0) CeBoot_PrepareDualBoot(bootable);
}

// The first test that fails decides the refusal code. What this IOP lacks comes before the CE's
// own auto boot setting, so a missing disk driver is reported even for a CE that is not meant to
// boot.
BOOLEAN CeBoot_CheckAdmission(ULONG ce) {
    if (!ElementIsCe(ce)) Internal(__LINE__, ce);
    const ULONG own = NumberOf(Own());
    const ULONG ovixType = Mon().params.OvixType;
    if (Setting(SCPW_Int16BootFlag) != 0 && Scp_GetBootDriver(SCP_BOOT_DRIVER_KEYBOARD) == nullptr &&
        (ovixType == 2 || ovixType == 3 || ovixType == 18)) {
        Refuse(ce, STATUS_VLX_CEBOOT_NO_KEYBOARD_DRIVER, true, 0x40D, own, ovixType);
        return FALSE;
    }
    if (Scp_GetBootDriver(SCP_BOOT_DRIVER_DISK) == nullptr) {
        Refuse(ce, STATUS_VLX_CEBOOT_NO_DISK_DRIVER, true, 0xD, own);
        return FALSE;
    }
    const ULONG device = Setting(Own() == ELEMENT_ID_IOP1 ? SCPW_Iop1BootDeviceState : SCPW_Iop2BootDeviceState);
    if (device != kBootDeviceUsable) {
        // In this state the refusal is recorded but no event is posted.
        if (device == kBootDeviceState3) {
            Refuse(ce, STATUS_VLX_CEBOOT_BOOT_DEVICE_STATE3, false, 0, 0);
        } else {
            Refuse(ce, STATUS_VLX_CEBOOT_BOOT_DEVICE_UNUSABLE, true, 0xD, own);
        }
        return FALSE;
    }
    if (CeRecords().moduleStatus != 0) {
        Refuse(ce, STATUS_VLX_CEMOD_READ_FAILED, true, 0x401, 0, CeRecords().moduleStatus);
        return FALSE;
    }
    if (Setting(static_cast<ScpWord>(SCPW_Ce1AutoBoot + (ce - ELEMENT_ID_CE1))) == 0) {
        Refuse(ce, STATUS_VLX_CEBOOT_AUTO_BOOT_OFF, true, 0xD, own);
        return FALSE;
    }
    // CeBoot_ServeBiosRequest clears this flag when a CE's BIOS reports a failed boot. While it is
    // zero no CE is admitted by this IOP.
    if (CeBoot().bootAllowed == 0) {
        Refuse(ce, STATUS_VLX_CEBOOT_NOT_ALLOWED, true, 0xD, own);
        return FALSE;
    }
    bool pruned = false;
    KIRQL old;
    KeAcquireSpinLock(Scp_CeRecordsLock(), &old);
    CeReadyRecord& r = ScpCe().ready[ce - ELEMENT_ID_CE1];
    if (r.lastRefusal == static_cast<ULONG>(STATUS_VLX_SCP_CE_SEEN_BY_ONE_IOP_BOOT)) {
        // A CE that only one IOP saw stays out while the peer is active. If the peer is below 9
        // there is no second IOP whose view could matter, so the old refusal is erased and the CE
        // admitted.
        if (State(Peer()) >= ELEMENT_STATE_ACTIVE) {
            pruned = true;
        } else {
            r.lastRefusal = 0;
        }
    }
    KeReleaseSpinLock(Scp_CeRecordsLock(), old);
    return pruned ? FALSE : TRUE;
}

void CeBoot_PrepareDualBoot(PULONG bootable) {
    if ((*bootable & Bit(ELEMENT_ID_CE3)) != 0) Fatal(__LINE__, STATUS_VLX_SCP_UNSUPPORTED_INTERCONNECT, *bootable);
    // Set before the return below, so it is current for a single CE too. CeBoot_Lead uses it to
    // choose between CEs of different memory size.
    Scp().block[SCPW_ClsMode] = (Mon().params.ProductFlags & 0x10) != 0 && Setting(SCPW_IlsOverride) == 0 ? 1 : 0;
    if (*bootable != 0x3) return;
    if (CeRecord_CheckCompatible(CEMOD_KIND_BOOT, ELEMENT_ID_CE1, ELEMENT_ID_CE2)) return;
    const ULONG out = Scp_SelectElementToRemoveSynchronized(ELEMENT_ID_CE1, ELEMENT_ID_CE2, 0);
    // Two CEs that do not match cannot boot together, so the chosen one leaves the mask. An answer
    // that is not a CE leaves the mask as it was.
    if (ElementIsCe(out)) *bootable &= ~Bit(out);
}

void CeBoot_Lead(ULONG mask) {
    CeBootState& b = CeBoot();
    ++b.leads;
    const ULONG peer = Peer();
    mask &= kCeMaskAll;
    // Without multi-boot one of the two is kept. Equal memory gives each leader the CE of its own
    // number. Otherwise ClsMode 0 keeps the smaller and 1 the larger: with sizes 4096 and 8192, CE
    // 1 in the first case and CE 2 in the second.
    if (mask == 0x3 && Setting(SCPW_MultiBootFlag) == 0) {
        const ULONG m1 = CeRecord_MemorySize(ELEMENT_ID_CE1), m2 = CeRecord_MemorySize(ELEMENT_ID_CE2);
        ULONG keep;
        if (m1 == m2) {
            keep = Own() == ELEMENT_ID_IOP1 ? ELEMENT_ID_CE1 : ELEMENT_ID_CE2;
        } else if (Setting(SCPW_ClsMode) == 0) {
            keep = m1 < m2 ? ELEMENT_ID_CE1 : ELEMENT_ID_CE2;
        } else {
            keep = m1 > m2 ? ELEMENT_ID_CE1 : ELEMENT_ID_CE2;
        }
        mask = Bit(keep);
    }
    DropDownCes(&mask);
    if (mask == 0) {
        (void)BootSync_Abort(BOOTSYNC_KIND_BOOT, 0, peer, TRUE, STATUS_VLX_SCP_CE_NOT_REACHED, 0);
        return;
    }
    // Passed by address to the waits below, so the keepalive interval runs on from one request to
    // the next and does not start afresh each time.
    ULONGLONG keepaliveTime = Scp_TickNow();
    if (!BootSync_ContactCes(BOOTSYNC_KIND_BOOT, &mask)) return;
    if (!BootSync_AnnounceStart(BOOTSYNC_KIND_BOOT, &mask, 0)) return;
    // Only from here on can the run count against a CE. A boot that ends while contacting the CEs
    // or announcing the start leaves the failure counts alone.
    b.announced = mask;
    if (!NT_SUCCESS(CeModule_LoadAndStart(CEMOD_KIND_BOOT, &mask))) {
        (void)BootSync_Abort(BOOTSYNC_KIND_BOOT, mask, peer, TRUE, STATUS_VLX_CEBOOT_MODULE_LOAD_FAILED, 0);
        return;
    }
    // The sector must lie in the CE's memory at 0x7C00 before the execute message, which names
    // that same offset, starts it.
    if (!CeBoot_ReadBootSector(&mask)) return;
    if (Setting(SCPW_CeBootTimeStampFlag) != 0 && !CeBoot_SendTimeOfDay(&mask)) return;
    if (!CeModule_SendExecute(CEMOD_KIND_BOOT, &mask, 0, kBootSectorOffset)) return;

    // The CE BIOS's requests until the CE's operating system reports its versions.
    IopPacketDescriptor* report = nullptr;
    // Each turn takes one request that stands for all CEs still in the mask. The two serving steps
    // give the packet away; the version report is kept and ends the loop.
    while (report == nullptr) {
        DropDownCes(&mask);
        if (mask == 0) {
            (void)BootSync_Abort(BOOTSYNC_KIND_BOOT, 0, peer, TRUE, STATUS_VLX_SCP_CE_NOT_REACHED, 0);
            return;
        }
        IopPacketDescriptor* request = CeBoot_WaitCeRequest(&mask, &keepaliveTime);
        if (request == nullptr) {
            (void)BootSync_Abort(BOOTSYNC_KIND_BOOT, mask, peer, TRUE, STATUS_VLX_SCP_CE_NOT_REACHED, 0);
            return;
        }
        const ULONG code = Scp_MessageCode(request);
        switch (code) {
            case CE_CONTROL_BIOS_REQUEST:
                if (!CeBoot_ServeBiosRequest(&mask, request)) return;
                break;
            case CE_CONTROL_RELAY_MESSAGE:
                if (!CeBoot_RelayToTransport(&mask, request)) return;
                break;
            case CE_CONTROL_VERSION_REPORT: report = request; break;
            default: Internal(__LINE__, code);
        }
    }
    TakeVersionReport(mask, report);

    ULONG peerCredits[kBootSyncCreditWords]{};
    ULONG ownCredits[kBootSyncCreditWords]{};
    // The order matters: the peer's credits come with the record transfer, this IOP's are fetched
    // and checked next, and the startup message then carries both.
    if (!BootSync_TransferRecords(BOOTSYNC_KIND_BOOT, &mask, &keepaliveTime, peerCredits)) return;
    if (!CeBoot_CheckOwnCredits(&mask, ownCredits)) return;
    if (!CeBoot_SendStartup(&mask, ownCredits, peerCredits)) return;
    const bool done = BootSync_SendDone(BOOTSYNC_KIND_BOOT, mask, peer) != FALSE;
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        if ((mask & Bit(ce)) == 0) continue;
        if (done) {
            Post(STATUS_VLX_SCP_CE_BOOTED_BY_PEER, 0x404, ce, 0, b.ceProcessorCount);
        } else {
            Post(STATUS_VLX_SCP_CE_LEFT_BOOT, 0x404, ce);
        }
    }
}

// ---- The boot's steps ----

BOOLEAN CeBoot_ReadBootSector(PULONG mask) {
    // The packet is given the reply code from the start, because the disk driver answers in a
    // packet of this form and the check below asks for that code.
    IopPacketDescriptor* request = CeMsg_Allocate(CE_CONTROL_BIOS_REPLY, CE_BIOS_REQUEST_SIZE);
    auto* body = static_cast<std::uint8_t*>(request->data1.buffer);
    wire::StoreU32(body + CE_BIOS_INT, SCP_BIOS_DISK);
    // These are the registers of a PC BIOS disk read: AH 2 reads, AL 1 asks for one sector, CX 1
    // means cylinder 0, sector 1, and DX 0x80 means head 0 of the first hard disk.
    wire::StoreU32(body + CE_BIOS_AX, 0x0201);
    wire::StoreU32(body + CE_BIOS_CX, 1);
    wire::StoreU32(body + CE_BIOS_DX, 0x80);
    SealControlMessage(std::span<std::uint8_t>(body, CE_BIOS_REQUEST_SIZE));
    const ScpBootDriver* disk = DriverOrStop(SCP_BOOT_DRIVER_DISK, __LINE__);
    IopPacketDescriptor* reply = request;
    // The driver has either answered in the same packet or kept it for later. Only in the second
    // case does a packet arrive through the completion list.
    if (disk->request(request) == STATUS_VLX_RETRY_LATER) reply = CeBoot_WaitBiosCompletion();

    // The sector is taken only from a reply that reports a read done and carries its 512 bytes:
    // a failed or short read leaves nothing fit to start, and nothing past the reply is read.
    const std::span<const std::uint8_t> r = Scp_MessageBody(static_cast<const IopPacketDescriptor*>(reply));
    // Bits 8 to 15 of AX hold the BIOS status: 0x0001 passes, 0x0400 does not. The length is
    // tested first, so AX is not loaded from a body too short to hold it.
    const bool sound = r.size() >= CE_BIOS_DATA + kBootSectorBytes && Scp_MessageCode(reply) == CE_CONTROL_BIOS_REPLY &&
                       ((wire::LoadU32(r.data() + CE_BIOS_AX) >> 8) & 0xFF) == 0;
    if (!sound) {
        Scp_ReleaseMessage(reply);
        (void)BootSync_Abort(BOOTSYNC_KIND_BOOT, *mask, Peer(), TRUE, STATUS_VLX_IO_FAILURE, 0);
        return FALSE;
    }
    // The source bytes lie inside the reply, so the write message is built before the reply is
    // released.
    IopPacketDescriptor* write = CeMsg_MemoryWrite(0, kBootSectorOffset, r.subspan(CE_BIOS_DATA, kBootSectorBytes));
    Scp_ReleaseMessage(reply);
    return BootSync_SendToCes(BOOTSYNC_KIND_BOOT, mask, write);
}

BOOLEAN CeBoot_SendTimeOfDay(PULONG mask) {
    LARGE_INTEGER system, local;
    KeQuerySystemTime(&system);
    ExSystemTimeToLocalTime(&system, &local);
    TIME_FIELDS f{};
    RtlTimeToTimeFields(&local, &f);
    // Packs two decimal digits into one byte, as a PC clock keeps them: 59 becomes 0x59. The year
    // is split first because a hundreds digit would be lost, so 2015 is sent as 0x20 and 0x15.
    const auto bcd = [](ULONG v) { return static_cast<USHORT>(((v / 10 % 10) << 4) | (v % 10)); };
    IopPacketDescriptor* p = CeMsg_Allocate(CE_CONTROL_TIME_OF_DAY_SET, CE_TIME_OF_DAY_SIZE);
    auto* body = static_cast<std::uint8_t*>(p->data1.buffer);
    const USHORT fields[8] = {bcd(static_cast<ULONG>(f.Year) / 100), bcd(static_cast<ULONG>(f.Year) % 100),
                              bcd(static_cast<ULONG>(f.Month)),      bcd(static_cast<ULONG>(f.Day)),
                              bcd(static_cast<ULONG>(f.Weekday)),    bcd(static_cast<ULONG>(f.Hour)),
                              bcd(static_cast<ULONG>(f.Minute)),     bcd(static_cast<ULONG>(f.Second))};
    for (int i = 0; i < 8; ++i) wire::StoreU16(body + CE_TIME_OF_DAY_FIELDS + 2 * i, fields[i]);
    SealControlMessage(std::span<std::uint8_t>(body, CE_TIME_OF_DAY_SIZE));
    return BootSync_SendToCes(BOOTSYNC_KIND_BOOT, mask, p);
}

// Gathers one request from each CE in the mask and returns a single packet that stands for them
// all; the caller owns it. A null result means that no CE is left or that the keepalive to the
// peer failed. CEs that fall silent, send something unexpected or leave the Booting state lose
// their bits on the way.
IopPacketDescriptor* CeBoot_WaitCeRequest(PULONG mask, ULONGLONG* keepaliveTime) {
    const ULONG seconds = Mon().params.CeInstallPending != 0 ? Setting(SCPW_CeInstallCeMessageTimer)
                                                             : Setting(SCPW_CeBootCeMessageTimer);
    const ULONGLONG deadline = Scp_TickNow() + Scp_SecondsToTicks(seconds);
    // With the timers switched off the deadline is ignored, and only an answer, an empty mask or a
    // failed keepalive ends the wait.
    const bool timed = Setting(SCPW_CeBootTimers) != 0;
    const ULONGLONG keepaliveInterval = Scp_SecondsToTicks(Setting(SCPW_CeBootIopKeepaliveInterval));
    // Zero means nothing received yet; otherwise the slot holds the kind of the kept message or
    // the mark for a wrong one. The index is the CE id less 1.
    ULONG slots[3] = {};
    IopPacketDescriptor* kept[3] = {};
    const ULONG leftCode = static_cast<ULONG>(STATUS_VLX_SCP_BOOT_PEER_COMM_FAILURE);
    while ((!timed || Scp_TickNow() <= deadline) && *mask != 0) {
        if (Scp_TickNow() - *keepaliveTime > keepaliveInterval) {
            if (!BootSync_SendKeepalive(BOOTSYNC_KIND_BOOT, Peer(), *mask)) {
                for (auto*& k : kept) ReleaseIfAny(k);
                return nullptr;
            }
            *keepaliveTime = Scp_TickNow();
        }
        PVOID events[3] = {Scp_QueueEvent(SCP_QUEUE_CE1_BOOT), Scp_QueueEvent(SCP_QUEUE_CE2_BOOT),
                           Scp_QueueEvent(SCP_QUEUE_CE3_BOOT)};
        WaitOneSecondOn(3, events);
        for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
            if ((*mask & Bit(ce)) == 0) continue;
            const ULONG i = ce - ELEMENT_ID_CE1;
            if (State(ce) != CE_STATE_BOOTING) {
                ReleaseIfAny(kept[i]);
                CeLeaves(mask, ce, 0x404, static_cast<ULONG>(STATUS_VLX_SCP_CE_NOT_REACHED));
                continue;
            }
            IopPacketDescriptor* m = Scp_RemoveQueueOrClearEvent(BootQueue(ce));
            if (m == nullptr) continue;
            const ULONG slot = RequestSlot(m);
            const ULONG code = Scp_MessageCode(m);
            // Only the first valid message of a CE is kept. Anything after it, or anything
            // invalid, costs the CE its place below.
            if (slot != 0 && slots[i] == 0) {
                slots[i] = slot;
                kept[i] = m;
                continue;
            }
            if (slot != 0) {
                // A second request before the first was answered.
                if (slots[i] != BOOTSYNC_SLOT_WRONG) {
                    // The parameter joins both messages: the earlier slot in the upper 16 bits and
                    // the code for the second message in the lower.
                    FhReportCeCommFailure(ce, kCeCommFailureKind, kCeCommFailureStatus,
                                          (slots[i] << 16) | SecondMessageParameter(slot));
                    *mask &= ~Bit(ce);
                    Post(STATUS_VLX_SCP_CE_LEFT_BOOT, 0xC04, ce, 0, leftCode, code);
                }
            } else {
                *mask &= ~Bit(ce);
                if (slots[i] != BOOTSYNC_SLOT_WRONG) Post(STATUS_VLX_SCP_CE_LEFT_BOOT, 0xC04, ce, 0, leftCode, code);
                FhReportCeCommFailure(ce, kCeCommFailureKind, kCeCommFailureStatus, (code << 16) | 0x16);
            }
            slots[i] = BOOTSYNC_SLOT_WRONG;
            Scp_ReleaseMessage(m);
            // The earlier request goes too, so that a packet of a CE that was just dropped cannot
            // be returned as the answer.
            ReleaseIfAny(kept[i]);
        }
        BootSync_ServiceCeKeepalives(BOOTSYNC_KIND_BOOT);
        // CEs that left the mask no longer count, so losing a silent CE can complete the wait. An
        // empty mask completes it as well.
        bool all = true;
        for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
            if ((*mask & Bit(ce)) != 0 && slots[ce - ELEMENT_ID_CE1] == 0) all = false;
        }
        if (all) break;
    }
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        // After a full answer this finds nothing. After the deadline it drops the silent CEs, so
        // those that did answer can go on.
        if ((*mask & Bit(ce)) == 0 || slots[ce - ELEMENT_ID_CE1] != 0) continue;
        CeLeaves(mask, ce, 0x404, leftCode);
        FhReportCeCommFailure(ce, kCeCommFailureKind, kCeCommFailureStatus, 0x17);
    }
    if (*mask == 0) {
        for (auto*& k : kept) ReleaseIfAny(k);
        return nullptr;
    }
    if ((*mask & Bit(ELEMENT_ID_CE3)) != 0 && *mask != Bit(ELEMENT_ID_CE3)) Internal(__LINE__, *mask);
    if (*mask != 0x3) {
        // One CE is left: masks 0x1, 0x2 and 0x4 give index 0, 1 and 2. Its packet is taken out of
        // the array before the rest are released, or it would be released with them.
        const ULONG i = *mask == 0x1 ? 0 : *mask == 0x2 ? 1 : 2;
        IopPacketDescriptor* a = kept[i];
        kept[i] = nullptr;
        for (auto*& k : kept) ReleaseIfAny(k);
        return a;
    }
    // Both CEs asked: twins ask the same. Requests of different kinds, or requests and reports
    // whose bodies differ, are conflicting answers of the two CEs; the rule keeps one CE.
    ULONG sum1 = 0, sum2 = 0;
    (void)Scp_MessageWord(kept[0], 0, &sum1);
    (void)Scp_MessageWord(kept[1], 0, &sum2);
    // Relayed messages match by kind alone; requests and reports must also agree in their first
    // body word. On a match the packet of CE 2 is released and the one of CE 1 returned, and the
    // reply later goes to both.
    const bool same = slots[0] == slots[1] && (slots[0] == CEBOOT_SLOT_RELAY || sum1 == sum2);
    if (same) {
        ReleaseIfAny(kept[1]);
        IopPacketDescriptor* a = kept[0];
        kept[0] = nullptr;
        return a;
    }
    BootSync_ResolveCeConflict(mask, sum1, sum2);
    // Read from the mask after the conflict is settled: if bit 0x1 is still set the packet of CE 1
    // is kept, otherwise that of CE 2.
    const ULONG keep = (*mask & 0x1) != 0 ? 0 : 1;
    ReleaseIfAny(kept[1 - keep]);
    IopPacketDescriptor* a = kept[keep];
    kept[keep] = nullptr;
    return a;
}

BOOLEAN CeBoot_ServeBiosRequest(PULONG mask, IopPacketDescriptor* request) {
    // The registers are read before the driver gets the packet, because it may then keep it. The
    // zeros stand if a word cannot be read.
    ULONG interrupt = 0, ax = 0, dx = 0;
    (void)Scp_MessageWord(request, CE_BIOS_INT / 4, &interrupt);
    (void)Scp_MessageWord(request, CE_BIOS_AX / 4, &ax);
    (void)Scp_MessageWord(request, CE_BIOS_DX / 4, &dx);
    const ScpBootDriver* driver = nullptr;
    switch (interrupt) {
        case SCP_BIOS_DISK: driver = DriverOrStop(SCP_BOOT_DRIVER_DISK, __LINE__); break;
        case SCP_BIOS_KEYBOARD: driver = DriverOrStop(SCP_BOOT_DRIVER_KEYBOARD, __LINE__); break;
        case SCP_BIOS_CONFIGURATION:
            // AH 3 is the BIOS telling that its boot failed, not a request for a service.
            // Admission is closed before the abort, so the next run does not admit the same CEs
            // again.
            if ((ax >> 8) == 3) {
                Post(STATUS_VLX_CEBOOT_BIOS_BOOT_FAILURE, 0x404, NumberOf(Own()), 0, dx);
                CeBoot().bootAllowed = 0;
                Scp_ReleaseMessage(request);
                (void)BootSync_Abort(BOOTSYNC_KIND_BOOT, *mask, Peer(), TRUE, STATUS_VLX_CEBOOT_BIOS_BOOT_FAILURE, 0);
                return FALSE;
            }
            driver = DriverOrStop(SCP_BOOT_DRIVER_MONITOR, __LINE__);
            break;
        default:
            // A service no boot driver gives: the boot ends as its other ways out end it, with the
            // CEs taken out of it on both IOPs.
            Scp_ReleaseMessage(request);
            (void)BootSync_Abort(BOOTSYNC_KIND_BOOT, *mask, Peer(), TRUE, STATUS_VLX_INVALID_ARGUMENT, 0);
            return FALSE;
    }
    ++CeBoot().biosRequestsServed;
    IopPacketDescriptor* reply = request;
    if (driver->request(request) == STATUS_VLX_RETRY_LATER) {
        ++CeBoot().biosRequestsPended;
        reply = CeBoot_WaitBiosCompletion();
    }
    // The reply goes to every CE still in the mask, since one request was served for all of them.
    return BootSync_SendToCes(BOOTSYNC_KIND_BOOT, mask, reply);
}

IopPacketDescriptor* CeBoot_WaitBiosCompletion() {
    CeBootState& b = CeBoot();
    const ULONGLONG deadline = Scp_TickNow() + Scp_SecondsToTicks(Setting(SCPW_BootDriverBiosResponseTimer));
    const bool timed = Setting(SCPW_CeBootTimers) != 0;
    for (;;) {
        PVOID events[2] = {Scp_QueueEvent(SCP_QUEUE_CE_CODE47), &b.completionEvent};
        WaitOneSecondOn(2, events);
        KIRQL old;
        KeAcquireSpinLock(&b.completionLock, &old);
        IopPacketDescriptor* done = nullptr;
        if (!IsListEmpty(&b.completionHead)) {
            // The head is taken without matching it to a request, so only one may be outstanding.
            // The boot thread keeps to this by waiting here before it sends another.
            done = CONTAINING_RECORD(RemoveHeadList(&b.completionHead), IopPacketDescriptor, listLinks);
        }
        // Tested under the lock that VlxScp_CompleteBootRequest holds while it inserts and
        // signals, so no completion slips in between. If two are queued, taking the first leaves
        // the event set for the second.
        if (IsListEmpty(&b.completionHead)) KeClearEvent(&b.completionEvent);
        KeReleaseSpinLock(&b.completionLock, old);
        // Returned before the deadline is looked at, so an answer that comes late is still used.
        if (done != nullptr) return done;
        BootSync_ServiceCeKeepalives(BOOTSYNC_KIND_BOOT);
        // A boot driver that never completes what it took leaves the boot nowhere to go.
        if (timed && Scp_TickNow() > deadline) Internal(__LINE__, Setting(SCPW_BootDriverBiosResponseTimer));
    }
}

BOOLEAN CeBoot_RelayToTransport(PULONG mask, IopPacketDescriptor* packet) {
    ++CeBoot().relays;
    // Only the header changes; the CE's message body passes on as it came.
    packet->header.xrn.destinationClientId = CLIENT_ID_CE_TRANSPORT;
    packet->header.xrn.sourceClientId = CLIENT_ID_SCP;
    return BootSync_SendToCes(BOOTSYNC_KIND_BOOT, mask, packet);
}

BOOLEAN CeBoot_CheckOwnCredits(PULONG mask, ULONG* creditBlock) {
    NTSTATUS status = STATUS_SUCCESS;
    ULONG block[kBootSyncCreditWords];
    if (!FetchOwnCredits(block, &status)) {
        if (ScpRemoval().ceOsUp) Internal(__LINE__, static_cast<ULONG>(status));
        return FALSE;
    }
    std::memcpy(creditBlock, block, sizeof block);
    ULONG packed[3];
    if (!BootSync_CreditErrors(block, packed)) return TRUE;
    // Credit errors count against this IOP: the event is posted, the boot aborted for the CEs in
    // the mask, and then this IOP is removed.
    Post(STATUS_VLX_SCP_ZIC_CREDIT_ERROR, 0x1C04, NumberOf(Own()), 0, packed[0], packed[1], packed[2]);
    (void)BootSync_Abort(BOOTSYNC_KIND_BOOT, *mask, Peer(), TRUE, STATUS_VLX_SCP_ZIC_CREDIT_ERROR, 0);
    (void)MonVsm_RemoveIop(MonVsmIopRemoval{Own(), 1, 0, 1});
    return FALSE;
}

BOOLEAN CeBoot_SendStartup(PULONG mask, const ULONG* ownBlock, const ULONG* peerBlock) {
    const bool peerActive = State(Peer()) >= ELEMENT_STATE_ACTIVE;
    // Bit 0 stands for IOP 1 and bit 1 for IOP 2: 3 with an active peer, otherwise only the bit of
    // this IOP.
    const ULONG iopSet = peerActive ? 3 : (Own() == ELEMENT_ID_IOP1 ? 1 : 2);
    // The message lists the blocks in IOP order, whoever leads. If IOP 2 leads, its own block goes
    // second and the peer's first. CeBoot_Lead starts the peer's block at zero, so an IOP that
    // gave no credits does not send stale values.
    const ULONG* iop1 = Own() == ELEMENT_ID_IOP1 ? ownBlock : peerBlock;
    const ULONG* iop2 = Own() == ELEMENT_ID_IOP1 ? peerBlock : ownBlock;
    IopPacketDescriptor* p = CeMsg_Allocate(CE_CONTROL_STARTUP, CeStartup::kSize);
    auto* body = static_cast<std::uint8_t*>(p->data1.buffer);
    wire::StoreU32(body + 8, iopSet);
    for (ULONG i = 0; i < kBootSyncCreditWords; ++i) {
        wire::StoreU32(body + 12 + 4 * i, iop1[i]);
        wire::StoreU32(body + 12 + ZIC_CREDIT_BLOCK_SIZE + 4 * i, iop2[i]);
    }
    // Sealed after the last write to the body. The destination and the priority flag lie in the
    // packet outside it and may be set afterwards.
    SealControlMessage(std::span<std::uint8_t>(body, CeStartup::kSize));
    p->header.xrn.destinationClientId = CLIENT_ID_CE_TRANSPORT;
    p->flags |= IOPX_PACKET_PRIORITY;
    ++CeBoot().startupsSent;
    CeBoot().lastStartupIopSet = iopSet;
    return BootSync_SendToCes(BOOTSYNC_KIND_BOOT, mask, p);
}

// ---- Synchronised with the transport ----

BOOLEAN CeBoot_Activate(PVOID context) {
    // Brings the CEs of the mask into service on this IOP. Bits of CEs that cannot follow are
    // cleared in the caller's own mask, and FALSE means that none was left and nothing below the
    // loop was done.
    auto* a = static_cast<CeBootActivation*>(context);
    PULONG mask = a->mask;
    const ULONG fromPeer = a->fromPeer ? MON_EVENT_NOT_TO_CES : 0;
    const ScpState& scp = Scp();
    ++CeBoot().activations;
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        if ((*mask & Bit(ce)) == 0) continue;
        if (Mon_StateOfSynch(ce) != CE_STATE_BOOTING) {
            *mask &= ~Bit(ce);
            PostSynch(STATUS_VLX_SCP_CE_LEFT_BOOT, 4 | fromPeer, ce, 0, static_cast<ULONG>(STATUS_VLX_SCP_CE_NOT_REACHED));
            continue;
        }
        // The path id is built from the IOP and the CE: CE 2 is 0x1102 from IOP 1 and 0x1202 from
        // IOP 2, both in the element table.
        const ULONG link = (scp.ownIopId == ELEMENT_ID_IOP1 ? 0x1100u : 0x1200u) + ce;
        // Read before the path changes, because Scp_ActivateCeSynch is also given the earlier
        // state.
        const ULONG before = Mon_StateOfSynch(link);
        if (!NT_SUCCESS(Iopx_SetPathState(link, kCsiLinkActive))) {
            *mask &= ~Bit(ce);
            PostSynch(STATUS_VLX_CEBOOT_LINK_NOT_ACTIVE, 0xC | fromPeer, NumberOf(scp.ownIopId), 1);
            PostSynch(STATUS_VLX_SCP_CE_LEFT_BOOT, 4 | fromPeer, ce, 0, static_cast<ULONG>(STATUS_VLX_CEBOOT_LINK_NOT_ACTIVE));
            continue;
        }
        Scp_ActivateCeSynch(ce, link, before);
        // The counter is for failures in a row, so a successful boot starts it again.
        CeBoot().failedBoots[ce - ELEMENT_ID_CE1] = 0;
    }
    if (*mask == 0) return FALSE;
    // Only a Ready IOP is raised to Active; in another state it stays as it is.
    if (Mon_StateOfSynch(scp.ownIopId) == IOP_STATE_READY) {
        Mon_SetElementState(scp.ownIopId, IOP_STATE_ACTIVE);
    }
    ScpRemovalState& r = ScpRemoval();
    r.ceOsUp = true;
    r.ceOsStartTicks = Scp_TickNow();
    r.ceServiceActive = false;
    MonState& mon = Mon();
    for (ULONG id = 0; id < static_cast<ULONG>(kMonClientCount); ++id) {
        MonitorClientEntry& c = mon.clients[id];
        if (c.receive != nullptr) c.registrationState = MON_CLIENT_REGISTERED_CE_ACTIVE;
        // The callback runs while still synchronised with the transport, so a client must not wait
        // or take a queue lock in it.
        if (c.ceActivity != nullptr) c.ceActivity(static_cast<UCHAR>(id));
    }
    ScpCe().activityTime = Scp_TickNow();
    ScpCe().activityCount = 0;
    return TRUE;
}

BOOLEAN CeBoot_EndRun(PVOID context) {
    const auto* e = static_cast<const CeBootEnd*>(context);
    ++CeBoot().endRuns;
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        if ((e->mask & Bit(ce)) == 0) continue;
        const ULONG s = Mon_StateOfSynch(ce);
        // The same test as CeDown, written out because CeDown reads the state in the form for
        // callers that are not synchronised. CEs already out of service are not removed again, but
        // the loop below still reports them.
        if (s == CE_STATE_FAULTED || s == CE_STATE_DISABLED || s == CE_STATE_OFFLINE) continue;
        const NTSTATUS removed = Scp_RemoveCe(ce, SCP_REMOVE_NOT_IN_SERVICE);
        if (!NT_SUCCESS(removed)) {
            VlxFh_BugCheckSynch(kScpComponent, __LINE__, SCP_SRC_CEBOOT, STATUS_VLX_SCP_INTERNAL_ERROR,
                                static_cast<ULONG>(removed));
        }
    }
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        // Format 0x405 is 0x404 with the flag that keeps the event from the CEs.
        if ((e->mask & Bit(ce)) != 0) PostSynch(STATUS_VLX_SCP_CE_LEFT_BOOT, e->flag != 0 ? 0x405 : 0x404, ce);
    }
    return TRUE;
}

// ---- Boots that keep failing ----

void CeBoot_CountFailedBoots(PULONG faultMask, PULONG packedCounts) {
    CeBootState& b = CeBoot();
    const ULONG limit = Setting(SCPW_CeBootFailureLimit);
    *faultMask = 0;
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        ULONG& count = b.failedBoots[ce - ELEMENT_ID_CE1];
        // A failure is a CE that was announced and is not active now. With a limit of 3, the third
        // such run in a row sets its fault bit; a limit of 0 never does. The count stops at 255
        // because each one is packed into a single byte below.
        if ((b.announced & Bit(ce)) != 0 && State(ce) < ELEMENT_STATE_ACTIVE && count < 0xFF) ++count;
        if ((b.announced & Bit(ce)) != 0 && limit != 0 && count >= limit) *faultMask |= Bit(ce);
    }
    // Cleared once counted, so a second call does not charge the same run twice.
    b.announced = 0;
    // Only the leader's own IOP being in service makes its judgement of the CEs count.
    if (Scp_IsIopDown(Own()) != FALSE) *faultMask = 0;
    *packedCounts = b.failedBoots[0] | b.failedBoots[1] << 8 | b.failedBoots[2] << 16;
}

void CeBoot_TakeFailedBoots(ULONG packedCounts) {
    CeBootState& b = CeBoot();
    // Undoes the packing of CeBoot_CountFailedBoots: 0x010002 gives 2 for CE 1, 0 for CE 2 and 1
    // for CE 3. The counts held here are overwritten, not added to.
    for (ULONG i = 0; i < 3; ++i) b.failedBoots[i] = packedCounts >> (8 * i) & 0xFF;
}

namespace {

BOOLEAN FaultFailedCesSynchronized(PVOID argument) {
    const ULONG faultMask = *static_cast<const ULONG*>(argument);
    CeBootState& b = CeBoot();
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        // A CE that is already Faulted is passed over, so it is neither faulted nor counted a
        // second time.
        if ((faultMask & Bit(ce)) == 0 || Mon_StateOfSynch(ce) == CE_STATE_FAULTED) continue;
        DbgPrint("VLXMON: CEBOOT: CE %lu failed %lu boots in a row: Faulted\n", ce, b.failedBoots[ce - ELEMENT_ID_CE1]);
        (void)Scp_FaultElement(ce);
        ++b.bootFailureFaults;
    }
    return TRUE;
}

}  // namespace

void CeBoot_FaultFailedCes(ULONG faultMask) {
    faultMask &= kCeMaskAll;
    if (faultMask == 0) return;
    // The states are tested and changed under the transport's synchronisation, so its interrupt
    // cannot come in between.
    Iopx_RunSynchronized(FaultFailedCesSynchronized, &faultMask);
}

// ---- The boot drivers' completion ----

void VlxScp_CompleteBootRequest(PVOID, IopPacketDescriptor* packet) {
    // Before initialisation there is no boot thread to take the packet, so a call this early stops
    // the system.
    if (Mon().initialized == 0) {
        DbgPrint("VLXMON: CEBOOT: Monitor not yet initialized in VlxScp_CompleteBootRequest!\n");
        KeBugCheck(static_cast<ULONG>(STATUS_VLX_MON_INIT_FAILED));
    }
    CeBootState& b = CeBoot();
    KIRQL old;
    // Linking and signalling under one lock pairs with the test and clear in
    // CeBoot_WaitBiosCompletion. The packet then belongs to the boot thread, and its list links
    // must not be in use elsewhere.
    KeAcquireSpinLock(&b.completionLock, &old);
    InsertTailList(&b.completionHead, &packet->listLinks);
    KeSetEvent(&b.completionEvent, 0, FALSE);
    KeReleaseSpinLock(&b.completionLock, old);
}
