// Image patching for virtual time: the scan of a loaded image for the tables' patterns, the
// time-stamp reads turned into interrupt 0x97, and the kernel routine whose result is collected
// once replaced by a jump to the cached result.
//
// A scan walks an image from its last byte down to its base. Each page is probed readable (the
// temporary page-fault gate answers) before any of its bytes is read, and only the image's own
// bytes of it are read, through the guest's tables; the first page that cannot be read ends the
// scan. A pattern is tried at a position only when it fits in the rest of the image.
#include "src/cex/cex_imgpatch.h"

#include <algorithm>
#include <cstring>

#include "platform/cpu/ia32.h"
#include "platform/nt/ce_intrinsics.h"
#include "platform/nt/dbg.h"
#include "platform/nt/guest_runtime.h"
#include "platform/nt/pool.h"
#include "src/cex/cex_qihooks.h"
#include "src/cex/cex_state.h"

namespace {

using namespace platform::guest;

constexpr const char* kDriverName = "VlxCex";
constexpr ULONG kPoolTag = PoolTag("VlxI");
constexpr ULONG kPageBytes = 4096, kPageOffsetMask = 0xFFF;
constexpr ULONG kCacheLengthAt = CEX_CACHED_RESULT_BYTES, kCacheWordAt = CEX_CACHED_RESULT_BYTES + 4;
constexpr ULONG kCacheBlockBytes = CEX_CACHED_RESULT_BYTES + 8;
constexpr UCHAR kJumpNear = 0xE9, kInt = 0xCD;
constexpr ULONG kJumpBytes = 5;
constexpr ULONG kGateOffsetLow = 0xFFFF, kGateOffsetHigh = 0xFFFF0000u;
constexpr USHORT kCachedRoutineArgumentBytes = 12;
constexpr char kKernelPseudoImage[] = "\\Ntoskrnl";
constexpr char kLoaderPseudoImage[] = "\\ImagesLoadedByOsLoader";

CexImagePatchState& P() { return CexS().ImagePatch; }

// The kernel table: the two builds of the kernel routine whose result is collected once (0: any byte).
constexpr UCHAR kCachedRoutine1[] = {
    0x80, 0x3D, 0, 0, 0x48, 0x80, 0, 0x53, 0x56, 0x57, 0x75, 0x20, 0x68, 0, 0, 0x48, 0x80, 0x68, 0, 0, 0x48, 0x80,
    0x68, 0, 0, 0x48, 0x80, 0x68, 0, 0, 0x48, 0x80, 0xE8, 0, 0, 0xFF, 0xFF, 0xC6, 0x05, 0, 0, 0x48, 0x80, 0x01,
    0x8B, 0x44, 0x24, 0x18, 0x85, 0xC0, 0x74, 0x08, 0x8B, 0x0D, 0, 0, 0x48, 0x80, 0x89, 0x08, 0x8B, 0x5C, 0x24, 0x14,
    0x8B, 0x15, 0, 0, 0x48, 0x80, 0x39, 0x13, 0x72, 0x77, 0xA1, 0, 0, 0x48, 0x80, 0x8B, 0x0D, 0, 0, 0x48, 0x80,
    0x8B, 0xF0, 0x0B, 0xF1, 0x74, 0x3D, 0x6A, 0x01, 0x52, 0x51, 0x50};
constexpr UCHAR kCachedRoutine2[] = {
    0x55, 0x8B, 0xEC, 0x53, 0x56, 0x8B, 0x35, 0, 0, 0x40, 0x80, 0x57, 0xFF, 0xD6, 0x3C, 0x01, 0x76, 0x28, 0xFF, 0xD6,
    0x0F, 0xB6, 0xC0, 0x50, 0x68, 0, 0, 0x5C, 0x80, 0xE8, 0, 0, 0xED, 0xFF, 0x59, 0x59, 0x6A, 0, 0x68, 0x51,
    0x02, 0, 0, 0x68, 0, 0, 0x5C, 0x80, 0x68, 0, 0, 0x5C, 0x80, 0xE8, 0, 0, 0xEE, 0xFF, 0x80, 0x3D,
    0, 0, 0x4E, 0x80, 0, 0x75, 0x20, 0x68, 0, 0, 0x4E, 0x80, 0x68, 0, 0, 0x4E, 0x80, 0x68, 0, 0,
    0x4E, 0x80, 0x68, 0, 0, 0x4E, 0x80, 0xE8, 0, 0, 0xFF, 0xFF, 0xC6, 0x05, 0, 0, 0x4E, 0x80, 0x01, 0x8B,
    0x45, 0x10, 0x85, 0xC0, 0x74, 0x08, 0x8B, 0x0D, 0, 0, 0x4E, 0x80, 0x89, 0x08, 0x8B, 0x5D, 0x0C, 0x8B, 0x15, 0,
    0, 0x4E, 0x80, 0x39, 0x13, 0x72, 0x75, 0xA1, 0, 0, 0x4E, 0x80, 0x8B, 0x0D, 0, 0, 0x4E, 0x80, 0x8B, 0xF0,
    0x0B, 0xF1, 0x74, 0x3C, 0x6A, 0x01, 0x52, 0x51, 0x50, 0xE8, 0, 0, 0xE8, 0xFF};
static_assert(sizeof kCachedRoutine1 == 96 && sizeof kCachedRoutine2 == 154);

// The time-stamp table: routines that read the time-stamp counter into a 64-bit out argument; the offset
// names the two bytes 0F 31.
constexpr UCHAR kTimeStampRoutine1[] = {0x55, 0x8B, 0xEC, 0x51, 0x51, 0x50, 0x51, 0x52, 0x0F, 0x31, 0x89, 0x45,
                                        0xFC, 0x89, 0x55, 0xF8, 0x5A, 0x59, 0x58, 0x8B, 0x45, 0x08, 0x8B, 0x4D,
                                        0xFC, 0x89, 0x08, 0x8B, 0x4D, 0xF8, 0x89, 0x48, 0x04, 0xC9, 0xC2, 0x04};
constexpr UCHAR kTimeStampRoutine2[] = {0x50, 0x51, 0x52, 0x0F, 0x31, 0x89, 0x45, 0xFC, 0x89, 0x55, 0xF8,
                                        0x5A, 0x59, 0x58, 0x8B, 0x45, 0x08, 0x8B, 0x4D, 0xFC, 0x5E, 0x89,
                                        0x08, 0x8B, 0x4D, 0xF8, 0x89, 0x48, 0x04, 0xC9, 0xC2, 0x04};
static_assert(sizeof kTimeStampRoutine1 == 36 && sizeof kTimeStampRoutine2 == 32);

// The kernel's routine is replaced once: its table stops at the first match. Every time-stamp
// routine of an image must be patched, or the second one would read the processor's own counter
// and two CEs would part there: that table keeps scanning.
constexpr CexImagePatchEntry kKernelTable[] = {
    {kCachedRoutine1, sizeof kCachedRoutine1, 0, &CexCacheAndReplaceRoutine, 0},
    {kCachedRoutine2, sizeof kCachedRoutine2, 0, &CexCacheAndReplaceRoutine, 0},
    {nullptr, 0, 0, nullptr, 0},
};
constexpr CexImagePatchEntry kTimeStampTable[] = {
    {kTimeStampRoutine1, sizeof kTimeStampRoutine1, 8, &CexPatchTimeStampRead, CEX_IMAGE_PATCH_KEEP_SCANNING},
    {kTimeStampRoutine2, sizeof kTimeStampRoutine2, 3, &CexPatchTimeStampRead, CEX_IMAGE_PATCH_KEEP_SCANNING},
    {nullptr, 0, 0, nullptr, 0},
};

// An error status (severity 3); warnings and information count as success.
bool IsError(ULONG status) { return (status >> 30) == 3; }

bool ReadGuest32(ULONG linear, ULONG& value) { return CexReadGuestLinear(linear, &value, 4) != FALSE; }
bool WriteGuest32(ULONG linear, ULONG value) { return CexWriteGuestLinear(linear, &value, 4) != FALSE; }

// The image's bytes [low, high] of one page into `page` at their offsets in it.
bool ReadPagePart(ULONG low, ULONG high, UCHAR* page) {
    return CexReadGuestLinear(low, page + (low & kPageOffsetMask), high - low + 1) != FALSE;
}

void ScanImage(ULONG base, ULONG last, const CexImagePatchEntry* table) {
    CexImagePatchState& ip = P();
    UCHAR page[kPageBytes];
    UCHAR above = 0;  // the byte one above the position
    for (ULONG n = 0;; ++n) {
        const ULONG p = last - n;
        if (n == 0 || (p & kPageOffsetMask) == kPageOffsetMask) {
            if (n != 0 && !CexIsAddressReadable(p, kKernelData)) {
                ++ip.ScanStops;
                return;
            }
            const ULONG low = std::max(base, p & ~kPageOffsetMask);
            if (!ReadPagePart(low, p, page)) {
                ++ip.ScanStops;
                return;
            }
        }
        UCHAR byte = page[p & kPageOffsetMask];
        for (const CexImagePatchEntry* e = table; e->Pattern != nullptr; ++e) {
            // The match runs from p up to p + length - 1, which must not pass the image's last byte.
            if (e->Length > n + 1 || e->Pattern[0] != byte || e->Pattern[1] != above) continue;
            if (!CexPatternMatch(p, e->Pattern, e->Length)) continue;
            ++ip.Matches;
            e->Routine(p + e->Offset);
            if ((e->Flags & CEX_IMAGE_PATCH_KEEP_SCANNING) == 0) return;
            // The routine may have changed the bytes from p upwards; the positions below read p's.
            if (!CexReadGuestLinear(p, &byte, 1)) {
                ++ip.ScanStops;
                return;
            }
            page[p & kPageOffsetMask] = byte;
        }
        above = byte;
        if (p == base) return;
    }
}

void BoundCachedRoutine(cpu::Ia32& c) {
    ULONG args[3] = {};
    const NTSTATUS status = CexReadGuestLinear(c.Get(cpu::kEsp) + 4, args, sizeof args)
                                ? CexCachedRoutine(args[0], args[1], args[2])
                                : STATUS_ACCESS_VIOLATION;
    c.Set(cpu::kEax, static_cast<ULONG>(status));
    (void)c.Ret(kCachedRoutineArgumentBytes);
}

// The block the cached routine fills and the bound replacement, made once.
bool PrepareCache() {
    CexImagePatchState& ip = P();
    if (ip.CacheBlock != 0 && ip.CachedRoutine != 0) return true;
    if (ip.CacheBlock == 0) {
        auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kCacheBlockBytes, kPoolTag));
        if (block == nullptr) return false;
        std::memset(block, 0, kCacheBlockBytes);
        ip.CacheBlock = MmCeGuestAddress(block);
    }
    if (ip.CachedRoutine == 0) ip.CachedRoutine = BindProcessorRoutine(kDriverName, cpu::BoundKind::kCall, &BoundCachedRoutine);
    return ip.CachedRoutine != 0;
}

