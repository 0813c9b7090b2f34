// The zero-sum checksum used on every packet header, control message, SYSERR record, fault-handler
// message, datagram and module image of the system.
//
// Sum 0x12669999 and every little-endian u32 word of the covered bytes; a length that is not a
// multiple of 4 adds its 1 to 3 tail bytes as one more little-endian word (byte i shifted left by
// 8 * i). A checksum is the negated sum, so that a block holding it sums to 0 modulo 2^32.
//
// Over several buffers (the transports checksum a TransactionHeader, data1 and data2 in turn)
// each buffer is summed on its own: its tail is a partial word of its own and never runs on into
// the next buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

constexpr std::uint32_t ZERO_SUM_SEED = 0x12669999;

// Sum of the words of one buffer, without the seed.
std::uint32_t ZeroSumAdd(std::span<const std::uint8_t> bytes);

// Checksum over the buffers in turn: -(seed + each buffer's sum). With no bytes: 0xED996667.
std::uint32_t ZeroSumChecksum(std::span<const std::uint8_t> bytes);
std::uint32_t ZeroSumChecksum(std::initializer_list<std::span<const std::uint8_t>> buffers);

// Continues a checksum with one more buffer: the running checksum is negated back to a sum,
// the buffer added, and the result negated again.
std::uint32_t ZeroSumChecksumAdd(std::uint32_t runningChecksum, std::span<const std::uint8_t> bytes);

// True when the seed plus every word of the block (its checksum word included) is 0.
bool ZeroSumValid(std::span<const std::uint8_t> block);

// Stores at checksumOffset the u32 that makes the block sum to 0, the word counted as 0 while
// the sum is taken. False, with nothing written, when the word does not lie inside the block
// on a word boundary.
bool ZeroSumSeal(std::span<std::uint8_t> block, std::size_t checksumOffset);
