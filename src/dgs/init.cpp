// VlxDgs's start: parameters and bindings, the device, the NDIS protocol, the frame pools, the
// bound adapters and the registration with IOPX's datagram relay; the event routine.
#include <cstring>

#include "include/ids.h"
#include "platform/nt/ex.h"
#include "platform/nt/registry.h"
#include "platform/nt/rtl.h"
#include "src/dgs/dgs.h"
#include "src/dgs/vlxdgs_driver.h"
#include "src/mon/vlxmon.h"

// Passed to the Eth_ calls that open, query, set and close a binding, and by DgsPostEvent to
// Eth_PostEvent, so they all act for the same driver.
const EthDriverIdentity kDgsIdentity = {kDgsComponentId, u"VlxDgs", 14, static_cast<ULONG>(STATUS_VLX_DGS_REQUEST_FAILED),
                                        DGS_SRC};

namespace {

constexpr char16_t kDefaultVendor[] = u"Datagram Service Adapter";

// State kept between BindRoutine's calls. `seen` counts the names offered and params->bindCount
// the names stored, so a name over the limit moves `seen` on but not the array index.
struct BindContext {
    DgsParameters* params;
    ULONG seen;
};

// RtlQueryRegistryValues splits the multi-string Bind and calls this once for each name, as
// REG_SZ. Each stored name is a copy that params owns until DgsOpenAdapter takes it or
// FreeBindNames frees it. An error returned from here ends the query.
NTSTATUS BindRoutine(PWSTR, ULONG type, PVOID data, ULONG lengthBytes, PVOID, PVOID entryContext) {
    auto* bind = static_cast<BindContext*>(entryContext);
    if (type != REG_SZ) return STATUS_SUCCESS;
    // A name over the limit is reported and skipped, and the start goes on with the earlier ones.
    // With a limit of five, the sixth name finds `seen` at 5, posts one event and leaves bindCount
    // at 5.
    if (bind->seen++ >= static_cast<ULONG>(kDgsMaxBindNames)) {
        DgsPostEvent(static_cast<ULONG>(STATUS_VLX_DGS_NO_ADAPTER), 0, nullptr);
        return STATUS_SUCCESS;
    }
    UNICODE_STRING name{};
    const NTSTATUS status = Eth_CopyBindName(data, lengthBytes, kDgsPoolTag, name);
    if (!NT_SUCCESS(status)) return status;
    DgsParameters* p = bind->params;
    p->bindNames[p->bindCount++] = name;
    return STATUS_SUCCESS;
}

void FreeName(UNICODE_STRING& name) { Eth_FreeName(name, kDgsPoolTag); }

// Walks the whole array, not just bindCount entries, so it also meets empty strings: entries never
// filled, and those whose name has moved to an adapter.
void FreeBindNames(DgsParameters* params) {
    for (UNICODE_STRING& name : params->bindNames) FreeName(name);
}

// Zero means not set and takes the default without an event. Both bounds are allowed: with 1 to 30
// and a default of 5, 30 stays, while 31 is posted and becomes 5. The event goes out before the
// overwrite, so it carries the number found.
void CheckParameter(ULONG& value, ULONG defaultValue, ULONG low, ULONG high) {
    if (value == 0) {
        value = defaultValue;
    } else if (value < low || value > high) {
        DgsPostEvent(static_cast<ULONG>(STATUS_VLX_DGS_PARAMETER_OUT_OF_RANGE), 4, &value);
        value = defaultValue;
    }
}

// ---- NDIS completion handlers ----

DgsAdapter* AdapterOf(NDIS_HANDLE context) { return static_cast<DgsAdapter*>(context); }

void OpenComplete(NDIS_HANDLE context, NDIS_STATUS status, NDIS_STATUS openError) {
    Eth_CompleteCall(AdapterOf(context)->binding, status == NDIS_STATUS_OPEN_FAILED ? openError : status);
}
void CloseComplete(NDIS_HANDLE context, NDIS_STATUS status) { Eth_CompleteCall(AdapterOf(context)->binding, status); }
void ResetComplete(NDIS_HANDLE context, NDIS_STATUS status) { Eth_CompleteCall(AdapterOf(context)->binding, status); }
void RequestComplete(NDIS_HANDLE context, PNDIS_REQUEST, NDIS_STATUS status) {
    Eth_CompleteCall(AdapterOf(context)->binding, status);
}

// ---- Adapters ----

void FreeAdapter(DgsAdapter* a) {
    FreeName(a->adapterName);
    ExFreePoolWithTag(a, kDgsPoolTag);
}

// Opens the adapter at Bind position `index`; false when it is left out (its events posted).
bool DgsOpenAdapter(DgsDriverContext* c, UNICODE_STRING* name, ULONG index) {
    auto* a = static_cast<DgsAdapter*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DgsAdapter), kDgsPoolTag));
    if (a == nullptr) {
        DgsPostEvent(static_cast<ULONG>(STATUS_VLX_NO_ADAPTER_MEMORY), 0, nullptr);
        return false;
    }
    // Gives the counters and reset state their start values and keeps vendorDescription terminated
    // when a shorter text is copied in. It has to come before the locks, lists and DPCs are set
    // up.
    std::memset(static_cast<void*>(a), 0, sizeof *a);
    a->context = c;
    // The name changes owner: the caller's entry is emptied next, so FreeAdapter and the
    // FreeBindNames in Release cannot both free the same buffer.
    a->adapterName = *name;
    *name = UNICODE_STRING{};
    a->index = index;
    KeInitializeSpinLock(&a->lock);
    KeInitializeSpinLock(&a->receiveLock);
    KeInitializeSpinLock(&a->retryLock);
    InitializeListHead(&a->receiveList);
    InitializeListHead(&a->retryList);
    KeInitializeDpc(&a->receiveDpc, DgsReceiveDpc, a);
    KeInitializeDpc(&a->retryDpc, DgsRetryDpc, a);

    NDIS_STATUS status = Eth_OpenBinding(kDgsIdentity, a->binding, c->protocol, a, &a->adapterName);
    if (status != NDIS_STATUS_SUCCESS) {
        DgsPostEvent(static_cast<ULONG>(STATUS_VLX_DGS_OPEN_FAILED), 4, &status);
        FreeAdapter(a);
        return false;
    }
    EthBinding& b = a->binding;
    // From here `ok` carries the result: the first failure skips the remaining steps, and a single
    // exit closes the binding and frees the adapter.
    bool ok = Eth_Query(kDgsIdentity, b, OID_802_3_CURRENT_ADDRESS, a->currentAddress, 6) == NDIS_STATUS_SUCCESS &&
              Eth_Query(kDgsIdentity, b, OID_802_3_PERMANENT_ADDRESS, a->permanentAddress, 6) == NDIS_STATUS_SUCCESS;
    ULONG lookahead = 0;
    ok = ok && Eth_Query(kDgsIdentity, b, OID_GEN_MAXIMUM_LOOKAHEAD, &lookahead, 4) == NDIS_STATUS_SUCCESS;
    if (ok) {
        // The most of each frame the adapter can indicate; a refusal leaves its own setting.
        Eth_Set(kDgsIdentity, b, OID_GEN_CURRENT_LOOKAHEAD, &lookahead, 4);
        ok = Eth_Query(kDgsIdentity, b, OID_GEN_CURRENT_LOOKAHEAD, &lookahead, 4) == NDIS_STATUS_SUCCESS;
    }
    // DgsReceive reads the whole datagram header from the lookahead before it asks for a transfer,
    // so an adapter that shows less is left out. A setting of 43, for example, is refused and
    // becomes the event's data.
    if (ok && lookahead < kDgsMinimumLookahead) {
        DgsPostEvent(static_cast<ULONG>(STATUS_VLX_DGS_LOOKAHEAD_TOO_SMALL), 4, &lookahead);
        ok = false;
    }
    if (ok) {
        char vendor[kDgsVendorChars] = {};
        UINT written = 0;
        // One byte less than the array is offered, so the text stays zero-terminated. A failed
        // query is not fatal; the default text takes its place.
        if (Eth_Query(kDgsIdentity, b, OID_GEN_VENDOR_DESCRIPTION, vendor, sizeof vendor - 1, &written) ==
            NDIS_STATUS_SUCCESS) {
            for (UINT i = 0; i < written && i < kDgsVendorChars - 1 && vendor[i] != 0; ++i) {
                a->vendorDescription[i] = static_cast<UCHAR>(vendor[i]);
            }
        } else {
            std::memcpy(a->vendorDescription, kDefaultVendor, sizeof kDefaultVendor);
        }
        ok = Eth_Query(kDgsIdentity, b, OID_GEN_MAC_OPTIONS, &a->macOptions, 4) == NDIS_STATUS_SUCCESS;
    }
    if (ok) {
        UCHAR group[6];
        std::memcpy(group, kDgsGroupAddress, 6);
        ok = Eth_Set(kDgsIdentity, b, OID_802_3_MULTICAST_LIST, group, 6) == NDIS_STATUS_SUCCESS;
    }
    if (ok) {
        // The filter is what lets group frames in, so it is set last: DgsReceive may run at once
        // and needs the adapter's context, lists and options in place.
        ULONG filter = NDIS_PACKET_TYPE_MULTICAST;
        ok = Eth_Set(kDgsIdentity, b, OID_GEN_CURRENT_PACKET_FILTER, &filter, 4) == NDIS_STATUS_SUCCESS;
    }
    if (!ok) {
        Eth_CloseBinding(kDgsIdentity, b);
        FreeAdapter(a);
        return false;
    }
    // Linked at the head, and only once fully set up, so DgsSendDatagram visits the adapters in
    // reverse Bind order: with positions 1 and 2 open, 2 comes first.
    a->next = c->adapters;
    c->adapters = a;
    return true;
}

