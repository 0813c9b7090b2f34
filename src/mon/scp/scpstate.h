// The SCP control thread's state machine: the state step that brings the own IOP from Offline to
// Active, the IOP link to the peer, the peer IOP's queue (admission of the messages that start
// runs, the status keep-alive), the active time stamp, the active loop, and the starters of the
// protocol threads.
#pragma once

#include "platform/nt/driver.h"
#include "platform/nt/ntdef.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/scp/scp.h"

// Roles of an IOP initialisation run.
constexpr ULONG SCP_IOP_INIT_INITIATING = 1;
constexpr ULONG SCP_IOP_INIT_ANSWERING = 2;

// The status keep-alive: 33 bytes, the six interrupt-status counters in words 2-7 and the
// reply-requested byte at 32.
constexpr ULONG kScpKeepAliveBytes = 33;
constexpr ULONG kScpKeepAliveCounters = 6;
constexpr ULONG kScpKeepAliveReplyOffset = 32;
// The IOP initialisation status message (code 2): {checksum, code, sender's id, sender's state,
// status}.
constexpr ULONG SCP_CODE_IOP_INIT_CONFIG = 1;
constexpr ULONG SCP_CODE_IOP_INIT_STATUS = 2;
constexpr ULONG kScpIopInitStatusBytes = 20;
// The merge protocol's status message (code 8): {checksum, code, sender's id, sender's state,
// status, extra word, automatic-initialisation byte}.
constexpr ULONG SCP_CODE_JOIN_REQUEST = 5;
constexpr ULONG SCP_CODE_MERGE_STATUS = 8;
constexpr ULONG kScpMergeStatusBytes = 25;
constexpr ULONG SCP_CODE_CE_BOOT_START = 19;
constexpr ULONG SCP_CODE_CE_SYNCH_START = 36;

// The protocol threads the control thread starts.
enum ScpProtocolThread : ULONG {
    SCP_THREAD_IOP_INIT = 0,
    SCP_THREAD_JOIN = 1,
    SCP_THREAD_MERGE = 2,
    SCP_THREAD_CE_BOOT = 3,
    SCP_THREAD_CE_SYNCH = 4,
};
constexpr ULONG kScpProtocolThreadKinds = 5;

// What one kind of protocol thread did, for the operator's and the tests' view.
struct ScpThreadRecord {
    ULONG starts = 0;            // threads created
    ULONG runs = 0;              // thread bodies entered
    ULONG ends = 0;              // thread bodies left
    ULONG lastArgument = 0;      // the role of an IOP initialisation thread
    KPRIORITY lastPriority = 0;  // what the body ran at
    ULONG flagsAtRun = 0;        // the protocol flags as the body found them
    ULONG packetsDrained = 0;    // packets the body found on its queues and released
    ULONG lastDrainedCode = 0;
};

// The state machine's data on one IOP beyond the SCP block.
struct ScpStateMachine : platform::ImageData {
    // Keep-alive record: the six counters last received from the peer and when; the last send.
    ULONG peerCounters[kScpKeepAliveCounters]{};
    ULONGLONG peerCountersTicks = 0;
    ULONGLONG lastKeepAliveSentTicks = 0;
    ULONG keepAlivesSent = 0;
    ULONG keepAlivesReceived = 0;
    ULONG keepAliveRetries = 0;  // sends given up for lack of resources, tried again later

    // Admission answers sent to the peer.
    ULONG busyAnswers = 0;
    ULONG refusedAnswers = 0;
    ULONG mergeRefusals = 0;
    ULONG ceStartRefusals = 0;  // a peer's code 19 naming a CE that cannot take part

    ULONG activeTimeStamps = 0;  // time stamps written to the registry
    ULONG initIntervalEvents = 0;
    ULONG shutdownRequests[2]{};  // shutdown-request events posted, kinds 1 and 2

    ScpThreadRecord threads[kScpProtocolThreadKinds];
};

ScpStateMachine& ScpSm();

// One run of the state step (the control thread alternates it with the active loop).
void Scp_StateStep();
// The active loop: runs passes until the own IOP leaves service or becomes Initialized.
void Scp_ActiveLoop();
// One pass of the active loop; false when the loop is to hand back to the state step.
BOOLEAN Scp_ActivePass();
// Maintains the IOP link, empties the peer IOP's queue, then the active time stamp and the
// keep-alive.
void Scp_ServicePeerQueue();
// Raises the IOP link to the peer towards Online (interconnect types with two IOPs); synchronised
// with the transport itself.
void Scp_MaintainIopLink();
// The control thread's handling of a peer message that may start a run (codes 1, 5, 19, 36) or
// of the status keep-alive (48); it owns the packet.
void Scp_HandlePeerControlMessage(IopPacketDescriptor* packet);
// Sends a status keep-alive to the peer; `replyRequested` asks the peer to answer at once.
// Answers whether it was sent; a lack of resources or a path that is down is no error.
BOOLEAN Scp_SendKeepAlive(BOOLEAN replyRequested);
// Writes the active time stamp when its interval has passed (own IOP active).
void Scp_UpdateActiveTimeStamp();

// A u64 value kept in two words of the SCP block, low word first.
ULONGLONG Scp_BlockTicks(ScpWord word);
void Scp_SetBlockTicks(ScpWord word, ULONGLONG value);

// Protocol thread starters. A thread that cannot be created stops the IOP (component 25,
// 0xC7EC0015). Every thread runs at 28 unless real-time threads are disabled. Flags: the IOP
// initialisation and CE synchronisation starters set 0x1 and 0x8 themselves, before the thread
// exists, so that a thread that ends at once cannot clear its bit before it is set; the join,
// merge and CE boot starters expect the caller to have set 0x2 (merge: the word exactly 0x2) or
// 0x4.
void Scp_StartIopInitThread(ULONG role);  // 1 initiating, 2 answering
void Scp_StartJoinThread();
void Scp_StartMergeThread();
void Scp_StartCeBootThread();
void Scp_StartCeSynchThread();

// ---- Seams: the protocol threads' bodies, built later ------------------------------------------
//
// Each stands for the body of one protocol thread. Until it exists it records that it ran (and
// its argument) in ScpSm().threads, releases what waits on its queues as the real thread does
// when its run ends, and clears its own protocol flag bit; it changes no element state.
