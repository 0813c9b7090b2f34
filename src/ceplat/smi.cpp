// The SMI set-up: its device table (the SMI sources, the management controller's hosts and the
// memory controllers, each with a script of register changes), the search of the PCI buses, the
// scripts' routines, and then the management controller (smic.cpp) and port 0xEF.
#include <cstring>
#include <iterator>
#include <span>

#include "include/status.h"
#include "platform/hal/map_physical.h"
#include "platform/hal/pci.h"
#include "src/ceplat/ceplat_state.h"

namespace {

constexpr ULONG kSearchBuses = 16;
constexpr ULONG kSmiSetupPort = 0xEF;
constexpr UCHAR kSmiSetupDone = 9;

// A script step: an operation and four values. 0-7: the configuration dword at `a` of function
// (operation) of the found device AND `b` OR `c`; 8: port `a` AND `b` OR `c` (a zero mask writes
// `c` without reading); 9: routine `a`; 10: the end.
struct Step {
    ULONG operation;
    ULONG a, b, c, d;
};
static_assert(sizeof(Step) == 20);
constexpr ULONG kPortStep = 8, kRoutineStep = 9, kEndStep = 10;
enum Routine : ULONG { kPowerManagementOff, kSouthBridgeOff, kMoveSmic, kMemoryController };

// The two port steps of a write to an index/data pair: the register's index, then its value.
constexpr Step IndexStep(ULONG indexPort, ULONG index) { return {kPortStep, indexPort, 0, index, 0}; }
constexpr Step DataStep(ULONG indexPort, ULONG value) { return {kPortStep, indexPort + 1, 0, value, 0}; }

constexpr Step kNoScript[] = {{kEndStep, 0, 0, 0, 0}};
constexpr Step kSmiControl16[] = {{0, 0xA0, 0xFFF8, 0, 0}, {kEndStep, 0, 0, 0, 0}};
constexpr Step kSmiControl32[] = {{0, 0xA0, 0xFFFFFFF8, 0, 0}, {kEndStep, 0, 0, 0, 0}};
constexpr Step kIndexPair22[] = {IndexStep(0x22, 2), DataStep(0x22, 0x0F), IndexStep(0x22, 0xA0), DataStep(0x22, 8),
                             IndexStep(0x22, 2), DataStep(0x22, 0),    {kEndStep, 0, 0, 0, 0}};
constexpr Step kIndexPairsCD6C50[] = {IndexStep(0xCD6, 0), DataStep(0xCD6, 0), IndexStep(0xCD6, 2), DataStep(0xCD6, 0),
                               IndexStep(0xCD6, 3), DataStep(0xCD6, 0), IndexStep(0xCD6, 4), DataStep(0xCD6, 0),
                               IndexStep(0xC50, 3), DataStep(0xC50, 0), {kEndStep, 0, 0, 0, 0}};
constexpr Step kPowerManagementScript[] = {{kRoutineStep, kPowerManagementOff, 0, 0, 0}, {kEndStep, 0, 0, 0, 0}};
constexpr Step kSouthBridgeScript[] = {{kRoutineStep, kSouthBridgeOff, 0, 0, 0}, {kEndStep, 0, 0, 0, 0}};
constexpr Step kMoveSmicScript[] = {{kRoutineStep, kMoveSmic, 0, 0, 0}, {kEndStep, 0, 0, 0, 0}};
constexpr Step kMemoryControllerScript[] = {{kRoutineStep, kMemoryController, 0, 0, 0}, {kEndStep, 0, 0, 0, 0}};

// The scripts, by the index an entry names.
const std::span<const Step> kScripts[] = {kNoScript,         kSmiControl16,          kSmiControl32,
                                          kIndexPair22,      kIndexPairsCD6C50,      kPowerManagementScript,
                                          kSouthBridgeScript, kMoveSmicScript,       kMemoryControllerScript};
enum Script : ULONG {
    kScriptNone, kScriptSmiControl16, kScriptSmiControl32, kScriptIndexPair22, kScriptIndexPairsCD6C50, kScriptPowerManagement,
    kScriptSouthBridge, kScriptMoveSmic, kScriptMemoryController
};
static_assert(std::size(kScripts) == kScriptMemoryController + 1);

struct Row {
    ULONG kind;
    USHORT vendor;
    USHORT device;
    UCHAR lowestRevision;
    UCHAR cls;
    Script script;
};
// The device table, in its order: SMI sources, the management controller's hosts, memory controllers.
constexpr Row kRows[] = {
    {0, 0x8086, 0x122E, 0, CEP_CLASS_SMI_SOURCE, kScriptSmiControl16},
    {0, 0x8086, 0x7000, 0, CEP_CLASS_SMI_SOURCE, kScriptSmiControl16},
    {0, 0x8086, 0x0484, 3, CEP_CLASS_SMI_SOURCE, kScriptSmiControl32},
    {0, 0x8086, 0x0482, 0, CEP_CLASS_SMI_SOURCE, kScriptIndexPair22},
    {3, 0x8086, 0x7113, 0, CEP_CLASS_SMI_SOURCE, kScriptPowerManagement},
    {0, 0x1166, 0x0200, 0, CEP_CLASS_SMI_SOURCE, kScriptSouthBridge},
    {0, 0x0E11, 0x0001, 0, CEP_CLASS_SMI_SOURCE, kScriptNone},
    {0, 0x0E11, 0xA0F3, 0, CEP_CLASS_SMI_SOURCE, kScriptIndexPairsCD6C50},
    {0, 0x8086, 0x7110, 0, CEP_CLASS_MANAGEMENT_HOST, kScriptNone},
    {1, 0x103C, 0x121A, 0, CEP_CLASS_MANAGEMENT_HOST, kScriptMoveSmic},
    {0, 0x8086, 0x7190, 0, CEP_CLASS_MEMORY_CONTROLLER, kScriptMemoryController},
    {0, 0x8086, 0x7192, 0, CEP_CLASS_MEMORY_CONTROLLER, kScriptMemoryController},
    {0, 0x8086, 0x71A0, 0, CEP_CLASS_MEMORY_CONTROLLER, kScriptMemoryController},
    {0, 0x8086, 0x71A2, 0, CEP_CLASS_MEMORY_CONTROLLER, kScriptMemoryController},
    {0, 0x8086, 0x7180, 0, CEP_CLASS_MEMORY_CONTROLLER, kScriptMemoryController},
    {0, 0x8086, 0x1237, 0, CEP_CLASS_MEMORY_CONTROLLER, kScriptMemoryController},
    {0, 0x8086, 0x84CA, 0, CEP_CLASS_MEMORY_CONTROLLER, kScriptMemoryController},
    {0, 0x8086, 0x84C5, 0, CEP_CLASS_MEMORY_CONTROLLER, kScriptMemoryController},
    {0, 0x1166, 0x0005, 0, CEP_CLASS_MEMORY_CONTROLLER, kScriptMemoryController},
    {0, 0x1166, 0x0007, 0, CEP_CLASS_MEMORY_CONTROLLER, kScriptMemoryController},
    {0, 0x1166, 0x0009, 0, CEP_CLASS_MEMORY_CONTROLLER, kScriptMemoryController},
    {0, 0x1166, 0x0008, 0, CEP_CLASS_MEMORY_CONTROLLER, kScriptMemoryController},
};
static_assert(std::size(kRows) + 1 == CEP_TABLE_ENTRIES);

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

ULONG ConfigAddress(ULONG bus, ULONG deviceFunction) { return 0x80000000u | (bus & 0xFF) << 16 | (deviceFunction & 0xFF) << 8; }

// Power-management I/O block off: the SMI and power-management event enables of the block the
// function's base register names.
void PowerManagementOff(ULONG address) {
    const ULONG base = CepBusRead(address, 0x40, 2) & 0xFFC0;
    if (base == 0) return;
    auto word = [base](ULONG offset) { return reinterpret_cast<PUSHORT>(ULONG_PTR{base + offset}); };
    auto dword = [base](ULONG offset) { return reinterpret_cast<PULONG>(ULONG_PTR{base + offset}); };
    WRITE_PORT_USHORT(word(0x02), static_cast<USHORT>(READ_PORT_USHORT(word(0x02)) & ~1u));
    WRITE_PORT_USHORT(word(0x04), static_cast<USHORT>(READ_PORT_USHORT(word(0x04)) & ~1u));
    WRITE_PORT_USHORT(word(0x0E), 0);
    WRITE_PORT_ULONG(dword(0x28), (READ_PORT_ULONG(dword(0x28)) & ~0x00010001u) | 0x01000000u);
    WRITE_PORT_USHORT(word(0x20), static_cast<USHORT>(READ_PORT_USHORT(word(0x20)) & 0xF2E6));
}

void IndexedAnd(ULONG indexPort, UCHAR index, UCHAR mask) {
    WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(ULONG_PTR{indexPort}), index);
    const PUCHAR data = reinterpret_cast<PUCHAR>(ULONG_PTR{indexPort + 1});
    WRITE_PORT_UCHAR(data, static_cast<UCHAR>(READ_PORT_UCHAR(data) & mask));
}
void IndexedSet(ULONG indexPort, UCHAR index, UCHAR value) {
    WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(ULONG_PTR{indexPort}), index);
    WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(ULONG_PTR{indexPort + 1}), value);
}

