// IOPX start-up.
#include "src/mon/iopx/iopx.h"

#include "include/status.h"
#include "src/mon/iopx/iopxlock.h"
#include "src/mon/mon/mon.h"

namespace {

// The node of each route, by its index in the route table. Iopx_Start copies them in with null
// adapter contexts and routines, so a route has its node before any transport port is attached to
// it.
constexpr ULONG kRouteNodes[kIopxRoutes] = {5, 1, 2, 17, 18, 4, 3, 19, 21};

// Resets the counters and the limit along with the list. Blocks still on the free list would be
// dropped without being freed, so this belongs before the first allocation.
void InitCache(IopxCache& cache, ULONG blockBytes, ULONG minimum, ULONG factor) {
    cache = IopxCache{};
    KeInitializeSpinLock(&cache.lock);
    cache.freeList.Next = nullptr;
    cache.blockBytes = blockBytes;
    cache.minimumQueueSize = minimum;
    cache.maximumQueueSizeFactor = factor;
}

}  // namespace

IopxState& Iopx() { return platform::CurrentImageData<IopxState>(); }

// A failed parameter read returns before this function changes any state. Otherwise the result is
// that of the processor lock step, which runs with started already true.
NTSTATUS Iopx_Start() {
    IopxState& s = Iopx();
    const NTSTATUS status = Iopx_ReadParameters();
    if (!NT_SUCCESS(status)) return status;

    // The caches start empty and grow with demand.
    const IopxParameters& p = Mon().iopx;
    InitCache(s.descriptors, sizeof(IopPacketDescriptor), p.MinimumPDQueueSize, p.MaximumPDQueueSizeFactor);
    for (int i = 0; i < kIopxBufferClasses; ++i) {
        // Each class is twice the size of the one before: 256 << 0 is 256 and 256 << 8 is 65536,
        // the largest class.
        InitCache(s.buffers[i], kIopxSmallestClassBytes << i, p.MinimumDBQueueSize[i], p.MaximumDBQueueSizeFactor[i]);
    }

    KeInitializeSpinLock(&s.registrationLock);
    KeInitializeSpinLock(&s.syncFallbackLock);
    for (TransportRegistration& slot : s.slots) slot = TransportRegistration{};
    s.ceNodesRouted = FALSE;
    for (int i = 0; i < kIopxRoutes; ++i) s.routes[i] = RouteEntry{kRouteNodes[i], nullptr, nullptr, nullptr, nullptr};
    s.syncIrql = DISPATCH_LEVEL;
    s.syncInterrupt = nullptr;
    s.syncAdapterContext = nullptr;
    s.zicAdapterContext = nullptr;
    s.zicServiceTable = nullptr;
    s.zicSmRequest = nullptr;
    s.etxAdapterContext = nullptr;
    s.etxSmRequest = nullptr;

    // The start-up has already checked the id.
    s.iopId = Mon().params.IopId;
    s.started = true;
    return Iopx_InitProcessorLock();
}

