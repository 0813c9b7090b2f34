// The fault handler's start-up: its parameter table, the per-IOP constants, the generation, the
// event contexts and buffers, the thread and the bug-check callback; the ports it is offered; its
// event forms; and its fault-insertion request.
#include <cstring>
#include <string>

#include "include/ids.h"
#include "include/status.h"
#include "include/zicx_service.h"
#include "platform/hal/hal.h"
#include "platform/nt/dbg.h"
#include "platform/nt/pool.h"
#include "platform/nt/ps.h"
#include "platform/nt/registry.h"
#include "platform/nt/rtl.h"
#include "src/evtp/vlxevtp.h"
#include "src/mon/fh/fh.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/iopx/iopxdg.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"

namespace {

// Starts the fault handler and supplies the helpers around it. FhInitialize clamps the registry
// parameters, converts them to ticks and 100 ns units, then builds the shared FhState behind Fh()
// step by step, starting the thread only when everything it needs exists. The small DPC routines
// turn timer expiries and deferrals into blocks for FhQueueEcb, or signal the thread's event. The
// event routines format element names and counters into NUL-separated strings and post them
// through VlxEvtP. The last routines route a bug check into the forced shutdown of this IOP and
// let a test request provoke one.
constexpr ULONG kFhPoolTag = PoolTag("Fh__");
constexpr ULONG kBreakStartup = 0x0800;

// One row of the parameter table: a bound of 0 is no bound.
struct FhParameterRow {
    const WCHAR* name;
    // A pointer to member, so one loop can set the default, hand the registry query an address and
    // apply the bounds for each row without naming a field.
    ULONG FhParameters::*variable;
    ULONG defaultValue;
    ULONG minimum;
    ULONG maximum;
};

// "MAX CALLOUT LIST" has the maximum 32: every DU list the fault handler keeps or exchanges holds
// 32 entries. "LOG FILE KB" has the maximum 4194303, the largest ring whose byte size with its
// 56-byte header fits 32 bits.
const FhParameterRow kRows[] = {
    {u"BREAKPOINT FLAGS", &FhParameters::BreakpointFlags, 0, 0, 0},
    {u"CE XOFF TMO EXPECTED", &FhParameters::CeXoffTmoExpected, 8000, 0, 0},
    {u"DPC COMMS ENABLED", &FhParameters::DpcCommsEnabled, 1, 0, 1},
    {u"DPC COMMS MISSING PACKET TMO TIME", &FhParameters::DpcCommsMissingPacketTmoTime, 0, 0, 0},
    {u"DPC COMMS PACKET TMO TIME", &FhParameters::DpcCommsPacketTmoTime, 750, 0, 0},
    {u"DPC COMMS RETRY COUNT", &FhParameters::DpcCommsRetryCount, 4, 0, 0},
    {u"DPC COMMS EXTENDED RETRY COUNT", &FhParameters::DpcCommsExtendedRetryCount, 12, 0, 0},
    {u"DPC COMMS BAD SOURCE INTERVAL", &FhParameters::DpcCommsBadSourceInterval, 120, 0, 0},
    {u"DEAD TIME CALLOUT", &FhParameters::DeadTimeCallout, 0, 0, 0},
    {u"DEAD TIME ENTRY", &FhParameters::DeadTimeEntry, 0, 0, 0},
    {u"DEAD TIME DU", &FhParameters::DeadTimeDu, 0, 0, 0},
    {u"IOP RESET FLAG", &FhParameters::IopResetFlag, 0, 0, 2},
    {u"MAX CALLOUT LIST", &FhParameters::MaxCalloutList, 32, 32, kFhMaxDuEntries},
    {u"MAX LOCAL DEVICE TMO", &FhParameters::MaxLocalDeviceTmo, 20, 0, 0},
    {u"MAX OOB RECEIVE PATH COUNT", &FhParameters::MaxOobReceivePathCount, 20, 10, 0},
    {u"MAX TIME CALLOUT", &FhParameters::MaxTimeCallout, 385000, 0, 0},
    {u"MAX TIME DU", &FhParameters::MaxTimeDu, 50000, 0, 0},
    {u"MAX TIME ENTRY", &FhParameters::MaxTimeEntry, 375000, 0, 0},
    {u"DECONFIG TIME CE", &FhParameters::DeconfigTimeCe, 1000, 0, 0},
    {u"DECONFIG TIME IOP", &FhParameters::DeconfigTimeIop, 1000, 0, 0},
    {u"DECONFIG TIME CE LONG", &FhParameters::DeconfigTimeCeLong, 8000, 0, 0},
    {u"DECONFIG TIME IOP LONG", &FhParameters::DeconfigTimeIopLong, 8000, 0, 0},
    {u"JOIN WAIT TMO", &FhParameters::JoinWaitTmo, 5000, 0, 0},
    {u"LOG FILE KB", &FhParameters::LogFileKb, 8192, 256, 4194303},
    {u"ZIC WARNING BIAS TIME", &FhParameters::ZicWarningBiasTime, 3000, 0, 0},
    {u"MIN DPC COMMS LOG KB", &FhParameters::MinDpcCommsLogKb, 30, 30, 0},
    {u"MIN ED LOG KB", &FhParameters::MinEdLogKb, 186, 186, 0},
    {u"RECHECK TIME", &FhParameters::RecheckTime, 1200, 0, 0},
    {u"RECOVERABLE ERROR REPORTING INTERVAL", &FhParameters::RecoverableErrorReportingInterval, 7200, 0, 0},
    {u"RESYNCH BIAS TIME", &FhParameters::ResynchBiasTime, 10000, 0, 0},
    {u"SYNC TIME BAD SWTACK XRN", &FhParameters::SyncTimeBadSwtackXrn, 500000, 0, 0},
    {u"SYNC TIME BUGCHECK", &FhParameters::SyncTimeBugcheck, 0, 0, 0},
    {u"SYNC TIME CE COMM FAILURE", &FhParameters::SyncTimeCeCommFailure, 1200000, 0, 0},
    {u"SYNC TIME DEVICE ERROR", &FhParameters::SyncTimeDeviceError, 0, 0, 0},
    {u"SYNC TIME ILLEGAL MESSAGE", &FhParameters::SyncTimeIllegalMessage, 500000, 0, 0},
    {u"SYNC TIME INVALID MESSAGE", &FhParameters::SyncTimeInvalidMessage, 500000, 0, 0},
    {u"SYNC TIME PROVIDER COMM FAILURE", &FhParameters::SyncTimeProviderCommFailure, 0, 0, 0},
    {u"SYNC TIME RESYNCH TIMEOUT", &FhParameters::SyncTimeResynchTimeout, 2000000, 0, 0},
    {u"SYNC TIME SWTACK TIMEOUT", &FhParameters::SyncTimeSwtackTimeout, 500000, 0, 0},
    {u"SYNC TIME SYSERR", &FhParameters::SyncTimeSyserr, 500000, 0, 0},
    {u"SYNC TIME UNKNOWN IOP CLIENT", &FhParameters::SyncTimeUnknownIopClient, 500000, 0, 0},
    {u"SYNDROME LIST MIN", &FhParameters::SyndromeListMin, 64, 32, 0},
    {u"MAX THRESHOLD WRITEBACK ERRORS", &FhParameters::MaxThresholdWritebackErrors, 4, 0, 0},
    {u"TICK INCREMENT", &FhParameters::TickIncrement, 500, 100, 1000},
    {u"WAIT TIME ENTRY", &FhParameters::WaitTimeEntry, 350000, 0, 0},
    {u"WAIT TIME CALLOUT", &FhParameters::WaitTimeCallout, 30000, 0, 0},
    {u"WAIT TIME DU", &FhParameters::WaitTimeDu, 30000, 0, 0},
    {u"DBGPRINT BUFFER SIZE", &FhParameters::DbgprintBufferSize, 80, 0, 1000},
    {u"DEBUG FLAGS", &FhParameters::DebugFlags, 0xFFFD6FFF, 0, 0},
    {u"NT ISR DPC TIMER VALUE", &FhParameters::NtIsrDpcTimerValue, 39321, 0, 0},
    {u"NT SPINLOCK TIMER VALUE", &FhParameters::NtSpinlockTimerValue, 550, 0, 0},
    {u"MAX THRESHOLD WRITEBACK INIT TIME", &FhParameters::MaxThresholdWritebackInitTime, 1000, 1, 0},
};

// A value is taken only when it really is a DWORD; anything else leaves the default.
NTSTATUS StoreDword(PWSTR, ULONG valueType, PVOID valueData, ULONG valueLength, PVOID, PVOID entryContext) {
    // The default is already in the variable when this runs, so skipping the copy keeps it.
    // Success is returned either way because a failing status would end the registry query and
    // leave the remaining rows unread.
    if (valueType == REG_DWORD && valueLength >= sizeof(ULONG)) std::memcpy(entryContext, valueData, sizeof(ULONG));
    return STATUS_SUCCESS;
}

PVOID Allocate(ULONGLONG bytes) {
    // The test comes before the cast to SIZE_T, which may be 32 bits wide: a size of 4 GB + 16
    // would otherwise be cut to a 16-byte block that the caller takes for a large one.
    if (bytes == 0 || bytes > 0xFFFFFFFFull) return nullptr;  // a size that does not fit 32 bits fails
    return ExAllocatePoolWithTag(NonPagedPool, static_cast<SIZE_T>(bytes), kFhPoolTag);
}

// Thread-wake DPC: the thread takes the completed event.
void WakeDpc(KDPC*, PVOID, PVOID, PVOID) { KeSetEvent(&Fh().wakeEvent, 0, FALSE); }

// Deferral DPC: a record-less block that re-enters the deferred event.
void DeferralDpc(KDPC*, PVOID, PVOID, PVOID) {
    // Zeroed, so the deferred flag is the only thing the block carries. It lives on this routine's
    // stack and is valid only until the call returns.
    FhEcb ecb{};
    ecb.flags = FH_ECB_DEFERRED;
    FhQueueEcb(&ecb);
}

// Timer-arming DPC of a context: the recheck timer, while the context is still current.
void ArmTimerDpc(KDPC*, PVOID context, PVOID, PVOID) {
    FhState& fh = Fh();
    auto* ctx = static_cast<FhEventContext*>(context);
    KIRQL old;
    KeAcquireSpinLock(&fh.lock, &old);
    // The current context may have changed between the queueing of this DPC and its run, so the
    // test and the arming are both made under the lock. If it has changed, no timer is started.
    if (fh.current == ctx) {
        LARGE_INTEGER due;
        // Negative, hence relative to now: the default RECHECK TIME of 1200 ms gives -12,000,000
        // units of 100 ns, a single expiry 1.2 s later.
        due.QuadPart = fh.converted.recheckDue;
        KeSetTimer(&ctx->timer, due, &ctx->expiryDpc);
    }
    KeReleaseSpinLock(&fh.lock, old);
}

// Expiry DPC: a record-less block naming its context.
void ExpiryDpc(KDPC*, PVOID context, PVOID, PVOID) {
    FhEcb ecb{};
    // The timer DPC passes on the context it was initialised with, not the current one, so a late
    // expiry still names the event it belongs to.
    ecb.eventContext = static_cast<FhEventContext*>(context);
    FhQueueEcb(&ecb);
}

// The index is the element's bit number in a mask: CE1 is 1, IOP1 is 4. Entry 0 names no element,
// and the routines below skip index 0. Reordering the names would mislabel events.
const char16_t* const kElementNames[10] = {u"",     u"CE1",    u"CE2",    u"CE3",    u"IOP1",
                                           u"IOP2", u"IOP3", u"Tuple1", u"Tuple2", u"Tuple3"};

void Append(std::u16string& out, ULONG value) {
    // Decimal digits are ASCII, so copying them char by char into UTF-16 needs no conversion.
    const std::string text = std::to_string(value);
    out.append(text.begin(), text.end());
}

}  // namespace

