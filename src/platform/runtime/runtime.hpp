// The asynchronous runtime: an event loop run by worker threads for coroutine tasks, timers, a
// wake-up signal, and a separate pool of threads for blocking jobs (files, network, key
// derivation, dialogs), so that long work never stalls the tasks. Asio stays behind this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/result.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/unique_function.hpp"

namespace quill::platform::runtime {

// Starts one thread running the given body; false when the platform refuses a new thread.
using ThreadStarter = std::function<bool(UniqueFunction<void()> body)>;

// The default: a detached std::thread.
bool start_system_thread(UniqueFunction<void()> body);

struct BlockingPoolOptions {
    // Threads are started on demand up to this number and reused while they are idle.
    std::size_t max_threads = 512;
    std::chrono::milliseconds keep_alive{10'000};
    ThreadStarter start_thread = start_system_thread;
};

struct RuntimeOptions {
    // Worker threads of the event loop; 0 means one per processor.
    unsigned workers = 0;
    ThreadStarter start_thread = start_system_thread;
    BlockingPoolOptions blocking{};
    // How long shutting down waits for blocking jobs that are still running.
    std::chrono::milliseconds shutdown_wait{5'000};
};

// How a blocking job ended.
template <class R>
class JobOutcome {
  public:
    enum class End {
        returned,  // the job ran and gave its value
        failed,    // the job ended by an exception
        not_run,   // no thread could take it, or the runtime shut down first
    };

    bool ok() const { return end_ == End::returned; }
    explicit operator bool() const { return ok(); }
    End end() const { return end_; }
    R& operator*() { return *value_; }
    R* operator->() { return &*value_; }

    void set(R value) {
        value_.emplace(std::move(value));
        end_ = End::returned;
    }
    void set_failed() { end_ = End::failed; }

  private:
    std::optional<R> value_;
    End end_ = End::not_run;
};

namespace detail {
struct Core;
struct WakeState;
void submit_blocking(const std::weak_ptr<Core>& core, UniqueFunction<void(bool run)> job);
void resume_on(const std::weak_ptr<Core>& core, SuspendedTask task);
void start_timer(const std::weak_ptr<Core>& core, std::chrono::steady_clock::duration after,
                 SuspendedTask task);
bool take_wake_permit(WakeState& state);
void wait_wake(const std::shared_ptr<WakeState>& state, std::chrono::steady_clock::duration limit,
               SuspendedTask task, bool* fired);
}  // namespace detail

// One job for the blocking pool, awaited as a named local:
//
//   auto job = runtime.blocking([copy = std::move(state)]() mutable { return work(copy); });
//   auto outcome = co_await job;
//
// GCC 12 copies aggregate temporaries (lambda closures among them) bitwise when they appear
// inside a co_await operand, and then destroys both copies; awaiting the job only as an lvalue
// keeps its closure out of that operand. The task's worker thread is free while the job runs; the
// task continues on a worker thread once the job has ended, whichever way it ended.
template <class R>
class BlockingJob {
  public:
    BlockingJob(std::weak_ptr<detail::Core> core, UniqueFunction<R()> job)
        : core_(std::move(core)), job_(std::move(job)) {}
    BlockingJob(BlockingJob&&) = default;
    BlockingJob(const BlockingJob&) = delete;

    class Awaiter {
      public:
        explicit Awaiter(BlockingJob* job) : job_(job) {}
        bool await_ready() const noexcept { return false; }
        template <class P>
        void await_suspend(std::coroutine_handle<P> handle) {
            job_->hand_over(suspend_point(handle));
        }
        JobOutcome<R> await_resume() { return std::move(job_->outcome_); }

      private:
        BlockingJob* job_;
    };
    Awaiter operator co_await() & noexcept { return Awaiter(this); }
    // Name the job first (see above): `auto job = runtime.blocking(...); co_await job;`.
    void operator co_await() && = delete;

  private:
    void hand_over(SuspendedTask token) {
        // The frame, and so this object, lives until the token is resumed or dropped, and the
        // pool hands the token on only after the job has finished with the object.
        detail::submit_blocking(
            core_, [this, core = core_, token = std::move(token)](bool run) mutable {
                if (run) {
                    try {
                        outcome_.set(job_());
                    } catch (...) {
                        outcome_.set_failed();
                    }
                }
                job_ = nullptr;  // what the job owned is released on the pool's thread
                detail::resume_on(core, std::move(token));
            });
    }

    std::weak_ptr<detail::Core> core_;
    UniqueFunction<R()> job_;
    JobOutcome<R> outcome_;
};

class SleepAwaiter {
  public:
    SleepAwaiter(std::weak_ptr<detail::Core> core, std::chrono::steady_clock::duration after)
        : core_(std::move(core)), after_(after) {}
    bool await_ready() const noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> handle) {
        detail::start_timer(core_, after_, suspend_point(handle));
    }
    void await_resume() const noexcept {}

  private:
    std::weak_ptr<detail::Core> core_;
    std::chrono::steady_clock::duration after_;
};

class Runtime;

// The wake-up signal: one side fires it, a loop waits for it or for a time limit. A firing that
// finds nobody waiting is kept until the next wait, so no wake-up is lost between two waits.
class WakeSignal {
  public:
    explicit WakeSignal(Runtime& runtime);

    void fire();

    class Awaiter {
      public:
        Awaiter(std::shared_ptr<detail::WakeState> state, std::chrono::steady_clock::duration limit)
            : state_(std::move(state)), limit_(limit) {}
        bool await_ready() { return fired_ = detail::take_wake_permit(*state_); }
        template <class P>
        void await_suspend(std::coroutine_handle<P> handle) {
            detail::wait_wake(state_, limit_, suspend_point(handle), &fired_);
        }
        // True when the signal fired, false when the time limit passed first.
        bool await_resume() const noexcept { return fired_; }

      private:
        std::shared_ptr<detail::WakeState> state_;
        std::chrono::steady_clock::duration limit_;
        bool fired_ = false;
    };
    Awaiter wait_for(std::chrono::steady_clock::duration limit) const {
        return Awaiter(state_, limit);
    }

  private:
    std::shared_ptr<detail::WakeState> state_;
};

class Runtime {
  public:
    // Fails when not a single worker thread can be started.
    static Result<std::unique_ptr<Runtime>> start(RuntimeOptions options = {});

    // Ends the event loop and joins its workers; jobs still queued are not run, and every
    // suspended task is destroyed (its locals' destructors run). Running jobs are waited for up
    // to the shutdown wait; a job still running after it finishes on its own thread.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts a task on the worker threads.
    void spawn(Task<void> task);
    // Runs plain work on a worker thread.
    void post(UniqueFunction<void()> work);

    // One job for the blocking pool; `co_await job` gives its JobOutcome. One call, one job.
    template <class F>
    auto blocking(F&& job) {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        return BlockingJob<R>(core_, UniqueFunction<R()>(std::forward<F>(job)));
    }
    SleepAwaiter sleep_for(std::chrono::steady_clock::duration after) {
        return SleepAwaiter(core_, after);
    }

    unsigned worker_count() const;
    bool on_worker_thread() const;
    static bool on_blocking_thread();

  private:
    friend class WakeSignal;
    explicit Runtime(std::shared_ptr<detail::Core> core);
    std::shared_ptr<detail::Core> core_;
};

}  // namespace quill::platform::runtime
