// The IOP initialisation protocol: one run between the two IOPs' SCPs that exchanges their
// configurations, checks that they belong to one system, agrees which IOP is active, and has the
// other IOP adopt the active one's settings. The thread runs one run in the role the SCP gives it
// (1 initiating, 2 answering) and ends itself.
#pragma once

#include <cstdint>
#include <span>

#include "include/status.h"
#include "platform/nt/driver.h"
#include "platform/nt/ntdef.h"
#include "src/mon/scp/scp.h"

// Source file name the protocol's fatal reports carry.
#define SCP_SRC_INIT "src\\mon\\scpinit"

// Codes and sizes of the protocol's messages (kind 4, client 25 to client 25, word 0 left 0).
constexpr ULONG IOPINIT_CODE_CONFIG = 1;
constexpr ULONG IOPINIT_CODE_STATUS = 2;
constexpr ULONG IOPINIT_CODE_ACTIVE = 3;
constexpr ULONG IOPINIT_CODE_DONE = 4;
constexpr ULONG kIopInitConfigBytes = 11028;
constexpr ULONG kIopInitStatusBytes = 20;
constexpr ULONG kIopInitActiveBytes = 20;
constexpr ULONG kIopInitDoneBytes = 16;

// The configuration message's layout.
constexpr ULONG kIopInitBlockOffset = 24;  // the SCP block, 134 words
constexpr ULONG kIopInitClientsOffset = 560;
constexpr ULONG kIopInitClientEntryBytes = 40;
constexpr ULONG kIopInitPlatformOffset = 10760;
constexpr ULONG kIopInitPlatformBytes = 264;
constexpr ULONG kIopInitProductFlagsOffset = 11024;
static_assert(kIopInitBlockOffset + 4 * kScpBlockWords == kIopInitClientsOffset);
static_assert(kIopInitClientsOffset + 255 * kIopInitClientEntryBytes == kIopInitPlatformOffset);
static_assert(kIopInitPlatformOffset + kIopInitPlatformBytes + 4 == kIopInitConfigBytes);

// Statuses that have their rows under other names.
constexpr NTSTATUS STATUS_VLX_SCP_INIT_SAME_IOP_ID = STATUS_VLX_SCP_CE_BOUND_TO_OWN_ID;   // 0xC7D40003
constexpr NTSTATUS STATUS_VLX_SCP_INIT_PROTOCOL_ERROR = STATUS_VLX_SCP_BAD_MANAGEMENT_MESSAGE;  // 0xC7EC0014

// The active-IOP decision as event 0xC7D40005 reports it.
struct ActiveIopDecision {
    ULONG summary;          // bits 0-7 the peer's role, 8-15 the side (1 initiating, 2 answering), 16-31 the active IOP
    ULONG ownState;         // the own IOP's state when deciding
    ULONG peerSavedState;   // the peer's savedOwnState (answering side: the state word of its message)
    ULONG reason;           // 1-6; 0 on the answering side
    ULONG ActiveIop() const { return summary >> 16; }
};

// Decides the active IOP from the two sides' data: an Initialized or Active own IOP (1), an
// Initialized or Active peer (2), the later time stamp (3 own, 4 peer), equal stamps by the lower
// id (5 own, 6 peer). Stamps compare as signed 64-bit values.
ActiveIopDecision IopInit_DecideActiveIop(ULONG ownId, ULONG peerId, ULONG ownState, ULONG peerSavedOwnState,
                                          ULONGLONG ownStamp, ULONGLONG peerStamp, ULONG peerRole, ULONG side);

// What the protocol did on this IOP, for the operator's and the tests' view.
struct IopInitState : platform::ImageData {
    // The protocol variables of the run under way (one run at a time).
    ULONG initiator = 0;
    ULONG peerRole = 0;
    ActiveIopDecision lastDecision{};
    // Counts.
    ULONG runs = 0;
    ULONG busyAnswers = 0;       // busy answers taken, over all runs
    ULONG protocolErrors = 0;    // protocol errors met
    ULONG completions = 0;       // runs that completed
    NTSTATUS lastFailure = 0;    // the status of the last failed run (0: none)
};

IopInitState& IopInit();

// The protocol thread's body: one run in `role` (1 initiating, 2 answering); at its end every
// packet left on the protocol's queue is released and SCP protocol flag 0x1 cleared.
void IopInit_Thread(ULONG role);

// Checks a received protocol message: its code, and that its body holds that code's size whole.
// Answers the code, or 0 for a message too short for its code (or for any code).
ULONG IopInit_MessageCode(const IopPacketDescriptor* packet);