void NotifyPseudoImage(const char* name, ULONG base, ULONG size) {
    const std::u16string wide(name, name + std::strlen(name));
    UNICODE_STRING text{static_cast<USHORT>(wide.size() * 2), static_cast<USHORT>(wide.size() * 2),
                        const_cast<WCHAR*>(wide.data())};
    IMAGE_INFO info{};
    info.Properties = IMAGE_INFO_SYSTEM_MODE;
    info.ImageBase = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(base));
    info.ImageSize = size;
    CexImageLoadNotify(&text, nullptr, &info);
}

}  // namespace

const CexImagePatchEntry* CexImagePatchTable(ULONG table) {
    switch (table) {
    case CEX_IMAGE_TABLE_KERNEL:
        return kKernelTable;
    case CEX_IMAGE_TABLE_TIME_STAMP:
        return kTimeStampTable;
    default:
        return nullptr;
    }
}

void CexImageLoadNotify(PUNICODE_STRING imageName, HANDLE processId, PIMAGE_INFO imageInfo) {
    (void)imageName;
    (void)processId;
    CexImagePatchState& ip = P();
    const CexImagePatchEntry* table = CexImagePatchTable(ip.CurrentTable);
    if (imageInfo == nullptr || (imageInfo->Properties & IMAGE_INFO_SYSTEM_MODE) == 0 || table == nullptr) return;
    if (ip.PatchingOff != 0) return;
    ++ip.ImagesSeen;
    const ULONGLONG base = reinterpret_cast<ULONG_PTR>(imageInfo->ImageBase);
    const ULONGLONG size = imageInfo->ImageSize;
    // A range that is empty or does not lie within the 32-bit address space has no last byte.
    if (size == 0 || base > 0xFFFFFFFFull || size > 0x100000000ull - base) {
        ++ip.ImagesNotScanned;
        return;
    }
    const ULONG last = static_cast<ULONG>(base + size - 1);
    if (!CexIsAddressReadable(last, kKernelData)) {
        ++ip.ImagesNotScanned;
        return;
    }
    ScanImage(static_cast<ULONG>(base), last, table);
}

