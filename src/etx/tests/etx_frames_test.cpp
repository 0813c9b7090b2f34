// The link's frames byte for byte: how packets are cut into data frames at the default maximum
// size, the link headers of every class, and the checks that keep a received data frame's
// counts inside the frame and inside the packet.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "src/etx/frames.h"

namespace {

// The words sit 14 bytes into a frame, so they may be unaligned; memcpy reads them without an
// aligned-pointer cast. No byte swap is done, so the value is in the host's byte order.
ULONG Word(const UCHAR* p) {
    ULONG w;
    std::memcpy(&w, p, 4);
    return w;
}

// One packet's sizes and the exact slices expected from it. Each slice lists flags, header bytes,
// data1 bytes and offset, data2 bytes and offset, length word and frame bytes, in that order.
struct CutCase {
    const char* name;
    ULONG headerBytes;
    ULONG data1;
    ULONG data2;
    std::vector<EtxFrameSlice> frames;
};

// A full frame has 1514 - 14 - 56 = 1444 bytes for packet header and data. The packet header goes
// only in the first frame: with 36 header bytes, 1408 of data1 fit there, the next frame takes
// 1444 from offset 1408, and the last takes 148 from offset 2852. When data1 ends early, data2
// fills the rest of that frame, as in 72 + 100 + 1272 = 1444.
TEST(EtxFrames, PacketsAreCutAsTheTableSays) {
    constexpr ULONG F = ETX_FRAGMENT_FIRST, L = ETX_FRAGMENT_LAST;
    const CutCase cases[] = {
        {"kind 2, 3000 data1: 1408 + 1444 + 148", 36, 3000, 0,
         {{F, 36, 1408, 0, 0, 0, 1500, 1514}, {0, 0, 1444, 1408, 0, 0, 1500, 1514}, {L, 0, 148, 2852, 0, 0, 204, 218}}},
        {"kind 1, 100 data1 and 2000 data2", 72, 100, 2000,
         {{F, 72, 100, 0, 1272, 0, 1500, 1514}, {L, 0, 0, 0, 728, 1272, 784, 798}}},
        {"data1 filling the first frame puts data2 in a new one", 72, 1372, 10,
         {{F, 72, 1372, 0, 0, 0, 1500, 1514}, {L, 0, 0, 0, 10, 0, 66, 80}}},
        {"an empty kind-2 packet is one frame", 36, 0, 0, {{F | L, 36, 0, 0, 0, 0, 92, 106}}},
        {"a packet that exactly fills one frame", 36, 1408, 0, {{F | L, 36, 1408, 0, 0, 0, 1500, 1514}}},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        EtxFrameCutter cutter;
        EtxStartCutter(&cutter, 1514, 1500, c.headerBytes, c.data1, c.data2);
        std::vector<EtxFrameSlice> got;
        EtxFrameSlice s;
        while (EtxNextFrame(&cutter, &s)) got.push_back(s);
        // This has to stop the test on a mismatch, because the loop below indexes the expected
        // slices by the position of the cut ones.
        ASSERT_EQ(got.size(), c.frames.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            const EtxFrameSlice& e = c.frames[i];
            EXPECT_EQ(got[i].fragmentFlags, e.fragmentFlags);
            EXPECT_EQ(got[i].headerBytes, e.headerBytes);
            EXPECT_EQ(got[i].data1Bytes, e.data1Bytes);
            EXPECT_EQ(got[i].data1Offset, e.data1Offset);
            EXPECT_EQ(got[i].data2Bytes, e.data2Bytes);
            EXPECT_EQ(got[i].data2Offset, e.data2Offset);
            // The length word counts the 56-byte link header and the payload but not the 14
            // Ethernet bytes, so 148 bytes of data give 204 here and 218 for the whole frame.
            EXPECT_EQ(got[i].lengthWord, e.lengthWord);
            EXPECT_EQ(got[i].frameBytes, e.frameBytes);
        }
        // The frame count is also worked out without a cutter, and the two results must stay
        // equal.
        EXPECT_EQ(EtxFramesForPacket(1514, 1500, c.headerBytes, c.data1, c.data2), c.frames.size());
    }
}

// Frames the receiver checks agree with the frames the sender cuts, for every frame of a long
// packet, and a frame's counts never pass the packet's bounds.
TEST(EtxFrames, CutFramesPassTheReceiveChecks) {
    EtxFrameCutter cutter;
    // The first frame takes 1372 bytes of data1 and the next two take 2888, so the fourth mixes
    // the last 740 with 704 of data2. That puts the change from one block to the other under the
    // receive checks too.
    EtxStartCutter(&cutter, 1514, 1500, 72, 5000, 70000);
    EtxFrameSlice s;
    ULONG frames = 0;
    while (EtxNextFrame(&cutter, &s)) {
        EtxDataHeader h{};
        h.subType = ETX_SUBTYPE_TRANSACTION;
        h.length = s.lengthWord;
        h.fragmentFlags = s.fragmentFlags;
        h.data1Bytes = s.data1Bytes;
        h.data1Offset = s.data1Offset;
        h.data2Bytes = s.data2Bytes;
        h.data2Offset = s.data2Offset;
        // The receive check takes the length after the Ethernet header, hence the 14 taken off.
        EXPECT_TRUE(EtxDataLengthMatches(h, s.frameBytes - 14, 1500)) << frames;
        EXPECT_TRUE(EtxSliceFits(h, EtxReassemblyBounds{5000, 70000})) << frames;
        ++frames;
    }
    EXPECT_EQ(frames, 52u);  // 75072 bytes of headers and data at 1444 a frame
}

TEST(EtxFrames, ReceivedCountsOutsideTheFrameOrPacketAreRefused) {
    EtxDataHeader h{};
    h.subType = ETX_SUBTYPE_PACKET;
    h.fragmentFlags = ETX_FRAGMENT_LAST;
    // The length word is the 56-byte link header plus the 100 bytes of data.
    h.length = 56 + 100;
    h.data1Bytes = 100;
    EXPECT_TRUE(EtxDataLengthMatches(h, 156, 1500));
    // A frame longer or shorter than its length word and counts say.
    EXPECT_FALSE(EtxDataLengthMatches(h, 160, 1500));
    EXPECT_FALSE(EtxDataLengthMatches(h, 152, 1500));
    // Counts that match the frame only through a 32-bit wrap.
    h.data1Bytes = 0xFFFFFFF0u;
    // 0xFFFFFFF0 + 116 wraps to 100 in 32 bits, the same sum as the good frame above, so the
    // counts have to be added in a wider type or checked one by one.
    h.data2Bytes = 100 + 0x10;
    EXPECT_FALSE(EtxDataLengthMatches(h, 156, 1500));
    // A frame other than the last whose counts do not fill it.
    EtxDataHeader middle{};
    middle.subType = ETX_SUBTYPE_PACKET;
    middle.length = 1500;
    middle.data1Bytes = 4000;
    EXPECT_FALSE(EtxDataLengthMatches(middle, 1500, 1500));
    // 56 + 1444 = 1500, exactly the maximum, which a frame without the last flag has to reach.
    middle.data1Bytes = 1444;
    EXPECT_TRUE(EtxDataLengthMatches(middle, 1500, 1500));

    const EtxReassemblyBounds bounds{3000, 0};
    EtxDataHeader piece{};
    piece.data1Bytes = 148;
    // 2852 + 148 = 3000 ends right at the bound and is accepted; one byte further on is refused.
    piece.data1Offset = 2852;
    EXPECT_TRUE(EtxSliceFits(piece, bounds));
    piece.data1Offset = 2853;
    EXPECT_FALSE(EtxSliceFits(piece, bounds));
    // 0xFFFFFF80 + 148 comes to 20 in 32 bits.
    piece.data1Offset = 0xFFFFFF80u;  // wraps to inside in 32 bits
    EXPECT_FALSE(EtxSliceFits(piece, bounds));
    piece.data1Offset = 0;
    // The packet has no data2, so even one byte at offset 0 is outside it.
    piece.data2Bytes = 1;
    EXPECT_FALSE(EtxSliceFits(piece, bounds));
}

// Each header is written from distinct field values and compared at fixed offsets, so a moved or
// swapped field shows up. The word at offset 0 tells the classes apart: 1 for data, 2 for an
// acknowledgement, 3 for control.
TEST(EtxFrames, LinkHeadersByteForByte) {
    const UCHAR peer[6] = {0x02, 0, 0, 0, 0, 0x12};
    const UCHAR own[6] = {0x02, 0, 0, 0, 0, 0x11};

    UCHAR data[70] = {};
    EtxWriteEthernetHeader(data, peer, own);
    EtxDataHeader h{ETX_SUBTYPE_TRANSACTION, 17, 3, 1500, 6, 7, ETX_FRAGMENT_FIRST, 1, 42, 100, 1272, 0, 0};
    EtxWriteDataHeader(data + 14, h);
    EXPECT_EQ(0, std::memcmp(data, peer, 6));
    EXPECT_EQ(0, std::memcmp(data + 6, own, 6));
    EXPECT_EQ(data[12], 0x88);
    EXPECT_EQ(data[13], 0x04);
    const UCHAR* l = data + 14;
    const ULONG dataWords[][2] = {{0, 1}, {4, 1}, {8, 17}, {12, 3}, {16, 1500}, {20, 0}, {28, 1},
                                  {32, 1}, {36, 42}, {40, 100}, {44, 1272}, {48, 0}, {52, 0}};
    for (const auto& w : dataWords) EXPECT_EQ(Word(l + w[0]), w[1]) << "data offset " << w[0];
    // Offsets 24 and 25 are single-byte fields, so they are checked apart from the word table,
    // along with the two zero bytes that fill out the word.
    EXPECT_EQ(l[24], 6);
    EXPECT_EQ(l[25], 7);
    EXPECT_EQ(l[26], 0);
    EXPECT_EQ(l[27], 0);
    EtxDataHeader back{};
    ASSERT_TRUE(EtxReadDataHeader(l, 56, &back));
    EXPECT_EQ(back.packetNumber, 42u);
    EXPECT_EQ(back.data2Bytes, 1272u);
    // The data header is 56 bytes long, so 55 is the longest input that must be refused.
    EXPECT_FALSE(EtxReadDataHeader(l, 55, &back));

    UCHAR ack[60];
    // The 0xEE fill makes any byte the writer leaves untouched differ from the expected zeros.
    std::memset(ack, 0xEE, sizeof ack);
    EtxWriteAckFrame(ack, peer, own, 17, 3, 7);
    const ULONG ackWords[][2] = {{0, 2}, {4, 3}, {8, 17}, {12, 3}, {16, 28}, {20, 0}, {24, 7}};
    for (const auto& w : ackWords) EXPECT_EQ(Word(ack + 14 + w[0]), w[1]) << "ack offset " << w[0];
    // The acknowledgement ends at 14 + 28 = 42, and the rest up to the 60-byte Ethernet minimum
    // must be zeroed so that no old buffer contents go out on the wire.
    for (ULONG i = 42; i < 60; ++i) EXPECT_EQ(ack[i], 0) << i;

    UCHAR control[84];
    std::memset(control, 0xEE, sizeof control);
    EtxControlHeader hello{ETX_SUBTYPE_HELLO, 17, 0, 5, kEtxHelloMarker, 9, 3, 12, 40, 250, 8, {2, 0, 0, 0, 0, 0x11}};
    EtxWriteControlFrame(control, kEtxHelloGroup, own, hello);
    EXPECT_EQ(0, std::memcmp(control, kEtxHelloGroup, 6));
    // The length word is 70: sixteen words take 64 bytes and the 6-byte station address follows
    // them. The words at 36 and 40 must be written as zero over the 0xEE fill.
    const ULONG controlWords[][2] = {{0, 3},  {4, 4},   {8, 17},  {12, 0}, {16, 70}, {20, 0}, {24, 5}, {28, 27},
                                     {32, 9}, {36, 0},  {40, 0},  {44, 3}, {48, 12}, {52, 40}, {56, 250}, {60, 8}};
    for (const auto& w : controlWords) EXPECT_EQ(Word(control + 14 + w[0]), w[1]) << "control offset " << w[0];
    EXPECT_EQ(0, std::memcmp(control + 14 + 64, own, 6));
    EtxControlHeader read{};
    ASSERT_TRUE(EtxReadControlHeader(control + 14, 70, &read));
    EXPECT_EQ(read.senderCircuitId, 5u);
    EXPECT_EQ(read.sendWindowSize, 8u);
    EXPECT_EQ(0, std::memcmp(read.stationAddress, own, 6));
}

}  // namespace
