// The CE kernel's Plug and Play manager and the PCI bus driver it starts first: the bus's
// device with its upper filters, the physical device objects of the PCI functions, the device
// tree grown from each started device's bus relations, the function drivers' add-device calls,
// the start requests and the shutdown set-power requests.
#include "platform/nt/pnp.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "platform/hal/pci.h"
#include "platform/nt/clone.h"
#include "platform/nt/kernel_state.h"
#include "platform/nt/pool.h"
#include "platform/nt/ps.h"
#include "platform/registry/registry.h"
#include "sim/core/machine.h"

namespace platform::pnp {
namespace {

constexpr ULONG kBusTag = 0x42696350;  // "PciB"
constexpr ULONG kConfigBytes = 256;

// What the PCI bus driver keeps in each of its device objects.
struct PciExtension {
    bool isBus = false;  // the bus's own device; otherwise one function's physical device object
    ULONG bus = 0;
    ULONG slot = 0;
};

// One device the manager knows: a PCI function or a child another device's bus relations named.
struct Node {
    std::string parent;  // the parent's device identifier (kPciBusId for the PCI functions)
    std::string id;
    std::string description;
    std::vector<std::string> hardwareIds;
    std::string service;
    PDEVICE_OBJECT pdo = nullptr;
    bool pci = false;
    ULONG classCode = 0;
    bool started = false;
    bool removed = false;
    bool enumerationQueued = false;
    WORK_QUEUE_ITEM work{};
    // The start request's lists, alive while the stack runs (PCI functions only).
    std::vector<std::uint8_t> raw, translated;
};

// A PCI function's physical device object, owned by the PCI bus driver.
struct PciFunction {
    DEVICE_OBJECT pdo{};
    PciExtension ext;
    std::string id;
};

struct Manager final : sim::Attachment {
    ~Manager() override;
    sim::Machine* machine = nullptr;  // set once the tree joins the CE's snapshot
    DRIVER_OBJECT pci{};
    std::u16string pciName = u"\\Driver\\PCI";
    DEVICE_OBJECT busDevice{};
    PciExtension busExt{true, 0, 0};
    std::vector<std::unique_ptr<PciFunction>> functions;
    ULONG busRelationsQueries = 0;
    bool built = false;
    bool busStarted = false;
    const platform::Registry* registry = nullptr;
    // Nodes are only ever appended, so that an index or a Node& stays good across the waits.
    std::vector<std::unique_ptr<Node>> nodes;
    // One pass over the tree at a time (the start, a later enumeration, the shutdown): a
    // synchronisation event in the kernel's own memory, signalled while the tree is free.
    std::unique_ptr<KEVENT> treeLock;
};

// Holds the tree for one pass.
class TreeHold {
public:
    explicit TreeHold(Manager& m) : m_(m) { KeWaitForSingleObject(m_.treeLock.get(), Executive, KernelMode, FALSE, nullptr); }
    // A thread unwound by its machine's stop makes no more kernel calls: the tree goes with the boot.
    ~TreeHold() {
        if (std::uncaught_exceptions() == 0) KeSetEvent(m_.treeLock.get(), IO_NO_INCREMENT, FALSE);
    }
    TreeHold(const TreeHold&) = delete;
    TreeHold& operator=(const TreeHold&) = delete;

private:
    Manager& m_;
};

Manager* TheManager() { return platform::kernel::TheMachine().FindAttachment<Manager>(); }

// The machine's manager; on a CE its tree travels with the CE's snapshot.
Manager& ManagerOf(sim::Machine& machine);

std::string HexStatus(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

// ---- The PCI bus driver -----------------------------------------------------------------------

// A wide-string answer in paged pool: the texts one after another, each with its NUL, and with
// `list` one NUL more.
PWSTR PoolText(const std::vector<std::string>& texts, bool list) {
    std::size_t chars = list ? 1 : 0;
    for (const std::string& t : texts) chars += t.size() + 1;
    auto* out = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), kBusTag));
    if (out == nullptr) return nullptr;
    std::size_t at = 0;
    for (const std::string& t : texts) {
        for (char c : t) out[at++] = static_cast<WCHAR>(static_cast<unsigned char>(c));
        out[at++] = 0;
    }
    if (list) out[at++] = 0;
    return out;
}

NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
NTSTATUS KeepStatus(PIRP irp) {
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

ULONG ClassCode(ULONG bus, ULONG slot) {
    ULONG code = 0;
    if (HalGetBusDataByOffset(PCIConfiguration, bus, slot, &code, 0x09, 3) != 3) return 0;
    return code & 0xFFFFFF;
}

// The identifiers of a function: its device id, its hardware ids (with the class code, then
// plain), its compatible ids (by class) and its instance id (bus and slot).
std::vector<std::string> FunctionIds(const PciExtension& ext, int type) {
    USHORT ids[2] = {0, 0};
    HalGetBusData(PCIConfiguration, ext.bus, ext.slot, ids, 4);
    const std::string device = DeviceId(ids[0], ids[1]);
    const ULONG cc = ClassCode(ext.bus, ext.slot);
    char text[64];
    switch (type) {
    case BusQueryDeviceID: return {device};
    case BusQueryHardwareIDs:
        std::snprintf(text, sizeof text, "&CC_%06X", static_cast<unsigned>(cc));
        return {device + text, device};
    case BusQueryCompatibleIDs: {
        std::snprintf(text, sizeof text, "PCI\\CC_%06X", static_cast<unsigned>(cc));
        std::string full = text;
        return {full, full.substr(0, full.size() - 2)};
    }
    case BusQueryInstanceID:
        std::snprintf(text, sizeof text, "%02X%02X", static_cast<unsigned>(ext.bus), static_cast<unsigned>(ext.slot));
        return {text};
    default: return {};
    }
}

// The bus's device: it starts, and its bus relations list every function (each referenced,
// behind the entries already in the request). Everything else keeps the request's status.
NTSTATUS BusRequest(Manager& m, PIRP irp, PIO_STACK_LOCATION location) {
    switch (location->MinorFunction) {
    case IRP_MN_START_DEVICE: return Finish(irp, STATUS_SUCCESS, 0);
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
        if (location->Parameters.QueryDeviceRelations.Type != BusRelations) return KeepStatus(irp);
        ++m.busRelationsQueries;
        auto* old = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
        const ULONG existing = old != nullptr ? old->Count : 0;
        const ULONG count = existing + static_cast<ULONG>(m.functions.size());
        auto* list = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, DeviceRelationsBytes(count), kBusTag));
        if (list == nullptr) return Finish(irp, STATUS_INSUFFICIENT_RESOURCES, irp->IoStatus.Information);
        ULONG n = 0;
        for (; n < existing; ++n) list->Objects[n] = old->Objects[n];
        for (auto& f : m.functions) {
            ObReferenceObject(&f->pdo);
            list->Objects[n++] = &f->pdo;
        }
        list->Count = n;
        if (old != nullptr) ExFreePool(old);
        return Finish(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(list));
    }
    default: return KeepStatus(irp);
    }
}

// A function's physical device object: its identifiers, its configuration space, its
// capabilities and state, and its start and removal (nothing to do on the bus's side).
NTSTATUS FunctionRequest(const PciExtension& ext, PIRP irp, PIO_STACK_LOCATION location) {
    switch (location->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return Finish(irp, STATUS_SUCCESS, irp->IoStatus.Information);
    case IRP_MN_QUERY_ID: {
        const int type = location->Parameters.QueryId.IdType;
        const std::vector<std::string> ids = FunctionIds(ext, type);
        if (ids.empty()) return KeepStatus(irp);
        PWSTR text = PoolText(ids, type == BusQueryHardwareIDs || type == BusQueryCompatibleIDs);
        if (text == nullptr) return Finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        return Finish(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(text));
    }
    case IRP_MN_READ_CONFIG: {
        const auto& p = location->Parameters.ReadWriteConfig;
        if (p.WhichSpace != PCI_WHICHSPACE_CONFIG || p.Buffer == nullptr || p.Offset >= kConfigBytes) {
            return Finish(irp, STATUS_INVALID_PARAMETER, 0);
        }
        const ULONG length = std::min(p.Length, kConfigBytes - p.Offset);
        const ULONG read = HalGetBusDataByOffset(PCIConfiguration, ext.bus, ext.slot, p.Buffer, p.Offset, length);
        return Finish(irp, STATUS_SUCCESS, read);
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        DEVICE_CAPABILITIES* caps = location->Parameters.DeviceCapabilities.Capabilities;
        if (caps == nullptr || caps->Size < sizeof(DEVICE_CAPABILITIES)) return Finish(irp, STATUS_INVALID_PARAMETER, 0);
        const ULONG device = ext.slot & 0x1F, function = (ext.slot >> 5) & 7;
        caps->Address = device << 16 | function;
        caps->UINumber = device;
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        return Finish(irp, STATUS_SUCCESS, 0);
    }
    case IRP_MN_QUERY_PNP_DEVICE_STATE: return Finish(irp, STATUS_SUCCESS, irp->IoStatus.Information);
    default: return KeepStatus(irp);
    }
}

NTSTATUS PciDispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    Manager* m = TheManager();
    const auto* ext = static_cast<const PciExtension*>(device->DeviceExtension);
    if (m == nullptr || ext == nullptr) return KeepStatus(irp);
    return ext->isBus ? BusRequest(*m, irp, location) : FunctionRequest(*ext, irp, location);
}

NTSTATUS PciDispatchPower(PDEVICE_OBJECT, PIRP irp) {
    PoStartNextPowerIrp(irp);
    return Finish(irp, STATUS_SUCCESS, 0);
}

// ---- Requests the manager sends --------------------------------------------------------------

PDEVICE_OBJECT TopOf(PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT top = pdo;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    return top;
}

