// The element-state, client and revision tables, and client registration.
#include <cstring>

#include "include/ids.h"
#include "include/status.h"
#include "src/mon/mon/mon.h"

namespace {

// Holds three fixed tables in the monitor's state: the state of each element, the registered
// clients and the component revisions. Mon_BuildTables must run first, since it resets all three;
// Mon_StoreClientList then marks the required clients, and VlxMon_RegisterClient fills their
// entries. Mon_CheckRequiredClients compares the two. The functions here take no lock of their
// own, so callers must keep changes apart.
constexpr ULONG kElementOrder[kMonElementCount] = {
    1, 2, 3, 17, 18, 19, 0x1101, 0x1102, 0x1103, 0x1201, 0x1202, 0x1203, 0x1301, 0x1302, 0x1303, 0x1112, 0x1113, 0x1213,
};
// Offline is 3 in both the IOP and the CE numbering, so one constant serves both.
constexpr ULONG kElementOffline = 3;
constexpr UCHAR kRequiredClients[] = {16, 17, 18};

// The interrupt tick count, read consistently from its two halves.
ULONGLONG TickNow() {
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    return static_cast<ULONGLONG>(ticks.QuadPart);
}

ElementStateEntry* FindElement(ULONG elementId) {
    for (ElementStateEntry& e : Mon().elements) {
        if (e.elementId == elementId) return &e;
    }
    return nullptr;
}

// Events of this module go through the management path; a failed submission stops the IOP.
void QueueOrStop(const MonitorEventRecord& record, ULONG line) {
    const NTSTATUS status = Mon_QueueEvent(record);
    if (!NT_SUCCESS(status)) VlxFh_BugCheck(18, line, MON_SRC_MON, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED, static_cast<ULONG>(status));
}

}  // namespace

void Mon_BuildTables() {
    MonState& mon = Mon();
    const ULONGLONG now = TickNow();
    for (int i = 0; i < kMonElementCount; ++i) mon.elements[i] = ElementStateEntry{kElementOrder[i], kElementOffline, now};
    for (int i = 0; i < kMonClientCount; ++i) {
        mon.clients[i] = MonitorClientEntry{};
        // The index is the client id, 0 to 254, which lets the other functions reach an entry
        // without a search.
        mon.clients[i].clientId = static_cast<UCHAR>(i);
        mon.clients[i].registrationState = MON_CLIENT_NOT_REGISTERED;
        mon.clients[i].clientStatus = 1;
    }
    for (ComponentVersionRecord& r : mon.revisions) r = ComponentVersionRecord{};
}

// The flags are set only after the whole list has passed: no id 255, and 16, 17 and 18 all
// present. The list 16, 17, 18, 40 is stored with a count of 4; 16, 17, 40 is refused. A repeated
// id is counted twice, which does no harm because the count is only tested against zero.
NTSTATUS Mon_StoreClientList(const UCHAR* list, ULONG lengthBytes) {
    MonState& mon = Mon();
    MonitorEventRecord invalid{};
    invalid.eventCode = static_cast<ULONG>(STATUS_VLX_MON_INVALID_CLIENT_LIST);
    invalid.reserved = 18;
    invalid.flags = MON_EVENT_NOT_TO_CES;
    if (lengthBytes == 0) {
        mon.requiredClientCount = 0;
        return STATUS_SUCCESS;
    }
    // The table has 255 entries (0-254): a list of 256 bytes or more cannot be valid.
    if (lengthBytes >= 256) {
        QueueOrStop(invalid, __LINE__);
        return STATUS_UNSUCCESSFUL;
    }
    bool has[3] = {false, false, false};
    bool outOfRange = false;
    for (ULONG i = 0; i < lengthBytes; ++i) {
        // 255 means no client: it would name an entry past the table.
        if (list[i] == kMonNoClient) {
            outOfRange = true;
            continue;
        }
        for (int k = 0; k < 3; ++k) has[k] |= list[i] == kRequiredClients[k];
    }
    if (outOfRange || !has[0] || !has[1] || !has[2]) {
        for (MonitorClientEntry& c : mon.clients) c.required = 0;
        QueueOrStop(invalid, __LINE__);
        return STATUS_UNSUCCESSFUL;
    }
    for (ULONG i = 0; i < lengthBytes; ++i) mon.clients[list[i]].required = 1;
    mon.requiredClientCount = lengthBytes;
    return STATUS_SUCCESS;
}

