// The send side's entry points on processor 1 while its own module is absent from the tree: the
// set-up succeeds and nothing is ever handed to processor 1 to send.
#include "include/status.h"
#include "src/cex/cex_state.h"

NTSTATUS CexP1SendInitialize() { return STATUS_SUCCESS; }
NTSTATUS CexP1QueueSend(CexPacketDescriptor*) { CexProcessor1HandOverSeam(__LINE__); }
ULONG CexP1SendDoneCount() { return 0; }
void CexP1HandOverSendDone(ULONG count) {
    if (count != 0) CexProcessor1HandOverSeam(__LINE__);
}
void CexP1WorkDoubleBufferQueue() {}
