// The function device of the ZIC adapter's PCI device and the bus driver of its three children
// (the video, keyboard and mouse redirectors' devices): the add (phase 2), the start request
// (phase 3 once the lower driver has completed it, then the children), the answers to the
// children's identity queries, and the refusal of everything that would stop or remove the
// adapter or a child or put the machine to sleep (those reset the CE after a device-removal
// report).
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/hal/hal.h"
#include "platform/hal/pci.h"
#include "platform/nt/ex.h"
#include "platform/nt/ps.h"
#include "src/cex/cex_state.h"

namespace {

constexpr ULONG kFunctionDevice = 1, kChildDevice = 2;
// The function device goes from kStateAdded to kStateStarted, and a child from kStateCreated to
// the same kStateStarted. Added and created share the value 1, so a state number means something
// only together with the kind of extension it was read from.
constexpr ULONG kStateAdded = 1, kStateStarted = 2;
constexpr ULONG kStateCreated = 1;
// These numbers are also the last argument of CexReportDeviceRemoval when a child's request resets
// the CE. The function device passes 0 there, so a child must not be numbered 0.
constexpr ULONG kChildVideo = 2, kChildKeyboard = 3, kChildMouse = 4;
constexpr ULONG kChildTag = CEX_POOL_TAG;
constexpr ULONG kFileDeviceVideo = 0x23, kFileDeviceKeyboard = 0x0B, kFileDeviceMouse = 0x0F;

// Every device object of the driver begins with these fields, so that one dispatch routine per
// major function serves all of them.
struct CexDeviceHeader {
    ULONG Kind;
    PDEVICE_OBJECT Self;
    // Either FunctionPnp or ChildPnp. CexDispatchPnp calls through it without a null test, so it
    // has to be filled in before the device can receive requests.
    PDRIVER_DISPATCH PnpRoutine;
    PDRIVER_DISPATCH PowerRoutine;
};

struct CexFunctionExtension {
    CexDeviceHeader Header;
    ULONG State;
    PDEVICE_OBJECT PhysicalDevice;
    // What the attach returned, and the target of all requests passed down. It can differ from
    // PhysicalDevice when another driver's device already sits on the stack, so the two are not
    // interchangeable.
    PDEVICE_OBJECT LowerDevice;
    PDRIVER_OBJECT Driver;
    LIST_ENTRY Children;
    // Must equal the number of entries in Children: AddBusRelations sizes its array by this count
    // and then fills it by walking the list.
    ULONG ChildCount;
    // Guards Children and ChildCount together. A fast mutex leaves the holder at APC level, where
    // paged pool can still be allocated, as AddBusRelations does while holding it; a spin lock
    // would forbid that.
    FAST_MUTEX ChildLock;
};

// A child's identifier texts, in the order of its extension's pairs.
enum ChildText { kDeviceId, kHardwareIds, kCompatibleIds, kInstanceId, kDescription, kLocation, kTextCount };

struct CexChildExtension {
    CexDeviceHeader Header;
    ULONG ChildKind;
    ULONG State;
    LIST_ENTRY Links;
    // Each pair is either null with 0 bytes or a paged pool buffer owned by the child. Bytes
    // counts the closing NULs too, so a reply can be copied by length alone.
    struct {
        PWSTR Buffer;
        ULONG Bytes;
    } Text[kTextCount];
    // Guards the three usage counts below, which usage notifications raise and lower.
    KSPIN_LOCK Lock;
    ULONG PagingCount;
    ULONG HibernationCount;
    ULONG DumpCount;
};

// The id text is used twice, as the device identifier and as the one entry of the hardware list.
// The name is a plain pointer because RtlInitUnicodeString finds its length by the NUL; the views
// carry their own length and CopyText adds the NULs.
struct ChildSpec {
    ULONG kind;
    const char16_t* name;
    ULONG type;
    std::u16string_view id, compatible, instance, description;
};
// Identifier lists (hardware and compatible) end with an extra NUL; the others end with one.
constexpr ChildSpec kChildren[] = {
    {kChildVideo, u"\\Device\\VlxVidR", kFileDeviceVideo, u"VlxCEX\\Corvantis Video Redirector", u"VlxCEX\\VlxVidR", u"VlxVidR_0",
     u"Corvantis Video Redirector"},
    {kChildKeyboard, u"\\Device\\VlxKeyboard", kFileDeviceKeyboard, u"VlxCEX\\Corvantis Keyboard Redirector", u"VlxCEX\\VlxKbd",
     u"VlxKmR_0", u"Corvantis Keyboard Redirector"},
    {kChildMouse, u"\\Device\\VlxMouse", kFileDeviceMouse, u"VlxCEX\\Corvantis Mouse Redirector", u"VlxCEX\\VlxMouse", u"VlxKmR_1",
     u"Corvantis Mouse Redirector"},
};
constexpr std::u16string_view kLocationText = u"on the VlxCEX bus";

// The system's internal bus type.
constexpr GUID kInternalBusGuid = {0x1530EA73, 0x086B, 0x11D1, {0xA0, 0x9F, 0x00, 0xC0, 0x4F, 0xC3, 0x40, 0xB1}};

// The status is printed as unsigned hexadecimal, so STATUS_UNSUCCESSFUL shows as 0xC0000001. The
// longest caption used here has 39 characters and gives a text of 72, well inside the 160;
// snprintf would cut a longer one.
void ErrorForm(const char* caption, NTSTATUS status) {
    char text[160];
    std::snprintf(text, sizeof text, "\n\nVlxCEX: %s. Status = 0x%08X\n\n", caption, static_cast<unsigned>(status));
    HalDisplayString(text);
}

// Skipping the stack location lets the lower driver see this driver's own parameters. No
// completion routine can be set on this path, and the request must not be touched after the call,
// since the lower driver may already have completed it.
NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

// Returning STATUS_MORE_PROCESSING_REQUIRED halts the completion here, which hands the request
// back to StartFunctionDevice. With any other status the request could be gone before that
// function reads its status and completes it itself.
NTSTATUS SignalStarted(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Finishes a request with a new status. Information is replaced only on success, so a refused
// request keeps what it carried; for a relations query that is the list built by others. On
// success without a third argument, Information becomes 0.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    if (status >= 0) irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
// For requests this driver does not handle: the status already in the request is left as it is. It
// is read before completion because the request may be freed by IoCompleteRequest.
NTSTATUS KeepStatus(PIRP irp) {
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Works on a half-filled extension, because CreateChild zeroes it first and null buffers are
// passed over. Resetting each pair means that a second call frees nothing twice.
void FreeTexts(CexChildExtension* child) {
    for (auto& t : child->Text) {
        if (t.Buffer != nullptr) ExFreePool(t.Buffer);
        t.Buffer = nullptr;
        t.Bytes = 0;
    }
}

// A copy in pool of `text` with its NUL (and, for a list, the list's extra NUL).
bool CopyText(CexChildExtension* child, ChildText which, std::u16string_view text, bool list) {
    // The instance text VlxVidR_0 has 9 characters and takes 10 with its NUL, or 20 bytes. The
    // compatible text VlxCEX\VlxVidR has 14 and, as a list, takes 16, or 32 bytes.
    const ULONG chars = static_cast<ULONG>(text.size()) + (list ? 2 : 1);
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), kChildTag));
    if (buffer == nullptr) return false;
    // Indexes past the end of the text write zeros, which supplies both the closing NUL and a
    // list's extra one.
    for (ULONG i = 0; i < chars; ++i) buffer[i] = i < text.size() ? static_cast<WCHAR>(text[i]) : 0;
    child->Text[which].Buffer = buffer;
    child->Text[which].Bytes = chars * static_cast<ULONG>(sizeof(WCHAR));
    return true;
}

