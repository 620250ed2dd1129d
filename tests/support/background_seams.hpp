// Seams for the tests of the background work: a scaled sleeper and clock, a thread starter that
// keeps its threads so the test can join them, and an application handle that records what the
// background work told the page.
//
//   test::ScaledTime time(100);          // one real millisecond stands for 100
//   test::ScaledTime held(100, test::ScaledTime::ClockMode::held);  // clock: by advance() only
//   seams.watch.sleep = time.sleeper();  // a 300-step pause takes 3 s
//   seams.watch.now = time.clock();
//   time.advance(std::chrono::seconds(1500));
//   test::TrackedThreads threads;        // joined on destruction
//   seams.start_thread = threads.starter();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "background/check_loop.hpp"
#include "background/inbox_watcher.hpp"
#include "platform/runtime/runtime.hpp"
#include "profile/app_handle.hpp"

namespace quill::test {

// Polls until the condition holds; false when it still does not after the limit.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

class ScaledTime {
  public:
    // How the clock moves: `scaled` runs `scale` times faster than the real time, `held` stands
    // still but for advance(), so that a test under load never sees a phase end by itself.
    enum class ClockMode { scaled, held };

    explicit ScaledTime(int scale, ClockMode mode = ClockMode::scaled);
    // Sleeps a scale-th of the asked time and counts the call by its duration. After
    // shut_down() it returns false at once, and wakes those sleeping.
    inbox_watcher::Sleeper sleeper() const;
    // Starts at the real time and runs `scale` times faster (or not at all when held), plus
    // every advance().
    inbox_watcher::Clock clock() const;
    void advance(std::chrono::seconds by);
    void shut_down();

    // Sleeper calls of that duration so far.
    std::size_t sleeps(std::chrono::milliseconds of) const;
    // Clock readings so far.
    std::size_t readings() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

class TrackedThreads {
  public:
    TrackedThreads();
    // Joins every thread it started.
    ~TrackedThreads();
    TrackedThreads(const TrackedThreads&) = delete;
    TrackedThreads& operator=(const TrackedThreads&) = delete;

    platform::runtime::ThreadStarter starter();
    // The next n starts are refused, as a system out of threads would.
    void refuse(int n);
    void join_all();

    int started() const;
    int refused() const;
    int running() const;
    // The most threads that ran at the same time.
    int most_running() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::mutex threads_mutex_;
    std::vector<std::thread> threads_;
};

// The check loop's wait and the pass's clock, run by the test on one fake time that moves only by
// advance(). A wait ends when the wake-up signal fires, or once the fake time has passed its
// limit; each wait is recorded with how it ended.
//
//   test::ControlledWaits waits;
//   seams.wait = waits.wait();
//   seams.pass.now = waits.clock();
//   waits.advance(std::chrono::seconds(10));
class ControlledWaits {
  public:
    struct Record {
        std::chrono::seconds limit{0};
        std::chrono::seconds began{0};  // the fake time when it began
        std::optional<bool> woken;      // set when it ended: true by the signal
    };

    // The fake time starts at `start`.
    explicit ControlledWaits(std::chrono::system_clock::time_point start = {});

    check_loop::Wait wait() const;
    std::function<std::chrono::system_clock::time_point()> clock() const;
    void advance(std::chrono::seconds by);
    // The fake time passed since the start.
    std::chrono::seconds elapsed() const;

    std::vector<Record> waits() const;
    // Until n waits have begun (or, with `ended`, ended); false when not within the limit.
    bool wait_for(std::size_t n, bool ended = false,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// Records every event and every desktop notice; with a wake-up signal nobody waits on, it also
// notes for each event whether the signal had been fired before it (and takes that permit).
class RecordingHandle final : public app::AppHandle {
  public:
    struct Event {
        std::string name;
        nlohmann::json payload;
        bool woken = false;
    };
    struct Notice {
        std::string title;
        std::string body;
        bool operator==(const Notice&) const = default;
    };

    explicit RecordingHandle(std::optional<platform::runtime::WakeSignal> wakeup = std::nullopt)
        : wakeup_(std::move(wakeup)) {}

    void emit(std::string event, nlohmann::json payload) override;
    void notify(std::string title, std::string body) override;

    std::vector<Event> events() const;
    std::size_t count() const;
    // Waits until at least n events came; false when they did not within the limit.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    std::vector<Notice> notices() const;
    bool wait_for_notices(std::size_t n,
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  private:
    std::optional<platform::runtime::WakeSignal> wakeup_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<Notice> notices_;
};

}  // namespace quill::test
