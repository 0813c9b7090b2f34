// Routines the send and receive paths, the scoreboard and the interrupt routine call whose own
// pieces of work come later: each records its call and does what the transport needs of it until then.
#include "include/status.h"
#include "src/cex/cex_state.h"

namespace {
constexpr const char* kFile = "cexseams.c";
}  // namespace

void CexFaultInsertionControlSeam(ULONG, ULONG) { ++CexSeams().faultInsertion; }

void CexCountersRequestSeam(ULONG, ULONG request) {
    ++CexSeams().countersRequest;
    CexSeams().lastRequest = request;
}

void CexCreditStatsRequestSeam(ULONG, ULONG request) {
    ++CexSeams().creditStatsRequest;
    CexSeams().lastRequest = request;
}

// The three values are kept for the sweep.
void CexMemorySweepSettingsSeam(ULONG state, ULONG sizeKb, ULONG interval) {
    CexParameters& p = CexS().Params;
    p.MemorySweepState = state;
    p.MemorySweepSize = sizeKb;
    p.MemorySweepInterval = interval;
}

void CexKnotholeGo() { ++CexSeams().knotholeGo; }

// The loss of a link resets the CE until its reports are built.
void CexHandleLostCommunication() {
    ++CexSeams().lostCommunication;
    CexResetSequence();
}

void CexQiPause() { ++CexSeams().qiPause; }
void CexQiResume() { ++CexSeams().qiResume; }
void CexCopyCompleted() { ++CexSeams().copyCompleted; }
void CexMemoryChecksum() { ++CexSeams().memoryChecksum; }

void CexProcessor1HandOverSeam(USHORT line) {
    CexInternalError(line, kFile, static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR), 0, 0);
}

// ---- Start-up's seams ---------------------------------------------------------------------------------

void CexKnotholeInstall() { ++CexSeams().knotholeInstall; }

NTSTATUS CexResyncInitialize() {
    ++CexSeams().resyncInitialize;
    return STATUS_SUCCESS;
}

void CexSweepInitialize() { ++CexSeams().sweepInitialize; }

// Registers nothing: the HAL keeps the CE's clock on virtual time until the quantum's table exists.
void CexRegisterHalCallbacks() { ++CexSeams().registerHalCallbacks; }

// The lockstep quantum's set-up (idle hook, features, the engine's start) is not built: a CE set
// to a lockstep mode cannot run yet, and its start-up fails here.
NTSTATUS CexLockstepQiSetupSeam() {
    ++CexSeams().lockstepQiSetup;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CexProcessor1SetupSeam() {
    ++CexSeams().processor1Setup;
    return STATUS_SUCCESS;
}

namespace {
void CexBugcheckNotificationSeam(PVOID, ULONG) {}
}  // namespace

BOOLEAN CexRegisterBugcheckCallbackSeam() {
    CexState& s = CexS();
    KeInitializeCallbackRecord(&s.BugcheckRecord);
    return KeRegisterBugCheckCallback(&s.BugcheckRecord, &CexBugcheckNotificationSeam,
                                      CexHost<UCHAR>(s.BugcheckBuffer), CEX_BUGCHECK_BUFFER_BYTES,
                                      const_cast<PUCHAR>(reinterpret_cast<const UCHAR*>("VLXCEX")));
}

void CexStartTimeStampTimerSeam(ULONG seconds) {
    ++CexSeams().timeStampTimer;
    CexSeams().timeStampInterval = seconds;
}

void CexShutdownNoticeSeam() { ++CexSeams().shutdownNotice; }
