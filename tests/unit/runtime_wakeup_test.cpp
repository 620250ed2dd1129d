// The wake-up signal of the background work: at most one pending wake-up.
#include <gtest/gtest.h>

#include <thread>

#include "platform/runtime/wakeup.hpp"

namespace {

using quill::platform::runtime::Wakeup;
using namespace std::chrono_literals;

// Runs the waits one after another on one io_context and gives their results.
std::vector<bool> waits(Wakeup& wakeup, std::vector<std::chrono::milliseconds> timeouts,
                        std::function<void()> meanwhile = {}) {
    asio::io_context io;
    std::vector<bool> results;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (auto t : timeouts) results.push_back(co_await wakeup.wait_for(t));
        },
        asio::detached);
    std::thread other;
    if (meanwhile) other = std::thread(meanwhile);
    io.run();
    if (other.joinable()) other.join();
    return results;
}

TEST(Wakeup, ANoticeGivenBeforeTheWaitEndsItAtOnceAndOnlyOnce) {
    Wakeup wakeup;
    wakeup.notify();
    wakeup.notify();  // still one pending wake-up
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waits(wakeup, {10s, 50ms}), (std::vector<bool>{true, false}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Wakeup, AWaitWithoutNoticeEndsAtItsTimeout) {
    Wakeup wakeup;
    EXPECT_EQ(waits(wakeup, {20ms}), (std::vector<bool>{false}));
}

TEST(Wakeup, ANoticeFromAnotherThreadWakesTheWaitingTask) {
    Wakeup wakeup;
    auto start = std::chrono::steady_clock::now();
    auto results = waits(wakeup, {30s}, [&] {
        std::this_thread::sleep_for(50ms);
        wakeup.notify();
    });
    EXPECT_EQ(results, (std::vector<bool>{true}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    // The notice was used up by that wait.
    EXPECT_EQ(waits(wakeup, {20ms}), (std::vector<bool>{false}));
}

}  // namespace
