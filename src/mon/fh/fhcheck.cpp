// The syndrome table's check routines: each tests a descriptor against where it came from, may
// turn it into a more specific error, and answers a bogus error path (with its reason set) when
// the record contradicts itself or its source.
//
// A descriptor's data is the record's body after its head (a SYSERR record's whole body, a
// report's bytes after its 4-byte head). Nothing past the data length is read: a field outside
// it reads as zero.
#include <algorithm>
#include <cstring>
#include <span>

#include "include/checksum.h"
#include "include/ids.h"
#include "include/status.h"
#include "platform/nt/ke.h"
#include "include/syserr.h"
#include "include/wire.h"
#include "platform/nt/rtl.h"
#include "src/mon/fh/fh.h"
#include "src/mon/fh/fhoob.h"
#include "src/mon/mon/mon.h"

namespace {

constexpr USHORT kIopBits = 0x70;

USHORT Id(const UCHAR* ed) { return wire::LoadU16(ed + 4); }
USHORT ReceivePath(const UCHAR* ed) { return wire::LoadU16(ed + 6); }
USHORT ErrorPath(const UCHAR* ed) { return wire::LoadU16(ed + 8); }
void SetId(UCHAR* ed, USHORT id) { wire::StoreU16(ed + 4, id); }
void SetErrorPath(UCHAR* ed, USHORT path) { wire::StoreU16(ed + 8, path); }

ULONG DataBytes(const UCHAR* ed) {
    const ULONG total = wire::LoadU32(ed);
    const ULONG room = total > kFhEdHeadBytes ? total - kFhEdHeadBytes : 0;
    return std::min(wire::LoadU32(ed + 16), room);
}

ULONG Data32(const UCHAR* ed, ULONG offset) {
    return static_cast<ULONGLONG>(offset) + 4 <= DataBytes(ed) ? wire::LoadU32(ed + kFhEdHeadBytes + offset) : 0;
}
USHORT Data16(const UCHAR* ed, ULONG offset) {
    return static_cast<ULONGLONG>(offset) + 2 <= DataBytes(ed) ? wire::LoadU16(ed + kFhEdHeadBytes + offset) : 0;
}
UCHAR Data8(const UCHAR* ed, ULONG offset) { return offset < DataBytes(ed) ? ed[kFhEdHeadBytes + offset] : 0; }

// Sets the reason and answers the bogus path.
USHORT Bogus(UCHAR* ed, USHORT reason, USHORT path) {
    wire::StoreU16(ed + 22, reason);
    return path;
}

// The CE (1-3) a record came from; 0 for another receive path.
ULONG SendingCe(const UCHAR* ed) {
    const USHORT rp = ReceivePath(ed);
    return rp >= 1 && rp <= 3 ? rp : 0;
}
USHORT CeBit(ULONG ce) { return static_cast<USHORT>(1u << ce); }
bool OneIop(USHORT path) { return path == 0x10 || path == 0x20 || path == 0x40; }

// An IOP has answered when its response word is neither 0 nor all ones.
bool Answered(ULONG word) { return word != 0 && word != SYSERR_NOT_RECORDED; }

// The two IOPs' response words of a scoreboard report (IOP 17 at data offset 16, IOP 18 at 20).
USHORT AnsweringIops(const UCHAR* ed) {
    return static_cast<USHORT>((Answered(Data32(ed, 16)) ? 0x10 : 0) | (Answered(Data32(ed, 20)) ? 0x20 : 0));
}
USHORT DifferingIops(const UCHAR* ed) {
    const ULONG a = Data32(ed, 16);
    const ULONG b = Data32(ed, 20);
    return Answered(a) && Answered(b) && a != b ? 0x30 : 0;
}

// A record of ids 128-152 from a CE whose path names IOPs only: the same id, CE and path seen
// before in this event is a duplicate, logged only and left unchanged. Answers true for one.
bool Duplicate(UCHAR* ed, USHORT path) {
    const USHORT id = Id(ed);
    const ULONG ce = SendingCe(ed);
    if (id < CEX_TRUNCATION_ERROR || id > CEX_CE_DEVICE_REMOVAL || ce == 0 || (path & ~kIopBits) != 0) return false;
    UCHAR& seen = Fh().run.checks.seenPaths[id - CEX_TRUNCATION_ERROR][ce - 1];
    const UCHAR bit = static_cast<UCHAR>(1u << (path >> 4 & 7));
    if (seen & bit) {
        ed[21] |= FH_ED_LOG_ONLY;
        return true;
    }
    seen |= bit;
    return false;
}

// Unless a duplicate, the descriptor takes the path and the id.
USHORT BecomeUnlessDuplicate(UCHAR* ed, USHORT path, USHORT id) {
    if (Duplicate(ed, path)) return 0;
    SetErrorPath(ed, path);
    SetId(ed, id);
    return 0;
}

// ---- CE records ----

// The element bits of a receive path's IOP (1-2) and CE (1-2).
USHORT ReceivePathBits(USHORT rp) {
    if (rp > 15) return 0;
    USHORT bits = 0;
    if ((rp >> 2) == 1 || (rp >> 2) == 2) bits |= static_cast<USHORT>(1u << (3 + (rp >> 2)));
    if ((rp & 3) == 1 || (rp & 3) == 2) bits |= static_cast<USHORT>(1u << (rp & 3));
    return bits;
}

// A CE's fatal condition. Only a CE sends these kinds; from another receive path (a peer's entry
// message may carry any id) the record is not known there, and bogus rather than fatal.
USHORT CeCondition(UCHAR* ed, USHORT id) {
    const ULONG ce = SendingCe(ed);
    if (ce == 0) {
        const USHORT bits = ReceivePathBits(ReceivePath(ed));
        return Bogus(ed, FH_BOGUS_NOT_IN_TABLE, bits != 0 ? bits : Fh().iop.ownPathBit);
    }
    SetId(ed, id);
    SetErrorPath(ed, CeBit(ce));
    return 0;
}

USHORT CeFatalCondition(UCHAR* ed) { return CeCondition(ed, FHERR_CE_FATAL_CONDITION); }
USHORT CexFatalCondition(UCHAR* ed) { return CeCondition(ed, FHERR_CEX_FATAL_CONDITION); }

USHORT PlatformError(UCHAR* ed) {
    const UCHAR flags = static_cast<UCHAR>(Data16(ed, 18));
    if (flags & 0x62) SetId(ed, (flags & 0x70) ? FHERR_FATAL_CE_MEMORY_ERROR : FHERR_FATAL_CE_PLATFORM_ERROR);
    return 0;
}

// The bogus path of a CE record: that CE's bit.
USHORT CePath(const UCHAR* ed) { return CeBit(SendingCe(ed)); }

USHORT ExactlyOneIop(UCHAR* ed) {
    if (!OneIop(ErrorPath(ed))) return Bogus(ed, FH_BOGUS_NOT_ONE_IOP, CePath(ed));
    return 0;
}

USHORT OneIopResponseError(UCHAR* ed) {
    if (!OneIop(ErrorPath(ed))) return Bogus(ed, FH_BOGUS_NOT_ONE_IOP, CePath(ed));
    return BecomeUnlessDuplicate(ed, ErrorPath(ed), FHERR_XPORT_RESPONSE_ERROR);
}

USHORT DataMiscompare(UCHAR* ed) {
    const USHORT path = DifferingIops(ed);
    if (path != 0x30 && path != 0x50 && path != 0x60 && path != 0x70) {
        return Bogus(ed, FH_BOGUS_NOT_TWO_IOPS, CePath(ed));
    }
    if (!Duplicate(ed, path)) SetErrorPath(ed, path);
    return 0;
}

USHORT TruncationError(UCHAR* ed) {
    const USHORT path = static_cast<USHORT>((Data32(ed, 16) >> 16 & 7) << 4);
    if (path == 0) return Bogus(ed, FH_BOGUS_NO_RESPONDERS, CePath(ed));
    return BecomeUnlessDuplicate(ed, path, FHERR_XPORT_RESPONSE_ERROR);
}

USHORT AllHeaderOnly(UCHAR* ed) { return BecomeUnlessDuplicate(ed, AnsweringIops(ed), FHERR_XPORT_RESPONSE_ERROR); }

USHORT RespondingIopsOnly(UCHAR* ed) {
    const USHORT path = ErrorPath(ed);
    if (path == 0 || (path & ~AnsweringIops(ed)) != 0) return Bogus(ed, FH_BOGUS_NOT_RESPONDING_IOPS, CePath(ed));
    return BecomeUnlessDuplicate(ed, path, FHERR_XPORT_RESPONSE_ERROR);
}

USHORT RespondingMismatch(UCHAR* ed) { return BecomeUnlessDuplicate(ed, DifferingIops(ed), FHERR_CEX_SB_MISMATCH); }

USHORT OneAnsweringIop(UCHAR* ed) {
    const USHORT path = AnsweringIops(ed);
    if (!OneIop(path)) return Bogus(ed, FH_BOGUS_NOT_ONE_IOP, CePath(ed));
    return BecomeUnlessDuplicate(ed, path, FHERR_XPORT_RESPONSE_ERROR);
}

USHORT UnrecognizedPacket(UCHAR* ed) {
    const ULONG type = Data32(ed, 8);
    if (type != 1 && type != 2) return Bogus(ed, FH_BOGUS_UNRECOGNIZED_TYPE, CePath(ed));
    const USHORT path = ErrorPath(ed);
    if (path != 0 && !OneIop(path)) return Bogus(ed, FH_BOGUS_NOT_ZERO_OR_ONE_IOP, CePath(ed));
    return 0;
}

USHORT FlushResponseMismatch(UCHAR* ed) {
    const USHORT known = static_cast<USHORT>((Data32(ed, 16) != SYSERR_NOT_RECORDED ? 0x10 : 0) |
                                             (Data32(ed, 20) != SYSERR_NOT_RECORDED ? 0x20 : 0));
    return BecomeUnlessDuplicate(ed, known, FHERR_CEX_SB_MISMATCH);
}

// The IOPs whose port is in the mask (data offset 8) and whose two-bit port state (data offset 12)
// is not Active.
USHORT PortStateTransition(UCHAR* ed) {
    const ULONG mask = Data32(ed, 8);
    const ULONG states = Data32(ed, 12);
    USHORT path = 0;
    for (ULONG port = 0; port < 3; ++port) {
        if ((mask & (1u << port)) && (states >> (2 * port) & 3) != 1) path |= static_cast<USHORT>(0x10u << port);
    }
    if (path & 0x40) return Bogus(ed, FH_BOGUS_ACTIVATE_IOP3, CePath(ed));
    if (path == 0) return Bogus(ed, FH_BOGUS_NO_FAILED_PORTS, CePath(ed));
    SetErrorPath(ed, path);
    return 0;
}

USHORT HalReset(UCHAR* ed) {
    if (Data32(ed, 8) == 2) FhSetErrorFlags(SYSFLAGS_CE_REMOVAL_PENDING);
    return 0;
}

// ---- IOP records and reports ----

USHORT HeartbeatLost(UCHAR* ed) {
    FhState& fh = Fh();
    const USHORT path = ErrorPath(ed);
    if (path != 0x10 && path != 0x20) return Bogus(ed, FH_BOGUS_NOT_BOGUS, fh.iop.ownPathBit);
    UCHAR* lost = fh.run.errorContext + kFhEcHeartbeatLost;
    wire::StoreU16(lost, static_cast<USHORT>(wire::LoadU16(lost) | path));
    FhSetErrorFlags(SYSFLAGS_PARTITION_INHIBIT | SYSFLAGS_EXEC_NO_DEFER | SYSFLAGS_REMOVE_ALWAYS);
    return 0;
}

USHORT ProviderCommFailure(UCHAR* ed) {
    FhState& fh = Fh();
    const USHORT path = ErrorPath(ed);
    if (path & 0x48) return Bogus(ed, FH_BOGUS_OVIX3_ERROR_PATH, fh.iop.ownPathBit);
    UCHAR* paths = fh.run.summary + (150 - kFhSummaryBase);
    wire::StoreU16(paths, static_cast<USHORT>(wire::LoadU16(paths) | path));
    return 0;
}

// The own shutdown report of a stopping caller: kept for the final bug check.
USHORT ShutdownReport(UCHAR* ed) {
    FhState& fh = Fh();
    // Data offsets are the record's less its 4-byte head.
    if (ReceivePath(ed) != fh.iop.ownReceivePath || (Data32(ed, 40) & FORCE_SHUTDOWN_BUGCHECK) == 0) return 0;
    FhCheckEvent& c = fh.run.checks;
    c.shutdownKept = true;
    c.shutdownStatus = Data32(ed, 4);
    c.shutdownParameter = Data32(ed, 8);
    c.shutdownStamp = Data32(ed, 12);
    c.shutdownLine = Data32(ed, 20);
    // The file: after its last backslash, up to a dot or the end, at most six characters.
    char file[kFhShutdownFileChars + 1] = {};
    for (ULONG i = 0; i < kFhShutdownFileChars; ++i) file[i] = static_cast<char>(Data8(ed, 24 + i));
    const char* base = file;
    for (const char* p = file; *p != 0; ++p) {
        if (*p == '\\') base = p + 1;
    }
    std::memset(c.shutdownFile, 0, sizeof c.shutdownFile);
    for (ULONG i = 0; i < 6 && base[i] != 0 && base[i] != '.'; ++i) c.shutdownFile[i] = base[i];
    FhSetErrorFlags(SYSFLAGS_BUGCHECKEX);
    return 0;
}

// A ZIC transport record from the own receive path opens the event's exchange with the peer.
void KeepTransportError(const UCHAR* ed) {
    FhState& fh = Fh();
    if (ReceivePath(ed) != fh.iop.ownReceivePath) return;
    FhCheckEvent& c = fh.run.checks;
    c.transportErrorKept = true;
    c.transportErrorId = Id(ed);
    c.transportErrorPath = ErrorPath(ed);
}

// Whether an element of an element-bit path (0x02-0x08 CE1-CE3, 0x10-0x40 IOP1-IOP3) is in the
// system: a CE or an IOP from Ready on.
bool AnyElementPresent(USHORT path) {
    for (ULONG i = 0; i < 3; ++i) {
        if ((path & (0x02u << i)) && Mon_StateOfSynch(ELEMENT_ID_CE1 + i) >= CE_STATE_READY) return true;
        if ((path & (0x10u << i)) && Mon_StateOfSynch(ELEMENT_ID_IOP1 + i) >= IOP_STATE_READY) return true;
    }
    return (path & ~0x7Eu) != 0;  // other bits: not an element this can tell about
}

// A CE communication failure about CEs that were just removed and are out of the system: the SCP
// could not reach a CE it was synchronising when that run failed and took the CE out. It is kept
// in the log only: the link's units it points at leave only the own IOP to blame once the CE is
// out, and an IOP that synchronised a CE over a failing cable took itself out.
USHORT CeCommFailure(UCHAR* ed) {
    const USHORT path = ErrorPath(ed);
    const USHORT removed = wire::LoadU16(Fh().run.errorContext + kFhEcRemoved);
    if ((path & 0x0E) != 0 && (path & ~0x0Eu) == 0 && (path & ~removed) == 0 && !AnyElementPresent(path)) {
        ed[21] |= FH_ED_LOG_ONLY;
    }
    return 0;
}

// Faulted, Disabled and Offline CEs are out of the system; from Ready on a CE is present.
bool CePresent(ULONG ce) { return Mon_StateOfSynch(ce == 1 ? ELEMENT_ID_CE1 : ELEMENT_ID_CE2) >= CE_STATE_READY; }

// A command the transport could not take: about a CE that is not there, or (path 0) a normal
// response. Another path is bogus; it never stops the IOP, whoever sent it.
USHORT ZicxCommandError(UCHAR* ed) {
    FhState& fh = Fh();
    const USHORT path = ErrorPath(ed);
    FhSetErrorFlags(SYSFLAGS_SYNC_WITH_OTHER_FH);
    if ((path == 0x02 && !CePresent(1)) || (path == 0x04 && !CePresent(2))) {
        SetId(ed, FHERR_ZICX_RESPONSE_ERROR);
    } else if (path == 0) {
        const ULONG nibble = Data32(ed, 8) >> 28;
        SetId(ed, nibble == 5 || nibble == 6 ? FHERR_ZICX_RESPONSE_ERROR_NORMAL : FHERR_ZICX_RESPONSE_ERROR);
    } else {
        return Bogus(ed, FH_BOGUS_NOT_ALL_OR_ONE_CE, fh.iop.ownPathBit);
    }
    KeepTransportError(ed);
    return 0;
}

USHORT ZicxFlowError(UCHAR* ed) {
    FhSetErrorFlags(SYSFLAGS_SYNC_WITH_OTHER_FH);
    KeepTransportError(ed);
    return 0;
}

ULONG SecondFlags() { return wire::LoadU32(Fh().run.errorContext + kFhEcSecondFlags); }
void SetSecondFlags(ULONG bits) {
    wire::StoreU32(Fh().run.errorContext + kFhEcSecondFlags, SecondFlags() | bits);
}

// Compare buffer head: a descriptor head, then these words.
constexpr ULONG kCmpExpected = 32;
constexpr ULONG kCmpLimit = 36;
constexpr ULONG kCmpIncomplete = 40;
constexpr ULONG kCmpCollected = 44;
constexpr ULONG kCmpHead = 48;
constexpr ULONG kCmpData = kFhCompareBufferBytes - kCmpHead;


// ---- ZIC card records ----

// A status block of the record, read only within the record's data: bytes past it count as zero
// (an absent block), so a short record is never decoded from what lay behind it.
ZicStatusBlock BlockOf(const UCHAR* ed, std::size_t index) {
    ZicStatusBlock block;
    const ULONG offset = static_cast<ULONG>(ZicStatusBlock::kBodyOffsets[index]);
    const ULONG length = DataBytes(ed);
    if (offset < length) {
        std::memcpy(block.bytes.data(), ed + kFhEdHeadBytes + offset, std::min<ULONG>(length - offset, ZicStatusBlock::kSize));
    }
    return block;
}

USHORT ElementBit(ULONG element) { return static_cast<USHORT>(element <= 6 ? 1u << element : 0); }

// The element a receive path names: a CE for paths 1-3, IOP n for paths 4n to 4n + 3, the own IOP
// above 15.
ULONG ReceivePathElement(USHORT rp) {
    if (rp > 15) return 3 + Fh().iop.iopNumber;
    if (rp >= 4) return 3 + (rp >> 2);
    return rp;
}

void OrSummary(ULONG offset, ULONG element, USHORT bits) {
    UCHAR* p = Fh().run.summary + (offset - kFhSummaryBase) + 2 * element;
    wire::StoreU16(p, static_cast<USHORT>(wire::LoadU16(p) | bits));
}

// Adds a decoded block's masks to the event's masks of the element it describes.
void Collect(const FhZicDecoded& d) {
    OrSummary(380, d.element, d.powerGone);
    OrSummary(394, d.element, d.cableGone);
    OrSummary(408, d.element, d.reset);
    OrSummary(422, d.element, d.portState[1]);
    OrSummary(436, d.element, d.portState[3]);
    OrSummary(450, d.element, d.portState[2]);
    OrSummary(464, d.element, d.portState[0]);
    OrSummary(148, 0, ElementBit(d.element));
}

}  // namespace

