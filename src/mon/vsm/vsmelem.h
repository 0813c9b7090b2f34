// The monitor's control of the system's elements and of the CE operating system, as the operator's
// system-management requests and the SCP ask for it: the element list, removing, disabling and
// enabling CEs, IOPs, tuples and links, the CE transport's counters, the CEs' service reports,
// and the shutdowns of the CE operating system and of the whole system.
//
// The element-operation fast mutex (scp/scp.h) keeps an operator's removal, a tuple request, the
// shutdown worker's removals and the IOP merge from overlapping. The removal operations
// (MonVsm_RemoveCe, MonVsm_RemoveIop, MonVsm_RemoveTuple) do not take it themselves: a fast mutex
// is not recursive. Their callers hold it: the request handlers, the shutdown worker and the CE
// O/S shutdown thread around each removal.
#pragma once

#include <cstdint>

#include "include/sm_request.h"
#include "platform/nt/driver.h"
#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/scp/scpsvc.h"

// One 172-byte row of the element list (structure 180038).
constexpr ULONG kVsmElementRowBytes = 172;
constexpr ULONG VSM_STRUCTURE_ELEMENT_ROW = 180038;

// Shutdown-worker kinds.
constexpr ULONG VSM_SHUTDOWN_SYSTEM = 1;
constexpr ULONG VSM_SHUTDOWN_CE_OS = 2;
constexpr ULONG VSM_SHUTDOWN_TUPLE = 3;

// The shutdown worker's record: the kind, the flag bytes (CE1 disable, CE2 disable, IOP1 disable,
// IOP2 disable), each tuple's IOP shutdown mode, force.
struct VsmShutdownRecord {
    ULONG kind = 0;
    UCHAR ceDisable[2]{};
    UCHAR iopDisable[2]{};
    ULONG iopShutdownMode[2]{};
    UCHAR force = 0;
};

// Element control's and CE O/S control's state on one IOP.
struct VsmElementState : platform::ImageData {
    // The management request each removal through the peer waits for (0: none), and what it
    // ended with. A completion that is not the awaited request's is only freed.
    ULONG awaitedRemoval[2]{};  // 0 CE, 1 IOP
    NTSTATUS removalStatus[2]{};

    // The counter read's answer queue (filled by the SCP's CE queues), under the SCP spin lock.
    ULONG counterReads = 0;

    // The shutdown worker, under the SCP spin lock.
    bool shutdownWorkerRunning = false;
    VsmShutdownRecord shutdownRecord{};

    // For the operator's and the tests' view: the removals asked for, and the last of each.
    ULONG ceRemovals = 0;
    MonVsmCeRemoval lastCeRemoval{};
    KIRQL lastCeRemovalIrql = 0;
    ULONG iopRemovals = 0;
    MonVsmIopRemoval lastIopRemoval{};
    ULONG frozenRemovals = 0;
    ULONG peerRemovals = 0;
    ULONG ceOsShutdownThreads = 0;
    ULONG serviceWatches = 0;
};

VsmElementState& VsmElement();

// ---- Element information and control ---------------------------------------------------------------

void Vsm_ElementInformation(IopPacketDescriptor* packet, const SmRequestHeader& header);
// 102 and 181001.
void MonVsm_RemoveElement(IopPacketDescriptor* packet, const SmRequestHeader& header);
// 103.
void MonVsm_EnableElement(IopPacketDescriptor* packet, const SmRequestHeader& header);

// MonVsm_RemoveCe and MonVsm_RemoveIop are declared in scp/scpsvc.h, where the SCP calls them.
// A tuple (0x2001-0x2003) with the request's action bits (Disable, Shutdown) and force.
NTSTATUS MonVsm_RemoveTuple(ULONG tuple, ULONG action, UCHAR force);

// Starts the shutdown worker with a copy of the record: 0, or 0xC7D0000F (event 0x87D40076) when
// one runs already.
NTSTATUS MonVsm_StartShutdownWorker(const VsmShutdownRecord& record);

// ---- CE operating-system control and shutdown (vsmceos.cpp) ------------------------------------------

void Vsm_CeOsControl(IopPacketDescriptor* packet, const SmRequestHeader& header);   // 188000-188499
void Vsm_CexCounters(IopPacketDescriptor* packet, const SmRequestHeader& header);   // 181044
void Vsm_ResetCesWithBreakpoint(IopPacketDescriptor* packet, const SmRequestHeader& header);  // 181032
void Vsm_MemorySweep(IopPacketDescriptor* packet, const SmRequestHeader& header);    // 181031
void Vsm_ServiceActive(IopPacketDescriptor* packet, const SmRequestHeader& header);  // 181026
void Vsm_Shutdown(IopPacketDescriptor* packet, const SmRequestHeader& header);       // 181029, 181030, 181040

// The element rows of an interconnect type: the rows' element ids in reply order; 0 rows for a
// type the list does not know. Filled from the element-state table as it stands.
ULONG Vsm_BuildElementRows(ULONG ovixType, std::uint8_t* out, ULONG capacityRows);
