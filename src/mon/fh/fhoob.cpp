// Out-of-band reception and the fault handlers' control messages: sending FHCTL messages and the
// ZIC query through the polled service, polling the adapter, the checks of each kind of received
// record with their rejections, the sequence rules of the FHCTL exchange, the wait for the peers,
// excessive traffic and isolation, the records of a reporting port, and the deferred records.
//
// Everything here runs inside the state machine, at IRQL 27 with the other processors held; the
// service's routines are called directly. A received packet is read into a record buffer laid
// out as an error descriptor (a 32-byte head, then the packet as its data), and nothing a CE, a
// peer or the adapter sends is used before it has been checked against the bytes received.
#include "src/mon/fh/fhoob.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "include/checksum.h"
#include "include/ids.h"
#include "include/packet_header.h"
#include "include/status.h"
#include "include/syserr.h"
#include "include/wire.h"
#include "include/zicx_service.h"
#include "platform/hal/hal.h"
#include "platform/nt/dbg.h"
#include "src/mon/fh/fh.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scpremove.h"

#define FH_SRC_OOB "src\\mon\\fhoob"

namespace {

constexpr ULONG kPacketBytes = kFhRecordBufferBytes - kFhEdHeadBytes;  // 636
// One poll reads at most this many records; the next poll goes on. The adapter's FIFO holds 64.
constexpr ULONG kMostRecordsPerPoll = 256;
// Records one reporting port hands over in one collection; a transport never holds more at once.
constexpr ULONG kMostPortRecords = 64;
constexpr ULONG kWaitPathMask = 0xEEE0;  // the IOPs' CE-link receive paths
constexpr ULONG kEthernetRecordBytes = 8;

[[noreturn]] void Fatal() { KeBugCheck(static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR)); }

FhOobState& Oob() { return Fh().oob; }

// ---- The event summary and the error context ----

UCHAR* Summary(ULONG descriptorOffset) { return Fh().run.summary + (descriptorOffset - kFhSummaryBase); }
USHORT S16(ULONG offset) { return wire::LoadU16(Summary(offset)); }
ULONG S32(ULONG offset) { return wire::LoadU32(Summary(offset)); }
void OrS16(ULONG offset, USHORT bits) { wire::StoreU16(Summary(offset), static_cast<USHORT>(S16(offset) | bits)); }
void OrS32(ULONG offset, ULONG bits) { wire::StoreU32(Summary(offset), S32(offset) | bits); }

UCHAR* Ec(ULONG offset) { return Fh().run.errorContext + offset; }
void OrEc16(ULONG offset, USHORT bits) {
    wire::StoreU16(Ec(offset), static_cast<USHORT>(wire::LoadU16(Ec(offset)) | bits));
}

// ---- Descriptors ----

ULONG DataBytes(const UCHAR* ed) { return wire::LoadU32(ed + 16); }
const UCHAR* Data(const UCHAR* ed) { return ed + kFhEdHeadBytes; }

// A cleared head for `dataBytes` bytes of data.
void InitEd(UCHAR* ed, ULONG dataBytes) {
    std::memset(ed, 0, kFhEdHeadBytes);
    wire::StoreU32(ed, kFhEdHeadBytes + dataBytes);
    wire::StoreU32(ed + 16, dataBytes);
}

void SetHead(UCHAR* ed, USHORT id, ULONG receivePath, USHORT errorPath) {
    wire::StoreU16(ed + 4, id);
    wire::StoreU16(ed + 6, static_cast<USHORT>(receivePath));
    wire::StoreU16(ed + 8, errorPath);
}
void SetId(UCHAR* ed, USHORT id) { wire::StoreU16(ed + 4, id); }
USHORT ReceivePath(const UCHAR* ed) { return wire::LoadU16(ed + 6); }

// Classified (analysed and logged), or with `logOnly` only logged.
void Classify(UCHAR* ed, bool logOnly) {
    if (logOnly) ed[21] |= FH_ED_LOG_ONLY;
    FhClassifyEd(ed, true);
}

// ---- Sources and paths ----

ULONG OwnIopId() { return Fh().iop.ownIopId; }
bool FromCe(ULONG source) { return ElementIsCe(source); }
// The receive path a source's records count against: its CE, else the own receive path.
ULONG SourcePath(ULONG source) { return FromCe(source) ? source : Fh().iop.ownReceivePath; }
USHORT SourceBit(ULONG source) {
    if (FromCe(source)) return static_cast<USHORT>(1u << source);
    if (source == OwnIopId()) return Fh().iop.ownPathBit;
    return 0;
}
USHORT IopBit(ULONG iopId) { return static_cast<USHORT>(1u << (iopId - ELEMENT_ID_IOP1 + 4)); }

// The polled service, unless none has registered or the own IOP has isolated itself.
const ZicxServiceTable* Service() {
    const FhState& fh = Fh();
    if (fh.oob.pollingOff) return nullptr;
    return fh.zicServiceTable;
}

ULONGLONG Sequence(const ULONG words[2]) { return ULONGLONG{words[0]} | ULONGLONG{words[1]} << 32; }

void GenerationBytes(const FhGeneration& g, UCHAR out[16]) {
    wire::StoreU64(out, g.systemTime);
    wire::StoreU32(out + 8, g.timeStampLow);
    wire::StoreU32(out + 12, g.one);
}

// ---- FHCTL checks ----

