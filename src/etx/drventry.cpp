// VlxEtx's start: parameters and binding, the device, the NDIS protocol, the adapter, the frame
// pools and the registration with IOPX; the event routine and the shutdown handler.
#include <cstring>

#include "include/ids.h"
#include "platform/hal/hal.h"
#include "platform/nt/ex.h"
#include "platform/nt/ps.h"
#include "platform/nt/registry.h"
#include "platform/nt/rtl.h"
#include "src/etx/etx.h"
#include "src/etx/vlxetx_driver.h"
#include "src/mon/vlxmon.h"

// Brings the Ethernet transport into service and takes it down again if a step fails.
// EtxDriverEntry reads the registry, creates the device whose extension holds the shared
// EtxDriverContext, registers the protocol, opens the adapter, allocates frame pools and finally
// registers with IOPX. The order matters, because the adapter supplies the frame size for the
// pools and IOPX is given the open adapter. A failure after protocol registration goes through
// Unwind and then DeleteDevice, which undo the steps in roughly reverse order.
const EthDriverIdentity kEtxIdentity = {kEtxComponentId, u"VlxEtx", 14, static_cast<ULONG>(STATUS_VLX_ETX_REQUEST_FAILED),
                                        ETX_SRC};

namespace {

constexpr UCHAR kHelloGroup[6] = {0x03, 0x5A, 0x31, 0x00, 0x00, 0x01};
constexpr char16_t kDefaultVendor[] = u"IOP Link Adapter";

// One value of the Parameters key and where it is stored.
struct ValueRow {
    ULONG EtxParameters::*field;
    const WCHAR* name;
};

// The registry query calls this once for each string of the multi-string Bind value, presenting
// each as REG_SZ. Names beyond kEtxMaxBindNames are reported and not stored, yet still counted, so
// EtxDriverEntry can refuse a wrong count.
NTSTATUS BindRoutine(PWSTR, ULONG type, PVOID data, ULONG lengthBytes, PVOID, PVOID entryContext) {
    auto* params = static_cast<EtxParameters*>(entryContext);
    if (type != REG_SZ) return STATUS_SUCCESS;
    const ULONG index = params->bindCount++;
    if (index >= static_cast<ULONG>(kEtxMaxBindNames)) {
        EtxPostEvent(static_cast<ULONG>(STATUS_VLX_ETX_BIND_COUNT), 0, nullptr);
        return STATUS_SUCCESS;
    }
    UNICODE_STRING name{};
    const NTSTATUS status = Eth_CopyBindName(data, lengthBytes, kEtxPoolTag, name);
    // An error returned here ends the registry query. EtxReadParameters then frees the names
    // stored by earlier calls.
    if (!NT_SUCCESS(status)) return status;
    params->bindNames[index] = name;
    return STATUS_SUCCESS;
}

void FreeName(UNICODE_STRING& name) { Eth_FreeName(name, kEtxPoolTag); }

void FreeBindNames(EtxParameters* params) {
    for (UNICODE_STRING& name : params->bindNames) FreeName(name);
}

void OutOfRange(ULONG value) { EtxPostEvent(static_cast<ULONG>(STATUS_VLX_ETX_PARAMETER_OUT_OF_RANGE), 4, &value); }

// Zero means that a value was absent, because the registry query uses zero as its default, and it
// is replaced without an event. Most other values out of range are reported and set to the
// default: a HeartbeatInterval of 7 becomes 3.
void CheckParameters(EtxParameters* p) {
    auto plain = [](ULONG& value, ULONG defaultValue, ULONG low, ULONG high) {
        if (value == 0) {
            value = defaultValue;
        } else if (value < low || value > high) {
            OutOfRange(value);
            value = defaultValue;
        }
    };
    // This must come before the circuit timeout, whose lower limit is calculated from the
    // corrected heartbeat.
    plain(p->HeartbeatInterval, 3, 2, 5);
    // The default itself can fall below four heartbeats; it is then raised without a report.
    const bool circuitTimeoutGiven = p->CircuitTimeout != 0;
    if (!circuitTimeoutGiven) p->CircuitTimeout = 12;
    // With a heartbeat of 4 and no timeout given, 12 is below 16 and becomes 16 silently. A given
    // timeout of 30 with a heartbeat of 3 is reported and becomes 12. The heartbeat is at most 5
    // by now, so the replacement never exceeds 20.
    if (p->CircuitTimeout < 4 * p->HeartbeatInterval || p->CircuitTimeout > 20) {
        if (circuitTimeoutGiven) OutOfRange(p->CircuitTimeout);
        p->CircuitTimeout = 4 * p->HeartbeatInterval;
    }
    plain(p->MaxTransmitRetries, 40, 20, 120);
    plain(p->TransmitTimeout, 250, 100, 1000);
    // Unlike the other values, the window is moved to the nearest limit and not to its default: 1
    // becomes 2 and 40 becomes 16.
    if (p->SendWindowSize == 0) {
        p->SendWindowSize = 8;
    } else if (p->SendWindowSize < 2) {
        OutOfRange(p->SendWindowSize);
        p->SendWindowSize = 2;
    } else if (p->SendWindowSize > 16) {
        OutOfRange(p->SendWindowSize);
        p->SendWindowSize = 16;
    }
    plain(p->EventLogInterval, 1000, 100, 10000);
    plain(p->DataToAckRatio, 6, 1, 8);
    plain(p->ErrorCheckInterval, 5, 3, 25);
    plain(p->RetransmitErrorRate, 8, 2, 50);
    plain(p->ReceiveErrorRate, 8, 2, 50);
    plain(p->MaxErrorThreshold, 10, 2, 100);
    plain(p->ErrorCheckMultiplier, 12, 3, 50);
}

// ---- NDIS completion handlers ----

EtxAdapter* AdapterOf(NDIS_HANDLE context) { return static_cast<EtxAdapter*>(context); }

// NDIS passes two statuses for an open. When the first says only that the open failed, the second
// holds the more specific reason and is handed on instead.
void OpenComplete(NDIS_HANDLE context, NDIS_STATUS status, NDIS_STATUS openError) {
    Eth_CompleteCall(AdapterOf(context)->binding, status == NDIS_STATUS_OPEN_FAILED ? openError : status);
}
void CloseComplete(NDIS_HANDLE context, NDIS_STATUS status) { Eth_CompleteCall(AdapterOf(context)->binding, status); }
void ResetComplete(NDIS_HANDLE context, NDIS_STATUS status) { Eth_CompleteCall(AdapterOf(context)->binding, status); }
void RequestComplete(NDIS_HANDLE context, PNDIS_REQUEST, NDIS_STATUS status) {
    Eth_CompleteCall(AdapterOf(context)->binding, status);
}
void StatusIndication(NDIS_HANDLE, NDIS_STATUS, PVOID, UINT) {}
void StatusComplete(NDIS_HANDLE) {}

// ---- The adapter ----

// Ends the adapter's link thread and waits until it has.
void StopLinkThread(EtxAdapter* a) {
    // A null handle means that no thread was started or that it was already stopped, so the
    // failure path of EtxOpenAdapter can call this at any stage.
    if (a->linkThread == nullptr) return;
    PVOID thread = nullptr;
    // The wait below needs a pointer to the thread object and not a handle. The reference taken
    // here keeps that object valid until the wait is over.
    const NTSTATUS status = ObReferenceObjectByHandle(a->linkThread, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr);
    // The flag is set before the event so that the thread finds it set when the event wakes it.
    a->linkStop = 1;
    KeSetEvent(&a->linkEvent, 0, FALSE);
    if (NT_SUCCESS(status)) {
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
    }
    ZwClose(a->linkThread);
    a->linkThread = nullptr;
}

void FreeAdapter(EtxAdapter* a) {
    // The name's descriptor lies inside the record, so its buffer must be freed before the record
    // is.
    FreeName(a->adapterName);
    ExFreePoolWithTag(a, kEtxPoolTag);
}

// Takes an adapter that was opened and set up out of service again: thread, binding, record.
void CloseAdapter(EtxDriverContext* c, EtxAdapter* a) {
    // The link thread works with this record as its context, so it is stopped before the binding
    // is closed and the record freed.
    StopLinkThread(a);
    KeCancelTimer(&a->retransmitTimer);
    KeCancelTimer(&a->ackTimer);
    Eth_CloseBinding(kEtxIdentity, a->binding);
    // Walking the address of each link, and not the records, lets the head of the list be unlinked
    // in the same way as a later entry.
    for (EtxAdapter** at = &c->adapters; *at != nullptr; at = &(*at)->next) {
        if (*at == a) {
            *at = a->next;
            break;
        }
    }
    FreeAdapter(a);
}

// Builds the adapter record, opens its binding, queries the card and starts the link thread. The
// record joins the context's list only after everything has succeeded, so a failure inside never
// leaves a half-built adapter for Unwind to find. If the record cannot be allocated the caller
// keeps the name; after that the name is freed with the record, even on failure.
NTSTATUS EtxOpenAdapter(EtxDriverContext* c, UNICODE_STRING* name, ULONG peerIopId) {
    auto* a = static_cast<EtxAdapter*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(EtxAdapter), kEtxPoolTag));
    if (a == nullptr) {
        EtxPostEvent(static_cast<ULONG>(STATUS_VLX_NO_ADAPTER_MEMORY), 0, nullptr);
        return STATUS_VLX_NO_ADAPTER_MEMORY;
    }
    // Cleanup relies on this zeroing, as StopLinkThread takes a null linkThread to mean that there
    // is nothing to stop.
    std::memset(static_cast<void*>(a), 0, sizeof *a);
    const EtxParameters& p = c->params;
    a->context = c;
    a->adapterName = *name;  // the record owns the name from here
    *name = UNICODE_STRING{};
    KeInitializeSpinLock(&a->lock);
    KeInitializeSpinLock(&a->receiveQueueLock);
    KeInitializeSpinLock(&a->faultLock);
    InitializeListHead(&a->receiveQueue);
    KeInitializeSpinLock(&a->sendQueueLock);
    KeInitializeSpinLock(&a->completionLock);
    KeInitializeSpinLock(&a->deliveryLock);
    InitializeListHead(&a->sendQueue);
    InitializeListHead(&a->completionList);
    InitializeListHead(&a->deliveryList);
    // The event has to be ready before Eth_OpenBinding, since NDIS may finish an open later
    // through OpenComplete.
    KeInitializeEvent(&a->binding.completion, NotificationEvent, FALSE);
    a->heartbeatInterval = p.HeartbeatInterval;
    a->circuitTimeout = p.CircuitTimeout;
    a->maxTransmitRetries = p.MaxTransmitRetries;
    a->transmitTimeout = p.TransmitTimeout;
    a->sendWindowSize = p.SendWindowSize;
    // A window of 8 gives 7, the last of eight sequence numbers counted from 0.
    a->highestSequence = p.SendWindowSize - 1;
    a->eventLogInterval = p.EventLogInterval;
    a->errorCheckInterval = p.ErrorCheckInterval;
    a->errorCheckMultiplier = p.ErrorCheckMultiplier;
    a->maxErrorThreshold = p.MaxErrorThreshold;
    a->retransmitErrorRate = p.RetransmitErrorRate;
    a->receiveErrorRate = p.ReceiveErrorRate;
    a->ackThreshold = EtxAckThreshold(p.SendWindowSize, p.DataToAckRatio);
    a->frameCapacityPerCheck = EtxFrameCapacity(p.TransmitTimeout, p.ErrorCheckInterval, p.SendWindowSize);
    a->secondsToControl = p.HeartbeatInterval;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    a->ownCircuitId = EtxFirstCircuitId(now.QuadPart, ReadTimeStampCounter());
    // This is one of the two values that UsableCircuitId rejects, so it cannot equal an id made by
    // EtxFirstCircuitId or EtxNextCircuitId.
    a->peerCircuitId = 0xFFFFFFFF;
    a->pathState = PATH_STATE_OFFLINE;
    a->previousPathState = PATH_STATE_OFFLINE;

    NDIS_STATUS status = Eth_OpenBinding(kEtxIdentity, a->binding, c->protocol, a, &a->adapterName);
    if (status != NDIS_STATUS_SUCCESS) {
        EtxPostEvent(static_cast<ULONG>(STATUS_VLX_ETX_OPEN_FAILED), 4, &status);
        FreeAdapter(a);
        return STATUS_VLX_IO_FAILURE;
    }

    // The flag chains the required steps: after the first failure the remaining queries are
    // skipped and control reaches the common cleanup below.
    bool ok = true;
    ok = ok && Eth_Query(kEtxIdentity, a->binding, OID_802_3_CURRENT_ADDRESS, a->currentAddress, 6) == NDIS_STATUS_SUCCESS;
    ok = ok && Eth_Query(kEtxIdentity, a->binding, OID_802_3_PERMANENT_ADDRESS, a->permanentAddress, 6) == NDIS_STATUS_SUCCESS;
    ULONG lookahead = 0;
    ok = ok && Eth_Query(kEtxIdentity, a->binding, OID_GEN_MAXIMUM_LOOKAHEAD, &lookahead, 4) == NDIS_STATUS_SUCCESS;
    if (ok && lookahead < kEtxMinimumLookahead) {
        EtxPostEvent(static_cast<ULONG>(STATUS_VLX_ETX_LOOKAHEAD_TOO_SMALL), 4, &lookahead);
        ok = false;
    }
    if (ok) {
        char vendor[kEtxVendorChars] = {};
        UINT written = 0;
        // The query is offered one byte less than the buffer holds, and the buffer starts zeroed,
        // so the text stays terminated. Failure here is not fatal and selects the default
        // description.
        if (Eth_Query(kEtxIdentity, a->binding, OID_GEN_VENDOR_DESCRIPTION, vendor, sizeof vendor - 1, &written) ==
            NDIS_STATUS_SUCCESS) {
            for (UINT i = 0; i < written && i < kEtxVendorChars - 1 && vendor[i] != 0; ++i) {
                // The cast to UCHAR keeps a character above 0x7F from being sign-extended when it
                // is widened.
                a->vendorDescription[i] = static_cast<UCHAR>(vendor[i]);
            }
        } else {
            std::memcpy(a->vendorDescription, kDefaultVendor, sizeof kDefaultVendor);
        }
        ULONG total = 0;
        // A card that does not answer the two size queries is still usable, with the default sizes
        // in their place.
        a->maxTotalSize = Eth_Query(kEtxIdentity, a->binding, OID_GEN_MAXIMUM_TOTAL_SIZE, &total, 4) == NDIS_STATUS_SUCCESS
                              ? total
                              : kEtxDefaultTotalSize;
        ULONG frame = 0;
        a->maxFrameSize = Eth_Query(kEtxIdentity, a->binding, OID_GEN_MAXIMUM_FRAME_SIZE, &frame, 4) == NDIS_STATUS_SUCCESS
                              ? frame
                              : kEtxDefaultFrameSize;
        if (a->maxTotalSize > c->largestTotalSize) c->largestTotalSize = a->maxTotalSize;
        // EtxAllocatePools uses this maximum as the size of each receive buffer, and EtxFreePools
        // uses it again to free them. It must therefore be settled before the pools are allocated
        // and stay unchanged while they exist.
        if (a->maxFrameSize > c->largestFrameSize) c->largestFrameSize = a->maxFrameSize;
        ok = Eth_Query(kEtxIdentity, a->binding, OID_GEN_MAC_OPTIONS, &a->macOptions, 4) == NDIS_STATUS_SUCCESS;
    }
    if (ok) {
        UCHAR group[6];
        std::memcpy(group, kHelloGroup, 6);
        // Frames sent to a multicast group are passed up only for groups that the card has been
        // told about, so failing to set the list fails the open.
        ok = Eth_Set(kEtxIdentity, a->binding, OID_802_3_MULTICAST_LIST, group, 6) == NDIS_STATUS_SUCCESS;
    }
    if (ok) {
        // The event and both DPCs are initialised before the thread is created, because the thread
        // may run before PsCreateSystemThread returns.
        KeInitializeDpc(&a->sendDpc, EtxSendDpc, a);
        KeInitializeDpc(&a->linkDpc, EtxLinkDpc, a);
        KeInitializeEvent(&a->linkEvent, SynchronizationEvent, FALSE);
        const NTSTATUS thread = PsCreateSystemThread(&a->linkThread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, EtxLinkThread, a);
        if (!NT_SUCCESS(thread)) {
            // Cleared so that StopLinkThread in the cleanup below does not take it for a thread
            // handle.
            a->linkThread = nullptr;
            EtxPostEvent(static_cast<ULONG>(STATUS_VLX_THREAD_CREATE_FAILED), 4, &thread);
            ok = false;
        }
    }
    // CloseAdapter does not fit here, since the timers it cancels are not yet initialised and the
    // record is not yet in the list.
    if (!ok) {
        StopLinkThread(a);
        Eth_CloseBinding(kEtxIdentity, a->binding);
        FreeAdapter(a);
        return STATUS_VLX_IO_FAILURE;
    }
    KeInitializeDpc(&a->retransmitDpc, EtxRetransmitDpc, a);
    KeInitializeTimer(&a->retransmitTimer);
    // Negative due times are relative and count units of 100 nanoseconds, so 250 milliseconds
    // become -2500000. The acknowledgement timer below gets 10 milliseconds in the same way.
    a->retransmitDue = -static_cast<LONGLONG>(a->transmitTimeout) * 10000;
    KeInitializeDpc(&a->ackDpc, EtxAckDpc, a);
    KeInitializeTimer(&a->ackTimer);
    a->ackDue = -10 * 10000;
    a->peerIopId = peerIopId;
    EtxResetErrorCheck(a);
    // The new adapter goes to the head of the list, where EtxDriverEntry picks it up as the port's
    // adapterContext.
    a->next = c->adapters;
    c->adapters = a;
    return STATUS_SUCCESS;
}

