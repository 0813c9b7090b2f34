// Priority messages and the CE control messages the IOPs send: the notices of the CE
// synchronisation, the reset request, and the commands that change which IOPs the CE talks to
// (port control, REMOVE_IOP, ACTIVATE_IOP), each answered with a code-48 reply sent as a
// priority message. Every length, port and code from an IOP is checked against what arrived
// before it is used: nothing an IOP sends makes the CE read past a buffer or reset.
#include <cstring>

#include "include/ce_control.h"
#include "include/wire.h"
#include "platform/hal/hal.h"
#include "platform/nt/dbg.h"
#include "include/status.h"
#include "src/cex/cex_state.h"

namespace {

constexpr const char* kFile = "cexctl.c";
constexpr ULONG kFrameHeader = 4 + PacketHeader::kSize;  // control word and PacketHeader
constexpr ULONG kLinkRequestBytes = 28;                   // what port control reads
constexpr ULONG kLinkDataCreditsOffset = 12;
constexpr ULONG kScpClient = 25;
constexpr ULONG kZeroSumSeed = 0x12669999;
constexpr ULONG kLostCommunication = 0x800000;
constexpr ULONG kDebugBreakBeforeReset = 1u << 30;
// REMOVE_IOP flag bit 2: the IOP froze the links first and waits for the answer.
constexpr ULONG kRemoveReplyAsked = 0x4;
// Link requests (code 20): undo and prepare of the joining IOP's link.
constexpr ULONG kLinkUndo = 1;
constexpr ULONG kLinkPrepare = 2;

PUCHAR DataOf(CexSyserrBuffer* record) { return record->Frame + 4 + PacketHeader::kSize + SyserrRecord::kDataOffset; }

// The body of a received control message: its PacketHeader length, no more than arrived.
struct Body {
    const UCHAR* bytes;
    ULONG length;
    ULONG Word(ULONG offset) const { return wire::LoadU32(bytes + offset); }
};

Body BodyOf(const UCHAR* packet, ULONG bytes) {
    PacketHeader h;
    PacketHeader::Decode(std::span<const std::uint8_t>(packet + 4, PacketHeader::kSize), &h);
    const ULONG arrived = bytes > kFrameHeader ? bytes - kFrameHeader : 0;
    return Body{packet + kFrameHeader, h.length < arrived ? h.length : arrived};
}

// What a report of a control message carries: the message as far as it arrived.
ULONG MessageBytes(const UCHAR* packet, ULONG bytes) { return kFrameHeader + BodyOf(packet, bytes).length; }

void Refuse(ULONG port, const UCHAR* packet, ULONG bytes) {
    CexCount(CEXP_rcvInvalidCeControlMsgs);
    CexReportReceived(CEX_INVALID_COMMAND, port, packet, MessageBytes(packet, bytes));
}

void Reply(ULONG port) {
    // A command that disabled the very port it came on cannot be answered there: no port can
    // carry the reply, and the card's refusal would reset the CE.
    ULONG state = 0;
    if (ZicApiGetPortState(&CexAdapter(), port, &state) == STATUS_SUCCESS && state == 0) return;
    PUCHAR body = CexHost<UCHAR>(CexS().MessageBuffers[0]) + kFrameHeader;
    wire::StoreU32(body + 8, 0);
    CexSendCeControlMessage(CE_CONTROL_STATUS, port, CEX_REPLY_BODY);
}

// A port state change asked by an IOP; a card that fails it is fatal.
void SetPortState(ULONG port, ULONG state) {
    ULONG reached = 0;
    const NTSTATUS st = ZicApiSetPortState(&CexAdapter(), port, state, &reached);
    if (st == STATUS_SUCCESS) return;
    if (st == STATUS_ZICAPI_TIMEOUT || st == STATUS_ZICAPI_ADAPTER_FAILURE) {
        CexZicMalfunction(__LINE__, kFile, static_cast<ULONG>(st), port, state);
    }
    CexInternalError(__LINE__, kFile, static_cast<ULONG>(st), port, state);
}

// The CE restarts through the firmware (the reset request of code 19).
[[noreturn]] void Restart(bool breakFirst) {
    ZicApiDisableInterrupts(&CexAdapter(), kLostCommunication);
    if (breakFirst) DbgBreakPoint();
    HalReturnToFirmware(HalRestartRoutine);
}

void ResetRequest(const Body& b) {
    CexState& s = CexS();
    switch (b.Word(8)) {
    case 3:
        s.Params.Debug &= ~kDebugBreakBeforeReset;
        Restart(false);
    case 4:
        DbgPrint("\n\nVLXCEX: Break requested by an IOP...\n\n");
        DbgBreakPoint();
        return;
    default:
        Restart((s.Params.Debug & kDebugBreakBeforeReset) != 0);
    }
}

void PortControl(ULONG port, const UCHAR* packet, ULONG bytes, const Body& b) {
    CexBreakpoint(13, "CexHandlePortControlRequest");
    if (b.Word(8) != 2) {
        Refuse(port, packet, bytes);
        return;
    }
    const ULONG target = b.Word(16), action = b.Word(20), check = b.Word(24);
    if (kZeroSumSeed + target + action + check != 0) {
        CexCount(CEXP_rcvCeControlChecksumErrors);
        CexReportReceived(CEX_INVALID_CHECKSUM, port, packet, MessageBytes(packet, bytes));
        return;
    }
    static constexpr ULONG kStates[] = {0, 3, 2, 1};
    // An IOP's port word is checked as REMOVE_IOP and ACTIVATE_IOP check theirs.
    if (action < 1 || action > 4 || (target != 1 && target != 2)) {
        Refuse(port, packet, bytes);
        return;
    }
    const ULONG state = kStates[action - 1];
    // Processor 1 serves the card: it is held while a port is taken out and goes on once one is
    // back in use.
    if (CexS().Mode == CEX_MODE_DUAL_LOCKSTEP && state == 3) CexParkP1(CEX_PARK_PORT_CONTROL);
    SetPortState(target, state);
    if (CexS().Mode == CEX_MODE_DUAL_LOCKSTEP && state == 0) CexReleaseP1();
    // The IOP that prepares the joining IOP's link has frozen the links first and keeps them
    // frozen until the joining IOP's credits are taken (code 23) or the link is undone: a send
    // on the card waits until then, and the lockstep paths must not wait for it.
    if (action == kLinkPrepare) CexS().MergeHoldsLinks = 1;
    if (action == kLinkUndo) CexS().MergeHoldsLinks = 0;
    Reply(port);
}

[[noreturn]] void LastIopRemoved() {
    CexState& s = CexS();
    s.LastIopRemoved = 1;
    HalDisplayString(const_cast<PCHAR>("\n\nVlxCEX: Last IOP removed via REMOVE_IOP command\n\n"));
    for (int second = 0; second < 60; ++second) KeStallExecutionProcessor(1000000);
    ZicApiDisableInterrupts(&CexAdapter(), kLostCommunication);
    if (s.Params.Debug & kDebugBreakBeforeReset) DbgBreakPoint();
    KeStallExecutionProcessor(30000);
    HalReturnToFirmware(HalRebootRoutine);
}

void RemoveIop(ULONG port, const UCHAR* packet, ULONG bytes, const Body& b) {
    CexState& s = CexS();
    CexBreakpoint(14, "CexHandleRemoveIop");
    const ULONG removed = b.Word(8), flags = b.Word(16);
    if (b.Word(12) != ~removed || b.Word(20) != ~flags) {
        CexCount(CEXP_rcvInvalidRemoveIopRequests);
        Refuse(port, packet, bytes);
        return;
    }
    CexCount(CEXP_rcvRemoveIopRequests);
    // An IOP that leaves during a merge ends it: the links are no longer held for it.
    s.MergeHoldsLinks = 0;
    if ((removed != 1 && removed != 2) || (s.ActivePortMask & (1u << (removed - 1))) == 0) {
        CexCount(CEXP_rcvInvalidRemoveIopRequests);
        return;
    }
    s.ActivePortMask &= ~(1u << (removed - 1));
    if ((s.ActivePortMask & 3) == 0) LastIopRemoved();
    // The IOP that leads a joining CE's synchronisation is gone: no go-ahead can come from it and
    // the IOP left does not cancel a run it did not lead. The run ends at its next step as a
    // cancel ends it, but with no failure report, which no IOP asked for (a cancel that came
    // first keeps its port).
    if (CexResyncRunning() && s.Resync.Port == removed && (s.WorkFlags & CEX_WORK_SYNCH_CANCEL) == 0) {
        s.SynchCancelPort = 0;
        InterlockedOr(&s.WorkFlags, CEX_WORK_SYNCH_CANCEL);
    }
    // Held until the quantum has taken the port's work off the scoreboard.
    if (s.Mode == CEX_MODE_DUAL_LOCKSTEP && s.ResyncRunning == 0) CexParkP1(CEX_PARK_REMOVE_IOP);
    SetPortState(removed, 0);
    s.RemovalPorts |= 1u << (removed - 1);
    InterlockedOr(&s.WorkFlags, CEX_WORK_PORT_REMOVAL);
    CexClearPortCredit(removed);
    if (s.ResyncRunning == 0) CexSetAcceptableCodes(CEX_CODES_OUTSIDE_QUANTUM);
    if (flags & kRemoveReplyAsked) Reply(port);
}

void ActivateIop(ULONG port, const UCHAR* packet, ULONG bytes, const Body& b) {
    CexState& s = CexS();
    CexBreakpoint(15, "CexHandleActivateIop");
    CexCount(CEXP_rcvActivateIopRequests);
    const ULONG joining = b.Word(8);
    // Taken or refused, the credits end the merge's hold: the IOP releases the links next.
    s.MergeHoldsLinks = 0;
    if ((joining != 1 && joining != 2) || (s.ActivePortMask & (1u << (joining - 1))) != 0) {
        CexCount(CEXP_rcvInvalidActivateIopRequests);
        Refuse(port, packet, bytes);
        return;
    }
    s.ActivePortMask |= 1u << (joining - 1);
    CexActivatePortCredit(joining, b.bytes + kLinkDataCreditsOffset);
    Reply(port);
    if (s.Mode == CEX_MODE_DUAL_LOCKSTEP) CexReleaseP1();
}

// The bytes a code's handler reads: its size in the table (code 20 reads its 28 bytes, of which
// the table's 16 are the first checksum's extent); a code outside the table reads nothing more.
ULONG BytesRead(ULONG code) {
    if (code == CE_CONTROL_LINK_REQUEST) return kLinkRequestBytes;
    const ULONG size = CeControlBodySize(code);
    return size < ControlMessage::kHeaderSize ? ControlMessage::kHeaderSize : size;
}

}  // namespace

