// The link's frames on the wire: the Ethernet header, the data, acknowledgement and control link
// headers, how a packet is cut into data frames and the checks a received data frame must pass
// before any of its bytes are taken. Every field is little-endian.
#pragma once

#include <cstdint>

#include "platform/nt/ntdef.h"

constexpr UCHAR kEtxEtherType[2] = {0x88, 0x04};
constexpr UCHAR kEtxHelloGroup[6] = {0x03, 0x5A, 0x31, 0x00, 0x00, 0x01};

constexpr ULONG kEtxEthernetHeaderBytes = 14;
constexpr ULONG kEtxCommonHeaderBytes = 24;
constexpr ULONG kEtxDataHeaderBytes = 56;
constexpr ULONG kEtxAckHeaderBytes = 28;
constexpr ULONG kEtxControlHeaderBytes = 70;
constexpr ULONG kEtxAckFrameBytes = 60;       // the Ethernet minimum
constexpr ULONG kEtxControlFrameBytes = 84;   // 14 + 70
// The packet headers a first frame carries: PacketHeader and TransactionHeader, or PacketHeader.
constexpr ULONG kEtxKind1HeaderBytes = 72;
constexpr ULONG kEtxOtherHeaderBytes = 36;

// Frame classes and sub-types.
constexpr ULONG ETX_CLASS_DATA = 1;
constexpr ULONG ETX_CLASS_ACK = 2;
constexpr ULONG ETX_CLASS_CONTROL = 3;
constexpr ULONG ETX_SUBTYPE_TRANSACTION = 1;
constexpr ULONG ETX_SUBTYPE_PACKET = 2;
constexpr ULONG ETX_SUBTYPE_ACK = 3;
constexpr ULONG ETX_SUBTYPE_HELLO = 4;
constexpr ULONG ETX_SUBTYPE_REPLY = 5;
constexpr ULONG ETX_SUBTYPE_HEARTBEAT = 6;

constexpr ULONG ETX_FRAGMENT_FIRST = 0x1;
constexpr ULONG ETX_FRAGMENT_LAST = 0x2;

// The marker a hello carries.
constexpr ULONG kEtxHelloMarker = 27;

// The fields of a data frame's link header.
struct EtxDataHeader {
    ULONG subType;
    ULONG senderIopId;
    ULONG circuitId;  // the receiver's own circuit id
    ULONG length;     // bytes after the Ethernet header (the adapter's maximum frame size on all but the last)
    UCHAR sendSequence;
    UCHAR ackSequence;
    ULONG fragmentFlags;
    ULONG packetFlags;
    ULONG packetNumber;
    ULONG data1Bytes;
    ULONG data2Bytes;
    ULONG data1Offset;
    ULONG data2Offset;
};

// The fields of a control frame's link header.
struct EtxControlHeader {
    ULONG subType;
    ULONG senderIopId;
    ULONG circuitId;         // the receiver's as the sender knows it; 0 in a hello
    ULONG senderCircuitId;   // hello and reply
    ULONG marker;            // kEtxHelloMarker in a hello
    ULONG systemNumber;      // hello
    ULONG heartbeatInterval;
    ULONG circuitTimeout;
    ULONG maxTransmitRetries;
    ULONG transmitTimeout;
    ULONG sendWindowSize;
    UCHAR stationAddress[6];
};

void EtxWriteEthernetHeader(UCHAR* out, const UCHAR* destination, const UCHAR* source);
// Writes the 56-byte data link header.
void EtxWriteDataHeader(UCHAR* out, const EtxDataHeader& h);
bool EtxReadDataHeader(const UCHAR* in, ULONG bytes, EtxDataHeader* h);
// Writes a whole 60-byte acknowledgement frame (padding zeroed).
void EtxWriteAckFrame(UCHAR* out, const UCHAR* destination, const UCHAR* source, ULONG senderIopId, ULONG circuitId,
                      ULONG ackSequence);
// Writes a whole 84-byte control frame.
void EtxWriteControlFrame(UCHAR* out, const UCHAR* destination, const UCHAR* source, const EtxControlHeader& h);
bool EtxReadControlHeader(const UCHAR* in, ULONG bytes, EtxControlHeader* h);

// Cuts a packet into data frames one frame at a time, so that a sender can build the frames of
// a long packet only as frames become free.
struct EtxFrameCutter {
    ULONG maxTotalSize;
    ULONG maxFrameSize;
    ULONG headerBytes;  // 72 or 36, carried by the first frame
    ULONG data1Length;
    ULONG data2Length;  // 0 unless the packet is of kind 1
    ULONG data1Done;
    ULONG data2Done;
    bool started;
    bool finished;
};

// One frame as the cutter gives it.
struct EtxFrameSlice {
    ULONG fragmentFlags;
    ULONG headerBytes;  // packet headers in this frame (first frame only)
    ULONG data1Bytes;
    ULONG data1Offset;
    ULONG data2Bytes;
    ULONG data2Offset;
    ULONG lengthWord;   // the link header's length
    ULONG frameBytes;   // bytes on the wire
};

void EtxStartCutter(EtxFrameCutter* cutter, ULONG maxTotalSize, ULONG maxFrameSize, ULONG headerBytes,
                    ULONG data1Length, ULONG data2Length);
// The next frame; false once the last frame has been given.
bool EtxNextFrame(EtxFrameCutter* cutter, EtxFrameSlice* slice);

// The frame count a packet needs.
ULONG EtxFramesForPacket(ULONG maxTotalSize, ULONG maxFrameSize, ULONG headerBytes, ULONG data1Length, ULONG data2Length);

// What a received data frame is checked against: the packet being reassembled (its data1 and
// data2 lengths), or, for a first frame, the lengths its carried headers give.
struct EtxReassemblyBounds {
    ULONG data1Length;
    ULONG data2Length;
};

// True when the frame's data1 and data2 pieces lie wholly inside the packet's data1 and data2,
// computed without 32-bit wrap.
bool EtxSliceFits(const EtxDataHeader& h, const EtxReassemblyBounds& bounds);

// The length word a data frame must carry for its size: the last frame counts its bytes, every
// other the maximum frame size, and the counts must account for exactly those bytes. Computed in
// 64 bits so that counts that wrap never match.
bool EtxDataLengthMatches(const EtxDataHeader& h, ULONG frameBytes, ULONG maxFrameSize);
