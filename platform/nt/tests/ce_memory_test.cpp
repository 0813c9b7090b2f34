// A CE's kernel memory lies in its own physical memory: pool and contiguous memory at physical
// addresses that repeat on every CE and every run, guest addresses in the kernel's map of physical
// memory, mappings of RAM, device ranges and holes, and a bug check for a pointer from elsewhere.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "platform/hal/pci.h"
#include "platform/nt/mm.h"
#include "platform/nt/pool.h"
#include "tests/support/world_fixture.h"

namespace {

constexpr ULONG kTag = PoolTag("CeMm");

class CeMemory : public vlxtest::WorldFixture {
protected:
    sim::Machine& BootCe(const std::string& name, ULONGLONG bytes = sim::PhysicalMemory::kDefaultBytes) {
        sim::Machine& m = AddMachine(name);
        EXPECT_TRUE(m.InstallPhysicalMemory().SetNextSize(bytes));
        m.PowerOn();
        RunFor(sim::kNsPerMs);  // as the fixture's Boot: a machine without drivers has booted within it
        return m;
    }
    // Runs `body` on a thread of `m` and waits until it has returned. The flag is shared with
    // the thread, which may still be under way when a failed wait returns.
    void On(sim::Machine& m, const std::function<void()>& body) {
        auto done = std::make_shared<bool>(false);
        Spawn(m, 8, [body, done] {
            body();
            *done = true;
        });
        ASSERT_TRUE(RunUntil([done] { return *done; }));
    }
};

PHYSICAL_ADDRESS Highest(ULONGLONG a) {
    PHYSICAL_ADDRESS p;
    p.QuadPart = static_cast<LONGLONG>(a);
    return p;
}

// One request of an allocation sequence, and what it gave: the block's guest and physical
// address (0: null).
struct Step {
    enum Kind { NonPaged, Paged, Contiguous, FreePool, FreeContiguous, FailPool, FailContiguous } kind;
    ULONG bytes = 0;
    ULONGLONG highest = 0xFFFFFFFF;
    int of = -1;           // the step whose block a free gives back
    bool expectNull = false;
};

const Step kSequence[] = {
    {Step::NonPaged, 100},
    {Step::Paged, 5000},                              // a page or more: page aligned
    {Step::Contiguous, 8192},
    {Step::Contiguous, 3 * 4096 + 1, 0x00FFFFFF},     // below 16 MB
    {Step::NonPaged, 40},
    {Step::FreePool, 0, 0, 0},
    {Step::FreeContiguous, 0, 0, 2},
    {Step::Contiguous, 4096},                         // the freed run's place, at the top again
    {Step::Contiguous, 64u << 20, 0xFFFFFFFF, -1, true},    // more than the CE has
    {Step::Contiguous, 4096, 0x000FFFFF, -1, true},   // below 1 MB lies no kernel memory
    {Step::FailContiguous},
    {Step::Contiguous, 4096, 0xFFFFFFFF, -1, true},   // the injected failure
    {Step::FailPool},
    {Step::NonPaged, 16, 0, -1, true},
    {Step::NonPaged, 16},
};

struct Outcome {
    std::vector<std::array<ULONG, 2>> addresses;  // guest, physical per step
    std::uint64_t hash = 0;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome RunSequence(sim::Machine& m) {
    Outcome out;
    std::vector<PVOID> blocks;
    for (const Step& s : kSequence) {
        PVOID p = nullptr;
        switch (s.kind) {
            case Step::NonPaged: p = ExAllocatePoolWithTag(NonPagedPool, s.bytes, kTag); break;
            case Step::Paged: p = ExAllocatePoolWithTag(PagedPool, s.bytes, kTag); break;
            case Step::Contiguous: p = MmAllocateContiguousMemory(s.bytes, Highest(s.highest)); break;
            case Step::FreePool: ExFreePool(blocks[static_cast<std::size_t>(s.of)]); break;
            case Step::FreeContiguous: MmFreeContiguousMemory(blocks[static_cast<std::size_t>(s.of)]); break;
            case Step::FailPool: m.pool().FailNext(1); break;
            case Step::FailContiguous: platform::pci::FailNext(m, platform::pci::Resource::ContiguousMemory); break;
        }
        blocks.push_back(p);
        const bool allocation = s.kind == Step::NonPaged || s.kind == Step::Paged || s.kind == Step::Contiguous;
        if (allocation) {
            EXPECT_EQ(p == nullptr, s.expectNull) << "step " << blocks.size() - 1;
        }
        if (p == nullptr) {
            out.addresses.push_back({0, 0});
            continue;
        }
        const ULONG physical = MmCePhysicalAddress(p);
        EXPECT_EQ(MmCeGuestAddress(p), 0x80000000u + physical);
        EXPECT_EQ(static_cast<ULONG>(MmGetPhysicalAddress(p).QuadPart), physical);
        EXPECT_EQ(MmCeHostFromGuest(0x80000000u + physical), p);
        EXPECT_GE(physical, 0x100000u) << "kernel memory lies above 1 MB";
        if (s.kind == Step::Contiguous) {
            EXPECT_EQ(physical % 4096, 0u);
            EXPECT_LE(physical + s.bytes - 1, s.highest);
            const auto* bytes = static_cast<const UCHAR*>(p);
            for (ULONG i = 0; i < s.bytes; i += 997) EXPECT_EQ(bytes[i], 0) << "contiguous memory comes zero";
        }
        if (s.bytes >= 4096) {
            EXPECT_EQ(physical % 4096, 0u) << "large pool is page aligned";
        }
        std::memset(p, static_cast<int>(blocks.size()), s.bytes);
        out.addresses.push_back({MmCeGuestAddress(p), physical});
    }
    return out;
}

TEST_F(CeMemory, AllocationsGiveTheSameAddressesOnEveryCeAndInEveryRun) {
    Outcome first[2];
    for (int run = 0; run < 2; ++run) {
        if (run == 1) Reseed(7);
        sim::Machine* ces[2] = {&BootCe("CE1"), &BootCe("CE2")};
        Outcome outcome[2];
        for (int c = 0; c < 2; ++c) {
            ASSERT_NO_FATAL_FAILURE(On(*ces[c], [&] { outcome[c] = RunSequence(*ces[c]); }));
            outcome[c].hash = ces[c]->physicalMemory()->Hash();
            EXPECT_FALSE(ces[c]->LastBugCheck().has_value());
        }
        EXPECT_EQ(outcome[0], outcome[1]) << "two CEs of one world";
        if (run == 0) {
            first[0] = outcome[0];
            first[1] = outcome[1];
        } else {
            EXPECT_EQ(outcome[0], first[0]) << "a second run";
        }
    }
}

// An IOP keeps its own physical addresses: pool pages apart, contiguous memory from 1 GB.
TEST_F(CeMemory, AnIopKeepsItsOwnPhysicalAddresses) {
    sim::Machine& iop = Boot("IOP1");
    ASSERT_NO_FATAL_FAILURE(On(iop, [&] {
        PVOID p = MmAllocateContiguousMemory(4096, Highest(0xFFFFFFFF));
        ASSERT_NE(p, nullptr);
        EXPECT_GE(MmGetPhysicalAddress(p).QuadPart, 0x40000000);
        MmFreeContiguousMemory(p);
    }));
    EXPECT_EQ(iop.physicalMemory(), nullptr);
}

// Pool of two pages on a CE: its MDL's frames are physically adjacent, as the pages are.
TEST_F(CeMemory, AnMdlOfACePoolBufferHoldsAdjacentFrames) {
    sim::Machine& ce = BootCe("CE1");
    ASSERT_NO_FATAL_FAILURE(On(ce, [&] {
        auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 8192, kTag));
        ASSERT_NE(buffer, nullptr);
        PMDL mdl = IoAllocateMdl(buffer, 8192, FALSE, FALSE, nullptr);
        ASSERT_NE(mdl, nullptr);
        EXPECT_TRUE(ce.physicalMemory()->Holds(mdl)) << "the MDL lies in the CE's memory";
        MmBuildMdlForNonPagedPool(mdl);
        // Its buffer addresses are guest addresses; the accessors give the host's.
        EXPECT_EQ(reinterpret_cast<ULONG_PTR>(mdl->StartVa), MmCeGuestAddress(buffer));
        EXPECT_EQ(reinterpret_cast<ULONG_PTR>(mdl->MappedSystemVa), MmCeGuestAddress(buffer));
        EXPECT_EQ(MmGetMdlVirtualAddress(mdl), buffer);
        EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer);
        const PPFN_NUMBER frames = MmGetMdlPfnArray(mdl);
        EXPECT_EQ(frames[0], MmCePhysicalAddress(buffer) / 4096);
        EXPECT_EQ(frames[1], frames[0] + 1);
        // A chain links by guest address too, and a walk along Next reaches the host's MDLs.
        PMDL second = IoAllocateMdl(buffer + 100, 50, FALSE, FALSE, nullptr);
        ASSERT_NE(second, nullptr);
        mdl->Next = second;
        ULONG_PTR stored = 0;
        std::memcpy(&stored, mdl, sizeof stored);
        EXPECT_EQ(stored, MmCeGuestAddress(second));
        ULONG total = 0, count = 0;
        for (PMDL m = mdl; m != nullptr; m = m->Next, ++count) total += MmGetMdlByteCount(m);
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(total, 8192u + 50u);
        EXPECT_EQ(static_cast<PMDL>(mdl->Next), second);
        EXPECT_EQ(MmGetMdlVirtualAddress(mdl->Next), buffer + 100);
        mdl->Next = nullptr;
        std::memcpy(&stored, mdl, sizeof stored);
        EXPECT_EQ(stored, 0u);
        IoFreeMdl(second);
        IoFreeMdl(mdl);
        ExFreePool(buffer);
    }));
}

