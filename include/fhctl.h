// FHCTL: the fault handlers' control messages, exchanged between the IOPs' fault handlers while
// their state machines run (packet kind 6, sent through the ZIC command buffer and received by
// polling the adapter). Little-endian; offsets in bytes.
//
//   0   u32 checksum: 0x12669999 plus every word of the message (a trailing partial word with
//       its bytes in little-endian order) is 0
//   4   u32 protocol version, 0
//   8   u8  message type (FHCTL_*)
//   9   u8  sender IOP id (17, 18, 19)
//   10  u16 data length
//   12  u32 0
//   16  16 bytes: the sender's fault-handler generation
//   32  72 bytes: the sender's three per-IOP fault sequence records (IOP 17, 18, 19; 24 bytes
//       each: u32 sequence word 0, u32 sequence word 1, u32 exchange state, u32 mask of message
//       types received from IOP 17, the same from IOP 18, the same from IOP 19)
//   104 type-specific data
//
// Data by type:
//   1 sync       none
//   2 entry      u32 error flags, u16 0, u16 record length, the report record (at most 180 bytes)
//   3 callout    168-byte error context, u32 DU count, 32 u32 DU entries, 4 zero bytes: 304
//   5, 6 DU1/2   u32 deciding IOP index (4, 5, 6), u32 callout set, u32 0, u32 tuple-mode flag
//   7 remove     u32 element index of the IOP to remove (4, 5, 6)
// Types 4 and 8 are not used; 8 and 9 belong to the join messages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

constexpr std::uint8_t FHCTL_SYNC = 1;
constexpr std::uint8_t FHCTL_ENTRY = 2;
constexpr std::uint8_t FHCTL_CALLOUT1 = 3;
constexpr std::uint8_t FHCTL_DU1 = 5;
constexpr std::uint8_t FHCTL_DU2 = 6;
constexpr std::uint8_t FHCTL_REMOVE_IOP = 7;
constexpr std::uint8_t FHCTL_LAST_TYPE = 9;

constexpr std::uint32_t FHCTL_PACKET_KIND = 6;

constexpr std::size_t kFhctlHeaderBytes = 104;
constexpr std::size_t kFhctlSequenceBytes = 24;
constexpr std::size_t kFhctlEntryHeadBytes = 8;
constexpr std::size_t kFhctlEntryRecordMax = 180;
constexpr std::size_t kFhctlErrorContextBytes = 168;
constexpr std::size_t kFhctlDuEntries = 32;
constexpr std::size_t kFhctlCalloutBytes = 304;
constexpr std::size_t kFhctlDecisionBytes = 16;
constexpr std::size_t kFhctlRemoveBytes = 4;
constexpr std::size_t kFhctlMaxDataBytes = kFhctlCalloutBytes;
constexpr std::size_t kFhctlMaxBytes = kFhctlHeaderBytes + kFhctlMaxDataBytes;
static_assert(kFhctlHeaderBytes == 32 + 3 * kFhctlSequenceBytes);
static_assert(kFhctlErrorContextBytes + 4 + 4 * kFhctlDuEntries + 4 == kFhctlCalloutBytes);
static_assert(kFhctlEntryHeadBytes + kFhctlEntryRecordMax <= kFhctlMaxDataBytes);

// One IOP's fault sequence record as a message carries it.
struct FhctlSequence {
    std::uint32_t sequence[2]{};
    std::uint32_t exchangeState = 0;
    std::uint32_t receivedMasks[3]{};
    bool Zero() const { return sequence[0] == 0 && sequence[1] == 0; }
};

struct FhctlHeader {
    std::uint32_t version = 0;
    std::uint8_t type = 0;
    std::uint8_t senderIopId = 0;
    std::uint16_t dataLength = 0;
    std::array<std::uint8_t, 16> generation{};
    FhctlSequence sequences[3];
};

struct FhctlDecision {
    std::uint32_t decidingIop = 0;
    std::uint32_t calloutSet = 0;
    std::uint32_t zero = 0;
    std::uint32_t tupleMode = 0;
};

// A received message once checked: its header and, by type, its data.
struct FhctlMessage {
    FhctlHeader header;
    // Entry: the error flags and the record (recordLength bytes of it).
    std::uint32_t entryFlags = 0;
    std::uint16_t recordLength = 0;
    std::array<std::uint8_t, kFhctlEntryRecordMax> record{};
    // Callout: the error context and the DU list.
    std::array<std::uint8_t, kFhctlErrorContextBytes> errorContext{};
    std::uint32_t duCount = 0;
    std::uint32_t du[kFhctlDuEntries]{};
    // DU1, DU2.
    FhctlDecision decision;
    // Remove IOP.
    std::uint32_t removeIndex = 0;
};

// What a received message is found to be, in the order the checks run.
enum class FhctlVerdict {
    Ok,
    BadChecksum,  // the words do not sum to zero
    BadSender,    // a sender other than IOP 17, 18, 19
    BadData,      // a type outside 1-9, a sender without a sequence, or data that does not fit its
                  // type or the bytes received
};

// Builds a message into `out`: the header's fields, the data after it (its length becomes the
// data length), the checksum. Answers the message's size, or 0 when `out` cannot hold it or the
// data is longer than the largest type's.
std::size_t FhctlBuild(const FhctlHeader& header, std::span<const std::uint8_t> data, std::span<std::uint8_t> out);

// The data of the types that carry some, built as the receiver reads them.
std::size_t FhctlBuildEntryData(std::uint32_t errorFlags, std::span<const std::uint8_t> record,
                                std::span<std::uint8_t> out);
std::size_t FhctlBuildCalloutData(std::span<const std::uint8_t> errorContext, std::span<const std::uint32_t> du,
                                  std::span<std::uint8_t> out);
std::size_t FhctlBuildDecisionData(const FhctlDecision& decision, std::span<std::uint8_t> out);

// Checks a received message (the bytes the packet's length names) and reads it. Nothing outside
// `bytes` is read; what the message says is used only once it has been checked against them:
// the data length must lie within the bytes, an entry's record within the data and at most 180
// bytes, a callout's data be 304 bytes with at most 32 DU entries, a decision 16 bytes naming
// IOP index 4, 5 or 6 as decider, a removal 4 bytes naming index 4, 5 or 6. The DU codes are the
// fault handler's to check against its table.
FhctlVerdict FhctlDecode(std::span<const std::uint8_t> bytes, FhctlMessage* out);
