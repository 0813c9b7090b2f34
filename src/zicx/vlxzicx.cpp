// The ZIC transport's start: parameters, memory, finding the card, bringing the adapter up,
// connecting the interrupt and registering with IOPX.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/nt/dbg.h"
#include "platform/nt/registry.h"
#include "platform/nt/rtl.h"
#include "platform/zic/card.h"
#include "src/mon/vlxmon.h"
#include "src/zicx/zicx.h"

namespace {

constexpr ULONG kDeviceType = 0x21;
constexpr USHORT kVendorId = 0x7A5C;
constexpr USHORT kDeviceId = 3;
// The scan includes this bus, so FindCard tries numbers 0 to 16, seventeen in all.
constexpr ULONG kHighestBus = 16;

// Start-failure words.
constexpr ULONG kFailDevice = 18, kFailParameters = 19, kFailSlot = 21, kFailNoCard = 23, kFailMapping = 24,
                kFailTranslation = 25, kFailConnect = 26, kFailCardInfo = 27, kFailFeatures = 28, kFailInit = 29,
                kFailInterruptLevel = 30, kFailTimeouts = 22, kFailElement = 15, kFailRegistration = 20;

// Here `count` is the number of words that carry meaning, the failure word included: a failure
// with one detail passes 2, and the unused words go out as 0.
void StartFailure(ZicxState& z, ULONG count, ULONG w1, ULONG w2 = 0, ULONG w3 = 0) {
    ZicxPostEvent(z, static_cast<ULONG>(STATUS_ZICX_START_FAILED), count, w1, w2, w3);
}

// ---- Parameters ----

NTSTATUS StoreDword(PWSTR, ULONG valueType, PVOID valueData, ULONG valueLength, PVOID, PVOID entryContext) {
    // A value of another type is ignored: the variable keeps its default.
    if (valueType == REG_DWORD && valueLength >= sizeof(ULONG)) std::memcpy(entryContext, valueData, sizeof(ULONG));
    // Success is returned even for an ignored value, because RtlQueryRegistryValues stops at the
    // first routine that fails and the rows behind it would keep their defaults.
    return STATUS_SUCCESS;
}

// Turns the rows below into a registry query table and lets StoreDword write each value it finds
// straight into z.params. A value that is absent leaves the member's initializer in place, so the
// defaults are kept in ZicxParameters and not here.
NTSTATUS ReadParameters(ZicxState& z, PUNICODE_STRING registryPath) {
    ZicxParameters& p = z.params;
    struct Row {
        const WCHAR* name;
        void* variable;
    };
    // Each variable must be exactly 32 bits wide, since StoreDword copies four bytes through an
    // untyped pointer. The signed timeouts fit this too: a stored 0xFFFFFFFF reads back as -1.
    const Row rows[] = {
        {u"GenSmallSize", &p.GenSmallSize}, {u"GenMediumSize", &p.GenMediumSize}, {u"GenLargeSize", &p.GenLargeSize},
        {u"GenSmallPool", &p.GenSmallPool}, {u"GenMediumPool", &p.GenMediumPool}, {u"GenLargePool", &p.GenLargePool},
        {u"EtherSmallSize", &p.EtherSmallSize}, {u"EtherMediumSize", &p.EtherMediumSize},
        {u"EtherLargeSize", &p.EtherLargeSize}, {u"EtherSmallPool", &p.EtherSmallPool},
        {u"EtherMediumPool", &p.EtherMediumPool}, {u"EtherLargePool", &p.EtherLargePool},
        {u"ScsiSmallSize", &p.ScsiSmallSize}, {u"ScsiMediumSize", &p.ScsiMediumSize},
        {u"ScsiLargeSize", &p.ScsiLargeSize}, {u"ScsiSmallPool", &p.ScsiSmallPool},
        {u"ScsiMediumPool", &p.ScsiMediumPool}, {u"ScsiLargePool", &p.ScsiLargePool},
        {u"MaxBytesPerDma", &p.MaxBytesPerDma}, {u"MaxMsgCount", &p.MaxMsgCount},
        {u"UnsentCreditThreshold", &p.UnsentCreditThreshold}, {u"MessageSequenceNumbers", &p.MessageSequenceNumbers},
        {u"PartialReceiveNotification", &p.PartialReceiveNotification}, {u"DmaListDescs", &p.DmaListDescs},
        {u"HeaderScanContextBlocks", &p.HeaderScanContextBlocks}, {u"DoubleBufferResources", &p.DoubleBufferResources},
        {u"MustSucceedBuffers", &p.MustSucceedBuffers}, {u"DynamicDmaDescs", &p.DynamicDmaDescs},
        {u"SyserrPoolSize", &p.SyserrPoolSize}, {u"PriorityPoolBuffers", &p.PriorityPoolBuffers},
        {u"ZicFeatures", &p.ZicFeatures}, {u"CreditReclaimTmo", &p.CreditReclaimTmo}, {u"InputTmo", &p.InputTmo},
        {u"CompareTmo", &p.CompareTmo}, {u"FreezeTmo", &p.FreezeTmo}, {u"AckTmo", &p.AckTmo}, {u"XoffTmo", &p.XoffTmo},
        {u"AbortDriver", &p.AbortDriver}, {u"InitialBreakpoint", &p.InitialBreakpoint}, {u"OrDebug", &p.OrDebug},
        {u"Debug", &p.Debug}, {u"Breakpoints", &p.Breakpoints},
    };
    constexpr std::size_t kRows = sizeof rows / sizeof rows[0];
    // The extra entry stays zero and ends the table: RtlQueryRegistryValues stops at an entry with
    // neither a routine nor a name.
    RTL_QUERY_REGISTRY_TABLE table[kRows + 1];
    std::memset(table, 0, sizeof table);
    for (std::size_t i = 0; i < kRows; ++i) {
        table[i].QueryRoutine = StoreDword;
        table[i].Name = const_cast<PWSTR>(rows[i].name);
        table[i].EntryContext = rows[i].variable;
        // With REG_NONE as the default type, a missing value is skipped without an error and
        // StoreDword is not called for it.
        table[i].DefaultType = REG_NONE;
    }
    // The path is built in a string of its own because a UNICODE_STRING need not end in a zero,
    // while the query takes a zero-terminated path. Length counts bytes, hence the division.
    std::u16string path;
    if (registryPath != nullptr && registryPath->Buffer != nullptr) {
        path.assign(registryPath->Buffer, registryPath->Length / sizeof(WCHAR));
    }
    path += u"\\Parameters";
    NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path.c_str(), table, nullptr, nullptr);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) status = STATUS_SUCCESS;  // no key: the defaults stand
    return status;
}

