// The PCI bus of a machine and the HAL's calls that find a device on it, give it its resources,
// map its memory and reach its ports and registers; physically contiguous memory with its
// physical addresses. Everything belongs to one machine: its bus to the machine's hardware (kept
// across boots), resource claims, mappings and contiguous memory to the boot.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "platform/hal/hal.h"
#include "platform/nt/io.h"
#include "platform/nt/ntdef.h"

namespace sim {
class Machine;
}

using PHYSICAL_ADDRESS = LARGE_INTEGER;
using PPHYSICAL_ADDRESS = PHYSICAL_ADDRESS*;

enum BUS_DATA_TYPE { Cmos = 0, EisaConfiguration = 1, Pos = 2, CbusConfiguration = 3, PCIConfiguration = 4 };
enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };

// A slot number: the device (bits 0-4) and function (bits 5-7) on its bus.
struct PCI_SLOT_NUMBER {
    union {
        struct {
            ULONG DeviceNumber : 5;
            ULONG FunctionNumber : 3;
            ULONG Reserved : 24;
        } bits;
        ULONG AsULONG;
    } u;
};
constexpr USHORT PCI_INVALID_VENDORID = 0xFFFF;
constexpr ULONG PCI_MAX_DEVICES = 32;
constexpr ULONG PCI_COMMON_HDR_LENGTH = 64;
// Configuration header offsets and command and status bits used here.
constexpr ULONG PCI_VENDOR_ID = 0x00, PCI_DEVICE_ID = 0x02, PCI_COMMAND = 0x04, PCI_STATUS = 0x06;
constexpr ULONG PCI_BASE_ADDRESS_0 = 0x10, PCI_BASE_ADDRESS_1 = 0x14, PCI_INTERRUPT_LINE = 0x3C, PCI_INTERRUPT_PIN = 0x3D;
constexpr USHORT PCI_ENABLE_IO_SPACE = 0x1, PCI_ENABLE_MEMORY_SPACE = 0x2, PCI_ENABLE_BUS_MASTER = 0x4;
constexpr USHORT PCI_STATUS_DETECTED_PARITY_ERROR = 0x8000;

// Resources a slot assignment hands out.
enum CM_RESOURCE_TYPE : UCHAR { CmResourceTypeNull = 0, CmResourceTypePort = 1, CmResourceTypeInterrupt = 2, CmResourceTypeMemory = 3 };
struct CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    union {
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Port;
        struct {
            ULONG Level;
            ULONG Vector;
            KAFFINITY Affinity;
        } Interrupt;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Memory;
    } u;
};
struct CM_PARTIAL_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
};
struct CM_FULL_RESOURCE_DESCRIPTOR {
    INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
    CM_PARTIAL_RESOURCE_LIST PartialResourceList;
};
struct CM_RESOURCE_LIST {
    ULONG Count;
    CM_FULL_RESOURCE_DESCRIPTOR List[1];
};
using PCM_RESOURCE_LIST = CM_RESOURCE_LIST*;

// Configuration space: a bus that does not exist returns 0 bytes; an empty slot returns the
// vendor id 0xFFFF (2 bytes). Writes reach the command register, the status register (a 1
// clears its bit), the base address registers (all ones reads back the size) and the interrupt
// line; the rest is read-only.
ULONG HalGetBusData(BUS_DATA_TYPE type, ULONG busNumber, ULONG slotNumber, PVOID buffer, ULONG length);
ULONG HalGetBusDataByOffset(BUS_DATA_TYPE type, ULONG busNumber, ULONG slotNumber, PVOID buffer, ULONG offset, ULONG length);
ULONG HalSetBusData(BUS_DATA_TYPE type, ULONG busNumber, ULONG slotNumber, PVOID buffer, ULONG length);
ULONG HalSetBusDataByOffset(BUS_DATA_TYPE type, ULONG busNumber, ULONG slotNumber, PVOID buffer, ULONG offset, ULONG length);
// Claims the slot's resources for the caller and answers them (port, interrupt, memory, in that
// order; the list from non-paged pool, freed by the caller with ExFreePool). A slot already
// claimed in this boot answers STATUS_CONFLICTING_ADDRESSES; an empty one STATUS_NO_SUCH_DEVICE.
NTSTATUS HalAssignSlotResources(PUNICODE_STRING registryPath, PUNICODE_STRING driverClassName, PDRIVER_OBJECT driverObject,
                                PDEVICE_OBJECT deviceObject, INTERFACE_TYPE busType, ULONG busNumber, ULONG slotNumber,
                                PCM_RESOURCE_LIST* allocatedResources);
// Gives a claim back (our stand-in's counterpart of the claim); STATUS_NOT_FOUND when none.
NTSTATUS HalReleaseSlotResources(INTERFACE_TYPE busType, ULONG busNumber, ULONG slotNumber);
// Bus addresses are system addresses here: TRUE for an address inside a range a device on that
// bus decodes; *addressSpace is 1 for a port, 0 for memory.
BOOLEAN HalTranslateBusAddress(INTERFACE_TYPE busType, ULONG busNumber, PHYSICAL_ADDRESS busAddress, PULONG addressSpace,
                               PPHYSICAL_ADDRESS translatedAddress);
