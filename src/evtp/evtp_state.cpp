// The event provider's per-machine state, its queues and reference counts.
#include "src/evtp/evtp_state.h"

#include "include/status.h"
#include "platform/nt/driver.h"
#include "platform/nt/ke.h"
#include "src/mon/vlxmon.h"

namespace evtp {

namespace {

void InitializeQueue(EventQueue& queue, std::size_t linkOffset) {
    InitializeListHead(&queue.head);
    KeInitializeSpinLock(&queue.lock);
    queue.count = 0;
    queue.linkOffset = linkOffset;
}

LIST_ENTRY* LinkOf(const EventQueue& queue, EventRecord* record) {
    return reinterpret_cast<LIST_ENTRY*>(reinterpret_cast<UCHAR*>(record) + queue.linkOffset);
}

EventRecord* RecordOfLink(const EventQueue& queue, LIST_ENTRY* link) {
    return reinterpret_cast<EventRecord*>(reinterpret_cast<UCHAR*>(link) - queue.linkOffset);
}

}  // namespace

EvtpState::EvtpState() {
    InitializeListHead(&freeList);
    InitializeQueue(posted, offsetof(EventRecord, link));
    InitializeQueue(clientEvents, offsetof(EventRecord, clientsLink));
    InitializeQueue(redirEvents, offsetof(EventRecord, ceEventsLink));
    InitializeQueue(notificationQueue, offsetof(EventRecord, ceNotificationLink));
    InitializeQueue(ntEvents, offsetof(EventRecord, ntLogLink));
    KeInitializeEvent(&wake, SynchronizationEvent, FALSE);
}

EvtpState& State() { return platform::CurrentImageData<EvtpState>(); }

void Inconsistent(ULONG where, ULONG_PTR detail) {
    KeBugCheckEx(static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR), where, detail, 0, 0);
}

ULONG OwnIopId(EvtpState& state) {
    if (state.ownIopId == 0) state.ownIopId = VlxScp_GetIopId();
    return state.ownIopId;
}

void QueueAppend(EventQueue& queue, EventRecord* record) {
    KIRQL old;
    KeAcquireSpinLock(&queue.lock, &old);
    InsertTailList(&queue.head, LinkOf(queue, record));
    ++queue.count;
    KeReleaseSpinLock(&queue.lock, old);
}

void QueueInsertHead(EventQueue& queue, EventRecord* record) {
    KIRQL old;
    KeAcquireSpinLock(&queue.lock, &old);
    InsertHeadList(&queue.head, LinkOf(queue, record));
    ++queue.count;
    KeReleaseSpinLock(&queue.lock, old);
}

EventRecord* QueueRemoveHead(EventQueue& queue) {
    KIRQL old;
    KeAcquireSpinLock(&queue.lock, &old);
    EventRecord* record = nullptr;
    if (!IsListEmpty(&queue.head)) {
        if (queue.count == 0) Inconsistent(kWhereQueueCountUnderflow);
        record = RecordOfLink(queue, RemoveHeadList(&queue.head));
        --queue.count;
    }
    KeReleaseSpinLock(&queue.lock, old);
    return record;
}

void AddReference(EvtpState& state, EventRecord* record) {
    KIRQL old;
    KeAcquireSpinLock(&state.referenceLock, &old);
    ++record->referenceCount;
    KeReleaseSpinLock(&state.referenceLock, old);
}

void ReleaseReference(EvtpState& state, EventRecord* record) {
    KIRQL old;
    KeAcquireSpinLock(&state.referenceLock, &old);
    if (record->referenceCount <= 0) Inconsistent(kWhereReferenceUnderflow, reinterpret_cast<ULONG_PTR>(record));
    const LONG left = --record->referenceCount;
    KeReleaseSpinLock(&state.referenceLock, old);
    if (left == 0) ReleaseRecord(state, record);
}

void QueryStatistics(EvtpState& state, ULONG (&statistics)[kStatWords], ULONG (&drops)[kDropWords]) {
    KIRQL old;
    KeAcquireSpinLock(&state.poolLock, &old);
    state.statistics[kStatFreeRecords] = state.freeCount;
    state.statistics[kStatRecordsInUse] = state.inUseCount;
    KeReleaseSpinLock(&state.poolLock, old);
    state.statistics[kStatLowWater] = kPoolLowWater;
    state.statistics[kStatRefillTarget] = kPoolRefillTarget;
    state.statistics[kStatMaxInUse] = state.maxInUse;
    state.statistics[kStatQueuedForCes] = state.redirEvents.count;
    state.statistics[kStatQueuedForNtLog] = state.ntEvents.count;
    state.statistics[kStatQueuedForNotification] = state.notificationQueue.count;
    state.statistics[kStatQueuedForClients] = state.clientEvents.count;
    for (std::size_t i = 0; i < kStatWords; ++i) statistics[i] = state.statistics[i];
    for (std::size_t i = 0; i < kDropWords; ++i) drops[i] = state.drops[i];
}

void ClearStatistics(EvtpState& state) {
    for (std::size_t i = kStatRouted; i <= kStatDropped; ++i) state.statistics[i] = 0;
    for (ULONG& word : state.drops) word = 0;
}

}  // namespace evtp
