// The event record pool: taking and giving back event records, refilling the free list and
// purging queued events when the pool is full.
#include <cstring>

#include "include/status.h"
#include "platform/nt/ke.h"
#include "platform/nt/pool.h"
#include "platform/nt/rtl.h"
#include "src/evtp/event_log_writer.h"
#include "src/evtp/evtp_state.h"
#include "src/evtp/evtp_status.h"
#include "src/evtp/vlxevtp.h"

namespace evtp {

namespace {

EventRecord* AllocateZeroedRecord() {
    auto* record = static_cast<EventRecord*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(EventRecord), kRecordTag));
    if (record != nullptr) std::memset(record, 0, sizeof *record);
    return record;
}

// Unlinks from `queue` every record of the given severity that a purge may drop, and releases
// the queue's reference of each; answers how many were dropped.
ULONG DropFromQueue(EvtpState& state, EventQueue& queue, StatusSeverity severity, DropWord queueWord) {
    LIST_ENTRY dropped;
    InitializeListHead(&dropped);
    ULONG count = 0;
    KIRQL old;
    KeAcquireSpinLock(&queue.lock, &old);
    LIST_ENTRY* link = queue.head.Flink;
    while (link != &queue.head) {
        LIST_ENTRY* next = link->Flink;
        auto* record = reinterpret_cast<EventRecord*>(reinterpret_cast<UCHAR*>(link) - queue.linkOffset);
        const auto code = static_cast<NTSTATUS>(BodyU32(record->body, kBodyEventCode));
        if (StatusSeverityOf(code) == severity && code != kNeverPurgedEventCode) {
            RemoveEntryList(link);
            if (queue.count == 0) Inconsistent(kWhereQueueCountUnderflow);
            --queue.count;
            // The queue's own link is free once unlinked: it carries the record to the release.
            InsertTailList(&dropped, link);
            ++count;
        }
        link = next;
    }
    KeReleaseSpinLock(&queue.lock, old);

    const DropWord severityWord = severity == StatusSeverity::Informational ? kDropInformational
                                  : severity == StatusSeverity::Warning     ? kDropWarning
                                                                            : kDropError;
    while (!IsListEmpty(&dropped)) {
        LIST_ENTRY* entry = RemoveHeadList(&dropped);
        auto* record = reinterpret_cast<EventRecord*>(reinterpret_cast<UCHAR*>(entry) - queue.linkOffset);
        InterlockedIncrement(reinterpret_cast<LONG volatile*>(&state.drops[kDropTotal]));
        InterlockedIncrement(reinterpret_cast<LONG volatile*>(&state.drops[queueWord]));
        InterlockedIncrement(reinterpret_cast<LONG volatile*>(&state.drops[severityWord]));
        InterlockedIncrement(reinterpret_cast<LONG volatile*>(&state.statistics[kStatDropped]));
        ReleaseReference(state, record);
    }
    return count;
}

bool PoolAtMaximum(EvtpState& state) {
    KIRQL old;
    KeAcquireSpinLock(&state.poolLock, &old);
    const bool full = state.inUseCount >= state.maxInUse;
    KeReleaseSpinLock(&state.poolLock, old);
    return full;
}

}  // namespace

bool PurgeQueuedEvents(EvtpState& state) {
    ULONG dropped = 0;
    for (StatusSeverity severity : {StatusSeverity::Informational, StatusSeverity::Warning, StatusSeverity::Error}) {
        if (!PoolAtMaximum(state)) break;
        // Never the NT-log queue: what is owed to the log stays owed.
        dropped += DropFromQueue(state, state.clientEvents, severity, kDropClients);
        dropped += DropFromQueue(state, state.redirEvents, severity, kDropCeEvents);
        dropped += DropFromQueue(state, state.notificationQueue, severity, kDropNotification);
    }
    if (dropped != 0) LogOwnStatus(state, STATUS_VLX_EVTP_EVENTS_PURGED);
    return dropped != 0;
}