FhState& Fh() { return platform::CurrentImageData<FhState>(); }

// Works in three passes: defaults into p, registry values over them, then the bounds. The bounds
// come last, so whatever the registry held, p leaves here within its rows' limits.
void FhReadParameters(FhParameters& p) {
    constexpr std::size_t kCount = sizeof kRows / sizeof kRows[0];
    // Adding a ULONG to FhParameters without a row, or a row without a field, stops the build. Two
    // rows naming the same field would still pass, leaving another field unset.
    static_assert(kCount * sizeof(ULONG) == sizeof(FhParameters));
    // One entry more than there are rows: the zeroed last entry, with neither routine nor name,
    // ends the table for RtlQueryRegistryValues.
    RTL_QUERY_REGISTRY_TABLE table[kCount + 1];
    std::memset(table, 0, sizeof table);
    for (std::size_t i = 0; i < kCount; ++i) {
        // Must precede the query, since StoreDword does not touch the variable when the value has
        // the wrong type and is not called when the value is missing.
        p.*kRows[i].variable = kRows[i].defaultValue;
        table[i].QueryRoutine = StoreDword;
        table[i].Name = const_cast<PWSTR>(kRows[i].name);
        table[i].EntryContext = &(p.*kRows[i].variable);
        // With no default type and no required flag, a value absent from the key is passed over
        // and the query goes on with the next row.
        table[i].DefaultType = REG_NONE;
    }
    // A missing key leaves every default.
    RtlQueryRegistryValues(RTL_REGISTRY_CONTROL, u"Brenmoor\\Fault Handler", table, nullptr, nullptr);
    for (const FhParameterRow& row : kRows) {
        ULONG& value = p.*row.variable;
        // A TICK INCREMENT of 0 becomes 100 here and one of 5000 becomes 1000. The lower bound is
        // what keeps the divisions in FhConvertParameters from dividing by zero.
        if (value < row.minimum) value = row.minimum;
        if (row.maximum != 0 && value > row.maximum) value = row.maximum;
    }
}

