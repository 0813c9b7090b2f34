// The PCI bus of a machine and the HAL's calls that find a device on it, give it its resources,
// map its memory and reach its ports and registers; physically contiguous memory with its
// physical addresses. Everything belongs to one machine: its bus to the machine's hardware (kept
// across boots), resource claims, mappings and contiguous memory to the boot.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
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

// One resource requirement, as a translator takes and answers it.
struct IO_RESOURCE_DESCRIPTOR {
    UCHAR Option;
    UCHAR Type;
    UCHAR ShareDisposition;
    UCHAR Spare1;
    USHORT Flags;
    USHORT Spare2;
    union {
        struct {
            ULONG Length;
            ULONG Alignment;
            PHYSICAL_ADDRESS MinimumAddress;
            PHYSICAL_ADDRESS MaximumAddress;
        } Port;
        struct {
            ULONG Length;
            ULONG Alignment;
            PHYSICAL_ADDRESS MinimumAddress;
            PHYSICAL_ADDRESS MaximumAddress;
        } Memory;
        struct {
            ULONG MinimumVector;
            ULONG MaximumVector;
        } Interrupt;
    } u;
};
using PIO_RESOURCE_DESCRIPTOR = IO_RESOURCE_DESCRIPTOR*;

// The interfaces IRP_MN_QUERY_INTERFACE answers for a bus's children: a resource translator and
// the standard bus interface. Each begins with the common INTERFACE head.
enum RESOURCE_TRANSLATION_DIRECTION : int { TranslateChildToParent = 0, TranslateParentToChild = 1 };
using PTRANSLATE_RESOURCE_HANDLER = NTSTATUS (*)(PVOID context, const CM_PARTIAL_RESOURCE_DESCRIPTOR* source,
                                                 RESOURCE_TRANSLATION_DIRECTION direction, ULONG alternativesCount,
                                                 IO_RESOURCE_DESCRIPTOR* alternatives, PDEVICE_OBJECT physicalDeviceObject,
                                                 CM_PARTIAL_RESOURCE_DESCRIPTOR* target);
using PTRANSLATE_RESOURCE_REQUIREMENTS_HANDLER = NTSTATUS (*)(PVOID context, const IO_RESOURCE_DESCRIPTOR* source,
                                                              PDEVICE_OBJECT physicalDeviceObject, PULONG targetCount,
                                                              PIO_RESOURCE_DESCRIPTOR* target);
struct TRANSLATOR_INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PTRANSLATE_RESOURCE_HANDLER TranslateResources;
    PTRANSLATE_RESOURCE_REQUIREMENTS_HANDLER TranslateResourceRequirements;
};
struct DEVICE_DESCRIPTION;
struct DMA_ADAPTER;
using PTRANSLATE_BUS_ADDRESS = BOOLEAN (*)(PVOID context, PHYSICAL_ADDRESS busAddress, ULONG length, PULONG addressSpace,
                                           PPHYSICAL_ADDRESS translatedAddress);
