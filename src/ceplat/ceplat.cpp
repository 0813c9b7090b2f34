// The platform driver's entry, its version, the chipset scan and the initialisation that hands
// the HAL the callback table; configuration access by the bus-data services and by the ports.
#include <algorithm>
#include <cstring>

#include "include/status.h"
#include "platform/hal/map_physical.h"
#include "platform/hal/pci.h"
#include "platform/hal/vlxhal.h"
#include "platform/nt/ke.h"
#include "src/ceplat/ceplat_state.h"

namespace {

// Initialisation scans PCI configuration space through the HAL's bus-data services and keeps one
// configuration address per wanted device in the driver's state, where zero means not found. Only
// when each entry is filled does it fill the callback table, map the top page, work out the DRAM
// control values and offer the table to the HAL. The callbacks later find that state through CepS
// and reach the same devices with the port accessors, which take the same address form as the bus
// accessors. The outcome is kept, so later calls return it without a new scan.
constexpr ULONG kTopPagePhysical = 0xFFFFF000;
constexpr ULONG kPageBytes = 4096;
constexpr ULONG kMaxBuses = 256;

// What the scan looks for, by entry.
struct Wanted {
    CepDevice entry;
    USHORT vendor;
    USHORT device;
};
// Both host bridge ids fill the same entry, so either one satisfies the check for missing devices.
constexpr Wanted kWanted[] = {
    {CEP_HOST_BRIDGE, 0x8086, 0x71A0}, {CEP_HOST_BRIDGE, 0x8086, 0x71A2}, {CEP_ISA, 0x8086, 0x7110},
    {CEP_POWER_MANAGEMENT, 0x8086, 0x7113}, {CEP_ZIC, 0x7A5C, 0x0003},
};

// A configuration address's bus and HAL slot number.
ULONG BusOf(ULONG address) { return (address >> 16) & 0xFF; }
// Address 0x80003B00, for example, gives device 7 and function 3, on bus 0.
ULONG SlotOf(ULONG address) { return platform::pci::SlotNumber((address >> 11) & 0x1F, (address >> 8) & 7); }

// For each bus while its first function answers, every device and function.
void ScanBuses(CepState& s) {
    for (ULONG bus = 0; bus < kMaxBuses; ++bus) {
        USHORT probe = 0;
        // Only a return of zero, meaning no such bus, ends the scan; an empty slot 0 still returns
        // bytes and lets it go on.
        if (HalGetBusDataByOffset(PCIConfiguration, bus, 0, &probe, 0, sizeof probe) == 0) return;
        for (ULONG device = 0; device < PCI_MAX_DEVICES; ++device) {
            for (ULONG function = 0; function < 8; ++function) {
                USHORT ids[2] = {PCI_INVALID_VENDORID, 0};
                const ULONG n = HalGetBusDataByOffset(PCIConfiguration, bus, platform::pci::SlotNumber(device, function), ids, 0,
                                                      sizeof ids);
                if (n < sizeof ids || ids[0] == PCI_INVALID_VENDORID) continue;
                for (const Wanted& w : kWanted) {
                    // The first match in bus, device, function order is kept; later duplicates are
                    // ignored because the entry is no longer zero.
                    if (ids[0] == w.vendor && ids[1] == w.device && s.Device[w.entry] == 0) {
                        s.Device[w.entry] = platform::pci::ConfigAddress(bus, device, function);
                    }
                }
            }
        }
    }
}

}  // namespace

CepState& CepS() {
    VlxCep32Driver* d = platform::CurrentDriver<VlxCep32Driver>();
    // The callbacks carry no context argument, so without a loaded driver there is no state to
    // work on and the system stops here.
    if (d == nullptr) KeBugCheckEx(CEP_NOT_LOADED, 0, 0, 0, 0);
    return d->state();
}

NTSTATUS VlxCep32Driver::DriverEntry(DRIVER_OBJECT*, PUNICODE_STRING) {
    (void)VlxPlatform32_Initialize(nullptr);
    // The driver stays loaded even when initialisation fails; a later call to
    // VlxPlatform32_Initialize returns the kept status.
    return STATUS_SUCCESS;
}

ULONG CepBusRead(ULONG address, ULONG offset, ULONG width) {
    ULONG v = 0;
    if (HalGetBusDataByOffset(PCIConfiguration, BusOf(address), SlotOf(address), &v, offset, width) != width) {
        // A failed read looks like an absent device, all ones in the width asked for: 0xFF for 1,
        // 0xFFFF for 2. Width 4 is apart because shifting a 32-bit value by 32 is undefined.
        return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    }
    return v;
}

