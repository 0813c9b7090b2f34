// Fault reports of the IOP drivers. The fault handler that analyses them is built later; until
// then a report stops the machine at once, with the report's status as the bug-check code and
// the component, source line and parameter as its parameters.
#include "src/mon/fh/fh.h"

#include "platform/nt/dbg.h"
#include "platform/nt/ke.h"

void VlxFh_BugCheck(ULONG component, ULONG line, const char* sourceFile, NTSTATUS status, ULONG_PTR parameter) {
    DbgPrint("VLXMON: FH: fatal report of component %lu at %s line %lu, status 0x%08lX\n", component, sourceFile, line,
             static_cast<ULONG>(status));
    KeBugCheckEx(static_cast<ULONG>(status), component, line, parameter, 0);
}

void VlxFh_BugCheckSynch(ULONG component, ULONG line, const char* sourceFile, NTSTATUS status, ULONG_PTR parameter) {
    VlxFh_BugCheck(component, line, sourceFile, status, parameter);
}
