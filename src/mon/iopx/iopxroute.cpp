// Transport registration and the route table, execution synchronised with the transports'
// highest-IRQL interrupt, the links' path states, and the reports transports make about their
// ports.
//
// A registration is checked and routed on a copy of the route table; only an accepted one
// changes anything, and its slot, routes, kept contexts and synchronisation target are published
// together, synchronised, so that code running synchronised never sees half a registration.
//
// Locks: the registration lock comes after the SCP spin lock and before synchronisation in the
// monitor's lock order (mon/mon.h); a registration synchronises while it holds it. Synchronised
// routines take no lock of the monitor.
#include <cstring>

#include "include/ids.h"
#include "include/status.h"
#include "platform/nt/dbg.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"

namespace {

// The target moves up at most once per port that registers; one more pass finds it settled.
constexpr int kMostSyncAttempts = kIopxTransportSlots * kIopxPortsPerTransport + 1;

bool MonitorInitialized() { return Mon().initialized != 0; }

[[noreturn]] void StopNotInitialized(const char* exportName) {
    DbgPrint("VLXMON: IOPX: Monitor not yet initialized in %s!\n", exportName);
    KeBugCheck(static_cast<ULONG>(STATUS_VLX_MON_INIT_FAILED));
}

bool PortExists(const TransportPortInfo& port) { return port.adapterContext != nullptr; }

// The level at which code synchronised with the port runs: its interrupt's synchronisation IRQL,
// where KeSynchronizeExecution and the interrupt's service run, whatever IRQL the port names.
KIRQL SyncIrqlOf(const TransportPortInfo& port) {
    return port.interrupt != nullptr ? port.interrupt->SynchronizeIrql : port.irql;
}

// ---- Routing on a working copy ----

struct RouteTable {
    RouteEntry routes[kIopxRoutes];
    BOOLEAN ceNodesRouted;
};

RouteEntry* FirstRow(RouteTable& table, ULONG node) {
    for (RouteEntry& row : table.routes) {
        if (row.node == node) return &row;
    }
    return nullptr;
}

bool HasRoute(const RouteTable& table, ULONG node) {
    for (const RouteEntry& row : table.routes) {
        if (row.node == node && row.send != nullptr) return true;
    }
    return false;
}

void WriteRoute(RouteTable& table, ULONG node, const TransportRegistration& record, const TransportPortInfo& port) {
    RouteEntry* row = FirstRow(table, node);
    row->adapterContext = port.adapterContext;
    row->send = record.send;
    row->pathControl = record.pathControl;
    row->pathState = record.pathState;
}

bool RouteCeNodes(RouteTable& table, const TransportRegistration& record, const TransportPortInfo& port) {
    if (table.ceNodesRouted || (record.routingFlags & TRANSPORT_ROUTES_CE_NODES) == 0) return false;
    bool ce1 = false;
    bool ce2 = false;
    for (const ULONG node : port.nodes) {
        if (!ElementIsCe(node)) continue;
        if (HasRoute(table, node)) return false;
        WriteRoute(table, node, record, port);
        ce1 |= node == ELEMENT_ID_CE1;
        ce2 |= node == ELEMENT_ID_CE2;
    }
    const ULONG ovixType = Mon().params.OvixType;
    if (!ce1 || ((ovixType == 2 || ovixType == 18) && !ce2)) return false;
    RouteEntry* pair = FirstRow(table, ELEMENT_ID_ACTIVE_CES);
    pair->adapterContext = port.adapterContext;
    pair->send = record.send;
    table.ceNodesRouted = TRUE;
    return true;
}

bool RouteIopNodes(RouteTable& table, const TransportRegistration& record, const TransportPortInfo& port) {
    if (record.routingFlags & TRANSPORT_ROUTES_ALL_IOPS) {
        if (HasRoute(table, ELEMENT_ID_IOP1) || HasRoute(table, ELEMENT_ID_IOP2) || HasRoute(table, ELEMENT_ID_IOP3)) {
            return false;
        }
    }
    int routed = 0;
    for (const ULONG node : port.nodes) {
        if (!ElementIsIop(node)) continue;
        if ((record.routingFlags & TRANSPORT_ROUTES_ALL_IOPS) == 0 && HasRoute(table, node)) return false;
        WriteRoute(table, node, record, port);
        ++routed;
    }
    return routed > 0;
}

// Routes the ports in order up to the first without a role; false when a port fails or nothing
// was routed.
bool RoutePorts(RouteTable& table, const TransportRegistration& record) {
    bool any = false;
    for (const TransportPortInfo& port : record.ports) {
        if (port.portRole == PORT_ROLE_NONE) break;
        if (port.portRole > PORT_ROLE_BOTH) continue;  // a role that routes nothing
        if ((port.portRole == PORT_ROLE_CES || port.portRole == PORT_ROLE_BOTH) && !RouteCeNodes(table, record, port)) {
            return false;
        }
        if ((port.portRole == PORT_ROLE_IOPS || port.portRole == PORT_ROLE_BOTH) && !RouteIopNodes(table, record, port)) {
            return false;
        }
        any = true;
    }
    return any;
}

// ---- Checks of a registration record ----

bool ContextRegistered(const IopxState& s, PVOID adapterContext) {
    for (const TransportRegistration& slot : s.slots) {
        if (slot.version.componentId == 0) continue;
        for (const TransportPortInfo& port : slot.ports) {
            if (PortExists(port) && port.adapterContext == adapterContext) return true;
        }
    }
    return false;
}

// The record's own rules (a send routine, the buffer routines all or none, a component id), and
// only what IOPX needs of a port to act on it safely:
// - a port that routes has an adapter context: a route to a port that does not exist would hand
//   packets and path commands to the transport for no port;
// - a port names no interrupt IRQL above dispatch level without its interrupt object: IOPX could
//   not synchronise with that interrupt, and code it believes synchronised would race it;
// - no port takes the adapter context of another transport's port: the context is how every call
//   and every returned receive descriptor finds its transport, so the wrong one would get them.
// Anything else is accepted: a port of an unknown kind routes by its role but is not kept as the
// ZIC or Ethernet port, a port of an unknown role routes nothing, the two ports of one transport
// may share a context (every call reaches that transport either way), an interrupt may
// synchronise above its own IRQL (IOPX synchronises at that level), and a later ZIC or Ethernet
// port is the one whose context, service table and management routine are kept.
bool RecordValid(const IopxState& s, const TransportRegistration& r) {
    if (r.send == nullptr || r.version.componentId == 0) return false;
    const int bufferRoutines = (r.release != nullptr) + (r.reallocateData1 != nullptr) + (r.reallocateData2 != nullptr);
    if (bufferRoutines != 0 && bufferRoutines != 3) return false;

    bool looked = true;  // routing looks at the ports up to the first without a role
    for (const TransportPortInfo& port : r.ports) {
        looked = looked && port.portRole != PORT_ROLE_NONE;
        const bool routes = looked && port.portRole <= PORT_ROLE_BOTH;
        if (!PortExists(port)) {
            if (routes) return false;
            continue;
        }
        if (port.interrupt == nullptr && port.irql > DISPATCH_LEVEL) return false;
        if (ContextRegistered(s, port.adapterContext)) return false;
    }
    return true;
}

// ---- Revision records ----

ComponentVersionRecord* FindRevision(ULONG componentId, ULONG elementId) {
    for (ComponentVersionRecord& r : Mon().revisions) {
        if (componentId != 0 && r.componentId == componentId && r.elementId == elementId) return &r;
    }
    return nullptr;
}

void StoreCardRevisions(ULONG iopId, const TransportPortInfo& port) {
    struct Row {
        ULONG componentId;
        const char* name;
        int stamp;  // index into cardVersions: module, FPGA, ZIC API, BIOS, microcode
    };
    static constexpr Row kRows[] = {
        {COMPONENT_ID_ZIC, "ZIC Module", 0},  {COMPONENT_ID_FPGA, "VlxFpga", 1}, {COMPONENT_ID_ZIC_API, "ZIC API", 2},
        {COMPONENT_ID_UCODE, "VlxUcode", 4}, {CLIENT_ID_ZIC_BIOS_V3, "VlxBios", 3},
    };
    for (const Row& row : kRows) {
        ComponentVersionRecord record{};
        record.elementId = iopId;
        record.componentId = row.componentId;
        record.SetNameAscii(row.name);
        record.version = port.cardVersions[row.stamp];
        // The revision table is informational; a full one does not refuse the card.
        Mon_StoreComponentRevision(record);
    }
}

// ---- Publishing an accepted registration ----

struct Publication {
    IopxState* state;
    TransportRegistration* slot;
    const TransportRegistration* record;
    const RouteTable* table;
};

BOOLEAN Publish(PVOID context) {
    const Publication& p = *static_cast<Publication*>(context);
    IopxState& s = *p.state;

    // The slot counts as used once its component id is written, after everything else.
    TransportRegistration copy = *p.record;
    copy.version.componentId = 0;
    for (TransportPortInfo& port : copy.ports) {
        if (!PortExists(port)) break;
        port.slot = p.slot;
    }
    *p.slot = copy;
    p.slot->version.componentId = p.record->version.componentId;

    std::memcpy(s.routes, p.table->routes, sizeof s.routes);
    s.ceNodesRouted = p.table->ceNodesRouted;

    for (const TransportPortInfo& port : p.slot->ports) {
        if (!PortExists(port)) continue;
        if (port.portKind == TRANSPORT_KIND_ZIC) {
            s.zicServiceTable = static_cast<ZicxServiceTable*>(port.serviceTable);
            s.zicSmRequest = p.record->smRequest;
            s.zicAdapterContext = port.adapterContext;
        } else if (port.portKind == TRANSPORT_KIND_ETHERNET) {
            s.etxSmRequest = p.record->smRequest;
            s.etxAdapterContext = port.adapterContext;
        }
        // From now on synchronise with the highest interrupt of all registered ports.
        if (port.interrupt != nullptr && SyncIrqlOf(port) > s.syncIrql) {
            s.syncIrql = SyncIrqlOf(port);
            s.syncInterrupt = port.interrupt;
            s.syncAdapterContext = port.adapterContext;
        }
    }
    return TRUE;
}

// Steps of a registration under the registration lock. Refusals change nothing that lasts.
NTSTATUS RegisterLocked(IopxState& s, const TransportRegistration& record, ULONG* cardIopId) {
    TransportRegistration* freeSlot = nullptr;
    for (TransportRegistration& slot : s.slots) {
        if (slot.version.componentId == 0) {
            freeSlot = &slot;
            break;
        }
    }
    if (freeSlot == nullptr) return STATUS_VLX_IO_FAILURE;
    if (!RecordValid(s, record)) return STATUS_VLX_INVALID_ARGUMENT;

    // The transport's own revision record; taken back if the registration is refused.
    ComponentVersionRecord* before = FindRevision(record.version.componentId, record.version.elementId);
    const bool hadRevision = before != nullptr;
    const ComponentVersionRecord previousRevision = hadRevision ? *before : ComponentVersionRecord{};
    if (!Mon_StoreComponentRevision(record.version)) return STATUS_VLX_INVALID_ARGUMENT;
    auto undoRevision = [&] {
        if (ComponentVersionRecord* stored = FindRevision(record.version.componentId, record.version.elementId)) {
            *stored = hadRevision ? previousRevision : ComponentVersionRecord{};
        }
    };

    RouteTable table;
    std::memcpy(table.routes, s.routes, sizeof table.routes);
    table.ceNodesRouted = s.ceNodesRouted;
    if (!RoutePorts(table, record)) {
        undoRevision();
        return STATUS_VLX_INVALID_ARGUMENT;
    }

    // A card configured for another IOP is refused before anything of the registration is kept.
    for (const TransportPortInfo& port : record.ports) {
        if (PortExists(port) && port.portKind == TRANSPORT_KIND_ZIC && port.configuredIopId != s.iopId) {
            *cardIopId = port.configuredIopId;
            undoRevision();
            return STATUS_VLX_MON_ZIC_IOP_ID_MISMATCH;
        }
    }

    for (const TransportPortInfo& port : record.ports) {
        if (!PortExists(port)) continue;
        if (port.portKind == TRANSPORT_KIND_ZIC) StoreCardRevisions(s.iopId, port);
        FhRegisterTransportPort(port);
    }
    Publication publication{&s, freeSlot, &record, &table};
    Iopx_RunSynchronized(Publish, &publication);
    return STATUS_SUCCESS;
}

// ---- Synchronised execution ----

struct InterruptCall {
    PKSYNCHRONIZE_ROUTINE routine;
    PVOID argument;
    PKINTERRUPT interrupt;
    BOOLEAN answer;
    bool ran;
};

// Runs the routine only if the target is still the interrupt the caller synchronised with.
BOOLEAN RunIfStillTarget(PVOID context) {
    auto& call = *static_cast<InterruptCall*>(context);
    if (Iopx().syncInterrupt != call.interrupt) return FALSE;
    call.answer = call.routine(call.argument);
    call.ran = true;
    return TRUE;
}

}  // namespace

