/*
 * Replaces time, thread starts, waits and the application handle of the background work with
 * versions that a test can steer and question. The background work runs the callables handed out
 * here, while the test moves time with advance() and reads counts and records from the same
 * mutex-guarded state. Callables of ScaledTime and ControlledWaits share ownership of that state
 * and may outlive their object; a thread starter needs its TrackedThreads alive.
 */
#include "support/background_seams.hpp"

#include <algorithm>
#include <utility>

namespace quill::test {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The condition is tested before the clock, so it runs at least once even with a zero limit, and
// once more after the last pause.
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
    bool held = false;
    steady_clock::time_point base = steady_clock::now();
    steady_clock::duration offset{0};
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false;
    std::map<milliseconds, std::size_t> sleeps;
    std::size_t readings = 0;
};

ScaledTime::ScaledTime(int scale, ClockMode mode) : state_(std::make_shared<State>()) {
    // A scale of 0 or less becomes 1, because the sleeper divides by it.
    state_->scale = std::max(1, scale);
    state_->held = mode == ClockMode::held;
}

inbox_watcher::Sleeper ScaledTime::sleeper() const {
    return [s = state_](milliseconds duration) {
        std::unique_lock<std::mutex> held(s->mutex);
        ++s->sleeps[duration];
        // Microseconds keep short pauses from rounding to nothing: 50 ms at scale 100 becomes 500
        // microseconds, where whole milliseconds would give 0.
        const auto real =
            std::chrono::duration_cast<std::chrono::microseconds>(duration) / s->scale;
        // Waiting gives up the mutex, so clock readings and other sleepers go on meanwhile. The
        // predicate also ends the wait at once when shut_down() came first.
        s->wake.wait_for(held, real, [&] { return s->stopped; });
        return !s->stopped;
    };
}

inbox_watcher::Clock ScaledTime::clock() const {
    return [s = state_] {
        std::lock_guard<std::mutex> held(s->mutex);
        ++s->readings;
        // Real time is scaled, but advance() counts as it is: at scale 100, 20 ms after
        // construction and after an advance of 1500 s, the clock reads base + 2 s + 1500 s, or
        // base + 1500 s when held.
        const auto ran = s->held ? steady_clock::duration(0) : steady_clock::now() - s->base;
        return s->base + ran * s->scale + s->offset;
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
    // Captures the object itself, since new threads go into its own list; the callable must not be
    // used after the object is gone.
    return [this](platform::runtime::UniqueFunction<void()> body) {
        {
            std::lock_guard<std::mutex> held(state_->mutex);
            if (state_->to_refuse > 0) {
                --state_->to_refuse;
                ++state_->refused;
                return false;
            }
            ++state_->started;
            // Counted here and not in the new thread, so running() already includes a thread that
            // has yet to be scheduled. A third start beside two running threads lifts both numbers
            // to 3; later exits lower only running.
            state_->most = std::max(state_->most, ++state_->running);
        }
        std::lock_guard<std::mutex> held(threads_mutex_);
        threads_.emplace_back([s = state_, body = std::move(body)]() mutable {
            body();
            // Destroys the body and its captures before the count falls, so a running() of 0 means
            // they are released too.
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
    // Repeats until the list is empty, because a body being joined may start further threads.
    // Swapping the list out leaves the lock free during join(); otherwise such a start would block
    // while join() waits for it. A tracked thread must not call this, as it cannot join itself.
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

struct ControlledWaits::State {
    std::chrono::system_clock::time_point start;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::chrono::seconds elapsed{0};
    std::vector<Record> waits;

    void ended(std::size_t index, bool woken) {
        std::lock_guard<std::mutex> held(mutex);
        waits[index].woken = woken;
        changed.notify_all();
    }
};

namespace {

// Short real waits on the signal, so that the fake time is looked at in between; a firing
// between two of them stays pending for the next.
platform::runtime::Task<bool> controlled_wait(std::shared_ptr<ControlledWaits::State> s,
                                              const platform::runtime::WakeSignal& wakeup,
                                              std::chrono::seconds limit) {
    std::size_t index = 0;
    std::chrono::seconds until{0};
    {
        std::lock_guard<std::mutex> held(s->mutex);
        index = s->waits.size();
        s->waits.push_back({limit, s->elapsed, std::nullopt});
        // Set under the same lock as the record, so no advance() falls between them. A wait begun
        // at 10 s with a limit of 30 s is over once elapsed reaches 40 s.
        until = s->elapsed + limit;
        s->changed.notify_all();
    }
    for (;;) {
        // The signal is asked first, so a firing wins over a limit that has passed as well. As
        // advance() notifies nobody, this short pause is what brings the loop back to the fake
        // time.
        if (co_await wakeup.wait_for(milliseconds(2))) {
            s->ended(index, true);
            co_return true;
        }
        bool over = false;
        {
            std::lock_guard<std::mutex> held(s->mutex);
            over = s->elapsed >= until;
        }
        if (over) {
            s->ended(index, false);
            co_return false;
        }
    }
}

}  // namespace

ControlledWaits::ControlledWaits(std::chrono::system_clock::time_point start)
    : state_(std::make_shared<State>()) {
    state_->start = start;
}

check_loop::Wait ControlledWaits::wait() const {
    // The coroutine shares ownership of the state but only refers to the signal, which must stay
    // alive until the wait ends.
    return [s = state_](const platform::runtime::WakeSignal& wakeup, std::chrono::seconds limit) {
        return controlled_wait(s, wakeup, limit);
    };
}

std::function<std::chrono::system_clock::time_point()> ControlledWaits::clock() const {
    return [s = state_] {
        std::lock_guard<std::mutex> held(s->mutex);
        return s->start + s->elapsed;
    };
}

void ControlledWaits::advance(std::chrono::seconds by) {
    std::lock_guard<std::mutex> held(state_->mutex);
    state_->elapsed += by;
}

std::chrono::seconds ControlledWaits::elapsed() const {
    std::lock_guard<std::mutex> held(state_->mutex);
    return state_->elapsed;
}

std::vector<ControlledWaits::Record> ControlledWaits::waits() const {
    std::lock_guard<std::mutex> held(state_->mutex);
    return state_->waits;
}

bool ControlledWaits::wait_for(std::size_t n, bool ended, milliseconds limit) const {
    std::unique_lock<std::mutex> held(state_->mutex);
    return state_->changed.wait_for(held, limit, [&] {
        if (state_->waits.size() < n) return false;
        // Only the nth wait is looked at, counted from 1, so with `ended` n must be at least 1.
        return !ended || state_->waits[n - 1].woken.has_value();
    });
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
    // Events and notices share one condition variable, so all waiters are woken and each checks
    // its own count.
    changed_.notify_all();
}

void RecordingHandle::notify(std::string title, std::string body) {
    std::lock_guard<std::mutex> held(mutex_);
    notices_.push_back({std::move(title), std::move(body)});
    changed_.notify_all();
}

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

std::vector<RecordingHandle::Notice> RecordingHandle::notices() const {
    std::lock_guard<std::mutex> held(mutex_);
    return notices_;
}

bool RecordingHandle::wait_for_notices(std::size_t n, milliseconds limit) const {
    std::unique_lock<std::mutex> held(mutex_);
    return changed_.wait_for(held, limit, [&] { return notices_.size() >= n; });
}

}  // namespace quill::test
