// SYSERR reports to the IOPs' fault handler: the pool of records for queued reports, the send
// of a record as a priority message, the fatal reporters and the reset sequence.
#include <cstdio>
#include <cstring>

#include "include/checksum.h"
#include "include/wire.h"
#include "platform/hal/hal.h"
#include "platform/nt/dbg.h"
#include "src/cex/cex_state.h"

namespace {

// A frame begins with a 4-byte control word and the encoded packet header, so the SYSERR body
// starts right after both.
constexpr std::size_t kBody = 4 + PacketHeader::kSize;

PUCHAR BodyOf(PUCHAR frame) { return frame + kBody; }

}  // namespace

namespace {
// Processor 1 of a dual-processor lockstep CE has a record of its own, kept off the free list and
// sent at once.
CexSyserrBuffer* Processor1Record() {
    // The extra record sits just past the pool's ordinary ones. With SyserrBuffers at 16,
    // SyserrBufferCount must be at least 17, and index 16 is the record returned. On any other
    // processor, or without the extra record, the result is null and the caller goes to the free
    // list.
    const CexState& s = CexS();
    if (!s.DualProcessor || KeGetCurrentProcessorNumber() != 1 || s.SyserrBufferCount <= s.Params.SyserrBuffers) return nullptr;
    return CexHost<CexSyserrBuffer>(s.SyserrBuffers) + s.Params.SyserrBuffers;
}
}  // namespace

// Returns null when the free list is empty, so callers must check. Processor 1's own record is
// neither unlinked nor counted: a second take there before the first is queued yields the same
// record.
CexSyserrBuffer* CexTakeSyserr() {
    if (CexSyserrBuffer* own = Processor1Record()) return own;
    CexListHeads& h = CexHeads();
    PLIST_ENTRY e = CexListRemoveHead(&h.SyserrFree, &h.SyserrFreeLock);
    if (e == nullptr) {
        CexCount(CEXP_syserrPktAllocFailures);
        return nullptr;
    }
    CexCount(CEXP_syserrPktAllocs);
    return CONTAINING_RECORD(e, CexSyserrBuffer, Links);
}

// Fills in only body bytes 4 to 7; the caller must have stored its own words from byte 8 on
// beforehand, because processor 1's record is transmitted before this returns.
void CexQueueSyserr(CexSyserrBuffer* record, USHORT kind, UCHAR argument) {
    PUCHAR body = BodyOf(record->Frame);
    wire::StoreU16(body + 4, kind);
    body[6] = argument;
    body[7] = 0;
    // The record is recognised by asking again, so taking and queueing must happen on the same
    // processor.
    if (record == Processor1Record()) {
        CexSendSyserr(record->Frame);
        std::memset(record->Frame, 0, sizeof record->Frame);
        return;
    }
    CexListHeads& h = CexHeads();
    CexListInsertTail(&h.SyserrHeld, &record->Links, &h.SyserrHeldLock);
}

// Without a free record the report is dropped, and only the failure count made by CexTakeSyserr
// remains.
void CexReportApiError(ULONG status, ULONG clientId) {
    CexSyserrBuffer* record = CexTakeSyserr();
    if (record == nullptr) return;
    PUCHAR body = BodyOf(record->Frame);
    wire::StoreU32(body + 8, status);
    wire::StoreU32(body + 12, clientId);
    CexQueueSyserr(record, CEX_API_ERROR, 0);
}

void CexSendHeldSyserrs() {
    CexListHeads& h = CexHeads();
    while (PLIST_ENTRY e = CexListRemoveHead(&h.SyserrHeld, &h.SyserrHeldLock)) {
        CexSyserrBuffer* record = CONTAINING_RECORD(e, CexSyserrBuffer, Links);
        CexSendSyserr(record->Frame);
        CexCount(CEXG_qiDeferredSyserrsSent);
        // Cleared before it goes back on the free list, since from then on another taker may be
        // writing to it. A reporter that sets only some words relies on the rest being zero.
        std::memset(record->Frame, 0, sizeof record->Frame);
        CexListInsertTail(&h.SyserrFree, &record->Links, &h.SyserrFreeLock);
        CexCount(CEXP_syserrPktDeallocs);
    }
}

// For callers that cannot go on without the report: a failed transmission shows its status on the
// display for about a minute, then resets the CE. CexTransmitSyserr instead hands the status back.
void CexSendSyserr(PUCHAR frame) {
    const NTSTATUS st = CexTransmitSyserr(frame);
    if (st != STATUS_SUCCESS) {
        char text[128];
        std::snprintf(text, sizeof text, "\n\nVlxCEX: Unable to transmit SYSERR packet. Status = 0x%08X\n\n",
                      static_cast<unsigned>(st));
        HalDisplayString(text);
        for (int second = 0; second < 60; ++second) KeStallExecutionProcessor(1000000);
        CexResetSequence();
    }
}

