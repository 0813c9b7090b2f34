// The execution of an agreed callout set (fhexec.cpp): the elements are taken out through the
// SCP's element services, the results and removal times are noted for the event, repeated callouts
// are counted against the callout thresholds (an element called out too often is marked
// Faulted), the event's DU list is kept in its context, and a fatal event that condemned the own
// IOP stops it. Also the FRUs a completed event names, which the fault-handler thread posts.
//
// Everything here but the FRU events runs inside the state machine, at IRQL 27 with every other
// processor held; the SCP's services are called from there and do not block.
#pragma once

#include "platform/nt/ntdef.h"
#include "src/mon/fh/fhdulist.h"

// Report flags of an event context (copied into the fault-context descriptor).
constexpr ULONG RF_DPC_COMMS_ERROR = 0x2;
constexpr ULONG RF_STARTUP_COMMS_NO_ANSWER = 0x10;
constexpr ULONG RF_ISOLATED_IOP_DU = 0x20;
constexpr ULONG RF_CLEARED_CALLOUTS = 0x40;

// Per-element results of the event's last execution (fault-context descriptor, by element bit).
constexpr ULONG REM_REMOVED = 0x1;
constexpr ULONG REM_TOS_FROZEN = 0x2;  // the IOP removal also reported a CE-state disagreement
constexpr ULONG REM_SHUTDOWN = 0x4;    // the removed IOP was reset
constexpr ULONG REM_ALREADY_REMOVED = 0x10;

// "IOP RESET FLAG": 2 removes an IOP without shutting it down; 0 and 1 shut it down.
constexpr ULONG kFhIopResetRemoveOnly = 2;

// What the execution keeps on one IOP beyond the event.
struct FhExecState {
    // Set once an execution took the own IOP out: the datagram communication with the peer ends.
    bool peerCommsSwitchedOff = false;
    // An out-of-band removal request of the current event (its error flags say which): the CE
    // removal's reason, the IOP removal's reset word (the removal mode), and whether the element
    // is to be disabled after its removal.
    ULONG oobCeReason = 0;
    ULONG oobIopResetWord = 0;
    bool oobDisable = false;
    // Decisions executed, for the tests and the debugger.
    ULONG executions = 0;
};

// At most one id per element and per link: six elements, nine CE-IOP links, three IOP links.
constexpr ULONG kFhMaxCountedIds = 18;
struct FhCalloutIds {
    ULONG count = 0;
    ULONG ids[kFhMaxCountedIds]{};
};

// The element id of an element index (1-3 CE1-CE3, 4-6 IOP 17-19), 0 for any other index.
ULONG FhElementIdOf(ULONG elementIndex);
// The link element of two element bits (a CE and an IOP, or two IOPs), or 0 for any other pair.
ULONG FhLinkElementId(ULONG pairBits);
// The callout threshold an element id is counted on, or null when it is not counted.
const WCHAR* FhCalloutThresholdName(ULONG elementId);

// Counts one callout of an element id (once per call: `seen` holds the ids counted so far); when
// its threshold answers exceeded and `faultAllowed` (it was not already disabled or faulted in
// this execution), the id joins `faults`.
void FhCountCallout(ULONG elementId, FhCalloutIds& seen, FhCalloutIds& faults, bool faultAllowed);
// Counts the callouts a DU list makes of `elements` (element bits), leaving out those in
// `alreadyHandled`, by each DU kind's count kind; element bits in `alreadyFaulted` never join
// `faults`.
void FhCountCallouts(const FhDuList& dus, ULONG elements, ULONG alreadyHandled, ULONG alreadyFaulted,
                     FhCalloutIds& faults);

// Executes callout set `callout` (callout bits), the CE partner (element bits), the DU list and the
// error context, with the IOPs that agreed to it (element bits), on the current event context.
// Stops the IOP when an SCP service fails, and at the end of a fatal event that condemned it.
void FhExecuteCallouts(ULONG callout, ULONG cePartner, FhDuList& dus, UCHAR* errorContext, ULONG agreeingIops);
// EXECUTE's execution of the run's decision, which is then spent.
void FhExecuteDecision();

// The distinct FRU codes of a DU list's codes that are in the DU table, in list order.
void FhCollectFrus(const ULONG* duEntries, ULONG duCount, ULONG& count, USHORT* frus);
