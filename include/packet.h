// A whole packet: the length rules every packet must meet, a bounds-checked view of a received
// packet's parts, and the body checksum.
//
// The body of a kind-1 packet is its TransactionHeader, data1 and data2; the body of every other
// kind travels as data1 alone.
#pragma once

#include <cstdint>
#include <span>

#include "include/packet_header.h"
#include "include/status.h"
#include "include/transaction.h"

// 36 + data1 length + data2 length, computed without wrapping.
constexpr ULONGLONG TransactionPacketLength(const TransactionHeader& transaction) {
    return TransactionHeader::kSize + static_cast<ULONGLONG>(transaction.data1Length) + transaction.data2Length;
}

// The rules a packet must meet before it may be sent: a length of 1 to 263168 bytes, and for
// kind 1 a length of exactly 36 + data1 length + data2 length. STATUS_VLX_INVALID_ARGUMENT
// otherwise, as a refused send answers; kind 1 without its TransactionHeader is refused too.
NTSTATUS CheckPacketLength(const PacketHeader& header, const TransactionHeader* transaction);

struct PacketView {
    PacketHeader header;
    std::span<const std::uint8_t> body;  // header.length bytes after the header
    // Kind 1 only; for other kinds data1 is the body and data2 is empty.
    TransactionHeader transaction;
    std::span<const std::uint8_t> data1;
    std::span<const std::uint8_t> data2;
};

// Splits a received packet into its parts. Bytes beyond the body are ignored.
// STATUS_BUFFER_TOO_SMALL: fewer than 36 bytes. STATUS_DATA_ERROR: the header's length breaks the
// length rules or runs past the bytes given.
NTSTATUS ParsePacket(std::span<const std::uint8_t> bytes, PacketView* out);

// The body checksum of a kind-1 packet: over the TransactionHeader, data1 and data2 in turn,
// each buffer summed on its own.
ULONG TransactionBodyChecksum(const TransactionHeader& transaction, std::span<const std::uint8_t> data1,
                              std::span<const std::uint8_t> data2);