// Brings a count into its workable range, posting which value was changed, the value used and its default.
void Bound(ZicxState& z, ULONG* value, ULONG lowest, ULONG highest, ULONG which, ULONG defaultValue) {
    // The given value is kept so that an event goes out just when something changed. A MaxMsgCount
    // of 300 with the range 1 to 256 becomes 256 and posts the words 2, 256 and 8; a value of 1 or
    // 256 passes silently, as both ends are allowed.
    const ULONG given = *value;
    if (given < lowest) *value = lowest;
    if (given > highest) *value = highest;
    if (*value != given) ZicxPostEvent(z, static_cast<ULONG>(STATUS_ZICX_PARAMETER_ADJUSTED), 3, which, *value, defaultValue);
}

// Initialising a list head empties it, so this must run before the pools and resources are made
// and anything is put on these lists. Running it again later would lose the entries.
void InitializeWorkingState(ZicxState& z) {
    KeInitializeSpinLock(&z.receiveLock);
    KeInitializeSpinLock(&z.sendLock);
    KeInitializeSpinLock(&z.creditLock);
    KeInitializeSpinLock(&z.portLock);
    KeInitializeSpinLock(&z.syserrPoolLock);
    KeInitializeSpinLock(&z.syserrInterruptLock);
    KeInitializeSpinLock(&z.syserrDispatchLock);
    InitializeListHead(&z.deliveryQueue);
    InitializeListHead(&z.syserrPool);
    InitializeListHead(&z.syserrInterruptList);
    InitializeListHead(&z.syserrDispatchList);
    InitializeListHead(&z.freeSendPages);
    InitializeListHead(&z.freeReceiveLists);
    InitializeListHead(&z.freeScanContexts);
    InitializeListHead(&z.uncreditedPages);
    KeInitializeDpc(&z.shutdownDpc, ZicxShutdownDpc, &z);
    KeInitializeTimer(&z.portTimer);
    KeInitializeTimer(&z.creditTimer);
    // Both nodes start offline; the pairs name them 1 and 2 while the array counts from 0.
    z.ports[0] = PathStatePair{1, PATH_STATE_OFFLINE};
    z.ports[1] = PathStatePair{2, PATH_STATE_OFFLINE};
    // These four run well before BringUpAdapter connects the interrupt, so the queues and DPCs
    // they set up exist by the time ZicxInterruptService can first be called.
    ZicxInitializeReceive(z);
    ZicxInitializeSend(z);
    ZicxInitializePorts(z);
    ZicxInitializeCredit(z);
}