// Exchange state → the message types it takes.
bool StateAccepts(ULONG state, ULONG type) {
    switch (state) {
        case FH_STATE_INIT:
        case FH_STATE_SYNC: return type == 1 || type == 2;
        case FH_STATE_ENTRY: return type >= 1 && type <= 3;
        case FH_STATE_CALLOUT1: return type >= 3 && type <= 5;
        case FH_STATE_CALLOUT2: return type == 4 || type == 5;
        case FH_STATE_DU1: return type == 5 || type == 6;
        case FH_STATE_DU2: return type == 6;
        default: return false;
    }
}

// Every DU code of a peer's list names a row of the DU table, or is the any-unit code.
bool DuCodesKnown(const FhctlMessage& m) {
    for (ULONG i = 0; i < m.duCount; ++i) {
        const fhdu::u16 code = FhDuEntryCode(m.du[i]);
        if (code != 0xFF00 && FhDuRowOf(code) < 0) return false;
    }
    return true;
}

// A decision message's callout set is noted for its sender also when the message is not applied.
void NoteDecision(const FhctlMessage& m, ULONG senderIndex) {
    if (m.header.type == FHCTL_DU1) wire::StoreU32(Summary(256 + 4 * senderIndex), m.decision.calloutSet);
    if (m.header.type == FHCTL_DU2) OrS32(268 + 4 * senderIndex, m.decision.calloutSet);
}

void StoreDecision(ULONG offset, const FhctlDecision& d) {
    UCHAR* p = Summary(offset);
    wire::StoreU32(p, d.decidingIop);
    wire::StoreU32(p + 4, d.calloutSet);
    wire::StoreU32(p + 8, d.zero);
    wire::StoreU32(p + 12, d.tupleMode);
}

// The CE error records of a peer's error context join the own copy field by field, the larger
// count and the larger (more recent) time winning; the two rate-limit times stay the own.
void MergeCeRecords(const UCHAR* peer) {
    for (ULONG ce = 0; ce < 2; ++ce) {
        UCHAR* own = Ec(kFhEcCeRecords + kFhCeRecordBytes * ce);
        const UCHAR* theirs = peer + kFhEcCeRecords + kFhCeRecordBytes * ce;
        for (ULONG at : {0u, 4u}) {
            wire::StoreU32(own + at, std::max(wire::LoadU32(own + at), wire::LoadU32(theirs + at)));
        }
        for (ULONG at : {8u, 16u, 24u, 48u, 56u}) {
            wire::StoreU64(own + at, std::max(wire::LoadU64(own + at), wire::LoadU64(theirs + at)));
        }
    }
}

void MergeCallout(const FhctlMessage& m, ULONG senderIndex) {
    FhOobEvent& e = Oob().event;
    const UCHAR* peer = m.errorContext.data();
    FhSetErrorFlags(wire::LoadU32(peer + kFhEcErrorFlags) &
                    (SYSFLAGS_TOS_SHUTDOWN_PENDING | SYSFLAGS_CES_DIVERGENT | SYSFLAGS_IOP_CE_PATH_ERROR));
    const ULONG analysis = wire::LoadU32(peer + kFhEcAnalysisFlags);
    wire::StoreU32(Ec(kFhEcAnalysisFlags), wire::LoadU32(Ec(kFhEcAnalysisFlags)) | analysis);
    e.peerAnalysisFlags |= analysis;
    for (ULONG at : {kFhEcHeartbeatLost, kFhEcRemovalFilter, kFhEcNewlyRemoved, kFhEcRemoved}) {
        OrEc16(at, wire::LoadU16(peer + at));
    }
    wire::StoreU16(Summary(132 + 2 * (senderIndex + 4)), wire::LoadU16(peer + kFhEcIsolated));
    OrS16(180, wire::LoadU16(peer + kFhEcPresent));
    OrS16(154, wire::LoadU16(peer + kFhEcActive));
    *Ec(kFhEcPresentValid) = 0;
    MergeCeRecords(peer);
    FhDuList theirs{};
    theirs.count = m.duCount;
    std::copy(m.du, m.du + m.duCount, theirs.entries);
    if (!NT_SUCCESS(FhCombineDuLists(e.peerDus, theirs))) e.peerDusOverflowed = true;
}

// The report record a peer's entry message carries, as a descriptor of that IOP's receive path.
void ClassifyPeerRecord(const FhctlMessage& m) {
    if (m.recordLength < 4) return;
    UCHAR ed[kFhEdHeadBytes + kFhctlEntryRecordMax]{};
    const ULONG dataBytes = m.recordLength - 4u;
    InitEd(ed, dataBytes);
    const ULONG iopPath = 4 * (m.header.senderIopId - ELEMENT_ID_IOP1 + 1);
    SetHead(ed, wire::LoadU16(m.record.data()), iopPath, wire::LoadU16(m.record.data() + 2));
    std::memcpy(ed + kFhEdHeadBytes, m.record.data() + 4, dataBytes);
    FhClassifyEd(ed, true);
}

