// The fault handler's interface to the other modules and drivers. Only its fatal reports and the
// transports' synchronous entries exist yet (fhexport.cpp); the rest of the fault handler comes
// with its own modules in this folder.
#pragma once

#include "include/version.h"
#include "platform/nt/ntdef.h"

// Fault reports of IOP drivers. Until the fault handler is built they stop the machine at once
// with the status as the bug-check code and the component, line and parameter as parameters.
[[noreturn]] void VlxFh_BugCheck(ULONG component, ULONG line, const char* sourceFile, NTSTATUS status, ULONG_PTR parameter);
[[noreturn]] void VlxFh_BugCheckSynch(ULONG component, ULONG line, const char* sourceFile, NTSTATUS status,
                                      ULONG_PTR parameter);

// A transport's records wait at interrupt level (the ZIC transport's, on the port of this adapter
// context). Seam until the fault handler's synchronous run exists: drains them through the port's
// polled SYSERR receive and writes each to the machine's debug log.
void VlxFh_FaultNotificationSynch(PVOID adapterContext);

// A transport asks that the local IOP be shut down. Seam until the fault handler's shutdown
// exists: stops the machine with the status as the bug-check code.
void VlxFh_ForceLocalIopShutdown(ULONG component, ULONG line, const char* sourceFile, const VersionStamp& version,
                                 NTSTATUS status, ULONG cause, ULONG dataLength, PVOID data, ULONG flags);
