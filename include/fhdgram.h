// The fault handlers' datagrams (type 19 of the Ethernet datagram service): the callout lists and
// decisions two IOPs' fault handlers exchange at dispatch level to agree on a removal, each
// carrying the sender's exchange table. Little-endian; offsets in bytes.
//
//   0   u32 checksum: 0x12669999 plus every word of the datagram (a trailing partial word with its
//       bytes in little-endian order) is 0
//   4   u32 version, 2
//   8   u32 sender IOP id
//   12  u32 destination IOP id (the peer)
//   16  u32 message type (FHDG_*)
//   20  u32 0
//   24  16 bytes: the sender's fault-handler generation
//   40  48 bytes: the sender's exchange table when it sent (IOP 17, 18, 19; 16 bytes each:
//       u64 exchange sequence, u32 mask of message types (bit 1 << type), u32 0)
//   88  u32 data length
//   92  u32 0
//   96  data
//
// Data by type:
//   1 callout   168-byte error context, u32 DU count, the DU entries (u32 each): 172 + 4 x count
//               bytes, at most 32 entries; the receiver keeps it in a 304-byte slot
//   2, 3 DU1/2  u32 deciding IOP index (4, 5, 6), u32 callout set, u32 0, u32 tuple-mode flag
//   4 DU2 ack   none
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "include/fhctl.h"

constexpr std::uint32_t FHDG_CALLOUT = 1;
constexpr std::uint32_t FHDG_DU1 = 2;
constexpr std::uint32_t FHDG_DU2 = 3;
constexpr std::uint32_t FHDG_DU2_ACK = 4;

constexpr std::uint32_t kFhdgVersion = 2;
constexpr std::size_t kFhdgHeaderBytes = 96;
constexpr std::size_t kFhdgTableEntryBytes = 16;
constexpr std::size_t kFhdgTableBytes = 3 * kFhdgTableEntryBytes;
constexpr std::size_t kFhdgErrorContextBytes = 168;
constexpr std::size_t kFhdgCalloutHeadBytes = kFhdgErrorContextBytes + 4;
constexpr std::size_t kFhdgDuEntries = 32;
constexpr std::size_t kFhdgCalloutSlotBytes = 304;
constexpr std::size_t kFhdgDecisionBytes = 16;
constexpr std::size_t kFhdgMaxDataBytes = kFhdgCalloutSlotBytes;
constexpr std::size_t kFhdgMaxBytes = kFhdgHeaderBytes + kFhdgMaxDataBytes;
static_assert(kFhdgHeaderBytes == 40 + kFhdgTableBytes + 8);
static_assert(kFhdgCalloutHeadBytes + 4 * kFhdgDuEntries <= kFhdgCalloutSlotBytes);

// One IOP's entry of the exchange table.
struct FhdgTableEntry {
    std::uint64_t sequence = 0;
    std::uint32_t mask = 0;
    friend bool operator==(const FhdgTableEntry&, const FhdgTableEntry&) = default;
};

// The exchange table, indexed by IOP id - 17.
struct FhdgTable {
    FhdgTableEntry entries[3];
    friend bool operator==(const FhdgTable&, const FhdgTable&) = default;
};

struct FhdgHeader {
    std::uint32_t version = kFhdgVersion;
    std::uint32_t senderIopId = 0;
    std::uint32_t destinationIopId = 0;
    std::uint32_t type = 0;
    std::array<std::uint8_t, 16> generation{};
    FhdgTable table;
    std::uint32_t dataLength = 0;
};

// A received datagram once checked: its header and, by type, its data.
struct FhdgMessage {
    FhdgHeader header;
    // Callout: the data as received, zero-filled to the slot, and its DU entries read out.
    std::array<std::uint8_t, kFhdgCalloutSlotBytes> calloutSlot{};
    std::uint32_t duCount = 0;
    std::uint32_t du[kFhdgDuEntries]{};
    // DU1, DU2.
    FhctlDecision decision;
};

// What a received datagram is found to be, in the order the checks run. The header is read out
// for every verdict but Short, so that a receiver can still tell whose datagram it was.
enum class FhdgVerdict {
    Ok,
    Short,         // fewer bytes than the header
    BadChecksum,   // the words do not sum to zero
    BadVersion,    // a version other than 2
    Unrecognised,  // a data length beyond the bytes received, a type outside 1-4, or data that
                   // does not fit its type
};

// Builds a datagram into `out`: the header's fields, the data (its length becomes the data
// length), the checksum. Answers its size, or 0 when `out` cannot hold it or the data is longer
// than a callout slot.
std::size_t FhdgBuild(const FhdgHeader& header, std::span<const std::uint8_t> data, std::span<std::uint8_t> out);

// The callout data as the receiver reads it: the error context, the count, the entries (at most
// 32). Answers its size, or 0 when `out` is too small or the context is not 168 bytes.
std::size_t FhdgBuildCalloutData(std::span<const std::uint8_t> errorContext, std::span<const std::uint32_t> du,
                                 std::span<std::uint8_t> out);

// Checks a received datagram and reads it. Nothing outside `bytes` is read, and what it says is
// used only once checked: the data length within the bytes; a callout of at least 172 bytes, at
// most 304, with at most 32 entries, all inside the data; a decision of 16 bytes naming IOP index
// 4, 5 or 6. The DU codes are the fault handler's to check against its table.
FhdgVerdict FhdgDecode(std::span<const std::uint8_t> bytes, FhdgMessage* out);
