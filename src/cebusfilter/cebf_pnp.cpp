// The filter device: its add above the PCI bus's device, its Plug and Play state table, the
// classification and removal of hidden children from the bus relations, and the replay of the
// first filtered answer.
#include <cstdio>
#include <cstring>

#include "platform/nt/dbg.h"
#include "platform/nt/ex.h"
#include "platform/nt/files.h"
#include "platform/nt/ps.h"
#include "src/cebusfilter/cebf_driver.h"

namespace {

// Sits above the PCI bus and edits its answer to the bus-relations request. CeBfDispatchPnp
// records the state change a request brings and sends the request down, unless the device is
// removed or a saved answer serves. QueryRelations waits for the bus's list, puts each child
// through Hide and drops those CeBfHides rejects. The filtered list is copied into the device
// extension, and from then on ReplayRelations answers without the bus. The extension is made by
// CeBfAddDevice and goes with the device at removal, so nothing may use it after that.
constexpr ULONG kConfigBytes = 256;

// Device-identifier prefixes that are always kept, compared over their length as written.
constexpr const char16_t* kKeepList[] = {u"PCI\\VEN_7A5C", u"pci\\ven_7a5c", u"VLXCEX", u"VlxCEX"};
// Base classes hidden from the CE's Windows: unclassified, mass storage, network, display,
// multimedia, communication, input, docking and serial bus.
constexpr UCHAR kHiddenClasses[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x07, 0x09, 0x0A, 0x0C};
constexpr UCHAR kDisplayClass = 0x03;

CeBfExtension* Ext(PDEVICE_OBJECT device) { return static_cast<CeBfExtension*>(device->DeviceExtension); }

void Error(const char* text, NTSTATUS status) {
    const CeBfState& s = CeBfS();
    if ((s.DebugMask & CEBF_DEBUG_ERRORS) != 0) DbgPrint("VlxCeBf: %s, status 0x%08X\n", text, static_cast<unsigned>(status));
    if (s.ErrorBreak != 0) DbgBreakPoint();
}

// keepPrevious is true for a step forward, which remembers the state being left, and false for a
// cancel or the final removal. A cancelled stop thus returns to the remembered state: started,
// stop pending, started.
void SetState(CeBfExtension* ext, ULONG state, bool keepPrevious) {
    if (keepPrevious) ext->PreviousPnpState = ext->PnpState;
    ext->PnpState = state;
    if ((CeBfS().DebugMask & CEBF_DEBUG_STATE) != 0) DbgPrint("VlxCeBf: state %u\n", static_cast<unsigned>(state));
}

bool StartsWith(const WCHAR* text, const char16_t* prefix) {
    for (std::size_t i = 0; prefix[i] != 0; ++i) {
        if (text[i] != static_cast<WCHAR>(prefix[i])) return false;  // a NUL in text ends it here too
    }
    return true;
}

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Halts the completion here, so that the request stays valid for the waiting thread to read
    // and then complete or free.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the request down and waits for it; the request's status is the answer (the request is
// the caller's to complete).
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
    // The event lives on this stack, so the function may not return before the completion routine
    // has run; the wait below ensures it when the driver answers pending.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, &SignalDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

// For requests whose outcome the filter does not need: no completion routine is set, and the
// request belongs to the lower driver after the call, so callers must not touch it again.
NTSTATUS PassDown(CeBfExtension* ext, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->LowerDevice, irp);
}

