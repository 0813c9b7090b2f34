#include "sim/core/pool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

Pool::~Pool() { ReleaseAll(); }

void* Pool::Allocate(POOL_TYPE, std::size_t size, ULONG tag) {
    TagStats& stats = stats_[tag];
    bool fail = false;
    if (failCount_ > 0 && (failTag_ == 0 || failTag_ == tag)) {
        --failCount_;
        fail = true;
    }
    if (!fail && predicate_ && predicate_(tag, size)) fail = true;
    if (!fail && limitBytes_ != 0 && liveBytes_ + size > limitBytes_) fail = true;
    if (fail) {
        ++stats.failures;
        return nullptr;
    }
    // Pool memory is not zeroed; a fixed pattern keeps runs repeatable.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        ++stats.failures;
        return nullptr;
    }
    std::memset(p, 0xCC, size);
    live_.emplace(p, Block{tag, size});
    liveBytes_ += size;
    ++stats.allocations;
    ++stats.outstanding;
    stats.outstandingBytes += size;
    return p;
}

bool Pool::Free(void* p) {
    auto it = live_.find(p);
    if (it == live_.end()) return false;
    TagStats& stats = stats_[it->second.tag];
    --stats.outstanding;
    stats.outstandingBytes -= it->second.size;
    liveBytes_ -= it->second.size;
    live_.erase(it);
    std::free(p);
    return true;
}

Pool::TagStats Pool::StatsFor(ULONG tag) const {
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

std::string Pool::TagText(ULONG tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return text;
}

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

void Pool::ReleaseAll() {
    for (auto& [p, block] : live_) std::free(p);
    live_.clear();
    liveBytes_ = 0;
    for (auto& [tag, stats] : stats_) {
        stats.outstanding = 0;
        stats.outstandingBytes = 0;
    }
}

}  // namespace sim
