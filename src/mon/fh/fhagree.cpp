// The analysis of a fault event and the agreement on its decision between the IOPs: the entry
// phase (the report and the ZIC query to the peers), the local status and the recheck of links,
// the deferral of later records, the divergent CEs, the merge of the CE error records, the
// evaluation, the callout phase (error contexts and DU lists exchanged), the directed removal of
// an IOP whose messages went fatally out of sequence, the re-evaluation and pruning, the decision,
// and the two decision phases that make both IOPs carry out the same callout set.
//
// Everything runs in COMMON at IRQL 27 with every other processor held; the waits poll the
// adapter tick by tick (fhoob.cpp) and end when the peers answered or the phase's time is spent,
// so a run polls no longer than the sum of the phases' MAX TIMEs.
#include "src/mon/fh/fhagree.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "include/fhctl.h"
#include "include/ids.h"
#include "include/status.h"
#include "include/wire.h"
#include "include/zicx_service.h"
#include "platform/nt/dbg.h"
#include "src/mon/fh/fhcallout.h"
#include "src/mon/fh/fhoob.h"
#include "src/mon/mon/mon.h"

namespace {

constexpr ULONG kIopBits = FH_CALLOUT_IOP1 | FH_CALLOUT_IOP2 | FH_CALLOUT_IOP3;
constexpr ULONG kCeBits = FH_CALLOUT_CE1 | FH_CALLOUT_CE2;  // the CEs with links of their own
constexpr ULONG kZicStatusBytes = 152;

[[noreturn]] void Disagree() { KeBugCheck(static_cast<ULONG>(STATUS_VLX_INTERNAL_ERROR)); }

UCHAR* Summary(ULONG descriptorOffset) { return Fh().run.summary + (descriptorOffset - kFhSummaryBase); }
USHORT S16(ULONG offset) { return wire::LoadU16(Summary(offset)); }
void OrS16(ULONG offset, ULONG bits) {
    wire::StoreU16(Summary(offset), static_cast<USHORT>(S16(offset) | bits));
}
UCHAR* Ec() { return Fh().run.errorContext; }
ULONG Ec16(ULONG offset) { return wire::LoadU16(Ec() + offset); }
ULONG Ec32(ULONG offset) { return wire::LoadU32(Ec() + offset); }

// Summary offsets of the exchange records: first and second decisions, their arrival masks.
constexpr ULONG kFirstDecisions = 284;
constexpr ULONG kSecondDecisions = 332;
constexpr ULONG kFirstArrived = 280;
constexpr ULONG kSecondArrived = 282;
constexpr ULONG kEntered = kFhSummaryEnteredIops;
constexpr ULONG kFatallyOutOfSequence = 254;
constexpr ULONG kNotedSecondSets = 268;
constexpr ULONG kAgreeing = 504;
constexpr ULONG kFreezeTimeouts = 164;
constexpr ULONG kUnreleasedCes = 166;
constexpr ULONG kPortActive = 422;
constexpr ULONG kPortReady = 436;
constexpr ULONG kZicErrorPaths = 478;

void LoadDecisions(ULONG offset, FhDecisionRecord (&out)[3]) {
    for (ULONG i = 0; i < 3; ++i) {
        const UCHAR* p = Summary(offset + 16 * i);
        out[i] = {wire::LoadU32(p), wire::LoadU32(p + 4), wire::LoadU32(p + 8), wire::LoadU32(p + 12)};
    }
}

void StoreDecision(ULONG offset, const FhDecisionRecord& d) {
    UCHAR* p = Summary(offset);
    wire::StoreU32(p, d.decidingIop);
    wire::StoreU32(p + 4, d.calloutSet);
    wire::StoreU32(p + 8, d.zero);
    wire::StoreU32(p + 12, d.tupleMode);
}

void SendDecision(UCHAR type, const FhDecisionRecord& d) {
    FhctlDecision m{d.decidingIop, d.calloutSet, d.zero, d.tupleMode};
    UCHAR data[kFhctlDecisionBytes];
    const std::size_t n = FhctlBuildDecisionData(m, data);
    FhSendFhctl(type, data, static_cast<ULONG>(n), 0);
}

// A descriptor of the own receive path without data, classified and logged.
void ClassifyOwn(USHORT id, USHORT errorPath, const UCHAR* data, ULONG dataBytes) {
    FhState& fh = Fh();
    UCHAR ed[kFhEdHeadBytes + kFhctlMaxDataBytes]{};
    dataBytes = std::min<ULONG>(dataBytes, kFhctlMaxDataBytes);
    wire::StoreU32(ed, kFhEdHeadBytes + dataBytes);
    wire::StoreU16(ed + 4, id);
    wire::StoreU16(ed + 6, static_cast<USHORT>(fh.iop.ownReceivePath));
    wire::StoreU16(ed + 8, errorPath);
    wire::StoreU32(ed + 16, dataBytes);
    if (dataBytes != 0) std::memcpy(ed + kFhEdHeadBytes, data, dataBytes);
    FhClassifyEd(ed, true);
}

void SetOwnState(ULONG state) {
    FhState& fh = Fh();
    fh.sequences[fh.iop.ownIndex].exchangeState = state;
}

// 1. The entry phase.
void EntryPhase(const FhEventContext& ctx) {
    FhState& fh = Fh();
    const FhConverted& c = fh.converted;
    SetOwnState(FH_STATE_ENTRY);
    if ((FhErrorFlags() & SYSFLAGS_ENTRY_SENT) == 0) {
        const ULONG flags = FhErrorFlags() & (SYSFLAGS_TOS_SHUTDOWN_PENDING | SYSFLAGS_CE_REMOVAL_PENDING);
        const ULONG recordBytes =
            ctx.record != nullptr ? std::min<ULONG>(ctx.recordLength, kFhctlEntryRecordMax) : 0;
        UCHAR data[kFhctlEntryHeadBytes + kFhctlEntryRecordMax];
        const std::size_t n = FhctlBuildEntryData(flags, std::span<const UCHAR>(ctx.record, recordBytes), data);
        // Without the polled service (or once the own IOP isolated itself) there is no exchange:
        // nothing is sent and no entry is recorded.
        if (fh.zicServiceTable != nullptr && fh.zicServiceTable->CommandBufferSend9 != nullptr && !fh.oob.pollingOff) {
            FhSendFhctl(FHCTL_ENTRY, data, static_cast<ULONG>(n), FH_SEND_OWN_IOP);
            FhSendZicQuery();
            ClassifyOwn(FHERR_ENTRY, 0, data, static_cast<ULONG>(n));
        }
        FhSetErrorFlags(SYSFLAGS_ENTRY_SENT);
    }
    FhWaitForPeers(FHCTL_ENTRY, c.waitTicksEntry, c.deadTicksEntry, c.maxTicksEntry);
}

// 3. Whether the CEs diverge, and which.
void JudgeCes() {
    const USHORT active = static_cast<USHORT>(Ec16(kFhEcActive));
    USHORT freezeCes = S16(kFreezeTimeouts) & (kCeBits | FH_CALLOUT_CE3);
    // A CE that is joining the running one holds the same freeze as its twin once it runs from
    // the twin's state, so it sees the same freeze time-out: with every active CE reporting it too,
    // the twins agree. Counted as diverging, it made an IOP lost during a join take the running
    // CE with it.
    const USHORT activeCes = active & (kCeBits | FH_CALLOUT_CE3);
    if ((freezeCes & activeCes) == activeCes) {
        for (ULONG ce = ELEMENT_ID_CE1; ce <= ELEMENT_ID_CE2; ++ce) {
            const USHORT bit = static_cast<USHORT>(ce == ELEMENT_ID_CE1 ? FH_CALLOUT_CE1 : FH_CALLOUT_CE2);
            if ((activeCes & bit) == 0 && Mon_StateOfSynch(ce) == CE_STATE_SYNC_SLAVE) freezeCes &= static_cast<USHORT>(~bit);
        }
    }
    if ((freezeCes != 0 && freezeCes != activeCes) || S16(kUnreleasedCes) != 0) {
        FhSetErrorFlags(SYSFLAGS_CES_DIVERGENT);
    }
    USHORT paths[7], portActive[7], portReady[7];
    for (ULONG e = 0; e < 7; ++e) {
        paths[e] = S16(kZicErrorPaths + 2 * e);
        portActive[e] = S16(kPortActive + 2 * e);
        portReady[e] = S16(kPortReady + 2 * e);
    }
    wire::StoreU16(Ec() + kFhEcDivergentCes, FhDivergentCes(active, paths, portActive, portReady));
}

// 7. The IOP a 314 names: the own one, unless every other IOP's noted second decision leaves the
// own IOP in place and calls out the highest-numbered fatally out-of-sequence IOP that noted one.
USHORT DirectedRemovalTarget() {
    FhState& fh = Fh();
    const USHORT fatal = S16(kFatallyOutOfSequence);
    ULONG target = 0;
    for (ULONG i = 0; i < 3; ++i) {
        const ULONG bit = 1u << (4 + i);
        if ((fatal & bit) && wire::LoadU32(Summary(kNotedSecondSets + 4 * i)) != 0) target = bit;
    }
    bool any = false;
    bool all = target != 0;
    for (ULONG i = 0; i < 3 && all; ++i) {
        if (i == fh.iop.ownIndex) continue;
        const ULONG set = wire::LoadU32(Summary(kNotedSecondSets + 4 * i));
        if (set == 0) continue;
        any = true;
        const ULONG elements = FhCalloutElements(set);
        all = (elements & fh.iop.ownPathBit) == 0 && (elements & target) != 0;
    }
    return static_cast<USHORT>(any && all ? target : fh.iop.ownPathBit);
}

// 7. The second evaluation with the peers' records, their DU lists, the filter and the pruning.
void Reevaluate() {
    FhState& fh = Fh();
    FhRunData& run = fh.run;
    FhEvaluatePatterns(run.decisionDus, fh.oob.event.peerAnalysisFlags);
    if (fh.oob.event.peerDus.count != 0 && !NT_SUCCESS(FhCombineDuLists(run.decisionDus, fh.oob.event.peerDus))) {
        FhSetErrorFlags(SYSFLAGS_CALLOUT_OVERFLOW);
    }
    ULONG analysis = Ec32(kFhEcAnalysisFlags);
    bool notRemovalLong = (analysis & SYNFLAGS_NOT_REMOVAL_EVENT_LONG) != 0;
    bool notRemoval = (analysis & SYNFLAGS_NOT_REMOVAL_EVENT) != 0;
    wire::StoreU16(Ec() + kFhEcRemovalFilter,
                   static_cast<USHORT>(Ec16(notRemovalLong ? kFhEcNewlyRemoved : kFhEcRemoved)));
    FhFilterDuList(run.decisionDus, notRemovalLong, notRemoval);
    if (notRemovalLong) analysis |= SYNFLAGS_NOT_REMOVAL_EVENT_LONG;
    if (notRemoval) analysis |= SYNFLAGS_NOT_REMOVAL_EVENT;
    wire::StoreU32(Ec() + kFhEcAnalysisFlags, analysis);
    FhPruneDuList(run.decisionDus, (Ec32(kFhEcSecondFlags) & 0x1) != 0);
}

// 8. The callout set, partition mode and the deciding IOP.
FhDecisionRecord Decide(FhEventContext& ctx) {
    FhState& fh = Fh();
    FhRunData& run = fh.run;
    FhSnapshotElements();
    const ULONG candidates = FhComputeCalloutCandidates(run.decisionDus, Ec(), fh.iop.ownPathBit);
    // Both tuples, or one IOP with the other tuple while that tuple's CE is out: a tuple must go.
    const ULONG active = Ec16(kFhEcActive);
    if (candidates == (FH_CALLOUT_TUPLE1 | FH_CALLOUT_TUPLE2) ||
        (candidates == (FH_CALLOUT_IOP2 | FH_CALLOUT_TUPLE1) && (active & FH_CALLOUT_CE2) == 0) ||
        (candidates == (FH_CALLOUT_IOP1 | FH_CALLOUT_TUPLE2) && (active & FH_CALLOUT_CE1) == 0)) {
        FhSetErrorFlags(SYSFLAGS_PARTITION_MODE_OK);
    }
    FhChooseCallout(candidates, Ec(), ctx, run.decisionCallout, run.decisionCePartner);
    // An SCP's removal order received out of band: the callout set is the element it names.
    if (const ULONG ordered = fh.oob.event.iopctlCallout; ordered != 0) {
        run.decisionCallout = ordered;
        run.decisionCePartner = 0;
    }
    FhDecisionRecord d{};
    d.decidingIop = FhChooseDecider(run.decisionCallout, S16(kEntered) | fh.iop.ownPathBit);
    d.calloutSet = run.decisionCallout;
    d.tupleMode = (FhErrorFlags() & SYSFLAGS_PARTITION_MODE_OK) ? 1 : 0;
    return d;
}

}  // namespace

