/*
 * Runs the runtime from the outside: coroutines are spawned on it, await blocking jobs, timers or
 * wake signals, and report through a promise whose future the test thread waits for with a limit.
 * Those coroutines hold promises, latches and the runtime by reference, so these objects have to
 * outlive the task that uses them. The shutdown tests keep the runtime in an inner scope, which
 * makes its destructor the step under test while the counters outside stay readable. Hooks in the
 * options refuse or count thread starts. The last test covers the parallel loop, which is called
 * without a runtime.
 */
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quill::platform::runtime {
namespace {

using namespace std::chrono_literals;

// A worker count of 0 is replaced by 2 before starting; a caller that set its own count keeps it.
std::unique_ptr<Runtime> start(RuntimeOptions options = {}) {
    if (options.workers == 0) options.workers = 2;
    auto runtime = Runtime::start(std::move(options));
    EXPECT_TRUE(runtime.ok());
    return std::move(runtime).value();
}

// Counts how often it is destroyed, so a test sees a dropped task's locals go.
struct Sentinel {
    // Null in an object that was moved from, whose destructor then counts nothing.
    std::atomic<int>* destroyed;
    explicit Sentinel(std::atomic<int>* d) : destroyed(d) {}
    // The count travels with the move: the source is left null, so a sentinel that passes from the
    // spawn expression into a coroutine's frame adds exactly one, however many moves lie between.
    Sentinel(Sentinel&& other) noexcept : destroyed(std::exchange(other.destroyed, nullptr)) {}
    ~Sentinel() {
        if (destroyed) ++*destroyed;
    }
};

Task<int> child(int x) {
    co_return x * 2;
}

// The string lives in the coroutine's frame and is written by workers and by the pool thread. It
// needs no lock because the task leaves it alone between making the job and receiving its outcome.
// The number at the end is 21 * 2 + 1 = 43; a job that did not end well would give -1 instead.
Task<> chain(Runtime& runtime, std::promise<std::string>& done) {
    std::string where;
    int doubled = co_await child(21);
    where += runtime.on_worker_thread() ? "worker " : "elsewhere ";
    auto job = runtime.blocking([&] {
        where += Runtime::on_blocking_thread() ? "blocking " : "elsewhere ";
        return doubled + 1;
    });
    auto outcome = co_await job;
    where += runtime.on_worker_thread() ? "worker " : "elsewhere ";
    done.set_value(where + std::to_string(outcome.ok() ? *outcome : -1));
}

TEST(Runtime, TaskAwaitsAChildAndABlockingJobAndContinuesOnAWorker) {
    auto runtime = start();
    std::promise<std::string> done;
    auto result = done.get_future();
    runtime->spawn(chain(*runtime, done));
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), "worker blocking worker 43");
}

Task<> owned_capture(Runtime& runtime, std::string text, std::promise<std::string>& done) {
    // The job owns a moved-in text (a heap buffer and, for short texts, an inline one).
    auto job = runtime.blocking([owned = std::move(text)]() mutable { return owned + "!"; });
    auto outcome = co_await job;
    done.set_value(*outcome);
}

TEST(Runtime, AJobOwnsWhatItCaptures) {
    auto runtime = start();
    // A fresh promise is needed in each round, since a promise takes a value only once. The text
    // is copied into the task, so the original is still there to compare with.
    for (std::string text : {std::string("kurz"), std::string(300, 'x')}) {
        std::promise<std::string> done;
        auto result = done.get_future();
        runtime->spawn(owned_capture(*runtime, text, done));
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(result.get(), text + "!");
    }
}

Task<> await_throwing_job(Runtime& runtime, std::promise<JobOutcome<int>::End>& done) {
    // The explicit return type is needed: a lambda that only throws would be deduced as returning
    // void, and the outcome would not be a JobOutcome<int>.
    auto job = runtime.blocking([]() -> int { throw std::runtime_error("kaputt"); });
    auto outcome = co_await job;
    done.set_value(outcome.end());
}

TEST(Runtime, AJobThatThrowsEndsAsFailedAndTheTaskGoesOn) {
    auto runtime = start();
    std::promise<JobOutcome<int>::End> done;
    auto end = done.get_future();
    runtime->spawn(await_throwing_job(*runtime, done));
    ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(end.get(), JobOutcome<int>::End::failed);
}

