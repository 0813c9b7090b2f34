// The monitor's state on one IOP and the routines its modules share.
//
// Lock order of the monitor, outermost first. Code holding one of these takes only those below
// it, so that no two processors can each hold what the other waits for:
//   1. the SCP's element-operation fast mutex (passive level; scp/scp.h);
//   2. the SCP spin lock (dispatch level; scp/scp.h);
//   3. the IOPX registration lock (dispatch level; iopx/iopxroute.cpp);
//   4. the fault handler's spin lock (fh/fh.h): a queued report takes it, then synchronises (5)
//      and holds every other processor at IRQL 27. Nothing under it takes 1-3 or 6, so a report
//      may be queued holding 1-3, never holding a queue lock or synchronised;
//   5. synchronisation with the transports' interrupt (Iopx_RunSynchronized: the target
//      interrupt's lock at its IRQL, or the fallback lock at dispatch level);
//   6. the queue locks: the SCP message queues and the CE DPC list (scp/scpmsg.cpp), the
//      management service's lock (scp/scpmgmnt.cpp), the services' lock (scp/scpsvc.cpp), the
//      IOPX caches (iopx/iopxpool.cpp), LCX's queue (iopx/lcx.cpp), the datagram registration
//      lock (iopx/iopxdg.cpp) and the reserve pools' lock (mon/monpool.cpp).
// A queue lock is held only to link or unlink and nothing is taken under it. No queue lock is
// taken while synchronised: a lock that code synchronised with an interrupt takes must never be
// held where that interrupt can arrive, or the interrupt's service spins on the synchronisation
// that waits for the lock. For the same reason the SCP spin lock is taken before synchronising,
// never inside it.
#pragma once

#include <cstdint>

#include "include/version.h"
#include "platform/nt/driver.h"
#include "platform/nt/ex.h"
#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"
#include "src/mon/fh/fh.h"
#include "src/mon/vlxmon.h"

// Source file names the monitor's fatal reports carry.
#define MON_SRC_MON "src\\mon\\mon"

// The 36-byte event request every monitor module builds.
struct MonitorEventRecord {
    ULONG eventCode;
    ULONG reserved;
    ULONG flags;
    ULONG value1;
    ULONG value2;
    ULONG data[4];
};
static_assert(sizeof(MonitorEventRecord) == 36);

// MonitorEventRecord flags.
constexpr ULONG MON_EVENT_NOT_TO_CES = 0x0001;
constexpr ULONG MON_EVENT_NOT_TO_NT_LOG = 0x0002;
constexpr ULONG MON_EVENT_DECIMAL_VALUE1 = 0x0004;  // bits 2-5: value 1, value 2, data 3, data 4
constexpr ULONG MON_EVENT_HEX_VALUE1 = 0x0040;      // bits 6-9: the same, hexadecimal
constexpr ULONG MON_EVENT_DUMP_DATA1 = 0x0400;      // bits 10-13: data words 1-4 as dump
constexpr ULONG MON_EVENT_FRESH_BUFFER = 0x4000;

constexpr int kMonClientCount = 255;
constexpr UCHAR kMonNoClient = 255;
constexpr int kMonElementCount = 18;
constexpr int kMonRevisionCount = 61;
constexpr int kMonReservePools = 4;

enum MonClientRegistration : ULONG {
    MON_CLIENT_NOT_REGISTERED = 1,
    MON_CLIENT_REGISTERED = 2,
    MON_CLIENT_REGISTERED_CE_ACTIVE = 3,
    MON_CLIENT_JOIN_MERGE = 4,
};

// Element states of an IOP (17-19). Out of service: Faulted to Shutdown.
constexpr ULONG IOP_STATE_FAULTED = 1;
constexpr ULONG IOP_STATE_DISABLED = 2;
constexpr ULONG IOP_STATE_OFFLINE = 3;
constexpr ULONG IOP_STATE_SHUTDOWN = 4;
constexpr ULONG IOP_STATE_READY = 5;
constexpr ULONG IOP_STATE_INITIALIZING = 6;
constexpr ULONG IOP_STATE_INITIALIZED = 7;
constexpr ULONG IOP_STATE_JOINING = 8;
constexpr ULONG IOP_STATE_ACTIVE = 9;
// Element states of a CE (1-3).
constexpr ULONG CE_STATE_FAULTED = 1;
constexpr ULONG CE_STATE_DISABLED = 2;
constexpr ULONG CE_STATE_OFFLINE = 3;
constexpr ULONG CE_STATE_READY = 4;
constexpr ULONG CE_STATE_INITIALIZING = 5;
constexpr ULONG CE_STATE_INITIALIZED = 6;
constexpr ULONG CE_STATE_SYNC_SLAVE = 7;
constexpr ULONG CE_STATE_BOOTING = 8;
constexpr ULONG CE_STATE_ACTIVE = 9;
constexpr ULONG CE_STATE_SYNC_MASTER = 10;
// An IOP or a CE is active at 9 and above (a CE in Sync-Master counts as active).
constexpr ULONG ELEMENT_STATE_ACTIVE = 9;

// Interconnect types (the OvixType parameter).
constexpr ULONG OVIX_ONE_CE_ONE_IOP = 0;
constexpr ULONG OVIX_ONE_CE_TWO_IOPS = 1;
constexpr ULONG OVIX_TWO_CES_TWO_IOPS = 2;
constexpr ULONG OVIX_THREE_OF_EACH = 3;
constexpr ULONG OVIX_TWO_CES_ONE_IOP = 18;