void FhCollectZicDecoded(const FhZicDecoded& decoded) { Collect(decoded); }

namespace {

USHORT CommonZic(UCHAR* ed) { return FhCheckZicSyserr(ed, false, nullptr, nullptr, nullptr); }

// Link errors: the error path joins the error-path mask of the receive path's element. A CE's
// attention record (18) is what its adapter sends when a link goes: its status blocks say whether
// the IOP at the far end lost its power, was reset or lost its cable, and the recheck of links
// judges the lost IOP by those masks, so they are collected (without them the first event names
// nothing and a later one may blame the wrong IOP).
USHORT ZicLinkError(UCHAR* ed) {
    const USHORT bogus = FhCheckZicSyserr(ed, Id(ed) == ZIC_FH_ATTENTION, nullptr, nullptr, nullptr);
    if (bogus != 0) return bogus;
    // A record about links whose far ends are all out of the system already (a CE's record about
    // IOPs removed, crashed or not yet in service; the own card's about CEs not yet or no longer
    // present) is kept in the log only: those links are dead with their far ends, and with that
    // end absent the link's units left only the reporter to blame, so a CE that went on sending to
    // a crashed IOP had the CE pair called out, and an IOP whose absent CE restarted took itself
    // out.
    const USHORT rp = ReceivePath(ed);
    const USHORT path = ErrorPath(ed);
    const USHORT farEnds = static_cast<USHORT>(path & ~Fh().iop.ownPathBit);
    const bool ceAbsent = rp >= 1 && rp <= 3 && !AnyElementPresent(static_cast<USHORT>(1u << rp));
    if (path != 0 && (ceAbsent || (farEnds != 0 && !AnyElementPresent(farEnds)))) {
        ed[21] |= FH_ED_LOG_ONLY;
        return 0;
    }
    OrSummary(478, ReceivePathElement(rp), path);
    return 0;
}

// Compare states (source copy, other copy) -> error, path.
struct CompareRow {
    UCHAR source, other;
    USHORT id, path;
};
constexpr CompareRow kCompareTable[] = {
    {0, 2, FHERR_CF_ERROR, 0},       {0, 3, FHERR_CF_TMO, 0x22},      {0, 4, FHERR_CF_TMO, 0x24},
    {1, 2, FHERR_CF_ERROR, 0x20},    {1, 3, FHERR_CF_TMO, 0x22},      {1, 4, FHERR_CF_TMO, 0x24},
    {2, 0, FHERR_CF_ERROR, 0},       {2, 1, FHERR_CF_ERROR, 0x10},    {2, 2, FHERR_CF_ERROR, 0},
    {2, 3, FHERR_CF_TMOERR, 0x22},   {2, 4, FHERR_CF_TMOERR, 0x24},   {3, 0, FHERR_CF_TMO, 0x12},
    {3, 1, FHERR_CF_TMO, 0x12},      {3, 2, FHERR_CF_TMOERR, 0x12},   {3, 3, FHERR_CF_TMO, 0x02},
    {3, 4, FHERR_CF_CONFLICT, 0},    {4, 0, FHERR_CF_TMO, 0x14},      {4, 1, FHERR_CF_TMO, 0x14},
    {4, 2, FHERR_CF_TMOERR, 0x14},   {4, 3, FHERR_CF_CONFLICT, 0},    {4, 4, FHERR_CF_TMO, 0x04},
};

// The threshold instance of a warning: the link the error path names from the reporting element,
// else the element itself.
ULONGLONG WarningInstance(ULONG element, USHORT path) {
    switch (element) {
    case 1: return path == 0x10 ? 0x1101 : path == 0x20 ? 0x1201 : 1;
    case 2: return path == 0x10 ? 0x1102 : path == 0x20 ? 0x1202 : 2;
    case 4: return path == 0x02 ? 0x1101 : path == 0x04 ? 0x1102 : ELEMENT_ID_IOP1;
    case 5: return path == 0x02 ? 0x1201 : path == 0x04 ? 0x1202 : ELEMENT_ID_IOP2;
    default: return element;
    }
}

USHORT InternalWarning(UCHAR* ed) {
    FhState& fh = Fh();
    const USHORT bogus = FhCheckZicSyserr(ed, true, nullptr, nullptr, nullptr);
    if (bogus != 0) return bogus;
    const USHORT rp = ReceivePath(ed);
    const USHORT path = ErrorPath(ed);
    const ULONG element = ReceivePathElement(rp);
    const ULONGLONG now = KeQueryInterruptTime();
    if (element <= 6) fh.zicWarningTimes[element] = now;
    if (element == 1 || element == 2) fh.ceErrorTimes[element - 1][0] = now;
    OrSummary(170, 0, ElementBit(element));
    // Over a CE link the same warning reaches both IOPs: the one whose link to that CE shows more
    // warnings counts them; over the own links they are the peer's to count.
    bool passes = true;
    if (rp <= 15 && (rp >> 2) != 0 && (rp & 3) != 0) {
        if ((rp >> 2) == fh.iop.iopNumber) {
            passes = false;
        } else {
            const ULONG row = (rp & 3) == 1 ? 0 : 1;
            const ULONG column = path == 2 ? 1 : path == 4 ? 2 : path == 6 ? 3 : 0;
            const ULONG count = ++fh.zicWarningLinks[row][column];
            passes = count > fh.zicWarningLinks[1 - row][column];
        }
    }
    if (!passes) return 0;
    const NTSTATUS status = FhThreshCountAtHighLevel(kFhComponentId, u"ZIC Internal", WarningInstance(element, path), 0, 1);
    if (status == STATUS_VLX_FH_THRESHOLD_EXCEEDED) SetId(ed, ZIC_INTERNAL_ERROR);
    return 0;
}

// A CE card's flow-control time-out while the fault handler holds the IOP, or in an event that began
// soon after the previous one: a run holds every processor of the IOP through its agreement (up to
// its MAX TIME budgets), so the card's receive windows fill with what the CEs go on sending and the
// XON the CE's card waits for comes only after the run. Nothing on the link failed; the time-out is
// the fault handler's own doing, and taken as a link fault it took out the CE the compare left.
USHORT XoffTimeout(UCHAR* ed) {
    UCHAR source = 0;
    const USHORT bogus = FhCheckZicSyserr(ed, false, &source, nullptr, nullptr);
    if (bogus != 0) return bogus;
    const FhState& fh = Fh();
    const bool holding = fh.sequences[fh.iop.ownIndex].exchangeState >= FH_STATE_ENTRY;
    const bool expected = (FhErrorFlags() & SYSFLAGS_CE_XOFF_TMO_EXPECTED) != 0;
    if ((source == ZIC_ELEMENT_CE1 || source == ZIC_ELEMENT_CE2) && (holding || expected)) SetId(ed, FHERR_CE_XOFF_TMO_FH_BLOCKED);
    return 0;
}

USHORT Compare(UCHAR* ed) {
    UCHAR source = 0;
    const USHORT bogus = FhCheckZicSyserr(ed, false, &source, nullptr, nullptr);
    if (bogus != 0) return bogus;
    if (source != 1 && source != 2) {
        return Bogus(ed, FH_BOGUS_COMPARE_NOT_FROM_CE, source != 0 ? ElementBit(source) : Fh().iop.ownPathBit);
    }
    const UCHAR mine = Data8(ed, SYSERR_COMPARE_STATE_OFFSET);
    const UCHAR other = Data8(ed, SYSERR_COMPARE_STATE_OFFSET + 1);
    for (const CompareRow& r : kCompareTable) {
        if (r.source != mine || r.other != other) continue;
        USHORT id = r.id;
        if (id == FHERR_CF_ERROR && (Data8(ed, SYSERR_CHECKSUM_ERROR_OFFSET) & 0x3) != 0) id = FHERR_CF_ERROR_CHKSUM;
        SetId(ed, id);
        SetErrorPath(ed, r.path);
        UCHAR* compared = Fh().run.errorContext + 30;
        wire::StoreU16(compared, static_cast<USHORT>(wire::LoadU16(compared) | ElementBit(source)));
        return 0;
    }
    return Bogus(ed, FH_BOGUS_ILLEGAL_COMPARE_STATE, ElementBit(source));
}

// ---- The freeze protocol ----

// The elements a freeze field of a block names: bit 0 the first port's peer, bit 1 the second's.
USHORT FreezeSet(const ZicStatusBlock& block, unsigned firstBit, bool isCe) {
    const UCHAR field = block.FreezeField(firstBit);
    USHORT set = 0;
    if (field & 1) set |= ElementBit(isCe ? 4 : 1);
    if (field & 2) set |= ElementBit(isCe ? 5 : 2);
    return set;
}
USHORT FreezeActive(const ZicStatusBlock& block, bool isCe) {
    USHORT set = 0;
    if (block.FreezeActive(1)) set |= ElementBit(isCe ? 4 : 1);
    if (block.FreezeActive(2)) set |= ElementBit(isCe ? 5 : 2);
    return set;
}
bool Within(USHORT a, USHORT b) { return (a & ~b) == 0; }

struct IopFreeze {
    USHORT unasked = 0;
    USHORT unreleased = 0;
    USHORT fixup = 0;
    bool found = false;
};

// An IOP's block: false when its freeze state contradicts itself.
bool DecodeIopFreeze(const ZicStatusBlock& block, IopFreeze& out) {
    out = IopFreeze{};
    const USHORT f = FreezeActive(block, false);
    const unsigned fields[] = {ZIC_FREEZE_REQUEST, ZIC_FREEZE_RESPONSE, ZIC_FREEZE_DEEP_REQUEST,
                               ZIC_FREEZE_DEEP_CONFIRM, ZIC_FREEZE_RELEASE, ZIC_FREEZE_FIXUP, ZIC_FREEZE_STALL};
    for (unsigned bit : fields) {
        if (!Within(FreezeSet(block, bit, false), f)) return false;
    }
    const USHORT sent = FreezeSet(block, ZIC_FREEZE_REQUEST, false);
    const USHORT answered = FreezeSet(block, ZIC_FREEZE_RESPONSE, false);
    const USHORT released = FreezeSet(block, ZIC_FREEZE_RELEASE, false);
    const USHORT fixup = FreezeSet(block, ZIC_FREEZE_FIXUP, false);
    const USHORT wait = FreezeSet(block, ZIC_FREEZE_STALL, false);
    if (answered != 0 && answered != sent) return false;
    if (Within(f, sent) && !Within(f, answered) && wait == 0) return false;
    const USHORT unreleased = static_cast<USHORT>(answered & ~released);
    if (fixup != 0) {
        if (!Within(fixup, sent) || unreleased == 0) return false;
        out.fixup = fixup;
    }
    if (sent != 0 && !Within(f, sent)) {
        out.unasked = static_cast<USHORT>(f & ~sent);
        out.found = true;
    } else if (wait == 0 && unreleased != 0) {
        out.unreleased = unreleased;
        out.found = true;
    }
    return true;
}

struct CeFreeze {
    int kind = 0;  // 1 requests not answered, 3 host-wait stall, 0 none
    USHORT iops = 0;
};

bool DecodeCeFreeze(const ZicStatusBlock& block, CeFreeze& out) {
    out = CeFreeze{};
    const USHORT f = FreezeActive(block, true);
    const unsigned fields[] = {ZIC_FREEZE_REQUEST, ZIC_FREEZE_RESPONSE, ZIC_FREEZE_DEEP_REQUEST,
                               ZIC_FREEZE_DEEP_CONFIRM, ZIC_FREEZE_RELEASE, ZIC_FREEZE_STALL};
    for (unsigned bit : fields) {
        if (!Within(FreezeSet(block, bit, true), f)) return false;
    }
    const USHORT requested = FreezeSet(block, ZIC_FREEZE_REQUEST, true);
    const USHORT answered = FreezeSet(block, ZIC_FREEZE_RESPONSE, true);
    const USHORT released = FreezeSet(block, ZIC_FREEZE_RELEASE, true);
    const USHORT wait = FreezeSet(block, ZIC_FREEZE_STALL, true);
    if (requested != 0 && !Within(f, requested)) return false;
    if (released != 0 && answered != released) return false;
    if (answered != 0 && answered == requested && released == 0 && wait == 0) return false;
    if (const USHORT pending = static_cast<USHORT>(requested & ~answered); pending != 0) {
        out = {1, pending};
    } else if (wait != 0) {
        out = {3, wait};
    }
    return true;
}

// The peers whose port is Active in a block.
USHORT ActivePorts(const ZicStatusBlock& block) {
    FhZicDecoded d{};
    return FhDecodeZicStatus(block, 0, d) ? d.portState[1] : 0;
}

// A freeze release that timed out at an IOP's adapter.
USHORT FreezeRelease(UCHAR* ed) {
    FhState& fh = Fh();
    UCHAR source = 0;
    UCHAR ce = 0;
    const USHORT bogus = FhCheckZicSyserr(ed, true, &source, &ce, nullptr);
    if (bogus != 0) return bogus;
    const ZicStatusBlock sourceBlock = BlockOf(ed, ZicStatusBlock::kSource);
    if (source < ZIC_ELEMENT_IOP1) return Bogus(ed, FH_BOGUS_RELEASE_NOT_FROM_IOP, ElementBit(source));
    IopFreeze src;
    if (!DecodeIopFreeze(sourceBlock, src)) return Bogus(ed, FH_BOGUS_SOURCE_FREEZE_STATE, ElementBit(source));
    const USHORT path = ErrorPath(ed);
    if (path != src.unreleased) return Bogus(ed, FH_BOGUS_NOT_UNRELEASED_CES, ElementBit(source));
    if (path == 0) return Bogus(ed, FH_BOGUS_ERROR_PATH_ZERO, ElementBit(source));
    OrSummary(164, 0, ElementBit(source));
    if (src.unreleased != ActivePorts(sourceBlock)) OrSummary(166, 0, src.unreleased);
    const ZicStatusBlock ceBlock = BlockOf(ed, ZicStatusBlock::kCeAdapter);
    if (ceBlock.Absent() || ce == 0) return 0;
    CeFreeze other;
    if (!DecodeCeFreeze(ceBlock, other)) return Bogus(ed, FH_BOGUS_CE_FREEZE_STATE, ElementBit(ce));
    const ZicStatusBlock localBlock = BlockOf(ed, ZicStatusBlock::kReceivingIop);
    IopFreeze local;
    if (!DecodeIopFreeze(localBlock, local)) return Bogus(ed, FH_BOGUS_LOCAL_FREEZE_STATE, fh.iop.ownPathBit);
    if ((path & ElementBit(ce)) == 0) return 0;
    if (other.iops != 0) {
        if (other.iops & ActivePorts(ceBlock)) {
            SetId(ed, FHERR_FREEZE_NO_FRS_RECVD);
            SetErrorPath(ed, other.iops);
        } else {
            SetId(ed, FHERR_FREEZE_PATH_ERROR_FRL);
            SetErrorPath(ed, static_cast<USHORT>(other.iops | ElementBit(ce)));
        }
        return 0;
    }
    const bool late = source == 3 + fh.iop.iopNumber && (ActivePorts(localBlock) & ElementBit(ce)) != 0 &&
                      (local.unreleased & ElementBit(ce)) == 0;
    SetId(ed, late ? FHERR_FREEZE_FRL_LATE : FHERR_FREEZE_NO_FRL_RECVD);
    return 0;
}

// A freeze response that timed out at a CE's adapter.
USHORT FreezeResponse(UCHAR* ed) {
    FhState& fh = Fh();
    UCHAR source = 0;
    const USHORT bogus = FhCheckZicSyserr(ed, true, &source, nullptr, nullptr);
    if (bogus != 0) return bogus;
    if (source == 0 || source > ZIC_ELEMENT_CE2) return Bogus(ed, FH_BOGUS_RESPONSE_NOT_FROM_CE, ElementBit(source));
    const ZicStatusBlock sourceBlock = BlockOf(ed, ZicStatusBlock::kSource);
    CeFreeze src;
    if (!DecodeCeFreeze(sourceBlock, src)) return Bogus(ed, FH_BOGUS_CE_FREEZE_STATE, ElementBit(source));
    const USHORT path = ErrorPath(ed);
    if (path != src.iops) return Bogus(ed, FH_BOGUS_NOT_UNANSWERED_IOPS, ElementBit(source));
    if (path == 0) return Bogus(ed, FH_BOGUS_ERROR_PATH_ZERO, ElementBit(source));
    const ZicStatusBlock localBlock = BlockOf(ed, ZicStatusBlock::kReceivingIop);
    IopFreeze local;
    if (!DecodeIopFreeze(localBlock, local)) return Bogus(ed, FH_BOGUS_LOCAL_FREEZE_STATE, fh.iop.ownPathBit);
    OrSummary(164, 0, ElementBit(source));
    if (src.kind == 3) {
        SetId(ed, FHERR_FREEZE_MESSAGE_WAIT);
        return 0;
    }
    if ((path & fh.iop.ownPathBit) == 0) return 0;
    if (local.unasked == 0 && local.unreleased == 0) {
        SetId(ed, FHERR_FREEZE_NO_FRQ_RECVD_IOP);
    } else if (local.unasked != 0) {
        if (local.unasked & ActivePorts(localBlock)) {
            SetId(ed, FHERR_FREEZE_NO_FRQ_RECVD);
            SetErrorPath(ed, local.unasked);
        } else {
            SetId(ed, FHERR_FREEZE_PATH_ERROR_FRS);
            SetErrorPath(ed, static_cast<USHORT>(local.unasked | fh.iop.ownPathBit));
        }
    } else if (local.fixup & ElementBit(source)) {
        SetId(ed, FHERR_FREEZE_NO_FRL_RECVD);
        SetErrorPath(ed, local.unreleased);
        OrSummary(166, 0, local.unreleased);
    } else {
        SetId(ed, FHERR_FREEZE_NO_FRS_RECVD);
    }
    return 0;
}

struct CheckRow {
    USHORT first;
    USHORT last;
    FhCheckRoutine routine;
};

constexpr CheckRow kChecks[] = {
    {ZIC_GENERAL_PROTOCOL, ZIC_NAK, ZicLinkError},
    {ZIC_PCI, ZIC_FH_QUERY, CommonZic},
    {ZIC_COMPARE, ZIC_COMPARE_TMO, Compare},
    {ZIC_COMPARE_ERROR_DUMP, ZIC_COMPARE_ERROR_DUMP, CommonZic},
    {ZIC_HARDWARE_XOFF_TMO, ZIC_HARDWARE_XOFF_TMO, XoffTimeout},
    {ZIC_FREEZE_RESPONSE_TMO, ZIC_FREEZE_RESPONSE_TMO, FreezeResponse},
    {ZIC_FREEZE_RELEASE_TMO, ZIC_FREEZE_RELEASE_TMO, FreezeRelease},
    {ZIC_CE_FREEZE_PROTOCOL, ZIC_IOP_FREEZE_PROTOCOL, CommonZic},
    {ZIC_INTERNAL_WARNING, ZIC_INTERNAL_WARNING, InternalWarning},
    {ZIC_INTERNAL_ERROR, ZIC_CABLE_IDENT_ERROR, CommonZic},
    {ZIC_FH_ATTENTION, ZIC_FH_ATTENTION, ZicLinkError},
    {ZIC_PORT_TRANSITION_ERROR, ZIC_PORT_TRANSITION_ERROR, CommonZic},
    {BIOS_CEXDRIVER_INITIALIZATION, BIOS_CEXDRIVER_INITIALIZATION, CexFatalCondition},
    {HAL_INTERNAL_ERROR, HAL_INTERNAL_ERROR, CeFatalCondition},
    {HAL_RESET, HAL_RESET, HalReset},
    {ETX_HEARTBEAT_TMO, ETX_HEARTBEAT_TMO, HeartbeatLost},
    {ZICX_INVALID_COMMAND, ZICX_INVALID_CHECKSUM, ZicxCommandError},
    {ZICX_ILLEGAL_FLOW_CTL, ZICX_OUT_OF_SEQUENCE_PKT, ZicxFlowError},
    {CEX_TRUNCATION_ERROR, CEX_TRUNCATION_ERROR, TruncationError},
    {CEX_RESPONSE_DATA_MISCOMPARE, CEX_RESPONSE_DATA_MISCOMPARE, DataMiscompare},
    {CEX_ALL_HEADER_ONLY, CEX_ALL_HEADER_ONLY, AllHeaderOnly},
    {CEX_WRONG_RESPONSE_MODE, CEX_WRONG_RESPONSE_MODE, RespondingIopsOnly},
    {CEX_IOP_RESPONDING_MISMATCH, CEX_IOP_RESPONDING_MISMATCH, RespondingMismatch},
    {CEX_UNREQUESTED_RESPONSE, CEX_UNREQUESTED_RESPONSE, OneAnsweringIop},
    {CEX_UNEXPECTED_RESPONSE, CEX_UNEXPECTED_RESPONSE, RespondingIopsOnly},
    {CEX_DUPLICATE_RESPONSE, CEX_DUPLICATE_RESPONSE, OneIopResponseError},
    {CEX_UNRECOGNIZED_PACKET, CEX_UNRECOGNIZED_PACKET, UnrecognizedPacket},
    {CEX_INVALID_COMMAND, CEX_INVALID_COMMAND, ExactlyOneIop},
    {CEX_INVALID_COMMAND_SOURCE, CEX_INVALID_COMMAND_SOURCE, OneIopResponseError},
    {CEX_INVALID_CHECKSUM, CEX_INVALID_CHECKSUM, ExactlyOneIop},
    {CEX_FLUSH_RESPONSE_MISMATCH, CEX_FLUSH_RESPONSE_MISMATCH, FlushResponseMismatch},
    {CEX_DUPLICATE_FLUSH_RESPONSE, CEX_UNEXPECTED_FLUSH_RESPONSE, OneIopResponseError},
    {CEX_NO_FLUSH_SCOREBOARD_SPACE, CEX_NO_FLUSH_SCOREBOARD_SPACE, CexFatalCondition},
    {CEX_PORT_STATE_TRANSITION, CEX_PORT_STATE_TRANSITION, PortStateTransition},
    {CEX_API_ERROR, CEX_API_ERROR, CeFatalCondition},
    {CEX_INTERNAL_ERROR, CEX_INTERNAL_ERROR, CexFatalCondition},
    {CEX_INVALID_REQUEST, CEX_INVALID_REQUEST, OneIopResponseError},
    {CEX_CE_PLATFORM_ERROR, CEX_CE_PLATFORM_ERROR, PlatformError},
    {FHERR_CE_COMM_FAIL, FHERR_CE_COMM_FAIL_DIRECTED, CeCommFailure},
    {FHERR_PROV_COMM_FAIL, FHERR_PROV_COMM_FAIL, ProviderCommFailure},
    {FHERR_FORCE_LOCAL_IOP_SHUTDOWN, FHERR_FORCE_LOCAL_IOP_SHUTDOWN, ShutdownReport},
};

}  // namespace

