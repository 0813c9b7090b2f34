#include "include/fhdgram.h"

#include <algorithm>
#include <cstring>

#include "include/checksum.h"
#include "include/wire.h"

namespace {

constexpr std::size_t kGenerationAt = 24;
constexpr std::size_t kTableAt = 40;
constexpr std::size_t kDataLengthAt = 88;

}  // namespace

std::size_t FhdgBuild(const FhdgHeader& header, std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
    if (data.size() > kFhdgMaxDataBytes) return 0;
    const std::size_t size = kFhdgHeaderBytes + data.size();
    if (out.size() < size) return 0;
    std::uint8_t* p = out.data();
    std::memset(p, 0, kFhdgHeaderBytes);
    wire::StoreU32(p + 4, header.version);
    wire::StoreU32(p + 8, header.senderIopId);
    wire::StoreU32(p + 12, header.destinationIopId);
    wire::StoreU32(p + 16, header.type);
    std::memcpy(p + kGenerationAt, header.generation.data(), header.generation.size());
    for (int i = 0; i < 3; ++i) {
        std::uint8_t* e = p + kTableAt + kFhdgTableEntryBytes * i;
        wire::StoreU64(e, header.table.entries[i].sequence);
        wire::StoreU32(e + 8, header.table.entries[i].mask);
    }
    wire::StoreU32(p + kDataLengthAt, static_cast<std::uint32_t>(data.size()));
    if (!data.empty()) std::memcpy(p + kFhdgHeaderBytes, data.data(), data.size());
    ZeroSumSeal(out.first(size), 0);
    return size;
}

std::size_t FhdgBuildCalloutData(std::span<const std::uint8_t> errorContext, std::span<const std::uint32_t> du,
                                 std::span<std::uint8_t> out) {
    const std::size_t n = std::min(du.size(), kFhdgDuEntries);
    const std::size_t size = kFhdgCalloutHeadBytes + 4 * n;
    if (out.size() < size || errorContext.size() != kFhdgErrorContextBytes) return 0;
    std::memcpy(out.data(), errorContext.data(), kFhdgErrorContextBytes);
    wire::StoreU32(out.data() + kFhdgErrorContextBytes, static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) wire::StoreU32(out.data() + kFhdgCalloutHeadBytes + 4 * i, du[i]);
    return size;
}

FhdgVerdict FhdgDecode(std::span<const std::uint8_t> bytes, FhdgMessage* out) {
    if (bytes.size() < kFhdgHeaderBytes) return FhdgVerdict::Short;
    const std::uint8_t* p = bytes.data();
    FhdgMessage m;
    FhdgHeader& h = m.header;
    h.version = wire::LoadU32(p + 4);
    h.senderIopId = wire::LoadU32(p + 8);
    h.destinationIopId = wire::LoadU32(p + 12);
    h.type = wire::LoadU32(p + 16);
    std::memcpy(h.generation.data(), p + kGenerationAt, h.generation.size());
    for (int i = 0; i < 3; ++i) {
        const std::uint8_t* e = p + kTableAt + kFhdgTableEntryBytes * i;
        h.table.entries[i].sequence = wire::LoadU64(e);
        h.table.entries[i].mask = wire::LoadU32(e + 8);
    }
    h.dataLength = wire::LoadU32(p + kDataLengthAt);
    const FhdgVerdict verdict = [&] {
        if (!ZeroSumValid(bytes)) return FhdgVerdict::BadChecksum;
        if (h.version != kFhdgVersion) return FhdgVerdict::BadVersion;
        if (h.dataLength > bytes.size() - kFhdgHeaderBytes) return FhdgVerdict::Unrecognised;
        const std::uint8_t* d = p + kFhdgHeaderBytes;
        const std::size_t n = h.dataLength;
        switch (h.type) {
            case FHDG_CALLOUT: {
                if (n < kFhdgCalloutHeadBytes || n > kFhdgCalloutSlotBytes) return FhdgVerdict::Unrecognised;
                m.duCount = wire::LoadU32(d + kFhdgErrorContextBytes);
                if (m.duCount > kFhdgDuEntries || 4 * static_cast<std::size_t>(m.duCount) > n - kFhdgCalloutHeadBytes) {
                    m.duCount = 0;
                    return FhdgVerdict::Unrecognised;
                }
                std::memcpy(m.calloutSlot.data(), d, n);
                for (std::size_t i = 0; i < m.duCount; ++i) m.du[i] = wire::LoadU32(d + kFhdgCalloutHeadBytes + 4 * i);
                return FhdgVerdict::Ok;
            }
            case FHDG_DU1:
            case FHDG_DU2: {
                if (n != kFhdgDecisionBytes) return FhdgVerdict::Unrecognised;
                m.decision.decidingIop = wire::LoadU32(d);
                m.decision.calloutSet = wire::LoadU32(d + 4);
                m.decision.zero = wire::LoadU32(d + 8);
                m.decision.tupleMode = wire::LoadU32(d + 12);
                if (m.decision.decidingIop < 4 || m.decision.decidingIop > 6) return FhdgVerdict::Unrecognised;
                return FhdgVerdict::Ok;
            }
            case FHDG_DU2_ACK:
                return FhdgVerdict::Ok;
            default:
                return FhdgVerdict::Unrecognised;
        }
    }();
    if (out != nullptr) *out = m;
    return verdict;
}