// The sequence rules and what an accepted message does. `rp` is the message's receive path.
void ApplyFhctl(UCHAR* ed, const FhctlMessage& m, ULONG rp, ULONG source, bool logOnly) {
    FhState& fh = Fh();
    FhOobEvent& e = fh.oob.event;
    const ULONG type = m.header.type;
    const ULONG sender = m.header.senderIopId;
    const ULONG si = sender - ELEMENT_ID_IOP1;
    const USHORT senderBit = IopBit(sender);
    const bool fromSelf = sender == fh.iop.ownIopId;
    FhFaultSequence& last = fh.sequences[si];
    FhFaultSequence& own = fh.sequences[fh.iop.ownIndex];
    const ULONGLONG seq = Sequence(m.header.sequences[si].sequence);
    const ULONGLONG lastSeq = Sequence(last.sequence);
    const bool synchronised = (S16(146) & senderBit) != 0;
    const ULONG bit = 1u << type;
    const USHORT removedNow = static_cast<USHORT>(fh.current->removed | wire::LoadU16(Ec(kFhEcRemovedOutOfBand)));

    auto outcome = [&](USHORT id, USHORT errorPath, bool onlyLogged) {
        SetHead(ed, id, rp, errorPath);
        Classify(ed, onlyLogged || logOnly);
    };
    // a, b: late.
    if ((removedNow & senderBit) || (seq == lastSeq && !synchronised && type != FHCTL_ENTRY)) {
        NoteDecision(m, si);
        outcome(FHERR_FH_COMMS_LATE, 0, true);
        return;
    }
    // c: older, or a type this path already brought.
    if (seq < lastSeq || (seq == lastSeq && bit <= S32(188 + 4 * rp))) {
        FhRejectOob(ed, source, FHERR_OOB_BAD_DATA, logOnly);
        return;
    }
    // d: a new sequence from an IOP already synchronised in this event.
    if (seq != lastSeq && synchronised) {
        if (own.exchangeState == FH_STATE_DU2 && (type == FHCTL_SYNC || type == FHCTL_ENTRY) && !e.reprocessing) {
            FhSetErrorFlags(SYSFLAGS_DEFERRED_EDS_ON_LIST);
            outcome(FHERR_DEFERRED_FHCTL, 0, true);
            return;
        }
        OrS16(254, senderBit);
        NoteDecision(m, si);
        outcome(FHERR_FH_COMMS_OUT_OF_SYNC_FATAL, senderBit, false);
        return;
    }
    // e: once per type and event (entries may repeat), and only the types the own state takes.
    if ((own.receivedMasks[si] & bit) && type != FHCTL_ENTRY) {
        outcome(static_cast<USHORT>(257 + type), 0, true);
        return;
    }
    if (!StateAccepts(own.exchangeState, type)) {
        const bool early = own.exchangeState == FH_STATE_INIT || own.exchangeState == FH_STATE_SYNC;
        OrS16(early ? 254 : 252, senderBit);
        NoteDecision(m, si);
        outcome(early ? FHERR_FH_COMMS_OUT_OF_SYNC_FATAL : FHERR_FH_COMMS_OUT_OF_SYNC, senderBit, false);
        return;
    }

    // Accepted. The own record is kept here, never taken from an echo of the own message.
    if (!fromSelf) {
        const FhctlSequence& q = m.header.sequences[si];
        last.sequence[0] = q.sequence[0];
        last.sequence[1] = q.sequence[1];
        last.exchangeState = q.exchangeState;
        std::copy(q.receivedMasks, q.receivedMasks + 3, last.receivedMasks);
    }
    OrS16(146, senderBit);
    OrS16(148, senderBit);
    OrS32(176, 1u << rp);
    OrS32(184, bit);
    OrS32(188 + 4 * rp, bit);
    own.receivedMasks[si] |= bit;
    USHORT id = static_cast<USHORT>(257 + type);
    bool onlyLogged = true;
    switch (type) {
        case FHCTL_SYNC:
            OrS16(158, senderBit);
            break;
        case FHCTL_ENTRY:
            FhSetErrorFlags(m.entryFlags & (SYSFLAGS_TOS_SHUTDOWN_PENDING | SYSFLAGS_CE_REMOVAL_PENDING));
            OrS16(156, senderBit);
            OrS16(160, senderBit);
            onlyLogged = false;
            break;
        case FHCTL_CALLOUT1:
            MergeCallout(m, si);
            e.calloutFrom |= senderBit;
            break;
        case FHCTL_DU1:
            StoreDecision(284 + 16 * si, m.decision);
            NoteDecision(m, si);
            OrS16(280, senderBit);
            break;
        case FHCTL_DU2: {
            // Only a second decision made with the own first one counts.
            const FhctlSequence& mine = m.header.sequences[fh.iop.ownIndex];
            const bool hasOwnFirst = Sequence(mine.sequence) == Sequence(own.sequence) &&
                                     (m.header.sequences[si].receivedMasks[fh.iop.ownIndex] & (1u << FHCTL_DU1)) != 0;
            NoteDecision(m, si);
            if (hasOwnFirst) {
                StoreDecision(332 + 16 * si, m.decision);
                OrS16(282, senderBit);
            } else {
                id = FHERR_PACKET_REJECTED;
            }
            break;
        }
        default:
            break;
    }
    outcome(id, 0, onlyLogged);
    if (type == FHCTL_ENTRY && !fromSelf) ClassifyPeerRecord(m);
}

// ---- Deferral ----

bool Deferring() { return (FhErrorFlags() & SYSFLAGS_ED_DEFER) != 0 && !Oob().event.reprocessing; }

// The element whose link a receive path names, as the source of a re-checked record.
ULONG SourceOfPath(USHORT rp) {
    if (rp <= 15 && (rp & 3) != 0) return rp & 3;
    return OwnIopId();
}

}  // namespace

// ---- Sending ----

