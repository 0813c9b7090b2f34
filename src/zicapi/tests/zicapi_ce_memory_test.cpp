// A CE's card reaches its CE's physical memory by physical address: chains and lists over pool
// buffers of the CE move their bytes, a range that is not wholly RAM is a DMA error that writes
// nothing; the MDL of a CE pool buffer over two pages is one DMA element, where an IOP's pool
// pages stay apart.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/nt/mm.h"
#include "platform/nt/pool.h"
#include "src/zicapi/tests/zic_fixture.h"

namespace {

using namespace zictest;

constexpr ULONG kTag = PoolTag("CeDm");

class ZicCeMemory : public ZicSystem {};

ULONG Word(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24; }
ULONG PhysicalTranslate(PVOID, PVOID va) { return static_cast<ULONG>(MmGetPhysicalAddress(va).QuadPart); }

// The DMA elements of an 8192-byte pool buffer's MDL on the node's machine.
std::vector<std::array<ULONG, 2>> ElementsOfPoolBuffer(Node& n) {
    std::vector<std::array<ULONG, 2>> out;
    auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 8192, kTag));
    EXPECT_NE(buffer, nullptr);
    if (buffer == nullptr) return out;
    PMDL mdl = IoAllocateMdl(buffer, 8192, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    ZIC_MDL list;
    list.ByteOffset = MmGetMdlByteOffset(mdl);
    list.ByteCount = MmGetMdlByteCount(mdl);
    list.PageCount = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), MmGetMdlByteCount(mdl));
    list.Pages = MmGetMdlPfnArray(mdl);
    ZIC_ADAPTER a = n.adapter;
    a.Translate = &PhysicalTranslate;
    std::uint8_t chain[8 * 8] = {};
    PUCHAR cursor = chain;
    ULONG room = 8;
    EXPECT_EQ(ZicApiBuildDmaEntries(&a, reinterpret_cast<ULONG_PTR>(&list), 8192, ZIC_DMA_MDL_CHAIN, &cursor, &room, 0, TRUE),
              STATUS_SUCCESS);
    for (const std::uint8_t* e = chain; e < cursor; e += 8) out.push_back({Word(e), Word(e + 4) & 0x7FFFFFFF});
    IoFreeMdl(mdl);
    ExFreePool(buffer);
    return out;
}

TEST_F(ZicCeMemory, ACePoolBufferOverTwoPagesIsOneElementAndAnIopsIsTwo) {
    Build(1, 1);
    On(ce_[1], [&] {
        const auto elements = ElementsOfPoolBuffer(ce_[1]);
        ASSERT_EQ(elements.size(), 1u);
        EXPECT_EQ(elements[0][1], 8192u);
        EXPECT_GE(elements[0][0], 0x100000u) << "in the CE's RAM";
    });
    On(iop_[1], [&] { EXPECT_EQ(ElementsOfPoolBuffer(iop_[1]).size(), 2u) << "an IOP's pool pages stay apart"; });
}

// A receive list of the CE's card writes into a CE pool buffer at its physical address; a list
// whose chain names a range that is not wholly RAM ends in the DMA error and writes nothing.
TEST_F(ZicCeMemory, AReceiveListWritesIntoCeMemoryOnlyWhereItIsRam) {
    Build(1, 1);
    BringUp(zic::PORT_ONLINE);
    Node& n = ce_[1];
    std::vector<std::uint8_t> pattern(256);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + 1);
    ASSERT_TRUE(n.card->WriteMemory(zic::kWindow1Base, pattern));
    sim::PhysicalMemory& memory = *n.machine->physicalMemory();
    On(n, [&] {
        ZIC_ADAPTER* a = &n.adapter;
        auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 256, kTag));
        auto* chain = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 16, kTag));
        ASSERT_NE(buffer, nullptr);
        ASSERT_NE(chain, nullptr);
        std::memset(buffer, 0, 256);
        struct Case {
            const char* what;
            ULONG physical;
            bool lands;
        } const cases[] = {
            {"a pool buffer", MmCePhysicalAddress(buffer), true},
            {"an unbacked range", 0xC0000000, false},
            {"the card's own memory range", 0xE0000000, false},
            {"across the end of RAM", static_cast<ULONG>(memory.Size() - 128), false},
        };
        // The last bytes of RAM, which the range across its end would reach.
        std::uint8_t* tail = memory.RamBytes(memory.Size() - 128, 128);
        std::memset(tail, 0x5A, 128);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const std::uint64_t hashBefore = memory.Hash();
            const std::uint64_t errors = n.card->counters().dmaErrors;
            const ULONG element[2] = {c.physical, 256 | 0x80000000u};
            std::memcpy(chain, element, 8);
            ZicDmaList list;
            ZicApiInitDmaList(a, &list, 1, n.arena.Take(64), 64);
            ASSERT_EQ(ZicApiAddDmaSegment(&list, MmCePhysicalAddress(chain), zic::kWindow1Base, 0, 0, 256, nullptr), STATUS_SUCCESS);
            ZicApiAckInterrupts(a, 0x2);
            ASSERT_EQ(ZicApiStartDmaList(a, &list), STATUS_SUCCESS);
            ASSERT_EQ(ZicApiWaitConditionPolled(a, 8, 100), STATUS_SUCCESS);
            ULONG bits = 0;
            ZicApiGetPortStatusBits(a, 1, &bits, FALSE);
            if (c.lands) {
                EXPECT_EQ(bits, 0u);
                EXPECT_EQ(n.card->counters().dmaErrors, errors);
                EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), buffer));
                const std::uint64_t hashAfter = memory.Hash();
                EXPECT_NE(hashAfter, hashBefore);
                EXPECT_EQ(hashAfter, memory.FullHash()) << "the card's writes mark the pages they land in";
            } else {
                EXPECT_EQ(bits, 0x10u) << "the receive DMA error";
                EXPECT_EQ(n.card->counters().dmaErrors, errors + 1);
                EXPECT_EQ(std::count(tail, tail + 128, 0x5A), 128) << "nothing written";
                n.card->WriteRegister(zic::REG_CH1_DMA_LIST, 2);
            }
        }
        ExFreePool(chain);
        ExFreePool(buffer);
    });
}

// A send chain over a CE pool buffer carries the buffer's bytes to the IOP.
TEST_F(ZicCeMemory, ASendChainReadsFromCeMemory) {
    Build(1, 1);
    BringUp(zic::PORT_ONLINE);
    const auto message = MakeMessage(6, 1, 300, 0x40, 0x04);
    On(ce_[1], [&] {
        Node& n = ce_[1];
        auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, message.size(), kTag));
        auto* chain = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 16, kTag));
        ASSERT_NE(buffer, nullptr);
        std::memcpy(buffer, message.data(), message.size());
        const ULONG element[2] = {MmCePhysicalAddress(buffer), static_cast<ULONG>(message.size()) | 0x80000000u};
        std::memcpy(chain, element, 8);
        ZicApiStartSendDma(&n.adapter, MmCePhysicalAddress(chain));
        EXPECT_EQ(ZicApiWaitConditionPolled(&n.adapter, 10, 1000), STATUS_SUCCESS);
        ExFreePool(chain);
        ExFreePool(buffer);
    });
    On(iop_[1], [&] {
        PUCHAR cursor = nullptr;
        auto got = Drain(iop_[1], 1, &cursor);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(std::equal(message.begin() + 4, message.end(), got[0].message.begin() + 4));
    });
}

}  // namespace
