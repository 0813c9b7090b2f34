#include "include/transaction.h"

#include "include/wire.h"

NTSTATUS TransactionHeader::Encode(std::span<std::uint8_t> out) const {
    if (out.size() < kSize) return STATUS_BUFFER_TOO_SMALL;
    wire::Writer w(out);
    w.U32(transactionMessageId);
    w.U32(flags);
    w.U32(status);
    w.U32(data1Length);
    w.U32(data2Length);
    w.U16(spare20);
    w.U16(messageSubId);
    w.U32(responseData2Capacity);
    w.U32(spare28);
    w.U32(spare32);
    return STATUS_SUCCESS;
}

NTSTATUS TransactionHeader::Decode(std::span<const std::uint8_t> in, TransactionHeader* out) {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    if (in.size() < kSize) return STATUS_BUFFER_TOO_SMALL;
    wire::Reader r(in);
    out->transactionMessageId = r.U32();
    out->flags = r.U32();
    out->status = r.U32();
    out->data1Length = r.U32();
    out->data2Length = r.U32();
    out->spare20 = r.U16();
    out->messageSubId = r.U16();
    out->responseData2Capacity = r.U32();
    out->spare28 = r.U32();
    out->spare32 = r.U32();
    return STATUS_SUCCESS;
}

std::array<std::uint8_t, TransactionHeader::kSize> TransactionHeader::ToBytes() const {
    std::array<std::uint8_t, kSize> bytes{};
    Encode(bytes);
    return bytes;
}

NTSTATUS FlushPacketBody::Encode(std::span<std::uint8_t> out) const {
    if (out.size() < kSize) return STATUS_BUFFER_TOO_SMALL;
    wire::Writer w(out);
    w.U32(flushType);
    w.U32(providerId);
    w.U32(subProviderId);
    w.U32(targetXrn.Word0());
    w.U32(targetXrn.sequence);
    return STATUS_SUCCESS;
}

NTSTATUS FlushPacketBody::Decode(std::span<const std::uint8_t> in, FlushPacketBody* out) {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    if (in.size() < kSize) return STATUS_BUFFER_TOO_SMALL;
    wire::Reader r(in);
    out->flushType = r.U32();
    out->providerId = r.U32();
    out->subProviderId = r.U32();
    const ULONG word0 = r.U32();
    out->targetXrn = Xrn::FromWords(word0, r.U32());
    return STATUS_SUCCESS;
}
