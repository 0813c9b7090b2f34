// The link's frame formats and the cutting of a packet into data frames.
#include "src/etx/frames.h"

#include <algorithm>
#include <cstring>

namespace {

// Written byte by byte, so the wire order is little-endian and `out` needs no alignment:
// 0x12345678 goes out as 78 56 34 12.
void Put32(UCHAR* out, ULONG v) {
    out[0] = static_cast<UCHAR>(v);
    out[1] = static_cast<UCHAR>(v >> 8);
    out[2] = static_cast<UCHAR>(v >> 16);
    out[3] = static_cast<UCHAR>(v >> 24);
}

// Each byte is widened to ULONG before its shift; in[3] shifted as a plain int could run into the
// sign bit.
ULONG Get32(const UCHAR* in) {
    return static_cast<ULONG>(in[0]) | (static_cast<ULONG>(in[1]) << 8) | (static_cast<ULONG>(in[2]) << 16) |
           (static_cast<ULONG>(in[3]) << 24);
}

// The 24 bytes that data, acknowledgement and control headers share. `length` counts from the
// start of the link header, not from the Ethernet header, and the word at 20 goes out as zero.
void WriteCommon(UCHAR* out, ULONG cls, ULONG subType, ULONG senderIopId, ULONG circuitId, ULONG length) {
    Put32(out + 0, cls);
    Put32(out + 4, subType);
    Put32(out + 8, senderIopId);
    Put32(out + 12, circuitId);
    Put32(out + 16, length);
    Put32(out + 20, 0);
}

}  // namespace

void EtxWriteEthernetHeader(UCHAR* out, const UCHAR* destination, const UCHAR* source) {
    std::memcpy(out, destination, 6);
    std::memcpy(out + 6, source, 6);
    out[12] = kEtxEtherType[0];
    out[13] = kEtxEtherType[1];
}

// TransmitFrame in send.cpp writes the two sequence bytes at 24 and 25 again at each sending, so
// these offsets must stay the same in both places.
void EtxWriteDataHeader(UCHAR* out, const EtxDataHeader& h) {
    WriteCommon(out, ETX_CLASS_DATA, h.subType, h.senderIopId, h.circuitId, h.length);
    out[24] = h.sendSequence;
    out[25] = h.ackSequence;
    // Cleared by hand because send frames are reused and would otherwise carry bytes of an earlier
    // frame.
    out[26] = 0;
    out[27] = 0;
    Put32(out + 28, h.fragmentFlags);
    Put32(out + 32, h.packetFlags);
    Put32(out + 36, h.packetNumber);
    Put32(out + 40, h.data1Bytes);
    Put32(out + 44, h.data2Bytes);
    Put32(out + 48, h.data1Offset);
    Put32(out + 52, h.data2Offset);
}

// The class word at offset 0 is not read here; the caller has to check it. A header that is too
// short leaves `h` untouched.
bool EtxReadDataHeader(const UCHAR* in, ULONG bytes, EtxDataHeader* h) {
    if (bytes < kEtxDataHeaderBytes) return false;
    h->subType = Get32(in + 4);
    h->senderIopId = Get32(in + 8);
    h->circuitId = Get32(in + 12);
    h->length = Get32(in + 16);
    h->sendSequence = in[24];
    h->ackSequence = in[25];
    h->fragmentFlags = Get32(in + 28);
    h->packetFlags = Get32(in + 32);
    h->packetNumber = Get32(in + 36);
    h->data1Bytes = Get32(in + 40);
    h->data2Bytes = Get32(in + 44);
    h->data1Offset = Get32(in + 48);
    h->data2Offset = Get32(in + 52);
    return true;
}

