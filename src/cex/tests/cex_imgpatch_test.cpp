// The patching of loaded images on a CE that runs its guest runtime: the scan over small guest
// images whose pages the tests map themselves, the time-stamp routines patched to interrupt 0x97
// and what their callers then read, the kernel's cached routine replaced and what its later
// callers get, the test switch that leaves every image as it was, and the lockstep
// initialisation's scans of the kernel and of the images the loader placed before the transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "include/wire.h"
#include "platform/cpu/ce_processor.h"
#include "platform/nt/ce_intrinsics.h"
#include "platform/nt/guest_images.h"
#include "platform/nt/guest_runtime.h"
#include "src/cex/cex_imgpatch.h"
#include "src/cex/tests/cex_receive_support.h"

namespace {

using namespace cextest;
namespace guest = platform::guest;
namespace img = platform::guest::images;

constexpr ULONG kTestLinear = 0x90000000;  // a region of small pages the tests map themselves
constexpr ULONG kRegionPages = 3;
constexpr ULONG kPresentWritable = 3, kPresentReadOnly = 1;
constexpr ULONGLONG Minus(ULONG n) { return (1ull << 40) - n; }

// A whole time-stamp routine of one of the two forms (the ret's last byte follows the pattern),
// where its pattern starts, how long the pattern is and where its 0F 31 lies.
struct Routine {
    std::vector<std::uint8_t> bytes;
    ULONG patternAt;
    ULONG patternBytes;
    ULONG readAt;
};
Routine Form(int form) {
    if (form == 1) {
        return {{0x55, 0x8B, 0xEC, 0x51, 0x51, 0x50, 0x51, 0x52, 0x0F, 0x31, 0x89, 0x45, 0xFC, 0x89, 0x55, 0xF8, 0x5A, 0x59, 0x58,
                 0x8B, 0x45, 0x08, 0x8B, 0x4D, 0xFC, 0x89, 0x08, 0x8B, 0x4D, 0xF8, 0x89, 0x48, 0x04, 0xC9, 0xC2, 0x04, 0x00},
                0, 36, 8};
    }
    // push ebp; mov ebp, esp; push ecx; push ecx; push esi; then the pattern, which pops ESI.
    return {{0x55, 0x8B, 0xEC, 0x51, 0x51, 0x56, 0x50, 0x51, 0x52, 0x0F, 0x31, 0x89, 0x45, 0xFC, 0x89, 0x55, 0xF8, 0x5A, 0x59, 0x58,
             0x8B, 0x45, 0x08, 0x8B, 0x4D, 0xFC, 0x5E, 0x89, 0x08, 0x8B, 0x4D, 0xF8, 0x89, 0x48, 0x04, 0xC9, 0xC2, 0x04, 0x00},
            6, 32, 9};
}

// A guest image linked at `base` of `size` bytes with routines of the given forms at offsets.
struct Placed {
    int form;
    ULONG at;
};
std::vector<std::uint8_t> GuestImage(ULONG base, ULONG size, const std::vector<Placed>& routines) {
    std::vector<std::uint8_t> image(size, 0xCC);
    std::memcpy(image.data(), "VXIM", 4);
    wire::StoreU32(image.data() + 4, base);
    wire::StoreU32(image.data() + 8, size);
    wire::StoreU32(image.data() + 12, 0);
    wire::StoreU32(image.data() + 16, 0);
    for (const Placed& p : routines) {
        const Routine r = Form(p.form);
        std::memcpy(image.data() + p.at, r.bytes.data(), std::min<std::size_t>(r.bytes.size(), size - p.at));
    }
    return image;
}

class CexImagePatch : public CexSystem {
protected:
    void SetUp() override {
        Build(0, 2);
        AddCex(CEX_MODE_ORDINARY, {}, 1);
        OnCe([&] {
            ASSERT_EQ(guest::CeStartOperatingSystem(guest::OsStartOptions{}), STATUS_SUCCESS);
            ASSERT_EQ(CexQiPrepareHooks(), STATUS_SUCCESS);
        });
    }