// Returns the status from its own argument, since the request may be gone once it is completed.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// A Plug and Play request of our own to a child, preset to STATUS_NOT_SUPPORTED, waited for.
NTSTATUS AskChild(PDEVICE_OBJECT child, UCHAR minor, void (*fill)(PIO_STACK_LOCATION, PVOID), PVOID context, ULONG_PTR* information) {
    *information = 0;
    PIRP irp = IoAllocateIrp(child->StackSize, FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    fill(next, context);
    IoSetCompletionRoutine(irp, &SignalDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(child, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = irp->IoStatus.Status;
    *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return status;
}

void FillDeviceId(PIO_STACK_LOCATION l, PVOID) { l->Parameters.QueryId.IdType = BusQueryDeviceID; }
void FillReadConfig(PIO_STACK_LOCATION l, PVOID buffer) {
    l->Parameters.ReadWriteConfig.WhichSpace = PCI_WHICHSPACE_CONFIG;
    l->Parameters.ReadWriteConfig.Buffer = buffer;
    l->Parameters.ReadWriteConfig.Offset = 0;
    l->Parameters.ReadWriteConfig.Length = kConfigBytes;
}

// Asks a child its device identifier and, for a PCI function, its configuration space, and
// judges it. A child whose identifier or configuration cannot be had is kept.
bool Hide(PDEVICE_OBJECT child, const CeBfState& s) {
    ULONG_PTR answer = 0;
    if (AskChild(child, IRP_MN_QUERY_ID, &FillDeviceId, nullptr, &answer) < 0 || answer == 0) return false;
    auto* id = reinterpret_cast<PWSTR>(answer);
    bool kept = false;
    // Checked here as well as in CeBfHides, so that a child on the keep list is spared the
    // configuration read.
    for (const char16_t* prefix : kKeepList) kept = kept || StartsWith(id, prefix);
    bool hide = false;
    if (!kept && (StartsWith(id, u"PCI") || StartsWith(id, u"pci"))) {
        auto* config = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, kConfigBytes, CEBF_POOL_TAG));
        if (config != nullptr) {
            ULONG_PTR read = 0;
            const NTSTATUS st = AskChild(child, IRP_MN_READ_CONFIG, &FillReadConfig, config, &read);
            // A short read counts as no read: 64 of 256 bytes passes null, and CeBfHides keeps a
            // PCI child it has no configuration for.
            hide = CeBfHides(id, st >= 0 && read == kConfigBytes ? config : nullptr, s);
            ExFreePool(config);
        }
    } else {
        hide = CeBfHides(id, nullptr, s);
    }
    if (hide && (s.DebugMask & CEBF_DEBUG_HIDDEN) != 0) {
        char text[96];
        std::size_t n = 0;
        for (; n + 1 < sizeof text && id[n] != 0; ++n) text[n] = static_cast<char>(id[n] < 0x80 ? id[n] : '?');
        text[n] = 0;
        DbgPrint("VlxCeBf: hiding %s\n", text);
    }
    // The child allocated the identifier, and the asker has to free it.
    ExFreePool(id);
    return hide;
}

// Copies the pointers without taking references; ReplayRelations adds them on the copy it gives
// away.
PDEVICE_RELATIONS CopyRelations(const DEVICE_RELATIONS* from) {
    auto* copy = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, DeviceRelationsBytes(from->Count), CEBF_POOL_TAG));
    if (copy == nullptr) return nullptr;
    copy->Count = from->Count;
    for (ULONG i = 0; i < from->Count; ++i) copy->Objects[i] = from->Objects[i];
    return copy;
}

// A fresh copy of the saved answer, each entry referenced for the requester.
NTSTATUS ReplayRelations(CeBfExtension* ext, PIRP irp) {
    if (ext->SavedStatus != STATUS_SUCCESS) return Complete(irp, ext->SavedStatus, irp->IoStatus.Information);
    PDEVICE_RELATIONS copy = CopyRelations(ext->Saved);
    if (copy == nullptr) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, irp->IoStatus.Information);
    for (ULONG i = 0; i < copy->Count; ++i) ObReferenceObject(copy->Objects[i]);
    // A list a driver above us put in the request is replaced: its references go with it.
    if (auto* old = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information); old != nullptr) {
        for (ULONG i = 0; i < old->Count; ++i) ObDereferenceObject(old->Objects[i]);
        ExFreePool(old);
    }
    return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(copy));
}

NTSTATUS QueryRelations(CeBfExtension* ext, PIRP irp) {
    const PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    const bool bus = location->Parameters.QueryDeviceRelations.Type == BusRelations;
    // The saved list alone decides the replay; SavedStatus does not, so a bus that failed is asked
    // again.
    if (bus && ext->Saved != nullptr) return ReplayRelations(ext, irp);
    const NTSTATUS status = ForwardAndWait(ext->LowerDevice, irp);
    if (!bus) return Complete(irp, status, irp->IoStatus.Information);
    auto* list = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    if (status < 0 || list == nullptr) {
        ext->SavedStatus = STATUS_NOT_SUPPORTED;
        return Complete(irp, status, irp->IoStatus.Information);
    }
    const CeBfState& s = CeBfS();
    const ULONG before = list->Count;
    if (s.InhibitDeviceFilter == 0) {
        ULONG i = 0;
        while (i < list->Count) {
            if (!Hide(list->Objects[i], s)) {
                ++i;
                continue;
            }
            // A hidden child leaves the list, so the reference held for the requester is dropped
            // here. The later entries move down one place and i stays put: hiding entry 1 of A, B,
            // C gives A, C, with C judged next at index 1.
            ObDereferenceObject(list->Objects[i]);
            for (ULONG k = i + 1; k < list->Count; ++k) list->Objects[k - 1] = list->Objects[k];
            --list->Count;
        }
    }
    if ((s.DebugMask & CEBF_DEBUG_SUMMARY) != 0) {
        DbgPrint("VlxCeBf: %u of %u bus relations hidden\n", static_cast<unsigned>(before - list->Count), static_cast<unsigned>(before));
    }
    if (s.InhibitDeviceSpoofing == 0) {
        // Saved after filtering, so replays need no second classification. When the copy fails the
        // requester still gets this answer, and the next request goes down to the bus again.
        ext->Saved = CopyRelations(list);
        ext->SavedStatus = ext->Saved != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
        if (ext->Saved == nullptr) Error("the bus relations could not be saved", STATUS_INSUFFICIENT_RESOURCES);
    }
    return Complete(irp, status, irp->IoStatus.Information);
}

}  // namespace

