#include "support/background_seams.hpp"

#include <algorithm>
#include <utility>

namespace quill::test {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

bool eventually(const std::function<bool()>& condition, milliseconds limit) {
    const auto end = steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (steady_clock::now() > end) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
}

struct ScaledTime::State {
    int scale = 1;
    steady_clock::time_point base = steady_clock::now();
    steady_clock::duration offset{0};
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false;
    std::map<milliseconds, std::size_t> sleeps;
    std::size_t readings = 0;
};

ScaledTime::ScaledTime(int scale) : state_(std::make_shared<State>()) {
    state_->scale = std::max(1, scale);
}

inbox_watcher::Sleeper ScaledTime::sleeper() const {
    return [s = state_](milliseconds duration) {
        std::unique_lock<std::mutex> held(s->mutex);
        ++s->sleeps[duration];
        const auto real =
            std::chrono::duration_cast<std::chrono::microseconds>(duration) / s->scale;
        s->wake.wait_for(held, real, [&] { return s->stopped; });
        return !s->stopped;
    };
}

inbox_watcher::Clock ScaledTime::clock() const {
    return [s = state_] {
        std::lock_guard<std::mutex> held(s->mutex);
        ++s->readings;
        return s->base + (steady_clock::now() - s->base) * s->scale + s->offset;
    };
}

void ScaledTime::advance(std::chrono::seconds by) {
    std::lock_guard<std::mutex> held(state_->mutex);
    state_->offset += by;
}

void ScaledTime::shut_down() {
    std::lock_guard<std::mutex> held(state_->mutex);
    state_->stopped = true;
    state_->wake.notify_all();
}

std::size_t ScaledTime::sleeps(milliseconds of) const {
    std::lock_guard<std::mutex> held(state_->mutex);
    auto it = state_->sleeps.find(of);
    return it == state_->sleeps.end() ? 0 : it->second;
}

std::size_t ScaledTime::readings() const {
    std::lock_guard<std::mutex> held(state_->mutex);
    return state_->readings;
}

struct TrackedThreads::State {
    mutable std::mutex mutex;
    int to_refuse = 0;
    int started = 0;
    int refused = 0;
    int running = 0;
    int most = 0;
};

TrackedThreads::TrackedThreads() : state_(std::make_shared<State>()) {}

TrackedThreads::~TrackedThreads() {
    join_all();
}

platform::runtime::ThreadStarter TrackedThreads::starter() {
    return [this](platform::runtime::UniqueFunction<void()> body) {
        {
            std::lock_guard<std::mutex> held(state_->mutex);
            if (state_->to_refuse > 0) {
                --state_->to_refuse;
                ++state_->refused;
                return false;
            }
            ++state_->started;
            state_->most = std::max(state_->most, ++state_->running);
        }
        std::lock_guard<std::mutex> held(threads_mutex_);
        threads_.emplace_back([s = state_, body = std::move(body)]() mutable {
            body();
            body = nullptr;
            std::lock_guard<std::mutex> done(s->mutex);
            --s->running;
        });
        return true;
    };
}

void TrackedThreads::refuse(int n) {
    std::lock_guard<std::mutex> held(state_->mutex);
    state_->to_refuse = n;
}

void TrackedThreads::join_all() {
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> held(threads_mutex_);
            threads.swap(threads_);
        }
        if (threads.empty()) return;
        for (std::thread& t : threads) t.join();
    }
}

int TrackedThreads::started() const {
    std::lock_guard<std::mutex> held(state_->mutex);
    return state_->started;
}

int TrackedThreads::refused() const {
    std::lock_guard<std::mutex> held(state_->mutex);
    return state_->refused;
}

int TrackedThreads::running() const {
    std::lock_guard<std::mutex> held(state_->mutex);
    return state_->running;
}

int TrackedThreads::most_running() const {
    std::lock_guard<std::mutex> held(state_->mutex);
    return state_->most;
}

void RecordingHandle::emit(std::string event, nlohmann::json payload) {
    bool woken = false;
    if (wakeup_) {
        // Nobody waits on this signal: a firing before the event left its permit.
        auto waiter = wakeup_->wait_for(milliseconds(0));
        woken = waiter.await_ready();
    }
    std::lock_guard<std::mutex> held(mutex_);
    events_.push_back({std::move(event), std::move(payload), woken});
    changed_.notify_all();
}

void RecordingHandle::notify(std::string, std::string) {}

std::vector<RecordingHandle::Event> RecordingHandle::events() const {
    std::lock_guard<std::mutex> held(mutex_);
    return events_;
}

std::size_t RecordingHandle::count() const {
    std::lock_guard<std::mutex> held(mutex_);
    return events_.size();
}

bool RecordingHandle::wait_for(std::size_t n, milliseconds limit) const {
    std::unique_lock<std::mutex> held(mutex_);
    return changed_.wait_for(held, limit, [&] { return events_.size() >= n; });
}

}  // namespace quill::test
