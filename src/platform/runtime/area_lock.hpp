// A blocking lock over one area's data that remembers a holder that failed while holding it.
// After such a failure the area is unusable for the rest of the run: every later user is told so
// at once (each caller maps that to its own sentence) instead of working on possibly broken data.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace quill::platform {

struct NoData {};

template <class T = NoData>
class AreaLock {
public:
    AreaLock() = default;
    explicit AreaLock(T initial) : data_(std::move(initial)) {}
    AreaLock(const AreaLock&) = delete;
    AreaLock& operator=(const AreaLock&) = delete;

    // Access while the lock is held. A guard destroyed during stack unwinding, or one whose holder
    // called fail(), leaves the area unusable.
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }

        T& operator*() { return owner_->data_; }
        T* operator->() { return &owner_->data_; }

        // The holder gave up half way: no later user may trust the data.
        void fail() { owner_->poisoned_ = true; }

    private:
        friend class AreaLock;
        Guard(AreaLock* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
        AreaLock* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    // Waits for the lock. Empty when the area was left unusable.
    std::optional<Guard> lock() {
        std::unique_lock<std::mutex> held(mutex_);
        if (poisoned_) return std::nullopt;
        return Guard(this, std::move(held));
    }

    enum class TryState { acquired, taken, unusable };

    // Takes the lock only when it is free.
    std::pair<TryState, std::optional<Guard>> try_lock() {
        std::unique_lock<std::mutex> held(mutex_, std::try_to_lock);
        if (!held.owns_lock()) return {TryState::taken, std::nullopt};
        if (poisoned_) return {TryState::unusable, std::nullopt};
        return {TryState::acquired, Guard(this, std::move(held))};
    }

    bool unusable() {
        std::lock_guard<std::mutex> held(mutex_);
        return poisoned_;
    }

private:
    std::mutex mutex_;
    T data_{};
    bool poisoned_ = false;
};

}  // namespace quill::platform
