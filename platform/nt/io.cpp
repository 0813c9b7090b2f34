// Driver and device objects, shutdown and image-load notification, work items and interrupt
// objects of the kernel stand-in.
#include "platform/nt/io.h"

#include "platform/nt/clone.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "platform/hal/hal.h"
#include "platform/hal/pci.h"
#include "platform/nt/ce_kernel_hooks.h"
#include "platform/nt/kernel_state.h"
#include "platform/nt/pnp.h"

using namespace platform::kernel;

namespace {
constexpr ULONG kDeviceTag = 0x20766544;  // "Dev "
constexpr ULONG kWorkItemTag = 0x6B726F57; // "Work"
constexpr ULONG kInterruptTag = 0x746E4949;

// An object the kernel keeps for a driver. On a CE none lies in the CE's memory (they hold host
// addresses, and the CE's memory is copied whole into a joining CE): a CE driver's is numbered
// for its snapshot, the firmware model's is its own; elsewhere it comes from the pool.
void* NewObject(bool ceDriver, SIZE_T bytes, ULONG tag) {
    if (ceDriver) return platform::clone::NewKernelObject(bytes);
    if (platform::clone::KeepsFirmwareObjects()) return platform::clone::NewFirmwareObject(bytes);
    return ExAllocatePoolWithTag(NonPagedPool, bytes, tag);
}
}  // namespace

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize, PUNICODE_STRING deviceName,
                        ULONG deviceType, ULONG deviceCharacteristics, BOOLEAN exclusive, PDEVICE_OBJECT* deviceObject) {
    const USHORT nameBytes = deviceName != nullptr ? deviceName->Length : 0;
    const SIZE_T size = sizeof(DEVICE_OBJECT) + deviceExtensionSize + nameBytes + sizeof(WCHAR);
    auto* block = static_cast<UCHAR*>(NewObject(platform::clone::OwnsDevice(driverObject), size, kDeviceTag));
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(block, 0, size);
    auto* device = reinterpret_cast<PDEVICE_OBJECT>(block);
    device->Type = 3;
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + deviceExtensionSize);
    device->DriverObject = driverObject;
    device->DeviceType = deviceType;
    device->Characteristics = deviceCharacteristics;
    device->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
    device->StackSize = 1;
    device->DeviceExtension = deviceExtensionSize != 0 ? block + sizeof(DEVICE_OBJECT) : nullptr;
    if (nameBytes != 0) {
        auto* name = reinterpret_cast<PWSTR>(block + sizeof(DEVICE_OBJECT) + deviceExtensionSize);
        std::memcpy(name, deviceName->Buffer, nameBytes);
        device->Name = UNICODE_STRING{nameBytes, static_cast<USHORT>(nameBytes + sizeof(WCHAR)), name};
    }
    if (driverObject != nullptr) {
        device->NextDevice = driverObject->DeviceObject;
        driverObject->DeviceObject = device;
    }
    *deviceObject = device;
    platform::clone::NoteSlot(device, deviceObject);
    Point();
    return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT deviceObject) {
    IoUnregisterShutdownNotification(deviceObject);
    if (PDRIVER_OBJECT driver = deviceObject->DriverObject; driver != nullptr) {
        for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link != nullptr; link = &(*link)->NextDevice) {
            if (*link == deviceObject) {
                *link = deviceObject->NextDevice;
                break;
            }
        }
    }
    if (!platform::clone::FreeKernelObject(deviceObject)) ExFreePool(deviceObject);
}

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN) {
    if (stackSize < 1) return nullptr;
    const std::size_t bytes = sizeof(IRP) + static_cast<std::size_t>(stackSize) * sizeof(IO_STACK_LOCATION);
    // The kernel's own memory, outside every machine's pool: a request is no driver's state.
    auto* block = new (std::nothrow) unsigned char[bytes];
    if (block == nullptr) return nullptr;
    std::memset(block, 0, bytes);
    auto* irp = reinterpret_cast<PIRP>(block);
    irp->StackCount = stackSize;
    irp->CurrentLocation = static_cast<CCHAR>(stackSize + 1);
    irp->StackLocations = reinterpret_cast<PIO_STACK_LOCATION>(block + sizeof(IRP));
    return irp;
}

