// The CE boot run: the thread the SCP starts when CEs wait to be booted, the collection of the
// ready CEs, their admission, the agreement with the peer IOP, and on the leading IOP the boot
// itself: the offer, the platform module, the boot sector, the CE BIOS's requests served through
// the boot drivers until the CE's operating system reports its versions, the hand-over of the
// records to the peer, the activation of the CEs and the start-up message to the CE transport.
//
// The run is one system thread at passive level (SCP protocol flag 0x4). The activation and the
// run's end run synchronised with the transport (Iopx_RunSynchronized) and post their events from
// the reserve. The boot drivers' service routines are called from the thread; one that pends hands
// its packet back from any context through VlxScp_CompleteBootRequest.
#pragma once

#include "platform/nt/driver.h"
#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"

struct IopPacketDescriptor;

// Source file name the boot's reports carry.
#define SCP_SRC_CEBOOT "src\\mon\\ceboot"

// Reply slots of the CE request wait.
constexpr ULONG CEBOOT_SLOT_BIOS = 3;
constexpr ULONG CEBOOT_SLOT_VERSION = 4;
constexpr ULONG CEBOOT_SLOT_RELAY = 7;

// The boot's data on one IOP.
struct CeBootState : platform::ImageData {
    CeBootState();

    // The processor count of the running CEs' operating system: from the last version report on
    // the leader, from the leader's records on the follower.
    ULONG ceProcessorCount = 0;
    // Cleared when a CE's BIOS reports a boot failure; no CE is admitted again until the monitor
    // restarts.
    UCHAR bootAllowed = 1;
    // Boots in a row that each CE (CE1-CE3) failed: the boot took it in (Booting) and ended without
    // activating it. An activation clears the count; at CeBootFailureLimit the CE is Faulted. The
    // IOP that leads a boot counts and tells the follower its counts in the run's abort, so that
    // both IOPs hold the same counts whichever of them leads the next boot.
    ULONG failedBoots[3]{};
    // The CEs the boot this IOP leads has announced to the peer (Booting), until the run ends.
    ULONG announced = 0;
    ULONG bootFailureFaults = 0;  // CEs Faulted for their failed boots, for the operator's view

    // Boot requests a boot driver completes later.
    LIST_ENTRY completionHead{};
    KSPIN_LOCK completionLock = 0;
    KEVENT completionEvent{};

    // For the operator's and the tests' view.
    ULONG runs = 0;
    ULONG leads = 0;
    ULONG biosRequestsServed = 0;
    ULONG biosRequestsPended = 0;
    ULONG relays = 0;
    ULONG versionReports = 0;
    ULONG activations = 0;
    ULONG endRuns = 0;
    ULONG startCallbacks = 0;
    ULONG endCallbacks = 0;
    UCHAR lastEndCallbackArgument = 0;
    ULONG startupsSent = 0;
    ULONG lastStartupIopSet = 0;
};

CeBootState& CeBoot();

// The CE processor count, and the follower's setting of it from the leader's records.
ULONG CeBoot_ProcessorCount();
void CeBoot_SetProcessorCount(ULONG count);

// The thread's body: the run, then the end of the run's flag and the release of what its queues
// still hold.
void CeBoot_Thread();
void CeBoot_Run();
// Collects the ready CEs: the CEs that may be booted and the CEs seen ready.
void CeBoot_CollectRequests(PULONG bootable, PULONG seen);
// Whether the CE may be booted; each refusal is posted once per ready report. Also the CE scan's.
BOOLEAN CeBoot_CheckAdmission(ULONG ce);
// Leaves out the CE of a pair that is not compatible with the other; CE3 here stops the IOP.
void CeBoot_PrepareDualBoot(PULONG bootable);
// The leader's boot of the CEs of the mask.
void CeBoot_Lead(ULONG mask);

// Steps of the leader's boot; each answers whether a CE is left (false: the boot has ended).
BOOLEAN CeBoot_ReadBootSector(PULONG mask);
BOOLEAN CeBoot_SendTimeOfDay(PULONG mask);
IopPacketDescriptor* CeBoot_WaitCeRequest(PULONG mask, ULONGLONG* keepaliveTime);
BOOLEAN CeBoot_ServeBiosRequest(PULONG mask, IopPacketDescriptor* request);
IopPacketDescriptor* CeBoot_WaitBiosCompletion();
BOOLEAN CeBoot_RelayToTransport(PULONG mask, IopPacketDescriptor* packet);
BOOLEAN CeBoot_CheckOwnCredits(PULONG mask, ULONG* creditBlock);
BOOLEAN CeBoot_SendStartup(PULONG mask, const ULONG* ownBlock, const ULONG* peerBlock);

// The activation and the run's end; each runs synchronised with the transport (a
// KSYNCHRONIZE_ROUTINE's context). The activation answers whether a CE was activated, and leaves
// in the mask the CEs that were.
struct CeBootActivation {
    PULONG mask;
    BOOLEAN fromPeer;
};
BOOLEAN CeBoot_Activate(PVOID context);  // CeBootActivation*

// The failed boots of the CEs the leader's boot announced, at the run's abort: each of them that
// is not Active counts one more failed boot. Answers the CEs that reached CeBootFailureLimit (to
// be Faulted once the run has ended) and the counts packed one byte per CE (CE1 in bits 0-7), as
// the run's BootSyncAbort carries them to the follower. Clears the announced mask.
void CeBoot_CountFailedBoots(PULONG faultMask, PULONG packedCounts);
// The follower's side: takes the leader's packed counts.
void CeBoot_TakeFailedBoots(ULONG packedCounts);
// Marks each CE of the mask Faulted (a CE whose boots keep failing stays out of service; its twin
// is booted instead). Runs synchronised with the transport.
void CeBoot_FaultFailedCes(ULONG faultMask);
struct CeBootEnd {
    UCHAR flag;
    ULONG mask;
};
BOOLEAN CeBoot_EndRun(PVOID context);  // CeBootEnd*