ULONG FhChooseDecider(ULONG callout, ULONG iops) {
    iops &= kIopBits;
    ULONG candidates = iops & ~callout;
    if (callout & (FH_CALLOUT_TUPLE1 | FH_CALLOUT_LINK_IOP1_CE2 | FH_CALLOUT_LINK_IOP1_CE3)) {
        candidates &= ~FH_CALLOUT_IOP1;
    }
    if (callout & (FH_CALLOUT_TUPLE2 | FH_CALLOUT_LINK_IOP2_CE1 | FH_CALLOUT_LINK_IOP2_CE3)) {
        candidates &= ~FH_CALLOUT_IOP2;
    }
    if (callout & (FH_CALLOUT_TUPLE3 | FH_CALLOUT_LINK_IOP3_CE1 | FH_CALLOUT_LINK_IOP3_CE2)) {
        candidates &= ~FH_CALLOUT_IOP3;
    }
    if (callout & FH_CALLOUT_ALL_IOPS) candidates = 0;
    const ULONG from = candidates != 0 ? candidates : iops;
    for (ULONG index = 4; index <= 6; ++index) {
        if (from & (1u << index)) return index;
    }
    Disagree();
}

ULONG FhMergeDecisions(const FhDecisionRecord (&first)[3], ULONG sent, ULONG ownIndex) {
    const FhDecisionRecord& own = first[ownIndex];
    ULONG set = own.calloutSet;
    for (ULONG i = 0; i < 3; ++i) {
        if (i == ownIndex || (sent & (1u << (4 + i))) == 0) continue;
        const FhDecisionRecord& other = first[i];
        if (other.calloutSet == own.calloutSet) continue;
        const ULONG decider = own.decidingIop;
        if (other.decidingIop == decider && decider >= 4 && decider <= 6 && (sent & (1u << decider))) {
            set = first[decider - 4].calloutSet;
        } else {
            set = first[std::min(i, ownIndex)].calloutSet;
        }
    }
    return set;
}