BOOLEAN CexPatternMatch(ULONG address, const UCHAR* pattern, ULONG length) {
    UCHAR bytes[256];
    for (ULONG done = 0; done < length;) {
        const ULONG chunk = std::min<ULONG>(length - done, sizeof bytes);
        if (!CexReadGuestLinear(address + done, bytes, chunk)) return FALSE;
        for (ULONG i = 0; i < chunk; ++i) {
            if (pattern[done + i] != 0 && pattern[done + i] != bytes[i]) return FALSE;
        }
        done += chunk;
    }
    return TRUE;
}

void CexCacheAndReplaceRoutine(ULONG routine) {
    CexImagePatchState& ip = P();
    if (!PrepareCache() || !WriteGuest32(ip.CacheBlock + kCacheLengthAt, CEX_CACHED_RESULT_BYTES)) {
        ++ip.CachedRoutineFailures;
        return;
    }
    const ULONG args[3] = {ip.CacheBlock, ip.CacheBlock + kCacheLengthAt, ip.CacheBlock + kCacheWordAt};
    ULONG status = 0;
    ULONG length = 0, word = 0;
    // The routine's length is the guest's word: one that claims more than the block holds would
    // make every later caller read past it, so it counts as a failure like an error status.
    if (!CeCallGuest(routine, args, 3, CEX_CACHED_ROUTINE_BUDGET, &status) || IsError(status) ||
        !ReadGuest32(ip.CacheBlock + kCacheLengthAt, length) || !ReadGuest32(ip.CacheBlock + kCacheWordAt, word) ||
        length > CEX_CACHED_RESULT_BYTES) {
        ++ip.CachedRoutineFailures;
        DbgPrint("VLXCEX: the cached routine at 0x%X is left as it was (status 0x%X)\n", routine, status);
        return;
    }
    ip.CachedLength = length;
    ip.CachedWord = word;
    ip.CacheValid = 1;
    // Both stores must be possible before the first is made: a jump without its displacement
    // would send every caller astray.
    UCHAR first = 0;
    const ULONG entry = CexPageTableEntryOf(routine);
    if (!CexReadGuestLinear(routine, &first, 1) || entry == 0 || CexPageTableEntryOf(routine + 1) == 0 ||
        CexPageTableEntryOf(routine + 1) != CexPageTableEntryOf(routine + kJumpBytes - 1)) {
        ++ip.CachedRoutineFailures;
        return;
    }
    if (CexWriteCodeByte(routine, kJumpNear) != STATUS_SUCCESS) {
        ++ip.CachedRoutineFailures;
        return;
    }
    if (CexWriteCodeDword(routine + 1, ip.CachedRoutine - routine - kJumpBytes) != STATUS_SUCCESS) {
        (void)CexWriteCodeByte(routine, first);
        ++ip.CachedRoutineFailures;
        return;
    }
    ++ip.RoutinesCached;
}

