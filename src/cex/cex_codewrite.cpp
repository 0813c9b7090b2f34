// Writes into code and the readable probe: a code page is made writable for one store only and
// restored at once, so that the kernel's and the drivers' code stays read-only for the guest.
//
// The guest's tables are read and written by their linear addresses under the self-map, and every
// linear address is translated here by those tables through the CE's physical map: a directory or
// page entry naming memory outside RAM is a fault, never a host access.
#include <algorithm>
#include <cstring>

#include "include/wire.h"
#include "platform/cpu/ia32.h"
#include "platform/nt/ce_intrinsics.h"
#include "platform/nt/guest_runtime.h"
#include "src/cex/cex_state.h"

namespace {

using namespace platform::guest;

constexpr ULONG kPresent = 1u << 0, kWritable = 1u << 1, kLargePage = 1u << 7;
constexpr ULONG kLargeMask = 0xFFC00000u, kPageMask = 0xFFFFF000u;
constexpr NTSTATUS kCodeNotWritable = STATUS_VLX_UNSUPPORTED_REQUEST;  // 0xC7D00002

CexQiHooksState& H() { return CexS().QiHooks; }

bool LoadPhysical32(ULONG physical, ULONG& value) {
    const auto* p = static_cast<const UCHAR*>(MmCeTryHostFromPhysical(physical, 4));
    if (p == nullptr) return false;
    value = wire::LoadU32(p);
    return true;
}

// The physical address of `linear` and how many bytes of its page follow it; false when a level
// is not present, names memory outside RAM, or (for a write) is not writable.
bool Translate(ULONG linear, bool write, ULONG& physical, ULONG& run) {
    if (!CeProcessorPresent()) return false;
    const ULONG cr0 = CeReadCr(0), cr3 = CeReadCr(3), cr4 = CeReadCr(4);
    if ((cr0 & cpu::kCr0Pg) == 0) {
        physical = linear;
        run = 0x1000 - (linear & 0xFFF);
        return true;
    }
    const bool checkWrite = write && (cr0 & cpu::kCr0Wp) != 0;
    ULONG pde = 0;
    if (!LoadPhysical32((cr3 & kPageMask) + 4 * (linear >> 22), pde) || (pde & kPresent) == 0) return false;
    if ((pde & kLargePage) != 0 && (cr4 & cpu::kCr4Pse) != 0) {
        if (checkWrite && (pde & kWritable) == 0) return false;
        physical = (pde & kLargeMask) | (linear & ~kLargeMask);
        run = 0x1000 - (linear & 0xFFF);
        return true;
    }
    ULONG pte = 0;
    if (!LoadPhysical32((pde & kPageMask) + 4 * ((linear >> 12) & 0x3FF), pte) || (pte & kPresent) == 0) return false;
    if (checkWrite && ((pde & kWritable) == 0 || (pte & kWritable) == 0)) return false;
    physical = (pte & kPageMask) | (linear & 0xFFF);
    run = 0x1000 - (linear & 0xFFF);
    return true;
}

// Every page of a write's range is translated before anything is stored: a write that would
// fault part way writes nothing.
template <class F>
bool EachPage(ULONG linear, ULONG length, bool write, F&& access) {
    for (int pass = write ? 0 : 1; pass < 2; ++pass) {
        for (ULONG at = 0; at < length;) {
            ULONG physical = 0, run = 0;
            if (!Translate(linear + at, write, physical, run)) return false;
            const ULONG bytes = std::min(run, length - at);
            auto* host = static_cast<PUCHAR>(MmCeTryHostFromPhysical(physical, bytes));
            if (host == nullptr) return false;
            if (pass == 1) access(host, at, bytes);
            at += bytes;
        }
    }
    return true;
}

// The probe's read with the temporary gate standing: a fault is what the gate marks.
bool ProbeRead(ULONG linear, PUCHAR out, ULONG length) {
    CexQiHooksState& h = H();
    h.ProbeFaulted = 0;
    if (!CexReadGuestLinear(linear, out, length)) h.ProbeFaulted = 1;
    return h.ProbeFaulted == 0;
}

// The linear address of selector:offset for a one-byte read: the descriptor from the GDT, present,
// a data or readable code segment, the offset within its limit.
bool SegmentLinear(USHORT selector, ULONG offset, ULONG& linear) {
    if ((selector & 0xFFFC) == 0 || (selector & 4) != 0) return false;  // null or in an LDT
    if ((selector & 0xFFF8u) + 7 > kGdtLimit) return false;
    ULONG descriptor[2] = {};
    if (!CexReadGuestLinear(kSystemBase + kGdtPage + (selector & 0xFFF8u), descriptor, sizeof descriptor)) return false;
    const ULONG low = descriptor[0], high = descriptor[1];
    const bool present = (high & (1u << 15)) != 0, codeOrData = (high & (1u << 12)) != 0;
    const bool code = (high & (1u << 11)) != 0, readable = (high & (1u << 9)) != 0;
    if (!present || !codeOrData || (code && !readable)) return false;
    ULONG limit = (low & 0xFFFF) | (high & 0xF0000);
    if ((high & (1u << 23)) != 0) limit = (limit << 12) | 0xFFF;
    const bool expandDown = !code && (high & (1u << 10)) != 0;
    if (expandDown ? offset <= limit : offset > limit) return false;
    linear = ((low >> 16) | ((high & 0xFF) << 16) | (high & 0xFF000000u)) + offset;
    return true;
}

template <class T>
NTSTATUS WriteCode(ULONG address, T value) {
    UCHAR probe = 0;
    if (!CexReadGuestLinear(address, &probe, 1) || !CexReadGuestLinear(address + sizeof(T) - 1, &probe, 1)) {
        return kCodeNotWritable;
    }
    const ULONG entryAt = CexPageTableEntryOf(address);
    const ULONG lastAt = CexPageTableEntryOf(address + sizeof(T) - 1);
    if (entryAt == 0 || lastAt != entryAt) return kCodeNotWritable;  // stores are single, aligned ones
    ULONG entry = 0;
    if (!CexReadGuestLinear(entryAt, &entry, 4)) return kCodeNotWritable;
    const ULONG writable = entry | kWritable;
    if (!CexWriteGuestLinear(entryAt, &writable, 4)) return kCodeNotWritable;
    CexFlushAllTranslations();
    UCHAR bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    const bool stored = CexWriteGuestLinear(address, bytes, sizeof(T));
    (void)CexWriteGuestLinear(entryAt, &entry, 4);
    CexFlushAllTranslations();
    return stored ? STATUS_SUCCESS : kCodeNotWritable;
}

}  // namespace

