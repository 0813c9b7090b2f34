/*
 * Judges one raw message in the CE's hands and keeps the tally of what was accepted. CheckIncoming
 * goes from the control word to the header, then to the body, so each later test reads only
 * lengths and fields the earlier ones have vouched for. The first failed test names the reason,
 * and `out` is filled only after the last one. ReceiveLog::Note then counts such a record and
 * keeps it among the newest.
 */
#include "sim/cemodel/receive.h"

#include <cstring>

#include "include/wire.h"
#include "src/zicapi/zicapi.h"

namespace cemodel {

namespace {
constexpr ULONG kCommandData = 5, kCommandPriority = 4;
constexpr ULONG kPriorityBodyBytes = 984;
}  // namespace

std::string CheckIncoming(int ce, const std::uint8_t* message, std::size_t bytes, bool priority, Incoming* out) {
    if (bytes < 4 + PacketHeader::kSize) return "no header";
    const ULONG cw = wire::LoadU32(message);
    const ULONG command = cw >> 28, nibble = cw >> 24 & 0xF, words = cw & 0xFFFF;
    if (command != (priority ? kCommandPriority : kCommandData)) return "command " + std::to_string(command);
    if (nibble != static_cast<ULONG>(ce) && nibble != 3 && nibble != 8) return "nibble " + std::to_string(nibble);
    PacketHeader h;
    PacketHeader::Decode(std::span<const std::uint8_t>(message + 4, PacketHeader::kSize), &h);
    if (!h.HeaderChecksumValid()) return "header checksum";
    // The control word names the header and body in whole words; the body lies within what came.
    const ULONGLONG named = ULONGLONG{h.length} + PacketHeader::kSize;
    // The sum is 64 bits wide, so a huge length cannot wrap past the bounds test. Words round up:
    // 41 named bytes need a count of 11.
    if (words != (named + 3) / 4 || 4 + named > bytes) return "length";
    if (((cw >> 16 & 1) != 0) != (h.kind == PACKET_KIND_TRANSACTION)) return "transaction flag";
    if (priority && (h.length < 1 || h.length > kPriorityBodyBytes)) return "priority length";
    const std::uint8_t* body = message + 4 + PacketHeader::kSize;
    if (h.bodyChecksum != 0 && ZicApiChecksum(body, h.length, nullptr, 0, nullptr, 0) != h.bodyChecksum) {
        return "body checksum";
    }
    // Credits ride only on the pair's transactions.
    const ULONG credits = h.word5 >> 8;
    if (credits != 0 && (h.kind != PACKET_KIND_TRANSACTION || nibble != 8)) return "credits on kind " + std::to_string(h.kind);
    if (out != nullptr) {
        out->controlWord = cw;
        out->header = h;
        out->body.assign(body, body + h.length);
        out->priority = priority;
        // The lowest byte is the small size: 0x030201 gives 1 small, 2 medium and 3 large credits.
        for (int i = 0; i < 3; ++i) out->credits[i] = credits >> (8 * i) & 0xFF;
    }
    return "";
}

void ReceiveLog::Note(const Incoming& m) {
    ++accepted;
    if (m.priority) ++priority;
    if (m.header.kind == PACKET_KIND_TRANSACTION) ++transactions;
    for (int i = 0; i < 3; ++i) credits[i] += m.credits[i];
    // The first 64 records are simply added; the 65th pushes out the first.
    if (last.size() < kKept) {
        last.push_back(m);
        return;
    }
    // The oldest record makes room for the newest, its body's buffer with it.
    Incoming reused = std::move(last.front());
    last.pop_front();
    reused = m;
    last.push_back(std::move(reused));
}

std::vector<std::uint8_t> PathOpenBody() {
    std::vector<std::uint8_t> body(8, 0);
    wire::StoreU32(body.data() + 4, kPathOpenSubtype);
    return body;
}

}  // namespace cemodel
