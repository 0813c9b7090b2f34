// The TransactionHeader: the second 36-byte header of kind-1 packets, between the PacketHeader and
// the data (data1, the message, then data2, the bulk data). Also the transaction message ids,
// flags and DSL-internal message ids that travel in it, and the body of flush packets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "include/packet_header.h"
#include "platform/nt/ntdef.h"

// Transaction message ids. A request that an IOP answers is answered in the same packet: the
// DSL turns 0 into 3 and 4 into 5 when it receives it.
constexpr ULONG TRANSACTION_ID_REQUEST = 0;           // from the CEs; also the DSL's reset marker
constexpr ULONG TRANSACTION_ID_UNUSED = 1;            // received, an invalid message
constexpr ULONG TRANSACTION_ID_PROVIDER_MESSAGE = 2;  // to the co-provider on another IOP
constexpr ULONG TRANSACTION_ID_RESPONSE = 3;
constexpr ULONG TRANSACTION_ID_VSM_REQUEST = 4;
constexpr ULONG TRANSACTION_ID_VSM_RESPONSE = 5;
constexpr ULONG TRANSACTION_ID_DSL_INTERNAL = 6;
constexpr ULONG TRANSACTION_ID_DSL_INTERNAL_REPLY = 7;
constexpr ULONG TRANSACTION_ID_FIRST_INVALID = 8;

// Bits of the flags word.
constexpr ULONG TRANSACTION_FLAG_UNSOLICITED_SLOT = 0x1;
constexpr ULONG TRANSACTION_FLAG_ACTIVE_DEVICE_ONLY = 0x2;
constexpr ULONG TRANSACTION_FLAG_UNSOLICITED_CONTAINER = 0x4;

// Message sub-ids of DSL-internal messages (ids 6 and 7).
constexpr USHORT DSL_MESSAGE_PHYSICAL_DEVICE_FAILED = 0;
constexpr USHORT DSL_MESSAGE_PHYSICAL_DEVICE_ONLINE = 1;
constexpr USHORT DSL_MESSAGE_PHYSICAL_DEVICE_DISABLED = 2;
constexpr USHORT DSL_MESSAGE_JOIN_REQUEST = 3;
constexpr USHORT DSL_MESSAGE_CONFIGURATION_DATA = 4;
constexpr USHORT DSL_MESSAGE_CONFIGURATION_RESULT = 5;
constexpr USHORT DSL_MESSAGE_RESYNC_START = 6;
constexpr USHORT DSL_MESSAGE_RESYNC_ACK = 7;
constexpr USHORT DSL_MESSAGE_RESYNC_REFUSED = 8;
constexpr USHORT DSL_MESSAGE_RESYNC_DONE = 9;

struct TransactionHeader {
    static constexpr std::size_t kSize = 36;

    ULONG transactionMessageId = 0;
    ULONG flags = 0;
    ULONG status = 0;  // 0 or an NT status, set by the answering side
    ULONG data1Length = 0;
    ULONG data2Length = 0;
    USHORT spare20 = 0;
    // The DSL-internal message id for ids 6 and 7; a provider's own message number for id 2.
    USHORT messageSubId = 0;
    // The largest data2 that a response to this request may carry.
    ULONG responseData2Capacity = 0;
    ULONG spare28 = 0;
    ULONG spare32 = 0;

    NTSTATUS Encode(std::span<std::uint8_t> out) const;
    static NTSTATUS Decode(std::span<const std::uint8_t> in, TransactionHeader* out);
    std::array<std::uint8_t, kSize> ToBytes() const;

    friend bool operator==(const TransactionHeader&, const TransactionHeader&) = default;
};
static_assert(sizeof(TransactionHeader) == TransactionHeader::kSize);

// Flush packets: PacketHeader kind 3, length 20, no TransactionHeader.
constexpr ULONG FLUSH_TYPE_CLIENT = 1;
constexpr ULONG FLUSH_TYPE_SUB_PROVIDER = 2;
constexpr ULONG FLUSH_TYPE_3 = 3;
constexpr ULONG FLUSH_TYPE_TARGETED = 4;  // names one target request by its Xrn

struct FlushPacketBody {
    static constexpr std::size_t kSize = 20;

    ULONG flushType = 0;  // 1 to 4
    ULONG providerId = 0;
    ULONG subProviderId = 0;  // or 0
    Xrn targetXrn;            // type 4 only, else zero

    NTSTATUS Encode(std::span<std::uint8_t> out) const;
    static NTSTATUS Decode(std::span<const std::uint8_t> in, FlushPacketBody* out);

    friend bool operator==(const FlushPacketBody&, const FlushPacketBody&) = default;
};
static_assert(sizeof(FlushPacketBody) == FlushPacketBody::kSize);

// The 16-bit middle field of a flush packet's Xrn: the flush type's class code in its top four
// bits (4, 2, 3, 1 for flush types 1, 2, 3, 4) and, for a type-2 flush, the sub-provider id in
// its low byte. 0 for a flush type outside 1 to 4.
constexpr USHORT FlushXrnMiddleField(ULONG flushType, UCHAR subProviderId) {
    constexpr USHORT kClassCode[5] = {0, 4, 2, 3, 1};
    if (flushType < 1 || flushType > 4) return 0;
    const USHORT low = flushType == FLUSH_TYPE_SUB_PROVIDER ? subProviderId : 0;
    return static_cast<USHORT>((kClassCode[flushType] << 12) | low);
}

// The flush type named by a middle field; 0 when its class code is none of the four.
constexpr ULONG FlushTypeOfXrnMiddleField(USHORT middle) {
    switch (middle >> 12) {
        case 4: return FLUSH_TYPE_CLIENT;
        case 2: return FLUSH_TYPE_SUB_PROVIDER;
        case 3: return FLUSH_TYPE_3;
        case 1: return FLUSH_TYPE_TARGETED;
        default: return 0;
    }
}