NTSTATUS ChildPnp(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS ChildPower(PDEVICE_OBJECT device, PIRP irp);

// Builds one child completely before it becomes visible: extension, texts, header and lock first,
// then the entry in the parent's list. A failure up to the texts undoes everything, so the list
// never holds a partly built child.
NTSTATUS CreateChild(CexFunctionExtension* parent, const ChildSpec& spec) {
    UNICODE_STRING name{};
    RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(spec.name));
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(parent->Driver, sizeof(CexChildExtension), &name, spec.type, 0, FALSE, &device);
    if (status != STATUS_SUCCESS) return status;
    auto* child = static_cast<CexChildExtension*>(device->DeviceExtension);
    // The zeroing has to come before the texts are copied, because FreeTexts relies on null to
    // recognise texts that were not reached.
    std::memset(child, 0, sizeof *child);
    child->ChildKind = spec.kind;
    // The chain stops at the first copy that fails. The order follows the ChildText enumeration,
    // and the two lists pass true to get their extra NUL.
    const bool copied = CopyText(child, kDeviceId, spec.id, false) && CopyText(child, kHardwareIds, spec.id, true) &&
                        CopyText(child, kCompatibleIds, spec.compatible, true) && CopyText(child, kInstanceId, spec.instance, false) &&
                        CopyText(child, kDescription, spec.description, false) && CopyText(child, kLocation, kLocationText, false);
    if (!copied) {
        FreeTexts(child);
        IoDeleteDevice(device);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    child->Header = CexDeviceHeader{kChildDevice, device, &ChildPnp, &ChildPower};
    KeInitializeSpinLock(&child->Lock);
    ExAcquireFastMutex(&parent->ChildLock);
    InsertTailList(&parent->Children, &child->Links);
    ++parent->ChildCount;
    ExReleaseFastMutex(&parent->ChildLock);
    child->State = kStateCreated;
    // The I/O manager clears this flag by itself only for devices made in the driver's entry
    // routine. This one is made during a start request, so it must be cleared here, last, once the
    // extension is ready for requests.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// All three children are required: a single failure prints its status and resets the CE instead of
// continuing with fewer devices.
void EnumerateChildren(CexFunctionExtension* ext) {
    for (const ChildSpec& spec : kChildren) {
        const NTSTATUS status = CreateChild(ext, spec);
        if (status != STATUS_SUCCESS) {
            ErrorForm("Failed to enumerate required CE devices", status);
            CexResetSequence();
        }
    }
    // Makes the Plug and Play manager ask for the bus relations again. That query arrives at
    // FunctionPnp, where AddBusRelations reports the children, so it must follow their creation.
    IoInvalidateDeviceRelations(ext->PhysicalDevice, BusRelations);
}

// The children appended behind the entries already in the request's list, each referenced.
NTSTATUS AddBusRelations(CexFunctionExtension* ext, PIRP irp) {
    // Held over the whole routine, so that the count used for the allocation and the list walked
    // afterwards agree.
    ExAcquireFastMutex(&ext->ChildLock);
    if (ext->ChildCount == 0) {
        ExReleaseFastMutex(&ext->ChildLock);
        return STATUS_SUCCESS;
    }
    auto* old = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    // With 2 entries already present and 3 children, room is made for 5: the old entries keep
    // places 0 and 1, and the children take 2, 3 and 4.
    const ULONG existing = old != nullptr ? old->Count : 0;
    auto* list = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, DeviceRelationsBytes(existing + ext->ChildCount), kChildTag));
    if (list == nullptr) {
        ExReleaseFastMutex(&ext->ChildLock);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; i < existing; ++i) list->Objects[i] = old->Objects[i];
    ULONG n = existing;
    for (PLIST_ENTRY e = ext->Children.Flink; e != &ext->Children; e = e->Flink) {
        auto* child = CONTAINING_RECORD(e, CexChildExtension, Links);
        // The receiver of the list drops one reference per object when it has finished, so each
        // reported child needs its own, on every query.
        ObReferenceObject(child->Header.Self);
        list->Objects[n++] = child->Header.Self;
    }
    list->Count = n;
    // The old list is freed only after its entries were copied. Their references move over with
    // the pointers and are not taken again.
    if (old != nullptr) ExFreePool(old);
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
    // The status must be set before the request goes down, since it tells the lower drivers that
    // this one has handled the query.
    irp->IoStatus.Status = STATUS_SUCCESS;
    ExReleaseFastMutex(&ext->ChildLock);
    return STATUS_SUCCESS;
}

