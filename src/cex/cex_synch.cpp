// The resynchronisation of a joining CE: on the running CE a table of states answers the IOPs'
// synchronisation messages from inside a quantum, copies the CE's memory to the joining CE over the
// resynchronisation port (the copy engine, cex_synchcopy.cpp), and restarts through the knothole;
// after the restart both CEs run the table's last states alike. The IOPs move the run on with
// go-aheads (10, 11, 14) and end it with an abort (15), taken at the next state boundary.
//
// The run's progress is plain values in the transport's State, so that the joining CE, which
// takes the running CE's software state at the knothole, goes on from it as the running CE does.
#include <cstring>

#include "include/ce_control.h"
#include "include/status.h"
#include "include/wire.h"
#include "platform/cpu/ia32.h"
#include "platform/hal/hal.h"
#include "platform/hal/vlxhal.h"
#include "platform/hal/vlxhal_state.h"
#include "platform/nt/ce_intrinsics.h"
#include "platform/nt/dbg.h"
#include "platform/nt/ex.h"
#include "platform/nt/guest_runtime.h"
#include "platform/nt/kernel_state.h"
#include "platform/nt/mm.h"
#include "platform/zic/card.h"
#include "src/cex/cex.h"
#include "src/cex/cex_fist.h"
#include "src/cex/cex_ils.h"
#include "src/cex/cex_qiarm.h"
#include "src/cex/cex_qihooks.h"
#include "src/cex/cex_state.h"

