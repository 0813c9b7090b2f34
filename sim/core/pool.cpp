/*
 * Hands out tagged memory blocks from a guest region if one is set, else from a reserved arena,
 * with the host heap behind the arena. Place takes a block from the free lists or the unused end
 * of a region, and Retire holds freed blocks in a quarantine before they return to those lists.
 * Live blocks are kept by address and counted by tag, which serves Free, Holds, the leak report
 * and the guest export and import. Objects use the arena or the heap too, but carry a header
 * instead of being counted. ReleaseAll forgets everything between boots.
 */
#include "sim/core/pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
// GCC defines a macro for the sanitizer, while Clang answers through __has_feature. The test is
// nested because a compiler without __has_feature could not parse the call.
#define VLX_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VLX_POOL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VLX_POOL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VLX_POOL_TSAN 1
#endif
#endif
#ifdef VLX_POOL_ASAN
#include <sanitizer/asan_interface.h>
#define VLX_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define VLX_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
// Without the sanitizer the arguments are still evaluated, then dropped.
#define VLX_POISON(p, n) ((void)(p), (void)(n))
#define VLX_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace sim {

namespace {
constexpr std::size_t kArenaBytes = std::size_t{1} << 30;
// Spans are multiples of this, so their lowest bit is free to carry the page-aligned mark. A
// 20-byte request takes (20 + 16 + 15) / 16 * 16 = 48 bytes.
constexpr std::size_t kGrain = 16;
// Bytes kept unusable after each block, so that an overrun lands outside every other block.
constexpr std::size_t kRedZone = 16;
// Freed bytes a region holds back before reuse, so that a stale pointer does not soon meet a new
// block.
constexpr std::size_t kQuarantineBytes = std::size_t{4} << 20;
constexpr std::size_t kPageBytes = 4096;
}  // namespace

// Only the arena is unmapped; the guest region's memory belongs to whoever passed it in.
Pool::~Pool() {
    ReleaseAll();
    if (arena_.base != nullptr) munmap(arena_.base, arena_.size);
}

// Base, size, limit and poison stay, so the same region starts again from offset 0.
void Pool::Region::Reset() {
    used = 0;
    free.clear();
    quarantine.clear();
    quarantineBytes = 0;
}

// From here on Allocate takes every block from this region, until ReleaseAll drops it.
void Pool::UseGuestRegion(std::uint8_t* base, std::size_t size) {
    guest_.Reset();
    guest_.base = base;
    guest_.size = size;
    guest_.limit = size;
    // The CE's memory is read whole (DMA, its hash, a snapshot): never poisoned.
    guest_.poison = false;
}

