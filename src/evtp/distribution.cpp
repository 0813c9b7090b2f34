// DistributionSeam: routing of posted events and their delivery to the NT event log.
#include "src/evtp/distribution.h"

#include "include/status.h"
#include "platform/nt/ke.h"
#include "platform/nt/ps.h"
#include "platform/nt/smevents.h"
#include "src/evtp/event_log_writer.h"

namespace evtp {

namespace {

// Takes every posted record, builds its data and queues it once per destination.
void RouteEvents(EvtpState& state) {
    for (;;) {
        EventRecord* record = QueueRemoveHead(state.posted);
        if (record == nullptr) return;
        if ((record->flags & kRecordDataBuilt) == 0 && !NT_SUCCESS(BuildEventData(record))) {
            // No memory for the data: the record waits at the head for the next pass.
            QueueInsertHead(state.posted, record);
            return;
        }
        if ((record->flags & kRecordToCes) != 0) {
            AddReference(state, record);
            QueueAppend(state.notificationQueue, record);
            AddReference(state, record);
            QueueAppend(state.redirEvents, record);
        }
        if ((record->flags & kRecordToClients) != 0) {
            AddReference(state, record);
            QueueAppend(state.clientEvents, record);
        }
        if ((record->flags & kRecordToNtLog) != 0) {
            AddReference(state, record);
            QueueAppend(state.ntEvents, record);
        }
        ReleaseReference(state, record);  // the post's
        ++state.statistics[kStatRouted];
    }
}

// No reader of the private device exists in this build, and no registration is pending: the
// event goes to the machine's stand-in of the system-management service, when it has one, and is
// then done for clients.
void DeliverClientEvent(EvtpState& state) {
    EventRecord* record = QueueRemoveHead(state.clientEvents);
    if (record == nullptr) return;
    platform::SmEvent event;
    event.eventCode = BodyU32(record->body, kBodyEventCode);
    event.elementId = BodyU32(record->body, kBodyElementId);
    if (record->builtDumpPartBytes != 0 && record->builtData != nullptr &&
        record->dumpLengthBytes <= record->builtDumpPartBytes - kDumpHeaderBytes) {
        event.dumpFieldId = record->dumpFieldId;
        event.dump = std::span<const std::uint8_t>(record->builtData + kDumpHeaderBytes, record->dumpLengthBytes);
    }
    platform::DeliverSmEvent(event);
    ReleaseReference(state, record);
}

void WriteNtLogEvent(EvtpState& state) {
    if (state.ntLogBackoff >= 1 && state.ntLogBackoff <= kNtLogBackoffPasses) {
        ++state.ntLogBackoff;
        return;
    }
    state.ntLogBackoff = 0;
    EventRecord* record = QueueRemoveHead(state.ntEvents);
    if (record == nullptr) return;
    if (WriteEventToLog(state, record) == STATUS_VLX_RETRY_LATER) {
        QueueInsertHead(state.ntEvents, record);
        state.ntLogBackoff = 1;
        return;
    }
    ReleaseReference(state, record);
}

bool WorkPending(const EvtpState& state) {
    return state.posted.count != 0 || state.clientEvents.count != 0 || state.ntEvents.count != 0 ||
           state.ntLogBackoff != 0;
}

void DistributionThread(PVOID) {
    KeSetPriorityThread(KeGetCurrentThread(), kDistributionPriority);
    EvtpState& state = State();
    // Never ends: the machine's stop ends it.
    for (;;) {
        RunDistributionPass(state);
        LARGE_INTEGER interval;
        interval.QuadPart = -kDistributionPassIntervalMs * 10000;
        KeWaitForSingleObject(&state.wake, Executive, KernelMode, FALSE, WorkPending(state) ? &interval : nullptr);
    }
}

}  // namespace

void RunDistributionPass(EvtpState& state) {
    RouteEvents(state);
    DeliverClientEvent(state);
    WriteNtLogEvent(state);
}

NTSTATUS StartDistributionSeam() {
    HANDLE thread = nullptr;
    const NTSTATUS status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                                 DistributionThread, nullptr);
    if (!NT_SUCCESS(status)) return status;
    ZwClose(thread);
    return STATUS_SUCCESS;
}

}  // namespace evtp
