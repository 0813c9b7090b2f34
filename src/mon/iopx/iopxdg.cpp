// IOPX's datagram relay: datagram-driver and client registration, broadcasts to the driver entry
// that serves a node, and delivery of received datagrams to the client of their type.
//
// Broadcasts run in the fault handler's DPCs and receives in the driver's receive DPC, possibly
// on another processor while a registration is under way. Registration therefore builds the whole
// slot or client entry first and makes it visible with one release store of the field that marks
// it used; the readers load that field first, with acquire, and read the rest only when it is set.
// The registration lock is a queue lock, last in the monitor's lock order (mon/mon.h).
#include "src/mon/iopx/iopxdg.h"

#include <atomic>

#include "include/ids.h"
#include "include/status.h"
#include "platform/nt/dbg.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"

namespace {

bool MonitorInitialized() { return Mon().initialized != 0; }

PVOID PublishedContext(DatagramDriverRegistration& slot) {
    return std::atomic_ref<PVOID>(slot.driverContext).load(std::memory_order_acquire);
}

DatagramReceiveRoutine PublishedReceive(DatagramClientEntry& entry) {
    return std::atomic_ref<DatagramReceiveRoutine>(entry.receive).load(std::memory_order_acquire);
}

bool NodeServed(ULONG node) {
    return node == ELEMENT_ID_CE1 || node == ELEMENT_ID_CE2 || node == ELEMENT_ID_ACTIVE_CES ||
           node == ELEMENT_ID_IOP1 || node == ELEMENT_ID_IOP2;
}

// The entries up to the first zero type: at least one, types distinct, known nodes and modes,
// a send routine each.
bool EntriesValid(const DatagramDriverRegistration& r) {
    int count = 0;
    for (int i = 0; i < kIopxDatagramEntries; ++i) {
        const DatagramEntry& e = r.entries[i];
        if (e.datagramType == 0) break;
        for (int k = 0; k < i; ++k) {
            if (r.entries[k].datagramType == e.datagramType) return false;
        }
        if (!NodeServed(e.destinationNode)) return false;
        if (e.mode != DATAGRAM_MODE_DIRECT && e.mode != DATAGRAM_MODE_BROADCAST) return false;
        if (e.send == nullptr) return false;
        ++count;
    }
    return count > 0;
}

// Runs under the registration lock; a refusal leaves nothing behind.
NTSTATUS RegisterDriverLocked(IopxDatagramState& s, const DatagramDriverRegistration& record) {
    if (record.driverKind != DATAGRAM_DRIVER_KIND_1 && record.driverKind != DATAGRAM_DRIVER_KIND_DGS) {
        return STATUS_VLX_INVALID_ARGUMENT;
    }
    DatagramDriverRegistration* freeSlot = nullptr;
    for (DatagramDriverRegistration& slot : s.slots) {
        if (slot.driverContext == nullptr) {
            if (freeSlot == nullptr) freeSlot = &slot;
        } else if (slot.driverKind == record.driverKind) {
            return STATUS_VLX_IO_FAILURE;
        }
    }
    // With one driver per kind and a slot per kind a free slot remains; kept as a refusal should
    // the kinds ever outnumber the slots.
    if (freeSlot == nullptr) return STATUS_VLX_IO_FAILURE;
    if (record.driverContext == nullptr || record.smRequest == nullptr) return STATUS_VLX_INVALID_ARGUMENT;
    if (!EntriesValid(record)) return STATUS_VLX_INVALID_ARGUMENT;

    // The slot first, so that whoever finds the kept context also finds the driver's entries.
    DatagramDriverRegistration copy = record;
    copy.driverContext = nullptr;
    *freeSlot = copy;
    std::atomic_ref<PVOID>(freeSlot->driverContext).store(record.driverContext, std::memory_order_release);

    if (record.driverKind == DATAGRAM_DRIVER_KIND_DGS && s.dgsDriverContext == nullptr) {
        s.dgsSmRequest = record.smRequest;
        std::atomic_ref<PVOID>(s.dgsDriverContext).store(record.driverContext, std::memory_order_release);
        // The revision table is informational; a full one does not refuse the driver.
        Mon_StoreComponentRevision(record.version);
    }
    return STATUS_SUCCESS;
}

}  // namespace

