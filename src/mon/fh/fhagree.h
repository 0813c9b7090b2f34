// The analysis of a fault event and the agreement on its decision between the IOPs' fault
// handlers (fhagree.cpp). Both IOPs see the same fault from their own sides and must take the
// same element out: COMMON runs the analysis in phases (entry, callout, first and second
// decision), exchanging FHCTL messages through the out-of-band module (fhoob.h) while every
// processor is held, each phase ending when the expected peers answered or its time is spent.
// A run in which no peer answers decides alone.
#pragma once

#include "src/mon/fh/fh.h"

// The entry message of this event was sent.
constexpr ULONG SYSFLAGS_ENTRY_SENT = 0x1;

// A first or second decision record of one IOP (IOP 17, 18, 19 at index 0, 1, 2), as the event
// summary keeps it.
struct FhDecisionRecord {
    ULONG decidingIop;  // element index 4, 5, 6
    ULONG calloutSet;
    ULONG zero;
    ULONG tupleMode;
};

// The deciding IOP (element index 4-6) for callout set `callout` among `iops` (element bits
// 0x10-0x40, the own IOP included): the lowest IOP that the callout set leaves in place (an IOP
// goes with its tuple and its links), else the lowest of `iops`. No IOP at all stops the machine.
ULONG FhChooseDecider(ULONG callout, ULONG iops);

// The callout set after the first decisions: the own decision's set, unless another IOP that sent
// its first decision (`sent`, element bits) chose differently: then the decider's set when both
// named the same decider and it sent its decision, else the set of the lower-numbered IOP.
ULONG FhMergeDecisions(const FhDecisionRecord (&first)[3], ULONG sent, ULONG ownIndex);

// The own second decision against every other IOP's that arrived (`sent`): equal ones join
// `agreeing` (element bits), the callout sets of different ones join `unionSet` (which starts
// with the own set). Answers whether all are equal.
bool FhCompareDecisions(const FhDecisionRecord (&second)[3], ULONG sent, ULONG ownIndex, ULONG& unionSet,
                        ULONG& agreeing);

// The divergent CEs (element bits) from what the event's ZIC status blocks and records gave: the
// active elements, and per element index 0-6 its collected ZIC error paths and the peers its port
// showed in adapter state 1 (Active) and state 3 (Ready).
USHORT FhDivergentCes(USHORT active, const USHORT (&errorPaths)[7], const USHORT (&portActive)[7],
                      const USHORT (&portReady)[7]);

// COMMON's analysis and agreement with the peer IOPs, into Fh().run's decision fields.
void FhAnalyseAndAgree(FhEventContext& ctx);
