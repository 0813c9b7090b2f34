// VlxCep32, the CE's platform interface: its four exports, the callback table it hands the
// product HAL, the platform state record of the SMI set-up and the error record of the memory
// error poll. VlxCex imports it by name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "include/version.h"
#include "platform/nt/ntdef.h"

// The driver's version name, the prefix of its exports.
constexpr const char* VLXPLATFORM32_NAME = "VlxPlatform32";
constexpr const char* VLXPLATFORM32_PLATFORM = "Rowanmere";
constexpr ULONG VLXPLATFORM32_ELEMENT = 5;
constexpr ULONG VLXPLATFORM32_COMPONENT = 275;

// The platform's eight routines, as the HAL and the transport call them. The size word names the
// table's layout with 32-bit routine addresses (36 bytes); the slots here hold the host's.
constexpr ULONG PLATFORM_CALLBACK_TABLE_SIZE = 36;
constexpr ULONG PLATFORM_CALLBACK_SLOTS = 8;
struct PlatformCallbackTable {
    ULONG Size;
    std::array<PVOID, PLATFORM_CALLBACK_SLOTS> Routine;
};
static_assert(std::is_trivially_copyable_v<PlatformCallbackTable>);
using PPLATFORM_ROUTINE = void (*)();
// Slot 2: the restart area's physical address (page aligned, below 1 MB); the stub's address
// and length come back (null and 0 for an address it cannot serve).
using PPLATFORM_PREPARE_RESUME = void (*)(ULONG restartPhysical, PVOID* stub, PULONG stubLength);
enum PlatformSlot : ULONG {
    PLATFORM_SET_DRAM_CONTROL = 0,
    PLATFORM_CLEAR_DRAM_CONTROL = 1,
    PLATFORM_PREPARE_RESUME = 2,
    PLATFORM_RESTART_PRESERVED = 3,
    PLATFORM_RESTORE_RESET_PATH = 4,
    PLATFORM_NOTHING = 5,
    PLATFORM_OPEN_SHADOW = 6,
    PLATFORM_CLOSE_SHADOW = 7,
};

// The resume stub's layout (668 bytes of 16-bit code), with the far-jump template behind it.
constexpr ULONG RESUME_STUB_BYTES = 668;
constexpr ULONG RESUME_TEMPLATE_BYTES = 16;
constexpr ULONG RESUME_HOST_BRIDGE = 2, RESUME_POWER_MANAGEMENT = 6, RESUME_RESET_ENTRY = 10, RESUME_RESTART_POINTER = 14,
                RESUME_DRAM_CONTROL = 18, RESUME_CODE = 22;

// The resume stub's code, which runs where the stub's code bytes lie (offset 22 of its copy,
// whose physical address `stubPhysical` is): it finds its data at the copy's offsets 2-18 and
// suspends the CE; it does not return. The transport binds it where it appended the stub.
[[noreturn]] void VlxPlatform32ResumeStubCode(ULONG stubPhysical);

// The platform state record (88 bytes, the caller's; zero-filled by the SMI set-up).
struct PlatformStateRecord {
    UCHAR MemoryControllerFound;
    UCHAR Reserved1;
    USHORT VendorId;
    USHORT DeviceId;
    USHORT EccMode;    // 0 none, 1 other, 2 parity, 3 check-only, 4 check and correct, 5 scrub
    USHORT Scrubbing;  // 1 when the controller scrubs
    USHORT Bus;
    ULONG DeviceFunction;  // configuration-address bits 8-15
    USHORT SmiVendorId;
    USHORT SmiDeviceId;
    ULONG ManagementControllerResult;
    UCHAR Reserved2[64];
};
static_assert(sizeof(PlatformStateRecord) == 88);
static_assert(offsetof(PlatformStateRecord, EccMode) == 6 && offsetof(PlatformStateRecord, DeviceFunction) == 12 &&
              offsetof(PlatformStateRecord, SmiVendorId) == 16 && offsetof(PlatformStateRecord, ManagementControllerResult) == 20);

// The error record (76 bytes, filled only when an error is reported; its error bits always).
constexpr USHORT PLATFORM_ERROR_SINGLE_BIT = 0x10, PLATFORM_ERROR_MULTI_BIT = 0x20, PLATFORM_ERROR_KIND1 = 0x01,
                 PLATFORM_ERROR_KIND2 = 0x02;
constexpr ULONG PLATFORM_ERROR_REGISTERS = 12;  // record offset of the copied registers
struct PlatformErrorRecord {
    USHORT Scrubbing;
    USHORT ErrorBits;
    USHORT VendorId;
    USHORT DeviceId;
    USHORT Bus;
    USHORT DeviceFunction;
    UCHAR Registers[64];  // from record offset 12
};
static_assert(sizeof(PlatformErrorRecord) == 76);
static_assert(offsetof(PlatformErrorRecord, Registers) == PLATFORM_ERROR_REGISTERS);

void VlxPlatform32_GetVersion(ComponentVersionRecord* record);
NTSTATUS VlxPlatform32_Initialize(PlatformCallbackTable** table);
BOOLEAN VlxPlatform32_SetupSmi(PlatformStateRecord* state);
BOOLEAN VlxPlatform32_PollForErrors(PlatformStateRecord* state, BOOLEAN inhibitRcc3SingleBit, PlatformErrorRecord* error);
