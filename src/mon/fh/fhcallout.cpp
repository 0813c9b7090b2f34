// From the event's DU list to its callout set: the candidate groups, what calling each out costs
// the system, the choice among the cheapest (asking the SCP where two suspects remain), the CE
// partner of a called-out IOP, and tuple-removal mode; and what the decision starts from (the
// element snapshot, the own CE error records).
#include <algorithm>
#include <bit>
#include <cstring>

#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "src/mon/fh/fhcallout.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scpremove.h"

namespace {

constexpr ULONG kCes = FH_CALLOUT_CE1 | FH_CALLOUT_CE2 | FH_CALLOUT_CE3;
constexpr ULONG kIops = FH_CALLOUT_IOP1 | FH_CALLOUT_IOP2 | FH_CALLOUT_IOP3;
constexpr ULONG kElements = kCes | kIops;
constexpr ULONG kTuples = FH_CALLOUT_TUPLE1 | FH_CALLOUT_TUPLE2 | FH_CALLOUT_TUPLE3;
constexpr ULONG kLinks = 0xFC00;
constexpr ULONG kAllGroups = FH_CALLOUT_ALL_CES | FH_CALLOUT_ALL_IOPS;

ULONG Ec16(const UCHAR* ec, ULONG offset) { return wire::LoadU16(ec + offset); }
ULONG Ec32(const UCHAR* ec, ULONG offset) { return wire::LoadU32(ec + offset); }
void OrEc32(UCHAR* ec, ULONG offset, ULONG bits) { wire::StoreU32(ec + offset, wire::LoadU32(ec + offset) | bits); }

ULONG CalloutOf(ULONG duEntry) {
    const int row = FhDuRowOf(FhDuEntryCode(duEntry));
    return row < 0 ? 0 : kFhDuTable[row].callout;
}

// With no CE active, active IOPs are called out with what hangs on them: their tuples and the links
// between them and the other IOPs' CEs.
ULONG TuplesAndCrossLinks(ULONG iops) {
    ULONG out = 0;
    if (iops & FH_CALLOUT_IOP1) out |= FH_CALLOUT_TUPLE1;
    if (iops & FH_CALLOUT_IOP2) {
        out |= FH_CALLOUT_TUPLE2;
        if (iops & FH_CALLOUT_IOP1) out |= FH_CALLOUT_LINK_IOP1_CE2 | FH_CALLOUT_LINK_IOP2_CE1;
    }
    if (iops & FH_CALLOUT_IOP3) {
        out |= FH_CALLOUT_TUPLE3;
        if (iops & FH_CALLOUT_IOP1) out |= FH_CALLOUT_LINK_IOP1_CE3 | FH_CALLOUT_LINK_IOP3_CE1;
        if (iops & FH_CALLOUT_IOP2) out |= FH_CALLOUT_LINK_IOP2_CE3 | FH_CALLOUT_LINK_IOP3_CE2;
    }
    return out;
}

// Element id of a candidate index: a CE or an IOP itself, a tuple or a link its IOP.
ULONG ElementIdOf(ULONG index) {
    if (index >= 1 && index <= 3) return index;
    if (index >= 4 && index <= 6) return ELEMENT_ID_IOP1 + (index - 4);
    if (index >= 7 && index <= 9) return ELEMENT_ID_IOP1 + (index - 7);
    if (index >= 10 && index <= 15) return ELEMENT_ID_IOP1 + (index - 10) / 2;
    KeBugCheck(static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR));
}

bool IsIopIndex(ULONG index) { return index >= 4 && index <= 6; }

const UCHAR* CeRecord(const UCHAR* ec, ULONG ce) { return ec + kFhEcCeRecords + kFhCeRecordBytes * (ce - 1); }

// A complemented age counts when it is set and younger than `bias` (all-ones: never counts).
ULONGLONG Recent(ULONGLONG value, LONGLONG bias) {
    if (value == 0 || bias < 0) return 0;
    return ~value < static_cast<ULONGLONG>(bias) ? value : 0;
}