FhCheckRoutine FhCheckRoutineOf(ULONG id) {
    for (const CheckRow& r : kChecks) {
        if (id >= r.first && id <= r.last) return r.routine;
    }
    return nullptr;
}

bool FhStoreCompareData(const UCHAR* ed) {
    FhState& fh = Fh();
    const USHORT rp = ReceivePath(ed);
    if (rp != 1 && rp != 2) return true;  // only CE1 and CE2 send compare data
    const ULONG length = DataBytes(ed);
    if (!ZeroSumValid(std::span<const UCHAR>(ed + kFhEdHeadBytes, length))) return false;
    if (fh.compareCollecting == 0) {
        for (UCHAR* buffer : fh.compareBuffers) {
            std::memset(buffer, 0, kCmpHead);
            wire::StoreU16(buffer + 4, FHERR_COMPARE_ERROR_DATA);
            wire::StoreU32(buffer + kCmpLimit, SYSERR_COMPARE_CHUNK_LIMIT);
        }
    } else if ((SecondFlags() & SYSFLAGS2_ZICDATA_COMPARE_INPG) == 0) {
        SetSecondFlags(SYSFLAGS2_ZICDATA_COMPARE_BLOCK);  // the buffers still hold an earlier event's data
        return true;
    }
    UCHAR* buffer = fh.compareBuffers[rp - 1];
    const ULONG number = Data32(ed, 8);
    const ULONG chunkBytes = Data32(ed, 16);
    const ULONG expected = wire::LoadU32(buffer + kCmpExpected);
    const ULONG collected = wire::LoadU32(buffer + kCmpCollected);
    // The chunk must lie within what arrived, and within the buffer.
    const bool inRecord = static_cast<ULONGLONG>(SyserrCompareChunk::kChunkOffset) + chunkBytes <= length;
    const bool fits = static_cast<ULONGLONG>(collected) + chunkBytes <= kCmpData;
    const bool next = number == expected && number < wire::LoadU32(buffer + kCmpLimit);
    if (next && inRecord && fits) {
        std::memcpy(buffer + kCmpHead + collected, ed + kFhEdHeadBytes + SyserrCompareChunk::kChunkOffset, chunkBytes);
        wire::StoreU32(buffer + kCmpCollected, collected + chunkBytes);
        wire::StoreU32(buffer + kCmpExpected, expected + 1);
        InterlockedExchange(&fh.compareCollecting, 1);
        SetSecondFlags(SYSFLAGS2_ZICDATA_COMPARE_INPG);
        fh.current->contextFlags |= SCB_COMPARE_DATA;
        return true;
    }
    SetSecondFlags(next && inRecord ? SYSFLAGS2_ZICDATA_COMPARE_OVERFLOW : SYSFLAGS2_ZICDATA_COMPARE_SEQ);
    if (expected != 0) wire::StoreU32(buffer + kCmpIncomplete, 1);
    return true;
}