// A request sent to the top of a device's stack and waited for: its final status.
NTSTATUS SendAndWait(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& fill,
                     ULONG_PTR* information = nullptr) {
    if (information != nullptr) *information = 0;
    PDEVICE_OBJECT top = TopOf(pdo);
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

// A wide string or string list a driver answered (in pool), as narrow texts; frees it.
std::vector<std::string> TakeTexts(ULONG_PTR information, bool list) {
    std::vector<std::string> out;
    auto* text = reinterpret_cast<const WCHAR*>(information);
    if (text == nullptr) return out;
    // A bound on what is read: no answer of ours is longer.
    constexpr std::size_t kMaxChars = 4096;
    std::string current;
    for (std::size_t i = 0; i < kMaxChars; ++i) {
        const WCHAR c = text[i];
        if (c == 0) {
            if (current.empty()) break;
            out.push_back(current);
            current.clear();
            if (!list) break;
            continue;
        }
        current += static_cast<char>(c < 0x80 ? c : '?');
    }
    ExFreePool(reinterpret_cast<PVOID>(information));
    return out;
}

std::vector<std::string> QueryTexts(PDEVICE_OBJECT pdo, UCHAR minor, int type, bool list) {
    ULONG_PTR answer = 0;
    const NTSTATUS s = SendAndWait(pdo, IRP_MJ_PNP, minor, [minor, type](PIO_STACK_LOCATION l) {
        if (minor == IRP_MN_QUERY_ID) {
            l->Parameters.QueryId.IdType = static_cast<BUS_QUERY_ID_TYPE>(type);
        } else {
            l->Parameters.QueryDeviceText.DeviceTextType = static_cast<DEVICE_TEXT_TYPE>(type);
        }
    }, &answer);
    if (s < 0) return {};
    return TakeTexts(answer, list);
}

// ---- The device tree ---------------------------------------------------------------------------

std::string Line(const Node& n) {
    std::string line = "PnP: " + n.id;
    if (!n.description.empty()) line += " \"" + n.description + "\"";
    if (n.pci) {
        char text[24];
        std::snprintf(text, sizeof text, " class 0x%06X", static_cast<unsigned>(n.classCode));
        line += text;
    }
    return line;
}

// The raw and translated lists of a function's resources (port, interrupt, memory): the raw list
// as the slot assignment gives them, the translated one with system addresses and the system's
// interrupt vector, level and affinity.
NTSTATUS BuildResources(Node& n, const PciExtension& ext) {
    PCM_RESOURCE_LIST assigned = nullptr;
    const NTSTATUS s = HalAssignSlotResources(nullptr, nullptr, nullptr, n.pdo, PCIBus, ext.bus, ext.slot, &assigned);
    if (s != STATUS_SUCCESS) return s;
    const CM_PARTIAL_RESOURCE_LIST& partial = assigned->List[0].PartialResourceList;
    const std::size_t bytes = sizeof(CM_RESOURCE_LIST) + (partial.Count > 0 ? partial.Count - 1 : 0) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    n.raw.assign(bytes, 0);
    std::memcpy(n.raw.data(), assigned, bytes);
    ExFreePool(assigned);
    n.translated = n.raw;
    auto* list = reinterpret_cast<PCM_RESOURCE_LIST>(n.translated.data());
    CM_PARTIAL_RESOURCE_LIST& t = list->List[0].PartialResourceList;
    for (ULONG i = 0; i < t.Count; ++i) {
        CM_PARTIAL_RESOURCE_DESCRIPTOR& r = t.PartialDescriptors[i];
        ULONG space = r.Type == CmResourceTypePort ? 1 : 0;
        PHYSICAL_ADDRESS system{};
        if (r.Type == CmResourceTypePort) {
            if (HalTranslateBusAddress(PCIBus, ext.bus, r.u.Port.Start, &space, &system)) r.u.Port.Start = system;
        } else if (r.Type == CmResourceTypeMemory) {
            if (HalTranslateBusAddress(PCIBus, ext.bus, r.u.Memory.Start, &space, &system)) r.u.Memory.Start = system;
        } else if (r.Type == CmResourceTypeInterrupt) {
            KIRQL irql = 0;
            KAFFINITY affinity = 0;
            const ULONG vector = HalGetInterruptVector(PCIBus, ext.bus, r.u.Interrupt.Level, r.u.Interrupt.Vector, &irql, &affinity);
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

void Enumerate(sim::Machine& machine, Manager& m, PDEVICE_OBJECT parent, const std::string& parentId);

// Loads the function driver of a new device and starts its stack; then asks it for its bus
// relations.
void Start(sim::Machine& machine, Manager& m, Node& n) {
    DRIVER_OBJECT* driver = n.service.empty() ? nullptr : LoadedDriverObject(machine, n.service);
    PDRIVER_ADD_DEVICE add = driver != nullptr ? driver->DriverExtension->AddDevice : nullptr;
    if (add == nullptr) {
        machine.DebugPrint(Line(n) + " has no driver\n");
        return;
    }
    NTSTATUS s = add(driver, n.pdo);
    if (s >= 0 && n.pdo->AttachedDevice == nullptr) s = STATUS_UNSUCCESSFUL;  // nothing to start
    if (s >= 0 && n.pci) s = BuildResources(n, *static_cast<const PciExtension*>(n.pdo->DeviceExtension));
    if (s >= 0) {
        s = SendAndWait(n.pdo, IRP_MJ_PNP, IRP_MN_START_DEVICE, [&](PIO_STACK_LOCATION l) {
            l->Parameters.StartDevice.AllocatedResources = n.raw.empty() ? nullptr : reinterpret_cast<CM_RESOURCE_LIST*>(n.raw.data());
            l->Parameters.StartDevice.AllocatedResourcesTranslated =
                n.translated.empty() ? nullptr : reinterpret_cast<CM_RESOURCE_LIST*>(n.translated.data());
        });
    }
    if (s < 0) {
        machine.DebugPrint(Line(n) + " failed to start with " + n.service + ", status " + HexStatus(s) + "\n");
        return;
    }
    n.started = true;
    machine.DebugPrint(Line(n) + " started with " + n.service + "\n");
    Enumerate(machine, m, n.pdo, n.id);
}

// The function driver the registry names for one of a device's hardware identifiers (its
// device identifier last).
std::string ServiceFor(const Manager& m, const Node& n) {
    if (m.registry == nullptr) return {};
    std::vector<std::string> ids = n.hardwareIds;
    ids.push_back(n.id);
    for (const std::string& id : ids) {
        if (auto service = m.registry->GetString(EnumKey(id), "Service"); service && !service->empty()) return *service;
    }
    return {};
}

// Asks a device for its bus relations: children that left the answer are removed, and each new
// one is asked its identifiers, text, capabilities and state and gets its driver, or its line
// saying it has none. The list and its references are released.
void Enumerate(sim::Machine& machine, Manager& m, PDEVICE_OBJECT parent, const std::string& parentId) {
    ULONG_PTR information = 0;
    const NTSTATUS s = SendAndWait(parent, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS,
                                   [](PIO_STACK_LOCATION l) { l->Parameters.QueryDeviceRelations.Type = BusRelations; }, &information);
    auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(information);
    if (s < 0 || relations == nullptr) {
        if (relations != nullptr) ExFreePool(relations);
        return;
    }
    std::vector<PDEVICE_OBJECT> listed(relations->Objects, relations->Objects + relations->Count);
    ExFreePool(relations);
    // Children that dropped out of the answer go.
    for (std::size_t i = 0; i < m.nodes.size(); ++i) {
        Node& n = *m.nodes[i];
        if (n.parent != parentId || n.removed || std::find(listed.begin(), listed.end(), n.pdo) != listed.end()) continue;
        n.removed = true;
        if (n.started) SendAndWait(n.pdo, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, {});
        n.started = false;
        machine.DebugPrint(Line(n) + " removed\n");
    }
    for (PDEVICE_OBJECT child : listed) {
        if (child == nullptr) continue;
        const bool known = std::any_of(m.nodes.begin(), m.nodes.end(), [&](const auto& n) { return n->pdo == child && !n->removed; });
        if (!known) {
            auto node = std::make_unique<Node>();
            Node& n = *node;
            n.parent = parentId;
            n.pdo = child;
            const auto ids = QueryTexts(child, IRP_MN_QUERY_ID, BusQueryDeviceID, false);
            n.id = ids.empty() ? std::string("(unnamed)") : ids[0];
            n.hardwareIds = QueryTexts(child, IRP_MN_QUERY_ID, BusQueryHardwareIDs, true);
            const auto text = QueryTexts(child, IRP_MN_QUERY_DEVICE_TEXT, DeviceTextDescription, false);
            if (!text.empty()) n.description = text[0];
            auto caps = std::make_unique<DEVICE_CAPABILITIES>();
            std::memset(caps.get(), 0, sizeof *caps);
            caps->Size = sizeof(DEVICE_CAPABILITIES);
            caps->Version = 1;
            DEVICE_CAPABILITIES* c = caps.get();
            SendAndWait(child, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, [c](PIO_STACK_LOCATION l) { l->Parameters.DeviceCapabilities.Capabilities = c; });
            SendAndWait(child, IRP_MJ_PNP, IRP_MN_QUERY_PNP_DEVICE_STATE, {});
            if (child->DriverObject == &m.pci) {
                const auto* ext = static_cast<const PciExtension*>(child->DeviceExtension);
                n.pci = true;
                n.classCode = ClassCode(ext->bus, ext->slot);
            }
            n.service = ServiceFor(m, n);
            m.nodes.push_back(std::move(node));
            Start(machine, m, n);
        }
    }
    for (PDEVICE_OBJECT child : listed) {
        if (child != nullptr) ObDereferenceObject(child);
    }
}

void EnumerateLater(PVOID parameter) {
    auto* n = static_cast<Node*>(parameter);
    sim::Machine& machine = platform::kernel::TheMachine();
    Manager* m = machine.FindAttachment<Manager>();
    if (m == nullptr) return;
    TreeHold hold(*m);
    n->enumerationQueued = false;
    if (!n->started) return;
    Enumerate(machine, *m, n->pdo, n->id);
}

void BuildBus(Manager& m) {
    m.pci.Type = 4;
    m.pci.Size = sizeof(DRIVER_OBJECT);
    m.pci.DriverName = UNICODE_STRING{static_cast<USHORT>(m.pciName.size() * 2), static_cast<USHORT>(m.pciName.size() * 2),
                                      m.pciName.data()};
    m.pci.MajorFunction[IRP_MJ_PNP] = &PciDispatchPnp;
    m.pci.MajorFunction[IRP_MJ_POWER] = &PciDispatchPower;
    m.busDevice.Type = 3;
    m.busDevice.Size = sizeof(DEVICE_OBJECT);
    m.busDevice.DriverObject = &m.pci;
    m.busDevice.StackSize = 1;
    m.busDevice.DeviceType = FILE_DEVICE_BUS_EXTENDER;
    m.busDevice.DeviceExtension = &m.busExt;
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
                auto f = std::make_unique<PciFunction>();
                f->ext = PciExtension{false, bus, slot};
                f->id = DeviceId(ids[0], ids[1]);
                f->pdo.Type = 3;
                f->pdo.Size = sizeof(DEVICE_OBJECT);
                f->pdo.DriverObject = &m.pci;
                f->pdo.StackSize = 1;
                f->pdo.DeviceType = FILE_DEVICE_BUS_EXTENDER;
                f->pdo.DeviceExtension = &f->ext;
                m.functions.push_back(std::move(f));
            }
        }
    nextBus:;
    }
}

// The PCI bus's upper filters: each loaded and its add-device called with the bus's device.
void AddUpperFilters(sim::Machine& machine, Manager& m, const platform::Registry& registry) {
    const auto filters = registry.GetMultiString(EnumKey(kPciBusId), "UpperFilters");
    if (!filters) return;
    for (const std::string& name : *filters) {
        if (name.empty()) continue;
        DRIVER_OBJECT* driver = LoadedDriverObject(machine, name);
        PDRIVER_ADD_DEVICE add = driver != nullptr ? driver->DriverExtension->AddDevice : nullptr;
        if (add == nullptr) {
            machine.DebugPrint("PnP: " + std::string(kPciBusId) + " upper filter " + name + " is not loaded\n");
            continue;
        }
        const NTSTATUS s = add(driver, &m.busDevice);
        if (s < 0) machine.DebugPrint("PnP: " + std::string(kPciBusId) + " upper filter " + name + " failed, status " + HexStatus(s) + "\n");
    }
}


// ---- The tree in the CE's snapshot -------------------------------------------------------------
//
// A joining CE takes the running CE's tree: its nodes, the stacks above each physical device
// object (the CE drivers' device objects, which the snapshot carries under the kernel's numbers)
// and, in those device objects, the places that point at a device of the tree or at a driver
// object, so that each stack of the joining CE is made of its own objects and its requests stay
// on its own machine. Every device is named, never carried by its address.

constexpr char kClonePart[] = "plug and play";
constexpr std::size_t kMaxNodes = 256;
constexpr std::size_t kMaxStack = 16;
constexpr std::size_t kMaxIds = 32;
constexpr std::size_t kMaxText = 512;
constexpr std::size_t kMaxResourceBytes = 64 * 1024;
constexpr std::size_t kMaxPointers = 4096;

// A device of the tree or a driver object, by name.
struct DeviceName {
    enum Kind : std::uint8_t { None = 0, Bus = 1, Function = 2, Kernel = 3, Driver = 4 } kind = None;
    std::uint32_t a = 0;  // Function: the bus; Kernel: the object's number; Driver: its load index
    std::uint32_t b = 0;  // Function: the slot
};

struct SavedNode {
    std::string parent, id, description, service;
    std::vector<std::string> hardwareIds;
    bool pci = false, started = false, removed = false;
    std::uint32_t classCode = 0;
    std::string raw, translated;
    DeviceName pdo;
    std::vector<DeviceName> stack;  // above the physical device object, bottom first
};
// A pointer in a carried device object: the holder's number, the offset in its block, what it
// points at and where in it.
struct SavedPointer {
    std::uint32_t holder = 0, offset = 0;
    DeviceName target;
    std::uint32_t targetOffset = 0;
};
struct SavedTree {
    bool built = false, busStarted = false;
    std::uint32_t busRelationsQueries = 0;
    std::vector<DeviceName> busStack;
    std::vector<SavedNode> nodes;
    std::vector<SavedPointer> pointers;
};

DeviceName NameDevice(sim::Machine& machine, const Manager& m, const void* p) {
    if (p == nullptr) return {};
    if (p == &m.busDevice) return {DeviceName::Bus, 0, 0};
    for (const auto& f : m.functions) {
        if (p == &f->pdo) return {DeviceName::Function, f->ext.bus, f->ext.slot};
    }
    for (std::size_t i = 0; i < machine.LoadedDriverCount(); ++i) {
        if (p == machine.LoadedDriverObject(i)) return {DeviceName::Driver, static_cast<std::uint32_t>(i), 0};
    }
    platform::clone::Ref ref;
    if (platform::clone::Name(machine, p, &ref) && ref.kind == platform::clone::Ref::Kernel && ref.offset == 0) {
        return {DeviceName::Kernel, ref.driver, 0};
    }
    return {};
}

void* ResolveDevice(sim::Machine& machine, const Manager& m, const DeviceName& n) {
    switch (n.kind) {
    case DeviceName::Bus: return const_cast<DEVICE_OBJECT*>(&m.busDevice);
    case DeviceName::Function:
        for (const auto& f : m.functions) {
            if (f->ext.bus == n.a && f->ext.slot == n.b) return &f->pdo;
        }
        return nullptr;
    case DeviceName::Kernel: return platform::clone::Resolve(machine, platform::clone::Ref{platform::clone::Ref::Kernel, n.a, 0});
    case DeviceName::Driver: return n.a < machine.LoadedDriverCount() ? machine.LoadedDriverObject(n.a) : nullptr;
    default: return nullptr;
    }
}

// The bytes a named object spans: a kernel-owned device object with its extension, the
// manager's own device objects, a driver object.
std::size_t SpanOf(const DeviceName& n, const void* p) {
    if (p == nullptr) return 0;
    if (n.kind == DeviceName::Kernel) return static_cast<const DEVICE_OBJECT*>(p)->Size;
    if (n.kind == DeviceName::Driver) return sizeof(DRIVER_OBJECT);
    return sizeof(DEVICE_OBJECT);
}

void WriteName(platform::clone::PartWriter& w, const DeviceName& n) {
    w.U8(n.kind);
    w.U32(n.a);
    w.U32(n.b);
}
bool ReadName(platform::clone::PartReader& r, DeviceName& n) {
    std::uint8_t kind = 0;
    if (!r.U8(kind) || !r.U32(n.a) || !r.U32(n.b) || kind > DeviceName::Driver) return false;
    n.kind = static_cast<DeviceName::Kind>(kind);
    return true;
}
void WriteNames(platform::clone::PartWriter& w, const std::vector<DeviceName>& names) {
    w.U32(static_cast<std::uint32_t>(names.size()));
    for (const DeviceName& n : names) WriteName(w, n);
}
bool ReadNames(platform::clone::PartReader& r, std::vector<DeviceName>& names, std::size_t limit) {
    std::uint32_t count = 0;
    if (!r.U32(count) || count > limit) return false;
    names.resize(count);
    for (DeviceName& n : names) {
        if (!ReadName(r, n)) return false;
    }
    return true;
}

// The devices attached above `pdo`, bottom first.
std::vector<const DEVICE_OBJECT*> StackAbove(const DEVICE_OBJECT* pdo) {
    std::vector<const DEVICE_OBJECT*> out;
    for (const DEVICE_OBJECT* d = pdo != nullptr ? pdo->AttachedDevice : nullptr; d != nullptr && out.size() < kMaxStack; d = d->AttachedDevice) {
        out.push_back(d);
    }
    return out;
}

std::vector<std::uint8_t> SaveTree(sim::Machine& machine) {
    platform::clone::PartWriter w;
    const Manager* mp = machine.FindAttachment<Manager>();
    if (mp == nullptr) return w.Take();
    const Manager& m = *mp;
    w.U8(m.built ? 1 : 0);
    w.U8(m.busStarted ? 1 : 0);
    w.U32(m.busRelationsQueries);
    // Every device object of the tree the kernel owns for a CE driver: their pointers are looked at.
    std::vector<const DEVICE_OBJECT*> carried;
    auto nameStack = [&](const DEVICE_OBJECT* pdo) {
        std::vector<DeviceName> names;
        for (const DEVICE_OBJECT* d : StackAbove(pdo)) {
            names.push_back(NameDevice(machine, m, d));
            if (names.back().kind == DeviceName::Kernel) carried.push_back(d);
        }
        return names;
    };
    WriteNames(w, nameStack(&m.busDevice));
    const std::size_t nodes = std::min(m.nodes.size(), kMaxNodes);
    w.U32(static_cast<std::uint32_t>(nodes));
    for (std::size_t i = 0; i < nodes; ++i) {
        const Node& n = *m.nodes[i];
        w.Text(n.parent);
        w.Text(n.id);
        w.Text(n.description);
        w.Text(n.service);
        w.U32(static_cast<std::uint32_t>(std::min(n.hardwareIds.size(), kMaxIds)));
        for (std::size_t k = 0; k < n.hardwareIds.size() && k < kMaxIds; ++k) w.Text(n.hardwareIds[k]);
        w.U8(static_cast<std::uint8_t>((n.pci ? 1 : 0) | (n.started ? 2 : 0) | (n.removed ? 4 : 0)));
        w.U32(n.classCode);
        w.Text(std::string(n.raw.begin(), n.raw.end()));
        w.Text(std::string(n.translated.begin(), n.translated.end()));
        const DeviceName pdo = NameDevice(machine, m, n.pdo);
        WriteName(w, pdo);
        if (pdo.kind == DeviceName::Kernel) carried.push_back(n.pdo);
        WriteNames(w, nameStack(n.pdo));
    }
    // The pointers in the carried objects (past the device object's own fields, which the install
    // lays out anew) to any named object of the tree or a driver object.
    struct Target {
        const std::uint8_t* base;
        std::size_t bytes;
        DeviceName name;
    };
    std::vector<Target> targets;
    auto addTarget = [&](const void* p) {
        const DeviceName name = NameDevice(machine, m, p);
        if (name.kind != DeviceName::None) targets.push_back({static_cast<const std::uint8_t*>(p), SpanOf(name, p), name});
    };
    addTarget(&m.busDevice);
    for (const auto& f : m.functions) addTarget(&f->pdo);
    for (const DEVICE_OBJECT* d : carried) addTarget(d);
    for (std::size_t i = 0; i < machine.LoadedDriverCount(); ++i) addTarget(machine.LoadedDriverObject(i));
    std::vector<SavedPointer> pointers;
    std::sort(carried.begin(), carried.end());
    carried.erase(std::unique(carried.begin(), carried.end()), carried.end());
    for (const DEVICE_OBJECT* d : carried) {
        const DeviceName holder = NameDevice(machine, m, d);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(d);
        for (std::size_t at = sizeof(DEVICE_OBJECT); at + sizeof(void*) <= d->Size && pointers.size() < kMaxPointers; at += sizeof(void*)) {
            std::uintptr_t word = 0;
            std::memcpy(&word, bytes + at, sizeof word);
            for (const Target& t : targets) {
                const auto base = reinterpret_cast<std::uintptr_t>(t.base);
                if (word < base || word >= base + t.bytes) continue;
                pointers.push_back({holder.a, static_cast<std::uint32_t>(at), t.name, static_cast<std::uint32_t>(word - base)});
                break;
            }
        }
    }
    w.U32(static_cast<std::uint32_t>(pointers.size()));
    for (const SavedPointer& p : pointers) {
        w.U32(p.holder);
        w.U32(p.offset);
        WriteName(w, p.target);
        w.U32(p.targetOffset);
    }
    return w.Take();
}

bool ParseTree(const std::vector<std::uint8_t>& bytes, SavedTree& out) {
    platform::clone::PartReader r(bytes);
    if (bytes.empty()) return true;  // the running CE had no tree
    std::uint8_t built = 0, busStarted = 0;
    if (!r.U8(built) || !r.U8(busStarted) || !r.U32(out.busRelationsQueries)) return false;
    out.built = built != 0;
    out.busStarted = busStarted != 0;
    if (!ReadNames(r, out.busStack, kMaxStack)) return false;
    std::uint32_t count = 0;
    if (!r.U32(count) || count > kMaxNodes) return false;
    out.nodes.resize(count);
    for (SavedNode& n : out.nodes) {
        std::uint32_t ids = 0;
        if (!r.Text(n.parent, kMaxText) || !r.Text(n.id, kMaxText) || !r.Text(n.description, kMaxText) || !r.Text(n.service, kMaxText) ||
            !r.U32(ids) || ids > kMaxIds) {
            return false;
        }
        n.hardwareIds.resize(ids);
        for (std::string& id : n.hardwareIds) {
            if (!r.Text(id, kMaxText)) return false;
        }
        std::uint8_t flags = 0;
        if (!r.U8(flags) || !r.U32(n.classCode) || !r.Text(n.raw, kMaxResourceBytes) || !r.Text(n.translated, kMaxResourceBytes) ||
            !ReadName(r, n.pdo) || !ReadNames(r, n.stack, kMaxStack)) {
            return false;
        }
        n.pci = (flags & 1) != 0;
        n.started = (flags & 2) != 0;
        n.removed = (flags & 4) != 0;
    }
    if (!r.U32(count) || count > kMaxPointers) return false;
    out.pointers.resize(count);
    for (SavedPointer& p : out.pointers) {
        if (!r.U32(p.holder) || !r.U32(p.offset) || !ReadName(r, p.target) || !r.U32(p.targetOffset)) return false;
    }
    return r.AtEnd();
}

// Links `names` above `pdo`, bottom first: the stack as it stood on the running CE.
void LinkStack(sim::Machine& machine, const Manager& m, DEVICE_OBJECT* pdo, const std::vector<DeviceName>& names) {
    DEVICE_OBJECT* below = pdo;
    for (const DeviceName& n : names) {
        auto* d = static_cast<DEVICE_OBJECT*>(ResolveDevice(machine, m, n));
        if (d == nullptr || n.kind != DeviceName::Kernel) break;  // a device the joining CE lacks ends the stack there
        below->AttachedDevice = d;
        below = d;
    }
    below->AttachedDevice = nullptr;
}

void InstallTree(sim::Machine& machine, const std::vector<std::uint8_t>& bytes) {
    SavedTree t;
    if (!ParseTree(bytes, t) || !t.built) return;  // checked whole before the install began
    Manager& m = ManagerOf(machine);
    if (m.built) return;
    m.built = true;
    m.treeLock = std::make_unique<KEVENT>();
    KeInitializeEvent(m.treeLock.get(), SynchronizationEvent, TRUE);
    BuildBus(m);
    m.busStarted = t.busStarted;
    m.busRelationsQueries = t.busRelationsQueries;
    LinkStack(machine, m, &m.busDevice, t.busStack);
    for (const SavedNode& s : t.nodes) {
        auto node = std::make_unique<Node>();
        Node& n = *node;
        n.parent = s.parent;
        n.id = s.id;
        n.description = s.description;
        n.hardwareIds = s.hardwareIds;
        n.service = s.service;
        n.pci = s.pci;
        n.classCode = s.classCode;
        n.started = s.started;
        n.removed = s.removed;
        n.raw.assign(s.raw.begin(), s.raw.end());
        n.translated.assign(s.translated.begin(), s.translated.end());
        n.pdo = static_cast<PDEVICE_OBJECT>(ResolveDevice(machine, m, s.pdo));
        if (n.pdo == nullptr || s.pdo.kind == DeviceName::Driver) {
            // Its physical device object is not here: the node is gone on the joining CE.
            n.pdo = nullptr;
            n.started = false;
            n.removed = true;
        } else {
            LinkStack(machine, m, n.pdo, s.stack);
        }
        m.nodes.push_back(std::move(node));
    }
    // The carried device objects' pointers now name the joining CE's own objects.
    for (const SavedPointer& p : t.pointers) {
        auto* holder = static_cast<std::uint8_t*>(platform::clone::Resolve(machine, platform::clone::Ref{platform::clone::Ref::Kernel, p.holder, 0}));
        void* target = ResolveDevice(machine, m, p.target);
        if (holder == nullptr || target == nullptr) continue;
        const std::size_t holderBytes = reinterpret_cast<DEVICE_OBJECT*>(holder)->Size;
        if (p.offset < sizeof(DEVICE_OBJECT) || p.offset > holderBytes || holderBytes - p.offset < sizeof(void*) ||
            p.targetOffset >= SpanOf(p.target, target)) {
            continue;
        }
        void* value = static_cast<std::uint8_t*>(target) + p.targetOffset;
        std::memcpy(holder + p.offset, &value, sizeof value);
    }
    const bool anyStarted = std::any_of(m.nodes.begin(), m.nodes.end(), [](const auto& n) { return n->started; });
    if (anyStarted && !machine.shutdownNotify) platform::kernel::UseShutdownNotifications(machine);
}

std::uint64_t HashTree(sim::Machine& machine) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 0x100000001B3ull; };
    const Manager* m = machine.FindAttachment<Manager>();
    if (m == nullptr) return h;
    mix(m->built);
    mix(m->busStarted);
    for (const auto& n : m->nodes) {
        for (char c : n->id) mix(static_cast<unsigned char>(c));
        mix((n->started ? 1 : 0) | (n->removed ? 2 : 0));
        mix(StackAbove(n->pdo).size());
    }
    return h;
}

