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
constexpr UCHAR IRP_MJ_POWER = 0x16;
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
using PDRIVER_ADD_DEVICE = NTSTATUS (*)(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);

// What the Plug and Play manager calls for a device whose function driver this is.
struct DRIVER_EXTENSION {
    PDRIVER_ADD_DEVICE AddDevice;
};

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
    // One extension per driver object, reached as a pointer (DriverExtension->AddDevice).
    DRIVER_EXTENSION DriverExtension[1];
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

// ---- I/O stack locations, as far as the Plug and Play and power requests use them ----------

struct CM_RESOURCE_LIST;
struct DEVICE_CAPABILITIES;
struct INTERFACE;
struct GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
};
inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
}
enum DEVICE_RELATION_TYPE : int { BusRelations = 0, EjectionRelations = 1, PowerRelations = 2, RemovalRelations = 3, TargetDeviceRelation = 4 };
enum BUS_QUERY_ID_TYPE : int {
    BusQueryDeviceID = 0,
    BusQueryHardwareIDs = 1,
    BusQueryCompatibleIDs = 2,
    BusQueryInstanceID = 3,
    BusQueryDeviceSerialNumber = 4,
    BusQueryContainerID = 5,
};
enum DEVICE_TEXT_TYPE : int { DeviceTextDescription = 0, DeviceTextLocationInformation = 1 };
enum DEVICE_USAGE_NOTIFICATION_TYPE : int {
    DeviceUsageTypeUndefined = 0,
    DeviceUsageTypePaging = 1,
    DeviceUsageTypeHibernation = 2,
    DeviceUsageTypeDumpFile = 3,
};
enum POWER_STATE_TYPE : int { SystemPowerState = 0, DevicePowerState = 1 };
enum SYSTEM_POWER_STATE : int {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7,
};
enum DEVICE_POWER_STATE : int {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
    PowerDeviceMaximum = 5,
};
union POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
};
enum POWER_ACTION : int { PowerActionNone = 0, PowerActionShutdown = 4, PowerActionShutdownReset = 5, PowerActionShutdownOff = 6 };

constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
constexpr UCHAR IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
constexpr UCHAR IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
constexpr UCHAR IRP_MN_QUERY_STOP_DEVICE = 0x05;
constexpr UCHAR IRP_MN_CANCEL_STOP_DEVICE = 0x06;
constexpr UCHAR IRP_MN_QUERY_DEVICE_RELATIONS = 0x07;
constexpr UCHAR IRP_MN_QUERY_INTERFACE = 0x08;
constexpr UCHAR IRP_MN_QUERY_CAPABILITIES = 0x09;
constexpr UCHAR IRP_MN_QUERY_DEVICE_TEXT = 0x0C;
constexpr UCHAR IRP_MN_READ_CONFIG = 0x0F;
constexpr UCHAR IRP_MN_QUERY_ID = 0x13;
constexpr UCHAR IRP_MN_QUERY_PNP_DEVICE_STATE = 0x14;
constexpr UCHAR IRP_MN_QUERY_BUS_INFORMATION = 0x15;
constexpr UCHAR IRP_MN_DEVICE_USAGE_NOTIFICATION = 0x16;
constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;
constexpr UCHAR IRP_MN_QUERY_LEGACY_BUS_INFORMATION = 0x18;
constexpr UCHAR IRP_MN_WAIT_WAKE = 0x00;
constexpr UCHAR IRP_MN_POWER_SEQUENCE = 0x01;
constexpr UCHAR IRP_MN_SET_POWER = 0x02;
constexpr UCHAR IRP_MN_QUERY_POWER = 0x03;

// Completion routine: STATUS_MORE_PROCESSING_REQUIRED stops the completion where it is (the
// routine's owner finishes the request later).
constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = static_cast<NTSTATUS>(0xC0000016);
using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
constexpr UCHAR SL_PENDING_RETURNED = 0x01;
constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            CM_RESOURCE_LIST* AllocatedResources;
            CM_RESOURCE_LIST* AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            ULONG SystemContext;
            POWER_STATE_TYPE Type;
            POWER_STATE State;
            POWER_ACTION ShutdownType;
        } Power;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            BUS_QUERY_ID_TYPE IdType;
        } QueryId;
        struct {
            DEVICE_TEXT_TYPE DeviceTextType;
            ULONG LocaleId;
        } QueryDeviceText;
        struct {
            DEVICE_CAPABILITIES* Capabilities;
        } DeviceCapabilities;
        struct {
            BOOLEAN InPath;
            DEVICE_USAGE_NOTIFICATION_TYPE Type;
        } UsageNotification;
        struct {
            const GUID* InterfaceType;
            USHORT Size;
            USHORT Version;
            INTERFACE* Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
        struct {
            ULONG WhichSpace;
            PVOID Buffer;
            ULONG Offset;
            ULONG Length;
        } ReadWriteConfig;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;

// A request. One made by IoAllocateIrp carries StackCount locations, the first driver's at the
// highest index; one a caller builds on its own (no locations) only carries its fields below.
struct IRP {
    IO_STATUS_BLOCK IoStatus;
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    PVOID SystemBuffer;
    ULONG IoControlCode;
    ULONG InputLength;
    ULONG OutputLength;
    CCHAR StackCount;
    CCHAR CurrentLocation;  // 1..StackCount while a driver holds it; StackCount + 1 before the first
    BOOLEAN PendingReturned;
    BOOLEAN Cancel;
    PIO_STACK_LOCATION StackLocations;
    // When the completion reaches the top: the status copied here and the event signalled.
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
};

// A request with `stackSize` locations (from the kernel's own memory), or null.
PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota);
void IoFreeIrp(PIRP irp);
inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) {
    return &irp->StackLocations[irp->CurrentLocation - 1];
}
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) {
    return &irp->StackLocations[irp->CurrentLocation - 2];
}
void IoCopyCurrentIrpStackLocationToNext(PIRP irp);
void IoSkipCurrentIrpStackLocation(PIRP irp);
void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN invokeOnSuccess,
                            BOOLEAN invokeOnError, BOOLEAN invokeOnCancel);
