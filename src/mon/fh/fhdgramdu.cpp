// The decisions of the fault handlers' datagram exchange: the first from the callout lists both
// IOPs sent (the error contexts and CE error records merged, the DU lists combined and pruned, the
// callout set, its CE partner and the deciding IOP chosen), the second from the first decisions
// both IOPs sent. Run synchronised with the ZIC transport's interrupt, under the fault handler's
// spin lock.
#include <algorithm>
#include <cstring>

#include "include/wire.h"
#include "src/mon/fh/fh.h"
#include "src/mon/fh/fhagree.h"
#include "src/mon/fh/fhcallout.h"
#include "src/mon/fh/fhdulist.h"

namespace {

// The CE error records' fields that merge: the counts and the times as complemented ages (the
// larger is the more recent); the rate-limit times at 32 and 40 stay each IOP's own.
void MergeCeRecord(UCHAR* mine, const UCHAR* theirs) {
    for (ULONG at : {0u, 4u}) wire::StoreU32(mine + at, std::max(wire::LoadU32(mine + at), wire::LoadU32(theirs + at)));
    for (ULONG at : {8u, 16u, 24u, 48u, 56u}) {
        wire::StoreU64(mine + at, std::max(wire::LoadU64(mine + at), wire::LoadU64(theirs + at)));
    }
}

FhDuList LoadDus(const UCHAR* slot) {
    FhDuList list{};
    list.count = std::min<ULONG>(wire::LoadU32(slot + kFhdgErrorContextBytes), kFhdgDuEntries);
    for (ULONG i = 0; i < list.count; ++i) list.entries[i] = wire::LoadU32(slot + kFhdgCalloutHeadBytes + 4 * i);
    return list;
}

void StoreDus(UCHAR* slot, const FhDuList& list) {
    const ULONG count = std::min<ULONG>(list.count, kFhdgDuEntries);
    wire::StoreU32(slot + kFhdgErrorContextBytes, count);
    std::memset(slot + kFhdgCalloutHeadBytes, 0, 4 * kFhdgDuEntries);
    for (ULONG i = 0; i < count; ++i) wire::StoreU32(slot + kFhdgCalloutHeadBytes + 4 * i, list.entries[i]);
}

FhDecisionRecord LoadDecision(const UCHAR* slot) {
    return FhDecisionRecord{wire::LoadU32(slot), wire::LoadU32(slot + 4), wire::LoadU32(slot + 8),
                            wire::LoadU32(slot + 12)};
}

void StoreDecision(UCHAR* slot, const FhDecisionRecord& d) {
    wire::StoreU32(slot, d.decidingIop);
    wire::StoreU32(slot + 4, d.calloutSet);
    wire::StoreU32(slot + 8, d.zero);
    wire::StoreU32(slot + 12, d.tupleMode);
}

}  // namespace

void FhComputeDatagramDu1(FhEventContext& ctx) {
    FhState& fh = Fh();
    FhDpcCommsExchange& x = ctx.exchange;
    const ULONG own = fh.iop.ownIopId - 17;
    UCHAR* mine = x.callout[own];
    FhCalloutConflict();
    FhDuList dus = LoadDus(mine);
    for (ULONG i = 0; i < 2; ++i) {
        if (i == own || (x.calloutPresent & (1u << (4 + i))) == 0) continue;
        const UCHAR* theirs = x.callout[i];
        for (ULONG b = 0; b < kFhEcCeRecords; ++b) mine[b] |= theirs[b];
        for (ULONG ce = 0; ce < 2; ++ce) {
            MergeCeRecord(mine + kFhEcCeRecords + kFhCeRecordBytes * ce, theirs + kFhEcCeRecords + kFhCeRecordBytes * ce);
        }
        // A peer that named no unit leaves the own list as it is, as the agreement over FHCTL
        // does: combined with nothing the own list would empty, while the peer takes the own
        // list whole, and the two IOPs would decide from different lists.
        const FhDuList peerDus = LoadDus(theirs);
        if (peerDus.count != 0 && !NT_SUCCESS(FhCombineDuLists(dus, peerDus))) {
            wire::StoreU32(mine, wire::LoadU32(mine) | SYSFLAGS_CALLOUT_OVERFLOW);
        }
    }
    FhPruneDuList(dus, (wire::LoadU32(mine + kFhEcSecondFlags) & 0x1) != 0);
    StoreDus(mine, dus);
    const ULONG candidates = FhComputeCalloutCandidates(dus, mine, fh.iop.ownPathBit);
    ULONG callout = 0;
    ULONG cePartner = 0;
    FhChooseCallout(candidates, mine, ctx, callout, cePartner);
    FhDecisionRecord d{};
    d.decidingIop = FhChooseDecider(callout, x.calloutPresent | fh.iop.ownPathBit);
    d.calloutSet = callout;
    d.tupleMode = (wire::LoadU32(mine) & SYSFLAGS_PARTITION_MODE_OK) ? 1 : 0;
    StoreDecision(x.du1[own], d);
    x.ownCePartner = cePartner;
    x.du1Present |= fh.iop.ownPathBit;
}

void FhComputeDatagramDu2(FhEventContext& ctx) {
    FhState& fh = Fh();
    FhDpcCommsExchange& x = ctx.exchange;
    const ULONG own = fh.iop.ownIopId - 17;
    FhDecisionRecord first[3]{};
    for (ULONG i = 0; i < 3; ++i) first[i] = LoadDecision(x.du1[i]);
    FhDecisionRecord d = first[own];
    d.calloutSet = FhMergeDecisions(first, x.du1Present | fh.iop.ownPathBit, own);
    // The own CE partner goes only with the own callout set.
    d.zero = d.calloutSet == first[own].calloutSet ? x.ownCePartner : x.ownCePartner & d.calloutSet;
    StoreDecision(x.du2[own], d);
    x.du2Present |= fh.iop.ownPathBit;
}
