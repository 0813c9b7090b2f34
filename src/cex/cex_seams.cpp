// Routines the send path, the scoreboard and the interrupt routine call whose own pieces of work
// come later: each records its call and does what the transport needs of it until then.
#include "include/status.h"
#include "src/cex/cex_state.h"

namespace {
constexpr const char* kFile = "cexseams.c";
}  // namespace

// Before the start-up handshake every packet goes with tier 0 and nothing is charged.
LONG CexChargeCredit(CexPacketDescriptor*) { return 0; }

void CexReturnCredit(CexPacketDescriptor*) { ++CexSeams().returnCredit; }

void CexAddPiggybackedCredit(ULONG, ULONG credits) {
    ++CexSeams().piggybackedCredit;
    CexSeams().piggybackedCreditLast = credits;
}

void CexHandleRcvDmaDoneIntr(ULONG port) {
    if (port == 1 || port == 2) ++CexSeams().rcvDmaDone[port - 1];
}

void CexReceivedOtherKindSeam(ULONG, ULONG kind) {
    ++CexSeams().otherKind;
    CexSeams().otherKindLast = kind;
}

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