// ---- Acceptable priority codes --------------------------------------------------------------------

void CexSetAcceptableCodes(const UCHAR* codes) {
    CexState& s = CexS();
    ULONG n = 0;
    for (; codes != nullptr && codes[n] != 0 && n + 1 < CEX_ACCEPTABLE_CODES_MAX; ++n) s.AcceptableCodes[n] = codes[n];
    std::memset(s.AcceptableCodes + n, 0, CEX_ACCEPTABLE_CODES_MAX - n);
}

bool CexCodeAcceptable(ULONG code) {
    const CexState& s = CexS();
    for (ULONG n = 0; n < CEX_ACCEPTABLE_CODES_MAX && s.AcceptableCodes[n] != 0; ++n) {
        if (s.AcceptableCodes[n] == code) return true;
    }
    return false;
}

// ---- Reports ---------------------------------------------------------------------------------------

void CexReportReceived(USHORT kind, ULONG port, const UCHAR* packet, ULONG bytes) {
    CexSyserrBuffer* record = CexTakeSyserr();
    if (record == nullptr) return;
    const ULONG copy = bytes < SyserrRecord::kDataSize ? bytes : static_cast<ULONG>(SyserrRecord::kDataSize);
    std::memcpy(DataOf(record), packet, copy);
    CexQueueSyserr(record, kind, static_cast<UCHAR>(port));
}

