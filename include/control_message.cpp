#include "include/control_message.h"

#include <cstring>

#include "include/checksum.h"
#include "include/wire.h"

NTSTATUS ControlMessage::Decode(std::span<const std::uint8_t> body, ControlMessage* out) {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    if (body.size() < kHeaderSize) return STATUS_BUFFER_TOO_SMALL;
    out->checksum = wire::LoadU32(body.data() + kChecksumOffset);
    out->code = wire::LoadU32(body.data() + kCodeOffset);
    out->data = body.subspan(kHeaderSize);
    return STATUS_SUCCESS;
}

NTSTATUS ControlMessage::Encode(std::span<std::uint8_t> out, ULONG code, std::span<const std::uint8_t> data,
                                std::size_t* written) {
    if (out.size() < kHeaderSize || data.size() > out.size() - kHeaderSize) return STATUS_BUFFER_TOO_SMALL;
    wire::StoreU32(out.data() + kChecksumOffset, 0);
    wire::StoreU32(out.data() + kCodeOffset, code);
    if (!data.empty()) std::memcpy(out.data() + kHeaderSize, data.data(), data.size());
    if (written != nullptr) *written = kHeaderSize + data.size();
    return STATUS_SUCCESS;
}

ULONG ControlMessageChecksum(std::span<const std::uint8_t> body) {
    // Word 0 counts as 0: the sum leaves it out.
    return ZeroSumChecksum(body.size() >= 4 ? body.subspan(4) : std::span<const std::uint8_t>{});
}

bool SealControlMessage(std::span<std::uint8_t> body) {
    if (body.size() < ControlMessage::kHeaderSize) return false;
    return ZeroSumSeal(body, ControlMessage::kChecksumOffset);
}

bool ControlMessageChecksumValid(std::span<const std::uint8_t> body) { return ZeroSumValid(body); }

ULONG ControlMessageCode(std::span<const std::uint8_t> body) {
    return body.size() < ControlMessage::kHeaderSize ? 0 : wire::LoadU32(body.data() + ControlMessage::kCodeOffset);
}
