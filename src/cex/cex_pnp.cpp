// The function device of the ZIC adapter's PCI device: its add (phase 2), its start request
// (phase 3 once the lower driver has completed it) and the set-power request for the system's
// shutdown state (the shutdown notice). Every other request goes down the stack unchanged.
#include <cstdio>
#include <cstring>

#include "platform/hal/hal.h"
#include "src/cex/cex_state.h"

namespace {

constexpr ULONG kFunctionDevice = 1;
constexpr ULONG kStateAdded = 1, kStateStarted = 2;

// Every device object of the driver begins with these fields, so that one dispatch routine per
// major function serves all of them.
struct CexDeviceHeader {
    ULONG Kind;
    PDEVICE_OBJECT Self;
    PDRIVER_DISPATCH PnpRoutine;
    PDRIVER_DISPATCH PowerRoutine;
};

struct CexFunctionExtension {
    CexDeviceHeader Header;
    ULONG State;
    PDEVICE_OBJECT PhysicalDevice;
    PDEVICE_OBJECT LowerDevice;
    PDRIVER_OBJECT Driver;
    LIST_ENTRY Children;
    ULONG ChildCount;
};

void ErrorForm(const char* caption, NTSTATUS status) {
    char text[160];
    std::snprintf(text, sizeof text, "\n\nVlxCEX: %s. Status = 0x%08X\n\n", caption, static_cast<unsigned>(status));
    HalDisplayString(text);
}

NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

NTSTATUS SignalStarted(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS StartFunctionDevice(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<CexFunctionExtension*>(device->DeviceExtension);
    KEVENT started;
    KeInitializeEvent(&started, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, &SignalStarted, &started, TRUE, TRUE, TRUE);
    if (IoCallDriver(ext->LowerDevice, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&started, Executive, KernelMode, FALSE, nullptr);
    }
    NTSTATUS status = irp->IoStatus.Status;
    if (status >= 0) {
        status = CexInitPhase3(ext->Driver, irp);
        if (status != STATUS_SUCCESS) CexResetSequence();
        ext->State = kStateStarted;
        CexS().DeviceStarted = 1;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS FunctionPnp(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<CexFunctionExtension*>(device->DeviceExtension);
    if (IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_START_DEVICE) return StartFunctionDevice(device, irp);
    return PassDown(ext->LowerDevice, irp);
}

NTSTATUS FunctionPower(PDEVICE_OBJECT device, PIRP irp) {
    auto* ext = static_cast<CexFunctionExtension*>(device->DeviceExtension);
    const PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    if (location->MinorFunction == IRP_MN_SET_POWER && location->Parameters.Power.Type == SystemPowerState &&
        location->Parameters.Power.State.SystemState == PowerSystemShutdown) {
        CexShutdownNotification();
    }
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ext->LowerDevice, irp);
}

}  // namespace

NTSTATUS CexAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
    CexState& s = CexS();
    if (s.DeviceAdded != 0) return STATUS_UNSUCCESSFUL;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS st = IoCreateDevice(driverObject, sizeof(CexFunctionExtension), nullptr, FILE_DEVICE_CONTROLLER, 0, FALSE, &device);
    if (st != STATUS_SUCCESS) {
        ErrorForm("Unable to create device object", st);
        CexResetSequence();
    }
    auto* ext = static_cast<CexFunctionExtension*>(device->DeviceExtension);
    std::memset(ext, 0, sizeof *ext);
    ext->Header = CexDeviceHeader{kFunctionDevice, device, &FunctionPnp, &FunctionPower};
    ext->State = kStateAdded;
    ext->PhysicalDevice = physicalDeviceObject;
    ext->Driver = driverObject;
    InitializeListHead(&ext->Children);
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