Manager& ManagerOf(sim::Machine& machine) {
    Manager& m = machine.Attach<Manager>();
    if (m.machine != nullptr || machine.physicalMemory() == nullptr) return m;
    m.machine = &machine;
    platform::clone::Part part;
    part.save = [&machine] { return SaveTree(machine); };
    part.install = [&machine](const std::vector<std::uint8_t>& bytes) { InstallTree(machine, bytes); };
    part.hash = [&machine] { return HashTree(machine); };
    part.accepts = [&machine](const std::vector<std::uint8_t>& bytes) {
        SavedTree t;
        const Manager* own = machine.FindAttachment<Manager>();
        return ParseTree(bytes, t) && (own == nullptr || !own->built);
    };
    platform::clone::AddPart(machine, kClonePart, std::move(part));
    return m;
}

Manager::~Manager() {
    if (machine != nullptr) platform::clone::RemovePart(*machine, kClonePart);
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
    Manager& m = ManagerOf(machine);
    if (m.built) return 0;  // once a boot
    m.built = true;
    m.registry = &registry;
    m.treeLock = std::make_unique<KEVENT>();
    KeInitializeEvent(m.treeLock.get(), SynchronizationEvent, TRUE);
    TreeHold hold(m);
    BuildBus(m);
    AddUpperFilters(machine, m, registry);
    const NTSTATUS s = SendAndWait(&m.busDevice, IRP_MJ_PNP, IRP_MN_START_DEVICE, {});
    if (s < 0) {
        machine.DebugPrint("PnP: " + std::string(kPciBusId) + " failed to start, status " + HexStatus(s) + "\n");
        return 0;
    }
    m.busStarted = true;
    Enumerate(machine, m, &m.busDevice, kPciBusId);
    ULONG started = 0;
    for (const auto& n : m.nodes) started += n->started ? 1 : 0;
    if (started != 0 && !machine.shutdownNotify) platform::kernel::UseShutdownNotifications(machine);
    return started;
}