namespace {

constexpr const char* kFile = "cexsynch.c";
constexpr USHORT kCompletionLine = 1304;
constexpr USHORT kNeverReachedLine = 3836;
constexpr ULONG kFrameHeader = 4 + PacketHeader::kSize;
constexpr ULONG kStartBytes = 28;        // 50: u32 sub-code, u64 system time, u64 local time
constexpr ULONG kRefusedBytes = 20;      // 53: three status words
constexpr ULONG kIdentityData = 4 + 256; // 51: u32 PCI slot, 256 bytes of configuration space
constexpr ULONG kRestartBytes = 16;      // 12: u32 0, u16 segment, u16 offset
constexpr ULONG kPlainBytes = 8;         // 13, 16
constexpr ULONG kSubCodeStart = 8;
constexpr ULONG kSubCodeFailed = 15;
constexpr ULONG kRunMode = 3, kEndMode = 4;
constexpr ULONG kFeatureHaltedWait = 0x20000000;
constexpr ULONG kLostCommunication = 0x800000;
constexpr ULONG kDebugBreakBeforeReset = 1u << 30;
constexpr ULONG kDebugChecksum = 1u << 27;
constexpr ULONG kDebugBreakAtEnd = 1u << 26;
constexpr ULONG kPostKnotholeBreakpoint = 23;
// A wait polls every 20 us; it sends a progress message every second, and gives up after two
// minutes without its go-ahead (the IOPs' own timers, and their abort, are far shorter).
constexpr ULONG kPollUs = 20;
constexpr ULONG kProgressMs = 1000;
constexpr ULONG kWaitBoundMs = 120'000;
constexpr ULONG kChecksumBytes = 8192 * 4;

constexpr UCHAR kStartCodes[] = {19, 15, 10, 22, 31, 0};
constexpr UCHAR kLongCodes[] = {19, 15, 47, 22, 31, 0};
constexpr UCHAR kRestartCodes[] = {19, 15, 11, 22, 31, 0};
constexpr UCHAR kCompleteCodes[] = {19, 15, 47, 14, 22, 31, 0};

CexResyncState& Y() { return CexS().Resync; }

PUCHAR Body() { return CexHost<UCHAR>(CexS().MessageBuffers[0]) + kFrameHeader; }

// The selector of a port for a priority message: the port itself, or both when it is neither.
ULONG SelectorOf(ULONG port) { return port == 1 || port == 2 ? port : 8; }
ULONG PortBit(ULONG port) { return port == 1 || port == 2 ? 1u << (port - 1) : 3u; }

bool Flag(ULONG bit) { return (CexS().WorkFlags & static_cast<LONG>(bit)) != 0; }
void SetFlags(ULONG bits) { InterlockedOr(&CexS().WorkFlags, static_cast<LONG>(bits)); }
void ClearFlags(ULONG bits) { InterlockedAnd(&CexS().WorkFlags, ~static_cast<LONG>(bits)); }
bool Aborted() { return Flag(CEX_WORK_SYNCH_CANCEL); }

void Send(ULONG code, ULONG bytes) { CexSendCeControlMessage(code, SelectorOf(Y().Port), bytes); }

// Message 50 with its sub-code; the start report carries the system and local times.
void SendReport(ULONG subCode, ULONG port, bool times) {
    PUCHAR body = Body();
    wire::StoreU32(body + 8, subCode);
    if (times) {
        LARGE_INTEGER system, local;
        KeQuerySystemTime(&system);
        ExSystemTimeToLocalTime(&system, &local);
        wire::StoreU64(body + 12, static_cast<std::uint64_t>(system.QuadPart));
        wire::StoreU64(body + 20, static_cast<std::uint64_t>(local.QuadPart));
    }
    CexSendCeControlMessage(CE_CONTROL_SYNCH_READY, SelectorOf(port), kStartBytes);
}

void Progress() { Send(CE_CONTROL_SYNCH_PROGRESS, kPlainBytes); }

// Waits for the next priority message and processes it, with a progress message every second. In
// lockstep the card hands one over only by pre-empting the quantum's open exchange, which adapter
// mode 3 keeps from completing; any status but these and "not yet" is fatal.
void WaitForMessage() {
    CexState& s = CexS();
    CexResyncState& y = Y();
    ZIC_ADAPTER* a = &CexAdapter();
    const LONG before = s.Packet[CEXP_rcvHighPriorityMsgs];
    ULONG sinceProgressUs = 0;
    for (;;) {
        if (s.Lockstep && s.Ils.ExchangeOpen == CEX_ILS_EXCHANGE_STARTED) {
            const NTSTATUS st = ZicApiCompleteMetacontrolExchange(a);
            if (st == STATUS_ZICAPI_EXCHANGE_PREEMPTED) {
                CexProcessPriorityMessage();
                return;
            }
            if (st == STATUS_ZICAPI_EXCHANGE_DONE) {
                // The quantum's exchange had completed on the card before the run began (a gated
                // card shows it complete once its host has read the cut's priority messages, the
                // request among them): its cut is in the receive queues and its counts in the
                // control area, and both stay there for the quantum DPC that the run ends in
                // (on both CEs after a restart; the card posts that cut again when state 12 sets
                // the queues up anew). No other exchange is started: its completion
                // would replace the queues before that DPC scanned them, and what the cut
                // delivered would be lost. In mode 3 priority messages reach the host as they
                // arrive, and the run polls for them.
                ++y.ExchangesTaken;
                s.Ils.ExchangeOpen = CEX_ILS_EXCHANGE_COMPLETED;
            } else if (st != STATUS_ZICAPI_OTHER_BITS) {
                CexInternalErrorAtHighIrql(kCompletionLine, kFile, static_cast<ULONG>(st), 0, 0);
            }
        } else {
            CexProcessPriorityMessage();
            if (s.Packet[CEXP_rcvHighPriorityMsgs] != before) return;
        }
        KeStallExecutionProcessor(kPollUs);
        sinceProgressUs += kPollUs;
        if (sinceProgressUs >= kProgressMs * 1000) {
            sinceProgressUs = 0;
            ++y.WaitedSeconds;
            Progress();
            if (y.WaitedSeconds * kProgressMs >= kWaitBoundMs) {
                // No IOP moved the run on for two minutes: it ends as an abort from the run's port.
                DbgPrint("VLXCEX: resynchronization: no go-ahead in %u seconds, abandoned\n", kWaitBoundMs / 1000);
                s.SynchCancelPort = y.Port;
                SetFlags(CEX_WORK_SYNCH_CANCEL);
                return;
            }
        }
    }
}

// The transport's send that the run took off the card goes back on it, held by the freeze as
// before: before the knothole, so that the card's host side that the joining CE takes over
// carries it and both CEs' cards send it once the IOPs release the links; or when the run ends
// early, so that the CE goes on as it was.
void PutBackSend() {
    CexResyncState& y = Y();
    if (y.SendTakenBack == 0) return;
    y.SendTakenBack = 0;
    CexRestartSendDma();
}

// ---- The states ------------------------------------------------------------------------------------

void StartReport() { SendReport(kSubCodeStart, Y().Port, true); }

// The platform module area stays the CE's own: kept in its pool copy across the copy and the
// restart, and written back after it.
void SavePlatformArea() { CexSavePlatformModuleArea(); }
void RestorePlatformArea() { CexRestorePlatformModuleArea(); }

void AdapterIdentity() {
    const CexState& s = CexS();
    PUCHAR data = CexPolledMessageData();
    if (data == nullptr) CexInternalErrorAtHighIrql(__LINE__, kFile, static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR), 0, 0);
    wire::StoreU32(data, s.PciSlot);
    std::memcpy(data + 4, s.PciConfig, sizeof s.PciConfig);
    const NTSTATUS st = CexSendPolledControlMessage(CE_CONTROL_SYNCH_ADAPTER_IDENTITY, PortBit(Y().Port), kIdentityData);
    if (st != STATUS_SUCCESS) CexZicMalfunctionAtHighIrql(__LINE__, kFile, static_cast<ULONG>(st), 0, 0);
}

