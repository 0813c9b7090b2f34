/*
 * Converts SYSERR records between their little-endian 636-byte body and a struct, and reads and
 * writes the kind-specific fields inside the data area. A builder sets the kind and argument,
 * fills the data through a layout's WriteTo, the offset writers or the status-block setter, and
 * calls Seal last, because none of those writers updates the checksum. On the receiving side
 * Decode fills a record, ChecksumValid tests it, and the From functions and readers pick the data
 * apart. The layouts neither set nor check the record's kind, so the caller must pair the right
 * layout with it.
 */
#include "include/syserr.h"

#include <algorithm>
#include <cstring>

#include "include/checksum.h"
#include "include/ids.h"
#include "include/wire.h"

// Writes the stored checksum as it stands and computes nothing, so a record changed since its last
// Seal goes out with a stale sum. A larger buffer is accepted; the four fields fill 4 + 2 + 2 +
// 628 = 636 bytes.
NTSTATUS SyserrRecord::Encode(std::span<std::uint8_t> out) const {
    if (out.size() < kSize) return STATUS_BUFFER_TOO_SMALL;
    wire::Writer w(out);
    w.U32(checksum);
    w.U16(kind);
    w.U16(argument);
    w.Bytes(data);
    return STATUS_SUCCESS;
}

// Leaves *out untouched on failure. The checksum is copied, not verified; ChecksumValid is a
// separate step for the caller.
NTSTATUS SyserrRecord::Decode(std::span<const std::uint8_t> in, SyserrRecord* out) {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    if (in.size() < kDataOffset) return STATUS_BUFFER_TOO_SMALL;
    // This bound also keeps the copy below inside data: at most 636 - 8 = 628 bytes remain after
    // the head.
    if (in.size() > kSize) return STATUS_DATA_ERROR;
    wire::Reader r(in);
    out->checksum = r.U32();
    out->kind = r.U16();
    out->argument = r.U16();
    // The caller's record may hold older data, and a short body overwrites only its front. A
    // 12-byte body supplies 4 data bytes, and the other 624 must read as zero.
    out->data.fill(0);
    const auto rest = in.subspan(kDataOffset);
    // A body of exactly 8 bytes has no data, so the copy is skipped.
    if (!rest.empty()) std::memcpy(out->data.data(), rest.data(), rest.size());
    return STATUS_SUCCESS;
}

std::array<std::uint8_t, SyserrRecord::kSize> SyserrRecord::ToBytes() const {
    std::array<std::uint8_t, kSize> bytes{};
    // The status can be dropped because the array is exactly kSize, the only thing Encode checks.
    Encode(bytes);
    return bytes;
}

void SyserrRecord::Seal() {
    // The sum covers the checksum word itself, so the old value must be cleared before the bytes
    // are taken. For kind 1, argument 0 and zero data the other words add up to 1, and the result
    // is 0 - (0x12669999 + 1) = 0xED996666.
    checksum = 0;
    checksum = ZeroSumChecksum(ToBytes());
}

bool SyserrRecord::ChecksumValid() const { return ZeroSumValid(ToBytes()); }

bool SyserrRecord::ReadU32(std::size_t bodyOffset, ULONG* value) const {
    *value = 0;
    // The lower bound comes first because bodyOffset - kDataOffset is unsigned and would wrap for
    // offsets below 8. Offsets 8 to 632 pass; 633 would need a byte past the record.
    if (bodyOffset < kDataOffset || !wire::Fits(kSize, bodyOffset, 4)) return false;
    *value = wire::LoadU32(data.data() + (bodyOffset - kDataOffset));
    return true;
}

bool SyserrRecord::ReadU16(std::size_t bodyOffset, USHORT* value) const {
    *value = 0;
    // With two bytes to read, the last offset that passes is 634.
    if (bodyOffset < kDataOffset || !wire::Fits(kSize, bodyOffset, 2)) return false;
    *value = wire::LoadU16(data.data() + (bodyOffset - kDataOffset));
    return true;
}