// Needs parameters that have been through FhReadParameters. Waiting times become tick counts, each
// tick being one stall of TickIncrement microseconds in FhWaitForPeers; the rest become 100 ns
// units, the unit of system time and kernel timers.
void FhConvertParameters(const FhParameters& p, FhConverted& c) {
    const ULONG tick = p.TickIncrement;  // at least 100
    c.deadTicksCallout = p.DeadTimeCallout / tick;
    c.deadTicksEntry = p.DeadTimeEntry / tick;
    c.deadTicksDu = p.DeadTimeDu / tick;
    // Division rounds down: the defaults give 385000 / 500 = 770 ticks, while a time shorter than
    // one tick becomes 0.
    c.maxTicksCallout = p.MaxTimeCallout / tick;
    c.maxTicksDu = p.MaxTimeDu / tick;
    c.maxTicksEntry = p.MaxTimeEntry / tick;
    c.waitTicksEntry = p.WaitTimeEntry / tick;
    c.waitTicksCallout = p.WaitTimeCallout / tick;
    c.waitTicksDu = p.WaitTimeDu / tick;
    // Widened before the multiplication: any parameter above 429,496 ms would overflow 32 bits
    // once scaled by 10000.
    auto ms = [](ULONG v) { return static_cast<LONGLONG>(v) * 10000; };
    c.deconfigCe = ms(p.DeconfigTimeCe);
    c.deconfigIop = ms(p.DeconfigTimeIop);
    c.deconfigCeLong = ms(p.DeconfigTimeCeLong);
    c.deconfigIopLong = ms(p.DeconfigTimeIopLong);
    c.ceXoffExpected = ms(p.CeXoffTmoExpected);
    c.zicWarningBias = ms(p.ZicWarningBiasTime);
    // The special value kFhNever is not scaled; it becomes -1, which no scaled time can equal
    // because those are zero or positive.
    c.resynchBias = p.ResynchBiasTime == kFhNever ? static_cast<LONGLONG>(~0ull) : ms(p.ResynchBiasTime);
    // This parameter and the next are in seconds, not milliseconds: 120 becomes 1,200,000,000
    // units.
    c.badSourceInterval = static_cast<LONGLONG>(p.DpcCommsBadSourceInterval) * 10'000'000;
    c.recoverableErrorInterval = static_cast<LONGLONG>(p.RecoverableErrorReportingInterval) * 10'000'000;
    // The due times are negated because KeSetTimer reads a negative value as relative to now and a
    // positive one as an absolute system time.
    c.joinWaitDue = -ms(p.JoinWaitTmo);
    c.recheckDue = -ms(p.RecheckTime);
    c.packetTmoDue = -ms(p.DpcCommsPacketTmoTime);
    // A configured 0 means derive it: twice the time all packet retries take. The defaults give 2
    // x 4 x 750 = 6000 ms, so a due time of -60,000,000. The 2ull makes the product 64-bit.
    const ULONGLONG missingMs =
        p.DpcCommsMissingPacketTmoTime != 0
            ? p.DpcCommsMissingPacketTmoTime
            : 2ull * p.DpcCommsRetryCount * p.DpcCommsPacketTmoTime;
    c.missingPacketTmoDue = -static_cast<LONGLONG>(missingMs * 10000);
}