void IoFreeIrp(PIRP irp) { delete[] reinterpret_cast<unsigned char*>(irp); }

void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    *next = *current;
    next->Control = 0;
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
}

// The next driver takes this location as its own: the location is given back before the call.
void IoSkipCurrentIrpStackLocation(PIRP irp) { ++irp->CurrentLocation; }

void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN invokeOnSuccess,
                            BOOLEAN invokeOnError, BOOLEAN invokeOnCancel) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control = 0;
    if (invokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (invokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
    if (invokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

void IoMarkIrpPending(PIRP irp) {
    if (irp->StackLocations != nullptr) IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) {
    Point();
    if (irp->StackLocations == nullptr || irp->CurrentLocation <= 1) {
        KeBugCheckEx(NO_MORE_IRP_STACK_LOCATIONS, reinterpret_cast<ULONG_PTR>(irp), 0, 0, 0);
    }
    --irp->CurrentLocation;
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    location->DeviceObject = deviceObject;
    PDRIVER_OBJECT driver = deviceObject->DriverObject;
    PDRIVER_DISPATCH dispatch = driver != nullptr ? driver->MajorFunction[location->MajorFunction] : nullptr;
    if (dispatch == nullptr) {
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_NOT_SUPPORTED;
    }
    return dispatch(deviceObject, irp);
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) { return IoCallDriver(deviceObject, irp); }

void PoStartNextPowerIrp(PIRP) { Point(); }

POWER_STATE PoSetPowerState(PDEVICE_OBJECT, POWER_STATE_TYPE, POWER_STATE state) {
    Point();
    return state;
}

void IoCompleteRequest(PIRP irp, CCHAR) {
    Point();
    if (irp->StackLocations == nullptr) return;
    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        irp->PendingReturned = (location->Control & SL_PENDING_RETURNED) != 0;
        const PIO_COMPLETION_ROUTINE routine = location->CompletionRoutine;
        PVOID context = location->Context;
        const UCHAR control = location->Control;
        ++irp->CurrentLocation;
        const bool ok = irp->IoStatus.Status >= 0;
        const bool call = routine != nullptr && ((irp->Cancel && (control & SL_INVOKE_ON_CANCEL) != 0) ||
                                                 (ok && (control & SL_INVOKE_ON_SUCCESS) != 0) ||
                                                 (!ok && (control & SL_INVOKE_ON_ERROR) != 0));
        if (!call) {
            // A driver above that did not wait learns that a lower one went pending.
            if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) IoMarkIrpPending(irp);
            continue;
        }
        // The routine runs as the driver that set it, on that driver's device.
        PDEVICE_OBJECT device =
            irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
        if (routine(device, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
    }
    if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
    if (irp->UserEvent != nullptr) KeSetEvent(irp->UserEvent, IO_NO_INCREMENT, FALSE);
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
    Point();
    if (source == nullptr || target == nullptr) return nullptr;
    PDEVICE_OBJECT top = target;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    top->AttachedDevice = source;
    source->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    return top;
}

void IoDetachDevice(PDEVICE_OBJECT targetDevice) {
    Point();
    if (targetDevice != nullptr) targetDevice->AttachedDevice = nullptr;
}

namespace {
// How long the shutdown waits after the notifications for the work they started.
constexpr LONGLONG kShutdownSettleMs = 100;

// The machine's orderly shutdown: each registered device's driver gets IRP_MJ_SHUTDOWN, the
// device registered last first, on the shutdown thread at PASSIVE_LEVEL; then the work they
// started runs for a while before the machine stops.
void SendShutdownNotifications() {
    sim::Machine& machine = TheMachine();
    const std::vector<PDEVICE_OBJECT> devices = State().shutdownDevices;
    for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
        PDEVICE_OBJECT device = *it;
        // A device its driver deleted meanwhile is no longer registered.
        const auto& now = State().shutdownDevices;
        if (std::find(now.begin(), now.end(), device) == now.end()) continue;
        PDRIVER_OBJECT driver = device->DriverObject;
        PDRIVER_DISPATCH dispatch = driver != nullptr ? driver->MajorFunction[IRP_MJ_SHUTDOWN] : nullptr;
        if (dispatch == nullptr) continue;
        std::string name;
        for (USHORT i = 0; i < driver->DriverName.Length / sizeof(WCHAR); ++i) {
            name += static_cast<char>(driver->DriverName.Buffer[i] & 0x7F);
        }
        machine.Note("shutdown notification to " + name.substr(name.rfind('\\') + 1));
        IRP irp{};
        irp.MajorFunction = IRP_MJ_SHUTDOWN;
        dispatch(device, &irp);
    }
    // Then the set-power request for the system's shutdown state down each started stack.
    const bool stacks = machine.FindAttachment<platform::kernel::KernelState>() != nullptr && platform::pnp::AnyStarted(machine);
    if (stacks) platform::pnp::PnpShutdown(machine);
    // What the drivers started on their notice (events to the log, messages to peers) runs
    // before the machine powers off.
    LARGE_INTEGER settle;
    settle.QuadPart = -kShutdownSettleMs * 10000;
    if (!devices.empty() || stacks) KeDelayExecutionThread(KernelMode, FALSE, &settle);
}
}  // namespace

NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT deviceObject) {
    platform::clone::Check(platform::clone::kRegisterShutdownNotification, deviceObject);
    AddShutdownDevice(TheMachine(), deviceObject);
    return STATUS_SUCCESS;
}

void platform::kernel::AddShutdownDevice(sim::Machine& machine, PDEVICE_OBJECT device) {
    machine.Attach<KernelState>().shutdownDevices.push_back(device);
    machine.shutdownNotify = SendShutdownNotifications;
}

void platform::kernel::UseShutdownNotifications(sim::Machine& machine) { machine.shutdownNotify = SendShutdownNotifications; }

void IoUnregisterShutdownNotification(PDEVICE_OBJECT deviceObject) {
    auto& list = State().shutdownDevices;
    list.erase(std::remove(list.begin(), list.end(), deviceObject), list.end());
}

namespace {
struct ImageNotifyRoutines : sim::Attachment {
    std::vector<PLOAD_IMAGE_NOTIFY_ROUTINE> routines;
    bool cut = false;  // a fault of the machine: no routine hears of a load until it restarts
};
}  // namespace

NTSTATUS PsSetLoadImageNotifyRoutine(PLOAD_IMAGE_NOTIFY_ROUTINE routine) {
    if (routine == nullptr) return STATUS_INVALID_PARAMETER;
    sim::Machine& machine = TheMachine();
    if (machine.Attach<ImageNotifyRoutines>().routines.size() >= kMaxLoadImageNotifyRoutines) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    platform::clone::NoteImageLoadRoutine(routine);
    AddImageLoadNotify(machine, routine);
    return STATUS_SUCCESS;
}

void platform::kernel::AddImageLoadNotify(sim::Machine& machine, PLOAD_IMAGE_NOTIFY_ROUTINE routine) {
    machine.Attach<ImageNotifyRoutines>().routines.push_back(routine);
    // A machine whose kernel loads no images of its own says only the driver's name.
    machine.imageLoadNotify.push_back([&machine, routine](const std::string& imageName) {
        if (const auto* r = machine.FindAttachment<ImageNotifyRoutines>(); r != nullptr && r->cut) return;
        if (const CeKernelHooks* hooks = CeHooks(machine); hooks != nullptr && hooks->imagesAnnounced) return;
        std::u16string wide(imageName.begin(), imageName.end());
        UNICODE_STRING name{static_cast<USHORT>(wide.size() * 2), static_cast<USHORT>(wide.size() * 2), wide.data()};
        IMAGE_INFO info{};
        info.ImageSize = 0x10000;
        routine(&name, nullptr, &info);
    });
}

void platform::kernel::CutImageLoadNotify(sim::Machine& machine) { machine.Attach<ImageNotifyRoutines>().cut = true; }

void platform::kernel::NotifyImageLoad(sim::Machine& machine, const std::string& imageName, IMAGE_INFO info) {
    const auto* registered = machine.FindAttachment<ImageNotifyRoutines>();
    if (registered == nullptr || registered->cut) return;
    // A copy: a routine may register another.
    const std::vector<PLOAD_IMAGE_NOTIFY_ROUTINE> routines = registered->routines;
    std::u16string wide(imageName.begin(), imageName.end());
    for (PLOAD_IMAGE_NOTIFY_ROUTINE routine : routines) {
        UNICODE_STRING name{static_cast<USHORT>(wide.size() * 2), static_cast<USHORT>(wide.size() * 2), wide.data()};
        IMAGE_INFO copy = info;
        routine(&name, nullptr, &copy);
    }
}

struct IO_WORKITEM {
    WORK_QUEUE_ITEM Item;
    PDEVICE_OBJECT Device;
    PIO_WORKITEM_ROUTINE Routine;
    PVOID Context;
};

namespace {
void RunIoWorkItem(PVOID parameter) {
    auto* item = static_cast<PIO_WORKITEM>(parameter);
    item->Routine(item->Device, item->Context);
}
}  // namespace

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject) {
    auto* item = static_cast<PIO_WORKITEM>(ExAllocatePoolWithTag(NonPagedPool, sizeof(IO_WORKITEM), kWorkItemTag));
    if (item == nullptr) return nullptr;
    std::memset(item, 0, sizeof *item);
    item->Device = deviceObject;
    return item;
}

