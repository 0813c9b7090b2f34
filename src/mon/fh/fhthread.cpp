// The fault-handler thread: it opens the history file, takes each completed fault event from the
// state machine, writes the event's descriptors to the history file and posts its events.
#include <cstring>

#include "include/status.h"
#include "include/wire.h"
#include "platform/nt/dbg.h"
#include "platform/nt/rtl.h"
#include "platform/nt/ke.h"
#include "platform/nt/ps.h"
#include "platform/nt/registry.h"
#include "src/evtp/vlxevtp.h"
#include "src/mon/fh/fh.h"
#include "src/mon/fh/fhhrl.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"

namespace {

// Moves finished fault events out of the state machine, into the history file and on to the event
// log. FhThread waits on the wake event and calls FhProcessCompletedEvent, which takes one context
// after another until none is ready. The taken context and its stretch of the descriptor log stay
// with the thread until the next take, which gives the log space back. Descriptors and compare
// data go through FhLogEventRecords, which appends them and posts a cross-reference. Most failures
// only mark the event, and the mark changes the code of its closing event.
constexpr LONGLONG kNoBufferWait = -10 * 10000;  // 10 ms, relative

// Takes the value only when it is a string that fits with its terminator.
NTSTATUS StoreName(PWSTR, ULONG valueType, PVOID valueData, ULONG valueLength, PVOID, PVOID entryContext) {
    auto* name = static_cast<WCHAR*>(entryContext);
    if (valueType != REG_SZ || valueLength < sizeof(WCHAR)) return STATUS_SUCCESS;
    const ULONG chars = valueLength / sizeof(WCHAR);
    if (chars >= kFhHistoryNameChars) return STATUS_SUCCESS;
    std::memcpy(name, valueData, chars * sizeof(WCHAR));
    // The stored value may lack a terminator, so one is added behind the copied characters; the
    // length test above leaves room for it. An empty string brings back the default name, which
    // the copy has just overwritten.
    name[chars] = 0;
    if (name[0] == 0) std::memcpy(name, kFhDefaultHistoryName, sizeof kFhDefaultHistoryName);
    return STATUS_SUCCESS;
}

struct TakeCall {
    bool work = false;
};

// Retires the previous event first and only then looks for a new one, so a call that finds nothing
// to do still frees the log space of the event written last.
BOOLEAN TakeSynchronized(PVOID argument) {
    auto& call = *static_cast<TakeCall*>(argument);
    FhState& fh = Fh();
    // The previously taken event is written: its log space is free again.
    if (fh.taken != nullptr) {
        fh.edFirstBusy = fh.taken->lastLogPos;
        fh.taken = nullptr;
    }
    FhEventContext* ctx = fh.current;
    // A context is taken only when it is logged, its state is idle again and no DPC communication
    // is under way. Otherwise it stays current and a later call looks again.
    if (ctx->logged && ctx->state == FHSTATE_IDLE && (ctx->contextFlags & SCB_DPC_COMMS_IN_PROGRESS) == 0) {
        fh.taken = ctx;
        FhEventContext* next = ctx->next;
        auto* data = reinterpret_cast<UCHAR*>(&next->block);
        // Clears from `block` to the end of the context, so members declared ahead of `block` keep
        // their values from one event to the next. This comes before the context is made current,
        // or the new event would start on top of old data.
        std::memset(data, 0, static_cast<std::size_t>(reinterpret_cast<UCHAR*>(next + 1) - data));
        next->state = FHSTATE_IDLE;
        fh.current = next;
        call.work = true;
    }
    fh.threadIdle = call.work ? 0 : 1;
    return TRUE;
}

// One event per distinct FRU of the event's DU list, naming the FRU's elements.
NTSTATUS PostFruEvents(const FhEventContext& ctx) {
    USHORT frus[kFhMaxDuEntries];
    ULONG count = 0;
    FhCollectFrus(ctx.du, ctx.duCount, count, frus);
    NTSTATUS result = STATUS_SUCCESS;
    for (ULONG i = 0; i < count; ++i) {
        // Index 0 and an index past the table have no row to take an event code from, so such a
        // FRU gets no event. A failed post is remembered, but the remaining FRUs are still posted.
        const USHORT index = FhFruIndex(frus[i]);
        if (index == 0 || index > kFhFruCount) continue;
        const NTSTATUS status = FhPostElementEvent(kFhFruTable[index].eventCode, FhDuFirst(frus[i]), FhDuSecond(frus[i]));
        if (!NT_SUCCESS(status)) result = status;
    }
    return result;
}

// Never answers null: it tries again every 10 ms until a buffer is free, so the caller needs no
// failure path.
PVOID GetEventBuffer() {
    for (;;) {
        PVOID body = nullptr;
        if (NT_SUCCESS(VlxEvtP_GetEventBuffer(0, &body)) && body != nullptr) return body;
        // None free: wait for the threads that return them rather than spin at priority 31.
        LARGE_INTEGER wait;
        wait.QuadPart = kNoBufferWait;
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
    }
}

}  // namespace

