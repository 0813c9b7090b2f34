// Fault reports: each entry builds its report record and its control block on its own stack and
// hands them to the state machine, which copies what it keeps before the call returns.
#include <algorithm>
#include <cstring>

#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "platform/nt/dbg.h"
#include "platform/nt/rtl.h"
#include "src/mon/fh/fh.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"

namespace {

// BREAKPOINT FLAGS bits of the entries.
constexpr ULONG kBreakFaultCondition = 0x0001;
// These bits are tested one at a time by BreakIf, so a debugger stop can be switched on for one
// kind of report through the BreakpointFlags parameter without affecting the rest.
constexpr ULONG kBreakIllegalMessage = 0x0002;
constexpr ULONG kBreakUnknownClient = 0x0004;
constexpr ULONG kBreakCeCommFailure = 0x0008;
constexpr ULONG kBreakDeviceError = 0x0040;
constexpr ULONG kBreakInvalidMessage = 0x0080;
constexpr ULONG kBreakProviderCommFailure = 0x0100;
constexpr ULONG kBreakBadSwtackXrn = 0x0200;
constexpr ULONG kBreakSwtackTimeout = 0x0400;
constexpr ULONG kBreakShutdown = 0x1000;

constexpr ULONG kScpComponent = 25;
// A response word with this value counts as not known, as opposed to zero, which counts as no
// answer.
constexpr ULONG kAllOnes = 0xFFFFFFFF;

// Runs before the report is built, so a stop here shows the caller's arguments and the fault state
// as they were before the report changes anything.
void BreakIf(ULONG bit) {
    if (Fh().params.BreakpointFlags & bit) DbgBreakPoint();
}

// The first four bytes are the error id and then the path bits: 0x02, 0x04 and 0x08 for CE1 to
// CE3, and 0x10, 0x20 and 0x40 for IOP1 to IOP3. Zero names no single element.
void Head(UCHAR* record, USHORT errorId, USHORT pathBits) {
    wire::StoreU16(record, errorId);
    wire::StoreU16(record + 2, pathBits);
}

// Keeps a pointer to the record, not a copy, so the record must live until the block's submission
// returns. The record flag is ORed in, which lets callers add further flags before or after this
// call. The length is held in 16 bits.
void Attach(FhEcb& ecb, const UCHAR* record, std::size_t bytes, ULONG syncTimeUs, ULONG mergeFlags) {
    ecb.record = record;
    ecb.recordLength = static_cast<USHORT>(bytes);
    ecb.flags |= FH_ECB_RECORD;
    ecb.syncTimeUs = syncTimeUs;
    ecb.mergeFlags = mergeFlags;
}

// The last up to 13 characters of a path and their zero: the last min(length + 1, 14) bytes.
void StoreFileTail(UCHAR* out, const char* path) {
    if (path == nullptr) path = "";
    const std::size_t length = std::strlen(path);
    // A path of 20 characters gives min(21, 14) = 14, and the copy starts at offset 21 - 14 = 7:
    // characters 7 to 19 and the zero. A path of 5 characters gives 6 and is copied whole from
    // offset 0. The rest of the field keeps the zeros the builder put there.
    const std::size_t take = std::min(length + 1, kFhShutdownFileChars);
    std::memcpy(out, path + (length + 1 - take), take);
}

void StoreVersion(UCHAR* out, const VersionStamp* version) {
    // With no version the field stays as the builder's memset left it, so the record must be
    // cleared before this is called.
    if (version == nullptr) return;
    const auto bytes = version->ToBytes();
    std::memcpy(out, bytes.data(), bytes.size());
}

// An argument outside the listed values: an internal error of the caller.
[[noreturn]] void BadArgument(ULONG line) {
    // The line comes from the call site's __LINE__, so the shutdown record shows which entry
    // refused its argument.
    VlxFh_BugCheck(kFhComponentId, line, FH_SRC_EXPORT, &Mon().ownRecord.version, STATUS_VLX_INVALID_ARGUMENT, 0);
}

// Meaningful after the block has been submitted: no builder here sets this flag, so before the run
// the answer is always yes.
bool LocalIopStays(const FhEcb& ecb) { return (ecb.flags & FH_ECB_LOCAL_IOP_REMOVED) == 0; }

// A synchronous report that still waits for the peer after its run cannot wait any longer.
void RunAtOnce(FhEcb& ecb) {
    FhRunStateMachine(&ecb);
    // The block and its record sit in the reporting function's stack frame. Returning with the
    // report unfinished would leave it without the storage it was built in.
    if (ecb.flags & FH_ECB_WAITING) KeBugCheck(static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR));
}

