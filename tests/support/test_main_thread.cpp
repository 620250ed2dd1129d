/*
 * Runs posted work in order on one thread and records command answers with the kind of thread they
 * came in on. post() fills a queue under mutex_ and wakes loop(), which takes one item at a time
 * and runs it with the mutex released. Answers has a mutex of its own: its callback stores answers
 * from whichever thread delivers them, while the test waits in wait_for() or only().
 */
#include "support/test_main_thread.hpp"

#include <gtest/gtest.h>

namespace quill::test {

// thread_ is the last member declared, so the mutex, condition variable, queue and flag exist
// before loop() starts using them.
TestMainThread::TestMainThread() : thread_([this] { loop(); }) {}

TestMainThread::~TestMainThread() {
    {
        std::lock_guard<std::mutex> held(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // Released here, unrun, like a main loop that has gone away.
    queue_.clear();
}

bool TestMainThread::is_current() const {
    return std::this_thread::get_id() == thread_.get_id();
}

void TestMainThread::post(platform::runtime::UniqueFunction<void()> work) {
    {
        std::lock_guard<std::mutex> held(mutex_);
        // Work posted once the destructor has begun is dropped, so the queue no longer grows after
        // the flag is set.
        if (stopping_) return;
        queue_.push_back(std::move(work));
    }
    wake_.notify_one();
}

// Must not be called on the loop's own thread: it would wait there for work that this same thread
// has yet to run.
void TestMainThread::run_and_wait(platform::runtime::UniqueFunction<void()> work) {
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
    post([&, work = std::move(work)]() mutable {
        work();
        std::lock_guard<std::mutex> held(done_mutex);
        done = true;
        // Notified with done_mutex held: the waiter cannot return and destroy done_cv, a local of
        // its stack frame, until this call is over.
        done_cv.notify_all();
    });
    std::unique_lock<std::mutex> held(done_mutex);
    done_cv.wait(held, [&] { return done; });
}

void TestMainThread::loop() {
    std::unique_lock<std::mutex> held(mutex_);
    for (;;) {
        wake_.wait(held, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        auto work = std::move(queue_.front());
        queue_.pop_front();
        // Unlocked while the work runs, so that it can post more work itself. It is also destroyed
        // before the lock is taken again, because releasing its captures may run code that posts.
        held.unlock();
        work();
        work = nullptr;
        held.lock();
    }
}

ThreadKind Answers::here() const {
    if (main_->is_current()) return ThreadKind::main_thread;
    if (platform::runtime::Runtime::on_blocking_thread()) return ThreadKind::blocking;
    if (runtime_ && runtime_->on_worker_thread()) return ThreadKind::worker;
    return ThreadKind::other;
}

app::AnswerCallback Answers::callback() {
    return [this](app::Answer answer) {
        ThreadKind kind = here();
        std::lock_guard<std::mutex> held(mutex_);
        answers_.push_back(std::move(answer));
        threads_.push_back(kind);
        arrived_.notify_all();
    };
}

std::vector<app::Answer> Answers::wait_for(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> held(mutex_);
    // A timeout is not reported here; the caller sees it as fewer than n answers.
    arrived_.wait_for(held, limit, [&] { return answers_.size() >= n; });
    return answers_;
}

app::Answer Answers::only() {
    auto all = wait_for(1);
    // A second answer would come right behind the first; give it a moment to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> held(mutex_);
    EXPECT_EQ(answers_.size(), 1u) << "a call must be answered exactly once";
    if (answers_.empty()) return app::Answer::rejection("<no answer>");
    return answers_.front();
}

std::vector<ThreadKind> Answers::threads() const {
    std::lock_guard<std::mutex> held(mutex_);
    return threads_;
}

}  // namespace quill::test
