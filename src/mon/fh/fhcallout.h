// From the matched syndrome patterns to the callout set: the evaluation of the syndrome list into
// the event's DU list (fhevaluate.cpp), the callout candidates, their cost and the choice between
// them, tuple-removal mode, and what the decision starts from (fhcallout.cpp). The analysis and
// agreement between the IOPs (fhagree.h) puts them together.
//
// Everything here runs in the state machine with every processor held; nothing allocates, waits or
// takes a lock. Callout sets use the callout-group bits of the DU table (fhdutab.h); element
// indexes are 1-3 CE1-CE3 and 4-6 IOP1-IOP3, the bit of index n being 1 << n.
#pragma once

#include "src/mon/fh/fh.h"

// ---- Pattern evaluation (fhevaluate.cpp) ---------------------------------------------------------

// What one evaluation works on: the tree the entries point into, the present elements (element
// bits), the configuration classes of no extra element (c0), of the event's error paths (c2), of
// the newly removed (c4) and of the removed elements (c6), the event's DU list, and the analysis
// flags and error flags the evaluated leaves set.
struct FhEvaluation {
    const FhPatternTree* tree = nullptr;
    ULONG present = 0;
    fhdu::u16 c0 = 0, c2 = 0, c4 = 0, c6 = 0;
    FhDuList dus{};
    ULONG analysisFlags = 0;
    ULONG errorFlags = 0;
};

// Adds a leaf's DUs to `set`: each DU that applies in one of the classes, with its applicability
// marks and its roles turned into elements; records the leaf's flags. STATUS_VLX_BUFFER_TOO_SMALL
// when the set is full.
NTSTATUS FhAddLeafDus(FhEvaluation& ev, const ULONG* leaf, const FhSyndromeEntry& entry, FhDuList& set);
// An incomplete pattern: every consistent binding of the present elements that have no role yet,
// and for each the DUs of every leaf below the node.
NTSTATUS FhEnumerateRoles(FhEvaluation& ev, const ULONG* node, const FhSyndromeEntry& entry, FhDuList& set);
// One syndrome-list entry's DU set: its leaf (also one its node's first branch ends in), else the
// enumeration.
NTSTATUS FhEvaluateLeaf(FhEvaluation& ev, const FhSyndromeEntry& entry, FhDuList& set);
// Evaluates the entries in order, combining each entry's DU set into ev.dus. A full set or list
// ends that entry with SYSFLAGS_CALLOUT_OVERFLOW; the others are still evaluated.
void FhEvaluateEntries(FhEvaluation& ev, const FhSyndromeEntry* entries, ULONG count);
// The current event's syndrome list into `dus`, the analysis flags starting from `peerAnalysisFlags`
// (those the peer sent in this event, 0 when none). Three CEs stop the IOP (internal error).
void FhEvaluatePatterns(FhDuList& dus, ULONG peerAnalysisFlags);

// ---- Callout candidates, cost and choice (fhcallout.cpp) ----------------------------------------

// The callout-group bits of the groups that hold some element of `elements`, with those elements.
ULONG FhCalloutGroupsOf(ULONG elements);

// The candidate groups for a DU list under the error context's present, active, isolated, removed
// and filtered elements. Sets SYNFLAGS_NOT_TOS_SHUTDOWN_EVENT in the context unless the answer
// came from a pending CE operating-system shutdown.
ULONG FhComputeCalloutCandidates(const FhDuList& dus, UCHAR* errorContext, ULONG ownIopBit);

// The cost values, lower preferred.
inline constexpr USHORT kFhCalloutCostTable[8] = {1, 2, 3, 4, 5, 8, 9, 10};
// The cost of calling out one candidate group (a single bit) with `active` the active elements.
USHORT FhCalloutCost(ULONG group, const USHORT (&costTable)[8], ULONG active);

// Which of two candidates (bit indexes i < j: 1-6 elements, 7-9 tuples, 10-15 links) to call out;
// may ask the SCP. The IOP stops on an SCP failure.
ULONG FhChooseBetweenIops(ULONG i, ULONG j, UCHAR* errorContext, const FhEventContext& ctx);
// Which of two tuples (indexes 7-9) to call out.
ULONG FhChooseBetweenTuples(ULONG i, ULONG j, UCHAR* errorContext, const FhEventContext& ctx);
// The callout set and the CE partner for the candidates (both 0 without candidates). Links beside
// another kind of candidate stop the IOP (internal error).
void FhChooseCallout(ULONG candidates, UCHAR* errorContext, const FhEventContext& ctx, ULONG& callout,
                     ULONG& cePartner);

// Tuple-removal mode, for an event whose decision is to be confirmed by datagrams: when a tuple
// must be chosen and nothing inhibits it, the tuple to call out is chosen and kept in the context,
// the peer's tuple removed through the SCP, and the context and the error flags marked.
void FhDecideTupleRemovalMode(FhEventContext& ctx);

// ---- What the decision starts from --------------------------------------------------------------

// The present (from Ready on) and active elements, taken into the error context once per event.
void FhSnapshotElements();
// Merges this IOP's CE error records into the error context's, times as complemented ages.
void FhMergeOwnCeErrorRecords();
