// The fault handler's error thresholds (fhthresh.cpp): per component and name a Level and an
// interval, per instance a history of the newest Level event stamps. Definitions and histories
// live in the registry under Brenmoor\Fault Handler\Threshold so that they outlast a restart; the
// writer thread writes changed histories back, and the export and import carry them to a joining
// IOP.
//
// Locks: the registry mutex (passive level: the write-back, the export, the import and the state
// query), then the threshold spin lock (the lists, the histories, the dirty flags). The count at
// high level takes neither.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/nt/ex.h"
#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"

constexpr ULONG kFhThreshPoolTag = 0x68546846;  // "FhTh"
constexpr USHORT kFhThreshMaxLevel = 128;
constexpr ULONG kFhThreshNameChars = 31;           // 30 characters and the terminating zero
constexpr ULONG kFhThreshComponentNameChars = 12;  // a decimal component id
constexpr ULONG kFhThreshKeyNameChars = 32;        // longer names end a component's list
constexpr ULONG kFhThreshWorkBytes = 1024;         // one history's stamps, at most 128 of them
constexpr ULONG kFhThreshWriterPriority = 30;
#define FH_SRC_THRESH "src\\mon\\fhthresh"

// The image the export writes and the import reads: u32 record count, u32 zero-sum checksum, then
// the records, each followed by its histories.
constexpr ULONG kFhThreshImageHeaderBytes = 8;
constexpr ULONG kFhThreshRecordBytes = 96;
constexpr ULONG kFhThreshRecordMarker = 0xDEADBEEF;
constexpr ULONG kFhThreshRecordNameBytes = 64;
namespace fhthresh_record {
constexpr std::size_t kMarker = 0, kComponent = 4, kName = 8, kIntervalMs = 72, kLevel = 80, kLocal = 84,
                      kHistoryCount = 88, kZero = 92;
}
static_assert(fhthresh_record::kZero + 4 == kFhThreshRecordBytes);
static_assert(fhthresh_record::kIntervalMs - fhthresh_record::kName == kFhThreshRecordNameBytes);

// One instance's history: slotCount stamps (system time, 100-ns units), newest first, 0 for an
// empty slot. Allocated with its stamps.
struct FhThreshHistory {
    FhThreshHistory* next;
    USHORT dirty;      // changed since it was last written back
    USHORT slotCount;
    ULONG writtenPass;  // the write-back pass that last took it
    ULONGLONG instance;
    ULONGLONG stamps[1];  // slotCount of them
};
constexpr std::size_t FhThreshHistoryBytes(ULONG slots) {
    return offsetof(FhThreshHistory, stamps) + static_cast<std::size_t>(slots) * sizeof(ULONGLONG);
}

struct FhThreshDefinition {
    FhThreshDefinition* next;
    WCHAR name[kFhThreshNameChars];  // letters a-z upper-cased, zero-terminated
    FhThreshHistory* histories;
    USHORT level;         // 1 to 128
    ULONGLONG interval;   // 100-ns units
};

struct FhThreshComponent {
    FhThreshComponent* next;
    ULONG componentId;
    FhThreshDefinition* definitions;
};

constexpr ULONG FH_THRESH_INITIALIZED = 0x1;
constexpr ULONG FH_THRESH_STARTED = 0x2;

struct FhThreshState {
    volatile ULONG flags = 0;
    KSPIN_LOCK lock = 0;
    FAST_MUTEX registryMutex{};
    KEVENT wakeEvent{};
    KDPC wakeDpc{};
    volatile LONG dpcMayQueue = 0;
    UCHAR pending = 0;
    ULONG changeCount = 0;
    ULONG writeBackFailures = 0;
    ULONG writePass = 0;
    FhThreshComponent* components = nullptr;
    // What the writer runs at and how many write-backs it made, for the tests and the debugger.
    KPRIORITY writerPriority = 0;
    ULONG writerWriteBacks = 0;
};

// Sets up the locks, the wake event and the DPC; called by the fault handler's start.
void FhThreshInitialize();
// Loads the thresholds from the registry and starts the writer. 0x87E80002 when malformed entries
// were skipped, which fails the fault handler's start.
NTSTATUS FhThreshStart();
// Counts one event (passive or dispatch level). Answers 0, 0xC7E80005 (exceeded), 0xC7E80004,
// 0xC7E80003 or 0xC7D00010.
NTSTATUS VlxFh_ThresholdEventLog(ULONG componentId, const WCHAR* name, ULONGLONG instance, ULONGLONG timeStamp,
                                 UCHAR clearHistory);
// The count of the fault handler's state machine at IRQL 27: no lock, no allocation.
NTSTATUS FhThreshCountAtHighLevel(ULONG componentId, const WCHAR* name, ULONGLONG instance, ULONGLONG timeStamp,
                                  UCHAR clearHistory);
// With no buffer, `length` receives the bytes needed; with one, `length` in is its capacity and
// out what was used.
NTSTATUS FhThreshExport(PVOID buffer, PULONG length, UCHAR includeLocal);
NTSTATUS FhThreshImport(const void* buffer, ULONG length);
NTSTATUS FhThreshGetState(PULONG changeCount, PUCHAR allWrittenBack);
void FhThreshWriterThread(PVOID context);

// Finds a definition (letters a-z taken as A-Z) and an instance's history; for the tests.
const FhThreshDefinition* FhThreshFindDefinition(ULONG componentId, const WCHAR* name);
const FhThreshHistory* FhThreshFindHistory(const FhThreshDefinition* definition, ULONGLONG instance);