// Names the request on the screen, then reports the removal. As it does not return, the case
// labels that call it need no break. The longest name, SURPRISE_REMOVAL, gives 68 characters,
// which fits the buffer.
[[noreturn]] void ResetFor(const char* request, ULONG minor, ULONG state, ULONG kind) {
    char text[120];
    std::snprintf(text, sizeof text, "VlxCEX: Resetting CEs due to %s Plug and Play request\n", request);
    HalDisplayString(text);
    CexReportDeviceRemoval(27, minor, state, kind);
}

[[noreturn]] void UnsupportedPower(const PIO_STACK_LOCATION location, ULONG kind) {
    char text[] = "VlxCEX: Unsupported system power state requested\n";
    HalDisplayString(text);
    // The third argument of the report is 0 only if both type and state are zero. A video child
    // asked for D3 has type 1 and state 4 and so reports 1.
    const bool zero = location->Parameters.Power.Type == 0 && location->Parameters.Power.State.SystemState == 0;
    CexReportDeviceRemoval(22, IRP_MN_SET_POWER, zero ? 0 : 1, kind);
}

// Whether a set-power request is one the device accepts (an unsupported one resets the CE).
void CheckSetPower(const PIO_STACK_LOCATION location, ULONG kind) {
    // The state is a union, so this one read yields the system state or the device state; the type
    // decides which enumeration the number belongs to.
    const int state = location->Parameters.Power.State.SystemState;
    if (location->Parameters.Power.Type == SystemPowerState) {
        if (state == PowerSystemShutdown || state == PowerSystemMaximum) return;
    } else if (location->Parameters.Power.Type == DevicePowerState) {
        if (state == PowerDeviceD0 || state == PowerDeviceMaximum) return;
        // D3 is accepted for the keyboard and mouse children alone. The video child, and the
        // function device with its kind of 0, reset the CE on it.
        if (state == PowerDeviceD3 && (kind == kChildKeyboard || kind == kChildMouse)) return;
    }
    UnsupportedPower(location, kind);
}