BOOLEAN FhTakeCompletedEvent(bool* noWork) {
    FhState& fh = Fh();
    TakeCall call;
    KIRQL old;
    KeAcquireSpinLock(&fh.lock, &old);
    // Until iopx has started, the take runs directly under the spin lock alone.
    if (Iopx().started) {
        Iopx_RunSynchronized(TakeSynchronized, &call);
    } else {
        TakeSynchronized(&call);
    }
    KeReleaseSpinLock(&fh.lock, old);
    *noWork = !call.work;
    return call.work ? TRUE : FALSE;
}

// Appends up to two pieces as one record, then posts the record's cross-reference. After a good
// append the answer is the status of that post, so the caller also learns of a lost
// cross-reference. No bytes at all is a success that writes nothing.
NTSTATUS FhLogEventRecords(const UCHAR* first, ULONG firstBytes, const UCHAR* second, ULONG secondBytes) {
    FhState& fh = Fh();
    if (firstBytes == 0 && secondBytes == 0) return STATUS_SUCCESS;
    // A lone second piece moves to the front, so the append is never given an empty first piece.
    if (firstBytes == 0) {
        first = second;
        firstBytes = secondBytes;
        second = nullptr;
        secondBytes = 0;
    }
    if (fh.history == nullptr) return FhPostEvent(0xC7E60010, nullptr, 0, 0, nullptr, 0, true);
    ULONG offset = 0;
    ULONGLONG logId = 0;
    ULONGLONG generation = 0;
    const NTSTATUS status =
        HrlAppendRecord(fh.history, first, firstBytes, second, secondBytes, &offset, &logId, &generation);
    if (!NT_SUCCESS(status)) {
        FhPostEvent(0xC7E6000F, nullptr, 0, 0, nullptr, 0, true);
        return status;
    }
    UCHAR xref[kHrlXrefBytes];
    HrlXref(logId, generation, offset, xref);
    return FhPostEvent(0x47E6000E, nullptr, 0, 0, xref, sizeof xref, true);
}

BOOLEAN FhOpenHistoryFile() {
    FhState& fh = Fh();
    // Answering TRUE with `history` still null stops the thread from trying again; an append then
    // posts 0xC7E60010 instead of writing.
    if (VlxMon_CheckNoVlx()) return TRUE;
    if (!fh.historyNameRead) {
        std::memcpy(fh.historyName, kFhDefaultHistoryName, sizeof kFhDefaultHistoryName);
        RTL_QUERY_REGISTRY_TABLE table[2];
        std::memset(table, 0, sizeof table);
        table[0].QueryRoutine = StoreName;
        table[0].Name = const_cast<PWSTR>(u"Log File Name");
        table[0].EntryContext = fh.historyName;
        table[0].DefaultType = REG_NONE;
        const NTSTATUS status =
            RtlQueryRegistryValues(RTL_REGISTRY_CONTROL, u"Brenmoor\\Fault Handler", table, nullptr, nullptr);
        // A missing key is no failure and leaves the default name in place. After any other
        // failure historyNameRead stays false, so the next attempt starts from the default and
        // reads again.
        if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_NOT_FOUND) return FALSE;
        fh.historyNameRead = true;
    }
    const ULONGLONG ring = static_cast<ULONGLONG>(fh.params.LogFileKb) * 1024;
    HrlHandle* h = nullptr;
    if (!NT_SUCCESS(HrlOpen(&h, fh.historyName, static_cast<ULONG>(ring), kHrlVersion))) return FALSE;
    fh.history = h;
    return TRUE;
}

