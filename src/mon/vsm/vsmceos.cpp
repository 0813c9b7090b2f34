// CE operating-system control and shutdown: the CE transport's counters and statistics, the CE
// memory sweep, the reset of the CEs into their debugger, the system-management services' reports
// and the watch for the CEs' one, the shutdown of the CE operating system and of the whole system,
// and the removal of the CEs when no IOP has a usable boot device.
#include <cstring>

#include "include/ce_control.h"
#include "include/control_message.h"
#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "platform/nt/dbg.h"
#include "platform/nt/pool.h"
#include "platform/nt/rtl.h"
#include "platform/nt/ps.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"
#include "src/mon/scp/scpboot.h"
#include "src/mon/scp/scpce.h"
#include "src/mon/scp/scpmgmnt.h"
#include "src/mon/scp/scpmsg.h"
#include "src/mon/scp/scpremove.h"
#include "src/mon/scp/scpsvc.h"
#include "src/mon/vsm/vsm.h"
#include "src/mon/vsm/vsmelem.h"
#include "src/mon/vsm/vsmfunc.h"

namespace {

// The component numbers go to VlxFh_BugCheck with this directory and the caller's line, so a stop
// names both the component and the place that raised it.
constexpr ULONG kMonitorComponent = 18;
constexpr ULONG kScpComponent = 25;
constexpr UCHAR kCeTransportControlClient = 27;
constexpr UCHAR kMemorySweepSourceClient = 25;
constexpr ULONG kCeNode = 5;
constexpr KPRIORITY kWorkerPriority = 28;
constexpr KPRIORITY kWatchPriority = 21;

constexpr ULONG kFormatArg1 = MON_EVENT_DECIMAL_VALUE1;
constexpr ULONG kFormatDump1 = MON_EVENT_DUMP_DATA1;
// Used when a post carries two statuses, the first in dump1 and the second in dump2, as the system
// shutdown failures do.
constexpr ULONG kFormatDump2 = MON_EVENT_DUMP_DATA1 | 0x800;
constexpr ULONG kFormatArg1Dump1 = MON_EVENT_DECIMAL_VALUE1 | MON_EVENT_DUMP_DATA1;

bool Has(const SmRequestHeader& h, ULONG bit) { return (h.messageFlags & bit) != 0; }

// States are compared by order, so every state numerically at or above ELEMENT_STATE_ACTIVE
// counts, and the loop needs the three CE ids to be consecutive. No lock is taken: the answer may
// be out of date by the time the caller acts on it.
bool AnyCeActive() {
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        if (Mon_StateOf(ce) >= ELEMENT_STATE_ACTIVE) return true;
    }
    return false;
}

// Both ends are included, so this depends on the states numbered from IOP_STATE_FAULTED to
// IOP_STATE_SHUTDOWN being exactly those in which an IOP is out of service. A new state inserted
// between them would count as out too.
bool IopOut(ULONG state) { return state >= IOP_STATE_FAULTED && state <= IOP_STATE_SHUTDOWN; }

// The line is a parameter so that the event carries the place of the call rather than a line of
// this helper.
void Post(NTSTATUS code, ULONG format, ULONG value1, ULONG dump1, ULONG dump2, ULONG line) {
    Scp_PostEventWords(code, format, value1, 0, dump1, dump2, 0, line);
}

// A negative interval is relative to now, in units of 100 ns: 1000 ms becomes -10,000,000. The
// calling thread sleeps, so this must not be called while a spin lock is held.
void WaitMs(ULONG ms) {
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONGLONG>(ms) * 10'000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// A thread that cannot be created stops the IOP, so callers need no failure path and may set their
// state before the call. Closing the handle does not end the thread; nothing here waits for it to
// finish.
void StartThread(PKSTART_ROUTINE routine, PVOID context, ULONG line) {
    HANDLE thread = nullptr;
    if (!NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context))) {
        VlxFh_BugCheck(kScpComponent, line, VSM_SRC, STATUS_VLX_SCP_INTERNAL_ERROR, 0);
    }
    ZwClose(thread);
}

// Acts on the calling thread, so each thread routine calls it for itself at its start. With
// DisableRealTimeThreads set, the thread keeps the priority it was created with.
void RunAt(KPRIORITY priority) {
    if (Mon().params.DisableRealTimeThreads == 0) KeSetPriorityThread(KeGetCurrentThread(), priority);
}