// Two active CEs told apart by their error records: 1 or 2, or 0 when the records do not decide.
ULONG ChooseCeByRecords(UCHAR* ec) {
    const FhConverted& c = Fh().converted;
    const ULONGLONG act1 = Recent(wire::LoadU64(CeRecord(ec, 1) + 56), c.resynchBias);
    const ULONGLONG act2 = Recent(wire::LoadU64(CeRecord(ec, 2) + 56), c.resynchBias);
    if (act1 != act2) {
        OrEc32(ec, kFhEcErrorFlags, SYSFLAGS_CE_LAST_RESYNCH);
        return act1 > act2 ? 1 : 2;
    }
    // A recent ZIC warning only tells the CEs apart when the other CE has none.
    const ULONGLONG zic1 = Recent(wire::LoadU64(CeRecord(ec, 1) + 8), c.zicWarningBias);
    const ULONGLONG zic2 = Recent(wire::LoadU64(CeRecord(ec, 2) + 8), c.zicWarningBias);
    auto errorValue = [&](ULONG ce, ULONGLONG zic) {
        const UCHAR* r = CeRecord(ec, ce);
        ULONGLONG v = zic;
        for (ULONG at : {16u, 24u, 48u}) v = std::max<ULONGLONG>(v, wire::LoadU64(r + at));
        return v;
    };
    const ULONGLONG err1 = errorValue(1, zic2 == 0 ? zic1 : 0);
    const ULONGLONG err2 = errorValue(2, zic1 == 0 ? zic2 : 0);
    if (err1 == err2) return 0;
    OrEc32(ec, kFhEcErrorFlags, SYSFLAGS_CE_PLATFORM_ERRORS);
    return err1 > err2 ? 1 : 2;
}

bool RecentZicWarning(ULONG index) {
    const FhState& fh = Fh();
    const ULONGLONG at = fh.zicWarningTimes[index];
    return at != 0 && KeQueryInterruptTime() - at < static_cast<ULONGLONG>(fh.converted.zicWarningBias);
}

}  // namespace

ULONG FhCalloutGroupsOf(ULONG elements) {
    ULONG out = elements & kElements;
    for (ULONG bit = FH_CALLOUT_TUPLE1; bit <= FH_CALLOUT_ALL_IOPS; bit <<= 1) {
        if (FhCalloutElements(bit) & elements) out |= bit;
    }
    return out;
}

ULONG FhComputeCalloutCandidates(const FhDuList& dus, UCHAR* ec, ULONG ownIopBit) {
    const ULONG present = Ec16(ec, kFhEcPresent);
    const ULONG active = Ec16(ec, kFhEcActive);
    const ULONG filtered = Ec16(ec, kFhEcRemovalFilter);
    const ULONG outOfBand = Ec16(ec, kFhEcRemovedOutOfBand);
    const ULONG isolated = Ec16(ec, kFhEcIsolated) & ~outOfBand;

    const ULONG g = FhCalloutGroupsOf(present);
    const ULONG d = FhCalloutGroupsOf(present & ~active);
    const ULONG e = FhCalloutGroupsOf(filtered);

    // Isolation restricts what may be called out to the isolated elements' groups.
    ULONG r = ~0u;
    if (isolated != 0) {
        const ULONG ces = isolated & kCes;
        const ULONG iops = isolated & kIops;
        if (std::popcount(ces) == 1 && iops == 0) {
            r = FhCalloutGroupsOf(ces) | FhCalloutGroupsOf(ownIopBit);
        } else {
            r = FhCalloutGroupsOf(iops != 0 ? iops : ownIopBit) | FH_CALLOUT_ALL_CES;
        }
    }
    if (outOfBand != 0 && (r & FhCalloutGroupsOf(outOfBand)) != 0) r &= FhCalloutGroupsOf(outOfBand);

    const ULONG standing = present & active & ~filtered;
    ULONG m = 0;
    if (std::popcount(standing & kCes) >= 2) m |= standing & kCes;
    if (std::popcount(standing & kIops) >= 2) {
        m |= (active & kCes) == 0 ? TuplesAndCrossLinks(standing & kIops) : (standing & kIops);
    }
    m &= r;

    ULONG i = 0;
    ULONG u = 0;
    bool first = true;
    for (ULONG k = 0; k < dus.count && k < FH_MAX_CALLOUT_LIST; ++k) {
        const ULONG callout = CalloutOf(dus.entries[k]) & r;
        i = first ? callout : (i & callout);
        u |= callout;
        first = false;
    }

    if (Ec32(ec, kFhEcErrorFlags) & SYSFLAGS_TOS_SHUTDOWN_PENDING) {
        const ULONG ceGroups = g & (kCes | FH_CALLOUT_ALL_CES) & u;
        if (ceGroups != 0) return ceGroups;
    }
    OrEc32(ec, kFhEcAnalysisFlags, SYNFLAGS_NOT_TOS_SHUTDOWN_EVENT);
    for (ULONG c : {e & u, d & i, d & u, m & i, m & u, i, u}) {
        if (c != 0) return c;
    }
    return 0;
}