bool FhCompareDecisions(const FhDecisionRecord (&second)[3], ULONG sent, ULONG ownIndex, ULONG& unionSet,
                        ULONG& agreeing) {
    const FhDecisionRecord& own = second[ownIndex];
    unionSet = own.calloutSet;
    agreeing = 0;
    bool allEqual = true;
    for (ULONG i = 0; i < 3; ++i) {
        if (i == ownIndex || (sent & (1u << (4 + i))) == 0) continue;
        // Each IOP names its own decider; what is carried out is the callout set and its mode.
        if (second[i].calloutSet == own.calloutSet && second[i].tupleMode == own.tupleMode) {
            agreeing |= 1u << (4 + i);
        } else {
            unionSet |= second[i].calloutSet;
            allEqual = false;
        }
    }
    return allEqual;
}

USHORT FhDivergentCes(USHORT active, const USHORT (&errorPaths)[7], const USHORT (&portActive)[7],
                      const USHORT (&portReady)[7]) {
    const USHORT activeIops = active & (FH_CALLOUT_IOP1 | FH_CALLOUT_IOP2);
    const USHORT activeCes = active & kCeBits;
    USHORT set = 0;
    // a: a CE that sees some, but not all, of the active IOPs failing.
    for (ULONG ce = 1; ce <= 2; ++ce) {
        if ((activeCes & (1u << ce)) == 0) continue;
        const USHORT named = errorPaths[ce] & activeIops;
        if (named != 0 && named != activeIops) set |= static_cast<USHORT>(1u << ce);
    }
    // b: the CEs an active IOP sees failing.
    for (ULONG iop = 4; iop <= 5; ++iop) {
        if (activeIops & (1u << iop)) set |= errorPaths[iop] & activeCes;
    }
    // c: an IOP whose port to a CE of the set came up Active without ever being Ready, while it
    // names no fault of that CE, leaves no CE to trust over another.
    for (ULONG ce = 1; ce <= 2; ++ce) {
        const USHORT ceBit = static_cast<USHORT>(1u << ce);
        if ((set & ceBit) == 0) continue;
        for (ULONG iop = 4; iop <= 5; ++iop) {
            if ((activeIops & (1u << iop)) == 0) continue;
            if ((portActive[iop] & ceBit) && (portReady[iop] & ceBit) == 0 && (errorPaths[iop] & ceBit) == 0) {
                return activeCes;
            }
        }
    }
    return set;
}