// MmMapIoSpace on a CE: RAM gives its bytes, a device's range reaches its model through the
// register calls, a hole gives null; an unbacked read gives all ones and is counted.
TEST_F(CeMemory, MappingsReachRamDevicesAndNothingElse) {
    sim::Machine& ce = BootCe("CE1");
    sim::PhysicalMemory& memory = *ce.physicalMemory();
    std::array<ULONG, 4> registers{0x11, 0x22, 0x33, 0x44};
    sim::PhysicalMemory::Device device;
    device.name = "test device";
    device.base = 0xD0000000;
    device.length = 16;
    device.read = [&](ULONG offset, std::span<std::uint8_t> out) {
        std::memcpy(out.data(), reinterpret_cast<const std::uint8_t*>(registers.data()) + offset, out.size());
    };
    device.write = [&](ULONG offset, std::span<const std::uint8_t> in) {
        std::memcpy(reinterpret_cast<std::uint8_t*>(registers.data()) + offset, in.data(), in.size());
    };
    ASSERT_TRUE(memory.Claim(device));
    EXPECT_FALSE(memory.Claim(device)) << "a range is claimed once";
    ASSERT_NO_FATAL_FAILURE(On(ce, [&] {
        auto* regs = static_cast<volatile ULONG*>(MmMapIoSpace(Highest(0xD0000000), 16, MmNonCached));
        ASSERT_NE(regs, nullptr);
        EXPECT_EQ(READ_REGISTER_ULONG(regs + 2), 0x33u);
        WRITE_REGISTER_ULONG(regs + 1, 0xCAFEF00D);
        EXPECT_EQ(registers[1], 0xCAFEF00Du);
        MmUnmapIoSpace(const_cast<ULONG*>(regs), 16);
        EXPECT_EQ(MmMapIoSpace(Highest(0xD0000008), 16, MmNonCached), nullptr) << "past the device's range";

        memory.Write32(0x200000, 0x12345678);
        auto* ram = static_cast<PULONG>(MmMapIoSpace(Highest(0x200000), 4096, MmCached));
        ASSERT_NE(ram, nullptr);
        EXPECT_EQ(*ram, 0x12345678u);
        EXPECT_EQ(MmCeGuestAddress(ram), 0x80200000u);
        EXPECT_EQ(MmMapIoSpace(Highest(memory.Size() - 4096), 8192, MmCached), nullptr) << "past RAM's end";
        EXPECT_EQ(MmMapIoSpace(Highest(0xC0000000), 4096, MmNonCached), nullptr) << "a hole";
    }));
    const std::uint64_t before = memory.UnbackedReads();
    EXPECT_EQ(memory.Read32(0xC0000000), 0xFFFFFFFFu);
    EXPECT_EQ(memory.Read32(memory.Size() - 2), 0xFFFFFFFFu) << "a word across RAM's end is not RAM";
    EXPECT_EQ(memory.UnbackedReads(), before + 2);
    memory.Write32(0xC0000000, 1);
    EXPECT_EQ(memory.UnbackedWrites(), 1u);
}