const TransportPortInfo* Iopx_FindPort(PVOID adapterContext, const TransportRegistration** slot) {
    if (adapterContext == nullptr) return nullptr;
    for (const TransportRegistration& s : Iopx().slots) {
        if (s.version.componentId == 0) continue;
        for (const TransportPortInfo& port : s.ports) {
            if (PortExists(port) && port.adapterContext == adapterContext) {
                if (slot != nullptr) *slot = &s;
                return &port;
            }
        }
    }
    return nullptr;
}

NTSTATUS VlxIopx_RegisterTransportDriver(const TransportRegistration* registration) {
    if (!MonitorInitialized() && (KeGetCurrentIrql() > PASSIVE_LEVEL || !Mon_Initialize())) {
        return STATUS_VLX_MON_NOT_INITIALIZED;
    }
    if (registration == nullptr) return STATUS_VLX_INVALID_ARGUMENT;
    // Checked and kept as it is now, whatever the transport does with its record meanwhile.
    const TransportRegistration record = *registration;
    IopxState& s = Iopx();
    ULONG cardIopId = 0;
    KIRQL old;
    KeAcquireSpinLock(&s.registrationLock, &old);
    const NTSTATUS status = RegisterLocked(s, record, &cardIopId);
    KeReleaseSpinLock(&s.registrationLock, old);

    if (status == STATUS_VLX_MON_ZIC_IOP_ID_MISMATCH) {
        MonitorEventRecord event{};
        event.eventCode = static_cast<ULONG>(STATUS_VLX_MON_ZIC_IOP_ID_MISMATCH);
        event.reserved = 18;
        event.flags = MON_EVENT_NOT_TO_CES | MON_EVENT_DECIMAL_VALUE1 | (MON_EVENT_DECIMAL_VALUE1 << 1);
        event.value1 = IopNumber(cardIopId);
        event.value2 = IopNumber(s.iopId);
        const NTSTATUS queued = Mon_QueueEvent(event);
        if (!NT_SUCCESS(queued)) {
            VlxFh_BugCheck(18, __LINE__, IOPX_SRC, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED, static_cast<ULONG>(queued));
        }
    }
    return status;
}

