// IOPX packet descriptors and data buffers on simulated IOPs: size classes, the keep-or-trim
// bounds, steady traffic without new pool blocks, and who owns and frees what.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "include/status.h"
#include "src/mon/iopx/iopx.h"
#include "src/mon/tests/mon_fixture.h"

namespace {

using montest::kMonitorKey;
using montest::MonFixture;

constexpr const char* kIopxKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Brenmoor\\Iopx";
// The pool counters and the failure predicates below both select by this tag. Read as a
// little-endian number, its lowest byte 0x4D is the first letter.
constexpr ULONG kMonTag = 0x5F6E6F4D;  // "Mon_"

// MonBlocks and MonAllocations read the current simulated machine, so the tests call them inside
// an OnIop body. Taking differences between two readings keeps the monitor's own start-up blocks
// out of the checks.
class IopxPool : public MonFixture {
protected:
    // An IOP with an Iopx key, so that the queue sizes take their defaults unless `edit` sets them.
    sim::Machine& BootIopx(const std::string& name, const std::function<void(platform::Registry&)>& edit = nullptr) {
        // `edit` runs last, so a test can also overwrite the descriptor queue size of 64 set here.
        // That size leaves room to cache the few dozen descriptors a test has in flight.
        return BootIop(name, 17, [&](platform::Registry& reg) {
            reg.SetDword(kIopxKey, "MinimumPDQueueSize", 64);
            if (edit) edit(reg);
        });
    }
    static std::uint64_t MonBlocks() { return sim::CurrentMachine()->pool().StatsFor(kMonTag).outstanding; }
    static std::uint64_t MonAllocations() { return sim::CurrentMachine()->pool().StatsFor(kMonTag).allocations; }
};

// Each request is checked twice: on allocation by the length it was rounded up to, and on release
// by where the block went. A block of a size class moves to that class's free list and stays
// outstanding in the pool, while an oversized one leaves the pool's count.
TEST_F(IopxPool, BuffersComeFromTheSmallestClassThatHoldsThem) {
    struct Case {
        ULONG requested;
        ULONG length;
        int cls;  // -1: an exact-size block that goes back to the system pool
    };
    // Class n holds 256 << n bytes, so 4096 is class 4 and 65536 is class 8, the largest. The
    // pairs 256/257 and 65536/65537 sit on both sides of a boundary: one byte more moves the
    // request to the next class, or out of the classes altogether.
    const Case cases[] = {{1, 256, 0},       {100, 256, 0},     {256, 256, 0},          {257, 512, 1},
                          {4000, 4096, 4},   {65536, 65536, 8}, {65537, 65537, -1}};
    sim::Machine& iop = BootIopx("IOP1");
    OnIop(iop, [&] {
        IopxState& s = Iopx();
        for (const Case& c : cases) {
            IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(c.requested, 0);
            ASSERT_NE(p, nullptr) << c.requested;
            EXPECT_EQ(p->owner, IOPX_OWNER_POOL);
            EXPECT_EQ(p->data1.kind, BUFFER_KIND_POOL);
            EXPECT_EQ(p->data1.addressingType, BUFFER_ADDRESS_SYSTEM_VIRTUAL);
            EXPECT_EQ(p->data1.lengthBytes, c.length) << c.requested;
            EXPECT_EQ(p->data2.kind, BUFFER_KIND_NONE);
            // Both counts are taken while the buffer is still held, so the differences below come
            // from the release alone.
            const std::uint64_t blocks = MonBlocks();
            const ULONG cachedBefore = c.cls >= 0 ? s.buffers[c.cls].freeCount : 0;
            EXPECT_EQ(VlxIopx_DeallocatePacketResources(p), STATUS_SUCCESS);
            if (c.cls >= 0) {
                EXPECT_EQ(s.buffers[c.cls].freeCount, cachedBefore + 1) << c.requested;
                EXPECT_EQ(MonBlocks(), blocks) << c.requested;
            } else {
                // The count drops by one and not two: the buffer's block is freed, but the
                // descriptor released with it stays on its own free list.
                EXPECT_EQ(MonBlocks(), blocks - 1) << c.requested;
            }
        }
        // A reused descriptor is zeroed again, whatever its last holder left in it.
        IopPacketDescriptor* p = VlxIopx_AllocatePacketResources(0, 0);
        // Two zero lengths attach no buffer, so what follows concerns the descriptor alone.
        ASSERT_NE(p, nullptr);
        p->holderWords[3] = 7;
        p->holderArea[30] = 7;
        p->header.kind = 7;
        p->transaction.status = 7;
        p->completion = [](IopPacketDescriptor*) {};
        VlxIopx_DeallocatePacketResources(p);
        IopPacketDescriptor* again = VlxIopx_AllocatePacketResources(0, 0);
        // The same address must come back, or the comparison below would look at a block that was
        // never dirtied and would prove nothing about the zeroing.
        EXPECT_EQ(again, p);
        // The owner is the one field expected to be set. The comparison covers the whole
        // structure, so the stale holder words, header, transaction status and completion routine
        // must be gone, and both buffers must be absent.
        IopPacketDescriptor zero{};
        zero.owner = IOPX_OWNER_POOL;
        EXPECT_EQ(std::memcmp(again, &zero, sizeof zero), 0);
        VlxIopx_DeallocatePacketResources(again);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// One round brings the free lists up to the peak demand of this pattern. The 50 identical rounds
// after it must then be served from those lists without a single new pool allocation.
TEST_F(IopxPool, SteadyTrafficTakesNoNewPoolBlocks) {
    sim::Machine& iop = BootIopx("IOP1");
    OnIop(iop, [&] {
        // An ASSERT that fails in this lambda returns from the lambda only, so the test itself
        // goes on with the next round.
        auto round = [] {
            std::vector<IopPacketDescriptor*> inFlight;
            for (ULONG i = 0; i < 40; ++i) {
                // Lengths run from 100 to 100 + 37 * 39 = 1543 and so touch the classes of 256,
                // 512, 1024 and 2048 bytes. Every third descriptor also takes a second buffer of
                // the 4096-byte class; the others pass 0 and get none.
                inFlight.push_back(VlxIopx_AllocatePacketResources(100 + 37 * i, (i % 3) == 0 ? 4000 : 0));
                ASSERT_NE(inFlight.back(), nullptr);
                // Requests and responses overlap: every fourth is answered at once.
                if (i % 4 == 3) {
                    ASSERT_EQ(VlxIopx_DeallocatePacketResources(inFlight.back()), STATUS_SUCCESS);
                    inFlight.pop_back();
                }
            }
            // Ten of the 40 were released on the way, so 30 are left here. At most 31 descriptors
            // are out at once, which is below the queue minimum of 64, so a round does not make
            // the descriptor list trim.
            for (IopPacketDescriptor* p : inFlight) ASSERT_EQ(VlxIopx_DeallocatePacketResources(p), STATUS_SUCCESS);
        };
        round();
        const std::uint64_t allocations = MonAllocations();
        const std::uint64_t blocks = MonBlocks();
        // Guards the comparison that follows: if the monitor allocated under another tag, both
        // readings would be 0 and would agree for nothing.
        EXPECT_GT(allocations, 0u);
        for (int i = 0; i < 50; ++i) round();
        // Both counters are needed. The outstanding count alone would also stay level if a round
        // freed blocks and took as many new ones.
        EXPECT_EQ(MonAllocations(), allocations);
        EXPECT_EQ(MonBlocks(), blocks);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// The trimming, and the counters the cache keeps for system management: its high-water marks and
// where each allocation came from.
TEST_F(IopxPool, FreeListsAreTrimmedToTheirBounds) {
    // The expected numbers fit one rule. A released buffer is kept while the list is shorter than
    // the minimum, or, as long as other buffers are still in use, shorter than minimum * factor;
    // otherwise its block goes back to the pool.
    struct Case {
        const char* name;
        ULONG minimum;  // 256-byte class
        ULONG factor;
        ULONG inUse;      // buffers taken, then all released
        ULONG kept;       // on the free list afterwards, also the most it held
        ULONG keptLater;  // after 150 single take-and-release cycles
        ULONG cyclesFromQueue;  // of those 150 takes
    };
    // With 16 and 8 the cap is 128, so 200 releases keep 128. With 40 in use the first 39 are
    // kept, but the last finds nothing in use and a list of 39, already past the minimum of 16,
    // and is freed. With 10 the list never reaches the minimum and all are kept.
    const Case cases[] = {
        {"defaults, many in use", 16, 8, 200, 128, 16, 150},
        {"fewer than the cap", 16, 8, 40, 39, 16, 150},  // the last release finds none in use
        {"below the minimum", 16, 8, 10, 10, 10, 150},
        {"small bounds", 4, 2, 20, 8, 4, 150},
        {"no bounds", 0, 0, 5, 0, 0, 0},
    };
    // Every case boots its own IOP, since the bounds are registry settings and the cache counters
    // must start from zero.
    int n = 0;
    for (const Case& c : cases) {
        sim::Machine& iop = BootIopx("IOP" + std::to_string(++n), [&](platform::Registry& reg) {
            reg.SetDword(kIopxKey, "MinimumDBQueueSize256", c.minimum);
            reg.SetDword(kIopxKey, "MaximumDBQueueSizeFactor256", c.factor);
        });
        OnIop(iop, [&] {
            IopxCache& cache = Iopx().buffers[0];
            ASSERT_EQ(cache.allocations, 0u) << c.name;
            const std::uint64_t blocksBefore = MonBlocks();
            std::vector<BufferDescriptor> taken(c.inUse);
            // 200 bytes round up to the 256-byte class, the one whose bounds were set above.
            // Nothing is released in this loop, so each take has to come from fresh pool memory.
            for (BufferDescriptor& b : taken) ASSERT_TRUE(Iopx_AllocateBuffer(200, &b));
            EXPECT_EQ(cache.inUseCount, c.inUse) << c.name;
            for (BufferDescriptor& b : taken) {
                Iopx_ReleaseBuffer(&b);
                EXPECT_EQ(b.kind, BUFFER_KIND_NONE);
                EXPECT_LE(cache.freeCount, c.minimum * c.factor);
            }
            EXPECT_EQ(cache.freeCount, c.kept) << c.name;
            EXPECT_EQ(cache.inUseCount, 0u) << c.name;
            // The blocks not kept have gone back to the pool, so the growth in outstanding blocks
            // equals the length of the free list.
            EXPECT_EQ(MonBlocks() - blocksBefore, c.kept) << c.name;
            // With nothing else in use the list shrinks back to the minimum and no further.
            for (int i = 0; i < 150; ++i) {
                // Each cycle takes one buffer off the list and releases it with none in use. While
                // the list is longer than the minimum that buffer is freed, so it shrinks by one
                // per cycle: from 128 to 16 takes 112 cycles, within the 150.
                BufferDescriptor b{};
                ASSERT_TRUE(Iopx_AllocateBuffer(1, &b));
                Iopx_ReleaseBuffer(&b);
            }
            EXPECT_EQ(cache.freeCount, c.keptLater) << c.name;
            EXPECT_EQ(cache.maximumInUseCount, c.inUse) << c.name;
            EXPECT_EQ(cache.maximumFreeCount, c.kept) << c.name;
            // In the first case this is 200 + 150 = 350 takes, 150 of them from the queue and 200
            // from free space. With both bounds 0 nothing is cached, so all 155 come from free
            // space.
            EXPECT_EQ(cache.allocations, c.inUse + 150) << c.name;
            EXPECT_EQ(cache.allocationsFromQueue, c.cyclesFromQueue) << c.name;
            EXPECT_EQ(cache.allocationsFromFreeSpace, c.inUse + 150 - c.cyclesFromQueue) << c.name;
        });
        EXPECT_FALSE(iop.LastBugCheck().has_value()) << c.name;
    }
}

TEST_F(IopxPool, CallerBuffersStayTheCallersAndReallocationRules) {
    sim::Machine& iop = BootIopx("IOP1");
    OnIop(iop, [&] {
        static UCHAR mine[64];
        // A pointer needs an addressing type of 1 or 2; a null pointer attaches nothing.
        EXPECT_EQ(VlxIopx_AllocatePacketDescriptor(64, 3, mine, 0, 0, nullptr), nullptr);
        // The second buffer is given length 10 and the type 9, which is not a valid one, but its
        // pointer is null. The type is therefore not checked and data2 stays absent.
        IopPacketDescriptor* p = VlxIopx_AllocatePacketDescriptor(64, BUFFER_ADDRESS_MDL, mine, 10, 9, nullptr);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->data1.kind, BUFFER_KIND_CALLER);
        EXPECT_EQ(p->data1.addressingType, BUFFER_ADDRESS_MDL);
        EXPECT_EQ(p->data1.lengthBytes, 64u);
        EXPECT_EQ(p->data2.kind, BUFFER_KIND_NONE);

        // The monitor never frees or replaces a caller's buffer: its owner detaches it first.
        const ULONG cached = Iopx().descriptors.freeCount;
        EXPECT_EQ(VlxIopx_DeallocatePacketResources(p), STATUS_VLX_INVALID_ARGUMENT);
        EXPECT_EQ(VlxIopx_ReallocateData1Buffer(p, 128, 0, nullptr), STATUS_VLX_INVALID_ARGUMENT);
        EXPECT_EQ(Iopx().descriptors.freeCount, cached);
        EXPECT_EQ(p->data1.buffer, mine);
        // Clearing the record is how the owner detaches its buffer. The descriptor then has no
        // data1 and can take a pool buffer in the first step below.
        p->data1 = BufferDescriptor{};

        struct Step {
            bool data2;
            ULONG length;
            ULONG type;
            PVOID pointer;
            NTSTATUS status;
            ULONG kind;  // of the buffer afterwards
            ULONG bufferLength;
        };
        // The steps build on one another on a single descriptor, so their order matters. A refused
        // step must leave the buffer of the step before: 65537 bytes are refused here, though a
        // new descriptor would get an exact-size block, and the 65536-byte buffer stays. The last
        // step, length 0 without a pointer, releases it.
        const Step steps[] = {
            {false, 300, 0, nullptr, STATUS_SUCCESS, BUFFER_KIND_POOL, 512},
            {false, 10, BUFFER_ADDRESS_SYSTEM_VIRTUAL, mine, STATUS_SUCCESS, BUFFER_KIND_CALLER, 10},
            {false, 20, 0, nullptr, STATUS_VLX_INVALID_ARGUMENT, BUFFER_KIND_CALLER, 10},
            {true, 65536, 0, nullptr, STATUS_SUCCESS, BUFFER_KIND_POOL, 65536},
            {true, 65537, 0, nullptr, STATUS_VLX_INVALID_ARGUMENT, BUFFER_KIND_POOL, 65536},
            {true, 0, BUFFER_ADDRESS_SYSTEM_VIRTUAL, mine, STATUS_VLX_INVALID_ARGUMENT, BUFFER_KIND_POOL, 65536},
            {true, 8, 5, mine, STATUS_VLX_INVALID_ARGUMENT, BUFFER_KIND_POOL, 65536},
            {true, 0, 0, nullptr, STATUS_SUCCESS, BUFFER_KIND_NONE, 0},
        };
        for (const Step& s : steps) {
            const NTSTATUS status = s.data2 ? VlxIopx_ReallocateData2Buffer(p, s.length, s.type, s.pointer)
                                            : VlxIopx_ReallocateData1Buffer(p, s.length, s.type, s.pointer);
            const BufferDescriptor& b = s.data2 ? p->data2 : p->data1;
            EXPECT_EQ(status, s.status) << s.data2 << " " << s.length;
            EXPECT_EQ(b.kind, s.kind) << s.data2 << " " << s.length;
            EXPECT_EQ(b.lengthBytes, s.bufferLength) << s.data2 << " " << s.length;
        }
        // The 512-byte buffer that the caller's buffer replaced went back to its class.
        EXPECT_EQ(Iopx().buffers[1].freeCount, 1u);
        // The 65536-byte buffer was given back by the last step, which asked for length 0.
        EXPECT_EQ(Iopx().buffers[8].freeCount, 1u);
        // The second step left the caller's array attached as data1, and deallocation would be
        // refused until it is detached.
        p->data1 = BufferDescriptor{};
        EXPECT_EQ(VlxIopx_DeallocatePacketResources(p), STATUS_SUCCESS);
    });
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// A transport that owns receive descriptors; its port's adapter context is the record itself.
struct ReceivingTransport {
    // Descriptors handed back to the transport, in the order of the calls.
    std::vector<IopPacketDescriptor*> released;
    NTSTATUS reallocateAnswer = STATUS_SUCCESS;
    int reallocations = 0;
};

NTSTATUS Send(PVOID, IopPacketDescriptor*) { return STATUS_SUCCESS; }
void Release(PVOID context, IopPacketDescriptor* p) { static_cast<ReceivingTransport*>(context)->released.push_back(p); }
// Serves for both buffers but gives up data1 only, since the test reallocates no other. Unless the
// answer leaves the buffer to the monitor, the descriptor is not touched.
NTSTATUS Reallocate(PVOID context, IopPacketDescriptor* p, ULONG, ULONG, PVOID) {
    auto* t = static_cast<ReceivingTransport*>(context);
    ++t->reallocations;
    // Giving the buffer up leaves it absent.
    if (t->reallocateAnswer == STATUS_VLX_IOPX_LEFT_TO_MONITOR) p->data1 = BufferDescriptor{};
    return t->reallocateAnswer;
}

TEST_F(IopxPool, TransportDescriptorsGoBackThroughTheirTransport) {
    sim::Machine& iop = BootIopx("IOP1");
    ReceivingTransport transport;
    static UCHAR receiveArea[512];
    OnIop(iop, [&] {
        TransportRegistration r{};
        r.transportKind = TRANSPORT_KIND_ETHERNET;
        r.version.componentId = 259;
        r.version.elementId = 17;
        r.send = Send;
        r.release = Release;
        // A transport with a release routine must supply both reallocate routines as well, or its
        // registration is refused.
        r.reallocateData1 = Reallocate;
        r.reallocateData2 = Reallocate;
        r.ports[0].portKind = TRANSPORT_KIND_ETHERNET;
        r.ports[0].adapterContext = &transport;
        r.ports[0].portRole = PORT_ROLE_IOPS;
        // The node must be one without a route: IOP 17 itself is already reached through the
        // monitor's loopback transport.
        r.ports[0].nodes[0] = 18;
        ASSERT_EQ(VlxIopx_RegisterTransportDriver(&r), STATUS_SUCCESS);

        // This descriptor lives on the test's stack, so it must never reach the monitor's free
        // list, from where it would be handed out after the test has ended.
        IopPacketDescriptor received{};
        received.owner = IOPX_OWNER_TRANSPORT;
        // The monitor finds the owning port by comparing this value with the adapter contexts of
        // the registered ports.
        received.transportPortContext = &transport;
        received.data1 = BufferDescriptor{BUFFER_KIND_TRANSPORT, BUFFER_ADDRESS_SYSTEM_VIRTUAL, receiveArea, 100, 0};

        // The transport's answer is the answer, unless it leaves the buffer to the monitor.
        transport.reallocateAnswer = STATUS_SUCCESS;
        EXPECT_EQ(VlxIopx_ReallocateData1Buffer(&received, 200, 0, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(received.data1.kind, BUFFER_KIND_TRANSPORT);
        transport.reallocateAnswer = STATUS_VLX_NO_MEMORY;
        EXPECT_EQ(VlxIopx_ReallocateData1Buffer(&received, 200, 0, nullptr), STATUS_VLX_NO_MEMORY);
        transport.reallocateAnswer = STATUS_VLX_IOPX_LEFT_TO_MONITOR;
        // The transport has cleared data1 by now, so the monitor supplies a buffer of its own: 600
        // bytes round up to 1024.
        EXPECT_EQ(VlxIopx_ReallocateData1Buffer(&received, 600, 0, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(received.data1.kind, BUFFER_KIND_POOL);
        EXPECT_EQ(received.data1.lengthBytes, 1024u);
        EXPECT_EQ(transport.reallocations, 3);
        // A pool buffer on it is the monitor's again: resized without asking the transport.
        EXPECT_EQ(VlxIopx_ReallocateData1Buffer(&received, 100, 0, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(transport.reallocations, 3);

        const ULONG cachedDescriptors = Iopx().descriptors.freeCount;
        const ULONG cached256 = Iopx().buffers[0].freeCount;
        EXPECT_EQ(VlxIopx_DeallocatePacketResources(&received), STATUS_SUCCESS);
        EXPECT_EQ(transport.released, std::vector<IopPacketDescriptor*>{&received});
        // The two parts go separate ways: the descriptor back to its transport, the 256-byte pool
        // buffer to the monitor's free list.
        EXPECT_EQ(Iopx().descriptors.freeCount, cachedDescriptors);
        EXPECT_EQ(Iopx().buffers[0].freeCount, cached256 + 1);

        // A descriptor naming no port: its reallocation is refused, its release is fatal.
        ReceivingTransport stranger;
        received = IopPacketDescriptor{};
        received.owner = IOPX_OWNER_TRANSPORT;
        received.transportPortContext = &stranger;
        EXPECT_EQ(VlxIopx_ReallocateData1Buffer(&received, 10, 0, nullptr), STATUS_VLX_INVALID_ARGUMENT);
        // Stops the simulated machine, so it has to be the last call in this body.
        VlxIopx_DeallocatePacketResources(&received);
    });
    ASSERT_TRUE(iop.LastBugCheck().has_value());
    EXPECT_EQ(montest::StopCauseOf(iop).code, static_cast<ULONG>(STATUS_VLX_IOPX_INTERNAL_ERROR));
}

TEST_F(IopxPool, AFailedAllocationGivesBackWhatItTook) {
    // No reserve pools, so that a refused allocation is refused.
    auto noReserve = [](platform::Registry& reg) {
        for (const char* v : {"BufferLimitTiny", "BufferLimitSmall", "BufferLimitMedium", "BufferLimitLarge"}) {
            reg.SetDword(kMonitorKey, v, 0);
        }
    };
    sim::Machine& iop = BootIopx("IOP1", noReserve);
    OnIop(iop, [&] {
        sim::Machine& m = *sim::CurrentMachine();
        const std::uint64_t blocks = MonBlocks();
        // Only a request for exactly 70000 bytes fails. That is beyond the largest class and so
        // asks for its own size, while the descriptor and the 100-byte buffer before it are
        // obtained normally.
        m.pool().SetFailurePredicate([](ULONG tag, std::size_t size) { return tag == kMonTag && size == 70000; });
        EXPECT_EQ(VlxIopx_AllocatePacketResources(100, 70000), nullptr);
        EXPECT_EQ(Iopx().descriptors.inUseCount, 0u);
        EXPECT_EQ(Iopx().buffers[0].inUseCount, 0u);
        // Whatever the failed call added to the pool must now sit on one of the two free lists. A
        // lost descriptor or buffer would make the right side larger.
        EXPECT_EQ(Iopx().descriptors.freeCount + Iopx().buffers[0].freeCount, MonBlocks() - blocks);

        // No room for the whole class: an exact-size block, which is not kept.
        m.pool().SetFailurePredicate([](ULONG tag, std::size_t size) { return tag == kMonTag && size == 512; });
        BufferDescriptor b{};
        // 300 bytes belong to the 512-byte class, whose block size the predicate refuses, so the
        // allocator falls back to a block of just the requested 300 bytes.
        ASSERT_TRUE(Iopx_AllocateBuffer(300, &b));
        EXPECT_EQ(b.lengthBytes, 300u);
        EXPECT_EQ(Iopx().buffers[1].inUseCount, 0u);
        const std::uint64_t withIt = MonBlocks();
        Iopx_ReleaseBuffer(&b);
        // The block never counted as in use in class 1, so its release goes straight to the pool
        // and leaves that class's list empty.
        EXPECT_EQ(MonBlocks(), withIt - 1);
        EXPECT_EQ(Iopx().buffers[1].freeCount, 0u);
        m.pool().ClearFailures();
    }, sim::kNsPerSec);
    EXPECT_FALSE(iop.LastBugCheck().has_value());
}

// The two allocating exports print a message and answer null, which a caller can handle.
// Deallocation has no such way out and stops the IOP, so it is called last.
TEST_F(IopxPool, ExportsBeforeTheMonitorIsUp) {
    sim::Machine& iop = BootIopx("IOP1");
    OnIop(iop, [&] {
        Mon().initialized = 0;
        EXPECT_EQ(VlxIopx_AllocatePacketResources(10, 10), nullptr);
        EXPECT_EQ(VlxIopx_AllocatePacketDescriptor(0, 0, nullptr, 0, 0, nullptr), nullptr);
        IopPacketDescriptor p{};
        VlxIopx_DeallocatePacketResources(&p);
    });
    ASSERT_TRUE(iop.LastBugCheck().has_value());
    EXPECT_EQ(iop.LastBugCheck()->code, static_cast<ULONG>(STATUS_VLX_MON_INIT_FAILED));
    std::vector<std::string> seen;
    for (const std::string& line : iop.DebugLines()) {
        if (line.find("VLXMON: IOPX:") != std::string::npos) seen.push_back(line.substr(line.find("VLXMON")));
    }
    // An ASSERT, because the three lines below index the vector.
    ASSERT_EQ(seen.size(), 3u);
    // rfind with position 0 tests for a prefix, so the printed line may carry more text after the
    // expected message.
    EXPECT_EQ(seen[0].rfind("VLXMON: IOPX: Monitor has not been initialized in VlxIopx_AllocatePacketResources.", 0), 0u);
    EXPECT_EQ(seen[1].rfind("VLXMON: IOPX: Monitor has not been initialized in VlxIopx_AllocatePacketDescriptor.", 0), 0u);
    EXPECT_EQ(seen[2].rfind("VLXMON: IOPX: Monitor not yet initialized in VlxIopx_DeallocatePacketResources!", 0), 0u);
}

}  // namespace
