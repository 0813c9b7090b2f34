// Seam: virtual time, the real-IDT hooks, the kernel patch scan and the code-write helpers of
// cex_qihooks.h come with their own piece of work. Until then the factor is not kept, the count
// is counter 1's low word, no hook or patch is placed (the patch reads as missing, nothing
// pending) and a code byte is stored through the processor's view of linear memory.
#include "src/cex/cex_qihooks.h"

#include "platform/nt/ce_intrinsics.h"

namespace {
constexpr NTSTATUS kNotMapped = static_cast<NTSTATUS>(0xC7D00002);
}  // namespace

void CexSetVirtualTimeFactor(ULONG) {}
ULONGLONG CexGetInstructionCount() { return static_cast<ULONG>(platform::guest::CeReadMsr(0xC2)); }
NTSTATUS CexQiPrepareHooks() { return STATUS_SUCCESS; }
NTSTATUS CexQiInstallHooks() { return STATUS_SUCCESS; }
void CexQiInitializePatches() {}
BOOLEAN CexQiPatchesPending() { return FALSE; }
void CexQiRunPatchScan() {}
USHORT CexQiPatchStatus() { return CEX_PATCH_NONE_PENDING | CEX_PATCH_KERNEL_PROBE; }
NTSTATUS CexWriteCodeByte(ULONG address, UCHAR value) {
    return platform::guest::CeWriteLinear(address, &value, 1) ? STATUS_SUCCESS : kNotMapped;
}
