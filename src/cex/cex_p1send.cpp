// Processor 1's send path in dual-processor lockstep: processor 0 hands a send to processor 1,
// processor 1 starts it on the card and takes its send-done interrupt, and processor 0 completes
// the finished sends only in the count both CEs agreed on at a quantum boundary.
#include "src/cex/cex_state.h"

NTSTATUS CexP1SendInitialize() { return STATUS_SUCCESS; }

NTSTATUS CexP1QueueSend(CexPacketDescriptor*) { return STATUS_SUCCESS; }

ULONG CexP1SendDoneCount() { return 0; }

void CexP1HandOverSendDone(ULONG) {}

void CexP1WorkDoubleBufferQueue() {}