NTSTATUS FhSendFhctl(UCHAR type, const void* data, ULONG length, ULONG flags) {
    FhState& fh = Fh();
    const ZicxServiceTable* t = Service();
    if (t == nullptr || t->CommandBufferSend9 == nullptr) return STATUS_SUCCESS;
    if (length > kFhctlMaxDataBytes) Fatal();
    FhctlHeader h;
    h.type = type;
    h.senderIopId = static_cast<UCHAR>(fh.iop.ownIopId);
    GenerationBytes(fh.generation, h.generation.data());
    for (int i = 0; i < 3; ++i) {
        const FhFaultSequence& s = fh.sequences[i];
        h.sequences[i].sequence[0] = s.sequence[0];
        h.sequences[i].sequence[1] = s.sequence[1];
        h.sequences[i].exchangeState = s.exchangeState;
        std::copy(s.receivedMasks, s.receivedMasks + 3, h.sequences[i].receivedMasks);
    }
    UCHAR message[kFhctlMaxBytes];
    const std::size_t size =
        FhctlBuild(h, std::span<const UCHAR>(static_cast<const UCHAR*>(data), data != nullptr ? length : 0), message);
    const ULONG ownBit = fh.iop.ownIopId == ELEMENT_ID_IOP1 ? 1 : 2;
    ULONG destination = (flags & FH_SEND_COMPARED_PAIR) ? 8 : (ownBit ^ 3);
    if (flags & FH_SEND_OWN_IOP) destination |= ownBit;
    const ULONG target = (flags & FH_SEND_COMPARED_PAIR) ? 8 : 3;
    if (fh.testHooks.dropFhctlToPeer && (flags & FH_SEND_COMPARED_PAIR) == 0) {
        ++fh.testHooks.fhctlDropped;
        destination &= ownBit;
        if (destination == 0) return STATUS_SUCCESS;
    }
    ++fh.oob.fhctlSent;
    const NTSTATUS status = t->CommandBufferSend9(fh.zicAdapterContext, message, static_cast<ULONG>(size),
                                                  FHCTL_PACKET_KIND, target, destination);
    if (!NT_SUCCESS(status) && status != STATUS_VLX_IOPX_TRANSPORT_HALTED) FhReportTransportError(status);
    return status;
}

NTSTATUS FhQueryAdapterStatus(UCHAR* block) {
    FhState& fh = Fh();
    std::memset(block, 0, ZicStatusBlock::kSize);
    const ZicxServiceTable* t = Service();
    if (t == nullptr || t->LinkStatus == nullptr) return STATUS_SUCCESS;
    ULONG words[4] = {};
    const NTSTATUS status = t->LinkStatus(fh.zicAdapterContext, words);
    if (!NT_SUCCESS(status)) {
        FhReportTransportError(status);
        return status;
    }
    wire::StoreU32(block + 4, words[0]);
    wire::StoreU32(block + 12, words[1]);
    wire::StoreU32(block + 8, words[2]);
    wire::StoreU32(block + 16, words[3]);
    ZicStatusBlock b;
    std::memcpy(b.bytes.data(), block, ZicStatusBlock::kSize);
    FhZicDecoded decoded{};
    const UCHAR ownCode = fh.iop.ownIopId == ELEMENT_ID_IOP1 ? ZIC_ELEMENT_IOP1 : ZIC_ELEMENT_IOP2;
    if (!FhDecodeZicStatus(b, ownCode, decoded)) {
        FhReportTransportError(STATUS_VLX_INVALID_ARGUMENT);
        return STATUS_VLX_INVALID_ARGUMENT;
    }
    FhCollectZicDecoded(decoded);
    return STATUS_SUCCESS;
}

NTSTATUS FhSendZicQuery() {
    FhState& fh = Fh();
    const ZicxServiceTable* t = Service();
    if (t == nullptr || t->CommandBufferSend9 == nullptr) return STATUS_SUCCESS;
    UCHAR record[kFhZicQueryBytes]{};
    wire::StoreU16(record + 4, ZIC_FH_QUERY);
    FhQueryAdapterStatus(record + SyserrRecord::kDataOffset);
    ZeroSumSeal(record, 0);
    const NTSTATUS status =
        t->CommandBufferSend9(fh.zicAdapterContext, record, kFhZicQueryBytes, PACKET_KIND_SYSERR, 3, 3);
    if (!NT_SUCCESS(status) && status != STATUS_VLX_IOPX_TRANSPORT_HALTED) FhReportTransportError(status);
    return status;
}

// ---- Receiving ----

void FhReportTransportError(NTSTATUS status) {
    FhState& fh = Fh();
    UCHAR ed[kFhEdHeadBytes + 4]{};
    InitEd(ed, 4);
    SetHead(ed, FHERR_ZIC_XPORT_ERROR, fh.iop.ownReceivePath, fh.iop.ownPathBit);
    wire::StoreU32(ed + kFhEdHeadBytes, static_cast<ULONG>(status));
    FhClassifyEd(ed, true);
}

void FhRejectOob(UCHAR* ed, ULONG source, USHORT reason, bool logOnly) {
    FhState& fh = Fh();
    const ULONG sourcePath = SourcePath(source);
    // A record not yet counted counts against the path it came over; an FHCTL message has
    // already been counted against its sender's link.
    if ((ed[21] & FH_ED_COUNTED) == 0) {
        wire::StoreU16(ed + 6, static_cast<USHORT>(sourcePath));
        if (!FhCountEd(ed)) return;
    }
    const USHORT bit = SourceBit(source);
    SetHead(ed, FHERR_BOGUS_SYSERR, fh.iop.ownReceivePath, bit);
    wire::StoreU16(ed + 10, reason);
    wire::StoreU16(ed + 12, static_cast<USHORT>(sourcePath));
    wire::StoreU16(ed + 14, bit);
    wire::StoreU16(ed + 22, 0);
    Classify(ed, logOnly);
}