// A refused offset leaves the record unchanged. A successful write makes the checksum stale until
// Seal runs again.
bool SyserrRecord::WriteU32(std::size_t bodyOffset, ULONG value) {
    if (bodyOffset < kDataOffset || !wire::Fits(kSize, bodyOffset, 4)) return false;
    wire::StoreU32(data.data() + (bodyOffset - kDataOffset), value);
    return true;
}

bool SyserrRecord::WriteU16(std::size_t bodyOffset, USHORT value) {
    if (bodyOffset < kDataOffset || !wire::Fits(kSize, bodyOffset, 2)) return false;
    wire::StoreU16(data.data() + (bodyOffset - kDataOffset), value);
    return true;
}

PacketHeader SyserrPacketHeader() {
    PacketHeader header;
    header.kind = PACKET_KIND_SYSERR;
    // The full body size, however little of the data a kind uses.
    header.length = SyserrRecord::kSize;
    header.xrn.destinationClientId = CLIENT_ID_FAULT_HANDLER;
    header.xrn.sourceClientId = CLIENT_ID_CEX_CONTROL;
    return header;
}

// ---- Layouts -----------------------------------------------------------------------------------

namespace {

Xrn ReadXrn(wire::Reader& r) {
    // Read into a local first: C++ does not fix the order in which arguments are evaluated, so two
    // U32 calls in one argument list could swap the words.
    const ULONG word0 = r.U32();
    return Xrn::FromWords(word0, r.U32());
}

void WriteXrn(wire::Writer& w, const Xrn& xrn) {
    w.U32(xrn.Word0());
    w.U32(xrn.sequence);
}

}  // namespace

// Both routing words come before both checksums: xrn at body offset 8, routing at 16 and 20,
// checksums at 24 and 28.
SyserrResponseLayout SyserrResponseLayout::From(const SyserrRecord& record) {
    wire::Reader r(record.data);
    SyserrResponseLayout layout;
    layout.xrn = ReadXrn(r);
    layout.routing[0].value = r.U32();
    layout.routing[1].value = r.U32();
    layout.bodyChecksum[0] = r.U32();
    layout.bodyChecksum[1] = r.U32();
    return layout;
}

// Overwrites only the first 24 data bytes; whatever the record held after them stays.
void SyserrResponseLayout::WriteTo(SyserrRecord& record) const {
    wire::Writer w(record.data);
    WriteXrn(w, xrn);
    w.U32(routing[0].value);
    w.U32(routing[1].value);
    w.U32(bodyChecksum[0]);
    w.U32(bodyChecksum[1]);
}

// Reads the 16-byte tail from body offset 36 for every kind, so for a kind that does not carry it
// the last four fields hold whatever lies there.
SyserrFlushLayout SyserrFlushLayout::From(const SyserrRecord& record) {
    wire::Reader r(record.data);
    SyserrFlushLayout layout;
    layout.packetKindWord = r.U32();
    layout.clientId = r.U16();
    layout.subProviderId = r.U16();
    layout.flushType = r.U32();
    layout.xrn = ReadXrn(r);
    layout.targetXrn = ReadXrn(r);
    layout.otherRouting.value = r.U32();
    layout.thisRouting.value = r.U32();
    layout.otherChecksum = r.U32();
    layout.thisChecksum = r.U32();
    return layout;
}

// Writes all 44 bytes, tail included, whatever the kind.
void SyserrFlushLayout::WriteTo(SyserrRecord& record) const {
    wire::Writer w(record.data);
    w.U32(packetKindWord);
    w.U16(clientId);
    w.U16(subProviderId);
    w.U32(flushType);
    WriteXrn(w, xrn);
    WriteXrn(w, targetXrn);
    w.U32(otherRouting.value);
    w.U32(thisRouting.value);
    w.U32(otherChecksum);
    w.U32(thisChecksum);
}

