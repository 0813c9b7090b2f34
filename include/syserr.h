// SYSERR records: the fatal-error and fault reports that the CEs send to the IOPs' fault handler
// (client 19) as kind-7 packets, that the ZIC transport builds locally in the same shape, and
// that ZIC cards raise themselves. The fault handler analyses them against its syndrome table.
//
// Body, 636 bytes at most, little-endian:
//   0  u32 checksum: 0x12669999 plus every word of the body is 0
//   4  u16 SYSERR kind
//   6  argument: the ports (links) involved in bits 0-2. Builders write one byte and a zero byte
//      after it; the fault handler reads the two bytes as a u16, which is the same value.
//   8  kind-specific data, the rest zero
// A record shorter than 636 bytes reads as if zero-filled to 636; the zeros change no sum.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "include/packet_header.h"
#include "include/version.h"
#include "platform/nt/ntdef.h"

// ---- Kinds -----------------------------------------------------------------------------------

// Raised by the ZIC cards.
constexpr USHORT ZIC_GENERAL_PROTOCOL = 1;
constexpr USHORT ZIC_ACK_TMO = 2;
constexpr USHORT ZIC_NAK = 3;
constexpr USHORT ZIC_PCI = 4;
constexpr USHORT ZIC_FH_QUERY = 5;
constexpr USHORT ZIC_COMPARE = 6;
constexpr USHORT ZIC_COMPARE_TMO = 7;
constexpr USHORT ZIC_COMPARE_ERROR_DUMP = 8;
constexpr USHORT ZIC_HARDWARE_XOFF_TMO = 9;
constexpr USHORT ZIC_FREEZE_RESPONSE_TMO = 10;
constexpr USHORT ZIC_FREEZE_RELEASE_TMO = 11;
constexpr USHORT ZIC_CE_FREEZE_PROTOCOL = 12;
constexpr USHORT ZIC_IOP_FREEZE_PROTOCOL = 13;
constexpr USHORT ZIC_INTERNAL_WARNING = 14;
constexpr USHORT ZIC_INTERNAL_ERROR = 15;
constexpr USHORT ZIC_RECEIVE_QUEUE_OVERRUN = 16;
constexpr USHORT ZIC_CABLE_IDENT_ERROR = 17;
constexpr USHORT ZIC_FH_ATTENTION = 18;
constexpr USHORT ZIC_PORT_TRANSITION_ERROR = 19;

constexpr USHORT BIOS_CEXDRIVER_INITIALIZATION = 32;
constexpr USHORT HAL_INTERNAL_ERROR = 40;
// Carried over the ZIC link; accepted and ignored by the fault handler.
constexpr USHORT SYSERR_KIND_IGNORED = 41;
constexpr USHORT HAL_RESET = 42;

// Built by the ZIC transport.
constexpr USHORT ZICX_ZIC_MALFUNCTION = 56;
constexpr USHORT ZICX_UNRECOGNIZED_PACKET = 57;
constexpr USHORT ZICX_INVALID_COMMAND = 58;
constexpr USHORT ZICX_INVALID_COMMAND_SOURCE = 59;
constexpr USHORT ZICX_INVALID_CHECKSUM = 60;
constexpr USHORT ZICX_INTERNAL_ERROR = 63;
constexpr USHORT ZICX_NO_POOL = 64;
constexpr USHORT ZICX_DMA_ERROR = 65;
constexpr USHORT ZICX_ILLEGAL_FLOW_CTL = 66;
constexpr USHORT ZICX_INVALID_FLOW_CTL = 67;
constexpr USHORT ZICX_INCONSISTENT_FLOW_CTL = 68;
constexpr USHORT ZICX_CREDIT_MISMATCH = 69;
constexpr USHORT ZICX_OUT_OF_CONTEXT_PKT = 70;
constexpr USHORT ZICX_OUT_OF_SEQUENCE_PKT = 71;

// Compare-error data, sent in numbered chunks.
constexpr USHORT SYSERR_COMPARE_ERROR_DATA = 96;