// A CE control message (kind 5, to the CE transport's control client): the body words after the
// checksum and the code, sealed. Null when no packet is free.
IopPacketDescriptor* CeMessage(ULONG code, std::initializer_list<ULONG> words, ULONG node, UCHAR sourceClient,
                               bool priority) {
    // The first 8 bytes are the checksum at 0 and the code at 4; the words follow from 8. The
    // memory sweep's four words give 8 + 16 = 24 bytes, with the words at 8, 12, 16 and 20.
    const ULONG bytes = 8 + 4 * static_cast<ULONG>(words.size());
    IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(bytes, 0);
    if (p == nullptr) return nullptr;
    auto* body = static_cast<std::uint8_t*>(p->data1.buffer);
    // The stores below do not touch bytes 0 to 3, so they are cleared here to have a known value
    // when the body is sealed.
    std::memset(body, 0, bytes);
    wire::StoreU32(body + 4, code);
    ULONG at = 8;
    for (ULONG w : words) {
        wire::StoreU32(body + at, w);
        at += 4;
    }
    // The body must be complete at this point: a word changed after sealing would no longer match
    // the checksum.
    SealControlMessage(std::span<std::uint8_t>(body, bytes));
    p->header.kind = PACKET_KIND_CE_CONTROL;
    p->header.length = bytes;
    p->header.xrn.destinationClientId = kCeTransportControlClient;
    p->header.xrn.sourceClientId = sourceClient;
    if (priority) p->flags |= IOPX_PACKET_PRIORITY;
    p->node = node;
    // Done last, once the kind, length and client ids are in place, for the same reason as the
    // body's seal.
    p->header.SealHeaderChecksum();
    return p;
}

// Sends; a refused packet is released. True when the transport took it.
bool Send(IopPacketDescriptor* p) {
    // The packet is gone for the caller either way, taken by the transport or released here, so it
    // must not be touched after this call.
    if (NT_SUCCESS(VlxIopx_SendPacket(p))) return true;
    Scp_ReleaseMessage(p);
    return false;
}

// ---- Counters ----

enum class CounterKind { kCounters, kDivergent, kCredit };

// What CounterFunction hands to CounterWorker through pool. The packet is the request still to be
// answered, and ce matters only for the divergent counters.
struct CounterRead {
    IopPacketDescriptor* packet;
    CounterKind kind;
    ULONG ce;
};

// Serves reads and resets alike; the request word tells them apart. The plain counters and the
// credit statistics go to the CEs' common node and ignore ce, while the divergent request uses the
// CE's own id as its node and travels with priority. A lack of packets stops the IOP, so false
// means only that the transport refused the message.
bool SendCounterRequest(CounterKind kind, ULONG request, ULONG ce) {
    IopPacketDescriptor* p = nullptr;
    switch (kind) {
        case CounterKind::kCounters:
            p = CeMessage(CE_CONTROL_COUNTERS_REQUEST, {request}, kCeNode, CLIENT_ID_MONITOR, false);
            break;
        case CounterKind::kDivergent:
            p = CeMessage(CE_CONTROL_COUNTERS_REQUEST, {request}, ce, CLIENT_ID_MONITOR, true);
            break;
        case CounterKind::kCredit:
            p = CeMessage(CE_CONTROL_CREDIT_STATS_REQUEST, {request}, kCeNode, CLIENT_ID_MONITOR, false);
            break;
    }
    if (p == nullptr) VlxFh_BugCheck(kMonitorComponent, __LINE__, VSM_SRC, STATUS_VLX_NO_MEMORY, request);
    return Send(p);
}

// Every answer queued so far: the last kept, the others released.
IopPacketDescriptor* TakeLastAnswer() {
    // With A, B and C queued, A is released when B is taken, B when C is taken, and C is returned.
    // The caller owns the result and must release it; an empty queue gives null.
    IopPacketDescriptor* last = nullptr;
    for (IopPacketDescriptor* p = Scp_RemoveQueue(SCP_QUEUE_CE_OS_CONTROL); p != nullptr;
         p = Scp_RemoveQueue(SCP_QUEUE_CE_OS_CONTROL)) {
        if (last != nullptr) Scp_ReleaseMessage(last);
        last = p;
    }
    return last;
}