// Zero means the id is not an IOP. BuildProviderCommFailure treats that as a bad argument, while
// FhBuildIllegalMessage calls this for the three IOP ids alone and so does not see it.
USHORT PathOfIop(ULONG iopId) {
    switch (iopId) {
        case ELEMENT_ID_IOP1: return 0x10;
        case ELEMENT_ID_IOP2: return 0x20;
        case ELEMENT_ID_IOP3: return 0x40;
        default: return 0;
    }
}

void BuildProviderCommFailure(UCHAR* record, FhEcb& ecb, ULONG providerId, ULONG iopId, NTSTATUS status,
                              ULONG parameter, ULONG fatalAllowed, bool atOnce) {
    const USHORT path = PathOfIop(iopId);
    // BadArgument does not return, so the record is not built for an element other than IOP1 to
    // IOP3.
    if (path == 0) BadArgument(__LINE__);
    std::memset(record, 0, kFhProviderCommFailureRecordBytes);
    Head(record, FHERR_PROV_COMM_FAIL, path);
    record[4] = static_cast<UCHAR>(providerId);
    wire::StoreU32(record + 8, static_cast<ULONG>(status));
    wire::StoreU32(record + 12, parameter);
    // A report run at once gets a sync time of 0, because RunAtOnce stops the system if the block
    // is still waiting afterwards. The queued form takes its time from the parameters.
    Attach(ecb, record, kFhProviderCommFailureRecordBytes, atOnce ? 0 : Fh().params.SyncTimeProviderCommFailure,
           fatalAllowed != 0 ? FH_MERGE_FATAL : 0);
}

// Common body of the three provider entries. The result is 1 when the local IOP stays and 0 when
// the run removed it, but a caller that allowed a fatal outcome does not see the 0, since that
// case ends in the bug check below.
ULONG ProviderCommFailure(ULONG providerId, ULONG iopId, NTSTATUS status, ULONG parameter, ULONG fatalAllowed,
                          bool atOnce) {
    BreakIf(kBreakProviderCommFailure);
    UCHAR record[kFhProviderCommFailureRecordBytes];
    FhEcb ecb{};
    BuildProviderCommFailure(record, ecb, providerId, iopId, status, parameter, fatalAllowed, atOnce);
    if (atOnce) {
        RunAtOnce(ecb);
    } else {
        FhQueueEcb(&ecb);
    }
    // Callers that pass fatalAllowed as nonzero are not expected to handle their own IOP's
    // removal, so the system is stopped here instead of returning to them.
    if (fatalAllowed != 0 && !LocalIopStays(ecb)) {
        VlxFh_BugCheck(kFhComponentId, __LINE__, FH_SRC_EXPORT, &Mon().ownRecord.version, STATUS_VLX_INTERNAL_ERROR, 0);
    }
    return LocalIopStays(ecb) ? 1 : 0;
}

}  // namespace

// ---- Builders ----