// Keeps the end of the path, where the file name is: "drivers/cex/transport.cpp" has 25
// characters, so the first 12 are dropped and "transport.cpp" remains.
void SyserrFatalLayout::SetSourceFile(std::string_view path) {
    constexpr std::size_t kKeep = kSourceFileChars - 1;
    if (path.size() > kKeep) path = path.substr(path.size() - kKeep);
    // Clears what a longer earlier name left behind and supplies the NUL, since at most 13 of the
    // 14 characters are copied.
    sourceFile.fill(0);
    std::copy(path.begin(), path.end(), sourceFile.begin());
}

void SyserrFatalLayout::SetVersion(const VersionStamp& stamp) {
    versionMajor = stamp.majorVersion;
    versionMinor = stamp.minorVersion;
    versionBuild = stamp.build;
}

// Copies all 14 name characters as received, without adding a NUL, so a reader should bound the
// name by the array size.
SyserrFatalLayout SyserrFatalLayout::From(const SyserrRecord& record) {
    wire::Reader r(record.data);
    SyserrFatalLayout layout;
    layout.status = r.U32();
    layout.versionMajor = r.U8();
    layout.versionMinor = r.U8();
    layout.versionBuild = r.U16();
    r.Bytes(layout.unwritten);
    layout.sourceLine = r.U16();
    for (char& c : layout.sourceFile) c = static_cast<char>(r.U8());
    layout.context1 = r.U32();
    layout.context2 = r.U32();
    return layout;
}

void SyserrFatalLayout::WriteTo(SyserrRecord& record) const {
    wire::Writer w(record.data);
    w.U32(status);
    w.U8(versionMajor);
    w.U8(versionMinor);
    w.U16(versionBuild);
    // Carried through unchanged so that From followed by WriteTo reproduces the same bytes.
    w.Bytes(unwritten);
    w.U16(sourceLine);
    for (char c : sourceFile) w.U8(static_cast<UCHAR>(c));
    w.U32(context1);
    w.U32(context2);
}

// Checks neither the record's kind nor the chunk number against SYSERR_COMPARE_CHUNK_LIMIT; both
// are left to the caller. A length of 0 succeeds with an empty chunk.
NTSTATUS SyserrDecodeCompareChunk(const SyserrRecord& record, SyserrCompareChunk* out) {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    ULONG number = 0;
    ULONG length = 0;
    // The results can be ignored because offsets 8 and 16 are constants inside the data.
    record.ReadU32(8, &number);
    record.ReadU32(16, &length);
    if (length > SyserrCompareChunk::kMaxChunkLength) return STATUS_DATA_ERROR;
    out->chunkNumber = number;
    // The chunk starts at data index 20 - 8 = 12, so the longest, 616 bytes, ends exactly at 628.
    // The span borrows from the record, which must outlive it and stay unchanged while it is used.
    out->chunk = std::span<const std::uint8_t>(record.data).subspan(
        SyserrCompareChunk::kChunkOffset - SyserrRecord::kDataOffset, length);
    return STATUS_SUCCESS;
}

// ---- ZIC status blocks -----------------------------------------------------------------------

bool ZicStatusBlock::Absent() const {
    // Blocks that a short body never reached also count as absent, since Decode zero-fills them; a
    // 320-byte body ends just before the third block.
    return std::all_of(bytes.begin(), bytes.end(), [](UCHAR b) { return b == 0; });
}

ULONG ZicStatusBlock::Word(std::size_t offset) const {
    if (!wire::Fits(kSize, offset, 4)) return 0;
    return wire::LoadU32(bytes.data() + offset);
}

// An index of 3 or more yields the zero block, which Absent reports like a missing adapter. Index
// 1 maps body offset 164 to data index 156.
ZicStatusBlock SyserrStatusBlock(const SyserrRecord& record, std::size_t index) {
    ZicStatusBlock block;
    if (index >= ZicStatusBlock::kBlockCount) return block;
    const std::size_t at = ZicStatusBlock::kBodyOffsets[index] - SyserrRecord::kDataOffset;
    std::memcpy(block.bytes.data(), record.data.data() + at, ZicStatusBlock::kSize);
    return block;
}