BOOLEAN Iopx_RunSynchronized(PKSYNCHRONIZE_ROUTINE routine, PVOID argument) {
    IopxState& s = Iopx();
    if (!s.started) VlxFh_BugCheckSynch(256, __LINE__, IOPX_SRC, STATUS_VLX_IOPX_INTERNAL_ERROR, 0);
    // A registration may move the target while this caller waits for the old one; whoever sees
    // the target moved tries again with the new one.
    for (int attempt = 0; attempt < kMostSyncAttempts; ++attempt) {
        PKINTERRUPT interrupt = s.syncInterrupt;
        if (interrupt != nullptr) {
            InterruptCall call{routine, argument, interrupt, FALSE, false};
            KeSynchronizeExecution(interrupt, RunIfStillTarget, &call);
            if (call.ran) return call.answer;
            continue;
        }
        KIRQL old = KeGetCurrentIrql();
        const bool raised = old < DISPATCH_LEVEL;
        if (raised) {
            KeAcquireSpinLock(&s.syncFallbackLock, &old);
        } else {
            KeAcquireSpinLockAtDpcLevel(&s.syncFallbackLock);
        }
        const bool still = s.syncInterrupt == nullptr;
        BOOLEAN answer = FALSE;
        if (still) answer = routine(argument);
        if (raised) {
            KeReleaseSpinLock(&s.syncFallbackLock, old);
        } else {
            KeReleaseSpinLockFromDpcLevel(&s.syncFallbackLock);
        }
        if (still) return answer;
    }
    VlxFh_BugCheckSynch(256, __LINE__, IOPX_SRC, STATUS_VLX_IOPX_INTERNAL_ERROR, 0);
}