// ---- Pools ----

void FreeFrames(LIST_ENTRY* list, UINT memoryBytes) {
    while (!IsListEmpty(list)) {
        PNDIS_PACKET packet = DgsPacketOf(RemoveHeadList(list));
        PNDIS_BUFFER buffer = nullptr;
        NdisUnchainBufferAtFront(packet, &buffer);
        if (buffer != nullptr) {
            // The size comes from the caller because NdisAdjustBufferLength may have shortened the
            // buffer's own length. The memory goes first, as its address is read from the
            // descriptor freed next.
            NdisFreeMemory(buffer->VirtualAddress, memoryBytes, 0);
            NdisFreeBuffer(buffer);
        }
        NdisFreePacket(packet);
    }
}

// Frames go back before the pools they came from. This can run twice in one failed start, from
// AllocatePools and then from Release, so it leaves empty lists, zero counts and null handles
// behind.
void FreePools(DgsDriverContext* c) {
    FreeFrames(&c->sendFree, kDgsSendBufferBytes);
    FreeFrames(&c->receiveFree, kDgsReceiveBufferBytes);
    c->sendFreeCount = c->receiveFreeCount = 0;
    if (c->sendPool != nullptr) NdisFreePacketPool(c->sendPool);
    if (c->receivePool != nullptr) NdisFreePacketPool(c->receivePool);
    if (c->bufferPool != nullptr) NdisFreeBufferPool(c->bufferPool);
    c->sendPool = c->receivePool = c->bufferPool = nullptr;
}

