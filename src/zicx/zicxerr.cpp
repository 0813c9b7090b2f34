// What the ZIC transport finds wrong: local SYSERR records handed to the fault handler, internal
// errors that stop the IOP at once, and the deferred shutdown of the IOP.
#include <cstring>

#include "platform/nt/dbg.h"
#include "platform/nt/rtl.h"
#include "src/mon/fh/fh.h"
#include "src/zicx/zicx.h"

namespace {

// Builds the body of a SYSERR record, seals it with a checksum and hands it to the fault handler,
// or stops the IOP when going on is impossible. The ZicxReport routines share one path:
// ZicxTakeSyserr gives a zeroed record, a ZicxFill routine writes from byte 8 on, PulseAndBreak
// marks the moment, and ZicxQueueSyserr seals and queues the record. Deferred shutdowns share
// z.shutdown, which the first requester fills and ZicxShutdownDpc reads and reopens.
void Put16(UCHAR* at, USHORT v) { std::memcpy(at, &v, 2); }
void Put32(UCHAR* at, ULONG v) { std::memcpy(at, &v, 4); }

// A zero z.irql makes this false at any level, so records then take the dispatch path.
bool AtInterruptLevel(const ZicxState& z) { return KeGetCurrentIrql() >= z.irql && z.irql != 0; }


void PulseAndBreak(ZicxState& z) {
    if (z.adapter.IoBase != 0) ZicApiPulseControlBit26(&z.adapter);
    ZicxBreak(z, ZICX_BREAK_LOCAL_SYSERR, "local SYSERR record");
}

}  // namespace

// ---- Records -------------------------------------------------------------------------------------

void ZicxFinishBody(UCHAR* body, USHORT kind, UCHAR argument) {
    // The kind, argument and the rest of the body have to be in place before the sum. The first
    // word is chosen so that the seed and all words of the body add up to zero modulo 2^32; a byte
    // changed afterwards breaks that.
    Put16(body + 4, kind);
    body[6] = argument;
    body[7] = 0;
    ULONG sum = kZicxSyserrSeed;
    for (ULONG at = 4; at < kZicxSyserrBodyBytes; at += 4) {
        ULONG w;
        std::memcpy(&w, body + at, 4);
        sum += w;
    }
    Put32(body, 0u - sum);
}

ULONG ZicxFillMalfunction(UCHAR* body, NTSTATUS status, const char* file, ULONG line) {
    Put32(body + 8, static_cast<ULONG>(status));
    kZicxVersion.Encode(std::span(body + 12, VersionStamp::kSize));
    // Just the low 16 bits of the line are kept: 70000 is stored as 4464.
    Put16(body + 20, static_cast<USHORT>(line));
    const std::size_t length = file != nullptr ? std::strlen(file) : 0;
    // The last three characters of the file name fit before the closing zero, so
    // "src\\zicx\\zicxport" leaves "ort" in bytes 22 to 24 and zero in byte 25. A null name leaves
    // an empty string.
    const std::size_t from = length > 3 ? length - 3 : 0;
    for (std::size_t i = from, o = 22; i < length; ++i, ++o) body[o] = static_cast<UCHAR>(file[i]);
    body[22 + (length - from)] = 0;
    return 26;
}

ULONG ZicxFillPacket(UCHAR* body, ULONG controlWord, const PacketHeader& header) {
    Put32(body + 8, controlWord);
    header.Encode(std::span(body + 12, PacketHeader::kSize));
    // The offset of the first free byte after the header, where callers append their own words.
    return 12 + static_cast<ULONG>(PacketHeader::kSize);
}

void ZicxFillUnrecognized(UCHAR* body, ULONG reason, ULONG controlWord) {
    Put32(body + 8, reason);
    Put32(body + 12, controlWord);
}

void ZicxFillDmaError(UCHAR* body, ULONG queue, const UCHAR* config8) {
    Put32(body + 8, queue);
    // Without configuration data the fields stay zero, as ZicxTakeSyserr left them.
    if (config8 == nullptr) return;
    // Device id, vendor id, status, command.
    std::memcpy(body + 12, config8 + 2, 2);
    std::memcpy(body + 14, config8 + 0, 2);
    std::memcpy(body + 16, config8 + 6, 2);
    std::memcpy(body + 18, config8 + 4, 2);
}