// ---- The card ----

ULONG TranslatePhysical(PVOID, PVOID virtualAddress) {
    // The adapter library gets a 32-bit address, so memory handed to the card has to lie below 4
    // GB physically.
    return static_cast<ULONG>(MmGetPhysicalAddress(virtualAddress).QuadPart);
}

// Works in three stages: probe the buses for the card, claim its slot's resources, then translate
// each resource into what BringUpAdapter needs (I/O base, vector, mapped memory). The first
// matching card wins. On failure it leaves what it has claimed or mapped recorded in z, for Unwind
// to give back.
NTSTATUS FindCard(ZicxState& z, PUNICODE_STRING registryPath) {
    bool found = false;
    for (ULONG bus = 0; bus <= kHighestBus && !found; ++bus) {
        for (ULONG device = 0; device < PCI_MAX_DEVICES; ++device) {
            PCI_SLOT_NUMBER slot{};
            // The function number stays 0, so just the first function of each device is looked at.
            slot.u.bits.DeviceNumber = device;
            UCHAR config[PCI_COMMON_HDR_LENGTH] = {};
            // HalGetBusData answers 0 when the bus does not exist, which ends this bus and goes on
            // with the next. An empty slot on a real bus answers with an invalid vendor id instead
            // and falls through to the comparison below.
            if (HalGetBusData(PCIConfiguration, bus, slot.u.AsULONG, config, sizeof config) == 0) break;  // no bus
            USHORT vendor, id;
            std::memcpy(&vendor, config + PCI_VENDOR_ID, 2);
            std::memcpy(&id, config + PCI_DEVICE_ID, 2);
            if (vendor != kVendorId || id != kDeviceId) continue;
            z.pciBus = bus;
            z.pciSlot = slot.u.AsULONG;
            found = true;
            // This leaves the device loop; `found` then ends the bus loop.
            break;
        }
    }
    if (!found) {
        StartFailure(z, 1, kFailNoCard);
        return STATUS_NO_SUCH_DEVICE;
    }

    PCM_RESOURCE_LIST list = nullptr;
    if (!NT_SUCCESS(HalAssignSlotResources(registryPath, nullptr, z.driverObject, z.deviceObject, PCIBus, z.pciBus,
                                           z.pciSlot, &list)) ||
        list == nullptr) {
        StartFailure(z, 1, kFailSlot);
        return STATUS_UNSUCCESSFUL;
    }
    // Set as soon as the claim succeeds, so that a failure from here on makes Unwind release the
    // slot.
    z.slotClaimed = true;
    NTSTATUS status = STATUS_SUCCESS;
    bool havePort = false, haveInterrupt = false, haveMemory = false;
    // A reference into `list`, valid until the ExFreePool below.
    const CM_PARTIAL_RESOURCE_LIST& partial = list->List[0].PartialResourceList;
    // A `break` inside a case leaves just the switch. It is the status in this condition that ends
    // the loop after a failure.
    for (ULONG i = 0; i < partial.Count && NT_SUCCESS(status); ++i) {
        const CM_PARTIAL_RESOURCE_DESCRIPTOR& d = partial.PartialDescriptors[i];
        switch (d.Type) {
        case CmResourceTypePort: {
            // HalTranslateBusAddress takes 1 for I/O space and 0 for memory space, and may write
            // back a different space.
            ULONG space = 1;
            PHYSICAL_ADDRESS translated;
            if (!HalTranslateBusAddress(PCIBus, z.pciBus, d.u.Port.Start, &space, &translated)) {
                StartFailure(z, 1, kFailTranslation);
                status = STATUS_UNSUCCESSFUL;
                break;
            }
            z.ioBase = static_cast<ULONG>(translated.QuadPart);
            havePort = true;
            break;
        }
        case CmResourceTypeInterrupt:
            // Turns the bus's own level and vector into the system vector, and fills in the IRQL
            // and processor affinity that IoConnectInterrupt needs later.
            z.vector = HalGetInterruptVector(PCIBus, z.pciBus, d.u.Interrupt.Level, d.u.Interrupt.Vector, &z.irql,
                                             &z.affinity);
            if (z.vector == 0) {
                StartFailure(z, 2, kFailInterruptLevel, z.pciBus);
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            haveInterrupt = true;
            break;
        case CmResourceTypeMemory: {
            ULONG space = 0;
            PHYSICAL_ADDRESS translated;
            if (!HalTranslateBusAddress(PCIBus, z.pciBus, d.u.Memory.Start, &space, &translated)) {
                StartFailure(z, 1, kFailTranslation);
                status = STATUS_UNSUCCESSFUL;
                break;
            }
            // The card backs the start of its range, and the library reaches no further.
            z.mappedLength = std::min<ULONG>(d.u.Memory.Length, platform::zic::kMemorySize);
            // Stored in z at once, together with its length, because Unwind must unmap with the
            // same length that was mapped here.
            z.mappedMemory = static_cast<PUCHAR>(MmMapIoSpace(translated, z.mappedLength, MmNonCached));
            if (z.mappedMemory == nullptr) {
                StartFailure(z, 1, kFailMapping);
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            haveMemory = true;
            break;
        }
        default:
            break;
        }
    }
    // HalAssignSlotResources allocated the list and leaves freeing it to the caller. It is freed
    // here on success and failure alike, as what is needed has been copied into z.
    ExFreePool(list);
    // The card needs a port, an interrupt and a memory range. The status is tested first so that a
    // failure already posted in the loop does not post a second event.
    if (NT_SUCCESS(status) && !(havePort && haveInterrupt && haveMemory)) {
        StartFailure(z, 1, kFailSlot);
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    return status;
}

// Negative values, among them the default of -1, become 0xFFFF; values from 0 to 0xFFFF pass
// unchanged.
USHORT TimeoutWord(LONG value) {
    if (value < 0) return 0xFFFF;
    return static_cast<USHORT>(value);
}

// Needs FindCard's I/O base, mapping and vector, and the memory made in step 9. The order matters:
// the adapter is initialised before the interrupt is connected, so the service routine does not
// meet an adapter that is not set up. Failures return without cleaning up; the caller unwinds.
NTSTATUS BringUpAdapter(ZicxState& z) {
    const ZicxParameters& p = z.params;
    // Packs two 16-bit words, the first in the low half: AckTmo 5 with CompareTmo -1 gives
    // 0xFFFF0005. The cast comes before the shift because a USHORT would be promoted to a signed
    // int, which 0xFFFF shifted by 16 overflows.
    const ULONG words12 = TimeoutWord(p.AckTmo) | static_cast<ULONG>(TimeoutWord(p.CompareTmo)) << 16;
    const ULONG words35 = TimeoutWord(p.FreezeTmo) | static_cast<ULONG>(TimeoutWord(p.InputTmo)) << 16;
    NTSTATUS status = ZicApiSetTimeouts(&z.adapter, words12, words35, TimeoutWord(p.XoffTmo));
    if (!NT_SUCCESS(status)) {
        StartFailure(z, 2, kFailTimeouts, static_cast<ULONG>(status));
        return STATUS_UNSUCCESSFUL;
    }

    ZIC_RECEIVE_QUEUE_MEMORY queues;
    queues.Queue1 = z.queueMemory[0];
    queues.Length1 = kZicxQueueBytes;
    queues.Queue2 = z.queueMemory[1];
    queues.Length2 = kZicxQueueBytes;
    status = ZicApiInitializeAdapter(&z.adapter, ZIC_ROLE_IOP, z.ioBase, z.mappedMemory, z.workBlock, kZicxWorkBlockBytes,
                                     &queues, TranslatePhysical, nullptr);
    if (!NT_SUCCESS(status)) {
        const ULONG s = static_cast<ULONG>(status);
        // These four codes are answered as an ordinary failed start. For other codes
        // ZicxInternalError does not return, so no start-failure event follows from here.
        if (s != 0xC7D00004 && s != 0xC7D00008 && s != 0xC7D0000F && s != 0xC7D00011) {
            ZicxInternalError(z, status, ZICX_SRC_START, __LINE__);
        }
        StartFailure(z, 2, kFailInit, s);
        return STATUS_UNSUCCESSFUL;
    }

    // The interrupt is connected as shareable, so the service routine may be called for another
    // device's interrupt as soon as this returns, before the card's own interrupts are enabled in
    // step 13.
    status = IoConnectInterrupt(&z.interrupt, ZicxInterruptService, &z, nullptr, z.vector, z.irql, z.irql, LevelSensitive,
                                TRUE, z.affinity, FALSE);
    if (!NT_SUCCESS(status)) {
        // Cleared so that Unwind does not disconnect an interrupt that was never connected.
        z.interrupt = nullptr;
        StartFailure(z, 2, kFailConnect, static_cast<ULONG>(status));
        return status;
    }

    status = ZicApiGetCardInformation(&z.adapter, z.cardInformation);
    if (!NT_SUCCESS(status)) {
        StartFailure(z, 2, kFailCardInfo, static_cast<ULONG>(status));
        return STATUS_UNSUCCESSFUL;
    }
    // The element id lies at bytes 24 to 27 of the card information. Register compares it with the
    // IOP's own id.
    std::memcpy(&z.cardElementId, z.cardInformation + 24, 4);

    ULONG features = p.ZicFeatures;
    if (p.PartialReceiveNotification != 0) features += ZIC_FEATURE_PARTIAL_RECEIVE;
    status = ZicApiEnableFeatures(&z.adapter, features);
    if (!NT_SUCCESS(status)) {
        StartFailure(z, 2, kFailFeatures, static_cast<ULONG>(status));
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// The offset and the stamp's size together must stay within the 68 bytes of cardInformation; the
// highest offset used is 60.
VersionStamp CardStamp(const ZicxState& z, ULONG offset) {
    VersionStamp stamp;
    VersionStamp::Decode(std::span<const std::uint8_t>(z.cardInformation + offset, VersionStamp::kSize), &stamp);
    return stamp;
}

// Runs last of the three card steps because the registration carries results of the earlier ones:
// the connected interrupt, its IRQL, the slot and the card information. A card whose element id
// differs from the IOP's is refused before anything is registered, and both ids are posted.
NTSTATUS Register(ZicxState& z) {
    const ULONG iopId = VlxScp_GetIopId();
    if (z.cardElementId != iopId) {
        StartFailure(z, 3, kFailElement, z.cardElementId, iopId);
        return STATUS_UNSUCCESSFUL;
    }
    ZicxFillServiceTable(z);

    TransportRegistration& r = z.registration;
    // Starts from a fresh value, so that fields not set below hold their defaults.
    r = TransportRegistration{};
    r.routingFlags = TRANSPORT_ROUTES_CE_NODES;
    r.transportKind = TRANSPORT_KIND_ZIC;
    r.version.elementId = z.cardElementId;
    r.version.componentId = kZicxComponentId;
    r.version.SetNameAscii("VlxZicx");
    r.version.version = kZicxFullVersion;
    r.send = ZicxSend;
    r.pathState = ZicxPathState;
    r.pathControl = ZicxPathControl;
    r.smRequest = ZicxSmRequest;
    r.release = ZicxReleaseReceiveBuffer;
    r.reallocateData1 = ZicxReallocateData1;
    r.reallocateData2 = ZicxReallocateData2;
    TransportPortInfo& port = r.ports[0];
    port.portKind = TRANSPORT_KIND_ZIC;
    // The device object serves as the adapter context, from which ZicxFromContext finds this state
    // again when a callback is made.
    port.adapterContext = z.deviceObject;
    port.irql = z.irql;
    port.interrupt = z.interrupt;
    port.portRole = PORT_ROLE_CES;
    port.nodes[0] = 1;
    port.nodes[1] = 2;
    // Points into z, so the table must be filled before registration and z must outlive it.
    port.serviceTable = &z.serviceTable;
    port.transportWords[0] = z.pciSlot;
    port.transportWords[1] = z.pciBus;
    std::memcpy(port.portName, z.cardInformation, sizeof port.portName);
    port.transportWord = 0;
    port.configuredIopId = z.cardElementId;
    // Module, FPGA, the adapter library, BIOS, microcode.
    port.cardVersions[0] = CardStamp(z, 28);
    // The table's order is not the card's: indexes 0 to 4 take the stamps at offsets 28, 52, 60,
    // 36 and 44.
    port.cardVersions[1] = CardStamp(z, 52);
    port.cardVersions[2] = CardStamp(z, 60);
    port.cardVersions[3] = CardStamp(z, 36);
    port.cardVersions[4] = CardStamp(z, 44);

    const NTSTATUS status = VlxIopx_RegisterTransportDriver(&r);
    if (!NT_SUCCESS(status)) {
        StartFailure(z, 2, kFailRegistration, static_cast<ULONG>(status));
        return STATUS_UNSUCCESSFUL;
    }
    z.registered = true;
    // Set after success alone, so the id is still 0 when one of the start failures above is
    // posted.
    z.eventElementId = iopId;
    return STATUS_SUCCESS;
}

// Gives back what steps 8 to 12 made, then the device object.
void Unwind(ZicxState& z) {
    // The interrupt goes first: once it is disconnected the service routine can no longer run
    // while the adapter, its mapping and its memory are taken away. Each step tests whether its
    // part was made, which lets Unwind be called from different points of the start.
    if (z.interrupt != nullptr) {
        IoDisconnectInterrupt(z.interrupt);
        z.interrupt = nullptr;
    }
    // z.adapter starts zeroed, so a start that failed before BringUpAdapter skips this.
    if (z.adapter.IoBase != 0) ZicApiReleaseAdapter(&z.adapter);
    if (z.mappedMemory != nullptr) {
        MmUnmapIoSpace(z.mappedMemory, z.mappedLength);
        z.mappedMemory = nullptr;
    }
    if (z.slotClaimed) {
        HalReleaseSlotResources(PCIBus, z.pciBus, z.pciSlot);
        z.slotClaimed = false;
    }
    // Comes after the adapter's release because the adapter was given the work block and the queue
    // memory that z holds.
    ZicxFreeResources(z);
    if (z.deviceObject != nullptr) {
        IoDeleteDevice(z.deviceObject);
        z.deviceObject = nullptr;
    }
}

}  // namespace

ZicxState* ZicxCurrent() {
    VlxZicx* driver = platform::CurrentDriver<VlxZicx>();
    return driver != nullptr ? &driver->state : nullptr;
}

ZicxState& ZicxFromContext(PVOID context) {
    auto* device = static_cast<PDEVICE_OBJECT>(context);
    // The extension holds a pointer to the state, not the state itself, hence the double
    // dereference. ZicxDriverEntry writes that pointer right after creating the device.
    return **static_cast<ZicxState**>(device->DeviceExtension);
}

NTSTATUS VlxZicx::DriverEntry(DRIVER_OBJECT* driverObject, PUNICODE_STRING registryPath) {
    return ZicxDriverEntry(state, driverObject, registryPath);
}

// Runs the start as numbered steps, each relying on the ones before: parameters size the pools,
// the pools and other memory go to the adapter, and the adapter's interrupt goes into the
// registration. From step 4 on, a failed step goes through Unwind and its error is returned. The
// card's interrupts are enabled at the very end, once IOPX has accepted the transport.
NTSTATUS ZicxDriverEntry(ZicxState& z, PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    // 1. Booted with NOVLX: the transport stays idle.
    if (VlxMon_CheckNoVlx()) return STATUS_SUCCESS;

    // 2.
    std::memset(z.trace, 0, sizeof z.trace);
    z.traceIndex = -1;
    z.timeIncrement = KeQueryTimeIncrement();
    z.startCounter = KeQueryPerformanceCounter(nullptr);
    z.driverObject = driverObject;

    // 3. The device object, the transport's handle towards the monitor.
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\VlxZicx");
    // The extension has room for just one pointer, since the state itself belongs to the VlxZicx
    // instance.
    NTSTATUS status = IoCreateDevice(driverObject, sizeof(ZicxState*), &name, kDeviceType, 0, TRUE, &z.deviceObject);
    if (!NT_SUCCESS(status)) {
        // Nothing else has been made yet, so this path returns without Unwind.
        z.deviceObject = nullptr;
        StartFailure(z, 2, kFailDevice, static_cast<ULONG>(status));
        return status;
    }
    *static_cast<ZicxState**>(z.deviceObject->DeviceExtension) = &z;

    // 4.
    status = ReadParameters(z, registryPath);
    if (!NT_SUCCESS(status)) {
        StartFailure(z, 2, kFailParameters, static_cast<ULONG>(status));
        Unwind(z);
        return status;
    }

    // 5. Counts that would divide by zero, overrun a receive list or leave a road waiting for
    // ever are brought into their workable range.
    ZicxParameters& p = z.params;
    // OrDebug adds bits without replacing any: Debug 1 with OrDebug 0x80000000 gives 0x80000001,
    // which also switches on the optional trace points.
    p.Debug |= p.OrDebug;
    if (p.InitialBreakpoint != 0) {
        DbgPrint("VLXZICX: initial breakpoint\n");
        DbgBreakPoint();
    }
    Bound(z, &p.MaxMsgCount, 1, 256, ZICX_ADJUSTED_MAX_MSG_COUNT, 8);
    // The range of 1 to 100 keeps the division for creditDivisor below away from zero and its
    // result at 1 or more.
    Bound(z, &p.UnsentCreditThreshold, 1, 100, ZICX_ADJUSTED_CREDIT_THRESHOLD, 25);
    // The upper limit is the largest ULONG, so in practice just a 0 is changed, to 1.
    Bound(z, &p.DmaListDescs, 1, 0xFFFFFFFF, ZICX_ADJUSTED_DMA_LIST_DESCS, 60);
    Bound(z, &p.DynamicDmaDescs, 1, 0xFFFFFFFF, ZICX_ADJUSTED_DYNAMIC_DMA_DESCS, 100);
    Bound(z, &p.DoubleBufferResources, 1, 0xFFFFFFFF, ZICX_ADJUSTED_DOUBLE_BUFFERS, 3);
    // Uses DmaListDescs after its adjustment, so it must stay below that call. Unlike Bound it
    // posts no event: with 10 descriptors, the default of 40 blocks quietly becomes 12.
    if (p.HeaderScanContextBlocks > p.DmaListDescs + 2) p.HeaderScanContextBlocks = p.DmaListDescs + 2;
    // Whole-number division: a threshold of 25 gives 4, 30 gives 3, and anything from 51 to 100
    // gives 1.
    z.creditDivisor = 100 / p.UnsentCreditThreshold;

    // 6.
    if (p.AbortDriver != 0) return STATUS_SUCCESS;

    // 7.
    InitializeWorkingState(z);

    // 8. A credited pool that cannot be had posts nothing.
    status = ZicxCreateCreditedPools(z);
    if (!NT_SUCCESS(status)) {
        Unwind(z);
        return status;
    }

    // 9.
    ULONG word = 0;
    status = ZicxCreateResources(z, &word);
    if (!NT_SUCCESS(status)) {
        // The event carries the failure word that ZicxCreateResources chose, while the caller gets
        // one general status for every such failure.
        StartFailure(z, 1, word);
        Unwind(z);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // 10 to 12.
    status = FindCard(z, registryPath);
    // Each step runs only if the one before succeeded, and posts its own start failure, so this
    // code just unwinds and passes the status on.
    if (NT_SUCCESS(status)) status = BringUpAdapter(z);
    if (NT_SUCCESS(status)) status = Register(z);
    if (!NT_SUCCESS(status)) {
        Unwind(z);
        return status;
    }

    // 13.
    ZicApiEnableInterrupts(&z.adapter, kZicxStartInterrupts);
    // The start mask 0x300037 does not contain this bit, 0x8. It is switched off explicitly
    // because it is meant to be on just while a send waits for it.
    ZicApiDisableInterrupts(&z.adapter, kZicxSendCompleteInterrupt);
    // Rounds up to whole pages: 10000 bytes give 3 pages, 12288 bytes, while 8192 stays 8192.
    const ULONGLONG pages = (z.contiguousBytes + kZicxPageBytes - 1) / kZicxPageBytes * kZicxPageBytes;
    ZicxTrace(z, 132, static_cast<ULONG>(z.contiguousBytes), static_cast<ULONG>(pages), static_cast<ULONG>(z.poolBytes));
    return STATUS_SUCCESS;
}
