// The SCP control thread: the thread part of the SCP's start, and the start-up wait that decides
// when this IOP may come into service; the state step and the active loop that follow it are in
// scpstate.cpp and scpce.cpp.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "include/ids.h"
#include "include/status.h"
#include "platform/hal/hal.h"
#include "platform/nt/dbg.h"
#include "platform/nt/ps.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpmgmnt.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/scp/scpstate.h"
#include "src/mon/scp/scpsvc.h"
#include "src/mon/vsm/vsm.h"

namespace {

// Creates the SCP's control thread, holds it in the start-up wait and supplies the event, tick and
// link helpers. Scp_StartControl sets the identity words and initialises the management service
// before it creates the thread, because the thread's passes and events use both. The thread then
// sets a deadline and repeats Scp_StartupPass until it answers TRUE; after that it alternates the
// state step and the active loop without end. The passes keep their progress in once-flags of
// ScpState, so they are meant to run on one thread, one after another.
constexpr ULONG kScpComponent = 25;
constexpr ULONG kMonitorComponent = 18;
constexpr KPRIORITY kControlThreadPriority = 29;
constexpr LONGLONG kOneSecond = -10'000'000LL;


// OfflineMode under Brenmoor\Monitor, written by the management thread (type-5 request).
void WriteOfflineMode(ULONG value) {
    ManagementRequest* r = ScpMgmt_AllocateRequest(MGMT_REGISTRY_WRITE, sizeof(MgmtRegistryWriteData), nullptr);
    auto& d = *static_cast<MgmtRegistryWriteData*>(r->data);
    constexpr char16_t kKey[] = u"Brenmoor\\Monitor";
    constexpr char16_t kValue[] = u"OfflineMode";
    // sizeof counts the terminating zero, so the two checks and the copies below include it. A
    // longer key or value name fails the build instead of overrunning the request's name field.
    static_assert(sizeof kKey / sizeof(WCHAR) <= kMgmtRegistryNameChars);
    static_assert(sizeof kValue / sizeof(WCHAR) <= kMgmtRegistryNameChars);
    std::memcpy(d.keyPath, kKey, sizeof kKey);
    std::memcpy(d.valueName, kValue, sizeof kValue);
    d.value = value;
    const NTSTATUS status = ScpMgmt_SubmitRequest(r);
    if (!NT_SUCCESS(status)) {
        VlxFh_BugCheck(kMonitorComponent, __LINE__, SCP_SRC, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED,
                       static_cast<ULONG>(status));
    }
}

// Adapter with the callback form of Iopx_RunSynchronized. The caller reads all path states in one
// synchronised run, so the pairs belong to the same moment.
BOOLEAN CollectPathStates(PVOID argument) {
    Iopx_GetPathStates(static_cast<PathStatePair*>(argument));
    return TRUE;
}

// Every wait of the thread is whole seconds; an interval of 0 would let it run without a pause
// at priority 29, so it waits one second at least.
LARGE_INTEGER WakeupInterval() {
    const ULONG seconds = Scp().block[SCPW_ControlThreadWakeupInterval];
    LARGE_INTEGER interval;
    // oneSecond is negative, which the kernel takes as a relative time. A setting of 5 gives
    // -50,000,000 units of 100 ns; a setting of 0 gives -10,000,000, one second.
    interval.QuadPart = Scp().oneSecond * static_cast<LONGLONG>(seconds != 0 ? seconds : 1);
    return interval;
}

}  // namespace

ULONGLONG Scp_TickNow() {
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    return static_cast<ULONGLONG>(ticks.QuadPart);
}

ULONGLONG Scp_MillisecondsToTicks(ULONG milliseconds) {
    const ULONG increment = KeQueryTimeIncrement();
    // The time increment is the length of a tick in 100-ns units. With an increment of 156,250,
    // 1,500 ms become 15,000,000 / 156,250 = 96 ticks. The division rounds down, so a time shorter
    // than a tick gives 0. Widening before the multiplication keeps large settings from
    // overflowing 32 bits.
    return static_cast<ULONGLONG>(milliseconds) * 10'000ULL / (increment != 0 ? increment : 1);
}

