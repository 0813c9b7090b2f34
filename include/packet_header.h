// The 36-byte PacketHeader in front of every packet between nodes (CE to IOP over the ZIC links,
// IOP to IOP over the Ethernet link, IOP to itself through loopback), with its transaction
// reference (Xrn) and routing word.
//
// In an IopPacketDescriptor the header is kept exactly as on the wire, followed by the
// TransactionHeader of kind-1 packets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "include/ids.h"
#include "platform/nt/ntdef.h"

// Packet kinds.
constexpr ULONG PACKET_KIND_TRANSACTION = 1;
constexpr ULONG PACKET_KIND_TACK = 2;
constexpr ULONG PACKET_KIND_FLUSH = 3;
constexpr ULONG PACKET_KIND_IOP_CONTROL = 4;  // control message between the IOPs' SCPs
constexpr ULONG PACKET_KIND_CE_CONTROL = 5;   // control message between an SCP and the CEs
constexpr ULONG PACKET_KIND_FH_COMMS = 6;     // fault-handler communication
constexpr ULONG PACKET_KIND_SYSERR = 7;
constexpr ULONG PACKET_KIND_TRANSPORT_CONTROL = 9;  // CE transport <-> ZIC transport (credits)
constexpr ULONG PACKET_KIND_TACK_LIST = 10;

// Transaction reference, shared by a request, its response and its acknowledgement.
struct Xrn {
    static constexpr std::size_t kSize = 8;

    UCHAR destinationClientId = 0;
    UCHAR sourceClientId = 0;
    // Zero in transactions; flush packets carry their flush class here.
    USHORT middle = 0;
    ULONG sequence = 0;  // chosen by the originator

    // The first u32 word as it lies on the wire (destination in the low byte).
    constexpr ULONG Word0() const {
        return static_cast<ULONG>(destinationClientId) | (static_cast<ULONG>(sourceClientId) << 8) |
               (static_cast<ULONG>(middle) << 16);
    }
    static constexpr Xrn FromWords(ULONG word0, ULONG sequence) {
        return Xrn{static_cast<UCHAR>(word0), static_cast<UCHAR>(word0 >> 8), static_cast<USHORT>(word0 >> 16),
                   sequence};
    }

    friend bool operator==(const Xrn&, const Xrn&) = default;
};
static_assert(sizeof(Xrn) == Xrn::kSize);

// Sequence numbers that redirectors and providers put in their Xrns rise by one per message and
// never take 0 or 0xFFFFFFFF: after 0xFFFFFFFE comes 1.
constexpr ULONG NextXrnSequence(ULONG sequence) {
    const ULONG next = sequence + 1;
    return (next == 0 || next == 0xFFFFFFFF) ? 1 : next;
}

constexpr ULONG ROUTING_SUB_PROVIDER_MASK = 0x000000FF;
constexpr ULONG ROUTING_TACK_REQUESTED = 0x00000100;
constexpr ULONG ROUTING_ONE_WAY = 0x00000200;
constexpr ULONG ROUTING_SENT_TO_MASK = 0x00007000;  // bits 12-14: IOP 17, 18, 19
constexpr ULONG ROUTING_ANSWERS_MASK = 0x00070000;  // bits 16-18: IOP 17, 18, 19

// Routing word: which sub-provider, whether a tack is wanted, which IOPs the packet went to and
// which of them answer.
struct RoutingWord {
    ULONG value = 0;

    constexpr UCHAR SubProviderId() const { return static_cast<UCHAR>(value & ROUTING_SUB_PROVIDER_MASK); }
    constexpr bool TackRequested() const { return (value & ROUTING_TACK_REQUESTED) != 0; }
    constexpr bool OneWay() const { return (value & ROUTING_ONE_WAY) != 0; }
    constexpr bool SentTo(ElementId iop) const { return (value & SentMark(iop)) != 0; }
    constexpr bool Answers(ElementId iop) const { return (value & AnswerMark(iop)) != 0; }

    // An IOP's marks: 0x1000 << index and 0x10000 << index (index 0, 1, 2 for IOP 17, 18, 19);
    // 0 for an id that is not an IOP.
    static constexpr ULONG SentMark(ElementId iop) { return ElementIsIop(iop) ? 0x1000u << IopIndex(iop) : 0; }
    static constexpr ULONG AnswerMark(ElementId iop) { return ElementIsIop(iop) ? 0x10000u << IopIndex(iop) : 0; }

    // The routing word of a reply made from a request: the IOPs the request reached become the
    // IOPs that answer, and no tack is requested.
    constexpr RoutingWord ForReply() const {
        const ULONG answers = (value & ROUTING_SENT_TO_MASK) << 4;
        return RoutingWord{(value & ~(ROUTING_ANSWERS_MASK | ROUTING_TACK_REQUESTED)) | answers};
    }

    friend bool operator==(const RoutingWord&, const RoutingWord&) = default;
};
static_assert(sizeof(RoutingWord) == 4);

struct PacketHeader {
    static constexpr std::size_t kSize = 36;
    static constexpr std::size_t kHeaderChecksumOffset = 32;
    // Largest body length a packet may carry.
    static constexpr ULONG kMaxLength = 263168;  // 0x40400

    ULONG kind = 0;
    ULONG length = 0;  // bytes of body after the header
    Xrn xrn;
    RoutingWord routingWord;
    // Word 5: bytes 21-23 carry receive credits on an IOP's transactions to node 5. Word 6: the
    // CEs' sequence number of compared messages. The transports fill them; the monitor passes
    // them through untouched.
    ULONG word5 = 0;
    ULONG word6 = 0;
    ULONG bodyChecksum = 0;  // 0 when the sender computed none
    ULONG headerChecksum = 0;

    NTSTATUS Encode(std::span<std::uint8_t> out) const;
    static NTSTATUS Decode(std::span<const std::uint8_t> in, PacketHeader* out);
    std::array<std::uint8_t, kSize> ToBytes() const;

    // The checksum that makes 0x12669999 plus all nine words 0 (the field itself counted as 0).
    ULONG ComputeHeaderChecksum() const;
    void SealHeaderChecksum() { headerChecksum = ComputeHeaderChecksum(); }
    bool HeaderChecksumValid() const;

    friend bool operator==(const PacketHeader&, const PacketHeader&) = default;
};
static_assert(sizeof(PacketHeader) == PacketHeader::kSize);
static_assert(PacketHeader::kHeaderChecksumOffset + 4 == PacketHeader::kSize);

// Header checksum check on the raw bytes; false when fewer than 36 bytes are given.
bool PacketHeaderChecksumValid(std::span<const std::uint8_t> header);
