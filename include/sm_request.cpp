#include "include/sm_request.h"

#include <cstring>

#include "include/status.h"
#include "include/wire.h"

NTSTATUS SmRequestHeader::Encode(std::span<std::uint8_t> out) const {
    if (out.size() < kSize) return STATUS_BUFFER_TOO_SMALL;
    wire::Writer w(out);
    for (ULONG word : reserved0) w.U32(word);
    w.U32(destinationClientId);
    w.U32(destinationIop);
    w.U32(logDevId);
    w.U32(phyDevId);
    w.U32(targetType);
    w.U32(static_cast<ULONG>(requestTimeout));
    w.U32(messageFunctionCode);
    w.U32(messageFlags);
    w.U32(messageParameterCount);
    w.U32(messageBlockSize);
    w.U32(messageResponseCode);
    w.U32(clientAppId);
    w.U32(clientAppRequestId);
    w.U32(clientAppLocation);
    w.U32(apiMajorVersion);
    w.U32(apiMinorVersion);
    w.U32(headerSize);
    for (ULONG word : reserved84) w.U32(word);
    return STATUS_SUCCESS;
}

NTSTATUS SmRequestHeader::Decode(std::span<const std::uint8_t> in, SmRequestHeader* out) {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    if (in.size() < kSize) return STATUS_BUFFER_TOO_SMALL;
    wire::Reader r(in);
    for (ULONG& word : out->reserved0) word = r.U32();
    out->destinationClientId = r.U32();
    out->destinationIop = r.U32();
    out->logDevId = r.U32();
    out->phyDevId = r.U32();
    out->targetType = r.U32();
    out->requestTimeout = static_cast<LONG>(r.U32());
    out->messageFunctionCode = r.U32();
    out->messageFlags = r.U32();
    out->messageParameterCount = r.U32();
    out->messageBlockSize = r.U32();
    out->messageResponseCode = r.U32();
    out->clientAppId = r.U32();
    out->clientAppRequestId = r.U32();
    out->clientAppLocation = r.U32();
    out->apiMajorVersion = r.U32();
    out->apiMinorVersion = r.U32();
    out->headerSize = r.U32();
    for (ULONG& word : out->reserved84) word = r.U32();
    return STATUS_SUCCESS;
}

std::array<std::uint8_t, SmRequestHeader::kSize> SmRequestHeader::ToBytes() const {
    std::array<std::uint8_t, kSize> bytes{};
    Encode(bytes);
    return bytes;
}

void SmRequestHeader::SetSuccessReply(ULONG parameterCount, ULONG blockSize) {
    messageFunctionCode = SM_FUNCTION_REPLY;
    messageFlags |= SM_FLAG_SUCCESS_REPLY;
    messageResponseCode = 0;
    messageParameterCount = parameterCount;
    messageBlockSize = blockSize;
}

void SmRequestHeader::SetErrorReply(NTSTATUS status, ULONG blockSize) {
    messageFunctionCode = SM_FUNCTION_REPLY;
    messageFlags |= SM_FLAG_ERROR_REPLY;
    messageResponseCode = static_cast<ULONG>(status);
    messageParameterCount = 0;
    messageBlockSize = blockSize;
}

NTSTATUS SmParameterHeader::Encode(std::span<std::uint8_t> out) const {
    if (out.size() < kSize) return STATUS_BUFFER_TOO_SMALL;
    wire::Writer w(out);
    w.U32(code);
    w.U32(flags);
    w.U32(padBytes);
    w.U32(length);
    return STATUS_SUCCESS;
}

NTSTATUS SmParameterHeader::Decode(std::span<const std::uint8_t> in, SmParameterHeader* out) {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    if (in.size() < kSize) return STATUS_BUFFER_TOO_SMALL;
    wire::Reader r(in);
    out->code = r.U32();
    out->flags = r.U32();
    out->padBytes = r.U32();
    out->length = r.U32();
    return STATUS_SUCCESS;
}

namespace {

// Reads the block at offset, checking that its header, data and padding lie inside the area.
NTSTATUS ReadBlock(std::span<const std::uint8_t> area, std::size_t offset, SmParameterBlock* block) {
    if (!wire::Fits(area.size(), offset, SmParameterHeader::kSize)) return STATUS_VLX_VSM_BAD_REQUEST_RECORD;
    SmParameterHeader header;
    SmParameterHeader::Decode(area.subspan(offset), &header);
    const std::uint64_t dataOffset = offset + SmParameterHeader::kSize;
    const std::uint64_t span = static_cast<std::uint64_t>(header.length) + header.padBytes;
    if (!wire::Fits(area.size(), dataOffset, span)) return STATUS_VLX_VSM_BAD_REQUEST_RECORD;
    block->header = header;
    block->headerOffset = offset;
    block->dataOffset = static_cast<std::size_t>(dataOffset);
    block->nextOffset = static_cast<std::size_t>(dataOffset + span);
    block->data = area.subspan(block->dataOffset, header.length);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS SmFindParameter(std::span<const std::uint8_t> area, ULONG n, SmParameterBlock* out) {
    if (out == nullptr || n == 0) return STATUS_VLX_INVALID_ARGUMENT;
    SmParameterBlock block;
    std::size_t offset = 0;
    for (ULONG i = 1; i <= n; ++i) {
        NTSTATUS status = ReadBlock(area, offset, &block);
        if (!NT_SUCCESS(status)) return status;
        offset = block.nextOffset;
    }
    *out = block;
    return STATUS_SUCCESS;
}

NTSTATUS SmCheckParameterArea(const SmRequestHeader& header, std::span<const std::uint8_t> area) {
    if (header.messageParameterCount > SM_MAX_PARAMETER_COUNT) return STATUS_VLX_VSM_BAD_REQUEST_RECORD;
    if (header.messageBlockSize < area.size()) area = area.first(header.messageBlockSize);
    std::size_t offset = 0;
    SmParameterBlock block;
    for (ULONG i = 0; i < header.messageParameterCount; ++i) {
        NTSTATUS status = ReadBlock(area, offset, &block);
        if (!NT_SUCCESS(status)) return status;
        offset = block.nextOffset;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SmAppendParameter(std::span<std::uint8_t> area, std::size_t* used, ULONG code, ULONG flags,
                           std::span<const std::uint8_t> data) {
    if (used == nullptr || *used > area.size() || data.size() > 0xFFFFFFFFu) return STATUS_VLX_INVALID_ARGUMENT;
    const ULONG length = static_cast<ULONG>(data.size());
    const std::size_t at = *used;
    const std::uint64_t size = SmParameterHeader::kSize + static_cast<std::uint64_t>(length) + SmPadBytes(at, length);
    if (!wire::Fits(area.size(), at, size)) return STATUS_VLX_VSM_REPLY_TOO_SMALL;

    SmParameterHeader header;
    header.code = code;
    header.flags = flags;
    header.length = length;
    header.padBytes = SmPadBytes(at, length);
    header.Encode(area.subspan(at));
    std::uint8_t* dataAt = area.data() + at + SmParameterHeader::kSize;
    if (length != 0) std::memcpy(dataAt, data.data(), length);
    std::memset(dataAt + length, 0, header.padBytes);
    *used = at + static_cast<std::size_t>(size);
    return STATUS_SUCCESS;
}