void Pool::UseArena(std::uintptr_t preferredBase) {
    if (arena_.base != nullptr) return;
#ifdef VLX_POOL_TSAN
    // ThreadSanitizer keeps its own memory where the fixed places lie: any address will do.
    (void)preferredBase;
    void* at = MAP_FAILED;
#else
    // MAP_FIXED_NOREPLACE fails if the range is taken, instead of replacing what is mapped there.
    // When it succeeds, blocks start from the same base in every run.
    void* at = mmap(reinterpret_cast<void*>(preferredBase), kArenaBytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
#endif
    if (at == MAP_FAILED) {
        // Another world in this process holds the range: any address will do.
        at = mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    if (at == MAP_FAILED) return;  // blocks come from the host heap
    arena_.base = static_cast<std::uint8_t*>(at);
    arena_.size = kArenaBytes;
    arena_.limit = kArenaBytes;
    // The arena starts wholly poisoned and allocations open just the bytes asked for, so the red
    // zones stay closed.
    VLX_POISON(arena_.base, arena_.size);
}

// Free lists match the exact key, without splitting or merging, and the block freed into a list
// last is reused first. Otherwise the block comes from the unused end; null means the region is
// full.
void* Pool::Place(Region& region, std::size_t span, bool pageAligned) {
    // A page-aligned block keeps its alignment through the free lists: its key is odd.
    const std::size_t key = span + (pageAligned ? 1 : 0);
    auto it = region.free.find(key);
    if (it != region.free.end() && !it->second.empty()) {
        void* p = it->second.back();
        it->second.pop_back();
        return p;
    }
    std::size_t at = region.used;
    // With used at 0x1230, a page-aligned block starts at 0x2000. The gap is skipped and not
    // handed out later.
    if (pageAligned) at = (at + kPageBytes - 1) / kPageBytes * kPageBytes;
    // The first test keeps the subtraction from wrapping when rounding up has passed the limit.
    if (at > region.limit || region.limit - at < span) return nullptr;
    region.used = at + span;
    return region.base + at;
}

void Pool::Retire(Region& region, void* p, std::size_t span, bool pageAligned) {
    if (region.poison) VLX_POISON(p, span);
    region.quarantine.emplace_back(p, span + (pageAligned ? 1 : 0));
    region.quarantineBytes += span;
    // The oldest blocks leave first. A block larger than the whole quarantine pushes out
    // everything before it and then itself.
    while (region.quarantineBytes > kQuarantineBytes) {
        auto [q, key] = region.quarantine.front();
        region.quarantine.pop_front();
        // The page-aligned bit is taken off the key, so the bytes subtracted equal the span added.
        region.quarantineBytes -= key & ~std::size_t{1};
        region.free[key].push_back(q);
    }
}

void* Pool::Allocate(POOL_TYPE, std::size_t size, ULONG tag) {
    TagStats& stats = stats_[tag];
    bool fail = false;
    // Tag 0 matches any tag; an allocation with another tag does not use up the count.
    if (failCount_ > 0 && (failTag_ == 0 || failTag_ == tag)) {
        --failCount_;
        fail = true;
    }
    if (!fail && predicate_ && predicate_(tag, size)) fail = true;
    // The limit counts requested sizes, not spans, and 0 means no limit.
    if (!fail && limitBytes_ != 0 && liveBytes_ + size > limitBytes_) fail = true;
    if (fail) {
        ++stats.failures;
        return nullptr;
    }
    // Pool memory is not zeroed; a fixed pattern keeps runs repeatable.
    const std::size_t span = ((size == 0 ? 1 : size) + kRedZone + kGrain - 1) / kGrain * kGrain;
    // Stays 0 for a block from the host heap, which is how Free and ReleaseAll know to call
    // std::free.
    std::size_t taken = 0;
    void* p = nullptr;
    const bool guest = guest_.base != nullptr;
    if (guest) {
        // A CE's pool is its RAM and nothing else: when it is full, the allocation fails.
        p = Place(guest_, span, size >= kPageBytes);
        if (p == nullptr) {
            ++stats.failures;
            return nullptr;
        }
        taken = span;
    } else if (arena_.base != nullptr && span <= arena_.size) {
        p = Place(arena_, span);
        if (p != nullptr) {
            taken = span;
            // Just the requested bytes are opened, so in a sanitizer build a touch of the red zone
            // is reported.
            VLX_UNPOISON(p, size);
        }
    }
    // Reached with null when there is no arena or it is full; a full guest region has returned
    // already.
    if (p == nullptr) p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        ++stats.failures;
        return nullptr;
    }
    std::memset(p, 0xCC, size);
    live_.emplace(p, Block{tag, size, taken, guest});
    liveBytes_ += size;
    ++stats.allocations;
    ++stats.outstanding;
    stats.outstandingBytes += size;
    return p;
}

// An address that is not the start of a live block, such as one freed before and not reused,
// returns false and changes nothing.
bool Pool::Free(void* p) {
    auto it = live_.find(p);
    if (it == live_.end()) return false;
    TagStats& stats = stats_[it->second.tag];
    --stats.outstanding;
    stats.outstandingBytes -= it->second.size;
    liveBytes_ -= it->second.size;
    // Copied out because erasing the entry invalidates the iterator.
    const std::size_t span = it->second.span;
    const std::size_t size = it->second.size;
    const bool guest = it->second.guest;
    live_.erase(it);
    if (span != 0) {
        // The alignment test must match the one in Allocate, or the block would join a free list
        // with the wrong key.
        Retire(guest ? guest_ : arena_, p, span, guest && size >= kPageBytes);
    } else {
        std::free(p);
    }
    return true;
}

bool Pool::Holds(const void* p, std::size_t length) const {
    // Finds the first block that starts after p; the one before it is the only block that can
    // contain p.
    auto it = live_.upper_bound(const_cast<void*>(p));
    if (it == live_.begin()) return false;
    --it;
    const auto* start = static_cast<const std::uint8_t*>(it->first);
    const auto* at = static_cast<const std::uint8_t*>(p);
    // For a 0x20-byte block, offset 0x10 with length 0x10 is held and with length 0x11 is not.
    // Comparing with what remains avoids a sum that could wrap.
    return at >= start && static_cast<std::size_t>(at - start) <= it->second.size &&
           length <= it->second.size - static_cast<std::size_t>(at - start);
}

namespace {
// Ahead of each object: the pool it came from (null: the host heap) and the span it took.
struct ObjectHeader {
    Pool* pool;
    std::size_t span;
};
// Sixteen bytes keep the object after the header on the same 16-byte alignment as the block.
static_assert(sizeof(ObjectHeader) == 16);
}  // namespace

// Objects never come from the guest region and do not appear in the live blocks, tag counts or
// limits. Failure throws instead of returning null.
void* Pool::AllocateObject(std::size_t size) {
    const std::size_t need = sizeof(ObjectHeader) + (size == 0 ? 1 : size);
    const std::size_t span = (need + kRedZone + kGrain - 1) / kGrain * kGrain;
    void* block = arena_.base != nullptr ? Place(arena_, span) : nullptr;
    ObjectHeader header{this, span};
    if (block == nullptr) {
        block = std::malloc(need);
        if (block == nullptr) throw std::bad_alloc();
        header = ObjectHeader{nullptr, 0};
    } else {
        VLX_UNPOISON(block, need);
    }
    std::memcpy(block, &header, sizeof header);
    return static_cast<std::uint8_t*>(block) + sizeof(ObjectHeader);
}

void Pool::FreeObject(void* p) {
    if (p == nullptr) return;
    void* block = static_cast<std::uint8_t*>(p) - sizeof(ObjectHeader);
    ObjectHeader header;
    // The header is copied out first, since Retire may poison the block that holds it.
    std::memcpy(&header, block, sizeof header);
    if (header.pool == nullptr) {
        std::free(block);
    } else {
        Retire(header.pool->arena_, block, header.span);
    }
}

// Records offsets instead of addresses, so the book fits a region at another base. It holds no
// block contents; those are in the guest memory itself.
Pool::GuestBookkeeping Pool::ExportGuest() const {
    GuestBookkeeping book;
    if (guest_.base == nullptr) return book;
    auto off = [this](const void* p) { return static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - guest_.base); };
    book.used = guest_.used;
    book.limit = guest_.limit;
    for (const auto& [p, b] : live_) {
        if (b.guest) book.live.push_back({off(p), b.size, b.span, b.tag});
    }
    for (const auto& [key, list] : guest_.free) {
        std::vector<std::size_t> offsets;
        for (void* p : list) offsets.push_back(off(p));
        book.free.emplace_back(key, std::move(offsets));
    }
    // Quarantine and free-list order are kept, so allocations after an import reuse blocks in the
    // same sequence.
    for (const auto& [p, key] : guest_.quarantine) book.quarantine.emplace_back(off(p), key);
    return book;
}