void ZicxFillOutOfSequence(UCHAR* body, const ZicxSequenceReport& report) {
    ULONG at = ZicxFillPacket(body, report.controlWord, report.header);
    for (ULONG w : {report.queue, report.poolWord, report.lastQueue, report.lastPoolWord, report.expected,
                    report.lastXrn[0], report.lastXrn[1], report.lastKind}) {
        Put32(body + at, w);
        at += 4;
    }
}

ZicxSyserrRecord* ZicxTakeSyserr(ZicxState& z) {
    PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&z.syserrPool, &z.syserrPoolLock);
    ZicxSyserrRecord* record = nullptr;
    if (entry != nullptr) {
        record = CONTAINING_RECORD(entry, ZicxSyserrRecord, links);
    } else if (!AtInterruptLevel(z)) {
        // The pool refills from non-paged pool where that may be called; the record joins the
        // pool when it is given back.
        record = static_cast<ZicxSyserrRecord*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ZicxSyserrRecord), kZicxPoolTag));
    }
    // Callers use the result without a null test, so running out of records has to end here. At
    // interrupt level the pool cannot be extended, and an empty pool is fatal at once.
    if (record == nullptr) ZicxInternalError(z, STATUS_INSUFFICIENT_RESOURCES, ZICX_SRC_ERR, __LINE__);
    std::memset(record->body, 0, sizeof record->body);
    return record;
}

void ZicxReturnSyserr(ZicxState& z, ZicxSyserrRecord* record) {
    ExInterlockedInsertTailList(&z.syserrPool, &record->links, &z.syserrPoolLock);
}

void ZicxQueueSyserr(ZicxState& z, ZicxSyserrRecord* record, USHORT kind, UCHAR argument) {
    // Sealed before it is queued, because once on a list the record may be taken by its reader.
    ZicxFinishBody(record->body, kind, argument);
    ULONG data;
    std::memcpy(&data, record->body + 8, 4);
    ZicxTrace(z, 36, kind, data, argument);
    // Two lists with their own locks keep records raised at the interrupt's level apart from those
    // raised below it, and the fault handler is told through the call that suits the level.
    if (!AtInterruptLevel(z)) {
        ExInterlockedInsertTailList(&z.syserrDispatchList, &record->links, &z.syserrDispatchLock);
        VlxIopx_ReportFaultCondition(z.deviceObject);
    } else {
        ExInterlockedInsertTailList(&z.syserrInterruptList, &record->links, &z.syserrInterruptLock);
        VlxFh_FaultNotificationSynch(z.deviceObject);
    }
}

void ZicxReportAdapterFailure(ZicxState& z, NTSTATUS status, const char* file, ULONG line) {
    ZicxSyserrRecord* r = ZicxTakeSyserr(z);
    ZicxFillMalfunction(r->body, status, file, line);
    ZicxTrace(z, 119, static_cast<ULONG>(status), line, 0);
    PulseAndBreak(z);
    ZicxQueueSyserr(z, r, ZICX_ZIC_MALFUNCTION, 0);
}

void ZicxReportUnrecognizedPacket(ZicxState& z, UCHAR argument, ULONG reason, ULONG controlWord) {
    ZicxSyserrRecord* r = ZicxTakeSyserr(z);
    ZicxFillUnrecognized(r->body, reason, controlWord);
    PulseAndBreak(z);
    ZicxQueueSyserr(z, r, ZICX_UNRECOGNIZED_PACKET, argument);
}

void ZicxReportPacketSyserr(ZicxState& z, USHORT kind, UCHAR argument, ULONG controlWord, const PacketHeader& header,
                            const UCHAR* first32) {
    ZicxSyserrRecord* r = ZicxTakeSyserr(z);
    const ULONG at = ZicxFillPacket(r->body, controlWord, header);
    // A non-null first32 must point to 32 readable bytes, even when the message was shorter;
    // callers pad with zeros.
    if (first32 != nullptr) std::memcpy(r->body + at, first32, 32);
    PulseAndBreak(z);
    ZicxQueueSyserr(z, r, kind, argument);
}

