// VlxCep32's state on one CE: one record of plain values (the device table found by the scan,
// the callback table, the values its routines keep, the resume stub and the SMI device table),
// reached by every export through the CE's loaded driver.
#pragma once

#include <array>

#include "platform/nt/driver.h"
#include "platform/nt/ntdef.h"
#include "src/ceplat/ceplat.h"

// Bug check of a call into the platform driver on a CE that has not loaded it.
constexpr ULONG CEP_NOT_LOADED = 0x0000CE32;

// The platform device table: configuration addresses in the 0xCF8 format, 0 = not found.
enum CepDevice : ULONG { CEP_HOST_BRIDGE = 0, CEP_ISA = 1, CEP_POWER_MANAGEMENT = 2, CEP_ZIC = 3, CEP_DEVICES = 4 };

// The SMI set-up's device table: entries of 272 bytes as the set-up keeps them (the script named
// by its index in the driver's constant scripts), a first word of CEP_TABLE_END ending it.
constexpr ULONG CEP_TABLE_END = 10;
constexpr UCHAR CEP_CLASS_SMI_SOURCE = 1, CEP_CLASS_MANAGEMENT_HOST = 2, CEP_CLASS_MEMORY_CONTROLLER = 3;
struct CepDeviceEntry {
    ULONG Kind;
    USHORT VendorId;
    USHORT DeviceId;
    UCHAR LowestRevision;
    UCHAR Class;
    UCHAR InstanceCount;
    UCHAR Reserved;
    ULONG Script;  // index of the entry's script
    UCHAR Config[256];
};
static_assert(sizeof(CepDeviceEntry) == 272);
// Eight SMI sources, two management-controller hosts, twelve memory controllers and the end marker.
constexpr ULONG CEP_TABLE_ENTRIES = 23;
// The SMIC interface's data port unless a management-controller host moves it (control/status
// and flags follow it).
constexpr ULONG CEP_SMIC_DATA_PORT = 0xCA9;

struct CepState {
    BOOLEAN Initialized;
    NTSTATUS Status;  // kept from the first call
    std::array<ULONG, CEP_DEVICES> Device;
    PlatformCallbackTable Table;
    ULONG TopPage;  // the top page's guest address as HalVlxMapPhysicalMemory mapped it
    UCHAR DramControlSet;      // host-bridge byte 0x57 with bits 0-2 set
    UCHAR DramControlCleared;  // and with them cleared
    UCHAR SavedPam[7];         // bytes 0x59-0x5F as slot 6 found them
    BOOLEAN PamSaved;
    UCHAR PowerManagementControl;  // host-bridge byte 0x7A as slot 2 read it
    ULONG ResetEntryPointer;       // the reset entry's real-mode far pointer (offset, segment)
    ULONG ResetEntryKernel;        // its bytes' kernel address
    UCHAR ResetEntryBytes[8];
    ULONG RestartPhysical;
    ULONG RestartCount;
    ULONG CardPage;            // the ZIC card's page at 0x7FF000 of its memory range, as mapped (0: not yet)
    ULONG SavedExpansionRom;   // the card's expansion-ROM register before the second-restart route
    BOOLEAN ExpansionRomSaved;
    std::array<UCHAR, RESUME_STUB_BYTES + RESUME_TEMPLATE_BYTES> Stub;
    std::array<CepDeviceEntry, CEP_TABLE_ENTRIES> Entries;
    ULONG SmicDataPort;  // where the SMI set-up reaches the management controller
};

class VlxCep32Driver final : public platform::CeDriver<CepState> {
public:
    // Runs the platform initialisation and succeeds whatever it reported: VlxCex asks again.
    NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, PUNICODE_STRING registryPath) override;
};

CepState& CepS();

// Configuration space through the kernel's bus-data services, by configuration address.
ULONG CepBusRead(ULONG address, ULONG offset, ULONG width);
void CepBusWrite(ULONG address, ULONG offset, ULONG width, ULONG value);
// The same through the configuration ports 0xCF8/0xCFC, as the platform routines reach it.
ULONG CepPortRead(ULONG address, ULONG offset, ULONG width);
void CepPortWrite(ULONG address, ULONG offset, ULONG width, ULONG value);

// The callback routines (callbacks.cpp).
void CepFillCallbacks(PlatformCallbackTable& table);
// The memory-controller families (memerr.cpp): the set-up of the first matching controller.
void CepSetupMemoryController(PlatformStateRecord* state, const CepDeviceEntry& entry, ULONG bus, ULONG deviceFunction);
// The management controller's interrupt enables off over the SMIC interface (smic.cpp): 0, or
// STATUS_VLX_DIAG_NOT_AVAILABLE when both read-modify-writes failed before their write, else
// STATUS_VLX_IO_FAILURE.
NTSTATUS CepSetupManagementController();
// The SMI device table at its start (smi.cpp).
void CepBuildDeviceTable(std::array<CepDeviceEntry, CEP_TABLE_ENTRIES>& entries);
