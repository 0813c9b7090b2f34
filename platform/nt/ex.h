// Executive services of the kernel stand-in: fast mutexes and work items. Pool calls are in
// pool.h.
#pragma once

#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"
#include "platform/nt/pool.h"

PVOID ExAllocatePool(POOL_TYPE poolType, SIZE_T numberOfBytes);
void ExFreePoolWithTag(PVOID p, ULONG tag);

struct FAST_MUTEX {
    LONG Count;  // 1 free, 0 owned
    PKTHREAD Owner;
    ULONG Contention;
    KEVENT Event;
    KIRQL OldIrql;
};
using PFAST_MUTEX = FAST_MUTEX*;

void ExInitializeFastMutex(PFAST_MUTEX mutex);
void ExAcquireFastMutex(PFAST_MUTEX mutex);
void ExReleaseFastMutex(PFAST_MUTEX mutex);
BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX mutex);

enum WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1, HyperCriticalWorkQueue = 2 };
using PWORKER_THREAD_ROUTINE = void (*)(PVOID parameter);

struct WORK_QUEUE_ITEM {
    LIST_ENTRY List;
    PWORKER_THREAD_ROUTINE WorkerRoutine;
    PVOID Parameter;
};
using PWORK_QUEUE_ITEM = WORK_QUEUE_ITEM*;

inline void ExInitializeWorkItem(PWORK_QUEUE_ITEM item, PWORKER_THREAD_ROUTINE routine, PVOID parameter) {
    item->WorkerRoutine = routine;
    item->Parameter = parameter;
    item->List.Flink = nullptr;
}
void ExQueueWorkItem(PWORK_QUEUE_ITEM item, WORK_QUEUE_TYPE queueType);

void ExSystemTimeToLocalTime(PLARGE_INTEGER systemTime, PLARGE_INTEGER localTime);
void ExLocalTimeToSystemTime(PLARGE_INTEGER localTime, PLARGE_INTEGER systemTime);
// Sets the running machine's system time (the time-of-day service uses it).
void KeSetSystemTime(PLARGE_INTEGER newTime, PLARGE_INTEGER oldTime);