// Built by the CE transport.
constexpr USHORT CEX_TRUNCATION_ERROR = 0x80;
constexpr USHORT CEX_RESPONSE_DATA_MISCOMPARE = 0x81;
constexpr USHORT CEX_ALL_HEADER_ONLY = 0x82;
constexpr USHORT CEX_WRONG_RESPONSE_MODE = 0x83;
constexpr USHORT CEX_IOP_RESPONDING_MISMATCH = 0x84;
constexpr USHORT CEX_UNREQUESTED_RESPONSE = 0x85;
constexpr USHORT CEX_UNEXPECTED_RESPONSE = 0x86;
constexpr USHORT CEX_DUPLICATE_RESPONSE = 0x87;
constexpr USHORT CEX_UNRECOGNIZED_PACKET = 0x88;
constexpr USHORT CEX_INVALID_COMMAND = 0x89;
constexpr USHORT CEX_INVALID_COMMAND_SOURCE = 0x8A;
constexpr USHORT CEX_INVALID_CHECKSUM = 0x8B;
constexpr USHORT CEX_FLUSH_RESPONSE_MISMATCH = 0x8C;
constexpr USHORT CEX_DUPLICATE_FLUSH_RESPONSE = 0x8D;
constexpr USHORT CEX_INVALID_FLUSH_RESPONSE = 0x8E;
constexpr USHORT CEX_UNEXPECTED_FLUSH_RESPONSE = 0x8F;
constexpr USHORT CEX_NO_FLUSH_SCOREBOARD_SPACE = 0x90;
constexpr USHORT CEX_ZIC_MALFUNCTION = 0x91;
constexpr USHORT CEX_PORT_STATE_TRANSITION = 0x92;
constexpr USHORT CEX_API_ERROR = 0x93;
constexpr USHORT CEX_INTERNAL_ERROR = 0x94;
constexpr USHORT CEX_INVALID_REQUEST = 0x95;
constexpr USHORT CEX_BUGCHECK_NOTIFICATION = 0x96;
constexpr USHORT CEX_CE_PLATFORM_ERROR = 0x97;
constexpr USHORT CEX_CE_DEVICE_REMOVAL = 0x98;

constexpr bool SyserrKindIsZicCard(USHORT kind) { return kind >= ZIC_GENERAL_PROTOCOL && kind <= ZIC_PORT_TRANSITION_ERROR; }
constexpr bool SyserrKindIsCex(USHORT kind) { return kind >= CEX_TRUNCATION_ERROR && kind <= CEX_CE_DEVICE_REMOVAL; }

// The name of a kind ("ZIC_FH_ATTENTION"), null for one this list does not hold.
const char* SyserrKindName(USHORT kind);

// ---- The record --------------------------------------------------------------------------------

struct SyserrRecord {
    static constexpr std::size_t kSize = 636;
    static constexpr std::size_t kDataOffset = 8;
    static constexpr std::size_t kDataSize = kSize - kDataOffset;
    // As the CE transport hands it to its adapter: control word, PacketHeader, body.
    static constexpr std::size_t kFrameSize = 4 + PacketHeader::kSize + kSize;

    ULONG checksum = 0;
    USHORT kind = 0;
    USHORT argument = 0;
    std::array<UCHAR, kDataSize> data{};

    // Bits 0-2 of the argument: the ports (links) the report concerns.
    constexpr UCHAR Ports() const { return static_cast<UCHAR>(argument & 0x7); }

    NTSTATUS Encode(std::span<std::uint8_t> out) const;
    // Takes a received body of 8 to 636 bytes; the rest reads as zeros.
    // STATUS_BUFFER_TOO_SMALL below 8 bytes, STATUS_DATA_ERROR above 636.
    static NTSTATUS Decode(std::span<const std::uint8_t> in, SyserrRecord* out);
    std::array<std::uint8_t, kSize> ToBytes() const;

    void Seal();
    bool ChecksumValid() const;

    // Fields of the kind-specific data by their body offset (8 and above). False, and 0 read,
    // when the field does not lie inside the data.
    bool ReadU32(std::size_t bodyOffset, ULONG* value) const;
    bool ReadU16(std::size_t bodyOffset, USHORT* value) const;
    bool WriteU32(std::size_t bodyOffset, ULONG value);
    bool WriteU16(std::size_t bodyOffset, USHORT value);

    friend bool operator==(const SyserrRecord&, const SyserrRecord&) = default;
};
static_assert(sizeof(SyserrRecord) == SyserrRecord::kSize);
static_assert(SyserrRecord::kFrameSize == 676);
static_assert(SyserrRecord::kSize % 4 == 0 && SyserrRecord::kSize / 4 == 159);