void FhBuildShutdown(UCHAR* record, FhEcb& ecb, ULONG component, ULONG line, const char* sourceFile,
                     const VersionStamp* version, NTSTATUS status, ULONG_PTR parameter, ULONG callerDataBytes,
                     const void* callerData, ULONG flags) {
    const FhState& fh = Fh();
    std::memset(record, 0, kFhShutdownRecordBytes);
    Head(record, FHERR_FORCE_LOCAL_IOP_SHUTDOWN, fh.iop.ownPathBit);
    wire::StoreU32(record + 4, component);
    wire::StoreU32(record + 8, static_cast<ULONG>(status));
    wire::StoreU32(record + 12, static_cast<ULONG>(parameter));
    StoreVersion(record + 16, version);
    wire::StoreU32(record + 24, line);
    StoreFileTail(record + 28, sourceFile);
    wire::StoreU32(record + 44, flags);
    // The stored length is the number of bytes really copied: 0 when there is no data pointer,
    // whatever length was given, and otherwise the caller's length cut to the field's maximum. A
    // reader of the record can therefore rely on it.
    const ULONG dataBytes =
        callerData == nullptr ? 0 : std::min<ULONG>(callerDataBytes, static_cast<ULONG>(kFhShutdownCallerDataMax));
    wire::StoreU32(record + 48, dataBytes);
    if (dataBytes != 0) std::memcpy(record + 52, callerData, dataBytes);
    Attach(ecb, record, kFhShutdownRecordBytes, fh.params.SyncTimeBugcheck,
           (flags & FORCE_SHUTDOWN_BUGCHECK) ? FH_MERGE_FATAL : 0);
    // These flags are added after Attach, which ORs its own bit in and leaves the others standing.
    // The fault flag also names the local IOP as implicated in the control block, besides the path
    // bit already in the record.
    if (flags & FORCE_SHUTDOWN_NO_IPI) ecb.flags |= FH_ECB_NO_IPI;
    if (flags & FORCE_SHUTDOWN_FAULT) ecb.implicated |= fh.iop.ownPathBit;
}

// Returns false for a target or kind outside the lists, before the record or block is touched, and
// both callers turn that into BadArgument. For example CE2 with kind 3 gives path 0x04, the
// directed error id, 25 in byte 4, 1 in byte 16 and a sync time of 0.
bool FhBuildCeCommFailure(UCHAR* record, FhEcb& ecb, ULONG target, ULONG kind, ULONG word1, ULONG word2) {
    USHORT path = 0;
    switch (target) {
        case ELEMENT_ID_CE1: path = 0x02; break;
        case ELEMENT_ID_CE2: path = 0x04; break;
        case ELEMENT_ID_CE3: path = 0x08; break;
        case ELEMENT_ID_ACTIVE_CES: path = 0; break;
        default: return false;
    }
    USHORT errorId = FHERR_CE_COMM_FAIL;
    ULONG syncTimeUs = 0;
    switch (kind) {
        case 1: syncTimeUs = Fh().params.SyncTimeCeCommFailure; break;
        // Kind 2 keeps the plain error id and the sync time of 0 set above; it differs from kind 1
        // in the time alone.
        case 2: break;
        case 3: errorId = FHERR_CE_COMM_FAIL_DIRECTED; break;
        default: return false;
    }
    std::memset(record, 0, kFhCeCommFailureRecordBytes);
    Head(record, errorId, path);
    record[4] = static_cast<UCHAR>(kScpComponent);
    wire::StoreU32(record + 8, word1);
    wire::StoreU32(record + 12, word2);
    record[16] = kind == 3 ? 1 : 0;
    Attach(ecb, record, kFhCeCommFailureRecordBytes, syncTimeUs, 0);
    return true;
}

