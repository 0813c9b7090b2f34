// Packet and buffer pools, buffer chains and memory of the NDIS stand-in. Everything comes from
// the machine's pool under its own tag, so it is counted per machine and its failures can be
// injected there (an empty packet pool is the packet tag failing).
#include <cstring>

#include "platform/ndis/ndis.h"
#include "platform/nt/ex.h"
#include "platform/nt/kernel_state.h"

using platform::kernel::Point;

namespace {

// A pool's header: how many descriptors it may hand out and how many are out.
struct PoolHeader {
    ULONG Tag;  // the tag of its descriptors
    UINT Capacity;
    UINT Outstanding;
    // Extra bytes added to each packet for the protocol's own space; buffer pools set it to 0.
    UINT ReservedLength;
    BOOLEAN Freed;  // freed by its owner while descriptors were out: goes with the last of them
};

// First parameter of the pool-caller bug check for a buffer grown past its allocation.
constexpr ULONG_PTR kBufferGrown = 0x4E44;

// Allocates only the header. The descriptors are taken from the machine's pool one by one later,
// so a pool made for 100 can still run short of memory before 100 are out.
void AllocatePool(PNDIS_STATUS status, PNDIS_HANDLE handle, UINT count, UINT reserved, ULONG poolTag, ULONG itemTag) {
    Point();
    auto* pool = static_cast<PoolHeader*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PoolHeader), poolTag));
    if (pool == nullptr) {
        *handle = nullptr;
        *status = NDIS_STATUS_RESOURCES;
        return;
    }
    *pool = PoolHeader{itemTag, count, 0, reserved, FALSE};
    *handle = pool;
    *status = NDIS_STATUS_SUCCESS;
}

// With descriptors still out the header must survive, because each descriptor keeps its handle and
// FreeItem counts it down there. The last FreeItem call then releases the header.
void FreePool(NDIS_HANDLE handle) {
    Point();
    auto* pool = static_cast<PoolHeader*>(handle);
    if (pool == nullptr) return;
    if (pool->Outstanding == 0) {
        ExFreePool(pool);
    } else {
        pool->Freed = TRUE;
    }
}

PVOID AllocateItem(PNDIS_STATUS status, NDIS_HANDLE handle, SIZE_T size) {
    auto* pool = static_cast<PoolHeader*>(handle);
    // A null pool, a pool already freed by its owner and an exhausted one all answer
    // NDIS_STATUS_RESOURCES. With a capacity of 2, the third request fails until one of the first
    // two is freed.
    if (pool == nullptr || pool->Freed || pool->Outstanding >= pool->Capacity) {
        *status = NDIS_STATUS_RESOURCES;
        return nullptr;
    }
    PVOID item = ExAllocatePoolWithTag(NonPagedPool, size, pool->Tag);
    if (item == nullptr) {
        *status = NDIS_STATUS_RESOURCES;
        return nullptr;
    }
    // Zeroing makes a new packet an empty chain with ValidCounts FALSE, and gives a new buffer a
    // null Next.
    std::memset(item, 0, size);
    // Counted only after the allocation succeeded, so a failed attempt uses up none of the
    // capacity.
    ++pool->Outstanding;
    *status = NDIS_STATUS_SUCCESS;
    return item;
}

void FreeItem(PVOID item, NDIS_HANDLE handle) {
    auto* pool = static_cast<PoolHeader*>(handle);
    ExFreePool(item);
    if (pool == nullptr) return;
    --pool->Outstanding;
    // If the owner frees a pool with two descriptors out, the first return leaves Outstanding at 1
    // and keeps the header; the second brings it to 0 and frees it.
    if (pool->Freed && pool->Outstanding == 0) ExFreePool(pool);
}

}  // namespace

void NdisAllocatePacketPool(PNDIS_STATUS Status, PNDIS_HANDLE PoolHandle, UINT NumberOfDescriptors,
                            UINT ProtocolReservedLength) {
    AllocatePool(Status, PoolHandle, NumberOfDescriptors, ProtocolReservedLength, NDIS_TAG_PACKET_POOL, NDIS_TAG_PACKET);
}

void NdisFreePacketPool(NDIS_HANDLE PoolHandle) { FreePool(PoolHandle); }

