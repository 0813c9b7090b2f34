// The receive side's entry points on processor 1 while its own module is absent from the tree:
// the set-up succeeds, nothing is ever ready and a hand-over hands over nothing.
#include "include/status.h"
#include "src/cex/cex_state.h"

NTSTATUS CexP1ReceiveInitialize() { return STATUS_SUCCESS; }
void CexP1ReceiveProcessingDpc(ULONG, ULONG) { CexProcessor1HandOverSeam(__LINE__); }
ULONG CexP1ReadyCount(ULONG) { return 0; }
void CexP1HandOver(ULONG, ULONG) {}
