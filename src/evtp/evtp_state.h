// The event provider's per-machine state: the event record pool, the event queues, the sequence
// counter and the statistics. Other drivers take and post events before the event provider's
// own entry has run (its exports exist as soon as a driver imports them), so this state is the
// image's data rather than the driver instance's: it is made on the first call into the library
// in each boot and dropped when the machine stops.
#pragma once

#include <cstddef>

#include "platform/nt/driver.h"
#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"
#include "src/evtp/event_record.h"

namespace evtp {

// Pool limits: refill when fewer than 12 records are free, up to 25; at most 75 in use unless
// system management sets another maximum.
constexpr ULONG kPoolLowWater = 12;
constexpr ULONG kPoolRefillTarget = 25;
constexpr ULONG kPoolDefaultMaxInUse = 75;

// Pool tags: records, the copies of a caller's dump and strings, built data.
constexpr ULONG kRecordTag = 0x52747645;  // "EvtR"
constexpr ULONG kCopyTag = 0x43747645;    // "EvtC"
constexpr ULONG kBuiltTag = 0x42747645;   // "EvtB"

// A list of event records with its own lock; each queue links records through its own field of
// the record, so that one record can sit in several queues at once.
struct EventQueue {
    LIST_ENTRY head;
    KSPIN_LOCK lock;
    ULONG count;
    std::size_t linkOffset;  // of the record's LIST_ENTRY for this queue
};

// Statistics words (system-management structure 160001).
enum StatisticsWord : std::size_t {
    kStatRouted = 0,
    kStatNoCeRequest = 1,
    kStatLogEntryNotAllocated = 2,
    kStatReserved3 = 3,
    kStatLogStringsCut = 4,
    kStatPoolRefills = 5,
    kStatDropped = 6,
    kStatFreeRecords = 7,
    kStatRecordsInUse = 8,
    kStatLowWater = 9,
    kStatRefillTarget = 10,
    kStatMaxInUse = 11,
    kStatQueuedForCes = 12,
    kStatQueuedForNtLog = 13,
    kStatQueuedForNotification = 14,
    kStatQueuedForClients = 15,
    kStatWords = 16,
};

// Drop statistics words (structure 160015).
enum DropWord : std::size_t {
    kDropTotal = 0,
    kDropCeEvents = 1,
    kDropNtLog = 2,
    kDropNotification = 3,
    kDropClients = 4,
    kDropInformational = 5,
    kDropWarning = 6,
    kDropError = 7,
    kDropWords = 8,
};

struct EvtpState : platform::ImageData {
    EvtpState();
    EvtpState(const EvtpState&) = delete;
    EvtpState& operator=(const EvtpState&) = delete;

    // Cleared by the driver's start; until then every get hands out a record of its own.
    bool notInitialised = true;
    ULONG ownIopId = 0;  // 0 until known
    LONG sequence = 1;   // incremented before use: the first event carries 2

    // The pool: free list and counts under poolLock.
    KSPIN_LOCK poolLock = 0;
    LIST_ENTRY freeList{};
    ULONG freeCount = 0;
    ULONG inUseCount = 0;     // taken and not yet released, pooled or not
    ULONG handedOutCount = 0;  // every record ever handed out
    ULONG maxInUse = kPoolDefaultMaxInUse;

    // Reference counts of records change under this lock.
    KSPIN_LOCK referenceLock = 0;

    EventQueue posted{};             // every posted record, once, until routed
    EventQueue clientEvents{};       // SmRP_ClientEvents
    EventQueue redirEvents{};        // SmRP_RedirEvents
    EventQueue notificationQueue{};  // SmRP_NotificationQueue
    EventQueue ntEvents{};           // SmRP_NtEvents

    KEVENT wake{};  // synchronisation event of the distribution thread
    ULONG ntLogBackoff = 0;  // 0, or 1 to 11 while the event log is skipped after "no room"

    ULONG statistics[kStatWords] = {};
    ULONG drops[kDropWords] = {};
};

// The running machine's state (made on first use).
EvtpState& State();

// An internal inconsistency of the event provider stops the machine.
[[noreturn]] void Inconsistent(ULONG where, ULONG_PTR detail = 0);

// This IOP's id, asked of the monitor once it answers one.
ULONG OwnIopId(EvtpState& state);

// Queues.
void QueueAppend(EventQueue& queue, EventRecord* record);
void QueueInsertHead(EventQueue& queue, EventRecord* record);
EventRecord* QueueRemoveHead(EventQueue& queue);

// References: each queue that holds a record holds one; the post holds the first. The last
// release gives the record back to the pool.
void AddReference(EvtpState& state, EventRecord* record);
void ReleaseReference(EvtpState& state, EventRecord* record);

// Gives a record back: its buffers are freed, and the record itself goes back on the free list
// or, when allocated outside the pool or the pool holds more than it needs, to the system.
void ReleaseRecord(EvtpState& state, EventRecord* record);

// Purges, then refills the free list (VlxEvtP_RefreshEventBufferPool).
NTSTATUS RefreshPool(EvtpState& state);

// Drops queued events by severity while the pool is at its maximum; true when any was dropped.
bool PurgeQueuedEvents(EvtpState& state);

// Builds the record's data once, before the first queue takes it. STATUS_VLX_NO_MEMORY when the
// buffer cannot be had (the caller retries later).
NTSTATUS BuildEventData(EventRecord* record);

// A snapshot of the statistics with the live words (free, in use, limits, queue lengths)
// filled in.
void QueryStatistics(EvtpState& state, ULONG (&statistics)[kStatWords], ULONG (&drops)[kDropWords]);

// Called by the driver's start: clears the counters that a start resets.
void ClearStatistics(EvtpState& state);

// Where an inconsistency was found (first bug-check parameter after the status).
enum InconsistencyWhere : ULONG {
    kWherePostNotTaken = 1,
    kWhereReturnNotTaken = 2,
    kWhereReleaseNotTaken = 3,
    kWhereInUseUnderflow = 4,
    kWhereReferenceUnderflow = 5,
    kWhereQueueCountUnderflow = 6,
    kWhereWriteNotBuilt = 7,
};

}  // namespace evtp