void PnpPrepareJoin(sim::Machine& machine, const platform::Registry& registry) {
    Manager& m = ManagerOf(machine);
    if (!m.built) m.registry = &registry;
}

void PnpShutdown(sim::Machine& machine) {
    Manager* m = machine.FindAttachment<Manager>();
    if (m == nullptr || !m->treeLock) return;
    TreeHold hold(*m);
    auto shutdown = [&machine](PDEVICE_OBJECT pdo, const std::string& id) {
        const NTSTATUS s = SendAndWait(pdo, IRP_MJ_POWER, IRP_MN_SET_POWER, [](PIO_STACK_LOCATION l) {
            l->Parameters.Power.Type = SystemPowerState;
            l->Parameters.Power.State.SystemState = PowerSystemShutdown;
            l->Parameters.Power.ShutdownType = PowerActionShutdown;
        });
        if (s < 0) machine.DebugPrint("PnP: " + id + " refused the shutdown power state, status " + HexStatus(s) + "\n");
    };
    for (std::size_t i = m->nodes.size(); i-- > 0;) {
        if (m->nodes[i]->started) shutdown(m->nodes[i]->pdo, m->nodes[i]->id);
    }
    if (m->busStarted) shutdown(&m->busDevice, kPciBusId);
}

bool Started(sim::Machine& machine, const std::string& deviceId) {
    const Manager* m = machine.FindAttachment<Manager>();
    if (m == nullptr) return false;
    return std::any_of(m->nodes.begin(), m->nodes.end(), [&](const auto& n) { return n->id == deviceId && n->started; });
}