void IoFreeWorkItem(PIO_WORKITEM item) { ExFreePool(item); }

void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queueType, PVOID context) {
    item->Routine = routine;
    item->Context = context;
    ExInitializeWorkItem(&item->Item, RunIoWorkItem, item);
    ExQueueWorkItem(&item->Item, queueType);
}

namespace {

// Device interrupt lines of a machine (this boot): who holds each vector's line.
struct InterruptLines : sim::Attachment {
    // The sources holding each line: one or two at a time, raised and dropped at every
    // interrupt, so a vector that keeps its room rather than a set node for each.
    struct Holders {
        std::vector<const void*> sources;
        bool empty() const { return sources.empty(); }
        void insert(const void* source) {
            if (std::find(sources.begin(), sources.end(), source) == sources.end()) sources.push_back(source);
        }
        void erase(const void* source) {
            const auto it = std::find(sources.begin(), sources.end(), source);
            if (it != sources.end()) sources.erase(it);
        }
    };
    std::map<ULONG, Holders> holders;
};

bool LineHeld(sim::Machine& machine, ULONG vector) {
    auto& holders = machine.Attach<InterruptLines>().holders;
    auto it = holders.find(vector);
    return it != holders.end() && !it->second.empty();
}

bool Connected(KernelState& state, PKINTERRUPT interrupt) {
    auto it = state.interrupts.find(interrupt->Vector);
    return it != state.interrupts.end() && std::find(it->second.begin(), it->second.end(), interrupt) != it->second.end();
}

// The processor an interrupt is delivered to: one of its enable mask, chosen by the world's
// generator, as an interrupt controller spreads a line over the processors it may go to.
sim::Processor& TargetProcessor(sim::Machine& machine, PKINTERRUPT interrupt) {
    return machine.world().ChooseProcessor(machine, interrupt->ProcessorEnableMask);
}

void Deliver(sim::Machine& machine, PKINTERRUPT interrupt);

// After a service routine returns with its line still held, the interrupt controller presents
// the line again this long after the end of the interrupt (so that a routine that never clears
// its device's cause costs virtual time instead of stopping it).
constexpr sim::TimeNs kLineRepresentNs = 1000;

void ServiceInterrupt(sim::Machine& machine, PKINTERRUPT interrupt) {
    KernelState& state = machine.Attach<KernelState>();
    // An interrupt disconnected while its delivery was queued is gone: nothing runs.
    auto& pending = state.pendingInterrupts;
    const auto at = std::find(pending.begin(), pending.end(), interrupt);
    if (at == pending.end() || !Connected(state, interrupt)) return;
    pending.erase(at);
    const ULONG vector = interrupt->Vector;
    // A level-sensitive line is sampled when a processor takes it: a line that fell while the
    // delivery waited (its cause taken by a polling wait on another processor) is no interrupt,
    // and its routine, which would find nothing, is not called. A pulse (AssertInterrupt) is
    // taken whatever the line.
    auto& pulsed = state.pulsedInterrupts;
    const auto pulse = std::find(pulsed.begin(), pulsed.end(), interrupt);
    const bool wasPulsed = pulse != pulsed.end();
    if (wasPulsed) pulsed.erase(pulse);
    if (interrupt->Mode == LevelSensitive && !wasPulsed && !LineHeld(machine, vector)) return;
    // The service runs at the interrupt's synchronisation IRQL, holding its lock, as code run
    // through KeSynchronizeExecution does.
    KIRQL old = interrupt->Irql;
    if (interrupt->SynchronizeIrql > interrupt->Irql) KeRaiseIrql(interrupt->SynchronizeIrql, &old);
    KeAcquireSpinLockAtDpcLevel(interrupt->ActualLock);
    interrupt->ServiceRoutine(interrupt, interrupt->ServiceContext);
    KeReleaseSpinLockFromDpcLevel(interrupt->ActualLock);
    if (interrupt->SynchronizeIrql > interrupt->Irql) KeLowerIrql(old);
    if (!LineHeld(machine, vector)) return;
    // Level-sensitive: a line still held when the routine returns brings it back.
    machine.world().ScheduleAfter(kLineRepresentNs, &machine, [&machine, interrupt, vector] {
        if (!machine.IsRunning() || !LineHeld(machine, vector)) return;
        KernelState& s = machine.Attach<KernelState>();
        auto it = s.interrupts.find(vector);
        if (it == s.interrupts.end() || std::find(it->second.begin(), it->second.end(), interrupt) == it->second.end()) return;
        Deliver(machine, interrupt);
    });
}

// Queues the service routine of `interrupt` on a processor of its enable mask, unless it is
// already waiting to run.
void Deliver(sim::Machine& machine, PKINTERRUPT interrupt) {
    KernelState& state = machine.Attach<KernelState>();
    if (std::find(state.pendingInterrupts.begin(), state.pendingInterrupts.end(), interrupt) !=
        state.pendingInterrupts.end()) {
        return;
    }
    state.pendingInterrupts.push_back(interrupt);
    // A CE running its operating system takes the line through its interrupt controllers.
    if (CeKernelHooks* hooks = CeHooks(machine); hooks != nullptr && hooks->routeInterrupt && hooks->routeInterrupt(interrupt)) {
        return;
    }
    machine.world().RequestInterrupt(TargetProcessor(machine, interrupt), interrupt->Irql,
                                     [&machine, interrupt] { ServiceInterrupt(machine, interrupt); });
}

}  // namespace

