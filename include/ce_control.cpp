#include "include/ce_control.h"

#include "include/checksum.h"
#include "include/wire.h"

namespace {

constexpr USHORT kBodySize[CE_CONTROL_LAST_CODE + 1] = {
    0,   672, 12,  12,  12,  376, 12,  8,   8,   8,    // 0-9
    8,   16,  16,  8,   8,   8,   8,   24,  16,  12,   // 10-19
    16,  16,  32,  84,  32,  12,  364, 24,  24,  24,   // 20-29
    16,  24,  32,  32,  44,  44,  12,  12,  12,  12,   // 30-39
    20,  16,  156, 32,  32,  8,   12,  8,   12,  24,   // 40-49
    28,  4,   8,   20,  20,  88,  8,   20,  28,  12,   // 50-59
    176, 12,  468, 380, 104, 88,                       // 60-65
};
static_assert(sizeof(kBodySize) / sizeof(kBodySize[0]) == CE_CONTROL_LAST_CODE + 1);

// The bytes a checksum of this code covers: the code's size, or the whole body outside the table.
std::size_t CoveredSize(ULONG code, std::size_t bodySize) {
    const ULONG size = CeControlBodySize(code);
    return size == 0 ? bodySize : size;
}

}  // namespace

ULONG CeControlBodySize(ULONG code) { return code <= CE_CONTROL_LAST_CODE ? kBodySize[code] : 0; }

NTSTATUS CeControlVerifyChecksum(std::span<const std::uint8_t> body) {
    ControlMessage message;
    NTSTATUS status = ControlMessage::Decode(body, &message);
    if (!NT_SUCCESS(status)) return status;
    if (message.checksum == 0) return STATUS_SUCCESS;
    const std::size_t covered = CoveredSize(message.code, body.size());
    if (covered > body.size() || covered < ControlMessage::kHeaderSize) return STATUS_BUFFER_TOO_SMALL;
    return ZeroSumValid(body.first(covered)) ? STATUS_SUCCESS : STATUS_DATA_ERROR;
}

bool SealCeControlMessage(std::span<std::uint8_t> body, ULONG code) {
    const std::size_t covered = CoveredSize(code, body.size());
    if (covered > body.size() || covered < ControlMessage::kHeaderSize) return false;
    wire::StoreU32(body.data() + ControlMessage::kCodeOffset, code);
    return SealControlMessage(body.first(covered));
}

NTSTATUS CeVersionReport::Encode(std::span<std::uint8_t> out) const {
    if (out.size() < kSize) return STATUS_BUFFER_TOO_SMALL;
    wire::Writer w(out);
    w.U32(checksum);
    w.U32(code);
    w.U32(memorySizeKb);
    w.U32(processorCount);
    w.Bytes(reserved16);
    for (const auto& record : records) record.Encode(w.View(ComponentVersionRecord::kSize));
    w.Bytes(reserved512);
    return STATUS_SUCCESS;
}

NTSTATUS CeVersionReport::Decode(std::span<const std::uint8_t> in, CeVersionReport* out) {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    if (in.size() < kSize) return STATUS_BUFFER_TOO_SMALL;
    wire::Reader r(in);
    out->checksum = r.U32();
    out->code = r.U32();
    out->memorySizeKb = r.U32();
    out->processorCount = r.U32();
    r.Bytes(out->reserved16);
    for (auto& record : out->records) ComponentVersionRecord::Decode(r.View(ComponentVersionRecord::kSize), &record);
    r.Bytes(out->reserved512);
    return STATUS_SUCCESS;
}
