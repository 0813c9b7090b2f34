// The synchronisation of a joining CE by snapshot, until the resynchronisation's memory copy and
// knothole exist: the running CE answers the IOPs' synchronisation messages as the
// resynchronisation's table does, from the quantum processing that delivers each, copies no
// memory, and at the go-ahead to restart asks for its own snapshot at its next aligned boundary,
// from which the joining CE is started. Both CEs then go on from that boundary alike: each sends
// message 13 at its next quantum, and code 14, delivered to both at one exchange, ends the run.
//
// The run's progress lives in the transport's State, so the snapshot carries it to the joining CE.
#include <cstring>

#include "include/ce_control.h"
#include "include/wire.h"
#include "platform/cpu/ce_processor.h"
#include "platform/hal/vlxhal.h"
#include "platform/hal/vlxhal_state.h"
#include "platform/nt/ex.h"
#include "platform/nt/kernel_state.h"
#include "platform/nt/mm.h"
#include "platform/zic/card.h"
#include "src/cex/cex.h"
#include "src/cex/cex_fist.h"
#include "src/cex/cex_qihooks.h"
#include "src/cex/cex_state.h"

namespace {

constexpr ULONG kReadyBytes = 28;      // 50: u32 sub-code, u64 system time, u64 local time
constexpr ULONG kRefusedBytes = 20;    // 53: three status words
constexpr ULONG kIdentityBytes = 8 + 4 + 256;  // 51: u32 PCI slot, 256 bytes of configuration space
constexpr ULONG kDoneBytes = 16;       // 12: u32 0, u16 segment, u16 offset
constexpr ULONG kPlainBytes = 8;       // 16, 13
constexpr ULONG kSubCodeStart = 8;
constexpr ULONG kSubCodeFailed = 15;
constexpr ULONG kPortDisabled = 0, kPortActive = 1;
constexpr ULONG kFrameHeader = 4 + PacketHeader::kSize;

// The codes each step takes while it waits, beside the quantum's list.
constexpr UCHAR kWaitForStart[] = {19, 15, 10, 22, 31, 0};
constexpr UCHAR kWaitForResume[] = {19, 15, 11, 22, 31, 0};
constexpr UCHAR kWaitForComplete[] = {19, 15, 47, 14, 22, 31, 0};

CexSnapshotSynchState& Run() { return CexS().SnapshotSynch; }

PUCHAR Body() { return CexHost<UCHAR>(CexS().MessageBuffers[0]) + kFrameHeader; }

ULONG PortOf(ULONG port) { return port == 1 || port == 2 ? port : 8; }

void Send(ULONG code, ULONG bytes) { CexSendCeControlMessage(code, PortOf(Run().Port), bytes); }

void SendTimes(ULONG subCode, ULONG port) {
    PUCHAR body = Body();
    LARGE_INTEGER system, local;
    KeQuerySystemTime(&system);
    ExSystemTimeToLocalTime(&system, &local);
    wire::StoreU32(body + 8, subCode);
    wire::StoreU64(body + 12, static_cast<std::uint64_t>(system.QuadPart));
    wire::StoreU64(body + 20, static_cast<std::uint64_t>(local.QuadPart));
    CexSendCeControlMessage(CE_CONTROL_SYNCH_READY, PortOf(port), kReadyBytes);
}

void End() {
    Run().Step = CEX_SNAPSYNCH_IDLE;
    Run().Notice = 0;
    Run().SnapshotAsked = 0;
}

// The snapshot is asked for at the next aligned boundary after this quantum's processing, also
// with a send on the card that the IOPs' freeze holds there (the snapshot carries the card's host
// side, the held send with it); no send starts until that boundary has passed.
void AskForSnapshot() {
    CexState& s = CexS();
    CexSnapshotSynchState& y = s.SnapshotSynch;
    if (y.SnapshotAsked != 0) return;
    y.Sequence = s.QiSequence + (s.Ils.InQuantum != 0 ? 1 : 0);
    y.SnapshotAsked = 1;
    ++y.Snapshots;
    (void)cpu::SnapshotAtNextEntry(y.Sequence);
}

// Code 8: the HAL's synchronisation status words decide; a CE that is not in lockstep has no twin
// to be copied into and refuses hard.
void Request() {
    CexState& s = CexS();
    CexSnapshotSynchState& y = s.SnapshotSynch;
    ++CexSeams().resynchronize;
    y.Port = s.SynchRequestPort;
    ULONG words[3] = {0, 0, 0};
    if (!s.Lockstep) {
        words[0] = 1;
    } else {
        // The resynchronisation's own refusal.
        CexResyncRefusalInputs in{};
        // A transport under test without the product HAL has no status words to read.
        if (sim::Machine* m = sim::CurrentMachine(); m != nullptr && platform::hal::OperatingSystemRuns(*m)) HalVlxSynchStatus(in.HalWords);
        in.Lockstep = TRUE;
        in.PatchStatus = CexQiPatchStatus();
        in.VideoStarted = s.VideoRedirectionStarted != 0;
        in.FaultInserted = CexFistFires(CEX_FIST_RESYNC_REFUSED);
        in.Override = s.Params.SynchOverride != 0;
        CexResyncRefusalWords(in, words);
    }
    if ((words[0] | words[1] | words[2]) != 0) {
        PUCHAR body = Body();
        for (ULONG i = 0; i < 3; ++i) wire::StoreU32(body + 8 + 4 * i, words[i]);
        Send(CE_CONTROL_SYNCH_REFUSED, kRefusedBytes);
        ++y.Refusals;
        End();
        return;
    }
    SendTimes(kSubCodeStart, y.Port);
    y.Step = CEX_SNAPSYNCH_READY;
    ++y.Runs;
}

// Code 10: the copy's messages, with nothing copied (the snapshot carries the memory): the
// adapter's identity, one progress and the restart entry.
void Start() {
    CexState& s = CexS();
    PUCHAR body = Body();
    wire::StoreU32(body + 8, s.PciSlot);
    std::memcpy(body + 12, s.PciConfig, sizeof s.PciConfig);
    Send(CE_CONTROL_SYNCH_ADAPTER_IDENTITY, kIdentityBytes);
    Send(CE_CONTROL_SYNCH_PROGRESS, kPlainBytes);
    body = Body();
    wire::StoreU32(body + 8, 0);
    wire::StoreU16(body + 12, CEX_SNAPSYNCH_RESTART_SEGMENT);
    wire::StoreU16(body + 14, CEX_SNAPSYNCH_RESTART_OFFSET);
    Send(CE_CONTROL_SYNCH_DONE, kDoneBytes);
    Run().Step = CEX_SNAPSYNCH_DONE_SENT;
}

// Code 11: the adapter's state is saved and the snapshot asked for; message 13 is due at the
// quantum after its boundary, on both CEs.
void Resume() {
    CexState& s = CexS();
    CexSnapshotSynchState& y = s.SnapshotSynch;
    (void)ZicApiSaveAdapterState(&CexAdapter());
    y.Step = CEX_SNAPSYNCH_STARTED;
    y.SnapshotAsked = 0;
    AskForSnapshot();
}

// Code 15, or the loss of the IOP the run answers (no cancel port then, and no report).
void Cancel() {
    CexState& s = CexS();
    ++s.SnapshotSynch.Cancels;
    if (s.SynchCancelPort != 0) {
        // The failure report's time fields are whatever the buffer last held; only its sub-code counts.
        wire::StoreU32(Body() + 8, kSubCodeFailed);
        CexSendCeControlMessage(CE_CONTROL_SYNCH_READY, PortOf(s.SynchCancelPort), kReadyBytes);
    }
    End();
}

}  // namespace

