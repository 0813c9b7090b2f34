#include "include/celink.h"

#include "include/checksum.h"
#include "include/wire.h"

bool CeLinkRequest::Encode(std::span<std::uint8_t> out) const {
    if (out.size() < kSize) return false;
    std::uint8_t* p = out.data();
    wire::StoreU32(p + 0, 0);
    wire::StoreU32(p + 4, CE_CONTROL_LINK_REQUEST);
    wire::StoreU32(p + 8, kWord2);
    wire::StoreU32(p + 12, kWord3);
    wire::StoreU32(p + 16, iopNumber);
    wire::StoreU32(p + 20, request);
    wire::StoreU32(p + 24, 0);
    ZeroSumSeal(out.subspan(0, 16), 0);
    ZeroSumSeal(out.subspan(16, 12), 8);
    return true;
}

NTSTATUS CeLinkRequest::Decode(std::span<const std::uint8_t> in, CeLinkRequest* out) {
    if (in.size() < kSize) return STATUS_BUFFER_TOO_SMALL;
    if (wire::LoadU32(in.data() + 4) != CE_CONTROL_LINK_REQUEST) return STATUS_INVALID_PARAMETER;
    if (!ZeroSumValid(in.subspan(0, 16)) || !ZeroSumValid(in.subspan(16, 12))) return STATUS_DATA_ERROR;
    out->iopNumber = wire::LoadU32(in.data() + 16);
    out->request = wire::LoadU32(in.data() + 20);
    return STATUS_SUCCESS;
}

bool CeLinkData::Encode(std::span<std::uint8_t> out) const {
    if (out.size() < kSize) return false;
    std::uint8_t* p = out.data();
    wire::StoreU32(p + 0, 0);
    wire::StoreU32(p + 4, CE_CONTROL_LINK_DATA);
    wire::StoreU32(p + 8, iopNumber);
    for (std::size_t i = 0; i < credits.size(); ++i) wire::StoreU32(p + kCreditsOffset + 4 * i, credits[i]);
    ZeroSumSeal(out.subspan(0, kSize), 0);
    return true;
}

NTSTATUS CeLinkData::Decode(std::span<const std::uint8_t> in, CeLinkData* out) {
    if (in.size() < kSize) return STATUS_BUFFER_TOO_SMALL;
    if (wire::LoadU32(in.data() + 4) != CE_CONTROL_LINK_DATA) return STATUS_INVALID_PARAMETER;
    if (!ZeroSumValid(in.subspan(0, kSize))) return STATUS_DATA_ERROR;
    out->iopNumber = wire::LoadU32(in.data() + 8);
    for (std::size_t i = 0; i < out->credits.size(); ++i) out->credits[i] = wire::LoadU32(in.data() + kCreditsOffset + 4 * i);
    return STATUS_SUCCESS;
}