// Picks the error id, path and sync time from the timeout case and the two response words in the
// state. The head is written last because its id and path are not settled until then. Cases
// outside 1 to 8 return false with the record untouched.
bool FhBuildSwtackTimeout(UCHAR* record, FhEcb& ecb, ULONG xrnWord0, ULONG xrnWord1, const void* state,
                          ULONG timeoutCase) {
    if (timeoutCase < 1 || timeoutCase > 8) return false;
    const FhState& fh = Fh();
    std::memset(record, 0, kFhSwtackTimeoutRecordBytes);
    wire::StoreU32(record + 4, xrnWord0);
    wire::StoreU32(record + 8, xrnWord1);
    wire::StoreU32(record + 28, timeoutCase);
    USHORT errorId = 0;
    USHORT path = fh.iop.ownPathBit;
    ULONG syncTimeUs = fh.params.SyncTimeSwtackTimeout;
    // Here the state bytes in the record stay zero and the resynch time is used. A null state is
    // accepted for any case and reported as the plain timeout, except case 8, which keeps its path
    // error id.
    if (state == nullptr || timeoutCase == 7 || timeoutCase == 8) {
        errorId = timeoutCase == 8 ? FHERR_SWTACK_TMO_PATH_ERROR : FHERR_SWTACK_TMO_TMO;
        syncTimeUs = fh.params.SyncTimeResynchTimeout;
    } else {
        const auto* bytes = static_cast<const UCHAR*>(state);
        std::memcpy(record + 12, bytes, kFhSwtackStateBytes);
        // Word 0 belongs to path bit 0x10 and word 1 to 0x20, which is why the loop below shifts
        // 0x10 by the index.
        const ULONG responses[2] = {wire::LoadU32(bytes), wire::LoadU32(bytes + 4)};
        // Bits 8 to 15 of the first word decide this: 0x12340056 is a flush, 0x12340156 is not.
        const bool flush = ((xrnWord0 >> 8) & 0xFF) == 0;
        const bool unknown = responses[0] == kAllOnes && responses[1] == kAllOnes;
        USHORT answering = 0;
        for (int i = 0; i < 2; ++i) {
            // Zero and all ones both fail to count as an answer. Words of 0x3000 and 0 give
            // answering = 0x10.
            if (responses[i] != 0 && responses[i] != kAllOnes) answering |= static_cast<USHORT>(0x10 << i);
        }
        switch (timeoutCase) {
            case 1: errorId = FHERR_SWTACK_TMO_COMPLETED; break;
            case 2:
                errorId = unknown ? FHERR_SWTACK_TMO_UNKNOWN
                                  : flush ? FHERR_SWTACK_TMO_FLUSH_REQUEST_LOST : FHERR_SWTACK_TMO_REQUEST_LOST;
                break;
            case 3:
            case 4: errorId = FHERR_SWTACK_TMO_IO_PEND; break;
            default:  // 5 and 6
                // The order of these tests matters. Two unknown words must be caught first, since
                // they leave answering at 0 and would otherwise be taken for a flush with nobody
                // answering or for a lost own response.
                if (unknown) {
                    errorId = FHERR_SWTACK_TMO_SWTACK_LOST;
                } else if (flush) {
                    // A flush reports the IOPs that did answer as its path, where the other
                    // branches report the local IOP or those still waited for.
                    errorId = FHERR_SWTACK_TMO_FLUSH_RESP_WAITING;
                    path = answering;
                } else if ((answering & fh.iop.ownPathBit) == 0) {
                    errorId = FHERR_SWTACK_TMO_RESPONSE_LOST;
                } else {
                    // The IOPs the own response was sent to that have not answered.
                    const ULONG own = responses[fh.iop.ownIndex];
                    // The own bit is in answering here, so the local IOP is the first or second
                    // and its index fits the array. With own index 0 and words 0x3000 and 0, this
                    // is 0x30 & 0x30 & ~0x10 = 0x20: still waiting for the second IOP. If that one
                    // had answered too, the result would be 0 and the report the bogus one, with
                    // no path bits.
                    const USHORT waiting = static_cast<USHORT>((own >> 8) & 0x30 & ~answering);
                    errorId = waiting != 0 ? FHERR_SWTACK_TMO_RESPONSE_WAITING : FHERR_SWTACK_TMO_BOGUS;
                    path = waiting;
                }
                break;
        }
    }
    Head(record, errorId, path);
    Attach(ecb, record, kFhSwtackTimeoutRecordBytes, syncTimeUs, FH_MERGE_FATAL);
    return true;
}

