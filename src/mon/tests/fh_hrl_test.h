// A reader of the fault handler's history file, as the event-log tools read it: the header, then
// every record from the oldest to the next offset, and every descriptor in each record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "include/wire.h"

namespace montest {

struct HrlRecordSeen {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint8_t pad = 0;
    std::vector<std::uint16_t> ids;  // the descriptors' error ids
    std::vector<std::uint8_t> data;  // without the pad
};

// A file that fails a check comes back with valid false and error naming the check; fields read
// before the failure keep their values.
struct HrlFileSeen {
    bool valid = false;
    std::string error;
    std::uint64_t fileBytes = 0;
    std::uint64_t logId = 0;
    std::uint64_t generation = 0;
    std::uint32_t ringSize = 0, oldest = 0, next = 0;
    std::vector<HrlRecordSeen> records;
};

inline HrlFileSeen ReadHrlFile(const std::filesystem::path& path) {
    HrlFileSeen f;
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    f.fileBytes = b.size();
    if (b.size() < 56) return f.error = "short", f;
    if (b[0] != 'V' || b[1] != 'L' || b[2] != 'X' || b[3] != 0x1A || wire::LoadU32(&b[4]) != 0x12669999 ||
        wire::LoadU32(&b[8]) != 1 || wire::LoadU32(&b[12]) != 1 || wire::LoadU32(&b[44]) != 0x5555AAAA ||
        wire::LoadU32(&b[48]) != 0x80013333 || wire::LoadU32(&b[52]) != 0) {
        return f.error = "header", f;
    }
    f.logId = wire::LoadU64(&b[16]);
    f.generation = wire::LoadU64(&b[24]);
    f.ringSize = wire::LoadU32(&b[32]);
    f.oldest = wire::LoadU32(&b[36]);
    f.next = wire::LoadU32(&b[40]);
    // A zero ring size must end here, since the ring lookup below divides by it. The size test
    // also keeps a wrapped lookup inside the file's bytes.
    if (f.ringSize == 0 || f.ringSize % 16 || b.size() < 56ull + f.ringSize) return f.error = "ring", f;
    auto ring = [&](std::uint64_t x) { return b[56 + x % f.ringSize]; };
    // Generation 0 means the ring has not wrapped yet, so the chain starts at 0 whatever the
    // oldest offset says.
    std::uint64_t at = f.generation == 0 ? 0 : f.oldest;
    std::uint64_t end = f.next;
    // The end is made linear so that a wrapped chain can be walked upwards. In a ring of 1024 with
    // oldest 512 and next 288 the end becomes 1312, and two records of 400 bytes lead from 512
    // over 912 to it. Equal offsets mean a full ring, not an empty one.
    if (f.generation != 0 && end <= at) end += f.ringSize;
    while (at < end) {
        HrlRecordSeen r;
        r.offset = static_cast<std::uint32_t>(at % f.ringSize);
        if (r.offset + 16 > f.ringSize) return f.error = "split header", f;
        r.length = wire::LoadU32(&b[56 + r.offset]);
        r.pad = b[56 + r.offset + 4];
        if (wire::LoadU16(&b[56 + r.offset + 6]) != 0x800E || r.length < 16 || r.length % 16 || r.pad > 15 ||
            r.length - 16 < r.pad || at + r.length > end) {
            return f.error = "record at " + std::to_string(r.offset), f;
        }
        // Data may run over the ring end, unlike the 16-byte header, so it is fetched byte by
        // byte: of a 400-byte record at 912, bytes 112 onwards come from offset 0.
        for (std::uint64_t i = 16; i < r.length - r.pad; ++i) r.data.push_back(ring(at + i));
        for (std::size_t d = 0; d < r.data.size();) {
            if (d + 32 > r.data.size()) return f.error = "descriptor head", f;
            const std::uint32_t total = wire::LoadU32(&r.data[d]);
            if (total < 32 || d + total > r.data.size()) return f.error = "descriptor length", f;
            r.ids.push_back(wire::LoadU16(&r.data[d + 4]));
            d += total;
        }
        f.records.push_back(std::move(r));
        at += f.records.back().length;
    }
    if (at != end) return f.error = "chain", f;
    f.valid = true;
    return f;
}

}  // namespace montest
