/*
 * Checks the lock that guards an area of data and the string that holds a secret. A lock whose
 * holder throws or reports failure refuses later users, since the data may be half changed; a
 * normal release keeps it usable.
 */
#include "platform/runtime/area_lock.hpp"
#include "platform/crypto/secret.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quill::platform {
namespace {

TEST(AreaLock, HolderThatThrowsLeavesTheAreaUnusable) {
    AreaLock<int> lock(1);
    try {
        auto guard = lock.lock();
        ASSERT_TRUE(guard);
        **guard = 2;
        throw std::runtime_error("mitten drin");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(lock.lock());
    EXPECT_TRUE(lock.unusable());
    // try_lock tells an unusable lock apart from a taken one, so a caller knows that waiting will
    // not help.
    EXPECT_EQ(lock.try_lock().first, AreaLock<int>::TryState::unusable);
}

TEST(AreaLock, ExplicitFailureAndNormalRelease) {
    AreaLock<> ok_lock;
    { auto g = ok_lock.lock(); }
    EXPECT_TRUE(ok_lock.lock());

    AreaLock<> failed;
    {
        auto g = failed.lock();
        // Has the same effect as an exception, for holders that notice a failure without throwing.
        g->fail();
    }
    EXPECT_FALSE(failed.lock());
}

TEST(AreaLock, TryLockReportsATakenLockWithoutWaiting) {
    AreaLock<int> lock(0);
    auto held = lock.lock();
    std::thread other([&] { EXPECT_EQ(lock.try_lock().first, AreaLock<int>::TryState::taken); });
    other.join();
}

TEST(AreaLock, SerialisesChangesFromManyThreads) {
    AreaLock<int> lock(0);
    std::vector<std::thread> threads;
    // 8 threads times 1000 steps give 8000; a lost increment would leave less.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                auto g = lock.lock();
                **g += 1;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(**lock.lock(), 8000);
}

TEST(SecretString, WipeEmptiesAndCopiesAreIndependent) {
    crypto::SecretString a("geheim123");
    crypto::SecretString b = a;
    a.wipe();
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.view(), "geheim123");
    // Moving empties the source, so the secret is not left in two strings.
    crypto::SecretString c = std::move(b);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(c.view(), "geheim123");
}

}  // namespace
}  // namespace quill::platform
