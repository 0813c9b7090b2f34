// Fault-handler datagrams: whatever arrives, a datagram read as sound keeps its data length, DU
// count and decision within what was received and what its type allows, and builds back to the
// bytes it came from.
#include <cstring>
#include <vector>

#include "include/checksum.h"
#include "include/fhdgram.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

void Check(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    FhdgMessage m;
    if (FhdgDecode(input, &m) != FhdgVerdict::Ok) return;
    const FhdgHeader& h = m.header;
    FUZZ_CHECK(size >= kFhdgHeaderBytes && h.dataLength <= size - kFhdgHeaderBytes);
    FUZZ_CHECK(h.type >= FHDG_CALLOUT && h.type <= FHDG_DU2_ACK);
    FUZZ_CHECK(m.duCount <= kFhdgDuEntries);
    if (h.type == FHDG_CALLOUT) {
        FUZZ_CHECK(h.dataLength <= kFhdgCalloutSlotBytes);
        FUZZ_CHECK(kFhdgCalloutHeadBytes + 4 * m.duCount <= h.dataLength);
    }
    if (h.type == FHDG_DU1 || h.type == FHDG_DU2) FUZZ_CHECK(m.decision.decidingIop >= 4 && m.decision.decidingIop <= 6);
    if (h.dataLength <= kFhdgMaxDataBytes) {
        std::vector<std::uint8_t> out(kFhdgMaxBytes);
        const std::size_t n = FhdgBuild(h, input.subspan(kFhdgHeaderBytes, h.dataLength), out);
        FUZZ_CHECK(n == kFhdgHeaderBytes + h.dataLength);
        // All but the checksum and the zero words a receiver does not read.
        FUZZ_CHECK(std::memcmp(out.data() + 4, data + 4, 16) == 0);
        FUZZ_CHECK(std::memcmp(out.data() + 24, data + 24, 16) == 0);
        for (int i = 0; i < 3; ++i) FUZZ_CHECK(std::memcmp(out.data() + 40 + 16 * i, data + 40 + 16 * i, 12) == 0);
        FUZZ_CHECK(std::memcmp(out.data() + 88, data + 88, 4) == 0);
        FUZZ_CHECK(std::memcmp(out.data() + 96, data + 96, n - 96) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Check(data, size);
    std::vector<std::uint8_t> sealed(data, data + size);
    if (ZeroSumSeal(sealed, 0)) Check(sealed.data(), sealed.size());
    return 0;
}
