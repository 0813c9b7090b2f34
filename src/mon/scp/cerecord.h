// The CE records and the CE platform initialisation module. A CE's record is what the monitor
// knows of the CE: the ready record its BIOS reported, the version records its operating system
// reported at its boot, and when it became Active. The compatibility check decides from the
// records whether CE1 and CE2 may run together. The platform module is a 16-bit program kept as a
// file on the IOP; every boot and synchronisation writes it into the CEs' memory and starts it.
//
// Levels: the store and the check take the SCP spin lock themselves where they touch the CE-ready
// records; the module load runs in a protocol thread at passive level (file reads).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/nt/driver.h"
#include "platform/nt/ntdef.h"

struct IopPacketDescriptor;

// Source file name the records' reports carry.
#define SCP_SRC_CERECORD "src\\mon\\cerecord"

// ---- The CE record ----------------------------------------------------------------------------

constexpr ULONG kCeRecordBytes = 896;
constexpr ULONG kCeReadyRecordBytes = 356;
constexpr ULONG kCeRecordCount = 3;

// Offsets in the record (a wire format: the record travels to the peer IOP whole).
constexpr ULONG CEREC_BIOS_WORD = 0;
constexpr ULONG CEREC_FLAGS = 4;
constexpr ULONG CEREC_MEMORY_KB = 8;
constexpr ULONG CEREC_CONFIGURATION = 12;
constexpr ULONG CEREC_CE_NUMBER = 32;
constexpr ULONG CEREC_ZIC_MODULE_STAMP = 52;
constexpr ULONG CEREC_FPGA_STAMP = 60;
constexpr ULONG CEREC_BIOS_STAMP = 68;
constexpr ULONG CEREC_MICROCODE_STAMP = 76;
constexpr ULONG CEREC_ZIC_API_STAMP = 84;
constexpr ULONG CEREC_W92 = 92;
constexpr ULONG CEREC_W96 = 96;
constexpr ULONG CEREC_W120 = 120;
constexpr ULONG CEREC_W124 = 124;
constexpr ULONG CEREC_PROCESSOR_COUNT = 128;
constexpr ULONG CEREC_PROCESSORS = 132;
constexpr ULONG CEREC_PROCESSOR_BYTES = 56;
constexpr ULONG CEREC_PROCESSOR_ENTRIES = 4;
constexpr ULONG CEREC_VERSION_RECORDS = 356;
constexpr ULONG CEREC_VERSION_RECORD_COUNT = 6;
constexpr ULONG CEREC_OS_MEMORY_KB = 884;
constexpr ULONG CEREC_ACTIVATION_TIME = 888;
static_assert(CEREC_PROCESSORS + CEREC_PROCESSOR_ENTRIES * CEREC_PROCESSOR_BYTES == kCeReadyRecordBytes);
static_assert(CEREC_VERSION_RECORDS + CEREC_VERSION_RECORD_COUNT * 80 + 48 == CEREC_OS_MEMORY_KB);
static_assert(CEREC_ACTIVATION_TIME + 8 == kCeRecordBytes);

using CeRecordBytes = std::uint8_t[kCeRecordBytes];

// The records' data on one IOP.
struct CeRecordState : platform::ImageData {
    std::uint8_t records[kCeRecordCount][kCeRecordBytes]{};
    // The result of the last module read that failed (1-6); 0 while none has. Never set back.
    ULONG moduleStatus = 0;
    // For the operator's and the tests' view.
    ULONG readyRecordsStored[kCeRecordCount]{};
    ULONG moduleLoads = 0;
    ULONG moduleWritesSent = 0;  // CeMemoryWrite pieces handed to the CEs
    ULONG staleStatusesReleased = 0;
};

CeRecordState& CeRecords();