// Sends one request and sleeps until an answer is queued. The queue and its event are shared by
// all counter reads, so the caller must hold ceOsControlBusy. On success the caller owns *answer,
// which is never null then; on failure *answer is left as it was.
NTSTATUS ReadCounters(CounterRead& read, IopPacketDescriptor** answer) {
    // Answers of an earlier read that came late are not this read's.
    if (IopPacketDescriptor* stale = TakeLastAnswer()) Scp_ReleaseMessage(stale);
    // Cleared after the queue is emptied and before the request goes out. A signal left from a
    // stale answer would end the wait at once, and clearing after the send could wipe out the
    // signal of the real answer.
    KeClearEvent(Scp_QueueEvent(SCP_QUEUE_CE_OS_CONTROL));
    // The read codes are 4 for the divergent counters and 2 for the others; CounterFunction uses 3
    // and 1 to reset them.
    const ULONG request = read.kind == CounterKind::kDivergent ? 4 : 2;
    if (!SendCounterRequest(read.kind, request, read.ce)) return STATUS_VLX_TRANSPORT_NOT_LOADED;
    for (;;) {
        LARGE_INTEGER wait;
        // The timer parameter is in seconds: a value of 5 gives -50,000,000 units of 100 ns. It is
        // read anew for each round of the wait.
        wait.QuadPart = -static_cast<LONGLONG>(Scp().block[SCPW_CexControlMessageTimer]) * 10'000'000LL;
        if (KeWaitForSingleObject(Scp_QueueEvent(SCP_QUEUE_CE_OS_CONTROL), Executive, KernelMode, FALSE, &wait) ==
            STATUS_SUCCESS) {
            break;
        }
        // While the CEs are synchronising, a timeout does not count and a further full interval
        // begins, so a read can last longer than the timer. Once the flag is clear, the next
        // timeout ends it.
        if ((Scp_ProtocolFlags() & SCP_PROTOCOL_CE_SYNCH) != 0) continue;
        // A CE still active means that it stayed silent; with none active there was nobody to
        // answer, which is reported as a missing transport.
        return AnyCeActive() ? STATUS_VLX_NO_ANSWER : STATUS_VLX_TRANSPORT_NOT_LOADED;
    }
    *answer = TakeLastAnswer();
    KeClearEvent(Scp_QueueEvent(SCP_QUEUE_CE_OS_CONTROL));
    // The event was signalled with nothing in the queue, which breaks the rule that a signal
    // follows a queued message, so the IOP is stopped.
    if (*answer == nullptr) VlxFh_BugCheck(kScpComponent, __LINE__, VSM_SRC, STATUS_VLX_SCP_INTERNAL_ERROR, 0);
    return STATUS_SUCCESS;
}

// Runs in a thread of its own and owns the request packet: exactly one reply is sent on each path.
// The context is copied and freed first, so no later path has to remember it.
void CounterWorker(PVOID context) {
    CounterRead read = *static_cast<CounterRead*>(context);
    ExFreePool(context);
    IopPacketDescriptor* answer = nullptr;
    const NTSTATUS status = ReadCounters(read, &answer);
    if (status != STATUS_SUCCESS) {
        MonVsm_ReplyError(read.packet, status);
    } else {
        // For each kind: the message code expected, the structure number of the reply, where the
        // data starts in the body and how many bytes are passed on.
        struct Form {
            ULONG code, structure, at, bytes;
        };
        const Form form = read.kind == CounterKind::kCounters ? Form{CE_CONTROL_COUNTERS, 180063, 12, 164}
                          : read.kind == CounterKind::kDivergent ? Form{CE_CONTROL_DIVERGENT_COUNTERS, 180074, 8, 372}
                                                                  : Form{CE_CONTROL_CREDIT_STATS, 180064, 12, 456};
        const std::span<const std::uint8_t> body = Scp_MessageBody(static_cast<const IopPacketDescriptor*>(answer));
        // TakeLastAnswer keeps whatever came last without looking at its kind, so the code is
        // checked before the body is read by this form's offsets.
        if (Scp_MessageCode(answer) != form.code) {
            MonVsm_ReplyError(read.packet, STATUS_VLX_VSM_WRONG_ANSWER);
        } else {
            // A short answer is padded with zeros rather than read past its end.
            std::vector<std::uint8_t> data(form.bytes, 0);
            // This test also keeps the unsigned subtraction below from wrapping. A counters body
            // of 100 bytes gives 100 - 12 = 88 bytes to copy and leaves the other 76 of the 164
            // zero; a body of 12 bytes or fewer copies nothing.
            if (body.size() > form.at) {
                const std::size_t have = std::min<std::size_t>(form.bytes, body.size() - form.at);
                std::memcpy(data.data(), body.data() + form.at, have);
            }
            Vsm_ReplyData(read.packet, form.structure, SM_PARAMETER_STRUCTURE, data);
        }
    }
    if (answer != nullptr) Scp_ReleaseMessage(answer);
    // Cleared on success and failure alike, and only after the answer is released: from here on
    // another read may use the queue and event.
    InterlockedExchange(&MonVsm().ceOsControlBusy, 0);
}

