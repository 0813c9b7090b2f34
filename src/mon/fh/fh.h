// The fault handler's interface to the other modules and drivers. Only its fatal reports exist
// yet (fhexport.cpp); the rest of the fault handler comes with its own modules in this folder.
#pragma once

#include "platform/nt/ntdef.h"

// Fault reports of IOP drivers. Until the fault handler is built they stop the machine at once
// with the status as the bug-check code and the component, line and parameter as parameters.
[[noreturn]] void VlxFh_BugCheck(ULONG component, ULONG line, const char* sourceFile, NTSTATUS status, ULONG_PTR parameter);
[[noreturn]] void VlxFh_BugCheckSynch(ULONG component, ULONG line, const char* sourceFile, NTSTATUS status,
                                      ULONG_PTR parameter);