// ---- Received control messages ----------------------------------------------------------------------

void CexProcessCeControlPkt(const UCHAR* packet, ULONG bytes, ULONG port, ULONG path) {
    CexState& s = CexS();
    CexBreakpoint(12, "CexProcessCeControlPkt");
    CexCount(path == CEX_PATH_PRIORITY ? CEXP_rcvHighPriorityCeControlMsgs : CEXP_rcvNormalPriorityCeControlMsgs);
    const Body b = BodyOf(packet, bytes);
    if (b.length < ControlMessage::kHeaderSize) {
        Refuse(port, packet, bytes);
        return;
    }
    const ULONG code = b.Word(ControlMessage::kCodeOffset);
    // A body shorter than what its handler reads is acted on by no one.
    if (code <= CE_CONTROL_LAST_CODE && b.length < BytesRead(code)) {
        Refuse(port, packet, bytes);
        return;
    }
    if (b.Word(ControlMessage::kChecksumOffset) != 0) {
        const ULONG covered = code <= CE_CONTROL_LAST_CODE ? CeControlBodySize(code) : b.length;
        if (!ControlMessageChecksumValid(std::span<const std::uint8_t>(b.bytes, covered))) {
            CexCount(CEXP_rcvCeControlChecksumErrors);
            CexReportReceived(CEX_INVALID_CHECKSUM, port, packet, MessageBytes(packet, bytes));
            return;
        }
    }
    if (path == CEX_PATH_PRIORITY && !CexCodeAcceptable(code)) {
        if (s.WorkFlags & CEX_WORK_SYNCH_CANCEL) return;
        Refuse(port, packet, bytes);
        return;
    }
    const bool priority = path == CEX_PATH_PRIORITY;
    switch (code) {
    case CE_CONTROL_SYNCH_REQUEST:
        s.SynchRequestPort = port;
        InterlockedOr(&s.WorkFlags, CEX_WORK_SYNCH_REQUEST);
        return;
    case CE_CONTROL_SYNCH_START:
    case CE_CONTROL_SYNCH_COMPLETE:
        InterlockedOr(&s.WorkFlags, CEX_WORK_SYNCH_NOTICE);
        return;
    case CE_CONTROL_SYNCH_RESUME:
        InterlockedOr(&s.WorkFlags, CEX_WORK_SYNCH_NOTICE);
        CexKnotholeGo();
        CexInternalError(__LINE__, kFile, static_cast<ULONG>(STATUS_VLX_CEX_KNOTHOLE_RETURNED), port, 0);
    case CE_CONTROL_SYNCH_CANCEL:
        s.SynchCancelPort = port;
        InterlockedOr(&s.WorkFlags, CEX_WORK_SYNCH_CANCEL);
        return;
    case CE_CONTROL_RESET:
        ResetRequest(b);
        return;
    case CE_CONTROL_LINK_REQUEST:
        if (!priority) break;
        PortControl(port, packet, bytes, b);
        return;
    case CE_CONTROL_IOP_NOT_ACTIVE:
        if (!priority) break;
        RemoveIop(port, packet, bytes, b);
        return;
    case CE_CONTROL_LINK_DATA:
        if (!priority) break;
        ActivateIop(port, packet, bytes, b);
        return;
    case CE_CONTROL_MEMORY_SWEEP:
        CexSweepSettings(b.Word(8), b.Word(12), b.Word(16));
        return;
    case CE_CONTROL_FAULT_INSERTION:
        CexFaultInsertionControl(b.Word(8), b.Word(12));
        return;
    case CE_CONTROL_COUNTERS_REQUEST:
        CexHandleRequestCexCounters(port, b.Word(8));
        return;
    case CE_CONTROL_CREDIT_STATS_REQUEST:
        if (priority) break;
        CexHandleRequestCexCreditStats(port, b.Word(8));
        return;
    default:
        break;
    }
    Refuse(port, packet, bytes);
}