void IoMarkIrpPending(PIRP irp);
// Passes the request to `deviceObject`'s driver at the next location. A request with no location
// left is a bug check of the machine (NO_MORE_IRP_STACK_LOCATIONS).
NTSTATUS IoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp);
// Power requests go down the stack the same way.
NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp);
void PoStartNextPowerIrp(PIRP irp);
// Tells the power manager a device's new power state; this kernel keeps no power policy, so it
// only answers the state given.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT deviceObject, POWER_STATE_TYPE type, POWER_STATE state);
constexpr ULONG NO_MORE_IRP_STACK_LOCATIONS = 0x00000035;

// Puts `source` on top of the stack `target` belongs to: answers the device it now lies on (the
// stack's top before), or null when the target is being deleted.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target);
void IoDetachDevice(PDEVICE_OBJECT targetDevice);

constexpr ULONG FILE_DEVICE_CONTROLLER = 0x00000004;
constexpr ULONG FILE_DEVICE_BUS_EXTENDER = 0x0000002A;
constexpr ULONG FILE_DEVICE_UNKNOWN = 0x00000022;
constexpr ULONG FILE_DEVICE_SECURE_OPEN = 0x00000100;
constexpr ULONG DO_EXCLUSIVE = 0x00000008;
constexpr ULONG DO_DIRECT_IO = 0x00000010;
constexpr ULONG DO_POWER_PAGABLE = 0x00002000;
constexpr ULONG DO_BUFFERED_IO = 0x00000004;
constexpr ULONG DO_DEVICE_INITIALIZING = 0x00000080;
constexpr CCHAR IO_NO_INCREMENT = 0;

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize, PUNICODE_STRING deviceName,
                        ULONG deviceType, ULONG deviceCharacteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject);
void IoDeleteDevice(PDEVICE_OBJECT deviceObject);

// ---- Plug and Play answers ------------------------------------------------------------------

// A relations list (from paged pool, each entry referenced; the requester frees it).
struct DEVICE_RELATIONS {
    ULONG Count;
    PDEVICE_OBJECT Objects[1];
};
using PDEVICE_RELATIONS = DEVICE_RELATIONS*;
inline SIZE_T DeviceRelationsBytes(ULONG count) {
    return sizeof(DEVICE_RELATIONS) + (count > 1 ? count - 1 : 0) * sizeof(PDEVICE_OBJECT);
}

// A device's capabilities record: 64 bytes. Flags bit 6 unique identifier, bit 7 silent install;
// DeviceState[s] is the device state of system state s (0 unspecified .. 6 shutdown).
struct DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
    ULONG Flags;
    ULONG Address;
    ULONG UINumber;
    DEVICE_POWER_STATE DeviceState[7];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
};
static_assert(sizeof(DEVICE_CAPABILITIES) == 64);
constexpr ULONG CAPABILITY_UNIQUE_ID = 1u << 6;
constexpr ULONG CAPABILITY_SILENT_INSTALL = 1u << 7;

struct PNP_BUS_INFORMATION {
    GUID BusTypeGuid;
    int LegacyBusType;
    ULONG BusNumber;
};
constexpr int PNPBus = 15;
// IRP_MN_READ_CONFIG's space: the function's configuration space.
constexpr ULONG PCI_WHICHSPACE_CONFIG = 0;

// What IRP_MN_QUERY_INTERFACE fills: the common head of every interface, then its routines.
using PINTERFACE_REFERENCE = void (*)(PVOID context);
using PINTERFACE_DEREFERENCE = void (*)(PVOID context);
struct INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
};
using PINTERFACE = INTERFACE*;
constexpr ULONG PNP_DEVICE_NOT_DISABLEABLE = 0x00000020;

// Asks the manager to query the device's relations of `type` again (bus relations only here).
void IoInvalidateDeviceRelations(PDEVICE_OBJECT deviceObject, DEVICE_RELATION_TYPE type);
// Runs the completion routines from the current location up (a routine that answers
// STATUS_MORE_PROCESSING_REQUIRED ends the walk); at the top the status reaches UserIosb and
// UserEvent is signalled.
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
// An injected fault: from now until the machine restarts, no registered routine hears of an
// image load.
void CutImageLoadNotify(sim::Machine& machine);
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