NTSTATUS RefreshPool(EvtpState& state) {
    if (PoolAtMaximum(state)) {
        PurgeQueuedEvents(state);
        if (PoolAtMaximum(state)) return STATUS_VLX_NO_MEMORY;
    }
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL old;
    KeAcquireSpinLock(&state.poolLock, &old);
    if (state.freeCount < kPoolLowWater) {
        ++state.statistics[kStatPoolRefills];
        while (state.freeCount < kPoolRefillTarget) {
            EventRecord* record = AllocateZeroedRecord();
            if (record == nullptr) {
                status = STATUS_VLX_NO_MEMORY;
                break;
            }
            InsertTailList(&state.freeList, &record->link);
            ++state.freeCount;
        }
    }
    KeReleaseSpinLock(&state.poolLock, old);
    return status;
}

void ReleaseRecord(EvtpState& state, EventRecord* record) {
    if ((record->flags & kRecordTaken) == 0) Inconsistent(kWhereReleaseNotTaken, reinterpret_cast<ULONG_PTR>(record));
    if (record->builtData != nullptr) ExFreePool(record->builtData);
    if (record->dumpBuffer != nullptr) ExFreePool(record->dumpBuffer);
    if (record->stringsBuffer != nullptr) ExFreePool(record->stringsBuffer);

    KIRQL old;
    KeAcquireSpinLock(&state.poolLock, &old);
    if (state.inUseCount == 0) Inconsistent(kWhereInUseUnderflow);
    // Shrink back towards the refill target once a burst is over.
    const bool toSystem = (record->flags & kRecordOutsidePool) != 0 ||
                          (state.inUseCount < kPoolRefillTarget && state.freeCount >= kPoolRefillTarget);
    if (!toSystem) {
        std::memset(record, 0, sizeof *record);
        InsertHeadList(&state.freeList, &record->link);
        ++state.freeCount;
    }
    --state.inUseCount;
    KeReleaseSpinLock(&state.poolLock, old);
    if (toSystem) ExFreePool(record);
}

}  // namespace evtp

using namespace evtp;

NTSTATUS VlxEvtP_GetEventBuffer(ULONG options, PVOID* eventBuffer) {
    if (eventBuffer == nullptr) return STATUS_VLX_INVALID_ARGUMENT;
    *eventBuffer = nullptr;
    EvtpState& state = State();
    EventRecord* record = nullptr;

    // Before the driver's start the interface would refuse with STATUS_VLX_EVTP_NOT_INITIALISED
    // and the event would be lost: typically a start-up failure of the monitor, the one event
    // that must not be silent. Instead such a get takes a record of its own (as with
    // EVTP_GET_FRESH_RECORD), the post queues it, and the distribution delivers it once the
    // driver has started. The free list is not touched: it is set up by the start's refresh.
    if (state.notInitialised || (options & EVTP_GET_FRESH_RECORD) != 0) {
        record = AllocateZeroedRecord();
        if (record == nullptr) return STATUS_VLX_NO_MEMORY;
        record->flags = kRecordOutsidePool;
    } else {
        if ((options & EVTP_GET_NO_REFRESH) == 0) {
            const NTSTATUS status = RefreshPool(state);
            if (!NT_SUCCESS(status)) return status;
        }
        KIRQL old;
        KeAcquireSpinLock(&state.poolLock, &old);
        // The last free record is never handed out.
        if (state.freeCount >= 2) {
            record = CONTAINING_RECORD(RemoveHeadList(&state.freeList), EventRecord, link);
            --state.freeCount;
        }
        KeReleaseSpinLock(&state.poolLock, old);
        if (record == nullptr) return STATUS_VLX_NO_MEMORY;
        std::memset(record, 0, sizeof *record);
    }
    record->flags |= kRecordTaken;

    KIRQL old;
    KeAcquireSpinLock(&state.poolLock, &old);
    ++state.inUseCount;
    ++state.handedOutCount;
    KeReleaseSpinLock(&state.poolLock, old);
    *eventBuffer = record->body;
    return STATUS_SUCCESS;
}

void VlxEvtP_ReturnEventBuffer(PVOID eventBuffer) {
    if (eventBuffer == nullptr) return;
    EventRecord* record = RecordFromBody(eventBuffer);
    // Only a taken, never posted event may come back this way.
    if ((record->flags & kRecordTaken) == 0 || record->referenceCount != 0) {
        Inconsistent(kWhereReturnNotTaken, reinterpret_cast<ULONG_PTR>(eventBuffer));
    }
    ReleaseRecord(State(), record);
}

NTSTATUS VlxEvtP_RefreshEventBufferPool() { return RefreshPool(State()); }
