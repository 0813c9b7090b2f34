// LCX, the monitor's loopback transport: the path of a packet whose destination is this IOP.
#pragma once

#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"
#include "src/mon/iopx/iopx.h"

// The path state LCX reports for its one node.
constexpr ULONG LCX_PATH_STATE = PATH_STATE_ACTIVE;
constexpr KPRIORITY LCX_THREAD_PRIORITY = 24;

struct LcxState : platform::ImageData {
    // Packets sent to LCX, oldest first, linked through their list links; the event is set while
    // the queue may hold any.
    LIST_ENTRY queue{};
    KSPIN_LOCK lock = 0;
    KEVENT event{};
    bool threadStarted = false;
    ULONG iopId = 0;
    // The record LCX registers; its address is the adapter context of LCX's port.
    TransportRegistration registration{};
};

LcxState& Lcx();

NTSTATUS Lcx_SendPacket(PVOID adapterContext, IopPacketDescriptor* packet);
void Lcx_GetPathStates(PVOID adapterContext, PathStatePair* pairs);
NTSTATUS Lcx_PathControl(PVOID adapterContext, ULONG node, ULONG command);