// ---- Pools ----

void FreeFrames(LIST_ENTRY* list, UINT memoryBytes) {
    while (!IsListEmpty(list)) {
        LIST_ENTRY* entry = RemoveHeadList(list);
        // The list link lies in the packet's ProtocolReserved area, so two steps lead back from
        // it: from link to EtxFrameReserved, then from that area to the packet around it.
        auto* reserved = CONTAINING_RECORD(entry, EtxFrameReserved, link);
        auto* packet = CONTAINING_RECORD(reinterpret_cast<UCHAR*>(reserved), NDIS_PACKET, ProtocolReserved);
        PNDIS_BUFFER buffer = nullptr;
        // Freeing a packet does not free the buffers chained to it, so the buffer descriptor is
        // taken off and released first.
        NdisUnchainBufferAtFront(packet, &buffer);
        if (buffer != nullptr) NdisFreeBuffer(buffer);
        if (reserved->memory != nullptr) NdisFreeMemory(reserved->memory, memoryBytes, 0);
        NdisFreePacket(packet);
    }
}

// Copes with partly built pools and with repeated calls, because the lists end up empty and the
// handles null. Both are needed: when EtxAllocatePools fails, NoMemory has already called this and
// Unwind calls it again. Frames are returned before the pools they came from.
void EtxFreePools(EtxDriverContext* c) {
    FreeFrames(&c->sendFree, kEtxHeaderBufferBytes);
    FreeFrames(&c->receiveFree, c->largestFrameSize);
    c->receiveFreeCount = 0;
    if (c->sendPool != nullptr) NdisFreePacketPool(c->sendPool);
    if (c->receivePool != nullptr) NdisFreePacketPool(c->receivePool);
    if (c->bufferPool != nullptr) NdisFreeBufferPool(c->bufferPool);
    c->sendPool = c->receivePool = c->bufferPool = nullptr;
}