    cpu::SimCpu& Cpu() { return cpu::CeProcessor::Find(Ce())->cpu(); }
    sim::PhysicalMemory& Mem() { return *Ce().physicalMemory(); }
    CexImagePatchState Patch() {
        CexImagePatchState p{};
        OnCe([&] { p = CexS().ImagePatch; });
        return p;
    }
    // The counters back to 0 and `table` current.
    void Reset(ULONG table) {
        OnCe([&] {
            CexImagePatchState& p = CexS().ImagePatch;
            const CexImagePatchState kept = p;
            p = CexImagePatchState{};
            p.CurrentTable = table;
            p.NotifyRegistered = kept.NotifyRegistered;
            p.CacheBlock = kept.CacheBlock;
            p.CachedRoutine = kept.CachedRoutine;
        });
    }
    void Notify(ULONG base, ULONG size, bool system = true) {
        OnCe([&] {
            IMAGE_INFO info{};
            info.Properties = system ? IMAGE_INFO_SYSTEM_MODE : 0;
            info.ImageBase = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(base));
            info.ImageSize = size;
            CexImageLoadNotify(nullptr, nullptr, &info);
        });
    }
    NTSTATUS Load(const char* name, const std::vector<std::uint8_t>& image) {
        NTSTATUS st = STATUS_UNSUCCESSFUL;
        OnCe([&] { st = img::LoadGuestImage(Ce(), name, image); });
        return st;
    }
    std::vector<std::uint8_t> Bytes(ULONG linear, ULONG length) {
        std::vector<std::uint8_t> out(length);
        EXPECT_FALSE(Cpu().ReadLinear(linear, out).faulted) << std::hex << linear;
        return out;
    }
    ULONG Guest32(ULONG linear) {
        const std::vector<std::uint8_t> b = Bytes(linear, 4);
        return wire::LoadU32(b.data());
    }
    void Put32(ULONG linear, ULONG v) {
        std::uint8_t b[4];
        wire::StoreU32(b, v);
        ASSERT_FALSE(Cpu().WriteLinear(linear, b).faulted);
    }

    // Guest bytes in the CE's pool: their guest address.
    ULONG Place(const std::vector<std::uint8_t>& bytes, ULONG extra = 0) {
        ULONG at = 0;
        OnCe([&] {
            auto* p = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, static_cast<ULONG>(bytes.size()) + extra, PoolTag("Test")));
            ASSERT_NE(p, nullptr);
            std::memset(p, 0, bytes.size() + extra);
            if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
            at = MmCeGuestAddress(p);
        });
        return at;
    }
    cpu::CallGuestResult Call(ULONG address, const std::vector<std::uint32_t>& args) {
        cpu::CallGuestResult r;
        // The idle guest halts between events; the call runs from its next instruction.
        cpu::CpuState state = Cpu().State();
        state.halted = false;
        Cpu().SetState(state);
        OnCe([&] { r = Cpu().CallGuest(address, args, guest::kSystemBase + guest::kIdleCode, 100000); });
        return r;
    }

    // The test region at kTestLinear: a page table of its own whose entries the cases set, over
    // frames of the pool.
    void MapRegion() {
        const ULONG base = Place(std::vector<std::uint8_t>((kRegionPages + 2) * 4096, 0));
        table_ = ((base + 4095) & ~4095u) - guest::kSystemBase;
        frames_ = table_ + 4096;
        Mem().Write32(guest::kSystemPageDirectory + 4 * (kTestLinear >> 22), table_ | kPresentWritable);
    }
    void SetRegion(const std::vector<ULONG>& entries) {
        for (ULONG i = 0; i < kRegionPages; ++i) {
            const ULONG e = i < entries.size() ? entries[i] : 0;
            Mem().Write32(table_ + 4 * i, e == 0 ? 0 : ((frames_ + 4096 * i) | e));
            for (ULONG k = 0; k < 4096; k += 4) Mem().Write32(frames_ + 4096 * i + k, 0xCCCCCCCC);
        }
        OnCe([] { CexFlushAllTranslations(); });
    }
    // The kernel's collecting routine, found by its pattern in the kernel's first page.
    ULONG KernelCollector(ULONG kernelStart) {
        const CexImagePatchEntry& e = CexImagePatchTable(CEX_IMAGE_TABLE_KERNEL)[0];
        const std::vector<std::uint8_t> kernel = Bytes(kernelStart, 0x1000);
        for (ULONG p = 0; p + e.Length <= kernel.size(); ++p) {
            bool ok = true;
            for (ULONG i = 0; i < e.Length && ok; ++i) ok = e.Pattern[i] == 0 || e.Pattern[i] == kernel[p + i];
            if (ok) return kernelStart + p;
        }
        return 0;
    }
    ULONG table_ = 0, frames_ = 0;
};