BOOLEAN VlxIopx_SynchronizeExecution(PVOID adapterContext, PKSYNCHRONIZE_ROUTINE routine, PVOID argument) {
    if (!MonitorInitialized()) StopNotInitialized("VlxIopx_SynchronizeExecution");
    const IopxState& s = Iopx();
    // The target's own port at the target's IRQL is already synchronised (its interrupt service,
    // or a routine run through its interrupt): going through the interrupt again would deadlock.
    if (adapterContext != nullptr && adapterContext == s.syncAdapterContext && KeGetCurrentIrql() == s.syncIrql) {
        return routine(argument);
    }
    return Iopx_RunSynchronized(routine, argument);
}

// ---- Path states ----

void Iopx_GetPathStates(PathStatePair* pairs) {
    IopxState& s = Iopx();
    if (KeGetCurrentIrql() < s.syncIrql) VlxFh_BugCheckSynch(256, __LINE__, IOPX_SRC, STATUS_VLX_IOPX_INTERNAL_ERROR, 0);
    for (int i = 0; i < kIopxPathPairs; ++i) pairs[i] = PathStatePair{0, 0};
    int count = 0;
    for (const TransportRegistration& slot : s.slots) {
        if (slot.version.componentId == 0 || slot.pathState == nullptr) continue;
        for (const TransportPortInfo& port : slot.ports) {
            if (!PortExists(port)) continue;
            PathStatePair local[kIopxPathPairs] = {};
            slot.pathState(port.adapterContext, local);
            for (const PathStatePair& pair : local) {
                if (pair.node == 0) break;
                if (count == kIopxPathPairs) {
                    VlxFh_BugCheckSynch(256, __LINE__, IOPX_SRC, STATUS_VLX_IOPX_INTERNAL_ERROR, 0);
                }
                pairs[count++] = pair;
            }
        }
    }
}