// The packet must not be null. Its node picks the path bit, and its two headers are encoded into
// the record at fixed offsets, so a change in either header's size has to be matched by these
// offsets and the record length.
void FhBuildIllegalMessage(UCHAR* record, FhEcb& ecb, ULONG line, const char* sourceFile, const VersionStamp* version,
                           const IopPacketDescriptor* packet) {
    std::memset(record, 0, kFhIllegalMessageRecordBytes);
    const ULONG node = packet->node;
    USHORT errorId = FHERR_ILLEGAL_MESSAGE;
    USHORT path = 0;
    switch (node) {
        case ELEMENT_ID_CE1: path = 0x02; break;
        case ELEMENT_ID_CE2: path = 0x04; break;
        case ELEMENT_ID_CE3: path = 0x08; break;
        case ELEMENT_ID_ACTIVE_CES: path = 0; break;
        case ELEMENT_ID_IOP1:
        case ELEMENT_ID_IOP2:
        case ELEMENT_ID_IOP3: path = PathOfIop(node); break;
        // An unlisted node comes from the packet and not from the caller, so it gets an error id
        // of its own instead of BadArgument. The node value itself is kept at offset 32.
        default: errorId = FHERR_ILLEGAL_MESSAGE_SOURCE; break;
    }
    Head(record, errorId, path);
    StoreVersion(record + 4, version);
    wire::StoreU32(record + 12, line);
    StoreFileTail(record + 16, sourceFile);
    wire::StoreU32(record + 32, node);
    packet->header.Encode(std::span<std::uint8_t>(record + 36, PacketHeader::kSize));
    packet->transaction.Encode(std::span<std::uint8_t>(record + 72, TransactionHeader::kSize));
    Attach(ecb, record, kFhIllegalMessageRecordBytes, Fh().params.SyncTimeIllegalMessage, 0);
}

// ---- Exported reports ----

UCHAR VlxFh_ForceLocalIopShutdown(ULONG component, ULONG line, const char* sourceFile, const VersionStamp* version,
                                  NTSTATUS status, ULONG_PTR parameter, ULONG callerDataBytes, const void* callerData,
                                  ULONG flags) {
    BreakIf(kBreakShutdown);
    UCHAR record[kFhShutdownRecordBytes];
    FhEcb ecb{};
    FhBuildShutdown(record, ecb, component, line, sourceFile, version, status, parameter, callerDataBytes, callerData,
                    flags);
    // Printed before the state machine is entered, so the cause is on the debugger even when the
    // run does not come back.
    DbgPrint("VLXMON: FH: local IOP shutdown reported by component %lu at %s line %lu, status 0x%08lX\n", component,
             sourceFile == nullptr ? "" : sourceFile, line, static_cast<ULONG>(status));
    UCHAR result = 0;
    // The synchronous flag wins when both flags are set. With neither, the report goes through
    // FhQueueEcb like most reports here.
    if (flags & FORCE_SHUTDOWN_SYNCH) {
        result = FhRunStateMachine(&ecb);
    } else if (flags & FORCE_SHUTDOWN_FH_SPLK) {
        result = FhSubmitEcb(&ecb);
    } else {
        result = static_cast<UCHAR>(FhQueueEcb(&ecb));
    }
    // Returning needs both conditions: the local IOP is condemned and the caller did not ask for a
    // bug check. A shutdown request that left the IOP uncondemned stops the system instead of
    // letting the caller run on.
    if (Fh().localIopCondemned != 0 && (flags & FORCE_SHUTDOWN_BUGCHECK) == 0) return result;
    KeBugCheck(static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR));
}

// The shutdown entry does not return when given the bug check flag, so the KeBugCheck after it is
// a backstop. BadArgument is declared as not returning and depends on that.
void VlxFh_BugCheck(ULONG component, ULONG line, const char* sourceFile, const VersionStamp* version, NTSTATUS status,
                    ULONG_PTR parameter) {
    VlxFh_ForceLocalIopShutdown(component, line, sourceFile, version, status, parameter, 0, nullptr,
                                FORCE_SHUTDOWN_BUGCHECK);
    KeBugCheck(static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR));
}

void VlxFh_BugCheckSynch(ULONG component, ULONG line, const char* sourceFile, const VersionStamp* version,
                         NTSTATUS status, ULONG_PTR parameter) {
    VlxFh_ForceLocalIopShutdown(component, line, sourceFile, version, status, parameter, 0, nullptr,
                                FORCE_SHUTDOWN_BUGCHECK | FORCE_SHUTDOWN_SYNCH);
    KeBugCheck(static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR));
}