void FhAnalyseAndAgree(FhEventContext& ctx) {
    FhState& fh = Fh();
    FhRunData& run = fh.run;
    const FhConverted& c = fh.converted;
    const ULONG own = fh.iop.ownIndex;
    ++fh.testHooks.analyses;
    if (fh.testHooks.decideNothing) return;
    FhSnapshotElements();

    EntryPhase(ctx);

    // 2. The local adapter's port states and the recheck of links.
    UCHAR status[kZicStatusBytes];
    FhQueryAdapterStatus(status);
    FhRecheckLinks();

    // 3. Later records wait for the next event; those this event deferred are checked now.
    FhSetErrorFlags(SYSFLAGS_ED_DEFER);
    if (FhErrorFlags() & SYSFLAGS_DEFERRED_EDS_ON_LIST) FhReprocessDeferred();
    JudgeCes();

    // 4, 5.
    FhMergeOwnCeErrorRecords();
    FhEvaluatePatterns(run.decisionDus, 0);

    // 6. The callout phase: error contexts and DU lists to the peers.
    SetOwnState(FH_STATE_CALLOUT1);
    {
        UCHAR data[kFhctlCalloutBytes];
        const std::size_t n = FhctlBuildCalloutData(
            std::span<const UCHAR>(Ec(), kFhErrorContextBytes),
            std::span<const ULONG>(run.decisionDus.entries, std::min<ULONG>(run.decisionDus.count, kFhctlDuEntries)),
            data);
        FhSendFhctl(FHCTL_CALLOUT1, data, static_cast<ULONG>(n), 0);
    }
    FhWaitForPeers(FHCTL_CALLOUT1, c.waitTicksCallout, c.deadTicksCallout, c.maxTicksCallout);

    // 7. An IOP fatally out of sequence is taken out: the own one unless the others agree on it.
    if (S16(kFatallyOutOfSequence) != 0) ClassifyOwn(FHERR_DIRECTED_REMOVAL, DirectedRemovalTarget(), nullptr, 0);
    Reevaluate();

    // 8.
    FhDecisionRecord mine = Decide(ctx);

    // 9. First decisions: each IOP's, merged.
    SetOwnState(FH_STATE_DU1);
    SendDecision(FHCTL_DU1, mine);
    FhWaitForPeers(FHCTL_DU1, c.waitTicksDu, c.deadTicksDu, c.maxTicksDu);
    StoreDecision(kFirstDecisions + 16 * own, mine);
    OrS16(kFirstArrived, fh.iop.ownPathBit);
    FhDecisionRecord first[3];
    LoadDecisions(kFirstDecisions, first);
    mine.calloutSet = FhMergeDecisions(first, S16(kFirstArrived), own);

    // 10. Second decisions: all that arrived must be the own, or the machine stops rather than act
    // on a split decision.
    SetOwnState(FH_STATE_DU2);
    SendDecision(FHCTL_DU2, mine);
    FhWaitForPeers(FHCTL_DU2, c.waitTicksDu, c.deadTicksDu, c.maxTicksDu);
    StoreDecision(kSecondDecisions + 16 * own, mine);
    OrS16(kSecondArrived, fh.iop.ownPathBit);
    FhDecisionRecord second[3];
    LoadDecisions(kSecondDecisions, second);
    ULONG unionSet = 0;
    ULONG agreeing = 0;
    if (!FhCompareDecisions(second, S16(kSecondArrived), own, unionSet, agreeing)) Disagree();
    OrS16(kAgreeing, agreeing);
    if (mine.calloutSet != run.decisionCallout) {
        // The agreed set is carried out; a CE partner of the own choice goes only with it.
        run.decisionCallout = mine.calloutSet;
        run.decisionCePartner &= mine.calloutSet;
    }
    run.decisionAgreeingIops = agreeing;

    // 11. A visible, active peer that gave no second decision: the datagram agreement confirms it.
    const ULONG peerPaths = 0xFu << (4 * (fh.iop.peerIopId - ELEMENT_ID_IOP1 + 1));
    if ((fh.oob.event.visiblePaths & peerPaths) && (Ec16(kFhEcActive) & fh.iop.peerPathBit) &&
        (S16(kSecondArrived) & fh.iop.peerPathBit) == 0) {
        ctx.contextFlags |= SCB_NO_DU2_ANSWER;
        FhSetErrorFlags(SYSFLAGS_DEFERRED_EDS_ON_LIST);
    }

    // 12. The DU list confirmed with the DUs the event recorded before.
    const ULONG filter = Ec16(kFhEcRemovalFilter);
    if (run.decisionCallout != 0 && ((Ec32(kFhEcAnalysisFlags) & SYNFLAGS_NOT_REMOVAL_EVENT_LONG) ||
                                     (FhCalloutElements(run.decisionCallout) & ~filter) != 0)) {
        FhDuList recorded{};
        recorded.count = std::min<ULONG>(ctx.duCount, kFhMaxDuEntries);
        std::copy(ctx.du, ctx.du + recorded.count, recorded.entries);
        if (recorded.count != 0 && FhConfirmDuList(run.decisionDus, recorded, run.decisionCallout)) {
            FhSetErrorFlags(SYSFLAGS_MERGED_SCB_CALLOUT_LIST);
        }
    }
}