NTSTATUS Iopx_CallPathControl(ULONG node, ULONG command) {
    for (const RouteEntry& row : Iopx().routes) {
        if (row.node != node) continue;
        if (row.pathControl == nullptr) return STATUS_VLX_INVALID_ARGUMENT;
        return row.pathControl(row.adapterContext, node, command);
    }
    return STATUS_VLX_INVALID_ARGUMENT;
}

NTSTATUS Iopx_SetPathState(ULONG link, ULONG state) {
    const ULONG own = Iopx().iopId;
    if (!ElementIsCeIopLink(link) && !ElementIsIopLink(link)) {
        VlxFh_BugCheckSynch(256, __LINE__, IOPX_SRC, STATUS_VLX_INVALID_ARGUMENT, link);
    }
    const ULONG high = link >> 8;
    const ULONG low = link & 0xFF;
    ULONG farNode = 0;
    if (own == low) {
        farNode = high;
    } else if (own == high) {
        farNode = low;
    } else {
        VlxFh_BugCheckSynch(256, __LINE__, IOPX_SRC, STATUS_VLX_INVALID_ARGUMENT, link);
    }

    ULONG command = 0;
    switch (state) {
        case LINK_STATE_FAULTED:
        case LINK_STATE_DISABLED: command = PATH_STATE_OFFLINE; break;
        case LINK_STATE_OFFLINE: command = PATH_STATE_OFFLINE; break;
        case LINK_STATE_READY: command = PATH_STATE_READY; break;
        case LINK_STATE_ONLINE: command = PATH_STATE_ONLINE; break;
        case LINK_STATE_ACTIVE: command = PATH_STATE_ACTIVE; break;
        default: VlxFh_BugCheckSynch(256, __LINE__, IOPX_SRC, STATUS_VLX_IOPX_INTERNAL_ERROR, state);
    }
    // A Faulted or Disabled link only comes back through an enable, never by a path change.
    if (state == LINK_STATE_OFFLINE || state == LINK_STATE_READY) {
        const ULONG now = static_cast<ULONG>(Mon_GetElementState(link, 1));
        if (now == LINK_STATE_FAULTED || now == LINK_STATE_DISABLED) return STATUS_VLX_IO_FAILURE;
    }

    const NTSTATUS status = Iopx_CallPathControl(farNode, command);
    if (NT_SUCCESS(status)) {
        Mon_SetElementState(link, state);
        return STATUS_SUCCESS;
    }
    if (status == STATUS_VLX_IOPX_PATH_DOWN || status == STATUS_VLX_IOPX_PATH_NOT_ALLOWED ||
        status == STATUS_VLX_IOPX_PATH_BUSY || status == STATUS_VLX_IOPX_TRANSPORT_HALTED) {
        return STATUS_VLX_IO_FAILURE;
    }
    VlxFh_BugCheckSynch(256, __LINE__, IOPX_SRC, STATUS_VLX_IOPX_INTERNAL_ERROR, static_cast<ULONG>(status));
}

