// The fault handlers' datagram communication: the exchange table both fault handlers keep, the
// checked reading of a received datagram, and the eight send buffers that carry a datagram until
// the peer's table shows it received (retransmitted on a timer) or its tries run out.
#pragma once

#include "include/fhdgram.h"
#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"

constexpr ULONG kFhDpcCommsBuffers = 8;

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
// The missing-datagram timer: started unless it runs, stopped.
void FhDpcCommsStartMissingTimer();
void FhDpcCommsStopMissingTimer();

// Reads a received datagram: the checks of FhdgDecode, and every DU code of a callout naming a row
// of the DU table (or the any-unit code); a code outside it makes the datagram unrecognised.
FhdgVerdict FhDpcCommsDecode(const void* data, ULONG length, FhdgMessage* out);
