// Packet descriptors and data buffers: a descriptor cache and nine buffer classes of 256 bytes
// to 64 KB that grow with demand and are trimmed back to bounds from the Iopx parameters, so that
// steady traffic needs no new pool allocations; and the exports that allocate, resize and free
// them with their ownership rules.
//
// Each cache's lock is a queue lock, last in the monitor's lock order (mon/mon.h): held only to
// link or unlink, never while synchronised with the transports.
#include <cstring>

#include "include/status.h"
#include "platform/nt/dbg.h"
#include "platform/nt/pool.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"

namespace {

constexpr ULONG kIopxPoolTag = PoolTag("Mon_");

bool MonitorInitialized() { return Mon().initialized != 0; }

[[noreturn]] void StopNotInitialized(const char* exportName) {
    DbgPrint("VLXMON: IOPX: Monitor not yet initialized in %s!\n", exportName);
    KeBugCheck(static_cast<ULONG>(STATUS_VLX_MON_INIT_FAILED));
}

constexpr ULONG ClassBytes(int cls) { return kIopxSmallestClassBytes << cls; }

// The class of a buffer of n bytes: the smallest that holds it; -1 above 64 KB.
int ClassFor(ULONG lengthBytes) {
    for (int i = 0; i < kIopxBufferClasses; ++i) {
        if (lengthBytes <= ClassBytes(i)) return i;
    }
    return -1;
}

// The class whose size is exactly n bytes, or -1.
int ClassOfSize(ULONG lengthBytes) {
    for (int i = 0; i < kIopxBufferClasses; ++i) {
        if (lengthBytes == ClassBytes(i)) return i;
    }
    return -1;
}

// One more block in use, taken from the free list or newly from the system pool; the caller
// holds the cache's lock.
void CountAllocation(IopxCache& cache, bool fromQueue) {
    ++cache.inUseCount;
    if (cache.inUseCount > cache.maximumInUseCount) cache.maximumInUseCount = cache.inUseCount;
    ++cache.allocations;
    if (fromQueue) {
        ++cache.allocationsFromQueue;
    } else {
        ++cache.allocationsFromFreeSpace;
    }
}

PVOID TakeCached(IopxCache& cache) {
    KIRQL old;
    KeAcquireSpinLock(&cache.lock, &old);
    SINGLE_LIST_ENTRY* block = PopEntryList(&cache.freeList);
    if (block != nullptr) {
        --cache.freeCount;
        CountAllocation(cache, true);
    }
    KeReleaseSpinLock(&cache.lock, old);
    return block;
}

void CountNewBlock(IopxCache& cache) {
    KIRQL old;
    KeAcquireSpinLock(&cache.lock, &old);
    CountAllocation(cache, false);
    KeReleaseSpinLock(&cache.lock, old);
}

// Keep-or-trim: the list may hold as many as are in use and free together, at least the minimum
// and at most minimum x factor. Surplus blocks go back to the system pool under the list's lock.
void ReturnToCache(IopxCache& cache, PVOID blockAddress) {
    KIRQL old;
    KeAcquireSpinLock(&cache.lock, &old);
    if (cache.inUseCount == 0) {
        // More blocks returned than were handed out: the caller freed one twice or made it up.
        KeReleaseSpinLock(&cache.lock, old);
        VlxFh_BugCheck(256, __LINE__, IOPX_SRC, STATUS_VLX_IOPX_INTERNAL_ERROR, reinterpret_cast<ULONG_PTR>(blockAddress));
    }
    --cache.inUseCount;
    ULONGLONG limit = static_cast<ULONGLONG>(cache.freeCount) + cache.inUseCount;
    const ULONGLONG most = static_cast<ULONGLONG>(cache.minimumQueueSize) * cache.maximumQueueSizeFactor;
    if (limit < cache.minimumQueueSize) limit = cache.minimumQueueSize;
    if (limit > most) limit = most;
    cache.limit = static_cast<ULONG>(limit);
    if (cache.freeCount < limit) {
        PushEntryList(&cache.freeList, static_cast<SINGLE_LIST_ENTRY*>(blockAddress));
        ++cache.freeCount;
        if (cache.freeCount > cache.maximumFreeCount) cache.maximumFreeCount = cache.freeCount;
    } else {
        ExFreePool(blockAddress);
        while (cache.freeCount > limit) {
            ExFreePool(PopEntryList(&cache.freeList));
            --cache.freeCount;
        }
    }
    KeReleaseSpinLock(&cache.lock, old);
}

void ClearBuffer(BufferDescriptor& buffer) { buffer = BufferDescriptor{}; }

bool ValidAddressingType(ULONG type) { return type == BUFFER_ADDRESS_SYSTEM_VIRTUAL || type == BUFFER_ADDRESS_MDL; }

// Releases both pool buffers and the descriptor.
void FreeAll(IopPacketDescriptor* packet) {
    if (packet->data1.kind == BUFFER_KIND_POOL) Iopx_ReleaseBuffer(&packet->data1);
    if (packet->data2.kind == BUFFER_KIND_POOL) Iopx_ReleaseBuffer(&packet->data2);
    Iopx_FreeDescriptor(packet);
}

NTSTATUS Reallocate(IopPacketDescriptor* packet, bool data2, ULONG lengthBytes, ULONG addressingType, PVOID pointer) {
    if (packet == nullptr) return STATUS_VLX_INVALID_ARGUMENT;
    if (data2 && lengthBytes > IOPX_MAX_DATA2_REALLOCATION) return STATUS_VLX_INVALID_ARGUMENT;
    BufferDescriptor& buffer = data2 ? packet->data2 : packet->data1;
    // A caller's buffer must be detached by its owner first.
    if (buffer.kind == BUFFER_KIND_CALLER) return STATUS_VLX_INVALID_ARGUMENT;
    if (pointer != nullptr && (lengthBytes == 0 || !ValidAddressingType(addressingType))) {
        return STATUS_VLX_INVALID_ARGUMENT;
    }
    if (packet->owner == IOPX_OWNER_TRANSPORT &&
        (buffer.kind == BUFFER_KIND_TRANSPORT || buffer.kind == BUFFER_KIND_NONE)) {
        const TransportRegistration* slot = nullptr;
        if (Iopx_FindPort(packet->transportPortContext, &slot) == nullptr) return STATUS_VLX_INVALID_ARGUMENT;
        const TransportReallocateRoutine routine = data2 ? slot->reallocateData2 : slot->reallocateData1;
        if (routine == nullptr) return STATUS_VLX_INVALID_ARGUMENT;
        const NTSTATUS status = routine(packet->transportPortContext, packet, lengthBytes, addressingType, pointer);
        if (status != STATUS_VLX_IOPX_LEFT_TO_MONITOR) return status;
    }
    if (buffer.kind == BUFFER_KIND_POOL) Iopx_ReleaseBuffer(&buffer);
    if (lengthBytes == 0) return STATUS_SUCCESS;
    if (pointer == nullptr) return Iopx_AllocateBuffer(lengthBytes, &buffer) ? STATUS_SUCCESS : STATUS_VLX_NO_MEMORY;
    buffer = BufferDescriptor{BUFFER_KIND_CALLER, addressingType, pointer, lengthBytes, 0};
    return STATUS_SUCCESS;
}

}  // namespace

