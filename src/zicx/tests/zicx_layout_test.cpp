// The receive buffers as the pool builder lays them out, read back byte by byte, and the
// placement rules of buffers and receive lists.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "src/zicx/zicx.h"

namespace {

ULONG Get32(const UCHAR* p) {
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}

struct PoolCase {
    ULONG size, count, classId, sizeBits;
};

TEST(ZicxLayout, BuffersLieOnTheirBoundariesWithTheirListsPointingWhereTheAdapterReads) {
    constexpr ULONG kPhysical = 0x40000000;
    for (const PoolCase& c : {PoolCase{256, 100, 1, ZICX_POOL_SMALL}, PoolCase{4096, 30, 2, ZICX_POOL_MEDIUM},
                              PoolCase{16384, 5, 2, ZICX_POOL_MEDIUM}, PoolCase{65536, 3, 3, ZICX_POOL_LARGE}}) {
        SCOPED_TRACE(c.size);
        ZicxBufferPool pool;
        pool.capacity = c.size + 512;
        pool.count = c.count;
        pool.poolWord = c.classId | c.sizeBits;
        pool.stride = ZicxBufferLayout::Stride(c.size);
        // The stride: data area, DMA area and the descriptor at its natural size, rounded to 16.
        EXPECT_EQ(pool.stride, (c.size + 512 + 96 + sizeof(IopPacketDescriptor) + 15) / 16 * 16);
        const ULONG bytes = ZicxPoolBytes(c.count, pool.stride);
        EXPECT_GE(bytes, 4096u);
        auto* base = static_cast<PUCHAR>(::operator new[](bytes, std::align_val_t(4096)));
        std::unique_ptr<UCHAR, void (*)(UCHAR*)> hold(base, [](UCHAR* p) { ::operator delete[](p, std::align_val_t(4096)); });
        std::memset(base, 0, bytes);  // zero, as the HAL's contiguous memory comes
        int device = 0;
        ZicxFormatPool(pool, base, kPhysical, &device);

        std::vector<ULONG> offsets(c.count);
        ZicxPoolBytes(c.count, pool.stride, offsets.data());
        ULONG listed = 0;
        for (PLIST_ENTRY e = pool.freeList.Flink; e != &pool.freeList; e = e->Flink) ++listed;
        EXPECT_EQ(listed, c.count);
        for (ULONG i = 0; i < c.count; ++i) {
            const ULONG at = offsets[i];
            const UCHAR* b = base + at;
            const ULONG phys = kPhysical + at;
            ASSERT_EQ(at % 16, 0u);
            ASSERT_LE(at % 4096 + 104, 4096u) << "first 104 bytes across a page";
            if (i > 0) {
                ASSERT_GE(at, offsets[i - 1] + pool.stride);
            }
            const ULONG controlSlot = phys + 96 + offsetof(IopPacketDescriptor, holderArea) + 30 * 4;
            // DMA area: the receive list at 16, the send list at 48, both from the control-word slot.
            EXPECT_EQ(Get32(b + 0), phys + 16);
            for (ULONG z = 4; z < 16; z += 4) EXPECT_EQ(Get32(b + z), 0u);
            EXPECT_EQ(Get32(b + 16), controlSlot);
            EXPECT_EQ(Get32(b + 20), 40u);
            EXPECT_EQ(Get32(b + 24), phys + 96 + sizeof(IopPacketDescriptor));
            EXPECT_EQ(Get32(b + 28), (c.size + 512) | 0x80000000u);
            EXPECT_EQ(Get32(b + 32), phys + 48);
            for (ULONG z = 36; z < 48; z += 4) EXPECT_EQ(Get32(b + z), 0u);
            EXPECT_EQ(Get32(b + 48), controlSlot);
            // The control-word slot is the last holder word, right in front of the PacketHeader.
            EXPECT_EQ(controlSlot + 4, phys + 96 + offsetof(IopPacketDescriptor, header));

            const auto* d = reinterpret_cast<const IopPacketDescriptor*>(b + 96);
            EXPECT_EQ(d->owner, IOPX_OWNER_TRANSPORT);
            EXPECT_EQ(d->transportPortContext, &device);
            EXPECT_EQ(d->holderWords[ZICX_HOLDER_POOL], reinterpret_cast<ULONG_PTR>(&pool));
            EXPECT_EQ(d->holderWords[ZICX_HOLDER_POOL_WORD], c.classId | c.sizeBits);
            EXPECT_EQ(d->data1.buffer, b + 96 + sizeof(IopPacketDescriptor));
            EXPECT_EQ(d->data1.lengthBytes, 512u);
            EXPECT_EQ(d->data2.buffer, static_cast<const UCHAR*>(d->data1.buffer) + 512);
            EXPECT_EQ(d->data2.lengthBytes, c.size);
        }
        EXPECT_LE(offsets.back() + pool.stride, bytes);
    }
    // Taking a buffer keeps the class, size-class, priority and credit-message bits.
    EXPECT_EQ(ZICX_POOL_KEEP_ON_TAKE, 0x81FFu);
}

// Receive lists of every allowed length find their place: on a 16-byte boundary, clear of the
// last 32 bytes of their page, or alone from a page boundary when longer than that room.
TEST(ZicxLayout, ReceiveListsAreEachPlacedForEveryAllowedMessageCount) {
    for (ULONG count = 1; count <= 256; ++count) {
        const ULONG bytes = count * 20 + 16;
        ULONG end = 0;
        for (int i = 0; i < 60; ++i) {
            const ULONG at = ZicxReceiveListOffset(end, bytes);
            ASSERT_EQ(at % 16, 0u) << count;
            ASSERT_GE(at, end);
            if (bytes <= 4096 - 32) {
                ASSERT_LE(at % 4096 + bytes, 4096u - 32) << count;
            } else {
                ASSERT_EQ(at % 4096, 0u) << count;
            }
            end = at + bytes;
        }
    }
}

}  // namespace