// Copies a ready record (the body of CeReady from offset 8; only a whole 356-byte one is taken)
// into the CE's record, writes the CE number over offset 32 and registers the five firmware
// revision records (their result ignored). False, changing nothing, for another length or CE.
BOOLEAN CeRecord_Store(ULONG ce, std::span<const std::uint8_t> readyRecord);
// Copies the ready record of the CE's held ready report, under the CE-records lock; false when the
// CE holds none or only one too short to be whole (the SCP takes only whole ready reports).
bool CeRecord_CopyHeldReady(ULONG ce, std::uint8_t (&ready)[kCeReadyRecordBytes]);
// Registers the five firmware records, then the six version-report records of the CE's record;
// false as soon as one store fails.
BOOLEAN CeRecord_RegisterRevisions(ULONG ce);
// The same from a record given whole (the leader's copy in BootSyncRecords).
BOOLEAN CeRecord_RegisterRevisionsFrom(ULONG ce, const std::uint8_t* record);
// A CE's record as it is sent to the peer; what the follower takes from the leader's record (the
// operating system's memory size, and for a CE of the run its revisions).
void CeRecord_Copy(ULONG ce, std::uint8_t* record);
void CeRecord_TakeFromLeader(ULONG ce, const std::uint8_t* record, BOOLEAN registerRevisions);
// Words of a CE's record.
ULONG CeRecord_Word(ULONG ce, ULONG offset);
void CeRecord_SetWord(ULONG ce, ULONG offset, ULONG value);
// A CE's memory size as its BIOS counts it (offset 8).
ULONG CeRecord_MemorySize(ULONG ce);

// ---- The compatibility check ------------------------------------------------------------------

// One finding of the check: an event code with the words it carries; errors make the CEs
// incompatible, warnings do not.
struct CeCompatFinding {
    NTSTATUS code;
    ULONG format;
    ULONG value1;
    ULONG value2;
    ULONG data[4];
    bool error;
};

// What the check is given besides the records.
struct CeCompatInput {
    ULONG kind;             // 1 boot, 2 synchronisation
    ULONG a, b;             // the CEs named (synchronisation: a joins, b runs)
    bool clsMode;
    ULONG speedTolerance;   // CeCpuSpeedTolerance
    ULONG runningProcessorCount;  // the running CEs' operating system's count (synchronisation)
};

// The findings over the records of CE1 and CE2 (and those of a and b), in the order they are
// posted. Pure: reads only its arguments.
std::vector<CeCompatFinding> CeRecord_Compare(const CeCompatInput& in, const std::uint8_t* ce1Record,
                                              const std::uint8_t* ce2Record, const std::uint8_t* aRecord,
                                              const std::uint8_t* bRecord);
// The check on this IOP's records: true when the two CEs may run together. Its events are posted
// only while a CE-ready record of the CEs holds a report whose flag for them (warned, refused) is
// clear; the flags are set afterwards.
BOOLEAN CeRecord_CheckCompatible(ULONG kind, ULONG ceA, ULONG ceB);

// ---- The platform module ----------------------------------------------------------------------

constexpr ULONG kCeModuleHeaderBytes = 103;
constexpr ULONG kCeModuleMaxBody = 65409;
constexpr ULONG kCeModuleChecksumSeed = 0x12669999;
constexpr ULONG kCeModulePieceBytes = 512;
constexpr ULONG CEMOD_BODY_LENGTH = 9;
constexpr ULONG CEMOD_CHECKSUM = 11;
constexpr ULONG CEMOD_LOAD_SEGMENT = 95;
constexpr ULONG CEMOD_LOAD_OFFSET = 97;
constexpr ULONG CEMOD_ENTRY_SEGMENT = 99;
constexpr ULONG CEMOD_ENTRY_OFFSET = 101;

// The zero sum over a body: the seed, every whole little-endian word, the 1-3 remaining bytes with
// byte i shifted left by 8 × i. A body is sound when this plus the checksum field is 0.
ULONG CeModule_BodySum(std::span<const std::uint8_t> body);

// The module run's kinds and CE messages.
constexpr ULONG CEMOD_KIND_BOOT = 1;
constexpr ULONG CEMOD_KIND_SYNCH = 2;

// Loads the module file into the CEs of the mask, starts it at its entry and waits for each CE's
// status: 0 when at least one CE ran it, 0xC7D0000F otherwise (the mask says which).
NTSTATUS CeModule_LoadAndStart(ULONG kind, PULONG mask);
// Sends CeExecute at segment:offset to the CEs of the mask; whether a CE is left.
BOOLEAN CeModule_SendExecute(ULONG kind, PULONG mask, USHORT segment, USHORT offset);
// A CE control message for the CE's ZIC BIOS: data1 of `bodyBytes` zeroed, `code` in word 1,
// kind 5, clients 25 to 39. A packet that cannot be had stops the IOP.
IopPacketDescriptor* CeMsg_Allocate(ULONG code, ULONG bodyBytes);
// CeMemoryWrite of `data` at segment:offset (at most one piece's bytes).
IopPacketDescriptor* CeMsg_MemoryWrite(USHORT segment, USHORT offset, std::span<const std::uint8_t> data);