// For callers inside the fault handler that hold its lock: the flag sends the report through
// FhSubmitEcb instead of FhQueueEcb. The version is the monitor's own, as there is no parameter
// for it.
void FhBugCheckHoldingLock(ULONG component, ULONG line, const char* sourceFile, NTSTATUS status, ULONG_PTR parameter) {
    VlxFh_ForceLocalIopShutdown(component, line, sourceFile, &Mon().ownRecord.version, status, parameter, 0, nullptr,
                                FORCE_SHUTDOWN_BUGCHECK | FORCE_SHUTDOWN_FH_SPLK);
    KeBugCheck(static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR));
}

NTSTATUS VlxFh_DeviceError(ULONG clientId, ULONG, ULONG) {
    BreakIf(kBreakDeviceError);
    // The client is counted and reported by its low byte, so 0x105 and 0x05 share one history.
    const UCHAR client = static_cast<UCHAR>(clientId);
    const NTSTATUS systemStatus = VlxFh_ThresholdEventLog(kFhComponentId, u"Device Error System", 0, 0, 1);
    const NTSTATUS clientStatus = VlxFh_ThresholdEventLog(kFhComponentId, u"Device Error Client", client, 0, 1);
    bool queued = false;
    const struct {
        NTSTATUS status;
        USHORT errorId;
        UCHAR client;
    } reports[2] = {{systemStatus, FHERR_TH_SYSTEM, 0}, {clientStatus, FHERR_TH_CLIENT, client}};
    // Both thresholds are counted before either report is sent, and one call can queue two
    // reports, the system one first. A fresh block is used for each, so nothing from the first run
    // carries over into the second.
    for (const auto& r : reports) {
        if (r.status != STATUS_VLX_FH_THRESHOLD_EXCEEDED) continue;
        UCHAR record[kFhByteRecordBytes];
        FhEcb ecb{};
        Head(record, r.errorId, Fh().iop.ownPathBit);
        record[4] = r.client;
        Attach(ecb, record, kFhByteRecordBytes, Fh().params.SyncTimeDeviceError, FH_MERGE_FATAL);
        FhQueueEcb(&ecb);
        queued = true;
    }
    // The client's status is returned when nothing was queued; a different system status is not
    // passed on.
    return queued ? STATUS_SUCCESS : clientStatus;
}

void VlxFh_LocalIopHardwareFault(const void* faultRecord) {
    FhState& fh = Fh();
    // A local IOP that is already condemned gets no further hardware report, and neither does a
    // null record or a monitor that answers CheckNoVlx with true.
    if (faultRecord == nullptr || VlxMon_CheckNoVlx() || fh.localIopCondemned != 0) return;
    // Only the bytes the caller's length covers are read.
    UCHAR data[kFhHardwareFaultCallerMax] = {};
    const ULONG length = wire::LoadU32(static_cast<const UCHAR*>(faultRecord));
    const ULONG taken = std::min<ULONG>(length, static_cast<ULONG>(kFhHardwareFaultCallerMax));
    // Fields beyond the caller's length read as zero because the buffer starts cleared. A length
    // of 8 with type 1 therefore has a count of 0, and is dropped whenever the limit is above 0.
    std::memcpy(data, faultRecord, taken);
    const USHORT errorType = wire::LoadU16(data + 4);
    const USHORT errorCount = wire::LoadU16(data + 8);
    // Error types 1 and 3 are held back until their count reaches the limit; other types are
    // reported at the first occurrence.
    if ((errorType == 1 || errorType == 3) && errorCount < fh.params.MaxLocalDeviceTmo) return;
    UCHAR record[kFhHardwareFaultRecordBytes] = {};
    FhEcb ecb{};
    Head(record, FHERR_IOP_HARDWARE_FAULT, fh.iop.ownPathBit);
    std::memcpy(record + 4, data, taken);
    Attach(ecb, record, kFhHardwareFaultRecordBytes, 0, 0);
    FhQueueEcb(&ecb);
}

void VlxFh_InvalidMessage(ULONG detail, ULONG) {
    BreakIf(kBreakInvalidMessage);
    UCHAR record[kFhByteRecordBytes];
    FhEcb ecb{};
    Head(record, FHERR_INVALID_PACKET, Fh().iop.ownPathBit);
    record[4] = static_cast<UCHAR>(detail);
    Attach(ecb, record, kFhByteRecordBytes, Fh().params.SyncTimeInvalidMessage, FH_MERGE_FATAL);
    FhQueueEcb(&ecb);
}