// Stricter than CheckSetPower: a query passes only with the Maximum value of its enumeration. A
// query for shutdown or for D0 is refused, although a set request for the same state is accepted.
bool QueryPowerRefused(const PIO_STACK_LOCATION location) {
    const int state = location->Parameters.Power.State.SystemState;
    if (location->Parameters.Power.Type == SystemPowerState) return state != PowerSystemMaximum;
    return state != PowerDeviceMaximum;
}

// The receiver frees the buffer it gets, so it must be handed a pool copy and never the child's
// own text or a local structure. On success the request's Information carries the copy's address.
NTSTATUS CopyOut(PIRP irp, const void* data, SIZE_T bytes) {
    PVOID copy = ExAllocatePoolWithTag(PagedPool, bytes, kChildTag);
    if (copy == nullptr) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    std::memcpy(copy, data, bytes);
    return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(copy));
}

// The video child's interfaces: a translator that changes nothing and a bus interface that
// reaches nothing, as the video redirector's driver expects of its bus.
void NoReference(PVOID) {}
NTSTATUS TranslateResourceUnchanged(PVOID, const CM_PARTIAL_RESOURCE_DESCRIPTOR* source, RESOURCE_TRANSLATION_DIRECTION, ULONG,
                                    IO_RESOURCE_DESCRIPTOR*, PDEVICE_OBJECT, CM_PARTIAL_RESOURCE_DESCRIPTOR* target) {
    if (source == nullptr || target == nullptr) return STATUS_INVALID_PARAMETER;
    *target = *source;
    return STATUS_SUCCESS;
}
// A one-entry copy of the requirement in paged pool, which the caller frees.
NTSTATUS TranslateRequirementCopy(PVOID, const IO_RESOURCE_DESCRIPTOR* source, PDEVICE_OBJECT, PULONG targetCount,
                                  PIO_RESOURCE_DESCRIPTOR* target) {
    if (source == nullptr || targetCount == nullptr || target == nullptr) return STATUS_INVALID_PARAMETER;
    *targetCount = 0;
    *target = nullptr;
    auto* copy = static_cast<PIO_RESOURCE_DESCRIPTOR>(ExAllocatePoolWithTag(PagedPool, sizeof(IO_RESOURCE_DESCRIPTOR), kChildTag));
    if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *copy = *source;
    *targetCount = 1;
    *target = copy;
    // A success code, but a special one: it tells the caller that translation is finished and that
    // no translator further up needs to be asked. Plain STATUS_SUCCESS would let it go on to the
    // parent.
    return STATUS_TRANSLATION_COMPLETE;
}
// FALSE reports that the address could not be translated; the two output parameters are not
// written, so a caller must test the result before using them.
BOOLEAN NoBusAddress(PVOID, PHYSICAL_ADDRESS, ULONG, PULONG, PPHYSICAL_ADDRESS) { return FALSE; }
DMA_ADAPTER* NoDmaAdapter(PVOID, DEVICE_DESCRIPTION*, PULONG) { return nullptr; }
// Serves for both reading and writing bus data: a return of 0 says that no bytes were transferred.
ULONG NoBusData(PVOID, ULONG, PVOID, ULONG, ULONG) { return 0; }