// The PacketHeader of a SYSERR record: kind 7, length 636, from client 27 to the fault handler
// (client 19), sequence 0. The header checksum is left to the sender.
PacketHeader SyserrPacketHeader();

// ---- Kind-specific layouts, from body offset 8 ------------------------------------------------

// Unrecorded response words in the response layout.
constexpr ULONG SYSERR_NOT_RECORDED = 0xFFFFFFFF;

// Scoreboard reports (kinds 0x81-0x86, 0x8C): the request and both IOPs' responses to it.
struct SyserrResponseLayout {
    static constexpr std::size_t kSize = 24;
    Xrn xrn;
    std::array<RoutingWord, 2> routing{};   // IOP 17 (port 1), IOP 18 (port 2)
    std::array<ULONG, 2> bodyChecksum{};

    static SyserrResponseLayout From(const SyserrRecord& record);
    void WriteTo(SyserrRecord& record) const;
    friend bool operator==(const SyserrResponseLayout&, const SyserrResponseLayout&) = default;
};

// Flush tracking reports (kinds 0x8D-0x8F): the flush and, for 0x8D and 0x8F, the other flush's
// and this one's routing words and checksums after it.
struct SyserrFlushLayout {
    static constexpr std::size_t kSize = 28;
    static constexpr std::size_t kExtendedSize = kSize + 16;
    ULONG packetKindWord = 0;
    USHORT clientId = 0;
    USHORT subProviderId = 0;
    ULONG flushType = 0;
    Xrn xrn;
    Xrn targetXrn;  // type 4; else zero
    RoutingWord otherRouting;
    RoutingWord thisRouting;
    ULONG otherChecksum = 0;
    ULONG thisChecksum = 0;

    static SyserrFlushLayout From(const SyserrRecord& record);
    void WriteTo(SyserrRecord& record) const;
    friend bool operator==(const SyserrFlushLayout&, const SyserrFlushLayout&) = default;
};

// Fatal reports of the CE transport (kinds 0x91, 0x94): status, the first four bytes of the
// transport's VersionStamp, four bytes not written, the source line, the last up to 13 characters
// of the source path with a NUL, and two context words.
struct SyserrFatalLayout {
    static constexpr std::size_t kSize = 36;
    static constexpr std::size_t kSourceFileChars = 14;

    ULONG status = 0;
    UCHAR versionMajor = 0;
    UCHAR versionMinor = 0;
    USHORT versionBuild = 0;
    std::array<UCHAR, 4> unwritten{};
    USHORT sourceLine = 0;
    std::array<char, kSourceFileChars> sourceFile{};
    ULONG context1 = 0;
    ULONG context2 = 0;

    // Keeps the last 13 characters of a longer path, a shorter one whole, and a NUL after it.
    void SetSourceFile(std::string_view path);
    void SetVersion(const VersionStamp& stamp);

    static SyserrFatalLayout From(const SyserrRecord& record);
    void WriteTo(SyserrRecord& record) const;
    friend bool operator==(const SyserrFatalLayout&, const SyserrFatalLayout&) = default;
};

// Compare-error data (kind 96): chunk number at body offset 8, chunk length at 16, the chunk from
// body offset 20. Chunks are numbered from 0, each at most 616 bytes (a 636-byte record less its
// 20-byte head); the fault handler takes at most SYSERR_COMPARE_CHUNK_LIMIT chunks of one CE, the
// most that its 65,536-byte buffer can need.
constexpr ULONG SYSERR_COMPARE_CHUNK_LIMIT = 107;
struct SyserrCompareChunk {
    static constexpr std::size_t kChunkOffset = 20;
    static constexpr std::size_t kMaxChunkLength = SyserrRecord::kSize - kChunkOffset;
    ULONG chunkNumber = 0;
    std::span<const std::uint8_t> chunk;  // a view into the record's data
};

// STATUS_DATA_ERROR when the chunk length runs past the end of the record.
NTSTATUS SyserrDecodeCompareChunk(const SyserrRecord& record, SyserrCompareChunk* out);

// ---- ZIC status blocks -----------------------------------------------------------------------

// Element codes of a ZIC status block.
constexpr UCHAR ZIC_ELEMENT_CE1 = 1;
constexpr UCHAR ZIC_ELEMENT_CE2 = 2;
constexpr UCHAR ZIC_ELEMENT_IOP1 = 4;
constexpr UCHAR ZIC_ELEMENT_IOP2 = 5;