// Without overOwn, any live guest block refuses the import. With it, each one must appear in the
// book with the same offset, size, span and tag, so no live pointer loses its block.
bool Pool::CanImportGuest(const GuestBookkeeping& book, bool overOwn) const {
    if (guest_.base == nullptr || book.used > guest_.size || book.limit > guest_.size) return false;
    for (const auto& [p, b] : live_) {
        if (!b.guest) continue;
        if (!overOwn) return false;
        const auto offset = static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - guest_.base);
        const bool kept = std::any_of(book.live.begin(), book.live.end(), [&](const GuestBookkeeping::Live& l) {
            return l.offset == offset && l.size == b.size && l.span == b.span && l.tag == b.tag;
        });
        if (!kept) return false;
    }
    return true;
}

bool Pool::ImportGuest(const GuestBookkeeping& book, bool overOwn) {
    if (!CanImportGuest(book, overOwn)) return false;
    // This CE's own guest blocks give way to the book's (the same blocks, by the check above).
    for (auto it = live_.begin(); it != live_.end();) {
        if (!it->second.guest) {
            ++it;
            continue;
        }
        TagStats& stats = stats_[it->second.tag];
        // The allocation total drops as well, because adding the book's blocks below raises it
        // again; a kept block is thus counted once.
        --stats.allocations;
        --stats.outstanding;
        stats.outstandingBytes -= it->second.size;
        liveBytes_ -= it->second.size;
        it = live_.erase(it);
    }
    guest_.Reset();
    guest_.used = book.used;
    guest_.limit = book.limit;
    for (const auto& l : book.live) {
        live_.emplace(guest_.base + l.offset, Block{l.tag, l.size, l.span, true});
        liveBytes_ += l.size;
        TagStats& stats = stats_[l.tag];
        ++stats.allocations;
        ++stats.outstanding;
        stats.outstandingBytes += l.size;
    }
    for (const auto& [key, offsets] : book.free) {
        auto& list = guest_.free[key];
        for (std::size_t o : offsets) list.push_back(guest_.base + o);
    }
    for (const auto& [o, key] : book.quarantine) {
        guest_.quarantine.emplace_back(guest_.base + o, key);
        guest_.quarantineBytes += key & ~std::size_t{1};
    }
    return true;
}

