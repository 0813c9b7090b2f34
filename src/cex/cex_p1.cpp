// Processor 1 of a dual-processor lockstep CE: its set-up, its park and release, the DPCs the
// transport gives it, and processor 0's own internal descriptors.
#include "include/status.h"
#include "src/cex/cex_state.h"

NTSTATUS CexProcessor1Setup() { return STATUS_NOT_IMPLEMENTED; }

void CexParkP1(ULONG reason) {
    CexState& s = CexS();
    ++s.Seams.parkP1;
    s.P1.ParkReason = reason;
}

void CexReleaseP1() {}

BOOLEAN CexP1Parked() { return FALSE; }

void CexP1QueueDpc(PKDPC, PVOID, PVOID) { CexProcessor1HandOverSeam(__LINE__); }

CexPacketDescriptor* CexAllocateP0InternalPd() { return CexTakeInternalPD(true); }

void CexFreeP0InternalPd(CexPacketDescriptor* pd) { CexReleaseInternalPD(pd); }