void Scp_QueueEventOrStop(const MonitorEventRecord& record, ULONG line) {
    const NTSTATUS status = Mon_QueueEvent(record);
    if (!NT_SUCCESS(status)) {
        VlxFh_BugCheck(kMonitorComponent, line, SCP_SRC, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED,
                       static_cast<ULONG>(status));
    }
}

MonitorEventRecord Scp_Event(NTSTATUS code, ULONG format, ULONG value1, ULONG value2,
                             std::initializer_list<ULONG> data) {
    MonitorEventRecord record{};
    record.eventCode = static_cast<ULONG>(code);
    record.flags = format;
    record.value1 = value1;
    record.value2 = value2;
    std::size_t i = 0;
    for (ULONG d : data) {
        // The record has a fixed number of data words. Surplus values are dropped without a
        // report, and unused words stay 0 from the initialisation.
        if (i == std::size(record.data)) break;
        record.data[i++] = d;
    }
    return record;
}

void Scp_QueueEventSynchOrStop(const MonitorEventRecord& record, ULONG line, const char* sourceFile) {
    const NTSTATUS status = ScpMgmt_QueueEventSynch(record);
    if (!NT_SUCCESS(status)) {
        // The caller already runs synchronised with the transport, so the stop must use the Synch
        // form too. The source file is a parameter because other modules call this helper.
        VlxFh_BugCheckSynch(kMonitorComponent, line, sourceFile, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED,
                            static_cast<ULONG>(status));
    }
}

void Scp_PostEvent(NTSTATUS code, ULONG format, ULONG value1, ULONG line) {
    MonitorEventRecord record{};
    record.eventCode = static_cast<ULONG>(code);
    record.flags = format;
    record.value1 = value1;
    Scp_QueueEventOrStop(record, line);
}

void Scp_PostEventWords(NTSTATUS code, ULONG format, ULONG value1, ULONG value2, ULONG dump1, ULONG dump2,
                        ULONG dump3, ULONG line) {
    MonitorEventRecord record{};
    record.eventCode = static_cast<ULONG>(code);
    record.flags = format;
    record.value1 = value1;
    record.value2 = value2;
    record.data[0] = dump1;
    record.data[1] = dump2;
    record.data[2] = dump3;
    Scp_QueueEventOrStop(record, line);
}

void Scp_WaitOnWakeEvent() {
    LARGE_INTEGER timeout = WakeupInterval();
    KeWaitForSingleObject(Scp_WakeEvent(), Executive, KernelMode, FALSE, &timeout);
    // The event is cleared after a timeout as well as after a wake-up. A signal that arrives just
    // before the clear is lost as a signal, so a caller must look for its work after this returns,
    // not before.
    KeClearEvent(Scp_WakeEvent());
}

ULONG Scp_OwnIopNumber() { return IopNumber(Scp().ownIopId); }

ULONG Scp_GetLinkId(ULONG elementId) {
    const ULONG own = Scp().ownIopId;
    const ULONG link = ElementIsCe(elementId) ? CeIopLinkId(own, elementId) : IopLinkId(own, elementId);
    // A link id of 0 means that the two elements share no link. Stopping here keeps 0 from being
    // used as an element id by the callers.
    if (link == 0) VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC, STATUS_VLX_SCP_INTERNAL_ERROR, elementId);
    return link;
}

ULONGLONG Scp_SecondsToTicks(ULONG seconds) {
    const ULONG increment = KeQueryTimeIncrement();
    // As with milliseconds, rounded down: 10 s at an increment of 156,250 give 100,000,000 /
    // 156,250 = 640 ticks.
    return static_cast<ULONGLONG>(seconds) * 10'000'000ULL / (increment != 0 ? increment : 1);
}