// ---- The scan ------------------------------------------------------------------------------------

// Images in the test region (offsets from kTestLinear), scanned with the table current: which
// routines read CD 97 afterwards and what the scan counted.
TEST_F(CexImagePatch, ScanCases) {
    struct Case {
        const char* what;
        std::vector<ULONG> pages;
        ULONG base, size;
        std::vector<Placed> routines;
        std::vector<bool> patched;
        ULONG table = CEX_IMAGE_TABLE_TIME_STAMP;
        bool system = true;
        ULONG matches = 0, notScanned = 0, stops = 0;
    };
    const ULONG kRo = kPresentReadOnly;
    const Case cases[] = {
        {"both forms in one image", {kRo, kRo, kRo}, 0, 0x3000, {{1, 0x100}, {2, 0x1800}}, {true, true}, 2, true, 2},
        {"two routines of one form: the scan goes on past the first", {kRo, kRo, kRo}, 0, 0x3000,
         {{1, 0x200}, {1, 0x2200}}, {true, true}, 2, true, 2},
        {"a pattern that ends at the image's last byte", {kRo, kRo}, 0, 0x1000 + 36, {{1, 0x1000}}, {true}, 2, true, 1},
        {"one byte short of the pattern's end: not tried", {kRo, kRo}, 0, 0x1000 + 35, {{1, 0x1000}}, {false}},
        {"a pattern that starts at the image's base", {kRo, kRo, kRo}, 0x1000, 0x2000, {{1, 0x1000}}, {true}, 2, true, 1},
        {"a routine below the image's base", {kRo, kRo, kRo}, 0x1000, 0x2000, {{1, 0x0F00}}, {false}},
        {"a routine across a page boundary", {kRo, kRo}, 0, 0x2000, {{2, 0x0FF0}}, {true}, 2, true, 1},
        {"the image's last page not resident: not scanned", {kRo, kRo, 0}, 0, 0x3000, {{1, 0x100}}, {false}, 2, true, 0, 1},
        {"a page below the last not resident: the scan stops there", {kRo, 0, kRo}, 0, 0x3000,
         {{1, 0x100}, {1, 0x2100}}, {false, true}, 2, true, 1, 0, 1},
        {"not a system-mode image", {kRo, kRo, kRo}, 0, 0x3000, {{1, 0x100}}, {false}, 2, false},
        {"no table current", {kRo, kRo, kRo}, 0, 0x3000, {{1, 0x100}}, {false}, CEX_IMAGE_TABLE_NONE},
        {"the kernel's table knows no time-stamp routine", {kRo, kRo, kRo}, 0, 0x3000, {{1, 0x100}}, {false},
         CEX_IMAGE_TABLE_KERNEL},
    };
    MapRegion();
    for (const Case& c : cases) {
        SetRegion(c.pages);
        for (const Placed& p : c.routines) {
            const Routine r = Form(p.form);
            ASSERT_TRUE(Mem().Write(frames_ + p.at, r.bytes)) << c.what;
        }
        Reset(c.table);
        Notify(kTestLinear + c.base, c.size, c.system);
        for (std::size_t i = 0; i < c.routines.size(); ++i) {
            const ULONG read = frames_ + c.routines[i].at + Form(c.routines[i].form).readAt;
            const std::uint8_t expected[2] = {static_cast<std::uint8_t>(c.patched[i] ? 0xCD : 0x0F),
                                              static_cast<std::uint8_t>(c.patched[i] ? 0x97 : 0x31)};
            EXPECT_EQ(Mem().Read8(read), expected[0]) << c.what << ", routine " << i;
            EXPECT_EQ(Mem().Read8(read + 1), expected[1]) << c.what << ", routine " << i;
        }
        const CexImagePatchState p = Patch();
        EXPECT_EQ(p.Matches, c.matches) << c.what;
        EXPECT_EQ(p.TimeStampPatches, c.matches) << c.what;
        EXPECT_EQ(p.ImagesNotScanned, c.notScanned) << c.what;
        EXPECT_EQ(p.ScanStops, c.stops) << c.what;
        const bool looked = c.system && c.table != CEX_IMAGE_TABLE_NONE;
        EXPECT_EQ(p.ImagesSeen, looked ? 1u : 0u) << c.what;
        // The code pages are read-only again.
        for (ULONG i = 0; i < c.pages.size(); ++i) {
            if (c.pages[i] == 0) continue;
            EXPECT_EQ(Mem().Read32(table_ + 4 * i) & 3, c.pages[i]) << c.what << ", page " << i;
        }
    }
}

