#include "platform/runtime/runtime.hpp"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quill::platform::runtime {

namespace {

thread_local const detail::Core* current_worker_core = nullptr;
thread_local bool current_is_blocking = false;

// One queued job. It is handed its verdict exactly once: run, or (when dropped first) not run.
class PoolJob {
  public:
    explicit PoolJob(UniqueFunction<void(bool)> job) : job_(std::move(job)) {}
    PoolJob(PoolJob&& other) noexcept = default;
    PoolJob& operator=(PoolJob&&) = delete;
    ~PoolJob() {
        if (job_) job_(false);
    }
    void run() {
        auto job = std::move(job_);
        job_ = nullptr;
        job(true);
    }

  private:
    UniqueFunction<void(bool)> job_;
};

// Threads for blocking jobs, started on demand and reused while idle.
class BlockingPool {
  public:
    explicit BlockingPool(BlockingPoolOptions options) : state_(std::make_shared<State>()) {
        state_->options = std::move(options);
    }

    void submit(UniqueFunction<void(bool)> job) {
        PoolJob item(std::move(job));
        std::unique_lock<std::mutex> held(state_->mutex);
        if (state_->shutting_down) return;  // item not run
        state_->queue.push_back(std::move(item));
        if (state_->queue.size() <= state_->idle) {
            state_->wake.notify_one();
            return;
        }
        if (state_->threads >= state_->options.max_threads) return;  // waits for a busy thread
        ++state_->threads;
        held.unlock();

        bool started = false;
        try {
            started = state_->options.start_thread([state = state_] { work(state); });
        } catch (...) {
            started = false;
        }
        if (started) return;

        held.lock();
        --state_->threads;
        if (state_->threads > 0) return;  // a busy thread takes the job later
        // No thread at all can run these jobs: each of them ends as not run.
        std::deque<PoolJob> orphans = std::move(state_->queue);
        state_->queue.clear();
        held.unlock();
    }

    // Drops the queue and waits a while for running jobs.
    void shut_down(std::chrono::milliseconds wait) {
        std::deque<PoolJob> dropped;
        {
            std::unique_lock<std::mutex> held(state_->mutex);
            state_->shutting_down = true;
            dropped = std::move(state_->queue);
            state_->queue.clear();
            state_->wake.notify_all();
        }
        dropped.clear();
        std::unique_lock<std::mutex> held(state_->mutex);
        state_->all_gone.wait_for(held, wait, [&] { return state_->threads == 0; });
    }

  private:
    struct State {
        BlockingPoolOptions options;
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable all_gone;
        std::deque<PoolJob> queue;
        std::size_t threads = 0;
        std::size_t idle = 0;
        bool shutting_down = false;
    };

    static void work(std::shared_ptr<State> state) {
        current_is_blocking = true;
        std::unique_lock<std::mutex> held(state->mutex);
        for (;;) {
            if (!state->queue.empty()) {
                PoolJob job = std::move(state->queue.front());
                state->queue.pop_front();
                held.unlock();
                job.run();
                held.lock();
                continue;
            }
            if (state->shutting_down) break;
            ++state->idle;
            bool woken = state->wake.wait_for(held, state->options.keep_alive, [&] {
                return !state->queue.empty() || state->shutting_down;
            });
            --state->idle;
            if (!woken) break;
        }
        --state->threads;
        state->all_gone.notify_all();
    }

    std::shared_ptr<State> state_;
};

}  // namespace

namespace detail {

// Closed when the runtime ends: a wake-up signal fired afterwards, from a thread that outlives the
// runtime, must not touch the event loop's timers any more.
struct WakeGate {
    std::mutex mutex;
    bool closed = false;
};

struct Core {
    explicit Core(const RuntimeOptions& options)
        : io(static_cast<int>(std::max(1u, options.workers))),
          work(asio::make_work_guard(io)),
          pool(options.blocking) {}

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    BlockingPool pool;

