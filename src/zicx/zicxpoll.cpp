// The ZIC transport's polled service table and the routines its registration hands to IOPX.
// The members that hand out the transport's own SYSERR records, the SYSERR test and the halt are
// built here; the others are seams that answer the error reply until their own modules exist.
#include <algorithm>
#include <cstring>

#include "include/sm_request.h"
#include "platform/nt/dbg.h"
#include "src/zicx/zicx.h"

namespace {

bool BelowCardIrql(const ZicxState& z) { return KeGetCurrentIrql() < z.irql; }

// ---- Members built here --------------------------------------------------------------------------

BOOLEAN SyserrPending(PVOID context) {
    ZicxState& z = ZicxFromContext(context);
    return ZicApiTestCondition(&z.adapter, ZIC_COND_SYSERR);
}

NTSTATUS PolledSyserrReceive(PVOID context, PVOID buffer, ULONG length, PULONG outLength, PULONG outSource,
                             PULONG outKind) {
    ZicxState& z = ZicxFromContext(context);
    if (BelowCardIrql(z)) return STATUS_ZICX_WRONG_IRQL;
    // The transport's own records come first, before anything the adapter holds.
    PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&z.syserrInterruptList, &z.syserrInterruptLock);
    if (entry != nullptr) {
        ZicxSyserrRecord* record = CONTAINING_RECORD(entry, ZicxSyserrRecord, links);
        const ULONG n = std::min(length, kZicxSyserrBodyBytes);
        if (buffer != nullptr) std::memcpy(buffer, record->body, n);
        if (outLength != nullptr) *outLength = n;
        if (outKind != nullptr) *outKind = kZicxLocalSyserrPacketKind;
        if (outSource != nullptr) *outSource = z.cardElementId;
        ZicxReturnSyserr(z, record);
        return STATUS_SUCCESS;
    }
    if (!ZicApiTestCondition(&z.adapter, ZIC_COND_SYSERR)) return STATUS_ZICX_NOTHING_QUEUED;
    // Reading the adapter's own records comes with the rest of the polled service.
    return STATUS_ZICX_NOT_BUILT;
}

NTSTATUS SyserrReadDispatch(PVOID context, PVOID buffer, ULONG length, PULONG outLength) {
    ZicxState& z = ZicxFromContext(context);
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) return STATUS_ZICX_WRONG_IRQL;
    PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&z.syserrDispatchList, &z.syserrDispatchLock);
    if (entry == nullptr) return STATUS_ZICX_NOTHING_QUEUED;
    ZicxSyserrRecord* record = CONTAINING_RECORD(entry, ZicxSyserrRecord, links);
    const ULONG n = std::min(length, kZicxSyserrBodyBytes);
    if (buffer != nullptr) std::memcpy(buffer, record->body, n);
    if (outLength != nullptr) *outLength = n;
    ZicxReturnSyserr(z, record);
    ZicxTrace(z, 110, n, length, 0);
    return n < kZicxSyserrBodyBytes ? STATUS_ZICX_BUFFER_SHORT : STATUS_SUCCESS;
}

// ---- Members of the polled service still to come ----------------------------------------------------

NTSTATUS PolledPriorityReceiveSeam(PVOID context, PVOID, ULONG, PULONG, PULONG, PULONG, PBOOLEAN outSyserrPending) {
    if (outSyserrPending != nullptr) *outSyserrPending = SyserrPending(context);
    return STATUS_ZICX_NOT_BUILT;
}
NTSTATUS PolledPrioritySendSeam(PVOID, const void*, ULONG, ULONG, ULONG, ULONG, ULONG) { return STATUS_ZICX_NOT_BUILT; }
NTSTATUS CommandBufferSendSeam(PVOID, const void*, ULONG, ULONG, ULONG, ULONG) { return STATUS_ZICX_NOT_BUILT; }
NTSTATUS LinkStatusSeam(PVOID, ULONG*) { return STATUS_ZICX_NOT_BUILT; }
NTSTATUS PortCommandSeam(PVOID, ULONG) { return STATUS_ZICX_NOT_BUILT; }
NTSTATUS AdapterCommandSeam(PVOID) { return STATUS_ZICX_NOT_BUILT; }
NTSTATUS FaultInsertionSeam(PVOID, ULONG, ULONG, ULONG, ULONG) { return STATUS_ZICX_NOT_BUILT; }
NTSTATUS WordsSeam(PVOID, ULONG*) { return STATUS_ZICX_NOT_BUILT; }
ULONG RoleStatusSeam(PVOID) { return 0; }

}  // namespace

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
    t.SyserrPending = SyserrPending;
    t.PolledSyserrReceive = PolledSyserrReceive;
    t.PolledPriorityReceive = PolledPriorityReceiveSeam;
    t.PolledPrioritySend = PolledPrioritySendSeam;
    t.CommandBufferSend9 = CommandBufferSendSeam;
    t.CommandBufferSend4 = CommandBufferSendSeam;
    t.Halt = ZicxHalt;
    t.LinkStatus = LinkStatusSeam;
    t.Command5 = PortCommandSeam;
    t.Command6 = AdapterCommandSeam;
    t.Command10 = AdapterCommandSeam;
    t.Command9 = AdapterCommandSeam;
    t.FaultInsertion = FaultInsertionSeam;
    t.Command7 = AdapterCommandSeam;
    t.Command8 = AdapterCommandSeam;
    t.SyserrReadDispatch = SyserrReadDispatch;
    t.PoolCapacities = WordsSeam;
    t.CreditFetch = WordsSeam;
    t.PortStatusWords = WordsSeam;
    t.RoleStatus = RoleStatusSeam;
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
