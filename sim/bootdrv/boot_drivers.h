// Stand-ins for the boot drivers of the disk provider (INT 13h, kind 1) and of the keyboard
// provider (INT 16h, kind 2), which later drivers replace. Each loads on an IOP after the monitor
// and registers with the SCP's boot-driver table. The disk stand-in serves reads and the drive
// parameters from the raw image disks/boot.img of the IOP's machine folder and reports the boot
// device usable when the image is there; the keyboard stand-in answers that no key is pending.
//
// Under the service's Parameters key, PendRequest = N leaves the driver's Nth request pending
// and completes it PendMilliseconds (default 3000) later through VlxScp_CompleteBootRequest.
#pragma once

#include "platform/nt/driver.h"
#include "platform/nt/ke.h"
#include "platform/nt/ntdef.h"

struct IopPacketDescriptor;

namespace bootdrv {

constexpr char kDiskServiceName[] = "DiskBootDriverSeam";
constexpr char kKeyboardServiceName[] = "KeyboardBootDriverSeam";

// The image's geometry as INT 13h function 8 reports it.
constexpr ULONG kSectorsPerTrack = 63;
constexpr ULONG kHeads = 16;
constexpr ULONG kSectorBytes = 512;

// What one stand-in did on its machine.
struct BootDriverRecord {
    ULONG requests = 0;
    ULONG pended = 0;
    ULONG completedLater = 0;
    ULONG starts = 0;
    ULONG ends = 0;
    UCHAR lastEndArgument = 0xFF;
    ULONG sectorsRead = 0;
    ULONG failures = 0;  // requests answered with an error in AH
    // Leaving a request pending.
    ULONG pendRequest = 0;
    ULONG pendMilliseconds = 3000;
    IopPacketDescriptor* pending = nullptr;
    KTIMER timer{};
    KDPC dpc{};
};

struct BootDriverState : platform::ImageData {
    BootDriverRecord disk;
    BootDriverRecord keyboard;
};

BootDriverState& BootDrivers();

class DiskBootDriverSeam : public platform::Driver {
public:
    NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, PUNICODE_STRING registryPath) override;
};

class KeyboardBootDriverSeam : public platform::Driver {
public:
    NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, PUNICODE_STRING registryPath) override;
};

}  // namespace bootdrv