// Builds one frame from a packet, its memory and a buffer descriptor; a failure frees what this
// call had made. The list link lies in the packet's reserved area, which is why that area is
// zeroed before the insertion and not after it.
bool AddFrame(DgsDriverContext* c, NDIS_HANDLE pool, UINT bytes, LIST_ENTRY* list, NDIS_STATUS* failed) {
    PNDIS_PACKET packet = nullptr;
    NdisAllocatePacket(failed, &packet, pool);
    if (*failed != NDIS_STATUS_SUCCESS) return false;
    PVOID memory = nullptr;
    if (NdisAllocateMemory(&memory, bytes, 0, NDIS_PHYSICAL_ADDRESS_CONST(~0u, -1)) != NDIS_STATUS_SUCCESS) {
        NdisFreePacket(packet);
        *failed = NDIS_STATUS_SUCCESS;  // a memory failure: reported without a status
        return false;
    }
    PNDIS_BUFFER buffer = nullptr;
    NdisAllocateBuffer(failed, &buffer, c->bufferPool, memory, bytes);
    if (*failed != NDIS_STATUS_SUCCESS) {
        NdisFreeMemory(memory, bytes, 0);
        NdisFreePacket(packet);
        return false;
    }
    NdisChainBufferAtFront(packet, buffer);
    std::memset(DgsReservedOf(packet), 0, sizeof(DgsFrameReserved));
    InsertTailList(list, &DgsReservedOf(packet)->link);
    return true;
}