// Checks the request, then either resets at once or starts a worker for the read. Reset wins when
// both actions are set. The read waits for seconds at a time, so it runs in a thread of its own
// and does not hold up the caller.
void CounterFunction(IopPacketDescriptor* packet, const SmRequestHeader& h, CounterKind kind) {
    if (!Has(h, SM_ACTION_SHOW) && !Has(h, SM_ACTION_RESET)) return MonVsm_ReplyError(packet, STATUS_VLX_UNSUPPORTED_REQUEST);
    const ULONG ce = h.phyDevId;
    // The divergent counters go to one CE by its own port: only CE1 and CE2 have one.
    if (kind == CounterKind::kDivergent && ce != ELEMENT_ID_CE1 && ce != ELEMENT_ID_CE2) {
        return MonVsm_ReplyError(packet, STATUS_VLX_UNSUPPORTED_REQUEST);
    }
    if (Has(h, SM_ACTION_RESET)) {
        const ULONG request = kind == CounterKind::kDivergent ? 3 : 1;
        // A reset has no answer to wait for, so it needs neither the busy word nor a worker.
        // Success tells the requester that the transport took the message, not that the counters
        // are already zero.
        if (!SendCounterRequest(kind, request, ce)) return MonVsm_ReplyError(packet, STATUS_VLX_TRANSPORT_NOT_LOADED);
        return Vsm_ReplySuccess(packet);
    }
    if (!AnyCeActive()) return MonVsm_ReplyError(packet, STATUS_VLX_TRANSPORT_NOT_LOADED);
    // The exchange tests and claims in one step. If the old value was 1, another read is under way
    // and writing 1 over it changes nothing, so this path must not clear the word.
    if (InterlockedExchange(&MonVsm().ceOsControlBusy, 1) != 0) return MonVsm_ReplyError(packet, STATUS_VLX_READ_BUSY);
    auto* read = static_cast<CounterRead*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CounterRead), PoolTag("Mon_")));
    if (read == nullptr) {
        InterlockedExchange(&MonVsm().ceOsControlBusy, 0);
        return MonVsm_ReplyError(packet, STATUS_VLX_NO_MEMORY);
    }
    *read = CounterRead{packet, kind, ce};
    HANDLE thread = nullptr;
    // Once the thread exists, it owns the record, the packet and the busy word, and may already
    // have finished with them; nothing here may touch them. Only if creation fails are they still
    // this function's to undo and answer.
    if (!NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, CounterWorker, read))) {
        ExFreePool(read);
        InterlockedExchange(&MonVsm().ceOsControlBusy, 0);
        return MonVsm_ReplyError(packet, STATUS_VLX_NO_MEMORY);
    }
    ZwClose(thread);
}

// Builds the 88-byte reply from the records at hand without asking the CEs: the busy word at 0,
// the mask at 4, CE1's ten words at 8 to 47 and CE2's at 48 to 87. A CE that is not active or has
// no record leaves its block zero and its mask bit clear.
void ProcessorStatistics(IopPacketDescriptor* packet) {
    std::uint8_t data[88] = {};
    ULONG mask = 0;
    ULONG busy = 0;
    // CE1 comes last on purpose: busy is overwritten on each pass, so CE1's value stands when both
    // have a record and CE2's only when CE1 has none.
    for (ULONG ce : {ELEMENT_ID_CE2, ELEMENT_ID_CE1}) {
        if (Mon_StateOf(ce) < ELEMENT_STATE_ACTIVE) continue;
        ULONG record[kScpCeDataWords] = {};
        if (!Scp_GetCeDataRecord(ce, record)) continue;
        busy = record[0];
        if (record[4] != 0 || record[5] != 0) mask |= CeMaskBit(ce);
        std::uint8_t* at = data + 8 + (ce == ELEMENT_ID_CE1 ? 0 : 40);
        // Record words 2 to 11 are passed on; word 0 goes into the reply's first word instead, and
        // word 1 is not reported.
        for (int i = 0; i < 10; ++i) wire::StoreU32(at + 4 * i, record[2 + i]);
    }
    wire::StoreU32(data, busy);
    wire::StoreU32(data + 4, mask);
    Vsm_ReplyData(packet, 180075, SM_PARAMETER_STRUCTURE, data);
}

// ---- The CEs' service ----

void CallBootDriverNotify(NTSTATUS status) {
    // Kinds are counted from 1, and a kind with no driver or no notify routine is passed over.
    // Both callers first set bootDriverCallbacksRun under the SCP lock, so the drivers are not
    // told both of a report and of a timeout for the same start.
    for (ULONG kind = 1; kind < kScpBootDriverKinds; ++kind) {
        const ScpBootDriver* d = Scp_GetBootDriver(kind);
        if (d != nullptr && d->notify != nullptr) d->notify(status);
    }
}