// Ignores an index out of range without telling the caller. The 4 bytes between neighbouring
// blocks, such as body offsets 160 to 163, are not touched.
void SyserrSetStatusBlock(SyserrRecord& record, std::size_t index, const ZicStatusBlock& block) {
    if (index >= ZicStatusBlock::kBlockCount) return;
    const std::size_t at = ZicStatusBlock::kBodyOffsets[index] - SyserrRecord::kDataOffset;
    std::memcpy(record.data.data() + at, block.bytes.data(), ZicStatusBlock::kSize);
}

// Returns string literals, so the caller never frees them. A new kind constant needs its own case
// here, or its name comes back null.
const char* SyserrKindName(USHORT kind) {
    switch (kind) {
        case ZIC_GENERAL_PROTOCOL: return "ZIC_GENERAL_PROTOCOL";
        case ZIC_ACK_TMO: return "ZIC_ACK_TMO";
        case ZIC_NAK: return "ZIC_NAK";
        case ZIC_PCI: return "ZIC_PCI";
        case ZIC_FH_QUERY: return "ZIC_FH_QUERY";
        case ZIC_COMPARE: return "ZIC_COMPARE";
        case ZIC_COMPARE_TMO: return "ZIC_COMPARE_TMO";
        case ZIC_COMPARE_ERROR_DUMP: return "ZIC_COMPARE_ERROR_DUMP";
        case ZIC_HARDWARE_XOFF_TMO: return "ZIC_HARDWARE_XOFF_TMO";
        case ZIC_FREEZE_RESPONSE_TMO: return "ZIC_FREEZE_RESPONSE_TMO";
        case ZIC_FREEZE_RELEASE_TMO: return "ZIC_FREEZE_RELEASE_TMO";
        case ZIC_CE_FREEZE_PROTOCOL: return "ZIC_CE_FREEZE_PROTOCOL";
        case ZIC_IOP_FREEZE_PROTOCOL: return "ZIC_IOP_FREEZE_PROTOCOL";
        case ZIC_INTERNAL_WARNING: return "ZIC_INTERNAL_WARNING";
        case ZIC_INTERNAL_ERROR: return "ZIC_INTERNAL_ERROR";
        case ZIC_RECEIVE_QUEUE_OVERRUN: return "ZIC_RECEIVE_QUEUE_OVERRUN";
        case ZIC_CABLE_IDENT_ERROR: return "ZIC_CABLE_IDENT_ERROR";
        case ZIC_FH_ATTENTION: return "ZIC_FH_ATTENTION";
        case ZIC_PORT_TRANSITION_ERROR: return "ZIC_PORT_TRANSITION_ERROR";
        case BIOS_CEXDRIVER_INITIALIZATION: return "BIOS_CEXDRIVER_INITIALIZATION";
        case HAL_INTERNAL_ERROR: return "HAL_INTERNAL_ERROR";
        case SYSERR_KIND_IGNORED: return "SYSERR_KIND_IGNORED";
        case HAL_RESET: return "HAL_RESET";
        case ZICX_ZIC_MALFUNCTION: return "ZICX_ZIC_MALFUNCTION";
        case ZICX_UNRECOGNIZED_PACKET: return "ZICX_UNRECOGNIZED_PACKET";
        case ZICX_INVALID_COMMAND: return "ZICX_INVALID_COMMAND";
        case ZICX_INVALID_COMMAND_SOURCE: return "ZICX_INVALID_COMMAND_SOURCE";
        case ZICX_INVALID_CHECKSUM: return "ZICX_INVALID_CHECKSUM";
        case ZICX_INTERNAL_ERROR: return "ZICX_INTERNAL_ERROR";
        case ZICX_NO_POOL: return "ZICX_NO_POOL";
        case ZICX_DMA_ERROR: return "ZICX_DMA_ERROR";
        case ZICX_ILLEGAL_FLOW_CTL: return "ZICX_ILLEGAL_FLOW_CTL";
        case ZICX_INVALID_FLOW_CTL: return "ZICX_INVALID_FLOW_CTL";
        case ZICX_INCONSISTENT_FLOW_CTL: return "ZICX_INCONSISTENT_FLOW_CTL";
        case ZICX_CREDIT_MISMATCH: return "ZICX_CREDIT_MISMATCH";
        case ZICX_OUT_OF_CONTEXT_PKT: return "ZICX_OUT_OF_CONTEXT_PKT";
        case ZICX_OUT_OF_SEQUENCE_PKT: return "ZICX_OUT_OF_SEQUENCE_PKT";
        case SYSERR_COMPARE_ERROR_DATA: return "SYSERR_COMPARE_ERROR_DATA";
        case CEX_TRUNCATION_ERROR: return "CEX_TRUNCATION_ERROR";
        case CEX_RESPONSE_DATA_MISCOMPARE: return "CEX_RESPONSE_DATA_MISCOMPARE";
        case CEX_ALL_HEADER_ONLY: return "CEX_ALL_HEADER_ONLY";
        case CEX_WRONG_RESPONSE_MODE: return "CEX_WRONG_RESPONSE_MODE";
        case CEX_IOP_RESPONDING_MISMATCH: return "CEX_IOP_RESPONDING_MISMATCH";
        case CEX_UNREQUESTED_RESPONSE: return "CEX_UNREQUESTED_RESPONSE";
        case CEX_UNEXPECTED_RESPONSE: return "CEX_UNEXPECTED_RESPONSE";
        case CEX_DUPLICATE_RESPONSE: return "CEX_DUPLICATE_RESPONSE";
        case CEX_UNRECOGNIZED_PACKET: return "CEX_UNRECOGNIZED_PACKET";
        case CEX_INVALID_COMMAND: return "CEX_INVALID_COMMAND";
        case CEX_INVALID_COMMAND_SOURCE: return "CEX_INVALID_COMMAND_SOURCE";
        case CEX_INVALID_CHECKSUM: return "CEX_INVALID_CHECKSUM";
        case CEX_FLUSH_RESPONSE_MISMATCH: return "CEX_FLUSH_RESPONSE_MISMATCH";
        case CEX_DUPLICATE_FLUSH_RESPONSE: return "CEX_DUPLICATE_FLUSH_RESPONSE";
        case CEX_INVALID_FLUSH_RESPONSE: return "CEX_INVALID_FLUSH_RESPONSE";
        case CEX_UNEXPECTED_FLUSH_RESPONSE: return "CEX_UNEXPECTED_FLUSH_RESPONSE";
        case CEX_NO_FLUSH_SCOREBOARD_SPACE: return "CEX_NO_FLUSH_SCOREBOARD_SPACE";
        case CEX_ZIC_MALFUNCTION: return "CEX_ZIC_MALFUNCTION";
        case CEX_PORT_STATE_TRANSITION: return "CEX_PORT_STATE_TRANSITION";
        case CEX_API_ERROR: return "CEX_API_ERROR";
        case CEX_INTERNAL_ERROR: return "CEX_INTERNAL_ERROR";
        case CEX_INVALID_REQUEST: return "CEX_INVALID_REQUEST";
        case CEX_BUGCHECK_NOTIFICATION: return "CEX_BUGCHECK_NOTIFICATION";
        case CEX_CE_PLATFORM_ERROR: return "CEX_CE_PLATFORM_ERROR";
        case CEX_CE_DEVICE_REMOVAL: return "CEX_CE_DEVICE_REMOVAL";
        // Reached by unassigned numbers such as 0, 61 and 62; callers must test for null before
        // printing.
        default: return nullptr;
    }
}
