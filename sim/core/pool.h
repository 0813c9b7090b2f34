// A machine's non-paged pool: tagged allocations counted per tag, an optional limit, injectable
// failures, and a report of what is still allocated when the machine stops. Blocks come from the
// machine's own arena, reserved at a fixed address where the host allows it, and are placed by a
// deterministic rule: the addresses the machine's code sees are the same in every run of a seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/nt/ntdef.h"

namespace sim {

class Pool {
public:
    Pool() = default;
    // Reserves the arena, at `preferredBase` when that range is free in this process.
    void UseArena(std::uintptr_t preferredBase);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Answers null when the allocation fails (injected, or over the limit).
    void* Allocate(POOL_TYPE type, std::size_t size, ULONG tag);
    // Memory for the C++ objects of the machine's software (driver instances, image data): from
    // the arena too, so their addresses repeat, but outside the pool's accounting and failures.
    // Everything it gives must be freed before ReleaseAll.
    void* AllocateObject(std::size_t size);
    static void FreeObject(void* p);
    // A CE's pool: from now until ReleaseAll, allocations come from `size` bytes of the CE's RAM
    // at `base` (its kernel memory above 1 MB), placed by the same rule, up to `limit` bytes of
    // it (the rest above belongs to contiguous memory); objects stay in the machine's arena.
    // Blocks of a page or more start on a page there, as a CE's drivers expect of large pool.
    void UseGuestRegion(std::uint8_t* base, std::size_t size);
    bool HasGuestRegion() const { return guest_.base != nullptr; }
    // Bytes of the guest region the pool has ever placed blocks in, from its start.
    std::size_t GuestUsed() const { return guest_.used; }
    void SetGuestLimit(std::size_t limit) { guest_.limit = limit; }
    // A CE's pool bookkeeping as plain values (offsets in the guest region), for a snapshot of the
    // CE: the region's use and limit, its live blocks, free lists and quarantine in order.
    struct GuestBookkeeping {
        struct Live {
            std::size_t offset, size, span;
            ULONG tag;
        };
        std::size_t used = 0, limit = 0;
        std::vector<Live> live;
        std::vector<std::pair<std::size_t, std::vector<std::size_t>>> free;  // key, offsets
        std::vector<std::pair<std::size_t, std::size_t>> quarantine;          // offset, key
    };
    GuestBookkeeping ExportGuest() const;
    // Whether ImportGuest would take `book`: without `overOwn` this CE's guest region must hold no
    // live block; with it (a CE whose runtime started as the other's did), each of its live guest
    // blocks must be one of the book's, at the same offset with the same size and tag, for the
    // CE's memory becomes the other's and its runtime goes on using those blocks.
    bool CanImportGuest(const GuestBookkeeping& book, bool overOwn = false) const;
    // Takes another CE's bookkeeping in place of this one's (refused, changing nothing, where
    // CanImportGuest says no); the tag counts follow the blocks.
    bool ImportGuest(const GuestBookkeeping& book, bool overOwn = false);
    // Whether `address` lies in this pool's arena.
    bool Contains(std::uintptr_t address) const {
        const auto base = reinterpret_cast<std::uintptr_t>(arena_.base);
        return arena_.base != nullptr && address >= base && address < base + arena_.size;
    }
    // Answers false when `p` is not an allocation of this pool.
    bool Free(void* p);
    // Whether [p, p + length) lies inside one allocation not yet freed.
    bool Holds(const void* p, std::size_t length) const;

    struct TagStats {
        std::uint64_t allocations = 0;  // successful allocations ever made
        std::uint64_t failures = 0;     // allocations refused
        std::uint64_t outstanding = 0;  // allocations not yet freed
        std::uint64_t outstandingBytes = 0;
    };
    const std::map<ULONG, TagStats>& Stats() const { return stats_; }
    TagStats StatsFor(ULONG tag) const;
    std::uint64_t OutstandingCount() const { return live_.size(); }
    std::uint64_t OutstandingBytes() const { return liveBytes_; }

    // Failure injection: the next `count` allocations (of `tag`, or any tag when 0) fail.
    void FailNext(std::uint64_t count, ULONG tag = 0);
    // A predicate asked before each allocation: true makes it fail.
    void SetFailurePredicate(std::function<bool(ULONG tag, std::size_t size)> predicate) {
        predicate_ = std::move(predicate);
    }
    void ClearFailures();
    void SetLimitBytes(std::uint64_t limit) { limitBytes_ = limit; }

    // One line per tag with outstanding allocations; empty when none.
    std::vector<std::string> LeakReport() const;
    // Frees everything (the machine stopped).
    void ReleaseAll();

    static std::string TagText(ULONG tag);

private:
    struct Block {
        ULONG tag;
        std::size_t size;
        std::size_t span = 0;  // bytes taken from the arena (0: from the host heap)
        bool guest = false;    // from the guest region
    };
    // Bump allocation, free lists by span, and a bounded first-in first-out quarantine so that a
    // freed block is not handed out again at once (a late use of it stays visible).
    struct Region {
        std::uint8_t* base = nullptr;
        std::size_t size = 0;
        std::size_t limit = 0;  // bytes from base that may be used
        std::size_t used = 0;
        std::map<std::size_t, std::vector<void*>> free;  // by span (+1: page aligned)
        std::deque<std::pair<void*, std::size_t>> quarantine;
        std::size_t quarantineBytes = 0;
        bool poison = true;
        void Reset();
    };
    static void* Place(Region& region, std::size_t span, bool pageAligned = false);
    static void Retire(Region& region, void* p, std::size_t span, bool pageAligned = false);
    Region arena_;
    Region guest_;
    std::map<void*, Block> live_;
    std::map<ULONG, TagStats> stats_;
    std::uint64_t liveBytes_ = 0;
    std::uint64_t limitBytes_ = 0;
    std::uint64_t failCount_ = 0;
    ULONG failTag_ = 0;
    std::function<bool(ULONG, std::size_t)> predicate_;
};

}  // namespace sim