// Looks once a second until the CEs' service reports, their operating system goes down or the time
// runs out. With an interval of 60 and a report after 20 seconds, it leaves at its next look and
// the drivers have been told by Vsm_ServiceActive.
void CeServiceWatch(PVOID) {
    RunAt(kWatchPriority);
    ScpRemovalState& r = ScpRemoval();
    for (;;) {
        WaitMs(1000);
        // Worked out again on each pass, so a new start time or a changed interval moves the
        // deadline of a watch already running.
        const ULONGLONG deadline =
            r.ceOsStartTicks + Scp_SecondsToTicks(Scp().block[SCPW_CeVsmServiceTimeoutInterval]);
        if (Scp_TickNow() < deadline) {
            if (r.ceServiceActive || !r.ceOsUp) return;
            continue;
        }
        KIRQL old;
        KeAcquireSpinLock(&Scp().lock, &old);
        // Vsm_ServiceActive tests and sets the same flag under this lock, so a report arriving
        // right at the deadline and this timeout cannot both run the callbacks. A later report
        // still marks the service active.
        const bool call = r.ceOsUp && !r.bootDriverCallbacksRun;
        if (call) r.bootDriverCallbacksRun = true;
        KeReleaseSpinLock(&Scp().lock, old);
        if (call) {
            CallBootDriverNotify(STATUS_VLX_TIMEOUT);
            Post(STATUS_VLX_MON_CE_SERVICE_LATE, kFormatDump1, 0, Scp().block[SCPW_CeVsmServiceTimeoutInterval], 0,
                 __LINE__);
        }
        return;
    }
}

// ---- Shutdown ----

ULONG PeerIop() { return Scp().peerIopId; }

// One tuple of the worker's record: its CE, then its IOP, each under the element-operation mutex.
NTSTATUS RemoveTupleForWorker(const VsmShutdownRecord& rec, ULONG i) {
    // Index 0 stands for CE1 and IOP1 throughout the record, index 1 for CE2 and IOP2.
    const ULONG ce = i == 0 ? ELEMENT_ID_CE1 : ELEMENT_ID_CE2;
    const ULONG iop = i == 0 ? ELEMENT_ID_IOP1 : ELEMENT_ID_IOP2;
    if (rec.ceDisable[i] != 0) {
        ExAcquireFastMutex(&Scp().elementOperationMutex);
        const NTSTATUS s = MonVsm_RemoveCe(MonVsmCeRemoval{ce, rec.force, rec.ceDisable[i]});
        ExReleaseFastMutex(&Scp().elementOperationMutex);
        // A CE that could not be removed keeps its IOP in service. The mutex is free between the
        // two removals, so another element operation may come in between.
        if (s != STATUS_SUCCESS) return s;
    }
    if (rec.iopDisable[i] == 0 && rec.iopShutdownMode[i] == 0) return STATUS_SUCCESS;
    // A peer IOP already out of service is not shut down again.
    if (iop == PeerIop() && IopOut(Mon_StateOf(iop))) return STATUS_SUCCESS;
    ExAcquireFastMutex(&Scp().elementOperationMutex);
    const NTSTATUS s = MonVsm_RemoveIop(MonVsmIopRemoval{iop, rec.force, rec.iopDisable[i], rec.iopShutdownMode[i]});
    ExReleaseFastMutex(&Scp().elementOperationMutex);
    return s;
}