BOOLEAN CexReadGuestLinear(ULONG linear, PVOID out, ULONG length) {
    auto* to = static_cast<PUCHAR>(out);
    return EachPage(linear, length, false, [&](PUCHAR host, ULONG at, ULONG bytes) { std::memcpy(to + at, host, bytes); })
               ? TRUE
               : FALSE;
}

BOOLEAN CexWriteGuestLinear(ULONG linear, const void* in, ULONG length) {
    const auto* from = static_cast<const UCHAR*>(in);
    return EachPage(linear, length, true, [&](PUCHAR host, ULONG at, ULONG bytes) { std::memcpy(host, from + at, bytes); })
               ? TRUE
               : FALSE;
}

void CexFlushAllTranslations() {
    const ULONG cr4 = CeReadCr(4);
    CeWriteCr(4, cr4 & ~cpu::kCr4Pge);
    CeWriteCr(3, CeReadCr(3));
    CeWriteCr(4, cr4);
}

ULONG CexPageTableEntryOf(ULONG address) {
    CexFlushAllTranslations();
    ULONG pde = 0;
    const ULONG directoryEntry = SelfMapDirectoryEntry(address);
    if (!CexReadGuestLinear(directoryEntry, &pde, 4) || (pde & kPresent) == 0) return 0;
    // A 4 MB page has no page-table entry: its directory entry maps it.
    if ((pde & kLargePage) != 0 && (CeReadCr(4) & cpu::kCr4Pse) != 0) return directoryEntry;
    return SelfMapEntry(address);
}

NTSTATUS CexWriteCodeByte(ULONG address, UCHAR value) { return WriteCode(address, value); }

NTSTATUS CexWriteCodeDword(ULONG address, ULONG value) { return WriteCode(address, value); }

void CexInstallProbeGate() {
    CexQiHooksState& h = H();
    if (h.PageFaultGateInstalled != 0 || h.PageFaultHandler == 0) return;
    if (ReadInterruptGateWords(cpu::kPageFault, h.SavedPageFaultGate) != STATUS_SUCCESS) return;
    if (WriteInterruptGateWords(cpu::kPageFault, h.PageFaultGate) != STATUS_SUCCESS) return;
    h.PageFaultGateInstalled = 1;
}

void CexRemoveProbeGate() {
    CexQiHooksState& h = H();
    if (h.PageFaultGateInstalled == 0) return;
    (void)WriteInterruptGateWords(cpu::kPageFault, h.SavedPageFaultGate);
    h.PageFaultGateInstalled = 0;
}

BOOLEAN CexIsAddressReadable(ULONG address, USHORT selector) {
    ULONG linear = 0;
    if (!SegmentLinear(selector, address, linear)) return FALSE;
    KIRQL old;
    KeRaiseIrql(HIGH_LEVEL, &old);
    CexInstallProbeGate();
    UCHAR byte = 0;
    const bool readable = ProbeRead(linear, &byte, 1);
    CexRemoveProbeGate();
    KeLowerIrql(old);
    return readable ? TRUE : FALSE;
}
