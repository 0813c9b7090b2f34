#include "include/checksum.h"

#include "include/wire.h"

std::uint32_t ZeroSumAdd(std::span<const std::uint8_t> bytes) {
    std::uint32_t sum = 0;
    const std::size_t whole = bytes.size() & ~static_cast<std::size_t>(3);
    for (std::size_t i = 0; i < whole; i += 4) sum += wire::LoadU32(bytes.data() + i);
    std::uint32_t tail = 0;
    for (std::size_t i = whole; i < bytes.size(); ++i) tail |= static_cast<std::uint32_t>(bytes[i]) << (8 * (i - whole));
    return sum + tail;
}

std::uint32_t ZeroSumChecksum(std::span<const std::uint8_t> bytes) {
    return 0u - (ZERO_SUM_SEED + ZeroSumAdd(bytes));
}

std::uint32_t ZeroSumChecksum(std::initializer_list<std::span<const std::uint8_t>> buffers) {
    std::uint32_t sum = ZERO_SUM_SEED;
    for (auto buffer : buffers) sum += ZeroSumAdd(buffer);
    return 0u - sum;
}

std::uint32_t ZeroSumChecksumAdd(std::uint32_t runningChecksum, std::span<const std::uint8_t> bytes) {
    return 0u - ((0u - runningChecksum) + ZeroSumAdd(bytes));
}

bool ZeroSumValid(std::span<const std::uint8_t> block) { return ZERO_SUM_SEED + ZeroSumAdd(block) == 0; }

bool ZeroSumSeal(std::span<std::uint8_t> block, std::size_t checksumOffset) {
    if (checksumOffset % 4 != 0 || !wire::Fits(block.size(), checksumOffset, 4)) return false;
    wire::StoreU32(block.data() + checksumOffset, 0);
    wire::StoreU32(block.data() + checksumOffset, ZeroSumChecksum(block));
    return true;
}
