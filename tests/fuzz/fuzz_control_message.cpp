// Control-message bodies: the envelope, the CE control checksum rule and the version report.
#include <cstring>
#include <vector>

#include "include/ce_control.h"
#include "include/control_message.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);

    ControlMessage message;
    if (ControlMessage::Decode(input, &message) == STATUS_SUCCESS) {
        FUZZ_CHECK(message.data.data() == data + 8 && message.data.size() == size - 8);
        FUZZ_CHECK(message.code == ControlMessageCode(input));
    }
    const NTSTATUS verified = CeControlVerifyChecksum(input);
    FUZZ_CHECK(verified == STATUS_SUCCESS || verified == STATUS_BUFFER_TOO_SMALL || verified == STATUS_DATA_ERROR);

    // Whatever the bytes, a sealed body verifies.
    std::vector<std::uint8_t> copy(input.begin(), input.end());
    if (SealControlMessage(copy)) FUZZ_CHECK(ControlMessageChecksumValid(copy));
    const ULONG code = ControlMessageCode(input);
    if (SealCeControlMessage(copy, code)) FUZZ_CHECK(CeControlVerifyChecksum(copy) == STATUS_SUCCESS);

    CeVersionReport report;
    if (CeVersionReport::Decode(input, &report) == STATUS_SUCCESS) {
        std::vector<std::uint8_t> bytes(CeVersionReport::kSize);
        FUZZ_CHECK(report.Encode(bytes) == STATUS_SUCCESS);
        FUZZ_CHECK(std::memcmp(bytes.data(), data, bytes.size()) == 0);
        for (const auto& record : report.records) FUZZ_CHECK(record.Name().size() <= ComponentVersionRecord::kNameChars);
    }
    return 0;
}