// A null ndisStatus stands for a plain memory failure, for which the event carries no data.
// Otherwise the four bytes of the NDIS status are attached.
NTSTATUS NoMemory(EtxDriverContext* c, const NDIS_STATUS* ndisStatus) {
    EtxPostEvent(static_cast<ULONG>(STATUS_VLX_NO_MEMORY), ndisStatus != nullptr ? 4 : 0, ndisStatus);
    EtxFreePools(c);
    return STATUS_INSUFFICIENT_RESOURCES;
}

// One frame of a pool with one buffer of `bytes` of cache-aligned memory, put on `list`.
bool AddFrame(EtxDriverContext* c, NDIS_HANDLE pool, UINT bytes, LIST_ENTRY* list, NDIS_STATUS* failed) {
    PNDIS_PACKET packet = nullptr;
    NdisAllocatePacket(failed, &packet, pool);
    if (*failed != NDIS_STATUS_SUCCESS) return false;
    auto* reserved = reinterpret_cast<EtxFrameReserved*>(packet->ProtocolReserved);
    reserved->memory = nullptr;
    // The highest acceptable physical address is set to its maximum, so the memory may lie
    // anywhere.
    if (NdisAllocateMemory(&reserved->memory, bytes, 0, NDIS_PHYSICAL_ADDRESS_CONST(~0u, -1)) != NDIS_STATUS_SUCCESS) {
        NdisFreePacket(packet);
        *failed = NDIS_STATUS_SUCCESS;  // a memory failure: reported without a status
        return false;
    }
    PNDIS_BUFFER buffer = nullptr;
    NdisAllocateBuffer(failed, &buffer, c->bufferPool, reserved->memory, bytes);
    // This frame is not on the list yet, so EtxFreePools would not find it. Its memory and packet
    // must be released here.
    if (*failed != NDIS_STATUS_SUCCESS) {
        NdisFreeMemory(reserved->memory, bytes, 0);
        NdisFreePacket(packet);
        return false;
    }
    NdisChainBufferAtFront(packet, buffer);
    InsertTailList(list, &reserved->link);
    return true;
}

