// The ZIC transport's polled service table (its members in zicxsvc.cpp, the halt here) and the
// routines its registration hands to IOPX.
#include <algorithm>
#include <cstring>

#include "platform/nt/dbg.h"
#include "src/zicx/zicx.h"

// ---- Halt ----------------------------------------------------------------------------------------

NTSTATUS ZicxHalt(PVOID context, ULONG reportWord) {
    ZicxState& z = ZicxFromContext(context);
    ZicApiDisableInterrupts(&z.adapter, kZicxAllInterrupts);
    ZicxTrace(z, 116, reportWord, 0, 0);
    z.halted = true;
    if (reportWord != 0) {
        const ULONG count = reportWord == kZicxQuietHaltWord ? 0 : 1;
        ZicxPostEvent(z, static_cast<ULONG>(STATUS_ZICX_HALTED), count, reportWord, 0, 0);
    }
    return STATUS_SUCCESS;
}

void ZicxFillServiceTable(ZicxState& z) {
    ZicxServiceTable& t = z.serviceTable;
    t.maxPolledReceiveBytes = kZicxPolledBufferBytes;
    t.maxPolledSendBytes = kZicxPolledBufferBytes;
    t.maxCommandBufferSendBytes = kZicxPolledBufferBytes;
    t.reserved = 0;
    t.comparedMessages = 0;
    ZicxSetServiceMembers(t);
    t.Halt = ZicxHalt;
}

// ---- The registration's routines ----------------------------------------------------------------

void ZicxPathState(PVOID context, PathStatePair* pairs) {
    const ZicxState& z = ZicxFromContext(context);
    std::memcpy(pairs, z.ports, sizeof z.ports);
}