// From the copy's start until every copy has completed, the interrupt service routine of an
// ordinary CE completes copies (its send interrupts are the copy's).
void ResetCopy() {
    CexCopyReset();
    CexS().ResyncTransferRunning = 1;
}

// The copy sets the repeat flag at its first chunk and clears it at the final one: the flag
// goes in as the state holds it.
void CopyChunk() {
    BOOLEAN repeat = Y().Repeat != 0 ? TRUE : FALSE;
    CexCopyChunk(&repeat);
    Y().Repeat = repeat ? CEX_RESYNC_REPEAT : 0;
}

void WaitForCopies() {
    CexCopyWaitAll();
    CexS().ResyncTransferRunning = 0;
}

void PlatformErrors() {
    if (!CexS().Lockstep) return;
    CexIlsResetErrorInterval();
    CexIlsPollPlatformErrors();
}

void RestartEntryReport() {
    PutBackSend();
    const CexKnotholeState& k = CexS().Knothole;
    PUCHAR body = Body();
    wire::StoreU32(body + 8, 0);
    wire::StoreU16(body + 12, k.RestartSegment);
    wire::StoreU16(body + 14, k.RestartOffset);
    Send(CE_CONTROL_SYNCH_DONE, kRestartBytes);
}

[[noreturn]] void NeverReached() {
    CexInternalErrorAtHighIrql(kNeverReachedLine, kFile, static_cast<ULONG>(STATUS_VLX_CEX_KNOTHOLE_RETURNED), 0, 0);
}

void SlaveDebugPort() { HalVlxInitSlaveDebugPort(); }

void ReinitializeApic() {
    if (!CexS().Lockstep) return;
    CexQiReinitializeApic();
    (void)ZicApiDisableFeatures(&CexAdapter(), kFeatureHaltedWait);
}

// The adapter as the running CE's stood at the run's start; its interrupts outside the kept mask
// disabled and, except in dual-processor lockstep (processor 1 enables them when released), the
// kept mask enabled.
void RestoreAdapterInterrupts() {
    const CexState& s = CexS();
    ZIC_ADAPTER* a = &CexAdapter();
    ZicApiDisableInterrupts(a, ~Y().KeptMask);
    if (s.Mode != CEX_MODE_DUAL_LOCKSTEP) ZicApiEnableInterrupts(a, Y().KeptMask);
}