void CepBusWrite(ULONG address, ULONG offset, ULONG width, ULONG value) {
    HalSetBusDataByOffset(PCIConfiguration, BusOf(address), SlotOf(address), &value, offset, width);
}

ULONG CepPortRead(ULONG address, ULONG offset, ULONG width) {
    // The address port selects a whole dword and the low offset bits pick the byte lane: offset
    // 0x57 selects 0x54 and reads at the data port plus 3. No other configuration access may come
    // between the two steps.
    WRITE_PORT_ULONG(reinterpret_cast<PULONG>(ULONG_PTR{platform::pci::kConfigAddressPort}), address | (offset & 0xFC));
    const ULONG_PTR data = platform::pci::kConfigDataPort + (offset & 3);
    switch (width) {
        case 1: return READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(data));
        case 2: return READ_PORT_USHORT(reinterpret_cast<PUSHORT>(data));
        default: return READ_PORT_ULONG(reinterpret_cast<PULONG>(data));
    }
}

void CepPortWrite(ULONG address, ULONG offset, ULONG width, ULONG value) {
    WRITE_PORT_ULONG(reinterpret_cast<PULONG>(ULONG_PTR{platform::pci::kConfigAddressPort}), address | (offset & 0xFC));
    const ULONG_PTR data = platform::pci::kConfigDataPort + (offset & 3);
    switch (width) {
        case 1: WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(data), static_cast<UCHAR>(value)); break;
        case 2: WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(data), static_cast<USHORT>(value)); break;
        default: WRITE_PORT_ULONG(reinterpret_cast<PULONG>(data), value); break;
    }
}

void VlxPlatform32_GetVersion(ComponentVersionRecord* record) {
    if (record == nullptr) return;
    *record = ComponentVersionRecord{};
    record->elementId = VLXPLATFORM32_ELEMENT;
    record->componentId = VLXPLATFORM32_COMPONENT;
    // Widened from 8-bit characters, at most 31 of them and a terminator.
    const std::size_t n = std::min<std::size_t>(std::strlen(VLXPLATFORM32_PLATFORM), ComponentVersionRecord::kNameChars - 1);
    // Going through UCHAR stops sign extension: where char is signed, byte 0xE9 would otherwise
    // widen to 0xFFE9 instead of 0x00E9.
    for (std::size_t i = 0; i < n; ++i) record->name[i] = static_cast<WCHAR>(static_cast<UCHAR>(VLXPLATFORM32_PLATFORM[i]));
    record->version = VersionStamp::Product(4, 0, 12);
}

NTSTATUS VlxPlatform32_Initialize(PlatformCallbackTable** table) {
    CepState& s = CepS();
    if (!s.Initialized) {
        // Set before the work, so a failed attempt is not repeated either.
        s.Initialized = TRUE;
        ScanBuses(s);
        s.Table.Size = PLATFORM_CALLBACK_TABLE_SIZE;
        s.Status = STATUS_SUCCESS;
        for (ULONG address : s.Device) {
            if (address == 0) s.Status = STATUS_VLX_PLATFORM_DEVICE_MISSING;
        }
        if (s.Status == STATUS_SUCCESS) {
            CepFillCallbacks(s.Table);
            // The top page holds the processor's reset entry.
            s.TopPage = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(HalVlxMapPhysicalMemory(kTopPagePhysical, kPageBytes)));
            const ULONG hb = s.Device[CEP_HOST_BRIDGE];
            const auto dram = static_cast<UCHAR>(CepBusRead(hb, 0x57, 1));
            // Both values come from one reading, so the callbacks change only bits 0-2: 0x0A gives
            // 0x08 cleared and 0x0F set.
            s.DramControlCleared = static_cast<UCHAR>(dram & ~0x07);
            s.DramControlSet = static_cast<UCHAR>(dram | 0x07);
            // Data-integrity mode off, every DRAM row marked as without ECC.
            CepBusWrite(hb, 0x50, 4, (CepBusRead(hb, 0x50, 4) & ~0x180u) | 0xFF000000u);
            // Handed over last, once the state its routines use is in place.
            if (HalVlxSetPlatformCallbacks(&s.Table) == 0) s.Status = STATUS_VLX_PLATFORM_CALLBACKS_REFUSED;
        }
    }
    if (table != nullptr) *table = &s.Table;
    return s.Status;
}