Task<> await_job(Runtime& runtime, std::promise<JobOutcome<int>::End>& done,
                 std::atomic<int>* ran) {
    auto job = runtime.blocking([ran] { return ++*ran; });
    auto outcome = co_await job;
    done.set_value(outcome.end());
}

TEST(Runtime, APoolThatCannotStartAThreadEndsTheJobAsNotRun) {
    RuntimeOptions options;
    // Refuses every start and drops the body it was given, so the pool never gets a thread to run
    // the job on.
    options.blocking.start_thread = [](UniqueFunction<void()>) { return false; };
    auto runtime = start(std::move(options));
    std::promise<JobOutcome<int>::End> done;
    auto end = done.get_future();
    std::atomic<int> ran{0};
    runtime->spawn(await_job(*runtime, done, &ran));
    // The wait is itself part of the check: a task left suspended because its job can never run
    // would time out here.
    ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(end.get(), JobOutcome<int>::End::not_run);
    EXPECT_EQ(ran, 0);
}

Task<> job_on_thread(Runtime& runtime, std::promise<std::thread::id>& done) {
    auto job = runtime.blocking([] { return std::this_thread::get_id(); });
    auto outcome = co_await job;
    done.set_value(*outcome);
}

TEST(Runtime, PoolThreadsAreReusedWhileIdle) {
    std::atomic<int> started{0};
    RuntimeOptions options;
    // The hook counts each start and then starts a real thread. It holds the counter by reference,
    // so the counter is declared before the runtime and outlives it.
    options.blocking.start_thread = [&](UniqueFunction<void()> body) {
        ++started;
        return start_system_thread(std::move(body));
    };
    auto runtime = start(std::move(options));
    std::thread::id first, second;
    for (auto* id : {&first, &second}) {
        std::promise<std::thread::id> done;
        auto f = done.get_future();
        runtime->spawn(job_on_thread(*runtime, done));
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        *id = f.get();
        // The pool thread finishes handing back the first result before it idles.
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(first, second);
    // A system may give a thread's id again once that thread has ended, so equal ids alone would
    // not prove reuse. A single start does.
    EXPECT_EQ(started, 1);
}

Task<> blocking_until(Runtime& runtime, std::latch& release, std::promise<int>& done) {
    auto job = runtime.blocking([&] {
        release.wait();
        return 1;
    });
    auto outcome = co_await job;
    done.set_value(outcome.ok() ? *outcome : 0);
}

TEST(Runtime, AJobThatFindsNoFreeThreadWaitsForABusyOne) {
    RuntimeOptions options;
    int allowed = 1;
    options.blocking.start_thread = [&](UniqueFunction<void()> body) {
        // The first call sees 1, lowers it to 0 and starts a thread. Later calls see 0 or less and
        // return false without starting one, because && stops at the first false operand.
        return allowed-- > 0 && start_system_thread(std::move(body));
    };
    auto runtime = start(std::move(options));
    std::latch release(1);
    std::promise<int> first_done, second_done;
    auto first = first_done.get_future();
    auto second = second_done.get_future();
    runtime->spawn(blocking_until(*runtime, release, first_done));
    // Gives the first job time to take the only thread before the second one arrives.
    std::this_thread::sleep_for(50ms);
    runtime->spawn(blocking_until(*runtime, release, second_done));
    std::this_thread::sleep_for(50ms);
    // Polls without waiting. A second job ended for want of a thread would already have set its
    // promise to 0, so a timeout here shows that it is still queued.
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
    release.count_down();
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(first.get(), 1);
    EXPECT_EQ(second.get(), 1);
}

// The sentinel is a parameter and so lives in the coroutine's frame; it is destroyed with the
// frame even if the task never resumes. The flag is set only after the await, which tells a
// resumed task from a dropped one.
Task<> holds_sentinel_over_job(Runtime& runtime, [[maybe_unused]] Sentinel sentinel,
                               std::latch& running, std::latch& release,
                               std::atomic<bool>* continued) {
    auto job = runtime.blocking([&] {
        running.count_down();
        release.wait();
        return 0;
    });
    co_await job;
    *continued = true;
}

TEST(Runtime, ShuttingDownEndsSuspendedTasksAndRunsTheirDestructorsOnce) {
    std::atomic<int> destroyed{0};
    std::atomic<bool> continued{false};
    // Declared outside the inner scope because the first job still waits on its latch after the
    // runtime is gone.
    std::latch running(1), release(1), never(1);
    {
        RuntimeOptions options;
        options.blocking.max_threads = 1;
        // Keeps the destructor's wait short. The latch is released only after the scope ends, so a
        // destructor that waited for the running job without a limit would never return.
        options.shutdown_wait = 50ms;
        auto runtime = start(std::move(options));
        // One job runs and blocks; the second waits in the queue behind it.
        runtime->spawn(
            holds_sentinel_over_job(*runtime, Sentinel(&destroyed), running, release, &continued));
        // From here on the one permitted thread is known to be inside the first job, so the next
        // job can only queue.
        running.wait();
        // Both latch arguments are the same object: if this job did run, it would count the latch
        // down to 0 and pass its own wait rather than hang.
        runtime->spawn(
            holds_sentinel_over_job(*runtime, Sentinel(&destroyed), never, never, &continued));
        std::this_thread::sleep_for(50ms);
    }
    // The queued job never ran; its task is gone.
    EXPECT_EQ(destroyed, 1);
    // The running job outlived the runtime; when it ends its task goes without continuing.
    release.count_down();
    // The frame goes on another thread some time after the release, so the test polls, for up to
    // about 200 * 10 ms = 2 s, and stops as soon as the count reaches 2.
    for (int i = 0; i < 200 && destroyed < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(destroyed, 2);
    EXPECT_FALSE(continued);
}

Task<> sleeps_long(Runtime& runtime, [[maybe_unused]] Sentinel sentinel) {
    co_await runtime.sleep_for(std::chrono::hours(1));
}

Task<> waits_long(WakeSignal signal, [[maybe_unused]] Sentinel sentinel) {
    co_await signal.wait_for(std::chrono::hours(1));
}

TEST(Runtime, ShuttingDownEndsTasksThatWaitForTimersOrTheSignal) {
    std::atomic<int> destroyed{0};
    {
        auto runtime = start();
        WakeSignal signal(*runtime);
        runtime->spawn(sleeps_long(*runtime, Sentinel(&destroyed)));
        runtime->spawn(waits_long(signal, Sentinel(&destroyed)));
        std::this_thread::sleep_for(50ms);
        // Still 0 while both tasks are suspended; the moved-from temporaries of the spawn calls
        // did not count either.
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 2);
}

// Each firing only leads to the next wait, so the task never ends by itself and its sentinel goes
// only when the frame is destroyed.
Task<> waits_again_and_again(WakeSignal signal, [[maybe_unused]] Sentinel sentinel) {
    for (;;) co_await signal.wait_for(std::chrono::hours(1));
}

// Threads that outlive the runtime (the inbox watchers) may fire while it ends.
TEST(Runtime, FiringWhileTheRuntimeEndsIsSafe) {
    // Whether a firing meets the shutdown depends on timing, so the race is run many times.
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> destroyed{0};
        std::atomic<bool> stop{false};
        // Constructing the signal needs a runtime, yet the firing thread uses it after that
        // runtime has ended. The optional allows it to be declared outside the scope and filled
        // inside.
        std::optional<WakeSignal> signal;
        std::thread firing;
        {
            auto runtime = start();
            signal.emplace(*runtime);
            for (int i = 0; i < 64; ++i)
                runtime->spawn(waits_again_and_again(*signal, Sentinel(&destroyed)));
            firing = std::thread([&] {
                while (!stop) signal->fire();
            });
            std::this_thread::sleep_for(1ms);
        }
        // Set only after the scope has closed, so the thread keeps firing through the whole of the
        // runtime's destructor.
        stop = true;
        firing.join();
        EXPECT_EQ(destroyed, 64);
    }
}

Task<> sleeper(Runtime& runtime, std::promise<std::chrono::steady_clock::duration>& done) {
    auto begin = std::chrono::steady_clock::now();
    co_await runtime.sleep_for(60ms);
    done.set_value(std::chrono::steady_clock::now() - begin);
}

TEST(Runtime, SleepResumesAfterItsTime) {
    auto runtime = start();
    std::promise<std::chrono::steady_clock::duration> done;
    auto slept = done.get_future();
    runtime->spawn(sleeper(*runtime, done));
    ASSERT_EQ(slept.wait_for(10s), std::future_status::ready);
    // Only the lower bound is checked, because a loaded machine may resume the task late.
    EXPECT_GE(slept.get(), 60ms);
}

Task<> waiter(WakeSignal signal, std::chrono::milliseconds limit,
              std::promise<std::pair<bool, std::chrono::steady_clock::duration>>& done) {
    auto begin = std::chrono::steady_clock::now();
    bool fired = co_await signal.wait_for(limit);
    done.set_value({fired, std::chrono::steady_clock::now() - begin});
}

TEST(Runtime, WakeSignalWakesAWaiterKeepsAnEarlyFiringAndTimesOut) {
    auto runtime = start();
    WakeSignal signal(*runtime);
    using Result = std::pair<bool, std::chrono::steady_clock::duration>;

    {  // Nobody fires: the limit passes.
        std::promise<Result> done;
        auto r = done.get_future();
        runtime->spawn(waiter(signal, 80ms, done));
        ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
        auto [fired, took] = r.get();
        EXPECT_FALSE(fired);
        EXPECT_GE(took, 80ms);
    }
    {  // Fired while waiting: wakes long before the limit.
        std::promise<Result> done;
        auto r = done.get_future();
        // The limit is far above the ten seconds the test waits, so a result in time can only come
        // from the firing.
        runtime->spawn(waiter(signal, 60s, done));
        std::this_thread::sleep_for(30ms);
        signal.fire();
        ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(r.get().first);
    }
    {  // Fired before anyone waits: the next wait returns at once, the one after does not.
        signal.fire();
        std::promise<Result> done;
        auto r = done.get_future();
        runtime->spawn(waiter(signal, 60s, done));
        ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(r.get().first);

        std::promise<Result> again;
        auto r2 = again.get_future();
        // The kept firing was used up by the wait before, so this one has to run into its 50 ms
        // limit and report false.
        runtime->spawn(waiter(signal, 50ms, again));
        ASSERT_EQ(r2.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(r2.get().first);
    }
}

TEST(Runtime, StartFailsWhenNoWorkerThreadCanStart) {
    RuntimeOptions options;
    options.workers = 3;
    // With every start refused there is no worker at all, which has to be reported as an error.
    // The start() helper expects success, so this test calls Runtime::start directly.
    options.start_thread = [](UniqueFunction<void()>) { return false; };
    auto runtime = Runtime::start(std::move(options));
    ASSERT_FALSE(runtime.ok());
    EXPECT_EQ(runtime.error(), "Die Laufzeitumgebung konnte nicht gestartet werden.");
}

TEST(Runtime, StartsWithTheWorkersItCouldGet) {
    RuntimeOptions options;
    options.workers = 3;
    int allowed = 2;
    options.start_thread = [&](UniqueFunction<void()> body) {
        // Of three requested starts two succeed and the third is refused: the counter is seen as
        // 2, 1 and 0.
        return allowed-- > 0 && start_system_thread(std::move(body));
    };
    auto runtime = Runtime::start(std::move(options));
    ASSERT_TRUE(runtime.ok());
    EXPECT_EQ(runtime.value()->worker_count(), 2u);
}

// A burst runs every index once, on the caller and its helpers; a throwing index stops the rest
// from being started and reaches the caller only after every helper has ended.
TEST(Runtime, ABurstRunsEachIndexOnceAndHandsOnTheFirstFailure) {
    for (std::size_t count : {0u, 1u, 7u, 1000u}) {
        // Atomic counters, because indexes run on several threads. The vector is sized once, since
        // atomics can be neither copied nor moved.
        std::vector<std::atomic<int>> runs(count);
        run_in_parallel(count, 3, [&](std::size_t i) { ++runs[i]; });
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << count << " " << i;
    }
    std::atomic<int> running{0}, ran{0};
    EXPECT_THROW(run_in_parallel(1000, 3,
                                 [&](std::size_t i) {
                                     // Throws before the counter is raised, so the failing index
                                     // leaves nothing behind in it. The other indexes raise and
                                     // lower it in pairs, and any value but 0 afterwards means
                                     // that one was still inside its body.
                                     if (i == 10) throw std::runtime_error("kaputt");
                                     ++running;
                                     std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                     ++ran;
                                     --running;
                                 }),
                 std::runtime_error);
    EXPECT_EQ(running.load(), 0) << "no helper still runs once the failure is handed on";
    EXPECT_LT(ran.load(), 1000) << "no new index starts after the failure";
}

}  // namespace
}  // namespace quill::platform::runtime
