#include "include/packet.h"

#include "include/checksum.h"

NTSTATUS CheckPacketLength(const PacketHeader& header, const TransactionHeader* transaction) {
    if (header.length < 1 || header.length > PacketHeader::kMaxLength) return STATUS_VLX_INVALID_ARGUMENT;
    if (header.kind == PACKET_KIND_TRANSACTION) {
        if (transaction == nullptr || header.length != TransactionPacketLength(*transaction)) {
            return STATUS_VLX_INVALID_ARGUMENT;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ParsePacket(std::span<const std::uint8_t> bytes, PacketView* out) {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    PacketView view;
    NTSTATUS status = PacketHeader::Decode(bytes, &view.header);
    if (!NT_SUCCESS(status)) return status;

    const std::span<const std::uint8_t> rest = bytes.subspan(PacketHeader::kSize);
    if (view.header.length > rest.size()) return STATUS_DATA_ERROR;
    view.body = rest.first(view.header.length);

    if (view.header.kind == PACKET_KIND_TRANSACTION) {
        if (view.body.size() < TransactionHeader::kSize) return STATUS_DATA_ERROR;
        TransactionHeader::Decode(view.body, &view.transaction);
        if (!NT_SUCCESS(CheckPacketLength(view.header, &view.transaction))) return STATUS_DATA_ERROR;
        const auto data = view.body.subspan(TransactionHeader::kSize);
        view.data1 = data.first(view.transaction.data1Length);
        view.data2 = data.subspan(view.transaction.data1Length);
    } else {
        if (!NT_SUCCESS(CheckPacketLength(view.header, nullptr))) return STATUS_DATA_ERROR;
        view.data1 = view.body;
    }
    *out = view;
    return STATUS_SUCCESS;
}

ULONG TransactionBodyChecksum(const TransactionHeader& transaction, std::span<const std::uint8_t> data1,
                              std::span<const std::uint8_t> data2) {
    const auto header = transaction.ToBytes();
    return ZeroSumChecksum({std::span<const std::uint8_t>(header), data1, data2});
}
