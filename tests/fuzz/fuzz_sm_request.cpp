// System-management request records: the header, then the parameter walk over what follows.
#include <cstring>
#include <vector>

#include "include/sm_request.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);

    SmRequestHeader header;
    if (SmRequestHeader::Decode(input, &header) != STATUS_SUCCESS) return 0;
    const auto bytes = header.ToBytes();
    FUZZ_CHECK(std::memcmp(bytes.data(), data, bytes.size()) == 0);

    const auto area = input.subspan(SmRequestHeader::kSize);
    const NTSTATUS checked = SmCheckParameterArea(header, area);
    const std::uint8_t* end = area.data() + area.size();

    const ULONG walk = header.messageParameterCount < 256 ? header.messageParameterCount : 256;
    std::vector<std::uint8_t> rebuilt(area.size());
    std::size_t used = 0;
    for (ULONG n = 1; n <= walk; ++n) {
        SmParameterBlock block;
        const NTSTATUS found = SmFindParameter(area, n, &block);
        if (found != STATUS_SUCCESS) {
            // A checked area holds every block its header announces.
            FUZZ_CHECK(checked != STATUS_SUCCESS);
            break;
        }
        FUZZ_CHECK(block.data.data() + block.data.size() <= end);
        FUZZ_CHECK(block.nextOffset <= area.size());
        // Blocks copied into an area of the same size always fit when their padding is regular.
        if (block.header.padBytes == SmPadBytes(block.headerOffset, block.header.length) &&
            block.headerOffset == used) {
            FUZZ_CHECK(SmAppendParameter(rebuilt, &used, block.header.code, block.header.flags, block.data) ==
                       STATUS_SUCCESS);
            FUZZ_CHECK(used == block.nextOffset);
        }
    }
    return 0;
}