struct ElementStateEntry {
    ULONG elementId;
    ULONG state;
    ULONGLONG tickCount;
};

struct MonitorClientEntry {
    UCHAR clientId;
    UCHAR required;
    ULONG registrationState;
    ULONG clientStatus;
    MonClientReceive receive;
    MonClientJoin join;
    MonClientMerge merge;
    MonClientIopRemoved iopRemoved;
    MonClientCeRemoved ceRemoved;
    MonClientCeActivity ceActivity;
    MonClientCeOsStopped ceOsStopped;
};

struct ReservePool {
    ULONG blockSize;
    ULONG limit;
    ULONG count;
    ULONG lowWater;
    ULONG taken;
    ULONG misses;
    SINGLE_LIST_ENTRY head;
};

// Variables of the Monitor parameter table.
struct MonitorParameters {
    ULONG OvixType;
    ULONG IopId;
    ULONG ValidateRegistration;
    ULONG DisableRealTimeThreads;
    ULONG ProductFlags;
    ULONG CeInstallPending;
    ULONG SystemNumber;
    ULONG BufferSize[kMonReservePools];   // Tiny, Small, Medium, Large
    ULONG BufferLimit[kMonReservePools];
    ULONG DbgPrintMask[21];
    ULONG FistPoints[11];
    ULONG FistType[11];
};

// Variables of the Iopx parameter table.
struct IopxParameters {
    ULONG MinimumPDQueueSize;
    ULONG MaximumPDQueueSizeFactor;
    ULONG MinimumDBQueueSize[9];
    ULONG MaximumDBQueueSizeFactor[9];
    ULONG HalpGenericCall;
};

// Everything the monitor keeps on one IOP: the data of its image, which exists from the first
// call into it and outlives a failed start.
struct MonState : platform::ImageData {
    volatile UCHAR initialized = 0;
    volatile LONG initGuard = 0;
    // Set once the management service runs; until then events go straight to the event provider.
    bool managementRunning = false;
    // Set while the Monitor table is read: an event posted from a store routine asks for the IOP id,
    // which must then be the value read so far rather than a second read of the table.
    bool readingParameters = false;

    MonitorParameters params{};
    IopxParameters iopx{};
    ULONG requiredClientCount = 0;

    ComponentVersionRecord ownRecord{};
    ElementStateEntry elements[kMonElementCount]{};
    MonitorClientEntry clients[kMonClientCount]{};
    ComponentVersionRecord revisions[kMonRevisionCount]{};

    // NOVLX test, computed once.
    bool noVlxKnown = false;
    bool noVlx = false;

    // Reserve pools.
    ReservePool pools[kMonReservePools]{};
    KSPIN_LOCK reserveLock = 0;
    KEVENT refillEvent{};
    bool refillThreadStarted = false;
};

MonState& Mon();

BOOLEAN Mon_Initialize();
NTSTATUS Mon_ReadParameters();
NTSTATUS Iopx_ReadParameters();
NTSTATUS Mon_PostEvent(ULONG eventCode, ULONG stringCount, ULONG value1, ULONG value2, ULONG dataCount, ULONG data1,
                       ULONG data2, ULONG data3, ULONG data4);
// Posts a built event record directly through the event provider.
NTSTATUS Mon_PostEventRecord(const MonitorEventRecord& record);
// Queues an event through the management path; a failed submission is fatal for the caller.
NTSTATUS Mon_QueueEvent(const MonitorEventRecord& record);

// Tables.
void Mon_BuildTables();
BOOLEAN Mon_CheckRequiredClients(UCHAR report);
ULONGLONG Mon_GetElementState(ULONG elementId, UCHAR synchronised);
// The state word alone (the low half of Mon_GetElementState's answer); the Synch form is for
// callers synchronised with the transport.
inline ULONG Mon_StateOf(ULONG elementId) { return static_cast<ULONG>(Mon_GetElementState(elementId, 0)); }
inline ULONG Mon_StateOfSynch(ULONG elementId) { return static_cast<ULONG>(Mon_GetElementState(elementId, 1)); }
ULONG Mon_SetElementState(ULONG elementId, ULONG state);
BOOLEAN Mon_StoreComponentRevision(const ComponentVersionRecord& record);
const ComponentVersionRecord* Mon_FindComponentRevision(ULONG componentId, ULONG elementId);
// ClientList store routine: marks the listed clients required.
NTSTATUS Mon_StoreClientList(const UCHAR* list, ULONG lengthBytes);

// Reserve pools.
BOOLEAN Mon_InitReservePools();
PVOID Mon_TakeReserveBlock(ULONG sizeBytes);

// The start-up steps are the modules' own: FhInitialize, Dsp_Initialize, Iopx_Start,
// Scp_Initialize and, after the initialised flag, Lcx_Initialize.

// The monitor's driver: its entry only runs the start-up.
class VlxMon : public platform::Driver {
public:
    NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, PUNICODE_STRING registryPath) override;
    // The object the monitor's own error-log entries are written under.
    DRIVER_OBJECT* driverObject() const { return driverObject_; }

private:
    DRIVER_OBJECT* driverObject_ = nullptr;
};