// Needs the free lists initialised and the adapter opened beforehand. On failure everything
// allocated so far is already freed through NoMemory when this returns.
NTSTATUS EtxAllocatePools(EtxDriverContext* c) {
    NDIS_STATUS status;
    NdisAllocatePacketPool(&status, &c->sendPool, c->sendFrameCount, kEtxSendProtocolBytes);
    if (status != NDIS_STATUS_SUCCESS) return NoMemory(c, &status);
    NdisAllocatePacketPool(&status, &c->receivePool, c->receiveFrameCount, kEtxReceiveProtocolBytes);
    if (status != NDIS_STATUS_SUCCESS) return NoMemory(c, &status);
    NdisAllocateBufferPool(&status, &c->bufferPool, c->bufferDescriptorCount);
    if (status != NDIS_STATUS_SUCCESS) return NoMemory(c, &status);
    for (ULONG i = 0; i < c->sendFrameCount; ++i) {
        if (!AddFrame(c, c->sendPool, kEtxHeaderBufferBytes, &c->sendFree, &status)) {
            return NoMemory(c, status != NDIS_STATUS_SUCCESS ? &status : nullptr);
        }
    }
    for (ULONG i = 0; i < c->receiveFrameCount; ++i) {
        if (!AddFrame(c, c->receivePool, c->largestFrameSize, &c->receiveFree, &status)) {
            // After a failed memory allocation AddFrame leaves a success status, which is turned
            // into a null pointer here so that no misleading status is reported.
            return NoMemory(c, status != NDIS_STATUS_SUCCESS ? &status : nullptr);
        }
        ++c->receiveFreeCount;
    }
    return STATUS_SUCCESS;
}

