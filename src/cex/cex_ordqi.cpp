// The ordinary-mode quantum: a cycle timer on performance counter 0 of processor 0 raises vector
// 0xC1 every `QiInterval` microseconds of non-halted time; the quantum interrupt gathers every
// other processor (vector 0xC2) so that nothing else runs while it calls the three quantum
// routines, releases them (vector 0xE1) and delivers the clock's ticks as 0xA1 self-interrupts.
//
// Processor 0 owns the quantum; the others only acknowledge, halt and wake. The masks change with
// locked bit operations, the drain counter with a locked exchange-add.
#include <cstring>

#include "include/wire.h"
#include "platform/cpu/ia32.h"
#include "platform/cpu/restart.h"
#include "platform/hal/hal.h"
#include "platform/hal/vlxhal.h"
#include "platform/nt/ce_intrinsics.h"
#include "platform/nt/dbg.h"
#include "platform/nt/guest_runtime.h"
#include "src/cex/cex_state.h"

namespace {

using namespace platform::guest;

constexpr const char* kDriverName = "VlxCex";
constexpr ULONG kPoolTag = PoolTag("VlxH");
constexpr KIRQL kQuantumLevel = POWER_LEVEL;  // 30
constexpr ULONG kQuantumVector = 0xC1, kGatherVector = 0xC2, kWakeVector = 0xE1;
constexpr ULONG kSelfClockTick = 0x400A1;     // fixed, to self, vector 0xA1
constexpr ULONG kDefaultInterval = 3000;
constexpr ULONG kIntervalMask = 0x0FFFFFFF;
// The timer: event 0x79 (non-halted clocks), user and kernel, edge, interrupt, enable.
constexpr ULONGLONG kTimerArmed = 0x570079, kTimerStopping = 0x70079, kTimerCounting = 0x470079;
constexpr ULONGLONG kCounter1Select = 0x700C0;
constexpr ULONG kCounterEntry = 0x80C1;
constexpr ULONG kMsrDebugControl = 0x1D9, kMsrFlushControl = 0x15B;
constexpr ULONG kMsrTsc = 0x10, kMsrCounter0 = 0xC1, kMsrCounter1 = 0xC2, kMsrSelect0 = 0x186, kMsrSelect1 = 0x187;
constexpr ULONG kApicTpr = 0x80, kApicEoi = 0xB0, kApicIcr = 0x300, kApicPerfEntry = 0x340;
constexpr ULONG kGatherTimeoutUs = 2000;
constexpr ULONG kReleaseTimeoutUs = 1000000;
constexpr ULONG kHaltStepUs = 5;
constexpr ULONG kFailuresPerBreak = 50;
// A quantum asks again at most this often when drains keep coming between its clear and its mark.
constexpr ULONG kAskLimit = 64;
constexpr ULONG kHangChecksOff = 0x20;  // context block word 12: no release time-out break

// Resources.
constexpr ULONG kBlockBytes = 196 * 1024;
constexpr ULONG kSledBytes = 64 * 1024;
constexpr ULONG kPage = 4096;
constexpr ULONG kTemplateBytes = 548;
constexpr ULONG kTemplateSecondEntry = 0x100;  // the halting entry
constexpr ULONG kTemplateHalt = 0x180;         // its HLT; the restore follows it
constexpr ULONG kFlushCalls = 68;
constexpr ULONG kTraceEntries = 256;
constexpr ULONG kAliasTableLinear = 0xB8000000, kAliasTablePages = 256;
constexpr ULONG kAliasLargeLinear = 0xB0000000, kAliasLargePages = 32;
constexpr ULONG kPdePresentWritable = 0x3, kLargeEntry = 0x183;
constexpr ULONG kLargeMask = 0xFFC00000u;

// Offsets of a processor's quantum record.
constexpr ULONG kRecSystemTime = 0, kRecTscEntry = 8, kRecMixEntry = 12, kRecTscExit = 16, kRecMixExit = 20,
                kRecCountersEntry = 24, kRecCountersExit = 32, kRecRegisters = 40, kRecEip = 72, kRecSegments = 76,
                kRecEflags = 88, kRecFloatingPoint = 92;
constexpr ULONG kFloatingPointBytes = 108;

CexOrdinaryQiState& Q() { return CexS().OrdinaryQi; }

ULONG Bit(ULONG processor) { return 1u << processor; }

ULONG Low(ULONGLONG v) { return static_cast<ULONG>(v); }

ULONGLONG ReadTsc() {
    ULONGLONG v = 0;
    if (HalReadCeTimeStampCounter(&v, nullptr)) return v;
    return CeReadMsr(kMsrTsc);
}

void Mix() {
    CexOrdinaryQiState& q = Q();
    q.MixingWord = ((q.MixingWord << 7) | (q.MixingWord >> 25)) ^ Low(ReadTsc());
}

void DebugBreak(const char* text) {
    DbgPrint("%s", text);
    DbgBreakPoint();
}

void WatchdogExpired() { DebugBreak("\n\nVLXCEX: quantum watchdog expired\n\n"); }

void StartWatchdog() {
    const ULONG ms = Q().WatchdogTimeoutMs;
    if (ms != 0) HalVlxStartWatchdogTimer(ms, &WatchdogExpired);
}

void CancelWatchdog() {
    if (Q().WatchdogTimeoutMs != 0) HalVlxCancelWatchdogTimer(0);
}

void CallPlatform(ULONG slot) {
    const CexState& s = CexS();
    if (slot >= s.PlatformTable.Routine.size()) return;
    if (const auto routine = reinterpret_cast<PPLATFORM_ROUTINE>(s.PlatformTable.Routine[slot])) routine();
}

// One trace-ring entry: {code, counter 0, counter 1, time-stamp low 31 bits with the flag in bit 31}.
void Trace(ULONG code, bool flag) {
    CexOrdinaryQiState& q = Q();
    if (q.TraceRing == 0) return;
    PUCHAR entry = CexHost<UCHAR>(q.TraceRing) + 16 * (q.TraceNext++ % kTraceEntries);
    wire::StoreU32(entry, code);
    ULONG c0 = 0, c1 = 0, t = 0;
    if (q.TraceCounters != 0) {
        c0 = Low(CeReadMsr(kMsrCounter0));
        c1 = Low(CeReadMsr(kMsrCounter1));
        t = Low(ReadTsc()) & 0x7FFFFFFF;
    }
    wire::StoreU32(entry + 4, c0);
    wire::StoreU32(entry + 8, c1);
    wire::StoreU32(entry + 12, t | (flag ? 0x80000000u : 0));
}

// The interrupted context into a processor's record from offset 40: the general registers, the
// recording routine's own stack pointer, the frame the gate pushed (EIP, CS, EFLAGS) and the
// segments. A processor with no context to give leaves zeros. The floating-point state is the
// processor's own and none is kept: the area stays zero.
void RecordContext(PUCHAR record, cpu::Ia32* c) {
    std::memset(record + kRecRegisters, 0, CEX_QI_PROCESSOR_RECORD_BYTES - kRecRegisters);
    if (c == nullptr) return;
    const cpu::Reg order[7] = {cpu::kEax, cpu::kEbx, cpu::kEcx, cpu::kEdx, cpu::kEsi, cpu::kEdi, cpu::kEbp};
    for (ULONG i = 0; i < 7; ++i) wire::StoreU32(record + kRecRegisters + 4 * i, c->Get(order[i]));
    const ULONG esp = c->Get(cpu::kEsp);
    wire::StoreU32(record + kRecRegisters + 28, esp);
    ULONG frame[3] = {};
    (void)c->ReadLinear(esp, std::span(reinterpret_cast<std::uint8_t*>(frame), sizeof frame));
    wire::StoreU32(record + kRecEip, frame[0]);
    const cpu::SegReg segs[4] = {cpu::kDs, cpu::kEs, cpu::kFs, cpu::kGs};
    for (ULONG i = 0; i < 4; ++i) wire::StoreU16(record + kRecSegments + 2 * i, c->Selector(segs[i]));
    wire::StoreU16(record + kRecSegments + 8, c->Selector(cpu::kSs));
    wire::StoreU16(record + kRecSegments + 10, static_cast<USHORT>(frame[1]));
    wire::StoreU32(record + kRecEflags, frame[2]);
    static_assert(kRecFloatingPoint + kFloatingPointBytes == CEX_QI_PROCESSOR_RECORD_BYTES);
}

void CountFailure() {
    CexOrdinaryQiState& q = Q();
    ++q.GatherFailures;
    if (++q.ConsecutiveFailures % kFailuresPerBreak == 0) {
        DebugBreak("\n\nVLXCEX: processors do not answer the quantum gather\n\n");
    }
}

// Step 6: every other processor acknowledged and halted, or a time-out (marked, counted).
bool Gather() {
    CexOrdinaryQiState& q = Q();
    if (q.OtherMask == 0) {
        InterlockedExchange(&q.State, CEX_RV_HELD);
        return true;
    }
    InterlockedExchange(&q.AckMask, static_cast<LONG>(q.OtherMask));
    InterlockedExchange(&q.HaltedMask, static_cast<LONG>(q.OtherMask));
    InterlockedExchange(&q.State, CEX_RV_GATHERING);
    for (ULONG n = 1; n < CEX_QI_PROCESSORS; ++n) {
        if ((q.OtherMask & Bit(n)) != 0) SendProcessorInterrupt(n, kGatherVector);
    }
    for (ULONG us = 0; q.AckMask != 0 && us < kGatherTimeoutUs; ++us) KeStallExecutionProcessor(1);
    if (q.AckMask != 0) {
        InterlockedOr(&q.TimeoutMask, q.AckMask);
        InterlockedExchange(&q.State, CEX_RV_IDLE);
        CountFailure();
        return false;
    }
    InterlockedExchange(&q.State, CEX_RV_HELD);
    // Acknowledged processors halt at once; the work waits until they have.
    for (ULONG us = 0; q.HaltedMask != 0 && us < kReleaseTimeoutUs; ++us) KeStallExecutionProcessor(1);
    q.ConsecutiveFailures = 0;
    return true;
}

// Step 8: the others woken and back, the platform's DRAM control bits around it.
void Release() {
    CexOrdinaryQiState& q = Q();
    CallPlatform(PLATFORM_CLEAR_DRAM_CONTROL);
    InterlockedExchange(&q.ReleaseMask, static_cast<LONG>(q.OtherMask | 1));
    InterlockedExchange(&q.State, CEX_RV_RELEASING);
    // A processor halted in the gather wakes at the interrupt: its wake count moves.
    for (ULONG n = 1; n < CEX_QI_PROCESSORS; ++n) {
        if ((q.OtherMask & Bit(n)) != 0) InterlockedIncrement(&q.WakeCount[n]);
    }
    // Processor 0's own wake is the interrupt it sent itself: it is pending as it halts.
    InterlockedAnd(&q.ReleaseMask, ~1L);
    ULONG us = 0;
    for (; q.ReleaseMask != 0 && us < kReleaseTimeoutUs; ++us) KeStallExecutionProcessor(1);
    if (q.ReleaseMask != 0) {
        ++q.ReleaseTimeouts;
        const PUCHAR block = HalVlxGetContextBlock();
        const ULONG mode = block != nullptr ? wire::LoadU32(block + platform::hal::kCtxMode) : 0;
        if ((mode & kHangChecksOff) == 0) DebugBreak("\n\nVLXCEX: processors did not leave the quantum release\n\n");
    }
    CallPlatform(PLATFORM_SET_DRAM_CONTROL);
    InterlockedExchange(&q.State, CEX_RV_IDLE);
}

// Steps 5 to 8 once the quantum may run: TRUE when the quantum processing ran.
bool Work(cpu::Ia32* interrupted) {
    CexState& s = CexS();
    CexOrdinaryQiState& q = s.OrdinaryQi;
    bool entered = false;
    for (ULONG n = 0;; ++n) {
        InterlockedExchange(&q.DrainCounter, 0);
        if (CexRequestMetacontrolEntry()) {
            entered = true;
            break;
        }
        const LONG before = InterlockedExchangeAdd(&q.DrainCounter, CEX_DRAIN_WAITING);
        if (before == 0 || n + 1 >= kAskLimit) {
            // The drain raises the interrupt again; until then the timer stays stopped.
            if (before != 0) InterlockedExchange(&q.DrainCounter, CEX_DRAIN_WAITING);
            InterlockedExchange(&q.State, CEX_RV_DRAIN_WAIT);
            ++q.DrainWaits;
            ++s.QuantumSkips;
            break;
        }
        ++q.AskedAgain;
    }
    if (!entered || !Gather()) return false;
    PUCHAR record = q.Records[0];
    RecordContext(record, interrupted);
    if (q.TestHookKnothole != 0 && q.KnotholeResumeGate != 0) {
        const ULONG route = q.TestHookKnothole;
        q.TestHookKnothole = 0;
        // The save's second return goes on at the resume gate, on this quantum's stack.
        if (CexKnotholeSave(0, q.KnotholeResumeGate) == 0) {
            if (route == CEX_KNOTHOLE_HOOK_RESTART_ENTRY) (void)cpu::JumpRealMode(CexKnotholeRestartEntry());
            CexKnotholeGo();
        }
    }
    if (q.KnotholeRestarted != 0) CallPlatform(PLATFORM_NOTHING);
    ULONG ticks = 0;
    BOOLEAN sendPending = FALSE;
    CexProcessQiEvent(record, &ticks, &sendPending);
    if (q.FirstQuantum != 0) {
        // The time before the timer ran is on the CE's clock already (it counted virtual time up
        // to the callbacks' registration): delivered again as ticks, the clock would run ahead
        // of the world by that much for good.
        q.FirstQuantum = 0;
        ticks = 0;
        s.TickCarry = 0;
    }
    q.PendingTicks += ticks;
    q.SendPending = sendPending;
    ++q.QuantaWorked;
    Mix();
    Release();
    if (q.SendPending) CexSecondaryQiCallback();
    return true;
}

// ---- The cache-flush template ---------------------------------------------------------------------

// Its first entry: caches off (CR0 bits 29 and 30) and written back, MSR 0x15B := 0x34, the page
// directory reloaded, the chain of nested calls, caches restored.
void FlushEntry(cpu::Ia32& c) {
    CexOrdinaryQiState& q = Q();
    const ULONG cr0 = c.Cr(0);
    (void)c.SetCr(0, cr0 | (3u << 29));
    (void)c.SetMsr(kMsrFlushControl, 0x34);
    (void)c.SetCr(3, c.Cr(3));
    ULONG depth = 0;
    auto descend = [&](auto& self, ULONG level) -> void {
        depth = level > depth ? level : depth;
        if (level < kFlushCalls) self(self, level + 1);
    };
    descend(descend, 1);
    q.FlushDepth = depth;
    (void)c.SetCr(0, cr0);
    ++q.FlushRuns;
    (void)c.Ret(0);
}

// Its second entry: the time stamp and counters kept, then the HLT that follows in the template;
// on wake the bound restore after it puts them back and returns to the caller.
void FlushHaltEntry(cpu::Ia32& c) {
    CexOrdinaryQiState& q = Q();
    std::uint64_t v = 0;
    (void)c.Msr(kMsrTsc, v);
    q.FlushSaved[0] = v;
    (void)c.Msr(kMsrCounter0, v);
    q.FlushSaved[1] = v;
    (void)c.Msr(kMsrCounter1, v);
    q.FlushSaved[2] = v;
    ++q.FlushHalts;
    c.SetEip(q.FlushTemplate + kTemplateHalt);
}

void FlushRestore(cpu::Ia32& c) {
    const CexOrdinaryQiState& q = Q();
    (void)c.SetMsr(kMsrTsc, q.FlushSaved[0]);
    (void)c.SetMsr(kMsrCounter0, q.FlushSaved[1]);
    (void)c.SetMsr(kMsrCounter1, q.FlushSaved[2]);
    (void)c.Ret(0);
}

// ---- Resources and the alias region -------------------------------------------------------------------

PUCHAR TakePool(ULONG bytes) {
    auto* p = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, kPoolTag));
    if (p != nullptr) std::memset(p, 0, bytes);
    return p;
}