NTSTATUS Scp_StartControl() {
    ScpState& s = Scp();
    s.ownIopId = Mon().params.IopId;
    // IOP1 gets IOP2 as its peer; any other own id gets IOP1.
    s.peerIopId = s.ownIopId == ELEMENT_ID_IOP1 ? ELEMENT_ID_IOP2 : ELEMENT_ID_IOP1;
    s.activeIopId = s.ownIopId;
    s.oneSecond = kOneSecond;
    Scp_ProtocolFlags() = 0;

    // The boot driver and the management service come before the thread, which may run as soon as
    // it is created and posts events from its first passes.
    if (!NT_SUCCESS(Scp_RegisterOwnBootDriver())) {
        VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC, STATUS_VLX_SCP_INTERNAL_ERROR, 0);
    }
    ScpMgmt_Initialize();

    HANDLE thread = nullptr;
    if (!NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Scp_ControlThread,
                                         nullptr))) {
        VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC, STATUS_VLX_SCP_INTERNAL_ERROR, 0);
    }
    // Closing the handle does not end the thread; a system thread keeps running without one.
    ZwClose(thread);
    return STATUS_SUCCESS;
}

void Scp_ControlThread(PVOID) {
    ScpState& s = Scp();
    if (Mon().params.DisableRealTimeThreads == 0) KeSetPriorityThread(KeGetCurrentThread(), kControlThreadPriority);
    // Read back from the kernel, so the state holds the real priority also when
    // DisableRealTimeThreads left the thread at its created one.
    s.controlThreadPriority = KeQueryPriorityThread(KeGetCurrentThread());
    if (!MonVsm_Register()) {
        VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC, STATUS_VLX_SCP_INTERNAL_ERROR, 0);
    }

    s.startupDeadlineTicks = Scp_TickNow() + Scp_SecondsToTicks(s.block[SCPW_IopStartupWaitInterval]);
    if (!VlxMon_CheckNoVlx()) {
        // The wait is the IOP's longest quiet stretch: the console says what it waits for.
        char line[160];
        std::snprintf(line, sizeof line,
                      "VLXMON: IOP %u waits up to %u s for its transports (ZIC, Ethernet, datagram) and the system's nodes\n",
                      static_cast<unsigned>(IopNumber(s.ownIopId)), static_cast<unsigned>(s.block[SCPW_IopStartupWaitInterval]));
        HalDisplayString(line);
    }
    for (;;) {
        if (!Scp_ProductVersionRead()) Scp_ReadProductVersion();
        if (Scp_StartupPass(Scp_TickNow())) break;
        LARGE_INTEGER delay = WakeupInterval();
        // A plain delay, not a wait on the wake-up event: signals do not shorten the pause between
        // two passes.
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
    s.startupComplete = true;
    DbgPrint("VLXMON: SCP: IOP %u ready to come into service\n", IopNumber(s.ownIopId));

    for (;;) {
        Scp_StateStep();
        Scp_ActiveLoop();
    }
}

// Makes one pass and answers TRUE only when the nodes, the transports and the required clients are
// all ready. With the NOVLX boot option it answers FALSE on every pass, so the thread stays in the
// start-up wait.
BOOLEAN Scp_StartupPass(ULONGLONG nowTicks) {
    ScpState& s = Scp();
    ++s.startupPasses;
    if (VlxMon_CheckNoVlx()) {
        if (!s.noVlxReported) {
            s.noVlxReported = true;
            Scp_PostEvent(STATUS_VLX_SCP_NOVLX_OFFLINE, MON_EVENT_NOT_TO_CES | MON_EVENT_DECIMAL_VALUE1,
                      IopNumber(s.ownIopId), __LINE__);
            WriteOfflineMode(1);
            DbgPrint("VLXMON: SCP: NOVLX boot option, IOP %u stays offline\n", IopNumber(s.ownIopId));
        }
        return FALSE;
    }
    if (!s.onlineModeWritten) {
        s.onlineModeWritten = true;
        WriteOfflineMode(0);
    }
    // Without a processor lock the fault handler cannot hold the other processors: the IOP never
    // comes into service.
    if (Iopx_ProcessorLockUnavailable()) return FALSE;

    BOOLEAN timedOut = FALSE;
    // One pass gets timedOut, the first that runs after the deadline tick. Later passes still
    // check readiness but post nothing, so an IOP whose nodes appear late can still come into
    // service.
    if (!s.timedOutPassDone && nowTicks > s.startupDeadlineTicks) {
        s.timedOutPassDone = true;
        timedOut = TRUE;
    }
    // Both checks run on every pass, so that the timed-out pass reports all that is missing.
    const BOOLEAN nodesReady = Scp_CheckStartupReady(timedOut);
    const BOOLEAN clientsReady = Mon_CheckRequiredClients(timedOut);
    return nodesReady && clientsReady ? TRUE : FALSE;
}