USHORT FhCalloutCost(ULONG group, const USHORT (&t)[8], ULONG active) {
    const ULONG activeCes = active & kCes;
    const ULONG activeIops = active & kIops;
    if (group & kCes) return (active & group) == 0 ? t[0] : activeCes == group ? t[6] : t[3];
    if (group & kIops) return (active & group) == 0 ? t[0] : activeIops == group ? t[7] : t[3];
    if (group == FH_CALLOUT_ALL_CES) return activeCes != 0 ? t[6] : t[1];
    if (group == FH_CALLOUT_ALL_IOPS) return t[7];
    const ULONG elements = FhCalloutElements(group);
    if ((elements & activeIops) != 0 && (activeIops & ~elements) == 0) return t[7];
    if ((elements & activeCes) == 0 || (activeCes & ~elements) != 0) {
        if ((elements & active) == elements) return t[5];
        return (elements & active) != 0 ? t[4] : t[2];
    }
    return t[6];
}

ULONG FhChooseBetweenIops(ULONG i, ULONG j, UCHAR* ec, const FhEventContext& ctx) {
    const bool iops = IsIopIndex(i) && IsIopIndex(j);
    if (iops && (ctx.contextFlags & SCB_TUPLES_PARTITIONED)) return ctx.chosenTuple == 1 ? 4 : 5;
    ULONG preferred = 0;
    if (iops) {
        const bool warnedI = RecentZicWarning(i);
        const bool warnedJ = RecentZicWarning(j);
        const ULONG lost = Ec16(ec, kFhEcHeartbeatLost);
        const bool lostI = (lost & (1u << i)) != 0;
        const bool lostJ = (lost & (1u << j)) != 0;
        if (warnedI != warnedJ) {
            preferred = warnedI ? i : j;
        } else if (lostI != lostJ) {
            preferred = lostI ? i : j;
        } else {
            // The peer that entered no agreement over the CE cards either is reachable neither
            // over the Ethernet link nor through the CEs: it is the IOP that went (it crashed or
            // restarted), and the choice between two present IOPs does not fall on the survivor
            // for being the one that is not active.
            FhState& fh = Fh();
            const ULONG entered = wire::LoadU16(fh.run.summary + (kFhSummaryEnteredIops - kFhSummaryBase));
            const ULONG peer = fh.iop.peerPathBit;
            const ULONG peerIndex = static_cast<ULONG>(std::countr_zero(peer));
            if ((i == peerIndex || j == peerIndex) && (entered & peer) == 0) preferred = peerIndex;
        }
    } else if (i == 1 && j == 2 && (Ec16(ec, kFhEcActive) & (FH_CALLOUT_CE1 | FH_CALLOUT_CE2)) ==
                                       (FH_CALLOUT_CE1 | FH_CALLOUT_CE2)) {
        const ULONG ce = ChooseCeByRecords(ec);
        if (ce != 0) return ce;
    }
    OrEc32(ec, kFhEcErrorFlags, SYSFLAGS_CALLED_SELECT_DECONFIG_UNIT);
    ULONG element = 0;
    const ULONG preferredId = preferred != 0 ? ElementIdOf(preferred) : 0;
    const NTSTATUS status = Scp_SelectElementToRemove(ElementIdOf(i), ElementIdOf(j), preferredId, &element);
    if (status != STATUS_SUCCESS) KeBugCheck(static_cast<ULONG>(status));
    return element == ElementIdOf(i) ? i : j;
}

