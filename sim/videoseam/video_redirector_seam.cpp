// The video redirector's stand-in: attaches above the transport's video child, passes every
// request down, and reports the start of redirection to the transport when its device starts.
#include "sim/videoseam/video_redirector_seam.h"

#include <cstring>

#include "platform/nt/dbg.h"
#include "platform/nt/io.h"
#include "platform/nt/ke.h"
#include "src/cex/cex.h"
#include "src/cex/cex_state.h"

namespace videoseam {

namespace {

struct Extension {
    // The device the attach returned: it receives each request this driver forwards, and removal
    // detaches from it.
    PDEVICE_OBJECT LowerDevice;
    ULONG Started;
};

// What the stand-in keeps: how often its device started.
struct SeamState {
    // Goes up by one for each start the lower stack reports as successful, so a failed start
    // leaves it unchanged.
    ULONG Starts;
};

class VideoRedirectorSeam final : public platform::CeDriver<SeamState> {
public:
    NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, PUNICODE_STRING) override;
};

Extension* Ext(PDEVICE_OBJECT device) { return static_cast<Extension*>(device->DeviceExtension); }

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion of the IRP here, which hands it back
// to DispatchPnp; that must then complete it a second time.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
    PDEVICE_OBJECT device = nullptr;
    const NTSTATUS status = IoCreateDevice(driverObject, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (status != STATUS_SUCCESS) return status;
    Extension* ext = Ext(device);
    std::memset(ext, 0, sizeof *ext);
    ext->LowerDevice = IoAttachDeviceToDeviceStack(device, physicalDeviceObject);
    // Without a device below there is nothing to forward to, so the new device object is deleted
    // rather than left behind.
    if (ext->LowerDevice == nullptr) {
        IoDeleteDevice(device);
        return STATUS_DEVICE_REMOVED;
    }
    // A device created in AddDevice keeps this flag until its driver clears it, and cannot be
    // opened while it is set.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    Extension* ext = Ext(device);
    const PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    if (location->MinorFunction == IRP_MN_START_DEVICE) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        // The location is copied, not skipped, because the completion routine needs a stack
        // location of its own below this one.
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, &SignalDone, &done, TRUE, TRUE, TRUE);
        // The event lives on this stack frame, so the function may not return before a pending IRP
        // has signalled it.
        if (IoCallDriver(ext->LowerDevice, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        // Read from the IRP, since the call itself may have returned only STATUS_PENDING.
        const NTSTATUS status = irp->IoStatus.Status;
        if (status >= 0) {
            ext->Started = 1;
            ++platform::CurrentDriver<VideoRedirectorSeam>()->state().Starts;
            DbgPrint("%s: video redirection started\n", kServiceName);
            VlxCex_VideoRedirectionStarted();
        }
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    // The removal goes down while still attached; its status is kept because the IRP may be gone
    // after the call.
    if (location->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        IoSkipCurrentIrpStackLocation(irp);
        const NTSTATUS status = IoCallDriver(ext->LowerDevice, irp);
        IoDetachDevice(ext->LowerDevice);
        IoDeleteDevice(device);
        return status;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->LowerDevice, irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    // Has to come before the skip, while the current stack location is still this driver's.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(Ext(device)->LowerDevice, irp);
}

// A failed lookup ends the load before any dispatch entry is set.
NTSTATUS VideoRedirectorSeam::DriverEntry(DRIVER_OBJECT* driverObject, PUNICODE_STRING) {
    // Only above the CE transport, whose video child it drives.
    if (platform::CurrentDriver<VlxCexDriver>() == nullptr) return STATUS_NO_SUCH_DEVICE;
    driverObject->MajorFunction[IRP_MJ_PNP] = &DispatchPnp;
    driverObject->MajorFunction[IRP_MJ_POWER] = &DispatchPower;
    driverObject->DriverExtension->AddDevice = &AddDevice;
    return STATUS_SUCCESS;
}

}  // namespace

std::unique_ptr<platform::Driver> MakeVideoRedirectorSeam() { return std::make_unique<VideoRedirectorSeam>(); }

}  // namespace videoseam