// Waits for the CE operating system to go down, then removes what the record names. The requester
// has had its reply by then, so the outcome is told only through events. The caller must have
// filled in the record and set shutdownWorkerRunning.
void ShutdownWorker(PVOID) {
    RunAt(kWorkerPriority);
    VsmElementState& v = VsmElement();
    // Read without the lock: MonVsm_StartShutdownWorker writes the record only while the running
    // flag is clear, and it stays set until this worker ends.
    const VsmShutdownRecord rec = v.shutdownRecord;
    const bool tuple1 = rec.ceDisable[0] != 0 || rec.iopDisable[0] != 0 || rec.iopShutdownMode[0] != 0;
    // Used for the tuple events and to pick that tuple's status: 1 when any field of index 0 is
    // set, otherwise 2.
    const ULONG tupleNumber = tuple1 ? 1 : 2;
    ScpRemovalState& r = ScpRemoval();
    bool failed = false;
    if (r.ceOsUp) {
        NTSTATUS status;
        if (r.ceServiceActive) {
            Post(STATUS_VLX_MON_CE_OS_SHUTDOWN_ASKED, MON_EVENT_FRESH_BUFFER, 0, 0, 0, __LINE__);
            status = STATUS_VLX_TIMEOUT;
            const ULONG limit = Scp().block[SCPW_TosShutdownTimer];
            // Only ceOsUp is watched, once a second and for at most the timer's number of seconds;
            // the wait ends early when the system goes down.
            for (ULONG s = 0; s < limit && r.ceOsUp; ++s) WaitMs(1000);
            if (!r.ceOsUp) status = STATUS_SUCCESS;
        } else {
            Post(STATUS_VLX_MON_CE_SERVICE_NEVER_REPORTED, 0, 0, 0, 0, __LINE__);
            status = STATUS_VLX_MON_CE_SERVICE_NEVER_REPORTED;
        }
        // The flag is looked at again rather than the status, so a system that went down by itself
        // without a service report still lets the removals go on. If it is still up, no element is
        // removed.
        if (r.ceOsUp) {
            const ULONG st = static_cast<ULONG>(status);
            if (rec.kind == VSM_SHUTDOWN_TUPLE) {
                Post(STATUS_VLX_MON_TUPLE_REMOVAL_FAILED, kFormatArg1Dump1, tupleNumber, st, 0, __LINE__);
            } else if (rec.kind == VSM_SHUTDOWN_SYSTEM) {
                Post(STATUS_VLX_MON_SYSTEM_SHUTDOWN_FAILED, kFormatDump1, 0, st, 0, __LINE__);
            } else {
                Post(STATUS_VLX_MON_CE_OS_SHUTDOWN_FAILED, kFormatDump1, 0, st, 0, __LINE__);
            }
            failed = true;
        }
    }
    if (!failed && rec.kind == VSM_SHUTDOWN_CE_OS) {
        Post(STATUS_VLX_MON_CE_OS_SHUTDOWN_DONE, 0, 0, 0, 0, __LINE__);
    } else if (!failed) {
        // The tuple of this IOP last.
        const ULONG order[2] = {Scp().ownIopId == ELEMENT_ID_IOP1 ? 1u : 0u, Scp().ownIopId == ELEMENT_ID_IOP1 ? 0u : 1u};
        NTSTATUS status[2] = {STATUS_SUCCESS, STATUS_SUCCESS};
        // On IOP1 the order is 1, 0, so the other tuple goes first. A failure there does not stop
        // the second removal, and an index with nothing to do keeps STATUS_SUCCESS.
        for (ULONG i : order) {
            if (rec.ceDisable[i] == 0 && rec.iopDisable[i] == 0 && rec.iopShutdownMode[i] == 0) continue;
            status[i] = RemoveTupleForWorker(rec, i);
        }
        if (rec.kind == VSM_SHUTDOWN_TUPLE) {
            const NTSTATUS s = status[tupleNumber - 1];
            if (s != STATUS_SUCCESS) {
                Post(STATUS_VLX_MON_TUPLE_REMOVAL_FAILED, kFormatArg1Dump1, tupleNumber, static_cast<ULONG>(s), 0,
                     __LINE__);
            } else {
                Post(STATUS_VLX_MON_TUPLE_REMOVED, kFormatArg1, tupleNumber, 0, 0, __LINE__);
            }
        } else if (status[0] != STATUS_SUCCESS || status[1] != STATUS_SUCCESS) {
            Post(STATUS_VLX_MON_SYSTEM_SHUTDOWN_FAILED, kFormatDump2, 0, static_cast<ULONG>(status[0]),
                 static_cast<ULONG>(status[1]), __LINE__);
        } else {
            Post(STATUS_VLX_MON_SYSTEM_SHUTDOWN_DONE, 0, 0, 0, 0, __LINE__);
        }
    }
    // The very last step: once the flag is clear, a new request may overwrite the shared record
    // and start another worker.
    KIRQL old;
    KeAcquireSpinLock(&Scp().lock, &old);
    v.shutdownWorkerRunning = false;
    KeReleaseSpinLock(&Scp().lock, old);
}

// The mask of CEs travels in the context pointer itself, so there is nothing to free. Each removal
// is forced and takes the mutex separately; one event is posted at the end if at least one CE was
// removed, and none otherwise.
void CeOsShutdownThread(PVOID context) {
    RunAt(kWorkerPriority);
    const ULONG mask = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(context));
    bool removed = false;
    for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE3; ++ce) {
        if ((mask & CeMaskBit(ce)) == 0) continue;
        ExAcquireFastMutex(&Scp().elementOperationMutex);
        if (MonVsm_RemoveCe(MonVsmCeRemoval{ce, 1, 0}) == STATUS_SUCCESS) removed = true;
        ExReleaseFastMutex(&Scp().elementOperationMutex);
    }
    if (removed) Post(STATUS_VLX_SCP_BOOT_DEVICES_LOST, 0, 0, 0, 0, __LINE__);
}

}  // namespace

// ---- Functions ----

void Vsm_CeOsControl(IopPacketDescriptor* packet, const SmRequestHeader& h) {
    // The divergent counters are not reached from here: they come in through Vsm_CexCounters.
    // ProcessorStatistics is given no header, so the action flags have no effect on it.
    switch (h.messageFunctionCode) {
        case 188001: return CounterFunction(packet, h, CounterKind::kCounters);
        case 188002: return CounterFunction(packet, h, CounterKind::kCredit);
        case 188003: return ProcessorStatistics(packet);
        default: return MonVsm_ReplyError(packet, STATUS_VLX_UNSUPPORTED_REQUEST);
    }
}

void Vsm_CexCounters(IopPacketDescriptor* packet, const SmRequestHeader& h) {
    CounterFunction(packet, h, CounterKind::kDivergent);
}

