// The CE kernel's Plug and Play manager: physical device objects for the PCI functions, the
// function drivers' add-device calls, the start requests and the shutdown set-power requests.
#include "platform/nt/pnp.h"

#include <cctype>
#include <cstdio>
#include <functional>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/hal/pci.h"
#include "platform/nt/kernel_state.h"
#include "platform/nt/pool.h"
#include "platform/nt/ps.h"
#include "platform/registry/registry.h"
#include "sim/core/machine.h"

namespace platform::pnp {
namespace {

// The PCI bus driver's side of a physical device object: it completes what reaches it.
NTSTATUS BusDispatchPnp(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    // The function's start needs nothing more of the bus; every other request keeps its status.
    if (location->MinorFunction == IRP_MN_START_DEVICE) irp->IoStatus.Status = STATUS_SUCCESS;
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS BusDispatchPower(PDEVICE_OBJECT, PIRP irp) {
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

struct Device {
    std::string id;
    std::string service;
    ULONG bus = 0;
    ULONG slot = 0;
    DEVICE_OBJECT pdo{};
    bool started = false;
    bool relationsInvalid = false;
    // The start request's lists, alive while the stack runs.
    std::vector<std::uint8_t> raw, translated;
};

// A child a started device's bus relations named: its own driver's physical device object.
struct Child {
    std::string parent;
    std::string id;
    std::string description;
    PDEVICE_OBJECT pdo = nullptr;
};

struct Manager final : sim::Attachment {
    DRIVER_OBJECT bus{};
    std::u16string busName = u"\\Driver\\PCI";
    std::vector<std::unique_ptr<Device>> devices;
    std::vector<Child> children;
};

std::string HexStatus(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

// A request sent to the top of a device's stack and waited for: its final status.
NTSTATUS SendAndWait(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& fill,
                     ULONG_PTR* information = nullptr) {
    if (information != nullptr) *information = 0;
    PDEVICE_OBJECT top = pdo;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    struct Freer {
        PIRP irp;
        ~Freer() { IoFreeIrp(irp); }
    } freer{irp};
    // The event lies in the kernel's own memory: a waiting thread's object.
    auto event = std::make_unique<KEVENT>();
    KeInitializeEvent(event.get(), NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    irp->UserEvent = event.get();
    irp->UserIosb = &iosb;
    // Plug and Play requests start out unsupported until a driver says otherwise.
    irp->IoStatus.Status = major == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    if (fill) fill(next);
    const NTSTATUS sent = major == IRP_MJ_POWER ? PoCallDriver(top, irp) : IoCallDriver(top, irp);
    if (sent == STATUS_PENDING) {
        KeWaitForSingleObject(event.get(), Executive, KernelMode, FALSE, nullptr);
        if (information != nullptr) *information = iosb.Information;
        return iosb.Status;
    }
    // A request completed at once has run its completion already.
    if (KeReadStateEvent(event.get()) == 0) return sent;
    if (information != nullptr) *information = iosb.Information;
    return iosb.Status;
}

// A wide string a driver answered (in pool, NUL-ended), as narrow text; frees it.
std::string TakeText(ULONG_PTR information) {
    auto* text = reinterpret_cast<const WCHAR*>(information);
    std::string out;
    if (text == nullptr) return out;
    for (; *text != 0; ++text) out += static_cast<char>(*text < 0x80 ? *text : '?');
    ExFreePool(reinterpret_cast<PVOID>(information));
    return out;
}

// Asks a started device for its bus relations and logs each child it has not seen before: its
// device identifier and description, and that it has no driver (children's drivers are not
// loaded by this manager). The relations list and its references are released.
void EnumerateChildren(sim::Machine& machine, Manager& m, Device& d) {
    d.relationsInvalid = false;
    ULONG_PTR information = 0;
    const NTSTATUS s = SendAndWait(&d.pdo, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS,
                                   [](PIO_STACK_LOCATION l) { l->Parameters.QueryDeviceRelations.Type = BusRelations; }, &information);
    auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(information);
    if (s < 0 || relations == nullptr) {
        if (relations != nullptr) ExFreePool(relations);
        return;
    }
    for (ULONG i = 0; i < relations->Count; ++i) {
        PDEVICE_OBJECT child = relations->Objects[i];
        bool known = false;
        for (const Child& c : m.children) known = known || c.pdo == child;
        if (!known && child != nullptr) {
            Child c{d.id, {}, {}, child};
            ULONG_PTR answer = 0;
            if (SendAndWait(child, IRP_MJ_PNP, IRP_MN_QUERY_ID, [](PIO_STACK_LOCATION l) { l->Parameters.QueryId.IdType = BusQueryDeviceID; },
                            &answer) >= 0) {
                c.id = TakeText(answer);
            }
            if (SendAndWait(child, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_TEXT, [](PIO_STACK_LOCATION l) {
                    l->Parameters.QueryDeviceText.DeviceTextType = DeviceTextDescription;
                }, &answer) >= 0) {
                c.description = TakeText(answer);
            }
            machine.DebugPrint("PnP: " + c.id + (c.description.empty() ? "" : " \"" + c.description + "\"") + " has no driver\n");
            m.children.push_back(std::move(c));
        }
        ObDereferenceObject(child);
    }
    ExFreePool(relations);
}

// The raw and translated lists of a function's resources (port, interrupt, memory): the raw list
// as the slot assignment gives them, the translated one with system addresses and the system's
// interrupt vector, level and affinity.
NTSTATUS BuildResources(Device& d) {
    PCM_RESOURCE_LIST assigned = nullptr;
    const NTSTATUS s = HalAssignSlotResources(nullptr, nullptr, nullptr, &d.pdo, PCIBus, d.bus, d.slot, &assigned);
    if (s != STATUS_SUCCESS) return s;
    const CM_PARTIAL_RESOURCE_LIST& partial = assigned->List[0].PartialResourceList;
    const std::size_t bytes = sizeof(CM_RESOURCE_LIST) + (partial.Count > 0 ? partial.Count - 1 : 0) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    d.raw.assign(bytes, 0);
    std::memcpy(d.raw.data(), assigned, bytes);
    ExFreePool(assigned);
    d.translated = d.raw;
    auto* list = reinterpret_cast<PCM_RESOURCE_LIST>(d.translated.data());
    CM_PARTIAL_RESOURCE_LIST& t = list->List[0].PartialResourceList;
    for (ULONG i = 0; i < t.Count; ++i) {
        CM_PARTIAL_RESOURCE_DESCRIPTOR& r = t.PartialDescriptors[i];
        ULONG space = r.Type == CmResourceTypePort ? 1 : 0;
        PHYSICAL_ADDRESS system{};
        if (r.Type == CmResourceTypePort) {
            if (HalTranslateBusAddress(PCIBus, d.bus, r.u.Port.Start, &space, &system)) r.u.Port.Start = system;
        } else if (r.Type == CmResourceTypeMemory) {
            if (HalTranslateBusAddress(PCIBus, d.bus, r.u.Memory.Start, &space, &system)) r.u.Memory.Start = system;
        } else if (r.Type == CmResourceTypeInterrupt) {
            KIRQL irql = 0;
            KAFFINITY affinity = 0;
            const ULONG vector = HalGetInterruptVector(PCIBus, d.bus, r.u.Interrupt.Level, r.u.Interrupt.Vector, &irql, &affinity);
            r.u.Interrupt.Vector = vector;
            r.u.Interrupt.Level = irql;
            r.u.Interrupt.Affinity = affinity;
        }
    }
    return STATUS_SUCCESS;
}

DRIVER_OBJECT* LoadedDriverObject(sim::Machine& machine, const std::string& service) {
    const auto loaded = machine.LoadedDrivers();
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        if (loaded[i].first.size() != service.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < service.size() && same; ++k) {
            same = std::tolower(static_cast<unsigned char>(loaded[i].first[k])) ==
                   std::tolower(static_cast<unsigned char>(service[k]));
        }
        if (same) return machine.LoadedDriverObject(i);
    }
    return nullptr;
}

void Start(sim::Machine& machine, Device& d) {
    DRIVER_OBJECT* driver = d.service.empty() ? nullptr : LoadedDriverObject(machine, d.service);
    PDRIVER_ADD_DEVICE add = driver != nullptr ? driver->DriverExtension->AddDevice : nullptr;
    if (add == nullptr) {
        machine.DebugPrint("PnP: " + d.id + " has no driver\n");
        return;
    }
    NTSTATUS s = add(driver, &d.pdo);
    if (s >= 0 && d.pdo.AttachedDevice == nullptr) s = STATUS_UNSUCCESSFUL;  // nothing to start
    if (s >= 0) s = BuildResources(d);
    if (s >= 0) {
        s = SendAndWait(&d.pdo, IRP_MJ_PNP, IRP_MN_START_DEVICE, [&](PIO_STACK_LOCATION l) {
            l->Parameters.StartDevice.AllocatedResources = reinterpret_cast<CM_RESOURCE_LIST*>(d.raw.data());
            l->Parameters.StartDevice.AllocatedResourcesTranslated = reinterpret_cast<CM_RESOURCE_LIST*>(d.translated.data());
        });
    }
    if (s < 0) {
        machine.DebugPrint("PnP: " + d.id + " failed to start with " + d.service + ", status " + HexStatus(s) + "\n");
        return;
    }
    d.started = true;
    machine.DebugPrint("PnP: " + d.id + " started with " + d.service + "\n");
    if (d.relationsInvalid) EnumerateChildren(machine, machine.Attach<Manager>(), d);
}

}  // namespace

std::string DeviceId(USHORT vendorId, USHORT deviceId) {
    char text[32];
    std::snprintf(text, sizeof text, "PCI\\VEN_%04X&DEV_%04X", vendorId, deviceId);
    return text;
}

std::string EnumKey(const std::string& deviceId) {
    return "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + deviceId;
}

ULONG PnpStartDevices(sim::Machine& machine, const platform::Registry& registry) {
    Manager& m = machine.Attach<Manager>();
    if (!m.devices.empty()) return 0;  // once a boot
    m.bus.Type = 4;
    m.bus.Size = sizeof(DRIVER_OBJECT);
    m.bus.DriverName = UNICODE_STRING{static_cast<USHORT>(m.busName.size() * 2), static_cast<USHORT>(m.busName.size() * 2),
                                      m.busName.data()};
    m.bus.MajorFunction[IRP_MJ_PNP] = &BusDispatchPnp;
    m.bus.MajorFunction[IRP_MJ_POWER] = &BusDispatchPower;
    for (ULONG bus = 0; bus <= 16; ++bus) {
        for (ULONG device = 0; device < PCI_MAX_DEVICES; ++device) {
            for (ULONG function = 0; function < 8; ++function) {
                const ULONG slot = platform::pci::SlotNumber(device, function);
                USHORT ids[2] = {0, 0};
                if (HalGetBusData(PCIConfiguration, bus, slot, ids, 4) == 0) goto nextBus;  // no such bus
                if (ids[0] == PCI_INVALID_VENDORID) {
                    if (function == 0) break;
                    continue;
                }
                auto d = std::make_unique<Device>();
                d->id = DeviceId(ids[0], ids[1]);
                d->bus = bus;
                d->slot = slot;
                d->pdo.Type = 3;
                d->pdo.Size = sizeof(DEVICE_OBJECT);
                d->pdo.DriverObject = &m.bus;
                d->pdo.StackSize = 1;
                d->pdo.DeviceType = FILE_DEVICE_BUS_EXTENDER;
                d->service = registry.GetString(EnumKey(d->id), "Service").value_or("");
                m.devices.push_back(std::move(d));
            }
        }
    nextBus:;
    }
    ULONG started = 0;
    for (auto& d : m.devices) {
        Start(machine, *d);
        if (d->started) ++started;
    }
    if (started != 0 && !machine.shutdownNotify) platform::kernel::UseShutdownNotifications(machine);
    return started;
}

void PnpShutdown(sim::Machine& machine) {
    Manager* m = machine.FindAttachment<Manager>();
    if (m == nullptr) return;
    for (auto it = m->devices.rbegin(); it != m->devices.rend(); ++it) {
        Device& d = **it;
        if (!d.started) continue;
        const NTSTATUS s = SendAndWait(&d.pdo, IRP_MJ_POWER, IRP_MN_SET_POWER, [](PIO_STACK_LOCATION l) {
            l->Parameters.Power.Type = SystemPowerState;
            l->Parameters.Power.State.SystemState = PowerSystemShutdown;
            l->Parameters.Power.ShutdownType = PowerActionShutdown;
        });
        if (s < 0) machine.DebugPrint("PnP: " + d.id + " refused the shutdown power state, status " + HexStatus(s) + "\n");
    }
}

bool Started(sim::Machine& machine, const std::string& deviceId) {
    const Manager* m = machine.FindAttachment<Manager>();
    if (m == nullptr) return false;
    for (const auto& d : m->devices) {
        if (d->id == deviceId && d->started) return true;
    }
    return false;
}

NTSTATUS SendRequest(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& fill,
                     ULONG_PTR* information) {
    return SendAndWait(pdo, major, minor, fill, information);
}

PDEVICE_OBJECT PhysicalDevice(sim::Machine& machine, const std::string& deviceId) {
    Manager* m = machine.FindAttachment<Manager>();
    if (m == nullptr) return nullptr;
    for (auto& d : m->devices) {
        if (d->id == deviceId) return &d->pdo;
    }
    for (const Child& c : m->children) {
        if (c.id == deviceId) return c.pdo;
    }
    return nullptr;
}

std::vector<std::string> Children(sim::Machine& machine, const std::string& parentId) {
    std::vector<std::string> out;
    if (const Manager* m = machine.FindAttachment<Manager>(); m != nullptr) {
        for (const Child& c : m->children) {
            if (c.parent == parentId) out.push_back(c.id);
        }
    }
    return out;
}

bool AnyStarted(sim::Machine& machine) {
    const Manager* m = machine.FindAttachment<Manager>();
    if (m == nullptr) return false;
    for (const auto& d : m->devices) {
        if (d->started) return true;
    }
    return false;
}

}  // namespace platform::pnp

void IoInvalidateDeviceRelations(PDEVICE_OBJECT deviceObject, DEVICE_RELATION_TYPE type) {
    if (type != BusRelations) return;
    auto* m = platform::kernel::TheMachine().FindAttachment<platform::pnp::Manager>();
    if (m == nullptr) return;
    for (auto& d : m->devices) {
        if (&d->pdo == deviceObject) d->relationsInvalid = true;
    }
}