// Query interface: the video child answers the translator and the bus interface into a record
// the request's size covers (a smaller one is refused, never written past).
NTSTATUS QueryInterface(PDEVICE_OBJECT device, CexChildExtension* child, PIRP irp, const PIO_STACK_LOCATION location) {
    const auto& q = location->Parameters.QueryInterface;
    // Other children and incomplete requests get no answer: the status stays as the sender set it,
    // which is how an interface that nobody supplies is recognised.
    if (child->ChildKind != kChildVideo || q.InterfaceType == nullptr || q.Interface == nullptr) return KeepStatus(irp);
    if (*q.InterfaceType == GUID_TRANSLATOR_INTERFACE_STANDARD) {
        if (q.Size < sizeof(TRANSLATOR_INTERFACE)) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
        auto* t = reinterpret_cast<TRANSLATOR_INTERFACE*>(q.Interface);
        *t = TRANSLATOR_INTERFACE{TRANSLATOR_INTERFACE_SIZE_32, 0, device, &NoReference, &NoReference, &TranslateResourceUnchanged,
                                  &TranslateRequirementCopy};
        return Complete(irp, STATUS_SUCCESS);
    }
    if (*q.InterfaceType == GUID_BUS_INTERFACE_STANDARD) {
        if (q.Size < sizeof(BUS_INTERFACE_STANDARD)) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
        auto* b = reinterpret_cast<BUS_INTERFACE_STANDARD*>(q.Interface);
        *b = BUS_INTERFACE_STANDARD{BUS_INTERFACE_STANDARD_SIZE_32, 1, device, &NoReference, &NoReference, &NoBusAddress, &NoDmaAdapter,
                                    &NoBusData, &NoBusData};
        return Complete(irp, STATUS_SUCCESS);
    }
    return KeepStatus(irp);
}