NDIS_STATUS RegisterProtocol(EtxDriverContext* c) {
    NDIS_PROTOCOL_CHARACTERISTICS chars{};
    // Registers as an NDIS 3.0 protocol, which determines how the handler table is interpreted.
    chars.MajorNdisVersion = 3;
    chars.MinorNdisVersion = 0;
    chars.OpenAdapterCompleteHandler = OpenComplete;
    chars.CloseAdapterCompleteHandler = CloseComplete;
    chars.SendCompleteHandler = EtxSendComplete;
    chars.TransferDataCompleteHandler = EtxTransferDataComplete;
    chars.ResetCompleteHandler = ResetComplete;
    chars.RequestCompleteHandler = RequestComplete;
    chars.ReceiveHandler = EtxReceive;
    chars.ReceiveCompleteHandler = EtxReceiveComplete;
    chars.StatusHandler = StatusIndication;
    chars.StatusCompleteHandler = StatusComplete;
    RtlInitUnicodeString(&chars.Name, u"VlxEtx");
    NDIS_STATUS status;
    NdisRegisterProtocol(&status, &c->protocol, &chars, sizeof chars);
    return status;
}

// Undoes a start from the registration of the protocol on: adapters, pools, protocol.
void Unwind(EtxDriverContext* c) {
    while (c->adapters != nullptr) CloseAdapter(c, c->adapters);
    // The bindings are closed by now, so the pools can go. The protocol is deregistered last
    // because the bindings were opened through its handle.
    EtxFreePools(c);
    if (c->protocol != nullptr) {
        NDIS_STATUS status;
        NdisDeregisterProtocol(&status, c->protocol);
        c->protocol = nullptr;
    }
}

