// Messages between the IOPs and a CE's ZIC firmware (client 39), and the start-up message and
// credit blocks the CE transport takes from its boot IOP. Bodies carry the control-message
// envelope (checksum at 0, code at 4); offsets below are body offsets in bytes, little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "include/version.h"
#include "platform/nt/ntdef.h"

constexpr UCHAR CLIENT_ID_CE_FIRMWARE = 39;
constexpr UCHAR CLIENT_ID_CE_TRANSPORT = 27;

// The ready report: the CE ready record, the body of CeReady (code 26, 364 bytes) from offset 8
// on. What the firmware knows of its CE's hardware; the IOP writes the CE number word itself.
struct CeReadyReport {
    static constexpr std::size_t kSize = 356;
    static constexpr std::size_t kBodyOffset = 8;
    static constexpr std::size_t kProcessorEntries = 4;
    static constexpr std::size_t kProcessorWords = 14;

    ULONG biosWord = 0;
    ULONG flags = 0;
    ULONG memorySizeKb = 0;
    ULONG configurationWord = 0;
    std::array<ULONG, 4> reserved16{};
    ULONG ceNumber = 0;  // left 0 by the firmware
    std::array<ULONG, 4> reserved36{};
    VersionStamp zicModule;     // component 262
    VersionStamp fpga;          // component 263
    VersionStamp bios;          // component 39
    VersionStamp microcode;     // component 265
    VersionStamp adapterLibrary;  // component 264
    ULONG w92 = 0;
    std::array<ULONG, 6> w96{};
    ULONG w120 = 0;
    ULONG w124 = 0;
    ULONG processorCount = 0;
    std::array<std::array<ULONG, kProcessorWords>, kProcessorEntries> processors{};

    NTSTATUS Encode(std::span<std::uint8_t> out) const;
    static NTSTATUS Decode(std::span<const std::uint8_t> in, CeReadyReport* out);
    friend bool operator==(const CeReadyReport&, const CeReadyReport&) = default;
};
static_assert(sizeof(CeReadyReport) == CeReadyReport::kSize);

// CeReady (26): the report version in body word 2, which the record's first word overlays.
constexpr std::size_t CE_READY_SIZE = 364;
constexpr ULONG CE_READY_REPORT_VERSION = 2;

// CeOffer (43, 32 bytes): 8 the offering IOP's id, 12 its state, 16 and 20 its active-IOP time
// stamp (low, high), 24 the active IOP, 28 flags.
constexpr std::size_t CE_OFFER_SIZE = 32;
constexpr std::size_t CE_OFFER_IOP = 8;
constexpr std::size_t CE_OFFER_STAMP_LOW = 16;
constexpr std::size_t CE_OFFER_STAMP_HIGH = 20;
// CeOfferAccept (45, 8 bytes): nothing after the code. CeOfferBound (44, 32 bytes): 8 the IOP id
// the CE is bound to, 16 and 20 that IOP's time stamp.
constexpr std::size_t CE_OFFER_ACCEPT_SIZE = 8;
constexpr std::size_t CE_OFFER_BOUND_SIZE = 32;
constexpr std::size_t CE_OFFER_BOUND_IOP = 8;
constexpr std::size_t CE_OFFER_BOUND_STAMP_LOW = 16;
constexpr std::size_t CE_OFFER_BOUND_STAMP_HIGH = 20;

// CeKeepalive (47, 8 bytes).
constexpr std::size_t CE_KEEPALIVE_SIZE = 8;

// CeMemoryWrite (32, 32 + n bytes): 8 and 12 the value 3, 16 u16 segment, 18 u16 offset, 28 the
// data length n, data from 32.
constexpr std::size_t CE_MEMORY_WRITE_HEADER = 32;
constexpr std::size_t CE_MEMORY_WRITE_SEGMENT = 16;
constexpr std::size_t CE_MEMORY_WRITE_OFFSET = 18;
constexpr std::size_t CE_MEMORY_WRITE_LENGTH = 28;

// CeExecute (27, 24 bytes): 12 the value 3, 16 u16 segment, 18 u16 offset.
constexpr std::size_t CE_EXECUTE_SIZE = 24;
constexpr std::size_t CE_EXECUTE_SEGMENT = 16;
constexpr std::size_t CE_EXECUTE_OFFSET = 18;

// CeModuleStatus (48, 12 bytes): 8 the result, 0 success.
constexpr std::size_t CE_MODULE_STATUS_SIZE = 12;
constexpr std::size_t CE_MODULE_STATUS_RESULT = 8;

// CeBiosRequest (34) and its reply (35): 44 bytes of registers, the reply's data from 44.
constexpr std::size_t CE_BIOS_REQUEST_SIZE = 44;
constexpr std::size_t CE_BIOS_INT = 8;
constexpr std::size_t CE_BIOS_AX = 16;
constexpr std::size_t CE_BIOS_BX = 20;
constexpr std::size_t CE_BIOS_CX = 24;
constexpr std::size_t CE_BIOS_DX = 28;
constexpr std::size_t CE_BIOS_DATA = 44;

// CeRelayMessage (17, 24 bytes): its content is the CE transport's.
constexpr std::size_t CE_RELAY_SIZE = 24;

// CeReset (19, 12 bytes): 8 the reason; reason 4 is a debugger break.
constexpr std::size_t CE_RESET_SIZE = 12;
constexpr std::size_t CE_RESET_REASON = 8;
constexpr ULONG CE_RESET_REASON_BREAK = 4;

// CeIopNotActive (22, 32 bytes): words 2-7 {IOP number, its complement, flags, their complement,
// sender's IOP number twice}.
constexpr std::size_t CE_IOP_NOT_ACTIVE_SIZE = 32;
constexpr ULONG CE_IOP_NOT_ACTIVE_LOCAL = 0x1;
constexpr ULONG CE_IOP_NOT_ACTIVE_FROZEN = 0x4;

// CeTimeOfDay (28, 24 bytes): from 8 eight u16 fields, each one BCD byte: century, year, month,
// day, day of the week (0 Sunday), hour, minute, second.
constexpr std::size_t CE_TIME_OF_DAY_SIZE = 24;
constexpr std::size_t CE_TIME_OF_DAY_FIELDS = 8;

// The ZIC credit block of one IOP: three classes (SCSI, Ethernet, general) of six words {small,
// medium, large capacity; small, medium, large credits}.
constexpr std::size_t ZIC_CREDIT_BLOCK_SIZE = 72;

// CeStartup (42, 156 bytes): 8 the IOP set (bit 0 IOP1, bit 1 IOP2), 12 IOP1's credit block,
// 84 IOP2's.
struct CeStartup {
    static constexpr std::size_t kSize = 156;
    ULONG checksum = 0;
    ULONG code = 0;
    ULONG iopSet = 0;
    std::array<std::array<UCHAR, ZIC_CREDIT_BLOCK_SIZE>, 2> credits{};

    NTSTATUS Encode(std::span<std::uint8_t> out) const;
    static NTSTATUS Decode(std::span<const std::uint8_t> in, CeStartup* out);
};
static_assert(sizeof(CeStartup) == CeStartup::kSize);

// The header of the CE platform module image as it lies in CE memory: the signature at 0, the
// body length at 9, load segment and offset at 95 and 97, entry segment and offset at 99 and 101,
// the body from 103.
constexpr std::size_t CE_MODULE_HEADER_SIZE = 103;
constexpr std::size_t CE_MODULE_BODY_LENGTH = 9;
constexpr char CE_MODULE_SIGNATURE[] = "VLXPLAT16";
constexpr std::size_t CE_MODULE_SIGNATURE_SIZE = 9;