NTSTATUS ChildPnp(PDEVICE_OBJECT device, PIRP irp) {
    auto* child = static_cast<CexChildExtension*>(device->DeviceExtension);
    const PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    switch (location->MinorFunction) {
    case IRP_MN_START_DEVICE:
        child->State = kStateStarted;
        // Tells the power manager that the child is now fully on. A bus driver has no lower device
        // to do this on its behalf.
        PoSetPowerState(device, DevicePowerState, POWER_STATE{.DeviceState = PowerDeviceD0});
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
        return Complete(irp, STATUS_UNSUCCESSFUL);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE:
        // A child that was not started may be removed without harm. Its device object and list
        // entry stay, so it can be reported again by the next relations query; a started child
        // goes on to the reset.
        if (child->State != kStateStarted) return Complete(irp, STATUS_SUCCESS);
        ResetFor("REMOVE_DEVICE", IRP_MN_REMOVE_DEVICE, child->State, child->ChildKind);
    case IRP_MN_STOP_DEVICE:
        ResetFor("STOP_DEVICE", IRP_MN_STOP_DEVICE, child->State, child->ChildKind);
    case IRP_MN_SURPRISE_REMOVAL:
        ResetFor("SURPRISE_REMOVAL", IRP_MN_SURPRISE_REMOVAL, child->State, child->ChildKind);
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
        // For a child, only the target relation has an answer, which is the child itself. Other
        // types keep their status.
        if (location->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) return KeepStatus(irp);
        auto* list = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, DeviceRelationsBytes(1), kChildTag));
        if (list == nullptr) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        ObReferenceObject(device);
        list->Count = 1;
        list->Objects[0] = device;
        return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(list));
    }
    case IRP_MN_QUERY_INTERFACE:
        return QueryInterface(device, child, irp, location);
    case IRP_MN_QUERY_CAPABILITIES: {
        DEVICE_CAPABILITIES* caps = location->Parameters.DeviceCapabilities.Capabilities;
        // The structure is supplied by the sender, so version and size are compared before
        // anything is written; a mismatch could mean that the fields lie elsewhere.
        if (caps == nullptr || caps->Version != 1 || caps->Size != sizeof(DEVICE_CAPABILITIES)) return Complete(irp, STATUS_UNSUCCESSFUL);
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        // From Sleeping1 up to Shutdown no device state is offered, leaving Working with D0 as the
        // one usable pair.
        for (int st = PowerSystemSleeping1; st <= PowerSystemShutdown; ++st) caps->DeviceState[st] = PowerDeviceUnspecified;
        // Clears the low 15 flag bits and sets just two, so earlier claims such as removable or
        // ejectable do not survive. A unique identifier means that the instance texts, VlxKmR_0
        // and VlxKmR_1 for example, must differ across the bus.
        caps->Flags = (caps->Flags & ~0x7FFFu) | CAPABILITY_UNIQUE_ID | CAPABILITY_SILENT_INSTALL;
        caps->SystemWake = PowerSystemUnspecified;
        caps->DeviceWake = PowerDeviceUnspecified;
        caps->D1Latency = caps->D2Latency = caps->D3Latency = 0;
        return Complete(irp, STATUS_SUCCESS);
    }
    case IRP_MN_QUERY_DEVICE_TEXT: {
        const int type = location->Parameters.QueryDeviceText.DeviceTextType;
        if (type != DeviceTextDescription && type != DeviceTextLocationInformation) return Complete(irp, STATUS_NOT_SUPPORTED);
        const auto& t = child->Text[type == DeviceTextDescription ? kDescription : kLocation];
        return CopyOut(irp, t.Buffer, t.Bytes);
    }
    case IRP_MN_QUERY_ID: {
        const int type = location->Parameters.QueryId.IdType;
        if (type < BusQueryDeviceID || type > BusQueryInstanceID) return Complete(irp, STATUS_NOT_SUPPORTED);
        // The query type is used directly as an index: device, hardware, compatible and instance
        // identifiers are 0 to 3 in both enumerations. Reordering ChildText would return the wrong
        // text; the range test above keeps description and location out of reach.
        const auto& t = child->Text[type];
        return CopyOut(irp, t.Buffer, t.Bytes);
    }
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        // The bit is added to the flags already present, because Complete replaces Information on
        // success and would otherwise erase them.
        return Complete(irp, STATUS_SUCCESS, irp->IoStatus.Information | PNP_DEVICE_NOT_DISABLEABLE);
    case IRP_MN_QUERY_BUS_INFORMATION: {
        const PNP_BUS_INFORMATION info{kInternalBusGuid, PNPBus, 1};
        return CopyOut(irp, &info, sizeof info);
    }
    case IRP_MN_DEVICE_USAGE_NOTIFICATION: {
        ULONG* count = nullptr;
        switch (location->Parameters.UsageNotification.Type) {
        case DeviceUsageTypePaging: count = &child->PagingCount; break;
        case DeviceUsageTypeHibernation: count = &child->HibernationCount; break;
        case DeviceUsageTypeDumpFile: count = &child->DumpCount; break;
        default: break;
        }
        if (count != nullptr) {
            KIRQL old = 0;
            KeAcquireSpinLock(&child->Lock, &old);
            if (location->Parameters.UsageNotification.InPath) {
                ++*count;
            } else {
                --*count;
            }
            KeReleaseSpinLock(&child->Lock, old);
        }
        return Complete(irp, STATUS_SUCCESS);
    }
    default:
        return KeepStatus(irp);
    }
}