void CexProcessCreditMessage(ULONG port, const UCHAR* packet, ULONG bytes, ULONG path) {
    CexCount(CEXG_creditMsgsReceived);
    CexCount(path == CEX_PATH_PRIORITY ? CEXP_rcvHighPriorityXportControlMsgs : CEXP_rcvNormalPriorityXportControlMsgs);
    PacketHeader h;
    PacketHeader::Decode(std::span<const std::uint8_t>(packet + 4, PacketHeader::kSize), &h);
    if (h.headerChecksum == 0) {
        CexCount(CEXP_rcvXportControlChecksumErrors);
        CexReportReceived(CEX_INVALID_CHECKSUM, port, packet, MessageBytes(packet, bytes));
        return;
    }
    const Body b = BodyOf(packet, bytes);
    const ULONG code = b.length >= ControlMessage::kHeaderSize ? b.Word(ControlMessage::kCodeOffset) : 0;
    if (code == 5 && path == CEX_PATH_QUEUE && KeGetCurrentIrql() <= DISPATCH_LEVEL) {
        CexBreakpoint(25, "CREDIT packet");
        // The block is read only as far as the message brought it.
        if (b.length >= CEX_CREDIT_GRANT_BYTES) {
            CexApplyCreditGrant(port, b.bytes + 8);
            return;
        }
    }
    CexCount(CEXP_rcvInvalidXportControlMsgs);
    CexReportReceived(CEX_INVALID_COMMAND, port, packet, MessageBytes(packet, bytes));
}