// Takes no request packet and sends no reply, so it can be used outside request handling. TRUE
// means that the transport took the message, not that the CEs have reset. Calling it before the
// monitor is initialised stops the IOP.
BOOLEAN VlxScp_SendCeResetWithBreakpoint() {
    if (Mon().initialized == 0) {
        DbgPrint("VLXMON: SCP: Monitor not yet initialized in VlxScp_SendCeResetWithBreakpoint!\n");
        KeBugCheck(static_cast<ULONG>(STATUS_VLX_MON_INIT_FAILED));
    }
    IopPacketDescriptor* p = CeMessage(CE_CONTROL_RESET, {4}, kCeNode, CLIENT_ID_MONITOR, true);
    if (p == nullptr) VlxFh_BugCheck(kMonitorComponent, __LINE__, VSM_SRC, STATUS_VLX_NO_MEMORY, CE_CONTROL_RESET);
    return Send(p) ? TRUE : FALSE;
}

void Vsm_ResetCesWithBreakpoint(IopPacketDescriptor* packet, const SmRequestHeader&) {
    if (VlxScp_SendCeResetWithBreakpoint()) return Vsm_ReplySuccess(packet);
    MonVsm_ReplyError(packet, STATUS_VLX_IO_FAILURE);
}

// Enable wins when both actions are set and sends mode 2 with the request's first word; Disable
// sends mode 1 with a value of 0.
void Vsm_MemorySweep(IopPacketDescriptor* packet, const SmRequestHeader& h) {
    ULONG mode = 0;
    ULONG value = 0;
    if (Has(h, SM_ACTION_ENABLE)) {
        // An Enable without its value is refused: there is no value to sweep with.
        if (!Vsm_FirstWords(packet, h, 1, &value)) return MonVsm_ReplyError(packet, STATUS_VLX_INVALID_ARGUMENT);
        mode = 2;
    } else if (Has(h, SM_ACTION_DISABLE)) {
        mode = 1;
    } else {
        return MonVsm_ReplyError(packet, STATUS_VLX_VSM_ACTION_NOT_SUPPORTED);
    }
    IopPacketDescriptor* p = CeMessage(CE_CONTROL_MEMORY_SWEEP, {mode, 0, value, 0}, kCeNode, kMemorySweepSourceClient, false);
    if (p == nullptr) VlxFh_BugCheck(kScpComponent, __LINE__, VSM_SRC, STATUS_VLX_NO_MEMORY, CE_CONTROL_MEMORY_SWEEP);
    // The message is already built here, so it has to be released by hand; after Send that is no
    // longer this function's task.
    if (!AnyCeActive()) {
        Scp_ReleaseMessage(p);
        return MonVsm_ReplyError(packet, STATUS_VLX_IO_FAILURE);
    }
    if (!Send(p)) return MonVsm_ReplyError(packet, STATUS_VLX_IO_FAILURE);
    Vsm_ReplySuccess(packet);
}

// What the report does depends on the node it came from. Every sender gets a success reply,
// including a repeated report and one from a node that is neither the CEs' nor this IOP, which
// change nothing.
void Vsm_ServiceActive(IopPacketDescriptor* packet, const SmRequestHeader&) {
    if (packet->node == kCeNode) {
        ScpRemovalState& r = ScpRemoval();
        bool post = false;
        bool call = false;
        KIRQL old;
        KeAcquireSpinLock(&Scp().lock, &old);
        if (r.ceOsUp && !r.ceServiceActive) {
            r.ceServiceActive = true;
            post = Scp().block[SCPW_GenerateCeVsmServiceEvent] != 0;
            // If the watch has already run the callbacks with a timeout, the late report is still
            // recorded and may be posted, but the drivers are not called again.
            if (!r.bootDriverCallbacksRun) {
                r.bootDriverCallbacksRun = true;
                call = true;
            }
        }
        KeReleaseSpinLock(&Scp().lock, old);
        // The event and the callbacks outside the lock: the event allocates and the boot drivers
        // take their own locks.
        if (post) Post(STATUS_VLX_MON_CE_SERVICE_REPORTED, MON_EVENT_NOT_TO_CES, 0, 0, 0, __LINE__);
        if (call) CallBootDriverNotify(STATUS_SUCCESS);
    } else if (packet->node == Scp().ownIopId) {
        // Only the low byte is set to 1 and the other three are kept: 0x12FF becomes 0x1201.
        Scp().block[SCPW_VsmServiceActive] = (Scp().block[SCPW_VsmServiceActive] & ~0xFFu) | 1;
    }
    Vsm_ReplySuccess(packet);
}

void Mon_StartCeServiceWatch() {
    ++VsmElement().serviceWatches;
    StartThread(CeServiceWatch, nullptr, __LINE__);
}

void Mon_StartCeOsShutdown(ULONG ceMask) {
    ++VsmElement().ceOsShutdownThreads;
    StartThread(CeOsShutdownThread, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(ceMask)), __LINE__);
}

