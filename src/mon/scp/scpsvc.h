// The SCP's services to other IOP drivers: the boot-driver table, the DSL callbacks, shutdown
// notification, boot-device status, and the monitor's own boot driver (the configuration-tree
// service a booting CE asks for).
//
// Levels: the registrations run at passive level during the drivers' start; the boot-device
// report may come at DISPATCH_LEVEL with the caller's spin lock held, so everything in it that
// may wait (the CE removals) is handed to a worker; the shutdown notification runs in the
// caller's shutdown thread.
#pragma once

#include "platform/nt/driver.h"
#include "platform/nt/ex.h"
#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"
#include "src/mon/vlxmon.h"

struct IopPacketDescriptor;

// Source file name the services' fatal reports carry.
#define SCP_SRC_SVC "src\\mon\\scpsvc"

// Boot-driver kinds: 1 disk (INT 13h), 2 keyboard (INT 16h), 3 unused, 4 the monitor (INT 99h).
constexpr ULONG SCP_BOOT_DRIVER_DISK = 1;
constexpr ULONG SCP_BOOT_DRIVER_KEYBOARD = 2;
constexpr ULONG SCP_BOOT_DRIVER_MONITOR = 4;
constexpr ULONG kScpBootDriverKinds = 5;  // records 0-4; record 0 is never used

// BIOS service types (the request's body word 2).
constexpr ULONG SCP_BIOS_DISK = 0x13;
constexpr ULONG SCP_BIOS_KEYBOARD = 0x16;
constexpr ULONG SCP_BIOS_CONFIGURATION = 0x99;

// The CE's BIOS request and its reply (codes 34 and 35): eleven u32 words, then the reply's data.
constexpr ULONG SCP_CODE_BIOS_REQUEST = 34;
constexpr ULONG SCP_CODE_BIOS_REPLY = 35;
constexpr ULONG kScpBiosBodyBytes = 44;
constexpr ULONG SCP_BIOS_WORD_TYPE = 2;
constexpr ULONG SCP_BIOS_WORD_AX = 4;
constexpr ULONG SCP_BIOS_WORD_CX = 6;  // the configuration service's size
constexpr ULONG SCP_BIOS_WORD_STATUS = 8;  // the configuration service's failure status (0 on success)
// AX bits 8-31 of a configuration size query.
constexpr ULONG SCP_BIOS_CONFIGURATION_SIZE_QUERY = 1;

// One record of the boot-driver table. The request callback is written last, with release
// order, so a record whose request callback is set is complete.
struct ScpBootDriver {
    ULONG kind;
    VlxScpBootStartCallback start;
    VlxScpBootEndCallback end;
    VlxScpBootNotifyCallback notify;
    VlxScpBootRequestCallback request;
};

// A removal as the system-management element control carries it out (vsm/vsmelem.cpp).
struct MonVsmCeRemoval {
    ULONG ce;
    UCHAR force;
    UCHAR disable;
};
struct MonVsmIopRemoval {
    ULONG iop;
    UCHAR force;
    UCHAR disable;
    ULONG removalMode;  // 0 removal only, 1 remove and shut the IOP down
};

// The services' data on one IOP.
struct ScpServiceState : platform::ImageData {
    ScpServiceState();

    // Guards the boot-driver table's registration, the DSL words and the pending CE removals.
    KSPIN_LOCK lock = 0;

    ScpBootDriver bootDrivers[kScpBootDriverKinds]{};

    VlxScpDslCallback dslCallbacks[3]{};
    UCHAR dslRegistered = 0;
    KDPC dslNotificationDpc{};

    // CE removals after a lost boot device, carried out by a worker at passive level.
    WORK_QUEUE_ITEM ceRemovalItem{};
    bool ceRemovalQueued = false;
    ULONG pendingCeRemovalMask = 0;  // bit 0 CE1, bit 1 CE2, bit 2 CE3
    ULONG ceRemovalRuns = 0;
};

ScpServiceState& ScpSvc();

// Registers the monitor's own boot driver (kind 4); run by the SCP's start.
NTSTATUS Scp_RegisterOwnBootDriver();

// The registered record of a boot-driver kind (1-4), or null when the kind has no registrant.
const ScpBootDriver* Scp_GetBootDriver(ULONG kind);

// Calls DSL callback 1, 2 or 3 when the DSL has registered; nothing otherwise.
void Scp_CallDslCallback(ULONG number);

// Queues the DSL-notification DPC, which calls DSL callback 2. Any level at or below DISPATCH_LEVEL.
void Scp_QueueDslNotification();

// The monitor's boot driver's request callback: turns a BIOS request of type 153 into the reply
// that carries ConfigurationArcTree (or its size). Answers 0: the packet is the reply.
NTSTATUS Scp_ConfigurationRequest(IopPacketDescriptor* packet);

// ---- The system-management element removal (vsm/vsmelem.cpp) ------------------------------------

// The removal of a CE or an IOP as an operator's request carries it out: through a frozen
// removal when the CEs run, else through the peer. At passive level; the caller holds the
// element-operation fast mutex (scp/scp.h). Answers 0 or the status an operator's reply carries.
NTSTATUS MonVsm_RemoveCe(const MonVsmCeRemoval& removal);
NTSTATUS MonVsm_RemoveIop(const MonVsmIopRemoval& removal);