// ---- Priority messages --------------------------------------------------------------------------------

void CexProcessPriorityMessage() {
    CexState& s = CexS();
    CexBreakpoint(11, "CexProcessPriorityMessage");
    PUCHAR buffer = static_cast<PUCHAR>(MmCeHostFromGuest(s.MessageBuffers[1], CEX_PRIORITY_BUFFER_BYTES));
    // The FIFO holds 64; more may come while these are handled, and the bound keeps a flood from
    // holding the quantum for good.
    for (ULONG n = 0; n < 4096; ++n) {
        ULONG length = 0;
        const NTSTATUS st = CexFistFires(CEX_FIST_PRIORITY_READ)
                                ? STATUS_ZICAPI_TIMEOUT
                                : ZicApiReadPriorityMessage(&CexAdapter(), buffer, CEX_PRIORITY_BUFFER_BYTES, &length);
        if (st == STATUS_ZICAPI_NOTHING_THERE) return;
        if (st == STATUS_ZICAPI_TIMEOUT || st == STATUS_ZICAPI_ADAPTER_FAILURE) {
            CexZicMalfunction(__LINE__, kFile, static_cast<ULONG>(st), n, 0);
        }
        ULONG bytes = length + 4;
        if (bytes > CEX_PRIORITY_BUFFER_BYTES) bytes = CEX_PRIORITY_BUFFER_BYTES;
        if (st == STATUS_ZICAPI_BUFFER_TOO_SMALL) {
            // More than the card's data area can hold: what was read is reported.
            CexCount(CEXP_rcvInvalidHighPriorityXportCommandErrors);
            CexReportReceived(CEX_INVALID_COMMAND, ZicApiMessagePort(buffer), buffer, bytes);
            continue;
        }
        if (st != STATUS_SUCCESS) CexInternalError(__LINE__, kFile, static_cast<ULONG>(st), n, 0);
        const ULONG port = ZicApiMessagePort(buffer);
        CexCount(CEXP_rcvHighPriorityMsgs);
        if (bytes < kFrameHeader ||
            !PacketHeaderChecksumValid(std::span<const std::uint8_t>(buffer + 4, PacketHeader::kSize))) {
            ZicApiPulseControlBit26(&CexAdapter());
            CexCount(CEXP_rcvHighPriorityXportHdrChecksumErrors);
            CexReportReceived(CEX_INVALID_CHECKSUM, port, buffer, bytes);
            continue;
        }
        switch (wire::LoadU32(buffer + 4)) {
        case PACKET_KIND_CE_CONTROL:
            CexProcessCeControlPkt(buffer, bytes, port, CEX_PATH_PRIORITY);
            break;
        case PACKET_KIND_TRANSPORT_CONTROL:
            CexProcessCreditMessage(port, buffer, bytes, CEX_PATH_PRIORITY);
            break;
        default:
            CexCount(CEXP_rcvInvalidHighPriorityXportCommandErrors);
            CexReportReceived(CEX_INVALID_COMMAND, port, buffer, MessageBytes(buffer, bytes));
            break;
        }
    }
}

// ---- Sending a control message as a priority message --------------------------------------------------