// Maps a device's memory range: the address of the device's memory itself (null when nothing
// decodes the range). Register reads and writes through it reach the device.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS physicalAddress, SIZE_T numberOfBytes, MEMORY_CACHING_TYPE cacheType);
void MmUnmapIoSpace(PVOID baseAddress, SIZE_T numberOfBytes);
// Physically contiguous memory, page aligned, below `highest`; physical addresses from 1 GB up.
// Zero when it comes, its pages committed only as they are touched.
PVOID MmAllocateContiguousMemory(SIZE_T numberOfBytes, PHYSICAL_ADDRESS highestAcceptableAddress);
void MmFreeContiguousMemory(PVOID baseAddress);
// The physical address of a byte of contiguous memory or of non-paged pool (0 for any other).
// Each pool page has its own frame, never next to another pool page's: a pool buffer is
// physically contiguous only within a page. A device reaches a pool page while the bytes it
// names belong to an allocation not yet freed.
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID baseAddress);
// Port and memory-mapped register access, reaching the device that decodes the address.
ULONG READ_PORT_ULONG(PULONG port);
void WRITE_PORT_ULONG(PULONG port, ULONG value);
ULONG READ_REGISTER_ULONG(volatile ULONG* reg);
void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value);
void READ_REGISTER_BUFFER_UCHAR(volatile UCHAR* reg, PUCHAR buffer, ULONG count);
void WRITE_REGISTER_BUFFER_UCHAR(volatile UCHAR* reg, const UCHAR* buffer, ULONG count);
// The product HAL on a CE: kind 7 is the ZIC adapter; nonzero when the HAL knows one, with
// {vendor id, device id, bus, slot} in `info`.
ULONG HalVlxGetPciDev(ULONG kind, PULONG info);
constexpr ULONG HAL_VLX_PCI_ZIC = 7;

namespace platform::pci {

// One function on a machine's PCI bus, as a device model installs it.
struct Function {
    ULONG bus = 0;
    ULONG slot = 0;                        // PCI_SLOT_NUMBER
    std::array<UCHAR, 256> config{};       // configuration space
    ULONG portLength = 0;                  // I/O range (base address register 0), bytes
    ULONG memoryLength = 0;                // memory range (base address register 1), bytes
    ULONG memorySize = 0;                  // of it, the bytes the device backs (0: all)
    ULONG interruptLevel = 0;
    ULONG portBase = 0, memoryBase = 0;    // where the firmware put them
    bool portProbe = false, memoryProbe = false;  // a base register read back as its size
    // The device behind it: its ports and its memory (the memory a mapping shows, and its
    // register-style accesses, which keep live words up to date).
    std::function<ULONG(ULONG offset)> readPort;
    std::function<void(ULONG offset, ULONG value)> writePort;
    std::function<PUCHAR()> memory;
    std::function<void(ULONG offset, std::span<UCHAR> out)> readMemory;
    std::function<void(ULONG offset, std::span<const UCHAR> in)> writeMemory;
};

// Installs a function on the machine's bus: its ranges are placed and written into its base
// address registers, its interrupt line into the header. Answers the installed function.
Function& Install(sim::Machine& machine, Function function);
Function* Find(sim::Machine& machine, ULONG bus, ULONG slot);
// The host bytes behind `length` bytes of the machine's memory at `physical`: inside one
// contiguous allocation of this boot, or inside one page of a live non-paged pool allocation
// (null otherwise).
std::uint8_t* ContiguousHost(sim::Machine& machine, ULONG physical, ULONG length);
// A CE's contiguous memory as values (physical address, length of each run), and its replacement
// by another CE's (a snapshot's install).
std::vector<std::pair<ULONG, ULONG>> GuestRuns(sim::Machine& machine);
void SetGuestRuns(sim::Machine& machine, const std::vector<std::pair<ULONG, ULONG>>& runs);
// Bytes of contiguous memory allocated and not yet freed in this boot (whole pages).
ULONGLONG ContiguousBytes(sim::Machine& machine);

// Resource calls a test can make fail, as the pool's allocations can: after `after` more calls of
// that kind have gone through, the next `count` fail (kept across boots until used or cleared). A refused contiguous
// allocation answers null, a slot assignment STATUS_INSUFFICIENT_RESOURCES, an interrupt vector
// 0, a translation FALSE, a mapping null and an interrupt connection STATUS_INSUFFICIENT_RESOURCES.
enum class Resource { ContiguousMemory, SlotResources, InterruptVector, BusTranslation, IoSpaceMapping, InterruptConnection };
void FailNext(sim::Machine& machine, Resource resource, ULONG count = 1, ULONG after = 0);
void ClearFailures(sim::Machine& machine);
// Used by the calls themselves: true when this call is to fail (and counts it).
bool TakeFailure(sim::Machine& machine, Resource resource);

}  // namespace platform::pci