BOOLEAN Scp_CheckTransports(BOOLEAN postEvents) {
    struct Needed {
        bool registered;
        NTSTATUS missingEvent;
    };
    const Needed needed[] = {
        {Iopx().zicAdapterContext != nullptr, STATUS_VLX_SCP_NO_ZIC_TRANSPORT},
        {Iopx().etxAdapterContext != nullptr, STATUS_VLX_SCP_NO_ETHERNET_TRANSPORT},
        {Iopx_DatagramDriverRegistered() != FALSE, STATUS_VLX_SCP_NO_DATAGRAM_DRIVER},
    };
    BOOLEAN all = TRUE;
    for (const Needed& n : needed) {
        if (n.registered) continue;
        all = FALSE;
        // The loop goes on after a missing transport, so one call reports all that have not
        // registered.
        if (postEvents) Scp_PostEvent(n.missingEvent, 0, 0, __LINE__);
    }
    return all;
}

BOOLEAN Scp_CheckStartupReady(BOOLEAN timedOut) {
    const ScpState& s = Scp();
    // Zero-filled, so an entry the collection leaves alone has node 0, which is none of the ids
    // looked up below.
    PathStatePair pairs[kIopxPathPairs] = {};
    Iopx_RunSynchronized(CollectPathStates, pairs);
    auto reached = [&pairs](ULONG node) {
        for (const PathStatePair& p : pairs) {
            if (p.node == node) return true;
        }
        return false;
    };
    const bool own = reached(s.ownIopId);
    const bool peer = reached(s.peerIopId);
    const bool ce1 = reached(ELEMENT_ID_CE1);
    const bool ce2 = reached(ELEMENT_ID_CE2);

    // The single-IOP types wait for the nodes they have: their own IOP and their CEs.
    bool present = false;
    switch (Mon().params.OvixType) {
        case OVIX_ONE_CE_ONE_IOP: present = own && ce1; break;
        case OVIX_ONE_CE_TWO_IOPS: present = peer && own && ce1; break;
        case OVIX_TWO_CES_TWO_IOPS: present = ce1 && ce2 && peer && own; break;
        case OVIX_TWO_CES_ONE_IOP: present = own && ce1 && ce2; break;
        // Leaves before the transport check, so this type is not ready and posts nothing even on
        // the timed-out pass.
        case OVIX_THREE_OF_EACH: return FALSE;
        default:
            VlxFh_BugCheck(kScpComponent, __LINE__, SCP_SRC, STATUS_VLX_SCP_UNKNOWN_ELEMENT, Mon().params.OvixType);
    }
    if (present) return Scp_CheckTransports(timedOut);
    // The node event is posted only when the transports are complete. Otherwise
    // Scp_CheckTransports has posted what is missing, and unreachable nodes would merely follow
    // from that.
    if (timedOut && Scp_CheckTransports(TRUE)) {
        MonitorEventRecord record{};
        record.eventCode = static_cast<ULONG>(STATUS_VLX_SCP_NODES_UNREACHABLE);
        record.flags = MON_EVENT_NOT_TO_CES | MON_EVENT_DUMP_DATA1 | (MON_EVENT_DUMP_DATA1 << 1) |
                       (MON_EVENT_DUMP_DATA1 << 2) | (MON_EVENT_DUMP_DATA1 << 3);
        // Element id in the upper half, reached flag in the lower. With own id 17 reached, the
        // word is 0x00110001; with peer 18 not reached, the next is 0x00120000.
        record.data[0] = (own ? 1u : 0u) | s.ownIopId << 16;
        record.data[1] = (peer ? 1u : 0u) | s.peerIopId << 16;
        record.data[2] = (ce1 ? 1u : 0u) | ELEMENT_ID_CE1 << 16;
        record.data[3] = (ce2 ? 1u : 0u) | ELEMENT_ID_CE2 << 16;
        Scp_QueueEventOrStop(record, __LINE__);
    }
    return FALSE;
}

ULONG Scp_GetActiveIopId() { return Scp().activeIopId; }
