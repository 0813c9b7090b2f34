// Memory descriptor lists over non-paged pool: the frames they hold are the pages' own, pages
// that follow in the pool never follow in memory, and a device reaches a page only while the
// bytes it names belong to an allocation not yet freed.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/hal/pci.h"
#include "platform/nt/mm.h"
#include "platform/nt/pool.h"
#include "tests/support/world_fixture.h"

namespace {

class Mdl : public vlxtest::WorldFixture {};

TEST_F(Mdl, FramesFollowThePhysicalAddressesAndFreedPagesAreOutOfReach) {
    sim::Machine& m = Boot("IOP1");
    bool done = false;
    Spawn(m, 8, [&] {
        constexpr ULONG kBytes = 3 * 4096 + 100;
        auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kBytes, PoolTag("Test")));
        ASSERT_NE(buffer, nullptr);
        PUCHAR va = buffer + 10;
        PMDL mdl = IoAllocateMdl(va, kBytes - 10, FALSE, FALSE, nullptr);
        ASSERT_NE(mdl, nullptr);
        MmBuildMdlForNonPagedPool(mdl);
        EXPECT_EQ(MmGetMdlVirtualAddress(mdl), va);
        EXPECT_EQ(MmGetMdlByteCount(mdl), kBytes - 10);
        EXPECT_EQ(MmGetMdlByteOffset(mdl), static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(va) & 4095));
        EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), va);
        const ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(va, kBytes - 10);
        const PPFN_NUMBER frames = MmGetMdlPfnArray(mdl);
        const ULONG first = static_cast<ULONG>(MmGetPhysicalAddress(va).QuadPart);
        EXPECT_EQ(frames[0], first / 4096);
        for (ULONG i = 1; i < pages; ++i) {
            EXPECT_NE(frames[i], 0u);
            EXPECT_NE(frames[i], frames[i - 1] + 1) << "pages that follow in the pool never follow in memory";
        }
        // The device sees the buffer's bytes through a frame, within its page only.
        va[0] = 0x5A;
        EXPECT_EQ(platform::pci::ContiguousHost(m, first, 1), va);
        EXPECT_EQ(platform::pci::ContiguousHost(m, first, 4096), nullptr);
        // Memory that is no pool allocation has no physical address.
        UCHAR local = 0;
        EXPECT_EQ(MmGetPhysicalAddress(&local).QuadPart, 0);
        // On an IOP a chain links by host pointer.
        PMDL second = IoAllocateMdl(buffer, 10, FALSE, FALSE, nullptr);
        ASSERT_NE(second, nullptr);
        mdl->Next = second;
        ULONG_PTR stored = 0;
        std::memcpy(&stored, mdl, sizeof stored);
        EXPECT_EQ(stored, reinterpret_cast<ULONG_PTR>(second));
        EXPECT_EQ(static_cast<PMDL>(mdl->Next), second);
        IoFreeMdl(second);
        IoFreeMdl(mdl);
        ExFreePool(buffer);
        EXPECT_EQ(platform::pci::ContiguousHost(m, first, 1), nullptr) << "freed: out of the device's reach";
        done = true;
    });
    RunFor(sim::kNsPerMs);
    EXPECT_TRUE(done);
}

}  // namespace