Pool::TagStats Pool::StatsFor(ULONG tag) const {
    // Looks the tag up without inserting, so asking about an unknown tag gives zeros and adds no
    // entry.
    auto it = stats_.find(tag);
    return it == stats_.end() ? TagStats{} : it->second;
}

void Pool::FailNext(std::uint64_t count, ULONG tag) {
    failCount_ = count;
    failTag_ = tag;
}

void Pool::ClearFailures() {
    failCount_ = 0;
    failTag_ = 0;
    predicate_ = nullptr;
}

// The low byte comes first: 0x6C6F6F50 gives "Pool". Unprintable bytes become dots.
std::string Pool::TagText(ULONG tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return text;
}

// Must run before ReleaseAll, which sets the outstanding counts to zero.
std::vector<std::string> Pool::LeakReport() const {
    std::vector<std::string> lines;
    for (const auto& [tag, stats] : stats_) {
        if (stats.outstanding == 0) continue;
        char line[128];
        std::snprintf(line, sizeof line, "pool tag '%s': %llu allocation(s), %llu byte(s) not freed",
                      TagText(tag).c_str(), static_cast<unsigned long long>(stats.outstanding),
                      static_cast<unsigned long long>(stats.outstandingBytes));
        lines.emplace_back(line);
    }
    return lines;
}

// Objects from AllocateObject must be freed before this, since their headers in the arena are
// wiped with it.
void Pool::ReleaseAll() {
    for (auto& [p, block] : live_) {
        if (block.span == 0) std::free(p);
    }
    live_.clear();
    // The next boot places its blocks as the first one did.
    if (arena_.base != nullptr && arena_.used != 0) {
        // Opened before the pages are given back, then closed again. Nothing past used was ever
        // handed out, so the rest is still untouched.
        VLX_UNPOISON(arena_.base, arena_.used);
        madvise(arena_.base, arena_.used, MADV_DONTNEED);
        VLX_POISON(arena_.base, arena_.used);
    }
    arena_.Reset();
    // A CE's region is its RAM, which its next power-on clears and gives again.
    guest_ = Region{};
    liveBytes_ = 0;
    // Totals of allocations and failures stay; only the outstanding figures start again.
    for (auto& [tag, stats] : stats_) {
        stats.outstanding = 0;
        stats.outstandingBytes = 0;
    }
}

}  // namespace sim