void platform::kernel::DispatchPendingInterrupts(sim::Machine& machine, ULONG vector, sim::Processor& p) {
    KernelState& state = machine.Attach<KernelState>();
    for (PKINTERRUPT interrupt : state.pendingInterrupts) {
        if (interrupt->Vector != vector) continue;
        machine.world().RequestInterrupt(p, interrupt->Irql, [&machine, interrupt] { ServiceInterrupt(machine, interrupt); });
    }
}

bool platform::kernel::InterruptPending(sim::Machine& machine, ULONG vector) {
    KernelState& state = machine.Attach<KernelState>();
    return std::any_of(state.pendingInterrupts.begin(), state.pendingInterrupts.end(),
                       [vector](PKINTERRUPT i) { return i->Vector == vector; });
}

NTSTATUS IoConnectInterrupt(PKINTERRUPT* interruptObject, PKSERVICE_ROUTINE serviceRoutine, PVOID serviceContext,
                            PKSPIN_LOCK spinLock, ULONG vector, KIRQL irql, KIRQL synchronizeIrql,
                            KINTERRUPT_MODE interruptMode, BOOLEAN, KAFFINITY processorEnableMask, BOOLEAN) {
    if (irql > synchronizeIrql || irql <= DISPATCH_LEVEL) return STATUS_INVALID_PARAMETER;
    platform::clone::Check(platform::clone::kConnectInterrupt, serviceContext);
    platform::clone::Check(platform::clone::kConnectInterrupt, spinLock);
    if (platform::pci::TakeFailure(TheMachine(), platform::pci::Resource::InterruptConnection)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* interrupt = static_cast<PKINTERRUPT>(NewObject(platform::clone::OwnsConnection(serviceContext), sizeof(KINTERRUPT), kInterruptTag));
    if (interrupt == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(interrupt, 0, sizeof *interrupt);
    interrupt->ServiceRoutine = serviceRoutine;
    interrupt->ServiceContext = serviceContext;
    interrupt->SpinLock = 0;
    interrupt->ActualLock = spinLock != nullptr ? spinLock : &interrupt->SpinLock;
    interrupt->Vector = vector;
    interrupt->Irql = irql;
    interrupt->SynchronizeIrql = synchronizeIrql;
    interrupt->Mode = interruptMode;
    interrupt->ProcessorEnableMask = processorEnableMask;
    interrupt->Machine = &TheMachine();
    interrupt->Connected = TRUE;
    *interruptObject = interrupt;
    platform::clone::NoteSlot(interrupt, interruptObject);
    AddInterruptConnection(TheMachine(), interrupt);
    return STATUS_SUCCESS;
}

void platform::kernel::AddInterruptConnection(sim::Machine& machine, PKINTERRUPT interrupt) {
    machine.Attach<KernelState>().interrupts[interrupt->Vector].push_back(interrupt);
    // A line already held interrupts as soon as a routine is connected to it.
    if (LineHeld(machine, interrupt->Vector)) Deliver(machine, interrupt);
}

void IoDisconnectInterrupt(PKINTERRUPT interruptObject) {
    KernelState& state = State();
    auto& list = state.interrupts[interruptObject->Vector];
    list.erase(std::remove(list.begin(), list.end(), interruptObject), list.end());
    auto& pending = state.pendingInterrupts;
    pending.erase(std::remove(pending.begin(), pending.end(), interruptObject), pending.end());
    auto& pulsed = state.pulsedInterrupts;
    pulsed.erase(std::remove(pulsed.begin(), pulsed.end(), interruptObject), pulsed.end());
    interruptObject->Connected = FALSE;
    if (!platform::clone::FreeKernelObject(interruptObject)) ExFreePool(interruptObject);
}

void platform::AssertInterrupt(sim::Machine& machine, ULONG vector) {
    if (!machine.IsRunning()) return;
    KernelState& state = machine.Attach<KernelState>();
    auto it = state.interrupts.find(vector);
    if (it == state.interrupts.end()) return;
    for (PKINTERRUPT interrupt : it->second) {
        if (std::find(state.pulsedInterrupts.begin(), state.pulsedInterrupts.end(), interrupt) == state.pulsedInterrupts.end()) {
            state.pulsedInterrupts.push_back(interrupt);
        }
        Deliver(machine, interrupt);
    }
}

void platform::SetInterruptLine(sim::Machine& machine, ULONG vector, const void* source, bool held) {
    if (!machine.IsRunning()) return;
    auto& holders = machine.Attach<InterruptLines>().holders[vector];
    const bool wasHeld = !holders.empty();
    if (held) {
        holders.insert(source);
    } else {
        holders.erase(source);
    }
    if (wasHeld || holders.empty()) return;
    // The line rises: every routine connected to it is called.
    KernelState& state = machine.Attach<KernelState>();
    auto it = state.interrupts.find(vector);
    if (it == state.interrupts.end()) return;
    for (PKINTERRUPT interrupt : it->second) Deliver(machine, interrupt);
}

bool platform::InterruptLineHeld(sim::Machine& machine, ULONG vector) {
    return machine.IsRunning() && LineHeld(machine, vector);
}
