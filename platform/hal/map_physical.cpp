// HalVlxMapPhysicalMemory: ranges mapped page by page into a window of the guest's page tables.
#include "platform/hal/map_physical.h"

#include <vector>

#include "platform/cpu/ce_processor.h"
#include "platform/nt/guest_runtime.h"
#include "platform/nt/kernel_state.h"

namespace {

// Gives physical ranges linear addresses in a fixed window of guest page tables. A request is
// checked, then looked up among earlier mappings; on a miss it takes the next unused page-table
// entries and is recorded for later look-ups. Entries are handed out in order and never given back
// here, so usedPages only grows.
struct MapWindow final : sim::Attachment {
    struct Mapping {
        ULONGLONG physical;
        ULONG length;
        ULONG linear;
    };
    ULONG usedPages = 0;
    std::vector<Mapping> mappings;
};

}  // namespace

PVOID HalVlxMapPhysicalMemory(ULONGLONG physical, ULONG length) {
    using namespace platform::guest;
    sim::Machine& m = platform::kernel::TheMachine();
    platform::kernel::Point();
    sim::PhysicalMemory* memory = m.physicalMemory();
    // The zero test must come before length - 1, which would wrap; subtracting from the limit
    // keeps the end check from overflowing.
    if (memory == nullptr || !OperatingSystemRuns(m) || length == 0 || physical > 0xFFFFFFFFull ||
        0xFFFFFFFFull - physical < length - 1) {
        return nullptr;
    }
    // Wholly RAM, or wholly inside one device's range.
    if (!memory->IsRam(physical, length)) {
        const sim::PhysicalMemory::Device* device = memory->DeviceAt(physical);
        if (device == nullptr || physical + length > device->base + device->length) return nullptr;
    }
    MapWindow& window = m.Attach<MapWindow>();
    for (const MapWindow::Mapping& mapping : window.mappings) {
        if (physical >= mapping.physical && physical + length <= mapping.physical + mapping.length) {
            return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(mapping.linear + (physical - mapping.physical)));
        }
    }
    const ULONGLONG first = physical & ~ULONGLONG{kPageBytes - 1};
    // Counts every page touched: 8 bytes at 0x1FFC give first 0x1000 and (0x2004 - 0x1000 + 0xFFF)
    // / 0x1000 = 2.
    const ULONG pages = static_cast<ULONG>((physical + length - first + kPageBytes - 1) / kPageBytes);
    // usedPages never exceeds kWindowPages, so this cannot wrap.
    if (kWindowPages - window.usedPages < pages) return nullptr;
    for (ULONG i = 0; i < pages; ++i) {
        // 0x13 sets the x86 present, writable and cache-disable bits.
        memory->Write32(kWindowPageTable + 4 * (window.usedPages + i), static_cast<ULONG>(first + i * kPageBytes) | 0x13);
    }
    const ULONG linear = kWindowLinear + window.usedPages * kPageBytes + static_cast<ULONG>(physical - first);
    window.usedPages += pages;
    window.mappings.push_back(MapWindow::Mapping{physical, length, linear});
    // The new entries replace absent ones, which no translation holds; the TLB drops nothing.
    return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(linear));
}
