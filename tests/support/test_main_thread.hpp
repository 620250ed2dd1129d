// A stand-in for the window's main thread: a loop on a thread of its own that runs posted work
// in order, and a collector of command answers that remembers where each one arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/app_dispatch.hpp"

namespace quill::test {

class TestMainThread final : public app::MainThread {
  public:
    TestMainThread();
    // Stops the loop; work still queued is released unrun.
    ~TestMainThread() override;

    bool is_current() const override;
    void post(platform::runtime::UniqueFunction<void()> work) override;

    // Runs the work on the loop and waits until it has run.
    void run_and_wait(platform::runtime::UniqueFunction<void()> work);

  private:
    void loop();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<platform::runtime::UniqueFunction<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

// Where code ran, as far as the tests care.
enum class ThreadKind { main_thread, worker, blocking, other };

// Collects answers; each records the kind of thread it arrived on.
class Answers {
  public:
    // Without a runtime (one that may be gone before the answers come) workers count as other.
    Answers(const TestMainThread& main, const platform::runtime::Runtime* runtime)
        : main_(&main), runtime_(runtime) {}

    app::AnswerCallback callback();
    // Waits until at least n answers arrived (or the time is up) and returns all of them.
    std::vector<app::Answer> wait_for(std::size_t n,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The single answer of a call that must get exactly one.
    app::Answer only();
    std::vector<ThreadKind> threads() const;
    ThreadKind here() const;

  private:
    const TestMainThread* main_;
    const platform::runtime::Runtime* runtime_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<app::Answer> answers_;
    std::vector<ThreadKind> threads_;
};

}  // namespace quill::test
