// SYSERR bodies as the fault handler receives them, with their kind-specific layouts.
#include <cstring>
#include <vector>

#include "include/checksum.h"
#include "include/syserr.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);

    SyserrRecord record;
    if (SyserrRecord::Decode(input, &record) != STATUS_SUCCESS) return 0;

    // The record reads as the input zero-filled to 636 bytes, and the zeros change no sum.
    const auto bytes = record.ToBytes();
    FUZZ_CHECK(std::memcmp(bytes.data(), data, size) == 0);
    for (std::size_t i = size; i < bytes.size(); ++i) FUZZ_CHECK(bytes[i] == 0);
    FUZZ_CHECK(record.ChecksumValid() == ZeroSumValid(input));
    SyserrRecord sealed = record;
    sealed.Seal();
    FUZZ_CHECK(sealed.ChecksumValid());

    // Each layout written back over its own record changes nothing it covers.
    SyserrRecord copy = record;
    SyserrResponseLayout::From(record).WriteTo(copy);
    SyserrFlushLayout::From(record).WriteTo(copy);
    SyserrFatalLayout::From(record).WriteTo(copy);
    FUZZ_CHECK(copy == record);

    for (std::size_t i = 0; i < ZicStatusBlock::kBlockCount; ++i) {
        const ZicStatusBlock block = SyserrStatusBlock(record, i);
        (void)block.ElementCode();
        (void)block.PortState(2);
        (void)block.FreezeField(ZIC_FREEZE_STALL);
        SyserrSetStatusBlock(copy, i, block);
    }
    FUZZ_CHECK(copy == record);

    SyserrCompareChunk chunk;
    if (SyserrDecodeCompareChunk(record, &chunk) == STATUS_SUCCESS) {
        const std::uint8_t* end = record.data.data() + record.data.size();
        FUZZ_CHECK(chunk.chunk.data() + chunk.chunk.size() <= end);
    }

    // Field reads at offsets taken from the record itself.
    ULONG offset = 0;
    record.ReadU32(8, &offset);
    ULONG value = 0;
    USHORT half = 0;
    record.ReadU32(offset, &value);
    record.ReadU16(offset, &half);
    return 0;
}