// Passes fatalAllowed as 1, so the removal of the local IOP ends in a bug check and the one value
// that can come back is 1. The Ex form with fatalAllowed 0 is the one that can return 0.
ULONG VlxFh_ProviderCommFailure(ULONG providerId, ULONG iopId, NTSTATUS status, ULONG parameter) {
    return ProviderCommFailure(providerId, iopId, status, parameter, 1, false);
}

ULONG VlxFh_ProviderCommFailureEx(ULONG providerId, ULONG iopId, NTSTATUS status, ULONG parameter,
                                  ULONG fatalAllowed) {
    return ProviderCommFailure(providerId, iopId, status, parameter, fatalAllowed, false);
}

ULONG FhProviderCommFailureSynch(ULONG providerId, ULONG iopId, NTSTATUS status, ULONG parameter) {
    return ProviderCommFailure(providerId, iopId, status, parameter, 1, true);
}

// Merged without the fatal flag, and 0 is returned if the run removed the local IOP, so the caller
// has to look at the result.
ULONG VlxFh_BadSwtackXrn(ULONG xrnWord0, ULONG xrnWord1) {
    BreakIf(kBreakBadSwtackXrn);
    UCHAR record[kFhBadSwtackXrnRecordBytes];
    FhEcb ecb{};
    Head(record, FHERR_BAD_SWTACK_XRN, Fh().iop.ownPathBit);
    wire::StoreU32(record + 4, xrnWord0);
    wire::StoreU32(record + 8, xrnWord1);
    Attach(ecb, record, kFhBadSwtackXrnRecordBytes, Fh().params.SyncTimeBadSwtackXrn, 0);
    FhQueueEcb(&ecb);
    return LocalIopStays(ecb) ? 1 : 0;
}

void VlxFh_SwtackTimeout(ULONG xrnWord0, ULONG xrnWord1, const void* state, ULONG timeoutCase) {
    BreakIf(kBreakSwtackTimeout);
    UCHAR record[kFhSwtackTimeoutRecordBytes];
    FhEcb ecb{};
    // The state may be null, but when it is given with cases 1 to 6 it must hold
    // kFhSwtackStateBytes readable bytes.
    if (!FhBuildSwtackTimeout(record, ecb, xrnWord0, xrnWord1, state, timeoutCase)) BadArgument(__LINE__);
    FhQueueEcb(&ecb);
}

// Carries no record: the fault condition flag and the transport's word are all the state machine
// gets. It runs in this call, unlike FhReportFaultCondition, which queues its block.
UCHAR VlxFh_FaultNotificationSynch(PVOID transportWord) {
    BreakIf(kBreakFaultCondition);
    FhEcb ecb{};
    ecb.flags = FH_ECB_FAULT_CONDITION;
    ecb.portWord = transportWord;
    return FhRunStateMachine(&ecb);
}

BOOLEAN VlxFh_IsActive(PULONG firstSequenceWord) {
    FhState& fh = Fh();
    // Filled in whatever the answer is, so a caller may read the sequence word even when FALSE is
    // returned.
    if (firstSequenceWord != nullptr) *firstSequenceWord = fh.sequences[fh.iop.ownIndex].sequence[0];
    const bool partitioned = fh.current != nullptr && (fh.current->contextFlags & 0x8) != 0;
    // The || binds tighter than the ?:, so either condition alone gives TRUE.
    return partitioned || fh.localIopCondemned != 0 ? TRUE : FALSE;
}

// ---- The monitor's entries ----

BOOLEAN FhReportFaultCondition(const IopxFaultCondition& condition) {
    BreakIf(kBreakFaultCondition);
    FhEcb ecb{};
    ecb.flags = FH_ECB_FAULT_CONDITION;
    ecb.portBlock = condition.port;
    ecb.portWord = condition.adapterContext;
    FhQueueEcb(&ecb);
    return TRUE;
}