void NdisAllocatePacket(PNDIS_STATUS Status, PNDIS_PACKET* Packet, NDIS_HANDLE PoolHandle) {
    Point();
    // The null test only protects this read of the header; AllocateItem then refuses the null pool
    // and sets the status.
    const UINT reserved = PoolHandle != nullptr ? static_cast<PoolHeader*>(PoolHandle)->ReservedLength : 0;
    auto* packet = static_cast<PNDIS_PACKET>(AllocateItem(Status, PoolHandle, sizeof(NDIS_PACKET) + reserved));
    *Packet = packet;
    // NdisFreePacket finds the pool through this field, so it must stay unchanged while the packet
    // is out.
    if (packet != nullptr) packet->Private.Pool = PoolHandle;
}

// Buffers still chained to the packet are not freed with it. The caller must unchain them or keep
// its own pointers to them first.
void NdisFreePacket(PNDIS_PACKET Packet) {
    Point();
    FreeItem(Packet, Packet->Private.Pool);
}

// Private.Pool is kept, so the packet can be reused or freed afterwards. The dropped buffers keep
// their old Next links.
void NdisReinitializePacket(PNDIS_PACKET Packet) {
    Packet->Private.Head = nullptr;
    Packet->Private.Tail = nullptr;
    Packet->Private.ValidCounts = FALSE;
}

void NdisAllocateBufferPool(PNDIS_STATUS Status, PNDIS_HANDLE PoolHandle, UINT NumberOfDescriptors) {
    AllocatePool(Status, PoolHandle, NumberOfDescriptors, 0, NDIS_TAG_BUFFER_POOL, NDIS_TAG_BUFFER);
}

void NdisFreeBufferPool(NDIS_HANDLE PoolHandle) { FreePool(PoolHandle); }

// The descriptor only records the address and length: the data is neither copied nor owned, and
// must outlive its use through the buffer. On failure *Buffer is null.
void NdisAllocateBuffer(PNDIS_STATUS Status, PNDIS_BUFFER* Buffer, NDIS_HANDLE PoolHandle, PVOID VirtualAddress,
                        UINT Length) {
    Point();
    auto* buffer = static_cast<PNDIS_BUFFER>(AllocateItem(Status, PoolHandle, sizeof(NDIS_BUFFER)));
    *Buffer = buffer;
    if (buffer == nullptr) return;
    buffer->VirtualAddress = VirtualAddress;
    buffer->Length = Length;
    // Fixed here as the upper limit that NdisAdjustBufferLength checks against.
    buffer->MaximumLength = Length;
    buffer->Pool = PoolHandle;
}

// Releases the descriptor alone; the memory at VirtualAddress stays with whoever supplied it.
void NdisFreeBuffer(PNDIS_BUFFER Buffer) {
    Point();
    FreeItem(Buffer, Buffer->Pool);
}

void NdisChainBufferAtFront(PNDIS_PACKET Packet, PNDIS_BUFFER Buffer) {
    // Overwrites Next, so this adds a single buffer; anything linked behind it would be lost from
    // the chain.
    Buffer->Next = Packet->Private.Head;
    Packet->Private.Head = Buffer;
    // In an empty packet the new buffer is also the last one. Head and Tail are either both null
    // or both set.
    if (Packet->Private.Tail == nullptr) Packet->Private.Tail = Buffer;
    Packet->Private.ValidCounts = FALSE;
}

void NdisChainBufferAtBack(PNDIS_PACKET Packet, PNDIS_BUFFER Buffer) {
    Buffer->Next = nullptr;
    if (Packet->Private.Tail != nullptr) {
        Packet->Private.Tail->Next = Buffer;
    } else {
        Packet->Private.Head = Buffer;
    }
    Packet->Private.Tail = Buffer;
    Packet->Private.ValidCounts = FALSE;
}

void NdisUnchainBufferAtFront(PNDIS_PACKET Packet, PNDIS_BUFFER* Buffer) {
    PNDIS_BUFFER first = Packet->Private.Head;
    *Buffer = first;
    if (first == nullptr) return;
    Packet->Private.Head = first->Next;
    // Taking the only buffer must clear Tail too, or the next NdisChainBufferAtBack would link to
    // a buffer no longer in the packet.
    if (Packet->Private.Head == nullptr) Packet->Private.Tail = nullptr;
    first->Next = nullptr;
    Packet->Private.ValidCounts = FALSE;
}