void ZicxReportDmaError(ZicxState& z, ULONG queue) {
    ZicxSyserrRecord* r = ZicxTakeSyserr(z);
    UCHAR config[8] = {};
    // A short read counts as no read, so the record does not mix real and missing configuration
    // bytes.
    const bool read = HalGetBusDataByOffset(PCIConfiguration, z.pciBus, z.pciSlot, config, 0, sizeof config) == sizeof config;
    ZicxFillDmaError(r->body, queue, read ? config : nullptr);
    PulseAndBreak(z);
    ZicxQueueSyserr(z, r, ZICX_DMA_ERROR, 0);
}

void ZicxReportFlowSyserr(ZicxState& z, USHORT kind, UCHAR argument, ULONG controlWord, const PacketHeader& header) {
    ZicxSyserrRecord* r = ZicxTakeSyserr(z);
    ZicxFillPacket(r->body, controlWord, header);
    PulseAndBreak(z);
    ZicxQueueSyserr(z, r, kind, argument);
}

void ZicxReportOutOfSequence(ZicxState& z, UCHAR argument, const ZicxSequenceReport& report) {
    ZicxSyserrRecord* r = ZicxTakeSyserr(z);
    ZicxFillOutOfSequence(r->body, report);
    PulseAndBreak(z);
    ZicxQueueSyserr(z, r, ZICX_OUT_OF_SEQUENCE_PKT, argument);
}

// ---- Stops ---------------------------------------------------------------------------------------

void ZicxInternalError(ZicxState& z, NTSTATUS status, const char* file, ULONG line) {
    ZicxTrace(z, 118, static_cast<ULONG>(status), 0, line);
    ZicxBreak(z, ZICX_BREAK_INTERNAL_ERROR, "internal error");
    if (!AtInterruptLevel(z)) {
        VlxFh_BugCheck(kZicxComponentId, line, file, &kZicxVersion, STATUS_ZICX_INTERNAL_ERROR, static_cast<ULONG>(status));
    }
    VlxFh_BugCheckSynch(kZicxComponentId, line, file, &kZicxVersion, STATUS_ZICX_INTERNAL_ERROR, static_cast<ULONG>(status));
}

void ZicxShutdownDpc(PKDPC, PVOID context, PVOID, PVOID) {
    ZicxState& z = *static_cast<ZicxState*>(context);
    // The halt with the cause posts the event that the requester's own halt, made with zero, left
    // out. The request count is cleared last, so a new request cannot overwrite the fields while
    // they are being read.
    ZicxHalt(z.deviceObject, z.shutdown.cause);
    VlxFh_ForceLocalIopShutdown(kZicxComponentId, z.shutdown.line, z.shutdown.file, &kZicxFullVersion, z.shutdown.status,
                                z.shutdown.cause, z.shutdown.dataLength, z.shutdown.data, z.shutdown.flags);
    InterlockedExchange(&z.shutdown.requestCount, 0);
}

void ZicxDeferredIopShutdown(ZicxState& z, ULONG line, const char* file, ULONG cause, ULONG dataLength, PVOID data) {
    // Concurrent requests collapse into the first.
    if (InterlockedIncrement(&z.shutdown.requestCount) != 1) return;
    // The card is silenced at once, at the caller's level; the rest waits for the DPC.
    ZicxHalt(z.deviceObject, 0);
    z.shutdown.line = line;
    z.shutdown.file = file;
    z.shutdown.status = STATUS_ZICX_HALTED;
    z.shutdown.cause = cause;
    z.shutdown.dataLength = dataLength;
    // The pointer is kept, not the data, so the data must outlive the caller. Callers in the
    // receive code pass fields of ZicxState for this reason.
    z.shutdown.data = data;
    z.shutdown.flags = 0;
    KeInsertQueueDpc(&z.shutdownDpc, nullptr, nullptr);
}

void ZicxAdapterFailure(ZicxState& z, NTSTATUS status, const char* file, ULONG line) {
    // The record is queued before the shutdown is requested. This returns to the caller, which has
    // to leave its work itself.
    ZicxReportAdapterFailure(z, status, file, line);
    ZicxDeferredIopShutdown(z, line, file, static_cast<ULONG>(status), 0, nullptr);
}
