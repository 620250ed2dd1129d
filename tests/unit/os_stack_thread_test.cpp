// Work on a thread with a stack of its own size.
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "platform/os/stack_thread.hpp"

namespace {

using quill::platform::os::run_on_stack;

// Runs a body through run_on_stack and checks what comes back: a value computed on another thread
// with at least the asked stack, or a failed result when the body throws.
TEST(StackThread, RunsTheBodyOnAThreadWithTheAskedStackAndGivesItsValue) {
    const std::size_t eight_mib = 8u * 1024 * 1024;
    auto caller = pthread_self();
    auto result = run_on_stack<std::size_t>(eight_mib, std::function<std::size_t()>([&] {
                                                EXPECT_FALSE(pthread_equal(caller, pthread_self()));
                                                pthread_attr_t attr;
                                                std::size_t size = 0;
                                                // The body queries its own running thread, so the
                                                // returned size is what that thread has, not an echo
                                                // of the request.
                                                pthread_getattr_np(pthread_self(), &attr);
                                                pthread_attr_getstacksize(&attr, &size);
                                                pthread_attr_destroy(&attr);
                                                return size;
                                            }));
    ASSERT_TRUE(result.ok()) << result.error();
    // At least rather than equal, so a stack rounded up still passes.
    EXPECT_GE(*result, eight_mib);
}

TEST(StackThread, ABodyThatThrowsIsAFailure) {
    auto result = run_on_stack<int>(
        1u << 20, std::function<int()>([]() -> int { throw std::runtime_error("kaputt"); }));
    ASSERT_FALSE(result.ok());
    // The sentence is fixed; the exception's own text "kaputt" does not reach the caller.
    EXPECT_EQ(result.error(), "Die Arbeit auf dem Startfaden ist fehlgeschlagen.");
}

}  // namespace
