// The ZIC transport's polled service table (its members in zicxsvc.cpp, the halt here) and the
// routines its registration hands to IOPX.
#include <algorithm>
#include <cstring>

#include "include/sm_request.h"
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


NTSTATUS ZicxSmRequestSeam(PVOID, IopPacketDescriptor* packet) {
    // Answered in the packet: the request's header turned into the error reply.
    const BufferDescriptor& d1 = packet->data1;
    if (d1.buffer == nullptr || d1.lengthBytes < SM_REQUEST_HEADER_OFFSET + SmRequestHeader::kSize) {
        return STATUS_ZICX_NOT_BUILT;
    }
    auto* bytes = static_cast<std::uint8_t*>(d1.buffer) + SM_REQUEST_HEADER_OFFSET;
    SmRequestHeader header;
    if (SmRequestHeader::Decode(std::span<const std::uint8_t>(bytes, SmRequestHeader::kSize), &header) < 0) {
        return STATUS_ZICX_NOT_BUILT;
    }
    header.SetErrorReply(STATUS_ZICX_NOT_BUILT);
    header.Encode(std::span<std::uint8_t>(bytes, SmRequestHeader::kSize));
    return STATUS_ZICX_NOT_BUILT;
}