BOOLEAN FhReportIllegalMessage(ULONG line, const char* sourceFile, const VersionStamp* version,
                               const IopPacketDescriptor* packet) {
    BreakIf(kBreakIllegalMessage);
    UCHAR record[kFhIllegalMessageRecordBytes];
    FhEcb ecb{};
    FhBuildIllegalMessage(record, ecb, line, sourceFile, version, packet);
    FhQueueEcb(&ecb);
    return LocalIopStays(ecb) ? TRUE : FALSE;
}

BOOLEAN FhReportUnknownIopClient(ULONG word1, ULONG word2) {
    BreakIf(kBreakUnknownClient);
    FhState& fh = Fh();
    // Counts the held back requests as well, so this can run well ahead of the number of reports.
    ++fh.unknownClientRequests;
    // The CEs send as fast as they like, and each report is an event of its own that may wait for
    // the peer: the threshold keeps the event for rare requests and for the one that reaches it,
    // and holds the rest back until they thin out below it. The history is kept (no clear flag),
    // so a steady stream stays above the threshold. Without the threshold each one is reported.
    const NTSTATUS counted = VlxFh_ThresholdEventLog(kFhComponentId, u"Unknown IOP Client", 0, 0, 0);
    if (counted == STATUS_VLX_FH_THRESHOLD_EXCEEDED) {
        // The exchange returns the old value, so the first request over the threshold finds 0 and
        // is reported, and later ones find 1 and are held. Below, over, over, below, over gives
        // report, report, hold, report, report. Nothing is submitted for a held request, so TRUE
        // is right: the local IOP stays.
        if (InterlockedExchange(&fh.unknownClientHolding, 1) != 0) {
            ++fh.unknownClientHeld;
            return TRUE;
        }
    } else if (counted == STATUS_SUCCESS) {
        // Ends the holding, so the next crossing is reported again. Any other status leaves the
        // mark as it is and still reports the request.
        InterlockedExchange(&fh.unknownClientHolding, 0);
    }
    UCHAR record[kFhIllegalMessageRecordBytes] = {};
    FhEcb ecb{};
    Head(record, FHERR_UNKNOWN_IOP_CLIENT, 0);
    wire::StoreU32(record + 4, word1);
    wire::StoreU32(record + 8, word2);
    Attach(ecb, record, kFhIllegalMessageRecordBytes, fh.params.SyncTimeUnknownIopClient, 0);
    FhQueueEcb(&ecb);
    return LocalIopStays(ecb) ? TRUE : FALSE;
}

void FhReportCeCommFailure(ULONG target, ULONG kind, ULONG word1, ULONG word2) {
    BreakIf(kBreakCeCommFailure);
    UCHAR record[kFhCeCommFailureRecordBytes];
    FhEcb ecb{};
    if (!FhBuildCeCommFailure(record, ecb, target, kind, word1, word2)) BadArgument(__LINE__);
    FhQueueEcb(&ecb);
}

void FhReportCeCommFailureSynch(ULONG target, ULONG kind, ULONG word1, ULONG word2) {
    BreakIf(kBreakCeCommFailure);
    UCHAR record[kFhCeCommFailureRecordBytes];
    FhEcb ecb{};
    if (!FhBuildCeCommFailure(record, ecb, target, kind, word1, word2)) BadArgument(__LINE__);
    // Same record as the queued form, but the state machine runs in this call, and a block left
    // waiting ends in RunAtOnce's bug check.
    RunAtOnce(ecb);
}

void FhSubmitNop() {
    UCHAR record[kFhNopRecordBytes] = {};
    FhEcb ecb{};
    Head(record, FHERR_NOP, Fh().iop.ownPathBit);
    Attach(ecb, record, kFhNopRecordBytes, 0, 0);
    // Added after Attach so that the block carries both the record flag and the NOP flag.
    ecb.flags |= FH_ECB_NOP;
    FhSubmitEcb(&ecb);
}

void FhSubmitDpcDuList() {
    FhEcb ecb{};
    // A block with no record; the flag alone tells the state machine what is wanted.
    ecb.flags = FH_ECB_DPC_DU_LIST;
    FhSubmitEcb(&ecb);
}