namespace {

// Whether a ZIC card record was raised by the own IOP's card: its source block names the own IOP.
bool RaisedByOwnCard(USHORT kind, const UCHAR* body, ULONG n) {
    const std::size_t sourceEnd = ZicStatusBlock::kBodyOffsets[ZicStatusBlock::kSource] + ZicStatusBlock::kSize;
    if (!SyserrKindIsZicCard(kind) || n < sourceEnd) return false;
    ZicStatusBlock block;
    std::memcpy(block.bytes.data(), body + ZicStatusBlock::kBodyOffsets[ZicStatusBlock::kSource], ZicStatusBlock::kSize);
    return !block.Absent() && block.ElementCode() == (OwnIopId() == ELEMENT_ID_IOP1 ? ZIC_ELEMENT_IOP1 : ZIC_ELEMENT_IOP2);
}

}  // namespace

void FhCheckOobSyserr(UCHAR* ed, ULONG source, bool logOnly) {
    FhState& fh = Fh();
    FhOobEvent& e = fh.oob.event;
    const ULONG n = DataBytes(ed);
    const UCHAR* body = Data(ed);
    const USHORT kind = n >= 6 ? wire::LoadU16(body + 4) : 0;
    const ULONG rp = SourcePath(source);
    wire::StoreU16(ed + 6, static_cast<USHORT>(rp));
    // 1. Accepted and ignored; compare-error data.
    if (kind == SYSERR_KIND_IGNORED) return;
    if (kind == SYSERR_COMPARE_ERROR_DATA) {
        if (!FhStoreCompareData(ed)) FhRejectOob(ed, source, FHERR_OOB_BAD_DATA_CHECKSUM, logOnly);
        return;
    }
    // 2, 3. The record's checksum, a kind the table names, the length its row needs.
    if (!ZeroSumValid(std::span<const UCHAR>(body, n))) {
        return FhRejectOob(ed, source, FHERR_OOB_BAD_DATA_CHECKSUM, logOnly);
    }
    const FhSyndromeRow* table = fh.syndromeTable;
    if (kind >= 153 || table == nullptr || table[kind].name == nullptr) {
        return FhRejectOob(ed, source, FHERR_OOB_BAD_SYSERR_ID, logOnly);
    }
    if (n < table[kind].leastDataBytes) return FhRejectOob(ed, source, FHERR_OOB_BAD_SYSERR_LENGTH, logOnly);
    // 4. Paths: the own adapter's ports lead to CEs, a CE's to IOPs. The own card's record about
    // one of its links comes to us over that link (its control word names the port), so whose
    // ports they are is read from the card that raised it, the record's source block.
    const USHORT ports = static_cast<USHORT>((n >= 8 ? wire::LoadU16(body + 6) : 0) & 0x7);
    const bool ceNumbering = FromCe(source) && !RaisedByOwnCard(kind, body, n);
    USHORT errorPath = 0;
    for (unsigned bit = 0; bit < 3; ++bit) {
        if (ports & (1u << bit)) errorPath |= static_cast<USHORT>(1u << (ceNumbering ? bit + 4 : bit + 1));
    }
    SetHead(ed, kind, rp, errorPath);
    OrS16(148, SourceBit(source));
    e.visiblePaths |= 1u << rp;
    // 5. Past the entry phase the record waits for the next event.
    if (Deferring()) {
        SetId(ed, FHERR_DEFERRED_SYSERR);
        FhSetErrorFlags(SYSFLAGS_DEFERRED_EDS_ON_LIST);
        const std::size_t localEnd = ZicStatusBlock::kBodyOffsets[2] + ZicStatusBlock::kSize;
        if (FromCe(source) && SyserrKindIsZicCard(kind) && n >= localEnd) {
            ZicStatusBlock local;
            std::memcpy(local.bytes.data(), body + ZicStatusBlock::kBodyOffsets[2], ZicStatusBlock::kSize);
            FhZicDecoded d{};
            const UCHAR ownCode = fh.iop.ownIopId == ELEMENT_ID_IOP1 ? ZIC_ELEMENT_IOP1 : ZIC_ELEMENT_IOP2;
            if (FhDecodeZicStatus(local, ownCode, d)) {
                wire::StoreU16(ed + 6, static_cast<USHORT>(fh.iop.ownReceivePath + source));
            }
        }
        Classify(ed, true);
        return;
    }
    // 6, 7.
    if (kind == CEX_CE_PLATFORM_ERROR && !FhAcceptPlatformError(ed)) return;
    Classify(ed, logOnly);
}

void FhCheckOobFhctl(UCHAR* ed, ULONG source, bool logOnly) {
    FhState& fh = Fh();
    const ULONG n = DataBytes(ed);
    const UCHAR* body = Data(ed);
    FhctlMessage m;
    const FhctlVerdict verdict = FhctlDecode(std::span<const UCHAR>(body, n), &m);
    if (verdict == FhctlVerdict::BadChecksum) return FhRejectOob(ed, source, FHERR_OOB_BAD_DATA_CHECKSUM, logOnly);
    if (verdict == FhctlVerdict::BadSender) return FhRejectOob(ed, source, FHERR_OOB_BAD_SOURCE, logOnly);
    // The sender's link: 4 x its IOP number + the CE it came through.
    const ULONG sender = n > 9 ? body[9] : 0;
    if (ElementIsIop(sender)) {
        const ULONG rp = 4 * (sender - ELEMENT_ID_IOP1 + 1) + (FromCe(source) ? source : 0);
        SetHead(ed, 0, rp, 0);
        if (!FhCountEd(ed)) return;
        fh.oob.event.visiblePaths |= 1u << rp;
    }
    UCHAR generation[16];
    GenerationBytes(fh.generation, generation);
    if (verdict != FhctlVerdict::Ok || std::memcmp(m.header.generation.data(), generation, sizeof generation) != 0 ||
        (m.header.type == FHCTL_CALLOUT1 && !DuCodesKnown(m))) {
        return FhRejectOob(ed, source, FHERR_OOB_BAD_DATA, logOnly);
    }
    const ULONG rp = ReceivePath(ed);
    if (m.header.type == FHCTL_REMOVE_IOP) {
        SetHead(ed, FHERR_REMOVE_IOP, rp, static_cast<USHORT>(1u << m.removeIndex));
        Classify(ed, true);
        if (fh.oob.event.removedOutOfBand == 0) FhRemoveIopOutOfBand(m.removeIndex, false);
        return;
    }
    ApplyFhctl(ed, m, rp, source, logOnly);
}