NTSTATUS SendRequest(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& fill,
                     ULONG_PTR* information) {
    return SendAndWait(pdo, major, minor, fill, information);
}

PDEVICE_OBJECT PhysicalDevice(sim::Machine& machine, const std::string& deviceId) {
    Manager* m = machine.FindAttachment<Manager>();
    if (m == nullptr) return nullptr;
    if (deviceId == kPciBusId) return &m->busDevice;
    for (auto& n : m->nodes) {
        if (n->id == deviceId && !n->removed) return n->pdo;
    }
    // A function the bus filter hid has no node; it is still the bus's.
    for (auto& f : m->functions) {
        if (f->id == deviceId) return &f->pdo;
    }
    return nullptr;
}

std::vector<std::string> Children(sim::Machine& machine, const std::string& parentId) {
    std::vector<std::string> out;
    if (const Manager* m = machine.FindAttachment<Manager>(); m != nullptr) {
        for (const auto& n : m->nodes) {
            if (n->parent == parentId && !n->removed) out.push_back(n->id);
        }
    }
    return out;
}

bool AnyStarted(sim::Machine& machine) {
    const Manager* m = machine.FindAttachment<Manager>();
    if (m == nullptr) return false;
    return std::any_of(m->nodes.begin(), m->nodes.end(), [](const auto& n) { return n->started; });
}

ULONG BusRelationsQueries(sim::Machine& machine) {
    const Manager* m = machine.FindAttachment<Manager>();
    return m != nullptr ? m->busRelationsQueries : 0;
}

}  // namespace platform::pnp

void IoInvalidateDeviceRelations(PDEVICE_OBJECT deviceObject, DEVICE_RELATION_TYPE type) {
    using namespace platform::pnp;
    if (type != BusRelations) return;
    auto* m = platform::kernel::TheMachine().FindAttachment<Manager>();
    if (m == nullptr) return;
    // A device still in its start is asked once the start completes (Start does); a started one
    // is asked again from a worker thread.
    for (std::size_t i = 0; i < m->nodes.size(); ++i) {
        Node& n = *m->nodes[i];
        if (n.pdo != deviceObject || !n.started || n.enumerationQueued) continue;
        n.enumerationQueued = true;
        ExInitializeWorkItem(&n.work, &EnumerateLater, &n);
        ExQueueWorkItem(&n.work, DelayedWorkQueue);
    }
}
