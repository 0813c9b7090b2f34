// Routines the send and receive paths, the scoreboard and the interrupt routine call whose own
// pieces of work come later: each records its call and does what the transport needs of it until then.
#include "include/status.h"
#include "src/cex/cex_state.h"

namespace {
constexpr const char* kFile = "cexseams.c";
}  // namespace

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
