// CE control messages: the control messages between the CE transport (or the CE's ZIC firmware)
// and the IOPs' SCP, in packets of kind 5, with the envelope of control_message.h. Also the
// version report a CE sends its boot IOP during its start-up handshake.
//
// A nonzero checksum word is verified over the body size of the message's code (the table
// below), whatever the packet length; a checksum word of 0 means the receiver does not verify.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "include/control_message.h"
#include "include/version.h"
#include "platform/nt/ntdef.h"

using CeControlMessage = ControlMessage;

// Codes, with the message names where they have one. The IOP-to-IOP codes of kind 4 share the
// number space but not the meanings.
constexpr ULONG CE_CONTROL_VERSION_REPORT = 1;         // CeVersionReport
constexpr ULONG CE_CONTROL_OS_SHUTDOWN = 2;            // reason: 2 shutdown, 3 bug check
constexpr ULONG CE_CONTROL_QUANTUM_CONTROL = 5;
constexpr ULONG CE_CONTROL_SYNCH_REQUEST = 8;          // CeSynchRequest
constexpr ULONG CE_CONTROL_SYNCH_START = 10;           // CeSynchStart
constexpr ULONG CE_CONTROL_SYNCH_RESUME = 11;          // CeSynchResume
constexpr ULONG CE_CONTROL_SYNCH_DONE = 12;            // CeSynchDone
constexpr ULONG CE_CONTROL_SYNCH_RESUMED = 13;         // CeSynchResumed
constexpr ULONG CE_CONTROL_SYNCH_COMPLETE = 14;        // CeSynchComplete
constexpr ULONG CE_CONTROL_SYNCH_CANCEL = 15;          // CeSynchCancel
constexpr ULONG CE_CONTROL_SYNCH_PROGRESS = 16;        // CeSynchProgress
constexpr ULONG CE_CONTROL_RELAY_MESSAGE = 17;         // CeRelayMessage
constexpr ULONG CE_CONTROL_RESET = 19;                 // CeReset
constexpr ULONG CE_CONTROL_LINK_REQUEST = 20;          // CeLinkRequest
constexpr ULONG CE_CONTROL_IOP_NOT_ACTIVE = 22;        // CeIopNotActive
constexpr ULONG CE_CONTROL_LINK_DATA = 23;             // CeLinkData
constexpr ULONG CE_CONTROL_READY = 26;                 // CeReady
constexpr ULONG CE_CONTROL_EXECUTE = 27;               // CeExecute
constexpr ULONG CE_CONTROL_TIME_OF_DAY_SET = 28;       // CeTimeOfDay
constexpr ULONG CE_CONTROL_MEMORY_SWEEP = 29;
constexpr ULONG CE_CONTROL_MEMORY_SWEEP_STEP = 30;
constexpr ULONG CE_CONTROL_FAULT_INSERTION = 31;
constexpr ULONG CE_CONTROL_MEMORY_WRITE = 32;          // CeMemoryWrite
constexpr ULONG CE_CONTROL_BIOS_REQUEST = 34;          // CeBiosRequest
constexpr ULONG CE_CONTROL_BIOS_REPLY = 35;
constexpr ULONG CE_CONTROL_STARTUP = 42;               // CeStartup
constexpr ULONG CE_CONTROL_OFFER = 43;                 // CeOffer
constexpr ULONG CE_CONTROL_OFFER_BOUND = 44;           // CeOfferBound
constexpr ULONG CE_CONTROL_OFFER_ACCEPT = 45;          // CeOfferAccept
constexpr ULONG CE_CONTROL_KEEPALIVE = 47;             // CeKeepalive
constexpr ULONG CE_CONTROL_STATUS = 48;                // CeModuleStatus; the transport's replies
constexpr ULONG CE_CONTROL_TIME_OF_DAY = 49;
constexpr ULONG CE_CONTROL_SYNCH_READY = 50;           // CeSynchReady
constexpr ULONG CE_CONTROL_SYNCH_ADAPTER_IDENTITY = 51;  // the running CE's adapter, during a synchronisation's copy
constexpr ULONG CE_CONTROL_SYNCH_REFUSED = 53;         // CeSynchRefused
constexpr ULONG CE_CONTROL_COMPONENT_VERSION = 55;
constexpr ULONG CE_CONTROL_OS_STOPPED = 56;
constexpr ULONG CE_CONTROL_RELAY_TO_CES = 58;
constexpr ULONG CE_CONTROL_COUNTERS_REQUEST = 59;
constexpr ULONG CE_CONTROL_COUNTERS = 60;
constexpr ULONG CE_CONTROL_CREDIT_STATS_REQUEST = 61;
constexpr ULONG CE_CONTROL_CREDIT_STATS = 62;
constexpr ULONG CE_CONTROL_DIVERGENT_COUNTERS = 63;
constexpr ULONG CE_CONTROL_CE_DATA = 64;
constexpr ULONG CE_CONTROL_DIAGNOSTIC_REPORT = 65;