ULONG FhChooseBetweenTuples(ULONG i, ULONG j, UCHAR* ec, const FhEventContext& ctx) {
    if (Mon_StateOfSynch(ELEMENT_ID_IOP1) < ELEMENT_STATE_ACTIVE &&
        Mon_StateOfSynch(ELEMENT_ID_IOP2) < ELEMENT_STATE_ACTIVE) {
        return FhChooseBetweenIops(i, j, ec, ctx);
    }
    const ULONG tuple = Scp_SelectTupleToRemove(ELEMENT_ID_TUPLE1, ELEMENT_ID_TUPLE2);
    return tuple == ELEMENT_ID_TUPLE1 + (i - 7) ? i : j;
}

void FhChooseCallout(ULONG candidates, UCHAR* ec, const FhEventContext& ctx, ULONG& callout, ULONG& cePartner) {
    callout = 0;
    cePartner = 0;
    if (candidates == 0) return;
    const ULONG active = Ec16(ec, kFhEcActive);
    USHORT least = 0xFFFF;
    for (ULONG rest = candidates; rest != 0; rest &= rest - 1) {
        least = std::min(least, FhCalloutCost(rest & (~rest + 1), kFhCalloutCostTable, active));
    }
    ULONG keep = 0;
    for (ULONG rest = candidates; rest != 0; rest &= rest - 1) {
        const ULONG bit = rest & (~rest + 1);
        if (FhCalloutCost(bit, kFhCalloutCostTable, active) == least) keep |= bit;
    }
    if ((keep & ~kAllGroups) == 0) {
        callout = (keep & FH_CALLOUT_ALL_CES) ? FH_CALLOUT_ALL_CES : FH_CALLOUT_ALL_IOPS;
        return;
    }
    const ULONG links = keep & kLinks;
    if (links != 0 && (keep & ~links) != 0) KeBugCheck(static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR));
    keep = (keep & kElements) ? (keep & kElements) : (keep & kTuples) ? (keep & kTuples) : links;
    while (std::popcount(keep) > 1) {
        const ULONG i = static_cast<ULONG>(std::countr_zero(keep));
        const ULONG j = static_cast<ULONG>(std::countr_zero(keep & ~(1u << i)));
        ULONG chosen;
        if ((1u << i) & kTuples) {
            const bool partitioned = (ctx.contextFlags & SCB_TUPLES_PARTITIONED) != 0;
            chosen = partitioned ? 6 + ctx.chosenTuple : FhChooseBetweenTuples(i, j, ec, ctx);
            OrEc32(ec, kFhEcErrorFlags, SYSFLAGS_CALLED_SELECT_DECONFIG_TUPLE);
        } else {
            chosen = FhChooseBetweenIops(i, j, ec, ctx);
        }
        keep &= ~(1u << (chosen == i ? j : i));
    }
    callout = keep;
    // With the CEs diverging, a called-out IOP takes its tuple's CE with it.
    if ((callout & ~kIops) == 0 && (Ec32(ec, kFhEcErrorFlags) & SYSFLAGS_CES_DIVERGENT)) {
        cePartner = callout == FH_CALLOUT_IOP1 ? FH_CALLOUT_CE1 : FH_CALLOUT_CE2;
        callout |= cePartner;
    }
}

