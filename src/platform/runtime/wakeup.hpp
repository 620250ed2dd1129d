// A wake-up signal for tasks on the asynchronous runtime that keeps at most one pending
// wake-up: a notification given while nobody waits ends the next wait at once.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

namespace quill::platform::runtime {

class Wakeup {
  public:
    // Wakes the longest waiting task, or leaves one pending wake-up when none waits.
    void notify() {
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty()) {
                pending_ = true;
                return;
            }
            waiter = waiters_.front();
            waiters_.pop_front();
            waiter->woken = true;
        }
        // The timer belongs to the waiting task's executor; cancel it there.
        asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
    }

    // Waits until notified or until `timeout` has passed. True when woken.
    asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout) {
        auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
        {
            std::lock_guard lock(mutex_);
            if (pending_) {
                pending_ = false;
                co_return true;
            }
            waiter->timer.expires_after(timeout);
            waiters_.push_back(waiter);
        }
        std::error_code ignored;
        co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        std::lock_guard lock(mutex_);
        std::erase(waiters_, waiter);
        co_return waiter->woken;
    }

  private:
    struct Waiter {
        explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
        asio::steady_timer timer;
        bool woken = false;
    };
    std::mutex mutex_;
    bool pending_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace quill::platform::runtime