void EtxWriteAckFrame(UCHAR* out, const UCHAR* destination, const UCHAR* source, ULONG senderIopId, ULONG circuitId,
                      ULONG ackSequence) {
    // Only 14 + 28 = 42 of the 60 bytes are written below, so the other 18 must be zeroed first.
    std::memset(out, 0, kEtxAckFrameBytes);
    EtxWriteEthernetHeader(out, destination, source);
    UCHAR* link = out + kEtxEthernetHeaderBytes;
    WriteCommon(link, ETX_CLASS_ACK, ETX_SUBTYPE_ACK, senderIopId, circuitId, kEtxAckHeaderBytes);
    // Here the sequence takes a full 32-bit word, while a data header carries it in the single
    // byte at 25.
    Put32(link + 24, ackSequence);
}

void EtxWriteControlFrame(UCHAR* out, const UCHAR* destination, const UCHAR* source, const EtxControlHeader& h) {
    // The bytes at link offsets 36 to 43 have no field and go out as zero through this.
    std::memset(out, 0, kEtxControlFrameBytes);
    EtxWriteEthernetHeader(out, destination, source);
    UCHAR* link = out + kEtxEthernetHeaderBytes;
    WriteCommon(link, ETX_CLASS_CONTROL, h.subType, h.senderIopId, h.circuitId, kEtxControlHeaderBytes);
    Put32(link + 24, h.senderCircuitId);
    Put32(link + 28, h.marker);
    Put32(link + 32, h.systemNumber);
    Put32(link + 44, h.heartbeatInterval);
    Put32(link + 48, h.circuitTimeout);
    Put32(link + 52, h.maxTransmitRetries);
    Put32(link + 56, h.transmitTimeout);
    Put32(link + 60, h.sendWindowSize);
    std::memcpy(link + 64, h.stationAddress, 6);
}

// Copies the values without judging them; apart from the size, the caller has to check whatever it
// relies on.
bool EtxReadControlHeader(const UCHAR* in, ULONG bytes, EtxControlHeader* h) {
    if (bytes < kEtxControlHeaderBytes) return false;
    h->subType = Get32(in + 4);
    h->senderIopId = Get32(in + 8);
    h->circuitId = Get32(in + 12);
    h->senderCircuitId = Get32(in + 24);
    h->marker = Get32(in + 28);
    h->systemNumber = Get32(in + 32);
    h->heartbeatInterval = Get32(in + 44);
    h->circuitTimeout = Get32(in + 48);
    h->maxTransmitRetries = Get32(in + 52);
    h->transmitTimeout = Get32(in + 56);
    h->sendWindowSize = Get32(in + 60);
    std::memcpy(h->stationAddress, in + 64, 6);
    return true;
}

void EtxStartCutter(EtxFrameCutter* cutter, ULONG maxTotalSize, ULONG maxFrameSize, ULONG headerBytes,
                    ULONG data1Length, ULONG data2Length) {
    *cutter = EtxFrameCutter{maxTotalSize, maxFrameSize, headerBytes, data1Length, data2Length, 0, 0, false, false};
}