// ---- Transport reports ----

void VlxIopx_ReportPathOpen(PVOID, ULONG node) {
    if (!MonitorInitialized()) StopNotInitialized("VlxIopx_ReportPathOpen");
    const ULONG own = Iopx().iopId;
    ElementId link = 0;
    if (ElementIsCe(node)) {
        link = CeIopLinkId(own, node);
    } else if (ElementIsIop(node) && node != own) {
        link = IopLinkId(own, node);
    } else {
        VlxFh_BugCheckSynch(256, __LINE__, IOPX_SRC, STATUS_VLX_INVALID_ARGUMENT, node);
    }
    const ULONG previous = static_cast<ULONG>(Mon_GetElementState(link, 1));
    Mon_SetElementState(link, LINK_STATE_ONLINE);
    if (!ElementIsCe(node)) return;

    // The peer IOP learns of this IOP's CSI link changes.
    const CsiLinkReport report{own, static_cast<ULONG>(Mon_GetElementState(own, 1)), Scp_GetActiveIopId(), link,
                               previous, LINK_STATE_ONLINE};
    // The transports report an opened path synchronised: a reserved request, or no report.
    const NTSTATUS status = ScpMgmt_SubmitCsiLinkReportSynch(report);
    if (!NT_SUCCESS(status)) {
        VlxFh_BugCheckSynch(18, __LINE__, IOPX_SRC, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED, static_cast<ULONG>(status));
    }
}

BOOLEAN VlxIopx_ReportFaultCondition(PVOID adapterContext) {
    if (!MonitorInitialized()) StopNotInitialized("VlxIopx_ReportFaultCondition");
    const TransportPortInfo* port = Iopx_FindPort(adapterContext, nullptr);
    if (port == nullptr) VlxFh_BugCheck(256, __LINE__, IOPX_SRC, STATUS_VLX_UNKNOWN_PORT, 0);
    return FhReportFaultCondition(IopxFaultCondition{port, adapterContext});
}