// An image's base and size are the guest's: a range that wraps past 4 GB or is empty is not
// scanned, and one that reaches unmapped memory stops at its first unreadable page.
TEST_F(CexImagePatch, RangesOutsideTheAddressSpaceAreNotScanned) {
    Reset(CEX_IMAGE_TABLE_TIME_STAMP);
    Notify(0xFFFFF000u, 0x2000);
    Notify(0x80400000u, 0);
    Notify(0xA0000000u, 0x10000);  // nothing mapped there
    const CexImagePatchState p = Patch();
    EXPECT_EQ(p.ImagesSeen, 3u);
    EXPECT_EQ(p.ImagesNotScanned, 3u);
    EXPECT_EQ(p.Matches, 0u);
    EXPECT_TRUE(Ce().IsRunning());
}

// ---- The time-stamp routines ----------------------------------------------------------------------

// After the initialisation's steps a driver image loaded later has both its time-stamp routines
// patched, gate 0x97 names the time-stamp interrupt with its selector and attribute words kept,
// and a kernel-mode call of either routine returns the virtual time CexGetVirtualTime gives at
// that position, strictly increasing. With the test switch on, a routine loaded then keeps its
// RDTSC and reads the processor's own counter.
TEST_F(CexImagePatch, ALaterDriversTimeStampRoutinesReturnVirtualTime) {
    const ULONG gateAt = guest::kIdtPage + 8 * 0x97;
    const ULONG gateBefore[2] = {Mem().Read32(gateAt), Mem().Read32(gateAt + 4)};
    OnCe([] { CexImagePatchInitialize(); });
    ASSERT_EQ(Patch().CurrentTable, CEX_IMAGE_TABLE_TIME_STAMP);
    ASSERT_EQ(Patch().NotifyRegistered, 1u);

    const ULONG base = 0x80410000;
    ASSERT_EQ(Load("\\Timer", GuestImage(base, 0x200, {{1, 0x40}, {2, 0x100}})), STATUS_SUCCESS);
    const ULONG form1 = base + 0x40, form2 = base + 0x100;
    EXPECT_EQ(Bytes(form1 + 8, 2), (std::vector<std::uint8_t>{0xCD, 0x97}));
    EXPECT_EQ(Bytes(form2 + 9, 2), (std::vector<std::uint8_t>{0xCD, 0x97}));
    EXPECT_EQ(Patch().TimeStampPatches, 2u);
    ULONG handler = 0;
    OnCe([&] { handler = CexTimeStampInterruptHandler(); });
    const ULONG low = Mem().Read32(gateAt), high = Mem().Read32(gateAt + 4);
    EXPECT_EQ((low & 0xFFFF) | (high & 0xFFFF0000u), handler);
    EXPECT_EQ(low >> 16, gateBefore[0] >> 16) << "selector kept";
    EXPECT_EQ(high & 0xFFFF, gateBefore[1] & 0xFFFF) << "attributes kept";

    ASSERT_FALSE(Cpu().SetMsr(0xC1, Minus(300)).faulted);
    OnCe([] {
        CexS().QiHooks.SavedFactor = 1000;
        CexS().QiHooks.LastVirtualTime = 0;
        CexS().Ils.ElapsedTotal = 5;
    });
    const ULONG out = Place({}, 16);
    ASSERT_TRUE(Call(form1, {out}).ok);
    const ULONGLONG first = Guest32(out) | (ULONGLONG{Guest32(out + 4)} << 32);
    ASSERT_TRUE(Call(form2, {out + 8}).ok);
    const ULONGLONG second = Guest32(out + 8) | (ULONGLONG{Guest32(out + 12)} << 32);
    ULONGLONG host = 0;
    OnCe([&] { host = CexGetVirtualTime(0, nullptr); });
    EXPECT_EQ(first, 5u * 1000 - 300) << "factor x elapsed - remaining";
    EXPECT_EQ(second, first + 1) << "a second read at one position still increases";
    EXPECT_EQ(host, second + 1);

    // Patching off: the routine keeps its RDTSC and reads the processor's own counter.
    const ULONG interrupts = [&] {
        ULONG n = 0;
        OnCe([&] { n = CexS().QiHooks.TimeStampInterrupts; });
        return n;
    }();
    OnCe([] { CexTestHookImagePatchingOff(TRUE); });
    const ULONG other = 0x80420000;
    ASSERT_EQ(Load("\\Timer2", GuestImage(other, 0x100, {{1, 0x40}})), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(other + 0x48, 2), (std::vector<std::uint8_t>{0x0F, 0x31}));
    const std::uint64_t before = Cpu().Tsc();
    ASSERT_TRUE(Call(other + 0x40, {out}).ok);
    const std::uint64_t after = Cpu().Tsc();
    const ULONGLONG read = Guest32(out) | (ULONGLONG{Guest32(out + 4)} << 32);
    EXPECT_GE(read, before);
    EXPECT_LE(read, after);
    ULONG interruptsAfter = 0;
    OnCe([&] { interruptsAfter = CexS().QiHooks.TimeStampInterrupts; });
    EXPECT_EQ(interruptsAfter, interrupts);
    EXPECT_EQ(Patch().TimeStampPatches, 2u);
}

