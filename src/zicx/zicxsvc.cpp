// The members of the polled service table: polled reads of SYSERR records and priority
// messages, polled priority sends, sends through the adapter's command buffer, the adapter
// commands and status reads, and the reads of the pools for the credits the monitor hands out.
//
// Callers at the card's IRQL (the fault handler with the other processors held, the SCP
// synchronised with the card's interrupt) use them one at a time: each polled buffer is single.
#include <algorithm>
#include <cstring>

#include "include/packet_header.h"
#include "platform/nt/dbg.h"
#include "src/zicx/zicx.h"

namespace {

constexpr NTSTATUS kNothingPending = static_cast<NTSTATUS>(0xC7D0000C);
constexpr NTSTATUS kInvalidArgument = static_cast<NTSTATUS>(0xC7D00011);
constexpr NTSTATUS kBodyCut = static_cast<NTSTATUS>(0xC7D00013);
constexpr NTSTATUS kHeaderChecksum = static_cast<NTSTATUS>(0xC7D00014);
constexpr NTSTATUS kPathDown = static_cast<NTSTATUS>(0xC7D2000A);
constexpr NTSTATUS kLengthMisfit = static_cast<NTSTATUS>(0xC7EE000F);
constexpr NTSTATUS kWrongState = static_cast<NTSTATUS>(0xC7D00002);
constexpr NTSTATUS kRefused = static_cast<NTSTATUS>(0xC7D00004);
constexpr NTSTATUS kTimeout = static_cast<NTSTATUS>(0xC7D00008);
constexpr NTSTATUS kNoActivePort = static_cast<NTSTATUS>(0xC7D0000B);
constexpr NTSTATUS kAdapterFailure = static_cast<NTSTATUS>(0xC7D0000F);

// What follows the control word of a polled message: the PacketHeader, then the body.
constexpr ULONG kHeaderAt = 4;
constexpr ULONG kBodyAt = kHeaderAt + PacketHeader::kSize;
// The largest read: the polled buffer less its control word.
constexpr ULONG kMostReadBytes = kZicxPolledBufferBytes - 4;
// An inline command-buffer message: outer control word, three words, inner control word,
// PacketHeader, body.
constexpr ULONG kInlineHeaderAt = 20;
constexpr ULONG kInlineBodyAt = kInlineHeaderAt + PacketHeader::kSize;
constexpr ULONG kCardCommandDataBytes = 1024;

constexpr ULONG kSyserrBreakBits = 0xFF000000;
constexpr ULONG kBreakBit25 = 0x2000000;
constexpr ULONG kBreakBit26 = 0x4000000;
constexpr ULONG kBreakCommandBufferSend = 0x4;

ULONG Load32(const UCHAR* p) {
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}

bool BelowCardIrql(const ZicxState& z) { return KeGetCurrentIrql() < z.irql; }

// A port whose path is neither Offline nor Ready (Online or Active) can carry a polled send.
bool PathCarries(const ZicxState& z, ULONG port) {
    const ULONG state = z.ports[port - 1].pathState;
    return state != PATH_STATE_OFFLINE && state != PATH_STATE_READY;
}
bool AnyPathActive(const ZicxState& z) {
    return z.ports[0].pathState == PATH_STATE_ACTIVE || z.ports[1].pathState == PATH_STATE_ACTIVE;
}

// ---- Polled reads ----------------------------------------------------------------------------

struct PolledMessage {
    PacketHeader header;
    const UCHAR* body = nullptr;
    ULONG delivered = 0;  // body bytes the adapter gave after the header
};

// Reads the adapter's next SYSERR record or priority message into its polled buffer and checks
// what the adapter delivered; fills the caller's kind, length and source from its PacketHeader.
NTSTATUS ReadPolled(ZicxState& z, bool priority, PolledMessage* m, PULONG outLength, PULONG outSource, PULONG outKind) {
    if (!ZicApiTestCondition(&z.adapter, priority ? ZIC_COND_PRIORITY : ZIC_COND_SYSERR)) return kNothingPending;
    PUCHAR buffer = priority ? z.priorityBuffer : z.syserrReadBuffer;
    ULONG read = 0;
    const NTSTATUS s = priority ? ZicApiReadPriorityMessage(&z.adapter, buffer, kZicxPolledBufferBytes, &read)
                                : ZicApiReadSyserr(&z.adapter, buffer, kZicxPolledBufferBytes, &read);
    if (s != STATUS_SUCCESS) {
        if (s == kRefused || s == kTimeout || s == kNothingPending || s == kAdapterFailure || s == kBodyCut) return s;
        ZicxInternalError(z, s, ZICX_SRC_SVC, __LINE__);
    }
    const ULONG controlWord = Load32(buffer);
    // A read shorter than a PacketHeader would leave the header's bytes those of an earlier read.
    if (read == 0 || read > (controlWord & 0xFFFF) * 4 || read > kMostReadBytes || read < PacketHeader::kSize) {
        return kLengthMisfit;
    }
    PacketHeader::Decode(std::span<const std::uint8_t>(buffer + kHeaderAt, PacketHeader::kSize), &m->header);
    m->body = buffer + kBodyAt;
    m->delivered = read - PacketHeader::kSize;
    if (outKind != nullptr) *outKind = m->header.kind;
    if (outLength != nullptr) *outLength = m->header.length;
    if (outSource != nullptr) {
        // A message that came through a link names it: the port by control-word bit 23.
        const bool throughPort = ((controlWord >> 24) & 0xF) != 0;
        *outSource = throughPort ? ((controlWord & (1u << 23)) ? 2 : 1) : z.cardElementId;
    }
    if (!PacketHeaderChecksumValid(std::span<const std::uint8_t>(buffer + kHeaderAt, PacketHeader::kSize))) {
        ZicApiPulseControlBit26(&z.adapter);
        return kHeaderChecksum;
    }
    return STATUS_SUCCESS;
}

// The body bytes a caller's buffer gets: never more than the header names, the adapter
// delivered, or the buffer holds.
ULONG CopyBody(const PolledMessage& m, PVOID buffer, ULONG length) {
    const ULONG n = std::min({length, m.header.length, m.delivered});
    if (buffer != nullptr && n != 0) std::memcpy(buffer, m.body, n);
    return n;
}

void ApplySyserrBreakpoints(ZicxState& z, const PolledMessage& m, ULONG copied) {
    USHORT kind = 0;
    if (m.delivered >= 6) std::memcpy(&kind, m.body + 4, 2);
    const char* name = nullptr;
    const bool stop = ZicxSyserrBreakDecision(kind, z.params.Breakpoints, &name);
    ZicxTrace(z, 43, kind, stop ? 1 : 0, copied);
    if (!stop) return;
    DbgPrint("\nVLXZICX: Breakpointed due to %s SYSERR!\n", name);
    DbgBreakPoint();
}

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
    PolledMessage m;
    ULONG source = 0, kind = 0;
    const NTSTATUS s = ReadPolled(z, false, &m, outLength, &source, &kind);
    if (outSource != nullptr) *outSource = source;
    if (outKind != nullptr) *outKind = kind;
    if (s != STATUS_SUCCESS) return s;
    const ULONG copied = CopyBody(m, buffer, length);
    ZicxTrace(z, 96, kind, m.header.length, source, true);
    if (z.params.Breakpoints & kSyserrBreakBits) ApplySyserrBreakpoints(z, m, copied);
    return copied < m.header.length ? kBodyCut : STATUS_SUCCESS;
}