// A pointer that is not in the CE's memory has no guest address: the CE bug checks.
TEST_F(CeMemory, AForeignPointerBugChecksTheCe) {
    sim::Machine& ce = BootCe("CE1");
    Spawn(ce, 8, [] {
        ULONG local = 0;
        (void)MmCeGuestAddress(&local);
    });
    ASSERT_TRUE(RunUntilStopped(ce));
    ASSERT_TRUE(ce.LastBugCheck().has_value());
    EXPECT_EQ(ce.LastBugCheck()->code, PAGE_FAULT_IN_NONPAGED_AREA);
    EXPECT_EQ(ce.LastBugCheck()->parameters[3], 1u);
}

// Power-on clears the memory, and a size set takes effect at the next one.
TEST_F(CeMemory, PowerOnClearsTheMemoryAndTakesTheNextSize) {
    sim::Machine& ce = BootCe("CE1");
    sim::PhysicalMemory& memory = *ce.physicalMemory();
    const std::uint64_t empty = memory.Hash();
    memory.Write32(0x90000, 0xA5A5A5A5);
    EXPECT_NE(memory.Hash(), empty);
    EXPECT_FALSE(memory.SetNextSize(6u << 20));
    EXPECT_TRUE(memory.SetNextSize(16u << 20));
    EXPECT_EQ(memory.Size(), 32u << 20) << "until the next power-on";
    ce.PowerOff();
    ASSERT_TRUE(RunUntil([&] { return ce.state() == sim::MachineState::Off; }));
    ce.PowerOn();
    ASSERT_TRUE(RunUntil([&] { return ce.IsRunning(); }));
    EXPECT_EQ(memory.Size(), 16u << 20);
    EXPECT_EQ(memory.Read32(0x90000), 0u);
}