void RestoreAdapter() {
    CexState& s = CexS();
    if (s.Params.BreakpointControl & (1u << kPostKnotholeBreakpoint)) {
        DbgPrint("VLXCEX: Executing post-knothole breakpoint...\n");
        DbgBreakPoint();
    }
    // The copy's window at linear 0x400000 is left as it stood by every look of the copy: nothing
    // of it is to be restored.
    ZIC_ADAPTER* a = &CexAdapter();
    if (ZicApiRestoreAdapterState(a) != STATUS_SUCCESS) {
        ZicApiDisableInterrupts(a, kLostCommunication);
        if (s.Params.Debug & kDebugBreakBeforeReset) DbgBreakPoint();
        KeStallExecutionProcessor(30000);
        HalReturnToFirmware(HalRestartRoutine);
    }
    RestoreAdapterInterrupts();
}

void RestartedReport() { Send(CE_CONTROL_SYNCH_RESUMED, kPlainBytes); }

void Finish() {
    CexState& s = CexS();
    ClearFlags(CEX_WORK_RESYNC_RUNNING | CEX_WORK_SYNCH_NOTICE);
    s.ResyncRunning = 0;
    CexSetAcceptableCodes(CEX_CODES_OUTSIDE_QUANTUM);
    ++Y().Completions;
    if (s.Params.Debug & kDebugBreakAtEnd) DbgBreakPoint();
}

// The second return of the save: the restart is behind both CEs.
void AfterKnothole() {
    CexState& s = CexS();
    CexResyncState& y = Y();
    y.SecondReturn = 1;
    ++y.Restarts;
    ClearFlags(CEX_WORK_PROCESSORS_HELD | CEX_WORK_SYNCH_NOTICE);
    (void)ZicApiDisableFeatures(&CexAdapter(), kFeatureHaltedWait);
    (void)CexResyncRun(CEX_RESYNC_AFTER_KNOTHOLE);
    CexCopyReinitialize();
    if (s.Params.Debug & kDebugChecksum) {
        auto* sums = static_cast<PULONG>(ExAllocatePoolWithTag(NonPagedPool, kChecksumBytes, PoolTag("Cex_")));
        if (sums != nullptr) {
            CexMemoryChecksum(sums, kChecksumBytes, &y.Checksum);
            ExFreePoolWithTag(sums, PoolTag("Cex_"));
        }
        DbgBreakPoint();
    }
    ++y.Resynchronizations;
    s.QiEvents = 0;
    if (s.Lockstep) CexIlsResetQiRateMaximum();
}

}  // namespace

const CexResyncEntry ResyncStateTable[CEX_RESYNC_STATES + 1] = {
    {&StartReport, &CexResyncFailed, kStartCodes, CEX_RESYNC_WAIT},            // 0
    {&SavePlatformArea, &CexResyncFailed, kLongCodes, 0},                      // 1
    {&AdapterIdentity, &CexResyncFailed, kLongCodes, 0},                       // 2
    {&ResetCopy, &CexResyncFailed, kLongCodes, 0},                             // 3
    {&CopyChunk, &CexResyncFailed, kLongCodes, 0},                             // 4
    {&WaitForCopies, &CexResyncFailed, kLongCodes, 0},                         // 5
    {&PlatformErrors, &CexResyncFailed, kLongCodes, 0},                        // 6
    {&RestartEntryReport, &CexResyncFailed, kRestartCodes, CEX_RESYNC_WAIT},   // 7
    {&NeverReached, &CexResyncFailed, kLongCodes, 0},                          // 8
    {&SlaveDebugPort, &CexResyncFailed, kLongCodes, 0},                        // 9
    {&ReinitializeApic, &CexResyncFailed, kLongCodes, 0},                      // 10
    {&RestorePlatformArea, &CexResyncFailed, kLongCodes, 0},                   // 11
    {&RestoreAdapter, &CexResyncFailed, kLongCodes, 0},                        // 12
    {&RestartedReport, &CexResyncFailed, kCompleteCodes, CEX_RESYNC_WAIT},     // 13
    {&Finish, &CexResyncFailed, kLongCodes, CEX_RESYNC_LAST},                  // 14
    {nullptr, nullptr, nullptr, 0},
};