namespace {

// Whether the card refused a send because no port the selector names reaches its IOP any more
// (the port disabled, its cable pulled, or the IOP's card without power): the port states and the
// cable status say so. The message is then lost with the link, as one in flight on it would be.
bool NoNamedPortReachesItsIop(ULONG selector) {
    ZIC_ADAPTER* a = &CexAdapter();
    ULONG states = 0, cables = 0;
    if (ZicApiReadStatusWord(a, 2, &states) != STATUS_SUCCESS || ZicApiReadStatusWord(a, 5, &cables) != STATUS_SUCCESS) {
        return false;
    }
    for (ULONG port = 1; port <= 2; ++port) {
        const ULONG state = (states >> (port == 1 ? 16 : 18)) & 3;
        const bool named = selector == 8 ? state == 1 : (selector & port) != 0 && state != 0;
        if (!named) continue;
        // Per port two bits: cable gone, and the peer's power good; a reachable IOP shows power
        // over a cable that is in.
        if (((cables >> (port == 1 ? 4 : 6)) & 3) == 2) return false;
    }
    return true;
}

}  // namespace

void CexSendCeControlMessage(ULONG code, ULONG selector, ULONG bodyBytes) {
    CexState& s = CexS();
    PUCHAR frame = static_cast<PUCHAR>(MmCeHostFromGuest(s.MessageBuffers[0], CEX_MESSAGE_BUFFER_BYTES[0]));
    if (bodyBytes < ControlMessage::kHeaderSize || bodyBytes > CEX_MESSAGE_BUFFER_BYTES[0] - kFrameHeader) {
        CexInternalErrorAtHighIrql(__LINE__, kFile, static_cast<ULONG>(STATUS_VLX_INVALID_ARGUMENT), code, bodyBytes);
    }
    PUCHAR body = frame + kFrameHeader;
    wire::StoreU32(body + ControlMessage::kCodeOffset, code);
    wire::StoreU32(body + ControlMessage::kChecksumOffset, 0);
    wire::StoreU32(body + ControlMessage::kChecksumOffset,
                   ControlMessageChecksum(std::span<const std::uint8_t>(body, bodyBytes)));
    PacketHeader h;
    PacketHeader::Decode(std::span<const std::uint8_t>(frame + 4, PacketHeader::kSize), &h);
    const UCHAR destination = h.xrn.destinationClientId != 0 ? h.xrn.destinationClientId : static_cast<UCHAR>(kScpClient);
    h = PacketHeader{};
    h.kind = PACKET_KIND_CE_CONTROL;
    h.length = bodyBytes;
    h.xrn.destinationClientId = destination;
    h.xrn.sourceClientId = CEX_CONTROL_CLIENT;
    h.xrn.sequence = CexNextControlSequence();
    h.SealHeaderChecksum();
    h.Encode(std::span<std::uint8_t>(frame + 4, PacketHeader::kSize));
    ULONG cw = 0;
    ZicApiMakeControlWord(&cw, 4, selector, bodyBytes + static_cast<ULONG>(PacketHeader::kSize), 0);
    wire::StoreU32(frame, cw);
    const NTSTATUS st = ZicApiSendPriorityMessage(&CexAdapter(), frame, CEX_MESSAGE_BUFFER_BYTES[0]);
    // The buffer's destination is the caller's for one message only.
    std::memset(frame + 4, 0, PacketHeader::kSize);
    if (st == STATUS_ZICAPI_INVALID_ARGUMENT || st == STATUS_ZICAPI_WRONG_STATE) {
        CexInternalErrorAtHighIrql(__LINE__, kFile, static_cast<ULONG>(st), code, selector);
    }
    // A refusal because the IOPs the message is for are lost is the link going down, not the card
    // at fault: the message is lost with the link, and the IOP that is left learns of the loss
    // from its own links. A CE that the other IOP still serves must not reset for one lost IOP.
    if (st == STATUS_ZICAPI_REFUSED && NoNamedPortReachesItsIop(selector)) return;
    if (st != STATUS_SUCCESS) CexZicMalfunctionAtHighIrql(__LINE__, kFile, static_cast<ULONG>(st), code, selector);
    CexCount(CEXP_sendHighPriorityCeControlPktsSent);
}