IopPacketDescriptor* Iopx_AllocateDescriptor() {
    IopxCache& cache = Iopx().descriptors;
    PVOID block = TakeCached(cache);
    if (block == nullptr) {
        block = VlxMon_AllocateNonPagedPoolWithTag(sizeof(IopPacketDescriptor), kIopxPoolTag, 1);
        if (block == nullptr) return nullptr;
        CountNewBlock(cache);
    }
    std::memset(block, 0, sizeof(IopPacketDescriptor));
    auto* packet = static_cast<IopPacketDescriptor*>(block);
    packet->owner = IOPX_OWNER_POOL;
    return packet;
}

void Iopx_FreeDescriptor(IopPacketDescriptor* packet) {
    if (packet->owner == IOPX_OWNER_TRANSPORT) {
        const TransportRegistration* slot = nullptr;
        const TransportPortInfo* port = Iopx_FindPort(packet->transportPortContext, &slot);
        if (port == nullptr || slot->release == nullptr) {
            VlxFh_BugCheck(256, __LINE__, IOPX_SRC, STATUS_VLX_IOPX_INTERNAL_ERROR, 0);
        }
        slot->release(port->adapterContext, packet);
        return;
    }
    if (packet->owner != IOPX_OWNER_POOL) {
        // Cached descriptors carry owner 0: this one was freed already.
        VlxFh_BugCheck(256, __LINE__, IOPX_SRC, STATUS_VLX_IOPX_INTERNAL_ERROR, packet->owner);
    }
    packet->owner = 0;
    ReturnToCache(Iopx().descriptors, packet);
}