// Claims the single worker and stores its record in one locked step, so a second request can
// neither start another worker nor change the record of the running one. Success means that the
// work has begun, not that it is done.
NTSTATUS MonVsm_StartShutdownWorker(const VsmShutdownRecord& record) {
    VsmElementState& v = VsmElement();
    KIRQL old;
    KeAcquireSpinLock(&Scp().lock, &old);
    const bool busy = v.shutdownWorkerRunning;
    if (!busy) {
        v.shutdownWorkerRunning = true;
        v.shutdownRecord = record;
    }
    KeReleaseSpinLock(&Scp().lock, old);
    if (busy) {
        Post(STATUS_VLX_MON_SHUTDOWN_WORKER_BUSY, 0, 0, 0, 0, __LINE__);
        return STATUS_VLX_IO_FAILURE;
    }
    // The flag and record are set before the thread starts, as the worker reads them at once. A
    // failed start stops the IOP, so the flag cannot stay set with no worker behind it.
    StartThread(ShutdownWorker, nullptr, __LINE__);
    return STATUS_SUCCESS;
}

// With the CE operating system up, the work goes to the shutdown worker and the reply is sent
// before it finishes. With it down, a system shutdown is carried out here and the reply gives the
// result.
void Vsm_Shutdown(IopPacketDescriptor* packet, const SmRequestHeader& h) {
    const UCHAR force = Has(h, SM_FLAG_SAFEGUARD_OVERRIDE) ? 1 : 0;
    const bool ceOsUp = ScpRemoval().ceOsUp;
    if (h.messageFunctionCode == 181030) {
        Post(STATUS_VLX_MON_CE_OS_SHUTDOWN_REQUESTED, 0, 0, 0, 0, __LINE__);
        if (ceOsUp) {
            VsmShutdownRecord rec;
            rec.kind = VSM_SHUTDOWN_CE_OS;
            rec.force = force;
            const NTSTATUS s = MonVsm_StartShutdownWorker(rec);
            if (s != STATUS_SUCCESS) return MonVsm_ReplyError(packet, s);
        } else {
            Post(STATUS_VLX_MON_CE_OS_SHUTDOWN_DONE, 0, 0, 0, 0, __LINE__);
        }
        return Vsm_ReplySuccess(packet);
    }
    Post(STATUS_VLX_MON_SYSTEM_SHUTDOWN_REQUESTED, 0, 0, 0, 0, __LINE__);
    // Function 181029 chooses the plain shutdown; any other code that gets this far chooses the
    // one without a restart.
    const ULONG mode = h.messageFunctionCode == 181029 ? SCP_IOP_REMOVE_SHUTDOWN : SCP_IOP_REMOVE_SHUTDOWN_NO_RESTART;
    if (ceOsUp) {
        VsmShutdownRecord rec;
        rec.kind = VSM_SHUTDOWN_SYSTEM;
        rec.iopShutdownMode[0] = mode;
        rec.iopShutdownMode[1] = mode;
        rec.force = force;
        const NTSTATUS s = MonVsm_StartShutdownWorker(rec);
        if (s != STATUS_SUCCESS) return MonVsm_ReplyError(packet, s);
        return Vsm_ReplySuccess(packet);
    }
    NTSTATUS peerStatus = STATUS_SUCCESS;
    NTSTATUS ownStatus = STATUS_SUCCESS;
    {
        // One hold of the mutex covers both removals, so no other element operation comes between
        // them. The peer goes first and this IOP last, even when the peer's removal failed; a peer
        // already out of service counts as success.
        ExAcquireFastMutex(&Scp().elementOperationMutex);
        if (!IopOut(Mon_StateOf(PeerIop()))) {
            peerStatus = MonVsm_RemoveIop(MonVsmIopRemoval{PeerIop(), force, 0, mode});
        }
        ownStatus = MonVsm_RemoveIop(MonVsmIopRemoval{Scp().ownIopId, force, 0, mode});
        ExReleaseFastMutex(&Scp().elementOperationMutex);
    }
    if (peerStatus != STATUS_SUCCESS || ownStatus != STATUS_SUCCESS) {
        Post(STATUS_VLX_MON_SYSTEM_SHUTDOWN_FAILED, kFormatDump2, 0, static_cast<ULONG>(peerStatus),
             static_cast<ULONG>(ownStatus), __LINE__);
        // A reply holds one status, and the peer's comes first when both failed; the event above
        // carries both.
        return MonVsm_ReplyError(packet, peerStatus != STATUS_SUCCESS ? peerStatus : ownStatus);
    }
    Post(STATUS_VLX_MON_SYSTEM_SHUTDOWN_DONE, 0, 0, 0, 0, __LINE__);
    Vsm_ReplySuccess(packet);
}