// Lists whose entries lie in a CE's memory link by 32-bit guest address, heads included; the
// list calls work on them as on host pointers, which an IOP's lists keep.
TEST_F(CeMemory, ListsInCeMemoryLinkByGuestAddress) {
    struct Item {
        LIST_ENTRY links;
        ULONG value;
    };
    auto exercise = [](bool ce) {
        auto* head = static_cast<PLIST_ENTRY>(ExAllocatePoolWithTag(NonPagedPool, sizeof(LIST_ENTRY), kTag));
        auto* items = static_cast<Item*>(ExAllocatePoolWithTag(NonPagedPool, 4 * sizeof(Item), kTag));
        ASSERT_NE(head, nullptr);
        ASSERT_NE(items, nullptr);
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        InitializeListHead(head);
        EXPECT_TRUE(IsListEmpty(head));
        for (ULONG i = 0; i < 4; ++i) items[i].value = i;
        InsertTailList(head, &items[1].links);
        InsertHeadList(head, &items[0].links);
        EXPECT_EQ(ExInterlockedInsertTailList(head, &items[2].links, &lock), &items[1].links);
        EXPECT_EQ(ExInterlockedInsertHeadList(head, &items[3].links, &lock), &items[0].links);
        // 3 0 1 2, read through the links; every stored link is a guest address on a CE.
        std::vector<ULONG> order;
        for (PLIST_ENTRY e = ListFlink(head); e != head; e = ListFlink(e)) {
            order.push_back(CONTAINING_RECORD(e, Item, links)->value);
            const auto raw = reinterpret_cast<ULONG_PTR>(e->Flink);
            EXPECT_EQ(ce, raw >= 0x80000000u && raw <= 0xFFFFFFFFu) << std::hex << raw;
        }
        EXPECT_EQ(order, (std::vector<ULONG>{3, 0, 1, 2}));
        if (ce) {
            EXPECT_EQ(reinterpret_cast<ULONG_PTR>(head->Flink), MmCeGuestAddress(&items[3].links));
        }
        EXPECT_FALSE(RemoveEntryList(&items[0].links));
        EXPECT_EQ(ExInterlockedRemoveHeadList(head, &lock), &items[3].links);
        EXPECT_EQ(RemoveHeadList(head), &items[1].links);
        EXPECT_EQ(RemoveTailList(head), &items[2].links);
        EXPECT_TRUE(IsListEmpty(head));
        EXPECT_EQ(ExInterlockedRemoveHeadList(head, &lock), nullptr);
        ExFreePool(items);
        ExFreePool(head);
    };
    sim::Machine& ce = BootCe("CE1");
    ASSERT_NO_FATAL_FAILURE(On(ce, [&] { exercise(true); }));
    sim::Machine& iop = Boot("IOP1");
    ASSERT_NO_FATAL_FAILURE(On(iop, [&] { exercise(false); }));
}

}  // namespace