    std::mutex threads_mutex;
    std::condition_variable threads_done;
    unsigned running_workers = 0;
    unsigned started_workers = 0;
    std::chrono::milliseconds pool_shutdown_wait{0};
    std::shared_ptr<WakeGate> wake_gate = std::make_shared<WakeGate>();
};

struct WakeState {
    struct Waiter {
        explicit Waiter(asio::io_context& io) : timer(io) {}
        asio::steady_timer timer;
        bool fired = false;
    };
    std::weak_ptr<Core> core;
    std::shared_ptr<WakeGate> gate;
    std::mutex mutex;
    bool permit = false;
    // Only the timer's handler owns a waiter, so that the timer goes with the event loop.
    std::list<std::weak_ptr<Waiter>> waiters;
};

void submit_blocking(const std::weak_ptr<Core>& core, UniqueFunction<void(bool)> job) {
    auto alive = core.lock();
    if (!alive) {
        job(false);
        return;
    }
    alive->pool.submit(std::move(job));
}

void resume_on(const std::weak_ptr<Core>& core, SuspendedTask task) {
    auto alive = core.lock();
    if (!alive) return;  // the runtime is gone: dropping the token ends the chain
    asio::post(alive->io, [task = std::move(task)]() mutable { task.resume(); });
}

void start_timer(const std::weak_ptr<Core>& core, std::chrono::steady_clock::duration after,
                 SuspendedTask task) {
    auto alive = core.lock();
    if (!alive) return;
    auto timer = std::make_shared<asio::steady_timer>(alive->io, after);
    timer->async_wait(
        [timer, task = std::move(task)](const asio::error_code&) mutable { task.resume(); });
}

bool take_wake_permit(WakeState& state) {
    std::lock_guard<std::mutex> held(state.mutex);
    return std::exchange(state.permit, false);
}

void wait_wake(const std::shared_ptr<WakeState>& state, std::chrono::steady_clock::duration limit,
               SuspendedTask task, bool* fired) {
    auto alive = state->core.lock();
    if (!alive) return;
    std::lock_guard<std::mutex> held(state->mutex);
    if (std::exchange(state->permit, false)) {
        // Fired between the readiness check and now.
        *fired = true;
        asio::post(alive->io, [task = std::move(task)]() mutable { task.resume(); });
        return;
    }
    auto waiter = std::make_shared<WakeState::Waiter>(alive->io);
    state->waiters.push_back(waiter);
    waiter->timer.expires_after(limit);
    waiter->timer.async_wait(
        [state, waiter, fired, task = std::move(task)](const asio::error_code&) mutable {
            {
                std::lock_guard<std::mutex> held(state->mutex);
                *fired = waiter->fired;
                state->waiters.remove_if([&](const auto& w) {
                    auto other = w.lock();
                    return !other || other == waiter;
                });
            }
            task.resume();
        });
}

}  // namespace detail

bool start_system_thread(UniqueFunction<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

Result<std::unique_ptr<Runtime>> Runtime::start(RuntimeOptions options) {
    if (options.workers == 0) options.workers = std::max(1u, std::thread::hardware_concurrency());
    auto core = std::make_shared<detail::Core>(options);
    for (unsigned i = 0; i < options.workers; ++i) {
        {
            std::lock_guard<std::mutex> held(core->threads_mutex);
            ++core->running_workers;
        }
        bool started = false;
        try {
            // The worker keeps only a raw pointer: the runtime joins it before letting go.
            started = options.start_thread([raw = core.get()] {
                current_worker_core = raw;
                for (;;) {
                    try {
                        raw->io.run();
                        break;
                    } catch (...) {
                        // Work posted with post() that threw; the loop goes on.
                    }
                }
                current_worker_core = nullptr;
                std::lock_guard<std::mutex> held(raw->threads_mutex);
                --raw->running_workers;
                raw->threads_done.notify_all();
            });
        } catch (...) {
            started = false;
        }
        std::lock_guard<std::mutex> held(core->threads_mutex);
        if (started) {
            ++core->started_workers;
        } else {
            --core->running_workers;
        }
    }
    if (core->started_workers == 0)
        return fail("Die Laufzeitumgebung konnte nicht gestartet werden.");
    core->pool_shutdown_wait = options.shutdown_wait;
    return std::unique_ptr<Runtime>(new Runtime(std::move(core)));
}

Runtime::Runtime(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

Runtime::~Runtime() {
    {
        std::lock_guard<std::mutex> held(core_->wake_gate->mutex);
        core_->wake_gate->closed = true;
    }
    core_->work.reset();
    core_->io.stop();
    {
        std::unique_lock<std::mutex> held(core_->threads_mutex);
        core_->threads_done.wait(held, [&] { return core_->running_workers == 0; });
    }
    core_->pool.shut_down(core_->pool_shutdown_wait);
    // Letting go of the core destroys the event loop with every handler still queued in it;
    // the chains they own end there. A job that outlived the wait finds the core gone.
    core_.reset();
}

void Runtime::spawn(Task<void> task) {
    auto handle = task.detach();
    detail::resume_on(core_, SuspendedTask(handle, handle));
}

void Runtime::post(UniqueFunction<void()> work) {
    asio::post(core_->io, [work = std::move(work)]() mutable {
        try {
            work();
        } catch (...) {
            // Plain work has nobody to report to.
        }
    });
}

unsigned Runtime::worker_count() const {
    return core_->started_workers;
}

bool Runtime::on_worker_thread() const {
    return current_worker_core == core_.get();
}

bool Runtime::on_blocking_thread() {
    return current_is_blocking;
}

WakeSignal::WakeSignal(Runtime& runtime) : state_(std::make_shared<detail::WakeState>()) {
    state_->core = runtime.core_;
    state_->gate = runtime.core_->wake_gate;
}

void WakeSignal::fire() {
    // The gate is held while a waiter's timer is cancelled, so the runtime cannot end meanwhile.
    std::lock_guard<std::mutex> gate_held(state_->gate->mutex);
    std::lock_guard<std::mutex> held(state_->mutex);
    while (!state_->gate->closed && !state_->waiters.empty()) {
        auto waiter = state_->waiters.front().lock();
        state_->waiters.pop_front();
        if (!waiter) continue;
        waiter->fired = true;
        waiter->timer.cancel();
        return;
    }
    state_->permit = true;
}

}  // namespace quill::platform::runtime
