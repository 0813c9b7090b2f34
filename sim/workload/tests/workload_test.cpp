// The guest workload's image on a CE's guest runtime: its records carry the hash of the working
// set its seed and changes make, it waits in the kernel on a pending record service while the
// idle loop runs, and goes on with the answer; its time-stamp routine has the form the image
// patching looks for.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <vector>

#include "include/wire.h"
#include "platform/cpu/ce_processor.h"
#include "platform/nt/guest_images.h"
#include "platform/nt/guest_runtime.h"
#include "sim/workload/workload.h"
#include "tests/support/world_fixture.h"

namespace {

namespace guest = platform::guest;
namespace img = platform::guest::images;

// What the guest's record should say: the working set from the seed, `records` times
// `iterations` changes, then its hash.
ULONG ExpectedHash(ULONG seed, ULONG iterations, ULONG records) {
    std::vector<ULONG> ws(1024);
    ULONG x = seed;
    for (ULONG& w : ws) w = x = x * 1664525u + 1013904223u;
    ULONG h = 0;
    for (ULONG r = 0; r < records; ++r) {
        for (ULONG n = 0; n < iterations; ++n) {
            x = x * 1664525u + 1013904223u;
            ULONG& w = ws[x >> 22];
            const ULONG v = w ^ x;
            w = (v << 5) | (v >> 27);
        }
        h = 2166136261u;
        for (ULONG w : ws) h = (h ^ w) * 16777619u;
    }
    return h;
}

struct Service {
    int calls = 0;
    ULONG buffer = 0, length = 0;
    std::vector<std::uint8_t> record;
};

class WorkloadImage : public vlxtest::WorldFixture {
protected:
    sim::Machine& StartCe() {
        sim::Machine& m = AddMachine("CE1", 1);
        EXPECT_TRUE(m.InstallPhysicalMemory().SetNextSize(32u << 20));
        EXPECT_TRUE(PowerOnAndBoot(m));
        OnCe(m, [&] {
            ASSERT_EQ(guest::CeStartOperatingSystem({}), STATUS_SUCCESS);
            ASSERT_EQ(img::LoadGuestImage(m, workload::kImageName, workload::Image()), STATUS_SUCCESS);
        });
        return m;
    }
    void OnCe(sim::Machine& m, const std::function<void()>& body) {
        bool done = false;
        Spawn(m, 8, [&] {
            body();
            done = true;
        });
        ASSERT_TRUE(RunUntil([&] { return done || !m.IsRunning(); }));
    }
    static std::uint8_t* Guest(sim::Machine& m, ULONG address, ULONG length) {
        return m.physicalMemory()->RamBytes(address - guest::kSystemBase, length);
    }
    static ULONG Word(sim::Machine& m, const char* name) { return wire::LoadU32(Guest(m, img::KernelExport(m, name), 4)); }
    static void SetWord(sim::Machine& m, const char* name, ULONG v) { wire::StoreU32(Guest(m, img::KernelExport(m, name), 4), v); }
};

TEST_F(WorkloadImage, WaitsInTheKernelForEachRecordAndGoesOnWithTheAnswer) {
    sim::Machine& m = StartCe();
    constexpr ULONG kSeed = 0x12345678, kIterations = 1000;
    SetWord(m, "seed", kSeed);
    SetWord(m, "iterations", kIterations);
    SetWord(m, "service", workload::kRecordService);
    Service s;
    ASSERT_EQ(guest::RegisterSystemService(m, workload::kRecordService, [&](cpu::Ia32& c) {
        ++s.calls;
        s.buffer = c.Get(cpu::kEdx);
        s.length = c.Get(cpu::kEcx);
        const std::uint8_t* at = Guest(m, s.buffer, workload::kRecordBytes);
        s.record.assign(at, at + workload::kRecordBytes);
        return static_cast<ULONG>(STATUS_PENDING);
    }), STATUS_SUCCESS);
    OnCe(m, [&] { ASSERT_EQ(guest::RunInPlaceOfIdle(m, img::KernelExport(m, "main")), STATUS_SUCCESS); });
    ASSERT_TRUE(RunUntil([&] { return s.calls == 1; }));
    EXPECT_TRUE(guest::SystemServiceWaits(m));
    EXPECT_GE(s.length, workload::kRecordBytes);
    EXPECT_EQ(wire::LoadU32(s.record.data()), 1u);
    EXPECT_EQ(wire::LoadU32(s.record.data() + 4), ExpectedHash(kSeed, kIterations, 1));
    EXPECT_NE(wire::LoadU64(s.record.data() + 8), 0u) << "the time stamp";
    // The idle loop runs while the record waits, and the guest does not go on.
    const auto retired = cpu::CeProcessor::Find(m)->cpu().Retired();
    RunFor(5 * sim::kNsPerMs);  // the span is the point: nothing answers the record meanwhile
    EXPECT_EQ(s.calls, 1);
    EXPECT_LT(cpu::CeProcessor::Find(m)->cpu().Retired() - retired, 1000u);
    EXPECT_EQ(Word(m, "answered"), 0u);
    // The answer into the buffer, then the result: the guest goes on to its next record.
    OnCe(m, [&] {
        wire::StoreU32(Guest(m, s.buffer, 4), 1);
        EXPECT_EQ(guest::CompleteSystemService(m, STATUS_SUCCESS), STATUS_SUCCESS);
        EXPECT_EQ(guest::CompleteSystemService(m, STATUS_SUCCESS), STATUS_INVALID_DEVICE_STATE) << "one result per wait";
    });
    ASSERT_TRUE(RunUntil([&] { return s.calls == 2; }));
    EXPECT_EQ(Word(m, "answered"), 1u);
    EXPECT_EQ(Word(m, "mismatches"), 0u);
    EXPECT_EQ(wire::LoadU32(s.record.data()), 2u);
    EXPECT_EQ(wire::LoadU32(s.record.data() + 4), ExpectedHash(kSeed, kIterations, 2));
    // An answer that does not echo the record is counted; a failed record ends the workload.
    OnCe(m, [&] {
        wire::StoreU32(Guest(m, s.buffer, 4), 99);
        EXPECT_EQ(guest::CompleteSystemService(m, STATUS_SUCCESS), STATUS_SUCCESS);
    });
    ASSERT_TRUE(RunUntil([&] { return s.calls == 3; }));
    EXPECT_EQ(Word(m, "mismatches"), 1u);
    OnCe(m, [&] { EXPECT_EQ(guest::CompleteSystemService(m, STATUS_INVALID_PARAMETER), STATUS_SUCCESS); });
    ASSERT_TRUE(RunUntil([&] { return Word(m, "failure") != 0; }));
    EXPECT_EQ(Word(m, "failure"), static_cast<ULONG>(STATUS_INVALID_PARAMETER));
    RunFor(5 * sim::kNsPerMs);  // the span is the point: nothing more is written
    EXPECT_EQ(s.calls, 3);
}

TEST_F(WorkloadImage, ItsTimeStampRoutineHasTheFormTheImagePatchingFinds) {
    static constexpr std::uint8_t kForm[] = {0x55, 0x8B, 0xEC, 0x51, 0x51, 0x50, 0x51, 0x52, 0x0F, 0x31, 0x89, 0x45,
                                             0xFC, 0x89, 0x55, 0xF8, 0x5A, 0x59, 0x58, 0x8B, 0x45, 0x08, 0x8B, 0x4D,
                                             0xFC, 0x89, 0x08, 0x8B, 0x4D, 0xF8, 0x89, 0x48, 0x04, 0xC9, 0xC2, 0x04};
    const std::vector<std::uint8_t> image = workload::Image();
    std::size_t found = 0;
    for (auto at = image.begin(); (at = std::search(at, image.end(), std::begin(kForm), std::end(kForm))) != image.end(); ++at) {
        ++found;
    }
    EXPECT_EQ(found, 1u);
    // The only RDTSC in the image is that routine's.
    std::size_t rdtsc = 0;
    for (std::size_t i = 0; i + 1 < image.size(); ++i) rdtsc += image[i] == 0x0F && image[i + 1] == 0x31;
    EXPECT_EQ(rdtsc, 1u);
}

}  // namespace
