// The SMI set-up's device table and its search of the PCI buses. This build holds the table's
// memory-controller rows: the lockstep engine finds its memory controller through them. The SMI
// sources, the management controller's host and the management controller itself join later.
#include <cstring>
#include <iterator>

#include "include/status.h"
#include "platform/hal/pci.h"
#include "src/ceplat/ceplat_state.h"

namespace {

constexpr ULONG kSearchBuses = 16;
constexpr ULONG kScriptMemoryController = 0;  // the only script: the family's routine

struct Row {
    USHORT vendor;
    USHORT device;
};
// The memory-controller rows, in table order.
constexpr Row kMemoryControllers[] = {
    {0x8086, 0x7190}, {0x8086, 0x7192}, {0x8086, 0x71A0}, {0x8086, 0x71A2}, {0x8086, 0x7180}, {0x8086, 0x1237},
    {0x8086, 0x84CA}, {0x8086, 0x84C5}, {0x1166, 0x0005}, {0x1166, 0x0007}, {0x1166, 0x0009}, {0x1166, 0x0008},
};
static_assert(std::size(kMemoryControllers) + 1 == CEP_TABLE_ENTRIES);

// Where the search goes on from: the next bus, device and function to look at.
struct Cursor {
    ULONG bus = 0;
    ULONG device = 0;
    ULONG function = 0;
    ULONG functionZero = 0xFFFFFFFF;  // the ids function 0 of the current device read
};

bool Advance(Cursor& c, bool endDevice) {
    if (!endDevice && ++c.function < 8) return true;
    c.function = 0;
    if (++c.device < PCI_MAX_DEVICES) return true;
    c.device = 0;
    return ++c.bus < kSearchBuses;
}

ULONG ReadIds(ULONG bus, ULONG device, ULONG function) {
    ULONG ids = 0xFFFFFFFF;
    if (HalGetBusDataByOffset(PCIConfiguration, bus, platform::pci::SlotNumber(device, function), &ids, 0, sizeof ids) != sizeof ids) {
        return 0xFFFFFFFF;
    }
    return ids;
}

// The next function with the entry's ids from the cursor on; its 256 configuration bytes go into
// the entry. The cursor then stands after it.
NTSTATUS FindNext(CepDeviceEntry& entry, Cursor& c, ULONG* bus, ULONG* deviceFunction) {
    if (entry.VendorId == 0 && entry.DeviceId == 0) return STATUS_VLX_UNSUPPORTED_REQUEST;
    const ULONG wanted = entry.VendorId | static_cast<ULONG>(entry.DeviceId) << 16;
    if (c.bus >= kSearchBuses) return STATUS_VLX_PLATFORM_NO_MORE_DEVICES;
    for (;;) {
        const ULONG ids = ReadIds(c.bus, c.device, c.function);
        if (c.function == 0) c.functionZero = ids;
        // An absent function ends the device, as does a function that repeats function 0's ids
        // (a single-function device answering on every function).
        const bool endDevice = (ids & 0xFFFF) == PCI_INVALID_VENDORID || (c.function != 0 && ids == c.functionZero);
        if (!endDevice && ids == wanted) {
            *bus = c.bus;
            *deviceFunction = c.device << 3 | c.function;
            HalGetBusDataByOffset(PCIConfiguration, c.bus, platform::pci::SlotNumber(c.device, c.function), entry.Config, 0,
                                  sizeof entry.Config);
            Advance(c, false);
            return STATUS_SUCCESS;
        }
        if (!Advance(c, endDevice)) return STATUS_VLX_PLATFORM_NO_MORE_DEVICES;
    }
}

void RunScript(PlatformStateRecord* state, const CepDeviceEntry& entry, ULONG bus, ULONG deviceFunction) {
    if (entry.Script == kScriptMemoryController) CepSetupMemoryController(state, entry, bus, deviceFunction);
}

}  // namespace

void CepBuildDeviceTable(std::array<CepDeviceEntry, CEP_TABLE_ENTRIES>& entries) {
    std::memset(entries.data(), 0, sizeof entries);
    std::size_t n = 0;
    for (const Row& r : kMemoryControllers) {
        CepDeviceEntry& e = entries[n++];
        e.VendorId = r.vendor;
        e.DeviceId = r.device;
        e.Class = CEP_CLASS_MEMORY_CONTROLLER;
        e.Script = kScriptMemoryController;
    }
    entries[n].Kind = CEP_TABLE_END;
}

BOOLEAN VlxPlatform32_SetupSmi(PlatformStateRecord* state) {
    if (state == nullptr) return FALSE;
    CepState& s = CepS();
    CepBuildDeviceTable(s.Entries);  // every instance count zero
    std::memset(state, 0, sizeof *state);
    BOOLEAN smiSourceFound = FALSE;
    for (CepDeviceEntry& e : s.Entries) {
        if (e.Kind == CEP_TABLE_END) break;
        Cursor cursor;
        ULONG bus = 0, deviceFunction = 0;
        while (FindNext(e, cursor, &bus, &deviceFunction) == STATUS_SUCCESS) {
            if (e.Class == CEP_CLASS_SMI_SOURCE) {
                state->SmiVendorId = e.VendorId;
                state->SmiDeviceId = e.DeviceId;
                smiSourceFound = TRUE;
            }
            if (e.Config[8] >= e.LowestRevision) {
                ++e.InstanceCount;
                RunScript(state, e, bus, deviceFunction);
            }
        }
    }
    // The management controller's interrupt enables and port 0xEF come with the SMI sources.
    return smiSourceFound;
}