IopxDatagramState& IopxDatagram() { return platform::CurrentImageData<IopxDatagramState>(); }

NTSTATUS VlxIopx_RegisterDatagramDriver(const DatagramDriverRegistration* registration) {
    if (!MonitorInitialized() && (KeGetCurrentIrql() > PASSIVE_LEVEL || !Mon_Initialize())) {
        return STATUS_VLX_MON_NOT_INITIALIZED;
    }
    if (registration == nullptr) return STATUS_VLX_INVALID_ARGUMENT;
    // Checked and kept as it is now, whatever the driver does with its record afterwards.
    const DatagramDriverRegistration record = *registration;
    IopxDatagramState& s = IopxDatagram();
    KIRQL old;
    KeAcquireSpinLock(&s.registrationLock, &old);
    const NTSTATUS status = RegisterDriverLocked(s, record);
    KeReleaseSpinLock(&s.registrationLock, old);
    return status;
}

NTSTATUS VlxIopx_RegisterDatagramClient(ULONG datagramType, PVOID clientContext, DatagramReceiveRoutine receive) {
    if (datagramType == 0 || receive == nullptr) return STATUS_VLX_INVALID_ARGUMENT;
    IopxDatagramState& s = IopxDatagram();
    NTSTATUS status = STATUS_VLX_NO_MEMORY;
    KIRQL old;
    KeAcquireSpinLock(&s.registrationLock, &old);
    for (DatagramClientEntry& entry : s.clients) {
        if (entry.receive != nullptr) continue;
        entry.datagramType = datagramType;
        entry.clientContext = clientContext;
        std::atomic_ref<DatagramReceiveRoutine>(entry.receive).store(receive, std::memory_order_release);
        status = STATUS_SUCCESS;
        break;
    }
    KeReleaseSpinLock(&s.registrationLock, old);
    return status;
}

NTSTATUS VlxIopx_BroadcastDatagram(ULONG datagramType, ULONG destinationNode, ULONG lengthBytes, const void* data) {
    if (!MonitorInitialized()) {
        DbgPrint("VLXMON: IOPX: Monitor has not been initialized in VlxIopx_BroadcastDatagram.\n");
        return STATUS_VLX_MON_NOT_INITIALIZED;
    }
    for (DatagramDriverRegistration& slot : IopxDatagram().slots) {
        PVOID driverContext = PublishedContext(slot);
        if (driverContext == nullptr) continue;
        for (const DatagramEntry& entry : slot.entries) {
            if (entry.datagramType == 0) break;
            if (entry.mode != DATAGRAM_MODE_BROADCAST || entry.destinationNode != destinationNode) continue;
            return entry.send(driverContext, entry.datagramType, datagramType, lengthBytes, data, destinationNode);
        }
    }
    return STATUS_VLX_INVALID_ARGUMENT;
}

NTSTATUS VlxIopx_SendDatagram(ULONG, ULONG, ULONG, const void*) {
    if (!MonitorInitialized()) {
        DbgPrint("VLXMON: IOPX: Monitor has not been initialized in VlxIopx_SendDatagram.\n");
        return STATUS_VLX_MON_NOT_INITIALIZED;
    }
    return STATUS_VLX_IO_FAILURE;
}

NTSTATUS VlxIopx_ReceiveDatagram(ULONG datagramType, ULONG lengthBytes, const void* data, ULONG sourceIopId) {
    if (!MonitorInitialized()) {
        DbgPrint("VLXMON: IOPX: Monitor not yet initialized in VlxIopx_ReceiveDatagram!\n");
        KeBugCheck(static_cast<ULONG>(STATUS_VLX_MON_INIT_FAILED));
    }
    // Only the first client of a type receives; a type nobody registered is dropped.
    for (DatagramClientEntry& entry : IopxDatagram().clients) {
        const DatagramReceiveRoutine receive = PublishedReceive(entry);
        if (receive == nullptr || entry.datagramType != datagramType) continue;
        return receive(entry.clientContext, lengthBytes, data, sourceIopId);
    }
    return STATUS_SUCCESS;
}

BOOLEAN Iopx_DatagramDriverRegistered() {
    return std::atomic_ref<PVOID>(IopxDatagram().dgsDriverContext).load(std::memory_order_acquire) != nullptr ? TRUE
                                                                                                             : FALSE;
}