void FhProcessCompletedEvent() {
    FhState& fh = Fh();
    for (;;) {
        bool noWork = true;
        FhTakeCompletedEvent(&noWork);
        if (noWork) return;
        FhEventContext& ctx = *fh.taken;
        PVOID buffer = GetEventBuffer();
        bool marked = false;
        if ((ctx.contextFlags & SCB_ED_LIST_EXHAUSTED) &&
            !NT_SUCCESS(FhPostEvent(0x87E60008, nullptr, 0, 0, nullptr, 0, false))) {
            marked = true;
        }
        // One piece, or two when the event's descriptors wrap past the end of the log.
        if (ctx.logged) {
            const ULONG a = ctx.firstLogPos;
            const ULONG b = ctx.lastLogPos;
            // Example: with edWrap at 1000, an event from 900 to 50 gives the pieces 900-999 (100
            // bytes) and 0-49 (50 bytes), while one from 200 to 500 is a single piece of 300
            // bytes.
            const NTSTATUS status = a <= b ? FhLogEventRecords(fh.edLog + a, b - a, nullptr, 0)
                                           : FhLogEventRecords(fh.edLog + a, fh.edWrap - a, fh.edLog, b);
            if (!NT_SUCCESS(status)) marked = true;
        }
        if (ctx.contextFlags & SCB_COMPARE_DATA) {
            ULONG bytes[2];
            for (int ce = 0; ce < 2; ++ce) {
                UCHAR* d = fh.compareBuffers[ce];
                ULONG n = wire::LoadU32(d + 44);
                // The count is read from the buffer itself, so it is capped to what fits behind
                // the 48 header bytes. Example: n = 100 stores 148 at offset 0 and 116 at offset
                // 16, and 148 bytes are logged.
                if (n > kFhCompareBufferBytes - 48) n = kFhCompareBufferBytes - 48;
                wire::StoreU32(d, n + 48);
                wire::StoreU32(d + 16, n + 16);
                bytes[ce] = n + 48;
            }
            if (!NT_SUCCESS(FhLogEventRecords(fh.compareBuffers[0], bytes[0], fh.compareBuffers[1], bytes[1]))) {
                marked = true;
            }
            InterlockedExchange(&fh.compareCollecting, 0);  // the buffers may take the next collection
        }
        if (!NT_SUCCESS(PostFruEvents(ctx))) marked = true;

        const bool withDu = ctx.duCount != 0;
        const ULONG code = withDu ? (marked ? 0xC7E60002 : 0xC7E60001) : (marked ? 0x47E60007 : 0x47E60006);
        if (!ctx.logged && code == 0x47E60006 && ctx.calledOut == 0) {
            VlxEvtP_ReturnEventBuffer(buffer);
        } else if (!NT_SUCCESS(FhPostElementMaskEvent(code, ctx.calledOut, buffer,
                                                      withDu ? 0 : EVTP_POST_NOT_TO_CES))) {
            FhPostEvent(0xC7E60003, nullptr, 0, 0, nullptr, 0, false);
        }
        if (ctx.cePartners != 0) FhPostElementMaskEvent(0xC7E60009, ctx.cePartners, nullptr, 0);
        FhPostCeCounterEvents();
        ++fh.eventsWritten;
    }
}

void FhThread(PVOID) {
    FhState& fh = Fh();
    if (Mon().params.DisableRealTimeThreads == 0) KeSetPriorityThread(KeGetCurrentThread(), kFhThreadPriority);
    fh.threadPriority = KeQueryPriorityThread(KeGetCurrentThread());
    bool opened = FhOpenHistoryFile() != FALSE;
    for (;;) {
        KeWaitForSingleObject(&fh.wakeEvent, Executive, KernelMode, FALSE, nullptr);
        // Cleared before the work, so that a wake arriving during the loop below leads to another
        // pass. Cleared afterwards, it would be lost.
        KeClearEvent(&fh.wakeEvent);
        // Each wake tries the file again until it opens. Events are taken even without it, so that
        // their log space is freed and their events are still posted.
        if (!opened) opened = FhOpenHistoryFile() != FALSE;
        FhProcessCompletedEvent();
    }
}
