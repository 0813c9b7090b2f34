// The chipset of a CE machine as simulated devices on its PCI bus and port bus: the host bridge
// (also its memory controller), the south bridge's ISA and power-management functions, the BIOS
// shadow the host bridge's PAM registers steer, and the memory-controller families a CE may carry
// in the host bridge's place. The devices and registers of each choice are listed in chipset.md.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/hal/pci.h"
#include "platform/nt/ntdef.h"

namespace sim {
class Machine;
}

namespace platform::chipset {

// The choices of a CE machine's chipset (its `Chipset=` setting). Rowanmere is the default
// platform (a 440GX host bridge); each other choice puts that memory controller in the host
// bridge's slot and keeps the south bridge and the card.
enum class Chipset { Rowanmere, i440BX, i440LX, i440FX, i450NX, i450GX, RCC1, RCC2, RCC3, RCC2_HE };
// The setting's names, matched without regard to case; nullopt for a name that is none.
std::optional<Chipset> ChipsetByName(std::string_view name);
const char* ChipsetName(Chipset chipset);
// Every name, for the settings file's comment: "Rowanmere, 440BX, ...".
std::string ChipsetNames();

// Where the devices sit: bus 0, each at a device of its own, clear of the ZIC card's (6).
constexpr ULONG kHostBridgeDevice = 0;
constexpr ULONG kSouthBridgeDevice = 7;
constexpr ULONG kIsaFunction = 0, kIdeFunction = 1, kUsbFunction = 2, kPowerManagementFunction = 3;
constexpr USHORT kIntelVendor = 0x8086;
constexpr USHORT kHostBridge440GX = 0x71A0, kHostBridge440BX = 0x7190, kIsa = 0x7110, kIde = 0x7111, kUsb = 0x7112,
                 kPowerManagement = 0x7113;
// The power-management function's I/O block (64 bytes) as the firmware placed it.
constexpr ULONG kPowerManagementIoBase = 0xE400;
constexpr ULONG kPowerManagementIoBytes = 64;
// Its control word (I/O +4): the sleep enable and the sleep type (bits 10-12; 3 is suspend with
// memory kept).
constexpr ULONG kPmControl = 4;
constexpr ULONG kSleepEnable = 0x2000;
constexpr ULONG kSleepTypeShift = 10;
constexpr ULONG kSleepSuspend = 3;

// The firmware image as the CE sees it in the BIOS shadow (0xC0000-0xFFFFF): the reset jump at
// 0xFFFF0 (as at 0xFFFFFFF0 in the firmware's top page) and the first bytes of the reset entry
// it names, F000:E05B; every other byte of the image reads zero.
constexpr ULONG kShadowBase = 0xC0000, kShadowEnd = 0x100000;
constexpr USHORT kResetEntryOffset = 0xE05B, kResetEntrySegment = 0xF000;
constexpr ULONG kResetEntryPhysical = kResetEntrySegment * 16u + kResetEntryOffset;
constexpr std::uint8_t kResetJump[5] = {0xEA, 0x5B, 0xE0, 0x00, 0xF0};
constexpr std::uint8_t kResetEntryBytes[8] = {0xFA, 0xFC, 0x31, 0xC0, 0x8E, 0xD0, 0xBC, 0x00};
// A byte of the firmware image at a physical address of the shadow.
std::uint8_t FirmwareImageByte(ULONG physical);

// Installs `chipset` on the machine, as at its power-on: the functions with their registers at
// their reset values, the configuration ports 0xCF8/0xCFC, the power-management I/O block, and on
// a machine with physical memory the shadow's gate (a 440BX/GX host bridge's PAM registers). A
// later install replaces what an earlier one put (the machine's next power-on with another
// chipset). The ZIC card is not part of it.
void Install(sim::Machine& machine, Chipset chipset);
// A PIIX4 power-management function (8086:7113) at bus, device and function, with its registers
// and its own 64-byte I/O block at `ioBase` (the default platform's at kPowerManagementIoBase).
platform::pci::Function& InstallPowerManagementFunction(sim::Machine& machine, ULONG bus, ULONG device, ULONG function,
                                                        ULONG ioBase, UCHAR revision = 0x02);
// A write of a power-management function's control word with the sleep enable set asks the
// machine to sleep (the word keeps what was written, as the block's other registers do): `hook` is told the sleep type, in the writer's
// context, once the word is stored. Kept across boots and installs; the CE model's.
void SetSleepHook(sim::Machine& machine, std::function<void(ULONG sleepType)> hook);
// The chipset installed last on the machine (nullopt: none).
std::optional<Chipset> Installed(sim::Machine& machine);
// What the firmware does to the shadow at each power-on and cold boot, once the memory has been
// cleared: copies its image into the shadow's DRAM and leaves every region read from DRAM and
// write-protected (PAM 0x59 = 0x10, 0x5A-0x5F = 0x11).
void ShadowFirmware(sim::Machine& machine);

// The memory controller's ECC mode as its own registers say (0 none, 1 other, 2 parity, 3
// check-only, 4 check and correct, 5 correct and scrub); 0 without a memory controller.
ULONG EccMode(sim::Machine& machine);
// A memory error in the memory controller: kind 0x10 single-bit, 0x20 multi-bit, 0x01 and 0x02
// the further kinds of the families that have them. Latched in the family's status registers
// (cleared by writing one, as the family's registers say) only while the ECC mode detects errors
// (2 to 5); false when nothing was latched (mode, kind not in the family, no controller).
bool InjectMemoryError(sim::Machine& machine, ULONG kind);

}  // namespace platform::chipset