BOOLEAN Iopx_AllocateBuffer(ULONG lengthBytes, BufferDescriptor* buffer) {
    const int cls = ClassFor(lengthBytes);
    IopxState& s = Iopx();
    if (cls >= 0) {
        if (PVOID block = TakeCached(s.buffers[cls])) {
            *buffer = BufferDescriptor{BUFFER_KIND_POOL, BUFFER_ADDRESS_SYSTEM_VIRTUAL, block, ClassBytes(cls), 0};
            return TRUE;
        }
    }
    const ULONG firstTryBytes = cls >= 0 ? ClassBytes(cls) : lengthBytes;
    ULONG gotBytes = firstTryBytes;
    PVOID block = VlxMon_AllocateNonPagedPoolWithTag(firstTryBytes, kIopxPoolTag, 1);
    if (block == nullptr && firstTryBytes != lengthBytes) {
        // Too little memory for the whole class: the exact size may still fit.
        gotBytes = lengthBytes;
        block = VlxMon_AllocateNonPagedPoolWithTag(lengthBytes, kIopxPoolTag, 1);
    }
    if (block == nullptr) return FALSE;
    // Only a block of exactly a class's size is counted in that class.
    const int counted = ClassOfSize(gotBytes);
    if (counted >= 0) CountNewBlock(s.buffers[counted]);
    *buffer = BufferDescriptor{BUFFER_KIND_POOL, BUFFER_ADDRESS_SYSTEM_VIRTUAL, block, gotBytes, 0};
    return TRUE;
}

void Iopx_ReleaseBuffer(BufferDescriptor* buffer) {
    const int cls = ClassOfSize(buffer->lengthBytes);
    if (cls >= 0) {
        ReturnToCache(Iopx().buffers[cls], buffer->buffer);
    } else {
        ExFreePool(buffer->buffer);
    }
    ClearBuffer(*buffer);
}

IopPacketDescriptor* VlxIopx_AllocatePacketResources(ULONG data1LengthBytes, ULONG data2LengthBytes) {
    if (!MonitorInitialized()) {
        DbgPrint("VLXMON: IOPX: Monitor has not been initialized in VlxIopx_AllocatePacketResources.\n");
        return nullptr;
    }
    IopPacketDescriptor* packet = Iopx_AllocateDescriptor();
    if (packet == nullptr) return nullptr;
    if ((data1LengthBytes != 0 && !Iopx_AllocateBuffer(data1LengthBytes, &packet->data1)) ||
        (data2LengthBytes != 0 && !Iopx_AllocateBuffer(data2LengthBytes, &packet->data2))) {
        FreeAll(packet);
        return nullptr;
    }
    return packet;
}

IopPacketDescriptor* VlxIopx_AllocatePacketDescriptor(ULONG data1LengthBytes, ULONG data1AddressingType, PVOID data1,
                                                      ULONG data2LengthBytes, ULONG data2AddressingType, PVOID data2) {
    if (!MonitorInitialized()) {
        DbgPrint("VLXMON: IOPX: Monitor has not been initialized in VlxIopx_AllocatePacketDescriptor.\n");
        return nullptr;
    }
    if ((data1 != nullptr && !ValidAddressingType(data1AddressingType)) ||
        (data2 != nullptr && !ValidAddressingType(data2AddressingType))) {
        return nullptr;
    }
    IopPacketDescriptor* packet = Iopx_AllocateDescriptor();
    if (packet == nullptr) return nullptr;
    if (data1 != nullptr) packet->data1 = BufferDescriptor{BUFFER_KIND_CALLER, data1AddressingType, data1, data1LengthBytes, 0};
    if (data2 != nullptr) packet->data2 = BufferDescriptor{BUFFER_KIND_CALLER, data2AddressingType, data2, data2LengthBytes, 0};
    return packet;
}

NTSTATUS VlxIopx_ReallocateData1Buffer(IopPacketDescriptor* packet, ULONG lengthBytes, ULONG addressingType,
                                       PVOID buffer) {
    if (!MonitorInitialized()) StopNotInitialized("VlxIopx_ReallocateData1Buffer");
    return Reallocate(packet, false, lengthBytes, addressingType, buffer);
}

NTSTATUS VlxIopx_ReallocateData2Buffer(IopPacketDescriptor* packet, ULONG lengthBytes, ULONG addressingType,
                                       PVOID buffer) {
    if (!MonitorInitialized()) StopNotInitialized("VlxIopx_ReallocateData2Buffer");
    return Reallocate(packet, true, lengthBytes, addressingType, buffer);
}

NTSTATUS VlxIopx_DeallocatePacketResources(IopPacketDescriptor* packet) {
    if (!MonitorInitialized()) StopNotInitialized("VlxIopx_DeallocatePacketResources");
    if (packet == nullptr) return STATUS_VLX_INVALID_ARGUMENT;
    // The monitor would free a caller's buffer with the descriptor; its owner detaches it first.
    if ((packet->data1.kind == BUFFER_KIND_CALLER && packet->data1.buffer != nullptr) ||
        (packet->data2.kind == BUFFER_KIND_CALLER && packet->data2.buffer != nullptr)) {
        return STATUS_VLX_INVALID_ARGUMENT;
    }
    FreeAll(packet);
    return STATUS_SUCCESS;
}
