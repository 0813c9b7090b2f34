// Non-paged allocation with retries and the four reserve pools kept topped up by a refill thread.
//
// The reserve lock is a queue lock, last in the monitor's lock order (mon/mon.h): held only to
// take or push one block; the refill thread allocates outside it.
#include "include/status.h"
#include "platform/nt/ps.h"
#include "src/mon/mon/mon.h"

namespace {

// Keeps blocks of non-paged memory in four lists, so that an allocation that insists can still be
// met when the system pool runs dry. Mon_InitReservePools sizes the lists from the Monitor
// parameters, fills them and starts Mon_PoolThread. VlxMon_AllocateNonPagedPoolWithTag tries the
// system pool first and falls back on Mon_TakeReserveBlock, which takes a block and signals the
// thread to replace it. The lists and their counts are shared under the reserve lock once the
// thread runs.
constexpr ULONG kReserveTag = 0x506E6F4D;  // "MonP"
// A configured size below its minimum is replaced by the raised size at the same index: a first
// pool of 20 bytes becomes 64, while one of 32 stays 32.
constexpr ULONG kMinimumBlock[kMonReservePools] = {32, 128, 512, 65536};
constexpr ULONG kRaisedBlock[kMonReservePools] = {64, 256, 1024, 65536};
constexpr int kRetries = 5;

void Wait10Ms() {
    LARGE_INTEGER t;
    t.QuadPart = -100000;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

void EmptyPool(ReservePool& pool) {
    while (SINGLE_LIST_ENTRY* block = PopEntryList(&pool.head)) ExFreePool(block);
    pool.count = 0;
    pool.lowWater = 0;
}

void EmptyAll() {
    for (ReservePool& pool : Mon().pools) EmptyPool(pool);
}

bool FillPool(ReservePool& pool) {
    for (ULONG i = 0; i < pool.limit; ++i) {
        // While a block is free its first bytes hold the list link, so it needs no separate node.
        // A failure leaves the earlier blocks linked; the caller frees them.
        auto* block = static_cast<SINGLE_LIST_ENTRY*>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, pool.blockSize, kReserveTag));
        if (block == nullptr) return false;
        PushEntryList(&pool.head, block);
        ++pool.count;
    }
    pool.lowWater = pool.count;
    pool.taken = 0;
    return true;
}

void Mon_PoolThread(PVOID) {
    MonState& mon = Mon();
    for (;;) {
        const NTSTATUS status = KeWaitForSingleObject(&mon.refillEvent, Executive, KernelMode, FALSE, nullptr);
        if (!NT_SUCCESS(status) || status == STATUS_TIMEOUT) {
            VlxFh_BugCheck(18, __LINE__, MON_SRC_MON, STATUS_VLX_MON_MANAGEMENT_SUBMIT_FAILED, static_cast<ULONG>(status));
        }
        // The event stays set until cleared, so it is cleared before the pass. A block taken
        // during the pass sets it again and brings another; clearing afterwards could lose that
        // signal.
        KeClearEvent(&mon.refillEvent);
        bool full = false;
        while (!full) {
            full = true;
            for (int p = 0; p < kMonReservePools; ++p) {
                ReservePool& pool = mon.pools[p];
                int failures = 0;
                while (pool.count < pool.limit) {
                    auto* block = static_cast<SINGLE_LIST_ENTRY*>(
                        ExAllocatePoolWithTag(NonPagedPoolCacheAligned, pool.blockSize, kReserveTag));
                    if (block == nullptr) {
                        Wait10Ms();
                        // After five failures, about 50 ms, the third and fourth pools give way,
                        // and the outer loop returns to them because full is then false.
                        if (++failures < kRetries) continue;
                        // Medium and Large wait for the next pass; Tiny and Small keep trying.
                        if (p >= 2) break;
                        failures = 0;
                        continue;
                    }
                    failures = 0;
                    KIRQL old;
                    KeAcquireSpinLock(&mon.reserveLock, &old);
                    PushEntryList(&pool.head, block);
                    ++pool.count;
                    KeReleaseSpinLock(&mon.reserveLock, old);
                }
                if (pool.count < pool.limit) full = false;
            }
        }
    }
}

}  // namespace

// Without insist there is one attempt. With it, a caller at passive level gets five more, 10 ms
// apart; above that level waiting is not allowed and the reserve comes next. The result can still
// be null. A reserve block carries the reserve's tag, not the caller's.
PVOID VlxMon_AllocateNonPagedPoolWithTag(ULONG sizeBytes, ULONG tag, UCHAR insist) {
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolCacheAligned, sizeBytes, tag);
    if (block != nullptr || !insist) return block;
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        for (int i = 0; i < kRetries; ++i) {
            Wait10Ms();
            block = ExAllocatePoolWithTag(NonPagedPoolCacheAligned, sizeBytes, tag);
            if (block != nullptr) return block;
        }
    }
    block = Mon_TakeReserveBlock(sizeBytes);
    if (block != nullptr) return block;
    return ExAllocatePoolWithTag(NonPagedPoolCacheAligned, sizeBytes, tag);
}

PVOID Mon_TakeReserveBlock(ULONG sizeBytes) {
    MonState& mon = Mon();
    PVOID found = nullptr;
    bool looked = false;
    KIRQL old;
    KeAcquireSpinLock(&mon.reserveLock, &old);
    for (ReservePool& pool : mon.pools) {
        // With sizes 64, 256, 1024 and 65536, a request for 200 bytes skips the first pool and
        // tries the second; if that is empty it counts a miss and tries the third.
        if (pool.blockSize < sizeBytes) continue;
        looked = true;
        if (SINGLE_LIST_ENTRY* block = PopEntryList(&pool.head)) {
            --pool.count;
            ++pool.taken;
            if (pool.count < pool.lowWater) pool.lowWater = pool.count;
            found = block;
            break;
        }
        ++pool.misses;
    }
    KeReleaseSpinLock(&mon.reserveLock, old);
    if (looked && mon.refillThreadStarted) KeSetEvent(&mon.refillEvent, 0, FALSE);
    return found;
}

BOOLEAN Mon_InitReservePools() {
    MonState& mon = Mon();
    KeInitializeSpinLock(&mon.reserveLock);
    KeInitializeEvent(&mon.refillEvent, NotificationEvent, FALSE);
    bool any = false;
    for (int p = 0; p < kMonReservePools; ++p) {
        ReservePool& pool = mon.pools[p];
        pool = ReservePool{};
        pool.blockSize = mon.params.BufferSize[p];
        pool.limit = mon.params.BufferLimit[p];
        if (pool.blockSize < kMinimumBlock[p]) pool.blockSize = kRaisedBlock[p];
        any |= pool.limit != 0;
    }
    if (!any) return TRUE;
    for (int p = 0; p < kMonReservePools; ++p) {
        if (!FillPool(mon.pools[p])) {
            if (p == 0) {
                EmptyPool(mon.pools[0]);
            } else {
                EmptyAll();
            }
            return FALSE;
        }
    }
    HANDLE thread;
    if (!NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Mon_PoolThread, nullptr))) {
        EmptyAll();
        return FALSE;
    }
    PVOID object = nullptr;
    if (NT_SUCCESS(ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr))) {
        // The refill thread runs at 29 whatever the real-time setting says.
        KeSetPriorityThread(static_cast<PKTHREAD>(object), 29);
        ObDereferenceObject(object);
    }
    ZwClose(thread);
    // Set last: until then Mon_TakeReserveBlock does not signal the event.
    mon.refillThreadStarted = true;
    return TRUE;
}