ULONG FhSyndromeCapacity(const FhParameters& p) {
    // The default of 20 paths gives 20 x 16 + 28 = 348 entries, which wins over SYNDROME LIST
    // MIN's 64. The sum is 64-bit, so a huge path count cannot wrap to a small list.
    const ULONGLONG fromPaths = static_cast<ULONGLONG>(p.MaxOobReceivePathCount) * 16 + 28;
    const ULONGLONG capacity = fromPaths > p.SyndromeListMin ? fromPaths : p.SyndromeListMin;
    // The cap keeps the count in a ULONG with room to spare, so the one extra entry FhInitialize
    // allocates does not wrap it.
    return capacity > 0xFFFFFFF0ull ? 0xFFFFFFF0u : static_cast<ULONG>(capacity);
}

// Leaves out untouched and answers false for any other id; the caller must not go on with it then.
bool FhIopConstantsOf(ULONG iopId, FhIopConstants& out) {
    if (iopId == ELEMENT_ID_IOP1) {
        // Filled by position, so the order must match the struct. The masks follow the
        // receive-path numbering of 4 x IOP number + CE: 0xE0 is paths 5 to 7 for IOP1, 0xE00
        // below is paths 9 to 11 for IOP2.
        out = FhIopConstants{ELEMENT_ID_IOP1, 0, 4, 0x10, 4, 0xE0, ELEMENT_ID_IOP2, 0x20, 1, true};
        return true;
    }
    if (iopId == ELEMENT_ID_IOP2) {
        out = FhIopConstants{ELEMENT_ID_IOP2, 1, 5, 0x20, 8, 0xE00, ELEMENT_ID_IOP1, 0x10, 2, false};
        return true;
    }
    return false;
}

