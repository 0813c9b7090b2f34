// The bodies of the transport's own SYSERR records, byte by byte, and their checksum.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "src/zicx/zicx.h"

namespace {

// Checks the body of each SYSERR record in a table of cases. A case's fill function writes its
// data into a zeroed 636-byte body, then ZicxFinishBody adds kind, argument and checksum. The test
// compares the result with an image built from the listed byte runs, and separately adds up the
// words. A last body is compared with a checksum worked out by hand.
struct Bytes {
    ULONG offset;
    std::vector<UCHAR> bytes;
};

struct Golden {
    const char* name;
    USHORT kind;
    UCHAR argument;
    std::function<void(UCHAR*)> fill;
    std::vector<Bytes> expected;  // everything else from offset 4 on: zero but kind and argument
};

PacketHeader Header() {
    PacketHeader h;
    h.kind = 1;
    h.length = 0x40;
    h.headerChecksum = 0x11223344;
    return h;
}

// Little-endian image of Header(), 36 bytes: kind at 0, length at 4, checksum at 32. Placed at
// body offset 12 it ends at 48, where the data after the header starts.
const std::vector<UCHAR> kHeaderBytes = {0x01, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0,    0, 0, 0, 0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0x44, 0x33, 0x22, 0x11};

// Counts from 1, so that a byte left uncopied, still zero, differs from the expected one.
std::vector<UCHAR> Counting(int n) {
    std::vector<UCHAR> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<UCHAR>(i + 1);
    return v;
}

TEST(ZicxSyserrFormat, EachKindWritesItsDataAndTheBodySumsToZero) {
    const std::vector<UCHAR> first32 = Counting(32);
    const UCHAR config[8] = {0x5C, 0x7A, 0x03, 0x00, 0x07, 0x00, 0x00, 0x80};
    // Some data changes form on its way into the body: the source name keeps only its last three
    // characters ("ecv") and a terminator, and each config dword has its 16-bit halves swapped, 5C
    // 7A 03 00 becoming 03 00 5C 7A.
    std::vector<Golden> cases = {
        {"malfunction", 56, 0, [](UCHAR* b) { ZicxFillMalfunction(b, static_cast<NTSTATUS>(0xC7D0000F), "src\\zicx\\zicxrecv", 321); },
         {{8, {0x0F, 0x00, 0xD0, 0xC7}}, {12, {4, 0, 0x6A, 0, 0, 0, 0, 0}}, {20, {0x41, 0x01}}, {22, {'e', 'c', 'v', 0}}}},
        {"unrecognized packet", 57, 1, [](UCHAR* b) { ZicxFillUnrecognized(b, 2, 0x12345678); },
         {{8, {2, 0, 0, 0, 0x78, 0x56, 0x34, 0x12}}}},
        {"invalid command", 58, 2,
         [&](UCHAR* b) { std::memcpy(b + ZicxFillPacket(b, 0xAABBCCDD, Header()), first32.data(), 32); },
         {{8, {0xDD, 0xCC, 0xBB, 0xAA}}, {12, kHeaderBytes}, {48, first32}}},
        {"header checksum at scan time", 60, 0, [](UCHAR* b) { ZicxFillPacket(b, 0xAABBCCDD, Header()); },
         {{8, {0xDD, 0xCC, 0xBB, 0xAA}}, {12, kHeaderBytes}}},
        {"receive DMA error", 65, 0, [&](UCHAR* b) { ZicxFillDmaError(b, 1, config); },
         {{8, {1, 0, 0, 0, 0x03, 0x00, 0x5C, 0x7A, 0x00, 0x80, 0x07, 0x00}}}},
        {"send DMA error, header unreadable", 65, 0, [](UCHAR* b) { ZicxFillDmaError(b, 0, nullptr); }, {}},
        {"credit mismatch", 69, 0, [](UCHAR* b) { ZicxFillPacket(b, 0x01020304, Header()); },
         {{8, {4, 3, 2, 1}}, {12, kHeaderBytes}}},
        {"out of sequence", 71, 0,
         [](UCHAR* b) {
             // After the header come eight dwords from 48 to 79: queue, poolWord, lastQueue,
             // lastPoolWord, expected, both lastXrn words, lastKind.
             ZicxSequenceReport r{};
             r.controlWord = 0x01020304;
             r.header = Header();
             r.queue = 2;
             r.poolWord = 0x100013;
             r.lastQueue = 1;
             r.lastPoolWord = 0x10003;
             r.expected = 7;
             r.lastXrn[0] = 0x1B1B;
             r.lastXrn[1] = 9;
             r.lastKind = 1;
             ZicxFillOutOfSequence(b, r);
         },
         {{8, {4, 3, 2, 1}},
          {12, kHeaderBytes},
          {48, {2, 0, 0, 0, 0x13, 0, 0x10, 0, 1, 0, 0, 0, 0x03, 0, 0x01, 0, 7, 0, 0, 0, 0x1B, 0x1B, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0}}}},
    };
    for (USHORT kind : {66, 67, 68, 70}) {
        cases.push_back({"flow control", kind, 2, [](UCHAR* b) { ZicxFillPacket(b, 0x01020304, Header()); },
                         {{8, {4, 3, 2, 1}}, {12, kHeaderBytes}}});
    }
    for (const Golden& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.kind));
        UCHAR body[636] = {};
        c.fill(body);
        // Must follow the fill, because the checksum covers the data.
        ZicxFinishBody(body, c.kind, c.argument);
        UCHAR want[636] = {};
        want[4] = static_cast<UCHAR>(c.kind);
        want[6] = c.argument;
        for (const Bytes& b : c.expected) std::memcpy(want + b.offset, b.bytes.data(), b.bytes.size());
        // Starts at 4 because bytes 0 to 3 hold the checksum, which the sum below proves.
        for (ULONG i = 4; i < 636; ++i) ASSERT_EQ(body[i], want[i]) << "byte " << i;
        // The sum starts from the checksum's seed and wraps at 32 bits.
        ULONG sum = 0x12669999;
        for (ULONG i = 0; i < 636; i += 4) {
            ULONG w;
            std::memcpy(&w, body + i, 4);
            sum += w;
        }
        EXPECT_EQ(sum, 0u);
    }

    // One checksum worked by hand: 0x12669999 + 0x00010039 + 2 + 0x12345678 = 0x249BF04C.
    UCHAR body[636] = {};
    ZicxFillUnrecognized(body, 2, 0x12345678);
    ZicxFinishBody(body, 57, 1);
    // 0 - 0x249BF04C wraps to 0xDB640FB4, stored low byte first.
    const UCHAR checksum[4] = {0xB4, 0x0F, 0x64, 0xDB};
    EXPECT_EQ(std::memcmp(body, checksum, 4), 0);
}

}  // namespace
