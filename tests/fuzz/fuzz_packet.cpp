// Packets as a transport receives them: header, length rules, kind-1 parts, flush bodies.
#include <cstring>
#include <vector>

#include "include/packet.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);

    PacketHeader header;
    if (PacketHeader::Decode(input, &header) == STATUS_SUCCESS) {
        const auto bytes = header.ToBytes();
        FUZZ_CHECK(std::memcmp(bytes.data(), data, PacketHeader::kSize) == 0);
        FUZZ_CHECK(header.HeaderChecksumValid() == PacketHeaderChecksumValid(input));
        PacketHeader sealed = header;
        sealed.SealHeaderChecksum();
        FUZZ_CHECK(sealed.HeaderChecksumValid());
    }

    PacketView view;
    if (ParsePacket(input, &view) == STATUS_SUCCESS) {
        const std::uint8_t* end = data + size;
        FUZZ_CHECK(view.body.data() == data + PacketHeader::kSize);
        FUZZ_CHECK(view.body.size() == view.header.length && view.body.data() + view.body.size() <= end);
        FUZZ_CHECK(view.header.length >= 1 && view.header.length <= PacketHeader::kMaxLength);
        FUZZ_CHECK(view.data1.data() + view.data1.size() <= end);
        FUZZ_CHECK(view.data2.data() + view.data2.size() <= end);
        if (view.header.kind == PACKET_KIND_TRANSACTION) {
            FUZZ_CHECK(TransactionHeader::kSize + view.data1.size() + view.data2.size() == view.header.length);
            FUZZ_CHECK(CheckPacketLength(view.header, &view.transaction) == STATUS_SUCCESS);
            const auto th = view.transaction.ToBytes();
            FUZZ_CHECK(std::memcmp(th.data(), view.body.data(), th.size()) == 0);
            (void)TransactionBodyChecksum(view.transaction, view.data1, view.data2);
        } else {
            FUZZ_CHECK(view.data2.empty() && view.data1.size() == view.body.size());
        }
    }

    FlushPacketBody flush;
    if (FlushPacketBody::Decode(input, &flush) == STATUS_SUCCESS) {
        std::uint8_t bytes[FlushPacketBody::kSize];
        FUZZ_CHECK(flush.Encode(bytes) == STATUS_SUCCESS);
        FUZZ_CHECK(std::memcmp(bytes, data, sizeof bytes) == 0);
    }
    return 0;
}