// Meaningful only after FhInitialize has answered FALSE: a start that failed without recording a
// reason, such as a refused allocation, yields the general STATUS_UNSUCCESSFUL.
NTSTATUS FhStartFailure() {
    const NTSTATUS status = Fh().startFailure;
    return status != 0 ? status : STATUS_UNSUCCESSFUL;
}

BOOLEAN FhInitialize() {
    FhState& fh = Fh();
    // Cleared first, so a reason left by an earlier attempt is not reported for this one.
    fh.startFailure = 0;
    FhReadParameters(fh.params);
    if (fh.params.BreakpointFlags & kBreakStartup) DbgBreakPoint();
    FhConvertParameters(fh.params, fh.converted);

    const ULONG iopId = VlxScp_GetIopId();
    // Decided before anything is allocated, because the event routines and the FHCTL exchange take
    // the own id, index and path bits from fh.iop. KeBugCheck does not return.
    if (!FhIopConstantsOf(iopId, fh.iop)) {
        DbgPrint("VLXMON: FH: IOP id %lu is not served by the fault handler\n", iopId);
        KeBugCheck(static_cast<ULONG>(STATUS_VLX_INVALID_ARGUMENT));
    }

    fh.syndromeTable = FhSyndromeTable();
    if (!FhBuildPatternTree(kFhPatternWords, kFhPatternWordCount, fh.patterns)) {
        KeBugCheck(static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR));  // the built-in tree is wrong
    }

    for (FhFaultSequence& s : fh.sequences) s = FhFaultSequence{};
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // These three values go into the header of each FHCTL message sent, and FhCheckOobFhctl
    // rejects a message whose 16 generation bytes differ from the ones held here.
    fh.generation = FhGeneration{static_cast<ULONGLONG>(now.QuadPart), static_cast<ULONG>(ReadTimeStampCounter()), 1};
    fh.startSystemTime = now.QuadPart;
    std::memset(fh.removalTimes, 0, sizeof fh.removalTimes);
    // Both counter arrays start at zero together; FhPostCeCounterEvents reports their difference,
    // so clearing just one would produce a false increase.
    std::memset(fh.ceErrorCounts, 0, sizeof fh.ceErrorCounts);
    std::memset(fh.ceReportedCounts, 0, sizeof fh.ceReportedCounts);

    // Allocations made before a failure are not released: the monitor stays uninitialised until
    // the next boot.
    fh.wakeDpc = static_cast<PKDPC>(Allocate(sizeof(KDPC)));
    fh.deferralDpc = static_cast<PKDPC>(Allocate(sizeof(KDPC)));
    if (fh.wakeDpc == nullptr || fh.deferralDpc == nullptr) return FALSE;
    KeInitializeDpc(fh.wakeDpc, WakeDpc, nullptr);
    KeInitializeDpc(fh.deferralDpc, DeferralDpc, nullptr);
    // Initialised before the contexts exist, since their ArmTimerDpc takes this lock.
    KeInitializeSpinLock(&fh.lock);
    FhThreshInitialize();
    // Malformed thresholds (0x87E80002) fail the start as any other answer does.
    if (FhThreshStart() != STATUS_SUCCESS) return FALSE;

    for (FhEventContext*& ctx : fh.contexts) {
        ctx = static_cast<FhEventContext*>(Allocate(sizeof(FhEventContext)));
        if (ctx == nullptr) return FALSE;
        // Pool memory arrives with arbitrary contents. The clearing has to come before the DPCs
        // and the timer are set up, or it would wipe them.
        std::memset(ctx, 0, sizeof *ctx);
        ctx->state = FHSTATE_IDLE;
        // The context is passed as the DPC's own argument, which is how ArmTimerDpc and ExpiryDpc
        // know which of the contexts they serve.
        KeInitializeDpc(&ctx->armTimerDpc, ArmTimerDpc, ctx);
        KeInitializeTimer(&ctx->timer);
        KeInitializeDpc(&ctx->expiryDpc, ExpiryDpc, ctx);
        KeInitializeDpc(&ctx->datagramDpc, FhDpcCommsStartDpc, ctx);
    }
    // Links the contexts into a ring, 0 to 1 to 2 and back to 0. It needs its own loop because
    // each link points at a context the first loop may not have allocated yet.
    for (int i = 0; i < 3; ++i) fh.contexts[i]->next = fh.contexts[(i + 1) % 3];
    fh.current = fh.contexts[0];
    if (!FhDpcCommsInitialize()) return FALSE;
    FhCommsInitialize();

    fh.syndromeCapacity = FhSyndromeCapacity(fh.params);
    fh.syndromeList = static_cast<FhSyndromeEntry*>(
        Allocate((static_cast<ULONGLONG>(fh.syndromeCapacity) + 1) * sizeof(FhSyndromeEntry)));
    if (fh.syndromeList == nullptr) return FALSE;
    // Sizes in 64 bits: KB values from the registry must not wrap into a tiny log. The
    // error-descriptor log holds the datagram log's KB too, so it is the larger of the two; a
    // size past 32 bits is refused before anything is allocated for it.
    const ULONGLONG edLogBytes =
        (static_cast<ULONGLONG>(fh.params.MinEdLogKb) + fh.params.MinDpcCommsLogKb) * 1024;
    const ULONGLONG datagramLogBytes = static_cast<ULONGLONG>(fh.params.MinDpcCommsLogKb) * 1024;
    // With the defaults the log is (186 + 30) x 1024 = 221,184 bytes. The two KB values may add up
    // to at most 4,194,303. This is the one failure in this function that records its own status
    // for FhStartFailure.
    if (edLogBytes > 0xFFFFFFFFull) {
        DbgPrint("VLXMON: FH: MIN ED LOG KB %lu and MIN DPC COMMS LOG KB %lu make a log of %llu bytes, "
                 "more than 4 GB\n",
                 fh.params.MinEdLogKb, fh.params.MinDpcCommsLogKb, edLogBytes);
        fh.startFailure = STATUS_VLX_INVALID_ARGUMENT;
        return FALSE;
    }
    fh.edLog = static_cast<UCHAR*>(Allocate(edLogBytes));
    if (fh.edLog == nullptr) return FALSE;
    fh.edLogBytes = static_cast<ULONG>(edLogBytes);
    fh.datagramLog = static_cast<UCHAR*>(Allocate(datagramLogBytes));
    if (fh.datagramLog == nullptr) return FALSE;
    // The cast loses nothing: this size is a part of edLogBytes, which was found above to fit 32
    // bits.
    fh.datagramLogBytes = static_cast<ULONG>(datagramLogBytes);
    for (UCHAR*& buffer : fh.compareBuffers) {
        buffer = static_cast<UCHAR*>(Allocate(kFhCompareBufferBytes));
        if (buffer == nullptr) return FALSE;
    }

    // Has to exist before the thread does. As a notification event it stays signalled until it is
    // reset, so a wake-up that comes before the thread waits is not lost.
    KeInitializeEvent(&fh.wakeEvent, NotificationEvent, FALSE);
    // Set before the thread is created; set afterwards, it could overwrite a change the thread had
    // already made.
    fh.threadIdle = 1;
    HANDLE thread = nullptr;
    if (!NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, FhThread, nullptr))) {
        return FALSE;
    }
    // Drops only the handle; the system thread runs on without it.
    ZwClose(thread);
    fh.threadStarted = true;
    fh.started = true;
    // KeRegisterBugCheckCallback refuses a record that has not been initialised. Record and buffer
    // are both part of FhState, so they stay in place for as long as they are registered.
    KeInitializeCallbackRecord(&fh.bugCheckRecord);
    return KeRegisterBugCheckCallback(&fh.bugCheckRecord, FhBugCheckCallback, fh.bugCheckBuffer, kFhBugCheckBufferBytes,
                                      reinterpret_cast<PUCHAR>(const_cast<char*>("VlxFh")));
}