void FhDecideTupleRemovalMode(FhEventContext& ctx) {
    const ULONG flags = FhErrorFlags();
    if ((flags & SYSFLAGS_PARTITION_MODE_OK) == 0 || (flags & SYSFLAGS_PARTITION_INHIBIT) != 0) return;
    const ULONG tuple = FhChooseBetweenTuples(7, 8, Fh().run.errorContext, ctx);
    ctx.chosenTuple = tuple - 6;
    const NTSTATUS status = Scp_RemovePeerTuple();
    if (status != STATUS_SUCCESS) KeBugCheck(static_cast<ULONG>(status));
    ctx.contextFlags |= SCB_TUPLES_PARTITIONED;
    FhSetErrorFlags(SYSFLAGS_TUPLES_PARTITIONED);
}

// ---- What the decision starts from ----

void FhSnapshotElements() {
    UCHAR* ec = Fh().run.errorContext;
    if (ec[kFhEcPresentValid] != 0) return;
    // The fault handler serves CE1, CE2, IOP 17 and IOP 18; an element is in the system from Ready on.
    struct Element {
        ULONG index, id, ready;
    };
    constexpr Element elements[] = {
        {1, ELEMENT_ID_CE1, CE_STATE_READY},
        {2, ELEMENT_ID_CE2, CE_STATE_READY},
        {4, ELEMENT_ID_IOP1, IOP_STATE_READY},
        {5, ELEMENT_ID_IOP2, IOP_STATE_READY},
    };
    USHORT present = 0;
    USHORT active = 0;
    for (const Element& e : elements) {
        const ULONG state = Mon_StateOfSynch(e.id);
        if (state >= e.ready) present |= static_cast<USHORT>(1u << e.index);
        if (state >= ELEMENT_STATE_ACTIVE) active |= static_cast<USHORT>(1u << e.index);
    }
    // With the elements the peers reported in their callout messages: an element one IOP already
    // counts in (a CE whose ready report reached that IOP alone) is in the decision of both, so
    // that neither takes out its own end of a link to an element only the other one sees.
    const UCHAR* summary = Fh().run.summary;
    present |= wire::LoadU16(summary + (kFhSummaryPeerPresent - kFhSummaryBase));
    active |= wire::LoadU16(summary + (kFhSummaryPeerActive - kFhSummaryBase));
    wire::StoreU16(ec + kFhEcPresent, present);
    ec[kFhEcPresentValid] = 1;
    wire::StoreU16(ec + kFhEcActive, active);
}

void FhMergeOwnCeErrorRecords() {
    FhState& fh = Fh();
    const ULONGLONG now = KeQueryInterruptTime();
    LARGE_INTEGER system;
    KeQuerySystemTime(&system);
    auto keepLarger = [](UCHAR* at, ULONGLONG value) {
        if (value > wire::LoadU64(at)) wire::StoreU64(at, value);
    };
    for (ULONG ce = 1; ce <= 2; ++ce) {
        UCHAR* r = fh.run.errorContext + kFhEcCeRecords + kFhCeRecordBytes * (ce - 1);
        for (ULONG k = 0; k < 2; ++k) {
            const ULONG count = fh.ceErrorCounts[ce - 1][k];
            if (count > wire::LoadU32(r + 4 * k)) wire::StoreU32(r + 4 * k, count);
        }
        for (ULONG k = 0; k < 6; ++k) {
            const ULONGLONG at = fh.ceErrorTimes[ce - 1][k];
            if (at != 0) keepLarger(r + 8 + 8 * k, ~(now - std::min(at, now)));
        }
        const ULONGLONG stamp = Scp_GetCeTimeStamp(ce);
        const ULONGLONG systemNow = static_cast<ULONGLONG>(system.QuadPart);
        if (stamp != 0 && stamp <= systemNow) keepLarger(r + 56, ~(systemNow - stamp));
    }
}