NTSTATUS ChildPower(PDEVICE_OBJECT device, PIRP irp) {
    auto* child = static_cast<CexChildExtension*>(device->DeviceExtension);
    const PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    // Must be called while this driver still owns the request, hence before any of the completions
    // below; without it the device would receive no further power requests.
    PoStartNextPowerIrp(irp);
    switch (location->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
    case IRP_MN_POWER_SEQUENCE:
        return Complete(irp, STATUS_NOT_SUPPORTED);
    case IRP_MN_SET_POWER:
        // Returns only for accepted states, so the success below needs no test.
        CheckSetPower(location, child->ChildKind);
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_POWER:
        return Complete(irp, QueryPowerRefused(location) ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
    default:
        return KeepStatus(irp);
    }
}

// The lower drivers must start the hardware first, so the request goes down and is waited for
// before phase 3 runs. The children come last because they depend on a started adapter.
NTSTATUS StartFunctionDevice(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<CexFunctionExtension*>(device->DeviceExtension);
    KEVENT started;
    KeInitializeEvent(&started, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    // All three flags are TRUE so that the event is set on success, error and cancellation alike;
    // otherwise the wait below might never end.
    IoSetCompletionRoutine(irp, &SignalStarted, &started, TRUE, TRUE, TRUE);
    if (IoCallDriver(ext->LowerDevice, irp) == STATUS_PENDING) {
        // The event lives on this stack. Waiting in kernel mode keeps the stack resident, and
        // waiting without a time limit keeps the frame alive until the completion routine has run.
        KeWaitForSingleObject(&started, Executive, KernelMode, FALSE, nullptr);
    }
    NTSTATUS status = irp->IoStatus.Status;
    // Any success code from below allows the start to continue, while phase 3 must return exactly
    // STATUS_SUCCESS. If the lower driver failed, nothing is initialised and its status is
    // returned.
    if (status >= 0) {
        status = CexInitPhase3(ext->Driver, irp);
        if (status != STATUS_SUCCESS) CexResetSequence();
        ext->State = kStateStarted;
        CexS().DeviceStarted = 1;
        EnumerateChildren(ext);
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Unlike ChildPnp, requests without a case of their own, the cancel requests among them, are
// passed down, since the function device is not the bottom of its stack.
NTSTATUS FunctionPnp(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<CexFunctionExtension*>(device->DeviceExtension);
    const PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    switch (location->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return StartFunctionDevice(device, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
        return Complete(irp, STATUS_UNSUCCESSFUL);
    case IRP_MN_REMOVE_DEVICE:
        ResetFor("REMOVE_DEVICE", IRP_MN_REMOVE_DEVICE, 0, 0);
    case IRP_MN_STOP_DEVICE:
        ResetFor("STOP_DEVICE", IRP_MN_STOP_DEVICE, 0, 0);
    case IRP_MN_SURPRISE_REMOVAL:
        ResetFor("SURPRISE_REMOVAL", IRP_MN_SURPRISE_REMOVAL, 0, 0);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (location->Parameters.QueryDeviceRelations.Type == BusRelations) {
            const NTSTATUS status = AddBusRelations(ext, irp);
            // The request ends here when no list could be built; the list from the drivers above
            // remains in it, because Complete leaves Information alone on failure.
            if (status != STATUS_SUCCESS) return Complete(irp, status);
        }
        return PassDown(ext->LowerDevice, irp);
    default:
        return PassDown(ext->LowerDevice, irp);
    }
}

NTSTATUS FunctionPower(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<CexFunctionExtension*>(device->DeviceExtension);
    const PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    if (location->MinorFunction == IRP_MN_SET_POWER) {
        CheckSetPower(location, 0);
        if (location->Parameters.Power.Type == SystemPowerState && location->Parameters.Power.State.SystemState == PowerSystemShutdown) {
            // Called before the request is passed down, while the devices below have not yet been
            // told to shut down.
            CexShutdownNotification();
        }
    } else if (location->MinorFunction == IRP_MN_QUERY_POWER && QueryPowerRefused(location)) {
        PoStartNextPowerIrp(irp);
        return Complete(irp, STATUS_UNSUCCESSFUL);
    }
    // Has to precede the skip, since it needs this driver's own stack location to be current.
    // Power requests must also go on through PoCallDriver and not IoCallDriver.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ext->LowerDevice, irp);
}

}  // namespace

NTSTATUS CexAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
    CexState& s = CexS();
    // One adapter is supported: the state behind CexS is shared, so a second device is refused
    // before anything is created.
    if (s.DeviceAdded != 0) return STATUS_UNSUCCESSFUL;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS st = IoCreateDevice(driverObject, sizeof(CexFunctionExtension), nullptr, FILE_DEVICE_CONTROLLER, 0, FALSE, &device);
    if (st != STATUS_SUCCESS) {
        ErrorForm("Unable to create device object", st);
        // The lines below use the device pointer without a test, so this path depends on the reset
        // not returning.
        CexResetSequence();
    }
    auto* ext = static_cast<CexFunctionExtension*>(device->DeviceExtension);
    std::memset(ext, 0, sizeof *ext);
    ext->Header = CexDeviceHeader{kFunctionDevice, device, &FunctionPnp, &FunctionPower};
    ext->State = kStateAdded;
    ext->PhysicalDevice = physicalDeviceObject;
    ext->Driver = driverObject;
    InitializeListHead(&ext->Children);
    ExInitializeFastMutex(&ext->ChildLock);
    ext->LowerDevice = IoAttachDeviceToDeviceStack(device, physicalDeviceObject);
    if (ext->LowerDevice == nullptr) {
        ErrorForm("Unable to attach to ZIC device stack", STATUS_UNSUCCESSFUL);
        CexResetSequence();
    }
    CexDriver().functionDevice() = device;
    CexDriver().lowerDevice() = ext->LowerDevice;
    s.DeviceAdded = 1;
    st = CexInitPhase2(driverObject, device);
    if (st != STATUS_SUCCESS) CexResetSequence();
    device->Flags |= DO_BUFFERED_IO;
    // Cleared last, when the routines and the lower device are in place. With the pagable flag
    // off, power requests may arrive at raised IRQL, so the power path must not touch paged
    // memory.
    device->Flags &= ~(DO_POWER_PAGABLE | DO_DEVICE_INITIALIZING);
    return STATUS_SUCCESS;
}

NTSTATUS CexDispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp) {
    auto* header = static_cast<CexDeviceHeader*>(deviceObject->DeviceExtension);
    return header->PnpRoutine(deviceObject, irp);
}

NTSTATUS CexDispatchPower(PDEVICE_OBJECT deviceObject, PIRP irp) {
    auto* header = static_cast<CexDeviceHeader*>(deviceObject->DeviceExtension);
    return header->PowerRoutine(deviceObject, irp);
}
