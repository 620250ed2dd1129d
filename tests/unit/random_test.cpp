/*
 * Checks that random draws have the requested size and differ from each other, first one after
 * another and then from eight threads at once.
 */
#include "platform/crypto/random.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quill::platform::crypto {
namespace {

TEST(Random, DrawsFreshBytesOfTheAskedSize) {
    std::set<std::string> draws;
    for (int i = 0; i < 16; ++i) {
        auto bytes = random_bytes(32);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->size(), 32u);
        draws.emplace(bytes->begin(), bytes->end());
    }
    EXPECT_EQ(draws.size(), 16u);  // 256-bit draws do not repeat

    auto none = random_bytes(0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(Random, UsableFromSeveralThreads) {
    // All eight buffers exist before a thread starts, so the captured references stay valid, and
    // each thread writes only its own buffer. Reading waits for the joins.
    std::vector<SecretBytes> drawn(8);
    std::vector<std::thread> threads;
    for (auto& out : drawn)
        threads.emplace_back([&out] {
            out.resize(16);
            ASSERT_TRUE(fill_random(out));
        });
    for (auto& t : threads) t.join();
    std::set<std::string> distinct;
    for (const auto& d : drawn) distinct.emplace(d.begin(), d.end());
    EXPECT_EQ(distinct.size(), drawn.size());
}

}  // namespace
}  // namespace quill::platform::crypto
