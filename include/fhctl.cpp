#include "include/fhctl.h"

#include <algorithm>
#include <cstring>

#include "include/checksum.h"
#include "include/wire.h"

namespace {

constexpr std::size_t kSequencesAt = 32;

bool DeciderIndex(std::uint32_t index) { return index >= 4 && index <= 6; }

}  // namespace

std::size_t FhctlBuild(const FhctlHeader& header, std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
    if (data.size() > kFhctlMaxDataBytes) return 0;
    const std::size_t size = kFhctlHeaderBytes + data.size();
    if (out.size() < size) return 0;
    std::uint8_t* p = out.data();
    std::memset(p, 0, kFhctlHeaderBytes);
    wire::StoreU32(p + 4, header.version);
    p[8] = header.type;
    p[9] = header.senderIopId;
    wire::StoreU16(p + 10, static_cast<std::uint16_t>(data.size()));
    std::memcpy(p + 16, header.generation.data(), header.generation.size());
    for (int i = 0; i < 3; ++i) {
        std::uint8_t* s = p + kSequencesAt + kFhctlSequenceBytes * i;
        const FhctlSequence& q = header.sequences[i];
        wire::StoreU32(s, q.sequence[0]);
        wire::StoreU32(s + 4, q.sequence[1]);
        wire::StoreU32(s + 8, q.exchangeState);
        for (int m = 0; m < 3; ++m) wire::StoreU32(s + 12 + 4 * m, q.receivedMasks[m]);
    }
    if (!data.empty()) std::memcpy(p + kFhctlHeaderBytes, data.data(), data.size());
    ZeroSumSeal(out.first(size), 0);
    return size;
}

std::size_t FhctlBuildEntryData(std::uint32_t errorFlags, std::span<const std::uint8_t> record,
                                std::span<std::uint8_t> out) {
    const std::size_t n = std::min(record.size(), kFhctlEntryRecordMax);
    if (out.size() < kFhctlEntryHeadBytes + n) return 0;
    wire::StoreU32(out.data(), errorFlags);
    wire::StoreU16(out.data() + 4, 0);
    wire::StoreU16(out.data() + 6, static_cast<std::uint16_t>(n));
    if (n != 0) std::memcpy(out.data() + kFhctlEntryHeadBytes, record.data(), n);
    return kFhctlEntryHeadBytes + n;
}

std::size_t FhctlBuildCalloutData(std::span<const std::uint8_t> errorContext, std::span<const std::uint32_t> du,
                                  std::span<std::uint8_t> out) {
    if (out.size() < kFhctlCalloutBytes || errorContext.size() != kFhctlErrorContextBytes) return 0;
    const std::size_t n = std::min(du.size(), kFhctlDuEntries);
    std::memset(out.data(), 0, kFhctlCalloutBytes);
    std::memcpy(out.data(), errorContext.data(), kFhctlErrorContextBytes);
    wire::StoreU32(out.data() + kFhctlErrorContextBytes, static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) wire::StoreU32(out.data() + kFhctlErrorContextBytes + 4 + 4 * i, du[i]);
    return kFhctlCalloutBytes;
}

std::size_t FhctlBuildDecisionData(const FhctlDecision& decision, std::span<std::uint8_t> out) {
    if (out.size() < kFhctlDecisionBytes) return 0;
    wire::StoreU32(out.data(), decision.decidingIop);
    wire::StoreU32(out.data() + 4, decision.calloutSet);
    wire::StoreU32(out.data() + 8, decision.zero);
    wire::StoreU32(out.data() + 12, decision.tupleMode);
    return kFhctlDecisionBytes;
}

FhctlVerdict FhctlDecode(std::span<const std::uint8_t> bytes, FhctlMessage* out) {
    if (!ZeroSumValid(bytes)) return FhctlVerdict::BadChecksum;
    if (bytes.size() < kFhctlHeaderBytes) {
        const bool senderKnown = bytes.size() > 9 && bytes[9] >= 17 && bytes[9] <= 19;
        return bytes.size() > 9 && !senderKnown ? FhctlVerdict::BadSender : FhctlVerdict::BadData;
    }
    const std::uint8_t* p = bytes.data();
    FhctlMessage m;
    FhctlHeader& h = m.header;
    h.version = wire::LoadU32(p + 4);
    h.type = p[8];
    h.senderIopId = p[9];
    h.dataLength = wire::LoadU16(p + 10);
    std::memcpy(h.generation.data(), p + 16, h.generation.size());
    for (int i = 0; i < 3; ++i) {
        const std::uint8_t* s = p + kSequencesAt + kFhctlSequenceBytes * i;
        FhctlSequence& q = h.sequences[i];
        q.sequence[0] = wire::LoadU32(s);
        q.sequence[1] = wire::LoadU32(s + 4);
        q.exchangeState = wire::LoadU32(s + 8);
        for (int k = 0; k < 3; ++k) q.receivedMasks[k] = wire::LoadU32(s + 12 + 4 * k);
    }
    if (h.senderIopId < 17 || h.senderIopId > 19) return FhctlVerdict::BadSender;
    if (h.type < 1 || h.type > FHCTL_LAST_TYPE) return FhctlVerdict::BadData;
    if (h.sequences[h.senderIopId - 17].Zero()) return FhctlVerdict::BadData;
    if (h.dataLength > bytes.size() - kFhctlHeaderBytes) return FhctlVerdict::BadData;
    const std::uint8_t* d = p + kFhctlHeaderBytes;
    const std::size_t n = h.dataLength;
    switch (h.type) {
        case FHCTL_ENTRY: {
            if (n < kFhctlEntryHeadBytes) return FhctlVerdict::BadData;
            m.entryFlags = wire::LoadU32(d);
            m.recordLength = wire::LoadU16(d + 6);
            if (m.recordLength > kFhctlEntryRecordMax || m.recordLength > n - kFhctlEntryHeadBytes) {
                return FhctlVerdict::BadData;
            }
            std::memcpy(m.record.data(), d + kFhctlEntryHeadBytes, m.recordLength);
            break;
        }
        case FHCTL_CALLOUT1: {
            if (n != kFhctlCalloutBytes) return FhctlVerdict::BadData;
            std::memcpy(m.errorContext.data(), d, kFhctlErrorContextBytes);
            m.duCount = wire::LoadU32(d + kFhctlErrorContextBytes);
            if (m.duCount > kFhctlDuEntries) return FhctlVerdict::BadData;
            for (std::size_t i = 0; i < m.duCount; ++i) m.du[i] = wire::LoadU32(d + kFhctlErrorContextBytes + 4 + 4 * i);
            break;
        }
        case FHCTL_DU1:
        case FHCTL_DU2: {
            if (n != kFhctlDecisionBytes) return FhctlVerdict::BadData;
            m.decision.decidingIop = wire::LoadU32(d);
            m.decision.calloutSet = wire::LoadU32(d + 4);
            m.decision.zero = wire::LoadU32(d + 8);
            m.decision.tupleMode = wire::LoadU32(d + 12);
            if (!DeciderIndex(m.decision.decidingIop)) return FhctlVerdict::BadData;
            break;
        }
        case FHCTL_REMOVE_IOP: {
            if (n != kFhctlRemoveBytes) return FhctlVerdict::BadData;
            m.removeIndex = wire::LoadU32(d);
            if (!DeciderIndex(m.removeIndex)) return FhctlVerdict::BadData;
            break;
        }
        default:
            break;
    }
    if (out != nullptr) *out = m;
    return FhctlVerdict::Ok;
}
