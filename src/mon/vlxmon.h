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
BOOLEAN VlxMon_CheckNoVlx();
PVOID VlxMon_AllocateNonPagedPoolWithTag(ULONG sizeBytes, ULONG tag, UCHAR insist);
