// The SMI-source devices and management-controller hosts a CE may carry besides its chipset, as
// functions on its PCI bus with the registers the platform driver's SMI set-up touches, and the
// index/data register files some of them answer on the port bus. Each is placed by whoever builds
// the machine (a test); the default platform has only its own chipset's (chipset.md).
#pragma once

#include "platform/nt/ntdef.h"

namespace sim {
class Machine;
}

namespace platform::chipset {

struct SmiDeviceOptions {
    UCHAR revision = 0x02;
    ULONG ioApic = 1;  // 1166:0200: the IO APIC it numbers (its configuration dword 0x74, low four bits)
    ULONG ioBase = 0;  // 8086:7113: its I/O block; 103C:121A: its I/O BAR0 (0: none)
};

// Places the function with these ids at bus, device and function: 8086:122E, 7000, 0484 and 0482,
// 8086:7113, 1166:0200, 0E11:0001 and A0F3, 8086:7110, 103C:121A. False for any other ids.
// A 103C:121A with an I/O BAR0 moves the machine's management controller behind it (BAR0 &
// 0xFFC0 plus 1, 2, 3); a 1166:0200 puts the IO APIC it numbers on the machine.
bool PlaceSmiDevice(sim::Machine& machine, USHORT vendor, USHORT device, ULONG bus, ULONG deviceNumber, ULONG function,
                    const SmiDeviceOptions& options = {});

// The index/data register files: 256 byte registers behind an index port and the data port after
// it, placed with the devices that answer there and kept across boots. Power-on values 0.
constexpr ULONG kIndexPort22 = 0x22, kIndexPortCD6 = 0xCD6, kIndexPortC50 = 0xC50;
UCHAR IndexedRegister(sim::Machine& machine, ULONG indexPort, UCHAR index);
void SetIndexedRegister(sim::Machine& machine, ULONG indexPort, UCHAR index, UCHAR value);

// The power-on value of dword 0xA0 of 8086:122E, 7000 and 0484 (its SMI enables in bits 0-2).
constexpr ULONG kSmiControlAtPowerOn = 0x00A50F07;

}  // namespace platform::chipset
