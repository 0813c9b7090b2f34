// Out-of-band reception and the fault handlers' control messages (fhoob.cpp). While the state
// machine runs with every processor held no interrupt or DPC delivers anything, so the fault
// handler works the ZIC adapter directly through the transport's polled service: it sends its
// FHCTL messages to the peer IOP's fault handler and polls for what arrives out of band (SYSERR
// records of the CEs and of the own adapter, the peers' FHCTL messages, the SCP's removal orders).
// Every received record is checked and becomes an error descriptor; damaged or unexpected ones
// become rejection descriptors that count against the path they came over, so that a flood ends
// in the isolation of its source.
//
// The agreement between the IOPs runs its phases on top of this, setting the own exchange state
// (FH_STATE_*) before each:
// - entry: FhSendFhctl(FHCTL_ENTRY, FhctlBuildEntryData(...), FH_SEND_OWN_IOP), FhSendZicQuery,
//   FhWaitForPeers(FHCTL_ENTRY, the entry tick counts of FhConverted); then FhQueryAdapterStatus
//   and FhRecheckLinks; then SYSFLAGS_ED_DEFER and, with SYSFLAGS_DEFERRED_EDS_ON_LIST set,
//   FhReprocessDeferred;
// - callout: FhSendFhctl(FHCTL_CALLOUT1, FhctlBuildCalloutData(...)) and FhWaitForPeers; the peers'
//   DU lists are combined in FhOobEvent::peerDus, their analysis flags in peerAnalysisFlags; the
//   fatally out-of-sequence IOPs (summary 254) and the noted second-decision sets (268) choose the
//   directed removal;
// - DU1 and DU2: FhSendFhctl(FHCTL_DU1 / FHCTL_DU2, FhctlBuildDecisionData(...)) and FhWaitForPeers;
//   the peers' decisions are in the summary (records at 284 and 332, masks at 280 and 282, the
//   noted sets at 256 and 268), the IOPs that entered at 156.
// The execution takes the SCP's removal order received out of band from FhOobEvent.
#pragma once

#include "include/fhctl.h"
#include "platform/nt/ntdef.h"
#include "src/mon/fh/fhdulist.h"

// Exchange states of the own fault sequence record beyond INIT and SYNC (fh.h).
constexpr ULONG FH_STATE_ENTRY = 3;
constexpr ULONG FH_STATE_CALLOUT1 = 4;
constexpr ULONG FH_STATE_CALLOUT2 = 5;
constexpr ULONG FH_STATE_DU1 = 6;
constexpr ULONG FH_STATE_DU2 = 7;

// FhSendFhctl flags.
constexpr ULONG FH_SEND_COMPARED_PAIR = 0x1;  // destination 8 through the compared pair
constexpr ULONG FH_SEND_OWN_IOP = 0x2;        // the own IOP gets it too

constexpr ULONG kFhIsolationReportWord = 0x87E60019;  // the halt of the own transport on isolation
constexpr ULONG kFhRecordBufferBytes = 32 + 636;      // a descriptor head and a packet area
constexpr ULONG kFhZicQueryBytes = 636;

// What the out-of-band reception keeps. The event part is cleared when an event begins; the
// isolated elements and the state of the polling are kept for the life of the IOP.
struct FhOobEvent {
    ULONG visiblePaths;           // receive paths (bit n = path n) records or messages came over
    USHORT calloutFrom;           // IOPs whose callout message was accepted
    USHORT removedOutOfBand;      // IOPs removed out of band in this event
    ULONG peerAnalysisFlags;      // the peers' analysis flags, for the next pattern evaluation
    FhDuList peerDus;             // the peers' DU lists, combined
    bool peerDusOverflowed;
    // The SCP's removal order received out of band, for the execution: the callout set (an
    // element bit), and the order's reason (or mode) and reset (or local-removal) words.
    ULONG iopctlCallout;
    ULONG iopctlReason;
    ULONG iopctlReset;
    bool reprocessing;            // re-checking deferred descriptors: nothing is deferred again
};

struct FhOobState {
    FhOobEvent event;
    USHORT isolated;      // element bits; the own IOP's bit once it has isolated itself
    bool pollingOff;      // after the own IOP's isolation, for good
    // A transport error of the own receive path as the record that opens the event's exchange
    // (u16 id, u16 path, u16 id).
    UCHAR openingRecord[6];
    // What the tests see.
    ULONG fhctlSent;
    NTSTATUS lastPollStatus;
    ULONG polledRecords;
};

// ---- Sending ----

// Builds and sends an FHCTL message of `type` with `length` bytes of data through the
// command-buffer send (command 9, packet kind 6). Answers 0 without the polled service; a failed
// send becomes a transport-error descriptor and is answered.
NTSTATUS FhSendFhctl(UCHAR type, const void* data, ULONG length, ULONG flags);
// Sends a kind-5 SYSERR record (636 bytes) carrying the own adapter's status block to both IOPs.
NTSTATUS FhSendZicQuery();
// The own adapter's 152-byte status block from the service's link status; decoded, its port
// states join the event's masks. A failed read gives a transport-error descriptor with its
// status, a block that does not decode one with 0xC7D00011.
NTSTATUS FhQueryAdapterStatus(UCHAR* block);

// ---- Receiving ----

// Polls the adapter until it has nothing more (or a bounded number of records): answers whether
// something was received.
BOOLEAN FhPollReceive();
// Per-kind checks of a received packet in `ed` (a descriptor head whose data is the packet).
// `source` is the element id the record came from (a CE, or the own IOP for local records).
void FhCheckOobSyserr(UCHAR* ed, ULONG source, bool logOnly);
void FhCheckOobFhctl(UCHAR* ed, ULONG source, bool logOnly);
void FhCheckOobControl(UCHAR* ed, ULONG source, bool logOnly);
// A rejection: 277 with the reason (340-348) as initial id, counted against the source's path.
void FhRejectOob(UCHAR* ed, ULONG source, USHORT reason, bool logOnly);
void FhReportTransportError(NTSTATUS status);

// ---- Waiting ----

// Polls tick by tick (TICK INCREMENT microseconds each) for the peers' messages of `type`, within
// the wait, dead and max tick counts.
void FhWaitForPeers(UCHAR type, ULONG waitTicks, ULONG deadTicks, ULONG maxTicks);

// ---- Excessive traffic and isolation ----

void FhHandleExcessiveTraffic(ULONG paths);
// Element index 1-6 (CE1-CE3, IOP1-IOP3).
void FhIsolateElement(ULONG element);
void FhTakeOwnLinkOffline(ULONG ce);
// IOP index 4-6; with `send` the other IOPs are told first (FHCTL type 7).
void FhRemoveIopOutOfBand(ULONG iopIndex, bool send);

// ---- The state machine's uses ----

// The records of a reporting port (a block with FH_ECB_FAULT_CONDITION).
struct FhEcb;
void FhCollectPortRecords(FhEcb& ecb);
// Re-checks the event's deferred descriptors (311, 312, 313) once the entry phase is over.
void FhReprocessDeferred();
// Called by FhBeginEvent: clears the event part; with `keepStart` the deferred descriptors of the
// event stay to be re-checked.
void FhOobBeginEvent(bool keepStart);