// A failed step turns `ok` false, which skips everything after it up to the common cleanup. Both
// directions share the buffer pool: 40 send and 40 receive frames need 80 descriptors.
NTSTATUS AllocatePools(DgsDriverContext* c) {
    NDIS_STATUS status;
    bool ok = true;
    NdisAllocatePacketPool(&status, &c->sendPool, c->sendFramesTotal, sizeof(DgsFrameReserved));
    ok = status == NDIS_STATUS_SUCCESS;
    if (ok) {
        NdisAllocatePacketPool(&status, &c->receivePool, c->receiveFramesTotal, sizeof(DgsFrameReserved));
        ok = status == NDIS_STATUS_SUCCESS;
    }
    if (ok) {
        NdisAllocateBufferPool(&status, &c->bufferPool, c->sendFramesTotal + c->receiveFramesTotal);
        ok = status == NDIS_STATUS_SUCCESS;
    }
    for (ULONG i = 0; ok && i < c->sendFramesTotal; ++i) {
        ok = AddFrame(c, c->sendPool, kDgsSendBufferBytes, &c->sendFree, &status);
        if (ok) ++c->sendFreeCount;
    }
    for (ULONG i = 0; ok && i < c->receiveFramesTotal; ++i) {
        ok = AddFrame(c, c->receivePool, kDgsReceiveBufferBytes, &c->receiveFree, &status);
        if (ok) ++c->receiveFreeCount;
    }
    if (ok) return STATUS_SUCCESS;
    DgsPostEvent(static_cast<ULONG>(STATUS_VLX_NO_MEMORY), status != NDIS_STATUS_SUCCESS ? 4 : 0, &status);
    FreePools(c);
    return STATUS_INSUFFICIENT_RESOURCES;
}

// Undoes a start from the protocol's registration on: adapters, pools, protocol, device.
void Release(DgsDriverContext* c) {
    // Bindings close before the pools go, since their handlers use the frames, and before the
    // protocol is deregistered. The device goes last of all, because `c` lies in its extension.
    while (c->adapters != nullptr) {
        DgsAdapter* a = c->adapters;
        c->adapters = a->next;
        Eth_CloseBinding(kDgsIdentity, a->binding);
        FreeAdapter(a);
    }
    c->openAdapters = 0;
    FreePools(c);
    if (c->protocol != nullptr) {
        NDIS_STATUS status;
        NdisDeregisterProtocol(&status, c->protocol);
        c->protocol = nullptr;
    }
    FreeBindNames(&c->params);
    IoDeleteDevice(c->device);
}

}  // namespace

NTSTATUS DgsPostEvent(ULONG code, ULONG dataBytes, const void* data) {
    return Eth_PostEvent(kDgsIdentity, code, dataBytes, data);
}