// First bits of the three-bit freeze-status fields in block word 12. Of each field bit 0 names
// the first port's peer and bit 1 the second's.
constexpr unsigned ZIC_FREEZE_REQUEST = 0;        // IOP: request sent; CE: request received
constexpr unsigned ZIC_FREEZE_RESPONSE = 3;       // IOP: response received; CE: response sent
constexpr unsigned ZIC_FREEZE_DEEP_REQUEST = 6;   // IOP: deep-freeze request received; CE: pending
constexpr unsigned ZIC_FREEZE_DEEP_CONFIRM = 9;   // IOP: deep-freeze confirm received; CE: active
constexpr unsigned ZIC_FREEZE_RELEASE = 12;       // IOP: release sent; CE: release received
constexpr unsigned ZIC_FREEZE_FIXUP = 15;         // IOP: fixup received
constexpr unsigned ZIC_FREEZE_STALL = 21;         // IOP: message-wait stall; CE: host-wait stall

// The 152-byte status block of one adapter, three of which a ZIC card SYSERR record (kinds 1-19)
// carries: the source's adapter, the CE's adapter and the receiving IOP's adapter.
struct ZicStatusBlock {
    static constexpr std::size_t kSize = 152;
    static constexpr std::size_t kBlockCount = 3;
    static constexpr std::size_t kBodyOffsets[kBlockCount] = {8, 164, 320};
    static constexpr std::size_t kSource = 0;
    static constexpr std::size_t kCeAdapter = 1;
    static constexpr std::size_t kReceivingIop = 2;

    std::array<UCHAR, kSize> bytes{};

    // An all-zero block stands for an absent adapter.
    bool Absent() const;
    // The u32 at a block offset; 0 outside the block.
    ULONG Word(std::size_t offset) const;

    UCHAR ElementCode() const { return static_cast<UCHAR>(Word(4) & 0x7); }
    bool PowerGood() const { return (Word(4) & 0x8) != 0; }  // the port flags are valid only then
    // Port 1 or 2.
    bool CableGone(unsigned port) const { return (Word(4) >> (port == 1 ? 4 : 6)) & 1; }
    bool PeerPower(unsigned port) const { return (Word(4) >> (port == 1 ? 5 : 7)) & 1; }
    bool PeerReset(unsigned port) const { return (Word(4) >> (port == 1 ? 8 : 9)) & 1; }
    UCHAR PortState(unsigned port) const { return static_cast<UCHAR>((Word(8) >> (port == 1 ? 16 : 18)) & 0x3); }
    bool FreezeActive(unsigned port) const { return (Word(8) >> (port == 1 ? 22 : 23)) & 1; }
    UCHAR FreezeField(unsigned firstBit) const { return static_cast<UCHAR>((Word(12) >> firstBit) & 0x7); }

    friend bool operator==(const ZicStatusBlock&, const ZicStatusBlock&) = default;
};
static_assert(sizeof(ZicStatusBlock) == ZicStatusBlock::kSize);

ZicStatusBlock SyserrStatusBlock(const SyserrRecord& record, std::size_t index);
void SyserrSetStatusBlock(SyserrRecord& record, std::size_t index, const ZicStatusBlock& block);

// Beside the blocks in card records: the compare states at body bytes 476 and 477, and in bits
// 0-1 of body byte 480 a checksum-error indication (kinds 6 and 7).
constexpr std::size_t SYSERR_COMPARE_STATE_OFFSET = 476;
constexpr std::size_t SYSERR_CHECKSUM_ERROR_OFFSET = 480;

static_assert(ZicStatusBlock::kBodyOffsets[2] + ZicStatusBlock::kSize <= SYSERR_COMPARE_STATE_OFFSET);
static_assert(SyserrRecord::kDataOffset + SyserrFlushLayout::kExtendedSize <= SyserrRecord::kSize);
static_assert(4 + 4 + 4 * 4 == SyserrResponseLayout::kSize);
static_assert(4 + 2 + 2 + 4 + 8 + 8 == SyserrFlushLayout::kSize);
static_assert(4 + 4 + 4 + 2 + SyserrFatalLayout::kSourceFileChars + 4 + 4 == SyserrFatalLayout::kSize);