// ---- The kernel's cached routine -------------------------------------------------------------------------

// The initialisation calls the kernel's routine once, with the 4096-byte block, and replaces it by
// a jump to the cached routine; later callers get the cached bytes, length and word, a caller with
// a 16-byte buffer STATUS_BUFFER_TOO_SMALL and the length it needs, one without a word pointer the
// bytes alone.
TEST_F(CexImagePatch, TheKernelsRoutineIsCachedAndLaterCallersGetItsResult) {
    ULONG kernel = 0;
    OnCe([&] { kernel = guest::CeKernelExport("RtlQueryRegistryValues"); });
    const ULONG collector = KernelCollector(kernel);
    ASSERT_NE(collector, 0u);
    OnCe([] { CexImagePatchInitialize(); });
    const CexImagePatchState p = Patch();
    EXPECT_EQ(p.RoutinesCached, 1u);
    EXPECT_EQ(p.CachedRoutineFailures, 0u);
    EXPECT_EQ(p.CacheValid, 1u);
    EXPECT_EQ(p.CachedLength, 64u);
    EXPECT_EQ(p.CachedWord, 0x5EED1234u);
    const std::vector<std::uint8_t> jump = Bytes(collector, 5);
    EXPECT_EQ(jump[0], 0xE9);
    EXPECT_EQ(wire::LoadU32(jump.data() + 1), p.CachedRoutine - collector - 5);

    const ULONG buffer = Place({}, 4096 + 16);
    const ULONG lengthAt = buffer + 4096, wordAt = buffer + 4100;
    struct Case {
        const char* what;
        ULONG room;
        bool word;
        NTSTATUS status;
        ULONG lengthAfter;
        bool copied;
    };
    const Case cases[] = {
        {"a 4096-byte buffer", 4096, true, STATUS_SUCCESS, 64, true},
        {"a 16-byte buffer", 16, true, STATUS_BUFFER_TOO_SMALL, 64, false},
        {"no word pointer", 64, false, STATUS_SUCCESS, 64, true},
    };
    for (const Case& c : cases) {
        OnCe([&] { std::memset(MmCeHostFromGuest(buffer, 4096 + 16), 0, 4096 + 16); });
        Put32(lengthAt, c.room);
        const cpu::CallGuestResult r = Call(collector, {buffer, lengthAt, c.word ? wordAt : 0});
        ASSERT_TRUE(r.ok) << c.what;
        EXPECT_EQ(static_cast<NTSTATUS>(r.eax), c.status) << c.what;
        EXPECT_EQ(Guest32(lengthAt), c.lengthAfter) << c.what;
        EXPECT_EQ(Guest32(wordAt), c.word ? 0x5EED1234u : 0u) << c.what;
        const std::vector<std::uint8_t> got = Bytes(buffer, 65);
        for (ULONG i = 0; i < 64; ++i) ASSERT_EQ(got[i], c.copied ? 64 - i : 0) << c.what << ", byte " << i;
        EXPECT_EQ(got[64], 0) << c.what << ": nothing past the cached length";
    }
    EXPECT_EQ(Patch().CachedCalls, 3u);
}