// The tests run in a fixed order: the inhibit switch, the keep list, the identifier's prefix, then
// the base class. A child named PCI\VEN_1234 is hidden with base class 0x02 and kept with 0x06; a
// PCI\VEN_7A5C card of class 0x02 is kept before its class is looked at.
bool CeBfHides(const WCHAR* deviceId, const UCHAR* config, const CeBfState& s) {
    if (s.InhibitDeviceFilter != 0) return false;
    for (const char16_t* prefix : kKeepList) {
        if (StartsWith(deviceId, prefix)) return false;
    }
    if (!StartsWith(deviceId, u"PCI") && !StartsWith(deviceId, u"pci")) return true;
    if (config == nullptr) return false;
    // Byte 11 is the top byte of the three-byte class code at offset 9: class code 0x020000 has
    // 0x02 here.
    const UCHAR baseClass = config[11];
    if (baseClass == kDisplayClass && s.BaseVideo != 0) return false;
    for (UCHAR hidden : kHiddenClasses) {
        if (baseClass == hidden) return true;
    }
    return false;
}

NTSTATUS CeBfAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driverObject, sizeof(CeBfExtension), nullptr, FILE_DEVICE_BUS_EXTENDER, FILE_DEVICE_SECURE_OPEN,
                                     TRUE, &device);
    if (status != STATUS_SUCCESS) {
        Error("the filter device could not be created", status);
        return status;
    }
    CeBfExtension* ext = Ext(device);
    // Zero bytes mean CEBF_NOT_STARTED and no saved relations, the state the first request
    // expects.
    std::memset(ext, 0, sizeof *ext);
    ext->LowerDevice = IoAttachDeviceToDeviceStack(device, physicalDeviceObject);
    if (ext->LowerDevice == nullptr) {
        IoDeleteDevice(device);
        Error("the filter could not be attached to the PCI bus", STATUS_DEVICE_REMOVED);
        return STATUS_DEVICE_REMOVED;
    }
    // A device made outside the driver entry keeps this flag until its driver clears it, and
    // cannot be opened until then.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    // The I/O manager looks at the top device's flags, so the buffering and paging choices of the
    // device below must show here too.
    device->Flags |= ext->LowerDevice->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO | DO_POWER_PAGABLE);
    return STATUS_SUCCESS;
}

NTSTATUS CeBfDispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    CeBfExtension* ext = Ext(device);
    if (ext->PnpState == CEBF_REMOVED) return Complete(irp, STATUS_DELETE_PENDING, 0);
    const PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    switch (location->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        const NTSTATUS status = ForwardAndWait(ext->LowerDevice, irp);
        // Started only once the lower devices have started, hence the wait instead of a plain pass
        // down.
        if (status >= 0) SetState(ext, CEBF_STARTED, true);
        return Complete(irp, status, irp->IoStatus.Information);
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
        SetState(ext, CEBF_REMOVE_PENDING, true);
        return PassDown(ext, irp);
    case IRP_MN_REMOVE_DEVICE: {
        const NTSTATUS status = PassDown(ext, irp);
        // The lower devices see the removal first. The saved list is freed before the device,
        // since the extension goes with IoDeleteDevice, and nothing reads ext after that.
        SetState(ext, CEBF_REMOVED, false);
        PDEVICE_OBJECT lower = ext->LowerDevice;
        if (ext->Saved != nullptr) ExFreePool(ext->Saved);
        ext->Saved = nullptr;
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        return status;
    }
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        // A cancel can arrive without a matching query pending; the state then stays as it is.
        if (ext->PnpState == CEBF_REMOVE_PENDING) SetState(ext, ext->PreviousPnpState, false);
        return PassDown(ext, irp);
    case IRP_MN_STOP_DEVICE:
        SetState(ext, CEBF_STOPPED, true);
        return PassDown(ext, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
        SetState(ext, CEBF_STOP_PENDING, true);
        return PassDown(ext, irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
        if (ext->PnpState == CEBF_STOP_PENDING) SetState(ext, ext->PreviousPnpState, false);
        return PassDown(ext, irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        return QueryRelations(ext, irp);
    case IRP_MN_SURPRISE_REMOVAL:
        SetState(ext, CEBF_SURPRISE_REMOVED, true);
        return PassDown(ext, irp);
    case IRP_MN_QUERY_LEGACY_BUS_INFORMATION: {
        const NTSTATUS status = ForwardAndWait(ext->LowerDevice, irp);
        return Complete(irp, status, irp->IoStatus.Information);
    }
    default:
        return PassDown(ext, irp);
    }
}

NTSTATUS CeBfDispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    // Has to come while the current stack location is still the filter's own, so before the skip
    // and before any completion.
    PoStartNextPowerIrp(irp);
    if (Ext(device)->PnpState == CEBF_REMOVED) return Complete(irp, STATUS_DELETE_PENDING, 0);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(Ext(device)->LowerDevice, irp);
}
