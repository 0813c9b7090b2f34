// Driver and device objects as far as the drivers use them: device creation, shutdown
// notification, image-load notification and work items.
#pragma once

#include "platform/nt/ex.h"
#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"

#include <string>

namespace sim {
class Machine;
}

constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_READ = 0x03;
constexpr UCHAR IRP_MJ_WRITE = 0x04;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
constexpr UCHAR IRP_MJ_SHUTDOWN = 0x10;
constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
constexpr UCHAR IRP_MJ_PNP = 0x1B;
constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct IRP;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PIRP = IRP*;
using PDRIVER_DISPATCH = NTSTATUS (*)(PDEVICE_OBJECT deviceObject, PIRP irp);
using PDRIVER_UNLOAD = void (*)(PDRIVER_OBJECT driverObject);

struct DRIVER_OBJECT {
    SHORT Type;
    SHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    UNICODE_STRING DriverName;
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct DEVICE_OBJECT {
    SHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT NextDevice;
    PDEVICE_OBJECT AttachedDevice;
    ULONG Flags;
    ULONG Characteristics;
    PVOID DeviceExtension;
    ULONG DeviceType;
    CCHAR StackSize;
    UNICODE_STRING Name;
};

struct IRP {
    IO_STATUS_BLOCK IoStatus;
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    PVOID SystemBuffer;
    ULONG IoControlCode;
    ULONG InputLength;
    ULONG OutputLength;
};

constexpr ULONG FILE_DEVICE_UNKNOWN = 0x00000022;
constexpr ULONG DO_BUFFERED_IO = 0x00000004;
constexpr ULONG DO_DEVICE_INITIALIZING = 0x00000080;
constexpr CCHAR IO_NO_INCREMENT = 0;

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize, PUNICODE_STRING deviceName,
                        ULONG deviceType, ULONG deviceCharacteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject);
void IoDeleteDevice(PDEVICE_OBJECT deviceObject);
void IoCompleteRequest(PIRP irp, CCHAR priorityBoost);

// Shutdown notification: each registered device's driver gets IRP_MJ_SHUTDOWN when the machine
// shuts down in order (sim::Machine::Shutdown); the work the drivers start then runs for 100 ms
// of the machine's time before it powers off.
NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT deviceObject);
void IoUnregisterShutdownNotification(PDEVICE_OBJECT deviceObject);

// Image-load notification: called for each driver image the machine loads (on a CE that runs
// its operating system, for each image its kernel loads, with the image's guest address and
// size; bit 8 of Properties marks a system-mode image). At most kMaxLoadImageNotifyRoutines a
// boot; past that STATUS_INSUFFICIENT_RESOURCES.
constexpr ULONG IMAGE_INFO_SYSTEM_MODE = 0x100;
constexpr ULONG kMaxLoadImageNotifyRoutines = 8;
struct IMAGE_INFO {
    ULONG Properties;
    PVOID ImageBase;
    ULONG ImageSelector;
    SIZE_T ImageSize;
    ULONG ImageSectionNumber;
};
using PIMAGE_INFO = IMAGE_INFO*;
using PLOAD_IMAGE_NOTIFY_ROUTINE = void (*)(PUNICODE_STRING fullImageName, HANDLE processId, PIMAGE_INFO imageInfo);
NTSTATUS PsSetLoadImageNotifyRoutine(PLOAD_IMAGE_NOTIFY_ROUTINE routine);
namespace platform::kernel {
// Calls every routine registered on `machine`, in the order they were registered, with the
// image's name, process id 0 and `info` (the CE kernel's image loads).
void NotifyImageLoad(sim::Machine& machine, const std::string& imageName, IMAGE_INFO info);
}  // namespace platform::kernel

// Work items bound to a device.
struct IO_WORKITEM;
using PIO_WORKITEM = IO_WORKITEM*;
using PIO_WORKITEM_ROUTINE = void (*)(PDEVICE_OBJECT deviceObject, PVOID context);
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject);
void IoFreeWorkItem(PIO_WORKITEM item);
void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queueType, PVOID context);

// Interrupt objects: the service routine runs at the interrupt's synchronisation IRQL, holding
// its lock, on a processor of the enable mask when a device asserts its vector, and again after it returns for as long as a
// device holds the vector's level-sensitive line (platform::SetInterruptLine, hal.h). A routine
// connected to a line already held runs at once; one disconnected while its run was queued does
// not run.
NTSTATUS IoConnectInterrupt(PKINTERRUPT* interruptObject, PKSERVICE_ROUTINE serviceRoutine, PVOID serviceContext,
                            PKSPIN_LOCK spinLock, ULONG vector, KIRQL irql, KIRQL synchronizeIrql,
                            KINTERRUPT_MODE interruptMode, BOOLEAN shareVector, KAFFINITY processorEnableMask,
                            BOOLEAN floatingSave);
void IoDisconnectInterrupt(PKINTERRUPT interruptObject);