// The kernel table's first form with its wildcard bytes filled, as a routine that either succeeds (length
// 0) or fails with STATUS_BUFFER_TOO_SMALL, through the paths the form's own branches take.
std::vector<std::uint8_t> KernelForm(bool succeed) {
    const CexImagePatchEntry& e = CexImagePatchTable(CEX_IMAGE_TABLE_KERNEL)[0];
    std::vector<std::uint8_t> r(e.Pattern, e.Pattern + e.Length);
    // Every address the form names is 0x80480000 (the kernel's header: "VXIM", its base, its size,
    // its exports, its entry 0) plus the byte at [2]; the compare there is with 0, so the jump to
    // the word and length checks is taken.
    auto address = [&](ULONG at, UCHAR low) { r[at] = low, r[at + 1] = 0; };
    for (ULONG at : {2u, 13u, 18u, 23u, 28u, 39u, 54u}) address(at, 0);
    r[6] = 0;
    r[33] = r[34] = 0;
    address(66, succeed ? 8 : 0);  // the length needed: the kernel's size, or "VXIM" (too large)
    address(75, 16);                // two zero words: no block to copy
    address(81, 16);
    r.resize(220, 0xCC);
    // 152: no block: a length of 0 and success. 193: the buffer is too small.
    const std::uint8_t none[] = {0xC7, 0x03, 0, 0, 0, 0, 0x31, 0xC0, 0x5F, 0x5E, 0x5B, 0xC2, 0x0C, 0x00};
    const std::uint8_t small[] = {0x89, 0x13, 0xB8, 0x23, 0x00, 0x00, 0xC0, 0x5F, 0x5E, 0x5B, 0xC2, 0x0C, 0x00};
    std::memcpy(r.data() + 152, none, sizeof none);
    std::memcpy(r.data() + 193, small, sizeof small);
    return r;
}

// The kernel's scan stops at the kernel table's first match (from the top): of two routines of its form
// only the upper one is called and replaced; a routine that fails is left as it was.
TEST_F(CexImagePatch, TheKernelScanStopsAtItsFirstMatchAndAFailingRoutineStays) {
    for (bool succeed : {true, false}) {
        const std::vector<std::uint8_t> routine = KernelForm(succeed);
        std::vector<std::uint8_t> image(0x600, 0xCC);
        std::memcpy(image.data() + 0x100, routine.data(), routine.size());
        std::memcpy(image.data() + 0x400, routine.data(), routine.size());
        const ULONG at = Place(image);
        Reset(CEX_IMAGE_TABLE_KERNEL);
        Notify(at, 0x600);
        const CexImagePatchState p = Patch();
        EXPECT_EQ(p.Matches, 1u) << succeed;
        EXPECT_EQ(Bytes(at + 0x100, 220), routine) << "the lower one is never called";
        if (succeed) {
            const std::vector<std::uint8_t> jump = Bytes(at + 0x400, 5);
            EXPECT_EQ(jump[0], 0xE9);
            EXPECT_EQ(wire::LoadU32(jump.data() + 1), p.CachedRoutine - (at + 0x400) - 5);
            EXPECT_EQ(p.RoutinesCached, 1u);
            EXPECT_EQ(p.CachedLength, 0u);
        } else {
            EXPECT_EQ(Bytes(at + 0x400, 220), routine);
            EXPECT_EQ(p.RoutinesCached, 0u);
            EXPECT_EQ(p.CachedRoutineFailures, 1u);
        }
    }
}