using PGET_DMA_ADAPTER = DMA_ADAPTER* (*)(PVOID context, DEVICE_DESCRIPTION* deviceDescriptor, PULONG numberOfMapRegisters);
using PGET_SET_DEVICE_DATA = ULONG (*)(PVOID context, ULONG dataType, PVOID buffer, ULONG offset, ULONG length);
struct BUS_INTERFACE_STANDARD {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PTRANSLATE_BUS_ADDRESS TranslateBusAddress;
    PGET_DMA_ADAPTER GetDmaAdapter;
    PGET_SET_DEVICE_DATA SetBusData;
    PGET_SET_DEVICE_DATA GetBusData;
};
// The sizes these records have in the CE's own 32-bit layout, which their Size fields carry.
constexpr USHORT TRANSLATOR_INTERFACE_SIZE_32 = 24;
constexpr USHORT BUS_INTERFACE_STANDARD_SIZE_32 = 32;
// The interfaces' identifiers.
constexpr GUID GUID_TRANSLATOR_INTERFACE_STANDARD = {0x6C154A92, 0xAACF, 0x11D0, {0x8D, 0x2A, 0x00, 0xA0, 0xC9, 0x06, 0xB2, 0x44}};
constexpr GUID GUID_BUS_INTERFACE_STANDARD = {0x496B8280, 0x6F25, 0x11D0, {0xBE, 0xAF, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};

// Configuration space: a bus that does not exist returns 0 bytes; an empty slot returns the
// vendor id 0xFFFF (2 bytes). Writes reach the command register, the status register (a 1
// clears its bit), the base address registers (all ones reads back the size), the interrupt
// line and the registers a device model claims (Function below); the rest is read-only. A
// buffer reaches a function in pieces, the part of it within each dword, so that these calls and
// the configuration ports 0xCF8/0xCFC give a model the same accesses.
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
// Port and memory-mapped register access, reaching the device that decodes the address. On a CE
// a register address in HalVlxMapPhysicalMemory's window is a guest linear address, reached
// through the window's page table.
// Each width reaches the machine's port bus at that width (PortRead/PortWrite below).
UCHAR READ_PORT_UCHAR(PUCHAR port);
USHORT READ_PORT_USHORT(PUSHORT port);
ULONG READ_PORT_ULONG(PULONG port);
void WRITE_PORT_UCHAR(PUCHAR port, UCHAR value);
void WRITE_PORT_USHORT(PUSHORT port, USHORT value);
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
    // A further range of it the device backs, reached through its model (readMemory and
    // writeMemory) only and never mapped directly (0 bytes: none).
    ULONG pageOffset = 0, pageLength = 0;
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

    // Registers of the device's own beyond the header the bus handles: per byte, the bits a write
    // stores (`writable`) and the bits a write of one clears (`clearOnOne`, status bits). A byte
    // with neither stays read-only. A claimed register keeps what is written and reads it back
    // unless its model says otherwise.
    std::array<UCHAR, 256> writable{};
    std::array<UCHAR, 256> clearOnOne{};
    // The model's side of its registers, at the access's width (1 to 4 bytes within one dword):
    // `readConfig` may answer a read itself (true, with *value); `writeConfig` learns of a write
    // after the bus has stored it, with the value as written, and may act on it (a PAM register
    // opening the shadow, a mode register).
    std::function<bool(ULONG offset, ULONG width, ULONG* value)> readConfig;
    std::function<void(ULONG offset, ULONG width, ULONG value)> writeConfig;

    // Claims `width` bytes at `offset` as a register: `writableMask` kept, `clearMask` cleared by
    // writing one (little-endian masks).
    void ClaimRegister(ULONG offset, ULONG width, ULONG writableMask, ULONG clearMask = 0) {
        for (ULONG i = 0; i < width && offset + i < 256; ++i) {
            writable[offset + i] = static_cast<UCHAR>(writableMask >> (8 * i));
            clearOnOne[offset + i] = static_cast<UCHAR>(clearMask >> (8 * i));
        }
    }
    // Little-endian views of the stored configuration bytes, for models.
    ULONG Get(ULONG offset, ULONG width) const {
        ULONG v = 0;
        for (ULONG i = 0; i < width && offset + i < 256; ++i) v |= static_cast<ULONG>(config[offset + i]) << (8 * i);
        return v;
    }
    void Set(ULONG offset, ULONG width, ULONG value) {
        for (ULONG i = 0; i < width && offset + i < 256; ++i) config[offset + i] = static_cast<UCHAR>(value >> (8 * i));
    }
};

// A configuration address in the 0xCF8 format, and a HAL slot number.
constexpr ULONG ConfigAddress(ULONG bus, ULONG device, ULONG function) {
    return 0x80000000u | (bus & 0xFF) << 16 | (device & 0x1F) << 11 | (function & 7) << 8;
}
constexpr ULONG SlotNumber(ULONG device, ULONG function) { return (device & 0x1F) | (function & 7) << 5; }

// Installs a function on the machine's bus: its ranges are placed and written into its base
// address registers, its interrupt line into the header. Answers the installed function.
Function& Install(sim::Machine& machine, Function function);
Function* Find(sim::Machine& machine, ULONG bus, ULONG slot);
// Takes the function at bus and slot off the bus (a card pulled while the machine is off).
void Remove(sim::Machine& machine, ULONG bus, ULONG slot);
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