// South-bridge SMI sources off: the redirection entry 0x3E/0x3F of the IO APIC it numbers, then
// its index/data registers.
void SouthBridgeOff(ULONG address) {
    const ULONG number = CepBusRead(address, 0x74, 4) & 0xF;
    const ULONG physical = (0xFEC00 + number) * 4096;
    if (PVOID mapped = HalVlxMapPhysicalMemory(physical, 1024); mapped != nullptr) {
        volatile ULONG* select = reinterpret_cast<volatile ULONG*>(mapped);
        volatile ULONG* window = reinterpret_cast<volatile ULONG*>(reinterpret_cast<ULONG_PTR>(mapped) + 0x10);
        for (ULONG reg : {0x3Eu, 0x3Fu}) {
            WRITE_REGISTER_ULONG(select, reg);
            if ((READ_REGISTER_ULONG(window) & 0x10000u) == 0) continue;
            WRITE_REGISTER_ULONG(select, 0x3E);
            WRITE_REGISTER_ULONG(window, READ_REGISTER_ULONG(window) & ~0x10000u);
        }
        // The HAL keeps its window's mappings (the same range maps to the same address again):
        // there is nothing to give back.
    }
    IndexedAnd(0xC50, 3, static_cast<UCHAR>(~0x02u));
    IndexedSet(0xCD6, 0, 0);
    IndexedAnd(0xCD6, 4, static_cast<UCHAR>(~0x01u));
}