// The context lives in the device extension and disappears with the device, so the device pointer
// is copied out first and c must not be used after this returns. Cancelling a timer that was
// initialised but never started does no harm, which lets early failures come here too.
void DeleteDevice(EtxDriverContext* c, bool registeredForShutdown) {
    KeCancelTimer(&c->secondTimer);
    PDEVICE_OBJECT device = c->device;
    if (registeredForShutdown) IoUnregisterShutdownNotification(device);
    FreeBindNames(&c->params);
    IoDeleteDevice(device);
}

}  // namespace

// A window of 8 with a ratio of 6 gives 5. When the ratio is not below the window, half the window
// rounded up is used: a window of 5 with a ratio of 8 gives 3. Windows up to 3, or a ratio of 1,
// give 0.
ULONG EtxAckThreshold(ULONG sendWindowSize, ULONG dataToAckRatio) {
    if (sendWindowSize <= 3 || dataToAckRatio == 1) return 0;
    if (dataToAckRatio < sendWindowSize) return dataToAckRatio - 1;
    return sendWindowSize / 2 + (sendWindowSize & 1);
}

// The defaults of 250, 5 and 8 give 4 * 5 * 8 = 160. The division drops the remainder, so 300
// milliseconds count as 3 per second. CheckParameters keeps the timeout between 100 and 1000, so
// the divisor is never zero and the quotient is at least 1.
ULONG EtxFrameCapacity(ULONG transmitTimeout, ULONG errorCheckInterval, ULONG sendWindowSize) {
    return (1000 / transmitTimeout) * errorCheckInterval * sendWindowSize;
}

namespace {
bool UsableCircuitId(ULONG id) { return id != 0 && id != 0xFFFFFFFF; }
}  // namespace

ULONG EtxFirstCircuitId(LONGLONG systemTime, ULONGLONG timeStampCounter) {
    // A 64-bit finaliser mix: two boots a moment apart give unrelated ids.
    ULONGLONG x = static_cast<ULONGLONG>(systemTime) ^ (timeStampCounter * 0x9E3779B97F4A7C15ull);
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    const ULONG id = static_cast<ULONG>(x);
    // The mix is cut to its low 32 bits, which can still turn out to be 0 or all ones; 1 is then
    // used instead.
    return UsableCircuitId(id) ? id : 1;
}

// Counting wraps past both excluded values: after 0xFFFFFFFE come 0xFFFFFFFF and 0, both skipped,
// and the result is 1.
ULONG EtxNextCircuitId(ULONG id) {
    do {
        ++id;
    } while (!UsableCircuitId(id));
    return id;
}

NTSTATUS EtxPostEvent(ULONG code, ULONG dataBytes, const void* data) {
    return Eth_PostEvent(kEtxIdentity, code, dataBytes, data);
}

