// A CE memory's hash is incremental: only the pages written since the last hash are hashed
// again, whatever wrote them, and the result is the hash of the whole memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "platform/cpu/ce_processor.h"
#include "platform/nt/mm.h"
#include "platform/nt/pool.h"
#include "sim/core/physical_memory.h"
#include "tests/support/world_fixture.h"

namespace {

constexpr ULONG kPage = sim::PhysicalMemory::kPageBytes;

// A random sequence of writes by every kind of writer, pages cleared and pages written back to
// zeros among them: after each round the incremental hash equals one computed afresh.
TEST(MemoryHash, IncrementalEqualsFullOverRandomWrites) {
    sim::PhysicalMemory memory(8u << 20);
    const ULONG pages = static_cast<ULONG>(memory.Size() / kPage);
    std::mt19937 random(55);
    auto pick = [&](ULONG bound) { return static_cast<ULONG>(random() % bound); };
    EXPECT_EQ(memory.Hash(), memory.FullHash());
    for (int round = 0; round < 300; ++round) {
        const int writes = static_cast<int>(pick(8));
        for (int w = 0; w < writes; ++w) {
            // Most writes fall in a few hundred pages, so that pages are written again.
            const ULONGLONG at = ULONGLONG{pick(400) * 37 % pages} * kPage + pick(kPage);
            const ULONG value = pick(4) == 0 ? 0 : static_cast<ULONG>(random());
            switch (pick(6)) {
                case 0: memory.Write32(at & ~3ull, value); break;
                case 1: {  // a range across a page boundary
                    std::uint8_t bytes[64];
                    std::memset(bytes, static_cast<int>(value), sizeof bytes);
                    memory.Write(std::min<ULONGLONG>(at, memory.Size() - sizeof bytes), bytes);
                    break;
                }
                case 2: std::memcpy(memory.RamBytes(at & ~3ull, 4), &value, 4); break;  // a host pointer
                case 3: memory.PageView(at)[at % kPage] = static_cast<std::uint8_t>(value); break;
                case 4: memory.Clear(at, pick(3 * kPage)); break;
                default:  // a whole page written back to zeros
                    std::memset(memory.PageView(at), 0, kPage);
                    break;
            }
        }
        ASSERT_EQ(memory.Hash(), memory.FullHash()) << "round " << round;
        ASSERT_EQ(memory.WrittenPages(), 0u);
    }
    // A single bit changes it; the bit back gives the first value again.
    const std::uint64_t before = memory.Hash();
    memory.RamBytes(0x123456, 1)[0] ^= 0x04;
    EXPECT_NE(memory.Hash(), before);
    memory.RamBytes(0x123456, 1)[0] ^= 0x04;
    EXPECT_EQ(memory.Hash(), before);
    // Power-on clears all and starts the record afresh.
    memory.PowerOn();
    EXPECT_EQ(memory.Hash(), sim::PhysicalMemory(8u << 20).FullHash());
}

// Every path that writes a CE's memory marks the page it wrote, and no other.
class MemoryHashPaths : public vlxtest::WorldFixture {};

TEST_F(MemoryHashPaths, EveryWritePathMarksItsPage) {
    sim::Machine& ce = AddMachine("CE1");
    ce.InstallPhysicalMemory();
    ce.PowerOn();
    RunFor(sim::kNsPerMs);  // a machine without drivers has booted within it, as the fixture's Boot
    sim::PhysicalMemory& memory = *ce.physicalMemory();
    cpu::MachineMemory processor(memory);
    // A file to read from, as a CE driver's read of a file into its buffer does.
    char path[] = "/tmp/vlx-memory-hash-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text(100, 'x');
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));

    struct Path {
        const char* name;
        std::function<void(ULONG physical)> write;
    };
    const Path paths[] = {
        {"the access path", [&](ULONG physical) { memory.Write32(physical, 0x11111111); }},
        {"a host pointer to RAM (the card's DMA)", [&](ULONG physical) { memory.RamBytes(physical, 4)[1] = 0x22; }},
        {"a page view", [&](ULONG physical) { memory.PageView(physical)[physical % kPage] = 0x33; }},
        {"the processor's page view", [&](ULONG physical) { processor.Page(physical / kPage)[physical % kPage] = 0x44; }},
        {"the processor's bus write", [&](ULONG physical) { processor.Write(physical, 2, 0x5555); }},
        {"a kernel mapping", [&](ULONG physical) { *static_cast<PULONG>(MmCeHostFromPhysical(physical, 4)) = 0x66; }},
        {"a clear", [&](ULONG physical) { memory.Clear(physical, 8); }},
        {"a host read from a file", [&](ULONG physical) {
             void* at = memory.RamBytes(physical, 100);
             sim::PhysicalMemory::BeforeHostWrite(at, 100);
             ASSERT_EQ(pread(fd, at, 100, 0), 100);
         }},
    };
    ULONG physical = 0x200000 + 12;
    for (const Path& p : paths) {
        SCOPED_TRACE(p.name);
        memory.Write32(physical, 0xFFFFFFFF);  // so that a clear changes it
        const std::uint64_t before = memory.Hash();
        ASSERT_EQ(memory.WrittenPages(), 0u);
        bool done = false;
        Spawn(ce, 8, [&] {
            p.write(physical);
            done = true;
        });
        ASSERT_TRUE(RunUntil([&] { return done; }));
        EXPECT_EQ(memory.WrittenPages(), 1u);
        const std::uint64_t after = memory.Hash();
        EXPECT_NE(after, before);
        EXPECT_EQ(after, memory.FullHash());
        physical += 3 * kPage;
    }
    // Pool that a driver writes through its own pointer.
    bool done = false;
    PUCHAR block = nullptr;
    Spawn(ce, 8, [&] {
        block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 64, PoolTag("Hash")));
        done = true;
    });
    ASSERT_TRUE(RunUntil([&] { return done; }));
    ASSERT_NE(block, nullptr);
    const std::uint64_t before = memory.Hash();
    block[10] = 0x77;
    EXPECT_EQ(memory.WrittenPages(), 1u);
    EXPECT_NE(memory.Hash(), before);
    EXPECT_EQ(memory.Hash(), memory.FullHash());
    close(fd);
    std::remove(path);
}

}  // namespace