void FreeResources() {
    CexOrdinaryQiState& q = Q();
    for (ULONG* guest : {&q.Block, &q.FlushTemplate, &q.TraceRing}) {
        if (*guest != 0) ExFreePoolWithTag(MmCeHostFromGuest(*guest), kPoolTag);
        *guest = 0;
    }
    q.Sled = q.SledPageTable = q.FlushSecondEntry = 0;
}

ULONG AlignUp(ULONG v, ULONG to) { return (v + to - 1) & ~(to - 1); }

NTSTATUS TakeResources() {
    CexOrdinaryQiState& q = Q();
    PUCHAR block = TakePool(kBlockBytes);
    PUCHAR flush = TakePool(kTemplateBytes);
    PUCHAR trace = TakePool(kPage);
    if (block == nullptr || flush == nullptr || trace == nullptr) {
        for (PUCHAR p : {block, flush, trace}) {
            if (p != nullptr) ExFreePoolWithTag(p, kPoolTag);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    q.Block = MmCeGuestAddress(block);
    q.Sled = AlignUp(q.Block, kSledBytes);
    q.SledPageTable = AlignUp(q.Sled + kSledBytes, kPage);
    PUCHAR sled = CexHost<UCHAR>(q.Sled);
    std::memset(sled, 0x90, kSledBytes);
    sled[kSledBytes - 1] = 0xC3;
    // The template's copy: its two entries and the HLT are host-bound or decoded where they lie;
    // the rest is NOP padding ending in RET.
    std::memset(flush, 0x90, kTemplateBytes);
    flush[kTemplateBytes - 1] = 0xC3;
    flush[kTemplateHalt] = 0xF4;
    q.FlushTemplate = MmCeGuestAddress(flush);
    q.FlushSecondEntry = q.FlushTemplate + kTemplateSecondEntry;
    q.TraceRing = MmCeGuestAddress(trace);
    q.TraceNext = 0;
    q.TraceCounters = 1;
    return STATUS_SUCCESS;
}

// The alias region in the system page directory: 256 page-table entries from 0xB8000000 naming
// the sled's last page, and 32 large entries from 0xB0000000 naming its 4 MB region. An entry
// that is present already stops in the debugger and is left as it was.
void BuildAlias() {
    CexOrdinaryQiState& q = Q();
    if (!CeGuestRuns()) return;
    auto* directory = static_cast<ULONG*>(MmCeHostFromPhysical(kSystemPageDirectory, kPage));
    const ULONG tablePhysical = q.SledPageTable - kSystemBase;
    const ULONG lastPage = q.Sled + kSledBytes - kPage - kSystemBase;
    auto* table = static_cast<ULONG*>(MmCeHostFromPhysical(tablePhysical, kPage));
    bool occupied = false;
    ULONG& tableEntry = directory[kAliasTableLinear >> 22];
    if ((tableEntry & 1) != 0) {
        occupied = true;
    } else {
        for (ULONG i = 0; i < kAliasTablePages; ++i) {
            if ((table[i] & 1) != 0) {
                occupied = true;
                continue;
            }
            table[i] = lastPage | kPdePresentWritable;
        }
        tableEntry = tablePhysical | kPdePresentWritable;
    }
    for (ULONG i = 0; i < kAliasLargePages; ++i) {
        ULONG& entry = directory[(kAliasLargeLinear >> 22) + i];
        if ((entry & 1) != 0) {
            occupied = true;
            continue;
        }
        entry = ((q.Sled - kSystemBase) & kLargeMask) | kLargeEntry;
    }
    if (occupied) DebugBreak("\n\nVLXCEX: alias region entry already present\n\n");
    q.AliasBuilt = 1;
}

void QuantumExit(PUCHAR record);

// A quantum that took the knothole comes back here with the others held: they are started again,
// released, and the quantum ends as any other does (its processing waits for the next one).
void KnotholeResumed(cpu::Ia32& c) {
    CexOrdinaryQiState& q = Q();
    if (!CexResyncSecondReturn()) CexKnotholeRestoreProcessors();
    ++q.KnotholeQuanta;
    Release();
    CancelWatchdog();
    QuantumExit(q.Records[0]);
    (void)c.Iret();
}

NTSTATUS BindHandlers() {
    CexOrdinaryQiState& q = Q();
    if (!CeGuestRuns()) return STATUS_SUCCESS;
    q.KnotholeResumeGate = BindGateHook(kDriverName, kQuantumLevel, &KnotholeResumed);
    q.QuantumGate = BindGateRoutine(kDriverName, kQuantumLevel, &CexOrdinaryQuantumInterrupt);
    q.GatherGate = BindGateRoutine(kDriverName, kQuantumLevel, &CexOrdinaryGatherInterrupt);
    q.WakeGate = BindGateRoutine(kDriverName, kQuantumLevel, [](cpu::Ia32*) { CeApicWrite(kApicEoi, 0); });
    const ULONG first = BindCallRoutine(kDriverName, &FlushEntry);
    const ULONG second = BindCallRoutine(kDriverName, &FlushHaltEntry);
    const ULONG restore = BindCallRoutine(kDriverName, &FlushRestore);
    if (q.QuantumGate == 0 || q.GatherGate == 0 || q.WakeGate == 0 || first == 0 || second == 0 || restore == 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The template's entries and the restore after its HLT jump to the bound routines.
    PUCHAR t = CexHost<UCHAR>(q.FlushTemplate);
    auto jump = [&](ULONG at, ULONG to) {
        t[at] = 0xE9;
        wire::StoreU32(t + at + 1, to - (q.FlushTemplate + at + 5));
    };
    jump(0, first);
    jump(kTemplateSecondEntry, second);
    jump(kTemplateHalt + 1, restore);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CexOrdinaryQiInitialize(ULONG interval) {
    CexState& s = CexS();
    CexOrdinaryQiState& q = s.OrdinaryQi;
    interval &= kIntervalMask;
    if (interval == 0) interval = kDefaultInterval;
    q.Interval = interval;
    // The clock rate the kernel keeps in the processor region; before the guest runtime has laid
    // one out, the rate of the time-stamp counter.
    ULONG rate = CeGuestRuns() ? wire::LoadU32(static_cast<PUCHAR>(MmCeHostFromPhysical(kPcrPage + kPcrClockRate, 4))) : 0;
    if (rate == 0) {
        ULONGLONG frequency = 0;
        if (HalReadCeTimeStampCounter(nullptr, &frequency)) rate = static_cast<ULONG>(frequency);
    }
    q.ClockRate = rate;
    const ULONG divisor = interval >= 1000000 ? 1 : 1000000 / interval;
    q.CyclesPerQuantum = rate / divisor;
    q.CyclesPerTick = static_cast<ULONG>(static_cast<ULONGLONG>(rate) * s.TimeIncrement / 10000000);
    if (q.Initialized == 0) {
        const NTSTATUS taken = TakeResources();
        if (taken != STATUS_SUCCESS) return taken;
        const NTSTATUS bound = BindHandlers();
        if (bound != STATUS_SUCCESS) {
            FreeResources();
            return bound;
        }
        BuildAlias();
        q.Initialized = 1;
    }
    const PUCHAR block = HalVlxGetContextBlock();
    const ULONG processors = block != nullptr ? wire::LoadU32(block + platform::hal::kCtxProcessorMask) : 1;
    HalVlxCallProcessors(&CexOrdinaryQiSetupProcessor, 0, processors != 0 ? processors : 1);
    DbgPrint("VLXCEX: ordinary quanta every %u us, %u cycles per quantum\n", q.Interval, q.CyclesPerQuantum);
    return STATUS_SUCCESS;
}

void CexOrdinaryQiSetupProcessor(ULONG) {
    CexState& s = CexS();
    CexOrdinaryQiState& q = s.OrdinaryQi;
    const ULONG number = KeGetCurrentProcessorNumber();
    if (number < CEX_QI_PROCESSORS) q.RegionByte[number] = 1;
    if (q.QuantumGate != 0) {
        SetInterruptGate(kQuantumVector, q.QuantumGate);
        SetInterruptGate(kGatherVector, q.GatherGate);
        SetInterruptGate(kWakeVector, q.WakeGate);
    }
    if (number != 0) return;
    CeWriteMsr(kMsrDebugControl, 0);
    HalVlxSetPerformanceCounter(ReadTsc());
    CeWriteMsr(kMsrCounter1, 0);
    CeWriteMsr(kMsrSelect1, kCounter1Select);
    const PUCHAR block = HalVlxGetContextBlock();
    const ULONG mask = block != nullptr ? wire::LoadU32(block + platform::hal::kCtxProcessorMask) : 1;
    q.OtherMask = mask & ~1u & ((1u << CEX_QI_PROCESSORS) - 1);
    InterlockedExchange(&q.State, CEX_RV_IDLE);
    q.FirstQuantum = 1;
    q.PendingTicks = 0;
    CexArmCycleTimer();
    q.Running = 1;
    s.QuantumRunning = 1;
    // A processor halted in its idle loop counts nothing: its wake vector sends it round the
    // loop again, where the idle routine spends its time on the armed timer.
    if (q.WakeGate != 0) SendProcessorInterrupt(0, kWakeVector);
}

void CexArmCycleTimer() {
    const ULONG cycles = Q().CyclesPerQuantum;
    CeWriteMsr(kMsrCounter0, static_cast<ULONGLONG>(-static_cast<LONGLONG>(cycles)));
    CeWriteMsr(kMsrSelect0, kTimerArmed);
    CeApicWrite(kApicPerfEntry, kCounterEntry);
}

void CexStopCycleTimer() {
    CeWriteMsr(kMsrSelect0, kTimerStopping);
    CeWriteMsr(kMsrCounter0, 0);
    CeWriteMsr(kMsrSelect0, kTimerCounting);
}

void CexOrdinaryQiStop() {
    CexState& s = CexS();
    CexOrdinaryQiState& q = s.OrdinaryQi;
    if (q.Running == 0) return;
    q.Running = 0;
    s.QuantumRunning = 0;
    if (KeGetCurrentProcessorNumber() == 0) CexStopCycleTimer();
}

void CexOrdinaryQuantumInterrupt(cpu::Ia32* interrupted) {
    CexState& s = CexS();
    CexOrdinaryQiState& q = s.OrdinaryQi;
    PUCHAR record = q.Records[0];
    // Step 1: the entry's time, time stamp and counters.
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    wire::StoreU32(record + kRecSystemTime, static_cast<ULONG>(now.QuadPart));
    wire::StoreU32(record + kRecSystemTime + 4, static_cast<ULONG>(static_cast<ULONGLONG>(now.QuadPart) >> 32));
    wire::StoreU32(record + kRecTscEntry, Low(ReadTsc()));
    Mix();
    wire::StoreU32(record + kRecMixEntry, q.MixingWord);
    wire::StoreU32(record + kRecCountersEntry, Low(CeReadMsr(kMsrCounter0)));
    wire::StoreU32(record + kRecCountersEntry + 4, Low(CeReadMsr(kMsrCounter1)));
    Trace(kQuantumVector, false);
    // Step 2.
    ++q.Quanta;
    ++s.QuantumRuns;
    if (q.State != CEX_RV_DRAIN_WAIT) CexStopCycleTimer();
    if (q.Running != 0 && s.Stopping == 0) {
        if (q.TimeoutMask != 0) {
            // Step 3: a processor has not come back from a gather that timed out.
            CountFailure();
            InterlockedExchange(&q.State, CEX_RV_IDLE);
        } else {
            StartWatchdog();
            (void)Work(interrupted);
            CancelWatchdog();
        }
    }
    QuantumExit(record);
}

namespace {
// Step 9: one pending clock tick, the timer again, the exit's time stamp and counters.
void QuantumExit(PUCHAR record) {
    CexOrdinaryQiState& q = Q();
    if (q.PendingTicks != 0) {
        CeApicWrite(kApicIcr, kSelfClockTick);
        --q.PendingTicks;
        ++q.TicksDelivered;
    }
    if (q.Running != 0 && q.State != CEX_RV_DRAIN_WAIT) CexArmCycleTimer();
    wire::StoreU32(record + kRecTscExit, Low(ReadTsc()));
    Mix();
    wire::StoreU32(record + kRecMixExit, q.MixingWord);
    wire::StoreU32(record + kRecCountersExit, Low(CeReadMsr(kMsrCounter0)));
    wire::StoreU32(record + kRecCountersExit + 4, Low(CeReadMsr(kMsrCounter1)));
    Trace(kQuantumVector, true);
    CeApicWrite(kApicEoi, 0);
}
}  // namespace

void CexOrdinaryGatherInterrupt(cpu::Ia32* interrupted) {
    CexOrdinaryQiState& q = Q();
    const ULONG number = KeGetCurrentProcessorNumber();
    if (number == 0 || number >= CEX_QI_PROCESSORS) return;
    const ULONG bit = Bit(number);
    RecordContext(q.Records[number], interrupted);
    CeApicWrite(kApicTpr, 0xD2);
    InterlockedAnd(&q.AckMask, ~static_cast<LONG>(bit));
    while (q.State == CEX_RV_GATHERING) KeStallExecutionProcessor(1);
    if ((q.TimeoutMask & bit) != 0) {
        // Too late for that quantum: processor 0 went on without it.
        InterlockedAnd(&q.TimeoutMask, ~static_cast<LONG>(bit));
        return;
    }
    StartWatchdog();
    q.RegionByte[number] = 3;
    const LONG woken = q.WakeCount[number];
    InterlockedAnd(&q.HaltedMask, ~static_cast<LONG>(bit));
    while (q.WakeCount[number] == woken) KeStallExecutionProcessor(kHaltStepUs);
    // The time stamp is left as it runs (the record holds no value of this processor's to load).
    q.RegionByte[number] = 1;
    InterlockedAnd(&q.ReleaseMask, ~static_cast<LONG>(bit));
    CancelWatchdog();
}

// The alias region written again over what is there: its entries are the transport's own.
void CexOrdinaryQiRebuildAlias() {
    CexOrdinaryQiState& q = Q();
    if (q.AliasBuilt == 0 || !CeGuestRuns()) return;
    auto* directory = static_cast<ULONG*>(MmCeHostFromPhysical(kSystemPageDirectory, kPage));
    const ULONG tablePhysical = q.SledPageTable - kSystemBase;
    const ULONG lastPage = q.Sled + kSledBytes - kPage - kSystemBase;
    auto* table = static_cast<ULONG*>(MmCeHostFromPhysical(tablePhysical, kPage));
    for (ULONG i = 0; i < kAliasTablePages; ++i) table[i] = lastPage | kPdePresentWritable;
    directory[kAliasTableLinear >> 22] = tablePhysical | kPdePresentWritable;
    for (ULONG i = 0; i < kAliasLargePages; ++i) {
        directory[(kAliasLargeLinear >> 22) + i] = ((q.Sled - kSystemBase) & kLargeMask) | kLargeEntry;
    }
}

// The cache flush: the template's first entry, called on processor 0.
void CexOrdinaryQiCacheAids() {
    CexOrdinaryQiState& q = Q();
    cpu::Ia32* c = CeProcessorContext();
    if (q.FlushTemplate == 0 || c == nullptr) return;
    // The template returns to the RET at its end, where the call stops.
    (void)c->CallGuest(q.FlushTemplate, {}, q.FlushTemplate + kTemplateBytes - 1, 1000);
}

void CexQuantumDrained() {
    CexOrdinaryQiState& q = Q();
    const LONG before = InterlockedExchangeAdd(&q.DrainCounter, 1);
    if (before == CEX_DRAIN_WAITING && q.Running != 0) {
        ++q.DrainRaises;
        SendProcessorInterrupt(0, kQuantumVector);
    }
}
