// Executive services of the kernel stand-in: pool, fast mutexes, work items, system time.
#include "platform/nt/ex.h"

#include "platform/nt/kernel_state.h"

using namespace platform::kernel;

PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag) {
    // Pool cannot be taken above dispatch level: a caller that does is stopped, as a wait or a
    // spin-lock acquisition there is.
    const KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL) {
        KeBugCheckEx(BAD_POOL_CALLER, 8, irql, static_cast<ULONG_PTR>(poolType), numberOfBytes);
    }
    return TheMachine().pool().Allocate(poolType, numberOfBytes, tag);
}

PVOID ExAllocatePool(POOL_TYPE poolType, SIZE_T numberOfBytes) {
    return ExAllocatePoolWithTag(poolType, numberOfBytes, 0x656E6F4E);  // "None"
}

void ExFreePool(PVOID p) {
    if (p == nullptr || !TheMachine().pool().Free(p)) {
        KeBugCheckEx(BAD_POOL_CALLER, 7, 0, reinterpret_cast<ULONG_PTR>(p), 0);
    }
}

void ExFreePoolWithTag(PVOID p, ULONG) { ExFreePool(p); }

void ExInitializeFastMutex(PFAST_MUTEX mutex) {
    mutex->Count = 1;
    mutex->Owner = nullptr;
    mutex->Contention = 0;
    KeInitializeEvent(&mutex->Event, SynchronizationEvent, FALSE);
}

void ExAcquireFastMutex(PFAST_MUTEX mutex) {
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    if (--mutex->Count != 0) {
        ++mutex->Contention;
        KeWaitForSingleObject(&mutex->Event, Executive, KernelMode, FALSE, nullptr);
    }
    mutex->Owner = KeGetCurrentThread();
    mutex->OldIrql = old;
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX mutex) {
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    if (mutex->Count != 1) {
        KeLowerIrql(old);
        return FALSE;
    }
    mutex->Count = 0;
    mutex->Owner = KeGetCurrentThread();
    mutex->OldIrql = old;
    return TRUE;
}

void ExReleaseFastMutex(PFAST_MUTEX mutex) {
    mutex->Owner = nullptr;
    const KIRQL old = mutex->OldIrql;
    if (++mutex->Count != 1) KeSetEvent(&mutex->Event, 0, FALSE);
    KeLowerIrql(old);
}

namespace {

void WorkerLoop(PVOID parameter) {
    auto* queue = static_cast<KernelState::WorkQueue*>(parameter);
    for (;;) {
        KeWaitForSingleObject(&queue->ready, Executive, KernelMode, FALSE, nullptr);
        PWORK_QUEUE_ITEM item = queue->items.front();
        queue->items.pop_front();
        item->List.Flink = nullptr;
        item->WorkerRoutine(item->Parameter);
    }
}

}  // namespace

void ExQueueWorkItem(PWORK_QUEUE_ITEM item, WORK_QUEUE_TYPE queueType) {
    KernelState& state = State();
    const int index = queueType == DelayedWorkQueue ? 1 : 0;
    KernelState::WorkQueue& queue = state.workQueues[index];
    if (!queue.started) {
        queue.started = true;
        KeInitializeSemaphore(&queue.ready, 0, 0x7FFFFFFF);
        HANDLE handle;
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WorkerLoop, &queue);
        PVOID thread;
        ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr);
        KeSetPriorityThread(static_cast<PKTHREAD>(thread), index == 0 ? 13 : 12);
        ZwClose(handle);
    }
    queue.items.push_back(item);
    KeReleaseSemaphore(&queue.ready, 0, 1, FALSE);
}

void ExSystemTimeToLocalTime(PLARGE_INTEGER systemTime, PLARGE_INTEGER localTime) { *localTime = *systemTime; }
void ExLocalTimeToSystemTime(PLARGE_INTEGER localTime, PLARGE_INTEGER systemTime) { *systemTime = *localTime; }

void KeSetSystemTime(PLARGE_INTEGER newTime, PLARGE_INTEGER oldTime) {
    sim::Machine& m = TheMachine();
    if (oldTime != nullptr) oldTime->QuadPart = m.SystemTime();
    m.SetSystemTime(newTime->QuadPart);
}