NTSTATUS CexTransmitSyserr(PUCHAR frame) {
    const CexState& s = CexS();
    PUCHAR body = BodyOf(frame);
    body[7] = 0;
    // The body must be final before it is sealed, which is why byte 7 is cleared first; a later
    // change would invalidate the checksum.
    ZeroSumSeal(std::span<std::uint8_t>(body, SyserrRecord::kSize), 0);
    PacketHeader header = SyserrPacketHeader();
    header.SealHeaderChecksum();
    header.Encode(std::span<std::uint8_t>(frame + 4, PacketHeader::kSize));
    ULONG cw = 0;
    // The length covers header and body but not the control word itself. The port argument is 8
    // while any port is active, otherwise 3.
    ZicApiMakeControlWord(&cw, 9, s.ActivePortMask != 0 ? 8 : 3,
                          static_cast<ULONG>(PacketHeader::kSize + SyserrRecord::kSize), 0);
    wire::StoreU32(frame, cw);
    const NTSTATUS st = ZicApiSendPriorityMessage(&CexAdapter(), frame, static_cast<ULONG>(SyserrRecord::kFrameSize));
    if (st == STATUS_SUCCESS) CexCount(CEXP_sendSyserrPktsSent);
    return st;
}

void CexResetSequence() {
    // Before phase 3 has the card there is no interrupt of it to turn off.
    if (CexAdapter().IoBase != 0) ZicApiDisableInterrupts(&CexAdapter(), 0x800000);
    if (CexS().Params.Debug & (1u << 30)) DbgBreakPoint();
    KeStallExecutionProcessor(30000);
    // Fatal is declared noreturn and ends in this sequence, so control must not come back from
    // here.
    HalReturnToFirmware(HalRebootRoutine);
}

namespace {

// Builds the report in a preallocated record chosen by context, so a fatal error does not depend
// on the SYSERR pool having one free. The order is: stop the quantum, choose and fill the record,
// adjust the adapter, send, reset.
[[noreturn]] void Fatal(CexFatalRecord which, USHORT kind, bool adapterOff, bool pulse, USHORT line, const char* file,
                        ULONG status, ULONG word1, ULONG word2) {
    CexState& s = CexS();
    CexListHeads& h = CexHeads();
    // The quantum leaves the adapter as the report sets it.
    s.Stopping = 1;
    KIRQL old = 0;
    bool locked = false;
    // Above DISPATCH_LEVEL (the ordinary-mode quantum's work at level 30) the general record's
    // lock cannot be taken: the report uses the record kept for that level.
    if (which == CEX_RECORD_GENERAL && KeGetCurrentIrql() > DISPATCH_LEVEL) which = CEX_RECORD_HIGH_IRQL;
    if (which == CEX_RECORD_GENERAL) {
        if (s.DualProcessor && KeGetCurrentProcessorNumber() == 1) {
            which = CEX_RECORD_PROCESSOR1;
        } else {
            // Only the general record is shared under this lock; processor 1 has its own and skips
            // it.
            KeAcquireSpinLock(&h.FatalRecordLock, &old);
            locked = true;
        }
    }
    PUCHAR frame = CexHost<UCHAR>(s.FatalRecords[which]);
    std::memset(frame, 0, SyserrRecord::kFrameSize);
    SyserrRecord record;
    record.kind = kind;
    SyserrFatalLayout layout;
    layout.status = status;
    layout.SetVersion(CEX_VERSION);
    layout.sourceLine = line;
    layout.SetSourceFile(file != nullptr ? file : "");
    layout.context1 = word1;
    layout.context2 = word2;
    layout.WriteTo(record);
    record.Encode(std::span<std::uint8_t>(BodyOf(frame), SyserrRecord::kSize));
    ZIC_ADAPTER& a = CexAdapter();
    if (adapterOff) {
        ZicApiSetAdapterMode(&a, 4);
        ZicApiDisableFeatures(&a, 0x20000000);
    }
    if (pulse) ZicApiPulseControlBit26(&a);
    CexSendSyserr(frame);
    // Held until the send is over, because another report using the general record would clear the
    // frame first.
    if (locked) KeReleaseSpinLock(&h.FatalRecordLock, old);
    CexResetSequence();
}

}  // namespace

void CexInternalError(USHORT line, const char* file, ULONG status, ULONG word1, ULONG word2) {
    Fatal(CEX_RECORD_GENERAL, CEX_INTERNAL_ERROR, true, false, line, file, status, word1, word2);
}
// Names its own record, so Fatal takes no lock; a general request at this level would be diverted
// to the high-IRQL record.
void CexInternalErrorAtDeviceIrql(USHORT line, const char* file, ULONG status, ULONG word1, ULONG word2) {
    Fatal(CEX_RECORD_INTERRUPT, CEX_INTERNAL_ERROR, true, false, line, file, status, word1, word2);
}
void CexInternalErrorAtHighIrql(USHORT line, const char* file, ULONG status, ULONG word1, ULONG word2) {
    Fatal(CEX_RECORD_HIGH_IRQL, CEX_INTERNAL_ERROR, false, false, line, file, status, word1, word2);
}
void CexZicMalfunction(USHORT line, const char* file, ULONG status, ULONG word1, ULONG word2) {
    Fatal(CEX_RECORD_GENERAL, CEX_ZIC_MALFUNCTION, true, true, line, file, status, word1, word2);
}
void CexZicMalfunctionAtDeviceIrql(USHORT line, const char* file, ULONG status, ULONG word1, ULONG word2) {
    Fatal(CEX_RECORD_INTERRUPT, CEX_ZIC_MALFUNCTION, true, true, line, file, status, word1, word2);
}
// Leaves the adapter's mode and features alone, like the other high-IRQL reporter, but still
// pulses the control bit.
void CexZicMalfunctionAtHighIrql(USHORT line, const char* file, ULONG status, ULONG word1, ULONG word2) {
    Fatal(CEX_RECORD_HIGH_IRQL, CEX_ZIC_MALFUNCTION, false, true, line, file, status, word1, word2);
}
