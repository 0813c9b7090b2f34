// The fault handlers' datagram communication: the exchange table both fault handlers keep, the
// checked reading of a received datagram, the eight send buffers that carry a datagram until the
// peer's table shows it received (retransmitted on a timer) or its tries run out, and the exchange
// by which the two fault handlers confirm a decision: callout lists, first and second decisions
// and the acknowledgement, then the execution of the agreed decision.
#pragma once

#include "include/fhdgram.h"
#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"

constexpr ULONG kFhDpcCommsBuffers = 8;

struct FhEventContext;

// The exchange area of an event context: what one exchange has gathered, by IOP 17, 18, 19 (the
// exchange fills those of 17 and 18), and its masks, bit 0x10 for IOP 17 and 0x20 for IOP 18.
// Cleared at the end of each exchange.
struct FhDpcCommsExchange {
    bool inProgress;
    // Each IOP's callout list (its error context, u32 DU count, the DUs) and its first and second
    // decisions {u32 deciding IOP index, u32 callout set, u32 CE partner or 0, u32 tuple mode}.
    UCHAR callout[3][kFhdgCalloutSlotBytes];
    UCHAR du1[3][kFhdgDecisionBytes];
    UCHAR du2[3][kFhdgDecisionBytes];
    USHORT commError;
    USHORT calloutPresent;
    USHORT du1Present;
    USHORT du2Present;
    USHORT ackPresent;
    ULONG ownCePartner;  // the own first decision's CE partner (element bits)
};

// One send buffer: free, or on the waiting list (sent, awaiting the peer's acknowledgement).
struct FhDpcCommsBuffer {
    FhDpcCommsBuffer* next;
    KTIMER timer;
    KDPC timerDpc;
    bool armed;
    ULONG lateExpiries;  // expiries that arrived after a cancellation; each does nothing
    ULONG retriesLeft;
    ULONG extendedRetriesLeft;
    LONGLONG due;  // relative kernel due time of the retransmission
    NTSTATUS lastStatus;
    bool notYetSent;  // no broadcast has got it out on any adapter yet
    ULONG length;
    UCHAR datagram[kFhdgMaxBytes];
};

struct FhDpcCommsState {
    // Indexed by IOP id - 17. The own entry: the own exchange's sequence and the types sent in it;
    // the peer's: the peer's exchange as last seen and the types received in it.
    FhdgTable table{};
    // Set by the join handshake with the peer: from then on the peer's datagrams are taken.
    bool peerCommsEnabled = false;
    FhDpcCommsBuffer* buffers = nullptr;  // the eight, allocated at the start
    FhDpcCommsBuffer* freeList = nullptr;
    FhDpcCommsBuffer* waiting = nullptr;
    KTIMER missingTimer{};
    KDPC missingDpc{};
    bool missingArmed = false;
    ULONG missingLateExpiries = 0;
    // Exchanges whose datagram ran out of tries, and those among them whose datagram never got
    // out (a communication error): what the exchange's end takes up.
    ULONG triesRunOut = 0;
    ULONG neverSentRunOut = 0;
    // Datagrams sent again because the peer's table had not shown them received in time.
    ULONG retransmissions = 0;
    // The event context whose exchange is open, none between exchanges.
    FhEventContext* exchange = nullptr;
    // Bytes of the datagram log in use: the descriptors of the datagrams received in the exchange.
    ULONG logUsed = 0;
};

// From the fault handler's start: the free list of eight buffers with their timers, the
// missing-datagram timer, the table cleared, the datagram client registered (type 19). False
// when an allocation or the registration fails.
BOOLEAN FhDpcCommsInitialize();
// Clears the exchange table.
void FhDpcCommsReset();

// The rest runs under the fault handler's spin lock.

// Sends a datagram of `type` to the peer with `data`: a free buffer is filled (version 2, the own
// and the peer's id, the generation, the table as it is, the data, the checksum), the type is
// marked sent in the own entry, and it is transmitted. Unless `once`, it is sent again every
// "DPC COMMS PACKET TMO TIME" until the peer's table shows it received or "DPC COMMS RETRY COUNT"
// transmissions were made; one that got out on no adapter gets up to "DPC COMMS EXTENDED RETRY
// COUNT" more tries. No free buffer stops the IOP (0xC7D00003).
void FhDpcCommsSend(ULONG type, ULONG peerIopId, ULONG length, const void* data, bool once);
// The peer's table acknowledges: every waiting buffer sent in exchange `ownSequence` whose type
// is in `receivedMask` (the types the peer received from this IOP) is stopped and freed.
void FhDpcCommsAcknowledge(ULONGLONG ownSequence, ULONG receivedMask);
// Stops and frees every waiting buffer and stops the missing-datagram timer.
void FhDpcCommsStopAll();
// Ends an open exchange as its time running out would (the local results stand, the decision is
// carried out) and frees every waiting buffer: before the generation changes, so that nothing of
// the old generation is left to be sent or waited for.
void FhDpcCommsEndExchange();
// The missing-datagram timer: started unless it runs, stopped.
void FhDpcCommsStartMissingTimer();
void FhDpcCommsStopMissingTimer();

// The exchange (under the fault handler's spin lock).

// Each event context's DPC, queued from EXECUTE once the event's own callout list is saved: opens
// the exchange (or joins the one the peer opened), enters the own callout list and advances it.
void FhDpcCommsStartDpc(KDPC* dpc, PVOID context, PVOID argument1, PVOID argument2);
void FhDpcCommsStart(FhEventContext& ctx);
// The datagram client of type 19: the receive rules, the exchange's advance.
NTSTATUS FhDpcCommsReceive(PVOID context, ULONG lengthBytes, const void* data, ULONG sourceIopId);
// The context whose exchange is open, or none.
FhEventContext* FhDpcCommsExchangeContext();
// The peer's callout list conflicting with the own: it removes this IOP while this IOP is Active
// and names the peer active and not removed. A communication error of the exchange in
// tuple-removal mode, else the IOP stops.
void FhCalloutConflict();
// The decisions of the exchange of `ctx` (fhdgramdu.cpp): the first from the callout lists
// present, the second from the first decisions present; each stored as the own and marked.
void FhComputeDatagramDu1(FhEventContext& ctx);
void FhComputeDatagramDu2(FhEventContext& ctx);
// EXECUTE_DPC_DU_LIST's record of the exchange: the datagram log's descriptors copied into the
// error-descriptor log (up to the first that does not fit), the log emptied, and the summary of
// the exchange's masks.
void FhDpcCommsLogSummary(const FhDpcCommsExchange& x);

// Reads a received datagram: the checks of FhdgDecode, and every DU code of a callout naming a row
// of the DU table (or the any-unit code); a code outside it makes the datagram unrecognised.
FhdgVerdict FhDpcCommsDecode(const void* data, ULONG length, FhdgMessage* out);