NTSTATUS VlxMon_RegisterClient(UCHAR clientId, MonClientReceive receive, MonClientJoin join, MonClientMerge merge,
                               MonClientIopRemoved iopRemoved, MonClientCeRemoved ceRemoved,
                               MonClientCeActivity ceActivity, MonClientCeOsStopped ceOsStopped) {
    MonState& mon = Mon();
    // The first client to register starts the monitor, so clients need not wait for the driver's
    // own entry.
    if (!mon.initialized && !Mon_Initialize()) return STATUS_VLX_IO_FAILURE;
    NTSTATUS status = STATUS_SUCCESS;
    // This test comes first because id 255 would index past the table in the tests below. An
    // unlisted client is refused only when ValidateRegistration is exactly 1, whereas
    // Mon_CheckRequiredClients is switched off only by 0.
    if (clientId == kMonNoClient) {
        status = STATUS_VLX_INVALID_CLIENT_ID;
    } else if (mon.requiredClientCount != 0 && mon.params.ValidateRegistration == 1 && !mon.clients[clientId].required) {
        status = STATUS_VLX_MON_CLIENT_REFUSED;
    } else if (mon.clients[clientId].receive != nullptr) {
        // A receive routine in the entry marks it as taken, so a second registration cannot
        // replace the first. The four routines after merge may be null.
        status = STATUS_VLX_MON_CLIENT_REFUSED;
    } else if (receive == nullptr || join == nullptr || merge == nullptr) {
        status = STATUS_VLX_INVALID_ARGUMENT;
    }
    if (!NT_SUCCESS(status)) {
        MonitorEventRecord refused{};
        refused.eventCode = static_cast<ULONG>(STATUS_VLX_MON_CLIENT_REFUSED_EVENT);
        refused.reserved = 18;
        refused.flags = MON_EVENT_NOT_TO_CES | MON_EVENT_DECIMAL_VALUE1 | MON_EVENT_DUMP_DATA1;
        refused.value1 = clientId;
        refused.data[0] = static_cast<ULONG>(status);
        QueueOrStop(refused, __LINE__);
        return status;
    }
    MonitorClientEntry& c = mon.clients[clientId];
    c.registrationState = MON_CLIENT_REGISTERED;
    c.clientStatus = 1;
    c.receive = receive;
    c.join = join;
    c.merge = merge;
    c.iopRemoved = iopRemoved;
    c.ceRemoved = ceRemoved;
    c.ceActivity = ceActivity;
    c.ceOsStopped = ceOsStopped;
    return STATUS_SUCCESS;
}

BOOLEAN Mon_CheckRequiredClients(UCHAR report) {
    MonState& mon = Mon();
    if (mon.params.ValidateRegistration == 0) return TRUE;
    UCHAR missing[16] = {};
    int count = 0;
    for (const MonitorClientEntry& c : mon.clients) {
        if (!c.required || c.receive != nullptr) continue;
        // Only the first 16 ids fit the event's four data words, one byte each; the count goes on
        // beyond them.
        if (count < 16) missing[count] = c.clientId;
        ++count;
    }
    if (count == 0) return TRUE;
    if (report) {
        MonitorEventRecord event{};
        event.eventCode = static_cast<ULONG>(STATUS_VLX_MON_REQUIRED_CLIENTS_MISSING);
        event.reserved = 18;
        event.flags = 0x3C01;  // not to the CEs; data words 1-4 as dump
        std::memcpy(event.data, missing, sizeof missing);
        QueueOrStop(event, __LINE__);
    }
    return FALSE;
}

ULONGLONG Mon_GetElementState(ULONG elementId, UCHAR synchronised) {
    const ElementStateEntry* e = FindElement(elementId);
    if (e == nullptr) {
        if (synchronised == 1) VlxFh_BugCheckSynch(18, __LINE__, MON_SRC_MON, STATUS_VLX_INVALID_ARGUMENT, elementId);
        VlxFh_BugCheck(18, __LINE__, MON_SRC_MON, STATUS_VLX_INVALID_ARGUMENT, elementId);
    }
    // The id fills the high half and the state the low half: IOP 17 in state 9 gives
    // 0x0000001100000009.
    return (static_cast<ULONGLONG>(e->elementId) << 32) | e->state;
}

ULONG Mon_SetElementState(ULONG elementId, ULONG state) {
    ElementStateEntry* e = FindElement(elementId);
    if (e == nullptr) VlxFh_BugCheckSynch(18, __LINE__, MON_SRC_MON, STATUS_VLX_INVALID_ARGUMENT, elementId);
    // The tick count moves only when the state really changes, so it tells how long the element
    // has been in its state.
    if (e->state != state) e->tickCount = TickNow();
    e->state = state;
    return state;
}

BOOLEAN Mon_StoreComponentRevision(const ComponentVersionRecord& record) {
    // A version of all zeros is not stored, yet counts as success; FALSE means that the table is
    // full.
    if (record.version.majorVersion == 0 && record.version.minorVersion == 0 && record.version.build == 0) return TRUE;
    MonState& mon = Mon();
    ComponentVersionRecord* firstFree = nullptr;
    for (ComponentVersionRecord& r : mon.revisions) {
        if (r.componentId == record.componentId && r.elementId == record.elementId && r.componentId != 0) {
            r = record;
            return TRUE;
        }
        // Component id 0 marks a free entry. The search goes on past the first one, because a
        // later entry may hold the same component and element and must be replaced, not doubled.
        if (r.componentId == 0 && firstFree == nullptr) firstFree = &r;
    }
    if (firstFree == nullptr) return FALSE;
    *firstFree = record;
    return TRUE;
}

const ComponentVersionRecord* Mon_FindComponentRevision(ULONG componentId, ULONG elementId) {
    for (const ComponentVersionRecord& r : Mon().revisions) {
        // The pointer leads into the table itself, so a later store for the same pair changes what
        // the holder reads.
        if (r.componentId == componentId && r.elementId == elementId && componentId != 0) return &r;
    }
    return nullptr;
}