void FhRegisterTransportPort(const TransportPortInfo& port) {
    // Other ports are ignored without an answer. Until a matching port has come, the service table
    // stays unset and FhSendFhctl returns success without sending; a later matching port replaces
    // both values.
    if (port.portKind != TRANSPORT_KIND_ZIC) return;
    if (port.portRole != PORT_ROLE_CES && port.portRole != PORT_ROLE_BOTH) return;
    FhState& fh = Fh();
    fh.zicAdapterContext = port.adapterContext;
    fh.zicServiceTable = static_cast<ZicxServiceTable*>(port.serviceTable);
}

// ---- Events ----

NTSTATUS FhPostEvent(ULONG code, const WCHAR* strings, ULONG stringBytes, ULONG stringCount, const void* data,
                     ULONG dataBytes, bool notToCes) {
    PVOID body = nullptr;
    NTSTATUS status = VlxEvtP_GetEventBuffer(0, &body);
    // A successful call that yields no buffer is turned into a failure, so the caller never sees
    // success for an event that was not posted.
    if (!NT_SUCCESS(status) || body == nullptr) return NT_SUCCESS(status) ? STATUS_VLX_NO_MEMORY : status;
    VlxEvtP_SetRequiredEventFields(body, Fh().iop.ownIopId, 14, u"VlxMon", kFhComponentId, code, 0);
    status = VlxEvtP_PostEventBuffer(notToCes ? EVTP_POST_NOT_TO_CES : 0, body, 0, 0, dataBytes,
                                     const_cast<void*>(data), stringCount, stringBytes,
                                     const_cast<WCHAR*>(strings));
    // The buffer is given back only when posting failed. After a successful post it must not be
    // touched or returned here.
    if (!NT_SUCCESS(status)) VlxEvtP_ReturnEventBuffer(body);
    return status;
}