void FhCheckOobControl(UCHAR* ed, ULONG source, bool logOnly) {
    FhState& fh = Fh();
    FhOobEvent& e = fh.oob.event;
    const ULONG n = DataBytes(ed);
    const UCHAR* body = Data(ed);
    if (!ZeroSumValid(std::span<const UCHAR>(body, n))) {
        return FhRejectOob(ed, source, FHERR_OOB_BAD_DATA_CHECKSUM, logOnly);
    }
    const ULONG rp = SourcePath(source);
    if (Deferring()) {
        SetHead(ed, FHERR_DEFERRED_IOPCTL, rp, 0);
        FhSetErrorFlags(SYSFLAGS_DEFERRED_EDS_ON_LIST);
        Classify(ed, true);
        return;
    }
    if (n < 16) return FhRejectOob(ed, source, FHERR_OOB_BAD_DATA, logOnly);
    const ULONG code = wire::LoadU32(body + 4);
    const ULONG element = wire::LoadU32(body + 8);
    const bool complemented = wire::LoadU32(body + 12) == ~element;
    USHORT id = 0;
    USHORT bit = 0;
    if (code == 29 && complemented && ElementIsCe(element)) {
        id = FHERR_IOPCTL_REMOVE_CE;
        bit = static_cast<USHORT>(1u << element);
        FhSetErrorFlags(SYSFLAGS_IOPCTL_REMOVE_CE);
    } else if (code == 30 && complemented && ElementIsIop(element)) {
        id = FHERR_IOPCTL_REMOVE_IOP;
        bit = IopBit(element);
        FhSetErrorFlags(SYSFLAGS_IOPCTL_REMOVE_IOP);
    } else {
        return FhRejectOob(ed, source, FHERR_OOB_BAD_DATA, logOnly);
    }
    // The order as the execution carries it out: the element called out, the CE removal's reason
    // or the IOP removal's mode (both at 16), and the disable flag (24 in a CE order, 25 in an IOP
    // order), each read only within the message.
    e.iopctlCallout = bit;
    e.iopctlReason = n >= 20 ? wire::LoadU32(body + 16) : 0;
    e.iopctlReset = e.iopctlReason;
    const ULONG disableAt = code == 29 ? 24 : 25;
    FhExecState& x = fh.exec;
    x.oobCeReason = code == 29 ? e.iopctlReason : x.oobCeReason;
    x.oobIopResetWord = code == 30 ? e.iopctlReason : x.oobIopResetWord;
    x.oobDisable = n > disableAt && body[disableAt] == 1;
    SetHead(ed, id, rp, bit);
    Classify(ed, true);
}

BOOLEAN FhPollReceive() {
    FhState& fh = Fh();
    FhOobState& o = fh.oob;
    // Paths newly found excessive are handled first; answers whether polling has to stop.
    auto handleExcessive = [&] {
        const ULONG fresh = S32(124) & ~S32(128);
        if (fresh == 0) return false;
        OrS32(128, fresh);
        FhHandleExcessiveTraffic(fresh);
        if (o.isolated & fh.iop.ownPathBit) o.pollingOff = true;
        return o.pollingOff;
    };
    bool received = false;
    for (ULONG i = 0; i < kMostRecordsPerPoll; ++i) {
        if (handleExcessive()) return received;
        const ZicxServiceTable* t = Service();
        if (t == nullptr || t->PolledSyserrReceive == nullptr) return received;
        UCHAR buffer[kFhRecordBufferBytes]{};
        ULONG length = 0, source = 0, kind = 0;
        const NTSTATUS status = t->PolledSyserrReceive(fh.zicAdapterContext, buffer + kFhEdHeadBytes, kPacketBytes,
                                                       &length, &source, &kind);
        o.lastPollStatus = status;
        if (status == STATUS_VLX_NOTHING_PENDING) break;
        if (status != STATUS_SUCCESS && status != STATUS_VLX_HEADER_CHECKSUM) {
            FhReportTransportError(status);
            break;
        }
        received = true;
        ++o.polledRecords;
        if (!FromCe(source) && source != fh.iop.ownIopId) KeBugCheck(static_cast<ULONG>(STATUS_VLX_IOPX_NO_ROUTE));
        InitEd(buffer, std::min(length, kPacketBytes));
        if (source == ELEMENT_ID_CE3) {
            FhRejectOob(buffer, source, FHERR_OOB_BAD_SOURCE, false);
        } else if (status == STATUS_VLX_HEADER_CHECKSUM) {
            FhRejectOob(buffer, source, FHERR_OOB_BAD_HEADER_CHECKSUM, false);
        } else if (kind == PACKET_KIND_SYSERR) {
            FhCheckOobSyserr(buffer, source, false);
        } else if (kind == FHCTL_PACKET_KIND) {
            FhCheckOobFhctl(buffer, source, false);
        } else if (kind == PACKET_KIND_IOP_CONTROL) {
            FhCheckOobControl(buffer, source, false);
        } else {
            SetHead(buffer, FHERR_OOB_NOT_FH_PACKET, SourcePath(source), 0);
            Classify(buffer, true);
        }
    }
    handleExcessive();
    return received;
}

