#include "include/packet_header.h"

#include "include/checksum.h"
#include "include/wire.h"

NTSTATUS PacketHeader::Encode(std::span<std::uint8_t> out) const {
    if (out.size() < kSize) return STATUS_BUFFER_TOO_SMALL;
    wire::Writer w(out);
    w.U32(kind);
    w.U32(length);
    w.U32(xrn.Word0());
    w.U32(xrn.sequence);
    w.U32(routingWord.value);
    w.U32(word5);
    w.U32(word6);
    w.U32(bodyChecksum);
    w.U32(headerChecksum);
    return STATUS_SUCCESS;
}

NTSTATUS PacketHeader::Decode(std::span<const std::uint8_t> in, PacketHeader* out) {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    if (in.size() < kSize) return STATUS_BUFFER_TOO_SMALL;
    wire::Reader r(in);
    out->kind = r.U32();
    out->length = r.U32();
    const ULONG word0 = r.U32();
    out->xrn = Xrn::FromWords(word0, r.U32());
    out->routingWord.value = r.U32();
    out->word5 = r.U32();
    out->word6 = r.U32();
    out->bodyChecksum = r.U32();
    out->headerChecksum = r.U32();
    return STATUS_SUCCESS;
}

std::array<std::uint8_t, PacketHeader::kSize> PacketHeader::ToBytes() const {
    std::array<std::uint8_t, kSize> bytes{};
    Encode(bytes);
    return bytes;
}

ULONG PacketHeader::ComputeHeaderChecksum() const {
    PacketHeader copy = *this;
    copy.headerChecksum = 0;
    return ZeroSumChecksum(copy.ToBytes());
}

bool PacketHeader::HeaderChecksumValid() const { return ZeroSumValid(ToBytes()); }

bool PacketHeaderChecksumValid(std::span<const std::uint8_t> header) {
    if (header.size() < PacketHeader::kSize) return false;
    return ZeroSumValid(header.first(PacketHeader::kSize));
}