// Mask 0x12 has bits 1 and 4 set and posts the single string "CE1, IOP1". Bits 0 and above 9 are
// ignored, and a mask with none of the named bits gives "(none)".
NTSTATUS FhPostElementMaskEvent(ULONG code, ULONG mask, PVOID eventBuffer, ULONG postFlags) {
    std::u16string names;
    for (int bit = 1; bit <= 9; ++bit) {
        if ((mask & (1u << bit)) == 0) continue;
        if (!names.empty()) names += u", ";
        names += kElementNames[bit];
    }
    if (names.empty()) names = u"(none)";
    names.push_back(u'\0');
    // A buffer handed in by the caller is used up in either case: posted, or returned below when
    // the post fails. The caller must not use it again.
    PVOID body = eventBuffer;
    if (body == nullptr) {
        const NTSTATUS status = VlxEvtP_GetEventBuffer(0, &body);
        if (!NT_SUCCESS(status) || body == nullptr) return NT_SUCCESS(status) ? STATUS_VLX_NO_MEMORY : status;
    }
    VlxEvtP_SetRequiredEventFields(body, Fh().iop.ownIopId, 14, u"VlxMon", kFhComponentId, code, 0);
    const NTSTATUS status = VlxEvtP_PostEventBuffer(postFlags, body, 0, 0, 0, nullptr, 1,
                                                    static_cast<ULONG>(names.size() * sizeof(WCHAR)), names.data());
    if (!NT_SUCCESS(status)) VlxEvtP_ReturnEventBuffer(body);
    return status;
}