void NdisUnchainBufferAtBack(PNDIS_PACKET Packet, PNDIS_BUFFER* Buffer) {
    PNDIS_BUFFER last = Packet->Private.Tail;
    *Buffer = last;
    if (last == nullptr) return;
    if (Packet->Private.Head == last) {
        Packet->Private.Head = Packet->Private.Tail = nullptr;
    } else {
        // The chain has no back links, so the new tail is found by walking from the head. For A,
        // B, C the walk stops at B, whose Next is C; B then becomes the tail.
        PNDIS_BUFFER b = Packet->Private.Head;
        while (b->Next != last) b = b->Next;
        b->Next = nullptr;
        Packet->Private.Tail = b;
    }
    Packet->Private.ValidCounts = FALSE;
}

void NdisQueryPacket(PNDIS_PACKET Packet, PUINT PhysicalBufferCount, PUINT BufferCount, PNDIS_BUFFER* FirstBuffer,
                     PUINT TotalPacketLength) {
    // The totals are computed on demand and cached until a chaining, unchaining or reinitialising
    // call clears ValidCounts. Buffers of 14 and 100 bytes give a count of 2 and a total of 114;
    // an empty packet gives 0 and 0.
    if (!Packet->Private.ValidCounts) {
        UINT count = 0;
        UINT total = 0;
        for (PNDIS_BUFFER b = Packet->Private.Head; b != nullptr; b = b->Next) {
            ++count;
            total += b->Length;
        }
        Packet->Private.Count = count;
        // Each buffer counts as one physical piece, whatever its length or address.
        Packet->Private.PhysicalCount = count;
        Packet->Private.TotalLength = total;
        Packet->Private.ValidCounts = TRUE;
    }
    // Each output is optional; a caller passes null for those it does not need.
    if (PhysicalBufferCount != nullptr) *PhysicalBufferCount = Packet->Private.PhysicalCount;
    if (BufferCount != nullptr) *BufferCount = Packet->Private.Count;
    if (FirstBuffer != nullptr) *FirstBuffer = Packet->Private.Head;
    if (TotalPacketLength != nullptr) *TotalPacketLength = Packet->Private.TotalLength;
}

void NdisQueryBuffer(PNDIS_BUFFER Buffer, PVOID* VirtualAddress, PUINT Length) {
    if (VirtualAddress != nullptr) *VirtualAddress = Buffer->VirtualAddress;
    if (Length != nullptr) *Length = Buffer->Length;
}

void NdisGetNextBuffer(PNDIS_BUFFER CurrentBuffer, PNDIS_BUFFER* NextBuffer) { *NextBuffer = CurrentBuffer->Next; }

void NdisAdjustBufferLength(PNDIS_BUFFER Buffer, UINT Length) {
    // Sends and transfers read and write Length bytes at the buffer's address.
    if (Length > Buffer->MaximumLength) {
        KeBugCheckEx(BAD_POOL_CALLER, kBufferGrown, reinterpret_cast<ULONG_PTR>(Buffer), Length, Buffer->MaximumLength);
    }
    // MaximumLength stays as it was, so a buffer made with 1514 bytes and cut to 60 can be set
    // back to 1514, while 1515 bug checks.
    Buffer->Length = Length;
}

NDIS_STATUS NdisAllocateMemory(PVOID* VirtualAddress, UINT Length, UINT MemoryFlags, NDIS_PHYSICAL_ADDRESS) {
    Point();
    // Only the noncached flag affects the choice of pool; the contiguous flag and the highest
    // acceptable address play no part.
    const POOL_TYPE type = (MemoryFlags & NDIS_MEMORY_NONCACHED) != 0 ? NonPagedPoolCacheAligned : NonPagedPool;
    *VirtualAddress = ExAllocatePoolWithTag(type, Length, NDIS_TAG_MEMORY);
    return *VirtualAddress != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

// The pool needs only the address, so the length and flags are ignored.
void NdisFreeMemory(PVOID VirtualAddress, UINT, UINT) {
    Point();
    ExFreePool(VirtualAddress);
}
