// The world's double-ended queue in one block, against std::deque under the same operations.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "sim/core/ring.h"

namespace {

// Pushes at both ends, pops, removals from the middle and clears, long enough that the front
// wraps round the block many times and the block grows more than once; the elements own heap
// memory, so a slot left constructed or destroyed twice shows under the sanitizers.
TEST(Ring, KeepsTheOrderOfADequeThroughWrapsGrowthAndRemovals) {
    sim::Ring<std::unique_ptr<std::string>> ring;
    std::deque<std::string> model;
    std::uint64_t x = 12345;
    auto next = [&] {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<unsigned>(x >> 33);
    };
    for (int step = 0; step < 20000; ++step) {
        const unsigned op = next() % 10;
        const std::string v = std::to_string(step);
        if (op < 3) {
            ring.push_back(std::make_unique<std::string>(v));
            model.push_back(v);
        } else if (op < 5) {
            ring.push_front(std::make_unique<std::string>(v));
            model.push_front(v);
        } else if (op < 7 && !model.empty()) {
            ring.pop_front();
            model.pop_front();
        } else if (op < 8 && !model.empty()) {
            ring.pop_back();
            model.pop_back();
        } else if (op < 9 && !model.empty()) {
            const std::size_t at = next() % model.size();
            auto it = ring.begin();
            for (std::size_t i = 0; i < at; ++i) ++it;
            const auto after = ring.erase(it);
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
            ASSERT_EQ(after == ring.end(), at == model.size());
            if (at < model.size()) {
                ASSERT_EQ(**after, model[at]);
            }
        } else if (next() % 50 == 0) {
            ring.clear();
            model.clear();
        }
        ASSERT_EQ(ring.size(), model.size());
        if (!model.empty()) {
            ASSERT_EQ(*ring.front(), model.front());
            ASSERT_EQ(*ring.back(), model.back());
        }
    }
    std::size_t i = 0;
    for (const auto& v : ring) EXPECT_EQ(*v, model[i++]);
    EXPECT_EQ(i, model.size());
    // A copy is its own queue; a moved-from one is empty.
    sim::Ring<int> a;
    for (int k = 0; k < 20; ++k) a.push_front(int{k});
    sim::Ring<int> b = a;
    b.pop_front();
    EXPECT_EQ(a.size(), 20u);
    EXPECT_EQ(a.front(), 19);
    EXPECT_EQ(b.front(), 18);
    sim::Ring<int> c = std::move(a);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(c.size(), 20u);
    EXPECT_EQ(c.back(), 0);
}

}  // namespace