// What the routine's one call gives decides the replacement: a success or a warning replaces it,
// an error, a length past the 4096-byte block or a routine that never returns leaves it as it was.
TEST_F(CexImagePatch, TheCachedRoutinesCallDecidesTheReplacement) {
    struct Case {
        const char* what;
        ULONG status;
        ULONG length;
        bool returns;
        bool replaced;
    };
    const Case cases[] = {
        {"success", 0, 24, true, true},
        {"a warning is no error", 0x80000005u, 24, true, true},
        {"an error", 0xC0000001u, 24, true, false},
        {"a length past the block", 0, 4097, true, false},
        {"no return", 0, 0, false, false},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> code;
        if (c.returns) {
            // mov eax, [esp+8]; mov dword [eax], length; mov eax, status; ret 12
            code = {0x8B, 0x44, 0x24, 0x08, 0xC7, 0x00, 0, 0, 0, 0, 0xB8, 0, 0, 0, 0, 0xC2, 0x0C, 0x00};
            wire::StoreU32(code.data() + 6, c.length);
            wire::StoreU32(code.data() + 11, c.status);
        } else {
            code = {0xEB, 0xFE};  // jmp $
        }
        code.resize(24, 0xCC);
        const ULONG at = Place(code);
        Reset(CEX_IMAGE_TABLE_KERNEL);
        OnCe([&] { CexCacheAndReplaceRoutine(at); });
        const CexImagePatchState p = Patch();
        const std::vector<std::uint8_t> now = Bytes(at, 24);
        if (c.replaced) {
            EXPECT_EQ(now[0], 0xE9) << c.what;
            EXPECT_EQ(wire::LoadU32(now.data() + 1), p.CachedRoutine - at - 5) << c.what;
            EXPECT_EQ(p.CachedLength, c.length) << c.what;
        } else {
            EXPECT_EQ(now, code) << c.what;
            EXPECT_EQ(p.CachedRoutineFailures, 1u) << c.what;
        }
        EXPECT_EQ(p.RoutinesCached, c.replaced ? 1u : 0u) << c.what;
    }
    EXPECT_TRUE(Ce().IsRunning());
}

// ---- In lockstep ---------------------------------------------------------------------------------------------

class CexImagePatchLockstep : public CexIopEnds {
protected:
    // IOP1-IOP2 and CE1 in single-processor lockstep running its guest runtime, the loader having
    // placed `early` before the transport starts; the lockstep quantum initialised and armed.
    void Boot(const std::vector<std::uint8_t>& early) {
        Build(0, 2);
        PowerOnCe(1);
        mode_ = CEX_MODE_SINGLE_LOCKSTEP;
        OnCe([&] {
            cpu::CeProcessor::Start(*sim::CurrentMachine(), 500, 1, 0, 1);
            guest::OsStartOptions o;
            o.startImages.push_back({"\\Early", early});
            ASSERT_EQ(guest::CeStartOperatingSystem(o), STATUS_SUCCESS);
            CexSetMode(CEX_MODE_SINGLE_LOCKSTEP);
            ASSERT_EQ(CexBuildPools(), STATUS_SUCCESS);
        });
        BringUpPorts();
        OnCe([&] {
            ASSERT_NO_FATAL_FAILURE(ActivateCePorts(false));
            ASSERT_EQ(CexRegisterHalCallbacks(), STATUS_SUCCESS);
            CexS().TimeIncrement = 10000;
            CexIlsInitialize();
            ASSERT_EQ(ZicApiEnableFeatures(&CexAdapter(), ZIC_FEATURE_LOCKSTEP), STATUS_SUCCESS);
            gateBefore_[0] = Mem().Read32(guest::kIdtPage + 8 * 0x97);
            gateBefore_[1] = Mem().Read32(guest::kIdtPage + 8 * 0x97 + 4);
            ASSERT_EQ(CexLockstepQiInitialize(0), STATUS_SUCCESS);
        });
    }
    cpu::SimCpu& Cpu() { return cpu::CeProcessor::Find(Ce())->cpu(); }
    sim::PhysicalMemory& Mem() { return *Ce().physicalMemory(); }
    std::vector<std::uint8_t> Bytes(ULONG linear, ULONG length) {
        std::vector<std::uint8_t> out(length);
        EXPECT_FALSE(Cpu().ReadLinear(linear, out).faulted);
        return out;
    }
    CexImagePatchState Patch() {
        CexImagePatchState p{};
        OnCe([&] { p = CexS().ImagePatch; });
        return p;
    }
    ULONG gateBefore_[2] = {};
};