// A management controller's host: the SMIC registers at its I/O BAR0.
void MoveSmic(ULONG address) {
    const ULONG bar0 = CepBusRead(address, PCI_BASE_ADDRESS_0, 4);
    if (bar0 == 0) return;
    CepS().SmicDataPort = (bar0 & 0xFFC0) + 1;
}

void CallRoutine(ULONG routine, PlatformStateRecord* state, const CepDeviceEntry& entry, ULONG bus, ULONG deviceFunction) {
    const ULONG address = ConfigAddress(bus, deviceFunction);
    switch (routine) {
    case kPowerManagementOff: PowerManagementOff(address); break;
    case kSouthBridgeOff: SouthBridgeOff(address); break;
    case kMoveSmic: MoveSmic(address); break;
    case kMemoryController: CepSetupMemoryController(state, entry, bus, deviceFunction); break;
    default: break;
    }
}

void RunScript(PlatformStateRecord* state, const CepDeviceEntry& entry, ULONG bus, ULONG deviceFunction) {
    if (entry.Script >= std::size(kScripts)) return;
    for (const Step& step : kScripts[entry.Script]) {
        if (step.operation == kEndStep) break;
        if (step.operation < kPortStep) {
            // The dword of function (operation) of the found device.
            const ULONG address = ConfigAddress(bus, (deviceFunction & ~7u) | step.operation);
            CepBusWrite(address, step.a, 4, (CepBusRead(address, step.a, 4) & step.b) | step.c);
        } else if (step.operation == kPortStep) {
            const PUCHAR port = reinterpret_cast<PUCHAR>(ULONG_PTR{step.a});
            const UCHAR value = step.b == 0 ? static_cast<UCHAR>(step.c) : static_cast<UCHAR>((READ_PORT_UCHAR(port) & step.b) | step.c);
            WRITE_PORT_UCHAR(port, value);
        } else if (step.operation == kRoutineStep) {
            CallRoutine(step.a, state, entry, bus, deviceFunction);
        }
    }
}

}  // namespace

void CepBuildDeviceTable(std::array<CepDeviceEntry, CEP_TABLE_ENTRIES>& entries) {
    std::memset(entries.data(), 0, sizeof entries);
    std::size_t n = 0;
    for (const Row& r : kRows) {
        CepDeviceEntry& e = entries[n++];
        e.Kind = r.kind;
        e.VendorId = r.vendor;
        e.DeviceId = r.device;
        e.LowestRevision = r.lowestRevision;
        e.Class = r.cls;
        e.Script = r.script;
    }
    entries[n].Kind = CEP_TABLE_END;
}

BOOLEAN VlxPlatform32_SetupSmi(PlatformStateRecord* state) {
    if (state == nullptr) return FALSE;
    CepState& s = CepS();
    CepBuildDeviceTable(s.Entries);  // every instance count zero
    std::memset(state, 0, sizeof *state);
    s.SmicDataPort = CEP_SMIC_DATA_PORT;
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
    state->ManagementControllerResult = static_cast<ULONG>(CepSetupManagementController());
    WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(ULONG_PTR{kSmiSetupPort}), kSmiSetupDone);
    return smiSourceFound;
}