void CexResyncRefusalWords(const CexResyncRefusalInputs& in, ULONG words[3]) {
    for (ULONG i = 0; i < 3; ++i) words[i] = in.HalWords[i];
    if (in.Lockstep && in.PatchStatus != CEX_PATCH_NONE_PENDING) {
        // Bit 15 set: nothing is searched for any more, yet a patch is missing; clear: a search
        // is still under way, which may end in time.
        words[(in.PatchStatus & CEX_PATCH_NONE_PENDING) != 0 ? 0 : 1] |= 1u << 1;
    }
    if (!in.VideoStarted) words[0] |= 1u << 7;
    if (in.FaultInserted) words[2] |= 1u << 6;
    if (in.SendOnCard) words[2] |= CEX_RESYNC_RETRY_SEND_ON_CARD;
    if (in.Override) words[0] = 0;
}

bool CexResyncRunning() { return (CexS().WorkFlags & static_cast<LONG>(CEX_WORK_RESYNC_RUNNING)) != 0; }

void CexResynchronize() {
    CexState& s = CexS();
    CexResyncState& y = Y();
    ZIC_ADAPTER* a = &CexAdapter();
    // 1-2: the refusal.
    ClearFlags(CEX_WORK_SYNCH_REQUEST);
    ++y.Requests;
    y.Port = s.SynchRequestPort;
    CexResyncRefusalInputs in{};
    // A transport under test without the product HAL has no status words to read.
    if (sim::Machine* m = sim::CurrentMachine(); m != nullptr && platform::hal::OperatingSystemRuns(*m)) HalVlxSynchStatus(in.HalWords);
    in.Lockstep = s.Lockstep;
    in.PatchStatus = s.Lockstep ? CexQiPatchStatus() : CEX_PATCH_NONE_PENDING;
    in.VideoStarted = s.VideoRedirectionStarted != 0;
    in.FaultInserted = CexFistFires(CEX_FIST_RESYNC_REFUSED);
    in.Override = s.Params.SynchOverride != 0;
    CexResyncRefusalWords(in, y.Words);
    // A send on the card that the IOPs' freeze (asked for before the request) holds would keep the
    // run's polled send and the copy from ever starting. Under a steady stream of sends each new
    // freeze holds the next one, so that asking the IOPs to retry would never end: the card gives
    // the send back, and it goes on the card again, as it stood, once the copy is over (or the
    // run ends early), held by the freeze until the IOPs release the links. Only a send of which
    // a message has already left (it cannot be started again) makes the IOPs retry: they release
    // the freeze, which lets it end, before they ask again.
    y.SendTakenBack = 0;
    if ((y.Words[0] | y.Words[1] | y.Words[2]) == 0 && s.SendDmaBusy != 0 && !ZicApiTestCondition(a, ZIC_COND_SEND_COMPLETE)) {
        if (ZicApiWithdrawSendDma(a)) {
            y.SendTakenBack = 1;
            ++y.SendsTakenBack;
        } else {
            in.SendOnCard = TRUE;
            CexResyncRefusalWords(in, y.Words);
        }
    }
    if ((y.Words[0] | y.Words[1] | y.Words[2]) != 0) {
        PUCHAR body = Body();
        for (ULONG i = 0; i < 3; ++i) wire::StoreU32(body + 8 + 4 * i, y.Words[i]);
        Send(CE_CONTROL_SYNCH_REFUSED, kRefusedBytes);
        ++y.Refusals;
        return;
    }
    // 3: the run.
    ++y.Runs;
    SetFlags(CEX_WORK_RESYNC_RUNNING | CEX_WORK_PROCESSORS_HELD);
    ClearFlags(CEX_WORK_SYNCH_NOTICE | CEX_WORK_SYNCH_CANCEL);
    s.ResyncRunning = 1;
    y.SecondReturn = 0;
    y.Repeat = 0;
    y.WaitedSeconds = 0;
    CexCopyTakeRelayPorts();
    (void)ZicApiSetAdapterMode(a, kRunMode);
    if (s.Mode == CEX_MODE_DUAL_LOCKSTEP) {
        // Processor 1 holds still through the run; the quantum after it releases it.
        CexParkP1(CEX_PARK_RESYNC);
        SetFlags(CEX_WORK_P1_PARKED);
        y.KeptMask = s.P1.SavedInterruptMask;
    } else {
        y.KeptMask = ZicApiGetInterruptMask(a);
    }
    (void)ZicApiSaveAdapterState(a);
    // 4: the knothole's save. Its second return comes back here when the restart took the return
    // path at once on this processor (single-processor lockstep), with the processor as the save
    // left it; after a restart through the trampoline it comes to the resume gate.
    cpu::Ia32* c = platform::guest::CeProcessorContext();
    const ULONG eip = c != nullptr ? c->Eip() : 0;
    const ULONG restarts = s.Knothole.Restarts;
    y.ResumeGate = s.Lockstep ? s.LockstepQi.KnotholeResumeTask : s.OrdinaryQi.KnotholeResumeGate;
    const ULONG first = CexKnotholeSave(0, y.ResumeGate != 0 ? y.ResumeGate : eip);
    if (first == 0) {
        SetFlags(CEX_WORK_CLEAR_QI_STACK);
        try {
            (void)CexResyncRun(0);
        } catch (const cpu::ProcessorStateReplaced&) {
            // With a resume gate the restart leaves this quantum's processing here and finishes it
            // from the gate, where the joining CE comes back too; only a save without one (a
            // transport with no quantum task) goes on in place.
            if (c == nullptr || s.Knothole.Restarts == restarts || s.Knothole.Route != CEX_KNOTHOLE_ROUTE_IMMEDIATE ||
                y.ResumeGate != 0) {
                throw;
            }
            c->SetEip(eip);
            AfterKnothole();
        }
    } else {
        // No save to come back to (the knothole is not installed): the run cannot restart the
        // CEs and ends at once.
        SetFlags(CEX_WORK_SYNCH_CANCEL);
        s.SynchCancelPort = y.Port;
        CexResyncFailed();
    }
    // 5.
    (void)ZicApiSetAdapterMode(a, kEndMode);
    y.LastState = y.State;
    y.State = CEX_RESYNC_IDLE;
}