NTSTATUS PolledPriorityReceive(PVOID context, PVOID buffer, ULONG length, PULONG outLength, PULONG outSource,
                               PULONG outKind, PBOOLEAN outSyserrPending) {
    ZicxState& z = ZicxFromContext(context);
    const auto answer = [&](NTSTATUS s) {
        if (s != STATUS_SUCCESS && outSyserrPending != nullptr) {
            *outSyserrPending = ZicApiTestCondition(&z.adapter, ZIC_COND_SYSERR);
        }
        return s;
    };
    if (BelowCardIrql(z)) return answer(STATUS_ZICX_WRONG_IRQL);
    PolledMessage m;
    ULONG source = 0, kind = 0;
    const NTSTATUS s = ReadPolled(z, true, &m, outLength, &source, &kind);
    if (outSource != nullptr) *outSource = source;
    if (outKind != nullptr) *outKind = kind;
    if (s != STATUS_SUCCESS) return answer(s);
    const ULONG copied = CopyBody(m, buffer, length);
    if (copied < m.header.length) return answer(kBodyCut);
    ZicxTrace(z, 44, kind, m.header.length, source);
    return STATUS_SUCCESS;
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

// ---- Polled sends ------------------------------------------------------------------------------

NTSTATUS PolledPrioritySend(PVOID context, const void* data, ULONG length, ULONG kind, ULONG xrnLow, ULONG xrnHigh,
                            ULONG flags) {
    ZicxState& z = ZicxFromContext(context);
    if (BelowCardIrql(z)) return STATUS_ZICX_WRONG_IRQL;
    if (length > kZicxPolledBufferBytes - kBodyAt) return kInvalidArgument;
    if (((flags & 0x8) && !AnyPathActive(z)) || ((flags & 0x1) && !PathCarries(z, 1)) ||
        ((flags & 0x2) && !PathCarries(z, 2))) {
        return kPathDown;
    }
    PUCHAR b = z.priorityBuffer;
    std::memset(b, 0, kZicxPolledBufferBytes);
    ULONG controlWord = 0;
    ZicApiMakeControlWord(&controlWord, 4, flags & 0xB, PacketHeader::kSize + length, 0);
    std::memcpy(b, &controlWord, 4);
    PacketHeader h;
    h.kind = kind;
    h.length = length;
    h.xrn = Xrn::FromWords(xrnLow, xrnHigh);
    h.SealHeaderChecksum();
    h.Encode(std::span<std::uint8_t>(b + kHeaderAt, PacketHeader::kSize));
    if (length != 0) std::memcpy(b + kBodyAt, data, length);
    ZicxTrace(z, 24, kind, length, flags);
    return ZicApiSendPriorityMessage(&z.adapter, b, kZicxPolledBufferBytes);
}

NTSTATUS CommandBufferSend(ZicxState& z, ULONG command, const void* data, ULONG length, ULONG kind, ULONG targetFlags,
                           ULONG portFlags) {
    if (BelowCardIrql(z)) return STATUS_ZICX_WRONG_IRQL;
    if (command == 9) {
        ZicxTrace(z, 52, ZicApiReadInterruptStatusRegister(&z.adapter), ZicApiGetInterruptMask(&z.adapter), kind);
        ZicxBreak(z, kBreakCommandBufferSend, "command-buffer send");
    } else {
        ZicxTrace(z, 53, kind, length, targetFlags);
    }
    // The whole inline message goes into the adapter's command data area.
    if (length > kCardCommandDataBytes - kInlineBodyAt) return kInvalidArgument;
    const ULONG target = targetFlags & 0xB;
    if ((target == 1 && !PathCarries(z, 1)) || (target == 2 && !PathCarries(z, 2)) ||
        ((targetFlags & 0x8) && !AnyPathActive(z))) {
        return kPathDown;
    }
    PUCHAR b = z.commandBuffer;
    std::memset(b, 0, kZicxCommandBufferBytes);
    ULONG words[5];
    ZicApiInitInlineDescriptor(words, command, target, portFlags & 0xB, PacketHeader::kSize + length, 0);
    std::memcpy(b, words, sizeof words);
    PacketHeader h;
    h.kind = kind;
    h.length = length;
    h.SealHeaderChecksum();
    h.Encode(std::span<std::uint8_t>(b + kInlineHeaderAt, PacketHeader::kSize));
    if (length != 0) std::memcpy(b + kInlineBodyAt, data, length);
    // The card refuses a priority message only when no port it names can carry it (ports the
    // monitor has not yet opened, cables pulled): no path, as for a named port whose path is down.
    const NTSTATUS s = ZicApiSendPriorityMessage(&z.adapter, b, kZicxCommandBufferBytes);
    return s == kRefused ? kPathDown : s;
}

NTSTATUS CommandBufferSend9(PVOID context, const void* data, ULONG length, ULONG kind, ULONG targetFlags,
                            ULONG portFlags) {
    return CommandBufferSend(ZicxFromContext(context), 9, data, length, kind, targetFlags, portFlags);
}
NTSTATUS CommandBufferSend4(PVOID context, const void* data, ULONG length, ULONG kind, ULONG targetFlags,
                            ULONG portFlags) {
    return CommandBufferSend(ZicxFromContext(context), 4, data, length, kind, targetFlags, portFlags);
}

// ---- Adapter commands and status -------------------------------------------------------------------

// What an adapter command's failure becomes: refusals the caller can act on are answered; a card
// that timed out or failed is a malfunction and, where the IOP can still shut down in order, its
// deferred shutdown; anything else is an internal error.
NTSTATUS CommandResult(ZicxState& z, NTSTATUS s, bool invalidAnswered, ULONG line) {
    if (s == STATUS_SUCCESS || s == kWrongState || s == kRefused || s == kNoActivePort) return s;
    if (s == kInvalidArgument && invalidAnswered) return s;
    if (s == kTimeout || s == kAdapterFailure) {
        ZicxReportAdapterFailure(z, s, ZICX_SRC_SVC, line);
        if (KeGetCurrentIrql() <= DISPATCH_LEVEL) {
            ZicxDeferredIopShutdown(z, line, ZICX_SRC_SVC, static_cast<ULONG>(s), 0, nullptr);
        }
        return s;
    }
    ZicxInternalError(z, s, ZICX_SRC_SVC, line);
}

NTSTATUS LinkStatus(PVOID context, ULONG out[4]) {
    ZicxState& z = ZicxFromContext(context);
    const ULONG w1 = ZicApiGetStatusWord(&z.adapter, 1);
    const ULONG identity = w1 & 7;  // the word's other bits are the card's power and port flags
    out[0] = w1;
    out[1] = ZicApiGetStatusWord(&z.adapter, identity == 1 || identity == 2 ? 4 : 3);
    out[2] = ZicApiGetStatusWord(&z.adapter, 2);
    out[3] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS CopyRelayStatus(PVOID context, PULONG out) {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    ZicxState& z = ZicxFromContext(context);
    *out = 0;
    return ZicApiReadStatusWord(&z.adapter, 10, out);
}

NTSTATUS Command5(PVOID context, ULONG port) {
    ZicxState& z = ZicxFromContext(context);
    const NTSTATUS s = ZicApiPortCommand5(&z.adapter, port);
    ZicxTrace(z, 104, port, static_cast<ULONG>(s), 0);
    return CommandResult(z, s, true, __LINE__);
}

NTSTATUS PlainCommand(PVOID context, ULONG code, ULONG trace, bool invalidAnswered, ULONG line) {
    ZicxState& z = ZicxFromContext(context);
    const NTSTATUS s = ZicApiAdapterCommand(&z.adapter, code);
    ZicxTrace(z, trace, code, static_cast<ULONG>(s), 0);
    return CommandResult(z, s, invalidAnswered, line);
}
NTSTATUS Command6(PVOID context) { return PlainCommand(context, 6, 105, false, __LINE__); }
NTSTATUS Command10(PVOID context) { return PlainCommand(context, 10, 106, true, __LINE__); }
NTSTATUS Command9(PVOID context) { return PlainCommand(context, 9, 109, false, __LINE__); }

NTSTATUS Command7(PVOID context) {
    ZicxState& z = ZicxFromContext(context);
    const NTSTATUS s = ZicApiCommand7(&z.adapter);
    ZicxTrace(z, 107, 7, static_cast<ULONG>(s), 0);
    return CommandResult(z, s, false, __LINE__);
}

NTSTATUS Command8(PVOID context) {
    ZicxState& z = ZicxFromContext(context);
    const NTSTATUS s = ZicApiCommand8(&z.adapter);
    ZicxTrace(z, 108, 8, static_cast<ULONG>(s), 0);
    return CommandResult(z, s, false, __LINE__);
}

NTSTATUS FaultInsertion(PVOID context, ULONG mode, ULONG code, ULONG target, ULONG parameter) {
    ZicxState& z = ZicxFromContext(context);
    ULONG id = 0;
    if (!ZicxAdapterFaultId(code, &id)) return kInvalidArgument;
    ZicxTrace(z, 111, code, id, target);
    const NTSTATUS s = ZicApiInsertAdapterFault(&z.adapter, mode, id, target, parameter);
    // The card refuses a fault for a CE whose port is down, or one it does not know: answered.
    return CommandResult(z, s, true, __LINE__);
}

NTSTATUS PortStatusWords(PVOID context, ULONG out[6]) {
    ZicxState& z = ZicxFromContext(context);
    ZicApiReadPortStatusWords(&z.adapter, out);
    return STATUS_SUCCESS;
}

ULONG RoleStatus(PVOID context) { return ZicApiGetRoleStatus(&ZicxFromContext(context).adapter); }

// ---- The pools ---------------------------------------------------------------------------------

NTSTATUS PoolCapacities(PVOID context, ULONG out[9]) {
    const ZicxState& z = ZicxFromContext(context);
    for (int c = 0; c < kZicxClasses; ++c) {
        for (int s = 0; s < 3; ++s) out[c * 3 + s] = z.classes[c].capacity[s];
    }
    return STATUS_SUCCESS;
}

NTSTATUS CreditFetch(PVOID context, ULONG out[18]) {
    ZicxState& z = ZicxFromContext(context);
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return STATUS_ZICX_WRONG_IRQL;
    if (!AnyPathActive(z)) return kPathDown;
    // The monitor fetches for a CE that has become active: the reclaim of the last one has ended.
    if (z.reclaiming) ZicxInternalError(z, STATUS_ZICX_INTERNAL_ERROR, ZICX_SRC_SVC, __LINE__);
    // Per class, as subtype 5 carries them: three capacities, then three credits.
    for (int c = 0; c < kZicxClasses; ++c) {
        ZicxPoolClass& pc = z.classes[c];
        KIRQL old;
        KeAcquireSpinLock(&pc.lock, &old);
        for (int s = 0; s < 3; ++s) {
            if (pc.unsentCredits[s] > pc.bufferCount[s]) {
                ZicxInternalError(z, STATUS_ZICX_INTERNAL_ERROR, ZICX_SRC_SVC, __LINE__);
            }
            out[c * 6 + s] = pc.capacity[s];
            out[c * 6 + 3 + s] = pc.unsentCredits[s];
            pc.unsentCredits[s] = 0;
        }
        KeReleaseSpinLock(&pc.lock, old);
    }
    // Credited messages are taken again from here on; what the pools return is owed from now.
    z.creditsReset = false;
    ZicxTrace(z, 41, out[3], out[9], out[15]);
    return STATUS_SUCCESS;
}

// ---- Tables ----------------------------------------------------------------------------------------

struct SyserrBreakRow {
    USHORT kind;
    const char* name;
    UCHAR rule;  // 25: on bit 25; 26: on bit 26 without bit 25; 0: always
};
constexpr SyserrBreakRow kSyserrBreaks[] = {
    {1, "ZIC_GENERAL_PROTOCOL", 25},
    {2, "ZIC_ACK_TMO", 26},
    {3, "ZIC_NAK", 26},
    {4, "ZIC_PCI", 26},
    {6, "ZIC_COMPARE", 26},
    {7, "ZIC_COMPARE_TMO", 26},
    {8, "ZIC_COMPARE_ERROR_DUMP", 26},
    {9, "ZIC_HARDWARE_XOFF_TMO", 26},
    {10, "ZIC_FREEZE_RESPONSE_TMO", 25},
    {11, "ZIC_FREEZE_RELEASE_TMO", 25},
    {12, "ZIC_CE_FREEZE_PROTOCOL", 26},
    {13, "ZIC_IOP_FREEZE_PROTOCOL", 26},
    {14, "ZIC_INTERNAL_WARNING", 25},
    {15, "ZIC_INTERNAL_ERROR", 25},
    {16, "ZIC_RECEIVE_QUEUE_OVERRUN", 25},
    {128, "CEX_TRUNCATION_ERROR", 0},
    {129, "CEX_RESPONSE_DATA_MISCOMPARE", 0},
    {130, "CEX_ALL_HEADER_ONLY", 0},
    {131, "CEX_WRONG_RESPONSE_MODE", 0},
    {132, "CEX_IOP_RESPONDING_MISMATCH", 0},
    {133, "CEX_UNREQUESTED_RESPONSE", 0},
    {134, "CEX_UNEXPECTED_RESPONSE", 0},
    {135, "CEX_DUPLICATE_RESPONSE", 0},
    {136, "CEX_UNRECOGNIZED_PACKET", 0},
    {137, "CEX_INVALID_COMMAND", 0},
    {138, "CEX_INVALID_COMMAND_SOURCE", 0},
    {139, "CEX_INVALID_CHECKSUM", 0},
    {140, "CEX_FLUSH_RESPONSE_MISMATCH", 0},
    {141, "CEX_DUPLICATE_FLUSH_RESPONSE", 0},
    {142, "CEX_INVALID_FLUSH_RESPONSE", 0},
    {143, "CEX_UNEXPECTED_FLUSH_RESPONSE", 0},
    {144, "CEX_NO_FLUSH_SCOREBOARD_SPACE", 0},
    {149, "CEX_INVALID_REQUEST", 0},
};

struct AdapterFaultRow {
    ULONG code;
    UCHAR id;
    const char* title;
};
constexpr AdapterFaultRow kAdapterFaults[] = {
    {182022, 80, "Sets a bit in a CE ZIC's CEX FIST point mask"},
    {182023, 81, "Clears a bit in a CE ZIC's CEX FIST point mask"},
    {182024, 82, "Clears all bits in a CE ZIC's CEX FIST point mask"},
    {182025, 1, "Remove previous faults"},
    {182026, 10, "Simulate a ZIC hang"},
    {182027, 11, "Forces a ZIC_WARNING SYSERR"},
    {182028, 12, "Forces a ZIC_ERROR SYSERR"},
    {182029, 13, "Simulates a dropped freeze request at the CE"},
    {182030, 14, "Simulates a dropped freeze response at the IOP"},
    {182031, 15, "Simulates a dropped freeze release at the CE"},
    {182032, 30, "Simulates a PCI error on a receive DMA operation"},
    {182033, 31, "Simulates a PCI error on a send DMA operation"},
    {182034, 32, "Simulates a PCI error on a non-DMA host access to the ZIC packet buffer area"},
    {182035, 16, "Simulates overflow of high priority / out-of-band receive queue "},
    {182036, 40, "Simulates compare error on normal, comparable packet"},
    {182037, 41, "Simulates a data CRC error on a received message"},
    {182038, 42, "Simulates a framing error on a received message"},
    {182039, 43, "Simulates a header CRC error on a received message"},
    {182040, 44, "Simulates a REFNUM error on a received message"},
    {182041, 50, "Simulates a dropped ACK message"},
    {182042, 51, "Causes ZIC to stop sending XOFF status"},
    {182043, 52, "Causes ZIC to stop sending XON status"},
    {182044, 17, "Simulates a faulty CE transmitter resulting in compare timeout on the IOP(s)"},
    {182045, 45, "Simulates a faulty transmitter causing input timeouts"},
    {182046, 18, "Simulates a ZIC4 port transition failure"},
};

}  // namespace

bool ZicxSyserrBreakDecision(ULONG kind, ULONG breakpoints, const char** name) {
    if (name != nullptr) *name = "UNKNOWN";
    if ((breakpoints & kSyserrBreakBits) == 0) return false;
    for (const SyserrBreakRow& row : kSyserrBreaks) {
        if (row.kind != kind) continue;
        if (name != nullptr) *name = row.name;
        switch (row.rule) {
        case 25: return (breakpoints & kBreakBit25) != 0;
        case 26: return (breakpoints & kBreakBit26) != 0 && (breakpoints & kBreakBit25) == 0;
        default: return true;
        }
    }
    return false;
}

bool ZicxAdapterFaultId(ULONG code, ULONG* id) {
    for (const AdapterFaultRow& row : kAdapterFaults) {
        if (row.code != code) continue;
        *id = row.id;
        return true;
    }
    return false;
}

void ZicxSetServiceMembers(ZicxServiceTable& t) {
    t.SyserrPending = SyserrPending;
    t.PolledSyserrReceive = PolledSyserrReceive;
    t.PolledPriorityReceive = PolledPriorityReceive;
    t.PolledPrioritySend = PolledPrioritySend;
    t.CommandBufferSend9 = CommandBufferSend9;
    t.CommandBufferSend4 = CommandBufferSend4;
    t.LinkStatus = LinkStatus;
    t.Command5 = Command5;
    t.Command6 = Command6;
    t.CopyRelayStatus = CopyRelayStatus;
    t.Command10 = Command10;
    t.Command9 = Command9;
    t.FaultInsertion = FaultInsertion;
    t.Command7 = Command7;
    t.Command8 = Command8;
    t.SyserrReadDispatch = SyserrReadDispatch;
    t.PoolCapacities = PoolCapacities;
    t.CreditFetch = CreditFetch;
    t.PortStatusWords = PortStatusWords;
    t.RoleStatus = RoleStatus;
}
