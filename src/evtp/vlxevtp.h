// Exports of the event provider's event-buffer library that every IOP driver posts events
// through. An event is the 136-byte EventBuffer body a caller takes, fills and posts.
#pragma once

#include "platform/nt/ntdef.h"

// Get options.
constexpr ULONG EVTP_GET_NO_REFRESH = 0x08;
constexpr ULONG EVTP_GET_FRESH_RECORD = 0x10;
// Post flags.
constexpr ULONG EVTP_POST_NOT_TO_NT_LOG = 0x01;
constexpr ULONG EVTP_POST_NOT_TO_CES = 0x04;
// Data flags.
constexpr ULONG EVTP_DATA_DUMP_HANDED_OVER = 0x02;
constexpr ULONG EVTP_DATA_STRINGS_HANDED_OVER = 0x04;

// Takes an event. Before VlxEvtp's own start it hands out a record of its own (as with
// EVTP_GET_FRESH_RECORD) rather than refusing, so that events posted during start-up are kept and
// delivered once the provider runs.
NTSTATUS VlxEvtP_GetEventBuffer(ULONG options, PVOID* eventBuffer);
ULONG VlxEvtP_SetRequiredEventFields(PVOID eventBuffer, ULONG elementId, ULONG sourceNameLengthBytes,
                                     PCWSTR sourceName, ULONG componentId, ULONG eventCode, ULONG secondaryCode);
PVOID VlxEvtP_SetOptionalEventFields(PVOID eventBuffer, ULONG logicalDeviceId, ULONG physicalDeviceId);
// Posts a taken event; the event is the provider's from then on. A dump or strings that cannot be
// copied, and strings that do not hold stringCount terminated strings within their length, are
// dropped and the event goes on without them. Handed-over buffers must come from the non-paged
// pool; the provider frees them (a post refused for a null event takes nothing over).
NTSTATUS VlxEvtP_PostEventBuffer(ULONG postFlags, PVOID eventBuffer, ULONG dataFlags, ULONG dumpFieldId,
                                 ULONG dumpLengthBytes, PVOID dumpData, ULONG stringCount, ULONG stringsLengthBytes,
                                 PVOID strings);
void VlxEvtP_ReturnEventBuffer(PVOID eventBuffer);
NTSTATUS VlxEvtP_RefreshEventBufferPool();

// Parameter-block helpers. They take no length: the caller owns the memory and guarantees that
// it holds every block walked over (and the pad bytes the Set helpers write); blocks received from
// elsewhere are checked against their buffer first (SmCheckParameterArea). Block numbers count
// from 1; block 0 or a null area gives null.
struct SmParameterHeader;
PVOID VlxEvtP_GetParameterDataPointer(SmParameterHeader* first, ULONG n, SmParameterHeader** header,
                                      SmParameterHeader** next);
PVOID VlxEvtP_GetNewParameterBlock(SmParameterHeader* first, ULONG n, SmParameterHeader** header);
SmParameterHeader* VlxEvtP_SetParameterPadBytes(SmParameterHeader* first, ULONG n);
PVOID VlxEvtP_SetThisParametersPadBytes(SmParameterHeader* header);