bool FhAcceptPlatformError(const UCHAR* ed) {
    FhState& fh = Fh();
    const ULONG ce = ReceivePath(ed) == 1 ? 0 : 1;
    const UCHAR flags = static_cast<UCHAR>(Data16(ed, 18));
    const bool memory = (flags & 0x70) != 0;
    const bool fatal = (flags & 0x62) != 0;
    fh.ceErrorCounts[ce][0] += Data32(ed, 8);
    fh.ceErrorCounts[ce][1] += Data32(ed, 12);
    const ULONGLONG now = KeQueryInterruptTime();
    ULONGLONG* times = fh.ceErrorTimes[ce];
    times[memory ? 1 : 2] = now;
    if (fatal) {
        ++fh.ceErrorCounts[ce][memory ? 0 : 1];
        return true;
    }
    ULONGLONG& lastAccepted = times[memory ? 3 : 4];
    if (lastAccepted != 0 && now - lastAccepted < static_cast<ULONGLONG>(fh.converted.recoverableErrorInterval)) {
        return false;
    }
    lastAccepted = now;
    return true;
}

bool FhDecodeZicStatus(const ZicStatusBlock& block, UCHAR expected, FhZicDecoded& out) {
    out = FhZicDecoded{};
    const UCHAR code = block.ElementCode();
    if (code != ZIC_ELEMENT_CE1 && code != ZIC_ELEMENT_CE2 && code != ZIC_ELEMENT_IOP1 && code != ZIC_ELEMENT_IOP2) {
        return false;
    }
    if (expected != 0 && code != expected) return false;
    out.element = code;  // the codes are the element indexes
    const bool isCe = code <= ZIC_ELEMENT_CE2;
    for (unsigned port = 1; port <= 2; ++port) {
        // A CE's ports lead to IOP1 and IOP2, an IOP's to CE1 and CE2.
        const USHORT peer = ElementBit(isCe ? 3 + port : port);
        out.portState[block.PortState(port)] |= peer;
        if (!block.PowerGood()) continue;
        const bool cableGone = block.CableGone(port);
        const bool power = block.PeerPower(port);
        const bool reset = block.PeerReset(port);
        if (cableGone && (!power || reset)) return false;
        if (cableGone) out.cableGone |= peer;
        if (!power) out.powerGone |= peer;
        if (reset) out.reset |= peer;
    }
    if (!block.PowerGood()) out.powerGone |= ElementBit(code);
    return true;
}