// ---- Waiting ----

void FhWaitForPeers(UCHAR type, ULONG waitTicks, ULONG deadTicks, ULONG maxTicks) {
    FhState& fh = Fh();
    if (Service() == nullptr) return;
    const ULONG tickUs = fh.params.TickIncrement;
    const ULONG typeBit = 1u << type;
    ULONG dead = 0;
    for (ULONG j = 0;; ++j) {
        if (FhPollReceive()) dead = 0;
        if (j > maxTicks || Service() == nullptr) return;
        ULONG visible = fh.oob.event.visiblePaths & kWaitPathMask;
        if (type != FHCTL_ENTRY) visible &= ~fh.iop.ownCeLinkReceivePaths;
        ULONG delivered = 0;
        for (ULONG p = 0; p < 16; ++p) {
            if ((visible & (1u << p)) && (S32(188 + 4 * p) & typeBit)) delivered |= 1u << p;
        }
        const bool expected = type == FHCTL_ENTRY ? (visible & ~delivered) != 0 : (visible != 0 && delivered == 0);
        if (j > waitTicks && dead > deadTicks && !expected) return;
        KeStallExecutionProcessor(tickUs);
        ++dead;
    }
}

// ---- Excessive traffic and isolation ----

void FhHandleExcessiveTraffic(ULONG paths) {
    FhState& fh = Fh();
    for (ULONG p = 0; p < 16; ++p) {
        if ((paths & (1u << p)) == 0) continue;
        const ULONG iop = p >> 2;
        const ULONG element = iop != 0 ? iop + 3 : (p & 3);
        if (element == 0) continue;
        if ((fh.oob.isolated & fh.iop.ownPathBit) || (fh.oob.isolated & (1u << element))) continue;
        FhIsolateElement(element);
    }
}

void FhIsolateElement(ULONG element) {
    FhState& fh = Fh();
    FhOobState& o = fh.oob;
    const USHORT bit = static_cast<USHORT>(1u << element);
    FhSetErrorFlags(SYSFLAGS_BUGCHECK_IMMEDIATE);
    if (element == fh.iop.ownNode) {
        o.isolated |= bit;
        for (ULONG ce = 1; ce <= 2; ++ce) {
            if ((o.isolated & (1u << ce)) == 0) FhTakeOwnLinkOffline(ce);
        }
        const ZicxServiceTable* t = fh.zicServiceTable;
        if (t != nullptr && t->Halt != nullptr) t->Halt(fh.zicAdapterContext, kFhIsolationReportWord);
    } else if (element <= 3) {
        FhTakeOwnLinkOffline(element);
    } else {
        FhRemoveIopOutOfBand(element, true);
    }
    o.isolated |= bit;
    OrEc16(kFhEcIsolated, bit);
    UCHAR ed[kFhEdHeadBytes]{};
    InitEd(ed, 0);
    SetHead(ed, FHERR_OOB_EXCESSIVE_TRAFFIC, fh.iop.ownReceivePath, bit);
    ed[21] = FH_ED_NOT_COUNTED;
    FhClassifyEd(ed, true);
}

void FhTakeOwnLinkOffline(ULONG ce) {
    FhState& fh = Fh();
    // Only CE1 and CE2 have a link of their own to this IOP.
    if (ce != 1 && ce != 2) return;
    const ULONG link = fh.iop.ownIopId << 8 | ce;  // 0x1101, 0x1102 on IOP 17; 0x1201, 0x1202 on IOP 18
    if (!NT_SUCCESS(Iopx_SetPathState(link, LINK_STATE_OFFLINE))) Fatal();
}

void FhRemoveIopOutOfBand(ULONG iopIndex, bool send) {
    FhState& fh = Fh();
    if (send) {
        UCHAR data[kFhctlRemoveBytes];
        wire::StoreU32(data, iopIndex);
        FhSendFhctl(FHCTL_REMOVE_IOP, data, sizeof data, 0);
    }
    const NTSTATUS status = Scp_RemoveIop(iopIndex + ELEMENT_ID_IOP1 - 4, 1, 0, 0);
    if (!NT_SUCCESS(status)) KeBugCheck(static_cast<ULONG>(status));
    const USHORT bit = static_cast<USHORT>(1u << iopIndex);
    fh.oob.event.removedOutOfBand |= bit;
    OrEc16(kFhEcRemovedOutOfBand, bit);
}

// ---- The state machine's uses ----

