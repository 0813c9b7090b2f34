// The patching of loaded images that keeps a lockstep CE's instruction stream independent of the
// processor's own clock (cex_imgpatch.cpp): every kernel-mode routine of a known form that reads
// the time-stamp counter is changed to raise interrupt 0x97, which answers with virtual time, and
// the one kernel routine whose result is collected once is replaced by a jump to a routine that
// gives the cached result. Patterns are searched in the kernel, in the images the boot loader
// placed below the transport and in every system image loaded later (image-load notification).
//
// The images' bases and sizes and their bytes are the guest's: they are read only through the
// guest's tables and the CE's physical map, within the image's range, each page probed readable
// first (cex_codewrite.cpp).
#pragma once

#include "platform/nt/io.h"
#include "platform/nt/ntdef.h"

// The tables of patterns; `CexImagePatchState::CurrentTable` names the one the notification uses.
constexpr ULONG CEX_IMAGE_TABLE_NONE = 0;
constexpr ULONG CEX_IMAGE_TABLE_KERNEL = 1;      // the kernel's cached routine
constexpr ULONG CEX_IMAGE_TABLE_TIME_STAMP = 2;  // routines that read the time-stamp counter

constexpr ULONG CEX_IMAGE_PATCH_KEEP_SCANNING = 1u << 0;  // entry flag: go on scanning after a match
constexpr ULONG CEX_CACHED_RESULT_BYTES = 4096;
constexpr ULONG CEX_KERNEL_PSEUDO_IMAGE_BYTES = 0x40000;
constexpr ULONG CEX_LOADER_PSEUDO_IMAGE_BYTES = 0x400000;
constexpr UCHAR CEX_TIME_STAMP_VECTOR = 0x97;
// The guest instructions the cached routine may take on its one call before it counts as failed.
constexpr ULONG CEX_CACHED_ROUTINE_BUDGET = 1000000;

// One entry of a table; a table ends with an entry whose pattern is null. A pattern byte 0
// matches any byte. The routine is called with the match's address plus the offset.
struct CexImagePatchEntry {
    const UCHAR* Pattern;
    USHORT Length;
    USHORT Offset;
    void (*Routine)(ULONG address);
    ULONG Flags;
};

// What the image patching keeps: plain values and guest addresses, part of the transport's state.
struct CexImagePatchState {
    ULONG CurrentTable;        // CEX_IMAGE_TABLE_*
    ULONG NotifyRegistered;
    ULONG PatchingOff;         // the test hook below
    // The cached routine's result: a block in the transport's pool that the routine fills on its
    // one call (4096 bytes, then its length word and its extra word), and what was kept of it.
    ULONG CacheBlock;          // guest address, 0 until the kernel is scanned
    ULONG CachedRoutine;       // bound address of CexCachedRoutine, the jump's target
    ULONG CacheValid;
    ULONG CachedLength;
    ULONG CachedWord;
    // What the patching counted.
    ULONG ImagesSeen;          // system images looked at with a table current
    ULONG ImagesNotScanned;    // of those, an image whose last byte is not readable (or no range)
    ULONG ScanStops;           // scans stopped by an unreadable page below the last
    ULONG Matches;
    ULONG TimeStampPatches;
    ULONG TimeStampPatchFailures;
    ULONG RoutinesCached;      // cached routines replaced by the jump
    ULONG CachedRoutineFailures;
    ULONG CachedCalls;
};

// The image-load notification (registered with PsSetLoadImageNotifyRoutine), also called for the
// two pseudo images: scans a system-mode image with the current table.
void CexImageLoadNotify(PUNICODE_STRING imageName, HANDLE processId, PIMAGE_INFO imageInfo);
// Whether the guest bytes at `address` match `pattern` (a pattern byte 0 matches any byte); FALSE
// when a byte cannot be read.
BOOLEAN CexPatternMatch(ULONG address, const UCHAR* pattern, ULONG length);
// The kernel table's routine: calls the routine at `routine` once with the cache block and, when it does
// not fail, replaces its first five bytes by a jump to CexCachedRoutine.
void CexCacheAndReplaceRoutine(ULONG routine);
// The replacement, with the guest addresses the caller passed: the cached word through `word`
// (when not 0); STATUS_BUFFER_TOO_SMALL with the needed length through `length` when the caller's
// length is smaller, else the cached bytes into `buffer`, their length through `length`, 0.
// STATUS_ACCESS_VIOLATION when a pointer cannot be read or written.
NTSTATUS CexCachedRoutine(ULONG buffer, ULONG length, ULONG word);
// The time-stamp table's routine: gate 0x97 of the processor's interrupt table to the time-stamp interrupt
// (selector and attributes kept), then the two bytes 0F 31 at `address` become CD 97.
void CexPatchTimeStampRead(ULONG address);
// The pattern tables (ended by a null entry).
const CexImagePatchEntry* CexImagePatchTable(ULONG table);
// The lockstep initialisation's patching: the kernel pseudo image scanned with the kernel table,
// the notification registered, the boot loader's pseudo image scanned with the time-stamp table,
// which stays current. Fails nothing: what cannot be scanned or patched stays as it was.
void CexImagePatchInitialize();

// Test hook, unreachable from the registry and vlxsim: while set on the running CE, no image is
// scanned or patched, so that a kernel-mode time-stamp routine reads the processor's own counter.
void CexTestHookImagePatchingOff(BOOLEAN off);