bool CexSnapshotSynchAccepts(ULONG code) {
    const UCHAR* list = nullptr;
    switch (CexS().SnapshotSynch.Step) {
    case CEX_SNAPSYNCH_READY: list = kWaitForStart; break;
    case CEX_SNAPSYNCH_DONE_SENT: list = kWaitForResume; break;
    case CEX_SNAPSYNCH_STARTED:
    case CEX_SNAPSYNCH_RESUMED: list = kWaitForComplete; break;
    default: return false;
    }
    for (; *list != 0; ++list) {
        if (*list == code) return true;
    }
    return false;
}

bool CexSnapshotSynchHoldsSends() { return CexS().SnapshotSynch.Step == CEX_SNAPSYNCH_STARTED; }

bool CexSnapshotSynchDue() {
    const CexState& s = CexS();
    constexpr LONG kTaken = CEX_WORK_SYNCH_REQUEST | CEX_WORK_SYNCH_NOTICE | CEX_WORK_SYNCH_CANCEL;
    return (s.WorkFlags & kTaken) != 0 || s.SnapshotSynch.Step == CEX_SNAPSYNCH_STARTED;
}

void CexResynchronizeSnapshotSeam() {
    CexState& s = CexS();
    CexSnapshotSynchState& y = s.SnapshotSynch;
    if (s.WorkFlags & CEX_WORK_SYNCH_CANCEL) {
        InterlockedAnd(&s.WorkFlags, ~static_cast<LONG>(CEX_WORK_SYNCH_CANCEL));
        if (y.Step != CEX_SNAPSYNCH_IDLE) Cancel();
    }
    if (s.WorkFlags & CEX_WORK_SYNCH_REQUEST) {
        InterlockedAnd(&s.WorkFlags, ~static_cast<LONG>(CEX_WORK_SYNCH_REQUEST));
        Request();
    }
    if (s.WorkFlags & CEX_WORK_SYNCH_NOTICE) {
        InterlockedAnd(&s.WorkFlags, ~static_cast<LONG>(CEX_WORK_SYNCH_NOTICE));
        const ULONG code = y.Notice;
        y.Notice = 0;
        if (code == CE_CONTROL_SYNCH_START && y.Step == CEX_SNAPSYNCH_READY) {
            Start();
        } else if (code == CE_CONTROL_SYNCH_RESUME && y.Step == CEX_SNAPSYNCH_DONE_SENT) {
            Resume();
        } else if (code == CE_CONTROL_SYNCH_COMPLETE && y.Step == CEX_SNAPSYNCH_RESUMED) {
            ++y.Completions;
            End();
        }
    }
    if (y.Step == CEX_SNAPSYNCH_STARTED && y.SnapshotAsked == 0) AskForSnapshot();
    // Both CEs stand at the boundary's next quantum alike: each tells the IOPs it goes on.
    if (y.Step == CEX_SNAPSYNCH_STARTED && y.SnapshotAsked != 0 && s.Ils.InQuantum != 0 && s.QiSequence >= y.Sequence) {
        y.Step = CEX_SNAPSYNCH_RESUMED;
        Send(CE_CONTROL_SYNCH_RESUMED, kPlainBytes);
    }
}

// The joining CE, installed from the running CE's snapshot: the driver's hold on its card made again.
NTSTATUS VlxCex_StartFromSnapshotSeam() { return CexTakeOverAdapterAfterJoin(); }
