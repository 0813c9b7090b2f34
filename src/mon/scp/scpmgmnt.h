// The management service: the monitor's one road for work that must not be done where it is
// decided. Code anywhere in the monitor fills a ManagementRequest and submits it, often while
// synchronised with the transports' interrupt; the management thread (priority 21) carries it
// out at passive level: posting an event, writing a registry DWORD, or telling the peer IOP of a
// change both IOPs must apply (codes 28-34), which the peer carries out and acknowledges (35).
//
// Levels:
// - ScpMgmt_AllocateRequest: at or below DISPATCH_LEVEL; only at passive level does it wait for
//   pool, above it falls back to the monitor's reserve at once.
// - ScpMgmt_SubmitRequest: any level at or below DISPATCH_LEVEL, caller not synchronised.
// - ScpMgmt_SubmitReservedRequest, ScpMgmt_TakeReservedRequest: caller synchronised with the
//   transports (Iopx_RunSynchronized, or a transport's synchronised context).
// - Completion callbacks run in the management thread at passive level and own the request.
#pragma once

#include <cstddef>

#include "platform/nt/driver.h"
#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/mon/mon.h"
#include "src/mon/scp/scp.h"

// Source file name the management service's fatal reports carry.
#define SCP_SRC_MGMNT "src\\mon\\scpmgmnt"

// Request types.
constexpr ULONG MGMT_REMOVE_IOP = 1;
constexpr ULONG MGMT_REMOVE_CE = 2;
constexpr ULONG MGMT_CSI_LINK_REPORT = 3;
constexpr ULONG MGMT_EVENT = 4;
constexpr ULONG MGMT_REGISTRY_WRITE = 5;
constexpr ULONG MGMT_ENABLE_ELEMENT = 6;
constexpr ULONG MGMT_BOOT_DEVICE_STATE = 7;
constexpr ULONG MGMT_TIME_OF_DAY = 8;
constexpr ULONG MGMT_SETTING_MIRROR = 9;

// Request states.
constexpr ULONG MGMT_STATE_QUEUED = 1;
constexpr ULONG MGMT_STATE_TAKEN = 2;  // also: sent to the peer, awaiting its acknowledgement
constexpr ULONG MGMT_STATE_COMPLETED = 4;

// Management control message codes (kind 4, client 25 to client 25).
constexpr ULONG MGMT_CODE_CSI_LINK_REPORT = 28;
constexpr ULONG MGMT_CODE_REMOVE_CE = 29;
constexpr ULONG MGMT_CODE_REMOVE_IOP = 30;
constexpr ULONG MGMT_CODE_ENABLE_ELEMENT = 31;
constexpr ULONG MGMT_CODE_BOOT_DEVICE_STATE = 32;
constexpr ULONG MGMT_CODE_TIME_OF_DAY = 33;
constexpr ULONG MGMT_CODE_SETTING_MIRROR = 34;
constexpr ULONG MGMT_CODE_ACKNOWLEDGEMENT = 35;

// Body sizes of the management messages, in bytes.
constexpr ULONG kMgmtBodyCsiLinkReport = 36;
constexpr ULONG kMgmtBodyRemoveCe = 25;
constexpr ULONG kMgmtBodyRemoveIop = 26;
constexpr ULONG kMgmtBodyEnableElement = 16;
constexpr ULONG kMgmtBodyBootDeviceState = 20;
constexpr ULONG kMgmtBodyTimeOfDay = 28;
constexpr ULONG kMgmtBodySettingMirror = 25;
constexpr ULONG kMgmtBodyAcknowledgement = 16;

// Reserve lists: types 3, 4, 5 and 6, each kept at this many preallocated requests.
constexpr ULONG kMgmtReserveDepth = 12;
constexpr int kMgmtReserveLists = 4;

// Setting indexes a type-9 request and a code-34 message carry.
constexpr ULONG MGMT_SETTING_CE1_AUTO_BOOT = 0;
constexpr ULONG MGMT_SETTING_CE2_AUTO_BOOT = 1;
constexpr ULONG MGMT_SETTING_CE1_AUTO_SYNCH = 2;
constexpr ULONG MGMT_SETTING_CE2_AUTO_SYNCH = 3;
constexpr ULONG MGMT_SETTING_ILS_OVERRIDE = 4;

struct ManagementRequest;
using ScpMgmtCompletion = void (*)(ManagementRequest* request);

// One block of pool (tag "Mon_"): this header, then the type's data. Pointers take their natural
// size, so the header is larger than its 40-byte 32-bit form.
struct ManagementRequest {
    LIST_ENTRY listLinks;          // whichever queue holds the request
    ULONG requestId;               // high 16 bits a sequence (1-65535), low 16 bits the own IOP id
    ULONG type;                    // MGMT_* type
    PVOID data;                    // the data area that follows the header
    ULONG state;                   // MGMT_STATE_*
    ULONGLONG ackDeadline;         // tick count
    ScpMgmtCompletion completion;  // may be null: the request is then freed when it completes
    NTSTATUS completionStatus;
};

// ---- Data of each type ------------------------------------------------------------------------

struct MgmtRemoveIopData {
    ULONG iopId;        // 17-21
    ULONG removalMode;  // 0 removal only, 1 with a shutdown, 2 with a shutdown without restart
    UCHAR disable;
};
static_assert(sizeof(MgmtRemoveIopData) == 12);

struct MgmtRemoveCeData {
    ULONG ceId;  // 1-5
    ULONG reason;
    UCHAR disable;
};
static_assert(sizeof(MgmtRemoveCeData) == 12);