USHORT FhCheckZicSyserr(UCHAR* ed, bool collect, UCHAR* sourceOut, UCHAR* ceOut, UCHAR* localOut) {
    FhState& fh = Fh();
    const UCHAR ownIop = static_cast<UCHAR>(3 + fh.iop.iopNumber);
    const ZicStatusBlock blocks[3] = {BlockOf(ed, ZicStatusBlock::kSource), BlockOf(ed, ZicStatusBlock::kCeAdapter),
                                      BlockOf(ed, ZicStatusBlock::kReceivingIop)};
    FhZicDecoded decoded[3]{};
    bool ok[3]{};
    for (int i = 0; i < 3; ++i) {
        ok[i] = !blocks[i].Absent() && FhDecodeZicStatus(blocks[i], 0, decoded[i]);
        if (ok[i] && collect) Collect(decoded[i]);
    }
    if (sourceOut != nullptr) *sourceOut = ok[0] ? decoded[0].element : 0;
    if (ceOut != nullptr) *ceOut = ok[1] ? decoded[1].element : 0;
    if (localOut != nullptr) *localOut = ok[2] ? decoded[2].element : 0;
    const USHORT rp = ReceivePath(ed);
    const ULONG from = ReceivePathElement(rp);

    if (from == ownIop) {
        if (!ok[0] || decoded[0].element != ownIop || !blocks[1].Absent() || !blocks[2].Absent()) {
            return Bogus(ed, FH_BOGUS_LOCAL_ZIC_STATUS, fh.iop.ownPathBit);
        }
        return 0;
    }
    if (!ok[2] || decoded[2].element != ownIop) return Bogus(ed, FH_BOGUS_LOCAL_ZIC_STATUS, fh.iop.ownPathBit);
    // The own card's record about its link to a CE whose card is without power: the tuple link.
    if (ok[0] && decoded[0].element == ownIop && blocks[1].Absent()) {
        SetId(ed, FHERR_TUPLE_LINK_ERROR);
        SetErrorPath(ed, static_cast<USHORT>(rp >= 1 && rp <= 2 ? CeBit(rp) : 0));
        return 0;
    }
    if (!ok[1] || decoded[1].element > ZIC_ELEMENT_CE2) return Bogus(ed, FH_BOGUS_CE_ZIC_STATUS, ElementBit(from));
    if (!ok[0]) return Bogus(ed, FH_BOGUS_SOURCE_ZIC_STATUS, ElementBit(from));
    if (decoded[0].element == ownIop && from <= ZIC_ELEMENT_CE2 && Id(ed) != ZIC_FH_QUERY) {
        // The own card's record about its link to a CE (the card names the port it concerns, so
        // the record comes over that link): the own IOP reports it, naming the CE at the far end
        // of that port, as the ports of its own card lead to the CEs. (The fault handler's own
        // status query coming back over a link stays bound to that link.)
        if (decoded[1].element != from) return Bogus(ed, FH_BOGUS_CE_ZIC_STATUS, ElementBit(from));
        wire::StoreU16(ed + 6, static_cast<USHORT>(fh.iop.ownReceivePath));
        return 0;
    }
    if (decoded[0].element > ZIC_ELEMENT_CE2) {
        // An IOP's record must come through the CE whose block it carries.
        if (rp >= 1 && rp <= 3 && decoded[1].element != rp) return Bogus(ed, FH_BOGUS_CE_ZIC_STATUS, ElementBit(from));
        if (decoded[0].element == from) {
            wire::StoreU16(ed + 6, static_cast<USHORT>(4 * (decoded[0].element - 3) + decoded[1].element));
            SetErrorPath(ed, static_cast<USHORT>((ErrorPath(ed) & 0x0E) << 3));
        }
    }
    return 0;
}