// The lockstep initialisation: the kernel pseudo image's scan replaces the kernel's routine, the
// boot loader's pseudo image (the 4 MB below the transport's image) patches the image the loader
// placed before the transport started, gate 0x97 names the time-stamp interrupt, and table 2 stays
// current for a driver loaded after start-up.
TEST_F(CexImagePatchLockstep, TheInitialisationPatchesTheKernelAndTheLoadersImages) {
    const ULONG early = 0x80410000;
    Boot(GuestImage(early, 0x3000, {{2, 0x80}, {1, 0x1FF0}, {1, 0x3000 - 36}}));
    const CexImagePatchState p = Patch();
    ULONG transport = 0, kernel = 0, handler = 0;
    OnCe([&] {
        transport = guest::CeDriverImageBase("VlxCex");
        kernel = guest::CeKernelExport("RtlQueryRegistryValues");
        handler = CexTimeStampInterruptHandler();
    });
    ASSERT_GE(transport, early + 0x3000);
    ASSERT_LE(transport - 0x400000, early) << "the early image lies in the 4 MB below the transport";
    EXPECT_EQ(p.RoutinesCached, 1u);
    EXPECT_EQ(p.CachedLength, 64u);
    EXPECT_EQ(p.NotifyRegistered, 1u);
    EXPECT_EQ(p.CurrentTable, CEX_IMAGE_TABLE_TIME_STAMP);
    EXPECT_EQ(p.ImagesSeen, 2u) << "the two pseudo images";
    EXPECT_EQ(p.ImagesNotScanned, 0u);
    EXPECT_EQ(p.ScanStops, 0u);
    EXPECT_EQ(p.TimeStampPatches, 3u);
    for (ULONG at : {early + 0x80 + 9, early + 0x1FF0 + 8, early + 0x3000 - 36 + 8}) {
        EXPECT_EQ(Bytes(at, 2), (std::vector<std::uint8_t>{0xCD, 0x97})) << std::hex << at;
    }
    const std::vector<std::uint8_t> kernelBytes = Bytes(kernel, 0x1000);
    ULONG jumps = 0;
    for (ULONG i = 0; i + 5 <= kernelBytes.size(); ++i) {
        if (kernelBytes[i] == 0xE9 && wire::LoadU32(kernelBytes.data() + i + 1) == p.CachedRoutine - (kernel + i) - 5) ++jumps;
    }
    EXPECT_EQ(jumps, 1u) << "one routine of the kernel jumps to the cached routine";
    const ULONG low = Mem().Read32(guest::kIdtPage + 8 * 0x97), high = Mem().Read32(guest::kIdtPage + 8 * 0x97 + 4);
    EXPECT_EQ((low & 0xFFFF) | (high & 0xFFFF0000u), handler);
    EXPECT_EQ(low >> 16, gateBefore_[0] >> 16);
    EXPECT_EQ(high & 0xFFFF, gateBefore_[1] & 0xFFFF);

    // A driver loaded after start-up.
    const ULONG late = 0x80420000;
    NTSTATUS st = STATUS_UNSUCCESSFUL;
    OnCe([&] { st = img::LoadGuestImage(Ce(), "\\Late", GuestImage(late, 0x100, {{1, 0x20}})); });
    ASSERT_EQ(st, STATUS_SUCCESS);
    EXPECT_EQ(Bytes(late + 0x28, 2), (std::vector<std::uint8_t>{0xCD, 0x97}));
    EXPECT_EQ(Patch().TimeStampPatches, 4u);
    EXPECT_TRUE(Ce().IsRunning());
}

}  // namespace
