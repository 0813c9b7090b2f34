// The SMI-source and management-controller-host device models, and their index/data register files.
#include "platform/chipset/smi_devices.h"

#include <array>
#include <map>

#include "platform/chipset/bmc.h"
#include "platform/chipset/chipset.h"
#include "platform/hal/io_apic.h"
#include "platform/hal/pci.h"
#include "sim/core/machine.h"

namespace platform::chipset {
namespace {

using platform::pci::Function;

// The index is a byte, so it can only select registers 0 to 255 and the array needs no bounds
// check.
struct IndexedFile {
    std::array<UCHAR, 256> registers{};
    UCHAR index = 0;
};
// Attached to the machine, so the port handlers and the two accessors at the end work on the same
// registers.
struct IndexedFiles : sim::Attachment {
    std::map<ULONG, IndexedFile> files;  // by index port
};

// An index/data pair on the port bus: the index port selects, the data port reads and writes the
// selected register. Two devices answering there share the one file.
void PlaceIndexedFile(sim::Machine& machine, ULONG indexPort) {
    IndexedFiles& all = machine.Hardware<IndexedFiles>();
    // A second device asking for the same port must neither wipe the registers nor claim the ports
    // again: 1166:0200 and 0E11:A0F3 both ask for 0xCD6 and 0xC50.
    if (all.files.contains(indexPort)) return;
    all.files[indexPort] = IndexedFile{};
    sim::Machine* m = &machine;
    platform::pci::PortRange range;
    range.name = "index/data registers";
    range.base = indexPort;
    range.length = 2;
    // The handlers find the file by port at each access and hold no reference into the map. The
    // width is ignored: each access moves one byte.
    range.read = [m, indexPort](ULONG offset, ULONG) -> ULONG {
        IndexedFile& f = m->Hardware<IndexedFiles>().files[indexPort];
        return offset == 0 ? f.index : f.registers[f.index];
    };
    range.write = [m, indexPort](ULONG offset, ULONG, ULONG value) {
        IndexedFile& f = m->Hardware<IndexedFiles>().files[indexPort];
        if (offset == 0) {
            // Only the low byte selects: a write of 0x1234 selects register 0x34.
            f.index = static_cast<UCHAR>(value);
        } else {
            f.registers[f.index] = static_cast<UCHAR>(value);
        }
    };
    platform::pci::ClaimPorts(machine, std::move(range));
}

Function Plain(ULONG bus, ULONG device, ULONG function, USHORT vendor, USHORT id, UCHAR revision) {
    Function f;
    f.bus = bus;
    f.slot = platform::pci::SlotNumber(device, function);
    f.Set(PCI_VENDOR_ID, 2, vendor);
    f.Set(PCI_DEVICE_ID, 2, id);
    f.Set(0x08, 1, revision);
    f.Set(0x0E, 1, function != 0 ? 0x80 : 0x00);
    return f;
}

// Base addresses and the interrupt bytes are cleared after the install, so a device that needs a
// BAR must set it once this has returned.
void Put(sim::Machine& machine, Function f) {
    Function& installed = platform::pci::Install(machine, std::move(f));
    // The header the bus writes for a card does not belong to these functions.
    installed.Set(PCI_BASE_ADDRESS_0, 4, 0);
    installed.Set(PCI_BASE_ADDRESS_1, 4, 0);
    installed.Set(PCI_INTERRUPT_LINE, 2, 0);
}

}  // namespace

bool PlaceSmiDevice(sim::Machine& machine, USHORT vendor, USHORT device, ULONG bus, ULONG deviceNumber, ULONG function,
                    const SmiDeviceOptions& options) {
    // The vendor fills the high half, so 8086:7113 becomes 0x80867113.
    const ULONG ids = ULONG{vendor} << 16 | device;
    Function f = Plain(bus, deviceNumber, function, vendor, device, options.revision);
    switch (ids) {
    case 0x8086122E:
    case 0x80867000:
    case 0x80860484:
        // The SMI control dword: enables in bits 0-2.
        f.ClaimRegister(0xA0, 4, 0xFFFFFFFF);
        // The power-on value ends in 7, so all three enables start set.
        f.Set(0xA0, 4, kSmiControlAtPowerOn);
        Put(machine, std::move(f));
        return true;
    case 0x80860482:
        Put(machine, std::move(f));
        PlaceIndexedFile(machine, kIndexPort22);
        return true;
    case 0x80867113:
        // The function built above is dropped here; the callee makes its own.
        InstallPowerManagementFunction(machine, bus, deviceNumber, function, options.ioBase, options.revision);
        return true;
    case 0x11660200:
        // The number of the IO APIC the south bridge decodes, read-only.
        f.Set(0x74, 4, 0x000000C0 | (options.ioApic & 0xF));
        Put(machine, std::move(f));
        // The same four-bit mask as in dword 0x74 keeps the two in step: an option of 0x11 gives
        // 0xC1 there and IO APIC 1 here.
        platform::hal::InstallFurtherIoApic(machine, options.ioApic & 0xF);
        PlaceIndexedFile(machine, kIndexPortC50);
        PlaceIndexedFile(machine, kIndexPortCD6);
        return true;
    case 0x0E110001:
    case 0x80867110:
        Put(machine, std::move(f));
        return true;
    case 0x0E11A0F3:
        Put(machine, std::move(f));
        PlaceIndexedFile(machine, kIndexPortCD6);
        PlaceIndexedFile(machine, kIndexPortC50);
        return true;
    case 0x103C121A: {
        Put(machine, std::move(f));
        Function* placed = platform::pci::Find(machine, bus, platform::pci::SlotNumber(deviceNumber, function));
        if (options.ioBase != 0) {
            // BAR0 is aligned to 64 bytes and bit 0 marks it as I/O space: 0xE812 gives 0xE801.
            // The 1 added for the controller is a port offset, not that flag.
            placed->Set(PCI_BASE_ADDRESS_0, 4, (options.ioBase & 0xFFC0) | 1);
            MoveBmc(machine, (options.ioBase & 0xFFC0) + 1);
        }
        return true;
    }
    default:
        return false;
    }
}

// Uses find, since operator[] would create an empty file and a later placement would then skip
// claiming its ports. An unplaced file reads 0, just like a zero register.
UCHAR IndexedRegister(sim::Machine& machine, ULONG indexPort, UCHAR index) {
    IndexedFiles& all = machine.Hardware<IndexedFiles>();
    const auto it = all.files.find(indexPort);
    return it == all.files.end() ? 0 : it->second.registers[index];
}

// Leaves the selected index alone, and drops the value when no file is placed at the port.
void SetIndexedRegister(sim::Machine& machine, ULONG indexPort, UCHAR index, UCHAR value) {
    IndexedFiles& all = machine.Hardware<IndexedFiles>();
    const auto it = all.files.find(indexPort);
    if (it != all.files.end()) it->second.registers[index] = value;
}

}  // namespace platform::chipset