NTSTATUS FhPostElementEvent(ULONG code, ULONG elementIndex1, ULONG elementIndex2) {
    std::u16string strings;
    ULONG count = 0;
    for (ULONG index : {elementIndex1, elementIndex2}) {
        // Index 0 means no element, so a caller with one element passes 0 for the other.
        // Out-of-range indexes are dropped the same way, which also guards the name table.
        if (index == 0 || index > 9) continue;
        strings += kElementNames[index];
        strings.push_back(u'\0');
        ++count;
    }
    // The list ends with an additional NUL that is in the byte size but not in the count: indexes
    // 1 and 4 give CE1, NUL, IOP1, NUL, NUL, which is 20 bytes and 2 strings.
    strings.push_back(u'\0');
    return FhPostEvent(code, count != 0 ? strings.data() : nullptr,
                       count != 0 ? static_cast<ULONG>(strings.size() * sizeof(WCHAR)) : 0, count, nullptr, 0, false);
}

void FhPostCeCounterEvents() {
    FhState& fh = Fh();
    static constexpr ULONG kCodes[2] = {0x87E60017, 0x87E60018};
    for (int ce = 0; ce < 2; ++ce) {
        for (int counter = 0; counter < 2; ++counter) {
            // Read once: the same value is used for the difference and for the reported count, so
            // an error counted while the event is being posted is left for the next call.
            const ULONG now = fh.ceErrorCounts[ce][counter];
            // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFFE to 3 is an
            // increase of 5.
            const ULONG increase = now - fh.ceReportedCounts[ce][counter];
            if (increase == 0) continue;
            std::u16string strings = kElementNames[1 + ce];
            strings.push_back(u'\0');
            Append(strings, increase);
            strings.push_back(u'\0');
            strings.push_back(u'\0');
            if (NT_SUCCESS(FhPostEvent(kCodes[counter], strings.data(),
                                       static_cast<ULONG>(strings.size() * sizeof(WCHAR)), 2, nullptr, 0, false))) {
                // Moved forward only after a successful post; an increase that could not be posted
                // is contained in the next one.
                fh.ceReportedCounts[ce][counter] = now;
            }
        }
    }
}

void FhReportBadDatagramSource() {
    FhState& fh = Fh();
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // At most one event per interval, 120 s by default. The flag lets the first one through, when
    // there is no earlier time to compare with.
    if (fh.badSourceReported && now.QuadPart - fh.lastBadSourceEvent < fh.converted.badSourceInterval) return;
    fh.badSourceReported = true;
    fh.lastBadSourceEvent = now.QuadPart;
    static const char16_t kStrings[] = u"TBD\0TBD\0";
    FhPostEvent(0xC7E60016, kStrings, sizeof kStrings, 2, nullptr, 0, false);
}

// ---- Bug check and fault insertion ----

void FhBugCheckCallback(PVOID buffer, ULONG length) {
    FhState& fh = Fh();
    // Nothing is done while the machine is marked as running or this IOP is already condemned, so
    // the shutdown is not started a second time from here.
    if (fh.machineRunning != 0 || fh.localIopCondemned != 0) return;
    // The shutdown takes at most kFhShutdownCallerDataMax bytes of caller data; a longer buffer is
    // cut to its beginning.
    const ULONG dataBytes = length < kFhShutdownCallerDataMax ? length : static_cast<ULONG>(kFhShutdownCallerDataMax);
    VlxFh_ForceLocalIopShutdown(kFhComponentId, __LINE__, FH_SRC_INIT, &Mon().ownRecord.version,
                                STATUS_VLX_INTERNAL_ERROR, 0, dataBytes, buffer,
                                FORCE_SHUTDOWN_SYNCH | FORCE_SHUTDOWN_NO_IPI);
}

NTSTATUS FhFistRequest(ULONG requestCode, ULONG) {
    // Every other request code is refused without effect, and the second argument is not used. For
    // the accepted code the function does not return.
    if (requestCode != FH_FIST_FORCE_CRASH) return STATUS_VLX_UNSUPPORTED_REQUEST;
    // A forced crash of this IOP only: the bug-check path runs as for any crash, and the other
    // machines go on.
    DbgPrint("VLXMON: FH: forced crash requested\n");
    // The arguments take the form of an unhandled access violation: the exception code,
    // instruction address 0, then 1 for a write and 0 for the address written to.
    KeBugCheckEx(KMODE_EXCEPTION_NOT_HANDLED, static_cast<ULONG_PTR>(STATUS_ACCESS_VIOLATION), 0, 1, 0);
}