// One access to configuration space by bus, slot and offset, as the HAL's bus-data calls and the
// configuration ports make it: `width` 1 to 4 bytes within one dword. A read of a slot with nothing
// in it reads all ones (0 on a bus that does not exist); a write there goes nowhere.
ULONG ConfigRead(sim::Machine& machine, ULONG bus, ULONG slot, ULONG offset, ULONG width);
void ConfigWrite(sim::Machine& machine, ULONG bus, ULONG slot, ULONG offset, ULONG width, ULONG value);
// Configuration reads made on the machine since it was built (each bus-data call and each read of
// the data port counts once): what a test counts to see that a caller read nothing.
ULONGLONG ConfigReads(sim::Machine& machine);

// The machine's port bus: ranges that device models claim, then the I/O ranges of the PCI
// functions (32-bit registers: a narrower read keeps the low bytes of the port's dword, a
// narrower write writes its value zero-extended). A port nothing answers reads all ones and
// ignores writes. Claims are hardware, kept across boots; a claim that overlaps another is
// refused (false); a claim at the base of an earlier one replaces it.
struct PortRange {
    std::string name;
    ULONG base = 0;
    ULONG length = 0;
    std::function<ULONG(ULONG offset, ULONG width)> read;
    std::function<void(ULONG offset, ULONG width, ULONG value)> write;
};
bool ClaimPorts(sim::Machine& machine, PortRange range);
void ReleasePorts(sim::Machine& machine, ULONG base);
ULONG PortRead(sim::Machine& machine, ULONG port, ULONG width);
void PortWrite(sim::Machine& machine, ULONG port, ULONG width, ULONG value);
// The configuration ports of the PC architecture on the machine's port bus: the address register
// 0xCF8 (a dword, bit 31 enabling the data port) and the data port 0xCFC-0xCFF.
constexpr ULONG kConfigAddressPort = 0xCF8, kConfigDataPort = 0xCFC;
void ClaimConfigPorts(sim::Machine& machine);

// The writes a machine's configuration space and port bus took, in order, and what else a CE's
// hardware received between them that a sequence of platform steps is compared with: memory
// writes into the BIOS shadow on the access path and into a device page that serves the reset
// fetch, and what host code did to the CE's processors (cache write-back, control and
// model-specific registers, interprocessor messages, halts). The last kWriteHistoryLength are
// kept, each with its number in the machine's sequence.
//
// `address` by kind: Config its configuration address with the register offset in bits 0-7;
// Port its port; Memory its physical address (at most 4 bytes a record, a longer write is one
// record per dword from its start; `reached` false when the write was dropped, a shadow region
// closed to writes); Msr the register's index (`value` its low and `high` its high 32 bits,
// width 8); ControlRegister its number; InterruptCommand (a write of the local APIC's command
// register) the command's high word, its destination, with the low word in `value`; Wbinvd 0;
// Halt the processor's number. Host code's writes of these on processor 0 are recorded.
enum class WriteKind { Config, Port, Memory, Msr, ControlRegister, InterruptCommand, Wbinvd, Halt };
struct BusWrite {
    ULONGLONG sequence = 0;
    WriteKind kind = WriteKind::Config;
    ULONG address = 0;
    ULONG width = 0;
    ULONG value = 0;
    ULONG high = 0;
    bool reached = true;
    friend bool operator==(const BusWrite&, const BusWrite&) = default;
};
constexpr std::size_t kWriteHistoryLength = 4096;
std::vector<BusWrite> WriteHistory(sim::Machine& machine);
void ClearWriteHistory(sim::Machine& machine);
// Records one write that reached no configuration register or port (the models of memory and
// of the processors call it); `sequence` is given by the history.
void RecordWrite(sim::Machine& machine, const BusWrite& write);
// A memory write as records of at most 4 bytes, one per dword from `physical`.
void RecordMemoryWrite(sim::Machine& machine, ULONG physical, std::span<const std::uint8_t> bytes, bool reached);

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