// Type 3 carries a CsiLinkReport (iopx.h).
static_assert(sizeof(CsiLinkReport) == 24);
// Type 4 carries a MonitorEventRecord (mon.h).

constexpr int kMgmtRegistryNameChars = 60;  // terminator included
struct MgmtRegistryWriteData {
    WCHAR keyPath[kMgmtRegistryNameChars];  // relative to SYSTEM\CurrentControlSet\Control
    WCHAR valueName[kMgmtRegistryNameChars];
    ULONG value;
};
static_assert(sizeof(MgmtRegistryWriteData) == 244);

struct MgmtEnableElementData {
    ULONG elementId;
};
static_assert(sizeof(MgmtEnableElementData) == 4);

struct MgmtBootDeviceData {
    ULONG iopId;            // the reporter
    ULONG bootDeviceState;  // 1-3
};
static_assert(sizeof(MgmtBootDeviceData) == 8);

struct MgmtTimeOfDayData {
    ULONGLONG systemTime;  // at submission; the message carries the time at sending
};
static_assert(sizeof(MgmtTimeOfDayData) == 8);

struct MgmtSettingMirrorData {
    ULONG settingIndex;  // MGMT_SETTING_*
    UCHAR value;
};
static_assert(sizeof(MgmtSettingMirrorData) == 8);

// Data size of each type (index 1-9); 0 for no type.
constexpr ULONG MgmtDataSize(ULONG type) {
    constexpr ULONG kSizes[10] = {0, 12, 12, 24, 36, 244, 4, 8, 8, 8};
    return type < 10 ? kSizes[type] : 0;
}

// ---- State ------------------------------------------------------------------------------------

struct MgmtState : platform::ImageData {
    bool initialized = false;
    bool threadRunning = false;
    ULONG ownIopId = 0;

    // Guards the sequence counter and the pending list.
    KSPIN_LOCK lock = 0;
    USHORT sequence = 1;
    LIST_ENTRY pending{};  // sent to the peer, awaiting acknowledgement, in sending order

    // Touched only while synchronised with the transports.
    LIST_ENTRY submitQueue{};
    LIST_ENTRY reserve[kMgmtReserveLists]{};  // types 3, 4, 5, 6
    ULONG reserveCount[kMgmtReserveLists]{};

    KEVENT ackSentEvent{};  // notification: the acknowledgement of a code 30 left this IOP
    KDPC timeSampleDpc{};

    // Counters for the operator and the tests.
    ULONG requestsCarriedOut = 0;
    ULONG messagesHandled = 0;
    ULONG messagesRejected = 0;
    ULONG lastRejectParameter = 0;
    ULONG acknowledgementsSent = 0;
    ULONG lateAcknowledgements = 0;
    ULONG eventsSkipped = 0;  // reserve list empty at raised level
    bool lastIopRemovalAfterAckSent = false;  // the code-30 acknowledgement had left before the removal
};

MgmtState& Mgmt();

// ---- Interfaces -------------------------------------------------------------------------------

// Called once by the SCP's start-up: lock, queues, reserve lists (filled), the time-sample DPC
// bound to processor 0, the management thread. A thread that cannot be created stops the IOP.
void ScpMgmt_Initialize();

// A zeroed request of `type` with `dataSize` bytes of data, a new id, the callback and the data
// pointer set. At or below DISPATCH_LEVEL (waits for pool only at passive level); no memory stops
// the IOP.
ManagementRequest* ScpMgmt_AllocateRequest(ULONG type, ULONG dataSize, ScpMgmtCompletion completion);

// Checks the request (own IOP id in the low half, a non-zero sequence, a type 1-9) and queues it
// for the thread: 0, or STATUS_VLX_INVALID_ARGUMENT. SubmitRequest synchronises itself;
// SubmitReservedRequest is for callers already synchronised with the transports.
NTSTATUS ScpMgmt_SubmitRequest(ManagementRequest* request);
NTSTATUS ScpMgmt_SubmitReservedRequest(ManagementRequest* request);

// The first request of the reserve list of type 3, 4, 5 or 6, unlinked; null when the list is
// empty or the type has none. The caller is synchronised with the transports.
ManagementRequest* ScpMgmt_TakeReservedRequest(ULONG type);

// Ends a request: without a callback it is freed; otherwise state 4, the status, and the callback,
// which owns the request from then on.
void ScpMgmt_CompleteRequest(ManagementRequest* request, NTSTATUS status);

// ScpMgmt_QueueEvent, which other modules call, is declared in scp.h; this is its form for a
// caller already synchronised with the transports.
NTSTATUS ScpMgmt_QueueEventSynch(const MonitorEventRecord& record);

// A DWORD registry write as a reserved type-5 request, for a caller synchronised with the
// transports; skipped when no reserved request is free. Answers the submission's status.
NTSTATUS ScpMgmt_WriteRegistryDwordSynch(PCWSTR keyPath, PCWSTR valueName, ULONG value);
// ScpMgmt_SubmitCsiLinkReportSynch is declared in scp.h (IOPX calls it).

// ---- Element control (vsm/vsmelem.cpp, vsm/vsmceos.cpp) -------------------------------------------

// Run synchronised with the transports. Without `alsoPeer`: enables the element on this IOP (an
// element that may be enabled becomes Offline, its state persisted, its event posted); answers
// whether it was enabled. With it: submits a reserved type-6 request, which enables the element
// here and then on the peer; answers whether one was free.
BOOLEAN Mon_EnableElement(ULONG elementId, BOOLEAN alsoPeer);
// Starts the CE operating-system shutdown thread, which removes the CEs of the mask.
void Mon_StartCeOsShutdown(ULONG ceMask);