NTSTATUS CexCachedRoutine(ULONG buffer, ULONG length, ULONG word) {
    CexImagePatchState& ip = P();
    ++ip.CachedCalls;
    const ULONG cached = std::min(ip.CachedLength, CEX_CACHED_RESULT_BYTES);
    if (word != 0 && !WriteGuest32(word, ip.CachedWord)) return STATUS_ACCESS_VIOLATION;
    ULONG room = 0;
    if (!ReadGuest32(length, room)) return STATUS_ACCESS_VIOLATION;
    if (room < cached) return WriteGuest32(length, cached) ? STATUS_BUFFER_TOO_SMALL : STATUS_ACCESS_VIOLATION;
    const auto* bytes = static_cast<const UCHAR*>(MmCeHostFromGuest(ip.CacheBlock, CEX_CACHED_RESULT_BYTES));
    if (cached != 0 && (bytes == nullptr || !CexWriteGuestLinear(buffer, bytes, cached))) return STATUS_ACCESS_VIOLATION;
    return WriteGuest32(length, cached) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

void CexPatchTimeStampRead(ULONG address) {
    CexImagePatchState& ip = P();
    ULONG handler = CexTimeStampInterruptHandler();
    if (handler == 0 && CexQiPrepareHooks() == STATUS_SUCCESS) handler = CexTimeStampInterruptHandler();
    ULONG gate[2] = {};
    ULONG idt = 0;
    USHORT idtLimit = 0;
    // Without the gate the interrupt would reach another handler: the code stays as it was.
    if (handler == 0 || ReadInterruptGateWords(CEX_TIME_STAMP_VECTOR, gate) != STATUS_SUCCESS) {
        ++ip.TimeStampPatchFailures;
        return;
    }
    gate[0] = (gate[0] & ~kGateOffsetLow) | (handler & kGateOffsetLow);
    gate[1] = (gate[1] & ~kGateOffsetHigh) | (handler & kGateOffsetHigh);
    if (WriteInterruptGateWords(CEX_TIME_STAMP_VECTOR, gate) != STATUS_SUCCESS ||
        !CeDescriptorTables(nullptr, nullptr, &idt, &idtLimit)) {
        ++ip.TimeStampPatchFailures;
        return;
    }
    CeLoadIdt(idt, idtLimit);
    UCHAR first = 0;
    if (!CexReadGuestLinear(address, &first, 1) || CexWriteCodeByte(address, kInt) != STATUS_SUCCESS) {
        ++ip.TimeStampPatchFailures;
        return;
    }
    if (CexWriteCodeByte(address + 1, CEX_TIME_STAMP_VECTOR) != STATUS_SUCCESS) {
        (void)CexWriteCodeByte(address, first);
        ++ip.TimeStampPatchFailures;
        return;
    }
    ++ip.TimeStampPatches;
}

void CexImagePatchInitialize() {
    CexImagePatchState& ip = P();
    if (!CeGuestRuns()) return;
    const ULONG kernel = CeKernelExport("RtlQueryRegistryValues");
    if (kernel != 0) {
        ip.CurrentTable = CEX_IMAGE_TABLE_KERNEL;
        NotifyPseudoImage(kKernelPseudoImage, kernel, CEX_KERNEL_PSEUDO_IMAGE_BYTES);
    }
    if (ip.NotifyRegistered == 0) {
        const NTSTATUS registered = PsSetLoadImageNotifyRoutine(&CexImageLoadNotify);
        if (registered == STATUS_SUCCESS) {
            ip.NotifyRegistered = 1;
        } else {
            DbgPrint("VLXCEX: image-load notification not registered (0x%X)\n", static_cast<ULONG>(registered));
        }
    }
    // The loader's images lie in the 4 MB below the transport's image.
    ip.CurrentTable = CEX_IMAGE_TABLE_TIME_STAMP;
    const ULONG transport = CeDriverImageBase(kDriverName);
    if (transport >= CEX_LOADER_PSEUDO_IMAGE_BYTES) {
        NotifyPseudoImage(kLoaderPseudoImage, transport - CEX_LOADER_PSEUDO_IMAGE_BYTES, CEX_LOADER_PSEUDO_IMAGE_BYTES);
    }
}

void CexTestHookImagePatchingOff(BOOLEAN off) { P().PatchingOff = off ? 1 : 0; }
