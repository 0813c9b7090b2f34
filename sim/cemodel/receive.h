// What the CE's transport checks of each message the IOPs send it, and the path-open request it
// sends when a link comes up. The checks are free of the card, so that tests of the IOP's send
// road use them on a card of their own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "include/packet_header.h"
#include "platform/nt/ntdef.h"
#include "sim/core/ring.h"

namespace cemodel {

// One message as the CE took it: control word, header, body, and the credits of a transaction
// of the compared pair (PacketHeader bytes 21 to 23: small, medium, large).
struct Incoming {
    ULONG controlWord = 0;
    PacketHeader header;
    std::vector<std::uint8_t> body;
    bool priority = false;
    ULONG credits[3] = {0, 0, 0};
};

// Checks `bytes` bytes of a message (control word first) that CE `ce` took from its card's data
// queue or (with `priority`) its priority FIFO. Answers "" and fills `out` when it is sound,
// otherwise why it is not.
std::string CheckIncoming(int ce, const std::uint8_t* message, std::size_t bytes, bool priority, Incoming* out);

// What one CE has received, across its boots.
struct ReceiveLog {
    static constexpr std::size_t kKept = 64;
    ULONG accepted = 0, priority = 0, transactions = 0;
    ULONGLONG credits[3] = {0, 0, 0};   // summed over the pair's transactions
    std::map<std::string, ULONG> refused;  // by reason
    sim::Ring<Incoming> last;              // the newest kKept, in a block kept from record to record
    void Note(const Incoming& m);
};

// The transport control message (kind 9) that asks an IOP to open the path of the link it
// comes through: body u32 0, u32 subtype 2.
constexpr ULONG kPathOpenSubtype = 2;
constexpr UCHAR kCeTransportClient = 27, kZicTransportClient = 38;
std::vector<std::uint8_t> PathOpenBody();

}  // namespace cemodel