BOOLEAN CexResyncRun(ULONG first) {
    CexResyncState& y = Y();
    for (ULONG n = first; n < CEX_RESYNC_STATES;) {
        const CexResyncEntry& e = ResyncStateTable[n];
        y.State = n;
        if (Aborted()) {
            e.Failure();
            return FALSE;
        }
        ++y.HandlerRuns[n];
        y.Repeat = 0;
        e.Handler();
        while (y.Repeat != 0 && !Aborted()) {
            ++y.HandlerRuns[n];
            e.Handler();
        }
        if (e.Flags & CEX_RESYNC_LAST) {
            if (Aborted()) {
                e.Failure();
                return FALSE;
            }
            return TRUE;
        }
        CexSetAcceptableCodes(e.Codes);
        if ((e.Flags & CEX_RESYNC_WAIT) == 0) {
            (void)CexResyncProcessPriorityMessage();
            ++n;
            continue;
        }
        // A waiting state waits again, without sending its message again, until its go-ahead:
        // a second 50, 12 or 13 would end the IOPs' run.
        y.WaitedSeconds = 0;
        for (;;) {
            WaitForMessage();
            if (Aborted()) break;
            if (Flag(CEX_WORK_SYNCH_NOTICE)) {
                ClearFlags(CEX_WORK_SYNCH_NOTICE);
                ++n;
                break;
            }
            ++y.Unaccepted;
        }
    }
    return TRUE;
}

