// Tack-list bodies as the DSL receives them from the CEs.
#include <cstring>
#include <vector>

#include "include/tack_list.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);

    ULONG count = 0;
    const NTSTATUS valid = ValidateTackList(input, &count);

    TackListReader reader(input);
    TackListEntry entry;
    std::vector<TackListEntry> entries;
    NTSTATUS status;
    while ((status = reader.Next(&entry)) == STATUS_SUCCESS) {
        FUZZ_CHECK(reader.offset() <= size);
        entries.push_back(entry);
    }
    FUZZ_CHECK(status == STATUS_NO_MORE_ENTRIES || status == STATUS_DATA_ERROR);
    FUZZ_CHECK((valid == STATUS_SUCCESS) == (status == STATUS_NO_MORE_ENTRIES && !entries.empty()));

    if (valid == STATUS_SUCCESS) {
        FUZZ_CHECK(count == entries.size());
        // Written back, the entries give the same bytes.
        std::vector<std::uint8_t> buffer(size + TackListWriter::kFullRoom + 1);
        TackListWriter writer(buffer);
        for (const auto& e : entries) FUZZ_CHECK(writer.Append(e) == STATUS_SUCCESS);
        FUZZ_CHECK(writer.size() == size && std::memcmp(buffer.data(), data, size) == 0);
    }
    return 0;
}
