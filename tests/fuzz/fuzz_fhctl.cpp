// Fault-handler control messages: whatever arrives, a message read as sound keeps every length,
// count and index within what was received and what its type allows, and builds back to the
// bytes it came from.
#include <cstring>
#include <vector>

#include "include/checksum.h"
#include "include/fhctl.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

void Check(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    FhctlMessage m;
    if (FhctlDecode(input, &m) != FhctlVerdict::Ok) return;
    const FhctlHeader& h = m.header;
    FUZZ_CHECK(size >= kFhctlHeaderBytes && h.dataLength <= size - kFhctlHeaderBytes);
    FUZZ_CHECK(h.senderIopId >= 17 && h.senderIopId <= 19);
    FUZZ_CHECK(h.type >= 1 && h.type <= FHCTL_LAST_TYPE);
    FUZZ_CHECK(m.recordLength <= kFhctlEntryRecordMax);
    FUZZ_CHECK(m.duCount <= kFhctlDuEntries);
    if (h.type == FHCTL_ENTRY) FUZZ_CHECK(kFhctlEntryHeadBytes + m.recordLength <= h.dataLength);
    if (h.type == FHCTL_CALLOUT1) FUZZ_CHECK(h.dataLength == kFhctlCalloutBytes);
    if (h.type == FHCTL_DU1 || h.type == FHCTL_DU2) FUZZ_CHECK(m.decision.decidingIop >= 4 && m.decision.decidingIop <= 6);
    if (h.type == FHCTL_REMOVE_IOP) FUZZ_CHECK(m.removeIndex >= 4 && m.removeIndex <= 6);
    // The header and the data as received, built again: the same bytes (but the checksum and the
    // zero word, which a receiver does not read).
    if (h.dataLength <= kFhctlMaxDataBytes) {
        std::vector<std::uint8_t> out(kFhctlMaxBytes);
        const std::size_t n = FhctlBuild(h, input.subspan(kFhctlHeaderBytes, h.dataLength), out);
        FUZZ_CHECK(n == kFhctlHeaderBytes + h.dataLength);
        FUZZ_CHECK(std::memcmp(out.data() + 4, data + 4, 8) == 0);
        FUZZ_CHECK(std::memcmp(out.data() + 16, data + 16, n - 16) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Check(data, size);
    // The same bytes with their checksum made good, so that the checks behind it are reached.
    std::vector<std::uint8_t> sealed(data, data + size);
    if (ZeroSumSeal(sealed, 0)) Check(sealed.data(), sealed.size());
    return 0;
}