void FhRecheckLinks() {
    FhState& fh = Fh();
    // Present: a CE from Ready on, an IOP from Ready on (elements 3 and 6 are not served).
    USHORT present = 0;
    const ULONG ids[7] = {0, ELEMENT_ID_CE1, ELEMENT_ID_CE2, 0, ELEMENT_ID_IOP1, ELEMENT_ID_IOP2, 0};
    for (ULONG e : {1u, 2u, 4u, 5u}) {
        const ULONG ready = e <= 2 ? CE_STATE_READY : IOP_STATE_READY;
        if (Mon_StateOfSynch(ids[e]) >= ready) present |= ElementBit(e);
    }
    auto descriptor = [&](ULONG i, USHORT id, ULONG j) {
        UCHAR ed[kFhEdHeadBytes]{};
        wire::StoreU32(ed, kFhEdHeadBytes);
        wire::StoreU16(ed + 4, id);
        wire::StoreU16(ed + 6, static_cast<USHORT>(i <= 3 ? i : 4 * (i - 3)));
        wire::StoreU16(ed + 8, ElementBit(j));
        FhClassifyEd(ed, true);
    };
    for (ULONG i = 1; i <= 6; ++i) {
        if ((present & ElementBit(i)) == 0) continue;
        const USHORT powerGone = wire::LoadU16(fh.run.summary + (380 - kFhSummaryBase) + 2 * i);
        const USHORT cableGone = wire::LoadU16(fh.run.summary + (394 - kFhSummaryBase) + 2 * i);
        const USHORT reset = wire::LoadU16(fh.run.summary + (408 - kFhSummaryBase) + 2 * i);
        if (powerGone & ElementBit(i)) {
            descriptor(i, FHERR_POWER_GONE, i);
            continue;
        }
        for (ULONG j = 1; j <= 6; ++j) {
            if ((present & ElementBit(j)) == 0) continue;
            if (cableGone & ElementBit(j)) descriptor(i, FHERR_CABLE_GONE, j);
            if (powerGone & ElementBit(j)) descriptor(i, FHERR_POWER_GONE, j);
            if (reset & ElementBit(j)) descriptor(i, FHERR_SYSTEM_RESET, j);
        }
    }
}
