// The resynchronisation's copy engine: the copy of physical memory to a joining CE in chunks over
// the resynchronisation port, its descriptors and lists, the excluded ranges, the polled send of
// the run's own messages and the memory checksum.
#include <cstring>

#include "include/status.h"
#include "include/wire.h"
#include "src/cex/cex_state.h"

NTSTATUS CexResyncInitialize() {
    ++CexSeams().resyncInitialize;
    CexS().Copy.Initialized = 1;
    return STATUS_SUCCESS;
}

void CexCopyReset() {}

void CexCopyChunk(BOOLEAN* repeat) {
    if (repeat != nullptr) *repeat = FALSE;
}

void CexCopyCompleted() { ++CexSeams().copyCompleted; }

void CexCopyStartNext() {}

void CexCopyWaitAll() {}

PUCHAR CexPolledMessageData() { return CexS().Copy.PolledData; }

NTSTATUS CexSendPolledControlMessage(ULONG code, ULONG, ULONG) {
    CexIlsSeamCalls& c = CexS().Ils.Seams;
    ++c.polledMessages;
    c.lastPolledCode = code;
    c.lastPolledData = wire::LoadU32(CexS().Copy.PolledData);
    return STATUS_SUCCESS;
}

void CexMemoryChecksum(PULONG sums, ULONG size, PULONG total) {
    ++CexSeams().memoryChecksum;
    if (sums != nullptr) std::memset(sums, 0, size);
    if (total != nullptr) *total = 0;
}

void CexCopyReinitialize() {}

BOOLEAN CexResyncProcessPriorityMessage() { return CexResyncAbortRequested() ? TRUE : FALSE; }