void FhCollectPortRecords(FhEcb& ecb) {
    FhState& fh = Fh();
    FhTestHooks& seen = fh.testHooks;
    const TransportPortInfo* port = ecb.portBlock;
    if (port == nullptr) {
        const ULONG before = fh.oob.polledRecords;
        FhPollReceive();
        seen.drainedRecords += fh.oob.polledRecords - before;
        seen.lastDrainStatus = fh.oob.lastPollStatus;
    } else if (port->portKind == TRANSPORT_KIND_ZIC) {
        const auto* t = static_cast<const ZicxServiceTable*>(port->serviceTable);
        for (ULONG i = 0; t != nullptr && t->SyserrReadDispatch != nullptr && i < kMostPortRecords; ++i) {
            UCHAR buffer[kFhRecordBufferBytes]{};
            ULONG length = 0;
            const NTSTATUS status = t->SyserrReadDispatch(ecb.portWord, buffer + kFhEdHeadBytes, kPacketBytes, &length);
            seen.lastDrainStatus = status;
            if (status == STATUS_VLX_NOTHING_PENDING) break;
            if (status != STATUS_SUCCESS) Fatal();
            ++seen.drainedRecords;
            InitEd(buffer, std::min(length, kPacketBytes));
            FhCheckOobSyserr(buffer, fh.iop.ownIopId, false);
        }
    } else if (port->portKind == TRANSPORT_KIND_ETHERNET) {
        const auto* query = static_cast<const IopxEthernetFaultQuery*>(port->serviceTable);
        for (ULONG i = 0; query != nullptr && *query != nullptr && i < kMostPortRecords; ++i) {
            UCHAR record[kEthernetRecordBytes] = {};
            ULONG node = 0;
            const NTSTATUS status = (*query)(ecb.portWord, record, &node);
            seen.lastDrainStatus = status;
            if (status != STATUS_SUCCESS) break;
            ++seen.drainedRecords;
            UCHAR ed[kFhEdHeadBytes + kEthernetRecordBytes]{};
            InitEd(ed, kEthernetRecordBytes);
            const USHORT id = wire::LoadU16(record + 4);
            const USHORT path = node >= ELEMENT_ID_IOP1 && node <= ELEMENT_ID_IOP1 + 4
                                    ? static_cast<USHORT>(1u << (node - ELEMENT_ID_IOP1 + 4))
                                    : 0;
            SetHead(ed, id, fh.iop.ownReceivePath, path);
            std::memcpy(ed + kFhEdHeadBytes, record, kEthernetRecordBytes);
            if (node == fh.iop.peerIopId && Mon_StateOfSynch(node) < IOP_STATE_READY) {
                fh.run.checks.linkFaultOfAbsentPeer = true;
            }
            if (node == fh.iop.peerIopId && Mon_StateOfSynch(node) >= IOP_STATE_ACTIVE &&
                Mon_StateOfSynch(fh.iop.ownIopId) == IOP_STATE_JOINING) {
                fh.run.checks.linkFaultOfPeerDuringOwnJoin = true;
            }
            // Classified only: what becomes of the link is the decision's. The link faults' patterns
            // blame the peer IOP, the link between the IOPs or the own adapter, and the removal of
            // an IOP through the SCP takes the IOP link Offline, so that the path is no longer
            // Open when the transport's report returns.
            FhClassifyEd(ed, true);
        }
    } else {
        VlxFh_BugCheckSynch(kFhComponentId, __LINE__, FH_SRC_OOB, STATUS_VLX_INVALID_ARGUMENT, port->portKind);
    }
    // A transport error of the own receive path opens the event's exchange with the peer.
    const FhCheckEvent& c = fh.run.checks;
    if (c.transportErrorKept) {
        UCHAR* r = fh.oob.openingRecord;
        wire::StoreU16(r, c.transportErrorId);
        wire::StoreU16(r + 2, c.transportErrorPath);
        wire::StoreU16(r + 4, c.transportErrorId);
        fh.current->record = r;
        fh.current->recordLength = sizeof fh.oob.openingRecord;
    }
    if (FhErrorFlags() & SYSFLAGS_SYNC_WITH_OTHER_FH) ecb.syncTimeUs = fh.params.SyncTimeSyserr;
}

void FhReprocessDeferred() {
    FhState& fh = Fh();
    FhEventContext& ctx = *fh.current;
    wire::StoreU32(Ec(kFhEcErrorFlags), FhErrorFlags() & ~SYSFLAGS_DEFERRED_EDS_ON_LIST);
    if ((ctx.contextFlags & SCB_NO_DU2_ANSWER) && (ctx.contextFlags & SCB_TUPLES_PARTITIONED) == 0) {
        UCHAR ed[kFhEdHeadBytes]{};
        InitEd(ed, 0);
        SetHead(ed, FHERR_FH_COMMS_PROTOCOL_VIOLATION, fh.iop.ownReceivePath, 0);
        FhClassifyEd(ed, true);
    }
    // The event's descriptors as they stand now: what the re-checks add is not walked.
    const ULONG first = fh.run.eventFirstPos;
    const ULONG end = fh.edNext;
    const bool wrapped = end < first;
    FhOobEvent& e = fh.oob.event;
    e.reprocessing = true;
    auto walk = [&](ULONG from, ULONG to) {
        for (ULONG at = from; at + kFhEdHeadBytes <= to;) {
            UCHAR* d = fh.edLog + at;
            const ULONG total = wire::LoadU32(d);
            if (total < kFhEdHeadBytes || at + total > to) break;
            const USHORT id = wire::LoadU16(d + 4);
            if (id == FHERR_DEFERRED_FHCTL || id == FHERR_DEFERRED_IOPCTL || id == FHERR_DEFERRED_SYSERR) {
                const ULONG source = SourceOfPath(ReceivePath(d));
                SetHead(d, 0, 0, 0);
                d[20] = 0;
                d[21] &= static_cast<UCHAR>(~(FH_ED_COUNTED | FH_ED_LOG_ONLY));
                if (id == FHERR_DEFERRED_FHCTL) {
                    FhCheckOobFhctl(d, source, false);
                } else if (id == FHERR_DEFERRED_IOPCTL) {
                    FhCheckOobControl(d, source, false);
                } else {
                    FhCheckOobSyserr(d, source, false);
                }
            }
            at += total;
        }
    };
    if (wrapped) {
        walk(first, fh.edWrap);
        walk(0, end);
    } else {
        walk(first, end);
    }
    e.reprocessing = false;
}

void FhOobBeginEvent(bool keepStart) {
    FhState& fh = Fh();
    fh.oob.event = FhOobEvent{};
    wire::StoreU16(Ec(kFhEcIsolated), fh.oob.isolated);
    if (keepStart) FhSetErrorFlags(SYSFLAGS_DEFERRED_EDS_ON_LIST);
}