void CexResyncFailed() {
    CexState& s = CexS();
    CexResyncState& y = Y();
    ClearFlags(CEX_WORK_SYNCH_CANCEL | CEX_WORK_RESYNC_RUNNING | CEX_WORK_SYNCH_NOTICE);
    s.ResyncRunning = 0;
    CexSetAcceptableCodes(CEX_CODES_IN_QUANTUM);
    CexCopyWaitAll();
    s.ResyncTransferRunning = 0;
    PutBackSend();
    ++y.Aborts;
    // Only the sub-code is written: the time fields hold what the buffer last held. A run ended by
    // the removal of the IOP it answers has no abort port and reports to nobody.
    if (s.SynchCancelPort != 0) SendReport(kSubCodeFailed, s.SynchCancelPort, false);
    if (Flag(CEX_WORK_PROCESSORS_HELD) && s.Mode != CEX_MODE_SINGLE_LOCKSTEP) CexKnotholeRestoreProcessors();
    RestoreAdapterInterrupts();
    ClearFlags(CEX_WORK_PROCESSORS_HELD);
}

bool CexResyncAwaitsSecondReturn() { return CexResyncRunning() && Y().SecondReturn == 0; }

BOOLEAN CexResyncSecondReturn() {
    if (!CexResyncRunning() || Y().SecondReturn != 0) return FALSE;
    if (CexS().Mode != CEX_MODE_SINGLE_LOCKSTEP) CexKnotholeRestoreProcessors();
    AfterKnothole();
    (void)ZicApiSetAdapterMode(&CexAdapter(), kEndMode);
    Y().LastState = Y().State;
    Y().State = CEX_RESYNC_IDLE;
    return TRUE;
}

// A joining CE, its software state installed from the running CE's, finds its card as the running
// CE's card stood then: the state carried the card's host side (the send under way and
// held by the freeze, receive windows and queues, what is held for the next cut, the exchange's
// words, port states, features and mask) and the adapter context without its host addresses. So
// nothing is written to the card here: only the driver's hold on it (its memory mapping, the
// working block and queue memory as this CE's addresses, the interrupt connection) is made
// again. The State is the running CE's and is left as it is.
NTSTATUS CexTakeOverAdapterAfterJoin() {
    CexState& s = CexS();
    ZIC_ADAPTER* a = &CexAdapter();
    PHYSICAL_ADDRESS start;
    start.QuadPart = s.MemoryPhysical;
    PVOID mapped = MmMapIoSpace(start, s.MemoryLength, MmNonCached);
    if (mapped == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    CexDriver().mappedMemory() = static_cast<PUCHAR>(mapped);
    PUCHAR work = CexHost<UCHAR>(s.SaveArea);
    PVOID queue1 = MmCeHostFromGuest(s.ReceiveQueues[0], CEX_RECEIVE_QUEUE_BYTES);
    PVOID queue2 = MmCeHostFromGuest(s.ReceiveQueues[1], CEX_RECEIVE_QUEUE_BYTES);
    if (work == nullptr || queue1 == nullptr || queue2 == nullptr) return STATUS_INVALID_DEVICE_STATE;
    a->Role = ZIC_ROLE_CE;
    a->IoBase = s.IoBase;
    a->Memory = static_cast<PUCHAR>(mapped);
    a->SaveArea = work;
    a->QueueMemory.Queue1 = queue1;
    a->QueueMemory.Queue2 = queue2;
    a->Queues[0].Address = static_cast<PUCHAR>(queue1);
    a->Queues[1].Address = static_cast<PUCHAR>(queue2);
    a->Translate = &CexTranslateRoutine;
    a->TranslateContext = nullptr;
    // The interrupt connection came with the snapshot: the driver's hold on it is found again.
    if (sim::Machine* m = sim::CurrentMachine()) {
        if (const auto* kernel = m->FindAttachment<platform::kernel::KernelState>()) {
            const auto it = kernel->interrupts.find(s.InterruptVector);
            if (it != kernel->interrupts.end()) {
                for (PKINTERRUPT i : it->second) {
                    if (i->ServiceRoutine == &CexZicIsr) CexDriver().interrupt() = i;
                }
            }
        }
    }
    s.AdapterUp = 1;
    return STATUS_SUCCESS;
}