// Every frame has the room of the maximum total size less the Ethernet and data link headers;
// the first gives the packet headers their share of it. Data1 fills frames first; data2 follows,
// in the same frame while it has room, else in a new one.
bool EtxNextFrame(EtxFrameCutter* c, EtxFrameSlice* s) {
    if (c->finished) return false;
    *s = EtxFrameSlice{};
    // With the default 1514 bytes the room is 1514 - 14 - 56 = 1444, or 1372 in a first frame with
    // 72 header bytes. The arithmetic is unsigned, so the maximum total size must exceed all the
    // headers together.
    ULONG room = c->maxTotalSize - kEtxEthernetHeaderBytes - kEtxDataHeaderBytes;
    if (!c->started) {
        s->fragmentFlags = ETX_FRAGMENT_FIRST;
        s->headerBytes = c->headerBytes;
        room -= c->headerBytes;
        c->started = true;
    }
    // For example, with 72 header bytes, data1 of 2000 and data2 of 500, the first frame takes
    // 1372 bytes of data1. The second takes the remaining 628 and, with 816 bytes of room left,
    // all 500 of data2.
    if (c->data1Done < c->data1Length) {
        const ULONG take = std::min(c->data1Length - c->data1Done, room);
        s->data1Bytes = take;
        s->data1Offset = c->data1Done;
        c->data1Done += take;
        room -= take;
    }
    // Data2 starts only once data1 is done, and in a frame that still has room.
    if (c->data1Done == c->data1Length && c->data2Done < c->data2Length && room > 0) {
        const ULONG take = std::min(c->data2Length - c->data2Done, room);
        s->data2Bytes = take;
        s->data2Offset = c->data2Done;
        c->data2Done += take;
        room -= take;
    }
    // A packet without data also ends here at its first call, as one frame marked both first and
    // last.
    if (c->data1Done == c->data1Length && c->data2Done == c->data2Length) {
        s->fragmentFlags |= ETX_FRAGMENT_LAST;
        // In the example above the last frame gives 56 + 0 + 628 + 500 = 1184, and 1198 bytes on
        // the wire.
        s->lengthWord = kEtxDataHeaderBytes + s->headerBytes + s->data1Bytes + s->data2Bytes;
        s->frameBytes = kEtxEthernetHeaderBytes + s->lengthWord;
        c->finished = true;
    } else {
        // A frame that is not the last is full, so its size is the maximum. This agrees with the
        // bytes cut only while maxTotalSize is maxFrameSize + 14, as in 1514 and 1500.
        s->lengthWord = c->maxFrameSize;
        s->frameBytes = c->maxTotalSize;
    }
    return true;
}

ULONG EtxFramesForPacket(ULONG maxTotalSize, ULONG maxFrameSize, ULONG headerBytes, ULONG data1Length,
                         ULONG data2Length) {
    // Counts by running a cutter of its own, so the result follows the cutting rules exactly. It
    // is at least 1, even for a packet without data.
    EtxFrameCutter cutter;
    EtxStartCutter(&cutter, maxTotalSize, maxFrameSize, headerBytes, data1Length, data2Length);
    EtxFrameSlice slice;
    ULONG frames = 0;
    while (EtxNextFrame(&cutter, &slice)) ++frames;
    return frames;
}

bool EtxSliceFits(const EtxDataHeader& h, const EtxReassemblyBounds& b) {
    // In 32 bits an offset of 0xFFFFFFF0 with 0x20 bytes would end at 0x10 and seem to fit; in 64
    // bits the end lies far beyond the packet.
    const std::uint64_t end1 = static_cast<std::uint64_t>(h.data1Offset) + h.data1Bytes;
    const std::uint64_t end2 = static_cast<std::uint64_t>(h.data2Offset) + h.data2Bytes;
    return end1 <= b.data1Length && end2 <= b.data2Length;
}

// The counts must account for the frame's bytes exactly, also in a frame other than the last
// (which the sender fills to the maximum frame size): a receiver copies the counted bytes out of
// the frame, so counts beyond it are never taken.
bool EtxDataLengthMatches(const EtxDataHeader& h, ULONG frameBytes, ULONG maxFrameSize) {
    std::uint64_t counted = static_cast<std::uint64_t>(kEtxDataHeaderBytes) + h.data1Bytes + h.data2Bytes;
    // Only a first frame carries packet headers: 36 bytes, or twice 36 = 72 for a transaction.
    if (h.fragmentFlags & ETX_FRAGMENT_FIRST) {
        counted += kEtxOtherHeaderBytes;
        if (h.subType == ETX_SUBTYPE_TRANSACTION) counted += kEtxOtherHeaderBytes;
    }
    // The last frame is measured by its own counts, any other by the maximum frame size, which its
    // counts must then reach exactly.
    const std::uint64_t expected = (h.fragmentFlags & ETX_FRAGMENT_LAST) != 0 ? counted : maxFrameSize;
    return counted == expected && h.length == expected && frameBytes == expected;
}