constexpr ULONG CE_CONTROL_LAST_CODE = 65;

// Body size of a code in bytes, checksum and code included: what a sender builds and what a
// checksum covers. 0 for a code outside the table (and for code 0).
// Code 20 is listed at 16: its envelope checksum covers words 0-3 only, and the 28-byte message
// carries a second zero-sum checksum over words 4-6 of its own.
ULONG CeControlBodySize(ULONG code);

// Checks the checksum of a received CE control message.
// STATUS_SUCCESS: the checksum word is 0 (not verified), or the covered bytes sum to zero. The
// covered bytes are the code's body size; for a code outside the table, the whole body.
// STATUS_BUFFER_TOO_SMALL: fewer than 8 bytes, or a nonzero checksum and fewer bytes than the
// code's size. STATUS_DATA_ERROR: the sum is not zero.
NTSTATUS CeControlVerifyChecksum(std::span<const std::uint8_t> body);

// Writes the code and the checksum over the code's body size (the whole body for a code outside
// the table). False, with nothing written, when the body is shorter than that.
bool SealCeControlMessage(std::span<std::uint8_t> body, ULONG code);

// Order of the records in a version report.
constexpr std::size_t CE_VERSION_RECORD_CEX = 0;         // component 260, "VlxCex"
constexpr std::size_t CE_VERSION_RECORD_HAL = 1;
constexpr std::size_t CE_VERSION_RECORD_ZIC_API = 2;     // component 264, "ZIC API"
constexpr std::size_t CE_VERSION_RECORD_PLATFORM16 = 3;  // component 274, "VlxCep16"
constexpr std::size_t CE_VERSION_RECORD_PLATFORM32 = 4;  // component 275
constexpr std::size_t CE_VERSION_RECORD_BUS_FILTER = 5;  // component 276

// Code 1: what a CE is, sent by the CE transport to its boot IOP (client 27 to client 25).
struct CeVersionReport {
    static constexpr std::size_t kSize = 672;
    static constexpr std::size_t kRecordCount = 6;
    static constexpr std::size_t kRecordsOffset = 32;

    ULONG checksum = 0;
    ULONG code = CE_CONTROL_VERSION_REPORT;
    ULONG memorySizeKb = 0;    // as the CE's operating system counts it
    ULONG processorCount = 0;  // 2 in dual-processor lockstep
    std::array<UCHAR, 16> reserved16{};
    std::array<ComponentVersionRecord, kRecordCount> records{};
    std::array<UCHAR, 160> reserved512{};

    NTSTATUS Encode(std::span<std::uint8_t> out) const;
    // Reads the fields as they are; the checksum is checked by CeControlVerifyChecksum.
    static NTSTATUS Decode(std::span<const std::uint8_t> in, CeVersionReport* out);

    friend bool operator==(const CeVersionReport&, const CeVersionReport&) = default;
};
static_assert(sizeof(CeVersionReport) == CeVersionReport::kSize);
static_assert(CeVersionReport::kRecordsOffset + CeVersionReport::kRecordCount * ComponentVersionRecord::kSize + 160 ==
              CeVersionReport::kSize);