NTSTATUS DgsReadParameters(PUNICODE_STRING registryPath, DgsParameters* params) {
    std::memset(params, 0, sizeof *params);
    BindContext bind{params, 0};
    static const ULONG kZero = 0;
    // Rows 0 to 2 work in Linkage and rows 3 to 6 in Parameters, as a SUBKEY row moves the query
    // to its key. The eighth row stays zero and ends the table.
    RTL_QUERY_REGISTRY_TABLE table[8];
    std::memset(table, 0, sizeof table);
    table[0].Flags = RTL_QUERY_REGISTRY_SUBKEY;
    table[0].Name = const_cast<PWSTR>(u"Linkage");
    table[1].QueryRoutine = BindRoutine;
    table[1].Flags = RTL_QUERY_REGISTRY_REQUIRED;
    table[1].Name = const_cast<PWSTR>(u"Bind");
    table[1].EntryContext = &bind;
    bool linkageRead = false;
    table[2].QueryRoutine = Eth_LinkageReadRoutine;
    table[2].Flags = RTL_QUERY_REGISTRY_NOVALUE;
    table[2].EntryContext = &linkageRead;
    table[3].Flags = RTL_QUERY_REGISTRY_SUBKEY;
    table[3].Name = const_cast<PWSTR>(u"Parameters");
    const struct {
        const WCHAR* name;
        ULONG* variable;
    } values[] = {{u"MaxTransmitRetries", &params->MaxTransmitRetries},
                  {u"SendPacketPoolSize", &params->SendPacketPoolSize},
                  {u"ReceivePacketPoolSize", &params->ReceivePacketPoolSize}};
    for (std::size_t i = 0; i < std::size(values); ++i) {
        RTL_QUERY_REGISTRY_TABLE& row = table[4 + i];
        row.Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
        row.Name = const_cast<PWSTR>(values[i].name);
        row.EntryContext = values[i].variable;
        // The high byte is the type that TYPECHECK demands of the stored value, the low part the
        // type of the default. DIRECT writes straight into the ULONG, so a value of another type
        // must be refused.
        row.DefaultType = REG_DWORD | (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT);
        row.DefaultData = const_cast<ULONG*>(&kZero);
        row.DefaultLength = 4;
    }
    const std::u16string path(platform::UnicodeView(registryPath));
    NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path.c_str(), table, nullptr, nullptr);
    // The same status can mean a missing Bind or a missing Parameters key. A missing Bind stops
    // the query before row 2 can set linkageRead; a missing Parameters key does not, and the
    // values, still zero, take their defaults below.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND && linkageRead) status = STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) {
        DgsPostEvent(static_cast<ULONG>(STATUS_VLX_DGS_PARAMETER_QUERY_FAILED), 4, &status);
        FreeBindNames(params);
        return status;
    }
    CheckParameter(params->MaxTransmitRetries, 5, 1, 30);
    CheckParameter(params->SendPacketPoolSize, 8, 8, 32);
    CheckParameter(params->ReceivePacketPoolSize, 8, 8, 32);
    return STATUS_SUCCESS;
}

