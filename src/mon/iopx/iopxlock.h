// The processor lock: the calling processor raises to IRQL 27 and holds every other processor
// spinning at interrupt level until the outermost release.
#pragma once

#include "platform/hal/hal_image.h"
#include "platform/nt/driver.h"
#include "platform/nt/ntdef.h"

constexpr KIRQL kIopxLockIrql = PROFILE_LEVEL;  // 27
constexpr ULONG kIopxLockMaxProcessors = 16;
constexpr ULONG kIopxLockCheckInTimeoutUs = 100;

// The lock's state on one IOP.
struct IopxLockState : platform::ImageData {
    bool initialized = false;  // Iopx_InitProcessorLock has run
    ULONG processorCount = 0;
    KAFFINITY allProcessors = 0;
    PHALP_GENERIC_CALL genericCall = nullptr;
    ULONG genericCallAddress = 0;  // where the routine was found
    // Set when the lock cannot hold the other processors; the SCP does not go on while it is set.
    UCHAR unavailable = 0;
    ULONG checkInTimeoutUs = 0;
    // Per processor: the release generation it is spinning for, 0 when it is not spinning. A
    // word left from an earlier lock never counts as a check-in for the current one.
    volatile ULONG checkIn[kIopxLockMaxProcessors]{};
    // Advanced at each outermost release; never 0.
    volatile ULONG releaseGeneration = 1;
    ULONG nesting = 0;
    ULONG lockingProcessor = 0;
    KIRQL savedIrql = PASSIVE_LEVEL;
    BOOLEAN raised = FALSE;
};

IopxLockState& IopxLock();

// IOPX start-up step: processor count, mask, and the generic-call routine. Never fails: a lock
// that cannot hold the other processors sets the unavailable mark and posts an event.
NTSTATUS Iopx_InitProcessorLock();
// Locks, or only adds a nesting level when the lock is held already. `countOnly` counts a level
// without raising the IRQL or holding the other processors (on a one-processor IOP the outermost
// level always raises). With the unavailable mark set, or before Iopx_InitProcessorLock, the lock
// raises the IRQL and counts levels but holds no other processor.
void VlxIopx_LockProcessors(UCHAR countOnly);
// Leaves one level; the outermost release lets the other processors go, then restores the IRQL
// the outermost lock found. A release without a lock stops the IOP.
void VlxIopx_ReleaseProcessors();
// Iopx_ProcessorLockUnavailable, which the SCP asks, is declared in iopx.h.
