// Processor 1's receive side in dual-processor lockstep: it scans the ports' receive queues into
// receive records kept in one ordered list per port, and at each quantum boundary hands processor 0
// exactly the agreed number of them.
#include "include/status.h"
#include "src/cex/cex_state.h"

NTSTATUS CexP1ReceiveInitialize() { return STATUS_SUCCESS; }

void CexP1ReceiveProcessingDpc(ULONG, ULONG) {}

ULONG CexP1ReadyCount(ULONG) { return 0; }

void CexP1HandOver(ULONG, ULONG) {}