// Reads the bindings and parameters in one registry query and corrects the values afterwards. On
// success the caller owns the names in bindNames; on failure they are already freed.
NTSTATUS EtxReadParameters(PUNICODE_STRING registryPath, EtxParameters* params) {
    std::memset(params, 0, sizeof *params);
    static constexpr ValueRow kRows[] = {
        {&EtxParameters::HeartbeatInterval, u"HeartbeatInterval"},
        {&EtxParameters::CircuitTimeout, u"CircuitTimeout"},
        {&EtxParameters::MaxTransmitRetries, u"MaxTransmitRetries"},
        {&EtxParameters::TransmitTimeout, u"TransmitTimeout"},
        {&EtxParameters::SendWindowSize, u"SendWindowSize"},
        {&EtxParameters::EventLogInterval, u"EventLogInterval"},
        {&EtxParameters::DataToAckRatio, u"DataToAckRatio"},
        {&EtxParameters::ErrorCheckInterval, u"ErrorCheckInterval"},
        {&EtxParameters::RetransmitErrorRate, u"RetransmitErrorRate"},
        {&EtxParameters::ReceiveErrorRate, u"ReceiveErrorRate"},
        {&EtxParameters::MaxErrorThreshold, u"MaxErrorThreshold"},
        {&EtxParameters::ErrorCheckMultiplier, u"ErrorCheckMultiplier"},
    };
    constexpr std::size_t kValues = std::size(kRows);
    static const ULONG kZero = 0;
    // Four leading rows and twelve values fill 16 of the 17 entries. The last one stays zeroed and
    // marks the end of the table.
    RTL_QUERY_REGISTRY_TABLE table[kValues + 5];
    std::memset(table, 0, sizeof table);
    table[0].Flags = RTL_QUERY_REGISTRY_SUBKEY;
    table[0].Name = const_cast<PWSTR>(u"Linkage");
    table[1].QueryRoutine = BindRoutine;
    table[1].Flags = RTL_QUERY_REGISTRY_REQUIRED;
    table[1].Name = const_cast<PWSTR>(u"Bind");
    table[1].EntryContext = params;
    bool linkageRead = false;
    // A NOVALUE row only has its routine called when the query reaches it, which here records that
    // the Linkage part was completed.
    table[2].QueryRoutine = Eth_LinkageReadRoutine;
    table[2].Flags = RTL_QUERY_REGISTRY_NOVALUE;
    table[2].EntryContext = &linkageRead;
    table[3].Flags = RTL_QUERY_REGISTRY_SUBKEY;
    table[3].Name = const_cast<PWSTR>(u"Parameters");
    for (std::size_t i = 0; i < kValues; ++i) {
        RTL_QUERY_REGISTRY_TABLE& row = table[4 + i];
        // DIRECT stores the value straight into the field named by EntryContext, without a
        // routine. TYPECHECK makes the query reject a value that is not of the type encoded in the
        // high byte of DefaultType.
        row.Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
        row.Name = const_cast<PWSTR>(kRows[i].name);
        row.EntryContext = &(params->*kRows[i].field);
        row.DefaultType = REG_DWORD | (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT);
        row.DefaultData = const_cast<ULONG*>(&kZero);
        row.DefaultLength = 4;
    }
    // A counted UNICODE_STRING need not end in a null, but the query expects a terminated path, so
    // a terminated copy is made.
    const std::u16string path(platform::UnicodeView(registryPath));
    NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path.c_str(), table, nullptr, nullptr);
    // Not found after Linkage was read means that the Parameters key is absent. That is accepted:
    // the fields are still zero and CheckParameters fills in the defaults.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND && linkageRead) status = STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) {
        EtxPostEvent(static_cast<ULONG>(STATUS_VLX_ETX_PARAMETER_QUERY_FAILED), 4, &status);
        FreeBindNames(params);
        return status;
    }
    CheckParameters(params);
    return STATUS_SUCCESS;
}

