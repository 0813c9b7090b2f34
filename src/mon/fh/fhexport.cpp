// Fault reports of the IOP drivers. The fault handler that analyses them is built later; until
// then a report stops the machine at once, with the report's status as the bug-check code and
// the component, source line and parameter as its parameters.
#include "src/mon/fh/fh.h"

#include <cstring>

#include "include/zicx_service.h"
#include "platform/nt/dbg.h"
#include "platform/nt/ke.h"
#include "src/mon/iopx/iopx.h"

void VlxFh_BugCheck(ULONG component, ULONG line, const char* sourceFile, NTSTATUS status, ULONG_PTR parameter) {
    DbgPrint("VLXMON: FH: fatal report of component %lu at %s line %lu, status 0x%08lX\n", component, sourceFile, line,
             static_cast<ULONG>(status));
    KeBugCheckEx(static_cast<ULONG>(status), component, line, parameter, 0);
}

void VlxFh_BugCheckSynch(ULONG component, ULONG line, const char* sourceFile, NTSTATUS status, ULONG_PTR parameter) {
    VlxFh_BugCheck(component, line, sourceFile, status, parameter);
}

namespace {

// The most records one notification takes: more than a transport can have queued at once.
constexpr int kMostRecordsPerRun = 256;

void LogRecord(const char* road, ULONG kind, ULONG source, const UCHAR* body, ULONG length) {
    ULONG words[4] = {0, 0, 0, 0};
    std::memcpy(words, body, length < sizeof words ? length : sizeof words);
    DbgPrint("VLXMON: FH: %s SYSERR record kind %lu from %lu: %08lX %08lX %08lX %08lX\n", road, kind, source, words[0],
             words[1], words[2], words[3]);
}

}  // namespace

void VlxFh_FaultNotificationSynch(PVOID adapterContext) {
    const TransportPortInfo* port = Iopx_FindPort(adapterContext, nullptr);
    if (port == nullptr || port->portKind != TRANSPORT_KIND_ZIC || port->serviceTable == nullptr) return;
    const auto* table = static_cast<const ZicxServiceTable*>(port->serviceTable);
    if (table->PolledSyserrReceive == nullptr) return;
    UCHAR body[1024];
    for (int i = 0; i < kMostRecordsPerRun; ++i) {
        ULONG length = 0, source = 0, kind = 0;
        if (table->PolledSyserrReceive(adapterContext, body, sizeof body, &length, &source, &kind) != STATUS_SUCCESS) break;
        LogRecord("interrupt-level", kind, source, body, length);
    }
}

void VlxFh_ForceLocalIopShutdown(ULONG component, ULONG line, const char* sourceFile, const VersionStamp&, NTSTATUS status,
                                 ULONG cause, ULONG, PVOID, ULONG) {
    DbgPrint("VLXMON: FH: component %lu asks for the IOP's shutdown at %s line %lu, cause 0x%08lX\n", component,
             sourceFile, line, cause);
    KeBugCheckEx(static_cast<ULONG>(status), component, line, cause, 0);
}

void Fh_DrainDispatchSyserrSeam(const TransportPortInfo& port, PVOID adapterContext) {
    if (port.portKind != TRANSPORT_KIND_ZIC || port.serviceTable == nullptr) return;
    const auto* table = static_cast<const ZicxServiceTable*>(port.serviceTable);
    if (table->SyserrReadDispatch == nullptr) return;
    KIRQL old = KeGetCurrentIrql();
    const bool raise = old < DISPATCH_LEVEL;
    if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old);
    UCHAR body[636];
    for (int i = 0; i < kMostRecordsPerRun; ++i) {
        ULONG length = 0;
        if (table->SyserrReadDispatch(adapterContext, body, sizeof body, &length) != STATUS_SUCCESS) break;
        USHORT kind = 0;
        std::memcpy(&kind, body + 4, 2);
        LogRecord("dispatch-level", kind, Iopx().iopId, body, length);
    }
    if (raise) KeLowerIrql(old);
}