NTSTATUS DgsDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    DgsParameters params;
    NTSTATUS status = DgsReadParameters(registryPath, &params);
    if (!NT_SUCCESS(status)) return status;
    if (params.bindCount == 0) {
        DgsPostEvent(static_cast<ULONG>(STATUS_VLX_DGS_NO_ADAPTER), 0, nullptr);
        return STATUS_UNSUCCESSFUL;
    }

    UNICODE_STRING deviceName;
    RtlInitUnicodeString(&deviceName, u"\\Device\\VlxDgs");
    PDEVICE_OBJECT device = nullptr;
    status = IoCreateDevice(driverObject, sizeof(DgsDriverContext), &deviceName, kDgsDeviceType, 0, TRUE, &device);
    if (!NT_SUCCESS(status)) {
        DgsPostEvent(static_cast<ULONG>(STATUS_VLX_DEVICE_CREATE_FAILED), 4, &status);
        FreeBindNames(&params);
        return status;
    }
    auto* c = static_cast<DgsDriverContext*>(device->DeviceExtension);
    std::memset(static_cast<void*>(c), 0, sizeof *c);
    c->device = device;
    // The names now belong to c->params. The local copy holds the same pointers and must not be
    // freed, so later failures go through Release.
    c->params = params;
    c->ownIopId = VlxScp_GetIopId();
    c->systemNumber = VlxMon_GetSystemNumber();
    c->boundAdapters = params.bindCount;
    c->maxTransmitRetries = params.MaxTransmitRetries;
    // Sized by the names in Bind, not by the adapters that open: five names at 8 frames each give
    // 40, even if only two open.
    c->sendFramesTotal = params.SendPacketPoolSize * params.bindCount;
    c->receiveFramesTotal = params.ReceivePacketPoolSize * params.bindCount;
    // Both lists must be initialised before the first call of Release, which walks them even when
    // no pool was made.
    InitializeListHead(&c->sendFree);
    InitializeListHead(&c->receiveFree);
    KeInitializeSpinLock(&c->sendLock);
    KeInitializeSpinLock(&c->receiveLock);

    NDIS_PROTOCOL_CHARACTERISTICS chars{};
    chars.MajorNdisVersion = 4;
    chars.MinorNdisVersion = 0;
    chars.OpenAdapterCompleteHandler = OpenComplete;
    chars.CloseAdapterCompleteHandler = CloseComplete;
    chars.SendCompleteHandler = DgsSendComplete;
    chars.TransferDataCompleteHandler = DgsTransferDataComplete;
    chars.ResetCompleteHandler = ResetComplete;
    chars.RequestCompleteHandler = RequestComplete;
    chars.ReceiveHandler = DgsReceive;
    chars.ReceiveCompleteHandler = DgsReceiveComplete;
    chars.StatusHandler = DgsStatus;
    chars.StatusCompleteHandler = DgsStatusComplete;
    RtlInitUnicodeString(&chars.Name, u"VlxDgs");
    NDIS_STATUS ndis;
    NdisRegisterProtocol(&ndis, &c->protocol, &chars, sizeof chars);
    if (ndis != NDIS_STATUS_SUCCESS) {
        DgsPostEvent(static_cast<ULONG>(STATUS_VLX_DGS_PROTOCOL_REGISTRATION_FAILED), 4, &ndis);
        c->protocol = nullptr;
        Release(c);
        return STATUS_UNSUCCESSFUL;
    }
    // Pools come before adapters, because an adapter may indicate a frame as soon as its filter is
    // set.
    status = AllocatePools(c);
    if (!NT_SUCCESS(status)) {
        Release(c);
        return status;
    }
    for (ULONG i = 0; i < c->params.bindCount; ++i) {
        if (DgsOpenAdapter(c, &c->params.bindNames[i], i + 1)) ++c->openAdapters;
    }
    if (c->openAdapters == 0) {
        DgsPostEvent(static_cast<ULONG>(STATUS_VLX_DGS_NO_ADAPTER), 0, nullptr);
        Release(c);
        return STATUS_NO_SUCH_DEVICE;
    }

    DatagramDriverRegistration registration{};
    registration.driverKind = DATAGRAM_DRIVER_KIND_DGS;
    registration.driverContext = c;
    registration.version.elementId = c->ownIopId;
    registration.version.componentId = kDgsComponentId;
    registration.version.SetNameAscii("VlxDgs");
    registration.version.version = kDgsVersion;
    registration.smRequest = DgsVsmRequest;
    registration.entries[0] = DatagramEntry{1, c->ownIopId == ELEMENT_ID_IOP1 ? ELEMENT_ID_IOP2 : ELEMENT_ID_IOP1,
                                            DATAGRAM_MODE_BROADCAST, DgsSendDatagram};
    // Registered last, since the relay can call DgsSendDatagram and DgsVsmRequest with `c` from
    // here on.
    status = VlxIopx_RegisterDatagramDriver(&registration);
    if (!NT_SUCCESS(status)) {
        DgsPostEvent(static_cast<ULONG>(status), 0, nullptr);
        Release(c);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS VlxDgsDriver::DriverEntry(DRIVER_OBJECT* driverObject, PUNICODE_STRING registryPath) {
    driverObject_ = driverObject;
    return DgsDriverEntry(driverObject, registryPath);
}