// Marks each adapter as shut down under its lock before the request is completed. The request must
// not be touched after IoCompleteRequest, so the return value is a constant and is not read back
// from it.
NTSTATUS EtxShutdown(PDEVICE_OBJECT device, PIRP irp) {
    auto* c = static_cast<EtxDriverContext*>(device->DeviceExtension);
    for (EtxAdapter* a = c->adapters; a != nullptr; a = a->next) {
        KIRQL irql;
        KeAcquireSpinLock(&a->lock, &irql);
        a->shutDown = 1;
        KeReleaseSpinLock(&a->lock, irql);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    VlxScp_ShutdownNotification();
    return STATUS_SUCCESS;
}

NTSTATUS EtxDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    EtxParameters params;
    NTSTATUS status = EtxReadParameters(registryPath, &params);
    if (!NT_SUCCESS(status)) return status;
    // The transport runs on exactly one adapter, so an empty list is refused just like one with
    // several names.
    if (params.bindCount != 1) {
        EtxPostEvent(static_cast<ULONG>(STATUS_VLX_ETX_BIND_COUNT), 0, nullptr);
        FreeBindNames(&params);
        return STATUS_UNSUCCESSFUL;
    }

    UNICODE_STRING deviceName;
    RtlInitUnicodeString(&deviceName, u"\\Device\\VlxEtx");
    PDEVICE_OBJECT device = nullptr;
    status = IoCreateDevice(driverObject, sizeof(EtxDriverContext), &deviceName, kEtxDeviceType, 0, TRUE, &device);
    if (!NT_SUCCESS(status)) {
        EtxPostEvent(static_cast<ULONG>(STATUS_VLX_DEVICE_CREATE_FAILED), 4, &status);
        FreeBindNames(&params);
        return status;
    }
    auto* c = static_cast<EtxDriverContext*>(device->DeviceExtension);
    std::memset(static_cast<void*>(c), 0, sizeof *c);
    c->device = device;
    // This copies the name descriptors too, so ownership of the buffers passes to the context.
    // From here DeleteDevice frees them and the local copy must not.
    c->params = params;
    c->sendFrameCount = kEtxSendFrames;
    c->receiveFrameCount = kEtxReceiveFrames;
    c->bufferDescriptorCount = kEtxBufferDescriptors;
    c->faultQuery = EtxGetFaultId;
    // The device's one-second timer, started once the start has succeeded.
    KeInitializeDpc(&c->secondDpc, EtxTimer, c);
    // Initialised before the first failure path that calls DeleteDevice, which cancels this timer.
    KeInitializeTimer(&c->secondTimer);

    // The handler is installed before the registration so that a shutdown request finds it in
    // place.
    driverObject->MajorFunction[IRP_MJ_SHUTDOWN] = EtxShutdown;
    status = IoRegisterShutdownNotification(device);
    if (!NT_SUCCESS(status)) {
        EtxPostEvent(static_cast<ULONG>(STATUS_VLX_ETX_REGISTRATION_FAILED), 4, &status);
        DeleteDevice(c, false);
        return status;
    }
    c->ownIopId = VlxScp_GetIopId();
    c->systemNumber = VlxMon_GetSystemNumber();

    NDIS_STATUS ndis = RegisterProtocol(c);
    if (ndis != NDIS_STATUS_SUCCESS) {
        EtxPostEvent(static_cast<ULONG>(STATUS_VLX_ETX_REGISTRATION_FAILED), 4, &ndis);
        c->protocol = nullptr;
        DeleteDevice(c, true);
        return STATUS_UNSUCCESSFUL;
    }

    // The heads must be initialised before the first Unwind, because a merely zeroed head does not
    // count as empty and FreeFrames would follow its null link.
    InitializeListHead(&c->sendFree);
    InitializeListHead(&c->receiveFree);
    KeInitializeSpinLock(&c->sendLock);
    KeInitializeSpinLock(&c->receiveLock);
    const ULONG peer = c->ownIopId == ELEMENT_ID_IOP2 ? ELEMENT_ID_IOP1 : ELEMENT_ID_IOP2;

    // A successful open clears bindNames[0], so the name then belongs to the adapter alone and
    // DeleteDevice does not free it a second time.
    if (!NT_SUCCESS(EtxOpenAdapter(c, &c->params.bindNames[0], peer))) {
        Unwind(c);
        DeleteDevice(c, true);
        return STATUS_NO_SUCH_DEVICE;
    }
    status = EtxAllocatePools(c);
    if (!NT_SUCCESS(status)) {
        Unwind(c);
        DeleteDevice(c, true);
        return status;
    }

    TransportRegistration registration{};
    registration.routingFlags = 0;
    registration.transportKind = TRANSPORT_KIND_ETHERNET;
    registration.version.elementId = c->ownIopId;
    registration.version.componentId = kEtxComponentId;
    registration.version.SetNameAscii("VlxEtx");
    registration.version.version = kEtxVersion;
    registration.send = EtxSendPacket;
    registration.pathState = EtxGetPathState;
    registration.pathControl = EtxPathControl;
    registration.smRequest = EtxVsmRequest;
    TransportPortInfo& port = registration.ports[0];
    port.portKind = TRANSPORT_KIND_ETHERNET;
    port.adapterContext = c->adapters;
    port.irql = 0;
    port.interrupt = nullptr;
    port.portRole = PORT_ROLE_IOPS;
    port.nodes[0] = peer;
    // The pointer refers to a field in the device extension, so it stays valid as long as the
    // device exists.
    port.serviceTable = &c->faultQuery;
    // Registration waits until the adapter and pools are ready, since it hands out the send and
    // path routines that depend on them.
    status = VlxIopx_RegisterTransportDriver(&registration);
    if (!NT_SUCCESS(status)) {
        EtxPostEvent(static_cast<ULONG>(status), 0, nullptr);
        Unwind(c);
        DeleteDevice(c, true);
        return STATUS_UNSUCCESSFUL;
    }

    LARGE_INTEGER due;
    due.QuadPart = -1000LL * 10000;
    // First due after one second, -10000000 units of 100 nanoseconds, and then every 1000
    // milliseconds. Starting the timer last means that no failure path has to deal with a running
    // EtxTimer.
    KeSetTimerEx(&c->secondTimer, due, 1000, &c->secondDpc);
    return STATUS_SUCCESS;
}

NTSTATUS VlxEtxDriver::DriverEntry(DRIVER_OBJECT* driverObject, PUNICODE_STRING registryPath) {
    driverObject_ = driverObject;
    return EtxDriverEntry(driverObject, registryPath);
}
