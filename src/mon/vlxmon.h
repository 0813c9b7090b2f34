// Exports of the IOP monitor that other IOP drivers call.
#pragma once

#include "include/version.h"
#include "platform/nt/ntdef.h"

struct IopPacketDescriptor;

// Client callbacks, in registration order.
using MonClientReceive = void (*)(UCHAR clientId, IopPacketDescriptor* packet);
using MonClientJoin = NTSTATUS (*)(UCHAR clientId, ULONG activeIopNumber);
using MonClientMerge = NTSTATUS (*)(UCHAR clientId, ULONG joiningIopId);
using MonClientIopRemoved = void (*)(UCHAR clientId, ULONG iopId);
using MonClientCeRemoved = void (*)(UCHAR clientId, ULONG ceId);
using MonClientCeActivity = void (*)(UCHAR clientId);
using MonClientCeOsStopped = void (*)(UCHAR clientId);

NTSTATUS VlxMon_RegisterClient(UCHAR clientId, MonClientReceive receive, MonClientJoin join, MonClientMerge merge,
                               MonClientIopRemoved iopRemoved, MonClientCeRemoved ceRemoved,
                               MonClientCeActivity ceActivity, MonClientCeOsStopped ceOsStopped);
// This IOP's element id: 17, 18 or 19. Works before the monitor is initialised (0 when the
// parameters cannot be read); any other value stops the machine.
ULONG VlxScp_GetIopId();
ULONG VlxMon_GetOvixType();
// The installation's system number (the Monitor key's SystemNumber value, 0 when it has none):
// the same on every IOP of one system, carried in the IOP drivers' frames. Works before the
// monitor is initialised, as VlxScp_GetIopId does.
ULONG VlxMon_GetSystemNumber();
BOOLEAN VlxMon_CheckNoVlx();
PVOID VlxMon_AllocateNonPagedPoolWithTag(ULONG sizeBytes, ULONG tag, UCHAR insist);

// ---- SCP services -----------------------------------------------------------------------------

// Boot-driver callbacks: start before the monitor boots CEs; end after it (TRUE when CE1 or CE2
// is active); notify with a status (0xC7D00008 when the CE service watch expires, 0 when the
// system-management service reports itself active); request with the CE's BIOS request packet,
// answering 0xC7D0000E when it completes the request later, else having turned it into the reply.
using VlxScpBootStartCallback = void (*)();
using VlxScpBootEndCallback = void (*)(BOOLEAN ceActive);
using VlxScpBootNotifyCallback = void (*)(NTSTATUS status);
using VlxScpBootRequestCallback = NTSTATUS (*)(IopPacketDescriptor* request);
// The DSL's callbacks, in table order: suspend tack time-out checks, resume them, stop reporting
// physical-device changes.
using VlxScpDslCallback = void (*)();

// Kind 1-4; every callback but the request callback may be null. 0, 0xC7D00011 (kind or request
// callback), 0xC7D0000F (the kind is registered already) or 0xC7E80004 (no monitor).
NTSTATUS VlxScp_RegisterBootDriver(ULONG kind, VlxScpBootStartCallback startCallback,
                                   VlxScpBootEndCallback endCallback, VlxScpBootNotifyCallback notifyCallback,
                                   VlxScpBootRequestCallback requestCallback);
// Three callbacks, copied in order. A second registration stops the IOP.
void VlxScp_RegisterDsl(const VlxScpDslCallback table[3]);
// A client's later report of its join or merge preparation: 0x47EC000C finished, 0x47EC000D
// finished with its second success, 0xC7EC000E failed (counts only while outstanding). Any other
// status, or a client that has not registered, stops the IOP; before the monitor is initialised
// the machine stops. Any thread or DPC; answers the synchronised update's result.
BOOLEAN VlxScp_UpdateClientStatus(UCHAR clientId, NTSTATUS status);
// A system shutdown has begun: the IOP shuts itself down and tells the CEs when it is active.
void VlxScp_ShutdownNotification();
// The disk provider's report of this IOP's boot device: unit 1, state 1 (not usable), 2 (usable)
// or 3 (being reset). May be called at DISPATCH_LEVEL with a spin lock held.
void VlxScp_UpdateBootDeviceStatus(ULONG unit, ULONG state);
// A boot driver hands back a BIOS request its request callback answered 0xC7D0000E for, turned
// into its reply; any level at or below DISPATCH_LEVEL. The first argument is not used.
void VlxScp_CompleteBootRequest(PVOID unused, IopPacketDescriptor* packet);
